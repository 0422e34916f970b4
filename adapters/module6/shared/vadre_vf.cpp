// The VF side of the switch-host-interface shared code: bring-up, stop and reset, the address the PF parked,
// requests to the PF and the handlers of the PF's messages.
#include <cstring>

#include "vadre_api.h"
#include "vekdebug.h"

namespace {
// A read that answers all ones is taken to mean that nothing stands behind the register;
// vadre_init_hw_vf finds the number of queues this way.
constexpr UINT32 kMissing = 0xFFFFFFFF;


// A request to the PF: the message `msg` queued on the VF's mailbox.
INT32 Send(vadre_hw *hw, const UINT32 *msg) { return hw->mbx.ops.enqueue_tx(hw, &hw->mbx, msg); }

// The message size of the VF's requests: header, one MAC/VLAN or value attribute.
constexpr UINT32 kRequestDwords = 4;
}  // namespace

// Parks `mac` in queue q's base address registers the way the VF reads it back.
void vadre_park_mac(vadre_hw *hw, UINT32 q, const UINT8 *mac) {
    // The low byte of `low` stays 0 and the top byte of `high` is 0xFF, the two marks
    // vadre_read_mac_addr_vf checks. 02:11:22:33:44:55 is parked as low 0x33445500 and high
    // 0xFF021122.
    UINT32 low = static_cast<UINT32>(mac[3]) << 24 | mac[4] << 16 | mac[5] << 8;
    UINT32 high = 0xFF000000u | mac[0] << 16 | mac[1] << 8 | mac[2];
    // Zeros carry no 0xFF mark, so a later read of the parked address answers
    // VADRE_ERR_INVALID_MAC_ADDR.
    if (vadre_is_multicast(mac) || vadre_is_zero(mac)) low = high = 0;
    vadre_write_reg(hw, VADRE_QREG(VADRE_TDBAL, q), low);
    vadre_write_reg(hw, VADRE_QREG(VADRE_RDBAL, q), low);
    vadre_write_reg(hw, VADRE_QREG(VADRE_TDBAH, q), high);
    vadre_write_reg(hw, VADRE_QREG(VADRE_RDBAH, q), high);
    // The scale is parked along with the address; vadre_init_hw_vf takes it back from bits 9 to
    // 11.
    vadre_write_reg(hw, VADRE_QREG(VADRE_TPH_TXCTRL, q), static_cast<UINT32>(hw->mac.itr_scale) << 9);
}

INT32 vadre_init_hw_vf(vadre_hw *hw) {
    VADRE_ENTER();
    const UINT32 q0 = vadre_read_reg(hw, VADRE_TQDLOC);
    if (vadre_read_reg(hw, VADRE_TXQCTL) == kMissing || vadre_read_reg(hw, VADRE_RXCTL) == kMissing) {
        hw->mac.max_queues = 0;
        return VADRE_ERR_NO_RESOURCES;
    }
    UINT16 n = 1;
    if (q0 != kMissing) {
        while (n < 16) {
            const UINT32 base = vadre_read_reg(hw, VADRE_QREG(VADRE_TQDLOC, n));
            // A queue that reads queue 0's location again is not a further queue. If queues 1 to 3
            // differ from q0 and queue 4 repeats it, n ends as 4.
            if (base == kMissing || base == q0) break;
            if (vadre_read_reg(hw, VADRE_QREG(VADRE_TXQCTL, n)) == kMissing ||
                vadre_read_reg(hw, VADRE_QREG(VADRE_RXCTL, n)) == kMissing) {
                break;
            }
            ++n;
        }
    }
    // max_queues is set only once the queues are disabled. On failure it is 0, so the loops over
    // the queues touch no register.
    const INT32 err = vadre_disable_queues_generic(hw, n);
    if (err != 0) {
        hw->mac.max_queues = 0;
        return err;
    }
    hw->mac.max_queues = n;
    hw->mac.default_vid = static_cast<UINT16>((vadre_read_reg(hw, VADRE_TXQCTL) >> 16) & 0xFFF);
    hw->mac.itr_scale = static_cast<UINT8>((vadre_read_reg(hw, VADRE_TPH_TXCTRL) >> 9) & 0x7);
    return 0;
}

INT32 vadre_stop_hw_vf(vadre_hw *hw) {
    VADRE_ENTER();
    const INT32 err = vadre_stop_hw_generic(hw);
    // Requests still pending do not keep the address from being parked, but the status is passed
    // on so that vadre_reset_hw_vf can count the case.
    if (err != 0 && err != VADRE_ERR_REQUESTS_PENDING) return err;
    for (UINT32 q = 0; q < hw->mac.max_queues; ++q) vadre_park_mac(hw, q, hw->mac.perm_addr);
    return err;
}

INT32 vadre_reset_hw_vf(vadre_hw *hw) {
    VADRE_ENTER();
    const INT32 err = vadre_stop_hw_vf(hw);
    if (err == VADRE_ERR_REQUESTS_PENDING) {
        hw->mac.reset_while_pending++;
    } else if (err != 0) {
        return err;
    }
    // Bit 3 of register 0 starts the reset. The flush pushes the write out before the delay
    // begins; a bit that still reads as set after it was cleared means failure, as does a read of
    // all ones.
    vadre_write_reg(hw, 0, 8);
    vadre_write_flush(hw);
    vadre_usec_delay(1000);
    vadre_write_reg(hw, 0, 0);
    return (vadre_read_reg(hw, 0) & 0x8) != 0 ? VADRE_ERR_RESET_FAILED : 0;
}

INT32 vadre_read_mac_addr_vf(vadre_hw *hw) {
    VADRE_ENTER();
    const UINT32 a = vadre_read_reg(hw, VADRE_TDBAL), b = vadre_read_reg(hw, VADRE_TDBAH);
    // Only the layout vadre_park_mac writes is accepted, and neither address field changes
    // otherwise.
    if ((a & 0xFF) != 0 || (b >> 24) != 0xFF) return VADRE_ERR_INVALID_MAC_ADDR;
    const UINT8 mac[6] = {static_cast<UINT8>(b >> 16), static_cast<UINT8>(b >> 8), static_cast<UINT8>(b),
                          static_cast<UINT8>(a >> 24), static_cast<UINT8>(a >> 16), static_cast<UINT8>(a >> 8)};
    std::memcpy(hw->mac.perm_addr, mac, 6);
    std::memcpy(hw->mac.addr, mac, 6);
    return 0;
}

BOOLEAN vadre_is_slot_appropriate_vf(vadre_hw *) { return TRUE; }

INT32 vadre_update_vlan_vf(vadre_hw *hw, UINT32 vid, UINT8 vsi, BOOLEAN set) {
    VADRE_ENTER();
    // The mask leaves two 12-bit fields, at bits 0 and 16. Bit 15 must come in clear because it
    // marks a removal below: removing VLAN 100 sends 0x8064.
    if (vsi != 0 || (vid & 0xF000F000u) != 0) return VADRE_ERR_PARAM;
    UINT32 msg[kRequestDwords] = {};
    vadre_tlv_msg_init(msg, VADRE_VF_MSG_ID_MAC_VLAN);
    vadre_tlv_attr_put_value(msg, 0, set ? vid : (vid | 0x8000), 4);
    return Send(hw, msg);
}

INT32 vadre_update_uc_addr_vf(vadre_hw *hw, UINT16, const UINT8 *mac, UINT16 vid, BOOLEAN add, UINT8) {
    VADRE_ENTER();
    if (mac == nullptr || vid >= 4096 || vadre_is_multicast(mac) || vadre_is_zero(mac)) return VADRE_ERR_PARAM;
    const UINT8 *perm = hw->mac.perm_addr;
    // Once the VF holds a valid permanent address, that is the one unicast address it may add or
    // remove; before that, any unicast address passes.
    if (!vadre_is_multicast(perm) && !vadre_is_zero(perm) && std::memcmp(perm, mac, 6) != 0) return VADRE_ERR_PARAM;
    UINT32 msg[kRequestDwords] = {};
    vadre_tlv_msg_init(msg, VADRE_VF_MSG_ID_MAC_VLAN);
    vadre_tlv_attr_put_mac_vlan(msg, 2, mac, static_cast<UINT16>(add ? vid : (vid | 0x8000)));
    return Send(hw, msg);
}

INT32 vadre_update_mc_addr_vf(vadre_hw *hw, UINT16, const UINT8 *mac, UINT16 vid, BOOLEAN add) {
    VADRE_ENTER();
    if (mac == nullptr || vid > 4095 || !vadre_is_multicast(mac)) return VADRE_ERR_PARAM;
    UINT32 msg[kRequestDwords] = {};
    vadre_tlv_msg_init(msg, VADRE_VF_MSG_ID_MAC_VLAN);
    vadre_tlv_attr_put_mac_vlan(msg, 4, mac, static_cast<UINT16>(add ? vid : (vid | 0x8000)));
    return Send(hw, msg);
}

INT32 vadre_update_xcast_mode_vf(vadre_hw *hw, UINT16, UINT8 mode) {
    VADRE_ENTER();
    if (mode > 3) return VADRE_ERR_PARAM;
    UINT32 msg[kRequestDwords] = {};
    vadre_tlv_msg_init(msg, VADRE_VF_MSG_ID_LPORT_STATE);
    vadre_tlv_attr_put_value(msg, 1, mode, 1);
    return Send(hw, msg);
}

void vadre_update_int_moderator_vf(vadre_hw *hw) {
    VADRE_ENTER();
    UINT32 msg[kRequestDwords] = {};
    vadre_tlv_msg_init(msg, VADRE_VF_MSG_ID_MSIX);
    (void)Send(hw, msg);
}

INT32 vadre_update_lport_state_vf(vadre_hw *hw, UINT16, UINT16, BOOLEAN enable) {
    VADRE_ENTER();
    // The map is invalid from the request on, for enabling and disabling alike, until
    // vadre_msg_lport_state_vf sets it from the PF's message.
    hw->mac.dglort_map = VADRE_DGLORTMAP_NONE;
    UINT32 msg[kRequestDwords] = {};
    vadre_tlv_msg_init(msg, VADRE_VF_MSG_ID_LPORT_STATE);
    // Enabling is the message without attributes; only disabling adds one.
    if (!enable) vadre_tlv_attr_put_bool(msg, 0);
    return Send(hw, msg);
}

void vadre_update_hw_stats_vf(vadre_hw *hw, vadre_hw_stats *stats) {
    vadre_update_hw_stats_q(hw, stats->q, 0, hw->mac.max_queues);
}
void vadre_rebind_hw_stats_vf(vadre_hw *hw, vadre_hw_stats *stats) {
    vadre_unbind_hw_stats_q(stats->q, 0, hw->mac.max_queues);
    vadre_update_hw_stats_vf(hw, stats);
}

INT32 vadre_configure_dglort_map_vf(vadre_hw *, vadre_dglort_cfg *dglort) {
    return dglort == nullptr ? VADRE_ERR_PARAM : 0;
}

INT32 vadre_msg_mac_vlan_vf(vadre_hw *hw, UINT32 **results, vadre_mbx_info *) {
    VADRE_ENTER();
    if (results[3] == nullptr) return VADRE_ERR_PARAM;
    UINT8 mac[6] = {};
    UINT16 vlan = 0;
    // The attribute is decoded into locals, so a malformed one leaves hw->mac as it was.
    const INT32 err = vadre_tlv_attr_get_mac_vlan(results[3], mac, &vlan);
    if (err != 0) return err;
    std::memcpy(hw->mac.perm_addr, mac, 6);
    // The word holds the VLAN in its low 12 bits and the override flag in bit 15: 0x8064 gives
    // VLAN 100 with the override on.
    hw->mac.default_vid = vlan & 0xFFF;
    hw->mac.vlan_override = (vlan & 0x8000) != 0 ? TRUE : FALSE;
    return 0;
}

INT32 vadre_msg_lport_state_vf(vadre_hw *hw, UINT32 **results, vadre_mbx_info *) {
    VADRE_ENTER();
    hw->mac.dglort_map = results[2] != nullptr ? 0xFFFF0000u : VADRE_DGLORTMAP_NONE;
    return 0;
}
