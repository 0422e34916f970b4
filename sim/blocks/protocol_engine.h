// The RDMA protocol engine of a 40 Gb function: its enable bit, the control queue pair (host context address,
// status, error codes, tail, doorbell) that takes 64-byte commands out of DMA memory and completes them on the
// CQP's completion queue, the bookkeeping of the commands it knows, and the statistics counters. Keys, fault
// switches, the commands' effects and the access-log lines are in sim/README.md ("m503", "The protocol engine").
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sim {

class Clock;
class DmaMemory;
class Platform;
class RegisterFile;

class ProtocolEngine {
public:
    struct Faults {
        bool disabled = false;       // "pe_disabled": PE enable bit 0 clear
        bool never_ready = false;    // "cqp_never_ready": the status register never sets
        bool stall = false;          // "cqp_stall": doorbells are ignored
        bool tail_error = false;     // "cqp_tail_error": the tail register's error bit 31 sets with each command
        std::map<uint8_t, std::pair<uint16_t, uint16_t>> errors;  // "cqp_error": op -> (major, minor)
    };
    // Error codes the engine completes a command with (major, minor).
    static constexpr uint16_t MAJOR_UNKNOWN_OP = 0xC001;  // minor: the operation code
    static constexpr uint16_t MAJOR_BAD_WQE = 0xC002;     // minor: what was wrong (below)
    static constexpr uint16_t MINOR_NO_SUCH = 1, MINOR_EXISTS = 2, MINOR_TABLE_FULL = 3, MINOR_BAD_RING = 4,
                              MINOR_BAD_ID = 5;
    static constexpr uint64_t START_NS = 50'000;    // from a context address to the status register
    static constexpr uint64_t COMMAND_NS = 2'000;   // from a doorbell to the completions

    // Adds the engine's registers to function `function`'s BAR 0; `counters` presets counter values by name.
    ProtocolEngine(Clock &clock, Platform &platform, RegisterFile &regs, unsigned function, std::vector<std::string> &log,
                   Faults faults, const std::map<std::string, uint64_t> &counters);

    // Sets a counter (by its name, as in "pe_counters") as the engine itself counts.
    void set_counter(const std::string &name, uint64_t value);

    // "<op>:<major>:<minor>", each a number ("0x24:0xC101:7"); false when malformed.
    static bool parse_error(const std::string &text, uint8_t &op, uint16_t &major, uint16_t &minor);
    // The names "pe_counters" takes.
    static bool is_counter(const std::string &name);

private:
    struct Result {
        uint32_t value = 0;
        uint16_t major = 0, minor = 0;
        bool error = false;
    };
    struct Cq {
        uint64_t base = 0, shadow = 0;
        uint32_t size = 0, entry_bytes = 32, head = 0;
        bool polarity = true;
    };

    void context_written(const char *half, uint32_t value);
    void start(uint64_t context);
    void doorbell(uint32_t head);
    void run();
    Result execute(uint32_t index, const std::array<uint64_t, 8> &wqe);
    void complete(uint32_t index, const Result &result);
    bool usable(uint64_t address, uint64_t bytes, uint64_t alignment, const std::string &what);
    uint64_t read64(uint64_t address) const;
    void write64(uint64_t address, uint64_t value);
    // A line of the access log ("violation pe<n> ..." in the card's log): contexts and rings outside DMA memory
    // or misaligned, doorbells past the ring or while no CQP runs, WQE valid bits out of turn.
    void problem(const std::string &text);
    std::string name() const;

    DmaMemory &dma() const;  // the machine's DMA memory (there once the PCI side is built)

    Clock &clock_;
    Platform &platform_;
    RegisterFile &regs_;
    unsigned function_;
    std::vector<std::string> &log_;
    Faults faults_;

    bool running_ = false;
    uint64_t generation_ = 0;  // a new context or a destroy drops a pending start
    uint64_t sq_pa_ = 0, cqp_record_ = 0;
    uint32_t sq_size_ = 0, tail_ = 0, head_ = 0;
    bool polarity_ = true;   // the valid bit the next WQE must carry
    bool scheduled_ = false;
    bool has_ccq_ = false;
    Cq ccq_;
    std::set<uint32_t> cqs_, ceqs_, qps_, stags_, ports_;
    bool aeq_ = false;
    std::map<uint32_t, uint64_t> arp_;
    std::array<bool, 64> local_macs_{};
    uint64_t qhash_entries_ = 0;
};

}  // namespace sim
