// Transmit and receive across the adapters of the multi-adapter list: the free-running engine (every adapter in
// turn sends one frame and takes in one), the lock-step engine (every adapter in turn sends one frame and waits
// for it), the multi-adapter test that starts and stops the adapters around the first, and the external-loopback
// launch of the second.
#include <algorithm>
#include <cstring>

#include "toskpacket.h"
#include "tosktxrxtests.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

constexpr UINT32 kProgressMask = 0x100000;
// This mask contains the kProgressMask bit: 0x900000 is 0x800000 plus 0x100000, so an error
// message carries the progress bit as well.
constexpr UINT32 kErrorMask = 0x900000;
// The two paces are fallbacks in microseconds, used when pacing is on and the parameters hold no
// value of their own.
constexpr UINT32 kFreeRunningPaceUs = 100;
constexpr UINT32 kLockStepPaceUs = 2;
// These values steer the free-running engine; the lock-step engine treats every nonzero IsSender
// alike. An entry with 0 neither sends nor receives in either engine, yet it still needs a node
// and counts as a used entry.
constexpr UINT32 kIsSenderBoth = 1;
constexpr UINT32 kIsSenderTransmitOnly = 2;
constexpr UINT32 kIsSenderReceiveOnly = 3;

// An option counts as set at exactly 1, so any other nonzero value reads as off.
bool IsSet(BOOLEAN Option) { return Option == 1; }
// Without a stop flag the answer is always false, and a run then ends through its packet limits or
// not at all.
bool Stopped(const UINT32 *StopFlag) { return StopFlag != nullptr && *StopFlag == 1; }
// Both 0 and TOSK_NO_PACKET_LIMIT mean that there is no limit.
bool IsLimit(UINT64 Count) { return Count != 0 && Count != TOSK_NO_PACKET_LIMIT; }
// Either option forces a new frame on every turn; otherwise an entry's first frame is sent again
// and again.
bool RandomData(const TOSK_TXRX_PARAMETERS *Params) {
    return IsSet(Params->GenerateRandomPacketData) || IsSet(Params->GenerateRandomPayloadData);
}

// The list's used entries; 0 when it is empty or an entry has no node.
UINT32 UsedEntries() {
    const UINT32 count = std::min(Global_TxRxAdapterCount, TOSK_MAX_TXRX_ADAPTERS);
    for (UINT32 i = 0; i < count; ++i) {
        // One entry without a node makes the whole list unusable instead of shortening it. The
        // callers turn 0 into VEK_INVALID_PARAMETER, and that is why they use Node below without
        // checking it.
        if (Global_AdapterTxrxList[i].Node == nullptr) return 0;
    }
    return count;
}

// The buffers of a run, freed on every exit.
class RunBuffers {
  public:
    // A failed allocation does not stop the constructor but leaves a null pointer, so each engine
    // checks the buffers it needs before its first turn.
    RunBuffers(UINT32 Entries, UINT32 ReceiveSize) : Entries_(Entries) {
        Receive = Allocate(ReceiveSize);
        Build = Allocate(TOSK_MAX_PACKET_SIZE);
        for (UINT32 i = 0; i < Entries; ++i) {
            Frames[i] = Allocate(TOSK_MAX_PACKET_SIZE);
            Lengths[i] = 0;
            Built[i] = false;
        }
    }
    ~RunBuffers() {
        _VekFreeMemory(Receive, __FILE__, __LINE__);
        _VekFreeMemory(Build, __FILE__, __LINE__);
        for (UINT32 i = 0; i < Entries_; ++i) _VekFreeMemory(Frames[i], __FILE__, __LINE__);
    }
    // A copy would free the same buffers a second time.
    RunBuffers(const RunBuffers &) = delete;
    RunBuffers &operator=(const RunBuffers &) = delete;

    UINT8 *Receive = nullptr;
    UINT8 *Build = nullptr;
    UINT8 *Frames[TOSK_MAX_TXRX_ADAPTERS] = {};
    // Bytes in use in the frame of the same index; 0 until that entry's first build.
    UINT32 Lengths[TOSK_MAX_TXRX_ADAPTERS] = {};
    bool Built[TOSK_MAX_TXRX_ADAPTERS] = {};

  private:
    static UINT8 *Allocate(UINT32 Size) {
        auto *bytes = static_cast<UINT8 *>(_VekAllocateMemory(Size, __FILE__, __LINE__));
        if (bytes != nullptr) std::memset(bytes, 0, Size);
        return bytes;
    }
    // Bounds the loop in the destructor; the slots of Frames beyond it stay null.
    UINT32 Entries_;
};

// The disable option wins over a configured value. With pacing on, a value of 0 selects Default
// and a value of 50 waits 50 microseconds whatever Default is.
void Pace(const TOSK_TXRX_PARAMETERS *Params, UINT32 Default) {
    if (IsSet(Params->TxPacketPacingDisabled)) return;
    VekDelayMicroseconds(Params->PacketPacingMicrosecondValue != 0 ? Params->PacketPacingMicrosecondValue : Default);
}

// Every entry's progress callback: the engines run until a stop flag that only a callback sets.
void RunCallbacks(UINT32 Entries) {
    for (UINT32 i = 0; i < Entries; ++i) _ToskDetermineAndRunTxRxCallback(Global_AdapterTxrxList[i].Node);
}

// One turn's receive of the free-running engine: the buffers of one frame, judged and counted.
void ReceiveOneFrame(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, RunBuffers &Buffers, UINT32 Entry) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // Once false it stays false for the frame. The remaining pieces are still taken in up to the
    // end mark, so that the next turn starts at a new frame and not in the middle of this one.
    bool verdict = true;
    UINT32 piece = 0;
    for (;;) {
        // The size goes in as the room of the receive buffer and comes back as the bytes received,
        // so it has to be set anew for every piece.
        UINT32 size = TOSK_MULTI_ADAPTER_PIECE;
        UINT32 flags = 0;
        // Any status but success ends the turn without counting a frame as good or bad.
        if (VekReceiveData(handle, Buffers.Receive, &size, &flags) != VEK_SUCCESS) return;
        // The destination address stands at the start of the frame, so the first piece alone is
        // checked for it. That piece must hold a full Ethernet header of 14 bytes. Accepting
        // broadcast packets skips the whole check, the length included.
        const bool addressed_check = piece == 0 && !IsSet(Params->AcceptBroadcastPackets);
        if (addressed_check && (size <= 13 || std::memcmp(Buffers.Receive, Node->PermanentNetAddress, 6) != 0)) {
            verdict = false;
        } else if (IsSet(Params->VerifyReceiveData) && verdict) {
            // Each buffer is compared with the same piece of the frame this entry sends.
            const UINT32 offset = piece * TOSK_MULTI_ADAPTER_PIECE;
            // For a sent frame of one and a half pieces, piece 0 is compared with a full piece,
            // piece 1 with half a piece and piece 2 with nothing. Testing first keeps the unsigned
            // subtraction from wrapping.
            const UINT32 held = Buffers.Lengths[Entry] > offset ? Buffers.Lengths[Entry] - offset : 0;
            const UINT32 sent = std::min(held, TOSK_MULTI_ADAPTER_PIECE);
            // The clamp keeps the pointer inside the frame buffer when a received frame runs on
            // longer than that buffer.
            const UINT8 *copy = Buffers.Frames[Entry] + std::min(offset, TOSK_MAX_PACKET_SIZE - TOSK_MULTI_ADAPTER_PIECE);
            if (_ToskFastCheckPacketData(Node, Buffers.Receive, size, copy, sent, Params->PacketVerifyPercentage) != TRUE) {
                verdict = false;
            }
        }
        ++piece;
        // Counting waits for the end mark, so a frame adds one to a counter however many pieces it
        // came in.
        if ((flags & TOSK_TX_FLAG_END_OF_PACKET) != 0) {
            if (verdict) {
                ++Node->DiagsStats.PacketsReceived;
            } else {
                ++Node->DiagsStats.BadPackets;
            }
            return;
        }
    }
}

// One turn's transmit of the free-running engine: the whole frame in pieces, the last marked as its end.
void TransmitOneFrame(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT8 *Frame, UINT32 Length) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // The first piece that fails ends the loop, and the frame then stays out of the transmit
    // statistics.
    bool sent = true;
    for (UINT32 offset = 0; offset < Length && sent; offset += TOSK_MULTI_ADAPTER_PIECE) {
        const UINT32 piece = std::min(TOSK_MULTI_ADAPTER_PIECE, Length - offset);
        // The flags are set anew for each piece. A frame of one and a half pieces goes out as a
        // full piece with flags 0 and then half a piece with the end mark.
        UINT32 flags = offset + piece >= Length ? TOSK_TX_FLAG_END_OF_PACKET : 0;
        sent = VekTransmitData(handle, Frame + offset, piece, &flags) == VEK_SUCCESS;
    }
    if (sent) _ToskUpdateTxStats(Node, Params);
}

}  // namespace

// ---- The multi-adapter test ------------------------------------------------------------------------------------------

VEK_STATUS _ToskGenericTestMultipleAdapterTransmitAndReceive(TOSK_TXRX_PARAMETERS *Params,
                                                             VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength,
                                                             UINT8 *Data, UINT32 *StopFlag) {
    // The engine repeats this check because it can also be called directly; here it has to pass
    // before any adapter is touched.
    const UINT32 entries = UsedEntries();
    if (entries == 0 || Params == nullptr) return VEK_INVALID_PARAMETER;
    for (UINT32 i = 0; i < entries; ++i) {
        TOSK_ADAPTER_NODE *node = Global_AdapterTxrxList[i].Node;
        VEK_ADAPTER_HANDLE handle = node->AdapterHandle;
        // Without link settings the link is left as it is; with them the reset comes before the
        // adapter starts.
        if (LinkSettings != nullptr) VekResetLink(handle, LinkSettings, nullptr);
        VekStartAdapter(handle);
        VekSetTransmitUnit(handle, TRUE);
        VekSetReceiveUnit(handle, TRUE);
        // Both directions are set here, TRUE and then FALSE, because the free-running engine does
        // not choose queues itself. Whoever calls that engine directly has to do this first.
        _ToskSetTxRxQueue(node, Params, TRUE);
        _ToskSetTxRxQueue(node, Params, FALSE);
    }
    // The result is held back so that the adapters are stopped whatever the engine returned, a
    // missing link included.
    const VEK_STATUS result = _ToskGenericMultipleAdapterTransmitAndReceive(Params, DataLength, Data, StopFlag);
    for (UINT32 i = 0; i < entries; ++i) VekStopAdapter(Global_AdapterTxrxList[i].Node->AdapterHandle);
    return result;
}

// ---- The free-running engine -----------------------------------------------------------------------------------------

VEK_STATUS _ToskGenericMultipleAdapterTransmitAndReceive(TOSK_TXRX_PARAMETERS *Params, UINT16 DataLength, UINT8 *Data,
                                                         UINT32 *StopFlag) {
    const UINT32 entries = UsedEntries();
    if (entries == 0 || Params == nullptr) return VEK_INVALID_PARAMETER;
    TOSK_TXRX_LIST_ENTRY *list = Global_AdapterTxrxList;
    bool taking_part = false;
    for (UINT32 i = 0; i < entries; ++i) {
        // An idle entry is not asked for link, so an unplugged adapter that takes no part cannot
        // fail the run.
        if (list[i].IsSender == 0) continue;
        taking_part = true;
        VekMaskedDebugPrint(kProgressMask, "Polling for link on adapter %d\n", i);
        // The first adapter without link ends the run here, before buffers are allocated or
        // statistics cleared.
        if (_ToskPollForValidLinkState(list[i].Node, StopFlag, 0, Params->IgnoreLinkStatus) != TRUE) {
            VekMaskedDebugPrint(kErrorMask, "Adapter %d does not have link, breaking\n", i);
            return VEK_ADAPTER_HAS_NO_LINK;
        }
    }
    // With idle entries alone, the loop below would circle without sending or receiving until the
    // stop flag is set.
    if (!taking_part) return VEK_INVALID_PARAMETER;
    VekMaskedDebugPrint(kProgressMask, "Adapters have link. Proceeding with the test.\n");

    // The cap is written into the caller's parameters and is still there after the run.
    if (Params->PacketSize > TOSK_MULTI_ADAPTER_MAX_PACKET) Params->PacketSize = TOSK_MULTI_ADAPTER_MAX_PACKET;
    // A frame is built into and kept whole in buffers that hold any frame: a frame longer than a transmit buffer
    // goes out in successive pieces.
    RunBuffers buffers(entries, TOSK_MULTI_ADAPTER_PIECE);
    // Every failed frame buffer is reported before the run gives up, and RunBuffers releases those
    // that were allocated.
    bool ready = buffers.Receive != nullptr && buffers.Build != nullptr;
    for (UINT32 i = 0; i < entries; ++i) {
        if (buffers.Frames[i] != nullptr) continue;
        VekMaskedDebugPrint(kProgressMask, "_ToskGenericMultipleAdapterTxRx: Allocation of TxPacket[%d] failed!\n", i);
        ready = false;
    }
    if (!ready) return VEK_INVALID_PARAMETER;
    for (UINT32 i = 0; i < entries; ++i) {
        ToskClearAdapterStatistics(list[i].Node);
        list[i].Node->CurrentTestStatus = 7;
    }

    // A stop flag that is already set before the first turn leaves this value as the result. After
    // one finished turn the run counts as a success; bad packets show up in the statistics alone.
    VEK_STATUS result = VEK_INVALID_PARAMETER;
    UINT32 ipsec_cycle = 0;
    UINT32 index = 0;
    while (!Stopped(StopFlag)) {
        TOSK_TXRX_LIST_ENTRY &entry = list[index];
        TOSK_ADAPTER_NODE *node = entry.Node;
        node->CurrentTestStatus = 7;
        // The frame is built for receive-only entries too, because ReceiveOneFrame compares what
        // arrives with it.
        if (!buffers.Built[index] || RandomData(Params)) {
            // The cycle is shared by the list and advances per build, not per turn. With two
            // entries and fixed data, the first gets 0, the second 1, and no further value is
            // used.
            _ToskSetIpSec(node, Params, ipsec_cycle++);
            const UINT16 length =
                _ToskBuildPacket(node, Params, entry.DestinationAddress, DataLength, Data, buffers.Build);
            // The stored length bounds the copy as well as the later transmit and compare.
            buffers.Lengths[index] = std::min<UINT32>(length, TOSK_MAX_PACKET_SIZE);
            std::memcpy(buffers.Frames[index], buffers.Build, buffers.Lengths[index]);
            buffers.Built[index] = true;
        }
        // Receiving comes before sending, so a turn never takes in the frame that it sends itself.
        if (entry.IsSender == kIsSenderBoth || entry.IsSender == kIsSenderReceiveOnly) {
            ReceiveOneFrame(node, Params, buffers, index);
        }
        if (entry.IsSender == kIsSenderBoth || entry.IsSender == kIsSenderTransmitOnly) {
            TransmitOneFrame(node, Params, buffers.Frames[index], buffers.Lengths[index]);
            Pace(Params, kFreeRunningPaceUs);
            // The limit applies to each adapter's own count, and the first to reach it ends the
            // run for all. With two senders, a limit of 10 and no failed transmit, entry 0 stops
            // the run in the tenth round while entry 1 has sent 9.
            if (Params->PacketsToSend != TOSK_NO_PACKET_LIMIT &&
                node->DiagsStats.PacketsTransmitted == Params->PacketsToSend) {
                result = VEK_SUCCESS;
                break;
            }
        }
        result = VEK_SUCCESS;
        index = index + 1 < entries ? index + 1 : 0;
        // The callbacks run once per round, after the last entry's turn. The stop flag is tested
        // before every turn, so a flag set here prevents the next one.
        if (index == 0) RunCallbacks(entries);
    }
    return result;
}

// ---- The lock-step engine ---------------------------------------------------------------------------------------------

VEK_STATUS _ToskGenericMultiTransmitAndReceiveLockStep(TOSK_TXRX_PARAMETERS *Params, UINT32 *StopFlag) {
    const UINT32 entries = UsedEntries();
    if (entries == 0 || Params == nullptr) return VEK_INVALID_PARAMETER;
    TOSK_TXRX_LIST_ENTRY *list = Global_AdapterTxrxList;
    bool no_link = false;
    for (UINT32 i = 0; i < entries; ++i) {
        TOSK_ADAPTER_NODE *node = list[i].Node;
        // This engine sets both queue directions itself, where the free-running one relies on its
        // caller.
        _ToskSetTxRxQueue(node, Params, TRUE);
        _ToskSetTxRxQueue(node, Params, FALSE);
        // All entries are polled, idle ones included, and the loop goes on after a failure so that
        // each adapter without link gets its NoLink mark before the run is refused.
        if (_ToskPollForValidLinkState(node, StopFlag, 0, Params->IgnoreLinkStatus) != TRUE) {
            VekMaskedDebugPrint(kErrorMask, "_ToskGenericMultiTransmitAndReceiveLockStep: No link adapter %d.\n", i);
            list[i].NoLink = 1;
            no_link = true;
        }
    }
    // An adapter without link is the run's result, as it is for every other engine.
    if (no_link) return VEK_ADAPTER_HAS_NO_LINK;
    // A frame arrives through a single receive call here, so the receive buffer has to hold a
    // whole one.
    RunBuffers buffers(entries, TOSK_MAX_PACKET_SIZE);
    bool ready = buffers.Receive != nullptr;
    // The Build buffer is not checked because this engine builds straight into each entry's own
    // frame.
    for (UINT32 i = 0; i < entries; ++i) ready = ready && buffers.Frames[i] != nullptr;
    if (!ready) return VEK_INVALID_PARAMETER;

    const VEK_STATUS missing = _ToskMakeCode(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
    // Without a receive limit this side counts as done from the start and the send limit alone
    // ends the run. The send side has no such start value: without a send limit the run lasts
    // until the stop flag.
    bool rx_done = !IsLimit(Params->PacketsToReceive);
    bool tx_done = false;
    VEK_STATUS turn = missing;  // no turn yet: nothing was received
    UINT32 ipsec_cycle = 0;
    UINT32 index = 0;
    while (!Stopped(StopFlag)) {
        TOSK_TXRX_LIST_ENTRY &entry = list[index];
        TOSK_ADAPTER_NODE *node = entry.Node;
        if (entry.IsSender != 0) {
            VEK_ADAPTER_HANDLE handle = node->AdapterHandle;
            node->CurrentTestStatus = 7;
            if (!buffers.Built[index] || RandomData(Params)) {
                _ToskSetIpSec(node, Params, ipsec_cycle++);
                buffers.Lengths[index] =
                    _ToskBuildPacket(node, Params, entry.DestinationAddress, 0, nullptr, buffers.Frames[index]);
                buffers.Built[index] = true;
            }
            UINT32 flags = TOSK_TX_FLAG_END_OF_PACKET;
            // A failed transmit is left out of the statistics, but the turn still goes on to wait
            // for a frame.
            if (VekTransmitData(handle, buffers.Frames[index], buffers.Lengths[index], &flags) == VEK_SUCCESS) {
                _ToskUpdateTxStats(node, Params);
            }
            Pace(Params, kLockStepPaceUs);
            // The queue is read once so that the wait and the receive concern the same one.
            const UINT32 queue = VekGetCurrentRxQueue(handle);
            if (_ToskPollForPendingRxResource(node, queue, TOSK_RECEIVE_WAIT_MS) == 0) {
                VekMaskedDebugPrint(kErrorMask, "Expected packet not received.\n");
                // A missing frame fails this turn without ending the run; the next turn replaces
                // the status.
                turn = missing;
            } else {
                UINT32 size = TOSK_MAX_PACKET_SIZE;
                UINT32 rx_flags = 0;
                turn = VekReceiveDataOnQueue(handle, queue, buffers.Receive, &size, &rx_flags);
                if (turn == VEK_SUCCESS) {
                    // A frame that differs from the one sent is a failed turn, not a good one.
                    const bool good = !IsSet(Params->VerifyReceiveData) ||
                                      _ToskFastCheckPacketData(node, buffers.Receive, size, buffers.Frames[index],
                                                               buffers.Lengths[index],
                                                               Params->PacketVerifyPercentage) == TRUE;
                    // With verification on, a frame that does not match leaves the receive count
                    // alone, so the run takes extra turns to reach its limit.
                    if (good) {
                        ++node->DiagsStats.PacketsReceived;
                    } else {
                        turn = _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
                    }
                }
            }
            const TOSK_DIAGS_STATS &stats = node->DiagsStats;
            // Counts are per adapter, but both flags hold for the whole list and stay set. One
            // adapter may meet the receive limit and another the send limit, and together they end
            // the run.
            if (IsLimit(Params->PacketsToReceive) && stats.PacketsReceived >= Params->PacketsToReceive) rx_done = true;
            if (IsLimit(Params->PacketsToSend) && stats.PacketsTransmitted >= Params->PacketsToSend) tx_done = true;
            if (rx_done && tx_done) break;
        }
        index = index + 1 < entries ? index + 1 : 0;
        if (index == 0) RunCallbacks(entries);
    }
    // The last turn that ran decides: a failed turn followed by a good one gives success. Its
    // exact status is not passed on, since every failure becomes VEK_INVALID_PARAMETER.
    return turn == VEK_SUCCESS ? VEK_SUCCESS : VEK_INVALID_PARAMETER;
}

// ---- External loopback across the list ------------------------------------------------------------------------------

VEK_STATUS _ToskLaunchMultipleAdapterExternalLoopback(TOSK_TXRX_PARAMETERS *Params, UINT32 SpeedMbps,
                                                      UINT32 *StopFlag) {
    // The stop flag is mandatory here, although the engine accepts null, because without packet
    // limits it is the one way to end the run.
    if (Params == nullptr || StopFlag == nullptr) return VEK_INVALID_PARAMETER;
    const UINT32 entries = UsedEntries();
    if (entries == 0) return VEK_INVALID_PARAMETER;
    VEK_STATUS result = VEK_SUCCESS;
    // Every adapter is set up even after one has failed. If several fail, the status of the last
    // failure is returned, and the engine starts only when all succeeded.
    for (UINT32 i = 0; i < entries; ++i) {
        const VEK_STATUS status = _ToskSetupExternalLoopback(Global_AdapterTxrxList[i].Node, SpeedMbps, Params);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kProgressMask, "_ToskLaunchMultipleAdapterExternalLoopback: Setup External Failed\n");
            result = status;
        }
    }
    if (result != VEK_SUCCESS) return result;
    return _ToskGenericMultiTransmitAndReceiveLockStep(Params, StopFlag);
}
