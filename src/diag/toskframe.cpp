// Frame assembly from the header stack: sizing, length fields, header writing, payload, checksums (inner
// frame first for tunnels), the conversion to network order and the offload context handed to the adapter.
#include <algorithm>
#include <cstring>

#include "toskpacket.h"
#include "tosktxrx.h"
#include "vekdebug.h"

namespace {

// Gives null both for a null node and for a node without packet info, so callers test one pointer
// for the two cases.
TOSK_PACKET_INFO *InfoOf(TOSK_ADAPTER_NODE *Node) { return Node != nullptr ? Node->PacketInfo : nullptr; }

bool IsLinkWithFcs(UINT32 Type) {
    const TOSK_FRAME_RULE *rule = _ToskGetFrameRule(Type);
    return rule != nullptr && (rule->Checksum == ToskChecksumRule::LinkFcs || rule->Checksum == ToskChecksumRule::Fcoe);
}

// The packet types whose frames get an 18-byte trailer and up to 3 pad bytes after the build.
bool HasTrailer(UINT32 PacketType) { return PacketType == 20 || PacketType == 33 || PacketType == 34 || PacketType == 50; }

// Bytes the checksum pass may append after the frame: one FCS per link header that asks for it.
UINT32 FcsReserve(const TOSK_PACKET_INFO *Info, UINT32 Count) {
    // An upper bound for the room check: two link headers that ask for an FCS, as in a tunnelled
    // frame, give 8, while a header with both flags set still gives 4.
    UINT32 bytes = 0;
    for (UINT32 i = 0; i < Count; ++i) {
        const TOSK_PROTOCOL_HEADER &slot = Info->Headers[i];
        if (!IsLinkWithFcs(slot.HeaderType)) continue;
        if (slot.Control.Link.AppendFcs == 1 || slot.Control.Link.AppendFrameFcs == 1) bytes += 4;
    }
    return bytes;
}

// Converts slots Count - 1 .. 0, laid out from Frame on, in place.
void Convert(TOSK_ADAPTER_NODE *Node, UINT32 Count, UINT8 *Frame, bool ToNetwork) {
    UINT32 offset = 0;
    // The highest slot is the outermost header and lies first in the frame, so walking down gives
    // rising offsets: link 14, IPv4 20 and TCP 20 bytes start at 0, 14 and 34.
    for (UINT32 i = Count; i-- > 0;) {
        const TOSK_PROTOCOL_HEADER &slot = Node->PacketInfo->Headers[i];
        const TOSK_HEADER_TYPE_INFO *row = _ToskGetHeaderTypeInfo(slot.HeaderType);
        if (offset >= TOSK_MAX_PACKET_SIZE) break;
        if (row != nullptr) (ToNetwork ? row->ToNetworkOrder : row->ToHostOrder)(Node, i, Frame + offset);
        // The offset advances even for a type without a table row; otherwise the headers further
        // in would be converted at the wrong place.
        offset += slot.HeaderLength;
    }
}

// Converts the slots inside slot Outside (Outside - 1 .. 0) of the frame that slots End - 1 .. 0 make up: a
// layer-4 checksum covers what it carries as it goes out.
void ConvertInside(TOSK_ADAPTER_NODE *Node, UINT32 End, UINT32 Outside, UINT8 *Frame, bool ToNetwork) {
    UINT32 offset = 0;
    for (UINT32 i = End; i-- > 0;) {
        const TOSK_PROTOCOL_HEADER &slot = Node->PacketInfo->Headers[i];
        if (offset >= TOSK_MAX_PACKET_SIZE) break;
        // The outer slots are walked only for their lengths. With End 4 and Outside 1, slots 3 to
        // 1 move the offset and slot 0 alone is converted; with Outside 0 nothing is.
        if (i < Outside) {
            const TOSK_HEADER_TYPE_INFO *row = _ToskGetHeaderTypeInfo(slot.HeaderType);
            if (row != nullptr) (ToNetwork ? row->ToNetworkOrder : row->ToHostOrder)(Node, i, Frame + offset);
        }
        offset += slot.HeaderLength;
    }
}

void StoreLe32(UINT8 *Bytes, UINT32 Value) {
    // Shifting makes the stored order independent of the host: 0x11223344 becomes the bytes 44 33
    // 22 11.
    for (int i = 0; i < 4; ++i) Bytes[i] = static_cast<UINT8>(Value >> (8 * i));
}

// The frame's size before the trailer reserve (steps 3 and 6 of the assembly); header size as ToskGetHeaderSize.
UINT32 FrameSize(TOSK_TXRX_PARAMETERS *Params, UINT32 HeaderSize, bool Sctp) {
    // A fixed size is raised to the headers when it is smaller, so the payload length taken from
    // it later cannot go negative.
    if (Params->GenerateRandomPacketSize != 1) return std::max<UINT32>(Params->PacketSize, HeaderSize);
    if (Sctp) return HeaderSize;
    UINT32 size = _ToskGenerateRandomPacketLength(Params);
    if (size < HeaderSize) {
        // This changes the caller's parameters and so outlasts this build. With 54 header bytes
        // and a drawn length of 40, the minimum becomes 54 and this frame gets 94 bytes.
        Params->MinRandomPacketSize = HeaderSize;
        size += HeaderSize;
    }
    return size;
}

}  // namespace

// The frame assembly with the room the caller's buffer has from Frame on.
UINT16 _ToskBuildProtocolPacketIn(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const UINT8 *Data,
                                  UINT16 DataLength, UINT8 *Frame, UINT32 Room, UINT32 Added) {
    TOSK_PACKET_INFO *info = InfoOf(Node);
    if (info == nullptr || Params == nullptr || Frame == nullptr) return 0;
    const TOSK_FRAME_RULE *innermost = _ToskGetFrameRule(info->Headers[0].HeaderType);
    // When the innermost header follows the Fcoe rule, another builder makes the whole frame and
    // none of the steps below run. The CRC it reports is not passed on to the caller.
    if (innermost != nullptr && innermost->Checksum == ToskChecksumRule::Fcoe) {
        UINT32 crc = 0;
        return _ToskBuildFcoeFrameIn(Node, Params, &crc, Frame, Room);
    }
    const UINT32 type = ToskPacketTypeOf(Params->PacketFormat);
    const UINT32 header_size = ToskGetHeaderSize(Node, type);
    const bool sctp = _ToskIsSctpHeaderPresent(info) == TRUE;
    const UINT32 count = _ToskGetNumberOfProtocolHeadersAdded(info);
    UINT32 size = FrameSize(Params, header_size, sctp);
    if (count == 0) {
        VekMaskedDebugPrint(0x20, "No headers added, packet cannot be built\n");
        return 0;
    }

    UINT16 total = 0;
    // From here on a failure is carried in this flag instead of being returned, so that the packet
    // counter at the end still goes up for the attempt. With stored lengths the slots' lengths are
    // summed as they are; otherwise they are worked out again first.
    bool failed = (info->UseStoredHeaderLengths == 1 ? _ToskGetTotalHeaderLength(Node, &total)
                                                      : _ToskUpdateAllHeaderLengths(Node, &total)) != VEK_SUCCESS;
    // The frame always holds its headers: a size below them (a raised stored total, a trailer reserve) would
    // make the payload length wrap.
    if (HasTrailer(type) && Params->MaxRandomPacketSize < size + 21) size = size >= 21 ? size - 21 : 0;
    // Worked case for a type with a trailer: a maximum of 70 and a size of 60 leave 39 after the
    // 21 reserved bytes (18 and 3), and 54 bytes of headers raise that to 54, a frame without
    // payload.
    size = std::max<UINT32>(size, total);
    // An adapter that cuts frames to whole transmit units gets a frame of such a length (with what joins it once
    // built): its length fields and checksums then cover what it sends. An SCTP frame, as long as its headers,
    // takes zeros after its chunks up to the next unit, inside the IP datagram.
    UINT32 sctp_fill = 0;
    if (_ToskNodeSendsWholeTransmitUnits(Node) == TRUE) {
        size = _ToskWholeTransmitUnitsLeaving(size, total, Added);
        if (sctp) sctp_fill = _ToskWholeTransmitUnitsLeaving(total, total, Added) - total;
    }
    UINT32 length = 0;
    // In 64 bits: a size near 4 GB and its FCS would wrap below the room in 32.
    if (!failed && static_cast<UINT64>(size) + FcsReserve(info, count) > Room) {
        VekMaskedDebugPrint(0x900000, "Packet of %u bytes does not fit the %u-byte buffer\n", size, Room);
        failed = true;
    }
    if (!failed) {
        // No later step here writes the SCTP fill, so its zeros come from this clear. Bytes that
        // the checksum pass appends lie behind the cleared range.
        std::memset(Frame, 0, size);
        const UINT32 payload = sctp ? sctp_fill : size - total;
        UINT16 running = static_cast<UINT16>(payload);
        // The length fields are set in the slots, not in the frame, so this has to run before the
        // headers are built from the slots.
        failed = _ToskUpdateLengthFieldValues(Node, count, &running) != VEK_SUCCESS;
        UINT16 frame_length = static_cast<UINT16>(size);
        if (!failed) {
            const UINT16 written = _ToskBuildPacketHeaders(Node, Frame, &frame_length);
            // The header builder stops at the first header it cannot write and returns the offset
            // it reached, so a short count reveals the failure. SCTP is exempt because its builder
            // sets the frame length itself.
            if (!sctp && written != total) {
                VekMaskedDebugPrint(0x800000, "Validation Error: CurrentLengthOfPacket = %d, CurrentTotalHeaderLength = %d\n",
                                    written, total);
                _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
                failed = true;
            }
        }
        if (!failed) {
            if (sctp) {
                // For SCTP the builder has put the real length into frame_length. The earlier size
                // served only for the room check, the clear and the builder's starting value, and
                // is replaced here so that the context and the return value agree with the frame.
                frame_length = static_cast<UINT16>(frame_length + sctp_fill);
                size = frame_length;
            } else {
                _ToskBuildPacketData(Node, ToskPatternOf(Params->PacketFormat), Frame + total, payload, Data,
                                     DataLength);
                frame_length = static_cast<UINT16>(total + payload);
            }
            UINT32 tunnel = TOSK_HEADER_NONE;
            if (_ToskIsEncapsulatedFramePresent(info, count, &tunnel) == TRUE) {
                // The outer headers are taken to be the top 3 slots for GRE and the top 4 for
                // other tunnels. With 6 slots and GRE, slots 5 to 3 are outer and inner_end is 3,
                // so slots 2 to 0 are the inner frame.
                const UINT32 inner_end = count - (tunnel == TOSK_HEADER_GRE ? 3 : 4);
                const UINT32 inner = _ToskFindInnerFrameOffset(Frame);
                // The last test catches a stack shorter than the assumed outer part: 2 - 3 wraps
                // to a huge unsigned value, which is above count.
                if (inner == 0 || inner >= frame_length || inner_end > count) {
                    _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
                    failed = true;
                } else {
                    // The inner checksums must be in place first, because they lie in the bytes
                    // that the outer checksums cover. The inner pass gets the inner frame's own
                    // start and length, since its offsets count from there.
                    UINT16 inner_length = static_cast<UINT16>(frame_length - inner);
                    failed = _ToskUpdateChecksumFieldValues(Node, inner_end, 0, Frame + inner, &inner_length) !=
                             VEK_SUCCESS;
                    // The call stands to the left of the ||, so the outer pass runs even after the
                    // inner one failed, and either failure fails the build.
                    failed = _ToskUpdateChecksumFieldValues(Node, count, inner_end, Frame, &frame_length) !=
                                 VEK_SUCCESS || failed;
                }
            } else {
                failed = _ToskUpdateChecksumFieldValues(Node, count, 0, Frame, &frame_length) != VEK_SUCCESS;
            }
        }
        if (!failed) {
            // This must come after the checksum pass, which expects host order and converts only
            // for the time of a calculation. Converting earlier would make that pass swap the
            // fields a second time.
            _ToskReorderPacketInNetworkByteOrder(Node, count, Frame);
            // A fresh context, except for what the recipes set on the adapter before the build: a fabric tag
            // asked for stays asked for.
            VEK_PACKET_CONTEXT_INFO context{};
            if (Node->AdapterHandle != nullptr && _VekIsHandleValid(Node->AdapterHandle)) {
                context.FabricTagEnabled = Node->AdapterHandle->PacketContextInfo.FabricTagEnabled;
            }
            _ToskUpdatePacketContextInfo(Node, &context, static_cast<UINT16>(size), count);
            // The returned length leaves out an FCS that the checksum pass appended: that pass
            // advances frame_length, not size.
            length = size;
        }
    }
    ++info->PacketCounter;
    // Zero is the failure value, so a caller must test for it before sending.
    return failed ? 0 : static_cast<UINT16>(length);
}

UINT16 ToskBuildProtocolPacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const UINT8 *Data,
                               UINT16 DataLength, UINT8 *Frame) {
    // The full maximum is claimed as room, so Frame must have TOSK_MAX_PACKET_SIZE bytes behind
    // it; a caller with a smaller buffer has to use the form that takes the room.
    return _ToskBuildProtocolPacketIn(Node, Params, Data, DataLength, Frame, TOSK_MAX_PACKET_SIZE);
}

VEK_STATUS _ToskUpdateLengthFieldValues(TOSK_ADAPTER_NODE *Node, UINT32 HeaderCount, UINT16 *RunningLength) {
    TOSK_PACKET_INFO *info = InfoOf(Node);
    if (info == nullptr || RunningLength == nullptr || HeaderCount > TOSK_MAX_PROTOCOL_HEADERS) {
        return VEK_INVALID_PARAMETER;
    }
    // Holds the bytes inside the current slot while the loop goes from the innermost header
    // outward. With 100 payload bytes, TCP sees 100, IPv4 sees 120 and writes 140, the link header
    // sees 140, and the caller gets 154 back.
    UINT32 running = *RunningLength;
    for (UINT32 i = 0; i < HeaderCount; ++i) {
        TOSK_PROTOCOL_HEADER &slot = info->Headers[i];
        const TOSK_FRAME_RULE *rule = _ToskGetFrameRule(slot.HeaderType);
        const UINT32 own = slot.HeaderLength;
        switch (rule != nullptr ? rule->LengthField : ToskLengthField::Unsupported) {
            // A header type without a rule ends up here too. Slots further in have already been
            // changed by then, while the caller's running length is left as it was.
            case ToskLengthField::Unsupported: return VEK_NOT_IMPLEMENTED;
            case ToskLengthField::None: break;
            case ToskLengthField::IpV4:
                slot.IpV4.TotalLength = static_cast<UINT16>(running + own);
                // The header length in 32-bit words goes into bits 8 to 11, leaving the version
                // and the low byte alone: 0x4500 with a 24-byte header becomes 0x4600.
                slot.IpV4.VersionIhlTos = static_cast<UINT16>((slot.IpV4.VersionIhlTos & 0xF0FF) | ((own / 4) & 0xF) << 8);
                break;
            case ToskLengthField::IpV6:
                // The IPv6 length field does not count the fixed header but does count extension
                // headers. These belong to this slot and are not yet in running, so they are added
                // here.
                slot.IpV6.PayloadLength = static_cast<UINT16>(running + slot.Control.IpV6.ExtensionLength);
                break;
            case ToskLengthField::Ah: {
                // The slot above is the header directly outside this one, and the field depends on
                // which IP version that is. For another type, or for the topmost slot, the field
                // keeps its value.
                const UINT32 outside = i + 1 < TOSK_MAX_PROTOCOL_HEADERS ? info->Headers[i + 1].HeaderType : 0;
                if (outside == TOSK_HEADER_IPV4) slot.Ah.PayloadLength = 7;
                if (outside == TOSK_HEADER_IPV6) slot.Ah.PayloadLength = 8;
                break;
            }
            case ToskLengthField::Tcp:
                // The header length in words goes into the top four bits and the flags stay: 20
                // bytes give 0x5000, 32 bytes give 0x8000.
                slot.Tcp.OffsetFlags = static_cast<UINT16>((slot.Tcp.OffsetFlags & 0x0FFF) | ((own / 4) & 0xF) << 12);
                break;
            case ToskLengthField::Udp: slot.Udp.Length = static_cast<UINT16>(running + 8); break;
            case ToskLengthField::PtpV2: slot.PtpV2.MessageLength = static_cast<UINT16>(running + 30); break;
            case ToskLengthField::NfsData:
                if (slot.HeaderType == TOSK_HEADER_NFSV4_WRITE_REQUEST) {
                    slot.NfsV4Write.DataLength = running;
                } else {
                    slot.NfsV4Read.DataLength = running;
                }
                break;
            case ToskLengthField::EtherType:
                if (slot.HeaderType == TOSK_HEADER_ETH_II) {
                    slot.EthII.EtherType = _ToskGetHigherProtocolValueEthII(Node, i);
                } else {
                    slot.VlanEthII.EtherType = _ToskGetHigherProtocolValueEthII(Node, i);
                }
                break;
            case ToskLengthField::Raw8023:
                slot.Eth8023Raw.Length = static_cast<UINT16>(std::max<UINT32>(running, 50));
                // Raises running so that this header and its content make at least 64 bytes, and
                // headers further out count the padding as well. With 30 bytes inside a 14-byte
                // header, the length field is 50 and running becomes 50, which makes 64 with the
                // header.
                running = std::max<UINT32>(running + own, 64) - own;
                break;
            case ToskLengthField::Snap8023: {
                // The 8 bytes are the LLC and SNAP part, which sits in this header but counts as
                // content in the 802.3 length. With 30 bytes inside a 22-byte header, 38 is raised
                // to 50, and running becomes 42, again 64 in all.
                const UINT16 value = static_cast<UINT16>(std::max<UINT32>(running + 8, 50));
                if (slot.HeaderType == TOSK_HEADER_ETH_8023_SNAP) {
                    slot.Eth8023Snap.Length = value;
                } else {
                    slot.VlanEthSnap.Length = value;
                }
                running = std::max<UINT32>(running + own, 64) - own;
                break;
            }
        }
        running += own;
    }
    *RunningLength = static_cast<UINT16>(running);
    return VEK_SUCCESS;
}

UINT16 _ToskBuildPacketHeaders(TOSK_ADAPTER_NODE *Node, UINT8 *Frame, UINT16 *FrameLength) {
    TOSK_PACKET_INFO *info = InfoOf(Node);
    if (info == nullptr || Frame == nullptr || FrameLength == nullptr) return 0;
    const UINT32 count = _ToskGetNumberOfProtocolHeadersAdded(info);
    TOSK_BUILD_STATE state{0, count, info->UseStoredHeaderLengths, 0, *FrameLength};
    UINT32 offset = 0;
    // Headers are written from the outermost inward, so each builder finds in the state what the
    // headers around it have left there.
    for (UINT32 i = count; i-- > 0;) {
        TOSK_PROTOCOL_HEADER &slot = info->Headers[i];
        const UINT32 type = slot.HeaderType;
        const TOSK_HEADER_TYPE_INFO *row = _ToskGetHeaderTypeInfo(type);
        // These numbers are refused as header types even if the table has a row for them.
        const bool packet_type_code = (type >= 5 && type <= 9) || type == 12 || type == 24;
        if (packet_type_code || row == nullptr || row->BuildAndValidate == nullptr) {
            _ToskMakeCode(TOSK_STATUS_HEADER_TYPE_INVALID);
            break;
        }
        if (offset + slot.HeaderLength > TOSK_MAX_PACKET_SIZE) break;
        if (type == TOSK_HEADER_TCP && slot.Control.Tcp.AdvanceSequenceNumber == 1) {
            const UINT32 end = offset + slot.HeaderLength;
            // Everything behind the TCP header counts as its data. With a 154-byte frame, a TCP
            // header ending at 54 and sequence number 1000, the next number is 1100. The
            // comparison keeps a frame shorter than its headers from wrapping the difference.
            const UINT32 data = *FrameLength > end ? (*FrameLength - end) % 65536 : 0;
            info->NextTcpSequenceNumber = slot.Tcp.SequenceNumber + data;
        }
        state.Offset = offset;
        if (row->BuildAndValidate(Node, i, Frame, &state) != VEK_SUCCESS) break;
        // Set only after the header is built, so it applies to the headers further in. In a tunnel
        // the inner IP header replaces the outer one's version.
        if (type == TOSK_HEADER_IPV4) state.IpVersion = 4;
        if (type == TOSK_HEADER_IPV6) state.IpVersion = 6;
        // Hands the length set by the SCTP builder to the caller, which takes the frame's size
        // from it.
        if (type == TOSK_HEADER_SCTP) *FrameLength = state.FrameLength;
        offset += slot.HeaderLength;
    }
    return static_cast<UINT16>(offset);
}

VEK_STATUS _ToskUpdateChecksumFieldValues(TOSK_ADAPTER_NODE *Node, UINT32 EndSlot, UINT32 StartSlot, UINT8 *Frame,
                                          UINT16 *FrameLength) {
    TOSK_PACKET_INFO *info = InfoOf(Node);
    if (info == nullptr || Frame == nullptr || FrameLength == nullptr || EndSlot > TOSK_MAX_PROTOCOL_HEADERS) {
        return VEK_INVALID_PARAMETER;
    }
    // The layer-4 checksums use the length on entry, so an FCS appended during the loop does not
    // count as their data.
    const UINT16 n = *FrameLength;
    VEK_STATUS status = VEK_SUCCESS;
    // Records a checksum field that could not be located. The loop goes on with the remaining
    // slots, but the zero length keeps the link FCS from being added and the status reports the
    // failure.
    auto lost = [&] {
        *FrameLength = 0;
        status = VEK_NOT_ENOUGH_SPACE;
    };
    // Goes from the inner slots outward, as an outer checksum covers the inner ones. Frame must
    // start with the header of slot EndSlot - 1 and be in host order.
    for (UINT32 i = StartSlot; i < EndSlot; ++i) {
        TOSK_PROTOCOL_HEADER &slot = info->Headers[i];
        const TOSK_FRAME_RULE *rule = _ToskGetFrameRule(slot.HeaderType);
        UINT16 offset = 0;
        switch (rule != nullptr ? rule->Checksum : ToskChecksumRule::None) {
            case ToskChecksumRule::None: break;
            case ToskChecksumRule::LinkFcs:
                if (slot.Control.Link.AppendFcs == 1 && *FrameLength != 0) {
                    // The FCS covers the frame as it goes out.
                    Convert(Node, EndSlot, Frame, true);
                    const UINT32 fcs = _ToskCrc32Calculate(Frame, *FrameLength);
                    // Back to host order, because the slots still to come and the final reordering
                    // both start from it.
                    Convert(Node, EndSlot, Frame, false);
                    StoreLe32(Frame + *FrameLength, fcs);
                    *FrameLength = static_cast<UINT16>(*FrameLength + 4);
                }
                break;
            case ToskChecksumRule::Fcoe: {
                const UINT32 covered = slot.Control.Link.LongHeader == 1 ? 88 : 24;
                // The offsets are fixed from the start of the frame: the CRC covers 24 or 88 bytes
                // from byte 32 and is stored right behind them, at 56 or 120.
                if (slot.Control.Link.AppendFcs == 1) {
                    const UINT32 crc = _ToskCalculateFcoeCrc(Frame + 32, static_cast<INT32>(covered));
                    std::memcpy(Frame + 32 + covered, &crc, 4);
                }
                if (slot.Control.Link.AppendFrameFcs == 1) {
                    StoreLe32(Frame + *FrameLength, _ToskCrc32Calculate(Frame, *FrameLength));
                }
                break;
            }
            case ToskChecksumRule::IpV4:
                if (slot.Control.Checksum.ChecksumEnable == 1) {
                    const UINT16 sum = _ToskGetIpV4Checksum(Node, Frame, &offset);
                    // An offset of 0 means that no checksum field was found, since a real one lies
                    // behind at least a part of its own header. The TCP, UDP and SCTP cases use
                    // the same sign.
                    if (offset == 0) {
                        lost();
                        break;
                    }
                    // The sum goes into both the slot and the frame, so that the two keep
                    // describing the same header.
                    slot.IpV4.Checksum = sum;
                    std::memcpy(Frame + offset, &sum, 2);
                }
                break;
            case ToskChecksumRule::Tcp: {
                // Only what TCP carries is turned to network order; the TCP header and those
                // outside it stay in host order for the calculation. The second call undoes this
                // before the result is tested, so the failure path leaves the frame in host order
                // too.
                ConvertInside(Node, EndSlot, i, Frame, true);
                const UINT16 sum = _ToskGetTcpChecksum(Node, Frame, &offset, slot.Control.Tcp.ChecksumMode, n);
                ConvertInside(Node, EndSlot, i, Frame, false);
                if (offset == 0) {
                    lost();
                    break;
                }
                slot.Tcp.Checksum = sum;
                std::memcpy(Frame + offset, &sum, 2);
                break;
            }
            case ToskChecksumRule::Udp: {
                // A disabled checksum does not leave the field alone: a value is still calculated
                // and written, in the partial form.
                const BOOLEAN partial = slot.Control.Checksum.ChecksumEnable == 1 ? FALSE : TRUE;
                ConvertInside(Node, EndSlot, i, Frame, true);
                const UINT16 sum = _ToskGetUdpChecksum(Node, Frame, &offset, n, partial);
                ConvertInside(Node, EndSlot, i, Frame, false);
                if (offset == 0) {
                    lost();
                    break;
                }
                slot.Udp.Checksum = sum;
                std::memcpy(Frame + offset, &sum, 2);
                break;
            }
            case ToskChecksumRule::Sctp: {
                // Unlike TCP and UDP, the whole frame is converted, because the SCTP checksum also
                // covers the SCTP header as it is sent.
                Convert(Node, EndSlot, Frame, true);
                const UINT32 crc = _ToskGetSctpChecksum(Node, Frame, &offset, n, TRUE);
                Convert(Node, EndSlot, Frame, false);
                if (offset == 0) {
                    lost();
                    break;
                }
                slot.Sctp.Checksum = crc;
                std::memcpy(Frame + offset, &crc, 4);
                break;
            }
        }
    }
    return status;
}

VEK_STATUS _ToskReorderPacketInNetworkByteOrder(TOSK_ADAPTER_NODE *Node, UINT32 HeaderCount, UINT8 *Frame) {
    if (InfoOf(Node) == nullptr || Frame == nullptr || HeaderCount < 1 || HeaderCount > TOSK_MAX_PROTOCOL_HEADERS) {
        return VEK_INVALID_PARAMETER;
    }
    // The header positions come from the slots, not from the bytes, so HeaderCount and the slot
    // lengths must be those the frame was built with. Nothing records a frame's present order, so
    // the caller has to know it.
    Convert(Node, HeaderCount, Frame, true);
    return VEK_SUCCESS;
}

VEK_STATUS _ToskReorderPacketInHostByteOrder(TOSK_ADAPTER_NODE *Node, UINT32 HeaderCount, UINT8 *Frame) {
    if (InfoOf(Node) == nullptr || Frame == nullptr || HeaderCount < 1 || HeaderCount > TOSK_MAX_PROTOCOL_HEADERS) {
        return VEK_INVALID_PARAMETER;
    }
    Convert(Node, HeaderCount, Frame, false);
    return VEK_SUCCESS;
}

VEK_STATUS _ToskUpdatePacketContextInfo(TOSK_ADAPTER_NODE *Node, VEK_PACKET_CONTEXT_INFO *Context,
                                        UINT16 FrameLength, UINT32 HeaderCount) {
    TOSK_PACKET_INFO *info = InfoOf(Node);
    if (info == nullptr || Context == nullptr || HeaderCount < 1 || HeaderCount > TOSK_MAX_PROTOCOL_HEADERS) {
        return VEK_INVALID_PARAMETER;
    }
    VEK_PACKET_CONTEXT_INFO &c = *Context;
    // Only a few fields are reset here. TunnelLength and IpHeaderLength are added to or tested
    // before they are set, so the caller should pass a zeroed context.
    c.PacketType = 0;
    c.SnapIndication = 0;
    c.Ipv4ChecksumOffset = 10;
    UINT32 sum = 0;
    UINT32 offset = 0;
    // From the outermost header inward: in a tunnelled frame the inner MAC, IP and layer-4 lengths
    // overwrite the outer ones, while the tunnel length adds up.
    for (UINT32 i = HeaderCount; i-- > 0;) {
        const TOSK_PROTOCOL_HEADER &slot = info->Headers[i];
        const TOSK_FRAME_RULE *rule = _ToskGetFrameRule(slot.HeaderType);
        if (rule == nullptr) continue;
        const UINT16 length = static_cast<UINT16>(slot.HeaderLength);
        c.PacketType = static_cast<UINT16>(c.PacketType | rule->PacketTypeBits);
        switch (rule->Context) {
            case ToskContextRule::None: break;
            case ToskContextRule::EthII:
            case ToskContextRule::Sia:
            case ToskContextRule::CtsL2: c.MacLength = length; break;
            case ToskContextRule::Snap:
                c.SnapIndication = 1;
                c.MacLength = length;
                break;
            case ToskContextRule::VlanOrRaw:
                c.MacLength = length;
                // PacketType already holds the bits of this header and of those outside it, so a
                // link header inside a frame marked by either bit counts towards the tunnel length
                // as well.
                if ((c.PacketType & 0x1800) != 0) c.TunnelLength = static_cast<UINT8>(c.TunnelLength + length);
                break;
            case ToskContextRule::Sctp:
                c.L4PacketType = 2;
                c.L4HeaderLength = length;
                break;
            case ToskContextRule::PtpV2:
            // Added to the IP header's length, not stored in its place: a 20-byte IPv4 header
            // followed by a 36-byte one gives 56. This works because the IP header, being further
            // out, has been handled before.
            case ToskContextRule::IpSec: c.IpHeaderLength = static_cast<UINT16>(c.IpHeaderLength + length); break;
            case ToskContextRule::IpV4:
                // Zero means that no IP header has been met yet, so this is the outermost one. An
                // inner IPv4 header finds the length set and leaves OuterIpLength alone.
                if (c.IpHeaderLength == 0) c.OuterIpLength = static_cast<UINT8>(length);
                c.IpHeaderLength = length;
                c.IpPacketType = 1;
                break;
            case ToskContextRule::IpV6:
                c.IpPacketType = 0;
                c.IpHeaderLength = length;
                break;
            case ToskContextRule::Tcp:
                c.L4PacketType = 1;
                c.TcpChecksumStart = static_cast<UINT16>(offset);
                // The checksum lies 16 bytes into the TCP header: behind 14 bytes of link header
                // and 20 of IPv4, when both count towards the offset, the start is 34 and the
                // field is at 50.
                c.TcpChecksumOffset = static_cast<UINT16>(offset + 16);
                c.L4HeaderLength = length;
                c.Mss = slot.Control.Tcp.Mss;
                break;
            case ToskContextRule::Udp:
                c.L4PacketType = 0;
                c.L4HeaderLength = length;
                break;
            case ToskContextRule::CtsL3: break;
            case ToskContextRule::Gre: c.TunnelLength = static_cast<UINT8>(c.TunnelLength + length); break;
            case ToskContextRule::Vxlan: {
                // The header directly outside belongs to the encapsulation too and is counted
                // here, as its own case does not add to the tunnel length: 8 and 8 bytes add 16.
                const UINT32 outside = i + 1 < TOSK_MAX_PROTOCOL_HEADERS ? info->Headers[i + 1].HeaderLength : 0;
                c.TunnelLength = static_cast<UINT8>(c.TunnelLength + length + outside);
                break;
            }
        }
        // The rule's factors decide whether a header counts: a factor of 0 leaves it out of the
        // header sum or the offset. A slot without a rule was skipped above and adds to neither.
        sum += rule->SumFactor * length;
        offset += rule->OffsetFactor * length;
    }
    // What the counted headers leave of the frame, 100 for 154 bytes with 54 of headers, and 0
    // rather than a wrapped value when they exceed it.
    c.PayLength = static_cast<UINT16>(FrameLength > sum ? FrameLength - sum : 0);
    return VekUpdatePacketContextInfo(Node->AdapterHandle, Context);
}

void _ToskDebugPrintPacket(const UINT8 *Bytes, UINT32 Length) {
    if (Bytes == nullptr) return;
    VekMaskedDebugPrint(0x20, "\nPacketLength = %d\n", Length);
    // Length is not checked against anything, so the caller must keep it within the buffer; each
    // row shows 16 bytes.
    for (UINT32 i = 0; i < Length; ++i) {
        if (i % 16 == 0) VekMaskedDebugPrint(0x20, "\n");
        VekMaskedDebugPrint(0x20, "%02X ", Bytes[i]);
    }
}
