#include "event_runs.h"

namespace sim {

void EventRuns::clear() {
    runs_.clear();
    blocks_.clear();
    count_ = 0;
}

void EventRuns::drop(uint32_t count) {
    while (count > 0) {
        Run &last = runs_.back();
        const uint64_t events = uint64_t{last.period} * last.times + last.partial;
        if (events <= count) {
            count -= static_cast<uint32_t>(events);
            blocks_.resize(last.begin);
            runs_.pop_back();
            continue;
        }
        const uint64_t keep = events - count;
        last.times = static_cast<uint32_t>(keep / last.period);
        last.partial = static_cast<uint32_t>(keep % last.period);
        return;
    }
}

void EventRuns::start_run(uint32_t event) {
    runs_.push_back({static_cast<uint32_t>(blocks_.size()), 1, 1, 0});
    blocks_.push_back(event);
    // A new run: when the last 2P numbers, P as small as may be, are one block of P twice over, they become
    // one run of that block.
    const uint64_t seen = count_;
    auto recent = [&](uint64_t back) { return recent_[(seen - 1 - back) % recent_.size()]; };
    for (uint32_t period = 1; period <= kMaxPeriod && 2 * uint64_t{period} <= seen; ++period) {
        if (recent(period) != event) continue;
        uint32_t same = 1;
        while (same < period && recent(same) == recent(same + period)) ++same;
        if (same < period) continue;
        drop(2 * period);
        const uint32_t begin = static_cast<uint32_t>(blocks_.size());
        for (uint32_t e = period; e-- > 0;) blocks_.push_back(recent(e));
        runs_.push_back({begin, period, 2, 0});
        return;
    }
}

}  // namespace sim
