// One fuzz input run through an edition of the VPD library, as the NVM of an adapter could hand it over:
// an arbitrary image parsed at an arbitrary capacity, enumerated, searched, edited with an arbitrary field,
// padded for the write-back. Besides the sanitizers' findings, a broken property of the library stops the run
// as a crash (abort) with a line that names it.
//
// Input layout (FuzzedDataProvider: values from the back, bytes from the front):
//   from the back:  capacity (a flag byte: odd for a 16-bit capacity that follows, else the whole buffer),
//                   edit (0 modify, 1 delete, 2 create, 3 none), field type (0 to 8, 0 and 8 unknown),
//                   key (2 bytes), length (a flag byte: odd for a 16-bit length that follows, else one byte),
//                   slot index (16 bits) for a single retrieval;
//   from the front: the image (up to the edition's buffer size, byte 2k the low byte of region word k),
//                   then the field's data (the rest).
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "vpdimage.h"

namespace vpdfuzz {

inline void Require(bool Holds, const char *Property) { fuzzsupport::Require("VPD", Holds, Property); }

// Api names the edition's operations: Load, Dissect, EnumFirst, EnumNext, Find, Retrieve, Modify, Delete,
// Create, Pad, Data and Finish (what the edition does last with a padded image).
template <const vpdimage::Edition &Ed, class Object, class Field, class Api>
class Run {
public:
    explicit Run(FuzzedDataProvider &Input) : In(Input) {}

    void Go() {
        const UINT16 Capacity = (In.ConsumeIntegral<UINT8>() & 1) ? In.ConsumeIntegral<UINT16>() : Ed.BufferBytes;
        const UINT8 Edit = In.ConsumeIntegralInRange<UINT8>(0, 3);
        // The object and the field records are globals of their own, cleared for each input: a read or
        // write past one of them is caught, and no input pays for allocating them.
        Object *const Vpd = Clean(&VpdStore);
        Field *const Given = Clean(&GivenStore);
        Field *const Out = Clean(&OutStore);
        Given->Type = static_cast<VPD_FIELD_TYPE>(In.ConsumeIntegralInRange<UINT32>(0, 8));
        Given->Key[0] = static_cast<CHAR>(In.ConsumeIntegral<UINT8>());
        Given->Key[1] = static_cast<CHAR>(In.ConsumeIntegral<UINT8>());
        Given->Length = (In.ConsumeIntegral<UINT8>() & 1) ? In.ConsumeIntegral<UINT16>() : In.ConsumeIntegral<UINT8>();
        const UINT16 Index = In.ConsumeIntegral<UINT16>();

        const std::vector<UINT8> Image = In.ConsumeBytes<UINT8>(Ed.BufferBytes);
        const std::vector<UINT8> Data = In.ConsumeRemainingBytes<UINT8>();
        for (size_t i = 0; i < Data.size() && i < sizeof Given->Data; i++) {
            Given->Data[i] = Data[i];
        }

        std::vector<UINT16> Words((Image.size() + 1) / 2 > 0 ? (Image.size() + 1) / 2 : 1, 0);
        for (size_t i = 0; i < Image.size(); i++) {
            Words[i / 2] = static_cast<UINT16>(Words[i / 2] | Image[i] << (i % 2 == 1 ? 8 : 0));
        }

        UINT16 Result = Api::Load(Words.data(), static_cast<UINT16>(Words.size()), Vpd);
        CheckParse(*Vpd, Result);
        Vpd->Capacity = Capacity;
        Result = Api::Dissect(Vpd);
        CheckParse(*Vpd, Result);
        Enumerate(*Vpd, Result);

        Api::Retrieve(Vpd, Index, Out);
        Api::Find(Vpd, Given->Type, Given->Key, Out);

        switch (Edit) {
        case 0:
            Result = Api::Modify(Vpd, Given);
            CheckParse(*Vpd, Result);
            if (Result == VPD_SUCCESS && HasOrdinaryKey(*Given)) {
                Require(Api::Find(Vpd, Given->Type, Given->Key, Out) == VPD_SUCCESS &&
                            Out->Length == Given->Length && std::memcmp(Out->Data, Given->Data, Given->Length) == 0,
                        "a modified keyword holds the new data");
            }
            break;
        case 1:
            Result = Api::Delete(Vpd, Given);
            CheckParse(*Vpd, Result);
            if (Result == VPD_SUCCESS && HasOrdinaryKey(*Given)) {
                Require(Api::Find(Vpd, Given->Type, Given->Key, Out) == VPD_END,
                        "a deleted keyword is gone");
            }
            break;
        case 2:
            Result = Api::Create(Vpd, Given);
            CheckParse(*Vpd, Result);
            if (Result == VPD_SUCCESS && HasOrdinaryKey(*Given)) {
                Require(Api::Find(Vpd, Given->Type, Given->Key, Out) == VPD_SUCCESS &&
                            Out->Length == Given->Length && std::memcmp(Out->Data, Given->Data, Given->Length) == 0,
                        "a created keyword holds its data");
            }
            break;
        default:
            break;
        }
        Enumerate(*Vpd, Result);

        Result = Api::Pad(Vpd);
        CheckParse(*Vpd, Result);
        if (Result == VPD_SUCCESS) {
            CheckPadded(*Vpd);
        }
        UINT16 *Used = nullptr;
        UINT16 UsedCount = 0;
        Require(Api::Data(Vpd, &Used, &UsedCount) == VPD_SUCCESS && Used == Vpd->Image &&
                    UsedCount <= Ed.BufferBytes / 2,
                "the used words lie in the buffer");
        Api::Finish(Vpd);
    }

private:
    static UINT32 Limit(const Object &Vpd) { return Vpd.Capacity < Ed.BufferBytes ? Vpd.Capacity : Ed.BufferBytes; }

    static BOOLEAN HasOrdinaryKey(const Field &F) {
        return (F.Type == VPD_FIELD_RO_KEYWORD || F.Type == VPD_FIELD_RW_KEYWORD) &&
               vpdimage::IsOrdinaryKey(Ed, static_cast<UINT8>(F.Key[0]), static_cast<UINT8>(F.Key[1]));
    }

    // After any parse the slot count fits the table; after a successful one every slot lies below the
    // capacity and the last one is END, where the used length ends.
    static void CheckParse(const Object &Vpd, UINT16 Result) {
        Require(Vpd.SlotCount <= Ed.SlotCapacity, "the slot count fits the slot table");
        if (Result != VPD_SUCCESS) {
            return;
        }
        const UINT32 Capacity = Limit(Vpd);
        Require(Vpd.SlotCount > 0 && Vpd.Slots[Vpd.SlotCount - 1].Type == VPD_FIELD_END, "a parse ends at END");
        Require(Vpd.UsedLength == Vpd.Slots[Vpd.SlotCount - 1].Offset + 1u && Vpd.UsedLength <= Capacity,
                "the used length ends at END, within the capacity");
        for (UINT16 i = 0; i < Vpd.SlotCount; i++) {
            const VPD_FIELD_SLOT &Slot = Vpd.Slots[i];
            const UINT32 Span = Slot.Type == VPD_FIELD_CHECKSUM && Slot.Length == 0 ? 1u : Slot.Length;
            Require(Slot.Offset + Span <= Capacity, "every slot lies within the capacity");
        }
    }

    // Enumeration hands out the fields, each followed by a NUL, and stops at the end of the slot table.
    static void Enumerate(Object &Vpd, UINT16 Parsed) {
        Field *const Out = Clean(&EnumStore);
        UINT32 Calls = 1;
        UINT16 Result = Api::EnumFirst(&Vpd, Out);
        while (Result == VPD_SUCCESS) {
            Require(Out->Type == VPD_FIELD_STRING || Out->Type == VPD_FIELD_RO_KEYWORD ||
                        Out->Type == VPD_FIELD_RW_KEYWORD,
                    "enumeration hands out fields only");
            Require(Out->Length < sizeof Out->Data && Out->Data[Out->Length] == 0, "a field handed out ends in NUL");
            Require(++Calls <= Vpd.SlotCount + 1u, "enumeration ends");
            Result = Api::EnumNext(&Vpd, Out);
        }
        Require(Parsed != VPD_SUCCESS || Result == VPD_END, "enumeration of a parsed image ends at its end");
    }

    // The padding: identifier strings and VPD-R areas of length 1 mod 4, VPD-W by the edition's rule, and
    // every RV byte making the sum of the image up to and including it 0.
    static void CheckPadded(const Object &Vpd) {
        vpdimage::ImageView View = vpdimage::ViewOf(Ed, const_cast<Object &>(Vpd));
        for (UINT16 i = 0; i < Vpd.SlotCount; i++) {
            const VPD_FIELD_SLOT &Slot = Vpd.Slots[i];
            if (Slot.Type == VPD_FIELD_STRING || Slot.Type == VPD_FIELD_VPDR) {
                Require(Slot.Length % 4 == 1, "a padded string or VPD-R has length 1 mod 4");
            } else if (Slot.Type == VPD_FIELD_VPDW) {
                Require(Ed.OddVpdwPadding ? Slot.Length % 2 == 1 : Slot.Length % 4 == 1, "a padded VPD-W");
            } else if (Slot.Type == VPD_FIELD_CHECKSUM) {
                Require(vpdimage::Checksum(View, Slot.Offset + 1u) == 0, "the image sums to 0 up to each RV byte");
            }
        }
    }

    template <class Record>
    static Record *Clean(Record *Store) {
        std::memset(static_cast<void *>(Store), 0, sizeof *Store);
        return Store;
    }

    static inline Object VpdStore;
    static inline Field GivenStore;
    static inline Field OutStore;
    static inline Field EnumStore;

    FuzzedDataProvider &In;
};

template <const vpdimage::Edition &Ed, class Object, class Field, class Api>
int FuzzOne(const uint8_t *Data, size_t Size) {
    FuzzedDataProvider Input(Data, Size);
    Run<Ed, Object, Field, Api>(Input).Go();
    return 0;
}

}  // namespace vpdfuzz
