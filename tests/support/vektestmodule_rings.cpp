// The test module's per-function state: each opened function its own receive queues, a transmit ring per queue
// that VekLoadPackets fills and VekTransmitPackets sends, blast templates, and the wire end of its simulated
// function, which takes what it sends to what the machine file or the function's switches put at the far end.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "vekcodes.h"
#include "vektestmodule.h"
#include "wire.h"  // the sim wire end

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
    AttachWire(Adapter);  // the sim wire end
}

void CloseFunction(VEK_ADAPTER_HANDLE Handle) {
    DetachWire(Handle);  // the sim wire end
    FunctionOf(Handle).Handle = nullptr;
}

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

// ---- the sim wire end (sim/blocks/wire.h): every function's frames leave through the wire end of its simulated
// function and arrive through it; Plug and Wired switch that end to a plug or a cable to Peer's function.
namespace {

std::string LocationText(VEK_ADAPTER_HANDLE Handle) {
    const VEK_DEVICE_LOCATION &location = Handle->DeviceLocation;
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", _VekLocationSegment(location), _VekLocationBus(location),
                  _VekLocationDevice(location), _VekLocationFunction(location));
    return text;
}

std::string KeyLocation(UINT32 Key) {
    char text[16];
    std::snprintf(text, sizeof text, "0000:%02x:%02x.%x", Key >> 8 & 0xFF, Key >> 3 & 0x1F, Key & 0x7);
    return text;
}

// The wire end each open adapter attached its receiver to, and whether the function's switches changed its far end.
struct AttachedEnd {
    sim::Wire *Wire = nullptr;
    std::string Location;  // to find out whether the end still exists without touching it
    bool Switched = false;
};
std::map<VEK_ADAPTER_HANDLE, AttachedEnd> &Attached() {
    static std::map<VEK_ADAPTER_HANDLE, AttachedEnd> attached;
    return attached;
}

// The adapter's wire end with the function's switches applied, or null when the function has none. A switch
// turned off gives the far end back to the machine file.
sim::Wire *WireOf(VEK_ADAPTER_HANDLE Handle) {
    const auto found = Attached().find(Handle);
    if (found == Attached().end() || sim::wire_at(found->second.Location) != found->second.Wire) return nullptr;
    AttachedEnd &end = found->second;
    const TestModule::Function &function = FunctionOf(Handle);
    if (function.Plug || function.Wired) {
        end.Wire->set_mode(function.Plug ? std::string("plug") : KeyLocation(function.Peer));
        end.Switched = true;
    } else if (end.Switched) {
        end.Wire->set_mode("");
        end.Switched = false;
    }
    return end.Wire;
}

}  // namespace

void AttachWire(VEK_ADAPTER_HANDLE Handle) {
    Attached().erase(Handle);
    sim::Wire *wire = sim::wire_at(LocationText(Handle));
    if (wire == nullptr) return;
    wire->attach([Handle](sim::Frame Frame, bool BadFcs, const sim::WireNote &Note) {
        if (Frame.size() >= 4) Frame.resize(Frame.size() - 4);
        // Buffers are marked (receive status bit 0) where the sender ended a frame; bit 1 is a CRC error.
        const UINT32 status = (Note.frame_end ? 0x1u : 0u) | (BadFcs ? 0x2u : 0u);
        if (ModuleOf(Handle).PeerTests.Enabled) LatchArrival(Handle, Frame);  // ---- peer tests: PTP stamps
        DeliverFrame(Handle, Note.queue, Note.number, std::move(Frame), status);
    });
    Attached()[Handle] = AttachedEnd{wire, LocationText(Handle), false};
}

void DetachWire(VEK_ADAPTER_HANDLE Handle) {
    const auto found = Attached().find(Handle);
    if (found == Attached().end()) return;
    sim::Wire *wire = found->second.Wire;
    if (sim::wire_at(found->second.Location) == wire) {
        wire->detach();
        if (found->second.Switched) wire->set_mode("");
        wire->advertise(false, wire->advertised_speeds());  // ---- link from the wire end: no adapter, no link
    }
    Attached().erase(found);
}

bool SendOnWire(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT64 Number, const std::vector<UINT8> &Piece, UINT32 Flags) {
    sim::Wire *wire = WireOf(Handle);
    if (wire == nullptr || !wire->connected()) return false;
    sim::Frame frame(Piece.begin(), Piece.end());
    sim::append_fcs(frame);
    sim::WireNote note;
    note.queue = Queue;
    note.frame_end = (Flags & 0x1) != 0;
    note.number = Number;
    wire->send(frame, note);
    return true;
}

bool WireConnected(VEK_ADAPTER_HANDLE Handle) {
    sim::Wire *wire = WireOf(Handle);
    return wire != nullptr && wire->connected();
}

void WireIdle(VEK_ADAPTER_HANDLE Handle) {
    sim::Wire *wire = WireOf(Handle);
    if (wire != nullptr && wire->connected()) wire->idle();
}
// ---- link from the wire end (vektestmodule_wirelink.cpp)
sim::Wire *WireEnd(VEK_ADAPTER_HANDLE Handle) { return WireOf(Handle); }
// ---- end of link from the wire end
// ---- end of the sim wire end

void FillRingSlots(VEK_NDI_FUNCTION_TABLE *Table) {
    Table->VekFuncFreeReceiveResources = FreeReceiveResources;
    Table->VekFuncTransmitPackets = TransmitPackets;
    Table->VekFuncLoadBlastPacket = LoadBlastPacket;
    Table->VekFuncBlastTransmitPackets = BlastTransmitPackets;
}

}  // namespace vektest
