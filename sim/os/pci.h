// The simulated PCI functions, their device models, the DMA memory, the operating system's network driver
// and the simulated kernel driver's PCI answers, seen from a test that runs in the same process as the
// library. Everything acts on the current machine (see simapi.h); the functions are the machine file's
// "functions", in machine-file order. Functions taking a `location` accept "ssss:bb:dd.f" in either case and
// throw std::out_of_range when the machine has no such function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_model.h"

namespace sim {

struct PciFunctionInfo {
    std::string location;  // "ssss:bb:dd.f", lower case
    uint16_t segment = 0;
    uint8_t bus = 0, device = 0, function = 0;
    uint16_t vendor_id = 0, device_id = 0, subsystem_vendor_id = 0, subsystem_id = 0;
    uint8_t revision = 0;
    uint32_t class_code = 0;     // 24 bits: class, subclass, programming interface
    bool pcie = true;            // 4096-byte configuration space (else 256)
    bool multi_function = false; // bit 7 of the header type: its device number has several functions
    uint8_t interrupt_line = 0;
    std::string model;
    std::vector<BarInfo> bars;
    std::string os_driver;       // the OS network driver that claims it, empty for none
    bool bound = false;          // that driver is bound to it now
    std::string netdev;          // its network interface name (present only while bound)
    bool netdev_up = false;      // IFF_UP of the interface
    bool in_use = false;         // the kernel driver's in-use mark (request 0x804 fn 2)
    bool regions_requested = false;  // request 0x804 fn 3 took its memory regions (fn 4 gives them back)
    uint64_t kernel_handle = 0;  // the kernel device handle the resource requests answer (never 0)
    size_t nvm_words = 0;        // 0 when the function has no NVM image
};

std::vector<PciFunctionInfo> pci_functions();
PciFunctionInfo pci_function(const std::string &location);

// Configuration space. config_read reads the stored bytes (size 1, 2 or 4, any offset below the space's
// size); config_write writes as the bus does (write masks, write-1-to-clear status bits, BAR sizing);
// config_poke stores bytes as they are, bypassing every mask (to set up a test case).
uint32_t config_read(const std::string &location, unsigned offset, unsigned size = 4);
void config_write(const std::string &location, unsigned offset, uint32_t value, unsigned size = 4);
void config_poke(const std::string &location, unsigned offset, uint32_t value, unsigned size = 4);
// Writes the bus has delivered to the function so far: register writes in either access mode (its BARs, its
// ports, its VFs' BARs) and configuration writes; the test's own register_write and config_poke are not counted.
uint64_t bus_writes(const std::string &location);
// The same writes one by one: log_bus_writes turns the function's log on (emptied) or off, bus_write_log is what it
// holds. Off when a machine is loaded.
void log_bus_writes(const std::string &location, bool on);
std::vector<BusWrite> bus_write_log(const std::string &location);

// Registers of the function's device model, as the bus sees them (behaviours and hooks apply), and the
// stored value without side effects. `bar` is the BAR number (0-5).
uint32_t register_read(const std::string &location, unsigned bar, uint64_t offset, unsigned size = 4);
void register_write(const std::string &location, unsigned bar, uint64_t offset, uint32_t value, unsigned size = 4);
uint32_t register_peek(const std::string &location, unsigned bar, uint64_t offset);
// The function's device model (null for a model without BARs, such as "bare").
PciDevice *pci_device(const std::string &location);
// The device model of the function at `location` as a `Model`; throws std::out_of_range when it is none (`what`
// names the models it should be: "an m144").
template <class Model>
Model &device_as(const std::string &location, const std::string &what) {
    auto *model = dynamic_cast<Model *>(pci_device(location));
    if (model == nullptr) throw std::out_of_range(location + " is not " + what + " function");
    return *model;
}

// ---- interrupt messages (sim/blocks/interrupts.cpp)
// The MSI-X table entry of `vector` as the platform holds it (address low, address high, data, vector control);
// false when the function has no table.
bool msix_vector(const std::string &location, unsigned vector, uint32_t entry[4]);
// A card's own window onto the platform's table: dword `dword` (0-3) of `vector` read into or written from
// *value as the table's own BAR access does; false when the function has no table or no such vector.
bool msix_vector_access(const std::string &location, unsigned vector, unsigned dword, uint32_t *value, bool write);
// The function's MSI-X capability as the platform places it: its offset, the table's vectors and the message
// control word as it stands (bit 15 enable, bit 14 function mask).
struct MsixCapability {
    unsigned offset = 0, vectors = 0;
    uint16_t control = 0;
};
MsixCapability msix_capability(const std::string &location);
// Holds `vector`'s message back in the pending bits until the vector is unmasked (false: no such vector); the
// device's `unmasked` hook then sends it. One hook per function; the pending bits of vectors 0-31 as a word.
bool msix_set_pending(const std::string &location, unsigned vector);
void msix_on_unmask(const std::string &location, std::function<void(unsigned vector)> unmasked);
uint32_t msix_pending_bits(const std::string &location);
// ---- end of interrupt messages

// The function's NVM image (write-through to its file). Throws std::out_of_range when it has none.
uint16_t nvm_read_word(const std::string &location, size_t word);
void nvm_write_word(const std::string &location, size_t word, uint16_t value);

// DMA and non-paged memory: the arena at simulated physical addresses that requests 0x801 fn 38 and
// 0x804 fn 10 allocate from and that mmap of /dev/vek or /dev/mem maps as real memory.
struct DmaArena {
    uint64_t physical_base = 0;
    uint64_t size = 0;
    uint64_t bytes_in_use = 0;
    size_t blocks = 0;
};
DmaArena dma_arena();
namespace detail {
// The current machine's arena as dma_memory() reads it, set whenever the current machine changes (no memory:
// there is none yet, or its arena is empty).
struct DmaView {
    uint64_t base = 0, size = 0;
    uint8_t *memory = nullptr;
};
extern DmaView current_dma;
void *dma_memory_of_platform(uint64_t physical, size_t size);
}  // namespace detail
// Host memory of `size` bytes at a physical address of the arena (what a device model reads), or null
// when the range is not inside the arena. Inline: the cards' rings ask several times a frame.
inline void *dma_memory(uint64_t physical, size_t size) {
    const detail::DmaView &view = detail::current_dma;
    if (view.memory == nullptr) return detail::dma_memory_of_platform(physical, size);
    return physical >= view.base && size <= view.size && physical - view.base <= view.size - size
               ? view.memory + (physical - view.base)
               : nullptr;
}
// `size` bytes from `physical` lie inside one block of the arena that is allocated now.
bool dma_allocated(uint64_t physical, size_t size);

// The kernel-address windows the driver handed out (request 0x801 fn 25/57), still mapped.
size_t kernel_windows();
// Kernel-to-user copies (request 0x801 fn 49) whose source lay outside every mapped window of memory and
// every allocated block: a program that reads past what it mapped.
uint64_t kernel_copy_faults();

// The slot log of the bridge at `location` (its "slot"): "<virtual ms> power off", "<virtual ms> power on",
// "<virtual ms> power indicator blink|on|off", in order. Throws std::out_of_range for a bridge without one.
std::vector<std::string> slot_log(const std::string &location);

// The operating system's network driver.
struct EthtoolRequest {
    std::string interface;
    uint32_t command = 0;  // ETHTOOL_GDRVINFO 3, ETHTOOL_GEEPROM 11, ETHTOOL_SEEPROM 12
    uint32_t magic = 0;    // EEPROM requests: the configuration word (module, transaction bits, device id)
    uint32_t offset = 0;
    uint32_t length = 0;
    int error = 0;         // errno the request failed with, 0 on success
};
// Every SIOCETHTOOL request, in order.
std::vector<EthtoolRequest> ethtool_requests();
// The next `count` SIOCETHTOOL requests with `command` on `interface` fail with `error` (count < 0: all).
void fail_ethtool(const std::string &interface, uint32_t command, int error, int count = 1);
// Binds or unbinds the function's OS driver as a write of its location to the driver's bind/unbind file
// would; returns 0 or the errno the write fails with.
int os_driver_bind(const std::string &location);
int os_driver_unbind(const std::string &location);
// Faults of the OS driver: every unbind write of the function succeeds but the driver keeps it (its
// entries stay); every bind write fails with `bind_error` (0: binding works).
void os_driver_faults(const std::string &location, bool unbind_hangs, int bind_error);
// The interface's IFF_UP flag; false for an interface that does not exist.
bool netdev_up(const std::string &interface);

// How many requests (request number, function id) the simulated kernel driver received since the machine
// was loaded, high-volume ones included (configuration reads are counted, not logged or traced).
uint64_t driver_request_count(unsigned long request, uint64_t function);

}  // namespace sim
