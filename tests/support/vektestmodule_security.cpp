// The test module's loopback as an adapter with security, FCoE and traffic-class offloads. On transmit it writes
// the integrity value of each IPsec frame whose SPI names an installed association (with segmentation on it
// cuts AH frames into TCP segments first, each with its own value), appends the FC CRC and trailer to a frame
// sent with packet-context type 0x80, inserts the congestion-management tag and wraps frames in a MAC-security
// SecTAG with its integrity value. On receive it checks both kinds of integrity value into the receive flags,
// strips the SecTAG and steers frames by FCoE exchange id, EtherType filter and user priority. Integrity values
// are the module's own keyed CRC-32 chain (refcrc32.h), never the library's. Switches in TestModule::Security
// turn each behaviour off or wrong.
#include "vektestmodule_security.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "refcrc32.h"
#include "refsums.h"
#include "vekcodes.h"
#include "vektestmodule_bytes.h"

namespace vektest {
namespace {

using Bytes = std::vector<UINT8>;

constexpr UINT32 kTso = 0x2000, kMacSec = 0x4000, kIpSec = 0x8000, kCmTag = 0x80000;
constexpr UINT32 kRxMacSec = 0x1000, kRxIpSec = 0x10000;
constexpr UINT32 kFilterShift = 20;
constexpr UINT16 kFcoeContext = 0x80;
constexpr UINT16 kVlan = 0x8100, kIpv4 = 0x0800, kFcoe = 0x8906, kMacSecType = 0x88E5, kBcnType = 0x8886;
constexpr UINT8 kAh = 51, kEsp = 50;
constexpr size_t kIcv = 16;
constexpr size_t kSecTag = 8;  // EtherType, TCI/AN, short length, packet number
constexpr UINT8 kEndOfFrame = 0x42;
constexpr VEK_MAC_TYPE kFcoeSwitchMacType = 0x30003;

using Switches = TestModule::SecuritySwitches;

// The EtherType of a frame and where its payload starts (after one VLAN tag); 0 for a frame too short.
UINT32 EtherTypeOf(const Bytes &F, size_t *Payload) {
    if (F.size() < 14) return 0;
    if (Be16(F, 12) == kVlan) {
        if (F.size() < 18) return 0;
        *Payload = 18;
        return Be16(F, 16);
    }
    *Payload = 14;
    return Be16(F, 12);
}

// ---- Integrity values ------------------------------------------------------------------------------------------------

using Icv = std::array<UINT8, kIcv>;

// The module's integrity value of Data under a 128-bit key and a salt: a CRC-32 over key, salt and data, chained
// into four words.
Icv IntegrityValue(const UINT32 *Key, UINT32 Salt, const UINT8 *Data, size_t Length) {
    UINT8 seed[20];
    for (int w = 0; w < 4; ++w) {
        for (int b = 0; b < 4; ++b) seed[w * 4 + b] = static_cast<UINT8>(Key[w] >> (8 * b));
    }
    for (int b = 0; b < 4; ++b) seed[16 + b] = static_cast<UINT8>(Salt >> (8 * b));
    UINT32 word = refsums::Crc32(Data, Length, refsums::Crc32(seed, sizeof(seed)));
    Icv icv{};
    for (UINT32 i = 0; i < 4; ++i) {
        for (int b = 0; b < 4; ++b) icv[i * 4 + b] = static_cast<UINT8>(word >> (24 - 8 * b));
        const UINT8 bytes[4] = {static_cast<UINT8>(word), static_cast<UINT8>(word >> 8), static_cast<UINT8>(word >> 16),
                                static_cast<UINT8>(word >> 24)};
        word = refsums::Crc32(bytes, 4, word + i + 1);
    }
    return icv;
}

// The value over F[From, To) with the field at At counted as zero.
Icv ValueOver(const UINT32 *Key, UINT32 Salt, const Bytes &F, size_t From, size_t To, size_t At) {
    Bytes covered(F.begin() + static_cast<std::ptrdiff_t>(From), F.begin() + static_cast<std::ptrdiff_t>(To));
    std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(At - From), kIcv, 0);
    return IntegrityValue(Key, Salt, covered.data(), covered.size());
}

// ---- IPsec ------------------------------------------------------------------------------------------------------------

// One IPsec packet of a frame: where its IPv4 header, its security header, its integrity value and its TCP header
// are, and the association its SPI names.
struct IpSecPacket {
    size_t Ip = 0, IpHeader = 0, Security = 0, Icv = 0, Tcp = 0, End = 0;
    UINT8 Protocol = 0;
    const VEK_IPSEC_SA_INFO *Sa = nullptr;
};

const VEK_IPSEC_SA_INFO *AssociationOf(VEK_ADAPTER_HANDLE Handle, UINT32 Spi) {
    const VEK_IPSEC_INFO &info = Handle->IpSecInfo;
    if (info.SaInfo == nullptr) return nullptr;
    const UINT32 count = std::min<UINT32>(info.NoOfSaToInit, M(Handle).SaCount);
    for (UINT32 i = 0; i < count; ++i) {
        if (info.SaInfo[i].SpiValue == Spi) return &info.SaInfo[i];
    }
    return nullptr;
}

bool ParseIpSec(VEK_ADAPTER_HANDLE Handle, const Bytes &F, IpSecPacket *P) {
    size_t ip = 0;
    if (EtherTypeOf(F, &ip) != kIpv4 || ip + 20 > F.size() || (F[ip] >> 4) != 4) return false;
    const size_t header = (F[ip] & 0x0Fu) * 4u;
    const size_t end = ip + Be16(F, ip + 2);
    const UINT8 protocol = F[ip + 9];
    const size_t security = ip + header;
    if (header < 20 || end > F.size() || (protocol != kAh && protocol != kEsp)) return false;
    IpSecPacket p{ip, header, security, 0, 0, end, protocol, nullptr};
    if (protocol == kAh) {
        if (security + 12 > end) return false;
        const size_t length = (F[security + 1] + 2u) * 4u;
        if (length < 12 + kIcv || security + length > end) return false;
        p.Icv = security + length - kIcv;
        p.Tcp = security + length;
    } else {
        if (security + 16 + kIcv > end) return false;
        p.Icv = end - kIcv;
        p.Tcp = security + 16;
    }
    p.Sa = AssociationOf(Handle, Be32(F, security + (protocol == kAh ? 4 : 0)));
    if (p.Sa == nullptr) return false;
    *P = p;
    return true;
}

Icv IpSecValue(const Bytes &F, const IpSecPacket &P) {
    return ValueOver(P.Sa->Key, P.Sa->Salt, F, P.Security, P.End, P.Icv);
}

// The checksums a segment leaves with: the IPv4 header's and the TCP segment's.
void SegmentChecksums(Bytes &S, const IpSecPacket &P) {
    S[P.Ip + 10] = S[P.Ip + 11] = 0;
    PutBe16(S, P.Ip + 10, refsums::InternetChecksum(&S[P.Ip], P.IpHeader));
    const size_t tcp_bytes = S.size() - P.Tcp;
    PutBe16(S, P.Tcp + 16, refsums::TransportChecksum(&S[P.Ip + 12], &S[P.Ip + 16], 6, &S[P.Tcp], tcp_bytes, 16));
}

// Cuts an AH frame into MSS-sized TCP segments as the segmentation offload does: headers copied, IPv4 length and
// identification, the AH sequence number and the 64 bits after it, the TCP sequence number advanced per segment;
// SYN and PSH kept off the first segment and on the last; checksums and integrity value redone.
std::vector<Bytes> CutAh(const Bytes &F, const IpSecPacket &P, UINT32 Mss) {
    if (P.Tcp + 20 > F.size()) return {};
    const size_t tcp_length = (F[P.Tcp + 12] >> 4) * 4u;
    const size_t headers = P.Tcp + tcp_length;
    if (tcp_length < 20 || headers >= F.size()) return {};
    const size_t payload = F.size() - headers;
    const size_t count = (payload + Mss - 1) / Mss;
    const UINT8 original = F[P.Tcp + 13] & 0x0A;
    std::vector<Bytes> segments;
    for (size_t k = 0; k < count; ++k) {
        const size_t share = std::min<size_t>(Mss, payload - k * Mss);
        Bytes s(F.begin(), F.begin() + static_cast<std::ptrdiff_t>(headers));
        s.insert(s.end(), F.begin() + static_cast<std::ptrdiff_t>(headers + k * Mss),
                 F.begin() + static_cast<std::ptrdiff_t>(headers + k * Mss + share));
        const auto step = static_cast<UINT32>(k);
        PutBe32(s, P.Tcp + 4, Be32(F, P.Tcp + 4) + step * Mss);
        if (k == 0) s[P.Tcp + 13] = static_cast<UINT8>(s[P.Tcp + 13] & ~0x0A);
        if (k + 1 == count) s[P.Tcp + 13] = static_cast<UINT8>(s[P.Tcp + 13] | original);
        PutBe16(s, P.Ip + 2, static_cast<UINT32>(s.size() - P.Ip));
        PutBe16(s, P.Ip + 4, Be16(F, P.Ip + 4) + step);
        PutBe32(s, P.Security + 8, Be32(F, P.Security + 8) + step);
        UINT64 iv = static_cast<UINT64>(Be32(F, P.Security + 12)) << 32 | Be32(F, P.Security + 16);
        iv += step;
        PutBe32(s, P.Security + 12, static_cast<UINT32>(iv >> 32));
        PutBe32(s, P.Security + 16, static_cast<UINT32>(iv));
        SegmentChecksums(s, P);
        IpSecPacket piece = P;
        piece.End = s.size();
        const Icv icv = IpSecValue(s, piece);
        std::copy(icv.begin(), icv.end(), s.begin() + static_cast<std::ptrdiff_t>(P.Icv));
        segments.push_back(std::move(s));
    }
    return segments;
}

// The frames an IPsec frame leaves as; empty when it is none of the module's to protect.
std::vector<Bytes> ProtectIpSec(VEK_ADAPTER_HANDLE Handle, const Bytes &F) {
    TestModule &m = M(Handle);
    IpSecPacket p;
    if ((OffloadSet(Handle) & kIpSec) == 0 || Handle->IpSecInfo.EnableTxIpSec != TRUE || !ParseIpSec(Handle, F, &p)) {
        return {};
    }
    const bool segmentation = (OffloadSet(Handle) & kTso) != 0;
    if (segmentation && p.Protocol == kAh && Handle->TsoInfo.Mss != 0) {
        std::vector<Bytes> segments = CutAh(F, p, Handle->TsoInfo.Mss);
        m.Security.IntegrityValues += segments.size();
        if (!segments.empty()) return segments;
    }
    // Segmentation leaves ESP frames without the trailer that holds their value.
    if (segmentation && p.Protocol == kEsp) return {};
    Bytes out = F;
    const Icv icv = IpSecValue(out, p);
    std::copy(icv.begin(), icv.end(), out.begin() + static_cast<std::ptrdiff_t>(p.Icv));
    ++m.Security.IntegrityValues;
    return {out};
}

// ---- MAC security -----------------------------------------------------------------------------------------------------

const UINT32 *MacSecKey(VEK_ADAPTER_HANDLE Handle) { return Handle->MacSecInfo.TxKey0; }

void ProtectMacSec(VEK_ADAPTER_HANDLE Handle, Bytes &F) {
    if (F.size() < 14) return;
    const UINT32 number = ++Handle->MacSecInfo.TxSaPn0;
    const UINT8 tag[kSecTag] = {0x88, 0xE5, 0x0C, 0x00, static_cast<UINT8>(number >> 24), static_cast<UINT8>(number >> 16),
                                static_cast<UINT8>(number >> 8), static_cast<UINT8>(number)};
    F.insert(F.begin() + 12, tag, tag + kSecTag);
    const Icv icv = IntegrityValue(MacSecKey(Handle), 0, F.data(), F.size());
    F.insert(F.end(), icv.begin(), icv.end());
}

// Checks and strips the SecTAG of a received frame; true when its value checked.
bool UnwrapMacSec(VEK_ADAPTER_HANDLE Handle, Bytes &F) {
    if (F.size() < 12 + kSecTag + 2 + kIcv || Be16(F, 12) != kMacSecType) return false;
    const size_t body = F.size() - kIcv;
    const Icv icv = IntegrityValue(MacSecKey(Handle), 0, F.data(), body);
    if (!std::equal(icv.begin(), icv.end(), F.begin() + static_cast<std::ptrdiff_t>(body))) return false;
    F.resize(body);
    F.erase(F.begin() + 12, F.begin() + 12 + kSecTag);
    return true;
}

// ---- FCoE --------------------------------------------------------------------------------------------------------------

// Where the Fibre Channel frame of an FCoE frame starts (after the 14-byte FCoE header); 0 for none.
size_t FcFrameOf(const Bytes &F) {
    size_t payload = 0;
    if (EtherTypeOf(F, &payload) != kFcoe || payload + 14 + 24 > F.size()) return 0;
    return payload + 14;
}

void AppendFcTrailer(Bytes &F, size_t Fc) {
    const UINT32 crc = refsums::Crc32(&F[Fc], F.size() - Fc);
    for (int b = 0; b < 4; ++b) F.push_back(static_cast<UINT8>(crc >> (8 * b)));
    const UINT8 trailer[4] = {kEndOfFrame, 0, 0, 0};
    F.insert(F.end(), trailer, trailer + 4);
}

bool LegacyFcoe(VEK_ADAPTER_HANDLE Handle) {
    const int legacy = M(Handle).Security.FcoeLegacy;
    return legacy < 0 ? Handle->VekMacType < kFcoeSwitchMacType : legacy != 0;
}

// ---- The congestion-management tag ---------------------------------------------------------------------------------------

void InsertCmTag(Bytes &F, UINT32 Queue) {
    const size_t at = F.size() >= 16 && Be16(F, 12) == kVlan ? 16 : 12;
    if (F.size() < at) return;
    const UINT8 tag[4] = {static_cast<UINT8>(kBcnType >> 8), static_cast<UINT8>(kBcnType), 0x00,
                          static_cast<UINT8>(~Queue)};
    F.insert(F.begin() + static_cast<std::ptrdiff_t>(at), tag, tag + 4);
}

// ---- Steering ----------------------------------------------------------------------------------------------------------

std::deque<TestModule::LoopbackFrame> &RxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    std::vector<std::deque<TestModule::LoopbackFrame>> &rx = FunctionOf(Handle).Rx;
    const UINT32 count = std::max<UINT32>(M(Handle).RxQueues, 1);
    if (rx.size() < count) rx.resize(count);
    return rx[Queue < count ? Queue : 0];
}

// The queue an FCoE frame's exchange id names; -1 when redirection does not apply.
int FcoeQueue(VEK_ADAPTER_HANDLE Handle, const Bytes &F) {
    const Switches &s = M(Handle).Security;
    const size_t fc = FcFrameOf(F);
    if (!s.FcoeFiltering || fc == 0) return -1;
    const bool responder = (F[fc + 9] & 0x80) != 0;  // F_CTL exchange context
    const UINT32 exchange = !responder && LegacyFcoe(Handle) ? Be16(F, fc + 18) : Be16(F, fc + 16);
    UINT32 queue = exchange & 0x7;
    if (s.WrongFcoeQueue) queue = (queue + 1) & 0x7;
    return static_cast<int>(queue);
}

// The queue of the EtherType filter that takes the frame (its number into the receive status); -1 for none.
int FilterQueue(VEK_ADAPTER_HANDLE Handle, TestModule::LoopbackFrame &Frame) {
    const Switches &s = M(Handle).Security;
    size_t payload = 0;
    const UINT32 type = EtherTypeOf(Frame.Bytes, &payload);
    if (s.EtherTypeFilterIgnored || type == 0) return -1;
    for (UINT32 number = 0; number < s.EtherTypeFilters.size(); ++number) {
        const Switches::EtherTypeFilter &filter = s.EtherTypeFilters[number];
        if (!filter.Enabled || filter.EtherType != type) continue;
        const UINT32 reported = s.WrongEtherTypeFilter ? (number + 1) & 0x7 : number;
        Frame.Status |= reported << kFilterShift | s.FilterExtraFlags;
        return filter.Queue;
    }
    return -1;
}

// The first queue of the traffic class of a tagged frame's priority while the arbiter is on; -1 otherwise.
int PriorityQueue(VEK_ADAPTER_HANDLE Handle, const Bytes &F) {
    const Switches &s = M(Handle).Security;
    if (!s.ArbiterEnabled || F.size() < 18 || Be16(F, 12) != kVlan || s.ArbiterPriorities == 0) return -1;
    UINT32 priority = Be16(F, 14) >> 13;
    if (s.WrongPriority) priority = (priority + 1) % s.ArbiterPriorities;
    return static_cast<int>(priority * s.ArbiterPriorities);
}

// ---- Slots ---------------------------------------------------------------------------------------------------------

template <typename... A>
bool Enter(VEK_ADAPTER_HANDLE Handle, UINT32 Slot, A... Args) {
    TestModule &m = M(Handle);
    ++m.Calls[Slot];
    m.LastArgs[Slot] = {static_cast<UINT64>(Args)...};
    return m.FailSlot == Slot;
}

VEK_STATUS SetArbiter(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable, UINT32 *Priorities) {
    if (Enter(Handle, 220, Enable)) return M(Handle).FailStatus;
    Switches &s = M(Handle).Security;
    s.ArbiterEnabled = Enable == TRUE;
    if (Priorities != nullptr) *Priorities = s.ArbiterPriorities;
    return VEK_SUCCESS;
}
UINT32 UsedAssociations(VEK_ADAPTER_HANDLE Handle) {
    Enter(Handle, 226);
    return Handle->IpSecInfo.SaInfo != nullptr ? std::min<UINT32>(Handle->IpSecInfo.NoOfSaToInit, M(Handle).SaCount) : 0;
}
VEK_STATUS SetLineLoopback(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (Enter(Handle, 234, Enable)) return M(Handle).FailStatus;
    Switches &s = M(Handle).Security;
    s.LineLoopback = Enable == TRUE;
    if (s.LineLoopback) ++s.LineLoopbackOn;
    return VEK_SUCCESS;
}
VEK_STATUS EnableEtherTypeFilter(VEK_ADAPTER_HANDLE Handle, UINT8 Queue, UINT8 Number, UINT16 Type, BOOLEAN Enable) {
    if (Enter(Handle, 235, Queue, Number, Type, Enable)) return M(Handle).FailStatus;
    Switches &s = M(Handle).Security;
    if (Number >= s.EtherTypeFilters.size() || Queue >= std::max<UINT32>(M(Handle).RxQueues, 1)) {
        return VEK_INVALID_PARAMETER;
    }
    s.EtherTypeFilters[Number] = {Enable == TRUE, Queue, Type};
    return VEK_SUCCESS;
}
VEK_STATUS EnableFcoeFiltering(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (Enter(Handle, 254, Enable)) return M(Handle).FailStatus;
    M(Handle).Security.FcoeFiltering = Enable == TRUE;
    return VEK_SUCCESS;
}
VEK_STATUS SetLegacyFcoe(VEK_ADAPTER_HANDLE Handle, BOOLEAN Legacy) {
    if (Enter(Handle, 255, Legacy)) return M(Handle).FailStatus;
    M(Handle).Security.FcoeLegacy = Legacy == TRUE ? 1 : 0;
    return VEK_SUCCESS;
}

}  // namespace

void AttachSecurity(VEK_ADAPTER_STRUCTURE *Adapter) {
    TestModule &m = M(Adapter);
    VEK_NDI_FUNCTION_TABLE &table = Adapter->NdiFunctions;
    table.VekFuncSetHwDceArbiterConfiguration = SetArbiter;
    table.VekFuncGetUsedSaCount = UsedAssociations;
    table.VekFuncSetLineLoopback = m.Security.NoLineLoopback ? nullptr : SetLineLoopback;
    table.VekFuncEnableEth2FilterRx = EnableEtherTypeFilter;
    table.VekFuncEnableRxFcoeFiltering = EnableFcoeFiltering;
    table.VekFuncSetLegacyRxFcoeFiltering = SetLegacyFcoe;
}

bool SecurityCarry(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, const std::vector<UINT8> &Frame,
                   std::vector<std::vector<UINT8>> *Pieces) {
    TestModule &m = M(Handle);
    Switches &s = m.Security;
    const UINT32 set = OffloadSet(Handle);
    std::vector<Bytes> pieces = ProtectIpSec(Handle, Frame);
    bool changed = !pieces.empty();
    if (pieces.empty()) pieces.push_back(Frame);
    // The packet-context type names the next frame only.
    if (Handle->PacketContextInfo.PacketType == kFcoeContext) {
        Handle->PacketContextInfo.PacketType = 0;
        const size_t fc = FcFrameOf(pieces.front());
        if (fc != 0 && !s.NoFcCrc) {
            AppendFcTrailer(pieces.front(), fc);
            ++s.FcCrcs;
            changed = true;
        }
    }
    for (Bytes &piece : pieces) {
        if ((set & kCmTag) != 0 && !s.NoCmTag) {
            InsertCmTag(piece, Queue);
            ++s.CmTags;
            changed = true;
        }
        if ((set & kMacSec) != 0) {
            ProtectMacSec(Handle, piece);
            changed = true;
        }
    }
    if (changed && Pieces != nullptr) *Pieces = std::move(pieces);
    return changed;
}

bool SecurityDeliver(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, TestModule::LoopbackFrame &Frame) {
    Switches &s = M(Handle).Security;
    const UINT32 set = OffloadSet(Handle);
    Bytes &f = Frame.Bytes;
    bool protected_frame = false;
    if ((set & kMacSec) != 0 && UnwrapMacSec(Handle, f)) {
        protected_frame = true;
        if (!s.NoMacSecFlag) Frame.Status |= kRxMacSec;
    }
    IpSecPacket p;
    if ((set & kIpSec) != 0 && Handle->IpSecInfo.EnableRxIpSec == TRUE && ParseIpSec(Handle, f, &p)) {
        const Icv icv = IpSecValue(f, p);
        if (std::equal(icv.begin(), icv.end(), f.begin() + static_cast<std::ptrdiff_t>(p.Icv))) {
            protected_frame = true;
            if (!s.NoIpSecFlag) Frame.Status |= kRxIpSec;
        }
    }
    if (protected_frame) {
        if (s.ProtectedReceived++ == s.CorruptPayloadAt && f.size() > kIcv) f[f.size() - kIcv - 1] ^= 0xFF;
        if (s.TruncateProtectedTo != 0 && f.size() > s.TruncateProtectedTo) f.resize(s.TruncateProtectedTo);
    }

    int queue = FcoeQueue(Handle, f);
    const int filtered = FilterQueue(Handle, Frame);
    if (filtered >= 0) queue = filtered;
    const int priority = PriorityQueue(Handle, f);
    if (priority >= 0) queue = priority;
    if (queue < 0 || static_cast<UINT32>(queue) == Queue) return false;
    RxQueue(Handle, static_cast<UINT32>(queue)).push_back(std::move(Frame));
    return true;
}

}  // namespace vektest
