#include "event_runs.h"

#include <array>

namespace sim {

void EventRuns::clear() {
    runs_.clear();
    blocks_.clear();
    settled_ = 0;
    resume();
}

void EventRuns::resume() {
    if (runs_.empty() || runs_.back().times == UINT32_MAX) {
        next_ = kClosed;
        block_end_ = kClosed + 1;
        return;
    }
    const Run &last = runs_.back();
    const uint32_t *block = blocks_.data() + last.begin;
    next_ = block + last.partial;
    block_end_ = block + last.period;
}

void EventRuns::block_done() {
    if (!open()) {
        // The number matched kClosed only.
        start_run(kClosed[0]);
        return;
    }
    Run &last = runs_.back();
    ++last.times;
    last.partial = 0;
    resume();
}

void EventRuns::drop(uint32_t count) {
    while (count > 0) {
        Run &last = runs_.back();
        const uint64_t all = events(last, last.partial);
        if (all <= count) {
            count -= static_cast<uint32_t>(all);
            blocks_.resize(last.begin);
            runs_.pop_back();
            if (!runs_.empty()) settled_ -= events(runs_.back(), runs_.back().partial);
            continue;
        }
        const uint64_t keep = all - count;
        last.times = static_cast<uint32_t>(keep / last.period);
        last.partial = static_cast<uint32_t>(keep % last.period);
        return;
    }
}

void EventRuns::start_run(uint32_t event) {
    if (!runs_.empty()) {
        Run &last = runs_.back();
        last.partial = live_partial();
        settled_ += events(last, last.partial);
    }
    runs_.push_back({static_cast<uint32_t>(blocks_.size()), 1, 1, 0});
    blocks_.push_back(event);
    // The last numbers, newest first (recent[0] is `event`), read back from the runs as far as the search looks.
    std::array<uint32_t, 2 * kMaxPeriod> recent;
    const uint64_t seen = settled_ + 1;
    size_t filled = 0;
    size_t run = runs_.size();
    uint64_t left = 0;  // numbers of runs_[run] not yet read back
    uint32_t at = 0;    // the block index of the next of them
    auto fill_to = [&](size_t back) {
        while (filled <= back) {
            while (left == 0) {
                const Run &older = runs_[--run];
                left = events(older, older.partial);
                // The run's newest number: the last of its partial block, or of its last whole repetition.
                at = older.partial != 0 ? older.partial - 1 : older.period - 1;
            }
            const Run &source = runs_[run];
            recent[filled++] = blocks_[source.begin + at];
            --left;
            at = at == 0 ? source.period - 1 : at - 1;
        }
    };
    // A new run: when the last 2P numbers, P as small as may be, are one block of P twice over, they become
    // one run of that block.
    for (uint32_t period = 1; period <= kMaxPeriod && 2 * uint64_t{period} <= seen; ++period) {
        fill_to(period);
        if (recent[period] != event) continue;
        fill_to(2 * period - 1);
        uint32_t same = 1;
        while (same < period && recent[same] == recent[same + period]) ++same;
        if (same < period) continue;
        drop(2 * period);
        if (!runs_.empty()) settled_ += events(runs_.back(), runs_.back().partial);
        const uint32_t begin = static_cast<uint32_t>(blocks_.size());
        for (uint32_t e = period; e-- > 0;) blocks_.push_back(recent[e]);
        runs_.push_back({begin, period, 2, 0});
        break;
    }
    resume();
}

}  // namespace sim
