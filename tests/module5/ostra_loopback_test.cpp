// Loopback on the simulated 40 Gb adapters, end to end: a link reset with a loopback mode applies it, the link
// state reports it, frames sent through the rings come back at that point and never reach the wire, and a reset
// back to none restores the registers; the Ejk PHY counts the frames it passes and clears with the adapter's
// statistics; the card's MAC loopback selectors and line loopbacks; the 10GBASE-T link negotiated by the PHY.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "ejk_phy.h"
#include "m502.h"
#include "module5.h"
#include "ostra_card_fixture.h"
#include "pci.h"
#include "ring_engine.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekgeneric.h"
#include "veklink.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"
#include "vekphy.h"
#include "vektxrx.h"
#include "wire.h"

namespace module5_ostra_loopback_test {

namespace {

using ostracard::kPort0;
constexpr UINT64 kNegotiationNs = 10'000'000;  // longer than the PHY's negotiation

class OstraLoopback : public ostracard::OstraCard {
  protected:
    // Opens and starts function 0 of a one-function "m502" of `device`; `faults` is the body of its "faults"
    // object, `keys` more keys of the function. The frames go to a foreign unicast address: the switch that filters
    // nothing lets them reach the loopback points these tests look at.
    void Open(const std::string &device, const std::string &faults = "", const std::string &keys = "") {
        const std::string unfiltered = std::string(R"("switch_filters": false)") + (faults.empty() ? "" : ", ") + faults;
        ASSERT_NO_FATAL_FAILURE(OpenCard("ostra-loopback", device, "m502", unfiltered, keys));
        ASSERT_EQ(VekStartAdapter(handle_), VEK_SUCCESS);
        sim::advance_ns(kNegotiationNs);
        sim::m502_clear_log(kPort0);
        sim::wire_clear(kPort0);
    }

    static std::vector<UINT8> Frame(UINT32 length, UINT8 seed) {
        std::vector<UINT8> frame(length);
        for (UINT32 i = 0; i < length; ++i) frame[i] = static_cast<UINT8>(seed + 7 * i);
        frame[0] = 0x02;  // a unicast destination that is not the station's
        frame[12] = 0x08;
        frame[13] = 0x00;
        return frame;
    }
    // Sends a frame on queue 0 and answers whether it came back, byte for byte, on receive queue 0.
    bool ComesBack(UINT32 length, UINT8 seed) {
        std::vector<UINT8> frame = Frame(length, seed);
        EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 0, frame.data(), length, 100, nullptr), VEK_SUCCESS);
        std::vector<UINT8> got(16384);
        UINT32 room = static_cast<UINT32>(got.size());
        if (VekReceiveDataOnQueue(handle_, 0, got.data(), &room, nullptr) != VEK_SUCCESS) return false;
        got.resize(room);
        EXPECT_EQ(got, frame);
        return true;
    }
    // A link reset advertising `speed` (the first the firmware takes: 10 Gb on a 10GBASE-T link) with `mode`.
    VEK_STATUS ResetLink(VEK_LOOPBACK_MODE mode, VEK_LINK_STATE *state, UINT32 speed = VEK_SPEED_DUPLEX_40GB_FULL) {
        VEK_LINK_SETTINGS settings{};
        settings.Size = sizeof settings;
        settings.AutoNegEnabled = TRUE;
        settings.AutoNegAdvertisedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(speed);
        settings.LoopbackMode = mode;
        *state = {};
        return VekResetLink(handle_, &settings, state);
    }
    UINT16 Phy(UINT32 mmd, UINT32 reg) {
        UINT16 value = 0;
        EXPECT_EQ(VekReadPhyRegister16Ex(handle_, mmd, reg, &value), VEK_SUCCESS);
        return value;
    }
    VEK_OSTRA_EJK_STATISTICS EjkStatistics() const {
        VEK_OSTRA_EJK_STATISTICS stats{};
        std::memcpy(&stats, &handle_->PhyInfo.TxRxStatistics, sizeof stats);
        return stats;
    }
};

// The MAC and line loopback registers and the PHY registers of both PHY kinds' loopbacks.
constexpr UINT32 kLoopbackRegisters[] = {0x8C260, 0x1E2000, 0x1E3050, 0x8E040, 0x8E044, 0xA4038, 0xA403C, 0x1E24E0, 0x1E3550};
constexpr std::pair<UINT32, UINT32> kPhyRegisters[] = {{1, 0}, {1, 0x2000}, {3, 0}, {3, 0x2000}, {4, 0xC444}, {1, 0xE400}};

// Each loopback mode of each device through a link reset: applied and reported by the link state, a frame comes
// back at that point and the wire sees none; back to none every register is as before (the Aquantia kind's routines
// leave the link-control restart value, as they write it), the link state reports none and the frame leaves for
// the wire.
TEST_F(OstraLoopback, LinkResetAppliesEachModeAtItsPoint) {
    struct Case {
        const char *device;
        VEK_LOOPBACK_MODE mode;
    };
    const Case cases[] = {
        {"0x5C28", VEK_LOOPBACK_MODE_MAC},      {"0x5C28", VEK_LOOPBACK_MODE_SWITCH},
        {"0x5C23", VEK_LOOPBACK_MODE_MAC},      {"0x5C23", VEK_LOOPBACK_MODE_PHY},
        {"0x5C23", VEK_LOOPBACK_MODE_PCS},      {"0x5C23", VEK_LOOPBACK_MODE_SWITCH},
        {"0x5C2A", VEK_LOOPBACK_MODE_PHY},      {"0x5C2A", VEK_LOOPBACK_MODE_EXTERNAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.device << " mode " << c.mode);
        TearDown();
        Open(c.device);
        const bool external_phy = std::string(c.device) != "0x5C28";
        std::vector<UINT32> registers, phy;
        for (UINT32 offset : kLoopbackRegisters) registers.push_back(Reg(offset));
        if (external_phy)
            for (const auto &[mmd, reg] : kPhyRegisters) phy.push_back(Phy(mmd, reg));

        const bool rdxe = std::string(c.device) == "0x5C2A";
        const UINT32 speed = rdxe ? VEK_SPEED_DUPLEX_10GB_FULL : VEK_SPEED_DUPLEX_40GB_FULL;
        VEK_LINK_STATE state{};
        ASSERT_EQ(ResetLink(c.mode, &state, speed), VEK_SUCCESS);
        EXPECT_EQ(state.LoopbackMode, c.mode);
        EXPECT_TRUE(ComesBack(120, 1));
        EXPECT_TRUE(ComesBack(1500, 2));
        EXPECT_TRUE(sim::wire_captured(kPort0).empty());

        ASSERT_EQ(ResetLink(VEK_LOOPBACK_MODE_NONE, &state, speed), VEK_SUCCESS);
        EXPECT_EQ(state.LoopbackMode, VEK_LOOPBACK_MODE_NONE);
        EXPECT_EQ(_VekOstraInterface(handle_)->IsVsiLbEnabled, FALSE);
        for (size_t i = 0; i < std::size(kLoopbackRegisters); ++i) {
            const UINT32 offset = kLoopbackRegisters[i];
            EXPECT_EQ(Reg(offset), rdxe && offset == 0x8C260 ? 0x80000404u : registers[i]) << std::hex << offset;
        }
        for (size_t i = 0; i < phy.size(); ++i)
            EXPECT_EQ(Phy(kPhyRegisters[i].first, kPhyRegisters[i].second), phy[i]) << std::hex << kPhyRegisters[i].second;
        sim::advance_ns(kNegotiationNs);  // a 10GBASE-T link negotiates again after the reset
        EXPECT_FALSE(ComesBack(120, 3));
        EXPECT_EQ(sim::wire_captured(kPort0).size(), 1u);
        ExpectCleanLog();
    }
}

// On the Aquantia-kind device whose PHY never shows the loopback the link reset gives up after five checks a
// virtual second apart: the loopback is switched off again, the result is the failed loopback's, and frames leave
// for the wire.
TEST_F(OstraLoopback, PhyLoopbackThatNeverComesEndsOff) {
    Open("0x5C2A", "\"phy_loopback_never\": true");
    const uint64_t start = sim::now_ns();
    VEK_LINK_STATE state{};
    EXPECT_EQ(ResetLink(VEK_LOOPBACK_MODE_PHY, &state, VEK_SPEED_DUPLEX_10GB_FULL), VEK_ADMIN_QUEUE_COMMAND_FAILED);
    const uint64_t elapsed_ms = (sim::now_ns() - start) / 1'000'000;
    EXPECT_GE(elapsed_ms, 4000u);
    EXPECT_LT(elapsed_ms, 6000u);
    EXPECT_EQ(state.LoopbackMode, VEK_LOOPBACK_MODE_NONE);
    EXPECT_EQ(Phy(4, 0xC444), 0);
    EXPECT_FALSE(ComesBack(100, 4));
    EXPECT_EQ(sim::wire_captured(kPort0).size(), 1u);
    ExpectCleanLog();
}

// Switching the switch loopback on or off reports a VSI write the firmware refuses (the adapter stays unmarked).
TEST_F(OstraLoopback, SwitchLoopbackReportsARefusedVsiWrite) {
    Open("0x5C28", "\"aq_error\": \"0x0211:1\"");
    EXPECT_EQ(_VekOstraSetLoopbackOnSwitch(handle_, VEK_LOOPBACK_MODE_SWITCH, TRUE), VEK_CONFIGURATION_FAILED);
    EXPECT_EQ(_VekOstraSetLoopbackOnSwitch(handle_, VEK_LOOPBACK_MODE_SWITCH, FALSE), VEK_CONFIGURATION_FAILED);
    EXPECT_EQ(_VekOstraSetLoopbackMode(handle_, VEK_LOOPBACK_MODE_SWITCH), FALSE);
    EXPECT_EQ(_VekOstraInterface(handle_)->IsVsiLbEnabled, FALSE);
}

// On the 25 Gb Ejk device the PHY counts every frame it loops back on both sides (packets and bytes with the FCS),
// a frame for the wire on its transmit side only; the adapter's statistics read brings them into the PHY record
// and the adapter's clear clears the PHY's counters and the record.
TEST_F(OstraLoopback, EjkCountersFollowTheFramesAndClearWithTheAdapter) {
    Open("0x5C24");
    OSTRA_HW_STATS stats{};
    ASSERT_EQ(VekGetAdapterStatistics(handle_, &stats, sizeof stats), VEK_SUCCESS);  // the PHY's counters start
    ASSERT_EQ(VekClearAdapterStatistics(handle_), VEK_SUCCESS);
    VEK_LINK_STATE state{};
    ASSERT_EQ(ResetLink(VEK_LOOPBACK_MODE_PHY, &state), VEK_SUCCESS);
    ASSERT_EQ(state.LinkSpeedDuplex, VEK_SPEED_DUPLEX_25GB_FULL);
    for (UINT32 n = 0; n < 100; ++n) ASSERT_TRUE(ComesBack(96, static_cast<UINT8>(n)));
    ASSERT_EQ(VekGetAdapterStatistics(handle_, &stats, sizeof stats), VEK_SUCCESS);
    VEK_OSTRA_EJK_STATISTICS ejk = EjkStatistics();
    EXPECT_EQ(ejk.TxPacketCount, 100u);
    EXPECT_EQ(ejk.RxPacketCount, 100u);
    EXPECT_EQ(ejk.TxByteCount, 100u * 100u);
    EXPECT_EQ(ejk.RxByteCount, 100u * 100u);
    EXPECT_EQ(stats.Port.eth.tx_unicast, 100u);

    ASSERT_EQ(ResetLink(VEK_LOOPBACK_MODE_NONE, &state), VEK_SUCCESS);
    for (UINT32 n = 0; n < 5; ++n) ASSERT_FALSE(ComesBack(96, static_cast<UINT8>(n)));
    ASSERT_EQ(VekGetAdapterStatistics(handle_, &stats, sizeof stats), VEK_SUCCESS);
    ejk = EjkStatistics();
    EXPECT_EQ(ejk.TxPacketCount, 105u);
    EXPECT_EQ(ejk.RxPacketCount, 100u);

    ASSERT_EQ(VekClearAdapterStatistics(handle_), VEK_SUCCESS);
    sim::EjkPhy *phy = sim::m502_ejk_phy(kPort0);
    ASSERT_NE(phy, nullptr);
    EXPECT_EQ(phy->counter(3, 0xA010 + 17), 0u);
    EXPECT_EQ(phy->counter(4, 0xA010 + 17), 0u);
    ejk = EjkStatistics();
    EXPECT_EQ(ejk.TxPacketCount + ejk.RxPacketCount + ejk.TxByteCount + ejk.RxByteCount, 0u);
    ExpectCleanLog();
}

// The card's MAC loopback needs the MAC bit and a port selector that does not pass frames on (one never written
// follows the MAC bit); a function setting another port's selector, or the upper ports' without their command, is
// caught.
TEST_F(OstraLoopback, MacLoopbackSelectorsDecideWhereFramesGo) {
    Open("0x5C28");
    sim::register_write(kPort0, 0, 0x1E2000, Reg(0x1E2000) | 0x8000);
    EXPECT_TRUE(ComesBack(100, 1));
    sim::register_write(kPort0, 0, 0x8E040, 1);
    EXPECT_FALSE(ComesBack(100, 2));
    EXPECT_EQ(sim::wire_captured(kPort0).size(), 1u);
    sim::register_write(kPort0, 0, 0x8E040, 7);
    EXPECT_TRUE(ComesBack(100, 3));
    ExpectCleanLog();
    sim::register_write(kPort0, 0, 0x8E044, 7);
    sim::register_write(kPort0, 0, 0xA403C, 0x6);
    const std::vector<std::string> problems = sim::m502_log_problems(kPort0);
    ASSERT_EQ(problems.size(), 3u) << ::testing::PrintToString(problems);
    EXPECT_EQ(problems[0], "violation pf0 MAC loopback selector of port 1 written");
    EXPECT_EQ(problems[1], "violation pf0 MAC loopback selector of ports 2-3 written without its command");
    EXPECT_EQ(problems[2], "violation pf0 MAC loopback selector of port 2 written");
}

// Line loopback, the MAC's and the Ejk PHY's (its slot on the Ejk device): a frame arriving from the wire goes
// straight back to it and never reaches the rings; switched off, it is received.
TEST_F(OstraLoopback, LineLoopbackSendsWireFramesBack) {
    for (const char *device : {"0x5C28", "0x5C23"}) {
        SCOPED_TRACE(device);
        TearDown();
        Open(device);
        const std::vector<UINT8> frame = Frame(200, 9);
        ASSERT_EQ(VekSetLineLoopback(handle_, TRUE), VEK_SUCCESS);
        sim::wire_inject(kPort0, frame);
        std::vector<UINT8> got(4096);
        UINT32 room = static_cast<UINT32>(got.size());
        EXPECT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, nullptr), VEK_RESOURCE_IS_UNAVAILABLE);
        ASSERT_EQ(sim::wire_captured(kPort0).size(), 1u);
        EXPECT_EQ(sim::wire_captured(kPort0)[0], frame);
        ASSERT_EQ(VekSetLineLoopback(handle_, FALSE), VEK_SUCCESS);
        sim::wire_inject(kPort0, frame);
        room = static_cast<UINT32>(got.size());
        ASSERT_EQ(VekReceiveDataOnQueue(handle_, 0, got.data(), &room, nullptr), VEK_SUCCESS);
        EXPECT_EQ(room, 200u);
        EXPECT_EQ(sim::wire_captured(kPort0).size(), 1u);
        ExpectCleanLog();
    }
}

// The 10GBASE-T device's link is its PHY's: negotiated with the link partner at the best speed both have (10 Gb
// by default, 1 Gb with a 1 Gb partner, none without a partner under "link_down"); a link reset renegotiates, the
// link going down and up as events; in PHY debug mode set PHY configuration leaves the PHY alone.
TEST_F(OstraLoopback, TenGigabitCopperLinkIsNegotiatedByThePhy) {
    struct Case {
        const char *faults, *keys;
        BOOLEAN up;
        UINT32 speed;
    };
    const Case cases[] = {
        {"", "", TRUE, VEK_SPEED_DUPLEX_10GB_FULL},
        {"", R"(, "link_partner": {"speeds": ["1g"]})", TRUE, VEK_SPEED_DUPLEX_1000_FULL},
        {"\"link_down\": true", "", FALSE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.faults << c.keys);
        TearDown();
        Open("0x5C32", c.faults, c.keys);
        VEK_LINK_STATE state{};
        state.Size = sizeof state;
        ASSERT_EQ(VekGetLinkState(handle_, &state), VEK_SUCCESS);
        EXPECT_EQ(state.LinkEstablished, c.up);
        EXPECT_EQ(static_cast<UINT32>(state.LinkSpeedDuplex), c.up ? c.speed : 0u);
    }
    TearDown();
    Open("0x5C32");
    while (VekHasLinkChanged(handle_)) {
    }
    VEK_LINK_STATE state{};
    ASSERT_EQ(ResetLink(VEK_LOOPBACK_MODE_NONE, &state, VEK_SPEED_DUPLEX_10GB_FULL), VEK_SUCCESS);
    sim::advance_ns(kNegotiationNs);
    EXPECT_EQ(Log("link down").size(), 1u);
    EXPECT_EQ(Log("link up").size(), 1u);
    EXPECT_TRUE(VekHasLinkChanged(handle_));
    state.Size = sizeof state;
    ASSERT_EQ(VekGetLinkState(handle_, &state), VEK_SUCCESS);
    EXPECT_TRUE(state.LinkEstablished);
    sim::m502_clear_log(kPort0);
    ASSERT_EQ(_VekOstraSetPhyDebugMode(handle_, TRUE, TRUE), VEK_SUCCESS);
    ASSERT_EQ(ResetLink(VEK_LOOPBACK_MODE_NONE, &state, VEK_SPEED_DUPLEX_10GB_FULL), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraSetPhyDebugMode(handle_, FALSE, FALSE), VEK_SUCCESS);
    EXPECT_TRUE(Log("link down").empty());
    ExpectCleanLog();
}

}  // namespace

}  // namespace module5_ostra_loopback_test
