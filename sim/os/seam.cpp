// The system-call seam on the simulated platform: every call is answered by the current machine.
#include "veksys.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform.h"

namespace {

// Every call but a clock read: the next clock read does not move time.
sim::Platform &enter() {
    sim::Platform &machine = sim::platform();
    // Noted before the operation itself runs, so a call that then fails has counted too.
    machine.clock.note_call();
    return machine;
}

// The process's own standard streams stay real, so that anything written there is seen.
bool standard_stream(int fd) { return fd >= 0 && fd <= 2; }

template <typename T>
T mmio_read(const volatile void *address, const char *what) {
    // mapping_at() aborts unless one mapping holds all sizeof(T) bytes, so the reference is valid
    // here and an access that runs past the end of a mapping never reaches a window.
    const sim::Mapping &mapping = enter().mapping_at(address, sizeof(T), what);
    // ~ works on an int for the narrower types, so the cast cuts the result back to the width
    // read: 0xFF, 0xFFFF or 0xFFFFFFFF.
    if (mapping.window == nullptr) return static_cast<T>(~T{0});
    // Windows count from the start of the mapped file, not of the mapping: with a mapping offset
    // of 0x1000, the address base + 0x24 gives 0x1024.
    uint64_t offset = mapping.offset + (reinterpret_cast<uintptr_t>(address) - mapping.base);
    return static_cast<T>(mapping.window->read(offset, sizeof(T)));
}

template <typename T>
void mmio_write(volatile void *address, T value, const char *what) {
    // The lookup comes before the window test: a write into a mapping without a window is dropped,
    // but one outside every mapping still aborts.
    const sim::Mapping &mapping = enter().mapping_at(address, sizeof(T), what);
    if (mapping.window == nullptr) return;
    uint64_t offset = mapping.offset + (reinterpret_cast<uintptr_t>(address) - mapping.base);
    mapping.window->write(offset, sizeof(T), value);
}

// A machine file is loaded before main runs, so a refused one ends the program before it prints. The built-in
// machine cannot be refused: it is built on first use, and a process that loads a machine of its own (every test
// program) never builds it.
struct LoadAtStart {
    LoadAtStart() {
        if (std::getenv("VEK_SIM_MACHINE") != nullptr) sim::platform();
    }
} load_at_start;

void copy_field(char *field, size_t size, const std::string &text) {
    // Clearing the whole field first and copying at most size - 1 bytes keeps the last byte zero,
    // so the text always ends. A 70-character name in a 65-byte field keeps its first 64
    // characters. The size must be at least 1, or size - 1 wraps around.
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

// The driver requests (veksys::ioctl, request_path.cpp) load the machine, the first time, out of line: nothing is
// then kept across a call on the way to the driver.
int sim::detail::ioctl_loading(int fd, unsigned long request, void *argument) {
    // enter() both loads the machine and notes the call, so the first request counts once, like
    // those veksys::ioctl() passes on itself.
    return enter().vfs.ioctl(fd, request, argument);
}

namespace veksys {

int uname(struct utsname *name) {
    sim::Platform &machine = enter();
    if (name == nullptr) {
        errno = EFAULT;
        return -1;
    }
    copy_field(name->sysname, sizeof name->sysname, "Linux");
    copy_field(name->nodename, sizeof name->nodename, machine.config.hostname);
    copy_field(name->release, sizeof name->release, machine.config.kernel_release);
    copy_field(name->version, sizeof name->version, "#1 SMP");
    copy_field(name->machine, sizeof name->machine, machine.config.machine);
#ifdef _GNU_SOURCE
    // The C library gives the field this name only under _GNU_SOURCE.
    copy_field(name->domainname, sizeof name->domainname, "(none)");
#endif
    return 0;
}

// The user comes from the machine's configuration, whoever really runs the process.
uid_t getuid() { return enter().config.uid; }

const char *getenv(const char *name) {
    // Called only for its effect on the machine; the value below comes from the process's real
    // environment.
    enter();
    return std::getenv(name);
}

int open(const char *path, int flags, mode_t mode) { return enter().vfs.open(path, flags, mode); }
int close(int fd) { return enter().vfs.close(fd); }

ssize_t read(int fd, void *buffer, size_t count) {
    sim::Platform &machine = enter();
    // Of the calls that take a descriptor, only read() and write() make this exception; close(),
    // lseek(), pread() and the others hand 0 to 2 to the simulated files.
    return standard_stream(fd) ? ::read(fd, buffer, count) : machine.vfs.read(fd, buffer, count);
}

ssize_t write(int fd, const void *buffer, size_t count) {
    sim::Platform &machine = enter();
    return standard_stream(fd) ? ::write(fd, buffer, count) : machine.vfs.write(fd, buffer, count);
}

ssize_t pread(int fd, void *buffer, size_t count, off_t offset) { return enter().vfs.pread(fd, buffer, count, offset); }
ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset) {
    return enter().vfs.pwrite(fd, buffer, count, offset);
}
off_t lseek(int fd, off_t offset, int whence) { return enter().vfs.lseek(fd, offset, whence); }
int access(const char *path, int mode) { return enter().vfs.access(path, mode); }

int unlink(const char *path) {
    sim::Platform &machine = enter();
    // Traced before the attempt, so the trace shows failed removals too. A null path cannot be
    // appended to a string and is left for the file system to answer.
    if (path != nullptr) machine.trace(std::string("unlink ") + path);
    return machine.vfs.unlink(path);
}

int mknod(const char *path, mode_t mode, dev_t device) {
    sim::Platform &machine = enter();
    if (path != nullptr) {
        // Two 10-digit numbers, the type, the mode, the spaces and the terminator take 29 bytes at
        // most; the path, of any length, is joined outside this buffer.
        char event[64];
        // The mask drops the file type from the mode: S_IFCHR | 0666 with major 240 and minor 0
        // gives " c 240 0 0666".
        std::snprintf(event, sizeof event, " %c %u %u %04o", S_ISCHR(mode) ? 'c' : '?', major(device), minor(device),
                      static_cast<unsigned>(mode & 0777));
        machine.trace(std::string("mknod ") + path + event);
    }
    return machine.vfs.mknod(path, mode, device);
}

ssize_t readlink(const char *path, char *buffer, size_t size) { return enter().vfs.readlink(path, buffer, size); }
int list_directory(const char *path, std::vector<std::string> &names) { return enter().vfs.list_directory(path, names); }

// ioctl: request_path.cpp.
int socket(int domain, int type, int protocol) { return enter().vfs.socket(domain, type, protocol); }

void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
    return enter().mmap(address, length, protection, flags, fd, offset);
}
int munmap(void *address, size_t length) { return enter().munmap(address, length); }

uint8_t mmio_read8(const volatile void *address) { return mmio_read<uint8_t>(address, "mmio_read8"); }
uint16_t mmio_read16(const volatile void *address) { return mmio_read<uint16_t>(address, "mmio_read16"); }
uint32_t mmio_read32(const volatile void *address) { return mmio_read<uint32_t>(address, "mmio_read32"); }
void mmio_write8(volatile void *address, uint8_t value) { mmio_write<uint8_t>(address, value, "mmio_write8"); }
void mmio_write16(volatile void *address, uint16_t value) { mmio_write<uint16_t>(address, value, "mmio_write16"); }
void mmio_write32(volatile void *address, uint32_t value) { mmio_write<uint32_t>(address, value, "mmio_write32"); }

int delete_module(const char *name, unsigned int flags) { return enter().driver.delete_module(name, flags); }
int run_program(const char *path, const char *const argv[]) { return enter().programs.run(path, argv); }

int clock_gettime(clockid_t clock, struct timespec *time) {
    // Not enter(): noting a call here would keep this very read from moving time. The two refusals
    // below read no clock, so they note the call themselves.
    sim::Platform &machine = sim::platform();
    switch (clock) {
        case CLOCK_REALTIME:
        case CLOCK_MONOTONIC:
        case CLOCK_MONOTONIC_RAW:
        case CLOCK_BOOTTIME:
        case CLOCK_REALTIME_COARSE:
        // All the accepted clocks share the machine's one virtual time, so their readings can be
        // compared with each other.
        case CLOCK_MONOTONIC_COARSE: break;
        default:
            machine.clock.note_call();
            errno = EINVAL;
            return -1;
    }
    if (time == nullptr) {
        machine.clock.note_call();
        errno = EFAULT;
        return -1;
    }
    uint64_t now = machine.clock.read();
    // A reading of 1'500'000'000 becomes 1 s and 500'000'000 ns, so tv_nsec stays below one
    // second.
    time->tv_sec = static_cast<time_t>(now / 1'000'000'000);
    time->tv_nsec = static_cast<long>(now % 1'000'000'000);
    return 0;
}

int setitimer(int which, const struct itimerval *value, struct itimerval *old) {
    return enter().clock.setitimer(which, value, old);
}

sighandler_t signal(int number, sighandler_t handler) {
    sim::Platform &machine = enter();
    // setitimer() arms its timers on the machine's clock, so the alarm handler must be held there
    // too. Handlers of other signals are installed in the real process.
    if (number == SIGALRM) return machine.clock.signal_alarm(handler);
    return ::signal(number, handler);
}

long sysconf(int name) {
    sim::Platform &machine = enter();
    // The machine's logical CPUs when its file gives them.
    if ((name == _SC_NPROCESSORS_CONF || name == _SC_NPROCESSORS_ONLN) && machine.config.cpus != 0) {
        return static_cast<long>(machine.config.cpus);
    }
    // Other names, and the CPU counts when the configuration has 0, get the host's real answer.
    return ::sysconf(name);
}

void openlog(const char *ident, int option, int facility) {
    sim::Platform &machine = enter();
    // Replaces the whole record, so only the latest openlog() can be seen; a null ident is kept as
    // an empty one.
    machine.syslog_open = {true, ident != nullptr ? ident : "", option, facility};
}

void syslog(int priority, const char *text) {
    sim::Platform &machine = enter();
    std::string line = text != nullptr ? text : "(null)";
    // The record keeps the priority, while the trace event below carries the text alone.
    machine.syslog_records.push_back({priority, line});
    machine.trace("syslog " + line);
}

// Clears only the flag: ident, option and facility of the last openlog() stay readable.
void closelog() { enter().syslog_open.open = false; }

}  // namespace veksys
