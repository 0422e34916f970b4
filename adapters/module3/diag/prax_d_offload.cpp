// Diagnostics back end of the 10 Gb family: the answers the core's generic offload tests leave to the family's
// descriptor format (the IPv4 receive checksum, the SCTP CRC check), the filter set-ups of the generic tuple and
// tunnel tests, and the family's own offload tests: the FCoE transmit CRC, the fourth generation's time-sync front
// end and DMA coalescing.
#include <cstring>

#include "module3.h"
#include "prax_d.h"
#include "toskbuffer.h"
#include "toskengine.h"
#include "toskfeaturetests.h"
#include "toskoffloadtests.h"
#include "toskpacket.h"
#include "toskpeer.h"
#include "tosktests.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekoffload.h"

namespace {

constexpr UINT32 kFailureMask = 0x900000, kPassMask = 0x100000;
// The size of each frame buffer in this file, and so the capacity given to receives and the limit
// for offsets into a frame.
constexpr UINT32 kFrameBytes = 16384;
// Both bits are tested in the fourth word of the descriptor's write-back. The error bit has a
// meaning only when the computed bit is set.
constexpr UINT32 kIpv4ChecksumComputed = 0x40, kIpv4ChecksumError = 0x8000;
constexpr UINT32 kSctpRecognised = 0x400, kSctpCrcChecked = 0x20, kSctpCrcError = 0x40000000;
// 34 is 14 bytes of Ethernet header plus 20 of an IPv4 header without options. The CRC follows the
// two ports and the verification tag, 8 bytes into the SCTP header, so in a plain frame it sits at
// byte 42.
constexpr UINT32 kSctpHeaderAfterIpv4 = 34, kSctpCrcInHeader = 8;
// The FCoE trailer holds the 4-byte CRC, the end-of-frame byte and 3 reserved bytes.
constexpr UINT32 kFcoeTrailerBytes = 8, kFcoeFramesPerPass = 1000;
constexpr VEK_REGISTER kDmaCoalescing = 0x2400;
constexpr UINT32 kDmaCoalescingEnable = 0x80000000;
constexpr UINT32 kPhyTypeSoc4 = 4, kPhyTypeSoc5 = 5;

VEK_STATUS Code(VEK_STATUS Status) { return _ToskMakeCode(Status); }

// Does not check the node, so callers must have done so.
VEK_ADAPTER_STRUCTURE *AdapterOf(TOSK_ADAPTER_NODE *Node) { return _VekHandleToStructurePtr(Node->AdapterHandle); }

// Receives on Queue until a frame of the test comes, at most as many receives as resources were reported within
// the 200 ms wait; false when none came. Descriptor (four words) gets the frame's write-back when not null.
bool ReceiveTestFrame(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 Queue, UINT8 *Buffer,
                      UINT32 *Length, UINT32 *Descriptor) {
    // The count is taken once. Frames that arrive during the loop are not waited for, and a count
    // of 0 goes straight to the false return.
    const UINT32 pending = _ToskPollForPendingRxResource(Node, Queue, TOSK_RECEIVE_WAIT_MS);
    for (UINT32 i = 0; i < pending; ++i) {
        // Reset on each round because the receive call takes the buffer's capacity in and hands
        // the frame's length back through the same variable.
        UINT32 length = kFrameBytes, flags = 0;
        UINT32 descriptor[4] = {};
        if (VekReceiveDataAndDescriptorOnQueue(Node->AdapterHandle, Queue, Buffer, &length, &flags, descriptor) !=
            VEK_SUCCESS) {
            // A failed receive ends the search, even if further frames were reported as pending.
            return false;
        }
        // Frames that are not the test's own are consumed and dropped, and the next one overwrites
        // them in the buffer. The outputs are written for a matching frame alone, so callers must
        // not use them after false.
        if (_ToskIsPacketMyPacketOnQueue(Node, Buffer, Params, Queue) != 0) {
            *Length = length;
            if (Descriptor != nullptr) std::memcpy(Descriptor, descriptor, sizeof descriptor);
            return true;
        }
    }
    return false;
}

// Reads four bytes in network order: 12 34 56 78 gives 0x12345678. The casts come before the
// shifts because a byte promotes to signed int, and shifting 0x80 or more by 24 would run into its
// sign bit.
UINT32 BigEndian32(const UINT8 *Bytes) {
    return static_cast<UINT32>(Bytes[0]) << 24 | static_cast<UINT32>(Bytes[1]) << 16 |
           static_cast<UINT32>(Bytes[2]) << 8 | Bytes[3];
}

}  // namespace

// ---- Callbacks of the generic offload tests ------------------------------------------------------------------------

VEK_STATUS _ToskPraxReceiveAndCheckIpv4Checksum(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 *,
                                                BOOLEAN *ChecksumGood) {
    // The return code and the flag answer different questions. Success means that the hardware did
    // check a frame of the test; whether the checksum was right is in ChecksumGood, which is left
    // unwritten on the failing paths.
    if (Node == nullptr || Node->AdapterHandle == nullptr || Params == nullptr || ChecksumGood == nullptr) {
        return VEK_INVALID_PARAMETER;
    }
    const VEK_STATUS missing = Code(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
    ToskFrameBuffer buffer(kFrameBytes);
    if (!buffer) return missing;
    const UINT32 queue = VekGetCurrentRxQueue(Node->AdapterHandle);
    UINT32 length = 0;
    UINT32 descriptor[4] = {};
    if (!ReceiveTestFrame(Node, Params, queue, buffer.Data(), &length, descriptor)) return missing;
    // Without the computed bit a clear error bit proves nothing, so the test fails instead of
    // reporting a good checksum. A word of 0x8040 returns success with FALSE, and 0x0040 returns
    // success with TRUE.
    if ((descriptor[3] & kIpv4ChecksumComputed) == 0) {
        VekMaskedDebugPrint(kFailureMask, "IPv4 checksum test failed to set IPCS in RX descriptor.\n");
        return Code(TOSK_STATUS_PACKET_FAILED_VALIDATION);
    }
    *ChecksumGood = (descriptor[3] & kIpv4ChecksumError) != 0 ? FALSE : TRUE;
    return VEK_SUCCESS;
}

// The two tagged formats count 20 bytes for the IPv4 header and take the rest from the helper. The
// CTS case is tested first, so it wins when both offloads are enabled.
UINT32 _ToskPraxSctpHeaderOffset(TOSK_ADAPTER_NODE *Node, UINT32 EnabledOffloads) {
    if ((EnabledOffloads & VEK_OFFLOAD_CTS_L2) != 0) return 20 + _ToskGetCtsSiaHeaderLength(Node, VEK_OFFLOAD_CTS_L2);
    if ((EnabledOffloads & VEK_OFFLOAD_SIA) != 0) return 20 + _ToskGetCtsSiaHeaderLength(Node, VEK_OFFLOAD_SIA);
    return kSctpHeaderAfterIpv4;
}

VEK_STATUS _ToskPraxValidateSctpTxRxOffload(TOSK_ADAPTER_NODE *Node, UINT64 RxStatus, UINT64 RxError,
                                            UINT32 ExpectedCrc, UINT8 *Frame, UINT8 BadCrcSent) {
    const VEK_STATUS failed = Code(TOSK_STATUS_PACKET_FAILED_VALIDATION);
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    const VEK_MAC_TYPE g = VekGetMacType(Node->AdapterHandle);
    // Both ends of the range are accepted; a MAC type outside it fails the validation.
    if (g < 0x30002 || g > 0x30063) return failed;
    const UINT32 status = static_cast<UINT32>(RxStatus), error = static_cast<UINT32>(RxError);
    // The frame must be recognised as SCTP and its CRC must have been checked. Otherwise the error
    // bit tested below would say nothing about the CRC.
    if ((status & kSctpRecognised) == 0 || (error & kSctpCrcChecked) == 0) {
        VekMaskedDebugPrint(kFailureMask, "SCTP packet is not recognized.\n");
        return failed;
    }
    const bool crc_error = (error & kSctpCrcError) != 0;
    const UINT32 enabled = static_cast<UINT32>(AdapterOf(Node)->OffloadInfo.EnabledOffload);
    // With the transmit offload on, the CRC carried by the received frame is what gets tested, and
    // BadCrcSent plays no part. Without it, the test turns to the receiver's error bit alone.
    if ((enabled & VEK_OFFLOAD_SCTP_TX_CHECKSUM) != 0) {
        const UINT32 at = _ToskPraxSctpHeaderOffset(Node, enabled) + kSctpCrcInHeader;
        // The header lengths come from registers: a CRC beyond the frame buffer is not read.
        if (Frame == nullptr || at > kFrameBytes - 4) {
            VekMaskedDebugPrint(kFailureMask, "SCTP CRC offload failed.\n");
            return failed;
        }
        // The stored CRC is read with its first byte as the most significant, and ExpectedCrc must
        // be given in that order. The receiver must also have raised no error, so a matching value
        // alone does not pass.
        const UINT32 crc = BigEndian32(Frame + at);
        if (!crc_error && crc == ExpectedCrc) {
            VekMaskedDebugPrint(kPassMask, "SCTP Tx CRC offload passed.\n");
            return VEK_SUCCESS;
        }
        VekMaskedDebugPrint(kFailureMask, "SCTP CRC offload failed.\n");
        VekMaskedDebugPrint(kFailureMask, "Checksum = %08X.  Expected checksum = %08X.\n", crc, ExpectedCrc);
        return failed;
    }
    // A frame sent with a bad CRC passes only when the error bit is set; one sent with a good CRC,
    // handled below, passes only when it is clear.
    if (BadCrcSent != FALSE) {
        VekMaskedDebugPrint(crc_error ? kPassMask : kFailureMask,
                            crc_error ? "TestPass1: SCTP CRC error bit set passed.\n"
                                      : "TestPass1: SCTP CRC error bit set failed.\n");
        return crc_error ? VEK_SUCCESS : failed;
    }
    VekMaskedDebugPrint(crc_error ? kFailureMask : kPassMask,
                        crc_error ? "TestPass 0: SCTP CRC error bit not set failed.\n"
                                  : "TestPass 0: SCTP CRC error bit not set passed.\n");
    return crc_error ? failed : VEK_SUCCESS;
}

// ---- Filter set-ups of the generic tests ---------------------------------------------------------------------------

namespace {

// The mask of a tuple filter by its priority 1..7.
constexpr UINT8 kTupleMaskByPriority[7] = {0x10, 0x0F, 0x0D, 0x0E, 0x0C, 0x04, 0x00};

}  // namespace

// Fills the caller's filter array with a fixed pattern derived from each filter's index, then
// programs it. The generic test reads the same structure, so the values written here are also the
// description of the frames to expect.
VEK_STATUS _ToskPraxConfigureTupleFiltersForTest(TOSK_ADAPTER_NODE *Node, VEK_5TUPLE_INFO *Info) {
    if (Node == nullptr || Node->AdapterHandle == nullptr || Info == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT32 filters = VekGetFilterCount(handle, VEK_HW_FILTER_TYPE_TUPLE);
    const UINT32 queues = VekGetRxQueueCount(handle);
    // A missing array is acceptable only when the adapter reports no tuple filters, since the loop
    // then does not touch it.
    if (filters != 0 && Info->FilterInfo == nullptr) return VEK_INVALID_PARAMETER;
    Info->PacketType.ProtocolMask = 7;
    bool defaulted[3] = {false, false, false};
    for (UINT32 i = 0; i < filters; ++i) {
        VEK_5TUPLE_FILTER_INFO &filter = Info->FilterInfo[i];
        // Priorities run 1 to 7 and start over: index 0 gets 1, index 6 gets 7 and index 7 gets 1
        // again. The mask table is indexed by priority minus one.
        const UINT8 priority = static_cast<UINT8>(i % 7 + 1);
        filter.Priority = priority;
        filter.Mask = kTupleMaskByPriority[priority - 1];
        // Addresses and ports come from the index, so no two filters share a source address. Index
        // 3 gets source address 4, destination address 260, source port 260 and destination port
        // 4.
        filter.SourceIpaddress = i + 1;
        filter.DestIpaddress = i + 257;
        filter.SourcePort = static_cast<UINT16>(i + 257);
        filter.DestPort = static_cast<UINT16>(i + 1);
        // Priority 1 uses protocol 0. Priority 2 alternates between 2 and 1, as its indexes 1, 8,
        // 15 and so on change between odd and even. The other priorities cycle through 0 to 2 by
        // index.
        filter.ProtocolType = priority == 2 ? static_cast<UINT8>((i & 1) + 1)
                              : priority == 1 ? 0
                                              : static_cast<UINT8>(i % 3);
        // Guards the modulo against a queue count of 0; in that case the caller's queue fields
        // stay as they were.
        if (queues > 0) {
            filter.RxQueue = static_cast<UINT8>(i % queues);
            filter.QueueEnable = TRUE;
        }
        // The first priority 2 filter of a protocol sets that protocol's default queue. With 16
        // queues, index 1 sets the entry for protocol 2 to queue 1, and index 8 the entry for
        // protocol 1 to queue 8. Entry 0 is not written, as priority 2 does not use protocol 0.
        if (priority == 2 && !defaulted[filter.ProtocolType]) {
            defaulted[filter.ProtocolType] = true;
            Info->DefaultQueue[filter.ProtocolType] = filter.RxQueue;
        }
    }
    Info->DeleteAll = TRUE;
    return VekSetTupleParams(handle, Info, TRUE);
}

VEK_STATUS _ToskM404ConfigureFiltersForTunneledPackets(TOSK_ADAPTER_NODE *Node, UINT32 RxQueue,
                                                       TOSK_TXRX_PARAMETERS *Params) {
    if (Node == nullptr || Node->AdapterHandle == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT32 filters = VekGetFilterCount(handle, VEK_HW_FILTER_TYPE_FLOW_DIRECTION);
    // Replaces the caller's offload mask instead of adding to it.
    Params->EnableOffloads = VEK_OFFLOAD_FLOWDIRECTOR;
    VEK_FLOWDIRECTOR_INFO info;
    std::memset(&info, 0, sizeof info);
    // Room for at least one entry, so the allocation is not of zero bytes when the adapter reports
    // no filters.
    const UINT32 bytes = (filters == 0 ? 1 : filters) * sizeof(VEK_FLOWDIRECTOR_FILTER_INFO);
    auto *array = static_cast<VEK_FLOWDIRECTOR_FILTER_INFO *>(_VekAllocateMemory(bytes, __FILE__, __LINE__));
    if (array == nullptr) {
        VekMaskedDebugPrint(kFailureMask, "Failed to allocate memory for Flow Director filters.\n");
        return VEK_NOT_ENOUGH_SPACE;
    }
    std::memset(array, 0, bytes);
    for (UINT32 i = 0; i < filters; ++i) {
        VEK_FLOWDIRECTOR_FILTER_INFO &filter = array[i];
        // Only the first filter is active and steers to RxQueue. The rest are marked as disabled
        // explicitly, because zeroed memory alone would leave Disable at FALSE. The queue is
        // stored in 8 bits, so it must be below 256.
        if (i == 0) {
            filter.FlowId.FlowType = 13;
            filter.RxQueue = static_cast<UINT8>(RxQueue);
            filter.QueueEnable = TRUE;
            filter.Disable = FALSE;
            filter.FilterMode = 0x400000;
        } else {
            filter.Disable = TRUE;
        }
    }
    info.FilterInfo = array;
    info.PerfectMatch = TRUE;
    info.DeleteAll = TRUE;
    info.DropQueue = 0;
    const VEK_STATUS status = VekSetFDParams(handle, &info, TRUE);
    _VekFreeMemory(array, __FILE__, __LINE__);
    // The status was held so that the array is freed on either outcome. Any failure is returned as
    // 1, so a caller cannot tell the reasons apart.
    return status == VEK_SUCCESS ? VEK_SUCCESS : static_cast<VEK_STATUS>(1);
}

// ---- FCoE transmit CRC ---------------------------------------------------------------------------------------------

namespace {

// Pairs a packet format with the link header type it needs; the two must match, as FcoeFrame sets
// both for each frame it builds.
struct FcoePass {
    UINT64 PacketFormat;
    UINT32 HeaderType;
};
constexpr FcoePass kFcoePasses[] = {{0x00000000FF170001ull, 23}, {0x00000000FF0B0001ull, 11}};

// One frame of a pass: 0, or the code that ends the test.
VEK_STATUS FcoeFrame(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const FcoePass &Pass, UINT8 *Build,
                     UINT8 *Tx, UINT8 *Rx) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const VEK_STATUS failed = Code(TOSK_STATUS_PACKET_FAILED_VALIDATION);
    Params->PacketFormat = Pass.PacketFormat;
    // The protocol list belongs to the node and outlives a frame, so it is emptied first;
    // otherwise each frame would add another header to it.
    ToskClearProtocolInfo(Node);
    TOSK_PROTOCOL_HEADER *header = ToskAddProtocol(Node, Pass.HeaderType);
    // The builder must add no FCS and no padding after the trailer, or taking 8 bytes off the
    // length would not land on the CRC's position.
    if (header != nullptr) {
        header->Control.Link.AppendFcs = 0;
        header->Control.Link.PadTo64 = 0;
        header->Control.Link.AppendFrameFcs = 0;
    }
    UINT32 crc = 0;
    const UINT32 length = _ToskBuildFcoeFrameIn(Node, Params, &crc, Build, kFrameBytes);
    // A frame shorter than its own trailer has nothing to send.
    if (length < kFcoeTrailerBytes) {
        VekMaskedDebugPrint(kFailureMask, "\nFCoE frame could not be built.\n");
        return failed;
    }
    // The trailer is cut off so that the hardware has to supply it. A built length of 100 sends 92
    // bytes; the CRC is then expected in bytes 92 to 95, so at least 96 must come back.
    const UINT32 sent = length - kFcoeTrailerBytes;
    if (sent > kFrameBytes) return VEK_NOT_ENOUGH_SPACE;
    VEK_PACKET_CONTEXT_INFO context{};
    _VekGetPacketContextInfo(handle, &context);
    // Changes the packet type alone and writes the rest of the context back as read. The calling
    // test restores the original context when it ends.
    context.PacketType = TOSK_PACKET_CONTEXT_FCOE;
    VekUpdatePacketContextInfo(handle, &context);
    // The buffer is cleared and gets the cut frame only, so the CRC computed in software does not
    // reach it and a match must come from the hardware.
    std::memset(Tx, 0, kFrameBytes);
    std::memcpy(Tx, Build, sent);
    UINT32 flags = TOSK_TX_FLAG_END_OF_PACKET;
    _ToskSendOnePacket(Node, Params, VekGetCurrentTxQueue(handle), Tx, sent, &flags);
    // The buffer is shared by all frames of the test. Clearing it keeps the previous frame's CRC
    // from being found again.
    std::memset(Rx, 0, kFrameBytes);
    UINT32 received = 0;
    // The send's result is not examined; a frame that did not go out shows up here as missing.
    // Frames are expected on receive queue 0.
    if (!ReceiveTestFrame(Node, Params, 0, Rx, &received, nullptr)) {
        VekMaskedDebugPrint(kFailureMask, "\nNo packet received in FCoE Tx checksum offload test.\n");
        return failed;
    }
    // A frame that ends before the CRC position does not carry it.
    if (received < sent + 4 || BigEndian32(Rx + sent) != crc) {
        VekMaskedDebugPrint(kFailureMask, "\nFcoe Crc does not match.\n");
        for (UINT32 i = 0; i < 4; ++i) {
            // Prints the expected CRC from its top byte down, to line up with the wire order:
            // 0x11223344 is shown as 11, 22, 33, 44.
            VekMaskedDebugPrint(kFailureMask, "FcCrcExpected[%d]=%02X, RxBuffer[%d+%d]=%02X\n", i,
                                static_cast<UINT8>(crc >> (24 - 8 * i)), sent, i, Rx[sent + i]);
        }
        return failed;
    }
    return VEK_SUCCESS;
}

}  // namespace

// Saves the packet context, starts the adapter in loopback, sends up to 1000 frames in each format
// and compares each returned CRC. Once the adapter is started there is no early return: a failed
// allocation or frame is kept in result, and control still reaches the restore and stop at the
// end.
VEK_STATUS _ToskPraxTestFcoeTxCrcOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                         VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    if (Node == nullptr || Node->AdapterHandle == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_PACKET_CONTEXT_INFO saved{};
    _VekGetPacketContextInfo(handle, &saved);
    _ToskStartAdapterForTest(Node, Params, LinkSettings, TRUE);
    VekSetTxDescriptorType(handle, static_cast<VEK_DESCRIPTOR_TYPE>(1));
    VekSetRxDescriptorType(handle, static_cast<VEK_DESCRIPTOR_TYPE>(1));
    _ToskSetPreferredLoopbackMode(Node, LinkSettings);
    _ToskPollForValidLinkState(Node, StopFlag, 0, Params->IgnoreLinkStatus);
    _VekPraxReadAdapterMacAddress(handle, Node->PermanentNetAddress);
    VEK_STATUS result = VEK_SUCCESS;
    {
        ToskFrameBuffer build(kFrameBytes), tx(kFrameBytes), rx(kFrameBytes);
        if (!build || !tx || !rx) {
            result = VEK_NOT_ENOUGH_SPACE;
        } else {
            for (const FcoePass &pass : kFcoePasses) {
                for (UINT32 n = 0; n < kFcoeFramesPerPass && result == VEK_SUCCESS; ++n) {
                    // Leaves the inner loop only. The next format sees the flag still set and
                    // stops before its first frame, so a stopped run returns success if no frame
                    // had failed.
                    if (StopFlag != nullptr && *StopFlag != 0) break;
                    result = FcoeFrame(Node, Params, pass, build.Data(), tx.Data(), rx.Data());
                }
                if (result != VEK_SUCCESS) break;
            }
        }
    }
    // The packet context as found: later frames are no FCoE frames.
    VekUpdatePacketContextInfo(handle, &saved);
    VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(0));
    VekStopAdapter(handle);
    return result;
}

// ---- Time sync and DMA coalescing of the fourth generation --------------------------------------------------------

VEK_STATUS _ToskM404TestTimeSyncSupportinHw(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                            VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_LINK_SETTINGS own;
    std::memset(&own, 0, sizeof own);
    own.Size = sizeof own;
    VEK_LINK_SETTINGS *settings = LinkSettings;
    // Settings given by the caller are used unchanged. The defaults and the choice of loopback
    // apply only when there are none.
    if (settings == nullptr) {
        if (_ToskGetDefaultLinkSettings(Node, &own) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFailureMask, "Unable to get link settings!\n");
            return Code(TOSK_STATUS_TIMESYNC_TEST_FAILED);
        }
        const auto *iface = static_cast<const VEK_PRAX_INTERFACE *>(VekGetAdapterInterface(Node->AdapterHandle));
        const UINT32 phy = iface != nullptr ? static_cast<UINT32>(iface->Shared.phy.type) : 0;
        // The two SoC PHY types loop back at the transceiver and others in the PHY. Without an
        // interface the type counts as 0, which selects the PHY loopback.
        own.LoopbackMode = phy == kPhyTypeSoc4 || phy == kPhyTypeSoc5 ? VEK_LOOPBACK_MODE_TRANSCEIVER
                                                                      : VEK_LOOPBACK_MODE_PHY;
        settings = &own;
    }
    return _ToskGenericTestTimeSyncSupportinHw(Node, Params, settings, StopFlag);
}

// Sends 100 frames through MAC loopback with DMA coalescing enabled, and passes if the generic
// transmit test does. Link settings are fixed with autonegotiation off and link status is ignored,
// so no partner is needed.
VEK_STATUS _ToskM404TestDmac(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_LINK_SETTINGS settings;
    std::memset(&settings, 0, sizeof settings);
    settings.Size = sizeof settings;
    settings.AutoNegEnabled = FALSE;
    settings.AutoNegAdvertisedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(0x80);
    settings.ForcedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(0x80);
    settings.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
    settings.WaitForAutoNegToComplete = FALSE;
    UINT32 control = 0;
    VekReadMacRegister32(handle, kDmaCoalescing, &control);
    // Sets just the enable bit and keeps the other bits, including the low 16 that the pacing
    // below is derived from.
    VekWriteMacRegister32(handle, kDmaCoalescing, control | kDmaCoalescingEnable);
    TOSK_TXRX_PARAMETERS params;
    std::memset(&params, 0, sizeof params);
    params.PacketsToSend = 100;
    params.PacketFormat = 0xFFFFFFFFFF010000ull;
    params.IgnoreLinkStatus = TRUE;
    // Spaces the frames by the low 16 bits of the control times 64, in microseconds: a field of
    // 0x10 gives 16 * 64 = 1024. A field of 0 means no pacing.
    params.PacketPacingMicrosecondValue = (control & 0xFFFF) << 6;
    // The transmit test needs a stop flag, but this one is local, so the caller has no means to
    // end the run early.
    UINT32 stop = 0;
    const VEK_STATUS result = ToskTestTransmit(Node, &settings, nullptr, 0, nullptr, &stop, params);
    // The coalescing control as the test found it: left enabled, it would hold back the frames of the tests after.
    VekWriteMacRegister32(handle, kDmaCoalescing, control);
    return result;
}
