// Adapter module 5: the NVM configuration the firmware keeps (feature configurations of an adaptive NVM and
// immediate fields), read and written through the NVM configuration commands, either on the tools queue or,
// driverless, under the operating system's driver inside flash ownership; the feature-configuration list of the
// shadow RAM and of an image held in memory; and the two carry-overs into a new shadow-RAM image that use them
// (the feature configuration, the PF allocation and OEM fields), and the image write that keeps the device's
// protected configuration blocks.
#include <cstring>
#include <new>
#include <vector>

#include "ostra_flashmap.h"
#include "ostra_protected.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekmemory.h"

namespace {

constexpr UINT32 kEepromTopic = 0x40000;
// Both are word offsets in the shadow RAM, and the word found there says where a structure starts.
// The word at 0x49 goes through ListStart and may count sectors; the word at 0x48 is used as a
// plain word offset.
constexpr UINT32 kFeatureListPointer = 0x49, kEmpSettingsPointer = 0x48;
// The low 15 bits carry the pointer value, and all ones there mean that there is no list. Bit 15
// selects the unit: clear for words, set for sectors of kSectorWords.
constexpr UINT16 kNoList = 0x7FFF, kSectorPointer = 0x8000;
constexpr UINT32 kSectorWords = 2048;

ostra_hw *Hw(VEK_ADAPTER_HANDLE Handle) { return _VekOstraShared(Handle); }

// The read command's flags: which kind and whether one element or all of them.
UINT8 ReadFlags(UINT32 Id, BOOLEAN IsField) {
    // Bit 0 asks for all elements and bit 1 selects immediate fields. An Id of 0 stands for all,
    // so the callers cannot ask for a single element numbered 0.
    if (IsField) return Id != 0 ? 2 : 3;
    return Id != 0 ? 0 : 1;
}
// The write command marks immediate fields with 1 where the read command uses 2, so the two flag
// sets must not be exchanged.
UINT8 WriteFlags(BOOLEAN IsField) { return IsField ? 1 : 0; }

// Bit 15 is masked off first, so both 0x7FFF and 0xFFFF mean no list.
bool NoList(UINT16 Pointer) { return (Pointer & kNoList) == kNoList; }
// Turns a pointer word into a word offset: 0x0120 stays 288, while 0x8003 becomes 3 * 2048 = 6144.
// Callers test NoList first, because this function would turn the no-list value into an ordinary
// offset. The largest valid result, 0x7FFE * 2048, fits in 32 bits.
UINT32 ListStart(UINT16 Pointer) {
    return (Pointer & kSectorPointer) != 0 ? static_cast<UINT32>(Pointer & kNoList) * kSectorWords : Pointer;
}
// The major number goes in the high byte: major 0x12 and minor 0x34 give 0x1234. Entry is the
// inverse, so these three functions must keep the same byte order or a list read and written back
// would change.
UINT16 FeatureWord(const VEK_OSTRA_FCID &Id) { return static_cast<UINT16>(Id.FeatureMajor << 8 | Id.FeatureMinor); }
UINT16 ConfigurationWord(const VEK_OSTRA_FCID &Id) {
    return static_cast<UINT16>(Id.ConfigurationMajor << 8 | Id.ConfigurationMinor);
}
VEK_OSTRA_FCID Entry(UINT16 Feature, UINT16 Configuration) {
    return VEK_OSTRA_FCID{static_cast<UINT8>(Feature >> 8), static_cast<UINT8>(Feature & 0xFF),
                          static_cast<UINT8>(Configuration >> 8), static_cast<UINT8>(Configuration & 0xFF)};
}

}  // namespace

// ---- The NVM configuration commands ---------------------------------------------------------------------------

VEK_STATUS _VekOstraReadNvmConfiguration(VEK_ADAPTER_HANDLE Handle, UINT32 Id, UINT8 *Data, UINT16 Size,
                                         UINT16 *Count, BOOLEAN IsField) {
    // If the queue is not acquired, its status goes back unchanged and no release follows. Once it
    // is acquired, the single release below runs whether or not the command succeeds.
    VEK_STATUS status = _VekOstraAquireToolsAq(Handle);
    if (status != VEK_SUCCESS) return status;
    const INT32 sent = ostra_aq_read_nvm_config(Hw(Handle), ReadFlags(Id, IsField), Id, Data, Size, Count, nullptr);
    _VekOstraReleaseToolsAq(Handle);
    // Every failure of the command becomes this one status; the shared code's own error value is
    // not passed on.
    return sent == OSTRA_SUCCESS ? VEK_SUCCESS : VEK_ADMIN_QUEUE_COMMAND_FAILED;
}

// Size and Count go to the command as given, with no check here that they agree, so the caller
// must describe the content of Data correctly.
VEK_STATUS _VekOstraWriteNvmConfiguration(VEK_ADAPTER_HANDLE Handle, UINT8 *Data, UINT16 Size, UINT16 Count,
                                          BOOLEAN IsField) {
    VEK_STATUS status = _VekOstraAquireToolsAq(Handle);
    if (status != VEK_SUCCESS) return status;
    const INT32 sent = ostra_aq_write_nvm_config(Hw(Handle), WriteFlags(IsField), Data, Size, Count, nullptr);
    _VekOstraReleaseToolsAq(Handle);
    return sent == OSTRA_SUCCESS ? VEK_SUCCESS : VEK_ADMIN_QUEUE_COMMAND_FAILED;
}

VEK_STATUS _VekOstraBaseDriverReadNvmConfig(VEK_ADAPTER_HANDLE Handle, UINT32 Id, UINT8 *Data, UINT16 Size,
                                            UINT16 *Count, BOOLEAN IsField) {
    // FALSE asks for read ownership, which is enough here; the write counterpart passes TRUE.
    // Ownership is held for just the one command and released before its result is judged.
    VEK_STATUS status = _VekOstraAcquireFlashOwnership(Handle, FALSE);
    if (status != VEK_SUCCESS) return status;
    const INT32 sent = ostra_aq_read_nvm_config(Hw(Handle), ReadFlags(Id, IsField), Id, Data, Size, Count, nullptr);
    _VekOstraReleaseFlashOwnership(Handle);
    return sent == OSTRA_SUCCESS ? VEK_SUCCESS : VEK_ADMIN_QUEUE_COMMAND_FAILED;
}

VEK_STATUS _VekOstraBaseDriverWriteNvmConfig(VEK_ADAPTER_HANDLE Handle, UINT8 *Data, UINT16 Size, UINT16 Count,
                                             BOOLEAN IsField) {
    // A write needs write ownership, hence TRUE. A refusal returns before any command is sent.
    VEK_STATUS status = _VekOstraAcquireFlashOwnership(Handle, TRUE);
    if (status != VEK_SUCCESS) return status;
    const INT32 sent = ostra_aq_write_nvm_config(Hw(Handle), WriteFlags(IsField), Data, Size, Count, nullptr);
    _VekOstraReleaseFlashOwnership(Handle);
    return sent == OSTRA_SUCCESS ? VEK_SUCCESS : VEK_ADMIN_QUEUE_COMMAND_FAILED;
}

// This and the seven wrappers that follow only fix the kind of data: FALSE for feature
// configurations, TRUE for immediate fields. Locking, flags and status mapping are in the four
// functions above.
VEK_STATUS _VekOstraReadNvmFeatureConfig(VEK_ADAPTER_HANDLE Handle, UINT32 Id, UINT8 *Data, UINT16 Size,
                                         UINT16 *Count) {
    return _VekOstraReadNvmConfiguration(Handle, Id, Data, Size, Count, FALSE);
}
VEK_STATUS _VekOstraReadNvmImmediateFields(VEK_ADAPTER_HANDLE Handle, UINT32 Id, UINT8 *Data, UINT16 Size,
                                           UINT16 *Count) {
    return _VekOstraReadNvmConfiguration(Handle, Id, Data, Size, Count, TRUE);
}
VEK_STATUS _VekOstraWriteNvmFeatureConfig(VEK_ADAPTER_HANDLE Handle, UINT8 *Data, UINT16 Size, UINT16 Count) {
    return _VekOstraWriteNvmConfiguration(Handle, Data, Size, Count, FALSE);
}
VEK_STATUS _VekOstraWriteNvmImmediateFields(VEK_ADAPTER_HANDLE Handle, UINT8 *Data, UINT16 Size, UINT16 Count) {
    return _VekOstraWriteNvmConfiguration(Handle, Data, Size, Count, TRUE);
}
VEK_STATUS _VekOstraBaseDriverReadNvmFeatureConfig(VEK_ADAPTER_HANDLE Handle, UINT32 Id, UINT8 *Data, UINT16 Size,
                                                   UINT16 *Count) {
    return _VekOstraBaseDriverReadNvmConfig(Handle, Id, Data, Size, Count, FALSE);
}
VEK_STATUS _VekOstraBaseDriverReadNvmImmediateFields(VEK_ADAPTER_HANDLE Handle, UINT32 Id, UINT8 *Data, UINT16 Size,
                                                     UINT16 *Count) {
    return _VekOstraBaseDriverReadNvmConfig(Handle, Id, Data, Size, Count, TRUE);
}
VEK_STATUS _VekOstraBaseDriverWriteNvmFeatureConfig(VEK_ADAPTER_HANDLE Handle, UINT8 *Data, UINT16 Size,
                                                    UINT16 Count) {
    return _VekOstraBaseDriverWriteNvmConfig(Handle, Data, Size, Count, FALSE);
}
VEK_STATUS _VekOstraBaseDriverWriteNvmImmediateFields(VEK_ADAPTER_HANDLE Handle, UINT8 *Data, UINT16 Size,
                                                      UINT16 Count) {
    return _VekOstraBaseDriverWriteNvmConfig(Handle, Data, Size, Count, TRUE);
}

// ---- The feature-configuration list ---------------------------------------------------------------------------

VEK_STATUS _VekOstraReadNvmConfig(VEK_ADAPTER_HANDLE Handle, VEK_OSTRA_FCID *Array, UINT32 *Size) {
    // Size is both input and output and counts entries, not words or bytes. With a null Array the
    // call just reports the number of entries; otherwise *Size is the room in Array on entry and
    // the number of entries on success.
    if (Size == nullptr) return 1;
    UINT16 pointer = 0, length = 0;
    VEK_STATUS status = VekReadEeprom16(Handle, kFeatureListPointer, &pointer);
    // This test has to come before ListStart, which would turn 0x7FFF into word offset 32767 and
    // lead to a length read from an unrelated place.
    if (status == VEK_SUCCESS && NoList(pointer)) status = VEK_FEATURE_NOT_ENABLED_IN_HW;
    // The first word of the list is its length in words, not counting itself; the entries start at
    // the next word.
    if (status == VEK_SUCCESS) status = VekReadEeprom16(Handle, ListStart(pointer), &length);
    if (status != VEK_SUCCESS) {
        *Size = 0;
        return status;
    }
    // Each entry takes two words, one for the feature and one for the configuration. An odd length
    // drops the last word: 7 gives 3 entries.
    const UINT32 items = length / 2u;
    if (Array == nullptr) {
        *Size = items;
        return VEK_SUCCESS;
    }
    // Nothing is copied when the room is too small. *Size then tells the caller how many entries
    // to allocate before calling again.
    if (*Size < items) {
        *Size = items;
        return VEK_NOT_ENOUGH_SPACE;
    }
    // An empty list is no read at all: a read of no words is refused.
    if (items == 0) {
        *Size = 0;
        return VEK_SUCCESS;
    }
    std::vector<UINT16> words(2u * items);
    // The + 1 skips the length word. Array is filled only after the whole read has succeeded, so a
    // failed read leaves it untouched.
    if ((status = VekReadEepromBuffer16(Handle, ListStart(pointer) + 1, 2u * items, words.data())) != VEK_SUCCESS)
        return status;
    // Words 0x0102 and 0x0304 become feature 1.2 with configuration 3.4.
    for (UINT32 i = 0; i < items; ++i) Array[i] = Entry(words[2 * i], words[2 * i + 1]);
    *Size = items;
    return VEK_SUCCESS;
}

// Follows the same Size protocol as _VekOstraReadNvmConfig, but on an image in memory, so each
// offset taken from the image is checked against Words, the image length in 16-bit words. The
// handle is not used.
VEK_STATUS _VekOstraReadNvmConfigFromBuffer(VEK_ADAPTER_HANDLE, UINT16 *Image, UINT32 Words, VEK_OSTRA_FCID *Array,
                                            UINT32 *Size) {
    if (Image == nullptr || Size == nullptr) return 1;
    if (Words <= kFeatureListPointer) {
        *Size = 0;
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    const UINT16 pointer = Image[kFeatureListPointer];
    if (NoList(pointer)) {
        *Size = 0;
        return VEK_FEATURE_NOT_ENABLED_IN_HW;
    }
    const UINT32 start = ListStart(pointer);
    // The pointer comes from the image and may lead past its end, above all in sector form, so it
    // is checked before the length word is read.
    if (start >= Words) {
        *Size = 0;
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    const UINT32 items = Image[start] / 2u;
    // A count-only call does not check that the entries lie inside the image. It can therefore
    // succeed on a truncated image for which the full read then fails.
    if (Array == nullptr) {
        *Size = items;
        return VEK_SUCCESS;
    }
    if (*Size < items) {
        *Size = items;
        return VEK_NOT_ENOUGH_SPACE;
    }
    for (UINT32 i = 0; i < items; ++i) {
        const UINT32 at = start + 1 + 2 * i;
        // Both words of an entry must lie in the image. With start 100 and Words 104, entry 0 uses
        // words 101 and 102, and entry 1 would need 103 and 104, so the call fails with *Size = 1,
        // the number of entries already stored.
        if (at + 1 >= Words) {
            *Size = i;
            return VEK_FLASH_IMAGE_IS_BAD;
        }
        Array[i] = Entry(Image[at], Image[at + 1]);
    }
    *Size = items;
    return VEK_SUCCESS;
}

// Rewrites the list in place at the position the image already gives it; the pointer word is not
// changed. An image without a list is refused, not given one.
VEK_STATUS _VekOstraWriteNvmConfigToBuffer(VEK_ADAPTER_HANDLE, UINT16 *Image, UINT32 Words, VEK_OSTRA_FCID *Array,
                                           UINT32 Count) {
    if (Image == nullptr || (Array == nullptr && Count != 0)) return 1;
    if (Words <= kFeatureListPointer) return VEK_FLASH_IMAGE_IS_BAD;
    const UINT16 pointer = Image[kFeatureListPointer];
    if (NoList(pointer)) return VEK_FEATURE_NOT_ENABLED_IN_HW;
    const UINT32 start = ListStart(pointer);
    if (start >= Words) return VEK_FLASH_IMAGE_IS_BAD;
    // The list may keep its size or shrink but not grow, as its old length marks the room it has.
    // A length of 6 admits at most 3 entries.
    if (Count > Image[start] / 2u) return 1;
    // The whole list must fit before its length changes: a list cut short would leave a length that counts words
    // never written.
    if (start + 2 * static_cast<UINT64>(Count) >= Words) return VEK_FLASH_IMAGE_IS_BAD;
    // Count is at most 65535 / 2 = 32767 here, so 2 * Count fits in the 16-bit length word. A
    // Count of 0 stores length 0 and leaves the old entry words behind it as they are.
    Image[start] = static_cast<UINT16>(2 * Count);
    for (UINT32 i = 0; i < Count; ++i) {
        Image[start + 1 + 2 * i] = FeatureWord(Array[i]);
        Image[start + 2 + 2 * i] = ConfigurationWord(Array[i]);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraWriteNvmConfig(VEK_ADAPTER_HANDLE, VEK_OSTRA_FCID *, UINT32) { return VEK_NOT_IMPLEMENTED; }

// ---- Carried into a new shadow-RAM image ----------------------------------------------------------------------

VEK_STATUS _VekOstraPreserveFeatureConfig(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words) {
    // The image decides which features the result has, and the device supplies their
    // configurations. Both lists are read with a counting call followed by a filling call, and the
    // image is changed only by the final write.
    UINT32 deviceCount = 0, imageCount = 0;
    VEK_STATUS status = _VekOstraReadNvmConfig(Handle, nullptr, &deviceCount);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kEepromTopic, "No preservation of Feature Configuration on device.\n");
        return status;
    }
    std::vector<VEK_OSTRA_FCID> device, image;
    try {
        // The extra element keeps data() non-null for an empty list, since a null Array would
        // select the count-only call. The capacity passed on is still deviceCount, without the
        // extra one.
        device.resize(deviceCount + 1);
    } catch (const std::bad_alloc &) {
        return VEK_NOT_ENOUGH_SPACE;
    }
    if ((status = _VekOstraReadNvmConfig(Handle, device.data(), &deviceCount)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kEepromTopic, "Error: Cannot read ANVM Feature Configuration from device.\n");
        return status;
    }
    // A null Image is caught by this call, after the device has been read, and its status is
    // returned.
    if ((status = _VekOstraReadNvmConfigFromBuffer(Handle, Image, Words, nullptr, &imageCount)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kEepromTopic, "No preservation of Feature Configuration in image.\n");
        return status;
    }
    try {
        image.resize(imageCount + 1);
    } catch (const std::bad_alloc &) {
        return VEK_NOT_ENOUGH_SPACE;
    }
    if ((status = _VekOstraReadNvmConfigFromBuffer(Handle, Image, Words, image.data(), &imageCount)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kEepromTopic, "Error: Cannot read ANVM Feature Configuration from image.\n");
        return status;
    }
    // Entries match on the feature alone. If the device has 1.2 with 0.5 and 7.8 with 0.2, and the
    // image has 1.2 with 0.1 and 3.4 with 0.1, then 1.2 takes 0.5, 3.4 keeps 0.1 and 7.8 is not
    // added.
    for (UINT32 d = 0; d < deviceCount; ++d) {
        for (UINT32 i = 0; i < imageCount; ++i) {
            if (image[i].FeatureMajor == device[d].FeatureMajor && image[i].FeatureMinor == device[d].FeatureMinor) {
                image[i].ConfigurationMajor = device[d].ConfigurationMajor;
                image[i].ConfigurationMinor = device[d].ConfigurationMinor;
                // Only the first image entry with this feature is updated. If the device lists a
                // feature twice, the later device entry wins.
                break;
            }
        }
    }
    // The count is the one just read from this image, so the list keeps its number of entries and
    // the writer's limit on growth is met.
    if ((status = _VekOstraWriteNvmConfigToBuffer(Handle, Image, Words, image.data(), imageCount)) != VEK_SUCCESS)
        VekMaskedDebugPrint(kEepromTopic, "Error: Feature Configuration preservation failed.\n");
    return status;
}

// Follows the settings pointer separately in the image and on the device, because the structure
// may lie at different offsets in each. It copies one OEM word, and then the PF allocation block
// if both blocks have the same length.
VEK_STATUS _VekOstraPreserveMfpConfig(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words) {
    if (Hw(Handle)->nvm.blank_nvm_mode != 0) {
        VekMaskedDebugPrint(kEepromTopic, "Error: MFP configuration preservation not supported in Flash Blank mode.\n");
        return VEK_FEATURE_NOT_ENABLED_IN_HW;
    }
    if (Image == nullptr) return 1;
    VekMaskedDebugPrint(kEepromTopic, "Preserving PF Allocation and OEM Technology fields.\n");
    UINT32 deviceWords = 0;
    VEK_STATUS status = _VekOstraGetShadowRamSize(Handle, &deviceWords);
    if (status != VEK_SUCCESS) return status;
    // Bounds each single-word device read by the shadow RAM size, so a bad offset gives a
    // bad-image status instead of a read outside it.
    auto device = [&](UINT32 At, UINT16 &Word) -> VEK_STATUS {
        if (At >= deviceWords) return VEK_FLASH_IMAGE_IS_BAD;
        return VekReadEeprom16(Handle, At, &Word);
    };
    // Every place comes from NVM words: each is checked against the image and the device before it is used.
    if (Words <= kEmpSettingsPointer) return VEK_FLASH_IMAGE_IS_BAD;
    const UINT32 e = Image[kEmpSettingsPointer];
    UINT16 d = 0, oem = 0, deviceStep = 0, deviceLength = 0;
    if ((status = device(kEmpSettingsPointer, d)) != VEK_SUCCESS) return status;
    // Checking word e + 5 also covers e + 4, the OEM word written later. The sum is formed in 32
    // bits and cannot wrap, as e comes from a 16-bit word.
    if (e + 5 >= Words) return VEK_FLASH_IMAGE_IS_BAD;
    if ((status = device(d + 4u, oem)) != VEK_SUCCESS || (status = device(d + 5u, deviceStep)) != VEK_SUCCESS)
        return status;
    // Word 5 of the settings holds a distance counted from that word itself. With e = 512 and a
    // distance of 16, b = 512 + 5 + 16 = 533, where the block's length word lies.
    const UINT32 b = e + 5 + Image[e + 5], c = static_cast<UINT32>(d) + 5 + deviceStep;
    if (b >= Words) return VEK_FLASH_IMAGE_IS_BAD;
    if ((status = device(c, deviceLength)) != VEK_SUCCESS) return status;
    // This is the first change to the image, so the failures above leave it untouched. It comes
    // before the length comparison, so the OEM word is carried over even when the PF allocation is
    // not.
    Image[e + 4] = oem;
    // Different lengths are not treated as a failure: the image keeps its own PF allocation and
    // the caller gets success, with just the debug message to tell the difference.
    if (Image[b] != deviceLength) {
        VekMaskedDebugPrint(kEepromTopic, "Error: Can not preserve PF allocations, size mismatch.\n");
        return VEK_SUCCESS;
    }
    if (deviceLength == 0) return VEK_SUCCESS;
    // The data follows the length word, so the end is b + 1 + length, which may equal Words. With
    // b = 533 and length 16, words 534 to 549 are used and Words must be at least 550.
    if (b + 1 + static_cast<UINT64>(deviceLength) > Words || c + 1 + static_cast<UINT64>(deviceLength) > deviceWords)
        return VEK_FLASH_IMAGE_IS_BAD;
    // The device data goes straight into the image. The length word needs no write, since both
    // lengths were found equal.
    return VekReadEepromBuffer16(Handle, c + 1, deviceLength, Image + b + 1);
}

// ---- The image write that keeps the device's protected blocks ----------------------------------------------------

namespace {

// The blocks and buffers one keep-configuration write allocated, freed on every path; buffers handed to a caller's
// array are the caller's.
struct KeepConfigBlocks {
    // The elements of fresh borrow their buffers from current, so the destructor frees only the
    // array of fresh; freeing its buffers too would free them twice.
    ostra_eeprom_protected_block *fresh = nullptr, *current = nullptr;
    UINT16 currentCount = 0;
    // Stays false when current is the caller's array, and then neither that array nor its buffers
    // are freed here.
    bool currentOwned = false;
    ~KeepConfigBlocks() {
        if (fresh != nullptr) _VekFreeMemory(fresh, __FILE__, __LINE__);
        if (currentOwned && current != nullptr) {
            for (UINT16 i = 0; i < currentCount; ++i)
                if (current[i].buffer != nullptr) _VekFreeMemory(current[i].buffer, __FILE__, __LINE__);
            _VekFreeMemory(current, __FILE__, __LINE__);
        }
    }
};

// A count of 0 still allocates one element, so no request of zero bytes is made.
ostra_eeprom_protected_block *AllocateBlocks(UINT16 Count) {
    return static_cast<ostra_eeprom_protected_block *>(_VekAllocateMemory(
        static_cast<UINT32>(sizeof(ostra_eeprom_protected_block) * (Count == 0 ? 1u : Count)), __FILE__, __LINE__));
}

// Collects the block descriptions of both sides, checks that they pair up by index, reads the
// current contents into buffers and writes these into Image as the last step. Any early return
// leaves the cleanup to the destructor of blocks.
VEK_STATUS KeepConfigMerge(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words, UINT16 *Current, UINT32 Mask,
                           ostra_eeprom_protected_block *Given, UINT16 GivenCount, KeepConfigBlocks &blocks) {
    ostra_hw *hw = Hw(Handle);
    UINT16 newCount = GivenCount;
    if (Given != nullptr) {
        if ((blocks.fresh = AllocateBlocks(newCount)) == nullptr) return VEK_NOT_ENOUGH_SPACE;
        std::memcpy(static_cast<void *>(blocks.fresh), Given, sizeof(ostra_eeprom_protected_block) * newCount);
        // With given blocks one description serves both sides. The caller's array is used
        // directly, so the buffer pointers allocated below replace whatever its buffer fields
        // held, and they remain there for the caller to free.
        blocks.current = Given;
        blocks.currentCount = GivenCount;
    } else {
        // Called with no array to learn the count, then again to fill an array of that size.
        if (ostra_get_protected_blocks(hw, nullptr, &newCount, Mask, Image, Words) != OSTRA_SUCCESS)
            return VEK_NOT_IMPLEMENTED;
        if ((blocks.fresh = AllocateBlocks(newCount)) == nullptr) return VEK_NOT_ENOUGH_SPACE;
        if (ostra_get_protected_blocks(hw, blocks.fresh, &newCount, Mask, Image, Words) != OSTRA_SUCCESS) {
            VekMaskedDebugPrint(kEepromTopic, "Error: Cannot read new EEPROM blocks!\n");
            return VEK_FAILED_TO_READ_EEPROM;
        }
        // The current blocks from the current image, or from the device without one.
        UINT16 count = 0;
        // No current blocks means nothing to keep, which is reported as not implemented instead of
        // going on with an empty merge.
        if (ostra_get_protected_blocks(hw, nullptr, &count, Mask, Current, Current != nullptr ? Words : 0) !=
                OSTRA_SUCCESS ||
            count == 0)
            return VEK_NOT_IMPLEMENTED;
        if ((blocks.current = AllocateBlocks(count)) == nullptr) return VEK_NOT_ENOUGH_SPACE;
        // Set as soon as the allocation succeeds, so that each later return frees the array.
        blocks.currentOwned = true;
        if (ostra_get_protected_blocks(hw, blocks.current, &count, Mask, Current, Current != nullptr ? Words : 0) !=
            OSTRA_SUCCESS) {
            VekMaskedDebugPrint(kEepromTopic, "Error: Cannot read current EEPROM blocks!\n");
            return VEK_FAILED_TO_READ_EEPROM;
        }
        blocks.currentCount = count;
    }
    // Blocks are paired by index alone, so different counts leave no way to tell which belongs to
    // which. In the given case both counts are GivenCount.
    if (blocks.currentCount != newCount) {
        VekMaskedDebugPrint(kEepromTopic, "Cannot merge config data with new EEPROM image!\n");
        return VEK_CANNOT_MERGE_EEPROM_IMAGES;
    }
    for (UINT16 i = 0; i < newCount; ++i) {
        // A buffer is sized for the current block but is later written out as the fresh one. A
        // larger fresh block would read past the buffer's end, and a smaller one would lose data.
        if (blocks.current[i].block_size != blocks.fresh[i].block_size) {
            VekMaskedDebugPrint(kEepromTopic, "Block size mismatch at block %d!\n", i);
            return VEK_CANNOT_MERGE_EEPROM_IMAGES;
        }
    }
    // block_size counts 16-bit words, so a block of 64 gets 128 bytes. A block of size 0 gets one
    // word, again to avoid a request of zero bytes.
    for (UINT16 i = 0; i < blocks.currentCount; ++i) {
        blocks.current[i].buffer = static_cast<UINT16 *>(_VekAllocateMemory(
            static_cast<UINT32>(sizeof(UINT16) * (blocks.current[i].block_size == 0 ? 1u : blocks.current[i].block_size)),
            __FILE__, __LINE__));
        if (blocks.current[i].buffer == nullptr) return VEK_NOT_ENOUGH_SPACE;
    }
    if (ostra_read_protected_blocks(hw, blocks.current, blocks.currentCount, Current,
                                    Current != nullptr ? Words : 0) != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(kEepromTopic, "Error: Cannot read current EEPROM blocks content!\n");
        return VEK_FAILED_TO_READ_EEPROM;
    }
    // The contents are not copied: each fresh block points at the buffer read for its current
    // partner, and the write below puts that data at the place the fresh block describes.
    for (UINT16 i = 0; i < newCount; ++i) blocks.fresh[i].buffer = blocks.current[i].buffer;
    if (ostra_write_protected_blocks(hw, blocks.fresh, newCount, Image, Words) != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(kEepromTopic, "Error: Cannot write current EEPROM blocks content!\n");
        return VEK_FAILED_TO_READ_EEPROM;
    }
    return VEK_SUCCESS;
}

}  // namespace

// Image is changed in place by the merge even when WriteToEeprom is false, so a caller can use
// this just to prepare an image. Blocks, if given, must point to BlockCount elements of
// ostra_eeprom_protected_block; a null Current means the contents come from the device.
VEK_STATUS _VekOstraWriteShadowRamImageKeepConfig(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words,
                                                  BOOLEAN WriteToEeprom, UINT16 *Current, UINT32 Mask, void *Blocks,
                                                  UINT16 BlockCount) {
    if (Image == nullptr) return 1;
    // Write ownership for the merge, or the caller's write ownership, which stays the caller's.
    VekFlashOwnershipScope ownership(Handle, TRUE);
    VEK_STATUS status = ownership.Status();
    if (status != VEK_SUCCESS) return status;
    KeepConfigBlocks blocks;
    status = KeepConfigMerge(Handle, Image, Words, Current, Mask, static_cast<ostra_eeprom_protected_block *>(Blocks),
                             BlockCount, blocks);
    // Ends the scope once the merge is over, before the image write starts, so the write does not
    // run under the ownership taken here.
    ownership.End();
    // A failed merge stops the write, so an image without the device's blocks does not reach the
    // EEPROM by this path.
    if (status == VEK_SUCCESS && WriteToEeprom)
        status = VekWriteSharedEepromImage(Handle, Image, Words, FALSE, TRUE, Current);
    return status;
}
