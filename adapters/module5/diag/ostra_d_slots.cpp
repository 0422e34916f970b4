// Diagnostics back end of the 40 Gb family: the family slots (statistics block, default loopback, byte counters,
// transmitted-frame count, default link settings, the two stubs) and the supported-test list, written as steps
// of data.
#include <cstddef>
#include <cstring>

#include "module5.h"
#include "ostra_d.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekdevice.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekos.h"

// Answers questions about one adapter node, mostly by reading the VEK_OSTRA_INTERFACE behind its
// handle. Supported tests are found in two stages: _ToskOstraReadListFacts asks the adapter and
// fills a plain record, then _ToskOstraListSupportedTests runs kSteps over that record alone, so
// the choice of tests can be followed without hardware. _ToskOstraAdapterSpecificInit has to run
// before the list is read, because the wake-up rule depends on the default loopback mode it stores
// in the node. The byte counters are taken from the interface's copy of the statistics as it
// stands.
static_assert(sizeof(OSTRA_HW_STATS) == OSTRA_HW_STATS_SIZE);

namespace {

// Gives null for a missing node or one without a handle, so callers have one pointer to test
// before they read capabilities or counters.
const VEK_OSTRA_INTERFACE *InterfaceOf(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return nullptr;
    return static_cast<const VEK_OSTRA_INTERFACE *>(VekGetAdapterInterface(Node->AdapterHandle));
}

constexpr UINT32 kFailureMask = 0x900000;
constexpr VEK_STATUS kNotImplemented = 0xC5DA0003u;

// ---- The supported-test list ------------------------------------------------------------------------------------
using List = OSTRA_LIST_FACTS;

bool Always(const List &) { return true; }
// The only rule that looks at DriverlessWithoutUnload. Always and others would still hold for such
// a record, so the empty list depends on this rule's row in kSteps.
bool Empty(const List &f) { return f.DriverlessWithoutUnload == TRUE; }
bool FlashTest(const List &f) { return f.FlashAtNonZeroAddress == TRUE; }
bool NotPartitioned(const List &f) { return f.Partitioned != TRUE; }
// Skiv10 or a blocked PHY reset turns off every rule built on this one, which is why the reader
// below may stop as soon as it knows either fact.
bool Loopbacks(const List &f) { return f.Skiv10 != TRUE && f.PhyResetBlocked != TRUE; }
bool PortLoopbacks(const List &f) { return Loopbacks(f) && NotPartitioned(f); }
bool MacLoopback(const List &f) { return PortLoopbacks(f) && f.MacType == 0x50001; }
bool External(const List &f) {
    return PortLoopbacks(f) && f.NodeDeviceRead == TRUE && f.NodeDeviceId != OSTRA_DIAG_ID_CABLE_NO_EXTERNAL;
}
bool Retimer(UINT16 Id) { return Id == OSTRA_DIAG_ID_RETIMER_FIRST || Id == OSTRA_DIAG_ID_RETIMER_SECOND; }
// Goes by DeviceId, taken from the open handle, while External and WakeUp go by NodeDeviceId, read
// afresh from the device's location.
bool PhyLoopback(const List &f) {
    return PortLoopbacks(f) && (f.DeviceId == OSTRA_DIAG_ID_CABLE_PHY_LOOPBACK || Retimer(f.DeviceId));
}
bool PcsAndAlarms(const List &f) { return PortLoopbacks(f) && Retimer(f.DeviceId); }
bool RxFilters(const List &f) { return Loopbacks(f) && f.MacType == 0x50001; }
// A partitioned adapter passes Loopbacks but is still ruled out here, because
// _ToskOstraAdapterSpecificInit gives it the switch loopback as its default mode.
bool WakeUp(const List &f) {
    return Loopbacks(f) && f.DefaultLoopbackMode != VEK_LOOPBACK_MODE_SWITCH && f.MacType != 0x50003 &&
           f.NodeDeviceId != OSTRA_DIAG_ID_CABLE_PHY_LOOPBACK && f.NodeSubsystemVendor != 0x108E;
}
bool SystemOnChip(const List &f) { return f.MacType == 0x50003; }

// Each row pairs a rule with the test ids it admits. For example, an unpartitioned Skiv10 adapter
// of MAC type 0x50001 with flash address 0 matches only the rows of 1, 3, 55, 49, then 11, then 4,
// since the remaining rows need Loopbacks, a flash address or type 0x50003.
const TOSK_LIST_STEP<List> kSteps[] = {
    {Empty, {}, TRUE},
    {Always, {1, 3, 55, 49}, FALSE},
    {FlashTest, {63}, FALSE},
    {NotPartitioned, {11}, FALSE},
    {Always, {4}, FALSE},
    {Loopbacks, {56}, FALSE},
    {MacLoopback, {5}, FALSE},
    {External, {8}, FALSE},
    {PhyLoopback, {6}, FALSE},
    {PcsAndAlarms, {65, 47}, FALSE},
    {PortLoopbacks, {12}, FALSE},
    {RxFilters, {31}, FALSE},
    {Loopbacks, {19, 20, 21, 41}, FALSE},
    {WakeUp, {46}, FALSE},
    {Loopbacks, {57, 58, 59, 60, 66, 23, 22}, FALSE},
    {SystemOnChip, {62}, FALSE},
};

}  // namespace

// A null handle is never passed to the acquire call. A failed acquire is only remembered in held_,
// and the constructor returns normally.
OstraToolsQueueHold::OstraToolsQueueHold(VEK_ADAPTER_HANDLE Handle)
    : handle_(Handle), held_(Handle != nullptr && _VekOstraAquireToolsAq(Handle) == VEK_SUCCESS) {}

OstraToolsQueueHold::~OstraToolsQueueHold() {
    // Released only if the constructor acquired it, so a failed acquire is not answered with an
    // unmatched release.
    if (held_) _VekOstraReleaseToolsAq(handle_);
}

// ---- Statistics block and counters ---------------------------------------------------------------------------------

VEK_STATUS _ToskOstraAllocateHwStats(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return 1;
    // A node opened again keeps one block, not the old one lost.
    _VekFreeMemory(Node->HardwareStats, __FILE__, __LINE__);
    Node->HardwareStats = _VekAllocateMemory(OSTRA_HW_STATS_SIZE, __FILE__, __LINE__);
    if (Node->HardwareStats != nullptr) std::memset(Node->HardwareStats, 0, OSTRA_HW_STATS_SIZE);
    return VEK_SUCCESS;
}

VEK_STATUS _ToskOstraAdapterSpecificInit(TOSK_ADAPTER_NODE *Node, UINT32) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // A missing interface is no error here: partitioned and skiv10 then count as false and the MAC
    // type alone decides.
    const VEK_OSTRA_INTERFACE *iface = InterfaceOf(Node);
    const bool soc = Node->AdapterHandle != nullptr && VekGetMacType(Node->AdapterHandle) == 0x50003;
    const bool partitioned = iface != nullptr && iface->Shared.dev_caps.npar_enable == 1;
    const bool skiv10 = iface != nullptr && iface->Shared.dev_caps.skiv10_enable == TRUE;
    // One of the three conditions is enough for the switch loopback; MAC loopback is the default
    // only when none holds. The list reader later copies this value into the facts.
    Node->DefaultLoopbackMode = soc || partitioned || skiv10 ? VEK_LOOPBACK_MODE_SWITCH : VEK_LOOPBACK_MODE_MAC;
    return VEK_SUCCESS;
}

// Reads the counter as last refreshed and starts no refresh itself, as does the received-bytes
// counterpart. On bad arguments the output is left untouched.
VEK_STATUS _ToskOstraGetTotalBytesTransmitted(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes) {
    const VEK_OSTRA_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr || Bytes == nullptr) return VEK_INVALID_PARAMETER;
    *Bytes = iface->HwStats.Vsi.tx_bytes;
    return VEK_SUCCESS;
}

VEK_STATUS _ToskOstraGetTotalBytesReceived(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes) {
    const VEK_OSTRA_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr || Bytes == nullptr) return VEK_INVALID_PARAMETER;
    *Bytes = iface->HwStats.Vsi.rx_bytes;
    return VEK_SUCCESS;
}

VEK_STATUS _ToskOstraUpdateTxStats(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *) {
    const VEK_OSTRA_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr) return VEK_INVALID_PARAMETER;
    // Has to come before the counters are read, or the sum below would be that of an earlier
    // refresh.
    VekUpdateTxRxStatistics(Node->AdapterHandle, TRUE, FALSE);
    const ostra_eth_stats &vsi = iface->HwStats.Vsi;
    // Replaces the old count instead of adding to it: 10 unicast, 2 multicast and 1 broadcast
    // frames give 13, however often this is called.
    Node->DiagsStats.PacketsTransmitted = vsi.tx_unicast + vsi.tx_multicast + vsi.tx_broadcast;
    return VEK_SUCCESS;
}

VEK_STATUS _ToskOstraGetDefaultLinkSettings(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *Settings) {
    if (Node == nullptr || Settings == nullptr) return VEK_INVALID_PARAMETER;
    std::memset(Settings, 0, sizeof *Settings);
    Settings->AutoNegEnabled = TRUE;
    Settings->WaitForAutoNegToComplete = TRUE;
    Settings->AutoNegAdvertisedFlowControl = static_cast<VEK_FLOW_CONTROL>(0);
    Settings->ForcedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(0xFFFF);
    Settings->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    Settings->Size = 0;
    VEK_SPEED_DUPLEX capabilities = static_cast<VEK_SPEED_DUPLEX>(0);
    // The null test comes first, so the capability query never sees a missing handle. Either
    // failure falls back to a fixed speed and the function still succeeds.
    if (Node->AdapterHandle == nullptr || VekGetLinkCapabilities(Node->AdapterHandle, &capabilities) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFailureMask, "ERROR: Could not get default AN Link Speed, set it to 10Gb.\n");
        capabilities = static_cast<VEK_SPEED_DUPLEX>(0x80);
    }
    Settings->AutoNegAdvertisedSpeedDuplex = capabilities;
    return VEK_SUCCESS;
}

VEK_STATUS _ToskOstraTestMultipleRxQueues(TOSK_ADAPTER_NODE *, TOSK_TXRX_PARAMETERS *, VEK_LINK_SETTINGS *,
                                          UINT32 *) {
    return kNotImplemented;
}

VEK_STATUS _ToskOstraTestVfToPfCommunication(TOSK_ADAPTER_NODE *) { return kNotImplemented; }

// The second argument is dropped, so nothing is written through it; the mailbox test's status is
// the whole result.
VEK_STATUS _ToskOstraTestIov(TOSK_ADAPTER_NODE *Node, UINT32 *) { return _ToskOstraTestIovMailbox(Node); }

// ---- The supported-test list ----------------------------------------------------------------------------------------

void _ToskOstraReadListFacts(TOSK_ADAPTER_NODE *Node, OSTRA_LIST_FACTS *Facts) {
    *Facts = OSTRA_LIST_FACTS{};
    VEK_ADAPTER_HANDLE handle = Node != nullptr ? Node->AdapterHandle : nullptr;
    if (handle == nullptr) return;
    // Stops before any flash, interface or PHY query, since this fact alone settles the list.
    if (VekIsDriverlessMode() == TRUE && (Node->VekInitFlags & VEK_INIT_FLAG_UNLOAD_OS_DRIVER) == 0) {
        Facts->DriverlessWithoutUnload = TRUE;
        return;
    }
    VEK_FLASH_INFORMATION flash;
    std::memset(&flash, 0, sizeof flash);
    Facts->FlashAtNonZeroAddress =
        VekGetFlashInfoStructure(handle, &flash) == VEK_SUCCESS && flash.FlashAddress != 0 ? TRUE : FALSE;
    const VEK_OSTRA_INTERFACE *iface = InterfaceOf(Node);
    if (iface != nullptr) {
        Facts->Partitioned = iface->Shared.dev_caps.npar_enable == 1 ? TRUE : FALSE;
        Facts->Skiv10 = iface->Shared.dev_caps.skiv10_enable == TRUE ? TRUE : FALSE;
    }
    Facts->MacType = VekGetMacType(handle);
    Facts->DeviceId = handle->VendorInfo.Device;
    Facts->DefaultLoopbackMode = static_cast<VEK_LOOPBACK_MODE>(Node->DefaultLoopbackMode);
    // With Skiv10 set, Loopbacks is already false, so the PHY and device queries could not change
    // any rule's answer.
    if (Facts->Skiv10 == TRUE) return;
    Facts->PhyResetBlocked = VekCheckIfPhyResetIsBlocked(handle) == TRUE ? TRUE : FALSE;
    if (Facts->PhyResetBlocked == TRUE || Facts->Partitioned == TRUE) return;
    // The device record is read only where the external loopback is decided; the wake-up rule sees it zeroed
    // otherwise.
    VEK_DEVICE device;
    std::memset(&device, 0, sizeof device);
    // Both outcomes copy the ids, but only success sets NodeDeviceRead, which External insists on.
    if (VekGetDeviceInformation(Node->DeviceLocation, &device) == VEK_SUCCESS) {
        Facts->NodeDeviceRead = TRUE;
        Facts->NodeDeviceId = device.DeviceId;
        Facts->NodeSubsystemVendor = device.SubVendorId;
    } else {
        Facts->NodeDeviceId = device.DeviceId;
        Facts->NodeSubsystemVendor = device.SubVendorId;
    }
}

VEK_STATUS _ToskOstraListSupportedTests(const OSTRA_LIST_FACTS *Facts, UINT32 *Count, UINT32 *TestIds) {
    if (Facts == nullptr || Count == nullptr) return VEK_INVALID_PARAMETER;
    TOSK_TEST_LIST list = _ToskOpenTestList(Count, TestIds);
    // Uses nothing but the record, so a hand-filled OSTRA_LIST_FACTS gives the same list as an
    // adapter with those facts.
    _ToskRunListSteps(kSteps, *Facts, &list);
    return _ToskCloseTestList(&list, Count);
}

VEK_STATUS _ToskOstraGetSupportedTests(TOSK_ADAPTER_NODE *Node, UINT32 *Count, UINT32 *TestIds) {
    if (Node == nullptr || Count == nullptr) return VEK_INVALID_PARAMETER;
    OSTRA_LIST_FACTS facts;
    _ToskOstraReadListFacts(Node, &facts);
    return _ToskOstraListSupportedTests(&facts, Count, TestIds);
}
