/*
 * Builds a simulated machine from its configuration and stands in for the system calls that map
 * its memory. The constructor makes the files, the wires, the devices and then the PCI system that
 * joins them, in that order because later steps use earlier ones. mmap() reserves host addresses,
 * backs them with real memory or leaves them to a window, and records a Mapping that munmap() and
 * mapping_at() find again by address. Events are traced as numbers that stand for stored strings.
 * The functions at the end keep one current machine per process, built on first use or put in
 * place by set_platform().
 */
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/mman.h>
#include <unistd.h>

#include "pci.h"
#include "physmem.h"

namespace sim {

namespace {

constexpr unsigned MEM_MAJOR = 1;
constexpr unsigned MEM_MINOR = 1;
constexpr unsigned NULL_MINOR = 3;
constexpr unsigned KMSG_MINOR = 11;

// Lets each refusal in Platform::mmap() set errno and return in a single statement, as the real
// call reports failure.
void *failed_map(int error) {
    errno = error;
    return MAP_FAILED;
}

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

}  // namespace

Platform::Platform(const MachineConfig &machine)
    : config(machine), driver(*this, machine), programs(*this), kernel_log(machine.kernel_log) {
    if (!config.trace.empty()) {
        // Opened for appending, so a further machine with the same trace path adds to the file
        // instead of erasing it.
        trace_file_.reset(std::fopen(config.trace.c_str(), "ae"));
        if (trace_file_ == nullptr) {
            throw MachineError(config.source + ": trace: cannot write " + config.trace + ": " + std::strerror(errno));
        }
    }
    if (!config.access_log_verdict.empty()) {
        // Until the machine ends the file says so: a program that dies leaves no empty verdict behind.
        std::FILE *file = std::fopen(config.access_log_verdict.c_str(), "we");
        if (file == nullptr) {
            throw MachineError(config.source + ": access_log_verdict: cannot write " + config.access_log_verdict + ": " +
                               std::strerror(errno));
        }
        std::fputs("no verdict: the machine has not ended\n", file);
        std::fclose(file);
        // A function-local static, so the exit handler is registered once per process however many
        // machines are built. The handler looks up the machine that is current at exit, which need
        // not be this one.
        static const bool registered = [] {
            return std::atexit([] {
                if (detail::current_platform != nullptr) detail::current_platform->write_access_log_verdict();
            }) == 0;
        }();
        (void)registered;
    }
    build_files();
    // ---- wire: one end per function, before the cards attach to theirs
    for (size_t i = 0; i < config.functions.size(); ++i) {
        // make_wire_end() reports plain runtime errors; they are reworded here to name the
        // function's place in the machine file.
        try {
            wires.push_back(make_wire_end(config.functions[i], clock));
        } catch (const std::runtime_error &error) {
            throw MachineError(config.source + ": functions[" + std::to_string(i) + "].wire: " + error.what());
        }
    }
    // ---- end of wire
    build_devices();
    try {
        pci = std::make_unique<PciSystem>(*this, config);
    } catch (const std::runtime_error &error) {
        // MachineErrors pass through unchanged, as those from the overlap checks already name
        // their key. Other runtime errors are reported under dma_memory.
        if (dynamic_cast<const MachineError *>(&error) != nullptr) throw;
        throw MachineError(config.source + ": dma_memory: " + error.what());
    }
    pci->attach(devices, driver);
    slots = std::make_unique<Slots>(*this, *pci);
    net = std::make_unique<NetDriver>(*this, *pci);
}

Platform::~Platform() {
    // Unmaps the reserved size, not the mapped length, so that the guard pages go too.
    for (const auto &[base, mapping] : mappings_) ::munmap(reinterpret_cast<void *>(base), mapping.reserved);
}

std::string Platform::proc_devices() const {
    std::vector<std::pair<unsigned, std::string>> lines = {
        {1, "mem"},    {4, "/dev/vc/0"}, {4, "tty"},  {5, "/dev/tty"}, {5, "/dev/console"},  {5, "/dev/ptmx"},
        {7, "vcs"},    {10, "misc"},     {13, "input"}, {29, "fb"},  {128, "ptm"},          {136, "pts"},
        {180, "usb"},  {189, "usb_device"}, {226, "drm"}};
    if (driver.loaded()) {
        // Keeps the list sorted by major and puts the driver after entries with the same number:
        // major 180 lands between usb and usb_device.
        auto at = std::upper_bound(lines.begin(), lines.end(), driver.major(),
                                   [](unsigned major, const auto &entry) { return major < entry.first; });
        lines.insert(at, {driver.major(), "vek"});
    }
    std::string text = "Character devices:\n";
    for (const auto &[major, name] : lines) {
        char line[96];
        std::snprintf(line, sizeof line, "%3u %s\n", major, name.c_str());
        text += line;
    }
    text += "\nBlock devices:\n  8 sd\n";
    return text;
}

void Platform::build_files() {
    for (const char *dir : {"/dev", "/proc", "/tmp", "/var/log"}) vfs.add_directory(dir);

    auto proc = std::make_shared<FileOps>();
    proc->open = [this](OpenFile &file) {
        // The text is made anew at each open, so it shows whether the driver was loaded at that
        // moment.
        file.snapshot = proc_devices();
        return 0;
    };
    vfs.add_special("/proc/devices", proc, 0444);

    vfs.add_directory("/sbin");
    for (const std::string &program : config.module_programs) {
        // The literal is split because a hex escape takes every hex digit that follows: in one
        // piece, the E would be read as part of the \x7f escape.
        vfs.add_file("/sbin/" + program, std::string("\x7f" "ELF", 4), 0755);
    }
    if (config.driver != DriverState::Absent) {
        vfs.add_file("/lib/modules/" + config.kernel_release + "/kernel/drivers/net/" + Driver::MODULE_NAME + ".ko",
                     std::string("\x7f" "ELF", 4));
    }
    if (config.driver_node) vfs.add_char_device("/dev/vek", config.driver_major, 0, 0600);

    auto null = std::make_shared<FileOps>();
    null->read = [](OpenFile &, void *, size_t) -> ssize_t { return 0; };
    null->write = [](OpenFile &, const void *, size_t count) { return static_cast<ssize_t>(count); };
    vfs.register_char_device(MEM_MAJOR, NULL_MINOR, null);
    vfs.add_char_device("/dev/null", MEM_MAJOR, NULL_MINOR, 0666);

    // The kernel log: one record per read, never blocking at the end.
    auto kmsg = std::make_shared<FileOps>();
    kmsg->seekable = false;
    kmsg->read = [this](OpenFile &file, void *buffer, size_t count) -> ssize_t {
        // The position belongs to the open file, so each reader walks the log from its own place.
        // At the end it fails with EAGAIN, and a later read succeeds once a record has been added.
        if (file.record >= kernel_log.size()) {
            errno = EAGAIN;
            return -1;
        }
        std::string record = kernel_log[file.record] + "\n";
        // A record is never cut. The position stays put, so a retry with a larger buffer gets the
        // same record.
        if (count < record.size()) {
            errno = EINVAL;
            return -1;
        }
        std::memcpy(buffer, record.data(), record.size());
        ++file.record;
        return static_cast<ssize_t>(record.size());
    };
    kmsg->write = [this](OpenFile &, const void *buffer, size_t count) {
        std::string line(static_cast<const char *>(buffer), count);
        // Reading adds a newline to every record, so one trailing newline is dropped here;
        // otherwise a written line would come back with two. The full count is still returned.
        if (!line.empty() && line.back() == '\n') line.pop_back();
        kernel_log.push_back(line);
        return static_cast<ssize_t>(count);
    };
    vfs.register_char_device(MEM_MAJOR, KMSG_MINOR, kmsg);
    vfs.add_char_device("/dev/kmsg", MEM_MAJOR, KMSG_MINOR, 0644);

    if (config.map_memory) {
        auto mem = std::make_shared<FileOps>();
        // There are no read or write handlers: this device exists to be mapped, and the mappable
        // flag is what lets Platform::mmap() accept it.
        mem->seekable = false;
        mem->mappable = true;
        vfs.register_char_device(MEM_MAJOR, MEM_MINOR, mem);
        vfs.add_char_device("/dev/mem", MEM_MAJOR, MEM_MINOR, 0640);
    }

    if (config.has_efi_systab) {
        for (const char *dir : {"/sys", "/sys/firmware", "/sys/firmware/efi"}) vfs.add_directory(dir);
        vfs.add_file("/sys/firmware/efi/systab", config.efi_systab, 0400);
    }
    for (const auto &[path, error] : config.fs_faults) vfs.set_fault(path, error);
    for (const auto &[path, host] : config.exports) {
        std::filesystem::path folder = std::filesystem::path(host).parent_path();
        std::error_code ignored;
        // A bare file name such as out.bin has an empty parent and passes, as it lies in the
        // working directory. The error_code overload makes a failed lookup count as a missing
        // folder instead of throwing.
        if (!folder.empty() && !std::filesystem::is_directory(folder, ignored)) {
            throw MachineError(config.source + ": export[\"" + path + "\"]: no folder " + folder.string() +
                               " for " + host);
        }
        vfs.set_export(path, host);
    }
}

// Adds exactly one device per configured function or throws, so devices, wires and
// config.functions share their indexes. The models are created before the PCI system exists, so
// pci is still null while create() runs.
void Platform::build_devices() {
    for (size_t i = 0; i < config.functions.size(); ++i) {
        const FunctionConfig &function = config.functions[i];
        std::string key = config.source + ": functions[" + std::to_string(i) + "]";
        std::shared_ptr<Nvm> nvm;
        if (!function.nvm_path.empty()) {
            try {
                // Without a path the pointer stays null, and the model is created with no Nvm.
                nvm = nvms.open(function.nvm_path);
            } catch (const std::runtime_error &error) {
                throw MachineError(key + ".nvm: " + error.what());
            }
        }
        const ModelDefinition *model = find_model(function.model);
        if (model == nullptr) throw MachineError(key + ".model: unknown model \"" + function.model + "\"");
        try {
            devices.push_back(model->create(*this, function, nvm));
        } catch (const FunctionError &error) {
            throw MachineError(key + "." + error.key() + ": " + error.problem());
        }
    }
}

// The address hint is ignored. Failures set errno and return MAP_FAILED, and once addresses are
// reserved each failing path must release them.
void *Platform::mmap(void *, size_t length, int protection, int flags, int fd, off_t offset) {
    OpenFile *file = vfs.descriptor(fd);
    if (file == nullptr) return failed_map(EBADF);
    long page = ::sysconf(_SC_PAGESIZE);
    if (length == 0 || offset < 0 || offset % page != 0) return failed_map(EINVAL);
    int sharing = flags & (MAP_SHARED | MAP_PRIVATE);
    // Exactly one of the two flags must be set; neither or both is refused.
    if (sharing != MAP_SHARED && sharing != MAP_PRIVATE) return failed_map(EINVAL);
    if (file->ops == nullptr || !file->ops->mappable) return failed_map(ENODEV);
    if (!file->readable()) return failed_map(EACCES);
    // Only a shared writable mapping needs a descriptor open for writing. Writes to a private one
    // stay in the mapping, so it needs read access alone.
    if (sharing == MAP_SHARED && (protection & PROT_WRITE) != 0 && !file->writable()) return failed_map(EACCES);

    // Reserve the addresses so that no mapping, real or simulated, can ever get them too; the guard page
    // after them catches a read past the end of a mapping of memory.
    size_t held = (length + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page) +
                  static_cast<size_t>(page);
    // PROT_NONE makes a direct access fault. Device regions stay that way, so they can be reached
    // only through their window.
    void *reserved = ::mmap(nullptr, held, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) return failed_map(ENOMEM);
    Mapping mapping;
    mapping.path = file->path;
    mapping.offset = static_cast<uint64_t>(offset);
    mapping.length = length;
    mapping.reserved = held;
    mapping.base = reinterpret_cast<uintptr_t>(reserved);
    trace("mmap " + mapping.path + " " + std::to_string(length) + " " + hex(mapping.offset));
    // Physical memory: the DMA arena is real memory shared with the devices, BARs are device windows.
    switch (pci->classify(mapping.offset, length)) {
        case PciSystem::Region::Invalid:
            ::munmap(reserved, held);
            return failed_map(EINVAL);
        case PciSystem::Region::Arena: {
            // Execute permission is dropped; only read and write pass on to the real mapping.
            int access = protection & (PROT_READ | PROT_WRITE);
            off_t at = static_cast<off_t>(mapping.offset - pci->arena().base());
            // MAP_FIXED replaces the reserved pages in place. Only length is mapped, so the guard
            // page after it stays inaccessible.
            if (::mmap(reserved, length, access, MAP_SHARED | MAP_FIXED, pci->arena().memory_file(), at) == MAP_FAILED) {
                ::munmap(reserved, held);
                return failed_map(ENOMEM);
            }
            mapping.window = pci->arena_window();
            break;
        }
        case PciSystem::Region::Device: mapping.window = pci->device_window(); break;
        case PciSystem::Region::Physical: {
            // Read-only RAM: a private mapping, so that a write changes only the mapping, never the memory.
            const PhysicalMemory::Chunk *chunk = pci->physical_memory().prepare(mapping.offset, length);
            int access = protection & (PROT_READ | PROT_WRITE);
            off_t at = static_cast<off_t>(mapping.offset - chunk->start);
            if (::mmap(reserved, length, access, MAP_PRIVATE | MAP_FIXED, chunk->fd, at) == MAP_FAILED) {
                ::munmap(reserved, held);
                return failed_map(ENOMEM);
            }
            mapping.window = pci->physical_memory().window();
            break;
        }
    }
    // The hook runs last, with the mapping's other fields complete, so it can replace whichever
    // window was chosen above.
    if (window_for) mapping.window = window_for(mapping);
    mappings_.emplace(mapping.base, std::move(mapping));
    return reserved;
}

// Takes only the base address of a mapping and releases all of it. The length is merely checked
// for zero, so a shorter one does not leave a part mapped.
int Platform::munmap(void *address, size_t length) {
    auto found = mappings_.find(reinterpret_cast<uintptr_t>(address));
    if (found == mappings_.end() || length == 0) {
        errno = EINVAL;
        return -1;
    }
    trace("munmap " + found->second.path + " " + std::to_string(found->second.length) + " " + hex(found->second.offset));
    ::munmap(address, found->second.reserved);
    // The cached pointer refers into mappings_ and would dangle after the erase.
    if (last_mapping_ == &found->second) last_mapping_ = nullptr;
    mappings_.erase(found);
    return 0;
}

// Finds the mapping that holds the whole access, trying the one used last before searching. It
// does not return on failure: an access outside every mapping ends the process with a message.
const Mapping &Platform::mapping_at(const volatile void *address, size_t size, const char *what) const {
    uintptr_t at = reinterpret_cast<uintptr_t>(address);
    if (const Mapping *last = last_mapping_; last != nullptr && at >= last->base && at + size <= last->base + last->length) {
        return *last;
    }
    // Mappings do not overlap, so only the last one starting at or before the address can hold it;
    // that is the one just before upper_bound's result.
    auto after = mappings_.upper_bound(at);
    if (after != mappings_.begin()) {
        const Mapping &mapping = std::prev(after)->second;
        // Measured against the requested length, not the pages behind it: with length 5000, a
        // 4-byte access at offset 4998 ends at 5002 and is refused.
        if (at + size <= mapping.base + mapping.length) {
            last_mapping_ = &mapping;
            return mapping;
        }
    }
    std::fprintf(stderr, "vek-sim: %s of %zu bytes at %p: not in memory mapped from a device\n", what, size,
                 const_cast<const void *>(address));
    std::fflush(stderr);
    std::abort();
}

std::vector<std::string> Platform::trace_events() const {
    std::vector<std::string> events;
    events.reserve(trace_runs_.size());
    trace_runs_.for_each([&](uint32_t name) { events.push_back(trace_names_[name]); });
    return events;
}

// Gives each distinct text one number, its index in trace_names_. The number is taken from the
// size before the text is appended, so the two containers must grow together: the first event gets
// 0, the second 1.
uint32_t Platform::trace_name(std::string_view event) {
    auto found = trace_ids_.find(event);
    if (found == trace_ids_.end()) {
        found = trace_ids_.emplace(std::string(event), static_cast<uint32_t>(trace_names_.size())).first;
        trace_names_.emplace_back(event);
    }
    return found->second;
}

void Platform::trace(std::string_view event) { trace(trace_name(event)); }

// The trace file must be open. Flushing after each event keeps the trace complete up to the last
// event even when the process aborts, as mapping_at() does.
void Platform::trace_to_file(uint32_t name) {
    const std::string &event = trace_names_[name];
    std::fwrite(event.data(), 1, event.size(), trace_file_.get());
    std::fputc('\n', trace_file_.get());
    std::fflush(trace_file_.get());
}

std::vector<std::string> Platform::access_log_problems() const {
    std::vector<std::string> problems;
    std::set<std::string> named;
    for (const FunctionConfig &function : config.functions) {
        const ModelDefinition *model = find_model(function.model);
        if (model == nullptr || !model->log_problems) continue;
        for (const std::string &line : model->log_problems(function.location)) {
            // A line reported for several functions is kept once, under the location of the first,
            // so functions that share a log do not repeat its problems.
            if (named.insert(line).second) problems.push_back(function.location + ": " + line);
        }
    }
    return problems;
}

// Replaces the placeholder written by the constructor. An empty file means that no problems were
// found. Exceptions become a line of text because this also runs as an exit handler, where one
// that escaped would terminate the process.
void Platform::write_access_log_verdict() const {
    if (config.access_log_verdict.empty()) return;
    std::string text;
    try {
        for (const std::string &line : access_log_problems()) text += line + "\n";
    } catch (const std::exception &error) {
        text = std::string("no verdict: ") + error.what() + "\n";
    }
    std::FILE *file = std::fopen(config.access_log_verdict.c_str(), "we");
    if (file == nullptr) {
        std::fprintf(stderr, "vek-sim: cannot write %s: %s\n", config.access_log_verdict.c_str(), std::strerror(errno));
        return;
    }
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

Platform *detail::current_platform = nullptr;

namespace {

Platform *&current = detail::current_platform;
// The next machine built on first use is the built-in one (a test put the default machine back).
bool built_in_next = false;

// After the current machine changed: what dma_memory() reads.
void note_current_machine() {
    // Cleared first, so that a missing machine or an empty arena does not leave the previous
    // machine's pointers in place.
    detail::current_dma = {};
    if (current == nullptr || current->pci == nullptr) return;
    const DmaMemory &arena = current->pci->arena();
    if (arena.size() != 0) detail::current_dma = {arena.base(), arena.size(), arena.host(arena.base())};
}

MachineConfig machine_file(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw MachineError(path + ": cannot read: " + std::strerror(errno));
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt a read before any data arrives; that is no error, so the read is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved because close() may change errno before the message is made.
            int error = errno;
            ::close(fd);
            throw MachineError(path + ": cannot read: " + std::strerror(error));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // A bare file name has no parent, so its folder is given as the current directory.
    std::string folder = std::filesystem::path(path).parent_path().string();
    return parse_machine(text, folder.empty() ? "." : folder, path);
}

}  // namespace

// Builds the machine on the first call and returns the same one until set_platform() changes it.
// It is held by a plain pointer and not freed at exit, so the exit handler can still write its
// verdict.
Platform &detail::load_platform() {
    if (current == nullptr) {
        try {
            const char *path = std::getenv("VEK_SIM_MACHINE");
            // A pending default machine takes precedence over the environment variable.
            if (path != nullptr && !built_in_next) {
                if (*path == '\0') throw MachineError("VEK_SIM_MACHINE is set but empty");
                current = new Platform(machine_file(path));
            } else {
                current = new Platform(parse_machine(default_machine_json(), ".", "default machine"));
            }
            note_current_machine();
        } catch (const MachineError &error) {
            std::fprintf(stderr, "vek-sim: %s\n", error.what());
            std::fflush(stderr);
            // Ends at once, without exit handlers or static destructors, which is why stderr is
            // flushed by hand.
            std::_Exit(2);
        }
    }
    return *current;
}

// Takes ownership of the machine. Null is allowed and leaves none current, so the next
// load_platform() builds one.
void set_platform(std::unique_ptr<Platform> machine) {
    Platform *previous = current;
    // The machine's verdict while it is still the current one, whose functions its models look up.
    if (previous != nullptr) previous->write_access_log_verdict();
    current = machine.release();
    note_current_machine();
    // After a plain set_platform(nullptr), the next machine follows the environment variable
    // again.
    built_in_next = false;
    // Deleted only after the switch, so that neither the current pointer nor the DMA record refers
    // to a machine being destroyed.
    delete previous;
}

void set_default_platform_pending() {
    // Building the default machine costs more than most tests that put it back: it waits until someone asks.
    set_platform(nullptr);
    // Must follow set_platform(), which clears the flag.
    built_in_next = true;
}

// Only parses the file: the current machine is left alone, and a file that cannot be read throws a
// MachineError instead of ending the process.
MachineConfig read_machine_file(const std::string &path) { return machine_file(path); }

}  // namespace sim
