// Adapter module 2: bring-up and release of an adapter, start, stop and reset, register access, the flash
// behind the second memory window, and the small getters of the layer.
#include <algorithm>
#include <cstring>

#include "durm.h"
#include "pci_i.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekdevice.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vekparallelflash.h"
#include "vektxrx.h"

namespace {

// Brings an adapter of this module up, starts, stops and resets it, and gives its resources back.
// _VekDurmInitializeAdapter hangs the interface record on the adapter, maps the register window,
// fills the operation table and prepares the shared hardware state; the rings and the MAC set-up
// wait for VekDurmStartAdapter. Two flags steer that: adapter_stopped lets a start go ahead, and
// AdapterInitialized keeps the hardware set-up from running again until a reset clears it.
// Register access goes through the mapped window or through a pair of I/O ports, with the same
// limit on the offset.
constexpr UINT32 kMaxOffset = 0x1FFFF;

// A dword register lies wholly inside the 128 KB window: one starting in its last three bytes would reach past it.
bool OutsideWindow(VEK_REGISTER Offset) { return UINT64{Offset} + 4 > UINT64{kMaxOffset} + 1; }

// The id window: 0x5555 bytes, as the mapping service rounds them up to whole pages (the id command is
// written at 0x5555 itself).
constexpr UINT32 kFlashIdWindow = (0x5555 + 0xFFF) & ~0xFFFu;
constexpr UINT32 kPciXMode = 0x2000;
constexpr UINT32 kConfigDword = 0x39, kConfigMask = 0x002E0000;
constexpr UINT16 kFlashSizeMask = 0x0600;
constexpr UINT32 kMaxPacket = 16384;

VEK_DURM_INTERFACE *Iface(VEK_ADAPTER_HANDLE Handle) { return _VekDurmInterface(Handle); }
quel_hw *Hw(VEK_ADAPTER_HANDLE Handle) { return &Iface(Handle)->Shared; }

void UnmapFlash(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_FLASH_INFORMATION &flash = Adapter->FlashInfo;
    if (flash.MappedFlashAddress != nullptr) {
        // Needs the address and length of the mapping, so UsableFlashSize must not change while
        // the window is mapped.
        VekUnmapAddress(flash.MappedFlashAddress, flash.FlashAddress, flash.UsableFlashSize);
        flash.MappedFlashAddress = nullptr;
    }
}

// Everything the bring-up may have taken, given back: the flash window, the register window, the record. The
// core frees the adapter without calling the release operation when the bring-up fails.
void ReleaseModuleResources(VEK_ADAPTER_STRUCTURE *Adapter) {
    UnmapFlash(Adapter);
    if (Adapter->RegisterSet != nullptr) {
        VekUnmapAddress(Adapter->RegisterSet, Adapter->HardwarePhysicalAddress, VEK_DURM_REGISTER_WINDOW);
        Adapter->RegisterSet = nullptr;
    }
    _VekFreeMemory(Adapter->AdapterInterface, __FILE__, __LINE__);
    Adapter->AdapterInterface = nullptr;
}

VEK_STATUS FailBringUp(VEK_ADAPTER_STRUCTURE *Adapter, VEK_STATUS Status) {
    ReleaseModuleResources(Adapter);
    return Status;
}


// Takes the size from two bits of an EEPROM word, but only when the checksum fits; a failed read
// or a wrong sum gives the smallest size, 64 KB. A word of 0x1400 masked with 0x0600 leaves
// 0x0400, which selects 0x40000 bytes.
UINT32 DeclaredFlashSize(VEK_ADAPTER_HANDLE Handle) {
    UINT16 checksum = 0, stored = 0, word15 = 0;
    if (VekCalculateEepromChecksum(Handle, &checksum) != VEK_SUCCESS ||
        VekReadEeprom16(Handle, QUEL_CHECKSUM_WORD, &stored) != VEK_SUCCESS || checksum != stored ||
        VekReadEeprom16(Handle, QUEL_EE_INIT_CTRL_2, &word15) != VEK_SUCCESS) {
        return 0x10000;
    }
    switch (word15 & kFlashSizeMask) {
        case 0x0200: return 0x20000;
        case 0x0400: return 0x40000;
        case 0x0600: return 0x80000;
        default: return 0x10000;
    }
}

// Common part of the port read and write: the offset goes to the base port and the data moves
// through base + 4. The two steps belong together, since another access in between would change
// the selected register. All checks come before the first port write.
template <typename Access>
VEK_STATUS PortAccess(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, Access access) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Handle->HardwareIoAddress == 0) return VEK_IO_FAILURE;
    if (OutsideWindow(Offset)) return VEK_INVALID_MAC_REGISTER;
    VekWritePort32(Handle->HardwareIoAddress, Offset);
    access(static_cast<UINT16>(Handle->HardwareIoAddress + 4));
    return VEK_SUCCESS;
}

}  // namespace

void _VekDurmGetMemoryAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device) {
    Adapter->HardwarePhysicalAddress = VekGetMemoryResource(Device, 0, VEK_IO_TYPE_MEM);
    // An existing mapping is kept. A failed one is not reported; RegisterSet stays null and the
    // bring-up stops on that.
    if (Adapter->RegisterSet != nullptr || Adapter->HardwarePhysicalAddress == 0) return;
    UINT32 length = VEK_DURM_REGISTER_WINDOW;
    void *mapped = nullptr;
    if (VekMmapAddress(&mapped, Adapter->HardwarePhysicalAddress, &length) == VEK_SUCCESS) Adapter->RegisterSet = mapped;
}

VEK_STATUS _VekDurmDetectFlash(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device) {
    Adapter->FlashInfo.FlashAddress = VekGetMemoryResource(Device, 1, VEK_IO_TYPE_MEM);
    return Adapter->FlashInfo.FlashAddress == 0 ? VEK_FLASH_DOES_NOT_EXIST : VEK_SUCCESS;
}

// Only the device id is compared. The result is written into the shared part too, so the record
// has to be in place first.
BOOLEAN _VekDurmSetMacIdFromPci(VEK_ADAPTER_HANDLE Handle) {
    for (UINT16 id : Global_Module2DeviceIds) {
        if (Handle->VendorInfo.Device == id) {
            Handle->VekMacType = 0x20001;
            Hw(Handle)->mac_type = quel_m301;
            return TRUE;
        }
    }
    Handle->VekMacType = 0;
    Hw(Handle)->mac_type = quel_mac_unknown;
    return FALSE;
}

VEK_STATUS _VekDurmInitializeAdapter(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device, VEK_ADAPTER_HANDLE *Handle,
                                     UINT32 InitFlags) {
    VekMaskedDebugPrint(0x10200, "Entering _VekDurmInitializeAdapter\n");
    if (Handle == nullptr || Device == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(*Handle);
    if (adapter == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    auto *iface = static_cast<VEK_DURM_INTERFACE *>(_VekAllocateMemory(sizeof(VEK_DURM_INTERFACE), __FILE__, __LINE__));
    if (iface == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    std::memset(static_cast<void *>(iface), 0, sizeof(*iface));
    // Set before the MAC type is looked up, because that step already writes through the handle
    // into the record. From here on every failure has to go through FailBringUp, or the record and
    // the windows would leak.
    adapter->AdapterInterface = iface;
    if (!_VekDurmSetMacIdFromPci(adapter)) return FailBringUp(adapter, VEK_ADAPTER_INITIALIZATION_FAILED);
    if ((InitFlags & VEK_INIT_FLAG_PROGRAM_PCI_COMMAND) != 0) _VekSetUpCommandRegister(&Location, TRUE);
    _VekDurmGetMemoryAddress(adapter, Device);
    (void)_VekGenericGetIoAddress(adapter, Device, &adapter->HardwareIoAddress);
    (void)_VekDurmDetectFlash(adapter, Device);  // no flash is no reason to stop: FlashAddress stays 0
    if (adapter->RegisterSet == nullptr) {
        VekMaskedDebugPrint(0x200, "Register set address is NULL. Cannot continue init\n");
        return FailBringUp(adapter, VEK_ADAPTER_INITIALIZATION_FAILED);
    }
    // Read directly from the window, as the operation table is filled only further down.
    if ((VekReadRegister32(static_cast<UINT8 *>(adapter->RegisterSet) + QUEL_STATUS) & kPciXMode) != 0) {
        adapter->IsPciXMode = TRUE;
        VekMaskedDebugPrint(0x200, "PCI-X mode detected - adapter is in PCI-X mode\n");
    }
    if ((InitFlags & VEK_INIT_FLAG_PROGRAM_PCI_COMMAND) != 0) {
        UINT32 value = 0;
        // Writes only when one of the four mask bits is missing. The whole byte is then replaced:
        // 0x12345678 becomes 0x122E5678.
        if (VekReadPciConfig32(Location, kConfigDword, &value) == VEK_SUCCESS && (value & kConfigMask) != kConfigMask) {
            value = (value & 0xFF00FFFF) | kConfigMask;
            VekWritePciConfig32(Location, kConfigDword, value);
            VekMaskedDebugPrint(0x200, "Setting pci dword 0x39 = 0x%08x\n", value);
        }
    }
    // Has to precede the flash mapping, which reads the EEPROM through the adapter's general
    // calls.
    _VekDurmInitAdapterFunctions(adapter, InitFlags);
    _VekDurmSetDefaultLinkSettings(&adapter->LinkSettings);
    quel_hw &hw = iface->Shared;
    hw.hw_addr = static_cast<UINT8 *>(adapter->RegisterSet);
    // The zeroed record would count as running, and VekDurmStartAdapter would return without doing
    // anything.
    hw.adapter_stopped = TRUE;
    hw.back = adapter;
    hw.vendor_id = adapter->VendorInfo.Vendor;
    hw.device_id = adapter->VendorInfo.Device;
    hw.phy_addr = 1;
    hw.fc.type = static_cast<quel_fc_type>(adapter->LinkSettings.AutoNegAdvertisedFlowControl);
    if ((InitFlags & VEK_INIT_FLAG_FLASH) != 0) {
        VekMaskedDebugPrint(0x200, "Mapping the flash\n");
        (void)_VekDurmMapAndIdFlash(adapter);
    }
    // The largest packet is 16384 bytes, or less where the system cannot give that much contiguous
    // memory.
    adapter->MaxPacketSize = std::min(VekGetMaximumContiguousAllocationSize(), kMaxPacket);
    return VEK_SUCCESS;
}

// Traffic stops first, then the rings go, then the windows and the record. The rings must go
// before the record because their pointers live in it.
VEK_STATUS VekDurmReleaseAdapter(VEK_ADAPTER_HANDLE Handle) {
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(Handle);
    if (adapter == nullptr || Iface(adapter) == nullptr) return VEK_SUCCESS;
    if ((adapter->InitFlags & VEK_INIT_FLAG_TX_RX) != 0) {
        VekStopAdapter(Handle);
        VekDelayMilliseconds(10);
    }
    // Rings made without a full start: the units are switched off before their memory goes.
    VekDurmSetTransmitUnit(Handle, FALSE);
    VekDurmSetReceiveUnit(Handle, FALSE);
    VekDurmFreeTransmitResources(Handle);
    VekDurmFreeReceiveResources(Handle);
    ReleaseModuleResources(adapter);
    return VEK_SUCCESS;
}

// Runs the set-up once and remembers the result. A failure leaves the flag FALSE, so the next
// start tries again.
BOOLEAN _VekDurmInitHardware(VEK_ADAPTER_HANDLE Handle) {
    if (!Handle->AdapterInitialized) {
        quel_hw *hw = Hw(Handle);
        UINT32 index = 0;
        // The pushed debug mask is meant for the set-up calls alone; index ties the pop to this
        // push.
        VekDebugPrintCheckAndPushMask(0x800, 0x40, &index, FALSE);
        UINT8 mac[6] = {};
        quel_get_ee_mac_addr(hw, mac);
        Handle->AdapterInitialized = quel_init_hw(hw);
        VekDebugPrintCheckAndPopMask(0x800, index);
    }
    return Handle->AdapterInitialized;
}

// RCTL and CTRL0 keep the bits they already have and gain new ones; TCTL and MFS are overwritten
// whole.
void _Vekm30xSetupTxRxDefaults(VEK_ADAPTER_HANDLE Handle) {
    quel_hw *hw = Hw(Handle);
    quel_write_reg(hw, QUEL_TCTL, 5);
    quel_write_reg(hw, QUEL_RCTL, quel_read_reg(hw, QUEL_RCTL) | 0x04038018);
    quel_write_reg(hw, QUEL_CTRL0, quel_read_reg(hw, QUEL_CTRL0) | 0x10);
    quel_write_reg(hw, QUEL_MFS, 0xFFFF0000);
}

// Allocates both rings, programs them and sets the register defaults, in that order. A failure on
// the way leaves what was allocated in place until VekDurmReleaseAdapter frees it.
VEK_STATUS VekDurmStartAdapter(VEK_ADAPTER_HANDLE Handle) {
    quel_hw *hw = Hw(Handle);
    if (!hw->adapter_stopped) return VEK_SUCCESS;
    // Without this flag no rings are made and the hardware set-up is not run either.
    if ((Handle->InitFlags & VEK_INIT_FLAG_TX_RX) == 0) return VEK_SUCCESS;
    const BOOLEAN initialized = _VekDurmInitHardware(Handle);
    // A bad signature or an invalid address leaves a MAC nobody can use: the start says it failed, nothing
    // allocated. An EEPROM whose only fault is its checksum word starts without the MAC's set-up, so that the
    // EEPROM test can report the word and a checksum update can reseal it.
    if (!initialized && quel_validate_eeprom_checksum(Hw(Handle))) {
        VekMaskedDebugPrint(0x800, "Skipping TX/RX register setup.\n");
        return VEK_ADAPTER_INITIALIZATION_FAILED;
    }
    VEK_STATUS status = VekDurmAllocateTransmitResources(Handle, 0, nullptr);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x800, "VekDurmStartAdapter failed to allocate TX resources\n");
        return status;
    }
    status = VekDurmAllocateReceiveResources(Handle, 0, nullptr);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x800, "VekDurmStartAdapter failed to allocate RX resources\n");
        return status;
    }
    status = _VekDurmSetupTxRxResources(Handle);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x800, "VekDurmStartAdapter setup TX and RX resources failed\n");
        return status;
    }
    if (initialized) {
        _Vekm30xSetupTxRxDefaults(Handle);
    } else {
        VekMaskedDebugPrint(0x800, "Skipping TX/RX register setup.\n");
    }
    return VEK_SUCCESS;
}

// The results of the three calls are not looked at, and the rings stay allocated. Setting
// adapter_stopped is what allows a later start.
VEK_STATUS VekDurmStopAdapter(VEK_ADAPTER_HANDLE Handle) {
    VekSetInterrupts(Handle, FALSE);
    VekSetTransmitUnit(Handle, FALSE);
    VekSetReceiveUnit(Handle, FALSE);
    Hw(Handle)->adapter_stopped = TRUE;
    return VEK_SUCCESS;
}

// The stop sets adapter_stopped, and clearing AdapterInitialized forces the set-up to run again;
// with either step missing, the start would skip all or part of its work. The default flow control
// is copied to the shared part first, so that the set-up finds it there.
VEK_STATUS VekDurmResetAdapter(VEK_ADAPTER_HANDLE Handle) {
    VekDurmStopAdapter(Handle);
    _VekDurmSetDefaultLinkSettings(&Handle->LinkSettings);
    _VekDurmMapLinkSettingsToShared(Handle);
    Handle->AdapterInitialized = FALSE;
    return VekDurmStartAdapter(Handle);
}

void _VekDurmSetDefaultLinkSettings(VEK_LINK_SETTINGS *Settings) {
    Settings->Size = sizeof(VEK_LINK_SETTINGS);
    Settings->AutoNegEnabled = TRUE;
    Settings->AutoNegAdvertisedFlowControl = VEK_FLOW_CONTROL_NONE;
    Settings->AutoNegAdvertisedSpeedDuplex = VEK_SPEED_DUPLEX_10GB_FULL;
    Settings->ForcedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(0xFFFF);
    Settings->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
}

void _VekDurmMapLinkSettingsToShared(VEK_ADAPTER_HANDLE Handle) {
    Hw(Handle)->fc.type = static_cast<quel_fc_type>(Handle->LinkSettings.AutoNegAdvertisedFlowControl);
}

void _VekDurmMapSharedToLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings) {
    Settings->Size = sizeof(VEK_LINK_SETTINGS);
    Settings->LoopbackMode = static_cast<VEK_LOOPBACK_MODE>(0xFFFF);
    Settings->AutoNegAdvertisedFlowControl = static_cast<VEK_FLOW_CONTROL>(Hw(Handle)->fc.type);
}

VEK_STATUS _VekDurmSetIoMode(VEK_ADAPTER_HANDLE Handle, VEK_IO_MODE RegisterSet, VEK_IO_MODE) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // Memory gives 1, port gives 4 and any other mode 0. The flash mode has no name because it is
    // ignored.
    const UINT32 mode = RegisterSet == VEK_IO_MODE_MEMORY ? 1 : RegisterSet == VEK_IO_MODE_PORT ? 4 : 0;
    _VekDurmInitAdapterFunctions(Handle, mode);
    return VEK_SUCCESS;
}

VEK_STATUS VekDurmReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    // Offset 0x1FFFC is the last one accepted, as 0x1FFFC + 4 is just the window size; 0x1FFFD is
    // refused. The caller's value is left alone on an error.
    if (OutsideWindow(Offset) || Handle->RegisterSet == nullptr) return VEK_INVALID_MAC_REGISTER;
    *Value = VekReadRegister32(static_cast<UINT8 *>(Handle->RegisterSet) + Offset);
    return VEK_SUCCESS;
}

VEK_STATUS VekDurmWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (OutsideWindow(Offset) || Handle->RegisterSet == nullptr) return VEK_INVALID_MAC_REGISTER;
    VekWriteRegister32(static_cast<UINT8 *>(Handle->RegisterSet) + Offset, Value);
    return VEK_SUCCESS;
}

VEK_STATUS VekDurmReadMacRegisterIo32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value) {
    // Checked here because PortAccess does not see the pointer. With a bad handle and a null Value
    // this gives VEK_INVALID_PARAMETER, where the memory version reports the handle.
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    return PortAccess(Handle, Offset, [Value](UINT16 data) { *Value = VekReadPort32(data); });
}

VEK_STATUS VekDurmWriteMacRegisterIo32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    return PortAccess(Handle, Offset, [Value](UINT16 data) { VekWritePort32(data, Value); });
}

void *VekDurmGetRegisterSetAddress(VEK_ADAPTER_HANDLE Handle, VEK_PHYSICAL_ADDRESS *Physical) {
    // Cleared first, so that an invalid handle gives address 0 together with the null pointer.
    if (Physical != nullptr) *Physical = 0;
    if (!_VekIsHandleValid(Handle)) return nullptr;
    if (Physical != nullptr) *Physical = Handle->HardwarePhysicalAddress;
    return Handle->RegisterSet;
}

PORT_ADDR VekDurmGetRegisterSetIoAddress(VEK_ADAPTER_HANDLE Handle) {
    return _VekIsHandleValid(Handle) ? Handle->HardwareIoAddress : 0;
}

VEK_DEVICE_FAMILY _VekDurmGetAdapterFamily(VEK_ADAPTER_HANDLE) { return 2; }
VEK_MEDIA_TYPE _VekDurmGetMediaType(VEK_ADAPTER_HANDLE) { return VEK_MEDIA_TYPE_FIBER; }
VEK_STATUS _VekDurmGetLinkCapabilities(VEK_ADAPTER_HANDLE, VEK_SPEED_DUPLEX *Capabilities) {
    if (Capabilities != nullptr) *Capabilities = VEK_SPEED_DUPLEX_10GB_FULL;
    return VEK_SUCCESS;
}

// Maps the flash twice: first a window of 0x6000 bytes to identify the chip, then the size that is
// usable. A chip that cannot be identified is no error; FlashId 0 marks it.
VEK_STATUS _VekDurmMapAndIdFlash(VEK_ADAPTER_HANDLE Handle) {
    VEK_FLASH_INFORMATION &flash = Handle->FlashInfo;
    if (flash.FlashAddress == 0) return VEK_FLASH_DOES_NOT_EXIST;
    UnmapFlash(Handle);
    UINT32 length = kFlashIdWindow;
    void *mapped = nullptr;
    if (VekMmapAddress(&mapped, flash.FlashAddress, &length) != VEK_SUCCESS || mapped == nullptr) {
        return VEK_FLASH_DOES_NOT_EXIST;
    }
    // Both fields are set for the identification, which gets only the handle, and for UnmapFlash,
    // which needs the length.
    flash.MappedFlashAddress = mapped;
    flash.UsableFlashSize = length;
    UINT32 size = 0;
    UINT16 id = 0;
    const VEK_STATUS identified = _VekGetFlashIdAndSize(Handle, &size, &id);
    UnmapFlash(Handle);
    flash.UsableFlashSize = 0;
    if (identified != VEK_SUCCESS || size == 0) {
        flash.FlashId = 0;
        return VEK_SUCCESS;
    }
    flash.ActualFlashSize = size;
    // The smaller of chip and EEPROM wins: a chip of 0x80000 bytes with a declared 0x40000 is
    // mapped for 0x40000, while ActualFlashSize keeps 0x80000.
    length = std::min(size, DeclaredFlashSize(Handle));
    mapped = nullptr;
    if (VekMmapAddress(&mapped, flash.FlashAddress, &length) == VEK_SUCCESS && mapped != nullptr) {
        flash.MappedFlashAddress = mapped;
        flash.FlashWritePercentage = 0;
        flash.FlashId = id;
        flash.UsableFlashSize = length;
    }
    return VEK_SUCCESS;
}

VEK_STATUS VekDurmGetFlashAddress(VEK_ADAPTER_HANDLE Handle, void **Virtual, VEK_PHYSICAL_ADDRESS *Physical) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Virtual == nullptr) return VEK_INVALID_PARAMETER;
    // Both are needed: FlashId is 0 for an unidentified chip, and the address is null when the
    // mapping failed.
    if (Handle->FlashInfo.FlashId == 0 || Handle->FlashInfo.MappedFlashAddress == nullptr) return VEK_FLASH_DOES_NOT_EXIST;
    *Virtual = Handle->FlashInfo.MappedFlashAddress;
    if (Physical != nullptr) *Physical = Handle->FlashInfo.FlashAddress;
    return VEK_SUCCESS;
}

// Replaces the whole register with 0x20; _VekDurmDisableFlashWrites replaces it with 0x10, so
// neither keeps other bits. The result of the write is not passed on.
VEK_STATUS _VekDurmEnableFlashWrites(VEK_ADAPTER_HANDLE Handle) {
    VekWriteMacRegister32(Handle, QUEL_EECTL, 0x20);
    return VEK_SUCCESS;
}
VEK_STATUS _VekDurmDisableFlashWrites(VEK_ADAPTER_HANDLE Handle) {
    VekWriteMacRegister32(Handle, QUEL_EECTL, 0x10);
    return VEK_SUCCESS;
}
