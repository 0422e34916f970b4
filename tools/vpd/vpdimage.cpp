// The VPD image functions shared by both editions of the VPD library.
#include "vpdimage.h"

#include <cstdio>
#include <cstring>

// The status code is the index into the table, so the order of the texts must follow the numbers
// of the codes: 1 is the read error, 9 the lack of space, 13 the blank image. A new code needs its
// text at its own position; 14 and above give the fallback text.
const CHAR *GetVPDErrorString(UINT16 Code) {
    static const CHAR *const Texts[] = {
        "No error",
        "EEPROM read",
        "EEPROM write",
        "No VPD found",
        "Internal logic error",
        "Out of memory",
        "VPD decoding error",
        "No error [End]",
        "No error [Data]",
        "Not enough space in VPD",
        "VPD pointer already exists",
        "VPD data region not empty",
        "VPD field already exists",
        "VPD is blank/empty",
    };
    if (Code < sizeof Texts / sizeof Texts[0]) {
        return Texts[Code];
    }
    return "Unknown error code";
}

// Decides which slot an edit or a search means. A string matches on type alone and ignores Key,
// while a keyword needs the same area type and both key characters, so a read-only V1 never
// matches a read-write V1. Area headers, RV and END match nothing, which keeps Find and the edits
// from addressing them directly.
BOOLEAN field_names_match(VPD_FIELD_TYPE Type, const CHAR *Key, const VPD_FIELD_SLOT *Slot) {
    if (Slot == nullptr) {
        return FALSE;
    }
    if (Type == VPD_FIELD_STRING) {
        return Slot->Type == VPD_FIELD_STRING;
    }
    if (Type == VPD_FIELD_RO_KEYWORD || Type == VPD_FIELD_RW_KEYWORD) {
        return Key != nullptr && Slot->Type == Type && Slot->Key1 == static_cast<UINT8>(Key[0]) &&
               Slot->Key2 == static_cast<UINT8>(Key[1]);
    }
    return FALSE;
}

// The body is empty, so the messages and dumps of a failed parse go nowhere; callers learn of the
// failure from the status code.
void vpddbg(const CHAR *, ...) {}

void HexDump(const void *Data, UINT32 Length) {
    const auto *Bytes = static_cast<const UINT8 *>(Data);
    // A null pointer gives no lines, and the last line may be short: 20 bytes make one line of 16
    // and one of 4.
    for (UINT32 Line = 0; Bytes != nullptr && Line < Length; Line += 16) {
        CHAR Text[16 * 3 + 1] = {};
        for (UINT32 i = 0; i < 16 && Line + i < Length; i++) {
            // Each byte takes three characters at 3 * i. For i = 15 the room left is 49 - 45 = 4,
            // just enough for the last three and the NUL.
            std::snprintf(Text + 3 * i, sizeof Text - 3 * i, " %02X", Bytes[Line + i]);
        }
        vpddbg("%04X:%s\n", Line, Text);
    }
}

namespace vpdimage {

namespace {

constexpr UINT32 MaxBufferBytes = SecondEdition.BufferBytes;
constexpr UINT32 MaxBufferWords = MaxBufferBytes / 2;
// Offsets and slot indexes are taken modulo the buffer and the slot table.
constexpr bool IsPowerOfTwo(UINT32 Value) { return Value != 0 && (Value & (Value - 1)) == 0; }
// The wrap is done with a mask of size - 1, which equals a modulo only for powers of two: with 512
// bytes, offset 513 & 511 gives 1.
static_assert(IsPowerOfTwo(FirstEdition.BufferBytes) && IsPowerOfTwo(FirstEdition.SlotCapacity));
static_assert(IsPowerOfTwo(SecondEdition.BufferBytes) && IsPowerOfTwo(SecondEdition.SlotCapacity));
// Rebuild's scratch words and Record's data are sized by the second edition, so the first must not
// be larger.
static_assert(FirstEdition.BufferBytes <= MaxBufferBytes);

// Capacity the parse and the serialiser may use: never more than the buffer.
UINT32 Limit(const ImageView &View) {
    return View.Capacity < View.Ed->BufferBytes ? View.Capacity : View.Ed->BufferBytes;
}

// Clears the next slot but does not count it; the caller raises SlotCount once the entry may stay.
// Clearing removes leftovers of an earlier parse, since area and END entries set no keys. A full
// table gives null.
VPD_FIELD_SLOT *NewSlot(ImageView &View) {
    if (View.SlotCount >= View.Ed->SlotCapacity) {
        return nullptr;
    }
    VPD_FIELD_SLOT *Slot = &View.Slots[View.SlotCount];
    *Slot = VPD_FIELD_SLOT{};
    return Slot;
}

// One keyword inside a VPD-R (InVpdw false) or VPD-W area.
UINT16 DissectKey(ImageView &View, BOOLEAN InVpdw, UINT32 *Offset) {
    const UINT32 Capacity = Limit(View);
    UINT32 At = *Offset;
    // Two key bytes and one length byte must lie inside the capacity, because GetByte would wrap
    // and read from the start of the image. With 512 bytes, a keyword at 510 fails since 513 >
    // 512.
    if (At + 3 > Capacity) {
        return VPD_DECODING_ERROR;
    }
    VPD_FIELD_SLOT *Slot = NewSlot(View);
    if (Slot == nullptr) {
        return VPD_INTERNAL_ERROR;
    }
    Slot->Key1 = GetByte(View, At);
    Slot->Key2 = GetByte(View, At + 1);
    Slot->Length = GetByte(View, At + 2);
    At += 3;
    Slot->Offset = static_cast<UINT16>(At);
    Slot->Type = InVpdw ? VPD_FIELD_RW_KEYWORD : VPD_FIELD_RO_KEYWORD;
    // This tests only against the capacity. A keyword that runs past its own area is caught by
    // DissectItem, which compares the final position with the area's end.
    if (At + Slot->Length > Capacity) {
        return VPD_DECODING_ERROR;
    }
    // The slot is counted before its key is judged, so a rejected keyword stays in the table.
    // After a failed parse the status, not SlotCount, tells whether the fields are usable.
    View.SlotCount++;
    if (Slot->Key1 == 'R' && Slot->Key2 == 'V') {
        if (InVpdw) {
            return VPD_DECODING_ERROR;
        }
        Slot->Type = VPD_FIELD_CHECKSUM;
        // The checksum byte follows the length byte even when the length says 0; it must lie in the image.
        if (At + 1 > Capacity) {
            return VPD_DECODING_ERROR;
        }
        // The stored byte is only recorded here; it is not compared with a sum over the image.
        Slot->Checksum = GetByte(View, At);
        View.Checksum = Slot->Checksum;
        // A length of 0 still consumes the checksum byte, matching SerializeField, which writes
        // one for that length too. Otherwise the next key would be read one byte early.
        At += Slot->Length > 0 ? Slot->Length : 1;
    } else if (IsOrdinaryKey(*View.Ed, Slot->Key1, Slot->Key2)) {
        At += Slot->Length;
    } else {
        // An unknown key fails the whole parse, although its length byte would allow skipping it.
        return VPD_DECODING_ERROR;
    }
    *Offset = At;
    return VPD_SUCCESS;
}

// One item at *Offset: VPD_END at END, 0 to go on, or a failure.
UINT16 DissectItem(ImageView &View, UINT32 *Offset) {
    const UINT32 Capacity = Limit(View);
    UINT32 At = *Offset;
    // Parse calls this only while the offset is below the capacity, so the tag byte itself needs
    // no range test; END is a single byte and needs no further one.
    const UINT8 Tag = GetByte(View, At);
    if (Tag == VPD_TAG_END) {
        VPD_FIELD_SLOT *Slot = NewSlot(View);
        if (Slot == nullptr) {
            return VPD_INTERNAL_ERROR;
        }
        Slot->Type = VPD_FIELD_END;
        // END's offset is that of the tag itself, while the other slots point at their data,
        // behind a three-byte header.
        Slot->Offset = static_cast<UINT16>(At);
        View.SlotCount++;
        *Offset = At + 1;
        // The used length includes END: an END at offset 10 gives 11 used bytes.
        View.UsedLength = static_cast<UINT16>(At + 1);
        return VPD_END;
    }
    if (Tag != VPD_TAG_STRING && Tag != VPD_TAG_VPDR && Tag != VPD_TAG_VPDW) {
        return VPD_DECODING_ERROR;
    }
    if (At + 3 > Capacity) {
        return VPD_DECODING_ERROR;
    }
    // The length is stored low byte first, so 0x2C, 0x01 means 300.
    const UINT32 Length = GetByte(View, At + 1) + 256u * GetByte(View, At + 2);
    At += 3;
    if (At + Length > Capacity) {
        return VPD_DECODING_ERROR;
    }
    VPD_FIELD_SLOT *Slot = NewSlot(View);
    if (Slot == nullptr) {
        return VPD_INTERNAL_ERROR;
    }
    Slot->Type = Tag == VPD_TAG_STRING ? VPD_FIELD_STRING : Tag == VPD_TAG_VPDR ? VPD_FIELD_VPDR : VPD_FIELD_VPDW;
    Slot->Length = static_cast<UINT16>(Length);
    Slot->Offset = static_cast<UINT16>(At);
    // The area is counted before its keywords are read, so the table keeps image order with each
    // header ahead of its content. Rebuild depends on this to correct an area's length before
    // writing what is in it.
    View.SlotCount++;
    if (Tag == VPD_TAG_STRING) {
        *Offset = At + Length;
        return VPD_SUCCESS;
    }
    const UINT32 AreaEnd = At + Length;
    // An area of length 0 skips the loop and is valid.
    while (At < AreaEnd) {
        const UINT16 Result = DissectKey(View, Tag == VPD_TAG_VPDW, &At);
        if (Result != VPD_SUCCESS) {
            return Result;
        }
    }
    // The keywords must fill the area exactly. In an area of 10 bytes starting at 3, a first
    // keyword with 8 data bytes ends at 14 instead of 13 and the image is rejected.
    if (At != AreaEnd) {
        return VPD_DECODING_ERROR;
    }
    *Offset = At;
    return VPD_SUCCESS;
}

// Retrieve answers VPD_DATA for these types. EnumNext skips them for that reason, while Rebuild
// accepts them and writes them again.
BOOLEAN IsStructural(VPD_FIELD_TYPE Type) {
    return Type == VPD_FIELD_VPDR || Type == VPD_FIELD_VPDW || Type == VPD_FIELD_CHECKSUM || Type == VPD_FIELD_END;
}

// A field record of the rebuilds, large enough for either edition's data and its NUL.
struct Record {
    VPD_FIELD_TYPE Type;
    CHAR Key[2];
    UINT16 Length;
    // The spare bytes leave room for the NUL that Retrieve adds and for the up to three bytes by
    // which Pad lengthens a string or keyword.
    UINT8 Data[MaxBufferBytes + 4];
};

enum class Edit { Modify, Delete, Create, Pad };

// A keyword longer than its one length byte can describe.
BOOLEAN TooLong(const FieldIn &Field) {
    // A string is exempt because its header has two length bytes. A keyword of 255 bytes passes
    // and one of 256 does not.
    return (Field.Type == VPD_FIELD_RO_KEYWORD || Field.Type == VPD_FIELD_RW_KEYWORD) && Field.Length > 0xFF;
}

UINT16 Lookup(const ImageView &View, const FieldIn &Field, Record *Found) {
    return Find(View, Field.Type, Field.Key,
                FieldRef{&Found->Type, Found->Key, &Found->Length, Found->Data, View.Ed->BufferBytes});
}

// Writes the fields again, in slot order, into a scratch image on the stack, with the edit applied
// on the way. The object's words are replaced only after every field has been serialised, so a
// failure before that leaves the image as it was. OldLength is the data length of the field being
// replaced or removed, and 0 for the other edits.
UINT16 Rebuild(ImageView &View, Edit Kind, const FieldIn *Field, UINT16 OldLength) {
    const Edition &Ed = *View.Ed;
    const UINT32 Words = Ed.BufferBytes / 2u;
    UINT16 ScratchWords[MaxBufferWords];
    ImageView Scratch{&Ed, ScratchWords, nullptr, 0, 0, FALSE, 0, 0, 0};
    // The starting content decides what follows the new END: Modify and Delete keep whatever bytes
    // stood there, Create and Pad leave zeros.
    if (Kind == Edit::Modify || Kind == Edit::Delete) {
        // A copy of the object, serialised against its own capacity.
        std::memcpy(ScratchWords, View.Words, Words * sizeof(UINT16));
        Scratch.Capacity = static_cast<UINT16>(Limit(View));
        Scratch.UsedLength = View.UsedLength;
        Scratch.Checksum = View.Checksum;
    } else {
        // A cleared object, serialised against the whole buffer.
        std::memset(ScratchWords, 0, Words * sizeof(UINT16));
        Scratch.Capacity = Ed.BufferBytes;
    }

    const UINT16 Grow = Field != nullptr ? static_cast<UINT16>(Field->Length + 3u) : 0;
    // The difference wraps for a shorter value and the later 16-bit addition wraps back: going
    // from 5 bytes to 3 gives 0xFFFE, and an area of 20 becomes 18.
    const UINT16 Diff = Field != nullptr ? static_cast<UINT16>(Field->Length - OldLength) : 0;
    const UINT16 Shrink = static_cast<UINT16>(OldLength + 3u);
    // Names the header whose length must follow the edit. VPD_FIELD_END stands for no area, as for
    // a string; the END record then takes the length change instead, without effect, because
    // SerializeField writes no length for END.
    const VPD_FIELD_TYPE AreaOfField =
        Field == nullptr                            ? VPD_FIELD_END
        : Field->Type == VPD_FIELD_RO_KEYWORD       ? VPD_FIELD_VPDR
        : Field->Type == VPD_FIELD_RW_KEYWORD       ? VPD_FIELD_VPDW
                                                    : VPD_FIELD_END;
    UINT16 Position = 0;
    UINT16 Result = VPD_SUCCESS;
    // A new string is written at position 0, ahead of all existing fields. It belongs to no area,
    // so no header length changes.
    if (Kind == Edit::Create && Field->Type == VPD_FIELD_STRING) {
        Result = SerializeField(*Field, Scratch, &Position);
        if (Result != VPD_SUCCESS) {
            return Result;
        }
    }

    // Bytes added to an area's length have to be supplied by a later record; these two carry the
    // amount from the header to that record.
    UINT16 VpdrGrowth = 0;
    UINT16 VpdwGrowth = 0;
    BOOLEAN Placed = FALSE;    // a created keyword found the slot it is serialised before
    BOOLEAN InArea = FALSE;    // the header of the created keyword's area (VPD-R or VPD-W) has been passed
    Record Rec;
    const FieldRef Ref{&Rec.Type, Rec.Key, &Rec.Length, Rec.Data, Ed.BufferBytes};
    for (UINT16 Index = 0; Index < View.SlotCount; Index++) {
        // The record is cleared on each pass so that bytes behind the retrieved data are 0.
        // Padding lengthens a record into that part, and without the clearing it would write
        // remains of the previous field.
        Rec = Record{};
        Result = Retrieve(View, Index, Ref);
        if (Result != VPD_SUCCESS && Result != VPD_DATA) {
            return Result;
        }
        const VPD_FIELD_SLOT &Slot = View.Slots[Index & (Ed.SlotCapacity - 1u)];
        BOOLEAN Matches = Field != nullptr && field_names_match(Field->Type, Field->Key, &Slot);
        switch (Kind) {
        case Edit::Modify:
            if (Rec.Type == AreaOfField && Diff != 0) {
                Rec.Length = static_cast<UINT16>(Rec.Length + Diff);
            }
            if (Matches) {
                Result = SerializeField(*Field, Scratch, &Position);
                if (Result != VPD_SUCCESS) {
                    return Result;
                }
                // The new field has taken the old one's place, so the old record must not be
                // written as well.
                continue;
            }
            break;
        case Edit::Delete:
            if (Rec.Type == AreaOfField) {
                // The area loses the data and the three header bytes: removing a 12-byte keyword
                // takes 15 from its length.
                Rec.Length = static_cast<UINT16>(Rec.Length - Shrink);
            }
            if (Matches) {
                continue;
            }
            break;
        case Edit::Create:
            if (Rec.Type == AreaOfField) {
                InArea = TRUE;
            }
            // A keyword goes inside its own area: without a VPD-W header a read-write keyword before END would
            // stand outside any area, and no parse would find it again.
            if (InArea && ((Field->Type == VPD_FIELD_RO_KEYWORD && Rec.Type == VPD_FIELD_CHECKSUM) ||
                           (Field->Type == VPD_FIELD_RW_KEYWORD && Rec.Type == VPD_FIELD_END))) {
                // A read-only keyword goes in just before RV, whose sum is computed when RV is
                // serialised and so covers the new bytes. A read-write keyword goes in just before
                // END, behind the others of its area.
                Result = SerializeField(*Field, Scratch, &Position);
                if (Result != VPD_SUCCESS) {
                    return Result;
                }
                Placed = TRUE;
            }
            if (Rec.Type == AreaOfField) {
                Rec.Length = static_cast<UINT16>(Rec.Length + Grow);
            }
            break;
        case Edit::Pad:
            if (Rec.Type == VPD_FIELD_STRING) {
                // With the three-byte header, a length of 4n + 1 makes the item a multiple of four
                // bytes: length 10 grows to 13, and the item takes 16. SerializeString turns the
                // added bytes into spaces.
                while (Rec.Length % 4 != 1) {
                    Rec.Length++;
                }
            } else if (Rec.Type == VPD_FIELD_VPDR) {
                // The growth is handed to RV, which comes later: a VPD-R of 20 becomes 21, and an
                // RV of length 1 becomes 2 with one zero behind the checksum.
                while (Rec.Length % 4 != 1) {
                    Rec.Length++;
                    VpdrGrowth++;
                }
            } else if (Rec.Type == VPD_FIELD_VPDW) {
                while (Ed.OddVpdwPadding ? Rec.Length % 2 != 1 : Rec.Length % 4 != 1) {
                    Rec.Length++;
                    VpdwGrowth++;
                }
            } else if (Rec.Type == VPD_FIELD_CHECKSUM) {
                Rec.Length = static_cast<UINT16>(Rec.Length + VpdrGrowth);
            } else if (Rec.Type == VPD_FIELD_RW_KEYWORD && Index + 2 == View.SlotCount) {
                // END is the last slot, so Index + 2 == SlotCount picks the keyword directly
                // before it. That one takes the VPD-W padding as zero bytes at the end of its
                // data.
                Rec.Length = static_cast<UINT16>(Rec.Length + VpdwGrowth);
            }
            break;
        }
        Result = SerializeField(InOf(Rec), Scratch, &Position);
        if (Result != VPD_SUCCESS) {
            return Result;
        }
    }

    // A keyword with no RV (read-only) or END (read-write) inside its area to stand before would be dropped or
    // misplaced while the edit reported success: the image has no place for it, and stays as it was.
    if (Kind == Edit::Create && AreaOfField != VPD_FIELD_END && !Placed) {
        return VPD_DECODING_ERROR;
    }
    std::memcpy(View.Words, ScratchWords, Words * sizeof(UINT16));
    // From here the words are new while the slots, used length, checksum and byte-order flag still
    // describe the old image. The parse renews them, and its status becomes the result of the
    // edit.
    View.Modified = 1;
    return Parse(View);
}

}  // namespace

BOOLEAN IsTagByte(UINT8 Byte) {
    return Byte == VPD_TAG_STRING || Byte == VPD_TAG_VPDR || Byte == VPD_TAG_VPDW || Byte == VPD_TAG_END;
}

// A normal image has its first tag in the low byte of word 0. 0x8210 counts as reversed, but
// 0x8282, where both bytes are tags, counts as normal order.
BOOLEAN IsByteReversed(UINT16 Word0) {
    return !IsTagByte(static_cast<UINT8>(Word0 & 0xFF)) && IsTagByte(static_cast<UINT8>(Word0 >> 8));
}

// A multiple of 0x1111 has four equal hex digits, so erased flash (0xFFFF) and zeros qualify along
// with patterns such as 0x5555, provided both words are the same.
BOOLEAN IsBlank(UINT16 Word0, UINT16 Word1) {
    return Word0 == Word1 && Word0 % 0x1111 == 0;
}

UINT8 GetByte(const ImageView &View, UINT32 Offset) {
    Offset &= View.Ed->BufferBytes - 1u;
    const UINT16 Word = View.Words[Offset / 2];
    // Odd offsets are the high byte in normal order and the flag swaps the halves: offset 3 is the
    // high byte of word 1, or its low byte when reversed.
    const BOOLEAN High = (Offset % 2 == 1) != (View.ByteReversed != 0);
    return static_cast<UINT8>(High ? Word >> 8 : Word & 0xFF);
}

// Writes in normal order whatever ByteReversed says. Single bytes put into a reversed image would
// mix the two orders, which is why Rebuild serialises into a separate, unreversed scratch image.
void PutByte(ImageView &View, UINT32 Offset, UINT8 Value) {
    Offset &= View.Ed->BufferBytes - 1u;
    UINT16 &Word = View.Words[Offset / 2];
    Word = Offset % 2 == 1 ? static_cast<UINT16>((Word & 0x00FF) | (Value << 8))
                           : static_cast<UINT16>((Word & 0xFF00) | Value);
}

BOOLEAN IsOrdinaryKey(const Edition &Ed, UINT8 Key1, UINT8 Key2) {
    // These first letters accept any second character. RV is absent from the lists because
    // DissectKey handles it before asking here.
    if (Key1 == 'V' || Key1 == 'Y' || Key1 == 'Z') {
        return TRUE;
    }
    static const CHAR Keys[][3] = {"PN", "EC", "SN", "MN", "RW", "CP"};
    for (const auto &Key : Keys) {
        if (Key1 == static_cast<UINT8>(Key[0]) && Key2 == static_cast<UINT8>(Key[1])) {
            return TRUE;
        }
    }
    static const CHAR ExtraKeys[][3] = {"FG", "LC", "PG"};
    for (const auto &Key : ExtraKeys) {
        if (Ed.ExtraKeys && Key1 == static_cast<UINT8>(Key[0]) && Key2 == static_cast<UINT8>(Key[1])) {
            return TRUE;
        }
    }
    return FALSE;
}

// Gives the byte that brings the sum of bytes 0 to End - 1 to 0 modulo 256. End must therefore be
// the offset of the checksum byte itself, which is not included.
UINT8 Checksum(const ImageView &View, UINT32 End) {
    UINT8 Sum = 0;
    for (UINT32 Offset = 0; Offset < End; Offset++) {
        Sum = static_cast<UINT8>(Sum + GetByte(View, Offset));
    }
    return static_cast<UINT8>(-Sum);
}

UINT16 Parse(ImageView &View) {
    // The flag must be set before the first GetByte, since it decides which half of each word is
    // read.
    View.ByteReversed = IsByteReversed(View.Words[0]);
    // Resetting the count ahead of the blank test leaves a blank image with no fields from an
    // earlier parse.
    View.SlotCount = 0;
    if (View.Ed->BlankTestInParse && IsBlank(View.Words[0], View.Words[1])) {
        return VPD_BLANK;
    }
    const UINT32 Capacity = Limit(View);
    UINT32 Offset = 0;
    UINT16 Result = VPD_SUCCESS;
    while (Offset < Capacity && Result == VPD_SUCCESS) {
        Result = DissectItem(View, &Offset);
    }
    if (Result == VPD_END) {
        return VPD_SUCCESS;
    }
    // The capacity ran out without an END. Without this change the loop's last success would be
    // reported for an unterminated image.
    if (Result == VPD_SUCCESS) {
        Result = VPD_DECODING_ERROR;
    }
    vpddbg("VPD parse failed at offset %u: %s\n", Offset, GetVPDErrorString(Result));
    HexDump(View.Words, View.Ed->BufferBytes);
    return Result;
}

UINT16 Retrieve(const ImageView &View, UINT16 Index, const FieldRef &Out) {
    if (Index >= View.SlotCount) {
        return VPD_END;
    }
    const VPD_FIELD_SLOT &Slot = View.Slots[Index & (View.Ed->SlotCapacity - 1u)];
    // Equality is refused too, because the NUL needs one byte more than the data. The outputs are
    // untouched on this path.
    if (Slot.Length >= Out.DataSize) {
        return VPD_INTERNAL_ERROR;
    }
    *Out.Type = Slot.Type;
    Out.Key[0] = static_cast<CHAR>(Slot.Key1);
    Out.Key[1] = static_cast<CHAR>(Slot.Key2);
    *Out.Length = Slot.Length;
    // For an area header this copies the raw bytes of the whole area; SerializeField ignores them
    // and the keywords follow as slots of their own.
    for (UINT32 i = 0; i < Slot.Length; i++) {
        Out.Data[i] = GetByte(View, Slot.Offset + i);
    }
    Out.Data[Slot.Length] = 0;
    return IsStructural(Slot.Type) ? VPD_DATA : VPD_SUCCESS;
}

UINT16 EnumNext(const ImageView &View, UINT16 *Cursor, const FieldRef &Out) {
    UINT16 Result;
    do {
        Result = Retrieve(View, *Cursor, Out);
        // The cursor stops at the end, so further calls keep returning VPD_END. It does move past
        // a field that failed to retrieve.
        if (Result != VPD_END) {
            (*Cursor)++;
        }
    } while (Result == VPD_DATA);
    return Result;
}

// The first match in image order wins, and VPD_END means there is none.
UINT16 Find(const ImageView &View, VPD_FIELD_TYPE Type, const CHAR *Key, const FieldRef &Out) {
    for (UINT16 Index = 0; Index < View.SlotCount; Index++) {
        if (field_names_match(Type, Key, &View.Slots[Index & (View.Ed->SlotCapacity - 1u)])) {
            return Retrieve(View, Index, Out);
        }
    }
    return VPD_END;
}

void SerializeString(ImageView &Target, UINT16 *Position, UINT16 Length, const UINT8 *Text) {
    BOOLEAN Ended = FALSE;
    for (UINT32 i = 0; i < Length; i++) {
        // Once a NUL is met, Text is not read again and the rest becomes spaces: "AB" with Length
        // 5 is stored as AB and three spaces.
        Ended = Ended || Text[i] == 0;
        PutByte(Target, *Position + i, Ended ? ' ' : Text[i]);
    }
    *Position = static_cast<UINT16>(*Position + Length);
}

// Zero bytes are copied as they are, unlike in SerializeString. Neither function tests for room,
// and offsets past the buffer wrap to its start, so the caller must check first, as SerializeField
// does.
void SerializeData(ImageView &Target, UINT16 *Position, UINT16 Length, const UINT8 *Bytes) {
    for (UINT32 i = 0; i < Length; i++) {
        PutByte(Target, *Position + i, Bytes[i]);
    }
    *Position = static_cast<UINT16>(*Position + Length);
}

// All tests come before the first byte is written, so a failure leaves both Target and *Position
// unchanged.
UINT16 SerializeField(const FieldIn &Field, ImageView &Target, UINT16 *Position) {
    UINT32 Size;
    switch (Field.Type) {
    case VPD_FIELD_STRING:
    case VPD_FIELD_VPDR:
    case VPD_FIELD_VPDW:
    case VPD_FIELD_RO_KEYWORD:
    case VPD_FIELD_RW_KEYWORD:
        Size = Field.Length + 3u;
        break;
    case VPD_FIELD_CHECKSUM:
        // The checksum byte is written even for a length of 0.
        Size = (Field.Length > 0 ? Field.Length : 1u) + 3u;
        break;
    case VPD_FIELD_END:
        Size = 1;
        break;
    default:
        return VPD_INTERNAL_ERROR;
    }
    const BOOLEAN Keyword =
        Field.Type == VPD_FIELD_RO_KEYWORD || Field.Type == VPD_FIELD_RW_KEYWORD || Field.Type == VPD_FIELD_CHECKSUM;
    // A keyword has one length byte; a longer one could not describe its own data.
    if (Keyword && Field.Length > 0xFF) {
        return VPD_INTERNAL_ERROR;
    }
    const BOOLEAN HasData =
        Field.Type == VPD_FIELD_STRING || Field.Type == VPD_FIELD_RO_KEYWORD || Field.Type == VPD_FIELD_RW_KEYWORD;
    // Filling the capacity exactly is allowed: a keyword with 4 data bytes at 505 takes 7 and ends
    // at 512.
    if (*Position + Size > Limit(Target)) {
        return VPD_NOT_ENOUGH_SPACE;
    }
    if (HasData && (Field.Data == nullptr || Field.Length > Field.DataSize)) {
        return VPD_INTERNAL_ERROR;
    }
    UINT32 At = *Position;
    switch (Field.Type) {
    case VPD_FIELD_STRING:
    case VPD_FIELD_VPDR:
    case VPD_FIELD_VPDW:
        // For an area only the header is written; its length must already count the keywords that
        // are serialised after it.
        PutByte(Target, At, Field.Type == VPD_FIELD_STRING ? VPD_TAG_STRING
                            : Field.Type == VPD_FIELD_VPDR ? VPD_TAG_VPDR
                                                           : VPD_TAG_VPDW);
        PutByte(Target, At + 1, static_cast<UINT8>(Field.Length & 0xFF));
        PutByte(Target, At + 2, static_cast<UINT8>(Field.Length >> 8));
        *Position = static_cast<UINT16>(At + 3);
        if (Field.Type == VPD_FIELD_STRING) {
            SerializeString(Target, Position, Field.Length, Field.Data);
        }
        break;
    case VPD_FIELD_RO_KEYWORD:
    case VPD_FIELD_RW_KEYWORD:
        PutByte(Target, At, static_cast<UINT8>(Field.Key[0]));
        PutByte(Target, At + 1, static_cast<UINT8>(Field.Key[1]));
        PutByte(Target, At + 2, static_cast<UINT8>(Field.Length & 0xFF));
        *Position = static_cast<UINT16>(At + 3);
        SerializeData(Target, Position, Field.Length, Field.Data);
        break;
    case VPD_FIELD_CHECKSUM: {
        PutByte(Target, At, 'R');
        PutByte(Target, At + 1, 'V');
        PutByte(Target, At + 2, static_cast<UINT8>(Field.Length));
        // The sum runs over everything up to and including RV's length byte, so those three bytes
        // are written first and all earlier fields must be final. With RV at 6, bytes 0 to 8 are
        // summed and the result goes to 9.
        const UINT8 Sum = Checksum(Target, At + 3);
        PutByte(Target, At + 3, Sum);
        Target.Checksum = Sum;
        for (UINT32 i = 4; i < Size; i++) {
            PutByte(Target, At + i, 0);
        }
        *Position = static_cast<UINT16>(At + Size);
        break;
    }
    default:  // VPD_FIELD_END
        PutByte(Target, At, VPD_TAG_END);
        *Position = static_cast<UINT16>(At + 1);
        Target.UsedLength = *Position;
        break;
    }
    return VPD_SUCCESS;
}

// Writes an empty string, a VPD-R holding only RV, an optional empty VPD-W and END: 11 bytes, or
// 14 with VPD-W. Slots and used length are not set here; they need a parse afterwards.
void PutMinimalImage(ImageView &View, BOOLEAN WithVpdw) {
    static const UINT8 Head[] = {0x82, 0x00, 0x00, 0x90, 0x04, 0x00, 'R', 'V', 0x01};
    static const UINT8 Vpdw[] = {0x91, 0x00, 0x00};
    UINT32 At = 0;
    UINT8 Sum = 0;
    for (UINT8 Byte : Head) {
        PutByte(View, At++, Byte);
        Sum = static_cast<UINT8>(Sum + Byte);
    }
    // The bytes of Head add up to 0x1BF, which leaves 0xBF, so the checksum is 0x41. VPD-W comes
    // later and is not part of the sum.
    PutByte(View, At++, static_cast<UINT8>(-Sum));
    if (WithVpdw) {
        for (UINT8 Byte : Vpdw) {
            PutByte(View, At++, Byte);
        }
    }
    PutByte(View, At, VPD_TAG_END);
}

UINT16 ModifyField(ImageView &View, const FieldIn &Field) {
    if (TooLong(Field)) {
        return VPD_INTERNAL_ERROR;
    }
    Record Found{};
    // The lookup proves that the field exists and yields the old length from which Rebuild
    // corrects the area header. A missing field returns VPD_END with the image untouched.
    const UINT16 Result = Lookup(View, Field, &Found);
    if (Result != VPD_SUCCESS) {
        return Result;
    }
    return Rebuild(View, Edit::Modify, &Field, Found.Length);
}

// Only the type and key of Field matter; the length removed is the one found in the image.
UINT16 DeleteField(ImageView &View, const FieldIn &Field) {
    Record Found{};
    const UINT16 Result = Lookup(View, Field, &Found);
    if (Result != VPD_SUCCESS) {
        return Result;
    }
    return Rebuild(View, Edit::Delete, &Field, Found.Length);
}

UINT16 CreateField(ImageView &View, const FieldIn &Field) {
    if (TooLong(Field)) {
        return VPD_INTERNAL_ERROR;
    }
    Record Found{};
    const UINT16 Result = Lookup(View, Field, &Found);
    // A second field of the same name is refused because Find would only ever return the first.
    // For strings this allows one per image, as they match by type alone.
    if (Result == VPD_SUCCESS) {
        return VPD_FIELD_EXISTS;
    }
    return Rebuild(View, Edit::Create, &Field, 0);
}

UINT16 Pad(ImageView &View) {
    // With no field given, no slot matches and every record is written again, which also renews
    // the RV sum. The view is marked modified even if no length had to change.
    return Rebuild(View, Edit::Pad, nullptr, 0);
}

}  // namespace vpdimage
