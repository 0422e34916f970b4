/*
 * Moves security-association entries between data registers, which are plain storage, and the
 * tables. Nothing reaches a table until a command register is written; its handler then copies one
 * entry in one direction. So a store needs the data registers filled before the command, and a
 * load has them read after it. The receive lookup uses the tables alone, joining an SPI entry to
 * its address by index and to the key entry at the same position.
 */
#include "ipsec_tables.h"

#include <cstdio>

#include "device.h"

namespace sim {

namespace {

std::string Line(const char *Format, unsigned A, unsigned B) {
    char text[96];
    std::snprintf(text, sizeof text, Format, A, B);
    return text;
}

}  // namespace

void IpSecTables::install(RegisterFile &regs) {
    // The mask is fixed here, so `command_stuck` must be set before installation for the command
    // bits to stay set; the handlers test it again at each command.
    const uint32_t self_clearing = command_stuck ? 0 : WRITE | READ;
    regs.add({.offset = TX_COMMAND, .name = "IPSTXIDX", .writable = 0xFFFFFFFF, .self_clearing = self_clearing,
              .self_clear_ns = COMMAND_NS,
              .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) { tx_command(file, after); }});
    regs.add({.offset = RX_COMMAND, .name = "IPSRXIDX", .writable = 0xFFFFFFFF, .self_clearing = self_clearing,
              .self_clear_ns = COMMAND_NS,
              .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) { rx_command(file, after); }});
    for (uint32_t offset : {TX_SALT, TX_KEY, TX_KEY + 4, TX_KEY + 8, TX_KEY + 12}) {
        regs.add({.offset = offset, .name = "ipsec tx data", .writable = 0xFFFFFFFF});
    }
    for (uint32_t offset = RX_IP; offset <= RX_MODE; offset += 4) {
        regs.add({.offset = offset, .name = "ipsec rx data", .writable = 0xFFFFFFFF});
    }
}

void IpSecTables::tx_command(RegisterFile &file, uint32_t value) {
    if (command_stuck || (value & (WRITE | READ)) == 0) return;
    // Ten bits give 0-1023, exactly the table's size, so no range check is needed: 0x80000028
    // stores entry 5.
    const unsigned index = (value >> 3) & 0x3FF;
    TxSa &sa = tx_[index];
    // A store wins when both command bits are set.
    if (value & WRITE) {
        sa.salt = file.peek(TX_SALT);
        for (unsigned i = 0; i < 4; ++i) sa.key[i] = file.peek(TX_KEY + 4 * i);
        log_.push_back("ipsec tx store entry " + std::to_string(index));
    } else {
        file.poke(TX_SALT, sa.salt);
        for (unsigned i = 0; i < 4; ++i) file.poke(TX_KEY + 4 * i, sa.key[i]);
    }
}

void IpSecTables::rx_command(RegisterFile &file, uint32_t value) {
    if (command_stuck || (value & (WRITE | READ)) == 0) return;
    // For example 0x8000002C names table 2, entry 5, and stores it.
    const unsigned table = (value >> 1) & 0x3, index = (value >> 3) & 0x3FF;
    const bool store = (value & WRITE) != 0;
    switch (table) {
    case 1: {
        // The index field reaches 1023 but this table has 128 entries, so the check must come
        // before the array is touched.
        if (index >= IPS) {
            log_.push_back(Line("violation ipsec rx ip index %u beyond %u", index, IPS));
            return;
        }
        for (unsigned i = 0; i < 4; ++i) {
            if (store) ip_[index][i] = file.peek(RX_IP + 4 * i);
            else file.poke(RX_IP + 4 * i, ip_[index][i]);
        }
        break;
    }
    case 2: {
        SpiEntry &entry = spi_[index];
        if (store) {
            entry.spi = file.peek(RX_SPI);
            entry.ip_index = file.peek(RX_IP_INDEX);
        } else {
            file.poke(RX_SPI, entry.spi);
            file.poke(RX_IP_INDEX, entry.ip_index);
        }
        break;
    }
    case 3: {
        KeyEntry &entry = keys_[index];
        if (store) {
            for (unsigned i = 0; i < 4; ++i) entry.key[i] = file.peek(RX_KEY + 4 * i);
            entry.salt = file.peek(RX_SALT);
            entry.mode = file.peek(RX_MODE);
        } else {
            for (unsigned i = 0; i < 4; ++i) file.poke(RX_KEY + 4 * i, entry.key[i]);
            file.poke(RX_SALT, entry.salt);
            file.poke(RX_MODE, entry.mode);
        }
        break;
    }
    default: log_.push_back(Line("violation ipsec rx command names table %u (entry %u)", table, index)); return;
    }
    if (store) log_.push_back(Line("ipsec rx store table %u entry %u", table, index));
}

int IpSecTables::find_rx(const std::array<uint32_t, 4> &ip, uint32_t spi, bool ipv6) const {
    for (unsigned i = 0; i < SAS; ++i) {
        const SpiEntry &entry = spi_[i];
        // SPI 0 is refused because unused entries hold it. The IP index is stored as written, so
        // its range is checked before it selects an address.
        if (entry.spi != spi || spi == 0 || entry.ip_index >= IPS || ip_[entry.ip_index] != ip) continue;
        if (ipv6 && !(keys_[i].mode & 0x10)) continue;
        // An entry without the valid bit does not end the search; a later one may still match, and
        // the lowest valid index wins.
        if (keys_[i].mode & 0x1) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace sim
