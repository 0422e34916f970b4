// Adapter module 3: the flow-director filters of the 10 Gb controllers after the first generation. The core's
// filter records become the shared code's flow and mask records; the table set-up, the hashes and the filter
// commands are the shared code's.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "module3.h"
#include "prax_api.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"

namespace {

// The table size the set-up asks for (packet-buffer allocation 3: the largest table).
constexpr u32 kFdirAllocation = 3;
constexpr UINT32 kCloudMode = 0x400000;
constexpr UINT8 kMaxQueue = 127;

// The core's flow types as the hardware numbers them; a type without a row keeps the previous record's.
struct FlowTypeRow {
    UINT8 Core;
    u8 Hardware;
    bool AnyPort;  // the flow matches on any port: the port masks are cleared
};
constexpr FlowTypeRow kFlowTypes[] = {
    {0, 0x02, false},  {1, 0x01, false},  {2, 0x03, false},  {10, 0x12, false},
    {11, 0x11, false}, {12, 0x13, false}, {13, 0x10, true},
};

UINT16 Swap16(UINT16 Value) { return __builtin_bswap16(Value); }
UINT32 Swap32(UINT32 Value) { return __builtin_bswap32(Value); }

// The mask a perfect filter of this flow type is added under: the flow-type mask its type takes.
u8 PerfectFlowTypeMask(u8 FlowType) { return (FlowType & 0x3) == 0 ? 0x4 : 0x7; }

// Signature hash input: word 0 and the XOR of the other words.
void SignatureWords(const union prax_atr_input &Input, union prax_atr_hash_dword *First,
                    union prax_atr_hash_dword *Common) {
    First->dword = Input.dword_stream[0];
    Common->dword = 0;
    for (u32 i = 1; i < 14; ++i) Common->dword ^= Input.dword_stream[i];
}

}  // namespace

void _VekPraxDisableFDFilter(VEK_ADAPTER_HANDLE Handle, union prax_atr_input *Input,
                             const union prax_atr_input *InputMask, UINT16 SoftId, BOOLEAN Perfect) {
    UINT32 hash = 0;
    if (Perfect == TRUE) {
        // The bucket is that of the add: a copy of the flow hashed under the mask it was added with, so the
        // caller's record stays as it was for the records that follow.
        union prax_atr_input flow = *Input, mask = *InputMask;
        mask.formatted.flow_type = PerfectFlowTypeMask(flow.formatted.flow_type);
        prax_atr_compute_perfect_hash_m402(&flow, &mask);
        hash = UINT32{SoftId} << 16 | flow.formatted.bkt_hash;
    } else {
        union prax_atr_hash_dword first = {}, common = {};
        SignatureWords(*Input, &first, &common);
        first.formatted.vm_pool = 0;
        first.formatted.vlan_id = 0;
        hash = prax_atr_compute_sig_hash_m402(first, common);
    }
    (void)VekWriteMacRegister32(Handle, 0xEE28, hash);
    (void)VekWriteMacRegister32(Handle, 0xEE2C, 2);
}

VEK_STATUS _VekPraxSetupFDFilters(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    VekMaskedDebugPrint(0x10000, "In function _VekPraxSetupFlowDirectorFilters\n");
    struct prax_hw *hw = _VekPraxShared(Handle);
    const UINT32 count = _VekPraxGetFilterCount(Handle, VEK_HW_FILTER_TYPE_FLOW_DIRECTION);
    VEK_FLOWDIRECTOR_INFO &info = Handle->FDInfo;
    if (Enable == FALSE) {
        (void)prax_reinit_fdir_tables_m402(hw);
        return VEK_SUCCESS;
    }
    if (Enable != TRUE || info.FilterInfo == nullptr) return VEK_INITIALIZATION_FAILED;

    union prax_atr_input input = {}, mask = {};
    std::memset(&mask, 0xFF, sizeof mask);
    mask.formatted.vm_pool = 0;
    mask.formatted.vlan_id = 0;
    mask.formatted.bkt_hash = 0;
    if (info.DeleteAll == TRUE) (void)prax_reinit_fdir_tables_m402(hw);

    const bool cloud = info.FilterInfo[0].FilterMode == kCloudMode;
    const bool perfect = info.PerfectMatch == TRUE;
    // A table that never signals done takes no filters.
    const s32 init = perfect ? prax_init_fdir_perfect_m402(hw, kFdirAllocation, cloud ? TRUE : FALSE)
                             : prax_init_fdir_signature_m402(hw, kFdirAllocation);
    if (init != PRAX_SUCCESS) return VEK_INITIALIZATION_FAILED;

    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 n = 0; n < count; ++n) {
        const VEK_FLOWDIRECTOR_FILTER_INFO &filter = info.FilterInfo[n];
        const VEK_ATR_INPUT &flow = filter.FlowId;
        auto &in = input.formatted;
        auto &m = mask.formatted;
        in.src_ip[0] = Swap32(flow.SourceIp[3]);
        if (flow.SourceIp[3] == 0) m.src_ip[0] = 0;
        in.dst_ip[0] = Swap32(flow.DestIp[3]);
        if (flow.DestIp[3] == 0) m.dst_ip[0] = 0;
        in.src_port = Swap16(flow.SourcePort);
        in.dst_port = Swap16(flow.DestPort);
        for (const FlowTypeRow &row : kFlowTypes) {
            if (row.Core != flow.FlowType) continue;
            in.flow_type = row.Hardware;
            if (row.AnyPort) m.src_port = m.dst_port = 0;
        }
        in.vlan_id = 0;
        in.flex_bytes = Swap16(flow.FlexBytes);
        if (flow.FlexBytes == 0) m.flex_bytes = 0;
        if (cloud) {
            // The whole inner address is compared (taking its first byte alone, a filter for 02:AA:BB:CC:DD:EE
            // matched 02:00:00:00:00:00 only); an address of zeros is not compared.
            std::memcpy(in.inner_mac, flow.InnerMac, sizeof in.inner_mac);
            if (std::all_of(std::begin(flow.InnerMac), std::end(flow.InnerMac), [](UINT8 b) { return b == 0; }))
                std::memset(m.inner_mac, 0, sizeof m.inner_mac);
            in.tunnel_type = Swap16(flow.TunnelType);
            if (flow.TunnelType == 0) m.tunnel_type = 0;
            in.tni_vni = Swap32(flow.TniVni);
            if (flow.TniVni == 0) m.tni_vni = 0;
        }
        const UINT16 soft_id = static_cast<UINT16>(n);
        if (filter.Disable != FALSE) {
            _VekPraxDisableFDFilter(Handle, &input, &mask, soft_id, perfect ? TRUE : FALSE);
            continue;
        }
        // The queue field is seven bits wide: a larger queue is refused, nothing written.
        if (filter.RxQueue > kMaxQueue) {
            if (status == VEK_SUCCESS) status = VEK_INITIALIZATION_FAILED;
            continue;
        }
        if (perfect) {
            // The add hashes a copy, so that the record keeps its fields for the records that follow.
            union prax_atr_input added = input;
            if (prax_fdir_add_perfect_filter_m402(hw, &added, &mask, soft_id, filter.RxQueue, cloud ? TRUE : FALSE) !=
                    PRAX_SUCCESS &&
                status == VEK_SUCCESS)
                status = VEK_INITIALIZATION_FAILED;
        } else {
            union prax_atr_hash_dword first = {}, common = {};
            SignatureWords(input, &first, &common);
            // A flow type the signature table cannot hold is dropped with its debug line.
            (void)prax_fdir_add_signature_filter_m402(hw, first, common, filter.RxQueue);
        }
    }
    return status;
}
