// The offload back end of the test module: the receive-descriptor readers and the tunnel filter.
#include "vektestbackend_offload.h"

#include <vector>

#include "toskfeaturetests.h"  // ---- security, FCoE and traffic classes
#include "toskoffloadtests.h"
#include "tosktxrx.h"
#include "vektestmodule.h"

namespace vektest {
namespace {

constexpr UINT32 kWaitMs = 200;

// Takes the next frame of the test from Queue with its descriptor; false when none came.
bool ReceiveWithDescriptor(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 Queue, UINT32 *Word0) {
    // The count is taken once, so frames that arrive during the loop are left for a later call.
    // With nothing pending the loop body never runs and the result is false.
    const UINT32 pending = _ToskPollForPendingRxResource(Node, Queue, kWaitMs);
    std::vector<UINT8> buffer(TOSK_MAX_PACKET_SIZE);
    // The length is set back to the full buffer size for each frame, because the receive call gets
    // it by pointer, and the descriptor starts from zeros again.
    for (UINT32 i = 0; i < pending; ++i) {
        UINT32 length = TOSK_MAX_PACKET_SIZE, flags = 0;
        UINT32 descriptor[4] = {0, 0, 0, 0};
        if (VekReceiveDataAndDescriptorOnQueue(Node->AdapterHandle, Queue, buffer.data(), &length, &flags,
                                               descriptor) != VEK_SUCCESS) {
            // A failed receive ends the search even with frames still pending; the caller sees it
            // as no frame received.
            return false;
        }
        // Frames that are not this test's are received and dropped. Word0 is written only for a
        // match, so callers may read it only after true.
        if (_ToskIsPacketMyPacketOnQueue(Node, buffer.data(), Params, Queue) == 1) {
            *Word0 = descriptor[0];
            return true;
        }
    }
    return false;
}

// The status says whether a checked frame was seen, and Good carries the checksum result: a frame
// with a bad checksum gives VEK_SUCCESS with Good FALSE. On any other status Good is left
// untouched.
VEK_STATUS ReceiveAndCheckIpv4Checksum(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 *,
                                       BOOLEAN *Good) {
    if (Node == nullptr || Params == nullptr || Good == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 word0 = 0;
    if (!ReceiveWithDescriptor(Node, Params, VekGetCurrentRxQueue(Node->AdapterHandle), &word0)) {
        return _ToskMakeCode(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
    }
    // Without the checked bit a clear error bit proves nothing, and an unchecked frame would pass
    // as good.
    if ((word0 & kOffloadDescriptorIpv4Checked) == 0) return _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
    *Good = (word0 & kOffloadDescriptorIpv4Error) != 0 ? FALSE : TRUE;
    return VEK_SUCCESS;
}

// The CRC field of an SCTP frame in the receive buffer as the descriptor reports it (most significant byte
// first); false when the buffer holds no whole SCTP header.
bool CrcInBuffer(const UINT8 *Frame, UINT32 FrameLength, UINT32 *Crc) {
    // 14 bytes of Ethernet header plus the minimum 20 of IPv4, which makes the fixed offsets up to
    // 23 readable.
    if (Frame == nullptr || FrameLength < 34) return false;
    const UINT32 type = static_cast<UINT32>(Frame[12]) << 8 | Frame[13];
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and options make it
    // longer.
    const UINT32 header = (Frame[14] & 0x0Fu) * 4u;
    // Only untagged IPv4 carrying SCTP (protocol 132) passes. The 12-byte SCTP common header must
    // fit too: with a 20-byte IPv4 header the frame needs at least 46 bytes.
    if (type != 0x0800 || Frame[23] != 132 || 14 + header + 12 > FrameLength) return false;
    // The checksum follows the two ports and the verification tag, 8 bytes in; with a 20-byte IPv4
    // header that is frame byte 42.
    const UINT8 *field = Frame + 14 + header + 8;
    *Crc = static_cast<UINT32>(field[0]) << 24 | static_cast<UINT32>(field[1]) << 16 | field[2] << 8 | field[3];
    return true;
}

// Low carries the flag word in its lower half and the frame length in its upper half; the lower
// half of High is the reported CRC.
VEK_STATUS ValidateSctpTxRxOffload(TOSK_ADAPTER_NODE *, UINT64 Low, UINT64 High, UINT32 Expected, UINT8 *Buffer,
                                   UINT8 Pass) {
    const VEK_STATUS failed = _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
    const auto word0 = static_cast<UINT32>(Low);
    const auto received = static_cast<UINT32>(High);
    const UINT32 length = static_cast<UINT32>(Low >> 32);
    if ((word0 & kOffloadDescriptorSctpChecked) == 0) return failed;
    // The frame the test received is the one the descriptor describes, whole.
    UINT32 in_buffer = 0;
    // The length is checked first, since it bounds the reads from Buffer.
    if (length > TOSK_MAX_PACKET_SIZE || !CrcInBuffer(Buffer, length, &in_buffer) || in_buffer != received) return failed;
    const bool error = (word0 & kOffloadDescriptorSctpError) != 0;
    // Pass 1 wants the error reported and does not look at Expected.
    if (Pass == 1) return error ? VEK_SUCCESS : failed;
    // An Expected of 0 skips the comparison, leaving the error bit and the match with the buffer
    // to decide.
    if (error || (Expected != 0 && received != Expected)) return failed;
    return VEK_SUCCESS;
}

VEK_STATUS ConfigureTunnelFilter(TOSK_ADAPTER_NODE *Node, UINT32 Queue, TOSK_TXRX_PARAMETERS *) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    // Queues count from 0: with 4 queues, 3 is accepted and 4 refused, leaving the earlier setting
    // in place.
    if (Queue >= VekGetRxQueueCount(Node->AdapterHandle)) return VEK_INVALID_PARAMETER;
    ModuleOf(Node->AdapterHandle).Offload.TunnelFilterQueue = static_cast<int>(Queue);
    return VEK_SUCCESS;
}

// The module keeps a single filter queue, so this clears it whichever queue is passed.
VEK_STATUS CleanUpTunnelFilter(TOSK_ADAPTER_NODE *Node, UINT32, TOSK_TXRX_PARAMETERS *) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    ModuleOf(Node->AdapterHandle).Offload.TunnelFilterQueue = -1;
    return VEK_SUCCESS;
}

}  // namespace

void FillOffloadBackEnd(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return;
    TOSK_FUNCTION_TABLE &table = Node->FunctionTable;
    table.ToskFuncReceiveAndCheckIpv4Checksum = ReceiveAndCheckIpv4Checksum;
    table.ToskFuncValidateSctpTxRxOffload = ValidateSctpTxRxOffload;
    table.ToskFuncConfigureFiltersForTunneledPackets = ConfigureTunnelFilter;
    table.ToskFuncCleanUpFiltersForTunneledPackets = CleanUpTunnelFilter;
    table.ToskFuncTestTxChecksumOffload = _ToskGenericTestTxChecksumOffload;
    table.ToskFuncTestRxChecksumOffload = _ToskGenericTestRxChecksumOffload;
    table.ToskFuncTestSctpTxCrcOffload = _ToskGenericTestSctpTxCrcOffload;
    table.ToskFuncTestSctpRxCrcOffload = _ToskGenericTestSctpRxCrcOffload;
    table.ToskFuncTestRscOffload = _ToskGenericTestRscOffload;
    table.ToskFuncTestNvgreFiltering = _ToskGenericTestNvgreFiltering;
    table.ToskFuncTestNvgreOffload = _ToskGenericTestNvgreOffload;
    table.ToskFuncTestVxlanFiltering = _ToskGenericTestVxlanFiltering;
    table.ToskFuncTestVxlanOffload = _ToskGenericTestVxlanOffload;
    // ---- flow steering (vektestbackend_steering.cpp)
    FillSteeringBackEnd(Node);
    // ---- end of flow steering
    // ---- security, FCoE and traffic classes
    table.ToskFuncTestIpSecOffload = _ToskGenericTestIpSecOffload;
    table.ToskFuncTestIpSecTsoOffload = _ToskGenericTestIpSecWithTsoOffload;
    table.ToskFuncTestMacSecOffload = _ToskGenericTestMacSecOffload;
    table.ToskFuncTestFcoeTxRxFeatures = _ToskGenericTestFcoeTxRxFeatures;
    table.ToskFuncTestBcnRx = _ToskGenericTestBcnRx;
    table.ToskFuncTestBcnTx = _ToskGenericTestBcnTx;
    table.ToskFuncTestDceArbiters = _ToskGenericTestDceArbiters;
    // ---- end of security, FCoE and traffic classes
}

}  // namespace vektest
