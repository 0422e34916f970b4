// The tunnel tests: VXLAN and NVGRE frames whose inner checksums the hardware fills (offload tests), and tunnel
// filters that steer tunnelled frames to receive queue 1 while plain ones stay on queue 0 (filtering tests).
// Every ending undoes what the test set up, and the first failure is the result.
#include <array>
#include <cstring>

#include "toskoffloadtests.h"
#include "toskpacket.h"
#include "tosktxrx.h"
#include "vekdebug.h"

namespace {

constexpr UINT32 kProgressMask = 0x100000;
constexpr UINT32 kFailureMask = 0x900000;
constexpr UINT32 kOffloadFrames = 100;
constexpr UINT32 kFilteringFrames = 500;
constexpr UINT16 kTunnelPort = 0x3FF;
constexpr UINT32 kTunnelQueue = 1;
constexpr UINT32 kPlainType = 6;

enum Inner : UINT32 { kTcp, kUdp, kSctp, kInnerCount };
// The offload set of each inner protocol in the offload tests.
constexpr std::array<UINT32, kInnerCount> kOffloadSets = {0x5, 0x9, 0x200001};

struct TunnelKind {
    bool Vxlan;
    std::array<UINT32, kInnerCount> Types;
    const CHAR *OffloadMissing;
    const CHAR *OffloadExit;  // null: no exit line
    const CHAR *FilteringStart;
    const CHAR *FilteringMissing;
    const CHAR *FilteringExit;
};
constexpr TunnelKind kVxlan = {true,
                               {16, 17, 18},
                               "No packet received in VXLAN offload test.\n",
                               nullptr,
                               "Starting VXLAN filtering test\n",
                               "No packet received in VXLAN filtering test.\n",
                               "Exiting VXLAN filtering test with status %d.\n"};
constexpr TunnelKind kNvgre = {false,
                               {13, 14, 15},
                               "No packet received in NVGRE offload test.\n",
                               "Exiting NVGRE offload test with status %d.\n",
                               "Starting NVGRE filtering test\n",
                               "No packet received in NVGRE filtering test.\n",
                               "Exiting NVGRE filtering test with status %d.\n"};

bool Accepted(VEK_STATUS Status) { return Status == VEK_SUCCESS || Status == VEK_NOT_IMPLEMENTED; }
VEK_STATUS HwConfigurationFailure() { return _ToskMakeCode(TOSK_STATUS_HW_CONFIGURATION_FAILURE); }
// The first failure stays the result.
void Keep(VEK_STATUS &Result, VEK_STATUS Status) {
    if (Result == VEK_SUCCESS) Result = Status;
}

// The VXLAN tunnel port: registered once, removed only when it was added.
class TunnelPort {
  public:
    explicit TunnelPort(VEK_ADAPTER_HANDLE Handle) : Handle_(Handle) {}
    VEK_STATUS Register() {
        const VEK_STATUS added = VekAddUdpTunnel(Handle_, kTunnelPort, 0, &Index_);
        if (!Accepted(added)) {
            VekMaskedDebugPrint(kFailureMask, " VekAddUdpTunnel: Failed to configure UDP tunnel");
            return HwConfigurationFailure();
        }
        Added_ = added == VEK_SUCCESS;
        if (!Accepted(_VekConfigureVxlanUdpPort(Handle_, kTunnelPort))) {
            VekMaskedDebugPrint(kFailureMask, " _VekConfigureVxlanUdpPortHandle: Failed to configure UDP port for VXLAN");
            return HwConfigurationFailure();
        }
        return VEK_SUCCESS;
    }
    VEK_STATUS Remove() {
        if (!Added_) return VEK_SUCCESS;
        Added_ = false;
        if (Accepted(VekDelUdpTunnel(Handle_, Index_))) return VEK_SUCCESS;
        VekMaskedDebugPrint(kFailureMask, " VekAddUdpTunnel: Failed to configure UDP tunnel");
        return HwConfigurationFailure();
    }

  private:
    VEK_ADAPTER_HANDLE Handle_;
    UINT8 Index_ = 0;
    bool Added_ = false;
};

// Descriptor types, queue 0 current, adapter prepared. The loopback and the link are checked by the callers.
BOOLEAN StartRound(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings, UINT32 Slot) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const TOSK_OFFLOAD_PREPARATION *row = _ToskGetOffloadPreparation(Slot);
    if (row != nullptr) _ToskSetOffloadDescriptorTypes(Node, *row);
    VekSetCurrentTxQueue(handle, 0);
    VekSetCurrentRxQueue(handle, 0);
    return _ToskStartAdapterForTest(Node, Params, LinkSettings, TRUE);
}

// Loopback and link of a prepared round: 0, or the code that ends the test.
VEK_STATUS LoopbackAndLink(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                           UINT32 *StopFlag, UINT32 LoopbackMask) {
    const VEK_STATUS loopback = _ToskSetPreferredLoopbackMode(Node, LinkSettings);
    if (loopback != VEK_SUCCESS) {
        VekMaskedDebugPrint(LoopbackMask, " _ToskGenericTestIov: Could not setup loopback mode code 0x%08x - %s\n",
                            loopback, VekGetStatusCodeDescription(loopback));
        return loopback;
    }
    Node->CurrentTestStatus = TOSK_TEST_STATUS_LINK;
    if (_ToskPollForValidLinkState(Node, StopFlag, 0, Params->IgnoreLinkStatus) != TRUE) {
        VekMaskedDebugPrint(kFailureMask, "Failed to get link\n");
        return VEK_ADAPTER_HAS_NO_LINK;
    }
    VekReadAdapterMacAddress(Node->AdapterHandle, Node->PermanentNetAddress);
    return VEK_SUCCESS;
}

// ---- Offload tests ----------------------------------------------------------------------------------------------------

// The builder leaves the inner checksums of an offload set to the hardware (the IPv4 header checksum zero, the TCP
// and UDP fields seeded with the pseudo-header sum) but computes an SCTP CRC whole. The CRC is left to the hardware
// as well: its field in the inner frame is cleared, so that a frame sent without the offload arrives with a wrong
// CRC and one sent with it shows the CRC the hardware inserted.
void LeaveInnerSctpCrcToTheHardware(TOSK_ADAPTER_NODE *Node, UINT8 *Frame, UINT16 Length) {
    const UINT32 count = _ToskGetNumberOfProtocolHeadersAdded(Node->PacketInfo);
    _ToskReorderPacketInHostByteOrder(Node, count, Frame);
    const UINT32 inner = _ToskFindInnerFrameOffset(Frame);
    _ToskReorderPacketInNetworkByteOrder(Node, count, Frame);
    if (inner == 0 || inner >= Length) return;
    UINT16 offset = 0;
    _ToskGetSctpChecksum(Node, Frame + inner, &offset, static_cast<UINT16>(Length - inner), TRUE);
}

// The receive flags a frame sent without the offload must raise: those of the inner checksums the builder left wrong.
// A field left for the hardware can hold the right sum by chance (the IPv4 header with checksum zero whose other words
// add up to 0xFFFF, a TCP or UDP field seeded with the pseudo-header sum over a payload that adds up to zero); the
// hardware rightly finds no error there. The SCTP CRC, cleared, is always taken as wrong.
UINT32 RoundZeroFlags(const UINT8 *Frame, UINT32 Length) {
    constexpr UINT32 kAll = TOSK_RX_FLAG_L4_CHECKSUM_ERROR | TOSK_RX_FLAG_IPV4_CHECKSUM_ERROR;
    auto be16 = [Frame](UINT32 At) { return static_cast<UINT32>(Frame[At]) << 8 | Frame[At + 1]; };
    auto sum = [&be16, Frame](UINT32 At, UINT32 Bytes, UINT32 Start) {
        UINT32 total = Start;
        for (UINT32 i = 0; i + 1 < Bytes; i += 2) total += be16(At + i);
        if ((Bytes & 1) != 0) total += static_cast<UINT32>(Frame[At + Bytes - 1]) << 8;
        while ((total >> 16) != 0) total = (total & 0xFFFF) + (total >> 16);
        return total;
    };
    // The IPv4 header after an Ethernet header with or without one VLAN tag: its offset, or 0.
    auto ipv4_at = [&be16, Length](UINT32 Ethernet) -> UINT32 {
        UINT32 type_at = Ethernet + 12;
        if (type_at + 2 <= Length && be16(type_at) == 0x8100) type_at += 4;
        if (type_at + 2 + 20 > Length || be16(type_at) != 0x0800) return 0;
        return type_at + 2;
    };
    const UINT32 outer = ipv4_at(0);
    if (outer == 0) return kAll;
    const UINT32 after = outer + 4u * (Frame[outer] & 0x0F);
    UINT32 inner = 0;
    if (Frame[outer + 9] == 47) inner = after + 8;  // GRE with its key
    else if (Frame[outer + 9] == 17) inner = after + 16;  // UDP and VXLAN
    const UINT32 ip = inner != 0 ? ipv4_at(inner) : 0;
    if (ip == 0) return kAll;
    const UINT32 header = 4u * (Frame[ip] & 0x0F);
    const UINT32 total = be16(ip + 2);
    if (header < 20 || total < header || ip + total > Length) return kAll;
    UINT32 flags = 0;
    if (sum(ip, header, 0) != 0xFFFF) flags |= TOSK_RX_FLAG_IPV4_CHECKSUM_ERROR;
    const UINT32 protocol = Frame[ip + 9];
    const UINT32 l4 = ip + header, l4_length = total - header;
    const UINT32 pseudo = be16(ip + 12) + be16(ip + 14) + be16(ip + 16) + be16(ip + 18) + protocol + l4_length;
    if (protocol == 6 || protocol == 17) {
        const bool no_checksum = protocol == 17 && l4_length >= 8 && be16(l4 + 6) == 0;
        if (!no_checksum && sum(l4, l4_length, pseudo) != 0xFFFF) flags |= TOSK_RX_FLAG_L4_CHECKSUM_ERROR;
    } else {
        flags |= TOSK_RX_FLAG_L4_CHECKSUM_ERROR;
    }
    return flags;
}

// The frames of one round: 0 or the code that ends the round.
VEK_STATUS OffloadFrames(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const TunnelKind &Kind, UINT32 Round,
                         const std::array<ToskFrameBuffer *, kInnerCount> &Frames, const ToskFrameBuffer &Rx,
                         UINT32 *StopFlag) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    for (UINT32 i = 0; i < kOffloadFrames; ++i) {
        const Inner inner = i % 5 == 0 ? kTcp : (i % 3 == 0 ? kUdp : kSctp);
        VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(kOffloadSets[inner]));
        _ToskWriteOffloadPacketType(Params, Kind.Types[inner]);
        UINT8 *frame = Frames[inner]->Data();
        const UINT16 length = _ToskBuildPacketForOffload(Node, Params, nullptr, 0, nullptr, frame);
        if (inner == kSctp && length != 0) LeaveInnerSctpCrcToTheHardware(Node, frame, length);
        // Without the offload the frame leaves with the checksums the builder left for the hardware.
        if (Round == 0) VekSetOffloadMode(handle, VEK_OFFLOAD_NONE);
        const UINT32 wrong = Round == 0 ? RoundZeroFlags(frame, length) : 0;
        if (_ToskSendOffloadFrame(Node, Params, frame, length, TOSK_TX_FLAG_END_OF_FRAME) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFailureMask, "Failed to send packet.\n");
            return _ToskMakeCode(TOSK_STATUS_PACKET_NOT_SENT);
        }
        UINT32 received = 0, flags = 0;
        const VEK_STATUS status =
            _ToskReceiveOffloadFrame(Node, Params, VekGetCurrentRxQueue(handle), Rx, &received, StopFlag, &flags);
        if (status == TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED) {
            VekMaskedDebugPrint(kFailureMask, "%s", Kind.OffloadMissing);
            return status;
        }
        // A frame lost inside the round ends it as one lost at its end would.
        if (status != VEK_SUCCESS) return status;
        const bool l4 = (flags & TOSK_RX_FLAG_L4_CHECKSUM_ERROR) != 0;
        const bool ip = (flags & TOSK_RX_FLAG_IPV4_CHECKSUM_ERROR) != 0;
        if (Round == 0 && (flags & wrong) != wrong) {
            VekMaskedDebugPrint(kFailureMask, "Rx offload failed - no checksum corruption detected.\n");
            return _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
        }
        if (Round == 1 && (l4 || ip)) {
            VekMaskedDebugPrint(kFailureMask, "Tx offload failed - checksum corruption detected.\n");
            return _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
        }
    }
    return VEK_SUCCESS;
}

VEK_STATUS OffloadTest(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                       UINT32 *StopFlag, const TunnelKind &Kind, UINT32 Slot) {
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    ToskFrameBuffer tcp, udp, sctp, rx;
    if (!tcp || !udp || !sctp || !rx) {
        VekMaskedDebugPrint(kFailureMask, "Failed to allocate memory for received packets filters.\n");
        return VEK_NOT_ENOUGH_SPACE;
    }
    const std::array<ToskFrameBuffer *, kInnerCount> frames = {&tcp, &udp, &sctp};
    VEK_STATUS result = VEK_SUCCESS;
    for (UINT32 round = 0; round < 2 && result == VEK_SUCCESS; ++round) {
        StartRound(Node, Params, LinkSettings, Slot);
        TunnelPort port(handle);
        result = LoopbackAndLink(Node, Params, LinkSettings, StopFlag, kFailureMask);
        if (result == VEK_SUCCESS) {
            Node->CurrentTestStatus = TOSK_TEST_STATUS_RUNNING;
            if (Kind.Vxlan) result = port.Register();
        }
        if (result == VEK_SUCCESS) result = OffloadFrames(Node, Params, Kind, round, frames, rx, StopFlag);
        // The round's end, on every path after the adapter was prepared.
        Node->CurrentTestStatus = TOSK_TEST_STATUS_IDLE;
        VekReleaseReceiveResourcesPerQueue(handle, 0);
        VekDisableRxQueue(handle, 0);
        VekSetOffloadMode(handle, VEK_OFFLOAD_NONE);
        Keep(result, port.Remove());
    }
    VekStopAdapter(handle);
    if (Kind.OffloadExit != nullptr) VekMaskedDebugPrint(kProgressMask, Kind.OffloadExit, result);
    Node->CurrentTestStatus = TOSK_TEST_STATUS_IDLE;
    return result;
}

// ---- Filtering tests ----------------------------------------------------------------------------------------------------

struct FilterFrame {
    ToskFrameBuffer *Buffer;
    UINT16 Length;
};

// Waits for frame i on its queue: 0, or the code that ends the test.
VEK_STATUS ReceiveSteered(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const TunnelKind &Kind, UINT32 Queue,
                          const ToskFrameBuffer &Rx, UINT32 *StopFlag) {
    UINT32 received = 0, flags = 0;
    const VEK_STATUS status = _ToskReceiveOffloadFrame(Node, Params, Queue, Rx, &received, StopFlag, &flags);
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(kProgressMask, "Packet received in queue %d\n", Queue);
        return VEK_SUCCESS;
    }
    if (status != TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED) return status;
    VekMaskedDebugPrint(kFailureMask, "%s", Kind.FilteringMissing);
    const VEK_STATUS again = _ToskReceiveOffloadFrame(Node, Params, 0, Rx, &received, StopFlag, &flags);
    if (again == VEK_SUCCESS) {
        VekMaskedDebugPrint(kFailureMask, "Received in default queue instead.\n");
        return _ToskMakeCode(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
    }
    return again;
}

VEK_STATUS FilteringFrames(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const TunnelKind &Kind,
                           const std::array<FilterFrame, kInnerCount + 1> &Frames, const ToskFrameBuffer &Rx,
                           UINT32 *StopFlag) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT32 tx_queue = VekGetCurrentTxQueue(handle);
    for (UINT32 i = 0; i < kFilteringFrames; ++i) {
        UINT32 choice = kInnerCount;  // the plain frame
        if (i % 7 == 0) choice = kTcp;
        else if (i % 5 == 0) choice = kUdp;
        else if (i % 3 == 0) choice = kSctp;
        const UINT32 queue = choice == kInnerCount ? 0 : kTunnelQueue;
        Params->RxQueueNumber = queue;
        VekSetCurrentRxQueue(handle, queue);
        // Each frame goes out with its own length.
        UINT32 flags = TOSK_TX_FLAG_END_OF_FRAME;
        const FilterFrame &frame = Frames[choice];
        if (_ToskSendOnePacket(Node, Params, tx_queue, frame.Buffer->Data(), frame.Length, &flags) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFailureMask, "Failed to send packet.\n");
            return _ToskMakeCode(TOSK_STATUS_PACKET_NOT_SENT);
        }
        const VEK_STATUS status = ReceiveSteered(Node, Params, Kind, queue, Rx, StopFlag);
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}

VEK_STATUS FilteringTest(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                         UINT32 *StopFlag, const TunnelKind &Kind, UINT32 Slot) {
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_STATUS result = VEK_SUCCESS;
    {
        ToskFrameBuffer tcp, udp, sctp, plain, rx;
        const bool allocated = tcp && udp && sctp && plain && rx;
        if (!allocated) {
            VekMaskedDebugPrint(kFailureMask, "Failed to allocate memory for received packets filters.\n");
            result = VEK_NOT_ENOUGH_SPACE;
        } else {
            result = ToskConfigureFiltersForTunneledPackets(Node, kTunnelQueue, Params);
        }
        if (!allocated) {
            // Nothing was set up.
        } else if (result != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFailureMask, "Failed to configure filters.\n");
        } else {
            std::array<FilterFrame, kInnerCount + 1> frames = {
                FilterFrame{&tcp, 0}, FilterFrame{&udp, 0}, FilterFrame{&sctp, 0}, FilterFrame{&plain, 0}};
            for (UINT32 k = 0; k <= kInnerCount; ++k) {
                _ToskWriteOffloadPacketType(Params, k < kInnerCount ? Kind.Types[k] : kPlainType);
                frames[k].Length = ToskBuildPacket(Node, Params, nullptr, 0, nullptr, frames[k].Buffer->Data());
            }
            TunnelPort port(handle);
            result = StartRound(Node, Params, LinkSettings, Slot);
            if (result != VEK_SUCCESS) VekMaskedDebugPrint(kFailureMask, "Failed to start adapter for test.\n");
            if (result == VEK_SUCCESS) result = LoopbackAndLink(Node, Params, LinkSettings, StopFlag, kProgressMask);
            if (result == VEK_SUCCESS) {
                result = ToskConfigureFiltersForTunneledPackets(Node, kTunnelQueue, Params);
                if (result != VEK_SUCCESS) VekMaskedDebugPrint(kFailureMask, "Failed to configure filters.\n");
            }
            if (result == VEK_SUCCESS && Kind.Vxlan) result = port.Register();
            if (result == VEK_SUCCESS) {
                VekMaskedDebugPrint(kProgressMask, "%s", Kind.FilteringStart);
                Node->CurrentTestStatus = TOSK_TEST_STATUS_RUNNING;
                result = FilteringFrames(Node, Params, Kind, frames, rx, StopFlag);
            }
            // Whatever ended the test, the filters, the tunnel port, the queues and the running adapter go.
            // A family without a clean-up of its filters (an empty slot: Not Implemented) passes.
            const VEK_STATUS cleaned = ToskCleanUpFiltersForTunneledPackets(Node, kTunnelQueue, Params);
            if (cleaned != _ToskMakeCode(VEK_NOT_IMPLEMENTED)) Keep(result, cleaned);
            Keep(result, port.Remove());
            for (UINT32 queue = 0; queue <= kTunnelQueue; ++queue) {
                VekReleaseReceiveResourcesPerQueue(handle, queue);
                VekDisableRxQueue(handle, queue);
            }
            VekSetOffloadMode(handle, VEK_OFFLOAD_NONE);
            VekStopAdapter(handle);
        }
        VekMaskedDebugPrint(kProgressMask, Kind.FilteringExit, result);
    }
    Node->CurrentTestStatus = TOSK_TEST_STATUS_IDLE;
    return result;
}

}  // namespace

VEK_STATUS _ToskGenericTestVxlanOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                        VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    return OffloadTest(Node, Params, LinkSettings, StopFlag, kVxlan, 93);
}

VEK_STATUS _ToskGenericTestNvgreOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                        VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    return OffloadTest(Node, Params, LinkSettings, StopFlag, kNvgre, 91);
}

VEK_STATUS _ToskGenericTestVxlanFiltering(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                          VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    return FilteringTest(Node, Params, LinkSettings, StopFlag, kVxlan, 92);
}

VEK_STATUS _ToskGenericTestNvgreFiltering(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                          VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    return FilteringTest(Node, Params, LinkSettings, StopFlag, kNvgre, 90);
}
