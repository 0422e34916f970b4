// Adapter module 3: the offload fields of advanced transmit descriptors (the data descriptor and the context
// descriptor before it), the offload results of advanced receive descriptors, and the switch that turns the
// offload engines on and off when the enabled offload set changes.
#include <cstring>

#include "module3.h"
#include "prax_txrx.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekidentity.h"
#include "vekoffload.h"
#include "vektxrx.h"

namespace {

using prax_txrx::Dword;
using prax_txrx::SetDword;

void Or(VEK_GENERIC_DESCRIPTOR *Descriptor, unsigned Index, UINT32 Bits) {
    if (Descriptor != nullptr) SetDword(*Descriptor, Index, Dword(*Descriptor, Index) | Bits);
}
void Clear(VEK_GENERIC_DESCRIPTOR *Descriptor, unsigned Index, UINT32 Bits) {
    if (Descriptor != nullptr) SetDword(*Descriptor, Index, Dword(*Descriptor, Index) & ~Bits);
}

// The offload bits of the enabled set.
constexpr UINT32 kIpv4TxChecksum = 0x1, kTcpTxChecksum = 0x4, kUdpTxChecksum = 0x8, kRxChecksums = 0xF0,
                 kTso = 0x2000, kMacSec = 0x4000, kIpSec = 0x8000, kTimeSync = 0x10000, kRsc = 0x20000,
                 kFiveTuple = 0x40000, kCmTag = 0x80000, kDbc = 0x100000, kSctpTxChecksum = 0x200000,
                 kFcoeTxCrc = 0x800000, kRss = 0x1000000, kFlowDirector = 0x2000000, kTuple = 0x4000000,
                 kCtsL3 = 0x20000000, kCtsSia = 0x70000000;
constexpr UINT32 kTxChecksums = kIpv4TxChecksum | kTcpTxChecksum | kUdpTxChecksum | kSctpTxChecksum;

constexpr UINT32 kContextType = 0x20200000;
// The widths of the context fields: a value wider than its field would spill into its neighbours.
constexpr UINT32 kMacLengthMax = 0x7F, kL4LengthMax = 0xFF, kIpLengthMax = 0x1FF;
constexpr UINT32 kFcoeHeader = 8;  // the FCoE frame length less this goes into the context

constexpr UINT32 kDebugOffload = 0x100000;
constexpr VEK_REGISTER kHlreg0 = 0x4240;

bool IsG1(VEK_ADAPTER_HANDLE Handle) { return Handle->VekMacType == VEK_PRAX_MAC_M401; }
// The physical functions after the first generation.
bool LaterThanG1(VEK_ADAPTER_HANDLE Handle) {
    return Handle->VekMacType >= VEK_PRAX_MAC_M402 && Handle->VekMacType < VEK_PRAX_MAC_VF;
}
UINT32 Enabled(VEK_ADAPTER_HANDLE Handle) { return Handle->OffloadInfo.EnabledOffload; }

// MAC and IP header lengths into context dword 0.
void HeaderLengths(VEK_ADAPTER_HANDLE Handle, VEK_GENERIC_DESCRIPTOR *Context) {
    const VEK_PACKET_CONTEXT_INFO &info = Handle->PacketContextInfo;
    Or(Context, 0, static_cast<UINT32>(info.MacLength) << 9 | (info.IpHeaderLength & 0xFF));
}

void PrintDescriptor(const CHAR *Title, const VEK_GENERIC_DESCRIPTOR *Descriptor) {
    VekMaskedDebugPrint(kDebugOffload, "%s", Title);
    _VekDebugPrintDescriptor(Descriptor, 2);
}

void PrintReceived(const VEK_GENERIC_DESCRIPTOR &Descriptor) {
    VekMaskedDebugPrint(0x100020, "RxDescriptor: \n");
    VekMaskedDebugPrint(0x100020, "LowPart: %08X, %08X\n", Dword(Descriptor, 1), Dword(Descriptor, 0));
    VekMaskedDebugPrint(0x100020, "HighPart: %08X, %08X\n", Dword(Descriptor, 3), Dword(Descriptor, 2));
}

// The two security error bits of a receive descriptor (dword 2 bits 27-28) as one of four flags from `First`.
UINT32 SecurityFlag(const VEK_GENERIC_DESCRIPTOR &Descriptor, UINT32 First) {
    return First << ((Dword(Descriptor, 2) >> 27) & 0x3);
}

}  // namespace

// ---- Transmit descriptors -----------------------------------------------------------------------------------------

VEK_STATUS _VekPraxSetupHwOffloadInDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR *Data,
                                        VEK_GENERIC_DESCRIPTOR *Context, BOOLEAN *ContextUsed) {
    if (ContextUsed != nullptr) *ContextUsed = TRUE;
    PRAX_TX_CONTROL_STRUCT *tx = prax_txrx::TxQueue(Handle, Queue);
    if (tx == nullptr || tx->DescriptorType == PRAX_DESC_LEGACY) return VEK_NOT_IMPLEMENTED;
    const UINT32 enabled = Enabled(Handle);
    const VEK_PACKET_CONTEXT_INFO &info = Handle->PacketContextInfo;
    const UINT32 type = info.PacketType;
    const bool segmentation = (enabled & (kTso | kRsc)) && (type & 0x10);
    // Fields wider than the context descriptor holds are refused: nothing is sent for them. The L4 header length
    // enters the context for segmentation only; elsewhere it is no field (an SCTP frame's counts its chunks).
    if (info.MacLength > kMacLengthMax || info.IpHeaderLength > kIpLengthMax ||
        (segmentation && info.L4HeaderLength > kL4LengthMax)) {
        return VEK_INVALID_PARAMETER;
    }
    VEK_STATUS status = VEK_NOT_IMPLEMENTED;
    if (segmentation) {
        Or(Data, 2, 0x82000000);
        Or(Data, 3, 0x300 | static_cast<UINT32>(info.PayLength) << 14);
        Or(Context, 3, static_cast<UINT32>(info.Mss) << 16 | static_cast<UINT32>(info.L4HeaderLength) << 8);
        if (info.IpPacketType == 1) Or(Context, 2, 0x400);
        if (info.L4PacketType == 1) Or(Context, 2, 0x800);
        Or(Context, 2, kContextType);
        HeaderLengths(Handle, Context);
        status = VEK_SUCCESS;
    } else if ((enabled & kSctpTxChecksum) && (type & 0x30)) {
        status = _VekPraxSetupSctpCrcOffloadInDesc(Handle, Queue, Data, Context);
    } else if (((enabled & kCtsL3) && (type & 0x200)) || ((enabled & kTcpTxChecksum) && (type & 0x10)) ||
               ((enabled & kUdpTxChecksum) && (type & 0x20)) || ((enabled & kIpv4TxChecksum) && (type & 0x3))) {
        if (enabled & (kTcpTxChecksum | kUdpTxChecksum)) Or(Data, 3, 0x200);
        if (enabled & kIpv4TxChecksum) Or(Data, 3, 0x100);
        Or(Data, 2, 0x2000000);
        if (enabled & kCtsL3) Or(Data, 3, 0x400);
        if (info.IpPacketType == 1) Or(Context, 2, 0x400);
        if (info.L4PacketType == 1) Or(Context, 2, 0x800);
        else if (info.L4PacketType != 0) Or(Context, 2, 0x1000);
        Or(Context, 2, kContextType);
        HeaderLengths(Handle, Context);
        if (enabled & kCtsL3) {
            VekMaskedDebugPrint(0x38, "Setting up IPSec in descriptor for CTSL3 header\n");
            Or(Context, 2, (info.EspTrailerLength & 0x1FF) | 0x2000);
        }
        status = VEK_SUCCESS;
    }
    if ((enabled & kMacSec) && Handle->MacSecInfo.EnableTxMacSec != 0) {
        VekMaskedDebugPrint(kDebugOffload, "Enabling MacSec in Hw\n");
        if (ContextUsed != nullptr) *ContextUsed = FALSE;
        status = _VekPraxSetupMacSecInDesc(Handle, Queue, Data);
    } else if (enabled & kIpSec) {
        VekMaskedDebugPrint(kDebugOffload, "Setting up Ipsec offload in descriptor\n");
        status = _VekPraxSetupIpSecInDesc(Handle, Queue, Data, Context);
    }
    if (enabled & kTimeSync) {
        if (ContextUsed != nullptr) *ContextUsed = FALSE;
        VekMaskedDebugPrint(kDebugOffload, "Setting up Timesync offload in descriptor\n");
        status = _VekPraxSetupTimeSyncInDesc(Handle, Queue, Data);
    }
    if (enabled & kCmTag) status = _VekPraxSetupCmTagOffloadInDesc(Handle, Queue, Data, Context);
    if (enabled & kFcoeTxCrc) {
        VekMaskedDebugPrint(kDebugOffload, "Setting up Fcoe CRC offload in descriptor\n");
        status = _VekPraxSetupFcoeCrcOffloadInDesc(Handle, Queue, Data, Context);
    }
    if ((type & 0x1800) && (enabled & 0x20000D) && Data != nullptr) {
        if (Handle->VekMacType == VEK_PRAX_MAC_M404EM_A) Or(Data, 2, (type & 0x800) ? 0x4010000 : 0x4000000);
        else Or(Data, 2, (type & 0x800) ? 0x30000 : 0x20000);
        Or(Context, 1, static_cast<UINT32>(info.OuterIpLength) << 16 | static_cast<UINT32>(info.TunnelLength) << 24);
    }
    return status;
}

VEK_STATUS _VekPraxSetupSctpCrcOffloadInDesc(VEK_ADAPTER_HANDLE Handle, UINT32, VEK_GENERIC_DESCRIPTOR *Data,
                                             VEK_GENERIC_DESCRIPTOR *Context) {
    VekMaskedDebugPrint(kDebugOffload, "In SetupSctpCrcOffload function\n");
    if (IsG1(Handle)) return VEK_NOT_IMPLEMENTED;
    const VEK_PACKET_CONTEXT_INFO &info = Handle->PacketContextInfo;
    if (Context != nullptr) {
        if (info.IpPacketType == 1) Or(Context, 2, 0x400);
        Or(Context, 2, 0x20201000);
        HeaderLengths(Handle, Context);
    }
    Or(Data, 3, (Enabled(Handle) & kIpv4TxChecksum) ? 0x300 : 0x200);
    Or(Data, 2, 0x2000000);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxSetupFcoeCrcOffloadInDesc(VEK_ADAPTER_HANDLE Handle, UINT32, VEK_GENERIC_DESCRIPTOR *Data,
                                             VEK_GENERIC_DESCRIPTOR *Context) {
    VekMaskedDebugPrint(kDebugOffload, "In SetupFcoeCrcOffload function\n");
    if (IsG1(Handle)) return VEK_NOT_IMPLEMENTED;
    const VEK_PACKET_CONTEXT_INFO &info = Handle->PacketContextInfo;
    // A frame shorter than its header would wrap the length into every bit of the data descriptor's dword 3.
    if (info.FcoeFrameLength < kFcoeHeader) return VEK_INVALID_PARAMETER;
    UINT32 length = 0;
    if (Context != nullptr) {
        length = info.FcoeFrameLength - kFcoeHeader;
        Or(Context, 2, 0x8000 | kContextType);
        Or(Context, 1, 0x4000 | 0x1000 | 0x400);
        Or(Context, 0, 0x3800 | (length & 0x1FF));
    }
    Or(Data, 2, 0x23300000 | info.PayLength);
    Or(Data, 3, 0x80 | length << 14);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxSetupIpSecInDesc(VEK_ADAPTER_HANDLE Handle, UINT32, VEK_GENERIC_DESCRIPTOR *Data,
                                    VEK_GENERIC_DESCRIPTOR *Context) {
    if (Data == nullptr || Context == nullptr) return VEK_INVALID_PARAMETER;
    if (!LaterThanG1(Handle)) return VEK_NOT_IMPLEMENTED;
    const VEK_PACKET_CONTEXT_INFO &info = Handle->PacketContextInfo;
    Or(Data, 3, 0x400);
    if (info.IpPacketType == 1) Or(Context, 2, 0x400);
    else Clear(Context, 2, 0x400);
    if (info.L4PacketType == 1) Or(Context, 2, 0x800);
    else Clear(Context, 2, 0x800);
    Or(Context, 2, kContextType);
    HeaderLengths(Handle, Context);
    VEK_IPSEC_SA_INFO sa;
    std::memset(&sa, 0, sizeof sa);
    Or(Context, 1, _VekGetCurrentIpSecSa(Handle, &sa) & 0xFF);
    Or(Context, 2, info.EspTrailerLength);
    if (sa.ProtocolType == 2) {
        Or(Context, 2, 0x6000);
    } else if (sa.ProtocolType == 1) {
        Or(Context, 2, 0x2000);
        Clear(Context, 2, 0x4000);
    } else {
        Clear(Context, 2, 0x6000);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxSetupCmTagOffloadInDesc(VEK_ADAPTER_HANDLE Handle, UINT32, VEK_GENERIC_DESCRIPTOR *Data,
                                           VEK_GENERIC_DESCRIPTOR *Context) {
    if (Data == nullptr || Context == nullptr) return VEK_INVALID_PARAMETER;
    Or(Context, 2, kContextType);
    if (IsG1(Handle)) return VEK_NOT_IMPLEMENTED;
    Or(Data, 3, 0x80);
    PrintDescriptor("Tx Desc: ", Data);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxSetupMacSecInDesc(VEK_ADAPTER_HANDLE Handle, UINT32, VEK_GENERIC_DESCRIPTOR *Data) {
    if (Data == nullptr) return VEK_INVALID_PARAMETER;
    if (IsG1(Handle)) return VEK_NOT_IMPLEMENTED;
    Or(Data, 2, 0x40000);
    PrintDescriptor("Tx Desc in SetupMacSecInDesc function: ", Data);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxSetupTimeSyncInDesc(VEK_ADAPTER_HANDLE Handle, UINT32, VEK_GENERIC_DESCRIPTOR *Data) {
    if (Data == nullptr) return VEK_INVALID_PARAMETER;
    if (IsG1(Handle)) return VEK_NOT_IMPLEMENTED;
    Or(Data, 2, 0x80000);
    VekMaskedDebugPrint(0x20, "Timesync Tx Desc - Lower: 0x%08x'%08x  Upper: 0x%08x'%08x\n", Dword(*Data, 1),
                        Dword(*Data, 0), Dword(*Data, 3), Dword(*Data, 2));
    return VEK_SUCCESS;
}

// ---- Receive descriptors ------------------------------------------------------------------------------------------

VEK_STATUS _VekPraxCheckRssInRxDesc(VEK_ADAPTER_HANDLE Handle, UINT32, VEK_GENERIC_DESCRIPTOR **Descriptor,
                                    UINT32 *Flags) {
    if (!LaterThanG1(Handle) || Descriptor == nullptr || *Descriptor == nullptr) return VEK_FEATURE_NOT_ENABLED_IN_HW;
    const VEK_GENERIC_DESCRIPTOR &d = **Descriptor;
    const UINT32 rss_type = Dword(d, 0) & 0xF;
    if (rss_type == 0) return VEK_FEATURE_NOT_ENABLED_IN_HW;
    *Flags |= rss_type << 23;
    Handle->RssInfo.CurrentRssHash = Dword(d, 1);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxCheckIpSecInRxDesc(VEK_ADAPTER_HANDLE Handle, UINT32, VEK_GENERIC_DESCRIPTOR **Descriptor,
                                      UINT32 *Flags) {
    if (!LaterThanG1(Handle) || Descriptor == nullptr || *Descriptor == nullptr) return VEK_FEATURE_NOT_ENABLED_IN_HW;
    const VEK_GENERIC_DESCRIPTOR &d = **Descriptor;
    if (!(Dword(d, 2) & 0x20000) || (Dword(d, 0) & 0x3000) == 0) return VEK_FEATURE_NOT_ENABLED_IN_HW;
    *Flags |= SecurityFlag(d, 0x10000);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxCheckHalVexInRxDesc(VEK_ADAPTER_HANDLE Handle, UINT32, VEK_GENERIC_DESCRIPTOR **Descriptor,
                                       UINT32 *Flags) {
    if (!LaterThanG1(Handle) || Descriptor == nullptr || *Descriptor == nullptr) return VEK_FEATURE_NOT_ENABLED_IN_HW;
    const VEK_GENERIC_DESCRIPTOR &d = **Descriptor;
    if (!(Dword(d, 2) & 0x20000)) return VEK_FEATURE_NOT_ENABLED_IN_HW;
    PrintReceived(d);
    VekMaskedDebugPrint(kDebugOffload, "StatusError = %08X\n", Dword(d, 2));
    *Flags |= SecurityFlag(d, 0x1000);
    return VEK_SUCCESS;
}

namespace prax_txrx {

void ReceiveOffloadFlags(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, const VEK_GENERIC_DESCRIPTOR &Descriptor, UINT32 *Flags) {
    VEK_GENERIC_DESCRIPTOR copy = Descriptor;
    VEK_GENERIC_DESCRIPTOR *pointer = &copy;
    if (*Flags & 1) {
        if (_VekPraxCheckIpSecInRxDesc(Handle, Queue, &pointer, Flags) == VEK_FEATURE_NOT_ENABLED_IN_HW) {
            (void)_VekPraxCheckHalVexInRxDesc(Handle, Queue, &pointer, Flags);
        }
        (void)_VekPraxCheckRssInRxDesc(Handle, Queue, &pointer, Flags);
        if ((Enabled(Handle) & kFlowDirector) && !(Dword(Descriptor, 2) & 0x4)) PrintReceived(Descriptor);
    }
    const UINT32 dword0 = Dword(Descriptor, 0);
    if (LaterThanG1(Handle) && (dword0 & 0x8000)) *Flags |= (dword0 & 0x70) << 16;
}

}  // namespace prax_txrx

// ---- Engine switches ----------------------------------------------------------------------------------------------

namespace {

UINT32 Reg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
void Modify(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Clear, UINT32 Set) {
    (void)VekWriteMacRegister32(Handle, Offset, (Reg(Handle, Offset) & ~Clear) | Set);
}

// Sets `Bits` in MAC control 0 and lets the MAC settle; the status is the write's.
VEK_STATUS SetHlreg0(VEK_ADAPTER_HANDLE Handle, UINT32 Bits) {
    const VEK_STATUS status = VekWriteMacRegister32(Handle, kHlreg0, Reg(Handle, kHlreg0) | Bits);
    VekDelayMilliseconds(10);
    return status;
}

}  // namespace

VEK_STATUS _VekPraxEnableTsoOffloadMode(VEK_ADAPTER_HANDLE Handle) {
    if (IsG1(Handle)) return VEK_SUCCESS;
    return SetHlreg0(Handle, 0x401);
}

VEK_STATUS _VekPraxEnableTxChecksumOffloadMode(VEK_ADAPTER_HANDLE Handle) {
    if (IsG1(Handle)) return VEK_SUCCESS;
    return SetHlreg0(Handle, 0x1);
}

VEK_STATUS _VekPraxSetupFcoeCrcOffload(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (IsG1(Handle) || Enable != TRUE) return VEK_SUCCESS;
    return SetHlreg0(Handle, 0x1);
}

// Switching coalescing off clears what switching it on set (the throttle bit, queue 0's coalescing enable and the
// packet-split types): these registers outlive an adapter reset, and a queue left joining segments hands every
// later test coalesced frames in place of those it sent. The descriptor type in 0x2100 is the receive set-up's,
// written from the queue's record at each start; MAC control 0 and the interrupts stay as they are.
VEK_STATUS _VekPraxEnableRscOffloadMode(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (IsG1(Handle)) return VEK_SUCCESS;
    if (Enable != TRUE) {
        Modify(Handle, 0x900, 0x80, 0);
        Modify(Handle, 0x102C, 0x1, 0);
        Modify(Handle, 0x12000, 0x1, 0);
        Modify(Handle, 0x5480, 0x110, 0);
        return VEK_SUCCESS;
    }
    (void)VekSetInterrupts(Handle, FALSE);
    Modify(Handle, 0x900, 0, 0x80);
    Modify(Handle, 0x102C, 0, 0x1);
    Modify(Handle, 0x12000, 0x2, 0x1);
    Modify(Handle, kHlreg0, 0, 0x2);
    Modify(Handle, 0x2100, 0, 0x2000000);
    Modify(Handle, 0x2F00, 0x80, 0);
    Modify(Handle, 0x5480, 0, 0x110);
    return VEK_SUCCESS;
}

// ---- The offload switch -------------------------------------------------------------------------------------------

namespace {

VEK_STATUS FlowDirector(VEK_ADAPTER_HANDLE Handle, UINT32, bool On) {
    return _VekPraxSetupFDFilters(Handle, On ? TRUE : FALSE);
}

VEK_STATUS Tso(VEK_ADAPTER_HANDLE Handle, UINT32, bool) { return _VekPraxEnableTsoOffloadMode(Handle); }
VEK_STATUS TxChecksum(VEK_ADAPTER_HANDLE Handle, UINT32, bool) { return _VekPraxEnableTxChecksumOffloadMode(Handle); }
VEK_STATUS Nothing(VEK_ADAPTER_HANDLE, UINT32, bool) { return VEK_SUCCESS; }
VEK_STATUS Rsc(VEK_ADAPTER_HANDLE Handle, UINT32, bool On) { return _VekPraxEnableRscOffloadMode(Handle, On ? TRUE : FALSE); }
VEK_STATUS MacSec(VEK_ADAPTER_HANDLE Handle, UINT32, bool On) {
    return _VekPraxSetupMacSecOffload(Handle, FALSE, On ? TRUE : FALSE);
}
// IPsec and MACsec cannot protect the same frames: IPsec is refused while MACsec is asked for.
VEK_STATUS IpSec(VEK_ADAPTER_HANDLE Handle, UINT32 Requested, bool On) {
    if (On && (Requested & kMacSec)) return VEK_INITIALIZATION_FAILED;
    return _VekPraxSetupIpSecOffload(Handle, FALSE, On ? TRUE : FALSE);
}
VEK_STATUS CmTag(VEK_ADAPTER_HANDLE Handle, UINT32, bool On) { return _VekPraxSetupCmTagOffload(Handle, On ? TRUE : FALSE); }
VEK_STATUS FcoeCrc(VEK_ADAPTER_HANDLE Handle, UINT32, bool On) { return _VekPraxSetupFcoeCrcOffload(Handle, On ? TRUE : FALSE); }
// The tuple filters are set up on both sides of an adapter reset; the first failure is the answer.
VEK_STATUS Tuple(VEK_ADAPTER_HANDLE Handle, UINT32, bool On) {
    if (!On) return _VekPraxSetupTupleFilters(Handle, FALSE);
    VEK_STATUS status = _VekPraxSetupTupleFilters(Handle, TRUE);
    const VEK_STATUS reset = VekResetAdapter(Handle);
    if (status == VEK_SUCCESS) status = reset;
    const VEK_STATUS again = _VekPraxSetupTupleFilters(Handle, TRUE);
    return status == VEK_SUCCESS ? again : status;
}
VEK_STATUS TimeSync(VEK_ADAPTER_HANDLE Handle, UINT32, bool On) {
    return _VekPraxSetupTimeSyncOffload(Handle, FALSE, On ? TRUE : FALSE);
}
VEK_STATUS Rss(VEK_ADAPTER_HANDLE Handle, UINT32, bool On) { return _VekPraxSetupRss(Handle, On ? TRUE : FALSE); }
VEK_STATUS CtsSia(VEK_ADAPTER_HANDLE Handle, UINT32 Requested, bool On) {
    return _VekPraxEnableCtsSiaHeader(Handle, Requested, On ? TRUE : FALSE);
}

// One action of the switch: the offload bits that call for it and what it does.
struct OffloadAction {
    UINT32 Bits;
    VEK_STATUS (*Run)(VEK_ADAPTER_HANDLE Handle, UINT32 Requested, bool On);
};

// Bits newly asked for, in this order. The tuple filters are set up on both sides of an adapter reset.
const OffloadAction kSwitchOn[] = {
    {kTso, Tso},
    {kTxChecksums, TxChecksum},
    {kRxChecksums, Nothing},
    {kRsc, Rsc},
    {kMacSec, MacSec},
    {kIpSec, IpSec},
    {kFiveTuple | kTuple, Tuple},
    {kCmTag, CmTag},
    {kDbc, Nothing},
    {kFcoeTxCrc, FcoeCrc},
    {kTimeSync, TimeSync},
    {kRss, Rss},
    {kFlowDirector, FlowDirector},
    {kCtsSia, CtsSia},
};
// Bits no longer asked for, in this order. Segmentation, transmit checksums and the FCoE CRC stay on.
const OffloadAction kSwitchOff[] = {
    {kRxChecksums, Nothing},
    {kRsc, Rsc},
    {kMacSec, MacSec},
    {kIpSec, IpSec},
    {kTimeSync, TimeSync},
    {kFiveTuple | kTuple, Tuple},
    {kCmTag, CmTag},
    {kRss, Rss},
    {kFlowDirector, FlowDirector},
    {kCtsSia, CtsSia},
};

}  // namespace

VEK_STATUS _VekPraxSetOffloadMode(VEK_ADAPTER_HANDLE Handle, VEK_OFFLOAD_CAPABILITIES Requested) {
    const UINT32 current = Enabled(Handle), requested = Requested;
    const UINT32 on = requested & ~current, off = current & ~requested;
    // Every action runs in its order; the first failure is the answer, so that a later success cannot hide it.
    // Without any action the adapter has nothing to switch.
    VEK_STATUS status = VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    bool failed = false;
    auto note = [&](VEK_STATUS Result) {
        if (failed) return;
        status = Result;
        failed = Result != VEK_SUCCESS;
    };
    for (const OffloadAction &action : kSwitchOn) {
        if (on & action.Bits) note(action.Run(Handle, requested, true));
    }
    for (const OffloadAction &action : kSwitchOff) {
        if (off & action.Bits) note(action.Run(Handle, requested, false));
    }
    return status;
}

// ---- Offload defaults ---------------------------------------------------------------------------------------------

VEK_STATUS _VekPraxInitOffloadDefaults(VEK_ADAPTER_HANDLE Handle) {
    const auto capable = [Handle](UINT32 Bit) {
        return VekIsOffloadCapable(Handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(Bit)) == TRUE;
    };
    if (capable(kTso)) (void)_VekSetupTsoDefaults(Handle);
    if (capable(kMacSec)) (void)_VekPraxSetupMacSecDefaults(Handle);
    if (capable(kIpSec)) (void)_VekSetupIpSecDefaults(Handle);
    if (capable(kTuple)) (void)_VekPraxSetupTupleDefaults(Handle);
    if (capable(kTimeSync)) (void)_VekPraxSetupTimeSyncDefaults(Handle);
    return VEK_SUCCESS;
}
