// The machine file: what it may say, what it defaults to, and how bad ones are refused.
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "nvm.h"
#include "pci.h"
#include "platform.h"
#include "simtest.h"
#include "veksys.h"

// Feeds machine descriptions to the loader as JSON text and checks either the exact complaint or
// the state the platform takes on. Small helpers wrap fragments into a full description, and
// refusal turns the loader's exception into a string that can be compared. Later tests register a
// model of their own to look at NVM images shared between functions, and read the verdict file
// that appears when one machine replaces another. The last test starts a separate probe program,
// whose environment is copied from environ with the machine file's variable replaced.
extern char **environ;

namespace sim_machine_test {

namespace {

using simtest::SimTest;
using simtest::TempDir;

// The fields are appended straight after the device value, so text that is not empty must begin
// with a comma. Every function built this way sits at 0000:3b:00.0, which is why cases with two
// functions spell the second one out.
std::string function(const std::string &fields) {
    return R"({"location": "0000:3b:00.0", "vendor": "0x7357", "device": "0xE572")" + fields + "}";
}

std::string functions(const std::string &list) { return R"({"functions": [)" + list + "]}"; }

// Returns the loader's message, or "(accepted)" when the load went through, in which case the new
// machine stays in place. Relative paths in the description are looked up from base_dir.
std::string refusal(const std::string &json, const std::string &base_dir = ".") {
    try {
        sim::load_machine(json, base_dir);
    } catch (const sim::MachineError &error) {
        return error.what();
    }
    return "(accepted)";
}

TEST_F(SimTest, RefusesABadMachineNamingTheKeyAndKeepsTheCurrentOne) {
    TempDir dir;
    // This machine has to survive every refusal below. Its host name is read back once all the
    // cases have run.
    sim::load_machine(R"({"hostname": "kept"})");
    // Each message is the expected beginning of the text. Entries that stop after a colon or in
    // the middle of a sentence leave the rest open, such as the JSON parser's own wording or a
    // host path.
    const struct {
        std::string json;
        std::string message;
    } cases[] = {
        {"{", "machine: not valid JSON: "},
        {"[]", "machine: expected a JSON object"},
        {R"({"drivr": "loaded"})", "machine: drivr: unknown key"},
        {R"({"driver": "on"})", R"(machine: driver: expected one of "loaded", "loadable", "absent")"},
        {R"({"driver_node": 1})", "machine: driver_node: expected true or false"},
        {R"({"driver_load": "rmmod"})", R"(machine: driver_load: expected one of "insmod", "modprobe")"},
        {R"({"driver_version": 1156})", "machine: driver_version: expected a string"},
        {R"({"driver_major": "249"})", "machine: driver_major: expected an integer"},
        {R"({"driver_refs": -1})", "machine: driver_refs: expected an integer from 0 to 4294967295"},
        {R"({"run_domain": 3})", "machine: run_domain: expected an integer from 0 to 2"},
        {R"({"uid": 1.5})", "machine: uid: expected an integer"},
        {R"({"kernel_log": ["up", 2]})", "machine: kernel_log[1]: expected a string"},
        {R"({"module_programs": "insmod"})", R"(machine: module_programs: expected an array of "insmod" and "modprobe")"},
        {R"({"module_programs": ["rmmod"]})", R"(machine: module_programs[0]: expected "insmod" or "modprobe")"},
        {R"({"fs_faults": {"/dev/vek": "EWHAT"}})", R"(machine: fs_faults["/dev/vek"]: unknown errno name "EWHAT")"},
        {R"({"export": ["/var/log/x"]})", "machine: export: expected an object"},
        {R"({"export": {"/var/log/x": "no/such/folder/x"}})", R"(machine: export["/var/log/x"]: no folder )"},
        {R"({"trace": "no/such/folder/trace"})", "machine: trace: cannot write "},
        {R"({"functions": {}})", "machine: functions: expected an array of objects"},
        {functions("7"), "machine: functions[0]: expected an object"},
        {functions(function(R"(, "colour": "red")")), "machine: functions[0].colour: unknown key"},
        {functions(R"({"location": "0000:3b:00.0", "device": "0xE572"})"), "machine: functions[0].vendor: missing"},
        {functions(function("") + "," + R"({"location": "0000:3b:00.1", "vendor": "0xG086", "device": "1"})"),
         R"(machine: functions[1].vendor: expected a hex string like "0xC41A")"},
        {functions(function(R"(, "subsystem_vendor": "0x12345")")),
         R"(machine: functions[0].subsystem_vendor: expected a hex string like "0xC41A")"},
        {functions(function(R"(, "subsystem_device": 4660)")),
         R"(machine: functions[0].subsystem_device: expected a hex string like "0xC41A")"},
        {functions(function(R"(, "revision": "0x100")")), R"(machine: functions[0].revision: expected a hex string like "0x01")"},
        {functions(R"({"location": "3b:00.0", "vendor": "1", "device": "2"})"), "machine: functions[0].location: expected a location"},
        {functions(R"({"location": "0000:3b:20.0", "vendor": "1", "device": "2"})"), "machine: functions[0].location: expected a location"},
        {functions(function("") + "," + R"({"location": "0000:3B:00.0", "vendor": "1", "device": "2"})"),
         "machine: functions[1].location: a second function at 0000:3b:00.0"},
        {functions(function(R"(, "model": "ghost")")), R"(machine: functions[0].model: unknown model "ghost")"},
        {functions(function(R"(, "faults": {"stuck": true})")),
         R"(machine: functions[0].faults.stuck: unknown fault switch of model "bare")"},
        {functions(function(R"(, "link_partner": {"speeds": ["40g"]})")),
         R"(machine: functions[0].link_partner.speeds[0]: expected one of "10g", "1g")"},
        {functions(function(R"(, "link_partner": {"speeds": []})")), "machine: functions[0].link_partner.speeds: expected "},
        {functions(function(R"(, "link_partner": {"pause": "rx"})")),
         R"(machine: functions[0].link_partner.pause: expected one of "none", "symmetric", "asymmetric", "both")"},
        {functions(function(R"(, "link_partner": {"autoneg": "yes"})")),
         "machine: functions[0].link_partner.autoneg: expected true or false"},
        {functions(function(R"(, "link_partner": {"duplex": "full"})")), "machine: functions[0].link_partner.duplex: unknown key"},
        {functions(function(R"(, "link_partner": {"pause": "0x1000"})")),
         "machine: functions[0].link_partner.pause: expected bits of 0x0C00"},
        {functions(function(R"(, "link_partner": {"abilities": "0x40"})")),
         "machine: functions[0].link_partner.abilities: expected bits of 0x3F"},
        {functions(function(R"(, "link_partner": {"abilities": "0x00"})")),
         "machine: functions[0].link_partner.abilities: expected bits of 0x3F"},
        {functions(function(R"(, "link_partner": {"autoneg_ms": 60001})")),
         "machine: functions[0].link_partner.autoneg_ms: "},
        {functions(function(R"(, "nvm": "missing.bin")")),
         "machine: functions[0].nvm: cannot open " + dir.path() + "/missing.bin: No such file or directory"},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.json);
        // The fresh temporary directory is the base, so the folders and the missing.bin named in
        // the table cannot be found there.
        std::string message = refusal(test.json, dir.path());
        EXPECT_EQ(message.substr(0, test.message.size()), test.message) << message;
    }
    struct utsname name {};
    veksys::uname(&name);
    // A load that changed the platform before it had checked the whole description would show a
    // different name here.
    EXPECT_STREQ(name.nodename, "kept");
}

TEST_F(SimTest, DefaultMachineHasALoadedDriverWithItsNode) {
    // No machine is loaded in this test, so the values below are the defaults.
    sim::DriverStatus driver = sim::driver();
    EXPECT_TRUE(driver.present);
    EXPECT_TRUE(driver.loaded);
    EXPECT_TRUE(driver.node);
    EXPECT_EQ(driver.major, 249u);
    EXPECT_EQ(driver.references, 0u);
    EXPECT_EQ(driver.version, "1.1.5.6");
    EXPECT_EQ(driver.run_domain, 0u);
    // The simulated clock stands at one second, not at zero, when a test begins.
    EXPECT_EQ(sim::now_ns(), 1'000'000'000u);
    EXPECT_TRUE(sim::file_exists("/dev/mem"));
    EXPECT_TRUE(sim::file_exists("/var/log"));
    // The repair tool's quad-port M144 card, its NVM built in memory.
    size_t m144_ports = 0;
    for (const auto &function : sim::platform().config.functions) {
        // Functions of other models are passed over, so the count below holds whatever else the
        // default machine contains.
        if (function.model != "m144") continue;
        ++m144_ports;
        EXPECT_EQ(function.nvm_path, "builtin:m144-placeholder-serial");
    }
    EXPECT_EQ(m144_ports, 4u);

    struct utsname name {};
    ASSERT_EQ(veksys::uname(&name), 0);
    EXPECT_STREQ(name.sysname, "Linux");
    EXPECT_STREQ(name.nodename, "sim");
    EXPECT_STREQ(name.release, "6.1.0-sim-amd64");
    EXPECT_STREQ(name.version, "#1 SMP");
    EXPECT_STREQ(name.machine, "x86_64");
    EXPECT_EQ(veksys::getuid(), 0u);
}

TEST_F(SimTest, DriverNodeFollowsTheDriverUnlessGiven) {
    // The node follows the loaded state, and an explicit driver_node overrides it in either
    // direction. The module file depends only on the driver being present, so "loadable" has the
    // file but neither a loaded driver nor a node.
    const struct {
        std::string json;
        bool present, loaded, node, module_file;
    } cases[] = {
        {R"({"driver": "loaded"})", true, true, true, true},
        {R"({"driver": "loadable"})", true, false, false, true},
        {R"({"driver": "absent"})", false, false, false, false},
        {R"({"driver": "loadable", "driver_node": true})", true, false, true, true},
        {R"({"driver": "loaded", "driver_node": false})", true, true, false, true},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.json);
        sim::load_machine(test.json);
        sim::DriverStatus driver = sim::driver();
        EXPECT_EQ(driver.present, test.present);
        EXPECT_EQ(driver.loaded, test.loaded);
        EXPECT_EQ(driver.node, test.node);
        // The path contains the default kernel release. It fits because none of these cases sets
        // kernel_release.
        EXPECT_EQ(sim::file_exists("/lib/modules/6.1.0-sim-amd64/kernel/drivers/net/oxjlinux.ko"), test.module_file);
    }
}

TEST_F(SimTest, MachineSaysWhoItIs) {
    // Each value differs from its default, so a key that was read but not applied would fail
    // below. The run_domain of 2 is also the highest value the loader takes.
    sim::load_machine(R"({"hostname": "rack7", "kernel_release": "4.4.0", "machine": "aarch64", "uid": 1000,
                          "driver_version": "2.0", "driver_major": 240, "driver_refs": 3, "run_domain": 2})");
    struct utsname name {};
    veksys::uname(&name);
    EXPECT_STREQ(name.nodename, "rack7");
    EXPECT_STREQ(name.release, "4.4.0");
    EXPECT_STREQ(name.machine, "aarch64");
    EXPECT_EQ(veksys::getuid(), 1000u);
    sim::DriverStatus driver = sim::driver();
    EXPECT_EQ(driver.version, "2.0");
    EXPECT_EQ(driver.major, 240u);
    EXPECT_EQ(driver.references, 3u);
    EXPECT_EQ(driver.run_domain, 2u);
}

TEST_F(SimTest, FunctionsAreKeptWithTheirIdentity) {
    // The location mixes upper and lower case and is stored in lower case. Hex fields are given
    // with and without 0x and parse alike. Device 1f and function 7 are the highest numbers a PCI
    // location can hold, so a field cut too narrow would show.
    sim::load_machine(functions(R"({"location": "0001:3B:1f.7", "vendor": "C41A", "device": "0xE572",
                                    "subsystem_vendor": "0x7357", "subsystem_device": "0x0007", "revision": "2",
                                    "model": "bare"})"));
    const sim::Platform &machine = sim::platform();
    ASSERT_EQ(machine.devices.size(), 1u);
    const sim::FunctionConfig &function = machine.devices[0]->function();
    EXPECT_EQ(function.location, "0001:3b:1f.7");
    EXPECT_EQ(function.segment, 1);
    EXPECT_EQ(function.bus, 0x3b);
    EXPECT_EQ(function.device, 0x1f);
    EXPECT_EQ(function.function, 7);
    EXPECT_EQ(function.vendor_id, 0xC41A);
    EXPECT_EQ(function.device_id, 0xE572);
    EXPECT_EQ(function.subsystem_vendor_id, 0x7357);
    EXPECT_EQ(function.subsystem_id, 0x0007);
    EXPECT_EQ(function.revision, 2);
}

// A model that keeps its NVM where the test can reach it.
class NvmHolder : public sim::Device {
public:
    // The image is held by shared pointer, so functions that name the same file can own one object
    // together.
    NvmHolder(const sim::FunctionConfig &function, std::shared_ptr<sim::Nvm> image)
        : Device(function), nvm(std::move(image)) {}
    std::shared_ptr<sim::Nvm> nvm;
};

TEST_F(SimTest, NvmIsSharedByItsFunctionsAndWrittenThroughToItsFile) {
    sim::ModelDefinition holder;
    holder.name = "nvm-holder";
    // Makes the "nvm" key compulsory for this model. The refusal for leaving it out is checked
    // further down.
    holder.needs_nvm = true;
    // Declares the switches the "faults" object may contain. The two numbers are the limits for
    // delay_ms: 5 is accepted below and 500 is refused.
    holder.faults = {{"torn", sim::FaultSwitch::Kind::Bool}, {"delay_ms", sim::FaultSwitch::Kind::Int, 0, 100}};
    // The loader opens the image and passes it in, so the model itself never handles the path.
    holder.create = [](sim::Platform &, const sim::FunctionConfig &function, std::shared_ptr<sim::Nvm> nvm) {
        return std::make_unique<NvmHolder>(function, nvm);
    };
    // The name has to be registered before a description uses it, or the load ends with an unknown
    // model.
    sim::register_model(holder);

    TempDir dir;
    // The length is given explicitly because the data contains zero bytes, at which a plain C
    // string would end.
    simtest::write_host(dir / "card.bin", std::string("\x34\x12\xcd\xab\x00\x00\xff\xff", 8));
    simtest::write_host(dir / "other.bin", std::string("\x01\x00", 2));
    // The first two functions name the same file in different spellings, "card.bin" and
    // "./card.bin", to show that sharing goes by the file and not by the text. The third has a
    // file of its own.
    sim::load_machine(functions(
                          R"({"location": "0000:3b:00.0", "vendor": "1", "device": "2", "model": "nvm-holder",
                              "nvm": "card.bin", "faults": {"torn": true, "delay_ms": 5}},
                             {"location": "0000:3b:00.1", "vendor": "1", "device": "2", "model": "nvm-holder",
                              "nvm": "./card.bin"},
                             {"location": "0000:3c:00.0", "vendor": "1", "device": "2", "model": "nvm-holder",
                              "nvm": "other.bin"})"),
                      dir.path());
    const auto &devices = sim::platform().devices;
    ASSERT_EQ(devices.size(), 3u);
    // The cast to a reference throws if a device is not an NvmHolder, so a wrong model cannot turn
    // into a null pointer here.
    auto nvm_of = [&](size_t i) { return dynamic_cast<NvmHolder &>(*devices[i]).nvm; };
    ASSERT_EQ(nvm_of(0), nvm_of(1));
    ASSERT_NE(nvm_of(0), nvm_of(2));
    // Fault values are kept as a variant. std::get throws if the switch was stored under another
    // type than the one declared for it.
    EXPECT_EQ(std::get<bool>(devices[0]->function().faults.at("torn")), true);
    EXPECT_EQ(std::get<int64_t>(devices[0]->function().faults.at("delay_ms")), 5);

    sim::Nvm &nvm = *nvm_of(0);
    EXPECT_EQ(nvm.size_words(), 4u);
    // Words are stored low byte first: the bytes 34 12 read as 0x1234, and the file's 8 bytes make
    // 4 words.
    EXPECT_EQ(nvm.read(0), 0x1234);
    EXPECT_EQ(nvm.read(1), 0xABCD);
    nvm.write(2, 0xBEEF);
    // The word was written through the first function's image and is read through the second's.
    EXPECT_EQ(nvm_of(1)->read(2), 0xBEEF);
    // Word 2 lies at bytes 4 and 5, so 0xBEEF appears there as ef be. The file is read while the
    // machine is still running, which shows that the write did not wait for the end.
    EXPECT_EQ(simtest::read_host(dir / "card.bin"), std::string("\x34\x12\xcd\xab\xef\xbe\xff\xff", 8));
    // The image has words 0 to 3, so index 4 is the first one outside.
    EXPECT_THROW(nvm.write(4, 0), std::out_of_range);

    // From here on whole messages are compared, not just their beginnings.
    EXPECT_EQ(refusal(functions(R"({"location": "0000:3b:00.0", "vendor": "1", "device": "2", "model": "nvm-holder"})")),
              R"(machine: functions[0].nvm: missing (model "nvm-holder" keeps its NVM in a file))");
    EXPECT_EQ(refusal(functions(R"({"location": "0000:3b:00.0", "vendor": "1", "device": "2", "model": "nvm-holder",
                                    "nvm": "card.bin", "faults": {"delay_ms": 500}})"),
                      dir.path()),
              "machine: functions[0].faults.delay_ms: expected an integer from 0 to 100");
    // Three bytes are one and a half words.
    simtest::write_host(dir / "odd.bin", "abc");
    EXPECT_EQ(refusal(functions(R"({"location": "0000:3b:00.0", "vendor": "1", "device": "2", "model": "nvm-holder",
                                    "nvm": "odd.bin"})"),
                      dir.path()),
              "machine: functions[0].nvm: " + dir.path() + "/odd.bin is not a file of whole 16-bit words");
}

// An NVM a card cannot hold is refused with the key of the function that names it.
TEST_F(SimTest, NvmImagesACardCannotHoldNameTheFunctionsKey) {
    TempDir dir;
    // Opening a FIFO for reading normally waits until a writer turns up, and this test has none.
    // The load must therefore answer with a refusal for the test to finish at all.
    ASSERT_EQ(::mkfifo((dir / "fifo.bin").c_str(), 0600), 0);
    simtest::write_host(dir / "small.bin", std::string(1000, '\0'));  // 500 words
    // 1024 words is 512 << 1, a size the m502 rule allows. The 500 words of the other file are
    // neither a power of two nor 512 shifted.
    simtest::write_host(dir / "shadow.bin", std::string(2048, '\0'));  // 1024 words
    // The same small image is tried on three models because each states its size rule in its own
    // words.
    const struct {
        const char *model, *image, *problem;
    } cases[] = {
        {"m144", "fifo.bin", "fifo.bin is not a regular file"},
        {"m144", "small.bin", "small.bin holds 500 words; an m144 NVM holds a power of two of 64 to 32768 words"},
        {"m402", "small.bin", "small.bin holds 500 words; an m402 NVM holds a power of two of 64 to 32768 words"},
        {"m502", "small.bin", "small.bin holds 500 words; an m502 shadow RAM holds 512 << e words (e 0 to 7)"},
    };
    for (const auto &c : cases) {
        // Location and identifiers stay the same for every case, so only the model name decides
        // which rule applies. The first piece is made a std::string because two character pointers
        // cannot be joined with +.
        const std::string machine = functions(
            std::string(R"({"location": "0000:03:00.0", "vendor": "C41A", "device": "2D7F", "model": ")") + c.model +
            R"(", "nvm": ")" + c.image + R"("})");
        EXPECT_EQ(refusal(machine, dir.path()), "machine: functions[0].nvm: " + dir.path() + "/" + c.problem) << c.model;
    }
    // A card that can hold its image starts.
    EXPECT_NO_THROW(sim::load_machine(functions(R"({"location": "0000:03:00.0", "vendor": "C41A", "device": "2D7F",
                                                   "model": "m502", "nvm": "shadow.bin"})"),
                                      dir.path()));
}

// The access logs' verdict: "no verdict" while the machine runs; when it ends, each problem once (a card's
// functions share one log), named by the first function; empty for a run that broke no rule.
TEST_F(SimTest, TheAccessLogVerdictIsWrittenWhenTheMachineEnds) {
    TempDir dir;
    const std::string machine = R"({"access_log_verdict": "verdict.txt", "functions": [)"
                                R"({"location": "0000:03:00.0", "vendor": "C41A", "device": "2D7F", "model": "m144",)"
                                R"( "nvm": "builtin:m144-placeholder-serial"},)"
                                R"({"location": "0000:03:00.1", "vendor": "C41A", "device": "2D7F", "model": "m144",)"
                                R"( "nvm": "builtin:m144-placeholder-serial"}]})";
    // The description gives only the file name. It lands here because dir.path() is passed as the
    // base directory.
    const std::string verdict = dir / "verdict.txt";
    sim::load_machine(machine, dir.path());
    EXPECT_EQ(simtest::read_host(verdict), "no verdict: the machine has not ended\n");
    // The write goes through the second function, yet the verdict below names the first, since
    // both share one log.
    sim::register_write("0000:03:00.1", 0, 0x5B5C, 1);  // SW_FW_SYNC without the software semaphore
    // Loading another machine ends the running one, and that is the moment the verdict is written.
    sim::load_default_machine();
    EXPECT_EQ(simtest::read_host(verdict), "0000:03:00.0: violation SW_FW_SYNC written without the software semaphore\n");
    // The same machine runs again without any register access. The file must end up empty, so
    // neither the earlier violation nor the "no verdict" line may remain.
    sim::load_machine(machine, dir.path());
    sim::load_default_machine();
    EXPECT_EQ(simtest::read_host(verdict), "");
    EXPECT_EQ(refusal(R"({"access_log_verdict": ""})"), "machine: access_log_verdict: expected a host path");
}

// Runs the probe program with VEK_SIM_MACHINE set to `machine` (unset when null).
struct ProbeRun {
    // Stays -1 when the program could not be started, and is set to -1 when it ended by a signal.
    // Neither can be mistaken for an exit status of 0 or 2.
    int status = -1;
    std::string out, err;
};

// Starts the probe with its output sent to files, waits for it and returns what it wrote. The test
// process's own environment is not changed, as the child gets an edited copy.
ProbeRun run_probe(const TempDir &dir, const char *machine) {
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        // rfind with position 0 matches only at the very start of the entry. The = in the prefix
        // keeps variables with longer names that begin the same way.
        if (std::string(*entry).rfind("VEK_SIM_MACHINE=", 0) != 0) environment.emplace_back(*entry);
    }
    if (machine != nullptr) environment.push_back(std::string("VEK_SIM_MACHINE=") + machine);
    std::vector<char *> envp;
    // The pointers lead into the strings held by environment, so that vector must not be changed
    // or go away before the child has been started.
    for (std::string &entry : environment) envp.push_back(entry.data());
    // posix_spawn finds the end of the list by this null pointer, just as it does for argv.
    envp.push_back(nullptr);

    std::string out = dir / "probe.out", err = dir / "probe.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 are opened on files in the child only. O_TRUNC matters because the cases
    // share one directory, and a short output would otherwise keep the tail of the previous one.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char *argv[] = {SIM_PROBE, nullptr};
    pid_t child = 0;
    ProbeRun run;
    int failed = posix_spawn(&child, SIM_PROBE, &actions, nullptr, const_cast<char **>(argv), envp.data());
    // Done before the result is looked at, so the actions are released on the early return as
    // well.
    posix_spawn_file_actions_destroy(&actions);
    // Without a child there is nothing to wait for, and reading the files could pick up the output
    // of an earlier case. posix_spawn reports failure through its return value.
    if (failed != 0) return run;
    int status = 0;
    // The files are complete only once the child has ended, so they are read after this wait.
    waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = simtest::read_host(out);
    run.err = simtest::read_host(err);
    return run;
}

// Uses a plain TEST without the fixture, because the machine under test lives in the child process
// and is loaded there when the program starts.
TEST(MachineFileAtStart, ProgramRunsOnItsMachineOrStopsWithStatus2) {
    TempDir dir;
    std::string good = dir / "good.json", bad = dir / "bad.json", missing = dir / "missing.json";
    simtest::write_host(good, R"({"hostname": "probe", "uid": 7})");
    // The first function is valid and the second is not, so the message has to carry the index 1.
    simtest::write_host(bad, R"({"functions": [{"location": "0000:3b:00.0", "vendor": "7357", "device": "1"},
                                              {"location": "0000:3b:00.1", "vendor": "x", "device": "1"}]})");
    // The probe prints the host name and the user id: "sim 0" for the defaults, "probe 7" for the
    // good file. When the machine file is refused it prints nothing there, gives the reason on
    // standard error and exits with 2.
    const struct {
        const char *machine;
        int status;
        std::string out, err;
    } cases[] = {
        {nullptr, 0, "sim 0\n", ""},
        {good.c_str(), 0, "probe 7\n", ""},
        {bad.c_str(), 2, "", "vek-sim: " + bad + ": functions[1].vendor: expected a hex string like \"0xC41A\"\n"},
        {missing.c_str(), 2, "", "vek-sim: " + missing + ": cannot read: No such file or directory\n"},
    };
    for (const auto &test : cases) {
        // A null machine stands for the variable being unset, and it must not be handed to the
        // trace as a string.
        SCOPED_TRACE(test.machine != nullptr ? test.machine : "(no machine file)");
        ProbeRun run = run_probe(dir, test.machine);
        EXPECT_EQ(run.status, test.status);
        EXPECT_EQ(run.out, test.out);
        EXPECT_EQ(run.err, test.err);
    }
}

}  // namespace

}  // namespace sim_machine_test
