// The PF side of the switch-host-interface shared code: reset and initialisation, its address, VLAN table,
// interrupt moderator, destination-glort map, faults and statistics; its messages to the switch manager and the
// handlers of the switch manager's messages; the virtual functions' resources and the handlers of their requests.
#include <cstring>

#include "vadre_api.h"
#include "vekdebug.h"

namespace {
// Messages to the switch manager: header and one attribute of at most 12 bytes.
constexpr UINT32 kSmMsgDwords = 5;
// Only queues on the PF's own mailbox; any answer comes back later through the vadre_msg_*_pf
// handlers.
INT32 SendSm(vadre_hw *hw, const UINT32 *msg) { return hw->mbx.ops.enqueue_tx(hw, &hw->mbx, msg); }
INT32 SendVf(vadre_hw *hw, vadre_vf_info *vf, const UINT32 *msg) {
    // A VF whose mailbox has no enqueue_tx yet counts as a successful send, so callers need no
    // check of their own.
    return vf->mbx.ops.enqueue_tx != nullptr ? vf->mbx.ops.enqueue_tx(hw, &vf->mbx, msg) : 0;
}
}  // namespace

// ---- Reset, initialisation, address ------------------------------------------------------------------------

INT32 vadre_reset_hw_pf(vadre_hw *hw) {
    VADRE_ENTER();
    vadre_write_reg(hw, 7, 0x55555555);
    vadre_write_reg(hw, VADRE_ITR2, 0);
    vadre_write_reg(hw, VADRE_INT_CTRL, 0);
    for (UINT32 i = 0; i < VADRE_QMAP_ENTRIES; ++i) {
        vadre_write_reg(hw, VADRE_TQMAP + i, 0);
        vadre_write_reg(hw, VADRE_RQMAP + i, 0);
    }
    // Pending requests do not stop the reset: they are counted and the datapath is reset anyway,
    // without the busy test below. Any other error returns before the reset, with the registers
    // above already cleared.
    const INT32 err = vadre_disable_queues_generic(hw, VADRE_MAX_QUEUES);
    if (err == VADRE_ERR_REQUESTS_PENDING) {
        hw->mac.reset_while_pending++;
    } else if (err != 0) {
        return err;
    } else if ((vadre_read_reg(hw, VADRE_DMA_CTRL) & VADRE_DMA_CTRL_BUSY) != 0) {
        return VADRE_ERR_DMA_PENDING;
    }
    vadre_write_reg(hw, VADRE_DMA_CTRL, VADRE_DMA_CTRL_DATAPATH_RESET);
    // Flushes the posted reset write first, so that the 1 ms wait starts after the device has it.
    vadre_write_flush(hw);
    vadre_usec_delay(1000);
    vadre_write_reg(hw, VADRE_SM_AREA_CTRL, 0x600);
    // The done bit is read once, not polled, so a reset that needs longer than the delay is
    // reported as failed.
    return (vadre_read_reg(hw, VADRE_ERR_SM_MBX) & VADRE_RESET_DONE) == 0 ? VADRE_ERR_RESET_FAILED : 0;
}

// The answer sets the VF limit in vadre_init_hw_pf: 64 when the bit is set, otherwise 7.
BOOLEAN vadre_is_ari_hierarchy_pf(vadre_hw *hw) {
    return (vadre_read_pci_cfg_word(hw, 0x190) & 0x10) != 0 ? TRUE : FALSE;
}

INT32 vadre_init_hw_pf(vadre_hw *hw) {
    VADRE_ENTER();
    vadre_write_reg(hw, VADRE_DGLORTDEC, 0);
    vadre_write_reg(hw, VADRE_DGLORTMAP, 0);
    // Entry 0 keeps a zero mask half, as vadre_configure_dglort_map_pf also writes it for index 0;
    // the other seven hold 0xFFFF until they are configured.
    for (UINT32 i = 1; i < 8; ++i) vadre_write_reg(hw, VADRE_DGLORTMAP + i, 0xFFFF);
    vadre_write_reg(hw, VADRE_ITR2, 0);
    vadre_write_reg(hw, VADRE_ITR2_PF, 0);
    // Links vectors 1 to 255 into a downward chain, each entry holding the number of the vector
    // before it; the entry of vector 5 holds 4. The chain is complete before the control register
    // is written with 0x400.
    for (UINT32 i = 0; i < 255; ++i) vadre_write_reg(hw, VADRE_ITR2 + 2 + 2 * i, i);
    vadre_write_reg(hw, VADRE_INT_CTRL, 0x400);
    for (UINT32 q = 0; q < VADRE_MAX_QUEUES; ++q) {
        vadre_write_reg(hw, VADRE_QREG(VADRE_TQDLOC, q), 8 * q | 0x50000);
        // The default VLAN goes in from bit 16. vadre_msg_update_pvid_pf accepts ids up to 4095
        // only, so an id stored there ends at bit 27 and leaves bit 28 of the constant alone.
        vadre_write_reg(hw, VADRE_QREG(VADRE_TXQCTL, q), static_cast<UINT32>(hw->mac.default_vid) << 16 | 0x1000003F);
        vadre_write_reg(hw, VADRE_QREG(VADRE_PFVTCTL, q), 0x2A20);
        vadre_write_reg(hw, VADRE_QREG(VADRE_RPCTL, q), 0xA220);
    }
    UINT32 dma_ctrl = 0x8111;
    // Sets the DMA control value and the interrupt scale together: scale 2 at speed 2500, 1 at
    // 5000, 0 at 8000. An unknown speed takes scale 0 and the plain 0x8111.
    switch (hw->bus.speed) {
        case vadre_bus_speed_5000: hw->mac.itr_scale = 1; dma_ctrl = 0x04008111; break;
        case vadre_bus_speed_8000: hw->mac.itr_scale = 0; dma_ctrl = 0x04808111; break;
        case vadre_bus_speed_2500: hw->mac.itr_scale = 2; dma_ctrl = 0x03808111; break;
        default: hw->mac.itr_scale = 0; break;
    }
    vadre_write_reg(hw, 0x20C5, 0x300FF6);
    vadre_write_reg(hw, 0x20C6, 0x39);
    vadre_write_reg(hw, VADRE_DMA_CTRL, dma_ctrl);
    hw->mac.max_queues = VADRE_MAX_QUEUES_PF;
    hw->iov.total_vfs = vadre_is_ari_hierarchy_pf(hw) ? 64 : 7;
    return 0;
}

// Each register carries three address bytes and one 0xFF marker byte. Both markers are checked
// before anything is stored, so a failure leaves perm_addr and addr as they were. The FPGA values
// 0x00DEADFF and 0xFFBEEFFF give 00:DE:AD:BE:EF:FF.
INT32 vadre_read_mac_addr_pf(vadre_hw *hw) {
    VADRE_ENTER();
    if (hw->fpga) {
        vadre_write_reg(hw, VADRE_SAH, 0x00DEADFF);
        vadre_write_reg(hw, VADRE_SAL, 0xFFBEEFFF);
    }
    const UINT32 a = vadre_read_reg(hw, VADRE_SAH), b = vadre_read_reg(hw, VADRE_SAL);
    if ((a & 0xFF) != 0xFF || (b >> 24) != 0xFF) return VADRE_ERR_INVALID_MAC_ADDR;
    const UINT8 mac[6] = {static_cast<UINT8>(a >> 24), static_cast<UINT8>(a >> 16), static_cast<UINT8>(a >> 8),
                          static_cast<UINT8>(b >> 16), static_cast<UINT8>(b >> 8), static_cast<UINT8>(b)};
    std::memcpy(hw->mac.perm_addr, mac, 6);
    std::memcpy(hw->mac.addr, mac, 6);
    return 0;
}

BOOLEAN vadre_is_slot_appropriate_pf(vadre_hw *hw) {
    return hw->bus.speed == hw->bus_caps.speed && hw->bus.width == hw->bus_caps.width ? TRUE : FALSE;
}

void vadre_set_dma_mask_pf(vadre_hw *hw, UINT64 dma_mask) {
    // Only the upper half of the mask is programmed: a 48-bit mask writes 0xFFFF.
    vadre_write_reg(hw, 0x381C, static_cast<UINT32>(dma_mask >> 32));
}

// The type doubles as the number of the first of four registers: address low, address high,
// details, flags. Without the 0x8000 flag there is no fault to report, and the caller's structure
// stays untouched.
INT32 vadre_get_fault_pf(vadre_hw *hw, int type, vadre_fault *fault) {
    VADRE_ENTER();
    if (fault == nullptr || (type != 8 && type != 16 && type != 28)) return VADRE_ERR_PARAM;
    const UINT32 base = static_cast<UINT32>(type);
    const UINT32 flags = vadre_read_reg(hw, base + 3);
    if ((flags & 0x8000) == 0) return VADRE_ERR_PARAM;
    fault->address = static_cast<UINT64>(vadre_read_reg(hw, base + 1)) << 32 | vadre_read_reg(hw, base);
    fault->specinfo = vadre_read_reg(hw, base + 2);
    // Written back only after the address and details have been read.
    vadre_write_reg(hw, base + 3, 0x8000);
    fault->type = static_cast<UINT8>(flags);
    // Value 0 is kept for reports with bit 14 set, so the six-bit index is moved up by one: flags
    // 0x8500 give function 6.
    fault->func = (flags & 0x4000) != 0 ? 0 : static_cast<UINT8>(((flags >> 8) & 0x3F) + 1);
    return 0;
}

// A run of ids from the first id in bits 0-11 with bits 16-27 further ids; ids past 4095 would reach the next
// VSI's table, so such a run is refused whole.
INT32 vadre_update_vlan_pf(vadre_hw *hw, UINT32 vid, UINT8 vsi, BOOLEAN set) {
    VADRE_ENTER();
    // Bit 15 of the id is tolerated and ignored, as the direction comes from `set`; bits 12 to 14
    // and 28 to 31 must be clear.
    if (vsi > VADRE_MAX_VSI || vid > 0x0FFFFFFF || (vid & 0x7FFF) > 4095) return VADRE_ERR_PARAM;
    const UINT32 first = vid & 0xFFF;
    UINT32 len = (vid >> 16) & 0xFFF;
    if (first + len > 4095) return VADRE_ERR_PARAM;
    // Each VSI owns 128 words of 32 bits, one bit for each of the 4096 ids.
    UINT32 reg = VADRE_VLAN_TABLE + 128u * vsi + first / 32;
    UINT32 bit = first % 32;
    UINT32 remaining = len + 1;
    while (remaining != 0) {
        // Handles one table word per turn. For vid 0x0028001E, first is 30 and len 40, so 41 ids
        // from 30 to 70: the runs are 2 bits (mask 0xC0000000), then 32 bits, then 7 bits (mask
        // 0x7F).
        const UINT32 run = remaining < 32 - bit ? remaining : 32 - bit;
        // A full word is a case of its own because shifting a 32-bit value by 32 is undefined; it
        // arises only when bit is 0.
        const UINT32 mask = (run == 32 ? 0xFFFFFFFFu : ((1u << run) - 1)) << bit;
        const UINT32 old = vadre_read_reg(hw, reg);
        const UINT32 now = set ? (old | mask) : (old & ~mask);
        // A word that already has the wanted bits is not written again.
        if (now != old) vadre_write_reg(hw, reg, now);
        remaining -= run;
        bit = 0;
        ++reg;
    }
    return 0;
}

void vadre_update_int_moderator_pf(vadre_hw *hw) {
    VADRE_ENTER();
    vadre_write_reg(hw, VADRE_INT_CTRL, 0);
    UINT32 vector = 255;
    // Searches downward for the highest vector whose MSI-X control word reads 0, that is, not
    // masked. If there is none, the loop ends at vector 0. Moderation is off meanwhile and is
    // turned on again at the end.
    for (; vector > 0; --vector) {
        if (vadre_read_reg(hw, VADRE_MSIX_VECTOR_CTRL + 4 * vector) == 0) break;
    }
    vadre_write_reg(hw, VADRE_ITR2_PF, vector);
    // With VFs present this head register belongs to the last VF's pool, see NextPoolLink, so the
    // PF must not overwrite it.
    if (hw->iov.num_vfs == 0) vadre_write_reg(hw, VADRE_ITR2, vector);
    vadre_write_reg(hw, VADRE_INT_CTRL, 0x400);
}

INT32 vadre_configure_dglort_map_pf(vadre_hw *hw, vadre_dglort_cfg *d) {
    VADRE_ENTER();
    // These limits also keep each value inside its bit field in the decoder word written below,
    // for example vsi_b up to 64 in seven bits and queue_b up to 255 in eight.
    if (d == nullptr || d->idx > 7 || d->rss_l > 7 || d->pc_l > 3 || d->vsi_l > 6 || d->vsi_b > 64 ||
        d->queue_l > 8 || d->queue_b > 255) {
        return VADRE_ERR_PARAM;
    }
    // Gives each group of queue_count consecutive queues its own source glort. With rss_l 2, pc_l
    // 1, vsi_l 1, queue_l 0 and queue_b 0, queues 0 to 7 get glort and queues 8 to 15 get glort +
    // 1. Queues past the last one are left out.
    const UINT32 queue_count = 1u << (d->rss_l + d->pc_l);
    const UINT32 vsi_count = 1u << (d->vsi_l + d->queue_l);
    for (UINT32 v = 0, q = d->queue_b; v < vsi_count; ++v) {
        for (UINT32 i = 0; i < queue_count && q < VADRE_MAX_QUEUES; ++i, ++q) {
            vadre_write_reg(hw, VADRE_QREG(VADRE_TX_SGLORT, q), d->glort + v);
            vadre_write_reg(hw, VADRE_QREG(VADRE_RX_SGLORT, q), d->glort + v);
        }
    }
    const UINT32 pc_count = 1u << d->pc_l;
    const UINT32 per_class = 1u << (d->rss_l + d->queue_l + d->vsi_l);
    // Traffic classes are interleaved, not stacked: in the same example class 0 takes the even
    // queues 0 to 14 and class 1 the odd queues 1 to 15. Only bits 7 to 9 of the control register
    // change, so owner and VLAN survive.
    for (UINT32 c = 0; c < pc_count; ++c) {
        for (UINT32 i = 0, q = d->queue_b + c; i < per_class && q < VADRE_MAX_QUEUES; ++i, q += pc_count) {
            const UINT32 reg = VADRE_QREG(VADRE_TXQCTL, q);
            vadre_write_reg(hw, reg, (vadre_read_reg(hw, reg) & ~(0x7u << 7)) | c << 7);
        }
    }
    vadre_write_reg(hw, VADRE_DGLORTDEC + d->idx,
                    d->queue_l | static_cast<UINT32>(d->vsi_l) << 4 | static_cast<UINT32>(d->vsi_b) << 7 |
                        static_cast<UINT32>(d->pc_l) << 14 | static_cast<UINT32>(d->queue_b) << 16 |
                        static_cast<UINT32>(d->rss_l) << 24 | static_cast<UINT32>(d->inner_rss != 0) << 27);
    // The shift may reach 32 or more: computed in 64 bits and kept to 32.
    const UINT32 shift = static_cast<UINT32>(d->queue_l) + d->vsi_l + d->shared_l;
    // The mask sits in the upper half and loses one low bit per shift step: a shift of 3 gives
    // 0xFFF80000, and from 16 on nothing is left. shared_l has no range check above, so the test
    // for 48 also keeps the shift count valid for a 64-bit value.
    const UINT32 mask = d->idx == 0 || shift >= 48 ? 0 : static_cast<UINT32>(0xFFFF0000ull << shift);
    vadre_write_reg(hw, VADRE_DGLORTMAP + d->idx, d->glort | mask);
    return 0;
}

namespace {
// Ties a statistics field to its register through a member pointer, so that one loop can serve all
// global counters.
struct GlobalCounter {
    vadre_hw_stat vadre_hw_stats::*stat;
    UINT32 reg;
};
// The position in this table is also the index into deltas in vadre_update_hw_stats_pf, whose
// array and loops are sized 8; a new row needs those changed too.
constexpr GlobalCounter kGlobalCounters[] = {
    {&vadre_hw_stats::timeout, 0x3800},   {&vadre_hw_stats::ur, 0x3801},
    {&vadre_hw_stats::ca, 0x3802},        {&vadre_hw_stats::um, 0x3803},
    {&vadre_hw_stats::xec, 0x3804},       {&vadre_hw_stats::vlan_drop, 0x3805},
    {&vadre_hw_stats::loopback_drop, 0x3806}, {&vadre_hw_stats::nodesc_drop, 0x3807},
};
}  // namespace

void vadre_update_hw_stats_pf(vadre_hw *hw, vadre_hw_stats *stats) {
    VADRE_ENTER();
    UINT32 id = vadre_read_reg(hw, VADRE_TXQCTL);
    UINT32 deltas[8] = {};
    // The counters are read between two reads of queue 0's owner id. If the id changed meanwhile,
    // the readings may mix two owners and are taken again, up to the pass limit; after that the
    // last set is used.
    for (UINT32 pass = 0; pass < VADRE_STABLE_READ_PASSES; ++pass) {
        for (size_t i = 0; i < 8; ++i) {
            deltas[i] = vadre_read_hw_stats_32b(hw, kGlobalCounters[i].reg, &(stats->*kGlobalCounters[i].stat));
        }
        const UINT32 again = vadre_read_reg(hw, VADRE_TXQCTL);
        const bool stable = (again & 0x7F) == (id & 0x7F);
        id = again;
        if (stable) break;
    }
    // The top bit makes a valid owner differ from the 0 that vadre_rebind_hw_stats_pf stores, even
    // when the id itself is 0.
    const UINT32 owner = (id & 0x7F) | 0x80000000u;
    // After a change of owner, or a rebind, the deltas only move the bases forward and are not
    // added to the counts. The owner is kept in the timeout counter alone, on behalf of all eight.
    const bool counts = stats->timeout.base_h == owner;
    for (size_t i = 0; i < 8; ++i) {
        vadre_hw_stat &stat = stats->*kGlobalCounters[i].stat;
        if (counts) stat.count += deltas[i];
        stat.base_l += deltas[i];
    }
    stats->timeout.base_h = owner;
    vadre_update_hw_stats_q(hw, stats->q, 0, hw->mac.max_queues);
}

// Clears the stored owner and then updates at once, so that this update takes new bases without
// counting. The global totals gathered so far are kept.
void vadre_rebind_hw_stats_pf(vadre_hw *hw, vadre_hw_stats *stats) {
    for (const GlobalCounter &counter : kGlobalCounters) (stats->*counter.stat).base_h = 0;
    vadre_unbind_hw_stats_q(stats->q, 0, hw->mac.max_queues);
    vadre_update_hw_stats_pf(hw, stats);
}

INT32 vadre_get_host_state_pf(vadre_hw *hw, BOOLEAN *switch_ready) {
    VADRE_ENTER();
    // Returns success without touching *switch_ready, so the caller must set it to a known value
    // beforehand.
    if ((vadre_read_reg(hw, VADRE_DMA_CTRL2) & VADRE_DMA_CTRL2_SWITCH_READY) == 0) return 0;
    return vadre_get_host_state_generic(hw, switch_ready);
}

// ---- Messages to the switch manager and its handlers -------------------------------------------------------

BOOLEAN vadre_glort_valid_pf(vadre_hw *hw, UINT16 glort) {
    // The upper half of dglort_map is the mask, the lower half the value to match. With
    // 0xFF007000, glort 0x7040 passes and 0x7105 fails.
    return (glort & (hw->mac.dglort_map >> 16)) == (hw->mac.dglort_map & 0xFFFF) ? TRUE : FALSE;
}

INT32 vadre_update_xcast_mode_pf(vadre_hw *hw, UINT16 glort, UINT8 mode) {
    VADRE_ENTER();
    if (mode >= 4 || !vadre_glort_valid_pf(hw, glort)) return VADRE_ERR_PARAM;
    UINT32 msg[kSmMsgDwords] = {};
    vadre_tlv_msg_init(msg, VADRE_PF_MSG_ID_XCAST_MODES);
    vadre_tlv_attr_put_value(msg, 2, static_cast<UINT32>(mode) << 16 | glort, 4);
    return SendSm(hw, msg);
}

INT32 vadre_update_lport_state_pf(vadre_hw *hw, UINT16 glort, UINT16 count, BOOLEAN enable) {
    VADRE_ENTER();
    // An empty range succeeds without a message, even if the glort is not valid.
    if (count == 0) return 0;
    if (!vadre_glort_valid_pf(hw, glort)) return VADRE_ERR_PARAM;
    // Before a port is deleted its mode is set to 3; if that message cannot be queued, the delete
    // is not sent either.
    if (!enable) {
        const INT32 err = vadre_update_xcast_mode_pf(hw, glort, 3);
        if (err != 0) return err;
    }
    UINT32 msg[kSmMsgDwords] = {};
    vadre_tlv_msg_init(msg, enable ? VADRE_PF_MSG_ID_LPORT_CREATE : VADRE_PF_MSG_ID_LPORT_DELETE);
    vadre_tlv_attr_put_value(msg, 12, static_cast<UINT32>(count) << 16 | glort, 4);
    return SendSm(hw, msg);
}

// The common path of the unicast and multicast updates, which check the kind of address first. For
// 00:DE:AD:BE:EF:FF, mac_upper is 0x00DE and mac_lower 0xADBEEFFF. Bit 15 of vid is dropped; the
// direction travels in action, 0 to add and 1 to remove.
INT32 vadre_update_xc_addr_pf(vadre_hw *hw, UINT16 glort, const UINT8 *mac, UINT16 vid, BOOLEAN add, UINT8 flags) {
    VADRE_ENTER();
    if (mac == nullptr || !vadre_glort_valid_pf(hw, glort) || (vid & 0x7FFF) > 4095) return VADRE_ERR_PARAM;
    vadre_mac_update update{};
    update.mac_lower = static_cast<UINT32>(mac[2]) << 24 | mac[3] << 16 | mac[4] << 8 | mac[5];
    update.mac_upper = static_cast<UINT16>(mac[0] << 8 | mac[1]);
    update.vlan = vid & 0x7FFF;
    update.glort = glort;
    update.flags = flags;
    update.action = add ? 0 : 1;
    UINT32 msg[kSmMsgDwords] = {};
    vadre_tlv_msg_init(msg, VADRE_PF_MSG_ID_UPDATE_MAC_FWD_RULE);
    vadre_tlv_attr_put_le_struct(msg, 3, &update, sizeof update);
    return SendSm(hw, msg);
}

INT32 vadre_update_uc_addr_pf(vadre_hw *hw, UINT16 glort, const UINT8 *mac, UINT16 vid, BOOLEAN add, UINT8 flags) {
    // Null is tested here as well as in the shared routine, because the address helpers are handed
    // the pointer first.
    if (mac == nullptr || vadre_is_multicast(mac) || vadre_is_zero(mac)) return VADRE_ERR_PARAM;
    return vadre_update_xc_addr_pf(hw, glort, mac, vid, add, flags);
}

INT32 vadre_update_mc_addr_pf(vadre_hw *hw, UINT16 glort, const UINT8 *mac, UINT16 vid, BOOLEAN add) {
    if (mac == nullptr || !vadre_is_multicast(mac)) return VADRE_ERR_PARAM;
    return vadre_update_xc_addr_pf(hw, glort, mac, vid, add, 0);
}

INT32 vadre_request_lport_map_pf(vadre_hw *hw) {
    VADRE_ENTER();
    // On an FPGA whose read index is still 1, the reply is written into the mailbox memory by the
    // driver itself: three words (message header, attribute header, value) go into the slots after
    // the index register. The index moves from 1 to 4 only once they are in place. The ordinary
    // request is still sent afterwards.
    if (hw->fpga && (vadre_read_reg(hw, VADRE_SM_MBMEM_READ) & 0xFFF) == 1) {
        UINT32 answer[3] = {};
        vadre_tlv_msg_init(answer, VADRE_PF_MSG_ID_LPORT_MAP);
        vadre_tlv_attr_put_value(answer, 1, 0xFF007000, 4);
        for (UINT32 i = 0; i < 3; ++i) vadre_write_reg(hw, VADRE_SM_MBMEM_READ + 1 + i, answer[i]);
        vadre_write_reg(hw, VADRE_SM_MBMEM_READ, vadre_read_reg(hw, VADRE_SM_MBMEM_READ) + 3);
    }
    UINT32 msg[kSmMsgDwords] = {};
    vadre_tlv_msg_init(msg, VADRE_PF_MSG_ID_LPORT_MAP);
    return SendSm(hw, msg);
}

INT32 vadre_msg_lport_map_pf(vadre_hw *hw, UINT32 **results, vadre_mbx_info *) {
    VADRE_ENTER();
    UINT32 map = 0;
    const INT32 err = vadre_tlv_attr_get_value(results[1], &map, 4);
    if (err != 0) return err;
    const UINT32 mask = map >> 16, glort = map & 0xFFFF;
    // The mask is a run of ones reaching bit 31 of the value (bit 15 of the mask).
    const UINT32 inverted = (~mask) & 0xFFFF;
    // Refuses an empty mask, glort bits outside the mask, and a mask with holes. Adding 1 to a
    // solid run of low ones clears it: mask 0xFF00 gives 0x00FF & 0x0100 = 0, while 0xF0F0 gives
    // 0x0F0F & 0x0F10 = 0x0F00 and fails.
    if (map <= 0xFFFF || (glort & ~mask) != 0 || (inverted & (inverted + 1)) != 0) return VADRE_ERR_PARAM;
    hw->mac.dglort_map = map;
    return 0;
}

INT32 vadre_msg_update_pvid_pf(vadre_hw *hw, UINT32 **results, vadre_mbx_info *) {
    VADRE_ENTER();
    UINT32 value = 0;
    const INT32 err = vadre_tlv_attr_get_value(results[13], &value, 4);
    if (err != 0) return err;
    // The low half names the port, the high half the VLAN; the upper limit keeps the id at 4095 or
    // below.
    if (!vadre_glort_valid_pf(hw, static_cast<UINT16>(value)) || value >= 0x10000000) return VADRE_ERR_PARAM;
    // Only the stored value changes. Queues take it up when their control registers are next
    // written from it, as in vadre_init_hw_pf or vadre_iov_assign_resources_pf.
    hw->mac.default_vid = static_cast<UINT16>(value >> 16);
    return 0;
}

void vadre_record_global_table_data(const vadre_global_table_data *from, vadre_swapi_table_info *to) {
    to->used = from->used;
    to->avail = from->avail;
}

INT32 vadre_msg_err_pf(vadre_hw *hw, UINT32 **results, vadre_mbx_info *) {
    VADRE_ENTER();
    vadre_swapi_error report{};
    // Decoded into a local first, so a malformed report leaves hw->swapi unchanged.
    const INT32 err = vadre_tlv_attr_get_le_struct(results[0], &report, sizeof report);
    if (err != 0) return err;
    hw->swapi.status = report.status;
    vadre_record_global_table_data(&report.mac, &hw->swapi.mac);
    vadre_record_global_table_data(&report.nexthop, &hw->swapi.nexthop);
    vadre_record_global_table_data(&report.ffu, &hw->swapi.ffu);
    return 0;
}

// ---- Virtual-function resources ----------------------------------------------------------------------------

UINT16 vadre_queues_per_pool(vadre_hw *hw) {
    const UINT16 pools = hw->iov.num_pools;
    // The size shrinks as the pools grow, so that all pools together need at most 128 queues: 64 x
    // 2, 32 x 4, 16 x 8 or 8 x 16.
    return pools > 32 ? 2 : pools > 16 ? 4 : pools >= 9 ? 8 : 16;
}
UINT16 vadre_vectors_per_pool(vadre_hw *hw) {
    const UINT16 pools = hw->iov.num_pools;
    // Pools times vectors stays within 512, so VF vectors lie in 256 to 767, the range
    // vadre_iov_assign_resources_pf links.
    return pools > 32 ? 8 : pools > 16 ? 16 : 32;
}
// VF queues are packed against the top of 256 queues, so the first index moves with num_vfs. With
// 4 VFs in 4 pools of 16, VF 0 starts at 192 and VF 3 at 240. vf_idx must be below num_vfs.
UINT16 vadre_vf_queue_index(vadre_hw *hw, UINT16 vf_idx) {
    return static_cast<UINT16>(256 + vadre_queues_per_pool(hw) * (vf_idx - hw->iov.num_vfs));
}
UINT16 vadre_vf_vector_index(vadre_hw *hw, UINT16 vf_idx) {
    return static_cast<UINT16>(256 + vf_idx * vadre_vectors_per_pool(hw));
}
namespace {
// Queue-map slots per VF: 8 VFs of 256 and 64 VFs of 32 both fill 2048 slots.
UINT32 Stride(vadre_hw *hw) { return hw->iov.num_vfs <= 8 ? 256 : 32; }
// The VF's queue-map slots: its queues in order, the rest up to `slots` its first queue.
void MapVfQueues(vadre_hw *hw, UINT16 vf_idx, UINT32 slots) {
    const UINT32 first = vadre_vf_queue_index(hw, vf_idx), qpp = vadre_queues_per_pool(hw);
    for (UINT32 s = 0; s < slots; ++s) {
        // Surplus slots repeat the first queue, so no slot in the VF's window leads to a queue of
        // another function.
        const UINT32 q = s < qpp ? first + s : first;
        vadre_write_reg(hw, VADRE_TQMAP + Stride(hw) * vf_idx + s, q);
        vadre_write_reg(hw, VADRE_RQMAP + Stride(hw) * vf_idx + s, q);
    }
}
// The link register that follows VF `vf_idx`'s vector pool.
UINT32 NextPoolLink(vadre_hw *hw, UINT16 vf_idx) {
    // The interrupt chain runs downward, so the entry that leads into this pool is the first
    // vector of the next VF's pool, or the head register for the last VF.
    return vf_idx + 1u == hw->iov.num_vfs ? VADRE_ITR2 : VADRE_ITR2 + 2u * vadre_vf_vector_index(hw, vf_idx + 1);
}
// The VF number appears twice, in bits 0 to 5 and from bit 10, with the VLAN from bit 16: VF 3
// with VLAN 5 gives 0x50C43. The vlan passed in must already be free of flag bits.
UINT32 QueueControl(UINT32 vf_idx, UINT32 vlan) { return vf_idx | 0x40 | vf_idx << 10 | vlan << 16; }
}  // namespace

INT32 vadre_iov_assign_resources_pf(vadre_hw *hw, UINT16 num_vfs, UINT16 num_pools) {
    VADRE_ENTER();
    if (num_pools > 64 || num_pools < num_vfs || num_vfs > hw->iov.total_vfs) return VADRE_ERR_PARAM;
    // Stored before anything else because the queue, vector and stride helpers below all compute
    // from these two counts.
    hw->iov.num_vfs = num_vfs;
    hw->iov.num_pools = num_pools;
    for (UINT32 i = 0; i < num_vfs; ++i) {
        vadre_write_reg(hw, VADRE_TC_MAXCREDIT + i, 0);
        vadre_write_reg(hw, VADRE_TC_RATE + i, 0);
        vadre_write_reg(hw, VADRE_TC_CREDIT + i, 0x1FFFFF);
    }
    for (UINT32 i = 0; i < 16u * num_vfs; ++i) vadre_write_reg(hw, VADRE_PF_MBMEM + i, 0);
    vadre_write_reg(hw, VADRE_PFVFLRE, 0xFFFFFFFF);
    vadre_write_reg(hw, VADRE_PFVFLRE + 1, 0xFFFFFFFF);
    // Queues between the PF's own and the first VF's are given the PF's idle settings; without VFs
    // that is every queue above the PF's.
    const UINT32 first_vf_queue = num_vfs != 0 ? vadre_vf_queue_index(hw, 0) : VADRE_MAX_QUEUES;
    for (UINT32 q = VADRE_MAX_QUEUES_PF; q < first_vf_queue; ++q) {
        vadre_write_reg(hw, VADRE_QREG(VADRE_TXDCTL, q), 0);
        vadre_write_reg(hw, VADRE_QREG(VADRE_TXQCTL, q), static_cast<UINT32>(hw->mac.default_vid) << 16 | 0x1000003F);
        vadre_write_reg(hw, VADRE_QREG(VADRE_RXCTL, q), 0xFC);
    }
    if (num_vfs != 0) {
        const UINT32 vpp = vadre_vectors_per_pool(hw);
        // The first vector of a pool links to the first of the pool before, the others to their
        // neighbour: with 32 per pool, entry 288 holds 256 and entry 289 holds 288. The chain thus
        // visits one vector per VF until vadre_iov_assign_int_moderator_pf raises a link.
        for (UINT32 v = 257; v < 768; ++v) vadre_write_reg(hw, VADRE_ITR2 + 2 * v, v % vpp == 0 ? v - vpp : v - 1);
        vadre_write_reg(hw, VADRE_ITR2, vadre_vf_vector_index(hw, static_cast<UINT16>(num_vfs - 1)));
    }
    const UINT32 qpp = vadre_queues_per_pool(hw);
    for (UINT16 j = 0; j < num_vfs; ++j) {
        const UINT32 first = vadre_vf_queue_index(hw, j);
        for (UINT32 q = first; q < first + qpp; ++q) {
            vadre_write_reg(hw, VADRE_QREG(VADRE_TXDCTL, q), 0);
            vadre_write_reg(hw, VADRE_QREG(VADRE_TXQCTL, q), QueueControl(j, hw->mac.default_vid));
            vadre_write_reg(hw, VADRE_QREG(VADRE_RXQCTL, q), 0x201);
            vadre_write_reg(hw, VADRE_QREG(VADRE_RXCTL, q), 0x100 | static_cast<UINT32>(j) << 2);
        }
        MapVfQueues(hw, j, Stride(hw));
    }
    // Slots beyond the last VF's window are cleared, so nothing remains there from an earlier,
    // larger assignment.
    for (UINT32 n = num_vfs * Stride(hw); n < VADRE_QMAP_ENTRIES; ++n) {
        vadre_write_reg(hw, VADRE_TQMAP + n, 0);
        vadre_write_reg(hw, VADRE_RQMAP + n, 0);
    }
    return 0;
}

INT32 vadre_iov_configure_tc_pf(vadre_hw *hw, UINT16 vf_idx, int rate) {
    VADRE_ENTER();
    if (vf_idx >= hw->iov.num_vfs) return VADRE_ERR_PARAM;
    UINT32 interval = hw->bus.speed == vadre_bus_speed_2500 ? 0x20000 : hw->bus.speed == vadre_bus_speed_5000 ? 0x40000 : 0x80000;
    UINT32 limit = 0xFFFF;
    // Rate 0 means no limit and keeps 0xFFFF. Otherwise 1000 becomes 1024 per doubled interval,
    // while 10000 becomes 10240 and is halved to 5120 per single interval. The halving keeps the
    // largest rate, 100000, at 51200, and so clear of the interval bits.
    if (rate != 0) {
        if (rate < 1 || rate > 100000) return VADRE_ERR_PARAM;
        limit = static_cast<UINT32>(rate) * 128 / 125;
        if (rate >= 4000) {
            limit /= 2;
        } else {
            interval *= 2;
            if (hw->fpga) limit *= 5;
        }
    }
    vadre_write_reg(hw, VADRE_TC_RATE + vf_idx, limit | interval);
    vadre_write_reg(hw, VADRE_TC_MAXCREDIT + vf_idx, 0x10000);
    vadre_write_reg(hw, VADRE_TC_CREDIT + vf_idx, 0x10000);
    return 0;
}

INT32 vadre_iov_assign_int_moderator_pf(vadre_hw *hw, UINT16 vf_idx) {
    VADRE_ENTER();
    if (vf_idx >= hw->iov.num_vfs) return VADRE_ERR_PARAM;
    const UINT32 first = vadre_vf_vector_index(hw, vf_idx);
    // Finds the highest unmasked vector of the pool, settling for the first one if the rest are
    // masked, and makes the following pool's link enter there.
    UINT32 vector = first + vadre_vectors_per_pool(hw) - 1;
    for (; vector > first; --vector) {
        if (vadre_read_reg(hw, VADRE_MSIX_VECTOR_CTRL + 4 * vector) == 0) break;
    }
    vadre_write_reg(hw, NextPoolLink(hw, vf_idx), vector);
    return 0;
}

INT32 vadre_iov_assign_default_mac_vlan_pf(vadre_hw *hw, vadre_vf_info *vf) {
    VADRE_ENTER();
    if (vf == nullptr || vf->vf_idx >= hw->iov.num_vfs) return VADRE_ERR_PARAM;
    const UINT32 first = vadre_vf_queue_index(hw, vf->vf_idx);
    const UINT32 slot = Stride(hw) * vf->vf_idx;
    // The VF's first map slot is taken away and the queue disabled before its registers are reused
    // to hand over the address; the slot comes back at the end.
    vadre_write_reg(hw, VADRE_TQMAP + slot, 0);
    vadre_write_reg(hw, VADRE_QREG(VADRE_TXDCTL, first), 0);
    // The 0x8000 flag tells a VLAN imposed by the PF from the switch's default. It goes into the
    // message only; the mask in the loop below strips it, so 0x8005 ends up as VLAN 5 in the queue
    // control.
    const UINT16 vlan = vf->pf_vid != 0 ? static_cast<UINT16>(vf->pf_vid | 0x8000) : vf->sw_vid;
    UINT32 msg[kSmMsgDwords] = {};
    vadre_tlv_msg_init(msg, VADRE_VF_MSG_ID_MAC_VLAN);
    vadre_tlv_attr_put_mac_vlan(msg, 3, vf->mac, vlan);
    (void)SendVf(hw, vf, msg);
    INT32 result = VADRE_ERR_DMA_PENDING;
    // Up to 11 reads at 100 microseconds each, roughly 1.1 ms, for the queue to stop.
    for (int i = 0; i < 11; ++i) {
        if ((vadre_read_reg(hw, VADRE_QREG(VADRE_TXDCTL, first)) & VADRE_TXDCTL_ENABLE) == 0) {
            result = 0;
            break;
        }
        vadre_usec_delay(100);
    }
    // The address is parked only in a stopped queue. On a timeout the VLAN and the map slot are
    // still restored, and the caller receives the pending error.
    if (result == 0) vadre_park_mac(hw, first, vf->mac);
    for (UINT32 q = first; q < first + vadre_queues_per_pool(hw); ++q) {
        vadre_write_reg(hw, VADRE_QREG(VADRE_TXQCTL, q), QueueControl(vf->vf_idx, 0) | ((static_cast<UINT32>(vlan) << 16) & 0x0FFF0000));
    }
    vadre_write_reg(hw, VADRE_TQMAP + slot, first);
    return result;
}

INT32 vadre_iov_reset_resources_pf(vadre_hw *hw, vadre_vf_info *vf) {
    VADRE_ENTER();
    if (vf == nullptr || vf->vf_idx >= hw->iov.num_vfs) return VADRE_ERR_PARAM;
    const UINT16 idx = vf->vf_idx;
    // One bit per VF over two words: VF 37 is bit 5 of the second.
    vadre_write_reg(hw, VADRE_PFVFLRE + idx / 32u, 1u << (idx % 32));
    vf->mbx.timeout = 0;
    if (vf->mbx.ops.disconnect != nullptr) vf->mbx.ops.disconnect(hw, &vf->mbx);
    // The VF's window is closed before its queues are touched and mapped again as the very last
    // step, when everything behind it is in its initial state.
    for (UINT32 s = 0; s < Stride(hw); ++s) {
        vadre_write_reg(hw, VADRE_TQMAP + Stride(hw) * idx + s, 0);
        vadre_write_reg(hw, VADRE_RQMAP + Stride(hw) * idx + s, 0);
    }
    const UINT32 first = vadre_vf_queue_index(hw, idx), qpp = vadre_queues_per_pool(hw);
    const UINT32 vlan = vf->pf_vid != 0 ? vf->pf_vid : vf->sw_vid;
    for (UINT32 q = first; q < first + qpp; ++q) {
        vadre_write_reg(hw, VADRE_QREG(VADRE_TXDCTL, q), 0);
        vadre_write_reg(hw, VADRE_QREG(VADRE_TXQCTL, q), QueueControl(idx, vlan));
        vadre_write_reg(hw, VADRE_QREG(VADRE_RXQCTL, q), 0x201);
        vadre_write_reg(hw, VADRE_QREG(VADRE_RXCTL, q), 0x100 | static_cast<UINT32>(idx) << 2);
    }
    vadre_write_reg(hw, VADRE_TC_MAXCREDIT + idx, 0);
    vadre_write_reg(hw, VADRE_TC_RATE + idx, 0);
    vadre_write_reg(hw, VADRE_TC_CREDIT + idx, 0x1FFFFF);
    // The link into the preceding pool is held at the start of this VF's vectors, so it is set
    // again from its owner's side: the PF for VF 0, otherwise the VF before.
    if (idx == 0) {
        if (hw->mac.ops.update_int_moderator != nullptr) hw->mac.ops.update_int_moderator(hw);
    } else {
        vadre_iov_assign_int_moderator_pf(hw, static_cast<UINT16>(idx - 1));
    }
    const UINT32 vector = vadre_vf_vector_index(hw, idx);
    // The next pool's link returns to this pool's first vector, which bypasses the rest; the loop
    // then rebuilds the links inside the pool.
    vadre_write_reg(hw, NextPoolLink(hw, idx), vector);
    for (UINT32 v = vector + 1; v < vector + vadre_vectors_per_pool(hw); ++v) vadre_write_reg(hw, VADRE_ITR2 + 2 * v, v - 1);
    for (UINT32 i = 0; i < 16; ++i) vadre_write_reg(hw, VADRE_PF_MBMEM + 16u * idx + i, 0);
    // The VLAN, RSS and key tables are indexed by the VF's VSI, not by its VF number as the
    // mailbox memory is.
    for (UINT32 i = 0; i < 128; ++i) vadre_write_reg(hw, VADRE_VLAN_TABLE + 128u * vf->vsi + i, 0);
    for (UINT32 i = 0; i < 32; ++i) vadre_write_reg(hw, VADRE_RETA + 32u * vf->vsi + i, 0);
    for (UINT32 i = 0; i < 10; ++i) vadre_write_reg(hw, VADRE_RSSRK + 16u * vf->vsi + i, 0);
    vadre_write_reg(hw, VADRE_MRQC + vf->vsi, 0);
    for (UINT32 q = first; q < first + qpp; ++q) vadre_park_mac(hw, q, vf->mac);
    MapVfQueues(hw, idx, Stride(hw));
    return 0;
}

INT32 vadre_iov_set_lport_pf(vadre_hw *hw, vadre_vf_info *vf, UINT16 lport_idx, UINT8 flags) {
    VADRE_ENTER();
    // The port number is an offset from the base in the map: with 0xFF007000, port 0x40 gives
    // glort 0x7040, while 0x100 gives 0x7100 and is refused.
    const UINT16 glort = static_cast<UINT16>((hw->mac.dglort_map & 0xFFFF) + lport_idx);
    if (!vadre_glort_valid_pf(hw, glort)) return VADRE_ERR_PARAM;
    vf->glort = glort;
    // The low four bits of vf_flags are the modes the VF may use, bit n for mode n; the high four
    // are the mode now active, 0x10 shifted by the mode. Setting 0x08 makes mode 3 available to
    // any VF with a port, and vadre_iov_msg_lport_state_pf takes it as the sign that a port was
    // assigned.
    vf->vf_flags = static_cast<UINT8>(flags | 0x08);
    return 0;
}

void vadre_iov_reset_lport_pf(vadre_hw *hw, vadre_vf_info *vf) {
    VADRE_ENTER();
    // A value of 0x10 or more means a mode is active, so the port is deleted and the VF is told
    // with a bare state message. Send failures are ignored: the port is forgotten either way, and
    // later requests are refused until vadre_iov_set_lport_pf runs again.
    if (vf->vf_flags >= 0x10) {
        (void)vadre_update_lport_state_pf(hw, vf->glort, 1, FALSE);
        UINT32 msg[2] = {};
        vadre_tlv_msg_init(msg, VADRE_VF_MSG_ID_LPORT_STATE);
        (void)SendVf(hw, vf, msg);
    }
    vf->vf_flags = 0;
    vf->glort = 0;
}

void vadre_iov_update_stats_pf(vadre_hw *hw, vadre_hw_stats_q *q, UINT16 vf_idx) {
    vadre_update_hw_stats_q(hw, q, vadre_vf_queue_index(hw, vf_idx), vadre_queues_per_pool(hw));
}

INT32 vadre_iov_select_vid(vadre_vf_info *vf, UINT16 vid) {
    // A VLAN set by the PF is binding. With pf_vid 10, requests for 0 or 10 yield 10 and 20 is
    // refused; with pf_vid 0 and sw_vid 7, 0 yields 7 and 20 stays 20. Callers tell an error by
    // its negative sign.
    if (vid != 0) return vf->pf_vid != 0 && vf->pf_vid != vid ? VADRE_ERR_PARAM : vid;
    return vf->pf_vid != 0 ? vf->pf_vid : vf->sw_vid;
}

UINT8 vadre_iov_supported_xcast_mode_pf(vadre_vf_info *vf, UINT8 mode) {
    // Each row lists the fallbacks for a requested mode in order of preference, padded with 4 for
    // "none". With modes 1 and 3 allowed, a request for mode 2 tries 2 and 0 and settles on 1.
    static constexpr UINT8 kOrder[4][4] = {{0, 1, 3, 4}, {1, 3, 4, 4}, {2, 0, 1, 3}, {3, 4, 4, 4}};
    if (mode > 3) return 4;
    for (UINT8 candidate : kOrder[mode]) {
        if (candidate < 4 && (vf->vf_flags & (1u << candidate)) != 0) return candidate;
    }
    return 4;
}

INT32 vadre_iov_msg_msix_pf(vadre_hw *hw, UINT32 **, vadre_mbx_info *mbx) {
    VADRE_ENTER();
    // The handlers receive only the mailbox and cast it to its VF, so mbx must stay the first
    // member of vadre_vf_info.
    return hw->iov.ops.assign_int_moderator(hw, reinterpret_cast<vadre_vf_info *>(mbx)->vf_idx);
}

INT32 vadre_iov_msg_mac_vlan_pf(vadre_hw *hw, UINT32 **results, vadre_mbx_info *mbx) {
    VADRE_ENTER();
    auto *vf = reinterpret_cast<vadre_vf_info *>(mbx);
    if (vf->vf_flags < 0x10) return VADRE_ERR_PARAM;
    // The three attributes are handled in turn: VLAN, unicast address, multicast address. An error
    // ends the request, but what earlier attributes changed stays in force.
    if (results[0] != nullptr) {
        UINT32 request = 0;
        INT32 err = vadre_tlv_attr_get_value(results[0], &request, 4);
        if (err != 0) return err;
        const BOOLEAN set = (request & 0x8000) == 0 ? TRUE : FALSE;
        UINT32 vid = request & ~0x8000u;
        // A value below 0x10000 is a single id and goes through the VLAN choice. Anything larger
        // is a run of ids, which is allowed only when the PF has imposed no VLAN.
        if (vid < 0x10000) {
            const INT32 selected = vadre_iov_select_vid(vf, static_cast<UINT16>(vid));
            if (selected < 0) return selected;
            vid = static_cast<UINT32>(selected);
        } else if (vf->pf_vid != 0) {
            return VADRE_ERR_PARAM;
        }
        err = hw->mac.ops.update_vlan(hw, vid, vf->vsi, set);
        if (err != 0) return err;
    }
    if (results[2] != nullptr) {
        UINT8 mac[6] = {};
        UINT16 vlan = 0;
        INT32 err = vadre_tlv_attr_get_mac_vlan(results[2], mac, &vlan);
        if (err != 0) return err;
        // Once the VF has been given a usable address, it can add or remove only that one.
        if (!vadre_is_zero(vf->mac) && !vadre_is_multicast(vf->mac) && std::memcmp(vf->mac, mac, 6) != 0) return VADRE_ERR_PARAM;
        const BOOLEAN add = (vlan & 0x8000) == 0 ? TRUE : FALSE;
        const INT32 selected = vadre_iov_select_vid(vf, vlan & 0x7FFF);
        if (selected < 0) return selected;
        err = hw->mac.ops.update_uc_addr(hw, vf->glort, mac, static_cast<UINT16>(selected), add, 0);
        if (err != 0) return err;
    }
    if (results[4] != nullptr) {
        // Multicast filters need mode 0, 1 or 2 active; mode 3 alone (0x80) is not enough.
        if ((vf->vf_flags & 0x70) == 0) return VADRE_ERR_PARAM;
        UINT8 mac[6] = {};
        UINT16 vlan = 0;
        const INT32 err = vadre_tlv_attr_get_mac_vlan(results[4], mac, &vlan);
        if (err != 0) return err;
        const BOOLEAN add = (vlan & 0x8000) == 0 ? TRUE : FALSE;
        const INT32 selected = vadre_iov_select_vid(vf, vlan & 0x7FFF);
        if (selected < 0) return selected;
        return hw->mac.ops.update_mc_addr(hw, vf->glort, mac, static_cast<UINT16>(selected), add);
    }
    return 0;
}

INT32 vadre_iov_msg_lport_state_pf(vadre_hw *hw, UINT32 **results, vadre_mbx_info *mbx) {
    VADRE_ENTER();
    auto *vf = reinterpret_cast<vadre_vf_info *>(mbx);
    if ((vf->vf_flags & 0x08) == 0) return VADRE_ERR_PARAM;
    // Holds the new high half of vf_flags. It stays 0, which disables the port, when only the
    // first attribute is present.
    UINT8 active = 0;
    if (results[1] != nullptr) {
        UINT8 mode = 0;
        if (vadre_tlv_attr_get_value(results[1], &mode, 1) != 0) return VADRE_ERR_PARAM;
        mode = vadre_iov_supported_xcast_mode_pf(vf, mode);
        // The manager is told only if this mode is not active already. On the first enable the
        // mode message therefore goes out before the port is created.
        if (mode < 4 && (vf->vf_flags & (0x10u << mode)) == 0) {
            const INT32 err = vadre_update_xcast_mode_pf(hw, vf->glort, mode);
            if (err != 0) return err;
        }
        active = static_cast<UINT8>(mode < 4 ? 0x10u << mode : 0);
    } else if (results[0] == nullptr) {
        UINT32 ready[2] = {};
        vadre_tlv_msg_init(ready, VADRE_VF_MSG_ID_LPORT_STATE);
        vadre_tlv_attr_put_bool(ready, 2);
        if (vf->vf_flags >= 0x10) {
            const INT32 err = vadre_update_lport_state_pf(hw, vf->glort, 1, FALSE);
            if (err != 0) {
                hw->iov.ops.configure_tc(hw, vf->vf_idx, vf->rate);
                (void)SendVf(hw, vf, ready);
                return err;
            }
        }
        // Clearing the active bits here makes the comparison below see a change from off to on,
        // and so create the port again.
        vf->vf_flags &= 0x0F;
        hw->iov.ops.configure_tc(hw, vf->vf_idx, vf->rate);
        (void)SendVf(hw, vf, ready);
        active = 0x80;
    }
    // Create or delete is sent only when the port goes between off and on. Changing from mode 0 to
    // mode 1 (0x10 to 0x20) needs just the mode message above. The flags are updated last, so a
    // failed send leaves the recorded state as it was.
    if (((vf->vf_flags & 0xF0) != 0) != (active != 0)) {
        const INT32 err = vadre_update_lport_state_pf(hw, vf->glort, 1, active != 0 ? TRUE : FALSE);
        if (err != 0) return err;
    }
    vf->vf_flags = static_cast<UINT8>((vf->vf_flags & 0x0F) | active);
    return 0;
}
