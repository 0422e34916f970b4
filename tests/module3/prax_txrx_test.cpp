// Adapter module 3's data path on the simulated 10 Gb cards: the rings set up by the start, frames through the
// loopback points on legacy and advanced rings and low and high queues, the bulk paths, the receive filters,
// the statistics, and the ring faults mended on the way.
#include <gtest/gtest.h>

#include "prax_pair_fixture.h"
#include "prax_tunnel_frames.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "m402.h"
#include "module3.h"
#include "pci.h"
#include "refsums.h"
#include "ring_engine.h"
#include "platform.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekoffload.h"
#include "vekos.h"
#include "vektxrx.h"
#include "wire.h"

namespace module3_prax_txrx_test {

namespace {

constexpr const char *kPort0 = "0000:03:00.0";
constexpr UINT32 kRingFlags = 0xE0000000;  // rings, flash and NVM
constexpr UINT8 kOwn[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

class PraxTxRx : public praxtest::PraxPair {
  protected:
    void Load(const std::string &Model = "m402", const std::string &Device = "0x4A9C", const std::string &Extra = "",
              const std::string &Revision = "0x01") {
        LoadPair(Model, Device, Extra, Revision);
    }
    // The open's transmit rings given back and the blast allocation taken over two queues of `Size`-byte packets
    // (`Packets` asked, the count allocated back); the open's queue count, for the test to put back.
    static UINT32 AllocateBlastOnTwoQueues(VEK_ADAPTER_HANDLE Handle, UINT32 Size, UINT32 *Packets) {
        VEK_PRAX_INTERFACE *iface = _VekPraxInterface(Handle);
        const UINT32 queues = iface->NumberOfTxQueues;
        EXPECT_EQ(_VekPraxFreeTransmitResources(Handle), VEK_SUCCESS);
        iface->NumberOfTxQueues = 2;
        EXPECT_EQ(VekAllocateTxBlastResources(Handle, Size, Packets), VEK_SUCCESS);
        return queues;
    }
    // Queue 0's new ring programmed with the queue stopped; selecting the queue starts it again.
    static void StartBlastRing(VEK_ADAPTER_HANDLE Handle, PRAX_TX_CONTROL_STRUCT *Tx) {
        UINT32 control = 0;
        EXPECT_EQ(VekReadMacRegister32(Handle, 0x6028, &control), VEK_SUCCESS);
        EXPECT_EQ(VekWriteMacRegister32(Handle, 0x6028, control & ~0x2000000u), VEK_SUCCESS);
        EXPECT_EQ(_VekPraxSetupTransmitStructuresPerQueue(Handle, Tx, 0), VEK_SUCCESS);
        EXPECT_EQ(VekSetCurrentTxQueue(Handle, 0), VEK_SUCCESS);
    }
    VEK_ADAPTER_HANDLE Open(UINT32 Flags = kRingFlags) {
        VEK_ADAPTER_HANDLE handle = OpenFirst(Flags);
        // Opened with bit 31, the start sets the rings up.
        if (handle != nullptr) {
            EXPECT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
        }
        return handle;
    }
    // Open with rings, MAC loopback, both units on.
    VEK_ADAPTER_HANDLE OpenLooped() {
        VEK_ADAPTER_HANDLE handle = Open();
        if (handle == nullptr) return nullptr;
        _VekPraxApplyMacLoopbackMode(handle);
        EXPECT_EQ(VekSetReceiveUnit(handle, TRUE), VEK_SUCCESS);
        EXPECT_EQ(VekSetTransmitUnit(handle, TRUE), VEK_SUCCESS);
        return handle;
    }
    static std::vector<UINT8> Frame(size_t Length, const UINT8 *Destination, UINT8 Seed) {
        std::vector<UINT8> frame(Length);
        std::memcpy(frame.data(), Destination, 6);
        std::memcpy(frame.data() + 6, kOwn, 6);
        frame[12] = 0x88;
        frame[13] = 0xB5;
        for (size_t i = 14; i < Length; ++i) frame[i] = static_cast<UINT8>(Seed + i * 7);
        return frame;
    }
    static std::vector<std::string> Problems() { return sim::m402_log_problems(kPort0); }
};

// ---- Start and loopback ---------------------------------------------------------------------------------------

struct LoopCase {
    const char *Name;
    VEK_DESCRIPTOR_TYPE Type;
    UINT32 TxQueue, RxQueue;  // the receive queue above 64 is reached through its pool
};

TEST_F(PraxTxRx, MacLoopbackReturnsEveryFrameOnLegacyAndAdvancedRingsAndLowAndHighQueues) {
    const LoopCase cases[] = {
        {"legacy queue 0", PRAX_DESC_LEGACY, 0, 0},
        {"advanced queue 0", PRAX_DESC_ADVANCED, 0, 0},
        {"legacy queue 70 to 66", PRAX_DESC_LEGACY, 70, 66},
        {"advanced queue 70 to 66", PRAX_DESC_ADVANCED, 70, 66},
    };
    for (const LoopCase &c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Load());
        VEK_ADAPTER_HANDLE handle = OpenLooped();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(VekSetTxDescriptorType(handle, c.Type), VEK_SUCCESS);
        ASSERT_EQ(VekSetRxDescriptorType(handle, c.Type), VEK_SUCCESS);
        UINT8 destination[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x21};
        if (c.RxQueue != 0) {
            // Entry 33 joins pool 33, whose first queue is 66.
            ASSERT_EQ(VekSetRarEntry(handle, destination, 33), VEK_SUCCESS);
            ASSERT_EQ(VekSetHwMacAddressPacketClassification(handle, TRUE), VEK_SUCCESS);
            ASSERT_EQ(VekSetCurrentRxQueue(handle, c.RxQueue), VEK_SUCCESS);
            ASSERT_EQ(VekSetCurrentTxQueue(handle, c.TxQueue), VEK_SUCCESS);
        }
        for (UINT32 n = 0; n < 64; ++n) {
            const size_t length = 60 + (9000 - 60) * n / 63;
            std::vector<UINT8> sent = Frame(length, destination, static_cast<UINT8>(n));
            ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, c.TxQueue, sent.data(), static_cast<UINT32>(length), 0, nullptr),
                      VEK_SUCCESS)
                << n;
            std::vector<UINT8> received(16384);
            UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
            ASSERT_EQ(VekReceiveDataOnQueue(handle, c.RxQueue, received.data(), &got, &flags), VEK_SUCCESS) << n;
            ASSERT_EQ(got, length) << n;
            EXPECT_EQ(flags & 0xFFFF, 1u) << n;  // end of packet, no errors
            received.resize(got);
            EXPECT_EQ(received, sent) << n;
        }
        EXPECT_EQ(Problems(), std::vector<std::string>{});
    }
}

// A receive queue that got its ring before a reset keeps it, and the reset's start sets it up again: a frame steered
// to queue 66 after the reset arrives there (the reset cleared the queue's ring registers; making the queue current
// again does not set up a queue that has a ring).
TEST_F(PraxTxRx, AReceiveQueueWithARingRunsAgainAfterAReset) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    UINT8 destination[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x21};
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "after the reset" : "before the reset");
        if (reset) {
            ASSERT_EQ(VekResetAdapter(handle), VEK_SUCCESS);
            _VekPraxApplyMacLoopbackMode(handle);
            ASSERT_EQ(VekSetReceiveUnit(handle, TRUE), VEK_SUCCESS);
            ASSERT_EQ(VekSetTransmitUnit(handle, TRUE), VEK_SUCCESS);
        }
        ASSERT_EQ(VekSetRarEntry(handle, destination, 33), VEK_SUCCESS);
        ASSERT_EQ(VekSetHwMacAddressPacketClassification(handle, TRUE), VEK_SUCCESS);
        ASSERT_EQ(VekSetCurrentRxQueue(handle, 66), VEK_SUCCESS);
        std::vector<UINT8> sent = Frame(100, destination, 9);
        ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, sent.data(), 100, 0, nullptr), VEK_SUCCESS);
        std::vector<UINT8> received(256);
        UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
        ASSERT_EQ(VekReceiveDataOnQueue(handle, 66, received.data(), &got, &flags), VEK_SUCCESS);
        received.resize(got);
        EXPECT_EQ(received, sent);
    }
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
}

// Receive resources moved from queue 0 to queue 66 leave queue 0 out of service: a frame for queue 0 no longer lands
// in the ring queue 66 now owns (it showed up there as queue 66's), while a frame steered to 66 arrives there.
TEST_F(PraxTxRx, MovedReceiveResourcesTakeTheSourceQueueOutOfService) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekMoveAndSetupRxResourcesToQueue(handle, 66, 0), VEK_SUCCESS);
    EXPECT_FALSE(VekIsQueueEnabled(handle, 0, FALSE));
    const UINT8 other[6] = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05};
    std::vector<UINT8> stray = Frame(100, other, 3);
    ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, stray.data(), 100, 0, nullptr), VEK_SUCCESS);
    std::vector<UINT8> received(256);
    UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
    EXPECT_EQ(VekReceiveDataOnQueue(handle, 66, received.data(), &got, &flags), VEK_RESOURCE_IS_UNAVAILABLE);
    UINT8 destination[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x21};
    ASSERT_EQ(VekSetRarEntry(handle, destination, 33), VEK_SUCCESS);
    ASSERT_EQ(VekSetHwMacAddressPacketClassification(handle, TRUE), VEK_SUCCESS);
    std::vector<UINT8> sent = Frame(100, destination, 9);
    ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, sent.data(), 100, 0, nullptr), VEK_SUCCESS);
    got = static_cast<UINT32>(received.size());
    ASSERT_EQ(VekReceiveDataOnQueue(handle, 66, received.data(), &got, &flags), VEK_SUCCESS);
    received.resize(got);
    EXPECT_EQ(received, sent);
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
}

// The release stops nothing itself before it resets the adapter: the reset stops it. After the release of a started
// adapter with both units on, no queue is enabled and neither unit runs, so nothing reaches the freed rings.
TEST_F(PraxTxRx, TheReleaseOfAStartedAdapterLeavesNoQueueOrUnitRunning) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(Reg(handle, 0x1028) & 0x2000000u, 0u);
    ASSERT_NE(Reg(handle, 0x6028) & 0x2000000u, 0u);
    ASSERT_NE(Reg(handle, 0x3000) & 0x1u, 0u);
    ASSERT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    for (UINT32 q = 0; q < 128; ++q) {
        const UINT32 rx = q < 64 ? 0x1028 + 0x40 * q : 0xD028 + 0x40 * (q - 64);
        ASSERT_EQ(sim::register_peek(kPort0, 0, rx) & 0x2000000u, 0u) << q;
        ASSERT_EQ(sim::register_peek(kPort0, 0, 0x6028 + 0x40 * q) & 0x2000000u, 0u) << q;
    }
    EXPECT_EQ(sim::register_peek(kPort0, 0, 0x3000) & 0x1u, 0u);  // receive unit
    EXPECT_EQ(sim::register_peek(kPort0, 0, 0x4A80) & 0x1u, 0u);  // transmit DMA
}

TEST_F(PraxTxRx, StartWithRingsProgramsEveryQueueAndReleaseLeavesNoDmaMemory) {
    ASSERT_NO_FATAL_FAILURE(Load());
    const size_t blocks = sim::dma_arena().blocks;
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(handle);
    ASSERT_EQ(iface->NumberOfTxQueues, 128u);
    EXPECT_EQ(iface->TxControl[0].TxDescCount, 32u);
    for (UINT32 q = 1; q < iface->NumberOfTxQueues; ++q) ASSERT_EQ(iface->TxControl[q].TxDescCount, 8u) << q;
    EXPECT_EQ(handle->TxControl.Count, 128u);  // max(64, queues) pool buffers
    EXPECT_EQ(iface->RxControl[0].RxDescCount, 64u);
    EXPECT_EQ(Reg(handle, 0x1008), 64u * 16);
    EXPECT_NE(Reg(handle, 0x1028) & 0x2000000u, 0u);  // queue 0 enabled after its ring was programmed
    EXPECT_EQ(Reg(handle, 0x6008 + 0x40 * 127), 8u * 16);
    // A request of 10 descriptors gives 16.
    ASSERT_EQ(_VekPraxFreeTransmitResources(handle), VEK_SUCCESS);
    ASSERT_EQ(_VekPraxAllocateTransmitResources(handle, 10, nullptr), VEK_SUCCESS);
    EXPECT_EQ(iface->TxControl[5].TxDescCount, 16u);
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    EXPECT_EQ(Problems(), std::vector<std::string>{});
    EXPECT_EQ(sim::dma_arena().blocks, blocks);
}


// ---- Receive filters --------------------------------------------------------------------------------------------

TEST_F(PraxTxRx, FiltersDecideWhatArrivesAndVlanTagsAreStrippedPerQueue) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    const UINT8 foreign[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55}, broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    auto arrives = [&](const std::vector<UINT8> &frame, UINT32 *flags = nullptr, UINT32 *length = nullptr) {
        EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, const_cast<UINT8 *>(frame.data()),
                                                   static_cast<UINT32>(frame.size()), 0, nullptr),
                  VEK_SUCCESS);
        std::vector<UINT8> received(16384);
        UINT32 got = static_cast<UINT32>(received.size()), received_flags = 0;
        const bool came = VekReceiveDataOnQueue(handle, 0, received.data(), &got, &received_flags) == VEK_SUCCESS;
        if (flags != nullptr) *flags = received_flags;
        if (length != nullptr) *length = got;
        return came;
    };
    struct FilterCase {
        VEK_PROMISCUOUS_MODE Mode;
        const UINT8 *Destination;
        bool Arrives;
    } cases[] = {
        {static_cast<VEK_PROMISCUOUS_MODE>(0), foreign, false}, {static_cast<VEK_PROMISCUOUS_MODE>(1), foreign, true},
        {static_cast<VEK_PROMISCUOUS_MODE>(0), broadcast, false}, {static_cast<VEK_PROMISCUOUS_MODE>(4), broadcast, true},
    };
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Mode));
        ASSERT_EQ(VekSetPromiscuousMode(handle, c.Mode), VEK_SUCCESS);
        EXPECT_NE(Reg(handle, 0x5080) & 0x2u, 0u);  // the mode keeps store-bad-packets
        EXPECT_EQ(arrives(Frame(100, c.Destination, 1)), c.Arrives);
    }
    ASSERT_EQ(VekSetPromiscuousMode(handle, static_cast<VEK_PROMISCUOUS_MODE>(7)), VEK_SUCCESS);
    // VLAN filtering: ids 32-63 off, of 4064-4095 only the odd ones on; ids past 4095 are no id.
    ASSERT_EQ(VekSetupVlanFiltering(handle, TRUE), VEK_SUCCESS);
    EXPECT_FALSE(VekIsVlanIdEnabled(handle, 40));
    EXPECT_TRUE(VekIsVlanIdEnabled(handle, 4065));
    EXPECT_FALSE(VekIsVlanIdEnabled(handle, 4064));
    EXPECT_FALSE(VekIsVlanIdEnabled(handle, 4065 + 4096));
    std::vector<UINT8> tagged = Frame(100, foreign, 3);
    const UINT8 tag[4] = {0x81, 0x00, 0x0F, 0xE1};  // id 4065
    tagged.insert(tagged.begin() + 12, tag, tag + 4);
    UINT32 flags = 0, length = 0;
    EXPECT_TRUE(arrives(tagged, &flags, &length));
    EXPECT_EQ(length, 100u);  // the queue strips the tag
    EXPECT_EQ(flags >> 16, 0x0FE1u);
    tagged[14] = 0;
    tagged[15] = 40;  // id 40 is filtered
    EXPECT_FALSE(arrives(tagged));
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

TEST_F(PraxTxRx, BadFramesAreKeptOnlyWithStoreBadPackets) {
    for (const bool store : {false, true}) {
        SCOPED_TRACE(store);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Load("m402", "0x4A9C", R"("faults": {"rx_bad_fcs": 1})"));
        VEK_ADAPTER_HANDLE handle = OpenLooped();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(VekSetStoreBadPacket(handle, store ? TRUE : FALSE), VEK_SUCCESS);
        std::vector<UINT8> frame = Frame(200, kOwn, 9);
        ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), 200, 0, nullptr), VEK_SUCCESS);
        std::vector<UINT8> received(16384);
        UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
        const VEK_STATUS status = VekReceiveDataOnQueue(handle, 0, received.data(), &got, &flags);
        EXPECT_EQ(status, store ? VEK_SUCCESS : VEK_RESOURCE_IS_UNAVAILABLE);
        if (store) {
            EXPECT_EQ(flags & 0xFFFF, 3u);  // end of packet with the CRC error
        }
    }
}

TEST_F(PraxTxRx, ClassificationPutsEveryReceiveAddressInItsPool) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekSetHwMacAddressPacketClassification(handle, TRUE), VEK_SUCCESS);
    UINT8 mac[6] = {};
    UINT64 pools = 0;
    BOOLEAN valid = FALSE;
    ASSERT_EQ(VekGetRarEntry(handle, 70, mac, &pools, &valid), VEK_SUCCESS);
    EXPECT_EQ(pools, UINT64{1} << 6);
    EXPECT_EQ(Reg(handle, 0xA600 + 8 * 70), 0x40u);
    UINT64 untouched = 0x1234;
    EXPECT_EQ(VekGetRarEntry(handle, 128, mac, &untouched, &valid), VEK_INVALID_PARAMETER);
    EXPECT_EQ(untouched, 0x1234u);
    // An address set by index is valid in pool 0; the index past the table is refused.
    UINT8 station[6] = {0x02, 0x44, 0x55, 0x66, 0x77, 0x03};
    ASSERT_EQ(VekSetMacAddress(handle, 3, station), VEK_SUCCESS);
    ASSERT_EQ(VekGetRarEntry(handle, 3, mac, &pools, &valid), VEK_SUCCESS);
    EXPECT_TRUE(valid);
    EXPECT_EQ(std::memcmp(mac, station, 6), 0);
    EXPECT_EQ(VekSetMacAddress(handle, 128, station), VEK_INVALID_PARAMETER);
}

// ---- Statistics -------------------------------------------------------------------------------------------------

TEST_F(PraxTxRx, StatisticsCountFramesAndOctetsBothWaysAccumulateAndClear) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekClearAdapterStatistics(handle), VEK_SUCCESS);
    auto send = [&](UINT32 Count, UINT32 Length) {
        for (UINT32 n = 0; n < Count; ++n) {
            std::vector<UINT8> frame = Frame(Length, kOwn, static_cast<UINT8>(n));
            ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), Length, 0, nullptr), VEK_SUCCESS);
            std::vector<UINT8> received(16384);
            UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
            ASSERT_EQ(VekReceiveDataOnQueue(handle, 0, received.data(), &got, &flags), VEK_SUCCESS);
        }
    };
    PRAX_HW_STATS stats{};
    send(5, 300);
    ASSERT_EQ(VekGetAdapterStatistics(handle, &stats, sizeof stats), VEK_SUCCESS);
    EXPECT_EQ(stats.Named.gptc, 5u);
    EXPECT_EQ(stats.Named.gprc, 5u);
    EXPECT_EQ(stats.Named.gotc, 5u * 304);  // the frame check sequence counts
    EXPECT_EQ(stats.Named.gorc, 5u * 304);
    EXPECT_EQ(stats.Named.tpt, 5u);
    EXPECT_EQ(stats.Named.tpr, 5u);
    EXPECT_EQ(stats.Named.qptc[0], 5u);
    EXPECT_EQ(stats.Named.prc511, 5u);
    send(2, 300);
    ASSERT_EQ(VekGetAdapterStatistics(handle, &stats, sizeof stats), VEK_SUCCESS);
    EXPECT_EQ(stats.Named.gprc, 7u);
    EXPECT_EQ(stats.Named.gorc, 7u * 304);
    ASSERT_EQ(VekClearAdapterStatistics(handle), VEK_SUCCESS);
    ASSERT_EQ(VekGetAdapterStatistics(handle, &stats, sizeof stats), VEK_SUCCESS);
    EXPECT_EQ(stats.Named.gprc, 0u);
    EXPECT_EQ(stats.Named.gorc, 0u);
    EXPECT_EQ(_VekPraxGetAdapterStatistics(handle, &stats, sizeof stats - 1), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(_VekPraxGetAdapterStatistics(nullptr, &stats, sizeof stats - 1), VEK_NOT_ENOUGH_SPACE);
}

// ---- Bulk paths ----------------------------------------------------------------------------------------------------

TEST_F(PraxTxRx, LoadedPacketsSentAgainAndAgainArriveInOrderOnTheWire) {
    ASSERT_NO_FATAL_FAILURE(Load("m402", "0x4A9C", R"("link_partner": {"speeds": ["10g", "1g"], "pause": "both"})"));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    sim::advance_ns(10'000'000);
    ASSERT_EQ(VekSetTransmitUnit(handle, TRUE), VEK_SUCCESS);
    std::vector<UINT8> data;
    for (UINT8 n = 0; n < 4; ++n) {
        const std::vector<UINT8> frame = Frame(128, kOwn, static_cast<UINT8>(0x10 * n));
        data.insert(data.end(), frame.begin(), frame.end());
    }
    UINT32 count = 0xFFFFFFFF;  // the whole ring, the four packets over and over
    ASSERT_EQ(VekLoadPackets(handle, 0, data.data(), 512, 128, &count), VEK_SUCCESS);
    ASSERT_EQ(count, 32u);
    sim::wire_at(kPort0)->clear();
    for (int round = 0; round < 3; ++round) {
        count = 8;
        ASSERT_EQ(VekTransmitPackets(handle, 0, nullptr, 0, 128, &count), VEK_SUCCESS);
        ASSERT_EQ(count, 8u);
    }
    const std::vector<sim::Frame> &wire = sim::wire_at(kPort0)->captured();
    ASSERT_EQ(wire.size(), 24u);
    for (size_t i = 0; i < wire.size(); ++i) {
        ASSERT_EQ(wire[i].size(), 132u) << i;
        EXPECT_EQ(wire[i][14], static_cast<UINT8>(0x10 * (i % 4) + 14 * 7)) << i;
    }
}

// Run after run of a ring loaded whole and sent (the same-packet transmit tests), the pool gets back every buffer a
// run took: the one descriptor a send leaves loaded but unsent gives its buffer back when the next load replaces it.
TEST_F(PraxTxRx, RunAfterRunOfBulkLoadAndSendGivesTheBuffersBackToThePool) {
    for (VEK_RESOURCE_METHOD method : {VEK_RESOURCE_HEAD_TAIL_MATH, VEK_RESOURCE_WRITEBACK}) {
        SCOPED_TRACE(method);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Load("m402", "0x4A9C", R"("link_partner": {"speeds": ["10g", "1g"], "pause": "both"})"));
        VEK_ADAPTER_HANDLE handle = Open();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(VekSetResourceCalculationMethod(handle, method, TRUE), VEK_SUCCESS);
        sim::advance_ns(10'000'000);
        ASSERT_EQ(VekSetTransmitUnit(handle, TRUE), VEK_SUCCESS);
        std::vector<UINT8> frame = Frame(128, kOwn, 0x20);
        std::vector<UINT32> free_after;
        for (int run = 0; run < 4; ++run) {
            UINT32 count = 0xFFFFFFFF;
            ASSERT_EQ(VekLoadPackets(handle, 0, frame.data(), 128, 128, &count), VEK_SUCCESS);
            count = 0xFFFFFFFF;
            ASSERT_EQ(VekTransmitPackets(handle, 0, nullptr, 0, 128, &count), VEK_SUCCESS);
            sim::advance_ns(1'000'000);
            UINT32 free = 0;
            ASSERT_EQ(VekGetTransmitResourceCountOnQueue(handle, 0, &free), VEK_SUCCESS);
            free_after.push_back(handle->TxControl.FreeCount);
        }
        EXPECT_EQ(free_after, std::vector<UINT32>(4, free_after.front()));
    }
}

TEST_F(PraxTxRx, BlastAllocationSizesRingsAndPoolByQueueCount) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(handle);
    const UINT32 queues = iface->NumberOfTxQueues;
    ASSERT_EQ(_VekPraxFreeTransmitResources(handle), VEK_SUCCESS);
    iface->NumberOfTxQueues = 8;
    UINT32 packets = 1000;
    ASSERT_EQ(VekAllocateTxBlastResources(handle, 1500, &packets), VEK_SUCCESS);
    EXPECT_EQ(packets, 1024u);
    EXPECT_EQ(iface->TxControl[7].TxDescCount, 128u);
    EXPECT_EQ(handle->TxControl.Count, 104u);
    ASSERT_NE(handle->TxControl.BlastAllocInfo, nullptr);
    EXPECT_EQ(handle->TxControl.BlastAllocInfo->MaxPacketSize, 1536u);
    EXPECT_EQ(handle->TxControl.BlastAllocInfo->PacketsPerBuffer, 10u);
    // Packet sizes with no packet per buffer are refused before anything is freed.
    for (UINT32 size : {0u, 0x4001u, 0xFFFFFFF0u}) {
        packets = 10;
        EXPECT_EQ(VekAllocateTxBlastResources(handle, size, &packets), VEK_NOT_ENOUGH_SPACE) << size;
        EXPECT_EQ(iface->TxControl[7].TxDescCount, 128u);
    }
    ASSERT_EQ(_VekPraxFreeTransmitResources(handle), VEK_SUCCESS);
    iface->NumberOfTxQueues = queues;
}

// ---- Faults of the hardware and of the callers ------------------------------------------------------------------

TEST_F(PraxTxRx, ConfirmTimesOutWhileTheTransmitStalls) {
    ASSERT_NO_FATAL_FAILURE(Load("m402", "0x4A9C", R"("faults": {"tx_stall": true})"));
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    std::vector<UINT8> frame = Frame(64, kOwn, 0);
    EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), 64, 0, nullptr), VEK_TRANSMIT_PACKET_TIMED_OUT);
}

// Head write-back chosen once the rings run is turned on for them: the confirmation and the free count read a head
// word the hardware keeps, so frames are confirmed as sent and their descriptors come back.
TEST_F(PraxTxRx, HeadWriteBackChosenAfterTheStartServesTheRunningRings) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    const UINT8 destination[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x21};
    std::vector<UINT8> frame = Frame(100, destination, 1);
    ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), 100, 0, nullptr), VEK_SUCCESS);
    ASSERT_EQ(VekSetResourceCalculationMethod(handle, VEK_RESOURCE_HEAD_WRITEBACK, TRUE), VEK_SUCCESS);
    for (UINT8 seed = 2; seed < 5; ++seed) {
        frame = Frame(100, destination, seed);
        EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), 100, 0, nullptr), VEK_SUCCESS) << int{seed};
    }
    const UINT32 ring = _VekPraxInterface(handle)->TxControl[0].TxDescCount;
    UINT32 free = 0;
    ASSERT_EQ(_VekPraxGetTransmitDescriptorCountOnQueue(handle, 0, &free), VEK_SUCCESS);
    EXPECT_EQ(free, ring - 1);
    EXPECT_TRUE(Problems().empty());
}

TEST_F(PraxTxRx, AHeadWrittenBackPastTheRingLeavesNoFreeDescriptor) {
    ASSERT_NO_FATAL_FAILURE(Load("m402", "0x4A9C", R"("faults": {"bad_head_writeback": true})"));
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekSetResourceCalculationMethod(handle, VEK_RESOURCE_HEAD_WRITEBACK, TRUE), VEK_SUCCESS);
    EXPECT_EQ(VekSetResourceCalculationMethod(handle, VEK_RESOURCE_HEAD_WRITEBACK, FALSE), VEK_INVALID_PARAMETER);
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(handle);
    ASSERT_EQ(_VekPraxSetupTransmitStructuresPerQueue(handle, &iface->TxControl[0], 0), VEK_SUCCESS);
    std::vector<UINT8> frame = Frame(64, kOwn, 0);
    ASSERT_EQ(VekTransmitDataOnQueue(handle, 0, frame.data(), 64, nullptr), VEK_SUCCESS);
    UINT32 free = 99;
    ASSERT_EQ(_VekPraxGetTransmitDescriptorCountOnQueue(handle, 0, &free), VEK_SUCCESS);
    EXPECT_EQ(free, 0u);
}

TEST_F(PraxTxRx, RequestsTheRingsCannotHoldAreRefusedBeforeAnythingHappens) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(handle);
    // Ring sizes the length register cannot hold (rounding would wrap, the byte count overflow).
    PRAX_TX_CONTROL_STRUCT spare{};
    for (UINT32 count : {0xFFFFFFF9u, 0x10000000u, 0x10000u}) {
        EXPECT_EQ(_VekPraxAllocateTransmitResourcesPerQueue(handle, count, nullptr, &spare), VEK_RESOURCE_ALLOCATION_FAILED)
            << count;
        EXPECT_EQ(spare.TxDescVirtual, nullptr);
    }
    // A packet longer than a pool buffer or than 16 bits: refused, nothing sent.
    std::vector<UINT8> big(0x10001);
    const UINT32 tail = Reg(handle, 0x6018);
    EXPECT_EQ(VekTransmitDataOnQueue(handle, 0, big.data(), 0x4001, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekTransmitDataOnQueue(handle, 0, big.data(), 0x10001, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(Reg(handle, 0x6018), tail);
    // Moving receive resources from a queue that does not exist, or onto one that has a ring.
    EXPECT_EQ(VekMoveAndSetupRxResourcesToQueue(handle, 5, iface->NumberOfRxQueues), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(VekMoveAndSetupRxResourcesToQueue(handle, 0, 1), VEK_ADAPTER_HANDLE_IS_INVALID);
    // A tail register outside the ring is never used as an index.
    UINT32 count = 4;
    std::vector<UINT8> data = Frame(256, kOwn, 0);
    const UINT32 tail_offset = iface->TxControl[0].TailOffset;
    iface->TxControl[0].TailOffset = 0x6000 + 0x40 * 127 + 0x8;  // a register holding 128, queue 127's ring length
    EXPECT_EQ(VekLoadPackets(handle, 0, data.data(), 256, 64, &count), VEK_RESOURCE_IS_UNAVAILABLE);
    count = 4;
    EXPECT_EQ(VekTransmitPackets(handle, 0, nullptr, 0, 64, &count), VEK_RESOURCE_IS_UNAVAILABLE);
    iface->TxControl[0].TailOffset = tail_offset;
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

}  // namespace

// ---- The first generation of revision 0: descriptors stored complemented ----------------------------------------

struct Rev0Case {
    const char *Name, *Revision, *Extra;
    bool Complemented;
};

TEST_F(PraxTxRx, FirstGenerationRevision0StoresTransmitDescriptorsComplemented) {
    const Rev0Case cases[] = {
        {"revision 0", "0x00", "", true},
        {"revision 1", "0x01", "", false},
    };
    for (const Rev0Case &c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        // The stalled transmit leaves the descriptor as the driver wrote it.
        ASSERT_NO_FATAL_FAILURE(Load("m401", "0x4A80", R"("faults": {"tx_stall": true})", c.Revision));
        VEK_ADAPTER_HANDLE handle = Open();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(VekSetTxDescriptorType(handle, PRAX_DESC_ADVANCED), VEK_SUCCESS);
        VEK_PRAX_INTERFACE *iface = _VekPraxInterface(handle);
        const UINT32 slot = iface->TxControl[0].TxNextAvailDesc;
        VEK_GENERIC_DESCRIPTOR descriptor{0x12345000, UINT64{0x2B300040}};  // advanced data, end of packet, 64 bytes
        ASSERT_EQ(VekTransmitDataAndDescriptorOnQueue(handle, 0, nullptr, 0, nullptr, &descriptor), VEK_SUCCESS);
        UINT32 memory[4] = {};
        VekKtoUMemcpy(memory, &iface->TxControl[0].TxDescVirtual[slot], sizeof memory);
        const UINT32 complemented[4] = {0xEDCBAFFF, 0xFFFFFFFF, 0xD4CFFFBF, 0xFFFFFFFF};
        const UINT32 plain[4] = {0x12345000, 0, 0x2B300040, 0};
        for (int w = 0; w < 4; ++w) EXPECT_EQ(memory[w], c.Complemented ? complemented[w] : plain[w]) << w;
        // Never done: the confirmation times out, also when asked with no time at all.
        if (c.Complemented) {
            EXPECT_EQ(_VekPraxm401Rev0ConfirmTransmit(handle, &iface->TxControl[0], 5, 0), VEK_TRANSMIT_PACKET_TIMED_OUT);
            EXPECT_EQ(_VekPraxm401Rev0ConfirmTransmit(handle, &iface->TxControl[0], 0, 0), VEK_TRANSMIT_PACKET_TIMED_OUT);
        }
    }
}

TEST_F(PraxTxRx, FirstGenerationRevision0LoopsFramesBackWhateverTheReceiveWriteBack) {
    const Rev0Case cases[] = {
        {"revision 0, written back complemented", "0x00", "", true},
        {"revision 0, written back plain", "0x00", R"("rx_writeback": "plain")", true},
        {"revision 1", "0x01", "", false},
    };
    for (const Rev0Case &c : cases) {
        for (VEK_DESCRIPTOR_TYPE type : {PRAX_DESC_LEGACY, PRAX_DESC_ADVANCED}) {
            SCOPED_TRACE(std::string(c.Name) + (type == PRAX_DESC_LEGACY ? ", legacy" : ", advanced"));
            TearDown();
            ASSERT_NO_FATAL_FAILURE(Load("m401", "0x4A80", c.Extra, c.Revision));
            VEK_ADAPTER_HANDLE handle = OpenLooped();
            ASSERT_NE(handle, nullptr);
            ASSERT_EQ(VekSetTxDescriptorType(handle, type), VEK_SUCCESS);
            ASSERT_EQ(VekSetRxDescriptorType(handle, type), VEK_SUCCESS);
            VEK_PRAX_INTERFACE *iface = _VekPraxInterface(handle);
            // The receive ring as set up: every descriptor in its stored form.
            UINT32 first[4] = {};
            VekKtoUMemcpy(first, &iface->RxControl[0].RxDescVirtual[0], sizeof first);
            EXPECT_EQ(first[1] >> 24, c.Complemented ? 0xFFu : 0u);
            UINT8 destination[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x21};
            for (UINT32 n = 0; n < 40; ++n) {  // past the end of the 32-descriptor rings
                const size_t length = 60 + (9000 - 60) * n / 39;
                std::vector<UINT8> sent = Frame(length, destination, static_cast<UINT8>(n));
                ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, sent.data(), static_cast<UINT32>(length), 0, nullptr),
                          VEK_SUCCESS)
                    << n;
                UINT32 ready = 0;
                ASSERT_EQ(VekGetReceiveResourceCountOnQueue(handle, 0, &ready), VEK_SUCCESS);
                EXPECT_EQ(ready, 1u) << n;
                std::vector<UINT8> received(16384);
                UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
                VEK_GENERIC_DESCRIPTOR written{0, 0};
                ASSERT_EQ(VekReceiveDataAndDescriptorOnQueue(handle, 0, received.data(), &got, &flags, &written),
                          VEK_SUCCESS)
                    << n;
                ASSERT_EQ(got, length) << n;
                EXPECT_EQ(flags & 0xFFFF, 1u) << n;
                received.resize(got);
                EXPECT_EQ(received, sent) << n;
                // The caller gets the descriptor's value, never its stored form.
                EXPECT_EQ(static_cast<UINT32>(written.LowPart >> 56), 0u) << n;
            }
            std::vector<UINT8> received(64);
            UINT32 got = 64;
            EXPECT_EQ(VekReceiveDataOnQueue(handle, 0, received.data(), &got, nullptr), VEK_RESOURCE_IS_UNAVAILABLE);
            EXPECT_TRUE(Problems().empty());
        }
    }
}

TEST_F(PraxTxRx, FirstGenerationRevision0CopiesNoMoreThanTheReceiveBuffer) {
    ASSERT_NO_FATAL_FAILURE(Load("m401", "0x4A80", "", "0x00"));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekSetRxDescriptorType(handle, PRAX_DESC_ADVANCED), VEK_SUCCESS);
    PRAX_RX_CONTROL_STRUCT &rx = _VekPraxInterface(handle)->RxControl[0];
    // A plain descriptor (dword 1 zero, read as it stands): done, end of packet, a length past the 16 KB buffer.
    const UINT32 index = rx.RxDescTailIndex;
    const VEK_GENERIC_DESCRIPTOR forged{0, UINT64{0xFFFF} << 32 | 0x3};
    VekUtoKMemcpy(&rx.RxDescVirtual[index], &forged, sizeof forged);
    std::vector<UINT8> received(0x10000);
    UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
    ASSERT_EQ(VekReceiveDataOnQueue(handle, 0, received.data(), &got, &flags), VEK_SUCCESS);
    EXPECT_EQ(got, 0x4000u);
    // Handed back complemented with the queue's own buffer address.
    UINT64 back[2] = {};
    VekKtoUMemcpy(back, &rx.RxDescVirtual[index], sizeof back);
    EXPECT_EQ(back[0], ~rx.RxBuffersPhysical[index]);
    EXPECT_EQ(back[1], ~rx.RxBuffersPhysical[index]);
}

// The completed receive descriptors counted from the head and tail registers are those the done bits show: none
// before a frame arrives, one per frame waiting, none again once they are taken. The tail names the descriptor
// handed back last, which the hardware does not own yet: it is no frame.
TEST_F(PraxTxRx, TheReceiveCountByHeadAndTailIsTheFramesWaiting) {
    const UINT8 destination[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x21};
    for (VEK_RESOURCE_METHOD method : {VEK_RESOURCE_HEAD_TAIL_MATH, VEK_RESOURCE_WRITEBACK}) {
        SCOPED_TRACE(method);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Load());
        VEK_ADAPTER_HANDLE handle = OpenLooped();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(VekSetResourceCalculationMethod(handle, method, FALSE), VEK_SUCCESS);
        const auto waiting = [handle] {
            UINT32 count = 0xFFFFFFFF;
            EXPECT_EQ(VekGetReceiveResourceCountOnQueue(handle, 0, &count), VEK_SUCCESS);
            return count;
        };
        EXPECT_EQ(waiting(), 0u);
        for (UINT8 seed = 0; seed < 2; ++seed) {
            std::vector<UINT8> sent = Frame(100, destination, seed);
            ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, sent.data(), 100, 0, nullptr), VEK_SUCCESS);
        }
        EXPECT_EQ(waiting(), 2u);
        std::vector<UINT8> received(2048);
        for (UINT32 left : {1u, 0u}) {
            UINT32 got = static_cast<UINT32>(received.size());
            ASSERT_EQ(VekReceiveDataOnQueue(handle, 0, received.data(), &got, nullptr), VEK_SUCCESS);
            EXPECT_EQ(waiting(), left);
        }
        EXPECT_TRUE(Problems().empty());
    }
}

// The caller's descriptor is read, never written: the same template sends one frame after another.
TEST_F(PraxTxRx, FirstGenerationRevision0SendsFromTheCallersDescriptorWithoutChangingIt) {
    ASSERT_NO_FATAL_FAILURE(Load("m401", "0x4A80", "", "0x00"));
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekSetTxDescriptorType(handle, PRAX_DESC_ADVANCED), VEK_SUCCESS);
    ASSERT_EQ(VekSetRxDescriptorType(handle, PRAX_DESC_ADVANCED), VEK_SUCCESS);
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(handle);
    const VEK_GENERIC_DESCRIPTOR original{0, UINT64{0x2B300000}};  // advanced data, end of packet
    VEK_GENERIC_DESCRIPTOR descriptor = original;
    const UINT8 destination[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x21};
    for (UINT32 n = 0; n < 2; ++n) {
        std::vector<UINT8> sent = Frame(128, destination, static_cast<UINT8>(n));
        ASSERT_EQ(VekTransmitDataAndDescriptorOnQueue(handle, 0, sent.data(), 128, nullptr, &descriptor), VEK_SUCCESS)
            << n;
        EXPECT_EQ(descriptor.LowPart, original.LowPart) << n;
        EXPECT_EQ(descriptor.HighPart, original.HighPart) << n;
        ASSERT_EQ(_VekPraxm401Rev0ConfirmTransmit(handle, &iface->TxControl[0], 500, 0), VEK_SUCCESS) << n;
        std::vector<UINT8> received(2048);
        UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
        ASSERT_EQ(VekReceiveDataOnQueue(handle, 0, received.data(), &got, &flags), VEK_SUCCESS) << n;
        received.resize(got);
        EXPECT_EQ(received, sent) << n;
    }
    EXPECT_TRUE(Problems().empty());
}

// ---- Offloads -----------------------------------------------------------------------------------------------------

namespace {

// An IPv4 frame to our own address: TCP (6), UDP (17) or SCTP (132) with `Payload` bytes, every checksum zero.
std::vector<UINT8> IpFrame(UINT8 Protocol, size_t Payload, UINT8 Seed) {
    const size_t l4 = Protocol == 6 ? 20 : Protocol == 17 ? 8 : 12;
    std::vector<UINT8> frame(14 + 20 + l4 + Payload, 0);
    std::memcpy(frame.data(), kOwn, 6);
    std::memcpy(frame.data() + 6, kOwn, 6);
    frame[12] = 0x08;
    UINT8 *ip = frame.data() + 14;
    const size_t total = 20 + l4 + Payload;
    const UINT8 header[20] = {0x45, 0, static_cast<UINT8>(total >> 8), static_cast<UINT8>(total), 0x12, 0x34, 0x40, 0,
                              64,   Protocol, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(ip, header, sizeof header);
    UINT8 *segment = ip + 20;
    segment[0] = 0x13;
    segment[1] = 0x88;
    segment[2] = 0x17;
    segment[3] = 0x70;
    if (Protocol == 6) {
        segment[4] = 0x01;      // sequence number 0x01000000
        segment[12] = 0x50;     // data offset 5
        segment[13] = 0x18;     // PSH, ACK
        segment[14] = 0x20;     // window
    } else if (Protocol == 17) {
        segment[4] = static_cast<UINT8>((8 + Payload) >> 8);
        segment[5] = static_cast<UINT8>(8 + Payload);
    } else {
        segment[4] = 0xCA;      // verification tag
    }
    for (size_t i = 0; i < Payload; ++i) segment[l4 + i] = static_cast<UINT8>(Seed + i * 3);
    return frame;
}

// Checks a received IPv4 frame's header checksum and its TCP or UDP checksum or SCTP CRC, worked out here.
void ExpectSums(const std::vector<UINT8> &Frame, UINT8 Protocol) {
    const UINT8 *ip = Frame.data() + 14;
    EXPECT_EQ(refsums::InternetChecksum(ip, 20), 0u) << "IPv4 header";
    const size_t length = (size_t{ip[2]} << 8 | ip[3]) - 20;
    ASSERT_LE(14 + 20 + length, Frame.size());
    const UINT8 *segment = ip + 20;
    if (Protocol == 132) {
        std::vector<UINT8> copy(segment, segment + length);
        const UINT32 stored = UINT32{copy[8]} | UINT32{copy[9]} << 8 | UINT32{copy[10]} << 16 | UINT32{copy[11]} << 24;
        std::memset(&copy[8], 0, 4);
        EXPECT_EQ(stored, refsums::Crc32c(copy.data(), copy.size())) << "SCTP CRC";
        return;
    }
    const size_t field = Protocol == 6 ? 16 : 6;
    const UINT16 stored = static_cast<UINT16>(segment[field] << 8 | segment[field + 1]);
    EXPECT_EQ(stored, refsums::TransportChecksum(ip + 12, ip + 16, Protocol, segment, length, field)) << "layer 4";
}

void SetContext(VEK_ADAPTER_HANDLE Handle, UINT16 PacketType, UINT16 L4Type, UINT16 L4Length, UINT32 Mss = 0,
                UINT16 PayLength = 0) {
    VEK_PACKET_CONTEXT_INFO &c = Handle->PacketContextInfo;
    std::memset(&c, 0, sizeof c);
    c.PacketType = PacketType;
    c.MacLength = 14;
    c.IpHeaderLength = 20;
    c.IpPacketType = 1;
    c.L4PacketType = L4Type;
    c.L4HeaderLength = L4Length;
    c.Mss = Mss;
    c.PayLength = PayLength;
}

}  // namespace

TEST_F(PraxTxRx, OffloadSwitchTurnsEnginesOnInOrderAndAnswersTheFirstFailure) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    const UINT32 hlreg0 = Reg(handle, 0x4240);
    ASSERT_EQ(VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(0x2005)), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x4240), hlreg0 | 0x401);
    // Coalescing on; segmentation and the checksums are never switched off.
    ASSERT_EQ(VekSetOffloadMode(handle, VEK_OFFLOAD_RSC), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x4240), hlreg0 | 0x403);
    EXPECT_EQ(Reg(handle, 0x900) & 0x80u, 0x80u);
    EXPECT_EQ(Reg(handle, 0x102C) & 0x1u, 0x1u);
    EXPECT_EQ(Reg(handle, 0x12000) & 0x3u, 0x1u);
    EXPECT_NE(Reg(handle, 0x2100) & 0x2000000u, 0u);
    EXPECT_EQ(Reg(handle, 0x2F00) & 0x80u, 0u);
    EXPECT_EQ(Reg(handle, 0x5480) & 0x110u, 0x110u);
    // IPsec with MACsec: MACsec is set up, IPsec refused, coalescing still switched off, the refusal the answer.
    handle->MacSecInfo.DescriptorOnly = FALSE;
    ASSERT_EQ(_VekPraxSetupMacSecDefaults(handle), VEK_SUCCESS);
    EXPECT_EQ(VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(VEK_OFFLOAD_MACSEC | VEK_OFFLOAD_IPSEC)),
              VEK_INITIALIZATION_FAILED);
    EXPECT_EQ(VekGetOffloadMode(handle), VEK_OFFLOAD_NONE);
    EXPECT_EQ(Reg(handle, 0x8A04), 0xFFFF22u);  // threshold 0xFFFFFF >> 8, SCI included, transmit mode 2
    EXPECT_EQ(Reg(handle, 0x8A14), 0x01000000u);  // packet number 1, bytes reversed
    EXPECT_EQ(Reg(handle, 0x8F04), 0x88u);        // receive mode 2, replay protection
    // Coalescing switched off clears what it set: queue 0 joined segments after every later reset.
    EXPECT_EQ(Reg(handle, 0x102C) & 0x1u, 0u);
    EXPECT_EQ(Reg(handle, 0x900) & 0x80u, 0u);
    EXPECT_EQ(Reg(handle, 0x12000) & 0x1u, 0u);
    EXPECT_EQ(Reg(handle, 0x5480) & 0x110u, 0u);
    // Nothing to switch: segmentation is never switched off.
    ASSERT_EQ(VekSetOffloadMode(handle, VEK_OFFLOAD_TSO), VEK_SUCCESS);
    EXPECT_EQ(_VekPraxSetOffloadMode(handle, VEK_OFFLOAD_NONE), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    // A MACsec set-up switched off leaves every register; without defaults the threshold is programmed the same
    // way again (it used to shrink by 256 each time).
    const UINT32 control = Reg(handle, 0x8A04);
    EXPECT_EQ(_VekPraxSetupMacSecOffload(handle, FALSE, FALSE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x8A04), control);
    for (int again = 0; again < 2; ++again) {
        ASSERT_EQ(VekWriteMacRegister32(handle, 0x8A04, 0), VEK_SUCCESS);
        EXPECT_EQ(_VekPraxSetupMacSecOffload(handle, FALSE, TRUE), VEK_SUCCESS);
        EXPECT_EQ(Reg(handle, 0x8A04), 0xFFFF22u);
        EXPECT_EQ(handle->MacSecInfo.TxPnThreshold, 0xFFFFFFu);
    }
    EXPECT_EQ(_VekPraxSetupCmTagOffload(handle, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x4A90) & 0xFFu, 0xFFu);
    EXPECT_EQ(Reg(handle, 0x8B00) & 0x88860000u, 0x88860000u);
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

// The first generation has none of the engines: the switch succeeds and touches nothing; MACsec and the CM tag are
// refused when asked on and accepted when asked off.
TEST_F(PraxTxRx, FirstGenerationOffloadSwitchTouchesNothing) {
    ASSERT_NO_FATAL_FAILURE(Load("m401", "0x4A80"));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    const UINT32 hlreg0 = Reg(handle, 0x4240);
    EXPECT_EQ(VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(VEK_OFFLOAD_TSO | VEK_OFFLOAD_TCP_TX_CHECKSUM)),
              VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x4240), hlreg0);
    EXPECT_EQ(_VekPraxEnableRscOffloadMode(handle, TRUE), VEK_SUCCESS);
    EXPECT_EQ(_VekPraxSetupFcoeCrcOffload(handle, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x4240), hlreg0);
    EXPECT_EQ(_VekPraxSetupMacSecOffload(handle, TRUE, TRUE), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    EXPECT_EQ(_VekPraxSetupMacSecOffload(handle, TRUE, FALSE), VEK_SUCCESS);
    EXPECT_EQ(_VekPraxSetupCmTagOffload(handle, TRUE), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    EXPECT_EQ(_VekPraxSetupCmTagOffload(handle, FALSE), VEK_SUCCESS);
}

TEST_F(PraxTxRx, OffloadFieldsOfTransmitDescriptorsAndTheirRefusals) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekSetTxDescriptorType(handle, PRAX_DESC_ADVANCED), VEK_SUCCESS);
    auto words = [](const VEK_GENERIC_DESCRIPTOR &d) {
        return std::vector<UINT32>{static_cast<UINT32>(d.LowPart), static_cast<UINT32>(d.LowPart >> 32),
                                   static_cast<UINT32>(d.HighPart), static_cast<UINT32>(d.HighPart >> 32)};
    };
    // TCP with only its checksum enabled.
    handle->OffloadInfo.EnabledOffload = VEK_OFFLOAD_TCP_TX_CHECKSUM;
    SetContext(handle, 0x10, 1, 20);
    VEK_GENERIC_DESCRIPTOR data{0, 0}, context{0, 0};
    BOOLEAN used = FALSE;
    ASSERT_EQ(_VekPraxSetupHwOffloadInDesc(handle, 0, &data, &context, &used), VEK_SUCCESS);
    EXPECT_TRUE(used);
    EXPECT_EQ(words(data), (std::vector<UINT32>{0, 0, 0x2000000, 0x200}));
    EXPECT_EQ(words(context), (std::vector<UINT32>{14u << 9 | 20, 0, 0x20200C00, 0}));
    // Segmentation: MSS and header length in the context, payload length in the data descriptor.
    handle->OffloadInfo.EnabledOffload = VEK_OFFLOAD_TSO;
    SetContext(handle, 0x10, 1, 20, 1000, 3000);
    data = context = VEK_GENERIC_DESCRIPTOR{0, 0};
    ASSERT_EQ(_VekPraxSetupHwOffloadInDesc(handle, 0, &data, &context, &used), VEK_SUCCESS);
    EXPECT_EQ(words(data), (std::vector<UINT32>{0, 0, 0x82000000, 0x300 | 3000u << 14}));
    EXPECT_EQ(words(context), (std::vector<UINT32>{14u << 9 | 20, 0, 0x20200C00, 1000u << 16 | 20u << 8}));
    // FCoE: the frame length less its 8 header bytes; a shorter frame is refused and nothing is sent.
    handle->OffloadInfo.EnabledOffload = VEK_OFFLOAD_FCOE_TX_CRC;
    SetContext(handle, 0x1, 0, 0);
    handle->PacketContextInfo.FcoeFrameLength = 72;
    handle->PacketContextInfo.PayLength = 100;
    data = context = VEK_GENERIC_DESCRIPTOR{0, 0};
    EXPECT_EQ(_VekPraxSetupFcoeCrcOffloadInDesc(handle, 0, &data, &context), VEK_SUCCESS);
    EXPECT_EQ(words(data), (std::vector<UINT32>{0, 0, 0x23300000 | 100u, 0x80 | 64u << 14}));
    EXPECT_EQ(words(context), (std::vector<UINT32>{0x3800 | 64u, 0x5400, 0x20208000, 0}));
    const UINT32 tail = Reg(handle, 0x6018);
    std::vector<UINT8> frame = IpFrame(6, 100, 1);
    for (UINT16 length : {0, 7}) {
        handle->PacketContextInfo.FcoeFrameLength = length;
        data = context = VEK_GENERIC_DESCRIPTOR{0, 0};
        EXPECT_EQ(_VekPraxSetupFcoeCrcOffloadInDesc(handle, 0, &data, &context), VEK_INVALID_PARAMETER) << length;
        EXPECT_EQ(words(data), (std::vector<UINT32>{0, 0, 0, 0})) << length;
        EXPECT_EQ(VekTransmitDataOnQueue(handle, 0, frame.data(), static_cast<UINT32>(frame.size()), nullptr),
                  VEK_INVALID_PARAMETER)
            << length;
    }
    // Header lengths wider than their fields: refused, nothing sent (the L4 length where segmentation puts it in
    // the context).
    struct Wide {
        UINT16 Mac, Ip, L4;
        VEK_OFFLOAD_CAPABILITIES Offloads;
    } wide[] = {{128, 20, 20, VEK_OFFLOAD_TCP_TX_CHECKSUM},
                {14, 512, 20, VEK_OFFLOAD_TCP_TX_CHECKSUM},
                {14, 20, 256, VEK_OFFLOAD_TSO}};
    for (const Wide &w : wide) {
        handle->OffloadInfo.EnabledOffload = w.Offloads;
        SetContext(handle, 0x10, 1, w.L4, 1460, 100);
        handle->PacketContextInfo.MacLength = w.Mac;
        handle->PacketContextInfo.IpHeaderLength = w.Ip;
        EXPECT_EQ(VekTransmitDataOnQueue(handle, 0, frame.data(), static_cast<UINT32>(frame.size()), nullptr),
                  VEK_INVALID_PARAMETER);
    }
    EXPECT_EQ(Reg(handle, 0x6018), tail);
    // A long L4 length where no context field holds it (an SCTP frame's counts its chunks) is no reason to refuse.
    handle->OffloadInfo.EnabledOffload = VEK_OFFLOAD_TCP_TX_CHECKSUM;
    SetContext(handle, 0x10, 1, 4468);
    EXPECT_EQ(VekTransmitDataOnQueue(handle, 0, frame.data(), static_cast<UINT32>(frame.size()), nullptr), VEK_SUCCESS);
    EXPECT_NE(Reg(handle, 0x6018), tail);
    handle->OffloadInfo.EnabledOffload = VEK_OFFLOAD_TCP_TX_CHECKSUM;
    // The routines that need both descriptors, and the ones refused on the first generation.
    EXPECT_EQ(_VekPraxSetupIpSecInDesc(handle, 0, &data, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekPraxSetupCmTagOffloadInDesc(handle, 0, nullptr, &context), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekPraxSetupMacSecInDesc(handle, 0, nullptr), VEK_INVALID_PARAMETER);
    data = VEK_GENERIC_DESCRIPTOR{0, 0};
    EXPECT_EQ(_VekPraxSetupTimeSyncInDesc(handle, 0, &data), VEK_SUCCESS);
    EXPECT_EQ(words(data)[2], 0x80000u);
    // A legacy queue takes no offload fields: the packet goes without a context.
    ASSERT_EQ(VekSetTxDescriptorType(handle, PRAX_DESC_LEGACY), VEK_SUCCESS);
    EXPECT_EQ(_VekPraxSetupHwOffloadInDesc(handle, 0, &data, &context, &used), VEK_NOT_IMPLEMENTED);
    SetContext(handle, 0x10, 1, 20);
    PRAX_TX_CONTROL_STRUCT &tx = _VekPraxInterface(handle)->TxControl[0];
    const UINT32 slot = tx.TxNextAvailDesc;
    ASSERT_EQ(VekTransmitDataOnQueue(handle, 0, frame.data(), static_cast<UINT32>(frame.size()), nullptr), VEK_SUCCESS);
    EXPECT_EQ(tx.TxNextAvailDesc, (slot + 1) % tx.TxDescCount);
    UINT32 ring[4] = {};
    VekKtoUMemcpy(ring, &tx.TxDescVirtual[slot], sizeof ring);
    EXPECT_EQ(ring[2], 0x0B000000u | static_cast<UINT32>(frame.size()));
}

TEST_F(PraxTxRx, OffloadResultsOfReceivedDescriptors) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    struct Case {
        const char *Name;
        UINT32 Dword0, Dword2;
        VEK_STATUS IpSec, HalVex;
        UINT32 IpSecFlags, HalVexFlags;
    } cases[] = {
        {"IPsec, both error bits", 0x1000, 0x18020000, VEK_SUCCESS, VEK_SUCCESS, 0x80000, 0x8000},
        {"IPsec, no error", 0x2000, 0x00020000, VEK_SUCCESS, VEK_SUCCESS, 0x10000, 0x1000},
        {"link security only", 0x0, 0x08020000, VEK_FEATURE_NOT_ENABLED_IN_HW, VEK_SUCCESS, 0, 0x2000},
        {"no security", 0x3000, 0x0, VEK_FEATURE_NOT_ENABLED_IN_HW, VEK_FEATURE_NOT_ENABLED_IN_HW, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        VEK_GENERIC_DESCRIPTOR d{c.Dword0, UINT64{c.Dword2}};
        VEK_GENERIC_DESCRIPTOR *p = &d;
        UINT32 flags = 0;
        EXPECT_EQ(_VekPraxCheckIpSecInRxDesc(handle, 0, &p, &flags), c.IpSec);
        EXPECT_EQ(flags, c.IpSecFlags);
        flags = 0;
        EXPECT_EQ(_VekPraxCheckHalVexInRxDesc(handle, 0, &p, &flags), c.HalVex);
        EXPECT_EQ(flags, c.HalVexFlags);
    }
    // RSS: type 0 leaves flags and hash alone.
    handle->RssInfo.CurrentRssHash = 0x1234;
    VEK_GENERIC_DESCRIPTOR d{UINT64{0xCAFEF00D} << 32 | 0x0, 0};
    VEK_GENERIC_DESCRIPTOR *p = &d;
    UINT32 flags = 0x1;
    EXPECT_EQ(_VekPraxCheckRssInRxDesc(handle, 0, &p, &flags), VEK_FEATURE_NOT_ENABLED_IN_HW);
    EXPECT_EQ(flags, 0x1u);
    EXPECT_EQ(handle->RssInfo.CurrentRssHash, 0x1234u);
    d.LowPart |= 0x2;
    EXPECT_EQ(_VekPraxCheckRssInRxDesc(handle, 0, &p, &flags), VEK_SUCCESS);
    EXPECT_EQ(flags, 0x1u | 2u << 23);
    EXPECT_EQ(handle->RssInfo.CurrentRssHash, 0xCAFEF00Du);
    // The first generation has none of them.
    handle->VekMacType = VEK_PRAX_MAC_M401;
    EXPECT_EQ(_VekPraxCheckRssInRxDesc(handle, 0, &p, &flags), VEK_FEATURE_NOT_ENABLED_IN_HW);
    handle->VekMacType = VEK_PRAX_MAC_M402;
}

// Checksums, segmentation and the SCTP CRC done by the MAC on frames looped back: the test works every sum out
// itself; the context descriptor in the ring holds the packet's context.
TEST_F(PraxTxRx, OffloadedChecksumsSegmentsAndCrcArriveCorrect) {
    struct Case {
        const char *Name;
        UINT32 Offloads;
        UINT8 Protocol;
        UINT16 PacketType, L4Type;
        size_t Payload;
        UINT32 Mss;
        size_t Frames;
    } cases[] = {
        {"IPv4 and TCP checksums", 0x5, 6, 0x11, 1, 300, 0, 1},
        {"IPv4 and UDP checksums", 0x9, 17, 0x21, 0, 301, 0, 1},
        {"segmentation by MSS", 0x2000, 6, 0x10, 1, 2500, 1000, 3},
        {"SCTP CRC", 0x200001, 132, 0x30, 2, 200, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Load());
        VEK_ADAPTER_HANDLE handle = OpenLooped();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(VekSetTxDescriptorType(handle, PRAX_DESC_ADVANCED), VEK_SUCCESS);
        ASSERT_EQ(VekSetRxDescriptorType(handle, PRAX_DESC_ADVANCED), VEK_SUCCESS);
        ASSERT_EQ(VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(c.Offloads)), VEK_SUCCESS);
        std::vector<UINT8> frame = IpFrame(c.Protocol, c.Payload, 5);
        const UINT16 l4_length = c.Protocol == 6 ? 20 : c.Protocol == 17 ? 8 : 12;
        SetContext(handle, c.PacketType, c.L4Type, l4_length, c.Mss, static_cast<UINT16>(c.Payload));
        PRAX_TX_CONTROL_STRUCT &tx = _VekPraxInterface(handle)->TxControl[0];
        const UINT32 slot = tx.TxNextAvailDesc;
        // The context descriptors the engine itself fetched from the transmit ring.
        auto contexts = std::make_shared<std::vector<std::vector<UINT32>>>();
        sim::m402_rings(kPort0).on_fetch([contexts](bool Transmit, unsigned, uint32_t, const uint8_t *Descriptor) {
            std::vector<UINT32> words(4);
            std::memcpy(words.data(), Descriptor, 16);
            if (Transmit && (words[2] & 0x20F00000u) == 0x20200000u) contexts->push_back(words);
        });
        ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), static_cast<UINT32>(frame.size()), 0, nullptr),
                  VEK_SUCCESS);
        // The context descriptor went first, with the packet's header lengths, L4 type and MSS, and the engine
        // read that very context.
        UINT32 ring[4] = {};
        VekKtoUMemcpy(ring, &tx.TxDescVirtual[slot], sizeof ring);
        EXPECT_EQ(ring[0], 14u << 9 | 20);
        EXPECT_EQ(ring[2] & 0x20F01C00u, 0x20200400u | (c.L4Type == 1 ? 0x800u : c.L4Type == 2 ? 0x1000u : 0u));
        EXPECT_EQ(ring[3] >> 16, c.Mss);
        ASSERT_EQ(contexts->size(), 1u);
        EXPECT_EQ(contexts->front(), std::vector<UINT32>(ring, ring + 4));
        std::vector<UINT8> payload;
        for (size_t n = 0; n < c.Frames; ++n) {
            std::vector<UINT8> received(16384);
            UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
            ASSERT_EQ(VekReceiveDataOnQueue(handle, 0, received.data(), &got, &flags), VEK_SUCCESS) << n;
            received.resize(got);
            ExpectSums(received, c.Protocol);
            const size_t headers = 14 + 20 + l4_length;
            payload.insert(payload.end(), received.begin() + headers, received.end());
            if (c.Mss != 0) {
                EXPECT_LE(got - headers, c.Mss) << n;
            }
        }
        std::vector<UINT8> received(64);
        UINT32 got = 64;
        EXPECT_EQ(VekReceiveDataOnQueue(handle, 0, received.data(), &got, nullptr), VEK_RESOURCE_IS_UNAVAILABLE);
        EXPECT_EQ(payload, std::vector<UINT8>(frame.begin() + 14 + 20 + l4_length, frame.end()));
        EXPECT_EQ(Problems(), std::vector<std::string>{});
    }
}

// The fourth generation's tunnels (VXLAN to the port of 0x507C, NVGRE): with the offload the inner checksums are
// inserted at the offsets the context gives (outer IP and tunnel lengths), the outer headers left as sent, and the
// write-back flags nothing; without it the inner headers' wrong checksums are flagged (0x20 layer 4, 0x40 IPv4);
// a VXLAN frame to another port is no tunnel, and its outer headers alone are checked. SoC-a marks the tunnel with
// command bit 26 instead of bit 17.
TEST_F(PraxTxRx, TunnelledFramesTakeTheirInnerChecksumsAndReportTheInnerErrors) {
    struct Card {
        const char *Model, *Device;
        UINT32 Mark;
    } cards[] = {{"m404", "0x4AD0", 0x20000}, {"m404a", "0x4AF0", 0x4000000}};
    struct Inner {
        UINT8 Protocol;
        UINT32 Offloads;
        UINT16 PacketType, L4Type, L4Length;
    } inners[] = {{6, 0x5, 0x11, 1, 20}, {17, 0x9, 0x21, 0, 8}, {132, 0x200001, 0x31, 2, 12}};
    constexpr UINT8 kInnerMac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    for (const Card &card : cards) {
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Load(card.Model, card.Device));
        VEK_ADAPTER_HANDLE handle = OpenLooped();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(VekSetTxDescriptorType(handle, PRAX_DESC_ADVANCED), VEK_SUCCESS);
        ASSERT_EQ(VekSetRxDescriptorType(handle, PRAX_DESC_ADVANCED), VEK_SUCCESS);
        ASSERT_EQ(VekSetPromiscuousMode(handle, static_cast<VEK_PROMISCUOUS_MODE>(7)), VEK_SUCCESS);
        ASSERT_EQ(_VekM404ConfigureVxlanUdpPort(handle, 0x3FF), VEK_SUCCESS);
        PRAX_TX_CONTROL_STRUCT &tx = _VekPraxInterface(handle)->TxControl[0];
        for (praxtest::Tunnel kind : {praxtest::Tunnel::Vxlan, praxtest::Tunnel::Nvgre}) {
            for (const Inner &in : inners) {
                SCOPED_TRACE(testing::Message() << card.Model << (kind == praxtest::Tunnel::Vxlan ? " VXLAN" : " NVGRE")
                                                << " protocol " << int{in.Protocol});
                const praxtest::TunnelFrame f = praxtest::BuildTunnelFrame(kind, in.Protocol, kInnerMac, 0x123456);
                auto send = [&](const std::vector<UINT8> &Frame, UINT32 *Flags) {
                    std::vector<UINT8> bytes = Frame;
                    SetContext(handle, static_cast<UINT16>(in.PacketType | (kind == praxtest::Tunnel::Vxlan ? 0x1000 : 0x800)),
                               in.L4Type, in.L4Length);
                    handle->PacketContextInfo.OuterIpLength = 20;
                    handle->PacketContextInfo.TunnelLength = static_cast<UINT8>(f.TunnelLength);
                    EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, bytes.data(), static_cast<UINT32>(bytes.size()), 0,
                                                               nullptr),
                              VEK_SUCCESS);
                    std::vector<UINT8> received(16384);
                    UINT32 got = static_cast<UINT32>(received.size());
                    *Flags = 0;
                    EXPECT_EQ(VekReceiveDataOnQueue(handle, 0, received.data(), &got, Flags), VEK_SUCCESS);
                    received.resize(got);
                    return received;
                };
                // With the offload: the descriptor carries the tunnel mark, the context the outer IP and tunnel
                // lengths; the inner sums arrive right and the outer headers as sent.
                ASSERT_EQ(VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(in.Offloads)), VEK_SUCCESS);
                const UINT32 slot = tx.TxNextAvailDesc;
                UINT32 flags = 0;
                std::vector<UINT8> back = send(f.Bytes, &flags);
                UINT32 context[4] = {}, data[4] = {};
                VekKtoUMemcpy(context, &tx.TxDescVirtual[slot], sizeof context);
                VekKtoUMemcpy(data, &tx.TxDescVirtual[(slot + 1) % tx.TxDescCount], sizeof data);
                EXPECT_EQ(context[1] >> 16, 20u | f.TunnelLength << 8);
                EXPECT_EQ(data[2] & (card.Mark | 0x10000u), card.Mark | (kind == praxtest::Tunnel::Nvgre ? 0x10000u : 0u));
                EXPECT_TRUE(praxtest::InnerSumsRight(back, f));
                ASSERT_GE(back.size(), f.Bytes.size());
                EXPECT_TRUE(std::equal(f.Bytes.begin(), f.Bytes.begin() + static_cast<long>(f.InnerIp), back.begin()));
                EXPECT_EQ(flags & 0x60u, 0u);
                // Without it the zero inner sums are wrong, and the receiver says so for both inner headers.
                // (Transmit checksums are never switched off in the engine: the switch answers that it did nothing.)
                (void)VekSetOffloadMode(handle, VEK_OFFLOAD_NONE);
                ASSERT_EQ(VekGetOffloadMode(handle), VEK_OFFLOAD_NONE);
                back = send(f.Bytes, &flags);
                EXPECT_FALSE(praxtest::InnerSumsRight(back, f));
                EXPECT_EQ(flags & 0x60u, 0x60u);
            }
        }
        // VXLAN to a port the card was not given: the outer headers are right, the inner ones are not looked at.
        const praxtest::TunnelFrame other = praxtest::BuildTunnelFrame(praxtest::Tunnel::Vxlan, 6, kInnerMac, 7, 0x3FE);
        std::vector<UINT8> bytes = other.Bytes;
        ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, bytes.data(), static_cast<UINT32>(bytes.size()), 0, nullptr),
                  VEK_SUCCESS);
        std::vector<UINT8> received(16384);
        UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
        ASSERT_EQ(VekReceiveDataOnQueue(handle, 0, received.data(), &got, &flags), VEK_SUCCESS);
        EXPECT_EQ(flags & 0x60u, 0u);
        EXPECT_EQ(Problems(), std::vector<std::string>{});
    }
}

// ---- Loopback points and generations ------------------------------------------------------------------------------

namespace {

struct PointCase {
    const char *Name, *Model, *Device;
    VEK_STATUS (*Apply)(VEK_ADAPTER_HANDLE);
};

VEK_STATUS ApplyMac(VEK_ADAPTER_HANDLE Handle) {
    _VekPraxApplyMacLoopbackMode(Handle);
    return VEK_SUCCESS;
}
VEK_STATUS ApplyLine(VEK_ADAPTER_HANDLE Handle) { return VekSetLineLoopback(Handle, TRUE); }

}  // namespace

// Frames of 60 to 9000 bytes come back byte-identical through every loopback point of the second generation (the
// PHY's on the copper profile), through the MAC of the other generations and the internal PHY of the SoC cards.
TEST_F(PraxTxRx, EveryLoopbackPointAndGenerationReturnsTheFrames) {
    const PointCase cases[] = {
        {"PHY, copper", "m402", "0x4AA4", _VekPraxApplyPhyLoopbackMode},
        {"transceiver", "m402", "0x4A9C", _VekPraxApplyTranscieverLoopbackMode},
        {"line", "m402", "0x4A9C", ApplyLine},
        {"MAC, third generation", "m403", "0x4AC0", ApplyMac},
        {"PHY, third generation", "m403", "0x4AC0", _VekPraxApplyPhyLoopbackMode},
        {"MAC, first generation", "m401", "0x4A80", ApplyMac},
        {"transceiver, SoC-x KR", "m404x", "0x4AE0", _VekPraxApplyTranscieverLoopbackMode},
        {"transceiver, SoC-x KX4", "m404x", "0x4AE2", _VekPraxApplyTranscieverLoopbackMode},
        {"transceiver, SoC-a KR", "m404a", "0x4AF0", _VekPraxApplyTranscieverLoopbackMode},
    };
    for (const PointCase &c : cases) {
        for (VEK_DESCRIPTOR_TYPE type : {PRAX_DESC_LEGACY, PRAX_DESC_ADVANCED}) {
            SCOPED_TRACE(std::string(c.Name) + (type == PRAX_DESC_LEGACY ? ", legacy" : ", advanced"));
            TearDown();
            ASSERT_NO_FATAL_FAILURE(Load(c.Model, c.Device));
            VEK_ADAPTER_HANDLE handle = Open();
            ASSERT_NE(handle, nullptr);
            ASSERT_EQ(c.Apply(handle), VEK_SUCCESS);
            ASSERT_EQ(VekSetReceiveUnit(handle, TRUE), VEK_SUCCESS);
            ASSERT_EQ(VekSetTransmitUnit(handle, TRUE), VEK_SUCCESS);
            ASSERT_EQ(VekSetTxDescriptorType(handle, type), VEK_SUCCESS);
            ASSERT_EQ(VekSetRxDescriptorType(handle, type), VEK_SUCCESS);
            for (UINT32 n = 0; n < 12; ++n) {
                const size_t length = 60 + (9000 - 60) * n / 11;
                std::vector<UINT8> sent = Frame(length, kOwn, static_cast<UINT8>(n));
                ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, sent.data(), static_cast<UINT32>(length), 0, nullptr),
                          VEK_SUCCESS)
                    << n;
                std::vector<UINT8> received(16384);
                UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
                ASSERT_EQ(VekReceiveDataOnQueue(handle, 0, received.data(), &got, &flags), VEK_SUCCESS) << n;
                received.resize(got);
                EXPECT_EQ(received, sent) << n;
                EXPECT_EQ(flags & 0xFFFF, 1u) << n;
            }
            EXPECT_EQ(Problems(), std::vector<std::string>{});
        }
    }
}

// The start's allocation on a card of 64 queues; with exactly 3 free descriptors a packet's last descriptor is
// taken and one that does not end it is refused.
TEST_F(PraxTxRx, SixtyFourQueuesGetTheDefaultRingsAndThreeFreeTakeOnlyAPacketsEnd) {
    ASSERT_NO_FATAL_FAILURE(Load("m402", "0x4A9C", R"("faults": {"tx_stall": true})"));
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(handle);
    const UINT32 queues = iface->NumberOfTxQueues;
    ASSERT_EQ(_VekPraxFreeTransmitResources(handle), VEK_SUCCESS);
    iface->NumberOfTxQueues = 64;
    ASSERT_EQ(_VekPraxAllocateTransmitResources(handle, 0, nullptr), VEK_SUCCESS);
    EXPECT_EQ(iface->TxControl[0].TxDescCount, 32u);
    for (UINT32 q = 1; q < 64; ++q) ASSERT_EQ(iface->TxControl[q].TxDescCount, 8u) << q;
    EXPECT_EQ(handle->TxControl.Count, 64u);
    EXPECT_EQ(handle->TxControl.Size, 0x4000u);
    ASSERT_EQ(_VekPraxFreeTransmitResources(handle), VEK_SUCCESS);
    iface->NumberOfTxQueues = queues;
    ASSERT_EQ(_VekPraxAllocateTransmitResources(handle, 0, nullptr), VEK_SUCCESS);
    ASSERT_EQ(_VekPraxSetupTransmitStructuresPerQueue(handle, &iface->TxControl[1], 1), VEK_SUCCESS);
    // Queue 1's ring of 8, never processed: packets until 3 are free.
    std::vector<UINT8> frame = Frame(64, kOwn, 0);
    UINT32 free = 0;
    for (UINT32 n = 0; n < 8; ++n) {
        ASSERT_EQ(VekGetTransmitResourceCountOnQueue(handle, 1, &free), VEK_SUCCESS);
        if (free == 3) break;
        ASSERT_EQ(VekTransmitDataOnQueue(handle, 1, frame.data(), 64, nullptr), VEK_SUCCESS) << n;
    }
    ASSERT_EQ(free, 3u);
    UINT32 middle = 0;  // no end of packet
    EXPECT_EQ(VekTransmitDataOnQueue(handle, 1, frame.data(), 64, &middle), VEK_RESOURCE_IS_UNAVAILABLE);
    UINT32 last = 1;
    EXPECT_EQ(VekTransmitDataOnQueue(handle, 1, frame.data(), 64, &last), VEK_SUCCESS);
    EXPECT_EQ(VekTransmitDataOnQueue(handle, 1, frame.data(), 64, &last), VEK_RESOURCE_IS_UNAVAILABLE);
}

// The first generation's own counter layout: octets from the high registers alone, missed frames taken out of the
// good ones only while the total holds them.
TEST_F(PraxTxRx, FirstGenerationStatisticsTakeMissedFramesOutOnlyWhileTheyCan) {
    ASSERT_NO_FATAL_FAILURE(Load("m401", "0x4A80"));
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekClearAdapterStatistics(handle), VEK_SUCCESS);
    const UINT32 ring = _VekPraxInterface(handle)->RxControl[0].RxDescCount;
    auto send = [&](UINT32 Count) {
        for (UINT32 n = 0; n < Count; ++n) {
            std::vector<UINT8> frame = Frame(300, kOwn, static_cast<UINT8>(n));
            ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), 300, 0, nullptr), VEK_SUCCESS) << n;
        }
    };
    // Nothing taken off the ring: all but one descriptor fill, the rest is missed.
    send(ring + 2);
    PRAX_HW_STATS stats{};
    ASSERT_EQ(VekGetAdapterStatistics(handle, &stats, sizeof stats), VEK_SUCCESS);
    EXPECT_EQ(stats.Named.mpctotal, 3u);
    EXPECT_EQ(stats.Named.gprc, ring - 1);
    EXPECT_EQ(stats.Named.gorc, (ring - 1) * 304u);
    EXPECT_EQ(stats.Named.gptc, ring + 2);
    EXPECT_EQ(stats.Named.gotc, (ring + 2) * 304u);
    EXPECT_EQ(stats.Named.mprc, 0u);
    // Missed frames whose good-frame count was read away: the total cannot give them up and stays.
    ASSERT_EQ(VekClearAdapterStatistics(handle), VEK_SUCCESS);
    send(2);
    (void)Reg(handle, 0x4074);
    ASSERT_EQ(VekGetAdapterStatistics(handle, &stats, sizeof stats), VEK_SUCCESS);
    EXPECT_EQ(stats.Named.mpctotal, 2u);
    EXPECT_EQ(stats.Named.gprc, 0u);
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

// Brings the link up through the PHY: the copper link negotiates with the partner after a link reset.
VEK_STATUS CopperLink(VEK_ADAPTER_HANDLE Handle) {
    const VEK_STATUS status = VekResetLink(Handle, nullptr, nullptr);
    sim::advance_ns(20'000'000);
    return status;
}

// A blast of a whole ring: loaded once, released at once and again, every frame in its order: on the second and
// third generations' captured wire (the third's through its copper link), and looped back through the third
// generation's MAC.
TEST_F(PraxTxRx, BlastOfAFullRingArrivesInOrder) {
    const struct {
        const char *Name, *Model, *Device;
        VEK_STATUS (*Apply)(VEK_ADAPTER_HANDLE);
        bool Looped;
    } cases[] = {
        {"second generation, wire", "m402", "0x4A9C", nullptr, false},
        {"third generation, MAC loopback", "m403", "0x4AC0", ApplyMac, true},
        {"third generation, copper wire", "m403", "0x4AC0", CopperLink, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(
            Load(c.Model, c.Device, R"("link_partner": {"speeds": ["10g", "1g"], "pause": "both"})"));
        VEK_ADAPTER_HANDLE handle = Open();
        ASSERT_NE(handle, nullptr);
        sim::advance_ns(10'000'000);
        if (c.Apply != nullptr) {
            ASSERT_EQ(c.Apply(handle), VEK_SUCCESS);
        }
        if (c.Looped) {
            ASSERT_EQ(VekSetReceiveUnit(handle, TRUE), VEK_SUCCESS);
        } else {
            ASSERT_NE(Reg(handle, 0x42A4) & 0x40000000u, 0u) << "the link is down";
        }
        ASSERT_EQ(VekSetTransmitUnit(handle, TRUE), VEK_SUCCESS);
        VEK_PRAX_INTERFACE *iface = _VekPraxInterface(handle);
        UINT32 packets = 64;
        const UINT32 queues = AllocateBlastOnTwoQueues(handle, 256, &packets);
        ASSERT_FALSE(HasFailure());
        PRAX_TX_CONTROL_STRUCT &tx = iface->TxControl[0];
        ASSERT_NO_FATAL_FAILURE(StartBlastRing(handle, &tx));
        ASSERT_FALSE(HasFailure());
        const UINT32 ring = tx.TxDescCount;
        for (UINT32 n = 0; n < ring; ++n) {
            std::vector<UINT8> frame = Frame(256, kOwn, static_cast<UINT8>(n));
            frame[14] = static_cast<UINT8>(n);
            ASSERT_EQ(VekLoadBlastPacket(handle, frame.data(), 256), VEK_SUCCESS) << n;
        }
        // The head write-back is not chosen: every pass starts where the hardware's head stands and sends the
        // ring less one from there, the count it answers.
        for (UINT32 pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass);
            sim::wire_at(kPort0)->clear();
            UINT32 sent = 0;
            ASSERT_EQ(VekBlastTransmitPackets(handle, 0, &sent), VEK_SUCCESS);
            ASSERT_EQ(sent, ring - 1);
            std::vector<std::vector<UINT8>> arrived;
            if (!c.Looped) {
                for (const sim::Frame &f : sim::wire_at(kPort0)->captured()) arrived.emplace_back(f.begin(), f.end() - 4);
            } else {
                std::vector<UINT8> received(16384);
                UINT32 got = static_cast<UINT32>(received.size());
                while (VekReceiveDataOnQueue(handle, 0, received.data(), &got, nullptr) == VEK_SUCCESS) {
                    arrived.emplace_back(received.begin(), received.begin() + got);
                    got = static_cast<UINT32>(received.size());
                }
            }
            ASSERT_EQ(arrived.size(), ring - 1);
            const UINT32 first = pass * (ring - 1);
            for (size_t i = 0; i < arrived.size(); ++i) {
                ASSERT_EQ(arrived[i].size(), 256u) << i;
                EXPECT_EQ(arrived[i][14], static_cast<UINT8>((first + i) % ring)) << i;
            }
        }
        // A queue that has not sent what the last blast handed it (here its transmit unit is off) takes nothing
        // more, and the blast answers only the frames it hands over.
        ASSERT_EQ(VekSetTransmitUnit(handle, FALSE), VEK_SUCCESS);
        sim::wire_at(kPort0)->clear();
        UINT32 held = 0, again = 0;
        ASSERT_EQ(VekBlastTransmitPackets(handle, 0, &held), VEK_SUCCESS);
        ASSERT_EQ(VekBlastTransmitPackets(handle, 0, &again), VEK_SUCCESS);
        EXPECT_EQ(held, ring - 1);
        EXPECT_EQ(again, 0u);
        EXPECT_EQ(sim::wire_at(kPort0)->captured().size(), 0u);
        ASSERT_EQ(_VekPraxFreeTransmitResources(handle), VEK_SUCCESS);
        iface->NumberOfTxQueues = queues;
        EXPECT_EQ(Problems(), std::vector<std::string>{});
    }
}

// The blast allocation gives the queues' rings back and takes new ones: every queue points at its new ring at once,
// never at the memory given back, and a blast straight after the loads (no queue selected) sends from it.
TEST_F(PraxTxRx, TheBlastAllocationPointsEveryQueueAtItsNewRing) {
    ASSERT_NO_FATAL_FAILURE(Load("m402", "0x4A9C", R"("link_partner": {"speeds": ["10g", "1g"], "pause": "both"})"));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    sim::advance_ns(10'000'000);
    ASSERT_EQ(VekSetTransmitUnit(handle, TRUE), VEK_SUCCESS);
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(handle);
    UINT32 packets = 64;
    const UINT32 queues = AllocateBlastOnTwoQueues(handle, 256, &packets);
    ASSERT_FALSE(HasFailure());
    for (UINT32 q = 0; q < 2; ++q) {
        const PRAX_TX_CONTROL_STRUCT &tx = iface->TxControl[q];
        EXPECT_EQ(Reg(handle, 0x6000 + 0x40 * q), static_cast<UINT32>(tx.TxDescPhysical)) << q;
        EXPECT_EQ(Reg(handle, 0x6004 + 0x40 * q), static_cast<UINT32>(tx.TxDescPhysical >> 32)) << q;
        EXPECT_EQ(Reg(handle, 0x6008 + 0x40 * q), tx.TxDescCount * 16) << q;
    }
    const UINT32 ring = iface->TxControl[0].TxDescCount;
    for (UINT32 n = 0; n < ring; ++n) {
        std::vector<UINT8> frame = Frame(256, kOwn, static_cast<UINT8>(n));
        ASSERT_EQ(VekLoadBlastPacket(handle, frame.data(), 256), VEK_SUCCESS) << n;
    }
    sim::wire_at(kPort0)->clear();
    UINT32 sent = 0;
    ASSERT_EQ(VekBlastTransmitPackets(handle, 0, &sent), VEK_SUCCESS);
    EXPECT_EQ(sent, ring - 1);
    EXPECT_EQ(sim::wire_at(kPort0)->captured().size(), ring - 1);
    ASSERT_EQ(_VekPraxFreeTransmitResources(handle), VEK_SUCCESS);
    iface->NumberOfTxQueues = queues;
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

// Loads fill the allocation's rings and no more: with room left in the last pool buffer, a load past the rings is
// refused instead of overwriting the last ring's first frame.
TEST_F(PraxTxRx, LoadsPastTheBlastAllocationAreRefused) {
    ASSERT_NO_FATAL_FAILURE(Load("m402", "0x4A9C"));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(handle);
    UINT32 packets = 40;  // 24 a ring, 48 in all
    const UINT32 queues = AllocateBlastOnTwoQueues(handle, 256, &packets);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(packets, 48u);
    ASSERT_GT(UINT64{handle->TxControl.Count} * handle->TxControl.BlastAllocInfo->PacketsPerBuffer, UINT64{packets});
    for (UINT32 n = 0; n < packets; ++n) {
        std::vector<UINT8> frame = Frame(256, kOwn, static_cast<UINT8>(n));
        ASSERT_EQ(VekLoadBlastPacket(handle, frame.data(), 256), VEK_SUCCESS) << n;
    }
    const PRAX_TX_CONTROL_STRUCT &last = iface->TxControl[1];
    VEK_GENERIC_DESCRIPTOR first{};
    VekKtoUMemcpy(&first, &last.TxDescVirtual[0], sizeof first);
    std::vector<UINT8> extra = Frame(256, kOwn, 0xEE);
    EXPECT_EQ(VekLoadBlastPacket(handle, extra.data(), 256), VEK_RESOURCE_IS_UNAVAILABLE);
    VEK_GENERIC_DESCRIPTOR after{};
    VekKtoUMemcpy(&after, &last.TxDescVirtual[0], sizeof after);
    EXPECT_EQ(std::memcmp(&after, &first, sizeof first), 0);
    ASSERT_EQ(_VekPraxFreeTransmitResources(handle), VEK_SUCCESS);
    iface->NumberOfTxQueues = queues;
}

// A ring allocated but never set up into its queue has no head and tail registers: a blast on it is refused and
// writes nothing, where its zero offsets would have put the tail into the device control register.
TEST_F(PraxTxRx, ABlastOnARingNeverSetUpIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Load("m402", "0x4A9C"));
    VEK_ADAPTER_HANDLE handle = OpenFirst(kRingFlags);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekAllocateTransmitResources(handle, 32, nullptr), VEK_SUCCESS);
    const PRAX_TX_CONTROL_STRUCT &tx = _VekPraxInterface(handle)->TxControl[0];
    ASSERT_NE(tx.TxDescVirtual, nullptr);
    ASSERT_EQ(tx.TailOffset, 0u);
    const UINT32 control = Reg(handle, 0x0);
    UINT32 sent = 5;
    EXPECT_EQ(VekBlastTransmitPackets(handle, 0, &sent), VEK_RESOURCE_IS_UNAVAILABLE);
    EXPECT_EQ(sent, 5u);
    EXPECT_EQ(Reg(handle, 0x0), control);
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

// A blast's slots hold no pool buffer of their own: frames sent on the same ring afterwards keep their buffers until
// the hardware has sent them. With the transmit unit off every send waits; the sends take the pool's buffers one
// each and no more (a send needs three free), each waiting frame in a buffer of its own.
TEST_F(PraxTxRx, FramesSentAfterABlastKeepTheirBuffersUntilSent) {
    ASSERT_NO_FATAL_FAILURE(Load("m402", "0x4A9C", R"("link_partner": {"speeds": ["10g", "1g"], "pause": "both"})"));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    sim::advance_ns(10'000'000);
    ASSERT_EQ(VekSetTransmitUnit(handle, TRUE), VEK_SUCCESS);
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(handle);
    UINT32 packets = 64;
    const UINT32 queues = AllocateBlastOnTwoQueues(handle, 4096, &packets);  // four packets a buffer
    ASSERT_FALSE(HasFailure());
    PRAX_TX_CONTROL_STRUCT &tx = iface->TxControl[0];
    ASSERT_NO_FATAL_FAILURE(StartBlastRing(handle, &tx));
    ASSERT_FALSE(HasFailure());
    for (UINT32 n = 0; n < tx.TxDescCount; ++n) {
        std::vector<UINT8> frame = Frame(256, kOwn, static_cast<UINT8>(n));
        ASSERT_EQ(VekLoadBlastPacket(handle, frame.data(), 256), VEK_SUCCESS) << n;
    }
    UINT32 sent = 0;
    ASSERT_EQ(VekBlastTransmitPackets(handle, 0, &sent), VEK_SUCCESS);
    ASSERT_EQ(VekSetTransmitUnit(handle, FALSE), VEK_SUCCESS);
    sim::wire_at(kPort0)->clear();
    const UINT32 buffers = handle->TxControl.Count, first = tx.TxNextAvailDesc;
    std::vector<std::vector<UINT8>> given;
    for (UINT32 n = 0; n <= buffers; ++n) {
        std::vector<UINT8> frame = Frame(128, kOwn, static_cast<UINT8>(0x40 + n));
        frame[14] = static_cast<UINT8>(0x40 + n);
        const VEK_STATUS status = VekTransmitDataOnQueue(handle, 0, frame.data(), 128, nullptr);
        if (status != VEK_SUCCESS) {
            EXPECT_EQ(status, VEK_RESOURCE_IS_UNAVAILABLE) << n;
            break;
        }
        given.push_back(frame);
    }
    EXPECT_EQ(given.size(), buffers - 2);  // a send needs three free
    // Each waiting frame in a buffer of its own.
    std::set<UINT64> addresses;
    for (UINT32 i = 0; i < given.size(); ++i) {
        VEK_GENERIC_DESCRIPTOR descriptor{};
        VekKtoUMemcpy(&descriptor, &tx.TxDescVirtual[(first + i) % tx.TxDescCount], sizeof descriptor);
        addresses.insert(descriptor.LowPart);
    }
    EXPECT_EQ(addresses.size(), given.size());
    EXPECT_EQ(sim::wire_at(kPort0)->captured().size(), 0u);
    ASSERT_EQ(_VekPraxFreeTransmitResources(handle), VEK_SUCCESS);
    iface->NumberOfTxQueues = queues;
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

// Load then transmit on the first generation of revision 0: the loaded descriptors stored complemented, sent
// again and again in order; the revision-1 card and the third generation the same with plain descriptors.
TEST_F(PraxTxRx, LoadedPacketsLoopBackInOrderOnRevision0AndOtherGenerations) {
    struct LoadCase {
        const char *Name, *Model, *Device, *Revision;
        bool Complemented;
    } cases[] = {
        {"first generation, revision 0", "m401", "0x4A80", "0x00", true},
        {"first generation, revision 1", "m401", "0x4A80", "0x01", false},
        {"third generation", "m403", "0x4AC0", "0x01", false},
    };
    for (const LoadCase &c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Load(c.Model, c.Device, "", c.Revision));
        VEK_ADAPTER_HANDLE handle = OpenLooped();
        ASSERT_NE(handle, nullptr);
        std::vector<UINT8> data;
        for (UINT8 n = 0; n < 4; ++n) {
            const std::vector<UINT8> frame = Frame(128, kOwn, static_cast<UINT8>(0x10 * n));
            data.insert(data.end(), frame.begin(), frame.end());
        }
        UINT32 count = 0xFFFFFFFF;  // the whole ring, the four packets over and over
        ASSERT_EQ(VekLoadPackets(handle, 0, data.data(), 512, 128, &count), VEK_SUCCESS);
        ASSERT_EQ(count, 32u);
        UINT32 first[4] = {};
        VekKtoUMemcpy(first, &_VekPraxInterface(handle)->TxControl[0].TxDescVirtual[0], sizeof first);
        EXPECT_EQ(first[1] >> 24, c.Complemented ? 0xFFu : 0u);
        for (int round = 0; round < 10; ++round) {
            count = 4;
            ASSERT_EQ(VekTransmitPackets(handle, 0, nullptr, 0, 128, &count), VEK_SUCCESS) << round;
            ASSERT_EQ(count, 4u) << round;
            for (UINT32 n = 0; n < 4; ++n) {
                std::vector<UINT8> received(16384);
                UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
                ASSERT_EQ(VekReceiveDataOnQueue(handle, 0, received.data(), &got, &flags), VEK_SUCCESS) << round << n;
                ASSERT_EQ(got, 128u);
                EXPECT_EQ(received[14], static_cast<UINT8>(0x10 * n + 14 * 7)) << round << " " << n;
            }
        }
        EXPECT_EQ(Problems(), std::vector<std::string>{});
    }
}

// A received frame whose layer-4 checksum (TCP, UDP, SCTP CRC) or IPv4 header checksum is wrong is flagged in the
// receive flags as this family reports them (0x20 layer 4, 0x40 IP) on legacy and advanced rings alike.
TEST_F(PraxTxRx, ReceivedChecksumErrorsAreFlaggedByLayer) {
    struct Case {
        UINT8 Protocol;
        size_t Corrupt;  // byte of the frame made wrong after the sums were put right (0: none)
        UINT32 Flag;
    } cases[] = {{6, 0, 0}, {6, 14 + 20 + 16, 0x20}, {17, 14 + 20 + 6, 0x20}, {132, 14 + 20 + 8, 0x20},
                 {6, 14 + 10, 0x40}};
    for (VEK_DESCRIPTOR_TYPE type : {PRAX_DESC_LEGACY, PRAX_DESC_ADVANCED}) {
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Load());
        VEK_ADAPTER_HANDLE handle = OpenLooped();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(VekSetRxDescriptorType(handle, type), VEK_SUCCESS);
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "descriptor type " << type << ", protocol " << int{c.Protocol}
                                            << ", byte " << c.Corrupt);
            std::vector<UINT8> frame = IpFrame(c.Protocol, 100, 3);
            UINT8 *ip = frame.data() + 14, *l4 = ip + 20;
            const UINT16 ip_sum = refsums::InternetChecksum(ip, 20);
            ip[10] = static_cast<UINT8>(ip_sum >> 8);
            ip[11] = static_cast<UINT8>(ip_sum);
            const size_t l4_length = frame.size() - 34;
            if (c.Protocol == 132) {
                const UINT32 crc = refsums::Crc32c(l4, l4_length);
                for (int b = 0; b < 4; ++b) l4[8 + b] = static_cast<UINT8>(crc >> (8 * b));
            } else {
                const size_t field = c.Protocol == 6 ? 16 : 6;
                const UINT16 sum = refsums::TransportChecksum(ip + 12, ip + 16, c.Protocol, l4, l4_length, field);
                l4[field] = static_cast<UINT8>(sum >> 8);
                l4[field + 1] = static_cast<UINT8>(sum);
            }
            if (c.Corrupt != 0) frame[c.Corrupt] ^= 0x01;
            ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), static_cast<UINT32>(frame.size()), 0,
                                                        nullptr),
                      VEK_SUCCESS);
            std::vector<UINT8> received(16384);
            UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
            ASSERT_EQ(VekReceiveDataOnQueue(handle, 0, received.data(), &got, &flags), VEK_SUCCESS);
            EXPECT_EQ(flags & 0x8E60u, c.Flag);
        }
    }
}

// ---- Receive coalescing -------------------------------------------------------------------------------------------

namespace {

// Segment `K` of `Count` of a TCP frame built by IpFrame (20-byte headers), `Share` payload bytes each: its own
// sequence number, IP length and checksums; PSH only on the last.
std::vector<UINT8> TcpSegment(const std::vector<UINT8> &Whole, size_t Share, size_t K, size_t Count) {
    constexpr size_t kHeaders = 14 + 20 + 20;
    const size_t payload = std::min(Share, Whole.size() - kHeaders - K * Share);
    std::vector<UINT8> s(Whole.begin(), Whole.begin() + kHeaders);
    s.insert(s.end(), Whole.begin() + static_cast<std::ptrdiff_t>(kHeaders + K * Share),
             Whole.begin() + static_cast<std::ptrdiff_t>(kHeaders + K * Share + payload));
    UINT8 *ip = s.data() + 14, *tcp = ip + 20;
    const size_t total = 40 + payload;
    ip[2] = static_cast<UINT8>(total >> 8);
    ip[3] = static_cast<UINT8>(total);
    const UINT32 sequence = 0x01000000u + static_cast<UINT32>(K * Share);
    for (int b = 0; b < 4; ++b) tcp[4 + b] = static_cast<UINT8>(sequence >> (24 - 8 * b));
    tcp[13] = K + 1 == Count ? 0x18 : 0x10;
    ip[10] = ip[11] = tcp[16] = tcp[17] = 0;
    const UINT16 ip_sum = refsums::InternetChecksum(ip, 20);
    ip[10] = static_cast<UINT8>(ip_sum >> 8);
    ip[11] = static_cast<UINT8>(ip_sum);
    const UINT16 tcp_sum = refsums::TransportChecksum(ip + 12, ip + 16, 6, tcp, 20 + payload, 16);
    tcp[16] = static_cast<UINT8>(tcp_sum >> 8);
    tcp[17] = static_cast<UINT8>(tcp_sum);
    return s;
}

}  // namespace

// With coalescing on, the segments of each flow (interleaved with another flow's) arrive as one frame equal to the
// whole, its segment count in the write-back; a segment out of sequence closes its flow, which arrives as it was.
TEST_F(PraxTxRx, CoalescingJoinsTheSegmentsOfEachFlowInSequence) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekSetRxDescriptorType(handle, PRAX_DESC_ADVANCED), VEK_SUCCESS);
    ASSERT_EQ(VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(0x20000)), VEK_SUCCESS);
    std::vector<UINT8> flows[3];
    for (UINT8 f = 0; f < 3; ++f) {
        flows[f] = IpFrame(6, 2500, static_cast<UINT8>(0x40 * f));
        flows[f][14 + 15] = static_cast<UINT8>(2 + f);  // the source address tells the flows apart
    }
    auto send = [&](const std::vector<UINT8> &Segment) {
        ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, const_cast<UINT8 *>(Segment.data()),
                                                    static_cast<UINT32>(Segment.size()), 0, nullptr),
                  VEK_SUCCESS);
    };
    // Flows 0 and 1 whole, interleaved; flow 2 skips its second segment.
    for (size_t k = 0; k < 3; ++k) {
        for (size_t f = 0; f < 3; ++f) {
            if (f == 2 && k == 1) continue;
            ASSERT_NO_FATAL_FAILURE(send(TcpSegment(flows[f], 1000, k, 3)));
        }
    }
    VekDelayMilliseconds(1);
    struct Expected {
        size_t Flow, First, Segments;  // the flow, its first segment, the segments joined
    } expected[] = {{2, 0, 1}, {0, 0, 3}, {1, 0, 3}, {2, 2, 1}};
    for (const Expected &e : expected) {
        SCOPED_TRACE(testing::Message() << "flow " << e.Flow << " from segment " << e.First);
        std::vector<UINT8> received(16384);
        UINT32 got = static_cast<UINT32>(received.size()), flags = 0, descriptor[4] = {};
        ASSERT_EQ(VekReceiveDataAndDescriptorOnQueue(handle, 0, received.data(), &got, &flags, descriptor), VEK_SUCCESS);
        received.resize(got);
        EXPECT_EQ((descriptor[0] >> 17) & 0xF, e.Segments);
        EXPECT_EQ(flags & 0x820u, 0u) << "no checksum error";
        ExpectSums(received, 6);
        const size_t from = 54 + 1000 * e.First, to = std::min(flows[e.Flow].size(), from + 1000 * e.Segments);
        EXPECT_EQ(std::vector<UINT8>(received.begin() + 54, received.end()),
                  std::vector<UINT8>(flows[e.Flow].begin() + static_cast<std::ptrdiff_t>(from),
                                     flows[e.Flow].begin() + static_cast<std::ptrdiff_t>(to)));
    }
    UINT32 pending = 1;
    ASSERT_EQ(VekGetReceiveResourceCountOnQueue(handle, 0, &pending), VEK_SUCCESS);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

}  // namespace module3_prax_txrx_test
