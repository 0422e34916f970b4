// The simulated machine as a whole: its clock, files, driver, programs, devices, memory mappings, trace
// and logs. There is one current machine; the seam answers every call from it.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <sys/types.h>
#include <vector>

#include "clock.h"
#include "driver.h"
#include "event_runs.h"
#include "machine.h"
#include "block_hooks.h"
#include "device_model.h"
#include "netdriver.h"
#include "nvm.h"
#include "pcibus.h"
#include "programs.h"
#include "slots.h"
#include "simapi.h"
#include "vfs.h"

namespace sim {


// A device window behind a mapping: accesses of 1, 2 or 4 bytes at an offset of the mapped file (for
// /dev/mem the physical address).
class MmioWindow {
public:
    virtual ~MmioWindow() = default;
    virtual uint32_t read(uint64_t offset, unsigned size) = 0;
    virtual void write(uint64_t offset, unsigned size, uint32_t value) = 0;
};

struct Mapping {
    std::string path;     // the mapped file
    uint64_t offset = 0;  // its offset in the file
    size_t length = 0;
    size_t reserved = 0;  // bytes of addresses held: the length in whole pages and a guard page after them
    uintptr_t base = 0;   // the address handed to the program
    std::shared_ptr<MmioWindow> window;  // null: nothing answers (reads all ones, writes dropped)
};

struct SyslogRecord {
    int priority = 0;
    std::string text;
};

class Platform {
public:
    // Builds the machine; throws MachineError when a file it names cannot be used.
    explicit Platform(const MachineConfig &machine);
    ~Platform();
    Platform(const Platform &) = delete;
    Platform &operator=(const Platform &) = delete;

    MachineConfig config;
    Clock clock;
    Vfs vfs;
    Driver driver;
    Programs programs;
    NvmStore nvms;
    std::vector<std::unique_ptr<Device>> devices;
    std::unique_ptr<PciSystem> pci;  // the functions' configuration spaces, BARs, DMA memory, driver answers
    std::unique_ptr<NetDriver> net;  // sysfs and the operating system's network driver
    std::unique_ptr<Slots> slots;    // PCI Express slots below bridges
    std::vector<std::string> kernel_log;
    // ---- wire (sim/blocks/wire.h): the wire end of every function, made before the cards that attach to them
    std::vector<std::unique_ptr<FunctionPart>> wires;
    // ---- end of wire

    // Chooses the window behind a new mapping; device models set it. Unset or null: no window.
    std::function<std::shared_ptr<MmioWindow>(const Mapping &)> window_for;

    void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset);
    int munmap(void *address, size_t length);
    // The mapping that holds `size` bytes at `address`; aborts with a message naming `what` when none does,
    // for the library never touches memory it did not map.
    const Mapping &mapping_at(const volatile void *address, size_t size, const char *what) const;
    const std::map<uintptr_t, Mapping> &mappings() const { return mappings_; }

    // The problems of every function's access log, one line each ("<location>: <line>"; a card's functions share
    // one log, and a line is named once, by the first of them); empty when no access broke a rule.
    std::vector<std::string> access_log_problems() const;
    // Writes them to the machine's "access_log_verdict" file (when it names one). Called while the machine is
    // the current one: before another replaces it, and when the process ends.
    void write_access_log_verdict() const;

    // Appends an event to the trace (and to the trace file when the machine has one).
    void trace(std::string_view event);
    // The same by a name that trace_name() gave: for events a program sends by the million.
    uint32_t trace_name(std::string_view event);
    void trace(uint32_t name) {
        if (config.keep_trace) trace_runs_.add(name);
        if (trace_file_ != nullptr) trace_to_file(name);
    }
    // trace(name) when it is only a step of the trace's runs (or there are no runs to keep) and there is no trace
    // file; false (nothing added) otherwise.
    bool trace_step(uint32_t name) {
        return trace_file_ == nullptr && (!config.keep_trace || trace_runs_.step(name));
    }
    std::vector<std::string> trace_events() const;
    // The events go; their names stay, for callers keep the names trace_name() gave.
    void clear_trace() { trace_runs_.clear(); }

    SyslogOpen syslog_open;
    std::vector<SyslogRecord> syslog_records;

    // /proc/devices as it reads now.
    std::string proc_devices() const;

private:
    void trace_to_file(uint32_t name);
    void build_files();
    void build_devices();

    struct CloseFile {
        void operator()(std::FILE *file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, CloseFile> trace_file_;
    // The events in order, each distinct text kept once and named by its number, the numbers as runs.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::vector<std::string> trace_names_;
    std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> trace_ids_;
    EventRuns trace_runs_;
    std::map<uintptr_t, Mapping> mappings_;
    // The mapping mapping_at() found last: a polling loop reads one register millions of times.
    mutable const Mapping *last_mapping_ = nullptr;
};

namespace detail {
extern Platform *current_platform;
Platform &load_platform();
// A driver request made before any machine is loaded: loads it, then answers.
[[gnu::noinline, gnu::cold]] int ioctl_loading(int fd, unsigned long request, void *argument);
}  // namespace detail

// The current machine. On first use it is loaded from VEK_SIM_MACHINE (or the default machine); a machine
// that is refused then ends the process with status 2 and the message on standard error. Inline: every seam
// call asks for it.
inline Platform &platform() {
    return detail::current_platform != nullptr ? *detail::current_platform : detail::load_platform();
}
// Reads and parses a machine file (host paths relative to its folder); throws MachineError.
MachineConfig read_machine_file(const std::string &path);
// Makes `machine` the current one.
void set_platform(std::unique_ptr<Platform> machine);
// Ends the current machine; the built-in default machine (whatever VEK_SIM_MACHINE says) is built on next use.
void set_default_platform_pending();

}  // namespace sim
