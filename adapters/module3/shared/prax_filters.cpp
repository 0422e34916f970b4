// Receive filters of the generic MAC: address insertion, the unicast list with its overflow into unicast
// promiscuous mode, the multicast table and list, and the VLAN filter table with its pool filter.
#include "prax_api.h"
#include "prax_osdep.h"

namespace {

// Keeps the receive filter registers in step with counters and a shadow table held in hw. A
// unicast list update resets the used count, adds each address in turn and switches promiscuous
// mode only if the overflow state changed. Multicast addresses first become bits in the shadow,
// which is then copied to the registers. A VLAN change works out the new table word, then lets the
// pool filter update its slot and, through the shared delta, cancel the table write while other
// pools remain.
constexpr u32 PRAX_MPSAR_LO = 0xA600;
constexpr u32 PRAX_MPSAR_HI = 0xA604;
constexpr u32 PRAX_MCSTCTRL = 0x5090;
constexpr u32 PRAX_MCSTCTRL_MFE = 0x4;
constexpr u32 PRAX_MTA = 0x5200;
constexpr u32 PRAX_FCTRL = 0x5080;
constexpr u32 PRAX_FCTRL_UPE = 0x200;
constexpr u32 PRAX_VFTA = 0xA000;
constexpr u32 PRAX_VLVF = 0xF100;
constexpr u32 PRAX_VLVFB = 0xF200;
constexpr u32 PRAX_VT_CTL = 0x51B0;
constexpr u32 PRAX_VT_CTL_VT_ENABLE = 0x1;
constexpr u32 PRAX_VLVF_VIEN = 0x80000000;
constexpr u32 PRAX_RAH_AV = 0x80000000;
constexpr u32 PRAX_VLVF_ENTRIES = 64;

// The table lies in two register windows, and the second is indexed by the full entry number:
// entry 15 is at 0x5478, entry 16 at 0xA280.
u32 prax_ral(u32 n) { return n < 16 ? 0x5400 + 8 * n : 0xA200 + 8 * n; }
u32 prax_rah(u32 n) { return n < 16 ? 0x5404 + 8 * n : 0xA204 + 8 * n; }

}  // namespace

// ---- Receive addresses -----------------------------------------------------------------------------------------

s32 prax_insert_mac_addr_generic(struct prax_hw *hw, u8 *addr, u32 vmdq) {
    PRAX_DEBUGFUNC("prax_insert_mac_addr_generic");
    // The first address byte goes into the lowest bits: 02:00:00:11:22:33 gives low 0x11000002 and
    // high 0x3322.
    const u32 addr_low = static_cast<u32>(addr[0]) | static_cast<u32>(addr[1]) << 8 |
                         static_cast<u32>(addr[2]) << 16 | static_cast<u32>(addr[3]) << 24;
    const u32 addr_high = static_cast<u32>(addr[4]) | static_cast<u32>(addr[5]) << 8;
    // The scan never reads past the table, whatever the high-water mark says.
    const u32 scan_end =
        hw->mac.rar_highwater < hw->mac.num_rar_entries ? hw->mac.rar_highwater : hw->mac.num_rar_entries;
    u32 first_empty = 0xFFFFFFFF;
    u32 index = 0xFFFFFFFF;
    for (u32 rar = 0; rar < scan_end; ++rar) {
        const u32 rar_high = PRAX_READ_REG(hw, prax_rah(rar));
        // A register without its valid bit holds nothing, whatever its words say: it is free.
        if ((rar_high & PRAX_RAH_AV) == 0) {
            // Remembers the lowest gap but keeps scanning, because the address may still turn up
            // further on and must not be entered twice.
            if (first_empty == 0xFFFFFFFF) first_empty = rar;
            continue;
        }
        // Comparing the high word already read saves a second register read for most mismatches.
        if ((rar_high & 0xFFFF) != addr_high) continue;
        if (PRAX_READ_REG(hw, prax_ral(rar)) == addr_low) {
            index = rar;
            break;
        }
    }
    // A known address only gains the pool. A new one fills a gap if there is one and otherwise
    // extends the table, the one case that raises the high-water mark.
    if (index != 0xFFFFFFFF) {
        (void)prax_set_vmdq(hw, index, vmdq);
    } else if (first_empty != 0xFFFFFFFF) {
        index = first_empty;
        (void)prax_set_rar(hw, index, addr, vmdq, PRAX_RAH_AV);
    } else if (hw->mac.rar_highwater < hw->mac.num_rar_entries) {
        index = hw->mac.rar_highwater;
        (void)prax_set_rar(hw, index, addr, vmdq, PRAX_RAH_AV);
        ++hw->mac.rar_highwater;
    } else {
        PRAX_DEBUGOUT("%s: No space left in the receive address table\n");
        return PRAX_FAIL_BAD_ARGUMENT;
    }
    if (index == 0) (void)prax_clear_vmdq(hw, 0, 0);
    // Success returns the table index rather than PRAX_SUCCESS.
    return static_cast<s32>(index);
}

// Appends without looking for duplicates. When the table is full the address is not stored, only
// counted, and prax_update_uc_addr_list_generic answers the count with promiscuous mode.
void prax_add_uc_addr(struct prax_hw *hw, u8 *addr, u32 vmdq) {
    PRAX_DEBUGFUNC("prax_add_uc_addr");
    if (hw->addr_ctrl.rar_used_count < hw->mac.num_rar_entries) {
        const u32 rar = hw->addr_ctrl.rar_used_count;
        (void)prax_set_rar(hw, rar, addr, vmdq, PRAX_RAH_AV);
        PRAX_DEBUGOUT("%s: Added a secondary address to RAR[%d]\n", rar);
        ++hw->addr_ctrl.rar_used_count;
    } else {
        ++hw->addr_ctrl.overflow_promisc;
    }
    PRAX_DEBUGOUT("%s: prax_add_uc_addr Complete\n");
}

s32 prax_update_uc_addr_list_generic(struct prax_hw *hw, u8 *addr_list, u32 addr_count, prax_mc_addr_itr next) {
    PRAX_DEBUGFUNC("prax_update_uc_addr_list_generic");
    // Both old values are needed after the reset below: one to notice a change of mode, the other
    // to know how many entries to clear.
    const u32 old_promisc_setting = hw->addr_ctrl.overflow_promisc;
    const u32 uc_addr_in_use = hw->addr_ctrl.rar_used_count;
    // Counting restarts at 1, so entry 0 is neither cleared nor reused by the list.
    hw->addr_ctrl.rar_used_count = 1;
    hw->addr_ctrl.overflow_promisc = 0;
    PRAX_DEBUGOUT("%s: Clearing RAR[1-%d]\n", uc_addr_in_use);
    for (u32 i = 1; i < uc_addr_in_use && i < hw->mac.num_rar_entries; ++i) {
        PRAX_WRITE_REG(hw, prax_ral(i), 0);
        PRAX_WRITE_REG(hw, prax_rah(i), 0);
    }
    for (u32 i = 0; i < addr_count; ++i) {
        PRAX_DEBUGOUT("%s:  Adding the secondary addresses:\n");
        u32 vmdq = 0;
        // The iterator gets the address of the list pointer so that it can move it on, and it
        // reports the pool through vmdq.
        u8 *addr = next(hw, &addr_list, &vmdq);
        prax_add_uc_addr(hw, addr, vmdq);
    }
    // With 128 entries and 130 addresses, 127 are stored and the overflow count is 3. The control
    // register is written only on a change of state, and not at all while the user has asked for
    // promiscuous mode.
    if (hw->addr_ctrl.overflow_promisc) {
        if (!old_promisc_setting && !hw->addr_ctrl.user_set_promisc) {
            PRAX_DEBUGOUT("%s:  Entering address overflow promisc mode\n");
            PRAX_WRITE_REG(hw, PRAX_FCTRL, PRAX_READ_REG(hw, PRAX_FCTRL) | PRAX_FCTRL_UPE);
        }
    } else if (old_promisc_setting && !hw->addr_ctrl.user_set_promisc) {
        PRAX_DEBUGOUT("%s:  Leaving address overflow promisc mode\n");
        PRAX_WRITE_REG(hw, PRAX_FCTRL, PRAX_READ_REG(hw, PRAX_FCTRL) & ~PRAX_FCTRL_UPE);
    }
    PRAX_DEBUGOUT("%s: prax_update_uc_addr_list_generic Complete\n");
    return PRAX_SUCCESS;
}

// ---- Multicast ---------------------------------------------------------------------------------------------------

s32 prax_mta_vector(struct prax_hw *hw, u8 *mc_addr) {
    // Twelve bits are cut from the last two address bytes, and the filter type picks which twelve.
    // For type 0, bytes 0x30 and 0x12 give 0x3 | 0x120 = 0x123. The type must match the one
    // written to the control register.
    const u32 b4 = mc_addr[4], b5 = mc_addr[5];
    switch (hw->mac.mc_filter_type) {
    case 0:
        return static_cast<s32>(((b4 >> 4) | (b5 << 4)) & 0xFFF);
    case 1:
        return static_cast<s32>(((b4 >> 3) | (b5 << 5)) & 0xFFF);
    case 2:
        return static_cast<s32>(((b4 >> 2) | (b5 << 6)) & 0xFFF);
    case 3:
        return static_cast<s32>((b4 | (b5 << 8)) & 0xFFF);
    default:
        PRAX_DEBUGOUT("%s: MC filter type param set incorrectly\n");
        return 0;
    }
}

void prax_set_mta(struct prax_hw *hw, u8 *mc_addr) {
    PRAX_DEBUGFUNC("prax_set_mta");
    // Counts addresses, not distinct bits, so two that share a vector count twice. The other
    // functions only test it for zero.
    ++hw->addr_ctrl.mta_in_use;
    const u32 vector = static_cast<u32>(prax_mta_vector(hw, mc_addr));
    PRAX_DEBUGOUT("%s:  bit-vector = 0x%03X\n", vector);
    // The upper seven bits pick the word and the lower five the bit: 0x123 sets bit 3 of word 9.
    // Only the shadow changes here.
    hw->mac.mta_shadow[(vector >> 5) & 0x7F] |= 1u << (vector & 0x1F);
}

s32 prax_update_mc_addr_list_generic(struct prax_hw *hw, u8 *mc_addr_list, u32 mc_addr_count,
                                     prax_mc_addr_itr next, BOOLEAN clear) {
    PRAX_DEBUGFUNC("prax_update_mc_addr_list_generic");
    hw->addr_ctrl.num_mc_addrs = mc_addr_count;
    hw->addr_ctrl.mta_in_use = 0;
    // Without clear, bits from earlier lists stay in the shadow and the new addresses are added to
    // them.
    if (clear) {
        PRAX_DEBUGOUT("%s:  Clearing MTA\n");
        for (u32 &word : hw->mac.mta_shadow) word = 0;
    }
    for (u32 i = 0; i < mc_addr_count; ++i) {
        PRAX_DEBUGOUT("%s:  Adding the multicast addresses:\n");
        u32 vmdq = 0;
        prax_set_mta(hw, next(hw, &mc_addr_list, &vmdq));
    }
    // A 12-bit vector needs 4096 / 32 = 128 words, so a larger mcft_size must not carry the copy
    // beyond that.
    const u32 words = hw->mac.mcft_size < 128 ? hw->mac.mcft_size : 128;
    for (u32 i = 0; i < words; ++i) PRAX_WRITE_REG(hw, PRAX_MTA + 4 * i, hw->mac.mta_shadow[i]);
    // The control register is touched only when the list held addresses, and after the table has
    // been written.
    if (hw->addr_ctrl.mta_in_use > 0)
        PRAX_WRITE_REG(hw, PRAX_MCSTCTRL, PRAX_MCSTCTRL_MFE | static_cast<u32>(hw->mac.mc_filter_type));
    PRAX_DEBUGOUT("%s: prax_update_mc_addr_list_generic Complete\n");
    return PRAX_SUCCESS;
}

s32 prax_enable_mc_generic(struct prax_hw *hw) {
    if (hw->addr_ctrl.mta_in_use > 0)
        PRAX_WRITE_REG(hw, PRAX_MCSTCTRL, PRAX_MCSTCTRL_MFE | static_cast<u32>(hw->mac.mc_filter_type));
    return PRAX_SUCCESS;
}

s32 prax_disable_mc_generic(struct prax_hw *hw) {
    // Drops the enable bit but keeps the filter type. The count is left alone, so
    // prax_enable_mc_generic can switch the filter back on.
    if (hw->addr_ctrl.mta_in_use > 0) PRAX_WRITE_REG(hw, PRAX_MCSTCTRL, static_cast<u32>(hw->mac.mc_filter_type));
    return PRAX_SUCCESS;
}

// ---- VLAN filter and its pool filter -----------------------------------------------------------------------------

s32 prax_find_vlvf_slot(struct prax_hw *hw, u32 vlan, BOOLEAN vlvf_bypass) {
    // Slot 0 belongs to VLAN 0, which is why the search below stops at slot 1.
    if (vlan == 0) return 0;
    // With bypass the starting value is already a failure, so no empty slot is recorded and only
    // an exact match succeeds.
    s32 first_empty_slot = vlvf_bypass ? PRAX_FAIL_NO_ROOM : 0;
    const u32 wanted = vlan | PRAX_VLVF_VIEN;
    // Runs downwards, so the highest empty slot is chosen, but only after the whole table has been
    // searched for the VLAN itself.
    for (u32 slot = PRAX_VLVF_ENTRIES - 1; slot > 0; --slot) {
        const u32 bits = PRAX_READ_REG(hw, PRAX_VLVF + 4 * slot);
        if (bits == wanted) return static_cast<s32>(slot);
        if (first_empty_slot == 0 && bits == 0) first_empty_slot = static_cast<s32>(slot);
    }
    if (first_empty_slot == 0) first_empty_slot = PRAX_FAIL_NO_ROOM;
    if (first_empty_slot < 0 && !vlvf_bypass) PRAX_DEBUGOUT("%s: No space in VLVF.\n\n");
    return first_empty_slot;
}

s32 prax_set_vlvf_generic(struct prax_hw *hw, u32 vlan, u32 vind, BOOLEAN vlan_on, u32 *vfta_delta, u32 vfta,
                          BOOLEAN vlvf_bypass) {
    PRAX_DEBUGFUNC("prax_set_vlvf_generic");
    if (vlan > 4095 || vind > 63) return PRAX_FAIL_BAD_PARAMETER;
    // Without virtualisation there are no pools to track; the delta stays as it is and the caller
    // writes the table word.
    if ((PRAX_READ_REG(hw, PRAX_VT_CTL) & PRAX_VT_CTL_VT_ENABLE) == 0) return PRAX_SUCCESS;
    const s32 slot = prax_find_vlvf_slot(hw, vlan, vlvf_bypass);
    if (slot < 0) return slot;
    // Each slot has two 32-bit pool words: slot 3 and pool 40 use bit 8 of the register at 0xF200
    // + 24 + 4 = 0xF21C.
    const u32 bitmap_reg = PRAX_VLVFB + 8 * static_cast<u32>(slot) + 4 * (vind / 32);
    u32 bits = PRAX_READ_REG(hw, bitmap_reg);
    bits |= 1u << (vind % 32);
    if (!vlan_on) {
        // The bit was just set, so this XOR clears it whatever its earlier state.
        bits ^= 1u << (vind % 32);
        // The slot may go only when the word for the other 32 pools is empty too.
        const u32 other = PRAX_READ_REG(hw, PRAX_VLVFB + 8 * static_cast<u32>(slot) + 4 * (1 - vind / 32));
        if (bits == 0 && other == 0) {
            // The last pool left the VLAN: the table bit, the slot and its bitmap go.
            if (*vfta_delta) PRAX_WRITE_REG(hw, PRAX_VFTA + 4 * (vlan / 32), vfta);
            PRAX_WRITE_REG(hw, PRAX_VLVF + 4 * static_cast<u32>(slot), 0);
            PRAX_WRITE_REG(hw, bitmap_reg, 0);
            return PRAX_SUCCESS;
        }
        // Other pools still use the VLAN: its table bit stays.
        *vfta_delta = 0;
    }
    // The pool bitmap goes in before the slot is enabled, so a new slot does not become active
    // without its pool.
    PRAX_WRITE_REG(hw, bitmap_reg, bits);
    PRAX_WRITE_REG(hw, PRAX_VLVF + 4 * static_cast<u32>(slot), PRAX_VLVF_VIEN | vlan);
    return PRAX_SUCCESS;
}

s32 prax_set_vfta_generic(struct prax_hw *hw, u32 vlan, u32 vind, BOOLEAN vlan_on, BOOLEAN vlvf_bypass) {
    PRAX_DEBUGFUNC("prax_set_vfta_generic");
    if (vlan > 4095 || vind > 63) return PRAX_FAIL_BAD_PARAMETER;
    const u32 regidx = vlan / 32;
    const u32 vfta_bit = 1u << (vlan % 32);
    u32 vfta = PRAX_READ_REG(hw, PRAX_VFTA + 4 * regidx);
    // Non-zero only if the bit has to change. VLAN 100 is bit 4 of word 3, so adding it gives
    // 0x10, or 0 if it is already there; the XOR then flips just that bit.
    u32 vfta_delta = vfta_bit & (vlan_on ? ~vfta : vfta);
    vfta ^= vfta_delta;
    const s32 status = prax_set_vlvf_generic(hw, vlan, vind, vlan_on, &vfta_delta, vfta, vlvf_bypass);
    // With bypass a missing slot is tolerated and the table word is still updated.
    if (status != PRAX_SUCCESS && !vlvf_bypass) return status;
    // Tested again because the pool filter may have zeroed the delta to keep the VLAN for other
    // pools.
    if (vfta_delta) PRAX_WRITE_REG(hw, PRAX_VFTA + 4 * regidx, vfta);
    return PRAX_SUCCESS;
}
