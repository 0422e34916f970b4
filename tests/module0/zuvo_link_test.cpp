// The gigabit shared code's link and flow control and its PHY link set-up against the simulated quad-port
// adapter ("m144"): the default pause mode from the NVM, pause resolution, the configuration word and watermarks,
// the advertisement, forced modes, adaptive IFS, the YRD 3 script, and what a failed PHY read leaves behind.
// Where a case needs PHY register values no partner gives, a register array stands in for the PHY.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "m144.h"
#include "mdio_phy.h"
#include "simapi.h"
#include "simcard.h"
#include "zuvo_hw.h"

namespace module0_zuvo_link_test {

namespace {

constexpr const char *kPort0 = "0000:05:00.0";
constexpr u32 FCRTL = 0x2160, FCRTH = 0x2168, TXCW = 0x0178, AIT = 0x0458;

// A PHY as a register array: reads fail from the `fail_from`-th read on (counted from 1; 0: never).
struct ArrayPhy {
    std::array<u16, 32> regs{};
    std::vector<std::pair<u32, u16>> writes;
    u32 reads = 0, fail_from = 0;
};
ArrayPhy g_phy;
s32 ArrayRead(struct zuvo_hw *, u32 offset, u16 *data) {
    ++g_phy.reads;
    if (g_phy.fail_from != 0 && g_phy.reads >= g_phy.fail_from) return ZUVO_STATUS_PHY_ERROR;
    *data = g_phy.regs[offset & 0x1F];
    return ZUVO_STATUS_SUCCESS;
}
s32 ArrayWrite(struct zuvo_hw *, u32 offset, u16 data) {
    g_phy.writes.push_back({offset, data});
    g_phy.regs[offset & 0x1F] = data;
    return ZUVO_STATUS_SUCCESS;
}

class ZuvoLink : public simcard::SimCardTest {
  protected:
    void Start(std::vector<uint16_t> image = std::vector<uint16_t>(1024, 0xFFFF), const std::string &keys = "") {
        WriteNvm(std::move(image), "zuvo-link");
        ASSERT_NO_FATAL_FAILURE(LoadInMode(
            R"({"functions": [{"location": "0000:05:00.0", "vendor": "0x7357", "device": "0x2D7F", "model": "m144", "nvm": ")" +
            nvm_path_ + "\"" + keys + "}]}"));
        VEK_ADAPTER_STRUCTURE *adapter = nullptr;
        ASSERT_NO_FATAL_FAILURE(StandIn(kPort0, _VekMakePciLocation(0, 5, 0, 0), &adapter));
        hw_ = zuvo_hw{};
        hw_.back = adapter;
        hw_.hw_addr = static_cast<u8 *>(adapter->RegisterSet);
        hw_.device_id = 0x2D7F;
        hw_.vendor_id = 0x7357;
        ASSERT_EQ(zuvo_setup_init_funcs(&hw_, 0), ZUVO_STATUS_SUCCESS);
        ASSERT_EQ(zuvo_init_mac_params(&hw_), ZUVO_STATUS_SUCCESS);
        ASSERT_EQ(zuvo_init_nvm_params(&hw_), ZUVO_STATUS_SUCCESS);
    }
    void UseArrayPhy() {
        g_phy = ArrayPhy{};
        hw_.phy.ops.read_reg = ArrayRead;
        hw_.phy.ops.write_reg = ArrayWrite;
    }
    u32 Reg(u32 offset) { return VekReadRegister32(static_cast<UINT8 *>(hw_.hw_addr) + offset); }
    void SetReg(u32 offset, u32 value) { VekWriteRegister32(static_cast<UINT8 *>(hw_.hw_addr) + offset, value); }

    zuvo_hw hw_{};
};

// ---- Default pause mode ------------------------------------------------------------------------------------------------

TEST_P(ZuvoLink, DefaultPauseModeComesFromThePortsNvmWord) {
    struct Case {
        u16 func, word;
        u32 offset;
        zuvo_fc_mode mode;
    };
    for (const Case &c : {Case{0, 0x0000, 0x0F, zuvo_fc_none}, Case{0, 0x2000, 0x0F, zuvo_fc_tx_pause},
                          Case{0, 0x1000, 0x0F, zuvo_fc_full}, Case{0, 0x3000, 0x0F, zuvo_fc_full},
                          Case{2, 0x1000, 0xCF, zuvo_fc_full}, Case{2, 0x2000, 0xCF, zuvo_fc_tx_pause}}) {
        std::vector<uint16_t> image(1024, 0xFFFF);
        image[c.offset] = c.word;
        image[0x0F] = c.offset == 0x0F ? c.word : 0x0000;  // port 0's word differs when port 2 is asked
        Start(image);
        hw_.bus.func = c.func;
        hw_.fc.requested_mode = zuvo_fc_default;
        EXPECT_EQ(zuvo_set_default_fc_generic(&hw_), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(hw_.fc.requested_mode, c.mode) << c.func << " " << std::hex << c.word;
        TearDown();
    }
}

TEST_P(ZuvoLink, AFailedNvmReadGivesFullAndItsStatus) {
    Start();
    hw_.nvm.ops.read = [](struct zuvo_hw *, u16, u16, u16 *) { return ZUVO_STATUS_NVM_ERROR; };
    hw_.fc.requested_mode = zuvo_fc_default;
    hw_.phy.ops.check_reset_block = nullptr;
    EXPECT_EQ(zuvo_setup_link_generic(&hw_), ZUVO_STATUS_NVM_ERROR);
    EXPECT_EQ(hw_.fc.requested_mode, zuvo_fc_full);
}

// ---- Pause resolution, configuration word, watermarks -------------------------------------------------------------------

TEST_P(ZuvoLink, PauseResolutionFollowsBothAdvertisements) {
    struct Case {
        u16 ours, partner;
        zuvo_fc_mode requested, resolved;
        u32 ctrl;
    };
    const Case cases[] = {
        {0x0C00, 0x0C00, zuvo_fc_full, zuvo_fc_full, 0x18000000},
        {0x0C00, 0x0400, zuvo_fc_rx_pause, zuvo_fc_rx_pause, 0x08000000},
        {0x0C00, 0x0800, zuvo_fc_full, zuvo_fc_rx_pause, 0x08000000},
        {0x0800, 0x0C00, zuvo_fc_tx_pause, zuvo_fc_tx_pause, 0x10000000},
        {0x0800, 0x0800, zuvo_fc_full, zuvo_fc_none, 0},
        {0x0000, 0x0C00, zuvo_fc_full, zuvo_fc_none, 0},
    };
    Start();
    UseArrayPhy();
    hw_.mac.autoneg = true;
    hw_.mac.ops.get_link_up_info = [](struct zuvo_hw *, u16 *speed, u16 *duplex) {
        *speed = 1000;
        *duplex = 2;
        return ZUVO_STATUS_SUCCESS;
    };
    for (const Case &c : cases) {
        g_phy.regs[1] = 0x0020;
        g_phy.regs[4] = c.ours;
        g_phy.regs[5] = c.partner;
        hw_.fc.requested_mode = c.requested;
        hw_.fc.current_mode = c.requested;
        SetReg(ZUVO_CTRL, 0x40);
        EXPECT_EQ(zuvo_config_fc_after_link_up_generic(&hw_), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(hw_.fc.current_mode, c.resolved) << std::hex << c.ours << " " << c.partner;
        EXPECT_EQ(Reg(ZUVO_CTRL) & 0x18000000, c.ctrl);
    }
}

TEST_P(ZuvoLink, HalfDuplexEndsWithoutPause) {
    Start();
    UseArrayPhy();
    hw_.mac.autoneg = true;
    g_phy.regs[1] = 0x0020;
    g_phy.regs[4] = 0x0C00;
    g_phy.regs[5] = 0x0C00;
    hw_.fc.requested_mode = hw_.fc.current_mode = zuvo_fc_full;
    hw_.mac.ops.get_link_up_info = [](struct zuvo_hw *, u16 *speed, u16 *duplex) {
        *speed = 100;
        *duplex = 1;
        return ZUVO_STATUS_SUCCESS;
    };
    EXPECT_EQ(zuvo_config_fc_after_link_up_generic(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw_.fc.current_mode, zuvo_fc_none);
    EXPECT_EQ(Reg(ZUVO_CTRL) & 0x18000000, 0u);
}

// A failed read of PHY register 1, 4 or 5 ends the resolution: the mode stays and the MAC's pause bits with it.
TEST_P(ZuvoLink, AFailedPhyReadLeavesThePauseBitsAlone) {
    Start();
    UseArrayPhy();
    hw_.mac.autoneg = true;
    g_phy.regs[1] = 0x0020;
    g_phy.regs[4] = 0x0C00;
    g_phy.regs[5] = 0x0800;
    for (u32 fail_from : {1u, 2u, 3u, 4u}) {
        g_phy.reads = 0;
        g_phy.fail_from = fail_from;
        hw_.fc.requested_mode = hw_.fc.current_mode = zuvo_fc_full;
        // The first step forces the requested mode; from there nothing may change.
        EXPECT_EQ(zuvo_config_fc_after_link_up_generic(&hw_), ZUVO_STATUS_PHY_ERROR) << fail_from;
        EXPECT_EQ(hw_.fc.current_mode, zuvo_fc_full);
        EXPECT_EQ(Reg(ZUVO_CTRL) & 0x18000000, 0x18000000u);
    }
}

TEST_P(ZuvoLink, ConfigurationWordAndWatermarksFollowTheMode) {
    Start();
    struct Case {
        zuvo_fc_mode mode;
        u32 txcw, low, high;
    };
    hw_.fc.low_water = 0x1000;
    hw_.fc.high_water = 0x2000;
    hw_.fc.send_xon = true;
    for (const Case &c : {Case{zuvo_fc_none, 0x80000020, 0, 0}, Case{zuvo_fc_rx_pause, 0x800001A0, 0, 0},
                          Case{zuvo_fc_tx_pause, 0x80000120, 0x80001000, 0x2000},
                          Case{zuvo_fc_full, 0x800001A0, 0x80001000, 0x2000}}) {
        hw_.fc.current_mode = c.mode;
        EXPECT_EQ(zuvo_commit_fc_settings_generic(&hw_), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(Reg(TXCW), c.txcw);
        EXPECT_EQ(hw_.mac.txcw, c.txcw);
        EXPECT_EQ(zuvo_set_fc_watermarks_generic(&hw_), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(Reg(FCRTL), c.low);
        EXPECT_EQ(Reg(FCRTH), c.high);
    }
    hw_.fc.current_mode = zuvo_fc_default;
    SetReg(TXCW, 0x1234);
    const u32 ctrl = Reg(ZUVO_CTRL);
    EXPECT_EQ(zuvo_commit_fc_settings_generic(&hw_), ZUVO_STATUS_CONFIG_ERROR);
    EXPECT_EQ(zuvo_force_mac_fc_generic(&hw_), ZUVO_STATUS_CONFIG_ERROR);
    EXPECT_EQ(Reg(TXCW), 0x1234u);
    EXPECT_EQ(Reg(ZUVO_CTRL), ctrl);
}

// ---- Advertisement, autonegotiation restart, forced modes ---------------------------------------------------------------

TEST_P(ZuvoLink, AdvertisementIsCutToTheMask) {
    struct Case {
        u16 advertised, mask;
        zuvo_fc_mode fc;
        u16 reg4;
        bool reg9_touched;
        u16 reg9;
    };
    const Case cases[] = {
        {0x2F, 0x0F, zuvo_fc_none, 0x01E0, false, 0},
        {0x10, 0x2F, zuvo_fc_none, 0x0000, true, 0x0000},
        {0x2F, 0x2F, zuvo_fc_tx_pause, 0x09E0, true, 0x0200},
        {0x2F, 0x2F, zuvo_fc_full, 0x0DE0, true, 0x0200},
    };
    Start();
    UseArrayPhy();
    for (const Case &c : cases) {
        g_phy.writes.clear();
        g_phy.regs[4] = 0x0C01;
        g_phy.regs[9] = 0x0300;
        hw_.phy.autoneg_advertised = c.advertised;
        hw_.phy.autoneg_mask = c.mask;
        hw_.fc.current_mode = c.fc;
        EXPECT_EQ(zuvo_phy_setup_autoneg(&hw_), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(g_phy.regs[4] & 0x0DE0, c.reg4) << std::hex << c.advertised;
        std::vector<std::pair<u32, u16>> expected{{4, g_phy.regs[4]}};
        if (c.reg9_touched) expected.push_back({9, c.reg9});
        EXPECT_EQ(g_phy.writes, expected);
    }
    hw_.fc.current_mode = zuvo_fc_default;
    g_phy.writes.clear();
    EXPECT_EQ(zuvo_phy_setup_autoneg(&hw_), ZUVO_STATUS_CONFIG_ERROR);
    EXPECT_TRUE(g_phy.writes.empty());
}

// Restarting autonegotiation after a failed read of register 0 writes nothing there.
TEST_P(ZuvoLink, AFailedControlReadIsNotRestartedFrom) {
    Start();
    UseArrayPhy();
    g_phy.regs[0] = 0x0140;
    hw_.phy.autoneg_mask = 0x2F;
    hw_.phy.autoneg_advertised = 0;
    hw_.fc.current_mode = zuvo_fc_none;
    g_phy.fail_from = 3;  // registers 4 and 9 read, then register 0 fails
    EXPECT_EQ(zuvo_copper_link_autoneg(&hw_), ZUVO_STATUS_PHY_ERROR);
    EXPECT_EQ(hw_.phy.autoneg_advertised, 0x2F);
    for (const auto &[reg, value] : g_phy.writes) EXPECT_NE(reg, 0u) << std::hex << value;
    EXPECT_EQ(g_phy.regs[0], 0x0140);
    EXPECT_FALSE(hw_.mac.get_link_status);
}

TEST_P(ZuvoLink, ForcingHundredFullSetsPhyAndMac) {
    Start();
    u16 control = 0x1140;
    hw_.mac.forced_speed_duplex = 0x08;
    hw_.fc.current_mode = zuvo_fc_full;
    SetReg(ZUVO_CTRL, 0x0220);
    zuvo_phy_force_speed_duplex_setup(&hw_, &control);
    EXPECT_EQ(control & 0x3140, 0x2100);
    EXPECT_EQ(Reg(ZUVO_CTRL) & 0x1B21, 0x1901u);
    EXPECT_EQ(hw_.fc.current_mode, zuvo_fc_none);
}

TEST_P(ZuvoLink, MasterSlaveModeIsRecordedAndWritten) {
    Start();
    UseArrayPhy();
    struct Case {
        u16 before;
        zuvo_ms_type wanted, original;
        u16 after;
    };
    for (const Case &c : {Case{0x0300, zuvo_ms_hw_default, zuvo_ms_auto, 0x0300},
                          Case{0x1B00, zuvo_ms_force_slave, zuvo_ms_force_master, 0x1300},
                          Case{0x1300, zuvo_ms_auto, zuvo_ms_force_slave, 0x0300},
                          Case{0x0300, zuvo_ms_force_master, zuvo_ms_auto, 0x1B00}}) {
        g_phy.writes.clear();
        g_phy.regs[9] = c.before;
        hw_.phy.ms_type = c.wanted;
        EXPECT_EQ(zuvo_set_master_slave_mode(&hw_), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(hw_.phy.original_ms_type, c.original);
        EXPECT_EQ(g_phy.writes, (std::vector<std::pair<u32, u16>>{{9, c.after}}));
    }
}

// ---- Adaptive IFS, YRD 3 script, MDI --------------------------------------------------------------------------------------

TEST_P(ZuvoLink, AdaptiveSpacingStepsUpToItsMaximum) {
    Start();
    hw_.mac.adaptive_ifs = true;
    zuvo_reset_adaptive_generic(&hw_);
    hw_.mac.collision_delta = 300;
    hw_.mac.tx_packet_delta = 1001;
    std::vector<u32> seen;
    for (int i = 0; i < 7; ++i) {
        zuvo_update_adaptive_generic(&hw_);
        seen.push_back(Reg(AIT));
    }
    EXPECT_EQ(seen, (std::vector<u32>{40, 50, 60, 70, 80, 80, 80}));
    hw_.mac.collision_delta = 0;
    hw_.mac.tx_packet_delta = 10;
    zuvo_update_adaptive_generic(&hw_);
    EXPECT_EQ(Reg(AIT), 0u);
    EXPECT_FALSE(hw_.mac.in_ifs_mode);
}

TEST_P(ZuvoLink, YrdThreeScriptIsWrittenInOrder) {
    Start();
    UseArrayPhy();
    EXPECT_EQ(zuvo_phy_init_script_yrd3(&hw_), ZUVO_STATUS_SUCCESS);
    ASSERT_EQ(g_phy.writes.size(), 32u);
    EXPECT_EQ(g_phy.writes.front(), (std::pair<u32, u16>{0x2F5B, 0x9018}));
    EXPECT_EQ(g_phy.writes[10], (std::pair<u32, u16>{0x0000, 0x0140}));
    EXPECT_EQ(g_phy.writes.back(), (std::pair<u32, u16>{0x0000, 0x1340}));
}

TEST_P(ZuvoLink, ForcedSpeedRefusesAutomaticCrossover) {
    Start();
    for (u8 mdix : {0, 3}) {
        hw_.mac.autoneg = false;
        hw_.phy.mdix = mdix;
        EXPECT_EQ(zuvo_validate_mdi_setting_generic(&hw_), ZUVO_STATUS_CONFIG_ERROR);
        EXPECT_EQ(hw_.phy.mdix, 1);
    }
    hw_.phy.mdix = 0;
    EXPECT_EQ(zuvo_validate_mdi_setting_crossover_generic(&hw_), ZUVO_STATUS_SUCCESS);
}

// ---- The simulated PHY: autonegotiation on the virtual clock ---------------------------------------------------------------

TEST_P(ZuvoLink, PartnerNegotiatesAfterItsDelayAndTheLinkBitLatchesLow) {
    Start(std::vector<uint16_t>(1024, 0xFFFF), R"(, "link_partner": {"abilities": "0x2F", "pause": "0x0C00", "autoneg_ms": 1500})");
    hw_.phy.ops.acquire = zuvo_acquire_phy_m115;
    hw_.phy.ops.release = zuvo_release_phy_m115;
    hw_.phy.ops.read_reg = zuvo_read_phy_reg_m120;
    hw_.phy.ops.write_reg = zuvo_write_phy_reg_m120;
    hw_.phy.addr = 1;
    ASSERT_EQ(zuvo_write_phy_reg(&hw_, PHY_CONTROL, 0x1340), ZUVO_STATUS_SUCCESS);
    VekDelayMilliseconds(1499);
    u16 status = 0;
    ASSERT_EQ(zuvo_read_phy_reg(&hw_, PHY_STATUS, &status), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(status & 0x24, 0);
    VekDelayMilliseconds(1);
    ASSERT_EQ(zuvo_read_phy_reg(&hw_, PHY_STATUS, &status), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(status & 0x24, 0x24);
    u16 partner = 0, specific = 0;
    ASSERT_EQ(zuvo_read_phy_reg(&hw_, 5, &partner), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(partner & 0x0DE0, 0x0DE0);
    ASSERT_EQ(zuvo_read_phy_reg(&hw_, 26, &specific), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(specific & 0x0300, 0x0200);
    // Power-down drops the link; the first read shows the loss, and so does the next while it lasts.
    ASSERT_EQ(zuvo_write_phy_reg(&hw_, PHY_CONTROL, 0x1940), ZUVO_STATUS_SUCCESS);
    ASSERT_EQ(zuvo_read_phy_reg(&hw_, PHY_STATUS, &status), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(status & 0x4, 0);
    const std::vector<std::string> log = sim::m144_log(kPort0);
    EXPECT_EQ(std::count(log.begin(), log.end(), "link port 0 up 1000 full"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "link port 0 down"), 1);
}

// The dual-media PHY in mode 2 checks the side with link: fibre (page 1) before copper (page 0), and leaves page 0.
TEST_P(ZuvoLink, DualMediaPhyChecksTheSideThatHasLink) {
    Start(std::vector<uint16_t>(1024, 0xFFFF),
          R"(, "media": {"profile": "sgmii_mdio", "phy_id": "0x01410C91"}, "link_partner": {"autoneg_ms": 100})");
    sim::Clause22Phy &phy = sim::m144_phy(kPort0);
    phy.write(22, 2);
    phy.write(16, 0x0100);  // mode 2 in bits 9:7
    phy.write(22, 0);
    ASSERT_EQ(hw_.phy.media_type, zuvo_media_type_copper);
    ASSERT_EQ(zuvo_init_phy_params(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw_.phy.id, 0x01410C90u);
    EXPECT_EQ(hw_.mac.ops.check_for_link, zuvo_check_for_link_media_swap);
    phy.write(22, 0);
    phy.write(0, 0x1340);
    VekDelayMilliseconds(200);
    EXPECT_EQ(zuvo_check_for_link(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw_.dev_spec._m115.media_port, 1);
    EXPECT_TRUE(hw_.dev_spec._m115.media_changed);
    hw_.dev_spec._m115.media_changed = false;
    phy.write(22, 1);
    phy.write(1, 0x0004);
    phy.write(22, 0);
    EXPECT_EQ(zuvo_check_for_link(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw_.dev_spec._m115.media_port, 2);
    EXPECT_TRUE(hw_.dev_spec._m115.media_changed);
    EXPECT_EQ(phy.peek(22), 0);
}

// A dual-media link check whose fibre-side read on page 1 fails returns the failure with the PHY back on page 0,
// where the port's other PHY accesses expect it.
TEST_P(ZuvoLink, DualMediaCheckFailingOnTheFibrePageLeavesPageZero) {
    Start();
    UseArrayPhy();
    g_phy.fail_from = 2;  // the first read is the copper status on page 0, the second the fibre status on page 1
    EXPECT_EQ(zuvo_check_for_link_media_swap(&hw_), ZUVO_STATUS_PHY_ERROR);
    EXPECT_EQ(g_phy.regs[22], 0);
}

// The SerDes set-up programmes the PCS for autonegotiation with the requested pause, or forces it.
TEST_P(ZuvoLink, SerdesSetUpProgrammesThePcs) {
    for (bool autoneg : {true, false}) {
        Start(std::vector<uint16_t>(1024, 0xFFFF), R"(, "media": "serdes", "link_partner": {"pause": "both", "autoneg_ms": 10})");
        ASSERT_EQ(hw_.phy.media_type, zuvo_media_type_internal_serdes);
        hw_.mac.autoneg = autoneg;
        hw_.fc.requested_mode = zuvo_fc_tx_pause;
        EXPECT_EQ(zuvo_setup_link(&hw_), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(Reg(0x4208) & 0x100BC, autoneg ? 0x1000Cu : 0x9Cu);
        EXPECT_EQ(Reg(0x4218) & 0x180, autoneg ? 0x100u : 0u);
        EXPECT_EQ(Reg(ZUVO_CTRL) & 0x1A41, 0x1A41u);
        VekDelayMilliseconds(20);
        EXPECT_EQ(Reg(0x420C) & 0x1000F, autoneg ? 0x1000Du : 0xDu);
        EXPECT_EQ(zuvo_check_for_link(&hw_), ZUVO_STATUS_SUCCESS);
        EXPECT_TRUE(hw_.mac.serdes_has_link);
        EXPECT_EQ(hw_.fc.current_mode, zuvo_fc_tx_pause);
        EXPECT_EQ(Reg(ZUVO_CTRL) & 0x18000000, 0x10000000u);
        zuvo_shutdown_fiber_serdes_link(&hw_);
        EXPECT_EQ(Reg(0x420C) & 0x1, 0u);
        TearDown();
    }
}

// With manageability pass-through on, the SerDes stays powered: the firmware still uses the port.
TEST_P(ZuvoLink, SerdesShutdownLeavesThePcsOnForPassThrough) {
    Start(std::vector<uint16_t>(1024, 0xFFFF), R"(, "media": "serdes", "link_partner": {"pause": "both", "autoneg_ms": 10})");
    ASSERT_EQ(zuvo_setup_link(&hw_), ZUVO_STATUS_SUCCESS);
    hw_.mac.asf_firmware_present = true;
    hw_.mac.has_fwsm = false;
    SetReg(ZUVO_MANC, ZUVO_MANC_RCV_TCO_EN | ZUVO_MANC_SMBUS_EN);
    ASSERT_TRUE(zuvo_enable_mng_pass_thru(&hw_));
    const uint32_t pcs = Reg(0x4200), ext = Reg(ZUVO_CTRL_EXT);
    ASSERT_EQ(pcs & 0x8, 0x8u);  // powered up by the set-up
    ASSERT_EQ(ext & 0x80, 0u);
    zuvo_shutdown_fiber_serdes_link(&hw_);
    EXPECT_EQ(Reg(0x4200), pcs);
    EXPECT_EQ(Reg(ZUVO_CTRL_EXT), ext);
    SetReg(ZUVO_MANC, 0);
    zuvo_shutdown_fiber_serdes_link(&hw_);
    EXPECT_EQ(Reg(0x4200) & 0x8, 0u);
    EXPECT_EQ(Reg(ZUVO_CTRL_EXT) & 0x80, 0x80u);
}

// ---- Fibre and SerDes through the configuration words (the m144's fibre profile) -------------------------------------

constexpr u32 RXCW = 0x0180;
constexpr u32 kSignalDetect = 0x80000, kSetLinkUp = 0x40, kFullDuplex = 0x1, kAutonegEnable = 0x80000000;

// The generic fibre and SerDes operations in the MAC table, as the families with such ports install them.
void FibreOps(zuvo_hw &Hw, zuvo_media_type Media) {
    Hw.phy.media_type = Media;
    Hw.mac.autoneg = true;
    Hw.mac.autoneg_failed = false;
    Hw.mac.ops.setup_physical_interface = zuvo_setup_fiber_serdes_link_generic;
    Hw.mac.ops.check_for_link =
        Media == zuvo_media_type_fiber ? zuvo_check_for_fiber_link_generic : zuvo_check_for_serdes_link_generic;
    Hw.mac.ops.get_link_up_info = zuvo_get_speed_and_duplex_fiber_serdes_generic;
    Hw.mac.ops.config_collision_dist = zuvo_config_collision_dist_generic;
    Hw.fc.requested_mode = Hw.fc.current_mode = zuvo_fc_full;
}

// The first check without /C/ only records the failed autonegotiation; the second forces the link (TXCW bit 31
// clear, CTRL 0x41); once the partner sends /C/ the next check gives autonegotiation back and stops forcing.
TEST_P(ZuvoLink, FibreForcesTheLinkAtTheSecondCheckAndNegotiatesOnceCodeWordsCome) {
    Start(std::vector<uint16_t>(1024, 0xFFFF),
          R"(, "media": "fibre", "link_partner": {"pause": "both", "autoneg_ms": 10, "autoneg_from_ms": 8000})");
    FibreOps(hw_, zuvo_media_type_fiber);
    ASSERT_EQ(zuvo_commit_fc_settings_generic(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Reg(TXCW), 0x800001A0u);
    VekDelayMilliseconds(100);
    ASSERT_EQ(Reg(ZUVO_CTRL) & kSignalDetect, kSignalDetect);
    ASSERT_EQ(Reg(RXCW) & 0x60000000, 0x40000000u) << "synchronised, no /C/ yet";
    ASSERT_EQ(Reg(ZUVO_STATUS) & 0x2, 0u);

    EXPECT_EQ(zuvo_check_for_fiber_link_generic(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_TRUE(hw_.mac.autoneg_failed);
    EXPECT_EQ(Reg(TXCW), 0x800001A0u) << "the first check changes nothing";
    EXPECT_EQ(Reg(ZUVO_CTRL) & kSetLinkUp, 0u);

    EXPECT_EQ(zuvo_check_for_fiber_link_generic(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Reg(TXCW), 0x000001A0u);
    EXPECT_EQ(Reg(ZUVO_CTRL) & (kSetLinkUp | kFullDuplex), kSetLinkUp | kFullDuplex);
    EXPECT_EQ(Reg(ZUVO_CTRL) & 0x18000000, 0x18000000u) << "pause forced as requested";
    EXPECT_EQ(Reg(ZUVO_STATUS) & 0x83, 0x83u) << "a forced 1000 full link";

    VekDelayMilliseconds(8000);  // the partner sends /C/ now
    ASSERT_EQ(Reg(RXCW) & 0x20000000, 0x20000000u);
    hw_.mac.serdes_has_link = false;
    EXPECT_EQ(zuvo_check_for_fiber_link_generic(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Reg(TXCW), 0x800001A0u);
    EXPECT_EQ(Reg(ZUVO_CTRL) & kSetLinkUp, 0u);
    EXPECT_TRUE(hw_.mac.serdes_has_link);
    VekDelayMilliseconds(20);
    EXPECT_EQ(Reg(ZUVO_STATUS) & 0x2, 0x2u) << "negotiated";
    u16 speed = 0, duplex = 0;
    EXPECT_EQ(zuvo_get_speed_and_duplex_fiber_serdes_generic(&hw_, &speed, &duplex), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(speed, 1000);
    EXPECT_EQ(duplex, 2);
}

// The set-up: with a negotiating partner the poll finds the link; without /C/ it gives up after 500 ms and the
// MAC table's check forces the link; without a signal a fibre port stops at once.
TEST_P(ZuvoLink, FibreSetUpPollsThenForcesOrStopsWithoutASignal) {
    struct Case {
        const char *Name;
        const char *Keys;
        u64 ElapsedMs;
        u32 Txcw, Ctrl;  // CTRL & 0x41
        bool Link;
    };
    const Case cases[] = {
        {"negotiates", R"(, "link_partner": {"autoneg_ms": 30})", 31, 0x800001A0, 0, true},  // 1 ms, three polls
        {"no /C/", R"(, "link_partner": {"autoneg": false})", 501, 0x000001A0, 0x41, true},
        {"no signal", "", 1, 0x800001A0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Start(std::vector<uint16_t>(1024, 0xFFFF), std::string(R"(, "media": "fibre")") + c.Keys);
        FibreOps(hw_, zuvo_media_type_fiber);
        const uint64_t start = sim::now_ns();
        EXPECT_EQ(zuvo_setup_fiber_serdes_link_generic(&hw_), ZUVO_STATUS_SUCCESS);
        const uint64_t elapsed_ms = (sim::now_ns() - start) / 1'000'000;
        EXPECT_GE(elapsed_ms, c.ElapsedMs);
        EXPECT_LE(elapsed_ms, c.ElapsedMs + 1);
        EXPECT_FALSE(hw_.mac.autoneg_failed);
        EXPECT_EQ(Reg(TXCW), c.Txcw);
        EXPECT_EQ(Reg(ZUVO_CTRL) & 0x49, c.Ctrl) << "bit 3 cleared";
        EXPECT_EQ((Reg(ZUVO_STATUS) & 0x2) != 0, c.Link);
        EXPECT_EQ((Reg(ZUVO_TCTL) >> 12) & 0x3FF, 63u);
        TearDown();
    }
}

// The SerDes check reads the receive configuration word: synchronised without invalid words is a link, invalid
// words are none after a negotiation and leave a forced link as it was, no partner is a failed negotiation.
TEST_P(ZuvoLink, SerdesLinkFollowsSyncAndInvalidWords) {
    struct Case {
        const char *Name;
        const char *Partner;
        bool Negotiate;  // TXCW bit 31 and a completed negotiation; else a forced link without /C/
        bool Before, After;
    };
    const Case cases[] = {
        {"negotiated, valid words", R"({"autoneg_ms": 10})", true, false, true},
        {"negotiated, invalid words", R"({"autoneg_ms": 10, "invalid_words": true})", true, true, false},
        {"forced, valid words", R"({"autoneg": false})", false, false, true},
        {"forced, invalid words", R"({"autoneg": false, "invalid_words": true})", false, true, true},
        {"forced, invalid words, was down", R"({"autoneg": false, "invalid_words": true})", false, false, false},
        {"no sync", R"({"autoneg_ms": 10, "sync": false})", true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Start(std::vector<uint16_t>(1024, 0xFFFF), std::string(R"(, "media": "fibre", "link_partner": )") + c.Partner);
        FibreOps(hw_, zuvo_media_type_internal_serdes);
        SetReg(TXCW, c.Negotiate ? 0x800001A0u : 0x000001A0u);
        if (!c.Negotiate) SetReg(ZUVO_CTRL, Reg(ZUVO_CTRL) | kSetLinkUp | kFullDuplex);
        VekDelayMilliseconds(20);
        hw_.mac.serdes_has_link = c.Before;
        EXPECT_EQ(zuvo_check_for_serdes_link_generic(&hw_), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(hw_.mac.serdes_has_link, c.After);
        EXPECT_FALSE(hw_.mac.autoneg_failed) << "a link or /C/ was there";
        TearDown();
    }
    // No link and no /C/: the first check records the failure, the second forces as the fibre check does.
    Start(std::vector<uint16_t>(1024, 0xFFFF), R"(, "media": "fibre", "link_partner": {"autoneg": false})");
    FibreOps(hw_, zuvo_media_type_internal_serdes);
    ASSERT_EQ(zuvo_commit_fc_settings_generic(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(zuvo_check_for_serdes_link_generic(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_TRUE(hw_.mac.autoneg_failed);
    EXPECT_EQ(Reg(TXCW), 0x800001A0u);
    EXPECT_EQ(zuvo_check_for_serdes_link_generic(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Reg(TXCW), 0x000001A0u);
    EXPECT_EQ(Reg(ZUVO_CTRL) & 0x41, 0x41u);
    EXPECT_FALSE(hw_.mac.serdes_has_link) << "forcing decides nothing with autonegotiation off";
    // The next check finds the forced link synchronised and valid.
    EXPECT_EQ(zuvo_check_for_serdes_link_generic(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_TRUE(hw_.mac.serdes_has_link);
}

INSTANTIATE_TEST_SUITE_P(Modes, ZuvoLink, ::testing::Values(simcard::Mode::Mapped, simcard::Mode::Requests),
                         simcard::ModeName);

}  // namespace

}  // namespace module0_zuvo_link_test
