// Diagnostics back end of the gigabit family (module 0): the test table's filler with its record of adapter
// facts, the family slots (statistics block, default link settings, IEEE counters, default loopback, byte
// counters, supported tests) and the supported-test list with its own record of facts.
#pragma once

#include "toskbackend.h"
#include "vekadapter.h"

// ---- The filler ---------------------------------------------------------------------------------------------------

// What the table's conditions look at, read once when the node is opened.
typedef struct _BREL_DIAG_FACTS {
    VEK_MAC_TYPE MacType;       // M, the module's MAC type code
    BOOLEAN TxRx;               // opened with init flag bit 31 (VEK_INIT_TXRX)
    VEK_MEDIA_TYPE MediaType;   // after PHY detection with bit 31; 0xFFFF (none) without it
    UINT32 PhyType;             // P, the shared code's PHY type, as it stands (no detection of its own)
    BOOLEAN TimeSyncGranted;    // VekIsOffloadCapable grants 0x8010000
    VEK_FLASH_MODE FlashMode;   // VekGetFlashProgrammingMode, asked for M = 68 only (else 0)
} BREL_DIAG_FACTS;

inline constexpr VEK_MEDIA_TYPE BREL_MEDIA_NONE = static_cast<VEK_MEDIA_TYPE>(0xFFFF);
inline constexpr UINT32 BREL_HW_STATS_SIZE = 672;

VEK_STATUS _ToskBrelInitFuncPointers(TOSK_ADAPTER_NODE *Node);
void _ToskBrelReadFacts(TOSK_ADAPTER_NODE *Node, BREL_DIAG_FACTS *Facts);
// The rows' choice for every slot (index slot - 2) under the facts.
void _ToskBrelChooseSlots(const BREL_DIAG_FACTS *Facts, TOSK_SLOT_CHOICE Choices[TOSK_SLOT_COUNT]);
// The rows whose functions are not part of this build, in table order; *Count their number.
const TOSK_PENDING_SLOT *_ToskBrelPendingSlots(UINT32 *Count);

// ---- Family slots -----------------------------------------------------------------------------------------------

VEK_STATUS _ToskBrelUpdateTxStats(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params);
VEK_STATUS _ToskBrelAllocateHwStats(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskBrelGetDefaultLinkSettings(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *Settings);
VEK_STATUS _ToskBrelGetIeeeStats(TOSK_ADAPTER_NODE *Node, TOSK_IEEE_STATS *Stats);
VEK_STATUS _ToskBrelAdapterSpecificInit(TOSK_ADAPTER_NODE *Node, UINT32 InitFlags);
// ---- the register test of the later controllers (diag/brel_d_regs.cpp)
VEK_STATUS _ToskBrelTestAdapterRegisters(TOSK_ADAPTER_NODE *Node, UINT32 *FailingRegister, UINT32 *StopFlag);
VEK_STATUS _ToskM115TestAdapterRegisters(TOSK_ADAPTER_NODE *Node, UINT32 *FailingRegister, UINT32 *StopFlag);
VEK_STATUS _ToskBrelTestPhyRegisters(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskBrelTestAdapterInterrupt(TOSK_ADAPTER_NODE *Node);
BOOLEAN _ToskBrelTestInterruptOnAdapter(TOSK_ADAPTER_NODE *Node);
void _ToskBrelDetermineInterruptBits(VEK_MAC_TYPE MacType, BOOLEAN Bits[32]);
void _ToskBrelClearInterruptMask(VEK_ADAPTER_HANDLE Handle);
// Whether one software interrupt reaches the operating system; no test slot calls it.
BOOLEAN _ToskBrelTestInterruptPropagation(TOSK_ADAPTER_NODE *Node);
// ---- end of the register test of the later controllers
// ---- the NVM test (diag/brel_d_nvm.cpp)
VEK_STATUS _ToskBrelTestEeprom(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskBrelTestEepromWrite(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskM114TestEepromConfiguration(TOSK_ADAPTER_NODE *Node);
// The chipset's flash configuration: the VSCC register of its SPI controller (0xFFFFFFFF when it cannot be read)
// and its check against the flash part.
UINT32 _ToskBrelReadVsccRegister(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskValidateUkbNvmConfig(TOSK_ADAPTER_NODE *Node);
// The m141's shadow RAM: word 0 inverted, committed to flash, loaded by a reset, and put back.
VEK_STATUS _ToskM141TestShadowRam(TOSK_ADAPTER_NODE *Node);
// ---- end of the NVM test
// ---- the MSI-X interrupt test (diag/brel_d_msix.cpp)
VEK_STATUS _ToskBrelTestAdapterMsiXInterrupts(TOSK_ADAPTER_NODE *Node);
// The run of the node's controller generation; 0xC5DA2026 for a MAC type without MSI-X in this back end.
VEK_STATUS _ToskBrelTestMsiXInterrupts(TOSK_ADAPTER_NODE *Node);
void _ToskBrelSetupAndRestoreMsix(TOSK_ADAPTER_NODE *Node, UINT32 *SavedTable, BOOLEAN Setup);
VEK_STATUS _ToskM114TestMsiXInterrupts(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskM115TestMsiXInterrupts(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskM116TestMsiXInterrupts(TOSK_ADAPTER_NODE *Node);
// ---- end of the MSI-X interrupt test
// ---- the manageability firmware tests (diag/brel_d_fw.cpp)
// The status report's overall verdict and its codes of why GVR is missing or failing.
inline constexpr UINT32 TOSK_GVR_NOT_IMPLEMENTED = 0;
inline constexpr UINT32 TOSK_GVR_PASSED = 1;
inline constexpr UINT32 TOSK_GVR_FAILED = 2;
inline constexpr UINT32 TOSK_GVR_ADAPTER_NOT_GVR = 1;
inline constexpr UINT32 TOSK_GVR_WRONG_NVM_TYPE = 2;
inline constexpr UINT32 TOSK_GVR_DISABLED = 3;
inline constexpr UINT32 TOSK_GVR_FW_CLOCK_ERROR = 5;
inline constexpr UINT32 TOSK_GVR_FW_RESET_LOOP = 6;
inline constexpr UINT32 TOSK_GVR_LAN_CONNECTIVITY_ERROR = 8;
inline constexpr UINT32 TOSK_GVR_PACKET_TYPE_FILTERS_ERROR = 9;
VEK_STATUS _ToskBrelTestFirmwareInterface(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskBrelTestGvr(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskBrelGetGvrStatus(TOSK_ADAPTER_NODE *Node, UINT32 *Overall, UINT32 *Code, UINT32 *FirmwareCodes);
VEK_STATUS _ToskBrelRunGvrSelfTest(TOSK_ADAPTER_NODE *Node, UINT32 *Result);
VEK_STATUS _ToskBrelGetGvrFirmwareCodes(TOSK_ADAPTER_NODE *Node, UINT32 *Codes);
BOOLEAN _ToskBrelIsDeviceIdGvrCapable(UINT16 DeviceId);
// ---- end of the manageability firmware tests
// ---- the loopback tests (diag/brel_d_loopback.cpp)
VEK_STATUS _ToskBrelLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                             UINT8 *Destination, UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskBrelTestLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                 VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag,
                                 VEK_LOOPBACK_MODE Mode);
VEK_STATUS _ToskBrelTestMacLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                    VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskBrelTestPhyLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                    VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskBrelTestTransceiverLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                            VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength, UINT8 *Data,
                                            UINT32 *StopFlag);
// Receive buffer split through _VekBrelPartitionFifo: 2 (receive maximum) for TRUE, 1 (minimum) for FALSE.
void _ToskBrelSetPba(TOSK_ADAPTER_NODE *Node, BOOLEAN Maximum);
VEK_STATUS _ToskBrelPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 Phy, UINT32 *StopFlag);
VEK_STATUS _ToskBrelPreconfiguredExtendedLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 Phy, UINT32 *StopFlag);
VEK_STATUS _ToskBrelPerformPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, BOOLEAN Phy, BOOLEAN Extended,
                                                     UINT32 *StopFlag);
// The chipset controllers' form (MAC types 53 to 57): one pass, no buffer split.
VEK_STATUS _ToskWdfPerformPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, BOOLEAN Phy, BOOLEAN Extended,
                                                    UINT32 *StopFlag);
// Counts: three UINT32 packet counts for 10, 100 and 1000 Mb/s; Text: one line of at least 80 characters.
VEK_STATUS _ToskBrelExternalLoopbackTest(TOSK_ADAPTER_NODE *Node, void *Counts, CHAR *Text, UINT32 *StopFlag);
VEK_STATUS _ToskBrelPerformExternalLoopback(TOSK_ADAPTER_NODE *Node, UINT32 SpeedMbps, UINT32 PacketCount,
                                            CHAR *Text, UINT32 *StopFlag);
VEK_STATUS _ToskBrelSetupExternalLoopback(TOSK_ADAPTER_NODE *Node, UINT32 SpeedMbps, TOSK_TXRX_PARAMETERS *Params);
VEK_STATUS _ToskBrelTestPhyPowerDown(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskBrelTestLinkDisconnect(TOSK_ADAPTER_NODE *Node, BOOLEAN Prepare, void *Unused);
// ---- end of the loopback tests
// ---- the offload and mailbox test callbacks (diag/brel_d_offload.cpp)
VEK_STATUS _ToskBrelReceiveAndCheckIpv4Checksum(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 *Unused,
                                                BOOLEAN *ChecksumGood);
VEK_STATUS _ToskBrelTestIovMailbox(TOSK_ADAPTER_NODE *Node, TOSK_ADAPTER_NODE *Second, UINT32 *Unused);
// RxStatus and RxError: the receive descriptor's two halves (status word: the low half's low dword; error word: the
// high half's low dword).
VEK_STATUS _ToskBrelValidateSctpTxRxOffload(TOSK_ADAPTER_NODE *Node, UINT64 RxStatus, UINT64 RxError,
                                            UINT32 ExpectedCrc, UINT8 *Frame, UINT8 BadCrcSent);
VEK_STATUS _ToskBrelConfigureTupleFiltersForTest(TOSK_ADAPTER_NODE *Node, VEK_5TUPLE_INFO *Info);
// ---- end of the offload and mailbox test callbacks
// ---- DMA coalescing, thermal alarms and the circuit breaker (diag/brel_d_hw.cpp)
// The m115 whose circuit-breaker diagnostics are always on, in the role the back end's own lists give device 0x3B73.
inline constexpr UINT16 BREL_DEV_ID_CB_DIAGNOSTICS = 0x2DB1;
VEK_STATUS _ToskM141TestDmac(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskBrelTestOverheatingAlarms(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskM115TestCircuitBreakerFilter(TOSK_ADAPTER_NODE *Node);
// A callable operation of the back end that no test slot holds.
VEK_STATUS _ToskM115TestCircuitBreakerRegisters(TOSK_ADAPTER_NODE *Node);
BOOLEAN _ToskIsCBDiagnosticEnabled(VEK_ADAPTER_HANDLE Handle);
// Map: the kind's 20 circuit-breaker register offsets; Stride: between two entries of one register array.
void _EnableCBFilter(VEK_ADAPTER_HANDLE Handle, const UINT32 *Map, UINT32 Stride, BOOLEAN Block);
void _DisableCBFilter(VEK_ADAPTER_HANDLE Handle, const UINT32 *Map, UINT32 Stride);
// ---- end of DMA coalescing, thermal alarms and the circuit breaker
// ---- the time-aware shaping tests of the m141 (diag/brel_d_qav.cpp)
// One transmit queue's shaping.
typedef struct _TOSK_QAV_QUEUE_CONFIGURATION {
    BOOLEAN Enabled;
    UINT32 TxBufferSize;      // transmit packet-buffer share, 0..60
    UINT8 PrefetchThreshold;  // 0..16
    UINT8 MainQueuePriority;  // 0..1
    UINT8 QavQueuePriority;   // 0..3
    BOOLEAN SrModeEnabled;
    UINT32 IdleSlope;         // 0..0xEE6A, the line rate
    UINT32 CreditMax;
} TOSK_QAV_QUEUE_CONFIGURATION;
typedef struct _TOSK_QAV_CONFIGURATION {
    UINT32 TxPacketMaxSize;  // bytes, at most 9727
    BOOLEAN QavModeActive;
    UINT32 FetchingPolicy;   // 0 round robin, 1 most empty first
    UINT32 LaunchPolicy;     // 0 strict priority, 1 stream reservation
    BOOLEAN FetchTimerEnabled;
    BOOLEAN LaunchTimerEnabled;
    TOSK_QAV_QUEUE_CONFIGURATION *Queues;
    UINT8 NumberOfQueues;
} TOSK_QAV_CONFIGURATION;
inline constexpr UINT8 TOSK_QAV_NO_QUEUE = 0xFF;
// Slot 103: test id 51 to 54; Parameter handed to the priority test.
VEK_STATUS _ToskM141QavTestsEngine(TOSK_ADAPTER_NODE *Node, UINT32 TestId, UINT32 Unused, UINT32 *Parameter);
// 0 or 1.
UINT32 _ToskConfigureQavTest(TOSK_ADAPTER_NODE *Node, UINT32 TestId, VEK_LINK_SETTINGS *LinkSettings,
                             TOSK_QAV_CONFIGURATION *Configuration);
UINT32 _ToskSetQavConfigurationGlobalParameters(TOSK_ADAPTER_NODE *Node, TOSK_QAV_CONFIGURATION *Configuration);
UINT32 _ToskSetQavConfigurationQueueParameters(TOSK_ADAPTER_NODE *Node, UINT8 Queue,
                                               TOSK_QAV_CONFIGURATION *Configuration);
// Operation 0 saves the shaping registers, 1 restores them.
void QavTestsRegistersContext(TOSK_ADAPTER_NODE *Node, UINT32 Operation);
UINT8 _ToskProfileMultiQueueTxTraffic(TOSK_ADAPTER_NODE *Node, UINT32 TestId, UINT32 CheckIndex, UINT32 *Underruns);
BOOLEAN _ToskCheckIfTrafficInRange(TOSK_ADAPTER_NODE *Node, UINT32 TestId, UINT32 CheckIndex);
VEK_STATUS _ToskM141QavPriorityTest(TOSK_ADAPTER_NODE *Node, UINT32 *Parameter);
// ---- end of the time-aware shaping tests
VEK_STATUS _ToskBrelGetTotalBytesTransmitted(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes);
VEK_STATUS _ToskBrelGetTotalBytesReceived(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes);
VEK_STATUS _ToskBrelGetSupportedTests(TOSK_ADAPTER_NODE *Node, UINT32 *Count, UINT32 *TestIds);

// ---- The supported-test list --------------------------------------------------------------------------------------

// What the list's steps look at. Facts a step needs only in a narrow case are asked only then.
typedef struct _BREL_LIST_FACTS {
    VEK_MAC_TYPE MacType;         // M
    VEK_MEDIA_TYPE MediaType;
    VEK_LINK_MODE LinkMode;       // 2 "Copper", 3 "SGMII", 4 "SerDes"
    UINT16 PciDeviceId;           // the adapter's own device id
    UINT16 NodeDeviceId;          // the device id of the node's device record
    VEK_FLASH_MODE FlashMode;     // asked unless M = 69
    BOOLEAN FlashAtAddressZero;   // VekGetFlashInfoStructure succeeded with FlashAddress 0
    BOOLEAN PhyResetBlocked;
    BOOLEAN SfpPlugged;           // asked for M > 59 on an SGMII link that is not copper
    BOOLEAN OnboardNvmFlash;      // asked for the GVR device only
    UINT16 NvmWord10;             // NVM word 0x10, read for the GVR device on onboard flash; 0 when the read fails
    UINT32 SharedMacType;         // the shared code's MAC type
    UINT32 PhyType;               // P
    VEK_OFFLOAD_CAPABILITIES Offloads;  // the union of the step-16 masks that VekIsOffloadCapable grants
} BREL_LIST_FACTS;

inline constexpr UINT16 BREL_DEV_ID_EXTERNAL_LOOPBACK = 0x3B71;  // lists external loopback and TDR whatever its media
// The one device that can list the GVR test: module 0's m114 with manageability firmware, in the role the
// back end's own lists give device 0x3B72.
inline constexpr UINT16 BREL_DEV_ID_GVR = 0x2DB0;

void _ToskBrelReadListFacts(TOSK_ADAPTER_NODE *Node, BREL_LIST_FACTS *Facts);
// The list protocol over the facts: Count holds the capacity on entry (a null array counts as 0) and the number
// of supported ids on return; 0xC5DA0002 when that exceeds the capacity; a null Count gives 1.
VEK_STATUS _ToskBrelListSupportedTests(const BREL_LIST_FACTS *Facts, UINT32 *Count, UINT32 *TestIds);
