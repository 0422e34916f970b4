// Blast transmit (templates built or read from a file, sent on every transmit queue until stopped),
// multi-queue receive, and the threaded lock-step engine: its worker count, queue contexts, start and wait,
// release, worker, and a caller that runs one worker per queue.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "toskpacket.h"
#include "tosktxrxtests.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekmemory.h"
#include "vekoffload.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

// Drives three kinds of traffic test on one adapter. The blast path starts the adapter, loads
// frame templates and hands over to a function-table slot that resends them, while the receive
// path drains the enabled queues until a stop flag is set. The lock-step path gives each worker
// one queue: contexts and queue records are allocated together, each worker sends a frame and
// waits for the matching one, and the statuses are collected before everything is released.
// Workers share the node, its statistics, the parameters and the stop flag, and find their queue
// records through the node.
constexpr UINT32 kTxMask = 0x18;
constexpr UINT32 kQueueMask = 0x20;
constexpr UINT32 kEntryMask = 0x10000;
constexpr UINT32 kProgressMask = 0x100000;
constexpr UINT32 kErrorMask = 0x900000;
constexpr UINT8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr UINT32 kFilePattern = 3;
constexpr UINT32 kMinimumFrame = 14;
constexpr UINT32 kMultiQueueLinkTimeoutMs = 20000;
constexpr UINT32 kThreadPollMs = 50;
constexpr UINT32 kReceiveAttempts = 500;

// Only the value 1 counts as on; an option holding another non-zero value is treated as off.
bool IsSet(BOOLEAN Option) { return Option == 1; }
bool Stopped(const UINT32 *StopFlag) { return StopFlag != nullptr && *StopFlag == 1; }
// Zero and TOSK_NO_PACKET_LIMIT both mean unlimited.
bool IsLimit(UINT64 Count) { return Count != 0 && Count != TOSK_NO_PACKET_LIMIT; }
const CHAR *TextOf(VEK_STATUS Status) { return VekGetStatusCodeDescription(Status); }

TOSK_QUEUE_CONTEXT *QueueContexts(TOSK_ADAPTER_NODE *Node) {
    return static_cast<TOSK_QUEUE_CONTEXT *>(Node->MultiQueueStats);
}

// Returns null when the allocation fails. The thread set-up depends on the zero fill, because its
// release after a partial failure reads pointers that were never assigned.
UINT8 *AllocateZeroed(UINT32 Size) {
    auto *bytes = static_cast<UINT8 *>(_VekAllocateMemory(Size, __FILE__, __LINE__));
    if (bytes != nullptr) std::memset(bytes, 0, Size);
    return bytes;
}

// Hands PacketsToSend frames to the family as blast templates, their payloads read from the file in turn.
void LoadFileTemplates(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const UINT8 *Destination,
                       const CHAR *FilePath, UINT8 *Frame, UINT8 *Payload) {
    // The payload room is what PacketSize leaves after the headers: with 42 header bytes a
    // PacketSize of 100 gives 58, and one of 40 gives 0 instead of wrapping around.
    const UINT32 header = ToskGetHeaderSize(Node, ToskPacketTypeOf(Params->PacketFormat));
    const UINT32 packet_size = Params->PacketSize;
    // Without a path or a file that opens, no template is loaded and PacketSize stays untouched.
    std::FILE *file = FilePath != nullptr ? std::fopen(FilePath, "r") : nullptr;
    if (file == nullptr) return;
    // A payload fills at most what the frame leaves after the headers, and never more than the buffers hold.
    UINT32 room = packet_size > header ? packet_size - header : 0;
    const UINT32 buffer_room = TOSK_MAX_PACKET_SIZE > header ? TOSK_MAX_PACKET_SIZE - header : 0;
    room = std::min(room, buffer_room);
    for (UINT64 i = 0; i < Params->PacketsToSend; ++i) {
        const UINT32 payload = room != 0 ? _ToskReadOneBlastPacket(file, Payload, room) : 0;
        // The builder receives Params, so the size of this one frame must stand there before the
        // call: 42 header bytes and a 10-byte payload make 52. Sums below 14 are raised to 14.
        Params->PacketSize = std::max(header + payload, kMinimumFrame);
        const UINT16 length = _ToskBuildPacket(Node, Params, Destination, static_cast<UINT16>(payload), Payload, Frame);
        VekLoadBlastPacket(Node->AdapterHandle, Frame, length);
    }
    std::fclose(file);
    // Puts the caller's size back, because the loop overwrote it for each frame and the blast slot
    // gets the same Params afterwards.
    Params->PacketSize = packet_size;
}

// Runs one thread-context worker inside VekCreateThread.
struct Launch {
    TOSK_THREAD_WORKER Worker;
    TOSK_THREAD_CONTEXT *Context;
};
// Bridges the one-pointer thread entry to a typed worker. The worker's return value is dropped
// here, so an outcome gets back through Context->Status.
void RunLaunch(void *Argument) {
    auto *launch = static_cast<Launch *>(Argument);
    launch->Worker(launch->Context);
}

}  // namespace

// ---- Blast transmit -------------------------------------------------------------------------------------------------

VEK_STATUS _ToskGenericTestBlastTransmit(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                         VEK_LINK_SETTINGS *LinkSettings, UINT8 *Destination, const CHAR *FilePath,
                                         UINT32 *StopFlag) {
    // Runs the whole blast in order: adapter start, templates, queue selection, transmitter, then
    // the slot. The call lasts as long as the slot does, and once both buffers exist every path
    // reaches the frees at the end.
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekMaskedDebugPrint(kTxMask, "_ToskGenericTestTransmit: starting the adapter\n");
    _ToskStartAdapterForTest(Node, Params, LinkSettings, FALSE);
    // The builder writes at least the headers, whatever PacketSize says: the buffers hold any frame.
    UINT8 *frame = AllocateZeroed(TOSK_MAX_PACKET_SIZE);
    UINT8 *payload = AllocateZeroed(TOSK_MAX_PACKET_SIZE);
    if (frame == nullptr || payload == nullptr) {
        _VekFreeMemory(frame, __FILE__, __LINE__);
        _VekFreeMemory(payload, __FILE__, __LINE__);
        return VEK_INVALID_PARAMETER;
    }
    UINT8 destination[6];
    std::memcpy(destination, Destination != nullptr ? Destination : kBroadcast, sizeof destination);

    if (ToskPatternOf(Params->PacketFormat) == kFilePattern) {
        LoadFileTemplates(Node, Params, destination, FilePath, frame, payload);
    } else {
        // PacketsToSend is the number of templates here, not the number of frames sent; 0 loads
        // none.
        for (UINT64 i = 0; i < Params->PacketsToSend; ++i) {
            const UINT16 length = _ToskBuildPacket(Node, Params, destination, 0, nullptr, frame);
            VekLoadBlastPacket(handle, frame, length);
        }
    }

    VekMaskedDebugPrint(kTxMask, "Setting All queues for RX and TX in Custom Blast mode\n");
    const UINT32 queues = VekGetTxQueueCount(handle);
    for (UINT32 q = 0; q < queues; ++q) VekSetCurrentTxQueue(handle, q);
    VekSetCurrentRxQueue(handle, Params->RxQueueNumber);
    VekMaskedDebugPrint(kTxMask, "_ToskGenericTestTransmit: enabling the transmitter\n");
    // Enabled only after the templates are loaded and the queues selected, so that sending starts
    // from a complete set-up.
    VekSetTransmitUnit(handle, TRUE);

    Node->CurrentTestStatus = 5;
    VekMaskedDebugPrint(kTxMask, "Custom Packets Blasting Using _ToskCustomBlastTransmit\n");
    const TOSK_CUSTOM_BLAST_TRANSMIT slot = Node->FunctionTable.ToskFuncCustomBlastTransmit;
    const VEK_STATUS result = slot != nullptr ? slot(Node, Params, destination, StopFlag) : VEK_NOT_IMPLEMENTED;
    VekDelayMilliseconds(2);
    _VekFreeMemory(frame, __FILE__, __LINE__);
    _VekFreeMemory(payload, __FILE__, __LINE__);
    return result;
}

// Each pass runs the callback once and then sends one burst per transmit queue. After the checks
// at the start it ends only through StopFlag, and it then returns success whatever the single
// bursts returned.
VEK_STATUS _ToskCustomBlastTransmit(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT8 * /*Destination*/,
                                    UINT32 *StopFlag) {
    VekMaskedDebugPrint(kTxMask, "Entering _ToskCustomBlastTransmit\n");
    VekMaskedDebugPrint(kTxMask, "This routine is used when all the packets are preload from a file and \n");
    VekMaskedDebugPrint(kTxMask, "transmitted over again accross multiple Q. \n");
    // The test runs until its stop flag: without one it could not end.
    if (Node == nullptr || Params == nullptr || StopFlag == nullptr) return VEK_INVALID_PARAMETER;
    if (_ToskPollForValidLinkState(Node, StopFlag, 0, Params->IgnoreLinkStatus) != TRUE) {
        VekMaskedDebugPrint(kErrorMask, "_ToskTransmitSamePacket: Quitting because no link.\n");
        return VEK_ADAPTER_HAS_NO_LINK;
    }
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    while (!Stopped(StopFlag)) {
        // The callback, which alone sets the stop flag, runs once every pass.
        _ToskDetermineAndRunTxRxCallback(Node);
        // Checked again because the callback may just have set the flag; without this, another
        // round of bursts would still go out.
        if (Stopped(StopFlag)) break;
        const UINT32 queues = VekGetTxQueueCount(handle);
        for (UINT32 q = 0; q < queues; ++q) {
            UINT32 sent = 0;
            // A failed burst ends this pass, not the test: with four queues and a failure on queue
            // 1, queues 2 and 3 are skipped and the next pass starts at queue 0 again.
            if (VekBlastTransmitPackets(handle, q, &sent) != VEK_SUCCESS) break;
            Node->DiagsStats.PacketsTransmitted += sent;
            if (Params->PacketPacingMicrosecondValue != 0) VekDelayMicroseconds(Params->PacketPacingMicrosecondValue);
        }
    }
    return VEK_SUCCESS;
}

// ---- Multi-queue receive ---------------------------------------------------------------------------------------------

VEK_STATUS _ToskGenericMultiQueueReceive(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag) {
    VekMaskedDebugPrint(kProgressMask, "Entering _ToskGenericMultiQueueReceive\n");
    // The test runs until its stop flag: without one it could not end.
    if (Node == nullptr || StopFlag == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekSetReceiveUnit(handle, TRUE);
    // Keeps the last receive failure. Later good frames do not clear it, and a failure does not
    // stop the drain of the remaining frames.
    VEK_STATUS result = VEK_SUCCESS;
    if (_ToskPollForValidLinkState(Node, StopFlag, kMultiQueueLinkTimeoutMs, FALSE) != TRUE) {
        VekMaskedDebugPrint(kQueueMask, "_ToskGenericMultiQueueReceive quitting due to no link\n");
        result = VEK_ADAPTER_HAS_NO_LINK;
    } else {
        // The node keeps one entry per queue it knew when it opened; queues past its array are not walked.
        UINT32 queues = VekGetRxQueueCount(handle);
        if (Node->RxQueueArray == nullptr) queues = 0;
        // With 8 queues reported by the adapter and 4 entries in the node, queues 0 to 3 are
        // walked. With 0 the loop below still runs the callback until the flag is set.
        queues = std::min(queues, Node->RxQueueCount);
        TOSK_RX_QUEUE_ENTRY *entries = Node->RxQueueArray;
        for (UINT32 q = 0; q < queues; ++q) {
            if (entries[q].Enabled == 1) VekSetCurrentRxQueue(handle, q);
        }
        while (!Stopped(StopFlag)) {
            // The callback, which alone sets the stop flag, runs once every pass.
            _ToskDetermineAndRunTxRxCallback(Node);
            if (Stopped(StopFlag)) break;
            for (UINT32 q = 0; q < queues && !Stopped(StopFlag); ++q) {
                if (entries[q].Enabled != 1) {
                    VekMaskedDebugPrint(kQueueMask, "Skipping receive on queue %d - it's not marked in use\n", q);
                    continue;
                }
                VekMaskedDebugPrint(kQueueMask, "Attempting receive on queue %d\n", q);
                UINT32 pending = 0;
                // The count is a snapshot that bounds the drain below. Frames arriving meanwhile
                // wait for the next pass, so one busy queue cannot hold off the callback and the
                // other queues for good.
                VekGetReceiveResourceCountOnQueue(handle, q, &pending);
                if (pending == 0) continue;
                VekMaskedDebugPrint(kQueueMask, "Queue %d has %d packets\n", q, pending);
                for (UINT32 n = 0; n < pending; ++n) {
                    const VEK_STATUS status = VekReceiveDataOnQueue(handle, q, nullptr, nullptr, nullptr);
                    if (status == VEK_SUCCESS) {
                        ++entries[q].PacketsReceived;
                    } else {
                        VekMaskedDebugPrint(kQueueMask, "Queue %d, packet %d failed VekReceiveData code 0x%08x\n", q, n,
                                            status);
                        result = status;
                    }
                }
            }
        }
    }
    // Runs after a missing link too, so both outcomes release the receive resources and select
    // queue 0 in both directions.
    VekFreeReceiveResources(handle);
    VekSetCurrentTxQueue(handle, 0);
    VekSetCurrentRxQueue(handle, 0);
    return result;
}

// ---- The threaded lock-step engine ------------------------------------------------------------------------------------

UINT32 ToskGetTxrxThreadCount(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params) {
    if (Node == nullptr || Params == nullptr) return 1;
    // Threading needs the option on and more than one requested thread; otherwise a single worker
    // runs on queue 0.
    if (!IsSet(Params->EnableThreadedTxrx) || Params->Threads <= 1) return 1;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // Each worker needs a receive and a transmit queue of its own, so the smallest number wins: 8
    // receive queues, 4 transmit queues, 6 requested threads and 16 processors give 4 workers.
    const UINT32 count = std::min({VekGetRxQueueCount(handle), VekGetTxQueueCount(handle), Params->Threads,
                                   VekGetLogicalCpuCount()});
    // An adapter that reports no queues still has the one every test uses.
    return std::max<UINT32>(count, 1);
}

// Takes down what the allocation built, including a half-built set-up. Workers must be the count
// used to allocate: a larger one would read past the records and a smaller one would lose buffers.
void _ToskFreeThreadContexts(TOSK_ADAPTER_NODE *Node, TOSK_THREAD_CONTEXT *Contexts, UINT32 Workers) {
    VekMaskedDebugPrint(kEntryMask, "Freeing thread contexts\n");
    if (Node != nullptr && Node->MultiQueueStats != nullptr) {
        TOSK_QUEUE_CONTEXT *queues = QueueContexts(Node);
        for (UINT32 i = 0; i < Workers; ++i) {
            _VekFreeMemory(queues[i].TxBuffer, __FILE__, __LINE__);
            _VekFreeMemory(queues[i].RxBuffer, __FILE__, __LINE__);
            _VekFreeMemory(queues[i].PacketInfoCopy, __FILE__, __LINE__);
        }
        _VekFreeMemory(queues, __FILE__, __LINE__);
        // Null marks the node as free for the next set-up, which is refused while the pointer is
        // set.
        Node->MultiQueueStats = nullptr;
    }
    if (Contexts != nullptr) _VekFreeMemory(Contexts, __FILE__, __LINE__);
}

// Builds two parallel arrays, one context and one queue record per worker. The contexts go back to
// the caller, who fills in their fields, while the records hang on the node. A null return leaves
// nothing from this call allocated.
TOSK_THREAD_CONTEXT *_ToskAllocateAndInitializeThreadContexts(TOSK_ADAPTER_NODE *Node, VEK_SPIN_LOCK *Lock,
                                                              UINT32 Workers) {
    VekMaskedDebugPrint(kEntryMask, "Allocating %d thread contexts\n", Workers);
    // Initialised before any early return, so a caller can free the lock whether or not it got
    // contexts back.
    if (Lock != nullptr) VekInitializeSpinLock(Lock);
    if (Node == nullptr || Workers == 0) return nullptr;
    // The records of a set-up still in place would be lost: release that one first.
    if (Node->MultiQueueStats != nullptr) {
        VekMaskedDebugPrint(kErrorMask, "Thread contexts are already set up for this adapter\n");
        return nullptr;
    }
    const UINT32 context_bytes = Workers * static_cast<UINT32>(sizeof(TOSK_THREAD_CONTEXT));
    const UINT32 queue_bytes = Workers * static_cast<UINT32>(sizeof(TOSK_QUEUE_CONTEXT));
    auto *contexts = reinterpret_cast<TOSK_THREAD_CONTEXT *>(AllocateZeroed(context_bytes));
    auto *queues = reinterpret_cast<TOSK_QUEUE_CONTEXT *>(AllocateZeroed(queue_bytes));
    // Stored before the rest is checked, so that the failure path can release the records through
    // the node.
    Node->MultiQueueStats = queues;
    bool complete = contexts != nullptr && queues != nullptr;
    for (UINT32 i = 0; complete && i < Workers; ++i) {
        TOSK_QUEUE_CONTEXT &queue = queues[i];
        queue.PacketInfoCopy = reinterpret_cast<TOSK_PACKET_INFO *>(AllocateZeroed(sizeof(TOSK_PACKET_INFO)));
        if (queue.PacketInfoCopy != nullptr && Node->PacketInfo != nullptr) {
            std::memcpy(static_cast<void *>(queue.PacketInfoCopy), Node->PacketInfo, sizeof(TOSK_PACKET_INFO));
        }
        queue.TxBuffer = AllocateZeroed(TOSK_MAX_PACKET_SIZE);
        queue.RxBuffer = AllocateZeroed(TOSK_MAX_PACKET_SIZE);
        complete = queue.PacketInfoCopy != nullptr && queue.TxBuffer != nullptr && queue.RxBuffer != nullptr;
    }
    if (!complete) {
        if (queues == nullptr) Node->MultiQueueStats = nullptr;
        // The release walks all Workers records even when the loop stopped early; the zero fill
        // makes the pointers it never reached null rather than stray.
        _ToskFreeThreadContexts(Node, contexts, Workers);
        return nullptr;
    }
    return contexts;
}

// Starts one thread per context and waits for them, so the caller can read the statuses and free
// the contexts afterwards. Success says nothing about the traffic itself; that is in each
// context's Status.
VEK_STATUS _ToskCreateAndWaitForThreads(TOSK_THREAD_WORKER Worker, TOSK_THREAD_CONTEXT *Contexts, UINT32 Workers) {
    VekMaskedDebugPrint(kEntryMask, "Creating %d threads\n", Workers);
    if (Worker == nullptr || Contexts == nullptr || Workers == 0) return VEK_INVALID_PARAMETER;
    auto *launches = static_cast<Launch *>(_VekAllocateMemory(Workers * static_cast<UINT32>(sizeof(Launch)), __FILE__,
                                                              __LINE__));
    if (launches == nullptr) return VEK_NOT_ENOUGH_SPACE;
    for (UINT32 i = 0; i < Workers; ++i) {
        // Each thread gets a record of its own; a shared one could be overwritten before an
        // earlier thread had read it.
        launches[i] = {Worker, &Contexts[i]};
        VekCreateThread(RunLaunch, &launches[i], &Contexts[i].Thread);
    }
    for (UINT32 i = 0; i < Workers; ++i) {
        while (VekIsThreadRunning(Contexts[i].Thread) == TRUE) VekDelayMilliseconds(kThreadPollMs);
    }
    // The starting threads read these records, so they are freed only after the wait. The
    // statistics update follows while the queue records are still on the node.
    _VekFreeMemory(launches, __FILE__, __LINE__);
    _ToskUpdateThreadTxrxStats(Contexts[0].Node, Workers);
    return VEK_SUCCESS;
}

// One worker of the lock-step engine: it sends a frame on its queue, then receives on the same
// queue until a match, a failed receive or the last attempt, and only then sends again. It returns
// 0 in every case; the outcome is in Context->Status.
UINT32 _ToskGenericTransmitReceiveThread(TOSK_THREAD_CONTEXT *Context) {
    VekMaskedDebugPrint(kProgressMask, "Starting Thread.  Context ptr => %p\n", static_cast<void *>(Context));
    if (Context == nullptr) return 0;
    // Set first, so that a return on incomplete input reads as a failure.
    Context->Status = VEK_INVALID_PARAMETER;
    TOSK_ADAPTER_NODE *node = Context->Node;
    TOSK_TXRX_PARAMETERS *params = Context->Parameters;
    if (node == nullptr || params == nullptr || node->MultiQueueStats == nullptr || Context->BaseAddress == nullptr) {
        return 0;
    }
    const UINT32 index = Context->Index;
    TOSK_QUEUE_CONTEXT &queue = QueueContexts(node)[index];
    // Both packet limits are measured on queue 0's counters, whichever worker asks: with
    // PacketsToSend at 100, the send limit is met for every worker once queue 0 shows 100.
    TOSK_QUEUE_CONTEXT &first = QueueContexts(node)[0];
    TOSK_DIAGS_STATS &stats = node->DiagsStats;
    const UINT32 loopback = static_cast<UINT32>(node->CachedLinkState.LoopbackMode);
    const bool in_loopback = loopback >= 1 && loopback <= 4;
    const UINT8 *destination = nullptr;
    if (in_loopback) {
        // Every worker talks to itself on its own address.
        _VekComputeMacAddress(Context->BaseAddress, index, queue.MacAddress);
        destination = queue.MacAddress;
    } else {
        // Every worker sends from its own address to the partner's.
        _VekComputeMacAddress(node->PermanentNetAddress, index, queue.MacAddress);
        destination = Context->BaseAddress;
    }
    // Without a receive limit that half counts as met from the start. The send half is met only
    // through a limit, so a run without one goes on until the stop flag or a failure.
    bool rx_done = !IsLimit(params->PacketsToReceive);
    bool tx_done = false;
    const VEK_STATUS missing = _ToskMakeCode(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
    const VEK_STATUS corrupted = _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
    // Remains the result when the loop body never runs, for instance because the flag is already
    // set.
    VEK_STATUS result = VEK_INVALID_PARAMETER;
    UINT32 ipsec_cycle = 0;
    UINT32 vlan_id = 0;
    UINT16 length = 0;
    bool built = false;
    const bool check_vlan = IsSet(params->VlanFilteringEnabled) && IsSet(params->VlanStrippingEnabled);
    while (queue.TxBuffer != nullptr && queue.RxBuffer != nullptr && !Stopped(Context->StopFlag)) {
        // Worker 0 alone runs the callback, so it is called from one thread; the others notice a
        // stop through the shared flag.
        if (index == 0) _ToskDetermineAndRunTxRxCallback(node);
        // Without the random options the frame is built once and resent; any one of them makes
        // every round build a new frame, which also advances the IPsec cycle.
        if (!built || IsSet(params->GenerateRandomPacketData) || IsSet(params->GenerateRandomPayloadData) ||
            IsSet(params->GenerateRandomPacketSize)) {
            _ToskSetIpSec(node, params, ipsec_cycle++);
            length = _ToskBuildPacket(node, params, destination, Context->DataLength, Context->Data, queue.TxBuffer);
            // Bytes 6 to 11 are the Ethernet source address, replaced here with this worker's own.
            // In loopback the frame stays as built.
            if (!in_loopback) std::memcpy(queue.TxBuffer + 6, queue.MacAddress, 6);
            built = true;
        }
        UINT32 tx_flags = TOSK_TX_FLAG_END_OF_PACKET;
        _ToskSetVlanTxFlag(node, params, &tx_flags, &vlan_id);
        const VEK_STATUS sent = _ToskSendOnePacket(node, params, index, queue.TxBuffer, length, &tx_flags);
        if (sent != VEK_SUCCESS) {
            VekMaskedDebugPrint(kErrorMask, "VekTransmitDataAndConfirm failed code %08x, %s\n", sent, TextOf(sent));
            // The worker ends with what ended it: the failed transmit.
            result = sent;
            break;
        }

        // Cleared so that the compare cannot match bytes left from the previous round.
        std::memset(queue.RxBuffer, 0, TOSK_MAX_PACKET_SIZE);
        VEK_STATUS round = missing;
        bool after_corrupted = false;
        // Only a frame that fails its check leads to another attempt; a good frame, a VLAN failure
        // or a failed receive ends the round. The 500 attempts therefore bound how many wrong
        // frames are skipped, not how often a timeout is retried.
        for (UINT32 attempt = 0; attempt < kReceiveAttempts; ++attempt) {
            UINT32 size = TOSK_MAX_PACKET_SIZE;
            UINT32 rx_status = 0;
            VEK_STATUS received = _ToskPollForAndReceivePacket(node, params, index, queue.RxBuffer, &size,
                                                               Context->StopFlag, &rx_status);
            if (check_vlan) received = _ToskGetVlanResult(node, params, tx_flags, rx_status, vlan_id, received);
            if (received == TOSK_STATUS_PACKET_FAILED_VALIDATION_VLAN) {
                round = received;
                break;
            }
            if (received != VEK_SUCCESS) {
                VekMaskedDebugPrint(kErrorMask, "_ToskGenericTransmitReceiveThread - RxResources = 0, timed out retry %d of %d\n",
                                    attempt, kReceiveAttempts);
                // On attempt 0 no frame has arrived, so the packet is missing. On a later attempt
                // a wrong frame came first, so the same failed receive counts as corruption.
                if (attempt == 0) {
                    VekMaskedDebugPrint(kErrorMask,
                                        "Expected packet is not received. No data corruption occurred, but packet is missing\n");
                    round = missing;
                } else {
                    VekMaskedDebugPrint(kErrorMask, "Incrementing packet validation error count\n");
                    ++stats.DataCompareErrors;
                    round = corrupted;
                    if (IsSet(params->ContinueAfterVerifyError) && after_corrupted) {
                        VekMaskedDebugPrint(kErrorMask, "Corrupted packet #%d or it wasnt ours we sent, MyPacket = %d\n",
                                            static_cast<UINT32>(first.PacketsReceived), 1);
                        VekMaskedDebugPrint(kErrorMask, "The packet may have arrived from an external source.\n");
                        VekMaskedDebugPrint(kErrorMask, "We'll attempt to receive again to see if other packets are pending.\n");
                        // Takes back the increment above: an error count of 3 goes to 4 and
                        // returns to 3. Without ContinueAfterVerifyError it stays at 4 and the
                        // worker ends.
                        if (stats.DataCompareErrors != 0) --stats.DataCompareErrors;
                    }
                }
                break;
            }
            bool good = false;
            if (IsSet(params->StopOnDescWbError) && (rx_status & TOSK_RX_STATUS_CRC_ERROR) != 0) {
                VekMaskedDebugPrint(kErrorMask, "Descriptor write-back shows a CRC error! Stopping the loop\n");
            } else if (!IsSet(params->VerifyReceiveData)) {
                good = true;
            } else {
                good = _ToskFastCheckPacketData(node, queue.RxBuffer, size, queue.TxBuffer, length,
                                                params->PacketVerifyPercentage) == TRUE;
                // The compare counted the error; the frame may be someone else's, so it is taken back.
                if (!good && stats.DataCompareErrors != 0) --stats.DataCompareErrors;
            }
            if (good) {
                round = VEK_SUCCESS;
                break;
            }
            VekMaskedDebugPrint(kErrorMask, "Corrupted packet #%d or it wasnt ours we sent, MyPacket = %d\n",
                                static_cast<UINT32>(first.PacketsReceived), 1);
            VekMaskedDebugPrint(kErrorMask, "The packet may have arrived from an external source.\n");
            VekMaskedDebugPrint(kErrorMask, "We'll attempt to receive again to see if other packets are pending.\n");
            after_corrupted = true;
            // Attempts that run out on corrupted frames end as a failed validation.
            round = corrupted;
        }

        if (round == missing) {
            VekMaskedDebugPrint(kErrorMask, "Expected packet not received, total rx packets so far: %d\n",
                                static_cast<UINT32>(first.PacketsReceived));
            // The result follows the latest round: when the option keeps the worker going, a later
            // good round replaces this code with success.
            result = round;
            if (!IsSet(params->ContinueOnMissingPacket)) break;
        } else if (round == corrupted) {
            VekMaskedDebugPrint(kErrorMask, "Breaking due to corrupted packet\n");
            result = round;
            if (!IsSet(params->ContinueAfterVerifyError)) break;
        } else {
            result = round;
        }
        if (!rx_done && IsLimit(params->PacketsToReceive) && first.PacketsReceived >= params->PacketsToReceive) {
            VekMaskedDebugPrint(kProgressMask, "RxDone - PacketsSent = %d/%d\n", static_cast<UINT32>(first.PacketsReceived),
                                static_cast<UINT32>(params->PacketsToReceive));
            rx_done = true;
        }
        if (IsLimit(params->PacketsToSend) && first.PacketsTransmitted >= params->PacketsToSend) tx_done = true;
        if (rx_done && tx_done) break;
    }
    Context->Status = result;
    return 0;
}

VEK_STATUS _ToskGenericThreadedTransmitAndReceive(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                                  UINT8 *BaseAddress, UINT16 DataLength, UINT8 *Data,
                                                  UINT32 *StopFlag) {
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    // The poll also refreshes the cached link state, whose loopback mode decides the addressing.
    if (_ToskPollForValidLinkState(Node, StopFlag, 0, Params->IgnoreLinkStatus) != TRUE) return VEK_ADAPTER_HAS_NO_LINK;
    const UINT32 workers = ToskGetTxrxThreadCount(Node, Params);
    VEK_SPIN_LOCK lock;
    TOSK_THREAD_CONTEXT *contexts = _ToskAllocateAndInitializeThreadContexts(Node, &lock, workers);
    if (contexts == nullptr) {
        VekFreeSpinLock(&lock);
        return VEK_NOT_ENOUGH_SPACE;
    }
    // Used when the caller passes no StopFlag. It can live on this stack because the threads are
    // waited for below. Nothing here sets it, so such a run ends through the limits or a failure.
    UINT32 local_stop = 0;
    for (UINT32 i = 0; i < workers; ++i) {
        TOSK_THREAD_CONTEXT &context = contexts[i];
        context.Node = Node;
        context.Parameters = Params;
        context.BaseAddress = BaseAddress != nullptr ? BaseAddress : Node->PermanentNetAddress;
        context.Index = i;
        context.DataLength = DataLength;
        context.Data = Data;
        context.StopFlag = StopFlag != nullptr ? StopFlag : &local_stop;
    }
    _ToskCreateAndWaitForThreads(_ToskGenericTransmitReceiveThread, contexts, workers);
    VEK_STATUS result = VEK_SUCCESS;
    // Reports the failing worker with the lowest index, and has to run before the contexts are
    // freed.
    for (UINT32 i = 0; i < workers && result == VEK_SUCCESS; ++i) result = contexts[i].Status;
    _ToskFreeThreadContexts(Node, contexts, workers);
    VekFreeSpinLock(&lock);
    return result;
}
