// Start-up and shutdown of the simulated programs, one process per scenario.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "../support/process.h"
#include "../support/simrun.h"

namespace e2e_startup_test {

using testsupport::Lines;
using testsupport::ProcessResult;

using testsupport::TempDir;

namespace {

// Runs the simulated programs in separate processes and checks what start-up and shutdown leave
// behind: the console, the exit status and a trace of driver requests, started programs and device
// node changes. RunSimulated prepares a machine description, runs one program on it and returns an
// Outcome; the scenario table feeds one parameterised test, and a separate test pins the exact
// request order. The two debug log tests write their own machine file, because they also need the
// log exported. The last tests run the product programs without a simulated machine and need root
// to start from.
struct Outcome {
    ProcessResult process;
    std::vector<std::string> trace;
};

// Edits the JSON as text, so machine_json must hold an object. The env map is taken by value,
// which lets the default MAP_USER_MODE be added without touching the scenario; emplace leaves a
// value the scenario already set.
Outcome RunSimulated(const std::string &program, const std::string &machine_json,
                     std::map<std::string, std::string> env = {}) {
    TempDir dir;
    // Every scenario traces the programs started and the driver requests sent.
    std::string machine = machine_json;
    const size_t open = machine.find('{');
    // True when the first character after the opening brace, spaces and newlines aside, is the
    // closing brace. In {} both searches give index 1; in {"uid": 1000} they give 1 and 12.
    const bool empty = machine.find_first_not_of(" \n", open + 1) == machine.find('}', open);
    // Start-up needs no adapters: a machine that names none has an empty bus.
    const std::string bus = machine.find("\"functions\"") == std::string::npos ? R"("functions": [], )" : "";
    // The comma depends on whether members follow, as JSON allows no trailing one: {} becomes
    // {"functions": [], "trace": "trace.log"}, while {"uid": 1000} gets a comma after "trace.log"
    // and keeps its own member last.
    machine.insert(open + 1, bus + (empty ? R"("trace": "trace.log")" : R"("trace": "trace.log", )"));
    // Start-up decides the register access mode itself: a scenario that names no MAP_USER_MODE runs as with none
    // set (any value but 0 is that), not in the run's mode.
    env.emplace("MAP_USER_MODE", "1");
    Outcome outcome;
    outcome.process = testsupport::RunOnMachine(program, dir.path(), machine, env);
    outcome.trace = Lines(testsupport::ReadFile(dir / "trace.log"));
    return outcome;
}

// Matches the whole line, unlike HasPrefix, so an expected trace line must be spelled with all its
// arguments.
bool Has(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A debug line as the log writes it: the mask in eight lower-case hex digits, a colon, a five-digit decimal
// counter, ": " and the text.
bool IsPrefixedDebugLine(const std::string &line) {
    // 16 is 8 mask digits, a colon, 5 counter digits and ": ", so an empty text still passes. The
    // length test must come first: it keeps the fixed indexes below inside the line.
    if (line.size() < 16 || line[8] != ':' || line.compare(14, 2, ": ") != 0) return false;
    for (size_t i = 0; i < 8; ++i) {
        // isxdigit accepts A to F as well, so isupper rules those out. The casts matter because
        // these functions are undefined for negative char values.
        if (!std::isxdigit(static_cast<unsigned char>(line[i])) || std::isupper(static_cast<unsigned char>(line[i]))) {
            return false;
        }
    }
    for (size_t i = 9; i < 14; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
    }
    return true;
}

// rfind with position 0 can only match at the start of a line, so this is a plain prefix test. An
// empty prefix would match every line.
bool HasPrefix(const std::vector<std::string> &lines, const std::string &prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &line) { return line.rfind(prefix, 0) == 0; });
}

// No scenario that expects kInsmod sets a kernel release, so this must equal the release the
// simulated machine reports by default.
constexpr const char *kRelease = "6.1.0-sim-amd64";
const std::string kInsmod = std::string("run /sbin/insmod /lib/modules/") + kRelease + "/kernel/drivers/net/oxjlinux.ko";
const std::string kModprobe = "run /sbin/modprobe oxjlinux";
const std::string kMknod = "mknod /dev/vek c 249 0 0600";
// Requests 6 and 7 take and give back a reference on the driver. As whole lines they pin the
// request number; listed as absent they act as prefixes.
const std::string kIncrement = "ioctl 0x804 6";
const std::string kDecrement = "ioctl 0x804 7";
const std::string kVersion = "ioctl 0x804 9";
const std::string kDomain = "ioctl 0x804 14";
const std::string kRemoveModule = "delete_module oxjlinux 0x800";
const std::string kBanner = "pyrmend 1.0.2";
const std::string kNoDevices = "No Quorlan devices found!";

// The table fills this by position, so a field added or moved here shifts the meaning of every
// row.
struct Scenario {
    const char *name;
    std::string machine;
    std::map<std::string, std::string> env;
    int exit_status;
    std::vector<std::string> console;   // lines that must be printed, in this order
    std::vector<std::string> present;   // trace lines that must be there
    // These prefixes are tested against the console too, which is why the banner can be listed
    // here. A short one such as "run" or "ioctl" rules out a whole kind of trace line.
    std::vector<std::string> absent;    // trace lines (prefixes) that must not be there
};

const Scenario kScenarios[] = {
    {"WrongMachineType", R"({"machine": "aarch64"})", {}, 1,
     {"Attempt to Load on Incorrect OS"}, {}, {"ioctl", "run", "mmap", kBanner}},
    {"NotRoot", R"({"uid": 1000})", {}, 1,
     {"Insufficient security to access the VEK APIs"}, {}, {"ioctl", "run"}},
    {"PreloadedDriver", R"({})", {}, 0,
     {kBanner, "A tool to repair damaged Quorlan VPD regions", kNoDevices},
     {kIncrement, kDecrement, "ioctl 0x804 5", "mmap /dev/vek 1 0x0", "unlink /dev/vek"},
     {"run", kVersion, kDomain, "delete_module"}},
    {"DriverInserted", R"({"driver": "loadable", "driver_node": true})", {}, 0,
     {kBanner, kNoDevices}, {kInsmod, kIncrement, kRemoveModule}, {kModprobe, "mknod", kVersion}},
    {"NodeMadeVersionAccepted", R"({"driver": "loadable", "driver_node": false})", {}, 0,
     {kBanner, kNoDevices}, {kInsmod, kMknod, kVersion, kDomain, kRemoveModule}, {kModprobe}},
    {"NodeMadeLaterMinorVersionAccepted", R"({"driver": "loadable", "driver_version": "1.1.9.9"})", {}, 0,
     {kBanner, kNoDevices}, {kVersion, kDomain}, {}},
    {"ModuleProbed", R"({"driver": "loadable", "driver_load": "modprobe"})", {}, 0,
     {kBanner, kNoDevices}, {kInsmod, kModprobe, kMknod, kVersion, kDomain, kRemoveModule}, {}},
    {"VersionRefused", R"({"driver": "loadable", "driver_version": "1.2.5.6"})", {}, 1,
     {"Driver version do not match, please reinstall driver"},
     {kVersion, kDecrement, "unlink /dev/vek", kRemoveModule}, {kDomain, kBanner}},
    {"DomURefused", R"({"driver": "loadable", "run_domain": 2})", {}, 1,
     {"Unprivileged XEN guests (DomU) are not supported."}, {kVersion, kDomain, kDecrement}, {kBanner}},
    {"Dom0Accepted", R"({"driver": "loadable", "run_domain": 1})", {}, 0, {kBanner, kNoDevices}, {kDomain}, {}},
    // Without the module file insmod could only fail: it is not started. modprobe finds modules by name.
    {"NoDriverRunsDriverless", R"({"driver": "absent"})", {}, 0,
     {kBanner, kNoDevices}, {kModprobe}, {"run /sbin/insmod", "mknod", "ioctl", "mmap /dev/vek"}},
    // Module programs that are not installed are not started; the outcome is that of a failed start.
    {"NoModuleProgramsStartsNothing", R"({"driver": "absent", "module_programs": []})", {}, 0,
     {kBanner, kNoDevices}, {}, {"run", "mknod", "ioctl", "mmap /dev/vek"}},
    {"NoModuleProgramsWithALoadableDriver", R"({"driver": "loadable", "module_programs": []})", {}, 0,
     {kBanner, kNoDevices}, {}, {"run", "mknod", "ioctl", "delete_module"}},
    {"InsmodMissingModprobeLoads", R"({"driver": "loadable", "driver_load": "modprobe", "module_programs": ["modprobe"]})",
     {}, 0, {kBanner, kNoDevices}, {kModprobe, kMknod, kVersion, kDomain, kRemoveModule}, {"run /sbin/insmod"}},
    {"ModprobeMissingInsmodLoads", R"({"driver": "loadable", "module_programs": ["insmod"]})", {}, 0,
     {kBanner, kNoDevices}, {kInsmod, kMknod, kVersion, kDomain, kRemoveModule}, {"run /sbin/modprobe"}},
    // This host name makes insmod load the module from its own folder, where no file is.
    {"ModuleFileMissingInsmodNotStarted", R"({"driver": "loadable", "hostname": "TROQ", "module_programs": ["insmod"]})",
     {}, 0, {kBanner, kNoDevices}, {}, {"run", "mknod", "ioctl"}},
    {"MapUserModeZero", R"({})", {{"MAP_USER_MODE", "0"}}, 0, {kBanner, kNoDevices}, {kIncrement}, {"mmap"}},
    {"MapUserModeOtherValues", R"({})", {{"MAP_USER_MODE", "00"}}, 0, {kNoDevices}, {"mmap /dev/vek 1 0x0"}, {}},
    {"IommuMessagePresent", R"({"kernel_log": ["[    1.0] oxjlinux: Velok-IOMMU detected"]})", {}, 0,
     {kBanner, kNoDevices}, {kIncrement}, {"mmap"}},
    {"OldXenKernelDoesNotMap", R"({"kernel_release": "3.15.2-xen"})", {}, 0, {kNoDevices}, {}, {"mmap"}},
    {"NewXenKernelMaps", R"({"kernel_release": "3.16.0-xen"})", {}, 0, {kNoDevices}, {"mmap /dev/vek 1 0x0"}, {}},
    {"OtherUsersKeepTheDriver", R"({"driver_refs": 1})", {}, 0, {kNoDevices}, {kDecrement}, {"unlink", "delete_module"}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Scenario's namespace.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const Scenario &scenario, std::ostream *out) { *out << scenario.name; }

class StartupScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(StartupScenario, ConsoleStatusProgramsAndRequests) {
    const Scenario &scenario = GetParam();
    const Outcome outcome = RunSimulated(VEK_SIM_PYRMEND, scenario.machine, scenario.env);
    EXPECT_EQ(outcome.process.exit_status, scenario.exit_status) << outcome.process.out << outcome.process.err;

    const std::vector<std::string> console = Lines(outcome.process.out);
    auto position = console.begin();
    // Each search starts from the previous match, so other lines may come between, but one printed
    // earlier cannot satisfy a later expectation. The assertion stops the test once a line is
    // missing, since position is then at the end.
    for (const std::string &line : scenario.console) {
        position = std::find(position, console.end(), line);
        ASSERT_NE(position, console.end()) << "missing or out of order: " << line << "\n" << outcome.process.out;
    }
    for (const std::string &line : scenario.present) EXPECT_TRUE(Has(outcome.trace, line)) << line;
    // One list serves both outputs: a refused start must neither send the request nor print the
    // banner.
    for (const std::string &prefix : scenario.absent) {
        EXPECT_FALSE(HasPrefix(outcome.trace, prefix)) << prefix;
        EXPECT_FALSE(HasPrefix(console, prefix)) << prefix;
    }
}

// Row names become test names, so each must be unique and hold only characters GoogleTest allows
// there.
INSTANTIATE_TEST_SUITE_P(Pyrmend, StartupScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The scenario table checks only that trace lines are present, so order is pinned here.
TEST(Startup, RequestsAreSentInOrder) {
    const Outcome outcome = RunSimulated(VEK_SIM_PYRMEND, R"({"driver": "loadable"})");
    std::vector<std::string> requests;
    // Keeps driver requests and started programs, dropping lines such as mknod, mmap and unlink.
    // The comparison below covers the whole filtered list, so an extra or repeated request fails
    // as well.
    std::copy_if(outcome.trace.begin(), outcome.trace.end(), std::back_inserter(requests),
                 [](const std::string &line) { return line.rfind("ioctl 0x804", 0) == 0 || line.rfind("run", 0) == 0; });
    // Connect (reference +1), version, domain; shutdown: reference -1, read the count.
    const std::vector<std::string> expected{kInsmod, kIncrement, kVersion, kDomain, kDecrement, "ioctl 0x804 5"};
    EXPECT_EQ(requests, expected);
}

TEST(Startup, ByteOrderToolHasItsOwnBannerAndLastLine) {
    const Outcome outcome = RunSimulated(VEK_SIM_PYRSWAP, R"({})");
    EXPECT_EQ(outcome.process.exit_status, 0);
    const std::vector<std::string> console = Lines(outcome.process.out);
    // Guards the fixed indexes below, the highest being 3; without it a short output would be read
    // out of bounds.
    ASSERT_GE(console.size(), 4u);
    EXPECT_EQ(console[0], "");
    EXPECT_EQ(console[1], "pyrswap 1.0.2");
    EXPECT_EQ(console[3], "A tool to correct Ostrand Vale Big Endian VPD.");
    EXPECT_EQ(console.back(), "No Ostrand Vale devices found!");
}

TEST(Startup, DebugMaskFromEnvironmentWritesPrefixedLines) {
    TempDir dir;
    // The export entry makes the log written at the simulated /var/log path appear in the test's
    // folder, where it can be read. The absent driver provokes the connection failure whose
    // message is expected later.
    testsupport::WriteFile(dir / "machine.json",
                           R"({"driver": "absent", "functions": [], "export": {"/var/log/oxjlinux.log": "oxjlinux.log"}})");
    // env is a copy for each run, so the debug mask of the second run cannot reach the first.
    const auto run = [&](std::map<std::string, std::string> env) {
        env["VEK_SIM_MACHINE"] = (dir / "machine.json").string();
        return testsupport::Run(VEK_SIM_PYRMEND, {}, env, dir.path());
    };

    ASSERT_EQ(run({}).exit_status, 0);
    // Must be checked before the next run, which creates this file.
    EXPECT_FALSE(std::filesystem::exists(dir / "oxjlinux.log"));

    ASSERT_EQ(run({{"XJ_DEBUG_LOG", "0x00000200"}}).exit_status, 0);
    const std::vector<std::string> lines = Lines(testsupport::ReadFile(dir / "oxjlinux.log"));
    ASSERT_FALSE(lines.empty());
    for (const std::string &line : lines) EXPECT_TRUE(IsPrefixedDebugLine(line)) << line;
    // The prefix repeats the mask that was set, and the whole-line match also pins the counter at
    // 00000. The next check compares only the line's end, leaving its counter open.
    EXPECT_TRUE(Has(lines, "00000200:00000: Could not connect to the VEK Driver code: c5da8009"));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string &line) { return line.ends_with(": XJ Driverless mode"); }));
}

TEST(Startup, MalformedDebugMaskLeavesOnlyTheNotice) {
    TempDir dir;
    testsupport::WriteFile(dir / "machine.json", R"({"functions": [], "export": {"/var/log/oxjlinux.log": "oxjlinux.log"}})");
    const ProcessResult result =
        testsupport::Run(VEK_SIM_PYRMEND, {}, {{"VEK_SIM_MACHINE", (dir / "machine.json").string()}, {"XJ_DEBUG_LOG", "0x200"}},
            dir.path());
    EXPECT_EQ(result.exit_status, 0);
    // "0x200" has three digits where eight are wanted. Comparing the whole file shows that the
    // notice is written once and no debug line follows, while the exit status stays 0.
    EXPECT_EQ(testsupport::ReadFile(dir / "oxjlinux.log"),
              "Env. variable debug mask incorrect, '0xXXXXXXXX' hexadecimal format should be used!\n");
}

// The product programs on this machine: no driver and no /dev/mem here, so they start driverless.
TEST(RealPlatform, RootStartsDriverlessAndFindsNoAdapter) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    // Both pairs need one type for the braced list, hence the explicit std::string beside
    // kNoDevices.
    for (const auto &[program, last] : {std::pair{VEK_PYRMEND, kNoDevices},
                                        std::pair{VEK_PYRSWAP, std::string("No Ostrand Vale devices found!")}}) {
        const ProcessResult result = testsupport::Run(program, {}, {}, dir.path());
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        const std::vector<std::string> console = Lines(result.out);
        ASSERT_FALSE(console.empty());
        EXPECT_EQ(console.back(), last);
    }
}

TEST(RealPlatform, NormalUserIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to become a normal user";
    TempDir dir;
    // The folder is made by root, so it is opened to everyone before the program runs in it as
    // user 65534.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    for (const char *program : {VEK_PYRMEND, VEK_PYRSWAP}) {
        const ProcessResult result = testsupport::Run(program, {}, {}, dir.path(), 65534);
        // These statuses are taken to mean the program could not be run as that user, so the test
        // is skipped instead of failed. The skip leaves the whole test, including any program
        // still to come.
        if (result.exit_status == 127 || result.exit_status == 125) GTEST_SKIP() << "cannot run as a normal user here";
        EXPECT_EQ(result.exit_status, 1);
        // Comparing the entire output also shows that the refusal comes before any banner.
        EXPECT_EQ(result.out, "Insufficient security to access the VEK APIs\n");
    }
}

}  // namespace

}  // namespace e2e_startup_test
