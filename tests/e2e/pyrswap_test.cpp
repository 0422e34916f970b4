// The byte-order program end to end on its simulated 10 Gb adapter: one process per scenario, on a machine
// file and an NVM image made here; the console transcript, the exit status and the NVM file afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../support/process.h"
#include "../support/simrun.h"
#include "card_images.h"
#include "module3.h"
#include "tablerows.h"

namespace e2e_pyrswap_test {

using testsupport::Lines;
using testsupport::ProcessResult;
using testsupport::TempDir;

namespace {

using namespace e2e_card_images;
using namespace e2e_card_images::m402;

const std::vector<std::string> kBanner = {"", "pyrswap 1.0.2", "A tool to correct Ostrand Vale Big Endian VPD."};
const std::string kNoTarget = "No Ostrand Vale devices found!";
// The name the listing gives the target adapter: its subsystem row of module 3's table.
const std::string kBrand = testsupport::RowName(Global_Module3AdapterLookupTable, Global_Module3AdapterLookupTableRows,
                                                0xC41A, 0x4A9C, 0xE6B9, 0xD85B);

struct RunResult {
    ProcessResult Process;
    std::vector<std::string> Console;
    Words Nvm;
};

// Runs the simulated program on a machine file, with the NVM image in the machine file's folder.
class Workspace {
  public:
    RunResult Start(const std::string &MachineJson, const Words &Nvm, const char *Program = VEK_SIM_PYRSWAP) {
        testsupport::WriteFile(dir_ / "nvm.bin", ToFile(Nvm));
        return Again(MachineJson, Program);
    }
    // Runs once more on the NVM as the last run left it.
    RunResult Again(const std::string &MachineJson, const char *Program = VEK_SIM_PYRSWAP) {
        RunResult run;
        run.Process = testsupport::RunOnMachine(Program, dir_.path(), MachineJson);
        run.Console = Lines(run.Process.out);
        run.Nvm = FromFile(testsupport::ReadFile(dir_ / "nvm.bin"));
        return run;
    }

  private:
    TempDir dir_;
};

// Every line in this order, others between them allowed.
::testing::AssertionResult InOrder(const std::vector<std::string> &Console, const std::vector<std::string> &Expected) {
    auto position = Console.begin();
    for (const std::string &line : Expected) {
        position = std::find(position, Console.end(), line);
        if (position == Console.end()) return ::testing::AssertionFailure() << "missing or out of order: " << line;
        ++position;
    }
    return ::testing::AssertionSuccess();
}

bool Printed(const std::vector<std::string> &Console, const std::string &Line) {
    return std::find(Console.begin(), Console.end(), Line) != Console.end();
}

std::vector<std::string> WithBanner(std::vector<std::string> Lines) {
    Lines.insert(Lines.begin(), kBanner.begin(), kBanner.end());
    return Lines;
}

const std::string kCandidate = "Candidate device found at 3/0/0, MAC 021B213C4D5A";
const std::vector<std::string> kNoFix = {"Checking for Big Endian format...", "Device does not need fixing."};

// The indexes of the words that differ.
std::vector<size_t> Changed(const Words &Before, const Words &After) {
    std::vector<size_t> changed;
    for (size_t i = 0; i < std::min(Before.size(), After.size()); ++i) {
        if (Before[i] != After[i]) changed.push_back(i);
    }
    return changed;
}

TEST(Pyrswap, RepairsByteReversedVpdAndASecondRunLeavesItAlone) {
    Workspace space;
    const Words before = MakeNvm(Reversed(VpdWords()));
    const RunResult first = space.Start(Card(), before);
    ASSERT_EQ(first.Process.exit_status, 0) << first.Process.out << first.Process.err;
    EXPECT_TRUE(InOrder(first.Console, WithBanner({kCandidate, "not found.", "Checking for Big Endian format...",
                                                   "Found Big Endian format VPD, fixing image.",
                                                   "Converted from Big Endian to Little Endian format.",
                                                   "Saving new VPD... Saved!"})))
        << first.Process.out;

    // The same fields in normal order, the pointer word as it was, and only the region and checksum changed.
    Words expected = MakeNvm(VpdWords());
    EXPECT_EQ(first.Nvm, expected);
    for (size_t word : Changed(before, first.Nvm)) {
        EXPECT_TRUE(word == kChecksumWord || (word >= kVpdRegion && word < kVpdRegion + 512)) << std::hex << word;
    }
    EXPECT_EQ(first.Nvm[kVpdPointerWord], kVpdRegion);
    EXPECT_EQ(first.Nvm[kChecksumWord], Checksum(first.Nvm));

    const RunResult second = space.Again(Card());
    EXPECT_EQ(second.Process.exit_status, 0);
    EXPECT_TRUE(InOrder(second.Console, {kCandidate, "not found.", "Checking for Big Endian format...",
                                         "Little Endian format VPD, no problem.", "Device does not need fixing."}))
        << second.Process.out;
    EXPECT_EQ(second.Nvm, first.Nvm);
}

struct Untouched {
    const char *Name;
    Words Nvm;
    std::vector<std::string> Console;
    std::vector<std::string> NotPrinted;
    int ExitStatus;
};

Words BlankRegion() { return Words(512, 0x1111); }

Words Undecodable() {
    Words region = VpdWords();
    region[1] = 0x00FF;  // an identifier length that runs past the region
    return Reversed(region);
}

const std::vector<std::string> kFormatLines = {"Found Big Endian format VPD, fixing image.",
                                               "Little Endian format VPD, no problem."};

class PyrswapLeavesNvm : public ::testing::TestWithParam<Untouched> {};

TEST_P(PyrswapLeavesNvm, AsItWas) {
    const Untouched &scenario = GetParam();
    Workspace space;
    const RunResult run = space.Start(Card(), scenario.Nvm);
    EXPECT_EQ(run.Process.exit_status, scenario.ExitStatus) << run.Process.out << run.Process.err;
    EXPECT_TRUE(InOrder(run.Console, WithBanner(scenario.Console))) << run.Process.out;
    for (const std::string &line : scenario.NotPrinted) EXPECT_FALSE(Printed(run.Console, line)) << line;
    EXPECT_EQ(run.Nvm, scenario.Nvm);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, PyrswapLeavesNvm,
    ::testing::Values(
        Untouched{"LittleEndian", MakeNvm(VpdWords()),
                  {kCandidate, "not found.", "Checking for Big Endian format...",
                   "Little Endian format VPD, no problem.", "Device does not need fixing."},
                  {"Found Big Endian format VPD, fixing image."}, 0},
        Untouched{"PointerFFFF", MakeNvm(Reversed(VpdWords()), 0xFFFF),
                  {kCandidate, "not found.", kNoFix[0], kNoFix[1]}, kFormatLines, 0},
        Untouched{"BlankRegion", MakeNvm(BlankRegion()), {kCandidate, "not found.", kNoFix[0], kNoFix[1]},
                  kFormatLines, 0},
        Untouched{"UndecodableByteReversed", MakeNvm(Undecodable()),
                  {kCandidate, "Could not read the VPD from EEPROM!", "Checking for Big Endian format...",
                   "Found Big Endian format VPD, fixing image.", "Failure code: 6"},
                  {"Saving new VPD... Saved!", "Converted from Big Endian to Little Endian format."}, 1}),
    [](const auto &param_info) { return std::string(param_info.param.Name); });

TEST(Pyrswap, WriteProtectedNvmFailsAndStaysAsItWas) {
    Workspace space;
    const Words before = MakeNvm(Reversed(VpdWords()));
    const RunResult run = space.Start(Card(R"({"write_protect": true})"), before);
    EXPECT_EQ(run.Process.exit_status, 1) << run.Process.out << run.Process.err;
    EXPECT_TRUE(InOrder(run.Console, {"Converted from Big Endian to Little Endian format.", "Saving new VPD... Failed."}))
        << run.Process.out;
    EXPECT_EQ(run.Nvm, before);
}

// Write protected with a bad checksum word: size detection finds no usable NVM and every word read fails. The
// run says it could not read the VPD, converts nothing and fails; the NVM stays as it was.
TEST(Pyrswap, UnreadableNvmIsReportedAndLeftAsItWas) {
    Workspace space;
    Words before = MakeNvm(Reversed(VpdWords()));
    before[kChecksumWord] = static_cast<uint16_t>(before[kChecksumWord] + 1);
    const RunResult run = space.Start(Card(R"({"write_protect": true})"), before);
    EXPECT_EQ(run.Process.exit_status, 1) << run.Process.out << run.Process.err;
    EXPECT_TRUE(InOrder(run.Console, WithBanner({kCandidate, "Could not read the VPD from EEPROM!", "Failure code: 1"})))
        << run.Process.out;
    for (const std::string &line : {std::string("not found."), kNoFix[1], kFormatLines[0], kFormatLines[1]}) {
        EXPECT_FALSE(Printed(run.Console, line)) << line;
    }
    EXPECT_EQ(run.Nvm, before);
}

// One dropped write anywhere in the save is absorbed by the write wrapper's retries.
class PyrswapDroppedWrite : public ::testing::TestWithParam<int> {};

TEST_P(PyrswapDroppedWrite, IsRetriedAndTheSaveSucceeds) {
    Workspace space;
    const RunResult run = space.Start(Card(R"({"drop_write": )" + std::to_string(GetParam()) + "}"),
                                MakeNvm(Reversed(VpdWords())));
    EXPECT_EQ(run.Process.exit_status, 0) << run.Process.out << run.Process.err;
    EXPECT_TRUE(Printed(run.Console, "Saving new VPD... Saved!")) << run.Process.out;
    EXPECT_EQ(run.Nvm, MakeNvm(VpdWords()));
}

// The first region word, one in the middle, the last region word and the checksum word.
INSTANTIATE_TEST_SUITE_P(Writes, PyrswapDroppedWrite, ::testing::Values(1, 20, 38, 39));

TEST(Pyrswap, FunctionOneAloneIsNoTarget) {
    Workspace space;
    const Words before = MakeNvm(Reversed(VpdWords()));
    const RunResult run = space.Start(Machine({Function("0000:03:00.1")}), before);
    EXPECT_EQ(run.Process.exit_status, 0);
    EXPECT_TRUE(Printed(run.Console, kNoTarget)) << run.Process.out;
    EXPECT_FALSE(Printed(run.Console, kCandidate));
    EXPECT_EQ(run.Nvm, before);
}

TEST(Pyrswap, OtherSubsystemIsNoTarget) {
    Workspace space;
    const Words before = MakeNvm(Reversed(VpdWords()));
    const RunResult run = space.Start(Machine({Function("0000:03:00.0", "", "0x0001")}), before);
    EXPECT_EQ(run.Process.exit_status, 0);
    EXPECT_TRUE(InOrder(run.Console, WithBanner({kNoTarget}))) << run.Process.out;
    EXPECT_EQ(run.Nvm, before);
}

TEST(Pyrswap, ListsBothPortsWithMacAndBranding) {
    Workspace space;
    const RunResult run = space.Start(Card(), MakeNvm(VpdWords()));
    EXPECT_TRUE(InOrder(run.Console,
                        {" 1 C41A 4A9C 021B213C4D5A " + kBrand, " 2 C41A 4A9C 021B213C4D5B " + kBrand}))
        << run.Process.out;
}

// A quad-port gigabit card (built-in NVM) ahead of the 10 Gb card: both programs list all six ports in
// location order with their MAC addresses and names, and each repairs only its own target.
TEST(Pyrswap, EachProgramRepairsOnlyItsOwnCard) {
    std::vector<std::string> functions;
    for (int port = 0; port < 4; ++port) {
        functions.push_back(R"({"location": "0000:02:00.)" + std::to_string(port) +
                            R"(", "vendor": "C41A", "device": "2D7F", "subsystem_vendor": "E6B9", )"
                            R"("subsystem_device": "B3E4", "revision": "01", "model": "m144", )"
                            R"("nvm": "builtin:m144-placeholder-serial"})");
    }
    functions.push_back(Function("0000:03:00.1"));
    functions.push_back(Function("0000:03:00.0"));
    const std::string machine = Machine(functions);
    const std::string brand = " " + kBrand;
    auto candidates = [](const RunResult &Run) {
        std::vector<std::string> found;
        for (const std::string &line : Run.Console) {
            if (line.rfind("Candidate device found", 0) == 0) found.push_back(line);
        }
        return found;
    };

    Workspace space;
    const Words before = MakeNvm(Reversed(VpdWords()));
    const RunResult mend = space.Start(machine, before, VEK_SIM_PYRMEND);
    EXPECT_EQ(mend.Process.exit_status, 0) << mend.Process.out << mend.Process.err;
    EXPECT_TRUE(InOrder(mend.Console, {" 5 C41A 4A9C 021B213C4D5A" + brand, " 6 C41A 4A9C 021B213C4D5B" + brand}))
        << mend.Process.out;
    ASSERT_EQ(candidates(mend).size(), 1u) << mend.Process.out;
    EXPECT_EQ(candidates(mend)[0].rfind("Candidate device found at 2/0/0", 0), 0u);
    EXPECT_EQ(mend.Nvm, before);

    const RunResult swap = space.Again(machine, VEK_SIM_PYRSWAP);
    EXPECT_EQ(swap.Process.exit_status, 0) << swap.Process.out << swap.Process.err;
    EXPECT_TRUE(InOrder(swap.Console, {" 5 C41A 4A9C 021B213C4D5A" + brand, " 6 C41A 4A9C 021B213C4D5B" + brand}))
        << swap.Process.out;
    EXPECT_TRUE(std::any_of(swap.Console.begin(), swap.Console.end(),
                            [](const std::string &line) { return line.rfind(" 4 C41A 2D7F ", 0) == 0; }));
    EXPECT_EQ(candidates(swap), std::vector<std::string>{kCandidate}) << swap.Process.out;
    EXPECT_TRUE(Printed(swap.Console, "Saving new VPD... Saved!"));
    EXPECT_EQ(swap.Nvm, MakeNvm(VpdWords()));
}

TEST(Pyrswap, DefaultMachineRepairsItsCard) {
    TempDir dir;
    const ProcessResult first = testsupport::Run(VEK_SIM_PYRSWAP, {}, {}, dir.path());
    EXPECT_EQ(first.exit_status, 0) << first.out << first.err;
    const std::vector<std::string> console = Lines(first.out);
    EXPECT_TRUE(InOrder(console, WithBanner({"Found Big Endian format VPD, fixing image.",
                                             "Converted from Big Endian to Little Endian format.",
                                             "Saving new VPD... Saved!"})))
        << first.out;
}

// ---- the gigabit ports' addresses
// The diagnostics library reads each port's station address when it opens it for the table: the quad-port
// gigabit card of the built-in machine shows its four addresses.
TEST(Pyrswap, DefaultMachineListsTheGigabitPortsWithTheirAddresses) {
    TempDir dir;
    const ProcessResult run = testsupport::Run(VEK_SIM_PYRSWAP, {}, {}, dir.path());
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    std::vector<std::string> gigabit;
    for (const std::string &line : Lines(run.out)) {
        if (line.find(" C41A 2D7F ") != std::string::npos) gigabit.push_back(line.substr(0, 25));
    }
    EXPECT_EQ(gigabit, (std::vector<std::string>{" 1 C41A 2D7F 02369F4E0C70", " 2 C41A 2D7F 02369F4E0C71",
                                                 " 3 C41A 2D7F 02369F4E0C72", " 4 C41A 2D7F 02369F4E0C73"}))
        << run.out;
}
// ---- end of the gigabit ports' addresses

}  // namespace

}  // namespace e2e_pyrswap_test
