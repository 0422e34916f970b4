/*
 * Runs a PHY as a table of registers whose hooks turn stored bits into resets, negotiations and
 * link changes, with the delayed endings scheduled on the virtual clock. A bus command is decoded
 * by MdioBus and reaches read or write of the addressed PHY; a write's hook may then start a reset
 * or a negotiation. Both work through set_link, the one place that changes the speed and tells the
 * owner. The PHY's own code uses peek and poke, which bypass hooks and the write record. Bus
 * commands take effect at once, and only their busy bit follows the clock.
 */
#include "clause45_phy.h"

#include "mdio_phy.h"

#include <cstdio>

#include "clock.h"

namespace sim {

namespace {

constexpr uint16_t CONTROL_RESET = 0x8000, CONTROL_LOW_POWER = 0x0800;
constexpr uint16_t AN_RESTART = 0x0200, AN_ENABLE = 0x1000;
constexpr uint16_t AN_STATUS_LINK = 0x0004, AN_STATUS_COMPLETE = 0x0020;
constexpr uint16_t ADV_100M = 0x0100, PAUSE_SYM = 0x0400, PAUSE_ASM = 0x0800;
constexpr uint16_t ADV_10G = 0x1000, LP_10G = 0x0800;
constexpr uint16_t VENDOR_LINK = 0x0008, VENDOR_1G = 0x0010;
constexpr uint16_t ALARM_OVERTEMP = 0x0008;

std::string hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

}  // namespace

Clause45Phy::Clause45Phy(Clock &clock, Config config, LinkPartnerConfig partner, std::function<void()> on_link_change)
    : clock_(clock), config_(config), partner_(partner), on_link_change_(std::move(on_link_change)) {
    build();
}

// The scheduled callbacks capture this object, so none may stay on the clock after it is gone.
Clause45Phy::~Clause45Phy() {
    cancel(reset_event_);
    cancel(negotiation_event_);
}

// An id of 0 means nothing is scheduled. Each callback zeroes its own id when it fires, so a spent
// id is never handed back to the clock.
void Clause45Phy::cancel(uint64_t &event) {
    if (event != 0) clock_.cancel(event);
    event = 0;
}

void Clause45Phy::build() {
    auto reset_control = [this](uint16_t, uint16_t after) {
        if (after & CONTROL_RESET) start_reset();
    };
    // Reset wins when both bits are written. Clearing low power does not itself bring the link
    // back; that takes a negotiation restart.
    auto power_control = [this](uint16_t, uint16_t after) {
        if (after & CONTROL_RESET) start_reset();
        else if (after & CONTROL_LOW_POWER) set_link(Speed::None);
    };
    add(PMA, 0, {.reset = 0x2040, .writable = CONTROL_RESET | CONTROL_LOW_POWER | 0x0001, .on_write = power_control});
    add(PMA, 2, {.reset = static_cast<uint16_t>(config_.id >> 16), .writable = 0});
    add(PMA, 3, {.reset = static_cast<uint16_t>(config_.id), .writable = 0});
    add(PMA, 4, {.reset = config_.speed_ability, .writable = 0});
    add(PMA, 0x0B, {.reset = config_.extended_ability, .writable = 0});
    add(PMA, 0x9005, {.writable = 0, .on_read = [this](uint16_t value) {
                          return faults.overtemp ? static_cast<uint16_t>(value | ALARM_OVERTEMP) : value;
                      }});
    // The test-mode registers of the IEEE conformance tests: the 10GBASE-T test mode (1.0x0084) and the vendor
    // test controls 29.0xC501 and 30.0x013B: storage.
    add(PMA, 0x0084, {});
    add(0x1D, 0xC501, {});
    add(VENDOR, 0x013B, {});
    add(PCS, 0, {.reset = 0x2040, .writable = CONTROL_RESET | 0x4000 | CONTROL_LOW_POWER, .on_write = reset_control});
    add(PHY_XS, 0, {.reset = 0x2040, .writable = CONTROL_RESET | CONTROL_LOW_POWER, .on_write = reset_control});

    add(AN, 0, {.reset = AN_ENABLE, .writable = CONTROL_RESET | AN_ENABLE | AN_RESTART, .self_clearing = AN_RESTART,
                .on_write = [this](uint16_t, uint16_t after) {
                    if (after & CONTROL_RESET) start_reset();
                    else if (after & AN_RESTART) restart_negotiation();
                }});
    add(AN, 1, {.reset = 0x0008, .writable = 0, .on_read = [this](uint16_t value) {
                    // Both bits are cleared first because read stores what the hook returns;
                    // otherwise a link seen once would still show after it dropped.
                    value = static_cast<uint16_t>(value & ~(AN_STATUS_LINK | AN_STATUS_COMPLETE));
                    if (link_up()) value |= AN_STATUS_LINK | AN_STATUS_COMPLETE;
                    return value;
                }});
    add(AN, 0x10, {.reset = 0x0001 | ADV_100M | PAUSE_SYM | PAUSE_ASM, .writable = 0xFFFF});
    add(AN, 0x13, {.writable = 0});
    add(AN, 0x20, {.reset = ADV_10G, .writable = 0xFFFF});
    add(AN, 0x21, {.writable = 0});
    add(AN, config_.advertise_1g_reg, {.reset = config_.advertise_1g_bit, .writable = 0xFFFF});

    add(VENDOR, 0, {.writable = CONTROL_LOW_POWER, .on_write = [this](uint16_t, uint16_t after) {
                        if (after & CONTROL_LOW_POWER) set_link(Speed::None);
                    }});
    add(VENDOR, 1, {.writable = 0, .on_read = [this](uint16_t value) {
                        value = static_cast<uint16_t>(value & ~(VENDOR_LINK | VENDOR_1G));
                        if (link_up()) value |= VENDOR_LINK;
                        if (speed_ == Speed::G1) value |= VENDOR_1G;
                        return value;
                    }});
    add(VENDOR, 0x0B, {.reset = config_.firmware_0b, .writable = 0});
    add(VENDOR, 0x20, {.reset = config_.firmware_20, .writable = 0});
}

// Replacing a register also sets its stored value to the new reset value. The returned reference
// survives later additions, since map entries do not move.
PhyRegister &Clause45Phy::add(unsigned mmd, unsigned reg, PhyRegister definition) {
    Entry &entry = regs_[{mmd, reg}];
    entry.definition = std::move(definition);
    entry.value = entry.definition.reset;
    return entry.definition;
}

uint16_t Clause45Phy::read(unsigned mmd, unsigned reg) {
    auto found = regs_.find({mmd, reg});
    if (found == regs_.end()) return 0;
    Entry &entry = found->second;
    if (entry.definition.on_read) entry.value = entry.definition.on_read(entry.value);
    return entry.value;
}

void Clause45Phy::write(unsigned mmd, unsigned reg, uint16_t value) {
    // Recorded before the lookup, so writes to registers that do not exist appear in the record
    // too.
    writes_.push_back({mmd, reg, value});
    auto found = regs_.find({mmd, reg});
    if (found == regs_.end()) return;
    Entry &entry = found->second;
    const uint16_t before = entry.value;
    const uint16_t writable = entry.definition.writable;
    // Bits outside the mask keep their value: 0x8000 written to PMA control holding 0x2040 (mask
    // 0x8801) stores 0xA040, and the hook then sees the reset bit.
    entry.value = static_cast<uint16_t>((before & ~writable) | (value & writable));
    const uint16_t after = entry.value;
    if (entry.definition.on_write) entry.definition.on_write(before, after);
    // The hook may have reset the registers; the entry itself stays in place.
    if (entry.definition.self_clearing) entry.value = static_cast<uint16_t>(entry.value & ~entry.definition.self_clearing);
}

uint16_t Clause45Phy::peek(unsigned mmd, unsigned reg) const {
    auto found = regs_.find({mmd, reg});
    return found == regs_.end() ? 0 : found->second.value;
}

void Clause45Phy::poke(unsigned mmd, unsigned reg, uint16_t value) {
    auto found = regs_.find({mmd, reg});
    if (found != regs_.end()) found->second.value = value;
}

bool Clause45Phy::low_power() const {
    return ((peek(PMA, 0) | peek(VENDOR, 0)) & CONTROL_LOW_POWER) != 0;
}

void Clause45Phy::reset_registers() {
    // Values are restored before the link drops, so a link callback already sees the reset state.
    for (auto &[key, entry] : regs_) entry.value = entry.definition.reset;
    cancel(negotiation_event_);
    set_link(Speed::None);
}

// A repeated request while a reset runs is counted but does not extend it. The link drops at once,
// and any pending negotiation is cancelled so that it cannot raise the link during the reset.
void Clause45Phy::start_reset() {
    ++resets_;
    set_link(Speed::None);
    cancel(negotiation_event_);
    if (resetting_) return;
    resetting_ = true;
    // The reset bit of every control register reads 1 while the reset runs.
    for (unsigned mmd : {PMA, PCS, PHY_XS, AN}) poke(mmd, 0, static_cast<uint16_t>(peek(mmd, 0) | CONTROL_RESET));
    // With resetting_ left true and no event scheduled, restart_negotiation refuses from here on.
    if (faults.reset_stuck) return;
    reset_event_ = clock_.schedule_in(config_.reset_ns, [this] {
        reset_event_ = 0;
        resetting_ = false;
        // Restoring the values also clears the reset bits set above, as no control register has
        // bit 15 in its reset value. Negotiation does not start by itself afterwards.
        reset_registers();
    });
}

// Both advertisements are in place before the single restart, which reads them to choose the
// speed.
void Clause45Phy::negotiate(bool speed_10g, bool speed_1g) {
    const uint16_t adv = peek(AN, 0x20), adv_1g = peek(AN, config_.advertise_1g_reg);
    poke(AN, 0x20, static_cast<uint16_t>(speed_10g ? adv | ADV_10G : adv & ~ADV_10G));
    poke(AN, config_.advertise_1g_reg,
         static_cast<uint16_t>(speed_1g ? adv_1g | config_.advertise_1g_bit : adv_1g & ~config_.advertise_1g_bit));
    restart_negotiation();
}

// The old link and partner pages go first, so they stay cleared if negotiation cannot start or no
// common speed exists. With 10 Gb/s and 1 Gb/s offered on both sides the result is G10; with bit
// 12 of register 0x20 clear it is G1.
void Clause45Phy::restart_negotiation() {
    cancel(negotiation_event_);
    set_link(Speed::None);
    poke(AN, 0x13, 0);
    poke(AN, 0x21, 0);
    if (!partner_.present || resetting_ || low_power()) return;
    const bool adv_10g = (peek(AN, 0x20) & ADV_10G) != 0;
    const bool adv_1g = (peek(AN, config_.advertise_1g_reg) & config_.advertise_1g_bit) != 0;
    Speed speed = Speed::None;
    if (adv_10g && partner_.speed_10g) speed = Speed::G10;
    else if (adv_1g && partner_.speed_1g) speed = Speed::G1;
    if (speed == Speed::None) return;
    // The speed is fixed now, so advertisement changes during the delay count only after another
    // restart. The partner's pause setting is read when the event fires; Both gives base page
    // 0x0C01.
    negotiation_event_ = clock_.schedule_in(config_.negotiation_ns, [this, speed] {
        negotiation_event_ = 0;
        uint16_t base = 0x0001;
        switch (partner_.pause) {
        case LinkPartnerConfig::Pause::Symmetric:
            base |= PAUSE_SYM;
            break;
        case LinkPartnerConfig::Pause::Asymmetric:
            base |= PAUSE_ASM;
            break;
        case LinkPartnerConfig::Pause::Both:
            base |= PAUSE_SYM | PAUSE_ASM;
            break;
        case LinkPartnerConfig::Pause::None:
            break;
        }
        poke(AN, 0x13, base);
        poke(AN, 0x21, partner_.speed_10g ? LP_10G : 0);
        // Comes after the partner pages are stored, because the link callback may read them.
        set_link(speed);
    });
}

void Clause45Phy::set_link(Speed speed) {
    if (speed == speed_) return;
    // Stored before the callback, which therefore sees the new speed. An unchanged speed causes no
    // call.
    speed_ = speed;
    if (on_link_change_) on_link_change_();
}

// A value without the busy bit is only stored. Breaking a rule adds a log line, but the command
// still runs.
void MdioBus::write_command(uint32_t value, uint64_t now_ns, bool semaphore_held, std::vector<std::string> &log) {
    if ((value & BUSY) == 0) {
        command_ = value;
        return;
    }
    if ((command_ & BUSY) && now_ns < ready_ns_) log.push_back("violation MDIO command while busy");
    if (!semaphore_held) log.push_back("violation MDIO command without the PHY semaphore");
    // Example: 0x40070020 latches register 0x20 for MMD 7 of PHY 0, and 0x4C070000 (opcode 3) then
    // reads it. Clause-45 reads and writes use the latched register, not the low 16 bits of their
    // own command.
    const unsigned reg = value & 0xFFFF, mmd = (value >> 16) & 0x1F, address = (value >> 21) & 0x1F;
    const unsigned opcode = (value >> 26) & 0x3;
    if (clause22_at && ((value >> 28) & 0x3) == 1) {
        Clause22Phy *phy22 = clause22_at(address);
        const std::string where22 = "phy " + std::to_string(address) + " reg " + std::to_string(mmd);
        if (opcode == 1) {
            if (phy22 != nullptr) phy22->write(mmd, write_data_);
            log.push_back("mdio22 write " + where22 + " " + hex(write_data_, 4));
        } else {
            read_data_ = phy22 != nullptr ? phy22->read(mmd) : 0xFFFF;
            log.push_back("mdio22 read " + where22 + " = " + hex(read_data_, 4));
        }
        command_ = value;
        ready_ns_ = faults.stuck ? UINT64_MAX : now_ns + CYCLE_NS;
        return;
    }
    const std::string where = "phy " + std::to_string(address) + " mmd " + std::to_string(mmd);
    Clause45Phy *phy = phy_at_(address);
    // Each PHY and MMD pair has its own latch, created as 0, so an access with no address frame
    // before it goes to register 0.
    auto &latched = address_[{address, mmd}];
    switch (opcode) {
    case 0:
        latched = static_cast<uint16_t>(reg);
        log.push_back("mdio address " + where + " reg " + hex(reg, 4));
        break;
    case 1:
        if (phy != nullptr) phy->write(mmd, latched, write_data_);
        log.push_back("mdio write " + where + " reg " + hex(latched, 4) + " " + hex(write_data_, 4));
        break;
    default:
        read_data_ = phy != nullptr ? phy->read(mmd, latched) : 0xFFFF;
        log.push_back("mdio read " + where + " reg " + hex(latched, 4) + " = " + hex(read_data_, 4));
        // Advances only after the read is logged, and wraps from 0xFFFF to 0.
        if (opcode == 2) latched = static_cast<uint16_t>(latched + 1);
        break;
    }
    command_ = value;
    ready_ns_ = faults.stuck ? UINT64_MAX : now_ns + CYCLE_NS;
}

// The busy bit is hidden by time and stays set in command_, which is why write_command also
// compares the time before it reports a violation.
uint32_t MdioBus::read_command(uint64_t now_ns) const {
    if ((command_ & BUSY) && now_ns >= ready_ns_) return command_ & ~BUSY;
    return command_;
}

}  // namespace sim
