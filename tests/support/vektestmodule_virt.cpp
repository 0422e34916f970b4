// The test module's virtualisation and receive filters: the PF's receive-address table and promiscuous modes,
// VMDq pools with address classification, the VLAN filter switch, the VFs as functions of their own and the
// internal switch that delivers frames between PF and VFs by address. It acts by TestModule::Virt.
#include <algorithm>
#include <cstring>

#include "vekcodes.h"
#include "vekdevice.h"
#include "vekgeneric.h"
#include "vektestmodule.h"
#include "vektestmodule_bytes.h"

namespace vektest {
namespace {

// Decides where a frame goes between PF and VFs and whether its receiver takes it. SwitchTarget
// finds the open function that owns the destination address; VirtReceive then filters the frame
// for its receiver and may choose a pool's queue. Both read what the slots and OpenVirt have set
// up: the address table, the promiscuous mode, classification and the functions' own addresses.
// VirtOwnsAddress applies the same rule from table entry to pool as VirtReceive, so the two have
// to change together.
constexpr UINT32 kVfDevice = 0x10;  // the VFs' PCI device number (as the VF scan reports them)
constexpr UINT32 kPromiscuousUnicast = 0x1;
constexpr UINT32 kPromiscuousMulticast = 0x2;
using MacAddress = std::array<UINT8, 6>;

// Counts a call of Slot with its arguments; true when the slot is to fail.
template <typename... A>
bool Enter(VEK_ADAPTER_HANDLE Handle, UINT32 Slot, A... Args) {
    TestModule &m = M(Handle);
    ++m.Calls[Slot];
    // The arguments keep the order of the call, so index 0 holds the first one after Slot; a call
    // without arguments leaves an empty list.
    m.LastArgs[Slot] = {static_cast<UINT64>(Args)...};
    return m.FailSlot == Slot;
}
// The number serves for comparing pointers only, as the buffer behind it may be gone by the time
// it is looked at.
UINT64 Number(const void *Pointer) { return reinterpret_cast<UINTN>(Pointer); }

MacAddress AddressOf(const UINT8 *Bytes) {
    MacAddress address{};
    std::memcpy(address.data(), Bytes, address.size());
    return address;
}

// The address a function answers as its own.
MacAddress OwnAddress(const TestModule &Module, const TestModule::Function &Function) {
    // OpenVirt sets OwnMac for VFs; a function without it answers to the module's address.
    return Function.OwnMac ? Function.Mac : AddressOf(Module.Mac);
}

bool IsBroadcast(const UINT8 *Destination) {
    return std::all_of(Destination, Destination + 6, [](UINT8 b) { return b == 0xFF; });
}
// The lowest bit of the first byte marks a group address. Broadcast has it set too, so VirtReceive
// rules broadcast out before asking.
bool IsMulticast(const UINT8 *Destination) { return (Destination[0] & 0x1) != 0; }

// The receive-address entry holding Destination, -1 for none.
int EntryOf(const TestModule &Module, const UINT8 *Destination) {
    // When several entries hold the same address, the first in table order is returned and so
    // decides the pool.
    for (const auto &[entry, address] : Module.Virt.Rar) {
        if (std::memcmp(address.data(), Destination, 6) == 0) return static_cast<int>(entry);
    }
    return -1;
}

// Contiguous pools own blocks of queues: with 4 queues each, pool 2 starts at queue 8. Otherwise
// the queues are dealt out in turn and the first queue of pool 2 is 2.
UINT32 FirstQueueOfPool(const TestModule::VirtSwitches &Virt, UINT32 Pool) {
    return Virt.ContiguousPools ? Pool * Virt.QueuesPerPool : Pool;
}

// With contiguous pools of 4 queues, pool 2 owns 8 to 11; dealt out over 8 pools, it owns 2, 10,
// 18 and so on. The second form divides by Pools, so the caller must rule out 0.
bool PoolOwnsQueue(const TestModule::VirtSwitches &Virt, UINT32 Pool, UINT32 Queue) {
    if (Virt.ContiguousPools) return Queue >= Pool * Virt.QueuesPerPool && Queue < (Pool + 1) * Virt.QueuesPerPool;
    return Queue % Virt.Pools == Pool;
}

// ---- Slots ---------------------------------------------------------------------------------------------------------

VEK_STATUS WriteEntry(VEK_ADAPTER_HANDLE Handle, UINT32 Entry, const UINT8 *Bytes) {
    TestModule &m = M(Handle);
    if (Bytes == nullptr || Entry >= m.Virt.RarEntries) return VEK_INVALID_PARAMETER;
    m.Virt.Rar[Entry] = AddressOf(Bytes);
    return VEK_SUCCESS;
}

// Takes the address before the entry, while SetMacAddress takes them the other way round; each
// records them in its own order and both end in WriteEntry.
VEK_STATUS SetRarEntry(VEK_ADAPTER_HANDLE Handle, UINT8 *Bytes, UINT32 Entry) {
    if (Enter(Handle, 193, Number(Bytes), Entry)) return M(Handle).FailStatus;
    return WriteEntry(Handle, Entry, Bytes);
}

VEK_STATUS SetMacAddress(VEK_ADAPTER_HANDLE Handle, UINT32 Entry, UINT8 *Bytes) {
    if (Enter(Handle, 244, Entry, Number(Bytes))) return M(Handle).FailStatus;
    return WriteEntry(Handle, Entry, Bytes);
}

// An entry read back: its address and in use, or all zeros and unused where nothing was written.
VEK_STATUS GetRarEntry(VEK_ADAPTER_HANDLE Handle, UINT32 Entry, UINT8 *Bytes, UINT64 *Pool, BOOLEAN *Valid) {
    if (Enter(Handle, 194, Entry, Number(Bytes))) return M(Handle).FailStatus;
    TestModule &m = M(Handle);
    if (Bytes == nullptr || Entry >= m.Virt.RarEntries) return VEK_INVALID_PARAMETER;
    // Uses find because operator[] would create the entry, and a mere read would then make it look
    // used.
    const auto found = m.Virt.Rar.find(Entry);
    const bool used = found != m.Virt.Rar.end();
    if (used) std::memcpy(Bytes, found->second.data(), 6);
    else std::memset(Bytes, 0, 6);
    if (Pool != nullptr) *Pool = 0;
    if (Valid != nullptr) *Valid = used ? TRUE : FALSE;
    return VEK_SUCCESS;
}

UINT32 NumberOfRarEntries(VEK_ADAPTER_HANDLE Handle) {
    Enter(Handle, 222);
    return M(Handle).Virt.RarEntries;
}

VEK_STATUS SetPromiscuousMode(VEK_ADAPTER_HANDLE Handle, VEK_PROMISCUOUS_MODE Mode) {
    if (Enter(Handle, 243, static_cast<UINT32>(Mode))) return M(Handle).FailStatus;
    TestModule &m = M(Handle);
    // The new mode replaces the old one, while PromiscuousModes collects every mode set, in order.
    m.Virt.Promiscuous = static_cast<UINT32>(Mode);
    m.Virt.PromiscuousModes.push_back(static_cast<UINT32>(Mode));
    return VEK_SUCCESS;
}

VEK_STATUS SetClassification(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (Enter(Handle, 219, Enable)) return M(Handle).FailStatus;
    M(Handle).Virt.Classification = Enable == TRUE;
    return VEK_SUCCESS;
}

VEK_STATUS VmdqGeometry(VEK_ADAPTER_HANDLE Handle, UINT32 *Pools, UINT32 *QueuesPerPool, BOOLEAN *Contiguous) {
    if (Enter(Handle, 241, Number(Pools), Number(QueuesPerPool), Number(Contiguous))) return M(Handle).FailStatus;
    const TestModule::VirtSwitches &v = M(Handle).Virt;
    if (Pools != nullptr) *Pools = v.Pools;
    if (QueuesPerPool != nullptr) *QueuesPerPool = v.QueuesPerPool;
    if (Contiguous != nullptr) *Contiguous = v.ContiguousPools ? TRUE : FALSE;
    return VEK_SUCCESS;
}

VEK_STATUS SetupVlanFiltering(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (Enter(Handle, 218, Enable)) return M(Handle).FailStatus;
    TestModule &m = M(Handle);
    // With VlanFilterStuckOff the call still reports success, so the fault shows only in which
    // frames get through.
    m.Loop.VlanFiltering = Enable == TRUE && !m.Virt.VlanFilterStuckOff;
    return VEK_SUCCESS;
}

}  // namespace

// ---- What the rest of the module asks ---------------------------------------------------------------------------

bool IsEnabledVfFunction(const TestModule &Module, const VEK_DEVICE_LOCATION &Location, UINT16 Vendor, UINT16 Device) {
    // The function number is the VF number: with 3 VFs enabled, functions 0 to 2 of the device
    // pass. Segment and bus are not compared.
    return Vendor == Module.Vendor && Device == Module.Virt.VfDevice && _VekLocationDevice(Location) == kVfDevice &&
           _VekLocationFunction(Location) < Module.VfsEnabled;
}

bool IsVfAdapter(VEK_ADAPTER_HANDLE Handle, UINT32 *Vf) {
    // VfsEnabled plays no part, so an open VF adapter still counts as one after the VFs are
    // disabled. *Vf is written only on a true result.
    const bool vf = Handle->VendorInfo.Device == M(Handle).Virt.VfDevice &&
                    _VekLocationDevice(Handle->DeviceLocation) == kVfDevice;
    if (vf && Vf != nullptr) *Vf = _VekLocationFunction(Handle->DeviceLocation);
    return vf;
}

void FillVirtSlots(VEK_NDI_FUNCTION_TABLE *Table) {
    Table->VekFuncSetRarEntry = SetRarEntry;
    Table->VekFuncSetMacAddress = SetMacAddress;
    Table->VekFuncGetRarEntry = GetRarEntry;
    Table->VekFuncGetNumberOfRarEntries = NumberOfRarEntries;
    Table->VekFuncSetPromiscuousMode = SetPromiscuousMode;
    Table->VekFuncSetHwMacAddressPacketClassification = SetClassification;
    Table->VekFuncGetNoOfVmdqPoolsSupported = VmdqGeometry;
    Table->VekFuncSetupVlanFiltering = SetupVlanFiltering;
}

void OpenVirt(VEK_ADAPTER_STRUCTURE *Adapter) {
    TestModule &m = M(Adapter);
    TestModule::Function &function = FunctionOf(Adapter);
    UINT32 vf = 0;
    if (IsVfAdapter(Adapter, &vf)) {
        // The offset vf + 1 below must match the one in VfInitializeAdapter, so that the switch
        // and the VF handle agree on the address.
        function.OwnMac = true;
        (void)_VekComputeMacAddress(m.Mac, vf + 1, function.Mac.data());
        return;
    }
    // The PF comes out of its open as after a reset: only its own address in the table, no promiscuous mode,
    // no classification.
    m.Virt.Rar.clear();
    m.Virt.Rar[0] = OwnAddress(m, function);
    // PromiscuousModes is not cleared here, so its history carries on across a new open.
    m.Virt.Promiscuous = 0;
    m.Virt.Classification = false;
}

// True means an open function owns the destination: *Target is then the sender itself, another
// function, or null when SwitchBroken loses the frame. False leaves *Target alone, also when no VF
// is enabled or the frame is too short to hold an address.
bool SwitchTarget(VEK_ADAPTER_HANDLE Handle, const std::vector<UINT8> &Frame, VEK_ADAPTER_HANDLE *Target) {
    TestModule &m = M(Handle);
    if (m.VfsEnabled == 0 || Frame.size() < 6) return false;
    for (const auto &[key, function] : m.Functions) {
        if (function.Handle == nullptr || std::memcmp(OwnAddress(m, function).data(), Frame.data(), 6) != 0) continue;
        if (function.Handle == Handle) {
            *Target = Handle;
        } else if (m.Virt.SwitchBroken) {
            *Target = nullptr;
        } else {
            // Counts only frames that pass to another function, not those a sender addresses to
            // itself or those lost.
            ++m.Virt.Switched;
            *Target = function.Handle;
        }
        return true;
    }
    return false;
}

// False means the frame is filtered out. *Queue changes only when classification chooses a pool;
// otherwise the caller's value stands.
bool VirtReceive(VEK_ADAPTER_HANDLE Handle, std::vector<UINT8> &Frame, UINT32 *Queue) {
    TestModule &m = M(Handle);
    const TestModule::VirtSwitches &v = m.Virt;
    // Too short to hold both addresses, so it passes without any filtering.
    if (Frame.size() < 12) return true;
    if (IsVfAdapter(Handle)) {
        // A VF gets only what the switch brings it.
        const MacAddress own = OwnAddress(m, FunctionOf(Handle));
        // The source address starts at byte 6. A 100-byte frame from another function is cut to 50
        // bytes, while one the VF sent itself stays whole.
        if (v.SwitchTruncates && std::memcmp(Frame.data() + 6, own.data(), 6) != 0) Frame.resize(Frame.size() / 2);
        return true;
    }
    const UINT8 *destination = Frame.data();
    const int entry = EntryOf(m, destination);
    // Reached only by addresses that are neither in the table nor broadcast; they need FilterLeaks
    // or the matching promiscuous bit to get in.
    if (v.AddressFilter && entry < 0 && !IsBroadcast(destination)) {
        const bool multicast = IsMulticast(destination);
        bool accepted = v.FilterLeaks;
        // UnicastPromiscuousDeaf leaves the mode set but without effect on unicast; multicast is
        // not touched by it.
        if (!multicast && (v.Promiscuous & kPromiscuousUnicast) != 0 && !v.UnicastPromiscuousDeaf) accepted = true;
        if (multicast && (v.Promiscuous & kPromiscuousMulticast) != 0) accepted = true;
        if (!accepted) return false;
    }
    // Entries wrap round the pools: with 8 pools, entry 9 belongs to pool 1, whose first queue is
    // 4 when the pools are contiguous with 4 queues each. A frame without an entry keeps the
    // caller's queue.
    if (v.Classification && v.Pools != 0 && entry >= 0) {
        *Queue = v.PoolsMisrouted ? 0 : FirstQueueOfPool(v, static_cast<UINT32>(entry) % v.Pools);
    }
    return true;
}

bool VirtOwnsAddress(VEK_ADAPTER_HANDLE Handle, const UINT8 *Address, UINT32 Queue) {
    const TestModule &m = M(Handle);
    const TestModule::VirtSwitches &v = m.Virt;
    if (!v.Classification || v.Pools == 0 || v.QueuesPerPool == 0 || Address == nullptr) return false;
    const int entry = EntryOf(m, Address);
    // PoolsMisrouted is not consulted, so this names the rightful pool even while VirtReceive
    // sends the frames to queue 0.
    return entry >= 0 && PoolOwnsQueue(v, static_cast<UINT32>(entry) % v.Pools, Queue);
}

}  // namespace vektest
