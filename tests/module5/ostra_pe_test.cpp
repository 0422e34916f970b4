// The RDMA protocol engine's start and stop on a simulated m503 function opened through module 5, and the
// basic engine test of the 40 Gb back end: the order of the engine's commands in the model's log, the segments
// and pages the start programs and the stop clears, the VSI registers put back, every start step failing in turn
// (engine errors, refused FPM queries and segment updates, memory running out) with nothing left in the model or
// in memory, and the steps called alone; a VF's cache and the object ranges it asks for over the virtual channel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "m502.h"
#include "m503_engine_fixture.h"
#include "module5.h"
#include "ostra_d.h"
#include "pci.h"
#include "platform.h"
#include "rimo.h"
#include "simapi.h"
#include "simcard.h"
#include "tosk.h"
#include "tosktests.h"
#include "vekcodes.h"
#include "vekgeneric.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"

namespace module5_ostra_pe_test {

namespace {

constexpr const char *kPort = "0000:0a:00.0";
constexpr UINT32 kRdmaCtrl = 0x20D800, kLoopback = 0x209800;
constexpr VEK_STATUS kEngineFailed = 0xC5DA8001u, kCouldNotInitialize = 0xC5DB6009u;

class PeTest : public m503engine::Fixture {
  protected:
    PeTest() : Fixture("ostra-pe-") {}
    void Close() override {
        Fixture::Close();
        dev_ = nullptr;
    }

    std::string Machine(const std::string &faults, const std::string &extra, bool rdma, const std::string &top) {
        const std::string function = std::string(R"({"location": ")") + kPort +
                                     R"(", "vendor": "0xC41A", "device": "0x5D41", "model": "m503", "nvm": ")" + nvm_ +
                                     R"(", "bars": [{"type": "mem32", "size": "0x1000000"}, {"type": "mem32", "size": "0x8000"}])" +
                                     (rdma ? R"(, "rdma": true)" : "") +
                                     (faults.empty() ? "" : ", \"faults\": {" + faults + "}") +
                                     (extra.empty() ? "" : ", " + extra) + "}";
        return "{" + top + "\"functions\": [" + function + "]}";
    }
    void Platform() {
        // Held mapped in either run: these cases read the engine's rings and contexts in DMA memory through the
        // process's pointers; PeBasicModes runs the engine through driver requests too.
        ConnectFreshMapped();
    }
    // One m503 function with its protocol engine, opened through module 5 with `flags`.
    void Load(const std::string &faults = "", const std::string &extra = "", UINT32 flags = 0x60000000,
              bool rdma = true, const std::string &top = "") {
        sim::load_machine(Machine(faults, extra, rdma, top));
        Platform();
        ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &handle_, flags), VEK_SUCCESS);
        dev_ = _VekOstraInterface(handle_)->PeShared;
        blocks_ = sim::dma_arena().blocks;
    }

    std::vector<std::string> Log(const std::string &prefix) const {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m502_log(kPort))
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        return lines;
    }
    // The operation codes the engine executed, in order.
    std::vector<std::string> Ops() const {
        std::vector<std::string> ops;
        for (const std::string &line : Log("pe0 cqp op ")) ops.push_back(line.substr(11, line.find(' ', 11) - 11));
        return ops;
    }
    UINT32 Reg(UINT32 offset) const { return sim::register_peek(kPort, 0, offset); }

    // Nothing of the engine is left: no record, no segment in the model, no DMA block, no problem in the log.
    void ExpectNothingLeft(const std::string &where) {
        SCOPED_TRACE(where);
        EXPECT_EQ(dev_->cqp, nullptr);
        EXPECT_EQ(dev_->ccq, nullptr);
        EXPECT_EQ(dev_->ceq[0], nullptr);
        EXPECT_EQ(dev_->aeq, nullptr);
        EXPECT_EQ(dev_->hmc_info, nullptr);
        EXPECT_EQ(dev_->pble_info, nullptr);
        EXPECT_EQ(dev_->fpm_query_buf, nullptr);
        EXPECT_EQ(dev_->fpm_commit_buf, nullptr);
        EXPECT_EQ(sim::m502_pe_valid_sds(kPort), 0u);
        EXPECT_EQ(sim::dma_arena().blocks, blocks_);
        EXPECT_TRUE(sim::m502_log_problems(kPort).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort));
    }

    rimo_sc_dev *dev_ = nullptr;
    size_t blocks_ = 0;
};

// ---- Start and stop ------------------------------------------------------------------------------------------------

class PeModes : public PeTest, public ::testing::WithParamInterface<UINT32> {};

TEST_P(PeModes, StartBuildsInOrderAndStopTakesAllDownInReverse) {
    Load("", "", GetParam());
    sim::register_write(kPort, 0, kRdmaCtrl, 0x40);
    sim::register_write(kPort, 0, kLoopback, 0x1);
    ASSERT_EQ(_VekOstraInitializeProtocolEngine(handle_, 0, TRUE), VEK_SUCCESS);
    // The VSI's iWARP, UDA and loopback bits, beside what was there.
    EXPECT_EQ(Reg(kRdmaCtrl), 0x40u | 0x2 | 0x2C);
    EXPECT_EQ(Reg(kLoopback), 0x1u | 0x100000);
    // The counts the policy gives for the model's maxima with 128 queue pairs, committed once.
    EXPECT_EQ(Log("pe0 fpm commit:"),
              std::vector<std::string>{"pe0 fpm commit: qp 128 cq 256 srq 0 hte 512 arp 16 apbvt 1 mr 512 xf 256 xffl 4 "
                                       "q1 4096 q1fl 64 timer 64 fsimc 0 fsiav 0 pble 524288"});
    const rimo_hmc_obj_info *obj = dev_->hmc_info->hmc_obj;
    EXPECT_EQ(obj[RIMO_HMC_IW_QP].cnt, 128u);
    EXPECT_EQ(obj[RIMO_HMC_IW_PBLE_TYPE].cnt, 0x80000u);
    // FPM query and commit, the segments of the objects (register-polled), static pages, then CCQ, CCEQ, AEQ.
    const std::vector<std::string> started = Ops();
    ASSERT_GE(started.size(), 7u);
    EXPECT_EQ(started[0], "0x20");
    EXPECT_EQ(started[1], "0x21");
    const auto statics = std::find(started.begin(), started.end(), "0x2b");
    ASSERT_NE(statics, started.end());
    EXPECT_TRUE(std::all_of(started.begin() + 2, statics, [](const std::string &op) { return op == "0x1f"; }));
    EXPECT_EQ(std::vector<std::string>(statics + 1, started.end()), (std::vector<std::string>{"0x3", "0x16", "0x19"}));
    EXPECT_GT(sim::m502_pe_valid_sds(kPort), 0u);
    EXPECT_EQ(sim::m502_pe_valid_sds(kPort), dev_->hmc_info->sd_table.ref_cnt);
    EXPECT_FALSE(Log("pf0 hmc page").empty());  // the PD invalidates of the pages added
    ASSERT_NE(dev_->ccq, nullptr);
    EXPECT_EQ(dev_->cqp->process_cqp_sds, rimo_cqp_sds_cmd);

    // ARP entry 0 with the node's MAC, then gone.
    UINT8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(_VekOstraManagePeArpTable(handle_, mac, 0), VEK_SUCCESS);
    EXPECT_EQ(Log("pe0 arp"), std::vector<std::string>{"pe0 arp 0 added 0x21122334455"});
    ASSERT_EQ(_VekOstraManagePeArpTable(handle_, nullptr, 0), VEK_SUCCESS);

    const size_t before_stop = Ops().size();
    ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
    const std::vector<std::string> all = Ops();
    const std::vector<std::string> stopped(all.begin() + static_cast<long>(before_stop), all.end());
    ASSERT_GE(stopped.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(stopped.begin(), stopped.begin() + 3),
              (std::vector<std::string>{"0x1b", "0x18", "0x5"}));
    EXPECT_TRUE(std::all_of(stopped.begin() + 3, stopped.end(), [](const std::string &op) { return op == "0x1f"; }));
    EXPECT_FALSE(Log("pe0 cqp destroyed").empty());
    EXPECT_EQ(Reg(kRdmaCtrl), 0x40u);
    EXPECT_EQ(Reg(kLoopback), 0x1u);
    ExpectNothingLeft("after the stop");
    // A second stop finds nothing to destroy.
    const size_t lines = sim::m502_log(kPort).size();
    EXPECT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
    EXPECT_EQ(sim::m502_log(kPort).size(), lines);
    // And the engine starts again.
    ASSERT_EQ(_VekOstraInitializeProtocolEngine(handle_, 0, TRUE), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
    ExpectNothingLeft("after a second start and stop");
}

INSTANTIATE_TEST_SUITE_P(Modes, PeModes, ::testing::Values(0x60000000u, 0x2u),
                         [](const ::testing::TestParamInfo<UINT32> &mode) {
                             return std::string((mode.param & 2) != 0 ? "ConfigSpace" : "Mapped");
                         });

TEST_F(PeTest, EveryStartCommandFailingLeavesNothing) {
    struct Case {
        const char *faults;
        const char *what;
    };
    const Case cases[] = {
        {R"("cqp_error": "0x20:0xC101:1")", "query FPM"},   {R"("cqp_error": "0x21:0xC101:1")", "commit FPM"},
        {R"("cqp_error": "0x1F:0xC101:1")", "update SDs"},  {R"("cqp_error": "0x2B:0xC101:1")", "static pages"},
        {R"("cqp_error": "0x03:0xC101:1")", "create CCQ"},  {R"("cqp_error": "0x16:0xC101:1")", "create CCEQ"},
        {R"("cqp_error": "0x19:0xC101:1")", "create AEQ"},  {R"("fpm_query_fails": true)", "refused query"},
        {R"("sd_update_fails": true)", "refused SDs"},      {R"("pe_disabled": true)", "disabled"},
        {R"("cqp_never_ready": true)", "no CQP"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Load(c.faults);
        sim::register_write(kPort, 0, kRdmaCtrl, 0x40);
        EXPECT_EQ(_VekOstraInitializeProtocolEngine(handle_, 0, TRUE), kEngineFailed);
        ExpectNothingLeft("after the failed start");
        EXPECT_EQ(Reg(kRdmaCtrl), 0x40u);
        EXPECT_EQ(Reg(kLoopback), 0u);
        const size_t lines = sim::m502_log(kPort).size();
        EXPECT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
        EXPECT_EQ(sim::m502_log(kPort).size(), lines);
        Close();
    }
}

// Memory running out at each DMA allocation of the start in turn: the start fails and takes back what it built.
TEST_F(PeTest, MemoryRunningOutAnywhereInTheStartLeavesNothing) {
    // Every N: the Nth request of the run fails, and with it every later one (the opening's own come first).
    bool started = false;
    for (int n = 1; n < 400 && !started; n += (n < 40 ? 1 : 7)) {
        sim::load_machine(Machine("", "", true, "\"dma_fail_at\": " + std::to_string(n) + ", "));
        Platform();
        if (VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &handle_, 0x60000000) != VEK_SUCCESS) {
            Close();
            continue;
        }
        dev_ = _VekOstraInterface(handle_)->PeShared;
        blocks_ = sim::dma_arena().blocks;
        const VEK_STATUS status = _VekOstraInitializeProtocolEngine(handle_, 0, TRUE);
        SCOPED_TRACE(n);
        if (status == VEK_SUCCESS) {
            started = true;
            ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
        } else {
            EXPECT_TRUE(status == kEngineFailed || status == 0xC5DA0002u) << std::hex << status;
        }
        ExpectNothingLeft("dma_fail_at " + std::to_string(n));
        Close();
    }
    EXPECT_TRUE(started);
}

TEST_F(PeTest, StepsAloneCheckTheirArguments) {
    Load();
    // VSI numbers: 383 is the last; 384 and on are refused before a register is touched; only the low 16 bits count.
    EXPECT_EQ(_VekOstraEnableProtocolEngineForVsi(handle_, 383, TRUE, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(kRdmaCtrl + 4 * 383), 0x2Eu);
    EXPECT_EQ(_VekOstraEnableProtocolEngineForVsi(handle_, 383, FALSE, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(kRdmaCtrl + 4 * 383), 0x2Cu);
    EXPECT_EQ(_VekOstraEnableVsiLoopback(handle_, 0x10000 + 383, TRUE, FALSE), VEK_SUCCESS);
    EXPECT_EQ(Reg(kLoopback + 4 * 383), 0x100000u);
    EXPECT_EQ(_VekOstraEnableProtocolEngineForVsi(handle_, 384, TRUE, TRUE), 1u);
    EXPECT_EQ(_VekOstraEnableVsiLoopback(handle_, 384, TRUE, TRUE), 1u);
    EXPECT_EQ(_VekOstraInitializeProtocolEngine(handle_, 384, TRUE), 1u);
    EXPECT_EQ(_VekOstraInitializeProtocolEngine(nullptr, 0, TRUE), 0xC5DA2001u);
    // Not a PF: disabled, whatever the enable register says.
    EXPECT_TRUE(_VekOstraIsProtocolEngineEnabled(handle_, TRUE));
    EXPECT_FALSE(_VekOstraIsProtocolEngineEnabled(handle_, FALSE));
    EXPECT_EQ(_VekOstraInitializeProtocolEngine(handle_, 0, FALSE), kEngineFailed);
    // Element counts of the event queues.
    EXPECT_EQ(_VekOstraInitializePeControlCompletionEventQueue(handle_, 0), 1u);
    EXPECT_EQ(_VekOstraInitializePeControlCompletionEventQueue(handle_, 0x20000), 1u);
    EXPECT_EQ(_VekOstraInitializePeAsynchronousEventQueue(handle_, 0), 1u);
    EXPECT_EQ(_VekOstraInitializePeAsynchronousEventQueue(handle_, 0x80000), 1u);
    // Destroys of what is not there.
    EXPECT_EQ(_VekOstraDestroyPeAsynchronousEventQueue(handle_), 0xC5DA1005u);
    EXPECT_EQ(_VekOstraDestroyPeControlCompletionEventQueue(handle_), 0xC5DA1005u);
    EXPECT_EQ(_VekOstraDestroyPeControlCompletionQueuePair(handle_), 0xC5DA1005u);
    EXPECT_EQ(_VekOstraDestroyPeControlQueuePair(handle_), 0xC5DA1005u);
    EXPECT_EQ(_VekOstraFreeHmcForProtocolEngine(handle_), 1u);
    EXPECT_EQ(_VekOstraManagePeArpTable(handle_, nullptr, 0), 0xC5DA1005u);
    // The largest element counts pass the check; their rings (8 MB and 64 MB) are more than one contiguous DMA
    // block can hold (the library gives at most VEK_MAXIMUM_CONTIGUOUS_ALLOCATION bytes at once, whatever the
    // machine has): out of memory, nothing kept.
    ASSERT_EQ(_VekOstraInitializeProtocolEngine(handle_, 0, TRUE), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraDestroyPeAsynchronousEventQueue(handle_), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraDestroyPeControlCompletionEventQueue(handle_), VEK_SUCCESS);
    EXPECT_EQ(_VekOstraInitializePeControlCompletionEventQueue(handle_, 0x1FFFF), 0xC5DA0002u);
    EXPECT_EQ(_VekOstraInitializePeAsynchronousEventQueue(handle_, 0x7FFFF), 0xC5DA0002u);
    EXPECT_EQ(dev_->ceq[0], nullptr);
    EXPECT_EQ(dev_->aeq, nullptr);
    ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
    ExpectNothingLeft("after the stop");
}

// The event queues' rings are one DMA block each: the most elements that block holds are created and destroyed
// (also with DMA memory to spare), one element more is out of memory and leaves nothing.
TEST_F(PeTest, EventQueueRingsUpToOneContiguousBlock) {
    const UINT32 block = VekGetMaximumContiguousAllocationSize();
    ASSERT_EQ(block, 0x20000u);
    Load("", "", 0x60000000, true, R"("dma_memory": "0x8000000", )");
    ASSERT_EQ(_VekOstraInitializeProtocolEngine(handle_, 0, TRUE), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraDestroyPeAsynchronousEventQueue(handle_), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraDestroyPeControlCompletionEventQueue(handle_), VEK_SUCCESS);
    EXPECT_EQ(_VekOstraInitializePeControlCompletionEventQueue(handle_, block / 64 + 1), 0xC5DA0002u);
    EXPECT_EQ(_VekOstraInitializePeAsynchronousEventQueue(handle_, block / 128 + 1), 0xC5DA0002u);
    EXPECT_EQ(dev_->ceq[0], nullptr);
    EXPECT_EQ(dev_->aeq, nullptr);
    ASSERT_EQ(_VekOstraInitializePeControlCompletionEventQueue(handle_, block / 64), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraInitializePeAsynchronousEventQueue(handle_, block / 128), VEK_SUCCESS);
    EXPECT_EQ(dev_->ceq[0]->elem_cnt, block / 64);
    EXPECT_EQ(dev_->aeq->elem_cnt, block / 128);
    ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
    ExpectNothingLeft("after the stop");
}

// Releasing the adapter while the engine runs stops it first: the device forgets its segments before their pages
// go, and the VSI registers are put back.
TEST_F(PeTest, ReleasingTheAdapterStopsARunningEngine) {
    Load();
    sim::register_write(kPort, 0, kRdmaCtrl, 0x40);
    ASSERT_EQ(_VekOstraInitializeProtocolEngine(handle_, 0, TRUE), VEK_SUCCESS);
    ASSERT_GT(sim::m502_pe_valid_sds(kPort), 0u);
    ASSERT_EQ(VekReleaseAdapter(handle_), VEK_SUCCESS);
    handle_ = nullptr;
    dev_ = nullptr;
    EXPECT_EQ(sim::m502_pe_valid_sds(kPort), 0u);
    EXPECT_FALSE(Log("pe0 cqp destroyed").empty());
    EXPECT_EQ(Reg(kRdmaCtrl), 0x40u);
    EXPECT_EQ(Reg(kLoopback), 0u);
    EXPECT_TRUE(sim::m502_log_problems(kPort).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort));
}

// ---- The basic engine test ---------------------------------------------------------------------------------------

class PeBasicTest : public PeTest {
  protected:
    TOSK_ADAPTER_NODE *Node(UINT32 flags = 0x60000000) {
        EXPECT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
        TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(list_, 0);
        EXPECT_NE(node, nullptr);
        EXPECT_EQ(ToskInitializeAdapter(flags, node), VEK_SUCCESS);
        handle_ = ToskGetAdapterHandle(node);
        dev_ = _VekOstraInterface(handle_)->PeShared;
        blocks_ = sim::dma_arena().blocks;
        return node;
    }
    void LoadNode(const std::string &faults = "", bool rdma = true) {
        sim::load_machine(Machine(faults, "", rdma, ""));
        Platform();
    }
};

// Registers and DMA memory mapped into the process, or (as with MAP_USER_MODE=0) reached through the driver.
class PeBasicModes : public PeBasicTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PeBasicModes, TestIdSixtyTwoRunsTheEngineThroughSlotNinetyNine) {
    LoadNode();
    if (!GetParam()) Global_CanMapUserSpace = FALSE;
    TOSK_ADAPTER_NODE *node = Node();
    EXPECT_EQ(reinterpret_cast<void *>(node->FunctionTable.ToskFuncPreconfiguredPeBasicTest),
              reinterpret_cast<void *>(_ToskOstraPreconfiguredPeBasicTest));
    sim::register_write(kPort, 0, kRdmaCtrl, 0x40);
    sim::register_write(kPort, 0, kLoopback, 0x1);
    const size_t lines = sim::m502_log(kPort).size();
    EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 62, nullptr, nullptr, nullptr), VEK_SUCCESS);
    // The engine's commands in order: FPM query and commit, the objects' segments, static pages, CCQ, CCEQ, AEQ,
    // ARP add and delete, then AEQ, CCEQ and CCQ destroyed and the segments cleared.
    std::vector<std::string> ops = Ops();
    std::string seq;
    for (const std::string &op : ops)
        if (seq.empty() || op != "0x1f" || seq.substr(seq.size() - 5) != "0x1f ") seq += op + " ";
    EXPECT_EQ(seq, "0x20 0x21 0x1f 0x2b 0x3 0x16 0x19 0xf 0xf 0x1b 0x18 0x5 0x1f ");
    EXPECT_EQ(Log("pe0 fpm commit:"),
              std::vector<std::string>{"pe0 fpm commit: qp 128 cq 256 srq 0 hte 512 arp 16 apbvt 1 mr 512 xf 256 xffl 4 "
                                       "q1 4096 q1fl 64 timer 64 fsimc 0 fsiav 0 pble 524288"});
    // Every segment set is cleared again; the pages added are invalidated again; the CQP goes last.
    size_t set = 0, cleared = 0, invalidated = 0;
    const std::vector<std::string> log = sim::m502_log(kPort);
    const std::vector<std::string> since(log.begin() + static_cast<long>(lines), log.end());
    for (const std::string &line : since) {
        if (line.rfind("pe0 sd ", 0) == 0) (line.find(" cleared") != std::string::npos ? cleared : set) += 1;
        if (line.rfind("pf0 hmc page ", 0) == 0) ++invalidated;
    }
    EXPECT_GT(set, 0u);
    EXPECT_EQ(cleared, set);
    EXPECT_GT(invalidated, 0u);
    std::vector<std::string> engine;
    for (const std::string &line : since)
        if (line.rfind("pe0 ", 0) == 0) engine.push_back(line);
    ASSERT_FALSE(engine.empty());
    EXPECT_EQ(engine.back(), "pe0 cqp destroyed");
    EXPECT_EQ(Reg(kRdmaCtrl), 0x40u);
    EXPECT_EQ(Reg(kLoopback), 0x1u);
    const std::vector<std::string> arp = Log("pe0 arp 0");
    ASSERT_EQ(arp.size(), 2u);
    char mac[32];
    const UINT8 *a = node->PermanentNetAddress;
    std::snprintf(mac, sizeof mac, "0x%llx",
                  static_cast<unsigned long long>(UINT64{a[0]} << 40 | UINT64{a[1]} << 32 | UINT64{a[2]} << 24 |
                                                  UINT64{a[3]} << 16 | UINT64{a[4]} << 8 | a[5]));
    EXPECT_EQ(arp[0], std::string("pe0 arp 0 added ") + mac);
    EXPECT_EQ(arp[1], "pe0 arp 0 deleted");
    ExpectNothingLeft("after the test");
}

INSTANTIATE_TEST_SUITE_P(Modes, PeBasicModes, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &mode) {
                             return std::string(mode.param ? "Mapped" : "ThroughTheDriver");
                         });

TEST_F(PeBasicTest, EveryFailureStopsTheEngine) {
    struct Case {
        const char *faults;
        bool rdma;
        const char *what;
        UINT32 flags = 0x60000000;
    };
    for (const Case &c : {Case{"", false, "no engine"}, Case{R"("pe_disabled": true)", true, "disabled"},
                          Case{R"("no_lan_mac": true)", true, "no MAC address"},
                          // Registers through configuration space without the admin queue: the engine starts,
                          // the MAC address (the firmware's) cannot be read.
                          Case{"", true, "no admin queue for the MAC address", 0x2},
                          Case{R"("cqp_error": "0x0F:0xC101:1")", true, "ARP refused"},
                          Case{R"("cqp_error": "0x19:0xC101:1")", true, "no AEQ"}}) {
        SCOPED_TRACE(c.what);
        LoadNode(c.faults, c.rdma);
        TOSK_ADAPTER_NODE *node = Node(c.flags);
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 62, nullptr, nullptr, nullptr), kCouldNotInitialize);
        ExpectNothingLeft("after the test");
        Close();
    }
    // A node without an adapter.
    TOSK_ADAPTER_NODE empty{};
    EXPECT_EQ(_ToskOstraPreconfiguredPeBasicTest(&empty), 0xC5DA2001u);
}

TEST(OstraBackEnd, NoSlotIsPending) {
    UINT32 count = 0;
    (void)_ToskOstraPendingSlots(&count);
    EXPECT_EQ(count, 0u);
    OSTRA_DIAG_FACTS facts{0x50003, 0x5D41};
    TOSK_SLOT_CHOICE choices[TOSK_SLOT_COUNT];
    _ToskOstraChooseSlots(&facts, choices);
    EXPECT_NE(choices[99 - TOSK_FIRST_SLOT].Function, nullptr);
    EXPECT_STREQ(choices[100 - TOSK_FIRST_SLOT].Name, "_ToskOstraPreconfiguredIwarpLoopbackTest");
    EXPECT_EQ(choices[44 - TOSK_FIRST_SLOT].Name, nullptr);  // the cable grade only on its devices
    EXPECT_EQ(choices[97 - TOSK_FIRST_SLOT].Name, nullptr);  // the temperature alarms only on the retimer's
    facts.DeviceId = OSTRA_DIAG_ID_CABLE_NO_EXTERNAL;
    _ToskOstraChooseSlots(&facts, choices);
    EXPECT_STREQ(choices[44 - TOSK_FIRST_SLOT].Name, "_ToskOstraGetCableQualityAq");
    facts.DeviceId = OSTRA_DIAG_ID_RETIMER_FIRST;
    _ToskOstraChooseSlots(&facts, choices);
    EXPECT_STREQ(choices[97 - TOSK_FIRST_SLOT].Name, "_ToskOstraEjkTemperatureThresholdTest");
    EXPECT_EQ(choices[44 - TOSK_FIRST_SLOT].Name, nullptr);
}


// ---- The host memory cache -------------------------------------------------------------------------------------------

// The engine's device and CQP alone, and the cache's record, as the start has them before the count policy.
class HmcTest : public PeTest {
  protected:
    rimo_status_code Policy(UINT32 qp_count) {
        EXPECT_EQ(_VekOstraInitializeProtocolEngineSharedCodeDevice(handle_, TRUE), VEK_SUCCESS);
        EXPECT_EQ(_VekOstraInitializePeControlQueuePair(handle_), VEK_SUCCESS);
        auto *hi = static_cast<rimo_hmc_info *>(_VekAllocateMemory(sizeof(rimo_hmc_info), __FILE__, __LINE__));
        hi->hmc_obj = static_cast<rimo_hmc_obj_info *>(
            _VekAllocateMemory(sizeof(rimo_hmc_obj_info) * RIMO_HMC_IW_MAX, __FILE__, __LINE__));
        dev_->hmc_info = hi;
        return rimo_config_fpm_values(dev_, qp_count);
    }
    std::vector<UINT32> Counts() const {
        std::vector<UINT32> counts;
        for (UINT32 t = 0; t < RIMO_HMC_IW_MAX; ++t) counts.push_back(dev_->hmc_info->hmc_obj[t].cnt);
        return counts;
    }
    // A cache record of the test's own: `cnt` objects of `size` bytes of type QP from FPM address `base`, and
    // `sds` segments (created without page descriptors: the record is not the device's).
    struct Record {
        rimo_hmc_info info{};
        rimo_hmc_obj_info obj[RIMO_HMC_IW_MAX]{};
        std::vector<rimo_hmc_sd_entry> sds;
    };
    std::unique_ptr<Record> MakeRecord(UINT64 base, UINT32 cnt, UINT64 size, UINT32 sds) {
        auto record = std::make_unique<Record>();
        record->sds.resize(sds);
        record->info.signature = RIMO_HMC_INFO_SIGNATURE;
        record->info.hmc_fn_id = dev_->hmc_fn_id;
        record->info.hmc_obj = record->obj;
        record->info.sd_table.sd_cnt = sds;
        record->info.sd_table.sd_entry = record->sds.data();
        record->obj[RIMO_HMC_IW_QP] = {base, cnt, cnt, size};
        return record;
    }
    rimo_status_code Create(Record &r, UINT32 start, UINT32 count) {
        rimo_hmc_create_obj_info info{};
        info.hmc_info = &r.info;
        info.rsrc_type = RIMO_HMC_IW_QP;
        info.start_idx = start;
        info.count = count;
        info.entry_type = RIMO_SD_TYPE_PAGED;
        info.is_pf = TRUE;
        return rimo_sc_create_hmc_obj(dev_, &info);
    }
    rimo_status_code Delete(Record &r, UINT32 start, UINT32 count) {
        rimo_hmc_del_obj_info info{};
        info.hmc_info = &r.info;
        info.rsrc_type = RIMO_HMC_IW_QP;
        info.start_idx = start;
        info.count = count;
        info.is_pf = TRUE;
        return rimo_sc_del_hmc_obj(dev_, &info);
    }
};

TEST_F(HmcTest, CountPolicyOverTheModelsMaxima) {
    struct Case {
        const char *fpm;
        const char *faults;
        rimo_status_code status;
        std::vector<UINT32> counts;  // QP CQ SRQ HTE ARP APBVT MR XF XFFL Q1 Q1FL TIMER FSIMC FSIAV PBLE
    };
    const Case cases[] = {
        // The QP limit above 128: 128 queue pairs and everything after them.
        {"", "", RIMO_SUCCESS, {128, 256, 0, 512, 16, 1, 512, 256, 4, 4096, 64, 64, 0, 0, 0x80000}},
        // Below 128: the limit itself; the hash table rounds 100 up to 128.
        {R"("qp_max": 100)", "", RIMO_SUCCESS, {100, 200, 0, 512, 16, 1, 512, 200, 3, 3200, 50, 64, 0, 0, 0x80000}},
        // Too few segments: the PBLEs fall by 128000 a pass.
        {R"("max_sds": 12)", "", RIMO_SUCCESS, {128, 256, 0, 512, 16, 1, 512, 256, 4, 4096, 64, 64, 0, 0, 396288}},
        {R"("max_sds": 11)", "", RIMO_SUCCESS, {128, 256, 0, 512, 16, 1, 512, 256, 4, 4096, 64, 64, 0, 0, 140288}},
        // No reduction left: refused, not a loop.
        {R"("max_sds": 10)", "", RIMO_ERR_CONFIG, {}},
        // Sizes whose byte sums do not fit 64 bits, block sizes of 0, a refused query.
        {R"("arp_log2": 63)", "", RIMO_ERR_INVALID_SIZE, {}},
        {R"("xf_block_size": 0)", "", RIMO_ERR_CONFIG, {}},
        {"", R"("fpm_query_fails": true)", RIMO_ERR_CQP_COMPL_ERROR, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fpm) + c.faults);
        Load(c.faults, std::string(R"("pe_fpm": {)") + c.fpm + "}");
        EXPECT_EQ(Policy(128), c.status);
        if (!c.counts.empty()) {
            EXPECT_EQ(Counts(), c.counts);
        }
        EXPECT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
        ExpectNothingLeft("after the policy");
        Close();
    }
}

TEST_F(HmcTest, ObjectRangesAndSegmentGroups) {
    Load();
    ASSERT_EQ(_VekOstraInitializeProtocolEngine(handle_, 0, TRUE), VEK_SUCCESS);
    rimo_hmc_create_obj_info create{};
    create.hmc_info = dev_->hmc_info;
    create.rsrc_type = RIMO_HMC_IW_QP;
    create.start_idx = 128;
    create.count = 1;
    EXPECT_EQ(rimo_sc_create_hmc_obj(dev_, &create), RIMO_ERR_INVALID_HMC_OBJ_INDEX);
    create.start_idx = 0;
    create.count = 129;
    EXPECT_EQ(rimo_sc_create_hmc_obj(dev_, &create), RIMO_ERR_INVALID_HMC_OBJ_COUNT);
    rimo_hmc_del_obj_info del{};
    del.hmc_info = dev_->hmc_info;
    del.start_idx = 127;
    del.count = 2;
    EXPECT_EQ(rimo_sc_del_hmc_obj(dev_, &del), RIMO_ERR_INVALID_HMC_OBJ_COUNT);

    // A range that ends exactly at the last segment is accepted; one page more is not.
    const size_t engine_sds = sim::m502_pe_valid_sds(kPort);
    std::unique_ptr<Record> r = MakeRecord(10 * RIMO_HMC_SD_SIZE, 1025, 4096, 12);
    EXPECT_EQ(Create(*r, 0, 1025), RIMO_ERR_INVALID_SD_INDEX);
    EXPECT_EQ(sim::m502_pe_valid_sds(kPort), engine_sds);
    ASSERT_EQ(Create(*r, 0, 1024), RIMO_SUCCESS);
    // Programmed through the CCQ before the create returned.
    EXPECT_EQ(sim::m502_pe_valid_sds(kPort), engine_sds + 2);
    EXPECT_EQ(Log("pe0 sd 11 paged").size(), 1u);
    ASSERT_EQ(Delete(*r, 0, 1024), RIMO_SUCCESS);
    EXPECT_EQ(sim::m502_pe_valid_sds(kPort), engine_sds);

    // Twelve new segments in one create: two update commands, of 11 and 1.
    const size_t ops = Ops().size();
    r = MakeRecord(20 * RIMO_HMC_SD_SIZE, 12 * 512, 4096, 32);
    ASSERT_EQ(Create(*r, 0, 12 * 512), RIMO_SUCCESS);
    EXPECT_EQ(Ops().size() - ops, 2u);
    EXPECT_EQ(sim::m502_pe_valid_sds(kPort), engine_sds + 12);
    ASSERT_EQ(Delete(*r, 0, 12 * 512), RIMO_SUCCESS);
    EXPECT_EQ(Ops().size() - ops, 4u);

    // Four entries: three in the WQE, the fourth in the SD buffer, 1 in the header's count.
    std::vector<ostra_dma_mem> pages(4);
    rimo_update_sds_info info{};
    info.cnt = 4;
    info.hmc_fn_id = dev_->hmc_fn_id;
    for (UINT32 i = 0; i < 4; ++i) {
        ASSERT_EQ(rimo_allocate_dma_mem(dev_->hw, &pages[i], 4096, 4096), RIMO_SUCCESS);
        info.entry[i] = {RIMO_SD_CMD(40 + i), RIMO_SD_SET(pages[i].pa, RIMO_SD_TYPE_PAGED)};
    }
    const UINT32 at = dev_->cqp->sq_ring.head;
    ASSERT_EQ(rimo_update_pe_sds(dev_, &info, 0), RIMO_SUCCESS);
    const UINT64 *wqe = dev_->cqp->sq_base[at].qword;
    EXPECT_EQ(wqe[0], 0x80008000ull | 40);
    EXPECT_EQ(wqe[1], pages[0].pa | 0x801);
    EXPECT_EQ(wqe[2], dev_->cqp->sdbuf.pa | dev_->hmc_fn_id);
    EXPECT_EQ(wqe[4], (0x80008000ull | 41) | 1ull << 63);
    EXPECT_EQ(wqe[7], pages[2].pa | 0x801);
    EXPECT_EQ(wqe[3] & 0xF, 1u);
    EXPECT_EQ((wqe[3] >> 32) & 0x3F, 0x1Fu);
    const UINT64 *sdbuf = static_cast<const UINT64 *>(dev_->cqp->sdbuf.va);
    EXPECT_EQ(sdbuf[0], 0x80008000ull | 43);
    EXPECT_EQ(sdbuf[1], pages[3].pa | 0x801);
    ASSERT_EQ(rimo_sc_poll_for_cqp_op_done(dev_->cqp, 0x1F, nullptr), RIMO_SUCCESS);
    EXPECT_EQ(sim::m502_pe_valid_sds(kPort), engine_sds + 4);
    for (UINT32 i = 0; i < 4; ++i) info.entry[i].data = RIMO_SD_CLEAR(RIMO_SD_TYPE_PAGED);
    ASSERT_EQ(rimo_cqp_sds_cmd(dev_, &info), RIMO_SUCCESS);
    for (ostra_dma_mem &page : pages) rimo_free_dma_mem(dev_->hw, &page);

    ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
    ExpectNothingLeft("after the stop");
}

// ---- The PBLE pool --------------------------------------------------------------------------------------------------

TEST(RimoPble, PoolSetUpFromTheCountAndTheBase) {
    auto dev = std::make_unique<rimo_sc_dev>();
    rimo_hmc_info hi{};
    rimo_hmc_obj_info obj[RIMO_HMC_IW_MAX]{};
    rimo_hmc_pble_info pool{};
    dev->dev_uk.signature = RIMO_SC_DEV_SIGNATURE;
    dev->hmc_info = &hi;
    dev->pble_info = &pool;
    hi.signature = RIMO_HMC_INFO_SIGNATURE;
    hi.hmc_obj = obj;
    std::vector<rimo_pble_chunk_info> small(4096), large(64);
    pool.type_info[RIMO_PBLE_256].chunk_info = small.data();
    pool.type_info[RIMO_PBLE_4K].chunk_info = large.data();
    struct Case {
        UINT32 count;
        UINT64 base;
        rimo_status_code status;
        UINT32 first_4k, max_4k, first_256, max_256;
    };
    for (const Case &c : {Case{12288, 0x10000, RIMO_SUCCESS, 0, 12, 6144, 192},
                          Case{12288, 0x10800, RIMO_SUCCESS, 256, 11, 256 + 11 * 512, 192},
                          Case{12288 + 32, 0x10000, RIMO_ERR_INVALID_SIZE, 0, 0, 0, 0},
                          Case{1088, 0x10000, RIMO_ERR_INVALID_SIZE, 0, 0, 0, 0}}) {
        SCOPED_TRACE(c.count);
        pool.type_info[0].max_chunk_cnt = pool.type_info[1].max_chunk_cnt = 0;
        obj[RIMO_HMC_IW_PBLE_TYPE] = {c.base, c.count, c.count, 8};
        ASSERT_EQ(rimo_sc_pf_hmc_init_pble(dev.get()), c.status);
        if (c.status != RIMO_SUCCESS) continue;
        const rimo_pble_type_info &t4k = pool.type_info[RIMO_PBLE_4K], &t256 = pool.type_info[RIMO_PBLE_256];
        EXPECT_EQ(t4k.first_fpm_idx, c.first_4k);
        EXPECT_EQ(t4k.max_chunk_cnt, c.max_4k);
        EXPECT_EQ(t4k.chunk_size, 512u);
        EXPECT_EQ(t256.first_fpm_idx, c.first_256);
        EXPECT_EQ(t256.max_chunk_cnt, c.max_256);
        EXPECT_EQ(t256.chunk_size, 32u);
        EXPECT_EQ(t4k.last_added_chunk, 0xFFFFFFFFu);
        EXPECT_EQ(pool.signature, RIMO_PBLE_INFO_SIGNATURE);
        // Nothing has a backing page yet: neither address nor index is handed out.
        UINT64 va = 0;
        UINT32 first = 0;
        EXPECT_EQ(rimo_sc_pf_hmc_pble_get_va(dev.get(), RIMO_PBLE_4K, 0, &va), RIMO_ERR_INVALID_PBLE_INDEX);
        EXPECT_EQ(rimo_sc_pf_hmc_pble_get_first_fpm_idx(dev.get(), RIMO_PBLE_256, 0, &first), RIMO_ERR_INVALID_PBLE_INDEX);
        EXPECT_EQ(rimo_sc_pfvf_hmc_free_pble(dev.get(), RIMO_PBLE_4K, c.max_4k), RIMO_ERR_INVALID_PBLE_INDEX);
    }
    dev->dev_uk.signature = 0;
    EXPECT_EQ(rimo_sc_pf_hmc_init_pble(dev.get()), RIMO_ERR_BAD_PTR);
}

TEST_F(PeTest, PbleChunksRunOutAndComeBackWithoutNewPages) {
    Load();
    ASSERT_EQ(_VekOstraInitializeProtocolEngine(handle_, 0, TRUE), VEK_SUCCESS);
    const rimo_pble_type_info &t4k = dev_->pble_info->type_info[RIMO_PBLE_4K];
    EXPECT_TRUE(t4k.chunk_info[0].inuse);  // the start's chunk
    UINT32 index = 0;
    UINT32 handed = 1;
    while (dev_->hmc_ops->pf_hmc_allocate_pble(dev_, RIMO_PBLE_4K, &index) == RIMO_SUCCESS) {
        EXPECT_EQ(index, handed);
        ++handed;
    }
    EXPECT_EQ(handed, t4k.max_chunk_cnt);
    EXPECT_EQ(dev_->hmc_ops->pf_hmc_allocate_pble(dev_, RIMO_PBLE_4K, &index), RIMO_ERR_NO_PBLCHUNKS_AVAILABLE);
    UINT64 va = 0;
    EXPECT_EQ(dev_->hmc_ops->pf_hmc_pble_get_va(dev_, RIMO_PBLE_4K, t4k.max_chunk_cnt, &va), RIMO_ERR_INVALID_PBLE_INDEX);
    ASSERT_EQ(dev_->hmc_ops->pf_hmc_pble_get_va(dev_, RIMO_PBLE_4K, 5, &va), RIMO_SUCCESS);
    EXPECT_EQ(va, t4k.chunk_info[5].start_va);
    UINT32 first = 0;
    ASSERT_EQ(dev_->hmc_ops->pf_hmc_pble_get_first_fpm_index(dev_, RIMO_PBLE_4K, 5, &first), RIMO_SUCCESS);
    EXPECT_EQ(first, t4k.first_fpm_idx + 5 * 512);
    // A freed chunk is handed out again, on the page it had.
    const size_t blocks = sim::dma_arena().blocks;
    ASSERT_EQ(dev_->hmc_ops->pfvf_hmc_free_pble(dev_, RIMO_PBLE_4K, 5), RIMO_SUCCESS);
    ASSERT_EQ(dev_->hmc_ops->pf_hmc_allocate_pble(dev_, RIMO_PBLE_4K, &index), RIMO_SUCCESS);
    EXPECT_EQ(index, 5u);
    EXPECT_EQ(sim::dma_arena().blocks, blocks);
    // Chunks of 32: one page backs several; the chunk past them has no page yet.
    const rimo_pble_type_info &t256 = dev_->pble_info->type_info[RIMO_PBLE_256];
    ASSERT_EQ(dev_->hmc_ops->pf_hmc_allocate_pble(dev_, RIMO_PBLE_256, &index), RIMO_SUCCESS);
    EXPECT_EQ(index, 0u);
    ASSERT_NE(t256.last_added_chunk, 0xFFFFFFFFu);
    EXPECT_EQ(dev_->hmc_ops->pf_hmc_pble_get_va(dev_, RIMO_PBLE_256, t256.last_added_chunk, &va), RIMO_SUCCESS);
    EXPECT_EQ(dev_->hmc_ops->pf_hmc_pble_get_va(dev_, RIMO_PBLE_256, t256.last_added_chunk + 1, &va),
              RIMO_ERR_INVALID_PBLE_INDEX);
    ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
    ExpectNothingLeft("after the stop");
}

// The VF side of the pool, which nothing in the system calls: pages a VF supplies, its chunk search, their release.
TEST_F(PeTest, VfPoolTakesSuppliedPagesAndHandsOutTheirChunks) {
    Load();
    ASSERT_EQ(_VekOstraInitializeProtocolEngineSharedCodeDevice(handle_, TRUE), VEK_SUCCESS);
    rimo_hmc_info hi{};
    rimo_hmc_obj_info obj[RIMO_HMC_IW_MAX]{};
    std::vector<rimo_hmc_sd_entry> sds(2);
    hi.signature = RIMO_HMC_INFO_SIGNATURE;
    hi.hmc_obj = obj;
    hi.sd_table.sd_cnt = 2;
    hi.sd_table.sd_entry = sds.data();
    obj[RIMO_HMC_IW_PBLE_TYPE] = {0, 1024, 1024, 8};
    rimo_hmc_pble_info pool{};
    std::vector<rimo_pble_chunk_info> small(16), large(1);
    pool.type_info[RIMO_PBLE_256].chunk_info = small.data();
    pool.type_info[RIMO_PBLE_4K].chunk_info = large.data();
    dev_->hmc_info = &hi;
    dev_->pble_info = &pool;
    ASSERT_EQ(rimo_sc_pf_hmc_init_pble(dev_), RIMO_SUCCESS);
    const size_t blocks = sim::dma_arena().blocks;
    UINT32 first = 0, chunk = 0, idx = 0;
    UINT64 va = 0;
    EXPECT_EQ(rimo_vf_hmc_alloc_pble(dev_, RIMO_PBLE_4K, &first, &va, &chunk), RIMO_ERR_BACKING_PAGE_ERROR);
    ostra_dma_mem page4k{}, page256{};
    ASSERT_EQ(rimo_allocate_dma_mem(dev_->hw, &page4k, 4096, 4096), RIMO_SUCCESS);
    ASSERT_EQ(rimo_allocate_dma_mem(dev_->hw, &page256, 4096, 4096), RIMO_SUCCESS);
    EXPECT_EQ(rimo_vf_hmc_add_bp(dev_, &page4k, RIMO_SD_TYPE_PAGED, RIMO_PBLE_4K, nullptr), RIMO_ERR_BAD_PTR);
    EXPECT_EQ(rimo_vf_hmc_add_bp(dev_, nullptr, RIMO_SD_TYPE_PAGED, RIMO_PBLE_4K, &idx), RIMO_ERR_BAD_PTR);
    ASSERT_EQ(rimo_vf_hmc_add_bp(dev_, &page4k, RIMO_SD_TYPE_PAGED, RIMO_PBLE_4K, &idx), RIMO_SUCCESS);
    EXPECT_EQ(idx, 0u);  // PD 0 of SD 0
    ASSERT_EQ(rimo_vf_hmc_alloc_pble(dev_, RIMO_PBLE_4K, &first, &va, &chunk), RIMO_SUCCESS);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(va, reinterpret_cast<UINT64>(page4k.va));
    EXPECT_EQ(rimo_vf_hmc_alloc_pble(dev_, RIMO_PBLE_4K, &first, &va, &chunk), RIMO_ERR_NO_PBLCHUNKS_AVAILABLE);
    // The 256-byte chunks start after the 4 KB ones (PBLE 512, PD 1): 16 on the page, 256 bytes apart.
    ASSERT_EQ(rimo_vf_hmc_add_bp(dev_, &page256, RIMO_SD_TYPE_PAGED, RIMO_PBLE_256, &idx), RIMO_SUCCESS);
    EXPECT_EQ(idx, 1u);
    EXPECT_EQ(pool.type_info[RIMO_PBLE_256].last_added_chunk, 15u);
    EXPECT_EQ(small[1].start_va, reinterpret_cast<UINT64>(page256.va) + 256);
    EXPECT_EQ(small[15].first_pble_idx, 512u + 15 * 32);
    ASSERT_EQ(rimo_vf_hmc_alloc_pble(dev_, RIMO_PBLE_256, &first, &va, &chunk), RIMO_SUCCESS);
    EXPECT_EQ(chunk, 0u);
    ASSERT_EQ(rimo_vf_hmc_alloc_pble(dev_, RIMO_PBLE_256, &first, &va, &chunk), RIMO_SUCCESS);
    EXPECT_EQ(chunk, 1u);
    EXPECT_EQ(first, 512u + 32);
    // SD 0 is valid: a direct page is refused.
    pool.type_info[RIMO_PBLE_4K].last_added_chunk = 0xFFFFFFFFu;
    EXPECT_EQ(rimo_vf_hmc_add_bp(dev_, &page4k, RIMO_SD_TYPE_DIRECT, RIMO_PBLE_4K, &idx), RIMO_ERR_INVALID_PBLE_INDEX);
    // Releasing frees both pages.
    ASSERT_EQ(rimo_vf_free_pbl_chunk_bp(dev_), RIMO_SUCCESS);
    EXPECT_FALSE(sds[0].valid);
    EXPECT_EQ(sim::dma_arena().blocks, blocks);
    // Function ids of the PF's side.
    EXPECT_EQ(rimo_pf_unconfigure_vf_pble_bp(dev_, 47), RIMO_ERR_INVALID_HMCFN_ID);
    EXPECT_EQ(rimo_pf_unconfigure_vf_pble_bp(dev_, static_cast<UINT8>(dev_->hmc_fn_id + 1)), RIMO_ERR_INVALID_HMCFN_ID);
    EXPECT_EQ(rimo_pf_unconfigure_vf_pble_bp(dev_, 16), RIMO_ERR_BAD_PTR);  // no such VF
    EXPECT_EQ(rimo_pf_configure_vf_bp_for_pbles(dev_, 5, RIMO_SD_TYPE_PAGED, 0, 0x1000), RIMO_ERR_INVALID_HMCFN_ID);
    EXPECT_EQ(rimo_pf_configure_vf_bp_for_pbles(dev_, 16, RIMO_SD_TYPE_PAGED, 0, 0x1000), RIMO_ERR_INVALID_HMCFN_ID);
    dev_->hmc_info = nullptr;
    dev_->pble_info = nullptr;
    ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
    ExpectNothingLeft("after the release");
}
// The resource-profile command: its WQE, register-polled before a CCQ runs and awaited on the CCQ after.
TEST_F(PeTest, ResourceProfileCommandInBothWaits) {
    Load();
    ASSERT_EQ(_VekOstraInitializeProtocolEngineSharedCodeDevice(handle_, TRUE), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraInitializePeControlQueuePair(handle_), VEK_SUCCESS);
    struct Case {
        UINT8 type, vfs;
        BOOLEAN poll_registers;
        const char *logged;
    };
    for (const Case &c : {Case{5, 0x47, TRUE, "pe0 hmc profile 5 vfs 7"}, Case{0xA, 32, FALSE, "pe0 hmc profile 2 vfs 32"}}) {
        SCOPED_TRACE(c.logged);
        if (!c.poll_registers) {
            ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
            ASSERT_EQ(_VekOstraInitializeProtocolEngine(handle_, 0, TRUE), VEK_SUCCESS);
        }
        const UINT32 at = dev_->cqp->sq_ring.head;
        ASSERT_EQ(dev_->cqp_misc_ops->set_hmc_resource_profile(dev_->cqp, 0, c.type, c.vfs, TRUE, c.poll_registers),
                  RIMO_SUCCESS);
        const UINT64 *wqe = dev_->cqp->sq_base[at].qword;
        EXPECT_EQ(wqe[2], (c.type & 7ull) | UINT64{c.vfs & 0x3Fu} << 32);
        EXPECT_EQ((wqe[3] >> 32) & 0x3F, 0x2Du);
        EXPECT_EQ(Log("pe0 hmc profile"), std::vector<std::string>{c.logged});
        EXPECT_TRUE(sim::m502_log_problems(kPort).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort));
        sim::m502_clear_log(kPort);
    }
    ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
    ExpectNothingLeft("after the stop");
}

// The VF backing-page command's WQE, executed and awaited on the CCQ; fields too wide for it are refused.
TEST_F(PeTest, VfPbleBackingPageCommandLayout) {
    Load();
    ASSERT_EQ(_VekOstraInitializeProtocolEngine(handle_, 0, TRUE), VEK_SUCCESS);
    struct Case {
        rimo_manage_vf_pble_info info;
        rimo_status_code status;
        const char *logged;
    };
    const Case cases[] = {
        {{0x123, 0x1A5, 0x2F0, 1, 0x12345007}, RIMO_SUCCESS, "pe0 vf pble pages sd 291 first pd 421 count 752 list 0x12345000 invalidate"},
        {{0xFFF, 0, 1, 0, 0x8000}, RIMO_SUCCESS, "pe0 vf pble pages sd 4095 first pd 0 count 1 list 0x8000"},
        {{0x1000, 0, 1, 0, 0}, RIMO_ERR_PARAM, nullptr},
        {{0, 0x200, 1, 0, 0}, RIMO_ERR_PARAM, nullptr},
        {{0, 0, 0x400, 0, 0}, RIMO_ERR_PARAM, nullptr},
    };
    for (const Case &c : cases) {
        rimo_manage_vf_pble_info info = c.info;
        SCOPED_TRACE(info.sd_index);
        const UINT32 at = dev_->cqp->sq_ring.head;
        ASSERT_EQ(rimo_manage_vf_pble_bp(dev_->cqp, &info, 0x77, TRUE), c.status);
        if (c.status != RIMO_SUCCESS) {
            EXPECT_EQ(dev_->cqp->sq_ring.head, at);
            continue;
        }
        const UINT64 *wqe = dev_->cqp->sq_base[at].qword;
        EXPECT_EQ(wqe[2], UINT64{c.info.pd_entry_cnt} | UINT64{c.info.first_pd_index} << 16 | UINT64{c.info.sd_index} << 32);
        EXPECT_EQ(wqe[4], c.info.pd_pl_pba & ~7ull);
        EXPECT_EQ((wqe[3] >> 32) & 0x3F, 0x10u);
        EXPECT_EQ((wqe[3] >> 62) & 1, UINT64{c.info.inv_pd_ent});
        ASSERT_EQ(rimo_sc_poll_for_cqp_op_done(dev_->cqp, 0x10, nullptr), RIMO_SUCCESS);
        EXPECT_EQ(Log("pe0 vf pble pages").back(), c.logged);
    }
    ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
    ExpectNothingLeft("after the stop");
}

// A VF's cache on the PF: its record in a VF slot, its FPM queried and committed through the PF's CQP (register
// polled before the CCQ runs, on the CCQ after), its counts configured, and pages it supplies installed in its
// PBLE segments and taken out again; the PF's own layout stays as it was.
std::string Hex(UINT64 value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

class VfHmcTest : public PeTest {
  protected:
    static constexpr UINT8 kVfFn = 16;
    static constexpr UINT16 kSlot = 3;
    void AddVf() {
        vf_mem_.assign(RIMO_VF_DEV_ALLOC_SIZE, 0);
        vf_ = reinterpret_cast<rimo_vfdev *>(vf_mem_.data());
        vf_->pf_dev = dev_;
        vf_->pmf_index = kVfFn;
        vf_->iw_vf_idx = kSlot;
        vf_->hmc_info.hmc_obj = reinterpret_cast<rimo_hmc_obj_info *>(vf_ + 1);
        dev_->vf_dev[kSlot] = vf_;
    }
    // The VF's SD array, allocated by its cache set-up, goes with the test's VF record.
    void DropVf() {
        if (vf_ == nullptr) return;
        if (vf_->hmc_info.sd_table.addr != nullptr) {
            ostra_virt_mem mem{vf_->hmc_info.sd_table.addr, 0};
            rimo_free_virt_mem(dev_->hw, &mem);
        }
        dev_->vf_dev[kSlot] = nullptr;
        vf_ = nullptr;
    }
    rimo_hmc_info &Vf() { return vf_->hmc_info; }
    std::vector<unsigned char> vf_mem_;
    rimo_vfdev *vf_ = nullptr;
};

TEST_F(VfHmcTest, VfCacheQueriedCommittedAndConfiguredBesideThePfs) {
    Load();
    // Function ids: 15 is neither the PF's nor a VF's; 48 is past them; 17 has no VF record.
    ASSERT_EQ(_VekOstraInitializeProtocolEngineSharedCodeDevice(handle_, TRUE), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraInitializePeControlQueuePair(handle_), VEK_SUCCESS);
    AddVf();
    EXPECT_EQ(rimo_pf_init_vfhmc(dev_, 15, nullptr), RIMO_ERR_INVALID_HMCFN_ID);
    EXPECT_EQ(rimo_pf_init_vfhmc(dev_, 48, nullptr), RIMO_ERR_INVALID_HMCFN_ID);
    EXPECT_EQ(rimo_sc_init_iw_hmc(dev_, 15), RIMO_ERR_INVALID_HMCFN_ID);
    EXPECT_EQ(rimo_sc_init_iw_hmc(dev_, 17), RIMO_ERR_BAD_PTR);
    EXPECT_EQ(rimo_sc_configure_iw_fpm(dev_, 17), RIMO_ERR_BAD_PTR);
    EXPECT_EQ(rimo_sc_configure_iw_fpm(dev_, kVfFn), RIMO_ERR_BAD_PTR);  // not set up yet: no signature

    // Before the CCQ: query and commit of the VF's maxima, polled on the registers, into a buffer of its slot.
    ASSERT_EQ(rimo_pf_init_vfhmc(dev_, kVfFn, nullptr), RIMO_SUCCESS);
    EXPECT_EQ(Log("pe0 fpm query fn 16:"), std::vector<std::string>{"pe0 fpm query fn 16: max sds 64"});
    EXPECT_EQ(Log("pe0 fpm commit fn 16:"),
              std::vector<std::string>{"pe0 fpm commit fn 16: qp 16384 cq 32768 srq 0 hte 65536 arp 16 apbvt 1 mr 65536 "
                                       "xf 32768 xffl 512 q1 65536 q1fl 1024 timer 512 fsimc 0 fsiav 0 pble 1048576"});
    EXPECT_NE(dev_->vf_fpm_query_buf[kSlot].va, nullptr);
    EXPECT_EQ(vf_->fpm_query_buf, dev_->vf_fpm_query_buf[kSlot].va);
    EXPECT_EQ(Vf().signature, RIMO_HMC_INFO_SIGNATURE);
    EXPECT_EQ(Vf().hmc_fn_id, kVfFn);
    EXPECT_EQ(Vf().sd_table.sd_cnt, 64u);
    ASSERT_NE(Vf().sd_table.sd_entry, nullptr);
    const rimo_hmc_obj_info *obj = Vf().hmc_obj;
    EXPECT_EQ(obj[RIMO_HMC_IW_QP].max_cnt, 16384u);
    EXPECT_EQ(obj[RIMO_HMC_IW_QP].cnt, 16384u);
    EXPECT_EQ(obj[RIMO_HMC_IW_QP].size, 512u);
    EXPECT_EQ(obj[RIMO_HMC_IW_CQ].base, 16384u * 512);  // the committed layout's bases
    EXPECT_EQ(obj[RIMO_HMC_IW_APBVT_ENTRY].size, 8192u);
    EXPECT_EQ(obj[RIMO_HMC_IW_APBVT_ENTRY].max_cnt, 1u);
    EXPECT_EQ(obj[RIMO_HMC_IW_XFFL].size, 4u);
    EXPECT_EQ(obj[RIMO_HMC_IW_Q1FL].size, 4u);
    EXPECT_EQ(obj[RIMO_HMC_IW_PBLE_TYPE].size, 8u);
    const rimo_hmc_sd_entry *sd_array = Vf().sd_table.sd_entry;
    ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
    // The stop gave back the VF's FPM buffer and cleared the record's pointer to it.
    EXPECT_EQ(dev_->vf_fpm_query_buf[kSlot].va, nullptr);
    EXPECT_EQ(vf_->fpm_query_buf, nullptr);

    // With the engine running: the same on the CCQ, the counts given, then the VF's configure on the CCQ.
    ASSERT_EQ(_VekOstraInitializeProtocolEngine(handle_, 0, TRUE), VEK_SUCCESS);
    sim::m502_clear_log(kPort);
    UINT32 counts[RIMO_HMC_IW_MAX] = {8, 16, 0, 32, 4, 1, 64, 16, 1, 256, 4, 64, 0, 0, 2048};
    ASSERT_EQ(rimo_pf_init_vfhmc(dev_, kVfFn, counts), RIMO_SUCCESS);
    EXPECT_EQ(Vf().sd_table.sd_entry, sd_array);  // kept, not allocated again
    for (UINT32 t = 0; t < RIMO_HMC_IW_MAX; ++t) EXPECT_EQ(obj[t].cnt, counts[t]) << t;
    ASSERT_EQ(rimo_sc_configure_iw_fpm(dev_, kVfFn), RIMO_SUCCESS);
    EXPECT_EQ(Log("pe0 fpm commit fn 16:").back(),
              "pe0 fpm commit fn 16: qp 8 cq 16 srq 0 hte 32 arp 4 apbvt 1 mr 64 xf 16 xffl 1 q1 256 q1fl 4 timer 64 "
              "fsimc 0 fsiav 0 pble 2048");
    EXPECT_EQ(obj[RIMO_HMC_IW_CQ].base, 8u * 512);
    EXPECT_EQ(obj[RIMO_HMC_IW_HTE].base, 8u * 512 + 16 * 64);
    // Register-polled or CCQ-awaited, each command was waited for where it completed.
    const std::vector<std::string> ops = Ops();
    EXPECT_EQ(ops, (std::vector<std::string>{"0x20", "0x21", "0x21"}));
    // The PF's own layout is untouched: its table, and the model's checks of its objects.
    EXPECT_EQ(dev_->hmc_info->hmc_obj[RIMO_HMC_IW_QP].cnt, 128u);
    UINT8 mac[6] = {0x02, 0, 0, 0, 0, 1};
    EXPECT_EQ(_VekOstraManagePeArpTable(handle_, mac, 15), VEK_SUCCESS);
    EXPECT_EQ(_VekOstraManagePeArpTable(handle_, nullptr, 15), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
    DropVf();
    ExpectNothingLeft("after the stop");
}

TEST_F(VfHmcTest, PagesAVfSuppliesAreInstalledAndTakenOut) {
    Load();
    ASSERT_EQ(_VekOstraInitializeProtocolEngine(handle_, 0, TRUE), VEK_SUCCESS);
    AddVf();
    ASSERT_EQ(rimo_pf_init_vfhmc(dev_, kVfFn, nullptr), RIMO_SUCCESS);
    const UINT32 pble_sd = static_cast<UINT32>(Vf().hmc_obj[RIMO_HMC_IW_PBLE_TYPE].base >> 21);
    const UINT32 paged_sd = pble_sd + 1, direct_sd = pble_sd + 2;
    ASSERT_LT(direct_sd, Vf().sd_table.sd_cnt);
    ostra_dma_mem page{};
    ASSERT_EQ(rimo_allocate_dma_mem(dev_->hw, &page, 4096, 4096), RIMO_SUCCESS);
    const size_t pf_sds = sim::m502_pe_valid_sds(kPort);
    sim::m502_clear_log(kPort);

    // A page for PD 7 of a paged SD: the SD gets its PD page, programmed for the VF; the PD entry holds the page.
    ASSERT_EQ(rimo_pf_configure_vf_bp_for_pbles(dev_, kVfFn, RIMO_SD_TYPE_PAGED, paged_sd * 512 + 7, page.pa),
              RIMO_SUCCESS);
    const rimo_hmc_sd_entry &paged = Vf().sd_table.sd_entry[paged_sd];
    EXPECT_TRUE(paged.valid);
    EXPECT_EQ(paged.entry_type, RIMO_SD_TYPE_PAGED);
    EXPECT_EQ(paged.u.pd_table.ref_cnt, 1u);
    EXPECT_EQ(static_cast<const UINT64 *>(paged.u.pd_table.pd_page_addr.va)[7], page.pa | 1);
    EXPECT_EQ(Log("pe0 fn 16 sd"), std::vector<std::string>{"pe0 fn 16 sd " + std::to_string(paged_sd) + " paged " +
                                                            Hex(paged.u.pd_table.pd_page_addr.pa)});
    // The same PD again is refused; a second PD of the SD needs no new segment.
    EXPECT_EQ(rimo_pf_configure_vf_bp_for_pbles(dev_, kVfFn, RIMO_SD_TYPE_PAGED, paged_sd * 512 + 7, page.pa),
              RIMO_ERR_INVALID_PAGE_DESC_INDEX);
    ASSERT_EQ(rimo_pf_configure_vf_bp_for_pbles(dev_, kVfFn, RIMO_SD_TYPE_PAGED, paged_sd * 512 + 8, page.pa + 0),
              RIMO_SUCCESS);
    EXPECT_EQ(Log("pe0 fn 16 sd").size(), 1u);
    // A direct SD the device refuses (a 4 KB page where it needs 2 MB; no larger block is to be had): the record
    // does not keep it.
    EXPECT_NE(rimo_pf_configure_vf_bp_for_pbles(dev_, kVfFn, RIMO_SD_TYPE_DIRECT, direct_sd, page.pa), RIMO_SUCCESS);
    EXPECT_FALSE(Vf().sd_table.sd_entry[direct_sd].valid);
    EXPECT_EQ(Vf().sd_table.ref_cnt, 1u);
    EXPECT_EQ(sim::m502_pe_valid_sds(kPort), pf_sds + 1);
    sim::m502_clear_log(kPort);  // the model's note of the refused page

    // Taken out: each SD cleared for the VF, the paged one's PDs invalidated on the VF's register and its PD page
    // freed; the pages the VF supplied stay its own.
    const size_t blocks = sim::dma_arena().blocks;
    ASSERT_EQ(rimo_pf_unconfigure_vf_pble_bp(dev_, kVfFn), RIMO_SUCCESS);
    EXPECT_EQ(Log("pe0 fn 16 sd"),
              (std::vector<std::string>{"pe0 fn 16 sd " + std::to_string(paged_sd) + " cleared",
                                        "pe0 fn 16 sd " + std::to_string(paged_sd) + " pd 7 invalidated",
                                        "pe0 fn 16 sd " + std::to_string(paged_sd) + " pd 8 invalidated"}));
    EXPECT_FALSE(Vf().sd_table.sd_entry[paged_sd].valid);
    EXPECT_EQ(Vf().sd_table.ref_cnt, 0u);
    EXPECT_EQ(sim::dma_arena().blocks, blocks - 1);
    EXPECT_EQ(sim::m502_pe_valid_sds(kPort), pf_sds);
    rimo_free_dma_mem(dev_->hw, &page);
    ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
    DropVf();
    ExpectNothingLeft("after the stop");
    Close();

    // A paged SD the device refuses (segment updates failing; programmed on the registers, no CCQ yet): its PD
    // page goes again and the record does not keep it.
    Load(R"("sd_update_fails": true)");
    ASSERT_EQ(_VekOstraInitializeProtocolEngineSharedCodeDevice(handle_, TRUE), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraInitializePeControlQueuePair(handle_), VEK_SUCCESS);
    AddVf();
    ASSERT_EQ(rimo_pf_init_vfhmc(dev_, kVfFn, nullptr), RIMO_SUCCESS);
    ASSERT_EQ(rimo_allocate_dma_mem(dev_->hw, &page, 4096, 4096), RIMO_SUCCESS);
    const size_t blocks_before = sim::dma_arena().blocks;
    EXPECT_NE(rimo_pf_configure_vf_bp_for_pbles(dev_, kVfFn, RIMO_SD_TYPE_PAGED, paged_sd * 512, page.pa), RIMO_SUCCESS);
    EXPECT_FALSE(Vf().sd_table.sd_entry[paged_sd].valid);
    EXPECT_EQ(Vf().sd_table.ref_cnt, 0u);
    EXPECT_EQ(sim::dma_arena().blocks, blocks_before);
    rimo_free_dma_mem(dev_->hw, &page);
    ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
    DropVf();
    ExpectNothingLeft("after the refused segment");
}

// ---- A VF's object ranges through the virtual channel ------------------------------------------------------------

// What the PF sent back, message by message.
std::vector<std::vector<UINT8>> g_sent;
rimo_status_code KeepAnswer(rimo_sc_dev *, UINT32, UINT8 *msg, UINT16 len) {
    g_sent.emplace_back(msg, msg + len);
    return RIMO_SUCCESS;
}
INT16 AnswerResult(const std::vector<UINT8> &answer) {
    rimo_virtchnl_resp_buf resp{};
    std::memcpy(&resp, answer.data(), RIMO_VCHNL_HEADER);
    return resp.iw_op_ret_code;
}

class VfChannelTest : public VfHmcTest {
  protected:
    void TearDown() override {
        g_sent.clear();
        VfHmcTest::TearDown();
    }
    // One request of `op` from VF `vf_id`, with a range for the add and delete operations.
    rimo_status_code Send(UINT32 vf_id, UINT16 op, UINT16 type = 0, UINT32 start = 0, UINT32 count = 0) {
        const bool ranged = op == RIMO_VCHNL_OP_ADD_HMC_OBJ_RANGE || op == RIMO_VCHNL_OP_DEL_HMC_OBJ_RANGE;
        const UINT16 length = ranged ? RIMO_VCHNL_LEN_RANGE : RIMO_VCHNL_LEN_NO_DATA;
        std::vector<UINT8> msg(length, 0);
        const rimo_virtchnl_op_buf header{op, 0, length, 0, 0x5150, {0}};
        std::memcpy(msg.data(), &header, RIMO_VCHNL_HEADER);
        const rimo_virtchnl_hmc_obj_range range{type, 0, start, count};
        if (ranged) std::memcpy(msg.data() + RIMO_VCHNL_HEADER, &range, sizeof range);
        return rimo_vchnl_recv_pf(dev_, vf_id, msg.data(), length);
    }
    // The add or delete `op` as the PF's worker runs it for `vf`: the request, then the callback; its answer.
    INT16 Range(rimo_vfdev *vf, UINT16 op, UINT16 type, UINT32 start, UINT32 count) {
        const size_t sent = g_sent.size();
        EXPECT_EQ(Send(vf->vf_id, op, type, start, count), RIMO_SUCCESS);
        EXPECT_EQ(vf->msg_count, 1u);
        EXPECT_EQ(g_sent.size(), sent);  // the worker answers
        (op == RIMO_VCHNL_OP_ADD_HMC_OBJ_RANGE ? pf_add_hmc_obj_callback : pf_del_hmc_obj_callback)(vf);
        EXPECT_EQ(vf->msg_count, 0u);
        if (g_sent.size() != sent + 1) {
            ADD_FAILURE() << "no answer";
            return 1;
        }
        EXPECT_EQ(g_sent.back().size(), RIMO_VCHNL_LEN_NO_DATA);
        return AnswerResult(g_sent.back());
    }
    // The VF record the channel made, with the segment array its cache set-up allocated.
    void DropChannelVf(rimo_vfdev *vf) {
        if (vf->hmc_info.sd_table.addr != nullptr) {
            ostra_virt_mem mem{vf->hmc_info.sd_table.addr, 0};
            rimo_free_virt_mem(dev_->hw, &mem);
        }
        dev_->vf_dev[vf->iw_vf_idx] = nullptr;
        ostra_virt_mem record = vf->hmc_info_mem;
        rimo_free_virt_mem(dev_->hw, &record);
    }
};

TEST_F(VfChannelTest, RangesAreCreatedAndDeletedInTheVfsCache) {
    Load();
    ASSERT_EQ(_VekOstraInitializeProtocolEngine(handle_, 0, TRUE), VEK_SUCCESS);
    dev_->vchnl_if.vchnl_send = KeepAnswer;
    ASSERT_EQ(Send(7, RIMO_VCHNL_OP_GET_HMC_FCN), RIMO_SUCCESS);
    rimo_vfdev *vf = dev_->vf_dev[0];
    ASSERT_NE(vf, nullptr);
    rimo_ccq_cqe_info done{};
    done.op_ret_val = 15;  // not a VF's function
    pf_cqp_get_hmc_fcn_callback(dev_, vf, &done);
    ASSERT_EQ(g_sent.size(), 1u);

    // Nothing to delete before the first range; a cache that cannot be set up refuses the add.
    EXPECT_EQ(Range(vf, RIMO_VCHNL_OP_DEL_HMC_OBJ_RANGE, RIMO_HMC_IW_QP, 0, 4), RIMO_SUCCESS);
    EXPECT_EQ(Range(vf, RIMO_VCHNL_OP_ADD_HMC_OBJ_RANGE, RIMO_HMC_IW_QP, 0, 4), RIMO_ERR_INVALID_HMCFN_ID);
    EXPECT_FALSE(vf->pf_hmc_initialized);
    EXPECT_TRUE(Log("pe0 fn").empty());

    // The first range sets up the VF's cache at its maxima. A QP range takes a direct segment, whose 2 MB block is
    // more than the platform hands out at once: refused as no memory, nothing kept or programmed.
    vf->pmf_index = kVfFn;
    EXPECT_EQ(Range(vf, RIMO_VCHNL_OP_ADD_HMC_OBJ_RANGE, RIMO_HMC_IW_QP, 0, 4), RIMO_ERR_NO_MEMORY);
    EXPECT_TRUE(vf->pf_hmc_initialized);
    EXPECT_EQ(Log("pe0 fpm commit fn 16:").size(), 1u);
    const rimo_hmc_obj_info *obj = vf->hmc_info.hmc_obj;
    EXPECT_EQ(obj[RIMO_HMC_IW_QP].cnt, obj[RIMO_HMC_IW_QP].max_cnt);
    EXPECT_EQ(vf->hmc_info.sd_table.ref_cnt, 0u);
    EXPECT_TRUE(Log("pe0 fn 16 sd").empty());

    // PBLEs take a paged segment, programmed for the VF; the VF's count is the range it asked for, and a range past
    // it is refused with the create's result.
    const UINT32 pble_sd = static_cast<UINT32>(obj[RIMO_HMC_IW_PBLE_TYPE].base >> 21);
    EXPECT_EQ(Range(vf, RIMO_VCHNL_OP_ADD_HMC_OBJ_RANGE, RIMO_HMC_IW_PBLE_TYPE, 0, 512), RIMO_SUCCESS);
    EXPECT_EQ(Log("pe0 fpm commit fn 16:").size(), 1u);  // set up once
    EXPECT_EQ(obj[RIMO_HMC_IW_PBLE_TYPE].cnt, 512u);
    const rimo_hmc_sd_entry &pble = vf->hmc_info.sd_table.sd_entry[pble_sd];
    ASSERT_TRUE(pble.valid);
    EXPECT_EQ(pble.entry_type, RIMO_SD_TYPE_PAGED);
    EXPECT_EQ(Log("pe0 fn 16 sd"), std::vector<std::string>{"pe0 fn 16 sd " + std::to_string(pble_sd) + " paged " +
                                                            Hex(pble.u.pd_table.pd_page_addr.pa)});
    EXPECT_EQ(Range(vf, RIMO_VCHNL_OP_ADD_HMC_OBJ_RANGE, RIMO_HMC_IW_PBLE_TYPE, 512, 1), RIMO_ERR_INVALID_HMC_OBJ_INDEX);
    EXPECT_EQ(Range(vf, RIMO_VCHNL_OP_ADD_HMC_OBJ_RANGE, RIMO_HMC_IW_MAX, 0, 1), RIMO_ERR_INVALID_HMC_OBJ_INDEX);

    // Deleted: the segment cleared in the device before its page is freed.
    sim::m502_clear_log(kPort);
    EXPECT_EQ(Range(vf, RIMO_VCHNL_OP_DEL_HMC_OBJ_RANGE, RIMO_HMC_IW_PBLE_TYPE, 0, 512), RIMO_SUCCESS);
    EXPECT_EQ(Log("pe0 fn 16 sd"), std::vector<std::string>{"pe0 fn 16 sd " + std::to_string(pble_sd) + " cleared"});
    EXPECT_FALSE(pble.valid);
    EXPECT_EQ(vf->hmc_info.sd_table.ref_cnt, 0u);
    EXPECT_TRUE(sim::m502_log_problems(kPort).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort));

    ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
    DropChannelVf(vf);
    ExpectNothingLeft("after the stop");
}

// The device's table leaves the VF cache's set-up to the channel, which calls it by name.
TEST(RimoHmcOps, TheVfSlotsAreEmpty) {
    EXPECT_EQ(iw_hmc_ops.pf_init_vfhmc, nullptr);
    EXPECT_EQ(iw_hmc_ops.vf_configure_vffpm, nullptr);
}

}  // namespace

}  // namespace module5_ostra_pe_test
