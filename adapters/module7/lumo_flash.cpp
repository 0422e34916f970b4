// Adapter module 7: the flash. In protected mode the firmware owns it and modules are read, erased and updated
// with the admin queue's NVM commands, each update confirmed by its completion event; in debug and blank mode
// software drives the SPI engine; a flash exposed in BAR 0 is also mapped for plain reads.
#include <algorithm>
#include <cstring>

#include "lumo.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekflashimage.h"
#include "vekmemory.h"
#include "vekos.h"

namespace {

constexpr UINT32 kFlashTrace = 0x80000;
constexpr UINT16 kFlashChipId = 0xFAFA;
// One unit serves several purposes: module sizes and pointers count in it, module reads and
// updates are cut to it, and the SPI functions use it as the erase sector. Changing it for one of
// these changes them all.
constexpr UINT32 kModuleUnit = 4096;
// Both the distance between the two basic banks, at 0 and 0x10000, and the size reported for the
// Shadow RAM module.
constexpr UINT32 kBankSize = 0x10000;
constexpr VEK_FLASH_MODULES kOptionRom = static_cast<VEK_FLASH_MODULES>(7);
constexpr VEK_FLASH_MODULES kNvmModule = static_cast<VEK_FLASH_MODULES>(13);
// Compared with "less than or equal", so the lease is renewed as soon as fewer than 80,000,000
// timer ticks remain.
constexpr UINT32 kSemaphoreRefresh = 79'999'999;
// The low byte is zero to leave room for the module number: a failed update of module 7 returns
// 0xC5DA2F07, and of module 13 0xC5DA2F0D.
constexpr VEK_STATUS kModuleUpdateFailed = 0xC5DA2F00u;

// The modules served: pointer word and size word in the Shadow RAM.
struct ModuleRow {
    // PointerWord has two uses: it is the Shadow RAM word to read for the module's place, and it
    // is the module id passed to the firmware's NVM commands. Zero in PointerWord or SizeWord
    // means there is no such word, which is how the Shadow RAM row is told apart.
    VEK_FLASH_MODULES Module;
    UINT8 PointerWord;
    UINT8 SizeWord;
};
constexpr ModuleRow kModules[] = {{VEK_FLASH_MODULE_SHADOW_RAM, 0, 0}, {kOptionRom, 0x44, 0x45}, {kNvmModule, 0x42, 0x43}};

// Null means the module is not served. The functions below make this lookup first and turn null
// into an invalid parameter or FALSE, so a new row in kModules is enough to make a module known to
// them.
const ModuleRow *Find(VEK_FLASH_MODULES Module) {
    for (const ModuleRow &row : kModules)
        if (row.Module == Module) return &row;
    return nullptr;
}

// SPI engine registers.
enum : UINT32 {
    SPI_CONTROL = 0xB7020,
    SPI_STATUS = 0xB7024,
    SPI_COMMAND = 0xB70F4,
    SPI_ADDRESS = 0xB70F8,
    SPI_LENGTH = 0xB70FC,
    SPI_WRITE_DATA = 0xB7100,
    SPI_READ_DATA = 0xB7300,
};
// SPI_BUSY and SPI_ERROR have the same value but belong to different registers: the first is
// tested in SPI_CONTROL, the second in SPI_STATUS.
constexpr UINT32 SPI_BUSY = 0x80000000u, SPI_ERROR = 0x80000000u, SPI_SIZE_MISMATCH = 0x40000000u;
constexpr UINT32 SPI_READ = 0x11000, SPI_WRITE = 0x21000, SPI_ERASE = 0x41000;

UINT32 Read(VEK_ADAPTER_HANDLE Handle, UINT32 Offset) {
    UINT32 value = 0;
    _VekLumoReadMacRegister32(Handle, Offset, &value);
    return value;
}
void Write(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value) { _VekLumoWriteMacRegister32(Handle, Offset, Value); }

// A basic bank is valid when the top two bits of its control byte are 01. So 0x4A passes, while
// 0xFF, as in erased flash, and 0x00 do not.
bool ValidBank(UINT8 control) { return (control & 0xC0) == 0x40; }

// One NVM read of `length` bytes with the firmware's NVM resource taken for reading, inside whatever flash
// ownership the caller holds: the caller's marks serve and are kept; without any, read ownership is marked for
// this read only.
VEK_STATUS AqRead(VEK_ADAPTER_HANDLE Handle, UINT8 Module, UINT32 Offset, UINT16 Length, void *Data, BOOLEAN Last) {
    VekFlashOwnershipScope ownership(Handle, FALSE);
    // VEK_NOT_IMPLEMENTED is let through because an adapter without an ownership operation has
    // nothing to hold; other failures end the read before the firmware is asked.
    if (ownership.Status() != VEK_SUCCESS && ownership.Status() != VEK_NOT_IMPLEMENTED) return VEK_RESOURCE_IS_UNAVAILABLE;
    lumo_hw *hw = _VekLumoShared(Handle);
    if (lumo_acquire_nvm(hw, LUMO_RESOURCE_READ) != LUMO_SUCCESS) return VEK_RESOURCE_IS_UNAVAILABLE;
    // The result is kept until after the release, so the resource goes back whether the read
    // worked or not. Last tells the firmware that no further piece of this read follows.
    const INT32 status = lumo_aq_read_nvm(hw, Module, Offset, Length, Data, Last, nullptr);
    lumo_release_nvm(hw);
    return status == LUMO_SUCCESS ? VEK_SUCCESS : VEK_FLASH_READ_FAILED;
}

// Waits for an event of `opcode` (every 100 ms, at most 80 s); its retval, or -1 when none came.
INT32 WaitForEvent(lumo_hw *hw, UINT16 opcode) {
    for (UINT32 waited = 0; waited < 80'000; waited += 100) {
        lumo_rq_event_info event{};
        const INT32 status = lumo_clean_rq_element(hw, &hw->adminq, &event, nullptr);
        // An event that carries a firmware error arrives as LUMO_ERR_AQ_ERROR. It still counts as
        // the answer, and its nonzero retval tells the caller of the failure.
        if ((status == LUMO_SUCCESS || status == LUMO_ERR_AQ_ERROR) && event.desc.opcode == opcode)
            return event.desc.retval;
        lumo_msec_delay(100);
    }
    return -1;
}

}  // namespace

// ---- Discovery and mapping ----------------------------------------------------------------------------------------

void _VekLumoStoreFlashAddress(VEK_ADAPTER_HANDLE Handle) {
    // A reference, so the assignments below change the handle itself.
    VEK_FLASH_INFORMATION &flash = Handle->FlashInfo;
    if (Read(Handle, LUMO_REG_FLASH_BAR_CTL) & 0x8) {
        flash.FlashAddress = Handle->HardwarePhysicalAddress + LUMO_FLASH_WINDOW_OFFSET;
        VekMaskedDebugPrint(kFlashTrace, "Flash Physical Address: %08X'%08X\n",
                            static_cast<UINT32>(flash.FlashAddress >> 32), static_cast<UINT32>(flash.FlashAddress));
    } else {
        flash.FlashAddress = 0;
        VekMaskedDebugPrint(kFlashTrace, "Flash Physical Address: 00000000'00000000 - we are in Protected Flash mode "
                                         "and Flash is not exposed via BAR0/1.\n");
    }
}

// Sets the flash id and sizes, then maps the flash if it is exposed. Once a mapping exists the
// call returns at once, so a caller that wants a new mapping must first unmap and clear
// MappedFlashAddress, as _VekLumoSpiGetFlashSize does.
VEK_STATUS _VekLumoMapAndIdFlash(VEK_ADAPTER_HANDLE Handle) {
    VEK_FLASH_INFORMATION &flash = Handle->FlashInfo;
    if (flash.MappedFlashAddress != nullptr) return VEK_SUCCESS;
    // In blank mode the size is measured by probing through the SPI engine; otherwise
    // ActualFlashSize is used as it was already set.
    if (_VekLumoShared(Handle)->nvm.blank_nvm_mode) _VekLumoSpiDiscoverFlashSize(Handle, &flash.ActualFlashSize);
    flash.FlashId = flash.FlashChipInfo.FlashId = kFlashChipId;
    flash.UsableFlashSize = flash.ActualFlashSize;
    VekMaskedDebugPrint(kFlashTrace, "Flash ID: 0x%04X Size: 0x%08X; read using SPI controller.\n", flash.FlashId,
                        flash.ActualFlashSize);
    // Id and sizes are filled in before this return, so they are usable even though the status
    // says there is no mapped flash.
    if (flash.FlashAddress == 0) {
        VekMaskedDebugPrint(kFlashTrace, "ERROR: Flash was not mapped, as it is not exposed on BAR0/1.\n");
        return VEK_FLASH_DOES_NOT_EXIST;
    }
    // The three-bit field is a power-of-two scale on 64 KB: 0 gives 0x10000, 3 gives 0x80000 and 7
    // gives 0x800000.
    const UINT32 bar = 0x10000u << ((Read(Handle, LUMO_REG_FLASH_BAR_CTL) >> 6) & 7);
    // What can be mapped is limited by the BAR. With an actual size of 0x1000000 and a BAR of
    // 0x800000, the usable size becomes 0x800000 and the actual size is kept; an unknown actual
    // size of 0 takes the BAR's size.
    if (flash.ActualFlashSize == 0 || bar < flash.ActualFlashSize) {
        if (flash.ActualFlashSize == 0) flash.ActualFlashSize = bar;
        flash.UsableFlashSize = bar;
        VekMaskedDebugPrint(kFlashTrace, "Physical Flash size is larger than NVM setting or we could not read the real "
                                         "Flash size - setting flash size to 0x%08X (Flash BAR size).\n", bar);
    }
    // The length is passed by address, so a copy is used. UsableFlashSize keeps its value and is
    // the length given later to VekUnmapAddress.
    UINT32 length = flash.UsableFlashSize;
    void *mapped = nullptr;
    const VEK_STATUS status = VekMmapAddress(&mapped, flash.FlashAddress, &length);
    // On failure MappedFlashAddress stays null, so a later call tries the mapping again.
    if (status == VEK_SUCCESS) {
        flash.MappedFlashAddress = mapped;
        VekMaskedDebugPrint(kFlashTrace, "Flash was mapped.\n");
    } else {
        VekMaskedDebugPrint(kFlashTrace, "ERROR: Flash mapping failed.\n");
    }
    return status;
}

// Taking and giving flash ownership has no work to do at this level. The exclusion comes from the
// firmware's NVM resource, which AqRead and _VekLumoTakeNvm acquire around each operation.
VEK_STATUS _VekLumoAcquireFlashOwnership(VEK_ADAPTER_HANDLE, BOOLEAN) { return VEK_SUCCESS; }
VEK_STATUS _VekLumoReleaseFlashOwnership(VEK_ADAPTER_HANDLE) { return VEK_SUCCESS; }

// Succeeds only for a flash that is both exposed and mapped. Physical is optional, and neither
// output is touched on failure.
VEK_STATUS _VekLumoGetFlashAddress(VEK_ADAPTER_HANDLE Handle, void **Virtual, VEK_PHYSICAL_ADDRESS *Physical) {
    if (Virtual == nullptr) return VEK_INVALID_PARAMETER;
    const VEK_FLASH_INFORMATION &flash = Handle->FlashInfo;
    if (flash.FlashAddress == 0 || flash.MappedFlashAddress == nullptr) return VEK_FLASH_DOES_NOT_EXIST;
    *Virtual = flash.MappedFlashAddress;
    if (Physical != nullptr) *Physical = flash.FlashAddress;
    return VEK_SUCCESS;
}

// ---- The completion wait ------------------------------------------------------------------------------------------

VEK_STATUS _VekLumoWaitForNvmUpdateCompletion(VEK_ADAPTER_HANDLE Handle, UINT8 ModulePointer, UINT32 ByteOffset,
                                              UINT16 Length) {
    lumo_hw *hw = _VekLumoShared(Handle);
    // Milliseconds: 200 s on an FPGA, 80 s otherwise. An idle round counts 102 ms, so 80 s is
    // about 785 empty polls.
    const UINT32 limit = hw->is_fpga ? 200'000 : 80'000;
    UINT32 waited = 0;
    UINT16 pending = 0;
    do {
        lumo_msec_delay(2);
        waited += 2;  // every poll counts, so a queue that is down ends the wait too
        lumo_rq_event_info event{};
        const INT32 status = lumo_clean_rq_element(hw, &hw->adminq, &event, &pending);
        if (status == LUMO_ERR_AQ_NO_WORK) {
            lumo_msec_delay(100);
            waited += 100;
            // In a do-while loop this jumps to the condition at the bottom, so the time limit is
            // still checked.
            continue;
        }
        const lumo_aq_desc &d = event.desc;
        // The length is rebuilt low byte first: a piece of 0x1000 bytes appears as raw[2] = 0x00
        // and raw[3] = 0x10.
        const bool ours = d.opcode == lumo_aqc_opc_nvm_update && d.params.raw[1] == ModulePointer &&
                          d.params.generic.param1 == ByteOffset &&
                          static_cast<UINT16>(d.params.raw[2] | d.params.raw[3] << 8) == Length;
        if (status != LUMO_SUCCESS) {
            VekMaskedDebugPrint(kFlashTrace, "ERROR: SC error %d on CQ (CQ retval: 0x%X) \n", status,
                                hw->adminq.rq_last_status);
            // The firmware reports our update failed: that is the answer.
            if (ours && status == LUMO_ERR_AQ_ERROR)
                return (d.retval & 0xFF) == LUMO_AQ_RC_EPERM ? VEK_ATTEMPT_TO_WRITE_RO_WORD_FAILED
                                                             : VEK_EEPROM_WRITE_FAILURE;
            // An error on somebody else's event, or on the queue itself, does not settle this
            // update, so polling goes on until the limit.
            continue;
        }
        if (ours) return VEK_SUCCESS;
    } while (pending != 0 || waited < limit);
    VekMaskedDebugPrint(kFlashTrace, "ERROR: Failed to confirm CQ NVM cmd 0x%X - %s\n", VEK_ADMIN_QUEUE_COMMAND_FAILED,
                        VekGetStatusCodeDescription(VEK_ADMIN_QUEUE_COMMAND_FAILED));
    return VEK_ADMIN_QUEUE_COMMAND_FAILED;
}

// ---- Admin-queue byte reads ---------------------------------------------------------------------------------------

namespace {
// Common body of the 8, 16 and 32-bit reads; the width of T sets both the range check and the
// number of bytes requested. Failures from AqRead, including a resource that could not be taken,
// come back as a read failure.
template <typename T>
VEK_STATUS AqReadValue(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, T *Value) {
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    // A read that does not lie wholly inside the flash is refused here, before its command reaches the firmware. A
    // hidden flash has no size here (0): only the firmware knows it, and it refuses such a read itself.
    UINT32 size = 0;
    // The sum is formed in 64 bits. In 32 bits, an index of 0xFFFFFFFE plus 4 would wrap to 2 and
    // pass the check.
    if (VekGetFlashSize(Handle, &size) == VEK_SUCCESS && size != 0 && UINT64{ByteIndex} + sizeof(T) > size) {
        return VEK_INVALID_PARAMETER;
    }
    // A caller that holds flash ownership (as one reading byte by byte does) reads inside it.
    return AqRead(Handle, 0, ByteIndex, sizeof(T), Value, TRUE) == VEK_SUCCESS ? VEK_SUCCESS : VEK_FLASH_READ_FAILED;
}
}  // namespace

// The pointer's type selects the template instance, so this asks the firmware for one byte, and
// the next two functions for two and four.
VEK_STATUS _VekLumoReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Value) {
    return AqReadValue(Handle, ByteIndex, Value);
}
VEK_STATUS _VekLumoReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Value) {
    return AqReadValue(Handle, ByteIndex, Value);
}
VEK_STATUS _VekLumoReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Value) {
    return AqReadValue(Handle, ByteIndex, Value);
}

// ---- Modules ------------------------------------------------------------------------------------------------------

BOOLEAN _VekLumoIsFlashModuleSupported(VEK_ADAPTER_HANDLE, VEK_FLASH_MODULES Module) {
    return Find(Module) != nullptr ? TRUE : FALSE;
}

// The Shadow RAM is served but has no pointer word, so it is refused here like an unknown module.
VEK_STATUS _VekLumoGetFlashModulePointerOffset(VEK_ADAPTER_HANDLE, VEK_FLASH_MODULES Module, UINT8 *Pointer) {
    const ModuleRow *row = Find(Module);
    if (row == nullptr || row->PointerWord == 0 || Pointer == nullptr) return VEK_INVALID_PARAMETER;
    *Pointer = row->PointerWord;
    return VEK_SUCCESS;
}

// The size word counts 4 KB units: a value of 0x20 means 0x20000 bytes. The Shadow RAM has no size
// word and gets the fixed bank size. *Size is also stored when the read fails, so the status has
// to be checked before it is used.
VEK_STATUS _VekLumoGetFlashModuleSize(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Size) {
    const ModuleRow *row = Find(Module);
    if (row == nullptr || Size == nullptr) return VEK_INVALID_PARAMETER;
    if (row->SizeWord == 0) {
        *Size = kBankSize;
        return VEK_SUCCESS;
    }
    UINT16 units = 0;
    const VEK_STATUS status = VekReadEeprom16(Handle, row->SizeWord, &units);
    *Size = static_cast<UINT32>(units) * kModuleUnit;
    return status;
}

// Same rule as above, but the size word comes from an image in memory. No bank is chosen here:
// Image must begin with the bank whose word is wanted.
VEK_STATUS _VekLumoGetFlashModuleSizeFromBuffer(VEK_ADAPTER_HANDLE, VEK_FLASH_MODULES Module, UINT8 *Image,
                                                UINT32 ImageSize, UINT32 *Size) {
    const ModuleRow *row = Find(Module);
    if (row == nullptr || Size == nullptr) return VEK_INVALID_PARAMETER;
    if (row->SizeWord == 0) {
        *Size = kBankSize;
        return VEK_SUCCESS;
    }
    // Words become byte positions by doubling, low byte first. Size word 0x45 lies in bytes 0x8A
    // and 0x8B, so the image must have at least 0x8C bytes.
    const UINT32 at = 2u * row->SizeWord;
    if (Image == nullptr || ImageSize < at + 2) return VEK_INVALID_PARAMETER;
    *Size = static_cast<UINT32>(Image[at] | Image[at + 1] << 8) * kModuleUnit;
    return VEK_SUCCESS;
}

// Finds where a module starts in the flash, in bytes. Modules with a pointer word are located
// through the Shadow RAM; the Shadow RAM itself is located by looking for the valid one of its two
// banks.
VEK_STATUS _VekLumoGetFlashModuleOffset(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Offset) {
    const ModuleRow *row = Find(Module);
    if (row == nullptr || Offset == nullptr) return VEK_INVALID_PARAMETER;
    if (row->PointerWord != 0) {
        UINT16 pointer = 0;
        const VEK_STATUS status = VekReadEeprom16(Handle, row->PointerWord, &pointer);
        // Bit 15 marks a pointer in 4 KB units: 0x8123 gives 0x123000. A pointer without that bit
        // is not accepted here and ends as a bad image, even though the read itself succeeded.
        if (status == VEK_SUCCESS && (pointer & 0x8000) != 0) {
            *Offset = static_cast<UINT32>(pointer & 0x7FFF) * kModuleUnit;
            VekMaskedDebugPrint(kFlashTrace, "Module %d offset in image: 0x%X\n", Module, *Offset);
            return VEK_SUCCESS;
        }
        VekMaskedDebugPrint(kFlashTrace, "ERROR: Failed to read module (%d) pointer\n", Module);
        return status != VEK_SUCCESS ? status : VEK_FLASH_IMAGE_IS_BAD;
    }
    VEK_STATUS failed = VEK_SUCCESS;
    // The first bank is preferred. The second is examined when the first is invalid or cannot be
    // read, so one unreadable bank does not hide a good one.
    for (UINT32 bank : {0u, kBankSize}) {
        UINT16 control = 0;
        if (const VEK_STATUS read = VekReadFlash16(Handle, bank, &control); read != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashTrace, bank == 0 ? "ERROR: Failed to read first basic bank control word\n"
                                                       : "ERROR: Failed to read second basic bank control word\n");
            // The first read error is kept and returned if neither bank turns out valid, since it
            // tells more than a bad-image status.
            if (failed == VEK_SUCCESS) failed = read;
            continue;
        }
        // The validity bits are in the low byte of the control word; the cast drops the high byte.
        if (ValidBank(static_cast<UINT8>(control))) {
            *Offset = bank;
            return VEK_SUCCESS;
        }
    }
    // No valid bank: there is no offset to give, and the caller's is left as it was.
    VekMaskedDebugPrint(kFlashTrace, "ERROR: Both SR basic banks are invalid. Status: %x\n", VEK_FLASH_IMAGE_IS_BAD);
    return failed != VEK_SUCCESS ? failed : VEK_FLASH_IMAGE_IS_BAD;
}

// Finds a module inside a complete flash image. *Out points into Image, with nothing copied, so it
// lives as long as the caller's buffer and must not be freed by itself. Both outputs are set just
// on success.
VEK_STATUS _VekLumoGetModuleFromComboImage(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Image,
                                           UINT32 ImageSize, UINT8 **Out, UINT32 *OutSize) {
    const ModuleRow *row = Find(Module);
    if (row == nullptr || Image == nullptr || Out == nullptr || OutSize == nullptr || ImageSize == 0)
        return VEK_INVALID_PARAMETER;
    UINT32 bank = 0;
    if (ValidBank(Image[0])) bank = 0;
    else if (ImageSize > kBankSize && ValidBank(Image[kBankSize])) bank = kBankSize;
    else {
        VekMaskedDebugPrint(kFlashTrace, "ERROR: Both SR basic banks are invalid. Status: %x\n", VEK_FLASH_IMAGE_IS_BAD);
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    UINT32 start = bank;
    if (row->PointerWord != 0) {
        // The pointer is taken from the valid bank. For pointer word 0x44 in the second bank, this
        // is 0x10000 + 0x88 = 0x10088.
        const UINT32 at = bank + 2u * row->PointerWord;
        if (at + 2 > ImageSize) return VEK_INVALID_PARAMETER;
        const UINT16 pointer = static_cast<UINT16>(Image[at] | Image[at + 1] << 8);
        if (pointer == 0xFFFF || pointer == 0x7FFF) {
            VekMaskedDebugPrint(kFlashTrace, "ERROR: Invalid module pointer. Status: %x\n",
                                VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
            return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
        }
        // Without bit 15 the pointer counts 16-bit words, with it 4 KB units: 0x0100 gives byte
        // 0x200, and 0x8010 gives byte 0x10000.
        start = (pointer & 0x8000) ? static_cast<UINT32>(pointer & 0x7FFF) * kModuleUnit : 2u * pointer;
    }
    // Also guards the subtraction below: once start is less than ImageSize, ImageSize - start
    // cannot wrap.
    if (start >= ImageSize) {
        VekMaskedDebugPrint(kFlashTrace, "ERROR: Module offset exceeds buffer size. Status: %x\n", VEK_INVALID_PARAMETER);
        return VEK_INVALID_PARAMETER;
    }
    UINT32 size = 0;
    const VEK_STATUS status = VekGetFlashModuleSize(Handle, Module, &size);
    if (status != VEK_SUCCESS) return status;
    // The size comes from the device: a slice that would pass the image's end is refused.
    if (size > ImageSize - start) return VEK_FLASH_IMAGE_IS_BAD;
    *Out = Image + start;
    *OutSize = size;
    return VEK_SUCCESS;
}

// Reads part of a module through the firmware, in pieces that do not cross a 4 KB boundary. Offset
// counts from the module's own start, and the firmware finds the module by its pointer word.
VEK_STATUS _VekLumoReadFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Buffer,
                                   UINT32 Size) {
    const ModuleRow *row = Find(Module);
    if (row == nullptr || Buffer == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 module_size = 0;
    VEK_STATUS status = VekGetFlashModuleSize(Handle, Module, &module_size);
    if (status != VEK_SUCCESS) return status;
    // A read that starts at or past the module's end is a success that leaves Buffer untouched,
    // while one that starts inside and runs over the end is refused.
    if (Offset >= module_size) return VEK_SUCCESS;
    if (module_size - Offset < Size) {
        VekMaskedDebugPrint(kFlashTrace, "ERROR: Requested Offset+BufferSize overlaps module size.\n");
        return VEK_INVALID_PARAMETER;
    }
    UINT32 at = Offset;
    if (row->PointerWord == 0) {
        // Module pointer 0 is the valid bank as the firmware serves it: its offsets count from the bank's start,
        // so the bank's place in the flash is not added; a flash without a valid bank has no Shadow RAM to read.
        UINT32 bank = 0;
        status = VekGetFlashModuleOffset(Handle, Module, &bank);
        if (status != VEK_SUCCESS) return status;
    }
    // Filled with the erased state first, so after a failure part-way the pieces that were not
    // reached do not show stale data.
    std::memset(Buffer, 0xFF, Size);
    for (UINT32 done = 0; done < Size;) {
        // The first piece runs up to the next boundary. Reading 0x300 bytes from 0xF00 gives
        // pieces of 0x100 and 0x200 bytes.
        const UINT32 piece = std::min(Size - done, kModuleUnit - at % kModuleUnit);
        status = AqRead(Handle, row->PointerWord, at, static_cast<UINT16>(piece), Buffer + done,
                        done + piece >= Size ? TRUE : FALSE);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashTrace, "ERROR: NVM Module read failed (0x%X)\n", status);
            return status;
        }
        done += piece;
        at += piece;
    }
    return VEK_SUCCESS;
}

// Erases a whole module and waits for the result. The Shadow RAM has no pointer word and is
// refused.
VEK_STATUS _VekLumoEraseFlashModuleFpa(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module) {
    const ModuleRow *row = Find(Module);
    if (row == nullptr || row->PointerWord == 0) return VEK_INVALID_PARAMETER;
    lumo_hw *hw = _VekLumoShared(Handle);
    if (_VekLumoTakeNvm(Handle, TRUE) != VEK_SUCCESS) return VEK_FLASH_WRITE_FAILED;
    VEK_STATUS status = VEK_FLASH_WRITE_FAILED;
    // Two things must go right: the command is accepted, and its event reports 0. A timeout yields
    // -1 and so counts as a failure. The NVM stays held during the wait.
    if (lumo_aq_erase_nvm(hw, row->PointerWord, 0, 0xFFFF, TRUE, nullptr) == LUMO_SUCCESS &&
        WaitForEvent(hw, lumo_aqc_opc_nvm_erase) == 0)
        status = VEK_SUCCESS;
    _VekLumoGiveNvm(Handle);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(kFlashTrace, "ERROR: NVM module %d erase failed 0x%X\n", Module, status);
    return status;
}

// Sends the module in 4 KB pieces, confirming each one before the next goes out. It does not
// erase, so the caller must have erased the module first, as _VekLumoUpdateFlashModule does. *Size
// is read but not changed.
VEK_STATUS _VekLumoWriteFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Buffer, UINT32 *Size) {
    const ModuleRow *row = Find(Module);
    if (row == nullptr || Buffer == nullptr || Size == nullptr) return VEK_INVALID_PARAMETER;
    lumo_hw *hw = _VekLumoShared(Handle);
    // Whether the NVM is held now: every way out gives back what is held, a refused update as much as a success.
    bool held = _VekLumoTakeNvm(Handle, TRUE) == VEK_SUCCESS;
    VEK_STATUS status = held ? VEK_SUCCESS : VEK_FLASH_WRITE_FAILED;
    for (UINT32 at = 0; status == VEK_SUCCESS && at < *Size; at += kModuleUnit) {
        // The lease is renewed while less than 80 s of it is left (the timer wraps: compared by difference).
        const INT32 left = static_cast<INT32>(static_cast<UINT32>(hw->nvm.hw_semaphore_timeout) -
                                              lumo_rd32(hw, LUMO_GLGEN_TIMER));
        if (left <= static_cast<INT32>(kSemaphoreRefresh)) {
            // Renewing means giving the NVM back and taking it again. If the second take fails,
            // held is false and the exit below does not give back something it does not have.
            _VekLumoGiveNvm(Handle);
            held = _VekLumoTakeNvm(Handle, TRUE) == VEK_SUCCESS;
            if (!held) {
                status = VEK_FLASH_WRITE_FAILED;
                break;
            }
        }
        const UINT32 piece = std::min(kModuleUnit, *Size - at);
        // Set on the final piece alone: for 0x2800 bytes the pieces are 0x1000, 0x1000 and 0x800,
        // and the third carries the flag.
        const BOOLEAN last = at + piece >= *Size ? TRUE : FALSE;
        if (lumo_aq_update_nvm(hw, row->PointerWord, at, static_cast<UINT16>(piece), Buffer + at, last, nullptr) !=
            LUMO_SUCCESS) {
            status = VEK_FLASH_WRITE_FAILED;
            break;
        }
        // A failed confirmation ends the loop through its condition, so no further piece is sent.
        status = _VekLumoWaitForNvmUpdateCompletion(Handle, row->PointerWord, at, static_cast<UINT16>(piece));
    }
    if (held) _VekLumoGiveNvm(Handle);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTrace, "ERROR: NVM module %d write failed 0x%X\n", Module, status);
        return status;
    }
    // For this module one more update event is awaited, up to 80 s, after the NVM has been given
    // back. Its outcome is ignored and does not change the result.
    if (Module == kNvmModule) (void)WaitForEvent(hw, lumo_aqc_opc_nvm_update);
    return VEK_SUCCESS;
}

// Changes part of a module although erasing works on the whole of it. From offset 0 the module is
// erased and Buffer written, and bytes after Size stay erased. From another offset the present
// contents are read, patched in memory, and written back whole.
VEK_STATUS _VekLumoUpdateFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset,
                                     UINT8 *Buffer, UINT32 Size) {
    const ModuleRow *row = Find(Module);
    if (row == nullptr || row->PointerWord == 0 || Buffer == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 module_size = 0;
    VEK_STATUS status = VekGetFlashModuleSize(Handle, Module, &module_size);
    // Offset is compared first so that the subtraction cannot wrap. For a module of 0x20000 bytes,
    // offset 0x1F000 leaves room for 0x1000 bytes.
    if (status == VEK_SUCCESS && (Offset >= module_size || module_size - Offset < Size)) {
        VekMaskedDebugPrint(kFlashTrace, "ERROR: Requested Offset+BufferSize overlaps module size 0x%X\n", module_size);
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    if (status == VEK_SUCCESS && Offset == 0) {
        status = _VekLumoEraseFlashModuleFpa(Handle, Module);
        UINT32 size = Size;
        if (status == VEK_SUCCESS) status = _VekLumoWriteFlashModule(Handle, Module, Buffer, &size);
    } else if (status == VEK_SUCCESS) {
        auto *copy = static_cast<UINT8 *>(_VekAllocateMemory(module_size, __FILE__, __LINE__));
        if (copy == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
        std::memset(copy, 0xFF, module_size);
        // The read comes before the erase, so if it fails the flash has not been changed.
        status = VekReadFlashModule(Handle, Module, 0, copy, module_size);
        if (status == VEK_SUCCESS) {
            // For offset 0x1000 and Size 0x800, bytes 0x1000 to 0x17FF of the copy are replaced
            // and the rest keeps what the flash held.
            std::memcpy(copy + Offset, Buffer, Size);
            status = _VekLumoEraseFlashModuleFpa(Handle, Module);
            UINT32 size = module_size;
            if (status == VEK_SUCCESS) status = _VekLumoWriteFlashModule(Handle, Module, copy, &size);
        }
        _VekFreeMemory(copy, __FILE__, __LINE__);
    }
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTrace, "ERROR: NVM Module (%d) update failed (%X).\n", Module, status);
        // The detailed status goes to the trace; the caller gets a code that names the module
        // instead.
        return kModuleUpdateFailed | static_cast<UINT32>(Module);
    }
    return VEK_SUCCESS;
}

// ---- Whole image and verification --------------------------------------------------------------------------------

VEK_STATUS _VekLumoReadFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *Size,
                                  VEK_WRITE_FLASH_CALLBACK Progress) {
    if (Size == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 flash_size = 0;
    const VEK_STATUS sized = VekGetFlashSize(Handle, &flash_size);
    if (Buffer == nullptr || sized != VEK_SUCCESS || *Size < flash_size) {
        *Size = flash_size;
        return VEK_NOT_ENOUGH_SPACE;
    }
    // A flash of no known size (not exposed through BAR 0 and not measured) cannot be read whole: nothing read is
    // not an image.
    if (flash_size == 0) {
        VekMaskedDebugPrint(kFlashTrace, "ERROR: Read flash failed (0x%X)\n", VEK_FLASH_DOES_NOT_EXIST);
        return VEK_FLASH_DOES_NOT_EXIST;
    }
    for (UINT32 at = 0; at + 4 <= flash_size; at += 4) {
        // Since 10000 is a multiple of 4, progress is reported every 10000 bytes. The product is
        // formed in 64 bits because 100 times the offset passes 32 bits from about 43 MB on. As at
        // stays below flash_size, 100 is not reported here.
        if (Progress != nullptr && at % 10000 == 0) Progress(static_cast<UINT32>(100ull * at / flash_size));
        UINT32 value = 0;
        const VEK_STATUS status = VekReadFlash32(Handle, at, &value);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashTrace, "ERROR: Read flash failed (0x%X)\n", status);
            return status;
        }
        std::memcpy(Buffer + at, &value, 4);
    }
    return VEK_SUCCESS;
}

// Compares the flash with an image, module by module, and stops at the first difference or error.
// FailModule is optional and names the module concerned; FailOffset is handed on to the generic
// check.
VEK_STATUS _VekLumoVerifyNvm(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, VEK_FLASH_MODULES *FailModule,
                             UINT32 *FailOffset, VEK_WRITE_FLASH_CALLBACK Progress) {
    VEK_FLASH_MODULES listed[21];
    UINT32 count = 0;
    // The served modules are collected before any is checked, because progress needs their total.
    // With three listed it reports 33, 66 and 100.
    for (UINT32 m = 1; m <= 21; ++m)
        if (Find(static_cast<VEK_FLASH_MODULES>(m)) != nullptr) listed[count++] = static_cast<VEK_FLASH_MODULES>(m);
    for (UINT32 j = 0; j < count; ++j) {
        const VEK_STATUS status = _VekGenericVerifyNvmModule(Handle, Image, ImageSize, listed[j], FailOffset, nullptr);
        if (status != VEK_SUCCESS) {
            if (FailModule != nullptr) *FailModule = listed[j];
            VekMaskedDebugPrint(kFlashTrace, "ERROR: module %d verification failed 0x%X\n", listed[j], status);
            return status;
        }
        if (Progress != nullptr) Progress((j + 1) * 100 / count);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekLumoWriteSharedFlashImageEx(VEK_ADAPTER_HANDLE, UINT8 *, UINT32, UINT32, VEK_WRITE_FLASH_CALLBACK) {
    VekMaskedDebugPrint(kFlashTrace, "ERROR: Shared flash image write is not supported.\n");
    return VEK_INVALID_PARAMETER;
}

// ---- SPI engine ---------------------------------------------------------------------------------------------------

BOOLEAN _VekLumoSpiIsFlashBusy(VEK_ADAPTER_HANDLE Handle, UINT32 TimeoutMs, UINT32 DelayMs) {
    const UINT32 timeout = TimeoutMs == 0 ? 500 : TimeoutMs, delay = DelayMs == 0 ? 10 : DelayMs;
    for (UINT32 waited = 0;;) {
        if ((Read(Handle, SPI_CONTROL) & SPI_BUSY) == 0) return FALSE;
        VekDelayMilliseconds(delay);
        waited += delay;
        if (waited >= timeout) return TRUE;
    }
}

// Reads through the SPI engine: wait until it is free, set up the transfer, start it, wait again,
// check the status, then fetch the data. Up to 64 bytes may have any length; longer reads must be
// a multiple of 4.
VEK_STATUS _VekLumoSpiReadFlash(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Buffer, UINT32 Size) {
    if (Buffer == nullptr || (Size > 64 && Size % 4 != 0)) return VEK_INVALID_PARAMETER;
    if (_VekLumoSpiIsFlashBusy(Handle, 500, 1)) {
        VekMaskedDebugPrint(kFlashTrace, "ERROR: Flash is busy. Read did not succeed.\n");
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    Write(Handle, SPI_COMMAND, SPI_READ);
    Write(Handle, SPI_ADDRESS, ByteIndex);
    Write(Handle, SPI_LENGTH, Size);
    // This write starts the transfer, so command, address and length have to be in place before
    // it. It sets the busy bit, which the wait below watches, and puts the number of dwords from
    // bit 8 up: 64 bytes give 16 << 8 = 0x1000.
    Write(Handle, SPI_CONTROL, 0x80000003u | (Size / 4) << 8);
    const char *failure = nullptr;
    // The order of the tests matters: the status register is consulted once the engine has
    // finished, and a size mismatch is named before the general error.
    if (_VekLumoSpiIsFlashBusy(Handle, 500, 1)) failure = "ERROR: Flash is busy. Read flash dword failed (Offset: 0x%X).\n";
    else if (Read(Handle, SPI_STATUS) & SPI_SIZE_MISMATCH)
        failure = "ERROR: Read flash dword failed, expected data size mismatch (Offset: 0x%X).\n";
    else if (Read(Handle, SPI_STATUS) & SPI_ERROR) failure = "ERROR: Read flash dword failed (Offset: 0x%X).\n";
    if (failure != nullptr) {
        VekMaskedDebugPrint(kFlashTrace, failure, ByteIndex);
        return VEK_FLASH_READ_FAILED;
    }
    // Rounded up to whole dwords. Reading 6 bytes takes two register reads, and the second copies
    // just 2 bytes, so Buffer is not overrun.
    for (UINT32 i = 0; i < (Size + 3) / 4; ++i) {
        // The same register is read each time and hands out the next dword, so the address must
        // not advance with i.
        const UINT32 value = Read(Handle, SPI_READ_DATA);
        std::memcpy(Buffer + 4 * i, &value, std::min<UINT32>(4, Size - 4 * i));
    }
    return VEK_SUCCESS;
}

// Counterpart of the SPI read. The check whether programming is refused comes before everything
// else, so a refused write does not touch the engine.
VEK_STATUS _VekLumoSpiWriteFlash(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Buffer, UINT32 Size) {
    if (_VekFlashProgramRefused(Handle, "SPI flash write")) return _VekFlashProgramRefusal(Handle);
    if (Buffer == nullptr || (Size > 64 && Size % 4 != 0)) return VEK_INVALID_PARAMETER;
    VekMaskedDebugPrint(kFlashTrace, "Write flash: offset 0x%X, size %dB.\n", ByteIndex, Size);
    if (_VekLumoSpiIsFlashBusy(Handle, 500, 1)) {
        VekMaskedDebugPrint(kFlashTrace, "ERROR: Write flash not started - flash is busy.\n");
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    Write(Handle, SPI_COMMAND, SPI_WRITE);
    Write(Handle, SPI_ADDRESS, ByteIndex);
    Write(Handle, SPI_LENGTH, Size);
    for (UINT32 i = 0; i < (Size + 3) / 4; ++i) {
        // A short last dword is filled up with 0xFF. Programming flash clears bits and does not
        // set them, so these filler bytes leave what is there unchanged.
        UINT32 value = 0xFFFFFFFF;
        std::memcpy(&value, Buffer + 4 * i, std::min<UINT32>(4, Size - 4 * i));
        Write(Handle, SPI_WRITE_DATA, value);
    }
    // Written after the data has been loaded, because it sets the engine going. The value differs
    // from the one that starts a read.
    Write(Handle, SPI_CONTROL, 0xC0000003u);
    const char *failure = nullptr;
    if (_VekLumoSpiIsFlashBusy(Handle, 500, 1)) failure = "ERROR: Write flash failed - flash is busy.\n";
    else if (Read(Handle, SPI_STATUS) & SPI_SIZE_MISMATCH) failure = "ERROR: Write flash failed - expected data size mismatch.\n";
    else if (Read(Handle, SPI_STATUS) & SPI_ERROR) failure = "ERROR: Write flash failed - error on SPI.\n";
    if (failure != nullptr) {
        VekMaskedDebugPrint(kFlashTrace, "%s", failure);
        return VEK_FLASH_READ_FAILED;
    }
    return VEK_SUCCESS;
}

namespace {
// Whatever the width of T, four bytes are read starting at ByteIndex and the first sizeof(T) of
// them are kept. Value is not written when the read fails.
template <typename T>
VEK_STATUS SpiReadValue(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, T *Value) {
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    UINT8 dword[4];
    const VEK_STATUS status = _VekLumoSpiReadFlash(Handle, ByteIndex, dword, 4);
    if (status == VEK_SUCCESS) std::memcpy(Value, dword, sizeof(T));
    return status;
}
}  // namespace

VEK_STATUS _VekLumoSpiReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Value) {
    return SpiReadValue(Handle, ByteIndex, Value);
}
VEK_STATUS _VekLumoSpiReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Value) {
    return SpiReadValue(Handle, ByteIndex, Value);
}
VEK_STATUS _VekLumoSpiReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Value) {
    return SpiReadValue(Handle, ByteIndex, Value);
}
// Value is a local copy of the argument, so its address is good for the length of the call; its
// four bytes go out in memory order.
VEK_STATUS _VekLumoSpiWriteFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Value) {
    return _VekLumoSpiWriteFlash(Handle, ByteIndex, reinterpret_cast<UINT8 *>(&Value), 4);
}

// Estimates the size by a binary search that relies on reads beyond the end failing. The step
// halves from 0x400000 to 0x1000 in 11 rounds, moving up after a good read and down after a failed
// one. A 1 MB flash fails at 0x400000, 0x200000 and 0x100000, then succeeds from 0x80000 up to
// 0xFF000. The largest size it can return is 0x800000.
VEK_STATUS _VekLumoSpiDiscoverFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    UINT32 size = 0, step = 0x400000;
    bool last_ok = true;
    for (UINT32 i = 0; i < 11; ++i, step /= 2) {
        if (last_ok) size += step;
        else size -= step;
        UINT32 value = 0;
        last_ok = _VekLumoSpiReadFlash32(Handle, size, &value) == VEK_SUCCESS;
    }
    // The last good probe is the start of the final 4 KB, so that block is added: 0xFF000 becomes
    // 0x100000. If each probe failed, the search ends at 0x1000, which is turned into 0 for no
    // readable flash.
    if (last_ok) size += 0x1000;
    else if (size == 0x1000) size = 0;
    VekMaskedDebugPrint(kFlashTrace, "Estimated flash size: 0x%X\n", size);
    if (Size != nullptr) *Size = size;
    return VEK_SUCCESS;
}

// Returns the usable size. The first call in debug mode measures the flash and renews the mapping,
// because the size known until then may not be the real one; later calls find the flag set and
// skip this.
VEK_STATUS _VekLumoSpiGetFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    if (Size == nullptr) return VEK_INVALID_PARAMETER;
    VEK_LUMO_INTERFACE *iface = _VekLumoInterface(Handle);
    VEK_FLASH_INFORMATION &flash = Handle->FlashInfo;
    if (iface->IsDebugModeOn && !iface->IsDebugModeFlashSizeValid) {
        _VekLumoSpiDiscoverFlashSize(Handle, &flash.ActualFlashSize);
        VekMaskedDebugPrint(kFlashTrace, "Flash size updated to: 0x%X (debug mode ON).\n", flash.ActualFlashSize);
        iface->IsDebugModeFlashSizeValid = TRUE;
        if (flash.MappedFlashAddress != nullptr) {
            // Must run before UsableFlashSize is overwritten, because the unmapping needs the
            // length the old mapping was made with.
            VekUnmapAddress(flash.MappedFlashAddress, flash.FlashAddress, flash.UsableFlashSize);
            // Without this, _VekLumoMapAndIdFlash would see a mapping and return without making a
            // new one.
            flash.MappedFlashAddress = nullptr;
        }
        flash.UsableFlashSize = flash.ActualFlashSize;
        // A failed remapping is no error for this function: the SPI engine can still reach the
        // flash, and the size is returned in any case.
        if (_VekLumoMapAndIdFlash(Handle) == VEK_SUCCESS)
            VekMaskedDebugPrint(kFlashTrace, "%s: Flash was re-mapped.\n", "_VekLumoSpiGetFlashSize");
    }
    *Size = flash.UsableFlashSize;
    VekMaskedDebugPrint(kFlashTrace, "Usable flash size: 0x%X\n", *Size);
    return VEK_SUCCESS;
}

// Erases one 4 KB sector, given by number and not by address. The sector must lie inside the
// flash, and the call returns after the engine has finished.
VEK_STATUS _VekLumoSpiEraseFlashSector(VEK_ADAPTER_HANDLE Handle, UINT32 Sector) {
    if (_VekFlashProgramRefused(Handle, "SPI flash erase")) return _VekFlashProgramRefusal(Handle);
    UINT32 size = 0;
    VEK_STATUS status = VekGetFlashSize(Handle, &size);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTrace, "ERROR: Get flash size failed.\n");
        return status;
    }
    // Multiplied in 64 bits: sector 0x100000 would wrap to address 0 in 32 bits and pass the test.
    // After this check the 32-bit product below is exact.
    if (static_cast<UINT64>(Sector) * kModuleUnit >= size) {
        VekMaskedDebugPrint(kFlashTrace, "ERROR: Offset out of flash size.\n");
        return VEK_INVALID_PARAMETER;
    }
    const UINT32 address = Sector * kModuleUnit;
    if (_VekLumoSpiIsFlashBusy(Handle, 500, 10)) {
        VekMaskedDebugPrint(kFlashTrace, "ERROR: Flash is busy. Erase did not succeed.\n");
        return VEK_FLASH_COULD_NOT_BE_ERASED;
    }
    Write(Handle, SPI_COMMAND, SPI_ERASE);
    Write(Handle, SPI_ADDRESS, address);
    Write(Handle, SPI_LENGTH, 16);
    Write(Handle, SPI_CONTROL, 0xC0000003u);
    if (_VekLumoSpiIsFlashBusy(Handle, 500, 10)) {
        VekMaskedDebugPrint(kFlashTrace, "ERROR: Flash is busy. Erase failed in the middle of operation (Offset: 0x%X).\n",
                            address);
        return VEK_FLASH_COULD_NOT_BE_ERASED;
    }
    if (Read(Handle, SPI_STATUS) & SPI_ERROR) {
        VekMaskedDebugPrint(kFlashTrace, "ERROR: Erase flash sector failed, try one more time (Offset: 0x%X).\n", address);
        return VEK_FLASH_COULD_NOT_BE_ERASED;
    }
    return VEK_SUCCESS;
}

// Erases sector by sector from the start and stops at the first failure. The closing message is
// printed either way, so the status is what tells the outcome.
VEK_STATUS _VekLumoSpiEraseFlashImage(VEK_ADAPTER_HANDLE Handle) {
    UINT32 size = 0;
    VEK_STATUS status = VekGetFlashSize(Handle, &size);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTrace, "ERROR: Get flash size failed.\n");
        return status;
    }
    VekMaskedDebugPrint(kFlashTrace, "Flash erase started.\n");
    for (UINT32 sector = 0; sector < size / kModuleUnit && status == VEK_SUCCESS; ++sector)
        status = _VekLumoSpiEraseFlashSector(Handle, sector);
    VekMaskedDebugPrint(kFlashTrace, "Flash erase done.\n");
    return status;
}

// Replaces one whole sector. Buffer must hold at least 4096 bytes, and any beyond that are
// ignored. The erase has to come first, since programming alone cannot turn 0 bits back to 1.
VEK_STATUS _VekLumoSpiWriteFlashSector(VEK_ADAPTER_HANDLE Handle, UINT32 Sector, UINT8 *Buffer, UINT32 Size) {
    if (Buffer == nullptr || Size < kModuleUnit) {
        VekMaskedDebugPrint(kFlashTrace, "ERROR: InvalidParameter\n");
        return VEK_INVALID_PARAMETER;
    }
    VEK_STATUS status = _VekLumoSpiEraseFlashSector(Handle, Sector);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTrace, "ERROR: failed to erase sector: 0x%X\n", Sector);
        return status;
    }
    // 64 writes of 64 bytes each. A failure part-way leaves the sector erased with its first
    // pieces written.
    for (UINT32 at = 0; at < kModuleUnit; at += 64) {
        status = _VekLumoSpiWriteFlash(Handle, Sector * kModuleUnit + at, Buffer + at, 64);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashTrace, "ERROR: failed to write sector: 0x%X, byte: 0x%X\n", Sector, at);
            return status;
        }
    }
    return VEK_SUCCESS;
}

// Writes an image from offset 0. It checks the size, takes ownership, erases unless told not to,
// and then programs dword by dword.
VEK_STATUS _VekLumoSpiWriteFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, UINT32 Mode,
                                        VEK_WRITE_FLASH_CALLBACK Progress) {
    if (Image == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 flash_size = 0;
    VEK_STATUS status = VekGetFlashSize(Handle, &flash_size);
    if (status != VEK_SUCCESS) return status;
    // An image larger than the flash would be written past its end.
    if (Size > flash_size) return VEK_FLASH_DEVICE_IS_TOO_SMALL_FOR_THIS_IMAGE;
    // Held until the function returns, so the erase and all the writes happen under one ownership
    // and each return gives it back.
    VekFlashOwnershipScope ownership(Handle, TRUE);
    if ((status = ownership.Status()) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTrace, "ERROR: Failed to acquire flash ownership\n");
        return status;
    }
    // Bit 0 of Mode skips the erase; the caller is then responsible for the flash being erased
    // already.
    if ((Mode & 1) == 0) {
        status = VekEraseFlashImage(Handle);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashTrace, "ERROR: Flash erase failed\n");
            return status;
        }
    }
    VekMaskedDebugPrint(kFlashTrace, "Flash write started.\n");
    for (UINT32 at = 0; at < Size; at += 4) {
        if (Progress != nullptr && at % 10000 == 0) Progress(static_cast<UINT32>(100ull * at / Size));
        // The last dword of an image that is not a multiple of 4 is padded with the erased state.
        UINT32 value = 0xFFFFFFFF;
        std::memcpy(&value, Image + at, std::min<UINT32>(4, Size - at));
        // Erased flash already reads as all ones, so such a dword needs no write. This holds
        // because of the erase above, or the caller's own.
        if (value == 0xFFFFFFFF) continue;
        // Each dword gets up to four attempts. Repeating is harmless, as programming the same
        // value again clears no further bits.
        for (UINT32 attempt = 0; attempt < 4; ++attempt) {
            status = _VekLumoSpiWriteFlash32(Handle, at, value);
            if (status == VEK_SUCCESS) break;
        }
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashTrace, "ERROR: Flash write failed on offset 0x%X (Status: 0x%X).\n", at, status);
            return status;
        }
    }
    VekMaskedDebugPrint(kFlashTrace, "Flash write done.\n");
    // The loop reports less than 100, so completion is announced here, after the last write has
    // succeeded.
    if (Progress != nullptr) Progress(100);
    return VEK_SUCCESS;
}

// Mode 0, so the whole flash is erased before the image is written.
VEK_STATUS _VekLumoSpiWriteFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size,
                                      VEK_WRITE_FLASH_CALLBACK Progress) {
    return _VekLumoSpiWriteFlashImageEx(Handle, Image, Size, 0, Progress);
}
