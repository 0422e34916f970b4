// The 10 Gb shared code's link check, flow control, LEDs, receive filters and counter clearing against the
// simulated second-generation card, with a link partner on the backplane.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "m402.h"
#include "pci.h"
#include "prax_api.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"

namespace module3_prax_link_test {

namespace {

constexpr const char *kPort0 = "0000:07:00.0";
// Bit 30 of register 0x42A4, which the forced-link and blink tests expect to be set once the link
// is up.
constexpr u32 kLinksUp = 0x40000000;

using simcard::Mode;
using simcard::ModeName;

// Each test calls Start first: until then hw_.back is null and Reg and Write have no adapter to go
// through. Start loads a simulated machine, stands an adapter in for its one card and builds hw_
// on top of it, so the shared code under test and the register helpers work on the same device.
class PraxLink : public simcard::SimCardTest {
  protected:
    // A card of one function with `partner` (a JSON object, or empty for none) on its backplane.
    void Start(const std::string &partner = "", const std::string &faults = "") {
        // The NVM is blank, 2048 words of 0xFFFF. It is written before the JSON below, which takes
        // in nvm_path_.
        WriteNvm(std::vector<uint16_t>(2048, 0xFFFF), "praxlink");
        std::string function = std::string(R"({"location": ")") + kPort0 +
                               R"(", "vendor": "0xC41A", "device": "0x4A9C", "model": "m402", "nvm": ")" + nvm_path_ +
                               R"(", "bars": [{"type": "mem32", "size": "0x40000"}])";
        // The two arguments differ in form: partner is a whole JSON object, while faults is only
        // the body and gets its braces on the next line.
        if (!partner.empty()) function += R"(, "link_partner": )" + partner;
        if (!faults.empty()) function += R"(, "faults": {)" + faults + "}";
        // A fatal assertion only leaves the function it stands in. The wrapper makes Start stop as
        // well when the load fails, and callers wrap Start for the same reason.
        ASSERT_NO_FATAL_FAILURE(LoadInMode(R"({"functions": [)" + function + "}]}"));
        VEK_ADAPTER_STRUCTURE *adapter = nullptr;
        ASSERT_NO_FATAL_FAILURE(StandIn(kPort0, _VekMakePciLocation(0, 7, 0, 0), &adapter));
        // A test may call Start once per table row, so whatever the previous row left in hw_, such
        // as flow-control marks or replaced operation slots, has to go.
        std::memset(static_cast<void *>(&hw_), 0, sizeof hw_);
        hw_.hw_addr = static_cast<u8 *>(adapter->RegisterSet);
        hw_.back = adapter;
        hw_.adapter_stopped = TRUE;
        hw_.device_id = PRAX_DEV_ID_M402_KX4;
        hw_.vendor_id = PRAX_VENDOR_ID;
        // Flow-control negotiation is off by default; tests that want the partner's pause bits to
        // count set this to FALSE after Start.
        hw_.fc.disable_fc_autoneg = TRUE;
        hw_.phy.smart_speed = prax_smart_speed_off;
        hw_.force_full_reset = TRUE;
        ASSERT_EQ(prax_init_shared_code(&hw_), PRAX_SUCCESS);
        // The memset left the operation slots null, so this can only follow prax_init_shared_code.
        // The slot may still be null afterwards, and its status is not checked here.
        if (hw_.phy.ops.init != nullptr) hw_.phy.ops.init(&hw_);
        hw_.phy.media_type = prax_get_media_type(&hw_);
    }

    // A read can change the card: bit 0x100000 of register 0x800, for one, is cleared by reading
    // it, so how often a test calls this matters.
    u32 Reg(u32 offset) {
        UINT32 value = 0;
        VekReadMacRegister32(static_cast<VEK_ADAPTER_HANDLE>(hw_.back), offset, &value);
        return value;
    }
    void Write(u32 offset, u32 value) { VekWriteMacRegister32(static_cast<VEK_ADAPTER_HANDLE>(hw_.back), offset, value); }

    // Restarts negotiation as the link set-up does and lets it finish.
    void Negotiate() {
        // The simulated clock moves only as far as it is told to or as the code under test waits.
        // Negotiation takes 3 ms from the restart, so the 10 ms step leaves a margin.
        ASSERT_EQ(prax_start_mac_link_m402(&hw_, FALSE), PRAX_SUCCESS);
        sim::advance_ns(10'000'000);
    }

    prax_hw hw_{};
};

// ---- Link check ----------------------------------------------------------------------------------------------

struct LinkCase {
    const char *name;
    // An empty string leaves the link_partner entry out of the card's description altogether.
    const char *partner;
    bool up;
    prax_link_speed speed;
};

TEST_P(PraxLink, LinkByPartner) {
    const LinkCase cases[] = {
        {"kx4", R"({"speeds": ["10g", "1g"]})", true, PRAX_SPEED_10G_FULL},
        {"kx", R"({"speeds": ["1g"]})", true, PRAX_SPEED_1G_FULL},
        {"none", "", false, PRAX_SPEED_NONE},
    };
    for (const LinkCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The framework calls TearDown only once, after the whole test, so each row must drop the
        // previous card itself. The call therefore also runs before the first Start and must cope
        // with nothing being loaded.
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Start(c.partner));
        // Both results start out wrong, so a check that reports success without writing them is
        // caught.
        prax_link_speed speed = 0xFFFF;
        BOOLEAN up = TRUE;
        ASSERT_EQ(prax_check_link(&hw_, &speed, &up, FALSE), PRAX_SUCCESS);
        EXPECT_FALSE(up);  // nothing negotiated yet
        (void)Reg(0x800);
        // The read of 0x800 just above drops causes already pending, so the bit seen after this
        // step belongs to this negotiation.
        ASSERT_NO_FATAL_FAILURE(Negotiate());
        ASSERT_EQ(prax_check_link(&hw_, &speed, &up, FALSE), PRAX_SUCCESS);
        EXPECT_EQ(up != FALSE, c.up);
        EXPECT_EQ(speed, c.speed);
        // The change set the link cause bit, which a read clears.
        EXPECT_EQ((Reg(0x800) & 0x100000) != 0, c.up);
        EXPECT_EQ(Reg(0x800) & 0x100000, 0u);
    }
}

TEST_P(PraxLink, WaitCostsOneHundredMillisecondsPerReRead) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // Five re-reads at 100 ms make 500 ms of simulated time. The upper bound of 520 ms leaves room
    // for register accesses but not for a sixth wait.
    hw_.mac.max_link_up_time = 5;
    prax_link_speed speed = 0;
    BOOLEAN up = TRUE;
    const uint64_t before = sim::now_ns();
    ASSERT_EQ(prax_check_link(&hw_, &speed, &up, TRUE), PRAX_SUCCESS);
    const uint64_t spent = sim::now_ns() - before;
    EXPECT_FALSE(up);
    EXPECT_GE(spent, 500'000'000u);
    EXPECT_LT(spent, 520'000'000u);
}

TEST_P(PraxLink, LinkThatComesUpOnTheLastReReadIsUp) {
    ASSERT_NO_FATAL_FAILURE(Start(R"({"speeds": ["10g"]})"));
    // Negotiation completes 3 ms after the restart: a single re-read of the wait sees it.
    ASSERT_EQ(prax_start_mac_link_m402(&hw_, FALSE), PRAX_SUCCESS);
    Write(0x42A0, Reg(0x42A0) | 0x1000);  // restart once more: the link is down again
    // One re-read comes 100 ms after the restart, well past the 3 ms negotiation needs, so the
    // first read finds the link down and the last one finds it up.
    hw_.mac.max_link_up_time = 1;
    prax_link_speed speed = 0;
    BOOLEAN up = FALSE;
    ASSERT_EQ(prax_check_link(&hw_, &speed, &up, TRUE), PRAX_SUCCESS);
    EXPECT_TRUE(up);
    EXPECT_EQ(speed, PRAX_SPEED_10G_FULL);
    // With no re-read allowed the result is still written.
    Write(0x42A0, Reg(0x42A0) | 0x1000);
    hw_.mac.max_link_up_time = 0;
    // Set to TRUE so that the FALSE expected below must have been written by the call.
    up = TRUE;
    ASSERT_EQ(prax_check_link(&hw_, &speed, &up, TRUE), PRAX_SUCCESS);
    EXPECT_FALSE(up);
}

TEST_P(PraxLink, ForcedLinkComesUpWithoutPartner) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // Bit 0 of 0x42A0 forces the link; it shows at once, with no clock step and no partner.
    Write(0x42A0, Reg(0x42A0) | 0x1);
    EXPECT_NE(Reg(0x42A4) & kLinksUp, 0u);
}

// ---- Flow control ------------------------------------------------------------------------------------------

struct FcCase {
    const char *pause;        // partner's advertisement
    prax_fc_mode requested;   // what the MAC asks for
    prax_fc_mode expected;
};

// Full and receive-only requests can meet any partner that sends pause, while a transmit-only
// request needs a partner offering both bits. So "asymmetric" against full settles on receive
// only, and "symmetric" against transmit-only settles on none.
TEST_P(PraxLink, FlowControlAgainstEveryPartnerPause) {
    const FcCase cases[] = {
        {"both", prax_fc_full, prax_fc_full},          {"symmetric", prax_fc_full, prax_fc_full},
        {"both", prax_fc_rx_pause, prax_fc_rx_pause},  {"asymmetric", prax_fc_full, prax_fc_rx_pause},
        {"none", prax_fc_full, prax_fc_none},
        {"both", prax_fc_tx_pause, prax_fc_tx_pause},  {"symmetric", prax_fc_tx_pause, prax_fc_none},
        {"asymmetric", prax_fc_tx_pause, prax_fc_none}, {"both", prax_fc_none, prax_fc_none},
    };
    for (const FcCase &c : cases) {
        SCOPED_TRACE(std::string(c.pause) + " requested " + std::to_string(c.requested));
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Start(std::string(R"({"speeds": ["10g"], "pause": ")") + c.pause + "\"}"));
        hw_.fc.requested_mode = c.requested;
        hw_.fc.disable_fc_autoneg = FALSE;
        hw_.fc.pause_time = 0x680;
        for (u32 i = 0; i < 8; ++i) {
            // Only class 0 gets water marks; the other seven stay at zero and so must end up
            // without thresholds.
            hw_.fc.high_water[i] = i == 0 ? 0x60 : 0;
            hw_.fc.low_water[i] = i == 0 ? 0x40 : 0;
        }
        // The order matters: the advertisement is set up, the clock step lets the partner answer,
        // and only then can the enable resolve the mode.
        ASSERT_EQ(prax_setup_fc(&hw_), PRAX_SUCCESS);
        sim::advance_ns(10'000'000);
        ASSERT_EQ(prax_fc_enable(&hw_), PRAX_SUCCESS);
        EXPECT_EQ(hw_.fc.current_mode, c.expected);
        const bool rx = c.expected == prax_fc_rx_pause || c.expected == prax_fc_full;
        const bool tx = c.expected == prax_fc_tx_pause || c.expected == prax_fc_full;
        // Bit 0x2 is expected in each mode; bit 0x8 is there only when pause frames are to be
        // received.
        EXPECT_EQ(Reg(0x4294), (rx ? 0x8u : 0u) | 0x2u);
        EXPECT_EQ(Reg(0x3D00), tx ? 0x8u : 0u);
        // The mark is shifted by 10 and bit 31 enables it: a low mark of 0x40 gives 0x80010000,
        // and the high mark of 0x60 below gives 0x80018000. Without transmit pause the high
        // register holds the buffer size less headroom, 0x80000 - 0x6000 = 0x7A000, with bit 31
        // clear.
        EXPECT_EQ(Reg(0x3220), tx ? (0x40u << 10 | 0x80000000u) : 0u);
        EXPECT_EQ(Reg(0x3260), tx ? (0x60u << 10 | 0x80000000u) : 0x80000u - 0x6000u);
        // Classes whose buffer is smaller than the headroom get no threshold (not a wrapped one).
        EXPECT_EQ(Reg(0x3264), 0u);
        // The multiplication puts the pause time in both halves, 0x06800680: one register serves
        // two classes, so 0x3200 to 0x320C covers all eight. The refresh value in 0x32A0 is half
        // the time, 0x340.
        EXPECT_EQ(Reg(0x3200), 0x680u * 0x10001u);
        EXPECT_EQ(Reg(0x320C), 0x680u * 0x10001u);
        EXPECT_EQ(Reg(0x32A0), 0x340u);
    }
}

TEST_P(PraxLink, FlowControlRefusesBadSettings) {
    ASSERT_NO_FATAL_FAILURE(Start(R"({"speeds": ["10g"], "pause": "both"})"));
    hw_.fc.strict_ieee = TRUE;
    hw_.fc.requested_mode = prax_fc_rx_pause;
    EXPECT_EQ(prax_setup_fc(&hw_), PRAX_FAIL_BAD_LINK_SETTINGS);
    hw_.fc.strict_ieee = FALSE;
    hw_.fc.pause_time = 0x100;
    hw_.fc.current_mode = prax_fc_full;
    hw_.fc.high_water[2] = 0x20;
    hw_.fc.low_water[2] = 0x20;  // not below the high mark
    // Taken before the refused calls and compared after them: a refusal must come before the
    // receive-pause register is written.
    const u32 mflcn = Reg(0x4294);
    EXPECT_EQ(prax_fc_enable(&hw_), PRAX_FAIL_BAD_LINK_SETTINGS);
    // A low mark of zero under a non-zero high mark is refused too, although it is below it.
    hw_.fc.low_water[2] = 0;
    EXPECT_EQ(prax_fc_enable(&hw_), PRAX_FAIL_BAD_LINK_SETTINGS);
    EXPECT_EQ(Reg(0x4294), mflcn);
    hw_.fc.pause_time = 0;
    EXPECT_EQ(prax_fc_enable(&hw_), PRAX_FAIL_BAD_LINK_SETTINGS);
}

// The enable programs what the generation's negotiation slot settles, not what the generic one would.
TEST_P(PraxLink, FlowControlEnableProgramsWhatTheNegotiationSlotSettles) {
    ASSERT_NO_FATAL_FAILURE(Start(R"({"speeds": ["10g"], "pause": "both"})"));
    hw_.fc.requested_mode = prax_fc_full;
    hw_.fc.disable_fc_autoneg = FALSE;
    hw_.fc.pause_time = 0x100;
    hw_.fc.high_water[0] = 0x60;
    hw_.fc.low_water[0] = 0x40;
    // Replaced after Start, which clears and refills the slots. Partner and request would settle
    // on full, giving 0xA in 0x4294; the stub's transmit-only result gives 0x2, so the two can be
    // told apart.
    hw_.mac.ops.fc_autoneg = [](struct prax_hw *hw) { hw->fc.current_mode = prax_fc_tx_pause; };
    ASSERT_EQ(prax_fc_enable(&hw_), PRAX_SUCCESS);
    EXPECT_EQ(hw_.fc.current_mode, prax_fc_tx_pause);
    EXPECT_EQ(Reg(0x4294), 0x2u);  // no receive pause
    EXPECT_EQ(Reg(0x3D00), 0x8u);  // transmit pause
}

TEST(PraxNegotiate, ResolutionTable) {
    prax_hw hw{};
    struct Row {
        // In both words bit 0x1 is symmetric pause and bit 0x2 asymmetric, matching the masks 1,
        // 2, 1, 2 passed below.
        u32 local, partner;
        prax_fc_mode requested, expected;
    } rows[] = {
        {0x3, 0x3, prax_fc_full, prax_fc_full},    {0x3, 0x1, prax_fc_rx_pause, prax_fc_rx_pause},
        {0x2, 0x3, prax_fc_full, prax_fc_tx_pause}, {0x3, 0x2, prax_fc_full, prax_fc_rx_pause},
        {0x2, 0x2, prax_fc_full, prax_fc_none},     {0x1, 0x2, prax_fc_full, prax_fc_none},
    };
    for (const Row &row : rows) {
        hw.fc.requested_mode = row.requested;
        // Reset for each row, so that the result of the row before cannot pass for this one.
        hw.fc.current_mode = prax_fc_default;
        EXPECT_EQ(prax_negotiate_fc(&hw, row.local, row.partner, 1, 2, 1, 2), PRAX_SUCCESS);
        EXPECT_EQ(hw.fc.current_mode, row.expected) << row.local << " " << row.partner;
    }
    // With nothing advertised on one side the call reports a failure rather than success with no
    // pause.
    EXPECT_EQ(prax_negotiate_fc(&hw, 0, 3, 1, 2, 1, 2), PRAX_FAIL_PAUSE_NOT_NEGOTIATED);
}

// ---- LEDs ----------------------------------------------------------------------------------------------------

TEST_P(PraxLink, LedsOnOffAndBlinking) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const u32 start = Reg(0x200);
    EXPECT_EQ(prax_led_on(&hw_, 4), PRAX_FAIL_BAD_PARAMETER);
    EXPECT_EQ(prax_blink_led_start(&hw_, 4), PRAX_FAIL_BAD_PARAMETER);
    EXPECT_EQ(Reg(0x200), start);
    EXPECT_EQ(prax_led_on(&hw_, 1), PRAX_SUCCESS);
    EXPECT_EQ(prax_led_off(&hw_, 3), PRAX_SUCCESS);
    // Each LED has one byte of 0x200, with its mode in the low nibble: LED 1 at bits 8-11 becomes
    // 0xE for on, LED 3 at bits 24-27 becomes 0xF for off.
    EXPECT_EQ(Reg(0x200), (start & ~0x0F000F00u) | 0x0F000E00u);
    const u32 autoc = Reg(0x42A0);
    // Without a link the blink forces it up; the stop gives the control register back.
    EXPECT_EQ(prax_blink_led_start(&hw_, 2), PRAX_SUCCESS);
    EXPECT_NE(Reg(0x42A0) & 0x1, 0u);
    EXPECT_NE(Reg(0x42A4) & kLinksUp, 0u);
    // LED 2 sits at bit 16. The mask keeps the blink bit 0x80 and the mode nibble; the bits
    // between them are not checked.
    EXPECT_EQ((Reg(0x200) >> 16) & 0x8F, 0x80u);
    EXPECT_EQ(prax_blink_led_stop(&hw_, 2), PRAX_SUCCESS);
    EXPECT_EQ(Reg(0x42A0) & ~0x1000u, autoc & ~0x1000u);  // link forcing off again, negotiation restarted
    EXPECT_EQ((Reg(0x200) >> 16) & 0x8F, 0x4u);
    std::vector<std::string> states;
    // The log is compared whole and in order, so a change caused by the refused LED number 4 would
    // show up as an extra entry.
    for (const sim::LedLog::Change &change : sim::m402_led_log(kPort0))
        states.push_back("led" + std::to_string(change.led) + " " + change.state);
    EXPECT_EQ(states, (std::vector<std::string>{"led1 on", "led3 off", "led2 blinking", "led2 link mode"}));
}

TEST_P(PraxLink, BlinkWithLinkUpTouchesOnlyItsLed) {
    ASSERT_NO_FATAL_FAILURE(Start(R"({"speeds": ["10g"]})"));
    ASSERT_NO_FATAL_FAILURE(Negotiate());
    const u32 autoc = Reg(0x42A0), leds = Reg(0x200);
    EXPECT_EQ(prax_blink_led_start(&hw_, 2), PRAX_SUCCESS);
    EXPECT_EQ(Reg(0x42A0), autoc);
    // The exclusive or leaves only changed bits; with LED 2's byte masked out, anything left is a
    // change to another LED.
    EXPECT_EQ((Reg(0x200) ^ leds) & ~0x00FF0000u, 0u);
    EXPECT_EQ((Reg(0x200) >> 16) & 0xFF, ((leds >> 16) & 0x70) | 0x80);
}

// ---- Receive filters ---------------------------------------------------------------------------------------

u8 *NextAddress(prax_hw *, u8 **list, u32 *pool) {
    // Feeds the list updates one address per call and moves the caller's pointer on by six bytes.
    // It does not know where the list ends, so the count passed to the update must match the data.
    u8 *address = *list;
    *list += 6;
    *pool = 0;
    return address;
}

TEST_P(PraxLink, InsertFindsTakesFreeAndStopsAtTheTableEnd) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(prax_init_rx_addrs(&hw_), PRAX_SUCCESS);
    Write(0x5400, 0x56789ABC);
    Write(0x5404, 0x80001234);  // register 0 holds the port's own address
    u8 a[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
    // The result is the index of the register used: 0 is taken, so the first free one is 1.
    EXPECT_EQ(prax_insert_mac_addr(&hw_, a, 3), 1);
    // Register 1's high word holds the last two bytes, 0x44 and 0x01, as 0x0144, with the valid
    // bit 31 on top.
    EXPECT_EQ(Reg(0x540C) & 0x8000FFFFu, 0x80000144u);
    EXPECT_EQ(Reg(0xA608), 1u << 3);
    // The same address again only adds the pool.
    EXPECT_EQ(prax_insert_mac_addr(&hw_, a, 5), 1);
    EXPECT_EQ(Reg(0xA608), 1u << 3 | 1u << 5);
    // A register holding the address without its valid bit is free, not a match: it gets the address, valid.
    Write(0x540C, Reg(0x540C) & ~0x80000000u);
    EXPECT_EQ(prax_insert_mac_addr(&hw_, a, 6), 1);
    EXPECT_NE(Reg(0x540C) & 0x80000000u, 0u);
    // A full table: the insert is refused and the high-water mark stays at the table's end.
    hw_.mac.rar_highwater = hw_.mac.num_rar_entries;
    u8 b[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x02};
    // The high words lie in two blocks: registers 0 to 15 from 0x5404, later ones at 0xA204 + 8 *
    // i. Setting just the valid bit makes each look used without matching b.
    for (u32 i = 1; i < hw_.mac.num_rar_entries; ++i) Write(i < 16 ? 0x5404 + 8 * i : 0xA204 + 8 * i, 0x80000000u);
    EXPECT_EQ(prax_insert_mac_addr(&hw_, b, 0), PRAX_FAIL_BAD_ARGUMENT);
    EXPECT_EQ(hw_.mac.rar_highwater, hw_.mac.num_rar_entries);
}

TEST_P(PraxLink, UnicastListOverflowsIntoPromiscuousAndBack) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(prax_init_rx_addrs(&hw_), PRAX_SUCCESS);
    // Register 0 keeps the port's own address, so three are left for the list: of five addresses,
    // two overflow.
    hw_.mac.num_rar_entries = 4;
    // Five addresses 02:00:00:00:00:0n (filled in place: g++ 12 at -O3 misreads a vector insert here).
    std::vector<u8> list(5 * 6, 0);
    for (u8 i = 0; i < 5; ++i) {
        list[6 * i] = 0x02;
        list[6 * i + 5] = static_cast<u8>(i + 1);
    }
    ASSERT_EQ(prax_update_uc_addr_list(&hw_, list.data(), 5, NextAddress), PRAX_SUCCESS);
    EXPECT_EQ(hw_.addr_ctrl.rar_used_count, 4u);
    EXPECT_EQ(hw_.addr_ctrl.overflow_promisc, 2u);
    EXPECT_NE(Reg(0x5080) & 0x200, 0u);
    // 0x5404 + 8 * 3 is register 3, which holds the third address; its last bytes 00 and 03 read
    // as 0x0300.
    EXPECT_EQ(Reg(0x541C) & 0xFFFF, 0x0300u);
    ASSERT_EQ(prax_update_uc_addr_list(&hw_, list.data(), 2, NextAddress), PRAX_SUCCESS);
    EXPECT_EQ(Reg(0x5080) & 0x200, 0u);
    EXPECT_EQ(Reg(0x541C), 0u);  // the third register was cleared
}

TEST_P(PraxLink, MulticastListSetsTheTable) {
    ASSERT_NO_FATAL_FAILURE(Start());
    hw_.mac.mc_filter_type = 0;
    u8 list[12] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x01, 0x00, 0x5E, 0x00, 0x10, 0x80};
    ASSERT_EQ(prax_update_mc_addr_list(&hw_, list, 2, NextAddress, TRUE), PRAX_SUCCESS);
    // The first address ends in 00 01, which hashes to (0x00 >> 4) | (0x01 << 4) = 0x10: word 0,
    // bit 16.
    EXPECT_EQ(Reg(0x5200), 1u << 16);
    const u32 second = (0x10 >> 4) | (0x80 << 4);  // 0x801
    // The upper bits of the hash pick the word and the low five the bit: 0x801 is word 64, at
    // 0x5300, bit 1.
    EXPECT_EQ(Reg(0x5200 + 4 * (second >> 5)), 1u << (second & 0x1F));
    EXPECT_EQ(Reg(0x5090), 0x4u);
    EXPECT_EQ(prax_disable_mc(&hw_), PRAX_SUCCESS);
    EXPECT_EQ(Reg(0x5090), 0u);
    EXPECT_EQ(prax_enable_mc(&hw_), PRAX_SUCCESS);
    EXPECT_EQ(Reg(0x5090), 0x4u);
}

TEST_P(PraxLink, VlanAcrossPools) {
    ASSERT_NO_FATAL_FAILURE(Start());
    Write(0x51B0, 0x1);
    ASSERT_EQ(prax_set_vfta(&hw_, 100, 1, TRUE, FALSE), PRAX_SUCCESS);
    ASSERT_EQ(prax_set_vfta(&hw_, 100, 40, TRUE, FALSE), PRAX_SUCCESS);
    const u32 slot = 63;  // the highest empty slot
    EXPECT_EQ(Reg(0xF100 + 4 * slot), 0x80000000u | 100);
    EXPECT_EQ(Reg(0xF200 + 8 * slot), 1u << 1);
    // Pools 32 and up are in the second word of the pair: pool 40 is bit 8 there.
    EXPECT_EQ(Reg(0xF204 + 8 * slot), 1u << 8);
    // VLAN 100 is 3 * 32 + 4, so word 3, bit 4.
    EXPECT_EQ(Reg(0xA000 + 4 * 3), 1u << 4);
    // Off for one pool: the table bit stays for the other.
    ASSERT_EQ(prax_set_vfta(&hw_, 100, 1, FALSE, FALSE), PRAX_SUCCESS);
    EXPECT_EQ(Reg(0xA000 + 4 * 3), 1u << 4);
    EXPECT_EQ(Reg(0xF200 + 8 * slot), 0u);
    // Off for the last pool: bit, slot and bitmap go.
    ASSERT_EQ(prax_set_vfta(&hw_, 100, 40, FALSE, FALSE), PRAX_SUCCESS);
    EXPECT_EQ(Reg(0xA000 + 4 * 3), 0u);
    EXPECT_EQ(Reg(0xF100 + 4 * slot), 0u);
    EXPECT_EQ(Reg(0xF204 + 8 * slot), 0u);
    EXPECT_EQ(prax_set_vfta(&hw_, 4096, 1, TRUE, FALSE), PRAX_FAIL_BAD_PARAMETER);
    EXPECT_EQ(prax_set_vfta(&hw_, 1, 64, TRUE, FALSE), PRAX_FAIL_BAD_PARAMETER);
    EXPECT_EQ(prax_find_vlvf_slot(&hw_, 7, TRUE), PRAX_FAIL_NO_ROOM);  // bypass never takes an empty slot
}

TEST_P(PraxLink, AntiSpoofingIgnoresFunctionsOutOfRange) {
    ASSERT_NO_FATAL_FAILURE(Start());
    hw_.mac.ops.set_mac_anti_spoofing(&hw_, TRUE, 10);
    hw_.mac.ops.set_vlan_anti_spoofing(&hw_, TRUE, 63);
    // Eight functions share a register: 10 is register 1, bit 2. The VLAN bits sit eight higher,
    // so function 63 is register 7, at 0x821C, bit 7 + 8 = 15.
    EXPECT_EQ(Reg(0x8204), 1u << 2);
    EXPECT_EQ(Reg(0x821C), 1u << 15);
    hw_.mac.ops.set_mac_anti_spoofing(&hw_, TRUE, 64);
    hw_.mac.ops.set_mac_anti_spoofing(&hw_, TRUE, -1);
    EXPECT_EQ(Reg(0x8220), 0u);  // the register after the table is left alone
    EXPECT_EQ(Reg(0x8204), 1u << 2);
}

// ---- Counters ------------------------------------------------------------------------------------------------

TEST_P(PraxLink, ClearingReadsEveryCounterOnce) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(prax_clear_hw_cntrs(&hw_), PRAX_SUCCESS);
    const std::vector<uint32_t> counters = sim::m402_counter_offsets();
    // Without this check an empty or shortened list would let the loop below pass while testing
    // little or nothing.
    EXPECT_EQ(counters.size(), 204u);
    for (uint32_t offset : counters) EXPECT_EQ(sim::m402_read_count(kPort0, offset), 1u) << std::hex << offset;
}

// Runs each PraxLink test once per mode; the resolution table needs no card and runs once.
INSTANTIATE_TEST_SUITE_P(Modes, PraxLink, ::testing::Values(Mode::Mapped, Mode::Requests), ModeName);

}  // namespace

}  // namespace module3_prax_link_test
