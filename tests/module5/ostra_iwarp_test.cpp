// iWARP connection ends, regions and work requests on the protocol engine of a simulated m503 function, and the
// iWARP loopback test of slot 100: what the model's log shows of building and freeing both ends, the data moved
// from five send regions into five receive regions and compared, the data path's fault switches failing the test
// with nothing left behind, each build step failing in turn with exactly its fields left for the free, the posting
// and table rules, and the register space mapped up to the doorbells.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "m502.h"
#include "m503_engine_fixture.h"
#include "module5.h"
#include "ostra_d.h"
#include "ostra_iwarp.h"
#include "pci.h"
#include "platform.h"
#include "rimo.h"
#include "simapi.h"
#include "simcard.h"
#include "tosk.h"
#include "tosktests.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"

namespace module5_ostra_iwarp_test {

namespace {

constexpr const char *kPort = "0000:0a:00.0";
constexpr UINT8 kMadeUpMac[6] = {0x02, 0x5E, 0x10, 0x00, 0x00, 0x01};
constexpr VEK_STATUS kEngineFailed = 0xC5DA8001u, kCouldNotInitialize = 0xC5DB6009u, kNotReceived = 0xC5DB7014u,
                     kMismatch = 0x45DB701Au;

class IwarpTest : public m503engine::Fixture {
  protected:
    IwarpTest() : Fixture("ostra-iwarp-") {}
    void LoadMachine(const std::string &faults = "", bool rdma = true) {
        const std::string function = std::string(R"({"location": ")") + kPort +
                                     R"(", "vendor": "0xC41A", "device": "0x5D41", "model": "m503", "nvm": ")" + nvm_ +
                                     R"(", "bars": [{"type": "mem32", "size": "0x1000000"}, {"type": "mem32", "size": "0x8000"}])" +
                                     (rdma ? R"(, "rdma": true)" : "") +
                                     (faults.empty() ? "" : ", \"faults\": {" + faults + "}") + "}";
        sim::load_machine("{\"functions\": [" + function + "]}");
        // Held mapped in either run: these cases read the engine's queues and regions in DMA memory through the
        // process's pointers; the parametrised cases below run through driver requests too.
        ASSERT_NO_FATAL_FAILURE(ConnectFreshMapped());
    }
    // The function opened through module 5 with `flags`, the engine started.
    void Open(UINT32 flags = 0x60000000) {
        ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &handle_, flags), VEK_SUCCESS);
        // Through configuration space the firmware's address cannot be read: a made-up one serves.
        if (VekReadAdapterMacAddress(handle_, mac_) != VEK_SUCCESS) std::memcpy(mac_, kMadeUpMac, sizeof mac_);
        blocks_ = sim::dma_arena().blocks;
        ASSERT_EQ(_VekOstraInitializeProtocolEngine(handle_, 0, TRUE), VEK_SUCCESS);
        started_blocks_ = sim::dma_arena().blocks;
    }
    // The function as a diagnostics node.
    TOSK_ADAPTER_NODE *Node() {
        EXPECT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
        TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(list_, 0);
        EXPECT_NE(node, nullptr);
        EXPECT_EQ(ToskInitializeAdapter(0x60000000, node), VEK_SUCCESS);
        handle_ = ToskGetAdapterHandle(node);
        blocks_ = sim::dma_arena().blocks;
        return node;
    }
    VEK_PE_INIT_IWARP_RESOURCES_INFO End(int which, UINT16 pd = 0) {
        VEK_PE_INIT_IWARP_RESOURCES_INFO init{};
        init.SourceMacAddress = mac_;
        init.ArpTableIndex = static_cast<UINT16>(which);
        init.SourceIpv4Address = which == 1 ? 0xC0A80101 : 0xC0A80102;
        init.DestinationIpv4Address = which == 1 ? 0xC0A80102 : 0xC0A80101;
        init.SourcePort = init.DestinationPort = 1234;
        init.ProtectionDomainId = pd;
        init.QueuePairId = init.CompletionQueueId = static_cast<UINT32>(which);
        return init;
    }

    // The engine's lines about iWARP objects, addresses and numbers of the log taken out.
    std::vector<std::string> Story(size_t from = 0) const {
        static const std::regex kinds(
            "^pe0 (arp \\d+ (added|deleted)|local mac \\d+ (allocated|set|deleted)|port \\d+ (added|removed)|"
            "cq [1-9]\\d* (created|destroyed)|qp \\d+ (created|destroyed)|stag \\d+ (allocated|registered|deallocated)|"
            "qp \\d+ send sq wqe \\d+ -> qp \\d+ rq wqe \\d+|cq \\d+ completion: qp \\d+ [sr]q wqe \\d+( error.*)?|"
            "qp \\d+ send sq wqe \\d+ dropped|cqp destroyed).*");
        std::vector<std::string> story;
        const std::vector<std::string> log = sim::m502_log(kPort);
        for (size_t i = from; i < log.size(); ++i) {
            std::smatch match;
            if (std::regex_match(log[i], match, kinds)) story.push_back(match[1]);
        }
        return story;
    }
    std::vector<std::string> Lines(const std::string &prefix) const {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m502_log(kPort))
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        return lines;
    }
    std::string MacText() const {
        char text[32];
        std::snprintf(text, sizeof text, "0x%llx",
                      static_cast<unsigned long long>(UINT64{mac_[0]} << 40 | UINT64{mac_[1]} << 32 | UINT64{mac_[2]} << 24 |
                                                      UINT64{mac_[3]} << 16 | UINT64{mac_[4]} << 8 | mac_[5]));
        return text;
    }
    // Nothing of the iWARP objects is left in the model; every table entry added is gone again.
    void ExpectNoIwarpLeft() {
        const sim::M502PeIwarp left = sim::m502_pe_iwarp(kPort);
        EXPECT_EQ(left.queue_pairs, 0u);
        EXPECT_EQ(left.completion_queues, 0u);
        EXPECT_EQ(left.regions, 0u);
        std::map<std::string, int> balance;
        for (const std::string &line : Story()) {
            std::smatch m;
            static const std::regex entry("^(arp \\d+|local mac \\d+|port \\d+) (\\w+)$");
            if (!std::regex_match(line, m, entry)) continue;
            const std::string verb = m[2];
            if (verb == "added") ++balance[m[1]];
            if (verb == "allocated") ++balance[m[1]];
            if (verb == "deleted" || verb == "removed") --balance[m[1]];
        }
        for (const auto &[what, count] : balance) EXPECT_EQ(count, 0) << what;
        EXPECT_TRUE(sim::m502_log_problems(kPort).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort));
    }
    // The debug lines of mask 0x2000200 written while `run` ran.
    template <typename Run>
    std::vector<std::string> Failures(Run run) {
        const std::string trace = "/tmp/ostra-iwarp-debug.log";
        sim::write_file(trace, "");
        EXPECT_EQ(VekDebugPrintOpenFile(trace.c_str()), VEK_SUCCESS);
        VekEnableDebugPrint(0x2000200);
        run();
        VekEnableDebugPrint(0);
        VekDebugPrintCloseFile();
        std::vector<std::string> lines;
        std::istringstream file(sim::file_contents(trace));
        for (std::string line; std::getline(file, line);)
            if (line.find(": ") != std::string::npos) lines.push_back(line.substr(line.find(": ") + 2));
        return lines;
    }

    UINT8 mac_[6] = {};
    size_t blocks_ = 0, started_blocks_ = 0;
};

// ---- The loopback test of slot 100 -----------------------------------------------------------------------------------

// Registers and DMA memory mapped into the process, or (as with MAP_USER_MODE=0) reached through the driver.
class IwarpLoopbackModes : public IwarpTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IwarpLoopbackModes, FiveSendsLandInFiveReceivesAndEverythingIsFreed) {
    LoadMachine();
    if (!GetParam()) Global_CanMapUserSpace = FALSE;
    TOSK_ADAPTER_NODE *node = Node();
    EXPECT_EQ(reinterpret_cast<void *>(node->FunctionTable.ToskFuncPreconfiguredIwarpLoopbackTest),
              reinterpret_cast<void *>(_ToskOstraPreconfiguredIwarpLoopbackTest));
    // The register space reaches the engine's doorbells: BAR 0 holds 8 MB of registers below its flash window.
    EXPECT_EQ(_VekOstraMappedRegisterSpace(handle_), OSTRA_REGISTER_SPACE_WIDE);
    std::memcpy(mac_, node->PermanentNetAddress, sizeof mac_);
    ASSERT_EQ(VekReadAdapterMacAddress(handle_, mac_), VEK_SUCCESS);
    const size_t from = sim::m502_log(kPort).size();
    EXPECT_EQ(ToskPreconfiguredIwarpLoopbackTest(node), VEK_SUCCESS);

    std::vector<std::string> expected = {
        // End 1: ARP entry 1, a local MAC/IP entry, port 1234, CQ 1, QP 1; end 2 alike with 2.
        "arp 1 added", "local mac 0 allocated", "local mac 0 set", "port 1234 added", "cq 1 created", "qp 1 created",
        "arp 2 added", "local mac 1 allocated", "local mac 1 set", "port 1234 added", "cq 2 created", "qp 2 created"};
    // Ten regions, each with its own tag: allocated, then registered.
    for (int tag = 1; tag <= 10; ++tag) {
        expected.push_back("stag " + std::to_string(tag) + " allocated");
        expected.push_back("stag " + std::to_string(tag) + " registered");
    }
    // One doorbell serves the five sends: each lands in the next receive, completes there and on the sender.
    for (int i = 0; i < 5; ++i) {
        expected.push_back("qp 1 send sq wqe " + std::to_string(i + 1) + " -> qp 2 rq wqe " + std::to_string(i));
        expected.push_back("cq 2 completion: qp 2 rq wqe " + std::to_string(4 * i));
        expected.push_back("cq 1 completion: qp 1 sq wqe " + std::to_string(i + 1));
    }
    for (int tag = 1; tag <= 10; ++tag) expected.push_back("stag " + std::to_string(tag) + " deallocated");
    // End 2 is freed first, then end 1, each in the reverse order of its building; then the engine stops.
    for (int end : {2, 1}) {
        const std::string n = std::to_string(end), entry = std::to_string(end - 1);
        for (const std::string &line : {"qp " + n + " destroyed", "cq " + n + " destroyed", std::string("port 1234 removed"),
                                        "local mac " + entry + " deleted", "arp " + n + " deleted"})
            expected.push_back(line);
    }
    expected.push_back("cqp destroyed");
    EXPECT_EQ(Story(from), expected);
    // Both ends with the node's MAC; the queue pairs with the TCP context each asked for and its own record as the
    // completion context.
    EXPECT_EQ(Lines("pe0 arp 1 added"), std::vector<std::string>{"pe0 arp 1 added " + MacText()});
    EXPECT_EQ(Lines("pe0 arp 2 added"), std::vector<std::string>{"pe0 arp 2 added " + MacText()});
    EXPECT_EQ(Lines("pe0 local mac 0 set"), std::vector<std::string>{"pe0 local mac 0 set " + MacText()});
    const std::vector<std::string> qps = Lines("pe0 qp 1 created");
    ASSERT_EQ(qps.size(), 1u);
    EXPECT_NE(qps[0].find(", pd 0, cqs 1/1, ports 1234/1234, dest 0xc0a80102, context 0x"), std::string::npos) << qps[0];
    EXPECT_EQ(qps[0].find("context 0x0"), std::string::npos) << qps[0];
    EXPECT_NE(Lines("pe0 qp 2 created").at(0).find(", cqs 2/2, ports 1234/1234, dest 0xc0a80101, context 0x"),
              std::string::npos);
    for (const std::string &line : Lines("pe0 qp 1 send")) EXPECT_NE(line.find(", 1024 bytes"), std::string::npos) << line;
    const sim::M502PeIwarp moved = sim::m502_pe_iwarp(kPort);
    EXPECT_EQ(moved.sends_served, 5u);
    EXPECT_EQ(moved.completions_written, 10u);
    ExpectNoIwarpLeft();
    EXPECT_EQ(sim::m502_pe_valid_sds(kPort), 0u);
    EXPECT_EQ(sim::dma_arena().blocks, blocks_);
}

INSTANTIATE_TEST_SUITE_P(Modes, IwarpLoopbackModes, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &mode) {
                             return std::string(mode.param ? "Mapped" : "ThroughTheDriver");
                         });

// Sends keep flowing over several wraps of the send queue (128 slots, slot 0 included after the first), the
// receive queue and both completion queues: each lands in its receive with its own data and completes once.
TEST_F(IwarpTest, SendsFlowOverSeveralWrapsOfEveryRing) {
    LoadMachine();
    Open();
    VEK_PE_INIT_IWARP_RESOURCES_INFO one = End(1), two = End(2);
    VEK_PE_IWARP_RESOURCES_INFO end1{}, end2{};
    ASSERT_EQ(_VekOstraInitializeIwarpResources(handle_, &one, &end1), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraInitializeIwarpResources(handle_, &two, &end2), VEK_SUCCESS);
    VEK_PE_MEMORY_REGION_WITH_STAG send{}, receive{};
    ASSERT_EQ(_VekOstraRegisterPeSteeringTag(handle_, &end1.ProtectionDomain, 1, 64, 0, &send), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraRegisterPeSteeringTag(handle_, &end1.ProtectionDomain, 2, 64, 0, &receive), VEK_SUCCESS);
    auto completion = [](VEK_PE_IWARP_RESOURCES_INFO &end, rimo_cq_poll_info &info) {
        for (int tries = 0; tries < 100; ++tries) {
            if (_VekOstraGetWorkQueueCompletion(&end, &info) == VEK_SUCCESS) return true;
            VekDelayMicroseconds(1);
        }
        return false;
    };
    constexpr UINT64 kSends = 300;
    for (UINT64 id = 0; id < kSends; ++id) {
        SCOPED_TRACE(id);
        UINT8 data[64];
        std::memset(data, static_cast<int>(id), sizeof data);
        VekUtoKMemcpy(send.VirtualAddress, data, sizeof data);
        ASSERT_EQ(_VekOstraPostWorkRequestToIwarpReceiveQueue(&receive, &end2, id), VEK_SUCCESS);
        ASSERT_EQ(_VekOstraPostWorkRequestToIwarpSendQueue(&send, &end1, id), VEK_SUCCESS);
        rimo_cq_poll_info sent{}, got{};
        ASSERT_TRUE(completion(end1, sent));
        ASSERT_TRUE(completion(end2, got));
        EXPECT_EQ(sent.wr_id, id);
        EXPECT_EQ(sent.op_type, 3);
        EXPECT_EQ(got.wr_id, id);
        EXPECT_EQ(got.bytes_xfered, 64u);
        EXPECT_FALSE(sent.error || got.error);
        UINT8 landed[64];
        VekKtoUMemcpy(landed, receive.VirtualAddress, sizeof landed);
        ASSERT_EQ(std::memcmp(landed, data, sizeof data), 0);
    }
    rimo_cq_poll_info none{};
    EXPECT_EQ(_VekOstraGetWorkQueueCompletion(&end1, &none), kEngineFailed);  // nothing more
    EXPECT_EQ(sim::m502_pe_iwarp(kPort).sends_served, kSends);
    ASSERT_EQ(_VekOstraFreePeSteeringTag(handle_, &send), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraFreePeSteeringTag(handle_, &receive), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraFreeIwarpResources(handle_, &end2), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraFreeIwarpResources(handle_, &end1), VEK_SUCCESS);
    ExpectNoIwarpLeft();
    EXPECT_EQ(sim::dma_arena().blocks, started_blocks_);
    ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
}

// The data path's faults and the engine's refusals fail the test with their verdicts; nothing is left behind.
TEST_F(IwarpTest, LoopbackVerdictsAndNothingLeft) {
    struct Case {
        const char *faults;
        VEK_STATUS expected;
        const char *message;  // a failure line the test writes, or empty
        bool rdma = true;
    };
    for (const Case &c : {
             Case{R"("drop_send": true)", kNotReceived, "0 of 5 send completions of queue #1 arrived"},
             Case{R"("corrupt_receive": true)", kMismatch, "Receive region 0 differs from its send data (1024 bytes received)"},
             Case{R"("cqe_error": true)", kNotReceived, ""},
             Case{R"("qp_create_error": true)", kCouldNotInitialize, "Failed to allocate iWARP resources for queue #1"},
             Case{R"("cqp_error": "0x0A:0xC101:1")", kCouldNotInitialize, "Failed to allocate STag resources for queue #1"},
             Case{R"("cqp_error": "0x23:0xC101:1")", kCouldNotInitialize, "Failed to initialize APBVT entry"},
             Case{"", kCouldNotInitialize, "Failed to initialize PE: Protocol Engine is disabled", false},
         }) {
        SCOPED_TRACE(c.faults);
        LoadMachine(c.faults, c.rdma);
        TOSK_ADAPTER_NODE *node = Node();
        VEK_STATUS status = 0;
        const std::vector<std::string> failures = Failures([&] { status = ToskPreconfiguredIwarpLoopbackTest(node); });
        EXPECT_EQ(status, c.expected);
        if (*c.message != '\0') {
            EXPECT_NE(std::find(failures.begin(), failures.end(), c.message), failures.end())
                << ::testing::PrintToString(failures);
        }
        if (c.rdma) {
            ExpectNoIwarpLeft();
            EXPECT_FALSE(Lines("pe0 cqp destroyed").empty());
        }
        EXPECT_EQ(sim::m502_pe_valid_sds(kPort), 0u);
        EXPECT_EQ(sim::dma_arena().blocks, blocks_);
        Close();
    }
    TOSK_ADAPTER_NODE empty{};
    EXPECT_EQ(_ToskOstraPreconfiguredIwarpLoopbackTest(&empty), 0xC5DA2001u);
}

// ---- Connection ends -------------------------------------------------------------------------------------------------

// Each build step failing in turn leaves exactly the fields of the steps before it; the free undoes those and
// leaves nothing in the model or in memory.
TEST_F(IwarpTest, EachBuildStepFailingLeavesWhatTheFreeUndoes) {
    enum Field { Arp = 1, Ip = 2, Port = 4, Pd = 8, Cq = 16, Qp = 32, Dest = 64 };
    struct Case {
        const char *what;
        const char *faults;
        UINT32 cq_id;  // 0: the end's own
        int left;      // the fields set after the failure
        const char *message;
    };
    for (const Case &c : {
             Case{"ARP refused", R"("cqp_error": "0x0F:0xC101:1")", 0, 0, "Failed to initialize ARP Table entry"},
             Case{"no local entry", R"("cqp_error": "0x14:0xC101:1")", 0, Arp, "Failed to initialize IP Table entry"},
             Case{"port refused", R"("cqp_error": "0x23:0xC101:1")", 0, Arp | Ip, "Failed to initialize APBVT entry"},
             Case{"CQ id too wide", "", 0x20000, Arp | Ip | Port | Pd, "Failed to initialize Completion Queue"},
             Case{"QP refused", R"("qp_create_error": true)", 0, Arp | Ip | Port | Pd | Cq, "Failed to initialize Queue Pair"},
             Case{"built", "", 0, Arp | Ip | Port | Pd | Cq | Qp | Dest, ""},
         }) {
        SCOPED_TRACE(c.what);
        LoadMachine(c.faults);
        Open();
        VEK_PE_INIT_IWARP_RESOURCES_INFO init = End(1, 3);
        if (c.cq_id != 0) init.CompletionQueueId = c.cq_id;
        VEK_PE_IWARP_RESOURCES_INFO end{};
        VEK_STATUS status = 0;
        const std::vector<std::string> failures =
            Failures([&] { status = _VekOstraInitializeIwarpResources(handle_, &init, &end); });
        EXPECT_EQ(status, c.left == 127 ? VEK_SUCCESS : kEngineFailed);
        if (*c.message != '\0') {
            EXPECT_NE(std::find(failures.begin(), failures.end(), c.message), failures.end())
                << ::testing::PrintToString(failures);
        }
        EXPECT_EQ(end.SourceMacAddress[0] != 0 || end.SourceMacAddress[5] != 0, (c.left & Arp) != 0);
        EXPECT_EQ(end.ArpTableIndex, (c.left & Arp) != 0 ? 1 : 0);
        EXPECT_EQ(end.SourceIpv4Address, (c.left & Ip) != 0 ? 0xC0A80101u : 0u);
        EXPECT_EQ(end.SourcePort, (c.left & Port) != 0 ? 1234 : 0);
        EXPECT_EQ(end.ProtectionDomain.pd_id, (c.left & Pd) != 0 ? 3 : 0);
        EXPECT_EQ(end.CompletionQueue.cq_uk.cq_base != nullptr, (c.left & Cq) != 0);
        EXPECT_EQ(end.QueuePair.qp_uk.sq_base != nullptr, (c.left & Qp) != 0);
        EXPECT_EQ(end.DestinationIpv4Address, (c.left & Dest) != 0 ? 0xC0A80102u : 0u);
        EXPECT_EQ(end.DestinationPort, (c.left & Dest) != 0 ? 1234 : 0);
        ASSERT_EQ(_VekOstraFreeIwarpResources(handle_, &end), VEK_SUCCESS);
        EXPECT_EQ(end.ArpTableIndex, 0);
        EXPECT_EQ(end.QueuePair.qp_uk.sq_base, nullptr);
        EXPECT_EQ(end.CompletionQueue.cq_uk.cq_base, nullptr);
        ExpectNoIwarpLeft();
        EXPECT_EQ(sim::dma_arena().blocks, started_blocks_);
        // A second free finds nothing of its own: the ARP entry it no longer holds is left alone.
        const size_t lines = sim::m502_log(kPort).size();
        EXPECT_EQ(_VekOstraFreeIwarpResources(handle_, &end), VEK_SUCCESS);
        EXPECT_EQ(sim::m502_log(kPort).size(), lines);
        ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
        Close();
    }
}

// An end built without a doorbell in reach (registers through configuration space: nothing is mapped) stops at its
// completion queue, which the engine would never be told about.
TEST_F(IwarpTest, WithoutMappedDoorbellsNoQueueIsCreated) {
    LoadMachine();
    Open(0x2);
    EXPECT_EQ(_VekOstraMappedRegisterSpace(handle_), 0u);
    VEK_PE_INIT_IWARP_RESOURCES_INFO init = End(1);
    VEK_PE_IWARP_RESOURCES_INFO end{};
    EXPECT_EQ(_VekOstraInitializeIwarpResources(handle_, &init, &end), kEngineFailed);
    EXPECT_EQ(end.CompletionQueue.cq_uk.cq_base, nullptr);
    EXPECT_TRUE(Lines("pe0 cq 1 created").empty());
    ASSERT_EQ(_VekOstraFreeIwarpResources(handle_, &end), VEK_SUCCESS);
    ExpectNoIwarpLeft();
    EXPECT_EQ(sim::dma_arena().blocks, started_blocks_);
    ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
}

// ---- Regions, posting and the tables ------------------------------------------------------------------------------

TEST_F(IwarpTest, PostingRulesAndRegionsOfAnotherDomain) {
    LoadMachine();
    Open();
    VEK_PE_INIT_IWARP_RESOURCES_INFO one = End(1, 1), two = End(2, 2);
    VEK_PE_IWARP_RESOURCES_INFO end1{}, end2{};
    ASSERT_EQ(_VekOstraInitializeIwarpResources(handle_, &one, &end1), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraInitializeIwarpResources(handle_, &two, &end2), VEK_SUCCESS);
    VEK_PE_MEMORY_REGION_WITH_STAG region{};
    ASSERT_EQ(_VekOstraRegisterPeSteeringTag(handle_, &end1.ProtectionDomain, 7, 256, 0, &region), VEK_SUCCESS);
    EXPECT_EQ(region.Size, 256u);
    EXPECT_EQ(region.STagId, 7u);
    EXPECT_EQ(region.ProtectionDomain, &end1.ProtectionDomain);
    EXPECT_EQ(_VekOstraRegionTag(region), 0x700u);
    // The other connection's domain, a missing record, a region without domain, an end without queues.
    EXPECT_EQ(_VekOstraPostWorkRequestToIwarpReceiveQueue(&region, &end2, 0), 0xC5DA1007u);
    EXPECT_EQ(_VekOstraPostWorkRequestToIwarpSendQueue(&region, &end2, 0), 0xC5DA1007u);
    EXPECT_EQ(_VekOstraPostWorkRequestToIwarpSendQueue(nullptr, &end1, 0), 1u);
    VEK_PE_MEMORY_REGION_WITH_STAG orphan = region;
    orphan.ProtectionDomain = nullptr;
    EXPECT_EQ(_VekOstraPostWorkRequestToIwarpReceiveQueue(&orphan, &end1, 0), 0xC5DA0005u);
    VEK_PE_IWARP_RESOURCES_INFO empty{};
    EXPECT_EQ(_VekOstraPostWorkRequestToIwarpReceiveQueue(&region, &empty, 0), 0xC5DA0005u);
    rimo_cq_poll_info info{};
    EXPECT_EQ(_VekOstraGetWorkQueueCompletion(&empty, &info), 0xC5DA0005u);
    EXPECT_EQ(_VekOstraGetWorkQueueCompletion(&end1, nullptr), 1u);
    // An empty completion queue is a failure of the poll.
    EXPECT_EQ(_VekOstraGetWorkQueueCompletion(&end1, &info), kEngineFailed);
    // The receive entry carries the region's tag; a full receive queue is reported, not hidden (31 of 32 slots).
    for (UINT64 id = 0; id < VEK_PE_QUEUE_DEPTH - 1; ++id)
        ASSERT_EQ(_VekOstraPostWorkRequestToIwarpReceiveQueue(&region, &end1, id), VEK_SUCCESS) << id;
    UINT64 entry[2] = {};
    VekKtoUMemcpy(entry, end1.QueuePair.qp_uk.rq_base, sizeof entry);
    EXPECT_EQ(entry[0], 0u);
    EXPECT_EQ(entry[1], 256u | 0x700ull << 32);
    EXPECT_EQ(_VekOstraPostWorkRequestToIwarpReceiveQueue(&region, &end1, 99), kEngineFailed);

    ASSERT_EQ(_VekOstraFreePeSteeringTag(handle_, &region), VEK_SUCCESS);
    EXPECT_EQ(region.VirtualAddress, nullptr);
    EXPECT_EQ(_VekOstraFreePeSteeringTag(handle_, nullptr), 1u);
    ASSERT_EQ(_VekOstraFreeIwarpResources(handle_, &end2), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraFreeIwarpResources(handle_, &end1), VEK_SUCCESS);
    ExpectNoIwarpLeft();
    EXPECT_EQ(sim::dma_arena().blocks, started_blocks_);
    ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
}

// A registration that fails after its tag was allocated gives the tag back (and its buffer).
TEST_F(IwarpTest, FailedRegistrationGivesTheTagBack) {
    struct Case {
        const char *faults;
        UINT32 bytes;
        VEK_STATUS expected;
    };
    for (const Case &c : {Case{R"("cqp_error": "0x0A:0xC101:1")", 1024, kEngineFailed}, Case{"", 0, 0xC5DA0002u},
                          Case{R"("cqp_error": "0x09:0xC101:1")", 1024, kEngineFailed}}) {
        SCOPED_TRACE(c.faults);
        LoadMachine(c.faults);
        Open();
        rimo_sc_pd pd{};
        ASSERT_EQ(_VekOstraCreateProtectionDomain(handle_, 0, &pd), VEK_SUCCESS);
        VEK_PE_MEMORY_REGION_WITH_STAG region{};
        EXPECT_EQ(_VekOstraRegisterPeSteeringTag(handle_, &pd, 4, c.bytes, 0, &region), c.expected);
        EXPECT_EQ(region.VirtualAddress, nullptr);
        EXPECT_EQ(sim::m502_pe_iwarp(kPort).regions, 0u);
        EXPECT_EQ(sim::dma_arena().blocks, started_blocks_);
        ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
        Close();
    }
}

TEST_F(IwarpTest, TableRulesAndDefaults) {
    LoadMachine();
    Open();
    UINT8 index = 64;
    const size_t before = Lines("pe0 cqp op 0xe").size();
    // Index 64 is refused without a command; 63 is posted (and refused by the engine: it holds no such entry).
    EXPECT_EQ(_VekOstraManagePeIpTable(handle_, nullptr, 0, 0, 0, VEK_PE_IP_TABLE_DELETE_ENTRY, &index), 1u);
    EXPECT_EQ(Lines("pe0 cqp op 0xe").size(), before);
    index = 63;
    EXPECT_EQ(_VekOstraManagePeIpTable(handle_, nullptr, 0, 0, 0, VEK_PE_IP_TABLE_DELETE_ENTRY, &index), kEngineFailed);
    EXPECT_EQ(Lines("pe0 cqp op 0xe").size(), before + 1);
    // An IPv6 address needs both halves; an unknown operation and a missing index are refused.
    EXPECT_EQ(_VekOstraManagePeIpTable(handle_, mac_, 0, 1, 0, VEK_PE_IP_TABLE_ADD_ENTRY, &index), 1u);
    EXPECT_EQ(_VekOstraManagePeIpTable(handle_, mac_, 0, 0, 0, static_cast<VEK_PE_IPTABLE_OPERATIONS>(3), &index), 1u);
    EXPECT_EQ(_VekOstraManagePeIpTable(handle_, mac_, 1, 0, 0, VEK_PE_IP_TABLE_ADD_ENTRY, nullptr), 1u);
    ASSERT_EQ(_VekOstraManagePeIpTable(handle_, mac_, 0, 1, 1, VEK_PE_IP_TABLE_ADD_ENTRY, &index), VEK_SUCCESS);
    EXPECT_EQ(index, 0);
    ASSERT_EQ(_VekOstraManagePeIpTable(handle_, nullptr, 0, 0, 0, VEK_PE_IP_TABLE_DELETE_ENTRY, &index), VEK_SUCCESS);
    EXPECT_EQ(_VekOstraManageQuadHashTable(handle_, RIMO_QHASH_TYPE_TCP_ESTABLISHED), VEK_SUCCESS);
    EXPECT_EQ(_VekOstraCreateProtectionDomain(handle_, 1, nullptr), 1u);
    EXPECT_EQ(_VekOstraFreeIwarpResources(handle_, nullptr), 1u);
    ExpectNoIwarpLeft();
    ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
    // Without the engine's CQP every function says so.
    rimo_sc_pd pd{};
    EXPECT_EQ(_VekOstraCreateProtectionDomain(handle_, 1, &pd), 0xC5DA1005u);
    EXPECT_EQ(_VekOstraManageAcceleratedPortBitVectorTable(handle_, 1, TRUE), 0xC5DA1005u);

    // The default records: the named fields, every other 0.
    rimoarp_offload_info iwarp;
    std::memset(&iwarp, 0xFF, sizeof iwarp);
    _VekOstraSetDefaultIwarpOffloadInfo(&iwarp);
    EXPECT_EQ(iwarp.ord_size, 4);
    EXPECT_EQ(iwarp.ird_size, 0);
    EXPECT_EQ(iwarp.wr_rdresp_en + iwarp.rd_enable + iwarp.snd_mark_en + iwarp.rcv_mark_en + iwarp.bind_en +
                  iwarp.fast_reg_en + iwarp.priv_mode_en + iwarp.iwarp_mode + iwarp.rcv_no_mpa_crc,
              9);
    EXPECT_EQ(iwarp.lsmm_present + iwarp.align_hdrs + iwarp.ddp_ver + iwarp.rdmap_ver + iwarp.pd_id +
                  iwarp.rcv_mark_offset + iwarp.snd_mark_offset,
              0);
    EXPECT_EQ(iwarp.last_byte_sent, 0u);
    rimo_tcp_offload_info tcp;
    std::memset(&tcp, 0xFF, sizeof tcp);
    _VekOstraSetDefaultIwarpTcpOffloadInfo(&tcp);
    rimo_tcp_offload_info expected{};
    expected.ipv4 = expected.no_nagle = expected.drop_ooo_seg = TRUE;
    expected.ttl = 255;
    expected.snd_mss = expected.snd_wnd = expected.rcv_wnd = expected.cwnd = expected.max_snd_window = 1482;
    expected.rtt_var = 50;
    expected.rexmit_thresh = 50;
    EXPECT_EQ(std::memcmp(&tcp, &expected, sizeof tcp), 0);
}

}  // namespace

}  // namespace module5_ostra_iwarp_test
