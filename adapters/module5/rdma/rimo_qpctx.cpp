// The queue pair's host context: the 31 qwords a QP create hands the engine, written from the QP record and its
// host context information. The layout is one table of qword, bits, field and group; a field of the TCP or iWARP
// group is written only when the information marks that group valid, and a qword holding nothing but such fields
// is not touched at all.
#include <array>

#include "rimo.h"
#include "rimo_internal.h"

namespace {

enum class Group : UINT8 { Always, Tcp, Iwarp };

struct CtxField {
    UINT8 qword;
    UINT8 lsb;
    UINT8 width;
    Group group;
    UINT64 (*value)(const rimo_sc_qp &, const rimo_qp_host_ctx_info &);
};

// Shorthands for the table: a field of the QP record, of the information, of its TCP or of its iWARP record.
#define QP(f) [](const rimo_sc_qp &qp, const rimo_qp_host_ctx_info &) -> UINT64 { return qp.f; }
#define INFO(f) [](const rimo_sc_qp &, const rimo_qp_host_ctx_info &i) -> UINT64 { return i.f; }
#define TCP(f) [](const rimo_sc_qp &, const rimo_qp_host_ctx_info &i) -> UINT64 { return i.tcp_info->f; }
#define IW(f) [](const rimo_sc_qp &, const rimo_qp_host_ctx_info &i) -> UINT64 { return i.iwarp_info->f; }

constexpr Group A = Group::Always, T = Group::Tcp, W = Group::Iwarp;

const CtxField kHostContext[] = {
    {0, 0, 2, W, IW(ddp_ver)},
    {0, 62, 2, W, IW(rdmap_ver)},
    {0, 3, 1, T, TCP(ipv4)},
    {0, 4, 1, T, TCP(no_nagle)},
    {0, 5, 1, T, TCP(insert_vlan_tag)},
    {0, 7, 1, T, TCP(time_stamp)},
    {0, 12, 2, T, TCP(cwnd_inc_limit)},
    {0, 15, 1, T, TCP(drop_ooo_seg)},
    {0, 16, 3, T, TCP(dup_ack_thresh)},
    {0, 8, 2, A, QP(qp_uk.rq_wqe_size)},
    {0, 28, 1, A, QP(rcv_tph_en)},
    {0, 29, 1, A, QP(xmit_tph_en)},
    {0, 30, 1, A, QP(rq_tph_en)},
    {0, 31, 1, A, QP(sq_tph_en)},
    {0, 32, 10, A, INFO(push_idx)},
    {0, 47, 1, A, INFO(push_mode_en)},
    {1, 0, 64, A, QP(sq_pa)},
    {2, 0, 64, A, QP(rq_pa)},
    {3, 8, 4, A, QP(hw_rq_size)},
    {3, 12, 4, A, QP(hw_sq_size)},
    {3, 0, 8, T, TCP(ttl)},
    {3, 16, 7, T, TCP(src_mac_addr_idx)},
    {3, 23, 1, T, TCP(avoid_stretch_ack)},
    {3, 24, 8, T, TCP(tos)},
    {3, 32, 16, T, TCP(src_port)},
    {3, 48, 16, T, TCP(dst_port)},
    {4, 0, 32, T, TCP(dest_ip_addr3)},
    {4, 32, 32, T, TCP(dest_ip_addr2)},
    {5, 0, 32, T, TCP(dest_ip_addr1)},
    {5, 32, 32, T, TCP(dest_ip_addr0)},
    {6, 16, 14, T, TCP(snd_mss)},
    {6, 32, 16, T, TCP(vlan_tag)},
    {6, 48, 12, T, TCP(arp_idx)},
    {7, 0, 20, T, TCP(flow_label)},
    {7, 20, 1, T, TCP(wscale)},
    {7, 22, 1, T, TCP(ignore_tcp_opt)},
    {7, 23, 1, T, TCP(ignore_tcp_uns_opt)},
    {7, 28, 4, T, TCP(tcp_state)},
    {7, 32, 4, T, TCP(rcv_wscale)},
    {7, 40, 4, T, TCP(snd_wscale)},
    {7, 48, 15, W, IW(pd_id)},
    {9, 0, 32, T, TCP(time_stamp_recent)},
    {9, 32, 32, T, TCP(time_stamp_age)},
    {10, 0, 32, T, TCP(snd_nxt)},
    {10, 32, 32, T, TCP(snd_wnd)},
    {11, 0, 32, T, TCP(rcv_nxt)},
    {11, 32, 32, T, TCP(rcv_wnd)},
    {12, 0, 32, T, TCP(snd_max)},
    {12, 32, 32, T, TCP(snd_una)},
    {13, 0, 32, T, TCP(srtt)},
    {13, 32, 32, T, TCP(rtt_var)},
    {14, 0, 32, T, TCP(ss_thresh)},
    {14, 32, 32, T, TCP(cwnd)},
    {15, 0, 32, T, TCP(snd_wl1)},
    {15, 32, 32, T, TCP(snd_wl2)},
    {16, 0, 32, T, TCP(max_snd_window)},
    {16, 48, 6, T, TCP(rexmit_thresh)},
    {17, 0, 17, A, INFO(send_cq_num)},
    {17, 32, 17, A, INFO(rcv_cq_num)},
    {18, 0, 64, W, QP(q2_pa)},
    {19, 0, 64, W, IW(last_byte_sent)},
    {20, 0, 7, W, IW(ord_size)},
    {20, 16, 2, W, IW(ird_size)},
    {20, 20, 1, W, IW(wr_rdresp_en)},
    {20, 21, 1, W, IW(rd_enable)},
    {20, 22, 1, W, IW(snd_mark_en)},
    {20, 23, 1, W, IW(bind_en)},
    {20, 24, 1, W, IW(fast_reg_en)},
    {20, 25, 1, W, IW(priv_mode_en)},
    {20, 28, 1, W, IW(iwarp_mode)},
    {20, 29, 1, W, IW(rcv_mark_en)},
    {20, 30, 1, W, IW(align_hdrs)},
    {20, 31, 1, W, IW(rcv_no_mpa_crc)},
    {20, 33, 9, W, IW(rcv_mark_offset)},
    {20, 48, 9, W, IW(snd_mark_offset)},
    {21, 0, 64, A, INFO(qp_compl_ctx)},
    {22, 0, 8, A, QP(sq_tph_val)},
    {22, 8, 8, A, QP(rq_tph_val)},
    {22, 16, 10, A, QP(qs_handle)},
    {22, 32, 12, A, QP(exception_lan_queue)},
    {23, 0, 32, T, TCP(local_ipaddr3)},
    {23, 32, 32, T, TCP(local_ipaddr2)},
    {24, 0, 32, T, TCP(local_ipaddr1)},
    {24, 32, 32, T, TCP(local_ipaddr0)},
};

#undef QP
#undef INFO
#undef TCP
#undef IW

constexpr UINT32 kCtxQwords = RIMO_QP_CTX_SIZE / 8;
static_assert(kCtxQwords == 31);

constexpr UINT64 FieldMask(const CtxField &f) { return (f.width >= 64 ? ~0ull : (1ull << f.width) - 1) << f.lsb; }

}  // namespace

rimo_status_code rimo_sc_qp_setctx(rimo_sc_qp *qp, UINT64 *qp_ctx, rimo_qp_host_ctx_info *info) {
    if (qp == nullptr || qp_ctx == nullptr || info == nullptr) return RIMO_ERR_BAD_PTR;
    const bool tcp = info->tcp_info_valid && info->tcp_info != nullptr;
    const bool iwarp = info->iwarp_info_valid && info->iwarp_info != nullptr;
    auto valid = [&](Group g) { return g == Group::Always || (g == Group::Tcp ? tcp : iwarp); };

    // Each qword that a valid field touches: what it held, with those fields replaced.
    std::array<UINT64, kCtxQwords> value{};
    std::array<bool, kCtxQwords> touched{};
    auto place = [&](const CtxField &f) {
        if (!valid(f.group)) return;
        if (!touched[f.qword]) value[f.qword] = rimo_get_64(qp_ctx + f.qword);
        touched[f.qword] = true;
        const UINT64 mask = FieldMask(f);
        value[f.qword] = (value[f.qword] & ~mask) | ((f.value(*qp, *info) << f.lsb) & mask);
    };
    for (const CtxField &f : kHostContext) place(f);
    // Qwords 0, 3 and 7 carry the context's mode bits and go last.
    for (UINT32 q = 0; q < kCtxQwords; ++q)
        if (touched[q] && q != 0 && q != 3 && q != 7) rimo_set_64(qp_ctx + q, value[q]);
    for (const UINT32 q : {0u, 3u, 7u})
        if (touched[q]) rimo_set_64(qp_ctx + q, value[q]);
    rimo_debug_buf(qp->dev, RIMO_DEBUG_WQE, "QP_HOST)CTX WQE", qp_ctx, RIMO_QP_CTX_SIZE);
    return RIMO_SUCCESS;
}
