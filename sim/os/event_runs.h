// A long sequence of small numbers (events named by their number) kept as runs: a block of numbers repeated,
// then the first numbers of one more repetition. A program polling with the driver's delay request sends
// hundreds of thousands of one request in a row, one polling a register between delays as many pairs, and one
// sending frames the same few requests per frame, millions of times: each costs one run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

class EventRuns {
public:
    static constexpr uint32_t kMaxPeriod = 64;  // the longest block found

    // Inline: the common case, the last run's block going on, is a few instructions (called twice per driver
    // request).
    void add(uint32_t event) {
        recent_[count_ % recent_.size()] = event;
        ++count_;
        if (!runs_.empty()) {
            Run &last = runs_.back();
            if (blocks_[last.begin + last.partial] == event && last.times != UINT32_MAX) {
                if (++last.partial == last.period) {
                    last.partial = 0;
                    ++last.times;
                }
                return;
            }
        }
        start_run(event);
    }
    // Events added since the last clear().
    uint64_t size() const { return count_; }
    // Runs kept (what the sequence costs).
    size_t runs() const { return runs_.size(); }
    void clear();
    // Calls `each(event)` for every event, in order.
    template <typename Each>
    void for_each(Each &&each) const {
        for (const Run &run : runs_) {
            const uint32_t *block = blocks_.data() + run.begin;
            for (uint32_t k = 0; k < run.times; ++k) {
                for (uint32_t e = 0; e < run.period; ++e) each(block[e]);
            }
            for (uint32_t e = 0; e < run.partial; ++e) each(block[e]);
        }
    }

private:
    struct Run {
        uint32_t begin;    // the block: blocks_[begin, begin + period)
        uint32_t period;   // numbers in the block
        uint32_t times;    // whole repetitions
        uint32_t partial;  // numbers of the block after them, fewer than `period`
    };
    // A number that does not go on with the last run's block.
    void start_run(uint32_t event);
    // Takes the last `count` numbers off the runs.
    void drop(uint32_t count);

    std::vector<Run> runs_;
    std::vector<uint32_t> blocks_;  // the runs' blocks, in the order of the runs
    // The last numbers, round: recent_[k % size] is number k, of count_ so far.
    std::array<uint32_t, 2 * kMaxPeriod> recent_{};
    uint64_t count_ = 0;
};

}  // namespace sim
