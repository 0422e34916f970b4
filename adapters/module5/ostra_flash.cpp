// Adapter module 5: the flash window of the register BAR and the flash part's identification at open, the
// serial-pin description and its hooks, and the flash size, id and description queries.
#include "module5.h"
#include "ostra_flashmap.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekmemory.h"
#include "vekserialflash.h"

namespace {

// Locates the flash window inside the device's register BAR, identifies the flash part and maps
// the window into memory, then answers queries from the result. The state all of this shares is
// Adapter->FlashInfo. _VekOstraStoreFlashAddress has to fill FlashAddress before
// _VekOstraMapAndIdFlash runs, because a zero address there ends the mapping step. The four
// queries at the end fail until both the address and the mapping are set. Separately, a pin
// description with enable and disable hooks lets serial code drive the part through one register,
// under a request and grant handshake.
constexpr UINT32 kFlaSck = 0x1, kFlaCs = 0x2, kFlaSi = 0x4, kFlaSo = 0x8, kFlaRequest = 0x10, kFlaGrant = 0x20;
constexpr UINT32 kBarFlashExposed = 0x8;
constexpr UINT32 kBarSizeShift = 6, kBarSizeMask = 0x7u << 6, kBarOffsetMask = 0x3u << 4;
constexpr UINT16 kRegisterFlashId = 0xFEFE;  // the id came from a register, not from the part

UINT32 ReadRegister(VEK_ADAPTER_STRUCTURE *Adapter, VEK_REGISTER Offset) {
    UINT32 value = 0;
    VekReadMacRegister32(Adapter, Offset, &value);
    return value;
}

bool Blank(VEK_ADAPTER_STRUCTURE *Adapter) { return _VekOstraShared(Adapter)->nvm.blank_nvm_mode != 0; }

// The BAR size code that matches a flash part of `size` bytes, or 0 when none does.
UINT32 SizeCodeFor(UINT32 size) {
    // The codes are already shifted into the size field: 0x140 is 5 << 6, and 0x10000 << 5 gives
    // 0x200000. Since 0 means no match, callers must test for it before writing the field.
    switch (size) {
        case 0x200000: return 0x140;
        case 0x400000: return 0x180;
        case 0x800000: return 0x1C0;
        default: return 0;
    }
}

}  // namespace

void _VekOstraStoreFlashAddress(VEK_ADAPTER_STRUCTURE *Adapter) {
    VekMaskedDebugPrint(0x80200, "Entering: %s\n", "_VekOstraStoreFlashAddress");
    const UINT32 control = ReadRegister(Adapter, OSTRA_REG_FLASH_BAR_CTL);
    VEK_FLASH_INFORMATION &flash = Adapter->FlashInfo;
    if ((control & kBarFlashExposed) == 0) {
        flash.FlashAddress = 0;
        VekMaskedDebugPrint(0x80200, "Flash Physical Address: 00000000'00000000 - we are in Protected Flash mode and "
                                     "Flash is not exposed via BAR0/1.\n");
        return;
    }
    // The window sits 8 MB into the BAR when the size field is 7 or the offset field is 2,
    // otherwise 4 MB in. With a BAR at 0xF0000000, size code 6 and offset field 0 give 0xF0400000,
    // while size code 7 gives 0xF0800000.
    const bool high = (control & kBarSizeMask) == kBarSizeMask || (control & kBarOffsetMask) == (0x2u << 4);
    flash.FlashAddress = Adapter->HardwarePhysicalAddress + (high ? 0x800000 : 0x400000);
    VekMaskedDebugPrint(0x80200, "Flash Physical Address: %08X'%08X\n", static_cast<UINT32>(flash.FlashAddress >> 32),
                        static_cast<UINT32>(flash.FlashAddress));
}

void _VekOstraSetFlashDetectRegisters(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_SERIAL_FLASH_OFFSETS &lines = Adapter->FlashInfo.SerialFlashOffsets;
    // Resetting the whole description first keeps values from an earlier setup out of the fields
    // not assigned below.
    lines = VEK_SERIAL_FLASH_OFFSETS{};
    lines.FlashClockRegister.RegisterOffset = OSTRA_REG_FLA;
    lines.FlashClockRegister.Sck = kFlaSck;
    lines.FlashClockRegister.Cs = kFlaCs;
    lines.FlashDataRegister.RegisterOffset = OSTRA_REG_FLA;
    lines.FlashDataRegister.Si = kFlaSi;
    lines.FlashDataRegister.So = kFlaSo;
    // Bit position of the kFlaSo mask: 0x8 is 1 << 3, so shifting the masked value right by 3
    // yields 0 or 1.
    lines.FlashDataRegister.SoPosition = 3;
    lines._VekEnableSerialFlashInterface = _VekOstraSerialFlashEnableBitInterface;
    lines._VekDisableSerialFlashInterface = _VekOstraSerialFlashDisableBitInterface;
}

// Access is refused unless the part is blank or debug mode is on. The request bit is set by
// read-modify-write, so the pin bits in the same register keep their state.
VEK_STATUS _VekOstraRequestSerialFlashAccess(VEK_ADAPTER_HANDLE Handle) {
    if (!Blank(Handle) && !_VekOstraInterface(Handle)->IsDebugModeOn) return VEK_RESOURCE_IS_UNAVAILABLE;
    VekWriteMacRegister32(Handle, OSTRA_REG_FLA, ReadRegister(Handle, OSTRA_REG_FLA) | kFlaRequest);
    // Ten reads with a 10 microsecond delay after each unsuccessful one bound the wait to roughly
    // 100 microseconds plus register access time.
    for (UINT32 poll = 0; poll < 10; ++poll) {
        if ((ReadRegister(Handle, OSTRA_REG_FLA) & kFlaGrant) != 0) return VEK_SUCCESS;
        VekDelayMicroseconds(10);
    }
    return VEK_RESOURCE_IS_UNAVAILABLE;
}

VEK_STATUS _VekOstraReleaseSerialFlashAccess(VEK_ADAPTER_HANDLE Handle) {
    if (!Blank(Handle) && !_VekOstraInterface(Handle)->IsDebugModeOn) return VEK_RESOURCE_IS_UNAVAILABLE;
    VekWriteMacRegister32(Handle, OSTRA_REG_FLA, ReadRegister(Handle, OSTRA_REG_FLA) & ~kFlaRequest);
    return VEK_SUCCESS;
}

// Access is requested before any pin is touched; the pins are then put into a fixed starting
// state.
void _VekOstraSerialFlashEnableBitInterface(VEK_ADAPTER_STRUCTURE *Adapter) {
    _VekOstraRequestSerialFlashAccess(Adapter);
    _VekSerialFlashSetCS(Adapter, 1);
    _VekSerialFlashSetSI(Adapter, 0);
    _VekSerialFlashLowerClock(Adapter);
}

void _VekOstraSerialFlashDisableBitInterface(VEK_ADAPTER_STRUCTURE *Adapter) {
    _VekOstraReleaseSerialFlashAccess(Adapter);
}

VEK_STATUS _VekOstraMapAndIdFlash(VEK_ADAPTER_STRUCTURE *Adapter) {
    const char *name = "_VekOstraMapAndIdFlash";
    VEK_FLASH_INFORMATION &flash = Adapter->FlashInfo;
    // An existing mapping makes repeated calls return at once, without identifying the part or
    // mapping again.
    if (flash.MappedFlashAddress != nullptr) return VEK_SUCCESS;
    if (Adapter->VekMacType == VEK_OSTRA_MAC_M503) {
        // The system-on-chip's SPI controller sizes a blank part; otherwise the size comes from the window below.
        if (Blank(Adapter)) _VekTdnDiscoverFlashSize(Adapter, &flash.ActualFlashSize);
        flash.FlashId = flash.FlashChipInfo.FlashId = kRegisterFlashId;
        flash.UsableFlashSize = flash.ActualFlashSize;
        VekMaskedDebugPrint(0x80200, "%s: Flash ID: 0x%04X Size: 0x%08X; read using SPI controller.\n", name,
                            flash.FlashId, flash.ActualFlashSize);
    } else if (Blank(Adapter)) {
        _VekSerialGetFlashInformation(Adapter);
        flash.UsableFlashSize = flash.ActualFlashSize;
        VekMaskedDebugPrint(0x80200, "%s: Flash ID: 0x%04X Size: 0x%08X; read using the serial interface.\n", name,
                            flash.FlashId, flash.ActualFlashSize);
    } else {
        const UINT32 raw = ReadRegister(Adapter, OSTRA_REG_FLASH_ID) & 0xFFFF;
        // The register holds the two id bytes in swapped order: a raw value of 0x1234 becomes
        // 0x3412.
        UINT16 id = static_cast<UINT16>((raw >> 8) | ((raw & 0xFF) << 8));
        const VEK_FLASH_CHIP_INFORMATION *chip = nullptr;
        // An id missing from the table leaves ActualFlashSize as it was; if that is 0, the window
        // size stands in for it below.
        if (_VekGetFlashChipInformationById(&id, &chip)) _VekSerialPopulateFlashInformation(Adapter, chip, chip->FlashSize);
        // Set after the populate call and computed from raw, so the stored id depends on neither
        // that call nor anything the lookup does to id through its pointer.
        flash.FlashChipInfo.FlashId = static_cast<UINT16>((raw >> 8) | ((raw & 0xFF) << 8));
        flash.FlashId = kRegisterFlashId;
        flash.UsableFlashSize = flash.ActualFlashSize;
        VekMaskedDebugPrint(0x80200, "%s: Flash ID: 0x%04X (0x%04X) Size: 0x%08X; read using FLASHID register.\n",
                            name, flash.FlashId, flash.FlashChipInfo.FlashId, flash.ActualFlashSize);
    }
    // This check follows identification, so ids and any size found are recorded even when the
    // window is not exposed.
    if (flash.FlashAddress == 0) {
        VekMaskedDebugPrint(0x80200, "%s: Flash was not mapped, as it is not exposed on BAR0/1.\n", name);
        return VEK_FLASH_DOES_NOT_EXIST;
    }
    const UINT32 control = ReadRegister(Adapter, OSTRA_REG_FLASH_BAR_CTL);
    // Each step of the size code doubles the window from 64 KB: code 6 gives 0x10000 << 6, or
    // 0x400000.
    const UINT32 window = 0x10000u << ((control & kBarSizeMask) >> kBarSizeShift);
    // Only bytes inside the window can be reached. An 8 MB part behind a 4 MB window keeps
    // ActualFlashSize at 0x800000 but gets UsableFlashSize 0x400000.
    if (flash.ActualFlashSize == 0 || window < flash.ActualFlashSize) {
        if (flash.ActualFlashSize == 0) flash.ActualFlashSize = window;
        flash.UsableFlashSize = window;
        VekMaskedDebugPrint(0x80200, "%s: Physical Flash size is larger than NVM setting or we could not read the real "
                                     "Flash size - setting flash size to 0x%08X (Flash BAR size).\n",
                            name, window);
    } else if (window > flash.ActualFlashSize && Adapter->VekMacType == VEK_OSTRA_MAC_M502) {
        const UINT32 code = SizeCodeFor(flash.ActualFlashSize);
        if (code == 0) {
            VekMaskedDebugPrint(0x880200, "%s: Incorrect flash size.\n", name);
        } else {
            // Only the size field changes. For a 2 MB part behind a 4 MB window, code 6 is
            // replaced by 5.
            VekWriteMacRegister32(Adapter, OSTRA_REG_FLASH_BAR_CTL, (control & ~kBarSizeMask) | code);
        }
        VekMaskedDebugPrint(0x80200, "%s: Physical Flash size (0x%08X) is smaller than BAR Flash size (0x%08X). Align "
                                     "BAR flash size to physical flash size to avoid MMIO flash access issues.\n",
                            name, flash.ActualFlashSize, window);
        // The size field also decides where the window starts, so the address must be recomputed
        // before mapping. Shrinking from code 7 to 6 with offset field 0 moves it from BAR +
        // 0x800000 to BAR + 0x400000.
        _VekOstraStoreFlashAddress(Adapter);
    }
    UINT32 length = flash.UsableFlashSize;
    void *mapped = nullptr;
    const VEK_STATUS status = VekMmapAddress(&mapped, flash.FlashAddress, &length);
    if (status != VEK_SUCCESS || mapped == nullptr) {
        VekMaskedDebugPrint(0x80200, "%s: Error: Flash mapping failed.\n", name);
        // A successful status with a null pointer is turned into an error, so success always means
        // a usable mapping.
        return status != VEK_SUCCESS ? status : VEK_FLASH_IS_NOT_MAPPED_IN_MEMORY_BAR;
    }
    flash.MappedFlashAddress = mapped;
    VekMaskedDebugPrint(0x80200, "%s: Flash was mapped.\n", name);
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraGetFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    const VEK_FLASH_INFORMATION &flash = Handle->FlashInfo;
    if (flash.FlashAddress == 0 || flash.MappedFlashAddress == nullptr) return VEK_FLASH_DOES_NOT_EXIST;
    if (Size == nullptr) return 1;
    *Size = flash.UsableFlashSize;
    return VEK_SUCCESS;
}

// Returns the marker 0xFEFE rather than the part's own id when identification went through the id
// register or the M503 branch. In the register case the real id is in FlashChipInfo.FlashId.
VEK_STATUS _VekOstraGetFlashChipId(VEK_ADAPTER_HANDLE Handle, UINT16 *Id) {
    const VEK_FLASH_INFORMATION &flash = Handle->FlashInfo;
    if (flash.FlashAddress == 0 || flash.MappedFlashAddress == nullptr) return VEK_FLASH_IS_NOT_MAPPED_IN_MEMORY_BAR;
    if (Id == nullptr) return 1;
    *Id = flash.FlashId;
    return VEK_SUCCESS;
}

// The copy includes MappedFlashAddress, so the caller's structure refers to the adapter's own
// mapping, not a new one.
VEK_STATUS _VekOstraGetFlashInfoStructure(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_INFORMATION *Info) {
    const VEK_FLASH_INFORMATION &flash = Handle->FlashInfo;
    if (flash.FlashAddress == 0 || flash.MappedFlashAddress == nullptr) return VEK_FLASH_IS_NOT_MAPPED_IN_MEMORY_BAR;
    if (Info == nullptr) return 1;
    *Info = flash;
    return VEK_SUCCESS;
}

// Virtual is required and checked before the flash state, while Physical may be null. Neither
// output is written on failure.
VEK_STATUS _VekOstraGetFlashAddress(VEK_ADAPTER_HANDLE Handle, void **Virtual, VEK_PHYSICAL_ADDRESS *Physical) {
    if (Virtual == nullptr) return 1;
    const VEK_FLASH_INFORMATION &flash = Handle->FlashInfo;
    if (flash.FlashAddress == 0 || flash.MappedFlashAddress == nullptr) return VEK_FLASH_DOES_NOT_EXIST;
    *Virtual = flash.MappedFlashAddress;
    if (Physical != nullptr) *Physical = flash.FlashAddress;
    return VEK_SUCCESS;
}
