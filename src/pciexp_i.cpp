// PCI Express configuration space: access to the 4 KB extended space of a function and its capability
// searches, the enumeration of segment 0, the store of saved configuration spaces, bridges and hot-plug
// slots, and the direct path through the memory-mapped configuration region.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "pci_i.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekfirmware.h"
#include "vekmemory.h"
#include "vekos.h"

// Holds configuration images from _VekStoreConfigSpace until _VekRestoreConfigSpace writes them
// back. Dword 0 of an image doubles as the in-use mark, and the location beside it is the search
// key. A restore does not free the entry, so a later save of the same function overwrites it in
// place. These tables are plain globals with no locking in this code, so callers have to serialise
// their use.
VEK_PCI_EXP_CONFIG_STORE_ENTRY Global_PciExpConfigStore[VEK_PCI_EXP_CONFIG_STORE_SIZE] = {};
// Used as a stack: FindHotPlugDevice pushes the device and then the bridges above it, and
// VekPowerOnSlot pops from the end. Entries at or beyond the index below are stale.
VEK_DEVICE_LOCATION Global_SavedDeviceLocations[VEK_SAVED_DEVICE_LOCATIONS_SIZE] = {};
// The number of valid entries, which is also the slot for the next one. Setting it to 0 is enough
// to forget them all.
UINT32 Global_SavedDeviceLocationMaxIndex = 0;
// How many bytes of configuration space each store entry holds (256 for a function without the extended
// space, else 4096); kept beside the entries so that their layout stays as it is.
UINT32 Global_PciExpConfigStoreBytes[VEK_PCI_EXP_CONFIG_STORE_SIZE] = {};

namespace {

constexpr UINT32 kCapabilitiesPointerOffset = 0x34;
// Also the bound that ends a capability list whose pointers form a loop. The figure follows from
// 256 - 64 = 192 bytes behind the header at 4 bytes for each entry.
constexpr UINT32 kMaxCapabilities = 48;  // the standard configuration space holds no more
constexpr UINT8 kStatusCapabilitiesList = 0x10;  // bit 4 of the status register (byte 6)

// One byte of the live configuration space, read through its dword.
VEK_STATUS ReadConfigByte(const VEK_DEVICE_LOCATION &Location, UINT32 ByteOffset, UINT8 &Byte) {
    UINT32 dword = 0;
    // Offset 0x35, for example, is read from dword 13 and shifted right by 8. Byte is assigned
    // even when the read fails, so the caller must test the status first.
    const VEK_STATUS status = _VekOSReadPciExConfig32(Location, ByteOffset / 4, &dword);
    Byte = static_cast<UINT8>(dword >> (8 * (ByteOffset % 4)));
    return status;
}

}  // namespace

VEK_STATUS VekReadPciExConfigspace(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT32 ByteCount,
                                   UINT8 *Buffer) {
    // The test covers the start offset; the count and the buffer go to the back end as given.
    if (ByteOffset >= PCI_EXPRESS_CONFIG_BYTES) return VEK_INVALID_PARAMETER;
    return _VekOsReadPciExConfigSpace(Location, ByteOffset, ByteCount, Buffer);
}

VEK_STATUS VekWritePciExConfigSpace(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT32 ByteCount,
                                    UINT8 *Buffer) {
    if (ByteOffset >= PCI_EXPRESS_CONFIG_BYTES) return VEK_INVALID_PARAMETER;
    return _VekOsWritePciExConfigSpace(Location, ByteOffset, ByteCount, Buffer);
}

VEK_STATUS VekReadPciExConfig32(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 *Value) {
    if (Value == nullptr || DwordIndex >= PCI_EXPRESS_CONFIG_DWORDS) return VEK_INVALID_PARAMETER;
    return _VekOSReadPciExConfig32(Location, DwordIndex, Value);
}

VEK_STATUS VekWritePciExConfig32(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 Value) {
    if (DwordIndex >= PCI_EXPRESS_CONFIG_DWORDS) return VEK_INVALID_PARAMETER;
    return _VekOSWritePciExConfig32(Location, DwordIndex, Value);
}

VEK_STATUS VekWritePciExConfig8(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT8 Value) {
    // The last accepted offset is 4095, the final byte of the extended space.
    if (ByteOffset > PCI_EXPRESS_CONFIG_BYTES - 1) return VEK_INVALID_PARAMETER;
    return VekWritePciExConfigSpace(Location, ByteOffset, 1, &Value);
}

VEK_STATUS VekWritePciExConfig16(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT16 Value) {
    // The last accepted offset is 4094, so that the second byte still lies within the 4096.
    if (ByteOffset > PCI_EXPRESS_CONFIG_BYTES - 2) return VEK_INVALID_PARAMETER;
    UINT8 bytes[2];
    // Copying keeps the host's byte order. On a little-endian machine the low byte goes to the
    // lower offset, which is the order of PCI configuration space.
    std::memcpy(bytes, &Value, sizeof bytes);
    return VekWritePciExConfigSpace(Location, ByteOffset, sizeof bytes, bytes);
}

VEK_STATUS VekReadPciExConfigVariable(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 ByteFlags,
                                      UINT32 *Value) {
    if (Value == nullptr || DwordIndex >= PCI_EXPRESS_CONFIG_DWORDS) return VEK_INVALID_PARAMETER;
    UINT32 dword = 0;
    // The masked result is stored even after a failure, so the status decides whether it means
    // anything.
    const VEK_STATUS status = VekReadPciExConfig32(Location, DwordIndex, &dword);
    UINT32 keep = 0;
    for (UINT32 k = 0; k < 4; ++k) {
        if (ByteFlags & (1u << k)) keep |= 0xFFu << (8 * k);
    }
    *Value = dword & keep;
    return status;
}

VEK_STATUS VekWritePciExConfigVariable(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 ByteFlags,
                                       UINT32 Value) {
    if (DwordIndex >= PCI_EXPRESS_CONFIG_DWORDS) return VEK_INVALID_PARAMETER;
    // Bits above the four byte flags are dropped here, so a value such as 0x1F counts as a full
    // dword write in the comparisons below.
    const UINT32 flags = ByteFlags & 0xF;
    const UINT32 offset = DwordIndex * 4;
    // The widest single access that touches just the selected bytes is used. Rewriting unselected
    // bytes could clear status bits that react to a written 1.
    if (flags == 0xF) return VekWritePciExConfig32(Location, DwordIndex, Value);
    if (flags == 0x3) return VekWritePciExConfig16(Location, offset, static_cast<UINT16>(Value));
    // The value is positioned as in the dword, so the upper word comes from bits 16-31: flags 0xC
    // with 0xABCD1234 write 0xABCD at offset + 2.
    if (flags == 0xC) return VekWritePciExConfig16(Location, offset + 2, static_cast<UINT16>(Value >> 16));
    // Stands as the result when no flag is set: a write of nothing is reported as an invalid
    // parameter.
    VEK_STATUS status = VEK_INVALID_PARAMETER;
    // Handles the patterns that are neither a full dword nor an aligned half. Flags 0x6 become two
    // byte writes, at offset + 1 and offset + 2, in rising order.
    for (UINT32 k = 0; k < 4; ++k) {
        if (flags & (1u << k)) status = VekWritePciExConfig8(Location, offset + k, static_cast<UINT8>(Value >> (8 * k)));
    }
    return status;
}

VEK_STATUS VekGetPciExDeviceInformation(VEK_DEVICE_LOCATION Location, UINT32 *Dwords, UINT32 DwordCount) {
    if (Dwords == nullptr || DwordCount == 0 || DwordCount > PCI_EXPRESS_CONFIG_DWORDS) return VEK_INVALID_PARAMETER;
    std::memset(Dwords, 0, sizeof(UINT32) * DwordCount);
    VEK_STATUS status = VEK_SUCCESS;
    // Stops at the first failing dword. The ones after it keep the 0 from the clearing above, so a
    // caller sees no stale data behind the failure.
    for (UINT32 index = 0; index < DwordCount && status == VEK_SUCCESS; ++index) {
        status = _VekOSReadPciExConfig32(Location, index, &Dwords[index]);
    }
    UINT16 substitute = 0;
    // Applied last because the loop would overwrite dword 0, and independent of the read status.
    // After a failure dword 0 may therefore hold a substituted id although the device did not
    // answer.
    if (VekGetSubstitutedDeviceId(&Location, &substitute) == VEK_SUCCESS) {
        Dwords[0] = VEK_SUBSTITUTED_VENDOR_ID | UINT32{substitute} << 16;
    }
    return status;
}

// ---- Capabilities ----------------------------------------------------------------------------------------

UINT8 *VekFindPciExCapability(UINT8 *ConfigImage, UINT8 CapabilityId, UINT32 *Offset) {
    if (ConfigImage == nullptr || CapabilityId == 0) return nullptr;
    // Byte 6 is the low half of the status register. When the bit is clear the pointer at 0x34 is
    // not meaningful, so it is not followed.
    if ((ConfigImage[6] & kStatusCapabilitiesList) == 0) return nullptr;
    UINT32 pointer = ConfigImage[kCapabilitiesPointerOffset];
    // Excluding 0xFF leaves 254 as the highest pointer, and its successor byte is then 255. An
    // image of 256 bytes is therefore enough, even though a larger one may be passed.
    for (UINT32 entries = 0; entries < kMaxCapabilities && pointer != 0 && pointer != 0xFF; ++entries) {
        if (ConfigImage[pointer] == CapabilityId) {
            if (Offset != nullptr) *Offset = pointer;
            return ConfigImage + pointer;
        }
        // The id byte is followed by the offset of the next entry. That offset counts from the
        // start of the configuration space, not from the current entry.
        pointer = ConfigImage[pointer + 1];
    }
    return nullptr;
}

VEK_STATUS VekHasPciExCapability(const VEK_DEVICE_LOCATION *Location, UINT8 CapabilityId, UINT32 *Offset) {
    if (Location == nullptr) return VEK_INVALID_PARAMETER;
    VEK_DEVICE_LOCATION location = *Location;
    // Such a location is reduced to its PCI address, with the other members empty, before it goes
    // to the configuration reads.
    if (VekIsDeviceLocationAVekDeviceLocation(Location)) {
        location = VEK_DEVICE_LOCATION{};
        location.Pci = Location->Pci;
    }
    UINT8 pointer = 0;
    // The live search does not consult the capabilities bit of the status register, as
    // VekFindPciExCapability does. It relies on the pointer values 0 and 0xFF to end the list.
    VEK_STATUS status = ReadConfigByte(location, kCapabilitiesPointerOffset, pointer);
    for (UINT32 entries = 0; entries < kMaxCapabilities; ++entries) {
        // This one test serves two reads: the initial pointer before the loop and the next pointer
        // at the end of each pass.
        if (status != VEK_SUCCESS) return status;
        if (pointer == 0 || pointer == 0xFF) break;
        UINT8 id = 0;
        status = ReadConfigByte(location, pointer, id);
        if (status != VEK_SUCCESS) return status;
        if (id == CapabilityId) {
            if (Offset != nullptr) *Offset = pointer;
            return VEK_SUCCESS;
        }
        // pointer is both source and destination. The offset is computed and passed by value
        // before the call assigns the new pointer, so the two do not interfere.
        status = ReadConfigByte(location, pointer + 1u, pointer);
    }
    // After the 48th entry the loop ends without testing the last pointer read. A failure there is
    // returned as itself and not disguised as a missing capability.
    return status != VEK_SUCCESS ? status : VEK_PCI_CAPABILITY_NOT_FOUND;
}

// ---- Enumeration of segment 0 ------------------------------------------------------------------------------

namespace {

constexpr UINT32 kMaxScanAttempts = 5;
// Together they span 256 * 32 * 8 = 65536 possible functions, one more than a UINT16 can count.
constexpr UINT32 kBuses = 256, kDevices = 32, kFunctions = 8;
constexpr UINT32 kMultiFunctionBit = 1u << 23;  // bit 7 of the header type, in dword 3
constexpr UINT32 kLogMask = 0x400000;

bool FunctionPresent(const VEK_DEVICE_LOCATION &Location, UINT32 *HeaderDword = nullptr) {
    UINT32 id = 0;
    // A position without a function normally reads as all ones. An id of 0 is treated the same
    // way, which fits the store, where a first dword of 0 means a free entry.
    if (_VekOSReadPciExConfig32(Location, 0, &id) != VEK_SUCCESS || id == 0 || id == 0xFFFFFFFFu) return false;
    // A failed header read does not undo the presence already established. The header becomes 0,
    // so the walk treats the device as having a single function.
    if (HeaderDword != nullptr && _VekOSReadPciExConfig32(Location, 3, HeaderDword) != VEK_SUCCESS) *HeaderDword = 0;
    return true;
}

// Calls `Found` for every function of segment 0 in bus, device, function order until it returns false.
template <typename VISIT>
void WalkSegment0(VISIT Found) {
    for (UINT32 bus = 0; bus < kBuses; ++bus) {
        for (UINT32 device = 0; device < kDevices; ++device) {
            UINT32 header = 0;
            const VEK_DEVICE_LOCATION first = _VekMakePciLocation(0, bus, device, 0);
            // Function 0 decides for the whole device: when it is absent, functions 1 to 7 are not
            // probed. That saves seven reads for each empty device position.
            if (!FunctionPresent(first, &header)) continue;
            if (!Found(first)) return;
            // The other numbers are probed just for devices that declare several functions. A
            // single-function device may answer on all eight numbers and would otherwise be listed
            // repeatedly.
            if ((header & kMultiFunctionBit) == 0) continue;
            for (UINT32 function = 1; function < kFunctions; ++function) {
                const VEK_DEVICE_LOCATION location = _VekMakePciLocation(0, bus, device, function);
                if (FunctionPresent(location) && !Found(location)) return;
            }
        }
    }
}

}  // namespace

UINT16 _VekReadPciExDeviceCount() {
    UINT32 count = 0;
    // Counting ends at 65535. A segment with all 65536 functions present would otherwise wrap to 0
    // in the UINT16 result and look empty.
    WalkSegment0([&](const VEK_DEVICE_LOCATION &) { return ++count < 0xFFFF; });
    return static_cast<UINT16>(count);
}

VEK_STATUS _VekReadPciExDevice(VEK_DEVICE_LOCATION *Locations, UINT16 *Count) {
    if (Locations == nullptr || Count == nullptr) return VEK_INVALID_PARAMETER;
    const UINT16 room = *Count;
    UINT16 filled = 0;
    // The callback writes before it compares, so a room of 0 must not start the walk at all.
    if (room != 0) {
        WalkSegment0([&](const VEK_DEVICE_LOCATION &location) {
            Locations[filled++] = location;
            // Returning false once the array is full ends the walk before another element could be
            // written. With a room of 2, the second location is stored and then 2 < 2 stops it. A
            // truncated list still returns VEK_SUCCESS.
            return filled < room;
        });
    }
    *Count = filled;
    return VEK_SUCCESS;
}

VEK_STATUS VekScanPciExBus(VEK_DEVICE_LOCATION *Locations, UINT32 *Count) {
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    // Taken once before the loop, because *Count is overwritten on every attempt and an empty pass
    // would leave no room for the next. Larger values are clamped to 65535 and not truncated.
    const UINT16 room = static_cast<UINT16>(std::min<UINT32>(*Count, 0xFFFF));
    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 attempt = 0; attempt < kMaxScanAttempts; ++attempt) {
        UINT16 found = 0;
        if (Locations == nullptr) {
            found = _VekReadPciExDeviceCount();
            // Set even when the count is 0, so a counting caller has to accept this status as the
            // normal outcome.
            status = VEK_NOT_ENOUGH_SPACE;  // the count is the answer
        } else {
            found = room;
            status = _VekReadPciExDevice(Locations, &found);
        }
        *Count = found;
        // A pass that found something ends the retries. With an array of room 0 nothing can be
        // found, so all five attempts are used up and the status is still VEK_SUCCESS.
        if (found != 0) break;
        VekMaskedDebugPrint(kLogMask, "Reattempting scan of PCI bus - no devices were located.\n");
    }
    return status;
}

// ---- Saved configurations ------------------------------------------------------------------------------------

namespace {

bool SameFunction(const VEK_DEVICE_LOCATION &First, const VEK_DEVICE_LOCATION &Second) {
    // Compares the address fields alone. A location that carries further data therefore matches
    // the plain form kept in the store.
    return First.Pci.Segment == Second.Pci.Segment && First.Pci.Bus == Second.Pci.Bus &&
           First.Pci.Device == Second.Pci.Device && First.Pci.Function == Second.Pci.Function;
}

bool EntryUsed(UINT32 Index) { return Global_PciExpConfigStore[Index].ConfigSpace[0] != 0; }

// The used entry holding the location, or -1.
INT32 StoredEntry(const VEK_DEVICE_LOCATION &Location) {
    for (UINT32 index = 0; index < VEK_PCI_EXP_CONFIG_STORE_SIZE; ++index) {
        // The in-use test matters: a cleared entry has an all-zero location and would otherwise
        // match segment 0, bus 0, device 0, function 0.
        if (EntryUsed(index) && SameFunction(Global_PciExpConfigStore[index].Location, Location)) {
            return static_cast<INT32>(index);
        }
    }
    return -1;
}

VEK_DEVICE_LOCATION PlainLocation(const VEK_DEVICE_LOCATION &Location) {
    // Keeps the four address fields and drops whatever else the caller's location carries, so that
    // stored and compared locations have one form.
    return _VekMakePciLocation(Location.Pci.Segment, Location.Pci.Bus, Location.Pci.Device, Location.Pci.Function);
}

VEK_STATUS StoreFunction(const VEK_DEVICE_LOCATION &Location) {
    BOOLEAN is_new = FALSE;
    // The slot is chosen before the device is read, so a full store is reported without the long
    // read. Nothing is reserved yet: the entry stays free until its first dword is filled in
    // below.
    const INT32 index = _VekFindStorageForConfigSpace(Location, &is_new);
    VekMaskedDebugPrint(kLogMask, "Index returned from VekFindStorageForConfigSpace %d\n", index);
    if (index < 0) return VEK_NOT_ENOUGH_SPACE;
    VEK_PCI_EXP_CONFIG_STORE_ENTRY &entry = Global_PciExpConfigStore[index];
    // Read into a copy first: a failed read leaves an earlier saved image as it was.
    auto image = std::make_unique<UINT32[]>(PCI_EXPRESS_CONFIG_DWORDS);
    UINT32 bytes = PCI_EXPRESS_CONFIG_BYTES;
    // The first attempt covers all 1024 dwords. A function that offers the standard space alone is
    // expected to fail somewhere beyond dword 63 and then gets the shorter read.
    VEK_STATUS status = VekGetPciExDeviceInformation(Location, image.get(), PCI_EXPRESS_CONFIG_DWORDS);
    if (status != VEK_SUCCESS) {
        // A function without the extended space has the 256 bytes of the standard one.
        constexpr UINT32 kStandardDwords = 64;
        // The shorter read clears and refills the first 64 dwords. Later ones may still hold data
        // from the first attempt, which does no harm because just `bytes` bytes are copied into
        // the entry.
        if (VekGetPciExDeviceInformation(Location, image.get(), kStandardDwords) == VEK_SUCCESS && image[0] != 0) {
            bytes = kStandardDwords * 4;
            status = VEK_SUCCESS;
        }
    }
    VekMaskedDebugPrint(kLogMask, "Status returned from vekgetPciExdevInfo %d\n", static_cast<int>(status));
    if (status != VEK_SUCCESS) return status;
    if (image[0] == 0) return VEK_NOT_VALID_PCI_SLOT;  // nothing answers: an entry would look free
    // The whole entry is cleared because a 256-byte image may replace an earlier 4096-byte one,
    // whose tail would otherwise remain.
    std::memset(entry.ConfigSpace, 0, sizeof entry.ConfigSpace);
    std::memcpy(entry.ConfigSpace, image.get(), bytes);
    entry.Location = PlainLocation(Location);
    // Must be kept in step with the image, since RestoreEntry takes its write length from here. A
    // stale 4096 would send writes to an extended space that the function does not have.
    Global_PciExpConfigStoreBytes[index] = bytes;
    return VEK_SUCCESS;
}

VEK_STATUS RestoreEntry(UINT32 Index) {
    VEK_PCI_EXP_CONFIG_STORE_ENTRY &entry = Global_PciExpConfigStore[Index];
    // A length of 0 means none was recorded, and the full 4096 bytes are assumed.
    const UINT32 bytes = Global_PciExpConfigStoreBytes[Index] != 0 ? Global_PciExpConfigStoreBytes[Index]
                                                                   : PCI_EXPRESS_CONFIG_BYTES;
    // Written as one range from offset 0 to the location kept in the entry, not to one supplied by
    // the caller.
    return VekWritePciExConfigSpace(entry.Location, 0, bytes, reinterpret_cast<UINT8 *>(entry.ConfigSpace));
}

}  // namespace

BOOLEAN _VekIsMultiFunctionDevice(VEK_DEVICE_LOCATION Location) {
    UINT32 header = 0;
    // A failed read counts as single-function, so _VekStoreConfigSpace then tries the given
    // function alone and reports that function's own error.
    if (VekReadPciExConfig32(Location, 3, &header) != VEK_SUCCESS) return FALSE;
    return (header & kMultiFunctionBit) != 0 ? TRUE : FALSE;
}

INT32 _VekFindStorageForConfigSpace(VEK_DEVICE_LOCATION Location, BOOLEAN *IsNew) {
    VekMaskedDebugPrint(kLogMask, " FUNC: VekFindStorageForConfigSpace \n");
    // An existing entry is looked for before a free one. Otherwise a second save would create a
    // duplicate, and the restore, which takes the first match, could write back the older image.
    INT32 index = StoredEntry(Location);
    if (index >= 0) {
        VekMaskedDebugPrint(kLogMask, "found a match in PciExpConfigStore\n");
        if (IsNew != nullptr) *IsNew = FALSE;
    } else {
        VekMaskedDebugPrint(kLogMask, "Now we will try to find an empty spot in PciExpConfigStore\n");
        for (UINT32 candidate = 0; candidate < VEK_PCI_EXP_CONFIG_STORE_SIZE; ++candidate) {
            // The lowest free index wins. If none is free, index keeps the -1 from StoredEntry and
            // *IsNew is left as the caller set it.
            if (!EntryUsed(candidate)) {
                index = static_cast<INT32>(candidate);
                if (IsNew != nullptr) *IsNew = TRUE;
                break;
            }
        }
    }
    VekMaskedDebugPrint(kLogMask, "Index at the end of VekfindStorageForConfigSpace %d\n", index);
    return index;
}

VEK_STATUS _VekStoreConfigSpace(VEK_DEVICE_LOCATION Location) {
    VekMaskedDebugPrint(kLogMask, " FUNC: _VekStoreConfigSpace \n");
    // A multi-function device is saved as a whole, whichever of its functions was passed in,
    // because cutting the slot power resets all of them.
    if (!_VekIsMultiFunctionDevice(Location)) return StoreFunction(Location);
    VekMaskedDebugPrint(kLogMask, "Multiport adapter\n");
    VEK_STATUS first_failure = VEK_SUCCESS;
    bool stored = false;
    for (UINT32 function = 0; function < kFunctions; ++function) {
        const VEK_DEVICE_LOCATION sibling =
            _VekMakePciLocation(Location.Pci.Segment, Location.Pci.Bus, Location.Pci.Device, function);
        UINT32 id = 0;
        // Gaps in the function numbers are normal, so a silent function is skipped and is not an
        // error.
        if (VekReadPciExConfig32(sibling, 0, &id) != VEK_SUCCESS || id == 0xFFFFFFFFu) continue;
        VekMaskedDebugPrint(kLogMask, "Function %d is implemented\n", static_cast<int>(function));
        const VEK_STATUS status = StoreFunction(sibling);
        stored = true;
        // The first failure is remembered and the loop goes on, so the remaining functions are
        // still saved. The caller sees a failure even if later functions succeeded.
        if (status != VEK_SUCCESS && first_failure == VEK_SUCCESS) first_failure = status;
    }
    // Reached when none of the eight functions answered and no save was attempted.
    if (!stored) return VEK_NOT_ENOUGH_SPACE;
    return first_failure;
}

VEK_STATUS _VekRestoreConfigSpace(VEK_DEVICE_LOCATION Location) {
    VekMaskedDebugPrint(kLogMask, " FUNC: _VekRestoreConfigSpace \n");
    // The search looks for an exact function match, so the location must be one that was saved
    // itself. The entry stays in use afterwards and can be restored again.
    const INT32 index = StoredEntry(Location);
    if (index < 0) {
        VekMaskedDebugPrint(kLogMask, "The Config space is missing in the store, cannot be restored\n");
        return VEK_ADAPTER_HANDLE_IS_INVALID;
    }
    const UINT32 *image = Global_PciExpConfigStore[index].ConfigSpace;
    VekMaskedDebugPrint(kLogMask, "Restoring configuration space of vendor 0x%04X, device 0x%04X\n",
                        static_cast<unsigned>(image[0] & 0xFFFF), static_cast<unsigned>(image[0] >> 16));
    // The requested function is written before its siblings, and the loop below then leaves it
    // out, so it is not written twice.
    VEK_STATUS status = RestoreEntry(static_cast<UINT32>(index));
    // The saved header tells whether the device had several functions: the live one may be just waking.
    if ((image[3] & kMultiFunctionBit) != 0) {
        VekMaskedDebugPrint(kLogMask, "Multiport device, need to write back config for all other functions !!\n");
        for (UINT32 function = 0; function < kFunctions; ++function) {
            if (function == Location.Pci.Function) {
                VekMaskedDebugPrint(kLogMask, "skipping the original function this time\n");
                continue;
            }
            const INT32 sibling = StoredEntry(
                _VekMakePciLocation(Location.Pci.Segment, Location.Pci.Bus, Location.Pci.Device, function));
            // Functions that were not saved have no entry and are passed over silently.
            if (sibling >= 0) status = RestoreEntry(static_cast<UINT32>(sibling));
        }
    }
    return status;
}

// ---- Bridges and slots ---------------------------------------------------------------------------------------

namespace {

constexpr UINT8 kBridgeClass = 0x06;
constexpr UINT32 kRegisterSetBytes = sizeof(VEK_PCI_EXP_CAP_REG_SET);
constexpr UINT32 kSlotControlOffset = offsetof(VEK_PCI_EXP_CAP_REG_SET, SlotControl);
constexpr UINT32 kDeviceControlOffset = offsetof(VEK_PCI_EXP_CAP_REG_SET, DeviceControl);

VEK_STATUS ReadRegisterSet(const VEK_DEVICE_LOCATION &Bridge, UINT32 CapabilityOffset, VEK_PCI_EXP_CAP_REG_SET &Set) {
    // The structure is filled as raw bytes. This relies on its fields having the register offsets,
    // which the static assertions beside its definition check.
    return VekReadPciExConfigspace(Bridge, CapabilityOffset, kRegisterSetBytes, reinterpret_cast<UINT8 *>(&Set));
}

// Writes the slot control word alone: the slot status word beside it holds write-1-to-clear events.
VEK_STATUS WriteSlotControl(const VEK_DEVICE_LOCATION &Bridge, UINT32 CapabilityOffset, UINT16 Control) {
    return VekWritePciExConfig16(Bridge, CapabilityOffset + kSlotControlOffset, Control);
}

// Affects just the list of locations. The images in the configuration store stay, so single
// functions can still be restored from them.
void ForgetSavedLocations() { Global_SavedDeviceLocationMaxIndex = 0; }

VEK_STATUS SaveLocation(const VEK_DEVICE_LOCATION &Location) {
    // A full list refuses the new location and leaves the existing ones untouched.
    if (Global_SavedDeviceLocationMaxIndex >= VEK_SAVED_DEVICE_LOCATIONS_SIZE) return VEK_NOT_ENOUGH_SPACE;
    Global_SavedDeviceLocations[Global_SavedDeviceLocationMaxIndex++] = Location;
    return VEK_SUCCESS;
}

VEK_DEVICE_LOCATION BridgeLocation(const UINT8 *Bridge) {
    // Unpacks the two-byte form: a second byte of 0x2A gives device 10 (low five bits) and
    // function 1 (top three bits). The segment is fixed at 0, as that form has no room for one.
    return _VekMakePciLocation(0, Bridge[0], Bridge[1] & 0x1F, Bridge[1] >> 5);
}

}  // namespace

VEK_STATUS VekGetPciExpParentBridge(const VEK_DEVICE_LOCATION *Location, VEK_DEVICE_LOCATION *Parent) {
    if (Location == nullptr || Parent == nullptr) return VEK_INVALID_PARAMETER;
    // The count sizes the array and then tells the scan how much room there is.
    UINT32 count = VekGetDeviceCount();
    if (count == 0) return VEK_INVALID_PCI_SLOT;
    std::unique_ptr<VEK_DEVICE_LOCATION[]> list(new (std::nothrow) VEK_DEVICE_LOCATION[count]());
    if (list == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    const VEK_STATUS listed = VekScanForDevices(list.get(), &count);
    if (listed != VEK_SUCCESS) return listed;
    for (UINT32 i = 0; i < count; ++i) {
        const VEK_DEVICE_LOCATION candidate = PlainLocation(list[i]);
        // Bus numbers are unique within one segment only, so a bridge elsewhere with a matching
        // number is no parent.
        if (candidate.Pci.Segment != Location->Pci.Segment) continue;
        UINT32 class_dword = 0, bus_dword = 0;
        if (VekReadPciExConfig32(candidate, 2, &class_dword) != VEK_SUCCESS) continue;
        // The top byte of dword 2 is the base class. Testing it first spares the longer capability
        // walk for everything that is not a bridge.
        if ((class_dword >> 24) != kBridgeClass) continue;
        if (VekHasPciExCapability(&candidate, PCI_CAPABILITY_ID_PCI_EXPRESS, nullptr) != VEK_SUCCESS) continue;
        VekMaskedDebugPrint(kLogMask, "%d.%d.%d has PCI Express Capability\n", static_cast<int>(candidate.Pci.Bus),
                            static_cast<int>(candidate.Pci.Device), static_cast<int>(candidate.Pci.Function));
        if (VekReadPciExConfig32(candidate, 6, &bus_dword) != VEK_SUCCESS) continue;
        // Bits 8-15 of dword 6 hold the secondary bus, the one directly below the bridge. For
        // 0x00030201 that is bus 2, so the bridge is the parent of devices on bus 2 but not of
        // those on bus 3. The second condition keeps a bridge from being named as its own parent.
        if (((bus_dword >> 8) & 0xFF) == Location->Pci.Bus && !SameFunction(candidate, *Location)) {
            *Parent = candidate;
            return VEK_SUCCESS;
        }
    }
    return VEK_NOT_VALID_PCI_SLOT;
}

VEK_STATUS VekFindVirtualBridgeAssociatedWithTheSlot(const VEK_DEVICE_LOCATION *Location, UINT8 *Bridge) {
    VekMaskedDebugPrint(kLogMask, " FUNC: VekFindVirtualBridgeAssociatedWithTheSlot \n");
    if (Location == nullptr || Bridge == nullptr) return VEK_INVALID_PARAMETER;
    const UINT32 target = Location->Pci.Bus;
    // The search starts at the target bus and goes down, because a bridge normally sits on a
    // lower-numbered bus than the one behind it. The counter is signed so that the loop can end
    // after bus 0.
    for (INT32 bus = static_cast<INT32>(target); bus >= 0; --bus) {
        for (UINT32 device = 0; device < kDevices; ++device) {
            for (UINT32 function = 0; function < kFunctions; ++function) {
                const VEK_DEVICE_LOCATION candidate = _VekMakePciLocation(0, static_cast<UINT32>(bus), device, function);
                UINT32 id = 0;
                // An absent function answers all ones (or not at all): one dword tells, not sixteen.
                if (VekReadPciExConfig32(candidate, 0, &id) != VEK_SUCCESS || id == 0 || id == 0xFFFFFFFFu) {
                    // Leaves the function loop and goes on with the next device.
                    if (function == 0) break;  // no function 0: no device
                    continue;
                }
                UINT32 header[16];
                if (VekGetPciExDeviceInformation(candidate, header, 16) != VEK_SUCCESS) continue;
                // The header type is bits 16-23 of dword 3. The mask removes the multi-function
                // bit, so both 0x01 and 0x81 count as a bridge header. Other layouts have no bus
                // numbers in dword 6.
                const bool type1 = ((header[3] >> 16) & 0x0F) == 1;
                if (!type1 || ((header[6] >> 8) & 0xFF) != target) continue;
                Bridge[0] = static_cast<UINT8>(bus);
                // The shift binds tighter than the OR: device 3 with function 2 gives 3 | 0x40 =
                // 0x43. BridgeLocation undoes this packing.
                Bridge[1] = static_cast<UINT8>(device | function << 5);
                VekMaskedDebugPrint(kLogMask, "The Viryual Bridge  Bus %x, Dev %x and Function %x\n",
                                    static_cast<unsigned>(bus), device, function);
                return VEK_SUCCESS;
            }
        }
    }
    return VEK_NOT_VALID_PCI_SLOT;
}

VEK_STATUS VekGetPciExpCapRegSetOfVBridge(const VEK_DEVICE_LOCATION *Location, BOOLEAN SkipCheck,
                                          VEK_PCI_EXP_CAP_REG_SET *RegisterSet, UINT32 *Bridge,
                                          UINT32 *CapabilityOffset) {
    VekMaskedDebugPrint(kLogMask, " FUNC: VekGetPciExpCapRegSetOfVBridge \n");
    if (Location == nullptr) return VEK_INVALID_PARAMETER;
    VEK_STATUS status = VEK_SUCCESS;
    // With the check on, a device that lacks the PCI Express capability is refused before the bus
    // search. The callers here pass TRUE and depend on the bridge alone.
    if (!SkipCheck) {
        status = VekHasPciExCapability(Location, PCI_CAPABILITY_ID_PCI_EXPRESS, nullptr);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kLogMask, "Adapter at %d.%d.%d not PCI Express Capable\n",
                                static_cast<int>(Location->Pci.Bus), static_cast<int>(Location->Pci.Device),
                                static_cast<int>(Location->Pci.Function));
            return status;
        }
    }
    UINT8 bridge[2] = {};
    status = VekFindVirtualBridgeAssociatedWithTheSlot(Location, bridge);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kLogMask, "Could not find Virtual Bridge associated with slot\n");
        return status;
    }
    // Stored as soon as the bridge is known, so the caller has it even if a later step fails.
    if (Bridge != nullptr) *Bridge = UINT32{bridge[0]} | UINT32{bridge[1]} << 8;
    const VEK_DEVICE_LOCATION bridge_location = BridgeLocation(bridge);
    UINT32 offset = 0;
    status = VekHasPciExCapability(&bridge_location, PCI_CAPABILITY_ID_PCI_EXPRESS, &offset);
    if (status != VEK_SUCCESS) return status;
    VEK_PCI_EXP_CAP_REG_SET set{};
    // The register set and the offset are handed out whatever this read returns, so the returned
    // status must be checked before they are used.
    status = ReadRegisterSet(bridge_location, offset, set);
    if (RegisterSet != nullptr) *RegisterSet = set;
    if (CapabilityOffset != nullptr) *CapabilityOffset = offset;
    return status;
}

VEK_STATUS FindHotPlugDevice(const VEK_DEVICE_LOCATION *Location, VEK_DEVICE_LOCATION *Bridge,
                             VEK_PCI_EXP_CAP_REG_SET *RegisterSet, UINT32 *CapabilityOffset, BOOLEAN Store) {
    if (Location == nullptr || Bridge == nullptr || RegisterSet == nullptr || CapabilityOffset == nullptr) {
        return VEK_INVALID_PARAMETER;
    }
    // Segment, bus, device and function are enough for the walk, and the same plain form goes into
    // the saved locations.
    VEK_DEVICE_LOCATION current = PlainLocation(*Location);
    // Climbs one bridge at a time until one is hot-plug capable. Should the bus numbers form a
    // loop, the level limit ends the climb.
    for (UINT32 level = 0; level < VEK_MAX_BRIDGE_LEVELS; ++level) {
        if (Store) {
            // A configuration that cannot be saved would be lost with the power: stop before that.
            VEK_STATUS status = _VekStoreConfigSpace(current);
            // The image is stored before the location, so every listed location has an entry to
            // restore from. Example: a device behind bridge A, which sits below hot-plug bridge B,
            // yields the list device, A. B itself is not saved, because it stays powered.
            if (status == VEK_SUCCESS) status = SaveLocation(current);
            if (status != VEK_SUCCESS) {
                ForgetSavedLocations();
                return status;
            }
        }
        VEK_DEVICE_LOCATION parent{};
        VEK_STATUS status = VekGetPciExpParentBridge(&current, &parent);
        if (status != VEK_SUCCESS) {
            ForgetSavedLocations();
            return status;
        }
        UINT32 offset = 0;
        if (VekHasPciExCapability(&parent, PCI_CAPABILITY_ID_PCI_EXPRESS, &offset) != VEK_SUCCESS) {
            current = parent;
            continue;
        }
        VEK_PCI_EXP_CAP_REG_SET set{};
        status = ReadRegisterSet(parent, offset, set);
        // The slot capabilities decide the next step, so an unreadable register set ends the
        // search and does not count as a bridge without hot-plug support.
        if (status != VEK_SUCCESS) {
            ForgetSavedLocations();
            return status;
        }
        // This bridge does not control a hot-plug slot, so it becomes the starting point for the
        // next level, where it is saved too if Store is set.
        if ((set.SlotCapabilities & VEK_SLOT_CAP_HOT_PLUG_CAPABLE) == 0) {
            current = parent;
            continue;
        }
        *Bridge = parent;
        *RegisterSet = set;
        *CapabilityOffset = offset;
        return VEK_SUCCESS;
    }
    ForgetSavedLocations();
    return VEK_NOT_VALID_PCI_SLOT;
}

VEK_STATUS VekInitHotPlug(VEK_DEVICE_LOCATION Bridge) {
    VekMaskedDebugPrint(kLogMask, " FUNC: VekInitHotPlug \n");
    UINT32 offset = 0;
    VEK_STATUS status = VekHasPciExCapability(&Bridge, PCI_CAPABILITY_ID_PCI_EXPRESS, &offset);
    if (status != VEK_SUCCESS) return status;
    VEK_PCI_EXP_CAP_REG_SET set{};
    status = ReadRegisterSet(Bridge, offset, set);
    if (status != VEK_SUCCESS) return status;
    // Clears bit 5 and writes the other control bits back as read: 0x0028 becomes 0x0008.
    status = WriteSlotControl(Bridge, offset, static_cast<UINT16>(set.SlotControl & ~VEK_SLOT_CTRL_HOT_PLUG_INTERRUPT));
    // The wait runs even when the write failed; the status of the write is returned after it.
    VekDelayMilliseconds(500);
    return status;
}

VEK_STATUS VekPowerOffSlot(VEK_DEVICE_LOCATION Location, BOOLEAN Store) {
    VekMaskedDebugPrint(kLogMask, " FUNC: VekPowerOffSlot \n");
    VEK_DEVICE_LOCATION bridge{};
    VEK_PCI_EXP_CAP_REG_SET set{};
    UINT32 offset = 0;
    // With Store set, this also saves the device and the bridges below the slot. That has to
    // happen while the slot still has power, since the registers cannot be read afterwards.
    VEK_STATUS status = FindHotPlugDevice(&Location, &bridge, &set, &offset, Store);
    if (status != VEK_SUCCESS) return status;
    // Whatever fails from here on leaves the slot powered: nothing saved is waiting for a restore.
    auto fail = [](VEK_STATUS Failure) {
        ForgetSavedLocations();
        return Failure;
    };
    VekMaskedDebugPrint(kLogMask, "we need to turn off hotplug interrupt, since the card is hotplug capable\n");
    status = VekInitHotPlug(bridge);
    if (status != VEK_SUCCESS) return fail(status);
    VekMaskedDebugPrint(kLogMask, "Found Virtual bridge\n");
    // Tests the capabilities found before the interrupt was disabled. Without a power controller
    // the control bit could not switch the slot off.
    if ((set.SlotCapabilities & VEK_SLOT_CAP_POWER_CONTROLLER) == 0) {
        VekMaskedDebugPrint(kLogMask, "The slot doesnot have Power controller present, cannot switch off power\n");
        return fail(VEK_NOT_IMPLEMENTED);
    }
    // The control word as it stands now, with the hot-plug interrupt just disabled.
    status = ReadRegisterSet(bridge, offset, set);
    if (status != VEK_SUCCESS) return fail(status);
    VekMaskedDebugPrint(kLogMask, (set.SlotControl & VEK_SLOT_CTRL_POWER_OFF) != 0 ? "power is already off\n"
                                                                                    : "power is on!!!!!\n");
    // Setting bit 10 means power off. The write is issued even if the bit is already set, and the
    // rest of the word is preserved.
    status = WriteSlotControl(bridge, offset, static_cast<UINT16>(set.SlotControl | VEK_SLOT_CTRL_POWER_OFF));
    if (status != VEK_SUCCESS) return fail(status);
    VekMaskedDebugPrint(kLogMask, "Wrote 1 to turn off power\n");
    VekDelayMilliseconds(200);
    // The register is read back because an accepted write does not show that the controller took
    // over the new state.
    status = ReadRegisterSet(bridge, offset, set);
    if (status != VEK_SUCCESS) return fail(status);
    // The success path leaves the saved locations in the list, where VekPowerOnSlot finds them.
    if ((set.SlotControl & VEK_SLOT_CTRL_POWER_OFF) != 0) return VEK_SUCCESS;
    VekMaskedDebugPrint(kLogMask, "power is still on!!!!!\n");
    return fail(VEK_NOT_IMPLEMENTED);
}

VEK_STATUS VekPowerOnSlot(VEK_DEVICE_LOCATION Location, BOOLEAN Restore) {
    VekMaskedDebugPrint(kLogMask, " FUNC: VekPowerOnSlot \n");
    VEK_DEVICE_LOCATION bridge{};
    VEK_PCI_EXP_CAP_REG_SET set{};
    UINT32 offset = 0;
    // Store is FALSE because the functions behind the slot are still without power. Saving now
    // would replace nothing useful and would add to the list kept by the power-off.
    VEK_STATUS status = FindHotPlugDevice(&Location, &bridge, &set, &offset, FALSE);
    if (status != VEK_SUCCESS) return status;
    // Power comes back by clearing bit 10: 0x0400 becomes 0x0000, with the other control bits kept
    // as they were read.
    status = WriteSlotControl(bridge, offset, static_cast<UINT16>(set.SlotControl & ~VEK_SLOT_CTRL_POWER_OFF));
    if (status != VEK_SUCCESS) return status;
    // Gives the slot and the card a second to come up before the registers are read back and any
    // configuration is written.
    VekDelayMilliseconds(1000);
    VekMaskedDebugPrint(kLogMask, "Wrote 0 to turn on power\n");
    status = ReadRegisterSet(bridge, offset, set);
    if (status != VEK_SUCCESS) return status;
    if ((set.SlotControl & VEK_SLOT_CTRL_POWER_OFF) != 0) {
        VekMaskedDebugPrint(kLogMask, "power is still off!!!!!\n");
        return VEK_NOT_IMPLEMENTED;
    }
    VekMaskedDebugPrint(kLogMask, "power is back and on\n");
    // Without Restore the saved locations stay listed, so a later call with Restore set can still
    // use them.
    if (!Restore) return VEK_SUCCESS;
    // Taking the last location first restores the bridges before the devices behind them. A bridge
    // needs its bus numbers back before configuration requests can pass through it.
    while (Global_SavedDeviceLocationMaxIndex > 0) {
        const UINT32 last = std::min(Global_SavedDeviceLocationMaxIndex, VEK_SAVED_DEVICE_LOCATIONS_SIZE) - 1;
        status = _VekRestoreConfigSpace(Global_SavedDeviceLocations[last]);
        VekMaskedDebugPrint(kLogMask, "Status from restore config space %d\n", static_cast<int>(status));
        // The index has not been lowered yet, so the failed location and those before it stay
        // listed for another attempt.
        if (status != VEK_SUCCESS) return status;
        VekDelayMilliseconds(1000);
        Global_SavedDeviceLocationMaxIndex = last;
    }
    return VEK_SUCCESS;
}

BOOLEAN VekIsHotplugCapable(const VEK_DEVICE_LOCATION *Location, VEK_DEVICE_LOCATION *Bridge) {
    // Nothing on bus 0 has a bridge above it, so the climb would have no first step.
    if (Location == nullptr || Location->Pci.Bus == 0) return FALSE;
    VEK_DEVICE_LOCATION current = PlainLocation(*Location);
    for (UINT32 level = 0; level < VEK_MAX_BRIDGE_LEVELS && current.Pci.Bus != 0; ++level) {
        VEK_DEVICE_LOCATION parent{};
        if (VekGetPciExpParentBridge(&current, &parent) != VEK_SUCCESS) return FALSE;
        // Written at every level. On TRUE it names the parent from the last step; on FALSE it may
        // still hold a bridge that was examined and did not qualify.
        if (Bridge != nullptr) *Bridge = parent;
        VEK_PCI_EXP_CAP_REG_SET set{};
        // The register set comes from a separate search by bus number. A failure there is treated
        // like a missing hot-plug bit, and the climb goes on.
        if (VekGetPciExpCapRegSetOfVBridge(&current, TRUE, &set, nullptr, nullptr) == VEK_SUCCESS &&
            (set.SlotCapabilities & VEK_SLOT_CAP_HOT_PLUG_CAPABLE) != 0) {
            return TRUE;
        }
        current = parent;
    }
    return FALSE;
}

BOOLEAN VekIsCardPresent(const VEK_DEVICE_LOCATION *Location) {
    if (Location == nullptr) return FALSE;
    VEK_PCI_EXP_CAP_REG_SET set{};
    if (VekGetPciExpCapRegSetOfVBridge(Location, TRUE, &set, nullptr, nullptr) != VEK_SUCCESS) return FALSE;
    // Reports the slot's presence bit, not whether the card answers, so a card in a slot without
    // power can still be reported as present.
    return (set.SlotStatus & VEK_SLOT_STATUS_PRESENCE_DETECT) != 0 ? TRUE : FALSE;
}

UINT32 VekGetPhysicalSlotNumber(const VEK_DEVICE_LOCATION *Location) {
    if (Location == nullptr) return 0xFFFFFFFFu;
    VEK_PCI_EXP_CAP_REG_SET set{};
    if (VekGetPciExpCapRegSetOfVBridge(Location, TRUE, &set, nullptr, nullptr) != VEK_SUCCESS) return 0xFFFFFFFFu;
    // The slot number fills bits 19-31: capabilities of 0x00280040 give slot 5. A 13-bit number is
    // at most 8191 and so cannot be mistaken for the failure value 0xFFFFFFFF.
    return set.SlotCapabilities >> VEK_SLOT_CAP_PHYSICAL_SLOT_SHIFT;
}

VEK_STATUS VekFlashSlotLeds(const VEK_DEVICE_LOCATION *Location) {
    VekMaskedDebugPrint(kLogMask, " FUNC: VekFlashSlotLeds \n");
    if (Location == nullptr) return VEK_INVALID_PARAMETER;
    VEK_PCI_EXP_CAP_REG_SET set{};
    UINT32 bridge_bits = 0, offset = 0;
    VEK_STATUS status = VekGetPciExpCapRegSetOfVBridge(Location, TRUE, &set, &bridge_bits, &offset);
    if (status != VEK_SUCCESS) return status;
    // Without a power indicator there is nothing to blink, and the control word is left alone.
    if ((set.SlotCapabilities & VEK_SLOT_CAP_POWER_INDICATOR) == 0) return VEK_NOT_IMPLEMENTED;
    const UINT8 bridge_bytes[2] = {static_cast<UINT8>(bridge_bits), static_cast<UINT8>(bridge_bits >> 8)};
    const VEK_DEVICE_LOCATION bridge = BridgeLocation(bridge_bytes);
    // Remembered before the first write, because the register set is read again into the same
    // variable later on.
    const UINT16 found = set.SlotControl & VEK_SLOT_CTRL_POWER_INDICATOR_MASK;
    auto with_indicator = [](UINT16 Control, UINT16 Indicator) {
        // Replaces the two indicator bits and keeps the rest: 0x0140 with the blink value becomes
        // 0x0240.
        return static_cast<UINT16>((Control & ~VEK_SLOT_CTRL_POWER_INDICATOR_MASK) | Indicator);
    };
    status = WriteSlotControl(bridge, offset, with_indicator(set.SlotControl, VEK_SLOT_CTRL_POWER_INDICATOR_BLINK));
    if (status != VEK_SUCCESS) return status;
    // Blocks the calling thread for the ten seconds of blinking.
    VekDelayMilliseconds(10000);
    // Back to the state the indicator was found in, on the control word as it stands now.
    status = ReadRegisterSet(bridge, offset, set);
    if (status != VEK_SUCCESS) return status;
    return WriteSlotControl(bridge, offset, with_indicator(set.SlotControl, found));
}

VEK_STATUS _VekInitializePciExConfig(const VEK_DEVICE_LOCATION *Location) {
    if (Location == nullptr) return VEK_INVALID_PARAMETER;
    VEK_DEVICE_LOCATION bridge{};
    VEK_STATUS status = VekGetPciExpParentBridge(Location, &bridge);
    if (status != VEK_SUCCESS) return status;
    // 64 dwords cover the standard 256 bytes, which is as far as a capability pointer can reach.
    UINT32 device_header[64], bridge_header[64];
    status = VekGetPciExDeviceInformation(*Location, device_header, 64);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kLogMask, "PCIe Init Error: cannot get PCI device information\n");
        return status;
    }
    UINT32 device_offset = 0, bridge_offset = 0;
    if (VekFindPciExCapability(reinterpret_cast<UINT8 *>(device_header), PCI_CAPABILITY_ID_PCI_EXPRESS,
                               &device_offset) == nullptr) {
        VekMaskedDebugPrint(kLogMask, "PCIe Init Error: cannot get PCI capability structure\n");
        // Without a PCI Express capability there is no payload setting to align, so this counts as
        // done. The same holds for the bridge below.
        return VEK_SUCCESS;
    }
    status = VekGetPciExDeviceInformation(bridge, bridge_header, 64);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kLogMask, "PCIe Init Error: cannot get Bridge device information\n");
        return status;
    }
    if (VekFindPciExCapability(reinterpret_cast<UINT8 *>(bridge_header), PCI_CAPABILITY_ID_PCI_EXPRESS,
                               &bridge_offset) == nullptr) {
        VekMaskedDebugPrint(kLogMask, "PCIe Init Error: cannot get Bridge capability structure\n");
        return VEK_SUCCESS;
    }
    auto control = [](const UINT32 *Header, UINT32 Offset) {
        UINT16 word = 0;
        // The offset comes from the device and need not suit a UINT16 pointer. Copying the bytes
        // avoids a misaligned access and an access through the wrong type.
        std::memcpy(&word, reinterpret_cast<const UINT8 *>(Header) + Offset + kDeviceControlOffset, sizeof word);
        return word;
    };
    const UINT16 device_control = control(device_header, device_offset);
    const UINT16 bridge_control = control(bridge_header, bridge_offset);
    const UINT16 device_payload = device_control & VEK_DEVICE_CTRL_PAYLOAD_MASK;
    const UINT16 bridge_payload = bridge_control & VEK_DEVICE_CTRL_PAYLOAD_MASK;
    // Equal settings need no write, which also makes a repeated call harmless.
    if (device_payload == bridge_payload) return VEK_SUCCESS;
    VekMaskedDebugPrint(kLogMask,
                        "PCIe Init: MAX Payload misalignment found (Bridge: 0x%X, NIC: 0x%X). Align to lower value.\n",
                        static_cast<unsigned>(bridge_payload >> 5), static_cast<unsigned>(device_payload >> 5));
    // Only the control word: the status word beside it holds write-1-to-clear error bits.
    if (device_payload < bridge_payload) {
        const UINT16 value = static_cast<UINT16>((bridge_control & ~VEK_DEVICE_CTRL_PAYLOAD_MASK) | device_payload);
        return VekWritePciExConfig16(bridge, bridge_offset + kDeviceControlOffset, value);
    }
    const UINT16 value = static_cast<UINT16>((device_control & ~VEK_DEVICE_CTRL_PAYLOAD_MASK) | bridge_payload);
    // The device had the larger setting, so it takes the bridge's value and keeps its other
    // control bits.
    return VekWritePciExConfig16(*Location, device_offset + kDeviceControlOffset, value);
}

// ---- The memory-mapped configuration region -------------------------------------------------------------------

namespace {

constexpr UINT32 kDirectLogMask = 0x400000;

// Maps the function's 4 KB of the region; the physical address and the mapping, or a failure.
class ConfigWindow {
public:
    // Two steps can fail, and status() reports the first that did. Users must check it before
    // calling at().
    explicit ConfigWindow(const VEK_DEVICE_LOCATION &Location) {
        status_ = _VekGetPciExpressBaseAddress(Location.Pci.AsUint32, nullptr, &physical_);
        if (status_ != VEK_SUCCESS) return;
        UINT32 length = PCI_EXPRESS_CONFIG_BYTES;
        status_ = VekMmapAddress(&mapped_, physical_, &length);
        // Whatever the failed call left in the pointer is discarded, so the destructor does not
        // unmap something that was never mapped.
        if (status_ != VEK_SUCCESS) mapped_ = nullptr;
    }
    ~ConfigWindow() {
        // Runs on every return path of the functions below, so each mapping lasts for one call and
        // is released even on an early exit.
        if (mapped_ != nullptr) VekUnmapAddress(mapped_, physical_, PCI_EXPRESS_CONFIG_BYTES);
    }
    // A copy would hold the same mapping, and the two destructors would release it twice.
    ConfigWindow(const ConfigWindow &) = delete;
    ConfigWindow &operator=(const ConfigWindow &) = delete;

    VEK_STATUS status() const { return status_; }
    UINT32 physical() const { return physical_; }
    // Valid while the window exists and after a successful status(). The offset is not checked
    // here; callers keep it below 4096.
    void *at(UINT32 ByteOffset) const { return static_cast<UINT8 *>(mapped_) + ByteOffset; }

private:
    VEK_STATUS status_ = VEK_SUCCESS;
    UINT32 physical_ = 0;
    void *mapped_ = nullptr;
};

bool RangeFits(UINT32 ByteOffset, UINT32 ByteCount) {
    // The first test has to come first: it keeps the subtraction from wrapping below zero. Adding
    // offset and count instead could overflow for a huge count. Offset 4092 accepts 4 bytes and
    // refuses 5; a count of 0 fits at each valid offset.
    return ByteOffset < PCI_EXPRESS_CONFIG_BYTES && ByteCount <= PCI_EXPRESS_CONFIG_BYTES - ByteOffset;
}

}  // namespace

VEK_STATUS VekGetPciExpressBaseAddress(UINT32 *Address) {
    if (Address == nullptr) return VEK_INVALID_PARAMETER;
    VEK_MCFG_REGION region{};
    const VEK_STATUS status = _VekGetPciExpressRegion(&region);
    // The caller's variable is left untouched when the region lookup fails.
    if (status == VEK_SUCCESS) *Address = static_cast<UINT32>(region.BaseAddress);
    return status;
}

// Configuration space is device memory: it is read and written with accesses of the register widths
// (dwords when offset and count allow, else bytes), never with a block copy.
VEK_STATUS _VekGenericReadPciExConfigSpace(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT32 ByteCount,
                                           UINT8 *Buffer) {
    VekMaskedDebugPrint(kDirectLogMask, " FUNC: VekReadPciExConfigspace\n");
    if (Buffer == nullptr || !RangeFits(ByteOffset, ByteCount)) return VEK_INVALID_PARAMETER;
    ConfigWindow window(Location);
    if (window.status() != VEK_SUCCESS) return window.status();
    // Both must be multiples of 4: 8 bytes at offset 4 are two dword reads, while 6 bytes at
    // offset 4 are six byte reads.
    if (ByteOffset % 4 == 0 && ByteCount % 4 == 0) {
        for (UINT32 k = 0; k < ByteCount; k += 4) {
            const UINT32 value = VekReadRegister32(window.at(ByteOffset + k));
            // The caller's buffer is a byte array with no promised alignment, so the dword is
            // copied and not stored through a cast pointer.
            std::memcpy(Buffer + k, &value, 4);
        }
    } else {
        for (UINT32 k = 0; k < ByteCount; ++k) Buffer[k] = VekReadRegister8(window.at(ByteOffset + k));
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekGenericWritePciExConfigSpace(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT32 ByteCount,
                                            const UINT8 *Buffer) {
    VekMaskedDebugPrint(kDirectLogMask, "VekWritePCiExConfigSpace\n");
    if (Buffer == nullptr || !RangeFits(ByteOffset, ByteCount)) return VEK_INVALID_PARAMETER;
    ConfigWindow window(Location);
    if (window.status() != VEK_SUCCESS) return window.status();
    // Uneven ranges fall back to single bytes and are not widened to whole dwords, so registers
    // next to the range are not written.
    if (ByteOffset % 4 == 0 && ByteCount % 4 == 0) {
        for (UINT32 k = 0; k < ByteCount; k += 4) {
            UINT32 value = 0;
            // Collects the four bytes first so that the device sees one dword write, whatever the
            // alignment of the buffer.
            std::memcpy(&value, Buffer + k, 4);
            VekWriteRegister32(window.at(ByteOffset + k), value);
        }
    } else {
        for (UINT32 k = 0; k < ByteCount; ++k) VekWriteRegister8(window.at(ByteOffset + k), Buffer[k]);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekGenericReadPciExConfig32(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 *Value) {
    VekMaskedDebugPrint(kDirectLogMask, "VekReadPciExConfig32\n");
    // An index below 1024 keeps the byte offset at 4092 or less, so the dword lies wholly inside
    // the mapped 4096 bytes.
    if (Value == nullptr || DwordIndex >= PCI_EXPRESS_CONFIG_DWORDS) return VEK_INVALID_PARAMETER;
    ConfigWindow window(Location);
    if (window.status() != VEK_SUCCESS) return window.status();
    *Value = VekReadRegister32(window.at(DwordIndex * 4));
    return VEK_SUCCESS;
}

VEK_STATUS _VekGenericWritePciExConfig32(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 Value) {
    if (DwordIndex >= PCI_EXPRESS_CONFIG_DWORDS) return VEK_INVALID_PARAMETER;
    ConfigWindow window(Location);
    // Nothing is logged or written when the mapping failed: the message below needs the physical
    // address that the window supplies.
    if (window.status() != VEK_SUCCESS) return window.status();
    VekMaskedDebugPrint(kDirectLogMask,
                        "PCI-E write 0x%08x to DWORD 0x%04x, Phys: 0x%08x - PCI-E Base: 0x%08x, PCI-E Byte Offset: "
                        "0x%08x\n",
                        Value, DwordIndex, window.physical() + DwordIndex * 4, window.physical(), DwordIndex * 4);
    VekWriteRegister32(window.at(DwordIndex * 4), Value);
    return VEK_SUCCESS;
}
