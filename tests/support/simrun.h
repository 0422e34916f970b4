// Runs a simulated program as a process on a machine file and checks the simulator's access-log verdict: the
// machine file asks for it ("access_log_verdict"), and after the run it must be empty, that is, no access of the
// program broke a rule of the simulated hardware (a pin moved without the grant, a write without its enable, a
// ring programmed while it runs). A program that ended without the machine's ending leaves its "no verdict" line.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "process.h"

namespace testsupport {

inline constexpr const char *kVerdictFile = "access_log_verdict.txt";

// Driver requests in a trace by function id, the last word of its "ioctl ..." lines: how often any of `functions`
// was asked for.
inline size_t DriverRequests(const std::vector<std::string> &trace, std::initializer_list<const char *> functions) {
    size_t count = 0;
    for (const std::string &line : trace) {
        for (const char *function : functions) {
            const std::string suffix = std::string(" ") + function;
            if (line.rfind("ioctl ", 0) == 0 && line.size() > suffix.size() &&
                line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
                ++count;
        }
    }
    return count;
}

// The machine-file text with the verdict key added at its top level.
inline std::string WithVerdict(const std::string &machine) {
    std::string text = machine;
    const size_t open = text.find('{');
    if (open == std::string::npos) return text;
    const bool empty = text.find_first_not_of(" \n", open + 1) == text.find('}', open);
    text.insert(open + 1, std::string(R"("access_log_verdict": ")") + kVerdictFile + (empty ? "\"" : "\", "));
    return text;
}

// Writes `machine` (with the verdict key) to machine.json in `dir` and runs `program` there on it, with `env`
// besides VEK_SIM_MACHINE; the verdict must be empty.
inline ProcessResult RunOnMachine(const std::string &program, const std::filesystem::path &dir,
                                  const std::string &machine, std::map<std::string, std::string> env = {},
                                  const std::vector<std::string> &args = {}) {
    WriteFile(dir / "machine.json", WithVerdict(machine));
    std::filesystem::remove(dir / kVerdictFile);
    env["VEK_SIM_MACHINE"] = (dir / "machine.json").string();
    ProcessResult result = Run(program, args, env, dir);
    EXPECT_TRUE(std::filesystem::exists(dir / kVerdictFile)) << program << ": no access-log verdict";
    EXPECT_EQ(ReadFile(dir / kVerdictFile), "") << program << ": the access log";
    return result;
}

// Every mapping the run's trace file (the machine's "trace") shows made is given back: each "mmap <what>" line has
// its "munmap <what>".
inline void ExpectEveryMappingReleased(const std::filesystem::path &trace) {
    std::map<std::string, int> open;
    const std::string text = ReadFile(trace);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.rfind("mmap ", 0) == 0) ++open[line.substr(5)];
        if (line.rfind("munmap ", 0) == 0) --open[line.substr(7)];
        start = end + 1;
    }
    for (const auto &[mapping, count] : open) EXPECT_EQ(count, 0) << mapping;
}

// The run's listing holds `row` (a line as the programs print an adapter) exactly once.
inline void ExpectListedOnce(const ProcessResult &run, const std::string &row) {
    const std::vector<std::string> lines = Lines(run.out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), row), 1) << row << "\n" << run.out << run.err;
}

// One card of a listing: its function's object in the machine file, the file (in the run's directory) that holds its
// NVM or flash with the file's contents, and its listing line after the index ("C41A <device> <address> <name>").
struct ListedCard {
    std::string function;
    std::string file;
    std::string contents;
    std::string row;
};

// Runs each program on a machine of `cards` alone, in a directory of its own, and checks that it ends with status 0
// and nothing on standard error, lists every card once at its index (from 1, in order) and leaves every file as it
// was. With `trace`, the machine writes a trace in which every mapping the run made is released.
inline void ExpectEveryCardListedAndLeftAsItWas(const std::vector<const char *> &programs,
                                                const std::vector<ListedCard> &cards, bool trace = false) {
    for (const char *program : programs) {
        SCOPED_TRACE(program);
        TempDir dir;
        std::string functions;
        for (const ListedCard &card : cards) {
            WriteFile(dir / card.file, card.contents);
            functions += (functions.empty() ? "" : ", ") + card.function;
        }
        const ProcessResult run = RunOnMachine(
            program, dir.path(), std::string("{") + (trace ? R"("trace": "trace.log", )" : "") + R"("functions": [)" + functions + "]}");
        EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        int index = 1;
        for (const ListedCard &card : cards) {
            ExpectListedOnce(run, " " + std::to_string(index++) + " " + card.row);
            EXPECT_EQ(ReadFile(dir / card.file), card.contents) << card.file;
        }
        if (trace) ExpectEveryMappingReleased(dir / "trace.log");
    }
}

}  // namespace testsupport
