// The virtual functions of a gigabit PF with SR-IOV: each VF's 16 KB register window (device control with its
// function reset, status from the port's link, the VF side of the mailbox, five 32-bit statistics counters, two
// transmit and two receive queues on a ring engine of their own), the PF's per-VF receive and transmit enables,
// the internal switch that delivers a VF's frames to the function whose receive address they name, and the PF
// driver's peer that answers the VFs' mailbox requests as the operating system's PF driver would.
//
// The card places the windows (the bus routes them while the PF's SR-IOV capability enables its VFs) and gives
// the block its hooks: the port's link, the PF's receive-address entries and the wire.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ring_engine.h"

namespace sim {

class Clock;
class Mailbox;
class RegisterFile;

class VfFunctions {
public:
    static constexpr uint32_t WINDOW = 0x4000;
    // VF window registers.
    static constexpr uint32_t CTRL = 0x0000, STATUS = 0x0008, GPRC = 0x0F10, GPTC = 0x0F14, GORC = 0x0F18,
                              GOTC = 0x0F34, MPRC = 0x0F3C;
    static constexpr uint32_t CTRL_RST = 0x04000000;
    // PF registers: one bit per VF.
    static constexpr uint32_t PF_VFRE = 0x0C8C, PF_VFTE = 0x0C90;
    static constexpr uint32_t PF_VT_CTL = 0x5B00;  // virtualisation control: stored

    struct Hooks {
        std::function<bool()> link_up;
        std::function<unsigned()> link_speed;  // 10, 100 or 1000
        std::function<bool()> full_duplex;
        // The PF's receive-address entry `index`: true and the address while it is valid.
        std::function<bool(unsigned index, std::array<uint8_t, 6> &address)> receive_address;
        std::function<void(const Frame &)> to_wire;  // a frame for the port's wire
    };
    struct Faults {
        bool pf_silent = false;        // the PF driver never answers
        unsigned pf_nack = 0;          // requests with this message id are refused (0: none)
        bool vf_reset_stuck = false;   // a VF's reset indication never clears
        uint32_t counter_start = 0;    // the VF counters' value after a reset
    };

    VfFunctions(Clock &clock, unsigned vfs, Mailbox &mailbox, Hooks hooks, Faults faults,
                std::vector<std::string> &log);
    ~VfFunctions();
    VfFunctions(const VfFunctions &) = delete;
    VfFunctions &operator=(const VfFunctions &) = delete;

    // The PF's receive and transmit enables (one bit per VF) and its virtualisation control.
    void install_pf(RegisterFile &regs);

    unsigned vfs() const { return static_cast<unsigned>(vfs_.size()); }
    // Accesses of VF `vf`'s windows: `bar` 0 the registers, 3 the MSI-X table (stored, nothing signalled).
    uint32_t read(unsigned vf, unsigned bar, uint32_t offset, unsigned size);
    void write(unsigned vf, unsigned bar, uint32_t offset, unsigned size, uint32_t value);
    // An access that ran past the end of a window.
    void overrun(unsigned vf, unsigned bar, uint64_t offset, unsigned size);

    RegisterFile &registers(unsigned vf);
    RingEngine &rings(unsigned vf);

private:
    struct Vf;
    void reset(unsigned vf);
    void peer(unsigned vf);
    // A frame that VF `from` sent: to the VF whose receive address it names, else the PF or the wire.
    void switch_frame(unsigned from, const Frame &frame);
    void units_changed();

    Clock &clock_;
    Mailbox &mailbox_;
    Hooks hooks_;
    Faults faults_;
    std::vector<std::string> &log_;
    std::vector<std::unique_ptr<Vf>> vfs_;
    uint32_t rx_enable_ = 0, tx_enable_ = 0;
    unsigned depth_ = 0;  // frames in the switch (a frame looped between VFs must end)
};

}  // namespace sim
