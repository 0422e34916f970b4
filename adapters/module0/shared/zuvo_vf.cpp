// The MAC of a virtual function: no NVM, PHY or filters of its own; the reset handshake that gives it its
// permanent address and every request it makes of the physical function go through the mailbox.
#include <cstring>

#include "zuvo_osdep.h"

namespace {

constexpr u32 VF_CTRL = 0x0000;
constexpr u32 VF_STATUS = 0x0008;
constexpr u32 CTRL_RST = 0x04000000;
constexpr u32 STATUS_FD = 0x01, STATUS_LU = 0x02, STATUS_SPEED_100 = 0x40, STATUS_SPEED_1000 = 0x80;

constexpr u32 MSG_RESET = 0x01, MSG_SET_MAC_ADDR = 0x02, MSG_SET_MULTICAST = 0x03, MSG_SET_VLAN = 0x04,
              MSG_SET_LPE = 0x05, MSG_SET_PROMISC = 0x06;
// Flags a reply carries on top of the request code in word 0: an accepted reset reads 0x80000001,
// that is MSG_ACK with MSG_RESET.
constexpr u32 MSG_ACK = 0x80000000, MSG_NACK = 0x40000000, MSG_CTS = 0x20000000;
constexpr u32 MSG_INFO_SHIFT = 16;
constexpr u32 PROMISC_UNICAST = 0x10000, PROMISC_MULTICAST = 0x20000, VLAN_ADD = 0x10000;

constexpr u32 RESET_WAITS = 200;
constexpr u32 MBX_TIMEOUT = 2000;
constexpr u32 MC_ADDR_MAX = 30;
constexpr u16 MBX_WORDS = 16;

}  // namespace

// Installs just the four init_params hooks. The remaining operations are filled in when those
// hooks run, so mac.ops.reset_hw and the others must not be called before mac.ops.init_params.
void zuvo_init_function_pointers_vf(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_function_pointers_vf");
    hw->mac.ops.init_params = zuvo_init_mac_params_vf;
    hw->nvm.ops.init_params = zuvo_init_nvm_params_vf;
    hw->phy.ops.init_params = zuvo_init_phy_params_vf;
    hw->mbx.ops.init_params = zuvo_init_mbx_params_vf;
}

s32 zuvo_init_mac_params_vf(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_mac_params_vf");
    struct zuvo_mac_info &mac = hw->mac;
    hw->phy.media_type = zuvo_media_type_unknown;
    mac.asf_firmware_present = false;
    mac.arc_subsystem_valid = false;
    mac.adaptive_ifs = false;
    // The multicast hash derives its width from this count: 128 registers of 32 bits make 4096
    // positions, a 12-bit hash.
    mac.mta_reg_count = 128;
    mac.rar_entry_count = 1;
    mac.ops.setup_link = zuvo_setup_link_vf;
    mac.ops.get_bus_info = zuvo_get_bus_info_pcie_vf;
    mac.ops.reset_hw = zuvo_reset_hw_vf;
    mac.ops.init_hw = zuvo_init_hw_vf;
    mac.ops.check_for_link = zuvo_check_for_link_vf;
    mac.ops.get_link_up_info = zuvo_get_link_up_info_vf;
    mac.ops.update_mc_addr_list = zuvo_update_mc_addr_list_vf;
    mac.ops.rar_set = zuvo_rar_set_vf;
    mac.ops.read_mac_addr = zuvo_read_mac_addr_vf;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_init_nvm_params_vf(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_nvm_params_vf");
    hw->nvm.type = zuvo_nvm_none;
    hw->nvm.ops.acquire = zuvo_acquire_vf;
    hw->nvm.ops.release = zuvo_release_vf;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_init_phy_params_vf(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_phy_params_vf");
    hw->phy.type = zuvo_phy_vf;
    hw->phy.ops.acquire = zuvo_acquire_vf;
    hw->phy.ops.release = zuvo_release_vf;
    return ZUVO_STATUS_SUCCESS;
}

// A VF owns neither the NVM nor the PHY: every access that needs the semaphore fails.
s32 zuvo_acquire_vf(struct zuvo_hw *) { return ZUVO_STATUS_PHY_ERROR; }
void zuvo_release_vf(struct zuvo_hw *) {}

s32 zuvo_setup_link_vf(struct zuvo_hw *) {
    DEBUGFUNC("zuvo_setup_link_vf");
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_get_bus_info_pcie_vf(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_bus_info_pcie_vf");
    // Fixed values; no register is read to find the real bus.
    hw->bus.type = zuvo_bus_type_reserved;
    hw->bus.speed = zuvo_bus_speed_2500;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_reset_hw_vf(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_reset_hw_vf");
    DEBUGOUT("%s: Issuing a function level reset to MAC\n");
    // Read-modify-write, so the other control bits keep their values.
    ZUVO_WRITE_REG(hw, VF_CTRL, ZUVO_READ_REG(hw, VF_CTRL) | CTRL_RST);

    u32 budget = RESET_WAITS;
    // A success from zuvo_check_for_rst keeps the loop waiting. With 200 rounds of 5 microseconds
    // the wait ends after about 1 ms.
    while (zuvo_check_for_rst(hw, 0) == ZUVO_STATUS_SUCCESS && budget != 0) {
        usec_delay(5);
        --budget;
    }
    if (budget == 0) return ZUVO_STATUS_MAC_INIT_ERROR;

    // Must be nonzero before link checks: zuvo_check_for_link_vf takes a timeout of 0 as a mailbox
    // that is out of use.
    hw->mbx.timeout = MBX_TIMEOUT;
    // One word goes out but three come back: word 0 is the verdict, words 1 and 2 hold the
    // address.
    u32 msgbuf[3] = {MSG_RESET, 0, 0};
    (void)zuvo_write_posted_mbx(hw, msgbuf, 1, 0);
    msec_delay(10);

    // The result of the write was dropped, so a failed exchange has to show here, as a read error
    // or as a wrong word 0.
    const s32 ret = zuvo_read_posted_mbx(hw, msgbuf, 3, 0);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // An exact match: a NACK, or an ACK with any further flag such as MSG_CTS, fails the reset and
    // leaves perm_addr untouched.
    if (msgbuf[0] != (MSG_RESET | MSG_ACK)) return ZUVO_STATUS_MAC_INIT_ERROR;
    // The offset of 4 skips word 0. Only perm_addr is filled; mac.addr changes when
    // zuvo_read_mac_addr_vf copies it over.
    std::memcpy(hw->mac.perm_addr, reinterpret_cast<const u8 *>(msgbuf) + 4, 6);
    return ZUVO_STATUS_SUCCESS;
}

// Sends whatever mac.addr holds, so the caller must have filled it after the reset. A mailbox
// failure is not reported.
s32 zuvo_init_hw_vf(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_hw_vf");
    (void)zuvo_rar_set_vf(hw, hw->mac.addr, 0);
    return ZUVO_STATUS_SUCCESS;
}

// The index argument is ignored, as there is a single address entry. Success is returned even on a
// mailbox error or a refusal, so a caller that needs to know compares mac.addr afterwards.
s32 zuvo_rar_set_vf(struct zuvo_hw *hw, u8 *addr, u32) {
    DEBUGFUNC("zuvo_rar_set_vf");
    u32 msgbuf[3] = {MSG_SET_MAC_ADDR, 0, 0};
    std::memcpy(reinterpret_cast<u8 *>(msgbuf) + 4, addr, 6);
    s32 ret = zuvo_write_posted_mbx(hw, msgbuf, 3, 0);
    // The reply overwrites the request in the same buffer, so word 0 may be judged only if this
    // read succeeds.
    if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_read_posted_mbx(hw, msgbuf, 3, 0);
    // Refused by the PF: the address in use falls back to the permanent one.
    if (ret == ZUVO_STATUS_SUCCESS && (msgbuf[0] & ~MSG_CTS) == (MSG_SET_MAC_ADDR | MSG_NACK)) {
        (void)zuvo_read_mac_addr_vf(hw);
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_read_mac_addr_vf(struct zuvo_hw *hw) {
    std::memcpy(hw->mac.addr, hw->mac.perm_addr, 6);
    return ZUVO_STATUS_SUCCESS;
}

// For requests whose outcome nobody checks: the reply is taken out of the mailbox and discarded,
// and a refusal or timeout stays invisible to the caller.
void zuvo_write_msg_read_ack(struct zuvo_hw *hw, u32 *msg, u16 size) {
    DEBUGFUNC("zuvo_write_msg_read_ack");
    u32 retmsg[MBX_WORDS];
    if (zuvo_write_posted_mbx(hw, msg, size, 0) == ZUVO_STATUS_SUCCESS) {
        (void)zuvo_read_posted_mbx(hw, retmsg, MBX_WORDS, 0);
    }
}

// Takes the hash from the last two address bytes. With 128 registers the mask is 0xFFF and the
// loop counts 4 shifts (0xFFF down to 0xFF), so bytes 0x12 and 0x34 give 0x01 | 0x340 = 0x341. The
// register count must be a power of two from 8 to 2048, or 8 - bit_shift wraps or the mask has
// holes.
u32 zuvo_hash_mc_addr_vf(struct zuvo_hw *hw, u8 *mc_addr) {
    DEBUGFUNC("zuvo_hash_mc_addr_vf");
    const u32 hash_mask = static_cast<u32>(hw->mac.mta_reg_count) * 32 - 1;
    u32 bit_shift = 0;
    for (u32 mask = hash_mask; mask > 0xFF; mask >>= 1) ++bit_shift;
    return hash_mask & ((static_cast<u32>(mc_addr[4]) >> (8 - bit_shift)) | (static_cast<u32>(mc_addr[5]) << bit_shift));
}

// The list is packed, 6 bytes per address. Addresses past the 30th are dropped without notice; a
// count of 0 sends an empty list and never touches the pointer.
void zuvo_update_mc_addr_list_vf(struct zuvo_hw *hw, u8 *mc_addr_list, u32 mc_addr_count) {
    DEBUGFUNC("zuvo_update_mc_addr_list_vf");
    DEBUGOUT("%s: MC Addr Count = %d\n", mc_addr_count);
    const u32 count = mc_addr_count < MC_ADDR_MAX ? mc_addr_count : MC_ADDR_MAX;
    u32 msgbuf[MBX_WORDS] = {};
    // The count travels in the upper half: 3 addresses give 0x00030003.
    msgbuf[0] = MSG_SET_MULTICAST | count << MSG_INFO_SHIFT;
    // Two 16-bit hashes share a word, so 30 of them fill exactly the 15 words after the header;
    // raising MC_ADDR_MAX alone would overrun the buffer.
    u16 *hashes = reinterpret_cast<u16 *>(&msgbuf[1]);
    for (u32 i = 0; i < count; ++i) {
        const u32 hash = zuvo_hash_mc_addr_vf(hw, mc_addr_list + 6 * i);
        DEBUGOUT("%s: Hash value = 0x%03X\n", hash);
        hashes[i] = static_cast<u16>(hash & 0xFFF);
    }
    zuvo_write_msg_read_ack(hw, msgbuf, MBX_WORDS);
}

// Adding VLAN 5 sends 0x00010004 and 5; removing it sends 0x00000004 and 5.
void zuvo_vfta_set_vf(struct zuvo_hw *hw, u16 vid, bool set) {
    DEBUGFUNC("zuvo_vfta_set_vf");
    u32 msgbuf[2] = {MSG_SET_VLAN | (set ? VLAN_ADD : 0), vid};
    zuvo_write_msg_read_ack(hw, msgbuf, 2);
}

void zuvo_rlpml_set_vf(struct zuvo_hw *hw, u16 max_size) {
    DEBUGFUNC("zuvo_rlpml_set_vf");
    u32 msgbuf[2] = {MSG_SET_LPE, max_size};
    zuvo_write_msg_read_ack(hw, msgbuf, 2);
}

// Unlike the VLAN and multicast requests, this one reports a refusal. Enabling both modes sends
// 0x00030006.
s32 zuvo_promisc_set_vf(struct zuvo_hw *hw, enum zuvo_promisc_type type) {
    DEBUGFUNC("zuvo_promisc_set_vf");
    u32 msgbuf = MSG_SET_PROMISC;
    switch (type) {
    case zuvo_promisc_multicast:
        msgbuf |= PROMISC_MULTICAST;
        break;
    case zuvo_promisc_enabled:
        msgbuf |= PROMISC_MULTICAST | PROMISC_UNICAST;
        break;
    case zuvo_promisc_unicast:
        msgbuf |= PROMISC_UNICAST;
        break;
    case zuvo_promisc_disabled:
        break;
    default:
        // An unknown type fails before the mailbox is touched.
        return ZUVO_STATUS_MAC_INIT_ERROR;
    }
    s32 ret = zuvo_write_posted_mbx(hw, &msgbuf, 1, 0);
    if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_read_posted_mbx(hw, &msgbuf, 1, 0);
    // Anything without an ACK counts as refused, even if no NACK is set.
    if (ret == ZUVO_STATUS_SUCCESS && (msgbuf & MSG_ACK) == 0) ret = ZUVO_STATUS_MAC_INIT_ERROR;
    return ret;
}

// The answer is in mac.get_link_status, not in the return value: true means the link is still
// unconfirmed, and success is returned in that state too.
s32 zuvo_check_for_link_vf(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_check_for_link_vf");
    struct zuvo_mac_info &mac = hw->mac;
    // A reset or a dead mailbox voids an earlier confirmation, so the checks below run again.
    if (zuvo_check_for_rst(hw, 0) == ZUVO_STATUS_SUCCESS || hw->mbx.timeout == 0) {
        mac.get_link_status = true;
    } else if (!mac.get_link_status) {
        return ZUVO_STATUS_SUCCESS;
    }
    if ((ZUVO_READ_REG(hw, VF_STATUS) & STATUS_LU) == 0) return ZUVO_STATUS_SUCCESS;

    u32 in_msg = 0;
    // No message waiting is no error; the flag stays true and the next call tries again.
    if (zuvo_read_mbx(hw, &in_msg, 1, 0) != ZUVO_STATUS_SUCCESS) return ZUVO_STATUS_SUCCESS;
    if ((in_msg & MSG_CTS) != 0) {
        // CTS alone does not confirm the link while the mailbox timeout is 0; the error leaves the
        // flag true.
        if (hw->mbx.timeout == 0) return ZUVO_STATUS_MAC_INIT_ERROR;
        mac.get_link_status = false;
        return ZUVO_STATUS_SUCCESS;
    }
    return (in_msg & MSG_NACK) != 0 ? ZUVO_STATUS_MAC_INIT_ERROR : ZUVO_STATUS_SUCCESS;
}

// Decodes one read of the status register without testing STATUS_LU, so the values mean something
// only once the link is known to be up. A status of 0x83 gives 1000 and 2 (full duplex).
s32 zuvo_get_link_up_info_vf(struct zuvo_hw *hw, u16 *speed, u16 *duplex) {
    DEBUGFUNC("zuvo_get_link_up_info_vf");
    const u32 status = ZUVO_READ_REG(hw, VF_STATUS);
    if ((status & STATUS_SPEED_1000) != 0) {
        *speed = 1000;
        DEBUGOUT("%s: 1000 Mbs, ");
    } else if ((status & STATUS_SPEED_100) != 0) {
        *speed = 100;
        DEBUGOUT("%s: 100 Mbs, ");
    } else {
        *speed = 10;
        DEBUGOUT("%s: 10 Mbs, ");
    }
    if ((status & STATUS_FD) != 0) {
        *duplex = 2;
        DEBUGOUT("%s: Full Duplex\n");
    } else {
        *duplex = 1;
        DEBUGOUT("%s: Half Duplex\n");
    }
    return ZUVO_STATUS_SUCCESS;
}
