// The flow-steering tests: flow-director filters (slot 89), 5-tuple filters (slot 85, its filters set by back-end
// slot 16) and receive-side scaling (slot 86). The two filter tests share the rule by which the receive resources
// follow the queue the next frame is expected on, and the rule for a frame that does not arrive there.
#include "toskflowtests.h"

#include <cstring>

#include "toskoffloadtests.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekoffload.h"
#include "vektxrx.h"

namespace {

constexpr UINT32 kProgressMask = 0x100000;
constexpr UINT32 kErrorMask = 0x800000;
constexpr UINT32 kFailureMask = 0x900000;
constexpr UINT32 kTupleProtocols = 3;  // DefaultQueue holds one queue per protocol: TCP, UDP, SCTP
constexpr UINT32 kFlowDirectorSlot = 89, kTupleSlot = 85;

VEK_STATUS Missing() { return _ToskMakeCode(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED); }
VEK_STATUS FailedValidation() { return _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION); }
VEK_STATUS HwConfigurationFailure() { return _ToskMakeCode(TOSK_STATUS_HW_CONFIGURATION_FAILURE); }

// A filter list of the library allocator, Count records of Record (at least one, so that an adapter without
// filters still has a list to hand over), freed when it goes out of scope.
template <typename Record>
class FilterList {
  public:
    explicit FilterList(UINT32 Count) {
        const UINT64 bytes = static_cast<UINT64>(Count == 0 ? 1 : Count) * sizeof(Record);
        if (bytes <= 0xFFFFFFFFu) {
            Records_ = static_cast<Record *>(_VekAllocateMemory(static_cast<UINT32>(bytes), __FILE__, __LINE__));
        }
    }
    ~FilterList() { _VekFreeMemory(Records_, __FILE__, __LINE__); }
    FilterList(const FilterList &) = delete;
    FilterList &operator=(const FilterList &) = delete;
    Record *Records() const { return Records_; }
    explicit operator bool() const { return Records_ != nullptr; }

  private:
    Record *Records_ = nullptr;
};

// The prepared form without the descriptor types, which the steering tests set themselves beforehand.
void PrepareAdapter(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                    UINT32 *StopFlag) {
    _ToskStartAdapterForTest(Node, Params, LinkSettings, TRUE);
    _ToskSetPreferredLoopbackMode(Node, LinkSettings);
    _ToskPollForValidLinkState(Node, StopFlag, 0, Params->IgnoreLinkStatus);
    VekReadAdapterMacAddress(Node->AdapterHandle, Node->PermanentNetAddress);
}

void SetDescriptorTypes(TOSK_ADAPTER_NODE *Node, UINT32 Slot) {
    const TOSK_OFFLOAD_PREPARATION *row = _ToskGetOffloadPreparation(Slot);
    if (row != nullptr) _ToskSetOffloadDescriptorTypes(Node, *row);
}

// The queue the next frame is expected on, with the receive resources following it: queue 0 keeps its own, one
// other queue holds the moved ones. A round starts with the expected queue 0 and the resources on queue 1.
class QueueFollower {
  public:
    QueueFollower(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params) : Node_(Node), Params_(Params) {}
    void Follow(UINT32 Next) {
        VEK_ADAPTER_HANDLE handle = Node_->AdapterHandle;
        if (Current_ != 0) Previous_ = Current_;
        Current_ = Next;
        if (Current_ != 0 && Current_ != Previous_) {
            VekMoveAndSetupRxResourcesToQueue(handle, Current_, Previous_);
            VekDisableRxQueue(handle, Previous_);
        }
        Params_->RxQueueNumber = Current_;
        VekSetCurrentRxQueue(handle, Current_);
    }
    UINT32 Current() const { return Current_; }
    // The end of a round: no offload, the queue holding the moved resources released and turned off.
    void EndRound() const {
        VEK_ADAPTER_HANDLE handle = Node_->AdapterHandle;
        VekSetOffloadMode(handle, VEK_OFFLOAD_NONE);
        const UINT32 last = Current_ != 0 ? Current_ : Previous_;
        VekReleaseReceiveResourcesPerQueue(handle, last);
        VekDisableRxQueue(handle, last);
    }

  private:
    TOSK_ADAPTER_NODE *Node_;
    TOSK_TXRX_PARAMETERS *Params_;
    UINT32 Current_ = 0;
    UINT32 Previous_ = 1;
};

// The lines a filter test logs around a frame that did not arrive where it was expected; with Missed, the test
// also counts the frames that did not arrive.
struct MissingLines {
    const CHAR *Missing;
    UINT32 MissingMask;
    const CHAR *DefaultQueue;
    UINT32 *Missed;
};

// Waits for the frame on the queue the follower expects it on. A frame that is not there is looked for once more
// on queue 0: found there it was not steered (0xC5DB7014), otherwise the second wait's result stands.
VEK_STATUS ReceiveSteered(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const QueueFollower &Follower,
                          const ToskFrameBuffer &Rx, UINT32 *StopFlag, const MissingLines &Lines, UINT32 Frame) {
    UINT32 length = 0, flags = 0;
    const UINT32 queue = Follower.Current();
    const VEK_STATUS status = _ToskReceiveOffloadFrame(Node, Params, queue, Rx, &length, StopFlag, &flags);
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(kProgressMask, "Packet received in queue %d\n", queue);
        return VEK_SUCCESS;
    }
    if (status != TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED) return status;
    VekMaskedDebugPrint(Lines.MissingMask, "%s", Lines.Missing);
    if (Lines.Missed != nullptr) {
        ++*Lines.Missed;
        VekMaskedDebugPrint(kProgressMask, "Missed count %d, Packet count %d \n", *Lines.Missed, Frame);
    }
    const VEK_STATUS again = _ToskReceiveOffloadFrame(Node, Params, 0, Rx, &length, StopFlag, &flags);
    if (again == VEK_SUCCESS) {
        VekMaskedDebugPrint(Lines.MissingMask, "%s", Lines.DefaultQueue);
        return Missing();
    }
    return again;
}

}  // namespace

// ---- Flow-director test ------------------------------------------------------------------------------------------

VEK_STATUS _ToskConfigureFDFiltersForTest(TOSK_ADAPTER_NODE *Node, VEK_FLOWDIRECTOR_INFO *Info) {
    if (Node == nullptr || Info == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT32 count = VekGetFilterCount(handle, VEK_HW_FILTER_TYPE_FLOW_DIRECTION);
    UINT32 queues = VekGetRxQueueCount(handle);
    if (queues == 0) queues = 1;
    Info->PacketType.ProtocolMask = 7;
    if (Info->FilterInfo != nullptr) {
        for (UINT32 i = 0; i < count; ++i) {
            VEK_FLOWDIRECTOR_FILTER_INFO &filter = Info->FilterInfo[i];
            std::memset(static_cast<void *>(&filter), 0, sizeof(filter));
            VEK_ATR_INPUT &flow = filter.FlowId;
            flow.VlanId = static_cast<UINT16>((i + 1) % 4095);
            flow.SourceIp[3] = i + 1;
            flow.DestIp[3] = i + 257;
            flow.SourcePort = static_cast<UINT16>(i + 257);
            flow.DestPort = static_cast<UINT16>(i + 1);
            flow.FlexBytes = 0x0800;
            flow.FlowType = static_cast<UINT8>(i & 1);
            filter.RxQueue = static_cast<UINT8>((i + 1) % queues);
            filter.QueueEnable = TRUE;
            filter.FilterMode = 0;
        }
    }
    Info->DeleteAll = TRUE;
    Info->DropQueue = 0;
    return VekSetFDParams(handle, Info, TRUE);
}

namespace {

// One round of the flow-director test: signature filters in round 0, perfect matching in round 1.
VEK_STATUS FlowDirectorRound(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                             UINT32 *StopFlag, VEK_FLOWDIRECTOR_INFO &Record, UINT32 Count, UINT32 Round,
                             const ToskFrameBuffer &Tx, const ToskFrameBuffer &Rx) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    SetDescriptorTypes(Node, kFlowDirectorSlot);
    VekSetCurrentTxQueue(handle, 0);
    VekSetCurrentRxQueue(handle, 0);
    VekGetFDParams(handle, &Record);
    if (Round == 1) {
        Record.PerfectMatch = TRUE;
        VekSetFDParams(handle, &Record, FALSE);
    }
    PrepareAdapter(Node, Params, LinkSettings, StopFlag);
    VekSetCurrentRxQueue(handle, 0);
    VekSetCurrentRxQueue(handle, 1);
    VekMaskedDebugPrint(kProgressMask, "Starting Flow Director Filter Support in HW test\n");

    QueueFollower follower(Node, Params);
    UINT32 missed = 0;
    const MissingLines lines = {"No packet received in Flow Director offload test.\n", kProgressMask,
                                "Received in default queue instead \n", &missed};
    VEK_STATUS result = VEK_SUCCESS;
    for (UINT32 k = 0; k < 2 * Count && result == VEK_SUCCESS; ++k) {
        const UINT32 mode = k & 1;
        if (mode == 1 && Record.PerfectMatch != TRUE) continue;
        Record.PacketType.MatchFilter = static_cast<VEK_PACKETS_MATCH>(mode);
        VekSetFDParams(handle, &Record, FALSE);
        _ToskSetFDPacket(Node, Params, k / 2);
        follower.Follow(mode == 0 ? Record.FilterInfo[k / 2].RxQueue : Record.DropQueue);
        const UINT16 length = ToskBuildProtocolPacket(Node, Params, nullptr, 0, Tx.Data());
        if (_ToskSendOffloadFrame(Node, Params, Tx.Data(), length, TOSK_TX_FLAG_END_OF_FRAME) != VEK_SUCCESS) {
            result = VEK_NOT_ENOUGH_SPACE;
            break;
        }
        result = ReceiveSteered(Node, Params, follower, Rx, StopFlag, lines, k);
    }
    follower.EndRound();
    return result;
}

}  // namespace

VEK_STATUS _ToskGenericTestFlowDirectorOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                               VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT32 count = VekGetFilterCount(handle, VEK_HW_FILTER_TYPE_FLOW_DIRECTION);
    // Without a filter there is no frame to steer: a test that could test nothing is refused, not passed.
    if (count == 0) {
        VekMaskedDebugPrint(kProgressMask, "Flow Director offload test: the adapter has no filter to test.\n");
        return _ToskMakeCode(TOSK_STATUS_TEST_NOT_SUPPORTED);
    }
    VEK_FLOWDIRECTOR_INFO record;
    std::memset(static_cast<void *>(&record), 0, sizeof(record));
    FilterList<VEK_FLOWDIRECTOR_FILTER_INFO> filters(count);
    if (!filters) {
        VekMaskedDebugPrint(kProgressMask, "Exiting Flow Director Offload test with status %d.\n", VEK_NOT_ENOUGH_SPACE);
        VekSetCurrentTxQueue(handle, 0);
        VekSetCurrentRxQueue(handle, 0);
        return VEK_NOT_ENOUGH_SPACE;
    }
    record.FilterInfo = filters.Records();
    VEK_STATUS result = VEK_SUCCESS;
    {
        ToskFrameBuffer tx, rx;
        if (!tx || !rx) {
            result = VEK_NOT_ENOUGH_SPACE;
        } else {
            result = _ToskConfigureFDFiltersForTest(Node, &record);
            for (UINT32 round = 0; round < 2 && result == VEK_SUCCESS; ++round) {
                result = FlowDirectorRound(Node, Params, LinkSettings, StopFlag, record, count, round, tx, rx);
            }
        }
        VekStopAdapter(handle);
        VekMaskedDebugPrint(kProgressMask, "Exiting Flow Director Offload test with status %d.\n", result);
        VekSetCurrentTxQueue(handle, 0);
        VekSetCurrentRxQueue(handle, 0);
    }
    return result;
}

// ---- 5-tuple test ------------------------------------------------------------------------------------------------

namespace {

// The queue a 5-tuple frame is expected on; FALSE when the protocol names no default queue.
bool ExpectedTupleQueue(const VEK_5TUPLE_INFO &Record, UINT32 Frame, UINT32 *Queue) {
    const UINT32 index = Frame / 2;
    const bool match = (Frame & 1) == 0;
    const VEK_5TUPLE_FILTER_INFO &filter =
        match ? Record.FilterInfo[index] : Record.DoNotMatchFilter[index % VEK_DO_NOT_MATCH_FILTER_COUNT];
    // A filter that masks all four fields, and a frame no filter takes, go to their protocol's default queue.
    const bool by_default = !match || filter.Mask == 0x0F;
    if (!by_default) {
        *Queue = filter.RxQueue;
        return true;
    }
    if (filter.ProtocolType >= kTupleProtocols) {
        VekMaskedDebugPrint(kFailureMask, "5 Tuple filter of packet %d has protocol type %d, which has no default queue\n",
                            Frame, filter.ProtocolType);
        return false;
    }
    *Queue = Record.DefaultQueue[filter.ProtocolType];
    return true;
}

VEK_STATUS TupleFrames(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 *StopFlag,
                       VEK_5TUPLE_INFO &Record, UINT32 Count, QueueFollower &Follower, const ToskFrameBuffer &Tx,
                       const ToskFrameBuffer &Rx) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const MissingLines lines = {"No packet received in 5 Tuple offload test.\n", kFailureMask,
                                "Received in default queue instead \n", nullptr};
    for (UINT32 k = 0; k < 2 * Count; ++k) {
        Record.PacketType.MatchFilter = static_cast<VEK_PACKETS_MATCH>(k & 1);
        VekSetTupleParams(handle, &Record, FALSE);
        _ToskSetTuplePacket(Node, Params, k / 2);
        UINT32 queue = 0;
        if (!ExpectedTupleQueue(Record, k, &queue)) return HwConfigurationFailure();
        Follower.Follow(queue);
        const UINT16 length = ToskBuildProtocolPacket(Node, Params, nullptr, 0, Tx.Data());
        if (_ToskSendOffloadFrame(Node, Params, Tx.Data(), length, TOSK_TX_FLAG_END_OF_FRAME) != VEK_SUCCESS) {
            return _ToskMakeCode(TOSK_STATUS_TRANSMIT_FAILURE);
        }
        // Every frame counts: one lost inside the run fails it as one lost at its end would.
        const VEK_STATUS status = ReceiveSteered(Node, Params, Follower, Rx, StopFlag, lines, k);
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}

}  // namespace

VEK_STATUS _ToskGenericTestTupleOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                        VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT32 count = VekGetFilterCount(handle, VEK_HW_FILTER_TYPE_TUPLE);
    // Without a filter there is no frame to steer: a test that could test nothing is refused, not passed.
    if (count == 0) {
        VekMaskedDebugPrint(kProgressMask, "5 Tuple offload test: the adapter has no filter to test.\n");
        return _ToskMakeCode(TOSK_STATUS_TEST_NOT_SUPPORTED);
    }
    Params->AcceptBroadcastPackets = TRUE;
    VEK_5TUPLE_INFO record;
    std::memset(static_cast<void *>(&record), 0, sizeof(record));
    QueueFollower follower(Node, Params);
    bool prepared = false;
    VEK_STATUS result = VEK_SUCCESS;
    {
        FilterList<VEK_5TUPLE_FILTER_INFO> filters(count);
        if (!filters) {
            result = VEK_NOT_ENOUGH_SPACE;
        } else {
            record.FilterInfo = filters.Records();
            const TOSK_CONFIGURE_TUPLE_FILTERS_FOR_TEST configure =
                Node->FunctionTable.ToskFuncConfigureTupleFiltersForTest;
            result = configure != nullptr ? configure(Node, &record) : VEK_NOT_IMPLEMENTED;
        }
        if (result == VEK_SUCCESS) {
            SetDescriptorTypes(Node, kTupleSlot);
            PrepareAdapter(Node, Params, LinkSettings, StopFlag);
            prepared = true;
            VekSetCurrentTxQueue(handle, 0);
            ToskFrameBuffer tx, rx;
            if (!tx || !rx) {
                result = VEK_NOT_ENOUGH_SPACE;
            } else {
                VekSetCurrentRxQueue(handle, 0);
                VekSetCurrentRxQueue(handle, 1);
                VekMaskedDebugPrint(kProgressMask, "Starting 5 Tuple Filter Support in HW test\n");
                VekGet5TupleParams(handle, &record);
                result = TupleFrames(Node, Params, StopFlag, record, count, follower, tx, rx);
            }
        }
        Params->EnableOffloads = 0;
        if (prepared) {
            follower.EndRound();
        } else {
            VekSetOffloadMode(handle, VEK_OFFLOAD_NONE);
            VekReleaseReceiveResourcesPerQueue(handle, 0);
            VekDisableRxQueue(handle, 0);
        }
    }
    VekSetCurrentTxQueue(handle, 0);
    VekSetCurrentRxQueue(handle, 0);
    VekStopAdapter(handle);
    VekMaskedDebugPrint(kProgressMask, "Exiting 5 tuple Offload test with status %d.\n", result);
    return result;
}

// ---- RSS test ------------------------------------------------------------------------------------------------------

namespace {

constexpr const CHAR *kRssName = "_ToskGenericTestRssOffload";

// Looks for a frame that did not arrive on its queue on each of the RSS queues once.
void FindMisroutedFrame(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 Queues,
                        const TOSK_RSS_TEST_ENTRY &Row, const ToskFrameBuffer &Rx, UINT32 *StopFlag) {
    for (UINT32 queue = 0; queue < Queues; ++queue) {
        UINT32 length = 0, flags = 0;
        if (_ToskReceiveOffloadFrame(Node, Params, queue, Rx, &length, StopFlag, &flags) != VEK_SUCCESS) continue;
        VekMaskedDebugPrint(kFailureMask, "%s: Packet erroneously received in queue %d in RSS test\n", kRssName, queue);
        VekMaskedDebugPrint(kFailureMask, "%s: RSS hash by the HW %x and in SW %x\n", kRssName,
                            Node->AdapterHandle->RssInfo.CurrentRssHash, Row.ExpectedHash);
        return;
    }
}

// Sends the flow of table row Row and checks its queue, RSS type and hash.
VEK_STATUS RssFrame(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 Frame, UINT32 Queues, UINT32 Mask,
                    const ToskFrameBuffer &Tx, const ToskFrameBuffer &Rx, UINT32 *StopFlag) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT32 index = Frame % TOSK_RSS_TEST_ROWS;
    const TOSK_RSS_TEST_ENTRY &row = Global_VekRssTestTable[index];
    const UINT32 software = ((row.ExpectedHash & 0xFF) & Mask) % Queues;
    const UINT32 hardware = _VekGetQueueFromRDTable(handle, row.ExpectedHash);
    if (software != hardware) {
        VekMaskedDebugPrint(kErrorMask,
                            "%s: RDTABLE did not get configured right, SW calcualated Rx Queue %d, In Hw %d\n",
                            kRssName, software, hardware);
        return HwConfigurationFailure();
    }
    const UINT16 length = _ToskBuildCustomTcpIpPacket(Node, Params, Global_VekRssTestTable, index, nullptr, Tx.Data());
    const VEK_STATUS sent = _ToskSendOnePacket(Node, Params, VekGetCurrentTxQueue(handle), Tx.Data(), length, nullptr);
    if (sent != VEK_SUCCESS) {
        VekMaskedDebugPrint(kProgressMask, "%s: Can't send packet no.: %d\n", kRssName, Frame);
        return sent;
    }
    UINT32 received = 0, flags = 0;
    const VEK_STATUS status = _ToskReceiveOffloadFrame(Node, Params, software, Rx, &received, StopFlag, &flags);
    if (status == TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED) {
        VekMaskedDebugPrint(kFailureMask, "%s: No packet received in RSS offload test.\n", kRssName);
        FindMisroutedFrame(Node, Params, Queues, row, Rx, StopFlag);
        return FailedValidation();
    }
    if (ToskRxRssTypeOf(flags) != row.RssType) {
        VekMaskedDebugPrint(kProgressMask, "%s: Hardware has the wrong RSSTYPE in RSS test\n", kRssName);
        return FailedValidation();
    }
    const UINT32 hash = handle->RssInfo.CurrentRssHash;
    if (hash != row.ExpectedHash) {
        VekMaskedDebugPrint(kFailureMask,
                            "%s: Hardware didnot calculate the right HASH for the Packet in RSS test\n", kRssName);
        VekMaskedDebugPrint(kFailureMask, " Packet entry %d Hardware Hash %x Expected Hash %x\n", index, hash,
                            row.ExpectedHash);
        return FailedValidation();
    }
    return VEK_SUCCESS;
}

// The frames of the test, once the adapter is prepared.
VEK_STATUS RssFrames(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 Queues, UINT32 Entries,
                     UINT32 *StopFlag) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    ToskFrameBuffer tx, rx;
    if (!tx || !rx) {
        VekMaskedDebugPrint(kProgressMask, "%s: Can't allocate memory for Tx or/and Rx buffer\n", kRssName);
        return VEK_NOT_ENOUGH_SPACE;
    }
    VekMaskedDebugPrint(kProgressMask, "%s: Starting RSS test\n", kRssName);
    for (UINT32 queue = 0; queue < Queues; ++queue) {
        if (VekSetCurrentRxQueue(handle, queue) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kProgressMask, "%s: Can't set current Rx Queue no: %d\n", kRssName, queue);
            return VEK_NOT_ENOUGH_SPACE;
        }
    }
    Node->CurrentTestStatus = TOSK_TEST_STATUS_FRAMES;
    const UINT32 mask = Entries <= 128 ? 0x7F : 0x1FF;
    for (UINT32 i = 0; i < Entries; ++i) {
        const VEK_STATUS status = RssFrame(Node, Params, i, Queues, mask, tx, rx, StopFlag);
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}

}  // namespace

VEK_STATUS _ToskGenericTestRssOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                      VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    UINT32 queues = 0, entries = 0;
    if (_VekGetRssHwSpecs(handle, &queues, &entries) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kProgressMask, "%s: Can't get parameters needed for RSS test\n", kRssName);
        return VEK_INVALID_PARAMETER;
    }
    // Without a queue no frame has a queue to be expected on.
    if (queues == 0) {
        VekMaskedDebugPrint(kProgressMask, "%s: The adapter reports no RSS queue\n", kRssName);
        return VEK_INVALID_PARAMETER;
    }
    if (VekSetTxDescriptorType(handle, static_cast<VEK_DESCRIPTOR_TYPE>(1)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kProgressMask, "%s: Can't set Tx descriptor type\n", kRssName);
    }
    if (VekSetRxDescriptorType(handle, static_cast<VEK_DESCRIPTOR_TYPE>(1)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kProgressMask, "%s: Can't set Rx descriptor type\n", kRssName);
    }
    VEK_STATUS result = _ToskStartAdapterForTest(Node, Params, LinkSettings, TRUE);
    if (result != VEK_SUCCESS) {
        VekMaskedDebugPrint(kProgressMask, "%s: Can't start adapter for test\n", kRssName);
    } else {
        result = _ToskSetPreferredLoopbackMode(Node, LinkSettings);
        if (result != VEK_SUCCESS) VekMaskedDebugPrint(kProgressMask, "%s: Can't set loopback mode\n", kRssName);
    }
    if (result == VEK_SUCCESS) {
        _ToskPollForValidLinkState(Node, StopFlag, 0, Params->IgnoreLinkStatus);
        VekReadAdapterMacAddress(handle, Node->PermanentNetAddress);
        result = RssFrames(Node, Params, queues, entries, StopFlag);
    }
    // Whatever ended the test, the queues it used, the offload and the running adapter go.
    for (UINT32 queue = 1; queue < queues; ++queue) {
        VekDisableRxQueue(handle, queue);
        VekReleaseReceiveResourcesPerQueue(handle, queue);
    }
    VekSetOffloadMode(handle, VEK_OFFLOAD_NONE);
    VekStopAdapter(handle);
    return result;
}
