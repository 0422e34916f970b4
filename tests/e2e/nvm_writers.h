// The writers of the calls' table, one invocation each, as the sweeps over every listed model call them: the
// read-only sweep (every writer refused on a read-only open) and the caller's ownership sweep.
#pragma once

#include <functional>
#include <vector>

#include "vekadapter.h"
#include "vekcodes.h"
#include "vekflash.h"
#include "vekflashimage.h"
#include "vekflsw.h"
#include "vekgeneric.h"
#include "vekmemflash.h"
#include "vekparallelflash.h"
#include "vekphy.h"
#include "vekserialflash.h"

namespace e2e_nvm_writers {

// What a writer is given: the handle, buffers of new content, and a flash offset the card's part holds.
struct Call {
    // Null until the caller fills it in. The writers hand it on without a check of their own, so
    // it has to be set before any of them runs.
    VEK_ADAPTER_HANDLE handle = nullptr;
    // Base that the single flash writes add a small fixed distance to. The furthest are the 32-bit
    // writes at +12 and the 16-bit write at +14, both ending at +15, so sixteen bytes from here
    // must lie within the part. With a multiple of four here, the 16-bit and 32-bit writes all
    // fall on their natural boundaries.
    UINT32 flash_offset = 0;
    // Zeros, 65536 of them. The longest length a writer passes with this buffer is 0x1000, and the
    // OTP writer starts 0x100 bytes in, so both stay well inside. A new row with a longer length
    // must still fit.
    std::vector<UINT8> bytes = std::vector<UINT8>(0x10000, 0x00);
    // As many bytes as the buffer above, held as 0x8000 words; the largest length passed with it
    // is 0x800. The count-and-value form in parentheses matters, since braces would make a vector
    // of just two elements. Writers take the Call by non-const reference, so anything a call
    // changes in either buffer is still there for the next writer given the same Call.
    std::vector<UINT16> words = std::vector<UINT16>(0x8000, 0x0000);
    // The first octet, 0x02, has the locally administered bit set and the group bit clear, so this
    // is a valid unicast address that belongs to no vendor's range.
    UINT8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
};

// The complement of the EEPROM word at `word`, so that a write of it changes the word.
inline UINT16 Other(VEK_ADAPTER_HANDLE handle, UINT32 word) {
    // The read's status is dropped. Starting from 0 gives a defined result even when the read
    // stores nothing: the function then returns 0xFFFF.
    UINT16 value = 0;
    (void)VekReadEeprom16(handle, word, &value);
    // The operand is promoted to int before the complement, so the cast cuts it back to 16 bits:
    // 0x1234 becomes 0xFFFFEDCB and then 0xEDCB. With every bit flipped, the result can't equal
    // the word read. Running the same write twice puts the first value back.
    return static_cast<UINT16>(~value);
}

// How a writer takes part in the writable half: left out (erases and image writes, which the family tests cover and
// which cost the most here), called, or called and required to change the card when it answers 0.
enum class OnWritable { Skipped, Called, Changes };

// One row of the table. Rows are filled by position, so the order of these members is part of how
// the table is written: id, then callable, then the optional part in the writable half.
struct Writer {
    VEK_CALL_ID id;
    std::function<VEK_STATUS(Call &)> call;
    // A row that gives no third value is left out of the writable half, so a new writer has to opt
    // in before it touches a card opened for writing.
    OnWritable writable = OnWritable::Skipped;
};

// Builds the table on the first call and returns that same list afterwards. The lambdas capture
// nothing and take all their state from the Call, so one table serves any number of handles. Being
// inline, the function shares its one static list among all the sources that include this header.
inline const std::vector<Writer> &Writers() {
    // Rows that run in the writable half keep apart: the EEPROM word writes use 0x30, then 0x31
    // and 0x32, and the single-byte flash writes use +6, +7, +9 and +13. Flash data is 0 because
    // programming NOR flash only clears bits, so no erase is needed first. A Changes row must
    // write something the card doesn't already hold: the EEPROM rows get that from Other, while
    // the VekWriteOtp32 row writes fixed ones and so needs a word at 0x40 that isn't all ones yet.
    static const std::vector<Writer> writers = {
        {VEK_CALL_VekUpdateEepromSizeWord,
         [](Call &c) {
             // Only there to receive the call's output; the row reports the status alone.
             BOOLEAN updated = FALSE;
             return VekUpdateEepromSizeWord(c.handle, c.words.data(), 0x40, &updated);
         }},
        {VEK_CALL_VekWriteEeprom16, [](Call &c) { return VekWriteEeprom16(c.handle, 0x30, Other(c.handle, 0x30)); },
         OnWritable::Changes},
        {VEK_CALL_VekWriteEepromBuffer16,
         [](Call &c) {
             // Both words are read and complemented before the write starts. If they hold 0x0000
             // and 0xFFFF, the buffer carries 0xFFFF and 0x0000.
             UINT16 values[2] = {Other(c.handle, 0x31), Other(c.handle, 0x32)};
             // The start 0x31 and the count 2 cover exactly the words read above, 0x31 and 0x32.
             // Change the start, the count and the array together.
             return VekWriteEepromBuffer16(c.handle, 0x31, 2, values);
         },
         OnWritable::Changes},
        {VEK_CALL_VekUpdateEepromChecksum, [](Call &c) { return VekUpdateEepromChecksum(c.handle); }, OnWritable::Called},
        {VEK_CALL_VekUpdateManageabilityCrcs,
         [](Call &c) { return VekUpdateManageabilityCrcs(c.handle, c.words.data(), 0x800); }},
        {VEK_CALL_VekWriteEepromImage,
         [](Call &c) { return VekWriteEepromImage(c.handle, c.words.data(), 0x40, FALSE, nullptr); }},
        {VEK_CALL_VekWriteEepromImageKeepConfig,
         [](Call &c) {
             // The two null pointers with zero counts pass empty lists; the other arguments match
             // the plain image write in the row before.
             return VekWriteEepromImageKeepConfig(c.handle, c.words.data(), 0x40, FALSE, nullptr, 0, nullptr, 0);
         }},
        {VEK_CALL_VekWriteSharedEepromImage,
         [](Call &c) { return VekWriteSharedEepromImage(c.handle, c.words.data(), 0x40, FALSE, FALSE, nullptr); }},
        {VEK_CALL_VekEraseEepromImage, [](Call &c) { return VekEraseEepromImage(c.handle); }},
        {VEK_CALL_VekWriteETrackId, [](Call &c) { return VekWriteETrackId(c.handle, 0x80001234); }, OnWritable::Called},
        {VEK_CALL_VekWriteMacAddressToEeprom,
         [](Call &c) { return VekWriteMacAddressToEeprom(c.handle, VEK_MAC_ADDRESS_LAN, c.mac); }, OnWritable::Called},
        {VEK_CALL_VekWriteMacAddressToEepromByIndex,
         [](Call &c) { return VekWriteMacAddressToEepromByIndex(c.handle, VEK_MAC_ADDRESS_LAN, c.mac, 0); }},
        {VEK_CALL_VekWriteNvmImmediateFields,
         [](Call &c) { return VekWriteNvmImmediateFields(c.handle, c.bytes.data(), 4, 1); }},
        {VEK_CALL_VekWriteNvmFeatureConfig,
         [](Call &c) { return VekWriteNvmFeatureConfig(c.handle, c.bytes.data(), 4, 1); }},
        {VEK_CALL_VekUpdateEepromChecksumAndCrc, [](Call &c) { return VekUpdateEepromChecksumAndCrc(c.handle); }},
        {VEK_CALL_VekFlashWriteEnable, [](Call &c) { return VekFlashWriteEnable(c.handle); }, OnWritable::Called},
        {VEK_CALL_VekWriteFlash32, [](Call &c) { return VekWriteFlash32(c.handle, c.flash_offset, 0); }},
        {VEK_CALL_VekWriteFlash16, [](Call &c) { return VekWriteFlash16(c.handle, c.flash_offset + 4, 0); }},
        {VEK_CALL_VekWriteFlash8, [](Call &c) { return VekWriteFlash8(c.handle, c.flash_offset + 6, 0); }, OnWritable::Called},
        {VEK_CALL_VekEraseFlashImage, [](Call &c) { return VekEraseFlashImage(c.handle); }},
        {VEK_CALL_VekEraseFlashRegion, [](Call &c) { return VekEraseFlashRegion(c.handle, 0, 0x1000); }},
        {VEK_CALL_VekUpdateFlashModule,
         [](Call &c) { return VekUpdateFlashModule(c.handle, VEK_FLASH_MODULE_SHADOW_RAM, 0, c.bytes.data(), 0x80); }},
        {VEK_CALL_VekUpdateFlashModuleChecksum,
         [](Call &c) { return VekUpdateFlashModuleChecksum(c.handle, VEK_FLASH_MODULE_SHADOW_RAM); }},
        {VEK_CALL_VekWriteFlashImage,
         [](Call &c) { return VekWriteFlashImage(c.handle, c.bytes.data(), 0x1000, nullptr); }},
        {VEK_CALL_VekWriteFlashImageEx,
         [](Call &c) { return VekWriteFlashImageEx(c.handle, c.bytes.data(), 0x1000, 0, nullptr); }},
        {VEK_CALL_VekWriteFlashRegion,
         [](Call &c) { return VekWriteFlashRegion(c.handle, c.bytes.data(), 0x1000, 0, nullptr); }},
        {VEK_CALL_VekWriteFlashRegionEx,
         [](Call &c) { return VekWriteFlashRegionEx(c.handle, c.bytes.data(), 0x1000, 0, 0, nullptr); }},
        {VEK_CALL_VekWriteSharedFlashImageEx,
         [](Call &c) { return VekWriteSharedFlashImageEx(c.handle, c.bytes.data(), 0x1000, 0, nullptr); }},
        {VEK_CALL_VekWriteI2CEeprom8, [](Call &c) { return VekWriteI2CEeprom8(c.handle, 0x10, 0x5A); }, OnWritable::Called},
        {VEK_CALL_VekWritePhyFlash8, [](Call &c) { return VekWritePhyFlash8(c.handle, 0x10, 0); }, OnWritable::Called},
        {VEK_CALL_VekWritePhyFlash16, [](Call &c) { return VekWritePhyFlash16(c.handle, 0x12, 0); }},
        {VEK_CALL_VekWritePhyFlash32, [](Call &c) { return VekWritePhyFlash32(c.handle, 0x14, 0); }},
        {VEK_CALL_VekWritePhyFlashImage,
         [](Call &c) { return VekWritePhyFlashImage(c.handle, c.bytes.data(), 0x100, FALSE, nullptr); }},
        {VEK_CALL_VekErasePhyFlash, [](Call &c) { return VekErasePhyFlash(c.handle); }},
        {VEK_CALL_VekUploadPhyFirmwareModule,
         [](Call &c) { return VekUploadPhyFirmwareModule(c.handle, VEK_FW_MODULE_SBUS, c.bytes.data(), 0x100, nullptr); }},
        {VEK_CALL_VekWritePhyEeprom8, [](Call &c) { return VekWritePhyEeprom8(c.handle, 0x10, 0x5A); }, OnWritable::Called},
        {VEK_CALL_VekWritePhyEepromImage,
         [](Call &c) { return VekWritePhyEepromImage(c.handle, c.bytes.data(), 0x100, FALSE, nullptr); }},
        {VEK_CALL_VekErasePhyEeprom, [](Call &c) { return VekErasePhyEeprom(c.handle); }},
        {VEK_CALL_VekWritePhyIdNvm8, [](Call &c) { return VekWritePhyIdNvm8(c.handle, 0x10, 0x5A); }, OnWritable::Called},
        {VEK_CALL_VekWritePhyIdNvmImage,
         [](Call &c) { return VekWritePhyIdNvmImage(c.handle, c.bytes.data(), 0x100, nullptr); }},
        {VEK_CALL_VekWriteOtp,
         [](Call &c) {
             // A local, because the call takes its address. Each run starts again from 8, whatever
             // an earlier run left in it.
             UINT32 size = 8;
             // Takes its data from 0x100 bytes into the buffer, so a caller who wants particular
             // OTP content places it there and not at the start.
             return VekWriteOtp(c.handle, c.bytes.data() + 0x100, &size, nullptr, nullptr);
         }},
        {VEK_CALL_VekWriteOtp32, [](Call &c) { return VekWriteOtp32(c.handle, 0x40, 0xFFFFFFFF); }, OnWritable::Changes},
        {VEK_CALL_VekSetOtpLockBit, [](Call &c) { return VekSetOtpLockBit(c.handle, 0, TRUE); }, OnWritable::Called},
        // The core's calls that reach the flash without a slot.
        {VEK_CALL_VekSerialWriteFlash8, [](Call &c) { return VekSerialWriteFlash8(c.handle, c.flash_offset + 7, 0); }, OnWritable::Called},
        {VEK_CALL_VekSerialWriteFlash16, [](Call &c) { return VekSerialWriteFlash16(c.handle, c.flash_offset + 8, 0); }},
        {VEK_CALL_VekSerialWriteFlash32, [](Call &c) { return VekSerialWriteFlash32(c.handle, c.flash_offset + 8, 0); }},
        {VEK_CALL_VekEraseFlashSectorRange, [](Call &c) { return VekEraseFlashSectorRange(c.handle, 0, 0x1000); }},
        {VEK_CALL_VekEraseSectorsForImage, [](Call &c) { return VekEraseSectorsForImage(c.handle, 0x1000); }},
        {VEK_CALL_VekMemWriteFlash8, [](Call &c) { return VekMemWriteFlash8(c.handle, c.flash_offset + 9, 0); }, OnWritable::Called},
        {VEK_CALL_VekMemWriteFlash16, [](Call &c) { return VekMemWriteFlash16(c.handle, c.flash_offset + 10, 0); }},
        {VEK_CALL_VekMemWriteFlash32, [](Call &c) { return VekMemWriteFlash32(c.handle, c.flash_offset + 12, 0); }},
        {VEK_CALL_VekMemWriteFlash8WithSemaphore,
         [](Call &c) { return VekMemWriteFlash8WithSemaphore(c.handle, c.flash_offset + 9, 0); }},
        {VEK_CALL_VekMemWriteFlash16WithSemaphore,
         [](Call &c) { return VekMemWriteFlash16WithSemaphore(c.handle, c.flash_offset + 10, 0); }},
        {VEK_CALL_VekMemWriteFlash32WithSemaphore,
         [](Call &c) { return VekMemWriteFlash32WithSemaphore(c.handle, c.flash_offset + 12, 0); }},
        {VEK_CALL_VekFlswWriteFlash8, [](Call &c) { return VekFlswWriteFlash8(c.handle, c.flash_offset + 13, 0); }, OnWritable::Called},
        {VEK_CALL_VekFlswWriteFlash16, [](Call &c) { return VekFlswWriteFlash16(c.handle, c.flash_offset + 14, 0); }},
        {VEK_CALL_VekFlswWriteFlash32, [](Call &c) { return VekFlswWriteFlash32(c.handle, c.flash_offset + 12, 0); }},
        {VEK_CALL_VekFlswEraseFlashRegion, [](Call &c) { return VekFlswEraseFlashRegion(c.handle, 0, 0x1000); }},
        {VEK_CALL_VekGenericEraseFlashImage, [](Call &c) { return VekGenericEraseFlashImage(c.handle); }},
        {VEK_CALL_VekGenericWriteFlashImage,
         [](Call &c) { return VekGenericWriteFlashImage(c.handle, c.bytes.data(), 0x1000, nullptr); }},
        {VEK_CALL_VekGenericWriteFlashImageEx,
         [](Call &c) { return VekGenericWriteFlashImageEx(c.handle, c.bytes.data(), 0x1000, 2, nullptr); }},
        {VEK_CALL_VekGenericWriteFlashRegion,
         [](Call &c) { return VekGenericWriteFlashRegion(c.handle, c.bytes.data(), 0x1000, 0, nullptr); }},
        {VEK_CALL_VekGenericWriteFlashRegionEx,
         [](Call &c) { return VekGenericWriteFlashRegionEx(c.handle, c.bytes.data(), 0x1000, 0, 0, nullptr); }},
        {VEK_CALL_VekGenericWriteSharedFlashImage,
         [](Call &c) { return VekGenericWriteSharedFlashImage(c.handle, c.bytes.data(), 0x1000, nullptr); }},
        {VEK_CALL_VekGenericWriteSharedFlashImageEx,
         [](Call &c) { return VekGenericWriteSharedFlashImageEx(c.handle, c.bytes.data(), 0x1000, 0, nullptr); }},
        {VEK_CALL_VekWriteSharedFlashImage,
         [](Call &c) { return VekWriteSharedFlashImage(c.handle, c.bytes.data(), 0x1000, nullptr); }},
        {VEK_CALL_VekUnprotectFlash,
         [](Call &c) {
             // No status is taken from this call, so the next line works one out for the row.
             VekUnprotectFlash(c.handle);
             // Asks the handle whether it is read-only and turns the answer into a status, so that
             // this row can be judged like the others: VEK_ACCESS_DENIED on a read-only open,
             // VEK_SUCCESS otherwise. The value reflects how the handle was opened, not what the
             // call did to the flash.
             return _VekNvmIsReadOnly(c.handle) ? VEK_ACCESS_DENIED : VEK_SUCCESS;
         }},
    };
    // The reference stays valid until the program ends. Rows can be run through it although the
    // list is const, but the Call passed to them must be a modifiable object, not a temporary.
    return writers;
}

}  // namespace e2e_nvm_writers
