// Records carried by admin commands (byte layouts shared with the firmware, little-endian) and the command
// set: one wrapper per command that builds the descriptor, sends it and copies the write-back out.
#pragma once

#include <cstddef>

#include "ostra_type.h"

// ---- Records in buffers and parameter areas ----------------------------------------------------------------

// One capability of a list-capabilities answer.
struct ostra_aqc_list_capabilities_element_resp {
    // Adds up to 2 + 1 + 1 + 4 + 4 + 4 + 16 = 32 bytes with every field on its natural boundary,
    // so an answer buffer can be walked as a plain array of these records.
    UINT16 id;
    UINT8 major_rev;
    UINT8 minor_rev;
    UINT32 number;
    UINT32 logical_id;
    UINT32 phys_id;
    UINT8 reserved[16];
};
static_assert(sizeof(ostra_aqc_list_capabilities_element_resp) == 32);
static_assert(offsetof(ostra_aqc_list_capabilities_element_resp, number) == 4);
static_assert(offsetof(ostra_aqc_list_capabilities_element_resp, logical_id) == 8);
static_assert(offsetof(ostra_aqc_list_capabilities_element_resp, phys_id) == 12);

// The parameter area of a get-version answer.
struct ostra_aqc_get_version {
    // The 16 bytes are exactly the size of the descriptor's `params` union, so the whole answer
    // comes back in the descriptor and needs no data buffer.
    UINT32 rom_ver;
    UINT32 fw_build;
    UINT16 fw_major;
    UINT16 fw_minor;
    UINT16 api_major;
    UINT16 api_minor;
};
static_assert(sizeof(ostra_aqc_get_version) == 16);
static_assert(offsetof(ostra_aqc_get_version, fw_major) == 8 && offsetof(ostra_aqc_get_version, api_minor) == 14);

// The trailing `reserved` bytes are part of the 20-byte record. They fill the gap after the 6-byte
// MAC address up to the next multiple of four, which the compiler would otherwise pad silently.
struct ostra_aqc_arp_proxy_data {
    UINT16 command_flags;
    UINT16 table_id;
    UINT32 enabled_offloads;
    UINT32 ip_addr;
    UINT8 mac_addr[6];
    UINT8 reserved[2];
};
static_assert(sizeof(ostra_aqc_arp_proxy_data) == 20);
static_assert(offsetof(ostra_aqc_arp_proxy_data, ip_addr) == 8 && offsetof(ostra_aqc_arp_proxy_data, mac_addr) == 12);

// The widest field is 16 bits and the addresses are byte arrays, so nothing is padded: five words
// end at 10, three MAC addresses at 28 and two IPv6 addresses at 60. Turning an address into
// 32-bit words would raise the alignment to 4 and move the fields after it.
struct ostra_aqc_ns_proxy_data {
    UINT16 table_idx_mac_addr_0;
    UINT16 table_idx_mac_addr_1;
    UINT16 table_idx_ipv6_0;
    UINT16 table_idx_ipv6_1;
    UINT16 control;
    UINT8 mac_addr_0[6];
    UINT8 mac_addr_1[6];
    UINT8 local_mac_addr[6];
    UINT8 ipv6_addr_0[16];
    UINT8 ipv6_addr_1[16];
};
static_assert(sizeof(ostra_aqc_ns_proxy_data) == 60);
static_assert(offsetof(ostra_aqc_ns_proxy_data, mac_addr_0) == 10);
static_assert(offsetof(ostra_aqc_ns_proxy_data, local_mac_addr) == 22);
static_assert(offsetof(ostra_aqc_ns_proxy_data, ipv6_addr_0) == 28 && offsetof(ostra_aqc_ns_proxy_data, ipv6_addr_1) == 44);

// What the driver tells the firmware about itself (a host record; the string goes in the buffer).
struct ostra_driver_version {
    // Four single bytes precede the string, which therefore starts at offset 4 of the host record.
    // A pointer to the record is not a pointer to the string, so the two must not be swapped when
    // the buffer is set up.
    UINT8 major_version;
    UINT8 minor_version;
    UINT8 build_version;
    UINT8 subbuild_version;
    UINT8 driver_string[32];
};
static_assert(sizeof(ostra_driver_version) == 36);

// The 16 mask bytes hold 128 bits, as many as there are bytes in `filter`. If one array changes
// size, look at the other and at the 144-byte total.
struct ostra_aqc_set_wol_filter_data {
    UINT8 filter[128];
    UINT8 mask[16];
};
static_assert(sizeof(ostra_aqc_set_wol_filter_data) == 144);

// Four addresses of 6 bytes each. A read need not fill them all: check the returned command flags
// before using `pf_lan_mac` or `port_mac`.
struct ostra_aqc_mac_address_read_data {
    UINT8 pf_lan_mac[6];
    UINT8 pf_san_mac[6];
    UINT8 port_mac[6];
    UINT8 pf_wol_mac[6];
};
static_assert(sizeof(ostra_aqc_mac_address_read_data) == 24);

// The command flags a MAC address read returns with the record: which addresses it holds.
inline constexpr UINT16 OSTRA_MAC_READ_LAN_VALID = 0x10, OSTRA_MAC_READ_PORT_VALID = 0x40;

// One NVM configuration element (an immediate field or a feature): id, options, value.
struct ostra_aqc_nvm_config_data_feature {
    // Three 16-bit fields give a stride of 6 bytes, so in a list of elements the second starts at
    // byte 6 and not at 8.
    UINT16 feature_id;
    UINT16 feature_options;
    UINT16 feature_selection;
};
static_assert(sizeof(ostra_aqc_nvm_config_data_feature) == 6);

// Sent as an array, 16 bytes for each address and VLAN pair. Thirty-two elements make exactly 512
// bytes; from the 33rd on the buffer counts as large and needs OSTRA_AQ_FLAG_LB.
struct ostra_aqc_add_macvlan_element_data {
    UINT8 mac_addr[6];
    UINT16 vlan_tag;
    UINT16 flags;
    UINT16 queue_number;
    UINT8 match_method;
    UINT8 reserved[3];
};
static_assert(sizeof(ostra_aqc_add_macvlan_element_data) == 16);

// As long as the add element, but not interchangeable with it: `flags` is one byte here and two
// there, and byte 12 is the per-element `error_code` where the add element has `match_method`.
struct ostra_aqc_remove_macvlan_element_data {
    UINT8 mac_addr[6];
    UINT16 vlan_tag;
    UINT8 flags;
    UINT8 reserved[3];
    UINT8 error_code;
    UINT8 reserved2[3];
};
static_assert(sizeof(ostra_aqc_remove_macvlan_element_data) == 16);
static_assert(offsetof(ostra_aqc_remove_macvlan_element_data, error_code) == 12);

// One 8-byte element serves both adding and removing. `result` is a field of each element, so a
// list can report a separate outcome for each VLAN.
struct ostra_aqc_add_remove_vlan_element_data {
    UINT16 vlan_tag;
    UINT8 vlan_flags;
    UINT8 reserved;
    UINT8 result;
    UINT8 reserved1[3];
};
static_assert(sizeof(ostra_aqc_add_remove_vlan_element_data) == 8);

// Used for both adding and removing. `inner_vlan` at 12 pushes the IP address to offset 14, which
// is not 4-byte aligned, so keep `ipaddr` a byte array: 32-bit members would insert padding and
// break the asserted offsets.
struct ostra_aqc_add_remove_cloud_filters_element_data {
    UINT8 outer_mac[6];
    UINT8 inner_mac[6];
    UINT16 inner_vlan;
    UINT8 ipaddr[16];
    UINT16 flags;
    // For Geneve the id has to sit in the upper 24 bits, which ostra_fix_up_geneve_vni arranges:
    // 0x001234 becomes 0x00123400. That routine changes the caller's records in place, so running
    // it twice over the same list would shift the id twice.
    UINT32 tenant_id;
    UINT8 reserved[4];
    UINT16 queue_number;
    UINT8 reserved1[14];
    UINT8 allocation_result;
    UINT8 reserved2[7];
};
static_assert(sizeof(ostra_aqc_add_remove_cloud_filters_element_data) == 64);
static_assert(offsetof(ostra_aqc_add_remove_cloud_filters_element_data, flags) == 30);
static_assert(offsetof(ostra_aqc_add_remove_cloud_filters_element_data, tenant_id) == 32);
static_assert(offsetof(ostra_aqc_add_remove_cloud_filters_element_data, queue_number) == 40);
static_assert(offsetof(ostra_aqc_add_remove_cloud_filters_element_data, allocation_result) == 56);

// Both parts are byte arrays, so the 40 and 12 bytes follow each other without a gap and the key
// has no host byte order to convert.
struct ostra_aqc_get_set_rss_key_data {
    UINT8 standard_rss_key[40];
    UINT8 extended_hash_key[12];
};
static_assert(sizeof(ostra_aqc_get_set_rss_key_data) == 52);

// One entry of the qualified-module table in ostra_aq_get_phy_abilities_resp. It consists of bytes
// alone, so it can be placed at any offset; its 32-byte size fixes the stride of that table.
struct ostra_aqc_module_desc {
    UINT8 oui[3];
    UINT8 reserved1;
    UINT8 part_number[16];
    UINT8 revision[4];
    UINT8 reserved2[8];
};
static_assert(sizeof(ostra_aqc_module_desc) == 32);

// The fixed part is 24 bytes and the table adds 16 x 32 = 512, which gives 536. That is past
// OSTRA_AQ_LARGE_BUF, so a command that takes the whole record must mark its buffer as large.
struct ostra_aq_get_phy_abilities_resp {
    UINT32 phy_type;
    UINT8 link_speed;
    UINT8 abilities;
    UINT16 eee_capability;
    UINT32 eeer_val;
    UINT8 d3_lpan;
    UINT8 phy_type_ext;
    UINT8 mod_type_ext;
    UINT8 ext_comp_code;
    UINT8 phy_id[4];
    UINT8 module_type[3];
    // A count reported by the firmware, in a byte that can hold up to 255, while the table has 16
    // entries. Bound a loop by both.
    UINT8 qualified_module_count;
    ostra_aqc_module_desc qualified_module[16];
};
static_assert(sizeof(ostra_aq_get_phy_abilities_resp) == 536);
static_assert(offsetof(ostra_aq_get_phy_abilities_resp, module_type) == 20);

// The first 14 bytes line up with ostra_aq_get_phy_abilities_resp: `phy_type` at 0, speed at 4,
// abilities at 5, EEE at 6 and 8, low power at 12 and `phy_type_ext` at 13. Current settings can
// therefore be carried over field by field. At 16 bytes the record fits the descriptor's parameter
// area.
struct ostra_aqc_set_phy_config {
    UINT32 phy_type;
    UINT8 link_speed;
    UINT8 abilities;
    UINT16 eee_capability;
    UINT32 eeer;
    UINT8 low_power_ctrl;
    UINT8 phy_type_ext;
    UINT8 reserved[2];
};
static_assert(sizeof(ostra_aqc_set_phy_config) == 16);

// Counts of control-packet filters the firmware reports.
struct ostra_control_filter_stats {
    // The order is both used counts, then both free counts, not used and free side by side. This
    // matters to code that copies them from consecutive answer words.
    UINT16 mac_etype_used;
    UINT16 etype_used;
    UINT16 mac_etype_free;
    UINT16 etype_free;
};

// The properties of a virtual station interface: the buffer of add, update and get VSI.
struct ostra_aqc_vsi_properties_data {
    // Tells which groups of the fields below count, so changing a field without its section bit
    // here is not enough to have it applied.
    UINT16 valid_sections;
    UINT16 switch_id;
    UINT8 sw_reserved[2];
    UINT8 sec_flags;
    UINT8 sec_reserved;
    UINT16 pvid;
    UINT16 fcoe_pvid;
    UINT8 port_vlan_flags;
    UINT8 pvlan_reserved[3];
    UINT32 ingress_table;
    UINT32 egress_table;
    UINT16 cas_pv_tag;
    UINT8 cas_pv_flags;
    UINT8 cas_pv_reserved;
    UINT16 mapping_flags;
    // Starts at offset 30, right after a lone 16-bit field. It has to stay an array of 16-bit
    // words: a 32-bit element type would be moved to 32 and shift the rest of the record.
    UINT16 queue_mapping[16];
    UINT16 tc_mapping[8];
    UINT8 queueing_opt_flags;
    UINT8 queueing_opt_reserved[3];
    UINT8 up_enable_bits;
    UINT8 sched_reserved;
    UINT32 outer_up_table;
    UINT8 cmd_reserved[8];
    // One handle for each of the eight traffic classes, indexed like `tc_mapping`. It lies in the
    // part from offset 96 on, behind the reserved command bytes.
    UINT16 qs_handle[8];
    UINT16 stat_counter_idx;
    UINT16 sched_id;
    UINT8 resp_reserved[12];
};
static_assert(sizeof(ostra_aqc_vsi_properties_data) == 128);
static_assert(offsetof(ostra_aqc_vsi_properties_data, pvid) == 8);
static_assert(offsetof(ostra_aqc_vsi_properties_data, ingress_table) == 16);
static_assert(offsetof(ostra_aqc_vsi_properties_data, cas_pv_tag) == 24);
static_assert(offsetof(ostra_aqc_vsi_properties_data, mapping_flags) == 28);
static_assert(offsetof(ostra_aqc_vsi_properties_data, queue_mapping) == 30);
static_assert(offsetof(ostra_aqc_vsi_properties_data, tc_mapping) == 62);
static_assert(offsetof(ostra_aqc_vsi_properties_data, queueing_opt_flags) == 78);
static_assert(offsetof(ostra_aqc_vsi_properties_data, up_enable_bits) == 82);
static_assert(offsetof(ostra_aqc_vsi_properties_data, outer_up_table) == 84);
static_assert(offsetof(ostra_aqc_vsi_properties_data, qs_handle) == 96);
static_assert(offsetof(ostra_aqc_vsi_properties_data, stat_counter_idx) == 112);
static_assert(offsetof(ostra_aqc_vsi_properties_data, resp_reserved) == 116);

// A VSI as the host keeps it; `info` travels to and from the firmware.
struct ostra_vsi_context {
    // These fields stay on the host, so their layout is free and no assert guards it. The nine
    // fields before `info` end at byte 15 and the compiler pads to 16, so pass the firmware `info`
    // itself and not an offset worked out by hand.
    UINT16 seid;
    UINT16 uplink_seid;
    UINT16 vsi_number;
    UINT16 vsis_allocated;
    UINT16 vsis_unallocated;
    UINT16 flags;
    UINT8 pf_num;
    UINT8 vf_num;
    UINT8 connection_type;
    ostra_aqc_vsi_properties_data info;
};

// The answer of get VEB parameters.
struct ostra_aqc_get_veb_parameters_completion {
    // At 16 bytes it overlays the descriptor's parameter area, so the answer needs no buffer.
    UINT16 seid;
    UINT16 switch_id;
    UINT16 veb_flags;
    UINT16 statistic_index;
    UINT16 vebs_used;
    UINT16 vebs_free;
    UINT8 reserved[4];
};
static_assert(sizeof(ostra_aqc_get_veb_parameters_completion) == 16);

// A VEB as the host keeps it.
struct ostra_veb_context {
    UINT16 seid;
    UINT16 uplink_seid;
    UINT16 veb_number;
    UINT16 vebs_allocated;
    UINT16 vebs_unallocated;
    UINT16 flags;
    ostra_aqc_get_veb_parameters_completion info;
};

// Records of the transmit-scheduler commands.
struct ostra_aqc_configure_vsi_ets_sla_bw_data {
    // One bit for each traffic class, bit 0 for the first, which pairs with the eight-entry arrays
    // of these records. For example, 0x05 selects entries 0 and 2.
    UINT8 tc_valid_bits;
    UINT8 reserved[15];
    UINT16 tc_bw_credits[8];
    // Two words for eight traffic classes, so this is not indexed by class as `tc_bw_credits` is:
    // an index of 2 would already land in the reserved bytes.
    UINT16 tc_bw_max[2];
    UINT8 reserved1[28];
};
static_assert(sizeof(ostra_aqc_configure_vsi_ets_sla_bw_data) == 64);
static_assert(offsetof(ostra_aqc_configure_vsi_ets_sla_bw_data, tc_bw_credits) == 16);
static_assert(offsetof(ostra_aqc_configure_vsi_ets_sla_bw_data, tc_bw_max) == 32);

// Here the credits are single bytes, whereas ostra_aqc_configure_vsi_ets_sla_bw_data has 16-bit
// credits. A value above 255 would be cut off when stored: 300 becomes 44.
struct ostra_aqc_configure_vsi_tc_bw_data {
    UINT8 tc_valid_bits;
    UINT8 reserved[3];
    UINT8 tc_bw_credits[8];
    UINT8 reserved1[4];
    UINT16 qs_handles[8];
};
static_assert(sizeof(ostra_aqc_configure_vsi_tc_bw_data) == 32);
static_assert(offsetof(ostra_aqc_configure_vsi_tc_bw_data, qs_handles) == 16);

// The handles start at 16 and `port_bw_limit` at 36. `max_bw` is one byte at 40, and the reserved
// bytes after it complete the 64-byte answer.
struct ostra_aqc_query_vsi_bw_config_resp {
    UINT8 tc_valid_bits;
    UINT8 tc_suspended_bits;
    UINT8 reserved[14];
    UINT16 qs_handles[8];
    UINT8 reserved1[4];
    UINT16 port_bw_limit;
    UINT8 reserved2[2];
    UINT8 max_bw;
    UINT8 reserved3[23];
};
static_assert(sizeof(ostra_aqc_query_vsi_bw_config_resp) == 64);
static_assert(offsetof(ostra_aqc_query_vsi_bw_config_resp, port_bw_limit) == 36);
static_assert(offsetof(ostra_aqc_query_vsi_bw_config_resp, max_bw) == 40);

// Two credit arrays with different widths: byte values in `share_credits` from offset 4 and 16-bit
// values in `credits` from offset 12. Take care which one a calculation reads.
struct ostra_aqc_query_vsi_ets_sla_config_resp {
    UINT8 tc_valid_bits;
    UINT8 reserved[3];
    UINT8 share_credits[8];
    UINT16 credits[8];
    UINT16 tc_bw_max[2];
};
static_assert(sizeof(ostra_aqc_query_vsi_ets_sla_config_resp) == 32);
static_assert(offsetof(ostra_aqc_query_vsi_ets_sla_config_resp, credits) == 12);
static_assert(offsetof(ostra_aqc_query_vsi_ets_sla_config_resp, tc_bw_max) == 28);

// Has the same layout as ostra_aqc_configure_vsi_ets_sla_bw_data, but applies to a switching
// component. The separate type lets the compiler catch a record handed to the wrong command.
struct ostra_aqc_configure_switching_comp_ets_bw_limit_data {
    UINT8 tc_valid_bits;
    UINT8 reserved[15];
    UINT16 tc_bw_credit[8];
    UINT16 tc_bw_max[2];
    UINT8 reserved1[28];
};
static_assert(sizeof(ostra_aqc_configure_switching_comp_ets_bw_limit_data) == 64);
static_assert(offsetof(ostra_aqc_configure_switching_comp_ets_bw_limit_data, tc_bw_max) == 32);

// `tc_bw_max` is a single byte here, although the same name is a pair of 16-bit words in other
// records. `port_bw_limit` at 36 and this byte at 40 share their offsets with the VSI bandwidth
// answer.
struct ostra_aqc_query_switching_comp_ets_config_resp {
    UINT8 tc_valid_bits;
    UINT8 reserved[35];
    UINT16 port_bw_limit;
    UINT8 reserved1[2];
    UINT8 tc_bw_max;
    UINT8 reserved2[23];
};
static_assert(sizeof(ostra_aqc_query_switching_comp_ets_config_resp) == 64);
static_assert(offsetof(ostra_aqc_query_switching_comp_ets_config_resp, port_bw_limit) == 36);
static_assert(offsetof(ostra_aqc_query_switching_comp_ets_config_resp, tc_bw_max) == 40);

// The valid bits sit at offset 4, not at 0 as in the other scheduler records, so a generic read of
// the first byte would give a reserved value. The total of 68 bytes also breaks the 32 and 64
// pattern.
struct ostra_aqc_query_port_ets_config_resp {
    UINT8 reserved[4];
    UINT8 tc_valid_bits;
    UINT8 reserved1;
    UINT8 tc_strict_priority_bits;
    UINT8 reserved2;
    UINT8 tc_bw_share_credits[8];
    UINT16 tc_bw_limits[8];
    UINT16 tc_bw_max[2];
    UINT8 reserved3[32];
};
static_assert(sizeof(ostra_aqc_query_port_ets_config_resp) == 68);
static_assert(offsetof(ostra_aqc_query_port_ets_config_resp, tc_strict_priority_bits) == 6);
static_assert(offsetof(ostra_aqc_query_port_ets_config_resp, tc_bw_limits) == 16);
static_assert(offsetof(ostra_aqc_query_port_ets_config_resp, tc_bw_max) == 32);

// Its arrays lie at the same offsets as in ostra_aqc_query_vsi_ets_sla_config_resp (4, 12 and 28),
// but byte 3 carries `absolute_credits_enable` where the VSI answer has a reserved byte.
struct ostra_aqc_query_switching_comp_bw_config_resp {
    UINT8 tc_valid_bits;
    UINT8 reserved[2];
    UINT8 absolute_credits_enable;
    UINT8 tc_bw_share_credits[8];
    UINT16 tc_bw_limits[8];
    UINT16 tc_bw_max[2];
};
static_assert(sizeof(ostra_aqc_query_switching_comp_bw_config_resp) == 32);
static_assert(offsetof(ostra_aqc_query_switching_comp_bw_config_resp, tc_bw_limits) == 12);
static_assert(offsetof(ostra_aqc_query_switching_comp_bw_config_resp, tc_bw_max) == 28);

// ---- Command-set constants ---------------------------------------------------------------------------------------

inline constexpr UINT16 OSTRA_AQC_SET_WOL_FILTER_MAX_INDEX = 7;
// The top bit of a 16-bit word, so it can be combined with a smaller SEID without disturbing it:
// 0x0123 becomes 0x8123.
inline constexpr UINT16 OSTRA_AQC_MACVLAN_CMD_SEID_VALID = 0x8000;
inline constexpr UINT16 OSTRA_AQC_MACVLAN_ADD_IS_MCAST = 0x10;
// Sixty-four elements of 8 bytes are exactly the 512 bytes of OSTRA_AQ_LARGE_BUF. A list of 64
// still counts as an ordinary buffer and one of 65 (520 bytes) as a large one.
inline constexpr UINT16 OSTRA_AQC_VLAN_LARGE_COUNT = 64;
// The same 512-byte limit counted in dwords: 128 x 4 = 512.
inline constexpr UINT32 OSTRA_AQC_ALTERNATE_LARGE_COUNT = 128;
// The type is a 4-bit field in bits 9 to 12 of `flags`, so the mask is 0x1E00. Geneve, type 2,
// appears there as 2 << 9 = 0x400. Compare after masking and shifting, not with the raw flags.
inline constexpr UINT16 OSTRA_AQC_CLOUD_TNL_TYPE_SHIFT = 9, OSTRA_AQC_CLOUD_TNL_TYPE_MASK = 0xF << 9;
inline constexpr UINT16 OSTRA_AQC_CLOUD_TNL_TYPE_GENEVE = 2;
// The filter routines take a UINT8 count, so a longer list must be split by the caller: 256 would
// arrive as 0. At the limit the buffer is 255 x 64 = 16320 bytes, which still fits the 16-bit
// `datalen`.
inline constexpr UINT32 OSTRA_AQC_MAX_CLOUD_FILTERS = 255;  // the count travels in 8 bits
inline constexpr UINT32 OSTRA_PXE_MODE_REGISTER = 0x12A500;
inline constexpr UINT32 OSTRA_AQ_RC_OEM_POST_UPDATE_NOT_IMPLEMENTED = 3;

// ---- The command set ---------------------------------------------------------------------------------------------


INT32 ostra_aq_get_firmware_version(ostra_hw *hw, UINT16 *fw_major, UINT16 *fw_minor, UINT32 *fw_build,
                                    UINT16 *api_major, UINT16 *api_minor, ostra_asq_cmd_details *details);
INT32 ostra_aq_send_driver_version(ostra_hw *hw, ostra_driver_version *dv, ostra_asq_cmd_details *details);
// This command itself travels through the send queue, so it has to go out while that queue is
// still running, before the rings are torn down.
INT32 ostra_aq_queue_shutdown(ostra_hw *hw, BOOLEAN unloading);
INT32 ostra_aq_set_pf_context(ostra_hw *hw, UINT8 pf_id, ostra_asq_cmd_details *details);
// Pairs with ostra_aq_release_resource, which needs the same `resource` and `sdp_number`.
// `timeout` is a pointer to 64 bits, so a 32-bit variable must not be passed through a cast.
INT32 ostra_aq_request_resource(ostra_hw *hw, UINT32 resource, UINT32 access, UINT8 sdp_number, UINT64 *timeout,
                                ostra_asq_cmd_details *details);
INT32 ostra_aq_release_resource(ostra_hw *hw, UINT32 resource, UINT8 sdp_number, ostra_asq_cmd_details *details);
INT32 ostra_aq_set_arp_proxy_config(ostra_hw *hw, ostra_aqc_arp_proxy_data *proxy_config, ostra_asq_cmd_details *details);
INT32 ostra_aq_set_ns_proxy_table_entry(ostra_hw *hw, ostra_aqc_ns_proxy_data *ns_proxy_table_entry, ostra_asq_cmd_details *details);
// Test the returned flags before using an address. With 0x50 both `pf_lan_mac` and `port_mac` are
// valid; with 0x10 only the LAN one of these two is.
INT32 ostra_aq_mac_address_read(ostra_hw *hw, UINT16 *flags, ostra_aqc_mac_address_read_data *addrs, ostra_asq_cmd_details *details);
INT32 ostra_aq_mac_address_write(ostra_hw *hw, UINT16 flags, const UINT8 *mac_addr, ostra_asq_cmd_details *details);
INT32 ostra_aq_clear_pxe_mode(ostra_hw *hw, ostra_asq_cmd_details *details);
// `filter_index` runs from 0 to OSTRA_AQC_SET_WOL_FILTER_MAX_INDEX, that is eight filters. The two
// `_valid` arguments are separate from the values they belong to, so a FALSE value can be told
// from one that is not meant to be applied.
INT32 ostra_aq_set_clear_wol_filter(ostra_hw *hw, UINT8 filter_index, ostra_aqc_set_wol_filter_data *filter,
                                    BOOLEAN set_filter, BOOLEAN no_wol_tco, BOOLEAN filter_valid,
                                    BOOLEAN no_wol_tco_valid, ostra_asq_cmd_details *details);
INT32 ostra_aq_get_wake_event_reason(ostra_hw *hw, UINT16 *wake_reason, ostra_asq_cmd_details *details);
INT32 ostra_aq_get_switch_config(ostra_hw *hw, void *buf, UINT16 buf_size, UINT16 *start_seid, ostra_asq_cmd_details *details);
INT32 ostra_aq_add_statistics(ostra_hw *hw, UINT16 seid, UINT16 vlan_id, UINT16 *stat_index, ostra_asq_cmd_details *details);
INT32 ostra_aq_remove_statistics(ostra_hw *hw, UINT16 seid, UINT16 vlan_id, UINT16 stat_index, ostra_asq_cmd_details *details);
INT32 ostra_aq_set_port_parameters(ostra_hw *hw, UINT16 bad_frame_vsi, BOOLEAN save_bad_pac, BOOLEAN pad_short_pac,
                                   BOOLEAN double_vlan, ostra_asq_cmd_details *details);
INT32 ostra_aq_get_switch_resource_alloc(ostra_hw *hw, UINT8 *num_entries, void *buf, UINT16 count, ostra_asq_cmd_details *details);
INT32 ostra_aq_set_switch_config(ostra_hw *hw, UINT16 flags, UINT16 valid_flags, ostra_asq_cmd_details *details);
INT32 ostra_aq_rx_ctl_read_register(ostra_hw *hw, UINT32 reg_addr, UINT32 *reg_val, ostra_asq_cmd_details *details);
INT32 ostra_aq_rx_ctl_write_register(ostra_hw *hw, UINT32 reg_addr, UINT32 reg_val, ostra_asq_cmd_details *details);
INT32 ostra_aq_add_pvirt(ostra_hw *hw, UINT16 flags, UINT16 mac_seid, UINT16 vsi_seid, UINT16 *ret_seid);
// The number outputs match fields of ostra_aqc_get_veb_parameters_completion by name. `floating`
// has no field of its own there and has to be derived from the answer.
INT32 ostra_aq_get_veb_parameters(ostra_hw *hw, UINT16 veb_seid, UINT16 *switch_id, BOOLEAN *floating,
                                  UINT16 *statistic_index, UINT16 *vebs_used, UINT16 *vebs_free, ostra_asq_cmd_details *details);
INT32 ostra_aq_add_veb(ostra_hw *hw, UINT16 uplink_seid, UINT16 downlink_seid, UINT8 enabled_tc, BOOLEAN default_port,
                       UINT16 *veb_seid, BOOLEAN enable_stats, ostra_asq_cmd_details *details);
// `details` is not the last argument here: `rx_only_promisc` follows it. The multicast and
// broadcast routines below end with `details`, so a call copied from them needs its arguments
// checked.
INT32 ostra_aq_set_vsi_unicast_promiscuous(ostra_hw *hw, UINT16 seid, BOOLEAN set, ostra_asq_cmd_details *details,
                                           BOOLEAN rx_only_promisc);
INT32 ostra_aq_set_vsi_multicast_promiscuous(ostra_hw *hw, UINT16 seid, BOOLEAN set, ostra_asq_cmd_details *details);
INT32 ostra_aq_set_vsi_broadcast(ostra_hw *hw, UINT16 seid, BOOLEAN set_filter, ostra_asq_cmd_details *details);
INT32 ostra_aq_set_default_vsi(ostra_hw *hw, UINT16 seid, ostra_asq_cmd_details *details);
INT32 ostra_aq_clear_default_vsi(ostra_hw *hw, UINT16 seid, ostra_asq_cmd_details *details);
INT32 ostra_aq_set_vsi_vlan_promisc(ostra_hw *hw, UINT16 seid, BOOLEAN enable, ostra_asq_cmd_details *details);
INT32 ostra_aq_set_vsi_uc_promisc_on_vlan(ostra_hw *hw, UINT16 seid, BOOLEAN enable, UINT16 vid,
                                          ostra_asq_cmd_details *details);
INT32 ostra_aq_set_vsi_mc_promisc_on_vlan(ostra_hw *hw, UINT16 seid, BOOLEAN enable, UINT16 vid,
                                          ostra_asq_cmd_details *details);
INT32 ostra_aq_add_rem_control_packet_filter(ostra_hw *hw, const UINT8 *mac_addr, UINT16 ethtype, UINT16 flags,
                                             UINT16 vsi_seid, UINT16 queue, BOOLEAN is_add,
                                             ostra_control_filter_stats *stats, ostra_asq_cmd_details *details);
// Geneve tenant ids travel in the upper 24 bits: shifts them in place.
void ostra_fix_up_geneve_vni(ostra_aqc_add_remove_cloud_filters_element_data *filters, UINT8 filter_count);
INT32 ostra_aq_delete_element(ostra_hw *hw, UINT16 seid, ostra_asq_cmd_details *details);
// `count` is in elements, while the send routine takes a 16-bit byte size. At 16 bytes each, 4095
// elements (65520 bytes) are the most that fit; 4096 would come to 65536 and wrap to 0. The same
// holds for the remove list.
INT32 ostra_aq_add_macvlan(ostra_hw *hw, UINT16 seid, ostra_aqc_add_macvlan_element_data *mv_list, UINT16 count,
                           ostra_asq_cmd_details *details);
INT32 ostra_aq_remove_macvlan(ostra_hw *hw, UINT16 seid, ostra_aqc_remove_macvlan_element_data *mv_list,
                              UINT16 count, ostra_asq_cmd_details *details);
// With an 8-bit count the longest list is 255 x 8 = 2040 bytes, so the buffer size cannot
// overflow, but it does pass the large-buffer limit from 65 elements on.
INT32 ostra_aq_add_vlan(ostra_hw *hw, UINT16 seid, ostra_aqc_add_remove_vlan_element_data *v_list, UINT8 count,
                        ostra_asq_cmd_details *details);
INT32 ostra_aq_remove_vlan(ostra_hw *hw, UINT16 seid, ostra_aqc_add_remove_vlan_element_data *v_list, UINT8 count,
                           ostra_asq_cmd_details *details);
INT32 ostra_aq_add_tag(ostra_hw *hw, BOOLEAN direct_to_queue, UINT16 vsi_seid, UINT16 tag, UINT16 queue_num,
                       UINT16 *tags_used, UINT16 *tags_free, ostra_asq_cmd_details *details);
INT32 ostra_aq_remove_tag(ostra_hw *hw, UINT16 vsi_seid, UINT16 tag, UINT16 *tags_used, UINT16 *tags_free,
                          ostra_asq_cmd_details *details);
INT32 ostra_aq_add_mcast_etag(ostra_hw *hw, UINT16 pv_seid, UINT16 etag, UINT8 num_tags_in_buf, void *buf,
                              UINT16 *tags_used, UINT16 *tags_free, ostra_asq_cmd_details *details);
INT32 ostra_aq_remove_mcast_etag(ostra_hw *hw, UINT16 pv_seid, UINT16 etag, UINT16 *tags_used, UINT16 *tags_free,
                                 ostra_asq_cmd_details *details);
INT32 ostra_aq_update_tag(ostra_hw *hw, UINT16 vsi_seid, UINT16 old_tag, UINT16 new_tag, UINT16 *tags_used,
                          UINT16 *tags_free, ostra_asq_cmd_details *details);
// Eight filters of 64 bytes fill 512 bytes, so a list becomes a large buffer from the ninth on.
// Geneve ids need ostra_fix_up_geneve_vni applied exactly once on the way to the firmware.
INT32 ostra_aq_add_cloud_filters(ostra_hw *hw, UINT16 seid, ostra_aqc_add_remove_cloud_filters_element_data *filters,
                                 UINT8 filter_count);
INT32 ostra_aq_remove_cloud_filters(ostra_hw *hw, UINT16 seid,
                                    ostra_aqc_add_remove_cloud_filters_element_data *filters, UINT8 filter_count);
INT32 ostra_aq_dcb_ignore_pfc(ostra_hw *hw, UINT8 tcmap, BOOLEAN request, UINT8 *tcmap_ret, ostra_asq_cmd_details *details);
INT32 ostra_aq_dcb_updated(ostra_hw *hw, ostra_asq_cmd_details *details);
INT32 ostra_aq_config_vsi_bw_limit(ostra_hw *hw, UINT16 seid, UINT16 credit, UINT8 max_credit, ostra_asq_cmd_details *details);
INT32 ostra_aq_config_switch_comp_bw_limit(ostra_hw *hw, UINT16 seid, UINT16 credit, UINT8 max_bw, ostra_asq_cmd_details *details);
INT32 ostra_aq_resume_port_tx(ostra_hw *hw, ostra_asq_cmd_details *details);
INT32 ostra_aq_configure_partition_bw(ostra_hw *hw, void *bw_data, ostra_asq_cmd_details *details);
INT32 ostra_aq_get_phy_capabilities(ostra_hw *hw, BOOLEAN qualified_modules, BOOLEAN report_init,
                                    ostra_aq_get_phy_abilities_resp *abilities, ostra_asq_cmd_details *details);
INT32 ostra_aq_set_phy_config(ostra_hw *hw, ostra_aqc_set_phy_config *config, ostra_asq_cmd_details *details);
INT32 ostra_aq_set_mac_config(ostra_hw *hw, UINT16 max_frame_size, BOOLEAN crc_en, UINT16 pacing, ostra_asq_cmd_details *details);
INT32 ostra_aq_set_link_restart_an(ostra_hw *hw, BOOLEAN enable_link, ostra_asq_cmd_details *details);
INT32 ostra_aq_set_phy_int_mask(ostra_hw *hw, UINT16 mask, ostra_asq_cmd_details *details);
// The advertisement value has 64 bits, twice the width of a descriptor parameter word, so the two
// halves have to be put together in the right order.
INT32 ostra_aq_get_local_advt_reg(ostra_hw *hw, UINT64 *advt_reg, ostra_asq_cmd_details *details);
INT32 ostra_aq_set_local_advt_reg(ostra_hw *hw, UINT64 advt_reg, ostra_asq_cmd_details *details);
INT32 ostra_aq_get_partner_advt(ostra_hw *hw, UINT64 *advt_reg, ostra_asq_cmd_details *details);
// The loopback mode of the set-loopback-modes command, its first parameter word as it stands; which modes a
// value selects is the firmware's.
typedef UINT16 ostra_lb_mode;
// Keeps the type at the width of the command's parameter word. Replacing the typedef with a plain
// enum would normally make it as wide as an int and fail here.
static_assert(sizeof(ostra_lb_mode) == 2);
INT32 ostra_aq_set_lb_modes(ostra_hw *hw, ostra_lb_mode lb_modes, ostra_asq_cmd_details *details);
INT32 ostra_aq_set_phy_debug(ostra_hw *hw, UINT8 cmd_flags, ostra_asq_cmd_details *details);
// `last_command` marks the end of a series. Since one command may not be longer than a sector or
// cross into the next, a long range takes several, with the mark on the final one.
INT32 ostra_aq_read_nvm(ostra_hw *hw, UINT8 module_pointer, UINT32 offset, UINT16 length, void *data,
                        BOOLEAN last_command, ostra_asq_cmd_details *details);
INT32 ostra_aq_erase_nvm(ostra_hw *hw, UINT8 module_pointer, UINT32 offset, UINT16 length, BOOLEAN last_command,
                         ostra_asq_cmd_details *details);
INT32 ostra_aq_update_nvm(ostra_hw *hw, UINT8 module_pointer, UINT32 offset, UINT16 length, void *data,
                          BOOLEAN last_command, ostra_asq_cmd_details *details);
INT32 ostra_aq_read_nvm_config(ostra_hw *hw, UINT8 cmd_flags, UINT32 field_id, void *data, UINT16 buf_size,
                               UINT16 *element_count, ostra_asq_cmd_details *details);
INT32 ostra_aq_write_nvm_config(ostra_hw *hw, UINT8 cmd_flags, void *data, UINT16 buf_size, UINT16 element_count,
                                ostra_asq_cmd_details *details);
INT32 ostra_aq_oem_post_update(ostra_hw *hw, void *buff, UINT16 buff_size, ostra_asq_cmd_details *details);
INT32 ostra_aq_send_msg_to_vf(ostra_hw *hw, UINT16 vfid, UINT32 v_opcode, UINT32 v_retval, UINT8 *msg,
                              UINT16 msglen, ostra_asq_cmd_details *details);
// Two address and value pairs are four 32-bit words, 16 bytes, which is what the descriptor's
// parameter area holds. Longer runs go through the indirect form and its buffer.
INT32 ostra_aq_alternate_write(ostra_hw *hw, UINT32 reg_addr0, UINT32 reg_val0, UINT32 reg_addr1, UINT32 reg_val1);
// `dw_count` counts dwords, not bytes. Above 128 the buffer is a large one, and 16383 dwords
// (65532 bytes) are the most that a 16-bit buffer size can express.
INT32 ostra_aq_alternate_write_indirect(ostra_hw *hw, UINT32 addr, UINT32 dw_count, void *buffer);
// Two unrelated addresses can be read at once, which suits pairs such as the bandwidth limits of a
// PF: for PF 2 these are the dwords 2 x 64 + 15 = 143 and 142.
INT32 ostra_aq_alternate_read(ostra_hw *hw, UINT32 reg_addr0, UINT32 *reg_val0, UINT32 reg_addr1, UINT32 *reg_val1);
INT32 ostra_aq_alternate_read_indirect(ostra_hw *hw, UINT32 addr, UINT32 dw_count, void *buffer);
INT32 ostra_aq_alternate_write_done(ostra_hw *hw, UINT8 bios_mode, BOOLEAN *reset_needed);
INT32 ostra_aq_set_oem_mode(ostra_hw *hw, UINT8 oem_mode);
INT32 ostra_aq_alternate_clear(ostra_hw *hw);
INT32 ostra_aq_get_lldp_mib(ostra_hw *hw, UINT8 bridge_type, UINT8 mib_type, void *buff, UINT16 buff_size,
                            UINT16 *local_len, UINT16 *remote_len, ostra_asq_cmd_details *details);
INT32 ostra_aq_cfg_lldp_mib_change_event(ostra_hw *hw, BOOLEAN enable_update, ostra_asq_cmd_details *details);
// In the three TLV edits `buff_size` is the size of the buffer and the TLV lengths describe a part
// of it, so the two are not interchangeable. The update takes an old and a new length because the
// replacement may differ in size from what it replaces.
INT32 ostra_aq_add_lldp_tlv(ostra_hw *hw, UINT8 bridge_type, void *buff, UINT16 buff_size, UINT16 tlv_len,
                            UINT16 *mib_len, ostra_asq_cmd_details *details);
INT32 ostra_aq_update_lldp_tlv(ostra_hw *hw, UINT8 bridge_type, void *buff, UINT16 buff_size, UINT16 old_len,
                               UINT16 new_len, UINT16 offset, UINT16 *mib_len, ostra_asq_cmd_details *details);
INT32 ostra_aq_delete_lldp_tlv(ostra_hw *hw, UINT8 bridge_type, void *buff, UINT16 buff_size, UINT16 tlv_len,
                               UINT16 *mib_len, ostra_asq_cmd_details *details);
INT32 ostra_aq_stop_lldp(ostra_hw *hw, BOOLEAN shutdown_agent, ostra_asq_cmd_details *details);
INT32 ostra_aq_start_lldp(ostra_hw *hw, ostra_asq_cmd_details *details);
INT32 ostra_aq_get_cee_dcb_config(ostra_hw *hw, void *buff, UINT16 buff_size, ostra_asq_cmd_details *details);
INT32 ostra_aq_set_lldp_mib(ostra_hw *hw, UINT8 mib_type, void *buff, UINT16 buff_size, ostra_asq_cmd_details *details);
INT32 ostra_aq_start_stop_dcbx(ostra_hw *hw, BOOLEAN start_agent, ostra_asq_cmd_details *details);
// Keep the value returned through `filter_index`: ostra_aq_del_udp_tunnel identifies the tunnel by
// index and not by its UDP port.
INT32 ostra_aq_add_udp_tunnel(ostra_hw *hw, UINT16 udp_port, UINT8 protocol_index, UINT8 *filter_index, ostra_asq_cmd_details *details);
INT32 ostra_aq_del_udp_tunnel(ostra_hw *hw, UINT8 index, ostra_asq_cmd_details *details);
// `set` chooses the direction of the same 52-byte record: out to the firmware or back from it. The
// get and set routines that follow have the same arguments without this switch.
INT32 ostra_aq_get_set_rss_key(ostra_hw *hw, UINT16 vsi_id, ostra_aqc_get_set_rss_key_data *key, BOOLEAN set);
INT32 ostra_aq_get_rss_key(ostra_hw *hw, UINT16 vsi_id, ostra_aqc_get_set_rss_key_data *key);
INT32 ostra_aq_set_rss_key(ostra_hw *hw, UINT16 vsi_id, ostra_aqc_get_set_rss_key_data *key);
// `lut` is an array of bytes, so `lut_size` is both its entry count and its length in bytes. For a
// get it must not exceed the caller's array, which is written.
INT32 ostra_aq_get_set_rss_lut(ostra_hw *hw, UINT16 vsi_id, BOOLEAN pf_lut, UINT8 *lut, UINT16 lut_size, BOOLEAN set);
INT32 ostra_aq_get_rss_lut(ostra_hw *hw, UINT16 vsi_id, BOOLEAN pf_lut, UINT8 *lut, UINT16 lut_size);
INT32 ostra_aq_set_rss_lut(ostra_hw *hw, UINT16 vsi_id, BOOLEAN pf_lut, UINT8 *lut, UINT16 lut_size);
// Add, update and get share one context. To change a single property, read the current ones into
// `info` with the get routine, edit them and send the same context with the update, so the other
// properties keep their values.
INT32 ostra_aq_add_vsi(ostra_hw *hw, ostra_vsi_context *vsi_ctx, ostra_asq_cmd_details *details);
INT32 ostra_aq_update_vsi_params(ostra_hw *hw, ostra_vsi_context *vsi_ctx, ostra_asq_cmd_details *details);
INT32 ostra_aq_get_vsi_params(ostra_hw *hw, ostra_vsi_context *vsi_ctx, ostra_asq_cmd_details *details);
// `id` means different things by opcode: the add routine has a destination VSI in this place and
// the delete routine the rule to remove. `mr_list` holds `count` 16-bit entries, so 256 of them
// make 512 bytes.
INT32 ostra_mirrorrule_op(ostra_hw *hw, UINT16 opcode, UINT16 sw_seid, UINT16 rule_type, UINT16 id, UINT16 count,
                          UINT16 *mr_list, ostra_asq_cmd_details *details, UINT16 *rule_id, UINT16 *rules_used,
                          UINT16 *rules_free);
INT32 ostra_aq_add_mirrorrule(ostra_hw *hw, UINT16 sw_seid, UINT16 rule_type, UINT16 dest_vsi, UINT16 count,
                              UINT16 *mr_list, ostra_asq_cmd_details *details, UINT16 *rule_id, UINT16 *rules_used,
                              UINT16 *rules_free);
// Has no output for a rule id, as the caller supplies the one obtained from
// ostra_aq_add_mirrorrule. The updated used and free counts are still available.
INT32 ostra_aq_delete_mirrorrule(ostra_hw *hw, UINT16 sw_seid, UINT16 rule_type, UINT16 rule_id, UINT16 count,
                                 UINT16 *mr_list, ostra_asq_cmd_details *details, UINT16 *rules_used,
                                 UINT16 *rules_free);
// `buff` is untyped, so nothing checks that it matches `opcode`: record and size must belong to
// that command, and the sizes differ (32, 64 or 68 bytes). The eight routines that follow each fix
// the record type, so prefer them in new code.
INT32 ostra_aq_tx_sched_cmd(ostra_hw *hw, UINT16 seid, void *buff, UINT16 buff_size, UINT16 opcode,
                            ostra_asq_cmd_details *details);
INT32 ostra_aq_config_vsi_ets_sla_bw_limit(ostra_hw *hw, UINT16 seid, ostra_aqc_configure_vsi_ets_sla_bw_data *bw_data,
                                           ostra_asq_cmd_details *details);
INT32 ostra_aq_config_vsi_tc_bw(ostra_hw *hw, UINT16 seid, ostra_aqc_configure_vsi_tc_bw_data *bw_data,
                                ostra_asq_cmd_details *details);
INT32 ostra_aq_query_vsi_bw_config(ostra_hw *hw, UINT16 seid, ostra_aqc_query_vsi_bw_config_resp *bw_data,
                                   ostra_asq_cmd_details *details);
INT32 ostra_aq_query_vsi_ets_sla_config(ostra_hw *hw, UINT16 seid, ostra_aqc_query_vsi_ets_sla_config_resp *bw_data,
                                        ostra_asq_cmd_details *details);
INT32 ostra_aq_config_switch_comp_ets_bw_limit(ostra_hw *hw, UINT16 seid,
                                               ostra_aqc_configure_switching_comp_ets_bw_limit_data *bw_data,
                                               ostra_asq_cmd_details *details);
INT32 ostra_aq_query_switch_comp_ets_config(ostra_hw *hw, UINT16 seid,
                                            ostra_aqc_query_switching_comp_ets_config_resp *bw_data,
                                            ostra_asq_cmd_details *details);
INT32 ostra_aq_query_port_ets_config(ostra_hw *hw, UINT16 seid, ostra_aqc_query_port_ets_config_resp *bw_data,
                                     ostra_asq_cmd_details *details);
INT32 ostra_aq_query_switch_comp_bw_config(ostra_hw *hw, UINT16 seid,
                                           ostra_aqc_query_switching_comp_bw_config_resp *bw_data,
                                           ostra_asq_cmd_details *details);
INT32 ostra_aq_get_link_info(ostra_hw *hw, BOOLEAN enable_lse, ostra_link_status *link, ostra_asq_cmd_details *details);
ostra_media_type ostra_get_media_type(ostra_hw *hw);
// Register values are 64 bits wide here and in the debug write, but 32 bits in the modify routine
// and in the receive-control access above. Do not share a 32-bit variable between them.
INT32 ostra_aq_debug_read_register(ostra_hw *hw, UINT32 reg_addr, UINT64 *reg_val, ostra_asq_cmd_details *details);
INT32 ostra_aq_debug_write_register(ostra_hw *hw, UINT32 reg_addr, UINT64 reg_val, ostra_asq_cmd_details *details);
// Bits in neither mask keep their value. With disjoint masks, 0xF0 with `clear_mask` 0x30 and
// `set_mask` 0x01 becomes 0xC1.
INT32 ostra_aq_debug_modify_register(ostra_hw *hw, UINT32 reg_addr, UINT32 clear_mask, UINT32 set_mask,
                                     UINT32 *reg_val, ostra_asq_cmd_details *details);
// A table may not fit in one buffer. The returned next table and next index have the types of
// `table_id` and `start_index`, so a caller can feed them into the following call and continue the
// dump where it stopped.
INT32 ostra_aq_debug_dump(ostra_hw *hw, UINT8 cluster_id, UINT8 table_id, UINT32 start_index, UINT16 buff_size,
                          void *buff, UINT16 *ret_buff_size, UINT8 *ret_next_table, UINT32 *ret_next_index,
                          ostra_asq_cmd_details *details);

// Companion: the PF's bandwidth limits from the alternate RAM (dwords pf_id x 64 + 15 and + 14).
INT32 ostra_read_bw_from_alt_ram(ostra_hw *hw, UINT32 *max_bw, UINT32 *min_bw, BOOLEAN *min_valid,
                                 BOOLEAN *max_valid);

// ---- Shared-code register routines -------------------------------------------------------------------------------

// The send queue is enabled (bit 31 of its length register); FALSE when no register set was chosen.
BOOLEAN ostra_check_asq_alive(ostra_hw *hw);
// A descriptor (and its buffer) as debug lines, when `mask` meets `hw->debug_mask`.
void ostra_debug_aq(ostra_hw *hw, UINT32 mask, void *desc, void *buffer, UINT16 buf_len);

// ---- Shadow RAM through the register path ------------------------------------------------------------------------

INT32 ostra_init_nvm(ostra_hw *hw);
// Part of the register path: a word read has to wait for the done bit before its data is
// meaningful. A failure here must end the read, as the data register would still hold something
// else.
INT32 ostra_poll_sr_srctl_done_bit(ostra_hw *hw);
INT32 ostra_read_nvm_word_srctl(ostra_hw *hw, UINT16 offset, UINT16 *data);
// `words` is a pointer, unlike the count of ostra_read_nvm_aq, so treat the variable as one the
// call may change and do not reuse it as the original request.
INT32 ostra_read_nvm_buffer_srctl(ostra_hw *hw, UINT16 offset, UINT16 *words, UINT16 *data);
// The NVM lock (request and release of the NVM resource); blank mode takes nothing.
INT32 ostra_acquire_nvm(ostra_hw *hw, UINT32 access);
// Returns no status, so a failed release cannot be noticed by the caller. Call it once for each
// acquire that succeeded, on error paths too, or other users of the NVM stay locked out.
void ostra_release_nvm(ostra_hw *hw);
// One NVM read or update command: offsets and counts in words, refused when past the shadow RAM, longer than a
// sector or across two sectors.
INT32 ostra_read_nvm_aq(ostra_hw *hw, UINT8 module_pointer, UINT32 offset, UINT16 words, void *data,
                        BOOLEAN last_command);
// A request that is longer than a sector or crosses a sector boundary cannot be a single
// ostra_read_nvm_aq command and has to be cut at the boundaries. The 16-bit word offset reaches at
// most word 65535, just under 128 KB.
INT32 ostra_read_nvm_buffer_aq(ostra_hw *hw, UINT16 offset, UINT16 *words, UINT16 *data);
INT32 ostra_read_nvm_word_aq(ostra_hw *hw, UINT16 offset, UINT16 *data);
// The path of `flags` bit 0, no lock (the caller holds it).
INT32 __ostra_read_nvm_word(ostra_hw *hw, UINT16 offset, UINT16 *data);
// Use this form while already holding the lock, for example between a read and a write that belong
// together. The variant without underscores would ask for the lock again on the admin-queue path.
INT32 __ostra_read_nvm_buffer(ostra_hw *hw, UINT16 offset, UINT16 *words, UINT16 *data);
// The path of `flags` bit 0; the admin-queue path inside its own read lock.
INT32 ostra_read_nvm_word(ostra_hw *hw, UINT16 offset, UINT16 *data);
// The lock covers a single call, so the contents may change between two calls. A caller that needs
// several consistent reads should take the lock itself and use the underscore variants.
INT32 ostra_read_nvm_buffer(ostra_hw *hw, UINT16 offset, UINT16 *words, UINT16 *data);
INT32 ostra_write_nvm_aq(ostra_hw *hw, UINT8 module_pointer, UINT32 offset, UINT16 words, void *data,
                         BOOLEAN last_command);
// No write routine without the underscores is declared beside it, so bracket it with
// ostra_acquire_nvm and ostra_release_nvm. A write inside the checksummed area leaves the stored
// checksum stale until ostra_update_nvm_checksum runs.
INT32 __ostra_write_nvm_buffer(ostra_hw *hw, UINT8 module_pointer, UINT32 offset, UINT16 words, void *data);
// `data` points to one 16-bit word despite its untyped pointer, and `offset` counts words: word 3
// is at byte 6.
INT32 __ostra_write_nvm_word(ostra_hw *hw, UINT32 offset, void *data);

// ---- The software checksum of the shadow RAM ---------------------------------------------------------------------

INT32 ostra_calc_nvm_checksum(ostra_hw *hw, UINT16 *checksum);
// Run this after the last change of a series and before validating. Any later write to a covered
// word makes the stored sum wrong again.
INT32 ostra_update_nvm_checksum(ostra_hw *hw);
// `checksum` hands back a value besides the status, so the outcome has to be taken from the return
// code and not from the number.
INT32 ostra_validate_nvm_checksum(ostra_hw *hw, UINT16 *checksum);

// ---- Link, PHY, MAC and NVM routines on the command set ----------------------------------------------------------

ostra_aq_link_speed ostra_get_link_speed(ostra_hw *hw);
INT32 ostra_update_link_info(ostra_hw *hw);
// The return code tells whether the query worked and `link_up` tells the state of the link. Check
// the code first, or a failed query could be taken for a link that is down.
INT32 ostra_get_link_status(ostra_hw *hw, BOOLEAN *link_up);
// Besides the return code, `aq_failures` tells which step failed, in the OSTRA_SET_FC_AQ_FAIL_
// bits: reading the settings, writing them or refreshing the link data. After a failed refresh
// alone, the new settings may already be in force.
INT32 ostra_set_fc(ostra_hw *hw, UINT8 *aq_failures, BOOLEAN atomic_restart);
INT32 ostra_get_mac_addr(ostra_hw *hw, UINT8 *mac_addr);
INT32 ostra_get_port_mac_addr(ostra_hw *hw, UINT8 *mac_addr);
INT32 ostra_validate_mac_addr(const UINT8 *mac_addr);
void ostra_set_pci_config_data(ostra_hw *hw, UINT16 link_status);
// `pba_num_size` is the capacity of `pba_num` in bytes. Pass the real size of the array so that
// the string can be checked against it.
INT32 ostra_read_pba_string(ostra_hw *hw, UINT8 *pba_num, UINT32 pba_num_size);

// Separate bits, so one byte can report several failed steps: 0x1 | 0x4 = 0x5 stands for get and
// update. Test them with a mask rather than for equality.
inline constexpr UINT8 OSTRA_SET_FC_AQ_FAIL_GET = 0x1, OSTRA_SET_FC_AQ_FAIL_SET = 0x2,
                       OSTRA_SET_FC_AQ_FAIL_UPDATE = 0x4;
