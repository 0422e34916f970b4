// Frames as they arrive (network byte order): layer-2, layer-3 and layer-4 offsets, the payload offset and
// the key of the header types found; the MAC control frames of the flow-control tests; blast-file frames,
// command frames and destination addresses.
//
// Every offset read from a frame is checked against the frame length (TOSK_MAX_PACKET_SIZE where a function
// is given none): an offset past the frame is never returned.
#include <algorithm>
#include <cstring>

#include "toskpacket.h"

namespace {

// Bound for the entry points that are given no frame length. Their callers must pass a buffer
// readable up to this size, since the checks cannot know where the frame itself ends.
constexpr UINT32 kLimit = TOSK_MAX_PACKET_SIZE;
constexpr UINT8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr char kCommandMarker[] = "TOSK COMMAND";
constexpr UINT32 kNfsPort = 2049;

UINT32 Be16(const UINT8 *p) { return static_cast<UINT32>(p[0]) << 8 | p[1]; }
UINT32 Be32(const UINT8 *p) { return Be16(p) << 16 | Be16(p + 2); }
// Value is a copy and both bytes are worked out before the field is written, so a field may be its
// own source. 0x8808 is stored as 88 08.
void PutBe16(UINT16 &Field, UINT32 Value) {
    const UINT8 bytes[2] = {static_cast<UINT8>(Value >> 8), static_cast<UINT8>(Value)};
    std::memcpy(&Field, bytes, 2);
}

// Codes pile up in the order they are found, one byte each: 0x02, 0x04 and 0x06 give 0x020406.
// Eight fit, and a ninth pushes out the oldest. The caller must set the starting value.
void AppendCode(UINT64 *Key, UINT32 Code) {
    if (Key != nullptr) *Key = *Key << 8 | (Code & 0xFF);
}

// Hop-by-hop options, routing, fragment and destination options. The walk relies on their shared
// layout, next header in byte 0 and length in byte 1; the fragment header's reserved zero there
// yields its fixed 8 bytes.
bool IsIpv6Extension(UINT32 Value) { return Value == 0 || Value == 43 || Value == 44 || Value == 60; }

// The layer-4 walk from Offset with the next-protocol Value: nested IPv4 and IPv6 headers and IPv6
// extension headers are stepped over; never past Limit.
UINT32 WalkLayer4(const UINT8 *Frame, UINT32 Offset, UINT32 Value, bool AfterIpv6, UINT32 Limit, UINT32 *Code,
                  UINT64 *Key) {
    // Each round that continues moves on by at least 8 bytes, and 32 rounds cap a long chain of
    // nested headers. Leaving by break writes neither Code nor Key.
    for (UINT32 steps = 0; steps < 32 && Offset < Limit; ++steps) {
        if (AfterIpv6 && IsIpv6Extension(Value)) {
            if (Offset + 2 > Limit) break;
            Value = Frame[Offset];
            // The length byte counts 8-byte units beyond the first, so 0 means 8 bytes and 2 means
            // 24. Value is taken first because it sits at the old Offset.
            Offset += 8u * (Frame[Offset + 1] + 1u);
            continue;
        }
        if (Value == 4) {
            // A length nibble below 5 would claim less than the shortest IPv4 header of 20 bytes,
            // so the walk ends there.
            if (Offset + 20 > Limit || (Frame[Offset] & 0x0F) < 5) break;
            Value = Frame[Offset + 9];
            Offset += 4u * (Frame[Offset] & 0x0F);
            AfterIpv6 = false;
            continue;
        }
        if (Value == 41) {
            if (Offset + 40 > Limit) break;
            Value = Frame[Offset + 6];
            Offset += 40;
            AfterIpv6 = true;
            continue;
        }
        UINT32 code = 0xFFFFFFFF;
        switch (Value) {
            case 6: code = TOSK_HEADER_TCP; break;
            case 17: code = TOSK_HEADER_UDP; break;
            case 132: code = TOSK_HEADER_SCTP; break;
            // Protocols 50 and 51 take a fixed step, 16 or 36 bytes, and report TCP without a look
            // at what follows. The step may pass Limit, which the clamp at the return corrects.
            case 50:
                Offset += 16;
                code = TOSK_HEADER_TCP;
                break;
            case 51:
                Offset += 36;
                code = TOSK_HEADER_TCP;
                break;
            case 59:
            case 253:
            case 254:
                if (Code != nullptr) *Code = 0;
                return std::min(Offset, Limit);
            // An unknown protocol returns its own start but writes no Code, so a caller that tests
            // Code has to preset it.
            default: return std::min(Offset, Limit);
        }
        if (Code != nullptr) *Code = code;
        AppendCode(Key, code);
        return std::min(Offset, Limit);
    }
    return std::min(Offset, Limit);
}

// The caller must know that the frame is IPv4; the version is not looked at here. In an untagged
// Ethernet II frame with length nibble 5 the walk starts at 14 + 20 = 34.
UINT32 Layer4Ipv4(const UINT8 *Frame, UINT32 Limit, UINT32 *Code, UINT64 *Key) {
    UINT32 layer2 = 0;
    const UINT32 layer3 = _ToskGetL3HeaderOffsetInNwByteOrderedPacket(Frame, &layer2);
    if (layer3 + 20 > Limit) return std::min(layer3, Limit);
    return WalkLayer4(Frame, layer3 + 4u * (Frame[layer3] & 0x0F), Frame[layer3 + 9], false, Limit, Code, Key);
}

UINT32 Layer4Ipv6(const UINT8 *Frame, UINT32 Limit, UINT32 *Code, UINT64 *Key) {
    UINT32 layer2 = 0;
    const UINT32 layer3 = _ToskGetL3HeaderOffsetInNwByteOrderedPacket(Frame, &layer2);
    if (layer3 + 40 > Limit) return std::min(layer3, Limit);
    return WalkLayer4(Frame, layer3 + 40, Frame[layer3 + 6], true, Limit, Code, Key);
}

// The NFSv4 end marker within Limit bytes of frame: Offset unchanged when the header is not NFSv4 or would end
// past the frame.
UINT32 NfsEnd(const UINT8 *Frame, UINT32 Offset, UINT32 Layer4Code, UINT32 *NfsCode, UINT32 Limit) {
    UINT32 rpc = 0;
    if (Layer4Code == TOSK_HEADER_TCP) {
        rpc = Offset + 4;  // after the record mark
    } else if (Layer4Code == TOSK_HEADER_UDP) {
        rpc = Offset;
    } else {
        return Offset;
    }
    if (rpc + 24 > Limit) return Offset;
    // 64 bits wide because lengths from the frame are added to it: one near 0xFFFFFFFF would wrap
    // a 32-bit sum to a small value that passes the check against Limit.
    UINT64 end = 0;
    UINT32 code = 0;
    switch (Be32(Frame + rpc + 4)) {
        case 1:
            code = TOSK_HEADER_NFSV4_READ_RESPONSE;
            end = static_cast<UINT64>(rpc) + 32 + Be32(Frame + rpc + 12);
            break;
        case 2: {
            code = TOSK_HEADER_NFSV4_WRITE_REQUEST;
            const UINT64 opaque = Be32(Frame + rpc + 20);
            // The count follows a field of variable length, so its place is checked before it is
            // read. With rpc 58, opaque 16 and count 8 it lies at 98, and the end is 58 + 52 + 16
            // + 8 = 134.
            const UINT64 count_at = rpc + 24 + opaque;
            if (count_at + 4 > Limit) return Offset;
            end = rpc + 52 + opaque + Be32(Frame + count_at);
            break;
        }
        default: return Offset;
    }
    if (end > Limit) return Offset;
    if (NfsCode != nullptr) *NfsCode = code;
    return static_cast<UINT32>(end);
}

}  // namespace

// ---- Offsets -----------------------------------------------------------------------------------------------------

UINT32 _ToskGetL3HeaderOffsetInNwByteOrderedPacket(const UINT8 *Frame, UINT32 *Layer2Code) {
    if (Frame == nullptr) return 0;
    // Starting values for a tagged frame, 14 bytes plus a 4-byte tag. A type that no branch below
    // picks out keeps them.
    UINT32 code = TOSK_RX_L2_VLAN;
    UINT32 offset = 18;
    const UINT32 type = Be16(Frame + 12);
    // Up to 1500 this field is an 802.3 length, not a type. The LLC bytes AA AA 03 announce SNAP,
    // whose 8 bytes move the offset from 14 to 22.
    if (type <= 1500) {
        const bool snap = Frame[14] == 0xAA && Frame[15] == 0xAA && Frame[16] == 0x03;
        code = snap ? TOSK_RX_L2_SNAP : TOSK_RX_L2_8023;
        offset = snap ? 22 : 14;
    } else if (type == 0x0800 || type == 0x86DD) {
        code = TOSK_RX_L2_ETH_II;
        offset = 14;
    } else if (type == 0x8887) {
        code = TOSK_RX_L2_DIAGNOSTIC;
        offset = 48;
    } else if (type == 0x88F7) {
        code = TOSK_RX_L2_PTP;
        offset = 48;
    } else {
        // In a tagged frame the inner type follows the tag at byte 16. The PTP and SNAP offsets
        // are the untagged ones plus 4: 48 becomes 52 and 22 becomes 26.
        const UINT32 inner = Be16(Frame + 16);
        if (inner == 0x88F7) {
            code = TOSK_RX_L2_VLAN_PTP;
            offset = 52;
        } else if (inner == 0x8906) {
            code = TOSK_RX_L2_VLAN_FCOE;
            offset = 64;
        } else if (inner <= 1500 && Frame[18] == 0xAA) {
            code = TOSK_RX_L2_VLAN_SNAP;
            offset = 26;
        }
    }
    if (Layer2Code != nullptr) *Layer2Code = code;
    return offset;
}

// The layer-3 lookup runs for its code alone and its offset is dropped. A null frame gives offset
// 0 and code 0.
UINT32 _ToskGetL2HeaderOffsetInNwByteOrderedPacket(const UINT8 *Frame, UINT32 *Layer2Code) {
    UINT32 code = 0;
    _ToskGetL3HeaderOffsetInNwByteOrderedPacket(Frame, &code);
    if (Layer2Code != nullptr) *Layer2Code = code;
    switch (code) {
        case TOSK_RX_L2_PTP: return 14;
        case TOSK_RX_L2_VLAN_PTP: return 18;
        case TOSK_RX_L2_VLAN:
        case TOSK_RX_L2_VLAN_SNAP: return 4;
        default: return 0;
    }
}

BOOLEAN _ToskIsLayer3HeaderPresentInNwByteOrderedPacket(UINT8 *Frame, UINT16 *Layer3Offset, UINT16 *Layer4Protocol,
                                                        UINT16 *EndOfLayer3, UINT16 *Layer3Length,
                                                        UINT32 *Layer2Code, UINT32 *Layer3Code) {
    if (Frame == nullptr) return FALSE;
    UINT32 layer2 = 0;
    const UINT32 layer3 = _ToskGetL3HeaderOffsetInNwByteOrderedPacket(Frame, &layer2);
    const UINT32 version = Frame[layer3] >> 4;
    UINT32 length = 0;
    UINT32 protocol = 0;
    UINT32 code = 0;
    if (version == 6) {
        UINT8 next = 0;
        length = _ToskGetIpv6HdrLengthWithExtensionsFromPacket(Frame, layer3, &next);
        protocol = next;
        code = TOSK_HEADER_IPV6;
    } else if (version == 4) {
        length = 4u * (Frame[layer3] & 0x0F);
        protocol = Frame[layer3 + 9];
        code = TOSK_HEADER_IPV4;
    }
    // The version nibble alone is weak evidence: an 802.3 payload that begins with 0x45 would pass
    // for IPv4. These kinds are ruled out whatever the nibble says.
    const bool foreign = layer2 == TOSK_RX_L2_8023 || layer2 == TOSK_RX_L2_DIAGNOSTIC ||
                         layer2 == TOSK_RX_L2_VLAN_FCOE || Be16(Frame + 12) == 0x8888;
    const bool present = code != 0 && !foreign;
    // Written even when no layer-3 header is present, because the payload lookup returns it as the
    // data offset in that case.
    if (Layer3Offset != nullptr) *Layer3Offset = static_cast<UINT16>(layer3);
    if (Layer4Protocol != nullptr) *Layer4Protocol = static_cast<UINT16>(present ? protocol : 0);
    if (Layer3Length != nullptr) *Layer3Length = static_cast<UINT16>(present ? length : 0);
    // IPv4 adds its header length, for example 14 + 20 = 34. For IPv6 this is the start of the
    // header, and the length is in Layer3Length.
    if (EndOfLayer3 != nullptr) *EndOfLayer3 = static_cast<UINT16>(layer3 + (present && code == TOSK_HEADER_IPV4 ? length : 0));
    if (Layer2Code != nullptr) *Layer2Code = layer2;
    if (Layer3Code != nullptr) *Layer3Code = present ? code : 0;
    return present ? TRUE : FALSE;
}

UINT32 _ToskGetL4HeaderOffsetIpV4InNwByteOrderedPacket(const UINT8 *Frame, UINT32 *Layer4Code, UINT64 *Key) {
    return Frame != nullptr ? Layer4Ipv4(Frame, kLimit, Layer4Code, Key) : 0;
}

UINT32 _ToskGetL4HeaderOffsetIpV6InNwByteOrderedPacket(const UINT8 *Frame, UINT32 *Layer4Code, UINT64 *Key) {
    return Frame != nullptr ? Layer4Ipv6(Frame, kLimit, Layer4Code, Key) : 0;
}

// Returns a length, not an offset. Chunks of 16 and 17 bytes give 12 + 16 + 20 = 48. A chunk may
// claim more than the frame holds, so the caller must clamp the sum.
UINT32 _ToskGetSctpHdrLenWithChunksFromPacket(const UINT8 *Frame, UINT32 FrameLength, UINT32 SctpOffset) {
    UINT32 total = 12;
    if (Frame == nullptr) return total;
    UINT32 position = SctpOffset + 12;
    while (position + 4 <= FrameLength) {
        const UINT32 type = Frame[position];
        if (type >= 16 && type <= 253) break;
        const UINT32 length = Be16(Frame + position + 2);
        // A chunk shorter than its own header cannot be stepped over: the walk ends there.
        if (length < 4) break;
        // The length field leaves out the padding to a multiple of 4, so 17 advances by 20.
        const UINT32 rounded = (length + 3) & ~3u;
        total += rounded;
        position += rounded;
        if (position >= FrameLength || FrameLength - position <= 4) break;
    }
    return total;
}

UINT32 _ToskMarkEndOfNfsHeaderInNwByteOrderedPacket(const UINT8 *Frame, UINT32 Offset, UINT32 *Layer4Code,
                                                    UINT32 *NfsCode) {
    if (Frame == nullptr || Layer4Code == nullptr) return Offset;
    return NfsEnd(Frame, Offset, *Layer4Code, NfsCode, kLimit);
}

// Goes down the layers, moving the offset and adding a code to Key for each header it recognises.
// An untagged IPv4 frame with TCP and no options goes 14, 34, 54.
UINT32 _ToskFindDataOffsetInNwByteOrderedPacket(UINT8 *Frame, UINT32 FrameLength, UINT64 *Key) {
    if (Frame == nullptr) return 0;
    const UINT32 limit = std::min(FrameLength, kLimit);
    UINT16 layer3 = 0, protocol = 0, end = 0, length = 0;
    UINT32 layer2 = 0, layer3_code = 0;
    const BOOLEAN ip = _ToskIsLayer3HeaderPresentInNwByteOrderedPacket(Frame, &layer3, &protocol, &end, &length,
                                                                       &layer2, &layer3_code);
    if (Key != nullptr) *Key = layer2;
    if (ip != TRUE) return std::min<UINT32>(layer3, limit);
    AppendCode(Key, layer3_code);
    if (protocol == 253 || protocol == 254) return std::min<UINT32>(end, limit);
    // Preset because the walk leaves it alone for an unknown protocol or a cut-off header; 0 then
    // skips the steps below.
    UINT32 code = 0;
    UINT32 offset = layer3_code == TOSK_HEADER_IPV4 ? Layer4Ipv4(Frame, limit, &code, Key)
                                                    : Layer4Ipv6(Frame, limit, &code, Key);
    const UINT32 layer4 = offset;
    if (code == TOSK_HEADER_UDP) {
        offset += 8;
    } else if (code == TOSK_HEADER_TCP && offset + 13 <= limit) {
        // The upper nibble of byte 12 counts 4-byte words, so 5 gives 20 bytes and 8 gives 32.
        offset += 4u * (Frame[offset + 12] >> 4);
    } else if (code == TOSK_HEADER_SCTP) {
        offset += _ToskGetSctpHdrLenWithChunksFromPacket(Frame, limit, offset);
    }
    // The ports are read at layer4, since offset has already moved past the header. Source or
    // destination may match, as requests and replies carry the port on opposite sides.
    if ((code == TOSK_HEADER_UDP || code == TOSK_HEADER_TCP) && layer4 + 4 <= limit &&
        (Be16(Frame + layer4) == kNfsPort || Be16(Frame + layer4 + 2) == kNfsPort) && offset <= limit) {
        UINT32 nfs = 0;
        offset = NfsEnd(Frame, offset, code, &nfs, limit);
        if (nfs != 0) AppendCode(Key, nfs);
    }
    return std::min(offset, limit);
}

// ---- Flow-control frames ---------------------------------------------------------------------------------------------

namespace {
void Addresses(TOSK_ADAPTER_NODE *Node, const UINT8 *Destination, UINT8 *To, UINT8 *From) {
    std::memcpy(To, Destination != nullptr ? Destination : kBroadcast, 6);
    std::memcpy(From, Node->PermanentNetAddress, 6);
}
}  // namespace

// Leaves the fields in host byte order, so the matching arrange function has to run before the
// frame is sent.
void _ToskBuildEthernetFlowControlPauseFrame(TOSK_ADAPTER_NODE *Node, const UINT8 *Destination, const UINT16 *Values,
                                             TOSK_PAUSE_FRAME *Frame) {
    if (Node == nullptr || Frame == nullptr) return;
    std::memset(Frame, 0, sizeof(*Frame));
    Addresses(Node, Destination, Frame->Destination, Frame->Source);
    Frame->EtherType = 0x8808;
    Frame->Opcode = 0x0001;
    Frame->PauseTime = Values != nullptr ? Values[0] : 0;
}

// Values needs nine entries, the enable vector and then eight pause times. With null the vector
// stays 0 and no class is enabled.
void _ToskBuildClassBasedFlowControlPauseFrame(TOSK_ADAPTER_NODE *Node, const UINT8 *Destination,
                                               const UINT16 *Values, TOSK_CLASS_PAUSE_FRAME *Frame) {
    if (Node == nullptr || Frame == nullptr) return;
    std::memset(Frame, 0, sizeof(*Frame));
    Addresses(Node, Destination, Frame->Destination, Frame->Source);
    Frame->EtherType = 0x8808;
    Frame->Opcode = 0x0101;
    if (Values != nullptr) {
        Frame->ClassEnableVector = Values[0];
        for (UINT32 i = 0; i < 8; ++i) Frame->PauseTimes[i] = Values[1 + i];
    }
}

void _ToskBuildBcnFlowControlFrame(TOSK_ADAPTER_NODE *Node, const UINT8 *Destination, TOSK_BCN_FRAME *Frame) {
    if (Node == nullptr || Frame == nullptr) return;
    std::memset(Frame, 0, sizeof(*Frame));
    Addresses(Node, Destination, Frame->Destination, Frame->Source);
    Frame->Tpid = 0x8100;
    Frame->Tci = 0;
    Frame->EtherType = 0x8886;
    Frame->InnerEtherType = 0x8886;
}

// To be called once per frame: on a little-endian host a second call would swap the fields back.
void _ToskArrangeEthPauseFlowControlFrameInNetworkByteOrder(TOSK_PAUSE_FRAME *Frame) {
    if (Frame == nullptr) return;
    PutBe16(Frame->EtherType, Frame->EtherType);
    PutBe16(Frame->Opcode, Frame->Opcode);
    PutBe16(Frame->PauseTime, Frame->PauseTime);
}

void _ToskArrangeClassBasedFlowControlFrameInNetworkByteOrder(TOSK_CLASS_PAUSE_FRAME *Frame) {
    if (Frame == nullptr) return;
    PutBe16(Frame->EtherType, Frame->EtherType);
    PutBe16(Frame->Opcode, Frame->Opcode);
    PutBe16(Frame->ClassEnableVector, Frame->ClassEnableVector);
    for (UINT16 &time : Frame->PauseTimes) {
        const UINT16 value = time;
        PutBe16(time, value);
    }
}

void _ToskArrangeEthBcnFlowControlFrameInNetworkByteOrder(TOSK_BCN_FRAME *Frame) {
    if (Frame == nullptr) return;
    PutBe16(Frame->Tpid, Frame->Tpid);
    PutBe16(Frame->Tci, Frame->Tci);
    PutBe16(Frame->EtherType, Frame->EtherType);
    PutBe16(Frame->InnerEtherType, Frame->InnerEtherType);
}

// The size is returned on all paths, so a call with a null Frame can ask for it. The frame is
// built in a local struct, converted and copied out as bytes, so Frame needs no alignment.
UINT32 ToskBuildFlowControlFrame(TOSK_ADAPTER_NODE *Node, const UINT8 *Destination, UINT32 Kind, const UINT16 *Values,
                                 UINT8 *Frame) {
    if (Node == nullptr || Frame == nullptr) return TOSK_FLOW_CONTROL_FRAME_SIZE;
    switch (Kind) {
        case TOSK_FLOW_CONTROL_CLASS_BASED: {
            TOSK_CLASS_PAUSE_FRAME frame;
            _ToskBuildClassBasedFlowControlPauseFrame(Node, Destination, Values, &frame);
            _ToskArrangeClassBasedFlowControlFrameInNetworkByteOrder(&frame);
            std::memcpy(Frame, &frame, sizeof(frame));
            break;
        }
        case TOSK_FLOW_CONTROL_BCN: {
            TOSK_BCN_FRAME frame;
            _ToskBuildBcnFlowControlFrame(Node, Destination, &frame);
            _ToskArrangeEthBcnFlowControlFrameInNetworkByteOrder(&frame);
            std::memcpy(Frame, &frame, sizeof(frame));
            break;
        }
        // An unknown Kind also yields a pause frame, but with Values withheld its pause time is 0.
        default: {
            TOSK_PAUSE_FRAME frame;
            _ToskBuildEthernetFlowControlPauseFrame(Node, Destination, Kind == TOSK_FLOW_CONTROL_PAUSE ? Values : nullptr,
                                                    &frame);
            _ToskArrangeEthPauseFlowControlFrameInNetworkByteOrder(&frame);
            std::memcpy(Frame, &frame, sizeof(frame));
            break;
        }
    }
    return TOSK_FLOW_CONTROL_FRAME_SIZE;
}

// ---- Blast files, command frames, addresses -----------------------------------------------------------------------

UINT32 _ToskReadOneBlastPacket(FILE *File, UINT8 *Buffer, UINT32 Maximum) {
    if (File == nullptr || Buffer == nullptr || Maximum == 0) return 0;
    UINT32 done = 0;
    int high = -1;
    // Caps the characters read at ten per byte of Maximum, 640 for 64. Without it a file with no
    // hex digits would be rewound and read for ever.
    for (UINT64 budget = 10ull * Maximum; budget > 0 && done < Maximum; --budget) {
        const int c = std::fgetc(File);
        if (c == EOF) {
            std::rewind(File);
            // The file's last frame ends with the file; a frame never runs on into the file's first.
            if (done != 0) break;
            continue;
        }
        // Closes a frame once a digit has been seen; leading semicolons are skipped. A digit still
        // waiting for its partner is dropped.
        if (c == ';') {
            if (done != 0 || high >= 0) break;
            continue;
        }
        int value = -1;
        if (c >= '0' && c <= '9') value = c - '0';
        if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
        // Blanks and line ends are passed over, even between the two digits of a byte: "4 5" gives
        // 0x45.
        if (value < 0) continue;
        if (high < 0) {
            high = value;
        } else {
            Buffer[done++] = static_cast<UINT8>(high << 4 | value);
            high = -1;
        }
    }
    return done;
}

// Reads 30 bytes without knowing the length, so the caller must make sure of them. The code lies
// low byte first at 26 to 29: 05 00 00 00 gives 5.
UINT32 _ToskIdentifyCommandPacket(const UINT8 *Frame) {
    if (Frame == nullptr || std::memcmp(Frame + 14, kCommandMarker, 12) != 0) return 0;
    UINT32 code = 0;
    for (int i = 3; i >= 0; --i) code = code << 8 | Frame[26 + i];
    return code;
}

VEK_STATUS _ToskSetDestinationAddress(const UINT8 *Address, UINT8 *Frame) {
    if (Address == nullptr || Frame == nullptr) return VEK_INVALID_PARAMETER;
    std::memcpy(Frame, Address, 6);
    return VEK_SUCCESS;
}

