// Writing a VPD image back to the NVM, for both editions of the VPD library.
#include "vpdnvm.h"

#include <memory>
#include <new>

namespace vpdnvm {

namespace {

constexpr UINT32 MaxRegionWords = vpdimage::SecondEdition.BufferBytes / 2u;
constexpr UINT32 ChecksumAttempts = 3;  // checksum updates tried before the save is undone

struct Backup {
    UINT16 Pointer;
    UINT16 Words[MaxRegionWords];
};

// Every word of the NVM as it was before the save's first write: the words the checksum update writes lie
// wherever the family keeps them, so the whole NVM is kept. A word that cannot be read is not kept (Known 0):
// the checksum update cannot sum over it either.
struct Snapshot {
    UINT32 Count = 0;
    std::unique_ptr<UINT16[]> Words;
    std::unique_ptr<UINT8[]> Known;

    BOOLEAN Take(VEK_ADAPTER_HANDLE Adapter) {
        UINT32 SizeInWords = 0;
        if (VekGetEepromSize(Adapter, &SizeInWords) != 0) {
            return FALSE;
        }
        Words.reset(new (std::nothrow) UINT16[SizeInWords == 0 ? 1 : SizeInWords]);
        Known.reset(new (std::nothrow) UINT8[SizeInWords == 0 ? 1 : SizeInWords]);
        if (Words == nullptr || Known == nullptr) {
            return FALSE;
        }
        Count = SizeInWords;
        for (UINT32 i = 0; i < Count; i++) {
            Known[i] = VekReadEeprom16(Adapter, i, &Words[i]) == 0 ? 1 : 0;
        }
        return TRUE;
    }
};

// Writes a kept word back and reads it: TRUE when it reads as kept, whatever the writer answered (a write
// reported failed may still have stored the word; one reported done may not have).
BOOLEAN PutBack(VEK_ADAPTER_HANDLE Adapter, UINT32 Word, UINT16 Value, VPD_WORD_WRITER Write) {
    if (Write(Adapter, Word, Value) != 0) {
        vpddbg("Could not restore NVM word 0x%04X\n", Word);
    }
    UINT16 Back = 0;
    return VekReadEeprom16(Adapter, Word, &Back) == 0 && Back == Value;
}

// The words a restore could not put back.
struct LeftChanged {
    SaveOutcome *Outcome;

    void Note(UINT32 Word) {
        vpddbg("NVM word 0x%04X left changed\n", Word);
        if (Outcome == nullptr) {
            return;
        }
        if (Outcome->WordsLeftChanged == 0 || Word < Outcome->FirstWordLeftChanged) {
            Outcome->FirstWordLeftChanged = Word;
        }
        Outcome->WordsLeftChanged++;
    }
};

// Puts back the pointer word (when it was written) and region words 0 to Written - 1; when the save had
// started the checksum update, also every other word that no longer holds what it held before the save (the
// checksum words the update reached), from the snapshot; a region or pointer word that does not read as kept is
// tried once more there. Every word is tried even when one of them fails, and each one written is read back:
// those that do not read as kept are counted in Left. Only words read before the save are written back: nothing
// is computed afresh, so a checksum that was wrong before the save is wrong again after it.
UINT16 Restore(VEK_ADAPTER_HANDLE Adapter, UINT16 PointerWordOffset, UINT16 RegionAddress, const Backup &Kept,
               BOOLEAN PointerWritten, UINT32 Written, VPD_WORD_WRITER Write, LeftChanged &Left,
               const Snapshot *Before = nullptr) {
    BOOLEAN RegionLeft[MaxRegionWords] = {};
    for (UINT32 i = Written; i-- > 0;) {
        RegionLeft[i] = !PutBack(Adapter, RegionAddress + i, Kept.Words[i], Write);
    }
    BOOLEAN PointerLeft = PointerWritten && !PutBack(Adapter, PointerWordOffset, Kept.Pointer, Write);
    for (UINT32 i = 0; Before != nullptr && i < Before->Count; i++) {
        if (!Before->Known[i]) {
            continue;
        }
        UINT16 Now = 0;
        const BOOLEAN AsKept = VekReadEeprom16(Adapter, i, &Now) == 0 && Now == Before->Words[i];
        const BOOLEAN Back = AsKept || PutBack(Adapter, i, Before->Words[i], Write);
        if (i >= RegionAddress && i - RegionAddress < Written) {
            RegionLeft[i - RegionAddress] = !Back;
        } else if (PointerWritten && i == PointerWordOffset) {
            PointerLeft = !Back;
        } else if (!Back) {
            Left.Note(i);
        }
    }
    for (UINT32 i = 0; i < Written; i++) {
        if (RegionLeft[i]) {
            Left.Note(RegionAddress + i);
        }
    }
    if (PointerLeft) {
        Left.Note(PointerWordOffset);
    }
    return VPD_EEPROM_WRITE;
}

}  // namespace

VEK_STATUS RegionFits(VEK_ADAPTER_HANDLE Adapter, UINT16 PointerWordOffset, UINT32 RegionAddress,
                      UINT32 WordCount, BOOLEAN *Fits) {
    UINT32 SizeInWords = 0;
    const VEK_STATUS Status = VekGetEepromSize(Adapter, &SizeInWords);
    if (Status != 0) {
        return Status;
    }
    *Fits = PointerWordOffset < SizeInWords && RegionAddress <= SizeInWords &&
            WordCount <= SizeInWords - RegionAddress;
    return 0;
}

UINT16 WriteImage(const vpdimage::Edition &Ed, VEK_ADAPTER_HANDLE Adapter, UINT16 PointerWordOffset,
                  UINT16 RegionAddress, const UINT16 *Words, UINT16 Count, VPD_WORD_WRITER Write,
                  SaveOutcome *Outcome) {
    if (Outcome != nullptr) {
        *Outcome = SaveOutcome{};
    }
    LeftChanged Left{Outcome};
    if (Adapter == nullptr || Words == nullptr || Write == nullptr || Count > Ed.BufferBytes / 2u) {
        return VPD_INTERNAL_ERROR;
    }
    BOOLEAN Fits = FALSE;
    if (RegionFits(Adapter, PointerWordOffset, RegionAddress, Count, &Fits) != 0) {
        return VPD_EEPROM_WRITE;
    }
    if (!Fits) {
        vpddbg("VPD region 0x%04X of %u words runs past the end of the NVM\n", RegionAddress, Count);
        return VPD_INTERNAL_ERROR;
    }

    Backup Kept{};
    if (VekReadEeprom16(Adapter, PointerWordOffset, &Kept.Pointer) != 0) {
        return VPD_EEPROM_WRITE;
    }
    for (UINT32 i = 0; i < Count; i++) {
        if (VekReadEeprom16(Adapter, RegionAddress + i, &Kept.Words[i]) != 0) {
            return VPD_EEPROM_WRITE;
        }
    }

    // The checksum update may write words anywhere in the NVM; they are kept before anything is written.
    Snapshot Before;
    if (!Before.Take(Adapter)) {
        return VPD_EEPROM_WRITE;
    }

    const BOOLEAN WritePointer = !(Ed.PointerWhenDifferent && Kept.Pointer == RegionAddress);
    if (WritePointer && Write(Adapter, PointerWordOffset, RegionAddress) != 0) {
        return Restore(Adapter, PointerWordOffset, RegionAddress, Kept, TRUE, 0, Write, Left);
    }
    for (UINT32 i = 0; i < Count; i++) {
        if (Write(Adapter, RegionAddress + i, Words[i]) != 0) {
            vpddbg("VPD word 0x%04X write failed\n", RegionAddress + i);
            return Restore(Adapter, PointerWordOffset, RegionAddress, Kept, WritePointer, i + 1, Write, Left);
        }
    }

    UINT16 Readback = 0;
    BOOLEAN Intact = VekReadEeprom16(Adapter, PointerWordOffset, &Readback) == 0 && Readback == RegionAddress;
    for (UINT32 i = 0; Intact && i < Count; i++) {
        Intact = VekReadEeprom16(Adapter, RegionAddress + i, &Readback) == 0 && Readback == Words[i];
    }
    if (!Intact) {
        vpddbg("VPD read back differs from the image written\n");
        return Restore(Adapter, PointerWordOffset, RegionAddress, Kept, WritePointer, Count, Write, Left);
    }
    // The checksum words are written like any other word: a write that did not take is tried again.
    VEK_STATUS Sealed = VekUpdateEepromChecksum(Adapter);
    for (UINT32 Attempt = 1; Sealed != 0 && Attempt < ChecksumAttempts; Attempt++) {
        vpddbg("NVM checksum update attempt %u failed: 0x%08X\n", Attempt, Sealed);
        Sealed = VekUpdateEepromChecksum(Adapter);
    }
    if (Sealed != 0) {
        vpddbg("NVM checksum update failed\n");
        return Restore(Adapter, PointerWordOffset, RegionAddress, Kept, WritePointer, Count, Write, Left, &Before);
    }
    return VPD_SUCCESS;
}

}  // namespace vpdnvm
