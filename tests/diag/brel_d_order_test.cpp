// The gigabit back end's tests one after another on one open adapter, as a diagnostics caller runs its list: each
// test sets up what it needs and leaves what it changed as it found it, so that a test answers after any other what
// it answers alone. Each case opens a simulated card as the diagnostics table's rows do and runs a pair (or a short
// run) of ids through ToskPerformDiagnosticTest in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "diag_table.h"
#include "chipsetlan.h"
#include "interconnect.h"
#include "platform.h"
#include "process.h"
#include "simapi.h"
#include "tosk.h"
#include "tosktests.h"

namespace diag_brel_d_order_test {

namespace {

using namespace backendtest;

using diag_tosk_table_test::Row;

// The set-up of the diagnostics table's row `Name`: the cards and images the table and the order test run.
const Row &RowNamed(const std::string &Name) {
    for (const Row &row : diag_tosk_table_test::kRowList) {
        if (Name == row.Name) return row;
    }
    ADD_FAILURE() << "no row " << Name;
    return diag_tosk_table_test::kRowList[0];
}

class Order : public BackEnd {
  protected:
    // The row's machine loaded afresh and its adapter opened as a user opens it, with the row's flags.
    TOSK_ADAPTER_NODE *OpenSetup(const Row &R) {
        ReleaseListAndMachine(&list_);
        row_ = &R;
        const UINT32 flags = R.Flags != nullptr ? static_cast<UINT32>(std::strtoul(R.Flags, nullptr, 16)) : kTxRxFlags;
        return OpenMachine(testsupport::ReadFile(diag_tosk_table_test::Machine(R, dir_, "order")), flags);
    }

    // Test Id through the public interface with the arguments a user gives it; the stop flag raised after the
    // set-up's virtual limit.
    VEK_STATUS Run(TOSK_ADAPTER_NODE *Node, UINT32 Id) {
        UINT32 counts[6] = {100, 100, 100, 100, 100, 100};
        UINT32 stop = 0;
        CHAR report[4096] = {};
        const auto event = sim::platform().clock.schedule_in(uint64_t{diag_tosk_table_test::LimitMs(*row_, Id)} * 1000000u,
                                                             [&stop] { stop = 1; });
        const VEK_STATUS status =
            ToskPerformDiagnosticTest(Node, nullptr, 0, Id, &stop, Id == 8 ? counts : nullptr, report);
        sim::platform().clock.cancel(event);
        return stop != 0 ? 0xDEADu : status;
    }

    std::vector<UINT32> List(TOSK_ADAPTER_NODE *Node) {
        UINT32 ids[TOSK_MAX_SUPPORTED_TESTS] = {};
        UINT32 count = TOSK_MAX_SUPPORTED_TESTS;
        EXPECT_EQ(ToskGetSupportedTests(Node, &count, ids), VEK_SUCCESS);
        return {ids, ids + std::min<UINT32>(count, TOSK_MAX_SUPPORTED_TESTS)};
    }

    // The answers of Ids run in this order on one open adapter of set-up Name.
    std::vector<VEK_STATUS> RunInOrder(const std::string &Name, const std::vector<UINT32> &Ids) {
        TOSK_ADAPTER_NODE *node = OpenSetup(RowNamed(Name));
        std::vector<VEK_STATUS> answers;
        if (node == nullptr) return answers;
        for (UINT32 id : Ids) answers.push_back(Run(node, id));
        return answers;
    }

    static std::string LocationOf(const TOSK_ADAPTER_NODE *Node) {
        char text[16];
        const VEK_DEVICE_LOCATION &at = Node->DeviceLocation;
        std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", _VekLocationSegment(at), _VekLocationBus(at),
                      _VekLocationDevice(at), _VekLocationFunction(at));
        return text;
    }

    testsupport::TempDir dir_;
    const Row *row_ = nullptr;
};

// ---- Pairs: a test after the one that changed what it relies on -------------------------------------------------

struct Pair {
    const char *Setup;
    UINT32 First, Then;
    const char *Left;                                   // what the first test left behind before it put it back
    bool (*PutBack)(const std::string &Location) = nullptr;  // what the first test puts back, read after it; null: none
};

// The chipset LAN's near-end loopback bit (interconnect register 3 bit 12) is off.
bool NoNearEndLoopback(const std::string &Location) {
    return (sim::chipsetlan_interconnect(Location).peek(3) & 0x1000) == 0;
}

const Pair kPairs[] = {
    // The offload clean-up switches the receive checksums off; the next reset set the record back to IPv4 and TCP
    // checks on without the register, and the receive checksum test's request for them then switched nothing on.
    {"m144_copper", 30, 21, "the receive checksum control off under a record that says on (time sync)"},
    {"m116", 28, 21, "the receive checksum control off under a record that says on (IPsec)"},
    {"m114", 20, 21, "the receive checksum control off under a record that says on (transmit checksum)"},
    {"m111", 20, 21, "the receive checksum control off under a record that says on (transmit checksum)"},
    {"m111", 21, 21, "the receive checksum control off under a record that says on (its own clean-up)"},
    {"m130lan", 20, 21, "the receive checksum control off under a record that says on (transmit checksum)"},
    {"m130lan", 21, 21, "the receive checksum control off under a record that says on (its own clean-up)"},
    {"chipsetlan_wdf", 18, 21, "the receive checksum control off under a record that says on (extended loopback)"},
    // The chipset LAN's MAC loopback sets the interconnect's near-end loopback bit, which the mode read takes first.
    {"chipsetlan_wdf", 5, 6, "interconnect register 3 bit 12: the PHY loopback read back as MAC loopback",
     NoNearEndLoopback},
    {"chipsetlan_wdf2", 17, 6, "interconnect register 3 bit 12: the PHY loopback read back as MAC loopback"},
    // A test that ends in MAC loopback without taking it off (the receive filters) leaves the bit as well: the PHY
    // loopback's set-up takes it off first.
    {"chipsetlan_ytc", 31, 6, "interconnect register 3 bit 12 under MAC loopback left on"},
    // The receive-filter test's multicast pass leaves its address in entry 0, where MACsec takes its own.
    {"chipsetlan_wdf", 31, 27, "receive-address entry 0 at the multicast pass's address"},
    {"m116", 31, 27, "receive-address entry 0 at the multicast pass's address"},
    // The m113's cable check leaves its PHY's page select on pair 3; the link set-up's writes land on page 3.
    {"m113", 13, 11, "PHY register 22 (the page) at 3"},
};

void PrintTo(const Pair &P, std::ostream *Out) { *Out << P.Setup << " " << P.First << " then " << P.Then; }

class OrderPair : public Order, public ::testing::WithParamInterface<Pair> {};

TEST_P(OrderPair, TheLaterTestAnswersAsItDoesAlone) {
    const Pair &pair = GetParam();
    TOSK_ADAPTER_NODE *node = OpenSetup(RowNamed(pair.Setup));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(Run(node, pair.First), VEK_SUCCESS) << pair.First << " alone on a fresh adapter";
    if (pair.PutBack != nullptr) {
        EXPECT_TRUE(pair.PutBack(LocationOf(node))) << pair.First << " left " << pair.Left;
    }
    EXPECT_EQ(Run(node, pair.Then), VEK_SUCCESS) << pair.Then << " after " << pair.First << ", which left " << pair.Left;
}

INSTANTIATE_TEST_SUITE_P(Gigabit, OrderPair, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<Pair> &Info) {
                             return std::string(Info.param.Setup) + "_" + std::to_string(Info.param.First) + "_then_" +
                                    std::to_string(Info.param.Then);
                         });

// The 40 Gb port-VLAN test runs in the switch's loopback and ended by taking every loopback off; the TSO test after
// it, refused in the loopback an open leaves, then passed: it must answer as it does before.
TEST_F(Order, TheFortyGigabitPortVlanTestLeavesTheLoopbackItFound) {
    TOSK_ADAPTER_NODE *node = OpenSetup(RowNamed("m503"));
    ASSERT_NE(node, nullptr);
    const VEK_STATUS before = Run(node, 19);
    EXPECT_NE(before, VEK_SUCCESS) << "the TSO test in the switch's loopback";
    // The run that showed it (the order test's shuffled list with seed 20870), up to the TSO test.
    for (UINT32 id : {1u, 20u, 57u, 22u, 4u, 23u, 8u, 49u, 58u, 62u, 3u, 66u}) Run(node, id);
    EXPECT_EQ(Run(node, 19), before) << "the TSO test after the port-VLAN test";
}

std::string Hex(UINT32 Value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", Value);
    return text;
}

// By hand (--gtest_also_run_disabled_tests): ORDER_SETUP names a row of the diagnostics table; every listed id but the network
// test alone, then the whole list in order and in reverse on one open adapter (or, with ORDER_PAIRS set, every ordered
// pair), printing each id that answers otherwise than alone. ORDER_IDS ("5,6") takes those ids in place of the list.
TEST_F(Order, DISABLED_WholeListByHand) {
    const char *name = std::getenv("ORDER_SETUP");
    if (name == nullptr) GTEST_SKIP();
    std::vector<UINT32> ids = List(OpenSetup(RowNamed(name)));
    if (const char *only = std::getenv("ORDER_IDS")) {
        ids.clear();
        for (char *p = const_cast<char *>(only); *p != 0;) {
            ids.push_back(static_cast<UINT32>(std::strtoul(p, &p, 10)));
            while (*p == ' ' || *p == ',') ++p;
        }
    }
    ids.erase(std::remove(ids.begin(), ids.end(), 12u), ids.end());
    std::vector<VEK_STATUS> alone;
    for (UINT32 id : ids) {
        alone.push_back(RunInOrder(name, {id})[0]);
        std::printf("alone %u %s\n", id, Hex(alone.back()).c_str());
    }
    if (std::getenv("ORDER_PAIRS") != nullptr) {
        for (size_t a = 0; a < ids.size(); ++a) {
            for (size_t b = 0; b < ids.size(); ++b) {
                if (a == b || ids[a] == ids[b]) continue;
                const std::vector<VEK_STATUS> got = RunInOrder(name, {ids[a], ids[b]});
                if (got[1] != alone[b]) {
                    std::printf("pair: %u answers %s after %u (alone %s)\n", ids[b], Hex(got[1]).c_str(), ids[a],
                                Hex(alone[b]).c_str());
                    std::fflush(stdout);
                }
            }
        }
        return;
    }
    for (bool reverse : {false, true}) {
        std::vector<UINT32> order = ids;
        std::vector<VEK_STATUS> expect = alone;
        if (reverse) {
            std::reverse(order.begin(), order.end());
            std::reverse(expect.begin(), expect.end());
        }
        const std::vector<VEK_STATUS> got = RunInOrder(name, order);
        for (size_t i = 0; i < order.size(); ++i) {
            if (got[i] != expect[i]) {
                std::printf("%s: %u answers %s after %u (alone %s)\n", reverse ? "reverse" : "order", order[i],
                            Hex(got[i]).c_str(), i > 0 ? order[i - 1] : 0, Hex(expect[i]).c_str());
            }
        }
    }
}

}  // namespace

}  // namespace diag_brel_d_order_test
