// The admin commands of the 100 Gb shared code (one function per command: build the descriptor, send it on
// the admin queue, unpack the answer), capability parsing, the hardware initialisation, MAC type and resets,
// the queue-context packer and the part-number reader.
#include <algorithm>
#include <cstring>

#include "lumo_type.h"

namespace {

// Commands that hand a buffer to the firmware set both flags; commands whose buffer is only filled
// by the firmware, such as the NVM read or the VSI query, set LUMO_AQ_FLAG_BUF alone.
constexpr UINT16 kBufferToFirmware = LUMO_AQ_FLAG_BUF | LUMO_AQ_FLAG_RD;

UINT8 *P(lumo_aq_desc &d) { return d.params.raw; }
// Joins two parameter bytes with the low byte first, so 0x34 followed by 0x12 gives 0x1234. There
// is no bounds check: the caller keeps `at` within the descriptor's parameter area.
UINT16 Get16(const lumo_aq_desc &d, UINT32 at) { return static_cast<UINT16>(d.params.raw[at] | d.params.raw[at + 1] << 8); }
// The memcpy avoids an unaligned or aliased read. It takes the bytes in host order, so, like Put16
// and Put32, it matches the low-byte-first layout of Get16 on a little-endian host.
UINT32 Get32(const lumo_aq_desc &d, UINT32 at) {
    UINT32 v;
    std::memcpy(&v, d.params.raw + at, 4);
    return v;
}
void Put16(lumo_aq_desc &d, UINT32 at, UINT16 v) { std::memcpy(d.params.raw + at, &v, 2); }
void Put32(lumo_aq_desc &d, UINT32 at, UINT32 v) { std::memcpy(d.params.raw + at, &v, 4); }

// All the commands here go out through this one call on hw->adminq. The descriptor works in both
// directions: callers read the answer from the same `desc` afterwards, so whatever they still need
// from the request must be kept elsewhere.
INT32 Send(lumo_hw *hw, lumo_aq_desc &desc, void *buf, UINT16 size, lumo_sq_cmd_details *cd) {
    return lumo_sq_send_command(hw, &hw->adminq, &desc, buf, size, cd);
}

// Buffer flags for a buffer of `size` bytes: large above 512.
UINT16 BufferFlags(UINT16 base, UINT32 size) {
    return static_cast<UINT16>(base | (size > LUMO_AQ_LARGE_BUF ? LUMO_AQ_FLAG_LB : 0));
}

// Common body of the NVM read, erase and update commands, which share one parameter layout: the
// last-command flag in byte 0, the module in byte 1, the length at 2 and the offset at 4.
INT32 NvmCommand(lumo_hw *hw, UINT16 opcode, UINT8 module, UINT32 offset, UINT16 length, void *data, BOOLEAN last,
                 lumo_sq_cmd_details *cd) {
    // Offsets are limited to 24 bits: 0xFFFFFF is the highest accepted and 0x1000000 is refused
    // before anything is sent. Byte 7 of the parameters, the top byte of the offset, is therefore
    // zero.
    if (offset > 0xFFFFFF) return LUMO_ERR_PARAM;
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, opcode);
    // The three opcodes differ in the direction of their data. A read has a buffer for the
    // firmware to fill, an update has one for it to fetch, and an erase has none and keeps the
    // default flags.
    if (opcode == lumo_aqc_opc_nvm_read) desc.flags = BufferFlags(desc.flags | LUMO_AQ_FLAG_BUF, length);
    if (opcode == lumo_aqc_opc_nvm_update) desc.flags = BufferFlags(desc.flags | kBufferToFirmware, length);
    P(desc)[0] = last ? 1 : 0;
    P(desc)[1] = module;
    Put16(desc, 2, length);
    Put32(desc, 4, offset);
    // An erase sends no buffer, so its transfer size is 0, yet the length stored at offset 2 still
    // tells the firmware how much to erase.
    return Send(hw, desc, data, opcode == lumo_aqc_opc_nvm_erase ? 0 : length, cd);
}

// Refreshes the context's allocation counts from the answer. The add, update, get and free
// commands return them at the same two offsets, and each calls this only after success, so a
// failed command leaves the old counts in place.
void VsiCounts(lumo_vsi_context *ctx, const lumo_aq_desc &desc) {
    ctx->vsis_allocated = Get16(desc, 4);
    ctx->vsis_unallocated = Get16(desc, 6);
}

}  // namespace

// ---- Version, driver version, shutdown ----------------------------------------------------------------------

INT32 lumo_aq_get_fw_version(lumo_hw *hw, lumo_sq_cmd_details *cd) {
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, lumo_aqc_opc_get_version);
    const INT32 status = Send(hw, desc, nullptr, 0, cd);
    // Returning here keeps the version fields in `hw` as they were when the command fails.
    if (status != LUMO_SUCCESS) return status;
    hw->fw_build = Get32(desc, 4);
    hw->fw_maj_ver = P(desc)[9];
    hw->fw_min_ver = P(desc)[10];
    hw->api_maj_ver = P(desc)[13];
    hw->api_min_ver = P(desc)[14];
    return LUMO_SUCCESS;
}

INT32 lumo_aq_send_driver_version(lumo_hw *hw, const lumo_driver_version *dv, lumo_sq_cmd_details *cd) {
    if (dv == nullptr) return LUMO_ERR_PARAM;
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, lumo_aqc_opc_driver_version);
    desc.flags |= kBufferToFirmware;
    P(desc)[0] = dv->major_version;
    P(desc)[1] = dv->minor_version;
    P(desc)[2] = dv->build_version;
    P(desc)[3] = dv->subbuild_version;
    // The string ends at the first zero, at the first value above 0x7F or at the end of the array,
    // so it needs no terminator. The terminator is not counted: "1.2" gives a length of 3.
    UINT16 length = 0;
    while (length < sizeof dv->driver_string && dv->driver_string[length] != 0 && dv->driver_string[length] <= 0x7F)
        ++length;
    // `dv` is const while Send takes a writable buffer, so the text goes through a local copy. The
    // copy takes 32 bytes whatever the length, so driver_string must be at least that long; only
    // `length` bytes are passed on.
    UINT8 text[32];
    std::memcpy(text, dv->driver_string, sizeof text);
    return Send(hw, desc, text, length, cd);
}

INT32 lumo_aq_queue_shutdown(lumo_hw *hw, BOOLEAN unloading) {
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, lumo_aqc_opc_q_shutdown);
    Put32(desc, 0, unloading ? 2u : 0u);
    return Send(hw, desc, nullptr, 0, nullptr);
}

// ---- Resources ----------------------------------------------------------------------------------------------

INT32 lumo_aq_request_resource(lumo_hw *hw, UINT16 resource, UINT16 access, UINT32 number, UINT64 *timeout,
                               lumo_sq_cmd_details *cd) {
    // Offset 4 of the descriptor is left at its default in the request and carries the timeout in
    // the answer.
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, lumo_aqc_opc_req_res);
    Put16(desc, 0, resource);
    Put16(desc, 2, access);
    // Only the low eight bits of the resource number are sent, here and in the release: 0x101 goes
    // out as 0x01.
    Put32(desc, 8, number & 0xFF);
    const INT32 status = Send(hw, desc, nullptr, 0, cd);
    // The timeout is also handed over when the firmware answers busy, so a caller that was refused
    // still learns it. After any other failure *timeout is left untouched.
    if (timeout != nullptr && (status == LUMO_SUCCESS || hw->adminq.sq_last_status == LUMO_AQ_RC_EBUSY))
        *timeout = Get32(desc, 4);
    return status;
}

INT32 lumo_aq_release_resource(lumo_hw *hw, UINT16 resource, UINT32 number, lumo_sq_cmd_details *cd) {
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, lumo_aqc_opc_release_res);
    Put16(desc, 0, resource);
    Put32(desc, 8, number & 0xFF);
    return Send(hw, desc, nullptr, 0, cd);
}

// Serves allocation and release alike, chosen by `opcode`. The buffer carries the request out and
// the answer back: lumo_alloc_switch reads the assigned ids from the very elements it sent. As
// buf_size is 16 bits wide, at most 10922 six-byte elements (65532 bytes) fit in one call.
INT32 lumo_aq_alloc_free_resource(lumo_hw *hw, UINT16 count, void *buf, UINT16 buf_size, UINT16 opcode,
                                  lumo_sq_cmd_details *cd) {
    // Each element is six bytes: a buffer that cannot hold them all is refused.
    if (buf == nullptr || buf_size < static_cast<UINT32>(count) * sizeof(lumo_aqc_res_elem)) return LUMO_ERR_PARAM;
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, opcode);
    desc.flags = BufferFlags(desc.flags | kBufferToFirmware, buf_size);
    Put16(desc, 0, count);
    return Send(hw, desc, buf, buf_size, cd);
}

// Allocates a switch id and, if `stats` is set, a counter as a second request, which is made only
// after the first succeeded. A null output pointer skips just the store: the resource is still
// allocated, and the caller then has no id to release it with.
INT32 lumo_alloc_switch(lumo_hw *hw, BOOLEAN stats, UINT16 *switch_id, UINT16 *counter_id) {
    auto *element = static_cast<lumo_aqc_res_elem *>(lumo_alloc_host_xj(sizeof(lumo_aqc_res_elem)));
    if (element == nullptr) return LUMO_ERR_NO_MEMORY;
    // Resource type 7 is the switch id and type 0 the counter. lumo_free_switch uses the same two
    // values, so they must change together.
    element->resource_type = 7;
    element->num_elements = 1;
    INT32 status = lumo_aq_alloc_free_resource(hw, 1, element, sizeof *element, lumo_aqc_opc_alloc_res, nullptr);
    if (status == LUMO_SUCCESS && switch_id != nullptr) *switch_id = element->element_id;
    if (status == LUMO_SUCCESS && stats) {
        // The element now holds the answer to the first request. Clearing it drops the switch id
        // and sets the resource type to 0, the counter type, before the element is sent again.
        std::memset(element, 0, sizeof *element);
        element->num_elements = 1;
        status = lumo_aq_alloc_free_resource(hw, 1, element, sizeof *element, lumo_aqc_opc_alloc_res, nullptr);
        if (status == LUMO_SUCCESS && counter_id != nullptr) *counter_id = element->element_id;
    }
    lumo_free_host_xj(element);
    return status;
}

// Releases the switch id first and then the counter, one element per command. The second release
// is attempted even if the first fails. The status returned is that of the counter release; a
// failed switch release appears only in the debug log.
INT32 lumo_free_switch(lumo_hw *hw, UINT16 switch_id, UINT16 counter_id) {
    auto *element = static_cast<lumo_aqc_res_elem *>(lumo_alloc_host_xj(sizeof(lumo_aqc_res_elem)));
    if (element == nullptr) return LUMO_ERR_NO_MEMORY;
    *element = {7, 1, switch_id};
    INT32 status = lumo_aq_alloc_free_resource(hw, 1, element, sizeof *element, lumo_aqc_opc_free_res, nullptr);
    if (status != LUMO_SUCCESS) lumo_debug(hw, 0, "%s: Switch id resource could not be freed\n", "lumo_free_switch");
    *element = {0, 1, counter_id};
    status = lumo_aq_alloc_free_resource(hw, 1, element, sizeof *element, lumo_aqc_opc_free_res, nullptr);
    if (status != LUMO_SUCCESS)
        lumo_debug(hw, 0, "%s: VEB counter resource could not be freed\n", "lumo_free_switch");
    lumo_free_host_xj(element);
    return status;
}

// ---- Capabilities -------------------------------------------------------------------------------------------

INT32 lumo_aq_discover_capabilities(lumo_hw *hw, void *buf, UINT16 buf_size, UINT16 *data_size, UINT16 opcode,
                                    lumo_sq_cmd_details *cd) {
    // lumo_parse_discover_capabilities picks the structure to fill from this opcode, so anything
    // but the two list commands is refused before sending.
    if (opcode != lumo_aqc_opc_list_func_caps && opcode != lumo_aqc_opc_list_dev_caps) return LUMO_ERR_PARAM;
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, opcode);
    desc.flags = BufferFlags(desc.flags | LUMO_AQ_FLAG_BUF, buf_size);
    const INT32 status = Send(hw, desc, buf, buf_size, cd);
    // The length is reported before the status is checked, so the caller receives it for a failed
    // command as well.
    if (data_size != nullptr) *data_size = desc.datalen;
    if (status != LUMO_SUCCESS) return status;
    // The firmware's count is parsed only as far as the answer and the buffer hold elements.
    const UINT32 held = std::min<UINT32>(desc.datalen, buf_size) / sizeof(lumo_aqc_list_capabilities_data_elem);
    lumo_parse_discover_capabilities(hw, buf, std::min(Get32(desc, 4), held), opcode);
    return LUMO_SUCCESS;
}

// Spreads the capability records over `hw`. The device opcode fills dev_caps and the function
// opcode fills func_caps. The function never sees the buffer's size, so `count` must already be
// limited to the records it holds. Nothing is cleared first: a capability absent from the list
// keeps its earlier value.
void lumo_parse_discover_capabilities(lumo_hw *hw, const void *buf, UINT32 count, UINT16 opcode) {
    if (buf == nullptr) return;
    const bool device = opcode == lumo_aqc_opc_list_dev_caps;
    if (!device && opcode != lumo_aqc_opc_list_func_caps) return;
    lumo_hw_common_capabilities &c = device ? hw->dev_caps.common_cap : hw->func_caps.common_cap;
    const auto *bytes = static_cast<const UINT8 *>(buf);
    for (UINT32 i = 0; i < count; ++i) {
        lumo_aqc_list_capabilities_data_elem e;
        // The copy lets records be read from a buffer of any alignment.
        std::memcpy(&e, bytes + i * sizeof e, sizeof e);
        // The meaning of these three values depends on the capability code: the number is a count,
        // a mode or an on/off value, and the two ids carry extra data such as a first queue or a
        // pin.
        const UINT32 n = e.number, l = e.logical_id, p = e.physical_id;
        switch (e.capability) {
            case 0x01: c.switching_mode = n; lumo_debug(hw, 0, "HW Capability: Switch mode = %d\n", n); break;
            case 0x02: c.mgmt_mode = n; c.mgmt_protocols_mctp = l; break;
            case 0x04: c.os2bmc = n; break;
            case 0x05: c.valid_functions = n; break;
            case 0x08:
                c.num_wol_proxy_filters = n;
                c.wol_proxy_vsi_seid = l;
                // The physical id is a set of bits here: a value of 5 turns on apm_wol_support and
                // proxy_support and leaves acpi_prog_method off.
                c.apm_wol_support = (p & 1) != 0;
                c.acpi_prog_method = (p & 2) != 0;
                c.proxy_support = (p & 4) != 0;
                break;
            // On/off capabilities count as present only when the number is exactly 1; 0, 2 or any
            // other value reads as absent.
            case 0x12: c.sr_iov_1_1 = n == 1; break;
            case 0x13:
                // The same code means different things in the two lists. For the device it is the
                // number of VFs exposed; for a function it is the number allocated to it, with the
                // id of its first VF in the logical id. Codes 0x17 and 0x45 split in the same way.
                if (device) hw->dev_caps.num_vfs_exposed = n;
                else hw->func_caps.num_allocated_vfs = n, hw->func_caps.vf_base_id = l;
                break;
            case 0x14: c.vmdq = n == 1; break;
            case 0x15: c.evb_802_1_qbg = n == 1; break;
            case 0x16: c.evb_802_1_qbh = n == 1; break;
            case 0x17:
                if (device) hw->dev_caps.num_vsi_allocated_to_host = n;
                else hw->func_caps.guaranteed_num_vsi = n;
                break;
            case 0x18: c.dcb = n == 1; c.active_tc_bitmap = l; c.maxtc = p; break;
            case 0x22: c.iscsi = n == 1; break;
            case 0x40: c.rss_table_size = n; c.rss_table_entry_width = l; break;
            case 0x41: c.num_rx_q = n; c.rx_q_first_id = p; break;
            case 0x42: c.num_tx_q = n; c.tx_q_first_id = p; break;
            case 0x43: c.num_msix_vectors = n; break;
            case 0x44: c.num_msix_vectors_vf = n; break;
            case 0x45:
                if (device) hw->dev_caps.num_flow_director_filters = n;
                else hw->func_caps.fd_filters_guaranteed = n, hw->func_caps.fd_filters_best_effort = l;
                break;
            case 0x46: c.ieee_1588 = n == 1; break;
            case 0x47: c.max_mtu = n; break;
            case 0x51: c.iwarp = n == 1; break;
            // The pin number comes from the firmware and is used as an array index, so numbers
            // above 11 are dropped. The same goes for sdp above 7. Entries are only ever set to
            // TRUE here, and a pin that is not listed keeps its value.
            case 0x61: if (p <= 11) c.led[p] = TRUE; break;
            case 0x62: if (p <= 7) c.sdp[p] = TRUE; break;
            case 0x63: if (n == 1) c.mdio_mode = l, c.mdio_port = p; break;
            // The logical id is the upper half: with l = 1 and n = 2 the result is 0x100000002.
            // The cast must come before the shift, because shifting a 32-bit value by 32 is
            // undefined.
            case 0x64: c.wr_csr_prot = static_cast<UINT64>(l) << 32 | n; break;
            case 0x70: c.egress_inline_ipsec = n == 1; c.egress_target_select = l; break;
            case 0x71: c.ingress_inline_ipsec = n == 1; c.ingress_target_select = l; break;
            case 0xF2: c.mgmt_cem = n == 1; break;
            // Unknown codes are skipped, so a list with additional capabilities still parses.
            default: break;
        }
    }
}

// ---- MAC addresses, port, VSIs, storm control, switch rules, PHY ---------------------------------------------

INT32 lumo_aq_manage_mac_read(lumo_hw *hw, void *buf, UINT16 buf_size, lumo_sq_cmd_details *cd) {
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, lumo_aqc_opc_manage_mac_read);
    desc.flags = BufferFlags(desc.flags | LUMO_AQ_FLAG_BUF, buf_size);
    const INT32 status = Send(hw, desc, buf, buf_size, cd);
    // An answer buffer that is missing or too short is not an error: the command's own status is
    // returned and no address is stored. A caller that relies on the stored addresses must pass at
    // least the size of the response structure.
    if (status != LUMO_SUCCESS || buf == nullptr || buf_size < sizeof(lumo_aqc_manage_mac_read_resp)) return status;
    lumo_aqc_manage_mac_read_resp answer;
    std::memcpy(&answer, buf, sizeof answer);
    // The valid bits come back in the descriptor while the addresses come back in the buffer.
    // Flags of 0x50, for example, update the LAN and port addresses and leave the wake-up address
    // unchanged. The SAN address is only logged.
    const UINT16 flags = Get16(desc, 0);
    lumo_mac_info &mac = hw->port_info.mac;
    if (flags & 0x10) std::memcpy(mac.lan_addr, answer.lan_mac_addr, 6);
    if (flags & 0x20) lumo_debug(hw, 0, "%s: Manage MAC read: SAN Address valid\n", "lumo_aq_manage_mac_read");
    if (flags & 0x40) std::memcpy(mac.port_addr, answer.port_mac_addr, 6);
    if (flags & 0x80) std::memcpy(mac.wol_addr, answer.wol_mac_addr, 6);
    return status;
}

INT32 lumo_aq_manage_mac_write(lumo_hw *hw, void *buf, UINT16 buf_size, const UINT8 *mac, UINT16 write_type,
                               lumo_sq_cmd_details *cd) {
    if (mac == nullptr) return LUMO_ERR_PARAM;  // no address to write
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, lumo_aqc_opc_manage_mac_write);
    desc.flags = BufferFlags(desc.flags | LUMO_AQ_FLAG_BUF, buf_size);
    // Only the top two bits of write_type reach the firmware; the rest are dropped.
    Put16(desc, 0, static_cast<UINT16>(write_type & 0xC000));
    // The address travels as a 16-bit value of its first two bytes and a 32-bit value of the other
    // four, each stored low byte first. For 00:11:22:33:44:55, parameter bytes 2 to 7 become 11 00
    // 55 44 33 22.
    P(desc)[2] = mac[1];
    P(desc)[3] = mac[0];
    P(desc)[4] = mac[5];
    P(desc)[5] = mac[4];
    P(desc)[6] = mac[3];
    P(desc)[7] = mac[2];
    return Send(hw, desc, buf, buf_size, cd);
}

INT32 lumo_aq_set_port_parameters(lumo_hw *hw, UINT16 bad_frame_vsi, BOOLEAN save_bad_pac, BOOLEAN pad_short_pac,
                                  BOOLEAN double_vlan, lumo_sq_cmd_details *cd) {
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, lumo_aqc_opc_set_port_params);
    // Each option is one bit: saving bad packets with double VLAN but no padding gives 1 | 4 = 5.
    Put16(desc, 0, static_cast<UINT16>((save_bad_pac ? 1 : 0) | (pad_short_pac ? 2 : 0) | (double_vlan ? 4 : 0)));
    Put16(desc, 2, bad_frame_vsi);
    return Send(hw, desc, nullptr, 0, cd);
}

// Creates a VSI from the context and writes the resulting number and counts back into it. The
// update, get and free commands take their VSI from ctx->vsi_number, so the same context can be
// passed on to them.
INT32 lumo_aq_add_vsi(lumo_hw *hw, lumo_vsi_context *ctx, lumo_sq_cmd_details *cd) {
    if (ctx == nullptr) return LUMO_ERR_PARAM;  // no context: nothing to send or to fill
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, lumo_aqc_opc_add_vsi);
    desc.flags |= kBufferToFirmware;
    // Bit 15 marks the number as chosen by the caller: VSI 5 goes out as 0x8005. With
    // alloc_from_pool the bit stays clear and the firmware picks the number.
    Put16(desc, 0, static_cast<UINT16>(ctx->vsi_number | (ctx->alloc_from_pool ? 0 : 0x8000)));
    P(desc)[4] = ctx->vf_num;
    Put16(desc, 6, ctx->flags);
    const INT32 status = Send(hw, desc, ctx->info, sizeof ctx->info, cd);
    if (status == LUMO_SUCCESS) {
        // The number is the low 11 bits of the answer, 0 to 2047. The mask strips the upper bits,
        // which must not end up in later commands.
        ctx->vsi_number = Get16(desc, 0) & 0x7FF;
        VsiCounts(ctx, desc);
    }
    return status;
}

INT32 lumo_aq_update_vsi(lumo_hw *hw, lumo_vsi_context *ctx, lumo_sq_cmd_details *cd) {
    if (ctx == nullptr) return LUMO_ERR_PARAM;  // no context: nothing to send or to fill
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, lumo_aqc_opc_update_vsi);
    desc.flags |= kBufferToFirmware;
    // An update addresses an existing VSI, so bit 15 is set regardless of alloc_from_pool. The get
    // and free commands do the same.
    Put16(desc, 0, static_cast<UINT16>(ctx->vsi_number | 0x8000));
    const INT32 status = Send(hw, desc, ctx->info, sizeof ctx->info, cd);
    if (status == LUMO_SUCCESS) VsiCounts(ctx, desc);
    return status;
}

INT32 lumo_aq_get_vsi_params(lumo_hw *hw, lumo_vsi_context *ctx, lumo_sq_cmd_details *cd) {
    if (ctx == nullptr) return LUMO_ERR_PARAM;  // no context: nothing to send or to fill
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, lumo_aqc_opc_get_vsi_params);
    // Without LUMO_AQ_FLAG_RD, since ctx->info is the destination here: what it held before the
    // call is replaced by the answer.
    desc.flags |= LUMO_AQ_FLAG_BUF;
    Put16(desc, 0, static_cast<UINT16>(ctx->vsi_number | 0x8000));
    const INT32 status = Send(hw, desc, ctx->info, sizeof ctx->info, cd);
    if (status == LUMO_SUCCESS) VsiCounts(ctx, desc);
    return status;
}

INT32 lumo_aq_free_vsi(lumo_hw *hw, lumo_vsi_context *ctx, BOOLEAN keep_alloc, lumo_sq_cmd_details *cd) {
    if (ctx == nullptr) return LUMO_ERR_PARAM;  // no context: nothing to send or to fill
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, lumo_aqc_opc_free_vsi);
    Put16(desc, 0, static_cast<UINT16>(ctx->vsi_number | 0x8000));
    Put16(desc, 2, keep_alloc ? 1 : 0);
    const INT32 status = Send(hw, desc, ctx->info, sizeof ctx->info, cd);
    if (status == LUMO_SUCCESS) VsiCounts(ctx, desc);
    return status;
}

INT32 lumo_aq_set_storm_control(lumo_hw *hw, UINT32 bcast, UINT32 mcast, UINT32 ctl, lumo_sq_cmd_details *cd) {
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, lumo_aqc_opc_set_storm_cfg);
    // Both thresholds are 19 bits wide. A larger value is cut, not clamped: 0x80000 becomes 0. The
    // control word passes unmasked.
    Put32(desc, 0, bcast & 0x7FFFF);
    Put32(desc, 4, mcast & 0x7FFFF);
    Put32(desc, 8, ctl);
    return Send(hw, desc, nullptr, 0, cd);
}

INT32 lumo_aq_get_storm_control(lumo_hw *hw, UINT32 *bcast, UINT32 *mcast, UINT32 *ctl, lumo_sq_cmd_details *cd) {
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, lumo_aqc_opc_get_storm_cfg);
    const INT32 status = Send(hw, desc, nullptr, 0, cd);
    if (status != LUMO_SUCCESS) return status;
    // Each output is optional, and none is written if the command fails.
    if (bcast != nullptr) *bcast = Get32(desc, 0) & 0x7FFFF;
    if (mcast != nullptr) *mcast = Get32(desc, 4) & 0x7FFFF;
    if (ctl != nullptr) *ctl = Get32(desc, 8);
    return status;
}

INT32 lumo_aq_switch_rules(lumo_hw *hw, void *buf, UINT16 buf_size, UINT16 opcode, lumo_sq_cmd_details *cd) {
    // This is a range test, so it relies on the rule opcodes lying next to each other between the
    // add and remove values.
    if (opcode < lumo_aqc_opc_add_sw_rules || opcode > lumo_aqc_opc_remove_sw_rules) return LUMO_ERR_PARAM;
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, opcode);
    desc.flags = BufferFlags(desc.flags | LUMO_AQ_FLAG_BUF, buf_size);
    return Send(hw, desc, buf, buf_size, cd);
}

// The unnamed argument is ignored. `pcaps` comes without a size, so the caller must provide at
// least LUMO_PHY_CAPS_BYTES. With report_init the answer also refreshes the PHY type cached in
// port_info; without it the cached value stays as it was.
INT32 lumo_aq_get_phy_capabilities(lumo_hw *hw, UINT8, BOOLEAN qual_mods, BOOLEAN report_init, void *pcaps,
                                   lumo_sq_cmd_details *cd) {
    if (pcaps == nullptr) return LUMO_ERR_PARAM;
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, lumo_aqc_opc_get_phy_caps);
    desc.flags |= LUMO_AQ_FLAG_BUF | LUMO_AQ_FLAG_LB;
    Put16(desc, 2, static_cast<UINT16>((qual_mods ? 1 : 0) | (report_init ? 2 : 0)));
    const INT32 status = Send(hw, desc, pcaps, LUMO_PHY_CAPS_BYTES, cd);
    if (status == LUMO_SUCCESS && report_init) {
        UINT64 types = 0;
        std::memcpy(&types, pcaps, sizeof types);
        // The type is a 40-bit field in the first five bytes of the answer. Eight bytes were
        // copied, so the mask removes the three that belong to whatever follows.
        hw->port_info.phy.phy_type = types & 0xFFFFFFFFFFull;
    }
    return status;
}

// ---- NVM commands, transmit queues, debug registers -----------------------------------------------------------

INT32 lumo_aq_read_nvm(lumo_hw *hw, UINT8 module, UINT32 offset, UINT16 length, void *data, BOOLEAN last,
                       lumo_sq_cmd_details *cd) {
    return NvmCommand(hw, lumo_aqc_opc_nvm_read, module, offset, length, data, last, cd);
}

INT32 lumo_aq_erase_nvm(lumo_hw *hw, UINT8 module, UINT32 offset, UINT16 length, BOOLEAN last,
                        lumo_sq_cmd_details *cd) {
    return NvmCommand(hw, lumo_aqc_opc_nvm_erase, module, offset, length, nullptr, last, cd);
}

INT32 lumo_aq_update_nvm(lumo_hw *hw, UINT8 module, UINT32 offset, UINT16 length, void *data, BOOLEAN last,
                         lumo_sq_cmd_details *cd) {
    return NvmCommand(hw, lumo_aqc_opc_nvm_update, module, offset, length, data, last, cd);
}

INT32 lumo_aq_add_lan_txq(lumo_hw *hw, void *groups, UINT8 count, lumo_sq_cmd_details *cd) {
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, lumo_aqc_opc_add_txqs);
    // The large-buffer flag depends on the number of groups here, not on the byte size as in
    // BufferFlags, so the limit of 12 has to be reconsidered if LUMO_TXQ_GROUP_BYTES changes.
    // `groups` must hold `count` whole groups.
    desc.flags = static_cast<UINT16>(desc.flags | LUMO_AQ_FLAG_BUF | (count > 12 ? LUMO_AQ_FLAG_LB : 0));
    P(desc)[0] = count;
    return Send(hw, desc, groups, static_cast<UINT16>(count * LUMO_TXQ_GROUP_BYTES), cd);
}

INT32 lumo_aq_debug_read_register(lumo_hw *hw, UINT32 address, UINT64 *value, lumo_sq_cmd_details *cd) {
    if (value == nullptr) return LUMO_ERR_BAD_PTR;
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, lumo_aqc_opc_debug_read_reg);
    Put32(desc, 4, address);
    const INT32 status = Send(hw, desc, nullptr, 0, cd);
    // The upper half comes first: 0x11223344 at offset 8 and 0x55667788 at offset 12 make
    // 0x1122334455667788. lumo_aq_debug_write_register splits its value the same way.
    if (status == LUMO_SUCCESS) *value = static_cast<UINT64>(Get32(desc, 8)) << 32 | Get32(desc, 12);
    return status;
}

INT32 lumo_aq_debug_write_register(lumo_hw *hw, UINT32 address, UINT64 value, lumo_sq_cmd_details *cd) {
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, lumo_aqc_opc_debug_write_reg);
    Put32(desc, 4, address);
    Put32(desc, 8, static_cast<UINT32>(value >> 32));
    Put32(desc, 12, static_cast<UINT32>(value));
    return Send(hw, desc, nullptr, 0, cd);
}

INT32 lumo_aq_debug_modify_register(lumo_hw *hw, UINT32 address, UINT32 clear, UINT32 set, UINT32 *value,
                                    lumo_sq_cmd_details *cd) {
    if (value == nullptr) return LUMO_ERR_BAD_PTR;
    lumo_aq_desc desc;
    lumo_fill_default_direct_cmd_desc(&desc, lumo_aqc_opc_debug_modify_reg);
    // The address sits at offset 0 here, not at 4 as in the read and write commands, because the
    // firmware returns the register's value at offset 4.
    Put32(desc, 0, address);
    Put32(desc, 8, clear);
    Put32(desc, 12, set);
    const INT32 status = Send(hw, desc, nullptr, 0, cd);
    if (status == LUMO_SUCCESS) *value = Get32(desc, 4);
    return status;
}

// ---- MAC type, initialisation, resets ------------------------------------------------------------------------

BOOLEAN lumo_is_vf(lumo_hw *hw) { return hw->device_id == LUMO_DEV_ID_VF ? TRUE : FALSE; }

// Classifies the device from the ids already stored in `hw`. For another vendor mac_type keeps its
// earlier value, so callers must check the status before using it.
INT32 lumo_set_mac_type(lumo_hw *hw) {
    lumo_debug(hw, 0, "lumo_set_mac_type\n");
    INT32 status = LUMO_SUCCESS;
    if (hw->vendor_id != LUMO_VENDOR_ID) {
        status = LUMO_ERR_DEVICE_NOT_SUPPORTED;
    } else if (hw->device_id == LUMO_DEV_ID_PF || hw->device_id == LUMO_DEV_ID_VF) {
        hw->mac_type = LUMO_MAC_FPGA;
        hw->is_fpga = TRUE;
    } else {
        hw->mac_type = LUMO_MAC_GENERIC;
    }
    lumo_debug(hw, 0, "lumo_set_mac_type found mac: %d, returns: %d\n", hw->mac_type, status);
    return status;
}

// Tries out the OS layer and then identifies the device and stores its port and function numbers.
// Nothing allocated here outlives the call: each buffer is released before the registers are read,
// on the failure paths too.
INT32 lumo_init_hw(lumo_hw *hw) {
    // The OS glue first: DMA memory, the lock, host memory, the device-memory fill and copy.
    lumo_dma_mem dma{};
    if (lumo_alloc_dma_mem_xj(hw, &dma, 4096) == nullptr) return LUMO_ERR_RESET_FAILED;
    lumo_free_dma_mem_xj(hw, &dma);
    lumo_init_lock_xj(&hw->test_lock);
    lumo_acquire_lock_xj(&hw->test_lock);
    lumo_release_lock_xj(&hw->test_lock);
    lumo_destroy_lock_xj(&hw->test_lock);
    void *first = lumo_alloc_host_xj(4096);
    if (first == nullptr) return LUMO_ERR_NO_MEMORY;
    void *second = lumo_alloc_host_xj(8192);
    if (second == nullptr) {
        lumo_free_host_xj(first);
        return LUMO_ERR_NO_MEMORY;
    }
    // The fill and copy are only exercised; their results are not compared. The copy takes 4096
    // bytes, the size of the smaller buffer.
    lumo_memset_xj(first, 0xFF, 4096, LUMO_NONDMA_TO_DMA);
    lumo_memcpy_xj(second, first, 4096, LUMO_DMA_TO_DMA);
    lumo_free_host_xj(first);
    lumo_free_host_xj(second);

    const INT32 status = lumo_set_mac_type(hw);
    // The two register reads below come after this check, so a device of another vendor is turned
    // away before they are made.
    if (status != LUMO_SUCCESS) return status;
    // Both numbers are the low three bits of their register, hence 0 to 7.
    hw->port_info.logical_port = static_cast<UINT8>(lumo_rd32(hw, 0x1C0480) & 7);
    hw->pf_id = static_cast<UINT8>(lumo_rd32(hw, 0x9E880) & 7);
    return LUMO_SUCCESS;
}

// Core, global and EMP resets are only triggered here: success means the request was written, not
// that the reset has finished. A PF reset goes to lumo_pf_reset, which does wait for the end.
INT32 lumo_reset(lumo_hw *hw, lumo_reset_request request) {
    struct Row {
        lumo_reset_request request;
        const char *line;
        UINT32 bit;
    };
    static constexpr Row kResets[] = {{LUMO_RESET_CORER, "%s: CoreR requested\n", 1},
                                      {LUMO_RESET_GLOBR, "%s: GlobalR requested\n", 2},
                                      {LUMO_RESET_EMPR, "%s: EMP Reset requested\n", 4}};
    if (request == LUMO_RESET_PFR) return lumo_pf_reset(hw);
    for (const Row &row : kResets) {
        if (row.request != request) continue;
        lumo_debug(hw, 0, row.line, "lumo_reset");
        // The other bits of the register are kept and only the requested one is added. The
        // register read that follows pushes the posted write out to the device before the function
        // returns.
        lumo_wr32(hw, 0xB8190, lumo_rd32(hw, 0xB8190) | row.bit);
        (void)lumo_rd32(hw, 0xB612C);
        return LUMO_SUCCESS;
    }
    lumo_debug(hw, 0, "%s: Unknown RESET type requested\n", "lumo_reset");
    return LUMO_ERR_OUT_OF_RANGE;
}

// Works in three stages: wait for a global reset in progress to end, wait for the core and global
// modules to be ready, then reset this function if that is still needed. It blocks the caller
// throughout, for several seconds in the worst case.
INT32 lumo_pf_reset(lumo_hw *hw) {
    // The device supplies the number of polls in six bits, so at 100 ms each the wait is at most
    // 63 polls, or 6.3 seconds.
    const UINT32 delay = lumo_rd32(hw, 0xB8180) & 0x3F;
    UINT32 waited = 0;
    bool settled = false;
    for (UINT32 i = 0; i < delay; ++i) {
        if ((lumo_rd32(hw, 0xB8188) & 3) == 0) {
            settled = true;
            break;
        }
        lumo_msec_delay(100);
        ++waited;
    }
    if (!settled) {
        lumo_debug(hw, 0, "Global reset polling failed to complete.\n");
        return LUMO_ERR_RESET_FAILED;
    }
    // Declared outside the loop so that the timeout message can show the last value read. Both
    // bits of 0x18 must be set: 0x08 alone keeps the loop waiting, for up to 200 polls of 10 ms,
    // or 2 seconds.
    UINT32 uld = 0;
    bool ready = false;
    for (UINT32 count = 0; count < 200; ++count) {
        uld = lumo_rd32(hw, 0xB6008) & 0x18;
        if (uld == 0x18) {
            lumo_debug(hw, 0, "Core and Global modules ready. %d\n", count);
            ready = true;
            break;
        }
        lumo_msec_delay(10);
    }
    if (!ready) {
        lumo_debug(hw, 0, "Wait for FW Reset complete timed out.  GLNVM_ULD = 0x%x\n", uld);
        return LUMO_ERR_RESET_FAILED;
    }
    // If the first loop had to wait, a larger reset was under way and has just finished. It is
    // accepted in place of the PF reset, so no second one is started.
    if (waited != 0) return LUMO_SUCCESS;
    // Setting bit 0 starts the reset, and the bit reads as 0 again once it is done. The loop
    // allows 200 polls of 1 ms.
    lumo_wr32(hw, 0x91800, lumo_rd32(hw, 0x91800) | 1);
    for (UINT32 poll = 0; poll < 200; ++poll) {
        if ((lumo_rd32(hw, 0x91800) & 1) == 0) return LUMO_SUCCESS;
        lumo_msec_delay(1);
    }
    lumo_debug(hw, 0, "PF reset polling failed to complete.\n");
    return LUMO_ERR_RESET_FAILED;
}

// ---- Context packing ----------------------------------------------------------------------------------------

#define LUMO_CTX_FIELD(field, width, lsb) \
    {static_cast<UINT16>(offsetof(lumo_rlan_ctx, field)), sizeof(lumo_rlan_ctx::field), width, lsb}
// Maps each context member to its width and first bit in the packed form. A member is handled in
// one access of its own size, starting at byte lsb / 8, so its type must hold lsb % 8 + width
// bits: cpuid at bit 13 needs 5 + 8 = 13 bits, hence at least two bytes. Fields must not overlap,
// and the zero-width row at the end stops the loops.
const lumo_ctx_ele lumo_rlan_ctx_info[] = {
    LUMO_CTX_FIELD(head, 13, 0),          LUMO_CTX_FIELD(cpuid, 8, 13),         LUMO_CTX_FIELD(base, 57, 32),
    LUMO_CTX_FIELD(qlen, 13, 89),         LUMO_CTX_FIELD(dbuff, 7, 102),        LUMO_CTX_FIELD(hbuff, 5, 109),
    LUMO_CTX_FIELD(dtype, 2, 114),        LUMO_CTX_FIELD(dsize, 1, 116),        LUMO_CTX_FIELD(crcstrip, 1, 117),
    LUMO_CTX_FIELD(l2tsel, 1, 119),       LUMO_CTX_FIELD(hsplit_0, 4, 120),     LUMO_CTX_FIELD(hsplit_1, 2, 124),
    LUMO_CTX_FIELD(dsi, 1, 126),          LUMO_CTX_FIELD(showiv, 1, 127),       LUMO_CTX_FIELD(rxmax, 14, 174),
    LUMO_CTX_FIELD(tphrdesc_ena, 1, 193), LUMO_CTX_FIELD(tphwdesc_ena, 1, 194), LUMO_CTX_FIELD(tphdata_ena, 1, 195),
    LUMO_CTX_FIELD(tphhead_ena, 1, 196),  LUMO_CTX_FIELD(adv_desc, 1, 197),     LUMO_CTX_FIELD(lrxqthresh, 3, 198),
    {0, 0, 0, 0},
};
#undef LUMO_CTX_FIELD

namespace {
UINT64 Mask(UINT16 width, UINT16 size_of) {
    // Shifting a 64-bit value by 64 is undefined, so full-width fields get their mask directly.
    // Otherwise a width of 13 gives 0x1FFF.
    if (width >= 64 || (size_of == 4 && width >= 32)) return size_of == 4 ? 0xFFFFFFFFull : ~0ull;
    return (1ull << width) - 1;
}
bool ValidSize(UINT16 size_of) { return size_of == 1 || size_of == 2 || size_of == 4 || size_of == 8; }
}  // namespace

// Packs the members into `dest` by read, modify and write, so neighbouring fields and unlisted
// bits survive. For dbuff = 5 at bit 102 it works at byte 12 with shift 6: the mask is 0x7F << 6 =
// 0x1FC0 and the value 5 << 6 = 0x140, while the low six bits, the end of qlen, stay. The byte
// arithmetic assumes a little-endian host.
INT32 lumo_set_ctx(const UINT8 *src, UINT8 *dest, const lumo_ctx_ele *info) {
    for (; info->width != 0; ++info) {
        // The size drives copies into 8-byte locals, so a bad one must be caught first. Fields
        // from earlier rows are already in `dest` when this returns.
        if (!ValidSize(info->size_of)) return LUMO_ERR_INVALID_SIZE;
        UINT64 field = 0, packed = 0;
        std::memcpy(&field, src + info->offset, info->size_of);
        // A value too wide for its field loses its upper bits without an error: head = 0x2001 in
        // 13 bits is stored as 1.
        const UINT64 mask = Mask(info->width, info->size_of);
        const UINT32 shift = info->lsb % 8;
        std::memcpy(&packed, dest + info->lsb / 8, info->size_of);
        packed = (packed & ~(mask << shift)) | ((field & mask) << shift);
        std::memcpy(dest + info->lsb / 8, &packed, info->size_of);
    }
    return LUMO_SUCCESS;
}

// The inverse of lumo_set_ctx over the same table: it shifts each field down, masks off its
// neighbours and stores it in the member. Members of `dest` that the table does not list are left
// alone.
INT32 lumo_get_ctx(const UINT8 *src, UINT8 *dest, const lumo_ctx_ele *info) {
    for (; info->width != 0; ++info) {
        if (!ValidSize(info->size_of)) return LUMO_ERR_INVALID_SIZE;
        UINT64 packed = 0;
        std::memcpy(&packed, src + info->lsb / 8, info->size_of);
        const UINT64 field = (packed >> (info->lsb % 8)) & Mask(info->width, info->size_of);
        std::memcpy(dest + info->offset, &field, info->size_of);
    }
    return LUMO_SUCCESS;
}

INT32 lumo_copy_rxq_context_to_hw(lumo_hw *hw, const UINT32 *ctx, UINT32 rxq_index) {
    if (ctx == nullptr) return LUMO_ERR_BAD_PTR;
    // Queue indexes run from 0 to 2047 and functions from 0 to 7. Both are checked before the
    // first register write, so a refused call changes nothing in the device.
    if (rxq_index >= 2048 || hw->bus.func > 7) return LUMO_ERR_PARAM;
    for (UINT32 i = 0; i < LUMO_RXQ_CTX_SIZE_DWORDS; ++i)
        lumo_wr32(hw, 0x280000 + 8192 * hw->bus.func + 4 * rxq_index + 4 * i, ctx[i]);
    return LUMO_SUCCESS;
}

INT32 lumo_write_rxq_context(lumo_hw *hw, const lumo_rlan_ctx *ctx, UINT32 rxq_index) {
    // The array must start at zero because lumo_set_ctx keeps the bits it does not own. Without
    // that, gaps such as bit 118 or bits 128 to 173 would carry stack contents into the device.
    UINT32 packed[LUMO_RXQ_CTX_SIZE_DWORDS] = {};
    // `ctx` must point to a filled context: the null check in lumo_copy_rxq_context_to_hw sees
    // only the packed array.
    const INT32 status =
        lumo_set_ctx(reinterpret_cast<const UINT8 *>(ctx), reinterpret_cast<UINT8 *>(packed), lumo_rlan_ctx_info);
    if (status != LUMO_SUCCESS) return status;
    return lumo_copy_rxq_context_to_hw(hw, packed, rxq_index);
}

INT32 lumo_clear_rxq_context(lumo_hw *hw, UINT32 rxq_index) {
    const UINT32 zero[LUMO_RXQ_CTX_SIZE_DWORDS] = {};
    return lumo_copy_rxq_context_to_hw(hw, zero, rxq_index);
}

// ---- Part number --------------------------------------------------------------------------------------------

INT32 lumo_read_pba_string(lumo_hw *hw, CHAR *buffer, UINT32 size) {
    constexpr const char *kName = "lumo_read_pba_string";
    UINT16 flags = 0, pointer = 0, length = 0;
    INT32 status = lumo_read_nvm_word(hw, LUMO_SR_PBA_FLAGS, &flags);
    if (status != LUMO_SUCCESS || flags != 0xFAFA) {
        lumo_debug(hw, 0, "%s: Failed to read PBA flags or flag is invalid.\n", kName);
        // No PBA block: nothing was read into the buffer, and that is not a part number read.
        return status != LUMO_SUCCESS ? status : LUMO_ERR_NVM;
    }
    status = lumo_read_nvm_word(hw, LUMO_SR_PBA_BLOCK_PTR, &pointer);
    if (status != LUMO_SUCCESS) {
        lumo_debug(hw, 0, "%s: Failed to read PBA Block pointer.\n", kName);
        return status;
    }
    status = lumo_read_nvm_word(hw, pointer, &length);
    if (status != LUMO_SUCCESS) {
        lumo_debug(hw, 0, "%s: Failed to read PBA Block size.\n", kName);
        return status;
    }
    // A length word of 0 names no block (it would count -1 data words).
    if (length == 0) {
        lumo_debug(hw, 0, "%s: Failed to read PBA Block size.\n", kName);
        return LUMO_ERR_PARAM;
    }
    // The length word counts itself, so a length of 6 means 5 data words, 10 characters and a
    // buffer of at least 11 bytes. A length of 1 gives an empty string.
    const UINT32 n = length - 1u;
    if (buffer == nullptr || size < 2 * n + 1) {
        lumo_debug(hw, 0, "%s: Buffer to small for PBA data.\n", kName);
        return LUMO_ERR_PARAM;
    }
    for (UINT32 i = 0; i < n; ++i) {
        UINT16 word = 0;
        status = lumo_read_nvm_word(hw, static_cast<UINT16>(pointer + 1 + i), &word);
        if (status != LUMO_SUCCESS) {
            lumo_debug(hw, 0, "%s: Failed to read PBA Block word %d.\n", kName, static_cast<int>(i));
            return status;
        }
        // Each word holds two characters with the first in the high byte: 0x4B31 becomes "K1".
        buffer[2 * i] = static_cast<CHAR>(word >> 8);
        buffer[2 * i + 1] = static_cast<CHAR>(word & 0xFF);
    }
    buffer[2 * n] = '\0';
    return LUMO_SUCCESS;
}
