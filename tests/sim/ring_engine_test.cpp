// The ring engine's building blocks (frame check sequence, Toeplitz hash) and the wire: capture, loopback plug
// and a cable between two functions, and the machine file's wire keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "machine.h"
#include "simapi.h"
#include "ring_engine.h"
#include "wire.h"

namespace sim_ring_engine_test {

namespace {

TEST(RingEngineBlocks, FrameCheckSequenceAndToeplitzHashMatchTheirPublishedValues) {
    const std::string text = "123456789";
    EXPECT_EQ(sim::ethernet_crc(reinterpret_cast<const uint8_t *>(text.data()), text.size()), 0xCBF43926u);
    // 60 bytes are the shortest Ethernet frame without its check sequence. A CRC catches a single
    // flipped bit wherever it falls, so changing one bit of byte 10 must turn the verdict.
    sim::Frame frame(60, 0x5A);
    sim::append_fcs(frame);
    EXPECT_TRUE(sim::fcs_good(frame));
    frame[10] ^= 1;
    EXPECT_FALSE(sim::fcs_good(frame));
    // The published example key and its first two IPv4 verification vectors (addresses, then ports).
    const uint8_t key[40] = {0x6D, 0x5A, 0x56, 0xDA, 0x25, 0x5B, 0x0E, 0xC2, 0x41, 0x67, 0x25, 0x3D, 0x43, 0xA3,
                             0x8F, 0xB0, 0xD0, 0xCA, 0x2B, 0xCB, 0xAE, 0x7B, 0x30, 0xB4, 0x77, 0xCB, 0x2D, 0xA3,
                             0x80, 0x30, 0xF2, 0x0C, 0x6A, 0x42, 0xB7, 0x3B, 0xBE, 0xAC, 0x01, 0xFA};
    // Source address, destination address, then the ports in network order: 0x0AEA is 2794 and
    // 0x06E6 is 1766. Length 8 stops after the addresses, 12 takes in the ports, so one array
    // serves both hashes.
    const uint8_t first[12] = {66, 9, 149, 187, 161, 142, 100, 80, 0x0A, 0xEA, 0x06, 0xE6};
    EXPECT_EQ(sim::toeplitz_hash(key, first, 8), 0x323E8FC2u);
    EXPECT_EQ(sim::toeplitz_hash(key, first, 12), 0x51CCC178u);
    const uint8_t second[12] = {199, 92, 111, 2, 65, 69, 140, 83, 0x37, 0x96, 0x12, 0x83};
    EXPECT_EQ(sim::toeplitz_hash(key, second, 8), 0xD718262Au);
    EXPECT_EQ(sim::toeplitz_hash(key, second, 12), 0xC626B0EAu);
}

// The frame check sequence of every length a frame can have, at every alignment, against the CRC computed a
// bit at a time: the fast paths (table words, folded blocks and their tails) agree with the definition.
TEST(RingEngineBlocks, FrameCheckSequenceOfEveryLengthMatchesTheBitwiseCrc) {
    // Reflected form: the low bit goes first, the register starts as all ones and is complemented
    // at the end, so length 0 gives 0.
    auto bitwise = [](const uint8_t *data, size_t length) {
        uint32_t crc = 0xFFFFFFFF;
        for (size_t i = 0; i < length; ++i) {
            crc ^= data[i];
            for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
        }
        return ~crc;
    };
    // The 3 extra bytes leave room for the largest start offset, so offset 3 plus any length below
    // 3000 stays inside the buffer.
    std::vector<uint8_t> bytes(3000 + 3);
    uint32_t seed = 0x2545F491;
    for (uint8_t &b : bytes) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of this generator repeat after short periods, so the byte comes from bits
        // 23 to 30. The fixed seed makes a failure repeatable.
        b = static_cast<uint8_t>(seed >> 23);
    }
    for (size_t align = 0; align < 4; ++align) {
        // Offset 0 tries each length from 0 to 2999. The other offsets step by 7, which is odd and
        // so still reaches every remainder modulo a power-of-two block size.
        for (size_t length = 0; length < 3000; length += align == 0 ? 1 : 7) {
            const uint8_t *data = bytes.data() + align;
            ASSERT_EQ(sim::ethernet_crc(data, length), bitwise(data, length)) << "length " << length << " at +" << align;
        }
    }
}

TEST(Wire, CapturesLoopsBackOrCrossesTheCable) {
    std::vector<std::pair<std::string, sim::Frame>> arrived;
    sim::Wire capture("0000:01:00.0", "capture", "", nullptr);
    sim::Wire plug("0000:01:00.1", "plug", "", nullptr);
    sim::Wire a("0000:01:00.2", "0000:01:00.3", "", nullptr);
    sim::Wire b("0000:01:00.3", "0000:01:00.2", "", nullptr);
    for (sim::Wire *wire : {&capture, &plug, &a, &b}) {
        // The loop's pointer is captured by value because the handler runs after the loop has
        // ended. The capture wire and the plug share the label "other"; the check that nothing
        // arrived after the capture send tells them apart.
        wire->attach([&arrived, &a, &b, wire](sim::Frame frame, bool) {
            arrived.emplace_back(wire == &b ? "b" : wire == &a ? "a" : "other", frame);
        });
    }
    sim::Frame frame(64, 1);
    sim::append_fcs(frame);
    capture.send(frame);
    EXPECT_TRUE(arrived.empty());
    ASSERT_EQ(sim::wire_captured("0000:01:00.0").size(), 1u);
    // The frame was sent with its check sequence, 68 bytes, yet the capture holds the 64 without
    // it.
    EXPECT_EQ(sim::wire_captured("0000:01:00.0")[0], sim::Frame(64, 1));
    plug.send(frame);
    a.send(frame);
    ASSERT_EQ(arrived.size(), 2u);
    EXPECT_EQ(arrived[0].first, "other");
    EXPECT_EQ(arrived[1].first, "b");
    // An injected frame arrives at the named function itself, not at its cable peer, and is given
    // without a check sequence, which the wire adds.
    sim::wire_inject("0000:01:00.2", sim::Frame(64, 2));
    ASSERT_EQ(arrived.size(), 3u);
    EXPECT_EQ(arrived[2].first, "a");
    EXPECT_TRUE(sim::fcs_good(arrived[2].second));
}

TEST(Wire, TheMachineFileNamesTheWire) {
    // The function object, the list and the outer object are left open so that each case can
    // append its own wire key and the closing brackets.
    const std::string base = R"({"functions": [{"location": "0000:06:00.0", "vendor": "C41A", "device": "2D7F", "model": "bare")";
    EXPECT_EQ(sim::parse_machine(base + R"(, "wire": "plug"}]})", "", "test").functions[0].wire, "plug");
    // The peer need not be a function listed in the same file: only 0000:06:00.0 is.
    EXPECT_EQ(sim::parse_machine(base + R"(, "wire": "0000:06:00.1"}]})", "", "test").functions[0].wire, "0000:06:00.1");
    EXPECT_EQ(sim::parse_machine(base + "}]}", "", "test").functions[0].wire, "capture");
    EXPECT_THROW(sim::parse_machine(base + R"(, "wire": "nowhere"}]})", "", "test"), sim::MachineError);
    EXPECT_THROW(sim::parse_machine(base + R"(, "wire": "0000:06:00.0"}]})", "", "test"), sim::MachineError);
}

}  // namespace

}  // namespace sim_ring_engine_test
