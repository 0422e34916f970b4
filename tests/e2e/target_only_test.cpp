// Both programs write to their target only, and a failed repair changes nothing: a save whose checksum update
// fails half-way puts every word back as it was read, checksum words included; the cards a program only lists
// (an m102 whose EEPROM stalls after a write, a 40 Gb card with the largest shadow RAM) are listed with their
// addresses and left as they were; a run that repaired its target and met an adapter it could not open says
// "Saved!" and still ends with exit status 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../support/process.h"
#include "../support/simrun.h"
#include "card_images.h"

namespace e2e_target_only_test {

using testsupport::Lines;
using testsupport::TempDir;

namespace {

using e2e_card_images::FromFile;
using e2e_card_images::Seal;
using e2e_card_images::ToFile;
using e2e_card_images::Words;

namespace m144 = e2e_card_images::m144;
namespace m402 = e2e_card_images::m402;

bool Printed(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ---- The repair tool's target: a checksum update that fails after writing section 0's checksum word ------------

// The gigabit card with an undecodable VPD (scenario 1) and section 0's checksum word one off.
Words M144WithBadChecksum() {
    Words nvm = m144::MakeNvm({m144::kRegion, 0x5A5A, {}});
    nvm[m144::kSections[0] + 0x3F] = static_cast<uint16_t>(nvm[m144::kSections[0] + 0x3F] + 1);
    return nvm;
}

class FailedChecksumUpdate : public ::testing::TestWithParam<const char *> {};

TEST_P(FailedChecksumUpdate, LeavesEveryWordAsItWasRead) {
    TempDir dir;
    const Words before = M144WithBadChecksum();
    testsupport::WriteFile(dir / "nvm.bin", ToFile(before));
    const testsupport::ProcessResult run =
        testsupport::RunOnMachine(VEK_SIM_PYRMEND, dir.path(), m144::Machine({0, 1, 2, 3}, GetParam()));
    EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
    EXPECT_TRUE(Printed(Lines(run.out), "Saving new VPD... Failed.")) << run.out;
    const Words after = FromFile(testsupport::ReadFile(dir / "nvm.bin"));
    ASSERT_EQ(after.size(), before.size());
    for (size_t word = 0; word < before.size(); ++word) {
        EXPECT_EQ(after[word], before[word]) << "word 0x" << std::hex << word;
    }
}

// Reads of a later section's word that never complete, or of a later section's checksum word that come back
// wrong (so that the update's own check fails): section 0's checksum word is written before the update stops.
// (When section 0's own checksum word reads back wrong, no read tells what it held: that case is not here.)
INSTANTIATE_TEST_SUITE_P(LaterSectionUnreadable, FailedChecksumUpdate,
                         ::testing::Values(R"("bad_word": 128)", R"("bad_word": 129)", R"("bad_word": 191)",
                                           R"("bad_word": 255)", R"("bad_word": 319)", R"("bad_section": 1)",
                                           R"("bad_section": 2)", R"("bad_section": 3)"));

// ---- An m102 whose Microwire EEPROM never ends a write cycle, its checksum bad: pyrmend reads its address from
// the NVM (pyrswap from the registers) ----------------------------------------------------------------------------

struct M102Case {
    const char *name;
    const char *faults;
};

class StalledMicrowire : public ::testing::TestWithParam<M102Case> {};

TEST_P(StalledMicrowire, IsListedWithItsAddressAndLeftAsItWas) {
    TempDir dir;
    Words nvm(256, 0xFFFF);
    std::fill(nvm.begin(), nvm.begin() + 0x40, 0);
    nvm[0] = 0xA102;
    nvm[1] = 0x16E5;
    Seal(nvm, 0x3F);
    nvm[0x3F] = static_cast<uint16_t>(nvm[0x3F] + 1);
    testsupport::WriteFile(dir / "m102.bin", ToFile(nvm));
    const std::string machine =
        std::string(R"({"functions": [{"location": "0000:16:00.0", "vendor": "C41A", "device": "2D49", )") +
        R"("model": "m102", "nvm": "m102.bin", "bars": [{"type": "mem32", "size": "0x20000"}, )" +
        R"({"type": "io", "size": "0x20"}], "faults": {)" + GetParam().faults + "}}]}";
    const testsupport::ProcessResult run = testsupport::RunOnMachine(VEK_SIM_PYRMEND, dir.path(), machine);
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(Printed(Lines(run.out), " 1 C41A 2D49 02A1E5160000 Velok Gigabit M102 Adapter")) << run.out;
    EXPECT_TRUE(FromFile(testsupport::ReadFile(dir / "m102.bin")) == nvm) << "the EEPROM was changed";
}

INSTANTIATE_TEST_SUITE_P(
    Listed, StalledMicrowire,
    ::testing::Values(M102Case{"NeverReady", R"("microwire_never_ready": true)"},
                      M102Case{"NeverReadySecondWriteDropped", R"("microwire_never_ready": true, "drop_write": 2)"},
                      M102Case{"NeverReadyThirdWriteDropped", R"("microwire_never_ready": true, "drop_write": 3)"}),
    [](const ::testing::TestParamInfo<M102Case> &p) { return std::string(p.param.name); });

// ---- A 40 Gb card whose shadow RAM has 65,536 words (size exponent 7) ------------------------------------------

TEST(LargestShadowRam, IsListedWithItsAddressAndLeftAsItWas) {
    std::string image = e2e_card_images::m502::ShadowRam();
    Words words = FromFile(image);
    words.resize(65536, 0x4000);
    image = ToFile(words);
    for (const char *program : {VEK_SIM_PYRMEND, VEK_SIM_PYRSWAP}) {
        SCOPED_TRACE(program);
        TempDir dir;
        testsupport::WriteFile(dir / "nvm.bin", image);
        std::string functions;
        for (int f = 0; f < 2; ++f) {
            functions += std::string(f ? ", " : "") + R"({"location": "0000:0a:00.)" + std::to_string(f) +
                         R"(", "vendor": "C41A", "device": "0x5C28", "model": "m502", "nvm": "nvm.bin", )"
                         R"("bars": [{"type": "mem32", "size": "0x800000"}, {"type": "mem32", "size": "0x8000"}]})";
        }
        const testsupport::ProcessResult run =
            testsupport::RunOnMachine(program, dir.path(), R"({"functions": [)" + functions + "]}");
        EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
        const std::vector<std::string> lines = Lines(run.out);
        for (int f = 0; f < 2; ++f) {
            const std::string row = " " + std::to_string(f + 1) + " C41A 5C28 02A7E540001" + std::to_string(f);
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [&](const std::string &line) { return line.rfind(row, 0) == 0; }))
                << row << "\n" << run.out;
        }
        EXPECT_TRUE(testsupport::ReadFile(dir / "nvm.bin") == image) << "the shadow RAM was changed";
    }
}

// ---- A repaired target beside an adapter that cannot be opened ------------------------------------------------

TEST(RepairBesideUnopenableAdapter, SaysSavedAndEndsWithStatusOne) {
    TempDir dir;
    const Words target = m144::MakeNvm({m144::kRegion, 0x5A5A, {}});
    const Words other = m402::MakeNvm(m402::Reversed(m402::VpdWords()));
    testsupport::WriteFile(dir / "nvm.bin", ToFile(target));
    testsupport::WriteFile(dir / "other.bin", ToFile(other));
    const std::string gigabit = m144::Machine({0});
    const std::string dead = m402::Function("0000:05:00.0", R"({"dead_device": true})");
    std::string machine = gigabit.substr(0, gigabit.rfind(']')) + ", " + dead + "]}";
    const std::string named = R"("nvm": "nvm.bin")";
    const size_t last = machine.rfind(named);
    machine.replace(last, named.size(), R"("nvm": "other.bin")");
    const testsupport::ProcessResult run = testsupport::RunOnMachine(VEK_SIM_PYRMEND, dir.path(), machine);
    EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
    EXPECT_TRUE(Printed(Lines(run.out), "Saving new VPD... Saved!")) << run.out;
    EXPECT_NE(run.err.find("Cannot initialize adapter."), std::string::npos) << run.err;
    const Words repaired = FromFile(testsupport::ReadFile(dir / "nvm.bin"));
    EXPECT_NE(repaired, target);
    for (uint16_t section : m144::kSections) EXPECT_EQ(m144::SectionSum(repaired, section), 0xBABA);
    EXPECT_TRUE(FromFile(testsupport::ReadFile(dir / "other.bin")) == other) << "the other adapter was changed";
}

}  // namespace

}  // namespace e2e_target_only_test
