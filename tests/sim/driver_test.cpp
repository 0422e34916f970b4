// The kernel driver: its node, loading and unloading, and its requests.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "driver.h"
#include "event_runs.h"
#include "platform.h"
#include "simtest.h"
#include "vekioctl.h"
#include "veksys.h"

namespace sim_driver_test {

namespace {

using simtest::SimTest;

// Opens the path and closes it again at once, so a test can compare reachability as one number and
// no descriptor is left behind. errno is taken straight after the failed open, before another call
// can change it.
int open_error(const char *path = "/dev/vek") {
    int fd = veksys::open(path, O_RDWR);
    if (fd < 0) return errno;
    veksys::close(fd);
    return 0;
}

TEST_F(SimTest, DriverNodeOpensOnlyWithTheLoadedDriverOfItsMajor) {
    const struct {
        std::string json;
        int error;
    } cases[] = {
        {R"({"driver": "loaded"})", 0},
        {R"({"driver": "loaded", "driver_node": false})", ENOENT},
        {R"({"driver": "loadable", "driver_node": true})", ENXIO},
        {R"({"driver": "absent", "driver_node": true})", ENXIO},
    };
    // Each case loads its own machine, so the outcome depends on that row's settings alone. ENOENT
    // means there is no node under the name; ENXIO means the node is there but no loaded driver
    // stands behind it.
    for (const auto &test : cases) {
        SCOPED_TRACE(test.json);
        sim::load_machine(test.json);
        EXPECT_EQ(open_error(), test.error);
    }

    // A node of another major reaches no driver; one made with the driver's major does.
    sim::load_machine(R"({"driver": "loaded"})");
    // Asserted because the mknod below would be refused with EEXIST if the old node were still
    // there.
    ASSERT_EQ(veksys::unlink("/dev/vek"), 0);
    EXPECT_EQ(open_error(), ENOENT);
    // Major 250 is one off the driver's 249. The name resolves, so the error changes from ENOENT
    // to ENXIO.
    ASSERT_EQ(veksys::mknod("/dev/vek", S_IFCHR | 0600, makedev(250, 0)), 0);
    EXPECT_EQ(open_error(), ENXIO);
    ASSERT_EQ(veksys::unlink("/dev/vek"), 0);
    ASSERT_EQ(veksys::mknod("/dev/vek", S_IFCHR | 0600, makedev(249, 0)), 0);
    EXPECT_EQ(open_error(), 0);
    // The status reports a node made through mknod just like one the machine started with.
    EXPECT_TRUE(sim::driver().node);
}

// The default release is the one the successful insmod rows use. Another one, such as 5.10.0,
// gives a path of the same shape that insmod must refuse.
std::string module_file(const std::string &release = "6.1.0-sim-amd64") {
    return "/lib/modules/" + release + "/kernel/drivers/net/oxjlinux.ko";
}

// Each row crosses the driver's starting state, the machine's "driver_load" setting and a command
// line. The setting holds insmod back but not modprobe: insmod fails on a "modprobe" machine,
// while modprobe works on an "insmod" one. With the driver already loaded, insmod exits with 1 and
// modprobe with 0, and in both cases the driver stays loaded.
TEST_F(SimTest, InsmodAndModprobeLoadALoadableDriver) {
    const struct {
        const char *driver, *loader;
        std::vector<std::string> argv;
        int status;
        bool loaded;
    } cases[] = {
        {"loadable", "insmod", {"insmod", module_file()}, 0, true},
        {"loadable", "insmod", {"insmod", "/lib/modules/6.1.0-sim-amd64/kernel/drivers/net/oxjlinux/oxjlinux.ko"}, 0, true},
        {"loadable", "insmod", {"insmod", "oxjlinux"}, 0, true},
        {"loadable", "insmod", {"insmod", module_file("5.10.0")}, 1, false},
        {"loadable", "insmod", {"insmod"}, 1, false},
        {"loadable", "modprobe", {"insmod", module_file()}, 1, false},
        {"loaded", "insmod", {"insmod", module_file()}, 1, true},
        {"absent", "insmod", {"insmod", module_file()}, 1, false},
        {"loadable", "modprobe", {"modprobe", "oxjlinux"}, 0, true},
        {"loadable", "insmod", {"modprobe", "oxjlinux"}, 0, true},
        {"loaded", "modprobe", {"modprobe", "oxjlinux"}, 0, true},
        {"absent", "modprobe", {"modprobe", "oxjlinux"}, 1, false},
        {"loadable", "modprobe", {"modprobe", "quillnet"}, 1, false},
    };
    for (const auto &test : cases) {
        std::string path = "/sbin/" + test.argv[0];
        // The expected trace line is built beside the arguments: the full program path, then the
        // arguments after argv[0]. The row {"insmod", "oxjlinux"} gives "run /sbin/insmod
        // oxjlinux".
        std::string event = "run " + path;
        // Holds pointers into the strings of test.argv, which outlive the call, so nothing needs
        // copying or freeing.
        std::vector<const char *> argv;
        for (const std::string &arg : test.argv) {
            argv.push_back(arg.c_str());
            // Compares addresses, not text, to leave out the program name. An argument that
            // happened to spell the same word would still be added.
            if (&arg != &test.argv[0]) event += " " + arg;
        }
        // The argument array ends with a null pointer, as for execv; without it the reader would
        // run past the last argument.
        argv.push_back(nullptr);
        SCOPED_TRACE(std::string(test.driver) + "/" + test.loader + ": " + event);
        // The pieces join to JSON such as {"driver": "loadable", "driver_load": "insmod"}. The
        // last piece is an ordinary literal, so its closing quote is escaped.
        sim::load_machine(std::string(R"({"driver": ")") + test.driver + R"(", "driver_load": ")" + test.loader + "\"}");
        EXPECT_EQ(veksys::run_program(path.c_str(), argv.data()), test.status);
        EXPECT_EQ(sim::driver().loaded, test.loaded);
        // Comparing with a list of one event also shows that a failed run is traced and that
        // loading the machine left no events of its own.
        EXPECT_EQ(sim::trace(), std::vector<std::string>{event});
        // Loading makes the major known but leaves /dev/vek to whoever makes the node.
        EXPECT_EQ(sim::file_contents("/proc/devices").find("249 vek\n") != std::string::npos, test.loaded);
        // Compares with the starting state rather than test.loaded: a driver loaded during the
        // case has its major but no node yet.
        EXPECT_EQ(sim::file_exists("/dev/vek"), std::string(test.driver) == "loaded");
    }

    // A program the machine does not know gives 127, the status a shell uses for a command it
    // cannot find. The attempt is traced all the same.
    const char *argv[] = {"/bin/true", "x", nullptr};
    EXPECT_EQ(veksys::run_program("/bin/true", argv), 127);
    // Looks at the last event alone, because the trace still holds the run from the final row of
    // the table.
    EXPECT_EQ(sim::trace().back(), "run /bin/true x");

    // A module program the machine does not have is no file in /sbin, and cannot be started.
    sim::load_machine(R"({"driver": "loadable", "module_programs": ["modprobe"]})");
    EXPECT_NE(veksys::access("/sbin/insmod", X_OK), 0);
    EXPECT_EQ(veksys::access("/sbin/modprobe", X_OK), 0);
    const char *insmod[] = {"insmod", "oxjlinux", nullptr};
    // -1 says that the program could not be started, unlike 1 above, which is the exit status of a
    // program that ran and failed.
    EXPECT_EQ(veksys::run_program("/sbin/insmod", insmod), -1);
    EXPECT_FALSE(sim::driver().loaded);
    // The same machine loads its driver through modprobe, so the failure before came from the
    // missing insmod and not from the driver.
    const char *modprobe[] = {"modprobe", "oxjlinux", nullptr};
    EXPECT_EQ(veksys::run_program("/sbin/modprobe", modprobe), 0);
    EXPECT_TRUE(sim::driver().loaded);
}

// A reference keeps the driver in place with EBUSY. ENOENT covers both a module name that is not
// the driver's and a driver that is not loaded; in the first case the loaded driver must stay
// untouched.
TEST_F(SimTest, DeleteModuleUnloadsAnUnusedDriverOnly) {
    const struct {
        std::string json;
        const char *name;
        int error;
        bool loaded_after;
    } cases[] = {
        {R"({"driver": "loaded"})", "oxjlinux", 0, false},
        {R"({"driver": "loaded", "driver_refs": 1})", "oxjlinux", EBUSY, true},
        {R"({"driver": "loaded"})", "quillnet", ENOENT, true},
        {R"({"driver": "loadable"})", "oxjlinux", ENOENT, false},
        {R"({"driver": "absent"})", "oxjlinux", ENOENT, false},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.json + " " + test.name);
        sim::load_machine(test.json);
        int result = veksys::delete_module(test.name, O_NONBLOCK);
        // errno has a meaning only after a failure, so a successful call is mapped to 0 instead of
        // reading a stale value. It is read before the simulator is asked anything else.
        EXPECT_EQ(result == 0 ? 0 : errno, test.error);
        sim::DriverStatus driver = sim::driver();
        EXPECT_EQ(driver.loaded, test.loaded_after);
        // The flags are recorded for refused calls too, even when the name is another module's.
        EXPECT_EQ(driver.delete_module_flags, std::vector<unsigned>{O_NONBLOCK});
        // O_NONBLOCK is 0x800 here, and the trace prints the flags in hexadecimal.
        EXPECT_EQ(sim::trace(), std::vector<std::string>{"delete_module " + std::string(test.name) + " 0x800"});
    }
    // Unloaded, the driver can be loaded again, and the old node reaches it.
    sim::load_machine(R"({"driver": "loaded"})");
    ASSERT_EQ(veksys::delete_module("oxjlinux", 0), 0);
    // ENXIO and not ENOENT: unloading takes the driver away but leaves its node in /dev.
    EXPECT_EQ(open_error(), ENXIO);
    // The leading space and the newline match the end of the driver's line whatever its major is.
    EXPECT_EQ(sim::file_contents("/proc/devices").find(" vek\n"), std::string::npos);
    const char *argv[] = {"modprobe", "oxjlinux", nullptr};
    EXPECT_EQ(veksys::run_program("/sbin/modprobe", argv), 0);
    EXPECT_EQ(open_error(), 0);
}

// Sends a request on a descriptor of /dev/vek; returns 0 or the errno.
template <typename BLOCK>
int request(int fd, unsigned long number, uint64_t function, BLOCK &block) {
    // The driver works on a copy: the record holds a header with the function and the block's
    // size, followed by the block's contents. Because the size comes from BLOCK, the type passed
    // in decides how many bytes the driver is told about.
    VEK_IOCTL_REQUEST<BLOCK> record{{function, sizeof(BLOCK), 0}, block};
    int result = veksys::ioctl(fd, number, &record);
    // Saved before the copy below, so the result is the errno of the ioctl itself.
    int error = result == 0 ? 0 : errno;
    // Copied back after a failure as well. That is how a caller can check that a refused request
    // left its block unchanged.
    block = record.Block;
    return error;
}

TEST_F(SimTest, DriverAnswersItsManagementRequests) {
    sim::load_machine(R"({"driver_refs": 1, "run_domain": 1, "driver_version": "1.1.5.6"})");
    int fd = veksys::open("/dev/vek", O_RDWR);
    ASSERT_GE(fd, 0);
    // The list compared at the end must begin with the first request below.
    sim::clear_trace();

    // Starts at 99, a count this machine does not have, so the 1 that is expected can come only
    // from the driver's answer.
    VEK_DRIVER_COUNT_BLOCK count{99};
    EXPECT_EQ(request(fd, VEK_IOCTL_DRIVER, VEK_DRIVER_GET_REFERENCE_COUNT, count), 0);
    EXPECT_EQ(count.Value, 1u);
    // Increment and decrement answer with the count after the change: the 1 set by "driver_refs"
    // becomes 2.
    EXPECT_EQ(request(fd, VEK_IOCTL_DRIVER, VEK_DRIVER_INCREMENT_REFERENCE_COUNT, count), 0);
    EXPECT_EQ(count.Value, 2u);
    // The count goes from 2 to 1 to 0 and then stays there. The third decrement still succeeds and
    // must not wrap round to the largest unsigned value.
    for (uint32_t expected : {1u, 0u, 0u}) {
        EXPECT_EQ(request(fd, VEK_IOCTL_DRIVER, VEK_DRIVER_DECREMENT_REFERENCE_COUNT, count), 0);
        EXPECT_EQ(count.Value, expected);
    }
    EXPECT_EQ(sim::driver().references, 0u);

    VEK_DRIVER_VERSION_BLOCK version;
    // Filling the block with 'x' first makes leftover bytes visible. The driver has to write all
    // 32: 7 characters of version and 25 zeros.
    std::memset(version.Version, 'x', sizeof version.Version);
    EXPECT_EQ(request(fd, VEK_IOCTL_DRIVER, VEK_DRIVER_GET_VERSION, version), 0);
    EXPECT_EQ(std::string(version.Version, sizeof version.Version), std::string("1.1.5.6") + std::string(25, '\0'));

    // Both fields start at 7, so the status 0 and the domain 1 are seen to be written.
    VEK_DRIVER_RUN_DOMAIN_BLOCK domain{7, 7};
    EXPECT_EQ(request(fd, VEK_IOCTL_DRIVER, VEK_DRIVER_GET_RUN_DOMAIN, domain), 0);
    EXPECT_EQ(domain.Status, 0u);
    EXPECT_EQ(domain.Domain, 1u);

    // A request the driver has no answer for leaves the block as it was.
    VEK_DRIVER_COUNT_BLOCK untouched{0x5A5A5A5A};
    // Two ways to have no answer: a function that is not handled under this ioctl number, and
    // function 5, which is answered under 0x804 but not under 0x802. The pair selects the handler,
    // not the function alone.
    EXPECT_EQ(request(fd, VEK_IOCTL_DRIVER, VEK_DRIVER_IS_ADAPTER_IN_USE, untouched), EINVAL);
    EXPECT_EQ(request(fd, VEK_IOCTL_PCI_CONFIG, VEK_DRIVER_GET_REFERENCE_COUNT, untouched), EINVAL);
    EXPECT_EQ(untouched.Value, 0x5A5A5A5Au);

    // Nine events: one read of the count, one increment, three decrements, the version, the run
    // domain, and the two refused requests, which are traced like the rest. The ioctl number is in
    // hexadecimal and the function in decimal.
    EXPECT_EQ(sim::trace(), (std::vector<std::string>{"ioctl 0x804 5", "ioctl 0x804 6", "ioctl 0x804 7", "ioctl 0x804 7",
                                                      "ioctl 0x804 7", "ioctl 0x804 9", "ioctl 0x804 14",
                                                      "ioctl 0x804 1", "ioctl 0x802 5"}));
    sim::DriverStatus driver = sim::driver();
    ASSERT_EQ(driver.requests.size(), 9u);
    // Index 6 is the seventh request, the one for the run domain. The log keeps the same pair that
    // the trace prints.
    EXPECT_EQ(driver.requests[6], (std::pair<unsigned long, uint64_t>{0x804, 14}));

    // A version of 32 characters fills the block without a terminator.
    sim::load_machine(R"({"driver_version": "0123456789abcdef0123456789ABCDEF"})");
    // Loading replaced the machine, so the node is opened again rather than using the old
    // descriptor.
    fd = veksys::open("/dev/vek", O_RDWR);
    EXPECT_EQ(request(fd, VEK_IOCTL_DRIVER, VEK_DRIVER_GET_VERSION, version), 0);
    // The explicit length is needed here: with no terminator in the block, a plain C string would
    // be read past its end.
    EXPECT_EQ(std::string(version.Version, sizeof version.Version), "0123456789abcdef0123456789ABCDEF");
}

TEST_F(SimTest, DriverDelayMovesTheClockByExactlyTheRequestedTime) {
    int fd = veksys::open("/dev/vek", O_RDWR);
    struct timespec before {}, after {};
    veksys::clock_gettime(CLOCK_MONOTONIC, &before);
    // 2500 microseconds are 2,500,000 nanoseconds. An exact comparison works because the clock is
    // the simulated one and does not follow the time the test takes to run.
    VEK_OS_DELAY_BLOCK delay{2500};
    EXPECT_EQ(request(fd, VEK_IOCTL_OS_SERVICES, VEK_OS_DELAY_MICROSECONDS, delay), 0);
    veksys::clock_gettime(CLOCK_MONOTONIC, &after);
    // The seconds are part of the difference because the delay may cross a second. From
    // 0.999000000 to 1.001500000 the nanoseconds alone give -997,500,000, and the added
    // 1,000,000,000 makes it 2,500,000.
    EXPECT_EQ((after.tv_sec - before.tv_sec) * 1'000'000'000 + (after.tv_nsec - before.tv_nsec), 2'500'000);
}

// A program that polls sends one request thousands of times in a row: each is logged and traced on its own,
// in order, and the trace is reset by clear_trace.
TEST_F(SimTest, RequestsRepeatedInARowAreEachLoggedAndTraced) {
    int fd = veksys::open("/dev/vek", O_RDWR);
    ASSERT_GE(fd, 0);
    sim::clear_trace();
    // The log's length is taken as a starting point rather than assumed to be zero, so the
    // comparison below covers just the requests sent here.
    const size_t logged = sim::driver().requests.size();
    const std::pair<unsigned long, uint64_t> delay{VEK_IOCTL_OS_SERVICES, VEK_OS_DELAY_MICROSECONDS},
        count{VEK_IOCTL_DRIVER, VEK_DRIVER_GET_REFERENCE_COUNT};
    // A long repeat, a single other request, then a return to the first and a short repeat: 1006
    // requests that switch between the two pairs three times.
    const struct {
        std::pair<unsigned long, uint64_t> sent;
        size_t times;
    } runs[] = {{delay, 1000}, {count, 1}, {delay, 3}, {count, 2}};
    std::vector<std::pair<unsigned long, uint64_t>> expected;
    std::vector<std::string> events;
    for (const auto &run : runs) {
        for (size_t k = 0; k < run.times; ++k) {
            // A new block each turn, because request() copies the answer back into it. Reusing it
            // would send the previous answer as the next input.
            VEK_OS_DELAY_BLOCK block{1};
            EXPECT_EQ(request(fd, run.sent.first, run.sent.second, block), 0);
            expected.push_back(run.sent);
            events.push_back("ioctl 0x" + (std::ostringstream() << std::hex << run.sent.first).str() + " " +
                             std::to_string(run.sent.second));
        }
    }
    std::vector<std::pair<unsigned long, uint64_t>> requests = sim::driver().requests;
    // Asserted, not merely expected: std::equal below reads expected.size() entries from the log
    // and would run past its end if the log were shorter.
    ASSERT_EQ(requests.size(), logged + expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), requests.begin() + static_cast<ptrdiff_t>(logged)));
    EXPECT_EQ(sim::trace(), events);

    // The request sent next is one the trace has just seen a thousand times. After the reset it
    // must come back as a single event, with nothing of the old repeats attached.
    sim::clear_trace();
    VEK_OS_DELAY_BLOCK block{1};
    EXPECT_EQ(request(fd, delay.first, delay.second, block), 0);
    EXPECT_EQ(sim::trace(), std::vector<std::string>{"ioctl 0x801 36"});
}

// A machine with "keep_trace": false (the diagnostics table's: millions of requests nobody reads back) answers and
// counts every request as any other, keeps neither the log nor the trace in memory, and still writes its trace file.
TEST_F(SimTest, MachineThatKeepsNoTraceStillAnswersCountsAndWritesItsTraceFile) {
    // Both machines get this folder as their base, which is where the relative name "trace.txt" is
    // resolved.
    simtest::TempDir dir;
    for (const bool file : {false, true}) {
        SCOPED_TRACE(file ? "with a trace file" : "without a trace file");
        sim::load_machine(file ? R"({"keep_trace": false, "trace": "trace.txt"})" : R"({"keep_trace": false})",
                          dir.path());
        int fd = veksys::open("/dev/vek", O_RDWR);
        ASSERT_GE(fd, 0);
        for (int k = 0; k < 3; ++k) {
            VEK_DRIVER_COUNT_BLOCK count{0};
            EXPECT_EQ(request(fd, VEK_IOCTL_DRIVER, VEK_DRIVER_INCREMENT_REFERENCE_COUNT, count), 0);
            // The answers 1, 2, 3 show that the driver's state still moves although nothing is
            // being recorded.
            EXPECT_EQ(count.Value, static_cast<uint32_t>(k + 1));
        }
        VEK_DRIVER_COUNT_BLOCK untouched{0};
        EXPECT_EQ(request(fd, VEK_IOCTL_DRIVER, VEK_DRIVER_IS_ADAPTER_IN_USE, untouched), EINVAL);
        // The counters are kept per pair of ioctl number and function, apart from the log. The
        // refused request counts too.
        EXPECT_EQ(sim::platform().driver.request_count(VEK_IOCTL_DRIVER, VEK_DRIVER_INCREMENT_REFERENCE_COUNT), 3u);
        EXPECT_EQ(sim::platform().driver.request_count(VEK_IOCTL_DRIVER, VEK_DRIVER_IS_ADAPTER_IN_USE), 1u);
        EXPECT_TRUE(sim::driver().requests.empty());
        EXPECT_TRUE(sim::trace().empty());
        veksys::close(fd);
    }
    const std::string ioctl = "ioctl 0x804 " + std::to_string(VEK_DRIVER_INCREMENT_REFERENCE_COUNT) + "\n";
    // Of the two machines only the second names a trace file, so it holds four lines: three
    // increments and the refused request.
    EXPECT_EQ(simtest::read_host(dir / "trace.txt"),
              ioctl + ioctl + ioctl + "ioctl 0x804 " + std::to_string(VEK_DRIVER_IS_ADAPTER_IN_USE) + "\n");
}

// The log and the trace keep their events as runs of repeated blocks: every event comes back in order, whatever
// the sequence, and a program's steady pattern (a frame's few requests, a poll) costs a few runs however long.
TEST(EventRunsTest, EveryEventComesBackInOrderAndPatternsCostFewRuns) {
    // A fixed seed gives the same events on each run, so a failure can be repeated. The unsigned
    // arithmetic wraps by definition, and the upper bits are used because the low bits of such a
    // generator repeat after short periods.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t range) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % range;
    };
    struct Case {
        const char *name;
        std::vector<uint32_t> events;
        // An upper limit, not the exact number: a better packing of the same events still passes.
        size_t most_runs;
    };
    std::vector<Case> cases;
    std::vector<uint32_t> noise, nested, pattern, broken;
    for (int k = 0; k < 4000; ++k) noise.push_back(next(4));  // short repeats everywhere, breaking each other
    for (int k = 0; k < 300; ++k) {
        // Nine events a round: the pair 1, 2 twice, then 3, then 4 three times, then 5. The inner
        // repeats must not hide the outer one, since all 2700 events have to fit in four runs.
        for (uint32_t e : {1u, 2u, 1u, 2u, 3u, 4u, 4u, 4u, 5u}) nested.push_back(e);  // blocks within a block
    }
    for (int k = 0; k < 20000; ++k) {
        // The 7 is replaced by 3, so 3 occurs twice in each block of 11. Meeting a known event
        // again therefore does not mean that the block has ended.
        for (uint32_t e = 0; e < 11; ++e) pattern.push_back(e == 7 ? 3 : e);  // a frame's requests
    }
    for (int k = 0; k < 50; ++k) {
        // A block of 30 events sent 50 times; the 99 follows rounds 0, 7, 14 and so on up to 49,
        // eight times in all.
        for (uint32_t e = 0; e < 30; ++e) broken.push_back(e);
        if (k % 7 == 0) broken.push_back(99);  // now and then something else
    }
    broken.insert(broken.end(), 70, 5);  // a long block (longer than any run keeps) then a poll
    for (int k = 0; k < 70; ++k) broken.push_back(static_cast<uint32_t>(k));
    // Noise has no pattern to rely on, so its limit is just that there are never more runs than
    // events.
    cases.push_back({"noise", noise, noise.size()});
    cases.push_back({"nested", nested, 4});
    cases.push_back({"pattern", pattern, 2});
    cases.push_back({"broken", broken, 120});
    for (const Case &c : cases) {
        sim::EventRuns runs;
        for (uint32_t e : c.events) runs.add(e);
        std::vector<uint32_t> back;
        runs.for_each([&](uint32_t e) { back.push_back(e); });
        EXPECT_EQ(back, c.events) << c.name;
        EXPECT_EQ(runs.size(), c.events.size()) << c.name;
        EXPECT_LE(runs.runs(), c.most_runs) << c.name;
        // After clear(), a single 7 must come back alone, with no block or count left from the
        // long sequence before it.
        runs.clear();
        runs.add(7);
        // for_each appends to this vector, so the events collected above have to go first.
        back.clear();
        runs.for_each([&](uint32_t e) { back.push_back(e); });
        EXPECT_EQ(back, std::vector<uint32_t>{7}) << c.name;
    }
}

// The driver takes a request as a step of the runs when it can (step()) and adds it otherwise: the same events
// come back as when every one is added, across block ends, new runs, the most a run counts and clear().
TEST(EventRunsTest, StepsAndAddsKeepTheSameSequence) {
    uint32_t seed = 777;
    auto next = [&seed](uint32_t range) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % range;
    };
    std::vector<uint32_t> events;
    for (int k = 0; k < 3000; ++k) {
        // Blocks of 1 to 13 events, each sent 1 to 5 times, so patterns start, repeat and stop at
        // many different lengths.
        const uint32_t period = 1 + next(13);
        const uint32_t times = 1 + next(5);
        for (uint32_t t = 0; t < times; ++t) {
            // About one block in nine ends in 0 instead of its usual event, which breaks a repeat
            // at its very last step. next(9) is drawn only at that position, because && stops
            // early elsewhere.
            for (uint32_t e = 0; e < period; ++e) events.push_back(e == period - 1 && next(9) == 0 ? 0 : e % 5);
        }
    }
    sim::EventRuns added, stepped;
    size_t steps = 0;
    for (size_t k = 0; k < events.size(); ++k) {
        added.add(events[k]);
        // A true result means step() has already taken the event; adding it as well would record
        // it twice. After false nothing was recorded, and add() has to follow.
        if (stepped.step(events[k])) {
            ++steps;
        } else {
            stepped.add(events[k]);
        }
        // Checks the size along the way too, not just at the end, on 997th positions that do not
        // line up with the block lengths.
        if (k % 997 == 0) {
            ASSERT_EQ(stepped.size(), k + 1);
        }
    }
    std::vector<uint32_t> back_added, back_stepped;
    added.for_each([&](uint32_t e) { back_added.push_back(e); });
    stepped.for_each([&](uint32_t e) { back_stepped.push_back(e); });
    EXPECT_EQ(back_added, events);
    EXPECT_EQ(back_stepped, events);
    // Mixing the two calls must pack the events as tightly as add() alone, not merely keep their
    // order.
    EXPECT_EQ(stepped.runs(), added.runs());
    EXPECT_GT(steps, events.size() / 2);  // the steps are the common case
    // Cleared, the first event is a new run whatever its number (0 is what an empty sequence compares with).
    stepped.clear();
    EXPECT_FALSE(stepped.step(0));
    // The refused step above must not have stored its 0: these two adds alone account for the
    // final size of 2.
    stepped.add(0);
    stepped.add(0);
    std::vector<uint32_t> zeros;
    stepped.for_each([&](uint32_t e) { zeros.push_back(e); });
    EXPECT_EQ(zeros, (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(stepped.size(), 2u);
}

TEST_F(SimTest, HandlersCanBeAddedForMoreRequests) {
    struct Block {
        uint32_t in, out;
    };
    // The handler is chosen by ioctl number and function together, works directly on the bytes of
    // the request's block, and returns the errno that the caller of ioctl sees, or 0.
    sim::register_driver_handler(VEK_IOCTL_PCI_CONFIG, 3, [](std::span<std::byte> block) {
        Block answer{};
        // block_get refuses when the span is too short for a Block, so a request of the wrong size
        // ends here before anything is computed or written.
        if (!sim::block_get(block, 0, answer)) return EINVAL;
        answer.out = answer.in * 2;
        // Without this the doubled value would stay in the local copy; request() hands the caller
        // what is in the record.
        sim::block_put(block, 0, answer);
        return 0;
    });
    int fd = veksys::open("/dev/vek", O_RDWR);
    Block block{21, 0};
    EXPECT_EQ(request(fd, VEK_IOCTL_PCI_CONFIG, 3, block), 0);
    EXPECT_EQ(block.out, 42u);
    // Two bytes where the handler needs the eight of Block: the size in the header follows the
    // type, and the handler's EINVAL comes back as errno.
    uint16_t short_block = 1;
    EXPECT_EQ(request(fd, VEK_IOCTL_PCI_CONFIG, 3, short_block), EINVAL);
}

}  // namespace

}  // namespace sim_driver_test
