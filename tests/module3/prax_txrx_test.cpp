// Adapter module 3's data path on the simulated 10 Gb cards: the rings set up by the start, frames through the
// loopback points on legacy and advanced rings and low and high queues, the bulk paths, the receive filters,
// the statistics, and the ring faults mended on the way.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "m402.h"
#include "module3.h"
#include "pci.h"
#include "platform.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektxrx.h"
#include "wire.h"

namespace module3_prax_txrx_test {

namespace {

constexpr const char *kPort0 = "0000:03:00.0";
constexpr UINT32 kRingFlags = 0xE0000000;  // rings, flash and NVM
constexpr UINT8 kOwn[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

class PraxTxRx : public ::testing::Test {
  protected:
    void Load(const std::string &Model = "m402", const std::string &Device = "0x4A9C", const std::string &Extra = "",
              const std::string &Revision = "0x01") {
        std::string functions;
        const bool eeprom = Model == "m402" || Model == "m401";
        for (int f = 0; f < 2; ++f) {
            functions += std::string(f ? ", " : "") + R"({"location": "0000:03:00.)" + std::to_string(f) +
                         R"(", "vendor": "0xC41A", "device": ")" + Device + R"(", "revision": ")" + Revision +
                         R"(", "model": ")" + Model + R"(", )" +
                         (eeprom ? R"("nvm": "builtin:m402-byte-reversed-vpd", )" : "") +
                         R"("bars": [{"type": "mem32", "size": "0x40000"}, {"type": "io", "size": "0x20"}])" +
                         (Extra.empty() ? "" : ", " + Extra) + "}";
        }
        sim::load_machine(R"({"functions": [)" + functions + "]}");
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        Global_CanMapUserSpace = FALSE;
        Global_DevMemFilePtr = 0;
        _VekClearMemoryTables();
        _VekClearAdapterTable();
        ASSERT_EQ(VekConnectToDriver(), VEK_SUCCESS);
        Global_CanMapUserSpace = VekCanMapMemoryToUserSpace();
        ASSERT_TRUE(Global_CanMapUserSpace);
    }
    void TearDown() override {
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) {
            if (entry != nullptr) VekReleaseAdapter(entry);
        }
        VekDisableMapMemoryToUserSpace();
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
    }
    VEK_ADAPTER_HANDLE Open(UINT32 Flags = kRingFlags) {
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 3, 0, 0), nullptr, &handle, Flags), VEK_SUCCESS);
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
    static UINT32 Reg(VEK_ADAPTER_HANDLE Handle, UINT32 Offset) {
        UINT32 value = 0;
        EXPECT_EQ(VekReadMacRegister32(Handle, Offset, &value), VEK_SUCCESS);
        return value;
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
        std::memcpy(memory, &iface->TxControl[0].TxDescVirtual[slot], sizeof memory);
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
            std::memcpy(first, &iface->RxControl[0].RxDescVirtual[0], sizeof first);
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
    std::memcpy(&rx.RxDescVirtual[index], &forged, sizeof forged);
    std::vector<UINT8> received(0x10000);
    UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
    ASSERT_EQ(VekReceiveDataOnQueue(handle, 0, received.data(), &got, &flags), VEK_SUCCESS);
    EXPECT_EQ(got, 0x4000u);
    // Handed back complemented with the queue's own buffer address.
    UINT64 back[2] = {};
    std::memcpy(back, &rx.RxDescVirtual[index], sizeof back);
    EXPECT_EQ(back[0], ~rx.RxBuffersPhysical[index]);
    EXPECT_EQ(back[1], ~rx.RxBuffersPhysical[index]);
}

}  // namespace module3_prax_txrx_test
