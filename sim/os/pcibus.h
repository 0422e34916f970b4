// The PCI side of the simulated machine: configuration spaces, BARs placed at simulated physical addresses,
// the DMA arena, the kernel-address windows of the simulated kernel driver and the driver's answers to the
// PCI, memory, port, register and resource requests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "device_model.h"
#include "machine.h"

namespace sim {

class Driver;
class MmioWindow;
class Nvm;
class PhysicalMemory;
class Platform;

// 256 or 4096 bytes of configuration space with per-byte write behaviour.
class ConfigSpace {
public:
    static constexpr unsigned MAX_SIZE = 4096;

    unsigned size() const { return size_; }
    void set_size(unsigned size) { size_ = size; }

    // A function that is not there (its slot powered off) reads all ones and drops writes.
    bool present() const { return present_; }
    void set_present(bool present) { present_ = present; }

    // 1, 2 or 4 bytes, little-endian; bytes past the end read as 0xFF. Inline within one stored dword without a
    // hook (every bus access asks for the command word): the bytes as stored.
    uint32_t read(unsigned offset, unsigned size) const {
        if (present_ && size - 1u < 4u && offset + size <= size_ && (offset & 3) + size <= 4 && !hooked(offset / 4)) {
            const uint8_t *dword = bytes_.data() + (offset & ~3u);
            const uint32_t value = (uint32_t{dword[0]} | uint32_t{dword[1]} << 8 | uint32_t{dword[2]} << 16 |
                                    uint32_t{dword[3]} << 24) >> (8 * (offset & 3));
            return size == 4 ? value : value & ((1u << (8 * size)) - 1);
        }
        return read_slow(offset, size);
    }
    // As the bus writes: for every byte, bits in the writable mask take the new value, bits in the
    // write-1-to-clear mask are cleared by a 1, the others keep their value. Bytes past the end are dropped.
    void write(unsigned offset, unsigned size, uint32_t value);
    // The command word's memory space bit as a bus access sees it (a function that is not there answers none).
    bool decodes_memory() const {
        if (!present_) return false;
        if (hooked(1) || size_ < 6) return (read_slow(0x04, 2) & 0x2) != 0;
        return (bytes_[0x04] & 0x2) != 0;
    }
    // Stores the bytes as they are.
    void poke(unsigned offset, unsigned size, uint32_t value);
    // Sets the behaviour of `size` bytes from `offset` from a little-endian mask value.
    void set_writable(unsigned offset, unsigned size, uint32_t mask);
    void set_write_1_to_clear(unsigned offset, unsigned size, uint32_t mask);

    // The bytes as a configuration read sees them (all ones while the function is not there); hooked dwords
    // show their last stored value: copy() reads them as the bus does.
    const uint8_t *bytes() const;
    // `count` bytes from `offset` as configuration reads see them, hooked dwords read through their hook.
    void copy(unsigned offset, unsigned count, uint8_t *out) const;

    // Dwords that the device model answers itself (its configuration-space windows): reads call `read`,
    // writes call `write` with the whole dword (bytes not written keep their last stored value).
    using DwordRead = std::function<uint32_t(unsigned dword)>;
    using DwordWrite = std::function<void(unsigned dword, uint32_t value)>;
    void hook(const std::vector<unsigned> &dwords, DwordRead read, DwordWrite write);
    bool hooked(unsigned dword) const { return dword < MAX_SIZE / 4 && hooked_[dword]; }

private:
    uint32_t read_slow(unsigned offset, unsigned size) const;

    std::array<bool, MAX_SIZE / 4> hooked_{};
    DwordRead hook_read_;
    DwordWrite hook_write_;
    bool present_ = true;
    unsigned size_ = 256;
    std::array<uint8_t, MAX_SIZE> bytes_{};
    std::array<uint8_t, MAX_SIZE> writable_{};
    std::array<uint8_t, MAX_SIZE> w1c_{};
};

// Where capabilities sit in every simulated function's configuration space.
struct CapabilityLayout {
    static constexpr uint8_t POWER_MANAGEMENT = 0x40;  // id 0x01
    static constexpr uint8_t MSI = 0x50;               // id 0x05, 64-bit
    static constexpr uint8_t MSIX = 0x70;              // id 0x11
    static constexpr uint8_t PCI_EXPRESS = 0xA0;       // id 0x10 (PCI Express functions only)
    static constexpr uint16_t AER = 0x100;             // extended id 0x0001
    static constexpr uint16_t SERIAL_NUMBER = 0x140;   // extended id 0x0003
    static constexpr uint16_t SRIOV = 0x160;           // extended id 0x0010, with "sriov" only
    // Where a function's MSI-X capability lies ("msix" "cap_offset", else MSIX), and its PCI Express capability:
    // at PCI_EXPRESS, or at MSIX when the MSI-X capability takes that place.
    static unsigned msix(const FunctionConfig &config) { return config.msix.cap_offset; }
    static unsigned pci_express(const FunctionConfig &config) {
        const unsigned at = msix(config);
        return at + 12 > PCI_EXPRESS && at < PCI_EXPRESS + 0x3C ? MSIX : PCI_EXPRESS;
    }
};

// A function's MSI-X table and pending bits as the platform answers them, ahead of the device model: per
// vector the message address (low dword, bits 1:0 read 0; high dword), the message data and the vector
// control (bit 0 the mask, set at reset); the pending bits show the vectors whose message the device holds back
// while the vector is masked (set by the device through `set_pending`) and drop writes. Clearing a pending
// vector's mask bit hands the vector to the `unmasked` hook (the device sends the message) and clears its bit.
class MsixTable {
public:
    // Placed at `table` in the BAR with register number `bar` (-1: no memory BAR, nothing answered), `vectors`
    // vectors, masked.
    void place(int bar, uint64_t table, unsigned vectors = MSIX_VECTORS) {
        bar_ = bar;
        table_ = table;
        vectors_ = vectors;
        reset();
    }
    int bar() const { return bar_; }
    uint64_t table() const { return table_; }
    unsigned vectors() const { return vectors_; }
    void reset();
    // An access that lies wholly in the table or the pending bits of BAR `bar`: answered, true. Inline: every
    // access to a memory BAR asks, and most lie in another BAR or below the table.
    bool read(unsigned bar, uint64_t offset, unsigned size, uint32_t &value) const {
        return bar == static_cast<unsigned>(bar_) && offset >= table_ && read_table(bar, offset, size, value);
    }
    bool write(unsigned bar, uint64_t offset, unsigned size, uint32_t value) {
        return bar == static_cast<unsigned>(bar_) && offset >= table_ && write_table(bar, offset, size, value);
    }
    void set_pending(unsigned vector) {
        if (vector < vectors_) pending_[vector / 64] |= uint64_t{1} << (vector % 64);
    }
    bool pending(unsigned vector) const { return vector < vectors_ && ((pending_[vector / 64] >> (vector % 64)) & 1) != 0; }
    std::function<void(unsigned vector)> unmasked;

private:
    enum class Part { None, Table, Pending };
    Part part(unsigned bar, uint64_t offset, unsigned size) const;
    bool read_table(unsigned bar, uint64_t offset, unsigned size, uint32_t &value) const;
    bool write_table(unsigned bar, uint64_t offset, unsigned size, uint32_t value);
    int bar_ = -1;
    uint64_t table_ = 0;
    unsigned vectors_ = MSIX_VECTORS;
    std::vector<uint32_t> dwords_ = std::vector<uint32_t>(4 * MSIX_VECTORS);
    std::vector<uint64_t> pending_ = std::vector<uint64_t>(1);
};

struct PciFunction {
    const FunctionConfig *config = nullptr;  // the machine's entry
    size_t index = 0;                        // position in the machine file
    ConfigSpace space;
    std::vector<BarInfo> bars;
    PciDevice *model = nullptr;              // null when the model has no BARs of its own
    MsixTable msix;                          // answered ahead of the model
    std::shared_ptr<Nvm> nvm;
    bool multi_function = false;
    // The simulated kernel driver's state.
    bool in_use = false;
    bool regions_requested = false;
    uint64_t kernel_handle = 0;
    // The operating system's state (sysfs, the network driver).
    std::string driver;  // the PCI driver bound to it, empty for none
    bool netdev_up = false;
    int enable_count = 0;
    std::string driver_override;
    bool unbind_hangs = false;
    int bind_error = 0;
    // Writes the bus delivered to this function (its BARs and ports in either access mode, its configuration
    // space), for tests that check a call wrote nothing.
    uint64_t bus_writes = 0;
    // Every such write in order while the log is on (sim::log_bus_writes), for tests that compare two runs.
    bool log_writes = false;
    std::vector<BusWrite> write_log;
    void count_write(BusWrite::Space where, int vf, unsigned bar, uint64_t offset, unsigned size, uint32_t value) {
        ++bus_writes;
        if (log_writes) [[unlikely]] write_log.push_back({where, vf, bar, offset, size, value});
    }

    const std::string &location() const { return config->location; }
    // The network interface exists: the function's own network driver is bound.
    bool has_netdev() const { return !driver.empty() && driver == config->os_driver; }
};

// Simulated physical and kernel address layout.
struct AddressLayout {
    static constexpr uint64_t MEM32_BASE = 0xC0000000;       // 32-bit memory BARs, upward
    static constexpr uint64_t MEM32_LIMIT = 0xFEC00000;
    static constexpr uint64_t MEM64_BASE = 0x6000000000;     // 64-bit memory BARs, upward
    static constexpr uint64_t IO_BASE = 0xD000;              // I/O BARs, upward
    static constexpr uint64_t IO_LIMIT = 0x10000;
    static constexpr uint64_t DMA_BASE = 0x80000000;         // the DMA arena
    static constexpr uint64_t DMA_HIGH_BASE = 0x100000000;   // the arena with "dma_above_4g"
    static constexpr uint64_t DMA_LIMIT = MEM32_BASE;
    static constexpr uint64_t LEGACY_LIMIT = 0x100000;       // the first MB: mappable, nothing answers
    static constexpr uint64_t DIRECT_MAP = 0xFFFF888000000000;  // kernel address of arena memory: + physical
    static constexpr uint64_t WINDOWS = 0xFFFFC90000000000;     // kernel addresses of mapped windows
    static constexpr uint64_t DEVICE_HANDLES = 0xFFFF888200000000;
    static constexpr uint64_t KERNEL_SPACE = 0xFFFF800000000000;  // from here up the kernel's: never the caller's
    static constexpr uint64_t DEFAULT_DMA_SIZE = 0x2000000;  // 32 MB
};

// The DMA and non-paged memory: real host memory (a memory file, so that every mapping of a part of it
// shares its pages) at simulated physical addresses.
class DmaMemory {
public:
    static constexpr uint64_t PAGE_SIZE = 4096;  // blocks are whole pages
    DmaMemory(uint64_t physical_base, uint64_t size);
    ~DmaMemory();
    DmaMemory(const DmaMemory &) = delete;
    DmaMemory &operator=(const DmaMemory &) = delete;

    uint64_t base() const { return base_; }
    uint64_t size() const { return size_; }
    bool contains(uint64_t physical, uint64_t length) const {
        return physical >= base_ && length <= size_ && physical - base_ <= size_ - length;
    }
    // Host memory at a physical address (the caller checked contains()).
    uint8_t *host(uint64_t physical) const { return memory_ + (physical - base_); }
    int memory_file() const { return fd_; }

    // A zeroed block of `bytes` aligned to `alignment` (0: a page); 0 when there is no room.
    uint64_t allocate(uint64_t bytes, uint64_t alignment);
    // The block starting at `physical`; false when there is none.
    bool free(uint64_t physical);
    // Called with each block's start and size before it is freed (device models check what still points there).
    void watch_frees(std::function<void(uint64_t start, uint64_t bytes)> watcher) { free_watchers_.push_back(std::move(watcher)); }
    // `length` bytes from `physical` lie inside one allocated block.
    bool allocated(uint64_t physical, uint64_t length) const;
    // Host memory of `length` bytes at `physical` when they lie inside one allocated block, else null. Inline: the
    // driver's copies ask millions of times.
    uint8_t *allocated_host(uint64_t physical, uint64_t length) const {
        if (physical < base_ || physical - base_ >= size_) return nullptr;
        const uint32_t end = block_end_[(physical - base_) / PAGE_SIZE];
        return end != 0 && length <= base_ + uint64_t{end} * PAGE_SIZE - physical ? host(physical) : nullptr;
    }
    // The size of the block starting at `physical`, 0 when none.
    uint64_t block_size(uint64_t physical) const;
    uint64_t bytes_in_use() const;
    size_t blocks() const { return blocks_.size(); }

private:
    struct Block {
        uint64_t start, bytes;
    };
    // Zeroes `length` bytes at `offset` into the arena.
    void zero(uint64_t offset, uint64_t length);
    uint64_t base_, size_;
    int fd_ = -1;
    uint8_t *memory_ = nullptr;
    std::vector<Block> blocks_;  // sorted by start
    std::vector<std::function<void(uint64_t, uint64_t)>> free_watchers_;
    // For each page of the arena, the page after the end of the block that holds it (blocks are whole pages),
    // 0 for a free page: the driver's copies and the cards' DMA ask for blocks millions of times.
    std::vector<uint32_t> block_end_;
};

class PciSystem {
public:
    PciSystem(Platform &platform, const MachineConfig &config);
    PciSystem(const PciSystem &) = delete;
    PciSystem &operator=(const PciSystem &) = delete;

    // Hooks the functions' device models in (after the platform built its devices) and registers the
    // driver's answers.
    void attach(std::vector<std::unique_ptr<Device>> &devices, Driver &driver);

    std::vector<PciFunction> &functions() { return functions_; }
    // By machine-file location text, or by the driver's location fields; null when none.
    PciFunction *find(const std::string &location);
    PciFunction *find(unsigned segment, unsigned bus, unsigned devfn) {
        if (segment > 0xFF || bus > 0xFF) return nullptr;
        const int32_t buses = segment_index_[segment];
        if (buses < 0) return nullptr;
        const int32_t table = segment_buses_[static_cast<size_t>(buses)][bus];
        if (table < 0) return nullptr;
        int16_t at = bus_tables_[static_cast<size_t>(table)][devfn & 0xFF];
        return at < 0 ? nullptr : &functions_[static_cast<size_t>(at)];
    }
    DmaMemory &arena() { return *arena_; }

    // A configuration write as the bus makes it (BARs that move take their new addresses).
    void config_write(PciFunction &function, unsigned offset, unsigned size, uint32_t value);
    // Called after every configuration write (slots watch their bridges' control words).
    std::function<void(PciFunction &, unsigned offset, unsigned size)> after_config_write;
    // A function coming back after its slot was powered off: configuration space as at reset (BARs
    // unassigned, command 0) and its device model reset.
    void reset_function(PciFunction &function);
    // Takes the BARs' addresses from configuration space again (after it was changed behind the bus's back).
    void rebuild_ranges();

    // Accesses at a physical memory address or a port: routed to the BAR that holds them (offsets relative
    // to the BAR), or to the arena; false when nothing is there.
    // Inline: an access to the BAR the last one found, while its function decodes memory and has a model (nearly
    // every register access), goes straight to the model; the rest out of line. Always inline, so that the
    // driver's register requests call the model without a frame of their own between.
    [[gnu::always_inline]] bool memory_read(uint64_t physical, unsigned size, uint32_t &value) {
        if (const Range *range = plain_range(physical, size)) {
            const uint64_t offset = physical - range->start;
            PciFunction &function = *range->function;
            if (!function.msix.read(range->bar, offset, size, value)) value = function.model->bar_read(range->bar, offset, size);
            return true;
        }
        return memory_read_found(physical, size, value);
    }
    [[gnu::always_inline]] bool memory_write(uint64_t physical, unsigned size, uint32_t value) {
        if (const Range *range = plain_range(physical, size)) {
            const uint64_t offset = physical - range->start;
            PciFunction &function = *range->function;
            function.count_write(BusWrite::Space::Bar, -1, range->bar, offset, size, value);
            if (!function.msix.write(range->bar, offset, size, value)) function.model->bar_write(range->bar, offset, size, value);
            return true;
        }
        return memory_write_found(physical, size, value);
    }
    uint32_t port_read(uint16_t port, unsigned size);
    void port_write(uint16_t port, unsigned size, uint32_t value);

    // Windows behind mappings of physical memory (offsets are physical addresses): device memory (the
    // BARs; all ones elsewhere) and arena memory.
    std::shared_ptr<MmioWindow> device_window() const { return device_window_; }
    std::shared_ptr<MmioWindow> arena_window() const { return arena_window_; }

    // What a physical range is, for mappings: device memory (BARs, the configuration region), the DMA arena
    // or read-only RAM (the first MB and the machine's "physical_memory").
    enum class Region { Invalid, Device, Arena, Physical };
    Region classify(uint64_t physical, uint64_t length) const;
    PhysicalMemory &physical_memory() { return *physical_; }
    // Kernel-to-user copies that named memory outside every mapped window and allocated block.
    uint64_t copy_faults() const { return copy_faults_; }

    // Kernel windows (ioremap): synthetic kernel addresses onto physical ranges.
    uint64_t map_window(uint64_t physical, uint64_t length);
    bool unmap_window(uint64_t kernel);
    size_t windows() const { return windows_.size(); }
    // The physical address behind a kernel address (a window or arena memory); false when none. `length`
    // bytes from it must lie inside. Inline: every register request asks, nearly always in the window the last
    // one found.
    bool kernel_to_physical(uint64_t kernel, uint64_t length, uint64_t &physical) const {
        const uint64_t into = kernel - found_window_.kernel;
        if (into < found_window_.length && found_window_.length - into >= length) {
            physical = found_window_.physical + into;
            return true;
        }
        return kernel_to_physical_found(kernel, length, physical);
    }
    // Host memory behind kernel addresses of allocated arena memory, or null. Inline: arena memory by its direct
    // kernel address (every copy of the driver's rings and buffers): an allocated block lies inside the arena, so
    // the block check alone decides.
    uint8_t *kernel_memory(uint64_t kernel, uint64_t length) const {
        if (length == 0) length = 1;
        if (kernel >= AddressLayout::DIRECT_MAP && kernel < AddressLayout::DEVICE_HANDLES) {
            return arena_->allocated_host(kernel - AddressLayout::DIRECT_MAP, length);
        }
        uint64_t physical = 0;
        return kernel_to_physical(kernel, length, physical) ? arena_->allocated_host(physical, length) : nullptr;
    }

private:
    struct Range {
        uint64_t start = 0, end = 0;  // [start, end)
        PciFunction *function = nullptr;
        unsigned bar = 0;
        int vf = -1;  // a VF's window (bar 0 registers, bar 3 MSI-X) of the function's SR-IOV capability
    };
    static constexpr uint64_t VF_WINDOW = 0x4000;
    void add_vf_ranges(PciFunction &function);
    struct Window {
        uint64_t kernel = 0;  // page-aligned start
        uint64_t physical = 0;  // page-aligned start
        uint64_t length = 0;  // whole pages
    };

    void build_function(size_t index, const FunctionConfig &function);
    // Hands the dwords the model answers itself (PciDevice::config_dwords) to its configuration space.
    static void hook_model_dwords(PciFunction &function);
    static void fill_space(ConfigSpace &space, const FunctionConfig &config);
    static void program_bar(ConfigSpace &space, const BarInfo &bar, uint64_t address);
    // The configuration region (sim/os/mmconfig.cpp): true when the address lies in it.
    bool mmconfig_read(uint64_t physical, unsigned size, uint32_t &value);
    bool mmconfig_write(uint64_t physical, unsigned size, uint32_t value);
    bool in_mmconfig(uint64_t physical, uint64_t length) const;
    // Read-only RAM must not overlap BARs, DMA memory or the configuration region (sim/os/physmem.cpp).
    void check_physical_memory(const MachineConfig &config) const;
    void check_layout(const MachineConfig &config) const;
    void place_bars(PciFunction &function, const FunctionConfig &config, uint64_t &mem32, uint64_t &mem64,
                    uint64_t &io);
    // Points the MSI-X capability at the table ("msix", else the upper half of the first memory BAR) and
    // resets the table's vectors.
    static void place_msix(PciFunction &function);
    const Range *find_range(const std::vector<Range> &ranges, uint64_t address, unsigned size) const;
    // find_range() of the memory ranges, trying the range it found last first (bus accesses come in runs to
    // one BAR).
    const Range *memory_range(uint64_t address, unsigned size) {
        const Range *last = found_range_;
        if (last != nullptr && address >= last->start && address < last->end && last->end - address >= size) return last;
        const Range *range = find_range(memory_ranges_, address, size);
        if (remember_ranges_) found_range_ = range;
        return range;
    }
    bool kernel_to_physical_found(uint64_t kernel, uint64_t length, uint64_t &physical) const;
    // The range memory_range() found last, when it holds the access, is a BAR's (not a VF's window) and its
    // function decodes memory and has a model; else null.
    const Range *plain_range(uint64_t address, unsigned size) const {
        const Range *last = found_range_;
        if (last == nullptr || address < last->start || address >= last->end || last->end - address < size || last->vf >= 0) {
            return nullptr;
        }
        const PciFunction &function = *last->function;
        return function.space.decodes_memory() && function.model != nullptr ? last : nullptr;
    }
    bool memory_read_found(uint64_t physical, unsigned size, uint32_t &value);
    bool memory_write_found(uint64_t physical, unsigned size, uint32_t value);
    void register_handlers(Driver &driver);
    // Request 0x802 function 4, a configuration dword read: `context` is the PciSystem.
    static int answer_config_read(void *context, std::span<std::byte> block);
    // The driver's copies: host memory of arena memory by its direct kernel address (null for any other kernel
    // address), of the caller's memory, and a copy that is not between those two (window or read-only memory,
    // or a fault); returns 0 or the errno.
    uint8_t *direct_memory(uint64_t kernel, uint64_t length) const {
        if (kernel < AddressLayout::DIRECT_MAP || kernel >= AddressLayout::DEVICE_HANDLES) return nullptr;
        return arena_->allocated_host(kernel - AddressLayout::DIRECT_MAP, length == 0 ? 1 : length);
    }
    static void *user_memory(uint64_t address) {
        return address == 0 || address >= AddressLayout::KERNEL_SPACE ? nullptr : reinterpret_cast<void *>(address);
    }
    [[gnu::noinline]] int copy_elsewhere(bool from_kernel, bool to_kernel, uint64_t source, uint64_t target, uint64_t count);

    Platform &platform_;
    std::vector<PciFunction> functions_;
    // The in-use marks of virtual-function locations (which have no function of their own on the bus), by the
    // location's slot and parent slot words.
    std::vector<uint64_t> vf_in_use_;
    // Where a location's function sits, in three small tables that a probing scan (every device of every bus
    // of every segment) reads from the processor's cache: segment -> its buses, -1 none; bus -> its bus
    // table, -1 none; devfn -> function index, -1 none.
    std::array<int32_t, 256> segment_index_;
    std::vector<std::array<int32_t, 256>> segment_buses_;
    uint64_t dma_fail_at_ = 0;        // device DMA request (from 1) from which all fail, 0 none
    uint64_t dma_requests_ = 0;       // device DMA requests so far
    std::vector<std::array<int16_t, 256>> bus_tables_;
    std::vector<Range> memory_ranges_, port_ranges_;  // sorted by start
    std::unique_ptr<DmaMemory> arena_;
    std::unique_ptr<PhysicalMemory> physical_;
    MmconfigConfig mmconfig_;
    uint64_t copy_faults_ = 0;
    std::shared_ptr<MmioWindow> device_window_, arena_window_;
    std::vector<Window> windows_;  // sorted by kernel address
    // The window kernel_to_physical() found last (none after an unmap), and the memory range memory_range()
    // found last (none after the ranges are rebuilt).
    mutable Window found_window_;
    const Range *found_range_ = nullptr;
    bool remember_ranges_ = false;  // no two memory ranges overlap
    uint64_t next_window_ = AddressLayout::WINDOWS;
    bool debug_print_ = true;
};

}  // namespace sim
