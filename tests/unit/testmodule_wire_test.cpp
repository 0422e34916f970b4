// The test-only module's adapters on the wire ends of their simulated functions: two adapters joined by the
// machine file's cable (with its faults), and an adapter facing a scripted echo peer across a delay.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "pci_i.h"
#include "peers.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektestmodule.h"
#include "vektxrx.h"
#include "wire.h"

namespace unit_testmodule_wire_test {

namespace {

class TestModuleWire : public ::testing::Test {
  protected:
    // Opens functions 0000:05:00.0 and .1 of the machine whose function entries get `WireA` and `WireB` as their
    // "wire" keys.
    void Open(const std::string &WireA, const std::string &WireB) {
        LoadMachineAndConnect(R"({"functions": [
            {"location": "0000:05:00.0", "vendor": "0x7357", "device": "0x2468", "wire": )" + WireA + R"(},
            {"location": "0000:05:00.1", "vendor": "0x7357", "device": "0x2468", "wire": )" + WireB + "}]}");
        module_.Loop.Enabled = true;
        for (UINT32 i = 0; i < 2; ++i) {
            vektest::TestModule::Function &function = module_.Functions[vektest::FunctionKey(5, 0, i)];
            function.OwnMac = true;
            function.Mac = {0x02, 0x57, 0x49, 0x52, 0x45, static_cast<UINT8>(i)};
        }
        vektest::Install(&module_);
        for (UINT32 i = 0; i < 2; ++i) {
            ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 5, 0, i), nullptr, &handles_[i], 0x60000000), VEK_SUCCESS);
        }
    }
    void TearDown() override {
        for (VEK_ADAPTER_HANDLE &handle : handles_) {
            if (handle != nullptr && _VekIsHandleValid(handle)) VekReleaseAdapter(handle);
            handle = nullptr;
        }
        vektest::Uninstall();
        Global_VekDeviceFileDescriptor = -1;
        _VekClearPciTables();
        _VekClearAdapterTable();
        sim::load_default_machine();
    }
    static std::vector<UINT8> Frame(UINT8 Tag, UINT32 Length = 128) {
        std::vector<UINT8> frame(Length);
        for (UINT32 i = 0; i < Length; ++i) frame[i] = static_cast<UINT8>(Tag + i);
        std::memcpy(frame.data(), "\x02\x57\x49\x52\x45\x01\x02\x57\x49\x52\x45\x00", 12);
        return frame;
    }
    VEK_STATUS Send(UINT32 From, std::vector<UINT8> Bytes) {
        UINT32 flags = 1;
        return VekTransmitDataAndConfirm(handles_[From], Bytes.data(), static_cast<UINT32>(Bytes.size()), 500, &flags);
    }
    // The next frame the adapter receives (empty when none), with its receive flags.
    std::vector<UINT8> Receive(UINT32 At, UINT32 *Flags) {
        std::vector<UINT8> buffer(2048);
        UINT32 length = static_cast<UINT32>(buffer.size());
        *Flags = 0;
        if (VekReceiveData(handles_[At], buffer.data(), &length, Flags) != VEK_SUCCESS) return {};
        buffer.resize(length);
        return buffer;
    }

    vektest::TestModule module_;
    std::array<VEK_ADAPTER_HANDLE, 2> handles_{};
};

TEST_F(TestModuleWire, TwoAdaptersJoinedByTheMachineFilesCableCarryFramesWithTheCablesFaults) {
    Open(R"({"cable": "0000:05:00.1", "corrupt_every": 3})", R"("0000:05:00.0")");
    for (UINT8 tag = 1; tag <= 4; ++tag) ASSERT_EQ(Send(0, Frame(tag)), VEK_SUCCESS);
    UINT32 count = 0;
    ASSERT_EQ(VekGetReceiveResourceCount(handles_[1], &count), VEK_SUCCESS);
    EXPECT_EQ(count, 4u);
    for (UINT8 tag = 1; tag <= 4; ++tag) {
        SCOPED_TRACE(tag);
        UINT32 flags = 0;
        std::vector<UINT8> got = Receive(1, &flags);
        std::vector<UINT8> expected = Frame(tag);
        if (tag == 3) {
            expected[60] ^= 0xFF;  // the third frame corrupted under its FCS
            EXPECT_EQ(flags & 0x2, 0x2u) << "a CRC error";
        } else {
            EXPECT_EQ(flags & 0x2, 0u);
        }
        EXPECT_EQ(flags & 0x1, 0x1u) << "the frame's end";
        EXPECT_EQ(got, expected) << "without its FCS";
    }
    // Back the other way, and nothing reaches a function that is not open.
    ASSERT_EQ(Send(1, Frame(9)), VEK_SUCCESS);
    UINT32 flags = 0;
    EXPECT_EQ(Receive(0, &flags), Frame(9));
    VekReleaseAdapter(handles_[1]);
    handles_[1] = nullptr;
    ASSERT_EQ(Send(0, Frame(10)), VEK_SUCCESS);
    EXPECT_EQ(module_.Functions[vektest::FunctionKey(5, 0, 1)].Rx[0].size(), 0u);
}

TEST_F(TestModuleWire, TheFunctionsWiredSwitchUsesTheSimWireEnd) {
    Open(R"("capture")", R"("capture")");
    module_.Functions[vektest::FunctionKey(5, 0, 0)].Wired = true;
    module_.Functions[vektest::FunctionKey(5, 0, 0)].Peer = vektest::FunctionKey(5, 0, 1);
    ASSERT_EQ(Send(0, Frame(1)), VEK_SUCCESS);
    EXPECT_EQ(sim::wire_at("0000:05:00.0")->mode(), "0000:05:00.1");
    UINT32 flags = 0;
    EXPECT_EQ(Receive(1, &flags), Frame(1));
    // Without a far end the loopback's own rules decide: nothing comes back, nothing is captured.
    ASSERT_EQ(Send(1, Frame(2)), VEK_SUCCESS);
    EXPECT_TRUE(Receive(1, &flags).empty());
    EXPECT_TRUE(sim::wire_captured("0000:05:00.1").empty());
}

TEST_F(TestModuleWire, AnAdapterFacingAScriptedEchoPeerAcrossADelayGetsItsEchoesWhenItPolls) {
    Open(R"({"peer": {"role": "echo", "answer_count": 2}, "delay_ns": 40000})", R"("capture")");
    const uint64_t sent = sim::now_ns();
    for (UINT8 tag = 1; tag <= 3; ++tag) ASSERT_EQ(Send(0, Frame(tag)), VEK_SUCCESS);
    // Polling finds nothing at first: virtual time moves on to the echoes' arrival.
    UINT32 count = 0;
    for (int poll = 0; poll < 10 && count < 2; ++poll) ASSERT_EQ(VekGetReceiveResourceCount(handles_[0], &count), VEK_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_GE(sim::now_ns(), sent + 80000) << "there and back";
    UINT32 flags = 0;
    const std::vector<UINT8> echo = Receive(0, &flags);
    ASSERT_EQ(echo.size(), 128u);
    EXPECT_EQ(std::vector<UINT8>(echo.begin(), echo.begin() + 6), (std::vector<UINT8>{0x02, 0x57, 0x49, 0x52, 0x45, 0x00}));
    EXPECT_EQ(std::vector<UINT8>(echo.begin() + 6, echo.begin() + 12), (std::vector<UINT8>{0x02, 0x50, 0x45, 0x45, 0x52, 0x01}));
    EXPECT_EQ(sim::wire_peer("0000:05:00.0").echo.seen, 3u);
    EXPECT_EQ(sim::wire_peer("0000:05:00.0").echo.echoed, 2u);
}

}  // namespace

}  // namespace unit_testmodule_wire_test
