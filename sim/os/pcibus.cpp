/*
 * Simulates the PCI side of the machine: configuration spaces, BARs, MSI-X tables, DMA memory and
 * the kernel driver's answers to PCI and memory requests. The constructor fills the spaces, places
 * the BARs and derives sorted address ranges from them; attach() then links the device models and
 * registers the request handlers. A register request goes from its handler through a kernel
 * address to a physical one, and from there by range to an MSI-X table, a model, the arena or
 * memory-mapped configuration space. The BAR registers are the source of truth for addresses, so
 * code that changes them, the VF registers or a function's presence must call rebuild_ranges()
 * afterwards.
 */
#include "pcibus.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

#include "driver.h"
#include "physmem.h"
#include "platform.h"
#include "request_block.h"
#include "vekcodes.h"
#include "vekioctl.h"

namespace sim {

// ---- Configuration space --------------------------------------------------------------------------------

namespace {
// Built on first use and shared from then on. It stands in for the stored bytes of a function that
// is not present, so that raw reads see the all-ones pattern of a bus nobody answers.
const std::array<uint8_t, ConfigSpace::MAX_SIZE> &all_ones() {
    static const std::array<uint8_t, ConfigSpace::MAX_SIZE> bytes = [] {
        std::array<uint8_t, ConfigSpace::MAX_SIZE> filled;
        filled.fill(0xFF);
        return filled;
    }();
    return bytes;
}
}  // namespace

// Gives the stored bytes, not the values a model's hook would answer; copy() has to patch those in
// itself.
const uint8_t *ConfigSpace::bytes() const { return present_ ? bytes_.data() : all_ones().data(); }

uint32_t ConfigSpace::read_slow(unsigned offset, unsigned size) const {
    // The 4-byte case is separate because shifting a 32-bit value by 32 is undefined. A 2-byte
    // read gives (1 << 16) - 1 = 0xFFFF.
    if (!present_) return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    uint32_t value = 0;
    // Starts at a value no dword index can reach, so the first hooked byte calls the hook. Later
    // bytes of the same dword reuse its answer: four bytes at offset 6 span dwords 1 and 2 and
    // cause one call for each hooked one, which matters when a hook has side effects.
    unsigned hooked_dword = MAX_SIZE;
    uint32_t hooked_value = 0;
    for (unsigned k = 0; k < size; ++k) {
        unsigned at = offset + k;
        // Bytes past the end of the space read as 0xFF, so an access that straddles the end mixes
        // stored bytes with ones.
        uint32_t byte = at < size_ ? bytes_[at] : 0xFF;
        if (at < size_ && hooked(at / 4)) {
            if (hooked_dword != at / 4) {
                hooked_dword = at / 4;
                hooked_value = hook_read_(hooked_dword);
            }
            byte = (hooked_value >> (8 * (at % 4))) & 0xFF;
        }
        value |= byte << (8 * k);
    }
    return value;
}

// Copies the stored bytes in one go and then overwrites those that belong to hooked dwords. There
// is no range check: offset + count must stay within MAX_SIZE. The range may begin or end in the
// middle of a dword.
void ConfigSpace::copy(unsigned offset, unsigned count, uint8_t *out) const {
    std::memcpy(out, bytes() + offset, count);
    if (!present_) return;
    for (unsigned at = offset; at < offset + count;) {
        if (!hooked(at / 4)) {
            ++at;
            continue;
        }
        const unsigned dword = at / 4;
        const uint32_t value = hook_read_(dword);  // once per dword
        for (; at < offset + count && at / 4 == dword; ++at) out[at - offset] = static_cast<uint8_t>(value >> (8 * (at % 4)));
    }
}

// Takes dword indexes, not byte offsets: index 0x25 covers bytes 0x94 to 0x97. A call replaces the
// whole earlier set along with both callbacks, and an index beyond the largest space is dropped.
void ConfigSpace::hook(const std::vector<unsigned> &dwords, DwordRead read, DwordWrite write) {
    hooked_.fill(false);
    for (unsigned dword : dwords) {
        if (dword < MAX_SIZE / 4) hooked_[dword] = true;
    }
    hook_read_ = std::move(read);
    hook_write_ = std::move(write);
}

// A write within one hooked dword goes to the model and skips the masks; any other is stored byte
// by byte under the writable and write-1-to-clear masks. Writes to an absent function are dropped.
void ConfigSpace::write(unsigned offset, unsigned size, uint32_t value) {
    if (!present_) return;
    if (offset + size <= size_ && hooked(offset / 4) && offset % 4 + size <= 4) {
        // The model's own dword: the bytes written over its last stored value, handed over whole.
        for (unsigned k = 0; k < size; ++k) bytes_[offset + k] = static_cast<uint8_t>(value >> (8 * k));
        // With 0x11223344 stored at 0x94, a one-byte write of 0xAB to 0x95 makes the dword
        // 0x1122AB44, and the hook receives index 0x25 with that whole value. The model thus sees
        // full dwords whatever the access size was.
        const unsigned base = offset & ~3u;
        uint32_t whole = 0;
        for (unsigned k = 0; k < 4; ++k) whole |= uint32_t{bytes_[base + k]} << (8 * k);
        hook_write_(base / 4, whole);
        return;
    }
    for (unsigned k = 0; k < size; ++k) {
        unsigned at = offset + k;
        if (at >= size_) break;
        uint8_t byte = static_cast<uint8_t>(value >> (8 * k));
        // Read-only bits are kept, writable bits take the new value, and then each 1 written to a
        // write-1-to-clear bit clears it. A status byte holding 0x20 with clear mask 0xF9 becomes
        // 0 when 0x20 is written and stays 0x20 when 0 is written.
        uint8_t kept = static_cast<uint8_t>(bytes_[at] & ~writable_[at]);
        uint8_t stored = static_cast<uint8_t>(kept | (byte & writable_[at]));
        bytes_[at] = static_cast<uint8_t>(stored & ~(byte & w1c_[at]));
    }
}

// Ignores masks, hooks and presence, which is how read-only registers get their contents. The
// bound is the largest space, not this one's size.
void ConfigSpace::poke(unsigned offset, unsigned size, uint32_t value) {
    for (unsigned k = 0; k < size && offset + k < MAX_SIZE; ++k) bytes_[offset + k] = static_cast<uint8_t>(value >> (8 * k));
}

// Replaces the mask bytes it covers instead of adding to them, so a second call on the same
// register must name all the bits that stay writable.
void ConfigSpace::set_writable(unsigned offset, unsigned size, uint32_t mask) {
    for (unsigned k = 0; k < size && offset + k < MAX_SIZE; ++k) writable_[offset + k] = static_cast<uint8_t>(mask >> (8 * k));
}

void ConfigSpace::set_write_1_to_clear(unsigned offset, unsigned size, uint32_t mask) {
    for (unsigned k = 0; k < size && offset + k < MAX_SIZE; ++k) w1c_[offset + k] = static_cast<uint8_t>(mask >> (8 * k));
}

// ---- DMA arena ------------------------------------------------------------------------------------------

namespace {

constexpr uint64_t PAGE = DmaMemory::PAGE_SIZE;

// Divides rather than masks, so the alignment need not be a power of two, but it must not be 0. A
// multiple comes back unchanged; 0x1001 aligned to 0x1000 gives 0x2000.
uint64_t round_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

DmaMemory::DmaMemory(uint64_t physical_base, uint64_t size) : base_(physical_base), size_(round_up(size, PAGE)) {
    // A machine may have no DMA memory. Then no file or mapping exists, and allocate() refuses
    // every request because its size exceeds 0.
    if (size_ == 0) return;
    // The arena is a memory file rather than plain heap memory, so that it can be mapped shared
    // more than once and all mappings show the same bytes.
    fd_ = ::memfd_create("vek-sim-dma", MFD_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(std::string("cannot make the DMA memory: ") + std::strerror(errno));
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
        // errno is saved before close(), which may change it. The descriptor is closed by hand
        // because the destructor does not run for an object whose constructor throws.
        int error = errno;
        ::close(fd_);
        throw std::runtime_error(std::string("cannot size the DMA memory: ") + std::strerror(error));
    }
    void *memory = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (memory == MAP_FAILED) {
        int error = errno;
        ::close(fd_);
        throw std::runtime_error(std::string("cannot map the DMA memory: ") + std::strerror(error));
    }
    memory_ = static_cast<uint8_t *>(memory);
    // One entry per page: 0 for a free page, otherwise the index of the page just after the block
    // that owns it. This lets a range be checked against its block without searching the block
    // list.
    block_end_.assign(size_ / PAGE, 0);
}

DmaMemory::~DmaMemory() {
    if (memory_ != nullptr) ::munmap(memory_, size_);
    if (fd_ >= 0) ::close(fd_);
}

// First fit over blocks kept sorted by start. Returns the physical address, or 0 when the request
// is empty or no gap is large enough. The length is rounded up to whole pages, so two blocks do
// not share a page.
uint64_t DmaMemory::allocate(uint64_t bytes, uint64_t alignment) {
    if (bytes == 0 || bytes > size_) return 0;
    // Also covers an alignment of 0, which would otherwise make round_up() divide by zero.
    if (alignment < PAGE) alignment = PAGE;
    uint64_t length = round_up(bytes, PAGE);
    uint64_t candidate = round_up(base_, alignment);
    size_t at = 0;
    // Each step tests the gap before block `at`; the last one, at == size, tests the space after
    // the final block. With one-page blocks at pages 0 and 3, a two-page request fails before page
    // 0, moves the candidate to page 1, finds pages 1 and 2 free and stops at index 1.
    for (; at <= blocks_.size(); ++at) {
        uint64_t limit = at < blocks_.size() ? blocks_[at].start : base_ + size_;
        // The candidate is compared first because alignment can push it past the limit, and the
        // unsigned subtraction would then wrap to a huge gap.
        if (candidate <= limit && limit - candidate >= length) break;
        if (at < blocks_.size()) candidate = round_up(blocks_[at].start + blocks_[at].bytes, alignment);
    }
    if (at > blocks_.size()) return 0;
    // Inserting at the index where the search stopped keeps the list sorted, which the next search
    // relies on.
    blocks_.insert(blocks_.begin() + static_cast<ptrdiff_t>(at), Block{candidate, length});
    // A block on pages 3 and 4 stores 5 in both entries. The value is an end and therefore at
    // least 1, so it cannot be mistaken for the 0 of a free page.
    const uint64_t first = (candidate - base_) / PAGE, end = first + length / PAGE;
    std::fill(block_end_.begin() + static_cast<ptrdiff_t>(first), block_end_.begin() + static_cast<ptrdiff_t>(end),
              static_cast<uint32_t>(end));
    zero(candidate - base_, length);
    return candidate;
}

void DmaMemory::zero(uint64_t offset, uint64_t length) {
    // A large block is zeroed by giving its pages back to the memory file: pages nobody touched since cost
    // nothing, and the rest read as zero through every mapping of the file (the devices' and the programs').
    // Rings of buffers are mostly large blocks of which a test touches a few pages.
    constexpr uint64_t kGiveBackFrom = 16 * PAGE;
    // If the file system refuses to punch the hole, control falls through to the memset, so the
    // block reads as zero either way.
    if (length >= kGiveBackFrom &&
        ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) == 0) {
        return;
    }
    std::memset(memory_ + offset, 0, length);
}

// Accepts the exact start of a block; an address inside one gives false. The contents are left as
// they are, since allocate() zeroes a block when it hands it out.
bool DmaMemory::free(uint64_t physical) {
    auto found = std::find_if(blocks_.begin(), blocks_.end(), [&](const Block &block) { return block.start == physical; });
    if (found == blocks_.end()) return false;
    // Watchers run while the block is still listed. A watcher must not allocate or free arena
    // memory: that would change the list and invalidate the iterator used below.
    for (const auto &watcher : free_watchers_) watcher(found->start, found->bytes);
    const uint64_t first = (found->start - base_) / PAGE;
    std::fill(block_end_.begin() + static_cast<ptrdiff_t>(first),
              block_end_.begin() + static_cast<ptrdiff_t>(first + found->bytes / PAGE), 0u);
    blocks_.erase(found);
    return true;
}

bool DmaMemory::allocated(uint64_t physical, uint64_t length) const { return allocated_host(physical, length) != nullptr; }

// The length is the one rounded up to pages, not the one requested; 0 means that no block starts
// at this address.
uint64_t DmaMemory::block_size(uint64_t physical) const {
    for (const Block &block : blocks_) {
        if (block.start == physical) return block.bytes;
    }
    return 0;
}

uint64_t DmaMemory::bytes_in_use() const {
    uint64_t total = 0;
    for (const Block &block : blocks_) total += block.bytes;
    return total;
}

// ---- Building the functions -----------------------------------------------------------------------------

namespace {

// Bits of the command register.
constexpr uint16_t COMMAND_IO = 0x1, COMMAND_MEMORY = 0x2, COMMAND_MASTER = 0x4;

// The low bits of a BAR hold its type, not address bits: two for an I/O BAR, four for a memory
// BAR. A 64-bit BAR continues in the next register, so 0xE0000004 followed by 0x00000001 gives
// 0x1E0000000.
uint64_t bar_address(const ConfigSpace &space, const BarInfo &bar) {
    uint32_t low = space.read(0x10 + 4 * bar.index, 4);
    switch (bar.type) {
        case BarType::Io: return low & ~0x3u;
        case BarType::Mem32: return low & ~0xFu;
        case BarType::Mem64: return uint64_t{space.read(0x14 + 4 * bar.index, 4)} << 32 | (low & ~0xFu);
    }
    return 0;
}

}  // namespace

namespace {

// Lets code that knows only the MmioWindow interface reach the simulated bus, with offsets taken
// as physical addresses. It holds a reference to the PciSystem and must not be used after that is
// gone.
class DeviceWindow : public MmioWindow {
public:
    explicit DeviceWindow(PciSystem &pci) : pci_(pci) {}
    uint32_t read(uint64_t offset, unsigned size) override {
        uint32_t value = 0;
        return pci_.memory_read(offset, size, value) ? value : (size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1);
    }
    void write(uint64_t offset, unsigned size, uint32_t value) override { pci_.memory_write(offset, size, value); }

private:
    PciSystem &pci_;
};

}  // namespace

PciSystem::PciSystem(Platform &platform, const MachineConfig &config)
    : platform_(platform), dma_fail_at_(config.dma_fail_at) {
    segment_index_.fill(-1);
    arena_ = std::make_unique<DmaMemory>(config.dma_above_4g ? AddressLayout::DMA_HIGH_BASE : AddressLayout::DMA_BASE,
                                         config.dma_memory);
    physical_ = std::make_unique<PhysicalMemory>(config);
    mmconfig_ = config.mmconfig;
    // The address ranges store pointers to the elements of this vector, so it must not grow or be
    // reordered once rebuild_ranges() has run.
    functions_.reserve(config.functions.size());
    for (size_t i = 0; i < config.functions.size(); ++i) build_function(i, config.functions[i]);

    // Several functions at one device number make a multi-function device.
    for (PciFunction &function : functions_) {
        for (const PciFunction &other : functions_) {
            const FunctionConfig &a = *function.config, &b = *other.config;
            if (&function != &other && a.segment == b.segment && a.bus == b.bus && a.device == b.device) {
                function.multi_function = true;
            }
        }
        // Bit 7 of the header type tells software to probe functions 1 to 7 as well. It is poked
        // because the byte is read-only on the bus.
        if (function.multi_function) function.space.poke(0x0E, 1, function.space.read(0x0E, 1) | 0x80);
    }

    // The three cursors run on across all functions, so automatically placed BARs of one kind
    // follow each other without overlapping.
    uint64_t mem32 = AddressLayout::MEM32_BASE, mem64 = AddressLayout::MEM64_BASE, io = AddressLayout::IO_BASE;
    for (PciFunction &function : functions_) place_bars(function, *function.config, mem32, mem64, io);
    // The ranges, and with them the BAR addresses, are read back from the configuration spaces
    // before the checks, so check_layout() judges what the registers really hold.
    rebuild_ranges();
    check_layout(config);
    check_physical_memory(config);
    device_window_ = std::make_shared<DeviceWindow>(*this);
    arena_window_ = device_window_;  // the arena is real memory; accesses through the window read it too

    for (PciFunction &function : functions_) {
        // Such a function is still found by its location string, but not through the index tables
        // that the driver requests use.
        if (function.config->segment > 0xFF) continue;  // beyond what the driver's locations can name
        // A lookup goes from segment to a table of buses, and from bus to a table of functions,
        // with -1 for nothing there. Tables are made just for segments and buses in use, so a scan
        // over empty buses ends early without taking memory for them.
        int32_t &buses = segment_index_[function.config->segment];
        if (buses < 0) {
            buses = static_cast<int32_t>(segment_buses_.size());
            segment_buses_.emplace_back();
            segment_buses_.back().fill(-1);
        }
        int32_t &table = segment_buses_[static_cast<size_t>(buses)][function.config->bus];
        if (table < 0) {
            table = static_cast<int32_t>(bus_tables_.size());
            bus_tables_.emplace_back();
            bus_tables_.back().fill(-1);
        }
        // The device is in the low five bits and the function in the top three, the order used by
        // the driver's location bytes: device 3, function 1 is 0x23. The usual PCI order, device
        // << 3 | function, would be 0x19.
        unsigned devfn = function.config->device | function.config->function << 5;
        bus_tables_[static_cast<size_t>(table)][devfn] = static_cast<int16_t>(function.index);
    }
}

// Keeps a pointer to the configuration, which therefore has to outlive the function. The model and
// the NVM are still missing here and come with attach().
void PciSystem::build_function(size_t index, const FunctionConfig &config) {
    functions_.emplace_back();
    PciFunction &function = functions_.back();
    function.config = &config;
    function.index = index;
    // Counting from index + 1 keeps the handles distinct and away from the bare base address, and
    // none is 0, the value the DMA requests accept for a virtual function.
    function.kernel_handle = AddressLayout::DEVICE_HANDLES + (index + 1) * 0x2000;
    function.in_use = config.in_use;
    if (!config.os_driver.empty() && config.bound) function.driver = config.os_driver;
    function.netdev_up = config.netdev_up;
    function.unbind_hangs = config.unbind_hangs;
    function.bind_error = config.bind_error;
    // A function that starts with its driver bound counts as enabled once already.
    function.enable_count = function.driver.empty() ? 0 : 1;
    fill_space(function.space, config);
}

// Writes the power-on contents and the masks into a fresh space. What is poked without a mask is
// read-only on the bus. The BARs, the command register, the MSI-X table location and the
// multi-function bit are not set here; callers add them.
void PciSystem::fill_space(ConfigSpace &space, const FunctionConfig &config) {
    space.set_size(config.pcie ? 4096 : 256);
    space.poke(0x00, 2, config.vendor_id);
    space.poke(0x02, 2, config.device_id);
    space.set_writable(0x04, 2, 0x0547);  // I/O, memory, bus master, parity, SERR, INTx disable
    space.poke(0x06, 2, 0x0010);          // capabilities list
    space.set_write_1_to_clear(0x06, 2, 0xF900);
    // The revision is the low byte and the 24-bit class code lies above it: class 0x020000 with
    // revision 1 is stored as 0x02000001.
    space.poke(0x08, 4, config.revision | config.class_code << 8);
    space.set_writable(0x0C, 1, 0xFF);    // cache line size
    if (config.secondary_bus < 0) {
        space.poke(0x2C, 2, config.subsystem_vendor_id);
        space.poke(0x2E, 2, config.subsystem_id);
    } else {
        // A bridge: type-1 header with primary, secondary and subordinate bus numbers.
        space.poke(0x0E, 1, 0x01);
        // Three bytes are stored: bus 0 with secondary bus 3 gives 0x030300, that is primary 0,
        // secondary 3, subordinate 3.
        space.poke(0x18, 3, config.bus | config.secondary_bus << 8 | config.secondary_bus << 16);
        space.set_writable(0x18, 3, 0xFFFFFF);
    }
    space.poke(0x34, 1, CapabilityLayout::POWER_MANAGEMENT);
    space.poke(0x3C, 1, config.interrupt_line);
    space.set_writable(0x3C, 1, 0xFF);
    space.poke(0x3D, 1, 0x01);  // INTA

    // Power management.
    const unsigned pm = CapabilityLayout::POWER_MANAGEMENT;
    const unsigned msix = CapabilityLayout::msix(config), pcie = CapabilityLayout::pci_express(config);
    // The capabilities form a linked list, so each next pointer depends on which others exist and
    // on which of MSI-X and PCI Express has the lower offset. The header pokes below must agree
    // with this choice, or a walk would skip a capability or run in a loop.
    const bool pcie_first = config.pcie && pcie < msix;
    space.poke(pm, 2, 0x01 | (config.msi ? CapabilityLayout::MSI : pcie_first ? pcie : msix) << 8);
    space.poke(pm + 2, 2, 0xC823);
    space.poke(pm + 4, 2, 0x0008);
    // Writable are the power state in bits 0-1 and PME enable in bit 8. The PME status in bit 15
    // is cleared by writing 1.
    space.set_writable(pm + 4, 2, 0x0103);
    space.set_write_1_to_clear(pm + 4, 2, 0x8000);
    // MSI, 64-bit, one vector (unless "msi" is false: then power management leads to the next).
    // MSI-X and PCI Express follow MSI in the order of their places.
    const unsigned msi = CapabilityLayout::MSI;
    if (config.msi) {
        space.poke(msi, 2, 0x05 | (pcie_first ? pcie : msix) << 8);
        space.poke(msi + 2, 2, 0x0080);
        space.set_writable(msi + 2, 2, 0x0071);
        space.set_writable(msi + 4, 4, 0xFFFFFFFC);
        space.set_writable(msi + 8, 4, 0xFFFFFFFF);
        space.set_writable(msi + 12, 2, 0xFFFF);
    }
    // MSI-X, 8 vectors unless "msix" says, table and pending bits in the first memory BAR (filled in when BARs
    // are placed).
    space.poke(msix, 2, 0x11 | (config.pcie && !pcie_first ? pcie : 0) << 8);
    // The field holds the number of vectors minus one, so 8 vectors are stored as 7. It is
    // read-only; of this word only the enable and function mask bits can be written.
    space.poke(msix + 2, 2, (config.msix.vectors - 1) & 0x7FF);
    space.set_writable(msix + 2, 2, 0xC000);
    if (config.pcie) {
        space.poke(pcie, 2, 0x10 | (pcie_first ? msix : 0) << 8);
        space.poke(pcie + 0x02, 2, config.secondary_bus < 0 ? 0x0002 : 0x0042);  // version 2, endpoint or root port
        space.poke(pcie + 0x04, 4, 0x00008CC2);  // device capabilities: 512-byte payload
        space.poke(pcie + 0x08, 2, 0x2810);      // device control
        space.set_writable(pcie + 0x08, 2, 0x7FFF);
        space.set_write_1_to_clear(pcie + 0x0A, 2, 0x000F);
        space.poke(pcie + 0x0C, 4, 0x00000442);  // link capabilities: 5 GT/s x4
        space.set_writable(pcie + 0x10, 2, 0x0FC3);
        space.poke(pcie + 0x12, 2, 0x1042);      // link status: 5 GT/s x4
        space.poke(pcie + 0x24, 4, 0x00000010);  // device capabilities 2
        space.set_writable(pcie + 0x28, 2, 0x07FF);
        space.poke(pcie + 0x2C, 4, 0x00000006);  // link capabilities 2
        space.set_writable(pcie + 0x30, 2, 0xFFFF);
        // Advanced error reporting, then the device serial number.
        const unsigned aer = CapabilityLayout::AER, dsn = CapabilityLayout::SERIAL_NUMBER;
        // An extended capability header has its ID in the low 16 bits, the version in bits 16-19
        // and the next capability's offset from bit 20 up.
        space.poke(aer, 4, 0x0001 | 2u << 16 | uint32_t{dsn} << 20);
        space.set_write_1_to_clear(aer + 0x04, 4, 0x03FFF030);
        space.set_writable(aer + 0x08, 4, 0x03FFF030);
        space.poke(aer + 0x0C, 4, 0x00462030);
        space.set_writable(aer + 0x0C, 4, 0x03FFF030);
        space.set_write_1_to_clear(aer + 0x10, 4, 0x0000F1C1);
        space.poke(aer + 0x14, 4, 0x00002000);
        space.set_writable(aer + 0x14, 4, 0x0000F1C1);
        space.poke(dsn, 4, 0x0003 | 1u << 16);
        // The serial number is built from location and IDs, so functions at different locations
        // get different numbers and a reload of the same machine gives the same ones.
        space.poke(dsn + 4, 4, uint32_t{config.segment} << 16 | config.bus << 8 | config.device << 3 | config.function);
        space.poke(dsn + 8, 4, uint32_t{config.vendor_id} << 16 | config.device_id);
        // ---- the SR-IOV capability: total and initial VFs, NumVFs and the control word writable, the VFs'
        // routing-id offset, stride and device id, 4 KB pages.
        if (config.sriov.total_vfs != 0) {
            const unsigned sriov = CapabilityLayout::SRIOV;
            // Stores the serial number's header again, now with a next pointer. Without it the
            // list would end there and software would not reach the SR-IOV capability.
            space.poke(dsn, 4, 0x0003 | 1u << 16 | uint32_t{sriov} << 20);
            space.poke(sriov, 4, 0x0010 | 1u << 16);
            space.set_writable(sriov + 0x08, 2, 0x001F);  // VF enable, migration, interrupt, memory space, ARI
            // Initial VFs in the low word and total VFs in the high word, both the same: 8 VFs are
            // stored as 0x00080008.
            space.poke(sriov + 0x0C, 4, config.sriov.total_vfs | config.sriov.total_vfs << 16);
            space.set_writable(sriov + 0x10, 2, 0xFFFF);  // NumVFs
            space.poke(sriov + 0x14, 4, config.sriov.first_offset | config.sriov.stride << 16);
            space.poke(sriov + 0x18, 4, uint32_t{config.sriov.vf_device} << 16);
            space.poke(sriov + 0x1C, 4, 0x00000553);  // supported page sizes
            space.poke(sriov + 0x20, 4, 0x00000001);  // system page size: 4 KB
            space.set_writable(sriov + 0x20, 4, 0xFFFFFFFF);
            for (unsigned bar = 0; bar < 6; ++bar)
                space.set_writable(sriov + 0x24 + 4 * bar, 4, 0xFFFFFFF0);  // VF BARs 0-5: 32-bit memory
        }
        // ---- end of the SR-IOV capability
    }
}

// Stores address and type bits and makes just the address bits above the size writable, which is
// what BAR sizing relies on. The size must be a power of two: for 0x4000 the mask is 0xFFFFC000,
// so writing all ones to a Mem32 BAR reads back 0xFFFFC000.
void PciSystem::program_bar(ConfigSpace &space, const BarInfo &bar, uint64_t address) {
    const unsigned at = 0x10 + 4 * bar.index;
    switch (bar.type) {
        case BarType::Io:
            space.poke(at, 4, static_cast<uint32_t>(address) | 0x1);
            space.set_writable(at, 4, static_cast<uint32_t>(~(bar.size - 1)) & 0xFFFFFFFC);
            break;
        case BarType::Mem32:
            space.poke(at, 4, static_cast<uint32_t>(address));
            space.set_writable(at, 4, static_cast<uint32_t>(~(bar.size - 1)) & 0xFFFFFFF0);
            break;
        case BarType::Mem64:
            space.poke(at, 4, static_cast<uint32_t>(address) | 0x4);
            space.set_writable(at, 4, static_cast<uint32_t>(~(bar.size - 1)) & 0xFFFFFFF0);
            space.poke(at + 4, 4, static_cast<uint32_t>(address >> 32));
            // The upper half takes part in sizing too: for a BAR of up to 4 GB all 32 bits are
            // writable, and a larger one loses low bits here.
            space.set_writable(at + 4, 4, static_cast<uint32_t>(~(bar.size - 1) >> 32));
            break;
    }
}

// Brings a function back to its power-on state. The steps depend on each other: the space must be
// filled before BARs and MSI-X are written into it, and the hooks go in last because replacing the
// space dropped them.
void PciSystem::reset_function(PciFunction &function) {
    ConfigSpace &space = function.space;
    space = ConfigSpace{};
    fill_space(space, *function.config);
    // fill_space() does not know about sibling functions, so the bit has to be set again, or
    // software would stop probing after function 0.
    if (function.multi_function) space.poke(0x0E, 1, space.read(0x0E, 1) | 0x80);
    for (BarInfo &bar : function.bars) {
        program_bar(space, bar, 0);  // unassigned until software places it again
        bar.address = 0;
    }
    place_msix(function);
    if (function.model != nullptr) function.model->power_reset();
    hook_model_dwords(function);
    // The BARs now hold 0, so this takes the function's old ranges off the bus. Accesses to the
    // former addresses no longer reach the model.
    rebuild_ranges();
}

// Connects the model to the dwords it answers itself and links its own capability into the list.
// It is meant for a space just filled: on one already linked, the walk could end at the model's
// capability and point it at itself.
void PciSystem::hook_model_dwords(PciFunction &function) {
    PciDevice *model = function.model;
    if (model == nullptr) return;
    if (const unsigned own = model->own_capability(); own != 0) {
        unsigned last = function.space.read(0x34, 1);
        // Follows the next pointers until one is 0, leaving `last` at the final capability, whose
        // pointer is then set to the model's. With a list A to B to C, C is the one changed.
        for (unsigned next = last; next != 0; next = function.space.read(next + 1, 1)) last = next;
        function.space.poke(last + 1, 1, own);
    }
    const std::vector<unsigned> dwords = model->config_dwords();
    if (dwords.empty()) return;
    // The callbacks hold a bare model pointer, so the model must live as long as these hooks can
    // be called.
    function.space.hook(
        dwords, [model](unsigned dword) { return model->config_dword_read(dword); },
        [model](unsigned dword, uint32_t value) { model->config_dword_write(dword, value); });
}

// Gives each configured BAR an address, writes it to the space and advances the shared cursor of
// its kind. Rounding up to the BAR's own size keeps it naturally aligned: a 0x4000-byte BAR with
// the cursor at 0x1000 goes to 0x4000, and the cursor moves to 0x8000.
void PciSystem::place_bars(PciFunction &function, const FunctionConfig &config, uint64_t &mem32, uint64_t &mem64,
                           uint64_t &io) {
    ConfigSpace &space = function.space;
    unsigned index = 0;
    uint16_t command = 0;
    for (const BarConfig &bar : config.bars) {
        BarInfo info;
        info.index = index;
        info.type = bar.type;
        info.size = bar.size;
        uint64_t &next = bar.type == BarType::Io ? io : bar.type == BarType::Mem64 ? mem64 : mem32;
        if (bar.unassigned) {
            info.address = 0;  // sized but not placed: nothing answers it until software writes an address
        } else if (bar.address != 0) {
            // A fixed address leaves the cursor alone, so it may collide with a BAR placed
            // automatically. check_layout() rejects such a machine.
            info.address = bar.address;
        } else {
            info.address = round_up(next, bar.size);
            next = info.address + bar.size;
        }
        program_bar(space, info, info.address);
        // Decoding is switched on for the kinds of BAR the function has, as firmware would leave
        // it.
        command |= bar.type == BarType::Io ? COMMAND_IO : COMMAND_MEMORY;
        // The index counts registers, not BARs: a 64-bit BAR takes two. A Mem64 followed by a
        // Mem32 get indexes 0 and 2 while their positions in the list are 0 and 1.
        index += bar.type == BarType::Mem64 ? 2 : 1;
        function.bars.push_back(info);
    }
    // Bus mastering starts enabled just for a function whose driver is already bound.
    if (!function.driver.empty()) command |= COMMAND_MASTER;
    space.poke(0x04, 2, command);

    place_msix(function);
}

void PciSystem::place_msix(PciFunction &function) {
    const MsixConfig &chosen = function.config->msix;
    const BarInfo *bar = nullptr;
    uint64_t table = 0;
    if (chosen.present && chosen.bar < function.bars.size()) {
        // The configured number is a position in the list of BARs; the register index written to
        // the capability below comes from the BAR found there.
        bar = &function.bars[chosen.bar];
        table = chosen.offset;
    } else {
        // The capability names the upper half of the first memory BAR, which stays the model's: the models
        // keep registers and flash windows there.
        for (const BarInfo &candidate : function.bars) {
            if (candidate.type == BarType::Io) continue;
            bar = &candidate;
            table = candidate.size / 2;
            break;
        }
    }
    // Unplaces the table first, so that without a configured one the platform claims no accesses
    // and they go on to the model.
    function.msix.place(-1, 0);
    if (bar == nullptr) return;
    const unsigned msix = CapabilityLayout::msix(*function.config);
    // The low three bits name the BAR and the rest is the offset, so the table must start on an
    // 8-byte boundary: offset 0x2000 in BAR 3 is stored as 0x2003.
    function.space.poke(msix + 4, 4, static_cast<uint32_t>(table) | bar->index);
    function.space.poke(msix + 8, 4, static_cast<uint32_t>(table + msix_pending_offset(chosen.vectors)) | bar->index);
    if (chosen.present) function.msix.place(static_cast<int>(bar->index), table, chosen.vectors);
}

// ---- MSI-X tables -----------------------------------------------------------------------------------------

void MsixTable::reset() {
    // Four dwords per vector, and one pending bit per vector in 64-bit words: 8 vectors need one
    // word, 65 need two. All vectors start masked, so software has to unmask one before it can
    // deliver.
    dwords_.assign(4 * size_t{vectors_}, 0);
    pending_.assign((vectors_ + 63) / 64, 0);
    for (unsigned vector = 0; vector < vectors_; ++vector) dwords_[4 * vector + 3] = 0x1;  // masked
}

// Decides who owns an access. It must lie entirely inside the table or the pending bits; one that
// runs over the edge counts as neither and is left to the model. Table and pending bits may have a
// gap between them.
MsixTable::Part MsixTable::part(unsigned bar, uint64_t offset, unsigned size) const {
    if (bar_ < 0 || bar != static_cast<unsigned>(bar_) || offset < table_) return Part::None;
    const uint64_t at = offset - table_;
    const uint64_t pending = msix_pending_offset(vectors_), pending_bytes = (vectors_ + 63) / 64 * 8;
    if (at + size <= 16ull * vectors_) return Part::Table;
    if (at >= pending && at + size <= pending + pending_bytes) return Part::Pending;
    return Part::None;
}

bool MsixTable::read_table(unsigned bar, uint64_t offset, unsigned size, uint32_t &value) const {
    switch (part(bar, offset, size)) {
        case Part::None: return false;
        case Part::Pending: {
            const uint64_t at = offset - table_ - msix_pending_offset(vectors_);
            value = 0;
            for (unsigned i = 0; i < size; ++i) {
                const uint64_t byte = at + i;
                // Assembled byte by byte, so any size and alignment works. Byte 9 of the pending
                // area is bits 8 to 15 of the second 64-bit word, the vectors 72 to 79.
                value |= static_cast<uint32_t>((pending_[byte / 8] >> (8 * (byte % 8))) & 0xFF) << (8 * i);
            }
            return true;
        }
        case Part::Table: break;
    }
    const uint64_t at = offset - table_;
    value = 0;
    for (unsigned i = 0; i < size; ++i) {
        const uint64_t byte = at + i;
        value |= ((dwords_[byte / 4] >> (8 * (byte % 4))) & 0xFF) << (8 * i);
    }
    return true;
}

bool MsixTable::write_table(unsigned bar, uint64_t offset, unsigned size, uint32_t value) {
    switch (part(bar, offset, size)) {
        case Part::None: return false;
        // Answering true drops the write. With false the caller would pass it on to the model,
        // which would store it in a register that the table hides.
        case Part::Pending: return true;  // read-only
        case Part::Table: break;
    }
    // Writable bits per dword of a vector: address (dword aligned), upper address, data, the mask bit.
    static constexpr uint32_t kWritable[4] = {0xFFFFFFFC, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000001};
    const uint64_t at = offset - table_;
    for (unsigned i = 0; i < size; ++i) {
        const uint64_t byte = at + i;
        const unsigned shift = 8 * (byte % 4);
        // Restricts the write to the one byte and to the bits software may change there. Writing
        // 0x07 to the lowest address byte of a cleared entry stores 0x04, as the two low bits are
        // fixed at 0.
        const uint32_t mask = kWritable[(byte / 4) % 4] & (0xFFu << shift);
        uint32_t &dword = dwords_[byte / 4];
        dword = (dword & ~mask) | ((((value >> (8 * i)) & 0xFF) << shift) & mask);
    }
    // A vector unmasked with its message held back sends it now.
    for (uint64_t vector = at / 16; vector <= (at + size - 1) / 16 && vector < vectors_; ++vector) {
        const auto v = static_cast<unsigned>(vector);
        // Checked after the bytes are stored, for each vector the write touched. The pending bit
        // is cleared before the hook runs, so a message held back again from inside the hook is
        // not lost.
        if ((dwords_[4 * v + 3] & 0x1) == 0 && pending(v)) {
            pending_[v / 64] &= ~(uint64_t{1} << (v % 64));
            if (unmasked) unmasked(v);
        }
    }
    return true;
}

void PciSystem::check_layout(const MachineConfig &config) const {
    // Finds the BAR by its address in memory, not by value, to name its place in the machine file.
    // It must therefore be given a reference to an element of a function's own list, not a copy.
    auto where = [&](const BarInfo &bar) {
        for (const PciFunction &function : functions_) {
            for (size_t b = 0; b < function.bars.size(); ++b) {
                if (&function.bars[b] == &bar) {
                    return config.source + ": functions[" + std::to_string(function.index) + "].bars[" + std::to_string(b) + "]";
                }
            }
        }
        return config.source + ": functions";
    };
    std::vector<const BarInfo *> all;
    for (const PciFunction &function : functions_) {
        for (const BarInfo &bar : function.bars) all.push_back(&bar);
    }
    for (const BarInfo *bar : all) {
        if (bar->address == 0) continue;  // unassigned: it occupies nothing
        bool io = bar->type == BarType::Io;
        uint64_t limit = io ? AddressLayout::IO_LIMIT : bar->type == BarType::Mem32 ? 0x100000000 : UINT64_MAX;
        // Written as a subtraction so that the sum cannot overflow. A 0x1000-byte Mem32 BAR may
        // start at 0xFFFFF000 at the latest, where it ends exactly at 4 GB.
        if (bar->address > limit - bar->size) throw MachineError(where(*bar) + ": no room for the BAR in its address space");
        if (!io && arena_->size() != 0 && bar->address < arena_->base() + arena_->size() && arena_->base() < bar->address + bar->size) {
            throw MachineError(where(*bar) + ": overlaps the DMA memory");
        }
        if (!io && bar->address < AddressLayout::LEGACY_LIMIT) throw MachineError(where(*bar) + ": inside the first MB");
        for (const BarInfo *other : all) {
            // Ports and memory are separate address spaces, so equal numbers in the two do not
            // collide.
            if (other == bar || other->address == 0 || (other->type == BarType::Io) != io) continue;
            if (bar->address < other->address + other->size && other->address < bar->address + bar->size) {
                // The second place is shown without the file name: skipping the source and the two
                // characters of ": " leaves text such as functions[1].bars[0].
                throw MachineError(where(*bar) + ": overlaps " + where(*other).substr(config.source.size() + 2));
            }
        }
    }
}

void PciSystem::rebuild_ranges() {
    // The remembered range points into the vector that is cleared next, so it has to go first.
    found_range_ = nullptr;
    memory_ranges_.clear();
    port_ranges_.clear();
    for (PciFunction &function : functions_) {
        if (!function.space.present()) continue;  // powered off: its BARs are gone
        for (BarInfo &bar : function.bars) {
            // Addresses are read back from the registers, so a BAR that software moved answers at
            // its new place. During sizing this can be a passing address: a 0x4000-byte Mem32 BAR
            // written with all ones lies at 0xFFFFC000 until the real address is restored.
            bar.address = bar_address(function.space, bar);
            if (bar.address == 0) continue;  // unassigned
            Range range{bar.address, bar.address + bar.size, &function, bar.index};
            (bar.type == BarType::Io ? port_ranges_ : memory_ranges_).push_back(range);
        }
        add_vf_ranges(function);
    }
    auto by_start = [](const Range &a, const Range &b) { return a.start < b.start; };
    std::sort(memory_ranges_.begin(), memory_ranges_.end(), by_start);
    std::sort(port_ranges_.begin(), port_ranges_.end(), by_start);
    // A range found before answers only while no two overlap (software may place BARs over each other): then
    // the one holding an access is the one find_range() gives.
    remember_ranges_ = std::adjacent_find(memory_ranges_.begin(), memory_ranges_.end(), [](const Range &a, const Range &b) {
                           // Comparing neighbours is enough in a list sorted by start: if any two
                           // ranges overlap, some adjacent pair does too. Ranges that merely
                           // touch, with one's end equal to the next one's start, do not count.
                           return a.end > b.start;
                       }) == memory_ranges_.end();
}

// While the SR-IOV capability enables its VFs (VF enable and VF memory space), VF i's register window lies at
// VF BAR0 + S x i and its MSI-X window at VF BAR3 + 2 x S x i, 16 KB each, S the larger of the system page size
// and 16 KB; a VF BAR that holds 0 is unassigned.
void PciSystem::add_vf_ranges(PciFunction &function) {
    const unsigned total = function.config->sriov.total_vfs;
    if (total == 0) return;
    const unsigned sriov = CapabilityLayout::SRIOV;
    const uint32_t control = function.space.read(sriov + 0x08, 2);
    // Bit 0 is VF enable and bit 3 VF memory space; with just one of them set the VFs have no
    // windows.
    if ((control & 0x09) != 0x09) return;
    // Software can write any 16-bit number of VFs, so it is capped at what the function offers.
    const unsigned count = std::min<unsigned>(function.space.read(sriov + 0x10, 2), total);
    // Bit n of the page size register stands for 4 KB << n, so the value 1 gives 4096. That is
    // below the 16 KB window, so the stride becomes 16 KB: VF 2 has its registers at VF BAR0 +
    // 0x8000 and its MSI-X window at VF BAR3 + 0x10000.
    const uint64_t page = uint64_t{function.space.read(sriov + 0x20, 4)} << 12;
    const uint64_t stride = std::max<uint64_t>(page, VF_WINDOW);
    const uint64_t registers = function.space.read(sriov + 0x24, 4) & ~uint64_t{0xF};
    const uint64_t msix = function.space.read(sriov + 0x30, 4) & ~uint64_t{0xF};
    for (unsigned vf = 0; vf < count; ++vf) {
        if (registers != 0) memory_ranges_.push_back(Range{registers + stride * vf, registers + stride * vf + VF_WINDOW, &function, 0, static_cast<int>(vf)});
        if (msix != 0) memory_ranges_.push_back(Range{msix + 2 * stride * vf, msix + 2 * stride * vf + VF_WINDOW, &function, 3, static_cast<int>(vf)});
    }
}

// Pairs devices with functions by position, so both lists must be in machine-file order. The
// devices stay owned by the caller; a function keeps a plain pointer, which is null for a device
// that is not a PciDevice.
void PciSystem::attach(std::vector<std::unique_ptr<Device>> &devices, Driver &driver) {
    for (size_t i = 0; i < functions_.size() && i < devices.size(); ++i) {
        functions_[i].model = dynamic_cast<PciDevice *>(devices[i].get());
        if (functions_[i].model != nullptr) functions_[i].model->attach_bars(functions_[i].bars);
        hook_model_dwords(functions_[i]);
        if (!functions_[i].config->nvm_path.empty()) functions_[i].nvm = platform_.nvms.open(functions_[i].config->nvm_path);
    }
    register_handlers(driver);
}

// The common path for configuration writes from the bus. Order matters: the bytes are stored
// before the ranges are rebuilt from them, and the follow-up hook runs last so that it sees both
// in their new state.
void PciSystem::config_write(PciFunction &function, unsigned offset, unsigned size, uint32_t value) {
    function.count_write(BusWrite::Space::Config, -1, 0, offset, size, value);
    function.space.write(offset, size, value);
    const unsigned sriov = CapabilityLayout::SRIOV;
    // Ranges depend on the BARs at 0x10 to 0x27 and on the SR-IOV capability up to the end of its
    // sixth VF BAR, at offset 0x3C. Other writes skip the rebuild.
    if ((offset < 0x28 && offset + size > 0x10) ||
        (function.config->sriov.total_vfs != 0 && offset < sriov + 0x3C && offset + size > sriov)) {
        rebuild_ranges();
    }
    if (after_config_write) after_config_write(function, offset, size);
}

// The case of the key does not matter. Gives null for an unknown location, which each caller has
// to handle.
PciFunction *PciSystem::find(const std::string &location) {
    std::string key = location;
    for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (PciFunction &function : functions_) {
        if (function.location() == key) return &function;
    }
    return nullptr;
}

// ---- Bus accesses ---------------------------------------------------------------------------------------

const PciSystem::Range *PciSystem::find_range(const std::vector<Range> &ranges, uint64_t address, unsigned size) const {
    // upper_bound finds the first range that starts after the address, so the one before it is the
    // sole candidate. This needs the list sorted by start, as rebuild_ranges() leaves it.
    auto after = std::upper_bound(ranges.begin(), ranges.end(), address,
                                  [](uint64_t value, const Range &range) { return value < range.start; });
    if (after == ranges.begin()) return nullptr;
    const Range &range = *std::prev(after);
    // An access must fit into the range as a whole. The second test catches a sum that wraps past
    // the top of the 64-bit address space.
    if (address + size > range.end || address + size < address) {
        // An access that starts in a VF's window and runs past its end: the model records it.
        if (range.vf >= 0 && address < range.end && range.function->model != nullptr) {
            range.function->model->vf_overrun(static_cast<unsigned>(range.vf), range.bar, address - range.start, size);
        }
        return nullptr;
    }
    return &range;
}

// Looks in order at BAR and VF ranges, the arena and memory-mapped configuration space. False
// means that nobody claims the address, while a claimed but disabled BAR answers all ones and
// returns true.
bool PciSystem::memory_read_found(uint64_t physical, unsigned size, uint32_t &value) {
    if (const Range *range = memory_range(physical, size)) {
        PciFunction &function = *range->function;
        // VF windows do not depend on the function's own memory enable bit; add_vf_ranges() has
        // already tested the VF bits that control them.
        if (range->vf >= 0) {
            value = function.model == nullptr ? 0xFFFFFFFFu : function.model->vf_read(static_cast<unsigned>(range->vf), range->bar, physical - range->start, size);
            return true;
        }
        if (!function.space.present() || (function.space.read(0x04, 2) & COMMAND_MEMORY) == 0) {
            value = size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;  // not decoded: nobody answers
        } else {
            const uint64_t offset = physical - range->start;
            // The table comes before the model, so where the platform holds one it hides the
            // model's registers at the same offsets.
            if (!function.msix.read(range->bar, offset, size, value)) {
                value = function.model == nullptr ? 0 : function.model->bar_read(range->bar, offset, size);
            }
        }
        return true;
    }
    if (arena_->contains(physical, size)) {
        // Cleared first because the copy fills just `size` bytes, and a 1-byte read must not leave
        // old data in the upper ones.
        value = 0;
        std::memcpy(&value, arena_->host(physical), size);
        return true;
    }
    return mmconfig_read(physical, size, value);
}

bool PciSystem::memory_write_found(uint64_t physical, unsigned size, uint32_t value) {
    if (const Range *range = memory_range(physical, size)) {
        PciFunction &function = *range->function;
        // Counted before the decode check, so a write to a BAR with memory decoding switched off
        // still appears in the count and the log.
        function.count_write(range->vf >= 0 ? BusWrite::Space::VfBar : BusWrite::Space::Bar, range->vf, range->bar,
                             physical - range->start, size, value);
        if (range->vf >= 0) {
            if (function.model != nullptr) function.model->vf_write(static_cast<unsigned>(range->vf), range->bar, physical - range->start, size, value);
            return true;
        }
        const uint64_t offset = physical - range->start;
        // The condition does work: msix.write() stores the value when the offset belongs to the
        // table and returns true, which keeps the model from seeing the write. The decode tests
        // must stay in front of it.
        if (function.space.present() && (function.space.read(0x04, 2) & COMMAND_MEMORY) != 0 &&
            !function.msix.write(range->bar, offset, size, value) && function.model != nullptr) {
            function.model->bar_write(range->bar, offset, size, value);
        }
        return true;
    }
    if (arena_->contains(physical, size)) {
        std::memcpy(arena_->host(physical), &value, size);
        return true;
    }
    return mmconfig_write(physical, size, value);
}

uint32_t PciSystem::port_read(uint16_t port, unsigned size) {
    uint32_t none = size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    const Range *range = find_range(port_ranges_, port, size);
    // A port nobody decodes reads as ones, as on a real bus, while a decoded BAR without a model
    // reads as 0.
    if (range == nullptr || !range->function->space.present() || (range->function->space.read(0x04, 2) & COMMAND_IO) == 0) return none;
    if (range->function->model == nullptr) return 0;
    return range->function->model->bar_read(range->bar, port - range->start, size);
}

void PciSystem::port_write(uint16_t port, unsigned size, uint32_t value) {
    const Range *range = find_range(port_ranges_, port, size);
    if (range == nullptr) return;
    range->function->count_write(BusWrite::Space::Port, -1, range->bar, port - range->start, size, value);
    if (!range->function->space.present() || (range->function->space.read(0x04, 2) & COMMAND_IO) == 0) return;
    if (range->function->model != nullptr) range->function->model->bar_write(range->bar, port - range->start, size, value);
}

// Says what a physical range is before it is mapped. Arena, RAM and configuration space must
// contain all of it, whereas for BARs any overlap will do, so a mapping rounded to pages may reach
// beyond a small BAR. Empty and wrapping ranges are invalid.
PciSystem::Region PciSystem::classify(uint64_t physical, uint64_t length) const {
    if (length == 0 || physical + length < physical) return Region::Invalid;
    if (arena_->contains(physical, length)) return Region::Arena;
    if (physical_->find(physical, length) != nullptr) return Region::Physical;
    if (in_mmconfig(physical, length)) return Region::Device;
    uint64_t end = physical + length;
    for (const Range &range : memory_ranges_) {
        if (physical < range.end && range.start < end) return Region::Device;
    }
    return Region::Invalid;
}

// ---- Kernel windows -------------------------------------------------------------------------------------

uint64_t PciSystem::map_window(uint64_t physical, uint64_t length) {
    // Maps whole pages but returns the address of the byte asked for. With pages of 0x1000 bytes,
    // 0x20 bytes at 0xE0000010 map 0xE0000000 to 0xE0000FFF and return the window's start + 0x10.
    uint64_t start = physical & ~(PAGE - 1);
    uint64_t pages = round_up(physical + length, PAGE) - start;
    Window window{next_window_, start, pages};
    // Window addresses are not reused and grow with each call, which keeps the list sorted for the
    // binary search in kernel_to_physical_found(). The gap makes an access past a window's end
    // fail instead of reaching the next one.
    next_window_ += pages + PAGE;  // a guard page between windows
    windows_.push_back(window);
    return window.kernel + (physical - start);
}

bool PciSystem::unmap_window(uint64_t kernel) {
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        // Any address inside the window will do, so the caller can pass back the unaligned address
        // that map_window() gave it.
        if (kernel >= it->kernel && kernel < it->kernel + it->length) {
            windows_.erase(it);
            // Forgets the last window found; otherwise a kernel address in the one just removed
            // would go on translating.
            found_window_ = Window{};
            return true;
        }
    }
    return false;
}

// Translates a kernel address in one of two ways: a direct map address by subtracting its base,
// when the result lies in the arena, and any other through the mapped windows. The whole length
// must lie in one place; `physical` is left alone on failure.
bool PciSystem::kernel_to_physical_found(uint64_t kernel, uint64_t length, uint64_t &physical) const {
    if (kernel >= AddressLayout::DIRECT_MAP && kernel < AddressLayout::DEVICE_HANDLES) {
        uint64_t candidate = kernel - AddressLayout::DIRECT_MAP;
        if (!arena_->contains(candidate, length)) return false;
        physical = candidate;
        return true;
    }
    auto after = std::upper_bound(windows_.begin(), windows_.end(), kernel,
                                  [](uint64_t value, const Window &window) { return value < window.kernel; });
    if (after == windows_.begin()) return false;
    const Window &window = *std::prev(after);
    // Compares the length with what is left of the window rather than adding it to the address, so
    // a huge length cannot wrap around and pass.
    if (kernel - window.kernel >= window.length || window.length - (kernel - window.kernel) < length) return false;
    found_window_ = window;
    physical = window.physical + (kernel - window.kernel);
    return true;
}

// ---- The driver's answers -------------------------------------------------------------------------------

namespace {

using request_block::get;
using request_block::put;

constexpr uint32_t ALL_ONES = 0xFFFFFFFF;
// Addresses from here up are the kernel's: never the caller's memory.
constexpr uint64_t KERNEL_SPACE = AddressLayout::KERNEL_SPACE;

// Resource types of the resource requests.
constexpr uint32_t RESOURCE_IO = 1, RESOURCE_MEMORY = 2;

}  // namespace

// Handles the copies that the fast path in the handlers cannot: kernel addresses inside windows,
// read-only RAM as a source, and failures. EFAULT is returned before a byte is copied if either
// side does not resolve.
int PciSystem::copy_elsewhere(bool from_kernel, bool to_kernel, uint64_t source, uint64_t target, uint64_t count) {
    void *source_memory = from_kernel ? kernel_memory(source, count) : user_memory(source);
    void *target_memory = to_kernel ? kernel_memory(target, count) : user_memory(target);
    if (from_kernel && source_memory == nullptr) {
        // Read-only RAM behind a mapped window.
        uint64_t physical = 0;
        // The const_cast serves the shared pointer type; this memory is used as a source and is
        // not written.
        if (kernel_to_physical(source, count, physical)) source_memory = const_cast<uint8_t *>(physical_->host(physical, count));
        if (source_memory == nullptr) ++copy_faults_;
    }
    if (source_memory == nullptr || target_memory == nullptr) return EFAULT;
    std::memmove(target_memory, source_memory, count);
    return 0;
}

// Registers one handler per request and function number. A handler's return value is the errno of
// the call, while a status word in the block reports failures that the driver itself would
// describe, with 0 returned. Each checks the block's size before touching its fields.
void PciSystem::register_handlers(Driver &driver) {
    // The location fields of a block: byte 0 bus, byte 1 device and function, byte 3 segment.
    auto located = [this](std::span<std::byte> block, size_t at) -> PciFunction * {
        // Reads four bytes without a check of its own, so a handler must have tested the block's
        // size first.
        const uint8_t *location = reinterpret_cast<const uint8_t *>(block.data() + at);
        return find(location[3], location[0], location[1]);
    };

    // ---- Request 0x802: PCI configuration ----
    driver.on(VEK_IOCTL_PCI_CONFIG, 1, [this](std::span<std::byte> block) {
        if (block.size() < 2) return EINVAL;
        uint16_t count = 0;
        // Leaves out the functions that the listing below also skips, so the count matches the
        // number of entries a caller will need.
        for (const PciFunction &function : functions_) count += function.config->segment <= 0xFF;
        put<uint16_t>(block, 0, count);
        return 0;
    });
    driver.on(VEK_IOCTL_PCI_CONFIG, 2, [this](std::span<std::byte> block) {
        if (block.size() < 8) return EINVAL;
        uint16_t room = get<uint16_t>(block, 4);
        if (block.size() < 8 + size_t{room} * 16) return EINVAL;
        uint16_t filled = 0;
        bool more = false;
        for (const PciFunction &function : functions_) {
            const FunctionConfig &config = *function.config;
            if (config.segment > 0xFF) continue;
            // Tested before an entry is written, so a buffer with exactly enough room succeeds.
            // With room for 2 and 3 functions, two entries are filled, the count says 2 and the
            // status says there was not enough space.
            if (filled == room) {
                more = true;
                break;
            }
            uint8_t location[16] = {config.bus, static_cast<uint8_t>(config.device | config.function << 5), 0,
                                    static_cast<uint8_t>(config.segment)};
            std::memcpy(block.data() + 8 + size_t{filled} * 16, location, sizeof location);
            ++filled;
        }
        put<uint16_t>(block, 4, filled);
        put<uint32_t>(block, 0, more ? VEK_NOT_ENOUGH_SPACE : VEK_SUCCESS);
        return 0;
    });
    driver.on(VEK_IOCTL_PCI_CONFIG, 3, [located](std::span<std::byte> block) {
        if (block.size() < 288) return EINVAL;
        PciFunction *function = located(block, 8);
        uint32_t count = get<uint32_t>(block, 24);
        if (function == nullptr) {
            put<uint32_t>(block, 0, VEK_NOT_VALID_PCI_SLOT);
        } else if (count == 0 || count > 64) {
            put<uint32_t>(block, 0, VEK_INVALID_PARAMETER);
        } else {
            // At most 64 dwords, 256 bytes from offset 28, so the copy ends at 284, within the 288
            // bytes checked above. Hooked dwords come from the model here too.
            function->space.copy(0, count * 4, reinterpret_cast<uint8_t *>(block.data() + 28));
            put<uint32_t>(block, 0, VEK_SUCCESS);
        }
        return 0;
    });
    // The probing scan's request: millions per listing, answered by a plain function (request_path.cpp).
    driver.on(VEK_IOCTL_PCI_CONFIG, 4, &PciSystem::answer_config_read, this);
    driver.on(VEK_IOCTL_PCI_CONFIG, 5, [this, located](std::span<std::byte> block) {
        if (block.size() < 32) return EINVAL;
        PciFunction *function = located(block, 8);
        uint32_t index = get<uint32_t>(block, 24);
        if (function == nullptr) {
            put<uint32_t>(block, 0, VEK_NOT_VALID_PCI_SLOT);
        } else if (index >= function->space.size() / 4) {
            // The index counts dwords, so the limit is 64 for a 256-byte space and 1024 for a
            // 4096-byte one.
            put<uint32_t>(block, 0, VEK_INVALID_PCI_SLOT);
        } else {
            config_write(*function, index * 4, 4, get<uint32_t>(block, 28));
            put<uint32_t>(block, 0, VEK_SUCCESS);
        }
        return 0;
    });
    // Byte-enabled write: byte k of the dword takes byte k of the value when bit k of the mask is set.
    driver.on(VEK_IOCTL_PCI_CONFIG, 6, [this, located](std::span<std::byte> block) {
        if (block.size() < 36) return EINVAL;
        PciFunction *function = located(block, 8);
        uint32_t index = get<uint32_t>(block, 24);
        uint8_t mask = get<uint8_t>(block, 28);
        uint32_t value = get<uint32_t>(block, 32);
        if (function == nullptr) {
            put<uint32_t>(block, 0, VEK_NOT_VALID_PCI_SLOT);
        } else if (index >= function->space.size() / 4) {
            put<uint32_t>(block, 0, VEK_INVALID_PCI_SLOT);
        } else {
            for (unsigned k = 0; k < 4; ++k) {
                // Enabled bytes go out as separate 1-byte writes. Mask 0x0A with value 0xAABBCCDD
                // at index 4 writes 0xCC to 0x11 and 0xAA to 0x13, and adds two to the count of
                // bus writes.
                if ((mask & (1u << k)) != 0) config_write(*function, index * 4 + k, 1, value >> (8 * k));
            }
            put<uint32_t>(block, 0, VEK_SUCCESS);
        }
        return 0;
    });

    // ---- Request 0x804: PCI Express configuration bytes, in-use marks, resources, DMA memory ----
    driver.on(VEK_IOCTL_DRIVER, VEK_DRIVER_READ_PCI_EX_BYTE, [located](std::span<std::byte> block) {
        if (block.size() < 29) return EINVAL;
        PciFunction *function = located(block, 8);
        uint32_t offset = get<uint32_t>(block, 24);
        if (function == nullptr) {
            put<uint32_t>(block, 0, VEK_NOT_VALID_PCI_SLOT);
        } else if (offset >= function->space.size()) {
            put<uint32_t>(block, 0, VEK_INVALID_PCI_SLOT);
        } else {
            put<uint8_t>(block, 28, static_cast<uint8_t>(function->space.read(offset, 1)));
            put<uint32_t>(block, 0, VEK_SUCCESS);
        }
        return 0;
    });
    driver.on(VEK_IOCTL_DRIVER, VEK_DRIVER_WRITE_PCI_EX_BYTE, [this, located](std::span<std::byte> block) {
        if (block.size() < 29) return EINVAL;
        PciFunction *function = located(block, 8);
        uint32_t offset = get<uint32_t>(block, 24);
        if (function == nullptr) {
            put<uint32_t>(block, 0, VEK_NOT_VALID_PCI_SLOT);
        } else if (offset >= function->space.size()) {
            put<uint32_t>(block, 0, VEK_INVALID_PCI_SLOT);
        } else {
            config_write(*function, offset, 1, get<uint8_t>(block, 28));
            put<uint32_t>(block, 0, VEK_SUCCESS);
        }
        return 0;
    });
    // A virtual-function location (byte 14 set) is marked by its slot and parent slot words.
    auto vf_key = [](std::span<std::byte> block) -> uint64_t {
        if (get<uint8_t>(block, 14) != 1) return 0;
        // Bit 63 is set so that the key cannot be 0, the value that stands for an ordinary
        // function here.
        return uint64_t{get<uint32_t>(block, 0)} | uint64_t{get<uint32_t>(block, 8)} << 32 | 1ull << 63;
    };
    driver.on(VEK_IOCTL_DRIVER, VEK_DRIVER_IS_ADAPTER_IN_USE, [this, located, vf_key](std::span<std::byte> block) {
        if (block.size() < 17) return EINVAL;
        if (const uint64_t key = vf_key(block); key != 0) {
            put<uint8_t>(block, 16, std::find(vf_in_use_.begin(), vf_in_use_.end(), key) != vf_in_use_.end() ? 1 : 0);
            return 0;
        }
        PciFunction *function = located(block, 0);
        if (function == nullptr) return ENODEV;
        put<uint8_t>(block, 16, function->in_use ? 1 : 0);
        return 0;
    });
    driver.on(VEK_IOCTL_DRIVER, VEK_DRIVER_MARK_ADAPTER_IN_USE, [this, located, vf_key](std::span<std::byte> block) {
        if (block.size() < 18) return EINVAL;
        if (const uint64_t key = vf_key(block); key != 0) {
            const bool mark = get<uint8_t>(block, 17) != 0;
            const auto found = std::find(vf_in_use_.begin(), vf_in_use_.end(), key);
            // Marking fails if the key is marked already, so of two openers just the first gets a
            // 1. Clearing is granted in any case, even when nothing was marked.
            const bool granted = !(mark && found != vf_in_use_.end());
            if (mark && granted) vf_in_use_.push_back(key);
            if (!mark && found != vf_in_use_.end()) vf_in_use_.erase(found);
            put<uint8_t>(block, 16, granted ? 1 : 0);
            return 0;
        }
        PciFunction *function = located(block, 0);
        if (function == nullptr) return ENODEV;
        bool mark = get<uint8_t>(block, 17) != 0;
        // Same rule as for virtual functions: a second mark is refused and leaves the flag as it
        // was, a clear always succeeds.
        bool granted = !(mark && function->in_use);
        if (granted) function->in_use = mark;
        put<uint8_t>(block, 16, granted ? 1 : 0);
        return 0;
    });
    // Serves both resource requests. Both fill in the BAR list and the kernel handle; with
    // `request` set the caller also takes ownership, which is refused while a network driver is
    // bound or another request holds the regions.
    auto resources = [located](std::span<std::byte> block, bool request) {
        if (block.size() < 104) return EINVAL;
        PciFunction *function = located(block, 8);
        if (function == nullptr) {
            put<uint32_t>(block, 0, VEK_NOT_VALID_PCI_SLOT);
            return 0;
        }
        if (request && (function->regions_requested || !function->driver.empty())) {
            put<uint32_t>(block, 0, VEK_RESOURCE_IS_UNAVAILABLE);  // another owner holds the regions
            return 0;
        }
        // Six entries of 12 bytes from offset 24. Clearing them first leaves type 0 in registers
        // without a BAR, including the upper half of a 64-bit one.
        std::memset(block.data() + 24, 0, 72);
        for (const BarInfo &bar : function->bars) {
            // Entries are placed by register index: BAR 2 is at 24 + 24 = 48, whatever its
            // position in the list.
            size_t entry = 24 + size_t{bar.index} * 12;
            put<uint32_t>(block, entry, bar.type == BarType::Io ? RESOURCE_IO : RESOURCE_MEMORY);
            put<uint64_t>(block, entry + 4, bar.address);
        }
        if (request) {
            function->regions_requested = true;
            uint16_t command = static_cast<uint16_t>(function->space.read(0x04, 2));
            // Taking the regions also enables decoding for the kinds of BAR present, so registers
            // answer from here on. It is done by a poke and so does not count as a bus write.
            for (const BarInfo &bar : function->bars) command |= bar.type == BarType::Io ? COMMAND_IO : COMMAND_MEMORY;
            function->space.poke(0x04, 2, command);
        }
        put<uint64_t>(block, 96, function->kernel_handle);
        put<uint32_t>(block, 0, VEK_SUCCESS);
        return 0;
    };
    driver.on(VEK_IOCTL_DRIVER, VEK_DRIVER_REQUEST_DEVICE_RESOURCE,
              [resources](std::span<std::byte> block) { return resources(block, true); });
    driver.on(VEK_IOCTL_DRIVER, VEK_DRIVER_FILL_DEVICE_RESOURCE,
              [resources](std::span<std::byte> block) { return resources(block, false); });
    driver.on(VEK_IOCTL_DRIVER, VEK_DRIVER_RELEASE_DEVICE_RESOURCE, [located](std::span<std::byte> block) {
        if (block.size() < 104) return EINVAL;
        PciFunction *function = located(block, 8);
        if (function == nullptr) {
            // Releasing needs the handle that the request returned and regions that are still
            // held; a second release is refused. The decode bits stay as they are.
            put<uint32_t>(block, 0, VEK_NOT_VALID_PCI_SLOT);
        } else if (get<uint64_t>(block, 96) != function->kernel_handle || !function->regions_requested) {
            put<uint32_t>(block, 0, VEK_RESOURCE_IS_UNAVAILABLE);
        } else {
            function->regions_requested = false;
            put<uint32_t>(block, 0, VEK_SUCCESS);
        }
        return 0;
    });
    // Handle 0: a virtual function's adapter, opened without a resource request (its DMA is the bus's all the same).
    auto known_handle = [this](uint64_t handle) {
        return handle == 0 || std::any_of(functions_.begin(), functions_.end(),
                           [handle](const PciFunction &function) { return function.kernel_handle == handle; });
    };
    driver.on(VEK_IOCTL_DRIVER, VEK_DRIVER_ALLOCATE_MEMORY_NON_PAGED_PCI, [this, known_handle](std::span<std::byte> block) {
        if (block.size() < 32) return EINVAL;
        if (!known_handle(get<uint64_t>(block, 0))) return ENODEV;
        // The machine may make the N-th request of the run and every later one fail.
        ++dma_requests_;
        // With a limit of 3 the first two requests reach the arena, and the third and all later
        // ones fail. Requests with an unknown handle were turned away above and are not counted.
        if (dma_fail_at_ != 0 && dma_requests_ >= dma_fail_at_) return ENOMEM;
        uint64_t physical = arena_->allocate(get<uint32_t>(block, 16), get<uint32_t>(block, 20));
        if (physical == 0) return ENOMEM;
        // The kernel address is the physical one plus a fixed base, which kernel_to_physical()
        // subtracts again. No window is needed for arena memory.
        put<uint64_t>(block, 8, AddressLayout::DIRECT_MAP + physical);
        put<uint64_t>(block, 24, physical);
        return 0;
    });
    driver.on(VEK_IOCTL_DRIVER, VEK_DRIVER_FREE_MEMORY_NON_PAGED_PCI, [this, known_handle](std::span<std::byte> block) {
        if (block.size() < 28) return EINVAL;
        if (!known_handle(get<uint64_t>(block, 0))) return ENODEV;
        uint64_t kernel = get<uint64_t>(block, 8), physical = get<uint64_t>(block, 16);
        uint32_t bytes = get<uint32_t>(block, 24);
        uint64_t size = arena_->block_size(physical);
        // Kernel and physical address must name the same block, by its start. The size may be
        // smaller than the block's, because allocation rounded it up to whole pages, but not
        // larger.
        if (kernel != AddressLayout::DIRECT_MAP + physical || size == 0 || bytes > size) return EINVAL;
        arena_->free(physical);
        return 0;
    });

    // ---- Request 0x803: interrupts ----
    for (uint64_t function_id : {1, 3}) {
        driver.on(VEK_IOCTL_INTERRUPTS, function_id, [this](std::span<std::byte> block) {
            if (block.size() < 16) return EINVAL;
            // The context must be 24 bytes of kernel memory. That is the whole check; the result
            // goes into the status word.
            bool context = kernel_memory(get<uint64_t>(block, 8), 24) != nullptr;
            put<uint32_t>(block, 0, context ? VEK_SUCCESS : VEK_INVALID_PARAMETER);
            return 0;
        });
    }

    // ---- Request 0x801: operating-system services ----
    // The access size as a template argument: each handler is its own function, and its copies of the value
    // are plain moves.
    auto sized = [this, &driver]<unsigned size>() {
        // Function numbers follow from the size: for 1, 2 and 4 bytes port reads are 1, 2, 3, port
        // writes 7, 8, 9, register reads 13, 14, 15 and register writes 19, 20, 21.
        const uint64_t read_id = size == 1 ? 1 : size == 2 ? 2 : 3;
        const uint64_t write_id = read_id + 6;
        driver.on(VEK_IOCTL_OS_SERVICES, read_id, [this](std::span<std::byte> block) {
            if (block.size() < 10) return EINVAL;
            uint32_t value = port_read(get<uint16_t>(block, 8), size);
            // Stores just `size` bytes, so the rest of the block keeps what the caller had there.
            std::memcpy(block.data(), &value, size);
            return 0;
        });
        driver.on(VEK_IOCTL_OS_SERVICES, write_id, [this](std::span<std::byte> block) {
            if (block.size() < 8 + size) return EINVAL;
            uint32_t value = 0;
            std::memcpy(&value, block.data() + 8, size);
            port_write(get<uint16_t>(block, 2), size, value);
            put<uint8_t>(block, 0, 0);
            return 0;
        });
        const uint64_t register_read_id = read_id + 12, register_write_id = read_id + 18;
        driver.on(VEK_IOCTL_OS_SERVICES, register_read_id, [this](std::span<std::byte> block) {
            if (block.size() < 16) return EINVAL;
            uint64_t physical = 0;
            uint32_t value = 0;
            // An unmapped kernel address is the caller's mistake and gives EFAULT. A mapped one
            // that nobody answers succeeds and reads as ones, as on the bus.
            if (!kernel_to_physical(get<uint64_t>(block, 8), size, physical)) return EFAULT;
            if (!memory_read(physical, size, value)) value = ALL_ONES;
            std::memcpy(block.data(), &value, size);
            return 0;
        });
        driver.on(VEK_IOCTL_OS_SERVICES, register_write_id, [this](std::span<std::byte> block) {
            if (block.size() < 16 + size) return EINVAL;
            uint64_t physical = 0;
            if (!kernel_to_physical(get<uint64_t>(block, 8), size, physical)) return EFAULT;
            uint32_t value = 0;
            std::memcpy(&value, block.data() + 16, size);
            memory_write(physical, size, value);
            put<uint8_t>(block, 0, 0);
            return 0;
        });
    };
    sized.template operator()<1>();
    sized.template operator()<2>();
    sized.template operator()<4>();
    auto map = [this](std::span<std::byte> block) {
        if (block.size() < 28) return EINVAL;
        uint64_t physical = get<uint64_t>(block, 16);
        uint32_t length = get<uint32_t>(block, 24);
        // A failed mapping is reported through the status and a kernel address of 0, while the
        // call itself succeeds.
        if (classify(physical, length) == Region::Invalid) {
            put<uint64_t>(block, 8, 0);
            put<uint32_t>(block, 0, VEK_MEMORY_MAPPING_FAILED);
            return 0;
        }
        put<uint64_t>(block, 8, map_window(physical, length));
        put<uint32_t>(block, 0, VEK_SUCCESS);
        return 0;
    };
    auto unmap = [this](std::span<std::byte> block) {
        if (block.size() < 28) return EINVAL;
        put<uint32_t>(block, 0, unmap_window(get<uint64_t>(block, 8)) ? VEK_SUCCESS : VEK_MEMORY_MAP_ADDRESS_NOT_MAPPED);
        return 0;
    };
    driver.on(VEK_IOCTL_OS_SERVICES, 25, map);
    driver.on(VEK_IOCTL_OS_SERVICES, 57, map);
    driver.on(VEK_IOCTL_OS_SERVICES, 26, unmap);
    driver.on(VEK_IOCTL_OS_SERVICES, 58, unmap);
    driver.on(VEK_IOCTL_OS_SERVICES, 27, [this](std::span<std::byte> block) {
        if (block.size() < 8) return EINVAL;
        put<uint64_t>(block, 0, platform_.clock.now_ns());
        return 0;
    });
    auto physical_of = [this](std::span<std::byte> block) {
        if (block.size() < 16) return EINVAL;
        uint64_t physical = 0;
        // One byte is enough to translate an address; the result says nothing about how far the
        // memory continues beyond it.
        if (!kernel_to_physical(get<uint64_t>(block, 8), 1, physical)) return EFAULT;
        put<uint64_t>(block, 0, physical);
        return 0;
    };
    driver.on(VEK_IOCTL_OS_SERVICES, 37, physical_of);
    driver.on(VEK_IOCTL_OS_SERVICES, 59, physical_of);
    auto allocate = [this](std::span<std::byte> block) {
        if (block.size() < 24) return EINVAL;
        // Draws from the same arena as the non-paged PCI request, but does not advance the counter
        // behind the configured allocation failure.
        uint64_t physical = arena_->allocate(get<uint32_t>(block, 8), get<uint32_t>(block, 12));
        if (physical == 0) return ENOMEM;
        put<uint64_t>(block, 0, AddressLayout::DIRECT_MAP + physical);
        put<uint64_t>(block, 16, physical);
        return 0;
    };
    auto release = [this](std::span<std::byte> block) {
        if (block.size() < 8) return EINVAL;
        uint64_t kernel = get<uint64_t>(block, 0);
        // The comparison comes first because the subtraction below it would wrap for an address
        // under the direct map.
        if (kernel < AddressLayout::DIRECT_MAP || !arena_->free(kernel - AddressLayout::DIRECT_MAP)) return EINVAL;
        return 0;
    };
    driver.on(VEK_IOCTL_OS_SERVICES, 38, allocate);
    driver.on(VEK_IOCTL_OS_SERVICES, 55, allocate);
    driver.on(VEK_IOCTL_OS_SERVICES, 39, release);
    driver.on(VEK_IOCTL_OS_SERVICES, 56, release);

    // Atomics on a variable of the caller (or of kernel memory).
    auto variable = [this](uint64_t address) -> uint32_t * {
        // The atomic operations need a naturally aligned dword. A user address is used as a plain
        // pointer, since caller and simulation share one address space.
        if (address % 4 != 0) return nullptr;
        if (address >= KERNEL_SPACE) return reinterpret_cast<uint32_t *>(kernel_memory(address, 4));
        return address == 0 ? nullptr : reinterpret_cast<uint32_t *>(address);
    };
    driver.on(VEK_IOCTL_OS_SERVICES, 40, [variable](std::span<std::byte> block) {
        if (block.size() < 16) return EINVAL;
        uint32_t *target = variable(get<uint64_t>(block, 8));
        if (target == nullptr) return EFAULT;
        // Returns the value after the addition: a variable holding 4 becomes 5 and the caller gets
        // 5.
        put<uint32_t>(block, 0, __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST));
        return 0;
    });
    driver.on(VEK_IOCTL_OS_SERVICES, 41, [variable](std::span<std::byte> block) {
        if (block.size() < 16) return EINVAL;
        uint32_t *target = variable(get<uint64_t>(block, 8));
        if (target == nullptr) return EFAULT;
        put<uint32_t>(block, 0, __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST));
        return 0;
    });
    // Test and set: when the variable holds the first value it becomes the second; the old value is returned.
    driver.on(VEK_IOCTL_OS_SERVICES, 42, [variable](std::span<std::byte> block) {
        if (block.size() < 24) return EINVAL;
        uint32_t *target = variable(get<uint64_t>(block, 8));
        if (target == nullptr) return EFAULT;
        uint32_t expected = get<uint32_t>(block, 16);
        // When the comparison fails, the builtin stores the actual value in `expected`; when it
        // succeeds, `expected` already equals the old value. Either way it ends up as the old
        // value: expecting 5, a variable holding 7 stays 7 and 7 is returned.
        __atomic_compare_exchange_n(target, &expected, get<uint32_t>(block, 20), false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST);
        put<uint32_t>(block, 0, expected);
        return 0;
    });

    driver.on(VEK_IOCTL_OS_SERVICES, 47, [this](std::span<std::byte> block) {
        if (block.size() < 5) return EINVAL;
        // Looks at no more than 200 bytes and no further than the block, so a text without a
        // terminator is refused instead of being read past its end. The check applies even while
        // printing is off.
        size_t room = std::min<size_t>(block.size() - 4, 200);
        const char *text = reinterpret_cast<const char *>(block.data() + 4);
        size_t length = strnlen(text, room);
        if (length == room) return EINVAL;  // not terminated
        if (debug_print_) platform_.kernel_log.push_back(std::string("oxjlinux: ") + std::string(text, length));
        put<uint32_t>(block, 0, VEK_SUCCESS);
        return 0;
    });
    driver.on(VEK_IOCTL_OS_SERVICES, 54, [this](std::span<std::byte> block) {
        if (block.size() < 1) return EINVAL;
        debug_print_ = get<uint8_t>(block, 0) != 0;
        return 0;
    });

    // Fill and copies: kernel addresses are arena memory; user addresses are the caller's memory.
    driver.on(VEK_IOCTL_OS_SERVICES, 48, [this](std::span<std::byte> block) {
        if (block.size() < 24) return EINVAL;
        uint64_t count = get<uint64_t>(block, 16);
        uint8_t *target = kernel_memory(get<uint64_t>(block, 8), count);
        if (target == nullptr) return EFAULT;
        // The fill value is the low byte of the dword: 0x1234 fills with 0x34.
        std::memset(target, static_cast<int>(get<uint32_t>(block, 0) & 0xFF), count);
        return 0;
    });
    enum class Side { Kernel, User };
    // The sides as template arguments: each copy handler is its own function, without tests of its sides. Arena
    // memory by its direct kernel address and the caller's memory (every copy of the rings and buffers) inline,
    // with nothing kept across the copy; every other case in copy_elsewhere().
    auto copy = [this]<Side from, Side to>() {
        return [this](std::span<std::byte> block) {
            if (block.size() < 24) return EINVAL;
            uint64_t source = get<uint64_t>(block, 0), target = get<uint64_t>(block, 8), count = get<uint64_t>(block, 16);
            // An empty copy succeeds before either address is looked at, so null or unmapped
            // addresses do not matter with it.
            if (count == 0) return 0;
            void *source_memory = from == Side::Kernel ? direct_memory(source, count) : user_memory(source);
            void *target_memory = to == Side::Kernel ? direct_memory(target, count) : user_memory(target);
            if (source_memory == nullptr || target_memory == nullptr) [[unlikely]] {
                return copy_elsewhere(from == Side::Kernel, to == Side::Kernel, source, target, count);
            }
            std::memmove(target_memory, source_memory, count);
            return 0;
        };
    };
    // Function 49 reads kernel memory into the caller's, 51 writes it back, and 50 copies within
    // the kernel. memmove in both paths lets source and target overlap.
    driver.on(VEK_IOCTL_OS_SERVICES, 49, copy.template operator()<Side::Kernel, Side::User>());
    driver.on(VEK_IOCTL_OS_SERVICES, 50, copy.template operator()<Side::Kernel, Side::Kernel>());
    driver.on(VEK_IOCTL_OS_SERVICES, 51, copy.template operator()<Side::User, Side::Kernel>());
}

}  // namespace sim
