// Module 0's statistics, firmware version, host-interface commands, manufacturing and thermal data, and the
// shared code's host interface (commands, DHCP information, cookie, flex window, firmware load) on the simulated
// quad-port card and on a loader card made of the host-interface block.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "brel_card_fixture.h"
#include "clock.h"
#include "host_interface.h"
#include "models.h"
#include "platform.h"

namespace module0_brel_mng_test {

namespace {

using brelcard::CardTest;
using brelcard::Image;
using brelcard::kPort0;
using brelcard::kPort1;

// Open puts this text inside the card's JSON description, so it has to begin with a comma. With it
// the management subsystem is present and host-interface commands are answered.
constexpr const char *kFirmware = R"(, "firmware": {"fwsm": "0x8006", "manc": "0x20001"})";

// ---- The slot map ------------------------------------------------------------------------------------------

TEST_F(CardTest, TheOperationsOfTheseServicesAreStoredAndNoLongerPending) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    const VEK_NDI_FUNCTION_TABLE &table = handle->NdiFunctions;
    EXPECT_EQ(table.VekFuncGetAdapterStatistics, _VekBrelGetAdapterStatistics);
    EXPECT_EQ(table.VekFuncReadPartNumberString, _VekBrelReadPartNumberString);
    EXPECT_EQ(table.VekFuncGetUltData, _VekBrelGetUltData);
    EXPECT_EQ(table.VekFuncGetFirmwareVersion, _VekM144GetFirmwareVersion);
    EXPECT_EQ(table.VekFuncBlinkAdapterLeds, _VekM144BlinkAdapterLeds);
    EXPECT_EQ(table.VekFuncCheckOverheating, _VekM144CheckOverheating);
    EXPECT_EQ(table.VekFuncGetOverheatingMitigation, _VekM144GetOverheatingMitigation);
    EXPECT_EQ(table.VekFuncCheckIfPhyResetIsBlocked, _VekBrelCheckIfPhyResetIsBlocked);
    EXPECT_EQ(table.VekFuncGetFifoSize, _Vekm120GetFifoSize);
    EXPECT_EQ(table.VekFuncReadSelectedFifo32, _Vekm120ReadSelectedFifo32);
    EXPECT_EQ(table.VekFuncWriteFifo32, _Vekm120WriteFifo32);
    EXPECT_EQ(table.VekFuncGetDescriptorCacheSize, _VekBrelGetDescriptorCacheSize);
    EXPECT_EQ(table.VekFuncReadDescriptorCache32, _VekBrelReadDescriptorCache32);
    EXPECT_EQ(table.VekFuncTimesyncGetSystemTime, _VekBrelTimesyncGetSystemTime);
    EXPECT_EQ(table.VekFuncTimesyncWriteTimeAdjustment, _VekBrelTimesyncWriteTimeAdjustment);
    EXPECT_EQ(table.VekFuncTimesyncAdjustForClockRateError, _VekM120TimesyncAdjustForClockRateError);
    EXPECT_EQ(table.VekFuncTimesyncSetupSystemTimer, _VekM120TimesyncSetupSystemTimer);
    EXPECT_EQ(table.VekFuncCheckValidTimeStamp, _VekBrelCheckValidTimeStamp);
    EXPECT_EQ(table.VekFuncLoadFirmware, nullptr);  // the m142 only

    UINT32 count = 0;
    const BREL_PENDING_SLOT *pending = _VekBrelPendingSlots(&count);
    // A card's table shows just the functions of its own family. Those of other families, such as
    // _VekM142LoadFirmware, can be checked here only by their name in the pending list.
    for (const char *function :
         {"_VekBrelGetAdapterStatistics", "_VekBrelReadPartNumberString", "_VekBrelGetUltData",
          "_VekM144GetFirmwareVersion", "_VekM141GetFirmwareVersion", "_VekM141GetFirmwareStatus",
          "_VekM142LoadFirmware", "_VekM144BlinkAdapterLeds", "_VekM144CheckOverheating",
          "_VekM144GetOverheatingMitigation", "_VekBrelCheckIfPhyResetIsBlocked", "_VekBrelGetFifoSize",
          "_VekEspiluReadFifo32", "_Vekm120WriteFifo32", "_VekM141ReadSelectedFifo32",
          "_VekBrelGetDescriptorCacheRange", "_VekBrelTimesyncGetRxSequenceId", "_VekM141TimesyncWriteTimeAdjustment",
          "_VekBrelTimesyncSetupSystemTimer", "_VekBrelUpdateTargetTimeClock", "_VekBrelCheckValidTimeStamp"}) {
        // Function is turned into a std::string so that the text is compared and not the pointer.
        // An empty pending list passes as well.
        EXPECT_TRUE(std::none_of(pending, pending + count,
                                 [&](const BREL_PENDING_SLOT &slot) { return std::string(slot.Function) == function; }))
            << function;
    }
}

// ---- Statistics -------------------------------------------------------------------------------------------------

// What the ring engine reports for each frame of MAC-loopback traffic: sent, then received.
void Loopback(const std::string &location, unsigned frames, size_t length) {
    // The length must be at least 6, since the address loop writes the first six bytes. No FCS is
    // added, so the octet counters are expected to grow by exactly frames times length.
    std::vector<uint8_t> frame(length, 0x5A);
    for (unsigned i = 0; i < 6; ++i) frame[i] = static_cast<uint8_t>(0x02 + i);  // unicast
    for (unsigned n = 0; n < frames; ++n) {
        sim::m144_frame_sent(location, frame.data(), frame.size(), false);
        sim::m144_frame_received(location, frame.data(), frame.size());
    }
}

TEST_F(CardTest, StatisticsAccumulateTheClearOnReadCountersUntilCleared) {
    VEK_ADAPTER_HANDLE handle = Open();
    Loopback(kPort0, 5, 100);
    zuvo_hw_stats stats{};
    ASSERT_EQ(VekGetAdapterStatistics(handle, &stats, sizeof stats), VEK_SUCCESS);
    EXPECT_EQ(stats.gptc, 5u);
    EXPECT_EQ(stats.gprc, 5u);
    EXPECT_EQ(stats.gotc, 500u);
    EXPECT_EQ(stats.gorc, 500u);
    EXPECT_EQ(stats.ptc127, 5u);
    EXPECT_EQ(stats.prc127, 5u);
    // The destination begins with 0x02, whose lowest bit (the group bit) is clear, so neither the
    // multicast nor the broadcast counter may move.
    EXPECT_EQ(stats.mptc + stats.bptc, 0u);

    // The hardware counters cleared on read: a second read adds only the new traffic.
    Loopback(kPort0, 2, 1514);
    ASSERT_EQ(VekGetAdapterStatistics(handle, &stats, sizeof stats), VEK_SUCCESS);
    EXPECT_EQ(stats.gptc, 7u);
    // 5 frames of 100 bytes and 2 of 1514 make 500 + 3028 = 3528 octets. A total of 3028 would
    // mean that the second call replaced the sums instead of adding to them.
    EXPECT_EQ(stats.gorc, 500u + 2 * 1514);
    EXPECT_EQ(stats.prc1522, 2u);

    // A buffer one byte short is refused, and the counters are still taken.
    Loopback(kPort0, 1, 64);
    std::vector<UINT8> small(671);
    EXPECT_EQ(VekGetAdapterStatistics(handle, small.data(), static_cast<UINT32>(small.size())), VEK_NOT_ENOUGH_SPACE);
    // The caller got no data, so the running total is read from the interface record: 5 + 2 + 1 =
    // 8 frames. Had the refused call dropped what it read, the clear-on-read registers could not
    // give the last frame again.
    EXPECT_EQ(_VekBrelInterface(handle)->HwStats.gptc, 8u);

    // No traffic runs between the clear and the next read, so the read has nothing to add and the
    // totals must still be 0.
    ASSERT_EQ(VekClearAdapterStatistics(handle), VEK_SUCCESS);
    ASSERT_EQ(VekGetAdapterStatistics(handle, &stats, sizeof stats), VEK_SUCCESS);
    EXPECT_EQ(stats.gptc, 0u);
    EXPECT_EQ(stats.gorc, 0u);
}

// 0x40FC clears on read: it is read once per statistics call and counted under both of its names.
TEST_F(CardTest, StatisticsReadTheSharedCounterOnce) {
    VEK_ADAPTER_HANDLE handle = Open();
    sim::RegisterFile &bar = Bar0(kPort0);
    // Only the difference in reads is checked, so reads made before this point, while the card was
    // opened for example, do not count.
    const uint64_t reads = bar.read_count(0x40FC);
    bar.poke(0x40FC, 9);
    zuvo_hw_stats stats{};
    ASSERT_EQ(VekGetAdapterStatistics(handle, &stats, sizeof stats), VEK_SUCCESS);
    // A second read would find the register already cleared, and one of the two fields below would
    // get 0 instead of 9.
    EXPECT_EQ(bar.read_count(0x40FC) - reads, 1u);
    EXPECT_EQ(stats.tsctfc, 9u);
    EXPECT_EQ(stats.cbrmpc, 9u);
    // The size given is the full 672 bytes, so the refusal comes from the null buffer alone.
    EXPECT_EQ(VekGetAdapterStatistics(handle, nullptr, 672), 1u);
}

// ---- Firmware version ---------------------------------------------------------------------------------------

std::vector<UINT16> VersionImage(UINT16 pointer, UINT16 start) {
    // Builds the two-step path to the version: word 0x51 holds a pointer, and the word after the
    // one it points to holds the start of the version block. With start 0x210, the three version
    // words sit at start + 5 to start + 7, that is 0x215 to 0x217.
    std::vector<UINT16> image = Image();
    image[0x51] = pointer;
    // For 0 there is no block, and the write would land in word 1. For 0xFFFF the sum is computed
    // as int, so the index would be 0x10000, far outside the image, and not wrap to 0.
    if (pointer != 0 && pointer != 0xFFFF) image[pointer + 1] = start;
    image[0x215] = 0x0C1F;
    image[0x216] = 0x0014;
    image[0x217] = 0x0105;
    return image;
}

TEST_F(CardTest, FirmwareVersionFromTheBlockTheNvmPointsTo) {
    VEK_ADAPTER_HANDLE handle = Open("", VersionImage(0x200, 0x210));
    CHAR text[32] = {};
    ASSERT_EQ(VekGetFirmwareVersion(handle, text), VEK_SUCCESS);
    // 0x0C1F gives month 12 and day 31, 0x0014 gives year 20, and 0x0105 gives revision 1.5.
    EXPECT_STREQ(text, "DATE:12-31-20 REV:1.5");
}

// A pointer of 0 or 0xFFFF leads to no block: nothing is formatted from unrelated words.
TEST_F(CardTest, FirmwareVersionRefusesAPointerToNoBlock) {
    // The first two cases have a bad pointer in word 0x51. The last two have a good pointer,
    // 0x200, which leads to a start word of 0 or 0xFFFF.
    for (const auto &[pointer, start] : {std::pair<UINT16, UINT16>{0, 0}, {0xFFFF, 0}, {0x200, 0}, {0x200, 0xFFFF}}) {
        VEK_ADAPTER_HANDLE handle = Open("", VersionImage(pointer, start));
        // The preset text shows whether a failing call wrote to the caller's buffer.
        CHAR text[32] = "untouched";
        EXPECT_EQ(VekGetFirmwareVersion(handle, text), VEK_FAILED_TO_READ_EEPROM) << pointer << " " << start;
        EXPECT_STREQ(text, "untouched");
        // Closes the card by hand so that the next case opens a fresh one with its own image. The
        // framework calls TearDown once more after the test, so it has to bear a second call.
        TearDown();
    }
}

// A buffer too small for the part number is answered "not enough space" with the size the text needs, in both of
// its forms in the NVM: the two numeric words 8 and 9, and the string section word 9 points to. The buffer keeps
// what it held.
TEST_F(CardTest, APartNumberBufferTooSmallGetsTheSizeItNeedsInBothForms) {
    // The needed size counts the terminating zero: "123456-078" has 10 characters and needs 11,
    // "AB-123" has 6 and needs 7. The value 0xFAFA in word 8 is what selects the string form.
    struct Case {
        const char *form;
        UINT16 word8, word9;
        UINT32 needed;
        const char *text;
    };
    for (const Case &c : {Case{"numeric", 0x1234, 0x5678, 11, "123456-078"},
                          Case{"string", 0xFAFA, 0x200, 7, "AB-123"}}) {
        SCOPED_TRACE(c.form);
        std::vector<UINT16> image = Image();
        image[8] = c.word8;
        image[9] = c.word9;
        // The length counts its own word: 1 + 3 words of text. Each text word holds its first
        // character in the high byte, so 0x4142 is "AB". The numeric case carries the section too,
        // but its word 9 does not lead there.
        image[0x200] = 4;  // the string section: its length in words, then "AB-123"
        image[0x201] = 0x4142;
        image[0x202] = 0x2D31;
        image[0x203] = 0x3233;
        VEK_ADAPTER_HANDLE handle = Open("", image);
        ASSERT_NE(handle, nullptr);
        CHAR text[16] = "untouched";
        // Too small for both forms. The refused call replaces it with the needed size, and the
        // second call passes that value on unchanged, which proves that the size reported is
        // enough.
        UINT32 size = 5;
        EXPECT_EQ(VekReadPartNumberString(handle, text, &size), VEK_NOT_ENOUGH_SPACE);
        EXPECT_EQ(size, c.needed);
        EXPECT_STREQ(text, "untouched");
        ASSERT_EQ(VekReadPartNumberString(handle, text, &size), VEK_SUCCESS);
        EXPECT_STREQ(text, c.text);
        TearDown();
    }
}

TEST_F(CardTest, HostInterfaceChecksumMakesTheBytesSumToZero) {
    UINT8 bytes[] = {0x01, 0x02, 0xFD};
    // 0x01 + 0x02 + 0xFD = 0x100, whose low byte is already 0, so the checksum is 0. A length of 0
    // sums nothing and gives 0 as well.
    EXPECT_EQ(_VekBrelUpdateHostInterfaceChecksum(bytes, 3), 0x00);
    EXPECT_EQ(_VekBrelUpdateHostInterfaceChecksum(bytes, 0), 0x00);
    UINT8 abc[] = {'a', 'b', 'c'};
    // 0x61 + 0x62 + 0x63 = 0x126. The low byte 0x26 needs 0xDA to reach 0x100. A null buffer
    // answers 0 whatever the length says.
    EXPECT_EQ(zuvo_calculate_checksum(abc, 3), 0xDA);
    EXPECT_EQ(zuvo_calculate_checksum(nullptr, 3), 0x00);
}

TEST_F(CardTest, PhyResetBlockedOnlyWhenTheOpenAskedAndTheFirmwareBlocks) {
    // The firmware blocks the reset here too, but the default open flags lack 0x10, so the answer
    // stays false.
    VEK_ADAPTER_HANDLE handle = Open(R"(, "faults": {"phy_reset_blocked": true})");
    EXPECT_FALSE(VekCheckIfPhyResetIsBlocked(handle));
    TearDown();
    // The image and the 1 are passed only to reach the flags argument. The fault is the same as
    // before, so the added 0x10 alone changes the answer.
    handle = Open(R"(, "faults": {"phy_reset_blocked": true})", Image(), 1, brelcard::kToolFlags | 0x10);
    EXPECT_TRUE(VekCheckIfPhyResetIsBlocked(handle));
}

// ---- Host-interface commands ----------------------------------------------------------------------------------

TEST_F(CardTest, ModuleCommandsAreAnsweredWithStatusValid) {
    VEK_ADAPTER_HANDLE handle = Open(kFirmware);
    ASSERT_TRUE(_VekBrelHw(handle)->mac.arc_subsystem_valid);
    EXPECT_EQ(_VekBrelHostInterfaceCommand(handle, 0x2F), VEK_SUCCESS);
    _VekBrelHostInterfaceClockOff(handle);
    const auto &answers = sim::m144_host_interface(kPort0).answers();
    // Asserted before indexing, since the next checks read entries 1 and 2. The command asked for
    // is the last of three answers, not the first.
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[1].id, 0x00);
    EXPECT_EQ(answers[2].id, 0x2F);
    EXPECT_TRUE(answers[2].status_valid);
    // A command the firmware does not know completes without status.
    EXPECT_EQ(_VekBrelHostInterfaceCommand(handle, 0x33), VEK_HOST_INTERFACE_COMMAND_FAILURE);
}

// Each case gives a lower bound for the time the command takes on the simulated clock. With
// hi_busy the driver has to wait at least 500 ms before it gives up; a bound of 0 demands nothing.
TEST_F(CardTest, CommandsFailWithoutFirmwareOrWhenTheFirmwareDoesNotAnswer) {
    struct Case {
        const char *extra;
        uint64_t at_least_ms;
    };
    const Case cases[] = {
        {"", 0},  // no management subsystem: nothing is sent
        {R"(, "firmware": {"fwsm": "0x8006"}, "faults": {"hi_busy": true})", 500},
        {R"(, "firmware": {"fwsm": "0x8006"}, "faults": {"hi_no_status": true})", 0},
    };
    for (const Case &c : cases) {
        VEK_ADAPTER_HANDLE handle = Open(c.extra);
        const uint64_t started = sim::now_ns();
        EXPECT_EQ(_VekBrelHostInterfaceCommand(handle, 0x2F), VEK_HOST_INTERFACE_COMMAND_FAILURE) << c.extra;
        // The clock counts nanoseconds, so 500 ms is compared as 500,000,000.
        EXPECT_GE(sim::now_ns() - started, c.at_least_ms * 1'000'000) << c.extra;
        TearDown();
    }
}

// Without firmware the generic command sends nothing and says so instead of answering success.
TEST_F(CardTest, GenericCommandWithoutFirmwareIsNotSupported) {
    VEK_ADAPTER_HANDLE handle = Open(kFirmware);
    zuvo_hw *hw = _VekBrelHw(handle);
    // Command 0x2F with no data. The last byte is the checksum: 0x2F + 0xD1 = 0x100, so the low
    // byte of the sum is 0.
    std::array<u8, 8> buffer{0x2F, 0, 0, 0xD1};
    hw->mac.asf_firmware_present = false;
    EXPECT_EQ(zuvo_host_interface_command(hw, buffer.data(), 8), ZUVO_STATUS_CONFIG_ERROR);
    // The first flag is restored before the second is cleared, so each refusal has one cause.
    hw->mac.asf_firmware_present = true;
    hw->mac.arc_subsystem_valid = false;
    EXPECT_EQ(zuvo_host_interface_command(hw, buffer.data(), 8), ZUVO_STATUS_CONFIG_ERROR);
    EXPECT_TRUE(sim::m144_host_interface(kPort0).answers().empty());
    hw->mac.arc_subsystem_valid = true;
    std::vector<u8> big(1796);
    // 1796 is a multiple of 4 but above the largest size accepted, 1792, which succeeds below. The
    // next call fails because 6 is not a multiple of 4.
    EXPECT_EQ(zuvo_host_interface_command(hw, big.data(), 1796), ZUVO_STATUS_HOST_INTERFACE_ERROR);
    EXPECT_EQ(zuvo_host_interface_command(hw, big.data(), 6), ZUVO_STATUS_HOST_INTERFACE_ERROR);
    big[0] = 0x2F;  // id 0x2F, length 0, checksum 0xD1 (at byte 3)
    big[3] = 0xD1;
    EXPECT_EQ(zuvo_host_interface_command(hw, big.data(), 1792), ZUVO_STATUS_SUCCESS);
}

TEST_F(CardTest, DhcpInformationFillsWordsTwoAndThreeUnderAZeroSumHeader) {
    VEK_ADAPTER_HANDLE handle = Open(kFirmware);
    zuvo_hw *hw = _VekBrelHw(handle);
    u8 data[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(zuvo_mng_write_dhcp_info(hw, data, 5), ZUVO_STATUS_SUCCESS);
    // Copied before the clock moves on, so it shows what the driver wrote, before the firmware has
    // taken it. The 8-byte header comes first, with the length at byte 6, then the data at bytes 8
    // to 12.
    std::vector<uint8_t> memory = sim::m144_host_interface(kPort0).memory();
    EXPECT_EQ(memory[0], 0x40);
    EXPECT_EQ(memory[6], 5);
    EXPECT_TRUE(std::equal(data, data + 5, memory.begin() + 8));
    // Five bytes fill the third data-bearing word only in part, so its last three bytes have to be
    // written as zero.
    EXPECT_EQ(memory[13] | memory[14] | memory[15], 0);
    uint8_t sum = 0;
    // Thirteen bytes are the 8 of the header and the 5 of data. The padding is zero and would not
    // change the sum.
    for (int i = 0; i < 13; ++i) sum = static_cast<uint8_t>(sum + memory[i]);
    EXPECT_EQ(sum, 0);
    sim::advance_ns(10'000'000);  // the firmware takes it
    ASSERT_EQ(sim::m144_host_interface(kPort0).answers().size(), 1u);
    EXPECT_TRUE(sim::m144_host_interface(kPort0).answers()[0].status_valid);
}

// The data copy takes exactly the bytes given, keeping the rest of a partly written word.
TEST_F(CardTest, HostInterfaceWriteCopiesOnlyWhatIsGiven) {
    VEK_ADAPTER_HANDLE handle = Open(kFirmware);
    zuvo_hw *hw = _VekBrelHw(handle);
    SetReg(handle, 0x8804, 0xA1B2C3D4);
    u8 sum = 0;
    u8 two[2] = {0x01, 0x02};
    ASSERT_EQ(zuvo_mng_host_if_write(hw, two, 2, 6, &sum), ZUVO_STATUS_SUCCESS);
    // The window starts at 0x8800, so offset 6 is the upper half of the word at 0x8804. The bytes
    // 01 02 are stored low byte first: 0xA1B2 becomes 0x0201 and 0xC3D4 stays.
    EXPECT_EQ(Reg(handle, 0x8804), 0x0201C3D4u);
    EXPECT_EQ(sum, 3);
    SetReg(handle, 0x8808, 0xA1B2C3D4);
    // A known value in the following word, to show that a one-byte write does not run over into
    // it.
    SetReg(handle, 0x880C, 0x55555555);
    u8 one = 0x77;
    sum = 0;
    ASSERT_EQ(zuvo_mng_host_if_write(hw, &one, 1, 9, &sum), ZUVO_STATUS_SUCCESS);
    // Offset 9 is byte 1 of the word at 0x8808, so only 0xC3 is replaced by 0x77.
    EXPECT_EQ(Reg(handle, 0x8808), 0xA1B277D4u);
    EXPECT_EQ(Reg(handle, 0x880C), 0x55555555u);
    EXPECT_EQ(sum, 0x77);
    std::vector<u8> five(5, 1);
    // 1780 + 5 = 1785 is refused and 1780 + 4 = 1784 is accepted, so the data may end at 1784 at
    // most.
    EXPECT_EQ(zuvo_mng_host_if_write(hw, five.data(), 5, 1780, &sum), ZUVO_STATUS_PARAM_ERROR);
    EXPECT_EQ(zuvo_mng_host_if_write(hw, five.data(), 4, 1780, &sum), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(zuvo_mng_host_if_write(hw, five.data(), 0, 8, &sum), ZUVO_STATUS_PARAM_ERROR);
    // 0xFFFF + 8 would be 7 if it were cut to 16 bits and would pass the bound. It must be refused
    // all the same.
    EXPECT_EQ(zuvo_mng_host_if_write(hw, five.data(), 0xFFFF, 8, &sum), ZUVO_STATUS_PARAM_ERROR);
}

TEST_F(CardTest, TheFirmwaresCookieDecidesTransmitFiltering) {
    struct Case {
        const char *extra;
        bool corrupt;
        bool filtering;
    };
    const Case cases[] = {
        {R"(, "firmware": {"fwsm": "0x6", "dhcp_status": 0})", false, false},
        {R"(, "firmware": {"fwsm": "0x6", "dhcp_status": 1})", false, true},
        {R"(, "firmware": {"fwsm": "0x6", "dhcp_status": 0})", true, true},  // checksum right, signature not
        {R"(, "firmware": {"fwsm": "0x4"})", false, false},                  // not the mode that filters
    };
    for (const Case &c : cases) {
        VEK_ADAPTER_HANDLE handle = Open(c.extra);
        if (c.corrupt) {
            // "VGVQ": one less in the signature, one more in the checksum.
            SetReg(handle, 0x8800 + 0x6F0, Reg(handle, 0x8800 + 0x6F0) - 0x01000000);
            // Both changes are made in the top byte of their word and cancel out in a byte sum.
            // The checksum test still passes, and only the comparison of the signature can notice.
            SetReg(handle, 0x8800 + 0x6FC, Reg(handle, 0x8800 + 0x6FC) + 0x01000000);
        }
        // A cookie that cannot be believed leads to filtering even though its status says 0.
        // Filtering stays off only for a good cookie with status 0 or for the other firmware mode.
        EXPECT_EQ(zuvo_enable_tx_pkt_filtering(_VekBrelHw(handle)), c.filtering) << c.extra << c.corrupt;
        EXPECT_EQ(_VekBrelHw(handle)->mac.tx_pkt_filtering, c.filtering);
        TearDown();
    }
}

TEST_F(CardTest, FlexBytesRoundTripUnlessTheWindowStaysBusy) {
    VEK_ADAPTER_HANDLE handle = Open(kFirmware);
    zuvo_hw *hw = _VekBrelHw(handle);
    u8 written[5] = {'f', 'l', 'e', 'x', '!'};
    u8 read[5] = {};
    // Offset 0x21 with 5 bytes starts inside one 32-bit word and ends inside the next, so both
    // partial words are tried.
    ASSERT_EQ(zuvo_flex_write(hw, 0x21, written, 5), ZUVO_STATUS_SUCCESS);
    ASSERT_EQ(zuvo_flex_read(hw, 0x21, read, 5), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(read, written, 5), 0);
    // 2040 + 9 = 2049, one byte past 2048.
    EXPECT_EQ(zuvo_flex_write(hw, 2040, written, 9), ZUVO_STATUS_PARAM_ERROR);
    hw->mac.asf_firmware_present = false;
    // The same missing firmware gives different codes: the write reports a MAC initialisation
    // error and the read a host-interface error.
    EXPECT_EQ(zuvo_flex_write(hw, 0, written, 1), ZUVO_STATUS_MAC_INIT_ERROR);
    EXPECT_EQ(zuvo_flex_read(hw, 0, read, 1), ZUVO_STATUS_HOST_INTERFACE_ERROR);
    TearDown();

    handle = Open(R"(, "firmware": {"fwsm": "0x8006", "manc": "0x1"}, "faults": {"flex_busy": true})");
    const uint64_t started = sim::now_ns();
    EXPECT_EQ(zuvo_flex_write(_VekBrelHw(handle), 0, written, 1), ZUVO_STATUS_HOST_INTERFACE_ERROR);
    // The write has to wait for the busy window for at least 50 ms of simulated time before it
    // fails.
    EXPECT_GE(sim::now_ns() - started, 50'000'000u);
}

// ---- Firmware load on a card that offers it -------------------------------------------------------------------

// A loader card: BAR 0 holds only the host-interface block, which offers the load protocol.
class LoaderModel : public sim::RegisterModel {
  public:
    LoaderModel(sim::Clock &clock, const sim::FunctionConfig &function)
        : RegisterModel(clock, function), host_if_(clock, Config(), log_) {
        host_if_.install(bar(0));
    }
    // Static because it runs in the constructor's initializer list, before the object is complete.
    // The loadable switch is what makes the block offer the load protocol.
    static sim::HostInterfaceConfig Config() {
        sim::HostInterfaceConfig config;
        config.fwsm = 0x8006;
        config.loadable = true;
        return config;
    }
    // Must stay declared before host_if_: members are built in the order of declaration, and the
    // initializer of host_if_ is handed this log.
    std::vector<std::string> log_;
    sim::HostInterface host_if_;
};

// Stands in the adapter's function table in place of the module's register read. It ignores the
// handle and goes to BAR 0 of the loader card at its fixed location, so it works for the
// hand-built adapter.
VEK_STATUS ReadLoader(VEK_ADAPTER_HANDLE, VEK_REGISTER Offset, UINT32 *Value) {
    *Value = sim::pci_device("0000:07:00.0")->bar_read(0, Offset, 4);
    return VEK_SUCCESS;
}
VEK_STATUS WriteLoader(VEK_ADAPTER_HANDLE, VEK_REGISTER Offset, UINT32 Value) {
    sim::pci_device("0000:07:00.0")->bar_write(0, Offset, 4, Value);
    return VEK_SUCCESS;
}

// Runs the load code without opening an adapter: SetUp registers the model, loads a machine with
// it, then links a hand-made adapter and interface record and enters the adapter in the global
// list.
class LoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The model has to be registered before the machine is loaded, because the machine names
        // it as "hi_loader".
        sim::register_model({.name = "hi_loader", .faults = {}, .needs_nvm = false, .variant_key = {}, .variants = {},
                             .create = [](sim::Platform &platform, const sim::FunctionConfig &function,
                                          std::shared_ptr<sim::Nvm>) -> std::unique_ptr<sim::Device> {
                                 return std::make_unique<LoaderModel>(platform.clock, function);
                             }, .log_problems = {}});
        sim::load_machine(R"({"functions": [{"location": "0000:07:00.0", "vendor": "C41A", "device": "2D5F",
                              "model": "hi_loader"}]})");
        // The driver's delays move the virtual clock the firmware runs on.
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        ASSERT_EQ(VekConnectToDriver(), VEK_SUCCESS);
        adapter_.NdiFunctions.VekFuncReadMacRegister32 = ReadLoader;
        adapter_.NdiFunctions.VekFuncWriteMacRegister32 = WriteLoader;
        adapter_.AdapterInterface = &record_;
        // The shared code knows only the zuvo_hw structure. This back pointer leads it to the
        // adapter and so to the two register functions above.
        record_.Shared.back = &adapter_;
        record_.Shared.mac.type = zuvo_m141;
        // Takes the first free entry of the list of open adapters and remembers it, so that
        // TearDown can empty the same one.
        slot_ = std::find(std::begin(Global_VekAdapters), std::end(Global_VekAdapters), nullptr);
        ASSERT_NE(slot_, std::end(Global_VekAdapters));
        *slot_ = &adapter_;
    }
    // adapter_ is a member of the fixture and dies with it, so its address must leave the global
    // list first.
    void TearDown() override {
        *slot_ = nullptr;
        Global_VekDeviceFileDescriptor = -1;
        sim::load_default_machine();
    }
    LoaderModel &Loader() { return *dynamic_cast<LoaderModel *>(sim::pci_device("0000:07:00.0")); }

    VEK_ADAPTER_STRUCTURE adapter_{};
    VEK_ZUVO_INTERFACE record_{};
    VEK_ADAPTER_STRUCTURE **slot_ = nullptr;
};

TEST_F(LoaderTest, AnImageIsLoadedBlockByBlockAndStarted) {
    // 257 words are 1028 bytes and take two blocks, 0 and 1, the second only partly filled. Each
    // word carries its own index, so a lost or misplaced word shows up in the comparison.
    std::vector<u32> image(257);
    for (u32 i = 0; i < image.size(); ++i) image[i] = 0xF0000000 | i;
    const s32 status = zuvo_load_firmware(&record_.Shared, reinterpret_cast<u8 *>(image.data()), 1028);
    // Joined only to be printed with the status if the load fails.
    std::string log;
    for (const std::string &line : Loader().log_) log += line + "\n";
    ASSERT_EQ(status, ZUVO_STATUS_SUCCESS) << log;
    EXPECT_EQ(Loader().host_if_.blocks_selected(), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(Loader().host_if_.loaded_image(), image);
    EXPECT_TRUE(Loader().host_if_.started());
}

TEST_F(LoaderTest, LoadsThatCannotBeDoneAreRefusedAndMapped) {
    std::vector<u8> image(8);
    EXPECT_EQ(_VekM142LoadFirmware(&adapter_, image.data(), 6), 1u);  // not a multiple of 4
    EXPECT_EQ(_VekM142LoadFirmware(&adapter_, image.data(), 0), 1u);
    record_.Shared.mac.type = zuvo_m144;  // that family loads no firmware
    EXPECT_EQ(zuvo_load_firmware(&record_.Shared, image.data(), 8), ZUVO_STATUS_CONFIG_ERROR);
    // The shared code's configuration error for this family reaches the caller as "feature not
    // enabled".
    EXPECT_EQ(_VekM142LoadFirmware(&adapter_, image.data(), 8), VEK_FEATURE_NOT_ENABLED_IN_HW);
    EXPECT_FALSE(Loader().host_if_.started());
}

// ---- Manufacturing and thermal data ---------------------------------------------------------------------------

TEST_F(CardTest, UltDataOfYearsSixToTwelveIsValid) {
    // Fab 2 (bits 1:0 = 01 reversed), X location -3 (7 bits 1000011 reversed = 1100001), parity set.
    const uint64_t common = 0x1ull | 0x61ull << 36 | 1ull << 50;
    // The fields are stored with their bits reversed: 0xA (1010) reads as 5, 0x6 (0110) as 6 and
    // 0x3 (0011) as 12.
    struct Case {
        uint64_t year_bits;  // bits 5:2, reversed
        unsigned year;
        VEK_STATUS status;
    };
    for (const Case &c : {Case{0xA, 5, VEK_NOT_IMPLEMENTED}, Case{0x6, 6, VEK_SUCCESS}, Case{0x3, 12, VEK_SUCCESS}}) {
        // For year 6 the low byte is 0x6 << 2 | 1 = 0x19: the year in bits 5:2 and the fab in bits
        // 1:0.
        const uint64_t raw = common | c.year_bits << 2;
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%016llX", static_cast<unsigned long long>(raw));
        VEK_ADAPTER_HANDLE handle = Open(std::string(R"(, "sensors": {"ult": ")") + hex + "\"}");
        VEK_ULT_DATA data{};
        EXPECT_EQ(VekGetUltData(handle, &data), c.status) << c.year;
        // The raw word and the decoded fields are checked in the refused case too: year 5 is
        // decoded like the others, and only the status and Valid differ.
        EXPECT_EQ(data.Raw, raw);
        EXPECT_EQ(data.Ult.Year, c.year);
        EXPECT_EQ(data.Ult.Fab, 2);
        EXPECT_EQ(data.Ult.XLocation, 3);
        EXPECT_TRUE(data.Ult.XLocationNegative);
        EXPECT_EQ(data.Ult.Parity, 1);
        EXPECT_EQ(data.Valid, c.status == VEK_SUCCESS);
        TearDown();
    }
    VEK_ADAPTER_HANDLE handle = Open();  // no word at all
    VEK_ULT_DATA data{};
    EXPECT_EQ(VekGetUltData(handle, &data), VEK_NOT_IMPLEMENTED);
}

TEST_F(CardTest, OverheatingAndItsMitigationFromTheThermalRegisters) {
    struct Case {
        const char *sensors;
        bool overheated;
        VEK_OVH_MITIGATION_TYPES mitigation;
    };
    // The two answers are separate: 0x2 reports throttling without overheating, and 0x200000 is
    // overheating whose mitigation depends on bit 24 of thermal_mid. The same bit in thermal_low,
    // with status 0x4, leads to no action.
    const Case cases[] = {
        {R"({"thermal_status": "0x0"})", false, VEK_OVH_NO_ACTION},
        {R"({"thermal_status": "0x2001"})", true, VEK_OVH_ADAPTER_POWER_DOWN},
        {R"({"thermal_status": "0x2"})", false, VEK_OVH_LINK_TROTTLINK},
        {R"({"thermal_status": "0x200000", "thermal_mid": "0x01000000"})", true, VEK_OVH_HOST_INTERRUPT},
        {R"({"thermal_status": "0x200000"})", true, VEK_OVH_NO_ACTION},
        {R"({"thermal_status": "0x4", "thermal_low": "0x01000000"})", false, VEK_OVH_NO_ACTION},
    };
    for (const Case &c : cases) {
        VEK_ADAPTER_HANDLE handle = Open(std::string(R"(, "sensors": )") + c.sensors);
        BOOLEAN overheated = 2;
        // None of the cases expects this value, so a call that leaves its output unwritten fails
        // the comparison.
        VEK_OVH_MITIGATION_TYPES mitigation = VEK_OVH_LAST_ACTION;
        ASSERT_EQ(VekCheckOverheating(handle, &overheated), VEK_SUCCESS);
        ASSERT_EQ(VekGetOverheatingMitigation(handle, &mitigation), VEK_SUCCESS);
        EXPECT_EQ(overheated != 0, c.overheated) << c.sensors;
        EXPECT_EQ(mitigation, c.mitigation) << c.sensors;
        TearDown();
    }
}

}  // namespace

}  // namespace module0_brel_mng_test
