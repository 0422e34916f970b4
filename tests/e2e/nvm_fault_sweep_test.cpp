// The one promise of both programs, swept over every fault the simulated cards offer on the NVM path: a run
// changes the VPD region and the checksum words and leaves the checksum holding, or it changes nothing.
// Each program runs on each card alone (its own target, and the other program's card that it only lists),
// one process per row, the rows of a table in parallel. Whatever the console says:
//   exit 0 -> on the target only the VPD region and checksum words changed and the checksum holds; on a card
//             that is not the program's target nothing changed;
//   exit 1 -> the NVM byte-identical;
//   "Saving new VPD... Saved!" or "Device does not need fixing." only with exit 0.
// 325 rows in the six tables of each program on the gigabit, the 10 Gb and the 40 Gb card (and the tables of the
// m111 family's and the m130lan's cards on EEPROMs of 512 and of 256 words, which the programs only list); 143 of
// them failed before the detections and the save were mended (kFailedBefore). Under the sanitizers the dropped
// writes of detection and save are sampled (VEK_E2E_SAMPLED_SAVE_DROPS), and only the sweeps marked for it run:
// each program on its own target and the m111 family's library once per EEPROM size; the listings of the other
// cards run the same library code as those and cost half of the end-to-end tests' time there.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/process.h"
#include "../support/processes.h"
#include "card_images.h"

namespace e2e_nvm_fault_sweep_test {

namespace {

using e2e_card_images::Words;

#ifdef VEK_E2E_SAMPLED_SAVE_DROPS
constexpr bool kSampledSaveDrops = true;
#else
constexpr bool kSampledSaveDrops = false;
#endif

struct Row {
    std::string name;
    std::string faults;  // the body of port 0's "faults" object
    bool bad_checksum = false;
    std::string top;  // top-level machine keys, each followed by a comma
    int exit_status = -1;  // the exit status the row must end with; -1: either, as the property allows
};

struct Outcome {
    int exit_status = -1;
    std::vector<std::string> lines;
    std::string err;
    Words nvm;
};

enum class Model { M144, M402, M502, M112, M130lan };

// A card as the sweep uses it: its image (needing the repair its program makes), the damage that makes its
// checksum bad, its machine and the words a repair may change.
struct CardUnderTest {
    Model model;
    Words image;
    Words bad_checksum;
    uint16_t last_word;
    std::string (*machine)(const std::string &faults, const std::string &top);
    bool (*checksum_holds)(const Words &nvm);
    bool (*repair_may_change)(size_t word);
};

// ---- The gigabit card: a region the repair tool rebuilds (scenario 1: every region word changes) -------------

namespace m144 = e2e_card_images::m144;

Words M144Image() { return m144::MakeNvm({m144::kRegion, 0x5A5A, {}}); }

Words M144BadChecksum() {
    Words nvm = M144Image();
    nvm[m144::kSections[0] + 0x3F] = static_cast<uint16_t>(nvm[m144::kSections[0] + 0x3F] + 1);
    return nvm;
}

std::string M144Machine(const std::string &faults, const std::string &top) {
    return m144::Machine({0, 1, 2, 3}, faults, top);
}

bool M144ChecksumHolds(const Words &nvm) {
    return std::all_of(std::begin(m144::kSections), std::end(m144::kSections),
                       [&](uint16_t section) { return m144::SectionSum(nvm, section) == 0xBABA; });
}

bool M144RepairMayChange(size_t word) {
    for (uint16_t section : m144::kSections) {
        if (word == section + 0x3Fu) return true;
    }
    return word >= m144::kRegion && word < m144::kRegion + m144::kRegionWords;
}

// ---- The 10 Gb card: a VPD stored byte-reversed ----------------------------------------------------------------

namespace m402 = e2e_card_images::m402;

Words M402Image() { return m402::MakeNvm(m402::Reversed(m402::VpdWords())); }

Words M402BadChecksum() {
    Words nvm = M402Image();
    nvm[m402::kChecksumWord] = static_cast<uint16_t>(nvm[m402::kChecksumWord] + 1);
    return nvm;
}

std::string M402Machine(const std::string &faults, const std::string &top) {
    const std::string machine =
        m402::Machine({m402::Function("0000:03:00.0", faults.empty() ? "" : "{" + faults + "}"),
                       m402::Function("0000:03:00.1")});
    return "{" + top + machine.substr(1);
}

bool M402ChecksumHolds(const Words &nvm) { return nvm[m402::kChecksumWord] == m402::Checksum(nvm); }

bool M402RepairMayChange(size_t word) {
    return word == m402::kChecksumWord || (word >= m402::kVpdRegion && word < m402::kVpdRegion + 512u);
}

// ---- The 40 Gb card: no program writes its NVM (the shadow RAM), which must stay as it was --------------------

namespace m502 = e2e_card_images::m502;

std::string M502Machine(const std::string &faults, const std::string &top) {
    std::string functions;
    for (int f = 0; f < 2; ++f) {
        functions += std::string(f ? ", " : "") + R"({"location": "0000:0a:00.)" + std::to_string(f) +
                     R"(", "vendor": "C41A", "device": "0x5C28", "model": "m502", "nvm": "nvm.bin", )"
                     R"("bars": [{"type": "mem32", "size": "0x800000"}, {"type": "mem32", "size": "0x8000"}])" +
                     (faults.empty() ? "" : ", \"faults\": {" + faults + "}") + "}";
    }
    return "{" + top + R"("functions": [)" + functions + "]}";
}

bool NeverRepaired(const Words &) { return false; }
bool NoWord(size_t) { return false; }

// ---- The m111 family (an m112 pair) and the m130lan pair: listed, their shared EEPROM left as it was ----------

namespace m111 = e2e_card_images::m111;

Words M111BadChecksum(size_t words) {
    Words nvm = m111::MakeNvm(words);
    nvm[0x3F] = static_cast<uint16_t>(nvm[0x3F] + 1);
    return nvm;
}

std::string M112Machine(const std::string &faults, const std::string &top) {
    return m111::Machine("m111", "2D4E", "m112", faults, top);
}
std::string M130lanMachine(const std::string &faults, const std::string &top) {
    return m111::Machine("m130lan", "2D52", "", faults, top);
}

CardUnderTest Card(Model model, size_t words) {
    if (model == Model::M502) {
        const Words image = e2e_card_images::FromFile(m502::ShadowRam());
        return {Model::M502, image, image, 0x7FF, M502Machine, NeverRepaired, NoWord};
    }
    if (model == Model::M112 || model == Model::M130lan) {
        return {model, m111::MakeNvm(words), M111BadChecksum(words), static_cast<uint16_t>(words - 1),
                model == Model::M112 ? M112Machine : M130lanMachine, m111::ChecksumHolds, NoWord};
    }
    if (model == Model::M144) {
        return {Model::M144, M144Image(), M144BadChecksum(), 0xFFF, M144Machine, M144ChecksumHolds,
                M144RepairMayChange};
    }
    return {Model::M402, M402Image(), M402BadChecksum(), 0x7FF, M402Machine, M402ChecksumHolds, M402RepairMayChange};
}

// ---- Running a table ------------------------------------------------------------------------------------------

// Runs every row as its own process, a few at a time, each in a folder of its own.
std::vector<Outcome> RunRows(const char *program, const CardUnderTest &card, const std::vector<Row> &rows) {
    testsupport::TempDir dir;
    std::vector<testsupport::Child> children(rows.size());
    const size_t parallel = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4);
    std::map<std::string, std::string> env;
    size_t next = 0;
    size_t running = 0;
    auto start = [&](size_t k) {
        const std::filesystem::path folder = dir / std::to_string(k);
        std::filesystem::create_directory(folder);
        testsupport::WriteFile(folder / "nvm.bin",
                               e2e_card_images::ToFile(rows[k].bad_checksum ? card.bad_checksum : card.image));
        testsupport::WriteFile(folder / "machine.json", card.machine(rows[k].faults, rows[k].top));
        env["VEK_SIM_MACHINE"] = (folder / "machine.json").string();
        children[k] = testsupport::Start(program, {}, env, folder, "run");
        ++running;
    };
    while (next < rows.size() || running > 0) {
        if (next < rows.size() && running < parallel) {
            start(next++);
            continue;
        }
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, 0);
        if (ended <= 0) break;
        for (testsupport::Child &child : children) {
            if (child.pid != ended || child.done) continue;
            child.done = true;
            child.result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            --running;
        }
    }
    std::vector<Outcome> outcomes(rows.size());
    for (size_t k = 0; k < rows.size(); ++k) {
        outcomes[k].exit_status = children[k].result.exit_status;
        outcomes[k].lines = testsupport::Lines(testsupport::ReadFile(children[k].out));
        outcomes[k].err = testsupport::ReadFile(children[k].err);
        outcomes[k].nvm = e2e_card_images::FromFile(testsupport::ReadFile(dir / std::to_string(k) / "nvm.bin"));
    }
    return outcomes;
}

bool Printed(const Outcome &run, const std::string &line) {
    return std::find(run.lines.begin(), run.lines.end(), line) != run.lines.end();
}

std::string Hex(size_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << std::uppercase << value;
    return text.str();
}

// The property; the reason it fails, or "" when it holds.
std::string Violation(const CardUnderTest &card, bool target, const Row &row, const Words &before,
                      const Outcome &run) {
    std::vector<size_t> changed;
    for (size_t word = 0; word < std::min(before.size(), run.nvm.size()); ++word) {
        if (before[word] != run.nvm[word]) changed.push_back(word);
    }
    if (run.nvm.size() != before.size()) return "the NVM file changed its size";
    // A sanitizer report ends the program with a status of its own choosing: it is a failure whatever the exit.
    if (run.err.find("Sanitizer") != std::string::npos || run.err.find("runtime error:") != std::string::npos) {
        return "a sanitizer report";
    }
    auto first_changed = [&](auto outside) -> std::string {
        for (size_t word : changed) {
            if (outside(word)) {
                return "word " + Hex(word) + " " + Hex(before[word]) + " -> " + Hex(run.nvm[word]);
            }
        }
        return "";
    };
    if (row.exit_status >= 0 && run.exit_status != row.exit_status) {
        return "exit status " + std::to_string(run.exit_status) + ", not " + std::to_string(row.exit_status);
    }
    const bool claims = Printed(run, "Saving new VPD... Saved!") || Printed(run, "Device does not need fixing.");
    if (run.exit_status != 0 && run.exit_status != 1) return "exit status " + std::to_string(run.exit_status);
    if (run.exit_status == 1) {
        if (claims) return "exit 1 after \"Saved!\" or \"does not need fixing\"";
        const std::string moved = first_changed([](size_t) { return true; });
        return moved.empty() ? "" : "exit 1 but " + moved + " changed";
    }
    if (!target) {
        const std::string moved = first_changed([](size_t) { return true; });
        return moved.empty() ? "" : "exit 0 on a card that is no target, but " + moved + " changed";
    }
    const std::string outside = first_changed([&](size_t word) { return !card.repair_may_change(word); });
    if (!outside.empty()) return "exit 0 but " + outside + " changed outside the VPD region and checksums";
    if (!card.checksum_holds(run.nvm)) return "exit 0 but the checksum does not hold";
    return "";
}

// ---- The tables ---------------------------------------------------------------------------------------------------

std::string DropWrite(int n) { return "\"drop_write\": " + std::to_string(n); }
std::string BadWord(size_t word) { return "\"bad_word\": " + std::to_string(word); }

// Every single switch of the card's NVM path, and the pairs a worn part meets: a bad checksum (which sends the
// library into its manual detection, with its trial writes) with each write of the run dropped in turn, with a
// word that cannot be read, with write protection and with a part that stays busy. `writes`: the NVM writes
// of the run on the card with the bad checksum (detection and save), `save_writes` those of the run on the
// healthy card; the drops go one past the last, where nothing is dropped.
std::vector<Row> Rows(const CardUnderTest &card, int save_writes, int writes) {
    std::vector<Row> rows = {
        {"Healthy", "", false, "", 0},
        {"FirmwareHoldsNvm", R"("firmware_holds_nvm": true)", false, ""},
        {"NoGrant", R"("no_grant": true)", false, ""},
        {"SemaphoreStuck", R"("semaphore_stuck": true)", false, ""},
        {"EerdNeverDone", R"("eerd_never_done": true)", false, ""},
        {"WriteProtect", R"("write_protect": true)", false, ""},
        {"BusyPolls3", R"("busy_polls": 3)", false, ""},
        {"BusyForEver", R"("busy_polls": 100000000)", false, ""},
        {"BadWord0", BadWord(0), false, ""},
        {"BadWordPointer", BadWord(0x2F), false, ""},
        {"BadWordChecksum", BadWord(0x3F), false, ""},
        {"BadWordLast", BadWord(card.last_word), false, ""},
        // No DMA memory: no adapter opens; a run that could not open a supported adapter fails.
        {"NoDmaMemory", "", false, R"("dma_memory": "0x0", )", 1},
        {"BadChecksum", "", true, ""},
        {"BadChecksumBadWord0", BadWord(0), true, ""},
        {"BadChecksumBadWordPointer", BadWord(0x2F), true, ""},
        {"BadChecksumBadWordChecksum", BadWord(0x3F), true, ""},
        {"BadChecksumBadWordLast", BadWord(card.last_word), true, ""},
        {"BadChecksumWriteProtect", R"("write_protect": true)", true, ""},
        {"BadChecksumBusyPolls3", R"("busy_polls": 3)", true, ""},
        {"BadChecksumBusyForEver", R"("busy_polls": 100000000)", true, ""},
    };
    if (card.model == Model::M144) {
        rows.push_back({"BadSection0", R"("bad_section": 0)", false, ""});
        rows.push_back({"BadSection1", R"("bad_section": 1)", false, ""});
        rows.push_back({"AutoReadStuck", R"("auto_read_stuck": true)", false, ""});
        rows.push_back({"CfgDoneStuck", R"("cfg_done_stuck": true)", false, ""});
    } else {
        // The card fell off the bus: it cannot be opened.
        rows.push_back({"DeadDevice", R"("dead_device": true)", false, "", 1});
    }
    std::set<int> single = {1, 2, save_writes / 2, save_writes, save_writes + 1};
    for (int n : single) {
        if (n >= 1) rows.push_back({"DropWrite" + std::to_string(n), DropWrite(n), false, ""});
    }
    // The save's writes come last. Under the sanitizers a sample stands for all of them: of the detection's writes
    // the first three, one in the middle and the last two; of the save's its first three, one in the middle, its
    // last five and the one past the end.
    const int save_first = writes - save_writes + 1;
    for (int n = 1; n <= writes + 1; ++n) {
        const bool sampled = n < save_first ? n <= 3 || n == save_first / 2 || n >= save_first - 2
                                            : n < save_first + 3 || n == (save_first + writes) / 2 || n > writes - 5;
        if (kSampledSaveDrops && !sampled) continue;
        rows.push_back({"BadChecksumDropWrite" + std::to_string(n), DropWrite(n), true, ""});
    }
    return rows;
}

// The 40 Gb card's NVM under its own faults: held by another party (for a while, for ever), commands answered
// late or never, updates that fail.
std::vector<Row> FortyGigabitRows() {
    return {
        {"Healthy", "", false, "", 0},
        {"NvmHeld", R"("nvm_held": 5000)", false, "", 0},
        {"NvmHeldForEver", R"("nvm_held_no_time": true)", false, "", 0},
        {"FirmwareLate1", R"("firmware_late": 1)", false, ""},
        {"FirmwareLate4", R"("firmware_late": 4)", false, ""},
        {"FirmwareStalled", R"("firmware_stalled": true)", false, "", 1},
        {"NvmUpdateFails", R"("nvm_update_fails": true)", false, "", 0},
        {"NvmReadError", R"("aq_error": "0x0701:5")", false, ""},
        {"ReadOnlyChecksum", R"("read_only": "0x3F-0x3F")", false, "", 0},
    };
}

// The m111 family's and the m130lan's faults on their NVM path, alone and with a bad checksum (which sends the
// library into its trial writes, `writes` of them on the two ports).
std::vector<Row> M111FamilyRows(const CardUnderTest &card, int writes) {
    std::vector<Row> rows = {
        {"Healthy", "", false, "", 0},
        {"BadChecksum", "", true, "", 0},
        {"WriteProtect", R"("write_protect": true)", false, ""},
        {"BadChecksumWriteProtect", R"("write_protect": true)", true, ""},
        {"SmbiStuck", R"("smbi_stuck": true)", false, ""},
        {"BadChecksumSmbiStuck", R"("smbi_stuck": true)", true, ""},
        {"CfgDoneStuck", R"("cfg_done_stuck": true)", false, ""},
        {"MasterPending", R"("master_pending": true)", false, ""},
    };
    if (card.model == Model::M130lan) {
        rows.push_back({"FirmwareHoldsNvm", R"("firmware_holds": 1)", false, ""});
        rows.push_back({"BadChecksumFirmwareHoldsNvm", R"("firmware_holds": 1)", true, ""});
    }
    // Each port probes with five writes: the access test's test value and put-back, the size probe's two test
    // values and put-back. Dropped: the first, every put-back, and one past the last.
    const int per_port = writes / 2;
    for (int n : {1, 2, per_port, per_port + 2, writes, writes + 1}) {
        rows.push_back({"BadChecksumDropWrite" + std::to_string(n), DropWrite(n), true, ""});
    }
    return rows;
}

// The rows the property rejected before the library's detection and save were mended:
//   trial value left: a trial write's put-back lost (access check or size detection), the trial value stays in
//     the part's last word after "Saved!" or a mere listing;
//   width flipped: the stored-settings check left the address width flipped and a failed size detection put the
//     flipped state back, so a later write landed at another address (word 0x710);
//   checksum rewritten: the restore of a failed save wrote a computed checksum over a word it never read, or
//     that the save never wrote (a bad checksum "mended" by a failed run);
//   exit 0 unopened: a supported adapter could not be opened, and the run ended with exit status 0.
struct FailedBefore {
    const char *sweep;
    const char *row;
    const char *fault;
};

constexpr const char *kTrialLeft = "trial value left";
constexpr const char *kWidthFlipped = "width flipped";
constexpr const char *kChecksumRewritten = "checksum rewritten";
constexpr const char *kUnopened = "exit 0 unopened";

const std::vector<FailedBefore> kFailedBefore = [] {
    std::vector<FailedBefore> rows = {
        {"pyrmend_m144", "BadChecksumBadWordChecksum", kChecksumRewritten},
        {"pyrswap_m402", "BadWordChecksum", kWidthFlipped},
        {"pyrswap_m402", "BadChecksumBadWordChecksum", kWidthFlipped},
        {"pyrswap_m402", "BadChecksumBadWordLast", kWidthFlipped},
        {"pyrswap_m402", "BadChecksumDropWrite2", kTrialLeft},
        {"pyrswap_m402", "BadChecksumDropWrite3", kWidthFlipped},
        {"pyrswap_m402", "BadChecksumDropWrite4", kWidthFlipped},
        {"pyrswap_m402", "BadChecksumDropWrite5", kWidthFlipped},
        {"pyrswap_m402", "BadChecksumDropWrite44", kChecksumRewritten},
        {"pyrmend_m402", "BadChecksumDropWrite2", kTrialLeft},
        {"pyrmend_m402", "BadChecksumDropWrite5", kTrialLeft},
        {"pyrmend_m402", "BadChecksumDropWrite7", kTrialLeft},
        {"pyrmend_m402", "BadChecksumDropWrite10", kTrialLeft},
        {"pyrmend_m402", "DeadDevice", kUnopened},
        {"pyrswap_m402", "DeadDevice", kUnopened},
        {"pyrmend_m502", "FirmwareStalled", kUnopened},
        {"pyrswap_m502", "FirmwareStalled", kUnopened},
    };
    for (const char *sweep : {"pyrmend_m144", "pyrswap_m402", "pyrswap_m144", "pyrmend_m402"}) {
        rows.push_back({sweep, "NoDmaMemory", kUnopened});
    }
    // The four ports' access checks and size detections in the listing and the target's in the repair, five
    // writes each: every lost put-back; then every write of the save but the last (the region and the first
    // section's checksum).
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (int n = 1; n <= 138; ++n) all.push_back("BadChecksumDropWrite" + std::to_string(n));
        return all;
    }();
    for (int n = 1; n <= 138; ++n) {
        const bool put_back = n <= 25 && (n % 5 == 0 || n % 5 == 2);
        if (put_back || n >= 27) rows.push_back({"pyrmend_m144", names[n - 1].c_str(), put_back ? kTrialLeft : kChecksumRewritten});
    }
    return rows;
}();

struct Sweep {
    const char *name;
    const char *program;
    Model model;
    bool target;
    int save_writes;  // the NVM writes of the run on the healthy card
    int writes;       // the NVM writes of the run on the card with a bad checksum
    size_t words = 0;  // the size of the m111 family's EEPROM
    bool sanitized = false;  // run under the sanitizers too
};

class NvmFaultSweep : public ::testing::TestWithParam<Sweep> {};

TEST_P(NvmFaultSweep, ChangesTheVpdAndChecksumOrNothing) {
    const Sweep &sweep = GetParam();
    if (kSampledSaveDrops && !sweep.sanitized) GTEST_SKIP() << "runs in the normal build";
    const CardUnderTest card = Card(sweep.model, sweep.words);
    const std::vector<Row> rows = sweep.model == Model::M502 ? FortyGigabitRows()
                                  : sweep.model == Model::M112 || sweep.model == Model::M130lan
                                      ? M111FamilyRows(card, sweep.writes)
                                      : Rows(card, sweep.save_writes, sweep.writes);
    for (const FailedBefore &failed : kFailedBefore) {
        if (sweep.name != std::string(failed.sweep)) continue;
        const bool present =
            std::any_of(rows.begin(), rows.end(), [&](const Row &row) { return row.name == failed.row; });
        EXPECT_TRUE(present || kSampledSaveDrops) << "no row " << failed.row;
    }
    const std::vector<Outcome> outcomes = RunRows(sweep.program, card, rows);
    for (size_t k = 0; k < rows.size(); ++k) {
        const Outcome &run = outcomes[k];
        const std::string violation =
            Violation(card, sweep.target, rows[k], rows[k].bad_checksum ? card.bad_checksum : card.image, run);
        std::string console;
        for (const std::string &line : run.lines) console += "  " + line + "\n";
        EXPECT_EQ(violation, "") << sweep.name << " " << rows[k].name << " (exit " << run.exit_status << ")\n"
                                 << console << run.err;
    }
}

const Sweep kSweeps[] = {
    {"pyrmend_m144", VEK_SIM_PYRMEND, Model::M144, true, 116, 141, 0, true},
    {"pyrswap_m402", VEK_SIM_PYRSWAP, Model::M402, true, 39, 44, 0, true},
    {"pyrswap_m144", VEK_SIM_PYRSWAP, Model::M144, false, 0, 0},
    {"pyrmend_m402", VEK_SIM_PYRMEND, Model::M402, false, 0, 10},
    {"pyrmend_m502", VEK_SIM_PYRMEND, Model::M502, false, 0, 0},
    {"pyrswap_m502", VEK_SIM_PYRSWAP, Model::M502, false, 0, 0},
    // These cards through the same library in both programs. Parts with 16 and with 8 address bits: on the small
    // ones the detection's trial writes with 16 address bits once landed on words 0x3C and 0x3F.
    {"pyrmend_m112", VEK_SIM_PYRMEND, Model::M112, false, 0, 10, m111::kNvmWords, true},
    {"pyrswap_m130lan", VEK_SIM_PYRSWAP, Model::M130lan, false, 0, 10, m111::kNvmWords},
    {"pyrmend_m112_small", VEK_SIM_PYRMEND, Model::M112, false, 0, 10, m111::kSmallNvmWords},
    {"pyrswap_m130lan_small", VEK_SIM_PYRSWAP, Model::M130lan, false, 0, 10, m111::kSmallNvmWords, true},
    {"pyrmend_m130lan_small", VEK_SIM_PYRMEND, Model::M130lan, false, 0, 10, m111::kSmallNvmWords},
};
INSTANTIATE_TEST_SUITE_P(Programs, NvmFaultSweep, ::testing::ValuesIn(kSweeps),
                         [](const ::testing::TestParamInfo<Sweep> &c) { return std::string(c.param.name); });

}  // namespace

}  // namespace e2e_nvm_fault_sweep_test
