// The wire behind a network function: where the frames it sends go and where the frames it receives come from.
// Every function of the machine has one wire end, made by the platform from the function's "wire" key; a card
// (the m144's ring engine) or the test-only adapter module attaches its receiver to it and sends through it.
//
// What sits at the far end:
// - "capture": nothing; frames sent are kept for the test to read, nothing arrives unless injected;
// - "plug": a loopback plug, every frame comes back;
// - a cable to another function's end (its location), in this process;
// - a scripted peer (sim/blocks/peers.h), the far host played by the simulator;
// - a shared file that the machine of a second process joins too (sim/blocks/wire_shared.h); the two
//   virtual clocks then stay within a fixed bound.
// Frames travel with their FCS. A one-way delay holds each frame on its way; faults drop or corrupt every n-th
// frame leaving or reaching this end, or drop or hold back the first command packet of a code leaving it. The link is up when both ends are up and advertise a common speed, at
// the highest. A capture file, when named, gets every frame sent in pcap format.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "block_hooks.h"
#include "clock.h"
#include "machine.h"
#include "ring_engine.h"

namespace sim {

class ScriptedPeer;
class SharedWire;

// What a sending model tells a receiving model of the same process beyond the frame's bytes (the test-only
// module's queue, the end-of-frame mark of a piece and its transmit number). Frames from a scripted peer or from
// another process arrive with the defaults.
struct WireNote {
    uint32_t queue = 0;
    bool frame_end = true;
    uint64_t number = UINT64_MAX;
};

// The state of the link between the two ends.
struct WireLink {
    bool up = false;
    unsigned speed_mbps = 0;  // the highest speed both ends advertise; 0 while down
};

// The speeds an end can advertise, slowest first (Mb/s); a speed mask has bit i for WIRE_SPEEDS[i].
inline constexpr std::array<unsigned, 11> WIRE_SPEEDS = {10, 100, 1000, 2500, 5000, 10000, 20000, 25000, 40000, 50000, 100000};
inline constexpr uint32_t WIRE_ALL_SPEEDS = (1u << WIRE_SPEEDS.size()) - 1;
uint32_t wire_speed_mask(const std::vector<unsigned> &speeds_mbps);  // unknown speeds are left out
std::vector<unsigned> wire_speeds(uint32_t mask);
// The highest speed of a mask, 0 for none.
unsigned wire_highest_speed(uint32_t mask);

class Wire : public FunctionPart {
public:
    using Receiver = std::function<void(Frame, bool, const WireNote &)>;

    // A standalone end without a clock: `mode` "capture", "plug" or another end's location (a cable to it).
    Wire(std::string location, std::string mode, std::string capture_path, std::function<uint64_t()> now_ns);
    // The end of a machine's function, on the machine's clock: its mode and options as the machine file gives
    // them. Throws std::runtime_error when its shared file or scripted peer cannot be set up.
    Wire(const FunctionConfig &function, Clock &clock);
    ~Wire();
    Wire(const Wire &) = delete;
    Wire &operator=(const Wire &) = delete;

    // The port's receiver: frames arriving from the wire (with their FCS), and whether the FCS was damaged.
    void attach(std::function<void(Frame, bool)> receiver);
    void attach(Receiver receiver) { receiver_ = std::move(receiver); }
    void detach() { receiver_ = nullptr; }
    // A frame leaving the port (with its FCS).
    void send(const Frame &frame, const WireNote &note = {});
    // A frame arriving at the port from outside (the FCS is appended; `bad_fcs` damages it), at once.
    void inject(Frame frame, bool bad_fcs = false);
    // A frame (with its FCS) reaching this end from the far end at virtual time `at_ns` (now when not later):
    // the incoming faults apply, then it waits for its time.
    void arrive(Frame frame, bool bad_fcs, const WireNote &note, uint64_t at_ns);
    // The frames sent while capturing (with their FCS), oldest first.
    const std::vector<Frame> &captured() const { return captured_; }
    void clear() { captured_.clear(); }

    // The far end: "capture", "plug", "peer", "shared" or a location. set_mode changes it for a while (the test
    // module's own plug and cable switches); an empty mode returns to the machine file's.
    const std::string &mode() const { return mode_; }
    void set_mode(const std::string &mode) { mode_ = mode.empty() ? configured_mode_ : mode; }
    // Something is at the far end (any mode but "capture").
    bool connected() const { return mode_ != "capture"; }
    const std::string &location() const { return location_; }

    // This end's advertisement: up (the port is on) and the speeds it offers (a WIRE_SPEEDS mask). An end
    // advertises every speed and is up until its model says otherwise.
    void advertise(bool up, uint32_t speed_mask);
    bool advertised_up() const { return up_; }
    uint32_t advertised_speeds() const { return speeds_; }
    WireLink link();

    // The port found nothing to receive: virtual time moves on towards the next thing the wire expects (a frame
    // on its way here, a scripted peer's next action, the time a far end in another process waits for), at most
    // IDLE_STEP_NS a call and never past what the far process has published. True when time moved.
    static constexpr uint64_t IDLE_STEP_NS = 1'000'000;
    bool idle();

    // Frames on their way to this end, not yet delivered.
    size_t in_flight() const { return inbound_.size(); }
    uint64_t delay_ns() const { return options_.delay_ns; }
    ScriptedPeer *peer() { return peer_.get(); }
    SharedWire *shared() { return shared_.get(); }

private:
    struct Inbound {
        uint64_t at;
        Frame frame;
        bool bad_fcs;
        WireNote note;
    };

    void write_capture(const Frame &frame);
    uint64_t now() const;
    // Every n-th frame (counting from 1) of one direction is dropped or corrupted; false when dropped.
    bool apply_faults(Frame &frame, bool &bad_fcs, uint64_t &count, uint64_t drop_every, uint64_t corrupt_every);
    void deliver(Frame frame, bool bad_fcs, const WireNote &note);
    void deliver_due();
    void schedule_delivery();
    void pump_shared();
    void sync_event();

    std::string location_, mode_, configured_mode_, capture_path_;
    std::function<uint64_t()> now_ns_;
    Clock *clock_ = nullptr;
    WireOptions options_;
    Receiver receiver_;
    std::vector<Frame> captured_;
    std::deque<Inbound> inbound_;  // in arrival order
    Clock::EventId delivery_event_ = 0;
    uint64_t delivery_at_ = 0;
    Clock::EventId sync_event_ = 0;
    uint64_t sent_ = 0, received_ = 0;  // frames counted for the faults
    bool command_dropped_ = false, command_delayed_ = false;  // the one command packet each fault acts on
    bool up_ = true;
    uint32_t speeds_ = WIRE_ALL_SPEEDS;
    std::unique_ptr<ScriptedPeer> peer_;
    std::unique_ptr<SharedWire> shared_;
    bool delivering_ = false;
};

// The wire of the function at `location` (lower-case "ssss:bb:dd.f"), or null.
Wire *wire_at(const std::string &location);
// The frames the function sent into its capturing wire, without their FCS.
std::vector<Frame> wire_captured(const std::string &location);
void wire_clear(const std::string &location);
// A frame arriving at the function's port (`frame` without FCS).
void wire_inject(const std::string &location, const Frame &frame, bool bad_fcs = false);
// The link of the function's wire end.
WireLink wire_link(const std::string &location);
// The scripted peer at the far end of the function's wire; throws std::out_of_range when it has none.
ScriptedPeer &wire_peer(const std::string &location);

}  // namespace sim
