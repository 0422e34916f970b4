// Diagnostics back end of the 40 Gb family: the switch and virtualisation tests. The VMDq set-up gives ten pool
// addresses their MAC/VLAN filters; the port VLAN test sends frames through the switch loopback with one VLAN id
// at a time admitted, and checks that a frame of another id is dropped; the mailbox test sends a message each way
// between the physical function and its first virtual function; the VF-to-VF test sends frames from one virtual
// function's queue to another's. Virtual functions opened are released and MAC loopback is taken off on every
// path.
#include <cstring>

#include "module5.h"
#include "ostra_adminq_cmd.h"
#include "ostra_d.h"
#include "ostra_txrx.h"
#include "toskpacket.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekos.h"
#include "vekvirtual.h"

namespace {

// Runs each test on the adapter behind a node by changing its filters, queues or loopback, moving
// frames or messages, and then undoing the change. The first failure is normally kept in a result
// variable, which stops further work but lets the clean-up run. Buffer and OpenVf tie memory and
// virtual functions to a scope, so early returns give them back too. VMDq is the exception to
// self-contained tests: its set-up stays in force until the same function is called again with
// Enable off and the address count it handed out.
constexpr UINT32 kFailureMask = 0x900000, kProgressMask = 0x100000;
// Sizes the filter arrays and bounds both the filter and the queue loops, so one pool, one address
// and one receive queue go together.
constexpr UINT32 kPools = 10;
// Also passed as the capacity on each receive, so it must not exceed what Buffer allocates.
constexpr UINT32 kBufferBytes = 16384;
constexpr UINT32 kVfFrames = 8;
constexpr UINT32 kVfFlags = 0xFF000000u;
constexpr UINT8 kVfAddress[6] = {0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF};
constexpr UINT8 kVfPattern[8] = {1, 1, 2, 3, 5, 8, 13, 21};
constexpr UINT32 kVfFrameBytes = 64;
constexpr UINT32 kPortVlanStatus = 7;
constexpr UINT32 kBroadcastsAccepted = 4;  // the promiscuous-mode bit of broadcast acceptance alone

VEK_STATUS Code(VEK_STATUS Status) { return _ToskMakeCode(Status); }

// Not const, because the port VLAN test writes the VSI context back into the interface and the
// admin commands take its shared part.
VEK_OSTRA_INTERFACE *InterfaceOf(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return nullptr;
    return static_cast<VEK_OSTRA_INTERFACE *>(VekGetAdapterInterface(Node->AdapterHandle));
}

// Prints the message as it stands, so callers supply the line end; IovFailure adds one itself.
// Both pass the text through %s, so a percent sign in it is harmless.
VEK_STATUS HwFailure(const CHAR *Message) {
    VekMaskedDebugPrint(kFailureMask, "%s", Message);
    return Code(TOSK_STATUS_HW_CONFIGURATION_FAILURE);
}

VEK_STATUS IovFailure(const CHAR *Message) {
    VekMaskedDebugPrint(kFailureMask, "%s\n", Message);
    return Code(TOSK_STATUS_IOV_TEST_FAILED);
}

// A buffer of the library's allocator, freed with the scope.
class Buffer {
  public:
    // A failed allocation leaves the pointer null and raises nothing, so users must test the
    // object before calling Data.
    Buffer() : data_(static_cast<UINT8 *>(_VekAllocateMemory(kBufferBytes, __FILE__, __LINE__))) {
        if (data_ != nullptr) std::memset(data_, 0, kBufferBytes);
    }
    ~Buffer() { _VekFreeMemory(data_, __FILE__, __LINE__); }
    // A copy would hold the same pointer, and both destructors would free it.
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    UINT8 *Data() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

  private:
    UINT8 *data_;
};

// A virtual function opened for the test and released with the scope unless released before.
class OpenVf {
  public:
    // Overwrites the stored handle without releasing it, so one object is opened once. On failure
    // the handle is set to null, whatever the call left there, and the destructor then has nothing
    // to release.
    VEK_STATUS Open(VEK_ADAPTER_HANDLE Handle, UINT32 Number) {
        const VEK_STATUS status = _VekVfInitializeAdapter(Handle, Number, &vf_, kVfFlags);
        if (status != VEK_SUCCESS) vf_ = nullptr;
        return status;
    }
    // The handle is cleared before the call, so a release that fails is not tried again by the
    // destructor. With nothing open it reports success.
    VEK_STATUS Release() {
        VEK_VF_ADAPTER_HANDLE vf = vf_;
        vf_ = nullptr;
        return vf != nullptr ? _VekVfReleaseAdapter(vf) : VEK_SUCCESS;
    }
    // Drops the status; a test that must report a failed release calls Release itself first.
    ~OpenVf() { Release(); }
    VEK_VF_ADAPTER_HANDLE Get() const { return vf_; }

  private:
    VEK_VF_ADAPTER_HANDLE vf_ = nullptr;
};

// In a tagged Ethernet frame, bytes 0 to 11 are the addresses, 12 and 13 the tag type, and 14 and
// 15 the tag. The mask drops the upper four priority bits: bytes 0x20 0x05 give 0x2005, hence id
// 5. The tag type is not checked, and the tag must still be in the frame.
UINT16 VlanIdOf(const UINT8 *Frame) { return static_cast<UINT16>((Frame[14] << 8 | Frame[15]) & 0xFFF); }

}  // namespace

// Keeps ids within 1 to 4095, since id 0 means no VLAN. Frame 0 gives 1 and frame 4094 gives 4095;
// frame 4095 would give 4096 & 0xFFF = 0 and so becomes 1.
UINT16 _ToskOstraPortVlanId(UINT32 Frame) {
    const UINT16 id = static_cast<UINT16>((Frame + 1) & 0xFFF);
    return id == 0 ? 1 : id;
}

// ---- VMDq ------------------------------------------------------------------------------------------------------------

VEK_STATUS _ToskOstraSetupVMDqForTest(TOSK_ADAPTER_NODE *Node, UINT32 *AddressCount, UINT32 *Pools,
                                      UINT32 *QueuesPerPool, UINT32 *PoolsSpread, BOOLEAN Enable) {
    VEK_OSTRA_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr || AddressCount == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    ostra_hw *hw = &iface->Shared;
    UINT8 base[6] = {};
    // Needed for switching off as well, because the filters to remove are found by computing the
    // same addresses again.
    if (VekReadAdapterMacAddress(handle, base) != VEK_SUCCESS) return HwFailure("Unable to get MAC address\n");
    const UINT16 seid = static_cast<UINT16>(iface->VsiSeid);
    // Held until the function returns, on whichever path, and so around both the filter commands
    // and the queue changes.
    const OstraToolsQueueHold tools(handle);
    if (Enable == TRUE) {
        *AddressCount = kPools;
        // The three other outputs are optional. All are written before the filters are added, so a
        // caller has the count for the disable call even when the set-up fails.
        if (Pools != nullptr) *Pools = kPools;
        if (QueuesPerPool != nullptr) *QueuesPerPool = 1;
        if (PoolsSpread != nullptr) *PoolsSpread = TRUE;
        ostra_aqc_add_macvlan_element_data elements[kPools];
        std::memset(elements, 0, sizeof elements);
        for (UINT32 i = 0; i < kPools; ++i) {
            // Address i depends only on the base address and i. The removal loop must use the same
            // pair and the same VLAN tag, or it would name filters that were never added.
            _VekComputeMacAddress(base, i, elements[i].mac_addr);
            elements[i].vlan_tag = 1;
            elements[i].flags = 9;
            // Steers address i to receive queue i, which is why the loop after the command visits
            // queues 0 to 9.
            elements[i].queue_number = static_cast<UINT16>(i);
        }
        if (ostra_aq_add_macvlan(hw, seid, elements, kPools, nullptr) != 0) {
            return HwFailure("Unable to create MAC/VLAN filters\n");
        }
        // Leaves queue 9 as the current receive queue; the disable path sets it back to 0.
        for (UINT32 q = 0; q < kPools; ++q) {
            if (VekSetCurrentRxQueue(handle, q) != VEK_SUCCESS) return HwFailure("Unable to enable RX queue for VMDq\n");
        }
        return VEK_SUCCESS;
    }
    VEK_STATUS result = VEK_SUCCESS;
    // Caps the caller's count to the array: 4 stays 4, 12 becomes 10. With 0 no remove command is
    // sent, but the queues are still reset.
    const UINT32 count = *AddressCount < kPools ? *AddressCount : kPools;
    if (count > 0) {
        ostra_aqc_remove_macvlan_element_data elements[kPools];
        std::memset(elements, 0, sizeof elements);
        for (UINT32 i = 0; i < count; ++i) {
            _VekComputeMacAddress(base, i, elements[i].mac_addr);
            elements[i].vlan_tag = 1;
            elements[i].flags = 1;
        }
        // A failure is noted without returning, so the receive resources are freed and queue 0 is
        // selected all the same.
        if (ostra_aq_remove_macvlan(hw, seid, elements, static_cast<UINT16>(count), nullptr) != 0) {
            result = HwFailure("Unable to remove MAC/VLAN filters\n");
        }
    }
    VekFreeReceiveResources(handle);
    VekSetCurrentTxQueue(handle, 0);
    VekSetCurrentRxQueue(handle, 0);
    return result;
}

// ---- Port VLAN ---------------------------------------------------------------------------------------------------------

VEK_STATUS _ToskOstraTestPortVlan(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32, UINT32 *StopFlag) {
    VEK_OSTRA_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // The VSI as the test finds it (its port VLAN, tag handling and switch sections), written back at its end: the
    // context the test leaves in the firmware and in the adapter's copy is otherwise the last port VLAN's, which
    // the next VLAN set-up writes back from the copy.
    ostra_vsi_context found = iface->VsiCtx;
    // The query finds the VSI by this field, so it is set before the call.
    found.seid = static_cast<UINT16>(iface->VsiSeid);
    const bool found_read = ostra_aq_get_vsi_params(&iface->Shared, &found, nullptr) == OSTRA_SUCCESS;
    // The loopback the test finds, set again at its end: the test runs in the switch's loopback, and leaving none
    // in place of what an open set changed how the next test's frames come back.
    UINT32 found_loopback = VEK_LOOPBACK_MODE_NONE;
    // On failure the variable is set again, so the restore at the end never uses a value from a
    // call that failed.
    if (_VekOstraGetLoopbackMode(handle, &found_loopback) != VEK_SUCCESS) found_loopback = VEK_LOOPBACK_MODE_NONE;
    const ToskOwnParameters own_copy(Params);
    if (Params->DontResetAdapter != TRUE) {
        VekResetAdapter(handle);
        Params->DontResetAdapter = TRUE;
    }
    Params->PacketFormat = 0xFFFFFFFFFF030001ull;
    // One frame per pass: the passes use ids 1 to 4095 in turn and the last one uses 1 again.
    Params->PacketsToSend = 4096;
    Params->VlanFilteringEnabled = TRUE;
    // The tag has to stay in the received frame, because VlanIdOf reads the id from its bytes.
    Params->VlanStrippingEnabled = FALSE;
    VekMaskedDebugPrint(kProgressMask, "Running VLAN test with disabled VIDs\n");
    VekResetAdapter(handle);
    // Set after the reset and before the wait, so the link waited for is that of the loopback in
    // which the frames travel.
    _VekOstraSetLoopbackMode(handle, VEK_LOOPBACK_MODE_SWITCH);
    _ToskPollForValidLinkState(Node, StopFlag, TOSK_LINK_TIMEOUT_MS, Params->IgnoreLinkStatus);
    // Refreshed because this is the address handed to _ToskBuildPacket for every frame of the
    // loop.
    VekReadAdapterMacAddress(handle, Node->PermanentNetAddress);
    VekSetTransmitUnit(handle, TRUE);
    VekSetReceiveUnit(handle, TRUE);
    // With promiscuous reception on, a frame could arrive in spite of the filters, and neither the
    // positive nor the negative check would prove anything.
    VekSetPromiscuousMode(handle, static_cast<VEK_PROMISCUOUS_MODE>(0));
    Buffer sent, received;
    VEK_STATUS result = VEK_SUCCESS;
    // No early return, since the units are already on and the loopback is set; the code after the
    // loop has to undo both.
    if (!sent || !received) {
        result = Code(TOSK_STATUS_NO_TRANSMIT_RESOURCE);
    } else {
        Node->CurrentTestStatus = kPortVlanStatus;
        // Built with Code because the poll result it is compared with carries the same encoding.
        const VEK_STATUS missing = Code(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
        for (UINT32 i = 0; i < Params->PacketsToSend && result == VEK_SUCCESS; ++i) {
            // Checked between passes, when the previous VLAN has already been taken off. A stop
            // leaves the result as it is, so a run stopped before a failure reports success.
            if (StopFlag != nullptr && *StopFlag != 0) break;
            const UINT16 length = _ToskBuildPacket(Node, Params, Node->PermanentNetAddress, 0, nullptr, sent.Data());
            const UINT16 vlan = _ToskOstraPortVlanId(i);
            // Sets up the one VLAN of this pass. The break on failure skips the matching removal
            // further down, as the set-up did not succeed.
            if (_VekOstraSetupVlanFilteringEx(handle, TRUE, TRUE, vlan) != VEK_SUCCESS) {
                VekMaskedDebugPrint(kFailureMask, "Error, can't configure VLAN filtering.\n");
                result = Code(TOSK_STATUS_HW_CONFIGURATION_FAILURE);
                break;
            }
            const UINT32 tx_queue = VekGetCurrentTxQueue(handle), rx_queue = VekGetCurrentRxQueue(handle);
            // Each frame whole: its descriptor ends the packet.
            UINT32 flags = TOSK_TX_FLAG_END_OF_PACKET, size = kBufferBytes, status_word = 0;
            result = _ToskSendOnePacket(Node, Params, tx_queue, sent.Data(), length, &flags);
            // A frame that was not sent is not waited for, but control still reaches the VLAN
            // removal.
            if (result == VEK_SUCCESS) {
                result = _ToskPollForAndReceivePacket(Node, Params, rx_queue, received.Data(), &size, StopFlag, &status_word);
                if (result != VEK_SUCCESS) {
                    VekMaskedDebugPrint(kFailureMask, "Error in VLAN Filtering.  Packet not received.\n");
                } else if (VlanIdOf(received.Data()) != vlan) {
                    VekMaskedDebugPrint(kFailureMask, "Error in VLAN Filtering. VLAN tag is incorrect.\n");
                    result = Code(TOSK_STATUS_PACKET_FAILED_VALIDATION_VLAN);
                }
            }
            // The negative case runs for ids 50, 100 and so on up to 4050, which makes 81 times in
            // a full run; each one has to wait for a frame that should not come.
            if (result == VEK_SUCCESS && vlan % 50 == 0) {
                // Passing an id where a frame index is expected yields the next id: 50 gives 51.
                // The highest id used here is 4050, so the wrap to 1 does not occur.
                const UINT16 other = _ToskOstraPortVlanId(vlan);
                if (_VekOstraChangeVlanTag(handle, other) != VEK_SUCCESS) {
                    VekMaskedDebugPrint(kFailureMask, "Error, can't change VLAN tag for negative test case.\n");
                    result = Code(TOSK_STATUS_HW_CONFIGURATION_FAILURE);
                } else {
                    // The first send and receive were given pointers to these variables, so flags
                    // and size are set afresh before they are used again.
                    flags = TOSK_TX_FLAG_END_OF_PACKET;
                    _ToskSendOnePacket(Node, Params, tx_queue, sent.Data(), length, &flags);
                    size = kBufferBytes;
                    const VEK_STATUS again =
                        _ToskPollForAndReceivePacket(Node, Params, rx_queue, received.Data(), &size, StopFlag, &status_word);
                    // Only the not-received code passes. An arrived frame and any other receive
                    // error both count as an unexpected packet.
                    if (again != missing) {
                        VekMaskedDebugPrint(kFailureMask, "Error in VLAN Filtering. Received packet that shouldn't be received.\n");
                        result = Code(TOSK_STATUS_UNEXPECTED_PACKET);
                    }
                }
            }
            // Runs after a failed send or receive as well, so no VLAN outlives its pass. Its own
            // error is reported only if nothing failed earlier.
            const VEK_STATUS removed = _VekOstraSetupVlanFilteringEx(handle, FALSE, TRUE, vlan);
            if (result == VEK_SUCCESS && removed != VEK_SUCCESS) {
                VekMaskedDebugPrint(kFailureMask, "Error, can't release VLAN configuration.\n");
                result = Code(TOSK_STATUS_HW_CONFIGURATION_FAILURE);
            }
        }
    }
    VekSetTransmitUnit(handle, FALSE);
    VekSetReceiveUnit(handle, FALSE);
    _VekOstraSetLoopbackMode(handle, static_cast<VEK_LOOPBACK_MODE>(found_loopback));
    // The receive mode an open leaves (broadcasts accepted, nothing promiscuous), not full promiscuous mode, which
    // would let the next test's frames of a disabled VLAN or another address in.
    VekSetPromiscuousMode(handle, static_cast<VEK_PROMISCUOUS_MODE>(kBroadcastsAccepted));
    // If the query failed, found holds just the adapter's old copy and not the firmware's state,
    // so it is not written back.
    if (found_read) {
        iface->VsiCtx = found;
        (void)ostra_aq_update_vsi_params(&iface->Shared, &iface->VsiCtx, nullptr);
    }
    VekStopAdapter(handle);
    Node->CurrentTestStatus = 0;
    return result;
}

// ---- Mailbox ---------------------------------------------------------------------------------------------------------

VEK_STATUS _ToskOstraTestIovMailbox(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    OpenVf vf;
    // From here on, each early return releases the virtual function through the destructor.
    if (vf.Open(handle, 0) != VEK_SUCCESS) return IovFailure("_ToskOstraTestIovMailbox: failed to initialize virtual adapter");
    UINT8 message[sizeof OSTRA_MAILBOX_TEST_MESSAGE];
    std::memcpy(message, OSTRA_MAILBOX_TEST_MESSAGE, sizeof message);
    UINT8 buffer[64] = {};
    // Goes in as the room in the buffer and comes back as the length received, so it is set again
    // before the second receive.
    UINT16 length = sizeof buffer;
    if (_VekVfSendMessageToPf(vf.Get(), message, sizeof message) != VEK_SUCCESS) {
        return IovFailure("_ToskOstraTestIovMailbox: failed to send message from VF to PF");
    }
    if (_VekVfReceiveMessageFromVf(handle, buffer, &length) != VEK_SUCCESS) {
        return IovFailure("_ToskOstraTestIovMailbox: PF failed to receive message from VF");
    }
    // The length is compared first, so a message that merely begins with the right bytes fails.
    if (length != sizeof message || std::memcmp(buffer, message, sizeof message) != 0) {
        return IovFailure("_ToskOstraTestIovMailbox: Incorrect message received from VF");
    }
    if (_VekVfSendMessageToVf(handle, 0, message, sizeof message) != VEK_SUCCESS) {
        return IovFailure("_ToskOstraTestIovMailbox: failed to send message from PF to VF");
    }
    // Without the clearing, the first message would still lie in the buffer and could pass for the
    // reply.
    std::memset(buffer, 0, sizeof buffer);
    length = sizeof buffer;
    if (_VekVfReceiveMessageFromPf(vf.Get(), buffer, &length) != VEK_SUCCESS) {
        return IovFailure("_ToskOstraTestIovMailbox: VF failed to receive message from PF");
    }
    if (length != sizeof message || std::memcmp(buffer, message, sizeof message) != 0) {
        return IovFailure("_ToskOstraTestIovMailbox: Incorrect message received from PF");
    }
    // Called by hand so that a failed release fails the test; the destructor then finds nothing
    // open.
    if (vf.Release() != VEK_SUCCESS) return IovFailure("_ToskOstraTestIovMailbox: failed to release virtual adapter");
    return VEK_SUCCESS;
}

// ---- VF to VF ----------------------------------------------------------------------------------------------------------

VEK_STATUS _ToskOstraTestVfToVfCommunication(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_LINK_SETTINGS settings;
    std::memset(&settings, 0, sizeof settings);
    settings.Size = sizeof settings;
    _VekOstraGetLinkSettings(handle, &settings);
    _VekOstraSetLoopbackMode(handle, VEK_LOOPBACK_MODE_MAC);
    VEK_STATUS result = VEK_SUCCESS;
    {
        // The inner scope ends before the loopback is taken off, so both virtual functions and all
        // the buffers are gone by then.
        OpenVf first, second;
        // Sixteen buffers of 16384 bytes, 262144 in all. Allocation failures show only when the
        // send loop tests each pair.
        Buffer frames[kVfFrames], received[kVfFrames];
        if (first.Open(handle, 1) != VEK_SUCCESS) {
            result = IovFailure("_ToskOstraTestVfToVfCommunication: failed to initialize virtual adapter #1");
        } else if (second.Open(handle, 2) != VEK_SUCCESS) {
            result = IovFailure("_ToskOstraTestVfToVfCommunication: failed to initialize virtual adapter #2");
        }
        UINT32 tx_queue = 0, rx_queue = 0;
        if (result == VEK_SUCCESS) {
            _VekVfGetCurrentTxQueue(first.Get(), &tx_queue);
            _VekVfGetCurrentRxQueue(second.Get(), &rx_queue);
            // Frames on a single queue pair would show nothing about traffic between two
            // functions. Both numbers start at 0, so two lookups that wrote nothing are caught
            // here too.
            if (tx_queue == rx_queue) {
                result = IovFailure("_ToskOstraTestVfToVfCommunication: Transmit and receive queues belong to the same QP!");
            }
        }
        for (UINT32 f = 0; result == VEK_SUCCESS && f < kVfFrames; ++f) {
            // Testing the receive buffer here as well lets the receive loop use it unchecked,
            // since that loop runs only if all eight passes succeeded.
            if (!frames[f] || !received[f]) {
                result = Code(TOSK_STATUS_NO_TRANSMIT_RESOURCE);
                break;
            }
            UINT8 *frame = frames[f].Data();
            std::memcpy(frame, kVfAddress, 6);
            std::memcpy(frame + 6, kVfAddress, 6);
            // The pattern goes on by absolute position: byte 12 takes element 4, value 5, and byte
            // 63 takes element 7, value 21.
            for (UINT32 b = 12; b < kVfFrameBytes; ++b) frame[b] = kVfPattern[b % sizeof kVfPattern];
            UINT32 flags = TOSK_TX_FLAG_END_OF_PACKET;
            // Sent through the physical function's handle, but on the queue that belongs to the
            // first virtual function.
            const VEK_STATUS sent = VekTransmitDataOnQueue(handle, tx_queue, frame, kVfFrameBytes, &flags);
            if (sent != VEK_SUCCESS) {
                VekMaskedDebugPrint(kFailureMask, "_ToskOstraTestVfToVfCommunication: Failed to send packet #%u using TQ:%u",
                                    static_cast<unsigned>(f), static_cast<unsigned>(tx_queue));
                result = sent;
            }
        }
        if (result == VEK_SUCCESS) {
            const UINT32 arrived = _ToskPollForPendingRxResource(Node, rx_queue, TOSK_RECEIVE_WAIT_MS);
            if (arrived == 0) {
                VekMaskedDebugPrint(kFailureMask, "_ToskOstraTestVfToVfCommunication: No packet received \n");
                result = Code(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
            } else {
                // A wrong count fails the test but does not skip the reading: with 5 arrived, 5
                // are read and checked; with 10, only 8 are, as there are no more buffers.
                if (arrived != kVfFrames) {
                    result = IovFailure("_ToskOstraTestVfToVfCommunication: Incorrect number of packets received");
                }
                for (UINT32 f = 0; f < arrived && f < kVfFrames; ++f) {
                    UINT32 size = kBufferBytes, status_word = 0;
                    if (VekReceiveDataOnQueue(handle, rx_queue, received[f].Data(), &size, &status_word) != VEK_SUCCESS) break;
                    if (size != kVfFrameBytes) {
                        result = IovFailure("_ToskOstraTestVfToVfCommunication: Incorrect received packet length");
                    } else if (std::memcmp(received[f].Data(), frames[f].Data(), 8) != 0) {
                        VekMaskedDebugPrint(kFailureMask, "_ToskOstraTestVfToVfCommunication: Incorrect packet data received\n");
                    }
                }
            }
        }
        // Both releases are made before either status is looked at, so a failure of one does not
        // keep the other open.
        const VEK_STATUS released_second = second.Release(), released_first = first.Release();
        if (result == VEK_SUCCESS && (released_first != VEK_SUCCESS || released_second != VEK_SUCCESS)) {
            result = IovFailure("_ToskOstraTestVfToVfCommunication: failed to release virtual adapter");
        }
    }
    // MAC loopback was the test's own: the port goes back to its link.
    _VekOstraSetLoopbackMode(handle, VEK_LOOPBACK_MODE_NONE);
    return result;
}
