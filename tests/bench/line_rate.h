// The line rate of a simulated link, for benchmarks that report their frames per second beside it.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vekcodes.h"
#include "vekndi.h"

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

// Sends `FramesPerRun` frames of the benchmark's size (its first argument) to `Station` on queue 0 of an adapter
// whose transmit path loops back, each confirmed and received again, for every iteration; reports the frames
// against the line rate of `BitsPerSecond`.
inline void RunPublicLoopback(benchmark::State &State, VEK_ADAPTER_HANDLE Handle, const UINT8 (&Station)[6],
                              uint64_t FramesPerRun, double BitsPerSecond) {
    const UINT32 size = static_cast<UINT32>(State.range(0));
    std::vector<UINT8> frame(size), received(16384);
    std::memcpy(frame.data(), Station, 6);
    for (UINT32 i = 6; i < size; ++i) frame[i] = static_cast<UINT8>(i);
    uint64_t frames = 0;
    for (auto _ : State) {
        for (uint64_t n = 0; n < FramesPerRun; ++n) {
            UINT32 length = static_cast<UINT32>(received.size()), flags = 0;
            if (VekTransmitDataOnQueueAndConfirm(Handle, 0, frame.data(), size, 500, nullptr) != VEK_SUCCESS ||
                VekReceiveDataOnQueue(Handle, 0, received.data(), &length, &flags) != VEK_SUCCESS ||
                length != size || std::memcmp(received.data(), frame.data(), size) != 0) {
                State.SkipWithError("a frame did not come back");
                return;
            }
        }
        frames += FramesPerRun;
    }
    ReportLineRate(State, frames, size, BitsPerSecond);
    State.SetItemsProcessed(static_cast<int64_t>(frames));
    State.SetBytesProcessed(static_cast<int64_t>(frames) * State.range(0));
}

}  // namespace benchline
