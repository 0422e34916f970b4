// Diagnostics back end of the 10 Gb family (module 3): the test table's filler with its record of adapter
// facts, the family slots and the supported-test list with its own record of facts.
#pragma once

#include <vector>

#include "prax_api.h"
#include "toskbackend.h"
#include "vekadapter.h"

// ---- The filler ---------------------------------------------------------------------------------------------------

// What the table's conditions look at, read once when the node is opened.
typedef struct _PRAX_DIAG_FACTS {
    VEK_MAC_TYPE Generation;   // g = 0x30000 | generation (0x30064 any virtual function)
    BOOLEAN TxRx;              // TXRX: opened with init flag bit 31 and the MAC is no FPGA
    UINT32 PhyType;            // the shared code's PHY type, read with TXRX only
    UINT32 PhysicalLayers;     // VekGetSupportedPhysicalLayerType, asked with TXRX only; 0 when the query fails
    BOOLEAN TimeSyncGranted;   // VekIsOffloadCapable (VEK_OFFLOAD_TIMESYNC_FULL)
} PRAX_DIAG_FACTS;

inline constexpr UINT32 PRAX_HW_STATS_SIZE = 1600;

VEK_STATUS _ToskPraxInitFuncPointers(TOSK_ADAPTER_NODE *Node);
void _ToskPraxReadFacts(TOSK_ADAPTER_NODE *Node, PRAX_DIAG_FACTS *Facts);
void _ToskPraxChooseSlots(const PRAX_DIAG_FACTS *Facts, TOSK_SLOT_CHOICE Choices[TOSK_SLOT_COUNT]);
const TOSK_PENDING_SLOT *_ToskPraxPendingSlots(UINT32 *Count);

// ---- Family slots -----------------------------------------------------------------------------------------------

VEK_STATUS _ToskPraxUpdateTxStats(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params);
VEK_STATUS _ToskPraxAllocateHwStats(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskPraxGetDefaultLinkSettings(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *Settings);
VEK_STATUS _ToskPraxGetIeeeStats(TOSK_ADAPTER_NODE *Node, TOSK_IEEE_STATS *Stats);
VEK_STATUS _ToskPraxAdapterSpecificInit(TOSK_ADAPTER_NODE *Node, UINT32 InitFlags);
VEK_STATUS _ToskPraxGetTotalBytesTransmitted(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes);
VEK_STATUS _ToskPraxGetTotalBytesReceived(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes);
VEK_STATUS _ToskPraxGetSupportedTests(TOSK_ADAPTER_NODE *Node, UINT32 *Count, UINT32 *TestIds);

// ---- The supported-test list --------------------------------------------------------------------------------------

typedef struct _PRAX_LIST_FACTS {
    VEK_MAC_TYPE Generation;
    BOOLEAN PhyResetBlocked;
    BOOLEAN FlashAtNonZeroAddress;  // VekGetFlashInfoStructure succeeded with a FlashAddress other than 0
    VEK_MEDIA_TYPE MediaType;
    UINT32 PhysicalLayers;          // 0 when the query fails
    UINT16 NodeDeviceId;            // the device id of the node's device record
    BOOLEAN IsFpga;
    UINT32 PhyType;
    BOOLEAN TimeSyncGranted;        // VekIsOffloadCapable (VEK_OFFLOAD_TIMESYNC)
    UINT16 SharedDeviceId;          // the shared code's device id
} PRAX_LIST_FACTS;

// The devices the back end treats by role, from the family's role table.
inline constexpr UINT16 PRAX_DEV_ID_EXTERNAL_LOOPBACK = prax_only_id(prax_mac_m402EB, prax_role::none, PRAX_ROLE_EXT_LOOPBACK);
inline constexpr UINT16 PRAX_DEV_ID_NO_TIME_SYNC = prax_only_id(prax_mac_m402EB, prax_role::none, PRAX_ROLE_NO_TIME_SYNC);
inline constexpr UINT16 PRAX_DEV_ID_FAN = prax_only_id(prax_mac_m402EB, prax_role::none, PRAX_ROLE_FAN);
inline constexpr UINT16 PRAX_DEV_ID_OVERTEMP = PRAX_DEV_ID_M402_T3;  // copper whose PHY reports over-temperature
static_assert(PRAX_DEV_ID_EXTERNAL_LOOPBACK == 0x4AA3 && PRAX_DEV_ID_NO_TIME_SYNC == 0x4AA9 && PRAX_DEV_ID_FAN == 0x4AA5);

void _ToskPraxReadListFacts(TOSK_ADAPTER_NODE *Node, PRAX_LIST_FACTS *Facts);
// The list protocol over the facts, as module 0's.
VEK_STATUS _ToskPraxListSupportedTests(const PRAX_LIST_FACTS *Facts, UINT32 *Count, UINT32 *TestIds);

// ---- The loopback tests (diag/prax_d_loopback.cpp) ---------------------------------------------------------------

// Retries of the loopback engine after a lost frame: 3, or one per 5000 frames from 20000 frames on.
UINT32 _ToskPraxLoopbackRetryBudget(UINT64 PacketsToSend);
void _ToskPraxPreconfiguredParameters(TOSK_TXRX_PARAMETERS *Params);
void _ToskPraxExternalParameters(UINT32 PacketCount, TOSK_TXRX_PARAMETERS *Params);
// PacketCount and Text go to the lock-step engine as its data length and data.
VEK_STATUS _ToskPraxLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                             UINT8 *Destination, UINT16 PacketCount, UINT8 *Text, UINT32 *StopFlag);
VEK_STATUS _ToskPraxTestLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                 VEK_LINK_SETTINGS *LinkSettings, UINT16 PacketCount, UINT8 *Text, UINT32 *StopFlag,
                                 VEK_LOOPBACK_MODE Mode);
VEK_STATUS _ToskPraxTestMacLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                    VEK_LINK_SETTINGS *LinkSettings, UINT16 PacketCount, UINT8 *Text,
                                    UINT32 *StopFlag);
VEK_STATUS _ToskPraxTestPhyLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                    VEK_LINK_SETTINGS *LinkSettings, UINT16 PacketCount, UINT8 *Text,
                                    UINT32 *StopFlag);
VEK_STATUS _ToskPraxTestTransceiverLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                            VEK_LINK_SETTINGS *LinkSettings, UINT16 PacketCount, UINT8 *Text,
                                            UINT32 *StopFlag);
VEK_STATUS _ToskPraxPerformPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, BOOLEAN Phy, BOOLEAN Extended,
                                                     UINT32 *StopFlag);
VEK_STATUS _ToskPraxPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 Phy, UINT32 *StopFlag);
VEK_STATUS _ToskPraxPreconfiguredExtendedLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 Phy, UINT32 *StopFlag);
// Counts: five UINT32 packet counts: 10, 100 and 1000 Mb/s, one this family ignores, 10 Gb/s. Text: one line of at
// least 80 characters, cleared first.
VEK_STATUS _ToskPraxExternalLoopbackTest(TOSK_ADAPTER_NODE *Node, void *Counts, CHAR *Text, UINT32 *StopFlag);
VEK_STATUS _ToskPraxPerformExternalLoopback(TOSK_ADAPTER_NODE *Node, UINT32 SpeedMbps, UINT32 PacketCount,
                                            CHAR *Text, UINT32 *StopFlag);

// ---- The register tests (diag/prax_d_regs.cpp) --------------------------------------------------------------------

// One line pair of a register matrix: write under the mask, then compare with the expected value under it.
typedef struct _PRAX_REGISTER_LINE {
    UINT32 Register, Write, Mask, Expect;
} PRAX_REGISTER_LINE;

// The matrix of a generation in the order it runs: the m401's (0x30001 and below), the m402's, the third
// generation's (with its 0x11010 rows only for 0x30003 itself).
std::vector<PRAX_REGISTER_LINE> _ToskPraxRegisterMatrix(VEK_MAC_TYPE Generation);
// Reset, the matrix appended to the node's script and run, the script freed, reset again. A line that cannot be
// appended ends the test with 0xC5DA2013 before anything runs.
VEK_STATUS _ToskPraxRunRegisterMatrix(TOSK_ADAPTER_NODE *Node, VEK_MAC_TYPE Generation, UINT32 *FailingRegister);
VEK_STATUS _ToskPraxTestAdapterRegisters(TOSK_ADAPTER_NODE *Node, UINT32 *FailingRegister, UINT32 *StopFlag);
VEK_STATUS _ToskPraxm402TestAdapterRegisters(TOSK_ADAPTER_NODE *Node, UINT32 *FailingRegister, UINT32 *StopFlag);
VEK_STATUS _ToskPraxM403TestAdapterRegisters(TOSK_ADAPTER_NODE *Node, UINT32 *FailingRegister, UINT32 *StopFlag);

// ---- NVM, memory, alarm and mailbox tests (diag/prax_d_nvm.cpp) ------------------------------------------------

VEK_STATUS _ToskPraxTestEeprom(TOSK_ADAPTER_NODE *Node);
// Word 0x30 written with 0xDEAD and back, the checksum updated each time; a word 0x30 that cannot be read fails
// (0xC5DB8006) before anything is written.
VEK_STATUS _ToskPraxTestEepromWrite(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskM403TestShadowRam(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskM404emVerifyNvmAutoload(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag);
VEK_STATUS _ToskPraxTestFifo(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag);
// A packet buffer whose size cannot be had (0) fails with 0xC5DB8009, touching nothing.
VEK_STATUS _ToskPraxTestMemoryShorts(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag);
VEK_STATUS _ToskPraxTestEcc(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag);
VEK_STATUS _ToskPraxTestFanFailure(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskPraxCheckHwAlarm(TOSK_ADAPTER_NODE *Node);
// 0xDEADBEEF to virtual function 0 and back; a failed write or read gives 0xC5DB7014.
VEK_STATUS _ToskPraxTestIovMailbox(TOSK_ADAPTER_NODE *Node, TOSK_ADAPTER_NODE *Second, UINT32 *Unused);

// ---- Offload callbacks, filter set-ups and offload tests (diag/prax_d_offload.cpp) -------------------------------

// Receives on the current queue until the test's frame comes: at most as many frames as the 200 ms wait reported.
VEK_STATUS _ToskPraxReceiveAndCheckIpv4Checksum(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 *Unused,
                                                BOOLEAN *ChecksumGood);
// Where the SCTP header starts in a received frame under the enabled offloads (CTS or SIA headers).
UINT32 _ToskPraxSctpHeaderOffset(TOSK_ADAPTER_NODE *Node, UINT32 EnabledOffloads);
// A CRC position past the 16384-byte frame buffer fails with 0x45DB701A.
VEK_STATUS _ToskPraxValidateSctpTxRxOffload(TOSK_ADAPTER_NODE *Node, UINT64 RxStatus, UINT64 RxError,
                                            UINT32 ExpectedCrc, UINT8 *Frame, UINT8 BadCrcSent);
VEK_STATUS _ToskPraxConfigureTupleFiltersForTest(TOSK_ADAPTER_NODE *Node, VEK_5TUPLE_INFO *Info);
// 0, 1 when the flow-director call failed, 0xC5DA0002 when the filter array cannot be allocated.
VEK_STATUS _ToskM404ConfigureFiltersForTunneledPackets(TOSK_ADAPTER_NODE *Node, UINT32 RxQueue,
                                                       TOSK_TXRX_PARAMETERS *Params);
// The packet context is restored whatever the passes gave.
VEK_STATUS _ToskPraxTestFcoeTxCrcOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                         VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS _ToskM404TestTimeSyncSupportinHw(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                            VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS _ToskM404TestDmac(TOSK_ADAPTER_NODE *Node);

// ---- Receive-queue and classification tests (diag/prax_d_queues.cpp) ---------------------------------------------

// The transmit queue of traffic class i in the later generations' arbiter test: 0, 32, 64, 80, 96, 104, 112, 120.
UINT32 _Toskm402ArbiterTxQueue(UINT32 TrafficClass);
// The queue a frame to pool address Address with RSS queue RssQueue lands on.
UINT32 _Toskm402VmdqExpectedQueue(UINT32 Address, UINT32 Pools, UINT32 QueuesPerPool, BOOLEAN PoolsSpread,
                                  UINT32 RssQueue);
VEK_STATUS _ToskPraxTestMultipleRxQueues(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                         VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
// No receive address, no pool or a failed pool query: 0xC5DB7010 before any frame.
VEK_STATUS _Toskm402TestMultipleRxQueues(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                         VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS _Toskm402TestDceArbiters(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                    VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
// 0x5008 and the receive descriptor type are restored on every path.
VEK_STATUS _ToskPraxTestNfsPacketIdentification(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                                VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);

// ---- Interrupt tests (diag/prax_d_msix.cpp) -------------------------------------------------------------------------

// The saved MSI-X table: four dwords for each of at most 128 vectors.
inline constexpr UINT32 PRAX_MSIX_SAVED_TABLE_BYTES = 2048;
inline constexpr UINT32 PRAX_MSIX_SAVED_VECTORS = PRAX_MSIX_SAVED_TABLE_BYTES / 16;
// The vectors the later engine tests: the node's, at most the table-size field of the message control + 1.
UINT32 _ToskPraxMsixVectorsToTest(UINT32 NodeVectors, UINT32 MessageControl);
void _ToskPraxClearInterruptMask(VEK_ADAPTER_HANDLE Handle);
// Bits 0-19 and 30 tested, 20-29 not, 31 only before the second generation.
void _ToskPraxDetermineInterruptBits(TOSK_ADAPTER_NODE *Node, UINT8 Flags[32]);
// Saves and programs (Setup TRUE) or writes back the first Vectors vectors, never more than the saved table holds.
VEK_STATUS _ToskPraxSetupAndRestoreMsix(TOSK_ADAPTER_NODE *Node, UINT32 *Saved, BOOLEAN Setup, UINT32 Vectors);
VEK_STATUS _ToskPraxTestAdapterInterrupt(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskPraxTestMsiXInterrupts(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _Toskm401TestMsiXInterrupts(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _Toskm402TestMsiXInterrupts(TOSK_ADAPTER_NODE *Node);
