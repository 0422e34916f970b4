// Adapter module 3: bring-up and release of a physical function, and the register access of its operations
// table.
#include <cstring>

#include "module3.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vekgeneric.h"

namespace {

// The two mode bits exclude each other: the opening refuses flags that carry both. With neither
// set, the registers are reached through the memory mapping.
constexpr UINT32 kModeMask = 0x6;
constexpr UINT32 kModeConfigSpace = 0x2;
constexpr UINT32 kModeIoPorts = 0x4;
// The same constant is used to map the MSI-X table and to unmap it in ReleaseModuleResources, so
// the two sizes cannot drift apart.
constexpr UINT32 kMsixTableSize = 0x4000;
constexpr UINT32 kMaxPacketBuffer = 0x4000;
constexpr VEK_REGISTER kDebugProbeRegister = 0x5010;
constexpr VEK_REGISTER kCsrProbeRegister = 0x10014;
constexpr UINT32 kDriverLoadedBit = 0x10000000;

bool IsG1(const VEK_ADAPTER_STRUCTURE *Adapter) { return Adapter->VekMacType == VEK_PRAX_MAC_M401; }
// Relies on VekMacType values rising with the generations. M402 is neither G1 nor G3Plus, so code
// that branches on both helpers treats it as the case in between.
bool IsG3Plus(const VEK_ADAPTER_STRUCTURE *Adapter) { return Adapter->VekMacType > VEK_PRAX_MAC_M402; }

UINT32 High(UINT64 Value) { return static_cast<UINT32>(Value >> 32); }
UINT32 Low(UINT64 Value) { return static_cast<UINT32>(Value); }

// Everything the bring-up may have set up, undone; safe on a partly opened adapter.
void ReleaseModuleResources(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(Adapter);
    // Without an interface record there are no queue arrays to free, but the mappings below belong
    // to the adapter itself and are still undone.
    if (iface != nullptr) {
        // The rings and buffers first: they hang on the queue records.
        (void)_VekPraxFreeTransmitResources(Adapter);
        (void)_VekPraxFreeReceiveResources(Adapter);
        // The queue arrays are reached through the interface record, so they have to go before
        // that record is freed further down.
        _VekFreeMemory(iface->TxControl, __FILE__, __LINE__);
        _VekFreeMemory(iface->RxControl, __FILE__, __LINE__);
        iface->TxControl = nullptr;
        iface->RxControl = nullptr;
    }
    VekMaskedDebugPrint(0x400, "Unmapping register set\n");
    // Each mapping is guarded by its pointer, and the pointer is cleared after the unmap, so a
    // second pass skips it. The size is worked out again from VekMacType, which must therefore
    // still have the value it had when the registers were mapped.
    if (Adapter->RegisterSet != nullptr) {
        VekUnmapAddress(Adapter->RegisterSet, Adapter->HardwarePhysicalAddress, _VekPraxRegisterSpaceSize(Adapter));
        Adapter->RegisterSet = nullptr;
    }
    if (Adapter->MsixAddress != nullptr) {
        VekUnmapAddress(Adapter->MsixAddress, Adapter->MsixPhysicalAddress, kMsixTableSize);
        Adapter->MsixAddress = nullptr;
    }
    VekMaskedDebugPrint(0x400, "Unmapping flash BAR\n");
    VEK_FLASH_INFORMATION &flash = Adapter->FlashInfo;
    // Address and size come from FlashInfo, so that record must not be cleared while the flash is
    // mapped. The opening zeroes it before it maps anything there.
    if (flash.MappedFlashAddress != nullptr) {
        VekUnmapAddress(flash.MappedFlashAddress, flash.FlashAddress, flash.UsableFlashSize);
        flash.MappedFlashAddress = nullptr;
    }
    VekMaskedDebugPrint(0x400, "Freeing Adapter Interface\n");
    _VekFreeMemory(iface, __FILE__, __LINE__);
    Adapter->AdapterInterface = nullptr;
    _VekReleasePciCsrWindows(Adapter);
}

// A failed bring-up gives back what it took before it reports: the core frees the adapter without calling
// the module's release.
VEK_STATUS FailBringUp(VEK_ADAPTER_STRUCTURE *Adapter, VEK_STATUS Status) {
    ReleaseModuleResources(Adapter);
    return Status;
}

// Needs RegisterSet and VendorInfo filled in first, since both are copied into the shared record
// before its init calls run. With access through configuration space there is no mapping, and
// hw_addr is null as well.
void SetUpSharedCode(VEK_ADAPTER_STRUCTURE *Adapter) {
    struct prax_hw *hw = _VekPraxShared(Adapter);
    std::memset(hw, 0, sizeof(*hw));
    hw->hw_addr = static_cast<u8 *>(Adapter->RegisterSet);
    hw->back = Adapter;
    hw->adapter_stopped = TRUE;
    hw->device_id = Adapter->VendorInfo.Device;
    hw->vendor_id = Adapter->VendorInfo.Vendor;
    hw->subsystem_device_id = Adapter->VendorInfo.SubDevice;
    hw->subsystem_vendor_id = Adapter->VendorInfo.SubVendor;
    hw->revision_id = Adapter->VendorInfo.Revision;
    hw->fc.disable_fc_autoneg = TRUE;
    hw->phy.smart_speed = prax_smart_speed_off;
    hw->force_full_reset = TRUE;
    prax_init_shared_code(hw);
    // The record was zeroed above, so this pointer is set only if prax_init_shared_code supplied
    // an init step for the PHY. Without one the step is skipped.
    if (hw->phy.ops.init != nullptr) hw->phy.ops.init(hw);
    prax_init_mbx_params_pf(hw);
    // These two settings come after the init calls, so that nothing those calls store can replace
    // them.
    hw->eeprom.semaphore_delay = 0;
    hw->allow_unsupported_sfp = TRUE;
}

// Third generation: a writable probe register means the device runs in debug mode; it is left as found.
void ProbeDebugMode(VEK_ADAPTER_STRUCTURE *Adapter) {
    UINT32 first = 0;
    UINT32 readBack = 0;
    VekReadMacRegister32(Adapter, kDebugProbeRegister, &first);
    // The complement flips all 32 bits, so a single writable bit is enough to make the value read
    // back differ from the first one. A register that ignores the write returns the first value
    // again and needs no restoring.
    VekWriteMacRegister32(Adapter, kDebugProbeRegister, ~first);
    VekReadMacRegister32(Adapter, kDebugProbeRegister, &readBack);
    if (readBack != first) {
        _VekPraxShared(Adapter)->mac.debug_mode = TRUE;
        VekWriteMacRegister32(Adapter, kDebugProbeRegister, first);
    }
}

// Takes the queue counts from the shared code, so SetUpSharedCode must have run. A count of zero
// leaves that array null, which the check below reports in the same way as a failed allocation.
void SizeQueuesAndFifos(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(Adapter);
    iface->NumberOfTxQueues = prax_get_num_of_tx_queues(&iface->Shared);
    iface->NumberOfRxQueues = prax_get_num_of_rx_queues(&iface->Shared);
    VekMaskedDebugPrint(0x200, "Queue Counts: Tx = %d, Rx = %d\n", iface->NumberOfTxQueues, iface->NumberOfRxQueues);
    if (iface->NumberOfTxQueues != 0) {
        iface->TxControl = static_cast<PRAX_TX_CONTROL_STRUCT *>(
            _VekAllocateMemory(iface->NumberOfTxQueues * sizeof(PRAX_TX_CONTROL_STRUCT), __FILE__, __LINE__));
    }
    if (iface->NumberOfRxQueues != 0) {
        iface->RxControl = static_cast<PRAX_RX_CONTROL_STRUCT *>(
            _VekAllocateMemory(iface->NumberOfRxQueues * sizeof(PRAX_RX_CONTROL_STRUCT), __FILE__, __LINE__));
    }
    // The queue arrays serve only the transmit and receive paths, which check them; the opening goes on.
    if (iface->TxControl == nullptr || iface->RxControl == nullptr) {
        VekMaskedDebugPrint(0x200, "Queue control structures not allocated\n");
    }
    iface->RxFifoCfg = PRAX_RX_SINGLE_FIFO;
    iface->TxFifoCfg = PRAX_TX_SINGLE_FIFO;
    // The first generation gets 0x50000, the later ones half of that, 0x28000.
    iface->TxFifoSize = IsG1(Adapter) ? 0x50000 : 0x28000;
    iface->RxFifoSize = IsG3Plus(Adapter) ? 0x60000 : 0;
    // On the first generation the cache grows with the queues, 1024 for each: 32 transmit queues
    // give 0x8000. Later types use a fixed figure whatever the queue count.
    iface->TxDescriptorCacheSize = IsG1(Adapter) ? iface->NumberOfTxQueues << 10 : 0x14000;
    iface->RxDescriptorCacheSize = IsG1(Adapter) ? iface->NumberOfRxQueues << 10 : 0x870;
}

}  // namespace

// Maps the register BAR into `Virtual` (the adapter's own `RegisterSet`, which the access test reads through); the
// bus address goes to `Physical` in any case. A mapping that fails, or whose registers do not answer, is dropped
// again and both are 0.
void _VekPraxGetMemoryAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device, void **Virtual,
                              VEK_PHYSICAL_ADDRESS *Physical) {
    *Physical = VekGetMemoryResource(Device, 0, VEK_IO_TYPE_MEM);
    // A mapping already in place is kept, and an address of zero leaves nothing to map. Neither
    // case runs the access test.
    if (*Virtual != nullptr || *Physical == 0) return;
    UINT32 length = _VekPraxRegisterSpaceSize(Adapter);
    void *mapped = nullptr;
    if (VekMmapAddress(&mapped, *Physical, &length) != VEK_SUCCESS || mapped == nullptr) {
        *Virtual = nullptr;
        *Physical = 0;
        return;
    }
    *Virtual = mapped;
    // The test calls the memory-mapped read directly instead of going through the adapter's
    // operations, because the opening installs those only later. The unmap that follows a failure
    // needs the physical address, so it comes before the address is zeroed.
    if (_VekPraxTestRegisterAccess(Adapter) != VEK_SUCCESS) {
        VekUnmapAddress(mapped, *Physical, _VekPraxRegisterSpaceSize(Adapter));
        *Virtual = nullptr;
        *Physical = 0;
    }
}

// The first generation looks at memory resource 2 and falls back to resource 1; other types use
// resource 1 directly. Nothing is reported to the caller: with no resource or a failed mapping,
// MsixAddress is simply not set, and ReleaseModuleResources then has nothing to unmap.
void _VekPraxGetMsixAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device) {
    UINT64 physical = 0;
    if (IsG1(Adapter)) {
        physical = VekGetMemoryResource(Device, 2, VEK_IO_TYPE_MEM);
        if (physical == 0) physical = VekGetMemoryResource(Device, 1, VEK_IO_TYPE_MEM);
    } else {
        physical = VekGetMemoryResource(Device, 1, VEK_IO_TYPE_MEM);
    }
    Adapter->MsixPhysicalAddress = physical;
    if (physical == 0) return;
    UINT32 length = kMsixTableSize;
    void *mapped = nullptr;
    if (VekMmapAddress(&mapped, physical, &length) == VEK_SUCCESS) Adapter->MsixAddress = mapped;
}

namespace {

// The register space by generation: the fourth generation and its variants have twice the room.
struct RegisterSpace {
    VEK_MAC_TYPE FirstType;
    UINT32 Bytes;
};
// The search takes the first entry whose FirstType is not above the adapter's type, so entries
// must run from the highest type down. With M401 in front, an M404 would match it and get 0x20000
// instead of 0x40000.
constexpr RegisterSpace kRegisterSpaces[] = {
    {VEK_PRAX_MAC_M404, 0x40000},
    {VEK_PRAX_MAC_M401, 0x20000},
};

// A register access stays inside the window: four aligned bytes that end before its end.
bool RegisterInWindow(const VEK_ADAPTER_STRUCTURE *Adapter, VEK_REGISTER Offset) {
    // Subtracting 4 from the size, rather than adding 4 to the offset, keeps a very large offset
    // from wrapping round to a small sum. In a 0x20000 window the last offset accepted is 0x1FFFC.
    return (Offset & 3) == 0 && Offset <= _VekPraxRegisterSpaceSize(Adapter) - 4;
}

}  // namespace

UINT32 _VekPraxRegisterSpaceSize(const VEK_ADAPTER_STRUCTURE *Adapter) {
    for (const RegisterSpace &space : kRegisterSpaces) {
        if (Adapter->VekMacType >= space.FirstType) return space.Bytes;
    }
    // Types below M401 match no entry and get the smaller window.
    return 0x20000;
}

// The order is fixed by what each step needs: the MAC type first, then a way to reach the
// registers, then the access functions, then the shared code, and after that the steps that read
// registers or ask the shared code. Errors before the interface is allocated return directly, as
// nothing has been taken yet; later ones go through FailBringUp.
VEK_STATUS _VekPraxInitializeAdapter(VEK_DEVICE_LOCATION, void *DeviceInfo, VEK_ADAPTER_HANDLE *Handle,
                                     UINT32 InitFlags) {
    VekMaskedDebugPrint(0x10200, "Entering _VekPraxInitializeAdapter\n");
    if (Handle == nullptr || DeviceInfo == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(*Handle);
    if (adapter == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    auto *device = static_cast<VEK_DEVICE *>(DeviceInfo);

    UINT32 flags = InitFlags;
    // A virtual function opened directly gets no transmit/receive set-up, no NVM or flash access.
    if (_VekPraxIsVirtualFunction(device->DeviceId)) flags &= 0xFF;
    if ((flags & kModeMask) == kModeMask) return VEK_INVALID_PARAMETER;

    auto *iface = static_cast<VEK_PRAX_INTERFACE *>(_VekAllocateMemory(sizeof(VEK_PRAX_INTERFACE), __FILE__, __LINE__));
    if (iface == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    // Zeroed so that a release after an early failure finds null queue arrays rather than stray
    // pointers.
    std::memset(iface, 0, sizeof(*iface));
    adapter->AdapterInterface = iface;

    // Must come before anything that asks for the generation or the register space size, since
    // both are derived from VekMacType.
    if (!_VekPraxSetMacTypeFromPci(adapter)) return FailBringUp(adapter, VEK_ADAPTER_INITIALIZATION_FAILED);
    // A PCI function answers on its memory BARs only while its command register enables memory
    // decoding, so this step comes before the mapping and its test read.
    if ((flags & VEK_INIT_FLAG_PROGRAM_PCI_COMMAND) != 0) _VekSetUpCommandRegister(&adapter->DeviceLocation, TRUE);

    // Forced configuration-space access skips the mapping, so the fallback branch below takes over
    // just as it does when a mapping fails.
    if ((flags & kModeConfigSpace) != 0) {
        VekMaskedDebugPrint(0x200, "Access to the CSR via PCI I/O Configuration Space is forced\n");
    } else {
        _VekPraxGetMemoryAddress(adapter, device, &adapter->RegisterSet, &adapter->HardwarePhysicalAddress);
    }
    if (adapter->RegisterSet == nullptr) {
        VekMaskedDebugPrint(0x200,
                            "Device could not get mapped memory address or access CSR via PCI I/O was forced\n");
        // The port mode is dropped as configuration-space mode is set, so the two exclusive bits
        // do not end up together: a mode of 4 becomes 2.
        flags = (flags & ~kModeIoPorts) | kModeConfigSpace;
        adapter->InitFlags = flags;
        // The access functions for this mode have to be in place before the support check, because
        // _VekPraxIsPciCsrSupported writes and reads a register through the general register
        // calls.
        _VekPraxInitAdapterFunctions(adapter, flags);
        if (!VekIsPciCsrSupported(adapter)) return FailBringUp(adapter, VEK_ADAPTER_INITIALIZATION_FAILED);
    }
    // The MSI-X mapping and the port address are looked up only when the registers are mapped;
    // configuration-space mode goes without both.
    if ((flags & kModeConfigSpace) == 0) {
        VekMaskedDebugPrint(0x200, "Hardware physical address: 0x%08x'%08x\n", High(adapter->HardwarePhysicalAddress),
                            Low(adapter->HardwarePhysicalAddress));
        _VekPraxGetMsixAddress(adapter, device);
        _VekGenericGetIoAddress(adapter, device, &adapter->HardwareIoAddress);
        VekMaskedDebugPrint(0x200, "Hardware Port I/O address: 0x%04x\n", adapter->HardwareIoAddress);
    }
    // On the normal path this is the first installation of the access functions; after a fallback
    // it repeats the earlier one with the same flags. The register calls below depend on it.
    _VekPraxInitAdapterFunctions(adapter, flags);
    std::memset(&iface->HwStats, 0, sizeof(iface->HwStats));

    // From the third generation on, flash and NVM access always go together.
    if (IsG3Plus(adapter) && (flags & (VEK_INIT_FLAG_FLASH | VEK_INIT_FLAG_EEPROM)) != 0) {
        flags |= VEK_INIT_FLAG_FLASH | VEK_INIT_FLAG_EEPROM;
        // Stored on the adapter as well, so that code consulting its InitFlags sees the widened
        // set: a request for flash alone shows up as flash and EEPROM.
        adapter->InitFlags = flags;
    }
    SetUpSharedCode(adapter);

    // Has to follow SetUpSharedCode, whose memset would wipe the debug_mode found here.
    if ((flags & VEK_INIT_FLAG_FLASH) != 0 && adapter->VekMacType == VEK_PRAX_MAC_M403) ProbeDebugMode(adapter);
    _VekPraxSetupDefaultLinkSettings(adapter, &adapter->LinkSettings);
    // Cleared before _VekPraxStoreFlashAddress fills in the address. Clearing it afterwards would
    // lose what the flash mapping needs.
    std::memset(&adapter->FlashInfo, 0, sizeof(adapter->FlashInfo));
    // The result is not looked at: an adapter without flash gets address 0 and the opening goes
    // on.
    _VekPraxStoreFlashAddress(adapter, device);
    if ((flags & VEK_INIT_FLAG_FLASH) != 0) {
        VekMaskedDebugPrint(0x200, "Mapping the flash\n");
        _VekPraxSetFlashDetectRegisters(adapter);
        _VekPraxMapAndIdFlash(adapter);
    }

    SizeQueuesAndFifos(adapter);
    const UINT32 largest = VekGetMaximumContiguousAllocationSize();
    // The smaller of the two limits wins: if the largest contiguous allocation is 0x3000 the
    // packet size is 0x3000, and if it is 0x100000 the size stays at 0x4000.
    adapter->MaxPacketSize = largest < kMaxPacketBuffer ? largest : kMaxPacketBuffer;

    if ((flags & VEK_INIT_FLAG_TX_RX) != 0) {
        _VekPraxSetDriverLoadedBit(adapter, TRUE);
        prax_set_phy_power(&iface->Shared, TRUE);
    }
    _VekPraxInitializeOffloadCapabilities(adapter);
    if ((flags & VEK_INIT_FLAG_TX_RX) != 0) _VekPraxInitOffloadDefaults(adapter);
    _VekPraxIcspDetectRegister(adapter);
    if (adapter->VekMacType == VEK_PRAX_MAC_M404EM_X || adapter->VekMacType == VEK_PRAX_MAC_M404EM_A) {
        adapter->IsSocDevice = TRUE;
    }
    return VEK_SUCCESS;
}

// Stopping, resetting and clearing the driver-loaded bit all need register access, so
// ReleaseModuleResources, which takes the mapping away, comes last. An adapter whose InitFlags
// lack transmit/receive goes straight to it.
VEK_STATUS _VekPraxReleaseAdapter(VEK_ADAPTER_HANDLE Handle) {
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(Handle);
    if ((adapter->InitFlags & VEK_INIT_FLAG_TX_RX) != 0) {
        VekMaskedDebugPrint(0x400, "Stopping adapter\n");
        (void)_VekPraxStopAdapter(Handle);
        VekDelayMilliseconds(10);
        VekMaskedDebugPrint(0x400, "Resetting adapter\n");
        VekResetAdapter(Handle);
        // The reset starts the adapter again on its rings: it is stopped once more before the rings are freed, so
        // that no enabled queue is left pointing at memory given back.
        (void)_VekPraxStopAdapter(Handle);
        _VekPraxSetDriverLoadedBit(Handle, FALSE);
    }
    VekMaskedDebugPrint(0x400, "Freeing tx/rx resources\n");
    ReleaseModuleResources(adapter);
    return VEK_SUCCESS;
}

// A PCI device that does not answer reads as all ones, so 0xFFFFFFFF counts as no access even when
// the read itself reported success. For any other value the status of the read is passed on.
VEK_STATUS _VekPraxTestRegisterAccess(VEK_ADAPTER_STRUCTURE *Adapter) {
    UINT32 value = 0;
    const VEK_STATUS status = _VekPraxReadMacRegister32(Adapter, PRAX_REG_STATUS, &value);
    if (value == 0xFFFFFFFF) {
        VekMaskedDebugPrint(0x200,
                            "_VekPraxTestRegisterAccess: Cannot access to registers - the read register value is 0x%X\n",
                            value);
        return VEK_CANNOT_ACCESS_TO_REGISTERS;
    }
    return status;
}

// From M402 on the flash lies directly behind the register window: 0x20000 past the base up to
// M403 and 0x40000 past it for higher types, matching the sizes in kRegisterSpaces. At least one
// of the tested control bits must be set, otherwise the address is 0 and the flash is reported as
// missing. The first generation has a memory resource of its own for it.
VEK_STATUS _VekPraxStoreFlashAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device) {
    VEK_PHYSICAL_ADDRESS address = 0;
    UINT32 control = 0;
    if (Adapter->VekMacType > VEK_PRAX_MAC_M403) {
        VekReadMacRegister32(Adapter, PRAX_REG_FLASH_BAR_CTRL_M404, &control);
        if ((control & 0x1C4) != 0) address = Adapter->HardwarePhysicalAddress + 0x40000;
    } else if (Adapter->VekMacType > VEK_PRAX_MAC_M401) {
        VekReadMacRegister32(Adapter, PRAX_REG_FLASH_BAR_CTRL, &control);
        if ((control & 0x2700) != 0) address = Adapter->HardwarePhysicalAddress + 0x20000;
    } else {
        address = VekGetMemoryResource(Device, 1, VEK_IO_TYPE_MEM);
    }
    Adapter->FlashInfo.FlashAddress = address;
    VekMaskedDebugPrint(0x80200, "Flash Physical Address: %08X'%08X\n", High(address), Low(address));
    return address == 0 ? VEK_FLASH_DOES_NOT_EXIST : VEK_SUCCESS;
}

void _VekPraxSetupDefaultLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings) {
    Settings->Size = sizeof(VEK_LINK_SETTINGS);
    Settings->AutoNegAdvertisedFlowControl = VEK_FLOW_CONTROL_NONE;
    Settings->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    prax_link_speed speeds = PRAX_SPEED_NONE;
    // Fills in both the speeds and AutoNegEnabled, so it must run before the branch. The speeds
    // then go into either the advertised or the forced field, and the other is marked invalid so
    // that a reader can tell which one applies. They are cast unchanged, so the two sets of speed
    // values must agree.
    prax_get_link_capabilities(_VekPraxShared(Handle), &speeds, &Settings->AutoNegEnabled);
    if (Settings->AutoNegEnabled) {
        Settings->AutoNegAdvertisedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(speeds);
        Settings->ForcedSpeedDuplex = VEK_SPEED_DUPLEX_INVALID;
    } else {
        Settings->AutoNegAdvertisedSpeedDuplex = VEK_SPEED_DUPLEX_INVALID;
        Settings->ForcedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(speeds);
    }
}

// Reads the register, changes bit 28 and writes the rest back as it was.
void _VekPraxSetDriverLoadedBit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Loaded) {
    UINT32 value = 0;
    VekReadMacRegister32(Handle, PRAX_REG_CTRL_EXT, &value);
    value = Loaded ? (value | kDriverLoadedBit) : (value & ~kDriverLoadedBit);
    VekWriteMacRegister32(Handle, PRAX_REG_CTRL_EXT, value);
}

// Types below M402 or above 0x30063 get the small set. An M402 of a revision other than 2 falls
// through to the last case together with the remaining types. The added 0x8000 sets bit 15, so
// 0xFFF605D becomes 0xFFFE05D.
VEK_STATUS _VekPraxInitializeOffloadCapabilities(VEK_ADAPTER_HANDLE Handle) {
    const VEK_MAC_TYPE type = Handle->VekMacType;
    UINT32 supported = 0;
    if (type < VEK_PRAX_MAC_M402 || type > 0x30063) {
        supported = 0x10205D;
    } else if (type == VEK_PRAX_MAC_M402 && Handle->VendorInfo.Revision == 2) {
        supported = 0x7FFF605D | 0x8000;
    } else if (type == VEK_PRAX_MAC_M404) {
        supported = 0x5FFF605D | 0x8000;
    } else {
        supported = 0xFFF605D | 0x8000;
    }
    Handle->OffloadInfo.SupportedOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(supported);
    return VEK_SUCCESS;
}

// Types up to M402 are turned away before the windows are touched. _VekPraxIsPciCsrSupported
// relies on this particular status to tell that the device lacks this access.
VEK_STATUS _VekPraxConfigurePciCsr(VEK_ADAPTER_HANDLE Handle) {
    if (Handle->VekMacType <= VEK_PRAX_MAC_M402) return VEK_RESOURCE_IS_UNAVAILABLE;
    VekMaskedDebugPrint(0x200, "Configure registers for Access to the CSR via PCI I/O Configuration Space\n");
    _VekConfigurePciCsrWindows(Handle, 0x26, 0x27, 0x80000000);
    return VEK_SUCCESS;
}

// Sets up the windows, then writes and reads one register twice. Each value read must have 2 in
// its low two bits, while both values written, 0x19 and a multiple of four plus 9, have 1 there,
// so a mere echo of the written value does not pass.
BOOLEAN _VekPraxIsPciCsrSupported(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x200, "Checking if the access to CSR via PCI I/O Configuration Space is allowed\n");
    if (_VekPraxConfigurePciCsr(Handle) == VEK_RESOURCE_IS_UNAVAILABLE) {
        VekMaskedDebugPrint(0x200, "Access to CSR vis I/O PCI is not supported for this device\n");
        return FALSE;
    }
    UINT32 value = 0x19;
    VekMaskedDebugPrint(0x200, "Set #%08x in #%08x CSR reg\n", value, kCsrProbeRegister);
    VEK_STATUS status = VekWriteMacRegister32(Handle, kCsrProbeRegister, value);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x200, "CSR via PCI I/O: PCIe Gen Config WR error #%08x\n", status);
        return FALSE;
    }
    status = VekReadMacRegister32(Handle, kCsrProbeRegister, &value);
    VekMaskedDebugPrint(0x200, "CSR via PCI I/O: PCIe Gen Config #%08X\n", value);
    if (status != VEK_SUCCESS || (value & 3) != 2) {
        VekMaskedDebugPrint(0x200, "CSR via PCI I/O: PCIe Gen Config RD error #%08x\n", status);
        return FALSE;
    }
    // The second value is built from the upper half of the first answer: an upper half of 0x0010
    // gives 0x40 + 9 = 0x49.
    value = ((value >> 16) << 2) + 9;
    VekMaskedDebugPrint(0x200, "Set #%08x in #%08x CSR reg\n", value, kCsrProbeRegister);
    status = VekWriteMacRegister32(Handle, kCsrProbeRegister, value);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x200, "CSR via PCI I/O: PCIe Config Word 2 WR error #%08x\n", status);
        return FALSE;
    }
    status = VekReadMacRegister32(Handle, kCsrProbeRegister, &value);
    VekMaskedDebugPrint(0x200, "CSR via PCI I/O: PCIe Gen Config #%08X\n", value);
    if (status == VEK_SUCCESS && (value & 3) == 2) return TRUE;
    VekMaskedDebugPrint(0x200, "CSR via PCI I/O: PCIe Config Word 2 RD error (#%08x)\n", status);
    return FALSE;
}

// Starts from 0x1FC0 (8128) on the first generation or 0x3E00 (15872) on others and lowers that to
// the largest contiguous allocation. The result replaces the limit of up to 0x4000 that the
// opening stored in MaxPacketSize.
UINT32 _VekPraxCalculateMaxPacketSize(VEK_ADAPTER_HANDLE Handle) {
    UINT32 size = IsG1(Handle) ? 0x1FC0 : 0x3E00;
    const UINT32 largest = VekGetMaximumContiguousAllocationSize();
    if (largest < size) size = largest;
    Handle->MaxPacketSize = size;
    return size;
}

// ---- Register access ------------------------------------------------------------------------------------------

VEK_STATUS _VekPraxReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value) {
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    // The offset is checked before an address is formed from it. A refused offset leaves the
    // caller's value untouched, so callers that ignore the status should start it at a known
    // value.
    if (!RegisterInWindow(Handle, Offset)) return VEK_INVALID_MAC_REGISTER;
    *Value = VekReadRegister32(static_cast<UINT8 *>(Handle->RegisterSet) + Offset);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    if (!RegisterInWindow(Handle, Offset)) return VEK_INVALID_MAC_REGISTER;
    VekWriteRegister32(static_cast<UINT8 *>(Handle->RegisterSet) + Offset, Value);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxReadMacRegisterIo32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value) {
    // Zero stands for no known port range, and then no port is touched.
    if (Handle->HardwareIoAddress == 0) return VEK_IO_FAILURE;
    if (!RegisterInWindow(Handle, Offset)) return VEK_INVALID_MAC_REGISTER;
    // The base port selects the register and the port four above it carries the data: with a base
    // of 0xE000 the value is read from 0xE004. The two steps must stay together and in this order.
    VekWritePort32(Handle->HardwareIoAddress, Offset);
    *Value = VekReadPort32(static_cast<UINT16>(Handle->HardwareIoAddress + 4));
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxWriteMacRegisterIo32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    if (Handle->HardwareIoAddress == 0) return VEK_IO_FAILURE;
    if (!RegisterInWindow(Handle, Offset)) return VEK_INVALID_MAC_REGISTER;
    // Selecting comes first here too. With the two writes swapped, the value would land in
    // whichever register had been selected before.
    VekWritePort32(Handle->HardwareIoAddress, Offset);
    VekWritePort32(static_cast<UINT16>(Handle->HardwareIoAddress + 4), Value);
    return VEK_SUCCESS;
}

UINT32 _VekPraxGetMsixMemorySize(VEK_ADAPTER_HANDLE) { return kMsixTableSize; }

VEK_DEVICE_FAMILY _VekPraxGetAdapterFamily(VEK_ADAPTER_HANDLE) { return 3; }
