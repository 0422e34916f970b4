// The test module's link when its function's sim wire end faces another station (a cable to another function, a
// scripted peer or a wire shared with another process): the link is up when both ends are up and advertise a common
// speed, at the highest one. Each open adapter advertises the speeds its capabilities (slot 79) and the settings of
// its last link reset allow, and is down while its own link clock says so (no link, the time after a link reset)
// or after VekStopAdapter until the next VekStartAdapter or VekResetAdapter. With a plug or nothing at the far end the module's own
// link clock alone decides, as before.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include "vektestmodule.h"
#include "wire.h"  // the sim wire end

namespace vektest {
namespace {

// Each link speed of the adapters' speed/duplex bits and the wire's Mb/s; half and full duplex share a speed.
struct SpeedRow {
    UINT32 Bits;
    unsigned Mbps;
    VEK_SPEED_DUPLEX Full;
};
constexpr std::array<SpeedRow, 11> kSpeeds = {{
    {VEK_SPEED_DUPLEX_10_HALF | VEK_SPEED_DUPLEX_10_FULL, 10, VEK_SPEED_DUPLEX_10_FULL},
    {VEK_SPEED_DUPLEX_100_HALF | VEK_SPEED_DUPLEX_100_FULL, 100, VEK_SPEED_DUPLEX_100_FULL},
    {VEK_SPEED_DUPLEX_1000_HALF | VEK_SPEED_DUPLEX_1000_FULL, 1000, VEK_SPEED_DUPLEX_1000_FULL},
    {VEK_SPEED_DUPLEX_2_5GB_FULL, 2500, VEK_SPEED_DUPLEX_2_5GB_FULL},
    {VEK_SPEED_DUPLEX_5GB_FULL, 5000, VEK_SPEED_DUPLEX_5GB_FULL},
    {VEK_SPEED_DUPLEX_10GB_HALF | VEK_SPEED_DUPLEX_10GB_FULL, 10000, VEK_SPEED_DUPLEX_10GB_FULL},
    {VEK_SPEED_DUPLEX_20GB_FULL, 20000, VEK_SPEED_DUPLEX_20GB_FULL},
    {VEK_SPEED_DUPLEX_25GB_FULL, 25000, VEK_SPEED_DUPLEX_25GB_FULL},
    {VEK_SPEED_DUPLEX_40GB_FULL, 40000, VEK_SPEED_DUPLEX_40GB_FULL},
    {VEK_SPEED_DUPLEX_50GB_FULL, 50000, VEK_SPEED_DUPLEX_50GB_FULL},
    {VEK_SPEED_DUPLEX_100GB_FULL, 100000, VEK_SPEED_DUPLEX_100GB_FULL},
}};
constexpr UINT32 kAllSpeedBits = [] {
    UINT32 bits = 0;
    for (const SpeedRow &row : kSpeeds) bits |= row.Bits;
    return bits;
}();

UINT32 KeyOf(VEK_ADAPTER_HANDLE Handle) {
    const VEK_DEVICE_LOCATION &location = Handle->DeviceLocation;
    return FunctionKey(_VekLocationBus(location), _VekLocationDevice(location), _VekLocationFunction(location));
}

// The wire speeds of a set of speed/duplex bits.
uint32_t WireMask(UINT32 Bits) {
    std::vector<unsigned> speeds;
    for (const SpeedRow &row : kSpeeds) {
        if ((Bits & row.Bits) != 0) speeds.push_back(row.Mbps);
    }
    return sim::wire_speed_mask(speeds);
}

// The speed/duplex bits the adapter offers: its capabilities, narrowed to what its link settings advertise (with
// auto-negotiation) or force; settings naming no speed narrow nothing.
UINT32 OfferedBits(VEK_ADAPTER_HANDLE Handle) {
    TestModule &m = ModuleOf(Handle);
    UINT32 bits = kAllSpeedBits;
    if (m.PeerTests.Enabled) bits &= PortOf(Handle).LinkCapabilities;
    const VEK_LINK_SETTINGS &settings = m.LinkSettings;
    const UINT32 asked = static_cast<UINT32>(settings.AutoNegEnabled ? settings.AutoNegAdvertisedSpeedDuplex
                                                                      : settings.ForcedSpeedDuplex);
    if (asked != VEK_SPEED_DUPLEX_NONE && asked != VEK_SPEED_DUPLEX_INVALID) bits &= asked;
    return bits;
}

// The wire end of the adapter when its far end is another station, else null.
sim::Wire *FacingEnd(VEK_ADAPTER_HANDLE Handle) {
    sim::Wire *wire = WireEnd(Handle);
    if (wire == nullptr || !wire->connected() || wire->mode() == "plug") return nullptr;
    return wire;
}

void Advertise(VEK_ADAPTER_HANDLE Handle, bool OwnLinkUp) {
    sim::Wire *wire = WireEnd(Handle);
    if (wire == nullptr) return;
    const bool halted = ModuleOf(Handle).WireLinks[KeyOf(Handle)].Halted;
    wire->advertise(OwnLinkUp && !halted, WireMask(OfferedBits(Handle)));
}

// Every open adapter of the module advertises again (they share the module's link clock and settings).
void AdvertiseAll(TestModule &Module, bool OwnLinkUp) {
    for (auto &[key, function] : Module.Functions) {
        if (function.Handle != nullptr) Advertise(function.Handle, OwnLinkUp);
    }
}

}  // namespace

void FollowWireLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *State) {
    if (State == nullptr) return;
    TestModule &m = ModuleOf(Handle);
    AdvertiseAll(m, State->LinkEstablished == TRUE);
    sim::Wire *wire = FacingEnd(Handle);
    if (wire == nullptr) return;
    const sim::WireLink link = wire->link();
    State->LinkEstablished = link.up ? TRUE : FALSE;
    if (!link.up) return;
    for (const SpeedRow &row : kSpeeds) {
        if (row.Mbps == link.speed_mbps) State->LinkSpeedDuplex = row.Full;
    }
}

bool WireLinkChanged(VEK_ADAPTER_HANDLE Handle, bool OwnLinkUp) {
    TestModule &m = ModuleOf(Handle);
    AdvertiseAll(m, OwnLinkUp);
    TestModule::WireLinkPort &port = m.WireLinks[KeyOf(Handle)];
    sim::Wire *wire = FacingEnd(Handle);
    const sim::WireLink link = wire != nullptr ? wire->link() : sim::WireLink{};
    const bool changed = port.Seen && (link.up != port.Up || link.speed_mbps != port.SpeedMbps);
    port.Seen = true;
    port.Up = link.up;
    port.SpeedMbps = link.speed_mbps;
    return changed;
}

void HaltWireLink(VEK_ADAPTER_HANDLE Handle, bool Halted, bool OwnLinkUp) {
    TestModule &m = ModuleOf(Handle);
    m.WireLinks[KeyOf(Handle)].Halted = Halted;
    AdvertiseAll(m, OwnLinkUp);
}

void OpenWireLink(VEK_ADAPTER_HANDLE Handle, bool OwnLinkUp) {
    ModuleOf(Handle).WireLinks[KeyOf(Handle)] = TestModule::WireLinkPort{};
    WireLinkChanged(Handle, OwnLinkUp);  // the link as the adapter opens: no change yet
}

}  // namespace vektest
