/*
 * Works out whether a MAC's link is up, and how fast, from its control registers and the
 * configured partner. The backplane model settles a whole status word from one control value and
 * calls back when that word changes. The gigabit model derives its state on demand from loopback,
 * fibre, PHY or PCS, and its events end in `changed()`, which raises the link cause and logs a
 * difference. In both, a negotiation is one scheduled clock event, cancelled before another
 * starts, so an outdated completion cannot bring the link up. The LED code at the end logs visible
 * changes of the LED control bytes.
 */
#include "link.h"

#include <algorithm>
#include <cstdio>

#include "clock.h"
#include "device.h"
#include "mdio_phy.h"

namespace sim {

namespace {

constexpr uint32_t AUTOC_FLU = 0x1, AUTOC_RESTART = 0x1000, AUTOC_LMS = 0xE000;
constexpr uint32_t AUTOC_KR = 0x10000, AUTOC_KX = 0x40000000, AUTOC_KX4 = 0x80000000;
constexpr uint32_t LINKS_AN_COMPLETE = 0x80000000, LINKS_UP = 0x40000000;
constexpr uint32_t LINKS_10G = 0x30000000, LINKS_1G = 0x20000000;
constexpr uint32_t ANLP1_SYM = 0x400, ANLP1_ASM = 0x800;

// The remaining modes fix the speed in `settle`, except mode 3, which matches no branch there and
// leaves the link to the FLU bit.
bool negotiating_mode(uint32_t lms) { return lms == 4 || lms == 6 || lms == 7; }

}  // namespace

// The scheduled callback captures `this`, so it must not outlive the object.
BackplaneLink::~BackplaneLink() { cancel_pending(); }

// Zero means that no event waits. The callbacks zero the handle themselves when they run, so a
// spent one is not cancelled here.
void BackplaneLink::cancel_pending() {
    if (pending_ != 0) clock_.cancel(pending_);
    pending_ = 0;
}

uint32_t BackplaneLink::partner_pause_bits() const {
    switch (partner_.pause) {
    case LinkPartnerConfig::Pause::Symmetric:
        return ANLP1_SYM;
    case LinkPartnerConfig::Pause::Asymmetric:
        return ANLP1_ASM;
    case LinkPartnerConfig::Pause::Both:
        return ANLP1_SYM | ANLP1_ASM;
    case LinkPartnerConfig::Pause::None:
        break;
    }
    return 0;
}

// Computes the final status without changing the link; `negotiated` tells the caller to delay it.
// With KX4 and mode 6 (0x8000C000), a negotiating 10G partner gives 0xF0000000 and one that does
// not negotiate gives 0x70000000, without the completion bit.
uint32_t BackplaneLink::settle(uint32_t autoc, bool *negotiated) const {
    *negotiated = false;
    if (!partner_.present) return (autoc & AUTOC_FLU) ? LINKS_UP | LINKS_10G : 0;
    const uint32_t lms = (autoc & AUTOC_LMS) >> 13;
    uint32_t speed = 0;
    if (negotiating_mode(lms)) {
        // The best speed both sides advertise; a partner that does not negotiate is found by parallel detection.
        if ((autoc & (AUTOC_KX4 | AUTOC_KR)) && partner_.speed_10g) speed = LINKS_10G;
        else if ((autoc & AUTOC_KX) && partner_.speed_1g) speed = LINKS_1G;
        if (speed != 0 && partner_.autoneg) {
            *negotiated = true;
            return LINKS_AN_COMPLETE | LINKS_UP | speed;
        }
    } else if (lms == 1 && partner_.speed_10g) {
        speed = LINKS_10G;
    } else if ((lms == 0 || lms == 2 || lms == 5) && partner_.speed_1g) {
        speed = LINKS_1G;
    }
    if (speed != 0) return LINKS_UP | speed;
    // The FLU bit is a fallback: it counts when no common speed was found, and then reports 10G.
    return (autoc & AUTOC_FLU) ? LINKS_UP | LINKS_10G : 0;
}

void BackplaneLink::set(uint32_t links, bool negotiated) {
    // Stored before the comparison, because the way the link came up can change while the status
    // word stays the same. The callback runs last and so sees both new values.
    negotiated_ = negotiated;
    if (links == links_) return;
    links_ = links;
    if (on_change_) on_change_();
}

void BackplaneLink::control(uint32_t before, uint32_t after) {
    const bool restart = (after & AUTOC_RESTART) != 0;
    // The restart bit is left out, so a write that merely drops it does not disturb the link,
    // while one that sets it renegotiates even with the same settings.
    const bool changed = ((before ^ after) & ~AUTOC_RESTART) != 0;
    if (!restart && !changed) return;
    // A waiting completion carries a target computed from the earlier register value, so it must
    // go before the new one is settled.
    cancel_pending();
    bool negotiated = false;
    const uint32_t target = settle(after, &negotiated);
    if (negotiated) {
        // Negotiation takes its time: the link is down until it completes.
        set((after & AUTOC_FLU) ? LINKS_UP | LINKS_10G : 0, false);
        pending_ = clock_.schedule_in(NEGOTIATION_NS, [this, target] {
            // Cleared before the link is set, so that a change callback leading back here does not
            // cancel an event that has already fired.
            pending_ = 0;
            set(target, true);
        });
        return;
    }
    set(target, false);
}

// The pending completion is cancelled too, or it would bring the link back. The link then stays
// down until a control write restarts it or changes a setting.
void BackplaneLink::drop() {
    cancel_pending();
    set(0, false);
}

namespace {

enum : uint32_t {
    CTRL = 0x0000,
    FCAL = 0x0028,
    FCAH = 0x002C,
    FCT = 0x0030,
    CONNSW = 0x0034,
    ICR = 0x00C0,
    FCTTV = 0x0170,
    TXCW = 0x0178,
    RXCW = 0x0180,
    TCTL = 0x0400,
    TCTL_EXT = 0x0404,
    AIT = 0x0458,
    PHPM = 0x0E14,
    FCRTL = 0x2160,
    FCRTH = 0x2168,
    PCS_CFG = 0x4200,
    PCS_LCTL = 0x4208,
    PCS_LSTAT = 0x420C,
    PCS_ANADV = 0x4218,
    PCS_LPAB = 0x421C,
    MANC = 0x5820,
};
constexpr uint32_t CTRL_SLU = 0x40, CTRL_PHY_RST = 0x80000000;
constexpr uint32_t ICR_LSC = 0x4;
constexpr uint32_t RXCW_C = 0x20000000, RXCW_SYNCH = 0x40000000, RXCW_IV = 0x08000000;
constexpr uint32_t TXCW_ANE = 0x80000000;
constexpr uint32_t PCS_CFG_EN = 0x8;
constexpr uint32_t LCTL_FSV_100 = 0x2, LCTL_FSV_1000 = 0x4, LCTL_FDV = 0x8, LCTL_AN_ENABLE = 0x10000,
                   LCTL_AN_RESTART = 0x20000;
constexpr uint32_t LSTAT_LINK = 0x1, LSTAT_100 = 0x2, LSTAT_1000 = 0x4, LSTAT_FDX = 0x8, LSTAT_AN_COMPLETE = 0x10000;
constexpr uint32_t LPAB_FDX = 0x20, LPAB_PAUSE = 0x80, LPAB_ASM = 0x100;
constexpr uint32_t MANC_BLK_PHY_RST = 0x40000;
// ---- loopback
constexpr uint32_t RCTL = 0x0100, RCTL_LBM_MASK = 0xC0, RCTL_LBM_MAC = 0x40;
constexpr uint32_t PCS_CFG_LOOPBACK = 0x1;
constexpr uint32_t LSTAT_SYNC_OK = 0x10;
// ---- end of loopback

}  // namespace

GigabitLink::GigabitLink(Clock &clock, const LinkPartnerConfig &partner, unsigned port, std::vector<std::string> &log)
    : clock_(clock), partner_(partner), port_(port), log_(log) {}

GigabitLink::~GigabitLink() { cancel_pending(); }

void GigabitLink::cancel_pending() {
    if (pending_ != 0) clock_.cancel(pending_);
    pending_ = 0;
}

void GigabitLink::attach_phy(Clause22Phy *phy) {
    phy_ = phy;
    // The PHY reports that something changed; `state()` then reads its link afresh, so no copy is
    // kept here.
    if (phy_ != nullptr) phy_->connect(partner_, [this] { changed(); });
}

void GigabitLink::install(RegisterFile &regs, bool reset_blocked) {
    regs_ = &regs;
    static const std::pair<uint32_t, const char *> plain[] = {
        {FCAL, "FCAL"},   {FCAH, "FCAH"},         {FCT, "FCT"},   {CONNSW, "CONNSW"}, {FCTTV, "FCTTV"},
        {TXCW, "TXCW"},   {TCTL, "TCTL"},         {TCTL_EXT, "TCTL_EXT"}, {AIT, "AIT"}, {PHPM, "PHPM"},
        {FCRTL, "FCRTL"}, {FCRTH, "FCRTH"},       {PCS_ANADV, "PCS_ANADV"}};
    for (const auto &[offset, name] : plain) {
        // On fibre this register is added below with a write handler, so it is skipped here.
        // `fibre()` must therefore be called before `install`.
        if (offset == TXCW && fibre_) continue;
        regs.add({.offset = offset, .name = name, .writable = 0xFFFFFFFF});
    }
    if (fibre_) {
        regs.add({.offset = TXCW, .name = "TXCW", .writable = 0xFFFFFFFF,
                  .on_write = [this](RegisterFile &, uint32_t before, uint32_t after) {
                      txcw_written(before, after);
                  }});
    }
    regs.add({.offset = ICR, .name = "ICR", .clear_on_read = 0xFFFFFFFF});
    // Computed at read time, because the configuration-word bit depends on the clock and can come
    // on without a register write.
    regs.add({.offset = RXCW, .name = "RXCW", .on_read = [this](RegisterFile &, uint32_t) -> uint32_t {
                  if (phy_ != nullptr || !partner_.present) return 0;
                  return (partner_.sync ? RXCW_SYNCH : 0) | (sending_cw() ? RXCW_C : 0) |
                         (partner_.invalid_words ? RXCW_IV : 0);
              }});
    regs.add({.offset = PCS_CFG, .name = "PCS_CFG", .reset = PCS_CFG_EN, .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) {
                  if ((before ^ after) & PCS_CFG_LOOPBACK) changed();  // PCS loopback on or off
                  if (!((before ^ after) & PCS_CFG_EN)) return;
                  const uint32_t lctl = file.peek(PCS_LCTL);
                  // Switching the PCS on or off is replayed as a control write whose old value
                  // lacks the autonegotiation bit. If that bit is set now, `pcs_control` takes it
                  // as just turned on and starts over.
                  pcs_control(lctl & ~LCTL_AN_ENABLE, lctl);
              }});
    regs.add({.offset = PCS_LCTL, .name = "PCS_LCTL", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) {
                  // The stored value loses the restart bit, so it reads back as 0, but `after`
                  // still carries it into `pcs_control`.
                  file.poke(PCS_LCTL, after & ~LCTL_AN_RESTART);
                  pcs_control(before, after);
              }});
    regs.add({.offset = PCS_LSTAT, .name = "PCS_LSTAT", .on_read = [this](RegisterFile &file, uint32_t) -> uint32_t {
                  if (phy_ == nullptr && (file.peek(PCS_CFG) & PCS_CFG_LOOPBACK))
                      return LSTAT_LINK | LSTAT_1000 | LSTAT_FDX | LSTAT_SYNC_OK;
                  if (!pcs_up_) return 0;
                  if (pcs_negotiated_) return LSTAT_LINK | LSTAT_1000 | LSTAT_FDX | LSTAT_AN_COMPLETE;
                  const uint32_t lctl = file.peek(PCS_LCTL);
                  // Neither speed bit set means 10 Mb/s, as in `state()`.
                  return LSTAT_LINK | ((lctl & LCTL_FSV_1000) ? LSTAT_1000 : (lctl & LCTL_FSV_100) ? LSTAT_100 : 0) |
                         ((lctl & LCTL_FDV) ? LSTAT_FDX : 0);
              }});
    regs.add({.offset = PCS_LPAB, .name = "PCS_LPAB"});
    // The blocking bit is not writable, so software cannot alter what was chosen at installation.
    regs.add({.offset = MANC, .name = "MANC", .reset = reset_blocked ? MANC_BLK_PHY_RST : 0,
              .writable = ~MANC_BLK_PHY_RST});
}

// Acts on edges of the two bits. The register must already hold the new value, because `changed()`
// reaches `state()`, which reads it back.
void GigabitLink::control(uint32_t before, uint32_t after) {
    if (((before ^ after) & CTRL_PHY_RST) && phy_ != nullptr) phy_->hold((after & CTRL_PHY_RST) != 0);
    if (fibre_ && ((before ^ after) & CTRL_SLU)) changed();  // a forced link on or off
}

// ---- fibre: the transmit and receive configuration words

void GigabitLink::fibre() { fibre_ = true; }

bool GigabitLink::sending_cw() const {
    return partner_.present && partner_.autoneg && clock_.now_ns() >= partner_.autoneg_from_ms * 1'000'000;
}

void GigabitLink::txcw_written(uint32_t before, uint32_t after) {
    // Autonegotiation starts when bit 31 comes on; a write that keeps it on leaves the negotiation as it stands.
    if (before & after & TXCW_ANE) return;
    // The old completion and its result are dropped before `changed()`, so the link is judged by
    // the new setting: down while negotiation is on, or by the set-link-up bit when it is off.
    cancel_pending();
    cw_negotiated_ = false;
    changed();
    if (!(after & TXCW_ANE) || !partner_.present || !partner_.autoneg || !partner_.sync) return;
    // The negotiation completes once the partner's /C/ ordered sets have come for `autoneg_ms`.
    const uint64_t from = std::max(clock_.now_ns(), partner_.autoneg_from_ms * 1'000'000);
    // At 2 ms, with words from 5 ms and 3 ms of negotiation, the delay is 5 - 2 + 3 = 6 ms, ending
    // at 8 ms. Taking the later start keeps the unsigned subtraction from wrapping when the words
    // began earlier.
    pending_ = clock_.schedule_in(from - clock_.now_ns() + partner_.autoneg_ms * 1'000'000, [this] {
        pending_ = 0;
        cw_negotiated_ = true;
        changed();
    });
}
// ---- end of fibre

// ---- loopback: the MAC's (RCTL bits 7:6 = 01) and the PCS's (PCS_CFG bit 0)

bool GigabitLink::pcs_loopback() const { return regs_ != nullptr && (regs_->peek(PCS_CFG) & PCS_CFG_LOOPBACK) != 0; }

GigabitLink::State GigabitLink::mac_loopback() const {
    if (regs_ == nullptr || (regs_->peek(RCTL) & RCTL_LBM_MASK) != RCTL_LBM_MAC) return {};
    const uint32_t ctrl = regs_->peek(CTRL);
    // Field values 2 and 3 both mean 1000: a control value of 0x101 gives 100 Mb/s full duplex.
    const uint32_t speed = (ctrl >> 8) & 0x3;
    return {true, speed == 0 ? 10u : speed == 1 ? 100u : 1000u, (ctrl & 0x1) != 0};
}
// ---- end of loopback

GigabitLink::State GigabitLink::state() const {
    // The first source that applies decides, so the order matters. Loopback comes first because it
    // needs no partner, and the MAC's overrides even an attached PHY.
    if (const State looped = mac_loopback(); looped.up) return looped;
    if (phy_ == nullptr && pcs_loopback()) return {true, 1000, true};
    if (fibre_) {
        if (regs_ == nullptr || !partner_.present || !partner_.sync) return {};
        const bool up = (regs_->peek(TXCW) & TXCW_ANE) ? cw_negotiated_ : (regs_->peek(CTRL) & CTRL_SLU) != 0;
        return up ? State{true, 1000, true} : State{};
    }
    if (phy_ != nullptr) {
        const Clause22Phy::Link &link = phy_->link();
        // Speed and duplex are zeroed while the link is down, so that `changed()` sees two down
        // states as equal whatever the PHY last ran at.
        return {link.up, link.up ? link.speed : 0, link.up && link.full};
    }
    if (!pcs_up_ || regs_ == nullptr) return {};
    if (pcs_negotiated_) return {true, 1000, true};
    const uint32_t lctl = regs_->peek(PCS_LCTL);
    return {true, (lctl & LCTL_FSV_1000) ? 1000u : (lctl & LCTL_FSV_100) ? 100u : 10u, (lctl & LCTL_FDV) != 0};
}

// Rebuilds bits 0, 1, 6 and 7 and keeps the rest of the stored value. 1000 full adds 0x83, 100
// half adds 0x42, and 10 Mb/s sets no speed bit. Off fibre, the link reads as down here until
// set-link-up is on, even when `state()` is up.
uint32_t GigabitLink::status(uint32_t stored) const {
    uint32_t value = stored & ~0xC3u;
    const State now = state();
    // A fibre link negotiated through the configuration words needs no set-link-up.
    if (regs_ == nullptr || (!fibre_ && !(regs_->peek(CTRL) & CTRL_SLU)) || !now.up) return value;
    value |= 0x2 | (now.full ? 0x1 : 0) | (now.speed == 1000 ? 0x80 : now.speed == 100 ? 0x40 : 0);
    return value;
}

void GigabitLink::changed() {
    const State now = state();
    // Callers may call this freely: an unchanged state raises no cause and logs nothing, while a
    // new speed or duplex on a link that stays up counts as a change.
    if (now == last_) return;
    last_ = now;
    if (regs_ != nullptr) regs_->set_bits(ICR, ICR_LSC);
    const std::string port = "link port " + std::to_string(port_);
    log_.push_back(now.up ? port + " up " + std::to_string(now.speed) + (now.full ? " full" : " half") : port + " down");
}

void GigabitLink::pcs_set(bool up, bool negotiated) {
    pcs_up_ = up;
    pcs_negotiated_ = up && negotiated;
    // With a PHY attached the PCS does not decide the link, so there is nothing to report.
    if (phy_ == nullptr) changed();
}

void GigabitLink::pcs_control(uint32_t before, uint32_t after) {
    const bool powered = regs_ != nullptr && (regs_->peek(PCS_CFG) & PCS_CFG_EN) != 0;
    if (after & LCTL_AN_ENABLE) {
        // Rewriting the register with autonegotiation still on leaves a running or finished
        // negotiation alone. An unpowered PCS counts as a start, so that it goes through the steps
        // that take the link down.
        const bool start = (after & LCTL_AN_RESTART) || !(before & LCTL_AN_ENABLE) || !powered;
        if (!start) return;
        cancel_pending();
        // Clears the partner's abilities so that those of the last negotiation are not read during
        // this one.
        if (regs_ != nullptr) regs_->poke(PCS_LPAB, 0);
        pcs_set(false, false);
        if (!powered || !partner_.present || !partner_.autoneg) return;
        pending_ = clock_.schedule_in(partner_.autoneg_ms * 1'000'000, [this] {
            pending_ = 0;
            uint32_t pause = 0;
            switch (partner_.pause) {
            case LinkPartnerConfig::Pause::Symmetric: pause = LPAB_PAUSE; break;
            case LinkPartnerConfig::Pause::Asymmetric: pause = LPAB_ASM; break;
            case LinkPartnerConfig::Pause::Both: pause = LPAB_PAUSE | LPAB_ASM; break;
            case LinkPartnerConfig::Pause::None: break;
            }
            // Written before the link comes up, because `pcs_set` raises the link cause and the
            // abilities should be readable by then.
            if (regs_ != nullptr) regs_->poke(PCS_LPAB, LPAB_FDX | pause);
            pcs_set(true, true);
        });
        return;
    }
    // A forced link needs no waiting time. A negotiation still pending is cancelled, or it would
    // later mark this link as negotiated.
    cancel_pending();
    pcs_set(powered && partner_.present, false);
}

std::string LedLog::state(uint32_t byte) {
    // The blink bit overrides the mode: 0x8E is "blinking", 0x0E "on" and 0x02 "mode 0x2".
    if (byte & 0x80) return "blinking";
    switch (byte & 0xF) {
    case 0xE:
        return "on";
    case 0xF:
        return "off";
    case 0x4:
        return "link mode";
    default: {
        char text[16];
        std::snprintf(text, sizeof text, "mode 0x%X", byte & 0xF);
        return text;
    }
    }
}

void LedLog::write(uint32_t before, uint32_t after) {
    // One byte of the register belongs to each LED, so the bound of four also keeps the shift
    // below 32.
    for (unsigned led = 0; led < leds_ && led < 4; ++led) {
        const uint32_t old_byte = (before >> (8 * led)) & 0x8F, new_byte = (after >> (8 * led)) & 0x8F;
        // Compares the descriptions, not the bytes: going from 0x8E to 0x8F stays "blinking" and
        // adds no entry.
        if (state(old_byte) != state(new_byte)) changes_.push_back({clock_.now_ns(), led, state(new_byte)});
    }
}

}  // namespace sim
