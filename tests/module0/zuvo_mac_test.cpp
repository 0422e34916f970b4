// The generic MAC operations of the gigabit shared code against the simulated quad-port adapter ("m144"):
// receive addresses and the alternate MAC address, the multicast hash table, the VLAN filter table, the
// identification LEDs, bus information, bus mastering, the indirect 8-bit write and the adapter stop.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "link.h"
#include "m144.h"
#include "simapi.h"
#include "simcard.h"
#include "zuvo_hw.h"

namespace module0_zuvo_mac_test {

namespace {

// The same function is written out as a string in the JSON that Start builds and as numbers in its
// _VekMakePciLocation call, so all three places have to change together.
constexpr const char *kPort0 = "0000:05:00.0";
constexpr u32 kLedctlReset = 0x07068302;  // the model's LED control at reset
// A word index into the NVM image, which the tests store in word 0x37. Each port's address takes
// three words from here, so port 2 starts at 0x206.
constexpr u16 kAltMacPointer = 0x200;

// Each test calls Start itself, because the NVM image and the faults have to be settled before the
// adapter is loaded. hw_ is then filled by hand, so a test can overwrite single fields or ops and
// call one shared-code function in isolation.
class ZuvoMac : public simcard::SimCardTest {
  protected:
    // One m144 function; `faults` the body of its "faults" object, `image` the NVM (1024 words).
    void Start(std::vector<uint16_t> image = std::vector<uint16_t>(1024, 0xFFFF), const std::string &faults = "") {
        // The image is written first because the JSON below names its path.
        WriteNvm(std::move(image), "zuvo-mac");
        // The faults argument is pasted in without its braces: "master_pending": true becomes ,
        // "faults": {"master_pending": true}. An empty string leaves the key out altogether. The
        // wrapper is needed because a fatal assertion inside a helper returns from that helper
        // alone and would let Start carry on.
        ASSERT_NO_FATAL_FAILURE(LoadInMode(
            R"({"functions": [{"location": "0000:05:00.0", "vendor": "0x7357", "device": "0x2D7F", "model": "m144",)"
            R"( "nvm": ")" + nvm_path_ + "\"" + (faults.empty() ? "" : ", \"faults\": {" + faults + "}") + "}]}"));
        VEK_ADAPTER_STRUCTURE *adapter = nullptr;
        ASSERT_NO_FATAL_FAILURE(StandIn(kPort0, _VekMakePciLocation(0, 5, 0, 0), &adapter));
        // Some tests call Start once per case, so the structure is cleared to keep types, ops and
        // shadow tables of the previous case from leaking into the next one.
        hw_ = zuvo_hw{};
        hw_.back = adapter;
        hw_.hw_addr = static_cast<u8 *>(adapter->RegisterSet);
        hw_.device_id = 0x2D7F;
        hw_.vendor_id = 0x7357;
        // The tests take mac.ops, mta_reg_count and rar_entry_count as these calls leave them.
        // Overrides of hw_ therefore belong after Start.
        ASSERT_EQ(zuvo_setup_init_funcs(&hw_, 0), ZUVO_STATUS_SUCCESS);
        ASSERT_EQ(zuvo_init_mac_params(&hw_), ZUVO_STATUS_SUCCESS);
        ASSERT_EQ(zuvo_init_nvm_params(&hw_), ZUVO_STATUS_SUCCESS);
    }

    // Reads the register at a byte offset from the base, past the shared code, so that an
    // expectation doesn't depend on the functions under test.
    u32 Reg(u32 offset) { return VekReadRegister32(static_cast<UINT8 *>(hw_.hw_addr) + offset); }
    void SetReg(u32 offset, u32 value) { VekWriteRegister32(static_cast<UINT8 *>(hw_.hw_addr) + offset, value); }
    // Keeps the log lines that start with the prefix, in their logged order. rfind with position 0
    // can match at the very start alone, so a prefix further along a line doesn't count.
    static std::vector<std::string> Log(const std::string &prefix) {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m144_log(kPort0)) {
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        }
        return lines;
    }

    zuvo_hw hw_{};
};

// ---- Receive addresses -----------------------------------------------------------------------------------------------

TEST_P(ZuvoMac, ReceiveAddressEntriesAndTheirRegisterPairs) {
    Start();
    struct Case {
        u32 index;
        u8 addr[6];
        u32 low_register, low, high;
    };
    // Entries 0 to 15 lie at 0x5400 + 8 * index and entries 16 to 31 at 0x54E0 + 8 * (index - 16),
    // so 15 and 16 test both sides of the gap. The low register takes bytes 0 to 3 with byte 0
    // lowest, the high one bytes 4 and 5 plus bit 31 as the valid mark: 02 36 9F 4E 0C 71 gives
    // 0x4E9F3602 and 0x8000710C.
    const Case cases[] = {
        {1, {0, 0, 0, 0, 0, 0}, 0x5408, 0x00000000, 0x00000000},  // all zero: entry left invalid
        {2, {0, 0, 0, 0, 0, 1}, 0x5410, 0x00000000, 0x80000100},
        {15, {0x02, 0x36, 0x9F, 0x4E, 0x0C, 0x71}, 0x5478, 0x4E9F3602, 0x8000710C},
        {16, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 0x54E0, 0x33221102, 0x80005544},
        {31, {0x02, 0x00, 0x00, 0x00, 0x00, 0x1F}, 0x5558, 0x00000002, 0x80001F00},
    };
    for (const Case &c : cases) {
        // Both halves start with junk, so the all-zero case passes only if the registers are
        // really written.
        SetReg(c.low_register, 0xDEADBEEF);
        SetReg(c.low_register + 4, 0xDEADBEEF);
        u8 addr[6];
        std::copy(std::begin(c.addr), std::end(c.addr), addr);
        EXPECT_EQ(zuvo_rar_set(&hw_, addr, c.index), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(Reg(c.low_register), c.low) << c.index;
        EXPECT_EQ(Reg(c.low_register + 4), c.high) << c.index;
    }
}

TEST_P(ZuvoMac, ReceiveAddressesAreInitialisedFromTheStationAddressAndReadBack) {
    Start();
    // Marks entries 1 to 31 valid through their high registers, so the zeros expected later must
    // come from the initialisation. Entry 0 is left out because it receives the station address.
    for (u32 i = 1; i < 32; ++i) SetReg(i < 16 ? 0x5404 + 8 * i : 0x54E4 + 8 * (i - 16), 0x8000FFFF);
    const u8 station[6] = {0x02, 0x7E, 0x57, 0x24, 0x68, 0x01};
    std::copy(std::begin(station), std::end(station), hw_.mac.addr);
    zuvo_init_rx_addrs_generic(&hw_, hw_.mac.rar_entry_count);
    EXPECT_EQ(hw_.mac.rar_entry_count, 32);
    EXPECT_EQ(Reg(0x5400), 0x24577E02u);
    EXPECT_EQ(Reg(0x5404), 0x80000168u);
    for (u32 i = 1; i < 32; ++i) EXPECT_EQ(Reg(i < 16 ? 0x5404 + 8 * i : 0x54E4 + 8 * (i - 16)), 0u) << i;
    u8 read[6] = {};
    zuvo_get_mac_addr(&hw_, read);
    EXPECT_TRUE(std::equal(std::begin(read), std::end(read), std::begin(station)));
}

// The alternate address is read for MAC types 13 to 27 except the m113; the m144 keeps its entry 0.
TEST_P(ZuvoMac, AlternateMacAddressFromTheNvm) {
    struct Case {
        const char *name;
        zuvo_mac_type type;
        u16 pointer;
        u16 func;
        u16 first_word;  // address bytes 0 and 1 of the port's entry
        bool installed;
    };
    // The address word is stored low byte first: 0x1102 is 02 11, while 0x1101 starts with 01,
    // whose lowest bit marks a multicast address and so bars it from being a station address.
    const Case cases[] = {
        {"port 0", zuvo_m116, kAltMacPointer, 0, 0x1102, true},
        {"port 2 at pointer + 6", zuvo_m116, kAltMacPointer, 2, 0x1102, true},
        {"no pointer", zuvo_m116, 0xFFFF, 0, 0x1102, false},
        {"zero pointer", zuvo_m116, 0x0000, 0, 0x1102, false},
        {"multicast address", zuvo_m116, kAltMacPointer, 0, 0x1101, false},
        {"the m113", zuvo_m113, kAltMacPointer, 0, 0x1102, false},
        {"the m144", zuvo_m144, kAltMacPointer, 0, 0x1102, false},
    };
    for (const Case &c : cases) {
        std::vector<uint16_t> image(1024, 0xFFFF);
        image[0x37] = c.pointer;
        // The address is placed relative to kAltMacPointer, not c.pointer. The two cases without a
        // usable pointer thus still have a valid address in the image, and what stops the
        // installation is the pointer itself.
        const u16 at = static_cast<u16>(kAltMacPointer + 3 * c.func);
        image[at] = c.first_word;
        image[at + 1] = 0x3322;
        image[at + 2] = 0x5544;
        ASSERT_NO_FATAL_FAILURE(Start(image));
        // The simulated adapter remains an m144. Changing the type after Start steers the check's
        // decision while the ops set up by Start stay in place.
        hw_.mac.type = c.type;
        hw_.bus.func = c.func;
        // A recognisable address in entry 0 lets the refused cases prove that it was kept. The
        // status can't tell them apart, since it is success either way.
        SetReg(0x5400, 0x12345678);
        SetReg(0x5404, 0x80009ABC);
        EXPECT_EQ(zuvo_check_alt_mac_addr_generic(&hw_), ZUVO_STATUS_SUCCESS) << c.name;
        EXPECT_EQ(Reg(0x5400), c.installed ? 0x33221102u : 0x12345678u) << c.name;
        EXPECT_EQ(Reg(0x5404), c.installed ? 0x80005544u : 0x80009ABCu) << c.name;
        // Unloads the adapter so that the next case can load its own image. The framework calls
        // TearDown once more after the test body, so it has to tolerate a repeated call.
        TearDown();
    }
}

// ---- Multicast table -------------------------------------------------------------------------------------------------

TEST_P(ZuvoMac, MulticastHashFollowsTheTableSizeAndFilterType) {
    Start();
    struct Case {
        u16 registers;
        u32 filter_type;
        u8 addr[6];
        u32 hash;
    };
    // The expected values combine address bytes 4 and 5 as (byte4 >> (8 - shift)) | (byte5 <<
    // shift), cut to registers * 32 values. With 128 registers filter type 0 shifts by 4, so 00 01
    // gives 0x010; type 1 shifts by 5, so F0 01 gives 0x1E | 0x20 = 0x03E. With 64 registers the
    // shift drops to 3, and with 8 to 0, which leaves byte 5 alone.
    const Case cases[] = {
        {128, 0, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 0x010}, {128, 3, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 0x100},
        {128, 1, {0x01, 0x00, 0x5E, 0x00, 0xF0, 0x01}, 0x03E}, {128, 2, {0x01, 0x00, 0x5E, 0x00, 0xFF, 0xFF}, 0xFFF},
        {64, 0, {0x01, 0x00, 0x5E, 0x00, 0xFF, 0x01}, 0x00F},  {8, 0, {0x01, 0x00, 0x5E, 0x00, 0x00, 0xAB}, 0x0AB},
        // Sizes without a hash give none.
        {100, 0, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 0},     {256, 0, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 0},
        {0, 0, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 0},
    };
    for (const Case &c : cases) {
        hw_.mac.mta_reg_count = c.registers;
        hw_.mac.mc_filter_type = c.filter_type;
        u8 addr[6];
        std::copy(std::begin(c.addr), std::end(c.addr), addr);
        EXPECT_EQ(zuvo_hash_mc_addr(&hw_, addr), c.hash) << c.registers << " " << c.filter_type;
    }
}

TEST_P(ZuvoMac, MulticastListRebuildsTheWholeTable) {
    Start();
    EXPECT_EQ(hw_.mac.mta_reg_count, 128);
    // Every bit is set beforehand, so a call that merely added its own bits would leave stale ones
    // behind.
    for (u32 n = 0; n < 128; ++n) SetReg(0x5200 + 4 * n, 0xFFFFFFFF);
    // Two addresses packed back to back, six bytes each. The upper bits of a hash pick the
    // register and the low five the bit: 0x010 is register 0, bit 16, and 0xFFF is register 127,
    // bit 31.
    u8 list[] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x01, 0x00, 0x5E, 0x00, 0xF0, 0xFF};
    zuvo_update_mc_addr_list(&hw_, list, 2);
    EXPECT_EQ(Reg(0x5200), 0x00010000u);          // hash 0x010
    EXPECT_EQ(Reg(0x5200 + 4 * 127), 0x80000000u);  // hash 0xFFF
    for (u32 n = 1; n < 127; ++n) ASSERT_EQ(Reg(0x5200 + 4 * n), 0u) << n;
    EXPECT_EQ(hw_.mac.mta_shadow[0], 0x00010000u);

    // An empty list still rewrites the table, which is how the earlier filters go away.
    zuvo_update_mc_addr_list(&hw_, nullptr, 0);
    for (u32 n = 0; n < 128; ++n) ASSERT_EQ(Reg(0x5200 + 4 * n), 0u) << n;
}

// A table size whose hash shift does not exist, or one larger than the software image, is refused: neither the
// image nor the registers change.
TEST_P(ZuvoMac, MulticastTableOfAnUnusableSizeIsLeftUntouched) {
    Start();
    for (u16 registers : {u16{0}, u16{100}, u16{129}, u16{256}}) {
        // Registers and software image get different patterns, so copying the untouched image out
        // to the registers would show up too.
        for (u32 n = 0; n < 128; ++n) SetReg(0x5200 + 4 * n, 0x7357);
        for (u32 &entry : hw_.mac.mta_shadow) entry = 0x2468;
        hw_.mac.mta_reg_count = registers;
        u8 list[] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
        zuvo_update_mc_addr_list_generic(&hw_, list, 1);
        for (u32 n = 0; n < 128; ++n) {
            ASSERT_EQ(Reg(0x5200 + 4 * n), 0x7357u) << registers;
            ASSERT_EQ(hw_.mac.mta_shadow[n], 0x2468u) << registers;
        }
    }
}

// ---- VLAN filter table -----------------------------------------------------------------------------------------------

TEST_P(ZuvoMac, VlanFilterTableWrittenAndCleared) {
    Start();
    using Write = void (*)(struct zuvo_hw *, u32, u32);
    using Clear = void (*)(struct zuvo_hw *);
    // The generic functions and the ones installed in mac.ops must behave alike. The ops are read
    // while this list is built, so Start has to come first.
    for (auto [write, clear] : {std::pair<Write, Clear>{zuvo_write_vfta_generic, zuvo_clear_vfta_generic},
                                std::pair<Write, Clear>{hw_.mac.ops.write_vfta, hw_.mac.ops.clear_vfta}}) {
        write(&hw_, 3, 0x00000010);
        write(&hw_, 127, 0xAAAAAAAA);
        EXPECT_EQ(Reg(0x5600 + 4 * 3), 0x10u);
        EXPECT_EQ(Reg(0x5600 + 4 * 127), 0xAAAAAAAAu);
        clear(&hw_);
        for (u32 n = 0; n < 128; ++n) ASSERT_EQ(Reg(0x5600 + 4 * n), 0u) << n;
    }
    // Shows that the second pair above was not simply the generic write again.
    EXPECT_EQ(hw_.mac.ops.write_vfta, zuvo_write_vfta_m144);
}

// ---- LEDs -------------------------------------------------------------------------------------------------------

TEST_P(ZuvoMac, IdentificationLedImagesFromTheNvmWord) {
    struct Case {
        u16 word;
        u32 mode1, mode2;
    };
    // 0x8911 (codes 1, 1, 9, 8): LEDs 0 and 1 keep their modes, LED 2 dark in both, LED 3 dark then lit.
    const Case cases[] = {
        {0xFFFF, 0x0F0F8302, 0x0E0F8302},
        {0x0000, 0x0F0F8302, 0x0E0F8302},
        {0x8911, 0x0F0F8302, 0x0E0F8302},
        {0x7654, 0x0F0E0E0E, 0x070F0E02},  // codes 4, 5, 6, 7
        {0xFA32, 0x07068302, 0x07060F0E},  // LED 0 code 2, LED 1 code 3, codes 10 and 15 change nothing
    };
    for (const Case &c : cases) {
        std::vector<uint16_t> image(1024, 0xFFFF);
        image[4] = c.word;
        ASSERT_NO_FATAL_FAILURE(Start(image));
        ASSERT_EQ(zuvo_id_led_init(&hw_), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(hw_.mac.ledctl_default, kLedctlReset);
        EXPECT_EQ(hw_.mac.ledctl_mode1, c.mode1) << std::hex << c.word;
        EXPECT_EQ(hw_.mac.ledctl_mode2, c.mode2) << std::hex << c.word;
        TearDown();
    }
}

TEST_P(ZuvoMac, LedOnAndOffWriteTheIdentificationAndIdleImages) {
    Start();
    // The images must exist before the LED calls: set-up and off write mode1, on writes mode2, and
    // clean-up restores the value saved as ledctl_default.
    ASSERT_EQ(zuvo_id_led_init(&hw_), ZUVO_STATUS_SUCCESS);
    ASSERT_EQ(zuvo_setup_led(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Reg(0x0E00), 0x0F0F8302u);
    ASSERT_EQ(zuvo_led_on(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Reg(0x0E00), 0x0E0F8302u);
    ASSERT_EQ(zuvo_led_off(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Reg(0x0E00), 0x0F0F8302u);
    ASSERT_EQ(zuvo_cleanup_led(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Reg(0x0E00), kLedctlReset);
    // The log has a line for each LED whose setting changes. Switching on and off therefore names
    // LED 3 alone, as LED 2 is dark in both images, and clean-up returns the two to modes 6 and 7
    // from the reset value.
    EXPECT_EQ(Log("led"), (std::vector<std::string>{"led 2 off", "led 3 off", "led 3 on", "led 3 off", "led 2 mode 0x6",
                                                   "led 3 mode 0x7"}));
    std::vector<std::string> states;
    for (const sim::LedLog::Change &change : sim::m144_leds(kPort0).changes()) states.push_back(change.state);
    EXPECT_EQ(states.size(), 6u);

    // A MAC whose LED set-up is another function's is told so.
    hw_.mac.ops.setup_led = zuvo_null_ops_generic;
    EXPECT_EQ(zuvo_setup_led_generic(&hw_), ZUVO_STATUS_CONFIG_ERROR);
}

TEST_P(ZuvoMac, BlinkingMakesTheLitLedsBlink) {
    Start();
    struct Case {
        zuvo_media_type media;
        u32 ledctl_default, ledctl_mode2, written;
    };
    // Blinking turns a lit LED's byte into 0x8E, that is 0x0E plus the blink bit 0x80. Bit 0x40 in
    // the default marks an inverted LED, for which 0x0F is the lit state, so in the second case
    // LED 0 goes from 0x0F to 0x8E and LED 1 keeps 0x0E. Fiber ignores mode2 and blinks LED 0
    // alone.
    const Case cases[] = {
        {zuvo_media_type_copper, 0x00000000, 0x00000E0F, 0x00008E0F},  // LED 1 lit blinks, LED 0 dark stays
        {zuvo_media_type_copper, 0x00004040, 0x00000E0F, 0x00000E8E},  // inverted: the dark-reading LED 0 blinks
        {zuvo_media_type_fiber, 0x00000000, 0x0E0E0E0E, 0x0000008E},
    };
    for (const Case &c : cases) {
        hw_.phy.media_type = c.media;
        hw_.mac.ledctl_default = c.ledctl_default;
        hw_.mac.ledctl_mode2 = c.ledctl_mode2;
        ASSERT_EQ(zuvo_blink_led(&hw_), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(Reg(0x0E00), c.written) << std::hex << c.ledctl_default;
    }
}

// The generic ID-LED word never fails: a failed read gives the default as well.
TEST_P(ZuvoMac, GenericLedDefaultSurvivesAFailedRead) {
    Start();
    // Replaced after Start, whose own initialisation has to succeed with the real read function.
    hw_.nvm.ops.read = [](struct zuvo_hw *, u16, u16, u16 *) -> s32 { return ZUVO_STATUS_NVM_ERROR; };
    u16 word = 0;
    EXPECT_EQ(zuvo_valid_led_default_generic(&hw_, &word), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(word, 0x8911);
    // The family's own form passes the failure on, and so does the LED initialisation.
    EXPECT_EQ(zuvo_id_led_init(&hw_), ZUVO_STATUS_NVM_ERROR);
}

// ---- Bus, bus mastering and the rest -------------------------------------------------------------------------------

TEST_P(ZuvoMac, PciBusInformationFromTheStatusRegister) {
    Start();
    // A wrong port number is planted so that the 0 expected below must have been written by the
    // call.
    hw_.bus.func = 3;
    ASSERT_EQ(zuvo_get_bus_info_pci_generic(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw_.bus.type, zuvo_bus_type_pci);
    EXPECT_EQ(hw_.bus.speed, zuvo_bus_speed_33);
    EXPECT_EQ(hw_.bus.width, zuvo_bus_width_32);
    EXPECT_EQ(hw_.bus.func, 0);  // the port of the status register
    ASSERT_EQ(zuvo_get_bus_info(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw_.bus.type, zuvo_bus_type_pci_express);
}

TEST_P(ZuvoMac, MasterDisableWaitsForPendingRequests) {
    struct Case {
        const char *faults;
        s32 status;
        uint64_t ns;
    };
    // The times are in nanoseconds of simulated time: a stuck request costs 80 ms before the call
    // gives up, an idle bus almost nothing. The check allows 1 ms on top in both cases.
    for (const Case &c : {Case{"", ZUVO_STATUS_SUCCESS, 0},
                          Case{R"("master_pending": true)", ZUVO_STATUS_MASTER_REQUESTS_PENDING, 80'000'000}}) {
        ASSERT_NO_FATAL_FAILURE(Start(std::vector<uint16_t>(1024, 0xFFFF), c.faults));
        // The bus type has to be known first, because the disable does nothing on a bus that isn't
        // PCI Express and would report success even with requests pending.
        ASSERT_EQ(zuvo_get_bus_info(&hw_), ZUVO_STATUS_SUCCESS);
        const uint64_t started = sim::now_ns();
        EXPECT_EQ(zuvo_disable_pcie_master(&hw_), c.status) << c.faults;
        const uint64_t spent = sim::now_ns() - started;
        EXPECT_GE(spent, c.ns) << c.faults;
        EXPECT_LT(spent, c.ns + 1'000'000) << c.faults;
        // The disable bit stays set after a timeout as well, so the caller has to enable mastering
        // again in either case.
        EXPECT_EQ(Reg(ZUVO_CTRL) & ZUVO_CTRL_GIO_MASTER_DISABLE, ZUVO_CTRL_GIO_MASTER_DISABLE) << c.faults;
        EXPECT_EQ(zuvo_enable_pcie_master_generic(&hw_), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(Reg(ZUVO_CTRL) & ZUVO_CTRL_GIO_MASTER_DISABLE, 0u);
        EXPECT_EQ(Log("master"), (std::vector<std::string>{"master disable", "master enable"}));
        TearDown();
    }
}

TEST_P(ZuvoMac, MasterDisableOnlyOnPciExpress) {
    Start();
    hw_.bus.type = zuvo_bus_type_pcix;
    EXPECT_EQ(zuvo_disable_pcie_master_generic(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Log("master"), std::vector<std::string>{});
    EXPECT_EQ(Reg(ZUVO_CTRL) & ZUVO_CTRL_GIO_MASTER_DISABLE, 0u);
}

TEST_P(ZuvoMac, IndirectWriteWithoutReadyGivesUpAfter640Polls) {
    Start();
    const uint64_t started = sim::now_ns();
    // 0x0024 has no register on this function: it never reports ready.
    EXPECT_EQ(zuvo_write_8bit_ctrl_reg(&hw_, 0x0024, 0x1B, 0x23), ZUVO_STATUS_PHY_ERROR);
    // 640 polls of 5 microseconds each make 3.2 ms of simulated time. This is a lower bound, so
    // extra time around the polls does no harm.
    EXPECT_GE(sim::now_ns() - started, 640u * 5'000u);
}

// A plain global, since reset_hw is a bare function pointer and has no way to reach the fixture.
int g_resets = 0;
// Fails on purpose: the adapter must count as stopped even when its reset reports an error, and
// the second stop must not try again.
s32 CountReset(struct zuvo_hw *) {
    ++g_resets;
    return ZUVO_STATUS_RESET_ERROR;
}

TEST_P(ZuvoMac, StopAdapterMasksInterruptsAndResetsOnce) {
    Start();
    // The counter outlives the fixture and the test runs once per mode, so without this the second
    // run would start from 1.
    g_resets = 0;
    hw_.mac.ops.reset_hw = CountReset;
    bool stopped = false;
    // The flag carries the state between the calls: the first finds it false, resets and sets it,
    // the second finds it true and leaves the hardware alone.
    zuvo_stop_adapter(&hw_, &stopped);
    zuvo_stop_adapter(&hw_, &stopped);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(g_resets, 1);
}

// Runs each test above in both access modes, so expectations, including log lines and timing
// limits, have to hold in either.
INSTANTIATE_TEST_SUITE_P(Modes, ZuvoMac, ::testing::Values(simcard::Mode::Mapped, simcard::Mode::Requests),
                         simcard::ModeName);

}  // namespace

}  // namespace module0_zuvo_mac_test
