// The receive-segment-coalescing test: three TCP streams, differing only in their source address, are cut into
// segments and sent interleaved; once the adapter's coalescing timer has expired every received frame must be
// marked as coalesced and hold one whole stream frame.
#include <cstring>

#include "toskoffloadtests.h"
#include "toskpacket.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekos.h"

namespace {

constexpr UINT32 kProgressMask = 0x100000;
constexpr UINT32 kFailureMask = 0x900000;
constexpr UINT32 kStreams = 3;
constexpr UINT32 kStreamFrameBytes = 1800;       // the most a stream frame may hold
constexpr UINT32 kSegmentSizesBytes = 128;       // room for TOSK_MAX_SEGMENTS sizes
constexpr UINT32 kReceiveCapacity = 0x2FF0;
constexpr UINT32 kSourceAddressByte = 29;        // the last byte of the IPv4 source address
constexpr UINT32 kCompareFrom = 55;              // after the headers
constexpr UINT32 kCoalescedCountMask = 0x1E0000;
constexpr UINT32 kCoalescedCountShift = 17;
constexpr UINT32 kThrottleValue = 5;
constexpr UINT32 kCoalescingWaitMs = 1000;
static_assert(kSegmentSizesBytes / sizeof(UINT32) == TOSK_MAX_SEGMENTS);

// One stream: its frame, its segments one after another and their sizes. The frame buffer holds whatever the
// builder may write; a frame longer than kStreamFrameBytes is refused.
struct Stream {
    Stream() : Frame(TOSK_MAX_PACKET_SIZE), Segments(TOSK_SEGMENT_BUFFER_SIZE), Sizes(kSegmentSizesBytes) {}
    bool Allocated() const { return Frame && Segments && Sizes; }
    UINT32 *SegmentSizes() const { return reinterpret_cast<UINT32 *>(Sizes.Data()); }
    ToskFrameBuffer Frame, Segments, Sizes;
    UINT32 FrameLength = 0;
    UINT32 SegmentCount = 0;
    UINT32 SentOffset = 0;
};

// Builds and cuts the three streams: 0, or the code that ends the test.
VEK_STATUS BuildStreams(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, Stream (&Streams)[kStreams]) {
    for (UINT32 s = 0; s < kStreams; ++s) {
        Stream &stream = Streams[s];
        if (!stream.Allocated()) return VEK_NOT_ENOUGH_SPACE;
        stream.FrameLength =
            _ToskBuildPacketForOffload(Node, Params, Node->PermanentNetAddress, 0, nullptr, stream.Frame.Data());
        if (stream.FrameLength > kStreamFrameBytes) {
            VekMaskedDebugPrint(kFailureMask, "RSC Offload: Packet of %u bytes does not fit the %u-byte stream buffer.\n",
                                stream.FrameLength, kStreamFrameBytes);
            return VEK_NOT_ENOUGH_SPACE;
        }
        stream.Frame.Data()[kSourceAddressByte] = static_cast<UINT8>(s + 2);
        const VEK_STATUS cut = _ToskBuildPacketSegments(Node, stream.Frame.Data(), stream.FrameLength,
                                                        stream.Segments.Data(), stream.SegmentSizes(),
                                                        &stream.SegmentCount);
        // A stream that could not be cut has no segments to send.
        if (cut != VEK_SUCCESS) return cut;
    }
    return VEK_SUCCESS;
}

// Sends the segments of the three streams interleaved: 0, or the first failed send's status.
VEK_STATUS SendSegments(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, Stream (&Streams)[kStreams]) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    for (UINT32 j = 0; j < Streams[0].SegmentCount; ++j) {
        Node->CurrentTestStatus = TOSK_TEST_STATUS_TRANSMIT;
        for (Stream &stream : Streams) {
            if (j >= stream.SegmentCount) continue;
            if (j > 0) stream.SentOffset += stream.SegmentSizes()[j - 1];
            const VEK_STATUS status = _ToskSendOnePacket(Node, Params, VekGetCurrentTxQueue(handle),
                                                         stream.Segments.Data() + stream.SentOffset,
                                                         stream.SegmentSizes()[j], nullptr);
            if (status != VEK_SUCCESS) {
                VekMaskedDebugPrint(kProgressMask, "RSC Offload: Transmit failed, exiting.\n");
                VekMaskedDebugPrint(kFailureMask, "RSC Offload: Unable to transmit.\n");
                return status;
            }
        }
    }
    return VEK_SUCCESS;
}

// Looks at the received frames: 0, 0xC5DB7023 when the last one looked at was not coalesced, 0x45DB701A for a
// coalesced frame that is no stream frame, or the receive's failure.
VEK_STATUS CheckReceived(TOSK_ADAPTER_NODE *Node, Stream (&Streams)[kStreams], UINT32 Count, const ToskFrameBuffer &Rx) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekMaskedDebugPrint(kProgressMask, "RSC Offload: Transmit complete, receiving packets.\n");
    Node->CurrentTestStatus = TOSK_TEST_STATUS_RECEIVE;
    VEK_STATUS result = VEK_SUCCESS;
    for (UINT32 n = 0; n < Count && result != TOSK_STATUS_PACKET_FAILED_VALIDATION; ++n) {
        UINT32 descriptor[4] = {0, 0, 0, 0};
        UINT32 length = kReceiveCapacity;
        result = VekReceiveDataAndDescriptorOnQueue(handle, VekGetCurrentRxQueue(handle), Rx.Data(), &length, nullptr,
                                                    descriptor);
        VekMaskedDebugPrint(kProgressMask, "Descriptor value: %08X'%08X\n", descriptor[1], descriptor[0]);
        const UINT32 coalesced = (descriptor[0] & kCoalescedCountMask) >> kCoalescedCountShift;
        if (result != VEK_SUCCESS) continue;
        if (coalesced == 0) {
            VekMaskedDebugPrint(kFailureMask, "RSC Offload: Packet received was not an RSC packet.\n");
            result = _ToskMakeCode(TOSK_STATUS_NO_RSC_PACKETS);
            continue;
        }
        bool matched = false;
        for (const Stream &stream : Streams) {
            // A coalesced frame holds a whole stream frame: one that holds only its first segments is no match.
            if (length == stream.FrameLength &&
                _ToskFastCheckPacketDataStartingAt(Node, Rx.Data(), length, stream.Frame.Data(), stream.FrameLength,
                                                   kCompareFrom) == TRUE) {
                matched = true;
                break;
            }
        }
        if (matched) {
            VekMaskedDebugPrint(kProgressMask, "RSC Offload: Received RSC packet validated against source. PASS!\n");
        } else {
            VekMaskedDebugPrint(kFailureMask, "RSC Offload: Received RSC packet did not match source packet as expected.\n");
            result = _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
        }
    }
    return result;
}

}  // namespace

VEK_STATUS _ToskGenericTestRscOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                      VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekMaskedDebugPrint(kProgressMask, "Starting RSC Offload Test.\n");
    Node->CurrentTestStatus = TOSK_TEST_STATUS_RUNNING;
    VekReadAdapterMacAddress(handle, Node->PermanentNetAddress);
    const TOSK_OFFLOAD_PREPARATION *row = _ToskGetOffloadPreparation(73);
    if (row != nullptr) _ToskSetOffloadDescriptorTypes(Node, *row);
    (void)StopFlag;
    VEK_STATUS result = _ToskStartAdapterForTest(Node, Params, LinkSettings, TRUE);
    if (result == VEK_SUCCESS) {
        Stream streams[kStreams];
        result = BuildStreams(Node, Params, streams);
        if (result == VEK_SUCCESS) {
            VekMaskedDebugPrint(kProgressMask, "RSC Offload: Sending packet segments. %d Segments created\n",
                                streams[0].SegmentCount + streams[1].SegmentCount + streams[2].SegmentCount);
            result = SendSegments(Node, Params, streams);
        }
        if (result == VEK_SUCCESS) {
            VekStartInterruptThrottleTimer(handle, 0, kThrottleValue);
            VekDelayMilliseconds(kCoalescingWaitMs);
            ToskFrameBuffer rx;
            UINT32 pending = 0;
            VekGetReceiveResourceCountOnQueue(handle, VekGetCurrentRxQueue(handle), &pending);
            if (pending == 0 || !rx) {
                VekMaskedDebugPrint(kProgressMask,
                                    "RSC Offload: No Packets Received or memory not allocated for receive buffer.\n");
                result = _ToskMakeCode(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
            } else {
                result = CheckReceived(Node, streams, pending, rx);
            }
        }
    }
    VekSetOffloadMode(handle, VEK_OFFLOAD_NONE);
    VekStartInterruptThrottleTimer(handle, 0, 0);
    VekStopAdapter(handle);
    VekMaskedDebugPrint(kProgressMask, "Exiting RSC Offload test with status %d.\n", result);
    return result;
}
