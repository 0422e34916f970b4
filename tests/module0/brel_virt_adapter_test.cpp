// A virtual function opened as an adapter of its own on the simulated quad-port card answering as an m116 with
// seven VFs, two of them enabled: the open beside its parent, the reset handshake and the address, each VF's MSI-X
// table through its own window, a silent PF, a failed open, frames between two VFs through the card's internal
// switch, statistics past 2^32, the register window's edge, the receive defaults and mail between the PF and a VF.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "brel_card_fixture.h"
#include "pci_i.h"
#include "refusedalloc.h"
#include "vekidentity.h"
#include "vekndi.h"
#include "vektxrx.h"
#include "vf_functions.h"
#include "nvm_seal.h"

namespace module0_brel_virt_adapter_test {

namespace {

using brelcard::CardTest;
using brelcard::kPort0;

constexpr UINT32 kTrafficFlags = 0xE0000000;
constexpr UINT32 kToolFlags = 0x60000000;
constexpr UINT32 kCounterStart = 0xFFFFFFF0;
const std::string kSevenVfs =
    R"(, "bars": [{"type": "mem32", "size": "0x20000", "address": "0xC0000000"}, {"type": "mem32", "size": "0x40000", "address": "0xC0100000"}])"
    R"(, "sriov": {"total_vfs": 7, "vf_device": "0x2D61"})";

// The card's image with a valid checksum and 512 KB of flash (room for the mailboxes of seven VFs).
std::vector<UINT16> SealedImage() {
    std::vector<UINT16> image = brelcard::Image();
    image[0x0F] = 3 << 8;
    testsupport::Seal(image, 0x3F);
    return image;
}

UINT32 OpenAdapters() {
    UINT32 open = 0;
    for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) open += entry != nullptr;
    return open;
}
UINT32 Mappings() {
    UINT32 used = 0;
    for (const VEK_LINUX_MEMORY_MAP_ENTRY &entry : Global_LinuxMemoryMapTable) used += entry.Used != 0;
    return used;
}
UINT32 DmaBlocks() {
    UINT32 used = 0;
    for (const VEK_LINUX_DMA_PCI_MEMORY_ENTRY &entry : Global_LinuxDmaPciMemoryTable) used += entry.Used != 0;
    return used;
}

class VirtAdapter : public CardTest {
  protected:
    // The PF opened for traffic with two VFs enabled and their locations scanned.
    VEK_ADAPTER_HANDLE OpenPf(const std::string &faults = "") {
        device_ = "2D5B";
        pf_ = Open(kSevenVfs + (faults.empty() ? "" : R"(, "faults": {)" + faults + "}"), SealedImage(), 1, kTrafficFlags);
        EXPECT_NE(pf_, nullptr);
        EXPECT_EQ(VekEnableVirtualDevices(pf_, 2, TRUE), VEK_SUCCESS);
        UINT32 count = 2;
        EXPECT_EQ(VekScanForEnabledVirtualDevices(pf_, locations_.data(), &count), VEK_SUCCESS);
        EXPECT_EQ(count, 2u);
        return pf_;
    }
    VEK_ADAPTER_HANDLE OpenVf(UINT32 vf, UINT32 flags) {
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(locations_[vf], nullptr, &handle, flags), VEK_SUCCESS) << vf;
        return handle;
    }
    static std::array<UINT8, 6> Address(VEK_ADAPTER_HANDLE handle) {
        std::array<UINT8, 6> address{};
        EXPECT_EQ(VekReadAdapterMacAddress(handle, address.data()), VEK_SUCCESS);
        return address;
    }

    VEK_ADAPTER_HANDLE pf_ = nullptr;
    std::array<VEK_DEVICE_LOCATION, 2> locations_{};
};

// ---- Opening, start and release ----------------------------------------------------------------------------------

TEST_F(VirtAdapter, StartTakesThePeersAddressAndReleaseLeavesNothing) {
    ASSERT_NE(OpenPf(), nullptr);
    const UINT32 mappings = Mappings(), dma = DmaBlocks();
    VEK_ADAPTER_HANDLE vf = OpenVf(0, kToolFlags);
    ASSERT_NE(vf, nullptr);
    EXPECT_EQ(OpenAdapters(), 3u) << "the VF and its parent beside the PF";
    EXPECT_TRUE(vf->VirtualAdapter.IsVirtualDevice);
    ASSERT_NE(vf->VirtualAdapter.PhysHandle, nullptr);
    EXPECT_EQ(vf->VirtualAdapter.PhysHandle->InitFlags, 0u);
    EXPECT_EQ(vf->VekMacType, BREL_MAC_VFADAPT);
    EXPECT_EQ(VekGetMsixMemorySize(vf), 0x4000u);

    sim::m144_clear_log(kPort0);
    ASSERT_EQ(VekStartAdapter(vf), VEK_SUCCESS);
    EXPECT_FALSE(vf->AdapterStopped);
    EXPECT_EQ(Log("vf 0 reset").size(), 1u);
    // The peer answered the reset with the PF's receive-address entry of VF 0: the address the VF reports.
    std::array<UINT8, 6> entry{};
    UINT64 pool = 0;
    BOOLEAN valid = FALSE;
    ASSERT_EQ(VekGetRarEntry(pf_, 0, entry.data(), &pool, &valid), VEK_SUCCESS);
    EXPECT_EQ(Address(vf), entry);
    const zuvo_hw *hw = _VekBrelHw(vf);
    EXPECT_TRUE(std::equal(entry.begin(), entry.end(), hw->mac.perm_addr));
    EXPECT_EQ(hw->dev_spec.vf.vf_number, 0u);
    // A second start changes nothing.
    EXPECT_EQ(VekStartAdapter(vf), VEK_SUCCESS);
    EXPECT_EQ(Log("vf 0 reset").size(), 1u);

    EXPECT_EQ(VekReleaseAdapter(vf), VEK_SUCCESS);
    EXPECT_EQ(OpenAdapters(), 1u);
    EXPECT_EQ(Mappings(), mappings);
    EXPECT_EQ(DmaBlocks(), dma);
    EXPECT_TRUE(sim::m144_log_problems(kPort0).empty());
}

// The VF's record holds its register window in entry 0 and its MSI-X window in entry 3: the open maps both, and
// the table a VF reaches through its MSI-X slots is its own (VF 1's window lies 2 x 16 KB x 1 past VF BAR3).
TEST_F(VirtAdapter, EachVfReachesItsOwnMsixTable) {
    ASSERT_NE(OpenPf(), nullptr);
    UINT32 vf_bar3 = 0;
    ASSERT_EQ(VekReadPciExConfig32(pf_->DeviceLocation, 100, &vf_bar3), VEK_SUCCESS);
    ASSERT_NE(vf_bar3, 0u);
    const UINT32 mappings = Mappings();
    std::array<VEK_ADAPTER_HANDLE, 2> vfs{OpenVf(0, kToolFlags), OpenVf(1, kToolFlags)};
    for (UINT32 vf = 0; vf < vfs.size(); ++vf) {
        SCOPED_TRACE("vf " + std::to_string(vf));
        ASSERT_NE(vfs[vf], nullptr);
        ASSERT_NE(vfs[vf]->MsixAddress, nullptr);
        EXPECT_EQ(vfs[vf]->MsixPhysicalAddress, (vf_bar3 & ~7u) + 2 * 0x4000u * vf);
        // Vector 1's message data of each VF: written through the VF, found in that VF's table only.
        EXPECT_EQ(VekWriteMsixMemory32(vfs[vf], 4 + 2, 0x5EC70000u + vf), VEK_SUCCESS);
    }
    sim::VfFunctions *model = sim::m144_vfs(kPort0);
    ASSERT_NE(model, nullptr);
    for (UINT32 vf = 0; vf < vfs.size(); ++vf) {
        UINT32 value = 0;
        EXPECT_EQ(VekReadMsixMemory32(vfs[vf], 4 + 2, &value), VEK_SUCCESS);
        EXPECT_EQ(value, 0x5EC70000u + vf);
        EXPECT_EQ(model->read(vf, 3, 0x18, 4), 0x5EC70000u + vf) << vf;
    }
    for (VEK_ADAPTER_HANDLE vf : vfs) EXPECT_EQ(VekReleaseAdapter(vf), VEK_SUCCESS);
    EXPECT_EQ(Mappings(), mappings) << "both windows of each VF unmapped";
    EXPECT_TRUE(sim::m144_log_problems(kPort0).empty());
}

TEST_F(VirtAdapter, StartWithoutTheHardwareFlagsSkipsTheHandshake) {
    ASSERT_NE(OpenPf(), nullptr);
    VEK_ADAPTER_HANDLE vf = OpenVf(1, 0x80000000);
    ASSERT_NE(vf, nullptr);
    sim::m144_clear_log(kPort0);
    ASSERT_EQ(VekStartAdapter(vf), VEK_SUCCESS);
    EXPECT_TRUE(Log("vf 1 reset").empty());
    EXPECT_FALSE(vf->AdapterInitialized);
}

TEST_F(VirtAdapter, ASilentPfFailsTheStart) {
    ASSERT_NE(OpenPf(R"("pf_silent": true)"), nullptr);
    VEK_ADAPTER_HANDLE vf = OpenVf(0, kToolFlags);
    ASSERT_NE(vf, nullptr);
    EXPECT_EQ(VekStartAdapter(vf), VEK_ADAPTER_INITIALIZATION_FAILED);
    EXPECT_TRUE(vf->AdapterStopped);
    EXPECT_FALSE(vf->AdapterInitialized);
}

TEST_F(VirtAdapter, AFailedOpenLeavesNothingBehind) {
    ASSERT_NE(OpenPf(), nullptr);
    const UINT32 mappings = Mappings();
    // VF BAR0 unassigned: no VF has a register window. VF 1's would otherwise be 16 KB past physical 0, and its
    // MSI-X window (VF BAR3 still holds an address) is no register window either.
    const UINT32 bar0 = sim::config_read(kPort0, 0x184);
    sim::config_write(kPort0, 0x184, 0);
    VEK_ADAPTER_HANDLE vf = nullptr;
    for (UINT32 i = 0; i < locations_.size(); ++i) {
        EXPECT_EQ(VekInitializeAdapter(locations_[i], nullptr, &vf, kToolFlags), VEK_ADAPTER_INITIALIZATION_FAILED) << i;
        EXPECT_EQ(vf, nullptr);
        EXPECT_EQ(OpenAdapters(), 1u);
        EXPECT_EQ(Mappings(), mappings);
    }
    sim::config_write(kPort0, 0x184, bar0);

    // The parent cannot be opened (its sixteen ring records refused): the VF's record, window and ring records go.
    g_refused_size = 16 * sizeof(ZUVO_TX_CONTROL_STRUCT);
    EXPECT_EQ(VekInitializeAdapter(locations_[0], nullptr, &vf, kToolFlags), VEK_RESOURCE_ALLOCATION_FAILED);
    g_refused_size = 0;
    EXPECT_EQ(vf, nullptr);
    EXPECT_EQ(OpenAdapters(), 1u);
    EXPECT_EQ(Mappings(), mappings);

    vf = OpenVf(0, kToolFlags);
    EXPECT_NE(vf, nullptr) << "the windows back, the open succeeds";
}

// ---- Traffic, statistics and registers ----------------------------------------------------------------------------

TEST_F(VirtAdapter, FramesCrossTheSwitchAndCountersRunPast32Bits) {
    ASSERT_NE(OpenPf(R"("vf_counter_start": )" + std::to_string(kCounterStart)), nullptr);
    VEK_ADAPTER_HANDLE sender = OpenVf(0, kTrafficFlags);
    VEK_ADAPTER_HANDLE receiver = OpenVf(1, kTrafficFlags);
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(receiver, nullptr);
    ASSERT_EQ(VekStartAdapter(sender), VEK_SUCCESS);
    ASSERT_EQ(VekStartAdapter(receiver), VEK_SUCCESS);
    ASSERT_EQ(VekSetTransmitUnit(sender, TRUE), VEK_SUCCESS);
    ASSERT_EQ(VekSetReceiveUnit(receiver, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(pf_, 0x0C90) & 1, 1u);
    EXPECT_EQ(Reg(pf_, 0x0C8C) & 2, 2u);

    // The counters are read once before they wrap.
    std::vector<UINT8> stats(sizeof(zuvo_hw_stats));
    ASSERT_EQ(VekGetAdapterStatistics(sender, stats.data(), static_cast<UINT32>(stats.size())), VEK_SUCCESS);
    ASSERT_EQ(VekGetAdapterStatistics(receiver, stats.data(), static_cast<UINT32>(stats.size())), VEK_SUCCESS);

    constexpr UINT32 kFrames = 20, kLength = 60;
    const std::array<UINT8, 6> to = Address(receiver), from = Address(sender);
    ASSERT_NE(to, from);
    sim::m144_clear_log(kPort0);
    for (UINT32 n = 0; n < kFrames; ++n) {
        std::vector<UINT8> frame(kLength);
        std::copy(to.begin(), to.end(), frame.begin());
        std::copy(from.begin(), from.end(), frame.begin() + 6);
        frame[12] = 0x88;
        frame[13] = 0xB5;
        for (UINT32 k = 14; k < kLength; ++k) frame[k] = static_cast<UINT8>(n * 7 + k);
        ASSERT_EQ(VekTransmitDataAndConfirm(sender, frame.data(), kLength, 100, nullptr), VEK_SUCCESS) << n;
        std::vector<UINT8> got(2048);
        UINT32 length = static_cast<UINT32>(got.size());
        ASSERT_EQ(VekReceiveData(receiver, got.data(), &length, nullptr), VEK_SUCCESS) << n;
        ASSERT_GE(length, kLength);
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got.begin())) << n;
    }
    EXPECT_EQ(Log("vf switch 0 -> vf 1").size(), kFrames);

    const UINT64 start = kCounterStart;
    zuvo_hw_stats sent{}, received{};
    ASSERT_EQ(VekGetAdapterStatistics(sender, &sent, sizeof sent), VEK_SUCCESS);
    ASSERT_EQ(VekGetAdapterStatistics(receiver, &received, sizeof received), VEK_SUCCESS);
    EXPECT_EQ(sent.gptc, start + kFrames);
    EXPECT_EQ(sent.tpt, start + kFrames);
    EXPECT_GT(sent.gotc, start + kFrames * kLength);
    EXPECT_EQ(received.gprc, start + kFrames);
    EXPECT_EQ(received.gorc, sent.gotc);
    EXPECT_EQ(sender->VirtualAdapter.VfgptcRollovers, 1u);
    EXPECT_EQ(receiver->VirtualAdapter.VfgprcRollovers, 1u);
    // A buffer one byte short: the counters are updated, nothing is copied.
    EXPECT_EQ(VekGetAdapterStatistics(sender, stats.data(), sizeof(zuvo_hw_stats) - 1), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(VekGetAdapterStatistics(sender, nullptr, sizeof(zuvo_hw_stats)), VEK_INVALID_PARAMETER);

    // The last register of the 16 KB window reads; an access that would run past it is refused.
    UINT32 value = 0xFFFFFFFF;
    EXPECT_EQ(VekReadMacRegister32(sender, 0x3FFC, &value), VEK_SUCCESS);
    for (UINT32 offset : {0x3FFDu, 0x3FFFu, 0x4000u, 0x5AD0u}) {
        EXPECT_EQ(VekReadMacRegister32(sender, offset, &value), VEK_INVALID_MAC_REGISTER) << offset;
        EXPECT_EQ(VekWriteMacRegister32(sender, offset, 0), VEK_INVALID_MAC_REGISTER) << offset;
    }
    EXPECT_TRUE(sim::m144_log_problems(kPort0).empty());

    const UINT32 dma = DmaBlocks();
    EXPECT_GT(dma, 0u);
    EXPECT_EQ(VekReleaseAdapter(sender), VEK_SUCCESS);
    EXPECT_EQ(VekReleaseAdapter(receiver), VEK_SUCCESS);
    EXPECT_EQ(OpenAdapters(), 1u);
    EXPECT_LT(DmaBlocks(), dma);
}

TEST(VirtStatistics, AWrappedCounterCountsOneRollover) {
    UINT64 accumulator = 0x00000000FFFFFFF0ull;
    UINT32 rollovers = 0;
    _VekBrelVirtUpdateStat(&accumulator, 0x10, &rollovers);
    EXPECT_EQ(accumulator, 0x0000000100000010ull);
    EXPECT_EQ(rollovers, 1u);
    _VekBrelVirtUpdateStat(&accumulator, 0x20, &rollovers);
    EXPECT_EQ(accumulator, 0x0000000100000020ull);
    EXPECT_EQ(rollovers, 1u);
}

TEST_F(VirtAdapter, ReceiveDefaultsReplaceTheBufferSize) {
    ASSERT_NE(OpenPf(), nullptr);
    VEK_ADAPTER_HANDLE vf = OpenVf(0, kTrafficFlags);
    ASSERT_NE(vf, nullptr);
    ASSERT_EQ(VekStartAdapter(vf), VEK_SUCCESS);  // the rings take advanced descriptors
    SetReg(vf, 0x280C, 0x0000007F | 0x04003F00);
    ASSERT_EQ(_VekBrelVirtSetupRxDefaultsOnQueue(vf, 0), VEK_SUCCESS);
    const UINT32 size = std::min<UINT32>(VekGetMaximumContiguousAllocationSize(), 0x4000);
    const UINT32 srrctl = Reg(vf, 0x280C);
    EXPECT_EQ(srrctl & 0x7F, size >> 10);
    EXPECT_EQ(srrctl & 0x00003F00, 0u);
    EXPECT_EQ(srrctl & 0x86000000, 0x82000000u) << "advanced descriptors, drop enable";
}

// ---- Mail ------------------------------------------------------------------------------------------------------

TEST_F(VirtAdapter, MailGoesBetweenThePfAndAVf) {
    ASSERT_NE(OpenPf(), nullptr);
    VEK_ADAPTER_HANDLE vf = OpenVf(1, kToolFlags);
    ASSERT_NE(vf, nullptr);
    ASSERT_EQ(VekStartAdapter(vf), VEK_SUCCESS);

    VEK_VIRTUAL_MAIL_MSG down{};
    down.VfNumber = 1;
    down.MsgSize = 2;
    down.MsgData[0] = 0x00000100;
    down.MsgData[1] = 0xFEEDBEEF;
    ASSERT_EQ(VekSendVirtualMail(pf_, &down), VEK_SUCCESS);
    VEK_VIRTUAL_MAIL_MSG got{};
    got.MsgSize = 2;
    ASSERT_EQ(VekReceiveVirtualMail(vf, &got), VEK_SUCCESS);
    EXPECT_EQ(got.MsgData[0], 0x00000100u);
    EXPECT_EQ(got.MsgData[1], 0xFEEDBEEFu);

    // The VF's answer, an id the PF driver's peer leaves for the PF.
    VEK_VIRTUAL_MAIL_MSG up{};
    up.MsgSize = 2;
    up.MsgData[0] = 0x00000200;
    up.MsgData[1] = 0x0BADCAFE;
    ASSERT_EQ(VekSendVirtualMail(vf, &up), VEK_SUCCESS);
    VEK_VIRTUAL_MAIL_MSG back{};
    back.VfNumber = 1;
    back.MsgSize = 2;
    ASSERT_EQ(VekReceiveVirtualMail(pf_, &back), VEK_SUCCESS);
    EXPECT_EQ(back.MsgData[0], 0x00000200u);
    EXPECT_EQ(back.MsgData[1], 0x0BADCAFEu);

    // Nothing more for the VF: 501 polls of 1 ms.
    const uint64_t before = sim::now_ns();
    EXPECT_EQ(VekReceiveVirtualMail(vf, &got), VEK_TIMEOUT_ERROR);
    EXPECT_GE(sim::now_ns() - before, 500'000'000u);
    // A VF the PF does not serve.
    down.VfNumber = 7;
    EXPECT_EQ(VekSendVirtualMail(pf_, &down), VEK_INVALID_PARAMETER);
    EXPECT_TRUE(sim::m144_log_problems(kPort0).empty());
}

TEST_F(VirtAdapter, MailToASilentPfTimesOut) {
    ASSERT_NE(OpenPf(R"("pf_silent": true)"), nullptr);
    VEK_ADAPTER_HANDLE vf = OpenVf(0, kToolFlags);
    ASSERT_NE(vf, nullptr);
    VEK_VIRTUAL_MAIL_MSG up{};
    up.MsgSize = 1;
    up.MsgData[0] = 0x00000200;
    const uint64_t before = sim::now_ns();
    EXPECT_EQ(VekSendVirtualMail(vf, &up), VEK_TIMEOUT_ERROR);
    EXPECT_GE(sim::now_ns() - before, 2'000'000'000u);  // 500 checks, 5 ms apart
}

TEST_F(VirtAdapter, LinkAndMediaAreTheParents) {
    ASSERT_NE(OpenPf(), nullptr);
    VEK_ADAPTER_HANDLE vf = OpenVf(0, kToolFlags);
    ASSERT_NE(vf, nullptr);
    EXPECT_EQ(VekGetMediaType(vf), VekGetMediaType(pf_));
    VEK_LINK_STATE mine{}, parents{};
    EXPECT_EQ(VekGetLinkState(vf, &mine), VekGetLinkState(pf_, &parents));
    EXPECT_EQ(std::memcmp(&mine, &parents, sizeof mine), 0);
    // The first question after the open answers "changed", once.
    EXPECT_TRUE(VekHasLinkChanged(vf));
    EXPECT_FALSE(VekHasLinkChanged(vf));
    UINT32 size = 0;
    ASSERT_EQ(VekGetMaxPacketSize(vf, &size), VEK_SUCCESS);
    EXPECT_EQ(size, std::min<UINT32>(VekGetMaximumContiguousAllocationSize(), 9216));
}

// The first link-change question of every open is answered "changed", however many VFs the process opened and asked
// before: the other VF, and the same VF opened again, are told too.
TEST_F(VirtAdapter, EveryOpenIsToldOfTheLinkOnce) {
    ASSERT_NE(OpenPf(), nullptr);
    VEK_ADAPTER_HANDLE first = OpenVf(0, kToolFlags);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(VekHasLinkChanged(first));
    EXPECT_FALSE(VekHasLinkChanged(first));
    VEK_ADAPTER_HANDLE second = OpenVf(1, kToolFlags);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(VekHasLinkChanged(second)) << "the other VF";
    EXPECT_FALSE(VekHasLinkChanged(first));
    EXPECT_EQ(VekReleaseAdapter(first), VEK_SUCCESS);
    first = OpenVf(0, kToolFlags);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(VekHasLinkChanged(first)) << "the VF opened again";
}

// What a VF cannot set is refused, not answered as done: a descriptor type other than advanced (its queues stay
// advanced), its interrupts enabled (they stay masked; masking them is answered 0), and a loopback other than the
// one its parent's link is in (the parent's own is answered 0).
TEST_F(VirtAdapter, WhatAVfCannotSetIsRefused) {
    ASSERT_NE(OpenPf(), nullptr);
    VEK_ADAPTER_HANDLE vf = OpenVf(0, kToolFlags);
    ASSERT_NE(vf, nullptr);
    ASSERT_EQ(VekStartAdapter(vf), VEK_SUCCESS);
    const auto legacy = static_cast<VEK_DESCRIPTOR_TYPE>(0);
    EXPECT_EQ(VekSetTxDescriptorType(vf, legacy), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    EXPECT_EQ(VekSetRxDescriptorType(vf, legacy), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    const VEK_ZUVO_INTERFACE *record = _VekBrelInterface(vf);
    for (UINT32 q = 0; q < record->NumberOfTxQueues; ++q) {
        EXPECT_EQ(record->TxControl[q].DescriptorType, VEK_DESC_ADVANCED) << q;
        EXPECT_EQ(record->RxControl[q].DescriptorType, VEK_DESC_ADVANCED) << q;
    }
    EXPECT_EQ(VekSetTxDescriptorType(vf, VEK_DESC_ADVANCED), VEK_SUCCESS);
    EXPECT_EQ(VekSetRxDescriptorType(vf, VEK_DESC_ADVANCED), VEK_SUCCESS);

    EXPECT_EQ(VekSetInterrupts(vf, TRUE), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    EXPECT_EQ(VekSetInterrupts(vf, FALSE), VEK_SUCCESS);

    VEK_LINK_STATE parent{};
    parent.Size = sizeof parent;
    ASSERT_EQ(VekGetLinkState(pf_, &parent), VEK_SUCCESS);
    for (const VEK_LOOPBACK_MODE mode : {VEK_LOOPBACK_MODE_NONE, VEK_LOOPBACK_MODE_PHY, VEK_LOOPBACK_MODE_MAC}) {
        VEK_LINK_SETTINGS settings{};
        settings.Size = sizeof settings;
        settings.LoopbackMode = mode;
        EXPECT_EQ(VekResetLink(vf, &settings, nullptr),
                  mode == parent.LoopbackMode ? VEK_SUCCESS : VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE)
            << "loopback " << mode << ", the parent's " << parent.LoopbackMode;
    }
}

}  // namespace

}  // namespace module0_brel_virt_adapter_test
