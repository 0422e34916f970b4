// The admin-queue command set: one wrapper per firmware command, each building one descriptor (opcode, flag
// bits, parameter bytes), sending it with its optional buffer and copying fields of the write-back out; and
// the shared-code register routines the admin queue uses.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "ostra_adminq_cmd.h"
#include "ostra_type.h"

namespace {

// Kind of a buffer that the driver supplies. The two kinds differ only in the RD bit, so a command
// given the wrong one describes its buffer as travelling the other way.
constexpr UINT16 kToFirmware = OSTRA_AQ_FLAG_BUF | OSTRA_AQ_FLAG_RD;  // I>: the firmware reads the buffer
constexpr UINT16 kFromFirmware = OSTRA_AQ_FLAG_BUF;                   // I<: the firmware fills it

// One descriptor being built: the default direct descriptor, then flags and parameter bytes at "+n".
struct Command {
    // One object serves both directions: the request is written here, send passes its address on,
    // and get then reads the answer from the same bytes. A parameter the caller still needs must
    // be kept elsewhere before the send.
    ostra_aq_desc desc;

    // The default fill comes first because put and flags only change single fields. A parameter
    // that a wrapper does not set keeps what the fill left there.
    explicit Command(ostra_admin_queue_opc opcode) { ostra_fill_default_direct_cmd_desc(&desc, opcode); }

    // Callers name T explicitly because it fixes the width of the field: put<UINT8>(0, 1) touches
    // one byte, while a plain int literal would write four and spill into the neighbouring fields.
    // The copy is in host byte order, and memcpy keeps odd offsets such as 1 or 5 free of
    // alignment trouble.
    template <class T> Command &put(size_t at, T value) {
        // No field here is wider than a dword; 64-bit values are split by the callers, and a
        // six-byte MAC address is copied in directly. The highest offset used is 12, so a dword
        // there ends at byte 16 of the parameters.
        static_assert(sizeof(T) <= 4);
        std::memcpy(desc.params.raw + at, &value, sizeof value);
        return *this;
    }
    // Meaningful for an answer only after send has returned; before that it reads back the
    // request. Many commands answer in the same offsets the request used, so the meaning of an
    // offset changes across the send.
    template <class T> T get(size_t at) const {
        T value;
        std::memcpy(&value, desc.params.raw + at, sizeof value);
        return value;
    }
    // The bits are added to those already set, so the flags from the default fill survive and
    // several calls can be chained.
    Command &flags(UINT16 bits) {
        desc.flags = static_cast<UINT16>(desc.flags | bits);
        return *this;
    }
    // A buffer of `length` bytes; with `large` the large-buffer flag follows the length.
    Command &buffer(UINT16 kind, UINT32 length, bool large) {
        flags(kind);
        // The flag is set strictly above the limit: a buffer of exactly OSTRA_AQ_LARGE_BUF bytes
        // goes without it. The length is used for this test alone and is not stored in the
        // descriptor, so send still needs it.
        if (large && length > OSTRA_AQ_LARGE_BUF) flags(OSTRA_AQ_FLAG_LB);
        return *this;
    }
    // The defaults describe a direct command with no buffer and no details. The descriptor is
    // passed by address, which is what makes the answer readable through get and desc afterwards.
    INT32 send(ostra_hw *hw, void *buff = nullptr, UINT16 length = 0, ostra_asq_cmd_details *details = nullptr) {
        return ostra_asq_send_command(hw, &desc, buff, length, details);
    }
};

// The byte length of `count` elements of `size` bytes, counted without losing bits: a list longer than the
// queue's buffer is refused before anything is sent.
INT32 ListLength(const ostra_hw *hw, UINT32 count, UINT32 size, UINT16 *length) {
    // Both factors are 32 bits wide, so the product is formed in 64. A count of 0x40000001 dwords
    // is 0x100000004 bytes; in 32 bits it would shrink to 4 and pass the check below.
    const UINT64 bytes = UINT64{count} * size;
    // The second test protects the cut to UINT16: 4096 elements of 16 bytes make 65536, which
    // would become 0. On refusal *length is left untouched, so callers must leave before using it.
    if (bytes > hw->aq.asq_buf_size || bytes > 0xFFFF) return OSTRA_ERR_INVALID_SIZE;
    *length = static_cast<UINT16>(bytes);
    // A count of 0 is accepted here and gives length 0; callers that need at least one element
    // test for that themselves.
    return OSTRA_SUCCESS;
}

// This makes a result pointer optional for the caller. T is deduced from both arguments and must
// agree, which is why a BOOLEAN result is cast before it is passed in.
template <class T> void Set(T *out, T value) {
    if (out != nullptr) *out = value;
}

// Sends a tag command; on success its answer's used and free tag counts (at `at` and `at` + 2) go out.
INT32 SendWithTagCounts(Command &c, ostra_hw *hw, void *buf, UINT16 length, ostra_asq_cmd_details *details,
                        UINT32 at, UINT16 *tags_used, UINT16 *tags_free) {
    // The caller has already filled in the parameters and flags. The tag commands answer at offset
    // 12 and the multicast E-tag commands at offset 4, so the offset has to match the opcode.
    const INT32 status = c.send(hw, buf, length, details);
    if (status == OSTRA_SUCCESS) {
        Set(tags_used, c.get<UINT16>(at));
        Set(tags_free, c.get<UINT16>(at + 2));
    }
    // On failure neither count is written, so the caller's variables keep their earlier values.
    return status;
}

}  // namespace

// ---- Identity, resources, driver -----------------------------------------------------------------------------

INT32 ostra_aq_get_firmware_version(ostra_hw *hw, UINT16 *fw_major, UINT16 *fw_minor, UINT32 *fw_build,
                                    UINT16 *api_major, UINT16 *api_minor, ostra_asq_cmd_details *details) {
    // The answer is copied out of the parameter bytes as one structure and then handed out field
    // by field, each output being optional. The version adjustment at the end needs all four
    // version pointers; with one of them null the numbers go out as reported.
    Command c(ostra_aqc_opc_get_version);
    const INT32 status = c.send(hw, nullptr, 0, details);
    // Leaving here keeps every output untouched on failure.
    if (status != OSTRA_SUCCESS) return status;
    ostra_aqc_get_version answer;
    std::memcpy(&answer, c.desc.params.raw, sizeof answer);
    Set(fw_build, answer.fw_build);
    Set(fw_major, answer.fw_major);
    Set(fw_minor, answer.fw_minor);
    Set(api_major, answer.api_major);
    Set(api_minor, answer.api_minor);
    // API 1.1 on firmware newer than 4.1 is reported as 1.2.
    if (api_major != nullptr && fw_major != nullptr && fw_minor != nullptr && api_minor != nullptr &&
        *api_major == 1 && *api_minor == 1 && (*fw_major > 4 || (*fw_major == 4 && *fw_minor > 1)))
        *api_minor = 2;
    return status;
}

// The four version bytes go into the parameters and the driver string into the buffer. dv must
// stay valid until the send returns, since the string is sent from the caller's structure.
INT32 ostra_aq_send_driver_version(ostra_hw *hw, ostra_driver_version *dv, ostra_asq_cmd_details *details) {
    if (dv == nullptr) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_driver_version);
    // Only the direction flags are wanted here. The string length is not known yet, and with the
    // large flag off it plays no part.
    c.buffer(kToFirmware, 0, false);
    c.put<UINT8>(0, dv->major_version).put<UINT8>(1, dv->minor_version);
    c.put<UINT8>(2, dv->build_version).put<UINT8>(3, dv->subbuild_version);
    UINT16 length = 0;
    // The length stops at the terminator, at the first byte outside 7-bit ASCII, or at the end of
    // the array, whichever comes first. The bound is tested before the byte is read, so an
    // unterminated string is not overrun, and the terminator is not counted: "abc" gives 3.
    while (length < sizeof dv->driver_string && dv->driver_string[length] != 0 && dv->driver_string[length] < 0x80)
        ++length;
    return c.send(hw, dv->driver_string, length, details);
}

// The unloading flag is turned into exactly 0 or 1 and written as a full dword.
INT32 ostra_aq_queue_shutdown(ostra_hw *hw, BOOLEAN unloading) {
    Command c(ostra_aqc_opc_queue_shutdown);
    c.put<UINT32>(0, unloading ? 1 : 0);
    return c.send(hw);
}

// The function number travels in byte 0 of the parameters, with no buffer.
INT32 ostra_aq_set_pf_context(ostra_hw *hw, UINT8 pf_id, ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_set_pf_context);
    c.put<UINT8>(0, pf_id);
    return c.send(hw, nullptr, 0, details);
}

// The resource id goes to +0, the access kind to +2 and the pin number to +8, and the hold time
// comes back at +4. The time is passed out on success and also when the last queue status is
// EBUSY, but the return value is still the send's, so a filled timeout does not mean the resource
// was granted.
INT32 ostra_aq_request_resource(ostra_hw *hw, UINT32 resource, UINT32 access, UINT8 sdp_number, UINT64 *timeout,
                                ostra_asq_cmd_details *details) {
    ostra_debug_func("ostra_aq_request_resource");
    Command c(ostra_aqc_opc_request_resource);
    c.put<UINT16>(0, static_cast<UINT16>(resource)).put<UINT16>(2, static_cast<UINT16>(access));
    c.put<UINT32>(8, sdp_number);
    // asq_last_status is read straight after this send. Another command in between could replace
    // it and make the busy test judge the wrong answer.
    const INT32 status = c.send(hw, nullptr, 0, details);
    // A busy answer still says how long the holder keeps the resource.
    if ((status == OSTRA_SUCCESS || hw->aq.asq_last_status == OSTRA_AQ_RC_EBUSY) && timeout != nullptr)
        *timeout = c.get<UINT32>(4);
    return status;
}

// The resource and the pin go to the same offsets as in ostra_aq_request_resource, so the pair
// given there has to be given here again.
INT32 ostra_aq_release_resource(ostra_hw *hw, UINT32 resource, UINT8 sdp_number, ostra_asq_cmd_details *details) {
    ostra_debug_func("ostra_aq_release_resource");
    Command c(ostra_aqc_opc_release_resource);
    c.put<UINT16>(0, static_cast<UINT16>(resource)).put<UINT32>(8, sdp_number);
    return c.send(hw, nullptr, 0, details);
}

// ---- Proxies, MAC addresses, wake-up ------------------------------------------------------------------------------

INT32 ostra_aq_set_arp_proxy_config(ostra_hw *hw, ostra_aqc_arp_proxy_data *proxy_config,
                                    ostra_asq_cmd_details *details) {
    // The structure is sent from the caller's memory, so a null pointer is refused before a
    // descriptor is built.
    if (proxy_config == nullptr) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_set_proxy_config);
    return c.send(hw, proxy_config, sizeof *proxy_config, details);
}

// This sends one table entry per call; a null entry is refused without touching the queue.
INT32 ostra_aq_set_ns_proxy_table_entry(ostra_hw *hw, ostra_aqc_ns_proxy_data *ns_proxy_table_entry,
                                        ostra_asq_cmd_details *details) {
    if (ns_proxy_table_entry == nullptr) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_set_ns_proxy_table_entry);
    return c.send(hw, ns_proxy_table_entry, sizeof *ns_proxy_table_entry, details);
}

// The addresses arrive in the caller's buffer and the word saying which of them are valid arrives
// at +0. That word is passed out whatever the status, and ostra_get_mac_addr and
// ostra_get_port_mac_addr test its bits before using an address.
INT32 ostra_aq_mac_address_read(ostra_hw *hw, UINT16 *flags, ostra_aqc_mac_address_read_data *addrs,
                                ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_mac_address_read);
    c.buffer(kFromFirmware, sizeof *addrs, true);
    const INT32 status = c.send(hw, addrs, sizeof *addrs, details);
    Set(flags, c.get<UINT16>(0));
    return status;
}

// The address is packed with its first byte most significant: 02:11:22:33:44:55 gives 0x0211 at +2
// and 0x22334455 at +4. mac_addr must point to at least six bytes.
INT32 ostra_aq_mac_address_write(ostra_hw *hw, UINT16 flags, const UINT8 *mac_addr, ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_mac_address_write);
    c.put<UINT16>(0, flags);
    c.put<UINT16>(2, static_cast<UINT16>(mac_addr[0] << 8 | mac_addr[1]));
    // The casts come before the shifts because a byte promotes to int, and a value of 0x80 or more
    // shifted left by 24 would run into the sign bit.
    c.put<UINT32>(4, static_cast<UINT32>(mac_addr[2]) << 24 | static_cast<UINT32>(mac_addr[3]) << 16 |
                         static_cast<UINT32>(mac_addr[4]) << 8 | mac_addr[5]);
    return c.send(hw, nullptr, 0, details);
}

// Two steps make up this routine: the command with 2 in byte 0, then a write of 1 to
// OSTRA_PXE_MODE_REGISTER. The register is written whatever the command returned, and the
// command's status is what the caller gets.
INT32 ostra_aq_clear_pxe_mode(ostra_hw *hw, ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_clear_pxe_mode);
    c.put<UINT8>(0, 2);
    const INT32 status = c.send(hw, nullptr, 0, details);
    wr32(hw, OSTRA_PXE_MODE_REGISTER, 1);
    return status;
}

INT32 ostra_aq_set_clear_wol_filter(ostra_hw *hw, UINT8 filter_index, ostra_aqc_set_wol_filter_data *filter,
                                    BOOLEAN set_filter, BOOLEAN no_wol_tco, BOOLEAN filter_valid,
                                    BOOLEAN no_wol_tco_valid, ostra_asq_cmd_details *details) {
    // The index is checked against the last valid slot, so the maximum itself is allowed.
    if (filter_index > OSTRA_AQC_SET_WOL_FILTER_MAX_INDEX) return OSTRA_ERR_PARAM;
    // A filter is needed only for setting; clearing works from the index alone and accepts null.
    if (set_filter && filter == nullptr) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_set_wol_filter);
    c.put<UINT16>(0, filter_index);
    c.put<UINT16>(2, static_cast<UINT16>((set_filter ? 0x8000 : 0) | (no_wol_tco ? 0x4000 : 0)));
    // This word uses the same bit positions as the one before it: there a bit carries the value,
    // here it says that the value counts. Setting a filter with only filter_valid given sends
    // 0x8000 and 0x8000; clearing it the same way sends 0 and 0x8000.
    c.put<UINT16>(4, static_cast<UINT16>((filter_valid ? 0x8000 : 0) | (no_wol_tco_valid ? 0x4000 : 0)));
    if (set_filter) return c.send(hw, filter, sizeof *filter, details);
    return c.send(hw, nullptr, 0, details);
}

// The reason is taken from +2 of the answer, and only on success; a null wake_reason is accepted.
INT32 ostra_aq_get_wake_event_reason(ostra_hw *hw, UINT16 *wake_reason, ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_get_wake_reason);
    const INT32 status = c.send(hw, nullptr, 0, details);
    if (status == OSTRA_SUCCESS) Set(wake_reason, c.get<UINT16>(2));
    return status;
}

// ---- Switch ------------------------------------------------------------------------------------------------------

INT32 ostra_aq_get_switch_config(ostra_hw *hw, void *buf, UINT16 buf_size, UINT16 *start_seid,
                                 ostra_asq_cmd_details *details) {
    // start_seid is both input and output: its value is sent at +0 and then replaced by the same
    // bytes of the write-back, whatever the status. It is dereferenced without a test, so it must
    // not be null.
    Command c(ostra_aqc_opc_get_switch_config);
    c.buffer(kFromFirmware, buf_size, true);
    c.put<UINT16>(0, *start_seid);
    const INT32 status = c.send(hw, buf, buf_size, details);
    *start_seid = c.get<UINT16>(0);
    return status;
}

// The statistic index comes back at +4. It is the handle that ostra_aq_remove_statistics wants, so
// the caller has to keep it together with the seid and VLAN.
INT32 ostra_aq_add_statistics(ostra_hw *hw, UINT16 seid, UINT16 vlan_id, UINT16 *stat_index,
                              ostra_asq_cmd_details *details) {
    if (seid == 0 || stat_index == nullptr) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_add_statistics);
    c.put<UINT16>(0, seid).put<UINT16>(2, vlan_id);
    const INT32 status = c.send(hw, nullptr, 0, details);
    if (status == OSTRA_SUCCESS) *stat_index = c.get<UINT16>(4);
    return status;
}

// This takes the seid and VLAN at the offsets used when the counter was added, plus the index
// returned then at +4.
INT32 ostra_aq_remove_statistics(ostra_hw *hw, UINT16 seid, UINT16 vlan_id, UINT16 stat_index,
                                 ostra_asq_cmd_details *details) {
    if (seid == 0) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_remove_statistics);
    c.put<UINT16>(0, seid).put<UINT16>(2, vlan_id).put<UINT16>(4, stat_index);
    return c.send(hw, nullptr, 0, details);
}

INT32 ostra_aq_set_port_parameters(ostra_hw *hw, UINT16 bad_frame_vsi, BOOLEAN save_bad_pac, BOOLEAN pad_short_pac,
                                   BOOLEAN double_vlan, ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_set_port_parameters);
    // Each option is one bit: saving bad frames and double VLAN without padding gives 0x1 | 0x4 =
    // 0x5. All three are sent on every call, so an option passed as FALSE goes down as 0 and not
    // as "unchanged".
    c.put<UINT16>(0, static_cast<UINT16>((save_bad_pac ? 0x1 : 0) | (pad_short_pac ? 0x2 : 0) |
                                         (double_vlan ? 0x4 : 0)));
    c.put<UINT16>(2, bad_frame_vsi);
    return c.send(hw, nullptr, 0, details);
}

INT32 ostra_aq_get_switch_resource_alloc(ostra_hw *hw, UINT8 *num_entries, void *buf, UINT16 count,
                                         ostra_asq_cmd_details *details) {
    UINT16 length = 0;
    // An entry takes 16 bytes, so 3 entries ask for 48. buf must have room for count entries,
    // while num_entries receives the number the firmware reports in byte 0.
    if (const INT32 refused = ListLength(hw, count, 16, &length)) return refused;
    Command c(ostra_aqc_opc_get_switch_resource_alloc);
    c.buffer(kFromFirmware, length, true);
    const INT32 status = c.send(hw, buf, length, details);
    if (status == OSTRA_SUCCESS) Set(num_entries, c.get<UINT8>(0));
    return status;
}

// Two words travel together, the flags and the mask of flags that are valid; both are passed
// through without checks.
INT32 ostra_aq_set_switch_config(ostra_hw *hw, UINT16 flags, UINT16 valid_flags, ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_set_switch_config);
    c.put<UINT16>(0, flags).put<UINT16>(2, valid_flags);
    return c.send(hw, nullptr, 0, details);
}

// The address goes to +4 and the value is read at +12. On failure *reg_val is left alone, so a
// caller should not use it without testing the status.
INT32 ostra_aq_rx_ctl_read_register(ostra_hw *hw, UINT32 reg_addr, UINT32 *reg_val, ostra_asq_cmd_details *details) {
    if (reg_val == nullptr) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_rx_ctl_reg_read);
    c.put<UINT32>(4, reg_addr);
    const INT32 status = c.send(hw, nullptr, 0, details);
    if (status == OSTRA_SUCCESS) *reg_val = c.get<UINT32>(12);
    return status;
}

// The layout matches the read command, address at +4 and value at +12, except that the value goes
// down instead of coming back.
INT32 ostra_aq_rx_ctl_write_register(ostra_hw *hw, UINT32 reg_addr, UINT32 reg_val, ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_rx_ctl_reg_write);
    c.put<UINT32>(4, reg_addr).put<UINT32>(12, reg_val);
    return c.send(hw, nullptr, 0, details);
}

// The new seid comes back at +0, the bytes that carried the flags in the request, so the flags
// cannot be read from the descriptor afterwards.
INT32 ostra_aq_add_pvirt(ostra_hw *hw, UINT16 flags, UINT16 mac_seid, UINT16 vsi_seid, UINT16 *ret_seid) {
    if (vsi_seid == 0) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_add_pv);
    c.put<UINT16>(0, flags).put<UINT16>(2, mac_seid).put<UINT16>(4, vsi_seid);
    const INT32 status = c.send(hw);
    if (status == OSTRA_SUCCESS) Set(ret_seid, c.get<UINT16>(0));
    return status;
}

// The answer is unpacked from five words between +2 and +10. Every output is optional, and none is
// written if the command fails.
INT32 ostra_aq_get_veb_parameters(ostra_hw *hw, UINT16 veb_seid, UINT16 *switch_id, BOOLEAN *floating,
                                  UINT16 *statistic_index, UINT16 *vebs_used, UINT16 *vebs_free,
                                  ostra_asq_cmd_details *details) {
    if (veb_seid == 0) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_get_veb_parameters);
    c.put<UINT16>(0, veb_seid);
    const INT32 status = c.send(hw, nullptr, 0, details);
    if (status != OSTRA_SUCCESS) return status;
    Set(switch_id, c.get<UINT16>(2));
    // Only bit 0 of the flag word tells whether the VEB is floating. The cast gives Set the same
    // type as the pointer.
    Set(floating, static_cast<BOOLEAN>(c.get<UINT16>(4) & 1));
    Set(statistic_index, c.get<UINT16>(6));
    Set(vebs_used, c.get<UINT16>(8));
    Set(vebs_free, c.get<UINT16>(10));
    return status;
}

INT32 ostra_aq_add_veb(ostra_hw *hw, UINT16 uplink_seid, UINT16 downlink_seid, UINT8 enabled_tc, BOOLEAN default_port,
                       UINT16 *veb_seid, BOOLEAN enable_stats, ostra_asq_cmd_details *details) {
    // The two seids are given together or left out together. Both zero asks for a floating VEB;
    // exactly one zero is refused.
    if ((uplink_seid == 0) != (downlink_seid == 0)) return OSTRA_ERR_PARAM;
    UINT16 flags = uplink_seid == 0 ? 0x1 : 0;  // floating
    // One of the two port-type bits is always set, and the statistics bit is inverted: 0x10 means
    // no statistics. A floating VEB with statistics that is not the default port gets 0x1 | 0x4 =
    // 0x5; a connected default one without statistics gets 0x2 | 0x10 = 0x12.
    flags = static_cast<UINT16>(flags | (default_port ? 0x2 : 0x4) | (enable_stats ? 0 : 0x10));
    Command c(ostra_aqc_opc_add_veb);
    c.put<UINT16>(0, uplink_seid).put<UINT16>(2, downlink_seid).put<UINT16>(4, flags).put<UINT8>(6, enabled_tc);
    const INT32 status = c.send(hw, nullptr, 0, details);
    if (status == OSTRA_SUCCESS) Set(veb_seid, c.get<UINT16>(8));
    return status;
}

// ---- VSIs --------------------------------------------------------------------------------------------------------

INT32 ostra_aq_add_vsi(ostra_hw *hw, ostra_vsi_context *vsi_ctx, ostra_asq_cmd_details *details) {
    // The context is input and output. Its info block goes down as the buffer and its connection
    // fields as parameters; on success the new seid, the VSI number and the allocation counts are
    // stored back into it.
    Command c(ostra_aqc_opc_add_vsi);
    c.buffer(kToFirmware, sizeof vsi_ctx->info, true);
    c.put<UINT16>(0, vsi_ctx->uplink_seid).put<UINT8>(2, vsi_ctx->connection_type);
    c.put<UINT8>(4, vsi_ctx->vf_num).put<UINT16>(6, vsi_ctx->flags);
    const INT32 status = c.send(hw, &vsi_ctx->info, sizeof vsi_ctx->info, details);
    if (status == OSTRA_SUCCESS) {
        // These offsets held the uplink seid, connection type, VF number and flags on the way
        // down. They can be read as results only after a successful send.
        vsi_ctx->seid = c.get<UINT16>(0);
        vsi_ctx->vsi_number = c.get<UINT16>(2);
        vsi_ctx->vsis_allocated = c.get<UINT16>(4);
        vsi_ctx->vsis_unallocated = c.get<UINT16>(6);
    }
    return status;
}

// vsi_ctx->seid selects the VSI, so the context must come from ostra_aq_add_vsi or
// ostra_aq_get_vsi_params, or have its seid filled in by hand. Only the two allocation counts are
// refreshed from the answer; seid and VSI number stay as they were.
INT32 ostra_aq_update_vsi_params(ostra_hw *hw, ostra_vsi_context *vsi_ctx, ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_update_vsi_parameters);
    c.buffer(kToFirmware, sizeof vsi_ctx->info, true);
    c.put<UINT16>(0, vsi_ctx->seid);
    const INT32 status = c.send(hw, &vsi_ctx->info, sizeof vsi_ctx->info, details);
    vsi_ctx->vsis_allocated = c.get<UINT16>(4);
    vsi_ctx->vsis_unallocated = c.get<UINT16>(6);
    return status;
}

// The counterpart of the update: the info block is the buffer the firmware fills. The seid in the
// context chooses the VSI and is itself rewritten from the answer together with the number and
// counts.
INT32 ostra_aq_get_vsi_params(ostra_hw *hw, ostra_vsi_context *vsi_ctx, ostra_asq_cmd_details *) {
    Command c(ostra_aqc_opc_get_vsi_parameters);
    c.buffer(kFromFirmware, sizeof vsi_ctx->info, true);
    c.put<UINT16>(0, vsi_ctx->seid);
    const INT32 status = c.send(hw, &vsi_ctx->info, sizeof vsi_ctx->info);
    if (status == OSTRA_SUCCESS) {
        vsi_ctx->seid = c.get<UINT16>(0);
        vsi_ctx->vsi_number = c.get<UINT16>(2);
        vsi_ctx->vsis_allocated = c.get<UINT16>(4);
        vsi_ctx->vsis_unallocated = c.get<UINT16>(6);
    }
    return status;
}

// ---- Mirror rules ----------------------------------------------------------------------------------------------

INT32 ostra_mirrorrule_op(ostra_hw *hw, UINT16 opcode, UINT16 sw_seid, UINT16 rule_type, UINT16 id, UINT16 count,
                          UINT16 *mr_list, ostra_asq_cmd_details *details, UINT16 *rule_id, UINT16 *rules_used,
                          UINT16 *rules_free) {
    // This serves both adding and deleting, which share one layout. id is the destination VSI when
    // a rule is added and the rule's own id when one is deleted.
    Command c(static_cast<ostra_admin_queue_opc>(opcode));
    // The rule type is confined to its three low bits, so a larger value cannot disturb the rest
    // of the word.
    c.put<UINT16>(0, sw_seid).put<UINT16>(2, static_cast<UINT16>(rule_type & 0x7));
    c.put<UINT16>(4, count).put<UINT16>(6, id);
    INT32 status;
    if (mr_list != nullptr) {
        UINT16 length = 0;
        // The list is sized and checked only if there is one. Without a list the count still goes
        // down at +4, but the command carries no buffer.
        if (const INT32 refused = ListLength(hw, count, sizeof *mr_list, &length)) return refused;
        c.buffer(kToFirmware, length, true);
        status = c.send(hw, mr_list, length, details);
    } else {
        status = c.send(hw, nullptr, 0, details);
    }
    // Out of space still reports where the rules stand.
    if (status != OSTRA_SUCCESS && hw->aq.asq_last_status != OSTRA_AQ_RC_ENOSPC) return status;
    // These lines are reached on success and on ENOSPC. In the second case the outputs are filled
    // although the returned status is an error, so a caller can tell a full table from other
    // failures.
    Set(rule_id, c.get<UINT16>(2));
    Set(rules_used, c.get<UINT16>(4));
    Set(rules_free, c.get<UINT16>(6));
    return status;
}

namespace {
// Rule types that decide whether a list is required. The two virtual-port types may be added
// without one, and type 3 cannot be deleted without one.
constexpr UINT16 kMirrorVirtualPortIngress = 4, kMirrorVirtualPortEgress = 5, kMirrorDeleteByList = 3;
}  // namespace

INT32 ostra_aq_add_mirrorrule(ostra_hw *hw, UINT16 sw_seid, UINT16 rule_type, UINT16 dest_vsi, UINT16 count,
                              UINT16 *mr_list, ostra_asq_cmd_details *details, UINT16 *rule_id, UINT16 *rules_used,
                              UINT16 *rules_free) {
    // For each type other than the two virtual-port ones an empty or null list is refused here,
    // before anything is sent.
    if (rule_type != kMirrorVirtualPortIngress && rule_type != kMirrorVirtualPortEgress &&
        (count == 0 || mr_list == nullptr))
        return OSTRA_ERR_PARAM;
    return ostra_mirrorrule_op(hw, ostra_aqc_opc_add_mirror_rule, sw_seid, rule_type, dest_vsi, count, mr_list,
                               details, rule_id, rules_used, rules_free);
}

INT32 ostra_aq_delete_mirrorrule(ostra_hw *hw, UINT16 sw_seid, UINT16 rule_type, UINT16 rule_id, UINT16 count,
                                 UINT16 *mr_list, ostra_asq_cmd_details *details, UINT16 *rules_used,
                                 UINT16 *rules_free) {
    // The list requirement is the reverse of adding: here it applies to type 3 alone, and other
    // types are identified by rule_id.
    if (rule_type == kMirrorDeleteByList && (count == 0 || mr_list == nullptr)) return OSTRA_ERR_PARAM;
    // The null stands for the rule id output. A deletion has no new id to report, and Set skips a
    // null pointer.
    return ostra_mirrorrule_op(hw, ostra_aqc_opc_delete_mirror_rule, sw_seid, rule_type, rule_id, count, mr_list,
                               details, nullptr, rules_used, rules_free);
}

namespace {
// Promiscuous modes: flags, the flags they are valid for, the VSI and a VLAN tag.
INT32 SetPromiscuous(ostra_hw *hw, UINT16 seid, UINT16 flags, UINT16 valid, UINT16 vlan,
                     ostra_asq_cmd_details *details) {
    // The valid word is what allows a mode to be switched off: a bit present in valid and absent
    // from flags means "clear", as ostra_aq_clear_default_vsi shows with 0 and 0x8. Callers should
    // name in valid only the modes they mean to change.
    Command c(ostra_aqc_opc_set_vsi_promiscuous_modes);
    c.put<UINT16>(0, flags).put<UINT16>(2, valid).put<UINT16>(4, seid).put<UINT16>(6, vlan);
    return c.send(hw, nullptr, 0, details);
}
bool ApiAtLeast15(const ostra_hw *hw) {
    // The major number decides first: 1.4 fails, 1.5 passes, and 2.0 passes although its minor
    // number is 0.
    return hw->aq.api_maj_ver > 1 || (hw->aq.api_maj_ver == 1 && hw->aq.api_min_ver > 4);
}
constexpr UINT16 kPromiscUnicast = 0x1, kPromiscMulticast = 0x2, kPromiscBroadcast = 0x4, kPromiscDefault = 0x8;
// kPromiscRxOnly and kVlanValid have the same value but belong to different words: the first to
// flags and valid at +0 and +2, the second to the VLAN word at +6.
constexpr UINT16 kPromiscVlan = 0x10, kPromiscRxOnly = 0x8000, kVlanValid = 0x8000;
}  // namespace

// Unicast promiscuity with an optional receive-only variant, which is used from API 1.5 on. On an
// older API a receive-only request goes out as ordinary unicast promiscuity.
INT32 ostra_aq_set_vsi_unicast_promiscuous(ostra_hw *hw, UINT16 seid, BOOLEAN set, ostra_asq_cmd_details *details,
                                           BOOLEAN rx_only_promisc) {
    const bool rx_only = ApiAtLeast15(hw);
    // Traced for API 1.5: receive-only gives flags 0x8001, the ordinary mode 0x0001 and switching
    // off 0.
    UINT16 flags = set ? kPromiscUnicast : 0;
    if (set && rx_only_promisc && rx_only) flags |= kPromiscRxOnly;
    // On API 1.5 the receive-only bit is marked valid on every call, giving 0x8001, so asking for
    // the ordinary mode also clears an earlier receive-only setting. On an older API the mask is
    // 0x0001.
    return SetPromiscuous(hw, seid, flags, static_cast<UINT16>(kPromiscUnicast | (rx_only ? kPromiscRxOnly : 0)), 0,
                          details);
}

// Switching off sends flags 0 with the multicast bit still valid, so this call names no other
// mode.
INT32 ostra_aq_set_vsi_multicast_promiscuous(ostra_hw *hw, UINT16 seid, BOOLEAN set, ostra_asq_cmd_details *details) {
    return SetPromiscuous(hw, seid, set ? kPromiscMulticast : 0, kPromiscMulticast, 0, details);
}

// The same scheme for the broadcast bit: the mask is constant and the flag follows set_filter.
INT32 ostra_aq_set_vsi_broadcast(ostra_hw *hw, UINT16 seid, BOOLEAN set_filter, ostra_asq_cmd_details *details) {
    return SetPromiscuous(hw, seid, set_filter ? kPromiscBroadcast : 0, kPromiscBroadcast, 0, details);
}

// This sets the default bit for the VSI; ostra_aq_clear_default_vsi is its inverse and uses the
// same mask with flags 0.
INT32 ostra_aq_set_default_vsi(ostra_hw *hw, UINT16 seid, ostra_asq_cmd_details *details) {
    return SetPromiscuous(hw, seid, kPromiscDefault, kPromiscDefault, 0, details);
}

INT32 ostra_aq_clear_default_vsi(ostra_hw *hw, UINT16 seid, ostra_asq_cmd_details *details) {
    return SetPromiscuous(hw, seid, 0, kPromiscDefault, 0, details);
}

// This concerns the VLAN mode bit of the VSI as a whole and sends no VLAN id. The two functions
// after it apply a mode to one VLAN.
INT32 ostra_aq_set_vsi_vlan_promisc(ostra_hw *hw, UINT16 seid, BOOLEAN enable, ostra_asq_cmd_details *details) {
    return SetPromiscuous(hw, seid, enable ? kPromiscVlan : 0, kPromiscVlan, 0, details);
}

// The id goes down with its valid bit, so VLAN 100 is sent as 0x8064. The bit also keeps VLAN 0
// distinct from the plain 0 that the functions without a VLAN send.
INT32 ostra_aq_set_vsi_uc_promisc_on_vlan(ostra_hw *hw, UINT16 seid, BOOLEAN enable, UINT16 vid,
                                          ostra_asq_cmd_details *details) {
    return SetPromiscuous(hw, seid, enable ? kPromiscUnicast : 0, kPromiscUnicast, vid | kVlanValid, details);
}

// The multicast twin of the function above, with the same encoding of the VLAN word.
INT32 ostra_aq_set_vsi_mc_promisc_on_vlan(ostra_hw *hw, UINT16 seid, BOOLEAN enable, UINT16 vid,
                                          ostra_asq_cmd_details *details) {
    return SetPromiscuous(hw, seid, enable ? kPromiscMulticast : 0, kPromiscMulticast, vid | kVlanValid, details);
}

// One function for adding and removing, since the layouts differ only by the queue. The address
// fills bytes 0 to 5, followed by the Ethernet type, flags and VSI; the counters come back in the
// first eight bytes, over the address.
INT32 ostra_aq_add_rem_control_packet_filter(ostra_hw *hw, const UINT8 *mac_addr, UINT16 ethtype, UINT16 flags,
                                             UINT16 vsi_seid, UINT16 queue, BOOLEAN is_add,
                                             ostra_control_filter_stats *stats, ostra_asq_cmd_details *details) {
    if (vsi_seid == 0) return OSTRA_ERR_PARAM;
    Command c(is_add ? ostra_aqc_opc_add_control_packet_filter : ostra_aqc_opc_remove_control_packet_filter);
    // Six bytes exceed what put accepts, so the address is copied directly. Without an address
    // these bytes keep the default fill.
    if (mac_addr != nullptr) std::memcpy(c.desc.params.raw, mac_addr, OSTRA_ETH_LENGTH_OF_ADDRESS);
    c.put<UINT16>(6, ethtype).put<UINT16>(8, flags).put<UINT16>(10, vsi_seid);
    // The queue means something only for a new filter, so a removal leaves +12 as the default fill
    // set it.
    if (is_add) c.put<UINT16>(12, queue);
    const INT32 status = c.send(hw, nullptr, 0, details);
    // The four words are assigned in the order the fields of ostra_control_filter_stats are
    // declared; reordering that structure would mix the counters up.
    if (status == OSTRA_SUCCESS && stats != nullptr)
        *stats = {c.get<UINT16>(0), c.get<UINT16>(2), c.get<UINT16>(4), c.get<UINT16>(6)};
    return status;
}

// The element is named by seid alone, and 0 is refused as not being an element.
INT32 ostra_aq_delete_element(ostra_hw *hw, UINT16 seid, ostra_asq_cmd_details *details) {
    if (seid == 0) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_delete_element);
    c.put<UINT16>(0, seid);
    return c.send(hw, nullptr, 0, details);
}

namespace {
// MAC/VLAN and VLAN filter lists: count, seid with the valid marker, the other two seid words 0.
INT32 SendFilterList(ostra_hw *hw, ostra_admin_queue_opc opcode, UINT16 seid, void *list, UINT32 count,
                     UINT32 element_size, UINT32 large_above, ostra_asq_cmd_details *details) {
    // hw is tested here because ListLength reads the queue's buffer size through it.
    if (count == 0 || list == nullptr || hw == nullptr) return OSTRA_ERR_PARAM;
    UINT16 length = 0;
    if (const INT32 refused = ListLength(hw, count, element_size, &length)) return refused;
    Command c(opcode);
    c.flags(kToFirmware);
    // The limit is a number of elements, not of bytes. For the MAC lists it is OSTRA_AQ_LARGE_BUF
    // divided by the element size; the division rounds down, so one element more than the quotient
    // is already beyond the byte limit and the test agrees with a test on bytes.
    if (count > large_above) c.flags(OSTRA_AQ_FLAG_LB);
    // The seid is sent with its valid marker in the first of three seid words. The remaining two
    // are written as 0 without the marker, so one call addresses one VSI.
    c.put<UINT16>(0, static_cast<UINT16>(count)).put<UINT16>(2, seid | OSTRA_AQC_MACVLAN_CMD_SEID_VALID);
    c.put<UINT16>(4, 0).put<UINT16>(6, 0);
    return c.send(hw, list, length, details);
}
}  // namespace

INT32 ostra_aq_add_macvlan(ostra_hw *hw, UINT16 seid, ostra_aqc_add_macvlan_element_data *mv_list, UINT16 count,
                           ostra_asq_cmd_details *details) {
    // These checks are made again in SendFilterList, but they have to come first here: the loop
    // below changes the caller's list, and a refused call should leave it as it was.
    if (count == 0 || mv_list == nullptr || hw == nullptr) return OSTRA_ERR_PARAM;
    UINT16 length = 0;
    if (const INT32 refused = ListLength(hw, count, sizeof *mv_list, &length)) return refused;
    // Multicast addresses are marked in the caller's list.
    for (UINT32 i = 0; i < count; ++i) {
        // Bit 0 of the first address byte marks a group address, as in 01:00:5E:00:00:01, and the
        // broadcast address has it too. The flag is added with OR, so other flags in the element
        // remain and a second call with the same list changes nothing more.
        if (mv_list[i].mac_addr[0] & 0x1)
            mv_list[i].flags = static_cast<UINT16>(mv_list[i].flags | OSTRA_AQC_MACVLAN_ADD_IS_MCAST);
    }
    return SendFilterList(hw, ostra_aqc_opc_add_macvlan, seid, mv_list, count, sizeof *mv_list,
                          OSTRA_AQ_LARGE_BUF / sizeof *mv_list, details);
}

// Removal takes its own element type and needs no multicast marking, so the list goes straight to
// SendFilterList.
INT32 ostra_aq_remove_macvlan(ostra_hw *hw, UINT16 seid, ostra_aqc_remove_macvlan_element_data *mv_list,
                              UINT16 count, ostra_asq_cmd_details *details) {
    return SendFilterList(hw, ostra_aqc_opc_remove_macvlan, seid, mv_list, count, sizeof *mv_list,
                          OSTRA_AQ_LARGE_BUF / sizeof *mv_list, details);
}

// count is a UINT8, so a call carries at most 255 VLANs. The large-buffer limit is a fixed element
// count here, not one derived from the element size.
INT32 ostra_aq_add_vlan(ostra_hw *hw, UINT16 seid, ostra_aqc_add_remove_vlan_element_data *v_list, UINT8 count,
                        ostra_asq_cmd_details *details) {
    return SendFilterList(hw, ostra_aqc_opc_add_vlan, seid, v_list, count, sizeof *v_list, OSTRA_AQC_VLAN_LARGE_COUNT,
                          details);
}

// This uses the same element type and limit as adding, so one list can serve both calls.
INT32 ostra_aq_remove_vlan(ostra_hw *hw, UINT16 seid, ostra_aqc_add_remove_vlan_element_data *v_list, UINT8 count,
                           ostra_asq_cmd_details *details) {
    return SendFilterList(hw, ostra_aqc_opc_remove_vlan, seid, v_list, count, sizeof *v_list,
                          OSTRA_AQC_VLAN_LARGE_COUNT, details);
}

// The parameter at +0 says whether the tag steers to a queue. Without steering queue_num is
// ignored and not sent.
INT32 ostra_aq_add_tag(ostra_hw *hw, BOOLEAN direct_to_queue, UINT16 vsi_seid, UINT16 tag, UINT16 queue_num,
                       UINT16 *tags_used, UINT16 *tags_free, ostra_asq_cmd_details *details) {
    if (vsi_seid == 0) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_add_tag);
    c.put<UINT16>(0, direct_to_queue ? 1 : 0).put<UINT16>(2, vsi_seid).put<UINT16>(4, tag);
    if (direct_to_queue) c.put<UINT16>(6, queue_num);
    return SendWithTagCounts(c, hw, nullptr, 0, details, 12, tags_used, tags_free);
}

// The VSI sits at +0 here, while adding has it at +2 behind the flag word. The counts still come
// back at +12.
INT32 ostra_aq_remove_tag(ostra_hw *hw, UINT16 vsi_seid, UINT16 tag, UINT16 *tags_used, UINT16 *tags_free,
                          ostra_asq_cmd_details *details) {
    if (vsi_seid == 0) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_remove_tag);
    c.put<UINT16>(0, vsi_seid).put<UINT16>(2, tag);
    return SendWithTagCounts(c, hw, nullptr, 0, details, 12, tags_used, tags_free);
}

INT32 ostra_aq_add_mcast_etag(ostra_hw *hw, UINT16 pv_seid, UINT16 etag, UINT8 num_tags_in_buf, void *buf,
                              UINT16 *tags_used, UINT16 *tags_free, ostra_asq_cmd_details *details) {
    // An empty list is refused too, so ListLength below deals with 1 to 255 tags.
    if (pv_seid == 0 || buf == nullptr || num_tags_in_buf == 0) return OSTRA_ERR_PARAM;
    UINT16 length = 0;
    // Each tag takes two bytes, so the largest list is 255 x 2 = 510 bytes.
    if (const INT32 refused = ListLength(hw, num_tags_in_buf, 2, &length)) return refused;
    Command c(ostra_aqc_opc_add_multicast_etag);
    c.buffer(kToFirmware, length, false);
    c.put<UINT16>(0, pv_seid).put<UINT16>(2, etag).put<UINT8>(4, num_tags_in_buf);
    // The counts are read at +4 and +6; on the way down byte 4 held the number of tags in the
    // buffer.
    return SendWithTagCounts(c, hw, buf, length, details, 4, tags_used, tags_free);
}

// The group is removed by its port virtualizer and E-tag; no list is needed. The counts are read
// at +4 as for adding.
INT32 ostra_aq_remove_mcast_etag(ostra_hw *hw, UINT16 pv_seid, UINT16 etag, UINT16 *tags_used, UINT16 *tags_free,
                                 ostra_asq_cmd_details *details) {
    if (pv_seid == 0) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_remove_multicast_etag);
    c.put<UINT16>(0, pv_seid).put<UINT16>(2, etag);
    return SendWithTagCounts(c, hw, nullptr, 0, details, 4, tags_used, tags_free);
}

// The old and new tags go down in one command, so the caller does not have to remove one and add
// the other.
INT32 ostra_aq_update_tag(ostra_hw *hw, UINT16 vsi_seid, UINT16 old_tag, UINT16 new_tag, UINT16 *tags_used,
                          UINT16 *tags_free, ostra_asq_cmd_details *details) {
    if (vsi_seid == 0) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_update_tag);
    c.put<UINT16>(0, vsi_seid).put<UINT16>(2, old_tag).put<UINT16>(4, new_tag);
    return SendWithTagCounts(c, hw, nullptr, 0, details, 12, tags_used, tags_free);
}

// This changes the list in place and must run once per list: a second run would shift the ids
// again. SendCloudFilters therefore applies it to a private copy.
void ostra_fix_up_geneve_vni(ostra_aqc_add_remove_cloud_filters_element_data *filters, UINT8 filter_count) {
    for (UINT32 i = 0; filters != nullptr && i < filter_count; ++i) {
        // The tunnel type is a bit field inside flags and has to be masked and shifted down before
        // it can be compared.
        const UINT16 type = (filters[i].flags & OSTRA_AQC_CLOUD_TNL_TYPE_MASK) >> OSTRA_AQC_CLOUD_TNL_TYPE_SHIFT;
        // The network id moves up one byte for Geneve filters only: 0x001234 becomes 0x123400.
        // Filters of other tunnel types keep their tenant_id.
        if (type == OSTRA_AQC_CLOUD_TNL_TYPE_GENEVE) filters[i].tenant_id <<= 8;
    }
}

namespace {
INT32 SendCloudFilters(ostra_hw *hw, ostra_admin_queue_opc opcode, UINT16 seid,
                       ostra_aqc_add_remove_cloud_filters_element_data *filters, UINT8 filter_count) {
    // A null list is allowed when the count is 0; the command then goes out with length 0.
    if (filters == nullptr && filter_count != 0) return OSTRA_ERR_PARAM;
    UINT16 length = 0;
    if (const INT32 refused = ListLength(hw, filter_count, sizeof *filters, &length)) return refused;
    // The tenant ids are shifted in a copy: the caller's list stays as it was given, so sending it again (or
    // removing what it added) sends the same ids. Only the firmware's per-filter results go back.
    ostra_aqc_add_remove_cloud_filters_element_data copy[OSTRA_AQC_MAX_CLOUD_FILTERS];
    // The guard keeps memcpy from being called with a null source when there are no filters.
    if (filter_count != 0) std::memcpy(copy, filters, length);
    ostra_fix_up_geneve_vni(copy, filter_count);
    Command c(opcode);
    c.buffer(kToFirmware, length, false);
    // The length is written into the descriptor here as well as being passed to send.
    c.desc.datalen = length;
    c.put<UINT8>(0, filter_count).put<UINT16>(2, seid);
    const INT32 status = c.send(hw, copy, length);
    // The results are taken over whatever the status, one per filter, in the order of the caller's
    // list.
    for (UINT32 i = 0; i < filter_count; ++i) filters[i].allocation_result = copy[i].allocation_result;
    return status;
}
}  // namespace

// Only the opcode distinguishes this from removal. Each filter's allocation_result in the caller's
// list is overwritten, the rest of the list is not.
INT32 ostra_aq_add_cloud_filters(ostra_hw *hw, UINT16 seid, ostra_aqc_add_remove_cloud_filters_element_data *filters,
                                 UINT8 filter_count) {
    return SendCloudFilters(hw, ostra_aqc_opc_add_cloud_filters, seid, filters, filter_count);
}

// The caller may pass the list it used for adding: its tenant ids are still unshifted, so the
// firmware sees the same values in both commands.
INT32 ostra_aq_remove_cloud_filters(ostra_hw *hw, UINT16 seid,
                                    ostra_aqc_add_remove_cloud_filters_element_data *filters, UINT8 filter_count) {
    return SendCloudFilters(hw, ostra_aqc_opc_remove_cloud_filters, seid, filters, filter_count);
}

// ---- DCB and bandwidth ---------------------------------------------------------------------------------------------

INT32 ostra_aq_dcb_ignore_pfc(ostra_hw *hw, UINT8 tcmap, BOOLEAN request, UINT8 *tcmap_ret,
                              ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_dcb_ignore_pfc);
    // The request is the top bit of byte 1, so it travels as 0x80 or 0. The map in byte 0 is
    // replaced by the resulting one in the answer.
    c.put<UINT8>(0, tcmap).put<UINT8>(1, request ? 0x80 : 0);
    const INT32 status = c.send(hw, nullptr, 0, details);
    if (status == OSTRA_SUCCESS) Set(tcmap_ret, c.get<UINT8>(0));
    return status;
}

// The opcode is the whole message, so the descriptor is a temporary and its answer is dropped;
// only the status survives.
INT32 ostra_aq_dcb_updated(ostra_hw *hw, ostra_asq_cmd_details *details) {
    return Command(ostra_aqc_opc_dcb_updated).send(hw, nullptr, 0, details);
}

// The credit is a word at +4 and the maximum a single byte at +8. Neither is range-checked here.
INT32 ostra_aq_config_vsi_bw_limit(ostra_hw *hw, UINT16 seid, UINT16 credit, UINT8 max_credit,
                                   ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_configure_vsi_bw_limit);
    c.put<UINT16>(0, seid).put<UINT16>(4, credit).put<UINT8>(8, max_credit);
    return c.send(hw, nullptr, 0, details);
}

// The parameters sit where the VSI command has them; the opcode alone makes the seid mean a
// switching component.
INT32 ostra_aq_config_switch_comp_bw_limit(ostra_hw *hw, UINT16 seid, UINT16 credit, UINT8 max_bw,
                                           ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_configure_switching_comp_bw_limit);
    c.put<UINT16>(0, seid).put<UINT16>(4, credit).put<UINT8>(8, max_bw);
    return c.send(hw, nullptr, 0, details);
}

INT32 ostra_aq_resume_port_tx(ostra_hw *hw, ostra_asq_cmd_details *details) {
    return Command(ostra_aqc_opc_resume_port_tx).send(hw, nullptr, 0, details);
}

INT32 ostra_aq_configure_partition_bw(ostra_hw *hw, void *bw_data, ostra_asq_cmd_details *details) {
    // The size is fixed, and bw_data is an untyped pointer, so the caller must supply at least 34
    // readable bytes.
    constexpr UINT16 kLength = 34;
    Command c(ostra_aqc_opc_configure_partition_bw);
    c.buffer(kToFirmware, kLength, true);
    c.desc.datalen = kLength;
    return c.send(hw, bw_data, kLength, details);
}

// ---- Transmit scheduler -------------------------------------------------------------------------------------------

namespace {
// Which way each scheduler command's buffer travels; opcodes of the range not listed are refused.
struct SchedCommand {
    UINT16 opcode;
    // One of the two direction kinds, handed unchanged to Command::buffer.
    UINT16 kind;
};
// This table is the list of accepted opcodes as well as their directions. A new scheduler command
// needs a row here before ostra_aq_tx_sched_cmd will send it.
constexpr SchedCommand kSchedCommands[] = {
    {ostra_aqc_opc_configure_vsi_ets_sla_bw_limit, kToFirmware},
    {ostra_aqc_opc_configure_vsi_tc_bw, kToFirmware},
    {ostra_aqc_opc_query_vsi_bw_config, kFromFirmware},
    {ostra_aqc_opc_query_vsi_ets_sla_config, kFromFirmware},
    {ostra_aqc_opc_enable_switching_comp_ets, kToFirmware},
    {ostra_aqc_opc_modify_switching_comp_ets, kToFirmware},
    {ostra_aqc_opc_disable_switching_comp_ets, kToFirmware},
    {ostra_aqc_opc_configure_switching_comp_ets_bw_limit, kToFirmware},
    {ostra_aqc_opc_configure_switching_comp_bw_config, kToFirmware},
    {ostra_aqc_opc_query_switching_comp_ets_config, kFromFirmware},
    {ostra_aqc_opc_query_port_ets_config, kFromFirmware},
    {ostra_aqc_opc_query_switching_comp_bw_config, kFromFirmware},
};
}  // namespace

// The common path of the scheduler commands: the opcode is looked up, its direction taken from the
// table, and the caller's structure sent as the buffer with the seid at +0.
INT32 ostra_aq_tx_sched_cmd(ostra_hw *hw, UINT16 seid, void *buff, UINT16 buff_size, UINT16 opcode,
                            ostra_asq_cmd_details *details) {
    const auto *found = std::find_if(std::begin(kSchedCommands), std::end(kSchedCommands),
                                     [opcode](const SchedCommand &row) { return row.opcode == opcode; });
    // This check comes before the cast below, so an arbitrary number from a caller is not turned
    // into a command.
    if (found == std::end(kSchedCommands)) return OSTRA_ERR_PARAM;
    Command c(static_cast<ostra_admin_queue_opc>(opcode));
    c.buffer(found->kind, buff_size, true);
    c.desc.datalen = buff_size;
    c.put<UINT16>(0, seid);
    return c.send(hw, buff, buff_size, details);
}

// The wrappers from here on tie an opcode to the structure it exchanges. The length comes from the
// type of bw_data, so changing a structure changes the length that is sent.
INT32 ostra_aq_config_vsi_ets_sla_bw_limit(ostra_hw *hw, UINT16 seid, ostra_aqc_configure_vsi_ets_sla_bw_data *bw_data,
                                           ostra_asq_cmd_details *details) {
    return ostra_aq_tx_sched_cmd(hw, seid, bw_data, sizeof *bw_data, ostra_aqc_opc_configure_vsi_ets_sla_bw_limit,
                                 details);
}

INT32 ostra_aq_config_vsi_tc_bw(ostra_hw *hw, UINT16 seid, ostra_aqc_configure_vsi_tc_bw_data *bw_data,
                                ostra_asq_cmd_details *details) {
    return ostra_aq_tx_sched_cmd(hw, seid, bw_data, sizeof *bw_data, ostra_aqc_opc_configure_vsi_tc_bw, details);
}

// For a query the call looks the same, but the table row makes the buffer one that the firmware
// fills. bw_data holds an answer only if the status is success.
INT32 ostra_aq_query_vsi_bw_config(ostra_hw *hw, UINT16 seid, ostra_aqc_query_vsi_bw_config_resp *bw_data,
                                   ostra_asq_cmd_details *details) {
    return ostra_aq_tx_sched_cmd(hw, seid, bw_data, sizeof *bw_data, ostra_aqc_opc_query_vsi_bw_config, details);
}

INT32 ostra_aq_query_vsi_ets_sla_config(ostra_hw *hw, UINT16 seid, ostra_aqc_query_vsi_ets_sla_config_resp *bw_data,
                                        ostra_asq_cmd_details *details) {
    return ostra_aq_tx_sched_cmd(hw, seid, bw_data, sizeof *bw_data, ostra_aqc_opc_query_vsi_ets_sla_config, details);
}

// Here the seid names a switching component, and the structure is read by the firmware.
INT32 ostra_aq_config_switch_comp_ets_bw_limit(ostra_hw *hw, UINT16 seid,
                                               ostra_aqc_configure_switching_comp_ets_bw_limit_data *bw_data,
                                               ostra_asq_cmd_details *details) {
    return ostra_aq_tx_sched_cmd(hw, seid, bw_data, sizeof *bw_data,
                                 ostra_aqc_opc_configure_switching_comp_ets_bw_limit, details);
}

// The reading side for a switching component; its table row marks the buffer as filled by the
// firmware.
INT32 ostra_aq_query_switch_comp_ets_config(ostra_hw *hw, UINT16 seid,
                                            ostra_aqc_query_switching_comp_ets_config_resp *bw_data,
                                            ostra_asq_cmd_details *details) {
    return ostra_aq_tx_sched_cmd(hw, seid, bw_data, sizeof *bw_data, ostra_aqc_opc_query_switching_comp_ets_config,
                                 details);
}

INT32 ostra_aq_query_port_ets_config(ostra_hw *hw, UINT16 seid, ostra_aqc_query_port_ets_config_resp *bw_data,
                                     ostra_asq_cmd_details *details) {
    return ostra_aq_tx_sched_cmd(hw, seid, bw_data, sizeof *bw_data, ostra_aqc_opc_query_port_ets_config, details);
}

// This follows the same path with the bandwidth structure. Its content depends on the opcode, so
// the two must be changed together.
INT32 ostra_aq_query_switch_comp_bw_config(ostra_hw *hw, UINT16 seid,
                                           ostra_aqc_query_switching_comp_bw_config_resp *bw_data,
                                           ostra_asq_cmd_details *details) {
    return ostra_aq_tx_sched_cmd(hw, seid, bw_data, sizeof *bw_data, ostra_aqc_opc_query_switching_comp_bw_config,
                                 details);
}

// ---- PHY and link ------------------------------------------------------------------------------------------------

INT32 ostra_aq_get_phy_capabilities(ostra_hw *hw, BOOLEAN qualified_modules, BOOLEAN report_init,
                                    ostra_aq_get_phy_abilities_resp *abilities, ostra_asq_cmd_details *details) {
    // The two options become bits 0 and 1 of the first dword. With report_init the answer also
    // updates hw->phy.phy_types, so that call has an effect beyond the caller's structure.
    if (abilities == nullptr) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_get_phy_abilities);
    c.buffer(kFromFirmware, sizeof *abilities, true);
    c.put<UINT32>(0, (qualified_modules ? 0x1u : 0) | (report_init ? 0x2u : 0));
    INT32 status = c.send(hw, abilities, sizeof *abilities, details);
    // An EIO from the firmware is translated, so the caller can tell an unrecognised PHY from
    // other failures. The test reads the last queue status, which has to be the one this send
    // left.
    if (hw->aq.asq_last_status == OSTRA_AQ_RC_EIO) status = OSTRA_ERR_UNKNOWN_PHY;
    // A failed send leaves the record as it was: only an answer tells the PHY types.
    if (report_init && status == OSTRA_SUCCESS)
        hw->phy.phy_types = abilities->phy_type | static_cast<UINT64>(abilities->phy_type_ext) << 32;
    return status;
}

// The configuration is small enough to travel in the parameter bytes, so it is copied there whole
// and no buffer is used. sizeof *config must not outgrow those bytes.
INT32 ostra_aq_set_phy_config(ostra_hw *hw, ostra_aqc_set_phy_config *config, ostra_asq_cmd_details *details) {
    if (config == nullptr) return OSTRA_ERR_PARAM;
    // On FPGA parts nothing is sent and the call reports success, so callers such as ostra_set_fc
    // need no case of their own.
    if (hw->mac.is_fpga) return OSTRA_SUCCESS;
    Command c(ostra_aqc_opc_set_phy_config);
    std::memcpy(c.desc.params.raw, config, sizeof *config);
    return c.send(hw, nullptr, 0, details);
}

INT32 ostra_aq_set_mac_config(ostra_hw *hw, UINT16 max_frame_size, BOOLEAN crc_en, UINT16 pacing,
                              ostra_asq_cmd_details *details) {
    // A frame size of 0 is refused; other sizes are passed through unchecked.
    if (max_frame_size == 0) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_set_mac_config);
    // The pacing value fills bits 3 to 6 and the CRC option is bit 2: pacing 5 with CRC gives 0x28
    // | 0x4 = 0x2C. The link status answer uses the same layout, which kLinkConfigCrc and
    // kLinkConfigPacing take apart.
    c.put<UINT16>(0, max_frame_size).put<UINT8>(2, static_cast<UINT8>(((pacing & 0xF) << 3) | (crc_en ? 4 : 0)));
    return c.send(hw, nullptr, 0, details);
}

INT32 ostra_aq_set_link_restart_an(ostra_hw *hw, BOOLEAN enable_link, ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_set_link_restart_an);
    // The restart bit 0x2 is always set and enable_link adds 0x4, so the byte is 0x6 or 0x2.
    c.put<UINT8>(0, static_cast<UINT8>(0x2 | (enable_link ? 0x4 : 0)));
    return c.send(hw, nullptr, 0, details);
}

// This reads only the PHY type stored in the link record and asks the firmware nothing. It must be
// called after phy_type has been brought up to date, as ostra_aq_get_link_info does on both of its
// paths.
ostra_media_type ostra_get_media_type(ostra_hw *hw) {
    switch (hw->phy.link_info.phy_type) {
    case OSTRA_PHY_TYPE_1000BASE_KX:
    case OSTRA_PHY_TYPE_10GBASE_KX4:
    case OSTRA_PHY_TYPE_10GBASE_KR:
    case OSTRA_PHY_TYPE_40GBASE_KR4:
    case OSTRA_PHY_TYPE_20GBASE_KR2: return OSTRA_MEDIA_TYPE_BACKPLANE;
    // Active optical cables are grouped with copper direct attach and not with fibre, so this
    // value does not prove a copper cable.
    case OSTRA_PHY_TYPE_40GBASE_CR4_CU:
    case OSTRA_PHY_TYPE_10GBASE_CR1_CU:
    case OSTRA_PHY_TYPE_10GBASE_AOC:
    case OSTRA_PHY_TYPE_40GBASE_AOC:
    case OSTRA_PHY_TYPE_10GBASE_SFPP_CU:
    case OSTRA_PHY_TYPE_10GBASE_CR1:
    case OSTRA_PHY_TYPE_40GBASE_CR4: return OSTRA_MEDIA_TYPE_DA;
    case OSTRA_PHY_TYPE_100BASE_TX:
    case OSTRA_PHY_TYPE_1000BASE_T:
    case OSTRA_PHY_TYPE_10GBASE_T: return OSTRA_MEDIA_TYPE_BASET;
    case OSTRA_PHY_TYPE_10GBASE_SR:
    case OSTRA_PHY_TYPE_10GBASE_LR:
    case OSTRA_PHY_TYPE_40GBASE_SR4:
    case OSTRA_PHY_TYPE_40GBASE_LR4:
    case OSTRA_PHY_TYPE_1000BASE_SX:
    case OSTRA_PHY_TYPE_1000BASE_LX: return OSTRA_MEDIA_TYPE_FIBER;
    default: return OSTRA_MEDIA_TYPE_UNKNOWN;
    }
}

namespace {
constexpr UINT16 kLinkStatusLseEnable = 0x3, kLinkStatusLseDisable = 0x2;
// Masks for the autonegotiation byte and the configuration byte of the link answer. 0x78 is the
// four-bit pacing value in the position where ostra_aq_set_mac_config writes it.
constexpr UINT8 kAnTxPause = 0x20, kAnRxPause = 0x40, kLinkConfigCrc = 0x4, kLinkConfigPacing = 0x78;
constexpr UINT32 kPhyTypeOldSfppCu = 14;  // the type firmware before 4.40 reports for 10GBASE_SFPP_CU
}  // namespace

INT32 ostra_aq_get_link_info(ostra_hw *hw, BOOLEAN enable_lse, ostra_link_status *link,
                             ostra_asq_cmd_details *details) {
    // info refers to the shared record itself, so each assignment below is visible to everyone who
    // reads hw->phy.link_info.
    ostra_link_status &info = hw->phy.link_info;
    if (hw->mac.is_fpga) {
        // FPGA parts have no PHY to ask: they run at 1 Gb over BASE-T.
        info.phy_type = OSTRA_PHY_TYPE_1000BASE_T;
        // The type must be set first, because the media is derived from it; BASE-T results.
        hw->phy.media_type = ostra_get_media_type(hw);
        info.link_speed = OSTRA_LINK_SPEED_1GB;
        info.an_info = 0x80;
        return OSTRA_SUCCESS;
    }
    Command c(ostra_aqc_opc_get_link_status);
    c.put<UINT16>(0, enable_lse ? kLinkStatusLseEnable : kLinkStatusLseDisable);
    const INT32 status = c.send(hw, nullptr, 0, details);
    // Leaving before anything is stored keeps both the current and the previous link record intact
    // after a failure. get_link_info also stays as it was, so a pending refresh is still pending.
    if (status != OSTRA_SUCCESS) return status;

    // The previous state is saved after the command has succeeded and before the first field is
    // overwritten, so a comparison of the two records shows what this refresh changed.
    hw->phy.link_info_old = info;
    info.phy_type = static_cast<ostra_aq_phy_type>(c.get<UINT8>(2));
    info.link_speed = static_cast<ostra_aq_link_speed>(c.get<UINT8>(3));
    info.link_info = c.get<UINT8>(4);
    info.an_info = c.get<UINT8>(5);
    info.ext_info = c.get<UINT8>(6);
    info.loopback = c.get<UINT8>(7);
    info.lse_enable = (c.get<UINT16>(0) & 0x3) != 0;
    info.max_frame_size = c.get<UINT16>(8);
    const UINT8 config = c.get<UINT8>(10);
    info.crc_enable = (config & kLinkConfigCrc) != 0;
    // The value is masked but not shifted down: pacing 5 is stored as 0x28. It has to be shifted
    // right by 3 before it is handed to ostra_aq_set_mac_config.
    info.pacing = static_cast<UINT8>(config & kLinkConfigPacing);

    const bool tx_pause = (info.an_info & kAnTxPause) != 0, rx_pause = (info.an_info & kAnRxPause) != 0;
    // The negotiated mode follows from two bits: an an_info of 0x60 gives full flow control, 0x20
    // transmit pause only, 0x40 receive pause only, and neither bit gives none. The requested mode
    // is a separate field and is not touched.
    hw->fc.current_mode = tx_pause && rx_pause ? OSTRA_FC_FULL
                          : tx_pause           ? OSTRA_FC_TX_PAUSE
                          : rx_pause           ? OSTRA_FC_RX_PAUSE
                                               : OSTRA_FC_NONE;
    // Major and minor numbers are compared in turn: 4.39 and 3.99 take the correction, 4.40 and
    // 5.0 do not. Type 14 on newer firmware is therefore left as reported.
    if ((hw->aq.fw_maj_ver < 4 || (hw->aq.fw_maj_ver == 4 && hw->aq.fw_min_ver < 40)) &&
        info.phy_type == kPhyTypeOldSfppCu)
        info.phy_type = OSTRA_PHY_TYPE_10GBASE_SFPP_CU;
    // The media follows the corrected type, so old firmware's SFP+ copper reads as direct attach.
    hw->phy.media_type = ostra_get_media_type(hw);

    const char *name = "ostra_aq_get_link_info";
    ostra_debug(hw, OSTRA_DEBUG_LINK, "%s: phy_type = 0x%x\n", name, info.phy_type);
    ostra_debug(hw, OSTRA_DEBUG_LINK, "%s: media_type = 0x%x\n", name, hw->phy.media_type);
    ostra_debug(hw, OSTRA_DEBUG_LINK, "%s: link_speed = 0x%x\n", name, info.link_speed);
    ostra_debug(hw, OSTRA_DEBUG_LINK, "%s: link_info = 0x%x\n", name, info.link_info);
    ostra_debug(hw, OSTRA_DEBUG_LINK, "%s: an_info = 0x%x\n", name, info.an_info);
    ostra_debug(hw, OSTRA_DEBUG_LINK, "%s: ext_info = 0x%x\n", name, info.ext_info);
    ostra_debug(hw, OSTRA_DEBUG_LINK, "%s: loopback = 0x%x\n", name, info.loopback);
    ostra_debug(hw, OSTRA_DEBUG_LINK, "%s: lse_enable = 0x%x\n", name, info.lse_enable);
    ostra_debug(hw, OSTRA_DEBUG_LINK, "%s: max_frame = 0x%x\n", name, info.max_frame_size);
    ostra_debug(hw, OSTRA_DEBUG_LINK, "%s: pacing = 0x%x\n", name, info.pacing);

    // The copy is made last, so the caller receives the corrected PHY type and not the raw one.
    if (link != nullptr) *link = info;
    // With the flag cleared, ostra_get_link_speed and ostra_get_link_status answer from the
    // record. Whoever learns of a link change has to set it again for them to ask the firmware.
    hw->phy.get_link_info = FALSE;
    return OSTRA_SUCCESS;
}

// The mask is written at +8; the bytes before it keep the default fill.
INT32 ostra_aq_set_phy_int_mask(ostra_hw *hw, UINT16 mask, ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_set_phy_int_mask);
    c.put<UINT16>(8, mask);
    return c.send(hw, nullptr, 0, details);
}

namespace {
// Shared by the local and the partner query. The register is 48 bits wide in the answer, a dword
// at +0 and a word at +4.
INT32 GetAdvertisement(ostra_hw *hw, ostra_admin_queue_opc opcode, UINT64 *advt_reg, ostra_asq_cmd_details *details) {
    Command c(opcode);
    const INT32 status = c.send(hw, nullptr, 0, details);
    // The cast comes before the shift so that the upper word has room: 0x4567 above 0x89ABCDEF
    // gives 0x456789ABCDEF.
    if (status == OSTRA_SUCCESS) Set(advt_reg, static_cast<UINT64>(c.get<UINT16>(4)) << 32 | c.get<UINT32>(0));
    return status;
}
}  // namespace

INT32 ostra_aq_get_local_advt_reg(ostra_hw *hw, UINT64 *advt_reg, ostra_asq_cmd_details *details) {
    return GetAdvertisement(hw, ostra_aqc_opc_get_local_advt_reg, advt_reg, details);
}

// The inverse split of GetAdvertisement: the low 32 bits go to +0 and the next 16 to +4. Bits 48
// to 63 of advt_reg are not sent.
INT32 ostra_aq_set_local_advt_reg(ostra_hw *hw, UINT64 advt_reg, ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_set_local_advt_reg);
    c.put<UINT32>(0, static_cast<UINT32>(advt_reg)).put<UINT16>(4, static_cast<UINT16>(advt_reg >> 32));
    return c.send(hw, nullptr, 0, details);
}

// This differs from the local query only in the opcode; the value is read-only here, as no
// matching setter exists in this command set.
INT32 ostra_aq_get_partner_advt(ostra_hw *hw, UINT64 *advt_reg, ostra_asq_cmd_details *details) {
    return GetAdvertisement(hw, ostra_aqc_opc_get_partner_advt, advt_reg, details);
}

INT32 ostra_aq_set_lb_modes(ostra_hw *hw, ostra_lb_mode lb_modes, ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_set_lb_modes);
    // The width written is that of ostra_lb_mode itself, so changing that type would change how
    // many parameter bytes are filled.
    c.put<ostra_lb_mode>(0, lb_modes);
    return c.send(hw, nullptr, 0, details);
}

// The flag byte is passed through as given; its bits are not checked.
INT32 ostra_aq_set_phy_debug(ostra_hw *hw, UINT8 cmd_flags, ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_set_phy_debug);
    c.put<UINT8>(0, cmd_flags);
    return c.send(hw, nullptr, 0, details);
}

// ---- NVM ------------------------------------------------------------------------------------------------------------

namespace {
// The highest accepted offset: 24 bits, with 0xFFFFFF itself allowed. The functions test the
// offset alone, not the offset plus the length.
constexpr UINT32 kNvmOffsetLimit = 0xFFFFFF;

// This builds the part that reading, erasing and updating have in common. It sets no direction, so
// the two commands with a buffer add their flags to the returned copy, and erasing sends it as it
// is.
Command NvmCommand(ostra_admin_queue_opc opcode, UINT8 module_pointer, UINT32 offset, UINT16 length,
                   BOOLEAN last_command) {
    Command c(opcode);
    c.put<UINT8>(0, last_command ? 1 : 0).put<UINT8>(1, module_pointer);
    // The length is a parameter of the operation itself and is needed even for an erase, which has
    // no buffer.
    c.put<UINT16>(2, length).put<UINT32>(4, offset);
    return c;
}
}  // namespace

// data must have room for length bytes. The length is given twice, as a parameter saying how much
// to read and as the size of the buffer to fill.
INT32 ostra_aq_read_nvm(ostra_hw *hw, UINT8 module_pointer, UINT32 offset, UINT16 length, void *data,
                        BOOLEAN last_command, ostra_asq_cmd_details *details) {
    ostra_debug_func("ostra_aq_read_nvm");
    if (offset > kNvmOffsetLimit) return OSTRA_ERR_PARAM;
    Command c = NvmCommand(ostra_aqc_opc_nvm_read, module_pointer, offset, length, last_command);
    c.buffer(kFromFirmware, length, true);
    return c.send(hw, data, length, details);
}

// length is the extent to erase; no data accompanies it, so send gets a null buffer and length 0.
INT32 ostra_aq_erase_nvm(ostra_hw *hw, UINT8 module_pointer, UINT32 offset, UINT16 length, BOOLEAN last_command,
                         ostra_asq_cmd_details *details) {
    ostra_debug_func("ostra_aq_erase_nvm");
    if (offset > kNvmOffsetLimit) return OSTRA_ERR_PARAM;
    return NvmCommand(ostra_aqc_opc_nvm_erase, module_pointer, offset, length, last_command)
        .send(hw, nullptr, 0, details);
}

// The mirror of reading, with the buffer read by the firmware. last_command is bit 0 of the first
// byte, so a caller splitting a long update passes it as TRUE with the final piece.
INT32 ostra_aq_update_nvm(ostra_hw *hw, UINT8 module_pointer, UINT32 offset, UINT16 length, void *data,
                          BOOLEAN last_command, ostra_asq_cmd_details *details) {
    ostra_debug_func("ostra_aq_update_nvm");
    if (offset > kNvmOffsetLimit) return OSTRA_ERR_PARAM;
    Command c = NvmCommand(ostra_aqc_opc_nvm_update, module_pointer, offset, length, last_command);
    c.buffer(kToFirmware, length, true);
    return c.send(hw, data, length, details);
}

INT32 ostra_aq_read_nvm_config(ostra_hw *hw, UINT8 cmd_flags, UINT32 field_id, void *data, UINT16 buf_size,
                               UINT16 *element_count, ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_nvm_config_read);
    c.buffer(kFromFirmware, buf_size, true);
    // A field id has up to 32 bits and is sent in two words. The low word goes first: 0x00010005
    // puts 0x0005 at +4.
    c.put<UINT16>(0, cmd_flags).put<UINT16>(4, static_cast<UINT16>(field_id));
    // The upper half is sent only if bit 0x2 of cmd_flags is set; for the id 0x00010005 that is
    // 0x0001, and without the bit this word is 0. A wide id without the bit therefore names its
    // low half.
    c.put<UINT16>(6, (cmd_flags & 0x2) ? static_cast<UINT16>(field_id >> 16) : 0);
    const INT32 status = c.send(hw, data, buf_size, details);
    if (status == OSTRA_SUCCESS) Set(element_count, c.get<UINT16>(2));
    return status;
}

// The number of elements is given by the caller here, at the offset where the read command returns
// it.
INT32 ostra_aq_write_nvm_config(ostra_hw *hw, UINT8 cmd_flags, void *data, UINT16 buf_size, UINT16 element_count,
                                ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_nvm_config_write);
    c.buffer(kToFirmware, buf_size, true);
    c.put<UINT16>(0, cmd_flags).put<UINT16>(2, element_count);
    return c.send(hw, data, buf_size, details);
}

INT32 ostra_aq_oem_post_update(ostra_hw *hw, void *, UINT16, ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_oem_post_update);
    const INT32 status = c.send(hw, nullptr, 0, details);
    // The firmware's own return code separates "this command does not exist here" from a genuine
    // failure. It is consulted only after the send has failed, and other failures keep their
    // status.
    if (status != OSTRA_SUCCESS && c.desc.retval == OSTRA_AQ_RC_OEM_POST_UPDATE_NOT_IMPLEMENTED)
        return OSTRA_ERR_NOT_IMPLEMENTED;
    return status;
}

// ---- Virtual functions -----------------------------------------------------------------------------------------------

INT32 ostra_aq_send_msg_to_vf(ostra_hw *hw, UINT16 vfid, UINT32 v_opcode, UINT32 v_retval, UINT8 *msg, UINT16 msglen,
                              ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_send_msg_to_vf);
    // The VF number is written as a whole dword, so the upper half is cleared as well.
    c.put<UINT32>(0, vfid);
    // The message code and its return value travel in the two cookie fields, leaving the buffer
    // for the message body alone.
    c.desc.cookie_high = v_opcode;
    c.desc.cookie_low = v_retval;
    // A message without a body goes out as a direct command: no buffer flags, and datalen stays at
    // the default. msg may then be null.
    if (msglen != 0) {
        c.flags(OSTRA_AQ_FLAG_SI).buffer(kToFirmware, msglen, true);
        c.desc.datalen = msglen;
    }
    return c.send(hw, msg, msglen, details);
}

// ---- Alternate RAM ---------------------------------------------------------------------------------------------------

INT32 ostra_aq_alternate_write(ostra_hw *hw, UINT32 reg_addr0, UINT32 reg_val0, UINT32 reg_addr1, UINT32 reg_val1) {
    Command c(ostra_aqc_opc_alternate_write);
    // Two address and value pairs in one command, at +0/+4 and +8/+12. Both are always sent, so a
    // caller with a single value still has to choose a second pair.
    c.put<UINT32>(0, reg_addr0).put<UINT32>(4, reg_val0).put<UINT32>(8, reg_addr1).put<UINT32>(12, reg_val1);
    return c.send(hw);
}

INT32 ostra_aq_alternate_write_indirect(ostra_hw *hw, UINT32 addr, UINT32 dw_count, void *buffer) {
    if (buffer == nullptr) return OSTRA_ERR_PARAM;
    UINT16 length = 0;
    // dw_count is a full 32-bit number of dwords. This check keeps a huge count from being reduced
    // to a small length while the count at +4 stays large.
    if (const INT32 refused = ListLength(hw, dw_count, 4, &length)) return refused;
    Command c(ostra_aqc_opc_alternate_write_indirect);
    c.flags(kToFirmware);
    // The large-buffer decision is made on the number of dwords and not on bytes, unlike in
    // Command::buffer.
    if (dw_count > OSTRA_AQC_ALTERNATE_LARGE_COUNT) c.flags(OSTRA_AQ_FLAG_LB);
    c.put<UINT32>(0, addr).put<UINT32>(4, dw_count);
    return c.send(hw, buffer, length);
}

INT32 ostra_aq_alternate_read(ostra_hw *hw, UINT32 reg_addr0, UINT32 *reg_val0, UINT32 reg_addr1,
                              UINT32 *reg_val1) {
    // Only the first result is mandatory. Both addresses are sent in any case, and with reg_val1
    // null the second value is dropped.
    if (reg_val0 == nullptr) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_alternate_read);
    c.put<UINT32>(0, reg_addr0).put<UINT32>(8, reg_addr1);
    const INT32 status = c.send(hw);
    if (status == OSTRA_SUCCESS) {
        *reg_val0 = c.get<UINT32>(4);
        Set(reg_val1, c.get<UINT32>(12));
    }
    return status;
}

INT32 ostra_aq_alternate_read_indirect(ostra_hw *hw, UINT32 addr, UINT32 dw_count, void *buffer) {
    if (buffer == nullptr) return OSTRA_ERR_PARAM;
    UINT16 length = 0;
    // The buffer must hold dw_count dwords, so 3 means 12 bytes.
    if (const INT32 refused = ListLength(hw, dw_count, 4, &length)) return refused;
    Command c(ostra_aqc_opc_alternate_read_indirect);
    c.flags(kToFirmware);
    if (dw_count > OSTRA_AQC_ALTERNATE_LARGE_COUNT) c.flags(OSTRA_AQ_FLAG_LB);
    c.put<UINT32>(0, addr).put<UINT32>(4, dw_count);
    return c.send(hw, buffer, length);
}

// The BIOS mode goes down in byte 0, and bit 1 of the same byte comes back as the answer.
// *reset_needed is written on success only.
INT32 ostra_aq_alternate_write_done(ostra_hw *hw, UINT8 bios_mode, BOOLEAN *reset_needed) {
    if (reset_needed == nullptr) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_alternate_write_done);
    c.put<UINT8>(0, bios_mode);
    const INT32 status = c.send(hw);
    if (status == OSTRA_SUCCESS) *reset_needed = (c.get<UINT8>(0) & 0x2) != 0;
    return status;
}

// The mode byte is passed through without a check, and the caller gets nothing but the status.
INT32 ostra_aq_set_oem_mode(ostra_hw *hw, UINT8 oem_mode) {
    Command c(ostra_aqc_opc_alternate_set_mode);
    c.put<UINT8>(0, oem_mode);
    return c.send(hw);
}

// The opcode says everything, so the command is sent without parameters or buffer.
INT32 ostra_aq_alternate_clear(ostra_hw *hw) { return Command(ostra_aqc_opc_alternate_clear_port).send(hw); }

INT32 ostra_read_bw_from_alt_ram(ostra_hw *hw, UINT32 *max_bw, UINT32 *min_bw, BOOLEAN *min_valid,
                                 BOOLEAN *max_valid) {
    // Each function has a block of 64 words: for pf_id 2 the base is 128, the maximum is read at
    // 143 and the minimum at 142.
    const UINT32 base = static_cast<UINT32>(hw->pf_id) * 64;
    // The maximum is passed as the first pair, so max_bw is the pointer ostra_aq_alternate_read
    // tests for null. Bit 31 is the valid mark and remains in both values, so callers have to mask
    // it off before using them.
    const INT32 status = ostra_aq_alternate_read(hw, base + 15, max_bw, base + 14, min_bw);
    // The valid flags only mean something when the values were read.
    *min_valid = status == OSTRA_SUCCESS && (*min_bw & 0x80000000u) != 0;
    *max_valid = status == OSTRA_SUCCESS && (*max_bw & 0x80000000u) != 0;
    return status;
}

// ---- LLDP and DCBX ---------------------------------------------------------------------------------------------------

INT32 ostra_aq_get_lldp_mib(ostra_hw *hw, UINT8 bridge_type, UINT8 mib_type, void *buff, UINT16 buff_size,
                            UINT16 *local_len, UINT16 *remote_len, ostra_asq_cmd_details *details) {
    // A buffer of size 0 or a null one is refused, since the block of LLDP data has nowhere else
    // to go.
    if (buff_size == 0 || buff == nullptr) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_lldp_get_mib);
    c.buffer(kFromFirmware, buff_size, true);
    c.desc.datalen = buff_size;
    // Two small numbers share one byte: the bridge type in bits 2 and 3, the MIB type in bits 0
    // and 1. Bridge type 1 with MIB type 2 gives 0x6, and higher bits of either argument are cut
    // off.
    c.put<UINT8>(0, static_cast<UINT8>(((bridge_type << 2) & 0xC) | (mib_type & 0x3)));
    const INT32 status = c.send(hw, buff, buff_size, details);
    if (status == OSTRA_SUCCESS) {
        Set(local_len, c.get<UINT16>(2));
        Set(remote_len, c.get<UINT16>(4));
    }
    return status;
}

// The bit is inverted: 0 asks for change events and 1 turns them off.
INT32 ostra_aq_cfg_lldp_mib_change_event(ostra_hw *hw, BOOLEAN enable_update, ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_lldp_update_mib);
    c.put<UINT8>(0, enable_update ? 0 : 1);
    return c.send(hw, nullptr, 0, details);
}

namespace {
// The common end of the TLV commands. The caller has already written its lengths from +2 on, and
// this adds the bridge type in byte 0, the buffer and the send.
INT32 SendTlv(ostra_hw *hw, Command &c, UINT8 bridge_type, void *buff, UINT16 buff_size, UINT16 *mib_len,
              ostra_asq_cmd_details *details) {
    c.buffer(kToFirmware, buff_size, true);
    c.desc.datalen = buff_size;
    c.put<UINT8>(0, static_cast<UINT8>((bridge_type & 0x3) << 2));
    const INT32 status = c.send(hw, buff, buff_size, details);
    // The new MIB length is read from datalen, which on the way down held buff_size. It is
    // therefore taken after the send and only on success.
    if (status == OSTRA_SUCCESS) Set(mib_len, c.desc.datalen);
    return status;
}
}  // namespace

INT32 ostra_aq_add_lldp_tlv(ostra_hw *hw, UINT8 bridge_type, void *buff, UINT16 buff_size, UINT16 tlv_len,
                            UINT16 *mib_len, ostra_asq_cmd_details *details) {
    // An empty TLV is refused as well as a missing buffer. tlv_len and buff_size are separate: the
    // first describes the new TLV, the second the whole buffer.
    if (buff_size == 0 || buff == nullptr || tlv_len == 0) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_lldp_add_tlv);
    c.put<UINT16>(2, tlv_len);
    return SendTlv(hw, c, bridge_type, buff, buff_size, mib_len, details);
}

INT32 ostra_aq_update_lldp_tlv(ostra_hw *hw, UINT8 bridge_type, void *buff, UINT16 buff_size, UINT16 old_len,
                               UINT16 new_len, UINT16 offset, UINT16 *mib_len, ostra_asq_cmd_details *details) {
    // Old length, new length and offset must all be non-zero.
    if (buff_size == 0 || buff == nullptr || offset == 0 || old_len == 0 || new_len == 0) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_lldp_update_tlv);
    // The order in the parameters is old length, offset, new length, which differs from the order
    // of the arguments.
    c.put<UINT16>(2, old_len).put<UINT16>(4, offset).put<UINT16>(6, new_len);
    return SendTlv(hw, c, bridge_type, buff, buff_size, mib_len, details);
}

// The buffer and the length of the TLV to drop are sent; the remaining MIB length comes back
// through SendTlv.
INT32 ostra_aq_delete_lldp_tlv(ostra_hw *hw, UINT8 bridge_type, void *buff, UINT16 buff_size, UINT16 tlv_len,
                               UINT16 *mib_len, ostra_asq_cmd_details *details) {
    if (buff_size == 0 || buff == nullptr) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_lldp_delete_tlv);
    c.put<UINT16>(2, tlv_len);
    return SendTlv(hw, c, bridge_type, buff, buff_size, mib_len, details);
}

// Byte 0 tells stopping the agent from shutting it down: 0 for the first, 1 for the second.
INT32 ostra_aq_stop_lldp(ostra_hw *hw, BOOLEAN shutdown_agent, ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_lldp_stop);
    c.put<UINT8>(0, shutdown_agent ? 1 : 0);
    return c.send(hw, nullptr, 0, details);
}

// Byte 0 is always 1 here; it is the start request and not an option.
INT32 ostra_aq_start_lldp(ostra_hw *hw, ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_lldp_start);
    c.put<UINT8>(0, 1);
    return c.send(hw, nullptr, 0, details);
}

// Only the status is returned, with no length, so the caller interprets the buffer by its own
// knowledge of the format.
INT32 ostra_aq_get_cee_dcb_config(ostra_hw *hw, void *buff, UINT16 buff_size, ostra_asq_cmd_details *details) {
    if (buff_size == 0 || buff == nullptr) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_get_cee_dcb_cfg);
    c.buffer(kFromFirmware, buff_size, false);
    return c.send(hw, buff, buff_size, details);
}

INT32 ostra_aq_set_lldp_mib(ostra_hw *hw, UINT8 mib_type, void *buff, UINT16 buff_size,
                            ostra_asq_cmd_details *details) {
    if (buff_size == 0 || buff == nullptr) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_lldp_set_local_mib);
    c.buffer(kToFirmware, buff_size, true);
    c.desc.datalen = buff_size;
    // The size goes down as a parameter too, in addition to datalen and the send length; the three
    // must agree.
    c.put<UINT8>(0, mib_type).put<UINT16>(2, buff_size);
    return c.send(hw, buff, buff_size, details);
}

// One opcode does both, with byte 0 choosing between start (1) and stop (0).
INT32 ostra_aq_start_stop_dcbx(ostra_hw *hw, BOOLEAN start_agent, ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_lldp_stop_start_spec_agent);
    c.put<UINT8>(0, start_agent ? 1 : 0);
    return c.send(hw, nullptr, 0, details);
}

// ---- Tunnels and RSS -------------------------------------------------------------------------------------------------

INT32 ostra_aq_add_udp_tunnel(ostra_hw *hw, UINT16 udp_port, UINT8 protocol_index, UINT8 *filter_index,
                              ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_add_udp_tunnel);
    // The port is passed as a plain number at +0 and the protocol index in byte 5.
    c.put<UINT16>(0, udp_port).put<UINT8>(5, protocol_index);
    const INT32 status = c.send(hw, nullptr, 0, details);
    // The index of the new entry comes back in byte 2. It has to be kept, because
    // ostra_aq_del_udp_tunnel identifies the tunnel by it and not by the port.
    if (status == OSTRA_SUCCESS) Set(filter_index, c.get<UINT8>(2));
    return status;
}

// The index from ostra_aq_add_udp_tunnel is sent in byte 2, where that command returned it.
INT32 ostra_aq_del_udp_tunnel(ostra_hw *hw, UINT8 index, ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_del_udp_tunnel);
    c.put<UINT8>(2, index);
    return c.send(hw, nullptr, 0, details);
}

// Both directions in one function; set picks the opcode and the rest of the descriptor is
// identical. The key structure is the buffer and its size is fixed by its type.
INT32 ostra_aq_get_set_rss_key(ostra_hw *hw, UINT16 vsi_id, ostra_aqc_get_set_rss_key_data *key, BOOLEAN set) {
    Command c(set ? ostra_aqc_opc_set_rss_key : ostra_aqc_opc_get_rss_key);
    c.flags(kToFirmware);
    // The VSI number is cut to ten bits and marked valid by bit 15, so VSI 5 is sent as 0x8005.
    c.put<UINT16>(0, static_cast<UINT16>((vsi_id & 0x3FF) | 0x8000));
    return c.send(hw, key, sizeof *key);
}

// On success the key has been written into the caller's structure.
INT32 ostra_aq_get_rss_key(ostra_hw *hw, UINT16 vsi_id, ostra_aqc_get_set_rss_key_data *key) {
    return ostra_aq_get_set_rss_key(hw, vsi_id, key, FALSE);
}

// The key is taken from the caller's structure, which must be filled in first.
INT32 ostra_aq_set_rss_key(ostra_hw *hw, UINT16 vsi_id, ostra_aqc_get_set_rss_key_data *key) {
    return ostra_aq_get_set_rss_key(hw, vsi_id, key, TRUE);
}

INT32 ostra_aq_get_set_rss_lut(ostra_hw *hw, UINT16 vsi_id, BOOLEAN pf_lut, UINT8 *lut, UINT16 lut_size,
                               BOOLEAN set) {
    Command c(set ? ostra_aqc_opc_set_rss_lut : ostra_aqc_opc_get_rss_lut);
    c.flags(kToFirmware);
    // The VSI word is coded as for the key. The second word chooses the table: 1 for that of the
    // function, 0 for that of the VSI.
    c.put<UINT16>(0, static_cast<UINT16>((vsi_id & 0x3FF) | 0x8000)).put<UINT16>(2, pf_lut ? 1 : 0);
    return c.send(hw, lut, lut_size);
}

// lut must have room for lut_size bytes; the size is not compared with what the chosen table
// holds.
INT32 ostra_aq_get_rss_lut(ostra_hw *hw, UINT16 vsi_id, BOOLEAN pf_lut, UINT8 *lut, UINT16 lut_size) {
    return ostra_aq_get_set_rss_lut(hw, vsi_id, pf_lut, lut, lut_size, FALSE);
}

// pf_lut and lut_size have to fit together, since only the caller knows which table size it means.
INT32 ostra_aq_set_rss_lut(ostra_hw *hw, UINT16 vsi_id, BOOLEAN pf_lut, UINT8 *lut, UINT16 lut_size) {
    return ostra_aq_get_set_rss_lut(hw, vsi_id, pf_lut, lut, lut_size, TRUE);
}

// ---- Debug commands ----------------------------------------------------------------------------------------------

INT32 ostra_aq_debug_read_register(ostra_hw *hw, UINT32 reg_addr, UINT64 *reg_val, ostra_asq_cmd_details *details) {
    if (reg_val == nullptr) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_debug_read_reg);
    c.put<UINT32>(4, reg_addr);
    const INT32 status = c.send(hw, nullptr, 0, details);
    // The upper half of the register is at +8 and the lower at +12: the dwords 1 and 2 make
    // 0x100000002. The cast gives the upper half room before it is shifted.
    if (status == OSTRA_SUCCESS) *reg_val = static_cast<UINT64>(c.get<UINT32>(8)) << 32 | c.get<UINT32>(12);
    return status;
}

// The value is split the way the read command joins it, upper half at +8 and lower at +12, with
// the address at +4.
INT32 ostra_aq_debug_write_register(ostra_hw *hw, UINT32 reg_addr, UINT64 reg_val, ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_debug_write_reg);
    c.put<UINT32>(4, reg_addr).put<UINT32>(8, static_cast<UINT32>(reg_val >> 32));
    c.put<UINT32>(12, static_cast<UINT32>(reg_val));
    return c.send(hw, nullptr, 0, details);
}

INT32 ostra_aq_debug_modify_register(ostra_hw *hw, UINT32 reg_addr, UINT32 clear_mask, UINT32 set_mask,
                                     UINT32 *reg_val, ostra_asq_cmd_details *details) {
    Command c(ostra_aqc_opc_debug_modify_reg);
    // The address sits at +0 here and not at +4 as in the read and write commands, because +4
    // carries the resulting value back. The masks to clear and to set follow at +8 and +12.
    c.put<UINT32>(0, reg_addr).put<UINT32>(8, clear_mask).put<UINT32>(12, set_mask);
    const INT32 status = c.send(hw, nullptr, 0, details);
    if (status == OSTRA_SUCCESS) Set(reg_val, c.get<UINT32>(4));
    return status;
}

INT32 ostra_aq_debug_dump(ostra_hw *hw, UINT8 cluster_id, UINT8 table_id, UINT32 start_index, UINT16 buff_size,
                          void *buff, UINT16 *ret_buff_size, UINT8 *ret_next_table, UINT32 *ret_next_index,
                          ostra_asq_cmd_details *details) {
    // An internal table may be larger than one buffer, so the dump is made in steps: the next
    // table and next index from the answer are the table_id and start_index for the following
    // call.
    if (buff_size == 0 || buff == nullptr) return OSTRA_ERR_PARAM;
    Command c(ostra_aqc_opc_debug_dump_internals);
    c.buffer(kFromFirmware, buff_size, true);
    c.desc.datalen = buff_size;
    c.put<UINT8>(0, cluster_id).put<UINT8>(1, table_id).put<UINT32>(4, start_index);
    const INT32 status = c.send(hw, buff, buff_size, details);
    if (status == OSTRA_SUCCESS) {
        // The number of bytes actually delivered is in datalen, which before the send held the
        // size of the buffer.
        Set(ret_buff_size, c.desc.datalen);
        // Byte 1 and the dword at +4 carried the requested table and index and now hold where to
        // continue.
        Set(ret_next_table, c.get<UINT8>(1));
        Set(ret_next_index, c.get<UINT32>(4));
    }
    return status;
}

// ---- Register routines the admin queue uses ----------------------------------------------------------------------

BOOLEAN ostra_check_asq_alive(ostra_hw *hw) {
    // asq.len is the offset of the queue's length register, not a length. 0 means that the offsets
    // have not been set up, and testing it first keeps register 0 from being read by mistake.
    if (hw->aq.asq.len == 0) return FALSE;
    return (rd32(hw, hw->aq.asq.len) & OSTRA_AQ_LEN_ENABLE) != 0;
}

void ostra_debug_aq(ostra_hw *hw, UINT32 mask, void *desc, void *buffer, UINT16 buf_len) {
    // The mask is tested first, so with tracing off this costs no copying or formatting. buffer
    // may be null; then only the descriptor is printed.
    if ((mask & hw->debug_mask) == 0 || desc == nullptr) return;
    ostra_aq_desc d;
    // A copy makes the fields readable whatever the alignment of the pointer passed in, and leaves
    // the live descriptor alone.
    std::memcpy(&d, desc, sizeof d);
    ostra_debug(hw, mask, "AQ CMD: opcode 0x%04X, flags 0x%04X, datalen 0x%04X, retval 0x%04X\n", d.opcode, d.flags,
                d.datalen, d.retval);
    ostra_debug(hw, mask, "\tcookie (h,l) 0x%08X 0x%08X\n", d.cookie_high, d.cookie_low);
    ostra_debug(hw, mask, "\tparam (0,1)  0x%08X 0x%08X\n", d.params.internal.param0, d.params.internal.param1);
    ostra_debug(hw, mask, "\taddr (h,l)   0x%08X 0x%08X\n", d.params.external.addr_high, d.params.external.addr_low);
    if (buffer == nullptr || d.datalen == 0) return;
    ostra_debug(hw, mask, "AQ CMD Buffer:\n");
    // The descriptor's length may exceed the buffer the caller has, so the dump is limited to the
    // smaller of the two.
    const UINT32 length = std::min<UINT32>(d.datalen, buf_len);
    const auto *bytes = static_cast<const UINT8 *>(buffer);
    for (UINT32 at = 0; at < length; at += 16) {
        UINT8 row[16] = {};
        // Each line prints 16 bytes, and the last may have fewer. Only the bytes that exist are
        // copied and the rest of the row stays 0: 20 bytes give a line at 0x0000 and one at 0x0010
        // with 4 bytes followed by 12 zeros.
        std::memcpy(row, bytes + at, std::min<UINT32>(16, length - at));
        ostra_debug(hw, mask,
                    "\t0x%04X  %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X\n", at,
                    row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7], row[8], row[9], row[10], row[11],
                    row[12], row[13], row[14], row[15]);
    }
}

// ---- Status names -------------------------------------------------------------------------------------------------

const char *ostra_stat_str(ostra_status_code status) {
    switch (status) {
// The included list is expanded into one case per status, so a code added there gets its name here
// without further work. The value is not used in the expansion; the macro is removed again
// straight afterwards.
#define OSTRA_STATUS(name, value) \
    case name: return #name;
#include "ostra_status.def"
#undef OSTRA_STATUS
    }
    // Reached by a number that matches no entry of the list, so the result is always a printable
    // string with static lifetime.
    return "unknown status";
}

// ---- Shared-code bring-up: classification, record set-up, PF reset, clearing, capabilities ----------------------

namespace {

// Registers of the bring-up.
constexpr UINT32 kPfgenPortnum = 0x1C0480, kPfFuncMode = 0xBE4A8, kPfFuncRid = 0x9C000;
constexpr UINT32 kFpgaResetControl = 0x78E8C, kGlgenRstctl = 0xB8180, kGlgenRstat = 0xB8188;
constexpr UINT32 kGlnvmUld = 0xB6008, kPfgenCtrl = 0x92400;
constexpr UINT32 kGlpciCnf2 = 0xBE494, kPflanQalloc = 0x1C0400, kPfVtPfalloc = 0x1C0500;
constexpr UINT32 kPfintDyn0 = 0x38800, kPfintLnklst0 = 0x38500, kPfintDynN = 0x34800, kPfintLnklstN = 0x35000;
constexpr UINT32 kVpintLnklst0 = 0x2A800, kVpintLnklstN = 0x25000, kGlgenTqDis = 0xE6500;
constexpr UINT32 kQintTqctl = 0x3C000, kQtxEna = 0x100000, kQintRqctl = 0x3A000, kQrxEna = 0x120000;
constexpr UINT32 kPrtGenc = 0xB8120;  // + 4 x port; bit 0: the port is disabled

// Two completion bits that ostra_pf_reset polls together, 0x18 in all.
constexpr UINT32 kUldCoreDone = 0x8, kUldGlobalDone = 0x10;
constexpr UINT32 kInterruptUnlinked = 0x7FF, kInterruptClearPba = 0x18;

// Device ids by role.
struct IdRange {
    // Both ends belong to the range; a single device is written with first equal to last.
    UINT16 first, last;
    ostra_mac_type type;
};
// ostra_set_mac_type walks the whole table without stopping, so if ranges ever overlapped the
// later row would win.
constexpr IdRange kGenerations[] = {
    {OSTRA_DEV_ID_M502_FPGA, OSTRA_DEV_ID_M502_FPGA, OSTRA_MAC_M502},
    {OSTRA_DEV_ID_M502_SFP_FIRST, OSTRA_DEV_ID_M502_SFP_LAST, OSTRA_MAC_M502},
    {OSTRA_DEV_ID_M502_QSFP_FIRST, OSTRA_DEV_ID_M502_QSFP_LAST, OSTRA_MAC_M502},
    {OSTRA_DEV_ID_M502_PREPRODUCTION, OSTRA_DEV_ID_M502_PREPRODUCTION, OSTRA_MAC_M502},
    {OSTRA_DEV_ID_M503_KX, OSTRA_DEV_ID_M503_KX, OSTRA_MAC_M503},
    {OSTRA_DEV_ID_M503_QSFP, OSTRA_DEV_ID_M503_QSFP, OSTRA_MAC_M503},
    {OSTRA_DEV_ID_M503_SFP_FIRST, OSTRA_DEV_ID_M503_SFP_LAST, OSTRA_MAC_M503},
    {OSTRA_DEV_ID_M503_FPGA, OSTRA_DEV_ID_M503_FPGA, OSTRA_MAC_M503},
};
// FPGA parts: each generation's FPGA id and the companion id after it.
constexpr UINT16 kFpgaIds[] = {OSTRA_DEV_ID_M502_FPGA, OSTRA_DEV_ID_M502_FPGA_PEER, OSTRA_DEV_ID_M503_FPGA,
                               OSTRA_DEV_ID_M503_FPGA_PEER};

// This extracts the bits from high down to low, both included: Bits(0x1234, 11, 4) is 0x23. The
// field must be narrower than 32 bits, because shifting 1u by 32 is undefined.
UINT32 Bits(UINT32 value, UINT32 high, UINT32 low) { return (value >> low) & ((1u << (high - low + 1)) - 1); }

// The count of an allocation register "last - first + 1", or 0 when the register says none or the range is
// upside down (a count that would wrap).
UINT32 RangeCount(UINT32 valid, UINT32 last, UINT32 first) {
    // valid is the masked bit of the register, so each non-zero value counts. First 8 and last 15
    // give 8; first 8 and last 3 would wrap to 0xFFFFFFFC, and the loops in ostra_clear_hw would
    // run that far.
    if (!valid || last < first) return 0;
    return last - first + 1;
}

}  // namespace

INT32 ostra_set_mac_type(ostra_hw *hw) {
    ostra_debug_func("ostra_set_mac_type");
    INT32 status = OSTRA_SUCCESS;
    // For a foreign vendor mac.type is not changed and the device is refused.
    if (hw->vendor_id != OSTRA_VENDOR_ID) {
        status = OSTRA_ERR_DEVICE_NOT_SUPPORTED;
    } else {
        // The generic type is the fallback for a device id that no range contains. That still
        // counts as success here, and ostra_init_shared_code is what turns such a device away.
        hw->mac.type = OSTRA_MAC_GENERIC;
        for (const IdRange &range : kGenerations) {
            if (hw->device_id >= range.first && hw->device_id <= range.last) hw->mac.type = range.type;
        }
    }
    ostra_debug(hw, OSTRA_DEBUG_INIT, "%s: ostra_set_mac_type found mac: %d, returns: %d\n", "ostra_set_mac_type",
                hw->mac.type, status);
    return status;
}

// The first step of bring-up: it classifies the device, reads which port and function this is, and
// sets the markers that later routines branch on. It must run before ostra_pf_reset,
// ostra_clear_hw and the link routines, and it ends with the NVM set-up, whose status it returns.
INT32 ostra_init_shared_code(ostra_hw *hw) {
    ostra_debug_func("ostra_init_shared_code");
    if (ostra_set_mac_type(hw) != OSTRA_SUCCESS) return OSTRA_ERR_DEVICE_NOT_SUPPORTED;
    // A known vendor is not enough: a device that was left at the generic type is refused here,
    // before a register is read.
    if (hw->mac.type != OSTRA_MAC_M502 && hw->mac.type != OSTRA_MAC_M503) return OSTRA_ERR_DEVICE_NOT_SUPPORTED;
    // This makes the first question about the link go to the firmware, as the link record holds
    // nothing yet.
    hw->phy.get_link_info = TRUE;
    hw->port = static_cast<UINT8>(rd32(hw, kPfgenPortnum) & 0x3);
    const UINT32 rid = rd32(hw, kPfFuncRid);
    // Bit 4 of the mode register chooses how wide the function number is, eight bits or three. An
    // rid of 0x1B gives function 27 in the first case and 3 in the second.
    hw->pf_id = static_cast<UINT8>((rd32(hw, kPfFuncMode) & 0x10) ? rid & 0xFF : rid & 0x7);
    // The result steers the reset, the PHY configuration and the link query, so it has to be known
    // before any of them runs.
    hw->mac.is_fpga = std::find(std::begin(kFpgaIds), std::end(kFpgaIds), hw->device_id) != std::end(kFpgaIds);
    if (hw->mac.type == OSTRA_MAC_M503) hw->flags |= OSTRA_HW_FLAG_AQ_SRCTL_ACCESS_ENABLE;
    return ostra_init_nvm(hw);
}

INT32 ostra_pf_reset(ostra_hw *hw) {
    const char *name = "ostra_pf_reset";
    // FPGA parts get two register writes before the common sequence. The second replaces the
    // six-bit delay field with 8, and the poll limit computed below uses that value.
    if (hw->mac.is_fpga) {
        wr32(hw, kFpgaResetControl, rd32(hw, kFpgaResetControl) | 0x2);
        wr32(hw, kGlgenRstctl, (rd32(hw, kGlgenRstctl) & ~0x3Fu) | 0x8);
    }
    // A global reset in progress is waited out; its delay field sets how long.
    const UINT32 limit = Bits(rd32(hw, kGlgenRstctl), 5, 0) * 20;
    UINT32 waits = 0;
    for (; waits < limit; ++waits) {
        // The low two bits are the reset state; 0 means that no reset is running. If this holds at
        // the first look, waits stays 0, and that decides below whether a PF reset is issued.
        if ((rd32(hw, kGlgenRstat) & 0x3) == 0) break;
        ostra_msec_delay(100);
    }
    // With a delay field of 0 the loop does not run, waits equals limit, and the first condition
    // keeps this from being taken for a timeout.
    if (limit != 0 && waits >= limit) {
        ostra_debug(hw, OSTRA_DEBUG_INIT, "%s: Global reset polling failed to complete.\n", name);
        return OSTRA_ERR_RESET_FAILED;
    }
    UINT32 uld = 0;
    UINT32 polls = 0;
    for (; polls < 200; ++polls) {
        uld = rd32(hw, kGlnvmUld) & (kUldCoreDone | kUldGlobalDone);
        // Both modules have to report before the loop ends early; polls then stays below 200 and
        // the error path is not entered.
        if (uld == (kUldCoreDone | kUldGlobalDone)) {
            ostra_debug(hw, OSTRA_DEBUG_INIT, "%s: Core and Global modules ready %d\n", name, polls);
            break;
        }
        ostra_msec_delay(10);
    }
    // The error is returned only if neither bit was seen by the last poll. With one of the two
    // bits set the sequence goes on after the full wait.
    if (polls >= 200 && uld == 0) {
        ostra_debug(hw, OSTRA_DEBUG_INIT, "%s: wait for FW Reset complete timedout\n", name);
        ostra_debug(hw, OSTRA_DEBUG_INIT, "%s: OSTRA_GLNVM_ULD = 0x%x\n", name, uld);
        return OSTRA_ERR_RESET_FAILED;
    }
    // The PF reset itself, only when no global reset had to be waited out.
    if (waits == 0) {
        // Writing bit 0 requests the reset, and the hardware clears the bit when it is done, which
        // the loop below waits for. The other bits of the register are written back as read.
        wr32(hw, kPfgenCtrl, rd32(hw, kPfgenCtrl) | 0x1);
        UINT32 cycle = 0;
        for (; cycle < 200; ++cycle) {
            if ((rd32(hw, kPfgenCtrl) & 0x1) == 0) break;
            ostra_msec_delay(1);
            // An FPGA part is given much more time between polls, while the number of polls stays
            // at 200.
            if (hw->mac.is_fpga) ostra_msec_delay(500);
        }
        if (cycle >= 200) {
            ostra_debug(hw, OSTRA_DEBUG_INIT, "%s: PF reset polling failed to complete.\n", name);
            return OSTRA_ERR_RESET_FAILED;
        }
    }
    // A further settling time for FPGA parts, also taken when the PF reset itself was skipped.
    if (hw->mac.is_fpga) ostra_msec_delay(2000);
    return OSTRA_SUCCESS;
}

// Quiets what may have been left running for this function: interrupts first, then the queues. The
// counts are read from allocation registers and not from hw, so it works before capabilities have
// been discovered.
void ostra_clear_hw(ostra_hw *hw) {
    const UINT32 cnf2 = rd32(hw, kGlpciCnf2);
    // Two vector counts share the register: eleven bits from bit 2 for this function and eleven
    // from bit 13 for each VF.
    const UINT32 pf_vectors = Bits(cnf2, 12, 2), vf_vectors = Bits(cnf2, 23, 13);
    const UINT32 qalloc = rd32(hw, kPflanQalloc);
    // First queue in bits 0 to 10 and last in bits 16 to 26, with bit 31 marking the register
    // valid. Without that mark the number of queues is 0 and the queue loops do nothing.
    const UINT32 base_queue = Bits(qalloc, 10, 0);
    const UINT32 queues = RangeCount(qalloc & 0x80000000u, Bits(qalloc, 26, 16), base_queue);
    const UINT32 vfalloc = rd32(hw, kPfVtPfalloc);
    const UINT32 vfs = RangeCount(vfalloc & 0x80000000u, Bits(vfalloc, 15, 8), Bits(vfalloc, 7, 0));

    wr32(hw, kPfintDyn0, 0);
    // Vector 0 has registers of its own, so the numbered ones are counted without it and without
    // one more: 5 vectors give 3 rounds. With exactly 2 there are none, and with fewer even the
    // first list register is left alone.
    if (pf_vectors == 2) {
        wr32(hw, kPfintLnklst0, kInterruptUnlinked);
    } else if (pf_vectors > 2) {
        // All numbered vectors are written before the first list is taken apart, so the interrupts
        // are dealt with ahead of their queue links.
        for (UINT32 i = 0; i < pf_vectors - 2; ++i) wr32(hw, kPfintDynN + 4 * i, kInterruptClearPba);
        wr32(hw, kPfintLnklst0, kInterruptUnlinked);
        for (UINT32 i = 0; i < pf_vectors - 2; ++i) wr32(hw, kPfintLnklstN + 4 * i, kInterruptUnlinked);
    }
    for (UINT32 i = 0; i < vfs; ++i) wr32(hw, kVpintLnklst0 + 4 * i, kInterruptUnlinked);
    // The test for more than 2 is part of the loop condition because the subtraction is unsigned:
    // with 1 vector, vf_vectors - 2 would be 0xFFFFFFFF.
    for (UINT32 i = 0; vf_vectors > 2 && i < vf_vectors - 2; ++i) wr32(hw, kVpintLnklstN + 4 * i, kInterruptUnlinked);

    for (UINT32 i = 0; i < queues; ++i) {
        const UINT32 queue = base_queue + i;
        // One register serves 128 queues. Queue 300 uses the third one, at +8, with the index 44.
        const UINT32 reg = kGlgenTqDis + 4 * (queue / 128);
        // The low eleven bits take the index within the register, and bit 30 is the request; the
        // bits between and above are preserved. Each register is therefore written once per queue
        // and not once for a group.
        wr32(hw, reg, (rd32(hw, reg) & ~0x7FFu) | (queue % 128) | 0x40000000u);
    }
    // The requests for all queues go out first and are followed by a single wait, so the queues
    // get time to react before the next loop switches them off.
    ostra_usec_delay(400);
    for (UINT32 i = 0; i < queues; ++i) {
        // These registers are indexed from 0 within the function, by i, while the loop above needs
        // the absolute queue number with base_queue added.
        wr32(hw, kQintTqctl + 4 * i, 0);
        wr32(hw, kQtxEna + 4 * i, 0);
        wr32(hw, kQintRqctl + 4 * i, 0);
        wr32(hw, kQrxEna + 4 * i, 0);
    }
    ostra_usec_delay(50);
}

INT32 ostra_aq_discover_capabilities(ostra_hw *hw, void *buff, UINT16 buff_size, UINT16 *data_size,
                                     UINT16 list_type_opc, ostra_asq_cmd_details *details) {
    // Two opcodes are accepted, one for the function's own capabilities and one for the device's.
    // The opcode also decides later which record the answer is stored in.
    if (list_type_opc != ostra_aqc_opc_list_func_capabilities && list_type_opc != ostra_aqc_opc_list_dev_capabilities)
        return OSTRA_ERR_PARAM;
    Command c(static_cast<ostra_admin_queue_opc>(list_type_opc));
    c.buffer(kFromFirmware, buff_size, true);
    // data_size is set from the descriptor right after this send, before the status is tested, so
    // a caller sees the length even on failure. It must not be null.
    const INT32 status = c.send(hw, buff, buff_size, details);
    *data_size = c.desc.datalen;
    if (status != OSTRA_SUCCESS) return status;
    // The firmware's count is believed only as far as the answer and the buffer hold elements.
    UINT32 count = c.get<UINT32>(4);
    // Whole elements only: the division rounds down, so a trailing partial element is not parsed.
    // The smaller of the reported length and the real buffer size is used, so the parser does not
    // read past either.
    const UINT32 held = std::min<UINT32>(c.desc.datalen, buff_size) / sizeof(ostra_aqc_list_capabilities_element_resp);
    if (count > held) count = held;
    ostra_parse_discover_capabilities(hw, buff, count, list_type_opc);
    return status;
}

namespace {

enum class CapStore {
    // Internal names for what to do with a capability, kept apart from the firmware's ids. A new
    // one needs an enumerator here, a row in kCapabilities and a case in StoreCapability.
    SwitchMode, ManagementMode, NparEnable, Os2Bmc, ValidFunctions, WolProxy, SrIov, Vfs, Vmdq, Qbg, Qbh, Vsis, Dcb,
    Fcoe, Iscsi, Rss, RxQueues, TxQueues, Msix, MsixVf, FlowDirector, Ieee1588, Iwarp, Led, Sdp, Mdio, WrCsrProt,
    Security, Skiv10, MgmtCem,
};
struct CapRow {
    UINT16 id;
    CapStore store;
};
// The capability ids the parse keeps; others are skipped.
constexpr CapRow kCapabilities[] = {
    {0x0001, CapStore::SwitchMode}, {0x0002, CapStore::ManagementMode}, {0x0003, CapStore::NparEnable},
    {0x0004, CapStore::Os2Bmc},     {0x0005, CapStore::ValidFunctions}, {0x0008, CapStore::WolProxy},
    {0x0012, CapStore::SrIov},      {0x0013, CapStore::Vfs},            {0x0014, CapStore::Vmdq},
    {0x0015, CapStore::Qbg},        {0x0016, CapStore::Qbh},            {0x0017, CapStore::Vsis},
    {0x0018, CapStore::Dcb},        {0x0021, CapStore::Fcoe},           {0x0022, CapStore::Iscsi},
    {0x0040, CapStore::Rss},        {0x0041, CapStore::RxQueues},       {0x0042, CapStore::TxQueues},
    {0x0043, CapStore::Msix},       {0x0044, CapStore::MsixVf},         {0x0045, CapStore::FlowDirector},
    {0x0046, CapStore::Ieee1588},   {0x0051, CapStore::Iwarp},          {0x0061, CapStore::Led},
    {0x0062, CapStore::Sdp},        {0x0063, CapStore::Mdio},           {0x0064, CapStore::WrCsrProt},
    {0x0080, CapStore::Security},   {0x00F1, CapStore::Skiv10},         {0x00F2, CapStore::MgmtCem},
};

// Expands to a call that uses a variable named hw from the surrounding function. The format must
// be a literal, since it is joined to the prefix and the line end, and at least one value has to
// follow it.
#define OSTRA_CAP_LINE(format, ...) ostra_debug(hw, 1, "HW Capability: " format "\n", __VA_ARGS__)

// Files one element in the record p. An element has up to three values, and which of them matter
// depends on the kind. Where a capability is guarded by n == 1 the field is set but not reset, so
// another value leaves what the record already held.
void StoreCapability(ostra_hw *hw, ostra_hw_capabilities &p, CapStore store,
                     const ostra_aqc_list_capabilities_element_resp &e) {
    const UINT32 n = e.number, l = e.logical_id, ph = e.phys_id;
    switch (store) {
        case CapStore::SwitchMode: p.switch_mode = n; OSTRA_CAP_LINE("Switch mode = %d", n); break;
        case CapStore::ManagementMode: p.management_mode = n; OSTRA_CAP_LINE("Management Mode = %d", n); break;
        case CapStore::NparEnable: p.npar_enable = n; OSTRA_CAP_LINE("NPAR enable = %d", n); break;
        case CapStore::Os2Bmc: p.os2bmc = n; OSTRA_CAP_LINE("OS2BMC = %d", n); break;
        case CapStore::ValidFunctions: p.valid_functions = n; OSTRA_CAP_LINE("Valid Functions = %d", n); break;
        case CapStore::WolProxy:
            // This entry is spread over two places: the filter count and the VSI go into hw
            // itself, the support bits into the record.
            hw->num_wol_proxy_filters = static_cast<UINT16>(n);
            hw->wol_proxy_vsi_seid = static_cast<UINT16>(l);
            p.apm_wol_support = (ph & 0x1) != 0;
            // phys_id is a set of bits here: 0x5 means APM wake-up and proxy support, with the
            // HW_KPW method since bit 1 is clear.
            p.acpi_prog_method = (ph & 0x2) ? OSTRA_ACPI_PROGRAMMING_METHOD_AQC_TDN : OSTRA_ACPI_PROGRAMMING_METHOD_HW_KPW;
            p.proxy_support = (ph & 0x4) != 0;
            OSTRA_CAP_LINE("WOL proxy filters = %d", n);
            break;
        case CapStore::SrIov:
            if (n == 1) p.sr_iov_1_1 = TRUE;
            OSTRA_CAP_LINE("SR-IOV = %d", p.sr_iov_1_1);
            break;
        case CapStore::Vfs:
            p.num_vfs = n;
            p.vf_base_id = l;
            OSTRA_CAP_LINE("VF count = %d", n);
            OSTRA_CAP_LINE("VF base_id = %d", l);
            break;
        case CapStore::Vmdq:
            if (n == 1) p.vmdq = TRUE;
            OSTRA_CAP_LINE("VMDQ = %d", p.vmdq);
            break;
        case CapStore::Qbg:
            if (n == 1) p.evb_802_1_qbg = TRUE;
            OSTRA_CAP_LINE("802.1Qbg = %d", n);
            break;
        case CapStore::Qbh:
            if (n == 1) p.evb_802_1_qbh = TRUE;
            OSTRA_CAP_LINE("802.1Qbh = %d", n);
            break;
        case CapStore::Vsis: p.num_vsis = n; OSTRA_CAP_LINE("VSI count = %d", n); break;
        case CapStore::Dcb:
            // The class map and the number of classes are taken only if DCB is on; otherwise the
            // earlier values stay.
            if (n == 1) {
                p.dcb = TRUE;
                p.enabled_tcmap = l;
                p.maxtc = ph;
            }
            OSTRA_CAP_LINE("DCB = %d", p.dcb);
            break;
        case CapStore::Fcoe:
            if (n == 1) p.fcoe = TRUE;
            OSTRA_CAP_LINE("FCOE = %d", p.fcoe);
            break;
        case CapStore::Iscsi:
            if (n == 1) p.iscsi = TRUE;
            OSTRA_CAP_LINE("iSCSI = %d", p.iscsi);
            break;
        case CapStore::Rss:
            // The presence of the entry is enough to turn RSS on; the number is the table size and
            // not a yes or no.
            p.rss = TRUE;
            p.rss_table_size = n;
            p.rss_table_entry_width = l;
            OSTRA_CAP_LINE("RSS table size = %d", n);
            break;
        case CapStore::RxQueues:
            p.num_rx_qp = n;
            // Receive and transmit entries both write base_queue, so the one that comes later in
            // the list decides.
            p.base_queue = ph;
            OSTRA_CAP_LINE("Rx QP = %d", n);
            break;
        case CapStore::TxQueues:
            p.num_tx_qp = n;
            p.base_queue = ph;
            OSTRA_CAP_LINE("Tx QP = %d", n);
            break;
        case CapStore::Msix: p.num_msix_vectors = n; OSTRA_CAP_LINE("MSIX vector count = %d", n); break;
        case CapStore::MsixVf: p.num_msix_vectors_vf = n; OSTRA_CAP_LINE("MSIX VF vector count = %d", n); break;
        case CapStore::FlowDirector:
            p.fd = TRUE;
            p.fd_filters_guaranteed = n;
            p.fd_filters_best_effort = l;
            OSTRA_CAP_LINE("FD guaranteed = %d", n);
            break;
        case CapStore::Ieee1588:
            if (n == 1) p.ieee_1588 = TRUE;
            OSTRA_CAP_LINE("IEEE 1588 = %d", p.ieee_1588);
            break;
        case CapStore::Iwarp:
            if (n == 1) p.iwarp = TRUE;
            OSTRA_CAP_LINE("iWARP = %d", p.iwarp);
            break;
        case CapStore::Led:
            // phys_id comes from the firmware and is used as an array index, so a pin beyond the
            // array is ignored without a message.
            if (ph < OSTRA_HW_CAP_MAX_GPIO) {
                p.led[ph] = TRUE;
                OSTRA_CAP_LINE("LED pin %d", ph);
            }
            break;
        case CapStore::Sdp:
            // The same bound protects the second pin array.
            if (ph < OSTRA_HW_CAP_MAX_GPIO) {
                p.sdp[ph] = TRUE;
                OSTRA_CAP_LINE("SDP pin %d", ph);
            }
            break;
        case CapStore::Mdio:
            if (n == 1) {
                p.mdio_port_num = ph;
                p.mdio_port_mode = l;
            }
            OSTRA_CAP_LINE("MDIO port number = %d", p.mdio_port_num);
            break;
        case CapStore::WrCsrProt:
            // A 64-bit mask arrives in two halves, the lower in number and the upper in
            // logical_id. The cast makes room for the shift.
            p.wr_csr_prot = static_cast<UINT64>(l) << 32 | n;
            OSTRA_CAP_LINE("wr_csr_prot = 0x%llX", static_cast<unsigned long long>(p.wr_csr_prot));
            break;
        case CapStore::Security:
            // The number is a pair of independent bits here, so a value of 3 sets both
            // restrictions.
            if (n & 0x1) p.sec_rev_disabled = TRUE;
            if (n & 0x2) p.update_disabled = TRUE;
            break;
        case CapStore::Skiv10:
            // The meaning of the number depends on the revision of the entry. In revision 1 it is
            // a plain yes, which stands for both enabled and capable.
            if (e.major_rev == 1) {
                if (n == 1) p.skiv10_enable = p.skiv10_capable = TRUE;
            } else {
                // In other revisions the two facts are separate bits: 2 means capable but not
                // enabled. Status and mode below are stored in either case.
                if (n & 0x1) p.skiv10_enable = TRUE;
                if (n & 0x2) p.skiv10_capable = TRUE;
            }
            p.skiv10_status = ph;
            p.skiv10_mode = l;
            OSTRA_CAP_LINE("Skiv10 mode = %d", l);
            break;
        case CapStore::MgmtCem:
            if (n == 1) p.mgmt_cem = TRUE;
            OSTRA_CAP_LINE("MGMT CEM = %d", p.mgmt_cem);
            break;
    }
}

#undef OSTRA_CAP_LINE

UINT32 SetBits(UINT32 value) {
    UINT32 count = 0;
    // Each step removes the lowest set bit, so the loop runs once per set bit: 0xB becomes 0xA,
    // 0x8 and then 0, giving 3.
    for (; value != 0; value &= value - 1) ++count;
    return count;
}

}  // namespace

// Takes a list of elements that the caller has already limited to what the buffer holds, files the
// known ones, and then works out ports and partitions. The second part needs valid_functions from
// the first and also sends commands of its own, so the queue must be working.
void ostra_parse_discover_capabilities(ostra_hw *hw, void *buff, UINT32 cap_count, UINT16 list_type_opc) {
    ostra_hw_capabilities *p = nullptr;
    if (list_type_opc == ostra_aqc_opc_list_dev_capabilities) p = &hw->dev_caps;
    else if (list_type_opc == ostra_aqc_opc_list_func_capabilities) p = &hw->func_caps;
    else return;
    const auto *elements = static_cast<const ostra_aqc_list_capabilities_element_resp *>(buff);
    for (UINT32 i = 0; i < cap_count; ++i) {
        ostra_aqc_list_capabilities_element_resp element;
        // Each element is copied out first, so the fields are read properly whatever the alignment
        // of the raw buffer.
        std::memcpy(&element, &elements[i], sizeof element);
        for (const CapRow &row : kCapabilities) {
            // Ids without a row fall through the loop and are skipped; the elements may arrive in
            // any order.
            if (row.id == element.id) StoreCapability(hw, *p, row.store, element);
        }
    }
    if (p->fcoe) ostra_debug(hw, 1, "device is FCoE capable\n");
    // FCoE is reported in the trace and then switched off in the record, so code reading the
    // record finds it unsupported even if the device offers it.
    p->fcoe = FALSE;

    // Ports: the four port registers through the firmware; a port whose bit 0 is clear is enabled.
    hw->num_ports = 0;
    for (UINT32 i = 0; i < 4; ++i) {
        UINT64 value = 0;
        ostra_aq_debug_read_register(hw, kPrtGenc + 4 * i, &value, nullptr);
        if ((value & 0x1) == 0) ++hw->num_ports;
    }
    // With every port disabled the partitions are counted as on one port.
    const UINT32 ports = hw->num_ports == 0 ? 1 : hw->num_ports;
    // Functions are dealt out to the ports in turn: with 2 ports, pf_id 5 is in partition 5 / 2 +
    // 1 = 3. Partitions count from 1. The substitute for 0 ports also keeps this from dividing by
    // zero.
    hw->partition_id = static_cast<UINT16>(hw->pf_id / ports + 1);
    // The set bits of valid_functions are the functions in use: 0xFF on 2 ports gives 8 / 2 = 4
    // partitions per port.
    hw->num_partitions = static_cast<UINT16>(SetBits(p->valid_functions) / ports);
    p->rx_buf_chain_len = 5;
}

// ---- Link, PHY, MAC and NVM routines on the command set ----------------------------------------------------------

ostra_aq_link_speed ostra_get_link_speed(ostra_hw *hw) {
    // The firmware is asked only while get_link_info is set, and a successful answer clears it, so
    // later calls return the stored speed without a command.
    if (hw->phy.get_link_info && ostra_aq_get_link_info(hw, TRUE, nullptr, nullptr) != OSTRA_SUCCESS)
        return OSTRA_LINK_SPEED_UNKNOWN;
    return hw->phy.link_info.link_speed;
}

// Refreshes the link record and, if bit 0x40 of link_info is set, fetches the module type with a
// second command. Without that bit the call ends in success and module_type keeps its old content.
INT32 ostra_update_link_info(ostra_hw *hw) {
    INT32 status = ostra_aq_get_link_info(hw, TRUE, nullptr, nullptr);
    if (status != OSTRA_SUCCESS || (hw->phy.link_info.link_info & 0x40) == 0) return status;
    ostra_aq_get_phy_abilities_resp abilities{};
    // Both options are off: neither the list of qualified modules nor the initial abilities are
    // asked for, and hw->phy.phy_types is left alone.
    status = ostra_aq_get_phy_capabilities(hw, FALSE, FALSE, &abilities, nullptr);
    if (status == OSTRA_SUCCESS)
        std::memcpy(hw->phy.link_info.module_type, abilities.module_type, sizeof abilities.module_type);
    return status;
}

// *link_up is bit 0 of the stored link_info. It is written even when the refresh has failed, in
// which case it shows the last known state, so the status has to be tested as well.
INT32 ostra_get_link_status(ostra_hw *hw, BOOLEAN *link_up) {
    INT32 status = OSTRA_SUCCESS;
    if (hw->phy.get_link_info) {
        // This goes through ostra_update_link_info and not the plain query, so the module type is
        // brought up to date along with the link.
        status = ostra_update_link_info(hw);
        if (status != OSTRA_SUCCESS) ostra_debug(hw, OSTRA_DEBUG_LINK, "get link failed: status %d\n", status);
    }
    *link_up = (hw->phy.link_info.link_info & 0x1) != 0;
    return status;
}

INT32 ostra_set_fc(ostra_hw *hw, UINT8 *aq_failures, BOOLEAN atomic_restart) {
    *aq_failures = 0;
    // Bit 0 stands for transmit pause and bit 1 for receive pause. A requested mode not listed
    // below leaves 0, which switches both off.
    UINT8 pause = 0;
    switch (hw->fc.requested_mode) {
    case OSTRA_FC_TX_PAUSE: pause = 0x1; break;
    case OSTRA_FC_RX_PAUSE: pause = 0x2; break;
    case OSTRA_FC_FULL: pause = 0x3; break;
    default: break;
    }
    // The present abilities are read first because the configuration command replaces the whole
    // set; without them the unchanged fields could not be filled in.
    ostra_aq_get_phy_abilities_resp abilities{};
    INT32 status = ostra_aq_get_phy_capabilities(hw, FALSE, FALSE, &abilities, nullptr);
    if (status != OSTRA_SUCCESS) {
        *aq_failures |= OSTRA_SET_FC_AQ_FAIL_GET;
        return status;
    }
    // Only the two pause bits are exchanged: abilities of 0x1C with full flow control become 0x1C
    // | 0x3 = 0x1F.
    const UINT8 wanted = static_cast<UINT8>(pause | (abilities.abilities & 0xFC));
    // If the bits are already right, no configuration is sent, and so no restart is requested even
    // if atomic_restart is set.
    if (wanted != abilities.abilities) {
        ostra_aqc_set_phy_config config{};
        // Bit 0x20 is added after the comparison, so the restart request does not itself count as
        // a difference.
        config.abilities = static_cast<UINT8>(wanted | (atomic_restart ? 0x20 : 0));
        config.phy_type = abilities.phy_type;
        config.link_speed = abilities.link_speed;
        config.eee_capability = abilities.eee_capability;
        config.eeer = abilities.eeer_val;
        config.low_power_ctrl = abilities.d3_lpan;
        config.phy_type_ext = abilities.phy_type_ext;
        // A failed configuration is noted in *aq_failures and the function goes on to the link
        // refresh. The return value comes from that refresh, so a caller has to test both.
        if (ostra_aq_set_phy_config(hw, &config, nullptr) != OSTRA_SUCCESS) *aq_failures |= OSTRA_SET_FC_AQ_FAIL_SET;
    }
    status = ostra_update_link_info(hw);
    if (status == OSTRA_SUCCESS) return OSTRA_SUCCESS;
    // The refresh gets one second attempt after a delay, as the link may be changing because of
    // the new configuration. Only a second failure is recorded.
    ostra_msec_delay(1000);
    status = ostra_update_link_info(hw);
    if (status != OSTRA_SUCCESS) *aq_failures |= OSTRA_SET_FC_AQ_FAIL_UPDATE;
    return status;
}

// The function's own address is copied out only if its valid bit is set; otherwise mac_addr keeps
// its content. The status returned is that of the command and says nothing about the bit.
INT32 ostra_get_mac_addr(ostra_hw *hw, UINT8 *mac_addr) {
    ostra_aqc_mac_address_read_data addrs{};
    UINT16 flags = 0;
    const INT32 status = ostra_aq_mac_address_read(hw, &flags, &addrs, nullptr);
    if (flags & OSTRA_MAC_READ_LAN_VALID) std::memcpy(mac_addr, addrs.pf_lan_mac, sizeof addrs.pf_lan_mac);
    return status;
}

// Unlike ostra_get_mac_addr this reports a missing address as an error, so on success mac_addr has
// been filled.
INT32 ostra_get_port_mac_addr(ostra_hw *hw, UINT8 *mac_addr) {
    ostra_aqc_mac_address_read_data addrs{};
    UINT16 flags = 0;
    const INT32 status = ostra_aq_mac_address_read(hw, &flags, &addrs, nullptr);
    if (status != OSTRA_SUCCESS) return status;
    if ((flags & OSTRA_MAC_READ_PORT_VALID) == 0) return OSTRA_ERR_INVALID_MAC_ADDR;
    std::memcpy(mac_addr, addrs.port_mac, sizeof addrs.port_mac);
    return OSTRA_SUCCESS;
}

INT32 ostra_validate_mac_addr(const UINT8 *mac_addr) {
    // A group address cannot belong to a single station. The test also catches the broadcast
    // address, whose first byte is 0xFF.
    if (mac_addr[0] & 0x1) return OSTRA_ERR_INVALID_MAC_ADDR;
    // One non-zero byte is enough: 02:00:00:00:00:00 passes, and an address of six zeros falls
    // through to the error.
    for (UINT32 i = 0; i < OSTRA_ETH_LENGTH_OF_ADDRESS; ++i)
        if (mac_addr[i] != 0) return OSTRA_SUCCESS;
    return OSTRA_ERR_INVALID_MAC_ADDR;
}

void ostra_set_pci_config_data(ostra_hw *hw, UINT16 link_status) {
    hw->bus.type = ostra_bus_type_pci_express;
    // link_status has the layout of the PCI Express link status register: speed in bits 0 to 3,
    // width in bits 4 to 9. A value of 0x0083 means 8 lanes at speed code 3, stored as 8000.
    const UINT32 width = (link_status >> 4) & 0x3F;
    // Widths other than 1, 2, 4 and 8 are stored as 0, so the enumeration does not receive a
    // number it was not given for.
    hw->bus.width = static_cast<ostra_bus_width>(width == 1 || width == 2 || width == 4 || width == 8 ? width : 0);
    switch (link_status & 0xF) {
    case 1: hw->bus.speed = static_cast<ostra_bus_speed>(2500); break;
    case 2: hw->bus.speed = static_cast<ostra_bus_speed>(5000); break;
    case 3: hw->bus.speed = static_cast<ostra_bus_speed>(8000); break;
    default: hw->bus.speed = ostra_bus_speed_unknown; break;
    }
}

// Follows a chain through the NVM: a flag word, a pointer, and a block whose first word is its
// length and whose other words hold two characters each. The result is a terminated string, so
// pba_num_size has to include room for the terminator.
INT32 ostra_read_pba_string(ostra_hw *hw, UINT8 *pba_num, UINT32 pba_num_size) {
    const char *name = "ostra_read_pba_string";
    UINT16 flags = 0, pointer = 0, length = 0;
    INT32 status = ostra_read_nvm_word(hw, OSTRA_SR_PBA_FLAGS, &flags);
    // Two different failures share the message. The return value separates them: a read error
    // keeps its status, and a readable but wrong flag becomes OSTRA_ERR_NVM.
    if (status != OSTRA_SUCCESS || flags != 0xFAFA) {
        ostra_debug(hw, OSTRA_DEBUG_NVM, "%s: Failed to read PBA flags or flag is invalid.\n", name);
        return status != OSTRA_SUCCESS ? status : OSTRA_ERR_NVM;
    }
    status = ostra_read_nvm_word(hw, OSTRA_SR_PBA_BLOCK_PTR, &pointer);
    if (status != OSTRA_SUCCESS) {
        ostra_debug(hw, OSTRA_DEBUG_NVM, "%s: Failed to read PBA Block pointer.\n", name);
        return status;
    }
    status = ostra_read_nvm_word(hw, pointer, &length);
    if (status != OSTRA_SUCCESS) {
        ostra_debug(hw, OSTRA_DEBUG_NVM, "%s: Failed to read PBA Block size.\n", name);
        return status;
    }
    // The length counts itself: a block of length 0 holds nothing, not even itself.
    if (length == 0) {
        ostra_debug(hw, OSTRA_DEBUG_NVM, "%s: Failed to read PBA Block size.\n", name);
        return OSTRA_ERR_NVM;
    }
    // The length word itself is taken off: a length of 6 leaves 5 words, which is 10 characters. A
    // length of 1 gives an empty string.
    const UINT32 words = length - 1u;
    // The size is checked before the first character is written: 5 words need 2 x 5 + 1 = 11
    // bytes.
    if (pba_num_size < 2 * words + 1) {
        ostra_debug(hw, OSTRA_DEBUG_NVM, "%s: Buffer to small for PBA data.\n", name);
        return OSTRA_ERR_PARAM;
    }
    for (UINT32 i = 0; i < words; ++i) {
        UINT16 word = 0;
        // The + 1 steps over the length word, so the first round reads the first pair of
        // characters.
        status = ostra_read_nvm_word(hw, static_cast<UINT16>(pointer + 1 + i), &word);
        if (status != OSTRA_SUCCESS) {
            ostra_debug(hw, OSTRA_DEBUG_NVM, "%s: Failed to read PBA Block word %d.\n", name, static_cast<int>(i));
            // A read error in the middle returns with the earlier characters already written and
            // no terminator, so pba_num must not be used as a string then.
            return status;
        }
        // The high byte is the first character: a word of 0x4B31 is stored as "K" and then "1".
        pba_num[2 * i] = static_cast<UINT8>(word >> 8);
        pba_num[2 * i + 1] = static_cast<UINT8>(word & 0xFF);
    }
    pba_num[2 * words] = 0;
    return OSTRA_SUCCESS;
}
