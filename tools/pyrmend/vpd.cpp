// The repair tool's VPD library (512-byte images).
#include "vpd.h"

#include "vpdobject.h"

namespace {

using Lib = vpdobject::Library<vpdimage::FirstEdition, VPD_OBJECT, VPD_FIELD>;
// The shared image code wraps byte offsets at the edition's BufferBytes, so a different public
// constant would let callers fill or index an image by a size the library does not use.
static_assert(VPD_BUFFER_SIZE == vpdimage::FirstEdition.BufferBytes);

}  // namespace

VPD_OBJECT *ClearVPD(VPD_OBJECT *Vpd) { return Lib::Clear(Vpd); }

UINT16 DissectVPD(VPD_OBJECT *Vpd) { return Lib::Dissect(Vpd); }

UINT16 LoadVPD(VEK_ADAPTER_HANDLE Adapter, VPD_OBJECT *Vpd) {
    return LoadVPDPtrOverride(Adapter, VPD_POINTER_WORD_OFFSET, Vpd);
}

// Reads the whole region, stopping at the first word that cannot be read, and tests it for blankness
// before the parse.
UINT16 LoadVPDPtrOverride(VEK_ADAPTER_HANDLE Adapter, UINT16 PointerWordOffset, VPD_OBJECT *Vpd) {
    // The null test stands here because this function itself reads Vpd->RegionAddress and writes
    // Vpd->Image below; LoadVPD reaches the same test through its call.
    if (Vpd == nullptr) {
        return VPD_INTERNAL_ERROR;
    }
    // The read loop takes its start from Vpd->RegionAddress, so it must follow this call. On a
    // failure here no region word is read and nothing is parsed.
    const UINT16 Result = Lib::ReadPointer(Adapter, PointerWordOffset, Vpd);
    if (Result != VPD_SUCCESS) {
        return Result;
    }
    for (UINT32 i = 0; i < Lib::ImageWords; i++) {
        // A failure at any position ends the load, even after the image's END: if END lies in word
        // 5 and word 100 cannot be read, the result is still VPD_EEPROM_READ. The words read so
        // far stay in Vpd->Image, but no parse has described them.
        if (VekReadEeprom16(Adapter, Vpd->RegionAddress + i, &Vpd->Image[i]) != 0) {
            return VPD_EEPROM_READ;
        }
    }
    // An erased region such as 0xFFFF, 0xFFFF ends here with VPD_BLANK instead of a decoding
    // error. DissectVPD is not called then, so this load adds no fields to the object.
    if (vpdimage::IsBlank(Vpd->Image[0], Vpd->Image[1])) {
        return VPD_BLANK;
    }
    return DissectVPD(Vpd);
}

UINT16 LoadVPDFromBuffer(const UINT16 *Words, UINT16 WordCount, VPD_OBJECT *Vpd) {
    return Lib::LoadFromBuffer(Words, WordCount, Vpd);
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

// The word writer is handed in as a function. This library gives the plain hardware call, so it
// adds no retry of its own around a failed word.
UINT16 SaveVPD(VPD_OBJECT *Vpd) { return Lib::Save(Vpd, VekWriteEeprom16); }
UINT16 SaveVPD(VPD_OBJECT *Vpd, vpdnvm::SaveOutcome *Outcome) { return Lib::Save(Vpd, VekWriteEeprom16, Outcome); }

UINT16 SetupVPD(VEK_ADAPTER_HANDLE Adapter, UINT16 PointerWordOffset, UINT16 RegionAddress, UINT16 Capacity,
                VPD_OBJECT *Vpd) {
    return Lib::Setup(Adapter, PointerWordOffset, RegionAddress, Capacity, Vpd);
}

UINT16 CreateVPD(VEK_ADAPTER_HANDLE Adapter, UINT16 PointerWordOffset, UINT16 RegionAddress, UINT16 Capacity,
                 VPD_OBJECT *Vpd) {
    return Lib::CreateInNvm(Adapter, PointerWordOffset, RegionAddress, Capacity, Vpd);
}

UINT16 CreateBufferVPD(UINT16 Capacity, VPD_OBJECT *Vpd) { return Lib::CreateBuffer(Capacity, Vpd); }

// Takes the same NVM writer as SaveVPD. DeleteVPDField is handed no writer: it edits the image
// held in the object, and SaveVPD has to follow to store the result.
UINT16 DeleteVPD(VPD_OBJECT *Vpd) { return Lib::Erase(Vpd, VekWriteEeprom16); }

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
