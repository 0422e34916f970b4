// A wire shared by the machines of two processes: the helper program (wire_helper.cpp) started twice on one
// file. Frames cross in order and never before their time, the two virtual clocks stay within the bound, the
// sender's faults reach the other side, and the link comes up at the highest common speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "processes.h"

namespace sim_wire_shared_test {

namespace {

using testsupport::Child;

constexpr uint64_t kBoundNs = 1'000'000;

std::string Machine(const std::string &wire_extra) {
    return R"({"functions": [{"location": "0000:01:00.0", "vendor": "7357", "device": "2468",
               "wire": {"shared": "link.wire", "bound_ns": )" + std::to_string(kBoundNs) + wire_extra + "}}]}";
}

struct TwoEnds {
    testsupport::TempDir dir;
    std::vector<Child> children;
    // Starts the helper once per entry: (machine-file text, arguments).
    void Start(const std::vector<std::pair<std::string, std::vector<std::string>>> &ends) {
        for (size_t i = 0; i < ends.size(); ++i) {
            const std::string name = "end" + std::to_string(i);
            testsupport::WriteFile(dir / (name + ".json"), ends[i].first);
            children.push_back(testsupport::Start(SIM_WIRE_HELPER, ends[i].second,
                                                  {{"VEK_SIM_MACHINE", (dir / (name + ".json")).string()}}, dir.path(), name));
        }
        testsupport::WaitAll(children);
    }
};

struct Seen {
    uint64_t number, sent, seen;
    int bad;
};
std::vector<Seen> Frames(const std::string &out) {
    std::vector<Seen> frames;
    for (const std::string &line : testsupport::Lines(out)) {
        Seen s{};
        if (std::sscanf(line.c_str(), "frame %" SCNu64 " sent %" SCNu64 " seen %" SCNu64 " bad %d", &s.number, &s.sent,
                        &s.seen, &s.bad) == 4) {
            frames.push_back(s);
        }
    }
    return frames;
}
// (real ns, virtual ns) samples of one process's clock.
std::vector<std::pair<uint64_t, uint64_t>> ClockSamples(const std::string &out) {
    std::vector<std::pair<uint64_t, uint64_t>> samples;
    for (const std::string &line : testsupport::Lines(out)) {
        uint64_t real = 0, virt = 0;
        if (std::sscanf(line.c_str(), "clock %" SCNu64 " %" SCNu64, &real, &virt) == 2) samples.emplace_back(real, virt);
    }
    return samples;
}

// The largest amount by which `a`'s clock ran ahead of `b`'s at the same real moment, judged from their samples:
// `b`'s clock at any moment is at least its last sample before it.
uint64_t LargestLead(const std::vector<std::pair<uint64_t, uint64_t>> &a, const std::vector<std::pair<uint64_t, uint64_t>> &b) {
    uint64_t lead = 0;
    for (const auto &[real, virt] : a) {
        auto after = std::upper_bound(b.begin(), b.end(), std::make_pair(real, UINT64_MAX));
        if (after == b.begin() || after == b.end()) continue;  // before the other started or after it ended
        const uint64_t other = std::prev(after)->second;
        if (virt > other) lead = std::max(lead, virt - other);
    }
    return lead;
}

TEST(SharedWire, FramesCrossInOrderNeverBeforeTheirTimeWithTheClocksWithinTheBound) {
    TwoEnds run;
    run.Start({{Machine(R"(, "delay_ns": 3000)"), {"send", "200", "250000"}},
               {Machine(R"(, "delay_ns": 3000)"), {"receive", "200", "1000", "7000"}}});
    const testsupport::ProcessResult &sender = run.children[0].result, &receiver = run.children[1].result;
    ASSERT_EQ(sender.exit_status, 0) << sender.err;
    ASSERT_EQ(receiver.exit_status, 0) << receiver.err;
    EXPECT_NE(sender.out.find("joined 0") == std::string::npos, receiver.out.find("joined 0") == std::string::npos)
        << "one end each";
    const std::vector<Seen> frames = Frames(receiver.out);
    ASSERT_EQ(frames.size(), 200u);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].number, i) << "in order, none lost";
        EXPECT_GE(frames[i].seen, frames[i].sent + 3000) << "never before it left plus the delay";
        EXPECT_LE(frames[i].seen, frames[i].sent + 3000 + kBoundNs + 100'000) << "late by at most the bound";
        EXPECT_EQ(frames[i].bad, 0);
    }
    // Both clocks, sampled against real time, stay within the bound (plus one sampling interval).
    const auto a = ClockSamples(sender.out), b = ClockSamples(receiver.out);
    ASSERT_GT(a.size(), 100u);
    ASSERT_GT(b.size(), 100u);
    EXPECT_LE(LargestLead(a, b), kBoundNs + 100'000);
    EXPECT_LE(LargestLead(b, a), kBoundNs + 100'000);
}

TEST(SharedWire, TheSendersFaultsDropAndCorruptEveryNthFrame) {
    TwoEnds run;
    run.Start({{Machine(R"(, "drop_every": 3, "corrupt_every": 4)"), {"send", "12", "100000"}},
               {Machine(""), {"receive", "8", "200"}}});
    ASSERT_EQ(run.children[1].result.exit_status, 0) << run.children[1].result.err;
    std::vector<uint64_t> numbers, bad;
    for (const Seen &s : Frames(run.children[1].result.out)) {
        numbers.push_back(s.number);
        if (s.bad) bad.push_back(s.number);
    }
    // Frames 3, 6, 9, 12 (counting from 1) are dropped; 4, 8 and 12 corrupted (12 is gone).
    EXPECT_EQ(numbers, (std::vector<uint64_t>{0, 1, 3, 4, 6, 7, 9, 10}));
    EXPECT_EQ(bad, (std::vector<uint64_t>{3, 7}));
}

TEST(SharedWire, TheLinkComesUpAtTheHighestCommonSpeedOrNotAtAll) {
    struct Case {
        const char *a, *b;
        const char *expected;
    };
    const Case cases[] = {
        {"100,1000,10000", "10,100,1000", "link up 1000"},
        {"10,100", "1000", "link down 0"},
        {"none", "1000", "link down 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        TwoEnds run;
        run.Start({{Machine(""), {"link", c.a}}, {Machine(""), {"link", c.b}}});
        for (const Child &child : run.children) {
            ASSERT_EQ(child.result.exit_status, 0) << child.result.err;
            EXPECT_NE(child.result.out.find(c.expected), std::string::npos) << child.result.out;
        }
    }
}

TEST(SharedWire, AnEndWhoseOtherEndLeftRunsOnUnbound) {
    // The sender ends after its frames; the receiver asks for more than come and runs on to its own limit.
    TwoEnds run;
    run.Start({{Machine(""), {"send", "3", "100000"}}, {Machine(""), {"receive", "10", "500"}}});
    ASSERT_EQ(run.children[1].result.exit_status, 0) << run.children[1].result.err;
    EXPECT_EQ(Frames(run.children[1].result.out).size(), 3u);
    EXPECT_NE(run.children[1].result.out.find("done"), std::string::npos);
    EXPECT_EQ(run.children[1].result.err, "");
}

}  // namespace

}  // namespace sim_wire_shared_test
