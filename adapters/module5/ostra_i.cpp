// Adapter module 5: bring-up and release of a 40 Gb physical function, its register access, the admin queue of
// the adapter (the tools-queue references, bring-up and shutdown) and capability discovery.
#include <cstring>
#include <initializer_list>

#include "module5.h"
#include "ostra_hmc.h"
#include "ostra_reset.h"
#include "ostra_txrx.h"
#include "ostra_devids.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vekgeneric.h"
#include "vekoffload.h"

namespace {

// This flag makes the bring-up skip the memory mapping and reach registers through PCI
// configuration space. The bring-up also sets it itself when BAR 0 cannot be mapped.
constexpr UINT32 kFlagConfigSpace = 0x2;
constexpr UINT32 kFlagIoPorts = 0x4;
constexpr UINT32 kFlagForceInit = 0x20;
constexpr UINT32 kFlagsNvm = VEK_INIT_FLAG_FLASH | VEK_INIT_FLAG_EEPROM;  // either one brings both
// One set bit among the top four is enough to ask for the admin queue. With none set,
// _VekOstraInitializeAdapter skips the queue and _VekOstraInitializeAdminQ refuses to start it.
constexpr UINT32 kFlagsAdminQueue = 0xF0000000u;
constexpr UINT32 kCapabilityBuffer = 1536;
// 12288 bytes, the ceiling _VekOstraCalculateMaxPacketSize applies even when a larger contiguous
// allocation is possible.
constexpr UINT32 kMaxPacketLimit = 0x3000;
constexpr UINT16 kSupportedApiMajor = 1, kSupportedApiMinor = 5;

UINT32 High(UINT64 Value) { return static_cast<UINT32>(Value >> 32); }
UINT32 Low(UINT64 Value) { return static_cast<UINT32>(Value); }

// The status of the read is dropped and the result starts at 0, so a rejected offset reads as 0
// here. Code that must tell a failed read from a zero register calls VekReadMacRegister32 itself
// and looks at the status.
UINT32 ReadRegister(VEK_ADAPTER_STRUCTURE *Adapter, VEK_REGISTER Offset) {
    UINT32 value = 0;
    VekReadMacRegister32(Adapter, Offset, &value);
    return value;
}

// Both conditions are needed: driverless mode and a descriptor that was really opened (0 counts as
// open, a negative one does not). When this holds, acquiring and releasing the tools queue succeed
// without touching the queue registers.
bool BaseDriverOpen(const VEK_ADAPTER_STRUCTURE *Adapter) {
    return VekIsDriverlessMode() && Adapter->BaseDriverFileDescriptor >= 0;
}

// Whether the tools set's send base holds our ring's bus address.
bool ToolsBaseIsOurs(VEK_ADAPTER_STRUCTURE *Adapter) {
    const ostra_dma_mem &ring = _VekOstraShared(Adapter)->aq.asq.desc_buf;
    const UINT64 base = static_cast<UINT64>(ReadRegister(Adapter, OSTRA_REG_TOOLS_ASQ_BAH)) << 32 |
                        ReadRegister(Adapter, OSTRA_REG_TOOLS_ASQ_BAL);
    // The null test comes first because a ring that was never allocated may have bus address 0,
    // which would match a tools base register that reads 0.
    return ring.va != nullptr && base == ring.pa;
}

// Everything the bring-up may have set up, undone; safe on a partly opened adapter.
void ReleaseModuleResources(VEK_ADAPTER_STRUCTURE *Adapter) {
    // Each pointer is tested or cleared on its own, since bring-up can stop after any allocation
    // or mapping. The interface record itself may be missing, so the parts that live in it sit
    // behind a null check, while the mappings held by the adapter are handled either way.
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Adapter);
    if (iface != nullptr) {
        _VekFreeMemory(iface->TxControl, __FILE__, __LINE__);
        _VekFreeMemory(iface->RxControl, __FILE__, __LINE__);
        iface->TxControl = nullptr;
        iface->RxControl = nullptr;
        _VekFreeMemory(iface->SwitchConfig, __FILE__, __LINE__);
        iface->SwitchConfig = nullptr;
        // The queue goes down before the register window is unmapped, because parking it and
        // shutting it down read and write device registers.
        if (iface->IsAqEnabled) {
            VekMaskedDebugPrint(0x400, "Shutting down AQ\n");
            VekShutdownAdminQ(Adapter);
        }
    }
    VekMaskedDebugPrint(0x400, "Unmapping register set\n");
    if (Adapter->RegisterSet != nullptr) {
        // The length comes from PeShared->hw->hw_len, so this unmap has to run before PeShared is
        // freed below. Otherwise an 8 MB window would be given back with the default 4 MB length.
        VekUnmapAddress(Adapter->RegisterSet, Adapter->HardwarePhysicalAddress, _VekOstraMappedRegisterSpace(Adapter));
        Adapter->RegisterSet = nullptr;
    }
    VekMaskedDebugPrint(0x400, "Unmapping Msi-x BAR\n");
    if (Adapter->MsixAddress != nullptr) {
        VekUnmapAddress(Adapter->MsixAddress, Adapter->MsixPhysicalAddress, OSTRA_MSIX_SPACE);
        Adapter->MsixAddress = nullptr;
    }
    VekMaskedDebugPrint(0x400, "Unmapping flash BAR\n");
    VEK_FLASH_INFORMATION &flash = Adapter->FlashInfo;
    if (flash.MappedFlashAddress != nullptr) {
        VekUnmapAddress(flash.MappedFlashAddress, flash.FlashAddress, flash.UsableFlashSize);
        flash.MappedFlashAddress = nullptr;
    }
    if (iface != nullptr) {
        VekMaskedDebugPrint(0x400, "Freeing PE SC structure\n");
        // The inner record is reachable only through PeShared and therefore goes first. It may
        // still be null when the second allocation of the bring-up failed.
        if (iface->PeShared != nullptr) _VekFreeMemory(iface->PeShared->hw, __FILE__, __LINE__);
        _VekFreeMemory(iface->PeShared, __FILE__, __LINE__);
        VekMaskedDebugPrint(0x400, "Freeing Adapter Interface\n");
        _VekFreeMemory(iface, __FILE__, __LINE__);
        // Clearing the pointer lets a later call see that the interface is gone and skip the parts
        // that depend on it.
        Adapter->AdapterInterface = nullptr;
    }
    _VekReleasePciCsrWindows(Adapter);
}

// A failed bring-up gives back everything it took before it reports: the core frees the adapter without
// calling the module's release.
VEK_STATUS FailBringUp(VEK_ADAPTER_STRUCTURE *Adapter, VEK_STATUS Status) {
    // Status is only passed through, so a caller can clean up and report in one return statement.
    // It belongs on failure paths after AdapterInterface has been stored; the earlier exits have
    // nothing to give back.
    ReleaseModuleResources(Adapter);
    return Status;
}

// Copies the adapter's identity and register base into the record that the shared ostra_ functions
// work on. It has to run after the mapping step, because hw_addr is taken from RegisterSet as it
// stands now, and before ostra_init_shared_code, which receives this record.
void SetUpSharedRecord(VEK_ADAPTER_STRUCTURE *Adapter) {
    ostra_hw *hw = _VekOstraShared(Adapter);
    const VEK_ADAPTER_VENDOR_INFO &ids = Adapter->VendorInfo;
    hw->back = Adapter;
    // The record starts out as stopped; nothing has been started on the hardware at this point of
    // the bring-up.
    hw->adapter_stopped = TRUE;
    hw->hw_addr = static_cast<UINT8 *>(Adapter->RegisterSet);
    hw->vendor_id = ids.Vendor;
    hw->device_id = ids.Device;
    hw->subsystem_vendor_id = ids.SubVendor;
    hw->subsystem_device_id = ids.SubDevice;
    hw->revision_id = ids.Revision;
    hw->phy.get_link_info = TRUE;
    hw->debug_mask = 0xFFFFFFFF;
    // Default ring length of 32 entries for both directions. _VekOstraInitializeAdapterAq passes
    // this number back to VekInitializeAdminQ, and _VekOstraInitializeAdminQ overwrites both
    // counts with the size it is given.
    hw->aq.num_arq_entries = hw->aq.num_asq_entries = 32;
    // asq_buf_size is also the upper limit for the second try in _VekOstraDiscoverCapabilities: a
    // firmware request for 2048 bytes is retried, one for 8192 is refused.
    hw->aq.arq_buf_size = hw->aq.asq_buf_size = 4096;
    _VekOstraInterface(Adapter)->IsAqEnabled = FALSE;
    hw->bus.device = static_cast<UINT16>(Adapter->DeviceLocation.Pci.Device);
    hw->bus.func = static_cast<UINT16>(Adapter->DeviceLocation.Pci.Function);
}

}  // namespace

// ---- Bring-up ----------------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraInitializeAdapter(VEK_DEVICE_LOCATION DeviceLocation, void *Device, VEK_ADAPTER_HANDLE *HandlePtr,
                                      UINT32 InitFlags) {
    auto *DeviceInfo = static_cast<VEK_DEVICE *>(Device);
    VekMaskedDebugPrint(0x10200, "Entering %s: PF%d\n", "_VekOstraInitializeAdapter", DeviceLocation.Pci.Function);
    VEK_ADAPTER_STRUCTURE *adapter = HandlePtr == nullptr ? nullptr : _VekHandleToStructurePtr(*HandlePtr);
    if (adapter == nullptr) {
        VekMaskedDebugPrint(0x200, "Invalid adapter handle\n");
        return VEK_ADAPTER_HANDLE_IS_INVALID;
    }
    if (DeviceInfo == nullptr) return VEK_INVALID_PARAMETER;
    // Access through I/O ports is refused before anything is allocated, so a plain return is
    // enough here.
    if ((InitFlags & kFlagIoPorts) != 0) return 1;

    auto *iface = static_cast<VEK_OSTRA_INTERFACE *>(_VekAllocateMemory(sizeof(VEK_OSTRA_INTERFACE), __FILE__, __LINE__));
    if (iface == nullptr) {
        VekMaskedDebugPrint(0x200, "Failed to allocate adapter interface\n");
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    // The zeroing is what makes a partial cleanup work: ReleaseModuleResources decides by null
    // pointers and by IsAqEnabled what there is to undo.
    std::memset(static_cast<void *>(iface), 0, sizeof *iface);
    // Stored before the next allocation so that FailBringUp can find the record and free it.
    adapter->AdapterInterface = iface;

    iface->PeShared = static_cast<rimo_sc_dev *>(_VekAllocateMemory(RIMO_SC_DEV_SIZE, __FILE__, __LINE__));
    if (iface->PeShared == nullptr) {
        VekMaskedDebugPrint(0x200, "Failed to allocate RDMA SC interface\n");
        return FailBringUp(adapter, VEK_RESOURCE_ALLOCATION_FAILED);
    }
    // Besides giving the engine a clean record, this sets hw to null, which the cleanup reads if
    // the next allocation fails.
    std::memset(static_cast<void *>(iface->PeShared), 0, RIMO_SC_DEV_SIZE);
    iface->PeShared->hw = static_cast<rimo_hw *>(_VekAllocateMemory(RIMO_HW_SIZE, __FILE__, __LINE__));
    if (iface->PeShared->hw == nullptr) {
        VekMaskedDebugPrint(0x200, "Failed to allocate RDMA SC (HW part) interface\n");
        return FailBringUp(adapter, VEK_RESOURCE_ALLOCATION_FAILED);
    }
    std::memset(static_cast<void *>(iface->PeShared->hw), 0, RIMO_HW_SIZE);
    iface->PeShared->hw->back = adapter;

    // A local copy is worked on; adapter->InitFlags is changed only where a flag is added. Later
    // steps read sometimes the one and sometimes the other, so a new flag change usually has to be
    // made in both.
    UINT32 flags = InitFlags;
    if ((flags & VEK_INIT_FLAG_PROGRAM_PCI_COMMAND) != 0) _VekSetUpCommandRegister(&adapter->DeviceLocation, TRUE);
    if ((flags & kFlagsNvm) != 0) {
        // Flash and EEPROM access go together. With only the flash flag given, both bits are set
        // from here on, which is why the later test for the tools queue can compare against the
        // full pair.
        flags |= kFlagsNvm;
        adapter->InitFlags = flags;
    }

    // The type has to be known this early because later steps branch on VekMacType, for instance
    // the SoC mark below and the choice of RSS table writer.
    if (!_VekOstraSetMacTypeFromPci(adapter)) {
        VekMaskedDebugPrint(0x200, "Mac not supported\n");
        return FailBringUp(adapter, VEK_ADAPTER_INITIALIZATION_FAILED);
    }
    if (adapter->VekMacType == VEK_OSTRA_MAC_M503) adapter->IsSocDevice = TRUE;

    // Set on both paths that end in configuration-space access, the forced one and the fallback,
    // so the probe below runs once for either.
    bool check_csr = false;
    if ((flags & kFlagConfigSpace) != 0) {
        VekMaskedDebugPrint(0x200, "Access to the CSR via PCI Configuration Space I/O is forced\n");
        _VekOstraInitAdapterFunctions(adapter, flags);
        check_csr = true;
    } else {
        // The addresses of the adapter's own fields are passed on purpose: the register probe
        // inside reads through Adapter->RegisterSet and sees the new mapping only because Virtual
        // points at that field.
        _VekOstraGetMemoryAddress(adapter, DeviceInfo, &adapter->RegisterSet, &adapter->HardwarePhysicalAddress);
        if (adapter->RegisterSet != nullptr) {
            _VekOstraInitAdapterFunctions(adapter, flags);
            VekMaskedDebugPrint(0x200, "Hardware physical address: 0x%08x'%08x\n",
                                High(adapter->HardwarePhysicalAddress), Low(adapter->HardwarePhysicalAddress));
            _VekOstraGetMsixAddress(adapter, DeviceInfo);
        } else {
            VekMaskedDebugPrint(0x200, "Device could not get mapped memory address, we switch to PCI Configuration "
                                       "Space I/O mode\n");
            // The fallback is recorded in both flag words: the local one goes to
            // _VekOstraInitAdapterFunctions here and again further down, the adapter's one is for
            // code that runs later.
            flags |= kFlagConfigSpace;
            adapter->InitFlags |= kFlagConfigSpace;
            _VekOstraInitAdapterFunctions(adapter, flags);
            check_csr = true;
        }
    }
    // The probe also programs the configuration-space windows, so it is more than a question.
    // Driverless mode carries on when it fails; otherwise the open ends here, since no register
    // could be reached.
    if (check_csr && !VekIsPciCsrSupported(adapter)) {
        VekMaskedDebugPrint(0x200, "PCI CSR access not supported\n");
        if (!VekIsDriverlessMode()) return FailBringUp(adapter, VEK_ADAPTER_INITIALIZATION_FAILED);
    }

    SetUpSharedRecord(adapter);
    ostra_hw *hw = &iface->Shared;
    // An NVM open that leaves the operating system's driver loaded uses the tools register set, so
    // the PF queue stays with that driver. When the driver is to be unloaded, aq_dbg_ena stays
    // clear and the PF set is used.
    if ((flags & kFlagsNvm) == kFlagsNvm && (flags & VEK_INIT_FLAG_UNLOAD_OS_DRIVER) == 0) {
        VekMaskedDebugPrint(0x200, "Switch to Tools AQ for EEPROM/NVM access\n");
        hw->aq_dbg_ena = TRUE;
    }
    // Only the answer that the device is not supported ends the open. Other error codes from the
    // shared code do not stop it.
    if (ostra_init_shared_code(hw) == OSTRA_ERR_DEVICE_NOT_SUPPORTED) {
        VekMaskedDebugPrint(0x200, "Device not supported by SharedCode.\n");
        return FailBringUp(adapter, VEK_ADAPTER_INITIALIZATION_FAILED);
    }
    UINT32 debug = 0;
    VekReadMacRegister32(adapter, OSTRA_REG_DEBUG_MODE, &debug);
    // Bit 0 of the register. _VekOstraInitializeAdapterAq uses the result to let an NVM-only open
    // continue although the admin queue did not start.
    iface->IsDebugModeOn = (debug & 0x1) != 0;
    _VekOstraInitAdapterFunctions(adapter, flags);

    if ((adapter->InitFlags & VEK_INIT_FLAG_FLASH) != 0) {
        _VekOstraStoreFlashAddress(adapter);
        _VekOstraSetFlashDetectRegisters(adapter);
        const VEK_STATUS status = _VekOstraMapAndIdFlash(adapter);
        // A flash the BAR does not expose is read through the firmware: the open goes on without a window.
        if (status != VEK_SUCCESS && status != VEK_FLASH_DOES_NOT_EXIST && !VekIsDriverlessMode()) {
            VekMaskedDebugPrint(0x200, "ERROR: Flash init/mapping failed.\n");
            return FailBringUp(adapter, status);
        }
    }
    // Driverless mode skips both blocks, so it gets neither an admin queue nor Tx/Rx structures
    // here. In the normal case the queue comes first, because the Tx/Rx step takes queue counts
    // from the discovered function capabilities and sends firmware commands.
    if (!VekIsDriverlessMode()) {
        if ((adapter->InitFlags & kFlagsAdminQueue) != 0) {
            const VEK_STATUS status = _VekOstraInitializeAdapterAq(adapter);
            if (status != VEK_SUCCESS) {
                VekMaskedDebugPrint(0x200, "ERROR: Failed to initialized AQ or get capabilities.\n");
                return FailBringUp(adapter, status);
            }
        }
        const VEK_STATUS status = _VekOstraInitializeAdapterTxRx(adapter);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x200, "ERROR: Failed to initialized Tx/Rx structures.\n");
            return FailBringUp(adapter, status);
        }
    }
    // The external PHY details are optional: a failure is logged and the open still succeeds.
    if (_VekOstraFillExternalPhyInfo(adapter) != VEK_SUCCESS)
        VekMaskedDebugPrint(0x200, "Warning: Unable to retrieve external PHY information.\n");
    return VEK_SUCCESS;
}

// Starts the queue, reports how the firmware's API version compares with 1.5, and then reads
// capabilities and, on the PF set, the switch configuration. A queue that fails to start does not
// necessarily fail the open; the conditions below decide that.
VEK_STATUS _VekOstraInitializeAdapterAq(VEK_ADAPTER_HANDLE Handle) {
    VEK_ADAPTER_STRUCTURE *adapter = Handle;
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(adapter);
    ostra_hw *hw = &iface->Shared;
    if ((adapter->InitFlags & kFlagForceInit) != 0) hw->xj_force_init = TRUE;
    const VEK_STATUS status = VekInitializeAdminQ(adapter, hw->aq.num_arq_entries);
    const UINT16 major = hw->aq.api_maj_ver, minor = hw->aq.api_min_ver;
    VekDebugPrint("Detected AQ API version: %d.%d, SW supported version: %d.%d.\n", major, minor, kSupportedApiMajor,
                  kSupportedApiMinor);
    // These messages only inform the user; the return value depends on status further down.
    // Version 1.5 prints nothing more, 1.6 counts as newer, 1.4 and every 0.x as older, and 2.0 or
    // above gets the stronger text.
    if (major >= 2) {
        VekDebugPrint("The application for the device stopped because the NVM image is newer than expected.\n"
                      "You must install the most recent version of the network software.\n");
    } else if (major == 1 && minor > kSupportedApiMinor) {
        VekDebugPrint("The application for the device detected a newer version of the NVM image than expected.\n"
                      "Please install the most recent version of the network software.\n");
    } else if ((major == 1 && minor < kSupportedApiMinor) || major == 0) {
        VekDebugPrint("The application for the device detected an older version of the NVM image than expected.\n"
                      "Please update the NVM image.\n");
    }
    // The open goes on without a queue when the tools queue could not be taken or the flash is not
    // in protected mode, so that a device with a blank NVM can still be opened. The last two
    // conditions compare the whole flag word, so one additional flag makes them false. These exits
    // come before discovery, which leaves the capability records unfilled by this function.
    if (status != VEK_SUCCESS) {
        if (status == VEK_TOOLS_ADMIN_QUEUE_INITIALIZATION_FAILED ||
            _VekOstraGetFlashProgrammingMode(adapter) != VEK_PROTECTED_FLASH_MODE ||
            (status == VEK_ADMIN_QUEUE_API_VERSION_NOT_SUPPORTED && adapter->InitFlags == kFlagForceInit) ||
            (adapter->InitFlags == (VEK_INIT_FLAG_FLASH | VEK_INIT_FLAG_EEPROM) && iface->IsDebugModeOn))
            return VEK_SUCCESS;
        return status;
    }
    // Device-wide capabilities first, then those of this function. The first set supplies the RSS
    // table size and the skiv10 fields tested below, the second the queue counts used by
    // _VekOstraInitializeAdapterTxRx.
    if (_VekOstraDiscoverCapabilities(adapter, TRUE) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x200, "Device Capability discovery failed\n");
        return VEK_ADAPTER_INITIALIZATION_FAILED;
    }
    if (_VekOstraDiscoverCapabilities(adapter, FALSE) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x200, "PF Capability discovery failed\n");
        return VEK_ADAPTER_INITIALIZATION_FAILED;
    }
    // The switch configuration is read only through the PF queue; an open on the tools set is
    // complete here.
    if (!iface->IsAqEnabled || hw->aq_dbg_ena) return VEK_SUCCESS;
    // On the PF set: the partitioned variants close an open alternate-RAM configuration first.
    const bool partitioned = adapter->VendorInfo.Device == OSTRA_DEV_ID_M502_PARTITIONED_FIRST ||
                             adapter->VendorInfo.Device == OSTRA_DEV_ID_M502_PARTITIONED_SECOND;
    // A reference, not a copy, so it follows dev_caps when discovery is repeated. The
    // configuration is closed only when skiv10 is enabled or capable, its mode is 1 and status bit
    // 0 is set.
    const ostra_hw_capabilities &caps = hw->dev_caps;
    if (partitioned && (caps.skiv10_enable || caps.skiv10_capable) && caps.skiv10_mode == 1 && (caps.skiv10_status & 1) != 0) {
        const VEK_STATUS closed = _VekOstraCloseAltRamConfiguration(adapter);
        if (closed != VEK_SUCCESS) return closed;
        // Discovery is repeated because dev_caps still holds the status from before the close. The
        // check after it uses the fresh value to confirm that bit 0 has gone.
        if (_VekOstraDiscoverCapabilities(adapter, TRUE) != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x200, "Device Capability discovery failed after closing Alt RAM config\n");
            return VEK_ADAPTER_INITIALIZATION_FAILED;
        }
        if ((hw->dev_caps.skiv10_status & 1) != 0) {
            VekMaskedDebugPrint(0x200, "Closing AltRAM configuration failed.\n");
            return VEK_ADAPTER_INITIALIZATION_FAILED;
        }
    }
    // Success on the first read ends the function. After a failure, the partitioned variants close
    // the alternate-RAM configuration and read once more; the other devices fail without a second
    // try.
    if (_VekOstraGetSwitchConfiguration(adapter) == VEK_SUCCESS) return VEK_SUCCESS;
    if (partitioned) {
        const VEK_STATUS closed = _VekOstraCloseAltRamConfiguration(adapter);
        if (closed != VEK_SUCCESS) return closed;
    }
    if (!partitioned || _VekOstraGetSwitchConfiguration(adapter) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x200, "Switch configuration discovery failed\n");
        return VEK_ADAPTER_INITIALIZATION_FAILED;
    }
    return VEK_SUCCESS;
}

// Sizes the Tx/Rx bookkeeping from the queues this function owns and then sets filters, offloads,
// link defaults and the MSI-X index. Most of the setup commands only log a failure; missing memory
// is what makes the function fail.
VEK_STATUS _VekOstraInitializeAdapterTxRx(VEK_ADAPTER_HANDLE Handle) {
    VEK_ADAPTER_STRUCTURE *adapter = Handle;
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(adapter);
    // Placed before the early returns so that MaxPacketSize is filled in even when no queues are
    // set up.
    _VekOstraCalculateMaxPacketSize(adapter);
    const UINT32 qalloc = ReadRegister(adapter, OSTRA_REG_PFLAN_QALLOC);
    // Bit 31 marks the allocation as valid. Without it the Tx/Rx flag is cleared, and
    // _VekOstraReleaseAdapter will then not try to stop queues that were never set up. The open
    // itself still succeeds.
    if ((qalloc & 0x80000000u) == 0) {
        adapter->InitFlags &= ~VEK_INIT_FLAG_TX_RX;
        VekMaskedDebugPrint(0x200, "ERROR: Queues were not allocated for this PF, disable Tx/Rx init\n");
        return VEK_SUCCESS;
    }
    if ((adapter->InitFlags & VEK_INIT_FLAG_TX_RX) == 0) return VEK_SUCCESS;
    VekMaskedDebugPrint(0x200, "Read OSTRA_PFLAN_QALLOC 0x%x\n", qalloc);
    // Two 11-bit queue numbers, both inclusive. A reading of 0x807F0040 gives first = 64 and last
    // = 127, hence 64 queues if the capabilities name no count.
    const UINT32 first = qalloc & 0x7FF, last = (qalloc >> 16) & 0x7FF;
    iface->QueueBaseIndex = first;
    // A non-zero Tx count from the function capabilities decides for both directions; the register
    // range is used only when discovery left that count at 0.
    if (iface->Shared.func_caps.num_tx_qp != 0) {
        iface->NumberOfTxQueues = iface->Shared.func_caps.num_tx_qp;
        iface->NumberOfRxQueues = iface->Shared.func_caps.num_rx_qp;
    } else {
        // An upside-down range allocates nothing.
        iface->NumberOfTxQueues = iface->NumberOfRxQueues = last < first ? 0 : last - first + 1;
    }
    VekMaskedDebugPrint(0x200, "Queue Counts: Tx = %d, Rx = %d\n", iface->NumberOfTxQueues, iface->NumberOfRxQueues);
    iface->TxControl = static_cast<OSTRA_TX_CONTROL_STRUCT *>(
        _VekAllocateMemory(iface->NumberOfTxQueues * sizeof(OSTRA_TX_CONTROL_STRUCT), __FILE__, __LINE__));
    iface->RxControl = static_cast<OSTRA_RX_CONTROL_STRUCT *>(
        _VekAllocateMemory(iface->NumberOfRxQueues * sizeof(OSTRA_RX_CONTROL_STRUCT), __FILE__, __LINE__));
    // If just one of the two allocations succeeded, it stays recorded in the interface and is
    // freed by the caller's FailBringUp. Nothing is freed here, to avoid a second free.
    if (iface->TxControl == nullptr || iface->RxControl == nullptr) {
        VekMaskedDebugPrint(0x200, "ERROR: allocating memory for Tx/Rx control structures\n");
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    std::memset(static_cast<void *>(iface->TxControl), 0, iface->NumberOfTxQueues * sizeof(OSTRA_TX_CONTROL_STRUCT));
    std::memset(static_cast<void *>(iface->RxControl), 0, iface->NumberOfRxQueues * sizeof(OSTRA_RX_CONTROL_STRUCT));
    // On the tools set the queue is parked after bring-up: the commands below run inside a reference of their own,
    // or they would be written to a disabled queue and time out one by one.
    const bool tools = iface->Shared.aq_dbg_ena && _VekOstraAquireToolsAq(adapter) == VEK_SUCCESS;
    iface->FilterSettings = {};
    // The whole record was just reset, so only the settings that differ from zero are listed here.
    iface->FilterSettings.hash_lut_size = OSTRA_HASH_LUT_SIZE_128;
    iface->FilterSettings.enable_ethtype = TRUE;
    iface->FilterSettings.enable_macvlan = TRUE;
    if (ostra_set_filter_control(&iface->Shared, &iface->FilterSettings) != OSTRA_SUCCESS)
        VekMaskedDebugPrint(0x200, "ERROR: setting up filter control\n");
    (void)_VekOstraInitOffloadCapabilities(adapter);
    // Runs after the supported offloads have been stored, because it asks VekIsOffloadCapable
    // which defaults apply.
    _VekOstraInitOffloadDefaults(adapter);
    (void)_VekOstraSetDefaultLinkSettings(adapter, &adapter->LinkSettings);
    // Depends on the link settings filled in by the call above. The result later selects the MAC
    // configuration register in _VekOstraSetOffloadMode.
    iface->Is40GbCapable = (static_cast<UINT32>(adapter->LinkSettings.AutoNegAdvertisedSpeedDuplex) &
                            static_cast<UINT32>(VEK_SPEED_DUPLEX_40GB_FULL)) != 0;
    VekWriteMacRegister32(adapter, OSTRA_REG_RX_CTL, ReadRegister(adapter, OSTRA_REG_RX_CTL) & ~0x2000u);
    // An 11-bit field starting at bit 2, reduced by the port number: a reading of 0x204 gives 129,
    // and on port 1 the index becomes 128.
    iface->MsixIndex = ((ReadRegister(adapter, OSTRA_REG_PFINT_CTL) >> 2) & 0x7FF) - iface->Shared.port;
    if (adapter->VekMacType == VEK_OSTRA_MAC_M503 && ostra_aq_stop_lldp(&iface->Shared, FALSE, nullptr) != 0)
        VekMaskedDebugPrint(0x200, "ERROR: disable LLDP agent failed\n");
    // Gives back the reference taken above, so that the tools queue is parked again for other
    // users. It is dropped only if the acquire succeeded; an unmatched release would unbalance the
    // counter.
    if (tools) (void)_VekOstraReleaseToolsAq(adapter);
    return VEK_SUCCESS;
}

// ---- Release ------------------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraReleaseAdapter(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x10000, "Entering %s\n", "_VekOstraReleaseAdapter");
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(Handle);
    if (adapter == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // A protocol engine left running is stopped while the registers are still mapped: its segments must not
    // outlive the pages the release frees.
    const VEK_OSTRA_INTERFACE *pe_owner = _VekOstraInterface(adapter);
    const rimo_sc_dev *pe = pe_owner != nullptr ? pe_owner->PeShared : nullptr;
    if (pe != nullptr && pe->pe_started) {
        VekMaskedDebugPrint(0x400, "Stopping the protocol engine\n");
        (void)_VekOstraReleaseProtocolEngine(adapter);
    }
    // The flag is off when the bring-up found no queues for this function, in which case there is
    // no traffic to stop.
    if ((adapter->InitFlags & VEK_INIT_FLAG_TX_RX) != 0) {
        // No loopback outlives the session.
        if (!_VekOstraShared(adapter)->mac.is_fpga) (void)_VekOstraSetLoopbackMode(adapter, VEK_LOOPBACK_MODE_NONE);
        VekMaskedDebugPrint(0x400, "Stopping adapter\n");
        // The adapter is stopped before the ring resources are freed, so the hardware does not go
        // on using memory that has been returned.
        VekStopAdapter(adapter);
        VekMaskedDebugPrint(0x400, "Freeing tx/rx resources\n");
        VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(adapter);
        if (iface != nullptr) {
            (void)_VekOstraFreeTransmitResources(adapter);
            (void)_VekOstraFreeReceiveResources(adapter);
        }
    }
    ReleaseModuleResources(adapter);
    return VEK_SUCCESS;
}

// ---- Register space, MSI-X and configuration-space access ---------------------------------------------------------

void _VekOstraGetMemoryAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device, void **Virtual,
                               VEK_PHYSICAL_ADDRESS *Physical) {
    *Physical = VekGetMemoryResource(Device, 0, VEK_IO_TYPE_MEM);
    // A mapping that already exists is kept and not tested again; only Physical is refreshed in
    // that case.
    if (*Virtual == nullptr && *Physical != 0) {
        UINT32 length = OSTRA_REGISTER_SPACE;
        if (VekMmapAddress(Virtual, *Physical, &length) != VEK_SUCCESS) *Virtual = nullptr;
        // A window whose registers do not answer is given back, not only forgotten.
        if (*Virtual != nullptr && _VekOstraTestRegisterAccess(Adapter) != VEK_SUCCESS) {
            VekUnmapAddress(*Virtual, *Physical, OSTRA_REGISTER_SPACE);
            *Virtual = nullptr;
        }
        UINT32 mapped = *Virtual != nullptr ? OSTRA_REGISTER_SPACE : 0;
        // Where the flash window starts at 8 MB (an 8 MB window, or the offset bits 5:4 reading 2), BAR 0 holds 8 MB of
        // registers: the whole of them is mapped, else the first 4 MB stay.
        if (*Virtual != nullptr) {
            // Read straight from the new mapping, not through the adapter's register functions.
            const UINT32 control = VekReadRegister32(static_cast<UINT8 *>(*Virtual) + OSTRA_REG_FLASH_BAR_CTL);
            // The upper field is bits 8:6. A reading of 0x1C0 has the value 7 there and selects
            // the wide mapping, as does 0x20, where bits 5:4 hold 2.
            if (((control >> 6) & 7) == 7 || ((control >> 4) & 3) == 2) {
                void *wide = nullptr;
                UINT32 wide_length = OSTRA_REGISTER_SPACE_WIDE;
                // The wide window is mapped before the small one is dropped, so when it fails the
                // working 4 MB mapping stays in use.
                if (VekMmapAddress(&wide, *Physical, &wide_length) == VEK_SUCCESS && wide != nullptr) {
                    VekUnmapAddress(*Virtual, *Physical, OSTRA_REGISTER_SPACE);
                    *Virtual = wide;
                    mapped = OSTRA_REGISTER_SPACE_WIDE;
                }
            }
        }
        rimo_sc_dev *pe = _VekOstraInterface(Adapter) != nullptr ? _VekOstraInterface(Adapter)->PeShared : nullptr;
        // Remembers the length for _VekOstraMappedRegisterSpace, which must return the mapped size
        // when the window is unmapped. On failure 0 is stored.
        if (pe != nullptr && pe->hw != nullptr) pe->hw->hw_len = mapped;
        if (*Virtual == nullptr) *Physical = 0;
    }
    VekMaskedDebugPrint(0x200, "%s:%d: PhysicalAddress=%p (0x%lx), VirtualAddress=0x%lx\n",
                        "_VekOstraGetMemoryAddress", __LINE__, reinterpret_cast<void *>(*Physical),
                        static_cast<unsigned long>(*Physical), reinterpret_cast<unsigned long>(*Virtual));
}

// A missing or unmappable BAR leaves MsixAddress as it was and is not reported, so code that uses
// the table has to test the pointer. Release looks at that pointer too, not at the physical
// address, which may be set without a mapping.
void _VekOstraGetMsixAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device) {
    Adapter->MsixPhysicalAddress = VekGetMemoryResource(Device, 1, VEK_IO_TYPE_MEM);
    if (Adapter->MsixPhysicalAddress == 0) return;
    UINT32 length = OSTRA_MSIX_SPACE;
    void *mapped = nullptr;
    if (VekMmapAddress(&mapped, Adapter->MsixPhysicalAddress, &length) == VEK_SUCCESS) Adapter->MsixAddress = mapped;
}

VEK_STATUS _VekOstraTestRegisterAccess(VEK_ADAPTER_STRUCTURE *Adapter) {
    UINT32 value = 0;
    const VEK_STATUS status = _VekOstraReadMacRegister32(Adapter, OSTRA_REG_GLGEN_RSTAT, &value);
    // A PCI read that no device answers returns all ones, so the value is tested apart from the
    // status. The read itself can succeed while the device is unreachable.
    if (value == 0xFFFFFFFF) {
        VekMaskedDebugPrint(0x200,
                            "_VekOstraTestRegisterAccess: Cannot access to registers - the read register value is 0x%X\n",
                            value);
        return VEK_CANNOT_ACCESS_TO_REGISTERS;
    }
    return status;
}

// Sets up the two windows first and then reads one register as a trial; the windows stay
// configured afterwards and are given back in ReleaseModuleResources. A reading of 0 or of all
// ones counts as no access, even when the read reported success.
BOOLEAN _VekOstraIsPciCsrSupported(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x200, "Checking if the access to CSR via PCI I/O Configuration Space is allowed\n");
    _VekConfigurePciCsrWindows(Handle, 0x26, 0x27, 0x80000000);
    UINT32 value = 0;
    const VEK_STATUS status = VekReadMacRegister32(Handle, OSTRA_REG_FUNC_COUNT, &value);
    VekMaskedDebugPrint(0x200, "CSR via PCI I/O: STATUS #%08X\n", value);
    if (status == VEK_SUCCESS && value != 0 && value != 0xFFFFFFFF) return TRUE;
    VekMaskedDebugPrint(0x200, "CSR via PCI I/O: STATUS RD error (#%08x)\n", status);
    return FALSE;
}

UINT32 _VekOstraGetMsixMemorySize(VEK_ADAPTER_HANDLE) { return OSTRA_MSIX_SPACE; }

// Every unmap of RegisterSet needs this number, because the window is either 4 MB or the wide one.
// It answers 0 without a mapping and the default size when no length was recorded.
UINT32 _VekOstraMappedRegisterSpace(VEK_ADAPTER_HANDLE Handle) {
    if (Handle == nullptr || Handle->RegisterSet == nullptr) return 0;
    const VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    const rimo_sc_dev *pe = iface != nullptr ? iface->PeShared : nullptr;
    // The length the bring-up mapped; the engine's device record keeps it beside the mapping it hands the engine.
    return pe != nullptr && pe->hw != nullptr && pe->hw->hw_len != 0 ? pe->hw->hw_len : OSTRA_REGISTER_SPACE;
}

VEK_DEVICE_FAMILY _VekOstraGetAdapterFamily(VEK_ADAPTER_HANDLE) { return 5; }

// The lookup table: 512 one-byte entries, four to a register, the registers 128 bytes apart.
UINT32 _VekOstraGetQueueFromRDTable(VEK_ADAPTER_HANDLE Handle, UINT32 Index) {
    constexpr UINT32 kLookupTable = 0x240000, kEntries = 512, kStride = 128;
    // Indexes past the table wrap around. Index 517 becomes entry 5, which is byte 1 of the second
    // register at 0x240080. A failed read leaves value at 0 and so yields queue 0.
    const UINT32 entry = Index % kEntries;
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, kLookupTable + kStride * (entry / 4), &value);
    return (value >> (8 * (entry % 4))) & 0xFF;
}

// Direct access through the mapped window, which must exist. A rejected offset returns before
// *Value is written, so a caller that ignores the status sees its own initial value.
VEK_STATUS _VekOstraReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value) {
    if (Value == nullptr) return 1;
    if (!_VekOstraIsMacRegisterValid(Offset)) return VEK_INVALID_MAC_REGISTER;
    *Value = VekReadRegister32(static_cast<UINT8 *>(Handle->RegisterSet) + Offset);
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    if (!_VekOstraIsMacRegisterValid(Offset)) return VEK_INVALID_MAC_REGISTER;
    VekWriteRegister32(static_cast<UINT8 *>(Handle->RegisterSet) + Offset, Value);
    return VEK_SUCCESS;
}

void *_VekOstraGetRegisterSetAddress(VEK_ADAPTER_HANDLE Handle, VEK_PHYSICAL_ADDRESS *Physical) {
    if (Physical != nullptr) *Physical = Handle->HardwarePhysicalAddress;
    return Handle->RegisterSet;
}

// Two bits, so ports 0 to 3. ReadLedPins compares this number with the port field of each GPIO
// register.
UINT32 _VekOstraGetLanPort(VEK_ADAPTER_HANDLE Handle) { return ReadRegister(Handle, OSTRA_REG_PFGEN_PORTNUM) & 0x3; }

UINT32 _VekOstraCalculateMaxPacketSize(VEK_ADAPTER_HANDLE Handle) {
    // The frame size sits in the upper 16 bits. 0x25800000 gives 9600, which is below 12288 and is
    // kept; 0x40000000 gives 16384 and is cut to 12288, or lower if the system cannot allocate
    // that much in one piece.
    const UINT32 frame = ReadRegister(Handle, OSTRA_REG_MAX_FRAME) >> 16;
    UINT32 limit = VekGetMaximumContiguousAllocationSize();
    if (limit > kMaxPacketLimit) limit = kMaxPacketLimit;
    Handle->MaxPacketSize = frame < limit ? frame : limit;
    return Handle->MaxPacketSize;
}

// A blank NVM is what makes the flash unprotected here. _VekOstraInitializeAdapterAq relies on
// this to keep such a device open without a working admin queue.
VEK_FLASH_MODE _VekOstraGetFlashProgrammingMode(VEK_ADAPTER_HANDLE Handle) {
    return _VekOstraShared(Handle)->nvm.blank_nvm_mode ? VEK_UNPROTECTED_FLASH_MODE : VEK_PROTECTED_FLASH_MODE;
}

// ---- Admin queue of the adapter ------------------------------------------------------------------------------------

VEK_STATUS _VekOstraAquireToolsAq(VEK_ADAPTER_HANDLE Handle) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    ostra_hw *hw = &iface->Shared;
    if (BaseDriverOpen(Handle)) {
        if (hw->aq_dbg_ena) ++iface->ToolsAqReferenceCounter;
        return VEK_SUCCESS;
    }
    if (!hw->aq_dbg_ena) return VEK_SUCCESS;
    bool brought_up = false;
    if (!iface->IsAqEnabled) {
        if (VekInitializeAdminQ(Handle, hw->aq.num_arq_entries) != VEK_SUCCESS) return VEK_RESOURCE_IS_UNAVAILABLE;
        // Remembered so that the ownership test below is applied only to a queue that was running
        // before this call.
        brought_up = true;
    }
    // A clear enable bit means the queue is parked: the rings still exist but the hardware does
    // not serve them. It is resumed and told again which function it works for; a failure of that
    // command is logged and the reference is still taken.
    if ((ReadRegister(Handle, OSTRA_REG_TOOLS_ASQ_LEN) & OSTRA_AQ_LEN_ENABLE) == 0) {
        ostra_resume_aq(hw);
        if (ostra_aq_set_pf_context(hw, hw->pf_id, nullptr) != OSTRA_SUCCESS)
            VekMaskedDebugPrint(0x40, "ERROR: Failed to set PF context for TOOLS AQ\n");
    } else if (!brought_up && !ToolsBaseIsOurs(Handle)) {
        return VEK_RESOURCE_IS_UNAVAILABLE;  // someone else runs the tools queue
    }
    // Counted only after the queue is known to run with this ring, so the failure returns above
    // need no matching release.
    ++iface->ToolsAqReferenceCounter;
    return VEK_SUCCESS;
}

// Drops one reference and parks the queue when the last one goes. On the PF set it answers that
// the resource is unavailable, which the callers here ignore because they release without asking
// which set is in use.
VEK_STATUS _VekOstraReleaseToolsAq(VEK_ADAPTER_HANDLE Handle) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    ostra_hw *hw = &iface->Shared;
    if (BaseDriverOpen(Handle)) return VEK_SUCCESS;
    if (!iface->IsAqEnabled || !hw->aq_dbg_ena) return VEK_RESOURCE_IS_UNAVAILABLE;
    const UINT32 length = ReadRegister(Handle, hw->aq.asq.len);
    // The registers are left alone if another user has put its ring there or if the queue is
    // already off, since clearing them would stop a queue that is not this one.
    if (!ToolsBaseIsOurs(Handle) || (length & OSTRA_AQ_LEN_ENABLE) == 0) return VEK_RESOURCE_IS_UNAVAILABLE;
    // With two references, the first release only lowers the counter to 1 and the queue keeps
    // running; the second goes on to park it.
    if (--iface->ToolsAqReferenceCounter > 0) return VEK_SUCCESS;
    iface->ToolsAqReferenceCounter = 0;
    // Parked: lengths, tails and heads 0; the bases keep the ring's address for the next user.
    for (UINT32 reg : {hw->aq.arq.len, hw->aq.arq.tail, hw->aq.arq.head, hw->aq.asq.len, hw->aq.asq.tail,
                       hw->aq.asq.head})
        VekWriteMacRegister32(Handle, reg, 0);
    return VEK_SUCCESS;
}

// Creates both rings on the set chosen by aq_dbg_ena. On the tools set the queue is parked again
// before returning, so success there means that the rings are ready, and a command still needs
// _VekOstraAquireToolsAq first.
VEK_STATUS _VekOstraInitializeAdminQ(VEK_ADAPTER_HANDLE Handle, UINT32 AqSize) {
    VekMaskedDebugPrint(0x10200, "Entering %s\n", "_VekOstraInitializeAdminQ");
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    ostra_hw *hw = &iface->Shared;
    if (iface->IsAqEnabled) {
        VekMaskedDebugPrint(0x200, "ERROR: Failed to initialize AQ - AQ is already running\n");
        return VEK_ADMIN_QUEUE_IS_ALREADY_INITIALIZED;
    }
    if ((Handle->InitFlags & kFlagsAdminQueue) == 0 || VekIsDriverlessMode()) {
        VekMaskedDebugPrint(0x200, "ERROR: Failed to initialize AQ - adapter is in ZERO init or Driver Less mode\n");
        return VEK_ADMIN_QUEUE_INITIALIZATION_FAILED;
    }
    // An enabled tools queue belongs to another user. The return comes before any register is
    // written, so that user's ring is not disturbed.
    if (hw->aq_dbg_ena && (ReadRegister(Handle, OSTRA_REG_TOOLS_ASQ_LEN) & OSTRA_AQ_LEN_ENABLE) != 0) {
        VekMaskedDebugPrint(0x200, "ERROR: Failed to initialize Tools AQ - AQ is in use\n");
        return VEK_TOOLS_ADMIN_QUEUE_INITIALIZATION_FAILED;
    }
    hw->aq.num_arq_entries = hw->aq.num_asq_entries = static_cast<UINT16>(AqSize);
    const INT32 status = ostra_init_adminq(hw);
    if (status != OSTRA_SUCCESS) {
        // Only the set this bring-up tried is zeroed: the other belongs to another user.
        VekWriteMacRegister32(Handle, hw->aq_dbg_ena ? OSTRA_REG_TOOLS_ASQ_LEN : OSTRA_REG_PF_ASQ_LEN, 0);
        VekWriteMacRegister32(Handle, hw->aq_dbg_ena ? OSTRA_REG_TOOLS_ARQ_LEN : OSTRA_REG_PF_ARQ_LEN, 0);
        VekMaskedDebugPrint(0x200, "ERROR: Failed to initialize Admin Queue (HW status: 0x%x)\n", status);
        // The version mismatch keeps its own code because _VekOstraInitializeAdapterAq may
        // tolerate it, depending on the flags.
        return status == OSTRA_ERR_FIRMWARE_API_VERSION ? VEK_ADMIN_QUEUE_API_VERSION_NOT_SUPPORTED
                                                        : VEK_ADMIN_QUEUE_INITIALIZATION_FAILED;
    }
    VekMaskedDebugPrint(0x200, "Admin Queue initialized successfully\n");
    // IsAqEnabled says that the rings are set up, not that the hardware is serving them: on the
    // tools set it stays TRUE while the queue is parked.
    iface->IsAqEnabled = iface->IsFwEnabled = TRUE;
    if (hw->aq_dbg_ena) {
        // The bring-up holds the queue as one reference; dropping it parks the queue for the next user.
        iface->ToolsAqReferenceCounter = 1;
        _VekOstraReleaseToolsAq(Handle);
    }
    return VEK_SUCCESS;
}

// Ends the queue whatever the number of open references, and does nothing more when it was never
// brought up. It needs the register window, so it must come before the unmapping.
VEK_STATUS _VekOstraShutdownAdminQ(VEK_ADAPTER_HANDLE Handle) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    if (iface->ToolsAqReferenceCounter > 0) {
        // Setting the count to 1 makes the single release below the last one: three nested
        // references are dropped together, not one by one.
        iface->ToolsAqReferenceCounter = 1;
        _VekOstraReleaseToolsAq(Handle);
    }
    if (!iface->IsAqEnabled) return VEK_SUCCESS;
    if (ostra_shutdown_adminq(&iface->Shared) != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(0x200, "Failed to stop Admin Queue\n");
        // IsAqEnabled stays TRUE on this path, because the rings were not reported as shut down.
        return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    }
    iface->IsAqEnabled = FALSE;
    return VEK_SUCCESS;
}

// Asks the firmware for the device or the function list. The buffer is scratch space for the
// command; the callers in the bring-up read the results from hw->dev_caps and hw->func_caps. Every
// exit after the acquire releases the tools queue again.
VEK_STATUS _VekOstraDiscoverCapabilities(VEK_ADAPTER_HANDLE Handle, BOOLEAN GetDevice) {
    VEK_STATUS status = _VekOstraAquireToolsAq(Handle);
    if (status != VEK_SUCCESS) return status;
    ostra_hw *hw = _VekOstraShared(Handle);
    const UINT16 opcode = GetDevice ? ostra_aqc_opc_list_dev_capabilities : ostra_aqc_opc_list_func_capabilities;
    // The first try uses 1536 bytes; the firmware can answer with the size it wants through
    // needed.
    UINT32 size = kCapabilityBuffer;
    void *buffer = _VekAllocateMemory(size, __FILE__, __LINE__);
    if (buffer == nullptr) {
        _VekOstraReleaseToolsAq(Handle);
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    UINT16 needed = 0;
    if (ostra_aq_discover_capabilities(hw, buffer, static_cast<UINT16>(size), &needed, opcode, nullptr) != 0) {
        _VekFreeMemory(buffer, __FILE__, __LINE__);
        // Cleared so that the free at the end does not release the first buffer a second time when
        // no new one is allocated.
        buffer = nullptr;
        // A second try only with a size the firmware asked for and the queue can carry.
        if (needed == 0 || needed > hw->aq.asq_buf_size) {
            status = VEK_ADMIN_QUEUE_COMMAND_FAILED;
        } else {
            size = needed;
            buffer = _VekAllocateMemory(size, __FILE__, __LINE__);
            if (buffer == nullptr) status = VEK_RESOURCE_ALLOCATION_FAILED;
            else if (ostra_aq_discover_capabilities(hw, buffer, static_cast<UINT16>(size), &needed, opcode, nullptr) != 0)
                status = VEK_ADMIN_QUEUE_COMMAND_FAILED;
        }
    }
    _VekOstraReleaseToolsAq(Handle);
    _VekFreeMemory(buffer, __FILE__, __LINE__);
    return status;
}

// ---- Offloads, receive-side scaling and small queries ------------------------------------------------------------

namespace {

// RSS is part of this group, so switching RSS on in _VekOstraSetOffloadMode runs the transmit MAC
// configuration as well as _VekOstraSetupRss.
constexpr UINT32 kOffloadTxGroup = 0x120200D;  // transmit checksums, TSO, SCTP transmit checksum, RSS
constexpr UINT32 kOffloadRxGroup = 0x4000D0;   // IPv4, TCP, UDP and SCTP receive checksums
constexpr UINT32 kOffloadSupported = 0x09E120DD;
constexpr UINT32 kOffloadTso = 0x2000, kOffloadTimesync = 0x10000, kOffloadRss = 0x1000000;
constexpr UINT32 kRxFilterControl = 0x1C0AC0, kLut512 = 0x10000, kFcoeFilter = 0x40000;
// Eight queues correspond to the mask of 7 used when the lookup tables are filled. The two have to
// change together, or the table would name queues outside the announced count.
constexpr UINT32 kRssKey = 0x244800, kRssLut = 0x240000, kRssStride = 128, kRssQueues = 8;
constexpr UINT32 kPtypeLow = 0x245900, kPtypeHigh = 0x245980;
constexpr UINT32 kMacConfig = 0x1E2000, kMacConfigNarrow = 0x1E3560;
constexpr UINT32 kTimestampTx = 0x1E4200, kTimestampRx = 0x85020;
constexpr UINT32 kRssTopic = 0x10200, kRssMissingTopic = 0x100000, kRssErrorTopic = 0x800000;

// Only these two sizes are accepted, and _VekOstraSetupRss tests this before either table writer
// uses the size as a loop limit.
BOOLEAN RssTableSizeKnown(UINT32 Size) { return Size == 128 || Size == 512; }

}  // namespace

VEK_STATUS _VekOstraSetupTimeSyncDefaults(VEK_ADAPTER_HANDLE Handle) {
    VEK_TIMESYNC_INFO info{};
    info.Mode = static_cast<VEK_TIMESYNC_MODE>(0);
    // With this resolution IncrementFor gives 1600 x 2^30 / 125 = 13743895347, or 0x333333333. The
    // stored resolution is also the nominal rate around which later timer changes are limited.
    info.SystemTimerResolution.Value = 1600;
    info.SystemTimerResolution.Unit = static_cast<VEK_TIMESYNC_PERIOD_UNIT>(1);
    info.EnableSdpClock = FALSE;
    return VekSetTimesyncParams(Handle, &info);
}

// Switches stamping in the transmit and the receive register through bit 31 and leaves their other
// bits as they are. The defaults are written before the switch, and their status is not passed on.
VEK_STATUS _VekOstraSetupTimesyncOffload(VEK_ADAPTER_HANDLE Handle, BOOLEAN UseDefaults, BOOLEAN Enable) {
    if (UseDefaults) (void)_VekOstraSetupTimeSyncDefaults(Handle);
    for (const UINT32 reg : {kTimestampTx, kTimestampRx}) {
        const UINT32 value = ReadRegister(Handle, reg);
        VekWriteMacRegister32(Handle, reg, Enable ? value | 0x80000000u : value & ~0x80000000u);
    }
    // Stamps taken before the switch-off are read out and dropped; otherwise a later query could
    // return one from the earlier session.
    if (!Enable) {
        (void)VekTimesyncClearTxPacketTimestamp(Handle);
        (void)VekTimesyncClearRxPacketTimestamp(Handle);
    }
    return VEK_SUCCESS;
}

// Writes key and table directly to the registers, as opposed to _VekTdnFillLookUpTableForRss,
// which sends both through the admin queue for the M503 type.
VEK_STATUS _VekOstraFillLookUpTableForRss(VEK_ADAPTER_HANDLE Handle) {
    const ostra_hw *hw = _VekOstraShared(Handle);
    for (UINT32 i = 0; i < 10; ++i) {
        UINT32 key = 0;
        // Packs four key bytes into one register with the first in the lowest bits; ten registers
        // take 40 bytes of VekRssRandomKey.
        for (UINT32 k = 0; k < 4; ++k) key |= UINT32{VekRssRandomKey[4 * i + k]} << (8 * k);
        VekWriteMacRegister32(Handle, kRssKey + kRssStride * i, key);
    }
    for (UINT32 r = 0; r < hw->dev_caps.rss_table_size / 4; ++r) {
        UINT32 entries = 0;
        // Queues 0 to 7 repeat over the table. Register 1 holds entries 4 to 7 and gets
        // 0x07060504; register 2 starts again with 0x03020100.
        for (UINT32 k = 0; k < 4; ++k) entries |= ((4 * r + k) & 7) << (8 * k);
        VekWriteMacRegister32(Handle, kRssLut + kRssStride * r, entries);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekTdnFillLookUpTableForRss(VEK_ADAPTER_HANDLE Handle) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    ostra_hw *hw = &iface->Shared;
    // The 12 extended key bytes are zero.
    ostra_aqc_get_set_rss_key_data key{};
    std::memcpy(key.standard_rss_key, VekRssRandomKey, sizeof key.standard_rss_key);
    INT32 code = ostra_aq_set_rss_key(hw, iface->VsiCtx.vsi_number, &key);
    if (code != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(kRssErrorTopic, "ERROR: failed to setup RSS Key (SC %d)\n", code);
        return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    }
    const UINT32 size = hw->dev_caps.rss_table_size;
    auto *lut = static_cast<UINT8 *>(_VekAllocateMemory(size, __FILE__, __LINE__));
    if (lut == nullptr) return VEK_NOT_ENOUGH_SPACE;
    for (UINT32 i = 0; i < size; ++i) lut[i] = static_cast<UINT8>(i & 7);
    code = ostra_aq_set_rss_lut(hw, iface->VsiCtx.vsi_number, TRUE, lut, static_cast<UINT16>(size));
    // Freed before the result is examined, so both the success and the failure path are covered by
    // one call.
    _VekFreeMemory(lut, __FILE__, __LINE__);
    if (code != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(kRssErrorTopic, "ERROR: failed to setup RSS LUT (SC %d)\n", code);
        return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return VEK_SUCCESS;
}

// Enabling picks the table size, fills key and table, selects the packet types and then maps the
// queues through the firmware. Disabling only clears the packet-type selection and leaves key,
// table and queue mapping in place.
VEK_STATUS _VekOstraSetupRss(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    VekMaskedDebugPrint(kRssTopic, "Entering %s.\n", "_VekOstraSetupRss");
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    ostra_hw *hw = &iface->Shared;
    if (!hw->dev_caps.rss) {
        VekMaskedDebugPrint(kRssMissingTopic, "RSS is not supported by this device.\n");
        return VEK_NOT_IMPLEMENTED;
    }
    if (!Enable) {
        ostra_write_rx_ctl(hw, kPtypeLow, 0);
        ostra_write_rx_ctl(hw, kPtypeHigh, 0);
        return VEK_SUCCESS;
    }
    // A table of another size would be written past the registers the hardware has.
    if (!RssTableSizeKnown(hw->dev_caps.rss_table_size)) return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    UINT32 control = ReadRegister(Handle, kRxFilterControl);
    control = hw->dev_caps.rss_table_size == 512 ? control | kLut512 : control & ~kLut512;
    VekWriteMacRegister32(Handle, kRxFilterControl, control);
    // The result is kept and judged at the end: the remaining steps run even if the table could
    // not be filled, and the function then reports the failure.
    const VEK_STATUS filled = Handle->VekMacType == VEK_OSTRA_MAC_M503 ? _VekTdnFillLookUpTableForRss(Handle)
                                                                        : _VekOstraFillLookUpTableForRss(Handle);
    ostra_write_rx_ctl(hw, kPtypeLow, 0x80000000u);
    ostra_write_rx_ctl(hw, kPtypeHigh, 0x7A1E);
    (void)VekDisableRxQueue(Handle, 0);
    (void)VekReleaseReceiveResourcesPerQueue(Handle, 0);
    // The current parameters are fetched first because the update sends the whole context back;
    // only the fields set below are changed.
    if (ostra_aq_get_vsi_params(hw, &iface->VsiCtx, nullptr) != OSTRA_SUCCESS) return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    iface->VsiCtx.info.valid_sections = 0x40;
    // The upper four bits are kept and the lower twelve replaced, so 0x1234 becomes 0x1600.
    iface->VsiCtx.info.tc_mapping[0] = static_cast<UINT16>((iface->VsiCtx.info.tc_mapping[0] & 0xF000) + 0x600);
    // A table or a queue mapping the firmware did not take leaves RSS unusable: say so.
    const bool mapped = ostra_aq_update_vsi_params(hw, &iface->VsiCtx, nullptr) == OSTRA_SUCCESS;
    if (filled != VEK_SUCCESS || !mapped) return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraGetRssHwSpecs(VEK_ADAPTER_HANDLE Handle, UINT32 *QueueCount, UINT32 *TableEntries) {
    VekMaskedDebugPrint(kRssTopic, "Entering %s.\n", "_VekOstraGetRssHwSpecs");
    const ostra_hw *hw = _VekOstraShared(Handle);
    if (!hw->dev_caps.rss) {
        VekMaskedDebugPrint(kRssMissingTopic, "RSS is not supported by this device.\n");
        return VEK_NOT_IMPLEMENTED;
    }
    if (QueueCount == nullptr || TableEntries == nullptr) return VEK_INVALID_PARAMETER;
    *TableEntries = hw->dev_caps.rss_table_size;
    *QueueCount = kRssQueues;
    return VEK_SUCCESS;
}

// Compares the wanted offloads with the current ones and acts only on the differences. Switching
// on comes before switching off. Offloads without a step of their own cause no hardware change
// here.
VEK_STATUS _VekOstraSetOffloadMode(VEK_ADAPTER_HANDLE Handle, VEK_OFFLOAD_CAPABILITIES Wanted) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    ostra_hw *hw = &iface->Shared;
    const UINT32 current = static_cast<UINT32>(VekGetOffloadMode(Handle)), wanted = static_cast<UINT32>(Wanted);
    // With 0x2000 active and 0x10000 wanted, on is 0x10000 and off is 0x2000; a bit present in
    // both words appears in neither.
    const UINT32 on = wanted & ~current, off = current & ~wanted;
    // This remains the answer if no step runs, for example when the only change is to switch off
    // TSO.
    VEK_STATUS status = VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    // The steps run in order; the first that fails decides the answer.
    bool failed = false;
    // The argument is evaluated before the call, so the hardware work of a later step is done even
    // after an earlier failure; only its result is ignored.
    auto step = [&](VEK_STATUS result) {
        if (failed) return;
        status = result;
        failed = result != VEK_SUCCESS;
    };
    auto mac_config = [&](BOOLEAN crc) {
        const INT32 code = ostra_aq_set_mac_config(hw, 0x3000, crc, 0, nullptr);
        if (code != OSTRA_SUCCESS)
            VekMaskedDebugPrint(0x800800, "Error - failed to set mac config (SC %d)\n", code);
        return code == OSTRA_SUCCESS ? VEK_SUCCESS : VEK_ADMIN_QUEUE_COMMAND_FAILED;
    };
    if ((on & kOffloadTxGroup) != 0) {
        const VEK_STATUS configured = mac_config(TRUE);
        const UINT32 port = iface->Shared.port;
        // One 4-byte register per port in either block. Port 2 uses 0x1E2008 on a 40 Gb capable
        // link and 0x1E3568 otherwise, and the bit to set differs between the two.
        const UINT32 reg = iface->Is40GbCapable ? kMacConfig + 4 * port : kMacConfigNarrow + 4 * port;
        const UINT32 bit = iface->Is40GbCapable ? 0x400u : 0x8u;
        VekWriteMacRegister32(Handle, reg, ReadRegister(Handle, reg) | bit);
        VekDelayMilliseconds(100);
        // Reported only now, so that the register write and the delay happen whatever the firmware
        // answered.
        step(configured);
    }
    if ((on & kOffloadRxGroup) != 0) {
        const VEK_STATUS configured = mac_config(FALSE);
        VekDelayMilliseconds(100);
        step(configured);
    }
    if ((on & kOffloadTimesync) != 0) step(_VekOstraSetupTimesyncOffload(Handle, FALSE, TRUE));
    if ((on & kOffloadRss) != 0) step(_VekOstraSetupRss(Handle, TRUE));
    if (off != 0) {
        if ((off & kOffloadTimesync) != 0) step(_VekOstraSetupTimesyncOffload(Handle, FALSE, FALSE));
        // The receive checksums have no switch-off work of their own; dropping them alone counts
        // as a success.
        if ((off & kOffloadRss) != 0)
            step(_VekOstraSetupRss(Handle, FALSE));
        else if ((off & kOffloadRxGroup) != 0)
            step(VEK_SUCCESS);
    }
    return status;
}

VEK_STATUS _VekOstraInitOffloadCapabilities(VEK_ADAPTER_HANDLE Handle) {
    Handle->OffloadInfo.SupportedOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(kOffloadSupported);
    return VEK_SUCCESS;
}

void _VekOstraInitOffloadDefaults(VEK_ADAPTER_HANDLE Handle) {
    if (VekIsOffloadCapable(Handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(kOffloadTso))) (void)_VekSetupTsoDefaults(Handle);
    if (VekIsOffloadCapable(Handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(kOffloadTimesync)))
        (void)_VekOstraSetupTimeSyncDefaults(Handle);
}

VEK_STATUS _VekOstraUpdatePacketContextInfo(VEK_ADAPTER_HANDLE Handle, VEK_PACKET_CONTEXT_INFO *Context) {
    if (Context == nullptr) return VEK_INVALID_PARAMETER;
    // The old context takes over the three fields that may differ from packet to packet, so the
    // byte comparison below finds only changes in the rest. A new payload length alone does not
    // set UpdatedContext, though a mark the caller set itself is kept.
    VEK_PACKET_CONTEXT_INFO before = Handle->PacketContextInfo;
    before.PacketType = Context->PacketType;
    before.UpdatedContext = Context->UpdatedContext;
    before.PayLength = Context->PayLength;
    Handle->PacketContextInfo = *Context;
    if (std::memcmp(&before, Context, sizeof before) != 0) Handle->PacketContextInfo.UpdatedContext = TRUE;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraEnableRxFcoeFiltering(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    ostra_hw *hw = &iface->Shared;
    if (!Enable) {
        ostra_write_rx_ctl(hw, kPtypeHigh, ostra_read_rx_ctl(hw, kPtypeHigh) & ~0x30u);
        return VEK_NOT_IMPLEMENTED;
    }
    // Each step changes its register only when the read succeeded; the first failed read is the answer.
    VEK_STATUS status = VEK_SUCCESS;
    // Bits in clear are removed before those in set are added. A failed read skips the write,
    // because a value built from 0 would wipe the other bits of the register.
    auto modify = [&](UINT32 reg, UINT32 clear, UINT32 set) {
        UINT32 value = 0;
        const VEK_STATUS read = VekReadMacRegister32(Handle, reg, &value);
        if (read == VEK_SUCCESS)
            VekWriteMacRegister32(Handle, reg, (value & ~clear) | set);
        else if (status == VEK_SUCCESS)
            status = read;
    };
    modify(kRxFilterControl, 0, kFcoeFilter);
    ostra_write_rx_ctl(hw, kPtypeHigh, ostra_read_rx_ctl(hw, kPtypeHigh) | 0x30u);
    modify(0x269BA4, 0x4, 0);
    modify(0x245700, 0xEE, 0);
    modify(0x205800 + 4 * iface->VsiSeid, 0, 0x800);
    return status;
}

// M503 devices qualify by type alone. An M502 needs a matching device ID and three programmed
// EEPROM words; a read error counts as not supported.
BOOLEAN _VekOstraIsAnvmSupported(VEK_ADAPTER_HANDLE Handle) {
    if (Handle->VekMacType == VEK_OSTRA_MAC_M503) return TRUE;
    if (Handle->VekMacType != VEK_OSTRA_MAC_M502) return FALSE;
    UINT16 w49 = 0, w4d = 0, w4e = 0;
    if (VekReadEeprom16(Handle, 0x49, &w49) != VEK_SUCCESS || VekReadEeprom16(Handle, 0x4D, &w4d) != VEK_SUCCESS ||
        VekReadEeprom16(Handle, 0x4E, &w4e) != VEK_SUCCESS)
        return FALSE;
    if (!_VekOstraIsAlternateNvmDevice(Handle->VendorInfo.Device)) return FALSE;
    // The top bit does not matter: 0xFFFF and 0x7FFF both count as unprogrammed, and one such word
    // among the three is enough for FALSE.
    auto blank = [](UINT16 word) { return word == 0xFFFF || word == 0x7FFF; };
    return blank(w4e) || blank(w4d) || blank(w49) ? FALSE : TRUE;
}

UINT32 _VekOstraGetFilterCount(VEK_ADAPTER_HANDLE, VEK_HW_FILTER_TYPE) { return 0; }
VEK_STATUS _VekOstraEnableEth2FilterRx(VEK_ADAPTER_HANDLE, UINT8, UINT8, UINT16, BOOLEAN) { return VEK_NOT_IMPLEMENTED; }
VEK_STATUS _VekOstraSetHwDcbArbiterConfiguration(VEK_ADAPTER_HANDLE, BOOLEAN, UINT32 *) { return VEK_NOT_IMPLEMENTED; }
UINT32 _VekOstraGetAdapterMsiXInterruptMask(VEK_ADAPTER_HANDLE) { return 0xFFFFFFFF; }
BOOLEAN _VekOstraIsRscCapable(VEK_ADAPTER_HANDLE) { return FALSE; }
// The flag behind the pointer is not written, so callers must look at the status before they use
// it.
VEK_STATUS _VekOstraCheckOverheating(VEK_ADAPTER_HANDLE, BOOLEAN *) {
    VekMaskedDebugPrint(0x10000, "Entering %s\n", "_VekOstraCheckOverheating");
    return VEK_RESOURCE_IS_UNAVAILABLE;
}

// ---- Wake-up ----------------------------------------------------------------------------------------------------

namespace {
constexpr UINT32 kWakeStatus = 0x6B600, kWakeFilterControl = 0x6B400, kWakeControl = 0x6B200, kWakePort = 0x6C800;
constexpr UINT32 kWakeEnable = 0xB8080;
}  // namespace

VEK_STATUS _VekOstraGetWakeUpStatus(VEK_ADAPTER_HANDLE Handle, VEK_WAKEUP_STATUS *Status) {
    if (Status == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 value = 0;
    if (const VEK_STATUS read = VekReadMacRegister32(Handle, kWakeStatus, &value); read != VEK_SUCCESS) return read;
    // Bit 2 qualifies the other two. A reading of 0x5 adds 1 to the result, while 0x3 adds
    // nothing. The bits are joined to what *Status already holds, so the caller has to initialise
    // it.
    if ((value & 0x4) != 0) {
        UINT32 status = static_cast<UINT32>(*Status);
        if ((value & 0x1) != 0) status |= 1;
        if ((value & 0x2) != 0) status |= 2;
        *Status = static_cast<VEK_WAKEUP_STATUS>(status);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraClearWakeUpStatus(VEK_ADAPTER_HANDLE Handle) {
    return _VekOstraWriteMacRegister32Aq(Handle, kWakeStatus, 0xFFFFFFFF);
}

VEK_STATUS _VekOstraSetWakeUpFilters(VEK_ADAPTER_HANDLE Handle, VEK_WAKEUP_FILTERS Filters) {
    auto set_bit = [Handle](UINT32 reg, UINT32 bit) {
        UINT32 value = 0;
        // Nothing is written when the read fails; otherwise the register would lose its other bits
        // and keep only this one.
        if (_VekOstraReadMacRegister32Aq(Handle, reg, &value) == VEK_SUCCESS) (void)_VekOstraWriteMacRegister32Aq(Handle, reg, value | bit);
    };
    set_bit(kWakeEnable, 0x1);
    set_bit(kWakeControl, 0x20);
    set_bit(kWakePort, 0x1);
    const UINT32 filters = static_cast<UINT32>(Filters);
    // Magic packet alone gives 2 and the full set gives 11. Every other combination, an empty one
    // included, gives 1.
    const UINT32 control = filters == VEK_WAKEUP_MAG_BIT ? 2 : filters == VEK_WAKEUP_FILTERS_ALL ? 11 : 1;
    (void)_VekOstraWriteMacRegister32Aq(Handle, kWakeFilterControl, control);
    return VEK_SUCCESS;
}

// ---- LEDs: the GPIO pins of this port that carry the LED function ----------------------------------------------------

namespace {
// One 4-byte control register per pin, so pin 29 is at 0x88174. The pin count is also the size of
// the arrays that ReadLedPins fills.
constexpr UINT32 kGpioControl = 0x88100, kGpioPins = 30;
constexpr UINT32 kGpioFunctionMask = 0x380, kGpioFunctionLed = 0x80, kGpioPortMask = 0x3;
constexpr UINT32 kLedModeMask = 0x1F000, kLedModeShift = 12, kLedModeBlinkable = 0xD;

// Value is the complete register as first read. The on and off settings are derived from it, and
// writing it back restores the pin.
struct LedPin {
    UINT32 Pin, Value;
};

// This port's LED pins with their values as they read now.
UINT32 ReadLedPins(VEK_ADAPTER_HANDLE Handle, LedPin (&Pins)[kGpioPins]) {
    const UINT32 port = _VekOstraGetLanPort(Handle);
    UINT32 count = 0;
    for (UINT32 pin = 0; pin < kGpioPins; ++pin) {
        UINT32 value = 0;
        if (VekReadMacRegister32(Handle, kGpioControl + 4 * pin, &value) != VEK_SUCCESS) continue;
        if ((value & kGpioFunctionMask) == kGpioFunctionLed && (value & kGpioPortMask) == port) Pins[count++] = {pin, value};
    }
    return count;
}

void WriteLedMode(VEK_ADAPTER_HANDLE Handle, const LedPin &Pin, BOOLEAN On) {
    // Only the five mode bits change. From 0xD080, on gives 0x1F080 and off gives 0x80. The
    // function and port bits survive, so ReadLedPins still finds the pin while it blinks.
    const UINT32 value = On ? Pin.Value | kLedModeMask : Pin.Value & ~kLedModeMask;
    (void)VekWriteMacRegister32(Handle, kGpioControl + 4 * Pin.Pin, value);
}

// Switches on, off, on, ... through Toggle, waiting the interval after each switch.
template <typename Toggle>
void BlinkFor(UINT32 Seconds, UINT32 IntervalMs, Toggle &&Switch) {
    // The first switch is on, so an odd count ends with the LED on and an even one with it off.
    // Both callers therefore set a known state afterwards and restore the saved registers.
    BOOLEAN on = TRUE;
    for (UINT64 n = _VekOstraLedSwitchCount(Seconds, IntervalMs); n > 0; --n) {
        Switch(on);
        VekDelayMilliseconds(IntervalMs);
        on = !on;
    }
}
}  // namespace

// The time passed starts at one interval and grows by one per switch until it passes the duration; the duration in
// milliseconds is counted in 64 bits (seconds x 1000 overflows 32 bits from 4294968 s).
UINT64 _VekOstraLedSwitchCount(UINT32 Seconds, UINT32 IntervalMs) {
    if (Seconds == 0 || IntervalMs == 0) return 0;
    // The division gives the same number as that counting: 10 s at 300 ms allows 33 switches,
    // since 34 would take 10200 ms. The zero test above also keeps the divisor valid.
    return static_cast<UINT64>(Seconds) * 1000 / IntervalMs;
}

// A port without an LED register has nothing to switch or blink: that answers 0xC5DA0003, not success.
VEK_STATUS _VekOstraToggleAdapterLed(VEK_ADAPTER_HANDLE Handle, BOOLEAN On) {
    LedPin pins[kGpioPins];
    const UINT32 count = ReadLedPins(Handle, pins);
    if (count == 0) return VEK_NOT_IMPLEMENTED;
    for (UINT32 i = 0; i < count; ++i) WriteLedMode(Handle, pins[i], On);
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraBlinkAdapterLeds(VEK_ADAPTER_HANDLE Handle, UINT32 Seconds, UINT32 IntervalMs) {
    LedPin saved[kGpioPins];
    // The registers are saved before the first switch, because blinking overwrites the mode bits
    // that have to be put back at the end.
    const UINT32 count = ReadLedPins(Handle, saved);
    if (count == 0) return VEK_NOT_IMPLEMENTED;
    BlinkFor(Seconds, IntervalMs, [Handle](BOOLEAN on) { (void)VekToggleAdapterLed(Handle, on); });
    (void)VekToggleAdapterLed(Handle, TRUE);
    for (UINT32 i = 0; i < count; ++i) (void)VekWriteMacRegister32(Handle, kGpioControl + 4 * saved[i].Pin, saved[i].Value);
    return VEK_SUCCESS;
}

// Blinks a single LED, namely the first pin of this port whose mode field is 0xD, whereas
// _VekOstraBlinkAdapterLeds switches them all. The loop ends after that pin.
VEK_STATUS _VekOstraBlinkAdapterLed(VEK_ADAPTER_HANDLE Handle, UINT32 Seconds, UINT32 IntervalMs) {
    LedPin pins[kGpioPins];
    const UINT32 count = ReadLedPins(Handle, pins);
    for (UINT32 i = 0; i < count; ++i) {
        if ((pins[i].Value & kLedModeMask) >> kLedModeShift != kLedModeBlinkable) continue;
        const LedPin saved = pins[i];
        BlinkFor(Seconds, IntervalMs, [Handle, &saved](BOOLEAN on) { WriteLedMode(Handle, saved, on); });
        WriteLedMode(Handle, saved, TRUE);
        (void)VekWriteMacRegister32(Handle, kGpioControl + 4 * saved.Pin, saved.Value);
        break;
    }
    return VEK_SUCCESS;
}

// ---- Host memory cache inspection ----------------------------------------------------------------------------------

VEK_STATUS _VekOstraGetBackingPage(VEK_ADAPTER_HANDLE Handle, UINT32 SdIndex, UINT32 PdIndex, _VEK_OSTRA_HMC_ENTRY *Entry) {
    constexpr UINT32 kTopic = 0x4000000;
    if (Entry == nullptr || Entry->Buffer == nullptr) return VEK_INVALID_PARAMETER;
    const ostra_hmc_sd_table &sd_table = _VekOstraShared(Handle)->hmc.sd_table;
    if (sd_table.sd_entry == nullptr) {
        VekMaskedDebugPrint(kTopic, "HMC is not allocated");
        return VEK_HMC_IS_NOT_INITIALIZED;
    }
    // Filled in before the range check, so a caller with too large an index still learns how many
    // entries there are.
    Entry->SdTableSize = sd_table.sd_cnt;
    if (SdIndex >= sd_table.sd_cnt) {
        VekMaskedDebugPrint(kTopic, "Asked SdIndex %d is greater than limit %d", SdIndex, sd_table.sd_cnt);
        return VEK_REQUESTED_HMC_PAGE_IS_NOT_MARKED_VALID;
    }
    if (PdIndex >= OSTRA_HMC_PD_CNT_IN_SD) {
        VekMaskedDebugPrint(kTopic, "Asked PdIndex %d is greater than limit %d", PdIndex, OSTRA_HMC_PD_CNT_IN_SD);
        return VEK_REQUESTED_HMC_PAGE_IS_NOT_MARKED_VALID;
    }
    // Earlier contents are wiped before the lookup, so the exits that find no page leave no data
    // from a previous call behind.
    std::memset(Entry->Buffer, 0, Entry->BufferSize);
    Entry->EntryType = VEK_OSTRA_HMC_SD_ENTRY_TYPE_INVALID;
    Entry->EntrySize = 0;
    Entry->ReferenceCount = 0;
    Entry->EntryValid = FALSE;

    const ostra_hmc_sd_entry &sd = sd_table.sd_entry[SdIndex];
    const ostra_hmc_bp *source = nullptr;
    switch (sd.entry_type) {
    case OSTRA_SD_TYPE_PAGED: {
        const ostra_hmc_pd_table &pd_table = sd.u.pd_table;
        if (pd_table.pd_entry == nullptr) return VEK_REQUESTED_HMC_PAGE_IS_NOT_ALLOCATED;
        Entry->SdIndex = SdIndex;
        Entry->PdIndex = PdIndex;
        // A page that is not valid still reports its two indexes, but its type stays invalid and
        // no data is copied.
        if (!pd_table.pd_entry[PdIndex].valid) return VEK_SUCCESS;
        source = &pd_table.pd_entry[PdIndex].bp;
        Entry->EntryType = VEK_OSTRA_HMC_SD_ENTRY_TYPE_PAGED;
        break;
    }
    case OSTRA_SD_TYPE_DIRECT:
        if (!sd.valid) return VEK_SUCCESS;
        Entry->SdIndex = SdIndex;
        // A direct entry has a single backing page and no page table, so PdIndex is checked
        // against the limit above but otherwise not used.
        source = &sd.u.bp;
        Entry->EntryType = VEK_OSTRA_HMC_SD_ENTRY_TYPE_DIRECT;
        break;
    case OSTRA_SD_TYPE_INVALID:
        return VEK_SUCCESS;
    default:
        return VEK_NOT_IMPLEMENTED;
    }
    // Size and reference count are stored before the buffer is judged, so after
    // VEK_NOT_ENOUGH_SPACE the caller can read EntrySize and try again with more room.
    Entry->EntryValid = TRUE;
    Entry->ReferenceCount = source->ref_cnt;
    Entry->EntrySize = source->addr.size;
    if (Entry->EntrySize >= Entry->BufferSize) return VEK_NOT_ENOUGH_SPACE;
    VekKtoUMemcpy(Entry->Buffer, source->addr.va, static_cast<UINT32>(Entry->EntrySize));
    return VEK_SUCCESS;
}

// ---- Time synchronisation: system time, packet stamps, timer rate and adjustment -----------------------------------

namespace {
constexpr UINT32 kTimeLow = 0x1E4100, kTimeHigh = 0x1E4120, kIncrementLow = 0x1E4040, kIncrementHigh = 0x1E4060;
constexpr UINT32 kTimeAdjust = 0x1E4280, kTxStampStatus = 0x1E4220, kTxStampLow = 0x1E41C0, kTxStampHigh = 0x1E41E0;
constexpr UINT32 kRxStampStatus = 0x85140, kRxStampLow = 0x850C0, kRxStampHigh = 0x85040, kRxStampSlots = 4;
constexpr UINT32 kTxStampValid = 0x10, kIncrementHighMask = 0x3F, kAdjustBackwards = 0x80000000u;

// The increment register's value for a clock period (in the unit of the stored resolution).
UINT64 IncrementFor(UINT64 Period) { return static_cast<UINT64>(static_cast<unsigned __int128>(Period) << 30) / 125; }

// The increment has 38 bits: 32 in the low register and 6 in the high one. For 0x333333333 the two
// writes are 0x33333333 and 0x3; bits above the 38 are cut off.
void WriteIncrement(VEK_ADAPTER_HANDLE Handle, UINT64 Increment) {
    (void)VekWriteMacRegister32(Handle, kIncrementLow, Low(Increment));
    (void)VekWriteMacRegister32(Handle, kIncrementHigh, High(Increment) & kIncrementHighMask);
}

// With a null Stamp the pending value is read and thrown away, which is how the clear function
// works. Both halves are read even then, since it is the read of the high half that frees the
// slot.
VEK_STATUS TxStamp(VEK_ADAPTER_HANDLE Handle, UINT64 *Stamp) {
    if (Stamp != nullptr) *Stamp = 0;
    if ((ReadRegister(Handle, kTxStampStatus) & kTxStampValid) == 0) return VEK_NO_TIMESTAMP_FOUND;
    const UINT32 low = ReadRegister(Handle, kTxStampLow);
    const UINT32 high = ReadRegister(Handle, kTxStampHigh);  // releases the stamp
    if (Stamp != nullptr) *Stamp = static_cast<UINT64>(high) << 32 | low;
    return VEK_SUCCESS;
}

// Goes through all four slots and reads each filled one, so a single call empties them. If several
// are filled, the highest-numbered one is returned. Slot 2 has its halves at 0x85100 and 0x85080.
VEK_STATUS RxStamp(VEK_ADAPTER_HANDLE Handle, UINT64 *Stamp) {
    if (Stamp != nullptr) *Stamp = 0;
    const UINT32 slots = ReadRegister(Handle, kRxStampStatus);
    bool found = false;
    for (UINT32 i = 0; i < kRxStampSlots; ++i) {
        if ((slots >> i & 1) == 0) continue;
        const UINT32 low = ReadRegister(Handle, kRxStampLow + 32 * i);
        const UINT32 high = ReadRegister(Handle, kRxStampHigh + 32 * i);
        if (Stamp != nullptr) *Stamp = static_cast<UINT64>(high) << 32 | low;
        found = true;
    }
    return found ? VEK_SUCCESS : VEK_NO_TIMESTAMP_FOUND;
}
}  // namespace

// *Time is written only after both halves were read, so it keeps its old value when either read
// fails.
VEK_STATUS _VekOstraTimesyncGetSystemTime(VEK_ADAPTER_HANDLE Handle, UINT64 *Time) {
    if (Time == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 low = 0, high = 0;
    if (const VEK_STATUS status = VekReadMacRegister32(Handle, kTimeLow, &low); status != VEK_SUCCESS) return status;
    if (const VEK_STATUS status = VekReadMacRegister32(Handle, kTimeHigh, &high); status != VEK_SUCCESS) return status;
    *Time = static_cast<UINT64>(high) << 32 | low;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraTimesyncGetTxPacketTimestamp(VEK_ADAPTER_HANDLE Handle, UINT64 *Stamp) {
    // Null has to be refused here, because TxStamp would take it as a request to discard the
    // stamp.
    if (Stamp == nullptr) return VEK_INVALID_PARAMETER;
    return TxStamp(Handle, Stamp);
}
VEK_STATUS _VekOstraTimesyncClearTxPacketTimestamp(VEK_ADAPTER_HANDLE Handle) { return TxStamp(Handle, nullptr); }
VEK_STATUS _VekOstraTimesyncGetRxPacketTimestamp(VEK_ADAPTER_HANDLE Handle, UINT64 *Stamp) {
    if (Stamp == nullptr) return VEK_INVALID_PARAMETER;
    return RxStamp(Handle, Stamp);
}
VEK_STATUS _VekOstraTimesyncClearRxPacketTimestamp(VEK_ADAPTER_HANDLE Handle) { return RxStamp(Handle, nullptr); }

// Sets the clock rate from a period after converting it to the unit of the stored resolution. The
// stored resolution itself is not changed, so the limits do not drift when the function is called
// again.
VEK_STATUS _VekOstraTimesyncSetupSystemTimer(VEK_ADAPTER_HANDLE Handle, VEK_TIMESYNC_PERIOD Period) {
    VEK_TIMESYNC_PERIOD stored = Handle->TimesyncInfo.SystemTimerResolution;
    if (_VekTimesyncConvertPeriod(&Period, &stored) != VEK_SUCCESS || Period.Unit != stored.Unit) return VEK_INVALID_PARAMETER;
    const unsigned __int128 twice = static_cast<unsigned __int128>(Period.Value) * 2;
    // Accepts half to one and a half times the stored value, written without fractions: for 1600
    // that is 800 to 2400. The products are formed in 128 bits so that large periods cannot wrap
    // past the test.
    if (twice < stored.Value || twice > static_cast<unsigned __int128>(stored.Value) * 3) return VEK_INVALID_PARAMETER;
    WriteIncrement(Handle, IncrementFor(Period.Value));
    return VEK_SUCCESS;
}

// The correction is kept between half and one and a half times the nominal increment (the stored resolution in
// the register's units): capped at the resolution value itself it would nearly stop the clock, and a large
// negative correction would wrap.
VEK_STATUS _VekOstraTimesyncAdjustForClockRateError(VEK_ADAPTER_HANDLE Handle, UINT64 TimeLapsed, INT64 Adjustment) {
    // No time has passed, so no rate can be derived; this also keeps the division below from
    // dividing by zero.
    if (TimeLapsed == 0) return VEK_SUCCESS;
    const UINT64 current = static_cast<UINT64>(ReadRegister(Handle, kIncrementHigh) & kIncrementHighMask) << 32 |
                           ReadRegister(Handle, kIncrementLow);
    // The correction per time unit is added to the running increment, not to the nominal one, so
    // repeated calls build on each other. The division drops the fraction: -5 over 10 units
    // changes nothing. Signed 128-bit arithmetic lets the sum go below zero until it is limited.
    __int128 sum = static_cast<__int128>(current) + static_cast<__int128>(Adjustment) / static_cast<__int128>(TimeLapsed);
    const __int128 nominal = IncrementFor(Handle->TimesyncInfo.SystemTimerResolution.Value);
    // For a nominal 13743895347 the upper limit is 20615843020 and the lower 6871947673. Without a
    // stored resolution the nominal is 0 and the limits become the full 38-bit range.
    const __int128 highest = nominal > 0 ? nominal * 3 / 2 : (static_cast<__int128>(kIncrementHighMask) << 32 | 0xFFFFFFFFu);
    const __int128 lowest = nominal / 2;
    sum = sum < lowest ? lowest : sum > highest ? highest : sum;
    WriteIncrement(Handle, static_cast<UINT64>(sum));
    return VEK_SUCCESS;
}

// Small shifts go to the adjustment register as magnitude and direction; larger ones are made by
// reading the clock, adding and writing it back. Zero writes nothing.
VEK_STATUS _VekOstraTimesyncWriteTimeAdjustment(VEK_ADAPTER_HANDLE Handle, INT64 Adjustment) {
    // The negation is done on the unsigned value because the most negative INT64 has no positive
    // counterpart in the signed type.
    const UINT64 magnitude = Adjustment < 0 ? 0 - static_cast<UINT64>(Adjustment) : static_cast<UINT64>(Adjustment);
    // The adjustment register has 31 bits of magnitude, with bit 31 as the direction, so -1000 is
    // written as 0x800003E8.
    if (magnitude > 0x7FFFFFFF) {
        UINT64 time = 0;
        (void)VekTimesyncGetSystemTime(Handle, &time);
        // Unsigned addition wraps modulo 2^64, so adding a converted negative value moves the time
        // back by its magnitude.
        time += static_cast<UINT64>(Adjustment);
        (void)VekWriteMacRegister32(Handle, kTimeLow, Low(time));
        (void)VekWriteMacRegister32(Handle, kTimeHigh, High(time));
    } else if (magnitude != 0) {
        (void)VekWriteMacRegister32(Handle, kTimeAdjust,
                                    static_cast<UINT32>(magnitude) | (Adjustment < 0 ? kAdjustBackwards : 0));
    }
    return VEK_SUCCESS;
}
