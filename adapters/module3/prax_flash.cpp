// Adapter module 3: the flash window and the flash part's identification at open, the SPI line map and its
// hooks, write control, register-driven erase, flash ownership and the flash size queries.
#include "module3.h"
#include "prax_flash.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vekserialflash.h"

namespace {

// Length asked for in the first mapping, which lasts only while the part is identified;
// _VekPraxMapAndIdFlash then drops it and maps again at the real size.
constexpr UINT32 kProvisionalWindow = 0x5555;
constexpr UINT32 kFlaSck = 0x1;
constexpr UINT32 kFlaCs = 0x2;
constexpr UINT32 kFlaSi = 0x4;
constexpr UINT32 kFlaSo = 0x8;
// Request and grant form a handshake: software sets the request bit and polls the grant bit before
// it drives the four lines above by hand.
constexpr UINT32 kFlaRequest = 0x10;
constexpr UINT32 kFlaGrant = 0x20;
constexpr UINT32 kFlaWriteProtected = 0x40;
constexpr UINT32 kFlaBusy = 0x40000000;
constexpr UINT32 kFlaSectorErase = 0x20000000;
constexpr UINT32 kFlaChipErase = 0x80000000;
constexpr UINT32 kEecPresent = 0x100;
// A two-bit field in bits 5:4: value 2 (0x20) enables writes, value 1 (0x10) disables them. Both
// bits have to be cleared before a new value is set, or 1 and 2 would merge into 3.
constexpr UINT32 kEecWriteMask = 0x30;
constexpr UINT32 kEecWriteEnable = 0x20;
constexpr UINT32 kEecWriteDisable = 0x10;
constexpr UINT32 kSemaphoreFlash = 1;
constexpr UINT32 kSectorSize = 0x1000;
// Nine bits give the numbers 0 to 511; with sectors of 0x1000 bytes the register-driven erase
// reaches 0x200000 bytes, 2 MB.
constexpr UINT32 kFlaSectors = 512;  // the sector numbers FLA bits 28:20 can name

// One MAC type has EEC at an offset of its own, so accesses here take the offset from this helper
// and not from the constant.
VEK_REGISTER Eec(const VEK_ADAPTER_STRUCTURE *Adapter) {
    return Adapter->VekMacType == VEK_PRAX_MAC_M404EM_A ? PRAX_REG_EEC_M404EM_A : PRAX_REG_EEC;
}
// The same choice for FLA, which carries the line bits, the request and grant, the erase commands
// and the busy flag.
VEK_REGISTER Fla(const VEK_ADAPTER_STRUCTURE *Adapter) {
    return Adapter->VekMacType == VEK_PRAX_MAC_M404EM_A ? PRAX_REG_FLA_M404EM_A : PRAX_REG_FLA;
}

// The read status is dropped, and a read that stores nothing yields 0. Callers therefore see a
// failed read as a register with all bits clear.
UINT32 ReadRegister(VEK_ADAPTER_STRUCTURE *Adapter, VEK_REGISTER Offset) {
    UINT32 value = 0;
    VekReadMacRegister32(Adapter, Offset, &value);
    return value;
}

// Relies on the order of the VEK_MAC_TYPE values: whatever sorts after M403 takes the
// fourth-generation paths.
bool IsG4Plus(const VEK_ADAPTER_STRUCTURE *Adapter) { return Adapter->VekMacType > VEK_PRAX_MAC_M403; }

// The size of the flash window the device decodes.
UINT32 WindowSize(VEK_ADAPTER_STRUCTURE *Adapter) {
    const VEK_MAC_TYPE type = Adapter->VekMacType;
    if (type == VEK_PRAX_MAC_M401) {
        // An EEPROM with a bad checksum gives no size worth using, so the smallest one, 64 KB, is
        // assumed.
        if (!_VekPraxVerifyEepromChecksum(Adapter)) return 0x10000;
        UINT16 pointer = 0;
        UINT16 word = 0;
        // Offset 6 holds a pointer to a block, and the size word sits 7 further on. The pointer is
        // widened first, so adding 7 cannot wrap in 16 bits.
        VekReadEeprom16(Adapter, 6, &pointer);
        VekReadEeprom16(Adapter, static_cast<UINT32>(pointer) + 7, &word);
        // Bits 10:8 are a power of two over 64 KB: a word of 0x0300 gives 0x10000 << 3 = 0x80000,
        // 512 KB.
        return 0x10000u << ((word >> 8) & 7);
    }
    if (type <= VEK_PRAX_MAC_M403) {
        const UINT32 control = ReadRegister(Adapter, PRAX_REG_FLASH_BAR_CTRL);
        UINT32 size = 0x10000u << ((control >> 8) & 7);
        // With bit 13 clear, 0x20000 bytes are not part of the window: field 2 gives 0x40000 and
        // leaves 0x20000, while field 1 gives exactly 0x20000 and stays as it is, since the
        // subtraction would leave nothing.
        if ((control & 0x2000) == 0 && size > 0x20000) size -= 0x20000;
        return size;
    }
    const UINT32 control = ReadRegister(Adapter, PRAX_REG_FLASH_BAR_CTRL_M404);
    // Here the size field is bits 8:6 and the flag is bit 2: field 3 gives 0x80000, reduced to
    // 0x40000 when the flag is clear.
    UINT32 size = 0x10000u << ((control >> 6) & 7);
    // As on the earlier generations, only a size beyond what is taken off is reduced: a smaller one would wrap.
    if ((control & 0x4) == 0 && size > 0x40000) size -= 0x40000;
    return size;
}

}  // namespace

void _VekPraxSetFlashDetectRegisters(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_SERIAL_FLASH_OFFSETS &lines = Adapter->FlashInfo.SerialFlashOffsets;
    // The map is reset as a whole, so that a field not set below cannot keep a value from an
    // earlier call.
    lines = VEK_SERIAL_FLASH_OFFSETS{};
    lines.FlashClockRegister.RegisterOffset = Fla(Adapter);
    lines.FlashClockRegister.Sck = kFlaSck;
    lines.FlashClockRegister.Cs = kFlaCs;
    lines.FlashDataRegister.RegisterOffset = Fla(Adapter);
    lines.FlashDataRegister.Si = kFlaSi;
    lines.FlashDataRegister.So = kFlaSo;
    // The bit number that belongs to the kFlaSo mask: 0x8 is 1 << 3. The two must change together.
    lines.FlashDataRegister.SoPosition = 3;
    // The hooks are a pair: the disable undoes the request and the ownership that the enable took,
    // so each enable needs its disable.
    lines._VekEnableSerialFlashInterface = _VekPraxSerialFlashEnableBitInterface;
    lines._VekDisableSerialFlashInterface = _VekPraxSerialFlashDisableBitInterface;
}

// The first two generations have no ownership slot: "Not Implemented" means no ownership is needed. Ownership the
// caller holds already, of either kind, serves the transfer and stays the caller's: only ownership taken here is
// given back by the disable.
void _VekPraxSerialFlashEnableBitInterface(VEK_ADAPTER_STRUCTURE *Adapter) {
    // The slot passed here records what this call took, and the disable hands the same slot back.
    // It is separate from the slot the PHY flash functions use, so neither overwrites the other's
    // record.
    const VEK_STATUS status =
        _VekTakeFlashOwnership(Adapter, FALSE, &_VekPraxInterface(Adapter)->SerialFlashOwnership);
    // On a real failure the lines are not requested or driven. The hook returns nothing, so the
    // caller gets no word of it.
    if (status != VEK_SUCCESS && status != VEK_NOT_IMPLEMENTED) return;
    const VEK_REGISTER fla = Fla(Adapter);
    VekWriteMacRegister32(Adapter, fla, ReadRegister(Adapter, fla) | kFlaRequest);
    // Polls for the grant for up to 10000 times 100 microseconds, about one second plus the time
    // of the reads.
    for (UINT32 i = 0; i < 10000; ++i) {
        if ((ReadRegister(Adapter, fla) & kFlaGrant) != 0) break;
        VekDelayMicroseconds(100);
    }
    // Puts the lines in their resting state before the first command: CS at 1, SI at 0 and the
    // clock low.
    _VekSerialFlashSetCS(Adapter, 1);
    _VekSerialFlashSetSI(Adapter, 0);
    _VekSerialFlashLowerClock(Adapter);
}

void _VekPraxSerialFlashDisableBitInterface(VEK_ADAPTER_STRUCTURE *Adapter) {
    const VEK_REGISTER fla = Fla(Adapter);
    // The request is dropped before the ownership is given back, so whoever takes the flash next
    // does not find the lines still claimed from here.
    VekWriteMacRegister32(Adapter, fla, ReadRegister(Adapter, fla) & ~kFlaRequest);
    (void)_VekGiveBackFlashOwnership(Adapter, &_VekPraxInterface(Adapter)->SerialFlashOwnership);
}

VEK_STATUS _VekPraxSetFlashOpcodesInRegisterSet(VEK_ADAPTER_STRUCTURE *Adapter) {
    const VEK_FLASH_CHIP_INFORMATION &chip = Adapter->FlashInfo.FlashChipInfo;
    // The first two generations get the opcode for large sectors, later ones the one for small
    // sectors. Chip information must be filled in before this runs.
    const UINT8 sectorErase = Adapter->VekMacType <= VEK_PRAX_MAC_M402 ? chip.LargeSectorErase : chip.SmallSectorErase;
    // FLOP takes the chip erase opcode in bits 15:8 and the sector erase opcode in bits 7:0: 0xC7
    // and 0x20 make 0xC720.
    const UINT32 wanted = static_cast<UINT32>(chip.ChipErase) << 8 | sectorErase;
    if (ReadRegister(Adapter, PRAX_REG_FLOP) != wanted) {
        VekWriteMacRegister32(Adapter, PRAX_REG_FLOP, wanted);
        VekMaskedDebugPrint(0x80000, "Wrote %X to FLOP register\n", wanted);
    }
    return VEK_SUCCESS;
}

// Works in two mappings: a small provisional one to identify the part, then one sized from the
// device's window and the part. The queries further down call it each time, so it must stay cheap
// and harmless once the work is done.
VEK_STATUS _VekPraxMapAndIdFlash(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_FLASH_INFORMATION &flash = Adapter->FlashInfo;
    // Without the flash flag nothing is touched on the device; the record is set to the no-flash
    // state, with 0xFFFF as the id.
    if ((Adapter->InitFlags & VEK_INIT_FLAG_FLASH) == 0) {
        flash.ActualFlashSize = 0;
        flash.UsableFlashSize = 0;
        flash.FlashId = 0xFFFF;
        flash.FlashChipInfo.FlashId = 0xFFFF;
        flash.FlashWritePercentage = 0;
        return VEK_FLASH_DOES_NOT_EXIST;
    }
    VEK_FLASH_MODE mode = VEK_NO_FLASH_DETECTED;
    if (IsG4Plus(Adapter)) mode = _VekM404GetFlashProgrammingMode(Adapter);
    // Two signs of finished work: a mapped window, or, on the fourth generation, a usable size
    // without a window, which is how the firmware path at the end leaves the record.
    if (flash.MappedFlashAddress != nullptr || (IsG4Plus(Adapter) && mode != VEK_NO_FLASH_DETECTED &&
                                                flash.UsableFlashSize != 0)) {
        return VEK_SUCCESS;
    }
    VekMaskedDebugPrint(0x80200, "Flash Address: %08X'%08X\n", static_cast<UINT32>(flash.FlashAddress >> 32),
                        static_cast<UINT32>(flash.FlashAddress));
    if (flash.FlashAddress == 0) return VEK_FLASH_DOES_NOT_EXIST;

    UINT32 length = kProvisionalWindow;
    void *mapped = nullptr;
    if (VekMmapAddress(&mapped, flash.FlashAddress, &length) != VEK_SUCCESS || mapped == nullptr) {
        return VEK_FLASH_DOES_NOT_EXIST;
    }
    // Recorded before identification starts, because the calls below receive only the adapter and
    // can find the window nowhere else.
    flash.MappedFlashAddress = mapped;
    flash.UsableFlashSize = length;

    // The fourth generation in protected mode, and its SoC-a variant always, ask the firmware; a part the firmware
    // cannot describe stays unidentified.
    if (IsG4Plus(Adapter) && (mode == VEK_PROTECTED_FLASH_MODE || Adapter->VekMacType == VEK_PRAX_MAC_M404EM_A)) {
        if (_VekM404GetSecuredFlashId(Adapter) != VEK_SUCCESS) {
            // Undoes the provisional mapping and leaves the no-flash state. With no address and no
            // usable size recorded, a later call starts over instead of returning early.
            VekUnmapAddress(flash.MappedFlashAddress, flash.FlashAddress, length);
            flash.MappedFlashAddress = nullptr;
            flash.UsableFlashSize = 0;
            flash.ActualFlashSize = 0;
            flash.FlashId = 0xFFFF;
            flash.FlashChipInfo.FlashId = 0xFFFF;
            return VEK_FLASH_DOES_NOT_EXIST;
        }
    } else {
        _VekSerialGetFlashInformation(Adapter);
    }
    VekMaskedDebugPrint(0x80200, "Flash ID: %04X Size: %08X\n", flash.FlashId, flash.ActualFlashSize);
    const UINT16 flashId = flash.FlashId;
    // Has to follow identification, since the opcodes come from the chip information of the part
    // found.
    _VekPraxSetFlashOpcodesInRegisterSet(Adapter);
    // The provisional window goes before the real one is mapped. Clearing address and size here
    // also means that a failed second mapping leaves no stale pointer behind.
    VekUnmapAddress(flash.MappedFlashAddress, flash.FlashAddress, length);
    flash.MappedFlashAddress = nullptr;
    flash.UsableFlashSize = 0;

    UINT32 window = WindowSize(Adapter);
    // A part size of 0 means unknown, and the window then stays as the device decodes it. With a
    // window of 0x80000 and a part of 0x40000, only 0x40000 is mapped.
    if (window > flash.ActualFlashSize && flash.ActualFlashSize != 0) {
        // Only what the part holds is mapped.
        window = flash.ActualFlashSize;
    } else if (window < flash.ActualFlashSize) {
        VekMaskedDebugPrint(0x80200,
                            "Physical flash size is larger than EEPROM setting - setting flash size to %d\n", window);
    }
    length = window;
    mapped = nullptr;
    // A failure here is not reported: the id and the part's size remain valid, and the missing
    // window shows as a null address.
    if (VekMmapAddress(&mapped, flash.FlashAddress, &length) == VEK_SUCCESS && mapped != nullptr) {
        flash.MappedFlashAddress = mapped;
        flash.UsableFlashSize = length;
    }
    flash.FlashId = flashId;
    flash.FlashWritePercentage = 0;
    // Earlier generations, and the fourth in blank mode, stop here and keep the mapped window.
    if (!IsG4Plus(Adapter) || mode == VEK_BLANK_FLASH_MODE) return VEK_SUCCESS;
    // Fourth generation outside blank mode: the flash is reached through the firmware, the window is not kept.
    _VekM404InitFlashFunctions(Adapter);
    if (flash.MappedFlashAddress != nullptr) VekUnmapAddress(flash.MappedFlashAddress, flash.FlashAddress, length);
    flash.MappedFlashAddress = nullptr;
    // The whole part counts as usable, as no window limits it. The nonzero value is also what
    // makes the next call return early.
    flash.UsableFlashSize = flash.ActualFlashSize;
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxEnableFlashWrites(VEK_ADAPTER_HANDLE Handle) {
    const VEK_REGISTER eec = Eec(Handle);
    // Read, modify, write: only the two write bits change, and the rest of EEC is kept.
    VekWriteMacRegister32(Handle, eec, (ReadRegister(Handle, eec) & ~kEecWriteMask) | kEecWriteEnable);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxDisableFlashWrites(VEK_ADAPTER_HANDLE Handle) {
    const VEK_REGISTER eec = Eec(Handle);
    VekWriteMacRegister32(Handle, eec, (ReadRegister(Handle, eec) & ~kEecWriteMask) | kEecWriteDisable);
    return VEK_SUCCESS;
}

// Starts one erase and waits for it to end. Sector 0xFFFFFFFF stands for the whole chip. No
// ownership is taken here, so the caller must hold it already.
VEK_STATUS _VekPraxRegisterSetEraseFlash(VEK_ADAPTER_HANDLE Handle, UINT32 Sector) {
    const VEK_REGISTER fla = Fla(Handle);
    const VEK_REGISTER eecRegister = Eec(Handle);
    UINT32 value = ReadRegister(Handle, fla);
    if (Sector == 0xFFFFFFFF) {
        value |= kFlaChipErase;
    } else if (Sector >= kFlaSectors) {
        // Sector 512 shifted by 20 would be 0x20000000, outside the nine-bit field and on top of
        // the sector erase bit. Nothing has been written when this returns.
        return VEK_INVALID_PARAMETER;
    } else {
        // The old sector number is cleared first, or its bits would mix with the new one: sector 5
        // becomes 0x00500000, with the command bit 0x20500000.
        value = (value & ~(0x1FFu << 20)) | Sector << 20 | kFlaSectorErase;
    }
    // EEC is saved whole, its write field is set to 0 for the erase, and both exits below put the
    // saved value back. A new exit must do the same.
    const UINT32 eec = ReadRegister(Handle, eecRegister);
    VekWriteMacRegister32(Handle, eecRegister, eec & ~kEecWriteMask);
    VekWriteMacRegister32(Handle, fla, value);
    // Waits at least 1 ms before the first look and gives up after 100000 rounds, 100 seconds or
    // more.
    for (UINT32 i = 0; i < 100000; ++i) {
        VekDelayMilliseconds(1);
        if ((ReadRegister(Handle, fla) & kFlaBusy) == 0) {
            VekWriteMacRegister32(Handle, eecRegister, eec);
            return VEK_SUCCESS;
        }
    }
    VekMaskedDebugPrint(0x80000, "FLA bit indicates flash is busy and is not clearing. Erase did not succeed.\n");
    VekWriteMacRegister32(Handle, eecRegister, eec);
    return VEK_FLASH_WRITE_FAILED;
}

// The erases work inside the flash ownership their caller holds and leave it as the caller had it.
VEK_STATUS _VekPraxRegisterSetEraseFlashImage(VEK_ADAPTER_HANDLE Handle) {
    VekFlashOwnershipScope ownership(Handle, TRUE);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    return _VekPraxRegisterSetEraseFlash(Handle, 0xFFFFFFFF);
}

VEK_STATUS _VekPraxRegisterSetEraseFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT32 RegionOffset, UINT32 RegionSize) {
    if (RegionOffset % kSectorSize != 0) return VEK_INVALID_PARAMETER;
    // Counted in 64 bits: a size near 4 GB must not wrap to a count of no sectors. A range that reaches past the
    // sectors FLA can name is refused before any sector is erased.
    const UINT32 first = RegionOffset / kSectorSize;
    // The size is rounded up to whole sectors: offset 0x3000 and size 0x1800 give first 3 and last
    // 5, so sectors 3 and 4 go. last is one past the end; a size of 0 makes it equal to first, and
    // no sector is erased.
    const UINT64 last = first + (static_cast<UINT64>(RegionSize) + kSectorSize - 1) / kSectorSize;
    if (last > kFlaSectors) return VEK_INVALID_PARAMETER;
    // A range past the part is refused too: FLA names sectors of the largest part, and a sector past a smaller one
    // would erase one the part does have. The size query identifies the part; its size, not the window's, bounds
    // the erase.
    UINT32 window = 0;
    (void)VekGetFlashSize(Handle, &window);
    // Zero means the part's size is unknown; then only the limit of the FLA sector field holds.
    const UINT32 part = Handle->FlashInfo.ActualFlashSize;
    if (part != 0 && UINT64{RegionOffset} + RegionSize > part) return VEK_INVALID_PARAMETER;
    VekFlashOwnershipScope ownership(Handle, TRUE);
    VEK_STATUS status = ownership.Status();
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x880000, "Unable to acquire access!\n");
        return status;
    }
    for (UINT32 sector = first; sector < last; ++sector) {
        status = _VekPraxRegisterSetEraseFlash(Handle, sector);
        // Stops at the first failure. Sectors before it stay erased, so on an error the region may
        // be partly blank.
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x880000, "Unable to erase sector %x!\n", sector);
            break;
        }
        // Goes by the sector number, not by how many were erased: a run over sectors 3 to 8 pauses
        // after 4 and after 8.
        if (sector != 0 && sector % 4 == 0) {
            status = ownership.Pause(5);
            if (status != VEK_SUCCESS) {
                VekMaskedDebugPrint(0x880000, "Lost flash access!\n");
                return status;
            }
        }
    }
    return status;
}

// When FLA stays busy through every try, the semaphore is never asked for and the answer is a time-out.
VEK_STATUS _VekM403AcquireFlashOwnership(VEK_ADAPTER_HANDLE Handle, BOOLEAN) {
    // Ten tries with 800 ms between them, so up to 7.2 seconds of waiting. The busy bit is read
    // afresh each time. The unnamed BOOLEAN is ignored: every request takes the same semaphore.
    for (UINT32 attempt = 0; attempt < 10; ++attempt) {
        if ((ReadRegister(Handle, Fla(Handle)) & kFlaBusy) == 0) {
            if (prax_acquire_swfw_semaphore(_VekPraxShared(Handle), kSemaphoreFlash) == PRAX_SUCCESS) {
                return VEK_SUCCESS;
            }
            if (attempt == 9) VekMaskedDebugPrint(0x80000, "Error: Unable to acquire SW semaphore\n");
        }
        if (attempt != 9) VekDelayMilliseconds(800);
    }
    return VEK_TIMEOUT_ERROR;
}

VEK_STATUS _VekM403ReleaseFlashOwnership(VEK_ADAPTER_HANDLE Handle) {
    prax_release_swfw_semaphore(_VekPraxShared(Handle), kSemaphoreFlash);
    return VEK_SUCCESS;
}

// The order of the tests matters: presence first, then protection, and only an unprotected part
// has its firmware checked. The answer decides in _VekPraxMapAndIdFlash whether the window is
// kept.
VEK_FLASH_MODE _VekM404GetFlashProgrammingMode(VEK_ADAPTER_HANDLE Handle) {
    if ((ReadRegister(Handle, Eec(Handle)) & kEecPresent) == 0) return VEK_NO_FLASH_DETECTED;
    if ((ReadRegister(Handle, Fla(Handle)) & kFlaWriteProtected) != 0) return VEK_PROTECTED_FLASH_MODE;
    // Starts as invalid and the call's status is dropped, so a firmware state that cannot be read
    // counts as blank.
    VEK_FIRMWARE_STATUS status = VEK_FIRMWARE_INVALID;
    _VekM404GetFirmwareStatus(Handle, &status);
    return status == VEK_FIRMWARE_VALID ? VEK_UNPROTECTED_FLASH_MODE : VEK_BLANK_FLASH_MODE;
}

VEK_STATUS _VekM404GetFirmwareStatus(VEK_ADAPTER_HANDLE Handle, VEK_FIRMWARE_STATUS *Status) {
    if (Status == nullptr) {
        VekMaskedDebugPrint(0x80000, "Error: _VekM141GetFirmwareStatus returned %x\n", 1);
        return VEK_INVALID_PARAMETER;
    }
    UINT32 value = 0;
    // The register offset comes from the shared code's table for this MAC, not from a constant
    // here.
    const VEK_STATUS status =
        VekReadMacRegister32(Handle, static_cast<VEK_REGISTER>(_VekPraxShared(Handle)->mvals[7]), &value);
    // Bit 15 marks valid firmware. The answer is stored before the read status is checked, so
    // Status is set even when an error is returned.
    if ((value & 0x8000) != 0) {
        VekMaskedDebugPrint(0x80000, "Firmware is valid.\n");
        *Status = VEK_FIRMWARE_VALID;
    } else {
        VekMaskedDebugPrint(0x80000, "Firmware is corrupted!.\n");
        *Status = VEK_FIRMWARE_INVALID;
    }
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Error: _VekM141GetFirmwareStatus returned %x\n", status);
        return status;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxGetFlashChipId(VEK_ADAPTER_HANDLE Handle, UINT16 *Id) {
    _VekPraxMapAndIdFlash(Handle);
    *Id = Handle->FlashInfo.FlashId;
    // Success is judged by whether the id is known, not by the result of the mapping call, so Id
    // is filled in either way.
    return _VekLookupFlashChipIdAndStatus(Handle->FlashInfo.FlashId, nullptr);
}

VEK_STATUS _VekPraxGetFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    // Usable size is that of the mapped window or, where the firmware serves the flash, of the
    // whole part.
    _VekPraxMapAndIdFlash(Handle);
    *Size = Handle->FlashInfo.UsableFlashSize;
    return _VekLookupFlashChipIdAndStatus(Handle->FlashInfo.FlashId, nullptr);
}

VEK_STATUS _VekPraxGetFlashInfoStructure(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_INFORMATION *Info) {
    _VekPraxMapAndIdFlash(Handle);
    *Info = Handle->FlashInfo;
    // Info is a copy taken at this moment, but the mapped address in it still points to the
    // adapter's own mapping, which the caller must not unmap.
    return _VekLookupFlashChipIdAndStatus(Handle->FlashInfo.FlashId, nullptr);
}

VEK_STATUS _VekPraxGetFlashAddress(VEK_ADAPTER_HANDLE Handle, void **Virtual, VEK_PHYSICAL_ADDRESS *Physical) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Virtual == nullptr) return VEK_INVALID_PARAMETER;
    _VekPraxMapAndIdFlash(Handle);
    const VEK_FLASH_INFORMATION &flash = Handle->FlashInfo;
    // A fourth-generation adapter outside blank mode ends up here as well: it has flash but keeps
    // no window, so there is no address to give.
    if (flash.FlashId == 0 || flash.FlashAddress == 0 || flash.MappedFlashAddress == nullptr) {
        return VEK_FLASH_DOES_NOT_EXIST;
    }
    *Virtual = flash.MappedFlashAddress;
    if (Physical != nullptr) *Physical = flash.FlashAddress;
    return VEK_SUCCESS;
}

// Works out the size from what the EEPROM holds, without mapping or identifying the part.
UINT32 _VekIPraxGetEepromFlashSize(VEK_ADAPTER_HANDLE Handle) {
    const VEK_MAC_TYPE type = Handle->VekMacType;
    UINT16 pointer = 0;
    UINT16 word = 0;
    if (type <= VEK_PRAX_MAC_M402) {
        if (!_VekPraxVerifyEepromChecksum(Handle)) return 0x10000;
        VekReadEeprom16(Handle, 6, &pointer);
        VekReadEeprom16(Handle, static_cast<UINT32>(pointer) + 7, &word);
        UINT32 size = 0x10000u << ((word >> 8) & 7);
        // Only M402 has this reduction here: size field 2 with bit 13 clear gives 0x40000 -
        // 0x20000 = 0x20000.
        if (type == VEK_PRAX_MAC_M402 && (word & 0x2000) == 0 && size > 0x20000) size -= 0x20000;
        return size;
    }
    // Later types keep the size field in bits 10:8 of the word at offset 0.
    UINT16 control = 0;
    VekReadEeprom16(Handle, 0, &control);
    UINT32 size = 0x10000u << ((control >> 8) & 7);
    // On M403 the size and the flag are in different words, so the pointer at offset 6 is followed
    // for bit 13 alone.
    if (type == VEK_PRAX_MAC_M403) {
        VekReadEeprom16(Handle, 6, &pointer);
        VekReadEeprom16(Handle, static_cast<UINT32>(pointer) + 7, &word);
        if ((word & 0x2000) == 0 && size > 0x20000) size -= 0x20000;
    } else if (type == VEK_PRAX_MAC_M404 && (ReadRegister(Handle, PRAX_REG_FLASH_BAR_CTRL_M404) & 0x4) == 0 &&
               size > 0x40000) {
        // As on the earlier generations, only a size beyond what is taken off is reduced: a smaller one would wrap.
        size -= 0x40000;
    }
    return size;
}

VEK_STATUS _VekM403GetFlashVerifyStartOffset(VEK_ADAPTER_HANDLE, UINT32 *Start) {
    *Start += 0x2000;
    // Start is moved on by 8 KB, not set, so it must hold a value on entry: 0x1000 becomes 0x3000.
    return VEK_SUCCESS;
}

// ---- The Cortina PHY's flash: arbitrated with the adapter's own ----------------------------------------------

// The adapter's flash ownership for writing, inside whatever ownership the caller holds; the release leaves the
// caller's as it was.
VEK_STATUS _VekPraxAcquirePhyFlashOwnership(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x10000, "Entering: %s\n", __func__);
    // Unlike the serial flash enable, this passes every status on, VEK_NOT_IMPLEMENTED included.
    // The slot must go back through _VekPraxReleasePhyFlashOwnership.
    const VEK_STATUS status = _VekTakeFlashOwnership(Handle, TRUE, &_VekPraxInterface(Handle)->PhyFlashNvmOwnership);
    if (status != VEK_SUCCESS)
        VekMaskedDebugPrint(0x180, "ERROR: Failed to get NVM ownership (to arbitrate PHY flash access).\n");
    return status;
}

VEK_STATUS _VekPraxReleasePhyFlashOwnership(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x10000, "Entering: %s\n", __func__);
    const VEK_STATUS status = _VekGiveBackFlashOwnership(Handle, &_VekPraxInterface(Handle)->PhyFlashNvmOwnership);
    if (status != VEK_SUCCESS)
        VekMaskedDebugPrint(0x180, "ERROR: Failed to release NVM ownership (to arbitrate PHY flash access).\n");
    return status;
}
