// The physical function's virtual devices (m116): switching its VFs on and off through the SR-IOV capability,
// listing the enabled VFs as device locations and describing one VF as a device record for the core.
#include <cstring>
#include <memory>

#include "module0.h"
#include "pci_i.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekmemory.h"
#include "zuvo_osdep.h"

namespace {

constexpr UINT32 kDebugVirtual = 0x400000;

// SR-IOV capability dwords of the PF's configuration space.
constexpr UINT32 kPfBar1 = 5, kSriovHeader = 88, kSriovControl = 90, kSriovTotal = 91, kSriovNumVfs = 92,
                 kSriovOffsetStride = 93, kSriovPageSize = 96, kSriovVfBar0 = 97, kSriovVfBar3 = 100;
// The SR-IOV indices above count dwords, so header index 88 is byte offset 0x160. The id sits in
// the header's low 16 bits; the upper half carries version and next pointer and has to be masked
// off before comparing.
constexpr UINT32 kSriovCapabilityId = 0x10;
constexpr UINT32 kVfEnable = 0x1, kVfMemoryAndAri = 0x18;
// The count is handled as a four-bit field, which caps a request at 15; the remaining bits of that
// dword are carried over unchanged on each write.
constexpr UINT32 kNumVfsMask = 0xF;
constexpr UINT32 kVfWindowMin = 0x4000;
constexpr UINT32 kConfigBytes = 4096;

// Receive-address high registers lie 8 bytes apart, so entry n is at kRah0 + 8 * n.
enum : VEK_REGISTER {
    kCtrlExt = 0x0018,
    kMrqc = 0x5818,
    kVtCtl = 0x5B00,
    kRah0 = 0x05404,
};
constexpr UINT32 kCtrlExtPfrstd = 0x4000, kVtCtlVmdqEnable = 0x1, kRahPoolShift = 18, kPools = 8;

// Layout of a VF's slot id: bits 8 to 14 hold the field computed from offset and stride, bit 15
// the low bit of the PF's function number.
constexpr UINT32 kVfFieldShift = 8, kVfFieldMask = 0x7F, kVfFunctionBit = 0x8000;

UINT32 Dword(const UINT32 *Space, UINT32 Index) { return Space[Index]; }

// The address a memory BAR's value holds; 0 when nobody gave the BAR one.
UINT32 BarAddress(UINT32 Value) { return Value & ~7u; }

// Copying the bytes reads the location's first 32 bits whichever view of it was filled in, without
// a pointer cast that would break aliasing rules.
UINT32 FirstWord(const VEK_DEVICE_LOCATION &Location) {
    UINT32 word = 0;
    std::memcpy(&word, &Location, sizeof word);
    return word;
}

}  // namespace

// Undoes the slot id built by the scan when the VF offset is 0x80 and the stride 2: VF 3 has field
// 16 + 6 = 22, slot bits 0x1600, and 0x1600 >> 9 is 11, less 8 gives 3. The subtraction is
// unsigned, so the field must be at least 16.
UINT32 _VekBrelGetVfNumber(VEK_DEVICE_LOCATION Location) { return ((FirstWord(Location) >> 9) & 0x3F) - 8; }

VEK_STATUS _VekBrelVfResetAdapter(VEK_ADAPTER_HANDLE) { return VEK_SUCCESS; }

// Works on one snapshot of configuration space: register values are derived from it, so bits not
// meant to change are written back as read. Only an Enable equal to TRUE switches on; other values
// take the switch-off path, where the requested number is ignored.
VEK_STATUS _VekBrelEnableVirtualDevices(VEK_ADAPTER_HANDLE Handle, UINT32 NumberOfVirtualDevices, BOOLEAN Enable) {
    const VEK_DEVICE_LOCATION location = Handle->DeviceLocation;
    // The deleter releases the snapshot on each of the many early returns below.
    std::unique_ptr<UINT32, void (*)(UINT32 *)> space(
        static_cast<UINT32 *>(_VekAllocateMemory(kConfigBytes, __FILE__, __LINE__)),
        [](UINT32 *p) { _VekFreeMemory(p, __FILE__, __LINE__); });
    if (space == nullptr) {
        VekMaskedDebugPrint(kDebugVirtual, "_VekBrelEnableVirtualDevices: Extended PCIe IOV Capability ID: 0x%8.8x\n", 0u);
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    std::memset(space.get(), 0, kConfigBytes);
    VEK_STATUS status = VekReadPciExConfigspace(location, 0, kConfigBytes, reinterpret_cast<UINT8 *>(space.get()));
    if (status != VEK_SUCCESS) return status;
    const UINT32 header = Dword(space.get(), kSriovHeader);
    VekMaskedDebugPrint(kDebugVirtual, "_VekBrelEnableVirtualDevices: Extended PCIe IOV Capability ID: 0x%8.8x\n", header);
    // This check has to come before the first write, because the fixed indices mean SR-IOV
    // registers only if the capability really is at this place.
    if ((header & 0xFFFF) != kSriovCapabilityId) return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;

    const UINT32 control = Dword(space.get(), kSriovControl);
    const UINT32 numvfs = Dword(space.get(), kSriovNumVfs);
    // The VFs' windows take PF BAR1's range; while they are enabled BAR1 already reads 0 and the range is kept in
    // VF BAR0, so a new count keeps the windows where they are.
    const UINT32 pf_bar1 = (control & kVfEnable) != 0 ? Dword(space.get(), kSriovVfBar0) : Dword(space.get(), kPfBar1);
    // VF Enable is cleared first, since SR-IOV allows NumVFs to change only while it is clear.
    // BAR1 gets its range back last, when the VFs no longer decode it. The first failing write
    // ends the chain and its status is returned.
    if (Enable != TRUE) {
        status = VekWritePciExConfig32(location, kSriovControl, control & ~kVfEnable);
        if (status == VEK_SUCCESS) status = VekWritePciExConfig32(location, kSriovNumVfs, numvfs & ~kNumVfsMask);
        if (status == VEK_SUCCESS) status = VekWritePciExConfig32(location, kPfBar1, Dword(space.get(), kSriovVfBar0));
        return status;
    }

    // More VFs than the function has: nothing is written.
    const UINT32 total = Dword(space.get(), kSriovTotal) >> 16;
    // A count above 15 would spill into the bits that the later merge keeps from the old NumVFs
    // dword.
    if (NumberOfVirtualDevices > total || NumberOfVirtualDevices > kNumVfsMask) return 1;
    // The range has no address: every VF window would be an offset from physical 0, which is system RAM.
    if (NumberOfVirtualDevices != 0 && BarAddress(pf_bar1) == 0) {
        VekMaskedDebugPrint(kDebugVirtual, "_VekBrelEnableVirtualDevices: the VF memory BAR is unassigned\n");
        return VEK_NO_PCI_MEMORY_RESOURCES;
    }
    // With the count already in place configuration space is left alone, and only the MAC
    // registers further down are programmed again.
    if ((numvfs & kNumVfsMask) != NumberOfVirtualDevices) {
        // The page size register counts in 4 KB units: 1 gives 0x1000, which is raised to 0x4000,
        // while 0x10 gives 0x10000 and stays.
        UINT32 size = Dword(space.get(), kSriovPageSize) << 12;
        if (size < kVfWindowMin) size = kVfWindowMin;
        // The range is split in two: the register windows of all VFs first, the BAR3 windows right
        // behind them. With base 0xF0000000, window 0x4000 and 7 VFs, VF BAR3 becomes 0xF001C000.
        status = VekWritePciExConfig32(location, kSriovVfBar0, pf_bar1);
        if (status == VEK_SUCCESS) {
            status = VekWritePciExConfig32(location, kSriovVfBar3, size * NumberOfVirtualDevices + pf_bar1);
        }
        // The PF must stop decoding the range before the VFs start to, or two functions would
        // claim the same addresses.
        if (status == VEK_SUCCESS) status = VekWritePciExConfig32(location, kPfBar1, 0);
        // The count replaces the old one (an OR would turn 1 and then 2 into 3).
        if (status == VEK_SUCCESS) {
            status = VekWritePciExConfig32(location, kSriovNumVfs, (numvfs & ~kNumVfsMask) | NumberOfVirtualDevices);
        }
        // For a function whose VFs were off, memory decoding and ARI are set up here and VF Enable
        // follows in a separate write after the delay.
        if (status == VEK_SUCCESS) status = VekWritePciExConfig32(location, kSriovControl, control | kVfMemoryAndAri);
        if (status != VEK_SUCCESS) return status;
        VekDelayMilliseconds(5);
        status = VekWritePciExConfig32(location, kSriovControl, control | kVfMemoryAndAri | kVfEnable);
        if (status != VEK_SUCCESS) return status;
    }

    // From here on the results are dropped, so the returned status speaks only for the
    // configuration space part. MRQC keeps its low three bits at most and ends up as 3 or 7.
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, kMrqc, &value);
    (void)VekWriteMacRegister32(Handle, kMrqc, (value & 0x7) | 0x3);

    UINT8 base[6] = {};
    (void)VekReadAdapterMacAddress(Handle, base);
    // Both passes write the same eight pool addresses, first to entries 0 to 7, then to 8 to 15.
    // VMDq is switched on only after all sixteen are filled.
    for (UINT32 pass = 0; pass < 2; ++pass) {
        for (UINT32 p = 0; p < kPools; ++p) {
            UINT8 address[6] = {};
            (void)_VekComputeMacAddress(base, p, address);
            // Pass 1 with pool 3 gives entry 11, whose high register is 0x545C, and pool bit 18 +
            // 3 = 21. The bit is added by read-modify-write after the address is set, which keeps
            // what VekSetRarEntry left in the register.
            const UINT32 entry = pass * kPools + p;
            (void)VekSetRarEntry(Handle, address, entry);
            (void)VekReadMacRegister32(Handle, kRah0 + 8 * entry, &value);
            (void)VekWriteMacRegister32(Handle, kRah0 + 8 * entry, value | 1u << (kRahPoolShift + p));
        }
    }
    (void)VekReadMacRegister32(Handle, kVtCtl, &value);
    (void)VekWriteMacRegister32(Handle, kVtCtl, value | kVtCtlVmdqEnable);
    (void)VekReadMacRegister32(Handle, kCtrlExt, &value);
    (void)VekWriteMacRegister32(Handle, kCtrlExt, value | kCtrlExtPfrstd);
    return VEK_SUCCESS;
}

// `Count` holds the capacity of `Location` on entry and the number of enabled VFs on return.
VEK_STATUS _VekBrelScanForEnabledVirtualDevices(VEK_ADAPTER_HANDLE Handle, VEK_DEVICE_LOCATION *Location, UINT32 *Count) {
    const VEK_DEVICE_LOCATION pf = Handle->DeviceLocation;
    // Saved now because *Count is overwritten with the number of VFs before the two are compared.
    const UINT32 capacity = *Count;
    UINT32 numvfs = 0;
    VEK_STATUS status = VekReadPciExConfig32(pf, kSriovNumVfs, &numvfs);
    if (status != VEK_SUCCESS) return status;
    const UINT32 count = numvfs & kNumVfsMask;
    *Count = count;
    // *Count is already set, so a caller can pass a null array to learn the size; that answers
    // with this status even when no VF is enabled.
    if (Location == nullptr || count > capacity) return VEK_NOT_ENOUGH_SPACE;
    UINT32 offset_stride = 0;
    status = VekReadPciExConfig32(pf, kSriovOffsetStride, &offset_stride);
    if (status != VEK_SUCCESS) return status;
    const UINT32 offset = offset_stride & 0xFFFF, stride = offset_stride >> 16;
    const UINT32 slot = FirstWord(pf) & 0xFFFF;
    for (UINT32 i = 0; i < count; ++i) {
        VEK_DEVICE_LOCATION vf{};
        // An offset of 0x80 contributes 16 and each VF adds one stride: with stride 2, VF 3 gets
        // 22. _VekBrelGetVfNumber relies on this sum.
        const UINT32 field = ((offset >> 3) + i * stride) & kVfFieldMask;
        // The low byte of the PF's slot id is kept and bits 8 to 15 are replaced. Low byte 0x03,
        // field 22 and an odd PF function give 0x9603.
        vf.Vf.SlotId = (slot & ~(kVfFieldMask << kVfFieldShift | kVfFunctionBit)) | field << kVfFieldShift |
                       ((pf.Pci.Function & 1) != 0 ? kVfFunctionBit : 0);
        vf.Vf.ReservedForSignature = VEK_DEVICE_SIGNATURE;
        // The PF's unmodified slot id is the way back to the parent when the VF is described
        // later.
        vf.Vf.ParentSlotId = slot;
        vf.Vf.SupportedModule = 0;
        vf.Vf.IsVirtualDevice = TRUE;
        Location[i] = vf;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelGetVirtualDeviceInformation(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device) {
    if (Device == nullptr) return VEK_INVALID_PARAMETER;
    // Both argument checks precede the memset, so a rejected call leaves the caller's record
    // untouched.
    if (Location.Vf.IsVirtualDevice == 0) return VEK_INVALID_PCI_SLOT;
    std::memset(static_cast<void *>(Device), 0, sizeof *Device);
    VEK_DEVICE_LOCATION parent{};
    VEK_STATUS status = VekGetDeviceLocationFromPciExpressSlot(Location.Vf.ParentSlotId, &parent);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugVirtual, "VekGetDeviceLocationFromPciExpressSlot failed 0x%08x\n", status);
        return status;
    }
    VEK_DEVICE parent_device{};
    status = VekGetDeviceInformation(parent, &parent_device);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugVirtual, "VekGetDeviceInformation for parent device failed 0x%08x\n", status);
        return status;
    }
    // The parent's ids are put into a PCI header so that the module's own id matching decides the
    // MAC type; anything but 62 is turned down.
    PCI_DEVICE header{};
    header.VendorId = parent_device.VendorId;
    header.DeviceId = parent_device.DeviceId;
    header.SubsystemId = parent_device.SubSystemId;
    header.SubsystemVendorId = parent_device.SubVendorId;
    header.RevisionId = parent_device.RevisionId;
    if (_VekBrelGetMacIdFromPci(&header, nullptr) != 62) {
        Device->DeviceId = 0;
        VekMaskedDebugPrint(kDebugVirtual, "Couldn't find a matching MAC type for the parent device: 0x%04x\n",
                            static_cast<UINT32>(parent_device.DeviceId));
        return VEK_INVALID_PCI_SLOT;
    }
    // Zero is the harmless start value: a BAR still at 0 yields no resource entry, and a page size
    // of 0 falls back to the minimum window.
    UINT32 page = 0, vf_bar0 = 0, vf_bar3 = 0;
    (void)VekReadPciExConfig32(parent, kSriovPageSize, &page);
    (void)VekReadPciExConfig32(parent, kSriovVfBar0, &vf_bar0);
    (void)VekReadPciExConfig32(parent, kSriovVfBar3, &vf_bar3);
    // Must follow the same size rule as _VekBrelEnableVirtualDevices, or the addresses would miss
    // the windows laid out there. The multiplication then turns the size into this VF's offset: VF
    // 3 with 16 KB windows starts at 0xC000.
    UINT64 window = UINT64{page} << 12;
    if (window < kVfWindowMin) window = kVfWindowMin;
    window *= _VekBrelGetVfNumber(Location);
    Device->DeviceId = static_cast<UINT16>(0x2D40 + zuvo_vfadapt);  // the m116's virtual function
    Device->Signature = VEK_DEVICE_SIGNATURE;
    Device->Class = VEK_CLASS_NETWORK;
    Device->DeviceLocation = Location;
    Device->DeviceIsOsConfigured = FALSE;
    // Entry 0 the register window, entry 3 the MSI-X window, each only where its VF BAR has an address: an offset
    // from an unassigned BAR would name physical memory the VF does not own. The count is of the entries filled.
    Device->ResourceCount = 0;
    if (BarAddress(vf_bar0) != 0) {
        Device->IoResource[0].Type = VEK_IO_TYPE_MEM;
        Device->IoResource[0].MemoryAddress = BarAddress(vf_bar0) + window;
        ++Device->ResourceCount;
    }
    if (BarAddress(vf_bar3) != 0) {
        Device->IoResource[3].Type = VEK_IO_TYPE_MEM;
        Device->IoResource[3].MemoryAddress = BarAddress(vf_bar3) + 2 * window;
        ++Device->ResourceCount;
    }
    // Under SR-IOV a VF's own vendor and device id registers read 0xFFFF, so the identity is taken
    // from the parent.
    Device->RevisionId = parent_device.RevisionId;
    Device->SubClass = parent_device.SubClass;
    Device->SubSystemId = parent_device.SubSystemId;
    Device->SubVendorId = parent_device.SubVendorId;
    Device->VendorId = parent_device.VendorId;
    return VEK_SUCCESS;
}
