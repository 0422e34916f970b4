// What both editions of the VPD library share on the NVM side: the layouts of their object and field records
// (each edition instantiates them with its own sizes) and the write-back of an image to the NVM.
#pragma once

#include "vekndi.h"
#include "vektypes.h"
#include "vpdimage.h"

// The caller-owned VPD object, fields in this order.
template <UINT32 ImageWords, UINT32 SlotCount_>
struct VPD_OBJECT_LAYOUT {
    UINT8 Modified;               // 1 after a change made through the library, 0 after a load or a save
    UINT8 BufferOnly;             // no NVM behind the object: a save writes nothing
    UINT8 ByteReversed;           // set by each parse for a byte-reversed image
    UINT16 PointerWordOffset;     // NVM word address of the VPD pointer word
    UINT16 RegionAddress;         // NVM word address of the VPD region (the pointer word's value)
    VEK_ADAPTER_HANDLE Adapter;   // used for NVM access
    UINT16 Image[ImageWords];     // the raw region words
    VPD_FIELD_SLOT Slots[SlotCount_];
    UINT16 SlotCount;
    UINT16 UsedLength;            // image bytes up to and including END
    UINT16 Capacity;              // bytes of the image the parse may use
    UINT16 EnumCursor;            // next slot for EnumNextVPDField
    UINT8 Checksum;               // RV checksum byte met by the last parse
};

// The caller's field record; a copy handed out is followed by a NUL byte.
template <UINT32 DataBytes>
struct VPD_FIELD_LAYOUT {
    VPD_FIELD_TYPE Type;
    CHAR Key[2];   // unused for the identifier string
    UINT16 Length;  // data bytes
    UINT8 Data[DataBytes];
};

namespace vpdnvm {

typedef VEK_STATUS (*VPD_WORD_WRITER)(VEK_ADAPTER_HANDLE Adapter, UINT32 Word, UINT16 Value);

// What a failed save left behind: the NVM words that, after the save put back what it had kept, still do not
// read back as they were read before its first write. Count 0: the NVM reads as it did before the save.
struct SaveOutcome {
    UINT32 WordsLeftChanged;
    UINT32 FirstWordLeftChanged;  // the lowest such word (when Count is not 0)
};

// Whether the pointer word and the region words [RegionAddress, RegionAddress + WordCount) all lie within the
// NVM (VekGetEepromSize). Returns the size query's failure, else 0 with *Fits set.
VEK_STATUS RegionFits(VEK_ADAPTER_HANDLE Adapter, UINT16 PointerWordOffset, UINT32 RegionAddress,
                      UINT32 WordCount, BOOLEAN *Fits);

// Writes an image back: the pointer word (value RegionAddress; with the edition's PointerWhenDifferent only
// when the NVM holds another value), then Count region words, then the NVM checksum.
//
// A region that runs past the end of the NVM gives 4 before any write. The words about to be replaced are
// read first (a failed read gives 2 before any write), and so is every other word of the NVM that can be read,
// since the checksum update may write any of them; after writing, every written word is read back. A failed
// write, a word that reads back different or a checksum update that fails three times puts the kept words
// back (after a failed checksum update also every other word that changed, the checksum words included, as it
// was read: no checksum is computed afresh) and gives 2, so that the NVM holds the image it held before. Every
// word put back is read back; one that does not read as it was kept (a part that stores or reads some word
// wrong) is counted in *Outcome, when given, so that the caller can say the NVM was left changed. 0 when the
// whole image was written, read back intact and the checksum updated. *Outcome is zeroed first.
UINT16 WriteImage(const vpdimage::Edition &Ed, VEK_ADAPTER_HANDLE Adapter, UINT16 PointerWordOffset,
                  UINT16 RegionAddress, const UINT16 *Words, UINT16 Count, VPD_WORD_WRITER Write,
                  SaveOutcome *Outcome = nullptr);

}  // namespace vpdnvm
