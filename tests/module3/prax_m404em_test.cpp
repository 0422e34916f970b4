// The fourth generation's SoC variants against the simulated "m404x" and "m404a" cards: the internal PHY's
// registers over the side band (the register pair and the firmware's command), and the SoC-a PHY token that the
// semaphores take from the firmware.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include <unistd.h>

#include "eeprom_phy.h"
#include "m402.h"
#include "mdio_phy.h"
#include "module3.h"
#include "prax_api.h"
#include "prax_osdep.h"
#include "simapi.h"
#include "simcard.h"
#include "spi_flash.h"
#include "platform.h"
#include "vekcodes.h"
#include "vekgeneric.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vekphy.h"

namespace module3_prax_m404em_test {

namespace {

constexpr const char *kPort0 = "0000:0a:00.0";
constexpr size_t kFlashWords = 0x20000 / 2;
constexpr u32 kSwFwSyncSocA = 0x15F78, kSwFwSync = 0x10160;
constexpr u32 kTokenBit = 0x40000000;

using simcard::Mode;
using simcard::ModeName;

class PraxSoc : public simcard::SimCardTest {
  protected:
    // A one-function card of `model` with device id `device`; `faults` are the function's fault switches.
    void Start(const char *model, u16 device, const std::string &faults = "", const std::string &extra = "") {
        std::vector<u16> flash(kFlashWords, 0xFFFF);
        flash[0] = 0x0040;  // a valid shadow-RAM bank
        WriteNvm(flash, model);
        char id[8];
        std::snprintf(id, sizeof id, "0x%04X", device);
        const std::string machine = std::string(R"({"functions": [{"location": ")") + kPort0 +
                                    R"(", "vendor": "0xC41A", "device": ")" + id + R"(", "model": ")" + model +
                                    R"(", "revision": "0x01", "flash": {"chip": "family128k", "image": ")" + nvm_path_ +
                                    R"("}, "bars": [{"type": "mem32", "size": "0x80000"}], "faults": {)" + faults +
                                    "}" + extra + "}]}";
        ASSERT_NO_FATAL_FAILURE(LoadInMode(machine));
        VEK_ADAPTER_STRUCTURE *adapter = nullptr;
        ASSERT_NO_FATAL_FAILURE(StandIn(kPort0, _VekMakePciLocation(0, 10, 0, 0), &adapter));
        std::memset(static_cast<void *>(&hw_), 0, sizeof hw_);
        hw_.hw_addr = static_cast<u8 *>(adapter->RegisterSet);
        hw_.back = adapter;
        hw_.device_id = device;
        hw_.vendor_id = PRAX_VENDOR_ID;
        hw_.revision_id = 1;
        (void)prax_set_mac_type(&hw_);
        // The generation's own operations and the semaphores of the variant.
        ASSERT_EQ(prax_init_ops_M404(&hw_), PRAX_SUCCESS);
        if (hw_.mac.type == prax_mac_M404EM_a) {
            hw_.mac.ops.acquire_swfw_sync = prax_acquire_swfw_sync_M404a;
            hw_.mac.ops.release_swfw_sync = prax_release_swfw_sync_M404a;
        } else {
            hw_.mac.ops.acquire_swfw_sync = prax_acquire_swfw_sync_M404em;
            hw_.mac.ops.release_swfw_sync = prax_release_swfw_sync_M404em;
        }
        sim::m402_clear_log(kPort0);
    }

    // The software bits of SW_FW_SYNC; the read takes the register semaphore, which is given back at once.
    u32 SyncBits() {
        const u32 offset = hw_.mac.type == prax_mac_M404EM_a ? kSwFwSyncSocA : kSwFwSync;
        const u32 value = PRAX_READ_REG(&hw_, offset);
        EXPECT_EQ(value & PRAX_GSSR_REGSMP, 0u);
        PRAX_WRITE_REG(&hw_, offset, value & ~PRAX_GSSR_REGSMP);
        return value & 0x1C0F;
    }

    static std::vector<std::string> Log(const std::string &prefix) {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m402_log(kPort0))
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        return lines;
    }

    prax_hw hw_{};
};

using Read = s32 (*)(prax_hw *, u32, u32, u32 *);
using Write = s32 (*)(prax_hw *, u32, u32, u32);

// Each path writes and reads back the internal PHY's registers; port 1's copy (0x4000 above) is a register of
// its own; the register path holds both PHY semaphore bits for the access and gives them back.
// The fourth generation's receive priority map: three bits per user priority of 0x3020.
TEST_P(PraxSoc, PriorityMapReadsThreeBitsPerPriority) {
    ASSERT_NO_FATAL_FAILURE(Start("m404", 0x4AD0));
    ASSERT_EQ(hw_.mac.ops.get_rtrup2tc, prax_dcb_get_rtrup2tc_generic);
    PRAX_WRITE_REG(&hw_, 0x3020, 0xFAC688u);  // priorities 0-7 to classes 0, 1, 2, 3, 4, 5, 6, 7
    u8 map[8] = {};
    prax_dcb_get_rtrup2tc(&hw_, map);
    for (u8 i = 0; i < 8; ++i) EXPECT_EQ(map[i], i);
}

TEST_P(PraxSoc, SideBandRegistersRoundTripOnEveryPath) {
    struct Case {
        const char *model;
        u16 device;
        Read read;
        Write write;
        const char *logged;  // the access as the card logs it
    };
    for (const Case c : {Case{"m404x", 0x4AE0, prax_read_kwtp_sb_reg_m404, prax_write_kwtp_sb_reg_m404, "sb write 0 0x0820C 0x12345678"},
                         Case{"m404a", 0x4AF2, prax_read_kwtp_sb_reg_m404, prax_write_kwtp_sb_reg_m404, "sb write 0 0x0820C 0x12345678"},
                         Case{"m404a", 0x4AF0, prax_read_kwtp_sb_reg_m404a, prax_write_kwtp_sb_reg_m404a, "hi sb write 0x820C 0x12345678"}}) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.device));
        ASSERT_NO_FATAL_FAILURE(Start(c.model, c.device));
        sim::SideBand &side_band = sim::m402_side_band(kPort0);
        side_band.preset(0, 0x420C, 0xA5A50001);
        ASSERT_EQ(c.write(&hw_, 0x820C, 0, 0x12345678), PRAX_SUCCESS);
        EXPECT_EQ(side_band.read(0, 0x820C), 0x12345678u);
        EXPECT_EQ(side_band.read(0, 0x420C), 0xA5A50001u);
        u32 value = 0;
        ASSERT_EQ(c.read(&hw_, 0x420C, 0, &value), PRAX_SUCCESS);
        EXPECT_EQ(value, 0xA5A50001u);
        ASSERT_EQ(c.read(&hw_, 0x820C, 0, &value), PRAX_SUCCESS);
        EXPECT_EQ(value, 0x12345678u);
        const std::vector<std::string> log = sim::m402_log(kPort0);
        EXPECT_EQ(std::count(log.begin(), log.end(), c.logged), 1);
        EXPECT_EQ(SyncBits(), 0u);
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
}

// A device type goes in the control register's top bits (the KX4 control of device 2).
TEST_P(PraxSoc, SideBandDeviceTypeSelectsItsOwnRegisters) {
    ASSERT_NO_FATAL_FAILURE(Start("m404x", 0x4AE2));
    ASSERT_EQ(prax_write_kwtp_sb_reg_m404(&hw_, 0x4C, 2, 0x80000700), PRAX_SUCCESS);
    EXPECT_EQ(sim::m402_side_band(kPort0).read(2, 0x4C), 0x80000700u);
    EXPECT_EQ(sim::m402_side_band(kPort0).read(0, 0x4C), 0u);
}

// A side band that stays busy or ends an access with its error bits gives -3 and no data, and gives the PHY
// semaphore bits back; so does an error reply of the firmware's command.
TEST_P(PraxSoc, SideBandFaultsFailWithoutDataAndReleaseTheSemaphore) {
    struct Case {
        const char *model;
        u16 device;
        const char *faults;
        Read read;
        Write write;
        bool write_fails;  // the firmware's write reply is not read back
    };
    for (const Case c : {Case{"m404x", 0x4AE0, R"("sb_stuck": true)", prax_read_kwtp_sb_reg_m404, prax_write_kwtp_sb_reg_m404, true},
                         Case{"m404x", 0x4AE0, R"("sb_error": true)", prax_read_kwtp_sb_reg_m404, prax_write_kwtp_sb_reg_m404, true},
                         Case{"m404a", 0x4AF5, R"("sb_error": true)", prax_read_kwtp_sb_reg_m404, prax_write_kwtp_sb_reg_m404, true},
                         Case{"m404a", 0x4AF0, R"("sb_error": true)", prax_read_kwtp_sb_reg_m404a, prax_write_kwtp_sb_reg_m404a, false}}) {
        SCOPED_TRACE(std::string(c.model) + " " + c.faults);
        ASSERT_NO_FATAL_FAILURE(Start(c.model, c.device, c.faults));
        sim::m402_side_band(kPort0).preset(0, 0x420C, 0x1111);
        u32 value = 0xDEADBEEF;
        EXPECT_EQ(c.read(&hw_, 0x420C, 0, &value), PRAX_FAIL_PHY);
        EXPECT_EQ(value, 0xDEADBEEFu);
        EXPECT_EQ(c.write(&hw_, 0x420C, 0, 0x2222), c.write_fails ? PRAX_FAIL_PHY : PRAX_SUCCESS);
        EXPECT_EQ(sim::m402_side_band(kPort0).read(0, 0x420C), 0x1111u);
        EXPECT_EQ(SyncBits(), 0u);
        EXPECT_TRUE(Log("sb write 0").empty());
    }
}

// SoC-a's PHY semaphore takes the firmware's token after the register bits and gives it back before them.
TEST_P(PraxSoc, SocAPhyTokenIsTakenAndGivenBackAroundThePhyBits) {
    ASSERT_NO_FATAL_FAILURE(Start("m404a", 0x4AF3));
    ASSERT_EQ(prax_acquire_swfw_sync_M404a(&hw_, kTokenBit | 0x2), PRAX_SUCCESS);
    EXPECT_EQ(SyncBits(), 0x2u);
    prax_release_swfw_sync_M404a(&hw_, kTokenBit | 0x2);
    EXPECT_EQ(SyncBits(), 0u);
    EXPECT_EQ(Log("phy token"), (std::vector<std::string>{"phy token get 0", "phy token put 0"}));
    const std::vector<std::string> log = sim::m402_log(kPort0);
    const auto get = std::find(log.begin(), log.end(), "phy token get 0");
    const auto put = std::find(log.begin(), log.end(), "phy token put 0");
    const auto taken = std::find(log.begin(), log.end(), "sync 0x0002");
    const auto freed = std::find(put, log.end(), "sync 0x0000");
    EXPECT_LT(taken, get);
    EXPECT_LT(put, freed);
    ASSERT_NE(freed, log.end());
    // Without the token bit no command goes out.
    sim::m402_clear_log(kPort0);
    ASSERT_EQ(prax_acquire_swfw_sync_M404a(&hw_, 0x2), PRAX_SUCCESS);
    prax_release_swfw_sync_M404a(&hw_, 0x2);
    EXPECT_TRUE(Log("phy token").empty());
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

// A busy token is asked for again, the PHY bit given back each time; 999 attempts at most.
TEST_P(PraxSoc, SocAPhyTokenBusyIsRetriedAndGivesUpAfter999Attempts) {
    struct Case {
        int busy;
        s32 expected;
        size_t busy_lines;
    };
    for (const Case c : {Case{3, PRAX_SUCCESS, 3}, Case{100000, PRAX_FAIL_PHY_TOKEN_BUSY, 999}}) {
        SCOPED_TRACE(c.busy);
        ASSERT_NO_FATAL_FAILURE(Start("m404a", 0x4AF3, R"("phy_token_busy": )" + std::to_string(c.busy)));
        EXPECT_EQ(prax_acquire_swfw_sync_M404a(&hw_, kTokenBit | 0x2), c.expected);
        EXPECT_EQ(Log("phy token busy").size(), c.busy_lines);
        // Every busy answer was followed by the PHY bit's release.
        EXPECT_EQ(Log("sync 0x0000").size(), c.busy_lines);
        if (c.expected == PRAX_SUCCESS) {
            EXPECT_EQ(SyncBits(), 0x2u);
            prax_release_swfw_sync_M404a(&hw_, kTokenBit | 0x2);
        }
        EXPECT_EQ(SyncBits(), 0u);
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
}

// A refused token, or a refused give-back, is -39 at once; a dead host interface gives its own failure.
TEST_P(PraxSoc, SocAPhyTokenRefusalsAndTransportFailures) {
    struct Case {
        const char *faults;
        s32 get, put;
    };
    for (const Case c : {Case{R"("hi_error": 2)", PRAX_FAIL_PHY_TOKEN_REFUSED, PRAX_FAIL_PHY_TOKEN_REFUSED},
                         Case{R"("hi_disabled": true)", PRAX_FAIL_FIRMWARE_COMMAND, PRAX_FAIL_FIRMWARE_COMMAND}}) {
        SCOPED_TRACE(c.faults);
        ASSERT_NO_FATAL_FAILURE(Start("m404a", 0x4AF3, c.faults));
        EXPECT_EQ(prax_get_phy_token(&hw_), c.get);
        EXPECT_EQ(prax_put_phy_token(&hw_), c.put);
        EXPECT_EQ(prax_acquire_swfw_sync_M404a(&hw_, kTokenBit | 0x4), c.get);
        EXPECT_EQ(SyncBits(), 0u);
        EXPECT_EQ(Log("phy token busy").size(), 0u);
    }
}

// ---- The internal link and flow control ----------------------------------------------------------------------

// A side-band write slot that fails the writes of one register (after doing nothing) and passes the others to the
// card's own path: the set-up functions reach the side band only through the slots.
u32 g_failing_register = 0;
int g_writes_before_failing = 0;
Write g_real_write = nullptr;
s32 FailingWrite(prax_hw *hw, u32 reg, u32 type, u32 value) {
    if (reg == g_failing_register && g_writes_before_failing-- <= 0) return PRAX_FAIL_PHY;
    return g_real_write(hw, reg, type, value);
}

class PraxSocLink : public PraxSoc {
  protected:
    void StartLink(const char *model, u16 device, u8 lan_id = 0) {
        ASSERT_NO_FATAL_FAILURE(Start(model, device));
        const bool firmware = hw_.mac.type == prax_mac_M404EM_a && device != 0x4AF2 && device != 0x4AF5;
        hw_.mac.ops.read_kwtp_sb_reg = firmware ? prax_read_kwtp_sb_reg_m404a : prax_read_kwtp_sb_reg_m404;
        hw_.mac.ops.write_kwtp_sb_reg = firmware ? prax_write_kwtp_sb_reg_m404a : prax_write_kwtp_sb_reg_m404;
        hw_.bus.lan_id = lan_id;
    }
    void FailWritesOf(u32 reg, int after = 0) {
        g_failing_register = reg;
        g_writes_before_failing = after;
        g_real_write = hw_.mac.ops.write_kwtp_sb_reg;
        hw_.mac.ops.write_kwtp_sb_reg = FailingWrite;
    }
    u32 Sb(u32 reg, u32 type = 0) { return sim::m402_side_band(kPort0).read(type, reg); }
    void Preset(u32 reg, u32 value, u32 type = 0) { sim::m402_side_band(kPort0).preset(type, reg, value); }
};

// The internal link's set-ups by mode, with the registers each leaves (port 1's registers 0x4000 above).
TEST_P(PraxSocLink, InternalLinkSetUpsWriteTheirModes) {
    struct Case {
        const char *name, *model;
        u16 device;
        u8 lan_id;
        std::function<s32(prax_hw *)> run;
        s32 expected;
        std::vector<std::pair<u32, u32>> after;  // register (type 0) and the value it holds
    };
    const auto speed = [](prax_link_speed s, s32 (*f)(prax_hw *, prax_link_speed *)) {
        return [s, f](prax_hw *hw) {
            prax_link_speed v = s;
            return f(hw, &v);
        };
    };
    const Case cases[] = {
        {"kr 10G port 1", "m404x", 0x4AE0, 1,
         [](prax_hw *hw) { return prax_setup_kr_speed_m404em(hw, PRAX_SPEED_10G_FULL); }, PRAX_SUCCESS,
         {{0x820C, 0xA0040000}, {0x9054, 0xC9FFFFFF}, {0x420C, 0x00010000}}},
        {"kr from advertised, SoC-a restarts 0x5054", "m404a", 0x4AF0, 0,
         [](prax_hw *hw) { return prax_setup_kr_speed_m404em(hw, PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL); },
         PRAX_SUCCESS, {{0x420C, 0xA0050000}, {0x5054, 0xC9FFFFFF}}},
        {"kr on SoC-a does nothing", "m404a", 0x4AF0, 0, prax_setup_kr_m404em, PRAX_SUCCESS,
         {{0x420C, 0x00010000}}},
        {"ixfi 10G SoC-x", "m404x", 0x4AE4, 0, speed(PRAX_SPEED_10G_FULL, prax_setup_ixfi_m404em), PRAX_SUCCESS,
         {{0x420C, 0x80010400}, {0x4B00, 0x10}, {0x4634, 0xFFFE7FBF}, {0x4638, 0xFFFE7FBF}, {0x5520, 0x8000000E}}},
        {"ixfi 1G SoC-a", "m404a", 0x4AF3, 0, speed(PRAX_SPEED_1G_FULL, prax_setup_ixfi_m404em), PRAX_SUCCESS,
         {{0x420C, 0x80010200}, {0x4B00, 0}, {0x4634, 0xFFFFFFFF}}},
        {"ixfi 2.5G", "m404x", 0x4AE4, 0, speed(PRAX_SPEED_2500M_FULL, prax_setup_ixfi_m404em), PRAX_FAIL_LINK_SET_UP,
         {{0x420C, 0x00010000}}},
        {"sfi 1G", "m404a", 0x4AF6, 0, speed(PRAX_SPEED_1G_FULL, prax_setup_sfi_m404a), PRAX_SUCCESS,
         {{0x5054, 0xA1FFFFFF}, {0x420C, 0x80010000}}},
        {"sfi 10G", "m404a", 0x4AF6, 0, speed(PRAX_SPEED_10G_FULL, prax_setup_sfi_m404a), PRAX_SUCCESS,
         {{0x5054, 0xB1FFFFFF}}},
        {"sfi 100M", "m404a", 0x4AF6, 0, speed(PRAX_SPEED_100M_FULL, prax_setup_sfi_m404a), PRAX_FAIL_LINK_SET_UP,
         {{0x5054, 0xFFFFFFFF}}},
        {"sgmii backplane", "m404a", 0x4AF2, 0,
         [](prax_hw *hw) { return prax_setup_sgmii(hw, PRAX_SPEED_1G_FULL, FALSE); }, PRAX_SUCCESS,
         {{0x420C, 0x80013000 | 0x200}, {0x42A0, 0xFFFFFFFF}, {0x5054, 0xA7FFFFFF}}},
        {"sgmii m88", "m404a", 0x4AF9, 0,
         [](prax_hw *hw) {
             hw->phy.phy_semaphore_mask = 0x2;  // as the PHY's identification leaves it: the card has the PHY
             return prax_setup_sgmii_m88(hw, PRAX_SPEED_1G_FULL, FALSE);
         },
         PRAX_SUCCESS, {{0x420C, 0x80013000}, {0x42A0, 0xFFF7EFFF}, {0x5054, 0xA7FFFFFF}}},
        {"loopback", "m404x", 0x4AE0, 0, prax_setup_phy_loopback_m404em, PRAX_SUCCESS,
         {{0x420C, 0x00010400}, {0x4010, 0xA00}, {0x4E00, 0x30000}, {0x4B00, 0x4}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartLink(c.model, c.device, c.lan_id));
        for (u32 base : {0x420Cu, 0x820Cu}) Preset(base, 0x20010700);
        Preset(0x420C, 0x00010000);
        Preset(0x820C, 0x00010000);
        for (u32 reg : {0x5054u, 0x9054u, 0x4634u, 0x4638u, 0x42A0u}) Preset(reg, 0xFFFFFFFF);
        EXPECT_EQ(c.run(&hw_), c.expected);
        for (const auto &[reg, value] : c.after) EXPECT_EQ(Sb(reg), value) << std::hex << reg;
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
}

// KX4 on device type 2: only 2.5 Gb/s forces the speed without a restart; else the abilities and the restart.
TEST_P(PraxSocLink, Kx4AdvertisesOrForcesTwoAndAHalf) {
    struct Case {
        prax_link_speed advertised;
        u32 before, after;
    };
    for (const Case c : {Case{PRAX_SPEED_2500M_FULL, 0x20030000, 0x40030700},
                         Case{PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL, 0x40000000, 0xA0030000},
                         Case{PRAX_SPEED_10G_FULL | PRAX_SPEED_100M_FULL, 0x40010000, 0xA0020000}}) {
        SCOPED_TRACE(c.advertised);
        ASSERT_NO_FATAL_FAILURE(StartLink("m404x", 0x4AE2));
        Preset(0x4C, c.before, 2);
        hw_.phy.autoneg_advertised = c.advertised;
        EXPECT_EQ(prax_setup_kx4_m404em(&hw_), PRAX_SUCCESS);
        EXPECT_EQ(Sb(0x4C, 2), c.after);
    }
}

// Writes whose status the set-up used to drop: every step still runs and the first failure is the result.
TEST_P(PraxSocLink, AFailedWriteIsReturnedAfterTheRemainingSteps) {
    struct Case {
        const char *name, *model;
        u16 device;
        u32 failing;
        int after;  // writes of the register that pass first
        std::function<s32(prax_hw *)> run;
        u32 still_written, value;  // a later step's register and what it holds
    };
    const Case cases[] = {
        {"kr speed", "m404x", 0x4AE0, 0x420C, 0,
         [](prax_hw *hw) { return prax_setup_kr_speed_m404em(hw, PRAX_SPEED_10G_FULL); }, 0x5054, 0xC9FFFFFF},
        {"sfi", "m404a", 0x4AF6, 0x5054, 0,
         [](prax_hw *hw) {
             prax_link_speed s = PRAX_SPEED_10G_FULL;
             return prax_setup_sfi_m404a(hw, &s);
         },
         0x420C, 0x80000000},
        {"backplane flow control", "m404a", 0x4AF0, 0x422C, 0, prax_setup_fc_backplane_m404em_a, 0x420C, 0x80000000},
        {"SoC-a internal-link restart, first write", "m404a", 0x4AF0, 0x420C, 0, prax_restart_an_internal_phy_m404em,
         0x5054, 0xFFFFFFFF},
        {"sgmii m88 restart", "m404a", 0x4AF9, 0x5054, 1,
         [](prax_hw *hw) { return prax_setup_sgmii_m88(hw, PRAX_SPEED_1G_FULL, FALSE); }, 0x420C, 0x80003000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartLink(c.model, c.device));
        Preset(0x5054, 0xFFFFFFFF);
        hw_.fc.requested_mode = prax_fc_full;
        FailWritesOf(c.failing, c.after);
        EXPECT_EQ(c.run(&hw_), PRAX_FAIL_PHY);
        EXPECT_EQ(Sb(c.still_written), c.value) << std::hex << c.still_written;
    }
}

// The pause advertisement of the SoC flow control by mode, and the devices that carry none.
TEST_P(PraxSocLink, FlowControlAdvertisesPausePerModeAndDevice) {
    struct Case {
        const char *model;
        u16 device;
        prax_fc_mode mode;
        BOOLEAN strict;
        s32 (*setup)(prax_hw *);
        s32 expected;
        u32 advertised;  // 0x422C afterwards (preset 0x0FFFFFFF)
        BOOLEAN autoneg_off;
    };
    constexpr u32 kBoth = 0x3FFFFFFF, kAsm = 0x2FFFFFFF, kNone = 0x0FFFFFFF;
    const Case cases[] = {
        {"m404x", 0x4AE0, prax_fc_full, FALSE, prax_setup_fc_M404em, PRAX_SUCCESS, kBoth, TRUE},
        {"m404x", 0x4AE0, prax_fc_default, FALSE, prax_setup_fc_M404em, PRAX_SUCCESS, kBoth, TRUE},
        {"m404x", 0x4AE0, prax_fc_tx_pause, FALSE, prax_setup_fc_M404em, PRAX_SUCCESS, kAsm, TRUE},
        {"m404x", 0x4AE0, prax_fc_none, FALSE, prax_setup_fc_M404em, PRAX_SUCCESS, kNone, TRUE},
        {"m404x", 0x4AE0, prax_fc_rx_pause, TRUE, prax_setup_fc_M404em, PRAX_FAIL_BAD_LINK_SETTINGS, kNone, FALSE},
        {"m404x", 0x4AE0, static_cast<prax_fc_mode>(7), FALSE, prax_setup_fc_M404em, PRAX_FAIL_BAD_CONFIG, kNone, FALSE},
        {"m404x", 0x4AE1, prax_fc_full, FALSE, prax_setup_fc_M404em, PRAX_SUCCESS, kNone, FALSE},
        {"m404a", 0x4AF6, prax_fc_full, FALSE, prax_setup_fc_M404em, PRAX_SUCCESS, kNone, FALSE},
        {"m404a", 0x4AF1, prax_fc_full, FALSE, prax_setup_fc_M404em, PRAX_SUCCESS, kBoth, TRUE},
        {"m404a", 0x4AF0, prax_fc_tx_pause, FALSE, prax_setup_fc_backplane_m404em_a, PRAX_SUCCESS, kAsm, FALSE},
        {"m404a", 0x4AF0, static_cast<prax_fc_mode>(7), FALSE, prax_setup_fc_backplane_m404em_a, PRAX_FAIL_BAD_CONFIG, kNone, FALSE},
        {"m404a", 0x4AF6, prax_fc_full, FALSE, prax_setup_fc_fiber_m404em_a, PRAX_SUCCESS, kNone, TRUE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.device) + " mode " + std::to_string(c.mode));
        ASSERT_NO_FATAL_FAILURE(StartLink(c.model, c.device));
        Preset(0x422C, kNone);
        hw_.fc.requested_mode = c.mode;
        hw_.fc.strict_ieee = c.strict;
        EXPECT_EQ(c.setup(&hw_), c.expected);
        EXPECT_EQ(Sb(0x422C), c.advertised);
        EXPECT_EQ(hw_.fc.disable_fc_autoneg, c.autoneg_off);
    }
}

s32 LinkUp(prax_hw *, prax_link_speed *speed, BOOLEAN *link_up, BOOLEAN) {
    *speed = PRAX_SPEED_10G_FULL;
    *link_up = TRUE;
    return PRAX_SUCCESS;
}

// The SoC-a resolutions from the internal PHY's words: negotiated only once auto-negotiation completed.
TEST_P(PraxSocLink, SocAResolvesPauseFromTheInternalPhysWords) {
    struct Case {
        const char *name;
        void (*autoneg)(prax_hw *);
        u32 adv_reg, adv, lp_reg, lp;
        bool complete;
        prax_fc_mode requested, current;
        BOOLEAN negotiated;
    };
    const Case cases[] = {
        {"backplane full", prax_fc_autoneg_backplane_m404em_a, 0x422C, 0x30000000, 0x436C, 0x400, true, prax_fc_full, prax_fc_full, TRUE},
        {"backplane partner asm only", prax_fc_autoneg_backplane_m404em_a, 0x422C, 0x30000000, 0x436C, 0x800, true, prax_fc_full, prax_fc_rx_pause, TRUE},
        {"backplane incomplete", prax_fc_autoneg_backplane_m404em_a, 0x422C, 0x30000000, 0x436C, 0x400, false, prax_fc_tx_pause, prax_fc_tx_pause, FALSE},
        {"fibre full", prax_fc_autoneg_fiber_m404em_a, 0x5918, 0x6, 0x591C, 0x4, true, prax_fc_full, prax_fc_full, TRUE},
        {"fibre partner asm only", prax_fc_autoneg_fiber_m404em_a, 0x5918, 0x6, 0x591C, 0x8, true, prax_fc_full, prax_fc_rx_pause, TRUE},
        {"fibre partner silent", prax_fc_autoneg_fiber_m404em_a, 0x5918, 0x6, 0x591C, 0x0, true, prax_fc_full, prax_fc_full, FALSE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartLink("m404a", 0x4AF0));
        hw_.mac.ops.check_link = LinkUp;
        Preset(0x4200, c.complete ? 0x10000000 : 0);
        Preset(c.adv_reg, c.adv);
        Preset(c.lp_reg, c.lp);
        hw_.fc.requested_mode = c.requested;
        hw_.fc.current_mode = prax_fc_default;
        c.autoneg(&hw_);
        EXPECT_EQ(hw_.fc.current_mode, c.current);
        EXPECT_EQ(hw_.fc.fc_was_autonegged, c.negotiated);
    }
}

// The retimer's writes as the SFP link set-up gives them (register, value), and the one that fails.
std::vector<std::pair<u16, u16>> g_link_writes;
u16 g_failing_link_register = 0;
s32 RecordLinkWrite(prax_hw *, u8, u16 reg, u16 value) {
    g_link_writes.emplace_back(reg, value);
    return reg == g_failing_link_register ? PRAX_FAIL_I2C : PRAX_SUCCESS;
}

// SoC-x SFP link: the retimer's mode by module (KR mode: one register; IXFI: four, then the internal link);
// no module: nothing; a module the link cannot take: -19 before any write; a failed retimer write is the result
// after the remaining steps.
TEST_P(PraxSocLink, SocXSfpLinkSetsTheRetimerByModuleAndMode) {
    struct Case {
        const char *name;
        u8 lan_id;
        u32 selector;
        prax_sfp_type module;
        prax_link_speed speed;
        u16 failing;
        s32 expected;
        std::vector<std::pair<u16, u16>> writes;
        u32 link_ctrl;  // side band 0x420C of the port afterwards (preset 0x20010700)
    };
    const Case cases[] = {
        {"KR linear", 0, 0x1000000, prax_sfp_type_da_cu_core0, PRAX_SPEED_10G_FULL, 0, PRAX_SUCCESS, {{0x12B0, 5}}, 0xA0040700},
        {"KR port 1", 1, 0x1000000, prax_sfp_type_srlr_core1, PRAX_SPEED_10G_FULL, 0, PRAX_SUCCESS, {{0x22B0, 9}}, 0xA0040700},
        {"IXFI 10G", 0, 0, prax_sfp_type_da_cu_core0, PRAX_SPEED_10G_FULL, 0, PRAX_SUCCESS,
         {{0x12AD, 0}, {0x12B0, 9}, {0x1AAD, 0}, {0x1AB0, 5}}, 0x80010400},
        {"IXFI 1G", 0, 0, prax_sfp_type_1g_sx_core0, PRAX_SPEED_1G_FULL, 0, PRAX_SUCCESS,
         {{0x12AD, 0}, {0x12B0, 9}, {0x1AAD, 0x8000}, {0x1AB0, 9}}, 0x80010200},
        {"IXFI write fails", 0, 0, prax_sfp_type_da_cu_core0, PRAX_SPEED_10G_FULL, 0x12B0, PRAX_FAIL_I2C,
         {{0x12AD, 0}, {0x12B0, 9}, {0x1AAD, 0}, {0x1AB0, 5}}, 0x80010400},
        {"no module", 0, 0, prax_sfp_type_not_present, PRAX_SPEED_10G_FULL, 0, PRAX_SUCCESS, {}, 0x20010700},
        {"1g copper", 0, 0, prax_sfp_type_1g_cu_core0, PRAX_SPEED_1G_FULL, 0, PRAX_FAIL_MODULE_UNSUPPORTED, {}, 0x20010700},
        {"er", 0, 0, prax_sfp_type_er_core1, PRAX_SPEED_10G_FULL, 0, PRAX_FAIL_MODULE_UNSUPPORTED, {}, 0x20010700},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartLink("m404x", 0x4AE6, c.lan_id));
        hw_.link.addr = 0xBE;
        hw_.link.ops.write_link = RecordLinkWrite;
        g_link_writes.clear();
        g_failing_link_register = c.failing;
        hw_.phy.nw_mng_if_sel = c.selector;
        hw_.phy.sfp_type = c.module;
        const u32 ctrl = 0x420C + 0x4000 * c.lan_id;
        Preset(ctrl, 0x20010700);
        EXPECT_EQ(prax_setup_mac_link_sfp_m404em(&hw_, c.speed, FALSE), c.expected);
        EXPECT_EQ(g_link_writes, c.writes);
        EXPECT_EQ(Sb(ctrl), c.link_ctrl);
    }
}

// SoC-a SFP link: the SFI linearity bits and the speed in the PMD mode; the MDIO-PHY id needs its PHY address.
TEST_P(PraxSocLink, SocASfpLinkSetsSfiOrRefusesAMissingPhyAddress) {
    struct Case {
        const char *name;
        u16 device;
        prax_sfp_type module;
        s32 expected;
        u32 pmd;  // side band 0x5054 afterwards (preset 0x00300000)
    };
    const Case cases[] = {
        {"linear", 0x4AF6, prax_sfp_type_da_cu_core0, PRAX_SUCCESS, 0xB0000000},
        {"non-linear", 0x4AF6, prax_sfp_type_srlr_core0, PRAX_SUCCESS, 0xB0100000},
        {"no PHY address", 0x4AF4, prax_sfp_type_srlr_core0, PRAX_FAIL_NO_PHY_ADDRESS, 0xC8300000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartLink("m404a", c.device));
        Preset(0x5054, 0x00300000);
        hw_.phy.sfp_type = c.module;
        hw_.phy.addr = 0;
        EXPECT_EQ(prax_setup_mac_link_sfp_m404a(&hw_, PRAX_SPEED_10G_FULL, FALSE), c.expected);
        EXPECT_EQ(Sb(0x5054), c.pmd);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PraxSocLink, ::testing::Values(Mode::Mapped), ModeName);

// ---- The set-up by device role -----------------------------------------------------------------------------

class PraxSocSetUp : public PraxSoc {
  protected:
    // The card of the id's variant opened as the adapter layer does: the shared code's set-up, then the PHY's.
    void Open(u16 device, const std::string &extra = "") {
        const bool x = prax_role_of(device).mac == prax_mac_M404EM_x;
        ASSERT_NO_FATAL_FAILURE(Start(x ? "m404x" : "m404a", device, "", extra));
        std::memset(static_cast<void *>(&hw_.mac), 0, sizeof hw_.mac);
        std::memset(static_cast<void *>(&hw_.phy), 0, sizeof hw_.phy);
        init_status_ = prax_init_shared_code(&hw_);
        phy_status_ = hw_.phy.ops.init != nullptr ? hw_.phy.ops.init(&hw_) : PRAX_OPERATION_ABSENT;
    }
    s32 init_status_ = -1, phy_status_ = -1;
};

// Every SoC id of the role table gets the operations of its role: media, PHY type, physical layer, link
// capabilities, flow control, the side-band path and the semaphores.
TEST_P(PraxSocSetUp, EveryRoleInstallsItsOperations) {
    struct Expect {
        prax_role role;
        prax_media_type media;
        prax_phy_type type;  // prax_phy_unknown: as identification finds it (no PHY or module on the card)
        u32 layer;
        prax_link_speed speeds;
        BOOLEAN autoneg;
    };
    constexpr prax_link_speed k10_1 = PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL;
    const Expect expects[] = {
        {prax_role::kr, prax_media_type_backplane, prax_phy_m404em_kr, 0xA00, k10_1, TRUE},
        {prax_role::kx4, prax_media_type_backplane, prax_phy_m404em_kx4, 0x280, k10_1 | PRAX_SPEED_2500M_FULL, TRUE},
        {prax_role::sgmii_backplane, prax_media_type_backplane, prax_phy_sgmii, 0, PRAX_SPEED_1G_FULL, TRUE},
        {prax_role::sfp_mux, prax_media_type_fiber, prax_phy_unknown, 0, PRAX_SPEED_10G_FULL, FALSE},
        {prax_role::sfp, prax_media_type_fiber, prax_phy_unknown, 0, PRAX_SPEED_10G_FULL, FALSE},
        {prax_role::sfp_mdio_phy, prax_media_type_fiber, prax_phy_cs4227, 0, PRAX_SPEED_10G_FULL, FALSE},
        {prax_role::sfp_other, prax_media_type_fiber, prax_phy_unknown, 0, PRAX_SPEED_10G_FULL, FALSE},
        {prax_role::ext_copper, prax_media_type_copper, prax_phy_unknown, 0, k10_1, TRUE},
        {prax_role::sgmii_copper, prax_media_type_copper, prax_phy_m88, 0,
         PRAX_SPEED_1G_FULL | PRAX_SPEED_100M_FULL | PRAX_SPEED_10M_FULL, TRUE},
        {prax_role::fpga, prax_media_type_unknown, prax_phy_unknown, 0, PRAX_SPEED_1G_FULL, FALSE},
        {prax_role::none, prax_media_type_unknown, prax_phy_unknown, 0, k10_1, TRUE},
    };
    for (const prax_device_role &row : prax_device_roles) {
        if (row.mac != prax_mac_M404EM_x && row.mac != prax_mac_M404EM_a) continue;  // the SoC rows only
        SCOPED_TRACE(row.device_id);
        const Expect *e = std::find_if(std::begin(expects), std::end(expects), [&](const Expect &x) { return x.role == row.role; });
        ASSERT_NE(e, std::end(expects));
        ASSERT_NO_FATAL_FAILURE(Open(row.device_id));
        const bool a = row.mac == prax_mac_M404EM_a;
        EXPECT_EQ(init_status_, PRAX_SUCCESS);
        EXPECT_EQ(hw_.mac.type, row.mac);
        EXPECT_EQ(prax_get_media_type(&hw_), e->media);
        hw_.phy.media_type = e->media;
        if (e->type != prax_phy_unknown) {
            EXPECT_EQ(hw_.phy.type, e->type);
        }
        if (row.role == prax_role::kr || row.role == prax_role::kx4) {
            EXPECT_EQ(phy_status_, PRAX_SUCCESS);
            EXPECT_EQ(prax_get_supported_physical_layer(&hw_), e->layer);
        }
        prax_link_speed speeds = 0;
        BOOLEAN autoneg = FALSE;
        EXPECT_EQ(prax_get_link_capabilities(&hw_, &speeds, &autoneg), PRAX_SUCCESS);
        EXPECT_EQ(speeds, e->speeds);
        EXPECT_EQ(autoneg, e->autoneg);
        EXPECT_EQ(hw_.mac.is_fpga, row.role == prax_role::fpga ? TRUE : FALSE);
        EXPECT_EQ(hw_.bus.type, prax_bus_type_internal);
        EXPECT_EQ(hw_.mac.ops.get_san_mac_addr, nullptr);
        EXPECT_EQ(hw_.mac.ops.prot_autoc_write, nullptr);
        EXPECT_EQ(hw_.mac.ops.reset_hw, prax_reset_hw_M404em);
        // The side band and the semaphores of the variant.
        const bool register_path = !a || row.role == prax_role::sgmii_backplane;
        EXPECT_EQ(hw_.mac.ops.read_kwtp_sb_reg, register_path ? prax_read_kwtp_sb_reg_m404 : prax_read_kwtp_sb_reg_m404a);
        EXPECT_EQ(hw_.mac.ops.acquire_swfw_sync, a ? prax_acquire_swfw_sync_M404a : prax_acquire_swfw_sync_M404em);
        // Flow control by media and variant.
        using SetupFc = s32 (*)(prax_hw *);
        SetupFc fc = prax_setup_fc_M404em;
        if (e->media == prax_media_type_copper) fc = prax_setup_fc_generic;
        if (a && e->media == prax_media_type_fiber) fc = prax_setup_fc_fiber_m404em_a;
        if (a && e->media == prax_media_type_backplane) fc = prax_setup_fc_backplane_m404em_a;
        if (a && row.role == prax_role::sgmii_copper) fc = prax_setup_fc_sgmii_m404em_a;
        EXPECT_EQ(hw_.mac.ops.setup_fc, fc);
        // The PHY-carrying SoC-a ids reach their PHY under the token.
        const bool token = a && (row.role == prax_role::ext_copper || row.role == prax_role::sgmii_copper ||
                                 row.role == prax_role::sfp_mdio_phy);
        EXPECT_EQ(hw_.phy.ops.read_reg == prax_read_phy_reg_m404a, token);
        if (e->media == prax_media_type_fiber || row.role == prax_role::sfp_mux) {
            EXPECT_EQ(hw_.phy.phy_semaphore_mask & 0x1806u, 0x1806u);
        }
        // The slow MDIO clock.
        PRAX_WRITE_REG(&hw_, 0x4240, 0x10000);
        prax_set_mdio_speed(&hw_);
        EXPECT_EQ(PRAX_READ_REG(&hw_, 0x4240), (row.flags & PRAX_ROLE_MDIO_CLOCK) ? 0u : 0x10000u);
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
}

// A fibre port opened and not yet started (its media type not yet recorded) reports its module's speeds: a
// single-rate 10 Gb module gives 10 Gb/s without autonegotiation, not the backplane's 10 and 1 Gb/s; and its
// module's physical layer (10GBASE-SR), not none.
TEST_P(PraxSocSetUp, AFibrePortNotYetStartedReportsItsModulesSpeeds) {
    for (const u16 device : {u16{0x4AE6}, u16{0x4AF6}, u16{0x4AF4}}) {
        SCOPED_TRACE(device);
        ASSERT_NO_FATAL_FAILURE(Open(device, R"(, "module": "sr", "firmware": {"nw_mng_if_sel": "0x290020FB"})"));
        ASSERT_EQ(hw_.phy.media_type, prax_media_type_unknown);
        prax_link_speed speeds = 0;
        BOOLEAN autoneg = TRUE;
        EXPECT_EQ(prax_get_link_capabilities(&hw_, &speeds, &autoneg), PRAX_SUCCESS);
        EXPECT_EQ(speeds, PRAX_SPEED_10G_FULL);
        EXPECT_EQ(autoneg, FALSE);
        EXPECT_EQ(prax_get_supported_physical_layer(&hw_), 0x40u);  // 10GBASE-SR
        EXPECT_EQ(hw_.phy.media_type, prax_media_type_unknown);
    }
}

// SoC-a takes the PHY's MDIO address from the selector when bit 1 says it carries one.
TEST_P(PraxSocSetUp, TheSelectorGivesSocAItsPhyAddress) {
    struct Case {
        u16 device;
        u32 selector, address;
    };
    for (const Case c : {Case{0x4AF4, 0x290020FB, 0x1F}, Case{0x4AF4, 0x290020F9, 0}, Case{0x4AE0, 0x000000FB, 0}}) {
        SCOPED_TRACE(c.selector);
        char extra[64];
        std::snprintf(extra, sizeof extra, R"(, "firmware": {"nw_mng_if_sel": "0x%08X"})", c.selector);
        ASSERT_NO_FATAL_FAILURE(Open(c.device, extra));
        hw_.phy.addr = 0;
        EXPECT_EQ(prax_read_mng_if_sel_m404em(&hw_), PRAX_SUCCESS);
        EXPECT_EQ(hw_.phy.nw_mng_if_sel, c.selector);
        EXPECT_EQ(hw_.phy.addr, c.address);
    }
}

// A SoC-a MDIO-PHY SFP id without a module: the module failure, and the PHY type of the retimer.
TEST_P(PraxSocSetUp, AnMdioPhySfpWithoutAModuleReportsTheRetimerType) {
    ASSERT_NO_FATAL_FAILURE(Open(0x4AF4));
    EXPECT_EQ(prax_identify_phy_m404em(&hw_), PRAX_FAIL_MODULE_ABSENT);
    EXPECT_EQ(hw_.phy.type, prax_phy_cs4227);
}

// The MAC reset: the device reset cycle, the MAC address, 128 receive addresses; stuck, -15.
TEST_P(PraxSocSetUp, MacResetResetsTheDeviceAndReadsTheAddress) {
    struct Case {
        const char *faults;
        s32 expected;
    };
    for (const Case c : {Case{"", PRAX_SUCCESS}, Case{R"("reset_stuck": true)", PRAX_FAIL_RESET}}) {
        SCOPED_TRACE(c.faults);
        ASSERT_NO_FATAL_FAILURE(Start("m404x", 0x4AE0, c.faults));
        std::memset(static_cast<void *>(&hw_.mac), 0, sizeof hw_.mac);
        std::memset(static_cast<void *>(&hw_.phy), 0, sizeof hw_.phy);
        ASSERT_EQ(prax_init_shared_code(&hw_), PRAX_SUCCESS);
        hw_.force_full_reset = TRUE;
        sim::m402_clear_log(kPort0);
        EXPECT_EQ(prax_reset_hw(&hw_), c.expected);
        EXPECT_EQ(Log("reset device"), std::vector<std::string>{"reset device"});
        EXPECT_EQ(hw_.mac.num_rar_entries, 128u);
        EXPECT_EQ(hw_.phy.type, prax_phy_m404em_kr);
    }
}

// The link check's lowest speed field is 10 Mb/s on the two SoC-a ids that have it, no speed elsewhere.
TEST_P(PraxSocSetUp, TheLowestSpeedFieldIsTenMegabitsOnlyWhereTheRoleHasIt) {
    for (const prax_device_role &row : prax_device_roles) {
        if (row.mac == prax_mac_M404 || row.mac == prax_mac_m402EB) continue;
        SCOPED_TRACE(row.device_id);
        ASSERT_NO_FATAL_FAILURE(Open(row.device_id));
        prax_link_speed speed = 0xFFFF;
        BOOLEAN up = TRUE;
        ASSERT_EQ(prax_check_mac_link_generic(&hw_, &speed, &up, FALSE), PRAX_SUCCESS);
        EXPECT_EQ(up, FALSE);
        EXPECT_EQ(speed, (row.flags & PRAX_ROLE_LINK_10M) ? PRAX_SPEED_10M_FULL : PRAX_SPEED_NONE);
    }
}

// A clause-22 PHY paged by register 22, as the SGMII copper PHY's register set: the accesses in order, and one
// access that fails.
struct PagedPhy {
    std::map<std::pair<u16, u32>, u16> regs;
    u16 page = 0;
    std::vector<std::string> accesses;
    size_t fail_at = SIZE_MAX;  // the access (counted from 0) that fails
    bool next_fails() { return accesses.size() == fail_at; }
};
PagedPhy g_paged;
s32 PagedRead(prax_hw *, u32 reg, u32, u16 *value) {
    const bool fails = g_paged.next_fails();
    g_paged.accesses.push_back("r " + std::to_string(g_paged.page) + "." + std::to_string(reg));
    if (fails) return PRAX_FAIL_PHY;
    *value = reg == 22 ? g_paged.page : g_paged.regs[{g_paged.page, reg}];
    return PRAX_SUCCESS;
}
s32 PagedWrite(prax_hw *, u32 reg, u32, u16 value) {
    const bool fails = g_paged.next_fails();
    char text[32];
    std::snprintf(text, sizeof text, "w %u.%u 0x%04X", g_paged.page, reg, value);
    g_paged.accesses.push_back(text);
    if (fails) return PRAX_FAIL_PHY;
    if (reg == 22) g_paged.page = value;
    else g_paged.regs[{g_paged.page, reg}] = value;
    return PRAX_SUCCESS;
}

// The SGMII copper PHY's reset writes its sequence and then sets up the advertisement under the token; a failed
// access returns to page 0 and gives the semaphore and the token back.
TEST_P(PraxSocSetUp, SgmiiCopperPhyResetAndSetUpUnderTheToken) {
    for (const size_t fail_at : {SIZE_MAX, size_t{3}, size_t{14}}) {
        SCOPED_TRACE(fail_at);
        ASSERT_NO_FATAL_FAILURE(Open(0x4AF9));
        g_paged = PagedPhy{};
        g_paged.fail_at = fail_at;
        g_paged.regs[{0, 0}] = 0x0800;   // powered down
        g_paged.regs[{0, 16}] = 0x0004;  // copper powered down
        g_paged.regs[{0, 9}] = 0x0300;
        g_paged.regs[{0, 4}] = 0x03E1;
        hw_.phy.ops.read_reg_mdi = PagedRead;
        hw_.phy.ops.write_reg_mdi = PagedWrite;
        hw_.phy.id = 0x01410EA0;
        hw_.phy.autoneg_advertised = 0;
        hw_.phy.reset_disable = FALSE;
        sim::m402_clear_log(kPort0);
        const s32 status = prax_reset_phy_m88(&hw_);
        if (fail_at == SIZE_MAX) {
            EXPECT_EQ(status, PRAX_SUCCESS);
            const std::vector<std::string> reset = {"w 0.22 0x0000", "w 0.22 0x0001", "w 1.0 0x8140", "w 1.22 0x0012",
                                                    "w 18.20 0x8001", "w 18.22 0x0001", "w 1.0 0x9140", "w 1.22 0x0000",
                                                    "w 0.16 0x3360", "w 0.0 0x9340"};
            ASSERT_GE(g_paged.accesses.size(), reset.size());
            EXPECT_EQ(std::vector<std::string>(g_paged.accesses.begin(), g_paged.accesses.begin() + 10), reset);
            EXPECT_EQ(hw_.phy.autoneg_advertised, PRAX_SPEED_1G_FULL | PRAX_SPEED_100M_FULL | PRAX_SPEED_10M_FULL);
            EXPECT_EQ((g_paged.regs[{0, 9}]), 0x0200);
            EXPECT_EQ((g_paged.regs[{0, 4}]), 0x0141);
            EXPECT_EQ((g_paged.regs[{0, 0}]) & 0x1200, 0x1200);  // auto-negotiation on, restarted
        } else {
            EXPECT_EQ(status, PRAX_FAIL_PHY);
            const std::string last = g_paged.accesses.back();
            EXPECT_EQ(last.substr(last.find('.')), ".22 0x0000");
            EXPECT_EQ(g_paged.page, 0);
        }
        EXPECT_EQ(SyncBits(), 0u);
        const std::vector<std::string> tokens = Log("phy token");
        EXPECT_EQ(tokens.size() % 2, 0u);
        for (size_t i = 0; i < tokens.size(); ++i) EXPECT_EQ(tokens[i], i % 2 ? "phy token put 0" : "phy token get 0");
        EXPECT_FALSE(tokens.empty());
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
}

// Low-power link-up of the external PHY: powered down without link or without a low-power speed; left alone
// at the low-power speed; otherwise the link set up at that speed with the advertisement kept.
TEST_P(PraxSocSetUp, LowPowerLinkUpPowersDownOrMovesToTheLowPowerSpeed) {
    struct Case {
        const char *name;
        const char *partner;  // the link partner, or none
        u16 partner_status;   // MMD 7 0xE820
        bool powered_down;
        u32 link_ctrl;        // side band 0x420C afterwards (preset 0x20000000)
    };
    const Case cases[] = {
        {"link down", "", 0, true, 0x20000000},
        {"no low-power speed (word 0x38 bit 6)", R"(, "link_partner": {})", 0, true, 0x20000000},
        {"1 Gb/s partner, link at 10 Gb/s", R"(, "link_partner": {})", 0x8000, false, 0x80000200},
        {"1 Gb/s partner, link at 1 Gb/s", R"(, "link_partner": {"speeds": ["1g"]})", 0x8000, false, 0x20000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(0x4AE5, c.partner));
        ASSERT_EQ(hw_.phy.ops.enter_lplu, prax_enter_lplu_t_m404em);
        ASSERT_EQ(prax_init_eeprom_params(&hw_), PRAX_SUCCESS);
        hw_.wol_enabled = TRUE;
        sim::Clause45Phy &phy = sim::m402_phy(kPort0);
        if (c.partner[0] != 0) {
            phy.write(7, 0, 0x1200);
            msec_delay(10);
            ASSERT_TRUE(phy.link_up());
        }
        phy.poke(7, 0xE820, c.partner_status);
        sim::m402_side_band(kPort0).preset(0, 0x420C, 0x20000000);
        hw_.phy.autoneg_advertised = PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL;
        EXPECT_EQ(prax_enter_lplu_t_m404em(&hw_), PRAX_SUCCESS);
        EXPECT_EQ(phy.low_power(), c.powered_down);
        EXPECT_EQ(sim::m402_side_band(kPort0).read(0, 0x420C), c.link_ctrl);
        EXPECT_EQ(hw_.phy.autoneg_advertised, PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL);
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
    // The feature gates set: no low-power link-up on this SoC-x.
    ASSERT_NO_FATAL_FAILURE(Open(0x4AE5, R"(, "firmware": {"phy_features": "0x40"})"));
    EXPECT_EQ(hw_.phy.ops.enter_lplu, nullptr);
}

// The retimer of the SoC-x SFP ports and the port expander that drives its reset line, shared by both ports.
struct Retimer {
    std::map<u16, u16> regs{{0x181, 1}, {0x5001, 1}};
    u8 expander[4] = {0, 0, 0, 0xFF};
    unsigned resets = 0;  // falling edges of the reset line (expander output bit 1 while it is an output)
    bool pending_stays = false;  // the scratch register keeps reading "reset in progress"
};
Retimer g_retimer;
s32 RetimerRead(prax_hw *, u8, u16 reg, u16 *value) {
    *value = reg == 2 && g_retimer.pending_stays ? 0x1357 : g_retimer.regs[reg];
    return PRAX_SUCCESS;
}
s32 RetimerWrite(prax_hw *, u8, u16 reg, u16 value) {
    g_retimer.regs[reg] = value;
    return PRAX_SUCCESS;
}
s32 ExpanderRead(prax_hw *, u8 reg, u8 address, u8 *value) {
    if (address != 0xE0 || reg > 3) return PRAX_FAIL_I2C;
    *value = g_retimer.expander[reg];
    return PRAX_SUCCESS;
}
s32 ExpanderWrite(prax_hw *, u8 reg, u8 address, u8 value) {
    if (address != 0xE0 || reg > 3) return PRAX_FAIL_I2C;
    const bool output = (g_retimer.expander[3] & 0x2) == 0;
    if (reg == 1 && output && (g_retimer.expander[1] & 0x2) && !(value & 0x2)) ++g_retimer.resets;
    g_retimer.expander[reg] = value;
    return PRAX_SUCCESS;
}

// The first port's check resets the retimer once through the expander and marks it done; the second port's
// check finds it done; a retimer that keeps showing a reset in progress is reset after the passes.
TEST_P(PraxSocSetUp, TheRetimerIsResetOnceForBothPorts) {
    ASSERT_NO_FATAL_FAILURE(Open(0x4AE6));
    const auto check = [this](u8 port) {
        hw_.bus.lan_id = port;
        hw_.link.ops.read_link_unlocked = RetimerRead;
        hw_.link.ops.write_link_unlocked = RetimerWrite;
        hw_.phy.ops.read_i2c_byte_unlocked = ExpanderRead;
        hw_.phy.ops.write_i2c_byte_unlocked = ExpanderWrite;
        hw_.phy.phy_semaphore_mask = 0x1806;
        prax_check_cs4227(&hw_);
    };
    g_retimer = Retimer{};
    check(0);
    EXPECT_EQ(g_retimer.resets, 1u);
    EXPECT_EQ(g_retimer.regs[2], 0x5AA5);
    check(1);
    EXPECT_EQ(g_retimer.resets, 1u);
    EXPECT_EQ(SyncBits(), 0u);
    g_retimer = Retimer{};
    g_retimer.pending_stays = true;
    check(1);
    EXPECT_EQ(g_retimer.resets, 1u);
    EXPECT_EQ(g_retimer.regs[2], 0x5AA5);
    EXPECT_EQ(SyncBits(), 0u);
    // A retimer whose EEPROM did not load fails its reset and is not marked done.
    g_retimer = Retimer{};
    g_retimer.regs[0x5001] = 0;
    EXPECT_EQ(prax_reset_cs4227(&hw_), PRAX_FAIL_PHY);
    check(0);
    EXPECT_EQ(g_retimer.regs[2], 0);
    EXPECT_EQ(SyncBits(), 0u);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

// The internal link against the partner by role: KR and KX4 negotiate the best speed both advertise; the SoC-x SFP
// links in KR or IXFI mode only with the retimer's EDC mode set for the module (line side with negotiation,
// host side without); SoC-a's SFP links at the SFI speed.
TEST_P(PraxSocSetUp, TheInternalLinkComesUpAgainstThePartnerByRole) {
    struct Case {
        const char *name;
        u16 device;
        std::string keys;
        prax_link_speed speed;
        bool up;
        prax_link_speed got;
    };
    const std::string both = R"(, "link_partner": {})", slow = R"(, "link_partner": {"speeds": ["1g"]})";
    const std::string kr_mode = R"(, "firmware": {"nw_mng_if_sel": "0x1000000"})";
    const Case cases[] = {
        {"KR", 0x4AE0, both, PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL, true, PRAX_SPEED_10G_FULL},
        {"KR, a 1 Gb/s partner", 0x4AE0, slow, PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL, true, PRAX_SPEED_1G_FULL},
        {"KR, no partner", 0x4AE0, "", PRAX_SPEED_10G_FULL, false, PRAX_SPEED_NONE},
        {"KX4", 0x4AE2, both, PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL, true, PRAX_SPEED_10G_FULL},
        {"KX4, 1 Gb/s advertised", 0x4AE2, both, PRAX_SPEED_1G_FULL, true, PRAX_SPEED_1G_FULL},
        {"SoC-x SFP in KR mode, a cable", 0x4AE6, both + kr_mode + R"(, "module": "passive_cable")", PRAX_SPEED_10G_FULL, true, PRAX_SPEED_10G_FULL},
        {"SoC-x SFP in KR mode, optics", 0x4AE6, both + kr_mode + R"(, "module": "sr")", PRAX_SPEED_10G_FULL, true, PRAX_SPEED_10G_FULL},
        {"SoC-x SFP in IXFI mode, optics", 0x4AE6, both + R"(, "module": "sr")", PRAX_SPEED_10G_FULL, true, PRAX_SPEED_10G_FULL},
        {"SoC-x SFP in IXFI mode, 1 Gb/s", 0x4AE6, slow + R"(, "module": "1000base_sx")", PRAX_SPEED_1G_FULL, true, PRAX_SPEED_1G_FULL},
        {"SoC-x SFP, no module", 0x4AE6, both, PRAX_SPEED_10G_FULL, false, PRAX_SPEED_NONE},
        {"SoC-a SFP", 0x4AF6, both + R"(, "module": "sr")", PRAX_SPEED_10G_FULL, true, PRAX_SPEED_10G_FULL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(c.device, c.keys));
        if (c.device == 0x4AE0 || c.device == 0x4AE2) {
            hw_.phy.autoneg_advertised = c.speed;
            EXPECT_EQ(hw_.phy.ops.setup_link(&hw_), PRAX_SUCCESS);
        } else {
            ASSERT_NE(hw_.mac.ops.setup_mac_link, nullptr);
            (void)hw_.mac.ops.setup_mac_link(&hw_, c.speed, FALSE);
        }
        prax_link_speed speed = PRAX_SPEED_NONE;
        BOOLEAN up = FALSE;
        ASSERT_EQ(prax_check_link(&hw_, &speed, &up, FALSE), PRAX_SUCCESS);
        EXPECT_EQ(up != FALSE, c.up);
        if (c.up) {
            EXPECT_EQ(speed, c.got);
        }
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
    // The retimer left in the optical mode for a cable keeps the link down.
    ASSERT_NO_FATAL_FAILURE(Open(0x4AE6, both + kr_mode + R"(, "module": "passive_cable")"));
    (void)hw_.mac.ops.setup_mac_link(&hw_, PRAX_SPEED_10G_FULL, FALSE);
    EXPECT_EQ(sim::m402_retimer(kPort0)->registers()[0x12B0], 5);
    sim::m402_retimer(kPort0)->registers()[0x12B0] = 9;
    prax_link_speed speed = PRAX_SPEED_NONE;
    BOOLEAN up = TRUE;
    ASSERT_EQ(prax_check_link(&hw_, &speed, &up, FALSE), PRAX_SUCCESS);
    EXPECT_FALSE(up);
}

// The firmware's token taken and given back in pairs, at least once.
void ExpectTokenPairs(const std::vector<std::string> &lines) {
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(lines.size() % 2, 0u);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], i % 2 ? "phy token put 0" : "phy token get 0");
}

// SoC-a's SGMII copper PHY on the card, reached with clause-22 frames: the scan finds it at the selector's
// address, its reset and set-up run under the firmware's token, the link comes up at the rate it negotiates with
// the partner (10 Mb/s reported as such) and pause resolves from its advertisement and the partner's word.
TEST_P(PraxSocSetUp, SgmiiCopperPhyOnTheCardLinksAtItsRateAndResolvesPause) {
    struct Case {
        const char *name, *partner;
        prax_link_speed speed;
        prax_fc_mode current;
        BOOLEAN negotiated;
    };
    const Case cases[] = {
        {"1 Gb/s, the partner pauses both ways", R"({"pause": "both"})", PRAX_SPEED_1G_FULL, prax_fc_full, TRUE},
        {"100 Mb/s, the partner pauses", R"({"pause": "symmetric", "abilities": "0x0C"})", PRAX_SPEED_100M_FULL, prax_fc_full,
         TRUE},
        {"10 Mb/s, the partner only asks for pause", R"({"pause": "asymmetric", "abilities": "0x02"})", PRAX_SPEED_10M_FULL,
         prax_fc_rx_pause, TRUE},
        {"1 Gb/s, a partner without pause", R"({})", PRAX_SPEED_1G_FULL, prax_fc_none, TRUE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(0x4AF9, std::string(R"(, "firmware": {"nw_mng_if_sel": "0x2A"}, "link_partner": )") + c.partner));
        EXPECT_EQ(phy_status_, PRAX_SUCCESS);
        EXPECT_EQ(hw_.phy.type, prax_phy_m88);
        EXPECT_EQ(hw_.phy.id, 0x01410EA0u);
        EXPECT_EQ(hw_.phy.addr, 5u);
        ASSERT_NE(sim::m402_paged_phy(kPort0), nullptr);
        EXPECT_FALSE(sim::m402_paged_phy(kPort0)->link().up);
        hw_.phy.reset_disable = FALSE;
        hw_.phy.autoneg_advertised = 0;
        ASSERT_EQ(hw_.phy.ops.reset, prax_reset_phy_m88);
        EXPECT_EQ(hw_.phy.ops.reset(&hw_), PRAX_SUCCESS);
        EXPECT_EQ(hw_.phy.autoneg_advertised, PRAX_SPEED_1G_FULL | PRAX_SPEED_100M_FULL | PRAX_SPEED_10M_FULL);
        hw_.fc.requested_mode = prax_fc_full;
        EXPECT_EQ(hw_.mac.ops.setup_fc(&hw_), PRAX_SUCCESS);
        EXPECT_EQ(hw_.mac.ops.setup_link(&hw_, hw_.phy.autoneg_advertised, FALSE), PRAX_SUCCESS);
        prax_link_speed speed = PRAX_SPEED_NONE;
        BOOLEAN up = FALSE;
        ASSERT_EQ(prax_check_link(&hw_, &speed, &up, TRUE), PRAX_SUCCESS);
        EXPECT_EQ(up, TRUE);
        EXPECT_EQ(speed, c.speed);
        ASSERT_EQ(hw_.mac.ops.fc_autoneg, prax_fc_autoneg_sgmii_m404em_a);
        hw_.mac.ops.fc_autoneg(&hw_);
        EXPECT_EQ(hw_.fc.current_mode, c.current);
        EXPECT_EQ(hw_.fc.fc_was_autonegged, c.negotiated);
        ExpectTokenPairs(Log("phy token"));
        EXPECT_FALSE(Log("mdio22 write phy 5 reg 22 ").empty());
        EXPECT_EQ(SyncBits(), 0u);
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
}

// The external copper PHY's ids: the MAC's link set-up forces the internal link and has the PHY negotiate with
// the partner; the link check reports the PHY's rate (SoC-a's accesses under the firmware's token).
TEST_P(PraxSocSetUp, TheExternalCopperLinkComesUpAtThePhysRate) {
    struct Case {
        u16 device;
        const char *keys;
        prax_link_speed speed;
    };
    for (const Case c : {Case{0x4AE5, R"(, "link_partner": {})", PRAX_SPEED_10G_FULL},
                         Case{0x4AE4, R"(, "link_partner": {"speeds": ["1g"]})", PRAX_SPEED_1G_FULL},
                         Case{0x4AF3, R"(, "link_partner": {})", PRAX_SPEED_10G_FULL}}) {
        SCOPED_TRACE(c.device);
        ASSERT_NO_FATAL_FAILURE(Open(c.device, c.keys));
        ASSERT_EQ(hw_.phy.type, prax_phy_m404em_ext_t);
        ASSERT_EQ(hw_.mac.ops.setup_link, prax_setup_mac_link_t_M404em);
        hw_.phy.autoneg_advertised = PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL;
        EXPECT_EQ(hw_.mac.ops.setup_link(&hw_, hw_.phy.autoneg_advertised, FALSE), PRAX_SUCCESS);
        prax_link_speed speed = PRAX_SPEED_NONE;
        BOOLEAN up = FALSE;
        ASSERT_EQ(prax_check_link(&hw_, &speed, &up, TRUE), PRAX_SUCCESS);
        EXPECT_EQ(up, TRUE);
        EXPECT_EQ(speed, c.speed);
        if (c.device == 0x4AF3) ExpectTokenPairs(Log("phy token"));
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
}

// SoC-a's SGMII backplane ids: the set-up puts the internal PHY in SGMII mode and leaves the link to the
// firmware, which carries it at 1 Gb/s.
TEST_P(PraxSocSetUp, TheSgmiiBackplaneLinkComesUpAtOneGigabit) {
    for (const u16 device : {0x4AF2, 0x4AF5}) {
        SCOPED_TRACE(device);
        ASSERT_NO_FATAL_FAILURE(Open(device, R"(, "link_partner": {})"));
        ASSERT_EQ(hw_.mac.ops.setup_link, prax_setup_sgmii);
        EXPECT_EQ(hw_.mac.ops.setup_link(&hw_, PRAX_SPEED_1G_FULL, FALSE), PRAX_SUCCESS);
        EXPECT_EQ(sim::m402_side_band(kPort0).read(0, 0x420C) & 0x3200u, 0x3200u);
        prax_link_speed speed = PRAX_SPEED_NONE;
        BOOLEAN up = FALSE;
        ASSERT_EQ(prax_check_link(&hw_, &speed, &up, TRUE), PRAX_SUCCESS);
        EXPECT_EQ(up, TRUE);
        EXPECT_EQ(speed, PRAX_SPEED_1G_FULL);
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
}

// SoC-a's SFP id with the PHY on MDIO: its link comes up only once the set-up has written the module's EDC mode
// into the PHY's slice of the port (under the token); a failed KR step still leaves the PHY its mode and is the
// result.
TEST_P(PraxSocSetUp, TheMdioPhySfpLinksOnceItsPhyHasTheModulesMode) {
    struct Case {
        const char *module;
        u16 mode;
    };
    for (const Case c : {Case{"passive_cable", 5}, Case{"sr", 9}}) {
        SCOPED_TRACE(c.module);
        ASSERT_NO_FATAL_FAILURE(Open(0x4AF4, std::string(R"(, "link_partner": {}, "firmware": {"nw_mng_if_sel": "0x290020FB"}, "module": ")") +
                                                 c.module + "\""));
        EXPECT_EQ(phy_status_, PRAX_SUCCESS);
        EXPECT_EQ(hw_.phy.addr, 0x1Fu);
        sim::EepromPhy *phy = sim::m402_eeprom_phy(kPort0);
        ASSERT_NE(phy, nullptr);
        EXPECT_EQ(hw_.mac.ops.setup_mac_link(&hw_, PRAX_SPEED_10G_FULL, FALSE), PRAX_SUCCESS);
        EXPECT_EQ(phy->read_register(0x12B0), c.mode);
        prax_link_speed speed = PRAX_SPEED_NONE;
        BOOLEAN up = FALSE;
        ASSERT_EQ(prax_check_link(&hw_, &speed, &up, FALSE), PRAX_SUCCESS);
        EXPECT_EQ(up, TRUE);
        EXPECT_EQ(speed, PRAX_SPEED_10G_FULL);
        ExpectTokenPairs(Log("phy token"));
        // The PHY left in the other mode keeps the link down.
        phy->write_register(0x12B0, c.mode == 5 ? 9 : 5);
        ASSERT_EQ(prax_check_link(&hw_, &speed, &up, FALSE), PRAX_SUCCESS);
        EXPECT_EQ(up, FALSE);
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
    // A PHY whose id register reads 0x7003 serves four ports: the slice counts the instance's two ports too.
    sim::EepromPhy *phy = sim::m402_eeprom_phy(kPort0);
    phy->write_register(1, 0x7003);
    hw_.bus.instance_id = 1;
    EXPECT_EQ(hw_.mac.ops.setup_mac_link(&hw_, PRAX_SPEED_10G_FULL, FALSE), PRAX_SUCCESS);
    EXPECT_EQ(phy->read_register(0x32B0), 9);
    // A KR step whose side band fails: the PHY still gets its mode, and the failure is the result.
    ASSERT_NO_FATAL_FAILURE(Start("m404a", 0x4AF4, R"("sb_error": true)",
                                  R"(, "link_partner": {}, "firmware": {"nw_mng_if_sel": "0x290020FB"}, "module": "sr")"));
    std::memset(static_cast<void *>(&hw_.mac), 0, sizeof hw_.mac);
    std::memset(static_cast<void *>(&hw_.phy), 0, sizeof hw_.phy);
    ASSERT_EQ(prax_init_shared_code(&hw_), PRAX_SUCCESS);
    ASSERT_EQ(hw_.phy.ops.init(&hw_), PRAX_SUCCESS);
    EXPECT_EQ(hw_.mac.ops.setup_mac_link(&hw_, PRAX_SPEED_10G_FULL, FALSE), PRAX_FAIL_PHY);
    EXPECT_EQ(sim::m402_eeprom_phy(kPort0)->read_register(0x12B0), 9);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

// Flow control per SoC variant on a live link: SoC-x's KR id advertises pause and takes the requested mode;
// SoC-a's KR id negotiates it over the internal PHY's words with the partner; SoC-a's SFP takes the requested mode.
// The MAC's receive and transmit pause follow the mode that results.
TEST_P(PraxSocSetUp, FlowControlResolvesPerVariantOnALiveLink) {
    struct Case {
        const char *name;
        u16 device;
        const char *keys;
        prax_fc_mode requested, current;
        BOOLEAN negotiated;
    };
    const Case cases[] = {
        {"SoC-x KR", 0x4AE0, R"(, "link_partner": {"pause": "asymmetric"})", prax_fc_full, prax_fc_full, FALSE},
        {"SoC-a KR, the partner pauses", 0x4AF0, R"(, "link_partner": {"pause": "both"})", prax_fc_full, prax_fc_full, TRUE},
        {"SoC-a KR, the partner only asks for pause", 0x4AF0, R"(, "link_partner": {"pause": "asymmetric"})", prax_fc_full,
         prax_fc_rx_pause, TRUE},
        {"SoC-a KR, a partner silent on pause", 0x4AF1, R"(, "link_partner": {})", prax_fc_full, prax_fc_full, FALSE},
        {"SoC-a SFP", 0x4AF6, R"(, "link_partner": {"pause": "both"}, "module": "sr")", prax_fc_tx_pause, prax_fc_tx_pause, FALSE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(c.device, c.keys));
        // SoC-a's firmware sets its KR ports up for auto-negotiation at 10 and 1 Gb/s; the driver's KR set-up
        // leaves them so.
        if (prax_role_is(c.device, prax_role::kr) && hw_.mac.type == prax_mac_M404EM_a)
            sim::m402_side_band(kPort0).preset(0, 0x420C, 0x20050000);
        hw_.fc.requested_mode = c.requested;
        hw_.fc.pause_time = 0x680;
        hw_.phy.autoneg_advertised = PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL;
        if (c.device == 0x4AF6) {
            ASSERT_EQ(hw_.mac.ops.setup_mac_link(&hw_, PRAX_SPEED_10G_FULL, FALSE), PRAX_SUCCESS);
        } else {
            ASSERT_EQ(hw_.phy.ops.setup_link(&hw_), PRAX_SUCCESS);
        }
        ASSERT_EQ(prax_setup_fc(&hw_), PRAX_SUCCESS);
        prax_link_speed speed = PRAX_SPEED_NONE;
        BOOLEAN up = FALSE;
        ASSERT_EQ(prax_check_link(&hw_, &speed, &up, TRUE), PRAX_SUCCESS);
        ASSERT_EQ(up, TRUE);
        ASSERT_EQ(prax_fc_enable(&hw_), PRAX_SUCCESS);
        EXPECT_EQ(hw_.fc.current_mode, c.current);
        EXPECT_EQ(hw_.fc.fc_was_autonegged, c.negotiated);
        const bool rx = c.current == prax_fc_rx_pause || c.current == prax_fc_full;
        const bool tx = c.current == prax_fc_tx_pause || c.current == prax_fc_full;
        EXPECT_EQ((PRAX_READ_REG(&hw_, 0x4294) & 0x8) != 0, rx);
        EXPECT_EQ((PRAX_READ_REG(&hw_, 0x3D00) & 0x8) != 0, tx);
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PraxSocSetUp, ::testing::Values(Mode::Mapped), ModeName);

// ---- The side band through the adapter layer -------------------------------------------------------------------

// A card of the machine: its bus, id, model, ports and more keys of each port's function.
struct SocCard {
    const char *bus, *device, *model;
    int ports;
    std::vector<std::string> port_keys = {};
};

class Module3SideBand : public ::testing::Test {
  protected:
    // Cards on buses 3 (SoC-x, two ports), 4 (SoC-a, firmware path) and 5 (SoC-a, register path); `faults` on all.
    using Card = SocCard;
    void Load(const std::string &faults,
              std::vector<Card> cards = {{"03", "0x4AE0", "m404x", 2}, {"04", "0x4AF0", "m404a", 1}, {"05", "0x4AF2", "m404a", 1}},
              const std::string &extra = "") {
        std::vector<u16> flash(kFlashWords, 0xFFFF);
        flash[0] = 0x0040;
        dir_ = (std::filesystem::temp_directory_path() / ("m404sb-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        std::string functions;
        for (const Card &c : cards) {
            const std::string image = dir_ + "/" + c.bus + ".bin";
            std::ofstream(image, std::ios::binary)
                .write(reinterpret_cast<const char *>(flash.data()), static_cast<std::streamsize>(flash.size() * 2));
            for (int f = 0; f < c.ports; ++f) {
                if (!functions.empty()) functions += ", ";
                functions += std::string(R"({"location": "0000:)") + c.bus + ":00." + std::to_string(f) +
                             R"(", "vendor": "0xC41A", "device": ")" + c.device + R"(", "revision": "0x01", "model": ")" +
                             c.model + R"(", "flash": {"chip": "family128k", "image": ")" + image +
                             R"("}, "bars": [{"type": "mem32", "size": "0x80000"}], "faults": {)" + faults + "}" + extra +
                             (static_cast<size_t>(f) < c.port_keys.size() ? c.port_keys[f] : "") + "}";
            }
        }
        sim::load_machine(R"({"functions": [)" + functions + "]}");
        ASSERT_NO_FATAL_FAILURE(ConnectFresh());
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
    }
    VEK_ADAPTER_HANDLE Open(UINT32 bus, UINT32 function = 0) {
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, bus, 0, function), nullptr, &handle, 0x60000000), VEK_SUCCESS);
        return handle;
    }
    static prax_hw *Shared(VEK_ADAPTER_HANDLE handle) {
        return &static_cast<VEK_PRAX_INTERFACE *>(static_cast<VEK_ADAPTER_STRUCTURE *>(handle)->AdapterInterface)->Shared;
    }
    static std::string Location(UINT32 bus, UINT32 function = 0) {
        char text[16];
        std::snprintf(text, sizeof text, "0000:%02X:00.%u", bus, function);
        return text;
    }
    std::string dir_;
};

// The public side-band calls round-trip on each path (port 1 of the SoC-x card reaches its own copy), refuse
// a target above 7 or an address above 0xFFFF before any access, and give back the PHY bits on every outcome.
TEST_F(Module3SideBand, PublicCallsRoundTripOnEveryPathAndRefuseOutOfRangeArguments) {
    ASSERT_NO_FATAL_FAILURE(Load(""));
    struct Case {
        UINT32 bus, function, reg;
    };
    for (const Case c : {Case{3, 0, 0x420C}, Case{3, 1, 0x820C}, Case{4, 0, 0x420C}, Case{5, 0, 0x820C}}) {
        SCOPED_TRACE(Location(c.bus, c.function));
        VEK_ADAPTER_HANDLE handle = Open(c.bus, c.function);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(VekWriteSideBandKwtpRegister32(handle, c.reg, 0, 0xCAFE0000 | c.reg), VEK_SUCCESS);
        UINT32 value = 0;
        EXPECT_EQ(VekReadSideBandKwtpRegister32(handle, c.reg, 0, &value), VEK_SUCCESS);
        EXPECT_EQ(value, 0xCAFE0000 | c.reg);
        EXPECT_EQ(sim::m402_side_band(Location(c.bus)).read(0, c.reg), 0xCAFE0000 | c.reg);
        sim::m402_clear_log(Location(c.bus));
        EXPECT_EQ(VekReadSideBandKwtpRegister32(handle, 0x420C, 8, &value), static_cast<VEK_STATUS>(1));
        EXPECT_EQ(VekReadSideBandKwtpRegister32(handle, 0x10000, 0, &value), static_cast<VEK_STATUS>(1));
        EXPECT_EQ(VekWriteSideBandKwtpRegister32(handle, 0x10000, 0, 1), static_cast<VEK_STATUS>(1));
        EXPECT_EQ(VekReadSideBandKwtpRegister32(handle, 0x420C, 0, nullptr), static_cast<VEK_STATUS>(1));
        EXPECT_EQ(sim::m402_log(Location(c.bus)), std::vector<std::string>{});
        EXPECT_EQ(sim::m402_log_problems(Location(c.bus)), std::vector<std::string>{});
    }
}

// A stuck or failing side band: "KWTP access failed", and the two PHY bits given back.
TEST_F(Module3SideBand, FaultsGiveTheAccessFailureAndReleaseThePhyBits) {
    for (const char *faults : {R"("sb_stuck": true)", R"("sb_error": true)"}) {
        SCOPED_TRACE(faults);
        ASSERT_NO_FATAL_FAILURE(Load(faults));
        for (UINT32 bus : {3u, 5u}) {
            VEK_ADAPTER_HANDLE handle = Open(bus);
            ASSERT_NE(handle, nullptr);
            UINT32 value = 0;
            EXPECT_EQ(VekReadSideBandKwtpRegister32(handle, 0x420C, 0, &value), VEK_KWTP_ACCESS_FAILED);
            EXPECT_EQ(VekWriteSideBandKwtpRegister32(handle, 0x420C, 0, 1), VEK_KWTP_ACCESS_FAILED);
            UINT32 sync = 0;
            EXPECT_EQ(VekReadMacRegister32(handle, bus == 3 ? 0x10160 : 0x15F78, &sync), VEK_SUCCESS);
            EXPECT_EQ(sync & 0x6, 0u);
            (void)VekWriteMacRegister32(handle, bus == 3 ? 0x10160 : 0x15F78, sync & ~0x80000000u);
        }
        TearDown();
    }
}

// The SoC transceiver loopback over the side band: set and cleared; a failed read writes nothing and is the
// answer.
TEST_F(Module3SideBand, TransceiverLoopbackAppliesAndRevertsAndStopsAtAFailedRead) {
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing);
        ASSERT_NO_FATAL_FAILURE(Load(failing ? R"("sb_error": true)" : ""));
        VEK_ADAPTER_HANDLE handle = Open(3);
        ASSERT_NE(handle, nullptr);
        sim::SideBand &side_band = sim::m402_side_band(Location(3));
        side_band.preset(0, 0x420C, 0x20000700);
        sim::m402_clear_log(Location(3));
        const VEK_STATUS applied = _VekPraxApplyTranscieverLoopbackMode(handle);
        if (failing) {
            EXPECT_EQ(applied, static_cast<VEK_STATUS>(PRAX_FAIL_PHY));
            const std::vector<std::string> log = sim::m402_log(Location(3));
            EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string &l) { return l.rfind("sb write", 0) == 0; }), 0);
            EXPECT_EQ(side_band.read(0, 0x420C), 0x20000700u);
        } else {
            EXPECT_EQ(applied, VEK_SUCCESS);
            EXPECT_EQ(side_band.read(0, 0x420C), 0x80000400u);
            EXPECT_EQ(side_band.read(0, 0x4B00), 0x4u);
            EXPECT_EQ(side_band.read(0, 0x4E08), 0x20000u);
            EXPECT_EQ(_VekPraxRevertTranscieverLoopbackMode(handle), VEK_SUCCESS);
            EXPECT_EQ(side_band.read(0, 0x420C), 0xA0000000u);
            EXPECT_EQ(side_band.read(0, 0x4B00), 0u);
        }
        EXPECT_EQ(sim::m402_log_problems(Location(3)), std::vector<std::string>{});
        TearDown();
    }
}

// The external copper PHY's alarms: over-temperature powers it down with -26, a link-state alarm is a change.
TEST_P(PraxSocSetUp, ExternalPhyAlarmsPowerDownOrReportALinkChange) {
    struct Case {
        const char *name;
        u16 chip, chip2, alarm1, fault, an_flags, an_alarm2;
        s32 expected;
        BOOLEAN lsc;
        bool powered_down;
    };
    const Case cases[] = {
        {"no chip-wide alarm", 0, 0x1004, 0x4000, 0, 0x200, 1, PRAX_SUCCESS, FALSE, false},
        {"no global alarm", 1, 0, 0x4000, 0, 0x200, 1, PRAX_SUCCESS, FALSE, false},
        {"high temperature", 1, 0x4, 0x4000, 0, 0, 0, PRAX_FAIL_OVER_TEMPERATURE, FALSE, true},
        {"over-temperature fault", 1, 0x1000, 0x10, 0x8007, 0, 0, PRAX_FAIL_OVER_TEMPERATURE, FALSE, true},
        {"other fault", 1, 0x1000, 0x10, 0x8001, 0, 0, PRAX_SUCCESS, FALSE, false},
        {"link-state change", 1, 0x1000, 0, 0, 0x200, 1, PRAX_SUCCESS, TRUE, false},
        {"vendor alarm without a link change", 1, 0x1000, 0, 0, 0x200, 0, PRAX_SUCCESS, FALSE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Open(0x4AE5));
        ASSERT_EQ(hw_.phy.type, prax_phy_m404em_ext_t);
        EXPECT_EQ(hw_.phy.ops.handle_lasi, prax_handle_lasi_ext_t_m404em);
        sim::Clause45Phy &phy = sim::m402_phy(kPort0);
        phy.poke(0x1E, 0xFC00, c.chip);
        phy.poke(0x1E, 0xFC01, c.chip2);
        phy.poke(0x1E, 0xCC00, c.alarm1);
        phy.poke(0x1E, 0xC850, c.fault);
        phy.poke(7, 0xFC00, c.an_flags);
        phy.poke(7, 0xCC01, c.an_alarm2);
        BOOLEAN lsc = FALSE;
        EXPECT_EQ(prax_get_lasi_ext_t_m404em(&hw_, &lsc), c.expected);
        EXPECT_EQ(lsc, c.lsc);
        EXPECT_EQ(phy.low_power(), c.powered_down);
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
}

// The internal link follows the external PHY's rate: IXFI at 10 Gb/s or 1 Gb/s, nothing while the link is down,
// KR when the selector says so.
TEST_P(PraxSocSetUp, TheInternalLinkFollowsTheExternalPhysRate) {
    ASSERT_NO_FATAL_FAILURE(Open(0x4AE5, R"(, "link_partner": {})"));
    sim::SideBand &side_band = sim::m402_side_band(kPort0);
    side_band.preset(0, 0x420C, 0x20000000);
    EXPECT_EQ(prax_setup_internal_phy_t_m404em(&hw_), PRAX_SUCCESS);  // link down: nothing to do
    EXPECT_EQ(side_band.read(0, 0x420C), 0x20000000u);
    sim::Clause45Phy &phy = sim::m402_phy(kPort0);
    phy.write(7, 0, 0x1200);  // restart auto-negotiation against the partner
    msec_delay(10);
    ASSERT_TRUE(phy.link_up());
    EXPECT_EQ(prax_setup_internal_phy_t_m404em(&hw_), PRAX_SUCCESS);
    EXPECT_EQ(side_band.read(0, 0x420C), 0x80000400u);
    hw_.phy.nw_mng_if_sel = 0x1000000;
    side_band.preset(0, 0x420C, 0);
    EXPECT_EQ(prax_setup_internal_phy_t_m404em(&hw_), PRAX_SUCCESS);
    EXPECT_EQ(side_band.read(0, 0x420C), 0xA0050000u);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

// A link-state alarm of the external PHY is a link change and re-runs the internal link.
TEST_F(Module3SideBand, ALinkStateAlarmOfTheExternalPhyIsALinkChange) {
    ASSERT_NO_FATAL_FAILURE(Load("", {{"06", "0x4AE5", "m404x", 1}}, R"(, "link_partner": {})"));
    VEK_ADAPTER_HANDLE handle = Open(6);
    ASSERT_NE(handle, nullptr);
    sim::Clause45Phy &phy = sim::m402_phy(Location(6));
    phy.write(7, 0, 0x1200);
    msec_delay(10);
    ASSERT_TRUE(phy.link_up());
    UINT32 cause = 0;
    (void)VekReadMacRegister32(handle, 0x800, &cause);  // the cause register clears on read
    EXPECT_EQ(_VekPraxHasLinkChanged(handle), FALSE);
    sim::SideBand &side_band = sim::m402_side_band(Location(6));
    side_band.preset(0, 0x420C, 0x20000000);
    phy.poke(0x1E, 0xFC00, 1);
    phy.poke(0x1E, 0xFC01, 0x1000);
    phy.poke(7, 0xFC00, 0x200);
    phy.poke(7, 0xCC01, 1);
    EXPECT_EQ(_VekPraxHasLinkChanged(handle), TRUE);
    EXPECT_EQ(side_band.read(0, 0x420C), 0x80000400u);
    EXPECT_EQ(sim::m402_log_problems(Location(6)), std::vector<std::string>{});
}

// On the two ids with the external copper PHY the overheating answer is the PHY's high-temperature alarm; a PHY
// that raises its over-temperature alarm is powered down by the alarm handler with the over-temperature failure.
// SoC-a finds its PHY at the address its selector names.
TEST_F(Module3SideBand, OverheatingOfTheExternalPhyIdsFollowsThePhysAlarm) {
    for (const bool hot : {false, true}) {
        SCOPED_TRACE(hot);
        TearDown();
        // SoC-a's PHY at the MDIO address its selector names (7).
        ASSERT_NO_FATAL_FAILURE(Load(hot ? R"("phy_overtemp": true)" : "",
                                     {{"06", "0x4AE5", "m404x", 1},
                                      {"07", "0x4AF3", "m404a", 1, {R"(, "firmware": {"nw_mng_if_sel": "0x3A"})"}}}));
        for (const UINT32 bus : {6u, 7u}) {
            SCOPED_TRACE(bus);
            VEK_ADAPTER_HANDLE handle = Open(bus);
            ASSERT_NE(handle, nullptr);
            BOOLEAN overheated = !hot;
            EXPECT_EQ(VekCheckOverheating(handle, &overheated), VEK_SUCCESS);
            EXPECT_EQ(overheated, hot ? TRUE : FALSE);
            prax_hw *hw = Shared(handle);
            BOOLEAN lsc = FALSE;
            EXPECT_EQ(prax_get_lasi_ext_t_m404em(hw, &lsc), hot ? PRAX_FAIL_OVER_TEMPERATURE : PRAX_SUCCESS);
            EXPECT_EQ(sim::m402_phy(Location(bus)).low_power(), hot);
            EXPECT_EQ(sim::m402_log_problems(Location(bus)), std::vector<std::string>{});
        }
    }
}

// The SoC-x SFP card: both ports reach the retimer and the port expander on the two-wire bus, each its own cage
// behind the multiplexer. The first port's open finds the retimer unmarked and resets it through the expander's
// pin; the second finds it marked done. Each port identifies the module of its own cage.
TEST_F(Module3SideBand, TheFirstPortResetsTheRetimerThroughTheExpanderAndEachSeesItsCage) {
    const std::vector<Card> card = {{"08", "0x4AE6", "m404x", 2, {R"(, "module": "passive_cable")", R"(, "module": "sr")"}}};
    ASSERT_NO_FATAL_FAILURE(Load("", card));
    VEK_ADAPTER_HANDLE port0 = Open(8, 0);
    ASSERT_NE(port0, nullptr);
    sim::Retimer *retimer = sim::m402_retimer(Location(8));
    ASSERT_NE(retimer, nullptr);
    EXPECT_EQ(retimer->resets(), 1u);
    EXPECT_EQ(retimer->registers()[sim::Retimer::SCRATCH], 0x5AA5);
    const sim::PortExpander &expander = *sim::m402_port_expander(Location(8));
    EXPECT_EQ(expander.bytes()[sim::PortExpander::CONFIG] & 0x2, 0);  // the reset pin is driven, high
    EXPECT_EQ(expander.bytes()[sim::PortExpander::OUTPUT] & 0x2, 0x2);
    VEK_ADAPTER_HANDLE port1 = Open(8, 1);
    ASSERT_NE(port1, nullptr);
    EXPECT_EQ(retimer->resets(), 1u);
    EXPECT_EQ(Shared(port0)->phy.sfp_type, prax_sfp_type_da_cu_core0);
    EXPECT_EQ(Shared(port1)->phy.sfp_type, prax_sfp_type_srlr_core1);
    const std::vector<std::string> log = sim::m402_log(Location(8));
    EXPECT_EQ(std::count(log.begin(), log.end(), "retimer reset"), 1);
    EXPECT_EQ(sim::m402_log_problems(Location(8)), std::vector<std::string>{});
}

// A retimer left "reset pending" by a port that never finished is reset after the waits; one whose EEPROM does
// not load after its reset is not marked done, so the next check tries again.
TEST_F(Module3SideBand, APendingOrFailedRetimerResetIsRetried) {
    const std::vector<Card> card = {{"08", "0x4AE6", "m404x", 1, {R"(, "module": "sr")"}}};
    ASSERT_NO_FATAL_FAILURE(Load(R"("retimer_eeprom_fails": true)", card));
    VEK_ADAPTER_HANDLE port0 = Open(8, 0);
    ASSERT_NE(port0, nullptr);
    sim::Retimer *retimer = sim::m402_retimer(Location(8));
    EXPECT_EQ(retimer->resets(), 1u);
    EXPECT_EQ(retimer->registers()[sim::Retimer::SCRATCH], 0);
    retimer->eeprom_fails = false;
    prax_hw *hw = Shared(port0);
    prax_check_cs4227(hw);
    EXPECT_EQ(retimer->resets(), 2u);
    EXPECT_EQ(retimer->registers()[sim::Retimer::SCRATCH], 0x5AA5);
    retimer->registers()[sim::Retimer::SCRATCH] = 0x1357;
    prax_check_cs4227(hw);
    EXPECT_EQ(retimer->resets(), 3u);
    EXPECT_EQ(retimer->registers()[sim::Retimer::SCRATCH], 0x5AA5);
    EXPECT_EQ(sim::m402_log_problems(Location(8)), std::vector<std::string>{});
}

// The external copper PHY's firmware flash behind its NVR interface (SoC-a's under the firmware's token), the
// EEPROM behind SoC-a's SFP PHY on MDIO and the one behind SoC-x's retimer on the two-wire bus: found, written
// and read back through the public calls.
TEST_F(Module3SideBand, PhyFlashAndPhyEepromAreReachedThroughTheirPhys) {
    ASSERT_NO_FATAL_FAILURE(Load("", {{"06", "0x4AE5", "m404x", 1},
                                      {"07", "0x4AF3", "m404a", 1},
                                      {"08", "0x4AF4", "m404a", 1, {R"(, "firmware": {"nw_mng_if_sel": "0x290020FB"})"}},
                                      {"09", "0x4AE6", "m404x", 1, {R"(, "module": "sr")"}}}));
    for (const UINT32 bus : {6u, 7u}) {
        SCOPED_TRACE(bus);
        VEK_ADAPTER_HANDLE handle = Open(bus);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(VekGetPhyNvmType(handle), VEK_PHY_NVM_FLASH);
        VEK_PHY_FLASH_INFO info{};
        ASSERT_EQ(VekGetPhyFlashInfo(handle, &info), VEK_SUCCESS);
        EXPECT_TRUE(info.Detected);
        EXPECT_EQ(info.Size, 0x80000u);
        sim::SpiFlash *flash = sim::m402_phy_flash(Location(bus));
        ASSERT_NE(flash, nullptr);
        sim::m402_clear_log(Location(bus));
        ASSERT_EQ(VekAcquirePhyFlashOwnership(handle), VEK_SUCCESS);
        EXPECT_EQ(VekWritePhyFlash8(handle, 0x1234, 0xA5), VEK_SUCCESS);
        UINT8 byte = 0;
        EXPECT_EQ(VekReadPhyFlash8(handle, 0x1234, &byte), VEK_SUCCESS);
        EXPECT_EQ(byte, 0xA5);
        EXPECT_EQ(VekReadPhyFlash8(handle, 0x1235, &byte), VEK_SUCCESS);
        EXPECT_EQ(byte, 0xFF);
        ASSERT_EQ(VekReleasePhyFlashOwnership(handle), VEK_SUCCESS);
        EXPECT_EQ(flash->read(0x1234), 0xA5);
        std::vector<std::string> tokens;
        for (const std::string &line : sim::m402_log(Location(bus)))
            if (line.rfind("phy token", 0) == 0) tokens.push_back(line);
        if (bus == 7) {
            ExpectTokenPairs(tokens);
        } else {
            EXPECT_TRUE(tokens.empty());
        }
        EXPECT_EQ(sim::m402_log_problems(Location(bus)), std::vector<std::string>{});
    }
    // The EEPROM behind SoC-a's SFP PHY on MDIO and behind SoC-x's retimer on the two-wire bus.
    for (const UINT32 bus : {8u, 9u}) {
        SCOPED_TRACE(bus);
        VEK_ADAPTER_HANDLE handle = Open(bus);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(VekGetPhyNvmType(handle), VEK_PHY_NVM_EEPROM);
        VEK_PHY_EEPROM_INFO info{};
        ASSERT_EQ(VekGetPhyEepromInfo(handle, &info), VEK_SUCCESS);
        EXPECT_TRUE(info.Detected);
        sim::EepromPhy *phy = sim::m402_eeprom_phy(Location(bus));
        ASSERT_NE(phy, nullptr);
        ASSERT_EQ(VekWritePhyEeprom8(handle, 0x0345, 0x5C), VEK_SUCCESS);
        EXPECT_EQ(phy->eeprom()[0x345], 0x5C);
        phy->eeprom()[0x2001] = 0x77;
        UINT8 byte = 0;
        ASSERT_EQ(VekReadPhyEeprom8(handle, 0x2001, &byte), VEK_SUCCESS);
        EXPECT_EQ(byte, 0x77);
        EXPECT_EQ(sim::m402_log_problems(Location(bus)), std::vector<std::string>{});
    }
}

// The PHY NVM's faults reach the public calls: an NVR interface that stays busy, or a PHY that never hands its
// flash over, finds no flash; an EEPROM whose commands never complete fails the byte accesses; one that drops a
// write takes it and keeps the old byte.
TEST_F(Module3SideBand, PhyNvmFaultsFailTheirAccesses) {
    for (const char *fault : {R"("nvr_stuck_busy": true)", R"("phy_keeps_flash": true)"}) {
        SCOPED_TRACE(fault);
        ASSERT_NO_FATAL_FAILURE(Load(fault, {{"06", "0x4AE5", "m404x", 1}}));
        VEK_ADAPTER_HANDLE flash = Open(6);
        ASSERT_NE(flash, nullptr);
        VEK_PHY_FLASH_INFO info{};
        EXPECT_NE(VekGetPhyFlashInfo(flash, &info), VEK_SUCCESS);
        EXPECT_FALSE(info.Detected);
        UINT8 byte = 0;
        EXPECT_NE(VekReadPhyFlash8(flash, 0, &byte), VEK_SUCCESS);
        EXPECT_EQ(sim::m402_log_problems(Location(6)), std::vector<std::string>{});
        TearDown();
    }
    const std::vector<Card> eeprom_card = {{"08", "0x4AF4", "m404a", 1, {R"(, "firmware": {"nw_mng_if_sel": "0x290020FB"})"}}};
    ASSERT_NO_FATAL_FAILURE(Load(R"("phy_eeprom_never_done": true)", eeprom_card));
    VEK_ADAPTER_HANDLE eeprom = Open(8);
    ASSERT_NE(eeprom, nullptr);
    VEK_PHY_EEPROM_INFO detected{};
    ASSERT_EQ(VekGetPhyEepromInfo(eeprom, &detected), VEK_SUCCESS);
    UINT8 byte = 0;
    EXPECT_EQ(VekReadPhyEeprom8(eeprom, 0, &byte), VEK_FAILED_TO_READ_EEPROM);
    EXPECT_EQ(VekWritePhyEeprom8(eeprom, 0, 1), VEK_EEPROM_WRITE_FAILURE);
    EXPECT_EQ(sim::m402_log_problems(Location(8)), std::vector<std::string>{});
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Load(R"("phy_eeprom_drop_write": 1)", eeprom_card));
    eeprom = Open(8);
    ASSERT_NE(eeprom, nullptr);
    ASSERT_EQ(VekGetPhyEepromInfo(eeprom, &detected), VEK_SUCCESS);
    ASSERT_EQ(VekWritePhyEeprom8(eeprom, 0x10, 0x77), VEK_SUCCESS);
    ASSERT_EQ(VekReadPhyEeprom8(eeprom, 0x10, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0xFF);
    ASSERT_EQ(VekWritePhyEeprom8(eeprom, 0x10, 0x78), VEK_SUCCESS);
    ASSERT_EQ(VekReadPhyEeprom8(eeprom, 0x10, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0x78);
    EXPECT_EQ(sim::m402_log_problems(Location(8)), std::vector<std::string>{});
}

// SoC-a's SGMII copper PHY through the public calls: its id, its registers on clause-22 frames and its reset,
// every access under the firmware's token.
TEST_F(Module3SideBand, TheSgmiiCopperPhyAnswersThePublicCalls) {
    ASSERT_NO_FATAL_FAILURE(Load("", {{"10", "0x4AF9", "m404a", 1}}));
    VEK_ADAPTER_HANDLE handle = Open(0x10);
    ASSERT_NE(handle, nullptr);
    sim::m402_clear_log(Location(0x10));
    UINT32 id = 0;
    ASSERT_EQ(VekGetPhyId(handle, &id), VEK_SUCCESS);
    EXPECT_EQ(id, 0x01410EA0u);
    UINT16 value = 0;
    ASSERT_EQ(VekReadPhyRegister16(handle, 2, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x0141);
    ASSERT_EQ(VekWritePhyRegister16(handle, 4, 0x0DE1), VEK_SUCCESS);
    sim::Clause22Phy *phy = sim::m402_paged_phy(Location(0x10));
    ASSERT_NE(phy, nullptr);
    EXPECT_EQ(phy->peek(4), 0x0DE1);
    // A clause-22 frame names 32 registers: register 0x24 is not register 4.
    EXPECT_NE(VekWritePhyRegister16(handle, 0x24, 0x1234), VEK_SUCCESS);
    EXPECT_EQ(phy->peek(4), 0x0DE1);
    value = 0;
    EXPECT_NE(VekReadPhyRegister16(handle, 0x22, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0);
    ASSERT_EQ(VekResetPhy(handle), VEK_SUCCESS);
    EXPECT_EQ(phy->peek(20, 18), 0x8001);  // the reset's page-18 write
    EXPECT_EQ(phy->peek(0) & 0x1000, 0x1000);  // auto-negotiation on
    std::vector<std::string> tokens;
    for (const std::string &line : sim::m402_log(Location(0x10)))
        if (line.rfind("phy token", 0) == 0) tokens.push_back(line);
    ExpectTokenPairs(tokens);
    EXPECT_EQ(sim::m402_log_problems(Location(0x10)), std::vector<std::string>{});
}

// A link reset of the SGMII copper port while the other port holds the firmware's PHY token: the PHY's set-up
// cannot take it, writes nothing, and both the PHY link set-up and the public link reset answer the failure;
// once the token is given back the same reset writes the advertisement and answers success.
TEST_F(Module3SideBand, ALinkResetThatNeverReachedTheSgmiiCopperPhyAnswersItsFailure) {
    ASSERT_NO_FATAL_FAILURE(Load("", {{"10", "0x4AF9", "m404a", 2}}));
    VEK_ADAPTER_HANDLE port0 = Open(0x10, 0), port1 = Open(0x10, 1);
    ASSERT_NE(port0, nullptr);
    ASSERT_NE(port1, nullptr);
    sim::Clause22Phy *phy = sim::m402_paged_phy(Location(0x10));
    ASSERT_NE(phy, nullptr);
    VEK_LINK_SETTINGS settings{};
    ASSERT_EQ(VekGetLinkSettings(port0, &settings), VEK_SUCCESS);
    settings.AutoNegEnabled = TRUE;
    settings.AutoNegAdvertisedSpeedDuplex = VEK_SPEED_DUPLEX_100_FULL;
    settings.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    sim::m402_clear_log(Location(0x10));

    prax_hw *other = Shared(port1);
    ASSERT_EQ(prax_acquire_swfw_semaphore(other, kTokenBit), PRAX_SUCCESS);
    EXPECT_NE(prax_setup_phy_link_speed(Shared(port0), PRAX_SPEED_100M_FULL, FALSE), PRAX_SUCCESS);
    EXPECT_EQ(VekResetLink(port0, &settings, nullptr), VEK_HARDWARE_FAILURE);
    const auto phy_writes = [&] {
        size_t writes = 0;
        for (const std::string &line : sim::m402_log(Location(0x10))) writes += line.rfind("mdio22 write", 0) == 0;
        return writes;
    };
    EXPECT_EQ(phy_writes(), 0u);
    prax_release_swfw_semaphore(other, kTokenBit);

    EXPECT_EQ(VekResetLink(port0, &settings, nullptr), VEK_SUCCESS);
    EXPECT_NE(phy_writes(), 0u);
    EXPECT_EQ(phy->peek(4) & 0x01E0, 0x0100);  // 100BASE-TX full duplex alone advertised
    EXPECT_EQ(sim::m402_log_problems(Location(0x10)), std::vector<std::string>{});
}

// ---- The fourth generation's MAC features ----------------------------------------------------------------------

// MDD: the flagged queues give their functions by the queue arrangement; a function's flags are cleared alone;
// a function past the four flag registers writes nothing.
TEST_P(PraxSoc, MddReportsAndClearsFunctionsByTheQueueArrangement) {
    struct Case {
        u32 arrangement;
        int queue;
        u32 function;        // the one the event reports
        u32 other, cleared;  // restoring `other` leaves the flag; restoring `cleared` clears it
    };
    for (const Case c : {Case{12, 49, 6, 5, 6}, Case{10, 30, 7, 6, 7}, Case{0, 127, 63, 62, 63}, Case{13, 124, 31, 32, 31}}) {
        SCOPED_TRACE(c.queue);
        ASSERT_NO_FATAL_FAILURE(Start("m404", 0x4AD0, R"("mdd_event": )" + std::to_string(c.queue)));
        PRAX_WRITE_REG(&hw_, 0x5818, c.arrangement);
        const u32 flag_reg = 0x8130 + 4 * (static_cast<u32>(c.queue) / 32);
        u32 bitmap[4] = {0, 0, 0, 0x80000000};
        prax_mdd_event_M404(&hw_, bitmap);
        u32 expected[4] = {0, 0, 0, 0x80000000};
        expected[c.function / 32] |= 1u << (c.function % 32);
        EXPECT_EQ(std::vector<u32>(bitmap, bitmap + 4), std::vector<u32>(expected, expected + 4));
        prax_restore_mdd_vf_M404(&hw_, c.other);
        EXPECT_NE(PRAX_READ_REG(&hw_, flag_reg), 0u);
        prax_restore_mdd_vf_M404(&hw_, c.cleared);
        EXPECT_EQ(PRAX_READ_REG(&hw_, flag_reg), 0u);
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
    // Enable and disable.
    prax_enable_mdd_M404(&hw_);
    EXPECT_EQ(PRAX_READ_REG(&hw_, 0x4A80) & 0x60, 0x60u);
    EXPECT_EQ(PRAX_READ_REG(&hw_, 0x2F00) & 0x30000000, 0x30000000u);
    prax_disable_mdd_M404(&hw_);
    EXPECT_EQ(PRAX_READ_REG(&hw_, 0x4A80) | PRAX_READ_REG(&hw_, 0x2F00), 0u);
}

// Ether-type anti-spoofing by function and source-address pruning by pool; out-of-range ones change nothing.
TEST_P(PraxSoc, AntiSpoofingAndPruningTakeOnlyTheirRange) {
    ASSERT_NO_FATAL_FAILURE(Start("m404", 0x4AD0));
    const auto snapshot = [this] {
        std::vector<u32> values;
        for (u32 r = 0x8200; r < 0x8220; r += 4) values.push_back(PRAX_READ_REG(&hw_, r));
        values.push_back(PRAX_READ_REG(&hw_, 0x50B0));
        values.push_back(PRAX_READ_REG(&hw_, 0x50B4));
        return values;
    };
    prax_set_ethertype_anti_spoofing_M404(&hw_, TRUE, 9);
    EXPECT_EQ(PRAX_READ_REG(&hw_, 0x8204), 0x20000u);
    prax_set_source_address_pruning_M404(&hw_, TRUE, 63);
    prax_set_source_address_pruning_M404(&hw_, TRUE, 0);
    EXPECT_EQ(PRAX_READ_REG(&hw_, 0x50B4), 0x80000000u);
    EXPECT_EQ(PRAX_READ_REG(&hw_, 0x50B0), 0x1u);
    const std::vector<u32> before = snapshot();
    prax_set_ethertype_anti_spoofing_M404(&hw_, TRUE, -1);
    prax_set_ethertype_anti_spoofing_M404(&hw_, TRUE, 64);
    prax_set_ethertype_anti_spoofing_M404(&hw_, FALSE, -8);
    prax_set_source_address_pruning_M404(&hw_, TRUE, 64);
    EXPECT_EQ(snapshot(), before);
    prax_set_ethertype_anti_spoofing_M404(&hw_, FALSE, 9);
    prax_set_source_address_pruning_M404(&hw_, FALSE, 63);
    EXPECT_EQ(PRAX_READ_REG(&hw_, 0x8204), 0u);
    EXPECT_EQ(PRAX_READ_REG(&hw_, 0x50B4), 0u);
}

// DMA coalescing: thresholds from the buffer sizes, the headroom and the largest frame; the control word; an
// FCoE class above 7 refused; a watchdog of 0 only disables.
TEST_P(PraxSoc, DmaCoalescingThresholdsAndControl) {
    ASSERT_NO_FATAL_FAILURE(Start("m404", 0x4AD0));
    PRAX_WRITE_REG(&hw_, 0x3C00, 0x80000);  // 512 KB
    PRAX_WRITE_REG(&hw_, 0x3C04, 0x1C00);   // 7 KB, below the headroom
    for (u32 tc = 0; tc < 8; ++tc) PRAX_WRITE_REG(&hw_, 0x3300 + 4 * tc, 0xABCD0000 | 0x1FF);
    hw_.mac.dmac_config = {.watchdog_timer = 1000, .fcoe_en = TRUE, .link_speed = PRAX_SPEED_10G_FULL, .fcoe_tc = 3, .num_tcs = 2};
    PRAX_WRITE_REG(&hw_, 0x2400, 0x0F000000);
    EXPECT_EQ(prax_dmac_config_M404(&hw_), PRAX_SUCCESS);
    EXPECT_EQ(PRAX_READ_REG(&hw_, 0x2400), 0x9F080018u);
    EXPECT_EQ(PRAX_READ_REG(&hw_, 0x3300), 0xABCD0000u | 427);  // 512 - 85
    EXPECT_EQ(PRAX_READ_REG(&hw_, 0x3304), 0xABCD0000u | 1);    // the largest frame, 1 KB
    for (u32 tc = 2; tc < 8; ++tc) EXPECT_EQ(PRAX_READ_REG(&hw_, 0x3300 + 4 * tc), 0xABCD0000u);
    hw_.mac.dmac_config.link_speed = PRAX_SPEED_1G_FULL;
    EXPECT_EQ(prax_dmac_update_tcs_M404(&hw_), PRAX_SUCCESS);
    EXPECT_EQ(PRAX_READ_REG(&hw_, 0x3300), 0xABCD0000u | 503);  // 512 - 9
    EXPECT_EQ(PRAX_READ_REG(&hw_, 0x2400) & 0x80000000u, 0x80000000u);
    for (const u8 tc : {8, 16, 40}) {
        hw_.mac.dmac_config.fcoe_tc = tc;
        EXPECT_EQ(prax_dmac_config_M404(&hw_), PRAX_FAIL_BAD_PARAMETER);
        EXPECT_EQ(PRAX_READ_REG(&hw_, 0x2400), 0x9F080018u);
    }
    hw_.mac.dmac_config.watchdog_timer = 0;
    PRAX_WRITE_REG(&hw_, 0x3300, 0x5);
    EXPECT_EQ(prax_dmac_config_M404(&hw_), PRAX_SUCCESS);
    EXPECT_EQ(PRAX_READ_REG(&hw_, 0x2400), 0x1F080018u);
    EXPECT_EQ(PRAX_READ_REG(&hw_, 0x3300), 0x5u);
}

// The receive disable through the firmware; a firmware that fails or refuses it leaves it to the register.
TEST_P(PraxSoc, ReceiveDisableGoesThroughTheFirmwareOrFallsBackToTheRegister) {
    struct Case {
        const char *faults;
        size_t sent;  // commands the firmware took
    };
    for (const Case c : {Case{"", 1}, Case{R"("hi_error": 3)", 1}, Case{R"("hi_disabled": true)", 0}}) {
        SCOPED_TRACE(c.faults);
        ASSERT_NO_FATAL_FAILURE(Start("m404", 0x4AD0, c.faults));
        PRAX_WRITE_REG(&hw_, 0x3000, 0x3);
        PRAX_WRITE_REG(&hw_, 0x8220, 0x1);
        prax_disable_rx_m404(&hw_);
        EXPECT_EQ(PRAX_READ_REG(&hw_, 0x3000), 0x2u);
        EXPECT_EQ(PRAX_READ_REG(&hw_, 0x8220), 0u);
        EXPECT_EQ(hw_.mac.set_lben, TRUE);
        EXPECT_EQ(Log("hi disable rx 0").size(), c.sent);
        // Receive already off: nothing at all.
        sim::m402_clear_log(kPort0);
        prax_disable_rx_m404(&hw_);
        EXPECT_TRUE(sim::m402_log(kPort0).empty());
    }
}

// EEE: the MAC's low-power idle with the PHY's (discrete) or the internal link's (SoC KR) advertisement; SoC-x
// without the feature gates changes nothing; a failed PHY read is returned and nothing written.
s32 g_phy_read_status = PRAX_SUCCESS;
std::vector<u16> g_phy_writes;
s32 StubPhyRead(prax_hw *, u32, u32, u16 *value) {
    *value = 0x0001;
    return g_phy_read_status;
}
s32 StubPhyWrite(prax_hw *, u32, u32, u16 value) {
    g_phy_writes.push_back(value);
    return PRAX_SUCCESS;
}

TEST_P(PraxSoc, EeeSwitchesTheMacAndTheAdvertisement) {
    // Discrete controller.
    ASSERT_NO_FATAL_FAILURE(Start("m404", 0x4AD0));
    hw_.phy.ops.read_reg = StubPhyRead;
    hw_.phy.ops.write_reg = StubPhyWrite;
    g_phy_writes.clear();
    g_phy_read_status = PRAX_FAIL_PHY;
    EXPECT_EQ(prax_setup_eee_M404(&hw_, TRUE), PRAX_FAIL_PHY);
    EXPECT_TRUE(g_phy_writes.empty());
    EXPECT_EQ(PRAX_READ_REG(&hw_, 0x43A0), 0u);
    g_phy_read_status = PRAX_SUCCESS;
    EXPECT_EQ(prax_setup_eee_M404(&hw_, TRUE), PRAX_SUCCESS);
    EXPECT_EQ(g_phy_writes, std::vector<u16>{0x000F});
    EXPECT_EQ(PRAX_READ_REG(&hw_, 0x43A0), 0x30000u);
    EXPECT_EQ(prax_setup_eee_M404(&hw_, FALSE), PRAX_SUCCESS);
    EXPECT_EQ(PRAX_READ_REG(&hw_, 0x43A0), 0u);
    // SoC-x KR: the feature gates, then the side band's bits.
    for (const char *gates : {"0x00", "0xC0"}) {
        SCOPED_TRACE(gates);
        ASSERT_NO_FATAL_FAILURE(Start("m404x", 0x4AE0, "", std::string(R"(, "firmware": {"phy_features": ")") + gates + R"("})"));
        hw_.mac.ops.read_kwtp_sb_reg = prax_read_kwtp_sb_reg_m404;
        hw_.mac.ops.write_kwtp_sb_reg = prax_write_kwtp_sb_reg_m404;
        sim::m402_side_band(kPort0).preset(0, 0x420C, 0x8000);
        const bool allowed = gates[2] == 'C';
        EXPECT_EQ(prax_setup_eee_M404(&hw_, TRUE), PRAX_SUCCESS);
        EXPECT_EQ(PRAX_READ_REG(&hw_, 0x43A0), allowed ? 0x30000u : 0u);
        EXPECT_EQ(sim::m402_side_band(kPort0).read(0, 0x420C), allowed ? 0x05000000u : 0x8000u);
        if (allowed) {
            EXPECT_EQ(prax_setup_eee_M404(&hw_, FALSE), PRAX_SUCCESS);
            EXPECT_EQ(sim::m402_side_band(kPort0).read(0, 0x420C), 0x8000u);
            EXPECT_EQ(PRAX_READ_REG(&hw_, 0x43A0), 0u);
        }
    }
}

// The Cortina ids arbitrate their PHY's flash with the adapter's own flash ownership.
TEST_F(Module3SideBand, CortinaPhyFlashOwnershipIsTheAdaptersFlashOwnership) {
    ASSERT_NO_FATAL_FAILURE(Load("", {{"07", "0x4AE6", "m404x", 1}, {"08", "0x4AF4", "m404a", 1}, {"09", "0x4AE0", "m404x", 1}}));
    for (const UINT32 bus : {7u, 8u}) {
        SCOPED_TRACE(bus);
        VEK_ADAPTER_HANDLE handle = Open(bus);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(handle->NdiFunctions.VekFuncAcquirePhyFlashOwnership, _VekPraxAcquirePhyFlashOwnership);
        EXPECT_EQ(VekAcquirePhyFlashOwnership(handle), VEK_SUCCESS);
        EXPECT_EQ(VekReleasePhyFlashOwnership(handle), VEK_SUCCESS);
        EXPECT_EQ(sim::m402_log_problems(Location(bus)), std::vector<std::string>{});
    }
    VEK_ADAPTER_HANDLE other = Open(9);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->NdiFunctions.VekFuncAcquirePhyFlashOwnership, nullptr);
}

// The adapter's reset on both SoC variants: the device reset; one that never ends is the reset failure.
TEST_F(Module3SideBand, AdapterResetOfTheSocCards) {
    for (const bool stuck : {false, true}) {
        SCOPED_TRACE(stuck);
        ASSERT_NO_FATAL_FAILURE(Load(stuck ? R"("reset_stuck": true)" : ""));
        for (const UINT32 bus : {3u, 4u}) {
            VEK_ADAPTER_HANDLE handle = Open(bus);
            ASSERT_NE(handle, nullptr);
            sim::m402_clear_log(Location(bus));
            EXPECT_EQ(VekResetAdapter(handle), stuck ? VEK_ADAPTER_RESET_FAILED : VEK_SUCCESS);
            const std::vector<std::string> log = sim::m402_log(Location(bus));
            EXPECT_GE(std::count(log.begin(), log.end(), "reset device"), 1);
            EXPECT_EQ(sim::m402_log_problems(Location(bus)), std::vector<std::string>{});
        }
        TearDown();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PraxSoc, ::testing::Values(Mode::Mapped), ModeName);

}  // namespace

}  // namespace module3_prax_m404em_test
