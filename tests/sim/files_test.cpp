// The file system of the simulated machine: files, generated files, device nodes, exports, faults, mappings.
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>

#include "platform.h"
#include "simtest.h"
#include "veksys.h"

namespace sim_files_test {

namespace {

using simtest::SimTest;
using simtest::TempDir;

// Collects the whole file through a descriptor, seven bytes at a time, until a read gives 0 or
// fails. The loop condition keeps a result of -1 from being used as a length.
std::string read_all(const char *path) {
    int fd = veksys::open(path, O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    std::string text;
    char buffer[7];  // small on purpose: reads continue where they stopped
    ssize_t n = 0;
    while ((n = veksys::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    veksys::close(fd);
    return text;
}

// Reads errno as it stands, so it has to be called with no other call between it and the one that
// gave the result.
int error_of(long result) { return result < 0 ? errno : 0; }

// A call's result with the errno it left.
struct Outcome {
    long result;
    int error;
};
// The argument is evaluated before the body runs, so with the call written inside the parentheses
// errno is still that call's own.
Outcome outcome(long result) { return {result, result < 0 ? errno : 0}; }

TEST_F(SimTest, RegularFilesBehaveLikeLinux) {
    const int base = sim::platform().vfs.first_descriptor();  // each machine numbers from its own base
    ASSERT_GE(base, 1000);
    int fd = veksys::open("/tmp/a", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(fd, base);
    EXPECT_EQ(veksys::write(fd, "hello", 5), 5);
    // Moving past the end does not change the file by itself. The write at offset 8 makes it 9
    // bytes long, with zeros at offsets 5 to 7.
    EXPECT_EQ(veksys::lseek(fd, 8, SEEK_SET), 8);
    EXPECT_EQ(veksys::write(fd, "!", 1), 1);
    // The length 9 is given because the text contains zeros, at which a plain literal would be cut
    // off after "hello".
    EXPECT_EQ(sim::file_contents("/tmp/a"), std::string("hello\0\0\0!", 9));
    // pwrite and pread name their own offset: the 'J' replaces the 'h' although the descriptor
    // stands at the end of the file.
    EXPECT_EQ(veksys::pwrite(fd, "J", 1, 0), 1);
    char buffer[4] = {};
    EXPECT_EQ(veksys::pread(fd, buffer, 4, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "Jell");
    EXPECT_EQ(veksys::lseek(fd, 0, SEEK_END), 9);
    // Reading at the end gives 0, which is not an error.
    EXPECT_EQ(veksys::read(fd, buffer, 4), 0);

    int second = veksys::open("/tmp/a", O_WRONLY | O_APPEND);
    EXPECT_EQ(second, base + 1);
    // With O_APPEND the byte goes to the end even though this descriptor was just opened and
    // nothing has moved it there.
    EXPECT_EQ(veksys::write(second, "+", 1), 1);
    EXPECT_EQ(sim::file_contents("/tmp/a").back(), '+');
    EXPECT_EQ(veksys::close(fd), 0);
    EXPECT_EQ(veksys::open("/tmp/a", O_RDONLY), base);  // the lowest free descriptor again
    // The first number was taken again by the open above and second still holds base + 1, so base
    // + 2 is the lowest one left. O_TRUNC empties the file at the open, without a write.
    EXPECT_EQ(veksys::open("/tmp/a", O_WRONLY | O_TRUNC), base + 2);
    EXPECT_EQ(sim::file_contents("/tmp/a"), "");

    // A relative name is kept as given, in the working directory.
    int log = veksys::open("XJSDK.LOG", O_WRONLY | O_CREAT | O_APPEND, 0644);
    EXPECT_EQ(veksys::write(log, "x", 1), 1);
    EXPECT_EQ(sim::file_contents("XJSDK.LOG"), "x");
    std::vector<std::string> names;
    EXPECT_EQ(veksys::list_directory(".", names), 0);
    // The listing of "." shows the relative file alone; /tmp/a belongs to another folder.
    EXPECT_EQ(names, std::vector<std::string>{"XJSDK.LOG"});
}

TEST_F(SimTest, FileCallsFailWithLinuxErrors) {
    sim::write_file("/tmp/present", "x");
    // The link's target is relative, so it is looked up from /tmp, the folder of the link.
    sim::platform().vfs.add_symlink("/tmp/link", "present");
    int read_only = veksys::open("/tmp/present", O_RDONLY);
    int write_only = veksys::open("/tmp/present", O_WRONLY);
    int readonly_file = veksys::open("/tmp/ro", O_WRONLY | O_CREAT, 0444);
    ASSERT_GE(readonly_file, 0);  // made, and the descriptor that made it may write
    EXPECT_EQ(veksys::write(readonly_file, "x", 1), 1);
    char byte = 0;
    std::vector<std::string> names;
    char link[16];
    // The calls run while this array is being built, one row after the other, and outcome() keeps
    // each errno before the next row's call can replace it. The loop below only compares. Rows may
    // rely on the files made above, because the calls in the table are all meant to fail and leave
    // them in place.
    const struct {
        const char *what;
        Outcome outcome;
        int error;
    } cases[] = {
        {"open missing", outcome(veksys::open("/tmp/missing", O_RDONLY)), ENOENT},
        {"create in a missing folder", outcome(veksys::open("/nowhere/x", O_WRONLY | O_CREAT, 0644)), ENOENT},
        {"exclusive create of a file", outcome(veksys::open("/tmp/present", O_WRONLY | O_CREAT | O_EXCL, 0644)), EEXIST},
        {"no-follow open of a link", outcome(veksys::open("/tmp/link", O_RDONLY | O_NOFOLLOW)), ELOOP},
        {"open a folder for writing", outcome(veksys::open("/tmp", O_WRONLY)), EISDIR},
        {"path through a file", outcome(veksys::open("/tmp/present/x", O_RDONLY)), ENOTDIR},
        {"open a read-only file for writing", outcome(veksys::open("/tmp/ro", O_RDWR)), EACCES},
        {"write to a read-only descriptor", outcome(veksys::write(read_only, "x", 1)), EBADF},
        {"read a write-only descriptor", outcome(veksys::read(write_only, &byte, 1)), EBADF},
        {"read an unknown descriptor", outcome(veksys::read(999, &byte, 1)), EBADF},
        {"close an unknown descriptor", outcome(veksys::close(1999)), EBADF},
        {"seek before the start", outcome(veksys::lseek(read_only, -1, SEEK_SET)), EINVAL},
        {"access missing", outcome(veksys::access("/tmp/missing", F_OK)), ENOENT},
        {"access a read-only file for writing", outcome(veksys::access("/tmp/ro", W_OK)), EACCES},
        {"unlink missing", outcome(veksys::unlink("/tmp/missing")), ENOENT},
        {"unlink a folder", outcome(veksys::unlink("/tmp")), EISDIR},
        {"mknod over a file", outcome(veksys::mknod("/tmp/present", S_IFCHR | 0600, makedev(249, 0))), EEXIST},
        {"readlink of a file", outcome(veksys::readlink("/tmp/present", link, sizeof link)), EINVAL},
        {"list a file", outcome(veksys::list_directory("/tmp/present", names)), ENOTDIR},
        {"list missing", outcome(veksys::list_directory("/missing", names)), ENOENT},
        {"ioctl on a file", outcome(veksys::ioctl(read_only, 0x804, link)), ENOTTY},
    };
    for (const auto &test : cases) {
        EXPECT_EQ(test.outcome.result, -1) << test.what;
        EXPECT_EQ(test.outcome.error, test.error) << test.what;
    }
    // access follows the link and judges the file behind it, while the O_NOFOLLOW open in the
    // table stops at the link itself.
    EXPECT_EQ(veksys::access("/tmp/link", R_OK | W_OK), 0);
    // readlink returns the number of bytes and adds no terminator, so the string below is built
    // from the count 7.
    EXPECT_EQ(veksys::readlink("/tmp/link", link, sizeof link), 7);
    EXPECT_EQ(std::string(link, 7), "present");
}

// The names are made in an order that is not alphabetical, so a sorted listing would be noticed.
TEST_F(SimTest, FoldersListInTheOrderEntriesWereMade) {
    for (const char *name : {"/tmp/zeta", "/tmp/alpha", "/tmp/mid"}) sim::write_file(name, "");
    veksys::unlink("/tmp/alpha");
    // Made again, alpha counts as a new entry and moves behind mid; it does not get its old place
    // back. The file is closed at once because only its name matters here.
    veksys::close(veksys::open("/tmp/alpha", O_WRONLY | O_CREAT, 0644));
    std::vector<std::string> names;
    ASSERT_EQ(veksys::list_directory("/tmp", names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"zeta", "mid", "alpha"}));
}

TEST_F(SimTest, ProcDevicesListsTheDriverOnlyWhileItIsLoaded) {
    // The first lines are the same in each case, with majors padded to three columns, so they can
    // be compared as one block at the start of the text.
    const std::string head = "Character devices:\n  1 mem\n  4 /dev/vc/0\n  4 tty\n  5 /dev/tty\n";
    const std::string tail = "\nBlock devices:\n  8 sd\n";
    const struct {
        std::string json;
        std::string line;  // empty: no driver line
    } cases[] = {
        {R"({"driver": "loaded"})", "249 vek\n"},
        {R"({"driver": "loaded", "driver_major": 7})", "  7 vek\n"},
        {R"({"driver": "loadable"})", ""},
        {R"({"driver": "absent"})", ""},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.json);
        sim::load_machine(test.json);
        // Read anew for each machine, through open and read as a program would do it, so the
        // generated text is also checked across many short reads.
        std::string devices = read_all("/proc/devices");
        EXPECT_EQ(devices.substr(0, head.size()), head);
        EXPECT_EQ(devices.substr(devices.size() - tail.size()), tail);
        // Looks for the name without a major, so a driver line with an unexpected number is caught
        // in the cases that should have none.
        EXPECT_EQ(devices.find(" vek\n") != std::string::npos, !test.line.empty());
        if (!test.line.empty()) {
            size_t at = devices.find(test.line);
            ASSERT_NE(at, std::string::npos);
            // The line must start right after a newline. This proves the padding: "  7 vek" fills
            // the three columns and is not the tail of a longer number. at - 1 is valid because
            // the heading stands before it.
            EXPECT_EQ(devices[at - 1], '\n');
        }
    }
    // Sorted by major like the kernel lists them.
    sim::load_machine(R"({"driver_major": 7})");
    std::string devices = read_all("/proc/devices");
    // Major 7 belongs between 5 and 10, so the driver's line has to be inserted among the fixed
    // ones, not put at the end.
    EXPECT_LT(devices.find("  5 /dev/tty\n"), devices.find("  7 vek\n"));
    EXPECT_LT(devices.find("  7 vek\n"), devices.find(" 10 misc\n"));
}

TEST_F(SimTest, KernelLogGivesOneRecordPerRead) {
    sim::load_machine(R"({"kernel_log": ["6,1,100,-;oxjlinux: loaded", "4,2,200,-;second line"]})");
    // O_NONBLOCK makes the end of the log show up as EAGAIN; a blocking read would wait for the
    // next record.
    int fd = veksys::open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    char small[8];
    // Eight bytes cannot hold the first record. The read fails without using the record up, which
    // is why the larger read below still gets it.
    EXPECT_EQ(veksys::read(fd, small, sizeof small), -1);
    EXPECT_EQ(errno, EINVAL);
    char buffer[256];
    ssize_t n = veksys::read(fd, buffer, sizeof buffer);
    // The record comes back with a newline added. The check on n keeps a failed read's -1 from
    // turning into a huge length.
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n > 0 ? n : 0)), "6,1,100,-;oxjlinux: loaded\n");
    n = veksys::read(fd, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n > 0 ? n : 0)), "4,2,200,-;second line\n");
    EXPECT_EQ(veksys::read(fd, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(SimTest, ExportedFilesAreWrittenThroughToTheHost) {
    TempDir dir;
    std::filesystem::create_directory(dir / "out");
    // The folder must exist when the machine is loaded.
    EXPECT_THROW(sim::load_machine(R"({"export": {"/x": "none/x"}})", dir.path()), sim::MachineError);
    sim::load_machine(R"({"export": {"/var/log/oxjlinux.log": "out/oxjlinux.log"}})", dir.path());
    const std::string host = dir / "out/oxjlinux.log";
    // Loading the machine only sets up the link between the two paths. The host file appears when
    // the program creates its own, and is empty until the first write.
    EXPECT_FALSE(std::filesystem::exists(host));

    int fd = veksys::open("/var/log/oxjlinux.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(std::filesystem::exists(host));
    EXPECT_EQ(simtest::read_host(host), "");
    veksys::write(fd, "one\n", 4);
    veksys::write(fd, "two\n", 4);
    EXPECT_EQ(simtest::read_host(host), "one\ntwo\n");
    // An append writes only its own bytes, not the file again (a full debug log is hundreds of thousands of
    // them): the host's copy of the earlier ones is left as it stands.
    simtest::write_host(host, "ONE\ntwo\n");
    // The host's copy now says "ONE" while the machine wrote "one". Writing the whole file out
    // again would bring the small letters back; appending six bytes leaves them alone.
    veksys::write(fd, "three\n", 6);
    EXPECT_EQ(simtest::read_host(host), "ONE\ntwo\nthree\n");
    veksys::close(fd);
    // A write inside the file and one past its end (the gap reads as zeros) reach the host as they are.
    fd = veksys::open("/var/log/oxjlinux.log", O_WRONLY);
    ASSERT_GE(fd, 0);
    // Offset 4 is the start of the second line, after the four bytes of "ONE\n".
    EXPECT_EQ(veksys::pwrite(fd, "Two", 3, 4), 3);
    // The file is 14 bytes long at this point (4 + 4 + 6), so writing at 16 leaves a gap of two
    // zeros and brings it to 19.
    EXPECT_EQ(veksys::pwrite(fd, "end", 3, 16), 3);
    veksys::close(fd);
    EXPECT_EQ(simtest::read_host(host), std::string("ONE\nTwo\nthree\n\0\0end", 19));
    // Truncation reaches the host through the open alone, with no write after it.
    veksys::close(veksys::open("/var/log/oxjlinux.log", O_WRONLY | O_TRUNC));
    EXPECT_EQ(simtest::read_host(host), "");
    // Unlinking inside the machine removes the host file as well.
    veksys::unlink("/var/log/oxjlinux.log");
    EXPECT_FALSE(std::filesystem::exists(host));
}

TEST_F(SimTest, InjectedFaultsFailOpenAndAccessOfTheirPathOnly) {
    // The errors are set per path and given by name. They replace the normal outcome even where
    // the call would otherwise work, as for the node of a loaded driver.
    sim::load_machine(R"({"fs_faults": {"/dev/vek": "EACCES", "/proc/devices": "EIO", "/var/log/oxjlinux.log": "EPERM",
                                        "/dev/mem": "EBUSY"}})");
    const struct {
        const char *path;
        int flags;
        int error;
    } cases[] = {
        {"/dev/vek", O_RDWR, EACCES},
        {"/proc/devices", O_RDONLY, EIO},
        {"/var/log/oxjlinux.log", O_WRONLY | O_CREAT, EPERM},
        {"/dev/mem", O_RDWR, EBUSY},
        {"/dev//mem", O_RDWR, EBUSY},
        {"/dev/kmsg", O_RDONLY, 0},
        {"/var/log/other.log", O_WRONLY | O_CREAT, 0},
    };
    // The row with "/dev//mem" shows that a path is brought to its plain form before the faults
    // are looked up, so another spelling does not get round one. The last two rows are neighbours
    // without a fault.
    for (const auto &test : cases) {
        SCOPED_TRACE(test.path);
        int fd = veksys::open(test.path, test.flags, 0644);
        EXPECT_EQ(error_of(fd), test.error);
        // access comes after the open on purpose: other.log exists only because the open with
        // O_CREAT has just made it.
        EXPECT_EQ(error_of(veksys::access(test.path, F_OK)), test.error == 0 ? 0 : test.error);
        if (fd >= 0) veksys::close(fd);
    }
    // The fault strikes before O_CREAT takes effect, so the refused open leaves no file.
    EXPECT_FALSE(sim::file_exists("/var/log/oxjlinux.log"));
}

TEST_F(SimTest, LowMemoryMapsToReservedAddressesThatReadAllOnes) {
    sim::clear_trace();
    int vek = veksys::open("/dev/vek", O_RDWR);
    int mem = veksys::open("/dev/mem", O_RDWR | O_SYNC);
    ASSERT_GE(vek, 0);
    ASSERT_GE(mem, 0);
    // Two pages through the driver's node and one through /dev/mem. Both ranges lie below
    // 0x100000, the end of the first megabyte, and each mapping gets an address of its own.
    void *first = veksys::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, vek, 0x1000);
    void *second = veksys::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, mem, 0xa0000);
    ASSERT_NE(first, MAP_FAILED);
    ASSERT_NE(second, MAP_FAILED);
    EXPECT_NE(first, second);
    // Outside the first MB, physical memory maps only where a BAR or the DMA memory is.
    EXPECT_EQ(veksys::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, mem, 0xfe000000), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    // The refused mapping is traced as well, so an event records the attempt and not its success.
    EXPECT_EQ(sim::trace(), (std::vector<std::string>{"mmap /dev/vek 8192 0x1000", "mmap /dev/mem 4096 0xa0000",
                                                      "mmap /dev/mem 4096 0xfe000000"}));

    // A byte pointer lets the offsets below be counted in bytes.
    auto *bytes = static_cast<volatile uint8_t *>(first);
    // Offset 8188 plus four bytes ends exactly at 8192, the last word of the mapping. All ones is
    // also what a read on a PC bus gives when no device answers.
    EXPECT_EQ(veksys::mmio_read32(bytes + 8188), 0xFFFFFFFFu);
    EXPECT_EQ(veksys::mmio_read16(bytes + 2), 0xFFFFu);
    EXPECT_EQ(veksys::mmio_read8(second), 0xFFu);
    // The write is accepted but changes nothing: the same address still reads as all ones.
    veksys::mmio_write32(bytes + 4, 0);
    EXPECT_EQ(veksys::mmio_read32(bytes + 4), 0xFFFFFFFFu);

    EXPECT_EQ(veksys::munmap(first, 8192), 0);
    // The range was given back by the call before, so a second munmap has nothing to release and
    // fails.
    EXPECT_EQ(veksys::munmap(first, 8192), -1);
    // EXPECT_DEATH runs the access in a child process, so the test itself goes on. The pointer is
    // stale after the munmap, and the access must stop the program with a message, not return a
    // value.
    EXPECT_DEATH(veksys::mmio_read32(bytes), "mmio_read32 of 4 bytes at .*: not in memory mapped from a device");
    // This mapping is 4096 bytes long and still in place, so offset 4096 is the first byte behind
    // it.
    EXPECT_DEATH(veksys::mmio_write8(static_cast<volatile uint8_t *>(second) + 4096, 1), "mmio_write8");

    int file = veksys::open("/tmp/f", O_RDWR | O_CREAT, 0644);
    const struct {
        const char *what;
        int fd;
        off_t offset;
        int error;
    } refusals[] = {
        {"a regular file", file, 0, ENODEV},
        {"an unknown descriptor", 1999, 0, EBADF},
        {"an offset not on a page", vek, 100, EINVAL},
    };
    // Each row spoils one thing: a file that is no device, a descriptor that was never opened, and
    // an offset of 100, which is not a multiple of the page size.
    for (const auto &test : refusals) {
        EXPECT_EQ(veksys::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, test.fd, test.offset), MAP_FAILED) << test.what;
        EXPECT_EQ(errno, test.error) << test.what;
    }

    // With "map_memory" off, /dev/mem is gone. The driver's node still opens, but mapping through
    // it gives ENODEV, so a program has to be ready for the failure at mmap and not at open.
    sim::load_machine(R"({"map_memory": false})");
    EXPECT_FALSE(sim::file_exists("/dev/mem"));
    vek = veksys::open("/dev/vek", O_RDWR);
    ASSERT_GE(vek, 0);
    EXPECT_EQ(veksys::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, vek, 0), MAP_FAILED);
    EXPECT_EQ(errno, ENODEV);
}

TEST_F(SimTest, SocketsAreVirtualDescriptors) {
    // The socket's number comes from the same range, 1000 and up, as those of files.
    int fd = veksys::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_GE(fd, 1000);
    char request[40] = {};
    // The socket knows no request 0x1234, and answers ENOTTY as an ordinary file does.
    EXPECT_EQ(veksys::ioctl(fd, 0x1234, request), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(veksys::close(fd), 0);
}

TEST_F(SimTest, SyslogIsRecordedAndTraced) {
    veksys::openlog("pyrmend", LOG_PID, LOG_USER);
    veksys::syslog(LOG_INFO, "NVM repaired on 0000:3b:00.0");
    // The percent sign must arrive as it is: the message is taken as finished text, not as a
    // format with arguments to fill in.
    veksys::syslog(LOG_ERR, "100% done");
    veksys::closelog();
    EXPECT_EQ(sim::syslog_lines(), (std::vector<std::string>{"NVM repaired on 0000:3b:00.0", "100% done"}));
    // Taken after closelog: the log counts as closed, while the name, option and facility of the
    // last openlog can still be read.
    sim::SyslogOpen open = sim::syslog_open();
    EXPECT_FALSE(open.open);
    EXPECT_EQ(open.ident, "pyrmend");
    EXPECT_EQ(open.option, LOG_PID);
    EXPECT_EQ(open.facility, LOG_USER);
    // Messages go to two places, the list of lines and the trace, where each carries the prefix
    // "syslog". Opening and closing the log leave no event.
    EXPECT_EQ(sim::trace(), (std::vector<std::string>{"syslog NVM repaired on 0000:3b:00.0", "syslog 100% done"}));
}

TEST_F(SimTest, TraceFileGetsEveryEventAtOnce) {
    TempDir dir;
    sim::load_machine(R"({"trace": "trace.txt"})", dir.path());
    // The old node has to go first, or mknod would fail with EEXIST.
    veksys::unlink("/dev/vek");
    veksys::mknod("/dev/vek", S_IFCHR | 0600, makedev(249, 0));
    const char *argv[] = {"insmod", "/lib/modules/6.1.0-sim-amd64/kernel/drivers/net/oxjlinux.ko", nullptr};
    // The exit status is not looked at; a run is traced whether or not the module gets loaded.
    veksys::run_program("/sbin/insmod", argv);
    // The host file is read while the machine is still running, with nothing closed or flushed
    // before, so each line must already have been written out. The mode in the mknod line is
    // octal.
    EXPECT_EQ(simtest::read_host(dir / "trace.txt"),
              "unlink /dev/vek\nmknod /dev/vek c 249 0 0600\n"
              "run /sbin/insmod /lib/modules/6.1.0-sim-amd64/kernel/drivers/net/oxjlinux.ko\n");
    // A trace file does not replace the trace in memory; both hold the three events.
    EXPECT_EQ(sim::trace().size(), 3u);
}

// The trace keeps a run of one event, or of two taking turns, once with its count: whatever the order, it gives
// back every event as it came.
TEST_F(SimTest, TraceGivesBackEveryEventInOrder) {
    // The sequences aim at the places where a run ends: a pair cut off after its first half (seven
    // events of a and b), a third event in between, an event doubled inside a pair, and a change
    // from one order of the pair to the other.
    const std::vector<std::vector<std::string>> sequences = {
        {"a", "a", "a"},
        {"a", "b", "a", "b", "a", "b", "a"},
        {"a", "b", "a", "c", "a", "b", "b", "a", "b", "a"},
        {"a", "b", "c", "a", "b", "c", "c", "b", "c", "b"},
        {"x", "y", "x", "y", "y", "x", "y", "x", "x"},
    };
    for (const auto &events : sequences) {
        sim::clear_trace();
        // The events are handed to the trace directly, so any text can be used and no device call
        // has to produce it.
        for (const std::string &event : events) sim::platform().trace(event);
        EXPECT_EQ(sim::trace(), events);
    }
    // Pseudo-random words over three events.
    std::vector<std::string> events;
    // The fixed seed makes the 5000 events the same on each run. With just three letters, short
    // repeats and alternating pairs form and break off all the time.
    uint32_t state = 12345;
    for (int k = 0; k < 5000; ++k) {
        state = state * 1103515245u + 12345u;
        // Takes the bits from 16 upwards, modulo 3, and adds them to 'a', which gives one of the
        // words "a", "b" and "c".
        events.push_back(std::string(1, static_cast<char>('a' + (state >> 16) % 3)));
    }
    sim::clear_trace();
    for (const std::string &event : events) sim::platform().trace(event);
    EXPECT_EQ(sim::trace(), events);
}

}  // namespace

}  // namespace sim_files_test
