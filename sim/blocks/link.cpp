#include "link.h"

#include <cstdio>

#include "clock.h"

namespace sim {

namespace {

constexpr uint32_t AUTOC_FLU = 0x1, AUTOC_RESTART = 0x1000, AUTOC_LMS = 0xE000;
constexpr uint32_t AUTOC_KX = 0x40000000, AUTOC_KX4 = 0x80000000;
constexpr uint32_t LINKS_AN_COMPLETE = 0x80000000, LINKS_UP = 0x40000000;
constexpr uint32_t LINKS_10G = 0x30000000, LINKS_1G = 0x20000000;
constexpr uint32_t ANLP1_SYM = 0x400, ANLP1_ASM = 0x800;

bool negotiating_mode(uint32_t lms) { return lms == 4 || lms == 6 || lms == 7; }

}  // namespace

BackplaneLink::~BackplaneLink() { cancel_pending(); }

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

uint32_t BackplaneLink::settle(uint32_t autoc, bool *negotiated) const {
    *negotiated = false;
    if (!partner_.present) return (autoc & AUTOC_FLU) ? LINKS_UP | LINKS_10G : 0;
    const uint32_t lms = (autoc & AUTOC_LMS) >> 13;
    uint32_t speed = 0;
    if (negotiating_mode(lms)) {
        // The best speed both sides advertise; a partner that does not negotiate is found by parallel detection.
        if ((autoc & AUTOC_KX4) && partner_.speed_10g) speed = LINKS_10G;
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
    return (autoc & AUTOC_FLU) ? LINKS_UP | LINKS_10G : 0;
}

void BackplaneLink::set(uint32_t links, bool negotiated) {
    negotiated_ = negotiated;
    if (links == links_) return;
    links_ = links;
    if (on_change_) on_change_();
}

void BackplaneLink::control(uint32_t before, uint32_t after) {
    const bool restart = (after & AUTOC_RESTART) != 0;
    const bool changed = ((before ^ after) & ~AUTOC_RESTART) != 0;
    if (!restart && !changed) return;
    cancel_pending();
    bool negotiated = false;
    const uint32_t target = settle(after, &negotiated);
    if (negotiated) {
        // Negotiation takes its time: the link is down until it completes.
        set((after & AUTOC_FLU) ? LINKS_UP | LINKS_10G : 0, false);
        pending_ = clock_.schedule_in(NEGOTIATION_NS, [this, target] {
            pending_ = 0;
            set(target, true);
        });
        return;
    }
    set(target, false);
}

void BackplaneLink::drop() {
    cancel_pending();
    set(0, false);
}

std::string LedLog::state(uint32_t byte) {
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
    for (unsigned led = 0; led < leds_ && led < 4; ++led) {
        const uint32_t old_byte = (before >> (8 * led)) & 0x8F, new_byte = (after >> (8 * led)) & 0x8F;
        if (state(old_byte) != state(new_byte)) changes_.push_back({clock_.now_ns(), led, state(new_byte)});
    }
}

}  // namespace sim
