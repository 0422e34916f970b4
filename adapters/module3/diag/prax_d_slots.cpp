// Diagnostics back end of the 10 Gb family: the family slots (statistics block, default link settings, IEEE
// counters, default loopback, byte counters) and the supported-test list, written as steps of data.
#include <cstddef>
#include <cstring>

#include "module3.h"
#include "prax_d.h"
#include "vekmemory.h"
#include "vekoffload.h"

// Counter takes a byte offset from prax_hw_stats and uses it to index the Counters array of
// PRAX_HW_STATS. That works only while both types have the same size and every field sits on its
// expected 64-bit word, so a field added or moved stops the build here instead of shifting
// counters silently.
static_assert(sizeof(prax_hw_stats) == PRAX_HW_STATS_SIZE && sizeof(PRAX_HW_STATS) == PRAX_HW_STATS_SIZE);
static_assert(offsetof(prax_hw_stats, mpc) == 5 * 8 && offsetof(prax_hw_stats, gprc) == 58 * 8);
static_assert(offsetof(prax_hw_stats, gotc) == 63 * 8 && offsetof(prax_hw_stats, rfc) == 73 * 8);
static_assert(offsetof(prax_hw_stats, tor) == 79 * 8 && offsetof(prax_hw_stats, tpt) == 81 * 8);
static_assert(offsetof(prax_hw_stats, o2bspc) == 199 * 8);

namespace {

// Returns null for a missing node, a missing handle or an adapter without an interface. Callers
// test this one pointer before they touch Node->AdapterHandle.
const VEK_PRAX_INTERFACE *InterfaceOf(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return nullptr;
    return static_cast<const VEK_PRAX_INTERFACE *>(VekGetAdapterInterface(ToskGetAdapterHandle(Node)));
}

// One counter of the module's accumulated statistics, by its place in prax_hw_stats.
UINT64 Counter(const PRAX_HW_STATS &Stats, size_t Offset) { return Stats.Counters[Offset / sizeof(UINT64)]; }

// The conditions below compare these with < and >, so the values must keep rising with the
// generation.
constexpr VEK_MAC_TYPE kG1 = 0x30001, kG2 = 0x30002, kG3 = 0x30003, kG4 = 0x30004, kG5 = 0x30005;
// The same id that CopperPhyLoopback and SocPhyLoopback put in the list;
// _ToskPraxAdapterSpecificInit asks for it to choose the loopback mode.
constexpr UINT32 kPhyLoopbackTest = 6;
constexpr UINT32 kLayer10GBaseT = 0x1, kLayer1000BaseT = 0x2;

// ---- The supported-test list ------------------------------------------------------------------------------------
using List = PRAX_LIST_FACTS;

bool Always(const List &) { return true; }
bool Blocked(const List &f) { return f.PhyResetBlocked == TRUE; }
bool FlashTest(const List &f) { return f.FlashAtNonZeroAddress == TRUE; }
// The layers are compared as a whole set, not bit by bit: a fiber adapter reporting only 0x1 or
// only 0x2 is refused, while one reporting both (0x3) passes, as does an empty set after a failed
// query.
bool ExternalLoopback(const List &f) {
    return f.Generation == kG3 || f.Generation == kG4 ||
           (f.MediaType == VEK_MEDIA_TYPE_FIBER && f.PhysicalLayers != kLayer10GBaseT &&
            f.PhysicalLayers != kLayer1000BaseT) ||
           f.NodeDeviceId == PRAX_DEV_ID_EXTERNAL_LOOPBACK;
}
bool CopperPhyLoopback(const List &f) { return f.MediaType == VEK_MEDIA_TYPE_COPPER && f.IsFpga != TRUE; }
// Differs from AboveG1 for a generation value below kG1, which passes here but not there.
bool NotG1(const List &f) { return f.Generation != kG1; }
bool UpToG3(const List &f) { return f.Generation <= kG3; }
bool AboveG1(const List &f) { return f.Generation > kG1; }
bool AboveG1UpToG3(const List &f) { return AboveG1(f) && f.Generation <= kG3; }
bool AboveG1UpToG4(const List &f) { return AboveG1(f) && f.Generation <= kG4; }
bool AboveG1UpToG5(const List &f) { return AboveG1(f) && f.Generation <= kG5; }
// No upper limit, here and in AboveG3: a generation newer than kG5 takes these steps too, whereas
// the UpTo conditions exclude it.
bool AboveG2(const List &f) { return f.Generation > kG2; }
bool AboveG3(const List &f) { return f.Generation > kG3; }
bool SocPhyLoopback(const List &f) { return AboveG3(f) && (f.PhyType == 4 || f.PhyType == 5); }
bool IsG5(const List &f) { return f.Generation == kG5; }
// Uses the device id of the shared code, while ExternalLoopback uses the one from the node; the
// two facts are filled from different places.
bool TimeSync(const List &f) { return f.TimeSyncGranted == TRUE && f.SharedDeviceId != PRAX_DEV_ID_NO_TIME_SYNC; }

// Each step pairs a condition with the test ids it contributes. The first step is the only one
// marked TRUE: with a blocked PHY reset the list is fixed at 1 and 3, and _ToskPraxReadListFacts
// does not even collect the facts the later conditions need. Ids are not in numeric order (12
// stands before 5, and 27 after 29), so sorting them would change the table.
const TOSK_LIST_STEP<List> kSteps[] = {
    {Blocked, {1, 3}, TRUE},
    {FlashTest, {63}, FALSE},
    {Always, {1, 3, 4, 12, 5}, FALSE},
    {ExternalLoopback, {8}, FALSE},
    {CopperPhyLoopback, {6}, FALSE},
    {NotG1, {2}, FALSE},
    {Always, {7, 11, 17, 18, 19, 20, 21, 22, 23}, FALSE},
    {UpToG3, {24}, FALSE},
    {Always, {25, 26, 31, 44}, FALSE},
    {AboveG1UpToG3, {32}, FALSE},
    {AboveG1, {33}, FALSE},
    {AboveG1UpToG5, {34}, FALSE},
    {AboveG1, {36, 37, 39}, FALSE},
    {AboveG1UpToG4, {28, 29, 27}, FALSE},
    {AboveG1, {41, 40, 45, 46}, FALSE},
    {AboveG2, {49}, FALSE},
    {AboveG3, {50, 55, 57, 58, 59, 60}, FALSE},
    {SocPhyLoopback, {6}, FALSE},
    {IsG5, {64}, FALSE},
    {TimeSync, {30}, FALSE},
};

}  // namespace

// ---- Statistics block and counters ---------------------------------------------------------------------------------

VEK_STATUS _ToskPraxAllocateHwStats(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // A node opened again keeps one block, not the old one lost.
    _VekFreeMemory(Node->HardwareStats, __FILE__, __LINE__);
    Node->HardwareStats = _VekAllocateMemory(PRAX_HW_STATS_SIZE, __FILE__, __LINE__);
    return VEK_SUCCESS;
}

// Brings the module's statistics up to date and copies the transmitted-packet total into the node.
VEK_STATUS _ToskPraxUpdateTxStats(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *) {
    const VEK_PRAX_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr) return VEK_INVALID_PARAMETER;
    // Has to come before the read: Counter only looks at the accumulated block and would otherwise
    // return the total of the previous update.
    VekUpdateTxRxStatistics(Node->AdapterHandle, TRUE, FALSE);
    Node->DiagsStats.PacketsTransmitted = Counter(iface->HwStats, offsetof(prax_hw_stats, tpt));
    return VEK_SUCCESS;
}

// Reads the statistics into a temporary block and condenses them into the caller's structure. The
// block goes back before any arithmetic, so there is a single release point.
VEK_STATUS _ToskPraxGetIeeeStats(TOSK_ADAPTER_NODE *Node, TOSK_IEEE_STATS *Stats) {
    if (Node == nullptr || Stats == nullptr) return VEK_INVALID_PARAMETER;
    void *buffer = _VekAllocateMemory(PRAX_HW_STATS_SIZE, __FILE__, __LINE__);
    if (buffer == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    const VEK_STATUS status = VekGetAdapterStatistics(Node->AdapterHandle, buffer, PRAX_HW_STATS_SIZE);
    prax_hw_stats block;
    std::memcpy(&block, buffer, sizeof block);
    _VekFreeMemory(buffer, __FILE__, __LINE__);
    UINT64 missed = 0;
    // The missed-packet counter is an array, so the caller gets the sum over its entries.
    for (UINT64 count : block.mpc) missed += count;
    // Word 3 belongs to the bit-error-rate receive test: it stays as the caller left it.
    Stats->GoodPacketsReceived = block.gprc;
    Stats->CrcErrors = block.crcerrs;
    Stats->MissedPackets = missed;
    // CRC errors are counted here as well as in their own field: with 2 CRC, 1 illegal-byte, 0
    // error-byte and 3 fragment errors this gives 6.
    Stats->RxErrors = block.crcerrs + block.illerrc + block.errbc + block.rfc;
    Stats->TotalPacketsReceived = block.tpr;
    // The fields are filled whatever the query returned, so a caller must check this status before
    // using the numbers.
    return status;
}

VEK_STATUS _ToskPraxGetTotalBytesTransmitted(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes) {
    const VEK_PRAX_INTERFACE *iface = InterfaceOf(Node);
    // Neither byte counter refreshes the statistics, unlike _ToskPraxUpdateTxStats: the value is
    // as recent as the last update of the module's block.
    if (iface == nullptr || Bytes == nullptr) return VEK_INVALID_PARAMETER;
    *Bytes = Counter(iface->HwStats, offsetof(prax_hw_stats, gotc));
    return VEK_SUCCESS;
}

VEK_STATUS _ToskPraxGetTotalBytesReceived(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes) {
    const VEK_PRAX_INTERFACE *iface = InterfaceOf(Node);
    // The received total comes from tor while the transmitted one comes from gotc, so the two are
    // different kinds of counter and need not match.
    if (iface == nullptr || Bytes == nullptr) return VEK_INVALID_PARAMETER;
    *Bytes = Counter(iface->HwStats, offsetof(prax_hw_stats, tor));
    return VEK_SUCCESS;
}

// ---- Link settings and the default loopback -----------------------------------------------------------------------

VEK_STATUS _ToskPraxGetDefaultLinkSettings(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *Settings) {
    if (Node == nullptr || Settings == nullptr) return VEK_INVALID_PARAMETER;
    // These fields need no hardware. They are set first so that the early returns below, which
    // report success, still leave a usable default.
    Settings->Size = sizeof(VEK_LINK_SETTINGS);
    Settings->AutoNegAdvertisedFlowControl = static_cast<VEK_FLOW_CONTROL>(0);
    Settings->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    Settings->WaitForAutoNegToComplete = FALSE;
    if (Node->AdapterHandle == nullptr) return VEK_SUCCESS;
    auto *iface = static_cast<VEK_PRAX_INTERFACE *>(VekGetAdapterInterface(Node->AdapterHandle));
    if (iface == nullptr) return VEK_SUCCESS;
    // Detection comes before the capability query, so that the query works with a known PHY.
    _VekPraxDetectPhy(Node->AdapterHandle);
    prax_link_speed speed = PRAX_SPEED_NONE;
    BOOLEAN autoneg = FALSE;
    // Capabilities that cannot be read leave the speed fields as the caller zeroed them.
    if (prax_get_link_capabilities(&iface->Shared, &speed, &autoneg) != 0) return VEK_SUCCESS;
    Settings->AutoNegEnabled = autoneg;
    // The speed goes into exactly one of the two fields and the other is zeroed: advertised when
    // the link negotiates, forced when it does not. A reader can therefore tell the mode from
    // either field.
    if (autoneg == TRUE) {
        Settings->AutoNegAdvertisedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(speed);
        Settings->ForcedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(0);
    } else {
        Settings->ForcedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(speed);
        Settings->AutoNegAdvertisedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(0);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _ToskPraxAdapterSpecificInit(TOSK_ADAPTER_NODE *Node, UINT32 InitFlags) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // Transceiver loopback remains the default when the adapter is not opened for transmit and
    // receive.
    UINT32 mode = VEK_LOOPBACK_MODE_TRANSCEIVER;
    if ((InitFlags & VEK_INIT_FLAG_TX_RX) != 0) {
        mode = ToskIsTestSupported(Node, kPhyLoopbackTest) == TRUE ? VEK_LOOPBACK_MODE_PHY : VEK_LOOPBACK_MODE_MAC;
        // Overrides the choice above from the third generation on: MAC loopback is used even where
        // SocPhyLoopback lists the PHY test.
        if (VekGetMacType(Node->AdapterHandle) >= kG3) mode = VEK_LOOPBACK_MODE_MAC;
    }
    Node->DefaultLoopbackMode = mode;
    return VEK_SUCCESS;
}

// ---- The supported-test list ----------------------------------------------------------------------------------------

void _ToskPraxReadListFacts(TOSK_ADAPTER_NODE *Node, PRAX_LIST_FACTS *Facts) {
    *Facts = PRAX_LIST_FACTS{};
    // Without a handle the facts keep their defaults, so the caller always gets a defined
    // structure.
    VEK_ADAPTER_HANDLE handle = Node != nullptr ? Node->AdapterHandle : nullptr;
    if (handle == nullptr) return;
    Facts->Generation = VekGetMacType(handle);
    Facts->PhyResetBlocked = VekCheckIfPhyResetIsBlocked(handle) == TRUE ? TRUE : FALSE;
    if (Facts->PhyResetBlocked) return;  // the list is fixed
    VEK_FLASH_INFORMATION flash;
    std::memset(&flash, 0, sizeof flash);
    // A flash query that fails and a flash at address 0 both count as no flash test.
    Facts->FlashAtNonZeroAddress =
        VekGetFlashInfoStructure(handle, &flash) == VEK_SUCCESS && flash.FlashAddress != 0 ? TRUE : FALSE;
    Facts->MediaType = VekGetMediaType(handle);
    VEK_PHYSICAL_LAYER_TYPE layers = static_cast<VEK_PHYSICAL_LAYER_TYPE>(0);
    // A failed query counts as an empty set.
    if (VekGetSupportedPhysicalLayerType(handle, &layers) == VEK_SUCCESS) Facts->PhysicalLayers = layers;
    Facts->NodeDeviceId = Node->VekDevice.DeviceId;
    const VEK_PRAX_INTERFACE *iface = InterfaceOf(Node);
    // Without an interface the FPGA, PHY type and shared device id facts stay at their defaults;
    // the rest of the list is still decided.
    if (iface != nullptr) {
        Facts->IsFpga = iface->Shared.mac.is_fpga == TRUE ? TRUE : FALSE;
        Facts->PhyType = iface->Shared.phy.type;
        Facts->SharedDeviceId = iface->Shared.device_id;
    }
    Facts->TimeSyncGranted = VekIsOffloadCapable(handle, VEK_OFFLOAD_TIMESYNC);
}

// Works from the facts alone and never touches an adapter, so any combination of generation, media
// and device can be tried by filling in a PRAX_LIST_FACTS.
VEK_STATUS _ToskPraxListSupportedTests(const PRAX_LIST_FACTS *Facts, UINT32 *Count, UINT32 *TestIds) {
    if (Facts == nullptr || Count == nullptr) return VEK_INVALID_PARAMETER;
    // Opening and closing belong together: both are given the caller's Count, and the status
    // returned is that of the close.
    TOSK_TEST_LIST list = _ToskOpenTestList(Count, TestIds);
    _ToskRunListSteps(kSteps, *Facts, &list);
    return _ToskCloseTestList(&list, Count);
}

// Joins the two halves: facts are read from the adapter, then turned into the list. A node without
// a handle is not refused; its list follows from the default facts.
VEK_STATUS _ToskPraxGetSupportedTests(TOSK_ADAPTER_NODE *Node, UINT32 *Count, UINT32 *TestIds) {
    if (Node == nullptr || Count == nullptr) return VEK_INVALID_PARAMETER;
    PRAX_LIST_FACTS facts;
    _ToskPraxReadListFacts(Node, &facts);
    return _ToskPraxListSupportedTests(&facts, Count, TestIds);
}
