// The public entry points of the tests between two adapters: sender and responder, the bit-error-rate runs with
// their speed rules, the network tests that look for a responder at each speed, the dual-adapter and peer tests,
// the time-sync loop, and the thin forwarders to the IEEE statistics, command packets and spanning-tree wait.
#include <cstring>

#include "toskpacket.h"
#include "toskpeer.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekoffload.h"
#include "vekos.h"

namespace {

constexpr UINT32 kEntryMask = 0x10000;
constexpr UINT32 kProgressMask = 0x100000;
constexpr UINT32 kFailureMask = 0x800000;
constexpr UINT32 kStrictDefaultPackets = 20000;
constexpr UINT32 kStrictPacketFormat = 0xFF020001;
// Counts the first try too, so a strict run sends at most six times: one try and five repeats.
constexpr UINT32 kStrictAttempts = 6;
constexpr UINT32 kStrictLastWaitMs = 3000;
constexpr UINT32 kPreconfiguredRuns = 3;
constexpr UINT32 kPreconfiguredPackets = 5000;
// ToskMultispeedStrictNetworkTest treats this reading as an empty capability set, not as sixteen
// supported speeds.
constexpr UINT32 kNoCapabilities = 0xFFFF;
// Clears bits 4, 6 and 15 and keeps the rest, so a capability reported in one of those three bits
// never gets a run of its own.
constexpr UINT32 kMultispeedMask = 0xFFFF7FAF;
constexpr UINT64 kBerPacketFormat = 0xFFFFFFFFFF010001ull;
constexpr UINT32 kBerPacketSize = 1024;

const CHAR *TextOf(VEK_STATUS Status) { return VekGetStatusCodeDescription(Status); }

// The flag is optional here. Callers clear it before their own checks, so a stop request left from
// an earlier run cannot end the new one, and one raised before the call is lost.
void ClearStop(UINT32 *StopFlag) {
    if (StopFlag != nullptr) *StopFlag = 0;
}

// Marks the test as running around a slot call.
template <typename F>
VEK_STATUS Running(TOSK_ADAPTER_NODE *Node, F &&Call) {
    // Node is used unchecked, so callers must have rejected null first. The status goes back to 0
    // whatever code the call returns, and that code is passed on unchanged.
    Node->CurrentTestStatus = 1;
    const VEK_STATUS result = Call();
    Node->CurrentTestStatus = 0;
    return result;
}

// The adapter's link settings as read, with the record's size set.
VEK_LINK_SETTINGS CurrentLinkSettings(TOSK_ADAPTER_NODE *Node) {
    VEK_LINK_SETTINGS settings{};
    settings.Size = sizeof(settings);
    VekGetLinkSettings(Node->AdapterHandle, &settings);
    // Set again because the read was given the whole record to fill, and callers hand this record
    // on to link and test calls that take it by pointer.
    settings.Size = sizeof(settings);
    return settings;
}

// Changes only the record in memory; nothing reaches the adapter until the record is passed to a
// later call. A caller that wants to keep a field passes its present value back in, as the runs do
// with ForcedSpeedDuplex.
void Advertise(VEK_LINK_SETTINGS &Settings, BOOLEAN AutoNeg, UINT32 Advertised, UINT32 Forced) {
    Settings.AutoNegEnabled = AutoNeg;
    Settings.AutoNegAdvertisedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(Advertised);
    Settings.ForcedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(Forced);
}

// A heap record for the bit-error-rate wrappers, freed on every way out.
struct BerRecord {
    // The member initializer runs before the constructor body, so the body can already test the
    // pointer. Each user must test it as well, because a failed allocation leaves the object built
    // with a null Params.
    TOSK_TXRX_PARAMETERS *Params = ToskAllocateTxrxParametersStructure(FALSE);
    BerRecord() {
        if (Params == nullptr) return;
        Params->GenerateRandomPacketData = TRUE;
        Params->PacketSize = kBerPacketSize;
        Params->PacketFormat = kBerPacketFormat;
    }
    // In a statement such as "return Running(...)" the destructor runs after the call has
    // finished, so the test can use the record for its whole length.
    ~BerRecord() { _VekFreeMemory(Params, __FILE__, __LINE__); }
    // Copying is barred because two owners of one pointer would free the same record twice.
    BerRecord(const BerRecord &) = delete;
    BerRecord &operator=(const BerRecord &) = delete;
};

}  // namespace

// ---- Thin forwarders ---------------------------------------------------------------------------------------------

VEK_STATUS ToskGetIeeeStats(TOSK_ADAPTER_NODE *Node, TOSK_IEEE_STATS *Stats) {
    if (Node == nullptr || Stats == nullptr) return VEK_INVALID_PARAMETER;
    // An empty slot in the function table means that this adapter has no such operation. The
    // wrappers that go through a slot report it with this same code instead of calling through
    // null.
    if (Node->FunctionTable.ToskFuncGetIeeeStats == nullptr) return VEK_NOT_IMPLEMENTED;
    return Node->FunctionTable.ToskFuncGetIeeeStats(Node, Stats);
}

VEK_STATUS ToskSendCommandPacket(TOSK_ADAPTER_NODE *Node, UINT8 *Destination, UINT32 Command, void *Data,
                                 UINT32 DataSize) {
    // Only the node and the destination are checked here; Data and DataSize go on as given.
    if (Node == nullptr || Destination == nullptr) return VEK_INVALID_PARAMETER;
    return _ToskSendCommandPacket(Node, Destination, Command, Data, DataSize);
}

VEK_STATUS ToskTestForSpanningTree(TOSK_ADAPTER_NODE *Node, UINT32 TimeoutMs, BOOLEAN *Found, UINT32 *StopFlag) {
    return _ToskTestForSpanningTree(Node, TimeoutMs, Found, StopFlag);
}

// ---- Sender and responder ----------------------------------------------------------------------------------------

VEK_STATUS ToskTestSender(TOSK_ADAPTER_NODE *Node, UINT32 PacketsToSend, VEK_LINK_SETTINGS *LinkSettings,
                          UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag) {
    ClearStop(StopFlag);
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    const TOSK_TEST_SENDER slot = Node->FunctionTable.ToskFuncTestSender;
    // Tested before the link is touched, so an adapter without a sender keeps its present link.
    if (slot == nullptr) return VEK_NOT_IMPLEMENTED;
    // Null settings leave the link as it is. Otherwise the link is reset with them first, and the
    // same record is then passed to the slot too.
    if (LinkSettings != nullptr) VekResetLink(Node->AdapterHandle, LinkSettings, nullptr);
    return Running(Node, [&] { return slot(Node, PacketsToSend, LinkSettings, DataLength, Data, StopFlag); });
}

VEK_STATUS ToskTestResponder(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag,
                             TOSK_TXRX_PARAMETERS Params) {
    ClearStop(StopFlag);
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    const TOSK_TEST_RESPONDER slot = Node->FunctionTable.ToskFuncTestResponder;
    if (slot == nullptr) return VEK_NOT_IMPLEMENTED;
    // Both queues are selected before the slot runs, since it is called with the adapter already
    // set up for them.
    VekSetCurrentTxQueue(Node->AdapterHandle, Params.TxQueueNumber);
    VekSetCurrentRxQueue(Node->AdapterHandle, Params.RxQueueNumber);
    // Params came by value, so the slot gets the address of this function's own copy. Changes the
    // slot makes to its fields do not reach the caller's structure, and the pointer is valid only
    // until this function returns.
    return Running(Node, [&] { return slot(Node, &Params, LinkSettings, StopFlag); });
}

// ---- Bit-error-rate runs -----------------------------------------------------------------------------------------

VEK_STATUS ToskTestPerformBerTransmit(TOSK_ADAPTER_NODE *Node, UINT32 Speed, UINT64 PacketsToSend, UINT32 *StopFlag) {
    ClearStop(StopFlag);
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    const TOSK_TEST_PERFORM_BER_TRANSMIT slot = Node->FunctionTable.ToskFuncTestPerformBerTransmit;
    if (slot == nullptr) return VEK_NOT_IMPLEMENTED;
    BerRecord record;
    // A failed allocation is reported with the same code as a null node, so the caller cannot tell
    // the two apart from the status.
    if (record.Params == nullptr) return VEK_INVALID_PARAMETER;
    record.Params->PacketsToSend = PacketsToSend;
    // Read ahead of the reset, so the fields that the switch leaves alone carry the values
    // reported before it.
    VEK_LINK_SETTINGS settings = CurrentLinkSettings(Node);
    VekResetAdapter(Node->AdapterHandle);
    // Speeds 1 and 2 are forced with negotiation off, while 4, 8 and 32 are negotiated with only
    // that speed advertised. The pacing shrinks as the speed value grows: Speed 2 gives 500, Speed
    // 8 gives 300 and Speed 32 gives 2.
    switch (Speed) {
        case 1:
        case 2:
            Advertise(settings, FALSE, Speed, Speed);
            record.Params->PacketPacingMicrosecondValue = 500;
            break;
        case 4:
        case 8:
            Advertise(settings, TRUE, Speed, settings.ForcedSpeedDuplex);
            record.Params->PacketPacingMicrosecondValue = 300;
            break;
        case 32:
            Advertise(settings, TRUE, 32, settings.ForcedSpeedDuplex);
            record.Params->PacketPacingMicrosecondValue = 2;
            break;
        default:
            // Any other value, 0 and 16 included, keeps the advertised set as read, clears the
            // forced speed and leaves the pacing as the allocation set it.
            Advertise(settings, TRUE, settings.AutoNegAdvertisedSpeedDuplex, 0);
            break;
    }
    return Running(Node, [&] { return slot(Node, &settings, record.Params, StopFlag); });
}

VEK_STATUS ToskTestPerformBerReceive(TOSK_ADAPTER_NODE *Node, UINT32 Speed, UINT64 PacketsToReceive,
                                     UINT32 *StopFlag) {
    ClearStop(StopFlag);
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    const TOSK_TEST_PERFORM_BER_RECEIVE slot = Node->FunctionTable.ToskFuncTestPerformBerReceive;
    if (slot == nullptr) return VEK_NOT_IMPLEMENTED;
    BerRecord record;
    if (record.Params == nullptr) return VEK_INVALID_PARAMETER;
    record.Params->PacketsToReceive = PacketsToReceive;
    VEK_LINK_SETTINGS settings = CurrentLinkSettings(Node);
    VekResetAdapter(Node->AdapterHandle);
    // Neighbouring values share one setting here: 4 and 8 both give 4, and 16 and 32 both give 32,
    // in the advertised and the forced field alike. Speeds 1 and 2 stay as asked, with negotiation
    // off. No pacing is set, since this side is given a count to receive.
    switch (Speed) {
        case 4:
        case 8: Advertise(settings, TRUE, 4, 4); break;
        case 16:
        case 32: Advertise(settings, TRUE, 32, 32); break;
        case 1:
        case 2: Advertise(settings, FALSE, Speed, Speed); break;
        default: Advertise(settings, TRUE, settings.AutoNegAdvertisedSpeedDuplex, 0); break;
    }
    return Running(Node, [&] { return slot(Node, &settings, record.Params, StopFlag); });
}

VEK_STATUS ToskTestPeformSmartBerTransmit(TOSK_ADAPTER_NODE *Node, UINT32 Speed, UINT32 *StopFlag) {
    ClearStop(StopFlag);
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // No slot is looked up for the smart runs. They call the generic routine directly, so these
    // wrappers never return the not-implemented code themselves.
    BerRecord record;
    if (record.Params == nullptr) return VEK_INVALID_PARAMETER;
    TOSK_TXRX_PARAMETERS *params = record.Params;
    params->AcceptBroadcastPackets = TRUE;
    params->ConfirmEveryTransmit = TRUE;
    params->DisableK1 = TRUE;
    params->TxPacketPacingDisabled = FALSE;
    VEK_LINK_SETTINGS settings = CurrentLinkSettings(Node);
    VekResetAdapter(Node->AdapterHandle);
    // The request is raised to the upper value of its pair: 1 becomes 2 with pacing 500, and 4
    // becomes 8 with pacing 300. Anything else is advertised unchanged with pacing 2. Negotiation
    // stays on in each case, unlike the plain transmit run at 1 and 2.
    UINT32 advertised = Speed;
    params->PacketPacingMicrosecondValue = 2;
    if (Speed == 1 || Speed == 2) {
        advertised = 2;
        params->PacketPacingMicrosecondValue = 500;
    } else if (Speed == 4 || Speed == 8) {
        advertised = 8;
        params->PacketPacingMicrosecondValue = 300;
    }
    Advertise(settings, TRUE, advertised, settings.ForcedSpeedDuplex);
    return Running(Node, [&] { return _ToskGenericPerformSmartBerTransmit(Node, &settings, params, StopFlag); });
}

VEK_STATUS ToskTestPeformSmartBerReceive(TOSK_ADAPTER_NODE *Node, UINT32 Speed, UINT64 Packets, UINT32 *StopFlag,
                                         TOSK_IEEE_STATS *Result) {
    ClearStop(StopFlag);
    // Result is required because the statistics record is handed straight to the generic routine.
    if (Node == nullptr || Result == nullptr) return VEK_INVALID_PARAMETER;
    BerRecord record;
    if (record.Params == nullptr) return VEK_INVALID_PARAMETER;
    TOSK_TXRX_PARAMETERS *params = record.Params;
    params->AcceptBroadcastPackets = TRUE;
    params->DisableK1 = TRUE;
    // One count fills both directions, so the send and receive limits of this run are equal.
    params->PacketsToSend = Packets;
    params->PacketsToReceive = Packets;
    VEK_LINK_SETTINGS settings = CurrentLinkSettings(Node);
    VekResetAdapter(Node->AdapterHandle);
    // Speed is advertised exactly as given, without the pairing that the smart transmit run
    // applies.
    Advertise(settings, TRUE, Speed, settings.ForcedSpeedDuplex);
    return Running(Node,
                   [&] { return _ToskGenericPerformSmartBerReceive(Node, &settings, params, StopFlag, Result); });
}

// ---- Network tests -----------------------------------------------------------------------------------------------

const std::array<TOSK_NETWORK_SPEED, TOSK_NETWORK_SPEED_COUNT> Global_ToskNetworkSpeeds = {{
    {VEK_SPEED_DUPLEX_10_HALF, 2000, FALSE, "Network test linking at 10 mbit half sending %d packets\n"},
    {VEK_SPEED_DUPLEX_10_FULL, 2000, FALSE, "Network test linking at 10 mbit full sending %d packets\n"},
    {VEK_SPEED_DUPLEX_100_HALF, 5000, FALSE, "Network test linking at 100 mbit half sending %d packets\n"},
    {VEK_SPEED_DUPLEX_100_FULL, 5000, FALSE, "Network test linking at 100 mbit full sending %d packets\n"},
    {VEK_SPEED_DUPLEX_1000_FULL, 15000, FALSE, "Network test linking at 1gb full sending %d packets\n"},
    {VEK_SPEED_DUPLEX_2_5GB_FULL, 15000, TRUE, "Network test linking at 2.5 gb full sending %d packets\n"},
    {VEK_SPEED_DUPLEX_5GB_FULL, 15000, TRUE, nullptr},
    {VEK_SPEED_DUPLEX_10GB_FULL, 15000, FALSE, "Network test linking at 10 gb full sending %d packets\n"},
    {VEK_SPEED_DUPLEX_20GB_FULL, 30000, FALSE, "Network test linking at 20 gb full sending %d packets\n"},
    {VEK_SPEED_DUPLEX_40GB_FULL, 60000, FALSE, "Network test linking at 40 gb full sending %d packets\n"},
}};

VEK_STATUS ToskFindResponderOnNetwork(TOSK_ADAPTER_NODE *Node, UINT8 *ResponderAddress,
                                      VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    if (Node == nullptr || ResponderAddress == nullptr) return VEK_INVALID_PARAMETER;
    // A null StopFlag is not refused here, unlike in the strict test, so the search gets its
    // pointer from this holder instead of from the argument.
    tosk_peer::StopFlagOrLocal stop(StopFlag);
    // The start gets no link settings; the caller's LinkSettings go only to the search below.
    _ToskStartAdapterForTest(Node, nullptr, nullptr, TRUE);
    return _ToskFindResponder(Node, ResponderAddress, LinkSettings, stop.Get());
}

VEK_STATUS ToskStrictNetworkTest(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 Packets,
                                 BOOLEAN Retry, UINT32 *StopFlag) {
    // StopFlag is mandatory and is not cleared here, so the search and the transfer see it as the
    // caller left it.
    if (Node == nullptr || StopFlag == nullptr) return VEK_INVALID_PARAMETER;
    _ToskStartAdapterForTest(Node, nullptr, LinkSettings, TRUE);
    // This test reports phases in CurrentTestStatus, search and then found, instead of the plain 1
    // and 0 that Running writes.
    Node->CurrentTestStatus = TOSK_PHASE_SEARCH;
    UINT8 responder[6] = {};
    VEK_STATUS result = _ToskFindResponder(Node, responder, LinkSettings, StopFlag);
    if (result == VEK_SUCCESS) {
        Node->CurrentTestStatus = TOSK_PHASE_FOUND;
        const UINT32 count = Packets != 0 ? Packets : kStrictDefaultPackets;
        // The loop has no condition of its own; the break below is its only way out. The responder
        // address found above is reused for each attempt, so a repeat does not search again.
        for (UINT32 attempt = 1;; ++attempt) {
            result = _ToskGenericTransmitToSenderLockStep(Node, count, LinkSettings, 0, nullptr, kStrictPacketFormat,
                                                          responder, StopFlag);
            // Only a missing expected packet is worth another try, and only when Retry is TRUE.
            // Success or any other failure ends the loop at once, and the sixth result stands
            // whatever it is.
            if (result != TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED || Retry != TRUE || attempt >= kStrictAttempts) break;
            _ToskStartAdapterForTest(Node, nullptr, LinkSettings, TRUE);
            // After attempts 1 to 4 the adapter is restarted and the next try follows directly.
            // After attempt 5, 5 + 1 equals 6, so the last try is held back by 3000 ms.
            if (attempt + 1 == kStrictAttempts) VekDelayMilliseconds(kStrictLastWaitMs);
        }
    }
    // Reached on success, on failure and when no responder was found, so each start above is
    // matched by a stop before returning.
    VekStopAdapter(Node->AdapterHandle);
    return result;
}

VEK_STATUS ToskPreconfiguredNetworkTest(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    VEK_STATUS result = VEK_INVALID_PARAMETER;
    for (UINT32 run = 1; run <= kPreconfiguredRuns; ++run) {
        result = ToskStrictNetworkTest(Node, LinkSettings, kPreconfiguredPackets, TRUE, StopFlag);
        // Only a missing responder leads to another run. This return also covers a null Node: the
        // strict test refuses it, and the function leaves before Node is used below.
        if (result != TOSK_STATUS_RESPONDER_NOT_FOUND) return result;
        VekMaskedDebugPrint(kProgressMask, "Iteration %d result = %x\n", run, result);
        VekResetAdapter(Node->AdapterHandle);
    }
    return result;
}

VEK_STATUS ToskMultispeedStrictNetworkTest(TOSK_ADAPTER_NODE *Node, UINT32 Packets, BOOLEAN Retry, UINT32 *StopFlag) {
    // This value stands when Node or StopFlag is null, and it is then logged at the end like any
    // other failure.
    VEK_STATUS result = VEK_INVALID_PARAMETER;
    if (Node != nullptr && StopFlag != nullptr) {
        VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
        // Taken before any speed is tried, so that the link can be put back at the end.
        VEK_LINK_SETTINGS saved = CurrentLinkSettings(Node);
        VEK_SPEED_DUPLEX capabilities = VEK_SPEED_DUPLEX_NONE;
        VekGetLinkCapabilities(handle, &capabilities);
        VEK_LINK_SETTINGS defaults{};
        defaults.Size = sizeof(defaults);
        result = _ToskGetDefaultLinkSettings(Node, &defaults);
        UINT32 left = static_cast<UINT32>(capabilities);
        if (left == kNoCapabilities) left = 0;
        // If nothing is left after the mask, the loop ends on its first pass with the result of
        // the defaults call, and no speed is run.
        left &= kMultispeedMask;
        while (result == VEK_SUCCESS) {
            const TOSK_NETWORK_SPEED *next = nullptr;
            // The table order sets the test order, because the first row whose bit is still in the
            // set wins. With 10 full and 1000 full left, 10 full runs first, then 1000 full, and
            // the third search finds no row and ends the loop.
            for (const TOSK_NETWORK_SPEED &row : Global_ToskNetworkSpeeds) {
                if ((left & static_cast<UINT32>(row.Speed)) != 0) {
                    next = &row;
                    break;
                }
            }
            if (next == nullptr) break;
            // Removing the speed before its run is what makes the loop finish; otherwise the same
            // row would be picked again.
            left &= ~static_cast<UINT32>(next->Speed);
            defaults.AutoNegAdvertisedSpeedDuplex = next->Speed;
            if (next->ForceSpeed == TRUE) defaults.ForcedSpeedDuplex = next->Speed;
            // A caller's count applies to all speeds alike; 0 selects the row's own, such as 2000
            // at 10 mbit and 60000 at 40 gb.
            const UINT32 count = Packets != 0 ? Packets : next->Packets;
            // The 5 gb row has no message, and its null must not be used as a format string.
            if (next->Message != nullptr) VekMaskedDebugPrint(kProgressMask, next->Message, count);
            result = ToskStrictNetworkTest(Node, &defaults, count, Retry, StopFlag);
        }
        // Runs after a failed speed or a failed defaults call as well, so the link does not stay
        // at the last tested setting.
        VekResetLink(handle, &saved, nullptr);
    }
    if (result == VEK_SUCCESS) return VEK_SUCCESS;
    VekMaskedDebugPrint(kFailureMask, "Multispeed Test failed 0x%x (%s)\n", result, TextOf(result));
    return result;
}

// ---- Dual-adapter and peer tests ---------------------------------------------------------------------------------

VEK_STATUS ToskTestDualAdapterSenderResponder(TOSK_ADAPTER_NODE *Node, TOSK_ADAPTER_NODE *SecondNode,
                                              TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                                              UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag) {
    return _ToskGenericTestDualAdapterSenderResponder(Node, SecondNode, Params, LinkSettings, DataLength, Data,
                                                      StopFlag);
}

void _ToskSetPeerSenderResponderRecipe(TOSK_TXRX_PARAMETERS *Params) {
    // Needed because ToskTestPeerSenderResponder calls this before it has checked its allocation.
    if (Params == nullptr) return;
    Params->PacketFormat = 0xFFFFFFFFFF020001ull;
    Params->PacketVerifyPercentage = 100;
    // Bounds for the random packet size that is switched on below.
    Params->MinRandomPacketSize = 64;
    Params->MaxRandomPacketSize = 1500;
    Params->VerifyReceiveData = TRUE;
    Params->GenerateRandomPacketData = TRUE;
    Params->GenerateRandomPayloadData = TRUE;
    Params->GenerateRandomPacketSize = TRUE;
    Params->GenerateRandomPayloadSize = TRUE;
    Params->ConfirmEveryTransmit = TRUE;
    Params->AcceptBroadcastPackets = TRUE;
    Params->RestrictToExpectedSource = TRUE;
}

VEK_STATUS ToskTestPeerSenderResponder(TOSK_ADAPTER_NODE *Node, VEK_DEVICE_LOCATION *Peer, UINT32 *StopFlag) {
    TOSK_TXRX_PARAMETERS *params = ToskAllocateTxrxParametersStructure(FALSE);
    auto *second =
        static_cast<TOSK_ADAPTER_NODE *>(_VekAllocateMemory(sizeof(TOSK_ADAPTER_NODE), __FILE__, __LINE__));
    _ToskSetPeerSenderResponderRecipe(params);
    VekMaskedDebugPrint(kEntryMask, "Entering %s\n", "ToskTestPeerSenderResponder");
    VekMaskedDebugPrint(kEntryMask, "Test peer sender responder\n");
    VEK_STATUS result = VEK_INVALID_PARAMETER;
    // Arguments and allocations are checked together after both allocations, so each path runs
    // through the two frees at the end.
    if (Node != nullptr && StopFlag != nullptr && Peer != nullptr && params != nullptr && second != nullptr) {
        result = ToskGenerateAdapterNode(Peer, second);
        // Initialization is tried only on a node that was generated successfully; a failure of
        // either step gives the same message but keeps its own status.
        if (result == VEK_SUCCESS) result = ToskInitializeAdapter(0xFF000000u, second);
        if (result != VEK_SUCCESS) {
            VekMaskedDebugPrint(kEntryMask, "Error: adapter initialization failed\n");
        } else {
            // The peer stays open until the test is over.
            result = _ToskGenericTestPeerSenderResponder(Node, second, params, StopFlag);
            ToskReleaseAdapter(second);
        }
    }
    // Must come after the release above, which still works on this node's memory.
    _VekFreeMemory(second, __FILE__, __LINE__);
    _VekFreeMemory(params, __FILE__, __LINE__);
    return result;
}

// ---- The time-sync loop ------------------------------------------------------------------------------------------

VEK_STATUS ToskTestTimesyncLoop(TOSK_ADAPTER_NODE *Node, TOSK_TIMESYNC_TEST_PARAMETERS *Test, UINT32 *StopFlag) {
    ClearStop(StopFlag);
    if (Node == nullptr || Test == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    if (VekIsOffloadCapable(handle, VEK_OFFLOAD_TIMESYNC_FULL) != TRUE) {
        return _ToskMakeCode(TOSK_STATUS_TEST_NOT_SUPPORTED);
    }
    const bool master = Test->Mode == VEK_TIMESYNC_MASTER;
    // Both slots share one function type, so one pointer serves either role. Any mode other than
    // master takes the slave slot.
    const TOSK_TEST_TIMESYNC_MASTER_MODE slot =
        master ? Node->FunctionTable.ToskFuncTestTimesyncMasterMode : Node->FunctionTable.ToskFuncTestTimesyncSlaveMode;
    // Checked before the queues, mode and timer are changed, so an unsupported role leaves the
    // adapter's settings alone.
    if (slot == nullptr) return VEK_NOT_IMPLEMENTED;
    VekSetCurrentTxQueue(handle, Test->TxrxParameters.TxQueueNumber);
    VekSetCurrentRxQueue(handle, Test->TxrxParameters.RxQueueNumber);
    VekSetTimesyncMode(handle, Test->Mode);
    VekSetTimesyncSystemTimerResolution(handle, Test->SystemTimerResolution);
    // The clock is set up only when asked for. If that fails, the test goes on without it, and the
    // cleared field in the caller's own record tells both the slot and the caller so.
    if (Test->EnableSdpClock == TRUE && VekTimesyncSetupTargetTimeClock(handle, Test->SdpClockFrequency, TRUE) != VEK_SUCCESS) {
        Test->EnableSdpClock = FALSE;
    }
    // Comes after the queue, mode, timer and clock calls, so the adapter is started with those
    // choices already made.
    _ToskStartAdapterForTest(Node, &Test->TxrxParameters, nullptr, TRUE);
    return Running(Node, [&] { return slot(Node, Test, StopFlag); });
}
