// The frame the offload tests share (packet-format writes, frame buffers, the preparation forms with each
// test's descriptor types, sending and receiving, the clean-up), the two checksum tests and the tunnel-filter
// forwarders of the public interface.
#include "toskoffloadtests.h"

#include <cstring>

#include "toskpacket.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekmemory.h"

namespace {

// Prepares an adapter for an offload test, runs the two checksum tests over looped frames and
// forwards tunnel-filter calls to the node's function table. A table row, found by test slot,
// decides how the adapter is started and when its descriptor types are set. Each checksum test
// then sets an offload mode, builds a frame, sends it, judges what comes back and stops at the
// first failure. Preparation has to come first, because it fills the node's permanent address that
// the frames are built with. Once past the null checks, both tests end in the shared clean-up,
// whether they passed or not.
constexpr UINT32 kProgressMask = 0x100000;
constexpr UINT32 kErrorMask = 0x800000;
// Holds the bits of both masks above: 0x800000 | 0x100000 = 0x900000.
constexpr UINT32 kFailureMask = 0x900000;
// As PacketsToSend this value means no count at all: the frame loop then runs until the stop flag
// is set or a frame fails.
constexpr UINT64 kNoLimit = 0xFFFFFFFFull;
constexpr UINT32 kCtsL2 = 0x10000000, kCtsL3 = 0x20000000, kSia = 0x40000000;

using Form = ToskPreparationForm;
using Timing = ToskDescriptorTiming;
// Marks a descriptor type the row leaves alone. Zero could not serve, since 0 is a type that some
// rows do set.
constexpr INT32 kUnset = TOSK_DESCRIPTOR_TYPE_UNSET;

// Each offload test's preparation and descriptor types, by its slot.
constexpr TOSK_OFFLOAD_PREPARATION kPreparations[] = {
    {57, Form::Direct, kUnset, 0, Timing::AfterResetBeforeStart},  // receive checksum
    {51, Form::Direct, 1, 0, Timing::BeforeReset},                  // transmit checksum
    {61, Form::Own, 1, 1, Timing::After},                           // MAC security
    {70, Form::Prepared, 1, 1, Timing::After},                      // SCTP transmit CRC
    {71, Form::Prepared, 1, 1, Timing::After},                      // SCTP receive CRC
    {62, Form::Prepared, 1, 1, Timing::After},                      // IPsec
    {63, Form::Prepared, 1, 1, Timing::After},                      // IPsec with segmentation
    {66, Form::Prepared, 1, 1, Timing::After},                      // congestion-notification transmit
    {90, Form::Prepared, 1, 1, Timing::BeforePreparation},          // NVGRE filtering
    {91, Form::Prepared, 1, 1, Timing::BeforePreparation},          // NVGRE offload
    {92, Form::Prepared, 1, 1, Timing::BeforePreparation},          // VXLAN filtering
    {93, Form::Prepared, 1, 1, Timing::BeforePreparation},          // VXLAN offload
    {89, Form::Prepared, 1, 1, Timing::BeforePreparation},          // flow director
    {85, Form::Prepared, 1, 1, Timing::BeforePreparation},          // 5-tuple
    {86, Form::Prepared, 1, 1, Timing::BeforePreparation},          // RSS
    {73, Form::PreparedWithoutLink, 0, 1, Timing::BeforePreparation},  // receive segment coalescing
    {87, Form::Prepared, 1, 0, Timing::BeforePreparation},          // FCoE
    {55, Form::Prepared, kUnset, kUnset, Timing::NotSet},           // transmit arbiter
    {65, Form::LinkPollOnly, kUnset, 1, Timing::NotSet},            // congestion-notification receive
};

// Only the exact value 1 counts as set; another non-zero BOOLEAN is treated as not set.
bool IsSet(BOOLEAN Option) { return Option == 1; }
// A null flag means that nobody can stop the test, so an unlimited loop then ends only on a
// failure.
bool Stopped(const UINT32 *StopFlag) { return StopFlag != nullptr && *StopFlag == 1; }
// The stop flag is consulted only for an unlimited run. A finite count is compared with the frames
// already sent, so a count of 3 lets Sent = 0, 1 and 2 through, and a count of 0 sends nothing.
bool MoreFrames(const TOSK_TXRX_PARAMETERS *Params, UINT64 Sent, const UINT32 *StopFlag) {
    if (Params->PacketsToSend == kNoLimit) return !Stopped(StopFlag);
    return Sent < Params->PacketsToSend;
}

// The link poll and the address read of both preparation forms.
void LinkAndAddress(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                    UINT32 *StopFlag, TOSK_OFFLOAD_PREPARED *Result) {
    // The loopback mode is chosen before the poll, so the link waited for is the one in that mode.
    // Both outcomes are only recorded in Result; nothing here stops when one is bad.
    Result->LoopbackStatus = _ToskSetPreferredLoopbackMode(Node, LinkSettings);
    Result->LinkUp = _ToskPollForValidLinkState(Node, StopFlag, 0, Params != nullptr ? Params->IgnoreLinkStatus : FALSE);
    // The checksum tests pass this address to the packet builders, so it has to be read before the
    // first frame is built.
    VekReadAdapterMacAddress(Node->AdapterHandle, Node->PermanentNetAddress);
}

}  // namespace

// ---- Packet-format writes ----------------------------------------------------------------------------------------------

void _ToskWriteOffloadPacketFormat(TOSK_TXRX_PARAMETERS *Params, UINT32 PacketType) {
    if (Params == nullptr) return;
    // The cast comes before the shift so that the sum is done in 64 bits, and types above 0xFF
    // lose their upper bits. Type 45 (0x2D) gives 0xFFFFFFFFFF2D0001, whatever the word held
    // before.
    Params->PacketFormat = 0xFFFFFFFFFF000001ull | static_cast<UINT64>(PacketType & 0xFF) << 16;
}

void _ToskWriteOffloadPacketType(TOSK_TXRX_PARAMETERS *Params, UINT32 PacketType) {
    if (Params == nullptr) return;
    // Only the low 16 bits of the old word survive. With a low half of 0x0003 and type 45 the
    // result is 0xFFFFFFFFFF2D0003.
    Params->PacketFormat =
        (Params->PacketFormat & 0xFFFFull) | 0xFFFFFFFFFF000000ull | static_cast<UINT64>(PacketType & 0xFF) << 16;
}

// ---- Preparation -------------------------------------------------------------------------------------------------------

const TOSK_OFFLOAD_PREPARATION *_ToskGetOffloadPreparation(UINT32 Slot) {
    // The first match wins, so a slot must appear only once in the table. The returned pointer
    // refers to static storage: it stays valid and must not be freed.
    for (const TOSK_OFFLOAD_PREPARATION &row : kPreparations) {
        if (row.Slot == Slot) return &row;
    }
    return nullptr;
}

void _ToskSetOffloadDescriptorTypes(TOSK_ADAPTER_NODE *Node, const TOSK_OFFLOAD_PREPARATION &Row) {
    if (Node == nullptr) return;
    // Each direction is decided on its own. Slot 57 has no transmit type and receive type 0, so
    // only the receive side is written; slot 51 is the reverse, with transmit type 1 alone.
    if (Row.TxDescriptorType != kUnset) {
        VekSetTxDescriptorType(Node->AdapterHandle, static_cast<VEK_DESCRIPTOR_TYPE>(Row.TxDescriptorType));
    }
    if (Row.RxDescriptorType != kUnset) {
        VekSetRxDescriptorType(Node->AdapterHandle, static_cast<VEK_DESCRIPTOR_TYPE>(Row.RxDescriptorType));
    }
}

TOSK_OFFLOAD_PREPARED _ToskPrepareAdapterForOffloadTest(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                                        VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag,
                                                        UINT32 Slot) {
    // Fields that a form does not fill keep these values. LinkUp is therefore also FALSE for a
    // form that never polls the link, such as PreparedWithoutLink, and does not prove that the
    // link is down.
    TOSK_OFFLOAD_PREPARED result{FALSE, VEK_SUCCESS, FALSE};
    const TOSK_OFFLOAD_PREPARATION *row = _ToskGetOffloadPreparation(Slot);
    // A null node or an unknown slot leaves the adapter untouched and returns the defaults.
    if (Node == nullptr || row == nullptr) return result;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // The two early timings are handled alike, ahead of any reset or start. AfterResetBeforeStart
    // is honoured only in the Direct form, After is handled below the switch, and NotSet matches
    // no step, so such a row's types are not written here.
    const bool before = row->Timing == Timing::BeforeReset || row->Timing == Timing::BeforePreparation;
    if (before) _ToskSetOffloadDescriptorTypes(Node, *row);
    switch (row->Form) {
        case Form::Direct:
            // Without parameters the adapter is reset; only DontResetAdapter equal to 1 skips it.
            if (Params == nullptr || !IsSet(Params->DontResetAdapter)) VekResetAdapter(handle);
            // Slot 57 gets its receive type here. It must stay between the two calls: after the
            // reset if there is one, and before the start in either case.
            if (row->Timing == Timing::AfterResetBeforeStart) _ToskSetOffloadDescriptorTypes(Node, *row);
            VekStartAdapter(handle);
            LinkAndAddress(Node, Params, LinkSettings, StopFlag, &result);
            // The units are switched on last, after the link poll, and even when that poll found
            // no link. The clean-up switches them off again.
            VekSetTransmitUnit(handle, TRUE);
            VekSetReceiveUnit(handle, TRUE);
            break;
        case Form::Prepared:
            // A failure to set the offloads is kept for the caller, and the link and address steps
            // still run.
            result.OffloadFailed = _ToskStartAdapterForTest(Node, Params, LinkSettings, TRUE);
            LinkAndAddress(Node, Params, LinkSettings, StopFlag, &result);
            break;
        case Form::PreparedWithoutLink:
            result.OffloadFailed = _ToskStartAdapterForTest(Node, Params, LinkSettings, TRUE);
            VekReadAdapterMacAddress(handle, Node->PermanentNetAddress);
            break;
        case Form::LinkPollOnly:
            result.LinkUp = _ToskPollForValidLinkState(Node, StopFlag, 0, Params != nullptr ? Params->IgnoreLinkStatus : FALSE);
            break;
        // For slot 61 the only effect of this function is the step below, which sets both
        // descriptor types to 1.
        case Form::Own: break;
    }
    if (row->Timing == Timing::After) _ToskSetOffloadDescriptorTypes(Node, *row);
    return result;
}

// ---- Sending and receiving ----------------------------------------------------------------------------------------------

VEK_STATUS _ToskSendOffloadFrame(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT8 *Frame, UINT32 Length,
                                 UINT32 TxFlags) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // The transmit path takes a pointer to the flags, so it gets a local word and anything it
    // writes there is dropped on return.
    UINT32 flags = TxFlags;
    return _ToskSendOnePacket(Node, Params, VekGetCurrentTxQueue(Node->AdapterHandle), Frame, Length, &flags);
}

VEK_STATUS _ToskReceiveOffloadFrame(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 Queue,
                                    const ToskFrameBuffer &Buffer, UINT32 *Length, UINT32 *StopFlag, UINT32 *RxFlags) {
    // Length is required because it carries the buffer size in and the received size out; RxFlags
    // may be null.
    if (Node == nullptr || Length == nullptr || !Buffer) return VEK_INVALID_PARAMETER;
    // Wiping the buffer keeps bytes of an earlier frame from being taken for part of this one.
    std::memset(Buffer.Data(), 0, Buffer.Size());
    *Length = Buffer.Size();
    if (RxFlags != nullptr) *RxFlags = 0;
    return _ToskPollForAndReceivePacket(Node, Params, Queue, Buffer.Data(), Length, StopFlag, RxFlags);
}

// ---- Clean-up ------------------------------------------------------------------------------------------------------------

void _ToskOffloadTestCleanUp(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // Traffic is shut off in both directions before the link is reset, and the adapter is stopped
    // only at the end. The calls' outcomes are not reported, so a test keeps the result it had
    // before the clean-up.
    VekSetTransmitUnit(handle, FALSE);
    VekSetReceiveUnit(handle, FALSE);
    VEK_LINK_SETTINGS zero;
    std::memset(&zero, 0, sizeof(zero));
    VekResetLink(handle, &zero, nullptr);
    // Takes off the offloads that the test switched on, so they do not stay set on the adapter.
    VekSetOffloadMode(handle, VEK_OFFLOAD_NONE);
    VekStopAdapter(handle);
}

// ---- Receive checksum test ----------------------------------------------------------------------------------------------

VEK_STATUS _ToskGenericTestRxChecksumOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                             VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // The returned loopback and link results are not looked at here; the frames are sent either
    // way.
    _ToskPrepareAdapterForOffloadTest(Node, Params, LinkSettings, StopFlag, 57);
    VEK_STATUS result = VEK_SUCCESS;
    {
        // The enclosing block ends the buffer's lifetime before the clean-up runs. A failed
        // allocation only sets the result, so the prepared adapter is still cleaned up.
        ToskFrameBuffer frame;
        if (!frame) {
            result = _ToskMakeCode(VEK_NOT_ENOUGH_SPACE);
        } else {
            VekMaskedDebugPrint(kProgressMask, "Starting RX checksum offload test to see if valid/invalid checksums are "
                                               "identified correctly.\n");
            VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(Params->EnableOffloads));
            Node->CurrentTestStatus = TOSK_TEST_STATUS_FRAMES;
            // Round 0 sends frames with a good IPv4 checksum and round 1 the same kind of frames
            // with a broken one. Each round sends the full count, so PacketsToSend = 10 means 20
            // frames when nothing fails.
            for (UINT32 round = 0; round < 2 && result == VEK_SUCCESS; ++round) {
                UINT32 flags = TOSK_TX_FLAG_END_OF_FRAME;
                for (UINT64 sent = 0; MoreFrames(Params, sent, StopFlag) && result == VEK_SUCCESS; ++sent) {
                    // The frame is rebuilt on each pass, so the damage done in round 1 starts from
                    // a fresh checksum and does not add up.
                    const UINT16 length = _ToskBuildPacket(Node, Params, Node->PermanentNetAddress, 0, nullptr, frame.Data());
                    if (round == 1) {
                        // The helper is called for the position of the field only; the checksum it
                        // returns is not used.
                        UINT16 offset = 0;
                        _ToskGetIpV4Checksum(Node, frame.Data(), &offset);
                        // Adds one to the low byte without a carry, which makes the field differ
                        // from the right value in every case: 0x12FF becomes 0x1200. The bound
                        // keeps the write inside the buffer.
                        if (offset + 1u < frame.Size()) ++frame.Data()[offset + 1];
                        // Without the as-built flag, checksum insertion could repair the broken
                        // byte on the way out and the receiver would see a good frame.
                        flags = TOSK_TX_FLAG_END_OF_FRAME | TOSK_TX_FLAG_CHECKSUMS_AS_BUILT;
                    }
                    // A new copy for each send, so that changes made by the transmit path do not
                    // leak into the next frame.
                    UINT32 tx_flags = flags;
                    _ToskSendOnePacket(Node, Params, VekGetCurrentTxQueue(handle), frame.Data(), length, &tx_flags);
                    // The verdict comes from the adapter's own routine. If there is none, the
                    // break leaves the frame loop and the failing result also ends the rounds.
                    const TOSK_RECEIVE_AND_CHECK_IPV4_CHECKSUM check = Node->FunctionTable.ToskFuncReceiveAndCheckIpv4Checksum;
                    if (check == nullptr) {
                        result = VEK_NOT_IMPLEMENTED;
                        break;
                    }
                    BOOLEAN good = FALSE;
                    const VEK_STATUS status = check(Node, Params, StopFlag, &good);
                    // The order of these branches matters. The two known statuses are sorted out
                    // first, then the verdict is compared with the round, and only then are other
                    // errors passed on. In round 0 another error that leaves good at FALSE is
                    // therefore reported as a validation failure, while in round 1 it is returned
                    // as it is.
                    if (status == TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED) {
                        VekMaskedDebugPrint(kErrorMask, "No packet received in IPV4 checksum test.\n");
                        result = _ToskMakeCode(status);
                    } else if (status == TOSK_STATUS_PACKET_FAILED_VALIDATION) {
                        VekMaskedDebugPrint(kErrorMask, "IPv4 checksum test failed to set IPCS in RX descriptor.\n");
                        result = _ToskMakeCode(status);
                    } else if (round == 0 && good == 0) {
                        VekMaskedDebugPrint(kErrorMask, "IPv4 valid checksum set IPE bit in RX descriptor incorrectly.\n");
                        result = _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
                    } else if (round == 1 && good == 1) {
                        VekMaskedDebugPrint(kErrorMask,
                                            "IPv4 invalid checksum test failed to set IPE bit in RX descriptor correctly.\n");
                        result = _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
                    } else if (status != VEK_SUCCESS) {
                        result = status;
                    }
                }
            }
        }
    }
    _ToskOffloadTestCleanUp(Node);
    return result;
}

// ---- Transmit checksum test ---------------------------------------------------------------------------------------------

const TOSK_TX_CHECKSUM_ROUND Global_ToskTxChecksumRounds[TOSK_TX_CHECKSUM_ROUNDS] = {
    {"Testing IPv4 TX checksum offload.\n", 0x0, 45, 46, 47, 31},
    {"Testing IPv4/TCP TX checksum offload.\n", 0x4, 19, 20, 21, 6},
    {"Testing IPv4/UDP TX checksum offload.\n", 0x8, 48, 50, 51, 8},
};

// The layer-2 tag wins over the layer-3 tag, and the SIA tag counts only when it is the whole set.
// For EnableOffloads 0x20000004, round 1 gives type 20 with tag 0x20000000, but round 0 gives
// plain type 31 with tag 0, because the set is more than the layer-3 bit. A round outside the
// table gives type 0 and tag 0.
UINT32 _ToskTxChecksumPacketType(UINT32 Round, UINT32 EnableOffloads, UINT32 *TagBit) {
    UINT32 bit = 0;
    UINT32 type = 0;
    if (Round < TOSK_TX_CHECKSUM_ROUNDS) {
        const TOSK_TX_CHECKSUM_ROUND &row = Global_ToskTxChecksumRounds[Round];
        // Round 0 takes the CTS layer-3 tag only when it is the caller's whole set.
        const bool cts_l3 = Round == 0 ? EnableOffloads == kCtsL3 : (EnableOffloads & kCtsL3) != 0;
        if ((EnableOffloads & kCtsL2) != 0) {
            bit = kCtsL2;
            type = row.CtsL2Type;
        } else if (cts_l3) {
            bit = kCtsL3;
            type = row.CtsL3Type;
        } else if (EnableOffloads == kSia) {
            bit = kSia;
            type = row.SiaType;
        } else {
            type = row.PlainType;
        }
    }
    if (TagBit != nullptr) *TagBit = bit;
    return type;
}

namespace {

// Builds one frame of a transmit-checksum round, computes the checksum the hardware must insert and the offset
// of its field. FALSE when no frame was built or the frame holds nothing in front of its trailer.
bool BuildChecksumFrame(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 Round, UINT32 OffloadSet,
                        UINT8 *Frame, UINT16 *Length, UINT16 *Expected, UINT16 *Offset) {
    *Length = _ToskBuildPacketForOffload(Node, Params, Node->PermanentNetAddress, 0, nullptr, Frame);
    // Kept apart from Length: the trailer is left out of the sum but is still sent. A frame of 100
    // bytes with a trailer of 16 is summed over 84 and sent as 100.
    UINT32 checked = *Length;
    if ((OffloadSet & kCtsL3) != 0) {
        VEK_PACKET_CONTEXT_INFO context{};
        _VekGetPacketContextInfo(Node->AdapterHandle, &context);
        // A frame no longer than its trailer has nothing to sum: the length would wrap past the buffer.
        if (checked <= context.EspTrailerLength) checked = 0;
        else checked -= context.EspTrailerLength;
    }
    if (*Length == 0 || checked == 0) return false;
    // The same header count must be used for both reorderings, otherwise the frame would go out
    // with some headers still in host order.
    const UINT32 count = _ToskGetNumberOfProtocolHeadersAdded(Node->PacketInfo);
    _ToskReorderPacketInHostByteOrder(Node, count, Frame);
    *Offset = 0;
    switch (Round) {
        case 0:
            *Expected = _ToskGetIpV4Checksum(Node, Frame, Offset);
            // Clearing the field makes the hardware prove itself: a right value left in the frame
            // would pass even if nothing had been inserted. Expected was taken beforehand, and
            // offset 0 means no field was found, so nothing is cleared.
            if (*Offset != 0) Frame[*Offset] = Frame[*Offset + 1] = 0;
            break;
        case 1: *Expected = _ToskGetTcpChecksum(Node, Frame, Offset, 0, static_cast<UINT16>(checked)); break;
        default: *Expected = _ToskGetUdpChecksum(Node, Frame, Offset, static_cast<UINT16>(checked), 0); break;
    }
    _ToskReorderPacketInNetworkByteOrder(Node, count, Frame);
    // Both bytes of the field must lie inside the frame. With offset 24 the length has to be at
    // least 26, since 25 < 25 fails.
    return *Offset != 0 && *Offset + 1u < *Length;
}

}  // namespace

VEK_STATUS _ToskGenericTestTxChecksumOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                             VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    // Constructed ahead of the null check, so it is also given a null Params. The rounds below
    // overwrite Params->PacketFormat.
    const ToskOwnParameters own_copy(Params);
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    _ToskPrepareAdapterForOffloadTest(Node, Params, LinkSettings, StopFlag, 51);
    VEK_STATUS result = VEK_SUCCESS;
    {
        ToskFrameBuffer tx, rx;
        if (!tx || !rx) {
            VekMaskedDebugPrint(kErrorMask, "Can't allocate Tx or Rx packet buffer.\n");
            result = _ToskMakeCode(TOSK_STATUS_NO_TRANSMIT_RESOURCE);
        } else {
            VekMaskedDebugPrint(kProgressMask, "Starting TX checksum offload (checksum insertion) test.\n");
            // The set grows from round to round and is never cut back. Round 1 adds 0x4 and round
            // 2 adds 0x8, so the UDP round runs with the IPv4 and TCP bits still on, along with
            // any tag bit picked up earlier.
            UINT32 set = VEK_OFFLOAD_IPV4_TX_CHECKSUM;
            for (UINT32 round = 0; round < TOSK_TX_CHECKSUM_ROUNDS && result == VEK_SUCCESS; ++round) {
                // The previous round's offloads are taken off before the packet type changes; the
                // new set goes on once the format is written.
                VekSetOffloadMode(handle, VEK_OFFLOAD_NONE);
                const TOSK_TX_CHECKSUM_ROUND &row = Global_ToskTxChecksumRounds[round];
                VekMaskedDebugPrint(kProgressMask, "%s", row.LogLine);
                UINT32 tag = 0;
                // In this loop the caller's EnableOffloads only chooses the packet type and tag;
                // the checksum bits come from the round table.
                const UINT32 type = _ToskTxChecksumPacketType(round, Params->EnableOffloads, &tag);
                set |= row.BitAdded | tag;
                // Has to come before the frames are built, since the builder works from Params. It
                // also replaces the caller's payload pattern with 1.
                _ToskWriteOffloadPacketFormat(Params, type);
                VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(set));
                Node->CurrentTestStatus = TOSK_TEST_STATUS_FRAMES;
                for (UINT64 sent = 0; MoreFrames(Params, sent, StopFlag) && result == VEK_SUCCESS; ++sent) {
                    UINT16 length = 0, expected = 0, offset = 0;
                    if (!BuildChecksumFrame(Node, Params, round, set, tx.Data(), &length, &expected, &offset)) {
                        VekMaskedDebugPrint(kFailureMask, "TX checksum offload: no frame to check.\n");
                        result = _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
                        break;
                    }
                    // The send status is not looked at here. The round is judged on what the
                    // receive call returns.
                    _ToskSendOffloadFrame(Node, Params, tx.Data(), length, TOSK_TX_FLAG_END_OF_FRAME);
                    UINT32 received = 0, flags = 0;
                    const VEK_STATUS status = _ToskReceiveOffloadFrame(Node, Params, VekGetCurrentRxQueue(handle), rx,
                                                                       &received, StopFlag, &flags);
                    // A missing frame is reported as a validation failure, unlike in the receive
                    // test, which keeps the not-received status in its code.
                    if (status == TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED) {
                        VekMaskedDebugPrint(kFailureMask, "No packet received in TX checksum offload test.\n");
                        result = _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
                    } else if (status != VEK_SUCCESS) {
                        // A frame lost inside the round fails it as surely as one lost at its end.
                        result = status;
                    } else {
                        // The field arrives high byte first: an expected 0xB1E6 must show 0xB1 at
                        // offset and 0xE6 at offset + 1. If the received frame ends before the
                        // field does, both bytes are taken as 0.
                        const UINT8 high = offset + 1u < received ? rx.Data()[offset] : 0;
                        const UINT8 low = offset + 1u < received ? rx.Data()[offset + 1] : 0;
                        const bool flagged =
                            (flags & (TOSK_RX_FLAG_L4_CHECKSUM_ERROR | TOSK_RX_FLAG_IPV4_CHECKSUM_ERROR)) != 0;
                        // An error flag from the receive side fails the frame even when both bytes
                        // match.
                        if (flagged || high != (expected >> 8) || low != (expected & 0xFF)) {
                            VekMaskedDebugPrint(kFailureMask, "TX Checksum offload failure.\n");
                            VekMaskedDebugPrint(kFailureMask, "Checksum = 0x%02X%02X.  Expected checksum = 0x%04X.\n",
                                                high, low, expected);
                            result = _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
                        }
                    }
                }
            }
        }
    }
    _ToskOffloadTestCleanUp(Node);
    return result;
}

// ---- Tunnel-filter forwarders ---------------------------------------------------------------------------------------------

VEK_STATUS ToskConfigureFiltersForTunneledPackets(TOSK_ADAPTER_NODE *Node, UINT32 Queue,
                                                  TOSK_TXRX_PARAMETERS *Params) {
    VekMaskedDebugPrint(0x110000, "\nSetting device filters for cloud traffic\n");
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // The work is adapter-specific and sits behind this table entry. Only the node is checked;
    // Queue and Params go on unchanged, and the routine's status is returned as it is.
    const TOSK_CONFIGURE_FILTERS_FOR_TUNNELED_PACKETS slot = Node->FunctionTable.ToskFuncConfigureFiltersForTunneledPackets;
    if (slot == nullptr) return _ToskMakeCode(VEK_NOT_IMPLEMENTED);
    return slot(Node, Queue, Params);
}

VEK_STATUS ToskCleanUpFiltersForTunneledPackets(TOSK_ADAPTER_NODE *Node, UINT32 Queue, TOSK_TXRX_PARAMETERS *Params) {
    VekMaskedDebugPrint(0x110000, "\nSetting device filters for cloud traffic\n");
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // Follows the same path as the configure call but through its own table entry, so an adapter
    // may supply one and not the other.
    const TOSK_CLEAN_UP_FILTERS_FOR_TUNNELED_PACKETS slot = Node->FunctionTable.ToskFuncCleanUpFiltersForTunneledPackets;
    if (slot == nullptr) return _ToskMakeCode(VEK_NOT_IMPLEMENTED);
    return slot(Node, Queue, Params);
}
