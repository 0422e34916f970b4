// Adapter module 7: the core's EEPROM operations on the NVM's Shadow RAM (size, words, buffer, checksum,
// image, version, ETrack id, part number, pointer words). Every operation holds the NVM around its own work;
// writes wait for the firmware's completion event.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "lumo.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekmemory.h"

namespace {

// Debug mask bit for the messages printed from the operations below. The mask 0x50000 used by
// Entering contains this bit too, so a trace filtered on 0x40000 also overlaps the entry messages.
constexpr UINT32 kTrace = 0x40000;
// Counted in 16-bit words, not bytes. The image writer steps by this amount from word 0, so each
// buffer it sends starts on a sector boundary and stays inside one sector.
constexpr UINT32 kPageWords = LUMO_SR_SECTOR_WORDS;

// The Shadow RAM words that hold pointers.
constexpr UINT16 kPointerWords[] = {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
                                    0x16, 0x17, 0x27, 0x28, 0x2F, 0x30, 0x31, 0x37, 0x38, 0x3A, 0x3B,
                                    0x3C, 0x3D, 0x3E, 0x40, 0x41, 0x42, 0x44, 0x48, 0x4D, 0x4E};
// Catches a word dropped or added by accident while the table is edited. A deliberate change to
// the table has to change this count with it.
static_assert(std::size(kPointerWords) == 32);

void Entering(const char *name) { VekMaskedDebugPrint(0x50000, "Entering %s.\n", name); }

// Shorthand for the range checks. The status is dropped on purpose: size starts at 0, so without
// an initialized Shadow RAM every index is at or past the limit and is refused.
UINT32 Size(VEK_ADAPTER_HANDLE Handle) {
    UINT32 size = 0;
    _VekLumoGetShadowRamSize(Handle, &size);
    return size;
}

}  // namespace

// Besides returning the size in words, this fills in Handle->EepromInfo, so a call has a lasting
// effect on the handle.
VEK_STATUS _VekLumoGetShadowRamSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    Entering("_VekLumoGetShadowRamSize");
    if (Size == nullptr) return VEK_INVALID_PARAMETER;
    if ((Handle->InitFlags & VEK_INIT_FLAG_EEPROM) == 0) {
        VekMaskedDebugPrint(kTrace, "ERROR: Access to the Shadow RAM (aka EEPROM) was not initialized. Use the proper "
                                    "init level.\n");
        *Size = 0;
        // An uninitialized EEPROM is reported as success with a size of 0, so callers must look at
        // the size and not just at the status.
        return VEK_SUCCESS;
    }
    *Size = _VekLumoShared(Handle)->nvm.sr_size;
    Handle->EepromInfo.SizeInWords = *Size;
    Handle->EepromInfo.Type = VEK_EEPROM_EMULATED;
    Handle->EepromInfo.Present = TRUE;
    Handle->EepromInfo.Detected = TRUE;
    return VEK_SUCCESS;
}

// Reads one word under a read hold on the NVM. The range check comes before the take, so a bad
// index costs no firmware traffic, and once the take has succeeded both outcomes pass through the
// give at the end.
VEK_STATUS _VekLumoReadShadowRam16(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT16 *Value) {
    Entering("_VekLumoReadShadowRam16");
    if (Value == nullptr || Index >= Size(Handle)) {
        VekMaskedDebugPrint(kTrace, "ERROR: Offset is beyond Shadow RAM limit.\n");
        return VEK_INVALID_PARAMETER;
    }
    VEK_STATUS status = _VekLumoTakeNvm(Handle, FALSE);
    if (status != VEK_SUCCESS) return status;
    // A read that fails is reported as such, not as the release's success.
    if (__lumo_read_nvm_word(_VekLumoShared(Handle), static_cast<UINT16>(Index), Value) != LUMO_SUCCESS) {
        VekMaskedDebugPrint(kTrace, "ERROR: Failed to read the Shadow RAM word 0x%x\n", Index);
        status = VEK_FAILED_TO_READ_EEPROM;
    }
    _VekLumoGiveNvm(Handle);
    return status;
}

// Reads Count consecutive words in one hold of the NVM. The status of the size query is not looked
// at: size starts at 0, and a size of 0 makes the range check refuse the request. The order of
// that check matters, because First < size must hold before size - First is computed. With size
// 0x8000 and First 0x7FFF, a Count of 2 exceeds the remaining 1 and is refused.
VEK_STATUS _VekLumoReadShadowRamBuffer16(VEK_ADAPTER_HANDLE Handle, UINT32 First, UINT32 Count, UINT16 *Data) {
    Entering("_VekLumoReadShadowRamBuffer16");
    UINT32 size = 0;
    VekGetEepromSize(Handle, &size);
    // first + count - 1 is checked without wrapping.
    if (Data == nullptr || Count == 0 || First >= size || Count > size - First) return VEK_INVALID_PARAMETER;
    VEK_STATUS status = _VekLumoTakeNvm(Handle, FALSE);
    if (status != VEK_SUCCESS) return status;
    // The shared routine takes the count by pointer as 16 bits. A Count of 0x10000 would become 0
    // here, which is why the next condition tests Count itself before the call is made.
    UINT16 words = static_cast<UINT16>(Count);
    if (Count > 0xFFFF || __lumo_read_nvm_buffer(_VekLumoShared(Handle), static_cast<UINT16>(First), &words, Data) !=
                              LUMO_SUCCESS) {
        VekMaskedDebugPrint(kTrace, "ERROR: Failed to read the Shadow RAM words from 0x%x\n", First);
        status = VEK_FAILED_TO_READ_EEPROM;
    }
    _VekLumoGiveNvm(Handle);
    return status;
}

// Writes one word and returns after the firmware has confirmed it. The return value separates a
// read-only word from other failures, and the image writer below depends on that difference to
// skip such words. The checksum is not touched here; callers update it after their last write.
VEK_STATUS _VekLumoWriteShadowRam16(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT16 Value) {
    Entering("_VekLumoWriteShadowRam16");
    if (Index >= Size(Handle)) {
        VekMaskedDebugPrint(kTrace, "ERROR: Incorect word offset \n");
        return VEK_INVALID_PARAMETER;
    }
    VekMaskedDebugPrint(kTrace, "Working in the normal NVM programming mode\n");
    VEK_STATUS status = _VekLumoTakeNvm(Handle, TRUE);
    if (status != VEK_SUCCESS) return status;
    lumo_hw *hw = _VekLumoShared(Handle);
    UINT16 word = Value;
    if (__lumo_write_nvm_word(hw, Index, &word) == LUMO_SUCCESS) {
        // Acceptance of the command is not yet completion. The event is matched by byte offset and
        // byte length, so the word index is doubled: word 0x18 is awaited as offset 0x30, length
        // 2. Module 0 stands for the Shadow RAM.
        status = _VekLumoWaitForNvmUpdateCompletion(Handle, 0, 2 * Index, 2);
    } else if (hw->adminq.sq_last_status == LUMO_AQ_RC_EPERM) {
        VekMaskedDebugPrint(kTrace, "ERROR: Failed to write the Shadow RAM RO word 0x%x\n", Index);
        status = VEK_ATTEMPT_TO_WRITE_RO_WORD_FAILED;
    } else {
        // A refused write is a failure, not a success.
        VekMaskedDebugPrint(kTrace, "ERROR: Failed to write the Shadow RAM word 0x%x\n", Index);
        status = VEK_EEPROM_WRITE_FAILURE;
    }
    _VekLumoGiveNvm(Handle);
    return status;
}

// Computes the checksum from the present contents without writing it. A failure of the calculation
// is reported with the same CRC status that a mismatch gets in the verify function.
VEK_STATUS _VekLumoCalculateShadowRamSwChecksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Checksum) {
    Entering("_VekLumoCalculateShadowRamSwChecksum");
    if (Checksum == nullptr) return VEK_INVALID_PARAMETER;
    VEK_STATUS status = _VekLumoTakeNvm(Handle, FALSE);
    if (status != VEK_SUCCESS) return status;
    if (lumo_calc_nvm_checksum(_VekLumoShared(Handle), Checksum) != LUMO_SUCCESS) status = VEK_MANAGEABILITY_CRC_FAILED;
    _VekLumoGiveNvm(Handle);
    return status;
}

// Compares the stored checksum with the contents. The hold is taken first, then its firmware part
// is released again before the validation runs, so this function ends differently from its
// neighbours.
VEK_STATUS _VekLumoVerifyShadowRamSwChecksum(VEK_ADAPTER_HANDLE Handle) {
    Entering("_VekLumoVerifyShadowRamSwChecksum");
    VEK_STATUS status = _VekLumoTakeNvm(Handle, FALSE);
    if (status != VEK_SUCCESS) return status;
    lumo_hw *hw = _VekLumoShared(Handle);
    // The validation takes the resource itself: give it back first so it can.
    lumo_release_nvm(hw);
    if (lumo_validate_nvm_checksum(hw, nullptr) != LUMO_SUCCESS) status = VEK_MANAGEABILITY_CRC_FAILED;
    // The resource was already released above, so just the marks left by _VekLumoTakeNvm are given
    // back here, in place of the full _VekLumoGiveNvm.
    _VekLumoGiveNvmMarks(Handle);
    return status;
}

// Recalculates and stores the checksum, then waits for the event of that single word: byte offset
// twice the checksum word's index, length 2. Run it after changing words, or the stored checksum
// no longer matches them.
VEK_STATUS _VekLumoUpdateShadowRamSwChecksum(VEK_ADAPTER_HANDLE Handle) {
    Entering("_VekLumoUpdateShadowRamSwChecksum");
    VEK_STATUS status = _VekLumoTakeNvm(Handle, TRUE);
    if (status != VEK_SUCCESS) return status;
    if (lumo_update_nvm_checksum(_VekLumoShared(Handle)) != LUMO_SUCCESS) {
        VekMaskedDebugPrint(kTrace, "ERROR: Failed to update checksum\n");
        status = VEK_EEPROM_WRITE_FAILURE;
    } else {
        status = _VekLumoWaitForNvmUpdateCompletion(Handle, 0, 2 * LUMO_SR_SW_CHECKSUM_WORD, 2);
    }
    _VekLumoGiveNvm(Handle);
    return status;
}

VEK_STATUS _VekLumoWriteShadowRamImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words, BOOLEAN WriteMac,
                                       UINT16 *Current) {
    return VekWriteSharedEepromImage(Handle, Image, Words, WriteMac, FALSE, Current);
}

// Writes the image sector by sector, and falls back to single words where the firmware refuses a
// sector. Words beyond the Shadow RAM's size are ignored, and a null Image writes nothing but
// still updates the checksum. Both BOOLEAN arguments are unused. Current, when given, must hold as
// many words as are written, since it is indexed like Image.
VEK_STATUS _VekLumoWriteSharedShadowRamImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words, BOOLEAN,
                                             BOOLEAN, UINT16 *Current) {
    Entering("_VekLumoWriteSharedShadowRamImage");
    // Allocated before the checks below, so each return from here on has to free it with the
    // matching lumo_free_host_xj.
    auto *page = static_cast<UINT16 *>(lumo_alloc_host_xj(kPageWords * 2));
    if (page == nullptr) return VEK_NOT_ENOUGH_SPACE;
    if ((Handle->InitFlags & VEK_INIT_FLAG_EEPROM) == 0) {
        VekMaskedDebugPrint(kTrace, "%%ERROR: Access to the Shadow RAM (aka EEPROM) was not initialized. Use the "
                                    "proper init level.\n");
        lumo_free_host_xj(page);
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    UINT32 size = 0;
    VEK_STATUS first_failure = VekGetEepromSize(Handle, &size);
    if (first_failure != VEK_SUCCESS) {
        lumo_free_host_xj(page);
        return first_failure;
    }
    lumo_hw *hw = _VekLumoShared(Handle);
    // With Words 0x9000 and a size of 0x8000, 0x8000 words are written. A total of 0 skips the
    // loop altogether.
    const UINT32 total = Image == nullptr ? 0 : std::min(Words, size);
    for (UINT32 start = 0; start < total && first_failure == VEK_SUCCESS; start += kPageWords) {
        const UINT32 count = std::min(kPageWords, total - start);
        std::memcpy(page, Image + start, count * 2);
        // The NVM is taken and given back once per sector, so it is not held across the whole
        // image.
        VEK_STATUS status = _VekLumoTakeNvm(Handle, TRUE);
        if (status != VEK_SUCCESS) {
            first_failure = status;
            break;
        }
        if (__lumo_write_nvm_buffer(hw, 0, start, static_cast<UINT16>(count), page) == LUMO_SUCCESS) {
            status = _VekLumoWaitForNvmUpdateCompletion(Handle, 0, 2 * start, static_cast<UINT16>(2 * count));
            _VekLumoGiveNvm(Handle);
            if (status != VEK_SUCCESS) first_failure = status;
            continue;
        }
        // This must come before the fallback, because _VekLumoWriteShadowRam16 takes and gives the
        // NVM for each word itself.
        _VekLumoGiveNvm(Handle);
        // The page was refused: word by word, skipping read-only words.
        for (UINT32 i = start; i < start + count; ++i) {
            // A word that already has the wanted value needs no write. This comparison applies to
            // the fallback alone; a sector that is accepted whole is written without consulting
            // Current.
            if (Current != nullptr && Current[i] == Image[i]) continue;
            status = _VekLumoWriteShadowRam16(Handle, i, Image[i]);
            if (status == VEK_ATTEMPT_TO_WRITE_RO_WORD_FAILED) continue;
            if (status != VEK_SUCCESS) {
                first_failure = status;
                // Leaves the word loop; the outer loop then ends through its own test of
                // first_failure.
                break;
            }
        }
    }
    lumo_free_host_xj(page);
    // The checksum is brought up to date in any case; the first failure is what the caller hears.
    const VEK_STATUS checksum = VekUpdateEepromChecksum(Handle);
    return first_failure != VEK_SUCCESS ? first_failure : checksum;
}

// Joins two words into one id: high 0x8000 and low 0x1234 give 0x80001234. Both reads are made and
// *Id is stored even when one fails, so the value counts only together with a success status.
VEK_STATUS _VekLumoReadETrackId(VEK_ADAPTER_HANDLE Handle, UINT32 *Id) {
    if (Id == nullptr) return VEK_INVALID_PARAMETER;
    UINT16 low = 0, high = 0;
    const VEK_STATUS first = VekReadEeprom16(Handle, LUMO_SR_ETRACK_LO, &low);
    const VEK_STATUS second = VekReadEeprom16(Handle, LUMO_SR_ETRACK_HI, &high);
    *Id = static_cast<UINT32>(high) << 16 | low;
    // A half that cannot be read is not reported as read.
    return first != VEK_SUCCESS ? first : second;
}

// Stores the low half, then the high half, then the checksum. The first failure ends the sequence,
// so the checksum is updated after both halves have been written.
VEK_STATUS _VekLumoWriteETrackId(VEK_ADAPTER_HANDLE Handle, UINT32 Id) {
    VEK_STATUS status = VekWriteEeprom16(Handle, LUMO_SR_ETRACK_LO, static_cast<UINT16>(Id));
    if (status != VEK_SUCCESS) return status;
    status = VekWriteEeprom16(Handle, LUMO_SR_ETRACK_HI, static_cast<UINT16>(Id >> 16));
    if (status != VEK_SUCCESS) return status;
    return VekUpdateEepromChecksum(Handle);
}

// *Size is the capacity of Buffer on entry and is not changed to the string's length.
VEK_STATUS _VekLumoReadPartNumberString(VEK_ADAPTER_HANDLE Handle, CHAR *Buffer, UINT32 *Size) {
    if (Buffer == nullptr || Size == nullptr) return VEK_INVALID_PARAMETER;
    if (lumo_read_pba_string(_VekLumoShared(Handle), Buffer, *Size) != LUMO_SUCCESS) {
        VekMaskedDebugPrint(kTrace, "ERROR: Failed to read Part Number string.\n");
        return VEK_FAILED_TO_READ_EEPROM;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekLumoGetEepromVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Text) {
    if (Text == nullptr) return VEK_INVALID_PARAMETER;
    UINT16 version = 0, map = 0;
    VEK_STATUS status = VekReadEeprom16(Handle, LUMO_SR_NVM_VERSION, &version);
    if (status != VEK_SUCCESS) return status;
    status = VekReadEeprom16(Handle, LUMO_SR_NVM_MAP_VERSION, &map);
    if (status != VEK_SUCCESS) return status;
    // The text has exactly 12 characters, and 13 counts the terminator, so Text must have room for
    // 13 bytes. Version 0x4012 with map 0x1005 gives "4.12 MAP1.05"; bits 8 to 11 of each word are
    // not shown.
    std::snprintf(Text, 13, "%.1x.%02x MAP%.1x.%02x", version >> 12, version & 0xFF, map >> 12, map & 0xFF);
    return VEK_SUCCESS;
}

// The index is compared at its full 32 bits, so 0x10004 does not pass for word 0x04.
BOOLEAN _VekLumoIsShadowRamWordAPointer(VEK_ADAPTER_HANDLE, UINT32 Index) {
    return std::find(std::begin(kPointerWords), std::end(kPointerWords), Index) != std::end(kPointerWords) ? TRUE
                                                                                                             : FALSE;
}
