// Read-only RAM of the simulated machine: the first MB (all ones where nothing is placed) and the regions of
// the machine file's "physical_memory", each held in a memory file so that a mapping of it is real memory.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "machine.h"

namespace sim {

class MmioWindow;

class PhysicalMemory {
public:
    // Whole pages of memory at a page-aligned physical address.
    struct Chunk {
        uint64_t start = 0, length = 0;
        int fd = -1;
        uint8_t *bytes = nullptr;
        // Pages whose bytes are written: a page is written when first mapped or read, so that a machine whose
        // programs never reach a page of its RAM touches none of its memory.
        mutable std::vector<bool> filled;
    };

    explicit PhysicalMemory(const MachineConfig &config);
    ~PhysicalMemory();
    PhysicalMemory(const PhysicalMemory &) = delete;
    PhysicalMemory &operator=(const PhysicalMemory &) = delete;

    // The chunk holding all `length` bytes from `physical`, or null.
    const Chunk *find(uint64_t physical, uint64_t length) const;
    // The same, with the bytes of those pages written (before they are mapped).
    const Chunk *prepare(uint64_t physical, uint64_t length) const;
    // Host memory of `length` bytes at `physical`, or null when they do not lie in one chunk.
    const uint8_t *host(uint64_t physical, uint64_t length) const;
    // Accesses through a mapping's window: reads of the bytes, writes dropped (the memory is read-only).
    std::shared_ptr<MmioWindow> window() const { return window_; }

private:
    // Writes a page: all ones where nothing is placed (nothing answers there), then the bytes of the machine
    // file's regions.
    void fill(const Chunk &chunk, uint64_t page) const;

    std::vector<Chunk> chunks_;  // sorted by start, never overlapping
    std::vector<PhysicalRegionConfig> regions_;
    std::shared_ptr<MmioWindow> window_;
};

}  // namespace sim
