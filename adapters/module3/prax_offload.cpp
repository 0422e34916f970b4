// Adapter module 3: the offload fields of advanced transmit descriptors (the data descriptor and the context
// descriptor before it) and the offload results of advanced receive descriptors.
#include "module3.h"
#include "prax_txrx.h"
#include "vekcodes.h"
#include "vekdebug.h"

namespace {

using prax_txrx::Dword;
using prax_txrx::SetDword;

void Or(VEK_GENERIC_DESCRIPTOR *Descriptor, unsigned Index, UINT32 Bits) {
    if (Descriptor != nullptr) SetDword(*Descriptor, Index, Dword(*Descriptor, Index) | Bits);
}

constexpr UINT32 kContextType = 0x20200000;
// The widths of the context fields: a value wider than its field would spill into its neighbours.
constexpr UINT32 kMacLengthMax = 0x7F, kL4LengthMax = 0xFF;  // the IP header length is its low byte

bool IsG1(VEK_ADAPTER_HANDLE Handle) { return Handle->VekMacType == VEK_PRAX_MAC_M401; }
bool LaterThanG1(VEK_ADAPTER_HANDLE Handle) {
    return Handle->VekMacType >= VEK_PRAX_MAC_M402 && Handle->VekMacType < VEK_PRAX_MAC_VF;
}

// MAC and IP header lengths into context dword 0.
void HeaderLengths(VEK_ADAPTER_HANDLE Handle, VEK_GENERIC_DESCRIPTOR *Context) {
    const VEK_PACKET_CONTEXT_INFO &info = Handle->PacketContextInfo;
    Or(Context, 0, static_cast<UINT32>(info.MacLength) << 9 | (info.IpHeaderLength & 0xFF));
}

VEK_STATUS SetupSctp(VEK_ADAPTER_HANDLE Handle, VEK_GENERIC_DESCRIPTOR *Data, VEK_GENERIC_DESCRIPTOR *Context) {
    VekMaskedDebugPrint(0x100000, "In SetupSctpCrcOffload function\n");
    if (IsG1(Handle)) return VEK_NOT_IMPLEMENTED;
    const VEK_PACKET_CONTEXT_INFO &info = Handle->PacketContextInfo;
    if (Context != nullptr) {
        if (info.IpPacketType == 1) Or(Context, 2, 0x400);
        Or(Context, 2, 0x20201000);
        HeaderLengths(Handle, Context);
    }
    if (Data != nullptr) {
        Or(Data, 3, (Handle->OffloadInfo.EnabledOffload & 0x1) ? 0x300 : 0x200);
        Or(Data, 2, 0x2000000);
    }
    return VEK_SUCCESS;
}

}  // namespace

VEK_STATUS _VekPraxSetupHwOffloadInDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR *Data,
                                        VEK_GENERIC_DESCRIPTOR *Context, BOOLEAN *ContextUsed) {
    if (ContextUsed != nullptr) *ContextUsed = TRUE;
    PRAX_TX_CONTROL_STRUCT *tx = prax_txrx::TxQueue(Handle, Queue);
    if (tx == nullptr || tx->DescriptorType == PRAX_DESC_LEGACY) return VEK_NOT_IMPLEMENTED;
    const UINT32 enabled = Handle->OffloadInfo.EnabledOffload;
    const VEK_PACKET_CONTEXT_INFO &info = Handle->PacketContextInfo;
    const UINT32 type = info.PacketType;
    // Fields wider than the context descriptor holds are refused: nothing is sent for them.
    if (info.MacLength > kMacLengthMax || info.L4HeaderLength > kL4LengthMax) return VEK_INVALID_PARAMETER;
    VEK_STATUS status = VEK_NOT_IMPLEMENTED;
    if ((enabled & 0x22000) && (type & 0x10)) {
        Or(Data, 2, 0x82000000);
        Or(Data, 3, 0x300 | static_cast<UINT32>(info.PayLength) << 14);
        Or(Context, 3, static_cast<UINT32>(info.Mss) << 16 | static_cast<UINT32>(info.L4HeaderLength) << 8);
        if (info.IpPacketType == 1) Or(Context, 2, 0x400);
        if (info.L4PacketType == 1) Or(Context, 2, 0x800);
        Or(Context, 2, kContextType);
        HeaderLengths(Handle, Context);
        status = VEK_SUCCESS;
    } else if ((enabled & 0x200000) && (type & 0x30)) {
        status = SetupSctp(Handle, Data, Context);
    } else if (((enabled & 0x20000000) && (type & 0x200)) || ((enabled & 0x4) && (type & 0x10)) ||
               ((enabled & 0x8) && (type & 0x20)) || ((enabled & 0x1) && (type & 0x3))) {
        if (enabled & 0xC) Or(Data, 3, 0x200);
        if (enabled & 0x1) Or(Data, 3, 0x100);
        Or(Data, 2, 0x2000000);
        if (enabled & 0x20000000) Or(Data, 3, 0x400);
        if (info.IpPacketType == 1) Or(Context, 2, 0x400);
        if (info.L4PacketType == 1) Or(Context, 2, 0x800);
        else if (info.L4PacketType != 0) Or(Context, 2, 0x1000);
        Or(Context, 2, kContextType);
        HeaderLengths(Handle, Context);
        if (enabled & 0x20000000) {
            VekMaskedDebugPrint(0x38, "Setting up Ipsec in descriptor for CTSL3 header\n");
            Or(Context, 2, (info.EspTrailerLength & 0x1FF) | 0x2000);
        }
        status = VEK_SUCCESS;
    }
    if (enabled & 0x10000) {
        if (ContextUsed != nullptr) *ContextUsed = FALSE;
        VekMaskedDebugPrint(0x20, "Setting up Timesync offload in descriptor\n");
        Or(Data, 2, 0x80000);
        status = VEK_SUCCESS;
    }
    if ((type & 0x1800) && (enabled & 0x20000D) && Data != nullptr) {
        if (Handle->VekMacType == VEK_PRAX_MAC_M404EM_A) Or(Data, 2, (type & 0x800) ? 0x4010000 : 0x4000000);
        else Or(Data, 2, (type & 0x800) ? 0x30000 : 0x20000);
        Or(Context, 1, static_cast<UINT32>(info.OuterIpLength & 0xFF) << 16 | static_cast<UINT32>(info.TunnelLength & 0xFF) << 24);
    }
    return status;
}

namespace prax_txrx {

void ReceiveOffloadFlags(VEK_ADAPTER_HANDLE Handle, UINT32, const VEK_GENERIC_DESCRIPTOR &Descriptor, UINT32 *Flags) {
    if (!LaterThanG1(Handle)) return;
    const UINT32 dword0 = Dword(Descriptor, 0);
    if (*Flags & 1) {
        const UINT32 rss_type = dword0 & 0xF;
        if (rss_type != 0) {
            *Flags |= rss_type << 23;
            Handle->RssInfo.CurrentRssHash = Dword(Descriptor, 1);
        }
    }
    if (dword0 & 0x8000) *Flags |= (dword0 & 0x70) << 16;
}

}  // namespace prax_txrx
