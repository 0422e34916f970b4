/*
 * Moves frames between a port and whatever its mode names at the far end. An outgoing frame goes
 * through send, which records it, applies the outgoing faults and delay, and hands it to a peer, a
 * shared ring or the arrive of an end in this process. There the incoming faults apply, and the
 * frame is delivered at once or queued for a clock event. Ends find each other by location in a
 * process-wide map that the constructors fill and the destructor clears. On a shared wire a
 * periodic event keeps the two clocks close and pulls frames in, while idle moves virtual time
 * towards whatever is expected next.
 */
#include "wire.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "peers.h"
#include "wire_shared.h"

namespace sim {

namespace {

// Pointers here are not owned. A second wire at the same location takes over the entry of the
// first.
std::map<std::string, Wire *> &wires() {
    static std::map<std::string, Wire *> all;
    return all;
}

// Writes the low bytes first whatever the host's byte order: 0xA1B2C3D4 in 4 bytes becomes D4 C3
// B2 A1.
void put(std::FILE *file, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) std::fputc(static_cast<int>((value >> (8 * i)) & 0xFF), file);
}

// Truncates an existing file and writes just the header; write_capture reopens the file to append
// each frame. A file that cannot be opened is skipped silently.
void start_capture_file(const std::string &path) {
    if (path.empty()) return;
    if (std::FILE *file = std::fopen(path.c_str(), "wb")) {
        put(file, 0xA1B2C3D4, 4);  // pcap, microseconds
        put(file, 2, 2);
        put(file, 4, 2);
        put(file, 0, 4);
        put(file, 0, 4);
        put(file, 65535, 4);
        put(file, 1, 4);  // Ethernet
        std::fclose(file);
    }
}

}  // namespace

// The bit is the speed's place in WIRE_SPEEDS: {10, 1000} sets bits 0 and 2, giving 5. Duplicates
// change nothing.
uint32_t wire_speed_mask(const std::vector<unsigned> &speeds_mbps) {
    uint32_t mask = 0;
    for (unsigned speed : speeds_mbps) {
        const auto found = std::find(WIRE_SPEEDS.begin(), WIRE_SPEEDS.end(), speed);
        if (found != WIRE_SPEEDS.end()) mask |= 1u << (found - WIRE_SPEEDS.begin());
    }
    return mask;
}

std::vector<unsigned> wire_speeds(uint32_t mask) {
    std::vector<unsigned> speeds;
    for (size_t i = 0; i < WIRE_SPEEDS.size(); ++i) {
        if (mask & (1u << i)) speeds.push_back(WIRE_SPEEDS[i]);
    }
    return speeds;
}

unsigned wire_highest_speed(uint32_t mask) {
    // Testing before decrementing lets the unsigned index reach 0 without wrapping.
    for (size_t i = WIRE_SPEEDS.size(); i-- > 0;) {
        if (mask & (1u << i)) return WIRE_SPEEDS[i];
    }
    return 0;
}

Wire::Wire(std::string location, std::string mode, std::string capture_path, std::function<uint64_t()> now_ns)
    : location_(std::move(location)), mode_(std::move(mode)), configured_mode_(mode_),
      capture_path_(std::move(capture_path)), now_ns_(std::move(now_ns)) {
    wires()[location_] = this;
    start_capture_file(capture_path_);
}

Wire::Wire(const FunctionConfig &function, Clock &clock)
    : location_(function.location), mode_(function.wire), configured_mode_(function.wire),
      capture_path_(function.wire_capture), clock_(&clock), options_(function.wire_options) {
    now_ns_ = [this] { return clock_->now_ns(); };
    if (mode_ == "peer") {
        // The peer's frames take the same delay as those sent to it, and go through arrive so that
        // the incoming faults count them too.
        peer_ = std::make_unique<ScriptedPeer>(clock, [this](Frame frame) {
            arrive(std::move(frame), false, WireNote{}, now() + options_.delay_ns);
        });
        try {
            peer_->configure(options_.peer);
        } catch (const std::invalid_argument &error) {
            throw std::runtime_error(error.what());
        }
    } else if (mode_ == "shared") {
        shared_ = std::make_unique<SharedWire>(options_.shared, clock, options_.bound_ns);
        sync_event_ = clock_->schedule_in(shared_->period_ns(), [this] { sync_event(); });
    }
    // Registered only after the steps above that can throw, so a failed construction leaves no
    // dangling pointer in the map.
    wires()[location_] = this;
    start_capture_file(capture_path_);
}

Wire::~Wire() {
    // Both events call back into this object, so a pending one must not outlive it. An id of 0
    // means nothing is scheduled.
    if (clock_ != nullptr) {
        if (delivery_event_ != 0) clock_->cancel(delivery_event_);
        if (sync_event_ != 0) clock_->cancel(sync_event_);
    }
    peer_.reset();
    shared_.reset();
    auto it = wires().find(location_);
    // A newer wire may have taken this location; its entry must stay.
    if (it != wires().end() && it->second == this) wires().erase(it);
}

uint64_t Wire::now() const { return now_ns_ ? now_ns_() : 0; }

void Wire::attach(std::function<void(Frame, bool)> receiver) {
    // An empty function must not be wrapped: the wrapper would count as a receiver and throw when
    // called.
    if (!receiver) {
        receiver_ = nullptr;
        return;
    }
    receiver_ = [plain = std::move(receiver)](Frame frame, bool bad_fcs, const WireNote &) { plain(std::move(frame), bad_fcs); };
}

void Wire::write_capture(const Frame &frame) {
    if (capture_path_.empty()) return;
    std::FILE *file = std::fopen(capture_path_.c_str(), "ab");
    if (file == nullptr) return;
    const uint64_t at = now();
    // The record leaves out the 4 FCS bytes: a 64-byte frame is stored as 60.
    const uint32_t length = static_cast<uint32_t>(frame.size() >= 4 ? frame.size() - 4 : frame.size());
    // Seconds, then the microseconds within the second: 1234567890 ns gives 1 and 234567.
    put(file, static_cast<uint32_t>(at / 1000000000), 4);
    put(file, static_cast<uint32_t>(at / 1000 % 1000000), 4);
    put(file, length, 4);
    put(file, length, 4);
    std::fwrite(frame.data(), 1, length, file);
    std::fclose(file);
}

bool Wire::apply_faults(Frame &frame, bool &bad_fcs, uint64_t &count, uint64_t drop_every, uint64_t corrupt_every) {
    // Dropped frames count too, so drop_every 3 loses frames 3, 6 and 9. When both faults fall on
    // one frame, the drop wins.
    ++count;
    if (drop_every != 0 && count % drop_every == 0) return false;
    if (corrupt_every != 0 && count % corrupt_every == 0 && !frame.empty()) {
        // A byte flipped under the frame's FCS: the receiver sees the damage and a bad FCS.
        const size_t body = frame.size() > 4 ? frame.size() - 4 : frame.size();
        // The index is held inside the body: for a 64-byte frame it is at most 59. The empty check
        // above keeps body - 1 from wrapping.
        frame[std::min<size_t>(options_.corrupt_byte, body - 1)] ^= 0xFF;
        bad_fcs = true;
    }
    return true;
}

void Wire::send(const Frame &frame, const WireNote &note) {
    // Recorded before the faults, so the capture file also holds frames that are then dropped, and
    // shows corrupted ones intact.
    write_capture(frame);
    if (mode_ == "capture") {
        captured_.push_back(frame);
        return;
    }
    Frame copy = frame;
    bool bad_fcs = false;
    if (!apply_faults(copy, bad_fcs, sent_, options_.drop_every, options_.corrupt_every)) return;
    uint64_t at = now() + options_.delay_ns;
    if (options_.drop_command != 0 || options_.delay_command != 0) {
        const uint32_t code = command_code(copy);
        // Each of these faults acts once, and code 0 matches neither. With the same code set for
        // both, the first such packet is dropped and the second is delayed.
        if (code != 0 && code == options_.drop_command && !command_dropped_) {
            command_dropped_ = true;
            return;
        }
        if (code != 0 && code == options_.delay_command && !command_delayed_) {
            command_delayed_ = true;
            at += options_.delay_command_ns;
        }
    }
    if (mode_ == "plug") {
        // Looping back through arrive means that a plugged frame meets both the outgoing and the
        // incoming faults.
        arrive(std::move(copy), bad_fcs, note, at);
    } else if (mode_ == "peer") {
        if (peer_ && peer_->up && up_) peer_->receive_at(std::move(copy), bad_fcs, at);
    } else if (mode_ == "shared") {
        // The call can block in real time while the ring is full.
        if (shared_) shared_->push(copy, bad_fcs, at);  // waits in the file until the other end joins
    } else if (Wire *far = wire_at(mode_)) {
        far->arrive(std::move(copy), bad_fcs, note, at);
    }
}

void Wire::inject(Frame frame, bool bad_fcs) {
    // Injected frames bypass the fault counters, the delay and the queue, so they can overtake
    // frames in flight.
    append_fcs(frame);
    deliver(std::move(frame), bad_fcs, WireNote{});
}

void Wire::arrive(Frame frame, bool bad_fcs, const WireNote &note, uint64_t at_ns) {
    if (!apply_faults(frame, bad_fcs, received_, options_.drop_every_in, options_.corrupt_every_in)) return;
    // A due frame still queues behind earlier ones, otherwise it would overtake them. Without a
    // clock the queue stays empty and delivery is immediate.
    if ((clock_ == nullptr || at_ns <= now()) && inbound_.empty()) {
        deliver(std::move(frame), bad_fcs, note);
        return;
    }
    inbound_.push_back(Inbound{at_ns, std::move(frame), bad_fcs, note});
    schedule_delivery();
}

void Wire::deliver(Frame frame, bool bad_fcs, const WireNote &note) {
    if (receiver_) receiver_(std::move(frame), bad_fcs, note);
}

void Wire::schedule_delivery() {
    if (clock_ == nullptr || inbound_.empty()) return;
    const uint64_t due = inbound_.front().at;
    // An event that fires no later than the head is due is enough, since deliver_due schedules
    // again for what remains.
    if (delivery_event_ != 0 && delivery_at_ <= due) return;
    if (delivery_event_ != 0) clock_->cancel(delivery_event_);
    delivery_at_ = due;
    delivery_event_ = clock_->schedule_at(due, [this] {
        // Cleared first: the event has fired, and a stale id would make schedule_delivery believe
        // one is still pending.
        delivery_event_ = 0;
        deliver_due();
    });
}

void Wire::deliver_due() {
    // Frames keep their order: one held back holds back those behind it.
    while (!inbound_.empty() && inbound_.front().at <= now()) {
        // Taken off the queue before the receiver runs, because the receiver may send and so
        // change the queue.
        Inbound next = std::move(inbound_.front());
        inbound_.pop_front();
        deliver(std::move(next.frame), next.bad_fcs, next.note);
    }
    schedule_delivery();
}

void Wire::pump_shared() {
    if (!shared_) return;
    shared_->drain([this](Frame frame, bool bad_fcs, uint64_t at) { arrive(std::move(frame), bad_fcs, WireNote{}, at); });
}

void Wire::sync_event() {
    // This event has fired, so its id is cleared before anything else. It is scheduled again only
    // after the sync, which may wait in real time for the other process.
    sync_event_ = 0;
    shared_->sync();
    pump_shared();
    sync_event_ = clock_->schedule_in(shared_->period_ns(), [this] { sync_event(); });
}

void Wire::advertise(bool up, uint32_t speed_mask) {
    up_ = up;
    speeds_ = speed_mask;
    if (shared_) shared_->advertise(up, speed_mask);
}

WireLink Wire::link() {
    bool far_up = false;
    uint32_t far_speeds = 0;
    if (mode_ == "plug") {
        far_up = up_;
        far_speeds = speeds_;
    } else if (mode_ == "peer") {
        far_up = peer_ && peer_->up;
        far_speeds = peer_ ? peer_->speeds : 0;
    } else if (mode_ == "shared") {
        far_up = shared_ && shared_->far_joined() && shared_->far_up();
        far_speeds = shared_ ? shared_->far_speeds() : 0;
    } else if (mode_ != "capture") {
        if (Wire *far = wire_at(mode_)) {
            far_up = far->up_;
            far_speeds = far->speeds_;
        }
    }
    WireLink state;
    // Masks 7 (10, 100, 1000) and 12 (1000, 2500) share bit 2, so the link runs at 1000. With no
    // common bit it stays down even if both ends are up.
    const uint32_t common = speeds_ & far_speeds;
    state.up = up_ && far_up && common != 0;
    state.speed_mbps = state.up ? wire_highest_speed(common) : 0;
    return state;
}

bool Wire::idle() {
    if (clock_ == nullptr) return false;
    if (shared_) {
        // Publishing lets a waiting far end go on, and pumping before the target is chosen lets
        // frames just taken from the ring count towards it.
        shared_->publish();
        pump_shared();
    }
    const uint64_t start = now();
    uint64_t target = UINT64_MAX;
    if (!inbound_.empty()) target = inbound_.front().at;
    if (peer_) target = std::min(target, peer_->next_action_ns());
    if (shared_) {
        const uint64_t waited = shared_->far_waiting_for_ns();
        // A far end held back by the bound needs this clock to reach that time; moving there
        // releases it.
        if (waited > start) target = std::min(target, waited);
    }
    if (target == UINT64_MAX) return false;
    // What is due now happens at once; time moves at most one step a call, so that a receiver's own time-out,
    // checked between its polls, comes before a frame due after it.
    clock_->advance_ns(target > start ? std::min(target - start, IDLE_STEP_NS) : 0);
    return true;
}

std::unique_ptr<FunctionPart> make_wire_end(const FunctionConfig &function, Clock &clock) {
    return std::make_unique<Wire>(function, clock);
}

Wire *wire_at(const std::string &location) {
    auto it = wires().find(location);
    return it == wires().end() ? nullptr : it->second;
}

namespace {
// Turns an unknown location into an exception, so the helpers below need no null check of their
// own.
Wire &located(const std::string &location) {
    Wire *wire = wire_at(location);
    if (wire == nullptr) throw std::out_of_range(location + " has no wire");
    return *wire;
}
}  // namespace

std::vector<Frame> wire_captured(const std::string &location) {
    std::vector<Frame> frames;
    for (const Frame &frame : located(location).captured()) {
        // A frame shorter than an FCS is copied whole, as stepping back 4 bytes would leave its
        // start.
        frames.emplace_back(frame.begin(), frame.size() >= 4 ? frame.end() - 4 : frame.end());
    }
    return frames;
}

void wire_clear(const std::string &location) { located(location).clear(); }

void wire_inject(const std::string &location, const Frame &frame, bool bad_fcs) { located(location).inject(frame, bad_fcs); }

WireLink wire_link(const std::string &location) { return located(location).link(); }

// The wire owns the peer, so the reference is good only while that wire exists.
ScriptedPeer &wire_peer(const std::string &location) {
    ScriptedPeer *peer = located(location).peer();
    if (peer == nullptr) throw std::out_of_range(location + " has no scripted peer");
    return *peer;
}

}  // namespace sim
