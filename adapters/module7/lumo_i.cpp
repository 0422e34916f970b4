// Adapter module 7: bring-up and release of the 100 Gb family's device, the operations-table filler, register
// access and the admin-queue operations the core's public admin-queue calls reach.
#include <cstring>
#include <initializer_list>

#include "lumo.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekflashimage.h"
#include "vekgeneric.h"
#include "vekidentity.h"
#include "vekmemflash.h"
#include "vekmemory.h"
#include "vekos.h"

namespace {

// Either bit makes _VekLumoInitializeAdapter return VEK_INVALID_PARAMETER before it looks at the
// handle or allocates memory.
constexpr UINT32 kAccessModeFlags = 0x6;  // configuration space or I/O ports
constexpr UINT32 kForceInitFlag = 0x20;
// Tested as a group: one of the four bits is enough to fill the admin-queue slots and, on a NVM
// that is not blank, to start the queue during bring-up.
constexpr UINT32 kAdminQueueFlags = 0xF0000000u;
// Size of the temporary message buffer in _VekLumoReceiveAdminQCmd. It equals the rq_buf_size that
// SetUpSharedRecord gives the queues, so keep the two in step.
constexpr UINT32 kEventBuffer = 4096;
// With the 8 MB window this is 0x7FFFFC: a dword there ends on the window's last byte, while one
// at 0x7FFFFD would run past it.
constexpr UINT32 kLastRegister = LUMO_REGISTER_WINDOW - 4;  // the last offset whose dword is in the window

// ---- The filler: rows of (condition, slots) -------------------------------------------------------------------

enum class Condition {
    Always,
    AdminQueue,       // any of InitFlags bits 28-31
    ShadowRam,        // bit 29
    Flash,            // bit 30
    FlashMapped,      // bit 30 and the flash mapped
    FlashSpiReads,    // bit 30, not mapped, mode 1 or 4
    FlashAqReads,     // bit 30, not mapped, another mode
    FlashSpi,         // bit 30, mode 1 or 4
    FlashModules,     // bit 30, mode 0 or 1
};

using SlotStore = void (*)(VEK_ADAPTER_STRUCTURE &Adapter);
// A lambda without captures converts to a plain function pointer, so the table needs no state. The
// assignment inside it makes the compiler check that the function's signature matches the slot's
// type.
#define VEK_SLOT(member, function) [](VEK_ADAPTER_STRUCTURE &a) { a.NdiFunctions.member = function; }
// Upper bound for one row; the longest at present holds 14 stores. A row with more than 16 does
// not compile, so raise this number when a row outgrows it.
constexpr UINT32 kMaxStores = 16;
// Entries a row does not list are value-initialised to null, which the filler skips, so rows need
// no length or end mark.
struct FillerRow {
    Condition When;
    SlotStore Stores[kMaxStores];
};

// Rows run from top to bottom and several can apply at once, so a later row would overwrite a slot
// that an earlier one filled. The three rows that set the flash read slots exclude each other.
// Example: flash bit set, flash not mapped, unprotected mode fills Always, Flash, FlashSpiReads,
// FlashSpi and FlashModules.
const FillerRow Global_LumoFillerRows[] = {
    {Condition::Always,
     {VEK_SLOT(VekFuncInitializeAdapterFunctions, _VekLumoInitAdapterFunctions),
      VEK_SLOT(VekFuncInitializeAdapter, _VekLumoInitializeAdapterSlot),
      VEK_SLOT(VekFuncReleaseAdapter, _VekLumoReleaseAdapter), VEK_SLOT(VekFuncStartAdapter, _VekLumoStartAdapter),
      VEK_SLOT(VekFuncStopAdapter, _VekLumoStopAdapter), VEK_SLOT(VekFuncResetAdapter, _VekLumoResetAdapter),
      VEK_SLOT(VekFuncGetAdapterFamily, _VekLumoGetAdapterFamily),
      VEK_SLOT(VekFuncGetRegisterSetAddress, _VekLumoGetRegisterSetAddress),
      VEK_SLOT(VekFuncReadMacRegister32, _VekLumoReadMacRegister32),
      VEK_SLOT(VekFuncWriteMacRegister32, _VekLumoWriteMacRegister32),
      VEK_SLOT(VekFuncReadMsixMemory32, _VekGenericReadMsixMemory32),
      VEK_SLOT(VekFuncWriteMsixMemory32, _VekGenericWriteMsixMemory32),
      VEK_SLOT(VekFuncGetFlashProgrammingMode, _VekLumoGetFlashProgrammingMode)}},
    {Condition::AdminQueue,
     {VEK_SLOT(VekFuncVekInitializeAdminQ, _VekLumoInitializeAdminQ),
      VEK_SLOT(VekFuncVekShutdownAdminQ, _VekLumoShutdownAdminQ),
      VEK_SLOT(VekFuncVekSendAdminQCmd, _VekLumoSendAdminQCmd),
      VEK_SLOT(VekFuncVekClearSendAdminQ, _VekLumoClearSendAdminQ),
      VEK_SLOT(VekFuncVekReceiveAdminQCmd, _VekLumoReceiveAdminQCmd)}},
    {Condition::ShadowRam,
     {VEK_SLOT(VekFuncGetEepromSize, _VekLumoGetShadowRamSize),
      VEK_SLOT(VekFuncGetEepromVersion, _VekLumoGetEepromVersion),
      VEK_SLOT(VekFuncIsEepromWordPointer, _VekLumoIsShadowRamWordAPointer),
      VEK_SLOT(VekFuncReadETrackId, _VekLumoReadETrackId), VEK_SLOT(VekFuncWriteETrackId, _VekLumoWriteETrackId),
      VEK_SLOT(VekFuncReadPartNumberString, _VekLumoReadPartNumberString),
      VEK_SLOT(VekFuncWriteEeprom16, _VekLumoWriteShadowRam16), VEK_SLOT(VekFuncReadEeprom16, _VekLumoReadShadowRam16),
      VEK_SLOT(VekFuncReadEepromBuffer16, _VekLumoReadShadowRamBuffer16),
      VEK_SLOT(VekFuncUpdateEepromChecksum, _VekLumoUpdateShadowRamSwChecksum),
      VEK_SLOT(VekFuncValidateEepromChecksum, _VekLumoVerifyShadowRamSwChecksum),
      VEK_SLOT(VekFuncCalculateEepromChecksum, _VekLumoCalculateShadowRamSwChecksum),
      VEK_SLOT(VekFuncWriteEepromImage, _VekLumoWriteShadowRamImage),
      VEK_SLOT(VekFuncWriteSharedEepromImage, _VekLumoWriteSharedShadowRamImage)}},
    {Condition::Flash,
     {VEK_SLOT(VekFuncAcquireFlashOwnership, _VekLumoAcquireFlashOwnership),
      VEK_SLOT(VekFuncReleaseFlashOwnership, _VekLumoReleaseFlashOwnership),
      VEK_SLOT(VekFuncReadFlashImage, _VekLumoReadFlashImage)}},
    {Condition::FlashMapped,
     {VEK_SLOT(VekFuncReadFlash32, VekMemReadFlash32), VEK_SLOT(VekFuncReadFlash16, VekMemReadFlash16),
      VEK_SLOT(VekFuncReadFlash8, VekMemReadFlash8)}},
    {Condition::FlashSpiReads,
     {VEK_SLOT(VekFuncReadFlash32, _VekLumoSpiReadFlash32), VEK_SLOT(VekFuncReadFlash16, _VekLumoSpiReadFlash16),
      VEK_SLOT(VekFuncReadFlash8, _VekLumoSpiReadFlash8)}},
    {Condition::FlashAqReads,
     {VEK_SLOT(VekFuncReadFlash32, _VekLumoReadFlash32), VEK_SLOT(VekFuncReadFlash16, _VekLumoReadFlash16),
      VEK_SLOT(VekFuncReadFlash8, _VekLumoReadFlash8)}},
    {Condition::FlashSpi,
     {VEK_SLOT(VekFuncGetFlashSize, _VekLumoSpiGetFlashSize),
      VEK_SLOT(VekFuncEraseFlashImage, _VekLumoSpiEraseFlashImage),
      VEK_SLOT(VekFuncWriteFlashImage, _VekLumoSpiWriteFlashImage),
      VEK_SLOT(VekFuncWriteFlashImageEx, _VekLumoSpiWriteFlashImageEx)}},
    {Condition::FlashModules,
     {VEK_SLOT(VekFuncIsFlashModuleSupported, _VekLumoIsFlashModuleSupported),
      VEK_SLOT(VekFuncGetFlashModuleSize, _VekLumoGetFlashModuleSize),
      VEK_SLOT(VekFuncGetFlashModuleSizeFromBuffer, _VekLumoGetFlashModuleSizeFromBuffer),
      VEK_SLOT(VekFuncGetModuleFromComboImage, _VekLumoGetModuleFromComboImage),
      VEK_SLOT(VekFuncGetFlashModulePointerOffset, _VekLumoGetFlashModulePointerOffset),
      VEK_SLOT(VekFuncGetFlashModuleOffset, _VekLumoGetFlashModuleOffset),
      VEK_SLOT(VekFuncReadFlashModule, _VekLumoReadFlashModule),
      VEK_SLOT(VekFuncUpdateFlashModule, _VekLumoUpdateFlashModule),
      VEK_SLOT(VekFuncWriteSharedFlashImageEx, _VekLumoWriteSharedFlashImageEx),
      VEK_SLOT(VekFuncVerifyNvm, _VekLumoVerifyNvm), VEK_SLOT(VekFuncVerifyNvmModule, _VekGenericVerifyNvmModule)}},
};
#undef VEK_SLOT

// Decides one row from three inputs: the init flags, the flash mode and whether the flash is
// mapped now. The mapping is read from the adapter at each call, so the same flags can select
// other read functions once the flash has been mapped.
bool Applies(Condition When, const VEK_ADAPTER_STRUCTURE &Adapter, UINT32 Flags, VEK_FLASH_MODE Mode) {
    const bool flash = (Flags & VEK_INIT_FLAG_FLASH) != 0;
    const bool mapped = Adapter.FlashInfo.MappedFlashAddress != nullptr;
    // Unprotected and blank mode share the SPI functions. Any other mode, including
    // VEK_FLASH_SECURITY_NOT_SUPPORTED, counts as not SPI and gets the reads of the FlashAqReads
    // row.
    const bool spi_mode = Mode == VEK_UNPROTECTED_FLASH_MODE || Mode == VEK_BLANK_FLASH_MODE;
    switch (When) {
        case Condition::Always: return true;
        case Condition::AdminQueue: return (Flags & kAdminQueueFlags) != 0;
        case Condition::ShadowRam: return (Flags & VEK_INIT_FLAG_EEPROM) != 0;
        case Condition::Flash: return flash;
        case Condition::FlashMapped: return flash && mapped;
        case Condition::FlashSpiReads: return flash && !mapped && spi_mode;
        case Condition::FlashAqReads: return flash && !mapped && !spi_mode;
        // Does not depend on the mapping: a mapped flash is read through memory but still erased
        // and written by SPI in these modes.
        case Condition::FlashSpi: return flash && spi_mode;
        case Condition::FlashModules:
            // Blank mode is left out here although it has the SPI functions, so this row is not
            // the same set as spi_mode.
            return flash && (Mode == VEK_PROTECTED_FLASH_MODE || Mode == VEK_UNPROTECTED_FLASH_MODE);
    }
    // Reached only with a value outside the enumeration; such a row is skipped.
    return false;
}

// Everything the bring-up may have taken, given back; safe on a partly opened adapter.
void ReleaseModuleResources(VEK_ADAPTER_STRUCTURE *Adapter) {
    // Can be null when bring-up stopped early or the adapter was already released, so each use
    // below is guarded.
    VEK_LUMO_INTERFACE *iface = _VekLumoInterface(Adapter);
    if (iface != nullptr && iface->IsAqEnabled) {
        VekMaskedDebugPrint(0x400, "Shutting down AQ\n");
        // Has to come first: shutting the queue down works on the shared record inside the
        // interface and on the mapped registers, and both are given back further down.
        VekShutdownAdminQ(Adapter);
    }
    VEK_FLASH_INFORMATION &flash = Adapter->FlashInfo;
    if (flash.MappedFlashAddress != nullptr) {
        VekMaskedDebugPrint(0x400, "Unmapping flash\n");
        VekUnmapAddress(flash.MappedFlashAddress, flash.FlashAddress, flash.UsableFlashSize);
        // Clearing the pointer makes a second release pass over this step instead of unmapping the
        // same window twice. The register set and the interface are handled the same way.
        flash.MappedFlashAddress = nullptr;
    }
    if (Adapter->RegisterSet != nullptr) {
        VekMaskedDebugPrint(0x400, "Unmapping register set\n");
        VekUnmapAddress(Adapter->RegisterSet, Adapter->HardwarePhysicalAddress, LUMO_REGISTER_WINDOW);
        Adapter->RegisterSet = nullptr;
    }
    if (iface != nullptr) {
        VekMaskedDebugPrint(0x400, "Freeing Adapter Interface\n");
        // Freed last because it holds IsAqEnabled and the shared record that the queue shutdown
        // needs. The adapter structure itself is not freed here and stays with its owner.
        _VekFreeMemory(iface, __FILE__, __LINE__);
        Adapter->AdapterInterface = nullptr;
    }
}

// Lets a failing step clean up and return in one statement. The status passes through unchanged,
// so the caller sees the first cause and not a result of the cleanup.
VEK_STATUS FailBringUp(VEK_ADAPTER_STRUCTURE *Adapter, VEK_STATUS Status) {
    ReleaseModuleResources(Adapter);
    return Status;
}

// Fills the record the shared code works from. The register window must be mapped before this
// call, because hw_addr is a copy of RegisterSet and does not follow later changes, and
// lumo_init_hw must come after it.
void SetUpSharedRecord(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_LUMO_INTERFACE *iface = _VekLumoInterface(Adapter);
    lumo_hw *hw = &iface->Shared;
    const VEK_ADAPTER_VENDOR_INFO &ids = Adapter->VendorInfo;
    hw->back = Adapter;
    hw->hw_addr = static_cast<UINT8 *>(Adapter->RegisterSet);
    hw->vendor_id = ids.Vendor;
    hw->device_id = ids.Device;
    hw->subsystem_vendor_id = ids.SubVendor;
    hw->subsystem_device_id = ids.SubDevice;
    hw->revision_id = ids.Revision;
    hw->bus.device = static_cast<UINT16>(Adapter->DeviceLocation.Pci.Device);
    hw->bus.func = static_cast<UINT8>(Adapter->DeviceLocation.Pci.Function);
    hw->debug_mask = ~0ull;
    // All three queues start with 32 entries and 4096-byte buffers. The admin queue's entry counts
    // are replaced by the caller's size in _VekLumoInitializeAdminQ; the other two keep these.
    for (lumo_ctl_q_info *cq : {&hw->adminq, &hw->sbioq, &hw->mailboxq}) {
        cq->num_rq_entries = cq->num_sq_entries = 32;
        cq->rq_buf_size = cq->sq_buf_size = 4096;
    }
    // Taken from the flags stored in the adapter, not from the InitFlags argument of the bring-up.
    hw->xj_force_init = (Adapter->InitFlags & kForceInitFlag) != 0 ? TRUE : FALSE;
    iface->IsAqEnabled = FALSE;
}

}  // namespace

VEK_STATUS _VekLumoGetMemoryAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device) {
    const VEK_PHYSICAL_ADDRESS physical = VekGetMemoryResource(Device, 0, VEK_IO_TYPE_MEM);
    // A window that is already mapped is kept, so a repeated call does not map it again and lose
    // the first address. A physical address of 0 means there is no resource to map.
    if (Adapter->RegisterSet == nullptr && physical != 0) {
        UINT32 length = LUMO_REGISTER_WINDOW;
        void *mapped = nullptr;
        if (VekMmapAddress(&mapped, physical, &length) == VEK_SUCCESS) {
            Adapter->RegisterSet = mapped;
            // Kept beside the virtual address because unmapping needs both, and
            // _VekLumoGetRegisterSetAddress hands it out. It is set only when the mapping
            // succeeded.
            Adapter->HardwarePhysicalAddress = physical;
        }
    }
    VekMaskedDebugPrint(0x200, "PhysicalAddress=%p (0x%lx), VirtualAddress=0x%lx\n", reinterpret_cast<void *>(physical),
                        static_cast<unsigned long>(physical), reinterpret_cast<unsigned long>(Adapter->RegisterSet));
    // One test on the pointer covers the cases: an earlier mapping or a new one succeeds, while a
    // missing resource and a failed mapping both end in the error below.
    if (Adapter->RegisterSet != nullptr) return VEK_SUCCESS;
    VekMaskedDebugPrint(0x200, "ERROR: No PCIe resources assigned\n");
    return VEK_ADAPTER_INITIALIZATION_FAILED;
}

// ---- Identity ---------------------------------------------------------------------------------------------------

BOOLEAN _VekLumoSetMacTypeFromPci(VEK_ADAPTER_HANDLE Handle) {
    // Only the identity fields are filled, from values already stored in the adapter; the rest of
    // the header stays zero. The lookup therefore must not depend on other header fields.
    PCI_DEVICE header{};
    header.VendorId = Handle->VendorInfo.Vendor;
    header.DeviceId = Handle->VendorInfo.Device;
    header.SubsystemVendorId = Handle->VendorInfo.SubVendor;
    header.SubsystemId = Handle->VendorInfo.SubDevice;
    header.RevisionId = Handle->VendorInfo.Revision;
    // Zero stands for a device the lookup does not know. It is stored all the same, and the return
    // value tells the bring-up to stop.
    Handle->VekMacType = _VekLumoGetMacTypeFromPci(&header);
    return Handle->VekMacType != 0 ? TRUE : FALSE;
}

VEK_DEVICE_FAMILY _VekLumoGetAdapterFamily(VEK_ADAPTER_HANDLE) { return 7; }

// ---- The filler -------------------------------------------------------------------------------------------------

void _VekLumoInitAdapterFunctions(VEK_ADAPTER_STRUCTURE *Adapter, UINT32) {
    // Slots it does not reach keep what they held.
    const VEK_FLASH_MODE mode = VekGetFlashProgrammingMode(Adapter);
    // The unnamed second parameter is ignored: the flags come from the adapter, so they must be
    // stored there before this runs.
    const UINT32 flags = Adapter->InitFlags;
    for (const FillerRow &row : Global_LumoFillerRows) {
        if (!Applies(row.When, *Adapter, flags, mode)) continue;
        // Goes through all 16 places of the row; the unused ones at the end are null.
        for (SlotStore store : row.Stores)
            if (store != nullptr) store(*Adapter);
    }
}

// ---- Bring-up and release ---------------------------------------------------------------------------------------

VEK_STATUS _VekLumoInitializeAdapter(VEK_DEVICE_LOCATION Location, VEK_DEVICE *DeviceInfo, VEK_ADAPTER_HANDLE *Handle,
                                     UINT32 InitFlags) {
    VekMaskedDebugPrint(0x10200, "Entering %s: PF%d\n", "_VekLumoInitializeAdapter", Location.Pci.Function);
    if ((InitFlags & kAccessModeFlags) != 0) return VEK_INVALID_PARAMETER;
    // The handle must already refer to an adapter structure. Bring-up fills that structure in and
    // does not create one.
    VEK_ADAPTER_STRUCTURE *adapter = Handle == nullptr ? nullptr : _VekHandleToStructurePtr(*Handle);
    if (adapter == nullptr) {
        VekMaskedDebugPrint(0x200, "Invalid adapter handle\n");
        return VEK_ADAPTER_HANDLE_IS_INVALID;
    }
    auto *iface = static_cast<VEK_LUMO_INTERFACE *>(_VekAllocateMemory(sizeof(VEK_LUMO_INTERFACE), __FILE__, __LINE__));
    if (iface == nullptr) {
        VekMaskedDebugPrint(0x200, "Failed to allocate adapter interface\n");
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    // The zeros matter: a failure before the queue starts must find IsAqEnabled off, and
    // blank_nvm_mode and IsDebugModeOn must read as off until they are determined below.
    std::memset(static_cast<void *>(iface), 0, sizeof *iface);
    // From here on the release code can find the interface, so later failures go through
    // FailBringUp. The returns above have nothing to give back.
    adapter->AdapterInterface = iface;
    // Comes before the first register access, since a PCI function answers memory accesses only
    // while its command register enables them.
    if ((InitFlags & VEK_INIT_FLAG_PROGRAM_PCI_COMMAND) != 0) _VekSetUpCommandRegister(&Location, TRUE);
    // Checked before mapping, so the registers of an unknown device are never mapped or touched.
    if (!_VekLumoSetMacTypeFromPci(adapter)) {
        VekMaskedDebugPrint(0x200, "Mac not supported\n");
        return FailBringUp(adapter, VEK_ADAPTER_INITIALIZATION_FAILED);
    }
    if (adapter->VekMacType == VEK_MODULE7_MAC_TYPE) adapter->IsSocDevice = TRUE;
    const VEK_STATUS mapped = _VekLumoGetMemoryAddress(adapter, DeviceInfo);
    if (mapped != VEK_SUCCESS) return FailBringUp(adapter, mapped);
    // First pass, before the hardware is set up, so that the slots are in place for the steps that
    // follow. The flash mode is not settled yet, which is why a second pass comes later.
    _VekLumoInitAdapterFunctions(adapter, InitFlags);
    SetUpSharedRecord(adapter);
    lumo_hw *hw = &iface->Shared;
    // Only this status ends the bring-up; with any other result it goes on to the NVM step.
    if (lumo_init_hw(hw) == LUMO_ERR_DEVICE_NOT_SUPPORTED) {
        VekMaskedDebugPrint(0x200, "Device not supported by SharedCode.\n");
        return FailBringUp(adapter, VEK_ADAPTER_INITIALIZATION_FAILED);
    }
    // Without the NVM's size no Shadow RAM word is served; a blank NVM is not a failure, it selects blank mode.
    (void)lumo_init_nvm(hw);
    // Starting from 0 means that a refused read, which leaves the variable alone, counts as debug
    // mode off.
    UINT32 debug = 0;
    _VekLumoReadMacRegister32(adapter, LUMO_REG_DEBUG_MODE, &debug);
    // Only bit 0 decides: a value of 3 turns the mode on, a value of 2 does not.
    iface->IsDebugModeOn = (debug & 1) != 0 ? TRUE : FALSE;
    // Second pass, needed because blank_nvm_mode and IsDebugModeOn are now known and
    // _VekLumoGetFlashProgrammingMode bases its answer on them. Without it the flash rows would be
    // those chosen for the provisional mode.
    _VekLumoInitAdapterFunctions(adapter, InitFlags);
    if ((InitFlags & VEK_INIT_FLAG_FLASH) != 0) {
        // A failure to map or identify the flash does not fail the bring-up, as the result of the
        // next call is dropped.
        _VekLumoStoreFlashAddress(adapter);
        (void)_VekLumoMapAndIdFlash(adapter);
    }
    // No firmware runs on a blank NVM: its queue is not started, and the flash is reached by SPI.
    if ((adapter->InitFlags & kAdminQueueFlags) == 0 || hw->nvm.blank_nvm_mode) return VEK_SUCCESS;
    // Goes through the core's public call, so the admin-queue slots must already be filled. The
    // size is the 32 entries set in SetUpSharedRecord.
    const VEK_STATUS status = VekInitializeAdminQ(adapter, hw->adminq.num_rq_entries);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x200, "ERROR: Failed to initialized AQ or get capabilities.\n");
        // IsAqEnabled is still off after a failed start, so the cleanup skips the queue shutdown
        // and only returns the mappings and the interface.
        return FailBringUp(adapter, status);
    }
    return VEK_SUCCESS;
}

// The slot's type passes the device as an untyped pointer. This wrapper restores the type, because
// calling the typed function through a pointer of another function type would be undefined. The
// pointer must really be a VEK_DEVICE.
VEK_STATUS _VekLumoInitializeAdapterSlot(VEK_DEVICE_LOCATION Location, void *Device, VEK_ADAPTER_HANDLE *Handle,
                                         UINT32 InitFlags) {
    return _VekLumoInitializeAdapter(Location, static_cast<VEK_DEVICE *>(Device), Handle, InitFlags);
}

VEK_STATUS _VekLumoReleaseAdapter(VEK_ADAPTER_HANDLE Handle) {
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(Handle);
    if (adapter == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // The register window and the flash window both go back, and the queue is shut down first.
    ReleaseModuleResources(adapter);
    return VEK_SUCCESS;
}

// Start, stop and reset do nothing to the device for this family; they fill their slots so that
// callers get success.
VEK_STATUS _VekLumoStartAdapter(VEK_ADAPTER_HANDLE) { return VEK_SUCCESS; }
VEK_STATUS _VekLumoStopAdapter(VEK_ADAPTER_HANDLE) { return VEK_SUCCESS; }
VEK_STATUS _VekLumoResetAdapter(VEK_ADAPTER_HANDLE) { return VEK_SUCCESS; }

// ---- Registers --------------------------------------------------------------------------------------------------

// The window is 8 MB: an access whose dword would leave it is refused like an offset past it.
VEK_STATUS _VekLumoReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value) {
    // The offset is judged before the output pointer, so a bad offset with a null pointer reports
    // the register error. On either error nothing is written to Value. The register set must be
    // mapped, as it is not tested here.
    if (Offset > kLastRegister) return VEK_INVALID_MAC_REGISTER;
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    *Value = VekReadRegister32(static_cast<UINT8 *>(Handle->RegisterSet) + Offset);
    return VEK_SUCCESS;
}

VEK_STATUS _VekLumoWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    if (Offset > kLastRegister) return VEK_INVALID_MAC_REGISTER;
    VekWriteRegister32(static_cast<UINT8 *>(Handle->RegisterSet) + Offset, Value);
    return VEK_SUCCESS;
}

void *_VekLumoGetRegisterSetAddress(VEK_ADAPTER_HANDLE Handle, VEK_PHYSICAL_ADDRESS *Physical) {
    // The physical address is optional. After a release the returned pointer is null, while the
    // stored physical address keeps its last value.
    if (Physical != nullptr) *Physical = Handle->HardwarePhysicalAddress;
    return Handle->RegisterSet;
}

// Blank mode is tested first and wins over debug mode. With neither set, the flash counts as
// protected. The answer decides which flash rows the filler applies.
VEK_FLASH_MODE _VekLumoGetFlashProgrammingMode(VEK_ADAPTER_HANDLE Handle) {
    VEK_LUMO_INTERFACE *iface = _VekLumoInterface(Handle);
    if (iface == nullptr) return VEK_FLASH_SECURITY_NOT_SUPPORTED;
    if (iface->Shared.nvm.blank_nvm_mode) return VEK_BLANK_FLASH_MODE;
    return iface->IsDebugModeOn ? VEK_UNPROTECTED_FLASH_MODE : VEK_PROTECTED_FLASH_MODE;
}

// ---- Admin queue ------------------------------------------------------------------------------------------------

VEK_STATUS _VekLumoInitializeAdminQ(VEK_ADAPTER_HANDLE Handle, UINT32 Size) {
    VEK_LUMO_INTERFACE *iface = _VekLumoInterface(Handle);
    lumo_hw *hw = &iface->Shared;
    // A running queue is refused, not restarted, so its rings are not set up a second time while
    // in use; shut it down first.
    if (iface->IsAqEnabled) {
        VekMaskedDebugPrint(0x200, "ERROR: Failed to initialize AQ - AQ is already running\n");
        return VEK_ADMIN_QUEUE_IS_ALREADY_INITIALIZED;
    }
    // The flags are compared as a number: with a single-bit constant, this refuses the start when
    // neither that bit nor a higher one is set.
    if (Handle->InitFlags < VEK_INIT_FLAG_UNLOAD_OS_DRIVER) {
        VekMaskedDebugPrint(0x200, "ERROR: Failed to initialize AQ - adapter is in ZERO init or Driver Less mode\n");
        return VEK_ADMIN_QUEUE_INITIALIZATION_FAILED;
    }
    // A size the ring's length field cannot hold is refused, not cut to 16 bits.
    const bool fits = Size != 0 && Size <= LUMO_CQ_LEN_MASK;
    // A plain cast would turn 65568 (0x10020) into 32 and start a ring of the wrong size. A
    // refused size is stored as 0 and does not reach lumo_init_all_controlq.
    hw->adminq.num_rq_entries = hw->adminq.num_sq_entries = fits ? static_cast<UINT16>(Size) : 0;
    const INT32 status = fits ? lumo_init_all_controlq(hw) : LUMO_ERR_CONFIG;
    if (status != LUMO_SUCCESS) {
        // Zeroing the lengths also clears the enable bit kept in the same register, so the device
        // is not left with a half-started ring. This runs for a refused size too.
        _VekLumoWriteMacRegister32(Handle, LUMO_ADMINQ_REGS.sq_len, 0);
        _VekLumoWriteMacRegister32(Handle, LUMO_ADMINQ_REGS.rq_len, 0);
        VekMaskedDebugPrint(0x200, "ERROR: Failed to initialize Admin Queue (HW status: 0x%x)\n", status);
        // A firmware interface version mismatch keeps its own status so that callers can tell it
        // from other start failures.
        return status == LUMO_ERR_FW_API_VERSION ? VEK_ADMIN_QUEUE_API_VERSION_NOT_SUPPORTED
                                                 : VEK_ADMIN_QUEUE_INITIALIZATION_FAILED;
    }
    VekMaskedDebugPrint(0x200, "Admin Queue initialized successfully\n");
    iface->IsAqEnabled = iface->IsFwEnabled = TRUE;
    return VEK_SUCCESS;
}

VEK_STATUS _VekLumoShutdownAdminQ(VEK_ADAPTER_HANDLE Handle) {
    VEK_LUMO_INTERFACE *iface = _VekLumoInterface(Handle);
    // Shutting down a queue that is not running is a success, so callers need not track its state.
    if (!iface->IsAqEnabled) return VEK_SUCCESS;
    // On failure IsAqEnabled stays on, so a later call tries the shutdown again and does not
    // return early.
    if (lumo_shutdown_all_controlq(&iface->Shared) != LUMO_SUCCESS) {
        VekMaskedDebugPrint(0x200, "Failed to stop Admin Queue\n");
        return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    }
    iface->IsAqEnabled = FALSE;
    return VEK_SUCCESS;
}

VEK_STATUS _VekLumoSendAdminQCmd(VEK_ADAPTER_HANDLE Handle, UINT8 *Descriptor, UINT32 DescriptorSize, UINT8 *Buffer,
                                 UINT32 BufferSize, BOOLEAN Postpone) {
    VEK_LUMO_INTERFACE *iface = _VekLumoInterface(Handle);
    lumo_hw *hw = &iface->Shared;
    UINT32 length = 0;
    // The software flag alone does not show whether the device still has the ring enabled, so the
    // register is read for each send. If the read is refused, length stays 0 and counts as
    // disabled.
    _VekLumoReadMacRegister32(Handle, LUMO_ADMINQ_REGS.sq_len, &length);
    if (DescriptorSize != sizeof(lumo_aq_desc) || Descriptor == nullptr) return VEK_INVALID_PARAMETER;
    if (!iface->IsAqEnabled || (length & LUMO_CQ_ENABLE) == 0) return VEK_FEATURE_NOT_ENABLED_IN_HW;
    // The caller's descriptor is a byte pointer with no promised alignment, so the command works
    // on an aligned local copy.
    lumo_aq_desc desc;
    std::memcpy(&desc, Descriptor, sizeof desc);
    lumo_sq_cmd_details details{};
    if (Postpone) {
        details.postpone = details.async = TRUE;
        // The cast has to come before the shift, since shifting a 32-bit value by 32 is undefined.
        // Example: high 1 and low 2 give 0x100000002. Without Postpone the details stay zero.
        details.cookie = static_cast<UINT64>(desc.cookie_high) << 32 | desc.cookie_low;
    }
    // A size beyond 16 bits is refused, not cut to what fits.
    const INT32 status = BufferSize > 0xFFFF ? LUMO_ERR_INVALID_SIZE
                                             : lumo_sq_send_command(hw, &hw->adminq, &desc,
                                                                    BufferSize != 0 ? Buffer : nullptr,
                                                                    static_cast<UINT16>(BufferSize), &details);
    // Copied back on failure as well, so the caller can read the descriptor's retval after an
    // error. For a refused buffer size it is the caller's own content, unchanged.
    std::memcpy(Descriptor, &desc, sizeof desc);
    switch (status) {
        case LUMO_SUCCESS: return VEK_SUCCESS;
        case LUMO_ERR_AQ_TIMEOUT:
            VekMaskedDebugPrint(0x200, "ERROR: Send Admin Queue timeout\n");
            return VEK_ADMIN_QUEUE_COMMAND_TIMEOUT;
        // Here the command reached the firmware and was answered with an error, so desc.retval
        // carries the reason.
        case LUMO_ERR_AQ_ERROR:
            VekMaskedDebugPrint(0x200, "ERROR: Admin Queue command failed (AQ retval: 0x%X)\n", desc.retval);
            return VEK_ADMIN_QUEUE_COMMAND_FAILED;
        // A buffer size above 0xFFFF also ends here, as LUMO_ERR_INVALID_SIZE, without a command
        // having been sent.
        default:
            VekMaskedDebugPrint(0x200, "ERROR: Send Admin Queue command failed (HW error 0x%X)\n", status);
            return VEK_SEND_ADMIN_QUEUE_COMMAND_FAILED;
    }
}

VEK_STATUS _VekLumoClearSendAdminQ(VEK_ADAPTER_HANDLE Handle) {
    lumo_hw *hw = _VekLumoShared(Handle);
    // Works on the send queue only; the call reports success whatever state the queue is in.
    lumo_clean_sq(hw, &hw->adminq);
    return VEK_SUCCESS;
}

VEK_STATUS _VekLumoReceiveAdminQCmd(VEK_ADAPTER_HANDLE Handle, UINT8 *Descriptor, UINT32 DescriptorSize, UINT8 *Buffer,
                                    UINT32 BufferSize, UINT32 *Pending) {
    // Checked before the allocation, so this return has nothing to free.
    if (DescriptorSize != sizeof(lumo_aq_desc) || Descriptor == nullptr) return VEK_INVALID_PARAMETER;
    lumo_hw *hw = _VekLumoShared(Handle);
    // The event is received into a full-size buffer of its own, so a caller with a small buffer,
    // or none, can still take an event off the queue.
    auto *message = static_cast<UINT8 *>(lumo_alloc_host_xj(kEventBuffer));
    if (message == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    lumo_rq_event_info event{};
    event.buf_len = kEventBuffer;
    event.msg_buf = message;
    UINT16 pending = 0;
    const INT32 status = lumo_clean_rq_element(hw, &hw->adminq, &event, &pending);
    // Copied whatever the status, so the descriptor describes an event only when the call returns
    // VEK_SUCCESS.
    std::memcpy(Descriptor, &event.desc, sizeof event.desc);
    // Copies the smaller of the two sizes: a 512-byte buffer gets 512 bytes, a 10000-byte one gets
    // 4096 and its remainder is not touched.
    if (Buffer != nullptr && BufferSize != 0) std::memcpy(Buffer, message, BufferSize < kEventBuffer ? BufferSize : kEventBuffer);
    if (Pending != nullptr) *Pending = pending;
    // Freed before the status is examined, so both returns below are covered.
    lumo_free_host_xj(message);
    // An empty queue has its own status, which lets a polling caller tell the end of the events
    // from a failure.
    if (status == LUMO_ERR_AQ_NO_WORK) return VEK_NO_RECEIVE_IS_PENDING;
    return status == LUMO_SUCCESS ? VEK_SUCCESS : VEK_ADMIN_QUEUE_COMMAND_FAILED;
}

// ---- NVM resource and ownership marks ---------------------------------------------------------------------------

VEK_STATUS _VekLumoTakeNvm(VEK_ADAPTER_HANDLE Handle, BOOLEAN Write) {
    // The core keeps its marks where the flash slots are filled, inside the caller's; the firmware's resource guards
    // the NVM itself.
    VEK_FLASH_OWNERSHIP_STATE *marks = &_VekLumoInterface(Handle)->NvmOwnership;
    // The marks are taken first and the firmware's resource second; _VekLumoGiveNvm undoes them in
    // reverse order.
    const VEK_STATUS taken = _VekTakeFlashOwnership(Handle, Write, marks);
    // VEK_NOT_IMPLEMENTED is accepted because the ownership slots are filled only with the flash
    // flag. Without them the firmware's resource is the sole guard.
    if (taken != VEK_SUCCESS && taken != VEK_NOT_IMPLEMENTED) return taken;
    if (lumo_acquire_nvm(_VekLumoShared(Handle), Write ? LUMO_RESOURCE_WRITE : LUMO_RESOURCE_READ) != LUMO_SUCCESS) {
        (void)_VekGiveBackFlashOwnership(Handle, marks);
        // The marks have been given back by now, so after a failure the caller holds nothing and
        // must not call _VekLumoGiveNvm.
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    return VEK_SUCCESS;
}

// Returns the marks alone and leaves the firmware's resource as it is; use _VekLumoGiveNvm when
// both are held.
void _VekLumoGiveNvmMarks(VEK_ADAPTER_HANDLE Handle) {
    (void)_VekGiveBackFlashOwnership(Handle, &_VekLumoInterface(Handle)->NvmOwnership);
}

void _VekLumoGiveNvm(VEK_ADAPTER_HANDLE Handle) {
    // The resource goes back while the marks are still held, so another user who gets the marks
    // does not find it still taken by this one.
    lumo_release_nvm(_VekLumoShared(Handle));
    _VekLumoGiveNvmMarks(Handle);
}
