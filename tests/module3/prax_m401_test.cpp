// The first generation's shared code against the simulated "m401" card: the operation set by device role and
// silicon revision, both resets, link modes, link set-up and check against a link partner, flow control, the older
// pool and VLAN layouts and the analog window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "m402.h"
#include "module3.h"
#include "prax_api.h"
#include "prax_osdep.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekflash.h"
#include "vekndi.h"
#include "vekgeneric.h"
#include "vekmemory.h"
#include "vekos.h"

namespace module3_prax_m401_test {

namespace {

constexpr const char *kPort0 = "0000:07:00.0";
constexpr u16 kBackplane = 0x4A80;

// A small NVM: the LAN sections at 0x60 and 0x68 with the ports' MAC addresses, no other pointers.
std::vector<u16> Image() {
    std::vector<u16> image(2048, 0xFFFF);
    for (u16 i = 0; i < 0x40; ++i) image[i] = 0;
    for (u16 p = 0x03; p <= 0x0F; ++p) image[p] = 0xFFFF;
    for (int port = 0; port < 2; ++port) {
        const u16 s = static_cast<u16>(0x60 + 8 * port);
        image[0x09 + port] = s;
        image[s] = 3;
        image[s + 1] = 0x1B02;
        image[s + 2] = 0x9E21;
        image[s + 3] = static_cast<u16>(0x3052 + port * 0x100);
    }
    return image;
}

using simcard::Mode;
using simcard::ModeName;

class PraxM401 : public simcard::SimCardTest {
  protected:
    // One function of the card with `partner` (a JSON object, or empty) on its link; `faults` a JSON object body.
    void Start(u16 device = kBackplane, u8 revision = 1, const std::string &partner = "",
               const std::string &faults = "", const std::string &extra = "") {
        WriteNvm(image_, "prax401");
        char id[8];
        std::snprintf(id, sizeof id, "0x%04X", device);
        std::string function = std::string(R"({"location": ")") + kPort0 + R"(", "vendor": "0xC41A", "device": ")" +
                               id + R"(", "model": "m401", "nvm": ")" + nvm_path_ +
                               R"(", "bars": [{"type": "mem32", "size": "0x40000"}])";
        if (!partner.empty()) function += R"(, "link_partner": )" + partner;
        if (!faults.empty()) function += R"(, "faults": {)" + faults + "}";
        function += extra;
        ASSERT_NO_FATAL_FAILURE(LoadInMode(R"({"functions": [)" + function + "}]}"));
        VEK_ADAPTER_STRUCTURE *adapter = nullptr;
        ASSERT_NO_FATAL_FAILURE(StandIn(kPort0, _VekMakePciLocation(0, 7, 0, 0), &adapter));
        std::memset(static_cast<void *>(&hw_), 0, sizeof hw_);
        hw_.hw_addr = static_cast<u8 *>(adapter->RegisterSet);
        hw_.back = adapter;
        hw_.adapter_stopped = TRUE;
        hw_.device_id = device;
        hw_.vendor_id = PRAX_VENDOR_ID;
        hw_.revision_id = revision;
        hw_.fc.disable_fc_autoneg = TRUE;
        hw_.force_full_reset = TRUE;
        init_status_ = prax_init_shared_code(&hw_);
        if (hw_.phy.ops.init != nullptr) phy_status_ = hw_.phy.ops.init(&hw_);
        hw_.eeprom.semaphore_delay = 0;
        eeprom_status_ = prax_init_eeprom_params(&hw_);
        hw_.eeprom.semaphore_delay = 0;
        hw_.phy.media_type = prax_get_media_type(&hw_);
    }

    u32 Reg(u32 offset) {
        UINT32 value = 0;
        VekReadMacRegister32(static_cast<VEK_ADAPTER_HANDLE>(hw_.back), offset, &value);
        return value;
    }
    void Write(u32 offset, u32 value) { VekWriteMacRegister32(static_cast<VEK_ADAPTER_HANDLE>(hw_.back), offset, value); }

    static int Count(const std::string &prefix) {
        int n = 0;
        for (const std::string &line : sim::m402_log(kPort0)) n += line.rfind(prefix, 0) == 0;
        return n;
    }

    std::vector<u16> image_ = Image();
    prax_hw hw_{};
    s32 init_status_ = -1, phy_status_ = -1, eeprom_status_ = -1;
};

// ---- Set-up by role and revision ----------------------------------------------------------------------------------

TEST_P(PraxM401, TheOpenInstallsTheRolesOperations) {
    struct Case {
        u16 device;
        prax_media_type media;
        u32 layer;  // with the card's backplane link mode (KX4 and KX advertised)
    };
    const Case cases[] = {
        {0x4A80, prax_media_type_backplane, 0x280}, {0x4A82, prax_media_type_cx4, 0x280},
        {0x4A84, prax_media_type_fiber, 0x40},      {0x4A86, prax_media_type_fiber, 0x10},
        {0x4A87, prax_media_type_fiber, 0x8},       {0x4A89, prax_media_type_fiber, 0x40},
        {0x4A8B, prax_media_type_copper, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        ASSERT_NO_FATAL_FAILURE(Start(c.device));
        EXPECT_EQ(init_status_, PRAX_SUCCESS);
        EXPECT_EQ(hw_.mac.type, prax_mac_m401EB);
        EXPECT_EQ(hw_.mac.ops.reset_hw, prax_reset_hw_m401);
        EXPECT_EQ(hw_.mac.num_rar_entries, 16u);
        EXPECT_EQ(hw_.mac.max_rx_queues, 64u);
        EXPECT_EQ(hw_.mac.max_tx_queues, 32u);
        EXPECT_EQ(hw_.mac.ops.set_vlvf, nullptr);
        EXPECT_EQ(hw_.mac.ops.set_fw_drv_ver, nullptr);
        EXPECT_EQ(prax_get_media_type(&hw_), c.media);
        if (c.media != prax_media_type_copper) {
            EXPECT_EQ(prax_get_supported_physical_layer(&hw_), c.layer);
            EXPECT_EQ(hw_.mac.ops.setup_link, prax_setup_mac_link_m401);
        } else {
            EXPECT_EQ(hw_.mac.ops.setup_link, prax_setup_copper_link_m401);
        }
    }
    ASSERT_NO_FATAL_FAILURE(Start(kBackplane, 0));
    EXPECT_EQ(hw_.mac.ops.reset_hw, prax_reset_hw_rev_0_m401);
}

TEST_P(PraxM401, LinkModesGiveTheirCapabilitiesAndLayers) {
    struct Case {
        u32 autoc;
        s32 status;
        prax_link_speed speed;
        BOOLEAN autoneg;
        u32 layer;
    };
    const Case cases[] = {
        {0x00000200, PRAX_SUCCESS, PRAX_SPEED_1G_FULL, FALSE, 0x200},
        {0x00000000, PRAX_SUCCESS, PRAX_SPEED_1G_FULL, FALSE, 0x400},
        {0x00002100, PRAX_SUCCESS, PRAX_SPEED_10G_FULL, FALSE, 0x100},
        {0x00002080, PRAX_SUCCESS, PRAX_SPEED_10G_FULL, FALSE, 0x80},
        {0x00004000, PRAX_SUCCESS, PRAX_SPEED_1G_FULL, TRUE, 0x400},
        {0x80008000, PRAX_SUCCESS, PRAX_SPEED_10G_FULL, TRUE, 0x80},
        {0xC000C000, PRAX_SUCCESS, PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL, TRUE, 0x280},
        {0xC0006000, PRAX_FAIL_LINK_SET_UP, 0, FALSE, 0},
    };
    ASSERT_NO_FATAL_FAILURE(Start());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.autoc);
        hw_.mac.orig_link_settings_stored = FALSE;
        Write(PRAX_AUTOC, c.autoc);
        prax_link_speed speed = 0;
        BOOLEAN autoneg = FALSE;
        EXPECT_EQ(prax_get_link_capabilities(&hw_, &speed, &autoneg), c.status);
        if (c.status == PRAX_SUCCESS) {
            EXPECT_EQ(speed, c.speed);
            EXPECT_EQ(autoneg, c.autoneg);
        }
        EXPECT_EQ(prax_get_supported_physical_layer(&hw_), c.layer);
        if (c.status != PRAX_SUCCESS) {
            EXPECT_EQ(prax_setup_link(&hw_, PRAX_SPEED_10G_FULL, FALSE), PRAX_FAIL_LINK_SET_UP);
            EXPECT_EQ(Reg(PRAX_AUTOC), c.autoc);  // no restart written
        }
    }
}

// ---- Resets -------------------------------------------------------------------------------------------------------

TEST_P(PraxM401, ResetsByRevision) {
    // Revision 0: ten master-disable and reset cycles, no analog access; the MAC address read back.
    ASSERT_NO_FATAL_FAILURE(Start(kBackplane, 0));
    sim::m402_clear_log(kPort0);
    EXPECT_EQ(prax_reset_hw(&hw_), PRAX_SUCCESS);
    EXPECT_EQ(Count("master disable"), 10);
    EXPECT_EQ(Count("reset device"), 10);
    EXPECT_EQ(Count("analog"), 0);
    EXPECT_EQ(hw_.mac.perm_addr[0], 0x02);
    EXPECT_EQ(hw_.mac.perm_addr[5], 0x30);
    EXPECT_TRUE(hw_.mac.orig_link_settings_stored);
    EXPECT_EQ(hw_.mac.orig_autoc, 0xC0008000u);

    // Later silicon: one reset, the analog register 0x24 looked at; a changed link mode is put back on the next.
    ASSERT_NO_FATAL_FAILURE(Start(kBackplane, 1));
    sim::m402_clear_log(kPort0);
    EXPECT_EQ(prax_reset_hw(&hw_), PRAX_SUCCESS);
    EXPECT_EQ(Count("master disable"), 1);  // the stop's own
    EXPECT_EQ(Count("reset device"), 1);
    EXPECT_EQ(Count("analog read 0x24"), 1);
    Write(PRAX_AUTOC, 0x80008000);
    EXPECT_EQ(prax_reset_hw(&hw_), PRAX_SUCCESS);
    EXPECT_EQ(Reg(PRAX_AUTOC), 0xC0008000u);
    EXPECT_EQ(Reg(0x110B0) & 0x00240240u, 0u);

    // A reset that never ends: -15, the reset still finished.
    for (u8 revision : {0, 1}) {
        SCOPED_TRACE(revision);
        ASSERT_NO_FATAL_FAILURE(Start(kBackplane, revision, "", R"("reset_stuck": true)"));
        EXPECT_EQ(prax_reset_hw(&hw_), PRAX_FAIL_RESET);
        EXPECT_TRUE(hw_.mac.orig_link_settings_stored);
    }
}

TEST_P(PraxM401, AnalogRegistersRoundTripThroughTheWindow) {
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(prax_write_analog_reg8(&hw_, 0x0B, 0xA5), PRAX_SUCCESS);
    u8 value = 0;
    EXPECT_EQ(prax_read_analog_reg8(&hw_, 0x0B, &value), PRAX_SUCCESS);
    EXPECT_EQ(value, 0xA5);
    // Bit 0x10 of register 0x24 makes the reset clear it and the high nibbles of 0x0B-0x0D.
    EXPECT_EQ(prax_write_analog_reg8(&hw_, 0x24, 0x31), PRAX_SUCCESS);
    EXPECT_EQ(prax_reset_hw(&hw_), PRAX_SUCCESS);
    EXPECT_EQ(prax_read_analog_reg8(&hw_, 0x24, &value), PRAX_SUCCESS);
    EXPECT_EQ(value, 0x21);
    EXPECT_EQ(prax_read_analog_reg8(&hw_, 0x0B, &value), PRAX_SUCCESS);
    EXPECT_EQ(value, 0x05);
    // The register field is eight bits: register 0x10B would be a read of 0x0B, its write nothing at all.
    EXPECT_EQ(prax_write_analog_reg8(&hw_, 0x10B, 0x5A), PRAX_FAIL_BAD_PARAMETER);
    EXPECT_EQ(prax_read_analog_reg8(&hw_, 0x0B, &value), PRAX_SUCCESS);
    EXPECT_EQ(value, 0x05);
    value = 0x77;
    EXPECT_EQ(prax_read_analog_reg8(&hw_, 0x10B, &value), PRAX_FAIL_BAD_PARAMETER);
    EXPECT_EQ(value, 0x77);
}

// ---- Link -----------------------------------------------------------------------------------------------------------

TEST_P(PraxM401, LinkComesUpAgainstThePartnerAtItsSpeed) {
    struct Case {
        const char *partner;
        prax_link_speed speed;
    };
    const Case cases[] = {{"{}", PRAX_SPEED_10G_FULL}, {R"({"speeds": ["1g"]})", PRAX_SPEED_1G_FULL}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.partner);
        ASSERT_NO_FATAL_FAILURE(Start(kBackplane, 1, c.partner));
        ASSERT_EQ(prax_reset_hw(&hw_), PRAX_SUCCESS);
        EXPECT_EQ(prax_setup_link(&hw_, PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL, TRUE), PRAX_SUCCESS);
        prax_link_speed speed = 0;
        BOOLEAN up = FALSE;
        EXPECT_EQ(prax_check_link(&hw_, &speed, &up, TRUE), PRAX_SUCCESS);
        EXPECT_TRUE(up);
        EXPECT_EQ(speed, c.speed);
    }
    // Only 1 Gb/s asked for: the advertisement loses its 10 Gb/s bit.
    ASSERT_NO_FATAL_FAILURE(Start(kBackplane, 1, "{}"));
    EXPECT_EQ(prax_setup_link(&hw_, PRAX_SPEED_1G_FULL, TRUE), PRAX_SUCCESS);
    EXPECT_EQ(Reg(PRAX_AUTOC) & 0xC0000000u, 0x40000000u);
    // Without a partner the wait for auto-negotiation ends with -14.
    ASSERT_NO_FATAL_FAILURE(Start(kBackplane, 1));
    EXPECT_EQ(prax_setup_link(&hw_, PRAX_SPEED_10G_FULL, TRUE), PRAX_FAIL_AUTONEG_INCOMPLETE);
}

// A link that shows up on the last re-read of the wait is reported up: right after a restart the link is down,
// and a wait of one re-read finds it.
TEST_P(PraxM401, TheLastReReadOfTheWaitDecides) {
    ASSERT_NO_FATAL_FAILURE(Start(kBackplane, 1, "{}"));
    ASSERT_EQ(prax_reset_hw(&hw_), PRAX_SUCCESS);
    Write(PRAX_AUTOC, Reg(PRAX_AUTOC) | 0x1000);  // negotiation restarted
    prax_link_speed speed = 0;
    BOOLEAN up = TRUE;
    ASSERT_EQ(prax_check_link(&hw_, &speed, &up, FALSE), PRAX_SUCCESS);
    EXPECT_FALSE(up);
    hw_.mac.max_link_up_time = 1;
    ASSERT_EQ(prax_check_link(&hw_, &speed, &up, TRUE), PRAX_SUCCESS);
    EXPECT_TRUE(up);
    EXPECT_EQ(speed, PRAX_SPEED_10G_FULL);
}

TEST_P(PraxM401, FlowControlAtOneGigabitSendsPauseOnly) {
    struct Case {
        const char *partner;
        prax_fc_mode requested, current;
    };
    const Case cases[] = {
        {R"({"speeds": ["1g"]})", prax_fc_full, prax_fc_tx_pause},
        {R"({"speeds": ["1g"]})", prax_fc_rx_pause, prax_fc_none},
        {"{}", prax_fc_full, prax_fc_full},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.partner);
        ASSERT_NO_FATAL_FAILURE(Start(kBackplane, 1, c.partner));
        ASSERT_EQ(prax_setup_link(&hw_, PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL, TRUE), PRAX_SUCCESS);
        hw_.fc.requested_mode = c.requested;
        hw_.fc.current_mode = c.requested;
        hw_.fc.pause_time = 0x680;
        hw_.fc.high_water[0] = 0x40;
        hw_.fc.low_water[0] = 0x20;
        ASSERT_EQ(prax_fc_enable(&hw_), PRAX_SUCCESS);
        EXPECT_EQ(hw_.fc.current_mode, c.current);
        const bool rx = c.current == prax_fc_rx_pause || c.current == prax_fc_full;
        const bool tx = c.current == prax_fc_tx_pause || c.current == prax_fc_full;
        EXPECT_EQ(Reg(0x5080) & 0xE000u, rx ? 0xA000u : 0x2000u);
        EXPECT_EQ(Reg(0x3D00) & 0x8u, tx ? 0x8u : 0u);
        EXPECT_EQ(Reg(0x3220), tx ? 0x80008000u : 0u);
        EXPECT_EQ(Reg(0x3260), tx ? 0x80010000u : 0u);
        EXPECT_EQ(Reg(0x3228), 0u);
    }
}

// ---- Pools and VLANs ------------------------------------------------------------------------------------------------

TEST_P(PraxM401, PoolsAndVlansUseTheOlderLayouts) {
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(prax_clear_vfta(&hw_), PRAX_SUCCESS);
    EXPECT_EQ(prax_set_vfta(&hw_, 100, 3, TRUE, FALSE), PRAX_SUCCESS);
    EXPECT_EQ(Reg(0xA20C), 0x00030000u);
    EXPECT_EQ(Reg(0xA00C), 0x10u);
    EXPECT_EQ(prax_set_vfta(&hw_, 100, 3, FALSE, FALSE), PRAX_SUCCESS);
    EXPECT_EQ(Reg(0xA00C), 0u);
    EXPECT_EQ(prax_set_vfta(&hw_, 4096, 3, TRUE, FALSE), PRAX_FAIL_BAD_PARAMETER);
    EXPECT_EQ(prax_set_vfta(&hw_, 4095, 0xF, TRUE, FALSE), PRAX_SUCCESS);  // the fourth plane, last word
    EXPECT_EQ(Reg(0xA200 + 4 * (3 * 128 + 127)), 0xF0000000u);
    EXPECT_EQ(prax_clear_vfta(&hw_), PRAX_SUCCESS);
    EXPECT_EQ(Reg(0xA200 + 4 * (3 * 128 + 127)), 0u);
    EXPECT_EQ(Reg(0xA1FC), 0u);

    const u32 rah1 = Reg(PRAX_RAH0 + 8);
    EXPECT_EQ(prax_set_vmdq(&hw_, 1, 0x15), PRAX_SUCCESS);
    EXPECT_EQ(Reg(PRAX_RAH0 + 8), (rah1 & ~0x003C0000u) | 0x00140000u);
    EXPECT_EQ(prax_clear_vmdq(&hw_, 1, 0), PRAX_SUCCESS);
    EXPECT_EQ(Reg(PRAX_RAH0 + 8), rah1 & ~0x003C0000u);
    EXPECT_EQ(prax_set_vmdq(&hw_, 16, 1), PRAX_FAIL_BAD_ARGUMENT);
    EXPECT_EQ(prax_clear_vmdq(&hw_, 16, 1), PRAX_FAIL_BAD_ARGUMENT);
}

TEST_P(PraxM401, StartClearsRelaxedOrderingAndSetsTheCompletionTimeOut) {
    ASSERT_NO_FATAL_FAILURE(Start());
    for (u32 q = 0; q < 16; ++q) {
        Write(0x7200 + 4 * q, 0xFFFFFFFF);
        Write(0x2200 + 4 * q, 0xFFFFFFFF);
    }
    Write(0x11000, 0x10000);
    EXPECT_EQ(prax_start_hw(&hw_), PRAX_SUCCESS);
    EXPECT_EQ(Reg(0x7200 + 4 * 15), 0xFFFFF7FFu);
    EXPECT_EQ(Reg(0x2200 + 4 * 15), 0xFFFF5FFFu);
    EXPECT_EQ(Reg(0x11000), 0x1000u);
    prax_enable_relaxed_ordering(&hw_);
    EXPECT_EQ(Reg(0x7200), 0xFFFFFFFFu);
    EXPECT_EQ(Reg(0x2200 + 4 * 15), 0xFFFFFFFFu);
}

// The copper id that confirms a link on the PHY: a MAC link the PHY has not negotiated (MAC loopback, no partner)
// is reported down after the PHY's 50 reads; the other copper id takes the MAC's word; with a partner both are up.
TEST_P(PraxM401, OneCopperIdConfirmsTheLinkOnThePhy) {
    struct Case {
        u16 device;
        const char *partner;
        bool up;
    };
    const Case cases[] = {{0x4A8A, "", false}, {0x4A8B, "", true}, {0x4A8A, "{}", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.device) + " " + c.partner);
        ASSERT_NO_FATAL_FAILURE(Start(c.device, 1, c.partner));
        EXPECT_EQ(hw_.phy.type, prax_phy_tn);
        EXPECT_EQ(hw_.mac.ops.setup_link, prax_setup_copper_link_m401);
        if (c.partner[0] != 0) {
            ASSERT_EQ(prax_setup_link(&hw_, PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL, TRUE), PRAX_SUCCESS);
            sim::advance_ns(10'000'000);
        } else {
            Write(0x4240, Reg(0x4240) | 0x8000);  // MAC loopback, link forced
            Write(PRAX_AUTOC, Reg(PRAX_AUTOC) | 0x1);
        }
        prax_link_speed speed = 0;
        BOOLEAN up = !c.up;
        EXPECT_EQ(prax_check_link(&hw_, &speed, &up, FALSE), PRAX_SUCCESS);
        EXPECT_EQ(up, c.up ? TRUE : FALSE);
    }
}

// ---- The SFP+ cage behind the PHY --------------------------------------------------------------------------------

// The fibre id with its module behind the PHY: identification through the PHY's registers, the module's initialisation
// list in the NVM, the layer from the module, the link through the PHY and the MAC.
TEST_P(PraxM401, TheModuleBehindThePhyIsReadThroughItAndTheLinkComesUp) {
    constexpr u16 kPhySfp = 0x4A88;
    image_[0x2B] = 0x100;  // the initialisation lists: SR (type 1) at 0x110
    image_[0x101] = prax_sfp_type_sr;
    image_[0x102] = 0x110;
    ASSERT_NO_FATAL_FAILURE(Start(kPhySfp, 1, "{}", "", R"(, "module": "sr")"));
    EXPECT_EQ(hw_.phy.type, prax_phy_nl);
    EXPECT_EQ(phy_status_, PRAX_SUCCESS);
    EXPECT_EQ(hw_.phy.sfp_type, prax_sfp_type_sr);
    EXPECT_EQ(hw_.phy.ops.reset, prax_reset_phy_nl);
    EXPECT_EQ(prax_get_supported_physical_layer(&hw_), 0x40u);
    u8 byte = 0;
    EXPECT_EQ(prax_read_i2c_eeprom(&hw_, 0, &byte), PRAX_SUCCESS);
    EXPECT_EQ(byte, sim::m402_module_page(kPort0, false)->bytes()[0]);
    EXPECT_EQ(hw_.phy.ops.read_i2c_sff8472(&hw_, 95, &byte), PRAX_SUCCESS);
    EXPECT_EQ(byte, sim::m402_module_page(kPort0, true)->bytes()[95]);
    prax_link_speed speed = 0;
    BOOLEAN up = FALSE;
    EXPECT_EQ(prax_check_link(&hw_, &speed, &up, TRUE), PRAX_SUCCESS);
    EXPECT_TRUE(up);
    EXPECT_EQ(speed, PRAX_SPEED_10G_FULL);

    // No partner: the PHY's link is not good, the speed left alone.
    ASSERT_NO_FATAL_FAILURE(Start(kPhySfp, 1, "", "", R"(, "module": "sr")"));
    hw_.mac.max_link_up_time = 2;
    speed = 0x1234;
    up = TRUE;
    EXPECT_EQ(prax_check_link(&hw_, &speed, &up, TRUE), PRAX_SUCCESS);
    EXPECT_FALSE(up);
    EXPECT_EQ(speed, 0x1234u);

    // A module without an initialisation list is refused; an empty cage fails the read through the PHY.
    image_[0x2B] = 0;
    ASSERT_NO_FATAL_FAILURE(Start(kPhySfp, 1, "{}", "", R"(, "module": "sr")"));
    EXPECT_EQ(phy_status_, PRAX_FAIL_MODULE_UNSUPPORTED);
    ASSERT_NO_FATAL_FAILURE(Start(kPhySfp, 1, "{}"));
    EXPECT_EQ(prax_read_i2c_eeprom(&hw_, 0, &byte), PRAX_FAIL_MODULE_ABSENT);
    // The read through the PHY is the PHY's alone.
    ASSERT_NO_FATAL_FAILURE(Start(kBackplane));
    EXPECT_EQ(prax_read_i2c_phy_m401(&hw_, 0xA0, 0, &byte), PRAX_FAIL_PHY);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Modes, PraxM401, ::testing::Values(Mode::Mapped, Mode::Requests), ModeName);

// ---- Through the adapter layer ------------------------------------------------------------------------------------

class Module3First : public ::testing::Test {
  protected:
    // One function of a first-generation card of silicon revision `revision`; `faults` a JSON object body.
    void Load(u8 revision, const std::string &faults = "", const std::string &partner = "{}",
              const std::string &bars = R"([{"type": "mem32", "size": "0x40000"}])", const std::string &extra = "") {
        const std::vector<u16> image = Image();
        dir_ = (std::filesystem::temp_directory_path() / ("m401-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        const std::string nvm = dir_ + "/nvm.bin";
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
        sim::load_machine(std::string(R"({"functions": [{"location": ")") + kPort0 +
                          R"(", "vendor": "0xC41A", "device": "0x4A80", "revision": ")" + std::to_string(revision) +
                          R"(", "model": "m401", "nvm": ")" + nvm +
                          R"(", "bars": )" + bars + R"(, "link_partner": )" + partner +
                          R"(, "faults": {)" + faults + "}" + extra + "}]}");
        ConnectFresh();
        ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 7, 0, 0), nullptr, &handle_, 0x60000000), VEK_SUCCESS);
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override {
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) {
            if (entry != nullptr) VekReleaseAdapter(entry);
        }
        VekDisableMapMemoryToUserSpace();
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        handle_ = nullptr;
    }
    u32 Reg(u32 offset) {
        UINT32 value = 0;
        VekReadMacRegister32(handle_, offset, &value);
        return value;
    }
    static int Count(const std::string &line) {
        const std::vector<std::string> log = sim::m402_log(kPort0);
        return static_cast<int>(std::count(log.begin(), log.end(), line));
    }
    static VEK_LINK_SETTINGS Settings(VEK_LOOPBACK_MODE loopback) {
        VEK_LINK_SETTINGS settings{};
        settings.Size = sizeof settings;
        settings.AutoNegEnabled = TRUE;
        settings.AutoNegAdvertisedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL);
        settings.ForcedSpeedDuplex = VEK_SPEED_DUPLEX_INVALID;
        settings.LoopbackMode = loopback;
        return settings;
    }

    std::string dir_;
    VEK_ADAPTER_HANDLE handle_ = nullptr;
};

// The adapter's reset by revision: ten master-disable and reset cycles on revision 0 and no analog access; one
// that never ends is the reset failure.
TEST_F(Module3First, AdapterResetByRevision) {
    for (const bool stuck : {false, true}) {
        for (const u8 revision : {0, 1}) {
            SCOPED_TRACE(std::to_string(stuck) + " revision " + std::to_string(revision));
            ASSERT_NO_FATAL_FAILURE(Load(revision, stuck ? R"("reset_stuck": true)" : ""));
            sim::m402_clear_log(kPort0);
            EXPECT_EQ(VekResetAdapter(handle_), stuck ? VEK_ADAPTER_RESET_FAILED : VEK_SUCCESS);
            if (revision == 0 && !stuck) {
                // The adapter's own device reset first, then the shared code's ten cycles with no analog access
                // (the loopback set-up after them reads the analog registers).
                EXPECT_EQ(Count("master disable"), 10);
                EXPECT_EQ(Count("reset device"), 11);
                const std::vector<std::string> log = sim::m402_log(kPort0);
                const auto last_reset = std::find(log.rbegin(), log.rend(), "reset device").base();
                EXPECT_EQ(std::count_if(log.begin(), last_reset,
                                        [](const std::string &line) { return line.rfind("analog", 0) == 0; }),
                          0);
            }
            EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
            TearDown();
        }
    }
}

// The generation's link modes write and read back; the MAC and transceiver loopbacks apply and revert.
TEST_F(Module3First, LinkModesAndLoopbacksApplyAndRevert) {
    ASSERT_NO_FATAL_FAILURE(Load(1));
    ASSERT_EQ(VekResetAdapter(handle_), VEK_SUCCESS);
    VEK_LINK_MODE modes[8] = {};
    UINT32 count = 8;
    ASSERT_EQ(VekGetSupportedLinkModes(handle_, modes, &count), VEK_SUCCESS);
    ASSERT_EQ(count, 8u);
    const u32 autoc = Reg(0x42A0);
    for (UINT32 i = 0; i < count; ++i) {
        EXPECT_EQ(static_cast<UINT32>(modes[i]), 6 + i);  // in id order
        ASSERT_EQ(VekSetLinkMode(handle_, modes[i]), VEK_SUCCESS);
        EXPECT_EQ(VekGetLinkMode(handle_), modes[i]) << "mode " << modes[i];
    }
    ASSERT_EQ(VekWriteMacRegister32(handle_, 0x42A0, autoc), VEK_SUCCESS);
    _VekPraxShared(handle_)->mac.orig_autoc = autoc;

    for (const VEK_LOOPBACK_MODE mode : {VEK_LOOPBACK_MODE_MAC, VEK_LOOPBACK_MODE_TRANSCEIVER}) {
        SCOPED_TRACE(mode);
        const u32 hlreg0 = Reg(0x4240);
        VEK_LINK_SETTINGS settings = Settings(mode);
        VEK_LINK_STATE state{};
        ASSERT_EQ(VekResetLink(handle_, &settings, &state), VEK_SUCCESS);
        EXPECT_EQ(state.LoopbackMode, mode);
        EXPECT_TRUE(state.LinkEstablished);
        VEK_LINK_SETTINGS none = Settings(VEK_LOOPBACK_MODE_NONE);
        ASSERT_EQ(VekResetLink(handle_, &none, &state), VEK_SUCCESS);
        EXPECT_EQ(state.LoopbackMode, VEK_LOOPBACK_MODE_NONE);
        EXPECT_EQ(Reg(0x4240), hlreg0);
        EXPECT_EQ(Reg(0x42A0) & 0xE001u, autoc & 0xE001u);
    }
    // MAC loopback asked for twice keeps the transmit front end off (analog register 0x24 bit 4) while it lasts;
    // leaving it turns the front end on again.
    const auto front_end_off = [&] {
        u8 value = 0;
        EXPECT_EQ(prax_read_analog_reg8(_VekPraxShared(handle_), 0x24, &value), PRAX_SUCCESS);
        return (value & 0x10) != 0;
    };
    VEK_LINK_SETTINGS mac = Settings(VEK_LOOPBACK_MODE_MAC);
    for (int time = 0; time < 2; ++time) {
        ASSERT_EQ(VekResetLink(handle_, &mac, nullptr), VEK_SUCCESS);
        EXPECT_TRUE(front_end_off()) << time;
    }
    VEK_LINK_SETTINGS none = Settings(VEK_LOOPBACK_MODE_NONE);
    ASSERT_EQ(VekResetLink(handle_, &none, nullptr), VEK_SUCCESS);
    EXPECT_FALSE(front_end_off());
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

// The first generation's flash sits in the device's second memory BAR: the open identifies the part over FLA and
// maps the window there; reads give the part's bytes, and a byte written while writes are enabled reaches it.
TEST_F(Module3First, TheFlashIsReachedThroughTheSecondMemoryBar) {
    const std::string image = (std::filesystem::temp_directory_path() / ("m401-flash-" + std::to_string(::getpid()))).string();
    std::vector<char> bytes(0x20000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37 + 5);
    std::ofstream(image, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_NO_FATAL_FAILURE(Load(1, "", "{}", R"([{"type": "mem32", "size": "0x40000"}, {"type": "mem32", "size": "0x10000"}])",
                                 R"(, "flash": {"chip": "family128k", "image": ")" + image + R"("})"));
    EXPECT_NE(handle_->FlashInfo.FlashAddress, 0u);
    UINT32 size = 0;
    EXPECT_EQ(VekGetFlashSize(handle_, &size), VEK_SUCCESS);
    EXPECT_EQ(size, 0x10000u);  // the window the NVM declares (none: 64 KB)
    EXPECT_EQ(handle_->FlashInfo.ActualFlashSize, 0x20000u);
    for (const UINT32 at : {0x0u, 0x1234u, 0xFFFFu}) {
        UINT8 byte = 0;
        ASSERT_EQ(VekReadFlash8(handle_, at, &byte), VEK_SUCCESS);
        EXPECT_EQ(byte, static_cast<UINT8>(bytes[at])) << at;
    }
    UINT32 word = 0;
    ASSERT_EQ(VekReadFlash32(handle_, 0x100, &word), VEK_SUCCESS);
    EXPECT_EQ(word, static_cast<UINT8>(bytes[0x100]) | static_cast<UINT8>(bytes[0x101]) << 8 |
                        static_cast<UINT8>(bytes[0x102]) << 16 | static_cast<UINT32>(static_cast<UINT8>(bytes[0x103])) << 24);
    // A program only clears bits: 0x00 reaches any byte.
    ASSERT_EQ(handle_->NdiFunctions.VekFuncFlashWriteEnable(handle_), VEK_SUCCESS);
    ASSERT_EQ(VekWriteFlash8(handle_, 0x2000, 0x00), VEK_SUCCESS);
    UINT8 byte = 0xFF;
    ASSERT_EQ(VekReadFlash8(handle_, 0x2000, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0x00);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    std::error_code ignored;
    std::filesystem::remove(image, ignored);
}

}  // namespace

}  // namespace module3_prax_m401_test
