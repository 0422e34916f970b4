// The byte-order tool's edition of the VPD library (1024-byte images) on arbitrary images and capacities.
#include "pyrswap/vpd.h"
#include "vpd_fuzz.h"

namespace {

// Gives FuzzOne one set of static names to call, so the shared harness needs no knowledge of this
// library's own function names. Calls forward their arguments unchanged and hand the status back,
// except Finish, which returns nothing.
struct Api {
    static UINT16 Load(const UINT16 *Words, UINT16 Count, VPD_OBJECT *Vpd) { return LoadVPDFromBuffer(Words, Count, Vpd); }
    static UINT16 Dissect(VPD_OBJECT *Vpd) { return DissectVPD(Vpd); }
    static UINT16 EnumFirst(VPD_OBJECT *Vpd, VPD_FIELD *Out) { return EnumFirstVPDField(Vpd, Out); }
    static UINT16 EnumNext(VPD_OBJECT *Vpd, VPD_FIELD *Out) { return EnumNextVPDField(Vpd, Out); }
    static UINT16 Find(VPD_OBJECT *Vpd, VPD_FIELD_TYPE Type, const CHAR *Key, VPD_FIELD *Out) {
        return FindVPDField(Vpd, Type, Key, Out);
    }
    static UINT16 Retrieve(VPD_OBJECT *Vpd, UINT16 Index, VPD_FIELD *Out) { return RetrieveField(Vpd, Index, Out); }
    static UINT16 Modify(VPD_OBJECT *Vpd, const VPD_FIELD *In) { return ModifyVPDField(Vpd, In); }
    static UINT16 Delete(VPD_OBJECT *Vpd, const VPD_FIELD *In) { return DeleteVPDField(Vpd, In); }
    static UINT16 Create(VPD_OBJECT *Vpd, const VPD_FIELD *In) { return CreateVPDField(Vpd, In); }
    // Padding goes through the library's own alignVPD, so the fuzzer runs the same routine that
    // callers of this edition link against.
    static UINT16 Pad(VPD_OBJECT *Vpd) { return alignVPD(Vpd); }
    static UINT16 Data(VPD_OBJECT *Vpd, UINT16 **Words, UINT16 *Count) { return GetVPDData(Vpd, Words, Count); }
    // The padded image copied out, as the byte-order tool hands it on.
    static void Finish(VPD_OBJECT *Vpd) {
        UINT16 Words[VPD_BUFFER_SIZE / 2];
        // Count is in 16-bit words, not bytes, and goes in by address holding the capacity of
        // Words.
        UINT16 Count = sizeof Words / sizeof Words[0];
        SaveVPDToArray(Vpd, Words, &Count);
    }
};

}  // namespace

// C linkage is required: libFuzzer looks this entry point up by its unmangled name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    return vpdfuzz::FuzzOne<vpdimage::SecondEdition, VPD_OBJECT, VPD_FIELD, Api>(Data, Size);
}
