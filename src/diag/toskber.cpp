// Bit-error-rate tests between two adapters over a real link: the plain pair, which agrees on nothing, and the
// smart pair, which agrees on the frame count with command packets and hands back the IEEE statistics of the run.
// The state word is both the caller's stop flag and the phase the test reports.
#include <algorithm>
#include <cstring>

#include "toskpacket.h"
#include "toskpeer.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekos.h"
#include "vektxrx.h"

using tosk_peer::kBroadcast;
using tosk_peer::StopFlagOrLocal;

namespace {

// Runs four link tests that share one shape: start the adapter, clear its statistics, move frames
// until a quota is met or the state word says stop, then stop the adapter. In the smart pair the
// receiver opens the run by sending its frame quota in a start command; the transmitter waits for
// that, sends its frames and closes with a stop command. Phases are written to the same state word
// that the loops test. Statistics live in the node, so a node can serve only one test at a time.
constexpr UINT32 kProgressMask = 0x100000;
constexpr UINT32 kErrorMask = 0x900000;
constexpr UINT32 kLinkSettleMs = 5000;
constexpr UINT32 kStartWaitMs = 5000;
constexpr UINT32 kEndWaitMs = 1000;
constexpr UINT32 kSmartEndWaitMs = 3000;
// Ten checks two milliseconds apart hold a frame back for at most about 20 ms; after that it is
// sent whatever the room.
constexpr UINT32 kRoomChecks = 10;
constexpr UINT32 kRoomWaitMs = 2;
// Room must be above this value, so 3 free entries are enough and 2 are not.
constexpr UINT32 kMinimumRoom = 2;
constexpr UINT32 kBerTransmitTimeout = 1000;

const CHAR *TextOf(VEK_STATUS Status) { return VekGetStatusCodeDescription(Status); }

// Returns the built length. The smart transmitter sends that many bytes, while the plain one goes
// by PacketSize.
UINT16 BuildFrame(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT8 *Buffer) {
    return ToskBuildPacket(Node, Params, kBroadcast, 0, nullptr, Buffer);
}

}  // namespace

// Sends without hearing from the other side, so the receiver has to be started separately. A
// PacketsToSend of 0 sends nothing here, unlike in the smart transmitter, where it means run until
// stopped.
VEK_STATUS _ToskGenericPerformBerTransmit(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings,
                                          TOSK_TXRX_PARAMETERS *Params, UINT32 *State) {
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    StopFlagOrLocal state(State);
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekStartAdapter(handle);
    ToskClearAdapterStatistics(Node);
    VekResetLink(handle, LinkSettings, nullptr);
    VekSetTransmitUnit(handle, TRUE);

    VEK_STATUS result = VEK_SUCCESS;
    *state.Get() = TOSK_BER_WAITING_FOR_LINK;
    if (ToskPollForValidLinkState(Node, state.Get(), 0) != TRUE) {
        *state.Get() = TOSK_BER_DONE;
        // With the closing delay, a run without link returns about six seconds after the poll
        // gives up.
        VekDelayMilliseconds(kLinkSettleMs);
        result = VEK_ADAPTER_HAS_NO_LINK;
    } else {
        *state.Get() = TOSK_BER_RUNNING;
        ToskFrameBuffer buffer(TOSK_MAX_PACKET_SIZE);
        // A stop requested during these five seconds is seen by the check before the loop, and no
        // frame goes out.
        VekDelayMilliseconds(kStartWaitMs);
        if (!buffer) {
            // Out of memory: no run took place, which is not a pass.
            result = VEK_RESOURCE_ALLOCATION_FAILED;
        } else if (!state.Stopped() && Params->PacketsToSend != 0) {
            // The transmit is handed PacketSize bytes of the buffer, never more than it holds.
            const UINT32 length = std::min(Params->PacketSize, buffer.Size());
            do {
                BuildFrame(Node, Params, buffer.Data());
                for (UINT32 check = 0; check < kRoomChecks; ++check) {
                    // Zeroed for each check, so a query that writes nothing counts as no room.
                    UINT32 room = 0;
                    VekGetTransmitResourceCount(handle, &room);
                    if (room > kMinimumRoom) break;
                    VekDelayMilliseconds(kRoomWaitMs);
                }
                const VEK_STATUS sent =
                    VekTransmitDataAndConfirm(handle, buffer.Data(), length, kBerTransmitTimeout, nullptr);
                if (sent != VEK_SUCCESS) {
                    VekMaskedDebugPrint(kErrorMask, "VekTransmitDataAndConfirm Failed code %x - %s\n", sent,
                                        TextOf(sent));
                    // The first failed send ends the run with its status, and that frame is not
                    // added to the statistics.
                    result = sent;
                    break;
                }
                // The loop is bounded by the node's PacketsTransmitted, not by a local counter, so
                // this update has to come before the condition is tested, and nothing may clear
                // the statistics during the run.
                _ToskUpdateTxStats(Node, Params);
                VekDelayMicroseconds(Params->PacketPacingMicrosecondValue);
            } while (!state.Stopped() && Node->DiagsStats.PacketsTransmitted < Params->PacketsToSend);
        }
    }
    VekDelayMilliseconds(kEndWaitMs);
    VekStopAdapter(handle);
    return result;
}

// Does not wait for link: it reports running at once and counts whatever frames arrive, without
// looking at their contents.
VEK_STATUS _ToskGenericPerformBerReceive(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings,
                                         TOSK_TXRX_PARAMETERS *Params, UINT32 *State) {
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    StopFlagOrLocal state(State);
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekStartAdapter(handle);
    ToskClearAdapterStatistics(Node);
    VekResetLink(handle, LinkSettings, nullptr);
    VekSetReceiveUnit(handle, TRUE);
    *state.Get() = TOSK_BER_RUNNING;
    UINT64 count = 0;
    // Starting as success means that a run stopped before any frame was taken returns success.
    VEK_STATUS result = VEK_SUCCESS;
    while (!state.Stopped()) {
        // Zeroed each pass, so a query that writes nothing leads to no receive attempts.
        UINT32 pending = 0;
        VekGetReceiveResourceCount(handle, &pending);
        for (UINT32 i = 0; i < pending; ++i) {
            // Without a buffer the frame is taken off the ring and dropped.
            result = VekReceiveData(handle, nullptr, nullptr, nullptr);
            if (result != VEK_SUCCESS) continue;
            ++Node->DiagsStats.PacketsReceived;
            // The count rises before the comparison, so quotas of 0 and 1 both finish at the first
            // good frame.
            if (++count >= Params->PacketsToReceive) {
                *state.Get() = TOSK_BER_DONE;
                // Leaves only the inner loop; the outer one ends through the state word just
                // written.
                break;
            }
        }
    }
    VekDelayMilliseconds(kEndWaitMs);
    VekStopAdapter(handle);
    return result;
}

// Stats may be null, in which case the closing statistics are skipped. Otherwise they are also
// gathered when no link came up.
VEK_STATUS _ToskGenericPerformSmartBerReceive(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings,
                                              TOSK_TXRX_PARAMETERS *Params, UINT32 *State, TOSK_IEEE_STATS *Stats) {
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    StopFlagOrLocal state(State);
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    ToskFrameBuffer buffer(TOSK_MAX_PACKET_SIZE);
    if (!buffer) {
        *state.Get() = TOSK_BER_DONE;
        VekStopAdapter(handle);
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    _ToskStartAdapterForTest(Node, Params, LinkSettings, TRUE);
    ToskClearAdapterStatistics(Node);
    *state.Get() = TOSK_BER_WAITING_FOR_LINK;
    VEK_STATUS result = VEK_SUCCESS;
    if (ToskPollForValidLinkState(Node, state.Get(), 0) == TRUE) {
        *state.Get() = TOSK_BER_RUNNING;
        // The quota travels as a full 64-bit value, which the transmitter reads back with
        // _ToskReadStartCommandCount.
        UINT64 expected = Params->PacketsToReceive;
        UINT8 broadcast[6];
        std::memcpy(broadcast, kBroadcast, sizeof(broadcast));
        // Sent once, after the link is up, and not repeated. The transmitter sends no test frames
        // until it has this command, so its side should already be waiting.
        ToskSendCommandPacket(Node, broadcast, TOSK_COMMAND_START_BER, &expected, sizeof(expected));
    } else {
        result = VEK_ADAPTER_HAS_NO_LINK;
        *state.Get() = TOSK_BER_DONE;
    }
    UINT64 count = 0;
    while (!state.Stopped()) {
        UINT32 pending = 0;
        VekGetReceiveResourceCount(handle, &pending);
        for (UINT32 i = 0; i < pending; ++i) {
            // Length goes in as the buffer's size and comes back as the frame's, so it must be
            // reset for every receive.
            UINT32 length = buffer.Size();
            UINT32 flags = 0;
            result = VekReceiveData(handle, buffer.Data(), &length, &flags);
            if (result != VEK_SUCCESS) continue;
            ++Node->DiagsStats.PacketsReceived;
            // Tested before the quota counter rises: the stop command is included in
            // PacketsReceived but not in count. With a quota of 1000 and no loss, 999 test frames
            // and this command bring PacketsReceived to 1000.
            if (_ToskIdentifyCommandPacket(buffer.Data(), length) == TOSK_COMMAND_STOP) {
                *state.Get() = TOSK_BER_DONE;
                break;
            }
            // No break here, so frames already pending are still read. If 8 are pending and the
            // third meets the quota, the other 5 are taken and counted too, unless a stop command
            // comes first.
            if (++count >= Params->PacketsToReceive) *state.Get() = TOSK_BER_DONE;
        }
    }
    if (Stats != nullptr) {
        // Both reads happen while the adapter is still running, one second apart and into the same
        // structure.
        ToskGetIeeeStats(Node, Stats);
        VekDelayMilliseconds(kEndWaitMs);
        ToskGetIeeeStats(Node, Stats);
        // Set after the reads so that they cannot overwrite it.
        Stats->ExpectedPackets = Params->PacketsToReceive;
    }
    VekStopAdapter(handle);
    return result;
}

// Takes its frame count from the receiver's start command, not from the caller, and keeps to the
// phases of the plain transmitter otherwise.
VEK_STATUS _ToskGenericPerformSmartBerTransmit(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings,
                                               TOSK_TXRX_PARAMETERS *Params, UINT32 *State) {
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    StopFlagOrLocal state(State);
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    _ToskStartAdapterForTest(Node, Params, LinkSettings, TRUE);
    ToskClearAdapterStatistics(Node);
    *state.Get() = TOSK_BER_WAITING_FOR_LINK;
    VEK_STATUS result = VEK_SUCCESS;
    if (ToskPollForValidLinkState(Node, state.Get(), 0) != TRUE) {
        *state.Get() = TOSK_BER_DONE;
        result = VEK_ADAPTER_HAS_NO_LINK;
    } else {
        *state.Get() = TOSK_BER_RUNNING;
        ToskFrameBuffer buffer(TOSK_MAX_PACKET_SIZE);
        if (!buffer) {
            result = VEK_RESOURCE_ALLOCATION_FAILED;
        } else {
            while (!state.Stopped()) {
                // Reset on every pass, because the previous poll may have left a shorter frame's
                // length in it.
                UINT32 length = buffer.Size();
                if (_ToskPollForAndReceivePacket(Node, Params, 0, buffer.Data(), &length, state.Get(), nullptr) !=
                    VEK_SUCCESS) {
                    // A failed poll is no error for the test: waiting goes on until a start
                    // command arrives or the state word says stop.
                    continue;
                }
                UINT64 count = 0;
                // Both tests must pass; other frames, and a start command whose count cannot be
                // read, are ignored.
                if (_ToskIdentifyCommandPacket(buffer.Data(), length) == TOSK_COMMAND_START_BER &&
                    _ToskReadStartCommandCount(buffer.Data(), length, &count)) {
                    // Overwrites the caller's parameter, which keeps the received count after the
                    // test returns.
                    Params->PacketsToSend = count;
                    // Only the low 32 bits are printed: a count of 4294967301 shows as 5, while
                    // the run uses the full value.
                    VekMaskedDebugPrint(kProgressMask, "Packets To Send = (UINT32)%d\n", static_cast<UINT32>(count));
                    break;
                }
            }
            // Clears again so that the frames taken while waiting for the start command do not
            // count toward the run.
            ToskClearAdapterStatistics(Node);
            // The stop command counts as the last frame, so a count of 1000 gives 999 test frames
            // and a count of 1 gives none.
            if (!state.Stopped() && Params->PacketsToSend != 1) {
                // A count of 0 wraps to the largest value: the frames go out until the caller stops them.
                const UINT64 frames = Params->PacketsToSend - 1;
                for (UINT64 sent = 0; sent < frames && !state.Stopped(); ++sent) {
                    const UINT16 length = BuildFrame(Node, Params, buffer.Data());
                    const VEK_STATUS status = _ToskSendOnePacket(Node, Params, 0, buffer.Data(), length, nullptr);
                    if (status != VEK_SUCCESS) {
                        VekMaskedDebugPrint(kErrorMask, "VekTransmitDataAndConfirm Failed code %x - %s\n", status,
                                            TextOf(status));
                        // A failed send ends the frames but not the exchange: the stop command
                        // below is still attempted, so the receiver need not wait for its full
                        // quota.
                        result = status;
                        break;
                    }
                }
            }
            // The stop command goes out whenever the run had its buffer, also when no start command came.
            UINT8 broadcast[6];
            std::memcpy(broadcast, kBroadcast, sizeof(broadcast));
            ToskSendCommandPacket(Node, broadcast, TOSK_COMMAND_STOP, nullptr, 0);
        }
    }
    // Keeps the adapter up for three seconds, longer than the one second between the smart
    // receiver's two statistics reads.
    VekDelayMilliseconds(kSmartEndWaitMs);
    VekStopAdapter(handle);
    return result;
}
