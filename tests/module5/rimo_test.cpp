// The RDMA device library on the protocol engine of a simulated m503 function opened through module 5: device
// set-up, the control queue pair's life, every command's WQE against its layout, completions on the CCQ across
// polarity flips, the command queue, the statistics counters in both register access modes, and the virtual
// channel between two devices. Expected bits are written from the command layouts, not taken from the builders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "m502.h"
#include "module5.h"
#include "pci.h"
#include "platform.h"
#include "rimo.h"
#include "simapi.h"
#include "simcard.h"
#include "vekcodes.h"
#include "vekgeneric.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"

namespace module5_rimo_test {

namespace {

// The same function is opened by numbers in Load as _VekMakePciLocation(0, 0x0A, 0, 0), so a
// change to this string has to be made there too, and in the machine text of the last test.
constexpr const char *kPort = "0000:0a:00.0";
constexpr UINT64 V = 1ull << 63;  // the valid bit of a first pass
// Places an operation code at bit 32 of the header, which is qword 3 of a WQE. Op(0x24) is
// 0x2400000000, and the tests that read a code back shift by 32 and mask with 0x3F.
constexpr UINT64 Op(UINT64 code) { return code << 32; }

class RimoTest : public ::testing::Test {
  protected:
    // The directory carries the process id, so test processes running side by side do not
    // overwrite each other's NVM image. The image is a vector of 16-bit words written as raw
    // bytes, hence twice its size.
    void SetUp() override {
        dir_ = (std::filesystem::temp_directory_path() / ("rimo-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        nvm_ = dir_ + "/nvm.bin";
        const std::vector<uint16_t> image = sim::m502_shadow_ram();
        std::ofstream(nvm_, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
    }
    void TearDown() override {
        if (dev_ != nullptr) {
            // These records appear when the device answers a virtual function's request. The loop
            // variable is a reference to the pointer so that clearing it empties the slot in the
            // device itself.
            for (rimo_vfdev *&vf : dev_->vf_dev) {
                if (vf == nullptr) continue;
                // The memory descriptor is copied out first, so the free works on a local and not
                // on a field reached through the record.
                ostra_virt_mem mem = vf->hmc_info_mem;
                rimo_free_virt_mem(dev_->hw, &mem);
                vf = nullptr;
            }
        }
        // DMA memory goes back through dev_->hw, so this has to run before the adapters are
        // released. dev_ is set whenever dma_ has an entry, because Dma() itself needs dev_->hw,
        // and an allocation that left no address is skipped.
        for (ostra_dma_mem &mem : dma_)
            if (mem.va != nullptr) rimo_free_dma_mem(dev_->hw, &mem);
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters)
            if (entry != nullptr) VekReleaseAdapter(entry);
        // From here on process-wide state is put back: the user space mapping, the device file
        // descriptor, the memory tables and the simulated machine. Without it the next test in
        // this process would start from this test's machine.
        VekDisableMapMemoryToUserSpace();
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
        sim::load_default_machine();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        // The members are cleared because TearDown can run more than once on one fixture object:
        // the doorbell test calls it inside its loop and gtest calls it again at the end. The
        // second run then finds nothing to free.
        dev_ = nullptr;
        handle_ = nullptr;
        dma_.clear();
    }

    // One m503 function with its protocol engine; `faults` and `extra` are bodies of the function's "faults"
    // object and further keys.
    void Load(const std::string &faults = "", const std::string &extra = "", UINT32 flags = 0x60000000) {
        // The optional parts bring their own leading comma, so an empty argument adds nothing and
        // the text stays valid JSON. Load("\"pe_doorbell\": 1") ends the object with "rdma": true,
        // "faults": {"pe_doorbell": 1}}.
        const std::string function = std::string(R"({"location": ")") + kPort +
                                     R"(", "vendor": "0xC41A", "device": "0x5D41", "model": "m503", "nvm": ")" + nvm_ +
                                     R"(", "bars": [{"type": "mem32", "size": "0x1000000"}, {"type": "mem32", "size": "0x8000"}],)" +
                                     R"( "rdma": true)" + (faults.empty() ? "" : ", \"faults\": {" + faults + "}") +
                                     (extra.empty() ? "" : ", " + extra) + "}";
        sim::load_machine("{\"functions\": [" + function + "]}");
        // Held mapped in either run: these cases read and write the engine's contexts, rings and tables in DMA memory
        // through the process's pointers to check them field by field; the engine's calls through driver requests
        // run in the parametrised modes of ostra_pe_test.cpp and ostra_iwarp_test.cpp.
        ConnectFreshMapped();
        ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &handle_, flags), VEK_SUCCESS);
        // The device record belongs to the adapter behind handle_. The fixture only borrows it,
        // and the pointer must not be used after VekReleaseAdapter.
        dev_ = _VekOstraInterface(handle_)->PeShared;
        // Baseline of live DMA blocks once the adapter is open. A test can compare against it to
        // show that a failed start gave back what it allocated.
        blocks_ = sim::dma_arena().blocks;
    }

    // Sets the device up as a physical function. Only the virtual channel tests pass a send
    // function; with the default null, a test has no way to answer a virtual function. The status
    // is returned unchecked because some callers expect a refusal.
    rimo_status_code InitDevice(rimo_status_code (*send)(rimo_sc_dev *, UINT32, UINT8 *, UINT16) = nullptr) {
        rimo_device_init_info info{};
        info.hw = dev_->hw;
        info.bar0 = handle_->RegisterSet;
        info.hmc_fn_id = _VekOstraShared(handle_)->pf_id;
        info.is_pf = TRUE;
        info.vchnl_send = send;
        return rimo_device_init(dev_, &info);
    }

    // The descriptor is created inside dma_ before the allocation fills it, so TearDown finds it
    // whatever happens later in the test. EXPECT is used because gtest's ASSERT macros cannot
    // appear in a function that returns a value.
    ostra_dma_mem &Dma(UINT64 size, UINT32 alignment) {
        dma_.emplace_back();
        EXPECT_EQ(rimo_allocate_dma_mem(dev_->hw, &dma_.back(), size, alignment), RIMO_SUCCESS);
        return dma_.back();
    }

    // The CQP of `size` WQEs set up and started, as the engine's start does it.
    rimo_status_code StartCqp(UINT32 size, UINT16 *major = nullptr, UINT16 *minor = nullptr) {
        // A WQE is 64 bytes, so a CQP of 4 needs 256 bytes and one of 64 needs 4096. The host
        // context is one block of eight qwords.
        ostra_dma_mem &sq = Dma(UINT64{size} * 64, 128);
        ostra_dma_mem &ctx = Dma(64, 128);
        // One slot for each WQE, kept in a member so the storage outlives this call. It has to be
        // sized before data() is taken below, since assign may move the buffer.
        scratch_.assign(size, 0);
        // The record is reset in place and keeps its address. That matters because the host
        // context carries the address of cqp_, and completions lead back to it.
        cqp_ = rimo_sc_cqp{};
        rimo_cqp_init_info info{};
        info.dev = dev_;
        info.sq = static_cast<rimo_cqp_wqe *>(sq.va);
        info.sq_pa = sq.pa;
        info.host_ctx = static_cast<UINT64 *>(ctx.va);
        info.host_ctx_pa = ctx.pa;
        info.scratch_array = scratch_.data();
        info.sq_size = size;
        // Init is expected to succeed with the values given here, so it is checked on the spot.
        // The status of create is handed back instead, since the timeout test wants to see it
        // fail.
        EXPECT_EQ(dev_->cqp_ops->cqp_init(&cqp_, &info), RIMO_SUCCESS);
        UINT16 maj = 0xFFFF, min = 0xFFFF;
        const rimo_status_code ret = dev_->cqp_ops->cqp_create(&cqp_, FALSE, major ? major : &maj, minor ? minor : &min);
        return ret;
    }

    // Needs a started CQP, because creating the CCQ posts a command on it. As in StartCqp, ccq_ is
    // reset in place so that its address stays valid for event queue entries that refer to it.
    rimo_status_code StartCcq(UINT32 entries) {
        ostra_dma_mem &ring = Dma(UINT64{entries} * 64, 128);
        ostra_dma_mem &shadow = Dma(64, 128);
        ccq_ = rimo_sc_cq{};
        rimo_ccq_init_info info{};
        info.dev = dev_;
        info.cq_base = static_cast<rimo_ccqe *>(ring.va);
        info.cq_pa = ring.pa;
        info.shadow_area = static_cast<UINT64 *>(shadow.va);
        info.shadow_area_pa = shadow.pa;
        info.num_elem = entries;
        info.avoid_mem_cflct = TRUE;
        info.pbl_chunk_size = 1;
        EXPECT_EQ(dev_->ccq_ops->ccq_init(&ccq_, &info), RIMO_SUCCESS);
        return dev_->ccq_ops->ccq_create(&ccq_, 0, TRUE, TRUE);
    }

    // The order is fixed: the CQP needs an initialised device and the CCQ needs a running CQP.
    // Afterwards one slot of each ring has already been used by the CCQ's create command and its
    // completion, so both heads stand at 1.
    void Ready(UINT32 cqp = 4, UINT32 ccq = 4) {
        ASSERT_EQ(InitDevice(), RIMO_SUCCESS);
        ASSERT_EQ(StartCqp(cqp), RIMO_SUCCESS);
        ASSERT_EQ(StartCcq(ccq), RIMO_SUCCESS);
    }

    // Takes a copy of all 64 bytes, so a test can compare a whole WQE at once, including the
    // qwords that must stay 0. The index is a ring position and must be below the size given to
    // StartCqp.
    std::vector<UINT64> Wqe(UINT32 index) const {
        std::vector<UINT64> words(8);
        std::memcpy(words.data(), &cqp_.sq_base[index], 64);
        return words;
    }
    // Reads the simulated function's BAR 0 directly, without going through the adapter handle, so
    // the result is the model's state and not the library's view of it.
    UINT32 Reg(UINT32 offset) const { return sim::register_peek(kPort, 0, offset); }
    // rfind with position 0 can match only at the start of the line, which makes this a prefix
    // test. The order of the log is kept, and the CQP create test relies on that.
    std::vector<std::string> Log(const std::string &prefix) const {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m502_log(kPort))
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        return lines;
    }

    std::string dir_, nvm_;
    VEK_ADAPTER_HANDLE handle_ = nullptr;
    // Borrowed from the adapter, null until Load succeeds and again after TearDown.
    rimo_sc_dev *dev_ = nullptr;
    std::deque<ostra_dma_mem> dma_;  // stable addresses: the tests hold references
    std::vector<UINT64> scratch_;
    // The address of this member is the completion context that the engine returns, so the record
    // must not be copied or moved while the queue runs. One test makes such a copy on purpose and
    // expects it to be refused.
    rimo_sc_cqp cqp_{};
    rimo_sc_cq ccq_{};
    size_t blocks_ = 0;
};

// ---- Device set-up -------------------------------------------------------------------------------------------------

TEST_F(RimoTest, DeviceInitNeedsTheDoorbellBitsOneOrTwo) {
    // Each value runs on a fresh machine. The expected results show that exactly one of the two
    // bits may be set: 1 and 2 pass, 0 and 3 are refused.
    for (const auto &[bits, expected] : std::vector<std::pair<int, rimo_status_code>>{
             {0, RIMO_ERR_PE_DOORBELL_NOT_ENABLED}, {1, RIMO_SUCCESS}, {2, RIMO_SUCCESS}, {3, RIMO_ERR_PE_DOORBELL_NOT_ENABLED}}) {
        SCOPED_TRACE(bits);
        Load("\"pe_doorbell\": " + std::to_string(bits));
        EXPECT_EQ(InitDevice(), expected);
        // Both signatures are expected on the refused rows as well, so set-up writes them before
        // it gives up on the doorbell setting.
        EXPECT_EQ(dev_->dev_uk.signature, 0x44565347u);
        EXPECT_EQ(dev_->dev_pestat.signature, 0x44565347u);
        if (expected == RIMO_SUCCESS) {
            // The doorbell page lies at a fixed offset in BAR 0. It is checked only after a
            // success, like the operation tables below.
            EXPECT_EQ(dev_->db_addr, static_cast<UINT8 *>(handle_->RegisterSet) + 0x3F0000);
            EXPECT_EQ(dev_->cqp_ops, &iw_cqp_ops);
            EXPECT_EQ(dev_->vchnl_if.vchnl_recv, rimo_vchnl_recv_pf);
            EXPECT_EQ(dev_->iw_vf_cqp_ops, &iw_vf_cqp_ops);
        }
        // The loop rebuilds the fixture by hand, since gtest does so only once per test. SetUp is
        // needed after the last row too, because gtest still calls TearDown at the end.
        TearDown();
        SetUp();
    }
}

TEST(RimoDevice, EncodedSizesPdAndRingEdges) {
    // The encoding is the rounded-down base 2 logarithm, less 1 for a CQP and less 2 for other
    // queues. For a CQP, 2048 is 2 to the 11th and gives 10, and 7 rounds down to 4 and gives 1.
    // For another queue, 32 is 2 to the 5th and gives 3.
    for (const auto &[size, cqp, encoded] : std::vector<std::tuple<UINT32, BOOLEAN, UINT8>>{
             {4, TRUE, 1}, {8, TRUE, 2}, {2048, TRUE, 10}, {7, TRUE, 1}, {8, FALSE, 1}, {32, FALSE, 3}, {128, FALSE, 5}})
        EXPECT_EQ(rimo_get_encoded_wqe_size(size, cqp), encoded) << size;
    rimo_sc_dev dev{};
    rimo_sc_pd pd{};
    rimo_sc_pd_init(&dev, &pd, 9);
    EXPECT_EQ(pd.signature, 0x50445347u);
    EXPECT_EQ(pd.size, 24u);
    EXPECT_EQ(pd.pd_id, 9);
    EXPECT_EQ(pd.dev, &dev);
    // 2 is a power of two but too small, 3 and 6 are not powers of two, and 4096 is one but too
    // large. The info names no ring or context, so the size alone has to bring the refusal.
    for (UINT32 size : {2u, 3u, 6u, 4096u}) {
        rimo_sc_cqp cqp{};
        rimo_cqp_init_info info{};
        info.dev = &dev;
        info.sq_size = size;
        EXPECT_EQ(rimo_sc_cqp_init(&cqp, &info), RIMO_ERR_INVALID_SIZE) << size;
    }
    rimo_sc_ceq ceq{};
    rimo_ceq_init_info ceq_info{};
    ceq_info.dev = &dev;
    // Largest size and first refused size of each event queue. 131071 is 0x1FFFF, all ones in 17
    // bits, and 0x7FFFF further down is all ones in 19 bits; one more entry is refused in both
    // cases.
    ceq_info.elem_cnt = 131071;
    EXPECT_EQ(rimo_sc_ceq_init(&ceq, &ceq_info), RIMO_SUCCESS);
    ceq_info.elem_cnt = 131072;
    EXPECT_EQ(rimo_sc_ceq_init(&ceq, &ceq_info), RIMO_ERR_INVALID_SIZE);
    rimo_sc_aeq aeq{};
    rimo_aeq_init_info aeq_info{};
    aeq_info.dev = &dev;
    aeq_info.elem_cnt = 0x7FFFF;
    EXPECT_EQ(rimo_sc_aeq_init(&aeq, &aeq_info), RIMO_SUCCESS);
    aeq_info.elem_cnt = 0x80000;
    EXPECT_EQ(rimo_sc_aeq_init(&aeq, &aeq_info), RIMO_ERR_INVALID_SIZE);
}

// ---- The control queue pair's life -------------------------------------------------------------------------------

TEST_F(RimoTest, CqpCreateWritesTheContextHighThenLowAndDestroyClearsIt) {
    Load();
    ASSERT_EQ(InitDevice(), RIMO_SUCCESS);
    // Drops what device set-up logged, so that the context lines counted below can come only from
    // the CQP's start.
    sim::m502_clear_log(kPort);
    ASSERT_EQ(StartCqp(4), RIMO_SUCCESS);
    const UINT64 ctx_pa = cqp_.host_ctx_pa;
    const std::vector<std::string> context = Log("pe0 cqp context");
    ASSERT_EQ(context.size(), 2u);
    char high[64], low[64];
    std::snprintf(high, sizeof high, "pe0 cqp context high 0x%x", static_cast<unsigned>(ctx_pa >> 32));
    std::snprintf(low, sizeof low, "pe0 cqp context low 0x%x", static_cast<unsigned>(ctx_pa));
    // The order matters because the write of the low half is what makes the engine read the
    // context, as the access log test shows by writing that register alone. The high half has to
    // be in place by then.
    EXPECT_EQ(context[0], high);
    EXPECT_EQ(context[1], low);
    EXPECT_NE(Reg(0x8100), 0u);
    // The host context: hw_sq_size 1 (4 WQEs) in bits 11-8, the ring, profile and VF count 0, the CQP record.
    EXPECT_EQ(cqp_.host_ctx[0], 1ull << 8);
    EXPECT_EQ(cqp_.host_ctx[1], cqp_.sq_pa);
    EXPECT_EQ(cqp_.host_ctx[2], 0u);
    EXPECT_EQ(cqp_.host_ctx[3], reinterpret_cast<UINT64>(&cqp_));
    // The unused qwords are checked as well, since the engine reads the whole block.
    for (int q = 4; q < 8; ++q) EXPECT_EQ(cqp_.host_ctx[q], 0u);
    // Create also allocates the sdbuf buffer and selects the segment update that works without a
    // CCQ. The other variant takes over once a CCQ exists, and destroying the CCQ switches back.
    EXPECT_NE(cqp_.sdbuf.va, nullptr);
    EXPECT_EQ(cqp_.process_cqp_sds, rimo_update_sds_noccq);

    EXPECT_EQ(dev_->cqp_ops->cqp_destroy(&cqp_), RIMO_SUCCESS);
    // Both halves of the context address and the status register read 0 again, so the engine holds
    // no pointer to memory that TearDown is about to free.
    EXPECT_EQ(Reg(0x8200), 0u);
    EXPECT_EQ(Reg(0x8180), 0u);
    EXPECT_EQ(Reg(0x8100), 0u);
    EXPECT_EQ(cqp_.sdbuf.va, nullptr);
    EXPECT_TRUE(sim::m502_log_problems(kPort).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort));
}

TEST_F(RimoTest, CqpNeverReadyTimesOutWithNoAddressLeftRegistered) {
    Load("\"cqp_never_ready\": true");
    ASSERT_EQ(InitDevice(), RIMO_SUCCESS);
    const uint64_t before = sim::now_ns();
    // Starting from 0xFFFF shows that the zeros expected below were written by the failing call
    // and are not just initial values.
    UINT16 major = 0xFFFF, minor = 0xFFFF;
    EXPECT_EQ(StartCqp(4, &major, &minor), RIMO_ERR_TIMEOUT);
    // The wait is 100001 polls of 10 microseconds, 1,000,010,000 ns on the simulator's clock.
    // Shortening the library's poll count or its delay makes this fail.
    EXPECT_GE(sim::now_ns() - before, 100001ull * 10 * 1000);
    EXPECT_EQ(Reg(0x8200), 0u);
    EXPECT_EQ(Reg(0x8180), 0u);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(cqp_.sdbuf.va, nullptr);
    EXPECT_EQ(sim::dma_arena().blocks, blocks_ + 2);  // the ring and the context the test holds, not sdbuf
}

// ---- Every command's WQE -------------------------------------------------------------------------------------------

struct Row {
    const char *name;
    // All builders share one signature so that they fit in a single table. Each row names only the
    // arguments it uses and leaves the rest as unnamed auto parameters.
    std::function<rimo_status_code(rimo_sc_dev *, rimo_sc_cqp *, rimo_sc_qp *, rimo_sc_cq *)> build;
    std::vector<UINT64> expected;  // qwords 0-7, the header without the valid bit
};

TEST_F(RimoTest, EveryBuilderWritesItsLayout) {
    Load();
    ASSERT_EQ(InitDevice(), RIMO_SUCCESS);
    // 64 slots hold every row of the table without wrapping. No completion is collected on the
    // way, so a ring that filled up would refuse the later rows, and one that wrapped would flip
    // the valid bit they are compared with.
    ASSERT_EQ(StartCqp(64), RIMO_SUCCESS);
    rimo_sc_pd pd{};
    rimo_sc_pd_init(dev_, &pd, 1);
    rimo_sc_qp qp{};
    qp.pd = &pd;
    // The largest queue pair id that fits, 18 bits of ones. A field one bit too narrow, or shifted
    // by one, would show in the header of each queue pair row.
    qp.qp_uk.qp_id = 0x3FFFF;
    qp.hw_host_ctx_pa = 0x5000;
    qp.shadow_area_pa = 0x6000;
    qp.qp_type = 1;
    qp.virtual_map = TRUE;
    qp.qs_handle = 0x2A;
    rimo_sc_cq cq{};
    cq.dev = dev_;
    cq.cq_uk.cq_id = 5;
    cq.cq_uk.cq_size = 32;
    cq.cq_pa = 0x7000;
    cq.shadow_area_pa = 0x8000;
    cq.shadow_read_threshold = 0x3FFFF;
    cq.ceq_id = 127;
    cq.ceq_id_valid = TRUE;
    cq.ceqe_mask = TRUE;
    cq.pbl_chunk_size = 2;
    cq.tph_en = TRUE;
    cq.tph_val = 9;
    cq.cq_uk.avoid_mem_cflct = TRUE;
    // Address of the CQ record shifted right by one, which leaves bit 63 free. In a CEQ entry that
    // bit is the valid bit, as the event queue test shows. The record's address is even, so the
    // shift loses nothing.
    const UINT64 cq_half = reinterpret_cast<UINT64>(&cq) >> 1;
    rimo_sc_ceq ceq{};
    ceq.dev = dev_;
    ceq.ceq_id = 0xAB;
    ceq.elem_cnt = 64;
    ceq.ceq_elem_pa = 0x9000;
    ceq.tph_en = TRUE;
    ceq.tph_val = 3;
    rimo_sc_aeq aeq{};
    aeq.dev = dev_;
    aeq.elem_cnt = 16;
    // With virtual_map set, the AEQ rows expect the index 0x77 in qword 6 and 0 in qword 4. The
    // physical address 0xA000 is given below only to show that it does not reach the WQE.
    aeq.virtual_map = TRUE;
    aeq.pbl_chunk_size = 1;
    aeq.first_pm_pbl_idx = 0x77;
    aeq.aeq_elem_pa = 0xA000;
    const UINT64 mac = 0x021122334455ull;  // 02:11:22:33:44:55, first byte in bits 47-40
    // The quad hash builders take this handle from the device and not from their info, which is
    // why 0x155 turns up in qword 2 of those rows.
    dev_->qs_handle = 0x155;

    const std::vector<Row> rows = {
        {"nop", [](auto, auto cqp, auto, auto) { return rimo_sc_cqp_nop(cqp, 0, FALSE); }, {0, 0, 0, Op(0x24), 0, 0, 0, 0}},
        {"add arp",
         [](auto, auto cqp, auto, auto) {
             // 4095 is the largest index, and 4096 is refused in the next test. Delete and query
             // use the same operation code 0x0F: a delete has neither bit 42 nor bit 43, and a
             // query sets bit 44 instead.
             rimo_add_arp_cache_entry_info info{{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 7, 4095, TRUE};
             return rimo_sc_add_arp_cache_entry(cqp, &info, 0, FALSE);
         },
         {0, 7, mac, Op(0x0F) | 0xFFF | 1ull << 42 | 1ull << 43, 0, 0, 0, 0}},
        {"delete arp", [](auto, auto cqp, auto, auto) { return rimo_sc_del_arp_cache_entry(cqp, 0, 5, FALSE); },
         {0, 0, 0, Op(0x0F) | 5, 0, 0, 0, 0}},
        {"query arp", [](auto, auto cqp, auto, auto) { return rimo_sc_query_arp_cache_entry(cqp, 0, 6, FALSE); },
         {0, 0, 0, Op(0x0F) | 6 | 1ull << 44, 0, 0, 0, 0}},
        {"add local mac",
         [](auto, auto cqp, auto, auto) {
             // 63 is the largest index. The address goes into qword 4 here, while the ARP entry
             // above carries it in qword 2.
             rimo_local_mac_ipaddr_entry_info info{{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 63};
             return rimo_sc_add_local_mac_ipaddr_entry(cqp, &info, 0, FALSE);
         },
         {0, 0, 0, Op(0x0E) | 63, mac, 0, 0, 0}},
        {"delete local mac", [](auto, auto cqp, auto, auto) { return rimo_sc_del_local_mac_ipaddr_entry(cqp, 0, 2, 1, FALSE); },
         {0, 0, 0, Op(0x0E) | 2 | 1ull << 61 | 1ull << 62, 0, 0, 0, 0}},
        {"allocate local mac", [](auto, auto cqp, auto, auto) { return rimo_sc_alloc_local_mac_ipaddr_entry(cqp, 0, FALSE); },
         {0, 0, 0, Op(0x14), 0, 0, 0, 0}},
        {"apbvt",
         [](auto, auto cqp, auto, auto) {
             rimo_apbvt_info info{0x1234, TRUE};
             return rimo_sc_manage_apbvt_entry(cqp, &info, 0, FALSE);
         },
         {0, 0, 0x1234, Op(0x23) | 1ull << 62, 0, 0, 0, 0}},
        {"push page",
         [](auto, auto cqp, auto, auto) {
             // 1023 is the largest page index and fills the low ten bits of the header. The second
             // value, 9, goes into qword 2, and the final 1 becomes bit 62.
             rimo_cqp_manage_push_page_info info{1023, 9, 1};
             return rimo_sc_manage_push_page(cqp, &info, 0, FALSE);
         },
         {0, 0, 9, Op(0x11) | 1023 | 1ull << 62, 0, 0, 0, 0}},
        {"hmc pm function", [](auto, auto cqp, auto, auto) { return rimo_sc_manage_hmc_pm_func_table(cqp, 0, 126, TRUE, FALSE); },
         {0, 0, 0, Op(0x15) | 126 | 1ull << 62, 0, 0, 0, 0}},
        {"upload context",
         [](auto dev, auto, auto, auto) {
             // The buffer address 0x1000 goes into qword 2, the queue pair number 7 into the low
             // bits of the header and the type 2 to bit 48. The two TRUE values account for bits
             // 61 and 62.
             rimo_upload_context_info info{0x1000, TRUE, TRUE, 7, 2};
             return rimo_sc_qp_upload_context(dev, &info, 0, FALSE);
         },
         {0, 0, 0x1000, Op(0x13) | 7 | 2ull << 48 | 1ull << 61 | 1ull << 62, 0, 0, 0, 0}},
        {"allocate stag",
         [](auto dev, auto, auto, auto) {
             // The access rights 0x1F fill bits 52-48 completely, right below the separate bit 53.
             // Bit 43 marks a region: the memory window row below uses the same operation code
             // 0x09 without it. The index 0x42 is shifted by 8 to leave room for a key.
             rimo_allocate_stag_info info{0x10000, 1, 0x42, 1, 3, 0x1F, TRUE, TRUE, 5, TRUE};
             return rimo_sc_alloc_stag(dev, &info, 0, FALSE);
         },
         {0, 0x10000 | 3ull << 48, 0x42ull << 8,
          Op(0x09) | 1ull << 43 | 1ull << 44 | 1ull << 46 | 0x1Full << 48 | 1ull << 53 | 1ull << 60 | 1ull << 61, 0, 5, 0, 0}},
        {"memory window", [](auto dev, auto, auto, auto) { return rimo_sc_mw_alloc(dev, 0, 0x11, 4, FALSE); },
         {0, 4ull << 48, 0x11ull << 8, Op(0x09), 0, 0, 0, 0}},
        {"register region",
         [](auto dev, auto, auto, auto) {
             // Index and key share qword 2: index 0x33 and key 7 give 0x3307. Length and
             // protection domain share qword 1, and the physical address lies behind the header,
             // in qword 4.
             rimo_reg_ns_stag_info info{};
             info.reg_addr_pa = 0xABC000;
             info.va = reinterpret_cast<void *>(0x7000);
             info.total_len = 0x2000;
             info.addr_type = RIMO_ADDR_TYPE_VA_BASED;
             info.stag_idx = 0x33;
             info.stag_key = 7;
             info.access_rights = 0x4;
             info.pd_id = 5;
             info.page_size = 1;
             return rimo_sc_mr_reg_non_shared(dev, &info, 0, FALSE);
         },
         {0x7000, 0x2000 | 5ull << 48, 0x33ull << 8 | 7, Op(0x0A) | 1ull << 43 | 1ull << 46 | 4ull << 48 | 1ull << 53 | 1ull << 59,
          0xABC000, 0, 0, 0}},
        {"query stag", [](auto dev, auto, auto, auto) { return rimo_sc_query_stag(dev, 0, 0x55, FALSE); },
         {0, 0, 0x55ull << 8, Op(0x0B), 0, 0, 0, 0}},
        {"register shared",
         [](auto dev, auto, auto, auto) {
             // For a zero-based region only the offset inside a 4 KiB page is passed on, so the
             // address 0x12345 becomes 0x345 in qword 0. Qword 2 holds the new index 0x21 with key
             // 9 in its low half and the parent index 0x20 in its high half.
             rimo_register_shared_stag info{reinterpret_cast<void *>(0x12345), RIMO_ADDR_TYPE_ZERO_BASED, 0x21, 0x20, 0x3, 6, 9};
             return rimo_sc_mr_reg_shared(dev, &info, 0, FALSE);
         },
         {0x345, 6ull << 48, 0x21ull << 8 | 9 | 0x20ull << 32, Op(0x0C) | 1ull << 43 | 3ull << 48, 0, 0, 0, 0}},
        {"deallocate stag",
         [](auto dev, auto, auto, auto) {
             rimo_dealloc_stag_info info{9, 2, TRUE, FALSE};
             return rimo_sc_dealloc_stag(dev, &info, 0, FALSE);
         },
         {0, 2ull << 48, 9ull << 8, Op(0x0D) | 1ull << 43, 0, 0, 0, 0}},
        {"create qp",
         [](auto, auto, auto q, auto) {
             // State 7 is the largest value of the three bits from bit 60; state 8 is refused in
             // the next test. Bit 48 comes from the queue pair's own type and so returns in the
             // modify and destroy rows, while bit 47 appears in this row alone.
             rimo_create_qp_info info{7, TRUE, TRUE, TRUE, TRUE, TRUE};
             return rimo_sc_qp_create(q, &info, 0, FALSE);
         },
         {0, 0, 0x5000,
          Op(0x00) | 0x3FFFF | 1ull << 42 | 1ull << 43 | 1ull << 45 | 1ull << 47 | 1ull << 48 | 1ull << 53 | 1ull << 59 | 7ull << 60,
          0, 0x6000, 0, 0}},
        {"modify qp",
         [](auto, auto, auto q, auto) {
             // All the optional parts are set in one command. The new segment size 0x3FFF goes to
             // bit 32 of qword 1 and the length 0xF to bit 48 of the same qword, directly above
             // the room left for it.
             rimo_modify_qp_info info{};
             info.new_mss = 0x3FFF;
             info.termlen = 0xF;
             info.next_iwarp_state = 5;
             info.dont_send_fin = info.dont_send_term = info.reset_tcp_conn = info.mss_change = TRUE;
             info.cached_var_valid = info.force_loopback = info.remove_hash_idx = TRUE;
             return rimo_sc_qp_modify(q, &info, 0, FALSE);
         },
         {0, 0x3FFFull << 32 | 0xFull << 48, 0x5000,
          Op(0x01) | 0x3FFFF | 1ull << 44 | 1ull << 45 | 1ull << 46 | 1ull << 48 | 1ull << 52 | 1ull << 55 | 1ull << 56 |
              1ull << 57 | 1ull << 58 | 5ull << 60,
          0, 0x6000, 0, 0}},
        {"destroy qp", [](auto, auto, auto q, auto) { return rimo_sc_qp_destroy(q, 0, TRUE, TRUE, FALSE); },
         {0, 0, 0x5000, Op(0x02) | 0x3FFFF | 1ull << 48 | 1ull << 54 | 1ull << 55, 0, 0x6000, 0, 0}},
        {"flush qp",
         [](auto, auto, auto q, auto) {
             // Five different numbers, so that two swapped fields cannot cancel out. Qword 2 is
             // made of four 16-bit codes and reads 0x0022001100440033: the pair given second lies
             // in the low half, the pair given first in the high half.
             rimo_qp_flush_info info{0x11, 0x22, 0x33, 0x44, 0x55, 6, TRUE, TRUE, TRUE, TRUE};
             return rimo_sc_qp_flush_wqes(q, &info, 0, FALSE);
         },
         {0, 0x55 | 6ull << 16, 0x33 | 0x44ull << 16 | 0x11ull << 32 | 0x22ull << 48,
          Op(0x22) | 0x3FFFF | 1ull << 59 | 1ull << 60 | 1ull << 61 | 1ull << 62, 0, 0, 0, 0}},
        {"create cq", [](auto, auto, auto, auto c) { return rimo_sc_cq_create(c, 0, TRUE, FALSE); },
         {32, cq_half, 0x3FFFF,
          Op(0x03) | 5 | 127ull << 24 | 2ull << 44 | 1ull << 46 | 1ull << 48 | 1ull << 49 | 1ull << 60 | 1ull << 61, 0x7000,
          0x8000, 0, 9}},
        {"destroy cq", [](auto, auto, auto, auto c) { return rimo_sc_cq_destroy(c, 0, FALSE); },
         {32, cq_half, 0, Op(0x05) | 5 | 127ull << 24 | 2ull << 44 | 1ull << 48 | 1ull << 49 | 1ull << 60 | 1ull << 61, 0,
          0x8000, 0, 0}},
        {"quad hash ipv6",
         [](auto, auto cqp, auto, auto) {
             // Each address word has its own value so that the order shows. The last two words of
             // an address come first: the source 50, 51, 52, 53 is stored as 52:53 in qword 4 and
             // 50:51 in qword 5, and the destination follows in qwords 6 and 7 the same way.
             rimo_qhash_table_info info{};
             info.manage = RIMO_QHASH_MANAGE_TYPE_MODIFY;
             info.entry_type = RIMO_QHASH_TYPE_TCP_ESTABLISHED;
             info.vlan_valid = TRUE;
             std::memcpy(info.mac_addr, "\x02\x11\x22\x33\x44\x55", 6);
             info.vlan_id = 0xABC;
             info.qp_num = 0x3FFFF;
             info.dest_port = 0x1F90;
             info.src_port = 0xC350;
             const UINT32 dest[4] = {0xD0, 0xD1, 0xD2, 0xD3}, src[4] = {0x50, 0x51, 0x52, 0x53};
             std::memcpy(info.dest_ip, dest, sizeof dest);
             std::memcpy(info.src_ip, src, sizeof src);
             return rimo_sc_manage_qhash_table_entry(cqp, &info, 0, FALSE);
         },
         {mac, 0x1F90 | 0xC350ull << 16 | 0x3FFFFull << 32, 0x155 | 0xABCull << 32,
          Op(0x25) | 1ull << 42 | 1ull << 59 | 2ull << 61, 0x52ull << 32 | 0x53, 0x50ull << 32 | 0x51,
          0xD2ull << 32 | 0xD3, 0xD0ull << 32 | 0xD1}},
        {"quad hash ipv4 syn",
         [](auto, auto cqp, auto, auto) {
             // Next to the IPv6 row this shows which bits move: the entry type at bit 42 is 2
             // instead of 1, the action at bit 61 is 1 instead of 2, and bit 60 marks IPv4. Qword
             // 1 holds only port 80, and the single address word sits in the low half of qword 6.
             rimo_qhash_table_info info{};
             info.manage = RIMO_QHASH_MANAGE_TYPE_ADD;
             info.entry_type = RIMO_QHASH_TYPE_TCP_SYN;
             info.ipv4_valid = TRUE;
             info.dest_port = 80;
             info.src_port = 0xFFFF;  // a listening entry carries no source
             info.dest_ip[0] = 0xC0A80001;
             info.src_ip[0] = 0x0A000001;
             return rimo_sc_manage_qhash_table_entry(cqp, &info, 0, FALSE);
         },
         {0, 80, 0x155, Op(0x25) | 2ull << 42 | 1ull << 60 | 1ull << 61, 0, 0, 0xC0A80001, 0}},
        // The event queues' commands, in the layout the library gives them.
        {"create ceq", [&](auto, auto, auto, auto) { return rimo_sc_ceq_create(&ceq, 0, FALSE); },
         {64, 0, 0, Op(0x16) | 0xAB | 1ull << 60, 0x9000, 0, 0, 3}},
        {"destroy ceq", [&](auto, auto, auto, auto) { return rimo_sc_ceq_destroy(&ceq, 0, FALSE); },
         {64, 0, 0, Op(0x18) | 0xAB | 1ull << 60, 0x9000, 0, 0, 3}},
        {"create aeq", [&](auto, auto, auto, auto) { return rimo_sc_aeq_create(&aeq, 0, FALSE); },
         {16, 0, 0, Op(0x19) | 1ull << 44 | 1ull << 47, 0, 0, 0x77, 0}},
        {"destroy aeq", [&](auto, auto, auto, auto) { return rimo_sc_aeq_destroy(&aeq, 0, FALSE); },
         {16, 0, 0, Op(0x1B) | 1ull << 44 | 1ull << 47, 0, 0, 0x77, 0}},
        {"suspend qp", [](auto, auto cqp, auto q, auto) { return rimo_sc_suspend_qp(cqp, q, 0); },
         {0, 0, 0, Op(0x29) | 0x3FFFF, 0, 0, 0, 0}},
        {"resume qp", [](auto, auto cqp, auto q, auto) { return rimo_sc_resume_qp(cqp, q, 0); },
         {0, 0, 0x2A, Op(0x2A) | 0x3FFFF, 0, 0, 0, 0}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The slot is noted before the builder runs, because taking a WQE moves the head past it.
        const UINT32 index = cqp_.sq_ring.head;
        ASSERT_EQ(row.build(dev_, &cqp_, &qp, &cq), RIMO_SUCCESS);
        std::vector<UINT64> expected = row.expected;
        expected[3] |= V;  // the first pass around the ring
        EXPECT_EQ(Wqe(index), expected);
    }
    // The command labels.
    EXPECT_STREQ(rimo_cqp_op_label(0x24), "NOP WQE");
    EXPECT_STREQ(rimo_cqp_op_label(0x2B), "SHMC_PAGES_ALLOCATED WQE");
    // A code without a label gives an empty string and not null, so the result can be printed
    // without a check.
    EXPECT_STREQ(rimo_cqp_op_label(0x2D), "");
}

// Values a field cannot hold are refused before a WQE is taken: nothing is written, the ring does not move.
TEST_F(RimoTest, BuildersRefuseWhatAFieldCannotHold) {
    Load();
    ASSERT_EQ(InitDevice(), RIMO_SUCCESS);
    ASSERT_EQ(StartCqp(4), RIMO_SUCCESS);
    rimo_sc_pd pd{};
    rimo_sc_pd_init(dev_, &pd, 1);
    rimo_sc_qp qp{};
    qp.pd = &pd;
    qp.qp_uk.qp_id = 1;
    rimo_sc_cq cq{};
    cq.dev = dev_;
    cq.cq_uk.cq_id = 1;
    cq.ceq_id_valid = TRUE;
    // Fills the ring with a pattern after the CQP has started and before any command is built. A
    // builder that writes even one qword before refusing would disturb it.
    std::memset(cqp_.sq_base, 0xA5, 4 * 64);
    const std::vector<UINT64> untouched(8, 0xA5A5A5A5A5A5A5A5ull);
    // Unlike Row, these builders take no arguments: they capture the records by reference, and
    // several change a field for their own call. A new row has to leave qp and cq in a state that
    // suits the rows after it.
    struct Refusal {
        const char *name;
        std::function<rimo_status_code()> build;
        rimo_status_code expected;
    };
    // Most values are the first one past a field: 0x40000 after 18 bits, 0x20000 after 17, 32
    // after five. Queue pair id 0 would fit and is refused all the same. CEQ 256 has eight zero
    // low bits, so a check made on a truncated byte would let it through. The CQ id row sets
    // ceq_id back to 0, since the rows before it leave a bad value there and would hide the check
    // it is after.
    const std::vector<Refusal> refusals = {
        {"iwarp state 8", [&] { rimo_create_qp_info i{8, 0, 0, 0, 0, 0}; return rimo_sc_qp_create(&qp, &i, 0, FALSE); }, RIMO_ERR_PARAM},
        {"modify state 8", [&] { rimo_modify_qp_info i{}; i.next_iwarp_state = 8; return rimo_sc_qp_modify(&qp, &i, 0, FALSE); }, RIMO_ERR_PARAM},
        {"qp id 0", [&] { qp.qp_uk.qp_id = 0; rimo_create_qp_info i{}; auto r = rimo_sc_qp_create(&qp, &i, 0, FALSE); qp.qp_uk.qp_id = 1; return r; }, RIMO_ERR_INVALID_QP_ID},
        {"qp id 0x40000", [&] { qp.qp_uk.qp_id = 0x40000; rimo_create_qp_info i{}; auto r = rimo_sc_qp_create(&qp, &i, 0, FALSE); qp.qp_uk.qp_id = 1; return r; }, RIMO_ERR_INVALID_QP_ID},
        {"access rights 32", [&] { rimo_allocate_stag_info i{}; i.access_rights = 32; return rimo_sc_alloc_stag(dev_, &i, 0, FALSE); }, RIMO_ERR_PARAM},
        {"region rights 32", [&] { rimo_reg_ns_stag_info i{}; i.access_rights = 32; return rimo_sc_mr_reg_non_shared(dev_, &i, 0, FALSE); }, RIMO_ERR_PARAM},
        {"push page 1024", [&] { rimo_cqp_manage_push_page_info i{1024, 0, 0}; return rimo_sc_manage_push_page(&cqp_, &i, 0, FALSE); }, RIMO_ERR_INVALID_PUSH_PAGE_INDEX},
        {"local mac 64", [&] { rimo_local_mac_ipaddr_entry_info i{{}, 64}; return rimo_sc_add_local_mac_ipaddr_entry(&cqp_, &i, 0, FALSE); }, RIMO_ERR_PARAM},
        {"delete local mac 64", [&] { return rimo_sc_del_local_mac_ipaddr_entry(&cqp_, 0, 64, 0, FALSE); }, RIMO_ERR_PARAM},
        {"ceq 128", [&] { cq.ceq_id = 128; return rimo_sc_cq_create(&cq, 0, FALSE, FALSE); }, RIMO_ERR_INVALID_CEQ_ID},
        {"ceq 256", [&] { cq.ceq_id = 256; return rimo_sc_cq_create(&cq, 0, FALSE, FALSE); }, RIMO_ERR_INVALID_CEQ_ID},
        {"cq id 0x20000", [&] { cq.ceq_id = 0; cq.cq_uk.cq_id = 0x20000; auto r = rimo_sc_cq_create(&cq, 0, FALSE, FALSE); cq.cq_uk.cq_id = 1; return r; }, RIMO_ERR_INVALID_CQ_ID},
        {"arp 4096", [&] { rimo_add_arp_cache_entry_info i{{}, 0, 4096, FALSE}; return rimo_sc_add_arp_cache_entry(&cqp_, &i, 0, FALSE); }, RIMO_ERR_INVALID_ARP_INDEX},
        {"vf 127", [&] { return rimo_sc_manage_hmc_pm_func_table(&cqp_, 0, 127, FALSE, FALSE); }, RIMO_ERR_INVALID_VF_ID},
        {"modify ceq 128", [&] { rimo_modify_cq_info i{}; i.ceq_valid = i.ceq_change = TRUE; i.ceq_id = 128; return rimo_sc_cq_modify(&cq, &i, 0, FALSE); }, RIMO_ERR_INVALID_CEQ_ID},
    };
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        EXPECT_EQ(refusal.build(), refusal.expected);
        // The head and all four slots are checked after each refusal, so a stray write is reported
        // under the name of the row that caused it.
        EXPECT_EQ(cqp_.sq_ring.head, 0u);
        for (UINT32 i = 0; i < 4; ++i) EXPECT_EQ(Wqe(i), untouched);
    }
    // A full ring: three WQEs taken, the fourth is refused with nothing written.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(rimo_sc_cqp_nop(&cqp_, 0, FALSE), RIMO_SUCCESS);
    // A ring of 4 holds at most 3 commands. One slot stays free, so a full ring can be told from
    // an empty one, where head and tail are equal.
    EXPECT_EQ(rimo_sc_cqp_nop(&cqp_, 0, FALSE), RIMO_ERR_RING_FULL);
    rimo_apbvt_info apbvt{80, TRUE};
    EXPECT_EQ(rimo_sc_manage_apbvt_entry(&cqp_, &apbvt, 0, FALSE), RIMO_ERR_RING_FULL);
    EXPECT_EQ(cqp_.sq_ring.head, 3u);
    EXPECT_EQ(Wqe(3), untouched);
    // The accepted edges.
    EXPECT_EQ(rimo_sc_cqp_get_next_send_wqe(&cqp_, 0), nullptr);
}

// ---- Completions ---------------------------------------------------------------------------------------------------

TEST_F(RimoTest, CommandsCompleteOnTheCcqWithTheirOperationCodes) {
    Load();
    Ready();
    // With a CCQ in place, segment updates go out as commands and no longer through the variant
    // that works without one.
    EXPECT_EQ(cqp_.process_cqp_sds, rimo_cqp_sds_cmd);
    // Allocated local MAC entries answer their index; another operation's completion is consumed on the way.
    rimo_ccq_cqe_info info{};
    // The engine hands out free indices from 0 upwards. The scratch values 40 and 41 differ from
    // the indices, so a mix-up of the two results would be seen.
    for (UINT32 expected : {0u, 1u}) {
        ASSERT_EQ(rimo_sc_alloc_local_mac_ipaddr_entry(&cqp_, 40 + expected, TRUE), RIMO_SUCCESS);
        ASSERT_EQ(rimo_sc_poll_for_cqp_op_done(&cqp_, 0x14, &info), RIMO_SUCCESS);
        EXPECT_EQ(info.op_ret_val, expected);
        EXPECT_EQ(info.scratch, 40 + expected);
        EXPECT_EQ(info.cqp, &cqp_);
    }
    rimo_apbvt_info apbvt{4791, TRUE};
    ASSERT_EQ(rimo_sc_manage_apbvt_entry(&cqp_, &apbvt, 1, TRUE), RIMO_SUCCESS);
    ASSERT_EQ(rimo_sc_cqp_nop(&cqp_, 2, TRUE), RIMO_SUCCESS);
    // Two commands are outstanding and only the later one is asked for. The poll takes the first
    // completion off the queue, sees another operation code and goes on, which is why the queue is
    // empty right afterwards.
    ASSERT_EQ(rimo_sc_poll_for_cqp_op_done(&cqp_, 0x24, &info), RIMO_SUCCESS);
    EXPECT_EQ(info.scratch, 2u);
    EXPECT_EQ(rimo_sc_ccq_get_cqe_info(&ccq_, &info), RIMO_ERR_QUEUE_EMPTY);

    // The fourth WQE of a 4-entry CQP waits for a completion.
    for (UINT64 s = 0; s < 3; ++s) ASSERT_EQ(rimo_sc_cqp_nop(&cqp_, s, FALSE), RIMO_SUCCESS);
    EXPECT_EQ(rimo_sc_cqp_get_next_send_wqe(&cqp_, 9), nullptr);
    // The three NOPs were built without ringing the doorbell, so the engine has not been told of
    // them. Without this call the poll below would have nothing to find.
    rimo_sc_cqp_post_sq(&cqp_);
    ASSERT_EQ(rimo_sc_poll_for_cqp_op_done(&cqp_, 0x24, &info), RIMO_SUCCESS);
    // Taking a completion moves the CQP's tail, and one free slot is enough for the next command.
    EXPECT_NE(rimo_sc_cqp_get_next_send_wqe(&cqp_, 9), nullptr);
    EXPECT_TRUE(sim::m502_log_problems(kPort).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort));
}

TEST_F(RimoTest, AnEngineErrorGivesBothCodes) {
    // The three parts are the operation code, the major and the minor error code, and they are the
    // values expected below.
    Load("\"cqp_error\": \"0x23:0xC101:7\"");
    Ready();
    rimo_apbvt_info apbvt{4791, TRUE};
    ASSERT_EQ(rimo_sc_manage_apbvt_entry(&cqp_, &apbvt, 0, TRUE), RIMO_SUCCESS);
    rimo_ccq_cqe_info info{};
    // The poll reports the error in its status and still fills in the record, so the caller can
    // read the engine's codes after a failure.
    EXPECT_EQ(rimo_sc_poll_for_cqp_op_done(&cqp_, 0x23, &info), RIMO_ERR_CQP_COMPL_ERROR);
    EXPECT_TRUE(info.error);
    EXPECT_EQ(info.maj_err_code, 0xC101);
    EXPECT_EQ(info.min_err_code, 7);
    EXPECT_EQ(info.op_code, 0x23);
    // An unknown operation completes with an error too: the engine's own codes.
    UINT64 *wqe = rimo_sc_cqp_get_next_send_wqe(&cqp_, 0);
    ASSERT_NE(wqe, nullptr);
    // A WQE written by hand has to carry the valid bit in the current polarity, read after the
    // slot is taken. With the opposite value the engine would see an entry out of turn and not an
    // unknown operation.
    wqe[3] = Op(0x3E) | (cqp_.polarity ? V : 0);
    rimo_sc_cqp_post_sq(&cqp_);
    EXPECT_EQ(rimo_sc_poll_for_cqp_op_done(&cqp_, 0x3E, &info), RIMO_ERR_CQP_COMPL_ERROR);
    EXPECT_EQ(info.maj_err_code, 0xC001);
    // The engine puts the operation code it did not know into the minor code.
    EXPECT_EQ(info.min_err_code, 0x3E);
}

TEST_F(RimoTest, ThreeHundredNopsCompleteOnceEachAcrossPolarityFlips) {
    Load();
    Ready();
    for (UINT64 n = 0; n < 300; ++n) {
        ASSERT_EQ(rimo_sc_cqp_nop(&cqp_, 1000 + n, TRUE), RIMO_SUCCESS);
        rimo_ccq_cqe_info info{};
        ASSERT_EQ(rimo_sc_poll_for_cqp_op_done(&cqp_, 0x24, &info), RIMO_SUCCESS) << n;
        ASSERT_EQ(info.scratch, 1000 + n);
        // One command must leave exactly one completion. An entry of an earlier pass read as new,
        // after a wrong polarity flip, would be found here.
        ASSERT_EQ(rimo_sc_ccq_get_cqe_info(&ccq_, &info), RIMO_ERR_QUEUE_EMPTY) << n;
    }
    // Both rings also carried the CCQ's own create command and its completion.
    EXPECT_EQ(cqp_.sq_ring.head, 301u % 4);  // the CCQ's create and 300 NOPs
    EXPECT_EQ(ccq_.cq_uk.cq_ring.head, 301u % 4);
    // The first shadow qword follows the CCQ's head, which is how the consumer's position is made
    // visible in DMA memory.
    EXPECT_EQ(ccq_.cq_uk.shadow_area[0], 301u % 4);
    EXPECT_TRUE(sim::m502_log_problems(kPort).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort));
}

// A completion is followed only to this device's own CQP and only to a WQE inside its ring.
TEST_F(RimoTest, CompletionsThatLeadElsewhereAreRefusedUnconsumed) {
    Load();
    Ready();
    // The copy has the right signature, ring and sizes and differs only in its address. It can be
    // told apart only by comparing pointers.
    rimo_sc_cqp forged = cqp_;  // a record that looks right but is not the device's
    // The entry at the head is the one read next. No command is outstanding, so the engine does
    // not write there while the test fills it in by hand.
    rimo_ccqe *entry = &ccq_.cq_uk.cq_base[ccq_.cq_uk.cq_ring.head];
    // The valid bit has to match the queue's current polarity, otherwise the entry would count as
    // empty and the checks under test would not be reached.
    const UINT64 valid = ccq_.cq_uk.polarity ? V : 0;
    // Three contexts are wrong: the copy, an address that cannot be read, and null. The last two
    // rows use the right CQP with an index outside its ring: 4 is the first one past a ring of 4,
    // and 0x3FFF is far beyond it.
    for (const auto &[context, index] : std::vector<std::pair<UINT64, UINT64>>{
             {reinterpret_cast<UINT64>(&forged), 0}, {0x1000, 0}, {0, 0}, {reinterpret_cast<UINT64>(&cqp_), 4},
             {reinterpret_cast<UINT64>(&cqp_), 0x3FFF}}) {
        entry->qword[1] = context;
        entry->qword[3] = valid | index << 32;
        const UINT32 head = ccq_.cq_uk.cq_ring.head, tail = cqp_.sq_ring.tail;
        rimo_ccq_cqe_info info{};
        EXPECT_EQ(rimo_sc_ccq_get_cqe_info(&ccq_, &info), RIMO_ERR_BAD_PTR);
        // A refused entry moves neither the CCQ's head nor the CQP's tail, so no slot is released
        // for a command that did not complete.
        EXPECT_EQ(ccq_.cq_uk.cq_ring.head, head);
        EXPECT_EQ(cqp_.sq_ring.tail, tail);
        // Polling ends with the error at once. The entry stays in place, so a loop that carried on
        // would read the same one again.
        EXPECT_EQ(rimo_sc_poll_for_cqp_op_done(&cqp_, 0x24, &info), RIMO_ERR_BAD_PTR);
    }
    // Takes the last forged entry away, so that nothing valid is left at the head of the queue.
    entry->qword[3] = 0;
}

// A CEQ entry is followed only to a CQ the device knows; an AEQ entry is decoded by its source.
TEST_F(RimoTest, EventQueueEntriesAreCheckedAndDecoded) {
    Load();
    Ready();
    // Two entries of 8 bytes. The engine is never told about this ring, so no physical address is
    // given and the entries come from the test alone.
    ostra_dma_mem &ceq_ring = Dma(2 * 8, 256);
    rimo_sc_ceq ceq{};
    rimo_ceq_init_info ceq_info{};
    ceq_info.dev = dev_;
    ceq_info.elem_cnt = 2;
    ceq_info.ceqe_base = static_cast<rimo_ceqe *>(ceq_ring.va);
    ASSERT_EQ(rimo_sc_ceq_init(&ceq, &ceq_info), RIMO_SUCCESS);
    rimo_sc_cq stranger = ccq_;  // signed like a CQ, but not one this device created
    ceq.ceqe_base[0].value = V | reinterpret_cast<UINT64>(&stranger) >> 1;
    EXPECT_EQ(rimo_sc_process_ceq(dev_, &ceq), nullptr);
    // An entry for an unknown CQ gives null and is not consumed. The test can therefore put a good
    // entry in the same slot and have it read.
    EXPECT_EQ(ceq.ceq_ring.tail, 0u);
    ceq.ceqe_base[0].value = V | reinterpret_cast<UINT64>(&ccq_) >> 1;
    EXPECT_EQ(rimo_sc_process_ceq(dev_, &ceq), &ccq_);
    EXPECT_EQ(ceq.ceq_ring.tail, 1u);
    EXPECT_EQ(rimo_sc_process_ceq(dev_, &ceq), nullptr);  // the next entry is not valid yet

    ostra_dma_mem &aeq_ring = Dma(4 * 16, 256);
    rimo_sc_aeq aeq{};
    rimo_aeq_init_info aeq_info{};
    aeq_info.dev = dev_;
    aeq_info.elem_cnt = 4;
    aeq_info.aeqe_base = static_cast<rimo_aeqe *>(aeq_ring.va);
    ASSERT_EQ(rimo_sc_aeq_init(&aeq, &aeq_info), RIMO_SUCCESS);
    struct Event {
        UINT64 source;
        BOOLEAN qp, cq, sq;
        UINT64 context;
        UINT16 wqe_idx;
    };
    // The source decides how the rest is read. Sources 1 and 7 belong to a queue pair and keep the
    // context 0x1000 and the WQE index, and 7 also marks the send queue. Source 6 is a CQ, whose
    // context is stored halved, so 0x1000 comes back as 0x2000. Source 12 has neither, and both
    // values read 0.
    const Event events[] = {{1, TRUE, FALSE, FALSE, 0x1000, 0x123}, {7, TRUE, FALSE, TRUE, 0x1000, 0x123},
                            {6, FALSE, TRUE, FALSE, 0x2000, 0}, {12, FALSE, FALSE, FALSE, 0, 0}};
    for (UINT32 i = 0; i < 4; ++i) {
        // All four entries carry the same data apart from the source, so any difference in the
        // decoded records comes from the source alone. The fields are packed below the valid bit
        // without overlap, down to an 18-bit queue number at bit 0.
        aeq.aeqe_base[i].qword[0] = 0x1000;
        aeq.aeqe_base[i].qword[1] = V | 3ull << 57 | 5ull << 54 | events[i].source << 50 | 0x1234ull << 34 | 1ull << 33 |
                                    0x123ull << 18 | 0x2ABCD;
    }
    for (const Event &event : events) {
        SCOPED_TRACE(event.source);
        rimo_aeqe_info info{};
        ASSERT_EQ(rimo_sc_get_next_aeqe(&aeq, &info), RIMO_SUCCESS);
        EXPECT_EQ(info.qp, event.qp);
        EXPECT_EQ(info.cq, event.cq);
        EXPECT_EQ(info.sq, event.sq);
        EXPECT_EQ(info.compl_ctx, event.context);
        EXPECT_EQ(info.wqe_idx, event.wqe_idx);
        EXPECT_EQ(info.qp_cq_id, 0x2ABCDu);
        EXPECT_EQ(info.ae_id, 0x1234);
        EXPECT_EQ(info.iwarp_state, 5);
        EXPECT_EQ(info.tcp_state, 3);
        EXPECT_TRUE(info.aeqe_overflow);
    }
    rimo_aeqe_info info{};
    EXPECT_EQ(rimo_sc_get_next_aeqe(&aeq, &info), RIMO_ERR_QUEUE_EMPTY);  // wrapped: bit 63 set is now old
}

TEST_F(RimoTest, TheCcqAndEventQueuesComeAndGoThroughTheEngine) {
    Load();
    Ready();
    ostra_dma_mem &ceq_ring = Dma(64, 256);
    rimo_sc_ceq ceq{};
    rimo_ceq_init_info ceq_info{};
    ceq_info.dev = dev_;
    ceq_info.elem_cnt = 1;
    ceq_info.ceqe_base = static_cast<rimo_ceqe *>(ceq_ring.va);
    ceq_info.ceqe_pa = ceq_ring.pa;
    ASSERT_EQ(dev_->ceq_ops->ceq_init(&ceq, &ceq_info), RIMO_SUCCESS);
    // Init already enters the queue in the device's table under its id, which is 0 here, before
    // any command has been sent.
    EXPECT_EQ(dev_->ceq[0], &ceq);
    // This create needs no separate call to wait for its completion. The AEQ below is done in two
    // steps: one call posts the command and a second one collects the result.
    ASSERT_EQ(dev_->ceq_ops->cceq_create(&ceq, 0), RIMO_SUCCESS);
    ostra_dma_mem &aeq_ring = Dma(128, 256);
    rimo_sc_aeq aeq{};
    rimo_aeq_init_info aeq_info{};
    aeq_info.dev = dev_;
    aeq_info.elem_cnt = 1;
    aeq_info.aeqe_base = static_cast<rimo_aeqe *>(aeq_ring.va);
    aeq_info.aeq_elem_pa = aeq_ring.pa;
    ASSERT_EQ(dev_->aeq_ops->aeq_init(&aeq, &aeq_info), RIMO_SUCCESS);
    ASSERT_EQ(dev_->aeq_ops->aeq_create(&aeq, 0, TRUE), RIMO_SUCCESS);
    ASSERT_EQ(dev_->aeq_ops->aeq_create_done(&aeq), RIMO_SUCCESS);
    // A second AEQ is refused by the engine.
    ASSERT_EQ(dev_->aeq_ops->aeq_create(&aeq, 0, TRUE), RIMO_SUCCESS);
    // Posting the command succeeds, since it only fills a WQE. The engine's refusal becomes known
    // only with the completion, so the caller has to collect that before relying on the queue.
    EXPECT_EQ(dev_->aeq_ops->aeq_create_done(&aeq), RIMO_ERR_CQP_COMPL_ERROR);
    // 255 entries can be given back in one call, and 256 is the first count refused.
    EXPECT_EQ(dev_->aeq_ops->repost_aeq_entries(dev_, 255), RIMO_SUCCESS);
    EXPECT_EQ(dev_->aeq_ops->repost_aeq_entries(dev_, 256), RIMO_ERR_INVALID_SIZE);
    // Down in the reverse order; the CCQ's destroy is seen through the tail register.
    ASSERT_EQ(dev_->aeq_ops->aeq_destroy(&aeq, 0, TRUE), RIMO_SUCCESS);
    ASSERT_EQ(dev_->aeq_ops->aeq_destroy_done(&aeq), RIMO_SUCCESS);
    ASSERT_EQ(dev_->ceq_ops->ceq_destroy(&ceq, 0, TRUE), RIMO_SUCCESS);
    ASSERT_EQ(dev_->ceq_ops->cceq_destroy_done(&ceq), RIMO_SUCCESS);
    // Once the CEQ is gone, segment updates use the variant that needs no CCQ, because the CCQ is
    // the next to go.
    EXPECT_EQ(cqp_.process_cqp_sds, rimo_update_sds_noccq);
    ASSERT_EQ(dev_->ccq_ops->ccq_destroy(&ccq_, 0, TRUE), RIMO_SUCCESS);
    ASSERT_EQ(dev_->cqp_ops->cqp_destroy(&cqp_), RIMO_SUCCESS);
    EXPECT_TRUE(sim::m502_log_problems(kPort).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort));
}

TEST_F(RimoTest, TheTailRegisterErrorFailsRegisterPolling) {
    // Ready still succeeds with this setting. The error shows first in the CCQ's destroy, which
    // follows the tail register because the queue being destroyed cannot report its own end.
    Load("\"cqp_tail_error\": true");
    Ready();
    EXPECT_EQ(dev_->ccq_ops->ccq_destroy(&ccq_, 0, TRUE), RIMO_ERR_CQP_COMPL_ERROR);
}

// ---- The command queue ------------------------------------------------------------------------------------------------

TEST_F(RimoTest, AFullRingQueuesCommandsAndTheBottomHalfDrainsThemInOrder) {
    Load();
    Ready();
    // After Ready the head is at 1 and nothing is outstanding, so three commands fill the ring.
    // They are not posted yet, which keeps it full until the test rings the doorbell.
    for (UINT64 s = 0; s < 3; ++s) ASSERT_EQ(rimo_sc_cqp_nop(&cqp_, s, FALSE), RIMO_SUCCESS);
    cqp_commands_info apbvt{}, nop{};
    apbvt.cqp_cmd = OP_MANAGE_APBVT_ENTRY;
    apbvt.post_sq = 1;
    apbvt.in.u.manage_apbvt_entry = {&cqp_, {443, TRUE}, 7};
    // Two codes without a handler. Code 0 is refused but still counted, as the statistics check
    // below shows, while 31 is refused before any counter is touched.
    nop.cqp_cmd = 31;
    EXPECT_EQ(rimo_exec_cqp_cmd(dev_, &nop), RIMO_NOT_SUPPORTED);  // code 31: refused, not counted
    nop.cqp_cmd = 0;
    EXPECT_EQ(rimo_exec_cqp_cmd(dev_, &nop), RIMO_NOT_SUPPORTED);
    EXPECT_EQ(dev_->cqp_cmd_stats[0], 1u);
    nop.cqp_cmd = OP_ALLOC_LOCAL_MAC_IPADDR_ENTRY;
    nop.post_sq = 1;
    nop.in.u.alloc_local_mac_ipaddr_entry = {&cqp_, 8};
    // With the ring full the call still returns success, since the command has been put on the
    // device's list. Success here does not mean that a WQE exists, and the operation's counter
    // stays 0.
    ASSERT_EQ(rimo_process_cqp_cmd(dev_, &apbvt), RIMO_SUCCESS);
    ASSERT_EQ(rimo_process_cqp_cmd(dev_, &nop), RIMO_SUCCESS);
    EXPECT_FALSE(rimo_list_is_empty(&dev_->cqp_cmd_head));
    EXPECT_EQ(dev_->cqp_cmd_stats[OP_MANAGE_APBVT_ENTRY], 0u);
    // The three NOPs complete; the queued commands go out in order.
    rimo_sc_cqp_post_sq(&cqp_);
    rimo_ccq_cqe_info info{};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(rimo_sc_poll_for_cqp_op_done(&cqp_, 0x24, &info), RIMO_SUCCESS);
    // The three NOPs took slots 1, 2 and 3, so the head has wrapped to 0. The bottom half has to
    // put the two waiting commands into slots 0 and 1.
    const UINT32 first = cqp_.sq_ring.head;
    ASSERT_EQ(rimo_process_bh(dev_), RIMO_SUCCESS);
    EXPECT_TRUE(rimo_list_is_empty(&dev_->cqp_cmd_head));
    // The operation code is the six bits from bit 32. Reading it from two neighbouring slots shows
    // that the commands kept the order in which they were queued.
    EXPECT_EQ((Wqe(first)[3] >> 32) & 0x3F, 0x23u);
    EXPECT_EQ((Wqe((first + 1) % 4)[3] >> 32) & 0x3F, 0x14u);
    EXPECT_EQ(dev_->cqp_cmd_stats[OP_MANAGE_APBVT_ENTRY], 1u);
    EXPECT_EQ(dev_->cqp_cmd_stats[OP_ALLOC_LOCAL_MAC_IPADDR_ENTRY], 1u);
    // Both commands were queued with post_sq set, so the bottom half rings the doorbell itself and
    // the completions arrive without a further call.
    ASSERT_EQ(rimo_sc_poll_for_cqp_op_done(&cqp_, 0x23, &info), RIMO_SUCCESS);
    EXPECT_EQ(info.scratch, 7u);
    ASSERT_EQ(rimo_sc_poll_for_cqp_op_done(&cqp_, 0x14, &info), RIMO_SUCCESS);
    EXPECT_EQ(info.scratch, 8u);
    // The queued segment update reaches the host memory cache's builder, which refuses it without its record.
    cqp_commands_info sds{};
    sds.cqp_cmd = OP_UPDATE_PE_SDS;
    sds.in.u.update_pe_sds.dev = dev_;
    EXPECT_EQ(rimo_exec_cqp_cmd(dev_, &sds), RIMO_ERR_BAD_PTR);
}

// ---- Statistics -----------------------------------------------------------------------------------------------------------

TEST(RimoStatistics, CounterOffsetsFollowTheFunctionNumber) {
    rimo_dev_pestat pestat{};
    rimo_hw hw{};
    ASSERT_EQ(rimo_device_init_pestat(&pestat), RIMO_SUCCESS);
    EXPECT_EQ(pestat.signature, 0x44565347u);
    // Clears the offsets so that the ones checked below can come only from the calls to
    // rimo_hw_stat_init.
    pestat.hw_stat_offsets = {};
    // No adapter behind `hw`: the first readings fail to 0, the offsets are what counts here.
    rimo_hw_stat_init(&pestat, 3, &hw, TRUE);
    // A 64-bit counter takes 8 bytes per function and a 32-bit one takes 4. For function 3 that is
    // 0x13000 + 3 * 8 = 0x13018 and 0x13300 + 3 * 4 = 0x1330C. A counter that has no register
    // keeps offset 0.
    EXPECT_EQ(pestat.hw_stat_offsets.stat_offset_64[RIMO_HW_STAT_INDEX_TCPRXSEGS], 0x13018u);
    EXPECT_EQ(pestat.hw_stat_offsets.stat_offset_32[RIMO_HW_STAT_INDEX_TCPRXPROTOERR], 0x1330Cu);
    EXPECT_EQ(pestat.hw_stat_offsets.stat_offset_64[RIMO_HW_STAT_INDEX_IP6TXMCPKTS], 0u);
    // The last argument selects the other set of registers, the one for virtual functions. The
    // same steps apply: 0x18600 + 2 * 4 = 0x18608 and 0x1CA00 + 2 * 8 = 0x1CA10.
    rimo_hw_stat_init(&pestat, 2, &hw, FALSE);
    EXPECT_EQ(pestat.hw_stat_offsets.stat_offset_32[RIMO_HW_STAT_INDEX_IP4RXDISCARD], 0x18608u);
    EXPECT_EQ(pestat.hw_stat_offsets.stat_offset_64[RIMO_HW_STAT_INDEX_RDMAVINV], 0x1CA10u);
}

// Joins the fixture with a parameter, the flags for opening the adapter, so the counter test runs
// once for each way of reaching the registers.
class RimoCounterModes : public RimoTest, public ::testing::WithParamInterface<UINT32> {};

TEST_P(RimoCounterModes, CountersAccumulateAcrossAWrapByTheFullDifference) {
    // Two counters start 0x10 below their wrap, one of 32 bits and one of 64. The third has a bit
    // only in its upper half, so a reading that lost that half would show.
    Load("", R"("pe_counters": {"TCPRTXSEG": "0xFFFFFFF0", "IP4RXOCTS": "0xFFFFFFFFFFFFFFF0", "RDMATXWRS": "0x100000000"})",
         GetParam());
    // Flag bit 0x2 opens the adapter without a mapped register set. The rest of the test must give
    // the same numbers in both modes.
    EXPECT_EQ(handle_->RegisterSet == nullptr, (GetParam() & 0x2) != 0);
    ASSERT_EQ(InitDevice(), RIMO_SUCCESS);
    rimo_dev_pestat &pestat = dev_->dev_pestat;
    // Set-up takes a first reading as the baseline. Later results are differences from it, so
    // traffic counted before the device was opened does not appear.
    EXPECT_EQ(pestat.last_read_hw_stats.stat_value_32[RIMO_HW_STAT_INDEX_TCPRTXSEG], 0xFFFFFFF0u);
    EXPECT_EQ(pestat.last_read_hw_stats.stat_value_64[RIMO_HW_STAT_INDEX_RDMATXWRS], 0x100000000u);
    sim::m502_set_pe_counter(kPort, "TCPRTXSEG", 5);
    sim::m502_set_pe_counter(kPort, "IP4RXOCTS", 0x10);
    sim::m502_set_pe_counter(kPort, "RDMATXWRS", 0x100000003);
    UINT64 value = 0;
    pestat.ops->iw_hw_stat_read_32(&pestat, RIMO_HW_STAT_INDEX_TCPRTXSEG, &value);
    EXPECT_EQ(value, 0x15u);  // 0x10 up to the wrap and 5 after it
    pestat.ops->iw_hw_stat_read_64(&pestat, RIMO_HW_STAT_INDEX_IP4RXOCTS, &value);
    // The distance is taken modulo 2 to the 64th: 0x10 up to the wrap and 0x10 after it.
    EXPECT_EQ(value, 0x20u);
    sim::m502_set_pe_counter(kPort, "TCPRTXSEG", 9);
    rimo_dev_hw_stats all{};
    pestat.ops->iw_hw_stat_read_all(&pestat, &all);
    // The second reading adds 9 - 5 = 4 to the 0x15 already collected. A total that started again
    // at each reading would give 4.
    EXPECT_EQ(all.stat_value_32[RIMO_HW_STAT_INDEX_TCPRTXSEG], 0x19u);
    // This counter has not moved since it was last read, so a further reading adds 0 and the total
    // stays.
    EXPECT_EQ(all.stat_value_64[RIMO_HW_STAT_INDEX_IP4RXOCTS], 0x20u);
    EXPECT_EQ(all.stat_value_64[RIMO_HW_STAT_INDEX_RDMATXWRS], 3u);
    EXPECT_EQ(all.stat_value_64[RIMO_HW_STAT_INDEX_IP6TXMCPKTS], 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, RimoCounterModes, ::testing::Values(0x60000000u, 0x2u),
                         [](const ::testing::TestParamInfo<UINT32> &mode) {
                             // Names the two runs by mode, so a failure tells which kind of
                             // register access is affected.
                             return std::string((mode.param & 2) != 0 ? "ConfigSpace" : "Mapped");
                         });

// ---- The virtual channel --------------------------------------------------------------------------------------------------

// Two or more devices joined by the test: a VF's message goes to the PF with the VF's id, the PF's answer to
// the VF of that id; answers to an id without a device are kept.
struct Channel {
    rimo_sc_dev *pf = nullptr;
    // The two maps hold the same pairs in both directions: from a sending device to its id, and
    // from an id to the device that gets the answer. They must be filled together, as Vf() does.
    std::map<rimo_sc_dev *, UINT32> vf_ids;
    std::map<UINT32, rimo_sc_dev *> vfs;
    std::vector<std::pair<UINT32, std::vector<UINT8>>> stray;
};
// The library takes a plain function pointer for sending, which has no room for a context, so the
// channel is reached through this global. A test has to set it before the first message is sent.
Channel *g_channel = nullptr;

// Delivery is a direct call: the receiver runs inside the sender's call. A PF's answer has
// therefore already reached the VF when the VF's own send returns, and no thread is needed.
rimo_status_code Send(rimo_sc_dev *dev, UINT32 vf_id, UINT8 *msg, UINT16 len) {
    Channel &channel = *g_channel;
    // Any device other than the PF is taken for a VF. Its id comes from the map and not from the
    // argument, and at() throws for a device that Vf() did not register.
    if (dev != channel.pf) return channel.pf->vchnl_if.vchnl_recv(channel.pf, channel.vf_ids.at(dev), msg, len);
    auto vf = channel.vfs.find(vf_id);
    if (vf == channel.vfs.end()) {
        // The bytes are copied, because the message buffer belongs to the sender and may be used
        // again after this call.
        channel.stray.emplace_back(vf_id, std::vector<UINT8>(msg, msg + len));
        return RIMO_SUCCESS;
    }
    return vf->second->vchnl_if.vchnl_recv(vf->second, 0, msg, len);
}

class RimoChannel : public RimoTest {
  protected:
    void TearDown() override {
        // Cleared before the base class takes the devices down, so the global does not go on
        // pointing at a member of a fixture that is being destroyed.
        g_channel = nullptr;
        RimoTest::TearDown();
    }
    rimo_sc_dev *Vf(UINT32 id) {
        // Each device is held by its own pointer, so its address stays the same when the vector
        // grows. The maps of the channel and the test bodies keep that raw address.
        vfs_.push_back(std::make_unique<rimo_sc_dev>());
        hws_.push_back(std::make_unique<rimo_hw>());
        rimo_sc_dev *vf = vfs_.back().get();
        *vf = rimo_sc_dev{};
        *hws_.back() = rimo_hw{};
        // The VF has no adapter of its own here and uses that of the PF for whatever the library
        // does through hw.
        hws_.back()->back = handle_;
        vf->hw = hws_.back().get();
        // The channel is wired by hand, so a test can send requests from this VF without running
        // the whole device set-up for it.
        vf->vchnl_if = {rimo_vchnl_recv_vf, Send};
        channel_.vf_ids[vf] = id;
        channel_.vfs[id] = vf;
        return vf;
    }
    INT16 StrayResult(size_t at) const {
        rimo_virtchnl_resp_buf resp{};
        // Copies only the header into a proper structure, which avoids reading the byte vector
        // through a pointer of another type. The result code is part of that header.
        std::memcpy(&resp, channel_.stray.at(at).second.data(), RIMO_VCHNL_HEADER);
        return resp.iw_op_ret_code;
    }
    Channel channel_;
    std::vector<std::unique_ptr<rimo_sc_dev>> vfs_;
    std::vector<std::unique_ptr<rimo_hw>> hws_;
};

TEST_F(RimoChannel, VersionIsAnsweredAndHookedRequestsFailUnanswered) {
    Load();
    ASSERT_EQ(InitDevice(Send), RIMO_SUCCESS);
    // Send looks up the PF through the global, so both assignments have to come before any VF
    // sends a message.
    channel_.pf = dev_;
    g_channel = &channel_;
    rimo_sc_dev *vf = Vf(1);
    // A VF's device set-up: the version is answered, the HMC function waits on a hook that does nothing.
    rimo_device_init_info info{};
    info.hw = vf->hw;
    info.is_pf = FALSE;
    info.vchnl_send = Send;
    EXPECT_EQ(rimo_device_init(vf, &info), RIMO_ERR_TIMEOUT);
    EXPECT_EQ(vf->vchnl_if.vchnl_recv, rimo_vchnl_recv_vf);
    UINT32 version = 0xFFFF;
    // The version is answered even though the request for the HMC function from the set-up above
    // is still open. That open request is the one counted in msg_count below.
    EXPECT_EQ(rimo_vchnl_vf_get_ver(vf, &version), RIMO_SUCCESS);
    EXPECT_EQ(version, 0u);
    ASSERT_NE(dev_->vf_dev[0], nullptr);
    EXPECT_EQ(dev_->vf_dev[0]->vf_id, 1u);
    EXPECT_EQ(dev_->vf_dev[0]->msg_count, 1u);
    // Its request in progress: the next is dropped, and so fails unanswered.
    UINT16 function = 0xAB;
    EXPECT_EQ(rimo_vchnl_vf_get_hmc_fcn(vf, &function), RIMO_ERR_TIMEOUT);
    // The value put in before the call is unchanged, so a request that times out does not write
    // its result.
    EXPECT_EQ(function, 0xAB);
    EXPECT_EQ(rimo_vchnl_vf_add_hmc_objs(vf, 1, 0, 4), RIMO_ERR_TIMEOUT);

    // The HMC function's completion answers; the VF's request has ended, so the answer finds nobody waiting.
    rimo_ccq_cqe_info done{};
    done.op_ret_val = 5;
    // Plays the part of the missing hook by calling the completion handler directly. It stores the
    // 5 as the VF's function index and closes the open request, so the count returns to 0.
    pf_cqp_get_hmc_fcn_callback(dev_, dev_->vf_dev[0], &done);
    EXPECT_EQ(dev_->vf_dev[0]->pmf_index, 5);
    EXPECT_EQ(dev_->vf_dev[0]->msg_count, 0u);
    // The index is known now, so the same request that timed out before is answered at once.
    EXPECT_EQ(rimo_vchnl_vf_get_hmc_fcn(vf, &function), RIMO_SUCCESS);
    EXPECT_EQ(function, 5);
    rimo_dev_hw_stats stats{};
    stats.stat_value_32[0] = 0xDEAD;
    EXPECT_EQ(rimo_vchnl_vf_get_pe_stats(vf, &stats), RIMO_SUCCESS);
    EXPECT_EQ(stats.stat_value_32[0], 0u);  // the VF's counters (registers the model does not have) read 0
}

TEST_F(RimoChannel, TheThirtyThirdVfIsRefusedAndBadRequestsAreChecked) {
    Load();
    ASSERT_EQ(InitDevice(Send), RIMO_SUCCESS);
    channel_.pf = dev_;
    g_channel = &channel_;
    UINT16 function = 0;
    // Each new id takes one of the device's VF records and keeps it, since its request stays open.
    // After 32 of them no record is free, and the next id gets a definite error and not a timeout.
    for (UINT32 id = 1; id <= 32; ++id) EXPECT_EQ(rimo_vchnl_vf_get_hmc_fcn(Vf(id), &function), RIMO_ERR_TIMEOUT) << id;
    EXPECT_EQ(rimo_vchnl_vf_get_hmc_fcn(Vf(33), &function), RIMO_ERR_NO_MEMORY);

    // A request of an unknown operation is answered -46, to an id without a device here.
    UINT8 request[32] = {};
    // Operation code 5 has no handler, and 17 is the length given both in the header and in the
    // call. The context 0x1234 is only carried along, since id 99 has no device that would use it.
    rimo_virtchnl_op_buf header{5, 0, 17, 0, 0x1234, {0}};
    std::memcpy(request, &header, RIMO_VCHNL_HEADER);
    // The call succeeds because the request was well formed and an answer was sent. The refusal is
    // inside that answer, which the channel keeps because nobody is registered under 99.
    EXPECT_EQ(rimo_vchnl_recv_pf(dev_, 99, request, 17), RIMO_SUCCESS);
    ASSERT_EQ(channel_.stray.size(), 1u);
    EXPECT_EQ(channel_.stray[0].second.size(), 17u);
    EXPECT_EQ(StrayResult(0), RIMO_ERR_NOT_IMPLEMENTED);
    // Lengths: 0, one the header disagrees with, one too short for its operation, one past the buffer.
    EXPECT_EQ(rimo_vchnl_recv_pf(dev_, 99, request, 0), RIMO_ERR_PARAM);
    // The header still says 17, so a length of 16 is refused for the mismatch.
    EXPECT_EQ(rimo_vchnl_recv_pf(dev_, 99, request, 16), RIMO_ERR_PARAM);
    header = {RIMO_VCHNL_OP_ADD_HMC_OBJ_RANGE, 0, 17, 0, 0x1234, {0}};
    std::memcpy(request, &header, RIMO_VCHNL_HEADER);
    EXPECT_EQ(rimo_vchnl_recv_pf(dev_, 99, request, 17), RIMO_ERR_PARAM);
    // Header and call agree on 600 bytes and the operation is a valid one, so only the size can
    // bring the refusal.
    std::vector<UINT8> big(600, 0);
    header = {RIMO_VCHNL_OP_GET_VER, 0, 600, 0, 0x1234, {0}};
    std::memcpy(big.data(), &header, RIMO_VCHNL_HEADER);
    EXPECT_EQ(rimo_vchnl_recv_pf(dev_, 99, big.data(), 600), RIMO_ERR_PARAM);
    // Still only the answer to the unknown operation: requests with a bad length are refused to
    // the caller and nothing is sent back.
    EXPECT_EQ(channel_.stray.size(), 1u);
    // No send function.
    dev_->vchnl_if.vchnl_send = nullptr;
    // A request that would be answered otherwise, so the missing send function is the only thing
    // that can stop it.
    header = {RIMO_VCHNL_OP_GET_VER, 0, 17, 0, 0x1234, {0}};
    std::memcpy(request, &header, RIMO_VCHNL_HEADER);
    EXPECT_EQ(rimo_vchnl_recv_pf(dev_, 99, request, 17), RIMO_ERR_NOT_READY);
}

TEST_F(RimoChannel, AVfTakesOnlyTheAnswerToItsPendingRequest) {
    Load();
    ASSERT_EQ(InitDevice(), RIMO_SUCCESS);
    // A blank device that has sent nothing. The answer is passed straight to the receiving
    // function, so neither Send nor the global channel is needed.
    rimo_sc_dev vf{};
    vf.hw = dev_->hw;
    UINT8 response[RIMO_VCHNL_LEN_VER] = {};
    rimo_virtchnl_resp_buf resp{};
    resp.iw_chnl_op_ctx = 0x1234;
    resp.iw_chnl_buf_len = RIMO_VCHNL_LEN_VER;
    std::memcpy(response, &resp, RIMO_VCHNL_HEADER);
    // Nothing pending, or another request's context: dropped without following the context.
    EXPECT_EQ(rimo_vchnl_recv_vf(&vf, 0, response, sizeof response), RIMO_ERR_PARAM);
    // Now a request is pending, but under another context than the 0x1234 in the answer. The two
    // must be equal before the answer is accepted.
    vf.vchnl_vf_msg_buf.vchnl_msg.iw_chnl_op_ctx = 0x5678;
    EXPECT_EQ(rimo_vchnl_recv_vf(&vf, 0, response, sizeof response), RIMO_ERR_PARAM);
    // No send function on the VF.
    UINT32 version = 0;
    EXPECT_EQ(rimo_vchnl_vf_get_ver(&vf, &version), RIMO_ERR_NOT_READY);
}

// ---- The engine's access log ----------------------------------------------------------------------------------------

TEST_F(RimoTest, TheAccessLogReportsTheDriversMistakes) {
    Load();
    Ready();
    // Written straight to the simulated register, since the library's own post call would only
    // give an index inside the ring.
    sim::register_write(kPort, 0, 0x8000, 7);  // past the ring of 4
    UINT64 *wqe = rimo_sc_cqp_get_next_send_wqe(&cqp_, 0);
    ASSERT_NE(wqe, nullptr);
    // The expression is the reverse of the one used for a correct WQE, so the engine finds the bit
    // it takes for an old entry.
    wqe[3] = Op(0x24) | (cqp_.polarity ? 0 : V);  // the valid bit out of turn
    rimo_sc_cqp_post_sq(&cqp_);
    // Gives the engine time to act on the doorbell, so the violation is logged before the queue is
    // destroyed.
    VekDelayMicroseconds(100);
    ASSERT_EQ(dev_->cqp_ops->cqp_destroy(&cqp_), RIMO_SUCCESS);
    // The CQP has been destroyed first, which cleared the high half of the address. The engine
    // therefore sees exactly 0x1000 as the context.
    sim::register_write(kPort, 0, 0x8180, 0x1000);  // a context outside DMA memory
    VekDelayMicroseconds(100);
    const std::vector<std::string> problems = sim::m502_log_problems(kPort);
    // Exactly three lines, in the order of the mistakes, which also shows that the regular traffic
    // from Ready and the destroy adds none.
    ASSERT_EQ(problems.size(), 3u) << ::testing::PrintToString(problems);
    EXPECT_EQ(problems[0], "violation pe0 cqp doorbell 7 past the ring of 4");
    EXPECT_NE(problems[1].find("valid bit out of turn"), std::string::npos);
    EXPECT_EQ(problems[2], "violation pe0 cqp context 0x1000 outside DMA memory");
}

TEST_F(RimoTest, TheProtocolEngineKeysAreChecked) {
    // An object left open on purpose: each row below supplies the model and the keys under test,
    // and the closing brace is added when the machine is loaded.
    const std::string function =
        R"({"location": "0000:0a:00.0", "vendor": "0xC41A", "device": "0x5D41", "nvm": ")" + nvm_ + "\", ";
    // The second value is a piece of the expected message. The first four rows use engine keys
    // without "rdma", the m502 is refused that key altogether, and the others give a bad value: 4
    // is one past the four doorbell settings tried earlier.
    for (const auto &[keys, problem] : std::vector<std::pair<std::string, std::string>>{
             {R"("model": "m503", "pe_counters": {"TCPRTXSEG": "0x1"})", "needs \"rdma\": true"},
             {R"("model": "m503", "faults": {"cqp_stall": true})", "needs \"rdma\": true"},
             {R"("model": "m503", "faults": {"drop_send": true})", "needs \"rdma\": true"},
             {R"("model": "m503", "faults": {"qp_create_error": true})", "needs \"rdma\": true"},
             {R"("model": "m503", "rdma": true, "faults": {"cqe_error": 1})", "cqe_error"},
             {R"("model": "m502", "rdma": true)", "the m503's"},
             {R"("model": "m503", "rdma": true, "pe_counters": {"NOSUCH": "0x1"})", "no such counter"},
             {R"("model": "m503", "rdma": true, "faults": {"cqp_error": "0x24:0:1"})", "cqp_error"},
             {R"("model": "m503", "rdma": true, "faults": {"pe_doorbell": 4})", "pe_doorbell"}}) {
        SCOPED_TRACE(keys);
        try {
            // No adapter is opened here: the check happens while the description is read, and a
            // refusal arrives as an exception. Reaching the next line means that the bad keys were
            // accepted.
            sim::load_machine("{\"functions\": [" + function + keys + "}]}");
            ADD_FAILURE() << "accepted";
        } catch (const std::exception &error) {
            // Looks for the piece of text inside the message, so a refusal for some other reason
            // does not pass as the right one.
            EXPECT_NE(std::string(error.what()).find(problem), std::string::npos) << error.what();
        }
    }
}

}  // namespace

}  // namespace module5_rimo_test
