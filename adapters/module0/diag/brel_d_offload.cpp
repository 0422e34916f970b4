// Diagnostics back end of the gigabit family: the answers the core's generic offload tests leave to the family's
// descriptor format and filters (the IPv4 receive checksum, the SCTP CRC check, the tuple filters of the test) and
// the PF-to-VF mailbox check.
#include <cstring>

#include "brel_d.h"
#include "module0.h"
#include "toskengine.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekoffload.h"

namespace {

// Failures are logged under the first mask, progress and passes under the second.
constexpr UINT32 kFailureMask = 0x900000, kPassMask = 0x100000;
constexpr UINT32 kReceiveBufferBytes = 16384;
constexpr UINT32 kFirstFrameWaitMs = 200;
// Both bits are tested in the last dword of the receive descriptor.
constexpr UINT32 kIpv4ChecksumComputed = 0x40, kIpv4ChecksumError = 0x4000;
constexpr UINT32 kSctpRecognised = 0x400, kSctpCrcChecked = 0x20, kSctpCrcError = 0x20000000;
// 14 bytes of Ethernet header, 20 of IPv4 header and 8 of SCTP ports and verification tag precede
// the CRC. The offset therefore holds for an untagged frame without IPv4 options.
constexpr UINT32 kSctpCrcOffset = 42;
constexpr UINT32 kMailboxWord = 0xDEADBEEF;

// Wraps the TOSK_ statuses for the caller. The VEK_ statuses below are returned as they are.
VEK_STATUS Code(VEK_STATUS Status) { return _ToskMakeCode(Status); }

// The receive buffer of the IPv4 check, freed when it goes.
struct ReceiveBuffer {
    // The initializer runs before the constructor body, so the body can already test the pointer.
    // A failed allocation leaves it null, and the user of the buffer has to check that.
    UINT8 *Bytes = static_cast<UINT8 *>(_VekAllocateMemory(kReceiveBufferBytes, __FILE__, __LINE__));
    ReceiveBuffer() {
        if (Bytes != nullptr) std::memset(Bytes, 0, kReceiveBufferBytes);
    }
    // Runs on every return path of the check, including those that leave the receive loop early.
    ~ReceiveBuffer() {
        if (Bytes != nullptr) _VekFreeMemory(Bytes, __FILE__, __LINE__);
    }
    // A copy would free the same block a second time, so copying is ruled out.
    ReceiveBuffer(const ReceiveBuffer &) = delete;
    ReceiveBuffer &operator=(const ReceiveBuffer &) = delete;
};

}  // namespace

// Takes frames from the current receive queue until the test's own frame turns up, then reads the
// checksum verdict from its descriptor. VEK_SUCCESS says only that the hardware computed the
// checksum. Whether it was right is in ChecksumGood, which stays untouched on every other return.
VEK_STATUS _ToskBrelReceiveAndCheckIpv4Checksum(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 *,
                                                BOOLEAN *ChecksumGood) {
    if (Node == nullptr || Node->AdapterHandle == nullptr || Params == nullptr || ChecksumGood == nullptr) {
        return VEK_INVALID_PARAMETER;
    }
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    const UINT32 queue = VekGetCurrentRxQueue(handle);
    ReceiveBuffer buffer;
    if (buffer.Bytes == nullptr) return VEK_NOT_ENOUGH_SPACE;
    const VEK_STATUS missing = Code(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
    // The wait of up to 200 ms covers the first frame only. After it, the first receive that does
    // not succeed ends the search.
    if (_ToskPollForPendingRxResource(Node, queue, kFirstFrameWaitMs) == 0) return missing;
    UINT32 descriptor[4] = {};
    for (;;) {
        // Every receive offers the whole buffer, whatever the frame before it measured.
        UINT32 length = kReceiveBufferBytes, flags = 0;
        // Bits left by a skipped frame must not be read as the verdict on the next one.
        std::memset(descriptor, 0, sizeof descriptor);
        if (VekReceiveDataAndDescriptorOnQueue(handle, queue, buffer.Bytes, &length, &flags, descriptor) != VEK_SUCCESS) {
            return missing;
        }
        // Frames that do not match Params are dropped and the same buffer is used again.
        if (_ToskIsPacketMyPacketOnQueue(Node, buffer.Bytes, Params, queue) != 0) break;
    }
    // The error bit means something only when the computed bit is set. A last dword of 0x40 gives
    // TRUE, 0x4040 gives FALSE, and 0x4000 fails here without a verdict.
    if ((descriptor[3] & kIpv4ChecksumComputed) == 0) {
        VekMaskedDebugPrint(kFailureMask, "IPv4 checksum test failed to set IPCS in RX descriptor.\n");
        return Code(TOSK_STATUS_PACKET_FAILED_VALIDATION);
    }
    *ChecksumGood = (descriptor[3] & kIpv4ChecksumError) == 0 ? TRUE : FALSE;
    return VEK_SUCCESS;
}

// Writes one word through the mailbox calls and reads it back through the same hardware structure.
// The second node and the last parameter are not used.
VEK_STATUS _ToskBrelTestIovMailbox(TOSK_ADAPTER_NODE *Node, TOSK_ADAPTER_NODE *, UINT32 *) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    zuvo_hw *hw = _VekBrelHw(_VekHandleToStructurePtr(ToskGetAdapterHandle(Node)));
    VekMaskedDebugPrint(kPassMask, "\n_ToskBrelTestIovMailbox Testing VF Mailbox\n");
    VekMaskedDebugPrint(kPassMask, " Sending message 0xDEADBEEF from PF to VF0\n");
    u32 message = kMailboxWord;
    const s32 written = zuvo_write_mbx(hw, &message, 1, 0);
    VekMaskedDebugPrint(kPassMask, " Receiving message on VF\n");
    // Stays zero when the write fails, because the read is then skipped. The failure line below
    // prints 0x00000000 in that case.
    u32 received = 0;
    // A failed write or read is a failure, whatever the mailbox held before.
    const s32 read = written == 0 ? zuvo_read_mbx(hw, &received, 1, 0) : written;
    if (written == 0 && read == 0 && received == kMailboxWord) {
        VekMaskedDebugPrint(kPassMask, " Mail sent successfully\n");
        return VEK_SUCCESS;
    }
    VekMaskedDebugPrint(kFailureMask,
                        " Message was not correct. Received nothing or 0x%08x instead of 0xDEADBEEF\n", received);
    return Code(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
}

// Judges one received SCTP frame in one of two ways. With transmit offload enabled, the CRC
// carried in the frame is compared with the expected one. Otherwise the verdict comes from the
// error word alone, and Frame is neither needed nor read.
VEK_STATUS _ToskBrelValidateSctpTxRxOffload(TOSK_ADAPTER_NODE *Node, UINT64 RxStatus, UINT64 RxError,
                                            UINT32 ExpectedCrc, UINT8 *Frame, UINT8 BadCrcSent) {
    const VEK_STATUS failed = Code(TOSK_STATUS_PACKET_FAILED_VALIDATION);
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    // MAC types up to 63 fail before any status bit is looked at.
    if (VekGetMacType(handle) <= 63) return failed;
    // The status word is the low half's low dword, the error word the high half's.
    const UINT32 status = static_cast<UINT32>(RxStatus), error = static_cast<UINT32>(RxError);
    // Comes first because the CRC bits say nothing about a frame the hardware did not take for
    // SCTP.
    if ((status & kSctpRecognised) == 0) {
        VekMaskedDebugPrint(kFailureMask, "SCTP packet is not recognized.\n");
        return failed;
    }
    const bool crc_error = (error & kSctpCrcError) != 0;
    if (_VekHandleToStructurePtr(handle)->OffloadInfo.EnabledOffload == VEK_OFFLOAD_SCTP_TX_CHECKSUM) {
        if (Frame == nullptr) return failed;
        // The bytes are joined with the first one highest: 12 34 56 78 at offsets 42 to 45 give
        // 0x12345678. ExpectedCrc has to be in the same order. No length is passed, so Frame must
        // hold at least 46 bytes.
        const UINT32 value = static_cast<UINT32>(Frame[kSctpCrcOffset]) << 24 |
                             static_cast<UINT32>(Frame[kSctpCrcOffset + 1]) << 16 |
                             static_cast<UINT32>(Frame[kSctpCrcOffset + 2]) << 8 | Frame[kSctpCrcOffset + 3];
        VekMaskedDebugPrint(kPassMask, "\nPacketChecksum in Rx'd buffer = %08X\n", value);
        // A matching value is not enough: the receiver must not have flagged a CRC error either.
        if (!crc_error && value == ExpectedCrc) {
            VekMaskedDebugPrint(kPassMask, "SCTP Tx CRC offload passed.\n");
            return VEK_SUCCESS;
        }
        VekMaskedDebugPrint(kFailureMask, "SCTP CRC offload failed.\n");
        VekMaskedDebugPrint(kFailureMask, "Checksum = %08X.  Expected checksum = %08X.\n", value, ExpectedCrc);
        return failed;
    }
    if ((error & kSctpCrcChecked) == 0) {
        VekMaskedDebugPrint(kFailureMask, "TestPass 0: SCTP Rx Checksum wasn't enabled.\n");
        return failed;
    }
    // A deliberately bad CRC turns the verdict round: the error bit must then be set, and a clear
    // bit is the failure.
    if (BadCrcSent != FALSE) {
        if (crc_error) {
            VekMaskedDebugPrint(kPassMask, "TestPass1: SCTP CRC error bit set passed.\n");
            return VEK_SUCCESS;
        }
        VekMaskedDebugPrint(kFailureMask, "TestPass1: SCTP CRC error bit set failed.\n");
        return failed;
    }
    if (!crc_error) {
        VekMaskedDebugPrint(kPassMask, "TestPass 0: SCTP CRC error bit not set passed.\n");
        return VEK_SUCCESS;
    }
    VekMaskedDebugPrint(kFailureMask, "TestPass 0: SCTP CRC error bit not set failed.\n");
    return failed;
}

namespace {

// The filters of the tuple test by priority (index priority - 1): the mask, and the protocol type (0xFF: the
// filter's index mod 3); priorities 1 to 3 also name the default queue of their protocol.
struct TupleRule {
    UINT8 Mask;
    UINT8 Protocol;
    bool SetsDefaultQueue;
};
// Lies outside the protocol values 0 to 2, so it cannot be mistaken for a real type.
constexpr UINT8 kByIndex = 0xFF;
// The first three rows carry protocols 0, 1 and 2, so one pass through them names a default queue
// for each protocol.
constexpr TupleRule kTupleRules[7] = {
    {0x10, 0, true}, {0x08, 1, true}, {0x08, 2, true}, {0x10, kByIndex, false},
    {0x10, kByIndex, false}, {0x10, 1, false}, {0x00, kByIndex, false},
};

}  // namespace

// Fills one entry per hardware filter with addresses, port and queue derived from its index, then
// hands the whole set to VekSetTupleParams, whose status is the result. FilterInfo must have room
// for as many entries as the adapter has filters.
VEK_STATUS _ToskBrelConfigureTupleFiltersForTest(TOSK_ADAPTER_NODE *Node, VEK_5TUPLE_INFO *Info) {
    if (Node == nullptr || Node->AdapterHandle == nullptr || Info == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    const UINT32 filters = VekGetFilterCount(handle, VEK_HW_FILTER_TYPE_TUPLE);
    UINT32 queues = VekGetRxQueueCount(handle);
    // Keeps the modulo below defined on an adapter that reports no receive queue.
    if (queues == 0) queues = 1;
    Info->PacketType.ProtocolMask = 7;
    // A null array is accepted when there are no filters, since the loop then never touches it.
    if (filters != 0 && Info->FilterInfo == nullptr) return VEK_INVALID_PARAMETER;
    for (UINT32 i = 0; i < filters; ++i) {
        VEK_5TUPLE_FILTER_INFO &filter = Info->FilterInfo[i];
        // Priorities run 1 to 7 and start again. Filter 8 gets priority 2, so mask 0x08 and
        // protocol 1, with source 9, destination 0x109 and port 9. With four receive queues it
        // goes to queue 0.
        const UINT8 priority = static_cast<UINT8>(i % 7 + 1);
        const TupleRule &rule = kTupleRules[priority - 1];
        filter.Priority = priority;
        filter.Mask = rule.Mask;
        filter.SourceIpaddress = i + 1;
        filter.DestIpaddress = i + 0x101;
        filter.DestPort = static_cast<UINT16>(i + 1);
        filter.ProtocolType = rule.Protocol == kByIndex ? static_cast<UINT8>(i % 3) : rule.Protocol;
        // The queue the filter held before this call names its protocol's default queue.
        if (rule.SetsDefaultQueue) Info->DefaultQueue[filter.ProtocolType] = filter.RxQueue;
        // Has to follow the default queue assignment, which still needs the old value. From filter
        // 7 on the rules repeat, so a later filter replaces the default queue an earlier one set
        // for the same protocol.
        filter.RxQueue = static_cast<UINT8>(i % queues);
        filter.QueueEnable = TRUE;
    }
    Info->DeleteAll = TRUE;
    return VekSetTupleParams(handle, Info, TRUE);
}
