/*
 * Gives each virtual function its own register file, MSI-X store and two-queue ring engine, and
 * links them to the port. Bus accesses enter through read() and write(), which split off the
 * mailbox and catch the function reset. Frames sent by a VF's rings go through switch_frame() to
 * another VF's rings or to the wire. A VF's mailbox request calls back into peer(), which answers
 * in the PF driver's place. The PF's enable registers reach the rings as control words poked into
 * each VF's register file.
 */
#include "vf_functions.h"

#include <cstdio>
#include <cstring>

#include "device.h"
#include "mailbox.h"

namespace sim {

namespace {

// The low 16 bits of a message's first word carry its id; the flags below are added to the reply's
// top bits.
constexpr uint32_t MSG_RESET = 0x01, MSG_LAST_KNOWN = 0x06;
constexpr uint32_t MSG_ACK = 0x80000000, MSG_NACK = 0x40000000, MSG_CTS = 0x20000000;
// Where the VF's ring engine keeps the unit enables and its control word: outside the window, set from the PF's
// per-VF enables (receive: enabled, unicast and multicast promiscuous, broadcast; the switch has chosen the VF).
constexpr uint32_t UNIT_CTRL = 0x10000, UNIT_RCTL = 0x10100, UNIT_TCTL = 0x10400;
constexpr uint32_t RCTL_ON = 0x801A, TCTL_ON = 0x2;
constexpr unsigned MAX_SWITCH_DEPTH = 4;

// `digits` is a minimum width: longer values are printed whole, and 24 characters hold the prefix
// and all 16 digits of a 64-bit value.
std::string hex(uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

// One VF's state. The MSI-X table needs a file of its own because its offsets overlap those of the
// registers. `rings` is declared after `regs`, so it is destroyed before the registers it was
// installed on.
struct VfFunctions::Vf {
    explicit Vf(Clock &clock) : regs(clock), msix(clock) {}
    RegisterFile regs;
    RegisterFile msix;
    std::unique_ptr<RingEngine> rings;
    bool reset_answered = false;  // the PF driver has answered a reset: replies carry CTS while the link is up
};

VfFunctions::VfFunctions(Clock &clock, unsigned vfs, Mailbox &mailbox, Hooks hooks, Faults faults,
                         std::vector<std::string> &log)
    : clock_(clock), mailbox_(mailbox), hooks_(std::move(hooks)), faults_(faults), log_(log) {
    for (unsigned n = 0; n < vfs; ++n) {
        // Held by pointer so that the Vf stays at its address when the vector grows, as its ring
        // engine was installed on `regs`.
        auto vf = std::make_unique<Vf>(clock_);
        RegisterFile &regs = vf->regs;
        // The reset bit is left out of the writable mask; write() acts on it instead.
        regs.add({.offset = CTRL, .name = "VF_CTRL", .writable = 0xFFFFFFFF & ~CTRL_RST});
        regs.add({.offset = STATUS, .name = "VF_STATUS", .on_read = [this](RegisterFile &, uint32_t) {
                      if (!hooks_.link_up()) return 0u;
                      const unsigned speed = hooks_.link_speed();
                      // A 100 Mb/s full-duplex link reads 0x43, a 1000 Mb/s one 0x83. 10 Mb/s sets
                      // no speed bit, and a link that is down reads 0 throughout.
                      return 0x2u | (hooks_.full_duplex() ? 0x1u : 0u) | (speed >= 1000 ? 0x80u : speed >= 100 ? 0x40u : 0u);
                  }});
        for (uint32_t counter : {GPRC, GPTC, GORC, GOTC, MPRC}) regs.add({.offset = counter, .name = "VF_COUNTER"});
        regs.add({.offset = UNIT_CTRL, .name = "VF_UNIT_CTRL"});
        regs.add({.offset = UNIT_RCTL, .name = "VF_UNIT_RCTL"});
        regs.add({.offset = UNIT_TCTL, .name = "VF_UNIT_TCTL"});
        RingEngine::QueueMap map;
        map.queues = 2;
        map.rx_base = [](unsigned q) { return 0x2800 + 0x100 * q; };
        map.tx_base = [](unsigned q) { return 0x3800 + 0x100 * q; };
        RingEngine::Registers registers;
        registers.ctrl = UNIT_CTRL;
        registers.rctl = UNIT_RCTL;
        registers.tctl = UNIT_TCTL;
        // The unit filters on no address of its own: switch_frame() has matched the destination
        // already and RCTL_ON accepts what it delivers.
        registers.receive_addresses = 0;
        registers.receive_address_low = [](unsigned) { return 0u; };
        RingEngine::Hooks ring_hooks;
        ring_hooks.link_up = []() { return true; };  // the switch decides; a frame for the wire needs the link
        ring_hooks.phy_loopback = []() { return false; };
        ring_hooks.mac_loopback = []() { return false; };
        // `n` is captured by value, so each engine's frames carry the index of the VF that sent
        // them.
        ring_hooks.to_wire = [this, n](const Frame &frame) { switch_frame(n, frame); };
        vf->rings = std::make_unique<RingEngine>(map, RingEngine::Formats{}, registers, ring_hooks, RingEngine::Faults{}, log_);
        vf->rings->install(regs);
        vf->rings->subscribe([this, n](const RingEngine::FrameEvent &e) {
            if (e.data == nullptr) return;
            RegisterFile &file = vfs_[n]->regs;
            const uint32_t length = static_cast<uint32_t>(e.wire_length);
            if (e.kind == RingEngine::FrameEvent::Kind::Sent) {
                file.poke(GPTC, file.peek(GPTC) + 1);
                // The sums are 32 bits wide and wrap: from 0xFFFFFFF0 a 64-byte frame leads to
                // 0x30.
                file.poke(GOTC, file.peek(GOTC) + length);
            } else if (e.kind == RingEngine::FrameEvent::Kind::Received) {
                file.poke(GPRC, file.peek(GPRC) + 1);
                file.poke(GORC, file.peek(GORC) + length);
                // The lowest bit of the first destination byte marks a group address, so
                // broadcasts count here too.
                if ((e.data[0] & 1) != 0) file.poke(MPRC, file.peek(MPRC) + 1);
            }
        });
        for (uint32_t offset = 0; offset < 0x800; offset += 4) vf->msix.add({.offset = offset, .name = "VF_MSIX", .writable = 0xFFFFFFFF});
        vfs_.push_back(std::move(vf));
        // Must follow push_back(), as reset() looks the VF up in vfs_. It also gives the counters
        // their configured start value.
        reset(n);
        vfs_[n]->reset_answered = false;
    }
    mailbox_.reset_stuck = faults_.vf_reset_stuck;
    // Only a new request wakes the peer; a VF's acknowledgement of a reply needs no answer. The
    // index is checked because the mailbox may signal a VF this block was not built with.
    mailbox_.on_vf_signal = [this](unsigned vf, bool acknowledged) {
        if (!acknowledged && vf < vfs_.size()) peer(vf);
    };
}

// The callback captures this object and the mailbox is only referenced, so it must be unhooked
// here.
VfFunctions::~VfFunctions() { mailbox_.on_vf_signal = nullptr; }

void VfFunctions::install_pf(RegisterFile &regs) {
    regs.add({.offset = PF_VT_CTL, .name = "VT_CTL", .writable = 0xFFFFFFFF});
    // Only the low eight bits can be set, one per VF: 0x05 turns on receive for VFs 0 and 2.
    regs.add({.offset = PF_VFRE, .name = "VFRE", .writable = 0xFF, .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                  rx_enable_ = after;
                  units_changed();
              }});
    regs.add({.offset = PF_VFTE, .name = "VFTE", .writable = 0xFF, .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                  tx_enable_ = after;
                  units_changed();
              }});
}

// Pushes both enable masks to every VF, so it can run after either one changes. The masks start at
// 0, which leaves the units off until the PF driver writes them.
void VfFunctions::units_changed() {
    for (unsigned n = 0; n < vfs_.size(); ++n) {
        vfs_[n]->regs.poke(UNIT_RCTL, (rx_enable_ >> n & 1) != 0 ? RCTL_ON : 0);
        vfs_[n]->regs.poke(UNIT_TCTL, (tx_enable_ >> n & 1) != 0 ? TCTL_ON : 0);
    }
}

RegisterFile &VfFunctions::registers(unsigned vf) { return vfs_.at(vf)->regs; }
RingEngine &VfFunctions::rings(unsigned vf) { return *vfs_.at(vf)->rings; }

// The function reset: queues stopped, counters back to their start, the mailbox's reset indication raised.
void VfFunctions::reset(unsigned vf) {
    Vf &v = *vfs_.at(vf);
    for (unsigned q = 0; q < 2; ++q) {
        // Bit 25 of each queue's control register at base + 0x28 is its enable; the rest of the
        // register stays. The PF's enables are not touched, so they outlast a VF's reset.
        v.regs.clear_bits(0x2828 + 0x100 * q, 0x02000000);
        v.regs.clear_bits(0x3828 + 0x100 * q, 0x02000000);
    }
    for (uint32_t counter : {GPRC, GPTC, GORC, GOTC, MPRC}) v.regs.poke(counter, faults_.counter_start);
    v.reset_answered = false;
}

uint32_t VfFunctions::read(unsigned vf, unsigned bar, uint32_t offset, unsigned size) {
    // All ones is what a read from an absent PCI function returns.
    if (vf >= vfs_.size()) return 0xFFFFFFFFu;
    Vf &v = *vfs_[vf];
    if (bar == 3) return v.msix.read(offset, size);
    // Mailbox control at 0x0C40 and the 16 message words from 0x0800 belong to the Mailbox, not to
    // this VF's register file.
    if ((offset & ~3u) == 0x0C40 || (offset >= 0x0800 && offset < 0x0840)) {
        const uint32_t value = mailbox_.vf_read(vf, offset & ~3u);
        // The mailbox works in whole words, so a narrow read cuts its bytes out: one byte at
        // 0x0C42 is bits 23:16. Full words skip the mask, whose shift by 32 would be undefined.
        return size >= 4 ? value : (value >> (8 * (offset & 3))) & ((1u << (8 * size)) - 1);
    }
    return v.regs.read(offset, size);
}

void VfFunctions::write(unsigned vf, unsigned bar, uint32_t offset, unsigned size, uint32_t value) {
    if (vf >= vfs_.size()) return;
    Vf &v = *vfs_[vf];
    if (bar == 3) {
        v.msix.write(offset, size, value);
        return;
    }
    if ((offset & ~3u) == 0x0C40 || (offset >= 0x0800 && offset < 0x0840)) {
        mailbox_.vf_write(vf, offset & ~3u, value);
        return;
    }
    if (offset == CTRL && (value & CTRL_RST) != 0) {
        log_.push_back("vf " + std::to_string(vf) + " reset");
        reset(vf);
        // reset() leaves the mailbox alone, so its reset indication is raised here. The write then
        // carries on, to store the other control bits.
        mailbox_.vf_reset(vf);
    }
    v.regs.write(offset, size, value);
}

void VfFunctions::overrun(unsigned vf, unsigned bar, uint64_t offset, unsigned size) {
    log_.push_back("violation vf " + std::to_string(vf) + (bar == 3 ? " msix" : " register") + " window access at " +
                   hex(offset, 4) + " of " + std::to_string(size) + " bytes runs past 16 KB");
}

// The operating system's PF driver: a reset is answered with ACK and the address of the PF's receive-address
// entry of the VF; the other requests of the VF MAC with ACK (NACK for the message id "pf_nack" names), with CTS
// once a reset was answered and while the link is up; any other message is acknowledged and left for the PF.
void VfFunctions::peer(unsigned vf) {
    // Silence means neither a reply nor an acknowledgement, so the VF driver sees its request
    // unanswered.
    if (faults_.pf_silent) return;
    Vf &v = *vfs_[vf];
    const uint32_t header = mailbox_.word(vf, 0);
    const uint32_t id = header & 0xFFFF;
    if (id == 0 || id > MSG_LAST_KNOWN) {
        mailbox_.peer_ack(vf);
        return;
    }
    // Id 0 has returned above, so a pf_nack of 0 refuses nothing.
    const bool refused = faults_.pf_nack == id;
    if (id == MSG_RESET) {
        std::array<uint8_t, 6> address{};
        hooks_.receive_address(vf, address);
        uint32_t words[3] = {MSG_RESET | (refused ? MSG_NACK : MSG_ACK), 0, 0};
        // The address fills the bytes after the first word. On a little-endian host
        // 02:11:22:33:44:55 gives 0x33221102 and 0x5544.
        std::memcpy(reinterpret_cast<uint8_t *>(words) + 4, address.data(), 6);
        mailbox_.peer_reply(vf, {words[0], words[1], words[2]}, true);
        // A refused reset leaves the flag down, so later replies lack CTS until a reset is
        // accepted.
        v.reset_answered = !refused;
        return;
    }
    const uint32_t cts = v.reset_answered && hooks_.link_up() ? MSG_CTS : 0;
    // The reply repeats the id and bits 23:16 of the request. Request 0x00010003 is answered with
    // 0xA0010003 when accepted with CTS, and 0x60010003 when refused with it.
    mailbox_.peer_reply(vf, {id | (header & 0x00FF0000) | (refused ? MSG_NACK : MSG_ACK) | cts}, true);
}

void VfFunctions::switch_frame(unsigned from, const Frame &frame) {
    // Six bytes are needed to read a destination. Delivery can re-enter this method if the
    // receiving side sends in turn, so a fifth nested frame is dropped.
    if (frame.size() < 6 || depth_ >= MAX_SWITCH_DEPTH) return;
    ++depth_;
    bool delivered = false;
    for (unsigned n = 0; n < vfs_.size(); ++n) {
        std::array<uint8_t, 6> address{};
        // A frame to the sender's own address comes back to it, as the switch's local loopback does.
        if (!hooks_.receive_address(n, address)) continue;
        // The first match ends the search, so if two entries hold the same address the lower VF
        // gets the frame.
        if (std::memcmp(address.data(), frame.data(), 6) == 0) {
            log_.push_back("vf switch " + std::to_string(from) + " -> vf " + std::to_string(n));
            vfs_[n]->rings->receive(frame);
            delivered = true;
            break;
        }
    }
    // Only the wire needs the link: frames between VFs are still delivered while it is down,
    // others are dropped.
    if (!delivered && hooks_.link_up()) hooks_.to_wire(frame);
    --depth_;
}

}  // namespace sim
