// Device records and locations: building the record of a device from its configuration header, device-id
// substitutions, and turning slots and ids into locations.
#include <cstring>
#include <memory>
#include <new>

#include "pci_i.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekdevice.h"

// Turns PCI locations into filled device records, and slots or ids back into locations. A record
// comes from the device's configuration header, whose ids and base address registers are unpacked,
// or from an adapter module when the location names a virtual function; VekGetDeviceInformation
// then lays any substituted id over the result. The substitution table is the state shared here:
// VekSubstituteDeviceId writes it and later lookups by location read it. The searches by slot or
// ids scan the bus twice, first without a list to learn the count and then into a list of that
// size, and take the first match.
VEK_SUBST_DEVICE_ENTRY Global_SubstDeviceTable[VEK_SUBST_DEVICE_TABLE_SIZE] = {};

// Adapter modules 0 and 3 build the records of the virtual functions they made. A build without either
// module reports such a location as unknown.
VEK_STATUS VekModuleGetDeviceInformationModule0(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device)
    __attribute__((weak));
VEK_STATUS VekModuleGetDeviceInformationModule3(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device)
    __attribute__((weak));

namespace {

// 16 dwords are the 64 bytes of the standard PCI configuration header, so a PCI_DEVICE that is
// filled with this count must be at least that large.
constexpr UINT32 kHeaderDwords = 16;
constexpr UINT32 kSlotMatchMask = 0xFF00FFFFu;  // bus, device and function, segment; not byte 2

UINT32 FirstWord(const VEK_DEVICE_LOCATION &Location) { return Location.Pci.AsUint32; }

UINT32 SecondWord(const VEK_DEVICE_LOCATION &Location) {
    UINT32 word = 0;
    // Bytes 4 to 7 are copied out rather than read through a cast pointer, which keeps the read
    // valid under the aliasing rules whatever members the location type has.
    std::memcpy(&word, reinterpret_cast<const UINT8 *>(&Location) + 4, sizeof word);
    return word;
}

bool FirstEightBytesMatch(const VEK_DEVICE_LOCATION &First, const VEK_DEVICE_LOCATION &Second) {
    return std::memcmp(&First, &Second, 8) == 0;
}

// A zeroed list of `Count` locations (at least one), or null.
std::unique_ptr<VEK_DEVICE_LOCATION[]> AllocateLocations(UINT32 Count) {
    return std::unique_ptr<VEK_DEVICE_LOCATION[]>(new (std::nothrow) VEK_DEVICE_LOCATION[Count == 0 ? 1 : Count]());
}

// The entry of one substituted device id, or null.
const VEK_SUBST_DEVICE_ENTRY *FindSubstitution(const VEK_DEVICE_LOCATION &Location) {
    for (const VEK_SUBST_DEVICE_ENTRY &entry : Global_SubstDeviceTable) {
        // A device id of 0 marks a free entry. Without this skip, a zeroed entry would match a
        // location whose first eight bytes are zero and hand out id 0.
        if (entry.DeviceId == 0) continue;
        VEK_DEVICE_LOCATION stored;
        std::memcpy(&stored, &entry.Location, sizeof stored);
        if (FirstEightBytesMatch(stored, Location)) return &entry;
    }
    return nullptr;
}

// The vendor id a substituted device reports: the maker's id keeps its own.
UINT16 SubstitutedVendorId(UINT16 VendorId) {
    return VendorId == VEK_KEEPS_VENDOR_ID ? VendorId : VEK_SUBSTITUTED_VENDOR_ID;
}

}  // namespace

// Tells a VEK_DEVICE from other data by its first four bytes alone, so Info must point to at least
// that many readable bytes. VekSubstituteDeviceId relies on this to tell a record from a raw PCI
// header, which begins with the vendor and device ids instead.
BOOLEAN VekIsDeviceAVekDevice(const void *Info) {
    if (Info == nullptr) return FALSE;
    UINT32 signature = 0;
    std::memcpy(&signature, Info, sizeof signature);
    return signature == VEK_DEVICE_SIGNATURE ? TRUE : FALSE;
}

BOOLEAN VekIsDeviceLocationAVekDeviceLocation(const VEK_DEVICE_LOCATION *Location) {
    if (Location == nullptr) return FALSE;
    return SecondWord(*Location) == VEK_DEVICE_SIGNATURE ? TRUE : FALSE;
}

VEK_STATUS VekGetDeviceLocationFromVekDevice(const VEK_DEVICE *Device, VEK_DEVICE_LOCATION *Out) {
    if (Device == nullptr || Out == nullptr) return VEK_INVALID_PARAMETER;
    if (!VekIsDeviceAVekDevice(Device)) return VEK_NOT_VALID_PCI_SLOT;
    std::memcpy(static_cast<void *>(Out), reinterpret_cast<const UINT8 *>(Device) + offsetof(VEK_DEVICE, DeviceLocation),
                sizeof *Out);
    return VEK_SUCCESS;
}

// Compares both leading words in full, so two locations that differ only in byte 2 or in the
// second word do not match here, though the masked slot comparison further down would accept them.
BOOLEAN VekDoDeviceLocationsMatch(const VEK_DEVICE_LOCATION *First, const VEK_DEVICE_LOCATION *Second) {
    if (First == nullptr || Second == nullptr) return FALSE;
    return FirstEightBytesMatch(*First, *Second) ? TRUE : FALSE;
}

VEK_STATUS _VekFillDeviceStructureFromPci(const VEK_DEVICE_LOCATION *Location, VEK_DEVICE *Out) {
    if (Location == nullptr || Out == nullptr) return VEK_INVALID_PARAMETER;
    PCI_DEVICE header{};
    const VEK_STATUS status =
        _VekFillPciConfigSpec(*Location, reinterpret_cast<UINT32 *>(&header), kHeaderDwords);
    if (status != VEK_SUCCESS) return status;

    VEK_DEVICE device;
    // The whole record is cleared first, so the resource entries past ResourceCount and the fields
    // not set below read as zero. Out is written only by the final copy and keeps its old content
    // when the header cannot be read.
    std::memset(static_cast<void *>(&device), 0, sizeof device);
    device.Signature = VEK_DEVICE_SIGNATURE;
    device.VendorId = header.VendorId;
    device.DeviceId = header.DeviceId;
    device.RevisionId = header.RevisionId;
    device.Class = static_cast<VEK_DEVICE_CLASS>(header.ClassCode);
    device.SubClass = header.SubclassCode;
    device.SubSystemId = header.SubsystemId;
    device.SubVendorId = header.SubsystemVendorId;
    device.InterruptInfo.Valid = TRUE;
    device.InterruptInfo.Irq = header.InterruptLine;
    std::memcpy(reinterpret_cast<UINT8 *>(&device) + offsetof(VEK_DEVICE, DeviceLocation), Location,
                sizeof *Location);

    // BAR0 is always taken; after each taken BAR the next non-zero one is, until BAR5 has been passed.
    const UINT32 bars[6] = {header.Bar0, header.Bar1, header.Bar2, header.Bar3, header.Bar4, header.Bar5};
    UINT32 count = 0;
    UINT32 i = 0;
    while (i < 6) {
        const UINT32 bar = bars[i];
        UINT32 next = i + 1;
        VEK_IO_RESOURCE_TYPE type = VEK_IO_TYPE_MEM;
        // The low four bits of a memory BAR are flags, not address, and are masked off. For a
        // 64-bit pair such as 0xF000000C followed by 0x00000001, bits 1 and 2 give type 2, the low
        // part becomes 0xF0000000 and the address 0x1F0000000.
        UINT64 address = bar & ~0xFu;
        if (bar & 0x1) {
            type = VEK_IO_TYPE_IO;
        } else if (i % 2 == 0 && ((bar >> 1) & 0x3) == 0x2) {
            // Reading bars[i + 1] stays in range because i is even here, so it is 4 at most.
            address |= UINT64{bars[i + 1]} << 32;  // a 64-bit BAR: the next one is its high half
            next = i + 2;
        }
        device.IoResource[count].Type = type;
        device.IoResource[count].MemoryAddress = address;
        ++count;
        while (next < 6 && bars[next] == 0) ++next;
        // i now stands on the next non-zero BAR, or on 6, which ends the loop. Resources are
        // therefore packed: with BAR0 and BAR3 in use as 32-bit BARs, they land in IoResource[0]
        // and IoResource[1].
        i = next;
    }
    device.ResourceCount = count;
    std::memcpy(static_cast<void *>(Out), &device, sizeof device);
    return VEK_SUCCESS;
}

VEK_STATUS _VekFillDeviceStructure(const VEK_DEVICE_LOCATION *Location, VEK_DEVICE *Out) {
    return _VekFillDeviceStructureFromPci(Location, Out);
}

VEK_STATUS VekGetDeviceInformation(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Out) {
    if (Out == nullptr) return VEK_INVALID_PARAMETER;
    VEK_STATUS status = VEK_INVALID_PARAMETER;
    if (Location.Vf.IsVirtualDevice == 1) {
        // A weak function that was not linked in has a null address, so it must be tested before
        // the call. When neither branch is taken, the status stays VEK_INVALID_PARAMETER.
        if (Location.Vf.SupportedModule == 0 && VekModuleGetDeviceInformationModule0 != nullptr) {
            status = VekModuleGetDeviceInformationModule0(Location, Out);
        } else if (Location.Vf.SupportedModule == 3 && VekModuleGetDeviceInformationModule3 != nullptr) {
            status = VekModuleGetDeviceInformationModule3(Location, Out);
        }
    } else {
        status = _VekFillDeviceStructureFromPci(&Location, Out);
    }
    UINT16 substitute = 0;
    if (VekGetSubstitutedDeviceId(&Location, &substitute) == VEK_SUCCESS) {
        Out->DeviceId = substitute;
        Out->VendorId = SubstitutedVendorId(Out->VendorId);
    }
    return status;
}

VEK_STATUS _VekGetPciDeviceFromVekDevice(const VEK_DEVICE *Device, PCI_DEVICE *Out) {
    if (Device == nullptr || Out == nullptr) return VEK_INVALID_PARAMETER;
    VEK_DEVICE_LOCATION location;
    std::memcpy(&location, reinterpret_cast<const UINT8 *>(Device) + offsetof(VEK_DEVICE, DeviceLocation),
                sizeof location);
    return _VekFillPciConfigSpec(location, reinterpret_cast<UINT32 *>(Out), kHeaderDwords);
}

VEK_STATUS VekGetPciDeviceFromVekDevice(const VEK_DEVICE *Device, PCI_DEVICE *Out) {
    if (Device == nullptr || Out == nullptr || !VekIsDeviceAVekDevice(Device)) return VEK_INVALID_PARAMETER;
    return _VekGetPciDeviceFromVekDevice(Device, Out);
}

// Index counts only the resources of the wanted type, not positions in the array. With memory,
// I/O, memory stored in that order, index 1 of the memory type returns IoResource[2]. A result of
// 0 stands for a bad record or no such resource, and cannot be told from a stored address of 0.
UINT64 VekGetMemoryResource(const VEK_DEVICE *Device, UINT32 Index, VEK_IO_RESOURCE_TYPE Type) {
    if (Device == nullptr || !VekIsDeviceAVekDevice(Device)) return 0;
    const UINT32 count = Device->ResourceCount < VEK_MAX_IO_RESOURCES ? Device->ResourceCount : VEK_MAX_IO_RESOURCES;
    UINT32 seen = 0;
    for (UINT32 i = 0; i < count; ++i) {
        if (Device->IoResource[i].Type != Type) continue;
        if (seen == Index) return Device->IoResource[i].MemoryAddress;
        ++seen;
    }
    return 0;
}

VEK_STATUS _VekGenericGetIoAddress(VEK_ADAPTER_HANDLE, VEK_DEVICE *Device, UINT16 *IoAddress) {
    // A device without an I/O resource gives address 0 together with VEK_SUCCESS, so callers have
    // to look at the value and not only at the status.
    if (IoAddress == nullptr) return VEK_INVALID_PARAMETER;
    *IoAddress = static_cast<UINT16>(VekGetMemoryResource(Device, 0, VEK_IO_TYPE_IO) & 0xFFFF);
    return VEK_SUCCESS;
}

// ---- Device-id substitutions ------------------------------------------------------------------------------

VEK_STATUS VekGetSubstitutedDeviceId(const VEK_DEVICE_LOCATION *Location, UINT16 *DeviceId) {
    if (Location == nullptr || DeviceId == nullptr) return VEK_INVALID_PARAMETER;
    const VEK_SUBST_DEVICE_ENTRY *entry = FindSubstitution(*Location);
    if (entry == nullptr) return VEK_NOT_VALID_PCI_SLOT;
    *DeviceId = entry->DeviceId;
    return VEK_SUCCESS;
}

VEK_STATUS VekSubstituteDeviceId(const VEK_DEVICE_LOCATION *Location, UINT16 DeviceId, void *Info) {
    // Id 0 is refused because it marks a free entry in the table.
    if (Location == nullptr || DeviceId == 0) return VEK_INVALID_PARAMETER;
    for (VEK_SUBST_DEVICE_ENTRY &entry : Global_SubstDeviceTable) {
        VEK_DEVICE_LOCATION stored;
        std::memcpy(&stored, &entry.Location, sizeof stored);
        const bool same = (FirstWord(stored) & kSlotMatchMask) == (FirstWord(*Location) & kSlotMatchMask);
        // Takes the entry of the same slot or else the first free one. Entries fill from the front
        // and are cleared all together, so a slot's existing entry is met before a free one and is
        // overwritten rather than doubled.
        if (entry.DeviceId != 0 && !same) continue;
        entry.DeviceId = DeviceId;
        std::memcpy(&entry.Location, Location, sizeof *Location);
        if (Info != nullptr) {
            if (VekIsDeviceAVekDevice(Info)) {
                VEK_DEVICE *device = static_cast<VEK_DEVICE *>(Info);
                device->DeviceId = DeviceId;
                device->VendorId = SubstitutedVendorId(device->VendorId);
            } else {
                PCI_DEVICE *header = static_cast<PCI_DEVICE *>(Info);
                header->DeviceId = DeviceId;
                header->VendorId = VEK_SUBSTITUTED_VENDOR_ID;
            }
        }
        return VEK_SUCCESS;
    }
    // Reached only when every entry is taken by another slot.
    return VEK_NOT_ENOUGH_SPACE;
}

void _VekClearSubstDeviceTable() {
    std::memset(static_cast<void *>(Global_SubstDeviceTable), 0, sizeof Global_SubstDeviceTable);
}

// ---- Scans and locations ------------------------------------------------------------------------------------

VEK_STATUS _VekScanForDevices(VEK_DEVICE_LOCATION *Locations, UINT32 *Count) {
    return VekScanPciBus(Locations, Count);
}

VEK_STATUS VekScanForPhysicalDevices(VEK_DEVICE_LOCATION *Locations, UINT32 *Count) {
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    const VEK_STATUS status = _VekScanForDevices(Locations, Count);
    // A failing scan that still counted devices is reported as a success. That includes a call
    // that only asks for the count, which is why the code below that waits for
    // VEK_NOT_ENOUGH_SPACE calls _VekScanForDevices directly.
    return (status != VEK_SUCCESS && *Count != 0) ? VEK_SUCCESS : status;
}

VEK_STATUS VekScanForDevices(VEK_DEVICE_LOCATION *Locations, UINT32 *Count) {
    return VekScanForPhysicalDevices(Locations, Count);
}

UINT32 VekGetDeviceCount() {
    UINT32 count = 0;
    // With no list to fill, VEK_NOT_ENOUGH_SPACE is the answer that carries a usable count; every
    // other status is taken as no devices.
    return _VekScanForDevices(nullptr, &count) == VEK_NOT_ENOUGH_SPACE ? count : 0;
}

VEK_STATUS VekGetDeviceLocationFromPciSlot(const VEK_DEVICE_LOCATION *Slot, VEK_DEVICE_LOCATION *Out) {
    if (Slot == nullptr || Out == nullptr) return VEK_INVALID_PARAMETER;
    if (FirstWord(*Slot) == VEK_DEVICE_SIGNATURE) {
        *Out = *Slot;
        return VEK_SUCCESS;
    }
    UINT32 count = VekGetDeviceCount();
    if (count == 0) return VEK_NOT_VALID_PCI_SLOT;
    auto list = AllocateLocations(count);
    if (list == nullptr) return VEK_NOT_VALID_PCI_SLOT;
    if (_VekScanForDevices(list.get(), &count) != VEK_SUCCESS) return VEK_NOT_VALID_PCI_SLOT;
    for (UINT32 i = 0; i < count; ++i) {
        // Byte 2 is masked out on both sides, so 0x00120300 and 0x00000300 name the same slot. The
        // caller gets the scanned location, not a copy of its own slot value.
        if ((FirstWord(list[i]) & kSlotMatchMask) == (FirstWord(*Slot) & kSlotMatchMask)) {
            *Out = list[i];
            return VEK_SUCCESS;
        }
    }
    return VEK_NOT_VALID_PCI_SLOT;
}

VEK_STATUS VekGetDeviceLocationFromPciExpressSlot(UINT32 SlotId, VEK_DEVICE_LOCATION *Out) {
    UINT32 count = 0;
    VEK_STATUS status = _VekScanForDevices(nullptr, &count);
    if (status != VEK_NOT_ENOUGH_SPACE) return status;
    if (count == 0) return VEK_SUCCESS;
    auto list = AllocateLocations(count);
    if (list == nullptr) return VEK_NOT_ENOUGH_SPACE;
    status = _VekScanForDevices(list.get(), &count);
    if (status != VEK_SUCCESS) return status;
    for (UINT32 i = 0; i < count; ++i) {
        // Only the low 16 bits of SlotId count: 0x0803 looks for bus 3 with 0x08 in the second
        // byte. The segment is not compared, so the first hit in scan order wins.
        if (list[i].Pci.Bus == (SlotId & 0xFF) && ((FirstWord(list[i]) >> 8) & 0xFF) == ((SlotId >> 8) & 0xFF)) {
            if (Out != nullptr) *Out = list[i];
            break;
        }
    }
    return status;
}

VEK_STATUS VekGetDeviceLocationFromPciDevice(const PCI_DEVICE *Ids, VEK_DEVICE_LOCATION *Out) {
    if (Ids == nullptr || Out == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 count = VekGetDeviceCount();
    if (count == 0) return VEK_NOT_VALID_PCI_SLOT;
    auto list = AllocateLocations(count);
    if (list == nullptr) return VEK_NOT_ENOUGH_SPACE;
    _VekScanForDevices(list.get(), &count);
    for (UINT32 i = 0; i < count; ++i) {
        VEK_DEVICE device;
        // The ids compared are those after substitution, so a substituted device is found by its
        // new id and not by the one in its header. A device whose record cannot be built ends the
        // search, even if a later one would match.
        if (VekGetDeviceInformation(list[i], &device) != VEK_SUCCESS) return VEK_NOT_VALID_PCI_SLOT;
        if (device.DeviceId == Ids->DeviceId && device.VendorId == Ids->VendorId &&
            device.SubVendorId == Ids->SubsystemVendorId && device.SubSystemId == Ids->SubsystemId &&
            device.RevisionId == Ids->RevisionId) {
            *Out = list[i];
            return VEK_SUCCESS;
        }
    }
    return VEK_NOT_VALID_PCI_SLOT;
}
