/*
 * Models the message buffer each VF shares with the PF, with an ownership flag for either side.
 * Control writes take or release the buffer and signal the other side: PF signals collect in the
 * VF's pending bits, VF signals in the cause registers the PF reads. install_pf() exposes the PF's
 * side as registers, while the VF's accesses come in through vf_read() and vf_write(). Locks,
 * posts, acknowledgements and breaches of ownership are logged, and a breach does not by itself
 * stop the access.
 */
#include "mailbox.h"

#include <cstdio>

#include "device.h"

namespace sim {

namespace {

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

// Unlike the VF's control read, this one clears nothing, so it can be polled freely.
uint32_t Mailbox::pf_control_read(unsigned vf) const {
    const Vf &v = vfs_.at(vf);
    return (v.pf_owns ? PF_PFU : 0) | (v.vf_owns ? PF_VFU : 0);
}

// A written control value replaces the side's request: the ownership bit alone asks for the buffer, any value
// without it gives the buffer back; STS posts the buffer's message, ACK takes the VF's.
void Mailbox::pf_control_write(unsigned vf, uint32_t value) {
    Vf &v = vfs_.at(vf);
    if (value & PF_PFU) {
        // A request is refused while the VF holds the buffer or when `lock_never` is set. The PF
        // learns this only by reading control back and finding PF_PFU clear.
        const bool granted = !lock_never && !v.vf_owns;
        if (granted && !v.pf_owns) log("mbx pf lock vf " + std::to_string(vf));
        v.pf_owns = granted;
    } else {
        v.pf_owns = false;
    }
    if (value & PF_STS) {
        // Stays pending until the VF next reads its control register. The message itself is not
        // copied, so later writes to the buffer change what the VF will read.
        v.vf_pending |= VF_PFSTS;
        log("mbx pf post vf " + std::to_string(vf) + " " + hex(v.memory[0]));
    }
    if (value & PF_ACK) {
        v.vf_pending |= VF_PFACK;
        log("mbx pf ack vf " + std::to_string(vf));
    }
    if (v.pf_owns && v.vf_owns) log("violation mailbox of vf " + std::to_string(vf) + " owned by both sides");
    // Runs last, inside the PF's own write. A post without PF_PFU has already released the buffer
    // by now, so the echo can take it; a post that keeps PF_PFU makes the echo log that it has no
    // buffer.
    if ((value & PF_STS) && vf_echo) echo(vf);
}

// The echoing VF driver: its control read shows the PF's message; it takes the buffer (not while the PF holds it or
// the VF is being reset), reads the words, acknowledges, writes them back and posts them, giving the buffer up.
void Mailbox::echo(unsigned vf) {
    // The read comes first and clears the pending bits, so the message notice is consumed even
    // when a reset then stops the echo.
    if ((vf_read(vf, layout_.vf_control) & VF_PFSTS) == 0 || vfs_.at(vf).resetting) return;
    vf_write(vf, layout_.vf_control, VF_VFU);
    if (!vfs_.at(vf).vf_owns) {
        log("mbx vf " + std::to_string(vf) + " echo without the buffer");
        return;
    }
    std::array<uint32_t, WORDS> words{};
    for (unsigned i = 0; i < WORDS; ++i) words[i] = vf_read(vf, layout_.vf_memory + 4 * i);
    // VF_VFU is repeated because a control write without it releases the buffer, and the writes
    // below would then be logged as violations.
    vf_write(vf, layout_.vf_control, VF_VFU | VF_ACK);
    for (unsigned i = 0; i < WORDS; ++i) vf_write(vf, layout_.vf_memory + 4 * i, words[i]);
    // Without VF_VFU this both posts the message and gives the buffer back.
    vf_write(vf, layout_.vf_control, VF_REQ);
}

void Mailbox::pf_memory_write(unsigned vf, unsigned index, uint32_t value) {
    Vf &v = vfs_.at(vf);
    // In a layout where the PF's registers also include the VF's control register, a write through
    // them may be made under either side's lock, so only a buffer held by neither is a violation.
    if (layout_.vf_control_in_pf != 0) {
        if (!v.pf_owns && !v.vf_owns)
            log("violation mailbox of vf " + std::to_string(vf) + " written without the writer's lock");
    } else if (!v.pf_owns) {
        log("violation mailbox of vf " + std::to_string(vf) + " written by the PF without ownership");
    }
    // Tested after the ownership check, so a dropped write can still log a violation.
    if (drop_writes) {
        log("mbx pf write vf " + std::to_string(vf) + " dropped");
        return;
    }
    v.memory.at(index) = value;
}

// The handlers capture `this`, so the mailbox must stay at its address for as long as the
// registers are used.
void Mailbox::install_pf(RegisterFile &regs) {
    for (unsigned n = 0; n < layout_.vfs; ++n) {
        regs.add({.offset = layout_.pf_control + 4 * n, .name = "P2VMAILBOX", .writable = 0xFFFFFFFF,
                  .on_read = [this, n](RegisterFile &, uint32_t) { return pf_control_read(n); },
                  .on_write = [this, n](RegisterFile &, uint32_t, uint32_t after) { pf_control_write(n, after); }});
        for (unsigned i = 0; i < WORDS; ++i) {
            regs.add({.offset = layout_.pf_memory + layout_.pf_memory_stride * n + 4 * i, .name = "VMBMEM",
                      .writable = 0xFFFFFFFF,
                      .on_read = [this, n, i](RegisterFile &, uint32_t) { return vfs_[n].memory[i]; },
                      .on_write = [this, n, i](RegisterFile &, uint32_t, uint32_t after) {
                          pf_memory_write(n, i, after);
                      }});
        }
    }
    for (unsigned n = 0; layout_.vf_control_in_pf != 0 && n < layout_.vfs; ++n) {
        regs.add({.offset = layout_.vf_control_in_pf + 4 * n, .name = "VFMAILBOX", .writable = 0xFFFFFFFF,
                  .on_read = [this, n](RegisterFile &, uint32_t) { return vf_read(n, layout_.vf_control); },
                  .on_write = [this, n](RegisterFile &, uint32_t, uint32_t after) {
                      vf_write(n, layout_.vf_control, after);
                  }});
    }
    for (unsigned g = 0; g < cause_.size(); ++g) {
        regs.add({.offset = layout_.cause + 4 * g, .name = "MBVFICR", .writable = 0xFFFFFFFF,
                  .on_read = [this, g](RegisterFile &, uint32_t) { return cause_[g]; },
                  .on_write = [this, g](RegisterFile &, uint32_t, uint32_t after) { cause_[g] &= ~after; }});
    }
    for (unsigned g = 0; g < reset_indication_.size(); ++g) {
        regs.add({.offset = layout_.reset_indication + 4 * g, .name = "VFLRE", .writable = 0xFFFFFFFF,
                  .on_read = [this, g](RegisterFile &, uint32_t) { return reset_indication_[g]; },
                  .on_write = [this, g](RegisterFile &, uint32_t, uint32_t after) { reset_indication_[g] &= ~after; }});
        // Only the first two indication registers can have a read-only view, and a view offset of
        // 0 means the layout has none.
        const uint32_t view = g == 0 ? layout_.reset_view_low : g == 1 ? layout_.reset_view_high : 0;
        if (view != 0) {
            regs.add({.offset = view, .name = "VFLRE_VIEW",
                      .on_read = [this, g](RegisterFile &, uint32_t) { return reset_indication_[g]; }});
        }
    }
}

bool Mailbox::vf_owns_offset(uint32_t offset) const {
    return offset == layout_.vf_control || (offset >= layout_.vf_memory && offset < layout_.vf_memory + 4 * WORDS);
}

uint32_t Mailbox::vf_read(unsigned vf, uint32_t offset) {
    Vf &v = vfs_.at(vf);
    if (offset == layout_.vf_control) {
        const uint32_t value =
            (v.vf_owns ? VF_VFU : 0) | (v.pf_owns ? VF_PFU : 0) | v.vf_pending | (v.resetting ? VF_RSTI : 0);
        // The pending bits are events and are reported once. Ownership and VF_RSTI are states, so
        // they show again on the next read.
        v.vf_pending = 0;
        return value;
    }
    if (offset >= layout_.vf_memory && offset < layout_.vf_memory + 4 * WORDS)
        return v.memory[(offset - layout_.vf_memory) / 4];
    return 0;
}

void Mailbox::vf_write(unsigned vf, uint32_t offset, uint32_t value) {
    Vf &v = vfs_.at(vf);
    if (offset == layout_.vf_control) {
        if (value & VF_VFU) {
            // Mirrors the rule in pf_control_write(): a side is granted the buffer only while the
            // other does not hold it.
            const bool granted = !lock_never && !v.pf_owns;
            if (granted && !v.vf_owns) log("mbx vf " + std::to_string(vf) + " lock");
            v.vf_owns = granted;
        } else {
            v.vf_owns = false;
        }
        if (value & VF_REQ) {
            // Each cause register serves 16 VFs, posts in the low half and acknowledgements in the
            // high half. VF 17 posts in bit 1 of register 1 and acknowledges in bit 17.
            cause_[vf / 16] |= 1u << (vf % 16);
            log("mbx vf " + std::to_string(vf) + " post " + hex(v.memory[0]));
        }
        if (value & VF_ACK) {
            cause_[vf / 16] |= 0x10000u << (vf % 16);
            log("mbx vf " + std::to_string(vf) + " ack");
        }
        if (v.pf_owns && v.vf_owns) log("violation mailbox of vf " + std::to_string(vf) + " owned by both sides");
        // Called after ownership and cause are updated, so the callback sees the finished state. A
        // write with both signals gives one call, with the flag true.
        if ((value & (VF_REQ | VF_ACK)) != 0 && on_vf_signal) on_vf_signal(vf, (value & VF_ACK) != 0);
        return;
    }
    if (offset >= layout_.vf_memory && offset < layout_.vf_memory + 4 * WORDS) {
        // The violation is only logged; the word is stored all the same.
        if (!v.vf_owns) log("violation mailbox of vf " + std::to_string(vf) + " written by the VF without ownership");
        v.memory[(offset - layout_.vf_memory) / 4] = value;
    }
}

void Mailbox::peer_reply(unsigned vf, const std::vector<uint32_t> &words, bool post) {
    Vf &v = vfs_.at(vf);
    // Words beyond the buffer's size are ignored, and a shorter reply leaves the rest of the
    // buffer as it was. Ownership is neither checked nor changed.
    for (size_t i = 0; i < words.size() && i < WORDS; ++i) v.memory[i] = words[i];
    v.vf_pending |= VF_PFACK | (post ? VF_PFSTS : 0);
    // The reply answers the VF's post, so its request bit is withdrawn from the cause register;
    // the acknowledgement bit stays.
    cause_[vf / 16] &= ~(1u << (vf % 16));
    log("mbx peer reply vf " + std::to_string(vf) + " " + hex(v.memory[0]));
}

void Mailbox::peer_ack(unsigned vf) {
    vfs_.at(vf).vf_pending |= VF_PFACK;
    log("mbx peer ack vf " + std::to_string(vf));
}

void Mailbox::vf_reset(unsigned vf) {
    Vf &v = vfs_.at(vf);
    v.vf_owns = false;
    // With `reset_stuck` set, VF_RSTI keeps showing in the VF's control reads and echo() stays
    // silent for this VF.
    v.resetting = reset_stuck;
    v.vf_pending |= VF_RSTD;
    // One register holds 32 VFs, so VF 33 sets bit 1 of register 1. The bit stays until the PF
    // writes a one to it.
    reset_indication_[vf / 32] |= 1u << (vf % 32);
    log("mbx vf " + std::to_string(vf) + " reset");
}

}  // namespace sim
