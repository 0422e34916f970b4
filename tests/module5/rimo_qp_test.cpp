// The queue pair's host context as the engine reads it: every field at its qword and bits, each set alone to all
// ones so that a field reaching into a neighbour shows; the TCP and iWARP groups left unwritten (bits and whole
// qwords) when the information does not mark them valid.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "m502.h"
#include "module5.h"
#include "pci.h"
#include "platform.h"
#include "rimo.h"
#include "simapi.h"
#include "vekgeneric.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"

namespace module5_rimo_qp_test {

namespace {

enum class Group { Always, Tcp, Iwarp };

struct Records {
    rimo_sc_qp qp{};
    rimo_tcp_offload_info tcp{};
    rimoarp_offload_info iwarp{};
    rimo_qp_host_ctx_info info{};
};

struct Field {
    const char *name;
    unsigned qword, lsb, width;
    Group group;
    void (*set)(Records &, UINT64);  // stores the value, cut to the record's own width
};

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

constexpr unsigned kQwords = RIMO_QP_CTX_SIZE / 8;
constexpr UINT64 kSentinel = 0xA5A5A5A5A5A5A5A5ull;

UINT64 Mask(const Field &f) { return (f.width >= 64 ? ~0ull : (1ull << f.width) - 1) << f.lsb; }

// The context lives in DMA memory of an opened m503 function, as the engine's QP create has it.
class RimoQpHostContext : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = (std::filesystem::temp_directory_path() / ("rimo-qp-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        const std::string nvm = dir_ + "/nvm.bin";
        const std::vector<uint16_t> image = sim::m502_shadow_ram();
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
        sim::load_machine(R"({"functions": [{"location": "0000:0a:00.0", "vendor": "0xC41A", "device": "0x5D41", )"
                          R"("model": "m503", "nvm": ")" + nvm + R"(", "rdma": true, "bars": [{"type": "mem32", )"
                          R"("size": "0x1000000"}, {"type": "mem32", "size": "0x8000"}]}]})");
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        Global_CanMapUserSpace = FALSE;
        Global_DevMemFilePtr = 0;
        _VekClearMemoryTables();
        _VekClearAdapterTable();
        ASSERT_EQ(VekConnectToDriver(), VEK_SUCCESS);
        Global_CanMapUserSpace = VekCanMapMemoryToUserSpace();
        ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &handle_, 0x60000000), VEK_SUCCESS);
        hw_ = _VekOstraInterface(handle_)->PeShared->hw;
        ASSERT_EQ(rimo_allocate_dma_mem(hw_, &mem_, RIMO_QP_CTX_SIZE + 8, 128), RIMO_SUCCESS);
        ctx_ = static_cast<UINT64 *>(mem_.va);
    }
    void TearDown() override {
        if (mem_.va != nullptr) rimo_free_dma_mem(hw_, &mem_);
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters)
            if (entry != nullptr) VekReleaseAdapter(entry);
        VekDisableMapMemoryToUserSpace();
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
        sim::load_default_machine();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    void Fill(UINT64 value, unsigned count) {
        for (unsigned q = 0; q < count; ++q) ctx_[q] = value;
    }

    std::string dir_;
    VEK_ADAPTER_HANDLE handle_ = nullptr;
    rimo_hw *hw_ = nullptr;
    ostra_dma_mem mem_{};
    UINT64 *ctx_ = nullptr;
};

void Link(Records &r, bool tcp, bool iwarp) {
    r.info.tcp_info = &r.tcp;
    r.info.iwarp_info = &r.iwarp;
    r.info.tcp_info_valid = tcp ? TRUE : FALSE;
    r.info.iwarp_info_valid = iwarp ? TRUE : FALSE;
}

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
    for (const Field &f : kFields) {
        EXPECT_EQ(used[f.qword] & Mask(f), 0ull) << f.name;
        used[f.qword] |= Mask(f);
    }
}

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
    EXPECT_EQ(ctx_[4], kSentinel);
    EXPECT_EQ(ctx_[20], kSentinel);
    EXPECT_EQ(rimo_sc_qp_setctx(nullptr, ctx_, &r.info), RIMO_ERR_BAD_PTR);
    EXPECT_EQ(rimo_sc_qp_setctx(&r.qp, nullptr, &r.info), RIMO_ERR_BAD_PTR);
    EXPECT_EQ(rimo_sc_qp_setctx(&r.qp, ctx_, nullptr), RIMO_ERR_BAD_PTR);
    EXPECT_EQ(iw_priv_qp_ops.qp_setctx, rimo_sc_qp_setctx);
}

}  // namespace

}  // namespace module5_rimo_qp_test
