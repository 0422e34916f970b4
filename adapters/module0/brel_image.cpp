// Adapter module 0: whole NVM images written onto the adapter (keeping the board's MAC addresses unless told
// otherwise, the size word made to fit the part, only the words that differ, then the manageability CRCs, the
// checksum and a reload), copied into a caller's buffer, or merged with the board's protected blocks first.
//
// An image write never leaves a half-written NVM behind: every word it is about to change is read first, and a
// failed word write, CRC or checksum update puts those words back and updates the checksum again. A failure
// before the first write (the board's addresses, the size word, memory) leaves the NVM untouched.
#include <cstring>

#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekmemory.h"
#include "zuvo_osdep.h"

namespace {

constexpr UINT32 kDebugImage = 0x40000;
constexpr UINT32 kNoWord = 0xFFFFFFFF;
constexpr UINT32 kAfterAddress = 3;  // words 0-2 hold the first LAN address
constexpr UINT32 kSizeWord = 0x12;
constexpr UINT32 kFlashControlWord = 0x0F;
constexpr UINT32 kFlashOpcodeWord = 0x11;
constexpr UINT32 kChipEraseWord = 0x4A;
constexpr UINT16 kErasedWord = 0xFFFF;
constexpr VEK_REGISTER kEecd = 0x0010;
constexpr UINT32 kEecdShadowCommit = 0x100000;  // EECD bit 20 of the emulated EEPROM
// The other ports' address words of the four-port layout, which a buffer keeps when addresses are kept.
constexpr UINT32 kOtherPortSections[] = {0x80, 0xC0, 0x100};

// Memory of the library's allocator, given back on every path unless handed on.
template <typename T>
class Allocation {
  public:
    explicit Allocation(UINT32 Count) {
        if (Count == 0) return;
        data_ = static_cast<T *>(_VekAllocateMemory(Count * static_cast<UINT32>(sizeof(T)), __FILE__, __LINE__));
        if (data_ != nullptr) std::memset(static_cast<void *>(data_), 0, Count * sizeof(T));
    }
    ~Allocation() {
        if (data_ != nullptr) _VekFreeMemory(data_, __FILE__, __LINE__);
    }
    Allocation(const Allocation &) = delete;
    Allocation &operator=(const Allocation &) = delete;
    T *get() const { return data_; }
    T *release() {
        T *data = data_;
        data_ = nullptr;
        return data;
    }
    void reset(T *Data) {
        if (data_ != nullptr) _VekFreeMemory(data_, __FILE__, __LINE__);
        data_ = Data;
    }

  private:
    T *data_ = nullptr;
};

// ---- The word loop and its way back -----------------------------------------------------------------------------

struct ImageWrite {
    VEK_ADAPTER_HANDLE Handle;
    const UINT16 *Image;
    const UINT16 *Current;  // the NVM's present words as the caller knows them, or none
    UINT32 First;
    UINT32 Size;
    UINT32 Skip;  // a word the loop leaves to another road, or kNoWord

    bool Writes(UINT32 Word) const {
        return Word != Skip && (Current == nullptr || Current[Word] != Image[Word]);
    }
};

// Puts back the words the write changed, from `Last` down, the word whose write failed (`Failed`) always, then
// updates the checksum (and the CRCs when they were updated with the image). Every word is tried.
void PutBack(const ImageWrite &W, const UINT16 *Saved, UINT32 Last, UINT32 Failed, bool Crcs) {
    VekMaskedDebugPrint(kDebugImage, "Putting back the NVM words the image write changed\n");
    for (UINT32 word = Last + 1; word-- > W.First;) {
        if (!W.Writes(word) || (word != Failed && Saved[word] == W.Image[word])) continue;
        if (VekWriteEeprom16(W.Handle, word, Saved[word]) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugImage, "Could not put back NVM word 0x%04X\n", word);
        }
    }
    const VEK_STATUS status = Crcs ? VekUpdateEepromChecksumAndCrc(W.Handle) : VekUpdateEepromChecksum(W.Handle);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugImage, "Could not update the NVM checksum after putting the words back\n");
    }
}

// The words that differ from First below Size, then the manageability CRCs and the checksum.
VEK_STATUS WriteWords(const ImageWrite &W) {
    UINT32 changing = 0;
    for (UINT32 word = W.First; word < W.Size; ++word) changing += W.Writes(word) ? 1 : 0;
    Allocation<UINT16> saved(changing != 0 ? W.Size : 0);
    if (changing != 0 && saved.get() == nullptr) return VEK_NOT_ENOUGH_SPACE;
    for (UINT32 word = W.First; word < W.Size; ++word) {
        if (!W.Writes(word)) continue;
        const VEK_STATUS status = VekReadEeprom16(W.Handle, word, &saved.get()[word]);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugImage, "NVM word 0x%04X could not be read: nothing written\n", word);
            return status;
        }
    }
    for (UINT32 word = W.First; word < W.Size; ++word) {
        if (!W.Writes(word)) continue;
        const VEK_STATUS status = VekWriteEeprom16(W.Handle, word, W.Image[word]);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugImage, "Image write failed at NVM word 0x%04X\n", word);
            PutBack(W, saved.get(), word, word, false);
            return status;
        }
    }
    const VEK_STATUS status = VekUpdateEepromChecksumAndCrc(W.Handle);
    if (status != VEK_SUCCESS && changing != 0) {
        VekMaskedDebugPrint(kDebugImage, "Checksum update after the image write failed\n");
        PutBack(W, saved.get(), W.Size - 1, kNoWord, true);
    }
    return status;
}

void ReloadWhenSpi(VEK_ADAPTER_HANDLE Handle) {
    if (Handle->EepromInfo.Type == VEK_EEPROM_SPI) (void)_VekBrelReloadEeprom(Handle);
}

// ---- The first generation's flash words ---------------------------------------------------------------------------

// The NVM kept in the onboard flash of the m113/m114 kind.
bool OnboardNvmFlash(VEK_ADAPTER_HANDLE Handle) { return _VekBrelIsFalnuOnboardNvmFlash(Handle) == TRUE; }

UINT16 TrailingZeros(UINT32 Value) {
    UINT16 count = 0;
    while (count < 32 && (Value & 1) == 0) {
        Value >>= 1;
        ++count;
    }
    return count;
}

// The words of the image that tell the controller how to erase and size the flash part that is fitted.
void FixFlashWords(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Size) {
    VEK_FLASH_INFORMATION flash{};
    // Without a described part (an open without flash access) the image keeps the opcodes and size it brings.
    const bool described = VekGetFlashInfoStructure(Handle, &flash) == VEK_SUCCESS;
    const VEK_FLASH_CHIP_INFORMATION &chip = flash.FlashChipInfo;
    if (described && Size > kFlashOpcodeWord) {
        Image[kFlashOpcodeWord] = static_cast<UINT16>((Image[kFlashOpcodeWord] & 0x00FF) | chip.SmallSectorErase << 8);
    }
    if (Size > kSizeWord) {
        if (chip.SmallSectorSize == 4096) {
            Image[kSizeWord] = static_cast<UINT16>((Image[kSizeWord] & 0x0053) | 0x7E00 | 0x0004);
        }
        if (Handle->VekMacType == 31) Image[kSizeWord] = static_cast<UINT16>(Image[kSizeWord] | 0x0090);
    }
    if (described && Handle->VekMacType == 31 && Size > kFlashControlWord) {
        const UINT16 shift = static_cast<UINT16>(TrailingZeros(flash.ActualFlashSize >> 7) & 0xF);
        Image[kFlashControlWord] = static_cast<UINT16>((Image[kFlashControlWord] & ~0x0F00) | shift << 8);
    }
    if (described && Size > kChipEraseWord) Image[kChipEraseWord] = static_cast<UINT16>(chip.ChipErase << 8);
}

UINT32 Smaller(UINT32 A, UINT32 B) { return A < B ? A : B; }

}  // namespace

// ---- Writers -----------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelWriteEepromImage(VEK_ADAPTER_HANDLE Handle, UINT16 *ImageToWrite, UINT32 ImageToWriteSize,
                                    BOOLEAN WriteMacAddress, UINT16 *CurrentHardwareEepromData) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (ImageToWrite == nullptr) return VEK_EEPROM_IMAGE_IS_BAD;
    VEK_STATUS status = VEK_SUCCESS;
    if (!WriteMacAddress) {
        status = _Vekm10xWriteMacAddressToImage(Handle, ImageToWrite, ImageToWriteSize);
        if (status != VEK_SUCCESS) return status;
    }
    UINT32 nvm_words = 0;
    status = VekGetEepromSize(Handle, &nvm_words);
    if (status != VEK_SUCCESS) return status;
    const UINT32 size = Smaller(ImageToWriteSize, nvm_words);
    const VEK_MAC_TYPE type = Handle->VekMacType;
    UINT32 skip = kNoWord;

    if (type == 30 || type == 31) {
        if (OnboardNvmFlash(Handle)) {
            (void)_VekBrelMapAndIdFlash(Handle);
            FixFlashWords(Handle, ImageToWrite, size);
        } else {
            status = VekUpdateEepromSizeWord(Handle, ImageToWrite, size, nullptr);
            if (status != VEK_SUCCESS) return status;
        }
        if (Handle->EepromInfo.Type == VEK_EEPROM_EMULATED) {
            UINT32 eecd = 0;
            if (VekReadMacRegister32(Handle, kEecd, &eecd) == VEK_SUCCESS) {
                (void)VekWriteMacRegister32(Handle, kEecd, eecd & ~kEecdShadowCommit);
            }
        }
    } else {
        status = VekUpdateEepromSizeWord(Handle, ImageToWrite, size, nullptr);
        if (status != VEK_SUCCESS) return status;
        // A locked size word of the m111 kind is rewritten by the firmware, not by the loop.
        if (type == BREL_MAC_M111 && size > kSizeWord && _VekBrelIsEepromSizeWordReadOnly(Handle)) {
            UINT16 stored = 0;
            status = VekReadEeprom16(Handle, kSizeWord, &stored);
            if (status != VEK_SUCCESS) return status;
            if (stored != ImageToWrite[kSizeWord] && stored != kErasedWord) {
                status = _VekM111WriteWord12h(Handle, ImageToWrite[kSizeWord], nvm_words);
                if (status != VEK_SUCCESS) return status;
                skip = kSizeWord;
            }
        }
    }

    status = WriteWords({Handle, ImageToWrite, CurrentHardwareEepromData, 0, size, skip});
    UINT16 word0 = 0;
    (void)VekReadEeprom16(Handle, 0, &word0);
    ReloadWhenSpi(Handle);
    return status;
}

VEK_STATUS _VekM12xWriteEepromImage(VEK_ADAPTER_HANDLE Handle, UINT16 *ImageToWrite, UINT32 ImageToWriteSize,
                                    BOOLEAN WriteMacAddress, UINT16 *CurrentHardwareEepromData) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (ImageToWrite == nullptr) return VEK_EEPROM_IMAGE_IS_BAD;
    VEK_STATUS status = VEK_SUCCESS;
    UINT32 first = 0;
    if (!WriteMacAddress) {
        status = _Vekm10xWriteMacAddressToImage(Handle, ImageToWrite, ImageToWriteSize);
        if (status != VEK_SUCCESS) return status;
        first = kAfterAddress;
    }
    UINT32 nvm_words = 0;
    status = VekGetEepromSize(Handle, &nvm_words);
    if (status != VEK_SUCCESS) return status;
    const UINT32 size = Smaller(ImageToWriteSize, nvm_words);
    status = VekUpdateEepromSizeWord(Handle, ImageToWrite, size, nullptr);
    if (status != VEK_SUCCESS) return status;
    status = WriteWords({Handle, ImageToWrite, CurrentHardwareEepromData, first, size, kNoWord});
    ReloadWhenSpi(Handle);
    return status;
}

VEK_STATUS _VekBrelWriteEepromImageToBuffer(VEK_ADAPTER_HANDLE Handle, UINT16 *ImageToWrite, UINT32 ImageToWriteSize,
                                            BOOLEAN WriteMacAddress, UINT16 *Buffer, UINT32 BufferWords) {
    if (Handle == nullptr) return VEK_INVALID_PARAMETER;
    if (ImageToWrite == nullptr || Buffer == nullptr) return VEK_EEPROM_IMAGE_IS_BAD;
    VEK_STATUS status = VEK_SUCCESS;
    UINT32 first = 0;
    if (!WriteMacAddress) {
        status = _Vekm10xWriteMacAddressToImage(Handle, ImageToWrite, ImageToWriteSize);
        if (status != VEK_SUCCESS) return status;
        first = kAfterAddress;
    }
    const UINT32 size = Smaller(ImageToWriteSize, BufferWords);
    // The size word is brought in line in the image alone, and only when the image holds it: nothing of this call
    // reaches the adapter's NVM, so a read-only open serves it as well.
    const UINT32 size_word = (Handle->VekMacType == 30 || Handle->VekMacType == 31) ? kFlashControlWord : kSizeWord;
    const auto update_size_word = Handle->NdiFunctions.VekFuncUpdateEepromSizeWord;
    if (size > size_word && update_size_word != nullptr) {
        status = update_size_word(Handle, ImageToWrite, size, nullptr);
        if (status != VEK_SUCCESS) return status;
    }
    const bool keep_others = !WriteMacAddress && Handle->VekMacType >= BREL_MAC_M120;
    for (UINT32 word = first; word < size; ++word) {
        bool kept = false;
        for (UINT32 section : kOtherPortSections) kept = kept || (keep_others && word >= section && word < section + 3);
        if (!kept) Buffer[word] = ImageToWrite[word];
    }
    return VEK_SUCCESS;
}

// ---- Merging the board's blocks into a new image ---------------------------------------------------------------------

namespace {

typedef zuvo_nvm_protected_block Block;

// The rows of the blocks of `Mask` in `Image` (none: the device NVM), counted, allocated and filled.
VEK_STATUS ListBlocks(zuvo_hw *Hw, UINT32 Mask, UINT16 *Image, UINT32 Words, const CHAR *Which,
                      Allocation<Block> *Rows, UINT16 *Count) {
    UINT16 count = 0;
    if (zuvo_get_protected_blocks(Hw, nullptr, &count, Mask, Image, Words) != ZUVO_STATUS_SUCCESS) {
        return VEK_NOT_IMPLEMENTED;
    }
    Allocation<Block> rows(count);
    if (count != 0 && rows.get() == nullptr) return VEK_NOT_ENOUGH_SPACE;
    if (count != 0 && zuvo_get_protected_blocks(Hw, rows.get(), &count, Mask, Image, Words) != ZUVO_STATUS_SUCCESS) {
        VekMaskedDebugPrint(kDebugImage, "Error: Cannot read %s EEPROM blocks!\n", Which);
        return VEK_FAILED_TO_READ_EEPROM;
    }
    Rows->reset(rows.release());
    *Count = count;
    return VEK_SUCCESS;
}

}  // namespace

VEK_STATUS _VekBrelWriteEepromImageKeepConfig(VEK_ADAPTER_HANDLE Handle, UINT16 *ImageToWrite, UINT32 ImageToWriteSize,
                                              BOOLEAN WriteToEeprom, UINT16 *CurrentHardwareEepromData,
                                              UINT32 BlockTypeMask, void *Blocks, UINT16 BlockCount) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (ImageToWrite == nullptr) return VEK_EEPROM_IMAGE_IS_BAD;
    zuvo_hw *hw = _VekBrelHw(Handle);
    UINT16 *current_data = CurrentHardwareEepromData;
    Block *caller = static_cast<Block *>(Blocks);
    VEK_STATUS status = VEK_SUCCESS;

    // 1. The new image's blocks and the board's.
    Allocation<Block> new_rows(0), current_rows(0);
    UINT16 new_count = 0, current_count = 0;
    Block *current = nullptr;
    if (caller != nullptr) {
        Allocation<Block> copy(BlockCount);
        if (BlockCount != 0 && copy.get() == nullptr) return VEK_NOT_ENOUGH_SPACE;
        for (UINT16 k = 0; k < BlockCount; ++k) copy.get()[k] = caller[k];
        // A section-sized row takes its size from each side's own section.
        for (UINT16 k = 0; k < BlockCount; ++k) {
            if (zuvo_get_protected_block_size(hw, &copy.get()[k], ImageToWrite, ImageToWriteSize) !=
                    ZUVO_STATUS_SUCCESS ||
                zuvo_get_protected_block_size(hw, &caller[k], current_data, ImageToWriteSize) != ZUVO_STATUS_SUCCESS) {
                VekMaskedDebugPrint(kDebugImage, "Error: Cannot read current EEPROM blocks!\n");
                return VEK_FAILED_TO_READ_EEPROM;
            }
        }
        new_rows.reset(copy.release());
        new_count = current_count = BlockCount;
        current = caller;
    } else {
        status = ListBlocks(hw, BlockTypeMask, ImageToWrite, ImageToWriteSize, "new", &new_rows, &new_count);
        if (status != VEK_SUCCESS) return status;
        status = ListBlocks(hw, BlockTypeMask, current_data, ImageToWriteSize, "current", &current_rows, &current_count);
        if (status != VEK_SUCCESS) return status;
        current = current_rows.get();
    }
    Block *fresh = new_rows.get();

    // 2. The two lists must pair up.
    if (new_count != current_count) {
        VekMaskedDebugPrint(kDebugImage, "Cannot merge config data with new EEPROM image!\n");
        return VEK_CANNOT_MERGE_EEPROM_IMAGES;
    }
    for (UINT16 k = 0; k < new_count; ++k) {
        if (fresh[k].block_size != current[k].block_size) {
            VekMaskedDebugPrint(kDebugImage, "Block size mismatch at block %d!\n", k);
            return VEK_CANNOT_MERGE_EEPROM_IMAGES;
        }
    }

    // 3. The board's blocks read into buffers of their own (the caller's rows keep theirs until all succeeded).
    Allocation<UINT16 *> buffers(current_count);
    Allocation<UINT16 *> callers_buffers(caller != nullptr ? current_count : 0);
    if (current_count != 0 && (buffers.get() == nullptr || (caller != nullptr && callers_buffers.get() == nullptr))) {
        return VEK_NOT_ENOUGH_SPACE;
    }
    struct BufferRelease {  // every buffer allocated here is given back unless handed to the caller's rows
        UINT16 **Buffers;
        UINT16 Count;
        ~BufferRelease() {
            for (UINT16 k = 0; Buffers != nullptr && k < Count; ++k) {
                if (Buffers[k] != nullptr) _VekFreeMemory(Buffers[k], __FILE__, __LINE__);
            }
        }
    } release{buffers.get(), current_count};
    struct CallerRows {  // the caller's rows get their own buffers back on every failure
        Block *Rows;
        UINT16 **Saved;
        UINT16 Count;
        bool Keep = false;
        ~CallerRows() {
            for (UINT16 k = 0; !Keep && Rows != nullptr && k < Count; ++k) Rows[k].buffer = Saved[k];
        }
    } caller_rows{caller, callers_buffers.get(), caller != nullptr ? current_count : UINT16{0}};
    for (UINT16 k = 0; caller != nullptr && k < current_count; ++k) callers_buffers.get()[k] = caller[k].buffer;
    for (UINT16 k = 0; k < current_count; ++k) {
        const UINT32 words = current[k].block_size != 0 ? current[k].block_size : 1;
        buffers.get()[k] = static_cast<UINT16 *>(_VekAllocateMemory(words * 2, __FILE__, __LINE__));
        if (buffers.get()[k] == nullptr) return VEK_NOT_ENOUGH_SPACE;
        current[k].buffer = buffers.get()[k];
    }
    if (current_count != 0 &&
        zuvo_read_protected_blocks(hw, current, current_count, current_data, ImageToWriteSize) != ZUVO_STATUS_SUCCESS) {
        VekMaskedDebugPrint(kDebugImage, "Error: Cannot read current EEPROM blocks content!\n");
        return VEK_FAILED_TO_READ_EEPROM;
    }

    // 4. Merged into the new image.
    for (UINT16 k = 0; k < new_count; ++k) fresh[k].buffer = current[k].buffer;
    if (new_count != 0 &&
        zuvo_write_protected_blocks(hw, fresh, new_count, ImageToWrite, ImageToWriteSize) != ZUVO_STATUS_SUCCESS) {
        VekMaskedDebugPrint(kDebugImage, "Error: Cannot write current EEPROM blocks content!\n");
        return VEK_FAILED_TO_READ_EEPROM;
    }

    // 5. Written, with the addresses the merged image now holds.
    if (WriteToEeprom) {
        status = VekWriteEepromImage(Handle, ImageToWrite, ImageToWriteSize, TRUE, CurrentHardwareEepromData);
        if (status != VEK_SUCCESS) return status;
    }

    // 6. The caller's rows keep the board's blocks they were read into.
    if (caller != nullptr) {
        caller_rows.Keep = true;
        release.Count = 0;
    }
    return VEK_SUCCESS;
}
