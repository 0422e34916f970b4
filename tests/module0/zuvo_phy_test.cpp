// The PHY access layer of the gigabit shared code against the simulated quad-port adapter ("m144"): MDIO
// transactions to its internal PHY, the paged accessors, identification, and the I2C and SFP commands'
// argument checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "m144.h"
#include "mdio_phy.h"
#include "simapi.h"
#include "simcard.h"
#include "zuvo_hw.h"

namespace module0_zuvo_phy_test {

namespace {

// The same function is spelled three ways in Start: this string, the "location" in the JSON and
// the arguments of _VekMakePciLocation(0, 5, 0, 0). Change them together, or the sim calls that
// take this string address another port.
constexpr const char *kPort0 = "0000:05:00.0";
constexpr UINT16 kDeviceId = 0x2D7F;
// The low four bits are zero because identification puts them in phy.revision, which the first
// test expects to be 1.
constexpr u32 kInternalPhyId = 0x03C60170;

// Register writes that reach the card, recorded by the stand-in adapter.
std::vector<UINT32> g_written;
// Notes the offset before forwarding, so a write counts even if the adapter then fails it. The
// value is not kept. The callback has no parameter for test state, hence the global list.
VEK_STATUS RecordingWriteMac(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    g_written.push_back(Offset);
    return simcard::WriteMac(Handle, Offset, Value);
}

// Each test calls Start itself instead of relying on SetUp, because the injected faults differ per
// test. Tests then drive the shared code through hw_ and check three records: g_written for MAC
// register writes, Log for bus traffic, and m144_phy for the registers of the simulated PHY.
class ZuvoPhy : public simcard::SimCardTest {
  protected:
    // One m144 function with its NVM; `faults` is a JSON object body.
    void Start(const std::string &faults = "") {
        WriteNvm(std::vector<uint16_t>(1024, 0xFFFF), "zuvo-phy");
        // The pieces of text must join into valid JSON: `"mdic_error": 0` becomes `, "faults":
        // {"mdic_error": 0}` after the nvm entry, and an empty string adds no member at all. The
        // macro is needed because a fatal failure inside a helper only leaves that helper.
        ASSERT_NO_FATAL_FAILURE(LoadInMode(
            R"({"functions": [{"location": "0000:05:00.0", "vendor": "0x7357", "device": "0x2D7F", "model": "m144", "nvm": ")" +
            nvm_path_ + "\"" + (faults.empty() ? "" : ", \"faults\": {" + faults + "}") + "}]}"));
        VEK_ADAPTER_STRUCTURE *adapter = nullptr;
        ASSERT_NO_FATAL_FAILURE(StandIn(kPort0, _VekMakePciLocation(0, 5, 0, 0), &adapter));
        // Every write the shared code makes through this table entry now passes the recorder,
        // which forwards it to the simulated card.
        adapter->NdiFunctions.VekFuncWriteMacRegister32 = RecordingWriteMac;
        // A test may call Start more than once, so nothing of the previous run's PHY address,
        // identifier or operations may survive.
        hw_ = zuvo_hw{};
        hw_.back = adapter;
        hw_.hw_addr = static_cast<u8 *>(adapter->RegisterSet);
        hw_.device_id = kDeviceId;
        hw_.vendor_id = 0x7357;
        ASSERT_EQ(zuvo_setup_init_funcs(&hw_, 0), ZUVO_STATUS_SUCCESS);
        ASSERT_EQ(zuvo_init_mac_params(&hw_), ZUVO_STATUS_SUCCESS);
        // The internal PHY as the family's initialiser reaches it: MDIO at address 1 under the PHY semaphore.
        hw_.phy.ops.acquire = zuvo_acquire_phy_m115;
        // These assignments follow the setup calls so that they are the ones in force when a test
        // begins.
        hw_.phy.ops.release = zuvo_release_phy_m115;
        hw_.phy.ops.read_reg = zuvo_read_phy_reg_m120;
        hw_.phy.ops.write_reg = zuvo_write_phy_reg_m120;
        hw_.phy.addr = 1;
        // Clearing comes last: the tests compare with exact or empty lists, so traffic from the
        // setup above must not appear in them.
        sim::m144_clear_log(kPort0);
        g_written.clear();
    }

    static std::vector<std::string> Log(const std::string &prefix) {
        std::vector<std::string> lines;
        // rfind with position 0 matches only at the start of a line, so "mdic" selects reads and
        // writes while "mdic write" selects writes alone.
        for (const std::string &line : sim::m144_log(kPort0)) {
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        }
        return lines;
    }

    zuvo_hw hw_{};
};

// ---- MDIO ----------------------------------------------------------------------------------------------------

TEST_P(ZuvoPhy, IdentifiesTheInternalPhyAndWritesItsRegisters) {
    Start();
    ASSERT_EQ(zuvo_get_phy_id(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw_.phy.id, kInternalPhyId);
    EXPECT_EQ(hw_.phy.revision, 1u);
    EXPECT_EQ(zuvo_get_phy_type_from_id(hw_.phy.id), zuvo_phy_m120);

    ASSERT_EQ(zuvo_write_phy_reg(&hw_, PHY_AUTONEG_ADV, 0x0DE1), ZUVO_STATUS_SUCCESS);
    u16 value = 0;
    ASSERT_EQ(zuvo_read_phy_reg(&hw_, PHY_AUTONEG_ADV, &value), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(value, 0x0DE1);
    // Peeking at the PHY model bypasses the accessors, so a write and a read that were wrong in
    // the same way could not hide each other.
    EXPECT_EQ(sim::m144_phy(kPort0).peek(PHY_AUTONEG_ADV), 0x0DE1);
    EXPECT_EQ(Log("mdic write"), std::vector<std::string>{"mdic write phy 1 reg 4 0x0DE1"});
    // Shows that the recorder does see MDIO commands, which gives the empty g_written checks in
    // other tests their meaning.
    EXPECT_NE(std::find(g_written.begin(), g_written.end(), ZUVO_MDIC), g_written.end());
    EXPECT_EQ(Log("violation"), std::vector<std::string>{});
}

TEST_P(ZuvoPhy, ResetBitClearsAfterAVirtualDelay) {
    Start();
    // 0x9140 is the reset bit 0x8000 plus 0x1140. The bit still reads as set at once, and after
    // one virtual millisecond only 0x1140 is left.
    ASSERT_EQ(zuvo_write_phy_reg(&hw_, PHY_CONTROL, 0x9140), ZUVO_STATUS_SUCCESS);
    u16 control = 0;
    ASSERT_EQ(zuvo_read_phy_reg(&hw_, PHY_CONTROL, &control), ZUVO_STATUS_SUCCESS);
    EXPECT_TRUE(control & 0x8000);
    VekDelayMilliseconds(1);
    ASSERT_EQ(zuvo_read_phy_reg(&hw_, PHY_CONTROL, &control), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(control, 0x1140);
}

// The register and address fields are five bits: larger numbers would reach another register or PHY.
TEST_P(ZuvoPhy, RegisterOrAddressAbove31NeverReachesTheBus) {
    Start();
    struct Case {
        u32 addr, offset;
    };
    // The first two cases break the register limit with a valid address, the last two the address
    // limit with a valid register. Cut to five bits, register 32 would become 0 and address
    // 0xFFFFFFFF would become 31.
    for (const Case &c : {Case{1, 32}, Case{1, 0xFFFF}, Case{32, 0}, Case{0xFFFFFFFF, 2}}) {
        hw_.phy.addr = c.addr;
        u16 value = 0xBEEF;
        EXPECT_EQ(zuvo_read_phy_reg_mdic(&hw_, c.offset, &value), ZUVO_STATUS_PARAM_ERROR) << c.offset;
        EXPECT_EQ(value, 0xBEEF);
        EXPECT_EQ(zuvo_write_phy_reg_mdic(&hw_, c.offset, 0x0800), ZUVO_STATUS_PARAM_ERROR) << c.offset;
    }
    // This covers the reads as well, since an MDIO read also starts with a command written to the
    // MDIC register.
    EXPECT_EQ(g_written, std::vector<UINT32>{});

    // The m146 form pages through register 22 and then refuses register 32 of page 1.
    hw_.phy.addr = 1;
    // 0x10020 holds page 1 in its upper half and register 0x20, which is 32, in its lower half.
    // The only write that arrives is the page number 1 to register 22; the data 0x0800 never does.
    EXPECT_EQ(zuvo_write_phy_reg_m146(&hw_, 0x10020, 0x0800), ZUVO_STATUS_PARAM_ERROR);
    const std::vector<sim::Clause22Phy::Write> expected{{0, 22, 1}};
    EXPECT_EQ(sim::m144_phy(kPort0).writes(), expected);
    EXPECT_EQ(Log("violation"), std::vector<std::string>{});
}

TEST_P(ZuvoPhy, MdicFailuresLeaveTheValueAlone) {
    struct Case {
        const char *faults;
        int good_reads;  // reads that succeed before the failing one
    };
    // With 3, two reads pass and the third fails, so the count starts at 1; with 0 the very first
    // read fails.
    for (const Case &c : {Case{R"("mdic_error": 0)", 0}, Case{R"("mdic_error": 3)", 2}}) {
        SCOPED_TRACE(c.faults);
        Start(c.faults);
        u16 value = 0;
        for (int i = 0; i < c.good_reads; ++i) EXPECT_EQ(zuvo_read_phy_reg(&hw_, PHY_ID1, &value), ZUVO_STATUS_SUCCESS);
        // The good reads have stored the identifier here, so the marker is set again just before
        // the read that must not touch it.
        value = 0xBEEF;
        EXPECT_EQ(zuvo_read_phy_reg(&hw_, PHY_ID1, &value), ZUVO_STATUS_PHY_ERROR);
        EXPECT_EQ(value, 0xBEEF);
        // Unloads the card so that the next round's Start loads a new one with other faults. The
        // framework calls TearDown once more after the test, so it has to tolerate a second call.
        TearDown();
    }
}

TEST_P(ZuvoPhy, StuckMdicTimesOutAfter96VirtualMilliseconds) {
    Start(R"("mdic_stuck": true)");
    const uint64_t before = sim::now_ns();
    u16 value = 0xBEEF;
    // The mdic form is called directly, which keeps the PHY semaphore out of the measured time.
    // The clock is the simulated one, so the upper bound does not depend on the speed of the host.
    EXPECT_EQ(zuvo_read_phy_reg_mdic(&hw_, PHY_ID1, &value), ZUVO_STATUS_PHY_ERROR);
    EXPECT_EQ(value, 0xBEEF);
    const uint64_t elapsed = sim::now_ns() - before;
    EXPECT_GE(elapsed, 96'000'000u);
    EXPECT_LT(elapsed, 100'000'000u);
}

TEST_P(ZuvoPhy, AbsentPhyGivesNoIdentifierAndNoAddress) {
    Start(R"("phy_absent": true)");
    EXPECT_EQ(zuvo_get_phy_id(&hw_), ZUVO_STATUS_SUCCESS);
    // Nobody answers, so both identifier halves read as 0xFFFF, and cutting the revision bits from
    // 0xFFFFFFFF leaves 0xFFFFFFF0. The call still succeeds; the type lookup is what turns this
    // value into zuvo_phy_unknown.
    EXPECT_EQ(hw_.phy.id, 0xFFFFFFF0u);
    const uint64_t before = sim::now_ns();
    EXPECT_EQ(zuvo_determine_phy_address(&hw_), ZUVO_STATUS_PHY_TYPE_ERROR);
    // A failed search leaves its last address behind, not the 1 that Start had set.
    EXPECT_EQ(hw_.phy.addr, 7u);
    EXPECT_GE(sim::now_ns() - before, 80'000'000u);
}

TEST_P(ZuvoPhy, DetermineAddressFindsTheInternalPhy) {
    Start();
    ASSERT_EQ(zuvo_determine_phy_address(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw_.phy.addr, 1u);
    EXPECT_EQ(hw_.phy.id, kInternalPhyId);
}

TEST_P(ZuvoPhy, YrdPagesAboveRegister15) {
    Start();
    u16 value = 0;
    ASSERT_EQ(zuvo_read_phy_reg_yrd(&hw_, 15, &value), ZUVO_STATUS_SUCCESS);
    ASSERT_EQ(zuvo_read_phy_reg_yrd(&hw_, 0x10, &value), ZUVO_STATUS_SUCCESS);
    // Register 15 is the last one read without a page write. For 0x10 the whole number goes to
    // register 31 first, then register 16 is read; the exact list also fixes that order.
    EXPECT_EQ(Log("mdic"), (std::vector<std::string>{"mdic read phy 1 reg 15 = 0x0000", "mdic write phy 1 reg 31 0x0010",
                                                     "mdic read phy 1 reg 16 = 0x0000"}));
}

// Accessors without a way to the PHY succeed with 0, never with the caller's old value.
TEST_P(ZuvoPhy, AccessorsWithoutAccessWriteZero) {
    Start();
    hw_.phy.ops.acquire = nullptr;
    u16 value = 0xBEEF;
    EXPECT_EQ(zuvo_read_phy_reg_m88(&hw_, 2, &value), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(value, 0);
    value = 0xBEEF;
    EXPECT_EQ(zuvo_read_phy_reg_yrd(&hw_, 2, &value), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(value, 0);
    value = 0xBEEF;
    EXPECT_EQ(zuvo_read_dvnl_reg_generic(&hw_, 2, &value), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(value, 0);
    // With the generic operations installed, the dispatching zuvo_read_phy_reg must behave like
    // the direct accessors above: success, a zero and no register write.
    zuvo_init_phy_ops_generic(&hw_);
    value = 0xBEEF;
    EXPECT_EQ(zuvo_read_phy_reg(&hw_, 2, &value), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(g_written, std::vector<UINT32>{});
}

// The interconnect's address field holds five bits: register numbers from 32 on are refused (-4) before any
// access, where they would reach register number & 31.
TEST_P(ZuvoPhy, InterconnectNumbersPastTheFieldAreRefused) {
    Start();
    u16 value = 0xBEEF;
    // Masked to five bits, these numbers would hit other registers: 32 becomes 0, 0x29 becomes 9,
    // 0x27 becomes 7 and 0xFFFF becomes 31. Both the generic and the locked forms have to check
    // for themselves.
    EXPECT_EQ(zuvo_read_dvnl_reg_generic(&hw_, 32, &value), ZUVO_STATUS_PARAM_ERROR);
    EXPECT_EQ(zuvo_read_dvnl_reg_locked(&hw_, 0x29, &value), ZUVO_STATUS_PARAM_ERROR);
    EXPECT_EQ(zuvo_write_dvnl_reg_generic(&hw_, 0x27, 0x1234), ZUVO_STATUS_PARAM_ERROR);
    EXPECT_EQ(zuvo_write_dvnl_reg_locked(&hw_, 0xFFFF, 0x1234), ZUVO_STATUS_PARAM_ERROR);
    EXPECT_EQ(value, 0xBEEF);
    EXPECT_EQ(g_written, std::vector<UINT32>{});
}

// ---- Power and link -----------------------------------------------------------------------------------------------

TEST_P(ZuvoPhy, PowerDownAndUpChangeOnlyBit11) {
    Start();
    zuvo_power_down_phy_copper(&hw_);
    // 0x1140 with bit 11 added is 0x1940. Autonegotiation, bit 12, stays set through both calls.
    EXPECT_EQ(sim::m144_phy(kPort0).peek(PHY_CONTROL), 0x1140 | 0x0800);
    zuvo_power_up_phy_copper(&hw_);
    EXPECT_EQ(sim::m144_phy(kPort0).peek(PHY_CONTROL), 0x1140);
    EXPECT_EQ(Log("violation"), std::vector<std::string>{});
}

// A failed read of the control register is no reason to overwrite it (with autonegotiation off).
TEST_P(ZuvoPhy, PowerChangesWriteNothingAfterAFailedRead) {
    Start(R"("mdic_error": 0)");
    zuvo_power_down_phy_copper(&hw_);
    zuvo_power_up_phy_copper(&hw_);
    EXPECT_EQ(Log("mdic write"), std::vector<std::string>{});
}

TEST_P(ZuvoPhy, LinkTestReportsNoLinkWhenTheStatusCannotBeRead) {
    Start(R"("mdic_error": 0)");
    // Starts as true, so the false checked below can only come from the function itself.
    bool link = true;
    EXPECT_EQ(zuvo_phy_has_link_generic(&hw_, 3, 10, &link), ZUVO_STATUS_PHY_ERROR);
    EXPECT_FALSE(link);
}

TEST_P(ZuvoPhy, LinkTestCountsPast65535) {
    Start();
    bool link = true;
    // No link partner: every try reads the status; the count must end, not wrap.
    EXPECT_EQ(zuvo_phy_has_link_generic(&hw_, 70000, 0, &link), ZUVO_STATUS_SUCCESS);
    EXPECT_FALSE(link);
    // 70000 tries at two status reads each. The link bit latches low, so the first read may report
    // an old loss and the second gives the current state. A 16-bit counter could never reach
    // 70000.
    EXPECT_EQ(Log("mdic read").size(), 140000u);
}

// ---- I2C and SFP argument checks -------------------------------------------------------------------------------

TEST_P(ZuvoPhy, I2cPhyAddressOutside1To7IsRefusedBeforeAnyWrite) {
    Start();
    // 0 and 8 are the nearest values on either side of the accepted range.
    for (u32 addr : {0u, 8u, 0xFFu}) {
        hw_.phy.addr = addr;
        u16 value = 0xBEEF;
        EXPECT_EQ(zuvo_write_phy_reg_i2c(&hw_, 0, 0x1234), ZUVO_STATUS_CONFIG_ERROR) << addr;
        EXPECT_EQ(zuvo_read_phy_reg_i2c(&hw_, 2, &value), ZUVO_STATUS_CONFIG_ERROR) << addr;
        EXPECT_EQ(value, 0xBEEF);
    }
    // Address 3 is in range, so the refusal that follows is due to register number 256, and its
    // code differs from the one for a bad address.
    hw_.phy.addr = 3;
    EXPECT_EQ(zuvo_write_phy_reg_sgmii_m115(&hw_, 256, 0), ZUVO_STATUS_PARAM_ERROR);
    EXPECT_EQ(g_written, std::vector<UINT32>{});
}

TEST_P(ZuvoPhy, SfpOffsetAbove511IsRefusedBeforeAnyAccess) {
    Start();
    u8 byte = 0xAB;
    EXPECT_EQ(zuvo_write_sfp_data_byte(&hw_, 512, 1), ZUVO_STATUS_PHY_ERROR);
    EXPECT_EQ(zuvo_read_sfp_data_byte(&hw_, 512, &byte), ZUVO_STATUS_PHY_ERROR);
    EXPECT_EQ(byte, 0xAB);
    EXPECT_EQ(g_written, std::vector<UINT32>{});
}

// ---- Identifier table ------------------------------------------------------------------------------------------

TEST(ZuvoPhyIds, TypeFromIdentifier) {
    struct Case {
        u32 id;
        zuvo_phy_type type;
    };
    // Near neighbours such as 0x01410CA0 and 0x01410CB1 must stay apart, and 0x01410DD1 shows that
    // a familiar upper half is not enough for a match. Both internal identifiers share the type
    // zuvo_phy_m120.
    for (const Case &c : {Case{0x01410C20, zuvo_phy_m88}, Case{0x01410EA0, zuvo_phy_m88}, Case{0x01410CA0, zuvo_phy_ggm125},
                          Case{0x01410CB1, zuvo_phy_xk}, Case{0x01410C00, zuvo_phy_m141},
                          Case{ZUVO_PHY_ID_M144_INTERNAL, zuvo_phy_m120}, Case{ZUVO_PHY_ID_M120_INTERNAL, zuvo_phy_m120},
                          Case{0, zuvo_phy_unknown}, Case{0xFFFFFFF0, zuvo_phy_unknown},
                          Case{0x01410DD1, zuvo_phy_unknown}}) {
        EXPECT_EQ(zuvo_get_phy_type_from_id(c.id), c.type) << std::hex << c.id;
    }
}

// Runs every ZuvoPhy test once per mode. The identifier table test needs no card, so it is a plain
// TEST outside this suite.
INSTANTIATE_TEST_SUITE_P(Modes, ZuvoPhy, ::testing::Values(simcard::Mode::Mapped, simcard::Mode::Requests),
                         simcard::ModeName);

}  // namespace

}  // namespace module0_zuvo_phy_test
