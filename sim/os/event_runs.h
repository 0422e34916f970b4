// A long sequence of small numbers (events named by their number) kept as runs: a block of numbers repeated,
// then the first numbers of one more repetition. A program polling with the driver's delay request sends
// hundreds of thousands of one request in a row, one polling a register between delays as many pairs, and one
// sending frames the same few requests per frame, millions of times: each costs one run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

class EventRuns {
public:
    static constexpr uint32_t kMaxPeriod = 64;  // the longest block found

    EventRuns() = default;
    // The position in the last run's block points into this object's storage.
    EventRuns(const EventRuns &) = delete;
    EventRuns &operator=(const EventRuns &) = delete;

    // Inline: the common case, the last run's block going on, is one compare and a step (called twice per driver
    // request).
    void add(uint32_t event) {
        if (event == *next_) [[likely]] {
            if (++next_ == block_end_) [[unlikely]] block_done();
            return;
        }
        start_run(event);
    }
    // add() when it is only a step: the number goes on with the last run's block and does not end it. False
    // (nothing added) otherwise.
    bool step(uint32_t event) {
        if (event != *next_ || next_ + 1 == block_end_) return false;
        ++next_;
        return true;
    }
    // Events added since the last clear().
    uint64_t size() const { return runs_.empty() ? 0 : settled_ + events(runs_.back(), live_partial()); }
    // Runs kept (what the sequence costs).
    size_t runs() const { return runs_.size(); }
    void clear();
    // Calls `each(event)` for every event, in order.
    template <typename Each>
    void for_each(Each &&each) const {
        for (size_t r = 0; r < runs_.size(); ++r) {
            const Run &run = runs_[r];
            const uint32_t *block = blocks_.data() + run.begin;
            for (uint32_t k = 0; k < run.times; ++k) {
                for (uint32_t e = 0; e < run.period; ++e) each(block[e]);
            }
            const uint32_t partial = r + 1 == runs_.size() ? live_partial() : run.partial;
            for (uint32_t e = 0; e < partial; ++e) each(block[e]);
        }
    }

private:
    struct Run {
        uint32_t begin;    // the block: blocks_[begin, begin + period)
        uint32_t period;   // numbers in the block
        uint32_t times;    // whole repetitions
        uint32_t partial;  // numbers of the block after them, fewer than `period` (the last run's: see next_)
    };
    static uint64_t events(const Run &run, uint32_t partial) { return uint64_t{run.period} * run.times + partial; }
    // The last run's numbers after its whole repetitions: how far next_ went into its block.
    uint32_t live_partial() const {
        return open() ? static_cast<uint32_t>(next_ - (blocks_.data() + runs_.back().begin)) : 0;
    }
    // The last run takes more numbers (there is one, and it has not reached the most repetitions a run counts).
    bool open() const { return block_end_ != kClosed + 1; }
    // The last run's block ended: one more repetition, or a run that takes no more.
    void block_done();
    // A number that does not go on with the last run's block.
    void start_run(uint32_t event);
    // Takes the last `count` numbers off the runs (their `partial` fields all stored).
    void drop(uint32_t count);
    // Points next_ at where the last run goes on (or at kClosed when it takes no more).
    void resume();

    // What no run goes on with: a number that matches it reaches block_done(), which then starts a run.
    static constexpr uint32_t kClosed[1] = {0};

    std::vector<Run> runs_;
    std::vector<uint32_t> blocks_;  // the runs' blocks, in the order of the runs
    uint64_t settled_ = 0;          // numbers in the runs before the last
    // The number the last run expects next, in its block, and the end of the block.
    const uint32_t *next_ = kClosed;
    const uint32_t *block_end_ = kClosed + 1;
};

}  // namespace sim
