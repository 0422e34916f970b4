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
#include <memory>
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
    // The largest element counts pass the check (their rings may find no room: then 0xC5DA0002, nothing kept).
    ASSERT_EQ(_VekOstraInitializeProtocolEngine(handle_, 0, TRUE), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraDestroyPeAsynchronousEventQueue(handle_), VEK_SUCCESS);
    ASSERT_EQ(_VekOstraDestroyPeControlCompletionEventQueue(handle_), VEK_SUCCESS);
    for (const VEK_STATUS status : {_VekOstraInitializePeControlCompletionEventQueue(handle_, 0x1FFFF),
                                    _VekOstraInitializePeAsynchronousEventQueue(handle_, 0x7FFFF)})
        EXPECT_TRUE(status == VEK_SUCCESS || status == 0xC5DA0002u) << std::hex << status;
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
}  // namespace

}  // namespace module5_ostra_pe_test
