// The manageability circuit breaker of a gigabit MAC: its registers and the packet filter they set up.
//
// Two layouts. The m115 kind keeps its registers in the function's register BAR (0x0A000-0x0AFFF, entries of an
// array 4 bytes apart) and shows its diagnostics switch in 0x05B84 bit 3; the chipset kind keeps them behind an
// indirect access (0x05B60 command: 1 read, 3 write, bit 2 done; 0x05B64 address; 0x05B68 read data; 0x05B6C write
// data), entries 8 bytes apart. Twenty map entries name the arrays (sim/README.md, "The circuit breaker").
//
// The filter: entry 0 bits 1:0 both set turn it on. Two rules, each a control word, an IPv4 address and a prefix
// length: the transmit rule (entries 4, 6, 7) and the receive rule (entries 12, 14, 15). Control word bit 0 the rule
// is valid, bit 2 block (else pass), bit 9 compare an IPv4 address, bits 17:16 which one (1 source, 2 destination).
// A sent frame the transmit rule blocks never reaches the wire; a received frame the receive rule blocks is counted
// as received but never placed in the host's ring. Entries 2 and 3 (rule slots, protocol words) are stored.
//
// Faults: "cb_diagnostics_off" (0x05B84 bit 3 reads 0 and entry 0 at 0 on the m115 kind; the chipset kind's entry 0
// keeps no enable bit), "cb_forwards_blocked" (the filter lets what it blocks go on), "cb_indirect_never_done" (the
// indirect access never reports done and does nothing). Access log: "cb block transmit" and "cb block receive" for
// each frame the filter stops; violation: an indirect command other than read (1) or write (3).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "device_model.h"
#include "ring_engine.h"

namespace sim {

class RegisterFile;

class CircuitBreaker {
public:
    enum class Kind { M115, Chipset };
    struct Faults {
        bool diagnostics_off = false;
        bool forwards_blocked = false;
        bool indirect_never_done = false;
    };
    static constexpr uint32_t DIAGNOSTICS = 0x05B84, DIAGNOSTICS_ON = 0x8;
    static constexpr uint32_t COMMAND = 0x05B60, ADDRESS = 0x05B64, READ_DATA = 0x05B68, WRITE_DATA = 0x05B6C;
    static constexpr uint32_t DONE = 0x4;

    // `firmware_enables`: the m115 kind's firmware turned the breaker's diagnostics on (0x05B84 bit 3, entry 0 = 3).
    CircuitBreaker(Kind kind, bool firmware_enables, Faults faults, std::vector<std::string> &log);
    void install(RegisterFile &regs);
    static std::vector<FaultSwitch> fault_switches();
    static Faults faults_of(const FunctionConfig &function);

    // The filter's verdict on a frame (FCS or not): true when it goes on.
    bool pass_transmit(const Frame &frame) const { return pass(frame, false); }
    bool pass_receive(const Frame &frame) const { return pass(frame, true); }
    // A register as the breaker holds it (either layout).
    uint32_t value(uint32_t offset) const;
    // The map entry k of this kind.
    uint32_t entry(unsigned k) const;

private:
    bool pass(const Frame &frame, bool receive) const;
    void store(uint32_t offset, uint32_t value);
    void indirect_command(RegisterFile &file, uint32_t command);

    Kind kind_;
    bool enables_;
    Faults faults_;
    std::vector<std::string> &log_;
    RegisterFile *regs_ = nullptr;
    std::map<uint32_t, uint32_t> indirect_;  // the chipset kind's registers
};

}  // namespace sim
