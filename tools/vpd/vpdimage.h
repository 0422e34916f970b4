// The PCI VPD image shared by both editions of the VPD library: field types, status codes, the field slot,
// and the image functions (parse, enumerate, look up, serialise, pad, checksum, byte order) as functions over
// a buffer of region words. Each edition keeps its own object and field records (of its own sizes) and
// reaches these functions through an ImageView of its object; the edition's values stand in an Edition.
//
// Image byte 2k is the low byte of region word k and byte 2k+1 its high byte (normal order); a byte-reversed
// image is read with the two bytes of every word exchanged. Every image written is in normal order.
#pragma once

#include "vektypes.h"

enum VPD_FIELD_TYPE : UINT32 {
    VPD_FIELD_STRING = 1,      // identifier string, tag 0x82
    VPD_FIELD_VPDR = 2,        // VPD-R header, tag 0x90
    VPD_FIELD_VPDW = 3,        // VPD-W header, tag 0x91
    VPD_FIELD_RO_KEYWORD = 4,  // keyword inside VPD-R
    VPD_FIELD_RW_KEYWORD = 5,  // keyword inside VPD-W
    VPD_FIELD_CHECKSUM = 6,    // RV keyword
    VPD_FIELD_END = 7,         // END, tag 0x78
};

// Status codes of the VPD library (GetVPDErrorString gives their texts).
enum : UINT16 {
    VPD_SUCCESS = 0,
    VPD_EEPROM_READ = 1,
    VPD_EEPROM_WRITE = 2,
    VPD_NOT_FOUND = 3,
    VPD_INTERNAL_ERROR = 4,
    VPD_OUT_OF_MEMORY = 5,
    VPD_DECODING_ERROR = 6,
    VPD_END = 7,
    VPD_DATA = 8,
    VPD_NOT_ENOUGH_SPACE = 9,
    VPD_POINTER_EXISTS = 10,
    VPD_REGION_NOT_EMPTY = 11,
    VPD_FIELD_EXISTS = 12,
    VPD_BLANK = 13,
};

// One parsed item or keyword. For an identifier string or a VPD-R/VPD-W header the data are the item's
// content (for a header its whole keyword area); for END the length is 0 and the offset END's own.
struct VPD_FIELD_SLOT {
    VPD_FIELD_TYPE Type;
    UINT8 Key1;
    UINT8 Key2;
    UINT16 Length;
    UINT16 Offset;
    UINT8 Checksum;  // RV slots only
};

// Image tags.
enum : UINT8 { VPD_TAG_STRING = 0x82, VPD_TAG_VPDR = 0x90, VPD_TAG_VPDW = 0x91, VPD_TAG_END = 0x78 };

// NVM word address of the VPD pointer word that LoadVPD uses.
inline constexpr UINT16 VPD_POINTER_WORD_OFFSET = 0x2F;

const CHAR *GetVPDErrorString(UINT16 Code);
// True exactly when FindVPDField would take the slot for that type and key: any identifier string for
// VPD_FIELD_STRING; same type and both key characters for the two keyword types; nothing else.
BOOLEAN field_names_match(VPD_FIELD_TYPE Type, const CHAR *Key, const VPD_FIELD_SLOT *Slot);
// The library's trace hook: takes printf-style arguments and prints nothing.
void vpddbg(const CHAR *Format, ...) __attribute__((format(printf, 1, 2)));
// Formats raw memory through vpddbg, sixteen bytes to a line.
void HexDump(const void *Data, UINT32 Length);

namespace vpdimage {

// The values in which the two editions of the format differ.
struct Edition {
    UINT16 BufferBytes;          // image buffer: 512 or 1024 bytes (a power of two)
    UINT16 SlotCapacity;         // slot table entries
    BOOLEAN ExtraKeys;           // FG, LC and PG are accepted keys
    BOOLEAN OddVpdwPadding;      // VPD-W padded until odd (else until length mod 4 = 1)
    BOOLEAN MinimalHasVpdw;      // the minimal image for the NVM is the 14-byte one (else the 11-byte one)
    BOOLEAN PointerWhenDifferent;  // the pointer word is written only when the NVM holds another value
    BOOLEAN BlankTestInParse;    // every parse starts with the blank test
};
inline constexpr Edition FirstEdition{512, 256, FALSE, FALSE, TRUE, FALSE, FALSE};
inline constexpr Edition SecondEdition{1024, 512, TRUE, TRUE, FALSE, TRUE, TRUE};

// An edition's object seen by the image functions: its buffer and slot table, and the state that the parse,
// the serialiser and the rebuilds read and write. Edition objects copy the state in and out (ViewOf, Keep).
struct ImageView {
    const Edition *Ed;
    UINT16 *Words;          // Ed->BufferBytes / 2 region words
    VPD_FIELD_SLOT *Slots;  // Ed->SlotCapacity slots
    UINT16 Capacity;        // bytes the parse may use, at most Ed->BufferBytes
    UINT8 Modified;
    UINT8 ByteReversed;
    UINT16 SlotCount;
    UINT16 UsedLength;      // bytes up to and including END
    UINT8 Checksum;         // RV checksum byte met by the last parse or serialisation
};

template <class Object>
ImageView ViewOf(const Edition &Ed, Object &Vpd) {
    static_assert(sizeof Vpd.Image[0] == sizeof(UINT16));
    return ImageView{&Ed,           Vpd.Image,        Vpd.Slots,     Vpd.Capacity,  Vpd.Modified,
                     Vpd.ByteReversed, Vpd.SlotCount, Vpd.UsedLength, Vpd.Checksum};
}
template <class Object>
void Keep(const ImageView &View, Object &Vpd) {
    Vpd.Capacity = View.Capacity;
    Vpd.Modified = View.Modified;
    Vpd.ByteReversed = View.ByteReversed;
    Vpd.SlotCount = View.SlotCount;
    Vpd.UsedLength = View.UsedLength;
    Vpd.Checksum = View.Checksum;
}

// A caller's field record of either edition, for the functions that fill one.
struct FieldRef {
    VPD_FIELD_TYPE *Type;
    CHAR *Key;  // 2 characters
    UINT16 *Length;
    UINT8 *Data;
    UINT32 DataSize;
};
template <class Field>
FieldRef RefOf(Field &F) {
    return FieldRef{&F.Type, F.Key, &F.Length, F.Data, sizeof F.Data};
}
// A field handed in: type, key, data length and at least DataSize readable data bytes.
struct FieldIn {
    VPD_FIELD_TYPE Type;
    CHAR Key[2];
    UINT16 Length;
    const UINT8 *Data;
    UINT32 DataSize;
};
template <class Field>
FieldIn InOf(const Field &F) {
    return FieldIn{F.Type, {F.Key[0], F.Key[1]}, F.Length, F.Data, sizeof F.Data};
}

// Byte order and the blank test.
BOOLEAN IsTagByte(UINT8 Byte);
// Byte 0 (low byte of word 0) is no tag while byte 1 (its high byte) is one.
BOOLEAN IsByteReversed(UINT16 Word0);
// The first two region words are equal and both k * 0x1111.
BOOLEAN IsBlank(UINT16 Word0, UINT16 Word1);
// Image byte at an offset, read through the byte-reversed flag; offsets are taken modulo the buffer.
UINT8 GetByte(const ImageView &View, UINT32 Offset);
// Stores an image byte in normal order; offsets are taken modulo the buffer.
void PutByte(ImageView &View, UINT32 Offset, UINT8 Value);

// An ordinary key: V*, Y*, Z*, PN, EC, SN, MN, RW, CP; FG, LC, PG with ExtraKeys (RV is the checksum key).
BOOLEAN IsOrdinaryKey(const Edition &Ed, UINT8 Key1, UINT8 Key2);
// Two's complement of the 8-bit sum of image bytes 0 to End - 1 (read through the byte-reversed flag).
UINT8 Checksum(const ImageView &View, UINT32 End);

// The parse: fills the slots and sets the byte-reversed flag, the used length (at END) and the checksum (at
// RV). 0 at END; 13 for a blank region when the edition tests it here; 6 for an undecodable image. Every byte
// read lies below the capacity.
UINT16 Parse(ImageView &View);

// Copies slot Index out: 7 at or past the slot count; 4 for a length that does not fit the record with its
// NUL; else the type, key, length and data followed by a NUL, and 8 for a structural slot, 0 for a field.
UINT16 Retrieve(const ImageView &View, UINT16 Index, const FieldRef &Out);
// Retrieves slots from the cursor on, skipping structural ones: 0 with the field, 7 at the end, or 4.
UINT16 EnumNext(const ImageView &View, UINT16 *Cursor, const FieldRef &Out);
// The first slot that matches type and key, retrieved: its result (0), or 7 when none matches.
UINT16 Find(const ImageView &View, VPD_FIELD_TYPE Type, const CHAR *Key, const FieldRef &Out);

// Serialises one item or keyword at *Position and moves it on: 4 for an unknown type or a keyword longer
// than 255 bytes, 9 when the item does not fit the view's capacity. For RV stores the checksum in the view,
// for END the used length.
UINT16 SerializeField(const FieldIn &Field, ImageView &Target, UINT16 *Position);
// Text up to its first NUL (at most Length bytes), padded with spaces to Length bytes.
void SerializeString(ImageView &Target, UINT16 *Position, UINT16 Length, const UINT8 *Text);
void SerializeData(ImageView &Target, UINT16 *Position, UINT16 Length, const UINT8 *Bytes);

// The minimal images (14 bytes with the empty VPD-W, else 11 bytes), put byte by byte; no parse.
void PutMinimalImage(ImageView &View, BOOLEAN WithVpdw);

// The rebuilds: each slot is retrieved, adjusted and serialised into a scratch image, which then replaces the
// whole buffer; the modified flag is set and the image parsed again (the result). A failure before the
// replacement leaves the view untouched; so does a created keyword with no RV (read-only) or END
// (read-write) slot to stand before (6).
UINT16 ModifyField(ImageView &View, const FieldIn &Field);
UINT16 DeleteField(ImageView &View, const FieldIn &Field);
UINT16 CreateField(ImageView &View, const FieldIn &Field);
// The padding rebuild of every write-back: identifier string and VPD-R until length mod 4 = 1
// with the VPD-R growth given to RV, VPD-W by the edition's rule with its growth given to the read-write
// keyword before END, and a fresh RV checksum.
UINT16 Pad(ImageView &View);

// Region words a write-back covers: (used length + 1) / 2.
inline UINT16 UsedWords(UINT16 UsedLength) { return static_cast<UINT16>((UsedLength + 1u) / 2u); }

}  // namespace vpdimage
