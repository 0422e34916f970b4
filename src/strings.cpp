// Names the library hands out: product names from the lookup tables, physical-layer names and flash chip
// names, all copied by one rule.
#include <cstdio>
#include <cstring>

#include "pci_i.h"
#include "vekcodes.h"
#include "vekflash.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekmodules.h"

// ---- The copy rule -------------------------------------------------------------------------------------------

VEK_STATUS _VekCopyName(const CHAR *Name, CHAR *Buffer, UINT32 *Length) {
    // The size is read before anything is written: a caller may keep the size inside the buffer.
    const UINT32 size = *Length;
    // A null name is treated as an empty one: length 0, an empty string in the buffer and, given
    // room for the terminator, VEK_SUCCESS.
    const size_t length = Name != nullptr ? std::strlen(Name) : 0;
    // With a size of 0 the buffer is not touched, and size - 1 below cannot wrap to 0xFFFFFFFF.
    // Such a call still reports the length.
    if (size > 0) {
        // One byte is kept for the terminator. "SFP Plus CU" has 11 characters: size 12 takes it
        // whole, while size 8 takes 7 characters plus the terminator and ends in
        // VEK_NOT_ENOUGH_SPACE.
        const size_t copied = length < size ? length : size - 1;
        // memmove is used since the name may overlap the buffer, which memcpy does not allow.
        std::memmove(Buffer, Name != nullptr ? Name : "", copied);
        Buffer[copied] = '\0';
    }
    *Length = static_cast<UINT32>(length);
    // The reported length is that of the full name without its terminator, so a caller that
    // retries needs a buffer of at least that length plus 1.
    return length < size ? VEK_SUCCESS : VEK_NOT_ENOUGH_SPACE;
}

// ---- Product names -----------------------------------------------------------------------------------------

// Devices of the maker's vendor id that no adapter module serves: the earlier gigabit server adapters (model
// codes M0xx, device ids 0xF001 up), each named for any subsystem, then the catch-all.
constexpr ADAPTER_NAME_LOOKUP_TABLE_ENTRY Global_GenericAdapterLookupTable[VEK_GENERIC_LOOKUP_TABLE_ROWS] = {
    {0xC41A, 0xF001, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Velok Gigabit M011 Server Adapter", ""},
    {0xC41A, 0xF002, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Velok Gigabit M012 Fiber Server Adapter", ""},
    {0xC41A, 0xF003, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Velok Gigabit M013 Copper Server Adapter", ""},
    {0xC41A, 0xF004, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Velok Gigabit M014 Dual Port Copper Server Adapter", ""},
    {0xC41A, 0xF005, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Velok Gigabit M015 Dual Port Fiber Server Adapter", ""},
    {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0, "Unknown Device", ""},
};
using GenericTable = VEK_LOOKUP_TABLE<Global_GenericAdapterLookupTable>;
// The count seen by the lookup must equal the declared number of rows, because the last row is the
// fallback and is addressed as Count - 1.
static_assert(GenericTable::Count == VEK_GENERIC_LOOKUP_TABLE_ROWS);

const CHAR *_VekLookupBrandingString(const VEK_ADAPTER_VENDOR_INFO *Ids, UINT32 *NameLength,
                                     const ADAPTER_NAME_LOOKUP_TABLE_ENTRY *Table, UINT32 Count) {
    // The last row supplies the name when nothing matches. Count must be at least 1, or the index
    // would wrap; the callers in this file's table functions refuse 0.
    const CHAR *name = Table[Count - 1].AdapterName;
    for (UINT32 i = 0; i < Count; ++i) {
        const ADAPTER_NAME_LOOKUP_TABLE_ENTRY &row = Table[i];
        // Vendor and device have no wildcard, so the 0xFFFF catch-all is reached as the fallback
        // above and not by matching. In the generic table, 0xC41A/0xF002 finds the M012 name and
        // 0xC41A/0xF009 ends as "Unknown Device".
        if (row.Vendor != Ids->Vendor || row.Device != Ids->Device) continue;
        if (row.Revision != VEK_ANY_REVISION && row.Revision != Ids->Revision) continue;
        if (row.SubVendor != VEK_ANY_ID && row.SubVendor != Ids->SubVendor) continue;
        if (row.SubDevice != VEK_ANY_ID && row.SubDevice != Ids->SubDevice) continue;
        // The first matching row ends the search, so rows for a particular subsystem or revision
        // must stand before wildcard rows of the same device. A matching row without a name keeps
        // the fallback.
        if (row.AdapterName != nullptr) name = row.AdapterName;
        break;
    }
    // *NameLength is left alone when there is no name, so the caller has to set it beforehand.
    if (name != nullptr) *NameLength = static_cast<UINT32>(std::strlen(name));
    return name;
}

VEK_STATUS _VekGetDeviceBrandingStringFromVendorInfoTable(const VEK_ADAPTER_VENDOR_INFO *Ids, CHAR *Buffer,
                                                          UINT32 *Length, const ADAPTER_NAME_LOOKUP_TABLE_ENTRY *Table,
                                                          UINT32 Count) {
    if (Ids == nullptr || Buffer == nullptr || Length == nullptr || Table == nullptr || Count == 0) {
        return VEK_INVALID_PARAMETER;
    }
    UINT32 name_length = 0;
    // name_length only satisfies the lookup's signature; _VekCopyName measures the name again, and
    // its status is the result.
    return _VekCopyName(_VekLookupBrandingString(Ids, &name_length, Table, Count), Buffer, Length);
}

VEK_STATUS _VekGetDeviceBrandingStringFromModuleTable(VEK_DEVICE_LOCATION *Location, CHAR *Buffer, UINT32 *Length,
                                                      const ADAPTER_NAME_LOOKUP_TABLE_ENTRY *Table, UINT32 Count) {
    if (Location == nullptr || Buffer == nullptr || Length == nullptr || Table == nullptr || Count == 0) {
        return VEK_INVALID_PARAMETER;
    }
    // Zeroed ids double as the answer when an allocation below fails: the lookup still runs, and
    // with the generic table it yields "Unknown Device".
    VEK_ADAPTER_VENDOR_INFO ids{};
    if (VekIsDeviceLocationAVekDeviceLocation(Location)) {
        auto *device = static_cast<VEK_DEVICE *>(_VekAllocateMemory(sizeof(VEK_DEVICE), __FILE__, __LINE__));
        if (device != nullptr) {
            VekGetDeviceInformation(*Location, device);
            // The ids are copied out before the block is freed. The initializer is positional, so
            // its order must follow the fields of VEK_ADAPTER_VENDOR_INFO.
            ids = {device->VendorId, device->DeviceId, device->SubVendorId, device->SubSystemId, device->RevisionId};
            _VekFreeMemory(device, __FILE__, __LINE__);
        }
    } else {
        auto *header = static_cast<PCI_DEVICE *>(_VekAllocateMemory(sizeof(PCI_DEVICE), __FILE__, __LINE__));
        if (header != nullptr) {
            VekGetPciDeviceInformation(*Location, header, 16);
            ids = {header->VendorId, header->DeviceId, header->SubsystemVendorId, header->SubsystemId,
                   header->RevisionId};
            _VekFreeMemory(header, __FILE__, __LINE__);
        }
    }
    return _VekGetDeviceBrandingStringFromVendorInfoTable(&ids, Buffer, Length, Table, Count);
}

VEK_STATUS VekGetDeviceBrandingString(VEK_DEVICE_LOCATION *Location, CHAR *Buffer, UINT32 *Length) {
    if (Location == nullptr || Buffer == nullptr || Length == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 module = 0;
    // Adapter modules are asked first, and the index they set routes the request to the module's
    // own names; the generic table serves only devices that no module claims.
    if (VekDoesAnyModuleSupportDevice(Location, &module)) {
        return VekModuleGetDeviceBrandingString(Location, Buffer, Length, module);
    }
    return _VekBrandingFromTable<Global_GenericAdapterLookupTable>(Location, Buffer, Length);
}

// The same choice between module and generic table, made from ids the caller already has, so no
// device location is needed.
VEK_STATUS VekGetDeviceBrandingStringFromVendorInfo(VEK_ADAPTER_VENDOR_INFO *Ids, CHAR *Buffer, UINT32 *Length) {
    if (Ids == nullptr || Buffer == nullptr || Length == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 module = 0;
    if (VekDoesAnyModuleSupportDeviceFromVendorInfo(Ids, &module)) {
        return VekModuleGetDeviceBrandingStringFromVendorInfo(Ids, Buffer, Length, module);
    }
    return _VekBrandingFromVendorInfoTable<Global_GenericAdapterLookupTable>(Ids, Buffer, Length);
}

VEK_STATUS VekGetPciDeviceBrandingString(PCI_DEVICE *Header, CHAR *Buffer, UINT32 *Length) {
    if (Header == nullptr || Buffer == nullptr || Length == nullptr) return VEK_INVALID_PARAMETER;
    VEK_DEVICE_LOCATION location{};
    // The header is turned into a location so that this name comes from the same path as
    // VekGetDeviceBrandingString and cannot differ from it.
    VekGetDeviceLocationFromPciDevice(Header, &location);
    return VekGetDeviceBrandingString(&location, Buffer, Length);
}

VEK_STATUS VekGetAdapterBrandingString(VEK_ADAPTER_HANDLE Handle, CHAR *Buffer, UINT32 *Length) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // The capacity is saved because the lookup overwrites *Length with the name's length. Length
    // may still be null here; the lookup is what refuses it.
    const UINT32 size = Length != nullptr ? *Length : 0;
    const VEK_STATUS status = VekGetDeviceBrandingString(&Handle->DeviceLocation, Buffer, Length);
    if (status != VEK_SUCCESS) return status;
    const VEK_ADAPTER_VENDOR_INFO &ids = Handle->VendorInfo;
    // The replacement applies to one exact set of four ids, with the revision left out, and only
    // if the EEPROM init flag is set, which is tested before the EEPROM is read.
    if (ids.Vendor != VEK_NVM_BRANDED_IDS.Vendor || ids.Device != VEK_NVM_BRANDED_IDS.Device ||
        ids.SubVendor != VEK_NVM_BRANDED_IDS.SubVendor || ids.SubDevice != VEK_NVM_BRANDED_IDS.SubDevice ||
        (Handle->InitFlags & VEK_INIT_FLAG_EEPROM) == 0) {
        return status;
    }
    UINT16 word = 0;
    // A clear bit selects the replacement name. If the read fails, the name already in the buffer
    // stays.
    if (VekReadEeprom16(Handle, VEK_NVM_BRANDED_WORD, &word) == VEK_SUCCESS && (word & VEK_NVM_BRANDED_BIT) == 0) {
        // The replacement is cut to the caller's buffer like every name; the status stays the lookup's.
        UINT32 remembered = size;
        // The saved capacity is passed, not *Length: with a 64-byte buffer and a 30-character
        // looked-up name, *Length is now 30 and would cut the replacement to 29 characters.
        _VekCopyName(VEK_NVM_BRANDED_NAME, Buffer, &remembered);
        *Length = remembered;
    }
    return status;
}

// ---- Physical-layer names -------------------------------------------------------------------------------------

namespace {
// Type is matched as a whole value and not bit by bit, so a combination needs a row of its own:
// 0xA80 is 0x800 | 0x200 | 0x80 and names all three layers.
struct PhyLayerName {
    UINT32 Type;
    const CHAR *Name;
};
constexpr PhyLayerName kPhyLayerNames[] = {
    {0x0, "Unknown"},
    {0x1, "10GBase-T"},
    {0x2, "1000Base-T"},
    {0x3, "10GBase-T / 1000Base-T"},
    {0x4, "100Base-TX"},
    {0x7, "10GBase-T / 1000Base-T / 100Base-TX"},
    {0x8, "SFP Plus CU"},
    {0x10, "10GBase-LR"},
    {0x20, "10GBase-LRM"},
    {0x40, "10GBase-SR"},
    {0x80, "10GBase-KX4"},
    {0x100, "10GBase-CX4"},
    {0x200, "1000Base-KX"},
    {0x280, "10GBase-KX4 / 1000Base-KX"},
    {0x400, "1000Base-BX"},
    {0x800, "10GBase-KR"},
    {0x880, "10GBase-KR / 10GBase-KX4"},
    {0xA80, "10GBase-KR / 10GBase-KX4 / 1000Base-KX"},
    {0x2000, "SFP Plus Active DA"},
    {0x4000, "40GBase-KR4"},
    {0x8000, "40GBase-CR4"},
    {0x10000, "10GBase-CR1"},
    {0x20000, "40GBase-SR4"},
    {0x40000, "40GBase-LR4"},
    {0x80000, "20GBase-KR2"},
    {0x100000, "1GBase-SGMII"},
    {0x200000, "10GBase-XFI"},
    {0x400000, "10GBase-SFI"},
    {0x800000, "40GBase-XLAUI"},
    {0x1000000, "40GBase-XLPPI"},
};
}  // namespace

const CHAR *_VekPhyLayerTypeName(UINT32 Type) {
    for (const PhyLayerName &entry : kPhyLayerNames) {
        // Exact comparison means that an unlisted combination finds nothing: 0x5, which is 0x1 |
        // 0x4, gives "None", while 0 gives "Unknown". The returned literals stay valid for the
        // whole run.
        if (entry.Type == Type) return entry.Name;
    }
    return "None";
}

VEK_STATUS VekGetPhyLayerTypeString(VEK_ADAPTER_HANDLE Handle, CHAR *Buffer, UINT32 *Length) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Buffer == nullptr || Length == nullptr) return VEK_INVALID_PARAMETER;
    // The type's status is not looked at: a family that cannot tell leaves it at 0, "Unknown".
    VEK_PHYSICAL_LAYER_TYPE type{};
    if (Handle->NdiFunctions.VekFuncGetSupportedPhysicalLayerType != nullptr) {
        Handle->NdiFunctions.VekFuncGetSupportedPhysicalLayerType(Handle, &type);
    }
    return _VekCopyName(_VekPhyLayerTypeName(static_cast<UINT32>(type)), Buffer, Length);
}

// ---- Flash chip names -------------------------------------------------------------------------------------------

VEK_STATUS _VekLookupFlashChipIdAndStatus(UINT16 FlashId, const CHAR **Name) {
    // Cleared first, so the early return below leaves a null name. Name itself may be null when
    // only the status is wanted.
    if (Name != nullptr) *Name = nullptr;
    // These ids mean that no chip answered, so they are sorted out before the chip table is
    // searched.
    switch (FlashId) {
        case 0x0000:
        case 0x9090:
        case 0x9292:
        case 0xE700:
        case 0xFFFF:
            return VEK_FLASH_DOES_NOT_EXIST;
        default:
            break;
    }
    UINT16 id = FlashId;
    const VEK_FLASH_CHIP_INFORMATION *chip = nullptr;
    _VekGetFlashChipInformationById(&id, &chip);
    if (Name != nullptr) *Name = chip->StringName;
    return VEK_SUCCESS;
}

VEK_STATUS VekGetFlashChipIdString(VEK_ADAPTER_HANDLE Handle, CHAR *Buffer, UINT32 *Length) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Handle->NdiFunctions.VekFuncGetFlashChipIdString != nullptr) {
        const VEK_STATUS status = Handle->NdiFunctions.VekFuncGetFlashChipIdString(Handle, Buffer, Length);
        // The family's own function decides unless it reports VEK_NOT_IMPLEMENTED; other failures
        // are returned and do not fall back to the general lookup below.
        if (status != VEK_NOT_IMPLEMENTED) return status;
    }
    if (Buffer == nullptr || Length == nullptr) return VEK_INVALID_PARAMETER;
    UINT16 id = 0;
    VEK_STATUS status = VekGetFlashChipId(Handle, &id);
    if (status == VEK_SUCCESS) {
        const CHAR *name = nullptr;
        // Serial flash takes its name from the description already held in the adapter structure;
        // other flash is looked up by the id just read.
        if (Handle->FlashInfo.SerialFlash) {
            name = Handle->FlashInfo.FlashChipInfo.StringName;
            if (name == nullptr) status = VEK_FLASH_DOES_NOT_EXIST;
        } else {
            status = _VekLookupFlashChipIdAndStatus(id, &name);
        }
        // Here the copy's own status is returned, so a short buffer shows up as
        // VEK_NOT_ENOUGH_SPACE.
        if (status == VEK_SUCCESS) return _VekCopyName(name, Buffer, Length);
    }
    // The two failures below still put readable text in the buffer, but the caller gets the flash
    // status and not the copy's. Other failures leave Buffer and *Length untouched at this point.
    if (status == VEK_FLASH_DOES_NOT_EXIST) {
        _VekCopyName("No FLASH", Buffer, Length);
    } else if (status == VEK_FLASH_ID_IS_UNKNOWN) {
        CHAR text[32];
        // The precision pads with zeros to four upper-case digits: id 0x1F becomes "Unknown
        // [001F]". A 16-bit id never needs more, so the text is 14 characters and fits.
        std::snprintf(text, sizeof(text), "Unknown [%-4.4X]", static_cast<unsigned>(id));
        _VekCopyName(text, Buffer, Length);
    }
    return status;
}
