// The queue pair's host context as the engine reads it: every field at its qword and bits, each set alone to all
// ones so that a field reaching into a neighbour shows; the TCP and iWARP groups left unwritten (bits and whole
// qwords) when the information does not mark them valid.
#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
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
#include "vekgeneric.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"

namespace module5_rimo_qp_test {

namespace {

// Says when a field counts as written. Always fields go out on every successful call, Tcp and
// Iwarp ones when the information marks that group valid and carries its record. The group follows
// that condition, not the record holding the member: q2_pa sits in the queue pair but is written
// with the iWARP group.
enum class Group { Always, Tcp, Iwarp };

// One complete input for rimo_sc_qp_setctx. All four records start zeroed, so a case that sets one
// member knows that the others contribute no bits. After Link, info points at the tcp and iwarp
// members of this same object; a copy would still point into the first one.
struct Records {
    rimo_sc_qp qp{};
    rimo_tcp_offload_info tcp{};
    rimoarp_offload_info iwarp{};
    rimo_qp_host_ctx_info info{};
};

// One row of the expected layout: width bits from bit lsb of the given qword. Mask turns the
// position into bits, group decides whether they are expected, and set feeds the value in by way
// of the record that owns the member.
struct Field {
    const char *name;
    unsigned qword, lsb, width;
    Group group;
    void (*set)(Records &, UINT64);  // stores the value, cut to the record's own width
};

// Each macro makes a lambda without captures, which converts to the plain function pointer in
// Field::set. The cast cuts all ones to the member's type, so a member wider than its field still
// carries ones above the field's width, and the expected mask holds only if setctx cuts those off.
#define QP(f) [](Records &r, UINT64 v) { r.qp.f = static_cast<decltype(r.qp.f)>(v); }
#define INFO(f) [](Records &r, UINT64 v) { r.info.f = static_cast<decltype(r.info.f)>(v); }
#define TCP(f) [](Records &r, UINT64 v) { r.tcp.f = static_cast<decltype(r.tcp.f)>(v); }
#define IW(f) [](Records &r, UINT64 v) { r.iwarp.f = static_cast<decltype(r.iwarp.f)>(v); }
constexpr Group A = Group::Always, T = Group::Tcp, W = Group::Iwarp;

// The host context as the engine lays it out.
const Field kFields[] = {
    {"ddp_ver", 0, 0, 2, W, IW(ddp_ver)},
    {"rdmap_ver", 0, 62, 2, W, IW(rdmap_ver)},
    {"ipv4", 0, 3, 1, T, TCP(ipv4)},
    {"no_nagle", 0, 4, 1, T, TCP(no_nagle)},
    {"insert_vlan_tag", 0, 5, 1, T, TCP(insert_vlan_tag)},
    {"time_stamp", 0, 7, 1, T, TCP(time_stamp)},
    {"cwnd_inc_limit", 0, 12, 2, T, TCP(cwnd_inc_limit)},
    {"drop_ooo_seg", 0, 15, 1, T, TCP(drop_ooo_seg)},
    {"dup_ack_thresh", 0, 16, 3, T, TCP(dup_ack_thresh)},
    {"rq_wqe_size", 0, 8, 2, A, QP(qp_uk.rq_wqe_size)},
    {"rcv_tph_en", 0, 28, 1, A, QP(rcv_tph_en)},
    {"xmit_tph_en", 0, 29, 1, A, QP(xmit_tph_en)},
    {"rq_tph_en", 0, 30, 1, A, QP(rq_tph_en)},
    {"sq_tph_en", 0, 31, 1, A, QP(sq_tph_en)},
    {"push_idx", 0, 32, 10, A, INFO(push_idx)},
    {"push_mode_en", 0, 47, 1, A, INFO(push_mode_en)},
    {"sq_pa", 1, 0, 64, A, QP(sq_pa)},
    {"rq_pa", 2, 0, 64, A, QP(rq_pa)},
    {"hw_rq_size", 3, 8, 4, A, QP(hw_rq_size)},
    {"hw_sq_size", 3, 12, 4, A, QP(hw_sq_size)},
    {"ttl", 3, 0, 8, T, TCP(ttl)},
    {"src_mac_addr_idx", 3, 16, 7, T, TCP(src_mac_addr_idx)},
    {"avoid_stretch_ack", 3, 23, 1, T, TCP(avoid_stretch_ack)},
    {"tos", 3, 24, 8, T, TCP(tos)},
    {"src_port", 3, 32, 16, T, TCP(src_port)},
    {"dst_port", 3, 48, 16, T, TCP(dst_port)},
    {"dest_ip_addr3", 4, 0, 32, T, TCP(dest_ip_addr3)},
    {"dest_ip_addr2", 4, 32, 32, T, TCP(dest_ip_addr2)},
    {"dest_ip_addr1", 5, 0, 32, T, TCP(dest_ip_addr1)},
    {"dest_ip_addr0", 5, 32, 32, T, TCP(dest_ip_addr0)},
    {"snd_mss", 6, 16, 14, T, TCP(snd_mss)},
    {"vlan_tag", 6, 32, 16, T, TCP(vlan_tag)},
    {"arp_idx", 6, 48, 12, T, TCP(arp_idx)},
    {"flow_label", 7, 0, 20, T, TCP(flow_label)},
    {"wscale", 7, 20, 1, T, TCP(wscale)},
    {"ignore_tcp_opt", 7, 22, 1, T, TCP(ignore_tcp_opt)},
    {"ignore_tcp_uns_opt", 7, 23, 1, T, TCP(ignore_tcp_uns_opt)},
    {"tcp_state", 7, 28, 4, T, TCP(tcp_state)},
    {"rcv_wscale", 7, 32, 4, T, TCP(rcv_wscale)},
    {"snd_wscale", 7, 40, 4, T, TCP(snd_wscale)},
    {"pd_id", 7, 48, 15, W, IW(pd_id)},
    {"time_stamp_recent", 9, 0, 32, T, TCP(time_stamp_recent)},
    {"time_stamp_age", 9, 32, 32, T, TCP(time_stamp_age)},
    {"snd_nxt", 10, 0, 32, T, TCP(snd_nxt)},
    {"snd_wnd", 10, 32, 32, T, TCP(snd_wnd)},
    {"rcv_nxt", 11, 0, 32, T, TCP(rcv_nxt)},
    {"rcv_wnd", 11, 32, 32, T, TCP(rcv_wnd)},
    {"snd_max", 12, 0, 32, T, TCP(snd_max)},
    {"snd_una", 12, 32, 32, T, TCP(snd_una)},
    {"srtt", 13, 0, 32, T, TCP(srtt)},
    {"rtt_var", 13, 32, 32, T, TCP(rtt_var)},
    {"ss_thresh", 14, 0, 32, T, TCP(ss_thresh)},
    {"cwnd", 14, 32, 32, T, TCP(cwnd)},
    {"snd_wl1", 15, 0, 32, T, TCP(snd_wl1)},
    {"snd_wl2", 15, 32, 32, T, TCP(snd_wl2)},
    {"max_snd_window", 16, 0, 32, T, TCP(max_snd_window)},
    {"rexmit_thresh", 16, 48, 6, T, TCP(rexmit_thresh)},
    {"send_cq_num", 17, 0, 17, A, INFO(send_cq_num)},
    {"rcv_cq_num", 17, 32, 17, A, INFO(rcv_cq_num)},
    {"q2_pa", 18, 0, 64, W, QP(q2_pa)},
    {"last_byte_sent", 19, 0, 64, W, IW(last_byte_sent)},
    {"ord_size", 20, 0, 7, W, IW(ord_size)},
    {"ird_size", 20, 16, 2, W, IW(ird_size)},
    {"wr_rdresp_en", 20, 20, 1, W, IW(wr_rdresp_en)},
    {"rd_enable", 20, 21, 1, W, IW(rd_enable)},
    {"snd_mark_en", 20, 22, 1, W, IW(snd_mark_en)},
    {"bind_en", 20, 23, 1, W, IW(bind_en)},
    {"fast_reg_en", 20, 24, 1, W, IW(fast_reg_en)},
    {"priv_mode_en", 20, 25, 1, W, IW(priv_mode_en)},
    {"iwarp_mode", 20, 28, 1, W, IW(iwarp_mode)},
    {"rcv_mark_en", 20, 29, 1, W, IW(rcv_mark_en)},
    {"align_hdrs", 20, 30, 1, W, IW(align_hdrs)},
    {"rcv_no_mpa_crc", 20, 31, 1, W, IW(rcv_no_mpa_crc)},
    {"rcv_mark_offset", 20, 33, 9, W, IW(rcv_mark_offset)},
    {"snd_mark_offset", 20, 48, 9, W, IW(snd_mark_offset)},
    {"qp_compl_ctx", 21, 0, 64, A, INFO(qp_compl_ctx)},
    {"sq_tph_val", 22, 0, 8, A, QP(sq_tph_val)},
    {"rq_tph_val", 22, 8, 8, A, QP(rq_tph_val)},
    {"qs_handle", 22, 16, 10, A, QP(qs_handle)},
    {"exception_lan_queue", 22, 32, 12, A, QP(exception_lan_queue)},
    {"local_ipaddr3", 23, 0, 32, T, TCP(local_ipaddr3)},
    {"local_ipaddr2", 23, 32, 32, T, TCP(local_ipaddr2)},
    {"local_ipaddr1", 24, 0, 32, T, TCP(local_ipaddr1)},
    {"local_ipaddr0", 24, 32, 32, T, TCP(local_ipaddr0)},
};
#undef QP
#undef INFO
#undef TCP
#undef IW

// The context's length in qwords. It also sizes the arrays indexed by Field::qword, so a row added
// to the table must name a qword below it.
constexpr unsigned kQwords = RIMO_QP_CTX_SIZE / 8;
// Each byte is 10100101, four ones and four zeros, so a stray write of zeros or of ones changes
// some of its bits. It serves as the guard word behind the context and as the old content that
// unwritten fields must keep.
constexpr UINT64 kSentinel = 0xA5A5A5A5A5A5A5A5ull;

// A width of 64 is handled apart because shifting a 64-bit value by 64 is undefined. For src_port
// (bit 32, width 16) the result is 0xFFFF << 32, which is 0x0000FFFF00000000.
UINT64 Mask(const Field &f) { return (f.width >= 64 ? ~0ull : (1ull << f.width) - 1) << f.lsb; }

// The context lives in DMA memory of an opened m503 function, as the engine's QP create has it.
class RimoQpHostContext : public ::testing::Test {
  protected:
    // Builds the simulated card from its NVM file up, opens it and takes the engine's hw record
    // from the opened adapter. The order is fixed: the file must exist before the machine that
    // names it is loaded, and the machine before the adapter is opened. The process id in the
    // directory name keeps test processes running side by side apart.
    void SetUp() override {
        dir_ = (std::filesystem::temp_directory_path() / ("rimo-qp-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        const std::string nvm = dir_ + "/nvm.bin";
        const std::vector<uint16_t> image = sim::m502_shadow_ram();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before load_machine is given the path. The image holds 16-bit words, hence twice its
        // size in bytes.
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
        sim::load_machine(R"({"functions": [{"location": "0000:0a:00.0", "vendor": "0xC41A", "device": "0x5D41", )"
                          R"("model": "m503", "nvm": ")" + nvm + R"(", "rdma": true, "bars": [{"type": "mem32", )"
                          R"("size": "0x1000000"}, {"type": "mem32", "size": "0x8000"}]}]})");
        // Held mapped in either run: these cases read and write the engine's contexts, rings and tables in DMA memory
        // through the process's pointers to check them field by field; the engine's calls through driver requests
        // run in the parametrised modes of ostra_pe_test.cpp and ostra_iwarp_test.cpp.
        ConnectFreshMapped();
        // Bus 0x0A, device 0, function 0 must match the location 0000:0a:00.0 in the machine
        // description above, or there is no such card to open.
        ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &handle_, 0x60000000), VEK_SUCCESS);
        hw_ = _VekOstraInterface(handle_)->PeShared->hw;
        // One qword more than the context needs: ctx_[kQwords] is the guard word that shows a
        // write past the end.
        ASSERT_EQ(rimo_allocate_dma_mem(hw_, &mem_, RIMO_QP_CTX_SIZE + 8, 128), RIMO_SUCCESS);
        ctx_ = static_cast<UINT64 *>(mem_.va);
    }
    // Runs even when SetUp stopped at a failed assertion, hence the null checks. The DMA memory
    // goes first because freeing it needs hw_, which belongs to the adapter released next. The
    // global descriptor, the memory tables and the default machine are then put back so that the
    // next test starts afresh.
    void TearDown() override {
        if (mem_.va != nullptr) rimo_free_dma_mem(hw_, &mem_);
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters)
            if (entry != nullptr) VekReleaseAdapter(entry);
        VekDisableMapMemoryToUserSpace();
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
        sim::load_default_machine();
        std::error_code ignored;
        // The overload with an error code does not throw, so a directory that cannot be removed
        // does not fail the test.
        std::filesystem::remove_all(dir_, ignored);
    }
    // Callers pass kQwords as the count, which leaves the guard word behind the context alone.
    void Fill(UINT64 value, unsigned count) {
        for (unsigned q = 0; q < count; ++q) ctx_[q] = value;
    }

    std::string dir_;
    VEK_ADAPTER_HANDLE handle_ = nullptr;
    rimo_hw *hw_ = nullptr;
    ostra_dma_mem mem_{};
    UINT64 *ctx_ = nullptr;
};

// Both records are attached whatever the flags say, so a group left out is left out because of its
// flag and not for want of a pointer. The pointers lead into r itself, so r has to stay where it
// is afterwards.
void Link(Records &r, bool tcp, bool iwarp) {
    r.info.tcp_info = &r.tcp;
    r.info.iwarp_info = &r.iwarp;
    r.info.tcp_info_valid = tcp ? TRUE : FALSE;
    r.info.iwarp_info_valid = iwarp ? TRUE : FALSE;
}

// With one member at all ones and everything else zero, the context must be zero but for that
// field's bits. For hw_sq_size (qword 3, bit 12, width 4) qword 3 reads 0xF000 and every other
// qword 0. A field in the wrong place fails twice, where it landed and where it is missing.
TEST_F(RimoQpHostContext, EveryFieldAtItsBits) {
    for (const Field &f : kFields) {
        SCOPED_TRACE(f.name);
        Records r;
        Link(r, true, true);
        f.set(r, ~0ull);
        Fill(0, kQwords);
        ctx_[kQwords] = kSentinel;  // just past the context
        ASSERT_EQ(rimo_sc_qp_setctx(&r.qp, ctx_, &r.info), RIMO_SUCCESS);
        for (unsigned q = 0; q < kQwords; ++q) EXPECT_EQ(ctx_[q], q == f.qword ? Mask(f) : 0ull) << "qword " << q;
        EXPECT_EQ(ctx_[kQwords], kSentinel);
    }
    // The fields of one qword do not overlap.
    std::array<UINT64, kQwords> used{};
    // Alone, two fields sharing bits would both pass above, since the other one is zero each time.
    // Here the masks are gathered per qword, and each is tested against the earlier ones before it
    // is added.
    for (const Field &f : kFields) {
        EXPECT_EQ(used[f.qword] & Mask(f), 0ull) << f.name;
        used[f.qword] |= Mask(f);
    }
}

// Zeros written over the sentinel clear exactly the bits of the groups in force. With TCP not
// valid, qword 3 gets just the two ring sizes in bits 8 to 15, so 0xA5A5A5A5A5A5A5A5 becomes
// 0xA5A5A5A5A5A500A5 and the TCP bits around them keep their old value. A qword shared between
// groups therefore cannot simply be stored whole.
TEST_F(RimoQpHostContext, GroupsNotValidAreLeftAsTheyWere) {
    struct Case {
        bool tcp, iwarp;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(std::string("tcp ") + (c.tcp ? "valid" : "not valid") + ", iwarp " + (c.iwarp ? "valid" : "not valid"));
        Records r;
        Link(r, c.tcp, c.iwarp);
        for (const Field &f : kFields) f.set(r, 0);  // every written field becomes 0
        Fill(kSentinel, kQwords);
        ASSERT_EQ(rimo_sc_qp_setctx(&r.qp, ctx_, &r.info), RIMO_SUCCESS);
        std::array<UINT64, kQwords> written{};
        for (const Field &f : kFields) {
            const bool valid = f.group == Group::Always || (f.group == Group::Tcp ? c.tcp : c.iwarp);
            if (valid) written[f.qword] |= Mask(f);
        }
        for (unsigned q = 0; q < kQwords; ++q) EXPECT_EQ(ctx_[q], kSentinel & ~written[q]) << "qword " << q;
    }
    // A group marked valid without its record is not written either.
    Records r;
    Link(r, true, true);
    r.info.tcp_info = nullptr;
    r.info.iwarp_info = nullptr;
    Fill(kSentinel, kQwords);
    ASSERT_EQ(rimo_sc_qp_setctx(&r.qp, ctx_, &r.info), RIMO_SUCCESS);
    // Qword 4 holds TCP fields alone and qword 20 iWARP fields alone, so the sentinel surviving in
    // both shows that each group was skipped even though its flag was set.
    EXPECT_EQ(ctx_[4], kSentinel);
    EXPECT_EQ(ctx_[20], kSentinel);
    EXPECT_EQ(rimo_sc_qp_setctx(nullptr, ctx_, &r.info), RIMO_ERR_BAD_PTR);
    EXPECT_EQ(rimo_sc_qp_setctx(&r.qp, nullptr, &r.info), RIMO_ERR_BAD_PTR);
    EXPECT_EQ(rimo_sc_qp_setctx(&r.qp, ctx_, nullptr), RIMO_ERR_BAD_PTR);
    EXPECT_EQ(iw_priv_qp_ops.qp_setctx, rimo_sc_qp_setctx);
}

// ---- The user-kernel queue pair -------------------------------------------------------------------------------

TEST(RimoUkSizes, WqeShiftsAndSizesByFragmentsAndInlineLength) {
    // The shift gives the WQE size as 32 bytes << shift: up to 1 fragment gives 0, 2 or 3 give 1,
    // 4 to 7 give 2. The depth must be a power of two, so 3 and 12 are refused, and depth << shift
    // may reach 16384 slots: 4096 << 2 and 16384 << 0 just fit, while 8192 << 2 and 16384 << 1
    // come to 32768 and do not.
    struct Shift {
        UINT32 depth;
        UINT8 fragments;
        rimo_status_code status;
        UINT8 shift;
    };
    for (const Shift &c : {Shift{32, 0, RIMO_SUCCESS, 0}, Shift{32, 1, RIMO_SUCCESS, 0}, Shift{32, 2, RIMO_SUCCESS, 1},
                           Shift{32, 3, RIMO_SUCCESS, 1}, Shift{32, 4, RIMO_SUCCESS, 2}, Shift{32, 7, RIMO_SUCCESS, 2},
                           Shift{4096, 4, RIMO_SUCCESS, 2}, Shift{16384, 1, RIMO_SUCCESS, 0},
                           Shift{3, 1, RIMO_ERR_INVALID_SIZE, 0}, Shift{12, 1, RIMO_ERR_INVALID_SIZE, 0},
                           Shift{8192, 4, RIMO_ERR_INVALID_SIZE, 2}, Shift{16384, 2, RIMO_ERR_INVALID_SIZE, 1}}) {
        SCOPED_TRACE(std::to_string(c.depth) + " deep, " + std::to_string(c.fragments) + " fragments");
        // Starts at a value no case expects, so a shift of 0 must really have been stored. The
        // refused rows check it too: the shift is handed back even when the depth is turned down.
        UINT8 shift = 0xFF;
        EXPECT_EQ(rimo_get_wqe_shift(c.depth, c.fragments, &shift), c.status);
        EXPECT_EQ(shift, c.shift);
    }
    // The first 32 bytes hold one fragment and the header, and each further fragment adds 16
    // bytes. Four fragments need 32 + 3 x 16 = 80 bytes: the send queue rounds to the next 32,
    // giving 96, the receive queue to a power of two, giving 128. Inline data puts 16 bytes in the
    // first 32 and the rest in steps of 32, so 48 bytes still fit in 64 and 49 need 96.
    struct Size {
        UINT32 count;
        int sq, rq, inline_size;  // bytes, or the status (negative)
    };
    for (const Size &c : {Size{0, 32, 32, 32}, Size{1, 32, 32, 32}, Size{2, 64, 64, 32}, Size{3, 64, 64, 32},
                          Size{4, 96, 128, 32}, Size{5, 96, 128, 32}, Size{6, 128, 128, 32}, Size{7, 128, 128, 32},
                          Size{8, -21, -21, 32}, Size{16, -21, -21, 32}, Size{17, -21, -21, 64}, Size{48, -21, -21, 64},
                          Size{49, -21, -21, 96}, Size{80, -21, -21, 96}, Size{81, -21, -21, 128},
                          Size{112, -21, -21, 128}, Size{113, -21, -21, -26}}) {
        SCOPED_TRACE(c.count);
        // The size in bytes, or the status when refused.
        auto answer = [&c](rimo_status_code (*rule)(UINT32, UINT8 *)) {
            UINT8 size = 0;
            const rimo_status_code status = rule(c.count, &size);
            return status == RIMO_SUCCESS ? int{size} : int{status};
        };
        EXPECT_EQ(answer(rimo_fragcnt_to_wqesize_sq), c.sq);
        EXPECT_EQ(answer(rimo_fragcnt_to_wqesize_rq), c.rq);
        EXPECT_EQ(answer(rimo_inline_data_size_to_wqesize), c.inline_size);
    }
}

// A queue pair of 32 send and 32 receive WQEs of up to 4 fragments on rings in DMA memory, the engine's SQ tail
// in the shadow area and the doorbell a word of DMA memory.
class RimoQpUk : public RimoQpHostContext {
  protected:
    // Each ring gets 4096 bytes, exactly what 32 WQEs of up to 4 fragments take: 32 x 4 slots of
    // 32 bytes for sends and 32 x 128 bytes for receives. A deeper queue or more fragments in Init
    // would need larger buffers here.
    void SetUp() override {
        RimoQpHostContext::SetUp();
        ASSERT_EQ(rimo_allocate_dma_mem(hw_, &sq_, 4096, 128), RIMO_SUCCESS);
        ASSERT_EQ(rimo_allocate_dma_mem(hw_, &rq_, 4096, 128), RIMO_SUCCESS);
        ASSERT_EQ(rimo_allocate_dma_mem(hw_, &shadow_, 128, 128), RIMO_SUCCESS);
        Init(4, 4);
    }
    // The rings are freed before the base class releases the adapter, because hw_ is still needed
    // for that.
    void TearDown() override {
        for (ostra_dma_mem *m : {&sq_, &rq_, &shadow_})
            if (m->va != nullptr) rimo_free_dma_mem(hw_, m);
        RimoQpHostContext::TearDown();
    }
    // Sets the queue pair up afresh, also in the middle of a test, with the ring positions,
    // polarities and stored ids back at their start. It does not clear the ring memory itself, so
    // cases that inspect slots fill the ring first. Send ids are kept per 32-byte slot (128 of
    // them), receive ids per WQE (32). The id 7 is what a rung doorbell later shows.
    rimo_status_code Init(UINT8 sq_frags, UINT8 rq_frags, UINT32 sq_size = 32, UINT32 rq_size = 32) {
        qp_ = rimo_qp_uk{};
        sq_wrids_.assign(128, 0);
        rq_wrids_.assign(32, 0);
        rimo_qp_uk_init_info info{};
        info.sq = Sq();
        info.rq = Rq();
        info.wqe_alloc_reg = Doorbell();
        info.shadow_area = Shadow();
        info.sq_wrid_array = sq_wrids_.data();
        info.rq_wrid_array = rq_wrids_.data();
        info.qp_id = 7;
        info.sq_size = sq_size;
        info.rq_size = rq_size;
        info.max_sq_frag_cnt = sq_frags;
        info.max_rq_frag_cnt = rq_frags;
        return rimo_qp_uk_init(&qp_, &info);
    }
    UINT64 *Sq() { return static_cast<UINT64 *>(sq_.va); }
    UINT64 *Rq() { return static_cast<UINT64 *>(rq_.va); }
    UINT64 *Shadow() { return static_cast<UINT64 *>(shadow_.va); }
    // The shadow area has 16 qwords: qword 0 is the engine's SQ tail, qword 8 serves as the
    // doorbell and qword 10 as the push doorbell in the inline test. They must stay apart, or a
    // ring would alter the tail.
    UINT32 *Doorbell() { return reinterpret_cast<UINT32 *>(Shadow() + 8); }
    // A slot is four qwords and the header is the last of them, so slot 2 has its header at qword
    // 11.
    UINT64 Header(UINT32 slot) { return Sq()[4 * slot + 3]; }
    // Posts a send of operation 3 whose fragments all differ in offset, length and tag; the second
    // is {0x20001, 101, 0x301}. A swap of two fragments or of two of their fields would therefore
    // show. By default no doorbell is asked for.
    rimo_status_code Send(UINT32 fragments, UINT64 wr_id, BOOLEAN post = FALSE) {
        std::vector<rimo_sge> sges;
        for (UINT32 k = 0; k < fragments; ++k) sges.push_back({0x10000ull * (k + 1) + k, 100u + k, 0x300u + k});
        rimo_post_sq_info info{};
        info.wr_id = wr_id;
        info.op_type = 3;
        info.signaled = TRUE;
        info.op.send.sg_list = sges.data();
        info.op.send.num_sges = static_cast<UINT8>(fragments);
        return rimo_send(&qp_, &info, 0, post);
    }

    // Left zeroed, so a null va tells TearDown which buffers were never allocated.
    ostra_dma_mem sq_{}, rq_{}, shadow_{};
    rimo_qp_uk qp_{};
    std::vector<UINT64> sq_wrids_, rq_wrids_;
};

// Four fragments mean shift 2, so 32 WQEs become 128 send slots and a receive WQE is 4 << 2 = 16
// qwords. With one fragment the shift is 0 and the same depth gives 32 slots and 4 qwords.
TEST_F(RimoQpUk, SetUpSizesTheRingsAndStartsAtSlotOne) {
    EXPECT_EQ(qp_.signature, RIMO_SC_QP_SIGNATURE);
    EXPECT_EQ(qp_.sq_ring.size, 128u);
    EXPECT_EQ(qp_.sq_ring.head, 1u);
    EXPECT_EQ(qp_.sq_ring.tail, 1u);
    EXPECT_EQ(qp_.initial_ring.head, 1u);
    // Slot 0 counts as the first pass's: after the first wrap the engine must not take it for a WQE.
    EXPECT_EQ(Header(0), RIMO_VALID_BIT);
    EXPECT_EQ(qp_.rq_ring.size, 32u);
    EXPECT_EQ(qp_.rq_wqe_size, 2u);
    EXPECT_EQ(qp_.rq_wqe_size_multiplier, 16u);
    EXPECT_EQ(qp_.swqe_polarity, 1u);
    // Zero although the first pass of receives carries valid bit 1: this queue starts at index 0,
    // and taking index 0 flips the polarity. The send queue starts at slot 1, past the flip, so
    // its polarity has to be 1 from the beginning.
    EXPECT_EQ(qp_.rwqe_polarity, 0u);
    EXPECT_EQ(qp_.ops, &iw_qp_uk_ops);
    // Each call breaks one rule at a time: 8 fragments exceed the seven a WQE can hold, and 3 and
    // 48 are not powers of two.
    EXPECT_EQ(Init(8, 4), RIMO_ERR_INVALID_FRAG_COUNT);
    EXPECT_EQ(Init(4, 8), RIMO_ERR_INVALID_FRAG_COUNT);
    EXPECT_EQ(Init(4, 4, 3), RIMO_ERR_INVALID_SIZE);
    EXPECT_EQ(Init(4, 4, 32, 48), RIMO_ERR_INVALID_SIZE);
    ASSERT_EQ(Init(1, 1), RIMO_SUCCESS);
    EXPECT_EQ(qp_.sq_ring.size, 32u);
    EXPECT_EQ(qp_.rq_wqe_size_multiplier, 4u);
    rimo_cq_uk cq{};
    rimo_cq_uk_init_info cq_info{};
    // The completion queue's size is bounded at both ends: 0 and 0x100000 are refused and 0xFFFFF
    // is taken. That last value also shows that, unlike the work queues, it need not be a power of
    // two.
    cq_info.cq_size = 0;
    EXPECT_EQ(rimo_cq_uk_init(&cq, &cq_info), RIMO_ERR_INVALID_SIZE);
    cq_info.cq_size = 0x100000;
    EXPECT_EQ(rimo_cq_uk_init(&cq, &cq_info), RIMO_ERR_INVALID_SIZE);
    cq_info.cq_size = 0xFFFFF;
    cq_info.cq_id = 9;
    ASSERT_EQ(rimo_cq_uk_init(&cq, &cq_info), RIMO_SUCCESS);
    EXPECT_EQ(cq.signature, RIMO_SC_CQ_SIGNATURE);
    EXPECT_EQ(cq.cq_ring.size, 0xFFFFFu);
    EXPECT_EQ(cq.polarity, 1u);
}

// Checks each qword of the WQE against the request. The ring is filled with 0xEE after the set-up,
// so qword 2, expected to be zero, must really have been written as zero and not merely left
// alone.
TEST_F(RimoQpUk, SendWqeLayoutByFragmentCount) {
    struct Case {
        UINT32 fragments;
        BOOLEAN read_fence, local_fence, signaled;
        UINT32 stag_to_inv;
    };
    for (const Case &c : {Case{0, FALSE, FALSE, TRUE, 0}, Case{1, TRUE, FALSE, TRUE, 0x1234}, Case{2, FALSE, TRUE, FALSE, 0},
                          Case{3, TRUE, TRUE, TRUE, 0xFFFFFFFF}, Case{4, FALSE, FALSE, TRUE, 5}}) {
        SCOPED_TRACE(c.fragments);
        ASSERT_EQ(Init(4, 4), RIMO_SUCCESS);
        std::memset(Sq(), 0xEE, 4096);
        std::vector<rimo_sge> sges;
        for (UINT32 k = 0; k < c.fragments; ++k) sges.push_back({0x10000ull * (k + 1) + k, 100u + k, 0x300u + k});
        rimo_post_sq_info info{};
        info.wr_id = 0xABC0 + c.fragments;
        info.op_type = 3;
        info.signaled = c.signaled;
        info.read_fence = c.read_fence;
        info.local_fence = c.local_fence;
        info.op.send.sg_list = sges.data();
        info.op.send.num_sges = static_cast<UINT8>(c.fragments);
        // Up to 96 bytes fit the first block from slot 1.
        const UINT32 at = 1;
        ASSERT_EQ(rimo_send(&qp_, &info, c.stag_to_inv, FALSE), RIMO_SUCCESS);
        const UINT64 *wqe = Sq() + 4 * at;
        EXPECT_EQ(sq_wrids_[at], info.wr_id);
        for (UINT32 k = 0; k < c.fragments; ++k) {
            // Qwords 2 and 3 of the first slot are the zero word and the header, so fragments
            // after the first start at qword 4 and run on in pairs: fragments 0, 1, 2 and 3 lie at
            // qwords 0, 4, 6 and 8.
            const UINT32 q = k == 0 ? 0 : 4 + 2 * (k - 1);
            EXPECT_EQ(wqe[q], sges[k].tag_off) << k;
            EXPECT_EQ(wqe[q + 1], UINT64{sges[k].len} | UINT64{sges[k].stag} << 32) << k;
        }
        EXPECT_EQ(wqe[2], 0u);
        // The tag to invalidate fills the low half, the operation starts at bit 32 and the number
        // of fragments beyond the first at bit 38. The fences are bits 60 and 61, signaled is 62
        // and valid 63. The last case, four fragments with tag 5, gives 0xC00000C300000005.
        const UINT64 header = UINT64{c.stag_to_inv} | 3ull << 32 | (c.fragments > 1 ? UINT64{c.fragments - 1} << 38 : 0) |
                              (c.read_fence ? 1ull << 60 : 0) | (c.local_fence ? 1ull << 61 : 0) |
                              (c.signaled ? 1ull << 62 : 0) | 1ull << 63;
        EXPECT_EQ(wqe[3], header);
    }
    // More fragments than the queue pair allows: refused, nothing taken.
    const UINT32 head = qp_.sq_ring.head;
    EXPECT_EQ(Send(5, 1), RIMO_ERR_INVALID_FRAG_COUNT);
    EXPECT_EQ(qp_.sq_ring.head, head);
}

// A block is four slots, 128 bytes. Three slots from slot 2 would run into slot 4, the start of
// the next block, so the remainder is padded and the WQE begins at slot 4. Its id is stored under
// slot 4 as well, the index a completion will name.
TEST_F(RimoQpUk, WqesNeverCrossABlockNopsPadTheRest) {
    std::memset(Sq(), 0, 4096);
    ASSERT_EQ(rimo_nop(&qp_, 11, FALSE, FALSE), RIMO_SUCCESS);  // slot 1
    EXPECT_EQ(Header(1), 0x0Cull << 32 | 1ull << 63);
    // 96 bytes asked at slot 2: slots 2 and 3 become NOPs with running signatures, the WQE takes slots 4-6.
    ASSERT_EQ(Send(4, 22), RIMO_SUCCESS);
    // The low half of a padding NOP is its signature, whose starting value is not fixed here. It
    // is masked off for the comparison of operation and valid bit, and then only the step of one
    // between the two is checked.
    const UINT64 nop2 = Header(2), nop3 = Header(3);
    EXPECT_EQ(nop2 & ~0xFFFFFFFFull, 0x0Cull << 32 | 1ull << 63);
    EXPECT_EQ(nop3 & ~0xFFFFFFFFull, 0x0Cull << 32 | 1ull << 63);
    EXPECT_EQ(static_cast<UINT32>(nop3), static_cast<UINT32>(nop2) + 1);
    EXPECT_EQ(sq_wrids_[4], 22u);
    EXPECT_EQ(Header(4) >> 63, 1u);
    EXPECT_EQ(qp_.sq_ring.head, 7u);
    // Slot 7, the rest of the block, is marked not valid for this pass.
    EXPECT_EQ(Header(7), 0u);
}

TEST_F(RimoQpUk, PolarityFlipsOnEveryWrapOfBothQueues) {
    std::memset(Sq(), 0, 4096);
    // Without the engine taking any, 127 of the 128 slots can be filled.
    UINT32 posted = 0;
    while (rimo_nop(&qp_, posted, FALSE, FALSE) == RIMO_SUCCESS) ++posted;
    // One slot stays empty so that equal head and tail can mean an empty ring. Starting at slot 1,
    // the NOPs fill 1 to 127 and the head comes to 0; taking slot 0 as well would bring it to 1,
    // where the tail is.
    EXPECT_EQ(posted, 127u);
    // The engine takes them all, as it goes; three more wraps, each pass with the other valid bit.
    ASSERT_EQ(Init(4, 4), RIMO_SUCCESS);
    // The ring starts at slot 1, so the first flip is due after 127 NOPs, when slot 0 is used. The
    // 384 NOPs reach slot 0 at n = 127, 255 and 383, which makes three flips.
    UINT8 expected = 1;
    for (UINT32 n = 0; n < 3 * 128; ++n) {
        const UINT32 slot = qp_.sq_ring.head;
        if (slot == 0) expected ^= 1;
        ASSERT_EQ(rimo_nop(&qp_, n, FALSE, FALSE), RIMO_SUCCESS) << n;
        EXPECT_EQ(Header(slot) >> 63, expected) << n;
        // Plays the engine finishing the WQE at once. Without it the ring would be full before the
        // first wrap.
        qp_.sq_ring.tail = qp_.sq_ring.head;
    }
    // Receive WQEs: 128 bytes apart, their fragments and count, polarity 1 on the first pass, 0 on the second.
    std::memset(Rq(), 0, 4096);
    // Two passes over the 32 entries with 0 to 4 fragments in turn. Since 5 does not divide 32,
    // the second pass mostly puts another number of fragments in the same entry, so a count or
    // header left from the first pass would show.
    for (UINT32 n = 0; n < 64; ++n) {
        std::vector<rimo_sge> sges;
        const UINT32 fragments = n % 5;
        for (UINT32 k = 0; k < fragments; ++k) sges.push_back({0x9000ull + n * 16 + k, 64u * (k + 1), 0x700u + k});
        rimo_post_rq_info info{0x5000 + n, sges.data(), fragments};
        const UINT32 index = qp_.rq_ring.head;
        ASSERT_EQ(rimo_post_receive(&qp_, &info), RIMO_SUCCESS) << n;
        const UINT64 *wqe = Rq() + 16 * index;
        EXPECT_EQ(rq_wrids_[index], info.wr_id);
        for (UINT32 k = 0; k < fragments; ++k) {
            const UINT32 q = k == 0 ? 0 : 4 + 2 * (k - 1);
            EXPECT_EQ(wqe[q], sges[k].tag_off);
            EXPECT_EQ(wqe[q + 1], UINT64{sges[k].len} | UINT64{sges[k].stag} << 32);
        }
        EXPECT_EQ(wqe[2], 0u);
        // A receive header carries no operation, fence or signaled bit, just the number of
        // fragments beyond the first and the valid bit.
        EXPECT_EQ(wqe[3], (fragments > 1 ? UINT64{fragments - 1} << 38 : 0) | (n < 32 ? 1ull << 63 : 0)) << n;
        qp_.rq_ring.tail = qp_.rq_ring.head;
    }
    // A full receive queue, and fragments beyond the limit.
    ASSERT_EQ(Init(4, 4), RIMO_SUCCESS);
    rimo_post_rq_info info{1, nullptr, 0};
    UINT32 receives = 0;
    while (rimo_post_receive(&qp_, &info) == RIMO_SUCCESS) ++receives;
    EXPECT_EQ(receives, 31u);
    // The queue is still full at this point, so getting the fragment error also shows that the
    // count is checked before the room in the ring.
    info.num_sges = 5;
    EXPECT_EQ(rimo_post_receive(&qp_, &info), RIMO_ERR_INVALID_FRAG_COUNT);
}

// The 32-byte formats and the RDMA write, each as the engine reads it, at slot 1 of a fresh queue pair.
TEST_F(RimoQpUk, OtherSendQueueFormats) {
    // Offset, length and tag of each side. The remote length stays 0, as in these formats the
    // length comes from the local side.
    rimo_sge lo{0x4000, 256, 0x111}, rem{0x8000, 0, 0x222};
    struct Case {
        const char *what;
        rimo_status_code (*post)(rimo_qp_uk *, rimo_post_sq_info *, const rimo_sge &, const rimo_sge &);
        std::array<UINT64, 4> wqe;  // qwords 0-2 and the header without fences, signaled and valid
    };
    // The operation in the header tells the formats apart: 0 for the write, 1 and 0x0B for the
    // reads, 0x0A for the invalidate, 0x08 for the bind. The write's header is therefore just the
    // remote tag 0x222. Both reads fill qwords 0 to 2 alike; just the operation changes when the
    // local tag is to be invalidated.
    const Case cases[] = {
        {"rdma write",
         [](rimo_qp_uk *qp, rimo_post_sq_info *i, const rimo_sge &l, const rimo_sge &r) {
             i->op.rdma_write.lo_sg_list = const_cast<rimo_sge *>(&l);
             i->op.rdma_write.num_lo_sges = 1;
             i->op.rdma_write.rem_addr = r;
             return rimo_rdma_write(qp, i, FALSE);
         },
         {0x4000, 256 | 0x111ull << 32, 0x8000, 0x222}},
        {"rdma read",
         [](rimo_qp_uk *qp, rimo_post_sq_info *i, const rimo_sge &l, const rimo_sge &r) {
             i->op.rdma_read.lo_addr = l;
             i->op.rdma_read.rem_addr = r;
             return rimo_rdma_read(qp, i, FALSE, FALSE);
         },
         {0x4000, 256 | 0x111ull << 32, 0x8000, 0x222 | 0x01ull << 32}},
        {"rdma read with invalidate",
         [](rimo_qp_uk *qp, rimo_post_sq_info *i, const rimo_sge &l, const rimo_sge &r) {
             i->op.rdma_read.lo_addr = l;
             i->op.rdma_read.rem_addr = r;
             return rimo_rdma_read(qp, i, TRUE, FALSE);
         },
         {0x4000, 256 | 0x111ull << 32, 0x8000, 0x222 | 0x0Bull << 32}},
        {"local invalidate",
         [](rimo_qp_uk *qp, rimo_post_sq_info *i, const rimo_sge &, const rimo_sge &) {
             i->op.inv_local_stag.target_stag = 0xCAFE;
             return rimo_stag_local_invalidate(qp, i, FALSE);
         },
         {0, 0xCAFEull << 32, 0, 0x0Aull << 32}},
        {"window bind",
         [](rimo_qp_uk *qp, rimo_post_sq_info *i, const rimo_sge &, const rimo_sge &) {
             // Of the header's two extra bits, 53 marks the VA-based address, as it does in the
             // fast register, and 50 comes from the TRUE flag; the FALSE one leaves no bit behind.
             i->op.bind_window = {0x333, 0x10000, reinterpret_cast<void *>(0x7000), RIMO_ADDR_TYPE_VA_BASED, TRUE, FALSE, 0x444};
             return rimo_mw_bind(qp, i, FALSE);
         },
         {0x7000, 0x333 | 0x444ull << 32, 0x10000, 0x08ull << 32 | 1ull << 50 | 1ull << 53}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Init(4, 4), RIMO_SUCCESS);
        rimo_post_sq_info info{};
        info.wr_id = 0x99;
        info.local_fence = TRUE;
        ASSERT_EQ(c.post(&qp_, &info, lo, rem), RIMO_SUCCESS);
        const UINT64 *wqe = Sq() + 4;
        for (unsigned q = 0; q < 3; ++q) EXPECT_EQ(wqe[q], c.wqe[q]) << q;
        // Every case sets the local fence and leaves signaled off, so bit 61 is added here and bit
        // 62 must stay clear.
        EXPECT_EQ(wqe[3], c.wqe[3] | 1ull << 61 | 1ull << 63);
        EXPECT_EQ(sq_wrids_[1], 0x99u);
        EXPECT_EQ(qp_.sq_ring.head, 2u);
    }
    // An RDMA write without a remote tag, or longer than the engine moves: refused before a WQE is taken.
    ASSERT_EQ(Init(4, 4), RIMO_SUCCESS);
    rimo_post_sq_info info{};
    // The two lengths add up to 0x7FC00001, which is refused as a whole message even though the
    // second fragment is a single byte. The limit applies to the sum, not to each fragment.
    rimo_sge big[2] = {{0, 0x7FC00000, 1}, {0, 1, 1}};
    info.op.rdma_write = {big, 1, {0x8000, 0, 0}};
    EXPECT_EQ(rimo_rdma_write(&qp_, &info, FALSE), RIMO_ERR_BAD_STAG);
    info.op.rdma_write = {big, 2, {0x8000, 0, 5}};
    EXPECT_EQ(rimo_rdma_write(&qp_, &info, FALSE), RIMO_ERR_QP_INVALID_MSG_SIZE);
    // The count claims five fragments while the list has two, so this case relies on the count
    // being refused before the list is read.
    info.op.rdma_write = {big, 5, {0x8000, 0, 5}};
    EXPECT_EQ(rimo_rdma_write(&qp_, &info, FALSE), RIMO_ERR_INVALID_FRAG_COUNT);
    EXPECT_EQ(qp_.sq_ring.head, 1u);
}

// Inline sends: the data in bytes 0-15 and from byte 32 on, its length in the header; with a push page the WQE
// is copied there too and announced on the push doorbell.
TEST_F(RimoQpUk, InlineSendLayoutAndPush) {
    // One byte more than the largest inline send, so the refused case too has real data behind its
    // pointer.
    std::vector<UINT8> data(113);
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<UINT8>(0xA0 + k);
    struct Case {
        UINT32 len;
        UINT32 slots;  // 0: refused with -26
    };
    for (const Case &c : {Case{0, 1}, Case{16, 1}, Case{17, 2}, Case{48, 2}, Case{80, 3}, Case{112, 4}, Case{113, 0}}) {
        SCOPED_TRACE(c.len);
        ASSERT_EQ(Init(4, 4), RIMO_SUCCESS);
        // Four slots fit just when they begin a block. From slot 1 the longer cases would be
        // padded up to slot 4 while the shorter ones stayed at 1; starting at 4 lets every length
        // be checked at the same place.
        qp_.sq_ring.head = 4;  // a block of its own
        qp_.sq_ring.tail = 4;
        std::memset(Sq(), 0xEE, 4096);
        rimo_post_sq_info info{};
        info.wr_id = 0x77;
        info.op_type = 3;
        info.signaled = TRUE;
        info.op.inline_send.data = data.data();
        info.op.inline_send.len = c.len;
        if (c.slots == 0) {
            EXPECT_EQ(rimo_inline_send(&qp_, &info, 0, FALSE), RIMO_ERR_INVALID_IMM_DATA_SIZE);
            EXPECT_EQ(qp_.sq_ring.head, 4u);
            continue;
        }
        ASSERT_EQ(rimo_inline_send(&qp_, &info, 0x55, FALSE), RIMO_SUCCESS);
        EXPECT_EQ(qp_.sq_ring.head, 4 + c.slots);
        const UINT8 *wqe = reinterpret_cast<const UINT8 *>(Sq() + 16);
        // Starts as zeros because the rest of the last slot and bytes 16 to 23 must be cleared by
        // the post; the ring held 0xEE before.
        std::vector<UINT8> expected(32 * c.slots, 0);
        // Data byte 16 goes to WQE byte 32, stepping over the zero qword and the header in bytes
        // 16 to 31. Hence the shift by 16 for everything after the first 16 bytes.
        for (UINT32 k = 0; k < c.len; ++k) expected[k < 16 ? k : k + 16] = data[k];
        for (UINT32 k = 0; k < 32 * c.slots; ++k) {
            if (k >= 24 && k < 32) continue;  // the header
            EXPECT_EQ(wqe[k], expected[k]) << "byte " << k;
        }
        // The length sits at bit 48 and bit 57 marks the data as inline. No fragment count appears
        // at bit 38.
        EXPECT_EQ(Sq()[16 + 3], 0x55ull | 3ull << 32 | UINT64{c.len} << 48 | 1ull << 57 | 1ull << 62 | 1ull << 63);
    }
    // With a push page: the same WQE there, at (index x 32) & 0x60, and the push doorbell (index / 4) << 20 | QP id.
    ASSERT_EQ(Init(4, 4), RIMO_SUCCESS);
    ostra_dma_mem page{};
    ASSERT_EQ(rimo_allocate_dma_mem(hw_, &page, 4096, 4096), RIMO_SUCCESS);
    std::memset(page.va, 0, 4096);
    UINT32 *push_db = reinterpret_cast<UINT32 *>(Shadow() + 10);
    *push_db = 0;
    // The set-up information above names no push page, so the pointers are put into the queue pair
    // afterwards. This has to follow Init, which resets the whole record.
    qp_.push_db = push_db;
    qp_.push_wqe = static_cast<UINT64 *>(page.va);
    rimo_post_sq_info info{};
    info.op_type = 3;
    info.op.inline_send.data = data.data();
    info.op.inline_send.len = 20;
    ASSERT_EQ(rimo_inline_send(&qp_, &info, 0, FALSE), RIMO_SUCCESS);  // 64 bytes at slot 1
    EXPECT_EQ(*push_db, 0u << 20 | 7u);
    const UINT8 *pushed = static_cast<const UINT8 *>(page.va) + 32;
    // 36 bytes cover the whole 20-byte message: 16 bytes of data, the zero qword, the header and
    // then the last 4 bytes of data from byte 32.
    EXPECT_EQ(std::memcmp(pushed, Sq() + 4, 36), 0);
    EXPECT_EQ((Sq()[4 + 3] >> 56) & 1, 1u);
    // Pushing counts as announcing: the start of the unannounced range moves up to the head
    // although the caller asked for no doorbell, so a later doorbell check does not count this WQE
    // as new.
    EXPECT_EQ(qp_.initial_ring.head, qp_.sq_ring.head);
    rimo_free_dma_mem(hw_, &page);
}

// The send-queue WQEs of the inline RDMA write and of the privileged layer: the fast register takes a slot like
// any WQE; the connection message (with and without tag) and the ready-to-receive message go to slot 0, which no
// work request takes, ring no doorbell and leave the ring as it was.
TEST_F(RimoQpUk, InlineWriteAndPrivilegedFormats) {
    // The bytes run up from 0x30, so each qword shows its order at once: the first eight read as
    // 0x3736353433323130 on a little-endian machine.
    std::vector<UINT8> data(40);
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<UINT8>(0x30 + k);
    // The case functions are std::function because the inline writes capture the data buffer. A
    // row with taken 0 must leave the head at 1, though its WQE is written at slot 0.
    struct Case {
        const char *what;
        UINT32 slot;    // where the WQE lands
        UINT32 taken;   // ring slots it takes
        std::function<rimo_status_code(rimo_sc_qp &)> post;
        std::array<UINT64, 4> wqe;  // qwords 0-2 and the whole header
    };
    const UINT64 v = 1ull << 63;
    const Case cases[] = {
        {"inline rdma write of 12 bytes", 1, 1,
         [&](rimo_sc_qp &qp) {
             rimo_post_sq_info i{};
             i.wr_id = 0x99;
             i.signaled = TRUE;
             i.op.inline_rdma_write = {data.data(), 12, {0x8000, 0, 0x222}};
             return rimo_inline_rdma_write(&qp.qp_uk, &i, FALSE);
         },
         {0x3736353433323130, 0x3B3A3938, 0x8000, 0x222 | 12ull << 48 | 1ull << 57 | 1ull << 62 | v}},
        {"inline rdma write of 40 bytes", 1, 2,
         [&](rimo_sc_qp &qp) {
             rimo_post_sq_info i{};
             i.wr_id = 0x99;
             i.read_fence = TRUE;
             i.op.inline_rdma_write = {data.data(), 40, {0x9000, 0, 0x333}};
             return rimo_inline_rdma_write(&qp.qp_uk, &i, FALSE);
         },
         {0x3736353433323130, 0x3F3E3D3C3B3A3938, 0x9000, 0x333 | 40ull << 48 | 1ull << 57 | 1ull << 60 | v}},
        {"fast register, VA-based", 1, 1,
         [](rimo_sc_qp &qp) {
             rimo_fast_reg_stag_info f{};
             f.wr_id = 0x99;
             f.va = reinterpret_cast<void *>(0x7654321000);
             f.fbo = 0x55;
             f.reg_addr_pa = 0x12345678ABC;
             // The index is split over two qwords. Its low 16 bits, 0xDEF1, become the top of
             // qword 2 above the length, and its upper 12 bits, 0xABC, fill the low 12 bits of
             // qword 1 beneath the page address 0x12345678000.
             f.first_pm_pbl_index = 0x0ABCDEF1;
             f.total_len = 0x20000;
             f.addr_type = RIMO_ADDR_TYPE_VA_BASED;
             // Index and key together make the tag in the header's low half: 0x123456 << 8 | 0x9A
             // is 0x1234569A.
             f.stag_idx = 0x123456;
             f.stag_key = 0x9A;
             f.chunk_size = 1;
             f.page_size = 2;
             f.access_rights = 0x15;
             f.signaled = TRUE;
             f.local_fence = TRUE;
             return rimo_sc_mr_fast_register(&qp, &f, FALSE);
         },
         {0x7654321000, 0x12345678000 | 0xABC, 0x20000 | 0xDEF1ull << 48,
          0x9A | 0x123456ull << 8 | 0x09ull << 32 | 1ull << 44 | 2ull << 46 | 0x15ull << 48 | 1ull << 53 | 1ull << 61 |
              1ull << 62 | v}},
        {"fast register, zero-based", 1, 1,
         [](rimo_sc_qp &qp) {
             // The address type is left at zero, which is not the VA-based one. Qword 0 then takes
             // fbo, 0x55, although va is given as well, and bit 53 stays clear.
             rimo_fast_reg_stag_info f{};
             f.va = reinterpret_cast<void *>(0x7654321000);
             f.fbo = 0x55;
             f.reg_addr_pa = 0x4000;
             f.total_len = 0x1000;
             f.stag_idx = 3;
             return rimo_sc_mr_fast_register(&qp, &f, FALSE);
         },
         {0x55, 0x4000, 0x1000, 0x3ull << 8 | 0x09ull << 32 | v}},
        {"connection message", 0, 0,
         [](rimo_sc_qp &qp) {
             rimo_sc_send_lsmm(&qp, reinterpret_cast<void *>(0x5000), 0x40, 0x1234);
             return RIMO_SUCCESS;
         },
         {0x5000, 0x40 | 0x1234ull << 32, 0, 0x03ull << 32 | 1ull << 58 | 1ull << 59 | v}},
        {"connection message without tag", 0, 0,
         [](rimo_sc_qp &qp) {
             rimo_sc_send_lsmm_nostag(&qp, reinterpret_cast<void *>(0x5000), 0x40);
             return RIMO_SUCCESS;
         },
         {0x5000, 0x40, 0, 0x03ull << 32 | 1ull << 58 | 1ull << 59 | v}},
        {"ready to receive, with read", 0, 0,
         [](rimo_sc_qp &qp) {
             // With read, the message has the form of an RDMA read of no bytes: operation 1, local
             // tag 0xABCD over a length of 0, remote tag 0x1234. Without it, just the valid bit is
             // set, the form of an empty RDMA write.
             rimo_sc_send_rtt(&qp, TRUE);
             return RIMO_SUCCESS;
         },
         {0, 0xABCDull << 32, 0, 0x01ull << 32 | 0x1234 | v}},
        {"ready to receive", 0, 0,
         [](rimo_sc_qp &qp) {
             rimo_sc_send_rtt(&qp, FALSE);
             return RIMO_SUCCESS;
         },
         {0, 0, 0, v}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Init(4, 4), RIMO_SUCCESS);
        std::memset(Sq(), 0xEE, 4096);
        Shadow()[0] = 0;
        *Doorbell() = 0;
        rimo_sc_qp qp{};
        // The operations run on a copy of the record, so qp_ keeps its positions while the WQEs
        // still land in the shared ring memory. Ring positions are therefore checked on the copy.
        qp.qp_uk = qp_;
        ASSERT_EQ(c.post(qp), RIMO_SUCCESS);
        const UINT64 *wqe = Sq() + 4 * c.slot;
        for (unsigned q = 0; q < 4; ++q) EXPECT_EQ(wqe[q], c.wqe[q]) << "qword " << q;
        EXPECT_EQ(qp.qp_uk.sq_ring.head, 1 + c.taken);
        EXPECT_EQ(*Doorbell(), 0u);
        rimo_qp_uk_forget(&qp.qp_uk);
    }
    // The fast register's id is kept for its completion; a field too wide for its bits is refused before a slot is
    // taken; an inline write without a remote tag takes no slot either.
    ASSERT_EQ(Init(4, 4), RIMO_SUCCESS);
    rimo_sc_qp qp{};
    qp.qp_uk = qp_;
    rimo_fast_reg_stag_info f{};
    f.wr_id = 0x4242;
    ASSERT_EQ(rimo_sc_mr_fast_register(&qp, &f, FALSE), RIMO_SUCCESS);
    EXPECT_EQ(sq_wrids_[1], 0x4242u);
    // Each value is the first one too wide for its field: 24 bits of tag index, 5 of access
    // rights, 2 of chunk size and 28 of table index. Let through, the extra bit would reach into
    // the neighbouring field.
    for (auto bad : {std::function<void(rimo_fast_reg_stag_info &)>([](auto &x) { x.stag_idx = 0x1000000; }),
                     std::function<void(rimo_fast_reg_stag_info &)>([](auto &x) { x.access_rights = 0x20; }),
                     std::function<void(rimo_fast_reg_stag_info &)>([](auto &x) { x.chunk_size = 4; }),
                     std::function<void(rimo_fast_reg_stag_info &)>([](auto &x) { x.first_pm_pbl_index = 0x10000000; })}) {
        rimo_fast_reg_stag_info wide{};
        bad(wide);
        EXPECT_EQ(rimo_sc_mr_fast_register(&qp, &wide, FALSE), RIMO_ERR_PARAM);
    }
    rimo_post_sq_info i{};
    i.op.inline_rdma_write = {data.data(), 4, {0x8000, 0, 0}};
    EXPECT_EQ(rimo_inline_rdma_write(&qp.qp_uk, &i, FALSE), RIMO_ERR_BAD_STAG);
    // Just the first fast register took a slot; the four refused ones and the inline write without
    // a tag left the head at 2.
    EXPECT_EQ(qp.qp_uk.sq_ring.head, 2u);
    // With post_sq the fast register follows the doorbell rule: the engine stopped at slot 1, inside the new work.
    Shadow()[0] = 2;
    // The first fast register was posted without a doorbell, so the unannounced work is slots 1
    // and 2 once this one is in. The tail of 2 lies within it, and the id 7 is written.
    ASSERT_EQ(rimo_sc_mr_fast_register(&qp, &f, TRUE), RIMO_SUCCESS);
    EXPECT_EQ(*Doorbell(), 7u);
    rimo_qp_uk_forget(&qp.qp_uk);
    // Every slot of the privileged operations table is filled.
    EXPECT_EQ(iw_priv_qp_ops.qp_init, rimo_sc_qp_init);
    EXPECT_EQ(iw_priv_qp_ops.iw_mr_fast_register, rimo_sc_mr_fast_register);
    EXPECT_EQ(iw_priv_qp_ops.qp_send_rtt, rimo_sc_send_rtt);
    EXPECT_EQ(iw_priv_cq_ops.cq_init, rimo_sc_cq_init);
    EXPECT_EQ(iw_qp_uk_ops.iw_inline_rdma_write, rimo_inline_rdma_write);
}

// The doorbell is rung only when the engine's SQ tail stopped inside what was posted since the last doorbell.
TEST_F(RimoQpUk, DoorbellOnlyWhenTheEngineStoppedInsideTheNewWork) {
    // The rule is start <= tail < head, with start the head at the last doorbell check. With one
    // NOP at slot 1, start is 1 and head 2, so just a tail of 1 rings. At 2 the engine has taken
    // everything there is.
    struct Case {
        UINT32 hw_tail;
        bool rung;
        const char *what;
    };
    // Each case posts one NOP at slot 1 (after a fresh set-up): new work is [1, 2).
    for (const Case &c : {Case{1, true, "stopped at the new WQE"}, Case{2, false, "caught up with the head"},
                          Case{0, false, "before the new work"}, Case{5, false, "past the head"}}) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Init(4, 4), RIMO_SUCCESS);
        *Doorbell() = 0;
        // The bits above the tail are set on purpose: compared unmasked, the value would never
        // fall inside the range and the first case would not ring.
        Shadow()[0] = 0xFFFF0000ull | c.hw_tail;  // only bits 13-0 are the tail
        ASSERT_EQ(rimo_nop(&qp_, 1, TRUE, TRUE), RIMO_SUCCESS);
        EXPECT_EQ(*Doorbell(), c.rung ? 7u : 0u);
        // The start of the range moves up to the head whether or not the doorbell was written, so
        // work already judged once is not judged again.
        EXPECT_EQ(qp_.initial_ring.head, qp_.sq_ring.head);
    }
    // A range that wraps: posted from slot 127 to slot 1.
    ASSERT_EQ(Init(4, 4), RIMO_SUCCESS);
    // The two NOPs take slots 127 and 0 and the head comes to 1. Start is now above head, so a
    // tail is inside when it is at or above 127 or below 1. The engine's tail of 0 meets the
    // second condition, which a plain start <= tail < head would miss.
    qp_.sq_ring.head = 127;
    qp_.sq_ring.tail = 127;
    qp_.initial_ring.head = 127;
    *Doorbell() = 0;
    Shadow()[0] = 0;
    ASSERT_EQ(rimo_nop(&qp_, 1, TRUE, FALSE), RIMO_SUCCESS);
    ASSERT_EQ(rimo_nop(&qp_, 2, TRUE, TRUE), RIMO_SUCCESS);
    EXPECT_EQ(qp_.sq_ring.head, 1u);
    EXPECT_EQ(*Doorbell(), 7u);
}

// Completions: the test writes CQEs into the ring as the engine would and polls them.
class RimoCqUk : public RimoQpUk {
  protected:
    // Room for 64 CQEs of 32 bytes, as the privileged set-up asks for that many, while most cases
    // use a ring of 4 or 8 within it.
    void SetUp() override {
        RimoQpUk::SetUp();
        ASSERT_EQ(rimo_allocate_dma_mem(hw_, &cq_mem_, 64 * 32, 128), RIMO_SUCCESS);
        ASSERT_EQ(rimo_allocate_dma_mem(hw_, &cq_shadow_, 128, 128), RIMO_SUCCESS);
        InitCq(8);
    }
    // The queue pair is forgotten first because qp_ is a member of this fixture: once the object
    // is gone, a CQE with the same address must not be followed to it.
    void TearDown() override {
        rimo_qp_uk_forget(&qp_);
        for (ostra_dma_mem *m : {&cq_mem_, &cq_shadow_})
            if (m->va != nullptr) rimo_free_dma_mem(hw_, m);
        RimoQpUk::TearDown();
    }
    // The ring must be zero at the start: a new queue expects valid bit 1, so zeroed entries read
    // as empty. In the shadow area qword 0 takes the posted position, qword 4 the arming word, and
    // qword 8 serves as the doorbell that receives the id 5.
    void InitCq(UINT32 size) {
        std::memset(cq_mem_.va, 0, 64 * 32);
        std::memset(cq_shadow_.va, 0, 128);
        cq_ = rimo_cq_uk{};
        rimo_cq_uk_init_info info{};
        info.cq_base = static_cast<rimo_ccqe *>(cq_mem_.va);
        info.shadow_area = CqShadow();
        info.cqe_alloc_reg = reinterpret_cast<UINT32 *>(CqShadow() + 8);
        info.cq_size = size;
        info.cq_id = 5;
        ASSERT_EQ(rimo_cq_uk_init(&cq_, &info), RIMO_SUCCESS);
    }
    UINT64 *CqShadow() { return static_cast<UINT64 *>(cq_shadow_.va); }
    UINT64 *Cqe(UINT32 index) { return static_cast<UINT64 *>(cq_mem_.va) + 4 * index; }
    // A CQE at `index`: the qwords 0 and 2 given, qword 1 the handle, qword 3 the bits given plus WQE index and
    // valid bit.
    void Write(UINT32 index, UINT64 q0, UINT64 handle, UINT64 q2, UINT64 q3, UINT32 wqe_index, UINT8 valid) {
        UINT64 *cqe = Cqe(index);
        cqe[0] = q0;
        cqe[1] = handle;
        cqe[2] = q2;
        cqe[3] = q3 | UINT64{wqe_index} << 32 | UINT64{valid} << 63;
    }
    // A CQE carries the queue pair's bare address. The poll has to check it before use, which the
    // test of unfollowed entries covers.
    UINT64 Handle() { return reinterpret_cast<UINT64>(&qp_); }
    // The queue pair id belongs in the upper half of qword 2, while kSq and kErr are bits of qword
    // 3. An entry without kSq is a receive completion.
    static constexpr UINT64 kQp7 = 7ull << 32, kSq = 1ull << 62, kErr = 1ull << 55;

    ostra_dma_mem cq_mem_{}, cq_shadow_{};
    rimo_cq_uk cq_{};
};

TEST_F(RimoCqUk, SendAndReceiveCompletionsAsTheEngineWritesThem) {
    EXPECT_EQ(cq_.ops, &iw_cq_ops);
    rimo_cq_poll_info info{};
    // Empty: nothing moves, the shadow area stays.
    CqShadow()[0] = 0x1234;
    EXPECT_EQ(rimo_cq_poll_completion(&cq_, &info, TRUE), RIMO_ERR_QUEUE_EMPTY);
    EXPECT_EQ(cq_.cq_ring.head, 0u);
    EXPECT_EQ(cq_.cq_ring.tail, 0u);
    EXPECT_EQ(CqShadow()[0], 0x1234u);

    ASSERT_EQ(Send(1, 0xA1), RIMO_SUCCESS);  // slot 1
    ASSERT_EQ(Send(4, 0xA2), RIMO_SUCCESS);  // NOPs at 2 and 3, the WQE at 4-6
    rimo_post_rq_info receive{0xB0, nullptr, 0};
    for (UINT64 n = 0; n < 5; ++n) {
        receive.wr_id = 0xB0 + n;
        ASSERT_EQ(rimo_post_receive(&qp_, &receive), RIMO_SUCCESS);
    }
    // Send completions name the WQE index; the SQ tail moves past each WQE.
    Write(0, 0, Handle(), kQp7, kSq | 3ull << 56 | 1ull << 54 | 1ull << 51, 1, 1);
    // The entry has operation 3 from bit 56 on, and bits 54 and 51 raise the two flags checked
    // below. The id comes from the array at WQE index 1, and the tail moves by that WQE's one
    // slot.
    ASSERT_EQ(rimo_cq_poll_completion(&cq_, &info, TRUE), RIMO_SUCCESS);
    EXPECT_EQ(info.wr_id, 0xA1u);
    EXPECT_EQ(info.op_type, 3u);
    EXPECT_EQ(info.qp_handle, &qp_);
    EXPECT_EQ(info.qp_id, 7u);
    EXPECT_EQ(info.comp_status, RIMO_COMPL_STATUS_SUCCESS);
    EXPECT_TRUE(info.solicited_event);
    EXPECT_TRUE(info.push_dropped);
    EXPECT_EQ(qp_.sq_ring.tail, 2u);
    EXPECT_EQ(cq_.cq_ring.head, 1u);
    EXPECT_EQ(cq_.cq_ring.tail, 1u);
    EXPECT_EQ(CqShadow()[0], 1u);
    Write(1, 0, Handle(), kQp7, kSq | 3ull << 56, 4, 1);
    ASSERT_EQ(rimo_cq_poll_completion(&cq_, &info, FALSE), RIMO_SUCCESS);
    EXPECT_EQ(info.wr_id, 0xA2u);
    // The tail goes from 2 straight to 7. The padding NOPs at 2 and 3 get no completion of their
    // own; the new tail is the named index 4 plus the three slots of the WQE there.
    EXPECT_EQ(qp_.sq_ring.tail, 7u);
    EXPECT_EQ(cq_.cq_ring.head, 2u);
    EXPECT_EQ(cq_.cq_ring.tail, 1u);  // not posted
    EXPECT_EQ(CqShadow()[0], 1u);
    // Receive completions: 128-byte WQEs, so the engine's index 16 is receive entry 4; bytes, sequence number and
    // the invalidated tag.
    Write(2, 0x0000005A00000400ull, Handle(), kQp7 | 0xCAFE, 1ull << 53, 16, 1);
    // Qword 0 holds the byte count in its low half and the sequence number in its high half. Index
    // 16 counts units of 32 bytes, so divided by 4 it is entry 4, whose id is 0xB4. Bit 53 says
    // that the low half of qword 2 is an invalidated tag.
    ASSERT_EQ(rimo_cq_poll_completion(&cq_, &info, TRUE), RIMO_SUCCESS);
    EXPECT_EQ(info.wr_id, 0xB4u);
    EXPECT_EQ(info.op_type, 7u);
    EXPECT_EQ(info.bytes_xfered, 0x400u);
    EXPECT_EQ(info.tcp_seq_num, 0x5Au);
    EXPECT_TRUE(info.stag_invalid_set);
    EXPECT_EQ(info.inv_stag, 0xCAFEu);
    EXPECT_EQ(qp_.rq_ring.tail, 5u);
    // An engine error: flushed status and its codes.
    Write(3, 0, Handle(), kQp7, kErr | 0x33ull << 16 | 0x44, 0, 1);
    // Sets the ring by hand to one outstanding receive at entry 0. A flushed receive is reported
    // by the ring's tail, so its id has to be 0xB0.
    qp_.rq_ring.tail = 0;
    qp_.rq_ring.head = 1;
    ASSERT_EQ(rimo_cq_poll_completion(&cq_, &info, TRUE), RIMO_SUCCESS);
    EXPECT_EQ(info.comp_status, RIMO_COMPL_STATUS_FLUSHED);
    EXPECT_EQ(info.major_err, 0x33u);
    EXPECT_EQ(info.minor_err, 0x44u);
    EXPECT_EQ(info.wr_id, 0xB0u);
}

// Eighteen entries pass through a ring of four, so the expected valid bit flips four times.
// Polling before each write is the real check: the stale entry carries the other bit and must read
// as empty, or old completions would be reported again.
TEST_F(RimoCqUk, PolarityOverSeveralWrapsOfTheCompletionQueue) {
    InitCq(4);
    UINT8 valid = 1;
    rimo_cq_poll_info info{};
    for (UINT32 n = 0; n < 4 * 4 + 2; ++n) {
        const UINT32 index = n % 4;
        if (n > 0 && index == 0) valid ^= 1;
        // The entry still there from the last pass is not new.
        EXPECT_EQ(rimo_cq_poll_completion(&cq_, &info, TRUE), RIMO_ERR_QUEUE_EMPTY) << n;
        rq_wrids_[n % 32] = 0xC000 + n;
        // Keeps the receive ring one entry ahead, so there is exactly one outstanding receive for
        // the completion about to be written.
        qp_.rq_ring.head = (n + 1) % 32;
        Write(index, n, Handle(), kQp7, 0, (n % 32) * 4, valid);
        ASSERT_EQ(rimo_cq_poll_completion(&cq_, &info, TRUE), RIMO_SUCCESS) << n;
        EXPECT_EQ(info.wr_id, 0xC000u + n);
        EXPECT_EQ(info.bytes_xfered, n);
        EXPECT_EQ(cq_.cq_ring.head, (n + 1) % 4);
        // The polarity flips as the last entry of a pass is consumed, not when the next one is
        // polled: after n = 3, (3 + 1) / 4 is 1, odd, so it is already 0.
        EXPECT_EQ(cq_.polarity, (n + 1) / 4 % 2 == 0 ? 1u : 0u) << n;
    }
}

// An entry is followed only to a queue pair set up here, of the id it names, at an index inside its ring; anything
// else is reported and consumed without touching the ids.
TEST_F(RimoCqUk, EntriesNamingNoQueuePairOfOursAreConsumedUnfollowed) {
    rimo_qp_uk stranger = qp_;  // a copy: signature and all, but never set up
    // A row with this value uses qp_'s own address. Everything about such an entry is then right
    // except what the row itself changes.
    constexpr UINT64 kOurs = ~0ull;
    struct Case {
        const char *what;
        UINT64 handle, q2, q3;
        UINT32 wqe_index;
    };
    const Case cases[] = {
        {"no handle", 0, kQp7, kSq, 1},
        {"a record of ours, not a queue pair", reinterpret_cast<UINT64>(&cq_), kQp7, kSq, 1},
        {"a record not set up here", reinterpret_cast<UINT64>(&stranger), kQp7, kSq, 1},
        {"another queue pair's id", kOurs, 8ull << 32, kSq, 1},
        {"send index past the ring", kOurs, kQp7, kSq, 128},
        {"receive index past the ring", kOurs, kQp7, 0, 32 * 4},
        {"shared receive queue", kOurs, kQp7, 1ull << 52, 0},
        {"flushed send past the ring", kOurs, kQp7, kSq | kErr, 200},
    };
    UINT32 head = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each round sets the queue pair up again, so one bad entry cannot affect the next round,
        // and the tails compared below have a known start.
        ASSERT_EQ(Init(4, 4), RIMO_SUCCESS);
        const rimo_qp_uk before = qp_;
        // The valid bit is taken from the queue's current polarity. The eight cases fill the ring
        // of eight exactly, so the entry written after the loop is on the next pass and needs the
        // other bit.
        Write(head, 0, c.handle == kOurs ? Handle() : c.handle, c.q2, c.q3, c.wqe_index, cq_.polarity);
        rimo_cq_poll_info info{};
        // A leftover value that the poll must clear, so a caller who reads the id despite the
        // error does not take an old one for real.
        info.wr_id = 0xDEAD;
        EXPECT_EQ(rimo_cq_poll_completion(&cq_, &info, TRUE), RIMO_ERR_BAD_IWARP_CQE);
        head = (head + 1) % 8;
        // The head moves on in spite of the error; an entry that stayed would be met by every
        // later poll and block the queue.
        EXPECT_EQ(cq_.cq_ring.head, head);
        EXPECT_EQ(info.wr_id, 0u);
        EXPECT_EQ(qp_.sq_ring.tail, before.sq_ring.tail);
        EXPECT_EQ(qp_.rq_ring.tail, before.rq_ring.tail);
    }
    // A queue pair forgotten (its memory about to go) is no longer followed.
    ASSERT_EQ(Send(1, 1), RIMO_SUCCESS);
    // The entry that follows would have been good a moment ago: right address, right id, and index
    // 1 with a send waiting there. Forgetting the queue pair is the one thing that makes it
    // unfollowed.
    rimo_qp_uk_forget(&qp_);
    Write(head, 0, Handle(), kQp7, kSq, 1, cq_.polarity);
    rimo_cq_poll_info info{};
    EXPECT_EQ(rimo_cq_poll_completion(&cq_, &info, FALSE), RIMO_ERR_BAD_IWARP_CQE);
    EXPECT_EQ(qp_.sq_ring.tail, 1u);
}

// One flushed CQE answers for every WQE still in the ring, so the poll walks the ring itself and
// takes the id and operation of each from what was posted. Padding NOPs are stepped over: the tail
// goes 1, 2, 7, 10 while the sends at slots 1, 4 and 8 are reported.
TEST_F(RimoCqUk, AFlushedQueueIsReportedWqeByWqe) {
    ASSERT_EQ(Send(1, 0xA1), RIMO_SUCCESS);  // slot 1
    ASSERT_EQ(Send(4, 0xA2), RIMO_SUCCESS);  // NOPs at 2 and 3, the WQE at 4-6
    ASSERT_EQ(Send(2, 0xA3), RIMO_SUCCESS);  // the NOP at 7, the WQE at 8-9
    // One flushed entry; it stays, naming the next WQE, until the queue is empty.
    Write(0, 0, Handle(), kQp7, kSq | kErr, 1, 1);
    rimo_cq_poll_info info{};
    for (UINT64 wr_id : {0xA1u, 0xA2u, 0xA3u}) {
        SCOPED_TRACE(wr_id);
        ASSERT_EQ(rimo_cq_poll_completion(&cq_, &info, TRUE), RIMO_SUCCESS);
        EXPECT_EQ(info.comp_status, RIMO_COMPL_STATUS_FLUSHED);
        EXPECT_EQ(info.wr_id, wr_id);
        EXPECT_EQ(info.op_type, 3u);
        EXPECT_EQ(cq_.cq_ring.head, wr_id == 0xA3u ? 1u : 0u);
        if (wr_id != 0xA3u) {
            // The entry is rewritten in place: its 14-bit index becomes the new tail, 2 after the
            // first report and 7 after the second, so the next poll carries on from there.
            EXPECT_EQ((Cqe(0)[3] >> 32) & 0x3FFF, qp_.sq_ring.tail);
        }
    }
    EXPECT_EQ(qp_.sq_ring.tail, 10u);
    EXPECT_EQ(rimo_cq_poll_completion(&cq_, &info, TRUE), RIMO_ERR_QUEUE_EMPTY);

    // Receive side: by the ring's tail.
    rimo_post_rq_info receive{0, nullptr, 0};
    for (UINT64 n = 0; n < 3; ++n) {
        receive.wr_id = 0xB0 + n;
        ASSERT_EQ(rimo_post_receive(&qp_, &receive), RIMO_SUCCESS);
    }
    Write(1, 0, Handle(), kQp7, kErr, 0, 1);
    // The entry's index is 0 throughout, yet three different ids come out, as the ring's tail
    // leads here.
    for (UINT64 wr_id : {0xB0u, 0xB1u, 0xB2u}) {
        ASSERT_EQ(rimo_cq_poll_completion(&cq_, &info, TRUE), RIMO_SUCCESS);
        EXPECT_EQ(info.wr_id, wr_id);
        EXPECT_EQ(info.op_type, 7u);
    }
    EXPECT_EQ(cq_.cq_ring.head, 2u);

    // A send queue whose headers lead the walk round and round past the head: it stops after one ring.
    ASSERT_EQ(Init(4, 4), RIMO_SUCCESS);
    for (UINT32 slot = 0; slot < 128; ++slot) Sq()[4 * slot + 3] = 0x0Cull << 32 | 1ull << 38;  // two-slot NOPs
    // Each header claims two slots, so the walk from slot 1 visits 1, 3, 5 and so on and can never
    // equal the even head of 2. Without a bound of one ring the poll would not return.
    qp_.sq_ring.head = 2;
    Write(2, 0, Handle(), kQp7, kSq | kErr, 1, 1);
    ASSERT_EQ(rimo_cq_poll_completion(&cq_, &info, TRUE), RIMO_SUCCESS);
    EXPECT_EQ(info.comp_status, RIMO_COMPL_STATUS_FLUSHED);
    EXPECT_EQ(info.op_type, 0x0Cu);
}

TEST_F(RimoCqUk, ArmingPostingAndCleaning) {
    // The low 14 bits must survive arming, and everything above the sequence must be cleared. The
    // sequence has two bits from bit 16 on: 3 becomes 0 with the first request and 1 with the
    // second. The request for every completion sets bits 14 and 15, the one for solicited ones bit
    // 15 alone.
    CqShadow()[4] = 0xFFFFFFFFFFFF3ABCull;  // sequence 3, not armed
    ASSERT_EQ(rimo_cq_request_notification(&cq_, IW_CQ_COMPL_EVENT), RIMO_SUCCESS);
    EXPECT_EQ(CqShadow()[4], 0x3ABCull | 1ull << 14 | 1ull << 15 | 0ull << 16);  // sequence 3 + 1 wraps to 0
    EXPECT_EQ(*reinterpret_cast<UINT32 *>(CqShadow() + 8), 5u);
    ASSERT_EQ(rimo_cq_request_notification(&cq_, IW_CQ_COMPL_SOLICITED), RIMO_SUCCESS);
    EXPECT_EQ(CqShadow()[4], 0x3ABCull | 1ull << 15 | 1ull << 16);

    cq_.cq_ring.head = 3;
    // The tail moves by the count the caller gives, 0 + 5, while the shadow area gets the head, 3.
    // The two need not agree.
    ASSERT_EQ(rimo_cq_post_entries(&cq_, 5), RIMO_SUCCESS);
    EXPECT_EQ(cq_.cq_ring.tail, 5u);
    EXPECT_EQ(CqShadow()[0], 3u);

    // From the head on, the valid entries of the queue no longer name it; others and invalid ones stay.
    cq_.cq_ring.head = 6;
    const UINT64 other = 0x5555;
    Write(6, 0, Handle(), kQp7, 0, 0, 1);
    Write(7, 0, other, kQp7, 0, 0, 1);
    Write(0, 0, Handle(), kQp7, 0, 0, 0);  // valid on the next pass
    Write(1, 0, Handle(), kQp7, 0, 0, 1);  // old
    // The walk starts at head 6 expecting valid bit 1 and, past entry 7, expects 0. Entry 0 is
    // therefore new and loses its handle, while entry 1 still carries 1 from the earlier pass and
    // ends the walk.
    ASSERT_EQ(rimo_clean_cq(&qp_, &cq_), RIMO_SUCCESS);
    EXPECT_EQ(Cqe(6)[1], 0u);
    EXPECT_EQ(Cqe(7)[1], other);
    EXPECT_EQ(Cqe(0)[1], 0u);
    EXPECT_EQ(Cqe(1)[1], Handle());

    // Polled without posting, the ring fills: the last entry is reported and the head stays.
    InitCq(4);
    rimo_post_rq_info receive{0xE0, nullptr, 0};
    for (UINT32 n = 0; n < 4; ++n) {
        ASSERT_EQ(rimo_post_receive(&qp_, &receive), RIMO_SUCCESS);
        Write(n, 0, Handle(), kQp7, 0, 4 * n, 1);
    }
    rimo_cq_poll_info polled{};
    // Three polls bring the head to 3 while the tail stays at 0. A fourth step would make them
    // equal, which reads as an empty ring, so the next poll fills in the result but cannot move
    // the head.
    for (UINT32 n = 0; n < 3; ++n) ASSERT_EQ(rimo_cq_poll_completion(&cq_, &polled, FALSE), RIMO_SUCCESS) << n;
    EXPECT_EQ(rimo_cq_poll_completion(&cq_, &polled, FALSE), RIMO_ERR_RING_FULL);
    EXPECT_EQ(polled.wr_id, 0xE0u);
    EXPECT_EQ(cq_.cq_ring.head, 3u);
    // Posting three entries moves the tail to 3 and makes room. The same entry is then polled a
    // second time, now consumed, and the wrap to 0 flips the polarity.
    ASSERT_EQ(rimo_cq_post_entries(&cq_, 3), RIMO_SUCCESS);
    EXPECT_EQ(rimo_cq_poll_completion(&cq_, &polled, FALSE), RIMO_SUCCESS);
    EXPECT_EQ(cq_.cq_ring.head, 0u);
    EXPECT_EQ(cq_.polarity, 0u);

    // A zeroed record was never set up and has no signature, so each call turns it down although
    // the pointer itself is not null.
    rimo_cq_uk bad{};
    EXPECT_EQ(rimo_cq_request_notification(&bad, IW_CQ_COMPL_EVENT), RIMO_ERR_BAD_PTR);
    EXPECT_EQ(rimo_cq_post_entries(&bad, 1), RIMO_ERR_BAD_PTR);
    EXPECT_EQ(rimo_clean_cq(&qp_, &bad), RIMO_ERR_BAD_PTR);
    rimo_cq_poll_info info{};
    EXPECT_EQ(rimo_cq_poll_completion(&bad, &info, TRUE), RIMO_ERR_BAD_PTR);
}

// The privileged set-up: the doorbells lie inside the mapped register space or are NULL; the records take the
// information, the device's queue set handles and the encoded ring sizes.
TEST_F(RimoCqUk, PrivilegedSetUpPlacesDoorbellsOnlyInsideTheMapping) {
    static UINT8 space[1];  // stands for the mapping's start: never written through here
    UINT8 *const base = space;
    struct Case {
        const char *what;
        UINT8 *addr;
        UINT32 len;
        BOOLEAN is_pf;
        UINT64 qp_offset, cq_offset;  // 0: no doorbell
    };
    // A doorbell is four bytes and must end inside the mapping. 0x4C4200 + 4 is exactly 0x4C4204,
    // so that length still admits the CQ doorbell but not the QP one at 0x4E3000. The PF's offsets
    // lie beyond 4 MB, the VF's far below, so the same 4 MB gives none or both.
    const Case cases[] = {
        {"no register space", nullptr, 0x800000, TRUE, 0, 0},
        {"PF, 4 MB mapped", base, 0x400000, TRUE, 0, 0},
        {"PF, 8 MB mapped", base, 0x800000, TRUE, 0x4E3000, 0x4C4200},
        {"PF, up to the CQ arm doorbell", base, 0x4C4204, TRUE, 0, 0x4C4200},
        {"VF, 4 MB mapped", base, 0x400000, FALSE, 0x30000, 0x2D000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto dev = std::make_unique<rimo_sc_dev>();
        rimo_hw hw{};
        hw.hw_addr = c.addr;
        hw.hw_len = c.len;
        dev->hw = &hw;
        dev->is_pf = c.is_pf;
        dev->qs_handle = 0x55;
        dev->exception_lan_queue = 0x66;
        rimo_sc_pd pd{};
        rimo_sc_pd_init(dev.get(), &pd, 3);

        rimo_sc_qp qp{};
        rimo_qp_init_info info{};
        info.qp_uk_init_info.sq = Sq();
        info.qp_uk_init_info.rq = Rq();
        info.qp_uk_init_info.shadow_area = Shadow();
        info.qp_uk_init_info.qp_id = 2;
        info.qp_uk_init_info.sq_size = 32;
        info.qp_uk_init_info.rq_size = 32;
        info.qp_uk_init_info.max_sq_frag_cnt = 4;
        info.qp_uk_init_info.max_rq_frag_cnt = 4;
        info.pd = &pd;
        info.sq_pa = 0x1000;
        info.rq_pa = 0x2000;
        info.host_ctx_pa = 0x3000;
        info.q2_pa = 0x4000;
        info.shadow_area_pa = 0x5000;
        info.sq_tph_val = 9;
        info.xmit_tph_en = TRUE;
        ASSERT_EQ(rimo_sc_qp_init(&qp, &info), RIMO_SUCCESS);
        EXPECT_EQ(reinterpret_cast<UINT8 *>(qp.qp_uk.wqe_alloc_reg), c.qp_offset == 0 ? nullptr : base + c.qp_offset);
        EXPECT_EQ(qp.dev, dev.get());
        EXPECT_EQ(qp.pd, &pd);
        EXPECT_EQ(qp.sq_pa, 0x1000u);
        EXPECT_EQ(qp.hw_host_ctx_pa, 0x3000u);
        EXPECT_EQ(qp.shadow_area_pa, 0x5000u);
        EXPECT_EQ(qp.qp_type, 1u);
        EXPECT_EQ(qp.llp_stream_handle, reinterpret_cast<void *>(~static_cast<uintptr_t>(0)));
        // The encoded size is the power of two over 4: 4 << 5 is 128. Both rings are counted in
        // units of 32 bytes, so 32 receives of 128 bytes give the same code as 128 send slots.
        EXPECT_EQ(qp.hw_sq_size, 5u);  // 128 slots
        EXPECT_EQ(qp.hw_rq_size, 5u);  // 32 WQEs of 128 bytes: 128 units of 32
        EXPECT_EQ(qp.sq_tph_val, 9u);
        EXPECT_TRUE(qp.xmit_tph_en);
        EXPECT_EQ(qp.qs_handle, 0x55u);
        EXPECT_EQ(qp.exception_lan_queue, 0x66u);
        EXPECT_EQ(qp.qp_uk.signature, RIMO_SC_QP_SIGNATURE);
        // The record lives in this loop's scope, so it is forgotten before its memory goes and the
        // next round may reuse the address.
        rimo_qp_uk_forget(&qp.qp_uk);

        rimo_sc_cq cq{};
        rimo_cq_init_info cq_info{};
        cq_info.dev = dev.get();
        cq_info.cq_base_pa = 0x6000;
        cq_info.shadow_area_pa = 0x7000;
        cq_info.ceq_id = 1;
        cq_info.ceq_id_valid = TRUE;
        cq_info.cq_uk_init_info.cq_base = static_cast<rimo_ccqe *>(cq_mem_.va);
        cq_info.cq_uk_init_info.shadow_area = CqShadow();
        cq_info.cq_uk_init_info.cq_size = 64;
        cq_info.cq_uk_init_info.cq_id = 2;
        ASSERT_EQ(rimo_sc_cq_init(&cq, &cq_info), RIMO_SUCCESS);
        EXPECT_EQ(reinterpret_cast<UINT8 *>(cq.cq_uk.cqe_alloc_reg), c.cq_offset == 0 ? nullptr : base + c.cq_offset);
        EXPECT_EQ(cq.cq_pa, 0x6000u);
        EXPECT_EQ(cq.shadow_area_pa, 0x7000u);
        EXPECT_EQ(cq.cq_type, 1u);
        EXPECT_EQ(cq.dev, dev.get());
        EXPECT_EQ(cq.cq_uk.ops, &iw_cq_ops);
        EXPECT_EQ(cq.cq_uk.cq_ring.size, 64u);
    }
}

TEST_F(RimoCqUk, PrivilegedSetUpRefusals) {
    auto dev = std::make_unique<rimo_sc_dev>();  // no host memory cache: no PBLEs
    rimo_sc_pd pd{};
    rimo_sc_pd_init(dev.get(), &pd, 1);
    rimo_sc_qp qp{};
    rimo_qp_init_info info{};
    info.pd = &pd;
    info.qp_uk_init_info.sq_size = 32;
    info.qp_uk_init_info.rq_size = 32;
    info.qp_uk_init_info.max_sq_frag_cnt = 8;
    EXPECT_EQ(rimo_sc_qp_init(&qp, &info), RIMO_ERR_INVALID_FRAG_COUNT);
    info.qp_uk_init_info.max_sq_frag_cnt = 1;
    // Marks the rings as mapped through PBLEs. The fragment count is valid again by now, so the
    // missing PBLEs are all that is left to refuse.
    info.virtual_map = TRUE;
    EXPECT_EQ(rimo_sc_qp_init(&qp, &info), RIMO_ERR_INVALID_PBLE_INDEX);
    // Refused, it is no queue pair a CQE may name.
    Write(0, 0, reinterpret_cast<UINT64>(&qp.qp_uk), 0, 0, 0, 1);
    // The entry names the refused record's address and id 0, the id that record was given, with
    // index 0. Had the refused set-up left the record known, nothing else in the entry would stop
    // the poll from following it.
    rimo_cq_poll_info poll{};
    EXPECT_EQ(rimo_cq_poll_completion(&cq_, &poll, TRUE), RIMO_ERR_BAD_IWARP_CQE);

    rimo_sc_cq cq{};
    rimo_cq_init_info cq_info{};
    cq_info.dev = dev.get();
    cq_info.virtual_map = TRUE;
    cq_info.cq_uk_init_info.cq_size = 8;
    EXPECT_EQ(rimo_sc_cq_init(&cq, &cq_info), RIMO_ERR_INVALID_PBLE_INDEX);
    // Each half breaks one rule: first a good size with PBLE mapping but no PBLEs, now no mapping
    // but a size of 0.
    cq_info.virtual_map = FALSE;
    cq_info.cq_uk_init_info.cq_size = 0;
    EXPECT_EQ(rimo_sc_cq_init(&cq, &cq_info), RIMO_ERR_INVALID_SIZE);
}

}  // namespace

}  // namespace module5_rimo_qp_test
