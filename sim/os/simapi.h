// The simulated machine, seen from a test that runs in the same process as the library.
//
// The simulated programs load their machine once, before main, from the file named by VEK_SIM_MACHINE (or
// the embedded default machine). A test process starts the same way and may then replace the machine as
// often as it likes with load_machine(). Everything here acts on the current machine. The PCI functions,
// their device models, DMA memory and the OS network driver have their own API in pci.h.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// A machine that cannot be built. what() is "<machine file>: <key>: <problem>".
class MachineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Replaces the machine with the one described by `json_text` (the machine-file format of sim/README.md).
// Host paths in it are relative to `base_dir`; `source` names the machine in messages. Everything starts
// anew: clock, files, descriptors, mappings, driver, timers, trace and logs. Throws MachineError and keeps
// the current machine when the text is refused.
void load_machine(const std::string &json_text, const std::string &base_dir = ".",
                  const std::string &source = "machine");
// The same, from a machine file (host paths relative to its folder).
void load_machine_file(const std::string &path);
// Replaces the machine with the default one the programs use without VEK_SIM_MACHINE (built on first use).
void load_default_machine();

// The virtual file system. Paths are virtual; symbolic links are followed.
bool file_exists(const std::string &path);
// Contents of a regular or generated file; throws std::runtime_error when there is no such file.
std::string file_contents(const std::string &path);
// Makes or replaces a regular file (mode 0644), with any missing parent directories.
void write_file(const std::string &path, const std::string &contents);

// The events of the trace, in order, formatted as in the trace file (see sim/README.md).
std::vector<std::string> trace();
void clear_trace();

// The simulated kernel driver.
struct DriverStatus {
    bool present = false;   // the module exists (loaded or loadable)
    bool loaded = false;
    bool node = false;      // /dev/vek exists
    unsigned major = 0;
    uint32_t references = 0;
    std::string version;
    uint32_t run_domain = 0;
    std::vector<std::pair<unsigned long, uint64_t>> requests;  // every request: (request number, function id)
    std::vector<unsigned> delete_module_flags;                 // flags of every delete_module call
};
DriverStatus driver();

// Virtual time in nanoseconds (the machine starts at 1 s) and moving it, which fires what falls due.
uint64_t now_ns();
void advance_ns(uint64_t ns);

// Texts passed to syslog, in order, and the arguments of the last openlog.
std::vector<std::string> syslog_lines();
struct SyslogOpen {
    bool open = false;
    std::string ident;
    int option = 0;
    int facility = 0;
};
SyslogOpen syslog_open();

}  // namespace sim
