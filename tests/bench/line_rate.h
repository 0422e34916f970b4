// The line rate of a simulated link, for benchmarks that report their frames per second beside it.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

namespace benchline {

// Frames per second a link carries at line rate: each frame on the wire with its frame check sequence (4
// bytes), never shorter than 64 bytes, and the preamble and start delimiter (8) and the gap after it (12).
inline double LineRate(double BitsPerSecond, uint32_t FrameBytes) {
    const double wire = std::max<double>(FrameBytes + 4.0, 64.0) + 8 + 12;
    return BitsPerSecond / (8 * wire);
}

// Sets the counters "frames_per_second" and "line_rate_ratio" (1.0: the frames cost the CPU no more time than
// they take on the wire) of `frames` frames of `FrameBytes` (without the frame check sequence).
inline void ReportLineRate(benchmark::State &State, uint64_t frames, uint32_t FrameBytes, double BitsPerSecond) {
    State.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    State.counters["line_rate_ratio"] = benchmark::Counter(
        static_cast<double>(frames) / LineRate(BitsPerSecond, FrameBytes), benchmark::Counter::kIsRate);
}

}  // namespace benchline
