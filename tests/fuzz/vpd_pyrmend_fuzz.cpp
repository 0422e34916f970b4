// The repair tool's edition of the VPD library (512-byte images) on arbitrary images and capacities.
#include "pyrmend/vpd.h"
#include "vpd_fuzz.h"
#include "vpdobject.h"

namespace {

using Lib = vpdobject::Library<vpdimage::FirstEdition, VPD_OBJECT, VPD_FIELD>;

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
    // This edition pads inside SaveVPD only, which a buffer-only object skips: the padding it runs is this one.
    static UINT16 Pad(VPD_OBJECT *Vpd) { return Lib::Pad(Vpd); }
    static UINT16 Data(VPD_OBJECT *Vpd, UINT16 **Words, UINT16 *Count) { return GetVPDData(Vpd, Words, Count); }
    static void Finish(VPD_OBJECT *Vpd) { SaveVPD(Vpd); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    return vpdfuzz::FuzzOne<vpdimage::FirstEdition, VPD_OBJECT, VPD_FIELD, Api>(Data, Size);
}
