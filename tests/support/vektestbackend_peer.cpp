// The peer back end of the test module: its IEEE counters and the generic peer, bit-error-rate and time-sync tests.
#include "vektestbackend_peer.h"

#include "toskpeer.h"
#include "vektestmodule.h"

namespace vektest {
namespace {

// The family fills what it counts and leaves the rest as the caller cleared it.
VEK_STATUS GetIeeeStats(TOSK_ADAPTER_NODE *Node, TOSK_IEEE_STATS *Stats) {
    if (Node == nullptr || Node->AdapterHandle == nullptr || Stats == nullptr) return VEK_INVALID_PARAMETER;
    const TestModule::PeerPort &port = PortOf(Node->AdapterHandle);
    Stats->GoodPacketsReceived = port.GoodPackets;
    Stats->CrcErrors = port.CrcErrors;
    Stats->MissedPackets = port.MissedPackets;
    Stats->RxErrors = port.RxErrors;
    Stats->TotalPacketsReceived = port.TotalPackets;
    return VEK_SUCCESS;
}

}  // namespace

void FillPeerBackEnd(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return;
    TOSK_FUNCTION_TABLE &table = Node->FunctionTable;
    table.ToskFuncGetIeeeStats = GetIeeeStats;
    table.ToskFuncTestPerformBerTransmit = _ToskGenericPerformBerTransmit;
    table.ToskFuncTestPerformBerReceive = _ToskGenericPerformBerReceive;
    table.ToskFuncTestSender = _ToskGenericTestSender;
    table.ToskFuncTestResponder = _ToskGenericTestResponder;
    table.ToskFuncTestTimesyncMasterMode = _ToskGenericTestTimesyncMasterMode;
    table.ToskFuncTestTimesyncSlaveMode = _ToskGenericTestTimesyncSlaveMode;
    table.ToskFuncTestTimeSyncOffload = _ToskGenericTestTimeSyncSupportinHw;
}

}  // namespace vektest
