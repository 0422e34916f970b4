// Operating-system layer: start-up and shutdown, mapping decision, time, delays, timer, locks and threads.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include "pci_i.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekfirmware.h"
#include "vekioctl.h"
#include "vekos.h"
#include "veksys.h"

// Set to TRUE by ConnectOrGoDriverless once the last connection attempt has failed. From then on
// delays poll the clock, the mapping decision goes straight to /dev/mem, and shutdown has no
// driver connection to give back.
BOOLEAN Global_XjDriverLessMode = FALSE;
BOOLEAN Global_CanMapUserSpace = FALSE;
// Descriptor that user-space mappings go through, on /dev/vek or /dev/mem. Zero means none, so
// tests on it use > 0 rather than >= 0.
int Global_DevMemFilePtr = 0;
// The process has a single timer slot, because ITIMER_REAL and the SIGALRM handler exist once per
// process.
VEK_TIMER_OBJECT Global_TimerObjects = {};

extern BOOLEAN Global_VekDriverInsertedByUs;

namespace {

constexpr const char *kDriverNode = "/dev/vek";
constexpr const char *kInsmod = "/sbin/insmod";
constexpr const char *kModprobe = "/sbin/modprobe";
constexpr const char *kIommuMessage = "Velok-IOMMU";

// Prints a start-up refusal on standard output and the same text as a debug line.
void Refuse(const char *text) {
    std::puts(text);
    VekMaskedDebugPrint(0x200, "%s\n", text);
}

// Reads a whole small file through the seam; FALSE when it cannot be opened or read.
bool ReadSmallFile(const char *path, std::string &contents) {
    // The file is read until a zero count rather than by its reported size, since files under
    // /proc report a size of 0. After a read error the string may hold a part of the file, so
    // callers must look at the result first.
    contents.clear();
    const int fd = veksys::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[1024];
    bool ok = true;
    for (;;) {
        const ssize_t count = veksys::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (count == 0) break;
        contents.append(buffer, static_cast<size_t>(count));
    }
    veksys::close(fd);
    return ok;
}

// The character major of the driver from the first line of /proc/devices that contains " vek"; -1 when none.
// Lines are taken in pieces of at most 319 characters, as the system has always read this file.
int ReadDriverMajor() {
    std::string contents;
    if (!ReadSmallFile("/proc/devices", contents)) return -1;
    size_t start = 0;
    while (start < contents.size()) {
        size_t end = contents.find('\n', start);
        end = (end == std::string::npos) ? contents.size() : end + 1;
        // A line of 700 characters is searched as pieces of 319, 319 and 62. The number is parsed
        // from the piece that holds " vek", so "240 vek" gives 240, while a match in a piece that
        // does not begin with a number gives 0.
        for (size_t piece = start; piece < end; piece += 319) {
            const std::string line = contents.substr(piece, std::min<size_t>(319, end - piece));
            if (line.find(" vek") != std::string::npos) {
                int major = 0;
                if (std::sscanf(line.c_str(), "%d", &major) == 1) return major;
                return 0;
            }
        }
        start = end;
    }
    return -1;
}

// Runs one of the module programs with an argument vector and notes whether it put the driver in. When the
// program is not installed, or the module file it is to load (if one is named) is missing, the run can only
// fail and change nothing: that outcome is taken without starting a process, which on a machine without the
// driver is most of the start-up time.
void RunModuleProgram(const char *path, const char *const argv[], const char *module_file = nullptr) {
    if (veksys::access(path, X_OK) != 0) return;
    if (module_file != nullptr && veksys::access(module_file, F_OK) != 0) return;
    // The driver counts as inserted by this process only if it was absent before the run, the
    // program returned 0, and it is listed afterwards. Without the check before the run, a driver
    // that was already loaded would be claimed as ours.
    const bool loaded_before = ReadDriverMajor() >= 0;
    const int status = veksys::run_program(path, argv);
    if (status == 0 && !loaded_before && ReadDriverMajor() >= 0) Global_VekDriverInsertedByUs = TRUE;
}

// Picks the insmod call by kernel release. A 2.4 kernel gets the bare module name, which insmod
// looks up itself; later kernels need the full path of the .ko file. The outcome is not returned:
// the caller finds out by trying to connect again.
void InsertDriverModule() {
    struct utsname name{};
    veksys::uname(&name);
    if (std::strncmp(name.release, "2.4", 3) == 0) {
        const char *const argv[] = {"insmod", "-f", "-k", "-s", "oxjlinux", nullptr};
        RunModuleProgram(kInsmod, argv);
        return;
    }
    char module_path[512];
    // The kernel limits the release string to 64 characters, so the path stays well inside the 512
    // bytes. Release 5.10.0 on an ordinary host gives
    // /lib/modules/5.10.0/kernel/drivers/net/oxjlinux.ko.
    std::snprintf(module_path, sizeof module_path,
                  std::strcmp(name.nodename, "TROQ") == 0 ? "/lib/modules/%s/kernel/drivers/net/oxjlinux/oxjlinux.ko"
                                                          : "/lib/modules/%s/kernel/drivers/net/oxjlinux.ko",
                  name.release);
    const char *const argv[] = {"insmod", module_path, nullptr};
    RunModuleProgram(kInsmod, argv, module_path);
}

// Makes the character node with the major from /proc/devices and minor 0, open to its owner only.
// The result of mknod is not passed on; the connection attempt that follows shows whether the node
// is usable.
void MakeDriverNode(int major) {
    veksys::mknod(kDriverNode, S_IFCHR | 0600, makedev(static_cast<unsigned>(major), 0));
}

bool DriverNodeOpens() {
    const int fd = veksys::open(kDriverNode, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    veksys::close(fd);
    return true;
}

// Checks the version and run domain of a driver that was reached only after its node was made.
VEK_STATUS CheckDriverVersionAndDomain() {
    VekMaskedDebugPrint(0x200, "Trying to get driver version\n");
    CHAR version[32] = {};
    if (VekGetDriverVersion(version) != VEK_SUCCESS) {
        std::puts("Could not get Vek driver version , reinstall driver");
        VekMaskedDebugPrint(0x200, "Ioctl driver version failed\n");
        return VEK_IOCTL_FAILED;
    }
    // The two must agree up to and including the second '.'.
    int dots = 0;
    // With a library version of "4.2.10", a driver "4.2.7" passes because both share "4.2.", while
    // "4.3.1" stops at the third character. A library version that ends before its second dot is
    // refused even when the driver reports the same text.
    for (size_t i = 0; i < sizeof version && dots < 2; ++i) {
        if (version[i] != VekDriverVersion[i] || VekDriverVersion[i] == 0) {
            std::puts("Driver version do not match, please reinstall driver");
            VekMaskedDebugPrint(0x200, "Ioctl driver version succeeded version %s\n", version);
            return VEK_IOCTL_FAILED;
        }
        if (version[i] == '.') ++dots;
    }
    UINT32 domain = 0;
    const VEK_STATUS status = VekGetOsRunDomain(&domain);
    if (status != VEK_SUCCESS) {
        std::puts("Could not get kernel run domain info, reinstall driver");
        VekMaskedDebugPrint(0x200, "Ioctl run domain failed\n");
        return status;
    }
    // This check needs a live connection, since the domain is asked of the driver. The refusal
    // leaves the connection open; ConnectOrGoDriverless closes it for every failure returned from
    // here.
    if (domain == VEK_RUN_DOMAIN_XEN_DOMU) {
        std::puts("Unprivileged XEN guests (DomU) are not supported.");
        VekMaskedDebugPrint(0x200, "Ioctl run domain succeeded: ");
        VekMaskedDebugPrint(0x200, "DomU\n");
        return VEK_INCORRECT_OS;
    }
    return VEK_SUCCESS;
}

// Connects to the driver, loading it and making its node when needed; falls back to driverless mode.
VEK_STATUS ConnectOrGoDriverless() {
    // The steps go from cheapest to most intrusive: connect, insmod, make the node, modprobe. Each
    // is followed by another attempt, so nothing is loaded or created on a machine where the
    // driver already answers.
    if (VekConnectToDriver() == VEK_SUCCESS) return VEK_SUCCESS;

    InsertDriverModule();
    if (VekConnectToDriver() == VEK_SUCCESS) return VEK_SUCCESS;

    // Stays -1 until /proc/devices has been consulted. If the node already opens, the major is not
    // looked up here, and no node is made before the next attempt.
    int major = -1;
    if (!DriverNodeOpens()) {
        major = ReadDriverMajor();
        if (major >= 0) MakeDriverNode(major);
    }
    VEK_STATUS status = VekConnectToDriver();
    if (status != VEK_SUCCESS) {
        const char *const argv[] = {"modprobe", "oxjlinux", nullptr};
        RunModuleProgram(kModprobe, argv);
        const int probed_major = ReadDriverMajor();
        // The major is usually assigned when the module registers, so a value read after modprobe
        // replaces the earlier one. If the driver is still not listed, the earlier value is kept.
        if (probed_major >= 0) major = probed_major;
        if (major >= 0) MakeDriverNode(major);
        status = VekConnectToDriver();
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x200, "Could not connect to the VEK Driver code: %x\n", status);
            VekMaskedDebugPrint(0x200, "XJ Driverless mode\n");
            Global_XjDriverLessMode = TRUE;
            // Driverless operation is a successful start, not an error. Callers that need to know
            // the difference must ask VekIsDriverlessMode.
            return VEK_SUCCESS;
        }
    }
    status = CheckDriverVersionAndDomain();
    if (status != VEK_SUCCESS) VekDisconnectFromDriver();  // give back the reference this process took
    return status;
}

// Searches the kernel log for the IOMMU notice of the driver; a log that cannot be read counts as not found.
bool KernelLogHasIommuMessage() {
    // Each read of /dev/kmsg returns one log record. O_NONBLOCK makes the read after the last
    // record fail with EAGAIN, which ends the loop; a blocking descriptor would wait there for the
    // next kernel message.
    const int fd = veksys::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool found = false;
    char record[8192];
    for (;;) {
        // One byte is held back for the terminating zero that strstr needs.
        const ssize_t count = veksys::read(fd, record, sizeof record - 1);
        if (count < 0) {
            if (errno == EINTR || errno == EPIPE) continue;  // a record overwritten while reading: go on
            break;
        }
        if (count == 0) break;
        record[count] = 0;
        if (std::strstr(record, kIommuMessage) != nullptr) {
            found = true;
            break;
        }
    }
    veksys::close(fd);
    return found;
}

bool IsOldXenKernel() {
    struct utsname name{};
    veksys::uname(&name);
    // Numbers missing from the release stay 0, so a Xen release that does not start with a number
    // counts as old. "3.15.2-xen" is old, "3.16.0-xen" is not, and "3.10.0" without a Xen mark is
    // not.
    int major = 0, minor = 0, third = 0, fourth = 0;
    std::sscanf(name.release, "%d.%d.%d.%d", &major, &minor, &third, &fourth);
    const bool xen = std::strstr(name.release, "xen") || std::strstr(name.release, "Xen") ||
                     std::strstr(name.release, "XEN");
    return xen && (major < 3 || (major == 3 && minor <= 15));
}

// Drops whatever an earlier session left in the process-wide tables. Clearing the timer record
// also sets Active to 0, without which VekRegisterTimerCallback would refuse a new timer.
void ClearOsTables() {
    Global_TimerObjects = {};
    _VekClearPciTables();
    _VekClearFirmwareTables();
    _VekClearMemoryTables();
    _VekClearAdapterTable();
}

UINT64 TimeStampOf(clockid_t clock) {
    struct timespec now{};
    if (veksys::clock_gettime(clock, &now) != 0) return 0;
    return static_cast<UINT64>(now.tv_sec) * 1000000000ull + static_cast<UINT64>(now.tv_nsec);
}

}  // namespace

// The type number is written before the check, so the caller receives it even when the answer is
// FALSE. A 32-bit kernel fails here because its machine name is not "x86_64".
BOOLEAN VekIsTargetOperatingSystem(UINT32 *OsType) {
    if (OsType != nullptr) *OsType = 16;
    struct utsname name{};
    if (veksys::uname(&name) != 0) return FALSE;
    return std::strcmp(name.machine, "x86_64") == 0 ? TRUE : FALSE;
}

// The real user id is tested, not the effective one, so a set-user-id program started by an
// ordinary user is still denied.
VEK_STATUS VekCheckSecurity() { return veksys::getuid() == 0 ? VEK_SUCCESS : VEK_ACCESS_DENIED; }

BOOLEAN _VekIsDriverlessModeOs() { return Global_XjDriverLessMode; }
BOOLEAN VekIsDriverlessMode() { return _VekIsDriverlessModeOs(); }

VEK_STATUS VekInitializeOs() {
    UINT32 mask = 0;
    if (_VekCheckSystemVariableForDebugMask(&mask)) {
        VekEnableDebugPrint(mask);
        VekMaskedDebugPrint(0x4000, "Debug print enabled by system variable\n");
    }
    if (!VekIsTargetOperatingSystem(nullptr)) {
        Refuse("Attempt to Load on Incorrect OS");
        return VEK_INCORRECT_OS;
    }
    VEK_STATUS status = VEK_SUCCESS;
    if (VekCheckSecurity() != VEK_SUCCESS) {
        Refuse("Insufficient security to access the VEK APIs");
        status = VEK_ACCESS_DENIED;
    } else {
        status = ConnectOrGoDriverless();
    }
    // From here on the steps run whatever the status is, so a refused start also leaves cleared
    // tables and a settled mapping mode behind. The status found above is what the caller gets.
    ClearOsTables();
    // VekCanMapMemoryToUserSpace answers TRUE at once when this is above zero, so it must be zero
    // for the decision below to be made anew.
    Global_DevMemFilePtr = 0;
    const char *map_mode = veksys::getenv("MAP_USER_MODE");
    if (map_mode != nullptr && std::strcmp(map_mode, "0") == 0) {
        // Only the exact value "0" turns mapping off. With the variable unset, empty or set to
        // anything else, the system is probed.
        Global_CanMapUserSpace = FALSE;
    } else {
        Global_CanMapUserSpace = VekCanMapMemoryToUserSpace();
    }
    return status;
}

VEK_STATUS VekExitOs() {
    VEK_STATUS status = VEK_SUCCESS;
    // The mapping descriptor may be one on /dev/vek, so it is closed before the driver connection
    // is given up. The call also clears Global_CanMapUserSpace, which keeps a second shutdown from
    // repeating it.
    if (Global_CanMapUserSpace) VekDisableMapMemoryToUserSpace();
    if (!Global_XjDriverLessMode) status = VekDisconnectFromDriver();
    if (Global_FileDebugPrintEnabled) VekDebugPrintCloseFile();
    return status;
}

// More than a query: a TRUE answer leaves a descriptor open in Global_DevMemFilePtr, which later
// calls reuse and VekDisableMapMemoryToUserSpace closes. With the driver present, an old Xen
// kernel or the IOMMU notice rules mapping out before any device is opened.
BOOLEAN VekCanMapMemoryToUserSpace() {
    if (Global_DevMemFilePtr > 0) return TRUE;
    if (!Global_XjDriverLessMode) {
        if (IsOldXenKernel()) {
            VekMaskedDebugPrint(0x200, "Memory mapping not supported - Xen with XJ driver\n");
            return FALSE;
        }
        if (KernelLogHasIommuMessage()) {
            VekMaskedDebugPrint(0x200, "Memory mapping not supported - IOMMU with XJ driver\n");
            return FALSE;
        }
        const int fd = veksys::open(kDriverNode, O_RDWR | O_CLOEXEC);
        if (fd > 0) {
            // Opening the node does not prove that it can be mapped, so a trial mapping is made; a
            // length of 1 maps one whole page. If it fails the answer is FALSE, without trying
            // /dev/mem, which is reached only when the node gave no usable descriptor.
            void *probe = veksys::mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (probe == MAP_FAILED) {
                VekMaskedDebugPrint(0x800000, "Error opening and mapping /dev/vek\n");
                veksys::close(fd);
                return FALSE;
            }
            VekMaskedDebugPrint(0x200, "Memory mapping supported - /dev/vek\n");
            veksys::munmap(probe, 1);
            Global_DevMemFilePtr = fd;
            return TRUE;
        }
    }
    // O_SYNC makes the kernel map device memory uncached. With cached mappings, register reads
    // could return stale values and writes could be held back.
    const int fd = veksys::open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        VekMaskedDebugPrint(0x800000, "Error opening /dev/mem\n");
        return FALSE;
    }
    VekMaskedDebugPrint(0x200, "Memory mapping supported - /dev/mem\n");
    Global_DevMemFilePtr = fd;
    return TRUE;
}

void VekDisableMapMemoryToUserSpace() {
    if (Global_DevMemFilePtr > 0) veksys::close(Global_DevMemFilePtr);
    Global_DevMemFilePtr = 0;
    Global_CanMapUserSpace = FALSE;
}

// ---- Time --------------------------------------------------------------------------------------------

UINT64 VekGetTimeStamp() {
    struct timespec now{};
    // The monotonic clock does not jump when the system time is set, so differences between stamps
    // stay meaningful. The real-time clock is only the fallback, and if that fails too the stamp
    // is 0.
    if (veksys::clock_gettime(CLOCK_MONOTONIC, &now) == 0)
        return static_cast<UINT64>(now.tv_sec) * 1000000000ull + static_cast<UINT64>(now.tv_nsec);
    return TimeStampOf(CLOCK_REALTIME);
}

// Time stamps are nanoseconds. Without a driver connection the waits poll that same clock, so its rate is
// known; while connected the waits happen in the driver, and the rate is measured once across one of them.
namespace {
constexpr UINT64 kNanosecondsPerMillisecond = 1000000;

UINT64 Global_TimeStampsPerMillisecond = 0;
UINT64 Global_TimeStampsPerMicrosecond = 0;

template <typename WAIT>
UINT64 MeasuredRate(UINT64 &cache, WAIT wait, UINT64 divisor, UINT64 nominal) {
    // The nominal rate is returned without being cached, so a process that connects to the driver
    // later still gets its measurement.
    if (Global_XjDriverLessMode || Global_VekDeviceFileDescriptor == -1) return nominal;
    if (cache == 0) {
        const UINT64 start = VekGetTimeStamp();
        wait();
        // The divisor is the length of the wait in the wanted unit. A wait of 10 ms that took
        // 10,200,000 ns gives 10,200,000 / 10 = 1,020,000 per millisecond; the cost of the driver
        // call is part of the result.
        cache = (VekGetTimeStamp() - start) / divisor;
        // Zero marks a cache that is not filled, so a rate that rounds to 0 is replaced; otherwise
        // every call would wait and measure again.
        if (cache == 0) cache = nominal;
    }
    return cache;
}
}  // namespace

UINT64 VekGetTimeStampsPerMillisecond() {
    return MeasuredRate(Global_TimeStampsPerMillisecond, [] { VekDelayMicroseconds(10000); }, 10,
                        kNanosecondsPerMillisecond);
}

UINT64 VekGetTimeStampsPerMicrosecond() {
    // 100 ms are 100,000 microseconds, hence the divisor. The longer wait spreads the call
    // overhead over more units, and the first call while connected takes about a tenth of a
    // second.
    return MeasuredRate(Global_TimeStampsPerMicrosecond, [] { VekDelayMilliseconds(100); }, 100000,
                        kNanosecondsPerMillisecond / 1000);
}

void VekDelayMicroseconds(UINT32 Microseconds) {
    if (!Global_XjDriverLessMode) {
        VekDelayMicrosecondsIoctl(Microseconds);
        return;
    }
    // The deadline is kept in 64 bits, so a wait of more than 4.29 seconds does not wrap.
    const UINT64 deadline = VekGetTimeStamp() + static_cast<UINT64>(Microseconds) * 1000u;
    // Busy wait that keeps one processor occupied. Because of <= it ends only after the clock has
    // passed the deadline, so the delay is never shorter than asked for.
    while (VekGetTimeStamp() <= deadline) {
    }
}

void VekDelayMilliseconds(UINT32 Milliseconds) {
    // One driver request or polling loop is made per millisecond, so the overhead of each adds up
    // and long waits run somewhat over.
    for (UINT32 i = 0; i < Milliseconds; ++i) VekDelayMicroseconds(1000);
}

// ---- Timer -------------------------------------------------------------------------------------------

namespace {
// Runs as a signal handler and can interrupt the program at any point. The registered callback
// must therefore keep to async-signal-safe work: taking a lock or allocating memory here can
// deadlock with the code it interrupted.
void TimerTrampoline(int) {
    if (Global_TimerObjects.Callback != nullptr) Global_TimerObjects.Callback(Global_TimerObjects.Context);
}
void IgnoreAlarm(int) {}
}  // namespace

VEK_STATUS VekRegisterTimerCallback(VEK_TIMER_CALLBACK Callback, UINT32 *PeriodMilliseconds, void *Context,
                                    UINT32 *TimerId) {
    if (PeriodMilliseconds == nullptr || TimerId == nullptr || Callback == nullptr) return VEK_INVALID_PARAMETER;
    // A second registration is refused until the first is removed, since it would replace the
    // callback and period of the running timer.
    if (Global_TimerObjects.Active != 0) return VEK_TIMER_CALLBACK_FAILED;
    Global_TimerObjects.Callback = Callback;
    Global_TimerObjects.Context = Context;
    const INT64 seconds = *PeriodMilliseconds / 1000;
    // setitimer rejects a microsecond part of 1,000,000 or more, so the period is split: 1500 ms
    // become 1 second and 500,000 microseconds.
    const INT64 microseconds = static_cast<INT64>(*PeriodMilliseconds % 1000) * 1000;
    Global_TimerObjects.Timer = {seconds, microseconds, seconds, microseconds};
    Global_TimerObjects.Active = 1;
    struct itimerval value{};
    value.it_interval.tv_sec = seconds;
    value.it_interval.tv_usec = microseconds;
    // The first expiry comes after one full period, not at once.
    value.it_value = value.it_interval;
    if (veksys::setitimer(ITIMER_REAL, &value, nullptr) != 0) return VEK_INVALID_PARAMETER;
    veksys::signal(SIGALRM, TimerTrampoline);
    *TimerId = Global_TimerObjects.Active;
    return VEK_SUCCESS;
}

VEK_STATUS VekUnregisterTimerCallback(UINT32 TimerId) {
    if (TimerId != Global_TimerObjects.Active) return VEK_TIMER_CALLBACK_FAILED;
    const INT64 interval_microseconds = Global_TimerObjects.Timer.IntervalMicroseconds;
    Global_TimerObjects.Timer = {};
    Global_TimerObjects.Active = 0;
    struct itimerval zero{};
    const int failed = veksys::setitimer(ITIMER_REAL, &zero, nullptr);
    // The callback pointer stays set and the trampoline is still installed during this wait, so a
    // signal already under way can still reach the callback. Its context must stay valid until
    // this function returns.
    VekDelayMilliseconds(static_cast<UINT32>(interval_microseconds / 1000 + 11));
    // An empty handler is installed instead of the default action, because the default for SIGALRM
    // ends the process and a late alarm would do so.
    veksys::signal(SIGALRM, IgnoreAlarm);
    return failed != 0 ? VEK_TIMER_CALLBACK_FAILED : VEK_SUCCESS;
}

// ---- Locks, atomics, threads -------------------------------------------------------------------------

int VekInitializeSpinLock(VEK_SPIN_LOCK *Lock) { return pthread_mutex_init(Lock, nullptr); }
// The lock is a pthread mutex, so a waiting thread sleeps instead of spinning. It has default
// attributes and is not recursive: a thread that already holds it must not take it again. These
// functions return pthread error numbers, 0 on success, not VEK_STATUS.
int VekAcquireSpinLock(VEK_SPIN_LOCK *Lock) { return pthread_mutex_lock(Lock); }
int VekReleaseSpinLock(VEK_SPIN_LOCK *Lock) { return pthread_mutex_unlock(Lock); }
int VekFreeSpinLock(VEK_SPIN_LOCK *Lock) { return pthread_mutex_destroy(Lock); }

UINT32 VekAtomicIncrement32(UINT32 *Address) { return VekAtomicIncrement32Ioctl(Address); }
UINT32 VekAtomicDecrement32(UINT32 *Address) { return VekAtomicDecrement32Ioctl(Address); }
UINT32 VekAtomicTestSet32(UINT32 *Address, UINT32 First, UINT32 Second) {
    return VekAtomicTestSet32Ioctl(Address, First, Second);
}

// No thread is started: the function runs to its end on the caller's thread before this returns,
// and the thread id is not written. A function that waits for something its caller does afterwards
// would hang. This is also why VekIsThreadRunning can answer FALSE every time.
VEK_STATUS VekCreateThread(VEK_THREAD_FUNCTION Function, void *Context, UINT32 *) {
    if (Function != nullptr) Function(Context);
    return VEK_SUCCESS;
}
VEK_STATUS VekTerminateThread(UINT32) { return VEK_SUCCESS; }
BOOLEAN VekIsThreadRunning(UINT32) { return FALSE; }

// ---- System queries ----------------------------------------------------------------------------------

UINT32 VekGetLogicalCpuCount() {
    static UINT32 count = 0;
    if (count == 0) {
        // Counts configured processors, including those that are offline. The count is kept after
        // the first call, and a failed query counts as one processor so that callers never see 0.
        const long configured = veksys::sysconf(_SC_NPROCESSORS_CONF);
        count = configured > 0 ? static_cast<UINT32>(configured) : 1;
    }
    return count;
}

UINT64 _VekGetMemorySize() {
    const long pages = veksys::sysconf(_SC_PHYS_PAGES);
    const long page_size = veksys::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    // Both factors are widened before multiplying: 4,194,304 pages of 4096 bytes are
    // 17,179,869,184 bytes, which does not fit in 32 bits. A result of 0 means the size could not
    // be found.
    return static_cast<UINT64>(pages) * static_cast<UINT64>(page_size);
}

BOOLEAN VekOsSupportsIoMode() { return TRUE; }

int VekRebootSystem() {
    const char *const argv[] = {"reboot", nullptr};
    return veksys::run_program("/sbin/reboot", argv);
}

int _VekClearScreen() {
    // The first sequence moves the cursor to the top left and the second erases the screen. There
    // is no newline to push them out, so the flush is needed for them to take effect at once.
    std::fputs("\033[H\033[2J", stdout);
    return std::fflush(stdout);
}

UINT32 _VekFindEfiRsdPtrStructureTable() {
    std::string contents;
    if (!ReadSmallFile("/sys/firmware/efi/systab", contents) || contents.empty()) return 0;
    unsigned int address = 0;
    // The pattern is matched from the first character of the file, so the entry is found only when
    // it comes first. "ACPI20=0x7b7fe014" gives 0x7B7FE014; 0 stands for not found.
    if (std::sscanf(contents.c_str(), "ACPI20=0x%x\n", &address) != 1) return 0;
    return address;
}

// ---- Operating-system sink of the debug print --------------------------------------------------------

BOOLEAN Global_DebugPrintToSyslog = FALSE;

namespace {
constexpr const char *kDriverLogFile = "/var/log/oxjlinux.log";
int Global_DriverLogDescriptor = -1;

int OpenDriverLog() {
    // O_APPEND puts each write at the current end, so several processes can share the log without
    // overwriting each other. O_NOFOLLOW makes the open fail if the log's name is a symbolic link.
    // The mode applies only when the file is created.
    return veksys::open(kDriverLogFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}
}  // namespace

void VekSendDebuggerMessagesToSyslog(BOOLEAN ToSyslog) { Global_DebugPrintToSyslog = ToSyslog; }

VEK_STATUS _VekDebugPrintToDebugger(const CHAR *Text) {
    if (Text == nullptr) return VEK_INVALID_PARAMETER;
    if (Global_DebugPrintToSyslog) {
        std::string line = Text;
        // Syslog ends each entry itself, so one trailing newline is taken off.
        if (!line.empty() && line.back() == '\n') line.pop_back();
        veksys::openlog("XJ", LOG_CONS, LOG_USER);
        veksys::syslog(LOG_ERR, line.c_str());
        veksys::closelog();
        return VEK_SUCCESS;
    }
    const size_t length = std::strlen(Text);
    // The log stays open for the process; a descriptor that stopped working is opened afresh once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (Global_DriverLogDescriptor < 0) {
            Global_DriverLogDescriptor = OpenDriverLog();
            if (Global_DriverLogDescriptor < 0) return VEK_DEBUG_PRINT_FAILED;
        }
        if (veksys::write(Global_DriverLogDescriptor, Text, length) == static_cast<ssize_t>(length)) return VEK_SUCCESS;
        if (errno != EBADF) return VEK_DEBUG_PRINT_FAILED;
        // Marks the log as closed so that the second pass opens it again. EBADF means the number
        // no longer refers to an open file, so there is nothing to close first. If the second pass
        // fails the same way, the loop ends and failure is reported.
        Global_DriverLogDescriptor = -1;
    }
    return VEK_DEBUG_PRINT_FAILED;
}

void _VekEnableDebugPrint(UINT32) {
    // The marker goes only to the driver log, so it is left out when debug output goes to a file.
    // The mask has no influence here.
    if (Global_FileDebugPrintEnabled) return;
    const int fd = OpenDriverLog();
    if (fd < 0) return;
    static const char kMarker[] = "--- Enabled Debug Print ---\n";
    // The size is reduced by one to keep the string's terminating zero out of the log.
    veksys::write(fd, kMarker, sizeof kMarker - 1);
    veksys::close(fd);
}
