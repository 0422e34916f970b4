// The steering part of the test module's offload back end: slot 16, which programs the 5-tuple filters of the
// 5-tuple test, and the flow-steering tests in slots 85, 86 and 89.
#include <algorithm>
#include <cstring>

#include "toskflowtests.h"
#include "vekoffload.h"
#include "vektestbackend_offload.h"
#include "vektestmodule.h"
#include "vektxrx.h"

namespace vektest {
namespace {

// Addresses of the documentation ranges: 198.51.100.x to 203.0.113.x.
constexpr UINT32 kSourceBase = 0xC6336400, kDestinationBase = 0xCB007100;
constexpr UINT16 kSourcePortBase = 1024, kDestinationPortBase = 2048;

// Filter i of protocol i mod 3 steers its flow to queue (i + 1) mod the queue count; the module's switches give the
// masks, the default queues and a filter of a protocol without a default queue.
VEK_STATUS ConfigureTupleFilters(TOSK_ADAPTER_NODE *Node, VEK_5TUPLE_INFO *Info) {
    if (Node == nullptr || Info == nullptr || Info->FilterInfo == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const TestModule::SteeringSwitches &s = ModuleOf(handle).Steering;
    const UINT32 count = VekGetFilterCount(handle, VEK_HW_FILTER_TYPE_TUPLE);
    const UINT32 queues = std::max<UINT32>(VekGetRxQueueCount(handle), 1);
    for (UINT32 i = 0; i < count; ++i) {
        VEK_5TUPLE_FILTER_INFO &f = Info->FilterInfo[i];
        std::memset(static_cast<void *>(&f), 0, sizeof(f));
        f.SourceIpaddress = kSourceBase + i + 1;
        f.DestIpaddress = kDestinationBase + i + 1;
        f.SourcePort = static_cast<UINT16>(kSourcePortBase + i);
        f.DestPort = static_cast<UINT16>(kDestinationPortBase + i);
        f.ProtocolType = static_cast<UINT8>(static_cast<int>(i) == s.TupleBadProtocolAt ? 3 : i % 3);
        f.RxQueue = static_cast<UINT8>((i + 1) % queues);
        const auto mask = s.TupleMasks.find(i);
        f.Mask = mask != s.TupleMasks.end() ? mask->second : 0;
        f.Priority = static_cast<UINT8>(i);
        f.QueueEnable = TRUE;
    }
    for (UINT32 p = 0; p < 3; ++p) Info->DefaultQueue[p] = s.TupleDefaultQueues[p] % queues;
    Info->NoOfFilterToInit = static_cast<UINT8>(count);
    Info->DeleteAll = TRUE;
    Info->PacketType.MatchFilter = VEK_PACKETS_MATCH_FILTER;
    Info->PacketType.ProtocolMask = 7;
    return VekSetTupleParams(handle, Info, TRUE);
}

}  // namespace

void FillSteeringBackEnd(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return;
    TOSK_FUNCTION_TABLE &table = Node->FunctionTable;
    table.ToskFuncConfigureTupleFiltersForTest = ConfigureTupleFilters;
    table.ToskFuncTestTupleOffload = _ToskGenericTestTupleOffload;
    table.ToskFuncTestRss = _ToskGenericTestRssOffload;
    table.ToskFuncTestFlowDirectorOffload = _ToskGenericTestFlowDirectorOffload;
}

}  // namespace vektest
