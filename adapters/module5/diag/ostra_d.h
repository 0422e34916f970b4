// Diagnostics back end of the 40 Gb family (module 5): the test table's filler with its record of adapter facts,
// the rows whose functions are not part of this build, the family slots, and the family's tests.
#pragma once

#include "ostra_devids.h"
#include "toskbackend.h"
#include "toskregtests.h"
#include "vekadapter.h"

// What the table's conditions look at, read once when the node is opened.
typedef struct _OSTRA_DIAG_FACTS {
    VEK_MAC_TYPE MacType;  // 0x50001, 0x50003 (the part with the RDMA engine), 0x50064 (virtual function)
    UINT16 DeviceId;       // the PCI device id of the adapter
} OSTRA_DIAG_FACTS;

// The devices the back end treats by role: the copper PHY group that grades the cable (the first without an
// external loopback, the second with the PHY loopback, 10 Gb only on the plug and no wake-up test), a third
// member of that PHY group, and the Ejk retimer's two ids with the PCS loopback and the temperature alarms.
inline constexpr UINT16 OSTRA_DIAG_ID_CABLE_NO_EXTERNAL = OSTRA_DEV_ID_M502_AQ_SECOND;
inline constexpr UINT16 OSTRA_DIAG_ID_CABLE_PHY_LOOPBACK = OSTRA_DEV_ID_M502_AQ_FIRST;
inline constexpr UINT16 OSTRA_DIAG_ID_COPPER_PHY_THIRD = OSTRA_DEV_ID_M503_AQ_FIRST;
inline constexpr UINT16 OSTRA_DIAG_ID_RETIMER_FIRST = OSTRA_DEV_ID_M502_EJK_FIRST;
inline constexpr UINT16 OSTRA_DIAG_ID_RETIMER_SECOND = OSTRA_DEV_ID_M502_EJK_SECOND;

// The tools admin queue held for the back end's own admin-queue commands where the library runs on it (the
// operating system's driver owns the PF queue): taken at construction, given back with the scope.
class OstraToolsQueueHold {
  public:
    explicit OstraToolsQueueHold(VEK_ADAPTER_HANDLE Handle);
    ~OstraToolsQueueHold();
    OstraToolsQueueHold(const OstraToolsQueueHold &) = delete;
    OstraToolsQueueHold &operator=(const OstraToolsQueueHold &) = delete;

  private:
    VEK_ADAPTER_HANDLE handle_;
    bool held_;
};

VEK_STATUS _ToskOstraInitFuncPointers(TOSK_ADAPTER_NODE *Node);
void _ToskOstraReadFacts(TOSK_ADAPTER_NODE *Node, OSTRA_DIAG_FACTS *Facts);
void _ToskOstraChooseSlots(const OSTRA_DIAG_FACTS *Facts, TOSK_SLOT_CHOICE Choices[TOSK_SLOT_COUNT]);
const TOSK_PENDING_SLOT *_ToskOstraPendingSlots(UINT32 *Count);

// Slot 99: the protocol engine started on VSI 0, an ARP entry added with the node's MAC address and deleted, the
// engine stopped; 0, or 0xC5DB6009 with the engine stopped on every path.
VEK_STATUS _ToskOstraPreconfiguredPeBasicTest(TOSK_ADAPTER_NODE *Node);
// Slot 100: two iWARP connection ends on the engine of VSI 0, five sends from end 1 into five receives of end 2,
// every completion waited for and each receive compared with its send data; 0, 0xC5DB7014 (a completion missing
// or in error), 0x45DB701A (data differ) or 0xC5DB6009 (the engine, an end or a region could not be set up),
// with everything freed and the engine stopped on every path (diag/ostra_d_iwarp.cpp).
VEK_STATUS _ToskOstraPreconfiguredIwarpLoopbackTest(TOSK_ADAPTER_NODE *Node);

// ---- Family slots (diag/ostra_d_slots.cpp) ----------------------------------------------------------------------

inline constexpr UINT32 OSTRA_HW_STATS_SIZE = 816;

VEK_STATUS _ToskOstraAllocateHwStats(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskOstraAdapterSpecificInit(TOSK_ADAPTER_NODE *Node, UINT32 InitFlags);
VEK_STATUS _ToskOstraGetTotalBytesTransmitted(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes);
VEK_STATUS _ToskOstraGetTotalBytesReceived(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes);
VEK_STATUS _ToskOstraUpdateTxStats(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params);
VEK_STATUS _ToskOstraGetDefaultLinkSettings(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *Settings);
VEK_STATUS _ToskOstraTestMultipleRxQueues(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                          VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS _ToskOstraTestVfToPfCommunication(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskOstraTestIov(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag);

// The supported-test list's facts, read when the list is asked for.
typedef struct _OSTRA_LIST_FACTS {
    BOOLEAN DriverlessWithoutUnload;  // driverless mode and the node opened without init flag bit 28
    BOOLEAN FlashAtNonZeroAddress;    // VekGetFlashInfoStructure succeeded with a FlashAddress other than 0
    BOOLEAN Partitioned;              // npar_enable of the device capabilities is 1
    BOOLEAN Skiv10;                   // skiv10_enable of the device capabilities
    BOOLEAN PhyResetBlocked;
    VEK_MAC_TYPE MacType;
    UINT16 DeviceId;                  // the adapter's device id
    BOOLEAN NodeDeviceRead;           // VekGetDeviceInformation of the node's location succeeded
    UINT16 NodeDeviceId;              // its device id and subsystem vendor (0 when not read)
    UINT16 NodeSubsystemVendor;
    VEK_LOOPBACK_MODE DefaultLoopbackMode;
} OSTRA_LIST_FACTS;

void _ToskOstraReadListFacts(TOSK_ADAPTER_NODE *Node, OSTRA_LIST_FACTS *Facts);
VEK_STATUS _ToskOstraListSupportedTests(const OSTRA_LIST_FACTS *Facts, UINT32 *Count, UINT32 *TestIds);
VEK_STATUS _ToskOstraGetSupportedTests(TOSK_ADAPTER_NODE *Node, UINT32 *Count, UINT32 *TestIds);

// ---- NVM, shadow-RAM and admin-queue tests (diag/ostra_d_nvm.cpp) --------------------------------------------------

// The register-address steps of the autoload blocks, by bits 4:3 (type 2) or 2:0 (types 3 and 4) of the control word.
inline constexpr UINT32 GlobalAutoLoadAddressSkip[4] = {4, 32, 128, 0};
// The walk counts up to this many mismatching registers as a pass.
inline constexpr UINT32 OSTRA_AUTOLOAD_TOLERATED_ERRORS = 24;

// Where the walk reads: the shadow-RAM word and a register. Each returns 0 on success.
typedef struct _OSTRA_AUTOLOAD_ACCESS {
    void *Context;
    VEK_STATUS (*ReadWord)(void *Context, UINT32 Word, UINT16 *Value);
    VEK_STATUS (*ReadRegister)(void *Context, UINT32 Register, UINT32 *Value);
    UINT32 ShadowRamWords;  // the walk stays below this word
} OSTRA_AUTOLOAD_ACCESS;

// The walk over one autoload module: the count of mismatching registers and entries that cannot be checked (a
// skip index of 4 to 7, a register outside the 4 MB window, a failed read, an entry past the shadow RAM, which
// all end the walk) in Errors; 0, or the failing read of the pointer word.
VEK_STATUS _ToskOstraWalkNvmAutoLoadModule(const OSTRA_AUTOLOAD_ACCESS *Access, UINT16 PointerWord, UINT32 *Errors);

VEK_STATUS _ToskOstraTestEeprom(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskOstraTestShadowRam(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskOstraTestAdminQueue(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskOstraTestResetAndCheckNvmAutoLoad(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskOstraVerifyNvmAutoLoad(VEK_ADAPTER_HANDLE Handle, UINT32 ResetType);
VEK_STATUS _ToskOstraVerifyNvmAutoLoadModule(VEK_ADAPTER_HANDLE Handle, UINT16 PointerWord);

// ---- Register and interrupt tests (diag/ostra_d_regs.cpp) ------------------------------------------------------

typedef struct _OSTRA_REG_TEST_ROW {
    UINT32 Offset, Mask, Elements, Stride;
} OSTRA_REG_TEST_ROW;

// The shared register list as the admin-queue test runs it: a copy (the shared list stays as it is), its
// transmit-queue row sized by TxQueues and its vector rows by Vectors - 1, each where that is not 0.
UINT32 _ToskOstraAqRegisterRows(UINT32 TxQueues, UINT32 Vectors, OSTRA_REG_TEST_ROW *Rows, UINT32 Capacity);
inline constexpr UINT32 OSTRA_REG_TEST_MAX_ROWS = 16;

VEK_STATUS _ToskOstraFillTestRegisterMatrixEntry(UINT32 Device, UINT32 Register, UINT16 Expected, UINT16 Mask,
                                                 UINT16 Written, BOOLEAN Write, TOSK_REGISTER_MATRIX_ENTRY *Entry);
// The PHY matrix of a device: its rows into Entries (room for 14); the count, 0 for a device without one.
UINT32 _ToskOstraPhyRegisterMatrix(UINT16 DeviceId, TOSK_REGISTER_MATRIX_ENTRY *Entries);

VEK_STATUS _ToskOstraTestAdapterRegisters(TOSK_ADAPTER_NODE *Node, UINT32 *FailingRegister,
                                          UINT32 *FailingPhyRegister);
VEK_STATUS _ToskOstraTestAdapterRegistersAq(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskOstraTestPhyRegisters(TOSK_ADAPTER_NODE *Node, UINT32 *FailingPhyRegister);
VEK_STATUS _ToskOstraTestAdapterInterrupt(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskOstraTestAdapterMsiXInterrupts(TOSK_ADAPTER_NODE *Node);

// ---- Loopback tests (diag/ostra_d_loopback.cpp) -----------------------------------------------------------------

UINT32 _ToskOstraLoopbackRetryBudget(UINT64 PacketsToSend);
void _ToskOstraExternalParameters(UINT32 PacketCount, UINT16 DeviceId, TOSK_TXRX_PARAMETERS *Params);
// The rate of a speed bit in the external test's messages, in Mb/s.
UINT32 _ToskOstraSpeedMbps(UINT32 SpeedBit);
VEK_STATUS _ToskOstraLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                              UINT8 *Destination, UINT16 PacketCount, UINT8 *Text, UINT32 *StopFlag);
VEK_STATUS _ToskOstraTestLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                  VEK_LINK_SETTINGS *LinkSettings, UINT16 PacketCount, UINT8 *Text, UINT32 *StopFlag,
                                  VEK_LOOPBACK_MODE Mode);
VEK_STATUS _ToskOstraTestMacLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                     VEK_LINK_SETTINGS *LinkSettings, UINT16 PacketCount, UINT8 *Text,
                                     UINT32 *StopFlag);
VEK_STATUS _ToskOstraTestPhyLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                     VEK_LINK_SETTINGS *LinkSettings, UINT16 PacketCount, UINT8 *Text,
                                     UINT32 *StopFlag);
VEK_STATUS _ToskOstraTestTransceiverLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                             VEK_LINK_SETTINGS *LinkSettings, UINT16 PacketCount, UINT8 *Text,
                                             UINT32 *StopFlag);
VEK_STATUS _ToskOstraTestVsiLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                     VEK_LINK_SETTINGS *LinkSettings, UINT16 PacketCount, UINT8 *Text,
                                     UINT32 *StopFlag);
VEK_STATUS _ToskOstraTestPcsPhyLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                        VEK_LINK_SETTINGS *LinkSettings, UINT16 PacketCount, UINT8 *Text,
                                        UINT32 *StopFlag);
VEK_STATUS _ToskOstraPerformPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, BOOLEAN Phy, BOOLEAN Extended,
                                                      UINT32 *StopFlag);
VEK_STATUS _ToskOstraPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 Phy, UINT32 *StopFlag);
VEK_STATUS _ToskOstraPreconfiguredExtendedLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 Phy, UINT32 *StopFlag);
// Counts: six UINT32 packet counts: 10, 100 and 1000 Mb/s, one this family ignores, 10 and 40 Gb/s. Text: one
// line of at least 80 characters, cleared first.
VEK_STATUS _ToskOstraExternalLoopbackTest(TOSK_ADAPTER_NODE *Node, void *Counts, CHAR *Text, UINT32 *StopFlag);
VEK_STATUS _ToskOstraPerformExternalLoopback(TOSK_ADAPTER_NODE *Node, UINT32 SpeedBit, UINT32 PacketCount, CHAR *Text,
                                             UINT32 *StopFlag);
// The burst lock-step engine (no slot holds it): eight frames sent on the current transmit queue, then received on
// that queue and compared, until the counts of the parameters are reached or the stop flag is set. 0 when the last
// burst came back whole; 0xC5DB7014 when nothing of a burst arrived; 0x45DB701A when part of one stayed away.
inline constexpr UINT32 OSTRA_BURST_FRAMES = 8;
VEK_STATUS _ToskOstraTestTransmitAndReceiveLockStep(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                                    UINT8 *Destination, UINT32 PacketCount, CHAR *Text,
                                                    UINT32 *StopFlag);
// ---- Virtualisation and VLAN tests (diag/ostra_d_virt.cpp) --------------------------------------------------------

inline constexpr UINT8 OSTRA_MAILBOX_TEST_MESSAGE[10] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89};
// The port VLAN test's id for frame i: (i + 1) & 0xFFF, 0 replaced by 1.
UINT16 _ToskOstraPortVlanId(UINT32 Frame);

VEK_STATUS _ToskOstraSetupVMDqForTest(TOSK_ADAPTER_NODE *Node, UINT32 *AddressCount, UINT32 *Pools,
                                      UINT32 *QueuesPerPool, UINT32 *PoolsSpread, BOOLEAN Enable);
VEK_STATUS _ToskOstraTestPortVlan(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 Unused,
                                  UINT32 *StopFlag);
VEK_STATUS _ToskOstraTestIovMailbox(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskOstraTestVfToVfCommunication(TOSK_ADAPTER_NODE *Node);

// ---- Offload checks, filters, wake-up and alarms (diag/ostra_d_offload.cpp) ----------------------------------------

VEK_STATUS _ToskOstraReceiveAndCheckIpv4Checksum(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                                 UINT32 *Unused, BOOLEAN *ChecksumGood);
VEK_STATUS _ToskOstraCheckSctpInRxDesc(TOSK_ADAPTER_NODE *Node, UINT64 Unused, UINT64 Status, UINT32 ExpectedCrc,
                                       UINT8 *Frame, UINT8 BadCrcSent);
VEK_STATUS _ToskOstraConfigureFiltersForTunneledPackets(TOSK_ADAPTER_NODE *Node, UINT32 RxQueue,
                                                        TOSK_TXRX_PARAMETERS *Params);
VEK_STATUS _ToskOstraCleeanUpFiltersForTunneledPackets(TOSK_ADAPTER_NODE *Node, UINT32 RxQueue,
                                                       TOSK_TXRX_PARAMETERS *Params);
VEK_STATUS _ToskOstraTestWakeUpFilters(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                       VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS _ToskOstraEjkTemperatureThresholdTest(TOSK_ADAPTER_NODE *Node);
