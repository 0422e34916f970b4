// The m115 family's media detection, SGMII PHYs on MDIO and on the two-wire bus, SFP modules, the bit-banged
// I2C master with the board's thermal sensors, and the PHY information tables, against the simulated
// quad-port adapter ("m144") in its media profiles.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "i2c.h"
#include "m144.h"
#include "mdio_phy.h"
#include "simapi.h"
#include "simcard.h"
#include "zuvo_hw.h"

namespace module0_zuvo_media_test {

namespace {

// Most tests load one simulated function at kPort0 through Start, with the medium, the module and
// any faults given as JSON, and Start then runs the function table, MAC and NVM initialisation.
// The tests call further driver functions on hw_ and check the results against its fields, the
// registers and the simulator's log and PHY write list. Both records accumulate, so a test clears
// the log or remembers the list's size before the step it examines. The last three tests use no
// card: two callbacks over the global g_regs map serve as the PHY's registers, which lets them
// choose the raw values that the driver decodes.
constexpr const char *kPort0 = "0000:05:00.0";
// The low digit is zero because the driver reports the id without its revision: the MDIO test
// configures 0x01410DD1 and still expects this value.
constexpr u32 kM88E1512 = 0x01410DD0;
// Word index of the sensor table in the NVM image; the table takes words 768 to 770 of 1024.
constexpr u16 kEtsPointer = 0x300;

// A u16 gives at most four digits, so the prefix, digits and terminator need 7 of the 8 bytes.
std::string Hex(u16 value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

// Fixture that owns the driver's zuvo_hw and keeps the status and virtual duration of the MAC
// initialisation, where media detection happens.
class ZuvoMedia : public simcard::SimCardTest {
  protected:
    // One m144 function; `extra` is more keys of the function (JSON), `image` the NVM.
    void Start(const std::string &extra, std::vector<uint16_t> image = std::vector<uint16_t>(1024, 0xFFFF),
               u16 device = 0x2D7F) {
        // The image has to be written before the load, because the configuration names the file
        // through nvm_path_.
        WriteNvm(std::move(image), "zuvo-media");
        // A non-empty `extra` is spliced in behind a comma inside the function's object, so it
        // must be bare "key": value pairs with no outer braces or leading comma.
        ASSERT_NO_FATAL_FAILURE(LoadInMode(
            R"({"functions": [{"location": "0000:05:00.0", "vendor": "0x7357", "device": ")" + Hex(device) +
            R"(", "model": "m144", "nvm": ")" +
            nvm_path_ + "\"" + (extra.empty() ? "" : ", " + extra) + "}]}"));
        VEK_ADAPTER_STRUCTURE *adapter = nullptr;
        ASSERT_NO_FATAL_FAILURE(StandIn(kPort0, _VekMakePciLocation(0, 5, 0, 0), &adapter));
        // Some tests call Start several times; without this reset, the media type and flags of the
        // previous round could pass for results of the new one.
        hw_ = zuvo_hw{};
        hw_.back = adapter;
        hw_.hw_addr = static_cast<u8 *>(adapter->RegisterSet);
        hw_.device_id = device;
        hw_.vendor_id = 0x7357;
        ASSERT_EQ(zuvo_setup_init_funcs(&hw_, 0), ZUVO_STATUS_SUCCESS);
        // The clock is the simulator's virtual one, so the duration measures the delays the driver
        // asks for and not the speed of the host.
        started_ = sim::now_ns();
        // The status is stored and not asserted, so a test can examine the state that an
        // unsuccessful detection leaves behind.
        mac_status_ = zuvo_init_mac_params(&hw_);
        mac_ns_ = sim::now_ns() - started_;
        ASSERT_EQ(zuvo_init_nvm_params(&hw_), ZUVO_STATUS_SUCCESS);
    }

    // Returns the log lines that begin with `prefix`; rfind with position 0 matches at the start
    // only. No match gives an empty vector, which the tests compare against to show that something
    // did not happen.
    static std::vector<std::string> Log(const std::string &prefix) {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m144_log(kPort0)) {
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        }
        return lines;
    }
    u32 Reg(u32 offset) { return VekReadRegister32(static_cast<UINT8 *>(hw_.hw_addr) + offset); }
    // Extracts bits 22 and 23 of the register: 0x00800000 gives 2 and 0x00C00000 gives 3.
    u32 LinkMode() { return (Reg(ZUVO_CTRL_EXT) >> 22) & 3; }

    zuvo_hw hw_{};
    uint64_t started_ = 0, mac_ns_ = 0;
    s32 mac_status_ = 0;
};

// ---- Media detection and SFP modules ------------------------------------------------------------------------

TEST_P(ZuvoMedia, SfpModuleDecidesTheMediumOfASerdesPort) {
    struct Case {
        const char *module;
        zuvo_media_type media;
        bool sgmii;
        u32 link_mode;
    };
    // The three results vary separately: the 100base_fx module has SGMII active like the copper
    // one, yet keeps the SerDes medium and link mode 3 like 1000base_sx.
    for (const Case &c : {Case{"1000base_t", zuvo_media_type_copper, true, 2},
                          Case{"100base_fx", zuvo_media_type_internal_serdes, true, 3},
                          Case{"1000base_sx", zuvo_media_type_internal_serdes, false, 3}}) {
        SCOPED_TRACE(c.module);
        Start(std::string(R"("media": "serdes", "module": ")") + c.module + "\"");
        EXPECT_EQ(mac_status_, ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(hw_.phy.media_type, c.media);
        EXPECT_EQ(hw_.dev_spec._m115.sgmii_active, c.sgmii);
        EXPECT_TRUE(hw_.dev_spec._m115.module_plugged);
        EXPECT_EQ(LinkMode(), c.link_mode);
        u8 identifier = 0;
        // Reading byte 0 again after detection shows that the module can still be reached once the
        // link mode has been set.
        EXPECT_EQ(zuvo_read_sfp_data_byte(&hw_, 0, &identifier), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(identifier, 3);
        EXPECT_EQ(Log("violation"), std::vector<std::string>{});
        // Unloads the card so that the next round can load another module. The framework calls
        // TearDown again after the test body, so it has to tolerate running twice in a row.
        TearDown();
    }
}

TEST_P(ZuvoMedia, AbsentModuleIsTriedThreeTimesOver300VirtualMilliseconds) {
    for (const char *profile : {"serdes", "sgmii_i2c"}) {
        SCOPED_TRACE(profile);
        Start(std::string(R"("media": ")") + profile + R"(", "module": "1000base_t", "faults": {"sfp_absent": true})");
        // Comparing the whole list fixes the count: a fourth attempt at address 0 fails the test
        // just as a missing one does.
        EXPECT_EQ(Log("i2ccmd sfp 0x000"), std::vector<std::string>(3, "i2ccmd sfp 0x000 nack"));
        // Three attempts take about 100 ms each; the upper bound leaves 20 ms for other work, too
        // little for another attempt.
        EXPECT_GE(mac_ns_, 300'000'000u);
        EXPECT_LT(mac_ns_, 320'000'000u);
        const bool sgmii = std::string(profile) == "sgmii_i2c";
        // With no module to ask, the medium follows the port's profile: copper with SGMII for
        // sgmii_i2c, internal SerDes without it for serdes.
        EXPECT_EQ(hw_.phy.media_type, sgmii ? zuvo_media_type_copper : zuvo_media_type_internal_serdes);
        EXPECT_EQ(hw_.dev_spec._m115.sgmii_active, sgmii);
        // Called directly, detection reports the error, although the fields checked above hold
        // usable values.
        EXPECT_EQ(zuvo_get_media_type_m115(&hw_), ZUVO_STATUS_PHY_ERROR);
        TearDown();
    }
}

TEST_P(ZuvoMedia, CopperAndSgmiiOnMdioNeedNoModule) {
    Start("");
    EXPECT_EQ(hw_.phy.media_type, zuvo_media_type_copper);
    EXPECT_FALSE(hw_.dev_spec._m115.sgmii_active);
    TearDown();
    Start(R"("media": "sgmii_mdio")");
    EXPECT_EQ(hw_.phy.media_type, zuvo_media_type_copper);
    EXPECT_TRUE(hw_.dev_spec._m115.sgmii_active);
    // No command on the two-wire bus means that the SGMII port was recognised without looking for
    // a module.
    EXPECT_EQ(Log("i2ccmd"), std::vector<std::string>{});
}

// ---- SGMII PHYs ---------------------------------------------------------------------------------------------

TEST_P(ZuvoMedia, SgmiiResetOnMdioCommitsAndRunsTheM88E1512Script) {
    Start(R"("media": {"profile": "sgmii_mdio", "phy_id": "0x01410DD1", "phy_address": 1})");
    ASSERT_EQ(zuvo_init_phy_params(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw_.phy.id, kM88E1512);
    EXPECT_EQ(hw_.phy.type, zuvo_phy_m88);
    EXPECT_EQ(hw_.phy.addr, 1u);
    // Writes made during initialisation are already in the list, so only entries from this index
    // on belong to the reset.
    const size_t before = sim::m144_phy(kPort0).writes().size();
    ASSERT_EQ(zuvo_phy_hw_reset(&hw_), ZUVO_STATUS_SUCCESS);
    std::vector<std::pair<unsigned, uint16_t>> writes;
    const auto &all = sim::m144_phy(kPort0).writes();
    for (size_t i = before; i < all.size(); ++i) writes.emplace_back(all[i].reg, all[i].value);
    ASSERT_GE(writes.size(), 3u);
    // The order matters: register 27 is set first, then register 0 is written with bit 15, the
    // standard PHY reset bit. The other bits of register 0 are left open.
    EXPECT_EQ(writes[0], (std::pair<unsigned, uint16_t>{27, 0x8084}));
    EXPECT_EQ(writes[1].first, 0u);
    EXPECT_TRUE(writes[1].second & 0x8000);
    // Register 22 selects the page, so the same register number means different things along the
    // list and the order must hold exactly. On page 0x00FF each value for register 17 goes out
    // before the write to register 16 that follows it. The last pair returns to page 0.
    const std::vector<std::pair<unsigned, uint16_t>> script{
        {22, 0x00FF}, {17, 0x214B}, {16, 0x2144}, {17, 0x0C28}, {16, 0x2146}, {17, 0xB233}, {16, 0x214D},
        {17, 0xCC0C}, {16, 0x2159}, {22, 0x00FB}, {7, 0x000D},  {22, 0x0012}, {20, 0x8001}, {22, 0x0000}};
    // Guards the iterator arithmetic below, which would run past the end of a shorter list.
    ASSERT_GE(writes.size(), 2 + script.size());
    // Compares just the script's length after the first two writes, so further writes at the end
    // are allowed.
    EXPECT_EQ(std::vector(writes.begin() + 2, writes.begin() + 2 + static_cast<long>(script.size())), script);
    EXPECT_EQ(Log("violation"), std::vector<std::string>{});
}

TEST_P(ZuvoMedia, SgmiiPhyOnTheTwoWireBusIsFoundByItsVendor) {
    Start(R"("media": {"profile": "sgmii_i2c", "phy_address": 3})");
    // Drops what Start logged, so that the first PHY lines are those of the address scan.
    sim::m144_clear_log(kPort0);
    ASSERT_EQ(zuvo_init_phy_params(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw_.phy.addr, 3u);
    EXPECT_EQ(hw_.phy.id, kM88E1512);
    const std::vector<std::string> lines = Log("i2ccmd phy");
    ASSERT_GE(lines.size(), 3u);
    // The scan goes up from address 1 and reads register 2, the upper half of the PHY id.
    // Addresses 1 and 2 do not answer; address 3 returns 0x0141, the upper half of 0x01410DD0, and
    // is taken.
    const std::vector<std::string> scan(lines.begin(), lines.begin() + 3);
    EXPECT_EQ(scan, (std::vector<std::string>{"i2ccmd phy 1 reg 2 nack", "i2ccmd phy 2 reg 2 nack",
                                              "i2ccmd phy 3 reg 2 = 0x0141"}));
    ASSERT_EQ(zuvo_write_phy_reg(&hw_, PHY_AUTONEG_ADV, 0x0DE1), ZUVO_STATUS_SUCCESS);
    u16 value = 0;
    ASSERT_EQ(zuvo_read_phy_reg(&hw_, PHY_AUTONEG_ADV, &value), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(value, 0x0DE1);
    // Shows that the register write and read above travelled over the two-wire bus and not over
    // MDIO.
    EXPECT_EQ(Log("mdic"), std::vector<std::string>{});
    EXPECT_EQ(Log("violation"), std::vector<std::string>{});
}

TEST_P(ZuvoMedia, NoSgmiiPhyOnTheTwoWireBusLeavesAddressZero) {
    Start(R"("media": "sgmii_i2c", "faults": {"i2c_no_ack": true})");
    // With no address answering, the scan ends in an error and must not leave the last address it
    // tried in phy.addr.
    EXPECT_EQ(zuvo_get_phy_id_m115(&hw_), ZUVO_STATUS_PHY_ERROR);
    EXPECT_EQ(hw_.phy.addr, 0u);
}

// ---- Thermal sensors ----------------------------------------------------------------------------------------------

std::vector<uint16_t> EtsImage(uint16_t pointer) {
    std::vector<uint16_t> image(1024, 0xFFFF);
    // The table below is stored at kEtsPointer whatever `pointer` is, so passing 0xFFFF gives an
    // image whose table nothing refers to.
    image[NVM_ETS_CFG] = pointer;
    image[kEtsPointer] = 5 << 6 | 2;                  // type 0, low-threshold delta 5, two sensors
    image[kEtsPointer + 1] = 1 << 10 | 1 << 8 | 90;   // location 1, index 1, 90 degrees
    image[kEtsPointer + 2] = 2 << 10 | 3 << 8 | 3;    // location 2, index 3, 3 degrees (below the delta)
    return image;
}

TEST_P(ZuvoMedia, ThermalSensorsOfPortZero) {
    Start("", EtsImage(kEtsPointer));
    ASSERT_EQ(zuvo_init_phy_params(&hw_), ZUVO_STATUS_SUCCESS);
    sim::m144_clear_log(kPort0);
    ASSERT_EQ(zuvo_init_thermal_sensor_thresh(&hw_), ZUVO_STATUS_SUCCESS);
    // A reference into hw_, so the temperatures fetched later in the test show up through it as
    // well.
    const auto &sensors = hw_.mac.thermal_sensor_data;
    EXPECT_EQ(sensors[0].location, 1);
    EXPECT_EQ(sensors[0].caution_thresh, 90);
    // Entry 0 is not one of the table's two sensors: its 100 occurs nowhere in the image, and the
    // table's entries start at index 1.
    EXPECT_EQ(sensors[0].max_op_thresh, 100);
    EXPECT_EQ(sensors[1].location, 1);
    EXPECT_EQ(sensors[1].caution_thresh, 90);
    // The limit less the table's delta: 90 - 5 = 85.
    EXPECT_EQ(sensors[1].max_op_thresh, 85);
    EXPECT_EQ(sensors[2].location, 2);
    // Here 3 - 5 would be negative, so the result is held at 0.
    EXPECT_EQ(sensors[2].max_op_thresh, 0);  // never wraps below zero
    // The sensor index picks the register, 1 giving 0x19 and 3 giving 0x30, and the value is the
    // full limit without the delta. Entry 0 causes no write.
    const std::vector<std::pair<uint8_t, uint8_t>> limits{{0x19, 90}, {0x30, 3}};
    EXPECT_EQ(sim::m144_thermal_sensor(kPort0).writes(), limits);

    ASSERT_EQ(zuvo_get_thermal_sensor_data(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(sensors[0].temp, 48);
    EXPECT_EQ(sensors[1].temp, 41);
    EXPECT_EQ(sensors[2].temp, 43);
    // This bit has to be clear once the call returns; the test with the silent sensor checks the
    // same after an error.
    EXPECT_EQ(Reg(0x5B5C) & 0x2, 0u);
    EXPECT_EQ(Log("violation"), std::vector<std::string>{});
}

TEST_P(ZuvoMedia, ThermalSensorsWhereTheyDoNotApply) {
    // A pointer of 0xFFFF means no table: both calls still succeed and entry 0 still gets its
    // temperature, but no limit is written and entry 1 stays zeroed.
    Start("", EtsImage(0xFFFF));
    ASSERT_EQ(zuvo_init_phy_params(&hw_), ZUVO_STATUS_SUCCESS);
    ASSERT_EQ(zuvo_init_thermal_sensor_thresh(&hw_), ZUVO_STATUS_SUCCESS);
    ASSERT_EQ(zuvo_get_thermal_sensor_data(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw_.mac.thermal_sensor_data[0].temp, 48);
    EXPECT_EQ(hw_.mac.thermal_sensor_data[1].location, 0);
    EXPECT_TRUE(sim::m144_thermal_sensor(kPort0).writes().empty());
    // Changing the function number by hand is enough for both calls to refuse, since the sensors
    // are handled on function 0.
    hw_.bus.func = 1;
    EXPECT_EQ(zuvo_init_thermal_sensor_thresh(&hw_), ZUVO_STATUS_THERMAL_SENSOR_NOT_SUPPORTED);
    EXPECT_EQ(zuvo_get_thermal_sensor_data(&hw_), ZUVO_STATUS_THERMAL_SENSOR_NOT_SUPPORTED);
}

TEST_P(ZuvoMedia, SensorThatNeverAcknowledgesEndsTheCallAfterNineAttempts) {
    Start(R"("faults": {"i2c_no_ack": true})", EtsImage(kEtsPointer));
    ASSERT_EQ(zuvo_init_phy_params(&hw_), ZUVO_STATUS_SUCCESS);
    const uint64_t before = sim::now_ns();
    EXPECT_EQ(zuvo_get_thermal_sensor_data(&hw_), ZUVO_STATUS_I2C_ERROR);
    const uint64_t elapsed = sim::now_ns() - before;
    // Nine attempts at about 100 ms each; a tenth would pass the upper bound.
    EXPECT_GE(elapsed, 900'000'000u);
    EXPECT_LT(elapsed, 950'000'000u);
    EXPECT_EQ(Reg(0x5B5C) & 0x2, 0u);
    // A failed threshold write ends the call too: no garbage limit reaches the sensor.
    EXPECT_EQ(zuvo_init_thermal_sensor_thresh(&hw_), ZUVO_STATUS_I2C_ERROR);
    EXPECT_EQ(Log("violation"), std::vector<std::string>{});
}

// ---- EEE -----------------------------------------------------------------------------------------------------------

TEST_P(ZuvoMedia, EeeAdvertisementOfTheM144) {
    Start("");
    ASSERT_EQ(zuvo_set_eee_m144(&hw_, true, false), ZUVO_STATUS_SUCCESS);
    // Of the two bits under the mask, (true, false) sets one and leaves the other clear.
    EXPECT_EQ(Reg(ZUVO_IPCNFG) & 0xC, 0x8u);
    EXPECT_EQ(Reg(ZUVO_EEER) & 0x70000, 0x70000u);
    // The disable flag outranks the arguments: even with both true, the call clears the bits in
    // both registers.
    hw_.dev_spec._m115.eee_disable = true;
    ASSERT_EQ(zuvo_set_eee_m144(&hw_, true, true), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Reg(ZUVO_IPCNFG) & 0xC, 0u);
    EXPECT_EQ(Reg(ZUVO_EEER) & 0x70000, 0u);
    // Starts as true so that the false expected below proves the function wrote it.
    bool status = true;
    EXPECT_EQ(zuvo_get_eee_status_m145(&hw_, &status), ZUVO_STATUS_SUCCESS);
    EXPECT_FALSE(status);  // not its PHY: written all the same
}

// ---- Paged accessors and the wake-up and debug windows ---------------------------------------------------------

TEST_P(ZuvoMedia, ChipsetPagesGoThroughTheirWindows) {
    Start("");
    ASSERT_EQ(zuvo_init_phy_params(&hw_), ZUVO_STATUS_SUCCESS);
    sim::m144_clear_log(kPort0);
    u16 value = 0;
    // Page 5: the debug window at address 2 (offset & 0x3F to its address port); page 768 register 17: page 0 selected at address 1.
    ASSERT_EQ(zuvo_read_phy_reg_qj(&hw_, ZUVO_PHY_REG(5, 3), &value), ZUVO_STATUS_SUCCESS);
    ASSERT_EQ(zuvo_read_phy_reg_qj(&hw_, ZUVO_PHY_REG(768, 17), &value), ZUVO_STATUS_SUCCESS);
    // The first pair is page 5, register 3: 5 << 5 | 3 is 0xA3, and its low six bits are the 0x23
    // sent to the address port, with the data read from register 17. The second pair selects the
    // page through register 31 and then reads register 17 directly.
    EXPECT_EQ(Log("mdic"), (std::vector<std::string>{"mdic write phy 2 reg 16 0x0023", "mdic read phy 2 reg 17 = 0xFFFF",
                                                     "mdic write phy 1 reg 31 0x0000", "mdic read phy 1 reg 17 = 0x0000"}));
    // Page 5 normally belongs to address 2, but its register 31, the page select, is at address 1,
    // as are register 25 of page 0 and page 768.
    EXPECT_EQ(zuvo_get_phy_addr_for_xk_page(0, 25), 1u);
    EXPECT_EQ(zuvo_get_phy_addr_for_xk_page(5, 31), 1u);
    EXPECT_EQ(zuvo_get_phy_addr_for_xk_page(5, 17), 2u);
    EXPECT_EQ(zuvo_get_phy_addr_for_xk_page(768, 0), 1u);
    EXPECT_EQ(Log("violation"), std::vector<std::string>{});
}

TEST_P(ZuvoMedia, WakeupWindowIsClosedAfterAFailedAccess) {
    // Commands: page 769, read port control, write it, page 800, address opcode (the 5th fails), then the close.
    Start(R"("faults": {"mdic_error": 5})");
    // The lock functions and the PHY type are set by hand because this test does not run
    // zuvo_init_phy_params, whose PHY traffic would shift which command is the fifth.
    hw_.phy.ops.acquire = zuvo_acquire_phy_m115;
    hw_.phy.ops.release = zuvo_release_phy_m115;
    hw_.phy.type = zuvo_phy_xk;
    const size_t before = sim::m144_phy(kPort0).writes().size();
    ASSERT_EQ(hw_.phy.ops.acquire(&hw_), ZUVO_STATUS_SUCCESS);
    u16 value = 0x7357;
    EXPECT_EQ(zuvo_access_phy_wakeup_reg_xk(&hw_, ZUVO_PHY_REG(800, 1), &value, true, false), ZUVO_STATUS_PHY_ERROR);
    hw_.phy.ops.release(&hw_);
    // A failed read leaves the caller's value untouched.
    EXPECT_EQ(value, 0x7357);
    const auto &all = sim::m144_phy(kPort0).writes();
    std::vector<std::pair<unsigned, uint16_t>> writes;
    for (size_t i = before; i < all.size(); ++i) writes.emplace_back(all[i].reg, all[i].value);
    // The second command is a read and the fifth fails, so neither appears here. The last two
    // pairs are the close: back to page 769, then register 17 returned to 0x0000, undoing the
    // 0x0004 that opened the window.
    const std::vector<std::pair<unsigned, uint16_t>> expected{
        {31, 769 << 5}, {17, 0x0004}, {31, 800 << 5}, {31, 769 << 5}, {17, 0x0000}};
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(zuvo_enable_phy_wakeup_reg_access_xk(&hw_, nullptr), ZUVO_STATUS_PARAM_ERROR);
    EXPECT_EQ(zuvo_disable_phy_wakeup_reg_access_xk(&hw_, nullptr), ZUVO_STATUS_PARAM_ERROR);
}

// ---- mPHY ------------------------------------------------------------------------------------------------------------

TEST_P(ZuvoMedia, MphyRegistersOfTheM145) {
    Start("", std::vector<uint16_t>(1024, 0xFFFF), 0x2D5E);
    // Uses the m145 device id passed to Start; the write has to switch access on for itself and
    // off again, as the next check shows.
    ASSERT_EQ(zuvo_write_phy_reg_mphy(&hw_, 0x0123, 0xCAFE0001, false), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Reg(ZUVO_MPHY_ADDR_CTRL), 0x80000000u);  // access disabled again
    u32 value = 0;
    ASSERT_EQ(zuvo_read_phy_reg_mphy(&hw_, 0x0123, &value), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(value, 0xCAFE0001u);
    // The list is compared after both calls, so it also shows that the value was written exactly
    // once.
    EXPECT_EQ(Log("mphy"), std::vector<std::string>{"mphy write 0x0123 0xCAFE0001"});
    EXPECT_EQ(Log("violation"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Modes, ZuvoMedia, ::testing::Values(simcard::Mode::Mapped), simcard::ModeName);

// ---- PHY information from a scripted PHY -------------------------------------------------------------------------

std::map<u32, u16> g_regs;
// The hw argument is ignored, so all scripted PHYs share one register map. It is never cleared:
// values survive into later cases, and a register nobody has set reads as 0.
s32 ScriptedRead(struct zuvo_hw *, u32 offset, u16 *data) {
    *data = g_regs[offset];
    return ZUVO_STATUS_SUCCESS;
}
// Stores by offset alone, so writing the page register does not switch to another set of
// registers; a test scripts the value it wants seen on the selected page.
s32 ScriptedWrite(struct zuvo_hw *, u32 offset, u16 data) {
    g_regs[offset] = data;
    return ZUVO_STATUS_SUCCESS;
}

// Everything except the two accessors stays zero, so a driver function that calls another function
// pointer without checking it cannot be tested this way.
zuvo_hw ScriptedPhy() {
    zuvo_hw hw{};
    hw.phy.ops.read_reg = ScriptedRead;
    hw.phy.ops.write_reg = ScriptedWrite;
    return hw;
}

TEST(ZuvoCableLength, Yrd2GainTableDropsTheExtremes) {
    struct Case {
        u16 indexes[4];
        u16 min, max, length;
    };
    // The results fit a mean of the two middle readings, plus and minus 15. The second case is
    // 111, giving 96 to 126. The first is 6, whose lower end is held at 0, giving 0 to 21. The
    // length is the midpoint in whole metres: 21 / 2 = 10.
    for (const Case &c : {Case{{8, 9, 10, 15}, 0, 21, 10}, Case{{107, 108, 109, 112}, 96, 126, 111}}) {
        zuvo_hw hw = ScriptedPhy();
        const u32 regs[] = {0x11B1, 0x12B1, 0x14B1, 0x18B1};
        // The gain index sits from bit 9 upwards; the largest used, 112, becomes 0xE000 and still
        // fits in 16 bits.
        for (int i = 0; i < 4; ++i) g_regs[regs[i]] = static_cast<u16>(c.indexes[i] << 9);
        ASSERT_EQ(zuvo_get_cable_length_yrd_2(&hw), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(hw.phy.min_cable_length, c.min);
        EXPECT_EQ(hw.phy.max_cable_length, c.max);
        EXPECT_EQ(hw.phy.cable_length, c.length);
    }
    zuvo_hw hw = ScriptedPhy();
    // One channel with index 0 is enough for an error; the other three still hold the values of
    // the loop's last case.
    g_regs[0x11B1] = 0;
    EXPECT_EQ(zuvo_get_cable_length_yrd_2(&hw), ZUVO_STATUS_PHY_ERROR);
}

TEST(ZuvoCableLength, M88IndexAndSecondGenerationUnits) {
    zuvo_hw hw = ScriptedPhy();
    // The index starts at bit 7. Index 5 spans 140 to 255, and the midpoint 197.5 is cut to 197.
    g_regs[17] = 5 << 7;
    ASSERT_EQ(zuvo_get_cable_length_m88(&hw), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw.phy.min_cable_length, 140);
    EXPECT_EQ(hw.phy.max_cable_length, 255);
    EXPECT_EQ(hw.phy.cable_length, 197);
    // Index 5 is the last one with a range, so the two larger values of the three-bit field must
    // be refused.
    for (u16 index : {6, 7}) {
        g_regs[17] = static_cast<u16>(index << 7);
        EXPECT_EQ(zuvo_get_cable_length_m88(&hw), ZUVO_STATUS_PHY_ERROR);
    }
    hw.phy.id = kM88E1512;
    hw.phy.addr = 1;
    // Register 21 tells the unit: with 0x0400 clear the reading is in centimetres, 1234 / 100 =
    // 12, and with it set the reading is already in metres.
    for (const auto &[units, metres] : {std::pair<u16, u16>{0, 12}, std::pair<u16, u16>{0x0400, 1234}}) {
        g_regs[22] = 3;
        g_regs[17] = 1234;  // register 16 + address 1 of page 7
        g_regs[21] = units;
        ASSERT_EQ(zuvo_get_cable_length_m88_gen2(&hw), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(hw.phy.cable_length, metres);
        // This PHY delivers one measured length and not a range, so all three fields agree.
        EXPECT_EQ(hw.phy.min_cable_length, metres);
        EXPECT_EQ(hw.phy.max_cable_length, metres);
        EXPECT_EQ(g_regs[22], 3);  // the page in force before is back
    }
    hw.phy.id = 0x01410C90;
    g_regs[22] = 3;
    // This id takes the index from register 26 instead, and index 6 is out of range here too.
    g_regs[26] = 6 << 7;
    EXPECT_EQ(zuvo_get_cable_length_m88_gen2(&hw), ZUVO_STATUS_PHY_ERROR);
    EXPECT_EQ(g_regs[22], 3);  // restored on the failing index too
    // An id the function does not know ends in an error, not in a guess.
    hw.phy.id = 0x12345670;
    EXPECT_EQ(zuvo_get_cable_length_m88_gen2(&hw), ZUVO_STATUS_PHY_ERROR);
}

TEST(ZuvoPhyInfo, DownshiftAndD3LowPowerLinkUp) {
    zuvo_hw hw = ScriptedPhy();
    hw.phy.type = zuvo_phy_m120;
    // Set beforehand to show that a PHY type without downshift reporting clears the flag and still
    // returns success.
    hw.phy.speed_downgraded = true;
    EXPECT_EQ(zuvo_check_downshift_generic(&hw), ZUVO_STATUS_SUCCESS);
    EXPECT_FALSE(hw.phy.speed_downgraded);
    hw.phy.type = zuvo_phy_m88;
    g_regs[17] = 0x0020;
    EXPECT_EQ(zuvo_check_downshift_generic(&hw), ZUVO_STATUS_SUCCESS);
    EXPECT_TRUE(hw.phy.speed_downgraded);

    g_regs[25] = 0;
    // With just 0x20 advertised the request is ignored: the call succeeds and register 25 keeps
    // its value.
    hw.phy.autoneg_advertised = 0x20;
    EXPECT_EQ(zuvo_set_d3_lplu_state_generic(&hw, true), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(g_regs[25], 0);
    hw.phy.autoneg_advertised = 0x2F;
    // Set beforehand so that its clearing is visible: enabling the low-power state sets 0x0004 in
    // register 25 and also removes 0x0080 from register 16.
    g_regs[16] = 0x0080;
    EXPECT_EQ(zuvo_set_d3_lplu_state_generic(&hw, true), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(g_regs[25], 0x0004);
    EXPECT_EQ(g_regs[16], 0);
}

}  // namespace

}  // namespace module0_zuvo_media_test
