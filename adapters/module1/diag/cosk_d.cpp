// Diagnostics back end of the fast-ethernet family: its entry point, the test table as rows (slot, function,
// condition on the MAC type), the family slots (statistics block, default link settings, IEEE counters, default
// loopback, byte counters) and the supported-test list written as steps of data. The cable slots hold the
// fast-ethernet PHY's cable test of the diagnostics core, on the controllers whose PHY has it.
#include <cstring>

#include "cosk_d.h"
#include "toskcable.h"
#include "toskpeer.h"
#include "toskregtests.h"
#include "tosktxrx.h"
#include "tosktxrxtests.h"
#include "vekmodules.h"

namespace {

using Facts = COSK_DIAG_FACTS;

// The controllers whose PHY has the cable tests.
bool CableMac(VEK_MAC_TYPE Mac) { return Mac == VEK_COSK_MAC_IXTOR_B || Mac == VEK_COSK_MAC_IXTOR_C; }

// Conditions take the facts, not the node, so the rows can be evaluated without an open adapter,
// as _ToskCoskChooseSlots does.
bool Always(const Facts &) { return true; }
// Used for both cable slots, and built on the same CableMac test as ListCable, so the table and
// the supported-test list agree on which controllers have the cable test.
bool Cable(const Facts &f) { return CableMac(f.MacType); }

// The single source for filling a node, choosing slots from facts and listing pending slots. The
// plain and the extended preconfigured loopback slots deliberately share one function, so a change
// to it affects both tests.
const TOSK_SLOT_ROW<Facts> kRows[] = {
    TOSK_STORE(Always, ToskFuncLoopback, _ToskCoskLoopback),
    TOSK_STORE(Always, ToskFuncTransmitAndReceive, _ToskGenericTransmitAndReceive),
    TOSK_STORE(Always, ToskFuncTransmitSamePacket, _ToskTransmit),
    TOSK_STORE(Always, ToskFuncUpdateTxStats, _ToskCoskUpdateTxStats),
    TOSK_STORE(Always, ToskFuncAllocateHwStats, _ToskCoskAllocateHwStats),
    TOSK_STORE(Always, ToskFuncGetDefaultLinkSettings, _ToskCoskGetDefaultLinkSettings),
    TOSK_STORE(Always, ToskFuncGetIeeeStats, _ToskCoskGetIeeeStats),
    TOSK_STORE(Always, ToskFuncAdapterSpecificInit, _ToskCoskAdapterSpecificInit),
    TOSK_STORE(Always, ToskFuncTestPhyLoopback, _ToskCoskTestPhyLoopback),
    TOSK_STORE(Always, ToskFuncTestMacLoopback, _ToskCoskTestMacLoopback),
    TOSK_STORE(Always, ToskFuncTestAdapterRegisters, _ToskCoskTestAdapterRegisters),
    TOSK_STORE(Always, ToskFuncTestAdapterInterrupt, _ToskCoskTestAdapterInterrupt),
    TOSK_STORE(Always, ToskFuncTestForLink, _ToskGenericTestForLink),
    TOSK_STORE(Always, ToskFuncTestTransmit, _ToskGenericTestTransmit),
    TOSK_STORE(Always, ToskFuncTestReceive, _ToskGenericTestReceive),
    TOSK_STORE(Always, ToskFuncTestPerformBerTransmit, _ToskGenericPerformBerTransmit),
    TOSK_STORE(Always, ToskFuncTestPerformBerReceive, _ToskGenericPerformBerReceive),
    TOSK_STORE(Always, ToskFuncTestTransmitAndReceive, _ToskGenericTestTransmitAndReceive),
    TOSK_STORE(Always, ToskFuncTestSender, _ToskGenericTestSender),
    TOSK_STORE(Always, ToskFuncTestResponder, _ToskGenericTestResponder),
    TOSK_STORE(Always, ToskFuncTestEeprom, _ToskCoskTestEeprom),
    TOSK_STORE(Always, ToskFuncTestTransmitAndReceiveLockStep, _ToskGenericTestTransmitAndReceiveLockStep),
    TOSK_STORE(Always, ToskFuncTestTransmitAndReceiveIncPayload, _ToskGenericTestTransmitAndReceiveIncPayload),
    // Slot 41 (the IPsec test) stays empty: the engine's test is reached by direct call only.
    TOSK_STORE(Always, ToskFuncTestForModem, _ToskCoskTestForModem),
    TOSK_STORE(Always, ToskFuncIsDesSupported, _ToskCoskIsDesSupported),
    TOSK_STORE(Cable, ToskFuncGetCableQuality, _ToskFEGetCableQuality),
    TOSK_STORE(Always, ToskFuncPreconfiguredLoopbackTest, _ToskCoskPreconfiguredLoopbackTest),
    TOSK_STORE(Always, ToskFuncPreconfiguredExtendedLoopbackTest, _ToskCoskPreconfiguredLoopbackTest),
    TOSK_STORE(Always, ToskFuncCalculateCurrentWireSpeed, _ToskCalculateCurrentWireSpeed),
    TOSK_STORE(Always, ToskFuncGetTotalBytesTransmitted, _ToskCoskGetTotalBytesTransmitted),
    TOSK_STORE(Always, ToskFuncGetTotalBytesReceived, _ToskCoskGetTotalBytesReceived),
    TOSK_STORE(Always, ToskFuncGetSupportedTests, _ToskCoskGetSupportedTests),
    TOSK_STORE(Always, ToskFuncTestExternalLoopback, _ToskCoskExternalLoopbackTest),
    TOSK_STORE(Cable, ToskFuncTestTdr, _ToskFETdrTest),
};

// ---- The supported-test list ------------------------------------------------------------------------------------
using List = COSK_LIST_FACTS;

// The list steps work on their own facts type, so they need their own conditions next to those of
// the slot rows.
bool ListAlways(const List &) { return true; }
// Compares with TRUE itself, so another non-zero value would not count; _ToskCoskGetSupportedTests
// stores exactly TRUE or FALSE.
bool FlashTest(const List &f) { return f.FlashAtNonZeroAddress == TRUE; }
bool ListCable(const List &f) { return CableMac(f.MacType); }

// Each step pairs a condition with the test ids it contributes. On a controller with the cable
// test and no flash at a non-zero address, the first, third and fourth steps apply and the second
// does not.
const TOSK_LIST_STEP<List> kSteps[] = {
    {ListAlways, {1, 3, 4, 12, 6, 5, 18, 11}, FALSE},
    {FlashTest, {63}, FALSE},
    {ListAlways, {15, 8}, FALSE},
    {ListCable, {13}, FALSE},
};

// Common guard of the functions that read the interface's counters. A null node or a node without
// an adapter handle gives null, which those callers turn into VEK_INVALID_PARAMETER.
VEK_COSK_INTERFACE *InterfaceOf(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return nullptr;
    return static_cast<VEK_COSK_INTERFACE *>(VekGetAdapterInterface(ToskGetAdapterHandle(Node)));
}

// Indices into the statistics counters, not byte offsets. The same numbering serves the
// interface's HwStats and the buffer read in _ToskCoskGetIeeeStats. There, index 13 covers bytes
// 104 to 111, so COSK_HW_STATS_SIZE has to be at least 112.
constexpr UINT32 kXmtGoodFrames = 0, kRcvGoodFrames = 9, kRcvCrcErrors = 10, kRcvOverrunErrors = 13;
constexpr UINT32 kTotalBytesTransmitted = 21, kTotalBytesReceived = 22;

}  // namespace

// Hands the shared entry routine the two parts specific to this module: the device check and the
// function that fills the node's table.
VEK_STATUS ToskInitFuncPointersModule1(VEK_DEVICE_LOCATION *Location, TOSK_ADAPTER_NODE *Node) {
    return _ToskRunBackEndEntry(Location, Node, VekIsSupportedDeviceModule1, _ToskCoskInitFuncPointers);
}

// Evaluates the rows for given facts without touching a node. Facts is dereferenced here, so it
// must not be null.
void _ToskCoskChooseSlots(const COSK_DIAG_FACTS *Facts, TOSK_SLOT_CHOICE Choices[TOSK_SLOT_COUNT]) {
    _ToskChooseSlots(kRows, *Facts, Choices);
}

VEK_STATUS _ToskCoskInitFuncPointers(TOSK_ADAPTER_NODE *Node) {
    // A null node counts as success here, unlike in the other functions below, which answer
    // VEK_INVALID_PARAMETER.
    if (Node == nullptr) return VEK_SUCCESS;
    // Value-initialised, so without an adapter handle the conditions see a MacType of zero rather
    // than an indeterminate value.
    COSK_DIAG_FACTS facts{};
    if (Node->AdapterHandle != nullptr) facts.MacType = VekGetMacType(Node->AdapterHandle);
    _ToskFillTableFromRows(kRows, facts, Node);
    return VEK_SUCCESS;
}

// Built from the same rows as the table fill, so the two cannot drift apart.
const TOSK_PENDING_SLOT *_ToskCoskPendingSlots(UINT32 *Count) { return _ToskPendingSlotsOf(kRows, Count); }

// ---- Statistics block and counters ---------------------------------------------------------------------------------

VEK_STATUS _ToskCoskAllocateHwStats(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // A node opened again keeps one block, not the old one lost.
    _VekFreeMemory(Node->HardwareStats, __FILE__, __LINE__);
    // The free above has to come first, because this assignment overwrites the node's pointer to
    // the old block.
    Node->HardwareStats = _VekAllocateMemory(COSK_HW_STATS_SIZE, __FILE__, __LINE__);
    return VEK_SUCCESS;
}

VEK_STATUS _ToskCoskUpdateTxStats(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *) {
    const VEK_COSK_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr) return VEK_INVALID_PARAMETER;
    // Comes before the read below, so that the counter is taken after the update request and not
    // from an earlier one.
    VekUpdateTxRxStatistics(Node->AdapterHandle, TRUE, FALSE);
    // Assigned, not added: if the counter reads 500 and later 520, PacketsTransmitted becomes 520,
    // not 1020.
    Node->DiagsStats.PacketsTransmitted = iface->HwStats[kXmtGoodFrames];
    return VEK_SUCCESS;
}

// Reads the statistics into a temporary buffer of its own and picks out three counters, leaving
// the node's HardwareStats block alone.
VEK_STATUS _ToskCoskGetIeeeStats(TOSK_ADAPTER_NODE *Node, TOSK_IEEE_STATS *Stats) {
    if (Node == nullptr || Stats == nullptr) return VEK_INVALID_PARAMETER;
    CoskHostBuffer buffer(COSK_HW_STATS_SIZE);
    // Leaves before Stats is touched, so a failed allocation keeps the caller's values.
    if (!buffer) return VEK_RESOURCE_ALLOCATION_FAILED;
    const VEK_STATUS status = VekGetAdapterStatistics(Node->AdapterHandle, buffer.As<void>(), COSK_HW_STATS_SIZE);
    // The block is read as an array of 64-bit counters, which is why the indices above apply
    // directly.
    const UINT64 *counters = buffer.As<UINT64>();
    Stats->GoodPacketsReceived = counters[kRcvGoodFrames];
    Stats->CrcErrors = counters[kRcvCrcErrors];
    Stats->MissedPackets = counters[kRcvOverrunErrors];
    // The three fields are written whatever the status is, so a caller has to check the status
    // before using them.
    return status;
}

// Reads the counter held in the interface without requesting an update first, unlike
// _ToskCoskUpdateTxStats. Bytes is written only on success.
VEK_STATUS _ToskCoskGetTotalBytesTransmitted(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes) {
    const VEK_COSK_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr || Bytes == nullptr) return VEK_INVALID_PARAMETER;
    *Bytes = iface->HwStats[kTotalBytesTransmitted];
    return VEK_SUCCESS;
}

VEK_STATUS _ToskCoskGetTotalBytesReceived(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes) {
    const VEK_COSK_INTERFACE *iface = InterfaceOf(Node);
    // InterfaceOf already covers the node and its handle, so just the output pointer is left to
    // check.
    if (iface == nullptr || Bytes == nullptr) return VEK_INVALID_PARAMETER;
    *Bytes = iface->HwStats[kTotalBytesReceived];
    return VEK_SUCCESS;
}

// ---- Link settings and the default loopback -----------------------------------------------------------------------

VEK_STATUS _ToskCoskGetDefaultLinkSettings(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *Settings) {
    // Fields of Settings that are not assigned below keep the caller's values.
    if (Node == nullptr || Settings == nullptr) return VEK_INVALID_PARAMETER;
    Settings->AutoNegEnabled = TRUE;
    // Two speeds times two duplex modes make four choices, one bit each: 1 + 2 + 4 + 8 = 15.
    Settings->AutoNegAdvertisedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(15);  // 10 and 100, half and full
    Settings->AutoNegAdvertisedFlowControl = VEK_FLOW_CONTROL_RX_PAUSE;
    Settings->ForcedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(0);
    Settings->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    return VEK_SUCCESS;
}

// Chooses the node's default loopback mode from the medium and the PHY.
VEK_STATUS _ToskCoskAdapterSpecificInit(TOSK_ADAPTER_NODE *Node, UINT32 InitFlags) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // Without the transmit and receive flag the call succeeds and DefaultLoopbackMode stays as it
    // was.
    if ((InitFlags & VEK_INIT_FLAG_TX_RX) == 0) return VEK_SUCCESS;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    UINT32 phy = 0;
    // The medium is tested first, so the PHY id is read on copper adapters only.
    if (VekGetMediaType(handle) != VEK_MEDIA_TYPE_COPPER) {
        Node->DefaultLoopbackMode = VEK_LOOPBACK_MODE_TRANSCEIVER;
    } else if (VekGetPhyId(handle, &phy) == VEK_SUCCESS && _VekCoskIsAlternatePhy(phy)) {
        // Needs both a successful read of the id and a match. If the read fails, phy is not
        // examined and the PHY mode below is chosen.
        Node->DefaultLoopbackMode = VEK_LOOPBACK_MODE_MAC;
    } else {
        Node->DefaultLoopbackMode = VEK_LOOPBACK_MODE_PHY;
    }
    return VEK_SUCCESS;
}

// ---- The supported-test list ----------------------------------------------------------------------------------------

VEK_STATUS _ToskCoskListSupportedTests(const COSK_LIST_FACTS *Facts, UINT32 *Count, UINT32 *TestIds) {
    // TestIds is not checked here but passed on as it is to _ToskOpenTestList.
    if (Facts == nullptr || Count == nullptr) return VEK_INVALID_PARAMETER;
    // Open, run and close belong together in this order: the steps work on the list opened here,
    // and closing it gives the status returned. Count goes to both the opening and the closing
    // call.
    TOSK_TEST_LIST list = _ToskOpenTestList(Count, TestIds);
    _ToskRunListSteps(kSteps, *Facts, &list);
    return _ToskCloseTestList(&list, Count);
}

// Gathers the facts from the adapter and leaves the listing to _ToskCoskListSupportedTests, which
// can therefore also be run on facts alone.
VEK_STATUS _ToskCoskGetSupportedTests(TOSK_ADAPTER_NODE *Node, UINT32 *Count, UINT32 *TestIds) {
    if (Node == nullptr || Count == nullptr) return VEK_INVALID_PARAMETER;
    // Without a handle the facts stay zero, so FlashTest does not hold, yet a list is still
    // produced.
    COSK_LIST_FACTS facts{};
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    if (handle != nullptr) {
        facts.MacType = VekGetMacType(handle);
        VEK_FLASH_INFORMATION flash;
        std::memset(&flash, 0, sizeof flash);
        // The address is looked at only after a successful query. Success with address 0x1000
        // gives TRUE; success with address 0, or a failed query, gives FALSE.
        facts.FlashAtNonZeroAddress =
            VekGetFlashInfoStructure(handle, &flash) == VEK_SUCCESS && flash.FlashAddress != 0 ? TRUE : FALSE;
    }
    return _ToskCoskListSupportedTests(&facts, Count, TestIds);
}
