// Adapter module 3's on-chip memories on the simulated 10 Gb cards: the packet buffers through their line windows
// equal the model's memory, the descriptor caches equal what the ring engine fetched, and the fused manufacturing
// data decodes field by field, with the handshake time-outs and NULL pointers mended on the way.
#include <gtest/gtest.h>

#include "prax_pair_fixture.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "descriptor_cache_10g.h"
#include "m402.h"
#include "module3.h"
#include "packet_buffer.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekndi.h"
#include "vektxrx.h"
#include "vekult.h"

namespace module3_prax_memories_test {

namespace {

constexpr const char *kPort0 = "0000:03:00.0";
// The ring-using tests open the card with these flags; they add bit 31 to the 0x60000000 that the
// manufacturing-data test opens with, where no ring is needed.
constexpr UINT32 kRingFlags = 0xE0000000;

struct Card {
    const char *Model, *Device;
};
// Later tests pick cards by index (the DMA sizes use entry 1, the handshake test entries 0 and 1,
// the fuse cases name one each), so the order from first to third generation has to stay.
const Card kCards[] = {{"m401", "0x4A80"}, {"m402", "0x4A9C"}, {"m403", "0x4AC0"}};

class PraxMemories : public praxtest::PraxPair {
  protected:
    // Extra is added to both functions of the pair, but only the first is opened. A failed load or
    // open does not stop the caller from here, so each test asserts that the handle is not null
    // before it uses it.
    VEK_ADAPTER_HANDLE Open(const Card &C, const std::string &Extra = "", UINT32 Flags = kRingFlags) {
        LoadPair(C.Model, C.Device, Extra);
        return OpenFirst(Flags);
    }
    static std::vector<std::string> Problems() { return sim::m402_log_problems(kPort0); }
};

// Mirrors the low Width bits and drops anything above them: bit i moves to bit Width - 1 - i. With
// Width 4, 13 (1101) becomes 11 (1011), while 9 (1001) stays 9.
UINT64 Reversed(UINT64 Value, unsigned Width) {
    UINT64 out = 0;
    for (unsigned i = 0; i < Width; ++i) {
        if ((Value >> i) & 1) out |= UINT64{1} << (Width - 1 - i);
    }
    return out;
}
// Builds one fuse field as the card stores it, most significant bit first, starting at raw bit
// First. Place(13, 2, 4) mirrors 13 to 11 and shifts it by 2, giving 0x2C.
UINT64 Place(UINT64 Value, unsigned First, unsigned Width) { return Reversed(Value, Width) << First; }

// Renders the raw fuse word as the JSON pair that Open takes as Extra. The text is always 40
// characters, since the number is padded to 16 hex digits, so it fits the buffer with its
// terminator.
std::string UltKey(UINT64 Raw) {
    char text[64];
    std::snprintf(text, sizeof text, R"("sensors": {"ult": "0x%016llx"})", static_cast<unsigned long long>(Raw));
    return text;
}

}  // namespace

// ---- Packet buffers -----------------------------------------------------------------------------------------------

TEST_F(PraxMemories, FifoDwordsReachTheModelsPacketBuffersOnEveryGeneration) {
    for (const Card &c : kCards) {
        SCOPED_TRACE(c.Model);
        // The framework tears down only once per test, so the loop releases the previous model's
        // adapter and mappings itself before the next machine is loaded.
        TearDown();
        VEK_ADAPTER_HANDLE handle = Open(c);
        ASSERT_NE(handle, nullptr);
        // After the bring-up the first two generations have no receive FIFO: every offset is the transmit one's.
        UINT32 start = 1, end = 1;
        ASSERT_EQ(VekGetFifoRange(handle, static_cast<VEK_FIFO_TYPE>(0), &start, &end), VEK_SUCCESS);
        const bool early = std::string(c.Model) != "m403";
        // Ranges count dwords, not bytes: the third generation's 0x60000 bytes give 0x18000. The
        // start value of 1 in both variables is overwritten by the call.
        EXPECT_EQ(end - start, early ? 0u : 0x60000u / 4);
        EXPECT_EQ(VekGetFifoRange(handle, static_cast<VEK_FIFO_TYPE>(3), &start, &end), VEK_NOT_IMPLEMENTED);
        ASSERT_EQ(VekResetAdapter(handle), VEK_SUCCESS);  // the reset sizes the receive FIFO
        // This size is read after the reset because it was still 0 before it on the early cards;
        // it is also the dword offset at which the transmit buffer starts in the joint numbering.
        const UINT32 rx_dwords = _VekPraxInterface(handle)->RxFifoSize / 4;
        const UINT32 total = VekGetFifoSize(handle) / 4;
        ASSERT_GT(rx_dwords, 0u);
        // The offsets sit on both sides of the places where addressing can slip: the 16-byte steps
        // (dwords 3 and 4 of the transmit part), the last receive and first transmit dword, and
        // the very last dword.
        const UINT32 offsets[] = {0, 1, 5, 7, 8, 12, rx_dwords - 1, rx_dwords, rx_dwords + 3, rx_dwords + 4,
                                  rx_dwords + 5, total - 1};
        // All the writes come before the first read, so a write that landed on another tested
        // offset would show. The odd multiplier gives different values for different offsets:
        // 0xA5000000 at 0, 0x3B3779B1 at 1.
        for (UINT32 o : offsets) ASSERT_EQ(VekWriteFifo32(handle, o, 0xA5000000u ^ o * 0x9E3779B1u), VEK_SUCCESS) << o;
        for (UINT32 o : offsets) {
            const bool tx = o >= rx_dwords;
            UINT32 value = 0;
            ASSERT_EQ(VekReadFifo32(handle, o, &value), VEK_SUCCESS) << o;
            EXPECT_EQ(value, 0xA5000000u ^ o * 0x9E3779B1u) << o;
            // The model numbers each buffer from 0, so the receive size is taken off a transmit
            // offset. Looking into its memory catches a read and a write that are wrong in the
            // same way and would otherwise agree.
            EXPECT_EQ(sim::m402_packet_buffer(kPort0, tx).peek(tx ? o - rx_dwords : o), value) << o;
        }
        UINT32 value = 0;
        EXPECT_EQ(VekReadFifo32(handle, total, &value), VEK_INVALID_PARAMETER);
        EXPECT_EQ(VekWriteFifo32(handle, total, 1), VEK_INVALID_PARAMETER);
        // A transmit access at byte 16: the second generation counts its transmit lines in halves.
        ASSERT_EQ(VekWriteFifo32(handle, rx_dwords + 4, 7), VEK_SUCCESS);
        // Dword 4 is byte 0x10, which the m402 holds doubled as 0x20; bit 31 is set along with it
        // on all three cards.
        EXPECT_EQ(Reg(handle, 0xC600), (std::string(c.Model) == "m402" ? 0x20u : 0x10u) | 0x80000000u);
        EXPECT_EQ(Problems(), std::vector<std::string>{});
    }
}

// From the second generation on each packet buffer has an ECC control (receive 0x3F70, transmit 0xCF70): a line
// loaded while its bit 0 is set reads as zeros, the memory itself untouched; the first generation has none.
TEST_F(PraxMemories, EccControlHidesTheLinesLoadedWhileItIsOn) {
    for (const Card &c : kCards) {
        SCOPED_TRACE(c.Model);
        TearDown();
        VEK_ADAPTER_HANDLE handle = Open(c);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(VekResetAdapter(handle), VEK_SUCCESS);
        const UINT32 rx_dwords = _VekPraxInterface(handle)->RxFifoSize / 4;
        const UINT32 tx_first = rx_dwords + 8;
        const bool first = std::string(c.Model) == "m401";
        ASSERT_EQ(VekWriteFifo32(handle, 3, 0x13572468), VEK_SUCCESS);
        ASSERT_EQ(VekWriteFifo32(handle, tx_first, 0x2468ACE0), VEK_SUCCESS);
        // Without the two controls there is nothing to switch on the first card, so its round ends
        // after the plain writes.
        if (first) {
            EXPECT_EQ(Problems(), std::vector<std::string>{});
            continue;
        }
        VekWriteMacRegister32(handle, 0x3F70, 1);
        VekWriteMacRegister32(handle, 0xCF70, 1);
        EXPECT_EQ(Reg(handle, 0x3F70), 1u);
        // Starting from all ones shows that the zero was stored by the read and was not simply
        // left in the variable.
        UINT32 value = 0xFFFFFFFF;
        ASSERT_EQ(VekReadFifo32(handle, 3, &value), VEK_SUCCESS);
        EXPECT_EQ(value, 0u);
        value = 0xFFFFFFFF;
        ASSERT_EQ(VekReadFifo32(handle, tx_first, &value), VEK_SUCCESS);
        EXPECT_EQ(value, 0u);
        // Only the transmit control off: the transmit line reads again, the receive one still not.
        VekWriteMacRegister32(handle, 0xCF70, 0);
        ASSERT_EQ(VekReadFifo32(handle, tx_first, &value), VEK_SUCCESS);
        EXPECT_EQ(value, 0x2468ACE0u);
        ASSERT_EQ(VekReadFifo32(handle, 3, &value), VEK_SUCCESS);
        EXPECT_EQ(value, 0u);
        VekWriteMacRegister32(handle, 0x3F70, 0);
        // The read just before was of this same dword and gave zeros. Getting the data now shows
        // that the line is loaded anew for the read and that the zeros never reached the memory.
        ASSERT_EQ(VekReadFifo32(handle, 3, &value), VEK_SUCCESS);
        EXPECT_EQ(value, 0x13572468u);
        EXPECT_EQ(sim::m402_packet_buffer(kPort0, false).peek(3), 0x13572468u);
        EXPECT_EQ(Problems(), std::vector<std::string>{});
    }
}

// ---- Descriptor caches --------------------------------------------------------------------------------------------

TEST_F(PraxMemories, DescriptorCachesHoldWhatTheRingsFetched) {
    for (const Card &c : kCards) {
        SCOPED_TRACE(c.Model);
        TearDown();
        VEK_ADAPTER_HANDLE handle = Open(c);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
        // The loopback brings the card's own frames back to it, so it is set before the units are
        // enabled. The frame is 0x5A throughout, its destination address included, and the
        // promiscuous mode keeps reception from resting on an address match.
        _VekPraxApplyMacLoopbackMode(handle);
        ASSERT_EQ(VekSetReceiveUnit(handle, TRUE), VEK_SUCCESS);
        ASSERT_EQ(VekSetTransmitUnit(handle, TRUE), VEK_SUCCESS);
        ASSERT_EQ(VekSetPromiscuousMode(handle, static_cast<VEK_PROMISCUOUS_MODE>(7)), VEK_SUCCESS);
        std::vector<UINT8> frame(64, 0x5A);
        // Each frame is received before the next is sent, so the rings have fetched descriptors
        // for three rounds by the time the caches are compared. got starts at the buffer's size in
        // each round.
        for (int n = 0; n < 3; ++n) {
            ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), 64, 0, nullptr), VEK_SUCCESS);
            std::vector<UINT8> received(16384);
            UINT32 got = 16384, flags = 0;
            ASSERT_EQ(VekReceiveDataOnQueue(handle, 0, received.data(), &got, &flags), VEK_SUCCESS);
        }
        const sim::DescriptorCache10G &model = sim::m402_descriptor_caches(kPort0);
        const UINT32 rx_dwords = _VekPraxInterface(handle)->RxDescriptorCacheSize / 4;
        const UINT32 total = VekGetDescriptorCacheSize(handle) / 4;
        // The first lines of each cache (queue 0's slots) and the very last dword.
        std::vector<UINT32> indices;
        // A line has four dwords, so 32 dwords cover the first eight lines of a cache.
        for (UINT32 i = 0; i < 32; ++i) indices.push_back(i);
        for (UINT32 i = 0; i < 32; ++i) indices.push_back(rx_dwords + i);
        indices.push_back(total - 1);
        bool fetched = false;
        for (UINT32 index : indices) {
            const bool tx = index >= rx_dwords;
            const UINT32 t = tx ? index - rx_dwords : index;
            UINT32 value = 0xDEAD;
            ASSERT_EQ(VekReadDescriptorCache32(handle, index, &value), VEK_SUCCESS) << index;
            EXPECT_EQ(value, model.line(tx, t / 4)[t % 4]) << index;
            fetched = fetched || value != 0;
        }
        // Without this check, caches that held only zeros on both sides would match and prove
        // nothing.
        EXPECT_TRUE(fetched);
        UINT32 value = 0;
        EXPECT_EQ(VekReadDescriptorCache32(handle, total, &value), VEK_INVALID_PARAMETER);
        EXPECT_EQ(_Vekm402ReadDescriptorCache32(handle, 0, nullptr), VEK_INVALID_PARAMETER);
        EXPECT_EQ(Problems(), std::vector<std::string>{});
    }
}

TEST_F(PraxMemories, ReceiveDmaMemoriesAndTheirSizes) {
    VEK_ADAPTER_HANDLE handle = Open(kCards[1]);
    ASSERT_NE(handle, nullptr);
    const UINT32 sizes[] = {0, 540, 336, 128, 2304, 32, 256, 2560, 128, 0, 1024, 256, 0, 0};
    // The table's index is the memory type. Types 0, 9, 12 and 13 have size 0, and the next loop
    // reads three of those to see that a type without memory answers 0.
    for (UINT32 type = 0; type < std::size(sizes); ++type) EXPECT_EQ(_VekM402GetReceiveDmaMemorySize(handle, type), sizes[type]);
    for (UINT32 type : {0u, 9u, 12u}) EXPECT_EQ(_VekM402ReadReceiveDmaMemory(handle, 0, type), 0u) << type;
    // Dword 6 of the receive cache: line 1, dword 2 of it, memory type 1.
    (void)_VekM402ReadReceiveDmaMemory(handle, 6, 1);
    // The expected word is 0x20201: the dword within the line, 2, stands at bit 16, and the line
    // and the memory type, both 1, at bits 0 and 9.
    EXPECT_EQ(Reg(handle, 0x2F30), 1u | 1u << 9 | 2u << 16);
}

TEST_F(PraxMemories, CacheHandshakesThatNeverCompleteAreTimeouts) {
    for (const Card &c : {kCards[0], kCards[1]}) {
        SCOPED_TRACE(c.Model);
        TearDown();
        VEK_ADAPTER_HANDLE handle = Open(c, R"("faults": {"cache_not_ready": true})");
        ASSERT_NE(handle, nullptr);
        const UINT32 rx_dwords = _VekPraxInterface(handle)->RxDescriptorCacheSize / 4;
        UINT32 value = 0x1234;
        // Dword 1 of the transmit cache needs the handshake on both cards. The fault is in force
        // from the load on, so the bring-up itself has to get by without the caches.
        EXPECT_EQ(VekReadDescriptorCache32(handle, rx_dwords + 1, &value), VEK_TIMEOUT_ERROR);
        EXPECT_EQ(value, 0x1234u);  // no stale data
        // The second generation's receive cache has no handshake.
        EXPECT_EQ(VekReadDescriptorCache32(handle, 1, &value), c.Model == std::string("m401") ? VEK_TIMEOUT_ERROR : VEK_SUCCESS);
    }
}

// ---- Manufacturing data -------------------------------------------------------------------------------------------

TEST_F(PraxMemories, UltFieldsDecodeAndAnImplausibleYearIsNotValid) {
    struct UltCase {
        const Card *C;
        UINT64 Raw;
        VEK_STATUS Status;
        VEK_ULT_DATA Want;
    };
    // The layout of the later generations from bit 0 up: fab, year, work week, the X sign at bit
    // 12, X, Y from bit 20, a 5-bit wafer, a 26-bit lot number and parity at bit 63. The numeric
    // fields are mirrored one by one.
    const UINT64 later = Place(1, 0, 2) | Place(9, 2, 4) | Place(33, 6, 6) | UINT64{1} << 12 | Place(17, 13, 6) |
                         Place(5, 20, 6) | Place(21, 26, 5) | Place(0x2ABCDE1, 31, 26) | UINT64{1} << 63;
    // Only the year changes: the mask clears raw bits 2 to 5 (0x3C) before 13 goes in, since
    // merging it over the old 9 would mix the two.
    const UINT64 later13 = (later & ~Place(0xF, 2, 4)) | Place(13, 2, 4);
    // The first generation packs differently: lot number and run share one 14-bit field (0x1A3 and
    // 9 make 0x1A39), and the sign is the top bit of a 7-bit location. Mirroring brings the X sign
    // down to raw bit 36.
    const UINT64 first = Place(2, 0, 2) | Place(7, 2, 4) | Place(40, 6, 6) | Place(0x2F1, 12, 10) |
                         Place(0x1A3 << 4 | 0x9, 22, 14) | Place(0x40 | 12, 36, 7) | Place(33, 43, 7) | UINT64{1} << 50;
    // Years 7 and 9 are accepted and 13 is not. The refused record still carries its raw word and
    // decoded fields, with only Valid left FALSE; a raw word of 0 fills in nothing.
    UltCase cases[] = {
        {&kCards[1], later, VEK_SUCCESS, {TRUE, later, {1, 9, 33, 21, 0x2ABCDE1, 0, 17, TRUE, 5, FALSE, 1}}},
        {&kCards[2], later13, VEK_NOT_IMPLEMENTED, {FALSE, later13, {1, 13, 33, 21, 0x2ABCDE1, 0, 17, TRUE, 5, FALSE, 1}}},
        {&kCards[0], first, VEK_SUCCESS, {TRUE, first, {2, 7, 40, 0x2F1, 0x1A3, 9, 12, TRUE, 33, FALSE, 1}}},
        {&kCards[1], 0, VEK_NOT_IMPLEMENTED, {FALSE, 0, {}}},
    };
    for (const UltCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.C->Model << " 0x" << std::hex << c.Raw);
        TearDown();
        // For the raw value 0 the fuse key is left out altogether, so that case reads the model's
        // default.
        VEK_ADAPTER_HANDLE handle = Open(*c.C, c.Raw != 0 ? UltKey(c.Raw) : "", 0x60000000);
        ASSERT_NE(handle, nullptr);
        // Fuses reading 0 leave the record as it was.
        VEK_ULT_DATA data;
        // The record is cleared first, so an untouched one equals the empty expectation of the
        // last case.
        std::memset(&data, 0, sizeof data);
        EXPECT_EQ(VekGetUltData(handle, &data), c.Status);
        EXPECT_EQ(data.Valid, c.Want.Valid);
        EXPECT_EQ(data.Raw, c.Want.Raw);
        EXPECT_EQ(data.Ult.Fab, c.Want.Ult.Fab);
        EXPECT_EQ(data.Ult.Year, c.Want.Ult.Year);
        EXPECT_EQ(data.Ult.WorkWeek, c.Want.Ult.WorkWeek);
        EXPECT_EQ(data.Ult.WaferLot, c.Want.Ult.WaferLot);
        EXPECT_EQ(data.Ult.LotNumber, c.Want.Ult.LotNumber);
        EXPECT_EQ(data.Ult.LotRun, c.Want.Ult.LotRun);
        EXPECT_EQ(data.Ult.XLocation, c.Want.Ult.XLocation);
        EXPECT_EQ(data.Ult.XLocationNegative, c.Want.Ult.XLocationNegative);
        EXPECT_EQ(data.Ult.YLocation, c.Want.Ult.YLocation);
        EXPECT_EQ(data.Ult.YLocationNegative, c.Want.Ult.YLocationNegative);
        EXPECT_EQ(data.Ult.Parity, c.Want.Ult.Parity);
    }
}

}  // namespace module3_prax_memories_test
