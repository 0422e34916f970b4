/*
 * Gives each virtual function (VF) its configuration space, control register and counters in the
 * PF's register file, and can answer VF mailbox requests in the PF driver's place. install()
 * registers the windows. Their handlers work on the per-VF records, and the VF count is asked for
 * at each access, so enabling or disabling VFs takes effect at once. A control write can lead to
 * reset(), which withdraws the clear-to-send state that peer() grants after a successful reset
 * request. count() is the separate entry for frame traffic.
 */
#include "pf_vfs.h"

#include <cstdio>

#include "clock.h"
#include "device.h"
#include "mailbox.h"

namespace sim {

namespace {

constexpr uint32_t MSG_ACK = 0x80000000, MSG_NACK = 0x40000000, MSG_CTS = 0x20000000;
constexpr uint32_t MSG_RESET = 1, MSG_MULTICAST = 3, MSG_API = 8;
// The request types the peer answers, with the words each request carries.
struct Message {
    uint32_t type;
    // Counts the header, word 0, too. peer() takes 0 to mean an unknown type, so no entry may use
    // it.
    unsigned words;
};
constexpr Message MESSAGES[] = {{1, 1}, {2, 3}, {3, 16}, {4, 2}, {5, 2}, {6, 3}, {8, 3}};
constexpr uint32_t CONFIG_ENABLE = 0x80000000, COMMAND_WRITABLE = 0x0406;

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

PfVfs::PfVfs(Clock &clock, Layout layout, Mailbox &mailbox, Hooks hooks, Faults faults, std::vector<std::string> &log)
    : clock_(clock), layout_(layout), mailbox_(mailbox), hooks_(std::move(hooks)), faults_(faults), log_(log),
      vfs_(layout.vfs) {
    // Device in the high half, vendor in the low: vendor 0x1234 and device 0x5678 give 0x56781234.
    for (Vf &vf : vfs_) vf.config[0] = layout_.vendor | uint32_t{layout_.device} << 16;
    if (faults_.peer) {
        // The callback holds this object's address, so the object must stay in place while the
        // mailbox can signal.
        mailbox_.on_vf_signal = [this](unsigned vf, bool acknowledged) {
            if (!acknowledged) peer(vf);
        };
    }
}

// An access addressed to a VF the PF has not enabled reaches registers no VF owns.
bool PfVfs::mine(unsigned vf, const std::string &what) {
    if (vf < hooks_.enabled_vfs()) return true;
    log_.push_back("violation vf " + std::to_string(vf) + " reaches " + what + " of a VF not enabled");
    return false;
}

void PfVfs::install(RegisterFile &regs) {
    regs.add({.offset = layout_.config_select, .name = "VFCFG_SELECT", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                  select_ = after;
                  // The selection is kept even when a violation is logged; data accesses check it
                  // again without logging.
                  if (after & CONFIG_ENABLE) (void)mine((after >> 16) & 0x3F, "configuration space");
              }});
    // Turns the selection into indexes: 0x80030004 is VF 3, byte offset 4, so dword 1.
    auto selected = [this](unsigned &vf, unsigned &dword) {
        vf = (select_ >> 16) & 0x3F;
        dword = (select_ & 0xFFF) / 4;
        return (select_ & CONFIG_ENABLE) != 0 && vf < vfs_.size() && vf < hooks_.enabled_vfs();
    };
    regs.add({.offset = layout_.config_data, .name = "VFCFG_DATA", .writable = 0xFFFFFFFF,
              .on_read = [this, selected](RegisterFile &, uint32_t) {
                  unsigned vf = 0, dword = 0;
                  if (!selected(vf, dword) || dword >= CONFIG_DWORDS) return 0u;
                  return vfs_[vf].config[dword];
              },
              .on_write = [this, selected](RegisterFile &, uint32_t, uint32_t after) {
                  unsigned vf = 0, dword = 0;
                  if (!selected(vf, dword) || dword >= CONFIG_DWORDS) return;
                  // Only bits 1, 2 and 10 of the command half can change: writing 0xFFFFFFFF over
                  // 0 stores 0x0406. Dword 0, the ids, ignores writes, though the log still shows
                  // the value written.
                  if (dword == 1) {
                      uint32_t &command = vfs_[vf].config[1];
                      command = (command & ~COMMAND_WRITABLE) | (after & COMMAND_WRITABLE);
                  } else if (dword >= 2) {
                      vfs_[vf].config[dword] = after;
                  }
                  log_.push_back("vf " + std::to_string(vf) + " config " + std::to_string(dword) + " " + hex(after));
              }});
    for (unsigned f = 0; f < vfs_.size(); ++f) {
        const uint32_t control = layout_.control + 4 * f;
        regs.add({.offset = control, .name = "VFCTRL", .writable = 0xFFFFFFFF,
                  .on_write = [this, f, control](RegisterFile &file, uint32_t, uint32_t after) {
                      // The ownership check comes first, so a disabled VF's write is logged even
                      // without the reset bit.
                      if (!mine(f, "its control") || (after & CONTROL_RESET) == 0) return;
                      file.poke(control, after & ~CONTROL_RESET);  // the reset bit is not kept
                      reset(file, f);
                  }});
        const uint32_t counters[] = {layout_.gprc + 0x40 * f, layout_.gorc + 0x40 * f, layout_.gorc_high + 0x40 * f,
                                     layout_.mprc + 0x40 * f, layout_.gptc + 4 * f, layout_.gotc + 8 * f,
                                     layout_.gotc + 8 * f + 4};
        for (uint32_t offset : counters) {
            // An offset that is already registered keeps its existing definition.
            if (regs.find(offset) == nullptr) regs.add({.offset = offset, .name = "VF_COUNTER", .reset = faults_.counter_start});
        }
    }
}

void PfVfs::reset(RegisterFile &regs, unsigned vf) {
    log_.push_back("vf " + std::to_string(vf) + " reset");
    mailbox_.vf_reset(vf);
    // With reset_stuck set, the resetting flag is left alone here and no end of reset is
    // scheduled.
    if (!mailbox_.reset_stuck) {
        mailbox_.set_resetting(vf, true);
        clock_.schedule_in(faults_.reset_ns, [this, vf] { mailbox_.set_resetting(vf, false); });
    }
    // The two high halves go to 0, the other counters to counter_start.
    for (uint32_t offset : {layout_.gprc + 0x40 * vf, layout_.gorc + 0x40 * vf, layout_.gorc_high + 0x40 * vf,
                            layout_.mprc + 0x40 * vf, layout_.gptc + 4 * vf, layout_.gotc + 8 * vf, layout_.gotc + 8 * vf + 4})
        regs.poke(offset, offset == layout_.gorc_high + 0x40 * vf || offset == layout_.gotc + 8 * vf + 4 ? 0 : faults_.counter_start);
    vfs_.at(vf).reset_answered = false;
}

void PfVfs::count(RegisterFile &regs, unsigned queue, bool sent, uint64_t bytes, bool multicast) {
    // With 4 queues per VF, queue 13 belongs to VF 3. Queues beyond the enabled VFs are not
    // counted here.
    const unsigned vf = queue / layout_.queues_per_vf;
    if (vf >= vfs_.size() || vf >= hooks_.enabled_vfs()) return;
    auto add = [&regs](uint32_t offset, uint64_t amount) {
        // The sum is cut to 32 bits: 0xFFFFFFF0 plus 0x40 leaves 0x30.
        if (uint32_t *value = regs.stored_value(offset)) *value = static_cast<uint32_t>(*value + amount);
    };
    if (sent) {
        add(layout_.gptc + 4 * vf, 1);
        add(layout_.gotc + 8 * vf, bytes);
    } else {
        add(layout_.gprc + 0x40 * vf, 1);
        add(layout_.gorc + 0x40 * vf, bytes);
        if (multicast) add(layout_.mprc + 0x40 * vf, 1);
    }
}

void PfVfs::peer(unsigned vf) {
    if (faults_.pf_silent || vf >= vfs_.size()) return;
    Vf &v = vfs_[vf];
    const uint32_t header = mailbox_.word(vf, 0);
    const uint32_t type = header & 0xFFFF;
    unsigned words = 0;
    for (const Message &m : MESSAGES)
        if (m.type == type) words = m.words;
    if (words == 0) {
        mailbox_.peer_ack(vf);  // left for the PF's own reader
        return;
    }
    // The request is recorded before the answer is chosen, so last_request() shows refused ones
    // too.
    v.request.clear();
    for (unsigned i = 0; i < words; ++i) v.request.push_back(mailbox_.word(vf, i));
    const bool refused = faults_.pf_nack == type;
    const uint32_t answer = refused ? MSG_NACK : MSG_ACK;
    if (type == MSG_RESET) {
        std::array<uint8_t, 6> address{};
        (void)hooks_.address(vf, address);
        // Byte 0 goes lowest: 02:50:45:45:52:01 gives low 0x45455002 and high 0x0152.
        const uint32_t low = address[0] | address[1] << 8 | address[2] << 16 | uint32_t{address[3]} << 24;
        const uint32_t high = address[4] | address[5] << 8;
        mailbox_.peer_reply(vf, {MSG_RESET | answer, low, high, hooks_.filter_type()}, true);
        v.reset_answered = !refused;
        return;
    }
    if (type == MSG_MULTICAST) {
        mailbox_.peer_reply(vf, {}, false);  // no answer awaited: taken and acknowledged
        return;
    }
    // Clear-to-send needs both an accepted reset request and link up. Header 0x00010002 is then
    // answered with 0xA0010002, its argument in bits 16 to 23 echoed; type 8 gets its argument
    // cleared.
    const uint32_t cts = v.reset_answered && hooks_.link_up() ? MSG_CTS : 0;
    const uint32_t argument = type == MSG_API ? 0 : header & 0x00FF0000;
    mailbox_.peer_reply(vf, {type | argument | answer | cts}, true);
}

}  // namespace sim
