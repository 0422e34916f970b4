/*
 * Provides the RAM that the simulated machine shows at physical addresses, and the part of
 * PciSystem that guards and serves the memory-mapped configuration region. The constructor turns
 * the configured regions into page-aligned chunks, each backed by its own memory file. Lookups go
 * from host() to prepare() to find(), and prepare() has fill() write each page on first use, so
 * code that maps a chunk's file must call prepare() beforehand. The PciSystem methods check that
 * RAM, DMA memory, BARs and the configuration region keep apart, then turn addresses in that
 * region into accesses to a function's configuration space.
 */
#include "physmem.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

#include "pcibus.h"
#include "platform.h"

namespace sim {

namespace {

constexpr uint64_t PAGE = 4096;

// Offsets are physical addresses, passed unchanged to host(). The window holds only a reference,
// so it must not be used once the PhysicalMemory is gone.
class RamWindow : public MmioWindow {
public:
    explicit RamWindow(const PhysicalMemory &memory) : memory_(memory) {}
    uint32_t read(uint64_t offset, unsigned size) override {
        const uint8_t *bytes = memory_.host(offset, size);
        // An address outside the chunks reads as all ones in the width asked for: size 2 gives (1
        // << 16) - 1 = 0xFFFF. Size 4 takes the first arm because shifting a 32-bit value by 32 is
        // undefined.
        if (bytes == nullptr) return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
        uint32_t value = 0;
        std::memcpy(&value, bytes, size);
        return value;
    }
    void write(uint64_t, unsigned, uint32_t) override {}

private:
    const PhysicalMemory &memory_;
};

}  // namespace

PhysicalMemory::PhysicalMemory(const MachineConfig &config) {
    // Page extents: the first MB, then every region; overlapping or touching extents make one chunk.
    std::vector<std::pair<uint64_t, uint64_t>> extents = {{0, AddressLayout::LEGACY_LIMIT}};
    for (const PhysicalRegionConfig &region : config.physical_memory) {
        // Rounds outwards to whole pages: 0x1000 bytes at 0x100800 become the extent 0x100000 to
        // 0x102000.
        uint64_t start = region.address / PAGE * PAGE;
        uint64_t end = (region.address + region.bytes.size() + PAGE - 1) / PAGE * PAGE;
        extents.emplace_back(start, end);
    }
    // The merge below compares an extent with the last chunk only, which works only in order of
    // start.
    std::sort(extents.begin(), extents.end());
    for (const auto &[start, end] : extents) {
        if (!chunks_.empty() && start <= chunks_.back().start + chunks_.back().length) {
            Chunk &last = chunks_.back();
            // An extent may lie wholly inside the last chunk, so the chunk must not shrink to the
            // newcomer's end.
            last.length = std::max(last.length, end - last.start);
        } else {
            chunks_.push_back(Chunk{start, end - start, -1, nullptr, {}});
        }
    }
    for (Chunk &chunk : chunks_) {
        chunk.fd = ::memfd_create("vek-sim-ram", MFD_CLOEXEC);
        if (chunk.fd < 0 || ::ftruncate(chunk.fd, static_cast<off_t>(chunk.length)) != 0) {
            throw std::runtime_error(std::string("cannot make physical memory: ") + std::strerror(errno));
        }
        // The mapping is shared so that what fill() writes reaches the memory file, and with it
        // other mappings of the same descriptor.
        void *memory = ::mmap(nullptr, chunk.length, PROT_READ | PROT_WRITE, MAP_SHARED, chunk.fd, 0);
        if (memory == MAP_FAILED) throw std::runtime_error(std::string("cannot map physical memory: ") + std::strerror(errno));
        chunk.bytes = static_cast<uint8_t *>(memory);
        chunk.filled.assign(chunk.length / PAGE, false);
    }
    regions_ = config.physical_memory;
    window_ = std::make_shared<RamWindow>(*this);
}

// The page number counts from the chunk's start. Regions are copied in their configured order, so
// where two overlap the later one wins.
void PhysicalMemory::fill(const Chunk &chunk, uint64_t page) const {
    chunk.filled[page] = true;
    const uint64_t start = chunk.start + page * PAGE, end = start + PAGE;
    std::memset(chunk.bytes + page * PAGE, 0xFF, PAGE);
    for (const PhysicalRegionConfig &region : regions_) {
        // The part of the region inside this page. For 0x1000 bytes at 0x100800 and the page at
        // 0x101000, it is 0x101000 to 0x101800, copied from offset 0x800 of the region's bytes.
        const uint64_t from = std::max(start, region.address), to = std::min(end, region.address + region.bytes.size());
        if (from < to) {
            std::memcpy(chunk.bytes + (from - chunk.start), region.bytes.data() + (from - region.address), to - from);
        }
    }
}

PhysicalMemory::~PhysicalMemory() {
    for (Chunk &chunk : chunks_) {
        if (chunk.bytes != nullptr) ::munmap(chunk.bytes, chunk.length);
        if (chunk.fd >= 0) ::close(chunk.fd);
    }
}

const PhysicalMemory::Chunk *PhysicalMemory::find(uint64_t physical, uint64_t length) const {
    for (const Chunk &chunk : chunks_) {
        // Written with subtractions because physical + length could wrap around. The length test
        // comes first and keeps chunk.length - length from going below zero.
        if (physical >= chunk.start && length <= chunk.length && physical - chunk.start <= chunk.length - length) {
            return &chunk;
        }
    }
    return nullptr;
}

const PhysicalMemory::Chunk *PhysicalMemory::prepare(uint64_t physical, uint64_t length) const {
    const Chunk *chunk = find(physical, length);
    // A zero length has no last byte, so the page arithmetic below must not see it.
    if (chunk == nullptr || length == 0) return chunk;
    // Found from the last byte, not the end: 2 bytes at offset 0xFFF touch pages 0 and 1, while 1
    // byte there touches page 0 only.
    const uint64_t last = (physical + length - 1 - chunk->start) / PAGE;
    for (uint64_t page = (physical - chunk->start) / PAGE; page <= last; ++page) {
        if (!chunk->filled[page]) fill(*chunk, page);
    }
    return chunk;
}

const uint8_t *PhysicalMemory::host(uint64_t physical, uint64_t length) const {
    // A zero length is looked up as one byte, so a non-null result always points at a byte that
    // exists and is filled.
    const Chunk *chunk = prepare(physical, length == 0 ? 1 : length);
    return chunk == nullptr ? nullptr : chunk->bytes + (physical - chunk->start);
}

// Ranges are half open, so regions that merely touch pass. The BAR ranges must already be in
// memory_ranges_ when this runs.
void PciSystem::check_physical_memory(const MachineConfig &config) const {
    for (size_t i = 0; i < config.physical_memory.size(); ++i) {
        const PhysicalRegionConfig &region = config.physical_memory[i];
        const uint64_t start = region.address, end = region.address + region.bytes.size();
        const std::string key = config.source + ": physical_memory[" + std::to_string(i) + "].address: ";
        if (arena_->size() != 0 && start < arena_->base() + arena_->size() && arena_->base() < end) {
            throw MachineError(key + "overlaps the DMA memory");
        }
        for (const Range &range : memory_ranges_) {
            if (start < range.end && range.start < end) throw MachineError(key + "overlaps a BAR");
        }
        if (in_mmconfig(start, end - start)) throw MachineError(key + "overlaps the configuration region");
    }
    if (mmconfig_.present) {
        // The configured address belongs to bus 0 and each bus takes 1 MB: address 0xE0000000 with
        // buses 1 to 2 covers 0xE0100000 to 0xE0300000.
        const uint64_t start = mmconfig_.address + (uint64_t{mmconfig_.start_bus} << 20);
        const uint64_t end = mmconfig_.address + ((uint64_t{mmconfig_.end_bus} + 1) << 20);
        if (arena_->size() != 0 && start < arena_->base() + arena_->size() && arena_->base() < end) {
            throw MachineError(config.source + ": mmconfig.address: overlaps the DMA memory");
        }
        for (const Range &range : memory_ranges_) {
            if (start < range.end && range.start < end) throw MachineError(config.source + ": mmconfig.address: overlaps a BAR");
        }
        // The first MB is RAM on every machine, even with no region configured, so the
        // configuration region cannot lie there.
        if (start < AddressLayout::LEGACY_LIMIT) throw MachineError(config.source + ": mmconfig.address: inside the first MB");
    }
}

// ---- The memory-mapped configuration region --------------------------------------------------------------

bool PciSystem::in_mmconfig(uint64_t physical, uint64_t length) const {
    if (!mmconfig_.present || length == 0) return false;
    const uint64_t start = mmconfig_.address + (uint64_t{mmconfig_.start_bus} << 20);
    const uint64_t end = mmconfig_.address + ((uint64_t{mmconfig_.end_bus} + 1) << 20);
    return physical < end && start < physical + length;
}

// False means the address is not in the region and leaves value untouched. True means the read was
// answered, if only with all ones.
bool PciSystem::mmconfig_read(uint64_t physical, unsigned size, uint32_t &value) {
    if (!in_mmconfig(physical, size)) return false;
    const uint64_t at = physical - mmconfig_.address;
    const unsigned bus = static_cast<unsigned>(at >> 20), devfn = static_cast<unsigned>(at >> 12) & 0xFF;
    const unsigned offset = static_cast<unsigned>(at & 0xFFF);
    // The address has the function number in the low three bits of devfn, while find() takes the
    // device in the low five bits and the function above it. Offset 0x1FA010 is bus 1, devfn 0xFA,
    // so device 0x1F, function 2, passed as 0x5F.
    PciFunction *function = find(0, bus, (devfn >> 3) | (devfn & 7) << 5);
    const uint32_t none = size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    // Unaligned accesses and those that run past the function's 4 KB get all ones. The modulo is
    // never by zero, because in_mmconfig() has refused size 0.
    if (function == nullptr || offset + size > 0x1000 || offset % size != 0) {
        value = none;
    } else {
        value = function->space.read(offset, size);
    }
    return true;
}

// Returns true even when the write is dropped, since the address still belongs to the region.
// Writes go through config_write(), whereas reads take the value straight from the function's
// space.
bool PciSystem::mmconfig_write(uint64_t physical, unsigned size, uint32_t value) {
    if (!in_mmconfig(physical, size)) return false;
    const uint64_t at = physical - mmconfig_.address;
    const unsigned bus = static_cast<unsigned>(at >> 20), devfn = static_cast<unsigned>(at >> 12) & 0xFF;
    const unsigned offset = static_cast<unsigned>(at & 0xFFF);
    PciFunction *function = find(0, bus, (devfn >> 3) | (devfn & 7) << 5);
    if (function != nullptr && offset + size <= 0x1000 && offset % size == 0) config_write(*function, offset, size, value);
    return true;
}

}  // namespace sim
