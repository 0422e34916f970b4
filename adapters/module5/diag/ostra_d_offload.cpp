// Diagnostics back end of the 40 Gb family: the receive-descriptor checks of the checksum tests (IPv4 checksum,
// SCTP CRC), the tunnel (cloud) filter set-up and clean-up, the wake-up filter test, and the temperature alarm of
// the Ejk retimer.
#include <cstring>

#include "module5.h"
#include "ostra_adminq_cmd.h"
#include "ostra_d.h"
#include "ostra_regs.h"
#include "toskpacket.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekoffload.h"
#include "vekos.h"

namespace {

// Exercises adapter hardware and turns what the registers or descriptors show into a status code.
// The IPv4 check fetches a packet itself, while the SCTP check judges a status word and frame
// handed in by its caller; both test the same error bits. The two tunnel functions are a pair that
// build an identical filter element, so the removal names what the addition installed. The wake-up
// and temperature tests alter live adapter state, and so run their teardown or restore step before
// they report a failure met after that change. Nothing is kept here between calls.
constexpr UINT32 kProgressMask = 0x100000, kFailureMask = 0x900000;
constexpr UINT32 kBufferBytes = 16384;
// Masks for the status quadword of a receive descriptor. kChecksumErrors covers bits 22, 23 and 24
// together, so one of them set is enough to count as a checksum error.
constexpr UINT64 kDescriptorDone = 0x1, kEndOfPacket = 0x2, kChecksumErrors = 0x1C00000;
constexpr UINT32 kPacketTypeShift = 30;
// Fits an untagged frame with a 20-byte IPv4 header: 14 bytes of Ethernet, 20 of IPv4, then 8 into
// the SCTP common header (ports and verification tag) gives 42. A VLAN tag or IP options would
// move the field.
constexpr UINT32 kSctpCrcOffset = 42;
constexpr UINT16 kCloudFilterFlags = 0x8A;
constexpr UINT32 kWakeUpMagic = 0x2;
constexpr UINT64 kWakeUpFrameFormat = 0xFFFFFFFFFF37000Eull;
constexpr UINT32 kWakeUpFrameHeaders[] = {TOSK_HEADER_TCP, TOSK_HEADER_IPV4, TOSK_HEADER_PTPV2, TOSK_HEADER_ETH_II};
constexpr UINT32 kAlarmDevice = 31;
constexpr VEK_REGISTER kAlarmRegister = 0xF705;
constexpr UINT16 kAlarmBit = 0x40;

VEK_STATUS Code(VEK_STATUS Status) { return _ToskMakeCode(Status); }

// Null covers both a missing node and a node without an open adapter; the tunnel functions turn it
// into VEK_INVALID_PARAMETER before they touch the hardware.
VEK_OSTRA_INTERFACE *InterfaceOf(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return nullptr;
    return static_cast<VEK_OSTRA_INTERFACE *>(VekGetAdapterInterface(Node->AdapterHandle));
}

// A buffer of the library's allocator, freed with the scope.
class Buffer {
  public:
    // A failed allocation leaves the pointer null and throws nothing, so the owner has to test the
    // object before using Data(). The zero fill keeps old memory contents from being read as
    // packet bytes.
    Buffer() : data_(static_cast<UINT8 *>(_VekAllocateMemory(kBufferBytes, __FILE__, __LINE__))) {
        if (data_ != nullptr) std::memset(data_, 0, kBufferBytes);
    }
    ~Buffer() { _VekFreeMemory(data_, __FILE__, __LINE__); }
    // Copies are forbidden because two objects holding one pointer would free the same block
    // twice.
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    UINT8 *Data() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

  private:
    UINT8 *data_;
};

// The inner protocol of a packet type: bits 18-21 of the decoded record.
UINT32 InnerProtocol(UINT32 PacketType) {
    // The mask keeps the index within 0 to 255, whatever the caller passes.
    const ostra_rx_ptype_decoded &row = ostra_ptype_lookup[PacketType & 0xFF];
    UINT32 record = 0;
    // Copying the bytes gives the bit-field record as a plain word without an aliasing cast. For
    // example, a record of 0x000C0000 shifted right by 18 gives 3.
    std::memcpy(&record, &row, sizeof record);
    return (record >> 18) & 0xF;
}

// Shared by set-up and clean-up so that both describe the same filter: inner MAC of all ones,
// queue 1, the remaining fields zero. A change made for one side has to reach the other, or the
// removal no longer matches.
ostra_aqc_add_remove_cloud_filters_element_data CloudFilter() {
    ostra_aqc_add_remove_cloud_filters_element_data element;
    std::memset(&element, 0, sizeof element);
    std::memset(element.inner_mac, 0xFF, sizeof element.inner_mac);
    element.flags = kCloudFilterFlags;
    element.queue_number = 1;
    return element;
}

VEK_STATUS CloudFailure() {
    VekMaskedDebugPrint(kFailureMask, "_ToskOstraConfigureFiltersForTunneledPackets: Cloud filter enablement failed\n");
    return Code(TOSK_STATUS_HW_CONFIGURATION_FAILURE);
}

// Logs the reason and returns the one status that stands for a failed alarm test. The text goes
// through "%s", so a percent sign in a message is not taken as a format.
VEK_STATUS AlarmFailure(const CHAR *Message) {
    VekMaskedDebugPrint(kFailureMask, "%s", Message);
    return Code(TOSK_STATUS_HW_ALARM_TEST_FAILED);
}

}  // namespace

// ---- Receive-descriptor checks -----------------------------------------------------------------------------------------

VEK_STATUS _ToskOstraReceiveAndCheckIpv4Checksum(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 *,
                                                 BOOLEAN *ChecksumGood) {
    // Params may be null, but ChecksumGood may not, because the verdict travels through it. The
    // return value tells whether a packet could be judged: one with a bad checksum still returns
    // VEK_SUCCESS, with *ChecksumGood set to FALSE. On an error return *ChecksumGood is left as it
    // was.
    if (Node == nullptr || Node->AdapterHandle == nullptr || ChecksumGood == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // One status for three outcomes: no buffer, nothing pending within the wait, and a packet that
    // is not the expected one.
    const VEK_STATUS missing = Code(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
    const UINT32 queue = VekGetCurrentRxQueue(handle);
    Buffer buffer;
    if (!buffer) return missing;
    // The receive below is a single attempt, so the waiting has to happen here.
    if (_ToskPollForPendingRxResource(Node, queue, TOSK_RECEIVE_WAIT_MS) == 0) return missing;
    UINT64 descriptor[2] = {};
    UINT32 size = kBufferBytes, status_word = 0;
    const VEK_STATUS received =
        VekReceiveDataAndDescriptorOnQueue(handle, queue, buffer.Data(), &size, &status_word, descriptor);
    if (received != VEK_SUCCESS) return received;
    // Without Params there is nothing to compare with, and whichever packet arrived first is
    // judged.
    if (Params != nullptr && _ToskIsPacketMyPacketOnQueue(Node, buffer.Data(), Params, queue) != TRUE) return missing;
    // The flags and error bits are taken from the second quadword; the first is not examined.
    const UINT64 q = descriptor[1];
    if ((q & (kDescriptorDone | kEndOfPacket)) == 0) {
        VekMaskedDebugPrint(kFailureMask, "IPv4 checksum test failed to set IPCS in RX descriptor.\n");
        return Code(TOSK_STATUS_PACKET_FAILED_VALIDATION);
    }
    *ChecksumGood = (q & kChecksumErrors) == 0 ? TRUE : FALSE;
    return VEK_SUCCESS;
}

// Judges one SCTP packet in one of two ways. With transmit CRC offload on, the CRC found in the
// frame must equal ExpectedCrc and the error bits must be clear. With it off, the receive side is
// under test, and the error bits must agree with whether a bad CRC was sent on purpose.
VEK_STATUS _ToskOstraCheckSctpInRxDesc(TOSK_ADAPTER_NODE *Node, UINT64, UINT64 Status, UINT32 ExpectedCrc,
                                       UINT8 *Frame, UINT8 BadCrcSent) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    const VEK_STATUS failed = Code(TOSK_STATUS_PACKET_FAILED_VALIDATION);
    // The type occupies bits 30 to 37. A status of 0x140000003, for example, shifts down to 5,
    // with the two low flags dropped.
    const UINT32 packet_type = static_cast<UINT32>(Status >> kPacketTypeShift) & 0xFF;
    if ((InnerProtocol(packet_type) & 3) == 0 || (Status & (kDescriptorDone | kEndOfPacket)) !=
                                                     (kDescriptorDone | kEndOfPacket)) {
        VekMaskedDebugPrint(kFailureMask, "SCTP packet is not recognized.\n");
        return failed;
    }
    const bool crc_error = (Status & kChecksumErrors) != 0;
    // This branch returns on all its paths, so BadCrcSent has no influence while the transmit
    // offload is enabled. Frame is needed here alone; the receive-side checks below work without
    // it.
    if (VekIsOffloadEnabled(Node->AdapterHandle, VEK_OFFLOAD_SCTP_TX_CHECKSUM) == TRUE) {
        if (Frame == nullptr) return failed;
        // The bytes are joined most significant first, so 12 34 56 78 in the frame becomes
        // 0x12345678, and ExpectedCrc has to be given in that order. The casts keep a first byte
        // of 0x80 or more from being shifted into the sign bit of an int.
        const UINT32 crc = static_cast<UINT32>(Frame[kSctpCrcOffset]) << 24 |
                           static_cast<UINT32>(Frame[kSctpCrcOffset + 1]) << 16 |
                           static_cast<UINT32>(Frame[kSctpCrcOffset + 2]) << 8 | Frame[kSctpCrcOffset + 3];
        if (!crc_error && crc == ExpectedCrc) {
            VekMaskedDebugPrint(kProgressMask, "SCTP Tx CRC offload passed.\n");
            return VEK_SUCCESS;
        }
        VekMaskedDebugPrint(kFailureMask, "SCTP CRC offload failed.\n");
        VekMaskedDebugPrint(kFailureMask, "Checksum = %08X.  Expected checksum = %08X.\n", static_cast<unsigned>(crc),
                            static_cast<unsigned>(ExpectedCrc));
        return failed;
    }
    // Here a set error bit is the success: the hardware was sent a wrong CRC and must have noticed
    // it.
    if (BadCrcSent == TRUE) {
        if (crc_error) {
            VekMaskedDebugPrint(kProgressMask, "TestPass1: SCTP CRC error bit set passed.\n");
            return VEK_SUCCESS;
        }
        VekMaskedDebugPrint(kFailureMask, "TestPass1: SCTP CRC error bit set failed.\n");
        return failed;
    }
    // The opposite case: the CRC sent was good, so an error bit would be a false alarm.
    if (!crc_error) {
        VekMaskedDebugPrint(kProgressMask, "TestPass 0: SCTP CRC error bit not set passed.\n");
        return VEK_SUCCESS;
    }
    VekMaskedDebugPrint(kFailureMask, "TestPass 0: SCTP CRC error bit not set failed.\n");
    return failed;
}

// ---- Tunnel filters ------------------------------------------------------------------------------------------------

VEK_STATUS _ToskOstraConfigureFiltersForTunneledPackets(TOSK_ADAPTER_NODE *Node, UINT32, TOSK_TXRX_PARAMETERS *) {
    VEK_OSTRA_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr) return VEK_INVALID_PARAMETER;
    ostra_aqc_add_remove_cloud_filters_element_data element = CloudFilter();
    // Declared before the admin command and alive until the function returns, so the hold spans
    // the command and its failure path.
    const OstraToolsQueueHold tools(Node->AdapterHandle);
    // The shared code answers 0 for success. The final 1 is the number of elements, and it has to
    // agree with the single element passed by address.
    if (ostra_aq_add_cloud_filters(&iface->Shared, static_cast<UINT16>(iface->VsiSeid), &element, 1) != 0) {
        return CloudFailure();
    }
    return VEK_SUCCESS;
}

VEK_STATUS _ToskOstraCleeanUpFiltersForTunneledPackets(TOSK_ADAPTER_NODE *Node, UINT32, TOSK_TXRX_PARAMETERS *) {
    VEK_OSTRA_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr) return VEK_INVALID_PARAMETER;
    // Rebuilt instead of remembered, so clean-up needs nothing from the set-up call beyond the
    // adapter itself.
    ostra_aqc_add_remove_cloud_filters_element_data element = CloudFilter();
    const OstraToolsQueueHold tools(Node->AdapterHandle);
    // One removal: a second would find nothing to remove and fail the clean-up that has succeeded.
    if (ostra_aq_remove_cloud_filters(&iface->Shared, static_cast<UINT16>(iface->VsiSeid), &element, 1) != 0) {
        return CloudFailure();
    }
    return VEK_SUCCESS;
}

// ---- Wake-up filters ------------------------------------------------------------------------------------------------

VEK_STATUS _ToskOstraTestWakeUpFilters(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                       VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    // LinkSettings may be null, Params may not. Past this check the adapter gets started, so later
    // failures are stored in result and fall through to the teardown at the end instead of
    // returning.
    if (Node == nullptr || Node->AdapterHandle == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekMaskedDebugPrint(kProgressMask, "Running Ostra Wake Up Filters Test\n");
    VEK_LINK_SETTINGS defaults;
    VEK_LINK_SETTINGS *settings = LinkSettings;
    // The defaults live in a local of the whole function, so the pointer stays valid for both
    // calls below. Their loopback mode is replaced by the node's own default; settings supplied by
    // the caller are used unchanged.
    if (settings == nullptr) {
        _ToskOstraGetDefaultLinkSettings(Node, &defaults);
        defaults.LoopbackMode = static_cast<VEK_LOOPBACK_MODE>(Node->DefaultLoopbackMode);
        settings = &defaults;
    }
    _ToskStartAdapterForTest(Node, Params, settings, TRUE);
    _ToskSetPreferredLoopbackMode(Node, settings);
    VEK_STATUS result = VEK_SUCCESS;
    {
        Buffer sent, received;
        // Two separate buffers, so the received data cannot be confused with the frame that was
        // built for sending.
        if (!sent || !received) {
            result = VEK_RESOURCE_ALLOCATION_FAILED;
        } else if (_ToskPollForValidLinkState(Node, StopFlag, TOSK_LINK_TIMEOUT_MS, Params->IgnoreLinkStatus) != TRUE) {
            result = VEK_ADAPTER_HAS_NO_LINK;
        } else {
            VekDelayMilliseconds(400);
            // The format is changed in a copy, which leaves the caller's parameters as they were
            // for its next test.
            TOSK_TXRX_PARAMETERS frame = *Params;
            frame.PacketFormat = kWakeUpFrameFormat;
            // Read before the build, since the frame is built with this address.
            VekReadAdapterMacAddress(handle, Node->PermanentNetAddress);
            // The stacked frame's headers, innermost first: TCP, IPv4, PTP, Ethernet II; the payload the magic
            // pattern of the format.
            ToskClearProtocolInfo(Node);
            for (const UINT32 header : kWakeUpFrameHeaders) ToskAddProtocol(Node, header);
            const UINT16 length = _ToskBuildPacket(Node, &frame, Node->PermanentNetAddress, 0, nullptr, sent.Data());
            // Order matters: the filters go in first, then the old status is cleared, then the
            // frame is sent. A wake-up bit left over from earlier traffic would otherwise pass for
            // a match on this frame. Each step runs only if the one before it succeeded.
            result = VekSetWakeUpFilters(handle, VEK_WAKEUP_FILTERS_ALL);
            if (result == VEK_SUCCESS) result = VekClearWakeUpStatus(handle);
            if (result == VEK_SUCCESS) {
                VekDelayMilliseconds(100);
                // One whole frame: its descriptor ends the packet (flags 0 would leave it waiting for more).
                UINT32 flags = TOSK_TX_FLAG_END_OF_PACKET;
                result = _ToskSendOnePacket(Node, &frame, VekGetCurrentTxQueue(handle), sent.Data(), length, &flags);
                if (result != VEK_SUCCESS) {
                    VekMaskedDebugPrint(kFailureMask, "ToskTestWakeUpFilters: Error, packet did not transmit.\n");
                }
            }
            if (result == VEK_SUCCESS) {
                UINT32 size = kBufferBytes, status_word = 0;
                result = _ToskPollForAndReceivePacket(Node, &frame, VekGetCurrentRxQueue(handle), received.Data(), &size,
                                                      StopFlag, &status_word);
                // The two comparisons pick a message; result itself goes on unchanged, and other
                // errors pass through without a line of their own.
                if (result == Code(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED)) {
                    VekMaskedDebugPrint(kFailureMask, "ToskTestWakeUpFilters: Packet was not received.\n");
                } else if (result == Code(TOSK_STATUS_PACKET_FAILED_VALIDATION)) {
                    VekMaskedDebugPrint(kFailureMask, "ToskTestWakeUpFilters: Packet validation error.\n");
                }
            }
            if (result == VEK_SUCCESS) {
                // Starting from zero means that a status call which stores nothing counts as no
                // wake-up.
                VEK_WAKEUP_STATUS status = static_cast<VEK_WAKEUP_STATUS>(0);
                VekGetWakeUpStatus(handle, &status);
                // One bit decides and the others are ignored: a status of 0x6 passes, 0x4 does
                // not.
                if ((static_cast<UINT32>(status) & kWakeUpMagic) != 0) {
                    VekMaskedDebugPrint(kProgressMask, "ToskTestWakeUpFilters: Filter check for MAG / MC / BC passed!\n");
                } else {
                    VekMaskedDebugPrint(kFailureMask, "ToskTestWakeUpFilters: Error, filter check fail for MAG / MC / BC.\n");
                    result = Code(TOSK_STATUS_WAKE_UP_NOT_DETECTED);
                }
            }
        }
    }
    // Reached with or without a link, buffers or a received packet, so the adapter does not stay
    // running in loopback.
    _VekOstraSetLoopbackMode(handle, VEK_LOOPBACK_MODE_NONE);
    VekStopAdapter(handle);
    return result;
}

// ---- The retimer's temperature alarm --------------------------------------------------------------------------------

VEK_STATUS _ToskOstraEjkTemperatureThresholdTest(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    INT32 temperature = 0, threshold = 0;
    if (_VekOstraEjkGetPhyTemperature(handle, &temperature) != VEK_SUCCESS) {
        return AlarmFailure("Can't read PHYs temperature.\n");
    }
    if (_VekOstraEjkGetPhyTemperatureThreshold(handle, &threshold) != VEK_SUCCESS) {
        return AlarmFailure("Can't read PHYs temperature threshold.\n");
    }
    // Sets the limit 10 below the present reading so that the alarm has to fire without heating
    // anything: a reading of 55 gives a threshold of 45. The old threshold was read first, since
    // it is needed for the restore.
    if (_VekOstraEjkSetPhyTemperatureThreshold(handle, temperature - 10) != VEK_SUCCESS) {
        return AlarmFailure("Can't write PHYs temperature threshold for test.\n");
    }
    VekDelayMilliseconds(500);
    // From here the threshold is the test's: every path puts the adapter's back.
    const CHAR *failure = nullptr;
    UINT16 alarm = 0;
    // The register is read twice on purpose. The first read must show bit 0x40, and the second
    // must not, because reading is expected to clear it: 0x0040 followed by 0x0000 passes. The
    // chain stops at the first failure and keeps its message for after the restore.
    if (VekReadPhyRegister16Ex(handle, kAlarmDevice, kAlarmRegister, &alarm) != VEK_SUCCESS) {
        failure = "Can't read temperature configuration register.\n";
    } else if ((alarm & kAlarmBit) == 0) {
        failure = "Alarm bit is not set in control register, despite that Temperature threshold is below curent temperature reading\n";
    } else if (VekReadPhyRegister16Ex(handle, kAlarmDevice, kAlarmRegister, &alarm) != VEK_SUCCESS) {
        failure = "Can't read temperature configuration register.\n";
    } else if ((alarm & kAlarmBit) != 0) {
        failure = "Alarm bit is not cleared in control register, despite that it was cleared and should be ceared on read\n";
    }
    // Runs before the outcome is looked at. If both the test and the restore failed, the restore
    // is logged and the test's own message is reported last.
    const VEK_STATUS restored = _VekOstraEjkSetPhyTemperatureThreshold(handle, threshold);
    if (failure != nullptr) {
        if (restored != VEK_SUCCESS) VekMaskedDebugPrint(kFailureMask, "Can't restore PHYs temperature threshold.\n");
        return AlarmFailure(failure);
    }
    if (restored != VEK_SUCCESS) return AlarmFailure("Can't restore PHYs temperature threshold.\n");
    VekDelayMilliseconds(500);
    // With the old threshold back and time to settle, the bit must be clear again.
    if (VekReadPhyRegister16Ex(handle, kAlarmDevice, kAlarmRegister, &alarm) != VEK_SUCCESS) {
        return AlarmFailure("Can't read temperature configuration register.\n");
    }
    if ((alarm & kAlarmBit) != 0) {
        return AlarmFailure("Alarm bit should go back to normal state, instead of that is sillsignalize temperature alarm.\n");
    }
    return VEK_SUCCESS;
}
