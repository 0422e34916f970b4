// The switch-host-interface shared code's functions: dispatch, identification and set-up, generic, PF and VF
// operations, the mailbox and the TLV messages.
#pragma once

#include "vadre_type.h"

// ---- OS glue: registers through the adapter's MAC register operations, delays, trace ----------------------
UINT32 vadre_read_reg(vadre_hw *hw, UINT32 reg);
// Returns nothing even though the write underneath has a status, which is discarded.
void vadre_write_reg(vadre_hw *hw, UINT32 reg, UINT32 value);
// Call after writes that must have reached the device before the next step, for example before
// starting a delay. It works by reading register 0.
void vadre_write_flush(vadre_hw *hw);
void vadre_usec_delay(UINT32 us);
// Needs hw->back to hold the adapter handle, as the register calls do.
UINT16 vadre_read_pci_cfg_word(vadre_hw *hw, UINT32 offset);
// Bit 0 of the first octet marks a group address. 01:00:5E:00:00:01 gives 0x01 & 0x01 = 1, so
// true; 02:00:00:00:00:01 gives 0. Broadcast starts with 0xFF and so counts as multicast too.
inline bool vadre_is_multicast(const UINT8 *mac) { return (mac[0] & 0x01) != 0; }
// True only when all six octets are 0. A null pointer isn't handled, here or in
// vadre_is_multicast.
inline bool vadre_is_zero(const UINT8 *mac) {
    for (int i = 0; i < 6; ++i) {
        if (mac[i] != 0) return false;
    }
    return true;
}
// A macro rather than a function so that __func__ names the function that uses it.
// VekMaskedDebugPrint must be declared wherever it is expanded.
#define VADRE_ENTER() VekMaskedDebugPrint(0x10000, "Entering %s\n", __func__)

// ---- Dispatch (an empty slot gives the default) -------------------------------------------------------------
INT32 vadre_reset_hw(vadre_hw *hw);
// Like the other INT32 wrappers here, it returns VADRE_NOT_IMPLEMENTED for an empty slot, so that
// code means "no operation installed" as well as whatever an operation returns itself.
INT32 vadre_init_hw(vadre_hw *hw);
INT32 vadre_start_hw(vadre_hw *hw);
INT32 vadre_stop_hw(vadre_hw *hw);
INT32 vadre_get_bus_info(vadre_hw *hw);
INT32 vadre_read_mac_addr(vadre_hw *hw);
// The exception among the defaults: an empty slot gives TRUE.
BOOLEAN vadre_is_slot_appropriate(vadre_hw *hw);
// The PF and VF operations behind this call name the third argument vsi; it is the same value
// passed through.
INT32 vadre_update_vlan(vadre_hw *hw, UINT32 vid, UINT8 idx, BOOLEAN set);
// lport here is the glort of the PF and VF operations. The wrapper passes it on unchanged, so no
// conversion takes place on the way.
INT32 vadre_update_uc_addr(vadre_hw *hw, UINT16 lport, const UINT8 *mac, UINT16 vid, BOOLEAN add, UINT8 flags);
INT32 vadre_update_mc_addr(vadre_hw *hw, UINT16 lport, const UINT8 *mac, UINT16 vid, BOOLEAN add);
// Does nothing when the slot is empty, so *stats then keeps its old contents with no sign of it.
void vadre_update_hw_stats(vadre_hw *hw, vadre_hw_stats *stats);
void vadre_rebind_hw_stats(vadre_hw *hw, vadre_hw_stats *stats);
INT32 vadre_configure_dglort_map(vadre_hw *hw, vadre_dglort_cfg *dglort);
// No effect on a virtual function with a zeroed record, because its set-up leaves the slot empty.
void vadre_set_dma_mask(vadre_hw *hw, UINT64 dma_mask);
INT32 vadre_get_fault(vadre_hw *hw, int type, vadre_fault *fault);

// ---- Identification and set-up ------------------------------------------------------------------------------
INT32 vadre_set_mac_type(vadre_hw *hw);
// The entry point for set-up: it identifies the device and then runs the matching PF or VF set-up.
// The dispatch calls above have nothing to call until it has succeeded.
INT32 vadre_init_shared_code(vadre_hw *hw);
// Always returns 0, and both callers ignore the result. An error added here would go unnoticed
// unless they are changed to check it.
INT32 vadre_init_ops_generic(vadre_hw *hw);
// Called from vadre_init_shared_code once the type is known. It doesn't check the type itself, so
// calling it directly on a virtual function would install the wrong operations.
INT32 vadre_init_ops_pf(vadre_hw *hw);
INT32 vadre_init_ops_vf(vadre_hw *hw);

// ---- Generic operations -------------------------------------------------------------------------------------
INT32 vadre_get_bus_info_generic(vadre_hw *hw);
// Both set-ups store the result in mac.max_msix_vectors.
UINT16 vadre_get_pcie_msix_count_generic(vadre_hw *hw);
// Installed for both the PF and the VF, so a change here affects both.
INT32 vadre_start_hw_generic(vadre_hw *hw);
// Installed for the PF only; the VF has vadre_stop_hw_vf.
INT32 vadre_stop_hw_generic(vadre_hw *hw);
INT32 vadre_disable_queues_generic(vadre_hw *hw, UINT16 q_cnt);
// The VF's get_host_state operation. The PF installs vadre_get_host_state_pf, which must keep this
// signature because both go in the same slot.
INT32 vadre_get_host_state_generic(vadre_hw *hw, BOOLEAN *host_ready);
UINT32 vadre_read_hw_stats_32b(vadre_hw *hw, UINT32 addr, vadre_hw_stat *stat);
// Returns 64 bits because a 48-bit count doesn't fit the 32-bit result of the reader above.
UINT64 vadre_read_hw_stats_48b(vadre_hw *hw, UINT32 addr, vadre_hw_stat *stat);
void vadre_update_hw_base_48b(vadre_hw_stat *stat, UINT64 delta);
void vadre_update_hw_stats_tx_q(vadre_hw *hw, vadre_hw_stats_q *q, UINT32 idx);
void vadre_update_hw_stats_rx_q(vadre_hw *hw, vadre_hw_stats_q *q, UINT32 idx);
void vadre_update_hw_stats_q(vadre_hw *hw, vadre_hw_stats_q *q, UINT32 idx, UINT32 count);
void vadre_unbind_hw_stats_q(vadre_hw_stats_q *q, UINT32 idx, UINT32 count);
// The loops that read a value until it stops changing end after this many passes with the last values.
inline constexpr UINT32 VADRE_STABLE_READ_PASSES = 10;

// ---- PF operations ------------------------------------------------------------------------------------------
INT32 vadre_reset_hw_pf(vadre_hw *hw);
INT32 vadre_init_hw_pf(vadre_hw *hw);
INT32 vadre_read_mac_addr_pf(vadre_hw *hw);
// Not an operation slot: code calls it by name, and there is no VF counterpart.
BOOLEAN vadre_is_ari_hierarchy_pf(vadre_hw *hw);
BOOLEAN vadre_is_slot_appropriate_pf(vadre_hw *hw);
void vadre_set_dma_mask_pf(vadre_hw *hw, UINT64 dma_mask);
INT32 vadre_get_fault_pf(vadre_hw *hw, int type, vadre_fault *fault);
INT32 vadre_update_vlan_pf(vadre_hw *hw, UINT32 vid, UINT8 vsi, BOOLEAN set);
void vadre_update_int_moderator_pf(vadre_hw *hw);
INT32 vadre_configure_dglort_map_pf(vadre_hw *hw, vadre_dglort_cfg *dglort);
void vadre_update_hw_stats_pf(vadre_hw *hw, vadre_hw_stats *stats);
void vadre_rebind_hw_stats_pf(vadre_hw *hw, vadre_hw_stats *stats);
// Shares a slot with vadre_get_host_state_generic, so its flag reaches the caller as the
// host-ready flag under another name.
INT32 vadre_get_host_state_pf(vadre_hw *hw, BOOLEAN *switch_ready);
// Messages to the switch manager and its messages' handlers.
INT32 vadre_update_xcast_mode_pf(vadre_hw *hw, UINT16 glort, UINT8 mode);
INT32 vadre_update_lport_state_pf(vadre_hw *hw, UINT16 glort, UINT16 count, BOOLEAN enable);
INT32 vadre_update_uc_addr_pf(vadre_hw *hw, UINT16 glort, const UINT8 *mac, UINT16 vid, BOOLEAN add, UINT8 flags);
// Takes no flags, unlike the unicast form above. The two slots have different signatures and can't
// be exchanged.
INT32 vadre_update_mc_addr_pf(vadre_hw *hw, UINT16 glort, const UINT8 *mac, UINT16 vid, BOOLEAN add);
INT32 vadre_update_xc_addr_pf(vadre_hw *hw, UINT16 glort, const UINT8 *mac, UINT16 vid, BOOLEAN add, UINT8 flags);
INT32 vadre_request_lport_map_pf(vadre_hw *hw);
BOOLEAN vadre_glort_valid_pf(vadre_hw *hw, UINT16 glort);
// Message handlers all take the record, the parsed attributes and the mailbox, in that order. A
// new handler must keep this shape to fit a vadre_msg_data table.
INT32 vadre_msg_err_pf(vadre_hw *hw, UINT32 **results, vadre_mbx_info *mbx);
// One table's counts of an error report into the table of the same name in the record's swapi.
void vadre_record_global_table_data(const vadre_global_table_data *from, vadre_swapi_table_info *to);
INT32 vadre_msg_lport_map_pf(vadre_hw *hw, UINT32 **results, vadre_mbx_info *mbx);
INT32 vadre_msg_update_pvid_pf(vadre_hw *hw, UINT32 **results, vadre_mbx_info *mbx);
// Virtual-function resources.
UINT16 vadre_queues_per_pool(vadre_hw *hw);
UINT16 vadre_vectors_per_pool(vadre_hw *hw);
UINT16 vadre_vf_queue_index(vadre_hw *hw, UINT16 vf_idx);
UINT16 vadre_vf_vector_index(vadre_hw *hw, UINT16 vf_idx);
// This and the other functions in the iov.ops list are installed by position in vadre_init_ops_pf.
// Changing a signature or the members' order means changing that list as well.
INT32 vadre_iov_assign_resources_pf(vadre_hw *hw, UINT16 num_vfs, UINT16 num_pools);
INT32 vadre_iov_configure_tc_pf(vadre_hw *hw, UINT16 vf_idx, int rate);
INT32 vadre_iov_assign_int_moderator_pf(vadre_hw *hw, UINT16 vf_idx);
INT32 vadre_iov_assign_default_mac_vlan_pf(vadre_hw *hw, vadre_vf_info *vf_info);
INT32 vadre_iov_reset_resources_pf(vadre_hw *hw, vadre_vf_info *vf_info);
INT32 vadre_iov_set_lport_pf(vadre_hw *hw, vadre_vf_info *vf_info, UINT16 lport_idx, UINT8 flags);
void vadre_iov_reset_lport_pf(vadre_hw *hw, vadre_vf_info *vf_info);
void vadre_iov_update_stats_pf(vadre_hw *hw, vadre_hw_stats_q *q, UINT16 vf_idx);
// The INT32 result has room for every 16-bit VLAN id and for negative values besides. Storing it
// in a UINT16 before testing its sign would lose the difference.
INT32 vadre_iov_select_vid(vadre_vf_info *vf_info, UINT16 vid);
UINT8 vadre_iov_supported_xcast_mode_pf(vadre_vf_info *vf_info, UINT8 mode);
INT32 vadre_iov_msg_msix_pf(vadre_hw *hw, UINT32 **results, vadre_mbx_info *mbx);
INT32 vadre_iov_msg_mac_vlan_pf(vadre_hw *hw, UINT32 **results, vadre_mbx_info *mbx);
INT32 vadre_iov_msg_lport_state_pf(vadre_hw *hw, UINT32 **results, vadre_mbx_info *mbx);

// ---- VF operations ------------------------------------------------------------------------------------------
INT32 vadre_reset_hw_vf(vadre_hw *hw);
INT32 vadre_init_hw_vf(vadre_hw *hw);
// Replaces the generic stop for the VF; the PF keeps the generic one.
INT32 vadre_stop_hw_vf(vadre_hw *hw);
INT32 vadre_read_mac_addr_vf(vadre_hw *hw);
BOOLEAN vadre_is_slot_appropriate_vf(vadre_hw *hw);
INT32 vadre_update_vlan_vf(vadre_hw *hw, UINT32 vid, UINT8 vsi, BOOLEAN set);
INT32 vadre_update_uc_addr_vf(vadre_hw *hw, UINT16 glort, const UINT8 *mac, UINT16 vid, BOOLEAN add, UINT8 flags);
INT32 vadre_update_mc_addr_vf(vadre_hw *hw, UINT16 glort, const UINT8 *mac, UINT16 vid, BOOLEAN add);
INT32 vadre_update_xcast_mode_vf(vadre_hw *hw, UINT16 glort, UINT8 mode);
void vadre_update_int_moderator_vf(vadre_hw *hw);
INT32 vadre_update_lport_state_vf(vadre_hw *hw, UINT16 glort, UINT16 count, BOOLEAN enable);
void vadre_update_hw_stats_vf(vadre_hw *hw, vadre_hw_stats *stats);
void vadre_rebind_hw_stats_vf(vadre_hw *hw, vadre_hw_stats *stats);
// Fills the same slot as the PF version, so vadre_configure_dglort_map works on either function
// type without the caller testing which it has.
INT32 vadre_configure_dglort_map_vf(vadre_hw *hw, vadre_dglort_cfg *dglort);
// Parks `mac` in queue q's base address registers as the VF reads it back, with the interrupt scale.
void vadre_park_mac(vadre_hw *hw, UINT32 q, const UINT8 *mac);
INT32 vadre_msg_mac_vlan_vf(vadre_hw *hw, UINT32 **results, vadre_mbx_info *mbx);
INT32 vadre_msg_lport_state_vf(vadre_hw *hw, UINT32 **results, vadre_mbx_info *mbx);

// ---- Mailbox ------------------------------------------------------------------------------------------------
INT32 vadre_sm_mbx_init(vadre_hw *hw, vadre_mbx_info *mbx, const vadre_msg_data *msg_data);
// vadre_init_ops_vf passes id 0 and the VF handler table. Its return value becomes the result of
// the whole VF set-up.
INT32 vadre_pfvf_mbx_init(vadre_hw *hw, vadre_mbx_info *mbx, const vadre_msg_data *msg_data, UINT8 id);
INT32 vadre_mbx_register_handlers(vadre_mbx_info *mbx, const vadre_msg_data *msg_data);
INT32 vadre_mbx_validate_handlers(const vadre_msg_data *msg_data);
// len is a UINT8, so a larger count is cut to its low 8 bits at the call: 256 would arrive as 0.
UINT16 vadre_crc_16b(const UINT32 *data, UINT16 seed, UINT8 len);
// The window positions of a mailbox (exposed for their tests).
UINT16 vadre_mbx_index_len(const vadre_mbx_info *mbx, UINT16 head, UINT16 tail);
// Takes the position to move from as an argument, where the head functions below start from the
// mailbox's own.
UINT16 vadre_mbx_tail_add(const vadre_mbx_info *mbx, UINT16 pos, UINT16 n);
UINT16 vadre_mbx_tail_sub(const vadre_mbx_info *mbx, UINT16 pos, UINT16 n);
// The read position `n` dwords after or before the mailbox's own.
UINT16 vadre_mbx_head_add(const vadre_mbx_info *mbx, UINT16 n);
UINT16 vadre_mbx_head_sub(const vadre_mbx_info *mbx, UINT16 n);

// ---- TLV messages -------------------------------------------------------------------------------------------
// Largest message of each builder, in dwords (header included); builders' buffers are sized with these.
inline constexpr UINT32 VADRE_TLV_MSG_MAX_DWORDS = 1 + 4095 / 4;
// Builders get a bare pointer and no capacity, so the caller must supply enough room. The largest
// size above is 1 + 4095 / 4 = 1 + 1023 = 1024 dwords, or 4096 bytes.
INT32 vadre_tlv_msg_init(UINT32 *msg, UINT16 msg_id);
INT32 vadre_tlv_attr_put_value(UINT32 *msg, UINT16 attr_id, INT64 value, UINT32 len);
// There is no value argument: a caller can only add the attribute or leave it out.
INT32 vadre_tlv_attr_put_bool(UINT32 *msg, UINT16 attr_id);
INT32 vadre_tlv_attr_put_mac_vlan(UINT32 *msg, UINT16 attr_id, const UINT8 *mac, UINT16 vlan);
INT32 vadre_tlv_attr_put_le_struct(UINT32 *msg, UINT16 attr_id, const void *data, UINT32 len);
INT32 vadre_tlv_attr_put_string(UINT32 *msg, UINT16 attr_id, const CHAR *string);
// The destination is untyped, so len has to match the size of the variable behind value.
INT32 vadre_tlv_attr_get_value(const UINT32 *attr, void *value, UINT32 len);
INT32 vadre_tlv_attr_get_mac_vlan(const UINT32 *attr, UINT8 *mac, UINT16 *vlan);
INT32 vadre_tlv_attr_get_le_struct(const UINT32 *attr, void *data, UINT32 len);
INT32 vadre_tlv_attr_validate(const UINT32 *attr, const vadre_tlv_attr *table);
INT32 vadre_tlv_attr_parse(UINT32 *attr, UINT32 **results, const vadre_tlv_attr *table);
// The table decides which handlers a message can reach, so it must be the one for the channel the
// message came in on.
INT32 vadre_tlv_msg_parse(vadre_hw *hw, UINT32 *msg, vadre_mbx_info *mbx, const vadre_msg_data *table);
INT32 vadre_tlv_msg_error(vadre_hw *hw, UINT32 **results, vadre_mbx_info *mbx);
INT32 vadre_tlv_msg_test_create(UINT32 *msg, UINT32 attr_flags);
void vadre_tlv_msg_test_generate_data(UINT32 *msg, UINT32 attr_flags);
INT32 vadre_tlv_msg_test(vadre_hw *hw, UINT32 **results, vadre_mbx_info *mbx);
// Largest test message (every attribute twice, once nested), in dwords.
inline constexpr UINT32 VADRE_TLV_TEST_MSG_DWORDS = 64;

// These tables are declared without a bound, so sizeof can't be applied to them through this
// header.
extern const vadre_tlv_attr vadre_tlv_msg_test_attr[];
extern const vadre_tlv_attr vadre_err_msg_attr[];
extern const vadre_tlv_attr vadre_lport_map_msg_attr[];
extern const vadre_tlv_attr vadre_update_pvid_msg_attr[];
extern const vadre_tlv_attr vadre_mac_vlan_msg_attr[];
extern const vadre_tlv_attr vadre_lport_state_msg_attr[];
// The table the PF set-up gives to the switch manager mailbox. The iov table below is a separate
// one that this set-up doesn't pass.
extern const vadre_msg_data vadre_msg_data_pf[];
extern const vadre_msg_data vadre_iov_msg_data_pf[];
// The table the VF set-up gives to its mailbox with the PF.
extern const vadre_msg_data vadre_msg_data_vf[];

// Message and attribute ids.
inline constexpr UINT16 VADRE_VF_MSG_ID_TEST = 0x0, VADRE_VF_MSG_ID_MSIX = 0x1, VADRE_VF_MSG_ID_MAC_VLAN = 0x2,
                        VADRE_VF_MSG_ID_LPORT_STATE = 0x3;
// These overlap the VF ids above: 0x1 is MSIX in one set and XCAST_MODES in the other. An id
// therefore means something only together with the table it is parsed against.
inline constexpr UINT16 VADRE_PF_MSG_ID_XCAST_MODES = 0x1, VADRE_PF_MSG_ID_UPDATE_MAC_FWD_RULE = 0x2,
                        VADRE_PF_MSG_ID_LPORT_MAP = 0x100, VADRE_PF_MSG_ID_LPORT_CREATE = 0x200,
                        VADRE_PF_MSG_ID_LPORT_DELETE = 0x201, VADRE_PF_MSG_ID_UPDATE_PVID = 0x400;
// An array indexed by these attribute ids needs at least 14 entries, since the highest here is 13.
inline constexpr UINT16 VADRE_TEST_MSG_RESULT = 13, VADRE_TEST_MSG_NESTED = 12;
