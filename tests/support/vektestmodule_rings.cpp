// The test module's per-function state: each opened function its own receive queues, a transmit ring per queue
// that VekLoadPackets fills and VekTransmitPackets sends, blast templates, and a wire that takes what a function
// sends to a named peer or, with a plug, back to the sender.
#include <algorithm>
#include <cstring>

#include "vekcodes.h"
#include "vektestmodule.h"

namespace vektest {
namespace {

constexpr UINT32 kFillRing = 0xFFFFFFFFu;

UINT32 KeyOf(VEK_ADAPTER_HANDLE Handle) {
    const VEK_DEVICE_LOCATION &location = Handle->DeviceLocation;
    return FunctionKey(_VekLocationBus(location), _VekLocationDevice(location), _VekLocationFunction(location));
}

// Counts a call of Slot and keeps its arguments; true when the slot is to fail.
bool Enter(VEK_ADAPTER_HANDLE Handle, UINT32 Slot, std::vector<UINT64> Arguments) {
    TestModule &m = ModuleOf(Handle);
    ++m.Calls[Slot];
    m.LastArgs[Slot] = std::move(Arguments);
    return m.FailSlot == Slot;
}
UINT64 Number(const void *Pointer) { return reinterpret_cast<UINTN>(Pointer); }

VEK_STATUS FreeReceiveResources(VEK_ADAPTER_HANDLE Handle) {
    if (Enter(Handle, 50, {})) return ModuleOf(Handle).FailStatus;
    for (auto &queue : FunctionOf(Handle).Rx) queue.clear();
    return VEK_SUCCESS;
}

VEK_STATUS TransmitPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize, UINT32 PacketSize,
                           UINT32 *Count) {
    TestModule &m = ModuleOf(Handle);
    const int call = m.RingTransmits++;
    if (Enter(Handle, 191, {Queue, Number(Data), BufferSize, PacketSize, Number(Count)})) return m.FailStatus;
    if (m.FailRingTransmitFrom >= 0 && call >= m.FailRingTransmitFrom) return VEK_HARDWARE_FAILURE;
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    TestModule::Function &function = FunctionOf(Handle);
    if (Queue >= function.Rings.size() || function.Rings[Queue].empty()) {
        *Count = 0;
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    const std::vector<std::vector<UINT8>> &ring = function.Rings[Queue];
    const UINT32 sent = std::min<UINT32>(*Count, static_cast<UINT32>(ring.size()));
    for (UINT32 i = 0; i < sent; ++i) CarryFrame(Handle, Queue, ring[i], 1);
    function.RingSent += sent;
    *Count = sent;
    return VEK_SUCCESS;
}

VEK_STATUS LoadBlastPacket(VEK_ADAPTER_HANDLE Handle, UINT8 *Frame, UINT32 Length) {
    if (Enter(Handle, 190, {Number(Frame), Length})) return ModuleOf(Handle).FailStatus;
    if (Frame == nullptr) return VEK_INVALID_PARAMETER;
    FunctionOf(Handle).BlastTemplates.emplace_back(Frame, Frame + Length);
    return VEK_SUCCESS;
}

VEK_STATUS BlastTransmitPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Sent) {
    if (Enter(Handle, 192, {Queue, Number(Sent)})) return ModuleOf(Handle).FailStatus;
    if (Sent == nullptr) return VEK_INVALID_PARAMETER;
    TestModule::Function &function = FunctionOf(Handle);
    for (const std::vector<UINT8> &frame : function.BlastTemplates) CarryFrame(Handle, Queue, frame, 1);
    *Sent = static_cast<UINT32>(function.BlastTemplates.size());
    function.BlastSent += *Sent;
    return VEK_SUCCESS;
}

}  // namespace

TestModule::Function &FunctionOf(VEK_ADAPTER_HANDLE Handle) { return ModuleOf(Handle).Functions[KeyOf(Handle)]; }

void OpenFunction(VEK_ADAPTER_STRUCTURE *Adapter) {
    TestModule &m = ModuleOf(Adapter);
    TestModule::Function &function = FunctionOf(Adapter);
    function.Handle = Adapter;
    function.Rx.assign(std::max<UINT32>(m.RxQueues, 1), {});
    function.Rings.assign(std::max<UINT32>(m.TxQueues, 1), {});
    function.BlastTemplates.clear();
}

void CloseFunction(VEK_ADAPTER_HANDLE Handle) { FunctionOf(Handle).Handle = nullptr; }

std::vector<std::deque<TestModule::LoopbackFrame>> &FirstOpenRx(TestModule &Module) {
    for (auto &[key, function] : Module.Functions) {
        if (function.Handle != nullptr) return function.Rx;
    }
    return Module.Functions[0].Rx;
}

void LoadRing(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, const void *Data, UINT32 BufferSize, UINT32 PacketSize,
              UINT32 *Count) {
    TestModule &m = ModuleOf(Handle);
    TestModule::Function &function = FunctionOf(Handle);
    if (Count == nullptr || Data == nullptr || PacketSize == 0 || Queue >= function.Rings.size()) return;
    const UINT32 packets = BufferSize / PacketSize;
    const UINT32 asked = *Count == kFillRing ? m.TxResourceAllocation : *Count;
    const UINT32 loaded = packets == 0 ? 0 : std::min(asked, m.TxResourceAllocation);
    std::vector<std::vector<UINT8>> &ring = function.Rings[Queue];
    ring.clear();
    const auto *bytes = static_cast<const UINT8 *>(Data);
    for (UINT32 i = 0; i < loaded; ++i) {
        const UINT8 *packet = bytes + static_cast<size_t>(i % packets) * PacketSize;
        ring.emplace_back(packet, packet + PacketSize);
    }
    *Count = loaded;
}

bool WireTarget(VEK_ADAPTER_HANDLE Handle, VEK_ADAPTER_HANDLE *Target) {
    TestModule &m = ModuleOf(Handle);
    const TestModule::Function &function = FunctionOf(Handle);
    if (function.Plug) {
        *Target = Handle;
        return true;
    }
    if (!function.Wired) return false;
    const auto peer = m.Functions.find(function.Peer);
    *Target = peer != m.Functions.end() ? peer->second.Handle : nullptr;
    return true;
}

void FillRingSlots(VEK_NDI_FUNCTION_TABLE *Table) {
    Table->VekFuncFreeReceiveResources = FreeReceiveResources;
    Table->VekFuncTransmitPackets = TransmitPackets;
    Table->VekFuncLoadBlastPacket = LoadBlastPacket;
    Table->VekFuncBlastTransmitPackets = BlastTransmitPackets;
}

}  // namespace vektest
