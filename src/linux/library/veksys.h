// The one seam between the library and the operating system.
//
// Everything the hardware access library asks of the operating system goes through these calls. They have
// the meaning of the system calls they are named after (results, errno); the Linux side forwards them,
// the simulated platform answers them from its machine. Paths, command lines, record layouts and every
// decision stay above this line.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <vector>

namespace veksys {

int uname(struct utsname *name);
uid_t getuid();
const char *getenv(const char *name);

int open(const char *path, int flags, mode_t mode = 0);
int close(int fd);
ssize_t read(int fd, void *buffer, size_t count);
ssize_t write(int fd, const void *buffer, size_t count);
ssize_t pread(int fd, void *buffer, size_t count, off_t offset);
ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset);
off_t lseek(int fd, off_t offset, int whence);
int access(const char *path, int mode);
int unlink(const char *path);
int mknod(const char *path, mode_t mode, dev_t device);
ssize_t readlink(const char *path, char *buffer, size_t size);
// Names of the entries of a directory in the order the system lists them, without "." and "..".
// Returns 0, or -1 with errno set.
int list_directory(const char *path, std::vector<std::string> &names);

int ioctl(int fd, unsigned long request, void *argument);
int socket(int domain, int type, int protocol);

void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset);
int munmap(void *address, size_t length);
// Loads and stores of mapped device memory (a volatile access on Linux).
uint8_t mmio_read8(const volatile void *address);
uint16_t mmio_read16(const volatile void *address);
uint32_t mmio_read32(const volatile void *address);
void mmio_write8(volatile void *address, uint8_t value);
void mmio_write16(volatile void *address, uint16_t value);
void mmio_write32(volatile void *address, uint32_t value);

int delete_module(const char *name, unsigned int flags);
// Runs the program at the absolute path `path` with the argument vector `argv` (NULL-terminated, argv[0]
// included), a clean environment and its standard error discarded, and waits for it. Returns its exit
// status, or -1 when it could not be started or did not exit normally.
int run_program(const char *path, const char *const argv[]);

int clock_gettime(clockid_t clock, struct timespec *time);
int setitimer(int which, const struct itimerval *value, struct itimerval *old);
sighandler_t signal(int number, sighandler_t handler);
long sysconf(int name);

void openlog(const char *ident, int option, int facility);
void syslog(int priority, const char *text);  // logged as the argument of "%s"
void closelog();

}  // namespace veksys
