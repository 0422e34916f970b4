// Adapter module 1: bring-up and release of an adapter, its register accessors and getters, and the flash
// behind its second memory window.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "cosk.h"
#include "pci_i.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekdevice.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vekparallelflash.h"

namespace {

// Opens and closes an adapter and gives the rest of the driver its register access. Bring-up
// attaches a zeroed interface record, derives the MAC type from PCI ids, maps the registers and
// fills the access functions; then it looks at the PHY and, as the flags ask, at EEPROM, flash and
// the transmit and receive resources. The order matters: PHY and EEPROM access need the functions,
// and flash detection reads an EEPROM word. Once the record is attached, a fatal failure goes
// through the same release routine as a normal close. Mapped and port accessors share one bounds
// check, and the flash description carries the window's address and length from mapping to
// unmapping.
constexpr UINT32 kMaxFramePlusCrc = 1518;
// The id command is written at 0x5555: the window that identifies the part reaches that byte.
constexpr UINT32 kFlashIdWindow = VEK_PARALLEL_COMMAND_ADDRESS + 1;
constexpr UINT32 kFlashWindowLimit = 0x10000;
// Indexes of 32-bit words in PCI configuration space: 12 * 4 is offset 0x30, the expansion ROM
// base, and 6 * 4 is offset 0x18, the third base address register.
constexpr UINT32 kExpansionRomDword = 12, kThirdBarDword = 6;
constexpr UINT16 kMotherboardBit = 0x0800;  // EEPROM word 3

// The subsystem device ids of the combination cards (a network and modem function on one small board).
#define VEK_COSK_COMBO_SUBSYSTEMS(X) \
    X(0x2101) X(0x2102) X(0x2103) X(0x2104) X(0x2105) X(0x2106) X(0x2107) X(0x2108) X(0x2109) X(0x210A) \
    X(0x210B) X(0x210C) X(0x210D) X(0x210E) X(0x210F)
constexpr UINT16 kComboSubsystems[] = {
#define VEK_COSK_ROW(id) id,
    VEK_COSK_COMBO_SUBSYSTEMS(VEK_COSK_ROW)
#undef VEK_COSK_ROW
};
// The ids 0x2101 to 0x210F make 15 rows; a row lost or added by mistake stops the build.
static_assert(std::size(kComboSubsystems) == 15);

// The PHYs of _VekCosqIsIxtor and the MAC type each gives.
struct MarkedPhy {
    UINT32 PhyId;
    VEK_MAC_TYPE MacType;
};
constexpr MarkedPhy kMarkedPhys[] = {
    {VEK_COSK_ALTERNATE_PHY_A, VEK_COSK_MAC_IXTOR_A}, {VEK_COSK_ALTERNATE_PHY_B, VEK_COSK_MAC_IXTOR_A},
    {VEK_COSK_MARKED_PHY_C, VEK_COSK_MAC_IXTOR_A},    {VEK_COSK_MARKED_PHY_D, VEK_COSK_MAC_IXTOR_B},
    {VEK_COSK_MARKED_PHY_E, VEK_COSK_MAC_IXTOR_C},
};
constexpr UINT16 kPhyMarkBit = 0x8000;  // register 27

// The variant test: one device id, and a second one at revisions 15 and 16 but for two subsystems.
constexpr UINT16 kVariantDevice = 0xF104, kVariantRevisionDevice = 0xF105;
constexpr UINT16 kVariantExcluded[] = {0x2130, 0x2131};

// ---- Register access ----------------------------------------------------------------------------------------

// An access of Width bytes at Offset lies wholly inside the register block.
bool InBlock(VEK_REGISTER Offset, UINT32 Width) {
    // The sum is made in 64 bits so that a huge offset cannot wrap to a small one: 0xFFFFFFFE + 4
    // would be 2 in 32 bits and pass. A 4-byte access may start at most 4 bytes before the end of
    // the block.
    return static_cast<UINT64>(Offset) + Width <= VEK_COSK_CSR_BYTES;
}

// The type of Value sets the access width. On an error return *Value is left as it was, so callers
// that ignore the status must initialise it.
template <typename T>
VEK_STATUS MappedRead(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, T *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    // RegisterSet is null before mapping and after release; an access at such a time gets the same
    // status as an offset outside the block.
    if (!InBlock(Offset, sizeof(T)) || Handle->RegisterSet == nullptr) return VEK_INVALID_MAC_REGISTER;
    void *at = static_cast<UINT8 *>(Handle->RegisterSet) + Offset;
    // Makes one access of exactly the register's width. The last branch takes whatever is not 1 or
    // 2 bytes wide, so T must be an 8, 16 or 32-bit type.
    if constexpr (sizeof(T) == 1) *Value = VekReadRegister8(at);
    else if constexpr (sizeof(T) == 2) *Value = VekReadRegister16(at);
    else *Value = VekReadRegister32(at);
    return VEK_SUCCESS;
}

// Mirrors MappedRead: handle, range and mapping are checked before the one write, so a refused
// call does not reach the device.
template <typename T>
VEK_STATUS MappedWrite(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, T Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (!InBlock(Offset, sizeof(T)) || Handle->RegisterSet == nullptr) return VEK_INVALID_MAC_REGISTER;
    void *at = static_cast<UINT8 *>(Handle->RegisterSet) + Offset;
    if constexpr (sizeof(T) == 1) VekWriteRegister8(at, Value);
    else if constexpr (sizeof(T) == 2) VekWriteRegister16(at, Value);
    else VekWriteRegister32(at, Value);
    return VEK_SUCCESS;
}

// A function whose I/O window was given no range has no ports: port 0 on is other devices' (the legacy DMA
// controller's), never this one's.
template <typename T>
VEK_STATUS PortRead(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, T *Value) {
    if (Handle == nullptr || Value == nullptr) return VEK_INVALID_PARAMETER;
    if (!InBlock(Offset, sizeof(T))) return VEK_INVALID_MAC_REGISTER;
    if (Handle->HardwareIoAddress == 0) return VEK_IO_FAILURE;
    // Port numbers are 16 bits wide: a base of 0xE000 and offset 0x0E give port 0xE00E.
    const UINT16 port = static_cast<UINT16>(Handle->HardwareIoAddress + Offset);
    if constexpr (sizeof(T) == 1) *Value = VekReadPort8(port);
    else if constexpr (sizeof(T) == 2) *Value = VekReadPort16(port);
    else *Value = VekReadPort32(port);
    return VEK_SUCCESS;
}

// Needs a port base from _VekCoskGetMemoryAddress; without one the write is refused with
// VEK_IO_FAILURE and no port is touched.
template <typename T>
VEK_STATUS PortWrite(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, T Value) {
    if (Handle == nullptr) return VEK_INVALID_PARAMETER;
    if (!InBlock(Offset, sizeof(T))) return VEK_INVALID_MAC_REGISTER;
    if (Handle->HardwareIoAddress == 0) return VEK_IO_FAILURE;
    const UINT16 port = static_cast<UINT16>(Handle->HardwareIoAddress + Offset);
    if constexpr (sizeof(T) == 1) VekWritePort8(port, Value);
    else if constexpr (sizeof(T) == 2) VekWritePort16(port, Value);
    else VekWritePort32(port, Value);
    return VEK_SUCCESS;
}

// The flash window as mapped, given back; the flash description then says there is none.
void UnmapFlash(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_FLASH_INFORMATION &flash = Adapter->FlashInfo;
    if (flash.MappedFlashAddress != nullptr) {
        // UsableFlashSize must still be the length that was mapped, so code that changes it has to
        // unmap first.
        VekUnmapAddress(flash.MappedFlashAddress, flash.FlashAddress, flash.UsableFlashSize);
        // The null pointer marks the window as gone and turns a second call into a no-op.
        flash.MappedFlashAddress = nullptr;
    }
}

void NoFlash(VEK_ADAPTER_STRUCTURE *Adapter) {
    // Comes before the sizes are cleared, because the unmapping needs UsableFlashSize.
    UnmapFlash(Adapter);
    Adapter->FlashInfo.FlashId = 0;
    Adapter->FlashInfo.UsableFlashSize = 0;
    Adapter->FlashInfo.ActualFlashSize = 0;
}

// Everything the bring-up may have taken, given back: the flash window, the register block, the expansion-ROM
// base as found, and the record. Safe on a partly opened adapter.
void ReleaseModuleResources(VEK_ADAPTER_STRUCTURE *Adapter) {
    // The units stop before the blocks and descriptors they may own are given back.
    if (const VEK_COSK_INTERFACE *iface = _VekCoskInterface(Adapter); iface != nullptr && iface->AdapterStarted) {
        _VekCoskStopAdapter(Adapter);
    }
    // These calls are made whatever the bring-up reached, and while the interface record still
    // exists; the record is freed last.
    _VekCoskFreeTransmitResources(Adapter);
    _VekCoskFreeReceiveResources(Adapter);
    _VekCoskFreeStatisticsArea(Adapter);
    UnmapFlash(Adapter);
    // The registers go after the units have been stopped, because the mapped accessors refuse to
    // work once RegisterSet is null.
    if (Adapter->RegisterSet != nullptr) {
        VekUnmapAddress(Adapter->RegisterSet, Adapter->HardwarePhysicalAddress, VEK_COSK_CSR_BYTES);
        Adapter->RegisterSet = nullptr;
    }
    VEK_FLASH_INFORMATION &flash = Adapter->FlashInfo;
    if (flash.ExpansionRomBarModified) {
        // Bit 0 of the expansion ROM base enables its decoding. It was clear when the value was
        // saved, and masking it makes sure the ROM is left disabled.
        VekWritePciConfig32(Adapter->DeviceLocation, kExpansionRomDword, flash.OldExpansionRomBar & ~1u);
        // Cleared so that a second release does not write the configuration space again.
        flash.ExpansionRomBarModified = FALSE;
    }
    _VekFreeMemory(Adapter->AdapterInterface, __FILE__, __LINE__);
    Adapter->AdapterInterface = nullptr;
}

// Lets a failing step undo the bring-up and return its status in one statement.
VEK_STATUS FailBringUp(VEK_ADAPTER_STRUCTURE *Adapter, VEK_STATUS Status) {
    ReleaseModuleResources(Adapter);
    return Status;
}

}  // namespace

// *Handle must already refer to a valid adapter structure, which this function fills but does not
// allocate. Its PCI ids, location and InitFlags have to be set beforehand, because helpers read
// them from the structure and not from the arguments.
VEK_STATUS _VekCoskInitializeAdapter(VEK_DEVICE_LOCATION Location, void *DeviceInfo, VEK_ADAPTER_HANDLE *Handle,
                                     UINT32 InitFlags) {
    VekMaskedDebugPrint(0x10000, "Entering %s\n", __func__);
    if (Handle == nullptr || DeviceInfo == nullptr) return VEK_INVALID_PARAMETER;
    auto *device = static_cast<VEK_DEVICE *>(DeviceInfo);
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(*Handle);
    if (!_VekIsHandleValid(adapter)) return VEK_ADAPTER_HANDLE_IS_INVALID;

    auto *iface = static_cast<VEK_COSK_INTERFACE *>(_VekAllocateMemory(sizeof(VEK_COSK_INTERFACE), __FILE__, __LINE__));
    if (iface == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    // Zero is a meaningful start: AdapterStarted is false, so an early release does not try to
    // stop the units, and EepromSize 0 stands for no size detected.
    std::memset(iface, 0, sizeof(*iface));
    // Attached before the first step that can fail, so that the release routine finds and frees
    // it.
    adapter->AdapterInterface = iface;

    // Works from PCI ids alone, so an unsupported device is turned away before its registers are
    // mapped.
    if (_VekCoskSetMacIdFromPci(adapter) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x200, "Device not supported by m2x interface");
        return FailBringUp(adapter, VEK_ADAPTER_INITIALIZATION_FAILED);
    }
    // The PCI command register decides whether a device answers memory and port accesses, so this
    // comes before the first register access.
    if ((InitFlags & VEK_INIT_FLAG_PROGRAM_PCI_COMMAND) != 0) _VekSetUpCommandRegister(&Location, TRUE);

    // If the mapping fails, the release routine must not find an old pointer here and unmap it.
    adapter->RegisterSet = nullptr;
    if (_VekCoskGetMemoryAddress(adapter, device) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x200, "Failed to memory map the specified ZEL/100 adapter.\n");
        return FailBringUp(adapter, VEK_ADAPTER_INITIALIZATION_FAILED);
    }

    // Has to follow the mapping and come before the PHY and EEPROM steps, which reach the hardware
    // through these functions.
    _VekCoskInitAdapterFunctions(adapter, InitFlags);
    std::memset(iface->HwStats, 0, sizeof(iface->HwStats));
    _VekCoskSetDefaultLinkSettings(adapter);
    // The PHY decides the MAC type of some controllers; it is reached through the table just filled.
    _VekCosqIsIxtor(adapter);

    // The flash flag alone also needs the EEPROM size, because _VekCoskDetectFlash reads EEPROM
    // word 3.
    if ((InitFlags & (VEK_INIT_FLAG_FLASH | VEK_INIT_FLAG_EEPROM)) != 0) {
        UINT32 size = 0;
        _VekCoskGetEepromSize(adapter, &size);
        // Only the two parts the family carries give a size; anything else is taken for no EEPROM found.
        iface->EepromSize = static_cast<UINT16>(size == 64 || size == 256 ? size : 0);
        // A count such as 2, from a DO line that is low at once, has become 0 here; word access
        // then falls back to 8 address bits.
        adapter->EepromInfo.SizeInWords = iface->EepromSize;
    }
    if ((InitFlags & VEK_INIT_FLAG_FLASH) != 0) {
        // Passes the address on in FlashInfo. The status of both calls is ignored: an adapter
        // without usable flash still opens.
        _VekCoskDetectFlash(adapter, device);
        _VekCoskMapAndIdFlash(adapter);
    }
    // A failure in this block passes on the status of the failed allocation, where the earlier
    // steps report a general initialization failure. Whatever was allocated before it is released.
    if ((InitFlags & VEK_INIT_FLAG_TX_RX) != 0) {
        VEK_STATUS status = _VekCoskAllocateReceiveResources(adapter, 0xFFFFFFFFu, nullptr);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x200, "VekCoskInitializeAdapter failed to allocate RU resources\n");
            return FailBringUp(adapter, status);
        }
        status = _VekCoskAllocateTransmitResources(adapter, 0xFFFFFFFFu, nullptr);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x200, "VekCoskInitializeAdapter failed to allocate CU resources\n");
            return FailBringUp(adapter, status);
        }
        _VekCoskInitializeLinkSettings(adapter);
        status = _VekCoskAllocateStatisticsArea(adapter);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x200, "VekCoskInitializeAdapter failed to allocate stats memory\n");
            return FailBringUp(adapter, status);
        }
    }
    // 1518 bytes is the largest untagged Ethernet frame: 14 of header, 1500 of data and 4 of CRC.
    // The limit drops below that if the platform cannot allocate so much contiguous memory.
    adapter->MaxPacketSize = std::min<UINT32>(VekGetMaximumContiguousAllocationSize(), kMaxFramePlusCrc);
    return VEK_SUCCESS;
}

VEK_STATUS _VekCoskReleaseAdapter(VEK_ADAPTER_HANDLE Handle) {
    // A handle that is not valid has nothing to release, so closing it counts as success.
    if (!_VekIsHandleValid(Handle)) return VEK_SUCCESS;
    if ((Handle->InitFlags & VEK_INIT_FLAG_TX_RX) != 0 && _VekCoskInterface(Handle) != nullptr) {
        // Written before the release, since the PHY is reached through registers that are about to
        // be unmapped. An adapter opened without transmit and receive, or without an interface
        // record, skips it.
        VekWritePhyRegister16(Handle, 0, 0x8000);  // PHY reset
    }
    ReleaseModuleResources(Handle);
    return VEK_SUCCESS;
}

VEK_STATUS _VekCoskSetMacIdFromPci(VEK_ADAPTER_HANDLE Handle) {
    FENN_UKB_LOOKUP_TABLE_ENTRY row{};
    _VekCoskLookupDeviceIdInfo(Handle->VendorInfo.Device, &row);
    // The conditional binds more loosely than the OR, so the revision is merged into the discrete
    // type alone: revision 8 gives VEK_COSK_MAC_DISCRETE | 8. A device with a chipset version in
    // the table gets one type for all revisions.
    Handle->VekMacType = row.UkbVersion != 0 ? VEK_COSK_MAC_CHIPSET : VEK_COSK_MAC_DISCRETE | Handle->VendorInfo.Revision;
    return Handle->VekMacType != 0 ? VEK_SUCCESS : VEK_ADAPTER_INITIALIZATION_FAILED;
}

// Refines the type set by _VekCoskSetMacIdFromPci. A failed PHY read, a clear mark bit or an id
// that is not in the table leaves that type in place.
void _VekCosqIsIxtor(VEK_ADAPTER_HANDLE Handle) {
    UINT16 mark = 0;
    if (VekReadPhyRegister16(Handle, 27, &mark) != VEK_SUCCESS || (mark & kPhyMarkBit) == 0) return;
    UINT32 id = 0;
    if (VekCoskGetPhyId(Handle, &id) != VEK_SUCCESS) return;
    for (const MarkedPhy &phy : kMarkedPhys) {
        if (phy.PhyId == id) {
            Handle->VekMacType = phy.MacType;
            return;
        }
    }
}

VEK_STATUS _VekCoskGetMemoryAddress(VEK_ADAPTER_HANDLE Handle, VEK_DEVICE *Device) {
    const UINT64 physical = VekGetMemoryResource(Device, 0, VEK_IO_TYPE_MEM);
    Handle->HardwarePhysicalAddress = physical;
    UINT16 io = 0;
    // The port window is optional: io stays 0 when none is found, and the port accessors then
    // refuse to run. A missing memory window, in contrast, ends the bring-up.
    _VekGenericGetIoAddress(Handle, Device, &io);
    Handle->HardwareIoAddress = io;
    if (physical == 0) return VEK_ADAPTER_INITIALIZATION_FAILED;
    UINT32 length = VEK_COSK_CSR_BYTES;
    void *mapped = nullptr;
    // The call can report success without giving an address, so both are checked before
    // RegisterSet is set.
    if (VekMmapAddress(&mapped, physical, &length) != VEK_SUCCESS || mapped == nullptr) {
        return VEK_ADAPTER_INITIALIZATION_FAILED;
    }
    // Set only on success, which is how the release routine knows that there is a mapping to undo.
    Handle->RegisterSet = mapped;
    return VEK_SUCCESS;
}

BOOLEAN _VekCoskIsMiniPciComboDevice(VEK_ADAPTER_HANDLE Handle) {
    return std::find(std::begin(kComboSubsystems), std::end(kComboSubsystems), Handle->VendorInfo.SubDevice) !=
           std::end(kComboSubsystems);
}

// A subsystem device id has a meaning only together with its subsystem vendor, so both must match.
// Media type, PHY address and link capabilities follow from this answer.
BOOLEAN _VekCoskIsFiber(VEK_ADAPTER_HANDLE Handle) {
    return Handle->VendorInfo.SubVendor == VEK_COSK_FIBER_SUBSYSTEM_VENDOR &&
           Handle->VendorInfo.SubDevice == VEK_COSK_FIBER_SUBSYSTEM;
}

BOOLEAN _VekCoskIsSpecialVariant(VEK_ADAPTER_HANDLE Handle) {
    const VEK_ADAPTER_VENDOR_INFO &ids = Handle->VendorInfo;
    if (ids.Device == kVariantDevice) return TRUE;
    // Device 0xF105 at revision 14 is refused here. At revision 15 it goes on to the subsystem
    // test, where 0x2130 gives FALSE and 0x2132 gives TRUE.
    if (ids.Device != kVariantRevisionDevice || (ids.Revision != 15 && ids.Revision != 16)) return FALSE;
    return std::find(std::begin(kVariantExcluded), std::end(kVariantExcluded), ids.SubDevice) ==
           std::end(kVariantExcluded);
}

VEK_STATUS _VekCoskDetectFlash(VEK_ADAPTER_HANDLE Handle, VEK_DEVICE *Device) {
    VEK_FLASH_INFORMATION &flash = Handle->FlashInfo;
    flash.ExpansionRomBarModified = FALSE;
    // Configuration space is changed only if the adapter was opened with the flag that permits it.
    if (_VekCoskIsMiniPciComboDevice(Handle) && (Handle->InitFlags & VEK_INIT_FLAG_PROGRAM_PCI_COMMAND) != 0) {
        UINT32 rom = 0;
        // Bit 0 clear means that ROM decoding is off. A ROM already enabled is left alone and
        // needs no restoring later.
        if (VekReadPciConfig32(Handle->DeviceLocation, kExpansionRomDword, &rom) == VEK_SUCCESS && (rom & 1) == 0) {
            flash.OldExpansionRomBar = rom;
            // Set along with the saved base, so that the release routine puts the old value back.
            flash.ExpansionRomBarModified = TRUE;
            UINT32 bar = 0;
            VekReadPciConfig32(Handle->DeviceLocation, kThirdBarDword, &bar);
            // Points the ROM base at the address in the third base address register and switches
            // decoding on: 0xFEB00000 is written as 0xFEB00001.
            VekWritePciConfig32(Handle->DeviceLocation, kExpansionRomDword, bar | 1);
            VekDelayMilliseconds(100);
        }
    }
    const UINT64 address = VekGetMemoryResource(Device, 1, VEK_IO_TYPE_MEM);
    UINT16 word3 = 0;
    // If the read fails, word3 stays 0, the motherboard test is passed over and the window address
    // alone decides.
    VekReadEeprom16(Handle, 3, &word3);
    if ((word3 & kMotherboardBit) != 0) {
        UINT32 rom = 0;
        VekReadPciConfig32(Handle->DeviceLocation, kExpansionRomDword, &rom);
        // Bit 0 is masked off because it is the enable bit and no part of the address: a value of
        // 1 still means that no ROM base was assigned.
        if (address == 0 || (rom & ~1u) == 0) {
            flash.FlashAddress = 0;
            return VEK_FLASH_DOES_NOT_EXIST;
        }
    }
    // The bring-up ignores the return value, so a FlashAddress of 0 is what tells
    // _VekCoskMapAndIdFlash that there is no flash.
    flash.FlashAddress = address;
    return address == 0 ? VEK_FLASH_DOES_NOT_EXIST : VEK_SUCCESS;
}

// Maps twice: first a small window, just large enough to identify the part, then one that fits the
// size found.
VEK_STATUS _VekCoskMapAndIdFlash(VEK_ADAPTER_HANDLE Handle) {
    VEK_FLASH_INFORMATION &flash = Handle->FlashInfo;
    if (flash.FlashAddress == 0) return VEK_FLASH_DOES_NOT_EXIST;
    UnmapFlash(Handle);  // a window of an earlier mapping is not left behind
    UINT32 length = kFlashIdWindow;
    void *mapped = nullptr;
    if (VekMmapAddress(&mapped, flash.FlashAddress, &length) != VEK_SUCCESS || mapped == nullptr) {
        NoFlash(Handle);
        return VEK_MEMORY_MAPPING_FAILED;
    }
    flash.MappedFlashAddress = mapped;
    // Set before the identification because UnmapFlash passes this length when it gives the small
    // window back.
    flash.UsableFlashSize = length;
    UINT32 size = 0;
    UINT16 id = 0;
    const VEK_STATUS identified = _VekGetFlashIdAndSize(Handle, &size, &id);
    // The small window goes in both cases, before the result is looked at, so the second mapping
    // does not overwrite a live pointer.
    UnmapFlash(Handle);
    if (identified != VEK_SUCCESS) {
        // No part answered: the adapter is opened without flash.
        NoFlash(Handle);
        return VEK_SUCCESS;
    }
    flash.ActualFlashSize = size;
    // A part of 128 KB gets a window of 0x10000 bytes, while ActualFlashSize keeps 0x20000. Code
    // that goes through the window must keep to UsableFlashSize.
    length = std::min(size, kFlashWindowLimit);
    mapped = nullptr;
    // A size of 0 is not mapped and is treated like a failed mapping.
    if (length != 0 && VekMmapAddress(&mapped, flash.FlashAddress, &length) == VEK_SUCCESS && mapped != nullptr) {
        flash.MappedFlashAddress = mapped;
        flash.FlashWritePercentage = 0;
        flash.FlashId = id;
        flash.UsableFlashSize = length;
    } else {
        // The adapter goes on without a window. ActualFlashSize still holds the size found, so it
        // does not show whether flash can be reached.
        flash.MappedFlashAddress = nullptr;
        flash.FlashId = 0;
        flash.UsableFlashSize = 0;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekCoskSetIoMode(VEK_ADAPTER_HANDLE Handle, VEK_IO_MODE RegisterSet, VEK_IO_MODE) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // The value goes where the bring-up passes its init flags, so the access functions are chosen
    // again by the same code. A mode that is neither memory nor port gives 0.
    const UINT32 mode = RegisterSet == VEK_IO_MODE_MEMORY ? 1 : RegisterSet == VEK_IO_MODE_PORT ? 4 : 0;
    _VekCoskInitAdapterFunctions(Handle, mode);
    return VEK_SUCCESS;
}

// The pointer type selects the template's width, so changing the type of Value in one of these
// wrappers changes the size of the bus access.
VEK_STATUS _VekCoskReadMacRegister8(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT8 *Value) {
    return MappedRead(Handle, Offset, Value);
}
VEK_STATUS _VekCoskReadMacRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT16 *Value) {
    return MappedRead(Handle, Offset, Value);
}
VEK_STATUS _VekCoskReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value) {
    return MappedRead(Handle, Offset, Value);
}
VEK_STATUS _VekCoskWriteMacRegister8(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT8 Value) {
    return MappedWrite(Handle, Offset, Value);
}
VEK_STATUS _VekCoskWriteMacRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT16 Value) {
    return MappedWrite(Handle, Offset, Value);
}
VEK_STATUS _VekCoskWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    return MappedWrite(Handle, Offset, Value);
}
// The port versions use the same offsets as the mapped ones, so callers need not know which set is
// in use.
VEK_STATUS _VekCoskReadMacRegisterIo8(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT8 *Value) {
    return PortRead(Handle, Offset, Value);
}
VEK_STATUS _VekCoskReadMacRegisterIo16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT16 *Value) {
    return PortRead(Handle, Offset, Value);
}
VEK_STATUS _VekCoskReadMacRegisterIo32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value) {
    return PortRead(Handle, Offset, Value);
}
VEK_STATUS _VekCoskWriteMacRegisterIo8(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT8 Value) {
    return PortWrite(Handle, Offset, Value);
}
VEK_STATUS _VekCoskWriteMacRegisterIo16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT16 Value) {
    return PortWrite(Handle, Offset, Value);
}
VEK_STATUS _VekCoskWriteMacRegisterIo32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    return PortWrite(Handle, Offset, Value);
}

void *_VekCoskGetRegisterSetAddress(VEK_ADAPTER_HANDLE Handle, VEK_PHYSICAL_ADDRESS *Physical) {
    // Cleared before the handle check, so a caller with a bad handle gets 0 and not an old value.
    if (Physical != nullptr) *Physical = 0;
    if (!_VekIsHandleValid(Handle)) return nullptr;
    if (Physical != nullptr) *Physical = Handle->HardwarePhysicalAddress;
    return Handle->RegisterSet;
}

// 0 stands for both a null handle and an adapter without a port window.
PORT_ADDR _VekCoskGetRegisterSetIoAddress(VEK_ADAPTER_HANDLE Handle) {
    return Handle == nullptr ? 0 : Handle->HardwareIoAddress;
}

VEK_DEVICE_FAMILY _VekCoskGetAdapterFamily(VEK_ADAPTER_HANDLE) { return 1; }

VEK_MEDIA_TYPE _VekCoskGetMediaType(VEK_ADAPTER_HANDLE Handle) {
    return _VekCoskIsFiber(Handle) ? VEK_MEDIA_TYPE_FIBER : VEK_MEDIA_TYPE_COPPER;
}

// PHY access depends on this address: fiber boards use 0 and the others 1.
UINT32 _VekCoskGetPhyAddress(VEK_ADAPTER_HANDLE Handle) { return _VekCoskIsFiber(Handle) ? 0 : 1; }

VEK_STATUS _VekCoskGetLinkCapabilities(VEK_ADAPTER_HANDLE Handle, VEK_SPEED_DUPLEX *Capabilities) {
    // A null pointer is accepted: nothing is stored and the call still succeeds.
    if (Capabilities != nullptr) {
        *Capabilities = _VekCoskIsFiber(Handle) ? VEK_SPEED_DUPLEX_100_FULL : static_cast<VEK_SPEED_DUPLEX>(15);
    }
    return VEK_SUCCESS;
}

namespace {
VEK_STATUS SetFlashWriteBits(VEK_ADAPTER_HANDLE Handle, UINT8 Bits) {
    UINT8 control = 0;
    VekReadMacRegister8(Handle, COSK_CSR_FLASH_CONTROL, &control);
    // Replaces the two lowest bits and keeps the rest: 0x0E with Bits 1 becomes 0x0D. Bits must
    // fit in those two, since a higher bit would be merged into the others.
    VekWriteMacRegister8(Handle, COSK_CSR_FLASH_CONTROL, static_cast<UINT8>((control & ~0x3) | Bits));
    return VEK_SUCCESS;
}
}  // namespace

// Writes 01 to the two bits, where disabling writes 10. The opposite state is thus a value of its
// own and not just a cleared bit.
VEK_STATUS _VekCoskEnableFlashWrite(VEK_ADAPTER_HANDLE Handle) { return SetFlashWriteBits(Handle, 1); }
VEK_STATUS _VekCoskDisableFlashWrite(VEK_ADAPTER_HANDLE Handle) { return SetFlashWriteBits(Handle, 2); }
