// The interrupt block and the packet-buffer memory, on the "regtest" model: causes, masks, the messages they
// write into DMA memory through the function's MSI capability or MSI-X table, and the blocks' fault switches.
#include <algorithm>
#include <cstring>

#include "interrupts.h"
#include "packet_buffer.h"
#include "pcibus.h"
#include "pcitest.h"
#include "platform.h"
#include "regtest.h"
#include "simtest.h"

namespace sim_interrupts_test {

namespace {

using sim::RegTest;
using simtest::SimTest;

// Drives the interrupt causes and masks of one emulated function and checks which messages land in
// a cleared page of DMA memory. Load builds the function and clears the first slots, so it has to
// come first in a test. Registers are reached through BAR 0 and MSI is set up through
// configuration space. The MSI-X table is written at its bus address. Results are then read from
// the slots, the registers and the function's log.
constexpr const char *kAt = "0000:01:00.0";
constexpr uint64_t kPage = 0x80001000;  // inside the DMA arena

class InterruptBlock : public SimTest {
protected:
    // The faults text is pasted in as a raw JSON object. The slots are zeroed after the load so
    // that a slot still reading 0 means no message arrived there.
    void Load(const std::string &faults = "{}") {
        sim::load_machine(pcitest::machine({R"("location": "0000:01:00.0", "vendor": "7357", "device": "2468",
            "model": "regtest", "bars": [{"type": "mem32", "size": "0x20000"}], "msix": {"bar": 0, "offset": "0x8000"},
            "faults": )" + faults}));
        std::memset(sim::dma_memory(kPage, 64), 0, 64);
    }
    static uint32_t read(uint32_t offset) { return sim::register_read(kAt, 0, offset); }
    static void write(uint32_t offset, uint32_t value) { sim::register_write(kAt, 0, offset, value); }
    // Slot n is the dword at kPage + 4 * n. MSI tests aim at slot 0, and the MSI-X test gives
    // vectors 1 and 2 the slots of their numbers.
    static uint32_t slot(unsigned n) {
        uint32_t value = 0;
        std::memcpy(&value, static_cast<uint8_t *>(sim::dma_memory(kPage, 64)) + 4 * n, 4);
        return value;
    }
    // Fills in the low and high address and the data of the 64-bit MSI layout, and sets the enable
    // bit in message control at 0x52 last, so that no message can leave with a half-written
    // target.
    static void enable_msi(uint16_t data) {
        sim::config_write(kAt, 0x54, static_cast<uint32_t>(kPage));
        sim::config_write(kAt, 0x58, 0);
        sim::config_write(kAt, 0x5C, data, 2);
        sim::config_write(kAt, 0x52, 0x0001, 2);
    }
};

TEST_F(InterruptBlock, CausesSetClearOnReadAndMaskBitsAddUp) {
    Load();
    write(RegTest::ICS, 0x5);
    EXPECT_EQ(read(RegTest::ICR), 0x5u);
    EXPECT_EQ(read(RegTest::ICR), 0u);
    // Writes to IMS add bits and writes to IMC take them away: 0x3 and 0x10 give 0x13, and
    // removing 0x1 leaves 0x12.
    write(RegTest::IMS, 0x3);
    write(RegTest::IMS, 0x10);
    EXPECT_EQ(read(RegTest::IMS), 0x13u);
    write(RegTest::IMC, 0x1);
    EXPECT_EQ(read(RegTest::IMS), 0x12u);
    EXPECT_EQ(sim::regtest_interrupts(kAt).messages(), 0u);  // neither MSI nor MSI-X enabled
}

TEST_F(InterruptBlock, AnUnmaskedCauseWritesTheMsiMessage) {
    Load();
    enable_msi(0xBEEF);
    write(RegTest::ICS, 0x4);  // masked: nothing
    EXPECT_EQ(slot(0), 0u);
    write(RegTest::IMS, 0x4);  // the pending cause is enabled: its message goes now
    EXPECT_EQ(slot(0), 0xBEEFu);
    // The next message carries the same data, so the slot must be cleared for its arrival to be
    // seen.
    std::memset(sim::dma_memory(kPage, 4), 0, 4);
    write(RegTest::ICS, 0x4);
    EXPECT_EQ(slot(0), 0xBEEFu);
    // One message came from unmasking the pending cause and one from setting the cause again. The
    // masked write before them sent none.
    EXPECT_EQ(sim::regtest_interrupts(kAt).messages(), 2u);
    const auto log = sim::regtest_log(kAt);
    EXPECT_NE(std::find(log.begin(), log.end(), "irq msi 0x80001000 = 0xbeef"), log.end());
}

TEST_F(InterruptBlock, MsixVectorsTakeTheirCauseAndRespectTheirMasks) {
    Load();
    // Vectors 1 and 2 point at slots 1 and 2; vector 2 stays masked. The table is the platform's: written on the bus.
    const uint64_t table = sim::pci_function(kAt).bars[0].address + 0x8000;
    auto bus_write = [](uint64_t physical, uint32_t value) { sim::platform().pci->memory_write(physical, 4, value); };
    for (unsigned v : {1u, 2u}) {
        // Table entries are 16 bytes long, with the address at 0, the data at 8 and the vector
        // control at 12. Vector 1 thus writes 0x101 to slot 1.
        bus_write(table + 16 * v, static_cast<uint32_t>(kPage + 4 * v));
        bus_write(table + 16 * v + 8, 0x100 + v);
    }
    // Bit 0 of the vector control is the mask. It is cleared for vector 1 only.
    bus_write(table + 16 * 1 + 12, 0);
    sim::config_write(kAt, 0x72, 0x8000, 2);
    enable_msi(0xBEEF);  // MSI-X wins while it is enabled
    write(RegTest::IMS, 0xFFFFFFFF);
    // 0x6 sets causes 1 and 2, which go to the vectors of the same numbers. Slot 0 is the MSI
    // target, so its staying 0 shows that MSI was not used.
    write(RegTest::ICS, 0x6);
    EXPECT_EQ(slot(0), 0u);
    EXPECT_EQ(slot(1), 0x101u);
    EXPECT_EQ(slot(2), 0u);
    const auto log = sim::regtest_log(kAt);
    EXPECT_NE(std::find(log.begin(), log.end(), "irq msix 2 masked"), log.end());
}

TEST_F(InterruptBlock, FaultSwitchesDropMessagesAndHoldACauseClear) {
    Load(R"({"irq_no_message": true, "irq_stuck_cause": 3})");
    enable_msi(0xBEEF);
    write(RegTest::IMS, 0xFF);
    write(RegTest::ICS, 0x9);
    // 0x9 is causes 0 and 3. Cause 3 is held clear by the fault switch, which leaves 0x1.
    EXPECT_EQ(read(RegTest::ICR), 0x1u);
    EXPECT_EQ(slot(0), 0u);
    const auto log = sim::regtest_log(kAt);
    EXPECT_NE(std::find(log.begin(), log.end(), "irq message dropped (no_message)"), log.end());
}

TEST_F(InterruptBlock, AMessageOutsideDmaMemoryIsAViolation) {
    Load();
    enable_msi(0x1);
    // Replaces the low address set by enable_msi with one outside the DMA arena.
    sim::config_write(kAt, 0x54, 0x1000);
    write(RegTest::IMS, 0x1);
    write(RegTest::ICS, 0x1);
    const auto log = sim::regtest_log(kAt);
    EXPECT_NE(std::find(log.begin(), log.end(), "violation irq message to 0x1000 outside DMA memory"), log.end());
}

TEST_F(InterruptBlock, PacketBufferThroughItsWindowWithItsFaults) {
    Load(R"({"pb_bytes": 64, "pb_stuck_bit": 33, "pb_wrong_once": 5})");
    EXPECT_EQ(read(RegTest::PBSIZE), 64u);
    // The rows run in order on one loaded function, and each is written once and read twice. Stuck
    // bit 33 is bit 33 - 32 = 1 of dword 1. The last row depends on the third having used up the
    // single wrong read, which returned the inverted value.
    const struct {
        uint32_t index, written, first, second;
    } cases[] = {
        {0, 0x12345678, 0x12345678, 0x12345678},
        {1, 0x00000000, 0x00000002, 0x00000002},  // bit 1 of dword 1 stuck at 1
        {5, 0xA5A5A5A5, 0x5A5A5A5A, 0xA5A5A5A5},  // wrong once
        {5, 0x11111111, 0x11111111, 0x11111111},  // and only once
    };
    for (const auto &c : cases) {
        write(RegTest::WINDOW + 4 * c.index, c.written);
        EXPECT_EQ(read(RegTest::WINDOW + 4 * c.index), c.first) << c.index;
        EXPECT_EQ(read(RegTest::WINDOW + 4 * c.index), c.second) << c.index;
    }
    // 64 bytes are dwords 0 to 15, so index 16 is the first one outside and reads as all ones.
    EXPECT_EQ(read(RegTest::WINDOW + 4 * 16), 0xFFFFFFFFu);
    const auto log = sim::regtest_log(kAt);
    EXPECT_NE(std::find(log.begin(), log.end(), "violation pb access 0x10 past the end"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "pb dword 0x5 read wrong once"), log.end());
}

}  // namespace

}  // namespace sim_interrupts_test
