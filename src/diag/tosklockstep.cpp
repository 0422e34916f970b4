// Lock-step transmit and receive: one frame out, the same frame back and compared, then the next. The main
// engine with its VLAN handling, and the burst, transmit-offload and manageability-tolerant engines.
#include <cstring>

#include "toskpacket.h"
#include "tosktxrx.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekoffload.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

constexpr UINT32 kEntryMask = 0x10000;
constexpr UINT32 kProgressMask = 0x100000;
constexpr UINT32 kErrorMask = 0x900000;
// Bounds how many frames may be looked at for one frame sent, so a steady flow of foreign traffic
// cannot hold a run in the receive loop for good.
constexpr UINT32 kReceiveAttempts = 500;
constexpr UINT32 kMaxVlanId = 4095;
constexpr UINT32 kSegmentBufferSize = 18252;
constexpr UINT32 kSegmentTableSize = 32;
// Counted over the whole offload run. The test is "greater than", so ten missing frames are
// tolerated and the eleventh ends the run, even with ContinueOnMissingPacket set.
constexpr UINT32 kMaxMissingWithOffload = 10;

// An option counts as set when it is exactly 1; a BOOLEAN holding some other non-zero value reads
// as off here.
bool IsSet(BOOLEAN Option) { return Option == 1; }
// A null StopFlag means the caller offers no way to stop, and the run then ends through its limits
// or a failure.
bool Stopped(const UINT32 *StopFlag) { return StopFlag != nullptr && *StopFlag == 1; }
// Zero and TOSK_NO_PACKET_LIMIT both mean "no limit", so a count of 0 does not ask for an empty
// run.
bool IsLimit(UINT64 Count) { return Count != 0 && Count != TOSK_NO_PACKET_LIMIT; }
// When none of these options is set, the frame is built once and the same bytes are sent in each
// cycle.
bool RebuildsEveryCycle(const TOSK_TXRX_PARAMETERS *Params) {
    return IsSet(Params->GenerateRandomPacketData) || IsSet(Params->GenerateRandomPayloadData) ||
           IsSet(Params->GenerateRandomPacketSize);
}
const CHAR *TextOf(VEK_STATUS Status) { return VekGetStatusCodeDescription(Status); }

// The engines compare the outcome of this call with the bare constant, so _ToskMakeCode has to
// hand back an equal value for those branches to be taken.
VEK_STATUS Missing() { return _ToskMakeCode(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED); }
VEK_STATUS FailedValidation() { return _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION); }
// Covers both a data mismatch and the VLAN verdict of _ToskGetVlanResult, so either one falls
// under ContinueAfterVerifyError.
bool IsValidationFailure(VEK_STATUS Status) {
    return Status == TOSK_STATUS_PACKET_FAILED_VALIDATION || Status == TOSK_STATUS_PACKET_FAILED_VALIDATION_VLAN;
}

// The transmit and receive buffers of a run, freed on every exit.
struct RunBuffers {
    UINT8 *Tx = nullptr;
    UINT8 *Rx = nullptr;
    // An allocation may fail and leave its pointer null while the other one succeeds. Nothing is
    // reported from here, so a user has to ask Ready() before touching either buffer.
    RunBuffers() {
        Tx = static_cast<UINT8 *>(_VekAllocateMemory(TOSK_MAX_PACKET_SIZE, __FILE__, __LINE__));
        Rx = static_cast<UINT8 *>(_VekAllocateMemory(TOSK_MAX_PACKET_SIZE, __FILE__, __LINE__));
        if (Tx != nullptr) std::memset(Tx, 0, TOSK_MAX_PACKET_SIZE);
        if (Rx != nullptr) std::memset(Rx, 0, TOSK_MAX_PACKET_SIZE);
    }
    ~RunBuffers() {
        _VekFreeMemory(Tx, __FILE__, __LINE__);
        _VekFreeMemory(Rx, __FILE__, __LINE__);
    }
    // The struct owns both pointers. A copy would free them a second time in its destructor.
    RunBuffers(const RunBuffers &) = delete;
    RunBuffers &operator=(const RunBuffers &) = delete;
    bool Ready() const { return Tx != nullptr && Rx != nullptr; }
    // Bytes at the start of Rx that a receive may have written since Rx was last cleared (a receive that answered
    // a frame wrote its length; one that failed may have written any of it). Clearing those leaves Rx as clearing
    // all of it does, at a frame's cost: a whole 16 KB clear before every frame was a tenth of a loopback test.
    UINT32 RxWritten = 0;
    // Needs a non-null Rx. It holds together because the constructor zeroes the whole buffer and
    // RxWritten starts at 0: after a 64-byte frame, clearing 64 bytes makes the buffer all zero
    // again. Code that writes to Rx without updating RxWritten must clear the whole buffer itself,
    // as the main and the manageability-tolerant engine do.
    void ClearRx() {
        std::memset(Rx, 0, RxWritten);
        RxWritten = 0;
    }
};

// Completion of a run: receive-done and transmit-done; the transmit count is the run's own.
struct Completion {
    bool RxDone = false;
    bool TxDone = false;
    UINT64 TransmittedAtStart = 0;

    // Without a receive limit RxDone is true from the outset, which leaves the decision to the
    // transmit side. The transmit counter may already hold frames of earlier runs, so its present
    // value is kept as the base.
    void Start(TOSK_ADAPTER_NODE *Node, const TOSK_TXRX_PARAMETERS *Params) {
        RxDone = !IsLimit(Params->PacketsToReceive);
        TxDone = false;
        TransmittedAtStart = Node->DiagsStats.PacketsTransmitted;
    }
    // Meant to be called once at the end of a cycle. TxDone can become true only when
    // PacketsToSend is a limit; without one this never returns true, and the run goes on until the
    // stop flag or a failure ends it.
    bool Update(TOSK_ADAPTER_NODE *Node, const TOSK_TXRX_PARAMETERS *Params) {
        const TOSK_DIAGS_STATS &stats = Node->DiagsStats;
        // The receive counter is compared as it stands, with no starting value taken off, unlike
        // the transmit counter below.
        if (!RxDone && IsLimit(Params->PacketsToReceive) && stats.PacketsReceived >= Params->PacketsToReceive) {
            VekMaskedDebugPrint(kProgressMask, "RxDone - PacketsSent = %d/%d\n",
                                static_cast<UINT32>(stats.PacketsReceived), static_cast<UINT32>(Params->PacketsToReceive));
            RxDone = true;
        }
        // With 100 frames counted at the start and PacketsToSend 10, this holds once the counter
        // reaches 110. It tests for "at least" because a burst can carry the counter past the
        // limit.
        if (IsLimit(Params->PacketsToSend) && stats.PacketsTransmitted - TransmittedAtStart >= Params->PacketsToSend) {
            TxDone = true;
        }
        return RxDone && TxDone;
    }
};

// A false result makes each engine return VEK_ADAPTER_HAS_NO_LINK without sending a frame.
// IgnoreLinkStatus is handed on to the poll, which decides what it means for the outcome.
bool LinkReady(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 *StopFlag) {
    if (_ToskPollForValidLinkState(Node, StopFlag, 0, Params->IgnoreLinkStatus) == TRUE) return true;
    VekMaskedDebugPrint(kProgressMask, "Quitting because no valid link or loopback state.\n");
    return false;
}

// Called after the link check has passed, so a run refused for lack of link does not change
// CurrentTestStatus here.
void StartRun(TOSK_ADAPTER_NODE *Node) {
    _ToskDetermineAndRunTxRxCallback(Node);
    Node->CurrentTestStatus = 7;
}

}  // namespace

// ---- VLAN handling ----------------------------------------------------------------------------------------------

VEK_STATUS _ToskSetVlanTxFlag(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 *TxFlags, UINT32 *VlanId) {
    // A null argument is reported as success with nothing changed, so the caller sends its frame
    // with the flags it already had.
    if (Node == nullptr || Params == nullptr || TxFlags == nullptr || VlanId == nullptr) return VEK_SUCCESS;
    // Steps through the ids in a ring: 4094 gives 4095, and 4095 gives 0.
    auto step = [](UINT32 Id) { return Id < kMaxVlanId ? Id + 1 : 0; };
    // Filtering takes precedence over stripping when both are set, so the id comes from the
    // adapter's enabled ids rather than from plain counting.
    if (IsSet(Params->VlanFilteringEnabled)) {
        UINT32 id = *VlanId;
        bool found = false;
        // The search begins one past the last id used and makes up to 4096 steps, a full circle.
        // Its last step tests the starting id again, so a single enabled id is found every time.
        // If no id is enabled, the id falls back to 0.
        for (UINT32 tries = 0; tries <= kMaxVlanId && !found; ++tries) {
            id = step(id);
            found = VekIsVlanIdEnabled(Node->AdapterHandle, id) == TRUE;
        }
        *VlanId = found ? id : 0;
    } else if (IsSet(Params->VlanStrippingEnabled)) {
        *VlanId = step(*VlanId);
    } else {
        // With neither option set the flags stay as they are and no tag is requested.
        return VEK_SUCCESS;
    }
    *TxFlags = ((*TxFlags | TOSK_TX_FLAG_INSERT_VLAN) & 0xFFFF) | (*VlanId << 16);
    // The mask drops the id of the previous frame before the new one goes into the upper 16 bits;
    // without it the bits of both ids would mix. Id 5 contributes 0x00050000. The mask is applied
    // after the insert flag is added, so that flag has to lie in the lower 16 bits to survive.
    return VEK_SUCCESS;
}

// Judges a receive in two stages, filtering first and then the stripped tag. It can turn a missing
// frame into a success and a received frame into a VLAN failure, so its return value has to
// replace the caller's status.
VEK_STATUS _ToskGetVlanResult(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 TxFlags, UINT32 RxFlags,
                              UINT32 VlanId, VEK_STATUS ReceiveStatus) {
    if (Node == nullptr || Params == nullptr) return ReceiveStatus;
    bool verdict = true;
    if (IsSet(Params->VlanFilteringEnabled)) {
        const bool enabled = VekIsVlanIdEnabled(Node->AdapterHandle, VlanId) == TRUE;
        if (ReceiveStatus != VEK_SUCCESS) {
            // A frame tagged with a disabled id is supposed to be dropped by the filter, so its
            // absence is the expected outcome. In this file the burst engine can get here, since
            // it passes on failed receives; the main engine asks only about frames that arrived.
            if (ReceiveStatus == TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED && !enabled) return VEK_SUCCESS;
        } else if (!enabled) {
            VekMaskedDebugPrint(kErrorMask, "Received VLAN packet with disabled VLAN ID\n");
            return _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION_VLAN);
        }
        verdict = enabled;
    }
    // Without stripping there is no tag in the flags to compare, and the receive status stands.
    if (!IsSet(Params->VlanStrippingEnabled) || !verdict) return ReceiveStatus;
    // Both flag words carry the tag in their upper 16 bits, the layout _ToskSetVlanTxFlag writes.
    // All 16 bits are compared, so a received tag that differs in any bit above the id fails too.
    const UINT32 expected = TxFlags >> 16;
    const UINT32 received = RxFlags >> 16;
    if (expected == received) {
        VekMaskedDebugPrint(0x100020, "Received packet and stripped VLAN tag: 0x%04X\n", received);
        return ReceiveStatus;
    }
    VekMaskedDebugPrint(kErrorMask, "Error in expected VLAN tag in received packet.  Expected = 0x%04X, Received = 0x%04X\n",
                        expected, received);
    return _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION_VLAN);
}

// ---- The main engine --------------------------------------------------------------------------------------------

VEK_STATUS _ToskGenericTestTransmitAndReceiveLockStep(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                                      UINT8 *Destination, UINT16 DataLength, UINT8 *Data,
                                                      UINT32 *StopFlag) {
    // The starting value is what a run reports if the stop flag is already raised before its first
    // cycle.
    VEK_STATUS result = Missing();
    VekMaskedDebugPrint(kEntryMask, "Entering %s\n", __func__);
    if (Node == nullptr || Params == nullptr) {
        VekMaskedDebugPrint(kProgressMask, "Invalid adapter node so test cannot be run\n");
        return VEK_INVALID_PARAMETER;
    }
    // This test comes before the one for bursts, so a run that needs transmit offload goes to that
    // engine even when BytesPerTransmit is set.
    if (_ToskCheckIfTxOffloadIsRequired(Node, Params) == TRUE) {
        return _ToskGenericTestTransmitAndReceiveLockStepWithTxOffload(Node, Params, Destination, DataLength, Data,
                                                                       StopFlag);
    }
    if (Params->BytesPerTransmit != 0) {
        return _ToskGenericTestTransmitAndReceiveLockStepEx(Node, Params, Destination, DataLength, Data, StopFlag);
    }
    ToskDebugPrintTxrxParametersStructure(Params);
    VekMaskedDebugPrint(kProgressMask, "Entering _ToskGenericTestTransmitAndReceiveLockStep\n");
    VekMaskedDebugPrint(kProgressMask, "This routine performs tx/rx in lock-step. This means\n");
    VekMaskedDebugPrint(kProgressMask, "we TX one packet, poll for write-back to show packet is transmitted,\n");
    VekMaskedDebugPrint(kProgressMask, "we poll hardware for a packet to receive, and we receive the packet\n");
    if (IsSet(Params->VerifyReceiveData)) {
        VekMaskedDebugPrint(kProgressMask, "Then we byte compare the sent to the received packet.\n");
    }
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    TOSK_DIAGS_STATS &stats = Node->DiagsStats;

    if (!LinkReady(Node, Params, StopFlag)) {
        result = VEK_ADAPTER_HAS_NO_LINK;
    } else {
        StartRun(Node);
        Completion completion;
        completion.Start(Node, Params);
        // Lives in this block, so the buffers are released before the closing statistics are
        // printed, whichever way the loop ends.
        RunBuffers buffers;
        _ToskDetermineAndRunTxRxCallback(Node);
        // Without its buffers the run cannot send a frame: that is an allocation failure, not a lost frame.
        if (!buffers.Ready()) result = VEK_NOT_ENOUGH_SPACE;
        UINT32 frame_length = 0;
        bool built = false;
        UINT32 ipsec_cycle = 0;
        UINT32 tuple_cycle = 0;
        // Kept across cycles and passed by address. _ToskSetVlanTxFlag replaces the tag in its
        // upper half for each frame, and the receive check later reads the expected tag from it.
        UINT32 tx_flags = TOSK_TX_FLAG_END_OF_PACKET;
        UINT32 vlan_id = 0;
        UINT32 rx_flags = 0;
        // Starts as a failure so that a run without one finished cycle is not turned into a
        // success after the loop.
        VEK_STATUS last_status = VEK_INVALID_PARAMETER;
        bool transmit_failed = false;
        while (buffers.Ready() && !Stopped(StopFlag)) {
            _ToskDetermineAndRunTxRxCallback(Node);
            // Unlike the other engines, this one also rebuilds in each cycle while EnableOffloads
            // is non-zero. The two cycle counters advance only on a rebuild, so a fixed frame sees
            // them at 0 and no further.
            if (!built || RebuildsEveryCycle(Params) || Params->EnableOffloads != 0) {
                _ToskSetIpSec(Node, Params, ipsec_cycle++);
                _ToskSetTuplePacket(Node, Params, tuple_cycle++);
                frame_length = _ToskBuildPacket(Node, Params, Destination, DataLength, Data, buffers.Tx);
                built = true;
            }
            // Runs in each cycle, even when the frame is not rebuilt: the same bytes go out under
            // a new VLAN id each time.
            _ToskSetVlanTxFlag(Node, Params, &tx_flags, &vlan_id);
            // Has to come before the two queue reads below, so that they pick up the queues in
            // force for this cycle.
            _ToskSetTxRxQueue(Node, Params, TRUE);
            const UINT32 tx_queue = VekGetCurrentTxQueue(handle);
            const VEK_STATUS sent = _ToskSendOnePacket(Node, Params, tx_queue, buffers.Tx, frame_length, &tx_flags);
            // A failed send ends the run whatever the Continue options say. transmit_failed keeps
            // the success of an earlier cycle from covering the error after the loop.
            if (sent != VEK_SUCCESS) {
                VekMaskedDebugPrint(kErrorMask, "VekTransmitDataAndConfirm on queue %d failed code %08x, %s\n", tx_queue,
                                    sent, TextOf(sent));
                result = sent;
                transmit_failed = true;
                break;
            }

            // Without the clear, a short or failed receive could leave the previous frame in
            // place, and with a fixed frame those old bytes would match. The full size is cleared
            // because RxWritten is not kept up in this engine.
            std::memset(buffers.Rx, 0, TOSK_MAX_PACKET_SIZE);
            const UINT32 rx_queue = VekGetCurrentRxQueue(handle);
            VEK_STATUS cycle = VEK_SUCCESS;
            for (UINT32 attempt = 0;; ++attempt) {
                // Passed by address as the room in the buffer and read back as the frame's length,
                // so it is set afresh for each attempt.
                UINT32 length = TOSK_MAX_PACKET_SIZE;
                VEK_STATUS status =
                    _ToskPollForAndReceivePacket(Node, Params, rx_queue, buffers.Rx, &length, StopFlag, &rx_flags);
                // The tag is checked before the data. A wrong tag leaves a failing status, which
                // ends the attempts below even if the bytes match.
                if (status == VEK_SUCCESS) {
                    status = _ToskGetVlanResult(Node, Params, tx_flags, rx_flags, vlan_id, VEK_SUCCESS);
                    result = status;
                }
                if (status == TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED) {
                    VekMaskedDebugPrint(kProgressMask, "RxResources = 0, timed out retry %d of %d\n", attempt,
                                        kReceiveAttempts);
                    // The attempt number tells two cases apart. A timeout on attempt 0 means
                    // nothing came back, which is a missing frame. If attempt 0 brought a frame
                    // that did not match and attempt 1 times out, something arrived but never the
                    // right frame, so it counts as one validation error.
                    if (attempt == 0) {
                        VekMaskedDebugPrint(kProgressMask, "Expected packet is not received. No data corruption "
                                                           "occurred, but packet is missing\n");
                        cycle = Missing();
                    } else {
                        VekMaskedDebugPrint(kProgressMask, "Incrementing packet validation error count\n");
                        ++stats.DataCompareErrors;
                        cycle = FailedValidation();
                    }
                    result = cycle;
                    break;
                }
                bool good = false;
                if (IsSet(Params->StopOnDescWbError) && (rx_flags & TOSK_RX_STATUS_CRC_ERROR) != 0) {
                    VekMaskedDebugPrint(kProgressMask, "Descriptor write-back shows a CRC error! Stopping the loop\n");
                } else if (!IsSet(Params->VerifyReceiveData)) {
                    // Without verification the first frame received is taken as the one sent.
                    good = true;
                } else {
                    good = _ToskFastCheckPacketData(Node, buffers.Rx, length, buffers.Tx, frame_length,
                                                    Params->PacketVerifyPercentage) == TRUE;
                    // The frame may be someone else's: the compare's count is taken back.
                    if (!good) --stats.DataCompareErrors;
                }
                if (!good) {
                    VekMaskedDebugPrint(kProgressMask, "Corrupted packet #%d or it wasnt ours we sent, MyPacket = %d\n",
                                        static_cast<UINT32>(stats.PacketsReceived), 1);
                    VekMaskedDebugPrint(kProgressMask, "The packet may have arrived from an external source.\n");
                    VekMaskedDebugPrint(kProgressMask, "We'll attempt to receive again to see if other packets are pending.\n");
                    VekMaskedDebugPrint(kProgressMask, "Status = %x.\n", status);
                }
                cycle = status;
                // Another attempt is made only for a frame that was received properly but did not
                // match; a receive error or a VLAN failure ends the attempts at once.
                if (status != VEK_SUCCESS || good) break;
                // Attempts count from 0, so attempt 499 is the 500th and last.
                if (attempt + 1 >= kReceiveAttempts) {
                    // Every attempt brought a frame that did not match: the frame sent never came back intact.
                    ++stats.DataCompareErrors;
                    cycle = FailedValidation();
                    result = cycle;
                    break;
                }
            }
            last_status = cycle;
            if (cycle == TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED) {
                VekMaskedDebugPrint(kProgressMask, "Expected packet not received, total rx packets so far: %d\n",
                                    static_cast<UINT32>(stats.PacketsReceived));
                // A tolerated loss goes on to the limit check below, so the frame still counts
                // towards PacketsToSend and the run can end.
                if (!IsSet(Params->ContinueOnMissingPacket)) break;
            } else if (IsValidationFailure(cycle)) {
                VekMaskedDebugPrint(kProgressMask, "Breaking due to corrupted packet\n");
                if (!IsSet(Params->ContinueAfterVerifyError)) {
                    result = cycle;
                    break;
                }
            }
            if (completion.Update(Node, Params)) break;
        }
        // The last cycle decides. If the third of ten frames is lost under ContinueOnMissingPacket
        // and the tenth comes back well, the run returns success, and the loss shows in the
        // counters rather than in the status.
        if (!transmit_failed && last_status == VEK_SUCCESS) result = VEK_SUCCESS;
    }

    // Printed for a run without link as well. The 64-bit counters are cut to their lower 32 bits
    // for printing, so 4294967296 would show as 0.
    VekMaskedDebugPrint(kProgressMask, "_ToskGenericTransmitAndReceiveLockStep Finish stats:\n");
    VekMaskedDebugPrint(kProgressMask, "   PacketsSent: %d\n", static_cast<UINT32>(stats.PacketsTransmitted));
    VekMaskedDebugPrint(kProgressMask, "   PacketsReceived: %d\n", static_cast<UINT32>(stats.PacketsReceived));
    VekMaskedDebugPrint(kProgressMask, "   PacketsToSend: %d\n", static_cast<UINT32>(Params->PacketsToSend));
    VekMaskedDebugPrint(kProgressMask, "   Verification Success: %d\n", static_cast<UINT32>(stats.DataComparePasses));
    VekMaskedDebugPrint(kProgressMask, "   Verification Errors: %d\n", static_cast<UINT32>(stats.DataCompareErrors));
    VekMaskedDebugPrint(kProgressMask, "   Returning code 0x%08x - %s\n", result, TextOf(_ToskMakeCode(result)));
    return result;
}

// ---- Shared receive of the sister engines -------------------------------------------------------------------------

namespace {

// Receives one expected frame with a pending-count wait and a receive call of its own. A frame for someone
// else, or one that differs, is looked past; a receive call that fails is a missing frame.
struct ExpectedFrame {
    // Borrowed from the caller's transmit or segment buffer, which must stay unchanged until the
    // receive is over.
    const UINT8 *Bytes;
    UINT32 Length;
    bool WithHeader;  // compare from byte 0 (segments) rather than from the payload
};

// Waits, receives and compares in a loop of at most 500 attempts until the expected frame turns
// up. Queue is used for the wait in either case, but for the receive only if OnQueue is set.
// TimeoutText is used as a format string and must take two integers, the attempt and the maximum.
// RxFlags is written on success only, so the caller has to initialise its variable.
VEK_STATUS ReceiveExpected(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 Queue, bool OnQueue,
                           RunBuffers &Buffers, const ExpectedFrame &Expected, const CHAR *TimeoutText,
                           bool RetryOnceMore, UINT32 *RxFlags = nullptr) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    UINT8 *Rx = Buffers.Rx;
    bool retried = false;
    for (UINT32 attempt = 0; attempt < kReceiveAttempts; ++attempt) {
        if (_ToskPollForPendingRxResource(Node, Queue, TOSK_RECEIVE_WAIT_MS) == 0) {
            VekMaskedDebugPrint(kProgressMask, TimeoutText, attempt, kReceiveAttempts);
            // Nothing at all arrived, which is a loss rather than a corruption. RetryOnceMore does
            // not apply to this case.
            if (attempt == 0) return Missing();
            // Allows a single further wait after unwanted frames: a foreign frame on attempt 0 and
            // a timeout on attempt 1 lead to attempt 2, and a second timeout there is the failure.
            // The extra wait uses up an attempt like any other.
            if (RetryOnceMore && !retried) {
                retried = true;
                continue;
            }
            ++Node->DiagsStats.DataCompareErrors;
            return FailedValidation();
        }
        // Must come before the receive and before RxWritten is set again, because it relies on the
        // extent of the previous write.
        Buffers.ClearRx();
        UINT32 length = TOSK_MAX_PACKET_SIZE;
        UINT32 flags = 0;
        const VEK_STATUS status = OnQueue ? VekReceiveDataOnQueue(handle, Queue, Rx, &length, &flags)
                                          : VekReceiveData(handle, Rx, &length, &flags);
        // A good 64-byte frame leaves 64 bytes to clear. After a failed receive the length says
        // nothing about what was written, so the whole buffer is marked. A reported length at or
        // above the buffer size is capped, which keeps ClearRx inside the buffer.
        Buffers.RxWritten = status == VEK_SUCCESS && length < TOSK_MAX_PACKET_SIZE ? length : TOSK_MAX_PACKET_SIZE;
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kErrorMask, "VekReceiveData failed with %x - %s\n", status, TextOf(status));
            return Missing();
        }
        // A foreign frame costs an attempt but leaves the error count alone. It is sorted out
        // before the compare, so there is no count to take back.
        if (_ToskIsPacketMyPacket(Node, Rx, Params) != 1) {
            VekMaskedDebugPrint(kProgressMask, "Packet is not destined for me or header is corrupted\n");
            continue;
        }
        bool good = true;
        if (IsSet(Params->VerifyReceiveData)) {
            good = (Expected.WithHeader ? _ToskFastCheckPacketDataWithHeader(Node, Rx, length, Expected.Bytes,
                                                                             Expected.Length,
                                                                             Params->PacketVerifyPercentage)
                                        : _ToskFastCheckPacketData(Node, Rx, length, Expected.Bytes, Expected.Length,
                                                                   Params->PacketVerifyPercentage)) == TRUE;
        }
        if (good) {
            // Foreign and mismatched frames are not counted here, so they do not bring the run
            // closer to its PacketsToReceive limit.
            ++Node->DiagsStats.PacketsReceived;
            if (RxFlags != nullptr) *RxFlags = flags;
            return VEK_SUCCESS;
        }
        // The compare counted this frame; only the final verdict of the attempts counts.
        --Node->DiagsStats.DataCompareErrors;
    }
    // Reached when no attempt brought the right frame. Each mismatch was added by the compare and
    // taken off again, so 500 of them leave exactly this one error.
    ++Node->DiagsStats.DataCompareErrors;
    return FailedValidation();
}

// The title goes through "%s", so a percent sign in it would be printed and not read as a format.
void PrintSisterFinish(const CHAR *Title, TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_STATUS Result) {
    const TOSK_DIAGS_STATS &stats = Node->DiagsStats;
    VekMaskedDebugPrint(kProgressMask, "%s", Title);
    VekMaskedDebugPrint(kProgressMask, "   PacketsSent = %d\n", static_cast<UINT32>(stats.PacketsTransmitted));
    VekMaskedDebugPrint(kProgressMask, "   PacketsToSend: %d\n", static_cast<UINT32>(Params->PacketsToSend));
    VekMaskedDebugPrint(kProgressMask, "   PacketsReceived: %d\n", static_cast<UINT32>(stats.PacketsReceived));
    VekMaskedDebugPrint(kProgressMask, "   Verification Errors: %d\n", static_cast<UINT32>(stats.DataCompareErrors));
    VekMaskedDebugPrint(kProgressMask, "   Returning code 0x%08x - %s\n", Result, TextOf(_ToskMakeCode(Result)));
}

}  // namespace

// ---- The burst engine ---------------------------------------------------------------------------------------------

VEK_STATUS _ToskGenericTestTransmitAndReceiveLockStepEx(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                                        UINT8 *Destination, UINT16 DataLength, UINT8 *Data,
                                                        UINT32 *StopFlag) {
    VEK_STATUS result = Missing();
    VekMaskedDebugPrint(kEntryMask, "Entering %s\n", __func__);
    if (Node == nullptr || Params == nullptr) {
        VekMaskedDebugPrint(kProgressMask, "Invalid adapter node so test cannot be run\n");
        return VEK_INVALID_PARAMETER;
    }
    ToskDebugPrintTxrxParametersStructure(Params);
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    if (!LinkReady(Node, Params, StopFlag)) {
        result = VEK_ADAPTER_HAS_NO_LINK;
    } else {
        StartRun(Node);
        Completion completion;
        completion.Start(Node, Params);
        RunBuffers buffers;
        if (!buffers.Ready()) result = VEK_NOT_ENOUGH_SPACE;
        UINT32 frame_length = 0;
        bool built = false;
        VEK_STATUS last_status = VEK_INVALID_PARAMETER;
        bool transmit_failed = false;
        // The VLAN tag the parameters ask the adapter to insert, one id for each burst, and its stripping checked
        // on every frame of it, as the lock-step engine does for each frame.
        UINT32 vlan_flags = 0;
        UINT32 vlan_id = 0;
        while (buffers.Ready() && !Stopped(StopFlag)) {
            _ToskDetermineAndRunTxRxCallback(Node);
            // EnableOffloads plays no part here. Within a burst the buffer is never rebuilt, so
            // its frames carry identical bytes and each can be compared with the same copy.
            if (!built || RebuildsEveryCycle(Params)) {
                frame_length = _ToskBuildPacket(Node, Params, Destination, DataLength, Data, buffers.Tx);
                built = true;
            }
            // A build that produced nothing cannot be sent, nor can a burst be measured in it.
            if (frame_length == 0) {
                // A length of 0 would also be the divisor of the burst calculation below, so the
                // run has to end before it gets there.
                result = _ToskMakeCode(TOSK_STATUS_TRANSMIT_FAILURE);
                VekMaskedDebugPrint(kErrorMask, "VekTransmitDataAndConfirm failed code %08x, %s\n", result, TextOf(result));
                transmit_failed = true;
                break;
            }
            // The ceiling is taken in 64 bits: near 4 GB of bytes a 32-bit sum wraps to a burst of no frame.
            const UINT32 burst =
                static_cast<UINT32>((static_cast<UINT64>(Params->BytesPerTransmit) + frame_length - 1) / frame_length);
            // The insert bit is taken out first so that, after the call, it shows whether this
            // cycle's parameters ask for a tag. The check after each receive depends on that.
            vlan_flags &= ~TOSK_TX_FLAG_INSERT_VLAN;
            _ToskSetVlanTxFlag(Node, Params, &vlan_flags, &vlan_id);
            VEK_STATUS sent = VEK_SUCCESS;
            // The number of frames is BytesPerTransmit divided by the frame length, rounded up:
            // 4000 bytes in 1514-byte frames give (4000 + 1513) / 1514 = 3 frames. The first
            // failed send ends the loop, and the run with it, before anything is received.
            for (UINT32 k = 0; k < burst && sent == VEK_SUCCESS; ++k) {
                // Built anew for each frame because the send call gets its address. In a burst of
                // 3, frames 0 and 1 announce that more follow and frame 2 does not. The tag bits
                // are the same for the whole burst.
                UINT32 flags = TOSK_TX_FLAG_END_OF_PACKET | (k + 1 < burst ? TOSK_TX_FLAG_MORE_IN_BURST : 0) |
                               (vlan_flags & (TOSK_TX_FLAG_INSERT_VLAN | 0xFFFF0000u));
                sent = IsSet(Params->ConfirmEveryTransmit)
                           ? VekTransmitDataAndConfirm(handle, buffers.Tx, frame_length, TOSK_CONFIRM_TIMEOUT, &flags)
                           : VekTransmitData(handle, buffers.Tx, frame_length, &flags);
                if (sent == VEK_SUCCESS) _ToskUpdateTxStats(Node, Params);
            }
            if (sent != VEK_SUCCESS) {
                VekMaskedDebugPrint(kErrorMask, "VekTransmitDataAndConfirm failed code %08x, %s\n", sent, TextOf(sent));
                result = sent;
                transmit_failed = true;
                break;
            }
            buffers.ClearRx();
            // A pacing value of 0 means the default of 2 microseconds, not "no delay"; the delay
            // is turned off with TxPacketPacingDisabled.
            if (!IsSet(Params->TxPacketPacingDisabled)) {
                VekDelayMicroseconds(Params->PacketPacingMicrosecondValue != 0 ? Params->PacketPacingMicrosecondValue : 2);
            }
            VEK_STATUS cycle = VEK_SUCCESS;
            const ExpectedFrame expected = {buffers.Tx, frame_length, false};
            // Receiving starts once the whole burst is out and stops at the first frame that
            // fails, so one cycle adds at most one failed verdict.
            for (UINT32 k = 0; k < burst && cycle == VEK_SUCCESS; ++k) {
                UINT32 rx_flags = 0;
                cycle = ReceiveExpected(Node, Params, 0, false, buffers, expected,
                                        "_ToskGenericTestTransmitAndReceiveLockStepEx - RxResources = 0, timed out retry "
                                        "%d of %d\n",
                                        IsSet(Params->ContinueAfterVerifyError), &rx_flags);
                if ((vlan_flags & TOSK_TX_FLAG_INSERT_VLAN) != 0) {
                    // Called after failed receives too, so that a frame missing under a disabled
                    // VLAN id can be accepted and the rest of the burst is still read.
                    cycle = _ToskGetVlanResult(Node, Params, vlan_flags, rx_flags, vlan_id, cycle);
                }
            }
            last_status = cycle;
            if (cycle != VEK_SUCCESS) {
                result = cycle;
                if (IsValidationFailure(cycle)) VekMaskedDebugPrint(kProgressMask, "Breaking due to corrupted packet\n");
                // This engine lets ContinueAfterVerifyError decide for a missing frame as well as
                // for a corrupted one; ContinueOnMissingPacket is not consulted.
                if (!IsSet(Params->ContinueAfterVerifyError)) break;
            }
            // The limit is looked at between bursts, never inside one. With PacketsToSend 10 and
            // bursts of 3, the run ends after the fourth burst with 12 frames sent.
            if (completion.Update(Node, Params)) break;
        }
        if (!transmit_failed && last_status == VEK_SUCCESS) result = VEK_SUCCESS;
    }
    PrintSisterFinish("_ToskGenericTransmitAndReceiveLockStepEx Finish stats:\n", Node, Params, result);
    return result;
}

// ---- The transmit-offload engine --------------------------------------------------------------------------------

VEK_STATUS _ToskGenericTestTransmitAndReceiveLockStepWithTxOffload(TOSK_ADAPTER_NODE *Node,
                                                                   TOSK_TXRX_PARAMETERS *Params, UINT8 *Destination,
                                                                   UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag) {
    VEK_STATUS result = Missing();
    VekMaskedDebugPrint(kEntryMask, "Entering %s\n", __func__);
    if (Node == nullptr || Params == nullptr) {
        VekMaskedDebugPrint(kProgressMask, "Invalid adapter node so test cannot be run\n");
        return VEK_INVALID_PARAMETER;
    }
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // Read once, so the mode has to stay the same for the whole run: it decides both the
    // allocation of the segment buffers and their use in the loop.
    const bool segmentation = (VekGetOffloadMode(handle) & VEK_OFFLOAD_TSO) != 0;
    ToskDebugPrintTxrxParametersStructure(Params);
    VekMaskedDebugPrint(kProgressMask, "Entering _ToskGenericTestTransmitAndReceiveLockStepWithTxOffload\n");
    RunBuffers buffers;
    UINT8 *segments = nullptr;
    UINT32 *sizes = nullptr;
    if (segmentation) {
        segments = static_cast<UINT8 *>(_VekAllocateMemory(kSegmentBufferSize, __FILE__, __LINE__));
        sizes = static_cast<UINT32 *>(_VekAllocateMemory(kSegmentTableSize * sizeof(UINT32), __FILE__, __LINE__));
    }
    // RunBuffers does not own the two segment buffers, so they are released by hand here and once
    // more at the end. A new early return between the two places would have to do the same.
    if (!buffers.Ready() || (segmentation && (segments == nullptr || sizes == nullptr))) {
        _VekFreeMemory(segments, __FILE__, __LINE__);
        _VekFreeMemory(sizes, __FILE__, __LINE__);
        return VEK_NOT_ENOUGH_SPACE;
    }
    if (!LinkReady(Node, Params, StopFlag)) {
        result = VEK_ADAPTER_HAS_NO_LINK;
    } else {
        StartRun(Node);
        Completion completion;
        completion.Start(Node, Params);
        UINT32 frame_length = 0;
        UINT32 segment_count = 0;
        bool built = false;
        UINT32 ipsec_cycle = 0;
        // Not reset by a good cycle, so losses add up over the run even when they lie far apart.
        UINT32 missing_frames = 0;
        VEK_STATUS last_status = VEK_INVALID_PARAMETER;
        bool transmit_failed = false;
        while (!Stopped(StopFlag)) {
            _ToskDetermineAndRunTxRxCallback(Node);
            if (!built || RebuildsEveryCycle(Params)) {
                _ToskSetIpSec(Node, Params, ipsec_cycle++);
                frame_length = _ToskBuildPacketForOffload(Node, Params, Destination, DataLength, Data, buffers.Tx);
                segment_count = 0;
                // The expected segments are cut from the frame just built and have to be redone
                // with it. If that fails, a count of 0 makes the receive loop expect the one large
                // frame back instead.
                if (segmentation && _ToskBuildPacketSegments(Node, buffers.Tx, frame_length, segments, sizes,
                                                             &segment_count) != VEK_SUCCESS) {
                    segment_count = 0;
                }
                built = true;
            }
            _ToskSetTxRxQueue(Node, Params, TRUE);
            const UINT32 tx_queue = VekGetCurrentTxQueue(handle);
            UINT32 tx_flags = TOSK_TX_FLAG_END_OF_PACKET;
            const VEK_STATUS sent = _ToskSendOnePacket(Node, Params, tx_queue, buffers.Tx, frame_length, &tx_flags);
            if (sent != VEK_SUCCESS) {
                VekMaskedDebugPrint(kErrorMask, "VekTransmitDataAndConfirm on queue %d failed code %08x, %s\n", tx_queue,
                                    sent, TextOf(sent));
                result = sent;
                transmit_failed = true;
                break;
            }
            const UINT32 rx_queue = VekGetCurrentRxQueue(handle);
            VEK_STATUS cycle = VEK_SUCCESS;
            const UINT32 expected_frames = segment_count != 0 ? segment_count : 1;
            // Segments are expected in the order they were cut. A failure on one skips the rest of
            // them in this cycle.
            for (UINT32 k = 0; k < expected_frames && cycle == VEK_SUCCESS; ++k) {
                // Segments lie back to back, and the first one's size serves as the stride, which
                // requires all but the last to have that size. Sizes of 1514, 1514 and 600 put
                // them at offsets 0, 1514 and 3028. They are compared with their headers, since
                // each has a header of its own.
                const ExpectedFrame expected =
                    segment_count != 0
                        ? ExpectedFrame{segments + k * (sizes[0]), sizes[k], true}
                        : ExpectedFrame{buffers.Tx, frame_length, false};
                // Receives on the current receive queue, unlike the burst engine, and without the
                // further wait after a timeout.
                cycle = ReceiveExpected(Node, Params, rx_queue, true, buffers, expected,
                                        "_ToskGenericTestTransmitAndReceiveLockStepWithTxOffload - RxResources = 0, "
                                        "timed out retry %d or %d\n",
                                        false);
            }
            last_status = cycle;
            if (cycle == TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED) {
                result = cycle;
                ++missing_frames;
                VekMaskedDebugPrint(kProgressMask, "Expected packet not received, total rx packets so far: %d\n",
                                    static_cast<UINT32>(Node->DiagsStats.PacketsReceived));
                // The result was set above, so it stands if the run breaks here; a later good
                // cycle can still replace it after the loop.
                if (!IsSet(Params->ContinueOnMissingPacket) || missing_frames > kMaxMissingWithOffload) break;
            } else if (cycle != VEK_SUCCESS) {
                VekMaskedDebugPrint(kProgressMask, "   Returning code 0x%08x - %s\n", cycle, TextOf(cycle));
                VekMaskedDebugPrint(kProgressMask, "Breaking due to corrupted packet\n");
                result = cycle;
                if (!IsSet(Params->ContinueAfterVerifyError)) break;
            }
            if (completion.Update(Node, Params)) break;
        }
        if (!transmit_failed && last_status == VEK_SUCCESS) result = VEK_SUCCESS;
    }
    // Shared by the run that finished and the one that found no link. The pointers are still null
    // when segmentation is off.
    _VekFreeMemory(segments, __FILE__, __LINE__);
    _VekFreeMemory(sizes, __FILE__, __LINE__);
    PrintSisterFinish("_ToskGenericTestTransmitAndReceiveLockStepWithTxOffload Finish stats:\n", Node, Params, result);
    return result;
}

// ---- The manageability-tolerant engine --------------------------------------------------------------------------

VEK_STATUS _ToskGenericTestTransmitAndReceiveLockStepWithMngTolerance(TOSK_ADAPTER_NODE *Node,
                                                                      TOSK_TXRX_PARAMETERS *Params,
                                                                      UINT8 *Destination, UINT16 DataLength,
                                                                      UINT8 *Data, UINT32 *StopFlag) {
    VEK_STATUS result = Missing();
    VekMaskedDebugPrint(kEntryMask, "Entering %s\n", __func__);
    if (Node == nullptr || Params == nullptr) {
        VekMaskedDebugPrint(kProgressMask, "Invalid adapter node so test cannot be run\n");
        return VEK_INVALID_PARAMETER;
    }
    ToskDebugPrintTxrxParametersStructure(Params);
    VekMaskedDebugPrint(kProgressMask, "Entering _ToskGenericTestTransmitAndReceiveLockStepWithMngTolerance\n");
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    TOSK_DIAGS_STATS &stats = Node->DiagsStats;
    if (!LinkReady(Node, Params, StopFlag)) {
        result = VEK_ADAPTER_HAS_NO_LINK;
    } else {
        StartRun(Node);
        Completion completion;
        completion.Start(Node, Params);
        RunBuffers buffers;
        if (!buffers.Ready()) result = VEK_NOT_ENOUGH_SPACE;
        UINT32 frame_length = 0;
        bool built = false;
        VEK_STATUS last_status = VEK_INVALID_PARAMETER;
        bool transmit_failed = false;
        while (buffers.Ready() && !Stopped(StopFlag)) {
            _ToskDetermineAndRunTxRxCallback(Node);
            if (!built || RebuildsEveryCycle(Params)) {
                frame_length = _ToskBuildPacket(Node, Params, Destination, DataLength, Data, buffers.Tx);
                built = true;
            }
            _ToskSetTxRxQueue(Node, Params, TRUE);
            const UINT32 tx_queue = VekGetCurrentTxQueue(handle);
            UINT32 tx_flags = TOSK_TX_FLAG_END_OF_PACKET;
            const VEK_STATUS sent = _ToskSendOnePacket(Node, Params, tx_queue, buffers.Tx, frame_length, &tx_flags);
            if (sent != VEK_SUCCESS) {
                VekMaskedDebugPrint(kErrorMask, "VekTransmitDataAndConfirm on queue %d failed code %08x, %s\n", tx_queue,
                                    sent, TextOf(sent));
                result = sent;
                transmit_failed = true;
                break;
            }
            // Cleared in full for the same reason as in the main engine: an old copy of a fixed
            // frame would pass the compare.
            std::memset(buffers.Rx, 0, TOSK_MAX_PACKET_SIZE);
            UINT32 length = TOSK_MAX_PACKET_SIZE;
            // One receive is made for each frame sent, with no further attempts. The null argument
            // leaves out the receive flags, since this engine checks neither VLAN tags nor
            // descriptor errors.
            VEK_STATUS cycle = _ToskPollForAndReceivePacket(Node, Params, VekGetCurrentRxQueue(handle), buffers.Rx,
                                                            &length, StopFlag, nullptr);
            // A frame the receive call rejects is put down to management traffic and the cycle
            // passes as good, without a compare and without a search for the frame that was sent.
            if (cycle == TOSK_STATUS_PACKET_FAILED_VALIDATION) {
                VekMaskedDebugPrint(kProgressMask, "Unexpected packet detected, possibly MNG packet. Ignoring\n");
                cycle = VEK_SUCCESS;
            } else if (cycle == TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED) {
                VekMaskedDebugPrint(kProgressMask,
                                    "Expected packet is not received. No data corruption occurred, but packet is missing\n");
            } else if (cycle == VEK_SUCCESS && IsSet(Params->VerifyReceiveData) &&
                       _ToskFastCheckPacketData(Node, buffers.Rx, length, buffers.Tx, frame_length,
                                                Params->PacketVerifyPercentage) != TRUE) {
                VekMaskedDebugPrint(kProgressMask, "Corrupted packet #%d detected\n",
                                    static_cast<UINT32>(stats.PacketsReceived));
                // Here a mismatch is final, so the error added by the compare is left in the
                // counter and not taken back as in the other engines.
                cycle = FailedValidation();
            }
            last_status = cycle;
            // A success does not clear an earlier failure at this point; that is left to the check
            // after the loop, which looks at the last cycle.
            if (cycle != VEK_SUCCESS) result = cycle;
            if (cycle == TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED) {
                // Losses and mismatches have separate options here, as in the main engine, and
                // there is no ceiling on the number of tolerated losses.
                if (!IsSet(Params->ContinueOnMissingPacket)) break;
            } else if (cycle != VEK_SUCCESS) {
                VekMaskedDebugPrint(kProgressMask, "Breaking due to corrupted packet\n");
                if (!IsSet(Params->ContinueAfterVerifyError)) break;
            }
            if (completion.Update(Node, Params)) break;
        }
        if (!transmit_failed && last_status == VEK_SUCCESS) result = VEK_SUCCESS;
    }
    PrintSisterFinish("_ToskGenericTestTransmitAndReceiveLockStepWithMngTolerance Finish stats:\n", Node, Params, result);
    return result;
}
