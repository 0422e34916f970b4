// Tests of the diagnostics library run on the simulated m402 node through the dispatcher: the virtualisation test
// (38) with two VFs enabled (each VF's traffic, the PF/VF mailbox, the exchange between the two VFs, the VFs
// disabled again afterwards), and the security, time-sync, wake-up and RSS offload tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "m402.h"
#include "tosktests.h"
#include "vekadapter.h"
#include "vekndi.h"
#include "pci_i.h"

namespace diag_prax_d_node_test {

namespace {

using namespace backendtest;

constexpr UINT32 kIovTest = 38;

class PraxNode : public BackEnd {};

}  // namespace

TEST_F(PraxNode, TheIovTestPassesWithTwoVfsAndDisablesThemAgain) {
    // The PF driver's peer on the card answers the VFs' resets and requests.
    TOSK_ADAPTER_NODE *node = Open(M402("4A9C", R"(, "sriov": {"total_vfs": 8}, "faults": {"vf_peer": true})"), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(VekGetNoOfVfsSupported(node->AdapterHandle), 8u);
    Console(0x800000 | 0x100000);
    UINT32 stop = 0;
    EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, kIovTest, &stop, nullptr, nullptr), VEK_SUCCESS) << Written();
    // Both VFs were reset and served; VF Enable of the SR-IOV capability (control at 0x168) is clear again.
    const std::vector<std::string> log = sim::m402_log(kM402);
    for (const char *line : {"vf 0 reset", "vf 1 reset"})
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
    UINT32 control = 0xFFFFFFFF;
    ASSERT_EQ(VekReadPciExConfig32(node->AdapterHandle->DeviceLocation, 0x168 / 4, &control), VEK_SUCCESS);
    EXPECT_EQ(control & 0x1, 0u);
    EXPECT_TRUE(sim::m402_log_problems(kM402).empty()) << ::testing::PrintToString(sim::m402_log_problems(kM402));
}

// The offload tests the m402 node serves with its security tables, time sync, wake-up filters and RSS: each
// passes as a user starts it (the IPsec frames come back security-processed by the association that names them;
// with segmentation (29) each segment carries its own IPv4 identification, header checksum and AH sequence).
TEST_F(PraxNode, SecurityTimeSyncWakeUpAndRssTestsPass) {
    for (UINT32 id : {28u, 29u, 30u, 46u, 41u}) {
        SCOPED_TRACE(id);
        ToskFreeAdapterList(&list_);
        TOSK_ADAPTER_NODE *node = Open(M402(), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        Console(0x800000 | 0x100000);
        UINT32 stop = 0;
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, id, &stop, nullptr, nullptr), VEK_SUCCESS) << Written();
        EXPECT_TRUE(sim::m402_log_problems(kM402).empty()) << ::testing::PrintToString(sim::m402_log_problems(kM402));
    }
}

// The steering tests on the m402 node: the flow director's signature and perfect-match rounds (45), each of its
// 8191 filters taking its frame to its queue, the frames matching none to the default queue; the 5-tuple filters
// (32) by priority and protocol, SCTP among them.
TEST_F(PraxNode, FlowDirectorAndTupleTestsPass) {
    for (UINT32 id : {45u, 32u}) {
        SCOPED_TRACE(id);
        ToskFreeAdapterList(&list_);
        TOSK_ADAPTER_NODE *node = Open(M402(), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        Console(0x800000);
        UINT32 stop = 0;
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, id, &stop, nullptr, nullptr), VEK_SUCCESS) << Written();
        EXPECT_TRUE(sim::m402_log_problems(kM402).empty()) << ::testing::PrintToString(sim::m402_log_problems(kM402));
    }
}

// The MAC-security test (27): each frame leaves with the transmit association's SecTAG and comes back stripped of it,
// written back security-processed by the receive association; the BCN tests (34, 36): the CM tag inserted on
// transmit, the BCN frames steered by their EtherType filter.
TEST_F(PraxNode, MacSecAndBcnTestsPass) {
    for (UINT32 id : {27u, 34u, 36u}) {
        SCOPED_TRACE(id);
        ToskFreeAdapterList(&list_);
        TOSK_ADAPTER_NODE *node = Open(M402(), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        Console(0x800000 | 0x100000);
        UINT32 stop = 0;
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, id, &stop, nullptr, nullptr), VEK_SUCCESS) << Written();
        EXPECT_TRUE(sim::m402_log_problems(kM402).empty()) << ::testing::PrintToString(sim::m402_log_problems(kM402));
    }
}

}  // namespace diag_prax_d_node_test
