// The byte-order tool's VPD library (1024-byte images).
#include "vpd.h"

#include <algorithm>

#include "vekcodes.h"
#include "vekflash.h"
#include "vekos.h"
#include "vpdobject.h"

namespace {

using Lib = vpdobject::Library<vpdimage::SecondEdition, VPD_OBJECT, VPD_FIELD>;
static_assert(VPD_BUFFER_SIZE == vpdimage::SecondEdition.BufferBytes);

constexpr UINT32 kWriteAttempts = 10;
constexpr UINT32 kWriteRetryMicroseconds = 500;
constexpr UINT32 kFlashImageGroups = VPD_BUFFER_SIZE / 4u;

}  // namespace

VPD_OBJECT *ClearVPD(VPD_OBJECT *Vpd) { return Lib::Clear(Vpd); }

UINT16 DissectVPD(VPD_OBJECT *Vpd) { return Lib::Dissect(Vpd); }

UINT16 LoadVPD(VEK_ADAPTER_HANDLE Adapter, VPD_OBJECT *Vpd) {
    return LoadVPDPtrOverride(Adapter, VPD_POINTER_WORD_OFFSET, Vpd);
}

UINT16 LoadVPDPtrOverride(VEK_ADAPTER_HANDLE Adapter, UINT16 PointerWordOffset, VPD_OBJECT *Vpd) {
    if (Vpd == nullptr) {
        return VPD_INTERNAL_ERROR;
    }
    const UINT16 Result = Lib::ReadPointer(Adapter, PointerWordOffset, Vpd);
    if (Result != VPD_SUCCESS) {
        return Result;
    }
    // The region may end before the buffer does (at the end of the NVM): every word is tried, and a word
    // that cannot be read keeps what the read left in it (0 after the clear).
    UINT32 FirstUnread = Lib::ImageWords;
    for (UINT32 i = 0; i < Lib::ImageWords; i++) {
        if (VekReadEeprom16(Adapter, Vpd->RegionAddress + i, &Vpd->Image[i]) != 0 && FirstUnread == Lib::ImageWords) {
            FirstUnread = i;
        }
    }
    const UINT16 Parsed = DissectVPD(Vpd);
    if (FirstUnread == Lib::ImageWords) {
        return Parsed;
    }
    // Words after END take no part in the image; the blank test looks at words 0 and 1 only. Any other
    // unread word stands in the image (or in the bytes that failed to decode): the load fails.
    if ((Parsed == VPD_SUCCESS && FirstUnread >= vpdimage::UsedWords(Vpd->UsedLength)) ||
        (Parsed == VPD_BLANK && FirstUnread >= 2)) {
        return Parsed;
    }
    vpddbg("VPD word 0x%04X could not be read\n", Vpd->RegionAddress + FirstUnread);
    return VPD_EEPROM_READ;
}

UINT16 LoadVPDFromBuffer(const UINT16 *Words, UINT16 WordCount, VPD_OBJECT *Vpd) {
    return Lib::LoadFromBuffer(Words, WordCount, Vpd);
}

UINT16 LoadVPDFromFlash(VEK_ADAPTER_HANDLE Adapter, UINT32 FlashOffset, VPD_OBJECT *Vpd) {
    if (Vpd == nullptr) {
        return VPD_INTERNAL_ERROR;
    }
    Lib::Clear(Vpd);
    Vpd->PointerWordOffset = 0;
    Vpd->Adapter = Adapter;
    Vpd->BufferOnly = 1;
    const VEK_STATUS Status = VekAcquireFlashOwnership(Adapter, FALSE);
    if (Status != VEK_SUCCESS && Status != VEK_NOT_IMPLEMENTED) {
        return VPD_EEPROM_READ;
    }
    // Every byte is tried; a byte that cannot be read stays 0, and the first image word holding one is kept.
    UINT32 FirstUnread = Lib::ImageWords;
    for (UINT32 i = 0; i < kFlashImageGroups; i++) {
        UINT8 Byte[4] = {};
        for (UINT32 k = 4; k-- > 0;) {
            if (VekReadFlash8(Adapter, FlashOffset + 4 * i + k, &Byte[k]) != VEK_SUCCESS) {
                Byte[k] = 0;
                // Flash byte 4i + k stands at image byte 4i + 3 - k.
                FirstUnread = std::min(FirstUnread, (4 * i + 3 - k) / 2);
            }
        }
        Vpd->Image[2 * i] = static_cast<UINT16>(Byte[2] << 8 | Byte[3]);
        Vpd->Image[2 * i + 1] = static_cast<UINT16>(Byte[0] << 8 | Byte[1]);
    }
    VekReleaseFlashOwnership(Adapter);
    const UINT16 Parsed = DissectVPD(Vpd);
    if (FirstUnread == Lib::ImageWords) {
        return Parsed;
    }
    // As for the NVM load: words after END take no part in the image and the blank test looks at words 0 and 1
    // only; any other unread byte stands in the image, and the load fails with the read error.
    if ((Parsed == VPD_SUCCESS && FirstUnread >= vpdimage::UsedWords(Vpd->UsedLength)) ||
        (Parsed == VPD_BLANK && FirstUnread >= 2)) {
        return Parsed;
    }
    vpddbg("VPD image word 0x%04X could not be read from the flash\n", FirstUnread);
    return VPD_EEPROM_READ;
}

UINT16 RetrieveField(VPD_OBJECT *Vpd, UINT16 Index, VPD_FIELD *Field) { return Lib::Retrieve(Vpd, Index, Field); }
UINT16 EnumFirstVPDField(VPD_OBJECT *Vpd, VPD_FIELD *Field) { return Lib::EnumFirst(Vpd, Field); }
UINT16 EnumNextVPDField(VPD_OBJECT *Vpd, VPD_FIELD *Field) { return Lib::EnumNext(Vpd, Field); }
UINT16 FindVPDField(VPD_OBJECT *Vpd, VPD_FIELD_TYPE Type, const CHAR *Key, VPD_FIELD *Field) {
    return Lib::Find(Vpd, Type, Key, Field);
}

BOOLEAN IsVPDModified(const VPD_OBJECT *Vpd) { return Lib::IsModified(Vpd); }
BOOLEAN IsVPDByteReversed(const VPD_OBJECT *Vpd) { return Lib::IsByteReversed(Vpd); }
UINT8 GetVPDChecksum(const VPD_OBJECT *Vpd) { return Lib::GetChecksum(Vpd); }
UINT16 GetVPDData(VPD_OBJECT *Vpd, UINT16 **Words, UINT16 *WordCount) { return Lib::GetData(Vpd, Words, WordCount); }

UINT16 ModifyVPDField(VPD_OBJECT *Vpd, const VPD_FIELD *Field) { return Lib::Modify(Vpd, Field); }
UINT16 DeleteVPDField(VPD_OBJECT *Vpd, const VPD_FIELD *Field) { return Lib::Delete(Vpd, Field); }
UINT16 CreateVPDField(VPD_OBJECT *Vpd, const VPD_FIELD *Field) { return Lib::Create(Vpd, Field); }

UINT16 alignVPD(VPD_OBJECT *Vpd) { return Lib::Pad(Vpd); }

UINT16 SaveVPD(VPD_OBJECT *Vpd) { return Lib::Save(Vpd, VekWriteEeprom16Wrapper); }
UINT16 SaveVPD(VPD_OBJECT *Vpd, vpdnvm::SaveOutcome *Outcome) { return Lib::Save(Vpd, VekWriteEeprom16Wrapper, Outcome); }

UINT16 SaveVPDToArray(VPD_OBJECT *Vpd, UINT16 *Words, UINT16 *WordCount) {
    if (Vpd == nullptr || Words == nullptr || WordCount == nullptr) {
        return VPD_INTERNAL_ERROR;
    }
    const UINT16 Result = alignVPD(Vpd);
    if (Result != VPD_SUCCESS) {
        return Result;
    }
    const UINT16 Needed = vpdimage::UsedWords(Vpd->UsedLength);
    if (*WordCount < Needed) {
        return VPD_NOT_ENOUGH_SPACE;
    }
    *WordCount = Needed;
    for (UINT32 i = 0; i < Needed; i++) {
        Words[i] = Vpd->Image[i];
    }
    return VPD_SUCCESS;
}

VEK_STATUS VekWriteEeprom16Wrapper(VEK_ADAPTER_HANDLE Adapter, UINT32 Word, UINT16 Value) {
    VEK_STATUS Status = VEK_SUCCESS;
    for (UINT32 Attempt = 0; Attempt < kWriteAttempts; Attempt++) {
        Status = VekWriteEeprom16(Adapter, Word, Value);
        if (Status == VEK_SUCCESS) {
            return VEK_SUCCESS;
        }
        vpddbg("NVM word 0x%04X write attempt %u failed: 0x%08X\n", Word, Attempt + 1, Status);
        VekDelayMicroseconds(kWriteRetryMicroseconds);
    }
    return Status;
}

UINT16 InitializeVPD(VEK_ADAPTER_HANDLE Adapter, UINT16 PointerWordOffset, UINT16 RegionAddress, UINT16 Capacity,
                     VPD_OBJECT *Vpd) {
    return Lib::Setup(Adapter, PointerWordOffset, RegionAddress, Capacity, Vpd);
}

UINT16 CreateVPD(VEK_ADAPTER_HANDLE Adapter, UINT16 PointerWordOffset, UINT16 RegionAddress, UINT16 Capacity,
                 VPD_OBJECT *Vpd) {
    return Lib::CreateInNvm(Adapter, PointerWordOffset, RegionAddress, Capacity, Vpd);
}

UINT16 CreateBufferVPD(UINT16 Capacity, VPD_OBJECT *Vpd) { return Lib::CreateBuffer(Capacity, Vpd); }

UINT16 DeleteVPD(VPD_OBJECT *Vpd) { return Lib::Erase(Vpd, VekWriteEeprom16Wrapper); }

UINT16 SerializeField(const VPD_FIELD *Field, VPD_OBJECT *Target, UINT16 *Position) {
    return Lib::Serialize(Field, Target, Position);
}
void SerializeString(VPD_OBJECT *Target, UINT16 *Position, UINT16 Length, const UINT8 *Text) {
    Lib::SerializeString(Target, Position, Length, Text);
}
void SerializeData(VPD_OBJECT *Target, UINT16 *Position, UINT16 Length, const UINT8 *Bytes) {
    Lib::SerializeData(Target, Position, Length, Bytes);
}
void PutVPDByte(VPD_OBJECT *Vpd, UINT16 Offset, UINT8 Value) { Lib::PutByte(Vpd, Offset, Value); }
UINT8 GetVPDByte(const VPD_OBJECT *Vpd, UINT16 Offset) { return Lib::GetByte(Vpd, Offset); }
