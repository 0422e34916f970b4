// A 10 Gb physical function's virtual functions through the core: enabling them through the SR-IOV capability,
// listing them as synthetic locations, one PF's count kept apart from another's, and disabling them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "module3.h"
#include "pci_i.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdevice.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekos.h"

namespace module3_prax_virt_test {

namespace {

using simcard::Mode;
using simcard::ModeName;

class PraxVirt : public simcard::SimCardTest {
  protected:
    void Start(const char *model = "m402", const char *device = "0x4A9C") {
        std::string functions;
        for (int f = 0; f < 2; ++f) {
            functions += std::string(f ? ", " : "") + R"({"location": "0000:03:00.)" + std::to_string(f) +
                         R"(", "vendor": "0xC41A", "device": ")" + device + R"(", "model": ")" + model + "\", " +
                         (std::string(model) == "m402" ? R"("nvm": "builtin:m402-byte-reversed-vpd", )"
                                                       : R"("revision": "0x01", "flash": {"chip": "family128k"}, )") +
                         R"("sriov": {"total_vfs": 64, "first_offset": 128, "stride": 2}, )"
                         R"("bars": [{"type": "mem32", "size": "0x40000"}]})";
        }
        ASSERT_NO_FATAL_FAILURE(LoadInMode(R"({"functions": [)" + functions + "]}"));
        _VekClearAdapterTable();
        ASSERT_EQ(VekInitializeAdapter(pf_, nullptr, &handle_, 0), VEK_SUCCESS);
        ASSERT_EQ(VekInitializeAdapter(other_, nullptr, &other_handle_, 0), VEK_SUCCESS);
    }
    void TearDown() override {
        if (handle_ != nullptr) VekReleaseAdapter(handle_);
        if (other_handle_ != nullptr) VekReleaseAdapter(other_handle_);
        handle_ = other_handle_ = nullptr;
        SimCardTest::TearDown();
    }
    UINT32 Config(UINT32 dword) {
        UINT32 value = 0;
        EXPECT_EQ(VekReadPciExConfig32(pf_, dword, &value), VEK_SUCCESS);
        return value;
    }
    UINT32 Reg(VEK_REGISTER offset) {
        UINT32 value = 0;
        EXPECT_EQ(VekReadMacRegister32(handle_, offset, &value), VEK_SUCCESS);
        return value;
    }

    VEK_DEVICE_LOCATION pf_ = _VekMakePciLocation(0, 3, 0, 0), other_ = _VekMakePciLocation(0, 3, 0, 1);
    VEK_ADAPTER_HANDLE handle_ = nullptr, other_handle_ = nullptr;
};

TEST_P(PraxVirt, EnableScanAndDisable) {
    for (const char *model : {"m402", "m403"}) {
        SCOPED_TRACE(model);
        ASSERT_NO_FATAL_FAILURE(Start(model, std::string(model) == "m402" ? "0x4A9C" : "0x4AC0"));
        const uint64_t before = sim::now_ns();
        ASSERT_EQ(VekEnableVirtualDevices(handle_, 2, TRUE), VEK_SUCCESS);
        EXPECT_GE(sim::now_ns() - before, 10'000'000u);  // NumVFs, 5 ms, memory space, 5 ms, VF enable
        EXPECT_EQ(Config(92) & 0xFFFF, 2u);
        EXPECT_EQ(Config(90) & 0x9, 0x9u);
        EXPECT_EQ(Reg(0xA600) & 1, 1u);
        EXPECT_EQ(Reg(0xA608), 0x1u);
        EXPECT_EQ(Reg(0xA610), 0x2u);
        EXPECT_EQ(Reg(0x5818) & 0xA, 0xAu);

        UINT32 count = 0;
        EXPECT_EQ(VekScanForEnabledVirtualDevices(handle_, nullptr, &count), VEK_NOT_ENOUGH_SPACE);
        EXPECT_EQ(count, 2u);
        VEK_DEVICE_LOCATION vfs[64] = {};
        count = 64;
        ASSERT_EQ(VekScanForEnabledVirtualDevices(handle_, vfs, &count), VEK_SUCCESS);
        ASSERT_EQ(count, 2u);
        for (UINT32 i = 0; i < 2; ++i) {
            EXPECT_EQ(vfs[i].Vf.Device, 16u + 2 * i);
            EXPECT_EQ(vfs[i].Vf.Bus, 3u);
            EXPECT_EQ(vfs[i].Vf.ReservedForSignature, VEK_DEVICE_SIGNATURE);
            EXPECT_EQ(vfs[i].Vf.SupportedModule, 3u);
            EXPECT_EQ(vfs[i].Vf.IsVirtualDevice, 1u);
            EXPECT_EQ(_VekPraxGetVfNumber(vfs[i]), i);
            EXPECT_TRUE(_VekPraxVirtIsVirtualDevice(&vfs[i]));
            // The core's device record: the generation's VF id, the parent's other ids.
            VEK_DEVICE device{};
            ASSERT_EQ(VekGetDeviceInformation(vfs[i], &device), VEK_SUCCESS);
            EXPECT_EQ(device.DeviceId, std::string(model) == "m402" ? 0x4AB0 : 0x4AC5);
            EXPECT_EQ(device.VendorId, 0xC41A);
            EXPECT_EQ(device.Signature, VEK_DEVICE_SIGNATURE);
            EXPECT_EQ(device.ResourceCount, 2u);
            EXPECT_EQ(std::memcmp(&device.DeviceLocation, &vfs[i], sizeof vfs[i]), 0);
        }
        VEK_DEVICE device{};
        VEK_DEVICE_LOCATION not_virtual = vfs[0];
        not_virtual.Vf.IsVirtualDevice = 0;
        EXPECT_EQ(_VekPraxGetVirtualDeviceInformation(not_virtual, &device), VEK_INVALID_PCI_SLOT);
        // The other PF enabled nothing: its scan lists nothing.
        count = 64;
        EXPECT_EQ(VekScanForEnabledVirtualDevices(other_handle_, vfs, &count), VEK_SUCCESS);
        EXPECT_EQ(count, 0u);

        // 100 asked: 64, written whole into NumVFs and listed whole.
        ASSERT_EQ(VekEnableVirtualDevices(handle_, 0, FALSE), VEK_SUCCESS);
        EXPECT_EQ(Config(92) & 0xFFFF, 0u);
        EXPECT_EQ(Config(90) & 0x9, 0u);
        ASSERT_EQ(VekEnableVirtualDevices(handle_, 100, TRUE), VEK_SUCCESS);
        EXPECT_EQ(Config(92) & 0xFFFF, 64u);
        count = 64;
        ASSERT_EQ(VekScanForEnabledVirtualDevices(handle_, vfs, &count), VEK_SUCCESS);
        EXPECT_EQ(count, 64u);
        EXPECT_EQ(vfs[63].Vf.Device, 16u + 126u - 128u);  // device (128 >> 3) + 63 x 2 wraps in its 7 bits

        ASSERT_EQ(VekEnableVirtualDevices(handle_, 0, FALSE), VEK_SUCCESS);
        EXPECT_EQ(Config(92) & 0xFFFF, 0u);
        count = 64;
        EXPECT_EQ(VekScanForEnabledVirtualDevices(handle_, vfs, &count), VEK_SUCCESS);
        EXPECT_EQ(count, 0u);
        TearDown();
    }
}

TEST(PraxVirtLocation, OnlyDevicesFrom16AreVfs) {
    VEK_DEVICE_LOCATION location{};
    location.Vf.ReservedForSignature = VEK_DEVICE_SIGNATURE;
    location.Vf.IsVirtualDevice = 1;
    location.Vf.Device = 20;
    EXPECT_TRUE(_VekPraxVirtIsVirtualDevice(&location));
    EXPECT_EQ(_VekPraxGetVfNumber(location), 2u);
    location.Vf.Device = 15;
    EXPECT_FALSE(_VekPraxVirtIsVirtualDevice(&location));
    location.Vf.Device = 20;
    location.Vf.IsVirtualDevice = 0;
    EXPECT_FALSE(_VekPraxVirtIsVirtualDevice(&location));
    EXPECT_FALSE(_VekPraxVirtIsVirtualDevice(nullptr));
}

INSTANTIATE_TEST_SUITE_P(Modes, PraxVirt, ::testing::Values(Mode::Mapped, Mode::Requests), ModeName);

}  // namespace

}  // namespace module3_prax_virt_test
