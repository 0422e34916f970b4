// The virtual functions of a 10 Gb physical function: switching them on and off through the SR-IOV capability
// and listing the enabled ones as synthetic device locations.
#include <array>
#include <cstring>
#include <memory>

#include "module3.h"
#include "pci_i.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekndi.h"
#include "vekos.h"
#include "vekdevice.h"

// SlotIdOf copies the leading bytes of a VEK_DEVICE_LOCATION and the scan fills the same object
// through its Vf view, so both layouts must keep the same 16 bytes. A size change stops the build
// here.
static_assert(sizeof(VF_SLOT_ID) == 16 && sizeof(VF_SLOT_ID) == sizeof(VEK_DEVICE_LOCATION));

namespace {

// SR-IOV dwords of the PF's configuration space.
constexpr UINT32 kSriovControl = 90, kSriovTotal = 91, kSriovNumVfs = 92, kSriovOffsetStride = 93;
constexpr UINT32 kVfEnable = 0x1, kVfMemorySpaceEnable = 0x8;
// NumVFs is written, scanned and cleared whole: counts of 16 and more are as real as smaller ones.
constexpr UINT32 kNumVfsMask = 0xFFFF;
// A larger request is cut to this number because the pool select registers hold 64 bits: 32 low,
// 32 high.
constexpr UINT32 kMaxVfs = 64;
constexpr UINT32 kConfigBytes = 4096;
constexpr UINT32 kFirstVfDevice = 16;
// The VF device id of each generation's PF.
constexpr UINT16 kVfDeviceSecond = 0x4AB0, kVfDeviceThird = 0x4AC5;

enum : VEK_REGISTER {
    kPfVtCtl = 0x11000,
    kPfSwitch = 0x11050,
    kRxPbSize = 0x898,
    kRxFilterControl = 0x51B0,
    kTxSwitch = 0x8120,
    kHlreg = 0x4900,
    kMrqc = 0x5818,
    kPoolSelectLow = 0xA600,
    kPoolSelectHigh = 0xA604,
    kVfConfigSelect = 0x11088,
    kVfConfigData = 0x1108C,
};
// The complement of the disable mask is 0x04C4B403: switching off clears the bits that switching
// on sets, and bit 0 as well.
constexpr UINT32 kPfSwitchDisableMask = 0xFB3B4BFC, kPfSwitchEnable = 0x04C4B402;
constexpr UINT32 kMrqcVirtual = 0xA;
constexpr UINT32 kVfConfigEnable = 0x80000000, kBusMaster = 0x4;

// The count each PF enabled last, by its slot id: a scan of one PF never lists another's VFs.
struct PfVfCount {
    UINT32 SlotId;
    UINT32 Count;
    // Tells a claimed entry from a free one. Disabling only zeroes Count, so an entry stays with
    // its PF once claimed.
    BOOLEAN Used;
};
std::array<PfVfCount, 32> Global_PraxVfCounts{};

// The slot id is the first four bytes of the location. memcpy reads them without depending on
// alignment or on which view was written last.
UINT32 SlotIdOf(const VEK_DEVICE_LOCATION &Location) {
    UINT32 word = 0;
    std::memcpy(&word, &Location, sizeof word);
    return word;
}

// Searches the whole table before claiming a free entry, so a PF cannot get two. Returns nullptr
// when the id is unknown and Create is false, or when all 32 entries are taken; callers must test
// for it.
PfVfCount *CountOf(UINT32 SlotId, bool Create) {
    for (PfVfCount &entry : Global_PraxVfCounts)
        if (entry.Used && entry.SlotId == SlotId) return &entry;
    if (!Create) return nullptr;
    for (PfVfCount &entry : Global_PraxVfCounts) {
        if (!entry.Used) {
            entry = {SlotId, 0, TRUE};
            return &entry;
        }
    }
    return nullptr;
}

// Read-modify-write in which Clear is applied before Set, so a multi-bit field can be replaced in
// one write: clearing 0xC000 and setting 0x8000 leaves binary 10 in bits 15:14.
void Modify(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Clear, UINT32 Set) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    (void)VekWriteMacRegister32(Handle, Offset, (value & ~Clear) | Set);
}

}  // namespace

// VF indexes are two device numbers apart, starting at 16: device 16 gives 0, 18 gives 1, 22 gives
// 3. Device 14 would give -1, returned as 0xFFFFFFFF, so check with _VekPraxVirtIsVirtualDevice
// first.
UINT32 _VekPraxGetVfNumber(VEK_DEVICE_LOCATION Location) {
    const INT32 device = static_cast<INT32>(Location.Vf.Device);
    return static_cast<UINT32>((device - static_cast<INT32>(kFirstVfDevice)) >> 1);
}

BOOLEAN _VekPraxVirtIsVirtualDevice(VEK_DEVICE_LOCATION *Location) {
    if (Location == nullptr || !VekIsDeviceLocationAVekDeviceLocation(Location)) return FALSE;
    if (Location->Vf.IsVirtualDevice != 1) return FALSE;
    // Devices below 16 are no VF's: their index would be negative.
    return Location->Vf.Device >= kFirstVfDevice ? TRUE : FALSE;
}

// Works in two halves, the SR-IOV capability in configuration space and the pool registers of the
// MAC, each with its own test for being set up already. NumberOfVirtualDevices is ignored when
// Enable is FALSE.
VEK_STATUS _VekPraxEnableVirtualDevices(VEK_ADAPTER_HANDLE Handle, UINT32 NumberOfVirtualDevices, BOOLEAN Enable) {
    std::unique_ptr<UINT32[]> space(new (std::nothrow) UINT32[kConfigBytes / 4]);
    if (space == nullptr) return VEK_NOT_ENOUGH_SPACE;
    const VEK_DEVICE_LOCATION pf = Handle->DeviceLocation;
    // Zeroed first because the result of the read is not examined: if nothing is filled in,
    // TotalVFs is 0 and enabling one or more VFs is refused.
    std::memset(space.get(), 0, kConfigBytes);
    (void)VekReadPciExConfigspace(pf, 0, kConfigBytes, reinterpret_cast<UINT8 *>(space.get()));
    const UINT32 control = space[kSriovControl], numvfs = space[kSriovNumVfs];
    // More VFs than the capability offers (TotalVFs, bits 31:16): refused before anything is written. A part offering
    // more than the 64 pools enables 64.
    if (Enable && NumberOfVirtualDevices > (space[kSriovTotal] >> 16)) return VEK_INVALID_PARAMETER;
    // Only enabling may claim a table entry; disabling a PF that was never enabled leaves the
    // table as it is.
    PfVfCount *record = CountOf(SlotIdOf(pf), Enable != FALSE);

    // The order matters: switching goes off first, then VF Enable, and only then NumVFs, which PCI
    // Express allows to change only while VF Enable is clear.
    if (!Enable) {
        Modify(Handle, kPfSwitch, ~kPfSwitchDisableMask, 0);
        Modify(Handle, kRxPbSize, 0xC000, 0);
        Modify(Handle, kRxFilterControl, 0x1, 0);
        Modify(Handle, kTxSwitch, 0x2, 0);
        (void)VekWritePciExConfig32(pf, kSriovControl, control & ~(kVfEnable | kVfMemorySpaceEnable));
        (void)VekWritePciExConfig32(pf, kSriovNumVfs, numvfs & ~kNumVfsMask);
        Modify(Handle, kPfVtCtl, 0x3, 0);
        if (record != nullptr) record->Count = 0;
        return VEK_SUCCESS;
    }

    const UINT32 count = NumberOfVirtualDevices > kMaxVfs ? kMaxVfs : NumberOfVirtualDevices;
    // A nonzero NumVFs is left alone. When it is zero, the count can be ORed in without disturbing
    // the upper half, and it must be written before VF Enable is set.
    if ((numvfs & kNumVfsMask) == 0) {
        (void)VekWritePciExConfig32(pf, kSriovNumVfs, numvfs | count);
        VekDelayMilliseconds(5);
        (void)VekWritePciExConfig32(pf, kSriovControl, control | kVfMemorySpaceEnable);
        VekDelayMilliseconds(5);
        (void)VekWritePciExConfig32(pf, kSriovControl, control | kVfMemorySpaceEnable | kVfEnable);
    }
    UINT32 mrqc = 0;
    (void)VekReadMacRegister32(Handle, kMrqc, &mrqc);
    // Both bits of 0xA must be present to skip the set-up; a value of 0x8 or 0x2 alone still runs
    // it.
    if ((mrqc & kMrqcVirtual) != kMrqcVirtual) {
        (void)VekWriteMacRegister32(Handle, kMrqc, mrqc | kMrqcVirtual);
        UINT8 base[6] = {};
        (void)VekReadAdapterMacAddress(Handle, base);
        Modify(Handle, kPoolSelectLow, 0, 0x1);
        // VF i uses address entry i + 1, which leaves entry 0 to the PF. Pool selects are 8 bytes
        // apart: VF 0 writes 1 to 0xA608, VF 33 writes 2 to 0xA714.
        for (UINT32 i = 0; i < count; ++i) {
            UINT8 address[6] = {};
            (void)_VekComputeMacAddress(base, i + 1, address);
            (void)VekSetRarEntry(Handle, address, i + 1);
            // VFs 32-63 are pools 32-63: their bit is in the high pool select.
            if (i < 32) {
                (void)VekWriteMacRegister32(Handle, kPoolSelectLow + 8 * (i + 1), 1u << i);
            } else {
                (void)VekWriteMacRegister32(Handle, kPoolSelectHigh + 8 * (i + 1), 1u << (i - 32));
            }
            (void)VekWriteMacRegister32(Handle, kVfConfigSelect, kVfConfigEnable | 4 | i << 16);
            // The data register acts on what the select register names, so the select comes first.
            // For VF 2 it is 0x80020004: offset 4 is the PCI command register, whose bit 2 is bus
            // mastering.
            Modify(Handle, kVfConfigData, 0, kBusMaster);
        }
        Modify(Handle, kPfVtCtl, 0, 0x3);
        Modify(Handle, kPfSwitch, 0, kPfSwitchEnable);
        Modify(Handle, kRxPbSize, 0xC000, 0x8000);
        Modify(Handle, kRxFilterControl, 0, 0x1);
        UINT32 hlreg = 0;
        (void)VekReadMacRegister32(Handle, kHlreg, &hlreg);
        (void)VekWriteMacRegister32(Handle, kHlreg, hlreg | 0x40);
        // Unlike Modify, this keeps only the low four bits: 0x35 becomes 0xF. Bit 0x40 of kHlreg
        // is set just for this write, then the saved value goes back.
        UINT32 tx = 0;
        (void)VekReadMacRegister32(Handle, kTxSwitch, &tx);
        (void)VekWriteMacRegister32(Handle, kTxSwitch, (tx & 0xF) | 0xA);
        (void)VekWriteMacRegister32(Handle, kHlreg, hlreg);
    }
    if (record != nullptr) record->Count = count;
    return VEK_SUCCESS;
}

// Call it first with a null Location to learn the count, which comes back with
// VEK_NOT_ENOUGH_SPACE even when it is 0. The array passed next must hold that many entries, as
// the incoming *Count is not read. The count comes from the table, not the hardware.
VEK_STATUS _VekPraxScanForEnabledVirtualDevices(VEK_ADAPTER_HANDLE Handle, VEK_DEVICE_LOCATION *Location,
                                                UINT32 *Count) {
    const VEK_DEVICE_LOCATION pf = Handle->DeviceLocation;
    const PfVfCount *record = CountOf(SlotIdOf(pf), false);
    const UINT32 count = record != nullptr ? record->Count : 0;
    *Count = count;
    if (Location == nullptr) return VEK_NOT_ENOUGH_SPACE;
    if (count == 0) return VEK_SUCCESS;
    const UINT32 slot = SlotIdOf(pf);
    for (UINT32 i = 0; i < count; ++i) {
        UINT32 offset_stride = 0;
        (void)VekReadPciExConfig32(pf, kSriovOffsetStride, &offset_stride);
        const UINT32 offset = offset_stride & 0xFFFF, stride = offset_stride >> 16;
        VEK_DEVICE_LOCATION vf{};
        vf.Vf.SlotId = slot;
        // Dropping three bits turns the routing offset into a device number. With offset 128 and
        // stride 2, VF 3 gets 16 + 6 = 22, which _VekPraxGetVfNumber turns back into 3.
        vf.Vf.Device = ((offset >> 3) + i * stride) & 0x7F;
        vf.Vf.Function = pf.Pci.Function & 1;
        vf.Vf.ReservedForSignature = VEK_DEVICE_SIGNATURE;
        // _VekPraxGetVirtualDeviceInformation finds the PF again through this field.
        vf.Vf.ParentSlotId = slot;
        vf.Vf.SupportedModule = 3;
        vf.Vf.IsVirtualDevice = 1;
        Location[i] = vf;
    }
    return VEK_SUCCESS;
}

// Builds the VF's description from its parent's instead of reading the VF. Once the first two
// checks pass, Device is cleared, so a later failure leaves it zeroed rather than holding old
// data.
VEK_STATUS _VekPraxGetVirtualDeviceInformation(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device) {
    if (Device == nullptr) return VEK_INVALID_PARAMETER;
    if (Location.Vf.IsVirtualDevice == 0) return VEK_INVALID_PCI_SLOT;
    std::memset(static_cast<void *>(Device), 0, sizeof *Device);
    VEK_DEVICE_LOCATION parent{};
    VEK_STATUS status = VekGetDeviceLocationFromPciExpressSlot(Location.Vf.ParentSlotId, &parent);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x400000, "VekGetDeviceLocationFromPciExpressSlot failed 0x%08x\n", status);
        return status;
    }
    std::unique_ptr<VEK_DEVICE> parent_device(new (std::nothrow) VEK_DEVICE{});
    // _VekPraxGetMacTypeFromPci takes a PCI header, so one is made up from the parent's five id
    // fields, with the rest zero.
    std::unique_ptr<PCI_DEVICE> header(new (std::nothrow) PCI_DEVICE{});
    if (parent_device == nullptr || header == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    status = VekGetDeviceInformation(parent, parent_device.get());
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x400000, "VekGetDeviceInformation for parent device failed 0x%08x\n", status);
        return status;
    }
    header->VendorId = parent_device->VendorId;
    header->DeviceId = parent_device->DeviceId;
    header->SubsystemId = parent_device->SubSystemId;
    header->SubsystemVendorId = parent_device->SubVendorId;
    header->RevisionId = parent_device->RevisionId;
    const VEK_MAC_TYPE type = _VekPraxGetMacTypeFromPci(header.get());
    UINT16 vf_device = 0;
    if (type == 0x30002) {
        vf_device = kVfDeviceSecond;
    } else if (type == 0x30003) {
        vf_device = kVfDeviceThird;
    } else {
        Device->DeviceId = 0;
        VekMaskedDebugPrint(0x400000, "Couldn't find a matching MAC type for the parent device: 0x%04x\n",
                            static_cast<UINT32>(parent_device->DeviceId));
        return VEK_INVALID_PCI_SLOT;
    }
    Device->DeviceId = vf_device;
    Device->Signature = VEK_DEVICE_SIGNATURE;
    Device->Class = VEK_CLASS_NETWORK;
    Device->DeviceIsOsConfigured = FALSE;
    Device->ResourceCount = 2;
    Device->DeviceLocation = Location;
    // The resources are the parent's own, copied entry by entry, not ranges belonging to the VF.
    for (UINT32 i = 0; i < VEK_MAX_IO_RESOURCES; ++i) Device->IoResource[i] = parent_device->IoResource[i];
    Device->RevisionId = parent_device->RevisionId;
    Device->SubClass = parent_device->SubClass;
    Device->SubSystemId = parent_device->SubSystemId;
    Device->SubVendorId = parent_device->SubVendorId;
    Device->VendorId = parent_device->VendorId;
    return VEK_SUCCESS;
}
