// Diagnostics back end of the gigabit family: the family slots (statistics block, default link settings, IEEE
// counters, default loopback, byte counters) and the supported-test list, written as steps of data.
#include <cstring>

#include "brel_d.h"
#include "module0.h"
#include "veklink.h"
#include "vekmemory.h"
#include "vekoffload.h"

namespace {

// Decides what the gigabit adapters can be tested for, and hands out their counters and defaults.
// _ToskBrelReadListFacts first condenses the adapter into one plain facts record, then
// _ToskBrelListSupportedTests runs the step table over that record alone, so the choice of tests
// needs no adapter. Packet and byte counts are read from the interface structure reached through
// InterfaceOf, which yields null for a null node or a node without a handle. The IEEE counters go
// through a block that the node holds, so _ToskBrelAllocateHwStats has to run before they are
// asked for.
const VEK_ZUVO_INTERFACE *InterfaceOf(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return nullptr;
    return static_cast<const VEK_ZUVO_INTERFACE *>(VekGetAdapterInterface(ToskGetAdapterHandle(Node)));
}

// Link modes as the list and the default loopback compare them.
constexpr VEK_LINK_MODE kCopperLink = 2, kSgmiiLink = 3, kSerdesLink = 4;
// This is the id that the PhyLoopback row of kSteps lists; the two have to change together, as the
// default loopback is chosen by asking for it.
constexpr UINT32 kPhyLoopbackTest = 6;

// ---- The supported-test list ------------------------------------------------------------------------------------
using List = BREL_LIST_FACTS;

// The offload tests of step 16, each with the capability mask that lists it.
constexpr struct {
    // A mask may hold more than one bit and masks may overlap: the 0xA000 of test 29 contains the
    // 0x8000 of test 28.
    UINT8 Id;
    UINT32 Mask;
} kOffloadTests[] = {{27, 0x4000}, {28, 0x8000}, {29, 0xA000}, {30, 0x10000}, {41, 0x1000000}, {32, 0x40000}};

bool Always(const List &) { return true; }
bool Copper(const List &f) { return f.MediaType == VEK_MEDIA_TYPE_COPPER; }
// Type 69 is excluded by its number because its flash mode is never read and keeps its initial
// value, which says nothing about the flash.
bool EepromTest(const List &f) { return f.MacType != 69 && f.FlashMode != 2; }
bool FlashTest(const List &f) { return f.FlashAtAddressZero == TRUE; }
// Its row carries no ids and has TRUE as its last field: when the PHY reset is blocked it adds
// nothing and ends the list, leaving at most tests 3, 1 and 63.
bool Blocked(const List &f) { return f.PhyResetBlocked == TRUE; }
bool FifoTest(const List &f) { return f.MacType != 64 && f.MacType != 65 && f.MacType != 67; }
// Type 40 depends on the medium alone, the other types up to 59 always pass, and from 60 on the
// link mode decides. A type 62 in SGMII mode on a non-copper medium with no module plugged in is
// therefore refused.
bool PhyLoopback(const List &f) {
    if (f.MacType == 40) return Copper(f);
    if (f.MacType <= 59) return true;
    return (f.LinkMode == kSgmiiLink && (f.SfpPlugged == TRUE || Copper(f))) || f.LinkMode == kCopperLink ||
           f.LinkMode == kSerdesLink;
}
// The special device id stands in for both the copper and the type condition, but it does not lift
// the SGMII condition on type 67.
bool ExternalLoopback(const List &f) {
    return ((Copper(f) && f.MacType > 6) || f.NodeDeviceId == BREL_DEV_ID_EXTERNAL_LOOPBACK) &&
           (f.MacType != 67 || f.LinkMode == kSgmiiLink);
}
// Types 6 to 8 never have this test, type 20 and types 60 to 64 need copper, and the rest have it
// on any medium.
bool MacLoopback(const List &f) {
    const VEK_MAC_TYPE m = f.MacType;
    if (m == 6 || m == 7 || m == 8) return false;
    if (m == 20 || (m >= 60 && m <= 64)) return Copper(f);
    return true;
}
// Both bits of 0x000C must be set, so a word of 0x0004 is not enough, and neither is a word left
// at zero after a failed read.
bool Gvr(const List &f) {
    return f.PciDeviceId == BREL_DEV_ID_GVR && f.OnboardNvmFlash == TRUE && (f.NvmWord10 & 0x000C) == 0x000C;
}
// The types are picked one by one and do not form a range: 61, 63 and 66 lie between listed ones
// and are refused.
bool MsiX(const List &f) {
    switch (f.MacType) {
        case 31: case 60: case 62: case 64: case 65: case 67: case 68: case 69: return true;
        default: return false;
    }
}
bool Above19(const List &f) { return f.MacType > 19; }
bool Vmdq(const List &f) { return (f.MacType >= 60 && f.MacType <= 67) || f.SharedMacType == zuvo_ukb10lan; }
bool M62(const List &f) { return f.MacType == 62; }
bool PhyXk(const List &f) { return f.PhyType == 8; }
// The index is a template argument so that each capability gets a plain function with the same
// signature as the other predicates. The whole mask must be present: offloads of 0x8000 pass test
// 28 but fail the 0xA000 of test 29.
template <UINT32 Index>
bool Offload(const List &f) {
    const UINT32 mask = kOffloadTests[Index].Mask;
    return (f.Offloads & mask) == mask;
}
bool Above63(const List &f) { return f.MacType > 63; }
bool M65(const List &f) { return f.MacType == 65; }
bool Eee(const List &f) { return f.MacType > 64 && f.MacType != 67 && f.LinkMode == kCopperLink; }
bool M68(const List &f) { return f.MacType == 68; }
// The shadow RAM test commits to the flash and the NVM security test judges the flash: an M141 built without a
// flash (flash programming mode 2) has neither to test, as it has no EEPROM test either.
bool M68WithFlash(const List &f) { return M68(f) && f.FlashMode != 2; }

// Row order is part of the behaviour. A row moved from below Blocked to above it would be judged
// on facts that are not read when the reset is blocked, and the ids are deliberately not in
// numeric order.
const TOSK_LIST_STEP<List> kSteps[] = {
    {Always, {3}, FALSE},
    {EepromTest, {1}, FALSE},
    {FlashTest, {63}, FALSE},
    {Blocked, {}, TRUE},
    {FifoTest, {2}, FALSE},
    {Always, {4, 12, 11, 17, 18, 31}, FALSE},
    {PhyLoopback, {6}, FALSE},
    {ExternalLoopback, {8, 13}, FALSE},
    {MacLoopback, {5}, FALSE},
    {Gvr, {16}, FALSE},
    {MsiX, {44}, FALSE},
    {Above19, {19, 22, 20, 21}, FALSE},
    {Vmdq, {23}, FALSE},
    {M62, {34, 36}, FALSE},
    {PhyXk, {42, 43}, FALSE},
    {Offload<0>, {kOffloadTests[0].Id}, FALSE},
    {Offload<1>, {kOffloadTests[1].Id}, FALSE},
    {Offload<2>, {kOffloadTests[2].Id}, FALSE},
    {Offload<3>, {kOffloadTests[3].Id}, FALSE},
    {Offload<4>, {kOffloadTests[4].Id}, FALSE},
    {Offload<5>, {kOffloadTests[5].Id}, FALSE},
    {Above63, {33, 40, 46}, FALSE},
    {M65, {47}, FALSE},
    {Eee, {48}, FALSE},
    {M68WithFlash, {49}, FALSE},
    {M68, {50}, FALSE},
    {M68WithFlash, {55}, FALSE},
    {M68, {51, 52, 54, 53}, FALSE},
};

}  // namespace

// ---- Statistics block and counters ---------------------------------------------------------------------------------

VEK_STATUS _ToskBrelAllocateHwStats(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // A node opened again keeps one block, not the old one lost.
    _VekFreeMemory(Node->HardwareStats, __FILE__, __LINE__);
    // A null result is not reported here; _ToskBrelGetIeeeStats finds it later and answers with
    // VEK_RESOURCE_ALLOCATION_FAILED.
    Node->HardwareStats = _VekAllocateMemory(BREL_HW_STATS_SIZE, __FILE__, __LINE__);
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBrelUpdateTxStats(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *) {
    const VEK_ZUVO_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr) return VEK_INVALID_PARAMETER;
    // The refresh has to come before the read. iface is a pointer and not a copy, so the next line
    // sees what the refresh wrote.
    VekUpdateTxRxStatistics(Node->AdapterHandle, TRUE, FALSE);
    Node->DiagsStats.PacketsTransmitted = iface->HwStats.tpt;
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBrelGetIeeeStats(TOSK_ADAPTER_NODE *Node, TOSK_IEEE_STATS *Stats) {
    if (Node == nullptr || Stats == nullptr) return VEK_INVALID_PARAMETER;
    if (Node->HardwareStats == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    const VEK_STATUS status = VekGetAdapterStatistics(Node->AdapterHandle, Node->HardwareStats, BREL_HW_STATS_SIZE);
    zuvo_hw_stats block;
    static_assert(sizeof block == BREL_HW_STATS_SIZE);
    // The node's block is raw memory, so it is copied into a typed local; the assertion stops the
    // build if the structure and the block size drift apart.
    std::memcpy(&block, Node->HardwareStats, sizeof block);
    Stats->GoodPacketsReceived = block.gprc;
    Stats->CrcErrors = block.crcerrs;
    Stats->MissedPackets = block.mpc;
    // The three counters are filled in even when the query failed, so the caller must look at the
    // status before using them.
    return status;
}

VEK_STATUS _ToskBrelGetTotalBytesTransmitted(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes) {
    // Unlike the packet count, no refresh is asked for here: the result is as recent as the last
    // statistics update.
    const VEK_ZUVO_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr || Bytes == nullptr) return VEK_INVALID_PARAMETER;
    *Bytes = iface->HwStats.tot;
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBrelGetTotalBytesReceived(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes) {
    const VEK_ZUVO_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr || Bytes == nullptr) return VEK_INVALID_PARAMETER;
    *Bytes = iface->HwStats.tor;
    return VEK_SUCCESS;
}

// ---- Link settings and the default loopback -----------------------------------------------------------------------

VEK_STATUS _ToskBrelGetDefaultLinkSettings(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *Settings) {
    if (Node == nullptr || Settings == nullptr) return VEK_INVALID_PARAMETER;
    Settings->AutoNegEnabled = TRUE;
    Settings->AutoNegAdvertisedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(0x2F);  // all but 1000 half
    Settings->AutoNegAdvertisedFlowControl = static_cast<VEK_FLOW_CONTROL>(1);     // receive pause
    Settings->ForcedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(0);
    Settings->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBrelAdapterSpecificInit(TOSK_ADAPTER_NODE *Node, UINT32 InitFlags) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const VEK_MAC_TYPE m = VekGetMacType(handle);
    const VEK_LINK_MODE link = VekGetLinkMode(handle);
    UINT32 mode = VEK_LOOPBACK_MODE_PHY;
    if ((InitFlags & VEK_INIT_FLAG_TX_RX) != 0) {
        const VEK_MEDIA_TYPE media = VekGetMediaType(handle);
        // The choice below is made only for a transmit and receive start; other starts keep the
        // PHY default set above.
        if (ToskIsTestSupported(Node, kPhyLoopbackTest) != TRUE) {
            mode = VEK_LOOPBACK_MODE_MAC;
        } else if (media != VEK_MEDIA_TYPE_COPPER) {
            mode = m == 6 || m == 8 ? VEK_LOOPBACK_MODE_PHY : VEK_LOOPBACK_MODE_TRANSCEIVER;
        } else {
            mode = link == _VekMakeLinkMode(kSgmiiLink, "SGMII") ? VEK_LOOPBACK_MODE_MAC : VEK_LOOPBACK_MODE_PHY;
        }
    }
    const VEK_ZUVO_INTERFACE *iface = InterfaceOf(Node);
    if (iface != nullptr && iface->Shared.mac.is_fpga) mode = VEK_LOOPBACK_MODE_PHY;
    // Later rules win over earlier ones, and this is the last: an FPGA of type 55 is first put on
    // PHY loopback and ends on MAC loopback.
    if (m >= 53 && m <= 57) mode = VEK_LOOPBACK_MODE_MAC;
    Node->DefaultLoopbackMode = mode;
    return VEK_SUCCESS;
}

// ---- The supported-test list ----------------------------------------------------------------------------------------

void _ToskBrelReadListFacts(TOSK_ADAPTER_NODE *Node, BREL_LIST_FACTS *Facts) {
    *Facts = BREL_LIST_FACTS{};
    VEK_ADAPTER_HANDLE handle = Node != nullptr ? Node->AdapterHandle : nullptr;
    if (handle == nullptr) return;
    Facts->MacType = VekGetMacType(handle);
    Facts->MediaType = VekGetMediaType(handle);
    Facts->LinkMode = VekGetLinkMode(handle);
    Facts->PciDeviceId = _VekHandleToStructurePtr(handle)->VendorInfo.Device;
    Facts->NodeDeviceId = Node->VekDevice.DeviceId;
    if (Facts->MacType != 69) Facts->FlashMode = VekGetFlashProgrammingMode(handle);
    VEK_FLASH_INFORMATION flash;
    std::memset(&flash, 0, sizeof flash);
    // The structure was zeroed, so a failed query would also show address 0; the status check
    // keeps that from counting as a flash at zero.
    Facts->FlashAtAddressZero =
        VekGetFlashInfoStructure(handle, &flash) == VEK_SUCCESS && flash.FlashAddress == 0 ? TRUE : FALSE;
    Facts->PhyResetBlocked = VekCheckIfPhyResetIsBlocked(handle) == TRUE ? TRUE : FALSE;
    // What follows is used only by rows below Blocked, so those queries can be skipped. A new fact
    // needed by a row above it must be read before this return.
    if (Facts->PhyResetBlocked) return;  // the list ends there
    // The module is queried just where PhyLoopback depends on the answer; on copper or in another
    // link mode it makes no difference.
    if (Facts->MacType > 59 && Facts->LinkMode == kSgmiiLink && Facts->MediaType != VEK_MEDIA_TYPE_COPPER) {
        Facts->SfpPlugged = _Vekm10xIsSfpModulePlugged(handle) == TRUE ? TRUE : FALSE;
    }
    if (Facts->PciDeviceId == BREL_DEV_ID_GVR) {
        Facts->OnboardNvmFlash = _VekBrelIsFalnuOnboardNvmFlash(handle) == TRUE ? TRUE : FALSE;
        UINT16 word = 0;
        // A word that cannot be read counts as cleared.
        if (Facts->OnboardNvmFlash && VekReadEeprom16(handle, 0x10, &word) == VEK_SUCCESS) Facts->NvmWord10 = word;
    }
    const VEK_ZUVO_INTERFACE *iface = InterfaceOf(Node);
    if (iface != nullptr) {
        Facts->SharedMacType = iface->Shared.mac.type;
        Facts->PhyType = iface->Shared.phy.type;
    }
    for (const auto &test : kOffloadTests) {
        if (VekIsOffloadCapable(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(test.Mask)) == TRUE) {
            // Masks are merged bit by bit, so a yes for 0xA000 also sets the 0x8000 that lists
            // test 28.
            Facts->Offloads = static_cast<VEK_OFFLOAD_CAPABILITIES>(Facts->Offloads | test.Mask);
        }
    }
}

VEK_STATUS _ToskBrelListSupportedTests(const BREL_LIST_FACTS *Facts, UINT32 *Count, UINT32 *TestIds) {
    if (Facts == nullptr || Count == nullptr) return VEK_INVALID_PARAMETER;
    TOSK_TEST_LIST list = _ToskOpenTestList(Count, TestIds);
    _ToskRunListSteps(kSteps, *Facts, &list);
    return _ToskCloseTestList(&list, Count);
}

VEK_STATUS _ToskBrelGetSupportedTests(TOSK_ADAPTER_NODE *Node, UINT32 *Count, UINT32 *TestIds) {
    if (Node == nullptr || Count == nullptr) return VEK_INVALID_PARAMETER;
    BREL_LIST_FACTS facts;
    _ToskBrelReadListFacts(Node, &facts);
    return _ToskBrelListSupportedTests(&facts, Count, TestIds);
}
