// A diagnostics caller opens an adapter once and runs the whole list, one test after another: on every healthy row
// of the diagnostics table (tosk_table_test.cpp), every listed test runs in one process on one open adapter, in the
// list's order, in reverse and in an order shuffled by a printed seed, and each must give what it gives alone on a
// fresh machine (what the table expects of it: a pass, with its frames and without violations; a pending id the
// status it answers alone; an id without a test "Not Implemented"). A test that leaves the adapter other than it
// found it, or that relies on what a fresh open leaves, fails here.
//
// Left out, as a user running the list on one port would leave them: the network test, which needs a far host
// answering it, and a test that needs a set-up of its own on the row (the loopback plug of kPlugged).
//
// The sanitizer build runs the rows of its slice, in the list's order only.
//
// The seed: VEK_TEST_SEED (scripts/test takes it from the commit and prints it), else 1; each row shuffles with the
// seed and its name. `VEK_TEST_SEED=<seed> backend_tests --gtest_filter='Orders/DiagOrder.*'` repeats a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "diag_table.h"
#include "processes.h"
#include "vekcodes.h"

namespace diag_tosk_order_test {

using namespace diag_tosk_table_test;

namespace {

uint32_t Seed() {
    const char *text = std::getenv("VEK_TEST_SEED");
    return text != nullptr && *text != '\0' ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 1;
}

// The row's share of the seed: the seed and the row's name (FNV-1a), so that each row has an order of its own.
uint32_t RowSeed(uint32_t Seed, const Row &R) {
    uint32_t hash = 2166136261u ^ Seed;
    for (const char *c = R.Name; *c != '\0'; ++c) hash = (hash ^ static_cast<uint8_t>(*c)) * 16777619u;
    return hash;
}

std::vector<std::string> Steps(const Row &R, const std::vector<UINT32> &Ids) {
    std::vector<std::string> steps = {"seq"};
    for (UINT32 id : Ids) steps.push_back(std::to_string(id) + ":" + std::to_string(LimitMs(R, id)));
    return steps;
}

std::string Text(const std::vector<UINT32> &Ids) {
    std::string text;
    for (UINT32 id : Ids) text += (text.empty() ? "" : " ") + std::to_string(id);
    return text;
}

class DiagOrder : public ::testing::TestWithParam<Row> {};

TEST_P(DiagOrder, EveryListedTestGivesWhatItGivesAloneInAnyOrder) {
    const Row &row = GetParam();
    if (kSanitizerSlice && !row.InSanitizerSlice) GTEST_SKIP() << "the sanitizer build runs the slice's rows only";
    if (NoBackEnd(row.Model)) GTEST_SKIP() << "the family has no diagnostics back end";
    testsupport::TempDir dir;
    const std::vector<testsupport::ProcessResult> listed = testsupport::RunPool(
        {{DIAG_TABLE_ROW, {"list"}, Environment(row, Machine(row, dir, "list")), "list"}}, 1, dir.path(), kRowLimit);
    ASSERT_EQ(listed[0].exit_status, 0) << listed[0].out << listed[0].err;
    UINT32 list_status = 1;
    std::vector<UINT32> ids = ListedIds(listed[0].out, &list_status);
    if (list_status != VEK_SUCCESS) GTEST_SKIP() << "the row gives no list (" << Hex(list_status) << ")";
    std::erase_if(ids, [&](UINT32 id) { return id == kNetworkTest || Plugged(row, id); });

    std::vector<UINT32> reverse(ids.rbegin(), ids.rend());
    std::vector<UINT32> shuffled = ids;
    const uint32_t seed = Seed();
    std::mt19937 random(RowSeed(seed, row));
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    // The sanitizer build runs its slice's rows in the list's order only, for memory a test misuses after the one
    // before it; the other orders are the normal build's (a list under the sanitizers costs several times as much).
    std::vector<std::pair<std::string, std::vector<UINT32>>> orders = {{"list", ids}};
    if (!kSanitizerSlice) {
        orders.emplace_back("reverse", reverse);
        orders.emplace_back("shuffled", shuffled);
    }

    // What a pending id answers alone, each from the state of a fresh open.
    std::vector<std::string> alone = {"fork", "-"};
    for (UINT32 id : ids) {
        if (PendingOf(row, id) != nullptr) alone.push_back(std::to_string(id) + ":" + std::to_string(LimitMs(row, id)));
    }
    std::vector<testsupport::Job> jobs;
    for (const auto &[name, order] : orders) {
        jobs.push_back({DIAG_TABLE_ROW, Steps(row, order), Environment(row, Machine(row, dir, name)), name});
    }
    if (alone.size() > 2) jobs.push_back({DIAG_TABLE_ROW, alone, Environment(row, Machine(row, dir, "alone")), "alone"});
    const std::vector<testsupport::ProcessResult> results = testsupport::RunPool(jobs, jobs.size(), dir.path(), kRowLimit);
    std::map<UINT32, UINT32> alone_status;
    if (alone.size() > 2) {
        for (const Cell &cell : CellsOf(results.back().out)) alone_status[cell.Id] = cell.Status;
    }

    for (size_t o = 0; o < orders.size(); ++o) {
        const auto &[name, order] = orders[o];
        const std::vector<Cell> cells = CellsOf(results[o].out);
        const std::string where = std::string(row.Name) + " in " + name + " order (" + Text(order) + ")" +
                                  (name == "shuffled" ? ", seed " + std::to_string(seed) : "");
        ASSERT_EQ(cells.size(), order.size()) << where << ": the run ended early (exit status "
                                              << results[o].exit_status << ")\n" << results[o].out << results[o].err;
        for (size_t i = 0; i < order.size(); ++i) {
            const Cell &cell = cells[i];
            const UINT32 id = order[i];
            ASSERT_EQ(cell.Id, id) << where;
            const std::string at = where + ": id " + std::to_string(id) + " after " +
                                   (i == 0 ? std::string("the open") : std::to_string(order[i - 1]));
            const bool pass = cell.Status == VEK_SUCCESS && !cell.Stopped;
            bool as_alone = false;
            std::string expected;
            if (NoTest(id)) {
                as_alone = cell.Status == kNotImplemented;
                expected = Hex(kNotImplemented);
            } else if (PendingOf(row, id) != nullptr) {
                as_alone = alone_status.count(id) != 0 && cell.Status == alone_status[id];
                expected = alone_status.count(id) != 0 ? Hex(alone_status[id])
                                                       : "no answer: " + results.back().out + results.back().err;
            } else {
                as_alone = pass && cell.Problems == 0 && (cell.Frames > 0 || SendsNoFrame(id));
                expected = "a pass with its frames and no violation";
            }
            EXPECT_TRUE(as_alone) << at << " answers " << Hex(cell.Status) << (cell.Stopped ? ", stopped" : "")
                                  << " frames " << cell.Frames << " violations " << cell.Problems
                                  << "; alone it gives " << expected << ChangedLines(results[o].out);
        }
        // The 10 Gb second generation's tests leave its EEPROM as they found it, word for word.
        if (std::string(row.Model) == "m402" && row.Nvm != nullptr) {
            std::vector<uint16_t> left(row.Nvm().size());
            std::ifstream(dir.path() / ("nvm-" + name + ".bin"), std::ios::binary)
                .read(reinterpret_cast<char *>(left.data()), static_cast<std::streamsize>(left.size() * 2));
            EXPECT_EQ(left, row.Nvm()) << where << ": the NVM file changed";
        }
    }
    if (orders.size() == 1) {
        std::printf("%s: %zu tests in the list's order\n", row.Name, ids.size());
    } else {
        std::printf("%s: %zu tests in list, reverse and shuffled order (seed %u; VEK_TEST_SEED=%u repeats it)\n",
                    row.Name, ids.size(), seed, seed);
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, DiagOrder, ::testing::ValuesIn(kRowList),
                         [](const ::testing::TestParamInfo<Row> &Info) { return std::string(Info.param.Name); });

}  // namespace

}  // namespace diag_tosk_order_test
