// Module 0's time sync, packet-buffer FIFOs, descriptor caches and identification blinking on the simulated
// quad-port card, with the frames and descriptor fetches the ring engine reports given through the card's API.
#include <algorithm>
#include <array>
#include <vector>

#include "brel_card_fixture.h"
#include "link.h"

namespace module0_brel_timesync_test {

namespace {

using brelcard::CardTest;
using brelcard::Image;
using brelcard::kPort0;
using brelcard::kPort1;

constexpr UINT32 kCtrl = 0x0000, kSdpLevel = 0x40000;

// A PTP event frame: ethertype 0x88F7 and the sequence id at byte 30 of the message.
std::vector<uint8_t> PtpFrame(uint16_t sequence) {
    std::vector<uint8_t> frame(90, 0);
    const uint8_t destination[6] = {0x01, 0x1B, 0x19, 0x00, 0x00, 0x00};
    std::copy(destination, destination + 6, frame.begin());
    frame[12] = 0x88;
    frame[13] = 0xF7;
    frame[14 + 30] = static_cast<uint8_t>(sequence >> 8);
    frame[14 + 31] = static_cast<uint8_t>(sequence);
    return frame;
}

// ---- System time ----------------------------------------------------------------------------------------------

TEST_F(CardTest, SystemTimeFollowsTheVirtualClockAndIsSteppedAndSlewed) {
    VEK_ADAPTER_HANDLE handle = Open();
    UINT64 first = 0, second = 0;
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &first), VEK_SUCCESS);
    sim::advance_ns(1'000'000);
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &second), VEK_SUCCESS);
    EXPECT_NEAR(static_cast<double>(second - first), 1'000'000.0, 1000.0);

    // A step back of 500 ns and one forward of 2^33 ns.
    ASSERT_EQ(VekTimesyncWriteTimeAdjustment(handle, -500), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0xB610), 0x80000000u);
    EXPECT_EQ(Reg(handle, 0xB60C), 500u);
    UINT64 stepped = 0;
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &stepped), VEK_SUCCESS);
    EXPECT_NEAR(static_cast<double>(stepped) - static_cast<double>(second), -500.0, 1000.0);
    ASSERT_EQ(VekTimesyncWriteTimeAdjustment(handle, 1ll << 33), VEK_SUCCESS);
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &second), VEK_SUCCESS);
    EXPECT_NEAR(static_cast<double>(second - stepped), static_cast<double>(1ull << 33), 1000.0);

    // One microsecond gained per millisecond: the rate correction makes it run 0.1 % fast.
    ASSERT_EQ(VekTimesyncAdjustForClockRateError(handle, 1'000'000, 1000), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0xB608), static_cast<UINT32>((1000ull << 35) / 1'000'000));
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &first), VEK_SUCCESS);
    sim::advance_ns(10'000'000);
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &second), VEK_SUCCESS);
    EXPECT_NEAR(static_cast<double>(second - first), 10'010'000.0, 1000.0);

    // The stop bit freezes it.
    SetReg(handle, 0xB640, 0x80000000);
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &first), VEK_SUCCESS);
    sim::advance_ns(5'000'000);
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &second), VEK_SUCCESS);
    EXPECT_EQ(first, second);
}

// The generic slew and the m120 slew computed wide: no product overflows, the most negative adjustment
// included, and each saturates in its field.
TEST_F(CardTest, ClockRateSlewsSaturateInsteadOfOverflowing) {
    VEK_ADAPTER_HANDLE handle = Open();
    struct Case {
        bool m120;
        UINT32 before;
        UINT64 lapsed;
        INT64 adjustment;
        UINT32 after;
    };
    const Case cases[] = {
        {false, 0x01000010, 0, 5, 0x01000010},                        // nothing lapsed: nothing written
        {false, 0x01000010, 100, -1000, 0x01000001},                  // below 1
        {false, 0x01FFFFF0, 100, 1000, 0x01FFFFFF},                   // above the field
        {false, 0x01FFFFFF, 1, INT64_MAX, 0x01FFFFFF},                // |A| x V beyond 64 bits
        {false, 0x01FFFFFF, 1, INT64_MIN, 0x01000001},                // the most negative adjustment
        {false, 0x01000100, 1000, 500, 0x01000180},                   // V + V x 500 / 1000
        {true, 0x00000000, 1'000'000, 1000, 34359738},                // 1000 x 2^35 / 10^6
        {true, 0x80000010, 1, INT64_MAX, 0x7FFFFFFF},                 // A x 2^35 beyond 64 bits
        {true, 0x00000010, 1, INT64_MIN, 0xFFFFFFFF},                 // saturates negative
        {true, 0x00000000, 1'000'000, -1000, 0x80000000u | 34359738}, // a negative rate in sign and magnitude
    };
    for (const Case &c : cases) {
        SetReg(handle, 0xB608, c.before);
        const VEK_STATUS status = c.m120 ? _VekM120TimesyncAdjustForClockRateError(handle, c.lapsed, c.adjustment)
                                         : _VekBrelTimesyncAdjustForClockRateError(handle, c.lapsed, c.adjustment);
        EXPECT_EQ(status, VEK_SUCCESS);
        EXPECT_EQ(Reg(handle, 0xB608), c.after) << c.m120 << " " << c.adjustment;
    }
    EXPECT_EQ(_VekM120TimesyncAdjustForClockRateError(handle, 0, 5), 1u);
}

TEST_F(CardTest, TimeAdjustmentWritesOfBothVariants) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_EQ(_VekBrelTimesyncWriteTimeAdjustment(handle, -1), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0xB60C), 1u);
    EXPECT_EQ(Reg(handle, 0xB610), 0x80000000u);
    SetReg(handle, 0xB60C, 0x1234);
    ASSERT_EQ(_VekM141TimesyncWriteTimeAdjustment(handle, 0), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0xB60C), 0x1234u);
    ASSERT_EQ(_VekM141TimesyncWriteTimeAdjustment(handle, -5), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0xB60C), 0x80000005u);
    ASSERT_EQ(_VekM141TimesyncWriteTimeAdjustment(handle, 999'999'900), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0xB60C), 999'999'900u);
    // Beyond the limit the time is set instead.
    UINT64 before = 0, after = 0;
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &before), VEK_SUCCESS);
    ASSERT_EQ(_VekM141TimesyncWriteTimeAdjustment(handle, 999'999'901), VEK_SUCCESS);
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &after), VEK_SUCCESS);
    EXPECT_NEAR(static_cast<double>(after - before), 999'999'901.0, 1000.0);
}

// ---- Packet time stamps -----------------------------------------------------------------------------------------

TEST_F(CardTest, APtpExchangeLatchesBothStampsWithTheSequenceId) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_EQ(_VekBrelSetupTimesyncOffload(handle, TRUE, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x5CB0), 0xC40088F7u);
    UINT64 before = 0, after = 0, tx = 0, rx = 0;
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &before), VEK_SUCCESS);
    const std::vector<uint8_t> frame = PtpFrame(0x1234);
    sim::m144_frame_sent(kPort0, frame.data(), frame.size(), true);
    sim::advance_ns(700);
    sim::m144_frame_received(kPort0, frame.data(), frame.size());
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &after), VEK_SUCCESS);

    ASSERT_EQ(VekTimesyncGetTxPacketTimestamp(handle, &tx), VEK_SUCCESS);
    ASSERT_EQ(VekTimesyncGetRxPacketTimestamp(handle, &rx), VEK_SUCCESS);
    EXPECT_GE(tx, before);
    EXPECT_LE(rx, after);
    EXPECT_GE(rx - tx, 700u);
    UINT16 sequence = 0;
    ASSERT_EQ(VekTimesyncGetRxSequenceId(handle, &sequence), VEK_SUCCESS);
    EXPECT_EQ(sequence, 0x1234);
    // Reading the high half released them.
    EXPECT_EQ(VekTimesyncGetTxPacketTimestamp(handle, &tx), VEK_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(tx, 0u);
    EXPECT_EQ(VekTimesyncClearRxPacketTimestamp(handle), VEK_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(VekCheckValidTimeStamp(handle), VEK_REGISTER_TEST_FOR_SOME_VALUE_FAILED);

    // The self-check passes after such an exchange, and reading the stamps releases them.
    sim::m144_frame_sent(kPort0, frame.data(), frame.size(), true);
    sim::m144_frame_received(kPort0, frame.data(), frame.size());
    EXPECT_EQ(VekCheckValidTimeStamp(handle), VEK_SUCCESS);
    EXPECT_EQ(VekCheckValidTimeStamp(handle), VEK_REGISTER_TEST_FOR_SOME_VALUE_FAILED);

    // A frame of another type latches nothing; one that did not ask for a stamp neither.
    std::vector<uint8_t> other = frame;
    other[13] = 0x00;
    sim::m144_frame_sent(kPort0, other.data(), other.size(), false);
    sim::m144_frame_received(kPort0, other.data(), other.size());
    EXPECT_EQ(VekTimesyncClearTxPacketTimestamp(handle), VEK_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(VekTimesyncClearRxPacketTimestamp(handle), VEK_NO_TIMESTAMP_FOUND);
}

TEST_F(CardTest, WithoutReceiveStampsTheSelfCheckFails) {
    VEK_ADAPTER_HANDLE handle = Open(R"(, "faults": {"no_rx_timestamp": true})");
    ASSERT_EQ(_VekBrelSetupTimesyncOffload(handle, TRUE, TRUE), VEK_SUCCESS);
    const std::vector<uint8_t> frame = PtpFrame(7);
    sim::m144_frame_sent(kPort0, frame.data(), frame.size(), true);
    sim::m144_frame_received(kPort0, frame.data(), frame.size());
    EXPECT_EQ(VekCheckValidTimeStamp(handle), VEK_REGISTER_TEST_FOR_SOME_VALUE_FAILED);
    UINT64 tx = 0;
    EXPECT_EQ(VekTimesyncGetTxPacketTimestamp(handle, &tx), VEK_SUCCESS);
    // Offload off releases and stops stamping.
    ASSERT_EQ(_VekBrelSetupTimesyncOffload(handle, FALSE, FALSE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0xB614) & 0x10, 0u);
}

// The armed target edge toggles the SDP level; each poll arms the next multiple of the delay whose parity the
// level agrees with.
TEST_F(CardTest, TheTargetTimeClockTogglesTheSdpLevel) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_EQ(_VekBrelSetupTimesyncOffload(handle, TRUE, TRUE), VEK_SUCCESS);
    EXPECT_EQ(VekTimesyncIncrementTargetTimeClock(handle), 1u);  // no delay
    handle->TimesyncInfo.SdpDelay = 1'000'000;
    std::vector<bool> levels;
    for (int poll = 0; poll < 40 && levels.size() < 3; ++poll) {
        ASSERT_EQ(VekTimesyncIncrementTargetTimeClock(handle), VEK_SUCCESS);
        sim::advance_ns(300'000);
        const bool level = (Reg(handle, kCtrl) & kSdpLevel) != 0;
        if (levels.empty() ? level : level != levels.back()) levels.push_back(level);
    }
    EXPECT_EQ(levels, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(Log("sdp").size(), 3u);
}

// ---- Packet-buffer FIFOs ----------------------------------------------------------------------------------------

TEST_F(CardTest, FifoSizesAndRangesOfTheM120Member) {
    VEK_ADAPTER_HANDLE handle = Open();
    EXPECT_EQ(VekGetFifoSize(handle), 0x9000u + 0x5000u);
    struct Case {
        VEK_FIFO_TYPE type;
        UINT32 start, end;
    };
    for (const Case &c : {Case{VEK_FIFO_TYPE_RX, 0, 0x2400}, Case{VEK_FIFO_TYPE_TX, 0x2400, 0x3800},
                          Case{VEK_FIFO_TYPE_RX_MNG, 0x9000, 0x9200}, Case{VEK_FIFO_TYPE_TX_MNG, 0x2400, 0x3800}}) {
        UINT32 start = 1, end = 1;
        ASSERT_EQ(VekGetFifoRange(handle, c.type, &start, &end), VEK_SUCCESS);
        EXPECT_EQ(start, c.start) << c.type;
        EXPECT_EQ(end, c.end) << c.type;
    }
    // Two ports present: the management area starts after their receive buffers only.
    TearDown();
    handle = Open(R"(, "firmware": {"function_active": "0x104"})");
    UINT32 start = 0, end = 0;
    ASSERT_EQ(VekGetFifoRange(handle, VEK_FIFO_TYPE_RX_MNG, &start, &end), VEK_SUCCESS);
    EXPECT_EQ(start, 0x4800u);
    EXPECT_EQ(end, 0x9200u);
    // An unlisted size code leaves no FIFO.
    SetReg(handle, 0x2404, 11);
    SetReg(handle, 0x3404, 11);
    EXPECT_EQ(VekGetFifoSize(handle), 0u);
    UINT32 value = 0;
    EXPECT_EQ(VekReadFifo32(handle, 0, &value), 1u);
}

// Each port reads and writes its own slice of the card's memory, whichever direction.
TEST_F(CardTest, FifoWritesReadBackOnTwoPortsWithoutCrossing) {
    VEK_ADAPTER_HANDLE port0 = Open("", Image(), 2);
    ASSERT_NE(second_, nullptr);
    struct Access {
        UINT32 dword;
        UINT32 value0, value1;
    };
    const Access accesses[] = {{5, 0x11110005, 0x22220005}, {0x2400 + 9, 0x3333000E, 0x4444000E}};
    for (const Access &a : accesses) {
        ASSERT_EQ(VekWriteFifo32(port0, a.dword, a.value0), VEK_SUCCESS);
        ASSERT_EQ(VekWriteFifo32(second_, a.dword, a.value1), VEK_SUCCESS);
    }
    for (const Access &a : accesses) {
        UINT32 value = 0;
        ASSERT_EQ(VekReadFifo32(port0, a.dword, &value), VEK_SUCCESS);
        EXPECT_EQ(value, a.value0);
        ASSERT_EQ(VekReadFifo32(second_, a.dword, &value), VEK_SUCCESS);
        EXPECT_EQ(value, a.value1);
    }
    EXPECT_EQ(sim::m144_fifo_dword(kPort0, 0, 20), 0x11110005u);
    EXPECT_EQ(sim::m144_fifo_dword(kPort0, 0, 0x9000 + 20), 0x22220005u);
    EXPECT_EQ(sim::m144_fifo_dword(kPort0, 1, 36), 0x3333000Eu);
    EXPECT_EQ(sim::m144_fifo_dword(kPort0, 1, 0x5000 + 36), 0x4444000Eu);
    EXPECT_EQ(VekWriteFifo32(port0, 0x3800, 1), 1u);  // past the FIFO
}

// ---- Descriptor caches -----------------------------------------------------------------------------------------

UINT32 EightQueues(VEK_ADAPTER_HANDLE) { return 8; }

TEST_F(CardTest, DescriptorCachesShowWhatTheRingEngineFetched) {
    VEK_ADAPTER_HANDLE port0 = Open("", Image(), 2);
    for (VEK_ADAPTER_HANDLE handle : {port0, second_}) {
        handle->NdiFunctions.VekFuncGetTxQueueCount = EightQueues;
        handle->NdiFunctions.VekFuncGetRxQueueCount = EightQueues;
    }
    EXPECT_EQ(VekGetDescriptorCacheSize(port0), 5120u);
    UINT32 start = 0, end = 0;
    ASSERT_EQ(VekGetDescriptorCacheRange(port0, VEK_DESCRIPTOR_CACHE_TX, &start, &end), VEK_SUCCESS);
    EXPECT_EQ(start, 512u);
    EXPECT_EQ(end, 1280u);
    ASSERT_EQ(VekGetDescriptorCacheRange(port0, VEK_DESCRIPTOR_CACHE_RX, &start, &end), VEK_SUCCESS);
    EXPECT_EQ(end, 512u);

    std::array<uint8_t, 16> descriptor{};
    for (uint8_t i = 0; i < 16; ++i) descriptor[i] = static_cast<uint8_t>(0x10 + i);
    // Receive queue 1, descriptor 17: slot 1 of 16. Transmit queue 0, descriptor 25: slot 1 of 24, on port 1.
    sim::m144_descriptor_fetched(kPort0, false, 1, 17, descriptor.data());
    sim::m144_descriptor_fetched(kPort1, true, 0, 25, descriptor.data());
    UINT32 value = 0;
    ASSERT_EQ(VekReadDescriptorCache32(port0, 64 + 4, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x13121110u);
    ASSERT_EQ(VekReadDescriptorCache32(second_, 512 + 4 + 3, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x1F1E1D1Cu);
    // Port 0 sees nothing of port 1's transmit cache, and nothing past the end.
    ASSERT_EQ(VekReadDescriptorCache32(port0, 512 + 4, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(VekReadDescriptorCache32(port0, 1280, &value), 1u);
}

// ---- Identification blinking --------------------------------------------------------------------------------------

TEST_F(CardTest, IdentificationBlinkingRunsWholeCyclesAndRestoresTheLeds) {
    VEK_ADAPTER_HANDLE handle = Open();
    const UINT32 before = Reg(handle, 0x0E00);
    const uint64_t started = sim::now_ns();
    ASSERT_EQ(VekBlinkAdapterLeds(handle, 0, 100), VEK_SUCCESS);
    // 6400 ms asked for (four 1600 ms cycles at least); the pattern runs for all but the first cycle.
    EXPECT_NEAR(static_cast<double>(sim::now_ns() - started) / 1e6, 3 * 1600.0, 20.0);
    EXPECT_EQ(Reg(handle, 0x0E00), before);
    const auto &changes = sim::m144_leds(kPort0).changes();
    EXPECT_TRUE(std::any_of(changes.begin(), changes.end(), [](const auto &c) { return c.state == "off"; }));
}

}  // namespace

}  // namespace module0_brel_timesync_test
