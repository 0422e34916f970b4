// Every ordered pair (A, B) of the listed tests of every healthy row of the diagnostics table: B run on one open
// adapter right after A must give what it gives alone. Not part of the suite (about 25,000 pairs: half an hour and
// more on four processors); scripts/diag-pairs runs it.
//
// A row's process runs A once and forks a child per B from the state A left (diag_table_row fork), each child with
// its own copy of the machine's files and memory; B alone is a child forked from the state of the open. The rows'
// processes run DIAG_PAIRS_JOBS at a time (4 by default). Each pair whose B does not give what it gives alone goes to
// DIAG_PAIRS_OUT as soon as its process ends: "pair <row> <A> <B> <B's status> alone <B alone's status>", "both pass
// alone" where A and B each pass alone; each row ends with its count. DIAG_PAIRS_ROWS (row names or models, comma
// separated) runs only those rows; DIAG_PAIRS_SKIP leaves those out; DIAG_PAIRS_B (ids, comma separated) takes only
// those ids as B, to find what leaves the state a failing test trips on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diag_table.h"
#include "processes.h"
#include "vekcodes.h"

namespace diag_pairs_test {

using namespace diag_tosk_table_test;

namespace {

std::set<std::string> Names(const char *Variable) {
    std::set<std::string> names;
    if (const char *text = std::getenv(Variable)) {
        std::stringstream in(text);
        for (std::string name; std::getline(in, name, ',');) {
            if (!name.empty()) names.insert(name);
        }
    }
    return names;
}

bool Named(const std::set<std::string> &Names, const Row &R) {
    return Names.count(R.Name) != 0 || Names.count(R.Model) != 0;
}

// What a cell gives, as the table judges it: a pass (with its frames and no violation) for a test the table expects
// to pass; its status for a pending id or an id without a test.
std::string Verdict(const Row &R, const Cell &C) {
    if (!C.Ran) return "no answer";
    if (NoTest(C.Id) || PendingOf(R, C.Id) != nullptr) return Hex(C.Status);
    const bool pass = C.Status == VEK_SUCCESS && !C.Stopped && C.Problems == 0 && (C.Frames > 0 || SendsNoFrame(C.Id));
    if (pass) return "pass";
    std::string text = Hex(C.Status);
    if (C.Stopped) text += " stopped";
    if (C.Status == VEK_SUCCESS && C.Problems != 0) text += " violations " + std::to_string(C.Problems);
    if (C.Status == VEK_SUCCESS && C.Frames == 0 && !SendsNoFrame(C.Id)) text += " no frames";
    return text;
}

struct RowRun {
    const Row *R;
    std::vector<UINT32> Ids;
    std::map<UINT32, std::string> Alone;  // each id's verdict alone
    size_t Pairs = 0, Failing = 0, Pending = 0;
    size_t Seconds = 0;  // the B of each A
};

struct PairJob {
    size_t RowIndex;
    std::string A;  // "-": the ids alone
    testsupport::Job Job;
};

TEST(DiagPairs, DISABLED_EveryOrderedPairGivesWhatEachGivesAlone) {
    const std::set<std::string> only = Names("DIAG_PAIRS_ROWS"), skip = Names("DIAG_PAIRS_SKIP");
    const std::set<std::string> only_b = Names("DIAG_PAIRS_B");
    const char *jobs_text = std::getenv("DIAG_PAIRS_JOBS");
    const size_t parallel = jobs_text != nullptr ? std::max(1ul, std::strtoul(jobs_text, nullptr, 10)) : 4;
    const char *out_path = std::getenv("DIAG_PAIRS_OUT");
    FILE *out = out_path != nullptr ? std::fopen(out_path, "a") : stdout;
    ASSERT_NE(out, nullptr) << out_path;
    const auto started = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    };
    testsupport::TempDir dir;
    // DIAG_PAIRS_RUNNER: a copy of diag_table_row to run, so that a build during the run does not change it.
    const char *runner_text = std::getenv("DIAG_PAIRS_RUNNER");
    const std::string runner = runner_text != nullptr ? runner_text : DIAG_TABLE_ROW;

    // The lists.
    std::vector<RowRun> rows;
    std::vector<testsupport::Job> lists;
    for (const Row &row : kRowList) {
        if ((!only.empty() && !Named(only, row)) || Named(skip, row) || NoBackEnd(row.Model)) continue;
        rows.push_back({&row, {}, {}});
        lists.push_back({runner, {"list"}, Environment(row, Machine(row, dir, std::string(row.Name) + "-list")),
                         std::string(row.Name) + "-list"});
    }
    const std::vector<testsupport::ProcessResult> listed = testsupport::RunPool(lists, parallel, dir.path(), kRowLimit);
    std::vector<PairJob> jobs;
    for (size_t r = 0; r < rows.size(); ++r) {
        UINT32 status = 1;
        std::vector<UINT32> ids = ListedIds(listed[r].out, &status);
        if (status != VEK_SUCCESS) {
            std::fprintf(out, "row %s gives no list (%s)\n", rows[r].R->Name, Hex(status).c_str());
            continue;
        }
        std::erase_if(ids, [&](UINT32 id) { return id == kNetworkTest || Plugged(*rows[r].R, id); });
        rows[r].Ids = ids;
        std::vector<std::string> steps, second;
        for (UINT32 id : ids) {
            steps.push_back(std::to_string(id) + ":" + std::to_string(LimitMs(*rows[r].R, id)));
            if (only_b.empty() || only_b.count(std::to_string(id)) != 0) second.push_back(steps.back());
        }
        rows[r].Seconds = second.size();
        for (size_t a = 0; a <= ids.size(); ++a) {
            // First the ids alone, then each A followed by every B.
            std::vector<std::string> args = {"fork", a == 0 ? "-" : steps[a - 1]};
            args.insert(args.end(), (a == 0 ? steps : second).begin(), (a == 0 ? steps : second).end());
            const std::string name = std::string(rows[r].R->Name) + "-" + (a == 0 ? "alone" : std::to_string(ids[a - 1]));
            jobs.push_back({r, a == 0 ? "-" : std::to_string(ids[a - 1]), {runner, args, {}, name}});
        }
    }
    std::fprintf(out, "# %zu rows, %zu processes, %zu jobs at a time\n", rows.size(), jobs.size(), parallel);
    std::fflush(out);

    // A job's machine is written when it starts and taken away when it ends. The alone jobs of every row come
    // first in the queue; a pair job's results wait for its row's alone job.
    std::vector<testsupport::Child> children(jobs.size());
    std::vector<bool> reported(jobs.size(), false);
    size_t next = 0;
    auto files = [&](const std::string &Copy) {
        return std::vector<std::filesystem::path>{dir / ("machine-" + Copy + ".json"), dir / ("nvm-" + Copy + ".bin"),
                                                  dir / ("flash-" + Copy + ".bin")};
    };
    std::stable_sort(jobs.begin(), jobs.end(), [](const PairJob &x, const PairJob &y) { return (x.A == "-") > (y.A == "-"); });
    auto report = [&](size_t j) {
        const PairJob &job = jobs[j];
        RowRun &row = rows[job.RowIndex];
        const testsupport::ProcessResult &result = children[j].result;
        std::vector<Cell> cells = CellsOf(result.out);
        if (job.A == "-") {
            for (const Cell &cell : cells) row.Alone[cell.Id] = Verdict(*row.R, cell);
            if (cells.size() != row.Ids.size()) {
                std::fprintf(out, "row %s: the alone run ended early (exit %d)\n%s\n", row.R->Name,
                             result.exit_status, result.err.c_str());
            }
        } else {
            const UINT32 a = static_cast<UINT32>(std::stoul(job.A));
            if (cells.empty() || cells.front().Id != a) {
                std::fprintf(out, "row %s A %u: no answer (exit %d)\n%s\n", row.R->Name, a, result.exit_status,
                             result.err.c_str());
            } else {
                const std::string a_alone = row.Alone.count(a) ? row.Alone[a] : "?";
                for (size_t i = 1; i < cells.size(); ++i) {
                    const Cell &b = cells[i];
                    ++row.Pairs;
                    const std::string verdict = Verdict(*row.R, b);
                    const std::string b_alone = row.Alone.count(b.Id) ? row.Alone[b.Id] : "?";
                    if (verdict == b_alone) continue;
                    const bool both_pass = b_alone == "pass" && a_alone == "pass";
                    ++(both_pass ? row.Failing : row.Pending);
                    std::fprintf(out, "pair %s %u %u %s alone %s%s%s\n", row.R->Name, a, b.Id, verdict.c_str(),
                                 b_alone.c_str(), both_pass ? " both pass alone" : "", a == b.Id ? " (twice)" : "");
                }
                if (cells.size() != row.Seconds + 1) {
                    std::fprintf(out, "row %s A %u: %zu of %zu B answered (exit %d)\n%s", row.R->Name, a,
                                 cells.size() - 1, row.Seconds, result.exit_status, result.err.c_str());
                }
            }
        }
        std::fflush(out);
        reported[j] = true;
        // The row's last job: its count.
        bool all = true;
        for (size_t k = 0; k < jobs.size(); ++k) all = all && (jobs[k].RowIndex != job.RowIndex || reported[k]);
        if (all) {
            std::fprintf(out, "row %s: %zu ids, %zu pairs, %zu fail where both pass alone, %zu others differ (%lld s)\n",
                         row.R->Name, row.Ids.size(), row.Pairs, row.Failing, row.Pending, static_cast<long long>(seconds()));
            std::fflush(out);
        }
    };
    size_t alone_jobs = 0;
    for (const PairJob &job : jobs) alone_jobs += job.A == "-" ? 1 : 0;
    auto alone_done = [&] {
        for (size_t k = 0; k < alone_jobs; ++k) if (!children[k].done) return false;
        return true;
    };
    constexpr auto kJobLimit = std::chrono::seconds(1800);
    std::vector<std::chrono::steady_clock::time_point> since(jobs.size());
    while (next < jobs.size() || testsupport::Running(children) > 0) {
        // A pair job starts once every alone job has ended, so that its results can be judged at once.
        while (next < jobs.size() && testsupport::Running(children) < parallel && (next < alone_jobs || alone_done())) {
            PairJob &job = jobs[next];
            const Row &row = *rows[job.RowIndex].R;
            job.Job.env = Environment(row, Machine(row, dir, job.Job.name));
            children[next] = testsupport::Start(job.Job.program, job.Job.args, job.Job.env, dir.path(), job.Job.name);
            since[next] = std::chrono::steady_clock::now();
            ++next;
        }
        bool ended = false;
        if (testsupport::ReapOne(children)) {
            ended = true;
            for (size_t j = 0; j < next; ++j) {
                if (children[j].done && !reported[j]) {
                    report(j);
                    for (const auto &file : files(jobs[j].Job.name)) std::filesystem::remove(file);
                    std::filesystem::remove(dir / (jobs[j].Job.name + ".stdout"));
                    std::filesystem::remove(dir / (jobs[j].Job.name + ".stderr"));
                }
            }
        }
        for (size_t j = 0; j < next; ++j) {
            if (!children[j].done && std::chrono::steady_clock::now() - since[j] > kJobLimit) ::kill(children[j].pid, SIGKILL);
        }
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    size_t pairs = 0, failing = 0;
    for (const RowRun &row : rows) {
        pairs += row.Pairs;
        failing += row.Failing;
    }
    std::fprintf(out, "# %zu pairs on %zu rows in %lld s: %zu fail where both pass alone\n", pairs, rows.size(),
                 static_cast<long long>(seconds()), failing);
    if (out != stdout) std::fclose(out);
    EXPECT_EQ(failing, 0u);
}

}  // namespace

}  // namespace diag_pairs_test
