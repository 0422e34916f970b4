/*
 * Models a packet filter that drops IPv4 frames by source or destination address. install()
 * publishes the registers of one of two kinds: the m115 kind keeps its entries in the register
 * file itself, the other behind a command, address and data window that fills a private map.
 * value() hides that difference, so pass() judges a frame the same way for both. Until install()
 * has run, the m115 kind reads every entry as 0 and lets all frames through.
 */
#include "circuit_breaker.h"

#include <cstdio>
#include <iterator>

#include "device.h"
#include "spi_eeprom.h"  // fault_bool

namespace sim {

namespace {

constexpr unsigned ENTRIES = 20;
// The two maps are parallel: an index means the same entry in both. pass() uses entry 0 for the
// enables, 4, 6 and 7 for transmit and 12, 14 and 15 for receive.
constexpr uint32_t M115_MAP[ENTRIES] = {0x0A000, 0x0A010, 0x0A040, 0x0A0C0, 0x0A800, 0x0A880, 0x0A8C0,
                                        0x0A940, 0x0A9C0, 0x0AA40, 0x0AAC0, 0x0AB40, 0x0AC00, 0x0AC80,
                                        0x0ACC0, 0x0AD40, 0x0ADC0, 0x0AE40, 0x0AEC0, 0x0AF40};
constexpr uint32_t CHIPSET_MAP[ENTRIES] = {0x01000, 0x01100, 0x01200, 0x01300, 0x02000, 0x02100, 0x02200,
                                           0x02300, 0x02400, 0x02500, 0x02600, 0xFFFFF, 0x03000, 0x03100,
                                           0x03200, 0x03300, 0x03400, 0x03500, 0x03600, 0xFFFFF};
constexpr uint32_t M115_FIRST = 0x0A000, M115_LAST = 0x0AFFC;

// The m115 kind's register groups: what each bit is. A group's writable bits and the bits that always read 1; every
// other register of the range is read/write.
struct Group {
    // The registers of a group lie 4 bytes apart: offset 0x0A040 with count 32 covers 0x0A040 to
    // 0x0A0BC.
    uint32_t offset, count, writable, ones;
};
constexpr Group M115_GROUPS[] = {
    {0x0A87C, 1, 0x0000000E, 0x1},  {0x0AC7C, 1, 0x0000000E, 0x1},  {0x0A040, 32, 0x00001003, 0},
    {0x0A0C0, 31, 0xFFFFFFFF, 0},   {0x0A800, 31, 0x0303037F, 0},   {0x0A8C0, 31, 0xFFFFFFFF, 0},
    {0x0A940, 31, 0x8000003F, 0},   {0x0A9C0, 31, 0xFFFFFFFF, 0},   {0x0AA40, 31, 0x000000FF, 0},
    {0x0AAC0, 31, 0x0000003F, 0},   {0x0AB40, 31, 0x00000FFF, 0},   {0x0AC00, 31, 0x0303037F, 0},
    {0x0ACC0, 31, 0xFFFFFFFF, 0},   {0x0AD40, 31, 0x8000003F, 0},   {0x0ADC0, 31, 0xFFFFFFFF, 0},
    {0x0AE40, 31, 0x000000FF, 0},   {0x0AEC0, 31, 0x0000003F, 0},   {0x0AF40, 31, 0x00000FFF, 0},
};

constexpr uint32_t RULE_VALID = 0x1, RULE_BLOCK = 0x4, RULE_ADDRESS = 0x200, RULE_FIELD = 0x30000;
constexpr uint32_t FIELD_SOURCE = 0x10000, FIELD_DESTINATION = 0x20000;
constexpr uint32_t CMD_READ = 1, CMD_WRITE = 3;

// Reads network byte order; the caller makes sure that four bytes are there.
uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%05X", value);
    return text;
}

}  // namespace

CircuitBreaker::CircuitBreaker(Kind kind, bool firmware_enables, Faults faults, std::vector<std::string> &log)
    : kind_(kind), enables_(firmware_enables && !faults.diagnostics_off), faults_(faults), log_(log) {}

std::vector<FaultSwitch> CircuitBreaker::fault_switches() {
    return {{"cb_diagnostics_off", FaultSwitch::Kind::Bool},
            {"cb_forwards_blocked", FaultSwitch::Kind::Bool},
            {"cb_indirect_never_done", FaultSwitch::Kind::Bool}};
}

CircuitBreaker::Faults CircuitBreaker::faults_of(const FunctionConfig &function) {
    return {fault_bool(function, "cb_diagnostics_off"), fault_bool(function, "cb_forwards_blocked"),
            fault_bool(function, "cb_indirect_never_done")};
}

// k is not checked and must stay below ENTRIES. The result is a register offset for the m115 kind
// and a key into indirect_ for the other.
uint32_t CircuitBreaker::entry(unsigned k) const { return (kind_ == Kind::M115 ? M115_MAP : CHIPSET_MAP)[k]; }

void CircuitBreaker::install(RegisterFile &regs) {
    // Only the pointer is kept, so the register file has to outlive its use by value().
    regs_ = &regs;
    if (kind_ == Kind::M115) {
        regs.add({.offset = DIAGNOSTICS, .name = "CB_DIAGNOSTICS", .reset = enables_ ? DIAGNOSTICS_ON : 0u,
                  .writable = 0xFFFFFFF7});
        // The whole range is first made plain read/write, sparing registers already present. The
        // groups and entry 0 are then added at the same offsets with their own masks and resets,
        // so this order matters.
        for (uint32_t offset = M115_FIRST; offset <= M115_LAST; offset += 4) {
            if (regs.find(offset) == nullptr) regs.add({.offset = offset, .name = "CB", .writable = 0xFFFFFFFF});
        }
        for (const Group &group : M115_GROUPS) {
            for (uint32_t i = 0; i < group.count; ++i)
                regs.add({.offset = group.offset + 4 * i, .name = "CB", .reset = group.ones,
                          .writable = group.writable});
        }
        // Entry 0: the enables, set by the firmware when it hands the breaker's diagnostics to the host.
        regs.add({.offset = M115_MAP[0], .name = "CB_ENABLE", .reset = enables_ ? 0x3u : 0u, .writable = 0xFFFFFFFF});
        return;
    }
    // Writing the command does the access at once, so the address, and for a store the write data,
    // must be in place beforehand.
    regs.add({.offset = COMMAND, .name = "CB_COMMAND", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) { indirect_command(file, after); }});
    regs.add({.offset = ADDRESS, .name = "CB_ADDRESS", .writable = 0xFFFFFFFF});
    regs.add({.offset = READ_DATA, .name = "CB_READ_DATA"});
    regs.add({.offset = WRITE_DATA, .name = "CB_WRITE_DATA", .writable = 0xFFFFFFFF});
}

void CircuitBreaker::indirect_command(RegisterFile &file, uint32_t command) {
    // Done is dropped first and comes back only after a completed access. Under the never-done
    // fault, or with command code 0 or 2, it stays clear.
    file.poke(COMMAND, command & ~DONE);
    if (faults_.indirect_never_done) return;
    const uint32_t offset = file.peek(ADDRESS);
    switch (command & 0x3) {
    case CMD_READ: file.poke(READ_DATA, value(offset)); break;
    case CMD_WRITE: store(offset, file.peek(WRITE_DATA)); break;
    default: log_.push_back("violation circuit-breaker command " + hex(command)); return;
    }
    file.poke(COMMAND, (command & ~DONE) | DONE);
}

void CircuitBreaker::store(uint32_t offset, uint32_t value) {
    // Without diagnostics the chipset kind's entry 0 keeps no enable bit.
    if (offset == CHIPSET_MAP[0] && faults_.diagnostics_off) value &= ~0x3u;
    indirect_[offset] = value;
}

uint32_t CircuitBreaker::value(uint32_t offset) const {
    if (kind_ == Kind::M115) return regs_ != nullptr ? regs_->peek(offset) : 0;
    // An offset never stored reads 0, so the enables are off until the host writes them through
    // the window.
    auto it = indirect_.find(offset);
    return it == indirect_.end() ? 0 : it->second;
}

// True lets the frame through. Every doubtful case passes: a frame is dropped only if the enables,
// a valid address rule, the address match and the block bit all agree.
bool CircuitBreaker::pass(const Frame &frame, bool receive) const {
    if ((value(entry(0)) & 0x3) != 0x3) return true;
    // Only the first rule of each direction is consulted, the one at the entry's own offset.
    const uint32_t control = value(entry(receive ? 12 : 4));
    if (!(control & RULE_VALID) || !(control & RULE_ADDRESS)) return true;
    // IPv4 only, a VLAN tag skipped.
    size_t l3 = 14;
    if (frame.size() >= 18 && frame[12] == 0x81 && frame[13] == 0x00) l3 = 18;
    // Twenty bytes are the shortest IPv4 header, which also keeps both address reads below inside
    // the frame. The EtherType is the two bytes just before the header, with or without a tag.
    if (frame.size() < l3 + 20 || frame[l3 - 2] != 0x08 || frame[l3 - 1] != 0x00) return true;
    const uint32_t field = control & RULE_FIELD;
    // Exactly one of the two field bits must be set; with neither or both, the rule applies to
    // nothing.
    if (field != FIELD_SOURCE && field != FIELD_DESTINATION) return true;
    const uint32_t address = be32(&frame[l3 + (field == FIELD_SOURCE ? 12 : 16)]);
    const uint32_t rule = value(entry(receive ? 14 : 6));
    const uint32_t prefix = value(entry(receive ? 15 : 7)) & 0x3F;
    // A prefix of 24 gives 0xFFFFFF00. Zero gives an empty mask that matches every address, and 32
    // to 63 compare all bits; handling 32 and up apart avoids an undefined shift.
    const uint32_t mask = prefix == 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
    if ((address & mask) != (rule & mask)) return true;
    // A matching rule without the block bit lets the frame pass, and so does the forwards_blocked
    // fault, with nothing logged.
    if (!(control & RULE_BLOCK) || faults_.forwards_blocked) return true;
    log_.push_back(receive ? "cb block receive" : "cb block transmit");
    return false;
}

}  // namespace sim
