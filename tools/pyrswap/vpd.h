// The byte-order tool's VPD library: one PCI VPD image of up to 1024 bytes and its parse in a caller-owned
// object, loaded from the adapter's NVM (or flash) and saved to the NVM through the hardware access library's
// word calls, every NVM write with retries. The library never allocates memory and never prints. Every
// operation returns a status code of vpdimage.h (GetVPDErrorString gives its text) unless said otherwise.
#pragma once

#include "vekndi.h"
#include "vektypes.h"
#include "vpdimage.h"
#include "vpdnvm.h"

typedef VPD_OBJECT_LAYOUT<512, 512> VPD_OBJECT;
typedef VPD_FIELD_LAYOUT<1024> VPD_FIELD;

inline constexpr UINT16 VPD_BUFFER_SIZE = 1024;

// Loading and parsing. Every parse starts with the blank test (13).
UINT16 LoadVPD(VEK_ADAPTER_HANDLE Adapter, VPD_OBJECT *Vpd);
// Reads all 512 region words. A word that cannot be read is tolerated only when it lies after the image's
// END; inside the image (or when the image does not decode) the load gives 1.
UINT16 LoadVPDPtrOverride(VEK_ADAPTER_HANDLE Adapter, UINT16 PointerWordOffset, VPD_OBJECT *Vpd);
// 1 to 512 words; a buffer-only object of capacity 1024.
UINT16 LoadVPDFromBuffer(const UINT16 *Words, UINT16 WordCount, VPD_OBJECT *Vpd);
// A buffer-only object from 1024 flash bytes at FlashOffset, each group of four bytes stored reversed
// (image bytes 4i..4i+3 = flash bytes 4i+3, 4i+2, 4i+1, 4i); read under read ownership of the flash. A byte that
// cannot be read is tolerated only where an unread NVM word would be (after the image's END); else the load gives 1.
UINT16 LoadVPDFromFlash(VEK_ADAPTER_HANDLE Adapter, UINT32 FlashOffset, VPD_OBJECT *Vpd);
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

// The padding rebuild of every write-back: identifier string and VPD-R until length mod 4 = 1, VPD-W until
// its length is odd, fresh RV checksum, re-parse. Field data are read through the byte-reversed flag, which
// must describe the image as it stands.
UINT16 alignVPD(VPD_OBJECT *Vpd);
// Aligns and writes the image to the NVM: the pointer word only when it holds another value, the used
// region words, the NVM checksum. The words replaced are kept and the written ones read back; on any
// failure the kept words go back and the result is 2, the NVM holding what it held before.
UINT16 SaveVPD(VPD_OBJECT *Vpd);
// The same, telling in *Outcome which NVM words a failed save could not put back as they were.
UINT16 SaveVPD(VPD_OBJECT *Vpd, vpdnvm::SaveOutcome *Outcome);
// Aligns the image (buffer-only objects too) and copies its used words to Words; *WordCount is the room
// there on entry (9 when too small) and the words copied on return. Writes no NVM; keeps the modified flag.
UINT16 SaveVPDToArray(VPD_OBJECT *Vpd, UINT16 *Words, UINT16 *WordCount);

// Creation and erasing.
UINT16 CreateVPD(VEK_ADAPTER_HANDLE Adapter, UINT16 PointerWordOffset, UINT16 RegionAddress, UINT16 Capacity,
                 VPD_OBJECT *Vpd);
// A new object for the NVM holding the 11-byte minimal image (no VPD-W).
UINT16 InitializeVPD(VEK_ADAPTER_HANDLE Adapter, UINT16 PointerWordOffset, UINT16 RegionAddress, UINT16 Capacity,
                     VPD_OBJECT *Vpd);
UINT16 CreateBufferVPD(UINT16 Capacity, VPD_OBJECT *Vpd);
UINT16 DeleteVPD(VPD_OBJECT *Vpd);

// One NVM word write with up to ten attempts of VekWriteEeprom16 and a wait of 500 microseconds after each
// failed one: 0 at the first success, else the last attempt's status.
VEK_STATUS VekWriteEeprom16Wrapper(VEK_ADAPTER_HANDLE Adapter, UINT32 Word, UINT16 Value);

// Serialisation into an object and its byte access.
UINT16 SerializeField(const VPD_FIELD *Field, VPD_OBJECT *Target, UINT16 *Position);
void SerializeString(VPD_OBJECT *Target, UINT16 *Position, UINT16 Length, const UINT8 *Text);
void SerializeData(VPD_OBJECT *Target, UINT16 *Position, UINT16 Length, const UINT8 *Bytes);
void PutVPDByte(VPD_OBJECT *Vpd, UINT16 Offset, UINT8 Value);
UINT8 GetVPDByte(const VPD_OBJECT *Vpd, UINT16 Offset);
