/*
 * Backs the packet-buffer and descriptor-cache windows with plain memory that register handlers
 * read and write. Packet buffers are a sparse map of 16-byte lines, reached either by loading the
 * data registers and then writing the control register, or through a paged window of dwords; both
 * ways go through line() and store() and so see the same contents. The descriptor caches are
 * filled by fetched() and read back through their own windows. The handlers keep a pointer to the
 * object that installed them, so it must outlive their use.
 */
#include "fifo_memory.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <utility>

#include "device.h"

namespace sim {

namespace {

// Puts the select above bit 31 and drops the low four address bits, so the byte addresses within
// one line share an entry: select 1 with address 0x1238 gives 0x100001230.
uint64_t key(unsigned select, uint32_t address) {
    return static_cast<uint64_t>(select) << 32 | (address & FifoMemory::LINE_ADDRESS);
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%05X", value);
    return text;
}

}  // namespace

// Answers a zero line when the map has no entry and adds none, so reading does not grow the map.
FifoMemory::Line FifoMemory::line(unsigned select, uint32_t address) const {
    const auto found = lines_.find(key(select, address));
    return found == lines_.end() ? Line{} : found->second;
}

void FifoMemory::store(unsigned select, uint32_t address, const Line &line) { lines_[key(select, address)] = line; }

void FifoMemory::install(RegisterFile &regs, uint32_t rxpbs_reset, std::vector<std::string> &log) {
    regs.add({.offset = RXPBS, .name = "RXPBS", .reset = rxpbs_reset, .writable = 0xFFFFFFFF});
    regs.add({.offset = TXPBS, .name = "TXPBS", .writable = 0xFFFFFFFF});
    for (uint32_t k = 0; k < 4; ++k) regs.add({.offset = DATA + 4 * k, .name = "FIFO_DATA", .writable = 0xFFFFFFFF});
    regs.add({.offset = CONTROL, .name = "FIFO_CONTROL", .writable = 0xFFFFFFFF,
              .on_write = [this, &log](RegisterFile &file, uint32_t, uint32_t after) {
                  const unsigned select = (after >> SELECT_SHIFT) & 0x3;
                  const uint32_t address = after & LINE_ADDRESS;
                  // The read runs before the write. With both bits set, the data registers are
                  // first overwritten with the stored line, and the write then stores that same
                  // line back.
                  if (after & READ_LINE) {
                      const Line stored = line(select, address);
                      for (uint32_t k = 0; k < 4; ++k) file.poke(DATA + 4 * k, stored[k]);
                  }
                  if (after & WRITE_LINE) {
                      Line written{};
                      for (uint32_t k = 0; k < 4; ++k) written[k] = file.peek(DATA + 4 * k);
                      store(select, address, written);
                      log.push_back("fifo write " + std::to_string(select) + " " + hex(address));
                  }
              }});
}

void FifoMemory::install_paged(RegisterFile &regs, unsigned port) {
    regs.add({.offset = PAGE, .name = "FIFO_PAGE", .writable = 0x3F});
    // Where byte `offset` of the window lies: the memory (0 receive, 1 transmit) and the byte address in it.
    auto locate = [port](RegisterFile &file, uint32_t offset) {
        // The split is read at each access, so a new allocation moves the window at once. With 34
        // KB receive and 20 KB transmit, port 1, page 8 and offset 0x800 give byte 34816, which
        // equals the receive size and is therefore transmit byte 20480 + 0.
        const uint32_t allocation = file.peek(ALLOCATION);
        const uint32_t rx = (allocation & 0x3FF) * 1024, tx = (allocation >> 16) * 1024;
        const uint32_t byte = (file.peek(PAGE) & 0x3F) * PAGE_BYTES + offset;
        return byte < rx ? std::pair<unsigned, uint32_t>{0, port * rx + byte}
                         : std::pair<unsigned, uint32_t>{1, port * tx + (byte - rx)};
    };
    for (uint32_t offset = 0; offset < PAGE_BYTES; offset += 4) {
        regs.add({.offset = PAGED_WINDOW + offset, .name = "FIFO_WINDOW", .writable = 0xFFFFFFFF,
                  .on_read = [this, locate, offset](RegisterFile &file, uint32_t) {
                      const auto [select, address] = locate(file, offset);
                      return dword(select, address);
                  },
                  .on_write = [this, locate, offset](RegisterFile &file, uint32_t, uint32_t after) {
                      const auto [select, address] = locate(file, offset);
                      // A window register covers one dword of a line, so the whole line is
                      // fetched, one element replaced and the line stored again; the other three
                      // dwords keep their values.
                      Line stored = line(select, address);
                      stored[(address >> 2) & 3] = after;
                      store(select, address, stored);
                  }});
    }
}

void DescriptorCache::fetched(bool transmit, unsigned port, unsigned queue, uint32_t index,
                              const uint8_t descriptor[16]) {
    // A receive queue has 256 / 16 = 16 slots and a transmit queue 24. Transmit descriptor 30 of
    // queue 2 on port 1 takes slot 6, at dword 768 + 192 + 24 = 984.
    const uint32_t queue_bytes = transmit ? TX_QUEUE_BYTES : RX_QUEUE_BYTES;
    const uint32_t slot = index % (queue_bytes / 16);
    const uint32_t first = port * PORT_DWORDS + queue * (queue_bytes / 4) + slot * 4;
    std::array<uint32_t, DWORDS> &cache = transmit ? tx_ : rx_;
    if constexpr (std::endian::native == std::endian::little) {
        if (const uint32_t at = first % DWORDS; at + 4 <= DWORDS) {
            std::memcpy(&cache[at], descriptor, 16);  // the four dwords as stored, little-endian
            return;
        }
    }
    // Builds each dword from its bytes by shifting, which gives the same values as the copy above
    // on a host of the other byte order.
    for (uint32_t k = 0; k < 4; ++k) {
        uint32_t value = 0;
        for (uint32_t b = 0; b < 4; ++b) value |= static_cast<uint32_t>(descriptor[4 * k + b]) << (8 * b);
        cache[(first + k) % DWORDS] = value;
    }
}

void DescriptorCache::install(RegisterFile &regs) {
    for (const bool transmit : {false, true}) {
        const uint32_t page = transmit ? TX_PAGE : RX_PAGE;
        const uint32_t window = transmit ? TX_WINDOW : RX_WINDOW;
        regs.add({.offset = page, .name = transmit ? "TDCACHE_PAGE" : "RDCACHE_PAGE", .writable = 0xFFFFFFFF});
        for (uint32_t d = 0; d < WINDOW_DWORDS; ++d) {
            regs.add({.offset = window + 4 * d, .name = "DCACHE",
                      .on_read = [this, transmit, page, d](RegisterFile &file, uint32_t) {
                          // The page is looked up at read time, so one set of window registers
                          // serves all four quarters: page 2 with d = 5 shows dword 2053.
                          return dword(transmit, (file.peek(page) & 0x3) * WINDOW_DWORDS + d);
                      }});
        }
    }
}

}  // namespace sim
