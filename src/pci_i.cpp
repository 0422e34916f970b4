// PCI configuration access, capability search and the PCI bus scan, above the operating-system back ends.
#include <cstring>
#include <memory>
#include <new>

#include "pci_i.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekos.h"

namespace {

// Bounds the repeated passes of VekScanPciBus. They follow one another without a delay, and after
// the fifth empty pass the last status is returned as it is.
constexpr UINT32 kMaxScanAttempts = 5;
constexpr UINT32 kMaxCapabilities = 48;  // the standard configuration space holds no more
constexpr UINT16 kStatusCapabilitiesList = 0x10;

// The bytes of `Value` whose bit is set in `ByteMask` (bit k = byte k); the others 0.
UINT32 KeepMaskedBytes(UINT32 Value, UINT32 ByteMask) {
    // Builds the byte mask first and applies it once. ByteMask 0x5 gives keep 0x00FF00FF, so
    // 0x11223344 becomes 0x00220044. Mask bits above bit 3 have no effect, and a mask of 0 yields
    // 0.
    UINT32 keep = 0;
    for (UINT32 k = 0; k < 4; ++k) {
        if (ByteMask & (1u << k)) keep |= 0xFFu << (8 * k);
    }
    return Value & keep;
}

}  // namespace

VEK_STATUS VekReadPciConfig32(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 *Value) {
    if (Value == nullptr || DwordIndex >= PCI_CONFIG_DWORDS) return VEK_INVALID_PARAMETER;
    return _VekOSReadPciConfig32(Location, DwordIndex, Value);
}

VEK_STATUS VekWritePciConfig32(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 Value) {
    if (DwordIndex >= PCI_CONFIG_DWORDS) return VEK_INVALID_PARAMETER;
    return _VekOSWritePciConfig32(Location, DwordIndex, Value);
}

VEK_STATUS VekReadPciConfigVariable(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 ByteMask,
                                    UINT32 *Value) {
    if (Value == nullptr || DwordIndex >= PCI_CONFIG_DWORDS) return VEK_INVALID_PARAMETER;
    UINT32 dword = 0;
    // The masked value is stored whether or not the read succeeded, so a caller has to look at the
    // status before using it.
    const VEK_STATUS status = _VekOSReadPciConfig32(Location, DwordIndex, &dword);
    *Value = KeepMaskedBytes(dword, ByteMask);
    return status;
}

VEK_STATUS VekWritePciConfigVariable(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 ByteMask,
                                     UINT32 Value) {
    if (DwordIndex >= PCI_CONFIG_DWORDS) return VEK_INVALID_PARAMETER;
    return _VekOSWritePciConfigVariable(Location, DwordIndex, ByteMask, Value);
}

VEK_STATUS _VekWritePciConfig16(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT16 Value) {
    if (ByteOffset > 0xFF) return VEK_INVALID_PARAMETER;
    const bool high = (ByteOffset % 4) != 0;
    // Both halves address the same dword and differ in the mask: offset 0x04 gives dword 1 with
    // mask 0x3, offset 0x06 gives dword 1 with mask 0xC.
    const UINT32 mask = high ? 0xC : 0x3;
    // The 16-bit value travels in the low half. For the upper two bytes it is repeated in the high half, so
    // that a writer that takes byte k of the value for byte k of the dword (the configuration file, a
    // byte-enabled driver) writes the same word as one that takes the low half.
    UINT32 value = Value;
    // Example: 0xABCD for offset 0x06 is passed down as 0xABCDABCD.
    if (high) value |= UINT32{Value} << 16;
    return _VekOSWritePciConfigVariable(Location, ByteOffset / 4, mask, value);
}

VEK_STATUS _VekFillPciConfigSpec(VEK_DEVICE_LOCATION Location, UINT32 *Buffer, UINT32 DwordCount) {
    if (Buffer == nullptr || DwordCount == 0 || DwordCount > PCI_CONFIG_DWORDS) return VEK_INVALID_PARAMETER;
    // Cleared before the read so that dwords the back end does not fill after a failure read as 0
    // and not as old caller data.
    std::memset(Buffer, 0, sizeof(UINT32) * DwordCount);
    const VEK_STATUS status = _VekOSReadPciConfigSpace(Location, DwordCount, Buffer);
    UINT16 substitute = 0;
    // Runs after the read because the read would overwrite dword 0, and runs even when the read
    // failed. A non-zero dword 0 therefore does not prove that the device answered; the returned
    // status does.
    if (VekGetSubstitutedDeviceId(&Location, &substitute) == VEK_SUCCESS) {
        Buffer[0] = VEK_SUBSTITUTED_VENDOR_ID | UINT32{substitute} << 16;
    }
    return status;
}

VEK_STATUS VekGetPciDeviceInformation(VEK_DEVICE_LOCATION Location, PCI_DEVICE *Device, UINT32 DwordCount) {
    if (Device == nullptr) return VEK_INVALID_PARAMETER;
    return _VekFillPciConfigSpec(Location, reinterpret_cast<UINT32 *>(Device), DwordCount);
}

// ---- Capabilities ----------------------------------------------------------------------------------------

UINT8 *VekFindPciCapability(PCI_DEVICE *Header, UINT8 CapabilityId, UINT32 *Offset) {
    if (Header == nullptr || CapabilityId == 0) return nullptr;
    // Without this status bit the capabilities pointer has no meaning, so the list is not
    // followed.
    if ((Header->StatusRegister & kStatusCapabilitiesList) == 0) return nullptr;
    UINT8 *bytes = reinterpret_cast<UINT8 *>(Header);
    UINT32 pointer = Header->CapabilitiesPointer;
    // The upper limit of 254 keeps the read of the next pointer at pointer + 1 inside the 256
    // bytes. It also ends the walk on 0xFF, which an absent function returns. The entry count ends
    // a list that loops back on itself. The caller's header must hold the full 256 bytes.
    for (UINT32 entries = 0; entries < kMaxCapabilities && pointer >= 1 && pointer <= 254; ++entries) {
        if (bytes[pointer] == CapabilityId) {
            if (Offset != nullptr) *Offset = pointer;
            return bytes + pointer;
        }
        pointer = bytes[pointer + 1];
    }
    return nullptr;
}

BOOLEAN VekHasPciCapability(const VEK_DEVICE_LOCATION *Location, UINT8 CapabilityId, UINT32 *Offset) {
    if (Location == nullptr) return FALSE;
    VEK_DEVICE_LOCATION location = *Location;
    // For such a location just the PCI address is carried over into an otherwise empty one, so its
    // other members do not reach the configuration read.
    if (VekIsDeviceLocationAVekDeviceLocation(Location)) {
        location = VEK_DEVICE_LOCATION{};
        location.Pci = Location->Pci;
    }
    PCI_DEVICE header{};
    // The full standard space is read because a capability may lie anywhere in it. A failed read
    // gives FALSE, the same answer as a missing capability.
    if (VekGetPciDeviceInformation(location, &header, PCI_CONFIG_DWORDS) != VEK_SUCCESS) return FALSE;
    return VekFindPciCapability(&header, CapabilityId, Offset) != nullptr ? TRUE : FALSE;
}

BOOLEAN VekIsPcixAdapter(const VEK_DEVICE_LOCATION *Location) {
    return VekHasPciCapability(Location, PCI_CAPABILITY_ID_PCIX, nullptr);
}

BOOLEAN VekIsPciExAdapter(const VEK_DEVICE_LOCATION *Location) {
    // Searches the live device byte by byte, unlike VekIsPcixAdapter, which searches a copied
    // header. A null location or a failed read also ends as FALSE.
    return VekHasPciExCapability(Location, PCI_CAPABILITY_ID_PCI_EXPRESS, nullptr) == VEK_SUCCESS ? TRUE : FALSE;
}

// ---- Bus scan ------------------------------------------------------------------------------------------------

VEK_STATUS VekScanPciBus(VEK_DEVICE_LOCATION *Locations, UINT32 *Count) {
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 attempt = 0; attempt < kMaxScanAttempts; ++attempt) {
        UINT16 found = 0;
        if (Locations == nullptr) {
            found = _VekReadPciDeviceCount();
            *Count = found;
            status = VEK_NOT_ENOUGH_SPACE;  // the count is the answer
        } else {
            // The clamp comes before the narrowing: a room of 70000 becomes 65535, where a bare
            // cast would leave 4464.
            found = static_cast<UINT16>(*Count > 0xFFFF ? 0xFFFF : *Count);
            status = _VekReadPciDevice(Locations, &found);
        }
        if (found != 0) break;
        VekMaskedDebugPrint(0x400000, "Reattempting scan of PCI bus - no devices were located.\n");
    }
    return status;
}

VEK_STATUS VekGetPciMaxFunction(const VEK_DEVICE_LOCATION *Location, UINT32 *MaxFunction) {
    if (Location == nullptr || MaxFunction == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 count = 0;
    VEK_STATUS status = VekScanPciBus(nullptr, &count);
    // A counting scan reports its success as VEK_NOT_ENOUGH_SPACE, so here any other status is the
    // failure.
    if (status != VEK_NOT_ENOUGH_SPACE) return status;
    // The trailing () zeroes the entries. One that the scan leaves unfilled has function 0 and
    // cannot raise the maximum. At least one element is allocated even for a count of 0.
    std::unique_ptr<VEK_DEVICE_LOCATION[]> list(new (std::nothrow) VEK_DEVICE_LOCATION[count == 0 ? 1 : count]());
    if (list == nullptr) return VEK_NOT_ENOUGH_SPACE;
    status = VekScanPciBus(list.get(), &count);
    if (status != VEK_SUCCESS) return status;
    // The result is the highest function number, not a count: functions 0, 1 and 3 give 3. A
    // device missing from the scan gives 0 with VEK_SUCCESS.
    UINT32 highest = 0;
    for (UINT32 i = 0; i < count; ++i) {
        const VEK_DEVICE_LOCATION &listed = list[i];
        if (listed.Pci.Segment == Location->Pci.Segment && listed.Pci.Bus == Location->Pci.Bus &&
            listed.Pci.Device == Location->Pci.Device && listed.Pci.Function > highest) {
            highest = listed.Pci.Function;
        }
    }
    *MaxFunction = highest;
    return VEK_SUCCESS;
}

// ---- Start-up -------------------------------------------------------------------------------------------------

void _VekClearPciTables() {
    _VekClearSubstDeviceTable();
    // Zeroing dword 0 of an entry is what marks it free in the store, so this releases every saved
    // configuration at once.
    std::memset(static_cast<void *>(Global_PciExpConfigStore), 0, sizeof Global_PciExpConfigStore);
    std::memset(Global_PciExpConfigStoreBytes, 0, sizeof Global_PciExpConfigStoreBytes);
    std::memset(static_cast<void *>(Global_SavedDeviceLocations), 0, sizeof Global_SavedDeviceLocations);
    Global_SavedDeviceLocationMaxIndex = 0;
}
