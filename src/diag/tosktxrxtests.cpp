// The transmit and receive tests of the test table: the transmit test with its frame-by-frame and same-packet
// styles, the receive test, the transmit-and-receive tests with their single loops and workers, and the
// increasing-payload test.
#include <cstring>

#include "toskpacket.h"
#include "tosktxrxtests.h"
#include "toskbuffer.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekmemory.h"
#include "vekoffload.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

// Runs the adapter's transmit, receive and combined tests by one of two routes. One route builds
// and sends single frames through _ToskSendOnePacket; the other loads a transmit ring once with
// LoadRing and then has RingRound send its contents again and again. The combined tests interleave
// sending and receiving in a single loop, or hand prepared contexts to a transmit and a receive
// worker when Params->Threads is above 1. Node->DiagsStats is the shared state: its
// PacketsTransmitted total is what the loops hold against PacketsToSend. The caller's stop flag is
// tested between rounds, and the callback run in the loops gives the caller a chance to raise it.
constexpr UINT32 kTxMask = 0x18;
constexpr UINT32 kEntryMask = 0x10000;
constexpr UINT32 kProgressMask = 0x100000;
constexpr UINT32 kErrorMask = 0x900000;
constexpr UINT8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Destination put into the comparison frame of _ToskReceive, which is given no destination address
// by its caller.
constexpr UINT8 kExpectedDestination[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
// Either of these PacketFormat values makes _ToskGenericTestTransmit switch
// GenerateRandomPacketData on, which rules out the plain same-packet route.
constexpr UINT64 kRandomDataFormats[] = {0xFFFFFFFFFF020001ull, 0xFFFFFFFFFF010001ull};
constexpr UINT64 kIncreasingPayloadFormat = 0xFFFFFFFFFF010000ull;
// Payload begins after the Ethernet header: two addresses of 6 bytes each and the 2-byte type or
// length field, 14 in all.
constexpr UINT32 kIncreasingPayloadStart = 14;
constexpr UINT32 kFastRandomPattern = 2;
constexpr UINT32 kRandomPayloadPattern = 1;
// Offload bits that leave a frame as it was built (custom tags and the SIA header).
constexpr UINT32 kTagOffloads = 0x70000000u;
// A count meaning "whatever the ring holds". It has the same digits as TOSK_NO_PACKET_LIMIT but
// answers another question: the size of one round, not the length of the test.
constexpr UINT32 kFillRing = 0xFFFFFFFFu;
constexpr UINT32 kWorkerPollMs = 100;

// Only the exact value 1 switches an option on; another nonzero value counts as off.
bool IsSet(BOOLEAN Option) { return Option == 1; }
// A null flag means that nobody can stop the test this way, so a loop relying on it needs some
// other end.
bool Stopped(const UINT32 *StopFlag) { return StopFlag != nullptr && *StopFlag == 1; }
// The marker is compared for equality in 64 bits. 0xFFFFFFFF means no limit, while 0x100000000 is
// again an ordinary count.
bool Unlimited(UINT64 Count) { return Count == TOSK_NO_PACKET_LIMIT; }
const CHAR *TextOf(VEK_STATUS Status) { return VekGetStatusCodeDescription(Status); }

// Decides whether a frame can be reused. The send loops ask again before each frame and build the
// first one regardless, so with all four options off a single build serves the whole run.
bool RebuildsEveryFrame(const TOSK_TXRX_PARAMETERS *Params) {
    return IsSet(Params->GenerateRandomPacketData) || IsSet(Params->GenerateRandomPayloadData) ||
           IsSet(Params->GenerateRandomPacketSize) || IsSet(Params->GenerateRandomPayloadSize);
}

// The result may point at the shared constant, so it must not be written through. Callers that
// need a writable address copy the six bytes first.
const UINT8 *OrBroadcast(const UINT8 *Destination) { return Destination != nullptr ? Destination : kBroadcast; }

void PrintSamePacketBanner(const CHAR *First) {
    VekMaskedDebugPrint(kTxMask, "%s", First);
    VekMaskedDebugPrint(kTxMask, "This routine is used when one packet can be generated and\n");
    VekMaskedDebugPrint(kTxMask, "transmitted over again - data pattern and size are fixed\n");
    VekMaskedDebugPrint(kTxMask, "not random. The packet is built and the adapter's resources\n");
    VekMaskedDebugPrint(kTxMask, "are filled with this packet. Then the adapter is told to\n");
    VekMaskedDebugPrint(kTxMask, "keep transmitting as fast as possible (move tail to head - 1).\n");
}

// Frames per ring round: the test's count when the ring holds it (Inclusive: "not above", else "below"),
// otherwise as many as the ring holds.
UINT32 FramesPerRound(TOSK_ADAPTER_NODE *Node, const TOSK_TXRX_PARAMETERS *Params, bool Inclusive) {
    // With room for 256 frames and a test of 256, the inclusive form returns 256 and the other
    // returns kFillRing; a test of 100 gives 100 in both. The cast loses nothing, because a count
    // that fits is no larger than the 32-bit ring size.
    UINT32 resources = 0;
    VekGetTxResourceAllocationAmount(Node->AdapterHandle, &resources);
    const bool fits = Inclusive ? Params->PacketsToSend <= resources : Params->PacketsToSend < resources;
    return fits ? static_cast<UINT32>(Params->PacketsToSend) : kFillRing;
}

// Counts the frames one ring round sent.
void CountRound(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 Sent) {
    // With hardware statistics the counting is left to _ToskUpdateTxStats and Sent is not used.
    // Adding Sent as well would mix two sources in the total that ends the loops.
    if (IsSet(Params->UseToskHardwareStats)) {
        _ToskUpdateTxStats(Node, Params);
    } else {
        Node->DiagsStats.PacketsTransmitted += Sent;
    }
}

void Pace(const TOSK_TXRX_PARAMETERS *Params) {
    if (Params->PacketPacingMicrosecondValue != 0) VekDelayMicroseconds(Params->PacketPacingMicrosecondValue);
}

// One ring round on the current (or rotated) transmit queue: at most Count frames; Count becomes what was sent.
VEK_STATUS RingRound(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 *Count) {
    // Only a test over all queues changes queue between rounds; otherwise the queue selected
    // before the loop stays in use. The call below passes no frame and zero lengths, so LoadRing
    // must have filled the ring beforehand.
    if (Params->TxQueueNumber == TOSK_ALL_QUEUES) _ToskSetTxRxQueue(Node, Params, TRUE);
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    return VekTransmitPackets(handle, VekGetCurrentTxQueue(handle), nullptr, 0, 0, Count);
}

// The frames of the next round: the round size, or fewer when the limit is near.
UINT32 NextRound(UINT32 PerRound, UINT64 Left, bool NoLimit) {
    // With rounds of 256, 1000 frames left give 256 and 100 left give 100. When PerRound is
    // kFillRing, the whole remainder is asked for and the ring call reports how much of it went
    // out. The cast is exact because Left is below a 32-bit value here.
    if (NoLimit || Left >= PerRound) return PerRound;
    return static_cast<UINT32>(Left);
}

// Workers run inside VekCreateThread; these adapt their typed entry points to the OS layer's form.
template <typename Context, UINT32 (*Worker)(Context *)>
void RunWorker(void *Argument) {
    // The worker's return value is dropped, so a worker has to leave its outcome in the Status
    // field of its context.
    Worker(static_cast<Context *>(Argument));
}

// Waits until the worker with Handle has ended and says so.
void AwaitWorker(UINT32 Handle, UINT32 Number) {
    while (VekIsThreadRunning(Handle) == TRUE) VekDelayMilliseconds(kWorkerPollMs);
    VekMaskedDebugPrint(kProgressMask, "Thread %d ended\n", Number);
}

// Both sending forms fill the two workers' contexts alike: the transmit side sends from `TxBuffer` (a same-packet
// sender also gets its frames per ring pass), the receive side compares against `Expected` when given.
void FillWorkerContexts(TOSK_TX_WORKER_CONTEXT &Tx, TOSK_RX_WORKER_CONTEXT &Rx, TOSK_ADAPTER_NODE *Node,
                        TOSK_TXRX_PARAMETERS *Params, UINT8 *TxBuffer, const UINT8 *Destination, UINT16 DataLength,
                        UINT8 *Data, UINT8 *Expected, UINT32 ExpectedLength, UINT8 *RxBuffer, UINT32 *StopFlag) {
    // Clearing first gives the fields not set below, such as Status and PacketsPerRound, a defined
    // zero. A caller that needs PacketsPerRound must therefore set it after this function, not
    // before.
    std::memset(&Tx, 0, sizeof Tx);
    Tx.Node = Node;
    Tx.Parameters = Params;
    Tx.PacketsLeft = Params->PacketsToSend;
    Tx.TxBuffer = TxBuffer;
    Tx.StopFlag = StopFlag;
    // The context field is not const, but the address may be the shared broadcast constant.
    // Workers must only read it, as writing to a const object is undefined behaviour.
    Tx.DestinationAddress = const_cast<UINT8 *>(Destination);
    Tx.DataLength = DataLength;
    Tx.Data = Data;
    std::memset(&Rx, 0, sizeof Rx);
    Rx.Node = Node;
    Rx.Parameters = Params;
    Rx.PacketsToSend = Params->PacketsToSend;
    Rx.ExpectedPacket = Expected;
    Rx.ExpectedLength = ExpectedLength;
    Rx.RxBuffer = RxBuffer;
    // This is the capacity of RxBuffer, so the buffer handed in must really hold
    // TOSK_MAX_PACKET_SIZE bytes. The worker copies the value for each receive and leaves this one
    // unchanged.
    Rx.RxLength = TOSK_MAX_PACKET_SIZE;
    Rx.StopFlag = StopFlag;
}

// Starts the transmit worker and, when it started, the receive worker; waits for both; raises the stop flag.
// The receive worker's status, or the transmit worker's when that is 0.
template <UINT32 (*TxWorker)(TOSK_TX_WORKER_CONTEXT *)>
VEK_STATUS RunWorkers(TOSK_TX_WORKER_CONTEXT *Tx, TOSK_RX_WORKER_CONTEXT *Rx, UINT32 *StopFlag) {
    // StopFlag must not be null, since it is written without a check; the callers put a local
    // variable in its place when they were given none. The contexts live on the caller's stack, so
    // returning before both workers have ended would leave a worker with dangling pointers.
    UINT32 tx_handle = 0;
    UINT32 rx_handle = 0;
    const VEK_STATUS started = VekCreateThread(RunWorker<TOSK_TX_WORKER_CONTEXT, TxWorker>, Tx, &tx_handle);
    bool rx_started = false;
    if (started == VEK_SUCCESS) {
        rx_started = VekCreateThread(RunWorker<TOSK_RX_WORKER_CONTEXT, _ToskGenericReceiveThread>, Rx, &rx_handle) ==
                     VEK_SUCCESS;
    }
    // The sender is awaited first. The receiver needs no signal to finish after it, because it
    // ends by itself once its queue has stayed quiet for TOSK_RX_WORKER_IDLE_MS.
    if (started == VEK_SUCCESS) AwaitWorker(tx_handle, 0);
    if (rx_started) AwaitWorker(rx_handle, 1);
    *StopFlag = 1;
    // A sender that could not be started decides the result before either context is looked at, as
    // no worker ran in that case.
    if (started != VEK_SUCCESS) return started;
    // The receiver's verdict goes first, so a frame that failed validation is not hidden by a
    // later send error.
    return Rx->Status != VEK_SUCCESS ? Rx->Status : Tx->Status;
}

// Loads the ring of the current transmit queue (or of every queue in turn) for the same-packet styles.
void LoadRing(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const UINT8 *Destination, UINT8 *Frame,
              UINT32 Length, UINT32 PerRound, bool EveryQueue) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // For this pattern the frames come from _ToskBuildAndLoadPacketsRing, so Frame, Length,
    // PerRound and EveryQueue play no part. The number printed below is the ring's allocation
    // amount, as that function is not asked for a count.
    if (ToskPatternOf(Params->PacketFormat) == kFastRandomPattern) {
        _ToskBuildAndLoadPacketsRing(Node, Params, Destination);
        UINT32 resources = 0;
        VekGetTxResourceAllocationAmount(handle, &resources);
        VekMaskedDebugPrint(kTxMask, "VekLoadPackets added %d packets\n", resources);
        return;
    }
    // With every queue requested there is one pass per queue, and _ToskSetTxRxQueue is relied on
    // to move to another queue in each pass. Otherwise the single pass loads the queue the caller
    // has already selected.
    const UINT32 queues = EveryQueue ? VekGetTxQueueCount(handle) : 1;
    for (UINT32 i = 0; i < queues; ++i) {
        if (EveryQueue) _ToskSetTxRxQueue(Node, Params, TRUE);
        // The variable carries the wanted count in and the loaded count out, so it is set anew for
        // each queue. Across all queues each ring is filled completely, whatever PerRound says,
        // because later rounds rotate over them.
        UINT32 loaded = EveryQueue ? kFillRing : PerRound;
        if (VekLoadPackets(handle, VekGetCurrentTxQueue(handle), Frame, Length, Length, &loaded) != VEK_SUCCESS) {
            loaded = 0;
        }
        VekMaskedDebugPrint(kTxMask, "VekLoadPackets added %d packets\n", loaded);
    }
}

}  // namespace

// ---- Transmit -------------------------------------------------------------------------------------------------------

VEK_STATUS _ToskGenericTestTransmit(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                    VEK_LINK_SETTINGS * /*LinkSettings*/, UINT8 *Destination, UINT16 DataLength,
                                    UINT8 *Data, UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekMaskedDebugPrint(kTxMask, "_ToskGenericTestTransmit: starting the adapter\n");
    // An adapter that is already running is not started a second time.
    if (handle != nullptr && handle->AdapterStopped == 1) VekStartAdapter(handle);
    VekMaskedDebugPrint(kTxMask, "_ToskGenericTestTransmit: enabling the transmitter\n");
    VekSetTransmitUnit(handle, TRUE);
    UINT8 destination[6];
    // The same-packet function and _ToskTransmit take a writable address, while OrBroadcast may
    // return a constant. The local copy also leaves the caller's array untouched.
    std::memcpy(destination, OrBroadcast(Destination), sizeof destination);

    VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(Params->EnableOffloads));
    // This has to come before the choice of route below, which reads the flag, and before
    // _ToskTransmit, which rebuilds its frame on each pass because of it.
    for (UINT64 format : kRandomDataFormats) {
        if (Params->PacketFormat == format) Params->GenerateRandomPacketData = 1;
    }
    Node->CurrentTestStatus = 5;

    VEK_STATUS result = VEK_SUCCESS;
    // This entry of the function table may be empty; both uses below then return
    // VEK_NOT_IMPLEMENTED.
    const TOSK_TRANSMIT_SAME_PACKET same_packet = Node->FunctionTable.ToskFuncTransmitSamePacket;
    // This pattern is tested before the random-data flags because LoadRing has its own way of
    // filling the ring for it. The frames are prepared in advance, so random content does not
    // force the slower frame-by-frame route.
    if (ToskPatternOf(Params->PacketFormat) == kFastRandomPattern) {
        VekMaskedDebugPrint(kTxMask, "Using _ToskTransmitSamePacket for speed. Fast Random.\n");
        result = same_packet != nullptr ? same_packet(Node, Params, destination, DataLength, Data, StopFlag)
                                        : VEK_NOT_IMPLEMENTED;
    } else if (IsSet(Params->GenerateRandomPacketData) || IsSet(Params->GenerateRandomPacketSize) ||
               VekGetTxDescriptorType(handle) != 0 || IsSet(Params->UseTxDescriptor) ||
               (Params->EnableOffloads != 0 && (Params->EnableOffloads & kTagOffloads) == 0)) {
        // A ring loaded once cannot follow frames whose data or size changes, and other descriptor
        // types or offloads also go frame by frame. Tag bits are the exception: EnableOffloads of
        // 0x10000000 stays on the same-packet route, while 0x1 leads here.
        VekMaskedDebugPrint(kTxMask, "Random packet or Random size. Using _ToskTransmit\n");
        result = _ToskTransmit(Node, Params, destination, DataLength, Data, StopFlag);
    } else {
        VekMaskedDebugPrint(kTxMask, "Using _ToskTransmitSamePacket for speed.\n");
        result = same_packet != nullptr ? same_packet(Node, Params, destination, DataLength, Data, StopFlag)
                                        : VEK_NOT_IMPLEMENTED;
    }
    VekDelayMilliseconds(2);
    return result;
}

// Sends one frame per pass and picks the transmit queue anew for each. The loop ends on the stop
// flag or once the transmitted total reaches PacketsToSend.
VEK_STATUS _ToskTransmit(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT8 *Destination, UINT16 DataLength,
                         UINT8 *Data, UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VekMaskedDebugPrint(kTxMask, "Entering _ToskTransmit. Polling for link\n");
    if (_ToskPollForValidLinkState(Node, StopFlag, 0, Params->IgnoreLinkStatus) != TRUE) {
        VekMaskedDebugPrint(kErrorMask, "_ToskTransmit: Quitting because no link.\n");
        return VEK_ADAPTER_HAS_NO_LINK;
    }
    VekMaskedDebugPrint(kTxMask, "Adapter has link\n");
    // The limit below is held against the running total, not against frames counted from here. If
    // the total stood at 400 and was not cleared, a limit of 1000 would leave only 600 frames.
    if (IsSet(Params->ClearStatsCounts)) ToskClearAdapterStatistics(Node);
    ToskFrameBuffer frame;
    _ToskDetermineAndRunTxRxCallback(Node);
    VekMaskedDebugPrint(kTxMask, "Starting tx loop\n");
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT8 *destination = OrBroadcast(Destination);
    UINT32 frame_number = 0;
    UINT16 length = 0;
    bool built = false;
    while (frame.Data() != nullptr && !Stopped(StopFlag)) {
        if (!built || RebuildsEveryFrame(Params)) {
            // The number rises with each frame built, not with each frame sent: 0, 1, 2 when
            // frames are rebuilt, and just 0 when one frame is reused.
            _ToskSetIpSec(Node, Params, frame_number++);
            length = _ToskBuildPacket(Node, Params, destination, DataLength, Data, frame.Data());
            built = true;
        }
        _ToskSetTxRxQueue(Node, Params, TRUE);
        const UINT32 queue = VekGetCurrentTxQueue(handle);
        // The flags are passed by address, so they are set again for each frame and nothing
        // carries over from the previous send.
        UINT32 flags = TOSK_TX_FLAG_END_OF_PACKET;
        const VEK_STATUS status = _ToskSendOnePacket(Node, Params, queue, frame.Data(), length, &flags);
        // A failed send is logged and the loop carries on, so one refused frame does not end a
        // long test.
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kErrorMask, "VekTransmitDataAndConfirm on queue %d failed code %08x, %s\n", queue, status,
                                TextOf(status));
        }
        // The check follows the send, so even a count of 0 lets one frame be tried. It uses "at
        // least" rather than "equal" so that a total that jumps past the limit still ends the
        // loop.
        if (!Unlimited(Params->PacketsToSend) && Node->DiagsStats.PacketsTransmitted >= Params->PacketsToSend) break;
        _ToskDetermineAndRunTxRxCallback(Node);
    }
    return VEK_SUCCESS;
}

// Builds one frame, loads the ring with it and then repeats ring rounds. Processor work per frame
// stays small, which is why this route suits speed tests.
VEK_STATUS _ToskGenericTransmitSamePacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT8 *Destination,
                                          UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    PrintSamePacketBanner("Entering _ToskGenericTransmitSamePacket\n");
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // The queue is selected once, ahead of loading, because LoadRing and RingRound both work on
    // whatever queue is current.
    VekSetCurrentTxQueue(handle, Params->TxQueueNumber);
    if (_ToskPollForValidLinkState(Node, StopFlag, 0, Params->IgnoreLinkStatus) != TRUE) {
        VekMaskedDebugPrint(kErrorMask, "_ToskTransmitSamePacket: Quitting because no link.\n");
        return VEK_ADAPTER_HAS_NO_LINK;
    }
    ToskFrameBuffer frame;
    if (frame.Data() == nullptr) return VEK_NOT_ENOUGH_SPACE;
    const UINT8 *destination = OrBroadcast(Destination);
    const UINT16 length = _ToskBuildPacket(Node, Params, destination, DataLength, Data, frame.Data());
    const UINT32 per_round = FramesPerRound(Node, Params, true);
    LoadRing(Node, Params, destination, frame.Data(), length, per_round, false);
    _ToskDetermineAndRunTxRxCallback(Node);

    bool failed = false;
    while (!Stopped(StopFlag)) {
        // The request is reset each time, since the call overwrites it with what was sent. The
        // last round is not trimmed to the limit: with 1000 wanted and rounds of 256, the totals
        // run 256, 512, 768, 1024 and the test ends at 1024.
        UINT32 sent = per_round;
        // Any status but success ends the run, including VEK_RESOURCE_IS_UNAVAILABLE, which the
        // combined test tolerates.
        if (RingRound(Node, Params, &sent) != VEK_SUCCESS) {
            failed = true;
            break;
        }
        // The ring call reports what it sent; a round may send fewer than asked.
        CountRound(Node, Params, sent);
        Pace(Params);
        _ToskDetermineAndRunTxRxCallback(Node);
        // The callback has already run at this point, so it also sees the total after the final
        // round.
        if (!Unlimited(Params->PacketsToSend) && Node->DiagsStats.PacketsTransmitted >= Params->PacketsToSend) break;
    }
    if (failed) {
        VekMaskedDebugPrint(kErrorMask, "_ToskTransmitSamePacket: Quitting because of transmit failure.\n");
        return _ToskMakeCode(TOSK_STATUS_TRANSMIT_FAILURE);
    }
    return VEK_SUCCESS;
}

// ---- Receive --------------------------------------------------------------------------------------------------------

VEK_STATUS _ToskGenericTestReceive(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                   VEK_LINK_SETTINGS * /*LinkSettings*/, UINT16 DataLength, UINT8 *Data,
                                   UINT32 *StopFlag) {
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // The adapter is started before its receiver is enabled and the offload mode set. _ToskReceive
    // does none of this, so a direct caller of that function must have prepared the adapter.
    VekStartAdapter(handle);
    VekSetReceiveUnit(handle, TRUE);
    VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(Params->EnableOffloads));
    Node->CurrentTestStatus = 6;
    return _ToskReceive(Node, Params, DataLength, Data, StopFlag);
}

// Polls for frames without a frame limit. Once the loop runs, it ends only on the stop flag or on
// a failed validation with verification on and ContinueAfterVerifyError off.
VEK_STATUS _ToskReceive(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT16 DataLength, UINT8 *Data,
                        UINT32 *StopFlag) {
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    if (_ToskPollForValidLinkState(Node, StopFlag, 0, Params->IgnoreLinkStatus) != TRUE) {
        VekMaskedDebugPrint(kErrorMask, "_ToskReceive: Quitting because no link.\n");
        return VEK_ADAPTER_HAS_NO_LINK;
    }
    ToskFrameBuffer received;
    ToskFrameBuffer expected;
    if (received.Data() == nullptr || expected.Data() == nullptr) return VEK_NOT_ENOUGH_SPACE;
    UINT32 expected_length = 0;
    const bool verify = IsSet(Params->VerifyReceiveData);
    // The comparison frame is built once, before the first receive. Without verification its
    // length stays 0 and the validator is given a null frame in its place.
    if (verify) expected_length = _ToskBuildPacket(Node, Params, kExpectedDestination, DataLength, Data, expected.Data());
    _ToskDetermineAndRunTxRxCallback(Node);
    // The callback just above may have raised the flag, so it is tested before the first receive.
    if (Stopped(StopFlag)) return VEK_SUCCESS;

    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    for (;;) {
        _ToskSetTxRxQueue(Node, Params, FALSE);
        // Capacity goes in and the received length comes out. Without the reset, a 60-byte frame
        // would leave only 60 bytes of declared room for the next one.
        UINT32 size = TOSK_MAX_PACKET_SIZE;
        UINT32 flags = 0;
        // A receive that brings nothing is not an error here; the loop simply asks again after the
        // callback.
        if (VekReceiveData(handle, received.Data(), &size, &flags) == VEK_SUCCESS) {
            const UINT8 valid = _ToskValidatePacketAndIncrementStats(Node, Params, received.Data(), size,
                                                                     verify ? expected.Data() : nullptr, expected_length);
            // Only a verdict of 1 is a pass. Without verification the verdict is ignored and the
            // call serves the statistics alone.
            if (valid != 1 && verify && !IsSet(Params->ContinueAfterVerifyError)) {
                return _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
            }
        }
        _ToskDetermineAndRunTxRxCallback(Node);
        if (Stopped(StopFlag)) return VEK_SUCCESS;
    }
}

// ---- Transmit and receive ---------------------------------------------------------------------------------------------

VEK_STATUS _ToskGenericTestTransmitAndReceive(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                              VEK_LINK_SETTINGS * /*LinkSettings*/, UINT8 *Destination,
                                              UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    UINT8 destination[6];
    // The copy gives the callee a writable address even when the broadcast constant stands in for
    // a missing one.
    std::memcpy(destination, OrBroadcast(Destination), sizeof destination);
    Node->CurrentTestStatus = 7;
    return _ToskTransmitAndReceive(Node, Params, destination, DataLength, Data, StopFlag);
}

// Alternates ring rounds with emptying the receive side, or runs the two as workers. Tests whose
// frames cannot be preloaded are passed on to _ToskGenericTransmitAndReceive.
VEK_STATUS _ToskGenericTransmitAndReceiveSamePacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                                    UINT8 *Destination, UINT16 DataLength, UINT8 *Data,
                                                    UINT32 *StopFlag) {
    VekMaskedDebugPrint(kEntryMask, "Entering %s\n", "_ToskGenericTransmitAndReceiveSamePacket");
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(Params->EnableOffloads));
    const UINT32 pattern = ToskPatternOf(Params->PacketFormat);
    // Any offload bit leads to the frame-by-frame route here, tag bits included, so the rule is
    // stricter than in _ToskGenericTestTransmit. The fast random pattern skips all these
    // conditions because LoadRing prepares its frames in advance.
    if (pattern != kFastRandomPattern &&
        (IsSet(Params->GenerateRandomPacketSize) || pattern == kRandomPayloadPattern ||
         VekGetTxDescriptorType(handle) != 0 || IsSet(Params->UseTxDescriptor) || Params->EnableOffloads != 0)) {
        return _ToskGenericTransmitAndReceive(Node, Params, Destination, DataLength, Data, StopFlag);
    }
    PrintSamePacketBanner("Entering _ToskGenericTransmitAndReceiveSamePacket\n");
    // Selecting the queue now matters because LoadRing fills the current one when the test does
    // not cover all queues.
    _ToskSetTxRxQueue(Node, Params, TRUE);
    if (_ToskPollForValidLinkState(Node, StopFlag, 0, Params->IgnoreLinkStatus) != TRUE) {
        VekMaskedDebugPrint(kErrorMask, "_ToskTransmitAndReceive: Quitting because no link.\n");
        // A stop raised while waiting for link is an orderly end, not a missing link.
        return Stopped(StopFlag) ? VEK_SUCCESS : VEK_ADAPTER_HAS_NO_LINK;
    }
    const bool verify = IsSet(Params->VerifyReceiveData);
    ToskFrameBuffer frame;
    if (frame.Data() == nullptr) return VEK_NOT_ENOUGH_SPACE;
    const UINT8 *destination = OrBroadcast(Destination);
    const UINT16 length = _ToskBuildPacket(Node, Params, destination, DataLength, Data, frame.Data());
    ToskFrameBuffer received;
    ToskFrameBuffer expected;
    if (verify) {
        // The receive buffers are needed only when frames are compared; otherwise a frame is taken
        // without copying it, so a failed allocation here does not matter.
        if (received.Data() == nullptr || expected.Data() == nullptr) return VEK_NOT_ENOUGH_SPACE;
        // The whole buffer is copied, not just the frame's length, so both must hold
        // TOSK_MAX_PACKET_SIZE bytes. The reference is then independent of the buffer used for
        // sending.
        std::memcpy(expected.Data(), frame.Data(), TOSK_MAX_PACKET_SIZE);
    }
    const UINT32 per_round = FramesPerRound(Node, Params, false);
    LoadRing(Node, Params, destination, frame.Data(), length, per_round, Params->TxQueueNumber == TOSK_ALL_QUEUES);
    _ToskDetermineAndRunTxRxCallback(Node);

    UINT32 local_stop = 0;
    UINT32 *stop = StopFlag != nullptr ? StopFlag : &local_stop;
    if (Params->Threads > 1) {
        TOSK_TX_WORKER_CONTEXT tx;
        TOSK_RX_WORKER_CONTEXT rx;
        FillWorkerContexts(tx, rx, Node, Params, frame.Data(), destination, DataLength, Data,
                           verify ? expected.Data() : nullptr, length, received.Data(), stop);
        // This must follow FillWorkerContexts, which clears the whole context. Left at 0, it would
        // make the worker ask for rounds of no frames.
        tx.PacketsPerRound = per_round;
        return RunWorkers<_ToskGenericTransmitSamePacketThread>(&tx, &rx, stop);
    }

    TOSK_DIAGS_STATS &stats = Node->DiagsStats;
    // Nothing is cleared in this route, so the starting total is remembered and the limit covers
    // this run alone. Starting from 500 with 1000 frames wanted, the loop ends at a total of 1500.
    const UINT64 start = stats.PacketsTransmitted;
    if (Stopped(stop)) return VEK_SUCCESS;
    const bool no_limit = Unlimited(Params->PacketsToSend);
    UINT64 left = Params->PacketsToSend;
    VEK_STATUS last = VEK_SUCCESS;
    bool received_any = false;
    bool validation_failed = false;
    const VEK_STATUS hardware_failure = VEK_HARDWARE_FAILURE;
    for (;;) {
        UINT32 sent = NextRound(per_round, left, no_limit);
        last = RingRound(Node, Params, &sent);
        // A hardware failure ends the run before the receive side is touched. Other send errors
        // still let waiting frames be collected, and a later round may succeed.
        if (last == hardware_failure) break;
        if (last == VEK_SUCCESS) {
            // The remainder is held at 0 instead of being subtracted blindly. If 256 were sent
            // with 232 left, the unsigned difference would wrap to a huge count.
            if (!no_limit) left = sent < left ? left - sent : 0;
            CountRound(Node, Params, sent);
        }
        Pace(Params);
        UINT32 pending = 0;
        // The number is read once per round, so frames that arrive while these are being taken
        // wait for the next round. Sending can therefore not be starved by a steady inflow.
        VekGetReceiveResourceCount(handle, &pending);
        for (UINT32 i = 0; i < pending; ++i) {
            if (verify) {
                UINT32 size = TOSK_MAX_PACKET_SIZE;
                UINT32 flags = 0;
                // From here on "last" holds the receive status, not that of the round. After the
                // loop, the result thus rests on the latest receive if any frame was pending.
                last = VekReceiveData(handle, received.Data(), &size, &flags);
                if (last == VEK_SUCCESS &&
                    _ToskValidatePacketAndIncrementStats(Node, Params, received.Data(), size, expected.Data(), length) != 1 &&
                    !IsSet(Params->ContinueAfterVerifyError)) {
                    // The loop over pending frames is not cut short: the remaining ones are still
                    // taken and counted, and the run ends after the callback.
                    validation_failed = true;
                }
            } else {
                last = VekReceiveData(handle, nullptr, nullptr, nullptr);
                // The validator is not called on this path, so the received frame has to be
                // counted by hand.
                if (last == VEK_SUCCESS) ++stats.PacketsReceived;
            }
        }
        if (pending != 0) received_any = true;
        _ToskDetermineAndRunTxRxCallback(Node);
        if (validation_failed) break;
        if (!no_limit && stats.PacketsTransmitted - start >= Params->PacketsToSend) break;
        if (Stopped(stop)) break;
    }
    // A frame that failed validation decides the run; a hardware failure ends it as a failed sender; a quiet end
    // passes only when frames came back (when they are checked); any other failure is the result as it stands.
    if (validation_failed) return _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
    if (last == hardware_failure) return _ToskMakeCode(TOSK_STATUS_SENDER_TEST_FAILED);
    if (last == VEK_SUCCESS || last == VEK_RESOURCE_IS_UNAVAILABLE) {
        if (verify && !received_any) {
            VekMaskedDebugPrint(kErrorMask, "No packet was received\n");
            return _ToskMakeCode(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
        }
        return VEK_SUCCESS;
    }
    return last;
}

// The sending half of the threaded same-packet test. The ring must be loaded and PacketsPerRound
// set before it starts; the outcome goes into Context->Status, as the return value is not used.
UINT32 _ToskGenericTransmitSamePacketThread(TOSK_TX_WORKER_CONTEXT *Context) {
    if (Context == nullptr || Context->Node == nullptr || Context->Parameters == nullptr) return 0;
    TOSK_ADAPTER_NODE *node = Context->Node;
    TOSK_TXRX_PARAMETERS *params = Context->Parameters;
    const bool no_limit = Unlimited(Context->PacketsLeft);
    VEK_STATUS last = VEK_SUCCESS;
    while (!Stopped(Context->StopFlag)) {
        UINT32 sent = NextRound(Context->PacketsPerRound, Context->PacketsLeft, no_limit);
        last = RingRound(node, params, &sent);
        if (last == VEK_SUCCESS) {
            // PacketsLeft sizes the next round and stops at 0 instead of wrapping. The end of the
            // loop is decided separately, by the shared transmitted total.
            if (!no_limit) Context->PacketsLeft = sent < Context->PacketsLeft ? Context->PacketsLeft - sent : 0;
            CountRound(node, params, sent);
        }
        Pace(params);
        // The callback is the only way to end a worker without a limit.
        _ToskDetermineAndRunTxRxCallback(node);
        if (!Unlimited(params->PacketsToSend) && node->DiagsStats.PacketsTransmitted >= params->PacketsToSend) break;
    }
    // A ring without room at the last round is normal when sending at full speed, so it counts as
    // success. Only the final round's status is kept; an earlier error that was followed by a good
    // round does not show.
    Context->Status = last == VEK_RESOURCE_IS_UNAVAILABLE ? VEK_SUCCESS : last;
    return 0;
}

// Sends a frame and then tries one receive, in turn, until the limit or a stop. With more than one
// thread it only prepares buffers and contexts and leaves both halves to the workers.
VEK_STATUS _ToskGenericTransmitAndReceive(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT8 *Destination,
                                          UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag) {
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    // The flag makes RebuildsEveryFrame true for this pattern. It is written into the structure
    // passed in and is not reset here afterwards.
    if (ToskPatternOf(Params->PacketFormat) == kRandomPayloadPattern) Params->GenerateRandomPayloadData = 1;
    if (_ToskPollForValidLinkState(Node, StopFlag, 0, Params->IgnoreLinkStatus) != TRUE) {
        return VEK_ADAPTER_HAS_NO_LINK;
    }
    if (IsSet(Params->ClearStatsCounts)) ToskClearAdapterStatistics(Node);
    const bool verify = IsSet(Params->VerifyReceiveData);
    const UINT8 *destination = OrBroadcast(Destination);
    ToskFrameBuffer received;
    ToskFrameBuffer frame;
    ToskFrameBuffer expected;
    UINT32 expected_length = 0;
    if (verify && expected.Data() != nullptr) {
        // Frame number 0 is also what the first frame in the loop uses, so the reference is built
        // under the same setting as that frame.
        _ToskSetIpSec(Node, Params, 0);
        expected_length = _ToskBuildPacket(Node, Params, destination, DataLength, Data, expected.Data());
    }
    _ToskDetermineAndRunTxRxCallback(Node);
    Node->CurrentTestStatus = 7;
    // Without its buffers the test cannot send a frame: an allocation failure, not a pass.
    if (received.Data() == nullptr || frame.Data() == nullptr || (verify && expected.Data() == nullptr)) {
        return VEK_NOT_ENOUGH_SPACE;
    }

    UINT32 local_stop = 0;
    UINT32 *stop = StopFlag != nullptr ? StopFlag : &local_stop;
    if (Params->Threads > 1) {
        TOSK_TX_WORKER_CONTEXT tx;
        TOSK_RX_WORKER_CONTEXT rx;
        FillWorkerContexts(tx, rx, Node, Params, frame.Data(), destination, DataLength, Data,
                           verify ? expected.Data() : nullptr, expected_length, received.Data(), stop);
        // The buffers and contexts belong to this function, which is sound only because RunWorkers
        // waits for both workers before returning.
        return RunWorkers<_ToskGenericTransmitThread>(&tx, &rx, stop);
    }

    if (Stopped(stop)) return VEK_SUCCESS;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    UINT32 frame_number = 0;
    UINT32 address_index = 0;
    UINT16 length = 0;
    bool built = false;
    bool received_any = false;
    for (;;) {
        if (!built || RebuildsEveryFrame(Params)) {
            _ToskSetIpSec(Node, Params, frame_number++);
            length = _ToskBuildPacket(Node, Params, destination, DataLength, Data, frame.Data());
            built = true;
        }
        _ToskSetTxRxQueue(Node, Params, TRUE);
        // The address is patched into the finished frame, so rotation works even when the frame is
        // built just once. Each address is derived from the base address, not from the previous
        // result; if that fails, the frame keeps the address it had.
        if (Params->NumberOfDestinationAddresses > 1) {
            UINT8 derived[6];
            if (_VekComputeMacAddress(destination, address_index, derived) == VEK_SUCCESS) {
                _ToskSetDestinationAddress(derived, frame.Data());
            }
            // With 3 addresses the index runs 0, 1, 2, 0 and so on.
            address_index = address_index + 1 < Params->NumberOfDestinationAddresses ? address_index + 1 : 0;
        }
        UINT32 flags = TOSK_TX_FLAG_END_OF_PACKET;
        const VEK_STATUS status =
            _ToskSendOnePacket(Node, Params, VekGetCurrentTxQueue(handle), frame.Data(), length, &flags);
        // A failed send is logged but the receive below is still tried, since frames sent earlier
        // may be waiting.
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kErrorMask, "_ToskSendOnePacket failed code %08x, %s\n", status, TextOf(status));
        }
        _ToskSetTxRxQueue(Node, Params, FALSE);
        UINT32 size = TOSK_MAX_PACKET_SIZE;
        UINT32 rx_flags = 0;
        // At most one frame is taken per pass, and finding none is not yet a failure. A late frame
        // can be picked up in a later pass; only a whole run without one is judged after the loop.
        if (VekReceiveData(handle, received.Data(), &size, &rx_flags) == VEK_SUCCESS) {
            received_any = true;
            const UINT8 valid = _ToskValidatePacketAndIncrementStats(Node, Params, received.Data(), size,
                                                                     verify ? expected.Data() : nullptr, expected_length);
            if (valid != 1 && verify && !IsSet(Params->ContinueAfterVerifyError)) {
                return _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
            }
        }
        // The limit is tested before the callback, so the callback does not run again after the
        // last frame.
        if (!Unlimited(Params->PacketsToSend) && Node->DiagsStats.PacketsTransmitted >= Params->PacketsToSend) break;
        _ToskDetermineAndRunTxRxCallback(Node);
        if (Stopped(stop)) break;
    }
    // Frames that are to be checked and never came back are a failure, not a pass.
    if (verify && !received_any) {
        VekMaskedDebugPrint(kErrorMask, "No packet was received\n");
        return _ToskMakeCode(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
    }
    return VEK_SUCCESS;
}

// The sending half of the threaded frame-by-frame test, with the same build, address rotation and
// send steps as the single loop. It writes into the caller's TxBuffer and reports through
// Context->Status.
UINT32 _ToskGenericTransmitThread(TOSK_TX_WORKER_CONTEXT *Context) {
    if (Context == nullptr || Context->Node == nullptr || Context->Parameters == nullptr) return 0;
    TOSK_ADAPTER_NODE *node = Context->Node;
    TOSK_TXRX_PARAMETERS *params = Context->Parameters;
    VEK_ADAPTER_HANDLE handle = node->AdapterHandle;
    const UINT8 *destination = OrBroadcast(Context->DestinationAddress);
    UINT32 frame_number = 0;
    UINT32 address_index = 0;
    UINT16 length = 0;
    bool built = false;
    VEK_STATUS last = VEK_SUCCESS;
    while (Context->TxBuffer != nullptr && !Stopped(Context->StopFlag)) {
        // The receive worker only reads the current receive queue and never selects one, so in
        // this pairing the selection is made here.
        _ToskSetTxRxQueue(node, params, FALSE);
        if (!built || RebuildsEveryFrame(params)) {
            _ToskSetIpSec(node, params, frame_number++);
            length = _ToskBuildPacket(node, params, destination, Context->DataLength, Context->Data, Context->TxBuffer);
            built = true;
        }
        _ToskSetTxRxQueue(node, params, TRUE);
        if (params->NumberOfDestinationAddresses > 1) {
            UINT8 derived[6];
            if (_VekComputeMacAddress(destination, address_index, derived) == VEK_SUCCESS) {
                _ToskSetDestinationAddress(derived, Context->TxBuffer);
            }
            address_index = address_index + 1 < params->NumberOfDestinationAddresses ? address_index + 1 : 0;
        }
        UINT32 flags = TOSK_TX_FLAG_END_OF_PACKET;
        // The status is overwritten by each send, so the one stored at the end is that of the
        // final attempt.
        last = _ToskSendOnePacket(node, params, VekGetCurrentTxQueue(handle), Context->TxBuffer, length, &flags);
        if (last != VEK_SUCCESS) {
            VekMaskedDebugPrint(kErrorMask, "VekTransmitDataAndConfirm failed code %08x, %s\n", last, TextOf(last));
        }
        if (!Unlimited(params->PacketsToSend) && node->DiagsStats.PacketsTransmitted >= params->PacketsToSend) break;
        // The callback is the only way to end a worker without a limit.
        _ToskDetermineAndRunTxRxCallback(node);
    }
    Context->Status = last;
    return 0;
}

// The receiving half of both threaded tests. It ends on the stop flag, on a quiet queue or on a
// failed validation, and leaves the verdict in Context->Status.
UINT32 _ToskGenericReceiveThread(TOSK_RX_WORKER_CONTEXT *Context) {
    if (Context == nullptr || Context->Node == nullptr || Context->Parameters == nullptr) return 0;
    TOSK_ADAPTER_NODE *node = Context->Node;
    TOSK_TXRX_PARAMETERS *params = Context->Parameters;
    VEK_ADAPTER_HANDLE handle = node->AdapterHandle;
    // Without a buffer there is nothing to compare, so frames are then only taken and counted, as
    // if verification were off.
    const bool verify = IsSet(params->VerifyReceiveData) && Context->RxBuffer != nullptr;
    Context->Status = VEK_SUCCESS;
    while (!Stopped(Context->StopFlag)) {
        // The workers run one after another: once the sender is done, a quiet receive queue stays quiet.
        if (_ToskPollForPendingRxResource(node, VekGetCurrentRxQueue(handle), TOSK_RX_WORKER_IDLE_MS) == 0) {
            VekMaskedDebugPrint(kProgressMask, "_ToskGenericReceiveThread: no packet within %d ms, ending\n",
                                TOSK_RX_WORKER_IDLE_MS);
            break;
        }
        if (verify) {
            // A fresh copy of the capacity is used each time, because the receive call replaces it
            // with the frame's length.
            UINT32 size = Context->RxLength;
            UINT32 flags = 0;
            if (VekReceiveData(handle, Context->RxBuffer, &size, &flags) == VEK_SUCCESS &&
                _ToskValidatePacketAndIncrementStats(node, params, Context->RxBuffer, size, Context->ExpectedPacket,
                                                     Context->ExpectedLength) != 1 &&
                !IsSet(params->ContinueAfterVerifyError)) {
                // The stop flag is left alone, so the sender runs on to its own end; RunWorkers
                // raises the flag once both have finished.
                Context->Status = _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
                break;
            }
        } else if (VekReceiveData(handle, nullptr, nullptr, nullptr) == VEK_SUCCESS) {
            // Frames taken without a check are added to GoodPackets here, whereas the single
            // same-packet loop adds them to PacketsReceived.
            ++node->DiagsStats.GoodPackets;
        }
        _ToskDetermineAndRunTxRxCallback(node);
    }
    return 0;
}

// ---- Increasing payload -------------------------------------------------------------------------------------------------

VEK_STATUS _ToskGenericTestTransmitAndReceiveIncPayload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                                        UINT8 *Destination, UINT32 *StopFlag) {
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // A failed start is reported as VEK_INVALID_PARAMETER, and so is a missing link below, so the
    // result alone does not tell these cases apart.
    if (VekStartAdapter(handle) != VEK_SUCCESS) return VEK_INVALID_PARAMETER;
    VekSetTransmitUnit(handle, TRUE);
    VekSetReceiveUnit(handle, TRUE);
    if (_ToskPollForValidLinkState(Node, StopFlag, 0, Params->IgnoreLinkStatus) != TRUE) return VEK_INVALID_PARAMETER;
    ToskFrameBuffer frame;
    ToskFrameBuffer received;
    ToskFrameBuffer reference;
    if (frame.Data() == nullptr || received.Data() == nullptr || reference.Data() == nullptr) return VEK_NOT_ENOUGH_SPACE;

    // The format and the random size are forced on the structure passed in, whatever the caller
    // had chosen, and both remain set after the test.
    Params->PacketFormat = kIncreasingPayloadFormat;
    Params->GenerateRandomPacketSize = 1;
    // Destination serves as an output: the caller's array is overwritten with the broadcast
    // address. The frames themselves are built from the constant, so a null pointer is fine.
    if (Destination != nullptr) std::memcpy(Destination, kBroadcast, sizeof kBroadcast);
    // The expected payload counts upward and wraps at 256: offset 14 holds 00, offset 269 holds FF
    // and offset 270 holds 00 again. The bound keeps the last write inside the buffer.
    for (UINT32 i = 0; i + kIncreasingPayloadStart < TOSK_MAX_PACKET_SIZE; ++i) {
        reference.Data()[kIncreasingPayloadStart + i] = static_cast<UINT8>(i & 0xFF);
    }
    _ToskDetermineAndRunTxRxCallback(Node);
    Node->CurrentTestStatus = 7;
    if (Stopped(StopFlag)) return VEK_SUCCESS;

    VEK_STATUS result = VEK_INVALID_PARAMETER;
    VEK_STATUS last = VEK_SUCCESS;
    // PacketsToSend is not consulted, so the test runs until a payload mismatch or the stop flag
    // ends it.
    for (;;) {
        std::memset(received.Data(), 0, TOSK_MAX_PACKET_SIZE);
        // Built anew in each pass because the size is random. No data is passed; the content
        // follows from the format set above.
        const UINT16 length = _ToskBuildPacket(Node, Params, kBroadcast, 0, nullptr, frame.Data());
        _ToskSetTxRxQueue(Node, Params, TRUE);
        const UINT32 queue = VekGetCurrentTxQueue(handle);
        UINT32 flags = TOSK_TX_FLAG_END_OF_PACKET;
        last = _ToskSendOnePacket(Node, Params, queue, frame.Data(), length, &flags);
        if (last != VEK_SUCCESS) {
            VekMaskedDebugPrint(kErrorMask, "VekTransmitDataAndConfirm on queue %d failed code %08x, %s\n", queue, last,
                                TextOf(last));
        }
        UINT32 pending = 0;
        VekGetReceiveResourceCount(handle, &pending);
        if (pending == 0) {
            result = _ToskMakeCode(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
        } else {
            // Clearing the buffer before the receive keeps bytes of an earlier, longer frame from
            // being taken for payload of this one.
            std::memset(received.Data(), 0, TOSK_MAX_PACKET_SIZE);
            _ToskSetTxRxQueue(Node, Params, FALSE);
            UINT32 size = TOSK_MAX_PACKET_SIZE;
            UINT32 rx_flags = 0;
            last = VekReceiveData(handle, received.Data(), &size, &rx_flags);
            if (last == VEK_SUCCESS) {
                ++Node->DiagsStats.PacketsReceived;
                // The two bytes after the addresses are read high byte first: 01 2C gives 300.
                // That value is used as the payload length for the comparison with the reference.
                const UINT32 field = static_cast<UINT32>(received.Data()[12]) << 8 | received.Data()[13];
                if (_ToskFastCheckPacketData(Node, reference.Data(), TOSK_MAX_PACKET_SIZE, received.Data(), field, 100) !=
                    TRUE) {
                    // The length field is the frame's own word: the dump shows no more than was received.
                    const UINT32 held = size > kIncreasingPayloadStart ? size - kIncreasingPayloadStart : 0;
                    // A 60-byte frame has 46 bytes behind its header, so a field of 300 shows 46
                    // of them. For a frame of 14 bytes or fewer, the guard above gives 0 instead
                    // of letting the subtraction wrap.
                    const UINT32 shown = field < held ? field : held;
                    for (UINT32 i = 0; i < shown; ++i) {
                        // A new line starts at bytes 0, 8, 16 and so on, so the dump shows eight
                        // bytes per row.
                        if (i % 8 == 0) VekMaskedDebugPrint(kProgressMask, "\n    ");
                        VekMaskedDebugPrint(kProgressMask, "%02X ", received.Data()[kIncreasingPayloadStart + i]);
                    }
                    VekMaskedDebugPrint(kProgressMask, "\n-- END OF RX PACKET DATA---\n");
                    return result;
                }
            }
        }
        _ToskDetermineAndRunTxRxCallback(Node);
        // The choice rests on the latest status: that of the send, or of the receive after it when
        // a frame was waiting.
        if (Stopped(StopFlag)) return last == VEK_SUCCESS ? VEK_SUCCESS : result;
    }
}
