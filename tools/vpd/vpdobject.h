// The object layer that both editions of the VPD library share. Each edition names its operations itself
// (its own object and field records, of its own sizes) and has them call the members of its instance of
// vpdobject::Library, which holds the steps common to both: buffer loads, field access, edits, creation,
// the padding rebuild, the write-back through vpdnvm::WriteImage and the erase. The loads from the NVM
// differ between the editions and stay with them.
#pragma once

#include <cstring>

#include "vekndi.h"
#include "vektypes.h"
#include "vpdimage.h"
#include "vpdnvm.h"

namespace vpdobject {

// The pointer word values that mean "no VPD".
inline BOOLEAN IsNoPointer(UINT16 Pointer) { return Pointer == 0x0000 || Pointer == 0xFFFF; }

template <const vpdimage::Edition &Ed, class Object, class Field>
struct Library {
    static_assert(sizeof(Object::Image) == Ed.BufferBytes);
    static_assert(sizeof(Object::Slots) / sizeof(VPD_FIELD_SLOT) == Ed.SlotCapacity);
    static_assert(sizeof(Field::Data) == Ed.BufferBytes);
    static constexpr UINT32 ImageWords = Ed.BufferBytes / 2u;

    // Runs an image function on the object's view and keeps the state it leaves.
    template <class Function>
    static UINT16 OnView(Object *Vpd, Function &&Run) {
        vpdimage::ImageView View = vpdimage::ViewOf(Ed, *Vpd);
        const UINT16 Result = Run(View);
        vpdimage::Keep(View, *Vpd);
        return Result;
    }

    static Object *Clear(Object *Vpd) {
        if (Vpd != nullptr) {
            std::memset(static_cast<void *>(Vpd), 0, sizeof *Vpd);
            Vpd->Capacity = Ed.BufferBytes;
        }
        return Vpd;
    }

    static UINT16 Dissect(Object *Vpd) {
        if (Vpd == nullptr) {
            return VPD_INTERNAL_ERROR;
        }
        return OnView(Vpd, [](vpdimage::ImageView &View) { return vpdimage::Parse(View); });
    }

    // Clears the object, stores the pointer word offset and the adapter and reads the pointer word into the
    // region address: 1 when it cannot be read, 3 when it names no region, else 0.
    static UINT16 ReadPointer(VEK_ADAPTER_HANDLE Adapter, UINT16 PointerWordOffset, Object *Vpd) {
        Clear(Vpd);
        Vpd->PointerWordOffset = PointerWordOffset;
        Vpd->Adapter = Adapter;
        if (VekReadEeprom16(Adapter, PointerWordOffset, &Vpd->RegionAddress) != 0) {
            return VPD_EEPROM_READ;
        }
        if (IsNoPointer(Vpd->RegionAddress)) {
            return VPD_NOT_FOUND;
        }
        return VPD_SUCCESS;
    }

    static UINT16 LoadFromBuffer(const UINT16 *Words, UINT16 WordCount, Object *Vpd) {
        if (Vpd == nullptr || Words == nullptr || WordCount == 0 || WordCount > ImageWords) {
            return VPD_INTERNAL_ERROR;
        }
        Clear(Vpd);
        Vpd->BufferOnly = 1;
        std::memcpy(Vpd->Image, Words, WordCount * sizeof(UINT16));
        return Dissect(Vpd);
    }

    static UINT16 Retrieve(Object *Vpd, UINT16 Index, Field *Out) {
        if (Vpd == nullptr || Out == nullptr) {
            return VPD_INTERNAL_ERROR;
        }
        return OnView(Vpd, [&](vpdimage::ImageView &View) {
            return vpdimage::Retrieve(View, Index, vpdimage::RefOf(*Out));
        });
    }

    static UINT16 EnumFirst(Object *Vpd, Field *Out) {
        if (Vpd == nullptr || Out == nullptr) {
            return VPD_INTERNAL_ERROR;
        }
        Vpd->EnumCursor = 0;
        return EnumNext(Vpd, Out);
    }

    static UINT16 EnumNext(Object *Vpd, Field *Out) {
        if (Vpd == nullptr || Out == nullptr) {
            return VPD_INTERNAL_ERROR;
        }
        return OnView(Vpd, [&](vpdimage::ImageView &View) {
            return vpdimage::EnumNext(View, &Vpd->EnumCursor, vpdimage::RefOf(*Out));
        });
    }

    static UINT16 Find(Object *Vpd, VPD_FIELD_TYPE Type, const CHAR *Key, Field *Out) {
        if (Vpd == nullptr || Out == nullptr) {
            return VPD_INTERNAL_ERROR;
        }
        return OnView(Vpd, [&](vpdimage::ImageView &View) {
            return vpdimage::Find(View, Type, Key, vpdimage::RefOf(*Out));
        });
    }

    static BOOLEAN IsModified(const Object *Vpd) { return Vpd != nullptr && Vpd->Modified != 0; }
    static BOOLEAN IsByteReversed(const Object *Vpd) { return Vpd != nullptr && Vpd->ByteReversed != 0; }
    static UINT8 GetChecksum(const Object *Vpd) { return Vpd != nullptr ? Vpd->Checksum : 0; }

    static UINT16 GetData(Object *Vpd, UINT16 **Words, UINT16 *WordCount) {
        if (Vpd == nullptr || Words == nullptr || WordCount == nullptr) {
            return VPD_INTERNAL_ERROR;
        }
        *Words = Vpd->Image;
        *WordCount = vpdimage::UsedWords(Vpd->UsedLength);
        return VPD_SUCCESS;
    }

    static UINT16 Modify(Object *Vpd, const Field *In) {
        if (Vpd == nullptr || In == nullptr) {
            return VPD_INTERNAL_ERROR;
        }
        return OnView(Vpd, [&](vpdimage::ImageView &View) { return vpdimage::ModifyField(View, vpdimage::InOf(*In)); });
    }

    static UINT16 Delete(Object *Vpd, const Field *In) {
        if (Vpd == nullptr || In == nullptr) {
            return VPD_INTERNAL_ERROR;
        }
        return OnView(Vpd, [&](vpdimage::ImageView &View) { return vpdimage::DeleteField(View, vpdimage::InOf(*In)); });
    }

    static UINT16 Create(Object *Vpd, const Field *In) {
        if (Vpd == nullptr || In == nullptr) {
            return VPD_INTERNAL_ERROR;
        }
        return OnView(Vpd, [&](vpdimage::ImageView &View) { return vpdimage::CreateField(View, vpdimage::InOf(*In)); });
    }

    // The padding rebuild of every write-back (the edition's VPD-W rule), ending with a re-parse.
    static UINT16 Pad(Object *Vpd) {
        if (Vpd == nullptr) {
            return VPD_INTERNAL_ERROR;
        }
        return OnView(Vpd, [](vpdimage::ImageView &View) { return vpdimage::Pad(View); });
    }

    // Pads the image and writes it back with Write (vpdnvm::WriteImage: the words it replaces are kept,
    // the written ones read back, and the kept ones restored on any failure; *Outcome, when given, counts the
    // words a failed save could not put back). A buffer-only object only loses its modified flag.
    static UINT16 Save(Object *Vpd, vpdnvm::VPD_WORD_WRITER Write, vpdnvm::SaveOutcome *Outcome = nullptr) {
        if (Outcome != nullptr) {
            *Outcome = vpdnvm::SaveOutcome{};
        }
        if (Vpd == nullptr) {
            return VPD_INTERNAL_ERROR;
        }
        if (Vpd->BufferOnly) {
            Vpd->Modified = 0;
            return VPD_SUCCESS;
        }
        UINT16 Result = Pad(Vpd);
        if (Result != VPD_SUCCESS) {
            return Result;
        }
        if (Vpd->Adapter == nullptr || Vpd->PointerWordOffset == 0 || Vpd->RegionAddress == 0) {
            return VPD_INTERNAL_ERROR;
        }
        Result = vpdnvm::WriteImage(Ed, Vpd->Adapter, Vpd->PointerWordOffset, Vpd->RegionAddress, Vpd->Image,
                                    vpdimage::UsedWords(Vpd->UsedLength), Write, Outcome);
        if (Result != VPD_SUCCESS) {
            return Result;
        }
        Vpd->Modified = 0;
        return VPD_SUCCESS;
    }

    // A new object for the NVM holding the edition's minimal image; writes nothing.
    static UINT16 Setup(VEK_ADAPTER_HANDLE Adapter, UINT16 PointerWordOffset, UINT16 RegionAddress,
                        UINT16 Capacity, Object *Vpd) {
        if (Vpd == nullptr || Capacity > Ed.BufferBytes) {
            return VPD_INTERNAL_ERROR;
        }
        Clear(Vpd);
        Vpd->Adapter = Adapter;
        Vpd->PointerWordOffset = PointerWordOffset;
        Vpd->RegionAddress = RegionAddress;
        Vpd->Capacity = Capacity;
        Vpd->Modified = 1;
        return OnView(Vpd, [](vpdimage::ImageView &View) {
            vpdimage::PutMinimalImage(View, Ed.MinimalHasVpdw);
            return vpdimage::Parse(View);
        });
    }

    // Checks the NVM for a new VPD (the region the pointer word names when RegionAddress is 0, else an
    // erased region at RegionAddress with no pointer set) and sets the object up; writes nothing.
    static UINT16 CreateInNvm(VEK_ADAPTER_HANDLE Adapter, UINT16 PointerWordOffset, UINT16 RegionAddress,
                              UINT16 Capacity, Object *Vpd) {
        if (Vpd == nullptr) {
            return VPD_INTERNAL_ERROR;
        }
        if (Capacity <= 13) {
            return VPD_NOT_ENOUGH_SPACE;
        }
        // The image must fit the object's buffer.
        if (Capacity > Ed.BufferBytes) {
            return VPD_INTERNAL_ERROR;
        }
        UINT16 Pointer = 0;
        if (VekReadEeprom16(Adapter, PointerWordOffset, &Pointer) != 0) {
            return VPD_EEPROM_READ;
        }
        const UINT32 RegionWords = (Capacity + 1u) / 2u;
        const BOOLEAN Given = RegionAddress != 0;
        if (!Given) {
            if (IsNoPointer(Pointer)) {
                return VPD_NOT_FOUND;
            }
            RegionAddress = Pointer;
        } else if (!IsNoPointer(Pointer)) {
            return VPD_POINTER_EXISTS;
        }
        // A region that runs past the end of the NVM could never be saved.
        BOOLEAN Fits = FALSE;
        if (vpdnvm::RegionFits(Adapter, PointerWordOffset, RegionAddress, RegionWords, &Fits) != 0) {
            return VPD_EEPROM_READ;
        }
        if (!Fits) {
            return VPD_INTERNAL_ERROR;
        }
        if (Given) {
            for (UINT32 i = 0; i < RegionWords; i++) {
                UINT16 Word = 0;
                if (VekReadEeprom16(Adapter, RegionAddress + i, &Word) != 0) {
                    return VPD_EEPROM_READ;
                }
                if (Word != 0xFFFF) {
                    return VPD_REGION_NOT_EMPTY;
                }
            }
        }
        return Setup(Adapter, PointerWordOffset, RegionAddress, Capacity, Vpd);
    }

    // A buffer-only object holding the 14-byte minimal image (both editions).
    static UINT16 CreateBuffer(UINT16 Capacity, Object *Vpd) {
        if (Vpd == nullptr) {
            return VPD_INTERNAL_ERROR;
        }
        if (Capacity <= 13) {
            return VPD_NOT_ENOUGH_SPACE;
        }
        if (Capacity > Ed.BufferBytes) {
            return VPD_INTERNAL_ERROR;
        }
        Clear(Vpd);
        Vpd->Capacity = Capacity;
        Vpd->Modified = 1;
        Vpd->BufferOnly = 1;
        return OnView(Vpd, [](vpdimage::ImageView &View) {
            vpdimage::PutMinimalImage(View, TRUE);
            return vpdimage::Parse(View);
        });
    }

    // Erases the VPD with Write: pointer word 0x0000, the used region words 0xFFFF, the NVM checksum; then
    // clears the object. A buffer-only object is only cleared.
    static UINT16 Erase(Object *Vpd, vpdnvm::VPD_WORD_WRITER Write) {
        if (Vpd == nullptr) {
            return VPD_INTERNAL_ERROR;
        }
        if (Vpd->BufferOnly) {
            Clear(Vpd);
            return VPD_SUCCESS;
        }
        if (Vpd->Adapter == nullptr || Vpd->PointerWordOffset == 0 || Vpd->RegionAddress == 0) {
            return VPD_INTERNAL_ERROR;
        }
        if (Write(Vpd->Adapter, Vpd->PointerWordOffset, 0x0000) != 0) {
            return VPD_EEPROM_WRITE;
        }
        const UINT16 Words = vpdimage::UsedWords(Vpd->UsedLength);
        for (UINT32 i = 0; i < Words; i++) {
            if (Write(Vpd->Adapter, Vpd->RegionAddress + i, 0xFFFF) != 0) {
                return VPD_EEPROM_WRITE;
            }
        }
        if (VekUpdateEepromChecksum(Vpd->Adapter) != 0) {
            return VPD_EEPROM_WRITE;
        }
        Clear(Vpd);
        return VPD_SUCCESS;
    }

    static UINT16 Serialize(const Field *In, Object *Target, UINT16 *Position) {
        if (In == nullptr || Target == nullptr || Position == nullptr) {
            return VPD_INTERNAL_ERROR;
        }
        return OnView(Target, [&](vpdimage::ImageView &View) {
            return vpdimage::SerializeField(vpdimage::InOf(*In), View, Position);
        });
    }

    static void SerializeString(Object *Target, UINT16 *Position, UINT16 Length, const UINT8 *Text) {
        if (Target == nullptr || Position == nullptr || Text == nullptr) {
            return;
        }
        OnView(Target, [&](vpdimage::ImageView &View) {
            vpdimage::SerializeString(View, Position, Length, Text);
            return VPD_SUCCESS;
        });
    }

    static void SerializeData(Object *Target, UINT16 *Position, UINT16 Length, const UINT8 *Bytes) {
        if (Target == nullptr || Position == nullptr || Bytes == nullptr) {
            return;
        }
        OnView(Target, [&](vpdimage::ImageView &View) {
            vpdimage::SerializeData(View, Position, Length, Bytes);
            return VPD_SUCCESS;
        });
    }

    static void PutByte(Object *Vpd, UINT16 Offset, UINT8 Value) {
        if (Vpd == nullptr) {
            return;
        }
        OnView(Vpd, [&](vpdimage::ImageView &View) {
            vpdimage::PutByte(View, Offset, Value);
            return VPD_SUCCESS;
        });
    }

    static UINT8 GetByte(const Object *Vpd, UINT16 Offset) {
        if (Vpd == nullptr) {
            return 0;
        }
        const vpdimage::ImageView View = vpdimage::ViewOf(Ed, *const_cast<Object *>(Vpd));
        return vpdimage::GetByte(View, Offset);
    }
};

}  // namespace vpdobject
