// The SCTP CRC offload tests: the hardware inserts the CRC32c of transmitted SCTP frames, and judges the CRC of
// received ones, as the family's back end reads it from the receive descriptor (slot 15).
#include <cstring>

#include "toskoffloadtests.h"
#include "toskpacket.h"
#include "tosktxrx.h"
#include "vekdebug.h"

namespace {

// Sends SCTP frames through the adapter, takes them back on queue 0 and passes the receive
// descriptor to the adapter's validation function. RunSctpTest is the shell of both tests: it
// prepares the adapter, allocates the buffers, writes the packet type, runs the test's own frame
// loop and cleans up. In that loop a frame passes from BuildFrame to SendAndValidate, which
// fetches it with ReceiveTestFrame. The transmit test hands the validator a CRC computed in
// software; the receive test hands it a pass number, where 1 stands for a spoilt CRC. Both loops
// stop at the first failure.
constexpr UINT32 kProgressMask = 0x100000;
// Contains the progress bit: 0x900000 is 0x800000 | 0x100000.
constexpr UINT32 kFailureMask = 0x900000;
constexpr UINT32 kFramesPerPass = 100;
constexpr UINT32 kQueue = 0;
constexpr UINT32 kWaitMs = 200;
constexpr UINT32 kCtsL2 = 0x10000000, kSia = 0x40000000;

// The packet type by the caller's header-tag bits, and where the CRC field is in such a frame.
UINT32 SctpPacketType(UINT32 EnableOffloads) {
    // The order decides when both bits are set: 0x50000000 gives 49, not 52. With neither bit the
    // frame has no tag header and is type 12.
    if ((EnableOffloads & kCtsL2) != 0) return 49;
    if ((EnableOffloads & kSia) != 0) return 52;
    return 12;
}
// The untagged 42 is 14 bytes of Ethernet header, 20 of IPv4 and the 8 bytes that precede the
// checksum in the SCTP common header. In tagged frames the looked-up header length takes the place
// of the 14, which leaves the 28 added here.
UINT32 CrcFieldOffset(TOSK_ADAPTER_NODE *Node, UINT32 PacketType) {
    if (PacketType == 49) return _ToskGetCtsSiaHeaderLength(Node, kCtsL2) + 28;
    if (PacketType == 52) return _ToskGetCtsSiaHeaderLength(Node, kSia) + 28;
    return 42;
}

enum class Direction { Transmit, Receive };

// Takes the test's frame from the pending ones on queue 0, with its descriptor. FALSE when it is missing.
bool ReceiveTestFrame(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const ToskFrameBuffer &Buffer,
                      UINT64 *Low, UINT64 *High, Direction Test) {
    Node->CurrentTestStatus = TOSK_TEST_STATUS_RECEIVE;
    const CHAR *nothing = Test == Direction::Receive ? "No packet received \n" : "No Packet in SCTP CRC offload test\n";
    // The count bounds the loop below, so at most this many frames are examined. With 0 the loop
    // is skipped and the result is false.
    const UINT32 pending = _ToskPollForPendingRxResource(Node, kQueue, kWaitMs);
    if (pending == 0) VekMaskedDebugPrint(kFailureMask, "%s", nothing);
    for (UINT32 i = 0; i < pending; ++i) {
        // Every frame is offered the whole buffer: a short frame looked at first does not cut the next one.
        std::memset(Buffer.Data(), 0, Buffer.Size());
        UINT32 length = Buffer.Size();
        UINT32 flags = 0;
        UINT32 descriptor[4] = {0, 0, 0, 0};
        // The length goes in as the room in the buffer and is afterwards used as the size of the
        // frame, so it has to be set anew on each turn.
        const VEK_STATUS status =
            VekReceiveDataAndDescriptorOnQueue(Node->AdapterHandle, kQueue, Buffer.Data(), &length, &flags, descriptor);
        VekMaskedDebugPrint(kProgressMask,
                            Test == Direction::Receive ? "RxDescriptor: LowPart = %08X, %08X, HighPart = %08X, %08X\n"
                                                       : "\nRxDescriptor: LowPart = %08X, %08X, HighPart = %08X, %08X\n",
                            descriptor[1], descriptor[0], descriptor[3], descriptor[2]);
        // A receive error ends the search at once, even if more frames were counted as pending; a
        // frame that belongs to someone else merely moves on to the next.
        if (status != VEK_SUCCESS) {
            if (Test == Direction::Receive) VekMaskedDebugPrint(kFailureMask, "%s", nothing);
            return false;
        }
        if (_ToskIsPacketMyPacketOnQueue(Node, Buffer.Data(), Params, kQueue) == TRUE) {
            VekMaskedDebugPrint(kProgressMask, "Received Packet: \n");
            _ToskDebugPrintPacket(Buffer.Data(), length);
            *Low = static_cast<UINT64>(descriptor[1]) << 32 | descriptor[0];
            *High = static_cast<UINT64>(descriptor[3]) << 32 | descriptor[2];
            // Descriptor words {2, 1, 4, 3} have become Low 0x0000000100000002 and High
            // 0x0000000300000004: the odd words are the upper halves.
            return true;
        }
    }
    return false;
}

// Sends the built frame, takes it back and lets slot 15 judge it.
VEK_STATUS SendAndValidate(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const ToskFrameBuffer &Tx,
                           UINT16 Length, const ToskFrameBuffer &Rx, UINT32 Expected, UINT8 Pass, Direction Test) {
    Node->CurrentTestStatus = TOSK_TEST_STATUS_TRANSMIT;
    _ToskSendOffloadFrame(Node, Params, Tx.Data(), Length, TOSK_TX_FLAG_END_OF_FRAME);
    _ToskDebugPrintPacket(Tx.Data(), Length);
    UINT64 low = 0, high = 0;
    // No pending frame, a receive error and only foreign frames all end in the same validation
    // failure code.
    if (!ReceiveTestFrame(Node, Params, Rx, &low, &high, Test)) {
        VekMaskedDebugPrint(kFailureMask, "No packet received in SCTP Tx checksum offload test.\n");
        return _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
    }
    const TOSK_VALIDATE_SCTP_TX_RX_OFFLOAD validate = Node->FunctionTable.ToskFuncValidateSctpTxRxOffload;
    // Reached only after the frame has made the round trip, so an adapter without this function
    // still sends and receives one frame before the test reports it.
    if (validate == nullptr) return VEK_NOT_IMPLEMENTED;
    return validate(Node, low, high, Expected, Rx.Data(), Pass);
}

// Returns 0 when no frame was built; the callers must check this before they send or compute a
// checksum.
UINT16 BuildFrame(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const ToskFrameBuffer &Tx) {
    const UINT16 length = _ToskBuildPacket(Node, Params, nullptr, 0, nullptr, Tx.Data());
    if (length == 0) VekMaskedDebugPrint(kFailureMask, "SCTP Tx Packet was not created. Aborting.\n");
    return length;
}

// Both tests: preparation, buffers and packet type; then the test's frames; then the clean-up.
template <typename Frames>
VEK_STATUS RunSctpTest(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                       UINT32 *StopFlag, UINT32 Slot, Frames &&Run) {
    _ToskPrepareAdapterForOffloadTest(Node, Params, LinkSettings, StopFlag, Slot);
    Node->CurrentTestStatus = TOSK_TEST_STATUS_RUNNING;
    VEK_STATUS result = VEK_SUCCESS;
    {
        // The buffers live in this inner block, so they are gone before the adapter is stopped
        // below.
        ToskFrameBuffer tx, rx;
        if (!tx || !rx) {
            VekMaskedDebugPrint(kFailureMask, "Not enough space for TxPacket or RxBuffer.\n");
            result = VEK_NOT_ENOUGH_SPACE;
        } else {
            const UINT32 type = SctpPacketType(Params->EnableOffloads);
            // Has to precede Run, whose frames are built from Params.
            _ToskWriteOffloadPacketFormat(Params, type);
            result = Run(tx, rx, type);
        }
    }
    // Reached on success, on a failed frame and on failed allocation alike, since none of them
    // returns early.
    VekSetOffloadMode(Node->AdapterHandle, VEK_OFFLOAD_NONE);
    VekStopAdapter(Node->AdapterHandle);
    return result;
}

}  // namespace

VEK_STATUS _ToskGenericTestSctpTxCrcOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                            VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    // Params has not been checked yet, so this constructor must cope with a null pointer.
    const ToskOwnParameters own_copy(Params);
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VekMaskedDebugPrint(kProgressMask, "Starting SCTP TX CRC offload (Checksum insertion) test.\n");
    return RunSctpTest(Node, Params, LinkSettings, StopFlag, 70,
                       [&](const ToskFrameBuffer &Tx, const ToskFrameBuffer &Rx, UINT32) -> VEK_STATUS {
                           for (UINT32 i = 0; i < kFramesPerPass; ++i) {
                               std::memset(Tx.Data(), 0, Tx.Size());
                               std::memset(Rx.Data(), 0, Rx.Size());
                               const UINT16 length = BuildFrame(Node, Params, Tx);
                               if (length == 0) return _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
                               UINT16 offset = 0;
                               // Computed from the built frame before it is sent, so the value
                               // does not depend on what the hardware inserts. The offset is an
                               // output that is not used here.
                               const UINT32 expected = _ToskGetSctpChecksum(Node, Tx.Data(), &offset, length, TRUE);
                               VekMaskedDebugPrint(kProgressMask, "\nExpectedChecksum = 0x%08X\n", expected);
                               const VEK_STATUS status =
                                   SendAndValidate(Node, Params, Tx, length, Rx, expected, 0, Direction::Transmit);
                               if (status != VEK_SUCCESS) return status;
                           }
                           return VEK_SUCCESS;
                       });
}

// Runs up to 200 frames in two passes of 100: pass 0 sends them as built, pass 1 with a changed
// CRC. The expected checksum is 0 in both, so the pass number is what tells the validator which
// case it has.
VEK_STATUS _ToskGenericTestSctpRxCrcOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                            VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_STATUS result = VEK_SUCCESS;
    return RunSctpTest(
        Node, Params, LinkSettings, StopFlag, 71, [&](const ToskFrameBuffer &Tx, const ToskFrameBuffer &Rx, UINT32 Type) {
            VekMaskedDebugPrint(kProgressMask, "Starting SCTP RX CRC offload test.\n");
            for (UINT8 pass = 0; pass < 2; ++pass) {
                VekMaskedDebugPrint(kProgressMask, "Testing SCTP RX CRC offload: Test Pass - %d.\n", pass);
                // The break below leaves only the inner loop; this check keeps a failure of pass 0
                // from being overwritten by pass 1.
                if (pass == 1 && result != VEK_SUCCESS) break;
                for (UINT32 i = 0; i < kFramesPerPass; ++i) {
                    const UINT16 length = BuildFrame(Node, Params, Tx);
                    if (length == 0) {
                        result = _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
                        break;
                    }
                    // The frame leaves with a correct CRC; the second pass spoils it. A tag header's length is
                    // the frame's own (its tag count is chosen per frame): the field is found after each build.
                    const UINT32 crc = CrcFieldOffset(Node, Type);
                    // Changing one byte is enough to make the CRC wrong, and 0xFF wrapping to 0x00
                    // is a change too. The length check keeps the write inside the frame.
                    if (pass == 1 && crc < length) ++Tx.Data()[crc];
                    result = SendAndValidate(Node, Params, Tx, length, Rx, 0, pass, Direction::Receive);
                    if (result != VEK_SUCCESS) break;
                }
            }
            return result;
        });
}
