// The in-process API of pci.h.
#include <cerrno>
#include <stdexcept>

#include "netdriver.h"
#include "pci.h"
#include "pcibus.h"
#include "platform.h"

namespace sim {

namespace {

// PciSystem::find() lower-cases the key, so either case matches, and its null answer becomes the
// std::out_of_range that the header promises for an unknown location. The reference points into
// the machine's own function list, so writes through it change live state.
PciFunction &located(const std::string &location) {
    PciFunction *function = platform().pci->find(location);
    if (function == nullptr) throw std::out_of_range("no PCI function " + location);
    return *function;
}

// The sum may equal the space's size but not pass it: in a 256-byte space a 4-byte access at 252
// ends at 256 and is accepted, while one at 253 ends at 257 and throws. Alignment is not checked,
// so a word at an odd offset is allowed.
void check_config(const PciFunction &function, unsigned offset, unsigned size) {
    if (size != 1 && size != 2 && size != 4) throw std::out_of_range("access size " + std::to_string(size));
    if (offset + size > function.space.size()) {
        throw std::out_of_range("offset " + std::to_string(offset) + " beyond the configuration space of " +
                                function.location());
    }
}

// Two failures end in the same exception type with different texts: an unknown location throws in
// located(), and a known function whose model pointer is null throws here.
PciDevice &model_of(const std::string &location) {
    PciFunction &function = located(location);
    if (function.model == nullptr) throw std::out_of_range(function.location() + " has no device model with BARs");
    return *function.model;
}

Nvm &nvm_of(const std::string &location) {
    PciFunction &function = located(location);
    if (function.nvm == nullptr) throw std::out_of_range(function.location() + " has no NVM");
    return *function.nvm;
}

// Identity comes from the machine file's configuration, state from the function as it is now. The
// result is a copy, so a test has to ask again to see a later bind, in-use mark or BAR move.
PciFunctionInfo info_of(const PciFunction &function) {
    const FunctionConfig &config = *function.config;
    PciFunctionInfo info;
    info.location = config.location;
    info.segment = config.segment;
    info.bus = config.bus;
    info.device = config.device;
    info.function = config.function;
    info.vendor_id = config.vendor_id;
    info.device_id = config.device_id;
    info.subsystem_vendor_id = config.subsystem_vendor_id;
    info.subsystem_id = config.subsystem_id;
    info.revision = config.revision;
    info.class_code = config.class_code;
    info.pcie = config.pcie;
    info.multi_function = function.multi_function;
    // Read from configuration space rather than from the configuration, because byte 0x3C is
    // writable and software may have stored another line there.
    info.interrupt_line = static_cast<uint8_t>(function.space.read(0x3C, 1));
    info.model = config.model;
    info.bars = function.bars;
    info.os_driver = config.os_driver;
    info.bound = !function.driver.empty();
    // The name stays empty while the function has no network interface, even though the
    // configuration may hold one.
    if (function.has_netdev()) info.netdev = config.netdev;
    info.netdev_up = function.netdev_up;
    info.in_use = function.in_use;
    info.regions_requested = function.regions_requested;
    info.kernel_handle = function.kernel_handle;
    info.nvm_words = function.nvm == nullptr ? 0 : function.nvm->size_words();
    return info;
}

}  // namespace

std::vector<PciFunctionInfo> pci_functions() {
    std::vector<PciFunctionInfo> list;
    for (const PciFunction &function : platform().pci->functions()) list.push_back(info_of(function));
    return list;
}

PciFunctionInfo pci_function(const std::string &location) { return info_of(located(location)); }

uint32_t config_read(const std::string &location, unsigned offset, unsigned size) {
    PciFunction &function = located(location);
    check_config(function, offset, size);
    return function.space.read(offset, size);
}

// Takes the same path as the driver's configuration write requests, so the write is counted and
// logged, and address ranges follow a changed BAR.
void config_write(const std::string &location, unsigned offset, uint32_t value, unsigned size) {
    PciFunction &function = located(location);
    check_config(function, offset, size);
    platform().pci->config_write(function, offset, size, value);
}

uint64_t bus_writes(const std::string &location) { return located(location).bus_writes; }

void log_bus_writes(const std::string &location, bool on) {
    PciFunction &function = located(location);
    function.log_writes = on;
    // The log is emptied when logging is turned off as well as on, so fetch it with
    // bus_write_log() before switching off.
    function.write_log.clear();
}

std::vector<BusWrite> bus_write_log(const std::string &location) { return located(location).write_log; }

void config_poke(const std::string &location, unsigned offset, uint32_t value, unsigned size) {
    PciFunction &function = located(location);
    check_config(function, offset, size);
    function.space.poke(offset, size, value);
    // A poke goes past PciSystem::config_write(), so the address ranges have to be rebuilt here
    // when a BAR byte (0x10 to 0x27) changes. Four bytes at 0x0C end at 0x10 and touch none; two
    // bytes at 0x0F do.
    if (offset < 0x28 && offset + size > 0x10) platform().pci->rebuild_ranges();
}

// Calls the model directly, past the address ranges and the command register, so neither an
// unassigned BAR nor disabled memory decoding stops the access here.
uint32_t register_read(const std::string &location, unsigned bar, uint64_t offset, unsigned size) {
    return model_of(location).bar_read(bar, offset, size);
}

void register_write(const std::string &location, unsigned bar, uint64_t offset, uint32_t value, unsigned size) {
    model_of(location).bar_write(bar, offset, size, value);
}

uint32_t register_peek(const std::string &location, unsigned bar, uint64_t offset) {
    return model_of(location).bar_peek(bar, offset);
}

PciDevice *pci_device(const std::string &location) { return located(location).model; }

// ---- interrupt messages (sim/blocks/interrupts.cpp)
bool msix_vector(const std::string &location, unsigned vector, uint32_t entry[4]) {
    const PciFunction &function = located(location);
    // A negative BAR number means place_msix() left the table unplaced, which is the case when the
    // configuration does not ask for one.
    if (function.msix.bar() < 0 || vector >= function.msix.vectors()) return false;
    const auto bar = static_cast<unsigned>(function.msix.bar());
    for (unsigned n = 0; n < 4; ++n) {
        // An entry is 16 bytes, four dwords: dword 2 of vector 3 lies at table + 48 + 8. On a
        // false return part of the caller's array may already be filled.
        if (!function.msix.read(bar, function.msix.table() + 16ull * vector + 4 * n, 4, entry[n])) return false;
    }
    return true;
}

bool msix_vector_access(const std::string &location, unsigned vector, unsigned dword, uint32_t *value, bool write) {
    PciFunction &function = located(location);
    // A dword above 3 would land in the next vector's entry (dword 4 of vector 0 is dword 0 of
    // vector 1), so it is refused.
    if (function.msix.bar() < 0 || vector >= function.msix.vectors() || dword > 3) return false;
    const auto bar = static_cast<unsigned>(function.msix.bar());
    const uint64_t offset = function.msix.table() + 16ull * vector + 4 * dword;
    return write ? function.msix.write(bar, offset, 4, *value) : function.msix.read(bar, offset, 4, *value);
}

MsixCapability msix_capability(const std::string &location) {
    const PciFunction &function = located(location);
    const unsigned at = CapabilityLayout::msix(*function.config);
    // The message control word is the second word of the capability, hence offset + 2. It is read
    // live, so the enable and function mask bits show what software last wrote.
    return {at, function.msix.vectors(), static_cast<uint16_t>(function.space.read(at + 2, 2))};
}
bool msix_set_pending(const std::string &location, unsigned vector) {
    PciFunction &function = located(location);
    if (function.msix.bar() < 0 || vector >= function.msix.vectors()) return false;
    function.msix.set_pending(vector);
    return true;
}

void msix_on_unmask(const std::string &location, std::function<void(unsigned vector)> unmasked) {
    // Replaces the hook set before. The table calls it after it has cleared the vector's pending
    // bit.
    located(location).msix.unmasked = std::move(unmasked);
}

uint32_t msix_pending_bits(const std::string &location) {
    const PciFunction &function = located(location);
    uint32_t bits = 0;
    for (unsigned v = 0; v < 32; ++v) {
        if (function.msix.pending(v)) bits |= 1u << v;
    }
    return bits;
}
// ---- end of interrupt messages

uint16_t nvm_read_word(const std::string &location, size_t word) { return nvm_of(location).read(word); }
void nvm_write_word(const std::string &location, size_t word, uint16_t value) { nvm_of(location).write(word, value); }

DmaArena dma_arena() {
    const sim::DmaMemory &arena = platform().pci->arena();
    return DmaArena{arena.base(), arena.size(), arena.bytes_in_use(), arena.blocks()};
}

// While its memory pointer is null, dma_memory() falls back to dma_memory_of_platform(), which
// asks the current platform's arena each time.
detail::DmaView detail::current_dma;

void *detail::dma_memory_of_platform(uint64_t physical, size_t size) {
    const sim::DmaMemory &arena = platform().pci->arena();
    return arena.contains(physical, size) ? arena.host(physical) : nullptr;
}

bool dma_allocated(uint64_t physical, size_t size) { return platform().pci->arena().allocated(physical, size); }

size_t kernel_windows() { return platform().pci->windows(); }

std::vector<EthtoolRequest> ethtool_requests() { return platform().net->requests(); }

void fail_ethtool(const std::string &interface, uint32_t command, int error, int count) {
    platform().net->fail(interface, command, error, count);
}

int os_driver_bind(const std::string &location) {
    PciFunction &function = located(location);
    // An override set on the function wins over the driver named in the machine file; with neither
    // there is nothing to bind to and the answer is ENODEV.
    const std::string &driver = function.driver_override.empty() ? function.config->os_driver : function.driver_override;
    return driver.empty() ? ENODEV : platform().net->bind(driver, function.location());
}

int os_driver_unbind(const std::string &location) {
    PciFunction &function = located(location);
    // Unbinding goes to the driver that holds the function now, which an override set since then
    // does not change.
    return function.driver.empty() ? ENODEV : platform().net->unbind(function.driver, function.location());
}

void os_driver_faults(const std::string &location, bool unbind_hangs, int bind_error) {
    PciFunction &function = located(location);
    function.unbind_hangs = unbind_hangs;
    function.bind_error = bind_error;
}

bool netdev_up(const std::string &interface) { return platform().net->interface_up(interface); }

uint64_t driver_request_count(unsigned long request, uint64_t function) {
    return platform().driver.request_count(request, function);
}

uint64_t kernel_copy_faults() { return platform().pci->copy_faults(); }

std::vector<std::string> slot_log(const std::string &location) {
    std::string key = location;
    // The cast to unsigned char matters: std::tolower is undefined for a negative char value.
    for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return platform().slots->log(key);
}

}  // namespace sim
