// Two adapters testing each other: command packets, the responder that echoes what it receives, the sender that
// looks for a responder and judges a counted stream by its echoes (also in lock-step), the dual-adapter and peer
// tests that play both roles in this system, and the wait for a spanning-tree frame.
#include <cstring>

#include "toskpacket.h"
#include "toskpeer.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekoffload.h"
#include "vekos.h"
#include "vektxrx.h"

using tosk_peer::kBroadcast;
using tosk_peer::StopFlagOrLocal;

namespace {

constexpr UINT32 kEntryMask = 0x10000;
constexpr UINT32 kLinkMask = 0x2000;
constexpr UINT32 kQueueMask = 0x20;
constexpr UINT32 kProgressMask = 0x100000;
constexpr UINT32 kErrorMask = 0x900000;
constexpr char kCommandMarker[TOSK_COMMAND_MARKER_SIZE + 1] = "TOSK COMMAND";
// Attempt n may send 8 * n frames, so a full search of nine attempts sends up to 8 * 45 = 360.
constexpr UINT32 kSearchAttempts = 9;
constexpr UINT32 kSearchRestartAttempt = 5;
constexpr UINT32 kSearchWaitMs = 100;
constexpr UINT32 kLocateWaitMs = 5;
// The first pass runs with packet pacing disabled; the second is made with pacing enabled, and
// only if too few echoes came back.
constexpr UINT32 kSenderPasses = 2;
// Tries for one link speed. Each may go through kPeerResetTries rounds of resets, so a speed that
// does not link costs up to 5 * 3 = 15 rounds.
constexpr UINT32 kPeerTries = 5;
constexpr UINT32 kPeerRetryWaitMs = 2000;
constexpr UINT32 kPeerResetTries = 3;
constexpr VEK_MAC_TYPE kExternalLoopbackMacType = 0x30002;
constexpr UINT32 kSpanningTreeBufferSize = 2048;
constexpr UINT32 kSpanningTreeDefaultMs = 90000;
// The multicast address to which bridges send their spanning-tree frames. The search at the end of
// the file compares the destination of received frames with it.
constexpr UINT8 kBridgeGroupAddress[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x00};
// Bytes of a frame up to the end of the diagnostics signature (Ethernet header and 22 signature bytes).
constexpr UINT32 kSignatureEnd = 36;

// Compares with 1 exactly, so another non-zero value counts as not set.
bool IsSet(BOOLEAN Option) { return Option == 1; }
const CHAR *TextOf(VEK_STATUS Status) { return VekGetStatusCodeDescription(Status); }
// Both 0 and TOSK_NO_PACKET_LIMIT stand for no limit. The dual-adapter test relies on this for its
// two packet counts.
bool IsLimit(UINT64 Count) { return Count != 0 && Count != TOSK_NO_PACKET_LIMIT; }

// The length is tested first because the receive buffers are reused: in a short frame the
// signature bytes could be left over from an earlier one.
bool HasSignature(const UINT8 *Frame, UINT32 Length) {
    return Length >= kSignatureEnd && _ToskPacketHasDiagnosticSignature(Frame) == TRUE;
}

void RefreshLinkState(TOSK_ADAPTER_NODE *Node) { VekGetLinkState(Node->AdapterHandle, &Node->CachedLinkState); }

// The 16-bit word at Offset of a receive descriptor (host order) written most significant byte first.
void PutDescriptorWord(const UINT8 *Descriptor, UINT32 Offset, UINT8 *To) {
    // Copied with memcpy because Descriptor is a plain byte array and a word in it need not be
    // aligned. A word of 0x1234 is written as 12 34.
    UINT16 word = 0;
    std::memcpy(&word, Descriptor + Offset, sizeof(word));
    To[0] = static_cast<UINT8>(word >> 8);
    To[1] = static_cast<UINT8>(word);
}

// The reply to a "get IEEE statistics" command: the counters without the command frame itself.
void AnswerIeeeStatsCommand(TOSK_ADAPTER_NODE *Node, UINT8 *Frame) {
    TOSK_IEEE_STATS stats{};
    ToskGetIeeeStats(Node, &stats);
    // A family that does not count good frames leaves 0, which stays 0.
    if (stats.GoodPacketsReceived != 0) --stats.GoodPacketsReceived;
    // The reply goes to the source address of the command frame, bytes 6 to 11, and carries the
    // same command code. The counters must fit in TOSK_COMMAND_MAX_DATA, or the send refuses them.
    UINT8 requester[6];
    std::memcpy(requester, Frame + 6, sizeof(requester));
    _ToskSendCommandPacket(Node, requester, TOSK_COMMAND_GET_IEEE_STATS, &stats, sizeof(stats));
}

}  // namespace

// ---- Command packets -------------------------------------------------------------------------------------------

VEK_STATUS _ToskSendCommandPacket(TOSK_ADAPTER_NODE *Node, UINT8 *Destination, UINT32 Command, void *Data,
                                  UINT32 DataSize) {
    if (Node == nullptr || Destination == nullptr) return VEK_INVALID_PARAMETER;
    // The frame has room for 70 data bytes; more would be written past it.
    if (Data != nullptr && DataSize > TOSK_COMMAND_MAX_DATA) {
        VekMaskedDebugPrint(kErrorMask, "_ToskSendCommandPacket: %d data bytes do not fit a command packet\n", DataSize);
        return VEK_INVALID_PARAMETER;
    }
    // Zeroed, so the bytes behind a short Data block go out as 0 and not as stack contents.
    std::array<UINT8, TOSK_COMMAND_PACKET_SIZE> frame{};
    std::memcpy(frame.data(), Destination, 6);
    std::memcpy(frame.data() + 6, Node->PermanentNetAddress, 6);
    frame[12] = static_cast<UINT8>(TOSK_COMMAND_PACKET_SIZE);
    frame[13] = 0;
    std::memcpy(frame.data() + TOSK_COMMAND_MARKER_OFFSET, kCommandMarker, TOSK_COMMAND_MARKER_SIZE);
    // Low byte first, which is the order _ToskIdentifyCommandPacket puts back together: 0x0102 is
    // sent as 02 01 00 00.
    for (UINT32 i = 0; i < 4; ++i) frame[TOSK_COMMAND_CODE_OFFSET + i] = static_cast<UINT8>(Command >> (8 * i));
    if (Data != nullptr) std::memcpy(frame.data() + TOSK_COMMAND_DATA_OFFSET, Data, DataSize);
    // Goes out on queue 0 and waits for the confirmation up to the timeout, so the status tells
    // whether the frame was sent, not whether a peer acted on it.
    return VekTransmitDataOnQueueAndConfirm(Node->AdapterHandle, 0, frame.data(), TOSK_COMMAND_PACKET_SIZE,
                                            TOSK_COMMAND_SEND_TIMEOUT, nullptr);
}

UINT32 _ToskIdentifyCommandPacket(const UINT8 *Frame, UINT32 Length) {
    // A runt holds no code of its own: what lies beyond it in the buffer is an earlier frame's.
    if (Frame == nullptr || Length < TOSK_COMMAND_DATA_OFFSET) return TOSK_COMMAND_NONE;
    return _ToskIdentifyCommandPacket(Frame);
}

// The count is taken in host byte order and copied bytewise, as its place in the frame need not be
// aligned. On false Count is left untouched.
bool _ToskReadStartCommandCount(const UINT8 *Frame, UINT32 Length, UINT64 *Count) {
    if (Frame == nullptr || Count == nullptr || Length < TOSK_COMMAND_DATA_OFFSET + sizeof(UINT64)) return false;
    std::memcpy(Count, Frame + TOSK_COMMAND_DATA_OFFSET, sizeof(UINT64));
    return true;
}

// ---- The responder ----------------------------------------------------------------------------------------------

VEK_STATUS _ToskGenericActAsResponder(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                      VEK_LINK_SETTINGS * /*LinkSettings*/, UINT32 *StopFlag) {
    const VEK_STATUS transmit_failure = _ToskMakeCode(TOSK_STATUS_TRANSMIT_FAILURE);
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // With null Params the zeroed set applies: no fabric tag and no offload, while smart echo
    // stays on because its option is a disable flag.
    TOSK_TXRX_PARAMETERS own_params{};
    TOSK_TXRX_PARAMETERS *params = Params != nullptr ? Params : &own_params;
    StopFlagOrLocal stop(StopFlag);
    ToskFrameBuffer buffer(TOSK_RESPONDER_BUFFER_SIZE);
    if (!buffer) return transmit_failure;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const bool fabric_tag = IsSet(params->AddFabricTag);
    // The frame is received behind a gap of the tag's size, so the tag can later be written in
    // front of it without moving the frame.
    UINT8 *frame = buffer.Data() + (fabric_tag ? TOSK_FABRIC_TAG_SIZE : 0);
    // The receive is offered the room after the tag, never more than the buffer holds.
    const UINT32 room = buffer.Size() - static_cast<UINT32>(frame - buffer.Data());

    // The verdict at the end is drawn from these counters, so counts from an earlier test must not
    // remain in them.
    ToskClearAdapterStatistics(Node);
    _ToskDetermineAndRunTxRxCallback(Node);
    if (IsSet(params->DropBadPackets)) VekSetStoreBadPacket(handle, FALSE);
    // The offload is set up only if it was requested and the adapter can do it. The mode goes back
    // to none when the loop has ended.
    if ((params->EnableOffloads & VEK_OFFLOAD_MACSEC) != 0 && VekIsOffloadCapable(handle, VEK_OFFLOAD_MACSEC) == TRUE) {
        VekSetTxDescriptorType(handle, static_cast<VEK_DESCRIPTOR_TYPE>(1));
        VekSetRxDescriptorType(handle, static_cast<VEK_DESCRIPTOR_TYPE>(1));
        VekSetOffloadMode(handle, VEK_OFFLOAD_MACSEC);
    }
    std::array<UINT8, TOSK_RESPONDER_DESCRIPTOR_SIZE> descriptor{};
    TOSK_DIAGS_STATS &stats = Node->DiagsStats;

    // A round looks at the link, works through the frames that are pending and runs the callback.
    // The callback thus also gets its turn when no traffic arrives.
    while (!stop.Stopped()) {
        if (VekHasLinkChanged(handle) == TRUE) {
            VekMaskedDebugPrint(kLinkMask, "Link changed interrupt - querying\n");
            RefreshLinkState(Node);
        }
        // The count is taken once per round; frames that arrive while these are handled wait for
        // the next round.
        UINT32 pending = 0;
        VekGetReceiveResourceCount(handle, &pending);
        for (UINT32 i = 0; i < pending && !stop.Stopped(); ++i) {
            // Set again for each frame because the receive call takes the room in this variable
            // and returns the frame length in it.
            UINT32 length = room;
            UINT32 flags = 0;
            if (VekReceiveDataAndDescriptor(handle, frame, &length, &flags, descriptor.data()) != VEK_SUCCESS) {
                ++stats.ReceiveErrors;
                continue;
            }
            // A frame has arrived although the cached state says there is no link, so the cache is
            // out of date and is refreshed.
            if (Node->CachedLinkState.LinkEstablished != TRUE) {
                VekMaskedDebugPrint(kLinkMask, "Link changed rx packet - querying\n");
                RefreshLinkState(Node);
            }
            // The four commands handled below leave by continue, before the frame is counted or
            // echoed. Command traffic therefore does not distort the ratio by which the test is
            // judged.
            const UINT32 command = _ToskIdentifyCommandPacket(frame, length);
            if (command == TOSK_COMMAND_RESET_ADAPTER) {
                VekMaskedDebugPrint(kQueueMask, "Responder received reset adapter command\n");
                VekResetAdapter(handle);
                continue;
            }
            if (command == TOSK_COMMAND_STOP) {
                VekMaskedDebugPrint(kQueueMask, "Responder received stop command\n");
                *stop.Get() = 1;
                continue;
            }
            if (command == TOSK_COMMAND_CLEAR_STATISTICS) {
                VekMaskedDebugPrint(kQueueMask, "Responder received clear stats command\n");
                ToskClearAdapterStatistics(Node);
                continue;
            }
            if (command == TOSK_COMMAND_GET_IEEE_STATS) {
                VekMaskedDebugPrint(kQueueMask, "Responder received get IEEE stats command\n");
                AnswerIeeeStatsCommand(Node, frame);
                continue;
            }
            // Reported but not dropped: an unknown command is counted and echoed like a data
            // frame.
            if (command != TOSK_COMMAND_NONE) {
                VekMaskedDebugPrint(kQueueMask, "Responder received unhandled command 0x%x\n", command);
            }
            // The old source becomes the destination before it is overwritten with this adapter's
            // address; the other order would lose it. Both addresses take 12 bytes, so a shorter
            // frame is echoed unchanged.
            if (!IsSet(params->SmartEchoDisabled) && length >= 12) {
                std::memcpy(frame, frame + 6, 6);
                std::memcpy(frame + 6, Node->PermanentNetAddress, 6);
            }
            ++stats.PacketsReceived;
            UINT8 *send = frame;
            UINT32 send_length = length;
            // The tag is rebuilt for each frame from the words at 14 and 16 of its receive
            // descriptor, which land in tag bytes 2 to 5. The send then starts at the tag and is
            // longer by its size: a 60-byte frame goes out with 60 + TOSK_FABRIC_TAG_SIZE bytes.
            if (fabric_tag) {
                UINT8 *tag = buffer.Data();
                std::memset(tag, 0, TOSK_FABRIC_TAG_SIZE);
                PutDescriptorWord(descriptor.data(), 14, tag + 2);
                PutDescriptorWord(descriptor.data(), 16, tag + 4);
                handle->PacketContextInfo.FabricTagEnabled = TRUE;
                send = tag;
                send_length += TOSK_FABRIC_TAG_SIZE;
            } else {
                handle->PacketContextInfo.FabricTagEnabled = FALSE;
            }
            const UINT32 queue = VekGetCurrentTxQueue(handle);
            UINT32 tx_flags = TOSK_TX_FLAG_END_OF_PACKET;
            const VEK_STATUS sent = _ToskSendOnePacket(Node, params, queue, send, send_length, &tx_flags);
            // The break leaves the inner loop only. The callback runs, and the next round asks
            // again how many frames are pending.
            if (sent != VEK_SUCCESS) {
                ++stats.TransmitErrors;
                VekMaskedDebugPrint(kErrorMask, "VekTransmitDataAndConfirm on queue %d failed code %08x, %s\n", queue,
                                    sent, TextOf(sent));
                break;
            }
        }
        _ToskDetermineAndRunTxRxCallback(Node);
    }
    // The responder is judged by the same rule as a sender, from its own received and sent
    // counters.
    const VEK_STATUS result = _ToskDetermineSenderResults(Node);
    VekSetOffloadMode(handle, VEK_OFFLOAD_NONE);
    return result;
}

// Wraps the responder loop in a start and a stop of the adapter. The stop comes after the result
// has been taken, so the adapter is down when the caller gets it.
VEK_STATUS _ToskGenericTestResponder(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                     VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    _ToskStartAdapterForTest(Node, Params, LinkSettings, TRUE);
    const VEK_STATUS result = _ToskGenericActAsResponder(Node, Params, LinkSettings, StopFlag);
    VekStopAdapter(Node->AdapterHandle);
    return result;
}

// Passes if more than a quarter of the frames sent came back. The division drops the remainder:
// 100 sent need 26 received, and 3 sent need 1. With nothing sent, one received frame is still
// required.
VEK_STATUS _ToskDetermineSenderResults(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    const TOSK_DIAGS_STATS &stats = Node->DiagsStats;
    VekMaskedDebugPrint(kProgressMask, "_ToskDetermineSenderResults:\n");
    VekMaskedDebugPrint(kProgressMask, " PacketsReceived = %d\n", static_cast<UINT32>(stats.PacketsReceived));
    VekMaskedDebugPrint(kProgressMask, " PacketsSent = %d\n", static_cast<UINT32>(stats.PacketsTransmitted));
    if (stats.PacketsReceived > stats.PacketsTransmitted / 4) return VEK_SUCCESS;
    return _ToskMakeCode(TOSK_STATUS_TOO_MANY_MISSING_PACKETS);
}

// ---- Finding a responder ----------------------------------------------------------------------------------------

VEK_STATUS _ToskLocateResponder(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT8 *Destination,
                                UINT8 *ResponderAddress, UINT32 *StopFlag) {
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    ToskFrameBuffer rx(TOSK_MAX_PACKET_SIZE);
    ToskFrameBuffer tx(TOSK_MAX_PACKET_SIZE);
    if (!rx || !tx) return VEK_INVALID_PARAMETER;
    StopFlagOrLocal stop(StopFlag);
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    TOSK_DIAGS_STATS &stats = Node->DiagsStats;
    // Stays the answer unless an echo is found and its address can be stored.
    VEK_STATUS result = _ToskMakeCode(TOSK_STATUS_RESPONDER_NOT_FOUND);
    Node->CurrentTestStatus = TOSK_PHASE_SEARCH;
    // The caller's Params are changed here, pacing and packet format, and are not put back.
    Params->TxPacketPacingDisabled = TRUE;
    // The send limit further down compares the total sent with PacketsToSend, so each call has to
    // start counting from zero.
    ToskClearAdapterStatistics(Node);
    Params->PacketFormat = TOSK_SENDER_PACKET_FORMAT;
    // Built once and sent again in each round; the search needs no varying data.
    const UINT16 length = _ToskBuildPacket(Node, Params, Destination, 0, nullptr, tx.Data());
    _ToskDetermineAndRunTxRxCallback(Node);
    bool found = false;
    while (!stop.Stopped() && !found) {
        UINT32 tx_flags = TOSK_TX_FLAG_END_OF_PACKET;
        // The send status is not looked at. A failed send does not end the search, which goes on
        // until an echo arrives, the limit is reached or a stop is requested.
        VekTransmitDataAndConfirm(handle, tx.Data(), length, TOSK_CONFIRM_TIMEOUT, &tx_flags);
        _ToskUpdateTxStats(Node, Params);
        VekDelayMilliseconds(kLocateWaitMs);
        UINT32 pending = 0;
        VekGetReceiveResourceCount(handle, &pending);
        for (UINT32 i = 0; i < pending; ++i) {
            UINT32 received = rx.Size();
            UINT32 rx_flags = 0;
            if (VekReceiveData(handle, rx.Data(), &received, &rx_flags) != VEK_SUCCESS) continue;
            // Both tests must hold, so other traffic on the wire is not taken for an echo. The
            // signature test also covers frames that are too short to hold one.
            if (_ToskIsPacketMyPacket(Node, rx.Data(), Params) != 1 || !HasSignature(rx.Data(), received)) continue;
            // With an address to fill in, the first echo ends the search. Without one, echoes are
            // only counted and the result stays "not found".
            if (ResponderAddress != nullptr) {
                // Bytes 6 to 11 are the source address, where a responder with smart echo has put
                // its own.
                std::memcpy(ResponderAddress, rx.Data() + 6, 6);
                result = _ToskMakeCode(TOSK_STATUS_RESPONDER_FOUND);
                found = true;
                break;
            }
            ++stats.PacketsReceived;
        }
        if (found) break;
        // With a limit of 8, as in the first search attempt, the rounds take at least 8 * 5 = 40
        // ms if each sends one frame.
        if (stats.PacketsTransmitted >= Params->PacketsToSend && Params->PacketsToSend != TOSK_NO_PACKET_LIMIT) break;
        _ToskDetermineAndRunTxRxCallback(Node);
    }
    return result;
}

VEK_STATUS _ToskFindResponder(TOSK_ADAPTER_NODE *Node, UINT8 *ResponderAddress, VEK_LINK_SETTINGS *LinkSettings,
                              UINT32 *StopFlag) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    StopFlagOrLocal stop(StopFlag);
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    UINT8 destination[6];
    std::memcpy(destination, kBroadcast, sizeof(destination));
    TOSK_TXRX_PARAMETERS params{};
    ToskClearAdapterStatistics(Node);
    Node->CurrentTestStatus = TOSK_PHASE_LINK;

    UINT32 attempt = 0;
    VEK_STATUS result = VEK_SUCCESS;
    // No link leads to one full recovery: adapter reset, link reset with the caller's settings and
    // both units switched on again. If the second poll fails too, no frame is sent and the missing
    // link is reported.
    if (_ToskPollForValidLinkState(Node, stop.Get(), 0, FALSE) != TRUE) {
        VekMaskedDebugPrint(kProgressMask, "_ToskFindResponder - Adapter didnt link. Resetting and retrying..\n");
        VekResetAdapter(handle);
        VekResetLink(handle, LinkSettings, nullptr);
        VekSetTransmitUnit(handle, TRUE);
        VekSetReceiveUnit(handle, TRUE);
        if (_ToskPollForValidLinkState(Node, stop.Get(), 0, FALSE) != TRUE) {
            VekMaskedDebugPrint(kErrorMask, "_ToskFindResponder - *Invalid* link state!\n");
            result = VEK_ADAPTER_HAS_NO_LINK;
            VekMaskedDebugPrint(kProgressMask, "%d attempts to find responder\n", attempt);
            return result;
        }
    }
    VekMaskedDebugPrint(kProgressMask, "_ToskFindResponder - Adapter has valid link state!\n");
    Node->CurrentTestStatus = TOSK_PHASE_SEARCH;
    // The search loop stops when this counter is not 0, so frames counted while the link came up
    // must not remain in it.
    Node->DiagsStats.PacketsReceived = 0;
    params.PacketFormat = TOSK_SENDER_PACKET_FORMAT;
    params.AcceptBroadcastPackets = FALSE;
    params.PacketSize = TOSK_SENDER_PACKET_SIZE;
    for (attempt = 1; attempt <= kSearchAttempts; ++attempt) {
        if (stop.Stopped() || Node->DiagsStats.PacketsReceived != 0) break;
        // The effort grows with the attempts: 8 frames in the first, 16 in the second and 72 in
        // the ninth.
        params.PacketsToSend = 8ull * attempt;
        result = _ToskLocateResponder(Node, &params, destination, ResponderAddress, stop.Get());
        if (result == TOSK_STATUS_RESPONDER_FOUND) {
            Node->CurrentTestStatus = TOSK_PHASE_FOUND;
            VekMaskedDebugPrint(kProgressMask, "Responder Found!\n");
            // Callers test for VEK_SUCCESS, so the "found" code is replaced and does not leave
            // this function.
            result = VEK_SUCCESS;
            break;
        }
        // Leaving here after the last attempt saves a useless wait and keeps the attempt number
        // printed below at 9.
        if (attempt == kSearchAttempts) break;
        // True after attempt 4, so the adapter is started afresh and attempts 5 to 9 run on it.
        // The poll gives the link time to return before the next frames go out.
        if (attempt + 1 == kSearchRestartAttempt) {
            VekMaskedDebugPrint(kProgressMask, "Responder not found first try, resetting and trying again\n");
            _ToskStartAdapterForTest(Node, nullptr, LinkSettings, TRUE);
            _ToskPollForValidLinkState(Node, stop.Get(), 0, FALSE);
        }
        VekDelayMilliseconds(kSearchWaitMs);
    }
    VekMaskedDebugPrint(kProgressMask, "%d attempts to find responder\n", attempt);
    return result;
}

// ---- Sending to a responder -------------------------------------------------------------------------------------

VEK_STATUS _ToskTransmitToResponder(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT8 *ResponderAddress,
                                    UINT32 /*Unused*/, UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag) {
    // Checked before anything is allocated; the buffers are freed on every way out.
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    ToskFrameBuffer rx(TOSK_MAX_PACKET_SIZE);
    ToskFrameBuffer tx(TOSK_MAX_PACKET_SIZE);
    if (!rx || !tx) {
        VekMaskedDebugPrint(kErrorMask, "_ToskTransmitToResponder could not allocate Rx/Tx resources\n");
        return VEK_INVALID_PARAMETER;
    }
    StopFlagOrLocal stop(StopFlag);
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    TOSK_DIAGS_STATS &stats = Node->DiagsStats;
    // The answer if a stop is requested during the first pass, before there are counters to judge.
    VEK_STATUS result = _ToskMakeCode(TOSK_STATUS_TRANSMIT_FAILURE);
    if (_ToskPollForValidLinkState(Node, stop.Get(), 0, Params->IgnoreLinkStatus) != TRUE) {
        VekMaskedDebugPrint(kProgressMask, "_ToskTransmitToResponder: No Link!\n");
        return VEK_ADAPTER_HAS_NO_LINK;
    }
    // Written to the caller's Params. Pacing is switched on again only when the first pass has
    // failed.
    Params->TxPacketPacingDisabled = TRUE;
    bool built = false;
    UINT16 length = 0;
    UINT32 cycle = 0;
    for (UINT32 pass = 0; pass < kSenderPasses; ++pass) {
        // Cleared for each pass, so the echoes of a failed pass do not help the next one.
        ToskClearAdapterStatistics(Node);
        Params->PacketFormat = TOSK_SENDER_PACKET_FORMAT;
        // A fixed frame is built once and serves both passes; with random data the second pass
        // gets a new one. The cycle number passed to _ToskSetIpSec goes up with each build.
        if (!built || IsSet(Params->GenerateRandomPacketData) || IsSet(Params->GenerateRandomPayloadData)) {
            _ToskSetIpSec(Node, Params, cycle++);
            length = _ToskBuildPacket(Node, Params, ResponderAddress, DataLength, Data, tx.Data());
            built = true;
        }
        // The body runs before the count is tested, so even a PacketsToSend of 0 sends one frame
        // per pass. Echoes are collected before each send; those that come in after the last send
        // are not counted.
        do {
            _ToskDetermineAndRunTxRxCallback(Node);
            // On the second pass result still holds the failed verdict of the first, so a stop
            // does not report success.
            if (stop.Stopped()) return result;
            UINT32 pending = 0;
            VekGetReceiveResourceCount(handle, &pending);
            for (UINT32 i = 0; i < pending; ++i) {
                UINT32 received = rx.Size();
                UINT32 rx_flags = 0;
                if (VekReceiveData(handle, rx.Data(), &received, &rx_flags) != VEK_SUCCESS) continue;
                // An echo is recognised by the signature alone; its addresses are not compared
                // here.
                if (HasSignature(rx.Data(), received)) ++stats.PacketsReceived;
            }
            const UINT32 queue = VekGetCurrentTxQueue(handle);
            const VEK_STATUS sent = _ToskSendOnePacket(Node, Params, queue, tx.Data(), length, nullptr);
            // A failed send is printed and the loop goes on; it does not fail the test by itself.
            // The ratio of received to sent frames decides.
            if (sent != VEK_SUCCESS) {
                VekMaskedDebugPrint(kErrorMask, "VekTransmitDataAndConfirm on queue %d failed code %08x, %s\n", queue,
                                    sent, TextOf(sent));
            }
        } while (stats.PacketsTransmitted < Params->PacketsToSend || Params->PacketsToSend == TOSK_NO_PACKET_LIMIT);
        if (stop.Stopped()) return result;
        result = _ToskDetermineSenderResults(Node);
        if (result == VEK_SUCCESS) break;
        Params->TxPacketPacingDisabled = FALSE;
    }
    return result;
}

// Starts the adapter, finds a responder and then sends the counted stream to the address found. A
// failed search is returned as it is. The adapter is not stopped here, which is left to the
// caller.
VEK_STATUS _ToskGenericTestSender(TOSK_ADAPTER_NODE *Node, UINT32 PacketsToSend, VEK_LINK_SETTINGS *LinkSettings,
                                  UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    TOSK_TXRX_PARAMETERS params{};
    VekStartAdapter(handle);
    VekSetTransmitUnit(handle, TRUE);
    VekSetReceiveUnit(handle, TRUE);
    Node->CurrentTestStatus = TOSK_PHASE_SEARCH;
    UINT8 responder[6] = {};
    const VEK_STATUS found = _ToskFindResponder(Node, responder, LinkSettings, StopFlag);
    if (found != VEK_SUCCESS) {
        VekMaskedDebugPrint(kErrorMask, "_ToskGenericTestSender: Responder Not Found\n");
        return found;
    }
    Node->CurrentTestStatus = TOSK_PHASE_TRANSMIT;
    params.PacketFormat = TOSK_SENDER_PACKET_FORMAT;
    params.AcceptBroadcastPackets = FALSE;
    params.PacketSize = TOSK_SENDER_PACKET_SIZE;
    params.PacketsToSend = PacketsToSend;
    params.TxPacketPacingDisabled = FALSE;
    return _ToskTransmitToResponder(Node, &params, responder, 0, DataLength, Data, StopFlag);
}

// ---- The lock-step sender ---------------------------------------------------------------------------------------

VEK_STATUS _ToskGenericTestSenderLockStep(TOSK_ADAPTER_NODE *Node, UINT32 PacketsToSend,
                                          VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength, UINT8 *Data,
                                          UINT32 PacketFormat, UINT32 *StopFlag) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // The adapter must be started with both units on before the search, which sends frames and
    // listens for echoes.
    VekStartAdapter(handle);
    VekSetTransmitUnit(handle, TRUE);
    VekSetReceiveUnit(handle, TRUE);
    Node->CurrentTestStatus = TOSK_PHASE_SEARCH;
    UINT8 responder[6] = {};
    const VEK_STATUS found = _ToskFindResponder(Node, responder, LinkSettings, StopFlag);
    if (found != VEK_SUCCESS) return found;
    Node->CurrentTestStatus = TOSK_PHASE_FOUND;
    // LinkSettings were used up by the search; the function called here ignores them.
    return _ToskGenericTransmitToSenderLockStep(Node, PacketsToSend, LinkSettings, DataLength, Data, PacketFormat,
                                                responder, StopFlag);
}

// Fills a parameter set for the lock-step test and hands the traffic to it. The caller must have
// started the adapter and found the responder.
VEK_STATUS _ToskGenericTransmitToSenderLockStep(TOSK_ADAPTER_NODE *Node, UINT32 PacketsToSend,
                                                VEK_LINK_SETTINGS * /*LinkSettings*/, UINT16 DataLength, UINT8 *Data,
                                                UINT32 PacketFormat, UINT8 *ResponderAddress, UINT32 *StopFlag) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    TOSK_TXRX_PARAMETERS *params = ToskAllocateTxrxParametersStructure(FALSE);
    if (params == nullptr) return VEK_INVALID_PARAMETER;
    ToskClearAdapterStatistics(Node);
    params->AcceptBroadcastPackets = FALSE;
    params->PacketSize = TOSK_SENDER_PACKET_SIZE;
    params->PacketsToSend = PacketsToSend;
    params->TxPacketPacingDisabled = FALSE;
    params->VerifyReceiveData = TRUE;
    params->ClearStatsCounts = TRUE;
    params->PacketVerifyPercentage = 100;
    params->PacketFormat = PacketFormat;
    // Frame sizes are drawn between the two bounds below, 100 and 1024.
    params->GenerateRandomPacketSize = TRUE;
    params->MinRandomPacketSize = 100;
    params->MaxRandomPacketSize = 1024;
    params->ConfirmEveryTransmit = TRUE;
    // A run without a limit carries on after a verification error, as one bad frame would
    // otherwise end it. A counted run keeps the setting it was allocated with.
    if (PacketsToSend == 0 || PacketsToSend == TOSK_NO_PACKET_LIMIT) params->ContinueAfterVerifyError = TRUE;
    // Just the low 16 bits of the format are compared, so upper bits may be set without switching
    // the random data off.
    if ((PacketFormat & 0xFFFF) == 1) {
        params->GenerateRandomPacketData = TRUE;
        params->GenerateRandomPayloadData = TRUE;
    }
    Node->CurrentTestStatus = TOSK_PHASE_TRANSMIT;
    const VEK_STATUS result =
        _ToskGenericTestTransmitAndReceiveLockStep(Node, params, ResponderAddress, DataLength, Data, StopFlag);
    // The set belongs to this function and is given up after the test has returned, so the callee
    // must not keep a pointer to it.
    _VekFreeMemory(params, __FILE__, __LINE__);
    return result;
}

// ---- Both roles in this system ----------------------------------------------------------------------------------

VEK_STATUS _ToskGenericTestDualAdapterSenderResponder(TOSK_ADAPTER_NODE *SenderNode, TOSK_ADAPTER_NODE *ResponderNode,
                                                      TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                                                      UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag) {
    VekMaskedDebugPrint(kEntryMask, "Entering %s\n", __func__);
    if (SenderNode == nullptr || ResponderNode == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    StopFlagOrLocal stop(StopFlag);
    TOSK_ADAPTER_NODE *sender = SenderNode;
    TOSK_ADAPTER_NODE *responder = ResponderNode;
    VEK_ADAPTER_HANDLE sender_handle = sender->AdapterHandle;
    VEK_ADAPTER_HANDLE responder_handle = responder->AdapterHandle;

    // Both adapters get the same parameters and link settings. From here on each way out passes
    // the two stop calls at the end.
    _ToskStartAdapterForTest(sender, Params, LinkSettings, TRUE);
    _ToskStartAdapterForTest(responder, Params, LinkSettings, TRUE);
    if (IsSet(Params->ClearStatsCounts)) {
        ToskClearAdapterStatistics(sender);
        ToskClearAdapterStatistics(responder);
    }
    // Selects the sender's queues, first for transmit and then for receive.
    _ToskSetTxRxQueue(sender, Params, TRUE);
    _ToskSetTxRxQueue(sender, Params, FALSE);
    VekGetCurrentTxQueue(sender_handle);
    VekGetCurrentTxQueue(responder_handle);
    sender->CurrentTestStatus = TOSK_PHASE_LINK;

    VEK_STATUS result = VEK_ADAPTER_HAS_NO_LINK;
    // The responder is not polled when the sender has no link, which saves a second wait.
    const bool linked = _ToskPollForValidLinkState(sender, stop.Get(), 0, Params->IgnoreLinkStatus) == TRUE &&
                        _ToskPollForValidLinkState(responder, stop.Get(), 0, Params->IgnoreLinkStatus) == TRUE;
    if (!linked) {
        VekMaskedDebugPrint(kErrorMask,
                            "Test did not start because one of the adapters did not have link - returning 0x%x\n",
                            result);
    } else {
        ToskFrameBuffer tx(TOSK_MAX_PACKET_SIZE);
        ToskFrameBuffer sender_rx(TOSK_MAX_PACKET_SIZE);
        ToskFrameBuffer responder_rx(TOSK_MAX_PACKET_SIZE);
        if (!tx || !sender_rx || !responder_rx) {
            // Out of memory is not a missing link.
            result = VEK_RESOURCE_ALLOCATION_FAILED;
        } else {
            TOSK_DIAGS_STATS &stats = sender->DiagsStats;
            // The counters may hold earlier traffic when ClearStatsCounts is off, so the limits
            // are measured from these values: a start of 1000 and a limit of 500 end at 1500.
            const UINT64 transmitted_at_start = stats.PacketsTransmitted;
            const UINT64 received_at_start = stats.PacketsReceived;
            sender->CurrentTestStatus = TOSK_PHASE_DUAL;
            // A missing receive limit counts as already met. A missing send limit is treated
            // differently: tx_done then stays false, and the test runs until a stop or a failure.
            bool rx_done = !IsLimit(Params->PacketsToReceive);
            bool tx_done = false;
            bool built = false;
            UINT16 length = 0;
            UINT32 cycle = 0;
            // If one of these options is set, a new frame is built for each round; otherwise the
            // first one is sent again and again.
            const bool rebuild = IsSet(Params->GenerateRandomPacketData) || IsSet(Params->GenerateRandomPayloadData) ||
                                 IsSet(Params->GenerateRandomPacketSize) || IsSet(Params->GenerateRandomPayloadSize);
            while (!stop.Stopped()) {
                if (!built || rebuild) {
                    _ToskSetIpSec(sender, Params, cycle++);
                    length = _ToskBuildPacket(sender, Params, responder->PermanentNetAddress, DataLength, Data, tx.Data());
                    built = true;
                }
                // With all queues selected, the sender's transmit queue is set again before each
                // send, and the call below asks for the current one.
                if (Params->TxQueueNumber == TOSK_ALL_QUEUES) _ToskSetTxRxQueue(sender, Params, TRUE);
                VEK_STATUS status =
                    _ToskSendOnePacket(sender, Params, VekGetCurrentTxQueue(sender_handle), tx.Data(), length, nullptr);
                if (status != VEK_SUCCESS) {
                    VekMaskedDebugPrint(kErrorMask, "VekTransmitDataAndConfirm failed code %08x, %s\n", status,
                                        TextOf(status));
                    result = status;
                    break;
                }
                // The responder receives next, so the expected source is the sender. It is set in
                // each round because the echo half below may have changed it.
                if (IsSet(Params->RestrictToExpectedSource)) {
                    std::memcpy(Params->ExpectedSourceAddress, sender->PermanentNetAddress, 6);
                }
                UINT32 echo_length = responder_rx.Size();
                status = _ToskPollForAndReceivePacket(responder, Params, VekGetCurrentRxQueue(responder_handle),
                                                      responder_rx.Data(), &echo_length, stop.Get(), nullptr);
                if (status != VEK_SUCCESS) {
                    VekMaskedDebugPrint(kErrorMask, "Packet was sent but was not received by responder\n");
                    result = status;
                    break;
                }
                // Same address swap as in the responder loop: the echo goes back to its source and
                // carries the responder's address.
                if (!IsSet(Params->SmartEchoDisabled)) {
                    std::memcpy(responder_rx.Data(), responder_rx.Data() + 6, 6);
                    std::memcpy(responder_rx.Data() + 6, responder->PermanentNetAddress, 6);
                }
                const UINT32 responder_queue = VekGetCurrentTxQueue(responder_handle);
                status = _ToskSendOnePacket(responder, Params, responder_queue, responder_rx.Data(), echo_length, nullptr);
                if (status != VEK_SUCCESS) {
                    VekMaskedDebugPrint(kErrorMask, "Responder was unable to transmit on queue %d failed code %08x, %s\n",
                                        responder_queue, status, TextOf(status));
                    result = status;
                    break;
                }
                // Now the sender receives. With smart echo disabled the frame still bears the
                // sender's own address, so the expected source is left as it is.
                if (IsSet(Params->RestrictToExpectedSource) && !IsSet(Params->SmartEchoDisabled)) {
                    std::memcpy(Params->ExpectedSourceAddress, responder->PermanentNetAddress, 6);
                }
                UINT32 back_length = sender_rx.Size();
                status = _ToskPollForAndReceivePacket(sender, Params, VekGetCurrentRxQueue(sender_handle),
                                                      sender_rx.Data(), &back_length, stop.Get(), nullptr);
                if (status != VEK_SUCCESS) {
                    VekMaskedDebugPrint(kErrorMask, "Packet was not received from the responder\n");
                    result = status;
                    break;
                }
                bool clean = true;
                // The transmit buffer still holds the frame of this round, as a new one is built
                // only at the top of the loop. That makes it the reference for the echo.
                if (IsSet(Params->VerifyReceiveData) &&
                    _ToskFastCheckPacketData(sender, sender_rx.Data(), back_length, tx.Data(), length,
                                             Params->PacketVerifyPercentage) != TRUE) {
                    VekMaskedDebugPrint(kErrorMask, "Packet was received but failed verification (corrupted)\n");
                    clean = false;
                    if (!IsSet(Params->ContinueAfterVerifyError)) {
                        result = _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
                        break;
                    }
                }
                // A corrupted round that is allowed to continue leaves result alone, so it keeps
                // the value from the round before.
                if (clean) result = VEK_SUCCESS;
                // Both limits are checked against the sender's counters, the responder's do not
                // matter. Once met, a limit stays met.
                if (!rx_done && stats.PacketsReceived - received_at_start >= Params->PacketsToReceive) rx_done = true;
                if (IsLimit(Params->PacketsToSend) &&
                    stats.PacketsTransmitted - transmitted_at_start >= Params->PacketsToSend) {
                    tx_done = true;
                }
                if (rx_done && tx_done) break;
            }
        }
    }
    // Both adapters were started above, so both are stopped whatever the outcome, also after a
    // missing link or failed allocation.
    VekStopAdapter(sender_handle);
    VekStopAdapter(responder_handle);
    VekMaskedDebugPrint(kProgressMask, "_ToskGenericTestDualAdapterSenderResponder returning 0x%08x!\n", result);
    return result;
}

// Tested from the top down. The index of an entry also goes into the test status and a debug
// message, so moving entries changes what is reported. The packet counts rise from 500 at 10 Mbit
// to 15000 from 1 Gbit on.
const std::array<TOSK_PEER_SPEED, TOSK_PEER_SPEED_COUNT> Global_ToskPeerSpeeds = {{
    {VEK_SPEED_DUPLEX_10_FULL, 500, "Link 10mbit entered for testing\n"},
    {VEK_SPEED_DUPLEX_100_FULL, 5000, "Link 100mbit entered for testing\n"},
    {VEK_SPEED_DUPLEX_1000_FULL, 15000, "Link 1 gbit entered for testing\n"},
    {VEK_SPEED_DUPLEX_2_5GB_FULL, 15000, "Link 2.5 gbit entered for testing\n"},
    {VEK_SPEED_DUPLEX_5GB_FULL, 15000, "Link 5 gbit entered for testing\n"},
    {VEK_SPEED_DUPLEX_10GB_FULL, 15000, "Link 10 gbit entered for testing\n"},
    {VEK_SPEED_DUPLEX_20GB_FULL, 15000, "Link 20 gbit entered for testing\n"},
    {VEK_SPEED_DUPLEX_25GB_FULL, 15000, "Link 25 gbit entered for testing\n"},
    {VEK_SPEED_DUPLEX_40GB_FULL, 15000, "Link 40 gbit entered for testing\n"},
    {VEK_SPEED_DUPLEX_50GB_FULL, 15000, "Link 50 gbit entered for testing\n"},
}};

// Brings both ends up with the same settings and returns TRUE only when both have a link. Up to
// three rounds are made, and a stop request before a round gives FALSE, just like a link that does
// not come up.
BOOLEAN _ToskGenericTestPeerSenderResponderReset(TOSK_ADAPTER_NODE *NodeA, TOSK_ADAPTER_NODE *NodeB,
                                                 VEK_LINK_SETTINGS *Settings, UINT32 *StopFlag) {
    if (NodeA == nullptr || NodeB == nullptr) return FALSE;
    StopFlagOrLocal stop(StopFlag);
    for (UINT32 failed = 0; failed < kPeerResetTries; ++failed) {
        if (stop.Stopped()) return FALSE;
        VekMaskedDebugPrint(kProgressMask, "Resetting both adapters\n");
        // Both adapters are reset before either link is, so neither link partner is reset again
        // while the links are being set up.
        VekResetAdapter(NodeA->AdapterHandle);
        VekResetAdapter(NodeB->AdapterHandle);
        VekResetLink(NodeA->AdapterHandle, Settings, nullptr);
        VekResetLink(NodeB->AdapterHandle, Settings, nullptr);
        if (ToskPollForValidLinkState(NodeA, stop.Get(), 0) == TRUE &&
            ToskPollForValidLinkState(NodeB, stop.Get(), 0) == TRUE) {
            return TRUE;
        }
        VekMaskedDebugPrint(kProgressMask,
                            "Could not link at speed %d... resetting and retrying - previous link attempts %d\n",
                            Settings != nullptr ? static_cast<UINT32>(Settings->AutoNegAdvertisedSpeedDuplex) : 0,
                            failed + 1);
    }
    return FALSE;
}

// For each speed in the table that both adapters support, links the two at that speed and runs the
// dual-adapter test. Speeds that are not shared are skipped, and the first speed that still fails
// after its attempts ends the test.
VEK_STATUS _ToskGenericTestPeerSenderResponder(TOSK_ADAPTER_NODE *NodeA, TOSK_ADAPTER_NODE *NodeB,
                                               TOSK_TXRX_PARAMETERS *Params, UINT32 *StopFlag) {
    VekMaskedDebugPrint(kEntryMask, "Entering %s\n", __func__);
    VekMaskedDebugPrint(kEntryMask, "Entering peer sender responder test.\n");
    if (NodeA == nullptr || NodeB == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    StopFlagOrLocal stop(StopFlag);
    VEK_LINK_SETTINGS settings{};
    settings.Size = sizeof(settings);
    // Negotiation stays on while the loop below advertises one speed at a time, so the link comes
    // up at the speed under test or not at all.
    settings.AutoNegEnabled = TRUE;
    settings.AutoNegAdvertisedFlowControl = VEK_FLOW_CONTROL_NONE;
    settings.ForcedSpeedDuplex = VEK_SPEED_DUPLEX_NONE;
    settings.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    settings.WaitForAutoNegToComplete = FALSE;
    settings.AutoNegAdvertisedMode = static_cast<VEK_AUTONEG_MODE>(0);
    const VEK_DEVICE_LOCATION &a = NodeA->DeviceLocation;
    const VEK_DEVICE_LOCATION &b = NodeB->DeviceLocation;
    // Two functions of one device, on the same bus and with this MAC type, are linked in external
    // loopback mode.
    if (_VekLocationBus(a) == _VekLocationBus(b) && _VekLocationDevice(a) == _VekLocationDevice(b) &&
        VekGetMacType(NodeA->AdapterHandle) == kExternalLoopbackMacType) {
        settings.LoopbackMode = VEK_LOOPBACK_MODE_EXTERNAL;
    }

    VEK_SPEED_DUPLEX capabilities_a = VEK_SPEED_DUPLEX_NONE;
    VEK_SPEED_DUPLEX capabilities_b = VEK_SPEED_DUPLEX_NONE;
    VEK_STATUS status = VekGetLinkCapabilities(NodeA->AdapterHandle, &capabilities_a);
    if (status == VEK_SUCCESS) status = VekGetLinkCapabilities(NodeB->AdapterHandle, &capabilities_b);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kErrorMask, "Get Link Capabilities failed - %s.\n", TextOf(status));
        return _ToskMakeCode(TOSK_STATUS_HW_CONFIGURATION_FAILURE);
    }
    VekMaskedDebugPrint(kProgressMask, "Link Capabilities: 0x%08x, 0x%08x\n", static_cast<UINT32>(capabilities_a),
                        static_cast<UINT32>(capabilities_b));
    // A speed can be tested if its bit is set on both sides: 0110 and 0011 leave 0010.
    const UINT32 common = static_cast<UINT32>(capabilities_a) & static_cast<UINT32>(capabilities_b);

    // The reset function has already linked the adapters at the wanted speed, so the dual-adapter
    // test is asked not to reset or start them again. These flags remain set in the caller's
    // Params.
    Params->DontResetAdapter = TRUE;
    Params->DontStartAdapter = TRUE;
    Params->ClearStatsCounts = TRUE;
    VEK_STATUS result = VEK_SUCCESS;
    UINT32 passes = 0;
    for (UINT32 index = 0; index < TOSK_PEER_SPEED_COUNT && result == VEK_SUCCESS; ++index) {
        if (stop.Stopped()) {
            VekMaskedDebugPrint(kProgressMask, "Breaking due to user hitting escape - pass %d\n", passes);
            break;
        }
        const TOSK_PEER_SPEED &speed = Global_ToskPeerSpeeds[index];
        if ((common & static_cast<UINT32>(speed.Speed)) == 0) continue;
        VekMaskedDebugPrint(kProgressMask, "%s", speed.Message);
        Params->PacketsToSend = speed.Packets;
        settings.AutoNegAdvertisedSpeedDuplex = speed.Speed;
        VekMaskedDebugPrint(kProgressMask, "Linking at speed %d (0=10, 1=100, 2=1gb, 3=10gb)\n", index);
        // Set before the attempts so that a stop before the first one does not leave the success
        // of the previous speed in place.
        result = _ToskMakeCode(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
        for (UINT32 attempt = 0; attempt < kPeerTries; ++attempt) {
            if (stop.Stopped()) break;
            NodeA->CurrentTestStatus = TOSK_PHASE_PEER_SPEED + index;
            if (_ToskGenericTestPeerSenderResponderReset(NodeA, NodeB, &settings, stop.Get()) != TRUE) {
                VekMaskedDebugPrint(kProgressMask, "Breaking out due to no link\n");
                // A failed link costs one attempt. If it was the last, this is the result, and the
                // loop over the speeds ends.
                result = VEK_ADAPTER_HAS_NO_LINK;
                continue;
            }
            // Later attempts give the fresh link two more seconds before traffic starts; the first
            // goes ahead at once.
            if (attempt > 0) VekDelayMilliseconds(kPeerRetryWaitMs);
            VekMaskedDebugPrint(kProgressMask, "Calling ToskTestDualAdapterSenderResponder\n");
            NodeA->CurrentTestStatus = TOSK_PHASE_DUAL;
            result = ToskTestDualAdapterSenderResponder(NodeA, NodeB, Params, nullptr, 0, nullptr, stop.Get());
            if (result == VEK_SUCCESS) break;
            // Missing packets, a lost link and a transmit timeout are worth another attempt.
            // Another failure ends the attempts at once, and with them the loop over the speeds.
            if (result == TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED || result == VEK_ADAPTER_HAS_NO_LINK ||
                result == VEK_TRANSMIT_PACKET_TIMED_OUT) {
                VekMaskedDebugPrint(kProgressMask, "Error: %s on pass %d. Retrying....\n", TextOf(result), passes);
                continue;
            }
            VekMaskedDebugPrint(kProgressMask, "Error: %s on pass %d. breaking and ending test...\n", TextOf(result),
                                passes);
            break;
        }
        // Counts the speeds that were tried, passed or failed; skipped ones do not reach this
        // line.
        ++passes;
        VekMaskedDebugPrint(kProgressMask, "Pass %d of ToskTestDualAdapterSenderResponder returned code 0x%08x %s\n",
                            passes, result, TextOf(result));
    }
    // result keeps its initial success when no speed was tried, so passes is needed to tell that
    // case from a real pass.
    if (result == VEK_SUCCESS && passes == 0) {
        VekMaskedDebugPrint(kErrorMask,
                            "The test was unable to run. No link speeds were in common on the two adapters.\n");
        return _ToskMakeCode(TOSK_STATUS_NO_COMPATIBLE_LINK_PARTNER);
    }
    return result;
}

// ---- Waiting for a spanning-tree frame ---------------------------------------------------------------------------

VEK_STATUS _ToskTestForSpanningTree(TOSK_ADAPTER_NODE *Node, UINT32 TimeoutMs, BOOLEAN *Found, UINT32 *StopFlag) {
    // Unlike in the other tests StopFlag must not be null. It is cleared below, so a stop
    // requested before the call has no effect.
    if (Node == nullptr || Found == nullptr || StopFlag == nullptr) return VEK_INVALID_PARAMETER;
    *StopFlag = 0;
    *Found = FALSE;
    ToskFrameBuffer buffer(kSpanningTreeBufferSize);
    if (!buffer) return _ToskMakeCode(TOSK_STATUS_UNKNOWN_FAILURE);
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    if (VekResetAdapter(handle) != VEK_SUCCESS || VekSetReceiveUnit(handle, TRUE) != VEK_SUCCESS) {
        return _ToskMakeCode(TOSK_STATUS_ADAPTER_NOT_READY);
    }
    // 0 selects the default of 90000 ms, one and a half minutes.
    const UINT64 timeout_ms = TimeoutMs != 0 ? TimeoutMs : kSpanningTreeDefaultMs;
    // Worked out in 64 bits: 90000 ms at 1000000 ticks per millisecond are 90000000000, more than
    // 32 bits hold.
    const UINT64 ticks = timeout_ms * VekGetTimeStampsPerMillisecond();
    const UINT64 start = VekGetTimeStamp();
    // The elapsed time is an unsigned difference, which stays right even if the counter wraps
    // between the two readings.
    while (*StopFlag != 1 && VekGetTimeStamp() - start < ticks) {
        UINT32 length = buffer.Size();
        UINT32 flags = 0;
        // A failed receive is simply tried again until the time is up. A frame below 6 bytes has
        // no full destination address, and the comparison would see bytes of an earlier frame.
        if (VekReceiveData(handle, buffer.Data(), &length, &flags) != VEK_SUCCESS || length < 6) continue;
        if (std::memcmp(buffer.Data(), kBridgeGroupAddress, sizeof(kBridgeGroupAddress)) == 0) {
            *Found = TRUE;
            break;
        }
    }
    // Success means that the wait was carried out, also after a timeout or a stop. Whether a frame
    // was seen is told by Found alone.
    return VEK_SUCCESS;
}
