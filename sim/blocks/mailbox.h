// The PF/VF mailbox of a virtualising controller: per VF a buffer of 16 words that one side owns at a time, a
// control register on each side, the PF's cause register (VF n posted: bit n; VF n acknowledged: bit 16 + n) and
// its VF reset indication. The offsets are parameters, so that each family places them where its register map
// has them. Everything is logged to the card's access log; a "violation " line records what a driver must never
// do (buffer written without owning it).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class RegisterFile;

class Mailbox {
public:
    struct Layout {
        unsigned vfs = 8;                  // VFs the PF serves
        uint32_t pf_control = 0x0C00;      // + 4 x n
        uint32_t pf_memory = 0x0800;       // + stride x n
        uint32_t pf_memory_stride = 0x40;
        uint32_t cause = 0x0C80;           // write 1 to clear; + 4 per 16 VFs (VF n: bits n % 16 and 16 + n % 16)
        uint32_t reset_indication = 0x0C88;  // write 1 to clear; + 4 per 32 VFs (VF n: bit n % 32)
        // Read-only views of the reset indication for VFs 0-31 and 32-63 (0: none).
        uint32_t reset_view_low = 0, reset_view_high = 0;
        uint32_t vf_control = 0x0C40;      // in the VF's own window
        uint32_t vf_memory = 0x0800;
        // Where the PF's window also shows VF n's own control (+ 4 x n; 0: nowhere). A VF reached through its PF
        // then writes its buffer at the PF's offsets too, so a buffer write is the lock holder's, and a
        // violation when neither side holds the lock.
        uint32_t vf_control_in_pf = 0;
    };
    static constexpr unsigned WORDS = 16;
    // PF control bits.
    static constexpr uint32_t PF_STS = 0x01, PF_ACK = 0x02, PF_VFU = 0x04, PF_PFU = 0x08;
    // VF control bits; PFSTS, PFACK and RSTD clear when read.
    static constexpr uint32_t VF_REQ = 0x01, VF_ACK = 0x02, VF_VFU = 0x04, VF_PFU = 0x08, VF_PFSTS = 0x10,
                              VF_PFACK = 0x20, VF_RSTI = 0x40, VF_RSTD = 0x80;

    Mailbox(Layout layout, std::vector<std::string> &log) : layout_(layout), log_(log), vfs_(layout.vfs),
          cause_((layout.vfs + 15) / 16), reset_indication_((layout.vfs + 31) / 32) {}

    // Fault "mbx_lock_never": neither side is ever granted the buffer.
    bool lock_never = false;
    // Fault "mbx_drop_writes": the PF's writes to a buffer are lost (the buffer keeps what it held).
    bool drop_writes = false;
    // "vf_echo": each VF's driver answers a message the PF posts by echoing it: it takes its buffer, acknowledges
    // the message and posts the words it read back to the PF, before the PF's next access.
    bool vf_echo = false;

    // The PF's registers: control and buffer of every VF, cause and reset indication.
    void install_pf(RegisterFile &regs);
    // The VF side of mailbox `vf` as its own window sees it (control and buffer), for a VF register window.
    uint32_t vf_read(unsigned vf, uint32_t offset);
    void vf_write(unsigned vf, uint32_t offset, uint32_t value);
    // Whether `offset` of a VF window belongs to the mailbox.
    bool vf_owns_offset(uint32_t offset) const;

    // The VF was reset: its reset indication rises on both sides, its buffer is given up.
    void vf_reset(unsigned vf);
    // Fault "vf_reset_stuck": a VF's reset stays in progress (its reset indication never clears).
    bool reset_stuck = false;
    // A VF's reset in progress (its control bit 6 reads set) or over; the card times it.
    void set_resetting(unsigned vf, bool on) { vfs_.at(vf).resetting = on || reset_stuck; }
    // The PF driver's peer (played by the simulator) answers VF `vf`'s message: `words` replace the buffer's
    // first words, the VF sees its message acknowledged and, with `post`, the reply posted; the message is taken
    // (its cause bit cleared).
    void peer_reply(unsigned vf, const std::vector<uint32_t> &words, bool post);
    // The peer acknowledges VF `vf`'s message and leaves it, cause bit set, for the PF's own reader.
    void peer_ack(unsigned vf);
    // Called after VF `vf` posted a message or acknowledged one (the PF driver's peer answers here).
    std::function<void(unsigned vf, bool acknowledged)> on_vf_signal = nullptr;

    uint32_t word(unsigned vf, unsigned index) const { return vfs_.at(vf).memory.at(index); }
    uint32_t cause(unsigned index = 0) const { return cause_.at(index); }
    uint32_t reset_indication(unsigned index = 0) const { return reset_indication_.at(index); }

private:
    struct Vf {
        std::array<uint32_t, WORDS> memory{};
        bool pf_owns = false, vf_owns = false;
        uint32_t vf_pending = 0;  // read-to-clear bits of the VF control register
        bool resetting = false;
    };

    uint32_t pf_control_read(unsigned vf) const;
    void pf_control_write(unsigned vf, uint32_t value);
    void pf_memory_write(unsigned vf, unsigned index, uint32_t value);
    void echo(unsigned vf);
    void log(const std::string &line) { log_.push_back(line); }

    Layout layout_;
    std::vector<std::string> &log_;
    std::vector<Vf> vfs_;
    std::vector<uint32_t> cause_, reset_indication_;
};

}  // namespace sim
