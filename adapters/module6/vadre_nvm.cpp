// The switch-host-interface family's NVM: the base configuration at offset 0 places every module (size byte and
// big-endian 3-byte pointer), names the bank in use and holds a checksum that covers that bank too. Module
// reads, writes and checksums, the bank switch, verification against an image and the image updates.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "vadre_flash.h"
#include "vekcodes.h"
#include "vekdebug.h"

namespace {

// Offsets in bytes and sizes of the base configuration. Bit 0 of the byte at kBankByte names the
// bank in use. Module sizes are stored as counts of kModuleUnit, and the base configuration is
// exactly one such unit, so a buffer of kBaseBytes also holds the first unit of each other module.
constexpr UINT32 kBaseBytes = 4096, kModuleUnit = 4096, kBankByte = 11, kETrackOffset = 84;
// Subtracted once from each byte sum in 16-bit arithmetic. When two sums are joined into one
// checksum, one of the two subtractions has to be added back.
constexpr UINT16 kChecksumBias = 0x4546;
// One bit per module number: bits 17 to 21 and bit 23 are set.
constexpr UINT32 kSupportedMask = 0xBE0000;

// The modules of the base configuration as data: the pointer and size bytes, the checksum's offset in the module.
struct ModuleRow {
    VEK_FLASH_MODULES Module;
    // Zero doubles as the mark for a module without a pointer, so a pointer stored at byte 0 could
    // not be described here.
    UINT32 PointerByte;  // 0: at offset 0
    UINT32 SizeByte;     // 0: 4096 bytes
    // The checksum takes two bytes there, low byte first.
    UINT32 ChecksumOffset;
};
// Lookup is by the Module field, so the order of rows carries no meaning. A module without a row
// is refused by the location, read and write functions. Both banks give 126, the same offset as
// the base configuration, but the checksum that covers a bank is stored in the base configuration.
constexpr ModuleRow kModules[] = {
    {VADRE_MODULE_BASE, 0, 0, 126},
    {VADRE_MODULE_SERIAL, 13, 12, 4094},
    {VADRE_MODULE_SWITCH_CONFIG, 17, 16, 4},
    {VADRE_MODULE_BANK_B, 25, 24, 126},
    {VADRE_MODULE_BANK_A, 21, 20, 126},
};

// Returns nullptr for a module without a row. Callers either test for that or pass a module that
// is known to be in the table.
const ModuleRow *RowOf(VEK_FLASH_MODULES Module) {
    for (const ModuleRow &row : kModules) {
        if (row.Module == Module) return &row;
    }
    return nullptr;
}

bool IsBank(VEK_FLASH_MODULES Module) { return Module == VADRE_MODULE_BANK_A || Module == VADRE_MODULE_BANK_B; }

// The byte ranges of the serial-numbers module that hold the device's own data.
constexpr UINT32 kOwnData[][2] = {{8, 80}, {92, 124}};

// The non-throwing new turns a failed allocation into a null pointer, which callers must test for.
// The bytes are left uninitialised, so a buffer has to be filled before it is read.
std::unique_ptr<UINT8[]> Allocate(UINT32 Size) { return std::unique_ptr<UINT8[]>(new (std::nothrow) UINT8[Size]); }

// The bytes are widened before the shift and come most significant first: 01 20 00 gives 0x012000.
UINT32 Pointer24(const UINT8 *Bytes) { return UINT32{Bytes[0]} << 16 | UINT32{Bytes[1]} << 8 | Bytes[2]; }
// The inverse of Pointer24. Bits 24 and up are dropped, so Value must not exceed 0xFFFFFF.
void PutPointer24(UINT8 *Bytes, UINT32 Value) {
    Bytes[0] = static_cast<UINT8>(Value >> 16);
    Bytes[1] = static_cast<UINT8>(Value >> 8);
    Bytes[2] = static_cast<UINT8>(Value);
}

// Reads the flash on each call, so the answer changes once _VekVadreSwitchActiveModules has
// written the bank bit. Code that needs the earlier answer must keep it.
VEK_FLASH_MODULES BankInUse(VEK_ADAPTER_HANDLE Handle) {
    return _VekVadreIsBankAActive(Handle) ? VADRE_MODULE_BANK_A : VADRE_MODULE_BANK_B;
}

void Report(VEK_WRITE_FLASH_CALLBACK Progress, UINT32 Percent) {
    if (Progress != nullptr) Progress(Percent);
}

// A whole module of the flash in a fresh buffer (with its size).
VEK_STATUS ReadWholeModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, std::unique_ptr<UINT8[]> *Buffer,
                           UINT32 *Size) {
    // The size is looked up first because it decides the allocation. It comes from the base
    // configuration in the flash, not from a fixed table.
    VEK_STATUS status = _VekVadreGetFlashModuleSize(Handle, Module, Size);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Error reading module size.\n");
        return status;
    }
    *Buffer = Allocate(*Size);
    if (*Buffer == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    status = _VekVadreReadFlashModule(Handle, Module, 0, Buffer->get(), *Size);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(0x80000, "Failed to read NVM Module %d.\n", Module);
    return status;
}

}  // namespace

// ---- Module location --------------------------------------------------------------------------------------------------

BOOLEAN _VekVadreIsFlashModuleSupported(VEK_ADAPTER_HANDLE, VEK_FLASH_MODULES Module) {
    // The range test comes first: a shift by 32 or more would be undefined for a 32-bit mask.
    // Being supported is not the same as having a row in kModules, which is why
    // _VekVadreUpdateFlashModule tests both.
    return Module < 24 && (kSupportedMask >> Module & 1) != 0 ? TRUE : FALSE;
}

// Gives the position of the pointer inside the base configuration, not the module's address. For
// the base configuration itself that is 0, meaning it has no pointer.
// _VekVadreGetFlashModuleOffset follows the pointer.
VEK_STATUS _VekVadreGetFlashModulePointer(VEK_ADAPTER_HANDLE, VEK_FLASH_MODULES Module, UINT8 *Pointer) {
    const ModuleRow *row = RowOf(Module);
    if (row == nullptr || Pointer == nullptr) return VEK_INVALID_PARAMETER;
    *Pointer = static_cast<UINT8>(row->PointerByte);
    return VEK_SUCCESS;
}

// A result of 0 stands both for an unknown module and for the base configuration, whose size is
// fixed.
UINT32 _VekVadreGetModuleSizeOffsetInBaseConf(VEK_FLASH_MODULES Module) {
    const ModuleRow *row = RowOf(Module);
    return row != nullptr ? row->SizeByte : 0;
}

// An unknown module gives 0, which is also a possible offset, so callers must have checked the
// module before they rely on the result.
UINT32 _VekVadreGetModuleChecksumOffset(VEK_FLASH_MODULES Module) {
    const ModuleRow *row = RowOf(Module);
    return row != nullptr ? row->ChecksumOffset : 0;
}

// Turns a module into its byte offset in the flash by following the pointer in the base
// configuration. The base configuration sits at offset 0 and needs no flash access, which is what
// lets the other modules be found from it.
VEK_STATUS _VekVadreGetFlashModuleOffset(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Offset) {
    if (Offset == nullptr) return VEK_INVALID_PARAMETER;
    const ModuleRow *row = RowOf(Module);
    if (row == nullptr) {
        VekMaskedDebugPrint(0x80000, "Error: Unknown module %d\n", Module);
        return VEK_INVALID_PARAMETER;
    }
    if (row->PointerByte == 0) {
        *Offset = 0;
        return VEK_SUCCESS;
    }
    // Read byte by byte because the pointer is big-endian and starts at an odd offset, such as 13
    // for the serial-numbers module.
    UINT8 bytes[3] = {};
    for (UINT32 i = 0; i < 3; ++i) {
        const VEK_STATUS status = VekReadFlash8(Handle, row->PointerByte + i, &bytes[i]);
        if (status != VEK_SUCCESS) return status;
    }
    *Offset = Pointer24(bytes);
    // All zeros or all ones, the latter being what erased flash reads as, mean that no module was
    // placed. *Offset still receives that raw value, so callers must go by the status.
    if (*Offset == 0 || *Offset == 0xFFFFFF) {
        VekMaskedDebugPrint(0x80000, "Pointer for module %d is empty\n", Module);
        return VEK_FLASH_REGION_EMPTY;
    }
    return VEK_SUCCESS;
}

// Size of the module's area on the device, from the size byte in the base configuration. A stored
// 0x10 gives 16 * 4096 = 65536 bytes. The smallest result is 4096 bytes, which the checksum update
// relies on, and the largest is 254 * 4096.
VEK_STATUS _VekVadreGetFlashModuleSize(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Size) {
    const ModuleRow *row = RowOf(Module);
    if (row == nullptr || Size == nullptr) return VEK_INVALID_PARAMETER;
    if (row->SizeByte == 0) {
        *Size = kBaseBytes;
        return VEK_SUCCESS;
    }
    UINT8 units = 0;
    const VEK_STATUS status = VekReadFlash8(Handle, row->SizeByte, &units);
    if (status != VEK_SUCCESS) return status;
    // Zero would describe a module without bytes, and 0xFF is what an erased byte reads as.
    // Neither is taken as a size.
    if (units == 0 || units == 0xFF) {
        VekMaskedDebugPrint(0x80000, "Module %d size corrupted!\n", Module);
        return VEK_POINTERS_IN_SHADOW_RAM_ARE_CORRUPTED;
    }
    *Size = UINT32{units} * kModuleUnit;
    return status;
}

// A clear bit 0 means bank A and a set one bank B; the other seven bits of the byte are ignored.
BOOLEAN _VekVadreIsBankAActive(VEK_ADAPTER_HANDLE Handle) {
    UINT8 bank = 0;
    VekReadFlash8(Handle, kBankByte, &bank);
    return (bank & 1) == 0 ? TRUE : FALSE;
}

// ---- Checksums --------------------------------------------------------------------------------------------------------

VEK_STATUS _VekVadreGetModuleChecksumAreaSize(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Size) {
    if (Size == nullptr) return VEK_INVALID_PARAMETER;
    // The base configuration is summed over bytes 0 to 125 only, stopping just before its checksum
    // at 126. That range includes the bank byte and the size bytes and pointers of the other
    // modules, so changing one of them calls for a new checksum.
    if (Module == VADRE_MODULE_BASE) {
        *Size = 126;
        return VEK_SUCCESS;
    }
    if (RowOf(Module) == nullptr) return VEK_WRONG_MODULE_FOR_DEVICE;
    return VekGetFlashModuleSize(Handle, Module, Size);
}

// Adds up the bytes of the checksum area and subtracts the bias, all modulo 65536. The length of
// the area is asked for by handle, even when Buffer comes from an image: a buffer shorter than the
// area is refused, and bytes past it are not summed. For the base configuration or a bank the
// result is just one part of the stored checksum; callers join the two parts.
VEK_STATUS _VekVadreCalculateModuleChecksumFromBuffer(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module,
                                                      const UINT8 *Buffer, UINT32 Size, UINT16 *Checksum) {
    UINT32 area = 0;
    const VEK_STATUS status = _VekVadreGetModuleChecksumAreaSize(Handle, Module, &area);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Could not get checksum area size.\n");
        return status;
    }
    if (Buffer == nullptr || Checksum == nullptr || Size < area) {
        VekMaskedDebugPrint(0x80000, "Buffer too small.\n");
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    // A checksum cannot cover itself, so its two bytes are left out. A bank does not hold its own
    // checksum, so its bytes 126 and 127 are ordinary content and must be summed. For the base
    // configuration the test never matches, as the area ends before 126.
    const bool skips = !IsBank(Module);
    const UINT32 skip = _VekVadreGetModuleChecksumOffset(Module);
    UINT16 sum = 0;
    for (UINT32 i = 0; i < area; ++i) {
        if (skips && (i == skip || i == skip + 1)) continue;
        // The sum is cut back to 16 bits at each step, so a long module wraps around instead of
        // overflowing.
        sum = static_cast<UINT16>(sum + Buffer[i]);
    }
    *Checksum = static_cast<UINT16>(sum - kChecksumBias);
    return VEK_SUCCESS;
}

// Computes what the stored checksum should be from the present flash content and writes nothing.
// Asking for the base configuration or for the bank in use gives the same value, since each brings
// in the other. Asking for the other bank gives the value for that bank joined with the base
// configuration as it now stands.
VEK_STATUS _VekVadreGetModuleChecksum(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT16 *Checksum) {
    std::unique_ptr<UINT8[]> buffer;
    UINT32 size = 0;
    VEK_STATUS status = ReadWholeModule(Handle, Module, &buffer, &size);
    if (status != VEK_SUCCESS) return status;
    status = _VekVadreCalculateModuleChecksumFromBuffer(Handle, Module, buffer.get(), size, Checksum);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Failed to calculate checksum.\n");
        return status;
    }
    // The base configuration's checksum covers the bank in use, and a bank's covers the base configuration.
    const VEK_FLASH_MODULES partner =
        Module == VADRE_MODULE_BASE ? BankInUse(Handle) : IsBank(Module) ? VADRE_MODULE_BASE : Module;
    // Each part had the bias subtracted, so one bias is added back. With byte sums 0x5000 and
    // 0x0100 the parts are 0x0ABA and 0xBBBA; together with 0x4546 they give 0x0BBA, which is
    // 0x5100 - 0x4546, the checksum of both areas taken as one.
    if (partner != Module) {
        UINT16 other = 0;
        std::unique_ptr<UINT8[]> partner_buffer;
        status = ReadWholeModule(Handle, partner, &partner_buffer, &size);
        if (status == VEK_SUCCESS)
            status = _VekVadreCalculateModuleChecksumFromBuffer(Handle, partner, partner_buffer.get(), size, &other);
        if (status != VEK_SUCCESS) return status;
        *Checksum = static_cast<UINT16>(*Checksum + other + kChecksumBias);
    }
    return VEK_SUCCESS;
}

// Compares stored with computed checksums and stops at the first module that differs or cannot be
// read. The banks are not listed because the base configuration's checksum covers the one in use;
// the content of the other bank is not checked here.
VEK_STATUS _VekVadreValidateNvmChecksums(VEK_ADAPTER_HANDLE Handle) {
    for (VEK_FLASH_MODULES module : {VADRE_MODULE_BASE, VADRE_MODULE_SERIAL, VADRE_MODULE_SWITCH_CONFIG}) {
        UINT16 computed = 0, stored = 0;
        UINT32 offset = 0;
        VEK_STATUS status = _VekVadreGetModuleChecksum(Handle, module, &computed);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x80000, "Error getting module %d checksum.\n", module);
            return status;
        }
        status = _VekVadreGetFlashModuleOffset(Handle, module, &offset);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x80000, "Error getting module %d offset.\n", module);
            return status;
        }
        status = VekReadFlash16(Handle, offset + _VekVadreGetModuleChecksumOffset(module), &stored);
        if (status != VEK_SUCCESS) return status;
        if (stored != computed) {
            VekMaskedDebugPrint(0x80000, "Checksum verification for module %d failed.\n", module);
            return VEK_FLASH_IMAGE_IS_BAD;
        }
    }
    return VEK_SUCCESS;
}

// Recomputes a checksum from the flash and stores it, so it has to run after the content is in
// place. For a bank, the base configuration must already name that bank: its bank byte and
// pointers are part of the sum.
VEK_STATUS _VekVadreUpdateModuleChecksum(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module) {
    UINT16 checksum = 0;
    VEK_STATUS status = _VekVadreGetModuleChecksum(Handle, Module, &checksum);
    if (status != VEK_SUCCESS) return status;
    // A bank's checksum is stored in the base configuration, so that is the module to rewrite.
    const VEK_FLASH_MODULES target = IsBank(Module) ? VADRE_MODULE_BASE : Module;
    UINT32 offset = 0;
    status = _VekVadreGetFlashModuleOffset(Handle, target, &offset);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Failed to get flash module %d offset.\n", target);
        return status;
    }
    // One unit is read, two bytes are changed and the unit is written back, which keeps its other
    // bytes. This suffices for each row of kModules, as the highest checksum offset is 4094 and a
    // module has at least 4096 bytes.
    std::unique_ptr<UINT8[]> first = Allocate(kBaseBytes);
    if (first == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    status = _VekVadreReadFlashModule(Handle, target, 0, first.get(), kBaseBytes);
    if (status != VEK_SUCCESS) return status;
    const UINT32 at = _VekVadreGetModuleChecksumOffset(target);
    // Low byte first, the order in which _VekVadreVerifyNvmFileImage reads it back from an image.
    first[at] = static_cast<UINT8>(checksum);
    first[at + 1] = static_cast<UINT8>(checksum >> 8);
    status = target == VADRE_MODULE_BASE && IsBank(Module)
                 ? _VekVadreWriteFlashModule(Handle, VADRE_MODULE_BASE, first.get(), kBaseBytes)
                 : _VekVadreWriteFlashRegion(Handle, first.get(), kBaseBytes, offset, nullptr);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(0x80000, "Failed to write module %d checksum.\n", Module);
    return status;
}

// Stops at the first failure, so modules later in the list then keep their former checksums. The
// bank in use is covered through the base configuration.
VEK_STATUS _VekVadreUpdateNvmChecksums(VEK_ADAPTER_HANDLE Handle) {
    for (VEK_FLASH_MODULES module : {VADRE_MODULE_BASE, VADRE_MODULE_SERIAL, VADRE_MODULE_SWITCH_CONFIG}) {
        const VEK_STATUS status = _VekVadreUpdateModuleChecksum(Handle, module);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x80000, "Error updating module %d checksum.\n", module);
            return status;
        }
    }
    return VEK_SUCCESS;
}

// ---- Module read and write ------------------------------------------------------------------------------------------

VEK_STATUS _VekVadreReadFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Buffer,
                                    UINT32 Size) {
    UINT32 module_size = 0;
    // Any failure to get the module's size, including a failed flash read, is returned as
    // VEK_INVALID_PARAMETER. The test on Offset also keeps the subtraction below from wrapping.
    if (RowOf(Module) == nullptr || Buffer == nullptr ||
        _VekVadreGetFlashModuleSize(Handle, Module, &module_size) != VEK_SUCCESS || Offset >= module_size)
        return VEK_INVALID_PARAMETER;
    // The whole buffer is preset to the erased value, so whatever a shortened read does not reach
    // holds 0xFF instead of leftover memory.
    std::memset(Buffer, 0xFF, Size);
    UINT32 length = Size;
    // A request past the module's end is shortened, not refused, and the caller still gets
    // success. With a module of 4096 bytes, Offset 4000 and Size 200, length becomes 96 and the
    // last 104 bytes stay 0xFF. The sum is taken in 64 bits so that a large Size cannot wrap past
    // the test.
    if (UINT64{Offset} + Size > module_size) {
        length = module_size - Offset;
        VekMaskedDebugPrint(0x80000, "Warning: Requested Offset+BufferSize overlaps module size.\nRead size reduced to %d\n",
                            length);
    }
    UINT32 base = 0;
    VEK_STATUS status = _VekVadreGetFlashModuleOffset(Handle, Module, &base);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Failed to obtain module offset for module %d\n", Module);
    } else {
        VekMaskedDebugPrint(0x80000, "Requested to read Module=%d of size=0x%X from offset=0x%X\n", Module, length,
                            Offset);
        // Starting from 0 means that if no flash size is obtained, a read of one byte or more is
        // refused.
        UINT32 flash_size = 0;
        VekGetFlashSize(Handle, &flash_size);
        // The module's placement comes from the flash and may be damaged, so the region is checked
        // against the whole flash as well as against the module.
        if (UINT64{base} + Offset + length > flash_size) {
            VekMaskedDebugPrint(0x80000, "Error: Requested read region overlaps flash size!\n");
            status = VEK_INVALID_PARAMETER;
        } else {
            status = _VekVadreReadFlashData(Handle, base + Offset, Buffer, &length, nullptr);
        }
    }
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(0x80000, "Error: _VekVadreReadFlashModule returned %x\n", status);
    return status;
}

// Writes from the start of the module's area and touches neither checksum nor bank bit;
// _VekVadreUpdateFlashModule adds those steps. A Size below the area's leaves the rest of the area
// out of the write, and a larger one is refused because it would run into whatever lies behind.
VEK_STATUS _VekVadreWriteFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Buffer, UINT32 Size) {
    if (RowOf(Module) == nullptr || Buffer == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 offset = 0, module_size = 0;
    VEK_STATUS status = _VekVadreGetFlashModuleOffset(Handle, Module, &offset);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "ERROR: Could not get flash module offset.\n");
    } else if ((status = _VekVadreGetFlashModuleSize(Handle, Module, &module_size)) != VEK_SUCCESS) {
    } else if (Size > module_size) {
        VekMaskedDebugPrint(0x80000, "Module too big for module area.\n");
        status = VEK_FLASH_DEVICE_IS_TOO_SMALL_FOR_THIS_IMAGE;
    } else {
        VekMaskedDebugPrint(0x80000, "Upgrading NVM module %d\n", Module);
        status = VekWriteFlashRegion(Handle, Buffer, Size, offset, nullptr);
    }
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(0x80000, "Error: _VekVadreWriteFlashModule returned %x\n", status);
    return status;
}

// ---- Bank switch and pointers ---------------------------------------------------------------------------------------

VEK_STATUS _VekVadreSwitchActiveModules(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Bank) {
    if (!IsBank(Bank)) return VEK_INVALID_PARAMETER;
    std::unique_ptr<UINT8[]> base = Allocate(kBaseBytes);
    if (base == nullptr) {
        VekMaskedDebugPrint(0x80000, "Failed to allocate memory for Base Configuration Module.\n");
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    VEK_STATUS status = _VekVadreReadFlashModule(Handle, VADRE_MODULE_BASE, 0, base.get(), kBaseBytes);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Failed to read Base Configuration Module.\n");
        return status;
    }
    UINT32 bank_offset = 0;
    // The bank must have a usable pointer before anything is changed; an empty one ends the switch
    // with the flash untouched.
    status = _VekVadreGetFlashModuleOffset(Handle, Bank, &bank_offset);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Failed to change active bank address.\n");
        return status;
    }
    // The bank bit and the pointer at bytes 1 to 3 both state which bank is in use and go out in
    // the same write. With bank B at 0x080000 and a bank byte of 0x02, the byte becomes 0x03 and
    // bytes 1 to 3 become 08 00 00.
    base[kBankByte] = static_cast<UINT8>((base[kBankByte] & ~1u) | (Bank == VADRE_MODULE_BANK_B ? 1 : 0));
    PutPointer24(&base[1], bank_offset);
    status = _VekVadreWriteFlashRegion(Handle, base.get(), kBaseBytes, 0, nullptr);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(0x80000, "Failed to write Base Configuration Module with new pointers.\n");
    return status;
}

// Overwrites the placement in a base configuration about to be written with the device's own, so
// that the modules are still found where they are. The buffer is changed in place and must have at
// least 28 bytes, as the last pointer ends at byte 27. The size bytes are not touched: those of
// the buffer go to the flash.
VEK_STATUS _VekVadrePreserveModulePointers(VEK_ADAPTER_HANDLE Handle, UINT8 *BaseConfiguration) {
    if (BaseConfiguration == nullptr) return VEK_INVALID_PARAMETER;
    UINT8 bank = 0;
    VEK_STATUS status = VekReadFlash8(Handle, kBankByte, &bank);
    if (status != VEK_SUCCESS) return status;
    // Bit 0 comes from the device and the other bits from the buffer. An image accepted by
    // _VekVadreVerifyNvmFileImage names bank A; without this line, writing it would undo a switch
    // to bank B.
    BaseConfiguration[kBankByte] = static_cast<UINT8>((BaseConfiguration[kBankByte] & ~1u) | (bank & 1));
    for (VEK_FLASH_MODULES module :
         {VADRE_MODULE_SERIAL, VADRE_MODULE_SWITCH_CONFIG, VADRE_MODULE_BANK_A, VADRE_MODULE_BANK_B}) {
        UINT32 offset = 0;
        // An empty pointer on the device is an error here and ends the call with the buffer partly
        // changed, so the buffer must not be written after a failure.
        status = _VekVadreGetFlashModuleOffset(Handle, module, &offset);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x80000, "Failed to obtain module offset for module %d\n", module);
            return status;
        }
        PutPointer24(&BaseConfiguration[RowOf(module)->PointerByte], offset);
    }
    // Bytes 1 to 3 point at the bank in use and belong with the bank bit, so they are copied along
    // with it. They have no row in kModules and are taken over without a test for an empty
    // pointer.
    for (UINT32 i = 1; i <= 3; ++i) {
        status = VekReadFlash8(Handle, i, &BaseConfiguration[i]);
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}

// The device's own data (station addresses, serial data) copied from its serial-numbers module into the image's,
// whose checksum is then recomputed. The image's module must hold the whole module the flash describes.
VEK_STATUS _VekVadrePreserveMacAddresses(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size) {
    const UINT32 pointer = RowOf(VADRE_MODULE_SERIAL)->PointerByte;
    if (Image == nullptr || Size < pointer + 3) {
        VekMaskedDebugPrint(0x80000, "Module pointer points outside Buffer size boundry.\n");
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    // Two placements are in play: o is where the image keeps the module and device, further down,
    // is where the flash keeps it. The ranges are relative to the module's start and so apply to
    // both.
    const UINT32 o = Pointer24(&Image[pointer]);
    if (o == 0 || o == 0xFFFFFF) {
        VekMaskedDebugPrint(0x80000, "Pointer for module %d is empty\n", VADRE_MODULE_SERIAL);
        return VEK_FLASH_REGION_EMPTY;
    }
    UINT32 module_size = 0;
    VEK_STATUS status = VekGetFlashModuleSize(Handle, VADRE_MODULE_SERIAL, &module_size);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Error reading module size.\n");
        return status;
    }
    // The lower bound keeps the checksum bytes at 4094 and 4095 inside the module; the upper one
    // keeps the module inside the image. The addition is done in 64 bits so it cannot wrap.
    if (module_size < kBaseBytes || UINT64{o} + module_size > Size) {
        VekMaskedDebugPrint(0x80000, "Module pointer points outside Buffer size boundry.\n");
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    UINT32 device = 0;
    status = _VekVadreGetFlashModuleOffset(Handle, VADRE_MODULE_SERIAL, &device);
    if (status != VEK_SUCCESS) return status;
    for (const auto &range : kOwnData) {
        // Both ranges start at a multiple of four and have a length divisible by four, 18 and 8
        // words, so reading whole words stays within them. A new range has to keep to this.
        for (UINT32 at = range[0]; at < range[1]; at += 4) {
            UINT32 word = 0;
            status = VekReadFlash32(Handle, device + at, &word);
            if (status != VEK_SUCCESS) return status;
            // The lowest byte of the word goes to the lowest address whatever the host's byte
            // order: 0x44332211 is stored as 11 22 33 44.
            for (UINT32 i = 0; i < 4; ++i) Image[o + at + i] = static_cast<UINT8>(word >> (8 * i));
        }
    }
    // The copied bytes lie in the checksum area, so the image's old checksum no longer fits. It is
    // computed after the last copy and stored low byte first.
    UINT16 checksum = 0;
    status = _VekVadreCalculateModuleChecksumFromBuffer(Handle, VADRE_MODULE_SERIAL, &Image[o], module_size, &checksum);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Failed to calculate module checksum.\n");
        return status;
    }
    Image[o + 4094] = static_cast<UINT8>(checksum);
    Image[o + 4095] = static_cast<UINT8>(checksum >> 8);
    return VEK_SUCCESS;
}

// A bank becomes the bank in use only after what was programmed reads back as written.
VEK_STATUS _VekVadreUpdateFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset,
                                      UINT8 *Buffer, UINT32 Size) {
    VEK_STATUS status = VEK_SUCCESS;
    UINT32 module_size = 0;
    // The chain below runs one step after another: each branch is reached only if the ones before
    // it raised no error, and status carries the first error down to the end.
    if (!_VekVadreIsFlashModuleSupported(Handle, Module) || RowOf(Module) == nullptr || Buffer == nullptr) {
        VekMaskedDebugPrint(0x80000, "Error: Not supported module: %d.\n", Module);
        status = VEK_INVALID_PARAMETER;
    } else if (IsBank(Module) && Module == BankInUse(Handle)) {
        VekMaskedDebugPrint(0x80000, "Error: Trying to overwrite active bank.\n");
        status = VEK_FLASH_WRITE_FAILED;
    } else if ((status = _VekVadreGetFlashModuleSize(Handle, Module, &module_size)) != VEK_SUCCESS) {
    } else if (UINT64{Offset} + Size > module_size) {
        VekMaskedDebugPrint(0x80000, "Error: Requested Offset+BufferSize overlaps module size.\n");
        status = VEK_FLASH_IMAGE_IS_BAD;
    } else if (Module == VADRE_MODULE_BASE && (status = _VekVadrePreserveModulePointers(Handle, Buffer)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Could not preserve modules pointers.\n");
    } else if ((status = _VekVadreWriteFlashModule(Handle, Module, Buffer, Size)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Error writing module %d.\n", Module);
    } else if (IsBank(Module)) {
        std::unique_ptr<UINT8[]> back = Allocate(Size);
        if (back == nullptr) {
            status = VEK_RESOURCE_ALLOCATION_FAILED;
        } else if ((status = _VekVadreReadFlashModule(Handle, Module, 0, back.get(), Size)) == VEK_SUCCESS &&
                   std::memcmp(back.get(), Buffer, Size) != 0) {
            VekMaskedDebugPrint(0x80000, "Error: module %d does not read back as written.\n", Module);
            status = VEK_FLASH_WRITE_FAILED;
        }
        // The switch has to come before the checksum update at the end, because the checksum
        // covers the bank byte and the pointer that the switch changes.
        if (status == VEK_SUCCESS && (status = _VekVadreSwitchActiveModules(Handle, Module)) != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x80000, "Error switching active module to %d.\n", Module);
        }
    }
    // Reached for each module that was written without error. The checksum is taken from the
    // flash, so it fits the bytes actually stored, including the device's pointers in a base
    // configuration.
    if (status == VEK_SUCCESS && (status = _VekVadreUpdateModuleChecksum(Handle, Module)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Error updating module %d checksum.\n", Module);
    }
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(0x80000, "Error: _VekVadreUpdateFlashModule returned %x\n", status);
    return status;
}

// ---- Images -----------------------------------------------------------------------------------------------------------

VEK_STATUS _VekVadreGetFlashModuleSizeFromBuffer(VEK_ADAPTER_HANDLE, VEK_FLASH_MODULES Module, UINT8 *Image,
                                                 UINT32 Size, UINT32 *ModuleSize) {
    const ModuleRow *row = RowOf(Module);
    if (row == nullptr || ModuleSize == nullptr) return VEK_INVALID_PARAMETER;
    if (row->SizeByte == 0) {
        *ModuleSize = kBaseBytes;
        return VEK_SUCCESS;
    }
    if (Image == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    // The size byte itself has to lie within the image before it is read.
    if (Size <= row->SizeByte) {
        VekMaskedDebugPrint(0x80000, "Module size offset is higher than Base Configuration module size!\n");
        return VEK_POINTERS_IN_SHADOW_RAM_ARE_CORRUPTED;
    }
    const UINT8 units = Image[row->SizeByte];
    if (units == 0 || units == 0xFF) {
        VekMaskedDebugPrint(0x80000, "Module size value in Base Configuration module is corrupted!\n");
        return VEK_POINTERS_IN_SHADOW_RAM_ARE_CORRUPTED;
    }
    *ModuleSize = UINT32{units} * kModuleUnit;
    return VEK_SUCCESS;
}

// Finds a module in an image by the image's own pointers and sizes. *ModuleBuffer points into
// Image, not to a copy: it is valid as long as the image is, and writing through it changes the
// image.
VEK_STATUS _VekVadreGetModuleFromComboImage(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Image,
                                            UINT32 Size, UINT8 **ModuleBuffer, UINT32 *ModuleSize) {
    const ModuleRow *row = RowOf(Module);
    if (Image == nullptr || ModuleBuffer == nullptr || ModuleSize == nullptr || row == nullptr)
        return VEK_INVALID_PARAMETER;
    VEK_STATUS status = VEK_SUCCESS;
    UINT32 module_size = 0;
    // A full base configuration guarantees that the size bytes and pointers, the last of which
    // ends at byte 27, can be read.
    if (Size < kBaseBytes) {
        VekMaskedDebugPrint(0x80000, "Given image is too small!\n");
        status = VEK_FLASH_IMAGE_IS_BAD;
    } else if ((status = _VekVadreGetFlashModuleSizeFromBuffer(Handle, Module, Image, Size, &module_size)) !=
               VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Failed to get module %d from buffer!\n", Module);
    } else if (row->PointerByte == 0) {
        *ModuleBuffer = Image;
        *ModuleSize = module_size;
    } else {
        const UINT32 offset = Pointer24(&Image[row->PointerByte]);
        if (offset == 0 || offset == 0xFFFFFF) {
            *ModuleSize = 0;
            VekMaskedDebugPrint(0x80000, "Pointer for module %d is empty\n", Module);
            status = VEK_FLASH_REGION_EMPTY;
        } else if (UINT64{offset} + module_size > Size && !(Module == VADRE_MODULE_BANK_B && offset < Size)) {
            *ModuleSize = 0;
            VekMaskedDebugPrint(0x80000, "Corrupted image detected! ModuleOffset + ModuleSize exceeds buffer size\n");
            status = VEK_FLASH_IMAGE_IS_BAD;
        } else {
            *ModuleBuffer = Image + offset;
            *ModuleSize = std::min(module_size, Size - offset);
        }
    }
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(0x80000, "Error: _VekVadreGetModuleFromComboImage returned %x\n", status);
    return status;
}

// Checks an image without writing: it must name bank A, and the checksums of its base
// configuration and switch configuration must match. The serial-numbers module is not checked
// here; _VekVadrePreserveMacAddresses computes a new checksum for it when the device's data is
// copied in.
VEK_STATUS _VekVadreVerifyNvmFileImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size) {
    if (Image == nullptr || Size <= kBankByte) return VEK_FLASH_IMAGE_IS_BAD;
    if ((Image[kBankByte] & 1) != 0) {
        VekMaskedDebugPrint(0x80000, "Error: Images with active bank B are not supported\n");
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    for (VEK_FLASH_MODULES module : {VADRE_MODULE_BASE, VADRE_MODULE_SWITCH_CONFIG}) {
        UINT8 *buffer = nullptr;
        UINT32 size = 0;
        VEK_STATUS status = _VekVadreGetModuleFromComboImage(Handle, module, Image, Size, &buffer, &size);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x80000, "Error: Problem getting module %x from file\n", module);
            return status;
        }
        UINT16 checksum = 0;
        status = _VekVadreCalculateModuleChecksumFromBuffer(Handle, module, buffer, size, &checksum);
        // As on the device, the base configuration's checksum covers a bank too. It is bank A
        // here, since an image naming bank B was turned away above. The bias is added back for the
        // same reason as in _VekVadreGetModuleChecksum.
        if (status == VEK_SUCCESS && module == VADRE_MODULE_BASE) {
            UINT8 *bank = nullptr;
            UINT32 bank_size = 0;
            UINT16 bank_checksum = 0;
            status = _VekVadreGetModuleFromComboImage(Handle, VADRE_MODULE_BANK_A, Image, Size, &bank, &bank_size);
            if (status == VEK_SUCCESS)
                status = _VekVadreCalculateModuleChecksumFromBuffer(Handle, VADRE_MODULE_BANK_A, bank, bank_size,
                                                                    &bank_checksum);
            checksum = static_cast<UINT16>(checksum + bank_checksum + kChecksumBias);
        }
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x80000, "Failed to calculate checksum.\n");
            return status;
        }
        const UINT32 at = _VekVadreGetModuleChecksumOffset(module);
        // The length test comes first so that both checksum bytes are known to lie in the module.
        // They are joined low byte first: BA 0B reads as 0x0BBA.
        if (size < at + 2 || (buffer[at] | buffer[at + 1] << 8) != checksum) {
            VekMaskedDebugPrint(0x80000, "Module %x checksum verification in NVM file failed.\n", module);
            return VEK_FLASH_IMAGE_IS_BAD;
        }
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekVadreValidateImageForUpdate(VEK_ADAPTER_HANDLE Handle, UINT32, UINT8 *Image, UINT32 Size) {
    return _VekVadreVerifyNvmFileImage(Handle, Image, Size);
}

// Compares one module of the image with the flash, leaving out bytes that may rightly differ on a
// device. The comparison runs over the image module's length, so a shorter image module can match
// and the rest of the flash's area is not looked at. *FailOffset is set for a difference in
// content or length, not for other errors.
VEK_STATUS _VekVadreVerifyNvmModule(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, VEK_FLASH_MODULES Module,
                                    UINT32 *FailOffset, VEK_WRITE_FLASH_CALLBACK) {
    // The combined value has no row in kModules, so it must be replaced by a real bank before the
    // size is looked up.
    if (Module == VADRE_MODULE_BANK_AB) {
        Module = BankInUse(Handle);
        VekMaskedDebugPrint(0x80000, "%s: Warning - verification will be done on currently active module Bank %s\n",
                            __func__, Module == VADRE_MODULE_BANK_A ? "A" : "B");
    }
    std::unique_ptr<UINT8[]> flash;
    UINT32 flash_size = 0;
    VEK_STATUS status = _VekVadreGetFlashModuleSize(Handle, Module, &flash_size);
    if (status != VEK_SUCCESS) return status;
    flash = Allocate(flash_size);
    if (flash == nullptr) {
        VekMaskedDebugPrint(0x80000, "%s: Error 0x%X - memory allocation failed for module %d\n", __func__,
                            VEK_RESOURCE_ALLOCATION_FAILED, Module);
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    UINT8 *image = nullptr;
    UINT32 image_size = 0;
    status = _VekVadreGetModuleFromComboImage(Handle, Module, Image, Size, &image, &image_size);
    // Passed on as its own status, so a caller can tell a module the image does not place from one
    // that differs.
    if (status == VEK_FLASH_REGION_EMPTY) {
        VekMaskedDebugPrint(0x80000, "%s: Warning 0x%X - Module %d is empty\n", __func__, status, Module);
        return status;
    }
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "%s: Error 0x%X - get module %d form NVM Image failed\n", __func__, status, Module);
        return status;
    }
    status = _VekVadreReadFlashModule(Handle, Module, 0, flash.get(), flash_size);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "%s: Error 0x%X - read module %d failed\n", __func__, status, Module);
        return status;
    }
    // An image module longer than the flash's cannot match it.
    if (image_size > flash_size) {
        // The first offset for which the flash has no counterpart. It is relative to the module's
        // start, as is the one set in the loop.
        if (FailOffset != nullptr) *FailOffset = flash_size;
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    const bool skips = Module != VADRE_MODULE_BANK_A;
    const UINT32 checksum = _VekVadreGetModuleChecksumOffset(Module);
    for (UINT32 i = 0; i < image_size; ++i) {
        if (skips && (i == checksum || i == checksum + 1)) continue;
        // These bytes say which bank is in use and where it lies. They belong to the device, and
        // an update keeps the device's values.
        if (Module == VADRE_MODULE_BASE && ((i >= 1 && i <= 3) || i == kBankByte)) continue;
        // The device's own data differs from the image by design. The upper ends are exclusive:
        // bytes 8 to 79 and 92 to 123 are passed over, while 80 to 91 are compared.
        if (Module == VADRE_MODULE_SERIAL &&
            std::any_of(std::begin(kOwnData), std::end(kOwnData), [i](const UINT32 *r) { return i >= r[0] && i < r[1]; }))
            continue;
        if (image[i] != flash[i]) {
            if (FailOffset != nullptr) *FailOffset = i;
            VekMaskedDebugPrint(0x80000, "%s: Error 0x%X - module %d verification failed on offset 0x%X\n", __func__,
                                VEK_FLASH_IMAGE_IS_BAD, Module, i);
            return VEK_FLASH_IMAGE_IS_BAD;
        }
    }
    return VEK_SUCCESS;
}

// Checks four modules in a fixed order and stops at the first that fails, naming it in
// *FailModule. Percent is the progress reported once that module has passed.
VEK_STATUS _VekVadreVerifyNvm(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, VEK_FLASH_MODULES *FailModule,
                              UINT32 *FailOffset, VEK_WRITE_FLASH_CALLBACK Progress) {
    constexpr struct {
        VEK_FLASH_MODULES Module;
        UINT32 Percent;
    } kOrder[] = {{VADRE_MODULE_BASE, 20}, {VADRE_MODULE_SERIAL, 40}, {VADRE_MODULE_SWITCH_CONFIG, 60},
                  {VADRE_MODULE_BANK_A, 100}};
    for (const auto &step : kOrder) {
        VEK_STATUS status = VEK_SUCCESS;
        // Tested only when the bank's turn comes, so the three modules before it have been
        // compared by then. With bank B in use, *FailModule names bank A and *FailOffset is left
        // as it was.
        if (step.Module == VADRE_MODULE_BANK_A && !_VekVadreIsBankAActive(Handle)) {
            VekMaskedDebugPrint(0x80000, "%s: Bank B cannot be active on properly configured device\n", __func__);
            status = VEK_FLASH_IMAGE_IS_BAD;
        } else {
            status = _VekVadreVerifyNvmModule(Handle, Image, Size, step.Module, FailOffset, nullptr);
        }
        if (status != VEK_SUCCESS) {
            if (FailModule != nullptr) *FailModule = step.Module;
            VekMaskedDebugPrint(0x80000, "%s: Error 0x%X - module %d verification failed\n", __func__, status,
                                step.Module);
            return status;
        }
        Report(Progress, step.Percent);
    }
    return VEK_SUCCESS;
}

// The bank in use is decided once, before anything is written: the other bank is written and becomes the bank
// in use, and the one that was in use is never written. The modules are taken from a copy of the image, so that
// what an update writes into them (the device's own data, the device's pointers and bank bit) stays out of the
// caller's image: the same image serves the next update as it was given. Each module is taken from where the
// image places it and written where the device keeps it; the two placements need not agree.
VEK_STATUS _VekVadreWriteSharedFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, UINT32 Flags,
                                            VEK_WRITE_FLASH_CALLBACK Progress) {
    Report(Progress, 0);
    VEK_STATUS status = VEK_SUCCESS;
    // Bit 0x20 of Flags leaves out the image check. Further down, 0x10 leaves out the switch
    // configuration and 0x2 writes the image's serial-numbers module without the device's own
    // data.
    if ((Flags & 0x20) == 0 && (status = VekValidateImageForUpdate(Handle, 0, Image, Size)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Error: NVM image file verification failed\n");
    }
    std::unique_ptr<UINT8[]> copy;
    if (status == VEK_SUCCESS && Image != nullptr) {
        copy = Allocate(Size);
        if (copy == nullptr) {
            status = VEK_RESOURCE_ALLOCATION_FAILED;
        } else {
            std::memcpy(copy.get(), Image, Size);
        }
    }
    UINT8 *const image = copy.get();
    // Must be read before the loop: writing the other bank switches to it, and a later call would
    // give the new bank. If bank B were written first and the question then asked again, bank A
    // would no longer be passed over.
    const VEK_FLASH_MODULES in_use = BankInUse(Handle);
    // The bank not in use goes first: until it is written, read back and switched to, nothing the device boots
    // from has changed, so a program that fails or a part that stays busy leaves the device as it was.
    constexpr VEK_FLASH_MODULES kOrder[] = {VADRE_MODULE_BANK_B, VADRE_MODULE_BANK_A, VADRE_MODULE_BASE,
                                            VADRE_MODULE_SERIAL, VADRE_MODULE_SWITCH_CONFIG};
    // The modules keep the device's placement, so each of the image's must fit the device's area: checked for every
    // module before the first is written (the base configuration carries the image's sizes, after which a module
    // larger than its area would run into the next one).
    for (VEK_FLASH_MODULES module : kOrder) {
        // Once status holds an error the remaining rounds do nothing, so the first error is kept.
        // Modules that will not be written are not measured either.
        if (status != VEK_SUCCESS || module == in_use ||
            ((Flags & 0x10) != 0 && module == VADRE_MODULE_SWITCH_CONFIG))
            continue;
        UINT8 *buffer = nullptr;
        UINT32 size = 0, area = 0;
        status = VekGetModuleFromComboImage(Handle, module, image, Size, &buffer, &size);
        if (status == VEK_SUCCESS) status = _VekVadreGetFlashModuleSize(Handle, module, &area);
        if (status == VEK_SUCCESS && size > area) {
            VekMaskedDebugPrint(0x80000, "Error: module %x of the image (0x%X bytes) is larger than its area (0x%X)\n",
                                module, size, area);
            status = VEK_FLASH_IMAGE_IS_BAD;
        }
    }
    UINT32 percent = 0;
    for (VEK_FLASH_MODULES module : kOrder) {
        if (status != VEK_SUCCESS) break;
        // Five modules at 20 each reach 100. A module that is passed over still counts, so the
        // reported values are the same whichever bank is in use.
        percent += 20;
        if ((Flags & 0x10) != 0 && module == VADRE_MODULE_SWITCH_CONFIG) {
            VekMaskedDebugPrint(0x80000, "Skipping update of module %x\n", module);
        } else if (module != in_use) {
            // The device's data is read from the flash while its serial-numbers module is still
            // the old one, so this must come before that module is written. It goes into the
            // working copy, from which the module is taken just below.
            if (module == VADRE_MODULE_SERIAL && (Flags & 0x2) == 0 &&
                (status = _VekVadrePreserveMacAddresses(Handle, image, Size)) != VEK_SUCCESS) {
                VekMaskedDebugPrint(0x80000, "Error: Problem preserving mac addresses\n");
                break;
            }
            UINT8 *buffer = nullptr;
            UINT32 size = 0;
            // Looked up by the image's pointers, which are still those of the image because the
            // device's placement is written into a separate buffer.
            status = VekGetModuleFromComboImage(Handle, module, image, Size, &buffer, &size);
            if (status != VEK_SUCCESS) {
                VekMaskedDebugPrint(0x80000, "Error: Problem getting module %x from file\n", module);
                break;
            }
            // The base configuration goes to the flash with the device's placement and bank bit written into it:
            // into a copy of its own, so that the image's pointers still place the modules taken after it.
            std::unique_ptr<UINT8[]> base;
            // The buffer is replaced after its content has been copied, and base lives until the
            // end of this round, past the update call that uses it.
            if (module == VADRE_MODULE_BASE) {
                base = Allocate(size);
                if (base == nullptr) {
                    status = VEK_RESOURCE_ALLOCATION_FAILED;
                    break;
                }
                std::memcpy(base.get(), buffer, size);
                buffer = base.get();
            }
            status = VekUpdateFlashModule(Handle, module, 0, buffer, size);
            if (status != VEK_SUCCESS) {
                VekMaskedDebugPrint(0x80000, "Error: Problem updating module %x\n", module);
                break;
            }
        }
        Report(Progress, percent);
    }
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Error: _VekVadreWriteSharedFlashImageEx returned %x\n", status);
        return status;
    }
    Report(Progress, 100);
    return status;
}

// The device's own data goes into a copy of the image: the caller's image is left as it was given.
VEK_STATUS _VekVadreWriteFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, UINT32 Flags,
                                      VEK_WRITE_FLASH_CALLBACK Progress) {
    VEK_STATUS status = VEK_SUCCESS;
    std::unique_ptr<UINT8[]> copy;
    UINT8 *image = Image;
    if ((Flags & 0x2) == 0 && Image != nullptr) {
        copy = Allocate(Size);
        if (copy == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
        std::memcpy(copy.get(), Image, Size);
        image = copy.get();
    }
    // Has to happen before the erase: the device's own data is read from the flash and would be
    // gone afterwards.
    if ((Flags & 0x2) == 0 && (status = _VekVadrePreserveMacAddresses(Handle, image, Size)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Preserve MAC addresses failed!\n");
        return status;
    }
    // Nothing is programmed over a flash that could not be erased.
    status = VekEraseFlashImage(Handle);
    if (status != VEK_SUCCESS) return status;
    status = VekWriteFlashRegionEx(Handle, image, Size, 0, Flags & 0x1, Progress);
    if (status != VEK_SUCCESS) return status;
    // Runs last because it finds the modules and the bank in use through the base configuration
    // just written.
    return _VekVadreUpdateNvmChecksums(Handle);
}

// With Flags at 0 the device's own data is kept.
VEK_STATUS _VekVadreWriteFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size,
                                    VEK_WRITE_FLASH_CALLBACK Progress) {
    return _VekVadreWriteFlashImageEx(Handle, Image, Size, 0, Progress);
}

// ---- ETrack id and version --------------------------------------------------------------------------------------------

VEK_STATUS _VekVadreReadETrackId(VEK_ADAPTER_HANDLE Handle, UINT32 *ETrackId) {
    if (ETrackId == nullptr) return VEK_INVALID_PARAMETER;
    const VEK_STATUS status = VekReadFlash32(Handle, kETrackOffset, ETrackId);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "%s: Error reading ETrackId: 0x%08x\n", __func__, status);
        *ETrackId = 0xDEADBEAF;
    }
    return status;
}

VEK_STATUS _VekVadreWriteETrackId(VEK_ADAPTER_HANDLE Handle, UINT32 ETrackId) {
    const VEK_STATUS status = VekWriteFlash32(Handle, kETrackOffset, ETrackId);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(0x80000, "%s: Error writing ETrackId: 0x%08x\n", __func__, status);
    return status;
}

// A null Offset is accepted and also gives success, and no flash access is made.
VEK_STATUS _VekVadreGetOriginalETrackIdOffset(UINT32 *Offset) {
    if (Offset != nullptr) *Offset = kETrackOffset;
    return VEK_SUCCESS;
}

// Builds the version text from the word at offset 4. Text must have room for 16 bytes; a null Text
// still performs the read and returns its status.
VEK_STATUS _VekVadreGetEepromVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Text) {
    UINT32 version = 0;
    const VEK_STATUS status = VekReadFlash32(Handle, 4, &version);
    if (status != VEK_SUCCESS) return status;
    if (Text != nullptr) {
        // The parts are hexadecimal and not in the order of the word: bits 16 to 23 come first,
        // then bits 24 to 31, then the low four bits of the second byte. A word of 0x15048300
        // gives 04.15.3.
        std::snprintf(Text, 16, "%.02x.%02x.%.01x", (version >> 16) & 0xFF, (version >> 24) & 0xFF, (version >> 8) & 0xF);
    }
    return VEK_SUCCESS;
}
