/*
 * Holds packet memory as plain dwords and lays faults over what is read, never over what is
 * stored. A write arms the wrong-once fault and a later read spends it, so the two share that
 * state. The line windows turn one write of an access register into a run of buffer reads or
 * writes, with the data registers as the carrier.
 */
#include "packet_buffer.h"

#include <cstdio>

#include "device.h"
#include "spi_eeprom.h"

namespace sim {

namespace {

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", value);
    return text;
}

}  // namespace

std::vector<FaultSwitch> PacketBuffer::fault_switches() {
    return {{"pb_stuck_bit", FaultSwitch::Kind::Int, 0, INT64_MAX}, {"pb_wrong_once", FaultSwitch::Kind::Int, 0, INT64_MAX}};
}

void PacketBuffer::gather(const FunctionConfig &function) {
    stuck_bit = fault_int(function, "pb_stuck_bit", stuck_bit);
    wrong_once = fault_int(function, "pb_wrong_once", wrong_once);
}

uint32_t PacketBuffer::read(uint32_t index) {
    if (index >= dwords_.size()) {
        log_.push_back("violation pb access " + hex(index) + " past the end");
        return 0xFFFFFFFF;
    }
    ++reads_;
    uint32_t value = dwords_[index];
    // The fault's number counts bits over the whole buffer: 69 is bit 5 of dword 2. Only the
    // returned copy changes, and the log line waits for a read where the stored bit is 0, since
    // otherwise nothing shows.
    if (stuck_bit >= 0 && static_cast<uint64_t>(stuck_bit / 32) == index) {
        const uint32_t bit = 1u << (stuck_bit % 32);
        if ((value & bit) == 0 && !stuck_logged_) {
            log_.push_back("pb stuck bit " + std::to_string(stuck_bit % 32) + " of dword " + hex(index));
            stuck_logged_ = true;
        }
        value |= bit;
    }
    if (wrong_pending_ && static_cast<int64_t>(index) == wrong_once) {
        wrong_pending_ = false;
        wrong_once = -1;  // once in the run
        log_.push_back("pb dword " + hex(index) + " read wrong once");
        value = ~value;
    }
    return value;
}

void PacketBuffer::write(uint32_t index, uint32_t value) {
    if (index >= dwords_.size()) {
        log_.push_back("violation pb access " + hex(index) + " past the end");
        return;
    }
    ++writes_;
    dwords_[index] = value;
    if (static_cast<int64_t>(index) == wrong_once) wrong_pending_ = true;
}

// ---- line windows
void PacketBufferLineWindow::install(RegisterFile &regs, PacketBuffer &buffer) const {
    for (uint32_t k = 0; k < line_bytes / 4; ++k) regs.add({.offset = data + 4 * k, .name = "pb line data", .writable = 0xFFFFFFFF});
    if (ecc != 0) regs.add({.offset = ecc, .name = "pb ecc control", .writable = 0xFFFFFFFF});
    // The handler works on a copy, so this window object may go away after install(). The buffer
    // is held by reference and must outlive the handler.
    const PacketBufferLineWindow window = *this;
    regs.add({.offset = access, .name = "pb line access", .writable = 0xFFFFFFFF,
              .on_write = [window, &buffer](RegisterFile &file, uint32_t, uint32_t value) {
                  // With scale 2 and 16-byte lines, 0x40000120 gives 0x120 / 2 = 0x90, so dwords
                  // 0x24 to 0x27 are loaded. The aligning mask needs line_bytes to be a power of
                  // two.
                  const uint32_t first = ((value & window.address_mask) / window.address_scale) & ~(window.line_bytes - 1);
                  const bool ecc_on = window.ecc != 0 && (file.peek(window.ecc) & 1) != 0;
                  for (uint32_t k = 0; k < window.line_bytes / 4; ++k) {
                      if (value & READ_LINE) {
                          const uint32_t word = buffer.read(first / 4 + k);
                          file.poke(window.data + 4 * k, ecc_on ? 0 : word);
                      }
                      if (value & WRITE_LINE) buffer.write(first / 4 + k, file.peek(window.data + 4 * k));
                  }
              }});
}
// ---- end of line windows

}  // namespace sim
