// The RDMA protocol engine's start and stop on a simulated m503 function opened through module 5, and the
// basic engine test of the 40 Gb back end: the order of the engine's commands in the model's log, the segments
// and pages the start programs and the stop clears, the VSI registers put back, every start step failing in turn
// (engine errors, refused FPM queries and segment updates, memory running out) with nothing left in the model or
// in memory, and the steps called alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "m502.h"
#include "module5.h"
#include "ostra_d.h"
#include "pci.h"
#include "platform.h"
#include "rimo.h"
#include "simapi.h"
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

class PeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = (std::filesystem::temp_directory_path() / ("ostra-pe-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        nvm_ = dir_ + "/nvm.bin";
        const std::vector<uint16_t> image = sim::m502_shadow_ram();
        std::ofstream(nvm_, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
    }
    void TearDown() override {
        Close();
        sim::load_default_machine();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    void Close() {
        if (list_ != nullptr) ToskFreeAdapterList(&list_);
        list_ = nullptr;
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters)
            if (entry != nullptr) VekReleaseAdapter(entry);
        VekDisableMapMemoryToUserSpace();
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
        handle_ = nullptr;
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
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        Global_CanMapUserSpace = FALSE;
        Global_DevMemFilePtr = 0;
        _VekClearMemoryTables();
        _VekClearAdapterTable();
        ASSERT_EQ(VekConnectToDriver(), VEK_SUCCESS);
        Global_CanMapUserSpace = VekCanMapMemoryToUserSpace();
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

    std::string dir_, nvm_;
    VEK_ADAPTER_HANDLE handle_ = nullptr;
    rimo_sc_dev *dev_ = nullptr;
    size_t blocks_ = 0;
    TOSK_ADAPTER_NODE *list_ = nullptr;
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
    Load("", "", 0x60000000, true, R"("dma_memory": "0x6000000", )");  // room for the largest event queues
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
    // The largest event queues are accepted on a running engine.
    ASSERT_EQ(_VekOstraInitializeProtocolEngine(handle_, 0, TRUE), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraDestroyPeAsynchronousEventQueue(handle_), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraDestroyPeControlCompletionEventQueue(handle_), VEK_SUCCESS);
    EXPECT_EQ(_VekOstraInitializePeControlCompletionEventQueue(handle_, 0x1FFFF), VEK_SUCCESS);
    EXPECT_EQ(_VekOstraInitializePeAsynchronousEventQueue(handle_, 0x7FFFF), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraReleaseProtocolEngine(handle_), VEK_SUCCESS);
    ExpectNothingLeft("after the stop");
}

// ---- The basic engine test ---------------------------------------------------------------------------------------

class PeBasicTest : public PeTest {
  protected:
    TOSK_ADAPTER_NODE *Node() {
        EXPECT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
        TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(list_, 0);
        EXPECT_NE(node, nullptr);
        EXPECT_EQ(ToskInitializeAdapter(0x60000000, node), VEK_SUCCESS);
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

TEST_F(PeBasicTest, TestIdSixtyTwoRunsTheEngineThroughSlotNinetyNine) {
    LoadNode();
    TOSK_ADAPTER_NODE *node = Node();
    EXPECT_EQ(reinterpret_cast<void *>(node->FunctionTable.ToskFuncPreconfiguredPeBasicTest),
              reinterpret_cast<void *>(_ToskOstraPreconfiguredPeBasicTest));
    EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 62, nullptr, nullptr, nullptr), VEK_SUCCESS);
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
    EXPECT_EQ(Reg(kRdmaCtrl), 0u);
    EXPECT_EQ(Reg(kLoopback), 0u);
}

TEST_F(PeBasicTest, EveryFailureStopsTheEngine) {
    struct Case {
        const char *faults;
        bool rdma;
        const char *what;
    };
    for (const Case &c : {Case{"", false, "no engine"}, Case{R"("pe_disabled": true)", true, "disabled"},
                          Case{R"("no_lan_mac": true)", true, "no MAC address"},
                          Case{R"("cqp_error": "0x0F:0xC101:1")", true, "ARP refused"},
                          Case{R"("cqp_error": "0x19:0xC101:1")", true, "no AEQ"}}) {
        SCOPED_TRACE(c.what);
        LoadNode(c.faults, c.rdma);
        TOSK_ADAPTER_NODE *node = Node();
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 62, nullptr, nullptr, nullptr), kCouldNotInitialize);
        ExpectNothingLeft("after the test");
        Close();
    }
    // A node without an adapter.
    TOSK_ADAPTER_NODE empty{};
    EXPECT_EQ(_ToskOstraPreconfiguredPeBasicTest(&empty), 0xC5DA2001u);
}

TEST(OstraBackEnd, OnlyTheEngineTestIsStoredTheOtherRowsArePending) {
    UINT32 count = 0;
    const TOSK_PENDING_SLOT *pending = _ToskOstraPendingSlots(&count);
    EXPECT_EQ(count, 66u);
    for (UINT32 i = 0; i < count; ++i) EXPECT_NE(pending[i].Slot, 99u) << pending[i].Function;
    OSTRA_DIAG_FACTS facts{0x50003, 0x5D41};
    TOSK_SLOT_CHOICE choices[TOSK_SLOT_COUNT];
    _ToskOstraChooseSlots(&facts, choices);
    for (UINT32 slot = TOSK_FIRST_SLOT; slot < TOSK_FIRST_SLOT + TOSK_SLOT_COUNT; ++slot) {
        const TOSK_SLOT_CHOICE &choice = choices[slot - TOSK_FIRST_SLOT];
        EXPECT_EQ(choice.Function != nullptr, slot == 99) << slot;
    }
    EXPECT_EQ(choices[44 - TOSK_FIRST_SLOT].Name, nullptr);  // the cable grade only on its devices
    facts.DeviceId = 0x5C2A;
    _ToskOstraChooseSlots(&facts, choices);
    EXPECT_STREQ(choices[44 - TOSK_FIRST_SLOT].Name, "_ToskOstraGetCableQualityAq");
}

}  // namespace

}  // namespace module5_ostra_pe_test
