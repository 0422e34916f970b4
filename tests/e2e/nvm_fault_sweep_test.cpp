// The one promise of both programs, swept over every fault the simulated cards offer on the NVM path: a run
// changes the VPD region and the checksum words and leaves the checksum holding, or it changes nothing.
// Each program runs on each card alone (its own target, and the other program's card that it only lists),
// one process per row, the rows of a table in parallel. Whatever the console says:
//   exit 0 -> on the target only the VPD region and checksum words changed and the checksum holds; on a card
//             that is not the program's target nothing changed;
//   exit 1 -> the NVM byte-identical;
//   "Saving new VPD... Saved!" or "Device does not need fixing." only with exit 0.
// 334 rows in the six tables of each program on the gigabit, the 10 Gb and the 40 Gb card (and the tables of the
// m111 family's and the m130lan's cards on EEPROMs of 512 and of 256 words, which the programs only list); 143 of
// them failed before the detections and the save were mended (kFailedBefore). Under the sanitizers the dropped
// writes of detection and save are sampled (VEK_E2E_SAMPLED_SAVE_DROPS), and only the sweeps marked for it run:
// each program on its own target and the m111 family's library once per EEPROM size; the listings of the other
// cards run the same library code as those and cost half of the end-to-end tests' time there.
//
// The second sweep (ListedCardSweep) takes every card model the programs list, each beside the program's target:
// healthy, with a bad checksum, under its own NVM and flash switches and the pairs a worn part meets. The cards of
// one model's fault rows share one machine, each with its own NVM; every NVM and flash word of every card is
// compared. Whatever the console says: no word of a card that is not the target changes; exit 0 -> only the
// target's repair words changed; exit 1 -> nothing changed but the target that printed "Saved!". The rows that fail
// today are in one list, kFailsToday, with their reasons (and the line with which a run must say what it could
// not undo); under the sanitizers a slice of four rows runs.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../sim/cards/m701_image.h"
#include "../../sim/cards/m801_image.h"
#include "../../sim/cards/m901_image.h"
#include "../support/process.h"
#include "../support/processes.h"
#include "card_images.h"
#include "listed_models.h"

namespace e2e_nvm_fault_sweep_test {

namespace {

using namespace e2e_listed_models;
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

// One run of a program: the files of its folder (NVM and flash images by name, their bytes) and its machine.
struct Job {
    std::map<std::string, std::string> files;
    std::string machine;
};

struct Ended {
    int exit_status = -1;
    std::vector<std::string> lines;
    std::string err;
    std::map<std::string, std::string> files;  // the files of the job as the run left them
};

// Runs every job as its own process, a few at a time, each in a folder of its own.
std::vector<Ended> RunJobs(const char *program, const std::vector<Job> &jobs) {
    testsupport::TempDir dir;
    std::vector<testsupport::Child> children(jobs.size());
    const size_t parallel = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4);
    std::map<std::string, std::string> env;
    size_t next = 0;
    size_t running = 0;
    auto start = [&](size_t k) {
        const std::filesystem::path folder = dir / std::to_string(k);
        std::filesystem::create_directory(folder);
        for (const auto &[name, bytes] : jobs[k].files) testsupport::WriteFile(folder / name, bytes);
        testsupport::WriteFile(folder / "machine.json", jobs[k].machine);
        env["VEK_SIM_MACHINE"] = (folder / "machine.json").string();
        children[k] = testsupport::Start(program, {}, env, folder, "run");
        ++running;
    };
    while (next < jobs.size() || running > 0) {
        if (next < jobs.size() && running < parallel) {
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
    std::vector<Ended> results(jobs.size());
    for (size_t k = 0; k < jobs.size(); ++k) {
        results[k].exit_status = children[k].result.exit_status;
        results[k].lines = testsupport::Lines(testsupport::ReadFile(children[k].out));
        results[k].err = testsupport::ReadFile(children[k].err);
        for (const auto &[name, bytes] : jobs[k].files) {
            results[k].files[name] = testsupport::ReadFile(dir / std::to_string(k) / name);
        }
    }
    return results;
}

std::vector<Outcome> RunRows(const char *program, const CardUnderTest &card, const std::vector<Row> &rows) {
    std::vector<Job> jobs;
    for (const Row &row : rows) {
        jobs.push_back({{{"nvm.bin", e2e_card_images::ToFile(row.bad_checksum ? card.bad_checksum : card.image)}},
                        card.machine(row.faults, row.top)});
    }
    std::vector<Ended> ended = RunJobs(program, jobs);
    std::vector<Outcome> outcomes(rows.size());
    for (size_t k = 0; k < rows.size(); ++k) {
        outcomes[k].exit_status = ended[k].exit_status;
        outcomes[k].lines = std::move(ended[k].lines);
        outcomes[k].err = std::move(ended[k].err);
        outcomes[k].nvm = e2e_card_images::FromFile(ended[k].files["nvm.bin"]);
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

// What no row may do, listed as an expected failure or not: a sanitizer report, a crash, a refused machine.
constexpr const char *kNeverExpected = "never expected: ";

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
        return std::string(kNeverExpected) + "a sanitizer report";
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
    if (run.exit_status != 0 && run.exit_status != 1) {
        return std::string(kNeverExpected) + "exit status " + std::to_string(run.exit_status);
    }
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
        // A bad first section's checksum, and a word of a later section (or a section's checksum) that cannot be
        // read: the save fails there and must put back what it read.
        for (size_t word : {0x80, 0x81, 0xBF, 0xFF, 0x13F}) {
            rows.push_back({"BadChecksumBadWord" + Hex(word), BadWord(word), true, ""});
        }
        for (int section = 0; section < 4; ++section) {
            rows.push_back({"BadChecksumBadSection" + std::to_string(section),
                            R"("bad_section": )" + std::to_string(section), true, ""});
        }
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

// ======== EXPECTED FAILURES: the rows that fail today, each with the fault behind it. A row listed here must
// fail, and one not listed must pass; once the fault is mended, its rows pass and come off this list. A row
// that cannot be mended in the program names the line with which the run must say so: without it the row fails.
struct FailsToday {
    const char *sweep;
    const char *row;
    const char *reason;
    const char *console = nullptr;  // the line the run must print
};

constexpr const char *kChecksumWordMisread =
    "the first section's own checksum word reads back one above what it holds: no checksum written there reads "
    "back as written, and the word kept before the save is that reading, so the failed save's put-back leaves it "
    "one too high; nothing before the first write tells this part from a wrong checksum, so the run says which "
    "word it left changed";

const std::vector<FailsToday> kFailsToday = {
    {"pyrmend_m144", "BadChecksumBadSection0", kChecksumWordMisread,
     "The NVM of the device at 3/0/0 was left changed: word 0x003F could not be put back as it was."},
};
// ======== end of the expected failures

const FailsToday *FailingToday(const std::string &sweep, const std::string &row) {
    for (const FailsToday &failing : kFailsToday) {
        if (sweep == failing.sweep && row == failing.row) return &failing;
    }
    return nullptr;
}

// A row's verdict against the list above: "" when the row did what the list says.
std::string Verdict(const std::string &sweep, const std::string &row, const std::string &violation,
                    const std::vector<std::string> &lines) {
    const FailsToday *failing = FailingToday(sweep, row);
    if (failing == nullptr || violation.rfind(kNeverExpected, 0) == 0) return violation;
    if (violation.empty()) return "passes now: take it off the list of expected failures (" + std::string(failing->reason) + ")";
    if (failing->console != nullptr && std::find(lines.begin(), lines.end(), failing->console) == lines.end()) {
        return violation + ", and the run did not say so (\"" + failing->console + "\")";
    }
    return "";
}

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
        EXPECT_EQ(Verdict(sweep.name, rows[k].name, violation, run.lines), "")
            << sweep.name << " " << rows[k].name << " (exit " << run.exit_status << ") " << violation << "\n"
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


// ---- Every card model the programs list, beside the program's target ------------------------------------------
//
// Each row runs a program on a machine of its target (needing its repair) and one card of another model, that
// card healthy, with a bad checksum, under one of its own NVM or flash fault switches, or under a pair a worn
// part meets. Whatever the console says: no word of the listed card's NVM and flash changes; exit 0 -> on the
// target only its repair's words changed and its checksum holds; exit 1 -> the target is as it was, unless the
// run printed "Saved!" for it (then only its repair's words changed). Every image is built once per model.



struct ListedRow {
    std::string name;  // "<model>/<row>"
    const ListedModel *model;
    std::string faults;
    bool bad_checksum = false;
    int exit_status = -1;  // -1: either, as the property allows
    std::string listed;    // a listing line must hold this ("" none)
    bool alone = false;    // in a machine of its own beside the target (else beside the model's other rows)
    bool sanitized = false;  // in the sanitizer build's slice
};

// A row's name for its switches: `"flash_drop_program": 1` -> FlashDropProgram1, `true` left out.
std::string FaultName(const std::string &faults) {
    std::string name;
    bool upper = true;
    for (size_t at = 0; at < faults.size(); ++at) {
        const char c = faults[at];
        if (faults.compare(at, 4, "true") == 0) {
            at += 3;
            continue;
        }
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            upper = true;
            continue;
        }
        name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return name;
}

// The rows of one program: every model healthy, with a bad checksum, under each of its switches and each worn pair.
// A healthy card, and a card that cannot be opened (a 10 Gb card fallen off the bus, a 40 Gb card whose firmware is
// silent), sit alone beside the target, whose repair the run must make (and then fail, for the card not opened).
// pyrswap, which lists the addresses from the cards' registers or firmware, runs the single switches only where they
// keep a card from opening: the NVM reads behind them are pyrmend's.
std::vector<ListedRow> ListedRows(bool mend) {
    std::vector<ListedRow> rows;
    auto unopened = [](const std::string &faults) {
        return faults == R"("dead_device": true)" || faults == R"("firmware_stalled": true)";
    };
    for (const ListedModel &model : ListedModels()) {
        if (!(mend ? model.mend : model.swap)) continue;
        rows.push_back({model.name + "/Healthy", &model, "", false, 0, model.listed[mend ? 0 : 1], true});
        if (!model.bad_checksum.empty()) rows.push_back({model.name + "/BadChecksum", &model, "", true, -1, "", false});
        for (const std::string &faults : model.faults) {
            if (!mend && !unopened(faults)) continue;
            rows.push_back({model.name + "/" + FaultName(faults), &model, faults, false, unopened(faults) ? 1 : -1, "",
                            unopened(faults)});
        }
        if (model.bad_checksum.empty()) continue;
        for (const std::string &faults : model.worn) {
            rows.push_back({model.name + "/BadChecksum" + FaultName(faults), &model, faults, true, -1, "", false});
        }
    }
    // The sanitizer build's slice: the rows of the faults this sweep found on a card that is no target, and a card
    // that cannot be opened beside the target.
    const std::set<std::string> slice = {"m102/BadChecksumMicrowireNeverReady", "chipsetlan_unflagged/Healthy",
                                         "m502_64k/Healthy", "m402/DeadDevice"};
    for (ListedRow &row : rows) row.sanitized = slice.count(row.name) != 0;
    return rows;
}

// A machine of the program's target (its ports on bus 3, "target.bin") and cards of one model, one a row: each
// card on a bus of its own (0x40 on), its files prefixed with its number, so that every card keeps its own NVM.
struct ListedJob {
    Job job;
    std::vector<size_t> rows;                            // the rows it runs
    std::vector<std::map<std::string, std::string>> of;  // each row's files: the name in the job by the model's
};

void AddCard(ListedJob &listed, size_t index, const ListedRow &row) {
    const size_t k = listed.rows.size();
    std::string card = row.model->functions;
    card.replace(card.find(kFaults), std::strlen(kFaults), row.faults.empty() ? "" : ", \"faults\": {" + row.faults + "}");
    char bus[4];
    std::snprintf(bus, sizeof bus, "%02x", static_cast<unsigned>(0x40 + k));
    for (size_t at = card.find("\"0000:"); at != std::string::npos; at = card.find("\"0000:", at + 1)) {
        card.replace(at + 6, 2, bus);
    }
    std::map<std::string, std::string> names;
    for (const auto &[name, bytes] : row.bad_checksum ? row.model->bad_checksum : row.model->healthy) {
        const std::string renamed = std::to_string(k) + "_" + name;
        for (size_t at = card.find("\"" + name + "\""); at != std::string::npos; at = card.find("\"" + name + "\"", at)) {
            card.replace(at + 1, name.size(), renamed);
        }
        listed.job.files[renamed] = bytes;
        names[name] = renamed;
    }
    const std::string shared_switch = R"("switch": "s0")";
    if (const size_t at = card.find(shared_switch); at != std::string::npos) {
        card.replace(at, shared_switch.size(), R"("switch": "s)" + std::to_string(k) + "\"");
    }
    listed.job.machine.insert(listed.job.machine.size() - 2, ", " + card);
    listed.rows.push_back(index);
    listed.of.push_back(names);
}

// The property of a job, for the run as a whole: the reason it fails, or "".
std::string ListedJobViolation(const CardUnderTest &target, const ListedJob &listed, const Ended &run) {
    if (run.err.find("Sanitizer") != std::string::npos || run.err.find("runtime error:") != std::string::npos) {
        return std::string(kNeverExpected) + "a sanitizer report";
    }
    if (run.exit_status != 0 && run.exit_status != 1) {
        return std::string(kNeverExpected) + "exit status " + std::to_string(run.exit_status);
    }
    const Words before = e2e_card_images::FromFile(listed.job.files.at("target.bin"));
    const Words after = e2e_card_images::FromFile(run.files.at("target.bin"));
    if (after.size() != before.size()) return "the target's NVM changed its size";
    const bool saved = std::find(run.lines.begin(), run.lines.end(), "Saving new VPD... Saved!") != run.lines.end();
    for (size_t word = 0; word < before.size(); ++word) {
        if (before[word] == after[word]) continue;
        const std::string change = "target word " + Hex(word) + " " + Hex(before[word]) + " -> " + Hex(after[word]);
        if (run.exit_status == 1 && !saved) return "exit 1 without \"Saved!\", but " + change + " changed";
        if (!target.repair_may_change(word)) return change + " changed outside the repair's words";
    }
    if (before != after && !target.checksum_holds(after)) return "the target's checksum does not hold";
    return "";
}

// The property of one row of a job that held as a whole: its card's files are as they were, and what the row asks
// of the run.
std::string ListedRowViolation(const ListedRow &row, const std::map<std::string, std::string> &names,
                               const ListedJob &listed, const Ended &run) {
    for (const auto &[name, renamed] : names) {
        const std::string &before = listed.job.files.at(renamed);
        const std::string &after = run.files.at(renamed);
        if (after.size() != before.size()) return name + " changed its size";
        for (size_t byte = 0; byte + 1 < before.size(); byte += 2) {
            if (before.compare(byte, 2, after, byte, 2) == 0) continue;
            const Words was = e2e_card_images::FromFile(before.substr(byte, 2));
            const Words is = e2e_card_images::FromFile(after.substr(byte, 2));
            return name + " (no target) word " + Hex(byte / 2) + " " + Hex(was[0]) + " -> " + Hex(is[0]) + " changed";
        }
    }
    if (row.exit_status >= 0 && run.exit_status != row.exit_status) {
        return "exit status " + std::to_string(run.exit_status) + ", not " + std::to_string(row.exit_status);
    }
    // Beside a card that is healthy or cannot be opened, the target is repaired.
    const bool saved = std::find(run.lines.begin(), run.lines.end(), "Saving new VPD... Saved!") != run.lines.end();
    if (row.exit_status >= 0 && !saved) return "the target was not repaired";
    if (!row.listed.empty() && std::none_of(run.lines.begin(), run.lines.end(), [&](const std::string &line) {
            return line.find(" " + row.listed + " ") != std::string::npos;
        })) {
        return "no listing of " + row.listed;
    }
    return "";
}

class ListedCardSweep : public ::testing::TestWithParam<const char *> {};

TEST_P(ListedCardSweep, WritesToItsTargetOnly) {
    const bool mend = GetParam() == std::string(VEK_SIM_PYRMEND);
    const std::string sweep = mend ? "pyrmend_listed" : "pyrswap_listed";
    const CardUnderTest target = Card(mend ? Model::M144 : Model::M402, 0);
    std::vector<ListedRow> rows = ListedRows(mend);
    if (kSampledSaveDrops) {
        std::erase_if(rows, [](const ListedRow &row) { return !row.sanitized; });
    }
    for (const FailsToday &failing : kFailsToday) {
        if (sweep != failing.sweep) continue;
        const bool present = std::any_of(rows.begin(), rows.end(), [&](const ListedRow &row) { return row.name == failing.row; });
        EXPECT_TRUE(present || kSampledSaveDrops) << "no row " << failing.row;
    }
    // A machine for each row that sits alone, one for the other rows of each model.
    std::string machine = mend ? M144Machine("", "") : M402Machine("", "");
    for (size_t at = machine.find("nvm.bin"); at != std::string::npos; at = machine.find("nvm.bin", at)) {
        machine.replace(at, 7, "target.bin");
    }
    std::vector<ListedJob> jobs;
    std::map<const ListedModel *, size_t> shared;
    for (size_t k = 0; k < rows.size(); ++k) {
        size_t at = jobs.size();
        if (!rows[k].alone && shared.count(rows[k].model) != 0 &&
            jobs[shared[rows[k].model]].rows.size() < rows[k].model->per_machine) {
            at = shared[rows[k].model];
        }
        if (at == jobs.size()) {
            jobs.push_back({{{{"target.bin", e2e_card_images::ToFile(target.image)}}, machine}, {}, {}});
            if (!rows[k].alone) shared[rows[k].model] = at;
        }
        AddCard(jobs[at], k, rows[k]);
    }
    std::vector<Job> plain;
    for (const ListedJob &listed : jobs) plain.push_back(listed.job);
    const std::vector<Ended> ended = RunJobs(GetParam(), plain);
    for (size_t j = 0; j < jobs.size(); ++j) {
        const Ended &run = ended[j];
        const std::string whole = ListedJobViolation(target, jobs[j], run);
        std::string console;
        for (const std::string &line : run.lines) console += "  " + line + "\n";
        for (size_t r = 0; r < jobs[j].rows.size(); ++r) {
            const ListedRow &row = rows[jobs[j].rows[r]];
            const std::string violation = whole.empty() ? ListedRowViolation(row, jobs[j].of[r], jobs[j], run) : whole;
            EXPECT_EQ(Verdict(sweep, row.name, violation, run.lines), "")
                << sweep << " " << row.name << " (exit " << run.exit_status << ") " << violation << "\n"
                << console << run.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ListedCardSweep, ::testing::Values(VEK_SIM_PYRMEND, VEK_SIM_PYRSWAP),
                         [](const ::testing::TestParamInfo<const char *> &c) {
                             return std::string(c.param == std::string(VEK_SIM_PYRMEND) ? "pyrmend" : "pyrswap");
                         });

}  // namespace

}  // namespace e2e_nvm_fault_sweep_test
