// The far end of a wire in another process: a file both machines map (the function's "wire": {"shared": path}).
// The first machine to join takes end 0, the second end 1. Each end publishes its virtual time and its link
// advertisement there and writes the frames it sends, stamped with the virtual time they reach the other side,
// into a ring of its own that the other end reads.
//
// The two clocks stay within a fixed bound: an end whose time would run more than the bound ahead of the time
// the other end published waits (in real time, woken by the other end, never by a fixed sleep) until the other
// has caught up; until the other end joins, its time counts as the machine's start. An end that joins later
// takes the other's time when it is ahead. An end that leaves (its machine is replaced, its process ends or
// dies) frees the other from the bound. A frame is seen no earlier than its stamp: it waits for its time.
//
// A wait lasts as long as the other end may still move: while its process runs (or until it joins). However
// slowly that process is given the processor, it is waited for, never taken for gone: an end that stopped
// waiting would run unbound and drop every frame it sends as if the other end had left. Frames are at most
// 16400 bytes (FCS included); the ring holds 64 of them, and a sender whose ring is full waits until the other
// end takes some.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "clock.h"
#include "ring_engine.h"

namespace sim {

class SharedWire {
public:
    static constexpr size_t MAX_FRAME = 16400;
    static constexpr size_t SLOTS = 64;

    // Joins the file, creating it when it is missing or holds no wire; throws std::runtime_error when it cannot
    // be used or has both ends in use.
    SharedWire(const std::string &path, Clock &clock, uint64_t bound_ns);
    ~SharedWire();
    SharedWire(const SharedWire &) = delete;
    SharedWire &operator=(const SharedWire &) = delete;

    int end() const { return end_; }
    uint64_t bound_ns() const { return bound_; }
    // How often (virtual time) an end publishes its time and checks the bound: a quarter of the bound.
    uint64_t period_ns() const { return bound_ / 4; }

    // A frame (with its FCS) for the other end, seen there at `at_ns`.
    void push(const Frame &frame, bool bad_fcs, uint64_t at_ns);
    // Takes every frame the other end wrote so far, oldest first: (frame, bad FCS, the time it is seen here).
    void drain(const std::function<void(Frame, bool, uint64_t)> &take);

    void advertise(bool up, uint32_t speeds);
    // The other end: attached now, its advertisement, the time it last published, the time it waits for this
    // end to reach (0: it does not wait).
    bool far_joined() const;
    bool far_up() const;
    uint32_t far_speeds() const;
    uint64_t far_now_ns() const;
    uint64_t far_waiting_for_ns() const;

    // Publishes this end's time, then waits while it is more than the bound (less one period) ahead of the other.
    void sync();
    // Publishes this end's time.
    void publish();
    // The largest lead over the other end's published time seen after a sync (for tests).
    uint64_t largest_lead_ns() const { return largest_lead_; }

    // Marks every end of this process as gone (the process is ending).
    static void leave_all();

private:
    struct Layout;
    struct EndBlock;

    EndBlock &mine() const;
    EndBlock &theirs() const;
    // The other end is gone: it left, or its process ended.
    bool far_gone() const;
    void take_ring();  // moves the other end's frames into held_
    void notify_far();
    // Waits until woken or a short time passed (the caller then looks again, also at whether the other end is gone).
    void wait_woken(uint32_t seen);
    void leave();

    std::string path_;
    Clock &clock_;
    uint64_t bound_;
    int fd_ = -1;
    Layout *map_ = nullptr;
    int end_ = 0;
    bool left_ = false;
    uint64_t largest_lead_ = 0;
    struct Held {
        Frame frame;
        bool bad_fcs;
        uint64_t at;
    };
    std::deque<Held> held_;
};

}  // namespace sim
