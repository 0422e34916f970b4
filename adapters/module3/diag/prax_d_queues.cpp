// Diagnostics back end of the 10 Gb family: the receive-queue and classification tests. Loopback frames must land
// on the queue the classifier picks: by traffic class and pool address (first generation), by pool address and
// RSS hash (later generations), by VLAN priority under the traffic-class arbiter, and NFS read responses must be
// flagged in their receive descriptor while plain frames are not.
#include <cstring>

#include "module3.h"
#include "prax_d.h"
#include "toskbuffer.h"
#include "toskengine.h"
#include "toskfeaturetests.h"
#include "toskflowtests.h"
#include "toskoffloadtests.h"
#include "toskpacket.h"
#include "tosktxrx.h"
#include "toskvirttests.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekndi.h"
#include "vekoffload.h"

namespace {

// Bit masks for VekMaskedDebugPrint: one for the running commentary of a test, the other for lines
// that explain why it failed.
constexpr UINT32 kProgressMask = 0x100000, kFailureMask = 0x900000;
// Size of every transmit and receive buffer here, and the capacity handed to each receive call, so
// the two must change together.
constexpr UINT32 kFrameBytes = 16384;
constexpr UINT64 kVlanFrame = 0xFFFFFFFFFF190001ull, kPlainFrame = 0xFFFFFFFFFF030001ull;
constexpr UINT64 kNfsFrame = 0xFFFFFFFFFF280001ull;
// kPools is also the distance between two traffic classes of one pool in the first test's queue
// numbers; the queue loops there step by a literal 8, which has to follow it.
constexpr UINT32 kPools = 8, kFramesPerClass = 100, kArbiterPasses = 500;
constexpr UINT32 kVmdqFrames = 256, kRssRows = 2;
constexpr UINT32 kNfsFramesPerPass = 20000;
constexpr VEK_REGISTER kRxFilterControl = 0x5008;
// The first value is the mask of bits replaced in the filter control, the second is the setting
// written inside that mask: 0x200 is set and 0x100 is left clear.
constexpr UINT32 kNfsFilterBits = 0x300, kNfsReadResponses = 0x200;
constexpr UINT32 kNfsDescriptorBit = 0x800;

// Statuses from the core carry the form _ToskMakeCode gives them, so a raw TOSK_STATUS constant
// has to pass through here before it is returned or compared.
VEK_STATUS Code(VEK_STATUS Status) { return _ToskMakeCode(Status); }
VEK_STATUS Failed() { return Code(TOSK_STATUS_PACKET_FAILED_VALIDATION); }

// Waits for a frame of the test on Queue; a missing one is a frame that failed validation, with the test's line.
VEK_STATUS ExpectOn(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 Queue, UINT8 *Buffer,
                    UINT32 *StopFlag, const CHAR *Failure) {
    // Clearing the buffer keeps the frame of an earlier call from being taken for this one, and
    // the length starts again at full capacity because the poll receives it by address.
    std::memset(Buffer, 0, kFrameBytes);
    UINT32 length = kFrameBytes;
    const VEK_STATUS status = _ToskPollForAndReceivePacket(Node, Params, Queue, Buffer, &length, StopFlag, nullptr);
    // Only the "not received" code is turned into a validation failure with the test's own
    // message. Any other status, success included, goes back to the caller unchanged, so a real
    // driver error keeps its identity.
    if (status == Code(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED)) {
        VekMaskedDebugPrint(kFailureMask, "%s", Failure);
        return Failed();
    }
    return status;
}

// A VLAN Ethernet II frame to Destination with priority Priority in its tag.
UINT16 BuildVlanFrame(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const UINT8 *Destination,
                      UINT32 Priority, UINT8 *Frame) {
    // The node keeps the protocol headers between calls; without this the VLAN header would be
    // added behind those of the previous frame.
    ToskClearProtocolInfo(Node);
    TOSK_PROTOCOL_HEADER *header = ToskAddProtocol(Node, TOSK_HEADER_VLAN_ETH_II);
    if (header != nullptr && header->HeaderType == TOSK_HEADER_VLAN_ETH_II) {
        // The shift by 13 places the priority in the top three bits of the tag, so priority 5
        // contributes 0xA000. That field is what the arbiter tests rely on to select a traffic
        // class.
        header->VlanEthII.Tci = static_cast<UINT16>((header->VlanEthII.Tci & ~0x6000u) | (Priority << 13));
        std::memcpy(header->VlanEthII.Destination, Destination, 6);
    }
    return ToskBuildProtocolPacket(Node, Params, nullptr, 0, Frame);
}

// Start-up of a classification test after its classifier is set: loopback, link, address, units on.
void Prepare(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
             UINT32 *StopFlag) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // Loopback is chosen before the wait for link, since the link state that counts is the one in
    // that mode. The wait's result is not used: a dead link shows up later as a frame that never
    // arrives.
    _ToskSetPreferredLoopbackMode(Node, LinkSettings);
    _ToskPollForValidLinkState(Node, StopFlag, 0, Params->IgnoreLinkStatus);
    // Refreshes PermanentNetAddress in the node. The tests build their destination addresses from
    // it, so no frame may be built before Prepare has run.
    _VekPraxReadAdapterMacAddress(handle, Node->PermanentNetAddress);
    // The units go on last, once loopback, link and address are settled.
    VekSetTransmitUnit(handle, TRUE);
    VekSetReceiveUnit(handle, TRUE);
}

// Undoes the start-up in a fixed order: both units are switched off before the adapter is stopped.
// Callers use it on every path that has started the adapter, including the one where no buffer
// could be allocated.
void Finish(VEK_ADAPTER_HANDLE Handle) {
    VekSetTransmitUnit(Handle, FALSE);
    VekSetReceiveUnit(Handle, FALSE);
    VekStopAdapter(Handle);
}

}  // namespace

// ---- Traffic-class queues ------------------------------------------------------------------------------------------

UINT32 _Toskm402ArbiterTxQueue(UINT32 TrafficClass) {
    // First transmit queue of a class when 128 queues are shared unevenly: classes 0 and 1 own 32
    // each (0, 32), classes 2 and 3 own 16 each (64, 80), classes 4 to 7 own 8 each (96, 104, 112,
    // 120). The added constants make each range begin where the one before ends; class 3 gives 16
    // * 3 + 32 = 80.
    if (TrafficClass < 2) return 32 * TrafficClass;
    if (TrafficClass < 4) return 16 * TrafficClass + 32;
    return 8 * TrafficClass + 64;
}

// Sends 100 tagged frames for each pair of pool address and traffic class and expects each on
// queue pool + 8 * class. The first frame that goes missing ends all three loops. Arbiter and
// address classification are set up before the adapter starts and are taken down again even if the
// arbiter could not be enabled.
VEK_STATUS _ToskPraxTestMultipleRxQueues(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                         VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    if (Node == nullptr || Node->AdapterHandle == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    if (Params->DontResetAdapter != TRUE) VekResetAdapter(handle);
    Params->PacketFormat = kVlanFrame;
    Params->TxQueueNumber = TOSK_ALL_QUEUES;
    // Filled in by the arbiter call below; the loop over traffic classes runs exactly this many
    // times.
    UINT32 classes = 0;
    VEK_STATUS result = VekSetHwDceArbiterConfiguration(handle, TRUE, &classes);
    _ToskGenericSetMacAddressPacketClassification(Node, nullptr, kPools, TRUE);
    if (result == VEK_SUCCESS) {
        VekMaskedDebugPrint(kProgressMask, "Running Multiple RX queue test\n");
        VekStartAdapter(handle);
        Prepare(Node, Params, LinkSettings, StopFlag);
        ToskFrameBuffer tx(kFrameBytes), rx(kFrameBytes);
        if (!tx || !rx) {
            result = VEK_NOT_ENOUGH_SPACE;
        } else {
            for (UINT32 p = 0; p < kPools && result == VEK_SUCCESS; ++p) {
                UINT8 destination[6] = {};
                // Derives the address of pool p from the permanent address; the classifier above
                // was given the same number of pools, so each derived address has a pool to match.
                _VekComputeMacAddress(Node->PermanentNetAddress, p, destination);
                for (UINT32 t = 0; t < classes && result == VEK_SUCCESS; ++t) {
                    for (UINT32 n = 0; n < kFramesPerClass && result == VEK_SUCCESS; ++n) {
                        const UINT16 length = BuildVlanFrame(Node, Params, destination, t, tx.Data());
                        _ToskSetTxRxQueue(Node, Params, TRUE);
                        UINT32 flags = TOSK_TX_FLAG_END_OF_PACKET;
                        // The send status is not looked at. The verdict comes from ExpectOn, which
                        // reports a frame that never left as one that was not received.
                        _ToskSendOnePacket(Node, Params, VekGetCurrentTxQueue(handle), tx.Data(), length, &flags);
                        // The pool selects the position within a group of eight and the class
                        // selects the group: pool 3 with class 2 is expected on queue 3 + 16 = 19.
                        const UINT32 queue = p + 8 * t;
                        VekSetCurrentRxQueue(handle, queue);
                        result = ExpectOn(Node, Params, queue, rx.Data(), StopFlag,
                                          "Packet was not received on expected queue in DCE arbiter test.\n");
                    }
                }
                // The pool is finished, so the receive resources of its eight queues (p, p + 8, up
                // to p + 56) are given back. This also happens when one of its frames failed.
                for (UINT32 q = p; q < 64; q += 8) _VekPraxFreeReceiveResourcesPerQueue(handle, q);
                // Selects the next pool's queues before its first frame is sent. The last pool is
                // left out because p + 1 would be 8, which is not a ninth pool but pool 0 in class
                // 1.
                if (p < kPools - 1) {
                    for (UINT32 q = p + 1; q < 64; q += 8) VekSetCurrentRxQueue(handle, q);
                }
            }
        }
        Finish(handle);
    }
    // Runs whether or not enabling succeeded, so the next test starts without the arbiter. The
    // class count it may write is no longer needed.
    VekSetHwDceArbiterConfiguration(handle, FALSE, &classes);
    _ToskGenericSetMacAddressPacketClassification(Node, nullptr, kPools, FALSE);
    return result;
}

// Checks both directions of the arbiter with a single address: a frame of priority i is sent from
// the first transmit queue of class i and must come back on receive queue 16 * i. The pass repeats
// 500 times or until a frame is missing. Unlike the pool test above, the adapter is already
// started when the arbiter is configured.
VEK_STATUS _Toskm402TestDceArbiters(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                    VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    if (Node == nullptr || Node->AdapterHandle == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    _ToskStartAdapterForTest(Node, Params, LinkSettings, TRUE);
    Params->ConfirmEveryTransmit = TRUE;
    Params->PacketFormat = kVlanFrame;
    UINT32 classes = 0;
    VEK_STATUS result = VekSetHwDceArbiterConfiguration(handle, TRUE, &classes);
    if (result == VEK_SUCCESS) {
        VekMaskedDebugPrint(kProgressMask, "Running DCE Arbiter test\n");
        Prepare(Node, Params, LinkSettings, StopFlag);
        ToskFrameBuffer tx(kFrameBytes), rx(kFrameBytes);
        if (!tx || !rx) {
            result = VEK_NOT_ENOUGH_SPACE;
        } else {
            for (UINT32 pass = 0; pass < kArbiterPasses && result == VEK_SUCCESS; ++pass) {
                // The limit of 8 holds whatever class count is reported, because the tag has only
                // three priority bits and the queue formulas cover classes 0 to 7.
                for (UINT32 i = 0; i < classes && i < 8 && result == VEK_SUCCESS; ++i) {
                    const UINT16 length = BuildVlanFrame(Node, Params, Node->PermanentNetAddress, i, tx.Data());
                    UINT32 flags = TOSK_TX_FLAG_END_OF_PACKET;
                    const VEK_STATUS sent =
                        _ToskSendOnePacket(Node, Params, _Toskm402ArbiterTxQueue(i), tx.Data(), length, &flags);
                    // A failed transmit is only logged; the receive check that follows still
                    // decides the result.
                    if (sent != VEK_SUCCESS) VekMaskedDebugPrint(kFailureMask, "Unable to transmit error 0x%d.\n", sent);
                    // Receive queues are shared evenly, sixteen to a class, while transmit queues
                    // are not: class 3 is sent from queue 80 and expected on queue 48.
                    result = ExpectOn(Node, Params, 16 * i, rx.Data(), StopFlag,
                                      "Packet was not received on expected queue in DCE arbiter test.\n");
                }
            }
        }
        Finish(handle);
    }
    VekSetHwDceArbiterConfiguration(handle, FALSE, &classes);
    return result;
}

// ---- VMDq pools with RSS -------------------------------------------------------------------------------------------

UINT32 _Toskm402VmdqExpectedQueue(UINT32 Address, UINT32 Pools, UINT32 QueuesPerPool, BOOLEAN PoolsSpread,
                                  UINT32 RssQueue) {
    // Addresses beyond the number of pools wrap round. With 64 pools of 2 queues, address 70 falls
    // in pool 6; spread pools with RSS queue 1 give 6 * 2 + 1 = 13, and pools that are not spread
    // give 6 + 1 = 7.
    const UINT32 pool = Address % Pools;
    return (PoolsSpread == TRUE ? pool * QueuesPerPool : pool) + RssQueue;
}

// Sends frames whose destination selects a pool and whose TCP/IP fields select an RSS queue inside
// it, then expects each on the queue computed by _Toskm402VmdqExpectedQueue. RSS settings and
// offload mode are borrowed from the handle, so each return after they were changed has to put
// them back.
VEK_STATUS _Toskm402TestMultipleRxQueues(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                         VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    if (Node == nullptr || Node->AdapterHandle == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // The RSS arrangement and the offloads as the test found them, put back at its end: left on, RSS within the
    // pools would steer the next test's frames (and the handle's RSS record would still name two queues a pool).
    const VEK_RSS_INFO found_rss = handle->RssInfo;
    const VEK_OFFLOAD_CAPABILITIES found_offloads = VekGetOffloadMode(handle);
    VEK_RSS_INFO rss{};
    rss.VmdqEnabled = TRUE;
    rss.NoOfRssQueuesPerPool = 2;
    rss.CurrentRssHash = 0;
    // The two-queues-per-pool arrangement is recorded before the reset and before the pools are
    // queried, so both happen with it in place.
    VekSetRssParams(handle, &rss);
    Params->EnableOffloads = VEK_OFFLOAD_RSS;
    if (Params->DontResetAdapter != TRUE) VekResetAdapter(handle);
    const UINT32 addresses = VekGetNumberOfRarEntries(handle);
    UINT32 pools = 0, per_pool = 0;
    BOOLEAN spread = FALSE;
    const VEK_STATUS queried = VekGetNoOfVmdqPoolsSupported(handle, &pools, &per_pool, &spread);
    // Without addresses or pools no frame can be steered: nothing is sent.
    if (addresses == 0 || queried != VEK_SUCCESS || pools == 0) {
        VekMaskedDebugPrint(kFailureMask, "VMDq test: %d receive addresses, %d pools\n", static_cast<int>(addresses),
                            static_cast<int>(pools));
        // Only the RSS record needs restoring here: classification, offload mode and the adapter's
        // start all come later. The cast is needed because the setter takes a pointer to
        // non-const.
        VekSetRssParams(handle, const_cast<VEK_RSS_INFO *>(&found_rss));
        return Code(TOSK_STATUS_TXRX_INIT_FAILED);
    }
    // Visits the second queue of each pool that an address can reach. With 2 queues a pool and 16
    // addresses, i = 15 gives queue 31 and i = 16 wraps back to queue 1.
    for (UINT32 i = 0; i < pools; ++i) VekSetCurrentRxQueue(handle, (i % addresses % pools) * per_pool + 1);
    _ToskGenericSetMacAddressPacketClassification(Node, nullptr, addresses, TRUE);
    Params->PacketFormat = kPlainFrame;
    VekMaskedDebugPrint(kProgressMask, "Running Multiple RX queue support test using VMDq and RSS\n");
    VekStartAdapter(handle);
    VekSetOffloadMode(handle, VEK_OFFLOAD_RSS);
    Prepare(Node, Params, LinkSettings, StopFlag);
    VEK_STATUS result = VEK_SUCCESS;
    {
        // The inner block ends the life of both buffers before the adapter is stopped below.
        ToskFrameBuffer tx(kFrameBytes), rx(kFrameBytes);
        if (!tx || !rx) {
            result = VEK_NOT_ENOUGH_SPACE;
        } else {
            for (UINT32 n = 0; n < kVmdqFrames && result == VEK_SUCCESS; ++n) {
                // Goes round the addresses again when there are fewer than 256: with 128 of them,
                // each is used twice, and each use sends one frame per RSS row.
                const UINT32 a = n % addresses;
                UINT8 destination[6] = {};
                _VekComputeMacAddress(Node->PermanentNetAddress, a, destination);
                for (UINT32 k = 0; k < kRssRows && result == VEK_SUCCESS; ++k) {
                    // The row supplies the TCP/IP fields, and the same row's ExpectedHash is used
                    // below to find the queue. Both must come from row k, or the expectation would
                    // belong to a different frame.
                    const UINT16 length =
                        _ToskBuildCustomTcpIpPacket(Node, Params, Global_VekRssTestTable, k, destination, tx.Data());
                    UINT32 flags = TOSK_TX_FLAG_END_OF_PACKET;
                    _ToskSendOnePacket(Node, Params, 0, tx.Data(), length, &flags);
                    const UINT32 queue = _Toskm402VmdqExpectedQueue(
                        a, pools, per_pool, spread, _VekGetQueueFromRDTable(handle, Global_VekRssTestTable[k].ExpectedHash));
                    result = ExpectOn(Node, Params, queue, rx.Data(), StopFlag,
                                      "Packet was not received or bad packet on expected queue in VMDq test.\n");
                    // Extra diagnosis after a failure: the queue just below is polled to tell a
                    // misrouted frame from a lost one. Queue 0 is excluded because the unsigned
                    // queue - 1 would wrap. The result stays a failure either way.
                    if (result != VEK_SUCCESS && queue > 0) {
                        UINT32 length_below = kFrameBytes;
                        if (_ToskPollForAndReceivePacket(Node, Params, queue - 1, rx.Data(), &length_below, StopFlag,
                                                         nullptr) == VEK_SUCCESS) {
                            VekMaskedDebugPrint(kFailureMask, "Packet erroneously received in queue %d in MRQ test\n",
                                                static_cast<int>(queue - 1));
                        }
                    }
                }
            }
            if (result == VEK_SUCCESS) {
                VekMaskedDebugPrint(kProgressMask,
                                    "Mutiple receive queue test passed. - All queues tested using VMDq and RSS\n");
            }
        }
    }
    Finish(handle);
    _ToskGenericSetMacAddressPacketClassification(Node, nullptr, 0, FALSE);
    // Restored after the adapter is stopped, so no frame is steered by a half-restored
    // arrangement.
    VekSetOffloadMode(handle, found_offloads);
    VekSetRssParams(handle, const_cast<VEK_RSS_INFO *>(&found_rss));
    return result;
}

// ---- NFS frame identification --------------------------------------------------------------------------------------

VEK_STATUS _ToskPraxTestNfsPacketIdentification(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                                VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    if (Node == nullptr || Node->AdapterHandle == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    if (Params->DontResetAdapter != TRUE) VekResetAdapter(handle);
    // The type is remembered here and changed before the adapter starts, because the check further
    // down reads the packet-type bit from a particular descriptor layout.
    const VEK_DESCRIPTOR_TYPE descriptors = VekGetRxDescriptorType(handle);
    VekSetRxDescriptorType(handle, static_cast<VEK_DESCRIPTOR_TYPE>(1));
    // Taken once, so that the wait, the receive and the ownership check all refer to the same
    // queue.
    const UINT32 queue = VekGetCurrentRxQueue(handle);
    VekStartAdapter(handle);
    _ToskSetPreferredLoopbackMode(Node, LinkSettings);
    _ToskPollForValidLinkState(Node, StopFlag, 0, Params->IgnoreLinkStatus);
    _VekPraxReadAdapterMacAddress(handle, Node->PermanentNetAddress);
    UINT32 filter = 0;
    // If the register cannot be read it is neither changed nor restored, since writing back a
    // guess would wipe its other bits. Otherwise only the two filter bits change: 0x502 becomes
    // 0x602.
    const bool filter_read = VekReadMacRegister32(handle, kRxFilterControl, &filter) == VEK_SUCCESS;
    if (filter_read) VekWriteMacRegister32(handle, kRxFilterControl, (filter & ~kNfsFilterBits) | kNfsReadResponses);
    VekSetTransmitUnit(handle, TRUE);
    VekSetReceiveUnit(handle, TRUE);
    VEK_STATUS result = VEK_SUCCESS;
    {
        ToskFrameBuffer tx(kFrameBytes), rx(kFrameBytes);
        if (!tx || !rx) {
            result = VEK_NOT_ENOUGH_SPACE;
        } else {
            VekMaskedDebugPrint(kProgressMask, "Starting NFS packet type identification test.\n");
            // The order gives the pass number its meaning: in pass 0 the descriptor bit must be
            // set, in pass 1 it must be clear. Testing both sides catches hardware that flags
            // everything or nothing.
            const UINT64 formats[2] = {kNfsFrame, kPlainFrame};
            for (UINT32 pass = 0; pass < 2 && result == VEK_SUCCESS; ++pass) {
                Params->PacketFormat = formats[pass];
                for (UINT32 n = 0; n < kNfsFramesPerPass && result == VEK_SUCCESS; ++n) {
                    // A stop request leaves the frame loop without an error; if the flag stays
                    // set, the second pass ends the same way and the test returns success.
                    if (StopFlag != nullptr && *StopFlag != 0) break;
                    const UINT16 length = _ToskBuildPacket(Node, Params, Node->PermanentNetAddress, 0, nullptr, tx.Data());
                    UINT32 flags = TOSK_TX_FLAG_END_OF_PACKET;
                    _ToskSendOnePacket(Node, Params, VekGetCurrentTxQueue(handle), tx.Data(), length, &flags);
                    // At most as many receives as the 200 ms wait reported resources: never an endless wait.
                    const UINT32 pending = _ToskPollForPendingRxResource(Node, queue, TOSK_RECEIVE_WAIT_MS);
                    bool mine = false;
                    // Declared outside the loop because the flag is read after it; it then
                    // describes the last frame taken, which is the test's own only if mine is
                    // true.
                    UINT32 descriptor[4] = {};
                    // Frames that are not the test's are skipped until its own turns up or the
                    // reported resources run out. With nothing pending the loop does not run and
                    // the frame counts as missing.
                    for (UINT32 i = 0; i < pending && !mine; ++i) {
                        UINT32 received = kFrameBytes, rx_flags = 0;
                        std::memset(descriptor, 0, sizeof descriptor);
                        if (VekReceiveDataAndDescriptorOnQueue(handle, queue, rx.Data(), &received, &rx_flags,
                                                               descriptor) != VEK_SUCCESS) {
                            break;
                        }
                        mine = _ToskIsPacketMyPacketOnQueue(Node, rx.Data(), Params, queue) != 0;
                    }
                    // The packet-type field of the advanced write-back's first word.
                    const bool flagged = (descriptor[0] & kNfsDescriptorBit) != 0;
                    // Must be asked first: without a frame of our own, the descriptor is zero or
                    // belongs to someone else, and its bit says nothing about classification.
                    if (!mine) {
                        VekMaskedDebugPrint(kFailureMask, "No packet received in NFS test.\n");
                        result = Failed();
                    } else if (pass == 0 && !flagged) {
                        VekMaskedDebugPrint(kFailureMask, "NFS packet did not set NFS packet type bit correctly.\n");
                        result = Failed();
                    } else if (pass == 1 && flagged) {
                        VekMaskedDebugPrint(kFailureMask, "Non-NFS packet set NFS packet type bit incorrectly.\n");
                        result = Failed();
                    }
                }
            }
        }
    }
    // The filter control and the descriptor type as found, on every path.
    if (filter_read) VekWriteMacRegister32(handle, kRxFilterControl, filter);
    VekSetRxDescriptorType(handle, descriptors);
    Finish(handle);
    return result;
}
