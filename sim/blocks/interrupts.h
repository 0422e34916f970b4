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
// Cause bit i raises MSI-X vector i mod 8 (with `other_causes` of the extended causes: that extended cause; with
// `cause_allocation`, causes 20-24 the vector their nibble of that register names).
//
// The later controllers add extended causes (`add_extended_to`): an extended cause register that a read clears, a
// cause-set register, mask-set and mask-clear registers, an auto-clear register (causes it names drop once their
// message is written), the interrupt configuration register (stored), and optionally a register that reads the
// pending bits of the platform's table. Extended cause bit v raises vector v unless the vector maps are given: then the vector whose
// map word holds the bit. A vector masked in the table keeps its message pending in the platform's pending bits
// until it is unmasked, when the message is sent (and its causes auto-cleared).
//
//     irq.add_extended_to(regs, {});                          // the m116 kind's offsets
//
// More log lines: "irq extended cause set 0x<bits>", "irq msix <vector> pending",
// "irq msix <vector> lost (irq_lost_vector)". Log lines: "irq cause set 0x<bits>",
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
        uint32_t cause_allocation = 0;  // 0x00E4 on the m114 kind: with MSI-X on, causes 20-24 go to the vectors
                                        // its five nibbles name (bits 2:0, valid bit 3), no message without one
    };

    InterruptBlock(std::string location, std::vector<std::string> &log) : location_(std::move(location)), log_(log) {}

    // The fault switches this block adds to a model, and their values for a function.
    static std::vector<FaultSwitch> fault_switches();
    void gather(const FunctionConfig &function);

    struct ExtendedOffsets {
        uint32_t configuration = 0x1514;  // stored
        uint32_t cause_set = 0x1520;
        uint32_t mask_set = 0x1524;
        uint32_t mask_clear = 0x1528;
        uint32_t auto_clear = 0x152C;
        uint32_t cause = 0x1580;          // read: the pending extended causes, cleared by the read
        uint32_t vector_map = 0;          // 0x1600 on the m115 kind: + 4v the causes of vector v; 0 none
        unsigned vector_maps = 0;         // how many
        uint32_t cause_allocation = 0;    // 0x00E4 on the m114 kind (stored); 0 none
        uint32_t pending_bits = 0;        // reads the platform's pending bits of vectors 0-31; 0 none
        bool msi = false;                 // with MSI-X off, an unmasked extended cause sends the MSI message
        uint32_t other_causes = 0;        // the m115 kind: with MSI-X on, an unmasked legacy cause sets this
                                          // extended cause (the vector of the other causes); 0 none
    };

    void add_to(RegisterFile &regs, Offsets offsets);
    void add_extended_to(RegisterFile &regs, ExtendedOffsets offsets);
    // Sets extended causes as the device does.
    void raise_extended(RegisterFile &regs, uint32_t bits);
    // Sets causes as the device does (a stuck cause never sets), sending the message when one is unmasked.
    void raise(RegisterFile &regs, uint32_t bits);
    uint32_t mask() const;
    // Sends the message of a cause that no mask of this block holds back (a software-triggered interrupt of the
    // card's own registers): MSI-X vector `vector` when MSI-X is enabled, else the MSI message.
    void fire(unsigned vector);
    uint64_t messages() const { return messages_; }

    // Fault switches.
    bool no_message = false;  // "irq_no_message": nothing is ever written to memory
    int stuck_cause = -1;     // "irq_stuck_cause": this cause bit never sets (legacy and extended)
    bool no_auto_clear = false;  // "irq_no_auto_clear": the auto-clear register is ignored
    int lost_vector = -1;        // "irq_lost_vector": this MSI-X vector's message is never written

private:
    void send(uint32_t causes);
    void send_extended(uint32_t causes);
    void send_msi();
    // Writes vector `vector`'s message unless it is masked (then pending); true when written.
    bool send_vector(unsigned vector);
    unsigned vector_of(uint32_t bit) const;
    void send_held_back(unsigned vector);
    void write_message(uint64_t address, uint32_t data, const std::string &what);

    std::string location_;
    std::vector<std::string> &log_;
    Offsets offsets_{};
    RegisterFile *regs_ = nullptr;
    ExtendedOffsets extended_{};
    bool unmask_hooked_ = false;
    uint64_t messages_ = 0;
};

}  // namespace sim
