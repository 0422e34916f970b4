/*
 * Holds copies of fetched descriptors and shows them through diagnostic registers. fetched() fills
 * a line from the descriptor's bytes; install() registers the hooks of one generation, and a
 * selecting write there goes to load(), which copies the line into four data registers after
 * READY_NS and then flips the done bit. The second generation's receive cache is read directly,
 * with no delay. The hooks capture this object, so it must outlive their use.
 */
#include "descriptor_cache_10g.h"

#include <initializer_list>
#include <iterator>
#include <tuple>

#include "clock.h"
#include "device.h"

namespace sim {

namespace {

// The receive DMA memories by type: size in dwords and dwords per line.
struct DmaMemory {
    uint32_t dwords, per_line;
};
// Indexed by memory type. Row 1 must agree with the second-generation receive cache, 135 lines of
// 4 dwords = 540, because dma_dword() checks its index against this row before reading rx_.
constexpr DmaMemory DMA_MEMORIES[] = {
    {0, 1}, {540, 4}, {336, 7}, {128, 4}, {2304, 9}, {32, 4}, {256, 4}, {2560, 5}, {128, 4}, {0, 1}, {1024, 8}, {256, 8},
};
constexpr uint32_t RX_CACHE_TYPE = 1;
constexpr uint32_t TX_READY = 0x80000000, G1_BUSY = 0x800000;

}  // namespace

DescriptorCache10G::DescriptorCache10G(bool first_generation)
    : first_(first_generation),
      rx_(first_generation ? 64 * 64 : 135),
      tx_(first_generation ? 64 * 64 : 5120),
      rx_per_queue_(first_generation ? 64 : 8),
      tx_per_queue_(first_generation ? 64 : 40) {}

void DescriptorCache10G::fetched(bool transmit, unsigned queue, uint32_t index, const uint8_t *descriptor) {
    std::vector<Line> &cache = transmit ? tx_ : rx_;
    const uint32_t per_queue = transmit ? tx_per_queue_ : rx_per_queue_;
    Line &line = cache[(queue * per_queue + index % per_queue) % cache.size()];
    for (unsigned i = 0; i < 4; ++i) {
        const uint8_t *d = descriptor + 4 * i;
        line[i] = uint32_t{d[0]} | uint32_t{d[1]} << 8 | uint32_t{d[2]} << 16 | uint32_t{d[3]} << 24;
    }
}

DescriptorCache10G::Line DescriptorCache10G::line(bool transmit, uint32_t line) const {
    const std::vector<Line> &cache = transmit ? tx_ : rx_;
    return line < cache.size() ? cache[line] : Line{};
}

uint32_t DescriptorCache10G::dma_dword(uint32_t type, uint32_t index) const {
    if (type != RX_CACHE_TYPE || index >= DMA_MEMORIES[RX_CACHE_TYPE].dwords) return 0;
    return rx_[index / 4][index % 4];
}

void DescriptorCache10G::load(RegisterFile &file, uint32_t select, uint32_t data, bool transmit, uint32_t line,
                              uint32_t done_bit, bool done_when_set) {
    if (not_ready) return;
    // The line is copied when the event fires, so a descriptor fetched into it during the wait is
    // the one shown. The done bit changes last, once all four dwords are in place.
    file.clock().schedule_in(READY_NS, [this, &file, select, data, transmit, line, done_bit, done_when_set] {
        const Line words = this->line(transmit, line);
        for (unsigned i = 0; i < 4; ++i) file.poke(data + 4 * i, words[i]);
        if (done_when_set) file.set_bits(select, done_bit);
        else file.clear_bits(select, done_bit);
    });
}

void DescriptorCache10G::install(RegisterFile &regs) {
    if (first_) {
        for (const auto &[page, data, line_mask, transmit] :
             {std::tuple{G1_RX_PAGE, G1_RX_DATA, 0x7FF800u, false}, std::tuple{G1_TX_PAGE, G1_TX_DATA, 0x3FF800u, true}}) {
            for (uint32_t i = 0; i < 4; ++i) regs.add({.offset = data + 4 * i, .name = "cache data"});
            regs.add({.offset = page, .name = "cache page", .writable = 0xFFFFFFFF,
                      .on_write = [this, page, data, line_mask, transmit](RegisterFile &file, uint32_t, uint32_t value) {
                          if (value & G1_BUSY) load(file, page, data, transmit, (value & line_mask) >> 11, G1_BUSY, false);
                      }});
        }
        return;
    }
    regs.add({.offset = DMA_ADDRESS, .name = "RXDMA address", .writable = 0xFFFFFFFF});
    regs.add({.offset = DMA_DATA, .name = "RXDMA data", .on_read = [this](RegisterFile &file, uint32_t) {
                  const uint32_t address = file.peek(DMA_ADDRESS);
                  const uint32_t type = (address >> 9) & 0xF, line = address & 0x1FF, dword = (address >> 16) & 0xF;
                  if (type >= std::size(DMA_MEMORIES) || dword >= DMA_MEMORIES[type].per_line) return 0u;
                  return dma_dword(type, line * DMA_MEMORIES[type].per_line + dword);
              }});
    for (uint32_t i = 0; i < 4; ++i) regs.add({.offset = TX_DATA + 4 * i, .name = "cache data"});
    regs.add({.offset = TX_SELECT, .name = "TX cache select", .writable = ~TX_READY,
              .on_write = [this](RegisterFile &file, uint32_t, uint32_t value) {
                  // The writable mask keeps the host from changing the ready bit, so it has to be
                  // dropped here before the new load. Lines from 5120 up load zeros.
                  file.clear_bits(TX_SELECT, TX_READY);
                  load(file, TX_SELECT, TX_DATA, true, value & 0x1FFF, TX_READY, true);
              }});
}

}  // namespace sim
