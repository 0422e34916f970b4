// The descriptor caches of a 10 Gb MAC as diagnostics read them: each keeps the descriptors the ring engine fetched
// (a fetched descriptor takes the line of its queue's slot: descriptor index modulo the queue's slots).
//
// Second generation on: the receive cache is memory type 1 of the receive DMA memories behind the address register
// 0x2F30 (line number bits 8:0, memory type bits 12:9, dword within the line bits 19:16) and the data register
// 0x2F34; the other memory types (sizes and dwords per line as the table in the .cpp) read 0. Receive cache: 135
// lines of 16 bytes, queue q's slots from line 8q (modulo 135), 8 a queue. The transmit cache: 5120 lines, 40 a
// queue, its line selected by 0x82CC bits 12:0; bit 31 (ready) clears with the write and sets READY_NS later, when
// the line is in 0x82B0-0x82BC.
// First generation: 64 lines a queue both ways, through page registers 0x2F08 (receive, line bits 22:11) and
// 0x7F08 (transmit, line bits 21:11); a write with bit 23 (busy) set loads the line into 0x2F10-0x2F1C or
// 0x7F10-0x7F1C and bit 23 clears READY_NS later.
// Fault "cache_not_ready": the ready bit never sets and the busy bit never clears (nothing is loaded).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

class RegisterFile;

class DescriptorCache10G {
public:
    static constexpr uint32_t DMA_ADDRESS = 0x2F30, DMA_DATA = 0x2F34, TX_SELECT = 0x82CC, TX_DATA = 0x82B0;
    static constexpr uint32_t G1_RX_PAGE = 0x2F08, G1_RX_DATA = 0x2F10, G1_TX_PAGE = 0x7F08, G1_TX_DATA = 0x7F10;
    static constexpr uint64_t READY_NS = 500;
    using Line = std::array<uint32_t, 4>;

    explicit DescriptorCache10G(bool first_generation);
    bool not_ready = false;  // "cache_not_ready"

    void install(RegisterFile &regs);
    // The ring engine fetched descriptor `index` of a queue.
    void fetched(bool transmit, unsigned queue, uint32_t index, const uint8_t *descriptor);
    // Line `line` of a cache as the model holds it.
    Line line(bool transmit, uint32_t line) const;
    uint32_t lines(bool transmit) const { return static_cast<uint32_t>((transmit ? tx_ : rx_).size()); }
    // The dword of receive DMA memory `type` at `index` (0 outside it).
    uint32_t dma_dword(uint32_t type, uint32_t index) const;

private:
    void load(RegisterFile &file, uint32_t select, uint32_t data, bool transmit, uint32_t line, uint32_t done_bit,
              bool done_when_set);

    bool first_;
    std::vector<Line> rx_, tx_;
    uint32_t rx_per_queue_, tx_per_queue_;
};

}  // namespace sim
