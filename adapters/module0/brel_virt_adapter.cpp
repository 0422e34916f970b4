// A virtual function of the m116 (or m144) opened as an adapter of its own: its interface record and 16 KB
// register window, its operations table, its parent physical function opened beside it, start, stop, reset and
// release, the register whitelist, the units switched through the parent, statistics from its 32-bit counters,
// mail to the parent and the link answers it borrows from the parent.
#include <cstring>
#include <iterator>

#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vektxrx.h"
#include "zuvo_osdep.h"

namespace {

// The open hangs a zeroed interface record on the adapter, maps the windows, fills the operations
// table, allocates the queue control arrays and opens the parent last. After that, the methods
// find their state through the record and the parent through PhysHandle. Read and Write take
// either handle, so the same helpers reach the VF's registers and the parent's. Start, stop and
// reset steer each other by the AdapterStopped and AdapterInitialized flags. Teardown runs the
// other way round: units off, parent released, then buffers, mappings and the record.
constexpr UINT32 kDebugInit = 0x200;
constexpr UINT32 kDebugInitEntry = 0x10200;
constexpr UINT32 kDebugRelease = 0x400;
constexpr UINT32 kDebugReleaseEntry = 0x10400;
constexpr UINT32 kDebugStart = 0x800;
constexpr UINT32 kDebugStartEntry = 0x10800;
constexpr UINT32 kDebugEntry = 0x10000;
constexpr UINT32 kDebugRxDefaults = 0x810;
constexpr UINT32 kDebugReadIllegal = 0x2, kDebugWriteIllegal = 0x4;
constexpr UINT32 kDebugSharedCode = 0x40;

constexpr UINT32 kVfWindow = 0x4000;
constexpr UINT32 kLastRegister = kVfWindow - 4;  // a 4-byte access past it leaves the window
// Sizes both control arrays and bounds the per-queue loops; only queue 0 is ever switched on here.
constexpr UINT32 kVfQueues = 2;
constexpr UINT32 kMaxVfPacket = 9216;
constexpr UINT32 kMaxRxBuffer = 0x4000;
// The whole statistics structure is copied out, so this is also the smallest buffer a caller may
// give.
constexpr UINT32 kStatisticsBytes = sizeof(zuvo_hw_stats);
constexpr VEK_OFFLOAD_CAPABILITIES kVfOffloads = static_cast<VEK_OFFLOAD_CAPABILITIES>(0x2055);

// VF registers.
constexpr VEK_REGISTER kStatus = 0x0008, kGprc = 0x0F10, kGptc = 0x0F14, kGorc = 0x0F18, kGotc = 0x0F34, kMprc = 0x0F3C,
                       kRxHead0 = 0x2810, kRxTail0 = 0x2818;
// The same bit serves receive and transmit queues, in the register at kQueueControl from the
// queue's base.
constexpr UINT32 kQueueEnable = 0x02000000;
// PF registers used for a VF.
constexpr VEK_REGISTER kPfRctl = 0x0100, kPfTctl = 0x0400, kPfVfRxEnable = 0x0C8C, kPfVfTxEnable = 0x0C90,
                       kPfVfConfigCommand = 0x5B88, kPfVfConfigData = 0x5B8C;
// kPfRctlNeeded is tested as a group: the parent's register is rewritten if even one of its bits
// is off.
constexpr UINT32 kPfRctlNeeded = 0x801A, kPfTctlEnable = 0x2, kVfConfigStart = 0x80000000;

// Mailbox id 0: the VF's own mailbox.
constexpr UINT32 kAckPolls = 500, kAckPollMs = 5, kMsgPolls = 501, kMsgPollMs = 1;

// The waits after a stop, after the stop inside a release, and after the hardware reset.
constexpr UINT32 kStopWaitMs = 500, kReleaseStopWaitMs = 10, kResetWaitMs = 5;

// Queues from 4 up use another block and spacing: queue 1 is at 0x2900, queue 4 at 0xC100.
VEK_REGISTER RxBase(UINT32 Queue) { return Queue < 4 ? 0x2800 + 0x100 * Queue : 0xC000 + 0x40 * Queue; }
// The transmit counterpart: queue 1 is at 0x3900, queue 4 at 0xE100. With two queues only the
// first form is reached.
VEK_REGISTER TxBase(UINT32 Queue) { return Queue < 4 ? 0x3800 + 0x100 * Queue : 0xE000 + 0x40 * Queue; }
// Added to a queue's base: the control register of receive queue 0 is 0x2828 and that of transmit
// queue 0 is 0x3828.
constexpr VEK_REGISTER kSrrctl = 0x0C, kQueueControl = 0x28;
VEK_REGISTER Vmolr(UINT32 Queue) { return 0x5AD0 + 4 * Queue; }

// The registers a VF may touch, as inclusive ranges of offsets (every 4-byte register between the bounds).
struct Range {
    // Both bounds belong to the range, so a single register has First equal to Last.
    VEK_REGISTER First, Last;
};
// Searched from front to back until a range matches, so the order carries no meaning.
constexpr Range kWhitelist[] = {
    {0x0000, 0x0008}, {0x0800, 0x083C}, {0x0C40, 0x0C40}, {0x0F04, 0x0F04}, {0x0F10, 0x0F18}, {0x0F34, 0x0F34},
    {0x0F3C, 0x0F48}, {0x0F50, 0x0F50}, {0x1048, 0x1048}, {0x1520, 0x1530}, {0x1580, 0x1580}, {0x1680, 0x1688},
    {0x1700, 0x1700}, {0x1740, 0x1740}, {0x24E8, 0x24E8}, {0x2800, 0x2818}, {0x2828, 0x2828}, {0x2830, 0x2830},
    {0x2900, 0x2918}, {0x2928, 0x2928}, {0x2930, 0x2930}, {0x30E8, 0x30E8}, {0x34E8, 0x34E8}, {0x3800, 0x3818},
    {0x3828, 0x3828}, {0x3838, 0x383C}, {0x3900, 0x3918}, {0x3928, 0x3928}, {0x3938, 0x393C},
};

bool Whitelisted(VEK_REGISTER Offset) {
    // Without this test an offset such as 0x0802 would pass, as it lies between the bounds of a
    // range.
    if ((Offset & 3) != 0) return false;
    for (const Range &range : kWhitelist) {
        if (Offset >= range.First && Offset <= range.Last) return true;
    }
    return false;
}

VEK_VIRTUAL_ADAPTER &Virt(VEK_ADAPTER_STRUCTURE *Adapter) { return Adapter->VirtualAdapter; }
// Null until the open has reached the parent and again once the parent is released; code that may
// run outside that span has to test it.
VEK_ADAPTER_HANDLE Parent(VEK_ADAPTER_STRUCTURE *Adapter) { return Adapter->VirtualAdapter.PhysHandle; }
// Worked out from the adapter's own location, so it does not need the parent to be open.
UINT32 VfNumber(const VEK_ADAPTER_STRUCTURE *Adapter) { return _VekBrelGetVfNumber(Adapter->DeviceLocation); }

// Gives 0 when the VF's register function refuses the read, so a caller cannot tell a refusal from
// a register that holds 0.
UINT32 Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
// The status is dropped; use VekWriteMacRegister32 directly where a refused write matters.
void Write(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) { (void)VekWriteMacRegister32(Handle, Offset, Value); }

// Everything the VF adapter allocated or mapped, undone; the interface record last.
void FreeVirtResources(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_ZUVO_INTERFACE *record = _VekBrelInterface(Adapter);
    if (record != nullptr) {
        VekMaskedDebugPrint(kDebugRelease, "Freeing tx/rx resources\n");
        // The per-queue resources are reached through the control arrays, so they go before the
        // arrays do.
        if (record->TxControl != nullptr || Adapter->TxControl.Buffers != nullptr) (void)_VekBrelFreeTransmitResources(Adapter);
        if (record->RxControl != nullptr) (void)_VekBrelFreeReceiveResources(Adapter);
        _VekFreeMemory(record->TxControl, __FILE__, __LINE__);
        _VekFreeMemory(record->RxControl, __FILE__, __LINE__);
        // Cleared after the free, so nothing that still holds the record finds the old arrays.
        record->TxControl = nullptr;
        record->RxControl = nullptr;
    }
    VekMaskedDebugPrint(kDebugRelease, "Unmapping registerset and flash\n");
    // A null address means the window is not mapped. This one may be missing even on an adapter
    // that opened well.
    if (Adapter->MsixAddress != nullptr) {
        VekUnmapAddress(Adapter->MsixAddress, Adapter->MsixPhysicalAddress, kVfWindow);
        Adapter->MsixAddress = nullptr;
    }
    if (Adapter->RegisterSet != nullptr) {
        // The length must match the one MapWindow asked for, and the physical address is the one
        // it stored.
        VekUnmapAddress(Adapter->RegisterSet, Adapter->HardwarePhysicalAddress, kVfWindow);
        Adapter->RegisterSet = nullptr;
    }
    // The steps above still read the record, so it can only be freed now; the adapter's pointer to
    // it is cleared right after.
    _VekFreeMemory(record, __FILE__, __LINE__);
    Adapter->AdapterInterface = nullptr;
    _VekFreeMemory(Adapter->DeviceSpecific, __FILE__, __LINE__);
    Adapter->DeviceSpecific = nullptr;
}

// The open's failure: the core frees the adapter without calling its release, so nothing may stay behind.
VEK_STATUS FailOpen(VEK_ADAPTER_STRUCTURE *Adapter, VEK_STATUS Status) {
    // Parent first, in the order of _VekBrelVirtReleaseAdapter. Most failures come before the
    // parent is opened and skip this.
    if (Parent(Adapter) != nullptr) {
        (void)VekReleaseAdapter(Parent(Adapter));
        Virt(Adapter).PhysHandle = nullptr;
    }
    FreeVirtResources(Adapter);
    // Hands the status back so that a caller can clean up and return in one statement.
    return Status;
}

// The address of the device's memory resource `Index` (counted from 0), or 0. A VF's record holds its two
// resources in entries 0 and 3 (the VF BARs they stand for), so the record's resources are counted over every
// entry that holds one; a count over the first `ResourceCount` entries would never reach the MSI-X window.
UINT64 VfMemoryResource(const VEK_DEVICE *Device, UINT32 Index) {
    if (Device == nullptr || !VekIsDeviceAVekDevice(Device)) return 0;
    // Two counts: present ends the search once all used entries were seen, and memory numbers the
    // memory resources among them.
    UINT32 present = 0, memory = 0;
    // With resources in entries 0 and 3 and a ResourceCount of 2, index 1 passes over entries 1
    // and 2 without counting them and is answered from entry 3.
    for (UINT32 i = 0; i < VEK_MAX_IO_RESOURCES && present < Device->ResourceCount; ++i) {
        const VEK_IO_RESOURCE resource = Device->IoResource[i];  // a copy: the record is packed
        if (resource.Type == VEK_IO_TYPE_UNUSED) continue;
        ++present;
        if (resource.Type != VEK_IO_TYPE_MEM) continue;
        // The count goes up whether or not it matches, so the next memory resource gets the next
        // number.
        if (memory++ == Index) return resource.MemoryAddress;
    }
    return 0;
}

// A 16 KB window of the device's memory resource `Index`, or null. The register window is entry 0 (VF BAR0's):
// a record that left it unused (the BAR had no address) has none, and the MSI-X window behind it, the next memory
// resource, must not stand in for it.
void *MapWindow(VEK_DEVICE *Device, UINT32 Index, VEK_PHYSICAL_ADDRESS *Physical) {
    *Physical = 0;
    if (Index == 0 && (Device == nullptr || Device->IoResource[0].Type != VEK_IO_TYPE_MEM)) return nullptr;
    *Physical = VfMemoryResource(Device, Index);
    if (*Physical == 0) return nullptr;
    void *mapped = nullptr;
    // Passed by address, so it is a local rather than the shared constant.
    UINT32 length = kVfWindow;
    // A failed mapping also takes the physical address back to 0, so address and pointer agree
    // that there is no window.
    if (VekMmapAddress(&mapped, *Physical, &length) != VEK_SUCCESS || mapped == nullptr) {
        *Physical = 0;
        return nullptr;
    }
    return mapped;
}

// A receive or transmit queue's enable bit cleared on every queue.
void ClearQueueEnables(VEK_ADAPTER_HANDLE Handle, UINT32 Queues, VEK_REGISTER (*Base)(UINT32)) {
    // Base is RxBase or TxBase, which lets one loop serve both directions. Each register is read
    // first and only the enable bit changes.
    for (UINT32 q = 0; q < Queues; ++q) {
        const VEK_REGISTER control = Base(q) + kQueueControl;
        Write(Handle, control, Read(Handle, control) & ~kQueueEnable);
    }
}

}  // namespace

// ---- The operations table -------------------------------------------------------------------------------------

#define BREL_VF_OWN(X)                                                                                                 \
    X(InitializeAdapter, _VekBrelVirtInitializeAdapter)                                                                \
    X(ReleaseAdapter, _VekBrelVirtReleaseAdapter)                                                                      \
    X(StartAdapter, _VekBrelVirtStartAdapter)                                                                          \
    X(StopAdapter, _VekBrelVirtStopAdapter)                                                                            \
    X(ResetAdapter, _VekBrelVirtResetAdapter)                                                                          \
    X(CalculateMaxPacketSize, _VekBrelVirtCalculateMaxPacketSize)                                                      \
    X(GetAdapterFamily, _VekBrelVirtGetAdapterFamily)                                                                  \
    X(ReadMacRegister32, _VekBrelVirtReadMacRegister32)                                                                \
    X(WriteMacRegister32, _VekBrelVirtWriteMacRegister32)                                                              \
    X(SetInterrupts, _VekBrelVirtSetInterrupts)                                                                        \
    X(ResetLink, _VekBrelVirtResetLink)                                                                                \
    X(GetLinkState, _VekBrelVirtGetLinkState)                                                                          \
    X(GetLinkCapabilities, _VekBrelVirtGetLinkCapabilities)                                                            \
    X(ReadAdapterMacAddress, _VekBrelVirtReadAdapterMacAddress)                                                        \
    X(HasLinkChanged, _VekBrelVirtHasLinkChanged)                                                                      \
    X(GetAdapterStatistics, _VekBrelVirtGetAdapterStatistics)                                                          \
    X(UpdateTxRxStatistics, _VekBrelVirtUpdateTxRxStatistics)                                                          \
    X(GetMediaType, _VekBrelVirtGetMediaType)                                                                          \
    X(SetRxDescriptorType, _VekBrelVirtSetRxDescriptorType)                                                            \
    X(SetTxDescriptorType, _VekBrelVirtSetTxDescriptorType)                                                            \
    X(InitializeOffloadCapabilities, _VekBrelVirtInitializeOffloadCapabilities)                                        \
    X(SetTransmitUnit, _VekBrelVirtSetTransmitUnit)                                                                    \
    X(SetReceiveUnit, _VekBrelVirtSetReceiveUnit)                                                                      \
    X(IsQueueEnabled, _VekBrelVirtIsQueueEnabled)                                                                      \
    X(GetAdapterMsiXInterruptMask, _VekBrelVirtGetAdapterMsiXInterruptMask)                                            \
    X(GetMsixMemorySize, _VekBrelVirtGetMsixMemorySize)                                                                \
    X(SendVirtualMail, _VekBrelSendVirtualFunctionMail)                                                                \
    X(RcvVirtualMail, _VekBrelRcvVirtualFunctionMail)                                                                  \
    X(ReadMsixMemory32, _VekGenericReadMsixMemory32)                                                                   \
    X(WriteMsixMemory32, _VekGenericWriteMsixMemory32)                                                                 \
    X(GetTransmitResourceCountOnQueue, _VekGetTransmitResourceCountOnQueue)

// The physical function's implementation of the same name.
#define BREL_VF_FROM_PF(X)                                                                                             \
    X(GetLinkSettings, _VekBrelGetLinkSettings)                                                                        \
    X(GetRxDescriptorType, _VekBrelGetRxDescriptorType)                                                                \
    X(GetTxDescriptorType, _VekBrelGetTxDescriptorType)                                                                \
    X(GetCurrentRxHwBuffer, _VekBrelGetCurrentRxHwBuffer)                                                              \
    X(GetCurrentTxHwBuffer, _VekBrelGetCurrentTxHwBuffer)                                                              \
    X(GiveCurrentRxResourceBackToHw, _VekBrelGiveCurrentRxResourceBackToHw)                                            \
    X(GetReceiveResourceCountOnQueue, _VekBrelGetReceiveResourceCountOnQueue)                                          \
    X(SetResourceCalculationMethod, _VekBrelSetResourceCalculationMethod)                                              \
    X(GetSupportedResourceMethods, _VekBrelGetSupportedResourceMethods)                                                \
    X(GetRxControlStructure, _VekBrelGetRxControlStructure)                                                            \
    X(GetRxControlStructureForQueue, _VekBrelGetRxControlStructureForQueue)                                            \
    X(GetTxControlStructure, _VekBrelGetTxControlStructure)                                                            \
    X(GetTxControlStructureForQueue, _VekBrelGetTxControlStructureForQueue)                                            \
    X(SetCurrentTxQueue, _VekBrelSetCurrentTxQueue)                                                                    \
    X(SetCurrentRxQueue, _VekBrelSetCurrentRxQueue)                                                                    \
    X(GetCurrentTxQueue, _VekBrelGetCurrentTxQueue)                                                                    \
    X(GetCurrentRxQueue, _VekBrelGetCurrentRxQueue)                                                                    \
    X(GetTxQueueCount, _VekBrelGetTxQueueCount)                                                                        \
    X(GetRxQueueCount, _VekBrelGetRxQueueCount)                                                                        \
    X(ClearAdapterStatistics, _VekBrelClearAdapterStatistics)                                                          \
    X(SetOffloadMode, _VekBrelSetOffloadMode)                                                                          \
    X(AllocateTransmitResources, _VekBrelAllocateTransmitResources)                                                    \
    X(AllocateReceiveResources, _VekBrelAllocateReceiveResources)                                                      \
    X(FreeTransmitResources, _VekBrelFreeTransmitResources)                                                            \
    X(FreeReceiveResources, _VekBrelFreeReceiveResources)                                                              \
    X(GetRegisterSetAddress, _VekBrelGetRegisterSetAddress)                                                            \
    X(TransmitDataOnQueueAndConfirm, _VekBrelTransmitDataOnQueueAndConfirm)                                            \
    X(TransmitDataOnQueue, _VekBrelTransmitDataOnQueue)                                                                \
    X(ReceiveDataOnQueue, _VekBrelReceiveDataOnQueue)                                                                  \
    X(TransmitDataAndDescriptorOnQueue, _VekBrelTransmitDataAndDescriptorOnQueue)                                      \
    X(TransmitDescriptorOnQueue, _VekBrelTransmitDescriptorOnQueue)                                                    \
    X(ReceiveDataAndDescriptorOnQueue, _VekBrelReceiveDataAndDescriptorOnQueue)                                        \
    X(LoadPackets, _VekBrelLoadPackets)                                                                                \
    X(TransmitPackets, _VekBrelTransmitPackets)                                                                        \
    X(GetTransmitDescriptorCountOnQueue, _VekBrelGetTransmitDescriptorCountOnQueue)                                    \
    X(GetRxResourceAllocation, _VekBrelGetRxResourceAllocationAmount)                                                  \
    X(GetTxResourceAllocation, _VekBrelGetTxResourceAllocationAmount)

// Written empty: a VF has no MSI or MSI-X capability of its own and no VLAN filter.
#define BREL_VF_EMPTY(X) X(GetMsiCapabilities) X(GetMsiXCapabilities) X(IsVlanIdEnabled) X(SetupVlanFiltering)

// Runs the three lists through a set or a clear macro. A slot that none of the lists names keeps
// whatever it held before.
void _VekBrelVirtInitAdapterFunctions(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_NDI_FUNCTION_TABLE &table = Adapter->NdiFunctions;
#define BREL_VF_SET(name, fn) table.VekFunc##name = fn;
#define BREL_VF_CLEAR(name) table.VekFunc##name = nullptr;
    BREL_VF_OWN(BREL_VF_SET)
    BREL_VF_FROM_PF(BREL_VF_SET)
    BREL_VF_EMPTY(BREL_VF_CLEAR)
#undef BREL_VF_SET
#undef BREL_VF_CLEAR
}

// Every list entry turns into "+1", so the sum is the number of entries and costs nothing at run
// time.
#define BREL_VF_COUNT(...) +1
constexpr UINT32 kVfSlotsWritten = 0 BREL_VF_OWN(BREL_VF_COUNT) BREL_VF_FROM_PF(BREL_VF_COUNT) BREL_VF_EMPTY(BREL_VF_COUNT);
// Adding or removing an entry stops the build until the number here is changed too: 31 own, 37
// from the physical function and 4 empty.
static_assert(kVfSlotsWritten == 72, "the VF filler writes 72 slots");
#undef BREL_VF_COUNT
#undef BREL_VF_OWN
#undef BREL_VF_FROM_PF
#undef BREL_VF_EMPTY

UINT32 _VekBrelVirtSlotsWritten() { return kVfSlotsWritten; }

// ---- Opening and release --------------------------------------------------------------------------------------

VEK_STATUS _VekBrelVirtInitializeAdapter(VEK_DEVICE_LOCATION DeviceLocation, void *DeviceInfo,
                                         VEK_ADAPTER_HANDLE *Handle, UINT32 InitFlags) {
    VekMaskedDebugPrint(kDebugInitEntry, "Entering _VekBrelVirtInitializeAdapter\n");
    // Handle is also an input: it must already hold the adapter structure this function fills in.
    if (Handle == nullptr || DeviceInfo == nullptr) return VEK_INVALID_PARAMETER;
    VekMaskedDebugPrint(kDebugInit, "  InitFlags       = 0x%08X\n", InitFlags);
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(*Handle);
    if (adapter == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    auto *device = static_cast<VEK_DEVICE *>(DeviceInfo);

    auto *record =
        static_cast<VEK_ZUVO_INTERFACE *>(_VekAllocateMemory(sizeof(VEK_ZUVO_INTERFACE), __FILE__, __LINE__));
    // Nothing is attached to the adapter yet, so a plain return is enough; once the record is
    // attached, failures go through FailOpen.
    if (record == nullptr) {
        VekMaskedDebugPrint(kDebugInit, "Failed to allocate memory for adapter interface\n");
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    // Later code relies on the zeros: null control arrays mean not allocated, and LinkChangeTold
    // starts false.
    std::memset(static_cast<void *>(record), 0, sizeof *record);
    adapter->AdapterInterface = record;
    // Makes PhysHandle null before the first possible FailOpen, which would otherwise try to
    // release whatever was there.
    std::memset(static_cast<void *>(&adapter->VirtualAdapter), 0, sizeof adapter->VirtualAdapter);

    if (!_VekBrelSetMacIdFromPci(adapter)) {
        VekMaskedDebugPrint(kDebugInit, "Device appears to not be a supported 1gb device\n");
        return FailOpen(adapter, VEK_ADAPTER_INITIALIZATION_FAILED);
    }

    adapter->RegisterSet = MapWindow(device, 0, &adapter->HardwarePhysicalAddress);
    // May come back null without ending the open; only the register window is required.
    adapter->MsixAddress = MapWindow(device, 1, &adapter->MsixPhysicalAddress);
    if (adapter->RegisterSet == nullptr) {
        VekMaskedDebugPrint(kDebugInit, "Device could not get mapped memory address\n");
        return FailOpen(adapter, VEK_ADAPTER_INITIALIZATION_FAILED);
    }

    // From here the generic calls on this adapter are answered by the VF's functions, which need
    // the register window mapped above.
    _VekBrelVirtInitAdapterFunctions(adapter);
    zuvo_hw *hw = &record->Shared;
    // The shared code gets its way back to the adapter here, and below the mapped window as its
    // register base.
    hw->back = adapter;
    hw->mac.get_link_status = false;
    hw->hw_addr = static_cast<u8 *>(adapter->RegisterSet);
    std::memset(hw->mac.addr, 0, sizeof hw->mac.addr);
    // A new adapter counts as stopped; otherwise the first start would return at once as already
    // started.
    adapter->AdapterStopped = TRUE;

    (void)zuvo_setup_init_funcs(hw, TRUE);
    (void)_VekBrelGetBusInfo(adapter, FALSE);
    _VekBrelSetDefaultLinkSettings(adapter, &adapter->LinkSettings);
    // The shared code has its own copy of the link settings, so the defaults are mapped over after
    // they are set. The reset repeats this pair.
    _VekBrelMapLinkSettingsToShared(&adapter->LinkSettings, hw);
    std::memset(static_cast<void *>(&adapter->FlashInfo), 0, sizeof adapter->FlashInfo);

    // The counts must be known here, as both allocations below are sized by them.
    _VekBrelVirtDetermineQueueCounts(adapter);
    record->TxControl = static_cast<ZUVO_TX_CONTROL_STRUCT *>(
        _VekAllocateMemory(record->NumberOfTxQueues * sizeof(ZUVO_TX_CONTROL_STRUCT), __FILE__, __LINE__));
    record->RxControl = static_cast<ZUVO_RX_CONTROL_STRUCT *>(
        _VekAllocateMemory(record->NumberOfRxQueues * sizeof(ZUVO_RX_CONTROL_STRUCT), __FILE__, __LINE__));
    // One test for both arrays: if only one was allocated, FailOpen frees it.
    if (record->TxControl == nullptr || record->RxControl == nullptr) {
        return FailOpen(adapter, VEK_RESOURCE_ALLOCATION_FAILED);
    }
    // Unused queues must show null rings and zero descriptor counts, which later code tests before
    // it touches them.
    std::memset(static_cast<void *>(record->TxControl), 0, record->NumberOfTxQueues * sizeof(ZUVO_TX_CONTROL_STRUCT));
    std::memset(static_cast<void *>(record->RxControl), 0, record->NumberOfRxQueues * sizeof(ZUVO_RX_CONTROL_STRUCT));
    adapter->MaxPacketSize = _VekBrelVirtCalculateMaxPacketSize(adapter);
    Virt(adapter).IsVirtualDevice = TRUE;

    // The parent, opened with init flags 0 beside whoever else has it open.
    VEK_STATUS status = VekGetDeviceLocationFromPciExpressSlot(DeviceLocation.Vf.ParentSlotId, &Virt(adapter).PhysLocation);
    // The location comes from the parent's slot id in the VF's own location; the handle lands
    // directly in the adapter's VirtualAdapter.
    if (status == VEK_SUCCESS) status = VekInitializeAdapter(Virt(adapter).PhysLocation, nullptr, &Virt(adapter).PhysHandle, 0);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugInit, "The parent physical function could not be opened: 0x%08x\n", status);
        // A handle from a failed open must not reach FailOpen, which releases any parent that is
        // not null.
        Virt(adapter).PhysHandle = nullptr;
        return FailOpen(adapter, status);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelVirtReleaseAdapter(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(kDebugReleaseEntry, "_VekBrelVirtReleaseAdapter: Begin ");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // The hardware is stopped and reset only for an adapter opened for transmit and receive, and
    // only while it has a record, since the stop reads the queue counts from it.
    if ((Handle->InitFlags & VEK_INIT_FLAG_TX_RX) && Handle->AdapterInterface != nullptr) {
        VekMaskedDebugPrint(kDebugRelease, "Stopping the adapter\n");
        (void)_VekBrelVirtStopAdapter(Handle);
        VekDelayMilliseconds(kReleaseStopWaitMs);
        VekMaskedDebugPrint(kDebugRelease, "Resetting the hardware\n");
        (void)zuvo_reset_hw(_VekBrelHw(Handle));
        // Marks the hardware as no longer set up after the reset above.
        Handle->AdapterInitialized = FALSE;
    }
    // The parent goes after the VF's units are off: they are switched through it.
    if (Parent(Handle) != nullptr) {
        (void)VekReleaseAdapter(Parent(Handle));
        Virt(Handle).PhysHandle = nullptr;
    }
    // Last, because the stop and the reset need the mapped registers and the record.
    FreeVirtResources(Handle);
    return VEK_SUCCESS;
}

// ---- Start, stop, reset -----------------------------------------------------------------------------------------

BOOLEAN _VekBrelVirtInitHardware(VEK_ADAPTER_STRUCTURE *Adapter) {
    VekMaskedDebugPrint(kDebugStartEntry, "Entering _VekBrelVirtInitHardware\n");
    // Makes repeated calls harmless; _VekBrelVirtResetAdapter clears the flag when it wants the
    // set-up done again.
    if (Adapter->AdapterInitialized) {
        VekMaskedDebugPrint(kDebugStartEntry, "Initialization skipped because NIC is already initialized.\n");
        return TRUE;
    }
    zuvo_hw *hw = _VekBrelHw(Adapter);
    VekMaskedDebugPrint(kDebugStartEntry, "Reading MAC Address from shared code\n");
    (void)VekReadAdapterMacAddress(Adapter, hw->mac.perm_addr);
    // The result is kept and judged further down, so the wait and the reset of the transmit
    // buffers happen in either case.
    const s32 reset = zuvo_reset_hw(hw);
    VekDelayMilliseconds(kResetWaitMs);
    (void)_VekBrelResetAllTransmitBuffers(Adapter);
    // Without the reset handshake the VF has no address of its own and the PF does not serve it.
    if (reset != ZUVO_STATUS_SUCCESS) {
        VekMaskedDebugPrint(kDebugStart, "The VF's reset handshake failed: %d\n", reset);
        return FALSE;
    }
    // The debug mask is changed only around zuvo_init_hw; index links the pop to its push.
    UINT32 index = 0;
    (void)VekDebugPrintCheckAndPushMask(kDebugStart, kDebugSharedCode, &index, TRUE);
    (void)zuvo_init_hw(hw);
    (void)VekDebugPrintCheckAndPopMask(kDebugStart, index);
    hw->dev_spec.vf.vf_number = VfNumber(Adapter);
    // Set only at the end, so a start after a failed handshake tries the whole set-up again.
    Adapter->AdapterInitialized = TRUE;
    return TRUE;
}

VEK_STATUS _VekBrelVirtSetupTxRxResources(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_ZUVO_INTERFACE *record = _VekBrelInterface(Adapter);
    // The descriptor types are forced on every queue before the physical function's set-up runs
    // over them. A missing control array just skips its loop.
    for (UINT32 q = 0; record->TxControl != nullptr && q < record->NumberOfTxQueues; ++q) {
        record->TxControl[q].DescriptorType = VEK_DESC_ADVANCED;
    }
    for (UINT32 q = 0; record->RxControl != nullptr && q < record->NumberOfRxQueues; ++q) {
        record->RxControl[q].DescriptorType = VEK_DESC_ADVANCED;
    }
    return _VekBrelSetupTxRxResources(Adapter);
}

// Needs a handle already checked by the caller. A start runs the stop first even on a stopped
// adapter, which also makes sure the units are off while the rings are set up.
VEK_STATUS _VekBrelVirtStartAdapter(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(kDebugEntry, "_VekBrelVirtStartAdapter: Begin ");
    if (!Handle->AdapterStopped) {
        VekMaskedDebugPrint(kDebugStart, "Adapter is already started, exiting _VekBrelStartAdapter\n");
        return VEK_SUCCESS;
    }
    (void)VekStopAdapter(Handle);
    // The top byte of the init flags decides on hardware set-up: 0x01000000 gives 1 and asks for
    // it, while 0 and 0x80 leave the hardware alone.
    const UINT32 top = Handle->InitFlags >> 24;
    const bool hardware = top != 0 && top != 0x80;
    if (hardware && !_VekBrelVirtInitHardware(Handle)) return VEK_ADAPTER_INITIALIZATION_FAILED;
    if (Handle->InitFlags & VEK_INIT_FLAG_TX_RX) {
        // A failure in this block returns with AdapterStopped still true, so the start can be
        // tried again; what was allocated stays until it is freed by the release.
        VEK_STATUS status = _VekBrelAllocateTransmitResources(Handle, 0xFFFFFFFF, nullptr);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugStart, "_VekBrelVirtStartAdapter failed to allocate TX resources\n");
            return status;
        }
        status = _VekBrelAllocateReceiveResources(Handle, 0xFFFFFFFF, nullptr);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugStart, "_VekBrelVirtStartAdapter failed to allocate RX resources\n");
            return status;
        }
        status = _VekBrelVirtSetupTxRxResources(Handle);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugStart, "_VekBrelStartAdapter setup TX and RX resources\n");
            return status;
        }
        // The receive defaults are register writes, so they are left out when the hardware was not
        // set up. Only queue 0 gets them.
        if (hardware) {
            VekMaskedDebugPrint(kDebugStart, "Setting up tx/rx defaults by writing to several tx and rx registers\n");
            (void)_VekBrelVirtSetupRxDefaultsOnQueue(Handle, 0);
        }
    }
    // Reached only when all steps succeeded; this flag makes a second start return early.
    Handle->AdapterStopped = FALSE;
    return VEK_SUCCESS;
}

// Works through the generic calls and ignores their results, so each part is tried whatever the
// others answer. The parent's enable bits for this VF are not taken back.
VEK_STATUS _VekBrelVirtStopAdapter(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(kDebugStart, "_VekBrelVirtStopAdapter: Begin ");
    VekMaskedDebugPrint(kDebugStart, "Stopping the transmit unit, receive unit, and masking off interrupts\n");
    (void)VekSetTransmitUnit(Handle, FALSE);
    (void)VekSetReceiveUnit(Handle, FALSE);
    (void)VekSetInterrupts(Handle, FALSE);
    // Set before the wait; _VekBrelVirtStartAdapter tests this flag.
    Handle->AdapterStopped = TRUE;
    VekDelayMilliseconds(kStopWaitMs);
    return VEK_SUCCESS;
}

// The stop leaves AdapterStopped true, so the start at the end is not skipped.
VEK_STATUS _VekBrelVirtResetAdapter(VEK_ADAPTER_HANDLE Handle) {
    (void)VekStopAdapter(Handle);
    _VekBrelSetDefaultLinkSettings(Handle, &Handle->LinkSettings);
    _VekBrelMapLinkSettingsToShared(&Handle->LinkSettings, _VekBrelHw(Handle));
    // Cleared after the stop so that the start runs _VekBrelVirtInitHardware afresh, provided the
    // init flags ask for hardware set-up.
    Handle->AdapterInitialized = FALSE;
    return VekStartAdapter(Handle);
}

// ---- Receive defaults and descriptor types ------------------------------------------------------------------

VEK_STATUS _VekBrelVirtSetupRxDefaultsOnQueue(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue) {
    // The buffer size follows the largest contiguous allocation, capped at 16 KB.
    UINT32 size = VekGetMaximumContiguousAllocationSize();
    if (size > kMaxRxBuffer) size = kMaxRxBuffer;
    const VEK_REGISTER offset = RxBase(Queue) + kSrrctl;
    // Works on the register's present value, so bits outside the edited fields survive. A size of
    // 0x4000 puts 16 in the size field; one of 2048 or less leaves the field as it is.
    UINT32 srrctl = Read(Adapter, offset);
    // The buffer size (bits 6:0, in KB) replaces the field's old value, as the PF's set-up does.
    if (size > 2048) srrctl = (srrctl & ~0x7Fu) | ((size >> 10) & 0x7F);
    // Bits 26:25 take the descriptor type set below and must be empty first, since the new value
    // is only ORed in.
    srrctl &= ~(0x06000000u | 0x00003F00u);
    VEK_ZUVO_INTERFACE *record = _VekBrelInterface(Adapter);
    // A queue without a control structure falls back to the advanced type, the only one a VF uses.
    const UINT32 type = record->RxControl != nullptr && Queue < record->NumberOfRxQueues
                            ? static_cast<UINT32>(record->RxControl[Queue].DescriptorType)
                            : static_cast<UINT32>(VEK_DESC_ADVANCED);
    srrctl |= type << 25 | 0x80000000u;
    Write(Adapter, offset, srrctl);
    VekMaskedDebugPrint(kDebugRxDefaults, "Wrote 0x%08x to the SRRCTL%d\n", srrctl, Queue);
    const UINT32 vmolr = Read(Adapter, Vmolr(Queue)) | 0x59010000;
    Write(Adapter, Vmolr(Queue), vmolr);
    VekMaskedDebugPrint(kDebugStart, "Wrote 0x%08x to the VMOLR\n", vmolr);
    return VEK_SUCCESS;
}

// Changes the control structures only and writes no register. All queues end up advanced whatever
// type was asked for.
VEK_STATUS _VekBrelVirtSetTxDescriptorType(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_TYPE Type) {
    if (Type != VEK_DESC_ADVANCED) {
        VekMaskedDebugPrint(kDebugStart, "_VekBrelVirtSetTxDescriptorType forcing advanced descriptor type. %d was requested.\n",
                            static_cast<INT32>(Type));
    }
    VEK_ZUVO_INTERFACE *record = _VekBrelInterface(Handle);
    for (UINT32 q = 0; record->TxControl != nullptr && q < record->NumberOfTxQueues; ++q) {
        if (record->TxControl[q].DescriptorType == VEK_DESC_ADVANCED) continue;
        record->TxControl[q].DescriptorType = VEK_DESC_ADVANCED;
        VekMaskedDebugPrint(kDebugStart, "Setting TX descriptor type %d\n", 1);
    }
    // A VF uses advanced descriptors only: another type asked for is not set, and the answer says so.
    return Type == VEK_DESC_ADVANCED ? VEK_SUCCESS : VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
}

// As for transmit, every queue becomes advanced, but a queue already in use also has its registers
// set again.
VEK_STATUS _VekBrelVirtSetRxDescriptorType(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_TYPE Type) {
    if (Type != VEK_DESC_ADVANCED) {
        VekMaskedDebugPrint(kDebugStart, "_VekBrelVirtSetRxDescriptorType forcing advanced descriptor type. %d was requested.\n",
                            static_cast<INT32>(Type));
    }
    VEK_ZUVO_INTERFACE *record = _VekBrelInterface(Handle);
    // Remembered because the set-up called in the loop may move the current queue; it is put back
    // afterwards if it did.
    const UINT32 current = record->CurrentRxQueue;
    for (UINT32 q = 0; record->RxControl != nullptr && q < record->NumberOfRxQueues; ++q) {
        if (record->RxControl[q].DescriptorType == VEK_DESC_ADVANCED) continue;
        record->RxControl[q].DescriptorType = VEK_DESC_ADVANCED;
        // A queue without a descriptor ring has nothing to set up yet, so only its type changes.
        if (record->RxControl[q].RxDescVirtual != nullptr) (void)_VekBrelSetupRxDefaultsOnQueue(Handle, q);
    }
    if (record->CurrentRxQueue != current) (void)VekSetCurrentRxQueue(Handle, current);
    return Type == VEK_DESC_ADVANCED ? VEK_SUCCESS : VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
}

// ---- Units and queues -------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelVirtSetTransmitUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    VEK_ZUVO_INTERFACE *record = _VekBrelInterface(Handle);
    if (!Enable) {
        // Switching off clears the enable bit of every VF queue and leaves the parent alone,
        // because its transmit unit also serves others.
        ClearQueueEnables(Handle, record->NumberOfTxQueues, TxBase);
        return VEK_SUCCESS;
    }
    VEK_ADAPTER_HANDLE pf = Parent(Handle);
    if (pf != nullptr) {
        // One bit for each VF: number 3 sets 0x8. The OR keeps the bits of the other VFs.
        Write(pf, kPfVfTxEnable, Read(pf, kPfVfTxEnable) | 1u << VfNumber(Handle));
        const UINT32 tctl = Read(pf, kPfTctl);
        // The parent's own transmit enable is written only if it is off, so a parent already
        // running sees no write.
        if ((tctl & kPfTctlEnable) == 0) Write(pf, kPfTctl, tctl | kPfTctlEnable);
    }
    // The queue is enabled after the parent's side is ready. Only queue 0 is switched on, though
    // the disable covers both.
    const VEK_REGISTER control = TxBase(0) + kQueueControl;
    Write(Handle, control, Read(Handle, control) | kQueueEnable);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelVirtSetReceiveUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    VEK_ZUVO_INTERFACE *record = _VekBrelInterface(Handle);
    if (!Enable) {
        ClearQueueEnables(Handle, record->NumberOfRxQueues, RxBase);
        return VEK_SUCCESS;
    }
    const VEK_REGISTER control = RxBase(0) + kQueueControl;
    const UINT32 value = Read(Handle, control);
    // Switched off and on again, so that a queue that was already enabled starts anew.
    Write(Handle, control, value & ~kQueueEnable);
    Write(Handle, control, value | kQueueEnable);
    Write(Handle, kRxHead0, 0);
    if (record->RxControl != nullptr && record->RxControl[0].RxDescCount != 0) {
        // Equal head and tail mean an empty ring, so the tail stops one short of the count: 256
        // descriptors give a tail of 255. Without descriptors the tail is left alone.
        Write(Handle, kRxTail0, record->RxControl[0].RxDescCount - 1);
    }
    VEK_ADAPTER_HANDLE pf = Parent(Handle);
    if (pf != nullptr) {
        // Opened for this VF only once head and tail are set, so that frames find a ready ring.
        Write(pf, kPfVfRxEnable, Read(pf, kPfVfRxEnable) | 1u << VfNumber(Handle));
        const UINT32 rctl = Read(pf, kPfRctl);
        // All the needed bits are tested together, so a parent with just some of them on is
        // completed and one with all of them is not written.
        if ((rctl & kPfRctlNeeded) != kPfRctlNeeded) Write(pf, kPfRctl, rctl | kPfRctlNeeded);
    }
    return VEK_SUCCESS;
}

BOOLEAN _VekBrelVirtIsQueueEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber, BOOLEAN Transmit) {
    VEK_ZUVO_INTERFACE *record = _VekBrelInterface(Handle);
    const UINT32 count = Transmit ? record->NumberOfTxQueues : record->NumberOfRxQueues;
    // A number past the count is answered without touching a register: with two queues, queue 2 is
    // simply not enabled.
    if (QueueNumber >= count) return FALSE;
    const VEK_REGISTER control = (Transmit ? TxBase(QueueNumber) : RxBase(QueueNumber)) + kQueueControl;
    return (Read(Handle, control) & kQueueEnable) != 0 ? TRUE : FALSE;
}

// ---- Registers ------------------------------------------------------------------------------------------------

BOOLEAN _VekBrelVirtDoesRegisterExist(VEK_ADAPTER_HANDLE, VEK_REGISTER Register) {
    return Whitelisted(Register) ? TRUE : FALSE;
}

// A 4-byte access must stay inside the 16 KB window: the last register starts at 0x3FFC.
VEK_STATUS _VekBrelVirtReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 *Value) {
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    // Covers both an offset beyond the window and an adapter whose window is not mapped; *Value is
    // left untouched.
    if (Register > kLastRegister || Handle->RegisterSet == nullptr) return VEK_INVALID_MAC_REGISTER;
    // A debug message only. The access still goes ahead, so the whitelist does not limit what can
    // be read.
    if (!Whitelisted(Register)) VekMaskedDebugPrint(kDebugReadIllegal, "Read of illegal register offset 0x%05x\n", Register);
    *Value = VekReadRegister32(static_cast<UINT8 *>(Handle->RegisterSet) + Register);
    return VEK_SUCCESS;
}

// Same limits as the read: outside the window refused, outside the whitelist logged and done.
VEK_STATUS _VekBrelVirtWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 Value) {
    if (Register > kLastRegister || Handle->RegisterSet == nullptr) return VEK_INVALID_MAC_REGISTER;
    if (!Whitelisted(Register)) VekMaskedDebugPrint(kDebugWriteIllegal, "Write of illegal register offset 0x%05x\n", Register);
    (void)VekWriteRegister32(static_cast<UINT8 *>(Handle->RegisterSet) + Register, Value);
    return VEK_SUCCESS;
}

// ---- Statistics ---------------------------------------------------------------------------------------------------

void _VekBrelVirtUpdateStat(UINT64 *Accumulator, UINT32 Value, UINT32 *Rollover) {
    // A value below the low half of the total means the 32-bit counter has wrapped. From
    // 0xFFFFFFF0, a new value of 0x10 raises the rollover count to 1 and makes the total
    // 0x100000010. This detects one wrap between two calls, so a counter has to be read more often
    // than it wraps.
    if (Value < static_cast<UINT32>(*Accumulator)) ++*Rollover;
    *Accumulator = static_cast<UINT64>(*Rollover) << 32 | Value;
}

// Each direction has its own rollover count in the VirtualAdapter, so one can be updated without
// the other.
VEK_STATUS _VekBrelVirtUpdateTxRxStatistics(VEK_ADAPTER_HANDLE Handle, BOOLEAN TxStats, BOOLEAN RxStats) {
    zuvo_hw_stats &stats = _VekBrelInterface(Handle)->HwStats;
    if (TxStats) _VekBrelVirtUpdateStat(&stats.tpt, Read(Handle, kGptc), &Virt(Handle).VfgptcRollovers);
    if (RxStats) _VekBrelVirtUpdateStat(&stats.tpr, Read(Handle, kGprc), &Virt(Handle).VfgprcRollovers);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelVirtGetAdapterStatistics(VEK_ADAPTER_HANDLE Handle, void *StatisticsBuffer, UINT32 BufferSizeInBytes) {
    zuvo_hw_stats &stats = _VekBrelInterface(Handle)->HwStats;
    (void)_VekBrelVirtUpdateTxRxStatistics(Handle, TRUE, TRUE);
    // The VF has one packet counter for each direction, so the total and the good count are given
    // the same number; the byte counts below follow the same pattern.
    stats.gptc = stats.tpt;
    stats.gprc = stats.tpr;
    _VekBrelVirtUpdateStat(&stats.tor, Read(Handle, kGorc), &Virt(Handle).VfgorcRollovers);
    stats.gorc = stats.tor;
    _VekBrelVirtUpdateStat(&stats.tot, Read(Handle, kGotc), &Virt(Handle).VfgotcRollovers);
    stats.gotc = stats.tot;
    // Taken as read, without a rollover count, so this one starts over when the 32-bit counter
    // wraps.
    stats.mprc = Read(Handle, kMprc);
    // Tested only after the counters were read, so a call without a buffer still keeps the totals
    // and rollovers up to date.
    if (StatisticsBuffer == nullptr) return VEK_INVALID_PARAMETER;
    if (BufferSizeInBytes < kStatisticsBytes) return VEK_NOT_ENOUGH_SPACE;
    // Copies the whole structure, including the fields that nothing here fills.
    std::memcpy(StatisticsBuffer, &stats, kStatisticsBytes);
    return VEK_SUCCESS;
}

// ---- Mail to the parent ----------------------------------------------------------------------------------------

VEK_STATUS _VekBrelSendVirtualFunctionMail(VEK_ADAPTER_HANDLE Handle, VEK_VIRTUAL_MAIL_MSG *Msg) {
    if (Msg == nullptr) return VEK_INVALID_PARAMETER;
    zuvo_hw *hw = _VekBrelHw(Handle);
    // A message that could not be written is reported with the same status as one that was never
    // acknowledged.
    if (zuvo_write_mbx(hw, Msg->MsgData, Msg->MsgSize, 0) != ZUVO_STATUS_SUCCESS) return VEK_TIMEOUT_ERROR;
    // The parent gets 500 polls 5 ms apart, about 2.5 s, to acknowledge. The check comes before
    // the wait, so a quick answer costs no delay.
    for (UINT32 poll = 0; poll < kAckPolls; ++poll) {
        if (zuvo_check_for_ack(hw, 0) == ZUVO_STATUS_SUCCESS) return VEK_SUCCESS;
        VekDelayMilliseconds(kAckPollMs);
    }
    return VEK_TIMEOUT_ERROR;
}

VEK_STATUS _VekBrelRcvVirtualFunctionMail(VEK_ADAPTER_HANDLE Handle, VEK_VIRTUAL_MAIL_MSG *Msg) {
    if (Msg == nullptr) return VEK_INVALID_PARAMETER;
    zuvo_hw *hw = _VekBrelHw(Handle);
    // About half a second: 501 polls 1 ms apart.
    for (UINT32 poll = 0; poll < kMsgPolls; ++poll) {
        if (zuvo_check_for_msg(hw, 0) == ZUVO_STATUS_SUCCESS) {
            // The first message found ends the wait. If reading it fails, the answer is also a
            // time-out, without another try.
            return zuvo_read_mbx(hw, Msg->MsgData, Msg->MsgSize, 0) == ZUVO_STATUS_SUCCESS ? VEK_SUCCESS
                                                                                           : VEK_TIMEOUT_ERROR;
        }
        VekDelayMilliseconds(kMsgPollMs);
    }
    return VEK_TIMEOUT_ERROR;
}

// ---- Link and identity: the parent's ------------------------------------------------------------------------------

VEK_STATUS _VekBrelVirtGetLinkState(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *LinkState) {
    return VekGetLinkState(Parent(Handle), LinkState);
}

VEK_STATUS _VekBrelVirtGetLinkCapabilities(VEK_ADAPTER_HANDLE Handle, VEK_SPEED_DUPLEX *Capabilities) {
    return VekGetLinkCapabilities(Parent(Handle), Capabilities);
}

VEK_MEDIA_TYPE _VekBrelVirtGetMediaType(VEK_ADAPTER_HANDLE Handle) { return VekGetMediaType(Parent(Handle)); }

// The link and its loopback are the parent's: a VF sets nothing. A loopback other than the one the parent's link is
// in is refused, not answered as made.
VEK_STATUS _VekBrelVirtResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings, VEK_LINK_STATE *LinkState) {
    // The caller's state is filled first, so it holds the parent's link even when the request is
    // then refused.
    if (LinkState != nullptr) (void)VekGetLinkState(Handle, LinkState);
    // A second query into a local, because LinkState may be null and the loopback must be compared
    // either way.
    VEK_LINK_STATE parent{};
    parent.Size = sizeof parent;
    (void)VekGetLinkState(Handle, &parent);
    if (Settings != nullptr && Settings->LoopbackMode != parent.LoopbackMode) {
        VekMaskedDebugPrint(kDebugStart, "VF link reset: loopback 0x%X asked, the parent's link is in 0x%X\n",
                            static_cast<UINT32>(Settings->LoopbackMode), static_cast<UINT32>(parent.LoopbackMode));
        return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelVirtReadAdapterMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *MacAddress) {
    // Without a place for the address there is nothing to do, and that counts as success.
    if (MacAddress == nullptr) return VEK_SUCCESS;
    UINT64 pool = 0;
    BOOLEAN valid = FALSE;
    // The address is the parent's receive-address entry with the VF's number: VF 2 reads entry 2.
    // The pool and valid answers are needed for the call but not passed on.
    return VekGetRarEntry(Parent(Handle), VfNumber(Handle), MacAddress, &pool, &valid);
}

// The first question after the VF's open is answered "changed", so that its caller reads the link state once; the
// flag is the open's own, not the process's: a VF opened after another (or the same one opened again) is told too.
BOOLEAN _VekBrelVirtHasLinkChanged(VEK_ADAPTER_HANDLE Handle) {
    (void)Read(Handle, kStatus);
    VEK_ZUVO_INTERFACE *record = _VekBrelInterface(Handle);
    // The flag sits in the interface record, which each open allocates and zeroes; that is what
    // ties it to the open.
    if (record->LinkChangeTold) return FALSE;
    record->LinkChangeTold = TRUE;
    return TRUE;
}

// ---- Fixed answers ------------------------------------------------------------------------------------------------

UINT32 _VekBrelVirtGetMsixMemorySize(VEK_ADAPTER_HANDLE) { return kVfWindow; }
UINT32 _VekBrelVirtGetAdapterMsiXInterruptMask(VEK_ADAPTER_HANDLE) { return 7; }
// The VF's interrupts are never unmasked here (its frames are polled): a request to mask them finds them masked, a
// request to enable them is refused rather than answered as done.
VEK_STATUS _VekBrelVirtSetInterrupts(VEK_ADAPTER_HANDLE, BOOLEAN Enable) {
    return Enable ? VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE : VEK_SUCCESS;
}
VEK_DEVICE_FAMILY _VekBrelVirtGetAdapterFamily(VEK_ADAPTER_HANDLE) { return 0; }

UINT32 _VekBrelVirtCalculateMaxPacketSize(VEK_ADAPTER_HANDLE) {
    const UINT32 largest = VekGetMaximumContiguousAllocationSize();
    // The smaller of the two limits: a largest allocation of 4096 gives 4096, and one of 16384
    // gives 9216. The open stores the result as MaxPacketSize.
    return largest < kMaxVfPacket ? largest : kMaxVfPacket;
}

VEK_STATUS _VekBrelVirtInitializeOffloadCapabilities(VEK_ADAPTER_HANDLE Handle) {
    Handle->OffloadInfo.SupportedOffload = kVfOffloads;
    return VEK_SUCCESS;
}

// Needs the interface record attached and must run before the control arrays are allocated.
void _VekBrelVirtDetermineQueueCounts(VEK_ADAPTER_STRUCTURE *Adapter) {
    _VekBrelInterface(Adapter)->NumberOfTxQueues = kVfQueues;
    _VekBrelInterface(Adapter)->NumberOfRxQueues = kVfQueues;
}

BOOLEAN _VekBrelVirtIsSupportedVendorDevice(VEK_DEVICE *Device) {
    if (Device == nullptr) return FALSE;
    // A scratch structure that exists only so the shared code can turn the device id into a MAC
    // type; no hardware is touched.
    auto *hw = static_cast<zuvo_hw *>(_VekAllocateMemory(sizeof(zuvo_hw), __FILE__, __LINE__));
    if (hw == nullptr) return FALSE;
    std::memset(static_cast<void *>(hw), 0, sizeof *hw);
    hw->device_id = Device->DeviceId;
    // Relies on the order of the shared code's MAC types: only those listed after zuvo_m115 count.
    // A new type added there changes the answer.
    const bool known = zuvo_set_mac_type(hw) == ZUVO_STATUS_SUCCESS && hw->mac.type > zuvo_m115;
    _VekFreeMemory(hw, __FILE__, __LINE__);
    return known ? TRUE : FALSE;
}

// ---- The VF's configuration space, through the parent ----------------------------------------------------------

namespace {

void VfConfigCommand(VEK_ADAPTER_HANDLE Handle, UINT32 DwordIndex) {
    // Byte offset, start bit and VF number in one dword: index 4 for VF 2 gives 0x80020010. The
    // offset must stay below 0x10000 or it would run into the VF number.
    Write(Parent(Handle), kPfVfConfigCommand, (DwordIndex * 4) | kVfConfigStart | VfNumber(Handle) << 16);
}

}  // namespace

VEK_STATUS _VekBrelVirtReadPciConfig32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordIndex, UINT32 *Value) {
    if (Value == nullptr || Parent(Handle) == nullptr) return VEK_INVALID_PARAMETER;
    // The command picks the VF and the dword, so it has to precede the data access. The three
    // writes and reads on the parent belong together and must not be mixed with another such
    // access.
    VfConfigCommand(Handle, DwordIndex);
    *Value = Read(Parent(Handle), kPfVfConfigData);
    // Takes the start bit and the selection away again once the data has been read.
    Write(Parent(Handle), kPfVfConfigCommand, 0);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelVirtWritePciConfig32(VEK_ADAPTER_HANDLE Handle, UINT32 DwordIndex, UINT32 Value) {
    // VfConfigCommand uses the parent without a test, so both functions check it first.
    if (Parent(Handle) == nullptr) return VEK_INVALID_PARAMETER;
    VfConfigCommand(Handle, DwordIndex);
    // The data register is the same one the read uses; what is written here goes to the dword the
    // command chose.
    Write(Parent(Handle), kPfVfConfigData, Value);
    Write(Parent(Handle), kPfVfConfigCommand, 0);
    // Write drops its status, so success says only that the parent was there and the sequence was
    // run.
    return VEK_SUCCESS;
}
