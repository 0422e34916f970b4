// The switch-host-interface adapter layer: bring-up and release of a port (BAR 0, the MSI-X BAR and, where this
// PEP has it, the global space of BAR 4), start, stop and reset, link and loopback reporting, offloads and RSS,
// the VLAN table, statistics, the PEP number from the VPD capability and the station address.
#include <algorithm>
#include <cstring>
#include <vector>

#include "module6.h"
#include "pci_i.h"
#include "vadre_api.h"
#include "vadre_i.h"
#include "vadre_flash.h"
#include "vadre_rings.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekdevice.h"
#include "vekgeneric.h"
#include "vekidentity.h"
#include "veklink.h"
#include "vekmemory.h"
#include "vekoffload.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

// Both masks have the value 4 but belong to different registers: the first is tested in
// VADRE_REG_PEP_CONTROL, the second in VADRE_REG_LOOPBACK.
constexpr UINT32 kBar4Enabled = 1u << 2, kSwitchLoopback = 1u << 2;
// One bit per VLAN: 128 registers of 32 bits cover the 4096 possible VLAN identifiers.
constexpr UINT32 kVlanRegisters = 128;
constexpr UINT32 kTxRxQueues = VADRE_QUEUES;
constexpr UINT32 kChecksumOffloads = 0x20DD;  // the checksum offloads and TSO
// The PCI capability identifier of Vital Product Data, by which the capability list is searched.
constexpr UINT32 kVpdCapability = 3;
// The flag in the top bit of the VPD address register. Software writes it as 0 to ask for a read,
// and the device sets it to 1 once the data register holds the answer.
constexpr UINT32 kVpdFlag = 0x80000000u;
constexpr UINT32 kVpdAddressLimit = 0x8000;  // the 15-bit VPD address space
// The last resort when neither the flash nor the shared code gives a usable station address. Ports
// that fall back here all get this same address.
constexpr UINT8 kFallbackMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// The status is dropped and the value starts at 0, so a failed read that stores nothing looks like
// a register with its bits clear: BAR 4 disabled, or loopback off.
UINT32 Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register) {
    UINT32 value = 0;
    _VekVadreReadMacRegister32(Handle, Register, &value);
    return value;
}
void Write(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 Value) {
    _VekVadreWriteMacRegister32(Handle, Register, Value);
}

// The one link mode of the family.
VEK_LINK_MODE CopperMode() { return _VekMakeLinkMode(2, "Copper"); }

// The capability bit of a negotiated PCI Express link, or 0.
VEK_SPEED_DUPLEX CapabilityOf(UINT32 Speed, UINT32 Width) {
    struct Cell {
        UINT32 Speed, Width;
        VEK_SPEED_DUPLEX Capability;
    };
    // Speed is the PCI Express rate per lane in MT/s. Each row gives the nearest listed rate below
    // what the link carries after line coding. For 5000 with 4 lanes, 20 Gb/s raw leaves 16 Gb/s
    // with 8b/10b coding, so the row says 10 Gb/s; for 8000 with 8 lanes about 63 Gb/s remains, so
    // it says 50.
    static constexpr Cell kTable[] = {
        {2500, 1, VEK_SPEED_DUPLEX_1000_FULL},   {2500, 2, VEK_SPEED_DUPLEX_2_5GB_FULL},
        {2500, 4, VEK_SPEED_DUPLEX_5GB_FULL},    {2500, 8, VEK_SPEED_DUPLEX_10GB_FULL},
        {5000, 1, VEK_SPEED_DUPLEX_2_5GB_FULL},  {5000, 2, VEK_SPEED_DUPLEX_5GB_FULL},
        {5000, 4, VEK_SPEED_DUPLEX_10GB_FULL},   {5000, 8, VEK_SPEED_DUPLEX_25GB_FULL},
        {8000, 1, VEK_SPEED_DUPLEX_5GB_FULL},    {8000, 2, VEK_SPEED_DUPLEX_10GB_FULL},
        {8000, 4, VEK_SPEED_DUPLEX_25GB_FULL},   {8000, 8, VEK_SPEED_DUPLEX_50GB_FULL},
    };
    // Both numbers must match exactly. A width of 16, or a record whose speed and width are still
    // 0, finds no row and yields VEK_SPEED_DUPLEX_NONE.
    for (const Cell &cell : kTable) {
        if (cell.Speed == Speed && cell.Width == Width) return cell.Capability;
    }
    return VEK_SPEED_DUPLEX_NONE;
}

// Takes the address of the pointer so that it can be cleared after unmapping, which makes a second
// call harmless. Length has to be the one used when the BAR was mapped.
void Unmap(void **Virtual, VEK_PHYSICAL_ADDRESS Physical, UINT32 Length, const CHAR *Trace) {
    if (*Virtual == nullptr) return;
    VekMaskedDebugPrint(0x200, "%s\n", Trace);
    VekUnmapAddress(*Virtual, Physical, Length);
    *Virtual = nullptr;
}

// Everything the bring-up took, given back: the queue records, the private record and every mapped BAR.
void ReleaseModuleResources(VEK_ADAPTER_STRUCTURE *Adapter) {
    // This also cleans up after a bring-up that stopped halfway, so any piece may be absent: the
    // record can be null, and Unmap skips BARs that were not mapped.
    auto *vadre = static_cast<VEK_VADRE_INTERFACE *>(Adapter->AdapterInterface);
    if (vadre != nullptr) {
        // The queue records hang off the private record, so they go first. On an early failure
        // this runs before they were allocated, with the record still zeroed apart from PepNumber.
        _VekVadreFreeControlArrays(Adapter);
        vadre->IsBar4Enabled = FALSE;
    }
    Unmap(&Adapter->RegisterSet, Adapter->HardwarePhysicalAddress, VADRE_BAR0_LENGTH, "Unmapping register set");
    Unmap(&Adapter->MsixAddress, Adapter->MsixPhysicalAddress, VADRE_MSIX_LENGTH, "Unmapping Msi-x BAR");
    Unmap(&Adapter->GlobalRegisterSet, Adapter->GlobalRegisterSetPhysicalAddress, VADRE_BAR4_LENGTH,
          "Unmapping global register set (BAR4)");
    // The private record goes after the BARs, and AdapterInterface is then cleared, so
    // _VekVadreInterface returns null and _VekVadreIsBar4Enabled answers FALSE from here on.
    if (vadre != nullptr) {
        VekMaskedDebugPrint(0x200, "Freeing Adapter Interface\n");
        _VekFreeMemory(vadre, __FILE__, __LINE__);
    }
    Adapter->AdapterInterface = nullptr;
}

// Passes Status through, so a failing step can log, clean up and return in one statement. Call it
// after the private record is attached to the adapter, otherwise the record would not be found and
// freed.
VEK_STATUS FailBringUp(VEK_ADAPTER_STRUCTURE *Adapter, VEK_STATUS Status, const CHAR *Message) {
    VekMaskedDebugPrint(0x200, "%s\n", Message);
    ReleaseModuleResources(Adapter);
    return Status;
}

// Tells whether two packets share the same offload context. Type, payload length and the
// UpdatedContext mark are blanked in copies first: the mark is set in the stored context after a
// change, so comparing it would make an identical next packet look new.
bool SameContext(const VEK_PACKET_CONTEXT_INFO &A, const VEK_PACKET_CONTEXT_INFO &B) {
    VEK_PACKET_CONTEXT_INFO a = A, b = B;
    a.PacketType = b.PacketType = 0;
    a.PayLength = b.PayLength = 0;
    a.UpdatedContext = b.UpdatedContext = FALSE;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The lowest bit of the first byte marks a group address, which a station may not use as its own.
// 01:00:5E:00:00:01 fails on it, and so does FF:FF:FF:FF:FF:FF; 02:00:00:00:00:01 passes.
bool UsableMac(const UINT8 *Mac) {
    const bool zero = std::all_of(Mac, Mac + 6, [](UINT8 b) { return b == 0; });
    return !zero && (Mac[0] & 1) == 0;
}

}  // namespace

// Returns null before the bring-up attaches the record and after the release clears it. Callers
// that can run at those times have to test the result; the others rely on an adapter that is up.
VEK_VADRE_INTERFACE *_VekVadreInterface(VEK_ADAPTER_HANDLE Handle) {
    return static_cast<VEK_VADRE_INTERFACE *>(Handle->AdapterInterface);
}

// ---- Bring-up ---------------------------------------------------------------------------------------------------------

VEK_MAC_TYPE _VekVadreGetMacTypeFromSharedCode(vadre_hw *Hw) {
    // The result 0 stands for an unsupported device throughout: a null record, a foreign vendor,
    // an identifier the shared code does not know, or a type other than the physical and virtual
    // function.
    if (Hw == nullptr || Hw->vendor_id != VADRE_VENDOR_ID) return 0;
    if (vadre_set_mac_type(Hw) != 0) return 0;
    switch (Hw->mac.type) {
        case vadre_mac_pf: return VEK_MODULE6_PF_MAC_TYPE;
        case vadre_mac_vf: return VEK_MODULE6_VF_MAC_TYPE;
        default: return 0;
    }
}

// Fills a temporary record with nothing but the PCI identifiers. At this point no BAR is mapped
// and the adapter's own shared-code record is not set up, so the type has to be found without
// register access.
BOOLEAN _VekVadreSetMacTypeFromPci(VEK_ADAPTER_STRUCTURE *Adapter) {
    vadre_hw hw{};
    hw.vendor_id = Adapter->VendorInfo.Vendor;
    hw.device_id = Adapter->VendorInfo.Device;
    hw.revision_id = Adapter->VendorInfo.Revision;
    hw.subsystem_vendor_id = Adapter->VendorInfo.SubVendor;
    hw.subsystem_device_id = Adapter->VendorInfo.SubDevice;
    Adapter->VekMacType = _VekVadreGetMacTypeFromSharedCode(&hw);
    return Adapter->VekMacType != 0 ? TRUE : FALSE;
}

// Maps one memory resource of the device; an index above 2, an address already mapped or an absent resource maps
// nothing.
void _VekVadreGetMemoryAddress(VEK_ADAPTER_STRUCTURE *, VEK_DEVICE *Device, UINT32 ResourceIndex,
                               UINT32 ResourceLength, void **Virtual, VEK_PHYSICAL_ADDRESS *Physical) {
    if (ResourceIndex > 2 || *Virtual != nullptr) return;
    *Physical = VekGetMemoryResource(Device, ResourceIndex, VEK_IO_TYPE_MEM);
    // The physical address has already been stored, so an absent resource leaves it 0 and the
    // virtual address null. If the mapping fails instead, the physical address stays set, which is
    // why callers test the virtual one.
    if (*Physical == 0) return;
    // VekMmapAddress takes the length by pointer, so it gets a local copy.
    UINT32 length = ResourceLength;
    void *mapped = nullptr;
    if (VekMmapAddress(&mapped, *Physical, &length) == VEK_SUCCESS) *Virtual = mapped;
}

// The MSI-X table's BAR (memory resource 1, 8 KB) mapped into MsixAddress; nothing when the resource is absent.
void *_VekVadreGetMsixAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device) {
    // A second call returns the existing mapping, because the helper leaves a non-null address
    // alone. The bring-up ignores the result: a missing MSI-X BAR does not stop it, while a
    // missing BAR 0 does.
    _VekVadreGetMemoryAddress(Adapter, Device, 1, VADRE_MSIX_LENGTH, &Adapter->MsixAddress,
                              &Adapter->MsixPhysicalAddress);
    return Adapter->MsixAddress;
}

// Answers from the flag set during bring-up, not from the device, so it means that the global
// space is mapped, and it can be asked when there is no private record.
BOOLEAN _VekVadreIsBar4Enabled(VEK_ADAPTER_HANDLE Handle) {
    const VEK_VADRE_INTERFACE *vadre = _VekVadreInterface(Handle);
    return vadre != nullptr && vadre->IsBar4Enabled ? TRUE : FALSE;
}

// Brings up an adapter structure that the caller has already allocated. Parameters are checked
// before anything is taken; once the private record is attached, a fatal step leaves through
// FailBringUp. The order matters: device type, command register, BARs, function table, BAR 4,
// flash, shared code, bus information, PEP number, and with VEK_INIT_FLAG_TX_RX the queue side. On
// failure the adapter structure itself stays with the caller.
VEK_STATUS _VekVadreInitializeAdapter(VEK_DEVICE_LOCATION Location, void *DeviceInfo, VEK_ADAPTER_HANDLE *Handle,
                                      UINT32 InitFlags) {
    VekMaskedDebugPrint(0x10200, "_VekVadreInitializeAdapter %d:%d.%d flags=0x%08x\n", Location.Pci.Bus,
                        Location.Pci.Device, Location.Pci.Function, InitFlags);
    if (Handle == nullptr || DeviceInfo == nullptr) {
        VekMaskedDebugPrint(0x200, "Error: Invalid parameters.\n");
        return VEK_INVALID_PARAMETER;
    }
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(*Handle);
    if (adapter == nullptr) {
        VekMaskedDebugPrint(0x200, "Invalid adapter handle\n");
        return VEK_ADAPTER_HANDLE_IS_INVALID;
    }
    if ((InitFlags & 0x6) != 0) {
        VekMaskedDebugPrint(0x200, "Invalid init options - VADRE does not support IO mode\n");
        return VEK_INVALID_PARAMETER;
    }
    auto *device = static_cast<VEK_DEVICE *>(DeviceInfo);
    auto *vadre = static_cast<VEK_VADRE_INTERFACE *>(_VekAllocateMemory(sizeof(VEK_VADRE_INTERFACE), __FILE__, __LINE__));
    if (vadre == nullptr) {
        VekMaskedDebugPrint(0x200, "Failed to allocate memory for AdapterInterface\n");
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    // The release code decides by null pointers what there is to free, so the record has to start
    // zeroed.
    std::memset(static_cast<void *>(vadre), 0, sizeof *vadre);
    // Zero is a valid PEP number, so "not known" needs its own value.
    vadre->PepNumber = VADRE_NO_PEP;
    // Attached before the first step that can fail, because FailBringUp reaches the record through
    // the adapter.
    adapter->AdapterInterface = vadre;

    if (!_VekVadreSetMacTypeFromPci(adapter)) {
        return FailBringUp(adapter, VEK_ADAPTER_INITIALIZATION_FAILED, "Device appears to be a non-supported VADRE device");
    }
    // Done before the BARs are mapped and read: a device whose memory decoding is off in the
    // command register does not answer register reads.
    if ((InitFlags & VEK_INIT_FLAG_PROGRAM_PCI_COMMAND) != 0) {
        VekMaskedDebugPrint(0x200, "Setting up command register through PCI\n");
        _VekSetUpCommandRegister(&adapter->DeviceLocation, TRUE);
    }
    _VekVadreGetMemoryAddress(adapter, device, 0, VADRE_BAR0_LENGTH, &adapter->RegisterSet,
                              &adapter->HardwarePhysicalAddress);
    _VekVadreGetMsixAddress(adapter, device);
    // Every register access below depends on BAR 0, so the bring-up ends without it.
    if (adapter->RegisterSet == nullptr) {
        return FailBringUp(adapter, VEK_ADAPTER_INITIALIZATION_FAILED, "Device could not get mapped memory address");
    }
    _VekVadreInitAdapterFunctions(adapter, InitFlags);

    // BAR 4 counts as enabled only once it is mapped.
    if ((Read(adapter, VADRE_REG_PEP_CONTROL) & kBar4Enabled) != 0) {
        VekMaskedDebugPrint(0x10200, "BAR4 access ENABLED, this PEP has access to all GZW registers.\n");
        _VekVadreGetMemoryAddress(adapter, device, 2, VADRE_BAR4_LENGTH, &adapter->GlobalRegisterSet,
                                  &adapter->GlobalRegisterSetPhysicalAddress);
        vadre->IsBar4Enabled = adapter->GlobalRegisterSet != nullptr ? TRUE : FALSE;
    } else {
        VekMaskedDebugPrint(0x200, "BAR4 is NOT enabled for this PEP.\n");
    }

    adapter->EepromInfo.Type = VEK_EEPROM_NONE;
    adapter->EepromInfo.Present = FALSE;
    adapter->EepromInfo.Detected = FALSE;
    adapter->EepromInfo.ManuallyDetected = FALSE;
    // Zeroed whether or not the flash is looked at, so without the init flag or BAR 4 the record
    // reads as empty and holds nothing stale. The status of the lookup below is not used: a port
    // whose flash cannot be identified still comes up.
    std::memset(static_cast<void *>(&adapter->FlashInfo), 0, sizeof adapter->FlashInfo);
    if ((InitFlags & VEK_INIT_FLAG_FLASH) != 0 && vadre->IsBar4Enabled) {
        VekMaskedDebugPrint(0x200, "Determining FLASH information\n");
        _VekVadreGetFlashInformation(adapter);
    }

    vadre->Shared = vadre_hw{};
    // A reference, so the assignments below fill the record inside the private structure, which
    // later calls hand to the shared code. Its back pointer leads to the adapter, and hw_addr is
    // typed as 32-bit words because registers are numbered in words, not bytes.
    vadre_hw &hw = vadre->Shared;
    hw.back = adapter;
    hw.hw_addr = static_cast<UINT32 *>(adapter->RegisterSet);
    hw.vendor_id = adapter->VendorInfo.Vendor;
    hw.device_id = adapter->VendorInfo.Device;
    hw.revision_id = adapter->VendorInfo.Revision;
    hw.subsystem_vendor_id = adapter->VendorInfo.SubVendor;
    hw.subsystem_device_id = adapter->VendorInfo.SubDevice;
    const INT32 shared = vadre_init_shared_code(&hw);
    if (shared != 0) {
        VekMaskedDebugPrint(0x200, "Failed to init Shared Code. Status: 0x%08x\n", static_cast<UINT32>(shared));
        return FailBringUp(adapter, VEK_ADAPTER_INITIALIZATION_FAILED, "Device initialization failed");
    }
    // Set after the shared code's own setup so that this value is the one that stands.
    hw.mac.max_queues = kTxRxQueues;
    // Speed and width from here are the source of the link capability, the default link settings
    // and the reported link state, so a failure is fatal.
    if (vadre_get_bus_info(&hw) != 0) {
        return FailBringUp(adapter, VEK_ADAPTER_INITIALIZATION_FAILED, "Failed to get bus information");
    }
    UINT8 pep = VADRE_NO_PEP;
    // Not fatal. With VADRE_NO_PEP the port runs, but its station address cannot be looked up in
    // the flash, since the entry is found by PEP number.
    if (VekReadPepNumber(adapter, &pep) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x200, "Unable to read PEP number\n");
        pep = VADRE_NO_PEP;
    }
    vadre->PepNumber = pep;
    // Without Tx/Rx the bring-up ends here: no queue records, offloads or link defaults are set,
    // and the stop later has nothing to do.
    if ((InitFlags & VEK_INIT_FLAG_TX_RX) == 0) return VEK_SUCCESS;

    _VekVadreSetupDefaultLinkSettings(adapter, &adapter->LinkSettings);
    vadre->NumberOfTxQueues = vadre->NumberOfRxQueues = kTxRxQueues;
    VekMaskedDebugPrint(0x200, "Queue Counts: Tx = %d, Rx = %d\n", vadre->NumberOfTxQueues, vadre->NumberOfRxQueues);
    // The queue counts set just above have to be in place before this allocation.
    if (_VekVadreAllocateControlArrays(adapter) != VEK_SUCCESS) {
        return FailBringUp(adapter, VEK_RESOURCE_ALLOCATION_FAILED,
                           "Error: allocating memory for Tx/Rx control structures");
    }
    // A packet must fit both in one contiguous allocation and within the hardware limit, so the
    // smaller of the two wins.
    adapter->MaxPacketSize = std::min(VekGetMaximumContiguousAllocationSize(), VADRE_MAX_PACKET);
    _VekVadreInitOffloadCapabilities(adapter);
    _VekVadreInitOffloadDefaults(adapter);
    VekSetTxMode(adapter, VEK_TX_MODE_PULL);
    // Nothing runs yet: the first start sets the rings up.
    adapter->AdapterStopped = TRUE;
    if (vadre->IsBar4Enabled) {
        const UINT32 config = Read(adapter, VADRE_REG_GLOBAL_CONFIG);
        // Runs when bit 3 is still clear. Bit 2 is cleared in a write of its own before bit 3 is
        // set, and the other bits are kept: a value of 0x5 becomes 0x1 and then 0x9. A register
        // that already has bit 3 set is left alone.
        if ((config & 0x8) == 0) {
            Write(adapter, VADRE_REG_GLOBAL_CONFIG, config & ~0x4u);
            Write(adapter, VADRE_REG_GLOBAL_CONFIG, (config & ~0x4u) | 0x8);
        }
    }
    return VEK_SUCCESS;
}

// A null handle counts as released already. The hardware is stopped before its ring memory is
// freed, and the ring resources go before ReleaseModuleResources drops the queue records and BAR
// 0. A failed stop does not hold up the rest.
VEK_STATUS _VekVadreReleaseAdapter(VEK_ADAPTER_HANDLE Handle) {
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(Handle);
    if (adapter == nullptr) return VEK_SUCCESS;
    VekMaskedDebugPrint(0x10200, "_VekVadreReleaseAdapter %d:%d.%d flags=0x%08x\n", adapter->DeviceLocation.Pci.Bus,
                        adapter->DeviceLocation.Pci.Device, adapter->DeviceLocation.Pci.Function, adapter->InitFlags);
    if (_VekVadreInterface(adapter) != nullptr && (adapter->InitFlags & VEK_INIT_FLAG_TX_RX) != 0) {
        _VekVadreStopAdapter(adapter);
        VekMaskedDebugPrint(0x200, "Freeing tx/rx resources\n");
        _VekVadreFreeTransmitResources(adapter);
        _VekVadreFreeReceiveResources(adapter);
    }
    ReleaseModuleResources(adapter);
    return VEK_SUCCESS;
}

// The physical address is zeroed before the handle is checked, so an invalid handle gives null and
// 0 and leaves no old value behind. The output may be omitted.
void *_VekVadreGetRegisterSetAddress(VEK_ADAPTER_HANDLE Handle, VEK_PHYSICAL_ADDRESS *Physical) {
    if (Physical != nullptr) *Physical = 0;
    if (!_VekIsHandleValid(Handle)) return nullptr;
    if (Physical != nullptr) *Physical = Handle->HardwarePhysicalAddress;
    return Handle->RegisterSet;
}

// ---- Start, stop, reset ---------------------------------------------------------------------------------------------

VEK_STATUS _VekVadreStopAdapter(VEK_ADAPTER_HANDLE Handle) {
    if ((Handle->InitFlags & VEK_INIT_FLAG_TX_RX) == 0) return VEK_SUCCESS;
    const INT32 result = vadre_stop_hw(&_VekVadreInterface(Handle)->Shared);
    // On failure AdapterStopped keeps its value, so a later start does not take a device that may
    // still be running for a stopped one.
    if (result != 0) {
        VekMaskedDebugPrint(0x200, "%s: ERROR: Failed to stop HW: %d\n", __func__, result);
        return VEK_ADAPTER_STOP_FAILED;
    }
    Handle->AdapterStopped = TRUE;
    return VEK_SUCCESS;
}

VEK_STATUS _VekVadreStartAdapter(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x10000, "Entering %s\n", __func__);
    if (!_VekIsHandleValid(Handle)) return VEK_SUCCESS;
    // Rings and registers are set up just when the adapter is stopped. On a running adapter the
    // call comes down to matching the transmit mode at the end.
    if (Handle->AdapterStopped) {
        if ((Handle->InitFlags & VEK_INIT_FLAG_TX_RX) != 0) {
            const INT32 result = vadre_start_hw(&_VekVadreInterface(Handle)->Shared);
            if (result != 0) {
                VekMaskedDebugPrint(0x200, "ERROR: Failed to start HW: %d\n", result);
                return VEK_ADAPTER_INITIALIZATION_FAILED;
            }
            // Read, changed and written back so that the register's other bits survive.
            Write(Handle, 0x20C7, Read(Handle, 0x20C7) | 0x80);
            VekMaskedDebugPrint(0x200, "Setting VLAN_TABLE registers\n");
            // All ones admits every VLAN, 32 identifiers per register.
            for (UINT32 i = 0; i < kVlanRegisters; ++i) Write(Handle, VADRE_REG_VLAN_TABLE + i, 0xFFFFFFFF);
            VEK_STATUS status = _VekVadreAllocateTransmitResources(Handle, 0xFFFFFFFF, nullptr);
            // Transmit may go ahead with fewer buffers than asked for, so an incomplete allocation
            // is accepted here. Receive below demands full success.
            if (status != VEK_SUCCESS && status != VEK_RESOURCE_ALLOCATION_INCOMPLETE) {
                VekMaskedDebugPrint(0x200, "%s: ERROR: failed to allocate TX resources\n", __func__);
                return status;
            }
            status = _VekVadreAllocateReceiveResources(Handle, 0xFFFFFFFF, nullptr);
            if (status != VEK_SUCCESS) {
                VekMaskedDebugPrint(0x200, "%s: ERROR: failed to allocate RX resources\n", __func__);
                return status;
            }
            VekMaskedDebugPrint(0x200, "Setting up tx/rx resources and programming HW descriptor ring locations\n");
            status = _VekVadreSetupTxRxResources(Handle);
            if (status != VEK_SUCCESS) {
                VekMaskedDebugPrint(0x200, "%s: ERROR: failed to setup TX and RX resources\n", __func__);
                return status;
            }
        } else {
            VekMaskedDebugPrint(0x200, "VekVadreStartAdapter: Skipping TX/RX register setup.\n");
        }
        // Cleared after the last step that can fail, so a start that returned early finds the
        // adapter still stopped and goes through the whole setup again.
        Handle->AdapterStopped = FALSE;
    }
    const VEK_TX_MODE mode = VekGetTxMode(Handle);
    // Queue 0 stands for all queues, since the mode is set in all of them together. Without Tx/Rx
    // there are no queue records, and the null test skips the comparison.
    if (_VekVadreInterface(Handle)->TxControl != nullptr && mode != _VekVadreGetQueueTxMode(Handle, 0)) {
        return _VekVadreSetTxModeInAllQueues(Handle, mode);
    }
    return VEK_SUCCESS;
}

// Stop, return the transmit buffers, restore the default link settings, reset the link, reset the
// hardware, start. Each failing step ends the sequence, so after an error past the stop the
// adapter is left stopped.
VEK_STATUS _VekVadreResetAdapter(VEK_ADAPTER_HANDLE Handle) {
    VEK_STATUS status = VekStopAdapter(Handle);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x200, "%s: ERROR: Failed to stop adapter: %d\n", __func__, status);
        return status;
    }
    // Safe just after the stop has succeeded, since running hardware could still be reading these
    // buffers.
    _VekResetAllTransmitBuffers(Handle);
    // The defaults include loopback off, so the link reset below also takes the port out of a
    // switch loopback that a test left on. AutoNegEnabled is kept as it was.
    _VekVadreSetupDefaultLinkSettings(Handle, &Handle->LinkSettings);
    status = VekResetLink(Handle, &Handle->LinkSettings, nullptr);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x200, "%s: ERROR: Failed to reset link: %d\n", __func__, status);
        return status;
    }
    const INT32 result = vadre_reset_hw(&_VekVadreInterface(Handle)->Shared);
    if (result != 0) {
        VekMaskedDebugPrint(0x200, "%s: ERROR: Failed to reset HW: %d\n", __func__, result);
        return VEK_ADAPTER_RESET_FAILED;
    }
    Handle->AdapterInitialized = FALSE;
    // A reset starts on queue 0 both ways, as an open does, whatever queue a test walked the current ones to: the
    // start and the units set up the queue the record names.
    _VekVadreInterface(Handle)->CurrentTxQueue = 0;
    _VekVadreInterface(Handle)->CurrentRxQueue = 0;
    return VekStartAdapter(Handle);
}

// ---- Small answers and stubs ----------------------------------------------------------------------------------------

VEK_DEVICE_FAMILY _VekVadreGetAdapterFamily(VEK_ADAPTER_HANDLE) { return VADRE_FAMILY; }
UINT32 _VekVadreGetMsixMemorySize(VEK_ADAPTER_HANDLE) { return VADRE_MSIX_LENGTH; }
UINT32 _VekVadreGetAdapterMsiXInterruptMask(VEK_ADAPTER_HANDLE) { return 0xFFFFFFFF; }
// Nothing here watches for changes: the link state is worked out from the bus speed and width in
// the shared-code record.
BOOLEAN _VekVadreHasLinkChanged(VEK_ADAPTER_HANDLE) { return FALSE; }
VEK_MEDIA_TYPE _VekVadreGetMediaType(VEK_ADAPTER_HANDLE) { return VEK_MEDIA_TYPE_COPPER; }

// 128 entries match what _VekVadreSetupRss programs: 32 table registers with four one-byte entries
// each. Either output may be omitted.
VEK_STATUS _VekVadreGetRssHwSpecs(VEK_ADAPTER_HANDLE, UINT32 *QueueCount, UINT32 *RdTableEntries) {
    if (QueueCount != nullptr) *QueueCount = 128;
    if (RdTableEntries != nullptr) *RdTableEntries = 128;
    return VEK_SUCCESS;
}

// Asks whether the adapter can do it, not whether it is switched on; that is kept in
// EnabledOffload.
BOOLEAN _VekVadreIsRscCapable(VEK_ADAPTER_HANDLE Handle) {
    return (Handle->OffloadInfo.SupportedOffload & VEK_OFFLOAD_RSC) != 0 ? TRUE : FALSE;
}

VEK_STATUS _VekVadreInitOffloadCapabilities(VEK_ADAPTER_HANDLE Handle) {
    // Has to run before _VekVadreInitOffloadDefaults, which looks at this mask to decide whether
    // TSO defaults are needed.
    Handle->OffloadInfo.SupportedOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(VADRE_SUPPORTED_OFFLOADS);
    return VEK_SUCCESS;
}

VEK_STATUS _VekVadreResetPhy(VEK_ADAPTER_HANDLE) {
    VekMaskedDebugPrint(0x10000, "Entering =EMPTY= %s\n", __func__);
    return VEK_NOT_IMPLEMENTED;
}
// The output is left untouched, so callers must not read it after this status.
VEK_STATUS _VekVadreGetPhyId(VEK_ADAPTER_HANDLE, UINT32 *) {
    VekMaskedDebugPrint(0x10000, "Entering =EMPTY= %s\n", __func__);
    return VEK_NOT_IMPLEMENTED;
}
VEK_STATUS _VekVadreSetInterrupts(VEK_ADAPTER_HANDLE, BOOLEAN) {
    VekMaskedDebugPrint(0x10000, "Entering =EMPTY= %s\n", __func__);
    return VEK_NOT_IMPLEMENTED;
}
// The family has no receive filter mode to set: the call is refused as the other empty operations are, not answered
// as done.
VEK_STATUS _VekVadreSetPromiscuousMode(VEK_ADAPTER_HANDLE, VEK_PROMISCUOUS_MODE) {
    VekMaskedDebugPrint(0x10000, "Entering =EMPTY= %s\n", __func__);
    return VEK_NOT_IMPLEMENTED;
}

// ---- Link -------------------------------------------------------------------------------------------------------------

VEK_STATUS _VekVadreGetLinkCapabilities(VEK_ADAPTER_HANDLE Handle, VEK_SPEED_DUPLEX *Capability) {
    const vadre_hw &hw = _VekVadreInterface(Handle)->Shared;
    // The host interface is PCI Express, so the capability follows from the negotiated bus link.
    // An unlisted combination still writes VEK_SPEED_DUPLEX_NONE to the output along with the
    // error status.
    const VEK_SPEED_DUPLEX capability = CapabilityOf(hw.bus.speed, hw.bus.width);
    if (Capability != nullptr) *Capability = capability;
    return capability == VEK_SPEED_DUPLEX_NONE ? VEK_PCI_CAPABILITY_NOT_FOUND : VEK_SUCCESS;
}

// AutoNegEnabled is an input here and has to be set before the call. It decides which field
// receives the capability; the other is marked invalid so that the two cannot both seem to apply.
void _VekVadreSetupDefaultLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings) {
    VEK_SPEED_DUPLEX capability = VEK_SPEED_DUPLEX_NONE;
    _VekVadreGetLinkCapabilities(Handle, &capability);
    Settings->Size = sizeof(VEK_LINK_SETTINGS);
    Settings->AutoNegAdvertisedFlowControl = static_cast<VEK_FLOW_CONTROL>(0);
    Settings->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    if (Settings->AutoNegEnabled) {
        Settings->AutoNegAdvertisedSpeedDuplex = capability;
        Settings->ForcedSpeedDuplex = VEK_SPEED_DUPLEX_INVALID;
    } else {
        Settings->ForcedSpeedDuplex = capability;
        Settings->AutoNegAdvertisedSpeedDuplex = VEK_SPEED_DUPLEX_INVALID;
    }
}

// Returns the stored settings, not the state of the device; _VekVadreGetLinkState reports that.
VEK_STATUS _VekVadreGetLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Settings == nullptr) return VEK_INVALID_PARAMETER;
    *Settings = Handle->LinkSettings;
    return VEK_SUCCESS;
}

VEK_STATUS _VekVadreGetLinkState(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *State) {
    if (State == nullptr) return VEK_INVALID_PARAMETER;
    const vadre_hw &hw = _VekVadreInterface(Handle)->Shared;
    *State = VEK_LINK_STATE{};
    State->Size = sizeof(VEK_LINK_STATE);
    // The link counts as up when the bus has both a speed and a width. LinkSpeedDuplex can still
    // be VEK_SPEED_DUPLEX_NONE then, for instance at width 16, which the capability table does not
    // list.
    const BOOLEAN up = hw.bus.speed != 0 && hw.bus.width != 0 ? TRUE : FALSE;
    State->LinkEstablished = up;
    State->MediaPresent = up;
    State->LinkSpeedDuplex = CapabilityOf(hw.bus.speed, hw.bus.width);
    _VekVadreGetLoopbackMode(Handle, &State->LoopbackMode);
    State->MediaType = VEK_MEDIA_TYPE_COPPER;
    return VEK_SUCCESS;
}

// Read from the register on each call, so the answer is the device's present state even where the
// stored settings differ.
VEK_STATUS _VekVadreGetLoopbackMode(VEK_ADAPTER_HANDLE Handle, VEK_LOOPBACK_MODE *Mode) {
    const bool on = (Read(Handle, VADRE_REG_LOOPBACK) & kSwitchLoopback) != 0;
    VekMaskedDebugPrint(0x1000, on ? "Current loopback mode: Switch\n" : "Current loopback mode: NONE\n");
    if (Mode != nullptr) *Mode = on ? VEK_LOOPBACK_MODE_SWITCH : VEK_LOOPBACK_MODE_NONE;
    return VEK_SUCCESS;
}

// TRUE means that the requested mode was applied, FALSE that it was already in force or is not one
// this family has. FALSE by itself is therefore no error.
BOOLEAN _VekVadreSetLoopbackMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings) {
    VEK_LOOPBACK_MODE current = VEK_LOOPBACK_MODE_NONE;
    _VekVadreGetLoopbackMode(Handle, &current);
    if (Settings->LoopbackMode == current) return FALSE;
    const UINT32 control = Read(Handle, VADRE_REG_LOOPBACK);
    if (Settings->LoopbackMode == VEK_LOOPBACK_MODE_SWITCH) {
        VekMaskedDebugPrint(0x1000, "Setting loopback mode to: Switch\n");
        Write(Handle, VADRE_REG_LOOPBACK, control | kSwitchLoopback);
        return TRUE;
    }
    if (Settings->LoopbackMode == VEK_LOOPBACK_MODE_NONE) {
        VekMaskedDebugPrint(0x1000, "Setting loopback mode to: NONE\n");
        // Clears just the loopback bit and keeps the rest of the register.
        if ((control & kSwitchLoopback) != 0) Write(Handle, VADRE_REG_LOOPBACK, control & ~kSwitchLoopback);
        return TRUE;
    }
    return FALSE;
}

// Takes new settings, or the present ones when Settings is null, checks them against the
// capability and applies the loopback mode. Speed and advertisement are checked and stored but
// written to no register here.
VEK_STATUS _VekVadreResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings, VEK_LINK_STATE *State) {
    VEK_LINK_SETTINGS local{};
    VEK_STATUS status = VEK_SUCCESS;
    if (Settings != nullptr) {
        // _VekVadreResetAdapter passes the adapter's own settings, so the copy is skipped when
        // source and target are the same object.
        if (Settings != &Handle->LinkSettings) Handle->LinkSettings = *Settings;
        local = *Settings;
        VekMaskedDebugPrint(0x1000, "New specified settings:\n");
        VekMaskedDebugPrint(0x1000, " AutoNegEnabled = %d\n", local.AutoNegEnabled);
        VekMaskedDebugPrint(0x1000, " AutoNegAdvertisedSpeedDuplex = 0x%X\n", local.AutoNegAdvertisedSpeedDuplex);
        VekMaskedDebugPrint(0x1000, " ForcedSpeedDuplex = 0x%X\n", local.ForcedSpeedDuplex);
        VekMaskedDebugPrint(0x1000, " LoopbackMode = 0x%X\n", local.LoopbackMode);
    } else {
        VekGetLinkSettings(Handle, &local);
    }
    if (local.LoopbackMode == VEK_LOOPBACK_MODE_NONE) {
        VekMaskedDebugPrint(0x1000, "VEK_LOOPBACK_MODE_NONE is set\n");
        VEK_SPEED_DUPLEX capability = VEK_SPEED_DUPLEX_NONE;
        VekGetLinkCapabilities(Handle, &capability);
        if (local.AutoNegEnabled == 1) {
            VekMaskedDebugPrint(0x1000, "Autoneg link reset\n");
            // Any requested bit outside the capability refuses the request. The capability holds a
            // single rate, so on a 10 Gb/s link advertising 10 and 5 Gb/s together is refused.
            if ((local.AutoNegAdvertisedSpeedDuplex & ~capability) != 0) {
                VekMaskedDebugPrint(0x1000, "Unsupported autoneg speed settings 0x%X, adapter capabilities 0x%X\n",
                                    local.AutoNegAdvertisedSpeedDuplex, capability);
                status = VEK_INVALID_PARAMETER;
            }
        } else if ((local.ForcedSpeedDuplex & ~capability) != 0) {
            VekMaskedDebugPrint(0x1000, "Forcing an unsupported speed (0x%X)\n", local.ForcedSpeedDuplex);
            status = VEK_INVALID_PARAMETER;
        } else {
            VekMaskedDebugPrint(0x1000, "Forced link reset\n");
        }
    }
    // Only the switch loopback exists: any other mode is refused rather than answered as set.
    if (status == VEK_SUCCESS && local.LoopbackMode != VEK_LOOPBACK_MODE_NONE &&
        local.LoopbackMode != VEK_LOOPBACK_MODE_SWITCH) {
        VekMaskedDebugPrint(0x1000, "Unsupported loopback mode 0x%X\n", local.LoopbackMode);
        status = VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    }
    // Reached with settings that passed every check above, so a refused request does not touch the
    // loopback register.
    if (status == VEK_SUCCESS) {
        Handle->LinkSettings = local;
        _VekVadreSetLoopbackMode(Handle, &local);
    }
    // Filled after a refusal too, so the caller can see the state that remains in force.
    if (State != nullptr) VekGetLinkState(Handle, State);
    return status;
}

// Modes needs room for one entry. Either pointer may be null, so the count can be asked for first.
VEK_STATUS _VekVadreGetSupportedLinkMode(VEK_ADAPTER_HANDLE, VEK_LINK_MODE *Modes, UINT32 *Count) {
    if (Modes != nullptr) Modes[0] = CopperMode();
    if (Count != nullptr) *Count = 1;
    return VEK_SUCCESS;
}

VEK_STATUS _VekVadreSetLinkMode(VEK_ADAPTER_HANDLE, VEK_LINK_MODE Mode) {
    if (Mode == CopperMode()) return VEK_SUCCESS;
    VekMaskedDebugPrint(0x1000, "%s: ERROR: unsupported link mode: %d\n", __func__, static_cast<int>(Mode));
    return VEK_INVALID_PARAMETER;
}

VEK_LINK_MODE _VekVadreGetLinkMode(VEK_ADAPTER_HANDLE) { return CopperMode(); }

// ---- Offloads, RSS, VLAN --------------------------------------------------------------------------------------------

VEK_STATUS _VekVadreSetOffloadMode(VEK_ADAPTER_HANDLE Handle, VEK_OFFLOAD_CAPABILITIES Requested) {
    const UINT32 enabled = Handle->OffloadInfo.EnabledOffload;
    // Works on the difference between request and present state: enabled 0x1 and requested 0x3
    // give turn_on 0x2 and turn_off 0. A request that changes nothing, or just bits not handled
    // below, keeps the "not supported" status.
    const UINT32 turn_on = Requested & ~enabled, turn_off = enabled & ~Requested;
    VEK_STATUS status = VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    // Checksum and segmentation need no register: _VekVadreSetupHwOffloadInDesc asks for them in
    // each descriptor. RSS is programmed into the device, so its result replaces this one when
    // both change.
    if ((turn_on & kChecksumOffloads) != 0) status = VEK_SUCCESS;
    if ((turn_on & VEK_OFFLOAD_RSS) != 0) status = _VekVadreSetupRss(Handle, TRUE);
    if ((turn_off & kChecksumOffloads) != 0) status = VEK_SUCCESS;
    if ((turn_off & VEK_OFFLOAD_RSS) != 0) status = _VekVadreSetupRss(Handle, FALSE);
    return status;
}

VEK_STATUS _VekVadreSetupRss(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (!Enable) {
        Write(Handle, VADRE_REG_RSS_CONTROL, 0);
        return VEK_SUCCESS;
    }
    for (VEK_REGISTER r = 0x38; r <= 0x3F; ++r) Write(Handle, r, 0x07000000);
    for (UINT32 i = 0; i < 10; ++i) {
        UINT32 value = 0;
        // The 40-byte key goes in four bytes per register, lowest byte first: register 0 holds key
        // bytes 0 to 3 with byte 0 in bits 0 to 7, and register 9 ends with byte 39.
        for (UINT32 j = 0; j < 4; ++j) value |= UINT32{VekRssRandomKey[4 * i + j]} << (8 * j);
        Write(Handle, VADRE_REG_RSS_KEY + i, value);
    }
    Write(Handle, VADRE_REG_RSS_CONTROL, 0x33);
    for (UINT32 k = 0; k < 32; ++k) {
        // An identity table, in which entry n selects queue n. Register 1 covers entries 4 to 7
        // and gets 0x07060504; the last one ends at queue 127.
        const UINT32 n = 4 * k;
        Write(Handle, VADRE_REG_RETA + k, n | (n + 1) << 8 | (n + 2) << 16 | (n + 3) << 24);
    }
    return VEK_SUCCESS;
}

void _VekVadreInitOffloadDefaults(VEK_ADAPTER_HANDLE Handle) {
    if ((Handle->OffloadInfo.SupportedOffload & VEK_OFFLOAD_TSO) != 0) _VekSetupTsoDefaults(Handle);
}

// Marks one transmit descriptor for the offloads that are enabled and fit the current packet
// context. Segmentation is tried first, then checksums. With RSS alone the descriptor stays as it
// is and the call succeeds; with nothing that applies it is refused.
VEK_STATUS _VekVadreSetupHwOffloadInDesc(VEK_ADAPTER_HANDLE Handle, UINT32, VEK_GENERIC_DESCRIPTOR *Descriptor) {
    if (Descriptor == nullptr) return VEK_INVALID_PARAMETER;
    auto *bytes = reinterpret_cast<UINT8 *>(Descriptor);
    const VEK_PACKET_CONTEXT_INFO &context = Handle->PacketContextInfo;
    const UINT32 enabled = Handle->OffloadInfo.EnabledOffload;
    if ((enabled & (VEK_OFFLOAD_TSO | VEK_OFFLOAD_RSC)) != 0 && (context.PacketType & 0x10) != 0) {
        // The combined MAC, IP and L4 headers may take at most 168 bytes and the segment size must
        // exceed 64. The limit also lets the length fit the single byte 14. Plain Ethernet, IPv4
        // and TCP give 14 + 20 + 20 = 54.
        const UINT32 header = UINT32{context.MacLength} + context.IpHeaderLength + context.L4HeaderLength;
        if (header > 168 || context.Mss <= 64) return VEK_INVALID_PARAMETER;
        // OR keeps the flags already in the byte. 0x0C contains the 0x04 that the checksum path
        // sets further down.
        bytes[15] |= 0x0C;
        bytes[14] = static_cast<UINT8>(header);
        // The segment size is stored low byte first: 1460 is 0x05B4, so byte 12 gets 0xB4 and byte
        // 13 gets 0x05.
        bytes[12] = static_cast<UINT8>(context.Mss);
        bytes[13] = static_cast<UINT8>(context.Mss >> 8);
        return VEK_SUCCESS;
    }
    // Each checksum needs both its enable bit and a packet of the matching type: 0x10 for TCP,
    // 0x20 for UDP, either of the low two bits for IP. One match is enough to set the flag.
    const bool tcp = (enabled & VEK_OFFLOAD_TCP_TX_CHECKSUM) != 0 && (context.PacketType & 0x10) != 0;
    const bool udp = (enabled & VEK_OFFLOAD_UDP_TX_CHECKSUM) != 0 && (context.PacketType & 0x20) != 0;
    const bool ip = (enabled & VEK_OFFLOAD_IPV4_TX_CHECKSUM) != 0 && (context.PacketType & 0x03) != 0;
    if (tcp || udp || ip) {
        bytes[15] |= 0x04;
        return VEK_SUCCESS;
    }
    return (enabled & VEK_OFFLOAD_RSS) != 0 ? VEK_SUCCESS : VEK_INVALID_PARAMETER;
}

VEK_STATUS _VekVadreUpdatePacketContextInfo(VEK_ADAPTER_HANDLE Handle, VEK_PACKET_CONTEXT_INFO *Context) {
    if (Context == nullptr) return VEK_INVALID_PARAMETER;
    // Compared before the stored context is overwritten, since afterwards there would be nothing
    // left to compare with.
    const bool changed = !SameContext(*Context, Handle->PacketContextInfo);
    Handle->PacketContextInfo = *Context;
    // Set on a change but not cleared otherwise: an unchanged context keeps the mark that the
    // caller passed in.
    if (changed) Handle->PacketContextInfo.UpdatedContext = TRUE;
    return VEK_SUCCESS;
}

// Filtering can be set up but not switched off through this call. It admits all VLANs and then
// blocks two groups: register 1 holds identifiers 32 to 63, and register 0x7F holds 4064 to 4095.
VEK_STATUS _VekVadreSetupVlanFiltering(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (!Enable) return VEK_INVALID_PARAMETER;
    for (UINT32 i = 0; i < kVlanRegisters; ++i) Write(Handle, VADRE_REG_VLAN_TABLE + i, 0xFFFFFFFF);
    Write(Handle, VADRE_REG_VLAN_TABLE + 0x01, 0);
    Write(Handle, VADRE_REG_VLAN_TABLE + 0x7F, 0);
    return VEK_SUCCESS;
}

BOOLEAN _VekVadreIsVlanIdEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 VlanId) {
    // The register is the identifier divided by 32 and the bit is the remainder: VLAN 100 is bit 4
    // of register 3. The range test comes first, so an identifier of 4096 or more reads no
    // register and counts as off.
    const bool on = VlanId < 32 * kVlanRegisters && (Read(Handle, VADRE_REG_VLAN_TABLE + VlanId / 32) >> (VlanId % 32) & 1) != 0;
    VekMaskedDebugPrint(0x1000, "Checking if Vlan: %d is enabled: %s\n", VlanId, on ? "TRUE" : "FALSE");
    return on ? TRUE : FALSE;
}

UINT32 _VekVadreGetQueueFromRDTable(VEK_ADAPTER_HANDLE Handle, UINT32 Index) {
    // Index 5 is the second byte of register 1. The mask wraps larger indexes round the 128
    // entries, so 130 reads the same entry as 2.
    return (Read(Handle, VADRE_REG_RETA + ((Index >> 2) & 0x1F)) >> (8 * (Index % 4))) & 0xFF;
}

// ---- Statistics -------------------------------------------------------------------------------------------------------

VEK_STATUS _VekVadreGetAdapterStatistics(VEK_ADAPTER_HANDLE Handle, void *Buffer, UINT32 BufferSizeInBytes) {
    // Checked before the update, so a buffer that is too small costs no register reads and is not
    // partly filled.
    if (Buffer == nullptr || BufferSizeInBytes < sizeof(vadre_hw_stats)) return VEK_NOT_ENOUGH_SPACE;
    // Refreshes the transmit and receive counters first, so that the copy holds present values.
    _VekVadreUpdateTxRxStatistics(Handle, TRUE, TRUE);
    std::memcpy(Buffer, &_VekVadreInterface(Handle)->HwStats, sizeof(vadre_hw_stats));
    return VEK_SUCCESS;
}

VEK_STATUS _VekVadreClearAdapterStatistics(VEK_ADAPTER_HANDLE Handle) {
    VEK_VADRE_INTERFACE *vadre = _VekVadreInterface(Handle);
    vadre_rebind_hw_stats(&vadre->Shared, &vadre->HwStats);
    std::memset(static_cast<void *>(&vadre->HwStats), 0, sizeof vadre->HwStats);
    return VEK_SUCCESS;
}

// ---- PEP number -------------------------------------------------------------------------------------------------------

VEK_STATUS _VekVadreReadVpdCapabilityData(VEK_DEVICE_LOCATION Location, UINT32 CapabilityOffset, UINT16 Address,
                                          UINT32 Size, UINT8 *Buffer) {
    // Added in 32 bits, so a 16-bit address near its top cannot wrap to a small end and slip past
    // the limit.
    const UINT32 end = UINT32{Address} + Size;
    if (Buffer == nullptr || Size == 0 || end > kVpdAddressLimit) return VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE;
    // Configuration space is addressed here by 32-bit word, not by byte. The capability's first
    // word holds its header and the VPD address; the word after it holds the data.
    const UINT32 cap = CapabilityOffset / 4;
    UINT32 filled = 0;
    // VPD is read in aligned words, so the walk starts at or below Address. For address 5 and size
    // 3 it reads the single word at 4 and keeps bytes 5, 6 and 7.
    for (UINT32 dword = Address & 0xFFFCu; dword < end; dword += 4) {
        UINT32 header = 0;
        VEK_STATUS status = VekReadPciConfig32(Location, cap, &header);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x200, "Failed to read PCI config space\n");
            return status;
        }
        // Keeps the low 16 bits, which are the capability identifier and next pointer, puts the
        // address into bits 16 to 30 and leaves the flag 0 to start a read. For address 0x10 the
        // upper half becomes 0x0010.
        header = (header & 0x8000FFFFu & ~kVpdFlag) | (dword & 0x7FFF) << 16;
        if (VekWritePciConfig32(Location, cap, header) != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x200, "Failed to write PCI config space\n");
        }
        UINT32 value = 0;
        status = VekReadPciConfig32(Location, cap, &value);
        for (UINT32 poll = 0; status == VEK_SUCCESS && (value & kVpdFlag) == 0; ++poll) {
            // The device gets ten waits of 1 ms per word. After that the read is given up, so a
            // device that does not raise the flag cannot hang the caller.
            if (poll == 10) {
                VekMaskedDebugPrint(0x200, "Failed to read PCI config space\n");
                return VEK_PCI_CAPABILITY_NOT_FOUND;
            }
            VekDelayMilliseconds(1);
            status = VekReadPciConfig32(Location, cap, &value);
        }
        UINT32 data = 0;
        // The data register is valid once the flag has been seen, so it is read after the poll and
        // not if the poll ended in an error.
        if (status == VEK_SUCCESS) status = VekReadPciConfig32(Location, cap + 1, &data);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x200, "Failed to read PCI config space\n");
            return status;
        }
        for (UINT32 byte = 0; byte < 4; ++byte) {
            const UINT32 at = dword + byte;
            // The lowest byte of the word is the lowest VPD address. Bytes outside the requested
            // range are dropped, and filled advances for kept bytes alone, so the buffer has no
            // gaps.
            if (at >= Address && at < end) Buffer[filled++] = static_cast<UINT8>(data >> (8 * byte));
        }
    }
    return VEK_SUCCESS;
}

// The walk always moves forward and ends at the 15-bit VPD address limit, so that a list of zero-length
// identifier strings cannot wrap the address and run for ever.
VEK_STATUS _VekVadreGetPepNumberFromVpdCapability(VEK_DEVICE_LOCATION Location, UINT32 Offset, UINT8 *Pep) {
    UINT32 at = 0;
    while (at < kVpdAddressLimit) {
        UINT8 tag = 0;
        if (_VekVadreReadVpdCapabilityData(Location, Offset, static_cast<UINT16>(at), 1, &tag) != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x200, "Failed to read PCI VPD capability data\n");
            return VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE;
        }
        // 0x82 is the identifier string, which comes before the read-only data. It is skipped by
        // its length plus the 3 bytes of tag and length: a 10-byte string at 0 leads to 13. Even a
        // length of 0 moves the walk on by 3.
        if (tag == 0x82) {
            UINT8 length = 0;
            _VekVadreReadVpdCapabilityData(Location, Offset, static_cast<UINT16>(at + 1), 1, &length);
            at += 3 + length;
            continue;
        }
        // 0x78 is the end tag, so no later section can hold the number.
        if (tag == 0x78) {
            VekMaskedDebugPrint(0x200, "Structure element containing PEP number not found\n");
            return VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE;
        }
        // 0x90 starts the read-only section and 0x91 the read-write one. Both are lists of keyword
        // fields and are searched the same way.
        if (tag != 0x90 && tag != 0x91) {
            VekMaskedDebugPrint(0x200, "PCI VPD capability corrupted\n");
            return VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE;
        }
        UINT8 length_bytes[2] = {};
        if (_VekVadreReadVpdCapabilityData(Location, Offset, static_cast<UINT16>(at + 1), 2, length_bytes) !=
            VEK_SUCCESS) {
            VekMaskedDebugPrint(0x200, "Failed to read PCI VPD capability data\n");
            at += 1;
            continue;
        }
        // The section length is stored low byte first: 0x2C and 0x01 mean 300 bytes after the
        // 3-byte section header.
        const UINT32 section_end = at + 3 + (length_bytes[0] | length_bytes[1] << 8);
        at += 3;
        while (at < section_end && at < kVpdAddressLimit) {
            // Bytes 0 to 2 hold the field's two-letter keyword and its length. Bytes 3 and 4 take
            // the value, which is read once the keyword has matched.
            UINT8 field[5] = {};
            if (_VekVadreReadVpdCapabilityData(Location, Offset, static_cast<UINT16>(at), 3, field) != VEK_SUCCESS) {
                VekMaskedDebugPrint(0x200, "Failed to read PCI VPD capability data\n");
                break;
            }
            if (field[0] != 'V' || field[1] != 'P') {
                // Moves past the 3-byte field header and the value, so a field of length 0 still
                // makes progress.
                at += field[2] + 3u;
                continue;
            }
            // The value has to be exactly two bytes, which is what the two free places in field
            // can hold.
            if (field[2] != 2 ||
                _VekVadreReadVpdCapabilityData(Location, Offset, static_cast<UINT16>(at + 3), 2, field + 3) !=
                    VEK_SUCCESS) {
                VekMaskedDebugPrint(0x200, "PCI VPD capability structure element is corrupted\n");
                break;
            }
            const UINT8 first = static_cast<UINT8>(field[3] - '0'), second = static_cast<UINT8>(field[4] - '0');
            *Pep = field[4] == 0 ? first : static_cast<UINT8>(first * 10 + second);
            return VEK_SUCCESS;
        }
        // Leaving the inner loop early continues at the section's end. A last field that ran
        // beyond it has already moved the position further, and taking the larger value keeps the
        // walk from going back.
        at = std::max(at, section_end);
    }
    VekMaskedDebugPrint(0x200, "Structure element containing PEP number not found\n");
    return VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE;
}

VEK_STATUS _VekVadreReadPepNumber(VEK_ADAPTER_HANDLE Handle, UINT8 *Pep) {
    if (Pep == nullptr) return VEK_INVALID_PARAMETER;
    // 1024 words are the 4096 bytes of a PCI Express function's configuration space. A vector
    // keeps this off the stack and frees itself on each return.
    std::vector<UINT32> config(1024);
    VEK_STATUS status = VekGetPciExDeviceInformation(Handle->DeviceLocation, config.data(), 1024);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x200, "Failed to read PEP number from PCI config space\n");
        return status;
    }
    UINT32 offset = 0;
    // Without the capability there is no VPD to read, so the search stops before any address is
    // written to configuration space.
    if (VekFindPciExCapability(reinterpret_cast<UINT8 *>(config.data()), kVpdCapability, &offset) == nullptr) {
        VekMaskedDebugPrint(0x200, "Failed to read PEP number from PCI config space - VPD not present\n");
        return VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE;
    }
    status = _VekVadreGetPepNumberFromVpdCapability(Handle->DeviceLocation, offset, Pep);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(0x200, "Failed to read PEP number from VPD PCI capability\n");
    return status;
}

// Answers from the value stored at bring-up and reads nothing from the device. Pep may be null
// when the caller just wants to know whether the number is known.
VEK_STATUS _VekVadreGetPepNumber(VEK_ADAPTER_HANDLE Handle, UINT8 *Pep) {
    const VEK_VADRE_INTERFACE *vadre = _VekVadreInterface(Handle);
    if (vadre == nullptr || vadre->PepNumber == VADRE_NO_PEP) return VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE;
    if (Pep != nullptr) *Pep = vadre->PepNumber;
    return VEK_SUCCESS;
}

// ---- Station address -------------------------------------------------------------------------------------------------

// The PEP's entry of the serial-numbers module: the module's big-endian pointer, then 8 bytes per PEP from byte
// 8. An entry that cannot be read, or reads as a multicast or zero address (an erased entry reads all ones),
// gives nothing.
static bool MacFromFlash(VEK_ADAPTER_HANDLE Handle, UINT8 *Mac) {
    const VEK_VADRE_INTERFACE *vadre = _VekVadreInterface(Handle);
    // The number picks the entry, so without it there is nowhere to look.
    if (vadre->PepNumber == VADRE_NO_PEP) return false;
    UINT32 offset = 0;
    if (_VekVadreGetFlashModuleOffset(Handle, VADRE_MODULE_SERIAL, &offset) != VEK_SUCCESS) return false;
    // For PEP 3 the entry starts at offset + 32 and covers the 8 bytes read below as two words.
    const UINT32 entry = offset + 8 + 8u * vadre->PepNumber;
    UINT32 d1 = 0, d2 = 0;
    if (VekReadFlash32(Handle, entry, &d1) != VEK_SUCCESS || VekReadFlash32(Handle, entry + 4, &d2) != VEK_SUCCESS)
        return false;
    // The address is spread over both words: d2 gives the first three bytes from its low end, d1
    // the last three from its second byte up. With d1 = 0x66554400 and d2 = 0x00332211 it is
    // 11:22:33:44:55:66. The low byte of d1 and the high byte of d2 are not used.
    const UINT8 mac[6] = {static_cast<UINT8>(d2), static_cast<UINT8>(d2 >> 8), static_cast<UINT8>(d2 >> 16),
                          static_cast<UINT8>(d1 >> 8), static_cast<UINT8>(d1 >> 16), static_cast<UINT8>(d1 >> 24)};
    if (!UsableMac(mac)) return false;
    // Written after all checks have passed, so on failure the caller's buffer is as it was and
    // another source can fill it.
    std::memcpy(Mac, mac, 6);
    return true;
}

// Tries the flash entry, then the shared code, then the fixed fallback, so any call with a valid
// pointer succeeds. Success therefore does not prove that the address came from the device; the
// fallback shows in the debug trace.
VEK_STATUS _VekVadreReadAdapterMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *MacAddress) {
    if (MacAddress == nullptr) return VEK_INVALID_PARAMETER;
    if (MacFromFlash(Handle, MacAddress)) return VEK_SUCCESS;
    vadre_hw &hw = _VekVadreInterface(Handle)->Shared;
    std::memset(hw.mac.addr, 0, 4);
    UINT8 mac[6];
    const INT32 read = vadre_read_mac_addr(&hw);
    std::memcpy(mac, hw.mac.addr, 6);
    // A read that reports success can still deliver zeros or a group address, so the result is
    // checked as well as the status.
    if (read != 0 || !UsableMac(mac)) {
        VekMaskedDebugPrint(0x200, "%s: Failed to read MAC address from Shared Code.\n", __func__);
        std::memcpy(mac, kFallbackMac, 6);
        VekMaskedDebugPrint(0x200, "Setting arbitrary MAC address: %02x:%02x:%02x:%02x:%02x:%02x\n", mac[0], mac[1],
                            mac[2], mac[3], mac[4], mac[5]);
    }
    std::memcpy(MacAddress, mac, 6);
    return VEK_SUCCESS;
}

// The NVM's LAN address is the PEP's entry in the flash; the family has no EEPROM words to fall back to.
VEK_STATUS _VekVadreReadMacAddressFromEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac) {
    if (Mac == nullptr) return VEK_INVALID_PARAMETER;
    if (Type != VEK_MAC_ADDRESS_LAN) return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    // Each reason for failure, whether an unknown PEP, a failed read or an unusable entry, comes
    // back as the same "empty" status. The fallback address is not used here, so a caller can tell
    // that the NVM holds no address.
    return MacFromFlash(Handle, Mac) ? VEK_SUCCESS : VEK_FLASH_REGION_EMPTY;
}
