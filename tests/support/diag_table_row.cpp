// One cell of the diagnostics table (tests/diag/tosk_table_test.cpp), run as a process of its own on the machine of
// VEK_SIM_MACHINE: the first supported adapter of the list opened with transmit and receive, as a user opens it.
//
// DIAG_TABLE_FLAGS (hexadecimal) replaces the flags the adapter is opened with; DIAG_TABLE_LOG names a file for the
// access log of a 10 Gb card (m401 to m404a) or a chipset LAN function after the run.
//
//   diag_table_row list        prints "list 0x<status> <id> <id> ...": the ids the node's back end lists
//   diag_table_row run ID [LIMIT]
//                              runs test ID through ToskPerformDiagnosticTest with the arguments a user gives it
//                              and prints "run <id> 0x<status> frames <n> problems <n> virtual_ms <n>[ stopped]":
//                              the frames the simulated function sent or received while the test ran (counted
//                              where its model has a data path), and the violations in its access log afterwards
//                              with the caller's records the test changed (each named on a "changed" line before);
//                              after LIMIT virtual milliseconds the test's stop flag is raised
//   diag_table_row seq ID[:LIMIT] ...
//                              runs the tests one after another on the one open adapter, as a user runs a list,
//                              and prints a "run" line for each: its frames, and the violations its run added
//   diag_table_row fork A[:LIMIT] ID[:LIMIT] ...
//                              runs test A (none when A is "-"), then each ID in a child process of its own forked
//                              from the state A left, one child after another; each child has its own copy of the
//                              files and memory the simulated machine shares (its NVM, flash and DMA memory), so
//                              that what one ID does never reaches the next. Prints A's "run" line, or when A
//                              is "-" an "open problems <n>" line (the violations the open left, which no ID's
//                              line then counts), and then each ID's "run" line, as seq does; "lost ID <status>"
//                              where a child ended without its line (its exit status, or minus its signal).
//                              DIAG_TABLE_KEEP names a folder: after its run a child writes there what its copy
//                              of each named file (the NVM and flash images) holds, as <file's name>-id<ID>.
//
// Exit status 0 once the lines are printed, 2 when the adapter could not be opened.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "accessmode.h"
#include "chipsetlan.h"
#include "m101.h"
#include "m111.h"
#include "m144.h"
#include "m202.h"
#include "m301.h"
#include "m402.h"
#include "m502.h"
#include "m801.h"
#include "m701.h"
#include "m901.h"
#include "pci.h"
#include "platform.h"
#include "ring_engine.h"
#include "simapi.h"
#include "tosk.h"
#include "toskengine.h"
#include "tosktests.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekos.h"

namespace {

constexpr UINT32 kTxRxFlags = 0xE0000000;

// What the simulator can tell of a model: its frames (a data path) and its access log's violations.
struct ModelProbe {
    const char *Model;
    std::function<void(const std::string &, uint64_t *)> CountFrames;  // null: no data path
    std::function<size_t(const std::string &)> Problems;
};

// Counts the frames a card's ring engine sends and receives; `Rings` gives the engine of a location.
template <sim::RingEngine &(*Rings)(const std::string &)>
void CountRingFrames(const std::string &Location, uint64_t *Frames) {
    Rings(Location).subscribe([Frames](const sim::RingEngine::FrameEvent &Event) {
        if (Event.kind == sim::RingEngine::FrameEvent::Kind::Sent ||
            Event.kind == sim::RingEngine::FrameEvent::Kind::Received) {
            ++*Frames;
        }
    });
}

const ModelProbe kProbes[] = {
    {"m144",
     CountRingFrames<sim::m144_rings>,
     [](const std::string &Location) { return sim::m144_log_problems(Location).size(); }},
    {"m141", CountRingFrames<sim::m144_rings>, [](const std::string &Location) { return sim::m144_log_problems(Location).size(); }},
    {"m142", CountRingFrames<sim::m144_rings>, [](const std::string &Location) { return sim::m144_log_problems(Location).size(); }},
    {"m401", CountRingFrames<sim::m402_rings>, [](const std::string &Location) { return sim::m402_log_problems(Location).size(); }},
    {"m402", CountRingFrames<sim::m402_rings>, [](const std::string &Location) { return sim::m402_log_problems(Location).size(); }},
    // ---- third and fourth 10 Gb generations
    {"m403", CountRingFrames<sim::m402_rings>, [](const std::string &Location) { return sim::m402_log_problems(Location).size(); }},
    {"m404", CountRingFrames<sim::m402_rings>, [](const std::string &Location) { return sim::m402_log_problems(Location).size(); }},
    {"m404x", CountRingFrames<sim::m402_rings>, [](const std::string &Location) { return sim::m402_log_problems(Location).size(); }},
    {"m404a", CountRingFrames<sim::m402_rings>, [](const std::string &Location) { return sim::m402_log_problems(Location).size(); }},
    // ---- end of third and fourth 10 Gb generations
    {"m202", sim::m202_count_frames, [](const std::string &Location) { return sim::m202_log_problems(Location).size(); }},
    {"m901", sim::m901_count_frames,
     [](const std::string &Location) { return sim::m901_log_problems(Location).size(); }},
    {"m301",
     CountRingFrames<sim::m301_rings>,
     [](const std::string &Location) { return sim::m301_log_problems(Location).size(); }},
    {"m801", nullptr, [](const std::string &Location) { return sim::m801_log_problems(Location).size(); }},
    {"chipsetlan", CountRingFrames<sim::chipsetlan_rings>,
     [](const std::string &Location) { return sim::chipsetlan_log_problems(Location).size(); }},
    {"m111", CountRingFrames<sim::m111_rings>, [](const std::string &Location) { return sim::m111_log_problems(Location).size(); }},
    {"m130lan", CountRingFrames<sim::m111_rings>, [](const std::string &Location) { return sim::m111_log_problems(Location).size(); }},
    {"m701", sim::m701_count_frames,
     [](const std::string &Location) { return sim::m701_log_problems(Location).size(); }},
    // ---- the older discrete gigabit cards
    {"m101", CountRingFrames<sim::m101_rings>, [](const std::string &Location) { return sim::m101_log_problems(Location).size(); }},
    {"m103", CountRingFrames<sim::m101_rings>, [](const std::string &Location) { return sim::m101_log_problems(Location).size(); }},
    {"m109", CountRingFrames<sim::m101_rings>, [](const std::string &Location) { return sim::m101_log_problems(Location).size(); }},
    {"m102", CountRingFrames<sim::m101_rings>, [](const std::string &Location) { return sim::m101_log_problems(Location).size(); }},
    // ---- end of the older discrete gigabit cards
    // ---- the 40 Gb cards
    {"m502", CountRingFrames<sim::m502_rings>, [](const std::string &Location) { return sim::m502_log_problems(Location).size(); }},
    {"m503", CountRingFrames<sim::m502_rings>, [](const std::string &Location) { return sim::m502_log_problems(Location).size(); }},
    // ---- end of the 40 Gb cards
};

const ModelProbe *ProbeOf(const std::string &Model) {
    for (const ModelProbe &probe : kProbes) {
        if (Model == probe.Model) return &probe;
    }
    return nullptr;
}

std::string LocationText(const TOSK_ADAPTER_NODE *Node) {
    char text[16];
    const VEK_DEVICE_LOCATION &at = Node->DeviceLocation;
    std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", _VekLocationSegment(at), _VekLocationBus(at),
                  _VekLocationDevice(at), _VekLocationFunction(at));
    return text;
}


// ---- The caller's records ---------------------------------------------------------------------------------------
//
// A test works on a copy of what it changes: the records its caller hands a slot (the parameter record and the link
// settings) come back byte for byte as given, whoever the caller is (the public wrappers, which run one record
// through several passes or read it after the slot, or a back end calling its own slots). Every slot of the node
// that takes such a record is wrapped, from the slot table itself; a record that came back changed counts as a
// problem of the cell, as a violation of the card's access log does, and is named on a line of its own.

// The records changed since the last cell's line.
size_t Global_ChangedRecords = 0;

// Copies of the records one slot call was given.
class RecordCopies {
  public:
    void Take(TOSK_TXRX_PARAMETERS *Params) { Keep(Params, sizeof *Params, "parameter record"); }
    void Take(VEK_LINK_SETTINGS *Settings) { Keep(Settings, sizeof *Settings, "link settings"); }
    template <typename T>
    void Take(T) {}

    // Names each record that came back changed.
    void Check(UINT32 Slot, const char *Member) const {
        for (size_t i = 0; i < count_; ++i) {
            const Copy &copy = copies_[i];
            if (std::memcmp(copy.At, copy.Bytes.data(), copy.Size) == 0) continue;
            size_t first = 0;
            while (static_cast<const unsigned char *>(copy.At)[first] == copy.Bytes[first]) ++first;
            std::printf("changed slot %u %s: the caller's %s (first at byte %zu)\n", Slot, Member, copy.What, first);
            ++Global_ChangedRecords;
        }
    }

  private:
    struct Copy {
        const void *At;
        size_t Size;
        const char *What;
        std::array<unsigned char, 512> Bytes;
    };
    void Keep(const void *At, size_t Size, const char *What) {
        if (At == nullptr || count_ == copies_.size()) return;
        Copy &copy = copies_[count_++];
        copy = {At, Size, What, {}};
        std::memcpy(copy.Bytes.data(), At, Size);
    }
    std::array<Copy, 2> copies_{};
    size_t count_ = 0;
};
static_assert(sizeof(TOSK_TXRX_PARAMETERS) <= 512 && sizeof(VEK_LINK_SETTINGS) <= 512);

template <typename T>
constexpr bool kIsRecord = std::is_same_v<T, TOSK_TXRX_PARAMETERS *> || std::is_same_v<T, VEK_LINK_SETTINGS *>;

template <UINT32 Slot, typename F>
struct SlotGuard;
template <UINT32 Slot, typename R, typename... A>
struct SlotGuard<Slot, R (*)(A...)> {
    static constexpr bool kTakesRecord = (kIsRecord<A> || ...);
    static inline R (*Original)(A...) = nullptr;
    static inline const char *Member = nullptr;
    static R Call(A... Args) {
        RecordCopies copies;
        (copies.Take(Args), ...);
        R result = Original(Args...);
        copies.Check(Slot, Member);
        return result;
    }
};

// Slots whose record is their answer: slot 9 fills the settings it is given, and slot 106 sets the offloads of the
// caller's record that the tunnel filtering test then starts its adapter with (its flow director).
constexpr bool AnswersInRecord(UINT32 Slot) { return Slot == 9 || Slot == 106; }

template <UINT32 Slot, typename F>
void Guard(F &Member, const char *Name) {
    using G = SlotGuard<Slot, F>;
    if constexpr (G::kTakesRecord && !AnswersInRecord(Slot)) {
        if (Member == nullptr || Member == &G::Call) return;
        G::Original = Member;
        G::Member = Name;
        Member = &G::Call;
    }
}

void GuardRecords(TOSK_ADAPTER_NODE *Node) {
#define TOSK_SLOT(index, member, type, result, params, caller) Guard<index>(Node->FunctionTable.member, #member);
#include "toskfunctions.def"
}

// One test of a run: its id and the virtual milliseconds before its stop flag is raised (0: never).
struct Step {
    UINT32 Id = 0;
    uint64_t LimitMs = 0;
};

// "ID" or "ID:LIMIT".
Step StepOf(const char *Text) {
    Step step;
    char *end = nullptr;
    step.Id = static_cast<UINT32>(std::strtoul(Text, &end, 10));
    if (end != nullptr && *end == ':') step.LimitMs = std::strtoull(end + 1, nullptr, 10);
    return step;
}

// Runs one test on the open adapter and prints its "run" line.
class Runner {
  public:
    Runner(TOSK_ADAPTER_NODE *Node, std::string Location)
        : node_(Node), location_(std::move(Location)), model_(sim::pci_function(location_).model),
          probe_(ProbeOf(model_)) {
        if (probe_ != nullptr && probe_->CountFrames) probe_->CountFrames(location_, &frames_);
    }

    void Run(const Step &S) {
        // What a user hands the tests that take an argument: the external loopback's packet counts per speed
        // (10, 100, 1000 Mb/s, one the families ignore, 10 and 40 Gb/s), the network test's advertised speeds (all
        // the family's defaults).
        UINT32 counts[6] = {100, 100, 100, 100, 100, 100};
        void *argument = S.Id == 8 ? counts : nullptr;
        frames_ = 0;
        UINT32 stop = 0;
        CHAR report[4096] = {};
        const uint64_t started = sim::now_ns();
        // The user's patience: after LIMIT virtual milliseconds the stop flag is raised.
        bool stopped = false;
        sim::Clock::EventId patience = 0;
        if (S.LimitMs != 0) {
            patience = sim::platform().clock.schedule_in(S.LimitMs * 1000000ull, [&stop, &stopped] {
                stop = 1;
                stopped = true;
            });
        }
        const UINT32 given[6] = {counts[0], counts[1], counts[2], counts[3], counts[4], counts[5]};
        const VEK_STATUS status = ToskPerformDiagnosticTest(node_, nullptr, 0, S.Id, &stop, argument, report);
        if (patience != 0) sim::platform().clock.cancel(patience);
        // The caller's packet counts come back as given, as the records its slots were handed do.
        if (std::memcmp(given, counts, sizeof counts) != 0) {
            std::printf("changed test %u: the caller's packet counts\n", S.Id);
            ++Global_ChangedRecords;
        }
        // The violations since the last test's line (the first test's include the open's), and the caller's records
        // the test changed.
        const size_t problems = Problems() - problems_seen_ + Global_ChangedRecords;
        problems_seen_ += problems - Global_ChangedRecords;
        Global_ChangedRecords = 0;
        // DIAG_TABLE_LOG names a file for the access log of a 10 Gb card or a chipset LAN function, for looking
        // into a cell by hand.
        const char *log_path = std::getenv("DIAG_TABLE_LOG");
        if (log_path != nullptr && (model_.rfind("m40", 0) == 0 || model_ == "chipsetlan")) {
            if (FILE *out = std::fopen(log_path, "w")) {
                for (const std::string &line :
                     model_ == "chipsetlan" ? sim::chipsetlan_log(location_) : sim::m402_log(location_))
                    std::fprintf(out, "%s\n", line.c_str());
                std::fclose(out);
            }
        }
        std::printf("run %u 0x%08X frames %" PRIu64 " problems %zu virtual_ms %" PRIu64 "%s\n", S.Id, status, frames_,
                    problems, (sim::now_ns() - started) / 1000000, stopped ? " stopped" : "");
        std::fflush(stdout);
    }

    // The violations no line has counted yet, which the next line then leaves out.
    size_t TakeProblems() {
        const size_t problems = Problems() - problems_seen_;
        problems_seen_ += problems;
        return problems;
    }

  private:
    size_t Problems() const { return probe_ != nullptr && probe_->Problems ? probe_->Problems(location_) : 0; }

    TOSK_ADAPTER_NODE *node_;
    std::string location_;
    std::string model_;
    const ModelProbe *probe_;
    uint64_t frames_ = 0;
    size_t problems_seen_ = 0;
};

// In a child forked from the row's process: gives the child its own copy of every file it holds open for writing
// (the NVM and flash images, the simulated DMA and RAM memory) and maps its shared mappings of them onto the
// copies, at the same addresses and under the same descriptors, so that nothing the child writes reaches its
// parent or the next child. Mappings of one file that alias each other still do in the copy.
// A named file's copy (not the memory the simulator creates unnamed) is kept open in `Named` with the file's path.
bool OwnSharedFiles(std::vector<std::pair<std::string, int>> *Named) {
    struct Copy {
        int From, To;
    };
    std::map<std::pair<dev_t, ino_t>, Copy> copies;
    DIR *fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return false;
    const int listing = ::dirfd(fds);
    while (const dirent *entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == listing) continue;
        struct stat st = {};
        const int flags = ::fcntl(fd, F_GETFL);
        // Read and written: a file the machine keeps (a file only written is a log, which no mapping shares).
        if (flags < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (flags & O_ACCMODE) != O_RDWR) continue;
        if (copies.count({st.st_dev, st.st_ino}) != 0) continue;
        const int to = ::memfd_create("diag-table-row-own", MFD_CLOEXEC);
        if (to < 0 || ::ftruncate(to, st.st_size) != 0) return false;
        // Only the extents that hold data: the DMA memory is mostly holes.
        for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0 && at < st.st_size;) {
            const off_t hole = ::lseek(fd, at, SEEK_HOLE);
            const off_t end = hole < 0 ? st.st_size : hole;
            for (off_t from = at; from < end;) {
                char block[1 << 16];
                const ssize_t n = ::pread(fd, block, static_cast<size_t>(std::min<off_t>(end - from, sizeof block)), from);
                if (n <= 0 || ::pwrite(to, block, static_cast<size_t>(n), from) != n) return false;
                from += n;
            }
            at = ::lseek(fd, end, SEEK_DATA);
        }
        copies[{st.st_dev, st.st_ino}] = {fd, to};
    }
    ::closedir(fds);
    // Every shared mapping of a copied file, onto its copy.
    if (FILE *maps = std::fopen("/proc/self/maps", "re")) {
        char line[512];
        while (std::fgets(line, sizeof line, maps) != nullptr) {
            unsigned long start = 0, end = 0, offset = 0, ino = 0;
            unsigned major = 0, minor = 0;
            char perms[8] = {};
            if (std::sscanf(line, "%lx-%lx %7s %lx %x:%x %lu", &start, &end, perms, &offset, &major, &minor, &ino) != 7)
                continue;
            if (perms[3] != 's') continue;
            for (const auto &[key, copy] : copies) {
                if (key.second != ino || key.first != makedev(major, minor)) continue;
                const int protection = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
                                       (perms[2] == 'x' ? PROT_EXEC : 0);
                if (::mmap(reinterpret_cast<void *>(start), end - start, protection, MAP_SHARED | MAP_FIXED, copy.To,
                           static_cast<off_t>(offset)) == MAP_FAILED)
                    return false;
            }
        }
        std::fclose(maps);
    }
    for (const auto &[key, copy] : copies) {
        // The file's path, when that path still names it.
        char path[4096];
        const ssize_t length =
            ::readlink(("/proc/self/fd/" + std::to_string(copy.From)).c_str(), path, sizeof path - 1);
        struct stat named = {};
        const bool is_named = length > 0 && path[0] == '/' && (path[length] = '\0', ::stat(path, &named) == 0) &&
                              named.st_dev == key.first && named.st_ino == key.second;
        const int cloexec = ::fcntl(copy.From, F_GETFD);
        if (::dup3(copy.To, copy.From, (cloexec & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0) < 0) return false;
        if (is_named) {
            Named->emplace_back(path, copy.To);
        } else {
            ::close(copy.To);
        }
    }
    return true;
}

// Writes what each of `Named`'s copies holds to <Folder>/<file's name>-id<Id>.
bool KeepCopies(const std::vector<std::pair<std::string, int>> &Named, const char *Folder, UINT32 Id) {
    for (const auto &[path, fd] : Named) {
        const std::string name = path.substr(path.rfind('/') + 1);
        const std::string to_path = std::string(Folder) + "/" + name + "-id" + std::to_string(Id);
        const int to = ::open(to_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (to < 0) return false;
        char block[1 << 16];
        off_t at = 0;
        for (ssize_t n; (n = ::pread(fd, block, sizeof block, at)) > 0; at += n) {
            if (::write(to, block, static_cast<size_t>(n)) != n) {
                ::close(to);
                return false;
            }
        }
        if (::close(to) != 0) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const bool known = argc >= 2 && (std::strcmp(argv[1], "list") == 0 || (std::strcmp(argv[1], "run") == 0 && argc >= 3) ||
                                     (std::strcmp(argv[1], "seq") == 0 && argc >= 3) ||
                                     (std::strcmp(argv[1], "fork") == 0 && argc >= 3));
    if (!known) {
        std::fprintf(stderr, "usage: diag_table_row list | run ID [LIMIT] | seq ID[:LIMIT] ... | fork A[:LIMIT] ID[:LIMIT] ...\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    sim::platform();
    // XJ_DEBUG_LOG as the programs read it, for looking into a cell by hand (with an "export" of the log file).
    if (const char *mask = std::getenv("XJ_DEBUG_LOG")) VekEnableDebugPrint(static_cast<UINT32>(std::strtoul(mask, nullptr, 16)));
    // DIAG_TABLE_SEED fixes the random contents of the frames: the seed the library would take from the clock.
    if (const char *seed = std::getenv("DIAG_TABLE_SEED")) {
        _ToskSeedRandomNumberGenerator();
        std::srand(static_cast<unsigned>(std::strtoul(seed, nullptr, 10)));
    }
    TOSK_ADAPTER_NODE *list = nullptr;
    if (testsupport::ConnectInRunMode() != VEK_SUCCESS ||
        ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list) != VEK_SUCCESS) {
        std::fprintf(stderr, "diag_table_row: no adapter list\n");
        return 2;
    }
    TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(list, 0);
    if (node == nullptr) {
        std::fprintf(stderr, "diag_table_row: no adapter\n");
        return 2;
    }
    // A row may open its adapter with flags of its own (DIAG_TABLE_FLAGS, hexadecimal).
    const char *own_flags = std::getenv("DIAG_TABLE_FLAGS");
    const UINT32 flags = own_flags != nullptr ? static_cast<UINT32>(std::strtoul(own_flags, nullptr, 16)) : kTxRxFlags;
    if (const VEK_STATUS opened = ToskInitializeAdapter(flags, node); opened != VEK_SUCCESS) {
        // An adapter whose module cannot yet open it for transmit and receive has no list to give: the open's
        // status stands for the list's.
        if (std::strcmp(argv[1], "list") == 0) {
            std::printf("list 0x%08X\n", opened);
            ToskFreeAdapterList(&list);
            return 0;
        }
        std::fprintf(stderr, "diag_table_row: the adapter did not open\n");
        return 2;
    }
    const std::string location = LocationText(node);
    GuardRecords(node);

    if (std::strcmp(argv[1], "list") == 0) {
        UINT32 ids[TOSK_MAX_SUPPORTED_TESTS] = {};
        UINT32 count = TOSK_MAX_SUPPORTED_TESTS;
        const VEK_STATUS status = ToskGetSupportedTests(node, &count, ids);
        std::printf("list 0x%08X", status);
        for (UINT32 i = 0; status == VEK_SUCCESS && i < count && i < TOSK_MAX_SUPPORTED_TESTS; ++i) {
            std::printf(" %u", ids[i]);
        }
        std::printf("\n");
    } else if (std::strcmp(argv[1], "run") == 0) {
        Runner runner(node, location);
        runner.Run({static_cast<UINT32>(std::strtoul(argv[2], nullptr, 10)),
                    argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 0});
    } else if (std::strcmp(argv[1], "seq") == 0) {
        Runner runner(node, location);
        for (int i = 2; i < argc; ++i) runner.Run(StepOf(argv[i]));
    } else {
        Runner runner(node, location);
        if (std::strcmp(argv[2], "-") != 0) {
            runner.Run(StepOf(argv[2]));
        } else {
            std::printf("open problems %zu\n", runner.TakeProblems());
        }
        const char *keep = std::getenv("DIAG_TABLE_KEEP");
        std::fflush(nullptr);
        for (int i = 3; i < argc; ++i) {
            const pid_t child = ::fork();
            if (child < 0) {
                std::fprintf(stderr, "diag_table_row: cannot fork\n");
                return 2;
            }
            if (child == 0) {
                std::vector<std::pair<std::string, int>> named;
                if (!OwnSharedFiles(&named)) {
                    std::fprintf(stderr, "diag_table_row: cannot copy the shared files\n");
                    ::_exit(3);
                }
                const Step step = StepOf(argv[i]);
                runner.Run(step);
                if (keep != nullptr && !KeepCopies(named, keep, step.Id)) {
                    std::fprintf(stderr, "diag_table_row: cannot keep the files of %u in %s\n", step.Id, keep);
                    std::fflush(nullptr);
                    ::_exit(4);
                }
                std::fflush(nullptr);
                ::_exit(0);
            }
            int status = 0;
            while (::waitpid(child, &status, 0) < 0) {
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::printf("lost %u %d\n", StepOf(argv[i]).Id, WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
                std::fflush(stdout);
            }
        }
    }
    ToskFreeAdapterList(&list);
    return 0;
}
