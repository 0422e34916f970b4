// Adapter objects: the adapter table, opening and releasing adapters, and the device-support queries
// beside them.
#include <atomic>
#include <cstring>

#include "linuxdevice_i.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekoffload.h"
#include "vektxrx.h"

// One entry per open adapter; null marks a free one. A handle is the pointer stored here, and it
// counts as valid for as long as it is found in this table.
VEK_ADAPTER_STRUCTURE *Global_VekAdapters[VEK_MAX_ADAPTERS];

// Forgets the entries without freeing what they point to, so it belongs before the first open: an
// adapter still listed would be lost and its handle refused.
void _VekClearAdapterTable() {
    for (VEK_ADAPTER_STRUCTURE *&entry : Global_VekAdapters) entry = nullptr;
}

// A hint to where the last valid handle was found. Relaxed ordering is enough, because the entry
// is compared again on use: a stale slot merely costs a scan of the table.
std::atomic<UINT32> Global_VekLastHandleSlot{0};

BOOLEAN _VekIsHandleValidFunc(VEK_ADAPTER_HANDLE Handle, const CHAR *, UINT32) {
    // Must come before the comparisons: free entries are null, so a null handle would match one of
    // them.
    if (Handle == nullptr) return FALSE;
    // The slot the last handle was found in first: a frame's calls ask about one handle many times.
    if (Global_VekAdapters[Global_VekLastHandleSlot.load(std::memory_order_relaxed)] == Handle) return TRUE;
    // The handle is compared as a pointer and not dereferenced, so a released one can be asked
    // about; it is refused unless a newer adapter got the same address.
    for (UINT32 slot = 0; slot < VEK_MAX_ADAPTERS; ++slot) {
        if (Global_VekAdapters[slot] == Handle) {
            Global_VekLastHandleSlot.store(slot, std::memory_order_relaxed);
            return TRUE;
        }
    }
    return FALSE;
}

// RegionsHeldByAnother is not set here: callers start from a zeroed record and fill that field
// themselves where the OS layer needs it.
void _VekAdapterToOsAdapter(const VEK_ADAPTER_STRUCTURE *Adapter, VEK_OS_ADAPTER *Os) {
    Os->VekMacType = Adapter->VekMacType;
    Os->InitFlags = Adapter->InitFlags;
    Os->RegisterSet = reinterpret_cast<UINT64>(Adapter->RegisterSet);
    Os->DeviceLocation = Adapter->DeviceLocation;
    Os->DeviceId = Adapter->VendorInfo.Device;
    Os->OsDeviceDetails = static_cast<VEK_OS_DEVICE_CONTEXT *>(Adapter->OsDeviceDetails);
    Os->BaseDriverFileDescriptor = Adapter->BaseDriverFileDescriptor;
}

// Two fields travel back; a change the OS layer makes to another field of the record is dropped.
void _VekOsAdapterToAdapter(const VEK_OS_ADAPTER *Os, VEK_ADAPTER_STRUCTURE *Adapter) {
    Adapter->OsDeviceDetails = Os->OsDeviceDetails;
    Adapter->BaseDriverFileDescriptor = Os->BaseDriverFileDescriptor;
}

namespace {

// The operating-system calls take the adapter's OS record; what they change is copied back.
// Whether another open adapter of this process is at the same location (and has been through the OS layer).
BOOLEAN AnotherAdapterAt(const VEK_ADAPTER_STRUCTURE *Adapter, const VEK_DEVICE_LOCATION &Location) {
    for (const VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) {
        // The adapter itself has to be skipped, because it is already listed when its own OS step
        // runs.
        if (entry == nullptr || entry == Adapter || entry->OsDeviceDetails == nullptr) continue;
        // Compared byte for byte, so two locations match only if they describe the device in the
        // same form.
        if (std::memcmp(&entry->DeviceLocation, &Location, sizeof Location) == 0) return TRUE;
    }
    return FALSE;
}

VEK_STATUS InitializeAdapterOs(const VEK_DEVICE_LOCATION *Location, VEK_DEVICE *Device,
                               VEK_ADAPTER_STRUCTURE *Adapter, UINT32 InitFlags) {
    VEK_OS_ADAPTER os{};
    _VekAdapterToOsAdapter(Adapter, &os);
    os.RegionsHeldByAnother = AnotherAdapterAt(Adapter, *Location);
    const VEK_STATUS status = _VekInitializeAdapterOs(Location, Device, &os, InitFlags);
    // Copied back on failure too, so that the cleanup in VekInitializeAdapter can release what a
    // half-finished OS step left in the record.
    _VekOsAdapterToAdapter(&os, Adapter);
    return status;
}

VEK_STATUS PostInitializeAdapterOs(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_OS_ADAPTER os{};
    _VekAdapterToOsAdapter(Adapter, &os);
    const VEK_STATUS status = _VekPostInitializeAdapterOs(&os);
    _VekOsAdapterToAdapter(&os, Adapter);
    return status;
}

VEK_STATUS ReleaseAdapterOs(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_OS_ADAPTER os{};
    _VekAdapterToOsAdapter(Adapter, &os);
    // Asked anew at release, since other adapters may have been opened or closed at this location
    // in the meantime.
    os.RegionsHeldByAnother = AnotherAdapterAt(Adapter, Adapter->DeviceLocation);
    const VEK_STATUS status = _VekReleaseAdapterOs(&os);
    _VekOsAdapterToAdapter(&os, Adapter);
    return status;
}

// Frees an adapter that is listed in the table and frees its entry.
void FreeAdapter(VEK_ADAPTER_STRUCTURE *Adapter) {
    // The entry goes before the memory, so the handle is refused from here on. The slot hint needs
    // no reset: a null entry cannot match, as null handles are turned away first.
    for (VEK_ADAPTER_STRUCTURE *&entry : Global_VekAdapters) {
        if (entry == Adapter) entry = nullptr;
    }
    _VekFreeMemory(Adapter->Private, __FILE__, __LINE__);
    _VekFreeMemory(Adapter, __FILE__, __LINE__);
}

VEK_STATUS Returning(VEK_STATUS Status) {
    VekMaskedDebugPrint(0x200, "VekInitializeAdapter returning %x\n", Status);
    return Status;
}

}  // namespace

// A null slot means that the module does not provide the call, which is why direct callers test a
// slot before using it.
void _VekInitAdapterDefaultFunctions(VEK_ADAPTER_STRUCTURE *Adapter) {
    std::memset(static_cast<void *>(&Adapter->NdiFunctions), 0, sizeof(Adapter->NdiFunctions));
}

VEK_STATUS _VekFindAvailableAdapterStructure(VEK_DEVICE_LOCATION Location, VEK_ADAPTER_STRUCTURE **Adapter) {
    *Adapter = nullptr;
    VEK_ADAPTER_STRUCTURE **free_entry = nullptr;
    for (VEK_ADAPTER_STRUCTURE *&entry : Global_VekAdapters) {
        if (entry == nullptr) {
            free_entry = &entry;
            break;
        }
    }
    if (free_entry == nullptr) return VEK_ADAPTER_INITIALIZATION_FAILED;
    auto *adapter =
        static_cast<VEK_ADAPTER_STRUCTURE *>(_VekAllocateMemory(sizeof(VEK_ADAPTER_STRUCTURE), __FILE__, __LINE__));
    auto *private_structure = static_cast<VEK_ADAPTER_PRIVATE_STRUCTURE *>(
        _VekAllocateMemory(sizeof(VEK_ADAPTER_PRIVATE_STRUCTURE), __FILE__, __LINE__));
    // The table entry is taken after both allocations have succeeded, so a failure here leaves the
    // table unchanged.
    if (adapter == nullptr || private_structure == nullptr) {
        _VekFreeMemory(adapter, __FILE__, __LINE__);
        _VekFreeMemory(private_structure, __FILE__, __LINE__);
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    adapter->Private = private_structure;
    adapter->DeviceLocation = Location;
    *free_entry = adapter;
    *Adapter = adapter;
    return VEK_SUCCESS;
}

// Once the checks pass, the structure is listed and given its defaults, and three steps follow in
// order: OS layer, module, OS layer again. *Handle is set before these steps, as the module
// receives it, and goes back to null if one of them fails.
VEK_STATUS VekInitializeAdapter(VEK_DEVICE_LOCATION Location, void *DeviceInfo, VEK_ADAPTER_HANDLE *Handle,
                                UINT32 InitFlags) {
    VekMaskedDebugPrint(0x10200, "Entering VekInitializeAdapter\n");
    if (Handle == nullptr) {
        VekMaskedDebugPrint(0x200, "Returning early, parameter invalid\n");
        return Returning(VEK_INVALID_PARAMETER);
    }
    if ((InitFlags & VEK_INIT_FLAG_TX_RX) != 0 && VekIsDriverlessMode()) {
        VekMaskedDebugPrint(0x200, "Adapter cannot be initialized in Driverless Mode and with TX/RX enabled.\n");
        return Returning(VEK_CONNECTION_TO_DRIVER_FAILED);
    }
    *Handle = nullptr;

    // The location: one made by the library is used as it is, a plain slot is resolved first.
    VEK_DEVICE_LOCATION location = Location;
    BOOLEAN resolved = TRUE;
    if (!VekIsDeviceLocationAVekDeviceLocation(&Location)) {
        // A failed lookup does not return at once: reading the record is skipped, and the open
        // ends below with VEK_WRONG_MODULE_FOR_DEVICE.
        resolved = VekGetDeviceLocationFromPciSlot(&Location, &location) == VEK_SUCCESS;
    }

    // The device record. A record that cannot be read fails the open; it is never used unwritten.
    VEK_DEVICE record;
    std::memset(&record, 0, sizeof(record));
    if (resolved) {
        VEK_STATUS status = VEK_SUCCESS;
        if (DeviceInfo == nullptr) {
            VekMaskedDebugPrint(0x200, "DeviceInfo was NULL - read device from location.\n");
            status = VekGetDeviceInformation(location, &record);
        } else if (VekIsDeviceAVekDevice(DeviceInfo)) {
            VekMaskedDebugPrint(0x200, "VEK_DEVICE detected\n");
            // The caller's record is taken as it is, without a read from the device, so it must
            // describe the device at Location.
            std::memcpy(&record, DeviceInfo, sizeof(record));
        } else {
            VekMaskedDebugPrint(0x200, "PCI_DEVICE detected\n");
            // The contents of a plain PCI_DEVICE are not used; the record is read from the
            // location as if none had been passed.
            status = VekGetDeviceInformation(location, &record);
        }
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x200, "Device information could not be read, code %08x\n", status);
            return Returning(status);
        }
    }

    if (!resolved || !VekIsSupportedDeviceLocation(&location)) {
        VekMaskedDebugPrint(0x200, "Returning Early. Device is not supported; returns VEK_WRONG_MODULE_FOR_DEVICE\n");
        return Returning(VEK_WRONG_MODULE_FOR_DEVICE);
    }

    VEK_ADAPTER_STRUCTURE *adapter = nullptr;
    VEK_STATUS status = _VekFindAvailableAdapterStructure(location, &adapter);
    if (status == VEK_ADAPTER_INITIALIZATION_FAILED) {
        VekMaskedDebugPrint(0x200, "Internal memory structures full, returning early code VEK_NO_SLOT_AVAILABLE\n");
    }
    if (status != VEK_SUCCESS) return Returning(status);

    *Handle = adapter;
    adapter->ResetDelay = 0;
    adapter->InitFlags = InitFlags;
    VekMaskedDebugPrint(0x200, "InitFlags: 0x%08x\n", InitFlags);
    adapter->VekMacType = 0;
    adapter->RegisterSet = nullptr;
    adapter->HardwarePhysicalAddress = 0;
    adapter->HardwareIoAddress = 0;
    adapter->IsPciXMode = FALSE;
    adapter->AdapterInitialized = FALSE;
    adapter->OsDeviceDetails = nullptr;
    std::memset(static_cast<void *>(&adapter->FlashInfo), 0, sizeof(adapter->FlashInfo));
    adapter->VendorInfo.Vendor = record.VendorId;
    adapter->VendorInfo.Device = record.DeviceId;
    adapter->VendorInfo.SubVendor = record.SubVendorId;
    adapter->VendorInfo.SubDevice = record.SubSystemId;
    adapter->VendorInfo.Revision = record.RevisionId;
    adapter->LinkSettings.Size = sizeof(VEK_LINK_SETTINGS);
    adapter->LinkSettings.AutoNegEnabled = FALSE;
    adapter->LinkSettings.AutoNegAdvertisedSpeedDuplex = VEK_SPEED_DUPLEX_INVALID;
    adapter->LinkSettings.AutoNegAdvertisedFlowControl = VEK_FLOW_CONTROL_NONE;
    adapter->LinkSettings.ForcedSpeedDuplex = VEK_SPEED_DUPLEX_INVALID;
    adapter->LinkSettings.LoopbackMode = VEK_LOOPBACK_MODE_INVALID;
    adapter->LinkSettings.WaitForAutoNegToComplete = FALSE;
    // -1 marks a missing descriptor, since 0 is a valid one on Linux.
    adapter->BaseDriverFileDescriptor = -1;

    // Cleared before the first step that needs cleanup, so that the failure path below can test
    // the release slot.
    _VekInitAdapterDefaultFunctions(adapter);
    std::memset(static_cast<void *>(&adapter->TxControl), 0, sizeof(adapter->TxControl));
    // Has to follow the memset, which would otherwise wipe the lock.
    VekInitializeSpinLock(&adapter->TxControl.SpinLock);

    UINT32 flags = InitFlags;
    // Changes the local copy; adapter->InitFlags keeps the bit, and so does the OS record built
    // from it.
    if (location.Vf.IsVirtualDevice == 1) flags &= ~VEK_INIT_FLAG_UNLOAD_OS_DRIVER;

    BOOLEAN module_initialized = FALSE;
    status = InitializeAdapterOs(&location, &record, adapter, flags);
    if (status == VEK_SUCCESS) {
        UINT32 module = 0;
        status = VekDoesAnyModuleSupportDevice(&location, &module) ? VEK_SUCCESS : VEK_WRONG_MODULE_FOR_DEVICE;
        if (status == VEK_SUCCESS) status = VekModuleInitializeAdapter(location, &record, Handle, flags, module);
        // Recorded apart from status, which may still turn into an error in the step below; the
        // cleanup must then know that the module has something to release.
        module_initialized = status == VEK_SUCCESS;
        if (status == VEK_SUCCESS) status = PostInitializeAdapterOs(adapter);
    }
    if (status != VEK_SUCCESS) {
        // A module that failed has freed what it allocated; one that succeeded before the operating-system
        // layer failed is released through its own release operation so that its record is not lost.
        if (module_initialized && adapter->NdiFunctions.VekFuncReleaseAdapter != nullptr) {
            adapter->NdiFunctions.VekFuncReleaseAdapter(adapter);
        }
        // Also runs when InitializeAdapterOs itself failed, so the OS release has to cope with a
        // record that is partly filled.
        ReleaseAdapterOs(adapter);
        VekFreeSpinLock(&adapter->TxControl.SpinLock);
        FreeAdapter(adapter);
        *Handle = nullptr;
    }
    return Returning(status);
}

// The order matters: flash ownership, module, the core's buffers, OS layer and then the structure,
// because the earlier steps still use what the later ones take away. The answers of the module and
// the OS layer do not change the result, and the handle must not be used afterwards.
VEK_STATUS VekReleaseAdapter(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(Handle);
    // Flash ownership still held goes back while the module can still give it: it is a semaphore of the card,
    // and once the handle is gone nothing could release it, so the next opener would find the flash taken.
    if (adapter->FlashInfo.FlashReadOwnership || adapter->FlashInfo.FlashWriteOwnership) {
        VekReleaseFlashOwnership(Handle);
    }
    // PHY flash ownership has its own flag and is tested separately, as it may be held without the
    // flash above.
    if (adapter->PhyInfo.FlashInfo.FlashAcquired) VekReleasePhyFlashOwnership(Handle);
    // The module frees its interface record and mappings; once the structure is freed the release has
    // succeeded whatever the module answered.
    if (adapter->NdiFunctions.VekFuncReleaseAdapter != nullptr) adapter->NdiFunctions.VekFuncReleaseAdapter(Handle);
    // What the core keeps for the adapter goes with it: the transmit pool's DMA buffers while the device's
    // memory resources are still held, and the arrays of the parameter blocks.
    if (adapter->TxControl.Buffers != nullptr || adapter->TxControl.BlastAllocInfo != nullptr) {
        _VekFreeTransmitBuffers(adapter);
    }
    _VekFreeParameterBlocks(adapter);
    VekMaskedDebugPrint(0x400, "Starting _VekReleaseAdapterOs\n");
    ReleaseAdapterOs(adapter);
    VekFreeSpinLock(&adapter->TxControl.SpinLock);
    FreeAdapter(adapter);
    return VEK_SUCCESS;
}

// Gives up the in-use mark at the OS layer while the adapter stays open: the handle remains valid
// and still has to be released. An answer of 0 from the OS layer becomes
// VEK_ADAPTER_IS_ALREADY_IN_USE.
VEK_STATUS VekMarkAdapterNotInUse(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) {
        VekDebugPrint("Invalid Adapter Handle - Couldnt mark adapter\n");
        return VEK_ADAPTER_HANDLE_IS_INVALID;
    }
    VEK_OS_ADAPTER os{};
    _VekAdapterToOsAdapter(Handle, &os);
    const UINT8 answer = _VekMarkAdapterInUse(&os, &Handle->DeviceLocation, FALSE);
    _VekOsAdapterToAdapter(&os, Handle);
    return answer != 0 ? VEK_SUCCESS : VEK_ADAPTER_IS_ALREADY_IN_USE;
}

BOOLEAN VekIsSupportedDeviceLocation(VEK_DEVICE_LOCATION *Location) {
    if (Location == nullptr) return FALSE;
    return VekDoesAnyModuleSupportDevice(Location, nullptr);
}

// The ids are first turned into the location of a device, and the location is what the modules
// judge. Ids for which no location is found get FALSE, even if a module would know them.
BOOLEAN VekIsSupportedDevice(PCI_DEVICE *Ids) {
    if (Ids == nullptr) return FALSE;
    auto *location = static_cast<VEK_DEVICE_LOCATION *>(
        _VekAllocateMemory(sizeof(VEK_DEVICE_LOCATION), __FILE__, __LINE__));
    if (location == nullptr) return FALSE;
    BOOLEAN supported = FALSE;
    if (VekGetDeviceLocationFromPciDevice(Ids, location) == VEK_SUCCESS) {
        supported = VekIsSupportedDeviceLocation(location);
    }
    _VekFreeMemory(location, __FILE__, __LINE__);
    return supported;
}

// The family is the number of the module that supports the device. 0xFFFFFFFF stands for a null
// location and for one that no module supports.
VEK_DEVICE_FAMILY VekGetDeviceFamily(VEK_DEVICE_LOCATION *Location) {
    UINT32 module = 0;
    if (Location == nullptr || !VekDoesAnyModuleSupportDevice(Location, &module)) return 0xFFFFFFFFu;
    return module;
}
