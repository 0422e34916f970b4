// The command and receive units of a fast-ethernet controller: linked blocks in DMA memory that the host hands
// over through the system control block (SCB), not the head/tail rings of the ring engine.
//
// SCB (bytes 0x00-0x0B of the register block): status byte (command-unit state bits 7:6, 0 idle, 0x40
// suspended, 0x80 active; receive-unit state bits 5:2, 0 idle, 0x08 no resources, 0x10 ready), interrupt
// acknowledge byte (write 1 to clear), command byte (taken at once: reads 0 again), interrupt mask byte (bit 0
// masks, bit 1 raises a software interrupt), general pointer (0x04), port (0x08: 0 software reset, 2 selective
// reset; both put the units idle and clear the pointer and the bases, the dump address stays).
//
// Command unit: from its base + the pointer it walks blocks (status, command, link, body) — no operation,
// individual address, configure (32 map bytes; kept: loopback, promiscuous, broadcast disabled), transmit in
// simplified mode (no buffer descriptors, the frame as immediate data) — writes C and OK into each, suspends on
// S, idles on EL; resume follows the suspended block's link. A frame loops back in the MAC (configure byte 10
// bits 7:6 = 01), in the PHY (the card's hook) or leaves by the wire while the link is up.
//
// Receive unit: started at its base + the pointer, it fills descriptors in simplified mode (actual size with
// EOF and F, status C and OK) along their links; after a descriptor with EL it has no resources; a frame that
// finds none is dropped and counted. Frames are filtered by the individual address unless promiscuous;
// broadcasts pass unless disabled.
//
// Statistics: 0x40 takes the dump address; 0x70 (0x50) writes the 16 counters and 0xA007 (0xA005) at byte 64
// a little later and clears them (0x70).
//
// Access log: lines beginning "violation " are what a driver must never do (a command while one pends, a
// pointer or link outside DMA memory, a resume while the unit is idle, a block the host rewrote before the unit
// completed it).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ring_engine.h"

namespace sim {

class Clock;
struct FunctionConfig;
struct FaultSwitch;

class CommandUnit {
public:
    static constexpr uint32_t SCB_BYTES = 0x0C;  // status to port
    static constexpr uint8_t CU_IDLE = 0x00, CU_SUSPENDED = 0x40, CU_ACTIVE = 0x80;
    static constexpr uint8_t RU_IDLE = 0x00, RU_NO_RESOURCES = 0x08, RU_READY = 0x10;
    // Interrupt acknowledge bits.
    static constexpr uint8_t ACK_CX = 0x80, ACK_FR = 0x40, ACK_CNA = 0x20, ACK_RNR = 0x10, ACK_SWI = 0x04;
    enum Counter {
        XMT_GOOD, XMT_MAX_COLLISIONS, XMT_LATE_COLLISIONS, XMT_UNDERRUNS, XMT_LOST_CRS, XMT_DEFERRED,
        XMT_SINGLE_COLLISION, XMT_MULTIPLE_COLLISIONS, XMT_TOTAL_COLLISIONS, RCV_GOOD, RCV_CRC_ERRORS,
        RCV_ALIGNMENT_ERRORS, RCV_RESOURCE_ERRORS, RCV_OVERRUN_ERRORS, RCV_CDT_ERRORS, RCV_SHORT_FRAMES,
        COUNTERS
    };

    struct Hooks {
        std::function<bool()> link_up;       // frames for the wire are lost while the link is down
        std::function<bool()> phy_loopback;  // the PHY loops frames back
        std::function<void(const Frame &)> to_wire;
    };
    struct Faults {
        bool scb_stuck = false;    // the command byte is never taken (reads non-zero from the start)
        bool cu_stall = false;     // the command unit goes active but never completes a block
        int64_t rx_bad_frame = 0;  // the N-th frame stored (from 1) has F clear
        bool no_dump = false;      // dump commands write nothing
        bool ru_no_start = false;  // the receive unit never leaves idle
        bool selftest_fails = false;  // the port self-test writes a failing result
        bool no_interrupt = false;    // the software interrupt sets no acknowledge bit
    };
    // The port self-test: the signature and result it writes, and how long it takes.
    static constexpr uint32_t SELFTEST_SIGNATURE = 0x5A5AC41Au, SELFTEST_FAILED = 0x0000FFFFu;
    static constexpr uint64_t SELFTEST_NS = 5'000'000;
    static std::vector<FaultSwitch> fault_switches();
    static Faults faults_of(const FunctionConfig &function);

    CommandUnit(Clock &clock, Hooks hooks, Faults faults, std::vector<std::string> &log);
    ~CommandUnit();
    CommandUnit(const CommandUnit &) = delete;
    CommandUnit &operator=(const CommandUnit &) = delete;

    // Accesses of 1, 2 or 4 bytes at offsets below SCB_BYTES.
    uint32_t read(uint32_t offset, unsigned size);
    void write(uint32_t offset, unsigned size, uint32_t value);
    // A frame from the wire (with its FCS); `bad_fcs` when damaged on the way.
    void receive(Frame frame, bool bad_fcs = false);
    // Called for every frame the units send or store.
    void watch_frames(std::function<void()> watcher) { frame_watchers_.push_back(std::move(watcher)); }

    // What the units hold, for tests.
    const std::array<uint8_t, 32> &configure_map() const { return map_; }
    uint64_t configures() const { return configures_; }
    const std::array<uint8_t, 6> &individual_address() const { return address_; }
    uint8_t status() const { return static_cast<uint8_t>(cu_ | ru_); }
    const std::array<uint32_t, COUNTERS> &counters() const { return counters_; }

private:
    void command(uint8_t value);
    void port(uint32_t value);
    // Runs blocks from `address` until one suspends, ends the list or stalls.
    void run(uint32_t address);
    void execute(uint8_t *block, uint32_t address);
    void send(Frame frame);
    bool accept(const Frame &frame) const;
    void store(const Frame &frame, bool bad_fcs);
    void dump(uint16_t done, bool reset);
    void check_stalled();
    uint8_t *dma(uint64_t address, size_t length, const char *what);
    void violation(const std::string &text);

    Clock &clock_;
    Hooks hooks_;
    Faults faults_;
    std::vector<std::string> &log_;
    uint8_t cu_ = CU_IDLE, ru_ = RU_IDLE, ack_ = 0, command_ = 0, mask_ = 1;
    uint32_t pointer_ = 0, cu_base_ = 0, ru_base_ = 0, dump_address_ = 0;
    bool dump_set_ = false;
    uint32_t suspended_at_ = 0;  // the block the command unit is suspended on
    uint32_t ru_at_ = 0;         // the next descriptor of the receive unit
    // The block a stalled command unit is on and its bytes as fetched.
    uint32_t stalled_at_ = 0;
    std::vector<uint8_t> stalled_bytes_;
    uint64_t dump_event_ = 0;  // a dump on its way (a clock event), 0 when none
    uint64_t selftest_event_ = 0;  // a self-test on its way, 0 when none
    std::vector<std::function<void()>> frame_watchers_;
    void frame_seen() {
        for (const auto &watcher : frame_watchers_) watcher();
    }
    std::array<uint8_t, 32> map_{};
    std::array<uint8_t, 6> address_{};
    std::array<uint32_t, COUNTERS> counters_{};
    uint64_t configures_ = 0, stored_ = 0;
};

}  // namespace sim
