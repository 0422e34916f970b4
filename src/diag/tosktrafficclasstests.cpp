// Traffic-management tests: congestion-notification frames steered by an EtherType filter to the queue it
// names, the congestion-management tag the hardware inserts on transmit, frames of each user priority landing
// on the receive queue of their traffic class under the transmit arbiter, and the line loopback kept on until
// the caller stops it.
#include <cstring>

#include "toskfeaturetests.h"
#include "toskpacket.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekos.h"

namespace {

// Three of the four public tests follow one path: check the arguments, bring up the link, then
// hand a transmit and a receive buffer to a helper that sends a frame, waits for it on one queue
// and returns at the first failure. The helpers only report a status and leave teardown to their
// caller, which is why they may return from the middle of a loop. Queue choice lives in two shared
// places, the fields of Params and the current queues of the adapter handle. The
// congestion-notification receive test neither starts nor stops the adapter; the others do both.
constexpr UINT32 kProgressMask = 0x100000;
constexpr UINT32 kFailureMask = 0x900000;
constexpr UINT32 kLinkMask = 0x2000;
// Time given to a frame between its send and the first look at the receive queue.
constexpr UINT32 kSettleMs = 2;
constexpr UINT64 kVlanFrameFormat = 0xFFFFFFFFFF190001ull;  // VLAN Ethernet II, pattern 1
constexpr UINT16 kPriorityBits = 0xE000;                    // TCI bits 13 to 15
constexpr UINT32 kPriorityShift = 13;

// One verdict for a frame that was lost, came through the wrong filter or came back altered; the
// debug print before each use tells the cases apart.
VEK_STATUS Failed() { return _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION); }
// Only this status becomes a validation failure in the helpers; any other receive error is passed
// up unchanged.
bool Missing(VEK_STATUS Status) { return Status == TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED; }

// ---- Congestion-notification receive test --------------------------------------------------------------------------

// Sends one congestion-notification frame per receive queue with the filter pointed at that queue: 0, or the
// code that ends the test. *Queue is the queue the filter points at when it returns.
VEK_STATUS BcnRxFrames(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 Filter, UINT32 Queues,
                       const ToskFrameBuffer &Tx, const ToskFrameBuffer &Rx, UINT32 *StopFlag, UINT32 *Queue) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    UINT8 destination[6] = {};
    // Computed once before the loop, because each frame goes to the same address and only the
    // target of the filter changes.
    _VekComputeMacAddress(Node->PermanentNetAddress, 0, destination);
    for (UINT32 q = 0; q < Queues; ++q) {
        *Queue = q;
        // Transmit stays on queue 0 while the receive queue advances, so the filter is what has to
        // move the frame.
        Params->TxQueueNumber = 0;
        Params->RxQueueNumber = q;
        VekSetCurrentRxQueue(handle, q);
        VekSetCurrentTxQueue(handle, 0);
        // The same filter is pointed at a new queue in each pass: for q = 3 it names queue 3, and
        // the frame must then arrive there. Both numbers are narrowed to UINT8, so they have to
        // stay below 256.
        const VEK_STATUS pointed =
            VekEnableEth2FilterRx(handle, static_cast<UINT8>(q), static_cast<UINT8>(Filter), TOSK_BCN_ETHER_TYPE, TRUE);
        // *Queue already holds q here, so the caller's switch-off names the right queue even when
        // this call is the one that failed.
        if (pointed != VEK_SUCCESS) return pointed;
        const UINT32 length = ToskBuildFlowControlFrame(Node, destination, TOSK_FLOW_CONTROL_BCN, nullptr, Tx.Data());
        _ToskSendOnePacket(Node, Params, 0, Tx.Data(), length, nullptr);
        VekDelayMilliseconds(kSettleMs);
        UINT32 received = 0, flags = 0;
        const VEK_STATUS status = _ToskReceiveOffloadFrame(Node, Params, q, Rx, &received, StopFlag, &flags);
        if (Missing(status)) {
            VekMaskedDebugPrint(kFailureMask, "BCN Rx Test Failed: Packet %d was not received on expected queue %d.\n",
                                q, q);
            return Failed();
        }
        // A frame lost on any queue fails the test, not only one lost on the last.
        if (status != VEK_SUCCESS) return status;
        // Arriving on the right queue is not enough: the receive flags must also name the filter
        // that matched. Filter has to fit inside the mask, since a number with bits outside it
        // could never compare equal.
        if ((ToskRxEtherTypeFilterOf(flags) & TOSK_ETHER_TYPE_FILTER_MASK) != Filter) {
            VekMaskedDebugPrint(kFailureMask,
                                "BCN Rx Test Failed: Packet %d was filtered through incorrect ethertype filter.\n", q);
            return Failed();
        }
        // Tx still holds the frame as it was sent, so it serves as the reference for the received
        // bytes.
        if (_ToskFastCheckPacketData(Node, Tx.Data(), TOSK_FLOW_CONTROL_FRAME_SIZE, Rx.Data(), received, 100) != TRUE) {
            VekMaskedDebugPrint(kFailureMask, "Packet doesn't match\n");
            return Failed();
        }
        VekMaskedDebugPrint(kProgressMask, "BCN Test Rx Passed: Packet %d was received on expected queue. %d\n", q, q);
    }
    return VEK_SUCCESS;
}

// ---- Congestion-notification transmit test -------------------------------------------------------------------------

VEK_STATUS BcnTxFrames(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const ToskFrameBuffer &Tx,
                       const ToskFrameBuffer &Rx, UINT32 *StopFlag) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT32 available = VekGetTxQueueCount(handle);
    // At most two transmit queues are tried: 8 available give 2, 1 gives 1, and 0 skips the loop
    // and returns success.
    const UINT32 queues = available > 1 ? 2 : available;
    for (UINT32 t = 0; t < queues; ++t) {
        Params->TxQueueNumber = t;
        VekSetCurrentTxQueue(handle, t);
        UINT8 expected[4];
        // The tag depends on the transmit queue alone, so one expected value serves all frames of
        // that queue.
        _ToskBcnExpectedTag(t, expected);
        for (UINT32 n = 0; n < TOSK_BCN_TX_FRAMES; ++n) {
            // This length is that of the frame without the tag; the size check below relies on it.
            const UINT16 length = _ToskBuildPacket(Node, Params, Node->PermanentNetAddress, 0, nullptr, Tx.Data());
            _ToskSendOnePacket(Node, Params, VekGetCurrentTxQueue(handle), Tx.Data(), length, nullptr);
            VekDelayMilliseconds(kSettleMs);
            UINT32 received = 0, flags = 0;
            // Receive queue 0 is used whichever transmit queue sent the frame; the caller has made
            // it current.
            const VEK_STATUS status = _ToskReceiveOffloadFrame(Node, Params, 0, Rx, &received, StopFlag, &flags);
            if (Missing(status)) {
                VekMaskedDebugPrint(kFailureMask,
                                    "BCN Tx Test Failed: Packet %d was not received on expected queue %d.\n", t, 0);
                return Failed();
            }
            if (status != VEK_SUCCESS) return status;
            const UINT8 *tag = Rx.Data() + TOSK_BCN_TAG_OFFSET;
            // The length is tested first, so a frame too short to hold the four tag bytes counts
            // as a mismatch and memcmp is not reached.
            if (received < TOSK_BCN_TAG_OFFSET + 4 || std::memcmp(tag, expected, 4) != 0) {
                VekMaskedDebugPrint(kProgressMask, "BCN tag not inserted correctly.\n");
                VekMaskedDebugPrint(kProgressMask, "  BCN tag Received: %X %X %X %X  Expected: %X %X %X %X \n", tag[0],
                                    tag[1], tag[2], tag[3], expected[0], expected[1], expected[2], expected[3]);
                return Failed();
            }
            // The tag must be inserted, not written over frame data: a frame built with 64 bytes
            // has to come back with 68. The subtraction cannot wrap, because the check above has
            // already required more than four bytes or exactly four.
            if (received - 4 != length) {
                VekMaskedDebugPrint(kProgressMask, "BCN tag not inserted correctly. \n");
                VekMaskedDebugPrint(kProgressMask, "Expected packet size %X, Received packet size %X \n", length + 4,
                                    received);
                return Failed();
            }
        }
    }
    return VEK_SUCCESS;
}

// ---- Transmit-arbiter test ----------------------------------------------------------------------------------------------

// The rounds: one frame per user priority each, expected on the first receive queue of its traffic class.
VEK_STATUS ArbiterRounds(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 Priorities,
                         const ToskFrameBuffer &Tx, const ToskFrameBuffer &Rx, UINT32 *StopFlag) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    for (UINT32 round = 0; round < TOSK_DCE_ARBITER_ROUNDS; ++round) {
        for (UINT32 p = 0; p < Priorities; ++p) {
            // Starts from an empty header list, so that headers do not pile up on the node from
            // one frame to the next.
            ToskClearProtocolInfo(Node);
            TOSK_PROTOCOL_HEADER *header = ToskAddProtocol(Node, TOSK_HEADER_VLAN_ETH_II);
            // The VLAN fields are touched only when the entry exists and really is of that type.
            if (header != nullptr && header->HeaderType == TOSK_HEADER_VLAN_ETH_II) {
                header->VlanEthII.Tci = _ToskDceArbiterTci(header->VlanEthII.Tci, p);
                // The frame is addressed to this adapter itself, as it is expected back on one of
                // its own receive queues.
                std::memcpy(header->VlanEthII.Destination, Node->PermanentNetAddress, 6);
            }
            const UINT16 length = ToskBuildProtocolPacket(Node, Params, nullptr, 0, Tx.Data());
            _ToskSetTxRxQueue(Node, Params, TRUE);
            _ToskSendOffloadFrame(Node, Params, Tx.Data(), length, TOSK_TX_FLAG_END_OF_FRAME);
            // The list is emptied once the frame is out and before the receive, so the early
            // returns below leave no header on the node either.
            ToskClearProtocolInfo(Node);
            // Priorities also serves as the distance between the first queues of neighbouring
            // classes. With 8 priorities, priority 3 is expected on queue 24; with 4, on queue 12.
            VekSetCurrentRxQueue(handle, p * Priorities);
            UINT32 received = 0, flags = 0;
            const VEK_STATUS status =
                _ToskReceiveOffloadFrame(Node, Params, VekGetCurrentRxQueue(handle), Rx, &received, StopFlag, &flags);
            if (Missing(status)) {
                VekMaskedDebugPrint(kFailureMask, "Packet was not received on expected queue in DCE arbiter test.\n");
                return Failed();
            }
            // A frame lost on any priority fails the round, not only one lost on the last.
            if (status != VEK_SUCCESS) return status;
        }
    }
    return VEK_SUCCESS;
}

}  // namespace

// Writes the tag in wire order: the EtherType with its high byte first, a zero byte, then the
// inverted low byte of the queue number. Queue 0 gives 0xFF and queue 1 gives 0xFE. A null Tag is
// ignored.
void _ToskBcnExpectedTag(UINT32 TxQueue, UINT8 Tag[4]) {
    if (Tag == nullptr) return;
    Tag[0] = static_cast<UINT8>(TOSK_BCN_ETHER_TYPE >> 8);
    Tag[1] = static_cast<UINT8>(TOSK_BCN_ETHER_TYPE);
    Tag[2] = 0x00;
    Tag[3] = static_cast<UINT8>(~TxQueue);
}

// Replaces the top three bits and keeps the lower thirteen: Tci 0x2005 with priority 5 becomes
// 0x0005 | 0xA000 = 0xA005. A priority above 7 loses its higher bits, so 9 is encoded as 1.
UINT16 _ToskDceArbiterTci(UINT16 Tci, UINT32 Priority) {
    return static_cast<UINT16>((Tci & ~kPriorityBits) | ((Priority << kPriorityShift) & kPriorityBits));
}

VEK_STATUS _ToskGenericTestBcnRx(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 FilterNumber,
                                 UINT32 *StopFlag) {
    // Constructed before the null check below, so ToskOwnParameters has to accept a null Params.
    const ToskOwnParameters own_copy(Params);
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT32 queues = VekGetRxQueueCount(handle);
    VekMaskedDebugPrint(kProgressMask, "BCN Rx Test Info: Test Started.\n");
    // Without a link the test leaves before it has changed any queue or filter, so this return
    // needs no teardown.
    if (ToskPollForValidLinkState(Node, StopFlag, 0) != TRUE) {
        VekMaskedDebugPrint(kFailureMask, "BCN Rx test failed: No valid link could be established.\n");
        return VEK_ADAPTER_HAS_NO_LINK;
    }
    VekMaskedDebugPrint(kProgressMask, "BCN Rx Test Info: Number of Rx Queues: %d\n", queues);
    VekSetRxDescriptorType(handle, static_cast<VEK_DESCRIPTOR_TYPE>(1));
    // Must come before BcnRxFrames, which derives the destination of its frames from this address.
    VekReadAdapterMacAddress(handle, Node->PermanentNetAddress);
    VEK_STATUS result = VEK_SUCCESS;
    {
        ToskFrameBuffer tx, rx;
        if (!tx || !rx) {
            result = VEK_NOT_ENOUGH_SPACE;
        } else {
            // Starts at 0 so that the filter is switched off with a defined queue even if the
            // helper runs no pass.
            UINT32 queue = 0;
            result = BcnRxFrames(Node, Params, FilterNumber, queues, tx, rx, StopFlag, &queue);
            // The filter is the test's own: it is off again on every ending.
            VekEnableEth2FilterRx(handle, static_cast<UINT8>(queue), static_cast<UINT8>(FilterNumber), 0, FALSE);
            if (result == VEK_SUCCESS) {
                VekMaskedDebugPrint(kProgressMask, "BCN Rx test passed: Packets filtered correctly.\n");
            }
        }
    }
    // Reached after an allocation failure as well as after the frames. The helper leaves the last
    // queue it tried as current, so both directions are put back to queue 0.
    VekFreeReceiveResources(handle);
    VekSetCurrentTxQueue(handle, 0);
    VekSetCurrentRxQueue(handle, 0);
    return result;
}

VEK_STATUS _ToskGenericTestBcnTx(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                 VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekMaskedDebugPrint(kProgressMask, "BCN Tx Test Info: Test Started.\n");
    _ToskStartAdapterForTest(Node, Params, LinkSettings, TRUE);
    // When the table has no such row, the descriptor types stay as they are.
    if (const TOSK_OFFLOAD_PREPARATION *row = _ToskGetOffloadPreparation(66)) _ToskSetOffloadDescriptorTypes(Node, *row);
    const VEK_STATUS loopback = _ToskSetPreferredLoopbackMode(Node, LinkSettings);
    // This exit repeats the teardown at the end of the function by hand, since the adapter is
    // already started; a step added to one belongs in the other too.
    if (loopback != VEK_SUCCESS) {
        VekMaskedDebugPrint(kProgressMask, " _ToskGenericTestBcnTx: Could not setup link 0x%08x - %s\n", loopback,
                            VekGetStatusCodeDescription(loopback));
        VekSetOffloadMode(handle, VEK_OFFLOAD_NONE);
        VekStopAdapter(handle);
        return loopback;
    }
    _ToskPollForValidLinkState(Node, StopFlag, 0, Params->IgnoreLinkStatus);
    // BcnTxFrames sends to this address, so it has to be read before the first frame is built.
    VekReadAdapterMacAddress(handle, Node->PermanentNetAddress);
    VEK_STATUS result = VEK_SUCCESS;
    {
        ToskFrameBuffer tx, rx;
        if (!tx || !rx) {
            VekMaskedDebugPrint(kProgressMask, " _ToskGenericTestBcnTx: Memory allocation error \n");
            result = VEK_NOT_ENOUGH_SPACE;
        } else {
            Params->TxQueueNumber = 0;
            Params->RxQueueNumber = 0;
            Params->PacketFormat = kVlanFrameFormat;
            VekSetCurrentRxQueue(handle, 0);
            VekSetCurrentTxQueue(handle, 0);
            result = BcnTxFrames(Node, Params, tx, rx, StopFlag);
            if (result == VEK_SUCCESS) {
                VekMaskedDebugPrint(kProgressMask, "BCN Tx test passed: CM tag inserted correctly.\n");
            }
        }
    }
    VekSetOffloadMode(handle, VEK_OFFLOAD_NONE);
    VekStopAdapter(handle);
    return result;
}

VEK_STATUS _ToskGenericTestDceArbiters(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                       VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    _ToskStartAdapterForTest(Node, Params, LinkSettings, TRUE);
    Params->PacketFormat = kVlanFrameFormat;
    Params->TxQueueNumber = TOSK_ALL_QUEUES;
    UINT32 priorities = 0;
    // Also reports how many priorities to test, which ArbiterRounds uses both as its loop bound
    // and as its queue spacing. On failure the rounds are skipped and this status is the result.
    VEK_STATUS result = VekSetHwDceArbiterConfiguration(handle, TRUE, &priorities);
    if (result == VEK_SUCCESS) {
        VekMaskedDebugPrint(kProgressMask, "Running DCE Arbiter test\n");
        _ToskSetPreferredLoopbackMode(Node, LinkSettings);
        _ToskPollForValidLinkState(Node, StopFlag, 0, Params->IgnoreLinkStatus);
        VekReadAdapterMacAddress(handle, Node->PermanentNetAddress);
        ToskFrameBuffer tx, rx;
        if (!tx || !rx) {
            result = VEK_NOT_ENOUGH_SPACE;
        } else {
            result = ArbiterRounds(Node, Params, priorities, tx, rx, StopFlag);
            // Both units are switched off after the rounds, passed or failed, and before the
            // adapter is stopped.
            VekSetTransmitUnit(handle, FALSE);
            VekSetReceiveUnit(handle, FALSE);
        }
    }
    // The adapter was prepared: it is stopped on every ending.
    VekStopAdapter(handle);
    // Runs even if enabling failed. The count it may write to priorities is no longer used, and
    // its own status does not replace the result.
    VekSetHwDceArbiterConfiguration(handle, FALSE, &priorities);
    return result;
}

VEK_STATUS ToskTestLineLoopback(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    // The loop runs until the caller's stop flag says so: without one it could never end.
    if (Node == nullptr || StopFlag == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // This status is what the caller gets if no link change is seen before the stop; otherwise the
    // latest VekSetLineLoopback status replaces it.
    VEK_STATUS result = _ToskStartAdapterForTest(Node, nullptr, LinkSettings, TRUE);
    _ToskDetermineAndRunTxRxCallback(Node);
    // Only the value 1 ends the loop, and nothing in the loop writes it directly, so it has to be
    // set from elsewhere while this function runs.
    while (*StopFlag != 1) {
        if (VekHasLinkChanged(handle) == 1) {
            VekMaskedDebugPrint(kLinkMask, "Link changed interrupt - querying\n");
            VekGetLinkState(handle, &Node->CachedLinkState);
            // Loopback is requested again at each link change, not once at the start. An adapter
            // that does not implement it ends the loop at once; after any other error the loop
            // goes on and the next change tries again.
            result = VekSetLineLoopback(handle, TRUE);
            if (result == VEK_NOT_IMPLEMENTED) break;
        }
        // Sets the pace of the polling, and so roughly how long a stop request can go unnoticed.
        VekDelayMilliseconds(TOSK_LINE_LOOPBACK_WAIT_MS);
    }
    // Both ways out of the loop pass here, so loopback is switched off before the adapter stops,
    // even where enabling it was not implemented.
    VekSetLineLoopback(handle, FALSE);
    VekStopAdapter(handle);
    return result;
}
