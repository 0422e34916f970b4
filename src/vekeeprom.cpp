// EEPROM and NVM word operations: the readers with traces, generic fallbacks and extra checks.
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdebug.h"

// Reads and writes an adapter's EEPROM words, identifiers and alternate RAM by handing the work to
// the function pointers in the adapter's NdiFunctions table. A call that uses the table first asks
// _VekCallRefused, which supplies the status to return when it refuses, and only then fetches its
// slot. The MAC address, part number and erase calls fall back to single-word access through
// VekReadEeprom16 and VekWriteEeprom16 when the slot is empty or answers VEK_NOT_IMPLEMENTED. The
// alternate-RAM calls share AltRamCall, which adds an address check against the RAM size. The
// assertion stops the build if the two names for a read-only refusal ever differ in value.
static_assert(VEK_STATUS_NVM_READ_ONLY == VEK_ACCESS_DENIED);

namespace {

// Topic mask of the EEPROM traces; the alternate-RAM calls use 0x2 for reads and 0x4 for writes
// instead.
constexpr UINT32 kEepromMask = 0x40000;
constexpr UINT32 kMacAddressWord = 0;  // words 0 to 2
constexpr UINT32 kPartNumberWord = 8;  // words 8 and 9

// The text of a code for a trace; a code without a registered text prints as an empty text.
const CHAR *CodeText(VEK_STATUS Code) {
    // The registry answers null for an unknown code, and null must not reach a %s conversion. As
    // an argument of the print, this lookup runs before the mask is tested, so a failed call pays
    // for the registry search even with tracing off.
    const CHAR *text = VekGetStatusCodeDescription(Code);
    return text != nullptr ? text : "";
}

// The slot of an open adapter, read afresh on every call.
template <auto Member>
auto Slot(VEK_ADAPTER_HANDLE Handle) {
    // Dereferences the handle without a check, so call it only after _VekCallRefused has let the
    // call through. The result is a copy of the pointer and may be null; each caller tests it
    // before use.
    return Handle->NdiFunctions.*Member;
}

// The size of the alternate RAM, 0 when it cannot be read.
UINT32 AltRamSize(VEK_ADAPTER_HANDLE Handle) {
    UINT32 size = 0;
    // Set back to 0 because a failed query may have left something in size. AltRamCall then turns
    // down every address.
    if (VekGetAltRamSize(Handle, &size) != VEK_SUCCESS) size = 0;
    return size;
}

// Steps 2 to 5 of the rule for the alternate-RAM calls, after their entry trace and size query.
template <auto Member, typename... A>
VEK_STATUS AltRamCall(VEK_CALL_ID Id, UINT32 Size, VEK_ADAPTER_HANDLE Handle, UINT32 Address, A... Args) {
    // The caller's remaining arguments travel as one pack, in the slot's own order, to both the
    // refusal check and the slot.
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(Id, Handle, &status, Address, Args...)) return status;
    // Valid addresses run from 0 to Size - 1: with Size 0x100, 0xFF passes and 0x100 is refused.
    // The test comes before the slot lookup, so an unreadable size (0) gives VEK_INVALID_PARAMETER
    // even when the slot is empty.
    if (Address >= Size) return VEK_INVALID_PARAMETER;
    const auto slot = Slot<Member>(Handle);
    // The answer for an empty slot comes from this call's row of the defaults table, not from a
    // fixed VEK_NOT_IMPLEMENTED as in the EEPROM calls.
    if (slot == nullptr) return static_cast<VEK_STATUS>(Global_VekCallDefaults[Id].EmptySlot);
    return slot(Handle, Address, Args...);
}

}  // namespace

VEK_STATUS VekReadEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 *Value) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekReadEeprom16, Handle, &status, Word, Value)) return status;
    const auto slot = Slot<&VEK_NDI_FUNCTION_TABLE::VekFuncReadEeprom16>(Handle);
    status = slot != nullptr ? slot(Handle, Word, Value) : VEK_NOT_IMPLEMENTED;
    if (status == VEK_SUCCESS) {
        // *Value is read only after success, as a failed slot may not have set it. The word number
        // is hexadecimal here but decimal in the failure trace: word 16 shows as 0x0010 or as 16.
        VekMaskedDebugPrint(kEepromMask, "Read 0x%04x from word 0x%04x\n", *Value, Word);
    } else {
        VekMaskedDebugPrint(kEepromMask, "Read from word %d failed code %08x %s\n", Word, status, CodeText(status));
    }
    return status;
}

VEK_STATUS VekWriteEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 Value) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekWriteEeprom16, Handle, &status, Word, Value)) return status;
    const auto slot = Slot<&VEK_NDI_FUNCTION_TABLE::VekFuncWriteEeprom16>(Handle);
    // Single point through which the generic MAC address write and the generic erase reach the
    // hardware, so each of their words passes the refusal check and is traced separately.
    status = slot != nullptr ? slot(Handle, Word, Value) : VEK_NOT_IMPLEMENTED;
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(kEepromMask, "Wrote 0x%04x to word %d\n", Value, Word);
    } else {
        VekMaskedDebugPrint(kEepromMask, "Write to word %d failed code %08x %s\n", Word, status, CodeText(status));
    }
    return status;
}

VEK_STATUS VekReadEepromBuffer16(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Words, UINT16 *Buffer) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekReadEepromBuffer16, Handle, &status, Offset, Words, Buffer)) return status;
    const auto slot = Slot<&VEK_NDI_FUNCTION_TABLE::VekFuncReadEepromBuffer16>(Handle);
    // No word-by-word fallback here: an empty slot ends the call with VEK_NOT_IMPLEMENTED, and a
    // caller that wants one must loop over VekReadEeprom16 itself.
    status = slot != nullptr ? slot(Handle, Offset, Words, Buffer) : VEK_NOT_IMPLEMENTED;
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(kEepromMask, "Read %04d words from offset 0x%04x\n", Words, Offset);
    } else {
        VekMaskedDebugPrint(kEepromMask, "Read from offset 0x%04x failed code %08x %s", Offset, status,
                            CodeText(status));
    }
    return status;
}

VEK_STATUS VekWriteEepromBuffer16(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Words, UINT16 *Buffer) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekWriteEepromBuffer16, Handle, &status, Offset, Words, Buffer)) return status;
    const auto slot = Slot<&VEK_NDI_FUNCTION_TABLE::VekFuncWriteEepromBuffer16>(Handle);
    // Like the buffer read, this does not fall back to single-word writes.
    status = slot != nullptr ? slot(Handle, Offset, Words, Buffer) : VEK_NOT_IMPLEMENTED;
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(kEepromMask, "Writen buffer of %04d words from offset 0x%04x\n", Words, Offset);
    } else {
        VekMaskedDebugPrint(kEepromMask, "Write buffer from offset 0x%04x failed code %08x %s", Offset, status,
                            CodeText(status));
    }
    return status;
}

VEK_STATUS VekReadETrackId(VEK_ADAPTER_HANDLE Handle, UINT32 *Id) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekReadETrackId, Handle, &status, Id)) return status;
    const auto slot = Slot<&VEK_NDI_FUNCTION_TABLE::VekFuncReadETrackId>(Handle);
    // The identifier has no generic location in this code, so without a slot there is nothing to
    // fall back on.
    status = slot != nullptr ? slot(Handle, Id) : VEK_NOT_IMPLEMENTED;
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(kEepromMask, "Read ETrackId: 0x%08x\n", *Id);
    } else {
        VekMaskedDebugPrint(kEepromMask, "Read ETrackId failed code %08x %s\n", status, CodeText(status));
    }
    return status;
}

VEK_STATUS VekWriteETrackId(VEK_ADAPTER_HANDLE Handle, UINT32 Id) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekWriteETrackId, Handle, &status, Id)) return status;
    const auto slot = Slot<&VEK_NDI_FUNCTION_TABLE::VekFuncWriteETrackId>(Handle);
    status = slot != nullptr ? slot(Handle, Id) : VEK_NOT_IMPLEMENTED;
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(kEepromMask, "Wrote ETrackId 0x%08X\n", Id);
    } else {
        VekMaskedDebugPrint(kEepromMask, "Write ETrackId failed code %08X %s\n", status, CodeText(status));
    }
    return status;
}

// The LAN address lives in words 0 to 2, low byte first. The generic read stops at the first word that
// cannot be read and returns that word's code, leaving the address unwritten.
VEK_STATUS VekReadMacAddressFromEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekReadMacAddressFromEeprom, Handle, &status, Type, Mac)) return status;
    const auto slot = Slot<&VEK_NDI_FUNCTION_TABLE::VekFuncReadMacAddressFromEeprom>(Handle);
    status = slot != nullptr ? slot(Handle, Type, Mac) : VEK_NOT_IMPLEMENTED;
    // An empty slot and a slot that answers VEK_NOT_IMPLEMENTED are treated alike. Any other
    // status is final, so a real read error is not hidden by a second, generic attempt.
    if (status != VEK_NOT_IMPLEMENTED) return status;
    if (Type == VEK_MAC_ADDRESS_SAN) return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    if (Type != VEK_MAC_ADDRESS_LAN) return status;
    // Collected locally so that a failure at the second or third word leaves the caller's buffer
    // untouched.
    UINT8 address[VEK_MAC_ADDRESS_LENGTH];
    for (UINT32 i = 0; i < VEK_MAC_ADDRESS_LENGTH / 2; ++i) {
        UINT16 word = 0;
        status = VekReadEeprom16(Handle, kMacAddressWord + i, &word);
        if (status != VEK_SUCCESS) return status;
        // A word of 0x1100 gives 0x00 and then 0x11.
        address[2 * i] = static_cast<UINT8>(word & 0xFF);
        address[2 * i + 1] = static_cast<UINT8>(word >> 8);
    }
    for (UINT32 i = 0; i < VEK_MAC_ADDRESS_LENGTH; ++i) Mac[i] = address[i];
    return VEK_SUCCESS;
}

// The generic write stops at the first word that cannot be written and returns its code.
VEK_STATUS VekWriteMacAddressToEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekWriteMacAddressToEeprom, Handle, &status, Type, Mac)) return status;
    const auto slot = Slot<&VEK_NDI_FUNCTION_TABLE::VekFuncWriteMacAddressToEeprom>(Handle);
    status = slot != nullptr ? slot(Handle, Type, Mac) : VEK_NOT_IMPLEMENTED;
    // Unlike the read, a SAN address without a working slot returns plain VEK_NOT_IMPLEMENTED.
    if (status != VEK_NOT_IMPLEMENTED || Type != VEK_MAC_ADDRESS_LAN) return status;
    for (UINT32 i = 0; i < VEK_MAC_ADDRESS_LENGTH / 2; ++i) {
        // The inverse of the read: bytes 0x00 and 0x11 make the word 0x1100. The shift binds
        // tighter than the OR.
        const UINT16 word = static_cast<UINT16>(Mac[2 * i] | Mac[2 * i + 1] << 8);
        status = VekWriteEeprom16(Handle, kMacAddressWord + i, word);
        // Words written before the failure stay written; nothing is rolled back.
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}

// The generic part number: word 8 in the high half, word 9 in the low half. A word that cannot be read
// ends the read with its code and leaves the part number unwritten.
VEK_STATUS VekReadPartNumber(VEK_ADAPTER_HANDLE Handle, UINT32 *PartNumber) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekReadPartNumber, Handle, &status, PartNumber)) return status;
    const auto slot = Slot<&VEK_NDI_FUNCTION_TABLE::VekFuncReadPartNumber>(Handle);
    if (slot != nullptr) {
        status = slot(Handle, PartNumber);
        // Only VEK_NOT_IMPLEMENTED leads on to the generic read; success and real errors both end
        // here.
        if (status != VEK_NOT_IMPLEMENTED) return status;
    }
    UINT16 high = 0;
    UINT16 low = 0;
    status = VekReadEeprom16(Handle, kPartNumberWord, &high);
    if (status != VEK_SUCCESS) return status;
    // With 0x1234 in word 8 and 0x5678 in word 9 the result is 0x12345678. The high word is
    // widened to unsigned 32 bits before the shift, so a set top bit never lands in a signed int.
    status = VekReadEeprom16(Handle, kPartNumberWord + 1, &low);
    if (status != VEK_SUCCESS) return status;
    *PartNumber = static_cast<UINT32>(high) << 16 | low;
    return VEK_SUCCESS;
}

// The generic erase writes 0xFFFF to every word and stops at the first word that cannot be written.
VEK_STATUS VekEraseEepromImage(VEK_ADAPTER_HANDLE Handle) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekEraseEepromImage, Handle, &status)) return status;
    const auto slot = Slot<&VEK_NDI_FUNCTION_TABLE::VekFuncEraseEepromImage>(Handle);
    if (slot != nullptr) {
        status = slot(Handle);
        // An erase that the slot tried and failed is reported as it is, not repeated word by word.
        if (status != VEK_NOT_IMPLEMENTED) return status;
    }
    UINT32 size = 0;
    // A failed size query counts as size 0, which ends the call below with VEK_NOT_IMPLEMENTED
    // before any word is written.
    if (VekGetEepromSize(Handle, &size) != VEK_SUCCESS) size = 0;
    VekMaskedDebugPrint(kEepromMask, "Erasing EEPROM generically\n");
    if (size == 0) return VEK_NOT_IMPLEMENTED;
    // The size counts words, not bytes, so the last word written is size - 1. If a write fails,
    // the words before it remain 0xFFFF.
    for (UINT32 word = 0; word < size; ++word) {
        status = VekWriteEeprom16(Handle, word, 0xFFFF);
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}

VEK_STATUS VekValidateManageabilityCrcs(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Size) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekValidateManageabilityCrcs, Handle, &status, Image, Size)) return status;
    const auto slot = Slot<&VEK_NDI_FUNCTION_TABLE::VekFuncEvaluateManageabilityCrcs>(Handle);
    // Validation and update share one slot; the last argument selects between them, FALSE here and
    // TRUE in VekUpdateManageabilityCrcs.
    return slot != nullptr ? slot(Handle, Image, Size, FALSE) : VEK_NOT_IMPLEMENTED;
}

VEK_STATUS VekUpdateManageabilityCrcs(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Size) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekUpdateManageabilityCrcs, Handle, &status, Image, Size)) return status;
    const auto slot = Slot<&VEK_NDI_FUNCTION_TABLE::VekFuncEvaluateManageabilityCrcs>(Handle);
    return slot != nullptr ? slot(Handle, Image, Size, TRUE) : VEK_NOT_IMPLEMENTED;
}

VEK_STATUS VekUpdateEepromChecksumAndCrc(VEK_ADAPTER_HANDLE Handle) {
    // Passes no image, and drops the result: an adapter without a CRC slot still gets its checksum
    // updated, and the caller learns only how the checksum step went.
    VekUpdateManageabilityCrcs(Handle, nullptr, 0);
    return VekUpdateEepromChecksum(Handle);
}

VEK_EEPROM_INFORMATION *VekGetEepromInfo(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return nullptr;
    // A size of 0 marks the record as not yet filled. Once it is nonzero later calls skip the
    // query; while it stays 0 each call asks again.
    if (Handle->EepromInfo.SizeInWords == 0) {
        UINT32 size = 0;
        VekGetEepromSize(Handle, &size);  // the module fills EepromInfo as it answers
    }
    // Points into the adapter structure itself, so the caller must not free it or use it after the
    // adapter is gone. It is returned even if the size query failed, so check SizeInWords for 0.
    return &Handle->EepromInfo;
}

VEK_STATUS VekReadAltRam32(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT32 *Value) {
    VekMaskedDebugPrint(0x2, "Enter VekReadAltRam32 function, Address: %x\n", Address);
    // The size is queried before _VekCallRefused has judged the handle, so VekGetAltRamSize
    // receives the handle exactly as the caller passed it.
    const UINT32 size = AltRamSize(Handle);
    return AltRamCall<&VEK_NDI_FUNCTION_TABLE::VekFuncReadAltRam32>(VEK_CALL_VekReadAltRam32, size, Handle, Address,
                                                                    Value);
}

VEK_STATUS VekWriteAltRam32(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT32 Value) {
    // Traced on entry, so the line appears for refused writes too and does not show that the value
    // was stored.
    VekMaskedDebugPrint(0x4, "Enter VekWriteAltRam32 function, Address: %x, Value: %x\n", Address, Value);
    const UINT32 size = AltRamSize(Handle);
    return AltRamCall<&VEK_NDI_FUNCTION_TABLE::VekFuncWriteAltRam32>(VEK_CALL_VekWriteAltRam32, size, Handle,
                                                                     Address, Value);
}

VEK_STATUS VekReadAltRam(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT32 BufferSize, UINT32 *Buffer) {
    VekMaskedDebugPrint(0x2, "Enter VekReadAltRam function, Address: %x, BufferSize: %x\n", Address, BufferSize);
    const UINT32 size = AltRamSize(Handle);
    // The RAM size goes in as the limit for Address; BufferSize is the caller's own count and is
    // passed on to the slot.
    return AltRamCall<&VEK_NDI_FUNCTION_TABLE::VekFuncReadAltRam>(VEK_CALL_VekReadAltRam, size, Handle, Address,
                                                                  BufferSize, Buffer);
}

VEK_STATUS VekWriteAltRam(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT32 BufferSize, UINT32 *Buffer) {
    VekMaskedDebugPrint(0x4, "Enter VekWriteAltRam function, Address: %x, BufferSize: %x\n", Address, BufferSize);
    const UINT32 size = AltRamSize(Handle);
    return AltRamCall<&VEK_NDI_FUNCTION_TABLE::VekFuncWriteAltRam>(VEK_CALL_VekWriteAltRam, size, Handle, Address,
                                                                   BufferSize, Buffer);
}
