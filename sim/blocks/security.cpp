/*
 * Keeps the IPsec receive and transmit tables and gives the host register access to them. Receive
 * entries pass through one staged entry: the data registers read and write it, a control write
 * with the valid bit copies it into a free slot, and a read command copies a slot back into it. A
 * host therefore fills the data registers first and writes RXSACTL last. Transmit registers have
 * no staging and work at once on the slot that TXIDX names.
 */
#include "security.h"

#include <cstdio>
#include <utility>

#include "clock.h"
#include "device.h"

namespace sim {

namespace {

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

unsigned SecurityEngines::used() const {
    unsigned count = 0;
    for (const RxSa &sa : rx_) count += sa.valid ? 1 : 0;
    return count;
}

// Scans from slot 0 and returns the first match, so of duplicate entries the lowest slot counts.
// Entries flagged IPv6 are passed over, and an IPv4 address is expected in the last of the four
// address words.
int SecurityEngines::find_rx(uint32_t spi, uint32_t destination, bool esp) const {
    constexpr uint32_t ESP = 0x4, IPV6 = 0x10;
    for (unsigned slot = 0; slot < SAS; ++slot) {
        const RxSa &sa = rx_[slot];
        if (sa.valid && !(sa.flags & IPV6) && ((sa.flags & ESP) != 0) == esp && sa.spi == spi && sa.ip[3] == destination)
            return static_cast<int>(slot);
    }
    return -1;
}

// A write with the valid bit stores the staged SA in the first free slot; one without it removes the SA the last
// read command loaded.
void SecurityEngines::store_rx(RegisterFile &regs, uint32_t control) {
    // Set before the valid bit is looked at, so a removing write also changes the flags that
    // RXSACTL reads back.
    staged_.flags = control & FLAGS;
    if (control & VALID) {
        for (unsigned slot = 0; slot < SAS; ++slot) {
            if (rx_[slot].valid) continue;
            rx_[slot] = staged_;
            // The staged entry may come from a read of an empty slot, whose valid flag is false,
            // so the flag is set here.
            rx_[slot].valid = true;
            // The new slot now counts as the last one read: RXSACTL reports it valid, and a
            // removing write without a read command in between takes this one.
            last_read_ = static_cast<int>(slot);
            busy_until_ = clock_.now_ns() + STORE_NS;
            log_.push_back("ipsec rx sa " + std::to_string(slot) + " stored salt " + hex(staged_.salt) + " spi " +
                           hex(staged_.spi) + " flags " + hex(staged_.flags));
            return;
        }
        log_.push_back("ipsec rx table full");
        return;
    }
    // -1 means that nothing has been read or stored since the start or the last delete-all; the
    // slot left in RXIDX serves instead, masked to stay within the 256 entries.
    const int index = last_read_ >= 0 ? last_read_ : static_cast<int>(regs.peek(RXIDX) & 0xFF);
    if (rx_[static_cast<unsigned>(index)].valid) delete_rx(static_cast<unsigned>(index));
}

void SecurityEngines::delete_rx(unsigned index) {
    rx_[index] = RxSa{};
    log_.push_back("ipsec rx sa " + std::to_string(index) + " deleted");
}

void SecurityEngines::install(RegisterFile &regs, uint32_t ipsctl_writable) {
    // The read command (bit 31) loads slot bits 7:0 into the data registers; only the slot stays stored.
    regs.add({.offset = RXIDX, .name = "IPSRXIDX", .writable = READ_COMMAND | 0xFF,
              .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                  const unsigned slot = after & 0xFF;
                  if (after & READ_COMMAND) {
                      staged_ = rx_[slot];
                      last_read_ = static_cast<int>(slot);
                  }
                  file.poke(RXIDX, slot);
              }});
    regs.add({.offset = RXSALT, .name = "IPSRXSALT", .writable = 0xFFFFFFFF,
              .on_read = [this](RegisterFile &, uint32_t) { return staged_.salt; },
              .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { staged_.salt = after; }});
    regs.add({.offset = RXSPI, .name = "IPSRXSPI", .writable = 0xFFFFFFFF,
              .on_read = [this](RegisterFile &, uint32_t) { return staged_.spi; },
              .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { staged_.spi = after; }});
    for (unsigned w = 0; w < 4; ++w) {
        regs.add({.offset = RXKEY + 4 * w, .name = "IPSRXKEY", .writable = 0xFFFFFFFF,
                  .on_read = [this, w](RegisterFile &, uint32_t) { return staged_.key[w]; },
                  .on_write = [this, w](RegisterFile &, uint32_t, uint32_t after) { staged_.key[w] = after; }});
        regs.add({.offset = RXIPADDR + 4 * w, .name = "IPSRXIPADDR", .writable = 0xFFFFFFFF,
                  .on_read = [this, w](RegisterFile &, uint32_t) { return staged_.ip[w]; },
                  .on_write = [this, w](RegisterFile &, uint32_t, uint32_t after) { staged_.ip[w] = after; }});
    }
    regs.add({.offset = RXSACTL, .name = "IPSRXSACTL", .writable = 0xFFFFFFFF,
              .on_read = [this](RegisterFile &, uint32_t) {
                  const bool valid = last_read_ >= 0 && rx_[static_cast<unsigned>(last_read_)].valid;
                  const bool busy = busy_stuck || clock_.now_ns() < busy_until_;
                  // Three valid entries, a valid last slot, flags 0x4 and no store running read as
                  // 0x40000304. A full table counts 256, which takes bits 16:8.
                  return (busy ? BUSY : 0) | (valid ? VALID : 0) | (used() << COUNT_SHIFT) | staged_.flags;
              },
              .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                  // An early write is logged and then carried out like any other.
                  if (busy_stuck || clock_.now_ns() < busy_until_)
                      log_.push_back("violation ipsec rx table written while busy");
                  store_rx(file, after);
              }});
    regs.add({.offset = IPSCTL, .name = "IPSCTL", .writable = ipsctl_writable | DELETE_ALL,
              .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                  if (after & DELETE_ALL) {
                      // Only the receive table is emptied; the transmit entries and the staged
                      // entry stay.
                      for (unsigned slot = 0; slot < SAS; ++slot) rx_[slot] = RxSa{};
                      last_read_ = -1;
                      log_.push_back("ipsec delete all");
                  }
                  file.poke(IPSCTL, after & ~DELETE_ALL);
              }});
    regs.add({.offset = TXIDX, .name = "IPSTXIDX", .writable = 0xFF});
    regs.add({.offset = TXSALT, .name = "IPSTXSALT", .writable = 0xFFFFFFFF,
              .on_read = [this](RegisterFile &file, uint32_t) { return tx_[file.peek(TXIDX) & 0xFF].salt; },
              .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                  const unsigned slot = file.peek(TXIDX) & 0xFF;
                  tx_[slot].salt = after;
                  log_.push_back("ipsec tx sa " + std::to_string(slot) + " salt " + hex(after));
              }});
    for (unsigned w = 0; w < 4; ++w) {
        regs.add({.offset = TXKEY + 4 * w, .name = "IPSTXKEY", .writable = 0xFFFFFFFF,
                  .on_read = [this, w](RegisterFile &file, uint32_t) { return tx_[file.peek(TXIDX) & 0xFF].key[w]; },
                  .on_write = [this, w](RegisterFile &file, uint32_t, uint32_t after) {
                      tx_[file.peek(TXIDX) & 0xFF].key[w] = after;
                  }});
    }
}

}  // namespace sim
