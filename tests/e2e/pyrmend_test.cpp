// The repair tool end to end: build/sim/pyrmend run as a process on quad-port M144 cards whose NVM images the
// tests make, with the console transcript, the exit status and the NVM file after the run checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../support/process.h"
#include "../support/simrun.h"
#include "card_images.h"

namespace e2e_pyrmend_test {

using testsupport::Lines;
using testsupport::ProcessResult;
using testsupport::TempDir;

namespace {

using namespace e2e_card_images;
using namespace e2e_card_images::m144;

// ---- The card's NVM ---------------------------------------------------------------------------------------------

constexpr const char *kMacText = "021B218A3C40";
constexpr const char *kProduct = "ZQ Ethernet 1Gb 4-port 428KTB Adapter";

// A VPD image in the PCI format: identifier string, VPD-R (keywords, then RV), VPD-W, END.
struct VpdBuilder {
    Bytes bytes;
    void Item(uint8_t tag, size_t length) {
        bytes.push_back(tag);
        bytes.push_back(static_cast<uint8_t>(length));
        bytes.push_back(static_cast<uint8_t>(length >> 8));
    }
    void Text(const std::string &text) { bytes.insert(bytes.end(), text.begin(), text.end()); }
    void Keyword(const char *key, const std::string &data) {
        bytes.push_back(static_cast<uint8_t>(key[0]));
        bytes.push_back(static_cast<uint8_t>(key[1]));
        bytes.push_back(static_cast<uint8_t>(data.size()));
        Text(data);
    }
    // RV with `length` bytes: the checksum byte, then zeros.
    void Rv(size_t length) {
        bytes.push_back('R');
        bytes.push_back('V');
        bytes.push_back(static_cast<uint8_t>(length));
        uint8_t sum = 0;
        for (uint8_t byte : bytes) sum = static_cast<uint8_t>(sum + byte);
        bytes.push_back(static_cast<uint8_t>(-sum));
        bytes.insert(bytes.end(), length - 1, 0);
    }
};

Bytes SmallVpd(const std::string &serial) {
    VpdBuilder vpd;
    vpd.Item(0x82, std::strlen(kProduct));
    vpd.Text(kProduct);
    vpd.Item(0x90, 13 + 9 + 3 + serial.size() + 4);
    vpd.Keyword("PN", "730941-118");
    vpd.Keyword("EC", "B-2817");
    vpd.Keyword("SN", serial);
    vpd.Rv(1);
    vpd.Item(0x91, 9);
    vpd.Keyword("V1", "1.0.02");
    vpd.bytes.push_back(0x78);
    return vpd.bytes;
}

// The image the repair writes: 221 bytes, serial number and V4 from port 0's MAC address.
Bytes RepairedVpd() {
    const std::string mac = kMacText;
    VpdBuilder vpd;
    vpd.Item(0x82, 37);
    vpd.Text(kProduct);
    vpd.Item(0x90, 101);
    vpd.Keyword("PN", "730941-118");
    vpd.Keyword("EC", "B-2817");
    vpd.Keyword("SN", mac.substr(2));
    vpd.Keyword("V0", "5W/4W PCIeG2x4 4p 1Gb Velok M144");
    vpd.Keyword("V2", "2046");
    vpd.Keyword("V4", mac);
    vpd.Keyword("V5", "1B");
    vpd.Rv(1);
    vpd.Item(0x91, 73);
    vpd.Keyword("V1", "1.0.02");
    vpd.Keyword("V3", "2.1.07");
    vpd.Keyword("V6", "1.3.10");
    vpd.Keyword("YA", "N/A");
    vpd.Keyword("YB", std::string(16, 'x'));
    vpd.Keyword("YC", std::string(16, 'x') + std::string(2, '\0'));
    vpd.bytes.push_back(0x78);
    return vpd.bytes;
}

Bytes RegionBytes(const Words &nvm, size_t count) {
    Bytes bytes;
    for (size_t k = 0; k < count; ++k) {
        const uint16_t word = nvm[kRegion + k / 2];
        bytes.push_back(static_cast<uint8_t>(k % 2 == 0 ? word : word >> 8));
    }
    return bytes;
}

// ---- Running the tool ---------------------------------------------------------------------------------------------

struct ToolRun {
    ProcessResult process;
    std::vector<std::string> lines;
    Words nvm;  // the NVM file after the run
};

class Pyrmend {
  public:
    explicit Pyrmend(const Words &nvm) { testsupport::WriteFile(dir_ / "nvm.bin", ToFile(nvm)); }

    ToolRun Start(const std::string &machine) {
        ToolRun run;
        run.process = testsupport::RunOnMachine(VEK_SIM_PYRMEND, dir_.path(), machine);
        run.lines = Lines(run.process.out);
        run.nvm = FromFile(testsupport::ReadFile(dir_ / "nvm.bin"));
        return run;
    }

  private:
    TempDir dir_;
};

// Each expected line appears, in this order (other lines may stand between them).
::testing::AssertionResult InOrder(const std::vector<std::string> &lines, const std::vector<std::string> &expected) {
    auto at = lines.begin();
    for (const std::string &line : expected) {
        at = std::find(at, lines.end(), line);
        if (at == lines.end()) {
            std::string all;
            for (const std::string &printed : lines) all += "  " + printed + "\n";
            return ::testing::AssertionFailure() << "missing, or out of order: \"" << line << "\"\nprinted:\n" << all;
        }
        ++at;
    }
    return ::testing::AssertionSuccess();
}

const std::vector<std::string> kTable = {
    "## Vend Dev  MAC          Branding-String",
    "-- ---- ---- ------------ ---------------",
    std::string(" 1 C41A 2D7F ") + kMacText + " " + kProduct,
    " 2 C41A 2D7F 021B218A3C41 " + std::string(kProduct),
    " 3 C41A 2D7F 021B218A3C42 " + std::string(kProduct),
    " 4 C41A 2D7F 021B218A3C43 " + std::string(kProduct),
    "-- ---- ---- ------------ ---------------",
};
const std::string kCandidate = std::string("Candidate device found at 3/0/0, MAC ") + kMacText;
const std::string kScenario1Confirmed = "Checking for scenario #1... CONFIRMED!";
const std::string kScenario1NotFound = "Checking for scenario #1... not found.";
const std::string kScenario2Confirmed = "Checking for scenario #2... CONFIRMED!";
const std::string kScenario2NotFound = "Checking for scenario #2... not found.";
const std::string kNoSerial = "Checking for scenario #2... Error looking for 'SN' field.";
const std::string kHealthy = "Device does not need fixing.";
const std::string kSynthesized = "New VPD synthesized correctly.";
const std::string kSaved = "Saving new VPD... Saved!";
const std::string kFailed = "Saving new VPD... Failed.";
const std::string kNoDevices = "No Quorlan devices found!";

// The repaired NVM: the region holds the new image; apart from it only checksum words may differ, and every
// section sums to 0xBABA.
void ExpectRepaired(const Words &before, const Words &after) {
    ASSERT_EQ(after.size(), before.size());
    const Bytes expected = RepairedVpd();
    ASSERT_EQ(expected.size(), 221u);
    EXPECT_EQ(RegionBytes(after, expected.size()), expected);
    const std::set<size_t> checksums = {0x3F, 0xBF, 0xFF, 0x13F};
    for (size_t word = 0; word < after.size(); ++word) {
        const bool in_region = word >= kRegion && word < kRegion + 111u;
        if (!in_region && checksums.count(word) == 0) {
            EXPECT_EQ(after[word], before[word]) << "word " << word;
        }
    }
    for (uint16_t section : kSections) EXPECT_EQ(SectionSum(after, section), 0xBABA) << "section " << section;
}

// ---- The built-in machine ----------------------------------------------------------------------------------------

TEST(PyrmendDefaultMachine, RepairsTheBuiltInCardWithoutTouchingAnyFile) {
    TempDir dir;
    const ProcessResult run = testsupport::Run(VEK_SIM_PYRMEND, {}, {}, dir.path());
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(InOrder(Lines(run.out),
                        {"pyrmend 1.0.2", "A tool to repair damaged Quorlan VPD regions",
                         "## Vend Dev  MAC          Branding-String", "-- ---- ---- ------------ ---------------",
                         " 1 C41A 2D7F 02369F4E0C70 ZQ Ethernet 1Gb 4-port 428KTB Adapter",
                         " 2 C41A 2D7F 02369F4E0C71 ZQ Ethernet 1Gb 4-port 428KTB Adapter",
                         " 3 C41A 2D7F 02369F4E0C72 ZQ Ethernet 1Gb 4-port 428KTB Adapter",
                         " 4 C41A 2D7F 02369F4E0C73 ZQ Ethernet 1Gb 4-port 428KTB Adapter",
                         "-- ---- ---- ------------ ---------------",
                         "Candidate device found at 3/0/0, MAC 02369F4E0C70", kScenario1NotFound, kScenario2Confirmed,
                         kSynthesized, kSaved}));
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) files.push_back(entry.path().filename());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{".stderr", ".stdout"}));
}

// ---- Repairs -----------------------------------------------------------------------------------------------------

struct RepairCase {
    const char *name;
    NvmLayout nvm;
    std::vector<std::string> checks;
    std::string top;  // "driver": "absent" runs the tool driverless
};

class PyrmendRepair : public ::testing::TestWithParam<RepairCase> {};

TEST_P(PyrmendRepair, WritesTheNewImageSealsTheSectionsAndASecondRunLeavesItAlone) {
    const Words before = MakeNvm(GetParam().nvm);
    Pyrmend tool(before);
    const ToolRun first = tool.Start(Machine({0, 1, 2, 3}, "", GetParam().top));
    EXPECT_EQ(first.process.exit_status, 0) << first.process.err;
    std::vector<std::string> expected = kTable;
    expected.push_back(kCandidate);
    expected.insert(expected.end(), GetParam().checks.begin(), GetParam().checks.end());
    expected.insert(expected.end(), {kSynthesized, kSaved});
    EXPECT_TRUE(InOrder(first.lines, expected));
    ExpectRepaired(before, first.nvm);

    const ToolRun second = tool.Start(Machine({0, 1, 2, 3}));
    EXPECT_EQ(second.process.exit_status, 0);
    EXPECT_TRUE(InOrder(second.lines, {kCandidate, kScenario1NotFound, kScenario2NotFound, kHealthy}));
    EXPECT_EQ(second.nvm, first.nvm);
}

const RepairCase kRepairs[] = {
    {"UndecodableVpd", {kRegion, 0x5A5A, {}}, {kScenario1Confirmed}, ""},
    {"PlaceholderSerial", {kRegion, 0xFFFF, SmallVpd("~ZQ-SER--~")}, {kScenario1NotFound, kScenario2Confirmed}, ""},
    {"PlaceholderSerialDriverless", {kRegion, 0xFFFF, SmallVpd("~ZQ-SER--~")}, {kScenario1NotFound, kScenario2Confirmed},
     R"("driver": "absent", )"},
};
INSTANTIATE_TEST_SUITE_P(Scenarios, PyrmendRepair, ::testing::ValuesIn(kRepairs),
                         [](const ::testing::TestParamInfo<RepairCase> &c) { return c.param.name; });

// ---- Nothing to repair ---------------------------------------------------------------------------------------------

struct LeaveCase {
    const char *name;
    NvmLayout nvm;
    std::vector<std::string> lines;
};

class PyrmendLeavesAlone : public ::testing::TestWithParam<LeaveCase> {};

TEST_P(PyrmendLeavesAlone, PrintsItsFindingsAndChangesNothing) {
    const Words before = MakeNvm(GetParam().nvm);
    Pyrmend tool(before);
    const ToolRun run = tool.Start(Machine({0, 1, 2, 3}));
    EXPECT_EQ(run.process.exit_status, 0) << run.process.err;
    std::vector<std::string> expected = kTable;
    expected.push_back(kCandidate);
    expected.insert(expected.end(), GetParam().lines.begin(), GetParam().lines.end());
    EXPECT_TRUE(InOrder(run.lines, expected));
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), kSynthesized), 0);
    EXPECT_EQ(run.nvm, before);
}

const LeaveCase kLeaveAlone[] = {
    {"HealthyVpd", {kRegion, 0xFFFF, SmallVpd("8A3C400001")}, {kScenario1NotFound, kScenario2NotFound, kHealthy}},
    {"PlaceholderWithMore", {kRegion, 0xFFFF, SmallVpd("~ZQ-SER--~1")}, {kScenario1NotFound, kScenario2NotFound, kHealthy}},
    {"NoPointer", {0xFFFF, 0xFFFF, {}}, {kScenario1NotFound, kNoSerial, kHealthy}},
    {"BlankRegion", {kRegion, 0xFFFF, {}}, {kScenario1NotFound, kNoSerial, kHealthy}},
};
INSTANTIATE_TEST_SUITE_P(Findings, PyrmendLeavesAlone, ::testing::ValuesIn(kLeaveAlone),
                         [](const ::testing::TestParamInfo<LeaveCase> &c) { return c.param.name; });

// Without function 0 the probing scan through the driver finds no device at that number; the sysfs listing of
// the driverless mode lists the three ports.
TEST(PyrmendMachines, PortsOneToThreeWithoutPortZeroAreListedButNeverCandidates) {
    const Words before = MakeNvm({kRegion, 0xFFFF, SmallVpd("~ZQ-SER--~")});
    Pyrmend tool(before);
    const ToolRun run = tool.Start(Machine({1, 2, 3}, "", R"("driver": "absent", )"));
    EXPECT_EQ(run.process.exit_status, 0);
    EXPECT_TRUE(InOrder(run.lines, {kTable[0], kTable[1], " 1 C41A 2D7F 021B218A3C41 " + std::string(kProduct),
                                    " 3 C41A 2D7F 021B218A3C43 " + std::string(kProduct), kTable[1], kNoDevices}));
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), kTable[0]), 1);
    EXPECT_EQ(std::count_if(run.lines.begin(), run.lines.end(),
                            [](const std::string &line) { return line.rfind("Candidate", 0) == 0; }),
              0);
    EXPECT_EQ(run.nvm, before);
}

TEST(PyrmendMachines, AMachineWithoutTheAdapterPrintsNoTable) {
    Pyrmend tool(MakeNvm({}));
    const ToolRun run = tool.Start(R"({"functions": []})");
    EXPECT_EQ(run.process.exit_status, 0);
    EXPECT_TRUE(InOrder(run.lines, {"pyrmend 1.0.2", kNoDevices}));
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), kTable[0]), 0);
}

// ---- An NVM that cannot be read ----------------------------------------------------------------------------------

// Write protected with a bad section-0 checksum: the target's size detection finds no usable NVM and every word
// read fails. The run says so, repairs nothing and fails. The table is read with the NVM read-only, where no
// detection writes trial words: it shows the address the NVM holds.
TEST(PyrmendUnreadableNvm, SaysItCouldNotReadTheVpdAndChangesNothing) {
    Words before = MakeNvm({kRegion, 0x5A5A, {}});
    before[kSections[0] + 0x3F] = static_cast<uint16_t>(before[kSections[0] + 0x3F] + 1);
    Pyrmend tool(before);
    const ToolRun run = tool.Start(Machine({0, 1, 2, 3}, R"("write_protect": true)"));
    EXPECT_EQ(run.process.exit_status, 1) << run.process.out;
    EXPECT_TRUE(InOrder(run.lines, {kTable[0], kTable[1], kTable[2], kTable[6], kCandidate,
                                    "Checking for scenario #1... Could not read the VPD from EEPROM: code 1 (EEPROM read)."}));
    EXPECT_EQ(std::count_if(run.lines.begin(), run.lines.end(),
                            [](const std::string &line) { return line.find(" 000000000000 ") != std::string::npos; }),
              0);
    for (const std::string &claim : {kHealthy, kScenario1Confirmed, kNoSerial, kSynthesized}) {
        EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), claim), 0) << claim;
    }
    EXPECT_EQ(run.nvm, before);
}

// A MAC address with a word that cannot be read, on a port whose VPD is healthy: the address is shown as read,
// the finding stands, and the run fails.
TEST(PyrmendUnreadableNvm, AnUnreadableMacAddressIsNotHealthy) {
    const Words before = MakeNvm({kRegion, 0xFFFF, SmallVpd("8A3C400001")});
    Pyrmend tool(before);
    const ToolRun run = tool.Start(Machine({0, 1, 2, 3}, R"("bad_word": 1)"));
    EXPECT_EQ(run.process.exit_status, 1) << run.process.out;
    EXPECT_TRUE(InOrder(run.lines, {"Candidate device found at 3/0/0, MAC 021B00003C40",
                                    "Could not read the MAC address: Failed to read EEPROM or EEPROM image. (0xC5DA2029).",
                                    kScenario1NotFound, kScenario2NotFound, kHealthy}));
    EXPECT_EQ(run.nvm, before);
}

// ---- A save that does not reach the NVM -----------------------------------------------------------------------------

// The save of scenario 1 on a region filled with 0x5A5A: the pointer word (the value it already holds), 111
// region words that all change, then the checksum words of the four sections.
struct FaultCase {
    const char *name;
    std::string faults;
};

class PyrmendFailedSave : public ::testing::TestWithParam<FaultCase> {};

TEST_P(PyrmendFailedSave, ReportsFailureAndLeavesTheNvmAsItWas) {
    const Words before = MakeNvm({kRegion, 0x5A5A, {}});
    // Every region word the save writes changes, so a write that does not land is seen.
    const Bytes image = RepairedVpd();
    for (size_t k = 0; k + 1 < image.size(); k += 2) ASSERT_NE(image[k] | image[k + 1] << 8, 0x5A5A);
    Pyrmend tool(before);
    const ToolRun run = tool.Start(Machine({0, 1, 2, 3}, GetParam().faults));
    EXPECT_EQ(run.process.exit_status, 1);
    EXPECT_TRUE(InOrder(run.lines, {kCandidate, kScenario1Confirmed, kSynthesized, kFailed}));
    EXPECT_EQ(run.nvm, before);
}

const FaultCase kFaults[] = {
    {"WriteProtected", R"("write_protect": true)"},
    {"FirstRegionWordDropped", R"("drop_write": 2)"},
    {"MiddleRegionWordDropped", R"("drop_write": 57)"},
    {"LastRegionWordDropped", R"("drop_write": 112)"},
};
INSTANTIATE_TEST_SUITE_P(Faults, PyrmendFailedSave, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase> &c) { return c.param.name; });

// A dropped write of a word that already holds the value written (the pointer word, and the checksum words of
// sections the save does not touch) leaves the NVM exactly as the save wants it: the repair stands.
TEST(PyrmendFailedSave, ADroppedRewriteOfAnUnchangedWordLeavesACompleteRepair) {
    for (int drop : {1, 113, 116}) {
        SCOPED_TRACE("drop_write " + std::to_string(drop));
        const Words before = MakeNvm({kRegion, 0x5A5A, {}});
        Pyrmend tool(before);
        const ToolRun run = tool.Start(Machine({0, 1, 2, 3}, "\"drop_write\": " + std::to_string(drop)));
        EXPECT_EQ(run.process.exit_status, 0);
        EXPECT_TRUE(InOrder(run.lines, {kCandidate, kScenario1Confirmed, kSynthesized, kSaved}));
        ExpectRepaired(before, run.nvm);
    }
}

// ---- PHY faults ------------------------------------------------------------------------------------------------------

// The repair never reaches the PHY nor stops bus mastering: a missing, failing or hung management bus, or bus-master
// requests that never drain, change neither the transcript nor the NVM the repair leaves.
TEST(PyrmendPhyFaults, LeaveTheRepairAsItIs) {
    const Words before = MakeNvm({kRegion, 0x5A5A, {}});
    Pyrmend clean(before);
    const ToolRun reference = clean.Start(Machine({0, 1, 2, 3}));
    ASSERT_EQ(reference.process.exit_status, 0);
    for (const char *faults :
         {R"("phy_absent": true)", R"("mdic_error": 0)", R"("mdic_stuck": true)", R"("master_pending": true)"}) {
        SCOPED_TRACE(faults);
        Pyrmend tool(before);
        const ToolRun run = tool.Start(Machine({0, 1, 2, 3}, faults));
        EXPECT_EQ(run.process.exit_status, 0);
        EXPECT_TRUE(InOrder(run.lines, {kCandidate, kScenario1Confirmed, kSynthesized, kSaved}));
        EXPECT_EQ(run.lines, reference.lines);
        ExpectRepaired(before, run.nvm);
        EXPECT_EQ(run.nvm, reference.nvm);
    }
    // A SerDes port whose cage is empty: the module detection at opening finds nothing, the port stays SerDes.
    for (const char *first : {R"(, "media": "serdes")", R"(, "media": "serdes", "faults": {"sfp_absent": true})",
                              R"(, "media": "sgmii_i2c", "faults": {"i2c_no_ack": true})"}) {
        SCOPED_TRACE(first);
        Pyrmend tool(before);
        const ToolRun run = tool.Start(Machine({0, 1, 2, 3}, "", "", first));
        EXPECT_EQ(run.process.exit_status, 0);
        EXPECT_EQ(run.lines, reference.lines);
        EXPECT_EQ(run.nvm, reference.nvm);
    }
}

}  // namespace

}  // namespace e2e_pyrmend_test
