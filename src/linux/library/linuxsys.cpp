// The system-call seam on Linux: every call forwards to the C library.
#include "veksys.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace veksys {

// Passes operating-system requests straight to the C library and hands back its results, with
// errno as the call left it. The leading :: matters: inside the namespace the bare name would find
// the wrapper itself and recurse. A few functions do more than forward: the directory listing, the
// device-memory accesses, the module removal and the program launch. The wrappers keep no state of
// their own, so the order of calls is whatever the underlying system calls require.
int uname(struct utsname *name) { return ::uname(name); }
uid_t getuid() { return ::getuid(); }
const char *getenv(const char *name) { return ::getenv(name); }

int open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int close(int fd) { return ::close(fd); }
ssize_t read(int fd, void *buffer, size_t count) { return ::read(fd, buffer, count); }
ssize_t write(int fd, const void *buffer, size_t count) { return ::write(fd, buffer, count); }
ssize_t pread(int fd, void *buffer, size_t count, off_t offset) { return ::pread(fd, buffer, count, offset); }
ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset) {
    return ::pwrite(fd, buffer, count, offset);
}
off_t lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int access(const char *path, int mode) { return ::access(path, mode); }
int unlink(const char *path) { return ::unlink(path); }
int mknod(const char *path, mode_t mode, dev_t device) { return ::mknod(path, mode, device); }
ssize_t readlink(const char *path, char *buffer, size_t size) { return ::readlink(path, buffer, size); }

// The list is cleared before the directory is opened, so a failed open leaves it empty rather than
// holding old names.
int list_directory(const char *path, std::vector<std::string> &names) {
    names.clear();
    DIR *directory = ::opendir(path);
    if (directory == nullptr) return -1;
    while (struct dirent *entry = ::readdir(directory)) {
        std::string name = entry->d_name;
        // Only the two exact names are dropped; a hidden entry such as ".config" is kept.
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(directory);
    return 0;
}

int ioctl(int fd, unsigned long request, void *argument) { return ::ioctl(fd, request, argument); }
int socket(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }

// Failure is MAP_FAILED, not a null pointer, so callers must compare against that.
void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
    return ::mmap(address, length, protection, flags, fd, offset);
}
int munmap(void *address, size_t length) { return ::munmap(address, length); }

// The volatile access makes the compiler emit each load or store at its stated width, without
// merging or dropping it. The address must be aligned to that width.
uint8_t mmio_read8(const volatile void *address) { return *static_cast<const volatile uint8_t *>(address); }
uint16_t mmio_read16(const volatile void *address) { return *static_cast<const volatile uint16_t *>(address); }
uint32_t mmio_read32(const volatile void *address) { return *static_cast<const volatile uint32_t *>(address); }
void mmio_write8(volatile void *address, uint8_t value) { *static_cast<volatile uint8_t *>(address) = value; }
void mmio_write16(volatile void *address, uint16_t value) { *static_cast<volatile uint16_t *>(address) = value; }
void mmio_write32(volatile void *address, uint32_t value) { *static_cast<volatile uint32_t *>(address) = value; }

// Goes through the raw system call, which still reports failure as -1 with errno set; the cast
// only narrows its long result.
int delete_module(const char *name, unsigned int flags) { return static_cast<int>(::syscall(SYS_delete_module, name, flags)); }

int run_program(const char *path, const char *const argv[]) {
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The child sees just this PATH and nothing of the caller's environment. The program itself is
    // not searched for: posix_spawn takes the path as given.
    static const char *const clean_environment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
    pid_t child = 0;
    int failed = ::posix_spawn(&child, path, &actions, nullptr, const_cast<char *const *>(argv),
                               const_cast<char *const *>(clean_environment));
    ::posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno, so it is copied there to
    // match the other calls.
    if (failed != 0) {
        errno = failed;
        return -1;
    }
    int status = 0;
    // A signal, for instance from a timer, can interrupt the wait; retrying on EINTR keeps the
    // child from being left unreaped.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // An exit code of 2 comes back as 2, while a child killed by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int clock_gettime(clockid_t clock, struct timespec *time) { return ::clock_gettime(clock, time); }
int setitimer(int which, const struct itimerval *value, struct itimerval *old) {
    return ::setitimer(static_cast<__itimer_which>(which), value, old);
}
sighandler_t signal(int number, sighandler_t handler) { return ::signal(number, handler); }
long sysconf(int name) { return ::sysconf(name); }

// The C library may keep the ident pointer, so the string must outlive the logging.
void openlog(const char *ident, int option, int facility) { ::openlog(ident, option, facility); }
// The fixed format keeps a percent sign in the text from being read as a conversion.
void syslog(int priority, const char *text) { ::syslog(priority, "%s", text); }
void closelog() { ::closelog(); }

}  // namespace veksys
