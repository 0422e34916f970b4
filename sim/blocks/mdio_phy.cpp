/*
 * Models a clause-22 PHY as a map of registers keyed by page and number, with a link that follows
 * register 0, the cable and the partner. read() and write() first call settle() to finish a reset
 * that is due, then page_of() to find the page. A write to register 0 ends in control_written(),
 * which resets, powers down, forces or negotiates, and link changes go through set_link(). Reset
 * and negotiation share one scheduled event, pending_, so a new one cancels the old. MdicRegister,
 * at the end, turns a controller's command words into such reads and writes and delays the visible
 * result.
 */
#include "mdio_phy.h"

#include <cstdio>

#include "clock.h"

namespace sim {

namespace {

constexpr unsigned PAGE_REG = 22;
constexpr uint16_t CONTROL_RESET = 0x8000, CONTROL_LOOPBACK = 0x4000, CONTROL_SPEED_100 = 0x2000, CONTROL_AUTONEG = 0x1000,
                   CONTROL_POWER_DOWN = 0x0800, CONTROL_RESTART = 0x0200, CONTROL_FULL = 0x0100,
                   CONTROL_SPEED_1000 = 0x0040;
// The default has the link and autonegotiation complete bits clear, so a PHY starts with its link
// down.
constexpr uint16_t STATUS_DEFAULT = 0x7949, STATUS_LINK = 0x0004, STATUS_AUTONEG_COMPLETE = 0x0020;
constexpr unsigned ADVERTISEMENT = 4, PARTNER = 5, GIGABIT_CONTROL = 9, GIGABIT_STATUS = 10;
constexpr unsigned M88_SPECIFIC_STATUS = 17, SPECIFIC_STATUS_2 = 26;
constexpr unsigned FAST_STATUS = 16, ALTERNATE_STATUS = 17;
constexpr unsigned MMD_CONTROL = 13, MMD_DATA = 14;
// When these two bits of register 13 are 0, register 14 is the address; with any other value it is
// the data at that address.
constexpr uint16_t MMD_FUNCTION = 0xC000;

// Abilities as bits 0-5 (10 half, 10 full, 100 half, 100 full, 1000 half, 1000 full), best first, with the
// advertisement bit of each in register 4 (or 9 for the gigabit ones) and register 5 (or 10).
struct Ability {
    unsigned bit;
    unsigned speed;
    bool full;
    unsigned reg;          // our advertisement register
    uint16_t ours, theirs;  // the bit in our register, in the partner's register
};
constexpr Ability ABILITIES[] = {
    {5, 1000, true, GIGABIT_CONTROL, 0x0200, 0x0800}, {4, 1000, false, GIGABIT_CONTROL, 0x0100, 0x0400},
    {3, 100, true, ADVERTISEMENT, 0x0100, 0x0100},    {2, 100, false, ADVERTISEMENT, 0x0080, 0x0080},
    {1, 10, true, ADVERTISEMENT, 0x0040, 0x0040},     {0, 10, false, ADVERTISEMENT, 0x0020, 0x0020},
};

// The mask keeps the text to four digits, so "0x", the digits and the terminator take 7 of the 8
// bytes.
std::string hex16(uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFF);
    return text;
}

}  // namespace

Clause22Phy::Clause22Phy(Clock &clock, Config config) : clock_(clock), config_(config) { defaults(); }

// The scheduled callbacks capture this object, so none may outlive it.
Clause22Phy::~Clause22Phy() { cancel_pending(); }

// Rewrites only the registers named here and in the presets; others keep their contents. It does
// not touch link_, so a reset or hold calls set_link({}) afterwards to bring the link and its
// status registers into step.
void Clause22Phy::defaults() {
    regs_[{0, 0}] = 0x1140;  // autonegotiation on, full duplex, 1000 Mb/s
    regs_[{0, 1}] = STATUS_DEFAULT;
    regs_[{0, 2}] = static_cast<uint16_t>(config_.id >> 16);
    regs_[{0, 3}] = static_cast<uint16_t>(config_.id);
    regs_[{0, 4}] = 0x01E1;
    regs_[{0, PARTNER}] = 0;
    regs_[{0, 9}] = 0x0300;
    regs_[{0, GIGABIT_STATUS}] = 0;
    regs_[{0, M88_SPECIFIC_STATUS}] = 0;
    regs_[{0, SPECIFIC_STATUS_2}] = 0;
    for (const auto &[page, reg, value] : config_.presets) regs_[{page, reg}] = value;
    // Comes after the presets, so for these profiles the values below win over a preset of the
    // same register.
    if (config_.profile != Profile::Gigabit) {
        regs_[{0, 0}] = 0x3100;  // autonegotiation on, full duplex, 100 Mb/s
        regs_[{0, 1}] = 0x7809;
        regs_[{0, 9}] = 0;
        regs_[{0, FAST_STATUS}] = 0;
        regs_[{0, 19}] = 0;
        regs_[{0, 25}] = 0;
        regs_[{0, 27}] = config_.led_control;
        regs_[{0, 28}] = 0;
    }
}

// Zero means no event is scheduled. Both callbacks clear pending_ before doing their work, so an
// event that has already run is not cancelled.
void Clause22Phy::cancel_pending() {
    if (pending_ != 0) clock_.cancel(pending_);
    pending_ = 0;
}

// Only stores the partner. The link is not worked out again here; a negotiation already waiting
// completes with the new partner.
void Clause22Phy::connect(const LinkPartnerConfig &partner, std::function<void()> on_change) {
    partner_ = partner;
    on_change_ = std::move(on_change);
}

void Clause22Phy::set_link(Link link) {
    // Every down link becomes the same empty value, so going from one down state to another with a
    // different forced speed is no change and does not call on_change_.
    if (!link.up) link = Link{};
    if (link_.up && !link.up) latched_low_ = true;
    const bool changed = !(link == link_);
    link_ = link;
    uint16_t &status = regs_[{0, 1}];
    status = static_cast<uint16_t>(link.up ? status | STATUS_LINK : status & ~STATUS_LINK);
    uint16_t m88 = 0, specific = 0;
    if (link.up) {
        // At 1000 full this gives 0x0C00 + 0x2000 + 0x8000 = 0xAC00.
        m88 = static_cast<uint16_t>(0x0C00 | (link.full ? 0x2000 : 0) |
                                    (link.speed == 1000 ? 0x8000 : link.speed == 100 ? 0x4000 : 0));
        specific = static_cast<uint16_t>((link.full ? 0x0080 : 0) |
                                         (link.speed == 1000 ? 0x0200 : link.speed == 100 ? 0x0100 : 0));
    }
    // Bit 1 means 100 Mb/s and bit 0 full duplex: 100 full gives 3, which the alternate profile
    // shows as 0x0400 + 0x6000 = 0x6400.
    const uint16_t code = static_cast<uint16_t>(link.up ? (link.speed == 100 ? 2 : 0) | (link.full ? 1 : 0) : 0);
    if (config_.profile == Profile::FastEthernet) {
        regs_[{0, FAST_STATUS}] = static_cast<uint16_t>((regs_[{0, FAST_STATUS}] & ~0x3) | code);
    } else if (config_.profile == Profile::Alternate) {
        regs_[{0, ALTERNATE_STATUS}] = static_cast<uint16_t>((link.up ? 0x0400 : 0) | code << 13);
    } else if (config_.m88_pages) {
        regs_[{0, M88_SPECIFIC_STATUS}] = m88;
    } else {
        regs_[{0, SPECIFIC_STATUS_2}] = specific;
    }
    // Called last, so that the callback finds link_ and the status registers already updated.
    if (changed && on_change_) on_change_();
}

void Clause22Phy::hold(bool held) {
    if (held == held_) return;
    // Set before the branches below because negotiate() schedules nothing while held_ is true.
    held_ = held;
    if (held) {
        cancel_pending();
        // Forgets a reset in progress, otherwise settle() would finish it later and act on it.
        reset_until_ = 0;
        defaults();
        set_link({});
        return;
    }
    if (regs_[{0, 0}] & CONTROL_AUTONEG) negotiate();
}

void Clause22Phy::set_cable(bool in) {
    if (in == cable_in_) return;
    cable_in_ = in;
    // A PHY held or still in reset takes the new state when it starts.
    if (held_ || reset_until_ > clock_.now_ns()) return;
    if (regs_[{0, 0}] & CONTROL_AUTONEG) negotiate();
    else force();
}

// A negotiation starts: the link is down until it completes.
void Clause22Phy::negotiate() {
    cancel_pending();
    // The results of the last negotiation go before the early return below, so a PHY without a
    // partner does not keep showing them.
    regs_[{0, 1}] = static_cast<uint16_t>(regs_[{0, 1}] & ~STATUS_AUTONEG_COMPLETE);
    regs_[{0, PARTNER}] = 0;
    regs_[{0, GIGABIT_STATUS}] = 0;
    set_link({});
    if (!energy() || held_ || (regs_[{0, 0}] & CONTROL_POWER_DOWN)) return;
    // The delay is converted from milliseconds to nanoseconds.
    pending_ = clock_.schedule_in(partner_.autoneg_ms * 1'000'000, [this] {
        pending_ = 0;
        complete_negotiation();
    });
}

void Clause22Phy::complete_negotiation() {
    uint16_t partner = 0x4001, gigabit = 0;  // acknowledge, IEEE 802.3 selector
    // Abilities and our advertisement are read now, not when the negotiation started, so changes
    // written during the wait count.
    const uint16_t abilities = partner_abilities();
    for (const Ability &ability : ABILITIES) {
        if (!(abilities & (1u << ability.bit))) continue;
        (ability.reg == GIGABIT_CONTROL ? gigabit : partner) |= ability.theirs;
    }
    switch (partner_.pause) {
    case LinkPartnerConfig::Pause::Symmetric: partner |= 0x0400; break;
    case LinkPartnerConfig::Pause::Asymmetric: partner |= 0x0800; break;
    case LinkPartnerConfig::Pause::Both: partner |= 0x0C00; break;
    case LinkPartnerConfig::Pause::None: break;
    }
    if (partner_.plug) partner |= regs_[{0, ADVERTISEMENT}] & 0x0C00;  // a plug sends our pause bits back
    regs_[{0, PARTNER}] = partner;
    regs_[{0, 1}] = static_cast<uint16_t>(regs_[{0, 1}] | STATUS_AUTONEG_COMPLETE);
    // The table runs best first, so the first ability both sides have decides. With the default
    // registers 4 and 9 and a partner offering all six without pause, register 5 becomes 0x41E1,
    // register 10 becomes 0x3C00 and the link 1000 full.
    for (const Ability &ability : ABILITIES) {
        const bool ours = (regs_[{0, ability.reg}] & ability.ours) != 0;
        if (!ours || !(abilities & (1u << ability.bit))) continue;
        if (ability.speed == 1000) gigabit |= 0x3000;  // both receivers good
        regs_[{0, GIGABIT_STATUS}] = gigabit;
        set_link({true, ability.speed, ability.full});
        return;
    }
    // Nothing in common: the negotiation counts as complete, but the link stays down.
    regs_[{0, GIGABIT_STATUS}] = gigabit;
}

// Speed and duplex as register 0 forces them; the partner must have that speed.
void Clause22Phy::force() {
    cancel_pending();
    const uint16_t control = regs_[{0, 0}];
    // The 1000 bit takes precedence over the 100 bit, and the other profiles ignore it.
    const bool gigabit = config_.profile == Profile::Gigabit && (control & CONTROL_SPEED_1000) != 0;
    const unsigned speed = gigabit ? 1000 : (control & CONTROL_SPEED_100) ? 100 : 10;
    const bool full = (control & CONTROL_FULL) != 0;
    regs_[{0, 1}] = static_cast<uint16_t>(regs_[{0, 1}] & ~STATUS_AUTONEG_COMPLETE);
    regs_[{0, PARTNER}] = 0;
    regs_[{0, GIGABIT_STATUS}] = 0;
    bool has_speed = false;
    for (const Ability &ability : ABILITIES) {
        // Only the speed has to match, not the duplex: a partner with just 100 half satisfies a
        // forced 100 full.
        if (ability.speed == speed && (partner_.abilities & (1u << ability.bit))) has_speed = true;
    }
    // In loopback (bit 14) the PHY links with itself at the forced speed, whatever is connected.
    const bool loopback = (control & CONTROL_LOOPBACK) != 0;
    const bool up = !held_ && !(control & CONTROL_POWER_DOWN) && (loopback || (energy() && has_speed));
    set_link({up, speed, full});
}

// The partner's abilities: a plug answers with ours (registers 4 and 9).
uint16_t Clause22Phy::partner_abilities() const {
    // For a plug, register 4 = 0x01E1 and register 9 = 0x0300 yield 0x3F, all six abilities.
    if (!partner_.plug) return partner_.abilities;
    uint16_t abilities = 0;
    for (const Ability &ability : ABILITIES) {
        if (peek(ability.reg) & ability.ours) abilities = static_cast<uint16_t>(abilities | (1u << ability.bit));
    }
    return abilities;
}

Clause22Phy::Maker Clause22Phy::maker_of(uint32_t id) {
    // Only the upper half of the id, the value register 2 starts with, decides.
    switch (id >> 16) {
    case 0x0141: return Maker::Marvell;
    case 0x004D: return Maker::Atheros;
    case 0x0154: return Maker::Lsi;
    default: return Maker::Other;
    }
}

uint16_t Clause22Phy::indirect(unsigned address) const {
    auto found = indirect_.find(address & 0xFFFF);
    return found == indirect_.end() ? 0 : found->second;
}

// The order of the cases matters: reset outranks power down, which outranks a forced mode. With
// autonegotiation already on, writing the same value again leaves the link alone; only a restart,
// a fresh enable or a wake from power down negotiates.
void Clause22Phy::control_written(uint16_t before, uint16_t after) {
    if (after & CONTROL_RESET) {
        cancel_pending();
        // A Marvell PHY's software reset keeps what was written (it commits it); the status registers start anew.
        const auto kept = regs_;
        defaults();
        if (maker() == Maker::Marvell) {
            for (const auto &[at, value] : kept) {
                const auto &[page, reg] = at;
                const bool status = page == 0 && (reg <= 3 || reg == PARTNER || reg == GIGABIT_STATUS ||
                                                  reg == M88_SPECIFIC_STATUS);
                if (!status) regs_[at] = value;
            }
            regs_[{0, 0}] = static_cast<uint16_t>(after & ~CONTROL_RESTART);
        }
        // The reset bit reads set until settle() clears it.
        regs_[{0, 0}] = static_cast<uint16_t>(regs_[{0, 0}] | CONTROL_RESET);
        set_link({});
        // The deadline is kept beside the event so that an access at or after it can finish the
        // reset itself.
        reset_until_ = clock_.now_ns() + config_.reset_ns;
        pending_ = clock_.schedule_in(config_.reset_ns, [this] {
            pending_ = 0;
            settle();
        });
        return;
    }
    // The restart bit is not stored, so it reads back as 0.
    regs_[{0, 0}] = static_cast<uint16_t>(after & ~CONTROL_RESTART);
    if (after & CONTROL_POWER_DOWN) {
        cancel_pending();
        set_link({});
        return;
    }
    if (!(after & CONTROL_AUTONEG)) {
        force();
        return;
    }
    const bool woke = (before & CONTROL_POWER_DOWN) != 0;
    const bool enabled = !(before & CONTROL_AUTONEG);
    if ((after & CONTROL_RESTART) || enabled || woke) negotiate();
}

unsigned Clause22Phy::page_of(unsigned reg) const {
    const Maker who = maker();
    // Register 30 is a window here: register 29 picks the entry, and each entry is stored as a
    // page of its own marked with DEBUG_PAGE.
    if (reg == 30 && !config_.yrd_pages && !config_.pages_30_31_by_29 &&
        (who == Maker::Marvell || who == Maker::Atheros)) {
        auto found = regs_.find({0, 29});
        return found == regs_.end() ? DEBUG_PAGE : DEBUG_PAGE | found->second;
    }
    if (config_.yrd_pages) {
        if (reg < 16 || reg == 31) return 0;
        auto found = regs_.find({0, 31});
        // The page number starts at bit 5 of register 31: 0x0020 selects page 1.
        return found == regs_.end() ? 0 : found->second >> 5;
    }
    if (config_.m88_pages && config_.pages_30_31_by_29 && reg >= 30) {
        auto found = regs_.find({0, 29});
        return found == regs_.end() ? 0 : found->second;
    }
    // The page select register must itself stay on page 0, or a driver could not find it again
    // after changing the page.
    if (!config_.m88_pages || reg == PAGE_REG || reg >= 29 || (config_.low_unpaged && reg < 16)) return 0;
    auto found = regs_.find({0, PAGE_REG});
    return found == regs_.end() ? 0 : found->second;
}

// The end of a reset: the reset bit clears, and autonegotiation starts when it is enabled.
void Clause22Phy::settle() {
    // Whichever comes first, the event or a register access, does the work; zeroing reset_until_
    // makes the other a no-op.
    if (reset_until_ != 0 && clock_.now_ns() >= reset_until_) {
        regs_[{0, 0}] &= static_cast<uint16_t>(~CONTROL_RESET);
        reset_until_ = 0;
        cancel_pending();
        if ((regs_[{0, 0}] & CONTROL_AUTONEG) && !(regs_[{0, 0}] & CONTROL_POWER_DOWN)) negotiate();
        else if (maker() == Maker::Marvell && !(regs_[{0, 0}] & CONTROL_POWER_DOWN)) force();  // the mode it kept
    }
}

uint16_t Clause22Phy::mmd(unsigned device, unsigned address) const {
    // The mask drops the function bits, so 0x4007 and 0x0007 name the same device 7.
    auto found = mmd_.find({device & 0x1F, address});
    return found == mmd_.end() ? 0 : found->second;
}

uint16_t Clause22Phy::read(unsigned reg) {
    settle();
    const unsigned page = page_of(reg);
    if (config_.mmd && page == 0 && reg == MMD_CONTROL) return mmd_control_;
    if (config_.mmd && page == 0 && reg == MMD_DATA)
        return (mmd_control_ & MMD_FUNCTION) == 0 ? mmd_address_ : mmd(mmd_control_, mmd_address_);
    uint16_t value = 0;
    // A claimed read bypasses read_stored(), so it does not use up the latched link loss;
    // read_filter still sees its value.
    const bool claimed = extra_read && extra_read(page, reg, value);
    // Register 16 holds the address and 17 is the data window. This path returns before
    // read_filter.
    if (!claimed && maker() == Maker::Lsi && page == 0 && reg == 17) return indirect(peek(16));
    if (!claimed) value = read_stored(reg, page);
    if (read_filter) return read_filter(page, reg, value);
    return value;
}

uint16_t Clause22Phy::read_stored(unsigned reg, unsigned page) {
    // The adjustments below change only the value returned, not the stored register.
    uint16_t value = peek(reg, page);
    // The link bit latches low: the first read after a loss shows it, the next the current state.
    if (page == 0 && reg == 1 && latched_low_) {
        value = static_cast<uint16_t>(value & ~STATUS_LINK);
        latched_low_ = false;
    }
    if (config_.yrd_pages && page == 0 && reg == 10 && link_.up && link_.speed == 1000)
        value = static_cast<uint16_t>((value & 0xFF00) | (config_.idle_errors & 0xFF));
    if (config_.yrd_pages && page == 0 && reg == 6 && energy() && !partner_.autoneg)
        value = static_cast<uint16_t>(value | 0x10);
    return value;
}

void Clause22Phy::write(unsigned reg, uint16_t value) {
    settle();
    const unsigned page = page_of(reg);
    if (config_.mmd && page == 0 && reg == MMD_CONTROL) {
        writes_.push_back({0, reg, value});
        mmd_control_ = value;
        return;
    }
    if (config_.mmd && page == 0 && reg == MMD_DATA) {
        writes_.push_back({0, reg, value});
        if ((mmd_control_ & MMD_FUNCTION) == 0) mmd_address_ = value;
        else set_mmd(mmd_control_, mmd_address_, value);
        return;
    }
    // Recorded before the filter runs, so writes_ also lists writes that are then swallowed or
    // ignored.
    writes_.push_back({page, reg, value});
    if (write_filter && write_filter(page, reg, value)) return;
    if (maker() == Maker::Lsi && page == 0 && reg == 17) {
        indirect_[peek(16)] = value;
    } else {
        store(page, reg, value);
    }
    // Runs after the store, even when store() ignored the write, and gets the value as the host
    // wrote it.
    if (extra_write) extra_write(page, reg, value);
}

void Clause22Phy::store(unsigned page, unsigned reg, uint16_t value) {
    if (page == 0 && (reg == 2 || reg == 3 || reg == 1 || reg == PARTNER || reg == GIGABIT_STATUS)) return;  // read-only
    if (config_.profile != Profile::Gigabit && (reg == FAST_STATUS || reg == ALTERNATE_STATUS)) return;
    const bool page_select = reg == PAGE_REG || (config_.pages_30_31_by_29 && reg == 29);
    if (page == 0 && page_select && config_.m88_pages && config_.page_select_ignored) return;
    if (page == 0 && reg == 0) {
        // The loopback bit is removed before control_written() sees it, so force() cannot bring up
        // a loopback link.
        if (config_.loopback_refused) value = static_cast<uint16_t>(value & ~0x4000u);
        control_written(regs_[{0, 0}], value);
        return;
    }
    regs_[{page, reg}] = value;
}

// Reads without side effects: a missing register gives 0 and the latched link loss stays, unlike
// in read_stored().
uint16_t Clause22Phy::peek(unsigned reg, unsigned page) const {
    auto found = regs_.find({page, reg});
    return found == regs_.end() ? 0 : found->second;
}

void MdicRegister::write(uint32_t value, uint64_t now_ns, bool semaphore_held, std::vector<std::string> &log) {
    const uint32_t op = value & (OP_READ | OP_WRITE);
    if (op == 0) {
        value_ = value;
        return;
    }
    // pending_ stays set until someone reads the result, so the time is checked too: a finished
    // command left unread is no violation. A violation is logged, but the command still runs.
    if (pending_ && now_ns < ready_ns_) log.push_back("violation MDIC command while busy");
    if (!semaphore_held) log.push_back("violation MDIC command without the PHY semaphore");
    // Address 1 and register 2, for example, are 0x00220000 in the command word.
    const unsigned reg = (value >> 16) & 0x1F, address = (value >> 21) & 0x1F;
    ++commands_;
    // A fault value of 0 fails every command, n only the nth, counted from 1. A failed command
    // does not reach the PHY, and a failed read gives 0xFFFF.
    const bool error = faults.error == 0 || faults.error == commands_;
    Clause22Phy *phy = phy_at_(address);
    uint32_t data = value & 0xFFFF;
    if (op == OP_READ) {
        data = phy != nullptr && !error ? phy->read(reg) : 0xFFFF;
        log.push_back("mdic read phy " + std::to_string(address) + " reg " + std::to_string(reg) + " = " + hex16(data));
    } else {
        if (phy != nullptr && !error) phy->write(reg, static_cast<uint16_t>(data));
        log.push_back("mdic write phy " + std::to_string(address) + " reg " + std::to_string(reg) + " " + hex16(data));
    }
    value_ = value & ~(READY | ERROR);
    // The PHY has already been accessed; the outcome waits here until the frame time is over. The
    // mask keeps the register and address fields, bits 16 to 25.
    result_ = (value & 0x03FF0000) | op | data | READY | (error ? ERROR : 0);
    pending_ = true;
    ready_ns_ = faults.stuck ? UINT64_MAX : now_ns + FRAME_NS;
}

uint32_t MdicRegister::read(uint64_t now_ns) {
    // The first read at or after ready_ns_ swaps the result in; earlier ones return the command
    // with READY clear.
    if (pending_ && now_ns >= ready_ns_) {
        value_ = result_;
        pending_ = false;
    }
    return value_ | destination_;
}

}  // namespace sim
