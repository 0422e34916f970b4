// The public test interface: the wrappers of the test table (written once as rows, toskwrappers.def), the
// forwarders with rules of their own, the dispatcher by test id, the offload and feature tests with their
// recipes, the transmit, receive and loopback tests, the flash test and the filter set-up functions.
//
// Common rule: a null node answers 1, an empty test slot 0xC5DA0003 "Not Implemented", otherwise the slot's
// result. Tests that take a stop flag clear it on entry when it is given.
#pragma once

#include "tosk.h"
#include "veklink.h"

// ---- The wrapper rows ----------------------------------------------------------------------------------------

// Arguments after the node are numbered from 1, as the slot receives them.
#define TOSK_ARG(n) (1u << ((n)-1))

// What a wrapper does around its slot call before and after it.
typedef enum _TOSK_WRAPPER_RESET : UINT32 {
    TOSK_RESET_NONE = 0,      // the adapter is not reset
    TOSK_RESET_IGNORED = 1,   // VekResetAdapter first, its result ignored
    TOSK_RESET_NOT_READY = 2, // a failed reset answers the row's ResetFailure without the slot call
} TOSK_WRAPPER_RESET;

// Flags of a row.
inline constexpr UINT32 TOSK_W_RUNNING = 0x1;     // CurrentTestStatus 1 around the slot call
inline constexpr UINT32 TOSK_W_STOPPED = 0x2;     // a stop flag already at 1 answers 1
inline constexpr UINT32 TOSK_W_LOCAL_STOP = 0x4;  // a missing stop flag is replaced by a cleared local one

typedef struct _TOSK_WRAPPER_ROW {
    const CHAR *Name;
    UINT32 Slot;             // the test slot read (2 to 107)
    UINT32 NullArgs;         // TOSK_ARG(n): slot argument n refused (1) when null
    UINT32 StopArg;          // TOSK_ARG(n): slot argument n is the stop flag (cleared on entry), 0 for none
    UINT32 Flags;            // TOSK_W_...
    TOSK_WRAPPER_RESET Reset;
    VEK_STATUS ResetFailure;  // answered for a failed TOSK_RESET_NOT_READY reset
    const CHAR *ResetLine;    // printed before the reset (mask 0x100000), or null
    const CHAR *Before;       // printed first, before any check, at BeforeMask; or null
    UINT32 BeforeMask;
    const CHAR *Begin;  // the begin line at BeginMask, or null
    UINT32 BeginMask;
    const CHAR *End;  // the end line ("... returning %08x - %s\n") at mask 0x100000, or null
} TOSK_WRAPPER_ROW;

typedef enum _TOSK_WRAPPER_ID : UINT32 {
#define TOSK_WRAPPER(name, member, params, ...) TOSK_WRAPPER_##name,
#include "toskwrappers.def"
#undef TOSK_WRAPPER
    TOSK_WRAPPER_COUNT
} TOSK_WRAPPER_ID;
extern const TOSK_WRAPPER_ROW Global_ToskWrapperRows[TOSK_WRAPPER_COUNT];

// The wrappers themselves.
#define TOSK_WRAPPER(name, member, params, ...) VEK_STATUS name params;
#include "toskwrappers.def"
#undef TOSK_WRAPPER

// ---- Forwarders with rules of their own ------------------------------------------------------------------------

// FALSE for a null node or an empty slot 43, else the slot's answer.
BOOLEAN ToskIsDesSupported(TOSK_ADAPTER_NODE *Node);
// Any null pointer 1; an empty slot 47 or its 0xC5DA0003 sets A 0, B 1, C 0 and answers 0xC5DA0003.
VEK_STATUS ToskGetGvrStatus(TOSK_ADAPTER_NODE *Node, UINT32 *A, UINT32 *B, UINT32 *C);
// The fan and overheating alarm tests in turn; a family with neither passes.
VEK_STATUS ToskTestHwAlarm(TOSK_ADAPTER_NODE *Node);
VEK_STATUS ToskGetCableDiagnostics(TOSK_ADAPTER_NODE *Node);
VEK_STATUS ToskPreconfiguredExtendedLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag);
// Resets the adapter, at least once, until the stop flag reads 1, counting the resets.
VEK_STATUS ToskPerformResetLoop(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag, UINT32 *Count);
// Slot 82; an empty slot or its 0xC5DA0003 prints "TDR not supported by this adapter". Report, when given, holds
// TOSK_TDR_REPORT_SIZE (512) characters (toskcable.h).
VEK_STATUS ToskTestTdr(TOSK_ADAPTER_NODE *Node, CHAR *Report, UINT32 *StopFlag);

// ---- Thin entry points ------------------------------------------------------------------------------------------

// The IEEE test modes (ieee.h): null node or stop flag (or lanes) 1, else the run or the lane access.
VEK_STATUS ToskSetIeeeHssLanes(TOSK_ADAPTER_NODE *Node, UINT32 Lanes);
VEK_STATUS ToskGetIeeeHssLanes(TOSK_ADAPTER_NODE *Node, UINT8 Lanes[4]);
VEK_STATUS ToskPerformIeeeHssTest(TOSK_ADAPTER_NODE *Node, UINT32 Mode, UINT32 A, UINT32 B, UINT32 *StopFlag);
VEK_STATUS ToskPerformIeeeTest(TOSK_ADAPTER_NODE *Node, UINT32 Mode, UINT32 *StopFlag, UINT32 A, UINT32 B, UINT32 C);
// Milliseconds to link (0xFFFFFFFF on failure); 0 for a null node.
UINT32 ToskTestTimeToLink(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
// Destination as 12 hex digits ("FFFFFFFFFFFF" when null); the frame's length, 0 for a null node or packet.
UINT16 ToskBuildSimplePacket(TOSK_ADAPTER_NODE *Node, const CHAR *Destination, UINT32 PacketType, UINT32 Pattern,
                             UINT32 Size, const UINT8 *Data, UINT16 DataLength, UINT8 *Packet);

// ---- The dispatcher ----------------------------------------------------------------------------------------------

typedef void (*TOSK_TEST_CALLBACK)(void *Context);
inline constexpr UINT32 TOSK_DEFAULT_CALLBACK_INTERVAL_MS = 500;
inline constexpr UINT32 TOSK_HIGHEST_TEST_ID = 67;

// Runs the test of TestId on Node, calling Callback every IntervalMs milliseconds (0: 500) while it runs.
VEK_STATUS ToskPerformDiagnosticTest(TOSK_ADAPTER_NODE *Node, TOSK_TEST_CALLBACK Callback, UINT32 IntervalMs,
                                     UINTN TestId, UINT32 *StopFlag, void *TestArgument, CHAR *Report);

// ---- Offload and feature tests ----------------------------------------------------------------------------------

VEK_STATUS ToskTestWakeUpFilters(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag);
VEK_STATUS ToskTestNfsPacketIdentification(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTestMultipleRxQueues(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTestDceArbiters(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTestVMDqSupportInHw(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTestVlan(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTestPortVlan(TOSK_ADAPTER_NODE *Node, UINT32 Value, UINT32 *StopFlag);
VEK_STATUS ToskTestVxlanFiltering(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTestNvgreFiltering(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTestVxlanOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTestNvgreOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTestFlowDirectorOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTestFcoeTxRxFeatures(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTestTimeSyncOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTestIpSecOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTestIpSecTsoOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTestMacSecOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTestBcnTx(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTestRss(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTestRxChecksumOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTestTxChecksumOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTestSctpTxCrcOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTestSctpRxCrcOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTestRscOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTestTupleOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskTest5TupleOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
// Mode 0 or 1: one pass with EtherType filter 4; above: filters 0 to 7, every pass run, the first failure kept.
VEK_STATUS ToskTestBcnRx(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 Mode, UINT32 *StopFlag);

// The maximum packet size the recipes that run "to the maximum" use: the adapter's answer kept within
// [Minimum, 16384].
UINT32 _ToskRecipeMaximum(TOSK_ADAPTER_NODE *Node, UINT32 Minimum);

// ---- Transmit, receive and loopback tests -------------------------------------------------------------------------

VEK_STATUS ToskTestTransmit(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT8 *Destination,
                            UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params);
VEK_STATUS ToskTestBlastTransmit(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT8 *Destination,
                                 const CHAR *Data, UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params);
VEK_STATUS ToskTestReceive(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT16 Count, UINT8 *Data,
                           UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params);
VEK_STATUS ToskTestTransmitAndReceive(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT8 *Destination,
                                      UINT16 Count, UINT8 *Data, UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params);
VEK_STATUS ToskTestTransmitAndReceiveLockStep(TOSK_ADAPTER_NODE *Node, UINT8 *Destination, UINT16 Count, UINT8 *Data,
                                              UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params);
VEK_STATUS ToskTestTransmitAndReceiveLockStepWithLink(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings,
                                                      UINT8 *Destination, UINT16 Count, UINT8 *Data, UINT32 *StopFlag,
                                                      TOSK_TXRX_PARAMETERS Params);
VEK_STATUS ToskTestTransmitAndReceiveIncPayload(TOSK_ADAPTER_NODE *Node, UINT8 *Destination, UINT32 *StopFlag,
                                                TOSK_TXRX_PARAMETERS Params);
VEK_STATUS ToskTestForLink(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag);
VEK_STATUS ToskTestExternalLoopback(TOSK_ADAPTER_NODE *Node, void *TestArgument, CHAR *Report, UINT32 *StopFlag);

// The six loopback kinds (slots 18 to 23).
VEK_STATUS ToskTestLoopback(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength, UINT8 *Data,
                            UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params);
VEK_STATUS ToskTestPhyLoopback(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength,
                               UINT8 *Data, UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params);
VEK_STATUS ToskTestPcsPhyLoopback(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength,
                                  UINT8 *Data, UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params);
VEK_STATUS ToskTestMacLoopback(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength,
                               UINT8 *Data, UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params);
VEK_STATUS ToskTestSwitchLoopback(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength,
                                  UINT8 *Data, UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params);
VEK_STATUS ToskTestTcvrLoopback(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength,
                                UINT8 *Data, UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params);

// The preconfigured loopback tests and their recipe P; the TSO loopback.
VEK_STATUS ToskPreconfiguredMacLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag);
VEK_STATUS ToskPreconfiguredPhyLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag);
VEK_STATUS ToskPreconfiguredPcsPhyLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag);
VEK_STATUS ToskPreconfiguredSwitchLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag);
VEK_STATUS ToskPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag);
VEK_STATUS ToskPreconfiguredTsoTest(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag);
void _ToskPreconfiguredLoopbackRecipe(TOSK_TXRX_PARAMETERS *Params);
void _ToskTsoRecipe(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params);

// Multi-adapter and multi-queue tests.
VEK_STATUS ToskTestMultipleAdapterTransmitAndReceive(TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                                                     UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS ToskTestMultipleAdapterExternalLoopback(UINT32 SpeedMbps, UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params);
VEK_STATUS ToskMultiQueueReceive(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);

// ---- Flash test and filter set-up ---------------------------------------------------------------------------------

VEK_STATUS ToskTestFlash(TOSK_ADAPTER_NODE *Node);
// Random test filters from the adapter's count of those already set up to Info's NoOfFilterToInit; a count
// above the adapter's filter count answers 1 and writes nothing.
VEK_STATUS ToskInitMultiple5TupleFilters(TOSK_ADAPTER_NODE *Node, VEK_5TUPLE_INFO *Info);
// The same for IPsec security associations, bounded by the adapter's maximum.
VEK_STATUS ToskInitMultipleIpSecSa(TOSK_ADAPTER_NODE *Node, VEK_IPSEC_INFO *Info);
