// The interrupt block of a function: a cause register that a read clears, a cause-set register, and mask-set
// and mask-clear registers. A cause that is set while its mask bit is set (or whose mask bit is set while it is
// pending) makes the function write its message into DMA memory: with MSI enabled in the function's capability
// the message data at the message address, with MSI-X enabled the data of the cause's vector at that vector's
// address unless the vector (or the whole function) is masked. Without either nothing is written.
//
//     InterruptBlock irq(function.location, log);
//     irq.gather(function);                                    // its fault switches
//     irq.add_to(regs, {.cause = 0xC0, .cause_set = 0xC8, .mask_set = 0xD0, .mask_clear = 0xD8});
//     irq.raise(regs, 0x4);                                    // the device sets a cause of its own
//
// Cause bit i raises MSI-X vector i mod 8. Log lines: "irq cause set 0x<bits>",
// "irq msi 0x<address> = 0x<data>", "irq msix <vector> 0x<address> = 0x<data>", "irq msix <vector> masked",
// "irq message dropped (no_message)", and "violation irq message to 0x<address> outside DMA memory".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device_model.h"

namespace sim {

class RegisterFile;

class InterruptBlock {
public:
    struct Offsets {
        uint32_t cause = 0xC0;       // read: the pending causes, cleared by the read
        uint32_t cause_set = 0xC8;   // write: sets causes
        uint32_t mask_set = 0xD0;    // write: sets mask bits (enables causes); read: the mask
        uint32_t mask_clear = 0xD8;  // write: clears mask bits
    };

    InterruptBlock(std::string location, std::vector<std::string> &log) : location_(std::move(location)), log_(log) {}

    // The fault switches this block adds to a model, and their values for a function.
    static std::vector<FaultSwitch> fault_switches();
    void gather(const FunctionConfig &function);

    void add_to(RegisterFile &regs, Offsets offsets);
    // Sets causes as the device does (a stuck cause never sets), sending the message when one is unmasked.
    void raise(RegisterFile &regs, uint32_t bits);
    uint32_t mask() const;
    uint64_t messages() const { return messages_; }

    // Fault switches.
    bool no_message = false;  // "irq_no_message": nothing is ever written to memory
    int stuck_cause = -1;     // "irq_stuck_cause": this cause bit never sets

private:
    void send(uint32_t causes);
    void write_message(uint64_t address, uint32_t data, const std::string &what);

    std::string location_;
    std::vector<std::string> &log_;
    Offsets offsets_{};
    RegisterFile *regs_ = nullptr;
    uint64_t messages_ = 0;
};

}  // namespace sim
