// The diagnostics table's rows and what each cell may answer, shared by the table (tosk_table_test.cpp: each listed
// id alone on a fresh machine), the order test (tosk_order_test.cpp: a row's whole list on one open adapter, in
// several orders) and the pair runner (scripts/diag-pairs). The rows, pending ids and set-ups live in
// tosk_table_test.cpp; this header gives the other two what they read of them.
#pragma once

#include <chrono>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "processes.h"
#include "vektypes.h"

namespace diag_tosk_table_test {

struct Row {
    const char *Name;
    const char *Model;
    std::string Function;                 // the machine file's function
    std::vector<uint16_t> (*Nvm)();       // the image "@NVM@" names, a copy per id; null: none
    bool InSanitizerSlice = false;        // run by the sanitizer build too
    std::vector<uint8_t> (*Flash)() = nullptr;  // the flash image "@FLASH@" names, a copy per id; null: none
    unsigned VirtualLimitMs = 0;                // a test's virtual time before the stop flag; 0: kVirtualLimitMs
    const char *Machine = nullptr;              // top-level keys of the machine file besides "functions"; null: none
    const char *Flags = nullptr;                // the flags the adapter is opened with (hexadecimal); null: TX/RX
};

void PrintTo(const Row &R, std::ostream *Out);

// Every row of the table.
extern const std::span<const Row> kRowList;

// Pending: the row (its name, or its model for every row of the model) and the id, with the open issue that builds
// what the id waits for.
struct Pending {
    const char *Row;
    UINT32 Id;
    int Issue;
};

// The list itself, where a row's back end cannot give one (or its module cannot open the adapter for transmit and
// receive).
constexpr UINT32 kList = 0;
constexpr UINT32 kNotImplemented = 0xC5DA0003u;
// The network test: it needs a far host that answers it, which the table gives each id alone.
constexpr UINT32 kNetworkTest = 12;

// A row's processes, side by side, and the row's wall limit.
constexpr size_t kParallel = 4;
constexpr std::chrono::seconds kRowLimit{240};

#if VEK_TABLE_SANITIZER_SLICE
constexpr bool kSanitizerSlice = true;
#else
constexpr bool kSanitizerSlice = false;
#endif

// The environment of a row's process: its machine, and its open flags where it has its own.
std::map<std::string, std::string> Environment(const Row &R, const std::string &Machine);
// The row's machine in `Dir` for test `Id` (kList: the list), its NVM (when it has one) in a file named after `Copy`.
std::string Machine(const Row &R, const testsupport::TempDir &Dir, const std::string &Copy, UINT32 Id = kList);
// The row's listed ids and the list's status, from the runner's "list" line.
std::vector<UINT32> ListedIds(const std::string &Out, UINT32 *ListStatus);

const Pending *PendingOf(const Row &R, UINT32 Id);
// A family with no diagnostics back end: its list answers "Not Implemented".
bool NoBackEnd(const char *Model);
// An id the dispatcher gives no test: it answers "Not Implemented".
bool NoTest(UINT32 Id);
// A test that sends no frame by what it tests.
bool SendsNoFrame(UINT32 Id);
// The test runs on a set-up of its own on this row (a loopback plug in place of the partner).
bool Plugged(const Row &R, UINT32 Id);
// The virtual time a user gives test `Id` on the row before raising its stop flag.
unsigned LimitMs(const Row &R, UINT32 Id);

// One cell's line from the runner: "run <id> 0x<status> frames <n> problems <n> virtual_ms <n>[ stopped]".
struct Cell {
    bool Ran = false;
    UINT32 Status = 0;
    uint64_t Frames = 0, Problems = 0, VirtualMs = 0;
    bool Stopped = false;
    UINT32 Id = 0;
};
// The last "run" line of a process.
Cell CellOf(const testsupport::ProcessResult &Result);
// Every "run" line of a process, in order.
std::vector<Cell> CellsOf(const std::string &Out);
// The runner's "changed" lines of a process (the caller's records a test changed, counted among its problems).
std::string ChangedLines(const std::string &Out);

std::string Hex(UINT32 Value);

}  // namespace diag_tosk_table_test
