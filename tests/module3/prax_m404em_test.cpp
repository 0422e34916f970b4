// The fourth generation's SoC variants against the simulated "m404x" and "m404a" cards: the internal PHY's
// registers over the side band (the register pair and the firmware's command), and the SoC-a PHY token that the
// semaphores take from the firmware.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "m402.h"
#include "module3.h"
#include "prax_api.h"
#include "prax_osdep.h"
#include "simapi.h"
#include "simcard.h"
#include "vekcodes.h"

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
    void Start(const char *model, u16 device, const std::string &faults = "") {
        std::vector<u16> flash(kFlashWords, 0xFFFF);
        flash[0] = 0x0040;  // a valid shadow-RAM bank
        WriteNvm(flash, model);
        char id[8];
        std::snprintf(id, sizeof id, "0x%04X", device);
        const std::string machine = std::string(R"({"functions": [{"location": ")") + kPort0 +
                                    R"(", "vendor": "0xC41A", "device": ")" + id + R"(", "model": ")" + model +
                                    R"(", "revision": "0x01", "flash": {"chip": "family128k", "image": ")" + nvm_path_ +
                                    R"("}, "bars": [{"type": "mem32", "size": "0x80000"}], "faults": {)" + faults +
                                    "}}]}";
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

INSTANTIATE_TEST_SUITE_P(Modes, PraxSoc, ::testing::Values(Mode::Mapped), ModeName);

}  // namespace

}  // namespace module3_prax_m404em_test
