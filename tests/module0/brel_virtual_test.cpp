// The physical function's virtual devices on the simulated quad-port card answering as an m116 with seven VFs:
// enabling and disabling them through the SR-IOV capability, the scan's locations and capacity, the device record
// of a VF and the refusals (no capability, too many VFs, a parent of another type).
#include <cstring>
#include <vector>

#include "brel_card_fixture.h"
#include "pci.h"
#include "pci_i.h"
#include "vekndi.h"

namespace module0_brel_virtual_test {

namespace {

using brelcard::CardTest;
using brelcard::kPort0;

constexpr UINT32 kBar1 = 0xC0100000;
const std::string kBars =
    R"(, "bars": [{"type": "mem32", "size": "0x20000", "address": "0xC0000000"}, {"type": "mem32", "size": "0x40000", "address": "0xC0100000"}])";
const std::string kSevenVfs = kBars + R"(, "sriov": {"total_vfs": 7, "vf_device": "0x2D61"})";

class Virtual : public CardTest {
  protected:
    VEK_ADAPTER_HANDLE OpenAs(const char *device, const std::string &extra) {
        device_ = device;
        return Open(extra);
    }
    static UINT32 Config(UINT32 offset) { return sim::config_read(kPort0, offset); }
};

TEST_F(Virtual, EnableScanAndDisable) {
    VEK_ADAPTER_HANDLE pf = OpenAs("2D5B", kSevenVfs);
    ASSERT_NE(pf, nullptr);
    ASSERT_EQ(VekEnableVirtualDevices(pf, 2, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Config(0x170) & 0xFFFF, 2u);
    EXPECT_EQ(Config(0x168) & 0x19, 0x19u);
    EXPECT_EQ(Config(0x184), kBar1);
    EXPECT_EQ(Config(0x190), kBar1 + 2 * 0x4000);
    EXPECT_EQ(Config(0x14), 0u);
    EXPECT_EQ(Reg(pf, 0x5818) & 0x3, 0x3u);
    EXPECT_EQ(Reg(pf, 0x5B00) & 1, 1u);
    EXPECT_EQ(Reg(pf, 0x0018) & 0x4000, 0x4000u);
    for (UINT32 entry = 0; entry < 16; ++entry) {
        EXPECT_NE(Reg(pf, 0x5404 + 8 * entry) & (1u << (18 + entry % 8)), 0u) << entry;
    }

    std::vector<VEK_DEVICE_LOCATION> list(8);
    UINT32 count = 8;
    ASSERT_EQ(VekScanForEnabledVirtualDevices(pf, list.data(), &count), VEK_SUCCESS);
    ASSERT_EQ(count, 2u);
    for (UINT32 i = 0; i < 2; ++i) {
        EXPECT_EQ(list[i].Vf.Device, 16 + 2 * i) << i;
        EXPECT_EQ(list[i].Vf.Bus, 6u);
        EXPECT_EQ(list[i].Vf.ReservedForSignature, VEK_DEVICE_SIGNATURE);
        EXPECT_EQ(list[i].Vf.ParentSlotId, 6u << 0);
        EXPECT_EQ(list[i].Vf.IsVirtualDevice, TRUE);
        EXPECT_EQ(list[i].Vf.SupportedModule, 0);
        EXPECT_EQ(_VekBrelGetVfNumber(list[i]), i);
        VEK_DEVICE device{};
        ASSERT_EQ(VekGetDeviceInformation(list[i], &device), VEK_SUCCESS);
        EXPECT_EQ(device.DeviceId, 0x2D61);
        EXPECT_EQ(device.ResourceCount, 2u);
        EXPECT_EQ(device.IoResource[0].MemoryAddress, kBar1 + 0x4000ull * i);
        EXPECT_EQ(device.IoResource[3].MemoryAddress, kBar1 + 2 * 0x4000ull + 2 * 0x4000ull * i);
    }
    // The capacity is what the caller's array holds.
    count = 1;
    EXPECT_EQ(VekScanForEnabledVirtualDevices(pf, list.data(), &count), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 2u);

    // More than the total: refused, nothing written; a new count replaces the old one.
    EXPECT_EQ(VekEnableVirtualDevices(pf, 8, TRUE), 1u);
    EXPECT_EQ(Config(0x170) & 0xFFFF, 2u);
    ASSERT_EQ(VekEnableVirtualDevices(pf, 1, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Config(0x170) & 0xFFFF, 1u);
    EXPECT_EQ(Config(0x184), kBar1);  // the windows stay where they were

    ASSERT_EQ(VekEnableVirtualDevices(pf, 0, FALSE), VEK_SUCCESS);
    EXPECT_EQ(Config(0x14), kBar1);
    EXPECT_EQ(Config(0x170) & 0xF, 0u);
    EXPECT_EQ(Config(0x168) & 1, 0u);
    count = 8;
    ASSERT_EQ(VekScanForEnabledVirtualDevices(pf, list.data(), &count), VEK_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(sim::m144_log_problems(kPort0).empty());
}

// Firmware left the PF's second BAR (the VFs' memory) without an address: the VFs would have their windows at
// offsets from physical 0. Enabling them is refused and nothing is written.
TEST_F(Virtual, RefusedWhileTheVfMemoryHasNoAddress) {
    VEK_ADAPTER_HANDLE pf = OpenAs("2D5B", R"(, "bars": [{"type": "mem32", "size": "0x20000", "address": "0xC0000000"},)"
                                           R"( {"type": "mem32", "size": "0x40000", "unassigned": true}])"
                                           R"(, "sriov": {"total_vfs": 7, "vf_device": "0x2D61"})");
    ASSERT_NE(pf, nullptr);
    ASSERT_EQ(Config(0x14), 0u);
    EXPECT_EQ(VekEnableVirtualDevices(pf, 2, TRUE), VEK_NO_PCI_MEMORY_RESOURCES);
    EXPECT_EQ(Config(0x168) & 0x19, 0u);
    EXPECT_EQ(Config(0x170) & 0xFFFF, 0u);
    EXPECT_EQ(Config(0x184), 0u);
    EXPECT_EQ(Config(0x190), 0u);
    EXPECT_EQ(Reg(pf, 0x5B00) & 1, 0u);
}

// A VF BAR that holds no address (the operating system took it back) gives the VFs' records no resource for it,
// rather than an offset from physical 0.
TEST_F(Virtual, AVfBarWithoutAnAddressGivesNoResource) {
    VEK_ADAPTER_HANDLE pf = OpenAs("2D5B", kSevenVfs);
    ASSERT_NE(pf, nullptr);
    ASSERT_EQ(VekEnableVirtualDevices(pf, 2, TRUE), VEK_SUCCESS);
    std::vector<VEK_DEVICE_LOCATION> list(2);
    UINT32 count = 2;
    ASSERT_EQ(VekScanForEnabledVirtualDevices(pf, list.data(), &count), VEK_SUCCESS);
    // VF BAR3 cleared first (the register window stays), then VF BAR0 too (nothing stays).
    struct Case {
        UINT32 dword;
        bool registers;
    };
    for (const Case &c : {Case{100, true}, Case{97, false}}) {
        ASSERT_EQ(VekWritePciExConfig32(pf->DeviceLocation, c.dword, 0), VEK_SUCCESS);
        for (UINT32 i = 0; i < 2; ++i) {
            SCOPED_TRACE("dword " + std::to_string(c.dword) + ", vf " + std::to_string(i));
            VEK_DEVICE device{};
            ASSERT_EQ(VekGetDeviceInformation(list[i], &device), VEK_SUCCESS);
            EXPECT_EQ(device.ResourceCount, c.registers ? 1u : 0u);
            EXPECT_EQ(device.IoResource[0].Type, c.registers ? VEK_IO_TYPE_MEM : VEK_IO_TYPE_UNUSED);
            EXPECT_EQ(device.IoResource[0].MemoryAddress, c.registers ? kBar1 + 0x4000ull * i : 0);
            EXPECT_EQ(device.IoResource[3].Type, VEK_IO_TYPE_UNUSED);
            EXPECT_EQ(device.IoResource[3].MemoryAddress, 0u);
        }
    }
}

TEST_F(Virtual, RefusedWithoutTheCapability) {
    VEK_ADAPTER_HANDLE pf = OpenAs("2D5B", kBars);
    ASSERT_NE(pf, nullptr);
    EXPECT_EQ(VekEnableVirtualDevices(pf, 2, TRUE), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    EXPECT_EQ(Config(0x14), kBar1);
}

TEST_F(Virtual, AVfOfAnotherParentTypeIsNoSlot) {
    VEK_ADAPTER_HANDLE pf = OpenAs("2D7F", kSevenVfs);  // the repair tool's adapter, type 65
    ASSERT_NE(pf, nullptr);
    VEK_DEVICE_LOCATION vf{};
    vf.Vf.SlotId = 6 | 16u << 8;
    vf.Vf.ReservedForSignature = VEK_DEVICE_SIGNATURE;
    vf.Vf.ParentSlotId = 6;
    vf.Vf.IsVirtualDevice = TRUE;
    VEK_DEVICE device{};
    device.DeviceId = 0x1234;
    EXPECT_EQ(VekGetDeviceInformation(vf, &device), VEK_INVALID_PCI_SLOT);
    EXPECT_EQ(device.DeviceId, 0);
    // Not a VF location at all.
    vf.Vf.IsVirtualDevice = 0;
    EXPECT_EQ(_VekBrelGetVirtualDeviceInformation(vf, &device), VEK_INVALID_PCI_SLOT);
}

}  // namespace

}  // namespace module0_brel_virtual_test
