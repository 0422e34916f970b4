// Adapter module 3: the adapter's MAC address, the MAC addresses kept in the NVM, and the writers of whole
// NVM images.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "module3.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"

namespace {

// Reads and writes MAC addresses in the adapter's NVM, and prepares and writes whole NVM images.
// Places are mostly found through pointer words: a fixed word holds the offset of an area, and
// offsets and sizes count 16-bit words, not bytes. The image writers first patch the caller's
// image in place with words read from the device, so that those values survive, and only then
// write it out or copy it to a buffer. VekPraxWriteEepromImageKeepConfig works differently: it
// carries the content of protected blocks from the current image into the new one before handing
// that on to be written.
constexpr UINT16 kWordLanPointerPort0 = 9;
constexpr UINT16 kWordLanPointerPort1 = 10;
constexpr UINT16 kWordSanPointer = 0x27;
constexpr UINT16 kWordSanArea = 0x28;
constexpr UINT16 kWordAltPointer = 0x37;
constexpr UINT16 kWordPcieConfigPointer = 6;

// Zero and 0xFFFF, which is what an erased word reads as, both mean that there is no area to
// follow.
bool IsValidPointer(UINT16 Word) { return Word != 0 && Word != 0xFFFF; }

// The low byte comes first: bytes 0x12, 0x34 at Index 0 give the word 0x3412. ReadMacWords undoes
// this same order, so the two must change together.
UINT16 MacWord(const UINT8 *Mac, UINT32 Index) { return static_cast<UINT16>(Mac[2 * Index] | Mac[2 * Index + 1] << 8); }

VEK_STATUS ReadWord(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT16 *Value) {
    *Value = 0;
    // Value is zeroed beforehand, so a caller that ignores the status sees 0 rather than an
    // uninitialised word if the read stores nothing, and IsValidPointer rejects that 0.
    return VekReadEeprom16(Handle, Index, Value);
}

// Three address words from `First` on; the status of the last read.
VEK_STATUS ReadMacWords(VEK_ADAPTER_HANDLE Handle, UINT32 First, UINT8 *Mac) {
    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 i = 0; i < 3; ++i) {
        UINT16 word = 0;
        status = ReadWord(Handle, First + i, &word);
        // Low byte first, the inverse of MacWord. The loop does not stop on a failed read, so all
        // six bytes of Mac are assigned in every case.
        Mac[2 * i] = static_cast<UINT8>(word);
        Mac[2 * i + 1] = static_cast<UINT8>(word >> 8);
    }
    return status;
}

// Three address words from `First` on; the status of the last write.
VEK_STATUS WriteMacWords(VEK_ADAPTER_HANDLE Handle, UINT32 First, const UINT8 *Mac) {
    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 i = 0; i < 3; ++i) status = VekWriteEeprom16(Handle, First + i, MacWord(Mac, i));
    return status;
}

UINT32 FunctionNumber(const VEK_ADAPTER_STRUCTURE *Adapter) { return Adapter->DeviceLocation.Pci.Function; }

// Copies `Count` device words from `DeviceFirst` into the image from `ImageFirst`, only inside the image.
void CopyDeviceWords(VEK_ADAPTER_HANDLE Handle, UINT32 DeviceFirst, UINT16 *Image, UINT32 ImageSize, UINT32 ImageFirst,
                     UINT32 Count) {
    for (UINT32 i = 0; i < Count; ++i) {
        // The index only grows, so the first one outside ends the copy. With ImageSize 100,
        // ImageFirst 98 and Count 3, words 98 and 99 are copied and the third is dropped.
        if (ImageFirst + i >= ImageSize) break;
        UINT16 word = 0;
        // A device word that cannot be read leaves the image's own word in place, and the copy
        // goes on with the next one.
        if (ReadWord(Handle, DeviceFirst + i, &word) == VEK_SUCCESS) Image[ImageFirst + i] = word;
    }
}

}  // namespace

// ---- The adapter's MAC address ---------------------------------------------------------------------------------

VEK_STATUS _VekPraxReadAdapterMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *Mac) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Mac == nullptr) return VEK_INVALID_PARAMETER;
    // The shared code's result is passed on by a plain cast, whereas the SAN cases below fold
    // every failure into one status.
    return static_cast<VEK_STATUS>(prax_get_mac_addr(_VekPraxShared(Handle), Mac));
}

// ---- MAC addresses in the NVM ------------------------------------------------------------------------------------

// When the pointer gives no place, nothing is read or written and the result is 0xC5DA2026.
VEK_STATUS _VekIPraxGetSerialMacAddressLocation(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageSize,
                                                UINT16 *Location) {
    // A non-null Image selects the image as the source of both the pointer and the size limit; a
    // null one selects the device. Callers that need both places call this twice.
    UINT16 pointer = 0;
    UINT32 size = 0;
    if (Image != nullptr) {
        if (ImageSize <= 5) return VEK_CONFIGURATION_FAILED;
        size = ImageSize;
        // A size of exactly 6 passes the check above but has no word 6, so the pointer becomes 0
        // and the result is "not supported" rather than "configuration failed".
        pointer = ImageSize > kWordPcieConfigPointer ? Image[kWordPcieConfigPointer] : 0;
    } else {
        VEK_STATUS status = _VekPraxGetEepromSize(Handle, &size);
        if (status != VEK_SUCCESS) return status;
        status = ReadWord(Handle, kWordPcieConfigPointer, &pointer);
        if (status != VEK_SUCCESS) return status;
    }
    // Only the pointer is compared with the size, not the place after the offset is added. Code
    // that indexes an image with the result must therefore bound each word itself, as
    // CopyDeviceWords and the serial writer do.
    if (!IsValidPointer(pointer) || pointer >= size) return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    // The address lies at a type-dependent distance into the area: a pointer of 0x100 gives 0x111
    // on M402 and M403, and 0x104 on M404.
    const VEK_MAC_TYPE type = Handle->VekMacType;
    if (type == VEK_PRAX_MAC_M402 || type == VEK_PRAX_MAC_M403) {
        *Location = static_cast<UINT16>(pointer + 17);
    } else if (type == VEK_PRAX_MAC_M404) {
        *Location = static_cast<UINT16>(pointer + 4);
    } else {
        *Location = pointer;
        // Location holds the bare pointer here, so it may be used only after the status has been
        // checked.
        return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekIPraxReadSerialMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *Mac) {
    UINT16 place = 0;
    const VEK_STATUS status = _VekIPraxGetSerialMacAddressLocation(Handle, nullptr, 0, &place);
    if (status != VEK_SUCCESS) return status;
    return ReadMacWords(Handle, place, Mac);
}

VEK_STATUS _VekPraxWriteSerialMacAddress(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageSize, UINT8 *Mac) {
    UINT16 place = 0;
    VEK_STATUS status = _VekIPraxGetSerialMacAddressLocation(Handle, Image, ImageSize, &place);
    if (status != VEK_SUCCESS) return status;
    for (UINT32 i = 0; i < 3; ++i) {
        if (Image != nullptr) {
            // Words that would fall past the end of the image are skipped, and the image case
            // still ends in success.
            if (place + i < ImageSize) Image[place + i] = MacWord(Mac, i);
            continue;
        }
        status = VekWriteEeprom16(Handle, place + i, MacWord(Mac, i));
        // The device write stops at the first failure, so the words before it may already hold the
        // new address.
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxReadMacAddressFromEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac) {
    UINT16 pointer = 0;
    switch (Type) {
        case VEK_MAC_ADDRESS_LAN:
            ReadWord(Handle, _VekPraxGetLanPort(Handle) == 0 ? kWordLanPointerPort0 : kWordLanPointerPort1, &pointer);
            // The address starts one word past the pointer: 0x200 leads to words 0x201 to 0x203.
            // The LAN write uses the same offset.
            return ReadMacWords(Handle, static_cast<UINT32>(pointer) + 1, Mac);
        case VEK_MAC_ADDRESS_ALT:
            ReadWord(Handle, kWordAltPointer, &pointer);
            return ReadMacWords(Handle, pointer, Mac);
        case VEK_MAC_ADDRESS_SAN:
            return prax_get_san_mac_addr(_VekPraxShared(Handle), Mac) == PRAX_SUCCESS
                       ? VEK_SUCCESS
                       : VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
        case VEK_MAC_ADDRESS_PCI_SERIAL: return _VekIPraxReadSerialMacAddress(Handle, Mac);
        default: return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    }
}

VEK_STATUS _VekPraxWriteMacAddressToEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac) {
    UINT16 pointer = 0;
    switch (Type) {
        case VEK_MAC_ADDRESS_SAN: {
            const VEK_STATUS status = prax_set_san_mac_addr(_VekPraxShared(Handle), Mac) == PRAX_SUCCESS
                                          ? VEK_SUCCESS
                                          : VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
            // After the shared code has run, the address is also written directly through the
            // pointer word, whatever that call returned. Function 0 uses the three words from
            // pointer + 1, other functions those from pointer + 4. The caller hears only the
            // result of the shared call.
            if (ReadWord(Handle, kWordSanPointer, &pointer) == VEK_SUCCESS && IsValidPointer(pointer)) {
                WriteMacWords(Handle, static_cast<UINT32>(pointer) + (FunctionNumber(Handle) == 0 ? 1 : 4), Mac);
            }
            return status;
        }
        case VEK_MAC_ADDRESS_PCI_SERIAL: return _VekPraxWriteSerialMacAddress(Handle, nullptr, 0, Mac);
        case VEK_MAC_ADDRESS_LAN: {
            const UINT32 port = _VekPraxGetLanPort(Handle);
            ReadWord(Handle, port == 0 ? kWordLanPointerPort0 : kWordLanPointerPort1, &pointer);
            // Without a valid pointer word nothing is written.
            if (!IsValidPointer(pointer)) return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
            VEK_STATUS status = WriteMacWords(Handle, static_cast<UINT32>(pointer) + 1, Mac);
            // On M402, port 0's address is also stored as the serial address. This happens only
            // after a good LAN write, and a failure here becomes the returned status.
            if (status == VEK_SUCCESS && Handle->VekMacType == VEK_PRAX_MAC_M402 && port == 0) {
                status = _VekPraxWriteSerialMacAddress(Handle, nullptr, 0, Mac);
            }
            UINT16 alt = 0;
            // This copy does not depend on the status so far, and its own write result is not
            // reported. The test relies on the order of the VEK_MAC_TYPE values.
            if (Handle->VekMacType >= VEK_PRAX_MAC_M402 && ReadWord(Handle, kWordAltPointer, &alt) == VEK_SUCCESS &&
                IsValidPointer(alt)) {
                // Slots are three words each. When the function select is set, ports 0 and 1 trade
                // slots: with alt at 0x400, port 0 then writes from 0x403 and port 1 from 0x400.
                const UINT32 slot = _VekPraxGetLanFuncSelect(Handle) ? (port != 1 ? 1 : 0) : port;
                WriteMacWords(Handle, static_cast<UINT32>(alt) + 3 * slot, Mac);
            }
            return status;
        }
        default: return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    }
}

VEK_STATUS _VekIPraxReadMacAddressByIndex(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac, UINT32) {
    // The index parameter is unnamed and ignored; the serial address is the one kind served here.
    if (Type != VEK_MAC_ADDRESS_PCI_SERIAL) return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    return _VekIPraxReadSerialMacAddress(Handle, Mac);
}

// ---- Image writes ---------------------------------------------------------------------------------------------------

void _VekPraxWriteMacAddressToImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageSize) {
    const VEK_MAC_TYPE type = Handle->VekMacType;
    for (UINT16 pointerWord : {kWordLanPointerPort0, kWordLanPointerPort1}) {
        UINT16 device = 0;
        if (pointerWord >= ImageSize) continue;
        // The area may lie elsewhere in the image than on the device, so each side follows its own
        // pointer. With 0x200 on the device and 0x240 in the image, words 0x201 to 0x203 go to
        // 0x241 to 0x243.
        if (ReadWord(Handle, pointerWord, &device) != VEK_SUCCESS || !IsValidPointer(device)) continue;
        const UINT16 image = Image[pointerWord];
        if (!IsValidPointer(image)) continue;
        CopyDeviceWords(Handle, static_cast<UINT32>(device) + 1, Image, ImageSize, static_cast<UINT32>(image) + 1, 3);
    }
    if (type >= VEK_PRAX_MAC_M402 && ImageSize > kWordAltPointer && IsValidPointer(Image[kWordAltPointer])) {
        // Six words cover both three-word slots that the LAN write can choose. They are set to the
        // erased value instead of being copied from the device.
        for (UINT32 i = 0; i < 6; ++i) {
            const UINT32 index = static_cast<UINT32>(Image[kWordAltPointer]) + i;
            if (index < ImageSize) Image[index] = 0xFFFF;
        }
    }
    // These are the types for which the location function can return a place.
    if (type >= VEK_PRAX_MAC_M402 && type <= VEK_PRAX_MAC_M404) {
        UINT16 devicePlace = 0;
        UINT16 imagePlace = 0;
        if (_VekIPraxGetSerialMacAddressLocation(Handle, nullptr, 0, &devicePlace) == VEK_SUCCESS &&
            _VekIPraxGetSerialMacAddressLocation(Handle, Image, ImageSize, &imagePlace) == VEK_SUCCESS) {
            CopyDeviceWords(Handle, devicePlace, Image, ImageSize, imagePlace, 3);
        }
    }
    if (type >= VEK_PRAX_MAC_M402 && ImageSize > kWordSanArea) {
        UINT16 device = 0;
        if (ReadWord(Handle, kWordSanArea, &device) == VEK_SUCCESS && IsValidPointer(device) &&
            IsValidPointer(Image[kWordSanArea])) {
            CopyDeviceWords(Handle, device, Image, ImageSize, Image[kWordSanArea], 6);
        }
    }
}

void _VekPraxWriteFirmwarePointersToImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageSize) {
    // Device pointers are carried over for emulated EEPROMs only; otherwise the image keeps its
    // own.
    if (Handle->EepromInfo.Type != VEK_EEPROM_EMULATED) return;
    static constexpr UINT16 kM403[] = {0x3E, 0x0F, 4, 5};
    static constexpr UINT16 kM404[] = {0x40, 0x3A, 4, 5};
    static constexpr UINT16 kSoc[] = {0x40, 0x3A, 5};
    const UINT16 *words = nullptr;
    UINT32 count = 0;
    if (Handle->VekMacType == VEK_PRAX_MAC_M403) {
        words = kM403;
        count = 4;
    } else if (Handle->VekMacType == VEK_PRAX_MAC_M404) {
        words = kM404;
        count = 4;
    } else if (Handle->VekMacType == VEK_PRAX_MAC_M404EM_X || Handle->VekMacType == VEK_PRAX_MAC_M404EM_A) {
        words = kSoc;
        count = 3;
    } else {
        return;
    }
    for (UINT32 i = 0; i < count; ++i) {
        UINT16 value = 0;
        if (words[i] >= ImageSize) continue;
        // An unreadable or empty device word leaves the image's value untouched.
        if (ReadWord(Handle, words[i], &value) == VEK_SUCCESS && IsValidPointer(value)) Image[words[i]] = value;
    }
    UINT16 control = 0;
    if (ImageSize != 0 && ReadWord(Handle, 0, &control) == VEK_SUCCESS) {
        // Bits 8 to 10 come from the device and the rest from the image: 0x1234 in the image and
        // 0x0500 on the device give 0x1534.
        Image[0] = static_cast<UINT16>((Image[0] & ~0x0700) | (control & 0x0700));
    }
}

VEK_STATUS _VekPraxWriteSharedEepromImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Size, BOOLEAN WriteMac,
                                          BOOLEAN WriteFirmwarePointers, UINT16 *Current) {
    const VEK_FLASH_MODE mode = VekGetFlashProgrammingMode(Handle);
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Image == nullptr) return VEK_EEPROM_IMAGE_IS_BAD;
    UINT32 nvmSize = 0;
    VekGetEepromSize(Handle, &nvmSize);
    // This must precede every write below, since they all take their data from Image. The caller's
    // image is changed by it.
    if (!WriteMac) _VekPraxWriteMacAddressToImage(Handle, Image, Size);

    VEK_STATUS written = VEK_SUCCESS;
    // Stays true for types after M404 in protected flash mode, which go straight to the word loop
    // with the full Size. Other cases try one buffer write first and fall back to single words
    // only if it fails.
    bool byWord = true;
    UINT32 length = Size;
    if (!(Handle->VekMacType > VEK_PRAX_MAC_M404 && mode == VEK_PROTECTED_FLASH_MODE)) {
        if (!WriteFirmwarePointers) _VekPraxWriteFirmwarePointersToImage(Handle, Image, Size);
        length = std::min(Size, nvmSize);
        VekUpdateEepromSizeWord(Handle, Image, length, nullptr);
        byWord = VekWriteEepromBuffer16(Handle, 0, length, Image) != VEK_SUCCESS;
    }
    if (byWord) {
        VekMaskedDebugPrint(0x40000, "Writing EEPOM buffer did ont succeed, trying write by word");
        for (UINT32 i = 0; i < length; ++i) {
            // Words equal to Current are not rewritten. When given, Current must hold at least
            // `length` words.
            if (Current != nullptr && Current[i] == Image[i]) continue;
            written = VekWriteEeprom16(Handle, i, Image[i]);
            if (written != VEK_SUCCESS) {
                VekMaskedDebugPrint(0x840000, "Writing EEPOM word failed, terminating the loop.");
                break;
            }
        }
    }
    // The checksum and CRCs are updated in any case; a write that failed before them is what the caller hears.
    const VEK_STATUS checksum = VekUpdateEepromChecksumAndCrc(Handle);
    return written != VEK_SUCCESS ? written : checksum;
}

VEK_STATUS _VekPraxWriteEepromImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Size, BOOLEAN WriteMac,
                                    UINT16 *Current) {
    // Passing FALSE makes the shared writer keep the device's firmware pointers where it supports
    // that.
    return _VekPraxWriteSharedEepromImage(Handle, Image, Size, WriteMac, FALSE, Current);
}

VEK_STATUS _VekPraxWriteEepromImageToBuffer(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Size, BOOLEAN WriteMac,
                                            UINT16 *Buffer, UINT32 BufferSize) {
    if (Handle == nullptr) return VEK_INVALID_PARAMETER;
    if (Image == nullptr || Buffer == nullptr) return VEK_EEPROM_IMAGE_IS_BAD;
    if (!WriteMac) _VekPraxWriteMacAddressToImage(Handle, Image, Size);
    const UINT32 length = std::min(Size, BufferSize);
    // The size word is updated in Image before the copy, so Buffer receives it too. Both sizes
    // count words, and anything in Buffer beyond `length` stays as it was.
    VekUpdateEepromSizeWord(Handle, Image, length, nullptr);
    std::memcpy(Buffer, Image, static_cast<size_t>(length) * sizeof(UINT16));
    return VEK_SUCCESS;
}

VEK_STATUS VekPraxWriteEepromImageKeepConfig(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Size, BOOLEAN WriteToNvm,
                                             UINT16 *Current, UINT32 BlockTypeMask, void *Blocks, UINT16 BlockCount) {
    VekMaskedDebugPrint(0x10000, "Entering VekPraxWriteEepromImageKeepConfig\n");
    struct prax_hw *hw = _VekPraxShared(Handle);
    auto *given = static_cast<prax_eeprom_protected_block *>(Blocks);
    u16 newCount = BlockCount;
    // Called without an array, this only obtains the block count, which sizes the allocation
    // below. Blocks supplied by the caller make the query unnecessary.
    if (given == nullptr &&
        prax_get_protected_blocks(hw, nullptr, &newCount, BlockTypeMask, Image, Size) != PRAX_SUCCESS) {
        return VEK_NOT_IMPLEMENTED;
    }
    const size_t blockBytes = sizeof(prax_eeprom_protected_block);
    // At least one element is requested, so a count of zero does not turn into a zero-byte
    // allocation that could look like a failure.
    auto *fresh = static_cast<prax_eeprom_protected_block *>(
        _VekAllocateMemory(static_cast<UINT32>(blockBytes * (newCount == 0 ? 1 : newCount)), __FILE__, __LINE__));
    if (fresh == nullptr) return VEK_NOT_ENOUGH_SPACE;

    // `fresh` describes the blocks in the new image and `current` those in the present one. With
    // caller-supplied blocks both describe the same list, so the count and size checks below hold
    // by themselves.
    prax_eeprom_protected_block *current = given;
    u16 currentCount = BlockCount;
    VEK_STATUS status = VEK_SUCCESS;
    if (given != nullptr) {
        std::memcpy(fresh, given, blockBytes * newCount);
    } else if (prax_get_protected_blocks(hw, fresh, &newCount, BlockTypeMask, Image, Size) != PRAX_SUCCESS) {
        VekMaskedDebugPrint(0x40000, "Error: Cannot read new EEPROM blocks!\n");
        status = VEK_FAILED_TO_READ_EEPROM;
    } else if (prax_get_protected_blocks(hw, nullptr, &currentCount, BlockTypeMask, Current, Size) != PRAX_SUCCESS) {
        status = VEK_NOT_IMPLEMENTED;
    } else if ((current = static_cast<prax_eeprom_protected_block *>(_VekAllocateMemory(
                    static_cast<UINT32>(blockBytes * (currentCount == 0 ? 1 : currentCount)), __FILE__, __LINE__))) ==
               nullptr) {
        status = VEK_NOT_ENOUGH_SPACE;
    } else if (prax_get_protected_blocks(hw, current, &currentCount, BlockTypeMask, Current, Size) != PRAX_SUCCESS) {
        VekMaskedDebugPrint(0x40000, "Error: Cannot read current EEPROM blocks!\n");
        status = VEK_FAILED_TO_READ_EEPROM;
    }

    if (status == VEK_SUCCESS && currentCount != newCount) {
        VekMaskedDebugPrint(0x40000, "Cannot merge config data with new EEPROM image!\n");
        status = VEK_CANNOT_MERGE_EEPROM_IMAGES;
    }
    // Blocks are paired by position alone, so each pair must have equal sizes. Otherwise the write
    // into the new image would use a buffer sized for a different block.
    for (u16 i = 0; status == VEK_SUCCESS && i < newCount; ++i) {
        if (current[i].block_size != fresh[i].block_size) {
            VekMaskedDebugPrint(0x40000, "Block size mismatch at block %d!\n", i);
            status = VEK_CANNOT_MERGE_EEPROM_IMAGES;
        }
    }
    for (u16 i = 0; status == VEK_SUCCESS && i < currentCount; ++i) {
        current[i].buffer = static_cast<u16 *>(
            _VekAllocateMemory(static_cast<UINT32>(current[i].block_size * sizeof(u16)), __FILE__, __LINE__));
        // A null result is acceptable for a block of size zero, which needs no storage.
        if (current[i].buffer == nullptr && current[i].block_size != 0) status = VEK_NOT_ENOUGH_SPACE;
    }
    if (status == VEK_SUCCESS && prax_read_protected_blocks(hw, current, currentCount, Current, Size) != PRAX_SUCCESS) {
        VekMaskedDebugPrint(0x40000, "Error: Cannot read current EEPROM blocks content!\n");
        status = VEK_FAILED_TO_READ_EEPROM;
    }
    if (status == VEK_SUCCESS) {
        // `fresh` only borrows the buffers filled from the current image, so the old content is
        // written at the new image's block positions. Freeing `fresh` later does not release them.
        for (u16 i = 0; i < newCount; ++i) fresh[i].buffer = current[i].buffer;
        if (prax_write_protected_blocks(hw, fresh, newCount, Image, Size) != PRAX_SUCCESS) {
            VekMaskedDebugPrint(0x40000, "Error: Cannot write current EEPROM blocks content!\n");
            status = VEK_FAILED_TO_READ_EEPROM;
        }
    }
    // Without WriteToNvm the merged result is left in the caller's Image and the device is not
    // written.
    if (status == VEK_SUCCESS && WriteToNvm) status = VekWriteEepromImage(Handle, Image, Size, TRUE, Current);

    _VekFreeMemory(fresh, __FILE__, __LINE__);
    // Only a list allocated here is released; an array passed in stays with the caller. `current`
    // is still null if counting its blocks or allocating it failed.
    if (given == nullptr && current != nullptr) {
        for (u16 i = 0; i < currentCount; ++i) _VekFreeMemory(current[i].buffer, __FILE__, __LINE__);
        _VekFreeMemory(current, __FILE__, __LINE__);
    }
    return status;
}
