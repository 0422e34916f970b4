// The virtual functions a 10 Gb PF serves through its own register window: each VF's configuration space behind
// a selection and data register pair, its control register with the function-level reset, its counters at the
// PF offsets its driver reaches them by (counting the frames of its queues), and the PF driver's peer that answers
// the VFs' mailbox requests as the operating system's PF driver would. The VFs' queues are the PF's own (VF f's
// queue k is PF queue 4f + k, on the PF's ring engine) and their mailbox is sim/blocks/mailbox.h.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class Clock;
class Mailbox;
class RegisterFile;

class PfVfs {
public:
    struct Layout {
        unsigned vfs = 64;
        uint32_t config_select = 0x11088;  // bit 31 access, bits 21:16 the VF, bits 11:0 the byte offset
        uint32_t config_data = 0x1108C;
        uint32_t control = 0x0300;         // + 4 f: bit 26 resets the VF
        // Counters (32 bits, wrapping): received packets and octets, multicast received, sent packets and octets.
        uint32_t gprc = 0x101C, gorc = 0x1020, gorc_high = 0xD020, mprc = 0xD01C;  // + 0x40 f
        uint32_t gptc = 0x8300;                                                    // + 4 f
        uint32_t gotc = 0x8400;                                                    // + 8 f (high half at + 4)
        unsigned queues_per_vf = 4;
        uint16_t vendor = 0, device = 0;   // the VF's ids in its configuration dword 0
    };
    struct Hooks {
        // The VFs the PF's SR-IOV capability enables now (0 while VF Enable is clear).
        std::function<unsigned()> enabled_vfs;
        // The address the PF keeps for VF f (its receive-address entry f + 1): true when the entry is valid.
        std::function<bool(unsigned vf, std::array<uint8_t, 6> &address)> address;
        std::function<uint32_t()> filter_type;  // the PF's multicast filter type
        std::function<bool()> link_up;
    };
    struct Faults {
        bool peer = false;           // the PF driver's peer answers (function key "vf_peer")
        bool pf_silent = false;      // it never answers
        unsigned pf_nack = 0;        // requests of this message type are refused (0: none)
        uint32_t counter_start = 0;  // the VF counters' value at start and after a VF reset
        uint64_t reset_ns = 20'000;  // how long a VF reset is in progress
    };
    static constexpr uint32_t CONTROL_RESET = 0x04000000;
    static constexpr unsigned CONFIG_DWORDS = 64;  // dwords kept per VF; the rest of the 4 KB reads 0

    PfVfs(Clock &clock, Layout layout, Mailbox &mailbox, Hooks hooks, Faults faults, std::vector<std::string> &log);

    void install(RegisterFile &regs);
    // A frame of PF queue `queue` moved: sent or received, `bytes` long, multicast or not.
    void count(RegisterFile &regs, unsigned queue, bool sent, uint64_t bytes, bool multicast);

    // The words of the last request VF f posted that the peer took (empty when none).
    const std::vector<uint32_t> &last_request(unsigned vf) const { return vfs_.at(vf).request; }
    uint32_t config(unsigned vf, unsigned dword) const { return vfs_.at(vf).config.at(dword); }

private:
    struct Vf {
        std::array<uint32_t, CONFIG_DWORDS> config{};
        std::vector<uint32_t> request;
        bool reset_answered = false;
    };
    void reset(RegisterFile &regs, unsigned vf);
    void peer(unsigned vf);
    bool mine(unsigned vf, const std::string &what);

    Clock &clock_;
    Layout layout_;
    Mailbox &mailbox_;
    Hooks hooks_;
    Faults faults_;
    std::vector<std::string> &log_;
    std::vector<Vf> vfs_;
    uint32_t select_ = 0;
};

}  // namespace sim
