// A 10 Gb physical function's virtual functions through the core: enabling them through the SR-IOV capability,
// listing them as synthetic locations, one PF's count kept apart from another's, and disabling them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "m402.h"
#include "mailbox.h"
#include "module3.h"
#include "prax_api.h"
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

// Loads a simulated card with two physical functions, each offering 64 VFs, and opens both through
// the core. The tests enable VFs on `handle_` and keep `other_handle_` idle to show that one
// function's count does not leak into the other's. They check results twice, through the core's
// own calls and by reading the config space and registers of function 0.
class PraxVirt : public simcard::SimCardTest {
  protected:
    // Builds one JSON entry per function, differing only in location. The m402 gets an NVM image,
    // any other model a revision and a flash chip. An ASSERT in here returns only from this
    // helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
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
    // Runs twice in a test that loops over models: once by hand at the end of a pass and once more
    // from the framework. Clearing both handles after their release keeps the second run from
    // releasing them again.
    void TearDown() override {
        if (handle_ != nullptr) VekReleaseAdapter(handle_);
        if (other_handle_ != nullptr) VekReleaseAdapter(other_handle_);
        handle_ = other_handle_ = nullptr;
        SimCardTest::TearDown();
    }
    // Takes a dword index, not a byte offset: 92 is byte 0x170 and 90 is byte 0x168. It uses
    // EXPECT because ASSERT cannot be used in a function that returns a value; a failed read is
    // recorded and the caller still gets a value.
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

    // These must match the locations written by Start, 0000:03:00.0 and 0000:03:00.1.
    VEK_DEVICE_LOCATION pf_ = _VekMakePciLocation(0, 3, 0, 0), other_ = _VekMakePciLocation(0, 3, 0, 1);
    VEK_ADAPTER_HANDLE handle_ = nullptr, other_handle_ = nullptr;
};

// Each model goes through the whole cycle on a freshly loaded card: enable 2, list and look up,
// disable, ask for too many, enable the full 64, disable. The steps build on each other, since
// every listing reflects the enable or disable just before it.
TEST_P(PraxVirt, EnableScanAndDisable) {
    for (const char *model : {"m402", "m403"}) {
        SCOPED_TRACE(model);
        ASSERT_NO_FATAL_FAILURE(Start(model, std::string(model) == "m402" ? "0x4A9C" : "0x4AC0"));
        const uint64_t before = sim::now_ns();
        ASSERT_EQ(VekEnableVirtualDevices(handle_, 2, TRUE), VEK_SUCCESS);
        EXPECT_GE(sim::now_ns() - before, 10'000'000u);  // NumVFs, 5 ms, memory space, 5 ms, VF enable
        EXPECT_EQ(Config(92) & 0xFFFF, 2u);
        // Bits 0 and 3 of the SR-IOV control word are VF enable and VF memory space; both must be
        // set for the VFs to answer memory accesses.
        EXPECT_EQ(Config(90) & 0x9, 0x9u);
        EXPECT_EQ(Reg(0xA600) & 1, 1u);
        EXPECT_EQ(Reg(0xA608), 0x1u);
        EXPECT_EQ(Reg(0xA610), 0x2u);
        EXPECT_EQ(Reg(0x5818) & 0xA, 0xAu);

        UINT32 count = 0;
        // The count is both input and output. With room for 0 entries the call writes no list, but
        // reports how many it needs, here 2.
        EXPECT_EQ(VekScanForEnabledVirtualDevices(handle_, nullptr, &count), VEK_NOT_ENOUGH_SPACE);
        EXPECT_EQ(count, 2u);
        VEK_DEVICE_LOCATION vfs[64] = {};
        count = 64;
        ASSERT_EQ(VekScanForEnabledVirtualDevices(handle_, vfs, &count), VEK_SUCCESS);
        ASSERT_EQ(count, 2u);
        for (UINT32 i = 0; i < 2; ++i) {
            // The first VF offset of 128 gives device 128 >> 3 = 16, and each further VF adds the
            // stride of 2, so the two VFs are listed at devices 16 and 18.
            EXPECT_EQ(vfs[i].Vf.Device, 16u + 2 * i);
            EXPECT_EQ(vfs[i].Vf.Bus, 3u);
            EXPECT_EQ(vfs[i].Vf.ReservedForSignature, VEK_DEVICE_SIGNATURE);
            EXPECT_EQ(vfs[i].Vf.SupportedModule, 3u);
            EXPECT_EQ(vfs[i].Vf.IsVirtualDevice, 1u);
            // The reverse mapping: device 18 gives (18 - 16) / 2 = VF 1.
            EXPECT_EQ(_VekPraxGetVfNumber(vfs[i]), i);
            EXPECT_TRUE(_VekPraxVirtIsVirtualDevice(&vfs[i]));
            // The core's device record: the generation's VF id, the parent's other ids.
            VEK_DEVICE device{};
            ASSERT_EQ(VekGetDeviceInformation(vfs[i], &device), VEK_SUCCESS);
            EXPECT_EQ(device.DeviceId, std::string(model) == "m402" ? 0x4AB0 : 0x4AC5);
            EXPECT_EQ(device.VendorId, 0xC41A);
            EXPECT_EQ(device.Signature, VEK_DEVICE_SIGNATURE);
            EXPECT_EQ(device.ResourceCount, 2u);
            // Compares the whole location, so the record must carry the synthetic fields
            // unchanged, not just the bus and device.
            EXPECT_EQ(std::memcmp(&device.DeviceLocation, &vfs[i], sizeof vfs[i]), 0);
        }
        VEK_DEVICE device{};
        VEK_DEVICE_LOCATION not_virtual = vfs[0];
        not_virtual.Vf.IsVirtualDevice = 0;
        // The copy differs from a listed VF only in the cleared flag, so the flag alone decides
        // the refusal.
        EXPECT_EQ(_VekPraxGetVirtualDeviceInformation(not_virtual, &device), VEK_INVALID_PCI_SLOT);
        // The other PF enabled nothing: its scan lists nothing.
        count = 64;
        EXPECT_EQ(VekScanForEnabledVirtualDevices(other_handle_, vfs, &count), VEK_SUCCESS);
        EXPECT_EQ(count, 0u);

        // 65 asked of a capability offering 64: refused, nothing written; 64 asked: written whole into NumVFs and
        // listed whole.
        ASSERT_EQ(VekEnableVirtualDevices(handle_, 0, FALSE), VEK_SUCCESS);
        EXPECT_EQ(Config(92) & 0xFFFF, 0u);
        EXPECT_EQ(Config(90) & 0x9, 0u);
        EXPECT_EQ(VekEnableVirtualDevices(handle_, 65, TRUE), VEK_INVALID_PARAMETER);
        EXPECT_EQ(Config(92) & 0xFFFF, 0u);
        EXPECT_EQ(Config(90) & 0x9, 0u);
        ASSERT_EQ(VekEnableVirtualDevices(handle_, 64, TRUE), VEK_SUCCESS);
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

// VF 1 as a VF adapter holds it: its record, its interface with the VF's mailbox set-up, the VF register path.
class PraxVfAdapter : public PraxVirt {
  protected:
    // Builds the VF's adapter by hand instead of opening it through the core. The PF is opened and
    // its VFs enabled first, because the record points to the PF's handle. The interface is
    // attached to `vf_` before the record and the shared hardware structure are fetched from it.
    void StartVf() {
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_EQ(VekEnableVirtualDevices(handle_, 2, TRUE), VEK_SUCCESS);
        interface_ = std::make_unique<VEK_PRAX_INTERFACE>();
        std::memset(static_cast<void *>(interface_.get()), 0, sizeof *interface_);
        vf_.AdapterInterface = interface_.get();
        VEK_PRAX_VIRTUAL_ADAPTER *record = _VekPraxVirtualAdapter(&vf_);
        record->IsVirtualDevice = TRUE;
        // The record numbers VFs one by one from 16, so 17 is VF 1. This differs from the listed
        // locations, where the stride puts VF 1 at device 18.
        record->DeviceNumber = 17;
        record->PhysLocation = pf_;
        record->PhysHandle = handle_;
        // Only the slots that the mail tests reach through the core are filled. The other VF
        // functions are called directly by the tests, so a new test going through the core needs
        // its slot set here.
        vf_.NdiFunctions.VekFuncReadMacRegister32 = _VekPraxVirtReadMacRegister32;
        vf_.NdiFunctions.VekFuncWriteMacRegister32 = _VekPraxVirtWriteMacRegister32;
        vf_.NdiFunctions.VekFuncSendVirtualMail = _VekPraxSendVirtualFunctionMail;
        vf_.NdiFunctions.VekFuncRcvVirtualMail = _VekPraxRcvVirtualFunctionMail;
        struct prax_hw *hw = _VekPraxShared(&vf_);
        // The shared code is handed only `hw` and finds its adapter through `back`, so this is set
        // before the mailbox set-up runs.
        hw->back = &vf_;
        prax_init_mbx_params_vf(hw);
        auto free = std::find(std::begin(Global_VekAdapters), std::end(Global_VekAdapters), nullptr);
        ASSERT_NE(free, std::end(Global_VekAdapters));
        *free = &vf_;
    }
    // `vf_` is a member of the fixture and was never opened by the core, so it is taken out of the
    // adapter table rather than released. This happens before the base class closes the PF that
    // its record refers to.
    void TearDown() override {
        for (VEK_ADAPTER_STRUCTURE *&entry : Global_VekAdapters)
            if (entry == &vf_) entry = nullptr;
        if (handle_ != nullptr) sim::m402_mailbox("0000:03:00.0").on_vf_signal = nullptr;
        PraxVirt::TearDown();
    }
    static sim::Mailbox &Mbx() { return sim::m402_mailbox("0000:03:00.0"); }

    VEK_ADAPTER_STRUCTURE vf_{};
    // Owns the memory that `vf_.AdapterInterface` points to; the adapter holds just the raw
    // pointer.
    std::unique_ptr<VEK_PRAX_INTERFACE> interface_;
};

TEST_P(PraxVfAdapter, MailGoesBothWaysWithThePfsSharedCode) {
    ASSERT_NO_FATAL_FAILURE(StartVf());
    struct prax_hw *pf = _VekPraxShared(handle_);
    // The PF acknowledges what the VF posts and leaves it for its own reader.
    Mbx().on_vf_signal = [](unsigned vf, bool acknowledged) {
        // Only a posted message is answered. A signal that is itself the VF's acknowledgement, as
        // after its receive below, gets no reply.
        if (!acknowledged) Mbx().peer_ack(vf);
    };
    VEK_VIRTUAL_MAIL_MSG mail{};
    mail.MsgSize = 3;
    mail.MsgData[0] = 0x00000104;
    mail.MsgData[1] = 0xCAFE0001;
    mail.MsgData[2] = 0xCAFE0002;
    // Taken before the send, so that a higher count afterwards shows that the VF's mailbox access
    // went through the PF's registers.
    const uint64_t reads = sim::m402_read_count("0000:03:00.0", 0x4C04);
    ASSERT_EQ(VekSendVirtualMail(&vf_, &mail), VEK_SUCCESS);
    EXPECT_GT(sim::m402_read_count("0000:03:00.0", 0x4C04), reads);  // VF 1's 0x2FC at its PF offset
    ASSERT_EQ(prax_check_for_msg(pf, 1), PRAX_SUCCESS);
    u32 got[16] = {};
    ASSERT_EQ(prax_read_mbx(pf, got, 3, 1), PRAX_SUCCESS);
    EXPECT_EQ(got[0], 0x00000104u);
    EXPECT_EQ(got[2], 0xCAFE0002u);
    // 17 words are refused.
    mail.MsgSize = 17;
    // The refusal has the same status as a message nobody acknowledges, so the status alone does
    // not tell the two apart.
    EXPECT_EQ(VekSendVirtualMail(&vf_, &mail), VEK_TIMEOUT_ERROR);

    // The PF's message: a 17-word receive reads the 16 words there are.
    u32 words[16];
    for (u32 i = 0; i < 16; ++i) words[i] = 0xB0000000u + i;
    ASSERT_EQ(prax_write_mbx(pf, words, 16, 1), PRAX_SUCCESS);
    VEK_VIRTUAL_MAIL_MSG in{};
    in.MsgSize = 17;
    ASSERT_EQ(VekReceiveVirtualMail(&vf_, &in), VEK_SUCCESS);
    EXPECT_EQ(in.MsgData[0], 0xB0000000u);
    EXPECT_EQ(in.MsgData[15], 0xB000000Fu);
    // The PF finds an acknowledgement because the VF's receive posts one after taking the message.
    ASSERT_EQ(prax_check_for_ack(pf, 1), PRAX_SUCCESS);

    // Nothing pending: about 5 virtual seconds, then the time-out.
    in.MsgSize = 1;
    const uint64_t before = sim::now_ns();
    EXPECT_EQ(VekReceiveVirtualMail(&vf_, &in), VEK_TIMEOUT_ERROR);
    EXPECT_GE(sim::now_ns() - before, 5'000'000'000u);
    EXPECT_LT(sim::now_ns() - before, 5'100'000'000u);
    // No acknowledgement: the send gives up after its 1000 checks.
    Mbx().on_vf_signal = nullptr;
    mail.MsgSize = 1;
    EXPECT_EQ(VekSendVirtualMail(&vf_, &mail), VEK_TIMEOUT_ERROR);
    EXPECT_TRUE(sim::m402_log_problems("0000:03:00.0").empty());
}

TEST_P(PraxVfAdapter, ResetIndicationConfigurationIndexAndIdentity) {
    ASSERT_NO_FATAL_FAILURE(StartVf());
    // Here VEK_SUCCESS means that a reset was seen, and the invalid-handle status means that none
    // is pending. Seeing a reset also consumes it: the check after VF 1's reset succeeds once,
    // counts one in `rsts`, and the next check finds nothing.
    EXPECT_EQ(_VekpraxVirtCheckForReset(&vf_), VEK_ADAPTER_HANDLE_IS_INVALID);
    Mbx().vf_reset(1);
    EXPECT_EQ(_VekpraxVirtCheckForReset(&vf_), VEK_SUCCESS);
    EXPECT_EQ(_VekPraxShared(&vf_)->mbx.stats.rsts, 1u);
    EXPECT_EQ(_VekpraxVirtCheckForReset(&vf_), VEK_ADAPTER_HANDLE_IS_INVALID);
    Mbx().vf_reset(0);  // another VF's reset is not this one's
    EXPECT_EQ(_VekpraxVirtCheckForReset(&vf_), VEK_ADAPTER_HANDLE_IS_INVALID);

    // A dword index of 1024 or more would reach the VF index field.
    UINT32 value = 0;
    // Index 1024 is the first one past a function's 4096 bytes of configuration space, 1024 x 4.
    EXPECT_EQ(_VekPraxVirtReadPciConfig32(&vf_, 1024, &value), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekPraxVirtWritePciConfig32(&vf_, 0xFFFFFFFF, 0), VEK_INVALID_PARAMETER);

    EXPECT_EQ(_VekPraxVirtGetAdapterFamily(&vf_), static_cast<VEK_DEVICE_FAMILY>(3));
    EXPECT_EQ(_VekPraxVirtInitializeOffloadCapabilities(&vf_), VEK_SUCCESS);
    EXPECT_EQ(static_cast<UINT32>(vf_.OffloadInfo.SupportedOffload), 0x2055u);
    VEK_LINK_STATE state{};
    EXPECT_EQ(_VekPraxVirtGetLinkState(&vf_, &state), VEK_SUCCESS);
    EXPECT_EQ(state.MediaType, VEK_MEDIA_TYPE_VIRTUAL);
    EXPECT_FALSE(state.LinkEstablished);  // nothing on the wire
    // The link-change flag rises only when the link bit changes.
    EXPECT_FALSE(_VekPraxVirtHasLinkChanged(&vf_));
    // The VF's answers are compared with what the parent reports, status included, rather than
    // with fixed values.
    EXPECT_EQ(_VekPraxVirtGetMediaType(&vf_), VekGetMediaType(handle_));
    VEK_SPEED_DUPLEX mine{}, parents{};
    EXPECT_EQ(_VekPraxVirtGetLinkCapabilities(&vf_, &mine), VekGetLinkCapabilities(handle_, &parents));
    EXPECT_EQ(mine, parents);
}

TEST_P(PraxVfAdapter, TheVfsAddressIsTheOneTheEnableStored) {
    ASSERT_NO_FATAL_FAILURE(StartVf());
    UINT8 parent[6] = {}, mine[6] = {};
    ASSERT_EQ(VekReadAdapterMacAddress(handle_, parent), VEK_SUCCESS);
    ASSERT_EQ(_VekPraxVirtReadAdapterMacAddress(&vf_, mine), VEK_SUCCESS);
    parent[2] = static_cast<UINT8>(parent[2] + 2);  // VF 1: entry 2, the parent's address plus 2 in byte 2
    EXPECT_EQ(std::memcmp(mine, parent, 6), 0);
    // A null buffer is accepted and answered with success.
    EXPECT_EQ(_VekPraxVirtReadAdapterMacAddress(&vf_, nullptr), VEK_SUCCESS);
    // A read that fails reports its status (an entry past the table).
    _VekPraxVirtualAdapter(&vf_)->DeviceNumber = 16 + 200;
    // Device number 216 stands for VF 200. Any failure status will do here; what matters is that
    // the failed read is not reported as success.
    EXPECT_NE(_VekPraxVirtReadAdapterMacAddress(&vf_, mine), VEK_SUCCESS);
}

// A derived suite does not inherit its base's instantiation or tests, so each of the two fixtures
// is instantiated on its own, for both access modes.
INSTANTIATE_TEST_SUITE_P(Modes, PraxVfAdapter, ::testing::Values(Mode::Mapped, Mode::Requests), ModeName);

// A location counts as a VF only if the pointer is not null, the virtual flag is set and the
// device is at least 16. Each condition is broken in turn while the others hold. Device 20 gives
// (20 - 16) / 2 = VF 2.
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
