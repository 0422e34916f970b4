// Adapter module 0: opening an adapter (interface record, register windows, operations table, shared code,
// flash window, link defaults), releasing it, register access, the capability answers and the flash window.
#include <cstring>

#include "module0.h"
#include "pci_i.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekparallelflash.h"
#include "vekserialflash.h"
#include "zuvo_osdep.h"
#include "vekgeneric.h"
#include "vekoffload.h"

namespace {

// These values are message masks for VekMaskedDebugPrint. The init and flash entry messages share
// 0x10200, which is the 0x200 init bit plus 0x10000, so enabling the init mask alone may not be
// the same as enabling the entry messages.
constexpr UINT32 kDebugInit = 0x200;
constexpr UINT32 kDebugInitEntry = 0x10200;
constexpr UINT32 kDebugRelease = 0x400;
constexpr UINT32 kDebugFlashEntry = 0x10200;
constexpr UINT32 kDebugFlashSize = 0x4000;

// Bits of InitFlags that choose how registers are reached: 2 through PCI configuration space, 4
// through the I/O port pair, neither through the mapped window. Setting both is refused at open,
// and an open may change the choice when the wanted road is missing.
constexpr UINT32 kRegisterModePci = 2;
constexpr UINT32 kRegisterModeIo = 4;
constexpr VEK_MAC_TYPE kLastPciXMacType = 13;  // the m108 parts
constexpr UINT32 kStatusPciX = 0x2000;

constexpr VEK_REGISTER kStatus = 0x0008;
constexpr VEK_REGISTER kCtrlExt = 0x0018;
constexpr UINT32 kCtrlExtI2cEnable = 0x02000000;
// The M88 PHY of the FPGA development device, whose polarity is read the M88 way.
constexpr UINT32 kM88FpgaPhyId = 0x01410CD0;
// The highest offset at which a 32-bit access still fits: 0x1FFFC + 4 = 0x20000, which is 128 KB.
// The mapped and the I/O port accessors both test against it.
constexpr VEK_REGISTER kLastRegisterOffset = 0x1FFFC;
constexpr UINT32 kPciPowerControlDword = 51;  // 0xCC
constexpr UINT32 kMaxPacketSizeAtOpen = 16384;
// Length of the chipset flash controller's register window. Mapping and unmapping must use the
// same number, because on these parts the flash size says nothing about how much was mapped.
constexpr UINT32 kUkb8FlashWindow = 0xA0;

VEK_MAC_TYPE MacType(const VEK_ADAPTER_STRUCTURE *Adapter) { return Adapter->VekMacType; }
// An inclusive range test, so it depends on the numeric order of the MAC type values. A new type
// numbered between the two ends is treated as chipset LAN everywhere in this module.
bool IsChipsetLan(VEK_MAC_TYPE Type) { return Type >= BREL_MAC_UKB8LAN && Type <= BREL_MAC_WDF_YTC; }

// Copies the id out by byte offset, so the caller can pass the untyped device pointer before it
// has been cast to VEK_DEVICE.
UINT16 DeviceIdOf(const void *DeviceInfo) {
    UINT16 id = 0;
    std::memcpy(&id, static_cast<const UINT8 *>(DeviceInfo) + offsetof(VEK_DEVICE, DeviceId), sizeof id);
    return id;
}

// Everything the module allocated or mapped for the adapter, undone; the interface record last.
void FreeModuleResources(VEK_ADAPTER_STRUCTURE *Adapter) {
    // Serves both a failed open and a normal release, so each step checks for a resource and
    // clears its pointer afterwards. The release operation unmaps the MSI-X window itself
    // beforehand, and the cleared pointer then makes this step do nothing.
    if (Adapter->MsixAddress != nullptr) {
        VekUnmapAddress(Adapter->MsixAddress, Adapter->MsixPhysicalAddress, BREL_MSIX_WINDOW);
        Adapter->MsixAddress = nullptr;
    }
    // The ring resources go before the control arrays they are described in, and those arrays go
    // before the interface record that points to them. Freeing in another order would lose the
    // only pointers to what is still allocated.
    VEK_ZUVO_INTERFACE *record = _VekBrelInterface(Adapter);
    if (record != nullptr) {
        // ---- rings (brel_rings.cpp): every ring, buffer, head word and the transmit pool
        if (record->TxControl != nullptr || Adapter->TxControl.Buffers != nullptr) (void)_VekBrelFreeTransmitResources(Adapter);
        if (record->RxControl != nullptr && record->NumberOfRxQueues != 0) (void)_VekBrelFreeReceiveResources(Adapter);
        // ---- end of rings
        _VekFreeMemory(record->TxControl, __FILE__, __LINE__);
        _VekFreeMemory(record->RxControl, __FILE__, __LINE__);
        record->TxControl = nullptr;
        record->RxControl = nullptr;
    }
    VekMaskedDebugPrint(kDebugRelease, "Unmapping registerset and flash\n");
    if (Adapter->RegisterSet != nullptr) {
        VekUnmapAddress(Adapter->RegisterSet, Adapter->HardwarePhysicalAddress, BREL_REGISTER_WINDOW);
        Adapter->RegisterSet = nullptr;
    }
    if (Adapter->FlashInfo.MappedFlashAddress != nullptr) {
        // For chipset LAN parts the mapping covers only the controller's registers, while
        // UsableFlashSize holds the size of the flash region, possibly megabytes. Other parts map
        // the flash itself, so there the usable size is the mapped length.
        const UINT32 length = IsChipsetLan(MacType(Adapter)) ? kUkb8FlashWindow : Adapter->FlashInfo.UsableFlashSize;
        VekUnmapAddress(Adapter->FlashInfo.MappedFlashAddress, Adapter->FlashInfo.FlashAddress, length);
        Adapter->FlashInfo.MappedFlashAddress = nullptr;
    }
    // The shared code's zuvo_hw is a member of this record, so a pointer to it is dead after this
    // line. Work that needs the shared code has to be finished before here.
    _VekFreeMemory(record, __FILE__, __LINE__);
    Adapter->AdapterInterface = nullptr;
    _VekFreeMemory(Adapter->DeviceSpecific, __FILE__, __LINE__);
    Adapter->DeviceSpecific = nullptr;
    _VekReleasePciCsrWindows(Adapter);
}

// Decides who may get zuvo_init_function_pointers_m115 when the tables are filled by hand. The
// list is explicit rather than a range, so a new MAC of this family has to be added here to work
// through configuration space.
bool IsM115Family(zuvo_mac_type Type) {
    return Type == zuvo_m115 || Type == zuvo_m116 || Type == zuvo_m120 || Type == zuvo_m144 || Type == zuvo_m145;
}

// The shared code's set-up stops before it fills its operation tables when no register window is mapped,
// yet with registers through configuration space every register access of the shared code goes through the
// adapter's operations table. Fills the tables as the set-up does: the generic operations, then the family's.
void FillSharedTablesWithoutWindow(zuvo_hw *Hw) {
    zuvo_init_mac_ops_generic(Hw);
    zuvo_init_phy_ops_generic(Hw);
    zuvo_init_nvm_ops_generic(Hw);
    zuvo_init_mbx_ops_generic(Hw);
    zuvo_init_function_pointers_m115(Hw);
}

// The shared code's set-up without device initialisation; an adapter whose registers go through
// configuration space gets its tables all the same.
void SetUpSharedCode(zuvo_hw *Hw, UINT32 InitFlags) {
    // The first pass runs in every case. The tables are filled by hand only if it failed, no
    // window is mapped and PCI register mode was chosen; with a window present the failure has
    // some other cause, which filling the tables would hide.
    const s32 status = zuvo_setup_init_funcs(Hw, FALSE);
    if (status == ZUVO_STATUS_SUCCESS || Hw->hw_addr != nullptr || !(InitFlags & kRegisterModePci)) return;
    if (!IsM115Family(Hw->mac.type)) return;
    VekMaskedDebugPrint(kDebugInit, "Registers through PCI configuration space: shared code tables set up without a window\n");
    FillSharedTablesWithoutWindow(Hw);
}

// The initialiser's failure after its interface record exists: nothing of the module stays behind, because
// the core frees the adapter without calling the release operation.
VEK_STATUS FailOpen(VEK_ADAPTER_STRUCTURE *Adapter, VEK_STATUS Status) {
    FreeModuleResources(Adapter);
    return Status;
}

// The M145's dual-media PHY in a mode the module serves: copper/fibre and SGMII/fibre choose the current media,
// mode 1 is refused.
VEK_STATUS CheckSocPhyMode(VEK_ADAPTER_STRUCTURE *Adapter) {
    constexpr UINT32 kDualMediaPhyId = 0x01410C90;
    zuvo_hw *hw = _VekBrelHw(Adapter);
    if (hw->phy.id != kDualMediaPhyId) return VEK_SUCCESS;
    UINT16 value = 0;
    const VEK_STATUS read = VekReadPhyRegister16Ex(Adapter, 2, 16, &value);
    if (read != VEK_SUCCESS) return read;
    // The mode is bits 7 to 9 of the register. A value of 0x0180 gives 3, which selects the
    // current media, and 0x0080 gives 1, which refuses the open. Modes 0 and 4 to 7 pass without
    // touching the media type.
    const UINT16 mode = (value >> 7) & 0x7;
    if (mode == 2 || mode == 3) return _VekBrelSetCurrentMediaType(Adapter, mode);
    if (mode == 1) return VEK_CURRENT_PHY_MODE_IS_NOT_SUPPORTED;
    return VEK_SUCCESS;
}

}  // namespace

// ---- Opening -------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelInitializeAdapter(VEK_DEVICE_LOCATION DeviceLocation, void *DeviceInfo, VEK_ADAPTER_HANDLE *Handle,
                                     UINT32 InitFlags) {
    // The order is fixed by what each step reads: MAC type, address windows, register mode,
    // operations table, flash address, shared code, link defaults, flash identification, ring
    // records, and last the transmit and receive set-up. Until the interface record exists a
    // failure returns directly; after that it has to go through FailOpen.
    VekMaskedDebugPrint(kDebugInitEntry, "Entering _VekBrelInitializeAdapter\n");
    if (Handle == nullptr || DeviceInfo == nullptr) return VEK_INVALID_PARAMETER;
    VekMaskedDebugPrint(kDebugInit, "  DeviceInfo      = 0x%p\n", DeviceInfo);
    VekMaskedDebugPrint(kDebugInit, "  Handle          = 0x%p\n", static_cast<void *>(Handle));
    VekMaskedDebugPrint(kDebugInit, "  InitFlags       = 0x%08X\n", InitFlags);

    UINT32 flags = InitFlags;
    // A virtual function keeps only the low eight flag bits. The two register mode bits, 2 and 4,
    // lie inside that byte and survive.
    if (_VekBrelIsVirtualFunction(DeviceIdOf(DeviceInfo))) flags &= 0xFF;
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(*Handle);
    if (adapter == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // Tested before anything is allocated, so a plain return is enough. Past this check at most
    // one mode bit is set, which the fallback choice further down relies on.
    if ((flags & (kRegisterModePci | kRegisterModeIo)) == (kRegisterModePci | kRegisterModeIo)) {
        return VEK_INVALID_PARAMETER;
    }
    auto *device = static_cast<VEK_DEVICE *>(DeviceInfo);

    auto *record =
        static_cast<VEK_ZUVO_INTERFACE *>(_VekAllocateMemory(sizeof(VEK_ZUVO_INTERFACE), __FILE__, __LINE__));
    if (record == nullptr) {
        VekMaskedDebugPrint(kDebugInit, "Failed to allocate memory for adapter interface\n");
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    // The zeroing is needed by the failure path: FreeModuleResources tells from null pointers and
    // zero queue counts what was never set up.
    std::memset(record, 0, sizeof *record);
    adapter->AdapterInterface = record;

    // This has to succeed before MacType is read, because the constant taken from it below steers
    // every later decision of the open.
    if (!_VekBrelSetMacIdFromPci(adapter)) {
        VekMaskedDebugPrint(kDebugInit, "Device appears to not be a supported 1gb device\n");
        return FailOpen(adapter, VEK_ADAPTER_INITIALIZATION_FAILED);
    }
    const VEK_MAC_TYPE type = MacType(adapter);

    // Bits 0 and 1 hold the power state, and a value other than 0 refuses the open before a
    // register is touched. If the configuration read itself fails, the open goes on.
    if (type == 55) {
        UINT32 power = 0;
        if (VekReadPciConfig32(DeviceLocation, kPciPowerControlDword, &power) == VEK_SUCCESS && (power & 0x3) != 0) {
            VekMaskedDebugPrint(kDebugInit, "Resources not available - D3 state\n");
            return FailOpen(adapter, VEK_PCI_DEVICE_IN_D3_STATE);
        }
    }
    if (flags & VEK_INIT_FLAG_PROGRAM_PCI_COMMAND) {
        VekMaskedDebugPrint(kDebugInit, "Setting up command register through PCI\n");
        _VekSetUpCommandRegister(&adapter->DeviceLocation, VekOsSupportsIoMode() && type > 5);
    }

    // With registers forced through configuration space nothing is mapped, so RegisterSet stays as
    // it was. In the other branch the results are not checked here: a missing window or port shows
    // as a null pointer or a zero address, which the mode choice below tests.
    if (flags & kRegisterModePci) {
        VekMaskedDebugPrint(kDebugInit, "Access to the CSR via PCI I/O Configuration Space is forced\n");
    } else {
        _VekBrelGetMemoryAddress(adapter, device, &adapter->RegisterSet, &adapter->HardwarePhysicalAddress);
        _VekGenericGetIoAddress(adapter, device, &adapter->HardwareIoAddress);
        _VekBrelGetMsixAddress(adapter, device);
    }

    // The register access mode decides the table; a mode that falls back is kept in the adapter's flags.
    bool needs_pci_csr = false;
    // Example: flags with mode bit 4 and no port address lose that bit and gain bit 2, even if a
    // memory window was mapped. With no mode bit and no window, bit 2 is added. The new flags are
    // also stored in the adapter, since later code reads the mode from there.
    if ((flags & kRegisterModeIo) && adapter->HardwareIoAddress == 0) {
        VekMaskedDebugPrint(kDebugInit, "Device could not get PortIO address, try CSR via PCI I/O access.\n");
        flags = (flags & ~kRegisterModeIo) | kRegisterModePci;
        adapter->InitFlags = flags;
        needs_pci_csr = true;
    } else if (flags & kRegisterModePci) {
        needs_pci_csr = true;
    } else if (adapter->RegisterSet == nullptr && !(flags & kRegisterModeIo)) {
        VekMaskedDebugPrint(kDebugInit, "Device could not get mapped memory address, try CSR via PCI I/O access.\n");
        flags |= kRegisterModePci;
        adapter->InitFlags = flags;
        needs_pci_csr = true;
    }
    // The older PCI and PCI-X MACs show the bus mode in STATUS bit 13; the slot map reaches the m105's flash
    // through the I/O port pair in PCI-X mode.
    if (type <= kLastPciXMacType && adapter->RegisterSet != nullptr) {
        // Read straight from the window because the operations table is not filled until the next
        // step.
        adapter->IsPciXMode = (VekReadRegister32(static_cast<UINT8 *>(adapter->RegisterSet) + kStatus) & kStatusPciX) != 0;
    }
    VekMaskedDebugPrint(kDebugInit, "Setting up default function mappings ...\n");
    // Takes the flags after the fallback, so the table matches the road that exists. The
    // configuration space probe after it reads STATUS with VekReadMacRegister32 and therefore
    // needs this table first.
    _VekBrelInitAdapterFunctions(adapter, flags);
    if (needs_pci_csr && !VekIsPciCsrSupported(*Handle)) return FailOpen(adapter, VEK_ADAPTER_INITIALIZATION_FAILED);

    // The result is not needed: a part without flash has FlashAddress 0, and the mapping code
    // checks for that. On the later generations this step reads registers, so it cannot move above
    // the table set-up.
    _VekBrelDetectFlash(adapter, device);
    (void)VekInitializeOtp(adapter);

    std::memset(&record->HwStats, 0, sizeof record->HwStats);
    // The shared code gets its links to the adapter here, before its set-up runs. hw_addr is null
    // when no window is mapped, and SetUpSharedCode uses exactly that to recognise the
    // configuration space case.
    zuvo_hw *hw = &record->Shared;
    hw->hw_addr = static_cast<u8 *>(adapter->RegisterSet);
    hw->back = adapter;
    hw->mac.get_link_status = false;
    std::memset(hw->mac.addr, 0, sizeof hw->mac.addr);
    hw->io_base = adapter->HardwareIoAddress;

    if (type == BREL_MAC_M103 && (flags & VEK_INIT_FLAG_PROGRAM_PCI_COMMAND)) {
        UINT32 command = 0;
        (void)VekReadPciConfig32(DeviceLocation, 1, &command);
    }
    adapter->AdapterStopped = TRUE;
    // Transmit and receive opens imply flash access. The flag is written to the adapter as well,
    // because _VekBrelMapAndIdFlash tests Adapter->InitFlags and not this local copy.
    if (flags & VEK_INIT_FLAG_TX_RX) {
        flags |= VEK_INIT_FLAG_FLASH;
        adapter->InitFlags = flags;
    }
    // The chipset parts need the flash controller mapped before the shared code is set up, since
    // the mapping is what fills hw->flash_address. Unlike on other parts, failing to map it ends
    // the open.
    if (IsChipsetLan(type) && (flags & (VEK_INIT_FLAG_EEPROM | VEK_INIT_FLAG_TX_RX))) {
        const VEK_STATUS status = _VekBrelMapAndIdFlash(adapter);
        if (status != VEK_SUCCESS) return FailOpen(adapter, status);
    }

    _VekBrelInitializeSharedCode(adapter, flags);
    _VekBrelGetBusInfo(adapter, FALSE);

    // Runs after the shared code because the check compares hw->phy.id, which is not known
    // earlier.
    if ((flags & VEK_INIT_FLAG_TX_RX) && type == BREL_MAC_M145) {
        const VEK_STATUS status = CheckSocPhyMode(adapter);
        if (status != VEK_SUCCESS) return FailOpen(adapter, status);
    }
    // The defaults depend on the media type that the shared code has found, and the shared
    // structure then receives a translated copy. Swapping these steps, or moving them above the
    // shared code set-up, would give a fibre or copper port the wrong speeds.
    _VekBrelSetDefaultLinkSettings(adapter, &adapter->LinkSettings);
    _VekBrelMapLinkSettingsToShared(&adapter->LinkSettings, &record->Shared);
    if ((flags & VEK_INIT_FLAG_TX_RX) && IsChipsetLan(type)) {
        UINT32 size = 0;
        (void)VekGetEepromSize(*Handle, &size);
    }

    if (flags & VEK_INIT_FLAG_FLASH) {
        VekMaskedDebugPrint(kDebugInit, "FLASH init specified. Detecting FLASH registers\n");
        // The register descriptions come before the size query, because that query maps and
        // identifies the part, and the serial road drives the registers described here.
        _VekBrelSerialFlashDetectRegisters(adapter);
        _VekBrelFlswFlashDetectRegisters(adapter);
        UINT32 size = 0;
        (void)_VekBrelGetFlashSize(adapter, &size);
        if (type == BREL_MAC_M141) _VekM141InitFlashFunctions(adapter);
    } else {
        VekMaskedDebugPrint(kDebugInit, "Skipping flash identification. FLASH BAR = 0x%08X'%08X.\n",
                            static_cast<UINT32>(adapter->FlashInfo.FlashAddress >> 32),
                            static_cast<UINT32>(adapter->FlashInfo.FlashAddress));
        // Without the flash flag the identification fields are cleared, while FlashAddress keeps
        // what detection found. A zero FlashId makes _VekBrelGetFlashAddress answer that there is
        // no flash.
        adapter->FlashInfo.FlashId = 0;
        adapter->FlashInfo.UsableFlashSize = 0;
        adapter->FlashInfo.ActualFlashSize = 0;
        adapter->FlashInfo.MappedFlashAddress = nullptr;
        adapter->FlashInfo.FlashWritePercentage = 0;
    }

    // ---- rings (brel_rss.cpp, brel_rings.cpp): the queue counts of the generation and empty ring records
    _VekBrelDetermineQueueCounts(adapter, flags);
    // A generation or flag set with zero queues gets no array at all, and the release code takes
    // the null pointer as nothing to free.
    if (record->NumberOfTxQueues != 0) {
        record->TxControl = static_cast<ZUVO_TX_CONTROL_STRUCT *>(
            _VekAllocateMemory(record->NumberOfTxQueues * sizeof(ZUVO_TX_CONTROL_STRUCT), __FILE__, __LINE__));
        if (record->TxControl == nullptr) return FailOpen(adapter, VEK_RESOURCE_ALLOCATION_FAILED);
        // Zeroed at once, because a failed receive allocation below sends this array through the
        // transmit release code, which must find empty records.
        std::memset(static_cast<void *>(record->TxControl), 0, record->NumberOfTxQueues * sizeof(ZUVO_TX_CONTROL_STRUCT));
    }
    if (record->NumberOfRxQueues != 0) {
        record->RxControl = static_cast<ZUVO_RX_CONTROL_STRUCT *>(
            _VekAllocateMemory(record->NumberOfRxQueues * sizeof(ZUVO_RX_CONTROL_STRUCT), __FILE__, __LINE__));
        if (record->RxControl == nullptr) return FailOpen(adapter, VEK_RESOURCE_ALLOCATION_FAILED);
        std::memset(static_cast<void *>(record->RxControl), 0, record->NumberOfRxQueues * sizeof(ZUVO_RX_CONTROL_STRUCT));
    }
    // ---- end of rings

    VekMaskedDebugPrint(kDebugInit, "  PCI-X mode = %s\n", adapter->IsPciXMode ? "TRUE" : "FALSE");
    VekMaskedDebugPrint(kDebugInit, "  Memory BAR = 0x%08X'%08X\n", static_cast<UINT32>(adapter->HardwarePhysicalAddress >> 32),
                        static_cast<UINT32>(adapter->HardwarePhysicalAddress));
    VekMaskedDebugPrint(kDebugInit, "  IO BAR     = 0x%04X\n", adapter->HardwareIoAddress);
    VekMaskedDebugPrint(kDebugInit, "  Flash BAR  = 0x%08X'%08X\n", static_cast<UINT32>(adapter->FlashInfo.FlashAddress >> 32),
                        static_cast<UINT32>(adapter->FlashInfo.FlashAddress));

    // The smaller of the largest contiguous allocation and 16384 bytes: a system that can give
    // 8192 bytes gets 8192. _VekBrelCalculateMaxPacketSize replaces the value later using the
    // packet buffer split.
    const UINT32 largest = VekGetMaximumContiguousAllocationSize();
    adapter->MaxPacketSize = largest < kMaxPacketSizeAtOpen ? largest : kMaxPacketSizeAtOpen;

    // Only opens that will move packets announce the driver to the hardware and divide the FIFO.
    // _VekBrelReleaseAdapter tests the same flag before it releases the hardware.
    if (flags & VEK_INIT_FLAG_TX_RX) {
        _VekBrelSetDriverLoadedBit(adapter, TRUE);
        VekMaskedDebugPrint(kDebugInit, "TXRX init flag specified. Repartitioning FIFO\n");
        UINT32 index = 0;
        (void)VekDebugPrintCheckAndPushMask(kDebugInit, 4, &index, TRUE);
        (void)_VekBrelPartitionFifo(adapter, 0);
        (void)VekDebugPrintCheckAndPopMask(kDebugInit, index);
        if (type == BREL_MAC_M130LAN) {
            VekMaskedDebugPrint(kDebugInit, "Storing EXT Status register for Dovinel loopback restoration\n");
            // Eight zeroed bytes, the first four of which receive the CTRL_EXT value as it stood
            // at open. FreeModuleResources gives the memory back.
            adapter->DeviceSpecific = _VekAllocateMemory(8, __FILE__, __LINE__);
            if (adapter->DeviceSpecific == nullptr) return FailOpen(adapter, VEK_RESOURCE_ALLOCATION_FAILED);
            std::memset(adapter->DeviceSpecific, 0, 8);
            (void)VekReadMacRegister32(adapter, kCtrlExt, static_cast<UINT32 *>(adapter->DeviceSpecific));
        }
        (void)_VekBrelInitializeOffloadCapabilities(adapter);
        // Has to follow the capability set-up, since each default is applied only if
        // VekIsOffloadCapable says the adapter has that offload.
        _VekBrelInitOffloadDefaults(adapter);
    }
    if (type == BREL_MAC_M145) {
        (void)_VekBrelSetMphyGbeMode(adapter);
        adapter->IsSocDevice = TRUE;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelInitializeSharedCode(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 InitFlags) {
    // There are four roads: the FPGA device, an open without transmit and receive, a full open
    // through configuration space, and a full open with the ordinary set-up. Only the full opens
    // let the shared code initialise the device. The function reports success on all of them, so
    // the caller learns nothing about the shared code's own results.
    zuvo_hw *hw = _VekBrelHw(Adapter);
    const VEK_MAC_TYPE type = MacType(Adapter);
    if (hw->device_id == BREL_DEV_ID_FPGA) {
        SetUpSharedCode(hw, InitFlags);
        zuvo_init_mac_params(hw);
        if (InitFlags & VEK_INIT_FLAG_EEPROM) _VekBrelInitNvmParams(Adapter);
        if (InitFlags & VEK_INIT_FLAG_TX_RX) {
            zuvo_init_phy_params(hw);
            // The lock operations are cleared after zuvo_init_phy_params, which could set them,
            // and before the identifier is read, so that the read already runs without them.
            hw->phy.ops.acquire = nullptr;
            hw->phy.ops.release = nullptr;
            (void)zuvo_get_phy_id(hw);
            if (hw->phy.id == kM88FpgaPhyId) hw->phy.ops.check_polarity = zuvo_check_polarity_m88;
        }
    } else {
        // Must be set before the set-up calls below, which may otherwise reset the PHY. Without
        // the unload flag an operating system driver may still be using the link.
        if (!(InitFlags & VEK_INIT_FLAG_UNLOAD_OS_DRIVER)) {
            VekMaskedDebugPrint(kDebugInit, "Disabling phy reset due to no unload driver init flag\n");
            hw->phy.reset_disable = true;
        }
        // The tables and parameters are set up without initialising the device. NVM parameters are
        // added only when the open asked for the EEPROM, and chipset LAN parts skip the hand-made
        // PHY table because they get their own lock operations at the end.
        if (!(InitFlags & VEK_INIT_FLAG_TX_RX)) {
            SetUpSharedCode(hw, InitFlags);
            zuvo_init_mac_params(hw);
            if (InitFlags & VEK_INIT_FLAG_EEPROM) _VekBrelInitNvmParams(Adapter);
            if (!IsChipsetLan(type)) _VekBrelInitPhyWithoutReset(Adapter);
        } else if ((InitFlags & kRegisterModePci) && type >= BREL_MAC_M120) {
            zuvo_setup_init_funcs(hw, TRUE);
            // The family's operations last, so that the generic defaults do not overwrite them.
            FillSharedTablesWithoutWindow(hw);
            // The four parameter calls are made explicitly here because a set-up without a window
            // stops early. They use the operation tables, so they have to come after these have
            // been filled.
            zuvo_init_mac_params(hw);
            zuvo_init_nvm_params(hw);
            zuvo_init_phy_params(hw);
            zuvo_init_mbx_params(hw);
        } else {
            zuvo_setup_init_funcs(hw, TRUE);
        }
    }
    // Applied after every road above, so that the chipset's software flag replaces whatever lock
    // operations the set-up chose.
    if (IsChipsetLan(type)) {
        hw->phy.ops.acquire = zuvo_acquire_swflag_ukb8lan_xj;
        hw->phy.ops.release = zuvo_release_swflag_ukb8lan_xj;
    }
    return VEK_SUCCESS;
}

void _VekBrelInitPhyWithoutReset(VEK_ADAPTER_STRUCTURE *Adapter) {
    zuvo_hw *hw = _VekBrelHw(Adapter);
    // No PHY access yet: the identifier is read when the PHY is first used.
    (void)zuvo_get_phy_id(hw);
    // The PHY table is filled by hand, first with operations that do not depend on the interface.
    // Which reset and register operations follow depends on whether SGMII is active and on the MAC
    // family.
    hw->phy.ops.read_i2c_byte = zuvo_read_i2c_byte_generic;
    hw->phy.ops.write_i2c_byte = zuvo_write_i2c_byte_generic;
    hw->phy.ops.acquire = zuvo_acquire_phy_m115;
    hw->phy.ops.commit = zuvo_phy_sw_reset_generic;
    hw->phy.ops.release = zuvo_release_phy_m115;
    UINT32 ctrl_ext = 0;
    if (VekReadMacRegister32(Adapter, kCtrlExt, &ctrl_ext) != VEK_SUCCESS) return;
    if (zuvo_sgmii_active_m115(hw)) {
        hw->phy.ops.reset = zuvo_phy_hw_reset_sgmii_m115;
        // Bit 25 routes the pins to I2C, which an SGMII PHY needs. The other branch clears it, so
        // a setting left by earlier software does not survive.
        ctrl_ext |= kCtrlExtI2cEnable;
    } else {
        hw->phy.ops.reset = zuvo_phy_hw_reset_generic;
        ctrl_ext &= ~kCtrlExtI2cEnable;
    }
    (void)VekWriteMacRegister32(Adapter, kCtrlExt, ctrl_ext);
    // SGMII over I2C is tested before the MAC family, because there the PHY cannot be reached by
    // the family's usual register access. SGMII that uses MDIO falls through to the family choice.
    if (zuvo_sgmii_active_m115(hw) && !zuvo_sgmii_uses_mdio_m115(hw)) {
        hw->phy.ops.read_reg = zuvo_read_phy_reg_sgmii_m115;
        hw->phy.ops.write_reg = zuvo_write_phy_reg_sgmii_m115;
    } else if (hw->mac.type >= zuvo_m120 && hw->mac.type <= zuvo_m145) {
        hw->phy.ops.read_reg = zuvo_read_phy_reg_m120;
        hw->phy.ops.write_reg = zuvo_write_phy_reg_m120;
    } else if (hw->mac.type == zuvo_m141 || hw->mac.type == zuvo_m142) {
        hw->phy.ops.read_reg = zuvo_read_phy_reg_m146;
        hw->phy.ops.write_reg = zuvo_write_phy_reg_m146;
    } else {
        hw->phy.ops.read_reg = zuvo_read_phy_reg_yrd;
        hw->phy.ops.write_reg = zuvo_write_phy_reg_yrd;
    }
}

VEK_STATUS _VekBrelGetBusInfo(VEK_ADAPTER_HANDLE Handle, BOOLEAN) {
    zuvo_hw *hw = _VekBrelHw(Handle);
    (void)zuvo_get_bus_info(hw);
    // For types up to 59 the function number the shared code found is replaced by the one from the
    // PCI location. Later types keep the shared code's answer.
    if (MacType(Handle) <= 59) hw->bus.func = static_cast<u16>(Handle->DeviceLocation.Pci.Function);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelGetMemoryAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device, void **VirtualAddress,
                                    VEK_PHYSICAL_ADDRESS *PhysicalAddress) {
    *PhysicalAddress = VekGetMemoryResource(Device, 0, VEK_IO_TYPE_MEM);
    // An address that is already mapped is kept, and a device without the memory resource counts
    // as success with nothing mapped. The caller therefore has to look at the pointer and not only
    // at the status.
    if (*VirtualAddress != nullptr || *PhysicalAddress == 0) return VEK_SUCCESS;
    UINT32 length = BREL_REGISTER_WINDOW;
    VEK_STATUS status = VekMmapAddress(VirtualAddress, *PhysicalAddress, &length);
    // The test read goes through Adapter->RegisterSet, so VirtualAddress has to point at that very
    // field, as it does in the open. A successful mapping call that returns no address is turned
    // into an I/O failure.
    if (status == VEK_SUCCESS && *VirtualAddress != nullptr) status = _VekBrelTestRegisterAccess(Adapter);
    else if (status == VEK_SUCCESS) status = VEK_IO_FAILURE;
    // On failure both outputs are cleared after unmapping. The open then sees no window and can
    // fall back to configuration space.
    if (status != VEK_SUCCESS) {
        if (*VirtualAddress != nullptr) VekUnmapAddress(*VirtualAddress, *PhysicalAddress, BREL_REGISTER_WINDOW);
        *VirtualAddress = nullptr;
        *PhysicalAddress = 0;
    }
    return status;
}

VEK_STATUS _VekBrelTestRegisterAccess(VEK_ADAPTER_STRUCTURE *Adapter) {
    UINT32 value = 0;
    // Calls the mapped reader directly, because the operations table is not yet filled when the
    // open gets here.
    const VEK_STATUS status = _VekBrelReadMacRegister32(Adapter, kStatus, &value);
    if (status != VEK_SUCCESS) return status;
    // A PCI read that no device answers returns all ones, so this STATUS value means the window is
    // mapped but the registers cannot be reached.
    if (value == 0xFFFFFFFF) {
        VekMaskedDebugPrint(kDebugInit,
                            "_VekBrelTestRegisterAccess: Cannot access to registers - the read register value is 0x%X\n",
                            value);
        return VEK_CANNOT_ACCESS_TO_REGISTERS;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelGetMsixAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device) {
    const VEK_MAC_TYPE type = MacType(Adapter);
    if (type < BREL_MAC_M115 && type != 31) return VEK_SUCCESS;
    // The table is looked for in resource 2 first and then in resource 1. Having neither is not an
    // error: the call succeeds and MsixAddress stays null.
    UINT64 physical = VekGetMemoryResource(Device, 2, VEK_IO_TYPE_MEM);
    if (physical == 0) physical = VekGetMemoryResource(Device, 1, VEK_IO_TYPE_MEM);
    if (physical == 0) return VEK_SUCCESS;
    UINT32 length = BREL_MSIX_WINDOW;
    void *mapped = nullptr;
    const VEK_STATUS status = VekMmapAddress(&mapped, physical, &length);
    // The address pair is stored only for a real mapping, because a non-null MsixAddress is what
    // later causes an unmap.
    if (status == VEK_SUCCESS && mapped != nullptr) {
        Adapter->MsixAddress = mapped;
        Adapter->MsixPhysicalAddress = physical;
    }
    return status;
}

void _VekBrelSetDefaultLinkSettings(VEK_ADAPTER_STRUCTURE *Adapter, VEK_LINK_SETTINGS *LinkSettings) {
    LinkSettings->Size = sizeof(VEK_LINK_SETTINGS);
    LinkSettings->AutoNegEnabled = TRUE;
    LinkSettings->AutoNegAdvertisedFlowControl = VEK_FLOW_CONTROL_NONE;
    LinkSettings->LoopbackMode = VEK_LOOPBACK_MODE_INVALID;
    LinkSettings->WaitForAutoNegToComplete = FALSE;
    if (_VekBrelHw(Adapter)->phy.media_type == zuvo_media_type_copper) {
        LinkSettings->AutoNegAdvertisedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(0x2F);
        LinkSettings->ForcedSpeedDuplex = VEK_SPEED_DUPLEX_INVALID;
        return;
    }
    // For media other than copper, advertised and forced speed are the same: 1000 full if the
    // capability query reports it, otherwise 100 full. A missing or failing query is treated as no
    // capability, which also gives 100 full.
    VEK_SPEED_DUPLEX capabilities = VEK_SPEED_DUPLEX_NONE;
    const auto query = Adapter->NdiFunctions.VekFuncGetLinkCapabilities;
    if (query == nullptr || query(Adapter, &capabilities) != VEK_SUCCESS) capabilities = VEK_SPEED_DUPLEX_NONE;
    const VEK_SPEED_DUPLEX speed =
        (capabilities & VEK_SPEED_DUPLEX_1000_FULL) ? VEK_SPEED_DUPLEX_1000_FULL : VEK_SPEED_DUPLEX_100_FULL;
    LinkSettings->AutoNegAdvertisedSpeedDuplex = speed;
    LinkSettings->ForcedSpeedDuplex = speed;
}

// ---- Release -------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelReleaseAdapter(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(kDebugRelease, "_VekBrelReleaseAdapter: Begin ");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Handle->MsixAddress != nullptr) {
        VekUnmapAddress(Handle->MsixAddress, Handle->MsixPhysicalAddress, BREL_MSIX_WINDOW);
        Handle->MsixAddress = nullptr;
    }
    // The hardware is released while the registers are still mapped and the interface record still
    // exists; FreeModuleResources below removes both.
    if ((Handle->InitFlags & VEK_INIT_FLAG_TX_RX) && Handle->AdapterInterface != nullptr) _VekBrelReleaseHardware(Handle);
    VekMaskedDebugPrint(kDebugRelease, "Freeing tx/rx resources\n");
    _VekFreeMemory(Handle->FiveTupleInfo.FilterInfo, __FILE__, __LINE__);
    Handle->FiveTupleInfo.FilterInfo = nullptr;
    FreeModuleResources(Handle);
    _VekFreeMemory(Handle->IpSecInfo.SaInfo, __FILE__, __LINE__);
    Handle->IpSecInfo.SaInfo = nullptr;
    VekMaskedDebugPrint(kDebugRelease, "Freed up IpSec SA Info structures.\n");
    return VEK_SUCCESS;
}

// The answer for the adapter is left in Handle->MaxPacketSize. The return value is only the
// starting limit, at most 16367, before the FIFO and family limits are applied.
UINT32 _VekBrelCalculateMaxPacketSize(VEK_ADAPTER_HANDLE Handle) {
    constexpr VEK_REGISTER kPba = 0x1000;
    constexpr VEK_REGISTER kEarlyReceive = 0x2008;
    constexpr UINT32 kFrameOverhead = 17;
    UINT32 limit = VekGetMaximumContiguousAllocationSize();
    if (limit > 16367) limit = 16367;
    Handle->MaxPacketSize = limit;
    const VEK_MAC_TYPE type = MacType(Handle);
    bool early_receive = false;
    if (IsChipsetLan(type)) {
        UINT32 ert = 0;
        // Early receive counts as on when any of the low 13 bits is set. The receive share then no
        // longer limits the frame, and only the transmit share is used below.
        early_receive = VekReadMacRegister32(Handle, kEarlyReceive, &ert) == VEK_SUCCESS && (ert & 0x1FFF) != 0;
    }
    UINT32 pba = 0;
    if (type <= 61 && VekReadMacRegister32(Handle, kPba, &pba) == VEK_SUCCESS) {
        // PBA gives the receive share in its low half and the transmit share in its high half, in
        // KB. For 0x00080018 that is 24576 and 8192 bytes; the smaller, 8192, less 17 gives a
        // largest packet of 8175.
        const UINT32 rx = (pba & 0xFFFF) * 1024;
        const UINT32 tx = (pba >> 16) * 1024;
        VekMaskedDebugPrint(kDebugInit, "RxPba is 0x%x, TxPba is 0x%x\n", rx, tx);
        // An empty share (PBA not set, or read as 0) leaves the limit as it is rather than wrap below zero.
        const UINT32 share = early_receive ? tx : (rx < tx ? rx : tx);
        if (share > kFrameOverhead && share < Handle->MaxPacketSize) Handle->MaxPacketSize = share - kFrameOverhead;
    }
    // The family caps come after the FIFO calculation so that they can only lower it: 9216 from
    // the chipset LAN types upwards, and 1500 for a chipset LAN part with PHY type 7.
    if (type >= BREL_MAC_UKB8LAN && Handle->MaxPacketSize > 9216) Handle->MaxPacketSize = 9216;
    if (IsChipsetLan(type) && _VekBrelHw(Handle)->phy.type == 7 && Handle->MaxPacketSize > 1500) {
        Handle->MaxPacketSize = 1500;
    }
    // The chipset LAN's latency tolerance is computed from the largest frame (with its FCS): without it every link
    // check of the later generations fails.
    if (IsChipsetLan(type)) _VekBrelHw(Handle)->mac.max_frame_size = Handle->MaxPacketSize + 4;
    return limit;
}

// ---- Register access ---------------------------------------------------------------------------------------------

namespace {

VEK_STATUS CheckMappedOffset(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER *Offset) {
    const VEK_MAC_TYPE type = MacType(Handle);
    // The M103 offset is translated first and written back through the pointer, so the range
    // checks below and the caller's access both use the translated offset. Testing the
    // untranslated one could let a wrong address through.
    if (type == BREL_MAC_M103) *Offset = _VekM103TranslateMacRegister(Handle, *Offset);
    // A 32-bit access must lie wholly inside the 128 KB window.
    if (*Offset > kLastRegisterOffset) return VEK_INVALID_MAC_REGISTER;
    // For types below 6 the range 0x5800 to 0xFFFF is refused although it lies inside the window.
    if (type < 6 && *Offset >= 0x5800 && *Offset <= 0xFFFF) return VEK_INVALID_MAC_REGISTER;
    // Without a mapped window there is nothing behind the offset.
    if (Handle->RegisterSet == nullptr) return VEK_IO_FAILURE;
    return VEK_SUCCESS;
}

}  // namespace

VEK_STATUS _VekBrelReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    // Offset is this function's own copy, which the check may replace with the translated offset.
    // The window pointer may be used only after this check has succeeded.
    const VEK_STATUS status = CheckMappedOffset(Handle, &Offset);
    if (status != VEK_SUCCESS) return status;
    *Value = VekReadRegister32(static_cast<UINT8 *>(Handle->RegisterSet) + Offset);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_STATUS status = CheckMappedOffset(Handle, &Offset);
    if (status != VEK_SUCCESS) return status;
    VekWriteRegister32(static_cast<UINT8 *>(Handle->RegisterSet) + Offset, Value);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelReadMacRegisterIo32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    if (Handle->HardwareIoAddress == 0) return VEK_IO_FAILURE;
    if (Offset > kLastRegisterOffset) return VEK_INVALID_MAC_REGISTER;
    // The port pair works as index and data: the offset goes to the base port and the value is
    // then read at base + 4. The two accesses belong together, because another index write in
    // between would redirect the data access to a different register.
    VekWritePort32(Handle->HardwareIoAddress, Offset);
    *Value = VekReadPort32(static_cast<UINT16>(Handle->HardwareIoAddress + 4));
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelWriteMacRegisterIo32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Handle->HardwareIoAddress == 0) return VEK_IO_FAILURE;
    if (Offset > kLastRegisterOffset) return VEK_INVALID_MAC_REGISTER;
    // The index must be written first: with a base of 0xE000 the offset goes to 0xE000 and the
    // value to 0xE004. No M103 translation is done on this road, unlike in the mapped accessors.
    VekWritePort32(Handle->HardwareIoAddress, Offset);
    VekWritePort32(static_cast<UINT16>(Handle->HardwareIoAddress + 4), Value);
    return VEK_SUCCESS;
}

UINT32 _VekM103TranslateMacRegister(VEK_ADAPTER_HANDLE, UINT32 Register) {
    return zuvo_translate_register_m103(Register);
}

// ---- Capabilities and register windows -----------------------------------------------------------------------

// The defaults of each offload the adapter has, in this order: segmentation, MAC security, IP security, tuple
// filters, time sync.
void _VekBrelInitOffloadDefaults(VEK_ADAPTER_HANDLE Handle) {
    if (VekIsOffloadCapable(Handle, VEK_OFFLOAD_TSO) == TRUE) (void)_VekSetupTsoDefaults(Handle);
    if (VekIsOffloadCapable(Handle, VEK_OFFLOAD_MACSEC) == TRUE) (void)_VekBrelSetupMacSecDefaults(Handle);
    if (VekIsOffloadCapable(Handle, VEK_OFFLOAD_IPSEC) == TRUE) (void)_VekSetupIpSecDefaults(Handle);
    if (VekIsOffloadCapable(Handle, VEK_OFFLOAD_TUPLE) == TRUE) (void)_VekBrelSetupTupleDefaults(Handle);
    if (VekIsOffloadCapable(Handle, VEK_OFFLOAD_TIMESYNC) == TRUE) (void)_VekBrelSetupTimesyncDefaults(Handle);
}

VEK_STATUS _VekBrelInitializeOffloadCapabilities(VEK_ADAPTER_HANDLE Handle) {
    const VEK_MAC_TYPE type = MacType(Handle);
    // Types below 20 are answered as not implemented and SupportedOffload is left as it was.
    if (type < 20) return VEK_NOT_IMPLEMENTED;
    // The mask starts from a base for the type and gains bits by type. Type 62 ends at 0x6055 |
    // 0x88000 | 0x8010000 = 0x809E055, and type 64 at 0x2055 | 0x8010000 | 0x5600000 | 0x40000 =
    // 0xD652055.
    UINT32 offload = (type == 52 || type == 53 || type == 54 || type == 62) ? 0x6055 : 0x2055;
    if (type == 62) offload |= 0x88000;
    if (type == 31 || type == 52) offload |= 0x10000;
    if (type == 62 || type > 63) offload |= 0x8010000;
    if (type > 63) offload |= 0x5600000;
    if (type == 64 || type == 65 || type == 67) offload |= 0x40000;
    Handle->OffloadInfo.SupportedOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(offload);
    return VEK_SUCCESS;
}

UINT32 _VekBrelGetMsixMemorySize(VEK_ADAPTER_HANDLE Handle) {
    const VEK_MAC_TYPE type = MacType(Handle);
    return (type == 31 || type >= 60) ? BREL_MSIX_WINDOW : 0;
}

UINT32 _VekBrelGetAdapterMsiXInterruptMask(VEK_ADAPTER_HANDLE Handle) {
    const VEK_MAC_TYPE type = MacType(Handle);
    // The tests do not overlap, and types they leave out, such as 61, get an empty mask. Types 62
    // to 67 get 25 bits, while type 31 and those above 67 get 5.
    if (type == 60) return 0xC0000F0F;
    if (type == 31 || type > 67) return 0x1F;
    if (type >= 62 && type <= 67) return 0x1FFFFFF;
    return 0;
}

UINT32 _VekBrelGetIpSecMaxSaCount(VEK_ADAPTER_HANDLE Handle) { return MacType(Handle) >= 62 ? 256 : 0; }

BOOLEAN _VekBrelIsHalVexCapable(VEK_ADAPTER_HANDLE Handle) {
    const VEK_MAC_TYPE type = MacType(Handle);
    return type > 61 || type == 52;
}

UINT32 _VekBrelGetUsedSaCount(VEK_ADAPTER_HANDLE Handle) {
    UINT32 status = 0;
    (void)VekReadMacRegister32(Handle, 0xB408, &status);
    // The count is nine bits wide, bits 8 to 16, because the table can hold 256 entries: a
    // register value of 0x10000 gives 256, which eight bits would cut to 0.
    return (status >> 8) & 0x1FF;
}

void *_VekBrelGetRegisterSetAddress(VEK_ADAPTER_HANDLE Handle, VEK_PHYSICAL_ADDRESS *PhysicalAddress) {
    // The output is cleared before the handle is checked, so a caller with a bad handle finds 0
    // there and not an old address.
    if (PhysicalAddress != nullptr) *PhysicalAddress = 0;
    if (!_VekIsHandleValid(Handle)) return nullptr;
    if (PhysicalAddress != nullptr) *PhysicalAddress = Handle->HardwarePhysicalAddress;
    return Handle->RegisterSet;
}

PORT_ADDR _VekBrelGetRegisterSetIoAddress(VEK_ADAPTER_HANDLE Handle) {
    return _VekIsHandleValid(Handle) ? Handle->HardwareIoAddress : 0;
}

VEK_STATUS _VekBrelConfigurePciCsr(VEK_ADAPTER_HANDLE Handle) {
    const VEK_MAC_TYPE type = MacType(Handle);
    // Only types 54 to 57 and those above 63 have these configuration space windows. The refusal
    // here is what makes an open fail when it has no other way to the registers.
    if (!((type >= 54 && type <= 57) || type > 63)) return VEK_RESOURCE_IS_UNAVAILABLE;
    VekMaskedDebugPrint(kDebugInit, "Registers for access to the CSR via PCI I/O Configuration Space - configured\n");
    _VekConfigurePciCsrWindows(Handle, 38, 39, 0x80000000);
    return VEK_SUCCESS;
}

BOOLEAN _VekBrelIsPciCsrSupported(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(kDebugInit, "Checking if the access to CSR via PCI I/O Configuration Space is allowed\n");
    // The windows are configured before the probe, since the STATUS read below depends on them in
    // this mode.
    if (_VekBrelConfigurePciCsr(Handle) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugInit, "Access to CSR via I/O PCI is not supported for this device\n");
        return FALSE;
    }
    UINT32 value = 0;
    const VEK_STATUS status = VekReadMacRegister32(Handle, kStatus, &value);
    if (status == VEK_SUCCESS) VekMaskedDebugPrint(kDebugInit, "CSR via PCI I/O: STATUS #%08X\n", value);
    // Both 0 and all ones are taken as no answer, so a read that reports success is still rejected
    // when the value shows that no register was reached.
    if (status == VEK_SUCCESS && value != 0 && value != 0xFFFFFFFF) return TRUE;
    VekMaskedDebugPrint(kDebugInit, "CSR via PCI I/O: STATUS RD error (#%08x)\n", status);
    return FALSE;
}

// ---- Flash window and identification --------------------------------------------------------------------------

namespace {

constexpr VEK_REGISTER kFla = 0x1C;
constexpr VEK_REGISTER kFlaM141 = 0x1201C;
constexpr VEK_REGISTER kFlop = 0x1038 + 4;
constexpr VEK_REGISTER kFlashBarControl = 0x5BFC;
constexpr VEK_REGISTER kFlashBarControlM120 = 0x5BBC;
constexpr VEK_REGISTER kJedecId = 0x12068;
// Covers the size field in bits 8 to 10 and bit 13 of the flash BAR control register, the same
// bits from which the size limit is worked out later. If all of them are 0, the board has no flash
// window.
constexpr UINT32 kNoFlashMask = 0x2700;
// The first mapping reaches the parallel parts' command address 0x5555 itself (a window of 0x5555 bytes ends
// just below it, and the id command could not be given).
constexpr UINT32 kFlashMapLength = 0x5556;

// Gives no status: the value starts at 0, so callers that test bits normally see a failed read as
// bits that are not set.
UINT32 ReadRegister(VEK_ADAPTER_STRUCTURE *Adapter, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Adapter, Offset, &value);
    return value;
}

VEK_REGISTER FlashBarControl(VEK_MAC_TYPE Type) { return Type == BREL_MAC_M120 ? kFlashBarControlM120 : kFlashBarControl; }

// Marks the part as absent with id 0xFFFF and zero sizes. FlashAddress and MappedFlashAddress are
// left alone, so a caller that holds a mapping has to undo it itself.
void NoFlash(VEK_ADAPTER_STRUCTURE *Adapter) {
    Adapter->FlashInfo.ActualFlashSize = 0;
    Adapter->FlashInfo.UsableFlashSize = 0;
    Adapter->FlashInfo.FlashId = 0xFFFF;
    Adapter->FlashInfo.FlashWritePercentage = 0;
    Adapter->FlashInfo.FlashChipInfo.FlashId = 0xFFFF;
}

}  // namespace

VEK_STATUS _VekBrelDetectFlash(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device) {
    const VEK_MAC_TYPE type = MacType(Adapter);
    UINT64 window = VekGetMemoryResource(Device, 1, VEK_IO_TYPE_MEM);
    if (type >= BREL_MAC_M141) {
        const UINT32 id = ReadRegister(Adapter, kJedecId);
        // All ones in the low byte or in the upper three bytes means no part answered. The id is
        // then marked absent and no window is reported.
        if ((id & 0xFF) == 0xFF || (id >> 8) == 0xFFFFFF) {
            Adapter->FlashInfo.FlashId = 0xFFFF;
            window = 0;
        } else {
            const UINT32 byte1 = (id >> 8) & 0xFF, byte2 = (id >> 16) & 0xFF, byte3 = id >> 24;
            // The id is normally the first two id bytes: 0x1540EF00 gives 0xEF40. For maker byte
            // 0xBF the last byte is used instead of the middle one, so 0x4125BF00 gives 0xBF41.
            Adapter->FlashInfo.FlashId = static_cast<UINT16>(byte1 == 0xBF ? (0xBF00 | byte3) : (byte1 << 8 | byte2));
            window = (ReadRegister(Adapter, kFlashBarControl) & kNoFlashMask) == 0
                         ? 0
                         : Adapter->HardwarePhysicalAddress + BREL_REGISTER_WINDOW;
        }
    } else if ((type >= BREL_MAC_M115 && type <= 63) || type == 31) {
        // resource 1 as it is
    } else if (type >= BREL_MAC_M120 && type <= BREL_MAC_M145) {
        // On these parts the flash follows directly behind the register window in the same memory
        // resource, so its address is computed rather than read from a resource of its own.
        window = (ReadRegister(Adapter, FlashBarControl(type)) & kNoFlashMask) == 0
                     ? 0
                     : Adapter->HardwarePhysicalAddress + BREL_REGISTER_WINDOW;
    } else if (type == BREL_MAC_WDF_YTC) {
        // The flash controller lies inside the register window, where the shared code also finds it.
        window = VekGetMemoryResource(Device, 0, VEK_IO_TYPE_MEM);
        if (window != 0) window += 0xE000;
    }
    Adapter->FlashInfo.FlashAddress = window;
    return window != 0 ? VEK_SUCCESS : VEK_FLASH_DOES_NOT_EXIST;
}

void _VekBrelSerialFlashDetectRegisters(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_SERIAL_FLASH_OFFSETS &offsets = Adapter->FlashInfo.SerialFlashOffsets;
    std::memset(&offsets, 0, sizeof offsets);
    offsets._VekEnableSerialFlashInterface = _VekBrelSerialFlashEnableBitInterface;
    offsets._VekDisableSerialFlashInterface = _VekBrelSerialFlashDisableBitInterface;
    if (MacType(Adapter) == 7) {
        // In the data description the last number is the bit position of the mask before it:
        // 0x40000 is 1 << 18 here, and 8 is 1 << 3 in the other branch. The two have to be changed
        // together.
        offsets.FlashClockRegister = {kCtrlExt, 0x40, 0x80};
        offsets.FlashDataRegister = {0, 0x80000, 0x40000, 18};
    } else {
        const VEK_REGISTER fla = MacType(Adapter) == BREL_MAC_M141 ? kFlaM141 : kFla;
        offsets.FlashClockRegister = {fla, 1, 2};
        offsets.FlashDataRegister = {fla, 4, 8, 3};
    }
}

void _VekBrelFlswFlashDetectRegisters(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_FLSW_FLASH_OFFSETS &offsets = Adapter->FlashInfo.FlswFlashOffsets;
    // The offsets are cleared for every type and filled only for the M141, so a zero offset means
    // the part has no such sequencer.
    std::memset(&offsets, 0, sizeof offsets);
    if (MacType(Adapter) == BREL_MAC_M141) {
        offsets.FlashFlswCtlRegister.RegisterOffset = 0x12048;
        offsets.FlashFlswDataRegister.RegisterOffset = 0x1204C;
        offsets.FlashFlswCntRegister.RegisterOffset = 0x12050;
    }
}

void _VekBrelSerialFlashEnableBitInterface(VEK_ADAPTER_STRUCTURE *Adapter) {
    if (MacType(Adapter) == 7) {
        // The lines are brought to rest, with chip select high, data low and clock low, before the
        // pins are handed over, so the flash does not see a stray command.
        _VekSerialFlashSetCS(Adapter, 1);
        _VekSerialFlashSetSI(Adapter, 0);
        _VekSerialFlashLowerClock(Adapter);
        UINT32 ctrl = ReadRegister(Adapter, 0);
        ctrl = (ctrl & ~0x400000u) | 0x800000u;
        // The CTRL_EXT bits are written twice: first 0xC00 alone, then again with 0x10 added, so
        // the last bit is switched on only once the other settings are in place. The disable
        // function takes them back in the reverse order.
        const UINT32 ctrl_ext = ReadRegister(Adapter, kCtrlExt) | 0xC00;
        (void)VekWriteMacRegister32(Adapter, 0, ctrl);
        (void)VekWriteMacRegister32(Adapter, kCtrlExt, ctrl_ext);
        (void)VekWriteMacRegister32(Adapter, kCtrlExt, ctrl_ext | 0x10);
        return;
    }
    // Uses the offset stored by _VekBrelSerialFlashDetectRegisters, which therefore must have run
    // first. Bit 0x10 requests the interface and bit 0x20 is the grant; the wait is at most 10000
    // times 100 microseconds, about one second.
    const VEK_REGISTER fla = Adapter->FlashInfo.SerialFlashOffsets.FlashClockRegister.RegisterOffset;
    (void)VekWriteMacRegister32(Adapter, fla, ReadRegister(Adapter, fla) | 0x10);
    for (UINT32 poll = 0; poll < 10000; ++poll) {
        if (ReadRegister(Adapter, fla) & 0x20) break;
        VekDelayMicroseconds(100);
    }
    _VekSerialFlashSetCS(Adapter, 1);
    _VekSerialFlashSetSI(Adapter, 0);
    _VekSerialFlashLowerClock(Adapter);
}

void _VekBrelSerialFlashDisableBitInterface(VEK_ADAPTER_STRUCTURE *Adapter) {
    if (MacType(Adapter) == 7) {
        // The lines go back to rest while they are still under software control. After that the
        // request bit 0x10 is dropped first and the pin settings follow.
        _VekSerialFlashSetCS(Adapter, 1);
        _VekSerialFlashSetSI(Adapter, 0);
        _VekSerialFlashLowerClock(Adapter);
        (void)VekWriteMacRegister32(Adapter, kCtrlExt, ReadRegister(Adapter, kCtrlExt) & ~0x10u);
        (void)VekWriteMacRegister32(Adapter, 0, ReadRegister(Adapter, 0) & ~0x800000u);
        (void)VekWriteMacRegister32(Adapter, kCtrlExt, ReadRegister(Adapter, kCtrlExt) & ~0xC00u);
        return;
    }
    const VEK_REGISTER fla = Adapter->FlashInfo.SerialFlashOffsets.FlashClockRegister.RegisterOffset;
    (void)VekWriteMacRegister32(Adapter, fla, ReadRegister(Adapter, fla) & ~0x10u);
}

// The chipset flash controller: its registers mapped for the shared code, the gigabit region's size from the
// region register. A region whose limit lies below its base would wrap the size: no flash.
static VEK_STATUS MapChipsetFlash(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_FLASH_INFORMATION &flash = Adapter->FlashInfo;
    VekMaskedDebugPrint(kDebugInit, "Flash Address: %08X'%08X\n", static_cast<UINT32>(flash.FlashAddress >> 32),
                        static_cast<UINT32>(flash.FlashAddress));
    if (flash.FlashAddress == 0) return VEK_FLASH_DOES_NOT_EXIST;
    VekMaskedDebugPrint(kDebugInit, "Mapping UKB8 Flash Controller\n");
    UINT32 length = kUkb8FlashWindow;
    void *mapped = nullptr;
    const VEK_STATUS status = VekMmapAddress(&mapped, flash.FlashAddress, &length);
    if (status != VEK_SUCCESS) return status;
    if (mapped == nullptr) return VEK_FLASH_DOES_NOT_EXIST;
    const UINT32 region = _VekZUVOReadUkb8Reg(Adapter, static_cast<u8 *>(mapped), 0);
    // Base and limit are 13-bit numbers of 4 KB blocks, and the limit block belongs to the region.
    // A value of 0x00020001 has base 1 and limit 2, which gives (2 - 1) * 4096 + 4096 = 8192
    // bytes.
    const UINT32 base = region & 0x1FFF, limit = (region >> 16) & 0x1FFF;
    if (limit < base) {
        VekUnmapAddress(mapped, flash.FlashAddress, kUkb8FlashWindow);
        NoFlash(Adapter);
        return VEK_FLASH_DOES_NOT_EXIST;
    }
    // The mapping is stored only after the region has been accepted. From here on
    // _VekBrelMapAndIdFlash returns early and FreeModuleResources is responsible for the unmap.
    flash.MappedFlashAddress = mapped;
    _VekBrelHw(Adapter)->flash_address = static_cast<u8 *>(mapped);
    VekMaskedDebugPrint(kDebugInit, "UKB8 Flash Controller Registers Mapped to: %8.8x", static_cast<UINT32>(reinterpret_cast<UINTN>(mapped)));
    VekMaskedDebugPrint(kDebugInit, "Reading flash size from UKB8 flash controller register 0\n");
    const UINT32 size = (limit - base) * 4096 + 4096;
    VekMaskedDebugPrint(kDebugInit, "Flash Size = 0x%08x\n", size);
    // A fixed id, not one read from the chip. It is not zero, so _VekBrelGetFlashAddress accepts
    // the window.
    flash.FlashId = 0xA086;
    flash.FlashWritePercentage = 0;
    flash.FlashChipInfo.FlashId = 0xFFFF;
    flash.ActualFlashSize = size;
    flash.UsableFlashSize = size;
    return VEK_SUCCESS;
}

// The m141's part is reached through its FLSW sequencer only: identified by serial commands, or by the pseudo id of
// a secured part, limited by the flash BAR control's size field, and then served by the generation's own flash
// operations. Once identified (a usable size) it is not identified again.
static VEK_STATUS MapAndIdM141Flash(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_FLASH_INFORMATION &flash = Adapter->FlashInfo;
    const VEK_FLASH_MODE mode = VekGetFlashProgrammingMode(Adapter);
    // The usable size is the mark of an identified part here, because this road never leaves a
    // mapped address that could serve as one.
    if (mode != VEK_NO_FLASH_DETECTED && flash.UsableFlashSize != 0) return VEK_SUCCESS;
    if (mode == VEK_NO_FLASH_DETECTED) {
        NoFlash(Adapter);
        return VEK_SUCCESS;
    }
    VekMaskedDebugPrint(kDebugInit, "Flash Address: %08X'%08X\n", static_cast<UINT32>(flash.FlashAddress >> 32),
                        static_cast<UINT32>(flash.FlashAddress));
    if (mode == VEK_PROTECTED_FLASH_MODE) {
        (void)_VekM141GetSecuredFlashId(Adapter);
    } else if (_VekSerialGetFlashInformation(Adapter) == VEK_SUCCESS) {
        (void)_VekBrelSetFlashOpcodesInRegisterSet(Adapter);
    }
    // Size and id are kept in locals while the limit is applied, and are written back only once
    // the size is known not to be 0.
    UINT32 size = flash.ActualFlashSize;
    const UINT16 id = flash.FlashId;
    flash.FlashChipInfo.FlashSize = size;
    const UINT32 control = ReadRegister(Adapter, kFlashBarControl);
    // The size field gives 64 KB << n. With field 3 the limit is 0x80000, and with bit 13 clear
    // 0x20000 is taken off, leaving 0x60000. Limits below 0x40000 are not reduced.
    UINT32 limit = 0x10000u << ((control >> 8) & 0x7);
    if (!(control & 0x2000) && limit >= 0x40000) limit -= 0x20000;
    if (limit < size) {
        VekMaskedDebugPrint(kDebugInit, "Physical flash size is larger than EEPROM setting - setting flash size to %d\n", limit);
        size = limit;
    }
    if (size == 0) {
        flash.ActualFlashSize = 0;
        flash.UsableFlashSize = 0;
        flash.FlashId = 0;
        flash.MappedFlashAddress = nullptr;
        VekMaskedDebugPrint(kDebugFlashSize, "_VekBrelMapAndIdFlash: Cannot detect flash size (it is 0!)\n");
        return VEK_FLASH_DOES_NOT_EXIST;
    }
    flash.ActualFlashSize = size;
    flash.FlashWritePercentage = 0;
    flash.FlashId = id;
    flash.MappedFlashAddress = nullptr;
    _VekM141InitFlashFunctions(Adapter);
    // Set last, since a usable size that is not 0 stops later calls from identifying the part
    // again. It is taken from ActualFlashSize after the flash functions have been set up.
    flash.UsableFlashSize = flash.ActualFlashSize;
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelMapAndIdFlash(VEK_ADAPTER_STRUCTURE *Adapter) {
    const VEK_MAC_TYPE type = MacType(Adapter);
    VEK_FLASH_INFORMATION &flash = Adapter->FlashInfo;
    VekMaskedDebugPrint(kDebugFlashEntry, "Entering VekBrelMapAndIdFlash, MacType: %x\n", static_cast<UINT32>(type));
    // The flash queries of this module all come through here, and a part that is already mapped
    // returns at once. An adapter opened without the flash flag is reported as having none,
    // whatever is fitted.
    if (type == BREL_MAC_M145 || !(Adapter->InitFlags & VEK_INIT_FLAG_FLASH)) {
        NoFlash(Adapter);
        return VEK_FLASH_DOES_NOT_EXIST;
    }
    if (type == BREL_MAC_M141) return MapAndIdM141Flash(Adapter);
    if (flash.MappedFlashAddress != nullptr) return VEK_SUCCESS;
    if (IsChipsetLan(type) && !_VekBrelHw(Adapter)->mac.is_fpga) return MapChipsetFlash(Adapter);
    if (IsChipsetLan(type)) {
        NoFlash(Adapter);
        return VEK_FLASH_DOES_NOT_EXIST;
    }
    // The Falnu generation has a flash only where it keeps its NVM there.
    if ((type == 30 || type == 31) && !_VekBrelIsFalnuOnboardNvmFlash(Adapter)) {
        // A Falnu board without NVM flash succeeds with all sizes 0, so callers have to look at
        // the size and not at the status alone.
        flash.ActualFlashSize = 0;
        flash.FlashId = 0;
        flash.UsableFlashSize = 0;
        return VEK_SUCCESS;
    }
    VekMaskedDebugPrint(kDebugInit, "Flash Address: %08X'%08X\n", static_cast<UINT32>(flash.FlashAddress >> 32),
                        static_cast<UINT32>(flash.FlashAddress));
    if (flash.FlashAddress == 0) return VEK_FLASH_DOES_NOT_EXIST;

    // The part is mapped twice: first a small window, large enough to give the id command, and
    // then, with the size known, the whole usable flash.
    UINT32 length = kFlashMapLength;
    void *mapped = nullptr;
    if (VekMmapAddress(&mapped, flash.FlashAddress, &length) != VEK_SUCCESS || mapped == nullptr) {
        return VEK_FLASH_DOES_NOT_EXIST;
    }
    // The temporary mapping is published in the adapter because the id routines work on the
    // adapter and get no address of their own.
    flash.MappedFlashAddress = mapped;
    flash.UsableFlashSize = length;
    UINT32 size = 0;
    UINT16 id = 0;
    if (type <= 10 && type != 7) {
        // The older discrete MACs' parallel part answers its id in the window.
        (void)_VekGetFlashIdAndSize(Adapter, &size, &id);
    } else {
        // The other parts are asked by serial commands. The M130LAN can carry either kind, so if
        // the serial query fails its results are dropped and the parallel query is tried.
        const VEK_STATUS serial = _VekSerialGetFlashInformation(Adapter);
        size = flash.ActualFlashSize;
        id = flash.FlashId;
        if (type == BREL_MAC_M130LAN && serial != VEK_SUCCESS) {
            size = 0;
            id = 0;
            (void)_VekGetFlashIdAndSize(Adapter, &size, &id);
        }
        // The opcodes are written only after a successful serial query, because they come from the
        // chip description which that query fills.
        if (serial == VEK_SUCCESS && type >= BREL_MAC_M115) (void)_VekBrelSetFlashOpcodesInRegisterSet(Adapter);
        if (type == 30 || type == 31) _VekBrelFalnuIdentifyFlash(Adapter, serial, &size, &id);
    }
    flash.FlashChipInfo.FlashSize = size;
    VekMaskedDebugPrint(kDebugInit, "Flash ID: %04X Size: %08X\n", id, size);
    // The small window is given back with the length the mapping call left in the variable, before
    // the same address is mapped again at full size.
    VekUnmapAddress(flash.MappedFlashAddress, flash.FlashAddress, length);
    flash.MappedFlashAddress = nullptr;

    flash.ActualFlashSize = size;
    // The board's setting may be smaller than the chip. Types below M120 read it from the NVM and
    // later ones from the flash BAR control register. Types 30 and 31 use the size as identified.
    if (type != 30 && type != 31) {
        UINT32 limit = 0;
        if (type < BREL_MAC_M120) {
            limit = _VekBrelGetEepromFlashSize(Adapter);
        } else {
            const UINT32 control = ReadRegister(Adapter, FlashBarControl(type));
            limit = 0x10000u << ((control >> 8) & 0x7);
            if (!(control & 0x2000) && limit >= 0x40000) limit -= 0x20000;
        }
        if (limit < size) {
            VekMaskedDebugPrint(kDebugInit, "Physical flash size is larger than EEPROM setting - setting flash size to %d\n", limit);
            // Only the local size is reduced. ActualFlashSize was stored above and keeps the
            // chip's physical size, while the mapping and UsableFlashSize follow the limit.
            size = limit;
        }
    }
    if (size == 0) {
        // Nothing usable either: the first mapping's length must not pass for the flash's size.
        flash.ActualFlashSize = 0;
        // Clearing FlashAddress below makes the failure lasting: later calls stop at the address
        // check and do not probe the part again.
        flash.UsableFlashSize = 0;
        flash.FlashAddress = 0;
        flash.FlashId = 0;
        flash.MappedFlashAddress = nullptr;
        VekMaskedDebugPrint(kDebugFlashSize, "_VekBrelMapAndIdFlash: Cannot detect flash size (it is 0!)\n");
        return VEK_FLASH_DOES_NOT_EXIST;
    }
    length = size;
    mapped = nullptr;
    // A failed second mapping still counts as an identified flash, with size and id filled in.
    // Code that needs the address has to check the pointer, as _VekBrelGetFlashAddress does.
    if (VekMmapAddress(&mapped, flash.FlashAddress, &length) == VEK_SUCCESS) flash.MappedFlashAddress = mapped;
    flash.FlashWritePercentage = 0;
    flash.FlashId = id;
    flash.UsableFlashSize = size;
    if (type == BREL_MAC_M120 && flash.MappedFlashAddress != nullptr) {
        // The first read after mapping is made here and its value only printed, so that later
        // readers on the M120 do not get it.
        const UINT8 first = VekReadRegister8(flash.MappedFlashAddress);
        VekMaskedDebugPrint(kDebugInit, "Workaround for first FLASH read: value 0x%02X (0x%08x)\n", first, 0u);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelGetFlashChipId(VEK_ADAPTER_HANDLE Handle, UINT16 *ChipId) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (ChipId == nullptr) return VEK_INVALID_PARAMETER;
    (void)_VekBrelMapAndIdFlash(Handle);
    *ChipId = Handle->FlashInfo.FlashId;
    // The mapping result is ignored on purpose in this and the next two queries: the status comes
    // from looking up the id, while the output is filled even when the id is unknown.
    return _VekLookupFlashChipIdAndStatus(Handle->FlashInfo.FlashId, nullptr);
}

VEK_STATUS _VekBrelGetFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Size == nullptr) return VEK_INVALID_PARAMETER;
    (void)_VekBrelMapAndIdFlash(Handle);
    *Size = Handle->FlashInfo.UsableFlashSize;
    return _VekLookupFlashChipIdAndStatus(Handle->FlashInfo.FlashId, nullptr);
}

VEK_STATUS _VekBrelGetFlashInfoStructure(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_INFORMATION *Info) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Info == nullptr) return VEK_INVALID_PARAMETER;
    (void)_VekBrelMapAndIdFlash(Handle);
    *Info = Handle->FlashInfo;
    return _VekLookupFlashChipIdAndStatus(Handle->FlashInfo.FlashId, nullptr);
}

VEK_STATUS _VekBrelGetFlashAddress(VEK_ADAPTER_HANDLE Handle, void **VirtualAddress,
                                   VEK_PHYSICAL_ADDRESS *PhysicalAddress) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (VirtualAddress == nullptr) return VEK_INVALID_PARAMETER;
    (void)_VekBrelMapAndIdFlash(Handle);
    const VEK_FLASH_INFORMATION &flash = Handle->FlashInfo;
    // All three are needed, because identification can succeed without a mapping, as on the M141,
    // which is reached by its sequencer and never has an address to hand out.
    if (flash.FlashId == 0 || flash.FlashAddress == 0 || flash.MappedFlashAddress == nullptr) {
        return VEK_FLASH_DOES_NOT_EXIST;
    }
    *VirtualAddress = flash.MappedFlashAddress;
    if (PhysicalAddress != nullptr) *PhysicalAddress = flash.FlashAddress;
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelSetFlashOpcodesInRegisterSet(VEK_ADAPTER_STRUCTURE *Adapter) {
    VekMaskedDebugPrint(0x90200, "Entering _VekBrelSetFlashOpcodesInRegisterSet - programming FLOP register\n");
    const VEK_MAC_TYPE type = MacType(Adapter);
    const VEK_FLASH_CHIP_INFORMATION &chip = Adapter->FlashInfo.FlashChipInfo;
    UINT32 flop = 0;
    if (type >= BREL_MAC_M115 || type == 30 || type == 31) {
        // The chip erase opcode is in the low byte and the small sector erase opcode in the next.
        // With 0xC7 and 0x20 this gives 0x20C7; on types 30 and 31 a 4096-byte sector and a maker
        // other than 0xBF make it 0x520C7.
        flop = chip.ChipErase | static_cast<UINT32>(chip.SmallSectorErase) << 8;
        if (type == 30 || type == 31) {
            if (chip.SmallSectorSize == 4096) flop |= 0x10000;
            if ((chip.FlashId >> 8) != 0xBF) flop |= 0x40000;
        }
        (void)VekWriteMacRegister32(Adapter, kFlop, flop);
    }
    VekMaskedDebugPrint(0x80200, "Wrote 0x%08X to FLOP offset 0x%08X register\n", flop, kFlop);
    return VEK_SUCCESS;
}

// The NVM's flash-size field: 64 KB << n, less 128 KB on the later generations whose "whole part" bit is clear.
// An invalid NVM, or a word that cannot be read, allows 64 KB.
UINT32 _VekBrelGetEepromFlashSize(VEK_ADAPTER_HANDLE Handle) {
    constexpr UINT32 kSmallest = 0x10000;
    if (!_VekBrelIsEepromValid(Handle)) return kSmallest;
    const VEK_MAC_TYPE type = MacType(Handle);
    UINT16 word = 0;
    UINT32 n = 0;
    if (type == BREL_MAC_M144) {
        if (VekReadEeprom16(Handle, 0x28, &word) != VEK_SUCCESS) return kSmallest;
        n = (word >> 1) & 0x7;
    } else if (type >= BREL_MAC_M141) {
        if (VekReadEeprom16(Handle, 0x11, &word) != VEK_SUCCESS) return kSmallest;
        n = word & 0x7;
        // Field values below 3 are treated as the smallest size on these parts, so 1 and 2 also
        // give 64 KB.
        if (n < 3) n = 0;
    } else {
        if (VekReadEeprom16(Handle, 0x0F, &word) != VEK_SUCCESS) return kSmallest;
        // Types before M111 use two bits, later ones three. A word of 0x0600 gives 3 on the older
        // parts, which is 512 KB, and 6 on the newer ones, which is 4 MB.
        n = (word & 0x0700u) >> (type < BREL_MAC_M111 ? 9 : 8);
    }
    const UINT32 size = kSmallest << n;
    if (type < BREL_MAC_M120) return size;
    const UINT16 whole_word = type == BREL_MAC_M120 ? 0x0F : 0x28;
    const UINT16 whole_bit = type == BREL_MAC_M120 ? 0x20 : 0x01;
    if (VekReadEeprom16(Handle, whole_word, &word) != VEK_SUCCESS) return kSmallest;
    // With the bit clear, a size of 0x40000 becomes 0x20000, while 0x20000 itself stays. The lower
    // bound keeps the subtraction from reaching 0.
    return !(word & whole_bit) && size >= 0x40000 ? size - 0x20000 : size;
}

VEK_STATUS _VekBrelGetFlashVerifyStartOffset(VEK_ADAPTER_HANDLE Handle, UINT32 *ImageStart) {
    // The 8192 bytes are added to what the caller passes in, so the variable must hold a start
    // offset already. Other types leave it unchanged, and a null pointer is accepted.
    if (ImageStart != nullptr && MacType(Handle) == 31) *ImageStart += 8192;
    return VEK_SUCCESS;
}
