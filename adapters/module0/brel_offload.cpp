// Module 0's descriptor offloads: checksum, segmentation, time-stamp, security-tag and IPsec requests filled into
// transmit descriptors from the adapter's packet context, the security and receive-side-scaling results read from
// receive descriptors, the offload switch, and the packet context itself.
#include <cstring>

#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekoffload.h"

namespace {

constexpr UINT32 kDebugOffload = 0x100000;
// These bits are tested against the adapter's EnabledOffload word and against the result of
// VekGetOffloadMode, so their values must agree with the capability bits used there.
constexpr UINT32 kIpv4TxChecksum = 0x1, kTcpTxChecksum = 0x4, kIpv4RxChecksum = 0x10,
                                   kIpv6RxChecksum = 0x20, kTcpRxChecksum = 0x40, kUdpRxChecksum = 0x80,
                                   kTso = 0x2000, kMacSec = 0x4000, kIpSec = 0x8000, kTimeSync = 0x10000,
                                   kFiveTuple = 0x40000, kCmTag = 0x80000, kSctpTxChecksum = 0x200000,
                                   kSctpRxChecksum = 0x400000, kRss = 0x1000000, kTuple = 0x4000000;
constexpr VEK_REGISTER kRxcsum = 0x5000, kTctl = 0x0400;

// Only the low 16 bits take part in the type comparisons below. Those comparisons use ranges as
// well as equality, so the numeric order of the types matters.
VEK_MAC_TYPE MacType(const VEK_ADAPTER_STRUCTURE *Adapter) { return Adapter->VekMacType & 0xFFFF; }

// Views the 128-bit descriptor as four 32-bit words. Index 0 and 1 are the low and high halves of
// LowPart, 2 and 3 those of HighPart; index 3, for example, shifts HighPart right by 32. Index
// must stay within 0 to 3.
UINT32 Dword(const VEK_GENERIC_DESCRIPTOR &Descriptor, unsigned Index) {
    const UINT64 quad = Index < 2 ? Descriptor.LowPart : Descriptor.HighPart;
    return static_cast<UINT32>(quad >> (32 * (Index & 1)));
}
// Replaces one 32-bit word and keeps its neighbour in the same quad, because the mask clears just
// the addressed half before the new value goes in.
void SetDword(VEK_GENERIC_DESCRIPTOR &Descriptor, unsigned Index, UINT32 Value) {
    UINT64 &quad = Index < 2 ? Descriptor.LowPart : Descriptor.HighPart;
    const unsigned shift = 32 * (Index & 1);
    quad = (quad & ~(UINT64{0xFFFFFFFF} << shift)) | UINT64{Value} << shift;
}
// Adds bits and never clears any, so a multi-bit field comes out right only if it was zero before.
// A length of 14 put over a leftover 20 would read as 30.
void OrDword(VEK_GENERIC_DESCRIPTOR &Descriptor, unsigned Index, UINT32 Bits) {
    SetDword(Descriptor, Index, Dword(Descriptor, Index) | Bits);
}
// Writes the bit both ways, unlike OrDword, so a descriptor that is used again does not keep the
// previous packet's choice.
void PutBit(VEK_GENERIC_DESCRIPTOR &Descriptor, unsigned Index, unsigned Bit, bool On) {
    const UINT32 value = Dword(Descriptor, Index);
    SetDword(Descriptor, Index, On ? value | 1u << Bit : value & ~(1u << Bit));
}

// True when at least one of the given bits is on, not when all of them are. Callers pass several
// bits to ask whether any offload of a group is active.
bool Enabled(VEK_ADAPTER_HANDLE Handle, UINT32 Bits) {
    return (Handle->OffloadInfo.EnabledOffload & Bits) != 0;
}

// Every context value fits its field: a wider value would spill into the neighbouring fields.
bool ExtendedContextFits(const VEK_PACKET_CONTEXT_INFO &c, bool Tso) {
    // One past the last byte of the IP header. The descriptor takes the offset of the last byte,
    // so a sum of zero is refused because subtracting one would wrap. With a MAC length of 14 and
    // an IP header of 20 the sum is 34 and the stored value 33.
    const UINT32 ip_end = UINT32{c.MacLength} + c.IpHeaderLength;
    if (c.MacLength > 0xFF || UINT32{c.MacLength} + c.Ipv4ChecksumOffset > 0xFF || ip_end == 0 || ip_end - 1 > 0xFFFF) {
        return false;
    }
    if (c.TcpChecksumStart > 0xFF || c.TcpChecksumOffset > 0xFF) return false;
    // Segmentation packs the sum of all three header lengths into eight bits, so the sum is
    // limited and not just its parts: 20 + 14 + 20 = 54 fits. These limits are skipped without
    // segmentation, since the fields are then not written.
    if (Tso && (c.Mss > 0xFFFF || UINT32{c.L4HeaderLength} + c.MacLength + c.IpHeaderLength > 0xFF)) return false;
    return true;
}

// Limits for the other context layout: the MAC length is shifted left by 9 and must end below bit
// 16, which leaves it seven bits. The L4 header length stands alone in its byte here, so it is
// checked by itself and not as part of a sum.
bool AdvancedContextFits(const VEK_PACKET_CONTEXT_INFO &c, bool Tso) {
    if (c.MacLength > 0x7F || c.IpHeaderLength > 0xFF) return false;
    if (Tso && (c.Mss > 0xFFFF || c.L4HeaderLength > 0xFF)) return false;
    return true;
}

using Switch = VEK_STATUS (*)(VEK_ADAPTER_HANDLE);

}  // namespace

// ---- Transmit --------------------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelSetupHwOffloadInDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR *DataDesc,
                                        VEK_GENERIC_DESCRIPTOR *ContextDesc, BOOLEAN *ContextDescUsed) {
    VEK_ZUVO_INTERFACE *record = _VekBrelInterface(Handle);
    // The order of these tests matters: the null and range checks must pass before TxControl is
    // indexed. A queue that does not use advanced descriptors is answered with success, and
    // neither the descriptors nor ContextDescUsed are touched.
    if (record->TxControl == nullptr || Queue >= record->NumberOfTxQueues ||
        record->TxControl[Queue].DescriptorType != VEK_DESC_ADVANCED) {
        return VEK_SUCCESS;
    }
    const UINT16 packet = Handle->PacketContextInfo.PacketType;
    // The steps run in order; the first failure is the answer, so that a later success cannot hide it.
    VEK_STATUS first_failure = VEK_SUCCESS;
    auto note = [&](VEK_STATUS Status) {
        if (Status != VEK_SUCCESS && first_failure == VEK_SUCCESS) first_failure = Status;
    };
    // Each enabled offload can veto the checksum and segmentation step when the packet lacks the
    // type bits it needs. With TCP and IPv4 checksums on, packet type 0x11 passes both tests (0x11
    // & 0x10 and 0x11 & 0x3 are non-zero), while 0x10 fails the IPv4 test and the step is skipped
    // for the whole packet.
    bool wanted = Enabled(Handle, kIpv4TxChecksum | kTcpTxChecksum | kTso | kSctpTxChecksum) && packet != 0;
    if (Enabled(Handle, kTso | kTcpTxChecksum) && !(packet & 0x10)) wanted = false;
    if (Enabled(Handle, kSctpTxChecksum) && !(packet & 0x30)) wanted = false;
    if (Enabled(Handle, kIpv4TxChecksum) && !(packet & 0x3)) wanted = false;
    if (wanted) note(_VekBrelSetupTxOffloadInDesc(Handle, Queue, DataDesc, ContextDesc, ContextDescUsed));
    // MACsec comes before IPsec: the IPsec branch is reached only when MACsec is not enabled or
    // its transmit side is off.
    if (Enabled(Handle, kMacSec) && Handle->MacSecInfo.EnableTxMacSec != 0) {
        *ContextDescUsed = FALSE;
        note(_VekBrelSetupMacSecInDesc(Handle, Queue, DataDesc));
    } else if (Enabled(Handle, kIpSec)) {
        const VEK_STATUS status = _VekBrelSetupIpSecInDesc(Handle, Queue, DataDesc, ContextDesc);
        // Raised only on success, so a failed IPsec step leaves the flag as the earlier steps set
        // it.
        if (status == VEK_SUCCESS) *ContextDescUsed = TRUE;
        note(status);
    }
    if (Enabled(Handle, kTimeSync)) {
        *ContextDescUsed = FALSE;
        note(_VekBrelSetupTimeSyncInDesc(Handle, Queue, DataDesc));
    }
    // This step has to follow the time-stamp step, which clears ContextDescUsed. Run before it,
    // the TRUE set here would be lost.
    if (Enabled(Handle, kCmTag)) {
        const VEK_STATUS status = _VekBrelSetupCmTagOffloadInDesc(Handle, Queue, DataDesc, ContextDesc);
        if (status == VEK_SUCCESS) *ContextDescUsed = TRUE;
        note(status);
    }
    return first_failure;
}

VEK_STATUS _VekBrelSetupTxOffloadInDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_GENERIC_DESCRIPTOR *DataDesc,
                                        VEK_GENERIC_DESCRIPTOR *ContextDesc, BOOLEAN *ContextDescUsed) {
    const VEK_MAC_TYPE type = MacType(Handle);
    // The advanced path manages ContextDescUsed itself. The extended path has no such parameter,
    // so its success is turned into the flag here. Types below 20 have neither path.
    if (type >= BREL_MAC_M115) return _VekBrelSetupAdvDescTxOffload(Handle, Queue, DataDesc, ContextDesc, ContextDescUsed);
    if (type < 20) return VEK_NOT_IMPLEMENTED;
    const VEK_STATUS status = _VekBrelSetupExtDescTxOffload(Handle, Queue, DataDesc, ContextDesc);
    if (status == VEK_SUCCESS && ContextDescUsed != nullptr) *ContextDescUsed = TRUE;
    return status;
}

VEK_STATUS _VekBrelSetupExtDescTxOffload(VEK_ADAPTER_HANDLE Handle, UINT32, VEK_GENERIC_DESCRIPTOR *DataDesc,
                                         VEK_GENERIC_DESCRIPTOR *ContextDesc) {
    const VEK_MAC_TYPE type = MacType(Handle);
    if (type < 20 || type > 59) return VEK_NOT_IMPLEMENTED;
    const VEK_PACKET_CONTEXT_INFO &c = Handle->PacketContextInfo;
    const bool tso = Enabled(Handle, kTso);
    // Checked before the first write, so a refused packet leaves both descriptors as they were.
    if (ContextDesc != nullptr && !ExtendedContextFits(c, tso)) return 1;
    if (DataDesc != nullptr) {
        OrDword(*DataDesc, 2, 0x02000000 | (tso ? 0x04000000 : 0));
        OrDword(*DataDesc, 2, 0x29100000);
        // Bits 8 and 9 of word 3: both are set when segmentation or the TCP checksum is on,
        // otherwise bit 8 alone.
        OrDword(*DataDesc, 3, (Enabled(Handle, kTso | kTcpTxChecksum) ? 0x03 : 0x01) << 8);
    }
    if (ContextDesc != nullptr) {
        PutBit(*ContextDesc, 2, 25, c.IpPacketType == 1);
        PutBit(*ContextDesc, 2, 24, c.L4PacketType == 1);
        OrDword(*ContextDesc, 2, 0x20000000);
        // Three offsets counted from the start of the frame share this word. MAC length 14,
        // checksum offset 10 and IP header length 20 give 14, 24 and 33, which is 0x0021180E.
        // ExtendedContextFits has made sure that none runs into the next.
        OrDword(*ContextDesc, 0,
                UINT32{c.MacLength} | (UINT32{c.MacLength} + c.Ipv4ChecksumOffset) << 8 |
                    (UINT32{c.MacLength} + c.IpHeaderLength - 1) << 16);
        OrDword(*ContextDesc, 1, UINT32{c.TcpChecksumStart} | UINT32{c.TcpChecksumOffset} << 8);
        if (tso) {
            OrDword(*ContextDesc, 2, 0x24000000 | c.PayLength);
            // The segment size goes into the upper half and the total header length into bits 8 to
            // 15: 1460 with 54 header bytes gives 0x05B43600.
            OrDword(*ContextDesc, 3, c.Mss << 16 | (UINT32{c.L4HeaderLength} + c.MacLength + c.IpHeaderLength) << 8);
            if (c.SnapIndication == 1) OrDword(*ContextDesc, 2, 0x40000000);
        }
        VekMaskedDebugPrint(0x20, "Context Desc: Lower: 0x%08x'%08x  Upper: 0x%08x'%08x\n", Dword(*ContextDesc, 1),
                            Dword(*ContextDesc, 0), Dword(*ContextDesc, 3), Dword(*ContextDesc, 2));
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelSetupAdvDescTxOffload(VEK_ADAPTER_HANDLE Handle, UINT32, VEK_GENERIC_DESCRIPTOR *DataDesc,
                                         VEK_GENERIC_DESCRIPTOR *ContextDesc, BOOLEAN *ContextDescUsed) {
    // Cleared first, so each refusal below reports an unused context descriptor. It becomes TRUE
    // only once the context is about to be filled.
    if (ContextDescUsed != nullptr) *ContextDescUsed = FALSE;
    if (MacType(Handle) < BREL_MAC_M115) return VEK_NOT_IMPLEMENTED;
    const VEK_PACKET_CONTEXT_INFO &c = Handle->PacketContextInfo;
    const bool tso = Enabled(Handle, kTso);
    if (ContextDesc != nullptr && !AdvancedContextFits(c, tso)) return 1;
    if (DataDesc != nullptr) {
        // The IPv4 checksum counts here as well, unlike in the extended layout. The value 0x02
        // remains when none of the three is enabled, for example with SCTP checksums alone.
        OrDword(*DataDesc, 3, (Enabled(Handle, kTso | kTcpTxChecksum | kIpv4TxChecksum) ? 0x03 : 0x02) << 8);
        OrDword(*DataDesc, 2, 0x02000000);
        if (tso) {
            OrDword(*DataDesc, 2, 0x80000000);
            // The payload length starts at bit 14 of the word that already holds bits 8 and 9, so
            // a length of 1000 adds 0xFA0000 and leaves those two alone.
            OrDword(*DataDesc, 3, UINT32{c.PayLength} << 14);
        }
        VekMaskedDebugPrint(0x38, "\nDataDesc: LowPart: %08X, %08X\t HighPart: %08X, %08X\n", Dword(*DataDesc, 1),
                            Dword(*DataDesc, 0), Dword(*DataDesc, 3), Dword(*DataDesc, 2));
    }
    if (ContextDesc != nullptr) {
        if (ContextDescUsed != nullptr) *ContextDescUsed = TRUE;
        PutBit(*ContextDesc, 2, 10, c.IpPacketType == 1);
        // Bits 11 and 12 exclude each other: L4 type 1 sets the first, type 2 the second, and
        // other values clear both.
        PutBit(*ContextDesc, 2, 11, c.L4PacketType == 1);
        PutBit(*ContextDesc, 2, 12, c.L4PacketType == 2);
        OrDword(*ContextDesc, 2, 0x20200000);
        // MAC length 14 and IP header length 20 give 0x1C00 | 0x14 = 0x1C14. The mask loses
        // nothing, because AdvancedContextFits has already refused longer headers.
        OrDword(*ContextDesc, 0, UINT32{c.MacLength} << 9 | (c.IpHeaderLength & 0xFF));
        if (tso) {
            // Only the L4 header length goes in here, not the sum that the extended layout takes:
            // 1460 and 20 give 0x05B41400.
            OrDword(*ContextDesc, 3, c.Mss << 16 | UINT32{c.L4HeaderLength} << 8);
            if (c.SnapIndication == 1) OrDword(*ContextDesc, 2, 0x200);
        }
        VekMaskedDebugPrint(0x38, "\nContextDesc: LowPart: %08X, %08X\t HighPart: %08X, %08X\n",
                            Dword(*ContextDesc, 1), Dword(*ContextDesc, 0), Dword(*ContextDesc, 3),
                            Dword(*ContextDesc, 2));
    }
    return VEK_SUCCESS;
}

// The request bit sits in a different word depending on the type, and no context descriptor is
// involved. DataDesc must not be null, since it is used without a test.
VEK_STATUS _VekBrelSetupTimeSyncInDesc(VEK_ADAPTER_HANDLE Handle, UINT32, VEK_GENERIC_DESCRIPTOR *DataDesc) {
    const VEK_MAC_TYPE type = MacType(Handle);
    if (type >= BREL_MAC_M116) OrDword(*DataDesc, 2, 0x80000);
    else if (type == 52 || type == 31) OrDword(*DataDesc, 3, 0x10);
    else return VEK_NOT_IMPLEMENTED;
    VekMaskedDebugPrint(kDebugOffload, "Timesync Tx Desc - Lower: 0x%08x'%08x  Upper: 0x%08x'%08x\n",
                        Dword(*DataDesc, 1), Dword(*DataDesc, 0), Dword(*DataDesc, 3), Dword(*DataDesc, 2));
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelSetupMacSecInDesc(VEK_ADAPTER_HANDLE Handle, UINT32, VEK_GENERIC_DESCRIPTOR *DataDesc) {
    const VEK_MAC_TYPE type = MacType(Handle);
    // An exact match, where the time-stamp request accepts this type and those above it. Later
    // types therefore get "Not Implemented" here.
    if (type == BREL_MAC_M116) OrDword(*DataDesc, 2, 0x40000);
    else if ((type >= 52 && type <= 55) || type == 57) OrDword(*DataDesc, 2, 0x10000000);
    else return VEK_NOT_IMPLEMENTED;
    VekMaskedDebugPrint(kDebugOffload, "Tx Desc: ");
    _VekDebugPrintDescriptor(DataDesc, 2);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelSetupIpSecInDesc(VEK_ADAPTER_HANDLE Handle, UINT32, VEK_GENERIC_DESCRIPTOR *DataDesc,
                                    VEK_GENERIC_DESCRIPTOR *ContextDesc) {
    // Unlike the checksum paths, which fill whichever descriptor they are given, this request
    // needs both.
    if (DataDesc == nullptr || ContextDesc == nullptr) return 1;
    if (MacType(Handle) != BREL_MAC_M116) return VEK_NOT_IMPLEMENTED;
    const VEK_PACKET_CONTEXT_INFO &c = Handle->PacketContextInfo;
    // Passed false even when segmentation is on, because this function writes neither the segment
    // size nor the L4 header length.
    if (!AdvancedContextFits(c, false)) return 1;
    OrDword(*DataDesc, 3, 0x400);
    // The type bits and lengths are written again because the checksum step may have been skipped
    // for this packet. If it did run, it used the same packet context, so the OR adds the same
    // values and changes nothing.
    PutBit(*ContextDesc, 2, 10, c.IpPacketType == 1);
    PutBit(*ContextDesc, 2, 11, c.L4PacketType == 1);
    PutBit(*ContextDesc, 2, 12, c.L4PacketType == 2);
    OrDword(*ContextDesc, 2, 0x20200000);
    OrDword(*ContextDesc, 0, UINT32{c.MacLength} << 9 | (c.IpHeaderLength & 0xFF));
    VEK_IPSEC_SA_INFO sa;
    // Cleared beforehand so that ProtocolType has a defined value even if the lookup fills nothing
    // in. Zero then takes the last branch below.
    std::memset(&sa, 0, sizeof sa);
    // The lookup supplies two things: its return value goes into word 1, and the protocol it
    // leaves in sa decides bits 13 and 14 of word 2. It must therefore run before ProtocolType is
    // read.
    OrDword(*ContextDesc, 1, _VekGetCurrentIpSecSa(Handle, &sa));
    OrDword(*ContextDesc, 2, c.EspTrailerLength);
    UINT32 dword2 = Dword(*ContextDesc, 2);
    // Protocol 2 sets bits 13 and 14, protocol 1 sets 13 and clears 14, and anything else clears
    // both. The clearing matters because the descriptor may hold older bits: 0x6000 with protocol
    // 1 becomes 0x2000.
    if (sa.ProtocolType == 2) dword2 |= 0x6000;
    else if (sa.ProtocolType == 1) dword2 = (dword2 | 0x2000) & ~0x4000u;
    else dword2 &= ~0x6000u;
    SetDword(*ContextDesc, 2, dword2);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelSetupCmTagOffloadInDesc(VEK_ADAPTER_HANDLE Handle, UINT32, VEK_GENERIC_DESCRIPTOR *DataDesc,
                                           VEK_GENERIC_DESCRIPTOR *ContextDesc) {
    VEK_STATUS status = VEK_NOT_IMPLEMENTED;
    if (MacType(Handle) == BREL_MAC_M116) {
        OrDword(*DataDesc, 3, 0x80);
        VekMaskedDebugPrint(kDebugOffload, "Tx Desc: ");
        _VekDebugPrintDescriptor(DataDesc, 2);
        status = VEK_SUCCESS;
    }
    // Done for every type, so a context descriptor passed in is changed even when the answer is
    // "Not Implemented". The caller raises ContextDescUsed only on success.
    if (ContextDesc != nullptr) OrDword(*ContextDesc, 2, 0x20200000);
    return status;
}

// ---- Receive ------------------------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelCheckIpSecInRxDesc(VEK_ADAPTER_HANDLE Handle, UINT32, VEK_GENERIC_DESCRIPTOR **RxDesc,
                                      UINT32 *StatusFlags) {
    const VEK_GENERIC_DESCRIPTOR &d = **RxDesc;
    const UINT32 dword2 = Dword(d, 2);
    // Needs bit 17 of word 2 and at least one of bits 12 and 13 of word 0. On any miss StatusFlags
    // stays untouched. On a hit one result flag is added by OR, with bit 27 taking precedence over
    // bit 28, so bits from earlier checks survive.
    if (MacType(Handle) != BREL_MAC_M116 || !(dword2 & 0x20000) || (Dword(d, 0) & 0x3000) == 0) {
        return VEK_FEATURE_NOT_ENABLED_IN_HW;
    }
    *StatusFlags |= (dword2 & (1u << 27)) ? 0x20000 : (dword2 & (1u << 28)) ? 0x40000 : 0x10000;
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelCheckHalVexInRxDesc(VEK_ADAPTER_HANDLE Handle, UINT32, VEK_GENERIC_DESCRIPTOR **RxDesc,
                                       UINT32 *StatusFlags) {
    const VEK_GENERIC_DESCRIPTOR &d = **RxDesc;
    const VEK_MAC_TYPE type = MacType(Handle);
    VEK_STATUS status = VEK_FEATURE_NOT_ENABLED_IN_HW;
    const UINT32 dword2 = Dword(d, 2);
    // Reads the same bits of word 2 as the IPsec check but does not look at word 0. Its result
    // flags 0x1000, 0x2000 and 0x4000 do not overlap the IPsec ones, so one status word can hold
    // both results.
    if (type == BREL_MAC_M116) {
        if (!(dword2 & 0x20000)) return VEK_FEATURE_NOT_ENABLED_IN_HW;
        *StatusFlags |= (dword2 & (1u << 27)) ? 0x2000 : (dword2 & (1u << 28)) ? 0x4000 : 0x1000;
        status = VEK_SUCCESS;
    }
    const UINT32 dword0 = Dword(d, 0);
    // These types report in word 0: bit 24 says there is a result, bits 29 and 30 say which.
    // Neither gives 0x1000, bit 29 gives 0x2000 whether or not bit 30 is set, and bit 30 alone
    // gives 0x4000. For example, 0x61000000 yields 0x2000.
    if (((type >= 52 && type <= 55) || type == 57) && (dword0 & (1u << 24))) {
        if (!(dword0 & (3u << 29))) *StatusFlags |= 0x1000;
        else if (dword0 & (1u << 29)) *StatusFlags |= 0x2000;
        else *StatusFlags |= 0x4000;
        status = VEK_SUCCESS;
    }
    return status;
}

VEK_STATUS _VekBrelCheckRssInRxDesc(VEK_ADAPTER_HANDLE Handle, UINT32, VEK_GENERIC_DESCRIPTOR **RxDesc,
                                    UINT32 *StatusFlags) {
    const VEK_GENERIC_DESCRIPTOR &d = **RxDesc;
    // The low four bits name the hash type, and zero means there is no hash. The type moves to
    // bits 23 to 26 of StatusFlags, so type 1 appears there as 0x800000.
    const UINT32 rss_type = Dword(d, 0) & 0xF;
    if (MacType(Handle) < BREL_MAC_M120 || rss_type == 0) return VEK_FEATURE_NOT_ENABLED_IN_HW;
    *StatusFlags |= rss_type << 23;
    // Stored only when a hash was reported. After any other packet CurrentRssHash still holds the
    // previous value, so the returned status must be checked before it is used.
    Handle->RssInfo.CurrentRssHash = Dword(d, 1);
    return VEK_SUCCESS;
}

// ---- The offload switch ----------------------------------------------------------------------------------------------------------

namespace {

// Four independent switches share this register, so it is read, changed in one bit and written
// back. Writing the bit alone would turn the other checks off.
VEK_STATUS SetChecksumBit(VEK_ADAPTER_HANDLE Handle, UINT32 Bit, bool On) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, kRxcsum, &value);
    (void)VekWriteMacRegister32(Handle, kRxcsum, On ? value | Bit : value & ~Bit);
    return VEK_SUCCESS;
}

}  // namespace

// This and the following seven switches share one signature so that they can stand in the step
// table as function pointers.
VEK_STATUS _VekBrelEnableIpVer4RxChecksumOffloadMode(VEK_ADAPTER_HANDLE Handle) { return SetChecksumBit(Handle, 0x100, true); }
VEK_STATUS _VekBrelDisableIpVer4RxChecksumOffloadMode(VEK_ADAPTER_HANDLE Handle) { return SetChecksumBit(Handle, 0x100, false); }
// One register bit covers both TCP and UDP, which is why the step table lists the two offload bits
// in a single row.
VEK_STATUS _VekBrelEnableTcpUdpRxChecksumOffloadMode(VEK_ADAPTER_HANDLE Handle) { return SetChecksumBit(Handle, 0x200, true); }
VEK_STATUS _VekBrelDisableTcpUdpRxChecksumOffloadMode(VEK_ADAPTER_HANDLE Handle) { return SetChecksumBit(Handle, 0x200, false); }
VEK_STATUS _VekBrelEnableIpVer6RxChecksumOffloadMode(VEK_ADAPTER_HANDLE Handle) { return SetChecksumBit(Handle, 0x400, true); }
VEK_STATUS _VekBrelDisableIpVer6RxChecksumOffloadMode(VEK_ADAPTER_HANDLE Handle) { return SetChecksumBit(Handle, 0x400, false); }
VEK_STATUS _VekBrelEnableSctpRxChecksumOffloadMode(VEK_ADAPTER_HANDLE Handle) { return SetChecksumBit(Handle, 0x800, true); }
VEK_STATUS _VekBrelDisableSctpRxChecksumOffloadMode(VEK_ADAPTER_HANDLE Handle) { return SetChecksumBit(Handle, 0x800, false); }

// Segmentation has no matching function to turn it off, so its table row has an empty Disable, and
// both loops that turn things off or rewrite them must pass over it.
VEK_STATUS _VekBrelEnableTsoOffloadMode(VEK_ADAPTER_HANDLE Handle) {
    UINT32 tctl = 0;
    (void)VekReadMacRegister32(Handle, kTctl, &tctl);
    (void)VekWriteMacRegister32(Handle, kTctl, tctl | 0x8);
    return VEK_SUCCESS;
}

namespace {

// The security, time-stamp and steering features the switch turns on and off: the set-up functions of the
// features code. Those not part of this build answer "Not Implemented".
VEK_STATUS FeatureMacSec(VEK_ADAPTER_HANDLE Handle, bool On) {
    // These wrappers reduce set-up functions with different parameters to the one signature that
    // OffloadStep::Feature expects.
    return _VekBrelSetupMacSecOffload(Handle, FALSE, On ? TRUE : FALSE);
}
VEK_STATUS FeatureIpSec(VEK_ADAPTER_HANDLE Handle, bool On) {
    return _VekBrelSetupIpSecOffload(Handle, FALSE, On ? TRUE : FALSE);
}
VEK_STATUS FeatureTimeSync(VEK_ADAPTER_HANDLE Handle, bool On) {
    return _VekBrelSetupTimesyncOffload(Handle, FALSE, On ? TRUE : FALSE);  // queue 0
}
VEK_STATUS FeatureCmTag(VEK_ADAPTER_HANDLE Handle, bool On) { return _VekBrelSetupCmTagOffload(Handle, On ? TRUE : FALSE); }
VEK_STATUS FeatureRss(VEK_ADAPTER_HANDLE Handle, bool On) { return _VekBrelSetupRss(Handle, On ? TRUE : FALSE); }
VEK_STATUS FeatureTuple(VEK_ADAPTER_HANDLE Handle, bool On) { return _VekBrelSetupTupleFilters(Handle, On ? TRUE : FALSE); }

// One step of the switch: the offload bits, what turns them on and off. Steps run in this order.
struct OffloadStep {
    // A row may carry several bits. Any one of them triggers the row, and it still runs only once
    // per pass.
    UINT32 Bits;
    Switch Enable, Disable;                       // checksum and segmentation switches
    // Used whenever Enable is empty, so each row must fill one of the two; a row with neither
    // would call a null pointer.
    VEK_STATUS (*Feature)(VEK_ADAPTER_HANDLE, bool);  // or a feature set-up with TRUE / FALSE
    bool Logged;
};
// Offload bits without a row are ignored by the switch. The transmit checksum bits are such a
// case: they need no set-up here and are looked at for each packet when its descriptors are
// filled.
const OffloadStep kSteps[] = {
    {kTso, _VekBrelEnableTsoOffloadMode, nullptr, nullptr, false},
    {kTcpRxChecksum | kUdpRxChecksum, _VekBrelEnableTcpUdpRxChecksumOffloadMode,
     _VekBrelDisableTcpUdpRxChecksumOffloadMode, nullptr, false},
    {kIpv4RxChecksum, _VekBrelEnableIpVer4RxChecksumOffloadMode, _VekBrelDisableIpVer4RxChecksumOffloadMode, nullptr,
     false},
    {kIpv6RxChecksum, _VekBrelEnableIpVer6RxChecksumOffloadMode, _VekBrelDisableIpVer6RxChecksumOffloadMode, nullptr,
     false},
    {kSctpRxChecksum, _VekBrelEnableSctpRxChecksumOffloadMode, _VekBrelDisableSctpRxChecksumOffloadMode, nullptr, true},
    {kMacSec, nullptr, nullptr, FeatureMacSec, false},
    {kIpSec, nullptr, nullptr, FeatureIpSec, false},
    {kTimeSync, nullptr, nullptr, FeatureTimeSync, false},
    {kCmTag, nullptr, nullptr, FeatureCmTag, false},
    {kRss, nullptr, nullptr, FeatureRss, false},
    {kFiveTuple | kTuple, nullptr, nullptr, FeatureTuple, false},
};

}  // namespace

VEK_STATUS _VekBrelSetOffloadMode(VEK_ADAPTER_HANDLE Handle, VEK_OFFLOAD_CAPABILITIES EnableOffloadMode) {
    if (MacType(Handle) < 20) return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    const UINT32 current = VekGetOffloadMode(Handle), requested = EnableOffloadMode;
    // Only differences cause work. Going from segmentation with IPsec (0xA000) to segmentation
    // with MACsec (0x6000) gives on = 0x4000 and off = 0x8000, and segmentation is in neither.
    const UINT32 on = requested & ~current, off = current & ~requested;
    // Every step runs in order; the first failure is the answer, so that a later success cannot hide it.
    VEK_STATUS first_failure = VEK_SUCCESS;
    auto note = [&](VEK_STATUS Status) {
        if (Status != VEK_SUCCESS && first_failure == VEK_SUCCESS) first_failure = Status;
    };
    for (const OffloadStep &step : kSteps) {
        if (!(on & step.Bits)) continue;
        if (step.Logged) VekMaskedDebugPrint(kDebugOffload, "Checksum offload mode enabled\n");
        // IPsec cannot be turned on in a request that also contains MACsec. The refusal is noted
        // and the loop goes on, so the remaining steps still take effect although the call reports
        // an error.
        if (step.Bits == kIpSec && (requested & kMacSec)) {
            note(VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
            continue;
        }
        note(step.Enable != nullptr ? step.Enable(Handle) : step.Feature(Handle, true));
    }
    // Runs after everything new has been turned on, so old and new features overlap for a while.
    for (const OffloadStep &step : kSteps) {
        // The segmentation row has neither Disable nor Feature; without this test the call below
        // would go through a null pointer.
        if (!(off & step.Bits) || step.Bits == kTso) continue;
        if (step.Logged) VekMaskedDebugPrint(kDebugOffload, "Checksum offload mode enabled\n");
        note(step.Disable != nullptr ? step.Disable(Handle) : step.Feature(Handle, false));
    }
    return first_failure;
}

// The features (security, time stamps, congestion tags, steering) the reset takes out of the record: switched off
// while the record still says they are on, so that the record the reset leaves tells the truth.
void _VekBrelOffloadsBeforeReset(VEK_ADAPTER_HANDLE Handle) {
    if (MacType(Handle) < 20) return;
    UINT32 features = 0;
    // Collected from the table, so a new feature row is covered without a change here.
    for (const OffloadStep &step : kSteps) {
        if (step.Feature != nullptr) features |= step.Bits;
    }
    const UINT32 current = VekGetOffloadMode(Handle);
    // The request is the current mode minus the features, so nothing is turned on and only the
    // disable loop has work. With 0x8050 recorded, the request is 0x50 and IPsec (0x8000) is
    // turned off.
    if ((current & features) != 0) {
        (void)_VekBrelSetOffloadMode(Handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(current & ~features));
    }
}

// Every receive checksum switch written as the record has it: a part whose reset leaves the receive checksum control
// as it was would otherwise keep what the last offload clean-up wrote under a record that says the checks are on,
// and a later request for them would find nothing to switch on.
void _VekBrelOffloadsAfterReset(VEK_ADAPTER_HANDLE Handle) {
    if (MacType(Handle) < 20) return;
    const UINT32 record = VekGetOffloadMode(Handle);
    for (const OffloadStep &step : kSteps) {
        // Selects the four receive checksum rows: segmentation lacks Disable, and the feature rows
        // lack both. The write happens without comparing modes, since the register may differ from
        // the record.
        if (step.Enable == nullptr || step.Disable == nullptr) continue;
        (void)((record & step.Bits) != 0 ? step.Enable(Handle) : step.Disable(Handle));
    }
}

// ---- The packet context -------------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelUpdatePacketContextInfo(VEK_ADAPTER_HANDLE Handle, VEK_PACKET_CONTEXT_INFO *Info) {
    if (Info == nullptr) return 1;
    // A copy of the old context in which the fields that must not count as a change are
    // overwritten with the new values. The comparison below then sees only differences in the
    // other fields.
    VEK_PACKET_CONTEXT_INFO before = Handle->PacketContextInfo;
    before.PacketType = Info->PacketType;
    before.UpdatedContext = Info->UpdatedContext;
    // Above type 59 the payload length goes into the data descriptor, so a new length alone does
    // not call for a new context. The extended layout keeps it in the context descriptor, where
    // going from 1000 to 1200 must count as a change.
    if (MacType(Handle) > 59) before.PayLength = Info->PayLength;
    Handle->PacketContextInfo = *Info;
    // Must follow the assignment above, which would overwrite the flag. Without a difference the
    // caller's own UpdatedContext value stays. The comparison is bytewise and would include any
    // padding, so Info should be fully initialised.
    if (std::memcmp(&before, Info, sizeof before) != 0) Handle->PacketContextInfo.UpdatedContext = TRUE;
    return VEK_SUCCESS;
}
