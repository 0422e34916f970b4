// The repair tool's VPD library: one PCI VPD image of up to 512 bytes and its parse in a caller-owned
// object, loaded from and saved to the adapter's NVM through the hardware access library's word calls.
// The library never allocates memory and never prints. Every operation returns a status code of
// vpdimage.h (GetVPDErrorString gives its text) unless said otherwise.
#pragma once

#include "vekndi.h"
#include "vektypes.h"
#include "vpdimage.h"
#include "vpdnvm.h"

typedef VPD_OBJECT_LAYOUT<256, 256> VPD_OBJECT;
typedef VPD_FIELD_LAYOUT<512> VPD_FIELD;

inline constexpr UINT16 VPD_BUFFER_SIZE = 512;

// Loading and parsing.
UINT16 LoadVPD(VEK_ADAPTER_HANDLE Adapter, VPD_OBJECT *Vpd);
UINT16 LoadVPDPtrOverride(VEK_ADAPTER_HANDLE Adapter, UINT16 PointerWordOffset, VPD_OBJECT *Vpd);
UINT16 LoadVPDFromBuffer(const UINT16 *Words, UINT16 WordCount, VPD_OBJECT *Vpd);
UINT16 DissectVPD(VPD_OBJECT *Vpd);

// Reading fields.
UINT16 EnumFirstVPDField(VPD_OBJECT *Vpd, VPD_FIELD *Field);
UINT16 EnumNextVPDField(VPD_OBJECT *Vpd, VPD_FIELD *Field);
UINT16 FindVPDField(VPD_OBJECT *Vpd, VPD_FIELD_TYPE Type, const CHAR *Key, VPD_FIELD *Field);
UINT16 RetrieveField(VPD_OBJECT *Vpd, UINT16 Index, VPD_FIELD *Field);

// Small accessors.
BOOLEAN IsVPDModified(const VPD_OBJECT *Vpd);
BOOLEAN IsVPDByteReversed(const VPD_OBJECT *Vpd);
UINT8 GetVPDChecksum(const VPD_OBJECT *Vpd);
UINT16 GetVPDData(VPD_OBJECT *Vpd, UINT16 **Words, UINT16 *WordCount);
VPD_OBJECT *ClearVPD(VPD_OBJECT *Vpd);

// Editing: each rebuilds the image and parses it again.
UINT16 ModifyVPDField(VPD_OBJECT *Vpd, const VPD_FIELD *Field);
UINT16 DeleteVPDField(VPD_OBJECT *Vpd, const VPD_FIELD *Field);
UINT16 CreateVPDField(VPD_OBJECT *Vpd, const VPD_FIELD *Field);

// Creation, saving and erasing.
UINT16 SaveVPD(VPD_OBJECT *Vpd);
// The same, telling in *Outcome which NVM words a failed save could not put back as they were.
UINT16 SaveVPD(VPD_OBJECT *Vpd, vpdnvm::SaveOutcome *Outcome);
UINT16 CreateVPD(VEK_ADAPTER_HANDLE Adapter, UINT16 PointerWordOffset, UINT16 RegionAddress, UINT16 Capacity,
                 VPD_OBJECT *Vpd);
UINT16 SetupVPD(VEK_ADAPTER_HANDLE Adapter, UINT16 PointerWordOffset, UINT16 RegionAddress, UINT16 Capacity,
                VPD_OBJECT *Vpd);
UINT16 CreateBufferVPD(UINT16 Capacity, VPD_OBJECT *Vpd);
UINT16 DeleteVPD(VPD_OBJECT *Vpd);

// Serialisation into an object and its byte access.
UINT16 SerializeField(const VPD_FIELD *Field, VPD_OBJECT *Target, UINT16 *Position);
void SerializeString(VPD_OBJECT *Target, UINT16 *Position, UINT16 Length, const UINT8 *Text);
void SerializeData(VPD_OBJECT *Target, UINT16 *Position, UINT16 Length, const UINT8 *Bytes);
void PutVPDByte(VPD_OBJECT *Vpd, UINT16 Offset, UINT8 Value);
UINT8 GetVPDByte(const VPD_OBJECT *Vpd, UINT16 Offset);
