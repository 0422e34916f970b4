// Time-sync tests: a master and a slave of a small precision-time exchange of PTP version 2 messages (Sync and
// Follow_Up from the master, Delay_Req from the slave, Delay_Resp back), the slave correcting its clock and
// clock rate, and a loopback check that the hardware stamps a PTP frame at all.
#include <cstring>

#include "toskpacket.h"
#include "toskpeer.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekoffload.h"
#include "vekos.h"
#include "vektxrx.h"


namespace {

// Runs both ends of a PTP exchange over raw frames, and a loopback check of the receive timestamp.
// The master loop sends Sync and Follow_Up and answers Delay_Req; the slave loop collects the four
// times T1 to T4 of a round, derives a clock adjustment from them and, after a full buffer of
// rounds, a rate correction. Both loops share the parser and the one-packet sender, and keep
// sequence id, stamps and counters in the caller's record. A stamp of 0 means "none" throughout,
// and both loops run until the stop flag reads 1.
constexpr UINT32 kProgressMask = 0x100000;
constexpr UINT32 kErrorMask = 0x900000;
constexpr UINT32 kRecordMask = 0x1000000;
constexpr UINT32 kStampReads = 6;
constexpr UINT32 kStampWaitUs = 100;
constexpr UINT64 kRateThresholdUs = 64;
constexpr UINT64 kHardwareCheckFormat = 0xFFFFFFFFFF370001ull;
constexpr VEK_DESCRIPTOR_TYPE kLegacyDescriptors = static_cast<VEK_DESCRIPTOR_TYPE>(0);
constexpr VEK_DESCRIPTOR_TYPE kAdvancedDescriptors = static_cast<VEK_DESCRIPTOR_TYPE>(1);

// The log prints a 64-bit time as two 32-bit halves: 0x0000000100000002 gives 1 and 2.
UINT32 High(UINT64 Value) { return static_cast<UINT32>(Value >> 32); }
UINT32 Low(UINT64 Value) { return static_cast<UINT32>(Value); }

// Does nothing unless the record enables the SDP clock. Both loops call this on every pass and
// before each try of a stamped send, so a run of retries does not hold the target time back.
void AdvanceTargetTime(TOSK_ADAPTER_NODE *Node, const TOSK_TIMESYNC_TEST_PARAMETERS *Record) {
    if (Record->EnableSdpClock == TRUE) VekTimesyncIncrementTargetTimeClock(Node->AdapterHandle);
}

// The hardware's receive sequence id, or the frame's own where the adapter has no such operation.
UINT16 ReceivedSequenceId(TOSK_ADAPTER_NODE *Node, const TOSK_TIMESYNC_FRAME &Frame) {
    UINT16 id = 0;
    // With the fallback, a caller's comparison of this id with the frame's own holds trivially.
    // Any other failure is not replaced, so the id stays 0 if the call wrote nothing.
    if (VekTimesyncGetRxSequenceId(Node->AdapterHandle, &id) == VEK_NOT_IMPLEMENTED) id = Frame.SequenceId;
    return id;
}

UINT64 ReceiveTimestamp(TOSK_ADAPTER_NODE *Node) {
    UINT64 stamp = 0;
    // A failed read is forced to 0, which the callers take as a missing stamp, so a partly written
    // value is never used.
    if (VekTimesyncGetRxPacketTimestamp(Node->AdapterHandle, &stamp) != VEK_SUCCESS) stamp = 0;
    return stamp;
}

void PrintMasterBanner() {
    VekMaskedDebugPrint(kProgressMask, "Entering _ToskGenericTestTimesyncMasterMode\n");
    VekMaskedDebugPrint(kProgressMask, "This routine performs timesync in master mode.  This means\n");
    VekMaskedDebugPrint(kProgressMask, "that we transmit sync and follow_up packets at a specified\n");
    VekMaskedDebugPrint(kProgressMask, "interval.  We also respond to delay request packets\n");
}

void PrintSlaveBanner() {
    VekMaskedDebugPrint(kProgressMask, "Entering _ToskGenericTestTimesyncSlaveMode\n");
    VekMaskedDebugPrint(kProgressMask, "This routine performs timesync in slave mode.  This means\n");
    VekMaskedDebugPrint(kProgressMask, "that we transmit delay request packets periodically, and \n");
    VekMaskedDebugPrint(kProgressMask, "respond to sync events.\n");
}

}  // namespace

// Accepts only PTP directly over Ethernet, with or without a VLAN tag, and fills Parsed only on
// success. The type and the sequence id come from the header, the 64-bit value from the payload
// behind it.
bool _ToskParseTimesyncFrame(TOSK_ADAPTER_NODE *Node, UINT8 *Frame, UINT32 Length, TOSK_TIMESYNC_FRAME *Parsed) {
    // 18 bytes are an Ethernet header of 14 and a VLAN tag of 4, the longest link header accepted
    // here.
    if (Frame == nullptr || Parsed == nullptr || Length < 18) return false;
    UINT32 code = 0;
    const UINT32 offset = _ToskGetL2HeaderOffsetInNwByteOrderedPacket(Frame, &code);
    if ((code != TOSK_RX_L2_PTP && code != TOSK_RX_L2_VLAN_PTP) || offset >= TOSK_MAX_PACKET_SIZE) return false;
    // Header and value are read only where the frame received holds them.
    if (offset + TOSK_PTP_HEADER_SIZE > Length) return false;
    const UINT32 data = _ToskFindDataOffsetInNwByteOrderedPacket(Frame, Length, nullptr);
    if (data + TOSK_PTP_VALUE_SIZE > Length) return false;
    UINT8 header[TOSK_PTP_HEADER_SIZE];
    // The byte swap works on a copy, so the received frame stays in network order.
    std::memcpy(header, Frame + offset, sizeof(header));
    (void)Node;
    _ToskArrangePtpV2MessageHeaderInHostByteOrder(header);
    TOSK_PTPV2_HEADER host{};
    std::memcpy(&host, header, sizeof(host));
    Parsed->MessageType = host.MessageType;
    Parsed->SequenceId = host.SequenceId;
    // The value is copied without a byte swap, just as the sender stores it, so both ends must
    // have the same byte order.
    std::memcpy(&Parsed->Value, Frame + data, sizeof(Parsed->Value));
    return true;
}

// Sends one PTP message and leaves its transmit stamp in the record, or 0 when none was read. The
// return value tells only about the send: a caller that needs the stamp must test TxTimestamp as
// well.
VEK_STATUS _ToskSendOneTimesyncPacket(TOSK_ADAPTER_NODE *Node, TOSK_TIMESYNC_TEST_PARAMETERS *Record, UINT8 MessageType,
                                      UINT16 SequenceId, UINT64 Value) {
    if (Node == nullptr || Record == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    TOSK_TXRX_PARAMETERS *params = &Record->TxrxParameters;
    UINT32 tx_flags = TOSK_TX_FLAG_END_OF_PACKET;
    ToskFrameBuffer frame(TOSK_MAX_PACKET_SIZE);
    if (!frame) return VEK_RESOURCE_ALLOCATION_FAILED;
    // The old stamp goes first; otherwise the polling below could take the stamp of an earlier
    // packet for this one.
    VekTimesyncClearTxPacketTimestamp(handle);
    ToskClearProtocolInfo(Node);
    ToskAddProtocol(Node, TOSK_HEADER_TCP);
    ToskAddProtocol(Node, TOSK_HEADER_IPV4);
    ToskAddFormattedPtpHeader(Node, MessageType, SequenceId);
    ToskAddProtocol(Node, TOSK_HEADER_ETH_II);
    UINT8 value[sizeof(Value)];
    std::memcpy(value, &Value, sizeof(value));
    const UINT16 length = ToskBuildProtocolPacket(Node, params, value, sizeof(value), frame.Data());
    _ToskSetTxRxQueue(Node, params, TRUE);
    const VEK_STATUS sent = _ToskSendOnePacket(Node, params, VekGetCurrentTxQueue(handle), frame.Data(), length, &tx_flags);
    UINT64 stamp = 0;
    VEK_STATUS read = VEK_NO_TIMESTAMP_FOUND;
    // The stamp may appear some time after the send, so it is polled up to 6 times with 100
    // microseconds after each miss, about 600 in all. Any answer other than "no timestamp found"
    // ends the polling, failures included.
    for (UINT32 i = 0; i < kStampReads; ++i) {
        stamp = 0;
        read = VekTimesyncGetTxPacketTimestamp(handle, &stamp);
        if (read != VEK_NO_TIMESTAMP_FOUND) break;
        VekDelayMicroseconds(kStampWaitUs);
    }
    Record->TxTimestamp = read == VEK_SUCCESS ? stamp : 0;
    return sent;
}

// Each pass handles at most one received frame and then checks whether a Sync is due, so requests
// are answered between Syncs.
VEK_STATUS _ToskGenericTestTimesyncMasterMode(TOSK_ADAPTER_NODE *Node, TOSK_TIMESYNC_TEST_PARAMETERS *Record,
                                              UINT32 *StopFlag) {
    PrintMasterBanner();
    if (Node == nullptr) {
        VekMaskedDebugPrint(kErrorMask, "Invalid adapter node so test cannot be run\n");
        return VEK_INVALID_PARAMETER;
    }
    // Only the caller can end the master: it needs a stop flag of the caller's.
    if (Record == nullptr || StopFlag == nullptr) return VEK_INVALID_PARAMETER;
    // The interval is converted to units of the system timer, because it is compared with
    // differences of system time below.
    const UINT64 interval = _VekTimesyncCalculateDelay(Record->SystemTimerResolution.Value,
                                                       Record->SystemTimerResolution.Unit, Record->SyncInterval.Value,
                                                       Record->SyncInterval.Unit);
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    _ToskDetermineAndRunTxRxCallback(Node);
    Node->CurrentTestStatus = TOSK_PHASE_DUAL;
    ToskFrameBuffer buffer(TOSK_MAX_PACKET_SIZE);
    if (!buffer) {
        VekStopAdapter(handle);
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    _ToskPollForValidLinkState(Node, StopFlag, 0, Record->TxrxParameters.IgnoreLinkStatus);
    AdvanceTargetTime(Node, Record);
    AdvanceTargetTime(Node, Record);
    UINT64 last_sync = 0;
    // Each receive and send overwrites this, so the function answers with the last status, or with
    // success when the stop flag was already 1.
    VEK_STATUS result = VEK_SUCCESS;
    std::array<UINT8, TOSK_RESPONDER_DESCRIPTOR_SIZE> descriptor{};
    while (*StopFlag != 1) {
        AdvanceTargetTime(Node, Record);
        std::memset(buffer.Data(), 0, buffer.Size());
        UINT32 flags = 0;
        // The length goes in as the buffer's room and comes back as the frame's length, so it must
        // be set again on every pass.
        UINT32 length = buffer.Size();
        result = VekReceiveDataAndDescriptor(handle, buffer.Data(), &length, &flags, descriptor.data());
        if (result == VEK_SUCCESS &&
            _ToskValidatePacketAndIncrementStats(Node, &Record->TxrxParameters, buffer.Data(), length, nullptr, 0) == 1) {
            TOSK_TIMESYNC_FRAME frame{};
            const bool timesync = _ToskParseTimesyncFrame(Node, buffer.Data(), length, &frame);
            const UINT16 hardware_id = ReceivedSequenceId(Node, frame);
            Record->RxTimestamp = ReceiveTimestamp(Node);
            // The hardware's id tells which frame its stamp belongs to. Without this match the
            // stamp of another PTP frame could be sent back as the arrival time of this request.
            if (timesync && frame.MessageType == TOSK_PTP_DELAY_REQ && frame.SequenceId == hardware_id) {
                ++Record->DelayRequestReceived;
                // A request without a stamp is counted but not answered. The slave's T4 then stays
                // 0 and it makes no adjustment for that round.
                if (Record->RxTimestamp != 0) {
                    // The answer carries the id of the master's latest Sync, which the slave
                    // compares with the id it took from that Sync. The value is the request's
                    // arrival time, the slave's T4.
                    result = _ToskSendOneTimesyncPacket(Node, Record, TOSK_PTP_DELAY_RESP, Record->SequenceId,
                                                        Record->RxTimestamp);
                    ++Record->DelayResponseSent;
                }
            }
        }
        VekTimesyncGetSystemTime(handle, &Record->SystemTime);
        // The last Sync time starts at 0, so the first Sync goes out as soon as the clock reads
        // more than one interval.
        if (Record->SystemTime - last_sync > interval) {
            for (UINT32 attempt = 0; attempt < TOSK_TIMESYNC_SEND_TRIES; ++attempt) {
                AdvanceTargetTime(Node, Record);
                // Each try takes a new id, so the Follow_Up names the Sync that was really
                // stamped: if 7 gets no stamp and 8 does, the Follow_Up carries 8.
                ++Record->SequenceId;
                result = _ToskSendOneTimesyncPacket(Node, Record, TOSK_PTP_SYNC, Record->SequenceId, 0);
                // Without a transmit time there is nothing for a Follow_Up to report. When every
                // try ends here, no Follow_Up is sent in this interval.
                if (Record->TxTimestamp == 0) continue;
                ++Record->SyncSent;
                // The stamp is passed by value, which matters because this send replaces
                // TxTimestamp in the record with its own.
                result = _ToskSendOneTimesyncPacket(Node, Record, TOSK_PTP_FOLLOW_UP, Record->SequenceId,
                                                    Record->TxTimestamp);
                ++Record->FollowUpSent;
                break;
            }
            // The clock is read again after the sends, so the next interval starts when they end,
            // even if all tries failed.
            VekTimesyncGetSystemTime(handle, &last_sync);
        }
    }
    return result;
}

// A round runs Sync, Follow_Up, Delay_Req, Delay_Resp, tied together by the sequence id of the
// Sync. T1 and T4 are master times taken from message values; T2 and T3 are the slave's own
// stamps.
VEK_STATUS _ToskGenericTestTimesyncSlaveMode(TOSK_ADAPTER_NODE *Node, TOSK_TIMESYNC_TEST_PARAMETERS *Record,
                                             UINT32 *StopFlag) {
    PrintSlaveBanner();
    if (Node == nullptr) {
        VekMaskedDebugPrint(kErrorMask, "Invalid adapter node so test cannot be run\n");
        return VEK_INVALID_PARAMETER;
    }
    if (Record == nullptr || StopFlag == nullptr) return VEK_INVALID_PARAMETER;
    // A rate correction averages over the buffer: it needs at least one entry.
    if (Record->AdjustmentBufferSize == 0) {
        VekMaskedDebugPrint(kErrorMask, "The adjustment buffer must hold at least one entry\n");
        return VEK_INVALID_PARAMETER;
    }
    // Column headings for the two kinds of record printed below; the first field of a line tells
    // them apart.
    VekMaskedDebugPrint(kRecordMask, "Timesync, T1 Hi, T1 Lo, T2 Hi, T2 Lo, T3 Hi, T3 Lo, T4 Hi, T4 Lo, Delay\n");
    VekMaskedDebugPrint(kRecordMask, "Adjustment Buffer, Hi Time, Lo Time, Hi Adj, Lo Adj\n");
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    _ToskDetermineAndRunTxRxCallback(Node);
    Node->CurrentTestStatus = TOSK_PHASE_DUAL;
    ToskFrameBuffer buffer(TOSK_MAX_PACKET_SIZE);
    const UINT32 entries = Record->AdjustmentBufferSize;
    // The byte count is taken in 64 bits: a count of entries whose bytes pass what one allocation can hold gets no
    // buffer, where a 32-bit product would wrap to a few bytes that the clear and the entries then run past.
    const UINT64 bytes = static_cast<UINT64>(entries) * sizeof(TOSK_TIMESYNC_ADJUSTMENT);
    auto *adjustments = bytes <= 0xFFFFFFFFull ? static_cast<TOSK_TIMESYNC_ADJUSTMENT *>(_VekAllocateMemory(
                                                     static_cast<UINT32>(bytes), __FILE__, __LINE__))
                                               : nullptr;
    if (!buffer || adjustments == nullptr) {
        _VekFreeMemory(adjustments, __FILE__, __LINE__);
        VekStopAdapter(handle);
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    std::memset(adjustments, 0, bytes);
    // The new buffer starts empty: a count left from an earlier run would index past it.
    Record->AdjustmentBuffer = adjustments;
    Record->AdjustmentCount = 0;
    _ToskPollForValidLinkState(Node, StopFlag, 0, Record->TxrxParameters.IgnoreLinkStatus);
    VEK_STATUS result = VEK_SUCCESS;
    while (*StopFlag != 1) {
        AdvanceTargetTime(Node, Record);
        UINT32 flags = 0;
        UINT32 length = buffer.Size();
        result = VekReceiveData(handle, buffer.Data(), &length, &flags);
        const bool accepted =
            result == VEK_SUCCESS &&
            _ToskValidatePacketAndIncrementStats(Node, &Record->TxrxParameters, buffer.Data(), length, nullptr, 0) == 1;
        if (accepted) {
            TOSK_TIMESYNC_FRAME frame{};
            const bool timesync = _ToskParseTimesyncFrame(Node, buffer.Data(), length, &frame);
            const UINT16 hardware_id = ReceivedSequenceId(Node, frame);
            Record->RxTimestamp = ReceiveTimestamp(Node);
            if (!timesync) {
                // not a time-sync frame: ignored
            } else if (frame.MessageType == TOSK_PTP_SYNC && frame.SequenceId == hardware_id) {
                ++Record->SyncReceived;
                Record->SequenceId = frame.SequenceId;
                // A new Sync opens a round. Clearing T1 keeps a late Delay_Resp from pairing the
                // new T2 with the T1 of the round before.
                Record->T1 = 0;
                Record->T2 = Record->RxTimestamp;
            } else if (frame.MessageType == TOSK_PTP_FOLLOW_UP && frame.SequenceId == Record->SequenceId) {
                // The Follow_Up brings the time at which the master sent the Sync. It is matched
                // by id alone, since its own arrival time is not used.
                Record->T1 = frame.Value;
                ++Record->FollowUpReceived;
                // Cleared before the request goes out, so T4 is nonzero only once this round's
                // answer has arrived.
                Record->T4 = 0;
                for (UINT32 attempt = 0; attempt < TOSK_TIMESYNC_SEND_TRIES; ++attempt) {
                    AdvanceTargetTime(Node, Record);
                    // Unlike the master's Sync, every retry keeps the same id, because the round
                    // is identified by it.
                    result = _ToskSendOneTimesyncPacket(Node, Record, TOSK_PTP_DELAY_REQ, Record->SequenceId, 0);
                    if (Record->TxTimestamp != 0) break;
                }
                if (Record->TxTimestamp != 0) ++Record->DelayRequestSent;
                // If no try was stamped, T3 becomes 0 and the check of the four times below drops
                // the round.
                Record->T3 = Record->TxTimestamp;
            } else if (frame.MessageType == TOSK_PTP_DELAY_RESP && frame.SequenceId == Record->SequenceId &&
                       frame.SequenceId == hardware_id) {
                Record->T4 = frame.Value;
                ++Record->DelayResponseReceived;
                if (Record->T1 != 0 && Record->T2 != 0 && Record->T3 != 0 && Record->T4 != 0) {
                    // The unsigned differences are cast to signed because the two clocks may be
                    // far apart in either direction. With T1 1000, T2 1150, T3 1200 and T4 1150,
                    // there is 150, here is 50 and the mean path delay is 50.
                    const INT64 there = static_cast<INT64>(Record->T4 - Record->T1);
                    const INT64 here = static_cast<INT64>(Record->T3 - Record->T2);
                    Record->MeanPathDelay = (there - here) / 2;
                    VekTimesyncGetSystemTime(handle, &Record->SystemTime);
                    // This is what the slave's clock must gain to agree with the master. In the
                    // example, 50 + 1000 - 1150 gives -100: the slave is 100 ahead.
                    const INT64 adjustment = Record->MeanPathDelay + static_cast<INT64>(Record->T1 - Record->T2);
                    // With NoClockAdjustment set, the round is still measured, stored and logged,
                    // but the clock is left alone.
                    if (Record->NoClockAdjustment != TRUE) VekTimesyncWriteTimeAdjustment(handle, adjustment);
                    if (Record->AdjustmentCount < entries) {
                        adjustments[Record->AdjustmentCount] = {adjustment, Record->T1};
                        ++Record->AdjustmentCount;
                    }
                    VekMaskedDebugPrint(kRecordMask, "Timesync, %d,%u,%d,%u,%d,%u,%d,%u,%d\n", High(Record->T1),
                                        Low(Record->T1), High(Record->T2), Low(Record->T2), High(Record->T3),
                                        Low(Record->T3), High(Record->T4), Low(Record->T4),
                                        Low(static_cast<UINT64>(Record->MeanPathDelay)));
                }
            }
        }
        // The buffer is full, so its rounds are evaluated together. With four adjustments of -10,
        // -12, -8 and -10 the sum is -40 and the mean -10.
        if (Record->AdjustmentCount >= entries) {
            AdvanceTargetTime(Node, Record);
            // The 64 microseconds are converted to timer units, the unit of the adjustments.
            const INT64 threshold = static_cast<INT64>(_VekTimesyncCalculateDelay(
                Record->SystemTimerResolution.Value, Record->SystemTimerResolution.Unit, kRateThresholdUs,
                VEK_TIMESYNC_MICRO_SECONDS));
            INT64 sum = 0;
            for (UINT32 i = 0; i < entries; ++i) sum += adjustments[i].Adjustment;
            const INT64 mean = sum / static_cast<INT64>(entries);
            // T1 is the master's time, so the span is measured on the reference clock and not on
            // the one being corrected.
            const UINT64 span = adjustments[entries - 1].T1 - adjustments[0].T1;
            const INT64 magnitude = mean < 0 ? -mean : mean;
            // Only a mean below the threshold is treated as a rate error; a larger one, of either
            // sign, leaves the rate unchanged.
            if (magnitude < threshold && Record->NoClockAdjustment != TRUE) {
                VekTimesyncAdjustForClockRateError(handle, span / entries, mean);
            }
            VekMaskedDebugPrint(kRecordMask, "Adjustment Buffer, %d,%u,%d,%u\n", High(span), Low(span),
                                High(static_cast<UINT64>(sum)), Low(static_cast<UINT64>(sum)));
            // Starts the next set; the old entries are overwritten one by one and not read again
            // before that.
            Record->AdjustmentCount = 0;
        }
    }
    return result;
}

// Sends one prebuilt frame per cycle, receives it back and asks the adapter whether it holds a
// valid stamp. Only the presence of a stamp is judged, not its value.
VEK_STATUS _ToskGenericTestTimeSyncSupportinHw(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                               VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    TOSK_TXRX_PARAMETERS own_params{};
    // Without parameters from the caller, a zeroed local set is used, so the code below needs no
    // null checks.
    TOSK_TXRX_PARAMETERS *params = Params != nullptr ? Params : &own_params;
    tosk_peer::StopFlagOrLocal stop(StopFlag);
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    _ToskStartAdapterForTest(Node, params, LinkSettings, TRUE);
    VekSetTxDescriptorType(handle, kAdvancedDescriptors);
    VekSetRxDescriptorType(handle, kAdvancedDescriptors);
    _ToskSetPreferredLoopbackMode(Node, LinkSettings);
    _ToskPollForValidLinkState(Node, stop.Get(), 0, params->IgnoreLinkStatus);

    VEK_STATUS result = VEK_SUCCESS;
    {
        // The inner scope ends the life of both buffers before the adapter is put back and
        // stopped.
        ToskFrameBuffer tx(TOSK_MAX_PACKET_SIZE);
        ToskFrameBuffer rx(TOSK_MAX_PACKET_SIZE);
        params->PacketFormat = kHardwareCheckFormat;
        params->AcceptBroadcastPackets = TRUE;
        ToskClearProtocolInfo(Node);
        ToskAddProtocol(Node, TOSK_HEADER_TCP);
        ToskAddProtocol(Node, TOSK_HEADER_IPV4);
        ToskAddProtocol(Node, TOSK_HEADER_PTPV2);
        ToskAddProtocol(Node, TOSK_HEADER_ETH_II);
        VekMaskedDebugPrint(kProgressMask, "Running TimeSync support test\n");
        if (!tx || !rx) {
            result = VEK_RESOURCE_ALLOCATION_FAILED;
        } else {
            const UINT16 length = ToskBuildProtocolPacket(Node, params, nullptr, 0, tx.Data());
            for (UINT32 cycle = 0; cycle < TOSK_TIMESYNC_HW_CYCLES; ++cycle) {
                const VEK_STATUS sent = _ToskSendOnePacket(Node, params, 0, tx.Data(), length, nullptr);
                // Every cycle sends the same frame, so the buffer is cleared to keep the previous
                // cycle's copy from passing as a new arrival.
                std::memset(rx.Data(), 0, rx.Size());
                if (sent != VEK_SUCCESS) {
                    VekMaskedDebugPrint(kErrorMask, "Timesync Error, packet did not transmit.\n");
                    result = sent;
                    break;
                }
                UINT32 received = rx.Size();
                result = _ToskPollForAndReceivePacket(Node, params, VekGetCurrentRxQueue(handle), rx.Data(), &received,
                                                      stop.Get(), nullptr);
                if (result == TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED) {
                    VekMaskedDebugPrint(kErrorMask, "Packet was not received TimeSync test.\n");
                    break;
                }
                if (result == TOSK_STATUS_PACKET_FAILED_VALIDATION) {
                    VekMaskedDebugPrint(kErrorMask, "Packet validation error TimeSync test.\n");
                    break;
                }
                // Any other receive failure does not end the test: the next cycle sends again, and
                // the status is returned only if this was the last cycle.
                if (result != VEK_SUCCESS) continue;
                VekMaskedDebugPrint(kProgressMask, "TimeSync Test successfully received packet.\n");
                if (VekCheckValidTimeStamp(handle) != VEK_SUCCESS) {
                    result = _ToskMakeCode(TOSK_STATUS_TIMESYNC_TEST_FAILED);
                    break;
                }
            }
        }
    }
    // Failures inside the block break out to this point instead of returning, so each run that
    // started the adapter also restores the legacy descriptors and stops it.
    VekSetOffloadMode(handle, VEK_OFFLOAD_NONE);
    VekSetTxDescriptorType(handle, kLegacyDescriptors);
    VekSetRxDescriptorType(handle, kLegacyDescriptors);
    VekStopAdapter(handle);
    return result;
}
