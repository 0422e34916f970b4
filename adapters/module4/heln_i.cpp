// Adapter module 4: bring-up and release of a port, register access through the memory and indexed windows, the
// MAC scripts, link state and loopback, station address and statistics.
#include <cstring>
#include <initializer_list>

#include "heln.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekdevice.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"

namespace {

// Upper limit in bytes. The bring-up lowers the adapter's MaxPacketSize when one contiguous
// allocation cannot hold this much: a largest block of 1024 gives 1024.
constexpr UINT32 kMaxPacketSize = 2048;
constexpr UINT32 kLastRegister = HELN_REGISTER_WINDOW_BYTES - 4;  // the last offset whose dword is in the window
constexpr VEK_DEVICE_FAMILY kFamily = 4;
constexpr UINT16 kBlank = 0xFFFF;

// The per-port register groups lie 0x200 bytes apart in the indexed space: port 0 adds 0, port 1
// adds 0x200, port 3 adds 0x600. Port 1's copy of 0x2808 is therefore 0x2A08.
UINT32 PortBase(const heln_hw *Hw) { return static_cast<UINT32>(Hw->lan_id) << 9; }
bool PortZero(const heln_hw *Hw) { return Hw->lan_id == 0; }

UINT32 High(UINT64 Value) { return static_cast<UINT32>(Value >> 32); }
UINT32 Low(UINT64 Value) { return static_cast<UINT32>(Value); }

// Drops the status of the access. The preset zero is what the caller sees when the read leaves its
// output alone, so a result of 0 does not prove that the register held 0.
UINT32 ReadIndexed(VEK_ADAPTER_HANDLE Handle, UINT32 Offset) {
    UINT32 value = 0;
    VekReadIndexedMacRegister32(Handle, Offset, &value);
    return value;
}
void WriteIndexed(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value) {
    VekWriteIndexedMacRegister32(Handle, Offset, Value);
}
// A read-modify-write that can set bits but not clear them. It goes through the port's index
// window twice, so nothing else may change the register in between.
void SetIndexedBits(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Bits) {
    WriteIndexed(Handle, Offset, ReadIndexed(Handle, Offset) | Bits);
}

// Everything the bring-up took, given back; safe on a partly opened adapter. The core frees the adapter without
// calling the module's release when the bring-up fails.
void ReleaseModuleResources(VEK_ADAPTER_STRUCTURE *Adapter) {
    // The pointer is set to null after the unmapping, so a second release finds no mapping left to
    // undo.
    if (Adapter->RegisterSet != nullptr) {
        VekUnmapAddress(Adapter->RegisterSet, Adapter->HardwarePhysicalAddress, HELN_REGISTER_WINDOW_BYTES);
        Adapter->RegisterSet = nullptr;
    }
    // heln_hw lives inside this block, so no helper that goes through _VekHelnHw may run on the
    // adapter from here on.
    _VekFreeMemory(Adapter->AdapterInterface, __FILE__, __LINE__);
    Adapter->AdapterInterface = nullptr;
}

VEK_STATUS FailBringUp(VEK_ADAPTER_STRUCTURE *Adapter, VEK_STATUS Status) {
    ReleaseModuleResources(Adapter);
    return Status;
}

// A blank part is never started: an NVM probe that reads all ones, or cannot be read at all, takes bit 31 away.
void ProbeNvm(VEK_ADAPTER_STRUCTURE *Adapter) {
    UINT16 flash = 0;
    UINT16 eeprom = 0;
    const bool flash_read = VekReadFlash16(Adapter, 5, &flash) == VEK_SUCCESS;
    const bool eeprom_read = VekReadEeprom16(Adapter, 0, &eeprom) == VEK_SUCCESS;
    if (!flash_read || !eeprom_read || flash == kBlank || eeprom == kBlank) {
        // BlankNvm records that transmit and receive were asked for, so it must be set before the
        // next line removes the flag. With it, _VekHelnStartAdapter can tell a refused start,
        // which is an error, from a port opened without traffic, whose start succeeds and does
        // nothing.
        _VekHelnInterface(Adapter)->BlankNvm = (Adapter->InitFlags & VEK_INIT_FLAG_TX_RX) != 0 ? TRUE : FALSE;
        Adapter->InitFlags &= ~VEK_INIT_FLAG_TX_RX;
    }
}

// The link condition of the port: the XAUI lanes of the MAC-side path, or the external PHY's firmware status.
bool LinkUp(VEK_ADAPTER_HANDLE Handle) {
    const heln_hw *hw = _VekHelnHw(Handle);
    if (!hw->phy.loopback_supported) {
        // The link is up when the four low lane bits and the eight status bits under 0x0F0F0000
        // are all set; a lane value of 0x7 means down. Port 0 uses the 0x2800 group, the other
        // ports the group 0x200 above it.
        const UINT32 lanes = ReadIndexed(Handle, PortZero(hw) ? 0x280C : 0x2A0C);
        const UINT32 status = ReadIndexed(Handle, PortZero(hw) ? 0x2800 : 0x2A00);
        return (lanes & 0xF) == 0xF && (status & 0x0F0F0000) == 0x0F0F0000;
    }
    // The page holds the device number in its low five bits and the port above them: port 1 with
    // device 3 gives 35.
    const UINT32 device = hw->lan_id * 32u + 3;
    UINT16 firmware = 0;
    UINT16 status = 0;
    // The status register counts just when the firmware word is exactly 0x70. A failed read is
    // reported as link down, since the result has no room for an error.
    if (VekReadPhyRegister16Ex(Handle, device, 0xD7FD, &firmware) != VEK_SUCCESS || firmware != 0x70) return false;
    return VekReadPhyRegister16Ex(Handle, device, 0x21, &status) == VEK_SUCCESS && (status & 0x8000) != 0;
}

// Changes bit 14 of PHY register (4, 0xC000) and keeps the other bits as read. If the bit already
// has the wanted state nothing is written. _VekHelnGetLoopbackMode reads the same bit back.
VEK_STATUS PhyLoopbackBit(VEK_ADAPTER_HANDLE Handle, bool Set) {
    UINT16 value = 0;
    VEK_STATUS status = VekReadPhyRegister16Ex(Handle, 4, 0xC000, &value);
    if (status != VEK_SUCCESS) return status;
    const bool is_set = (value & 0x4000) != 0;
    if (is_set == Set) return VEK_SUCCESS;
    return VekWritePhyRegister16Ex(Handle, 4, 0xC000, Set ? (value | 0x4000) : (value & ~0x4000));
}

// A counter register pair read as one 64-bit value, low word first.
UINT64 ReadPair(VEK_ADAPTER_HANDLE Handle, UINT32 Low) {
    // A high word of 1 and a low word of 5 give 0x100000005. The halves are widened to 64 bits
    // first, because shifting a 32-bit value by 32 is undefined.
    const UINT64 low = ReadIndexed(Handle, Low);
    const UINT64 high = ReadIndexed(Handle, Low + 4);
    return high << 32 | low;
}

// The counters as data: the register (base +), whether it is the low half of a pair, and the members it adds to.
struct CounterRow {
    UINT32 Offset;
    bool Pair;
    // Pointers to members let AddCounters take the destination from the table, so a new counter
    // needs a row and no code. First is used without a test and must be set.
    UINT64 heln_hw_stats::*First;
    UINT64 heln_hw_stats::*Second;  // or null
};
// The three rows also feed tpt, which makes it their sum: 100 in gptc, 2 in tpc and 1 in tec add
// 103 to it.
constexpr CounterRow kTxCounters[] = {
    {0x2108, true, &heln_hw_stats::gptc, &heln_hw_stats::tpt},
    {0x2118, false, &heln_hw_stats::tpc, &heln_hw_stats::tpt},
    {0x2138, false, &heln_hw_stats::tec, &heln_hw_stats::tpt},
};
constexpr CounterRow kRxCounters[] = {
    {0x2144, true, &heln_hw_stats::gprc, &heln_hw_stats::tpr},
    {0x2154, false, &heln_hw_stats::rpc, &heln_hw_stats::tpr},
    {0x217C, false, &heln_hw_stats::rjc, &heln_hw_stats::tpr},
    {0x2180, false, &heln_hw_stats::crcerrs, &heln_hw_stats::tpr},
    {0x2184, false, &heln_hw_stats::rlec, &heln_hw_stats::tpr},
    {0x2188, false, &heln_hw_stats::rscec, &heln_hw_stats::tpr},
};
// These feed no total, hence the null second member. _VekHelnGetAdapterStatistics reads them,
// while _VekHelnUpdateTxRxStatistics leaves them alone.
constexpr CounterRow kOtherCounters[] = {
    {0x2110, false, &heln_hw_stats::bptc, nullptr}, {0x2114, false, &heln_hw_stats::mptc, nullptr},
    {0x214C, false, &heln_hw_stats::bprc, nullptr}, {0x2150, false, &heln_hw_stats::mprc, nullptr},
    {0x2174, false, &heln_hw_stats::ruc, nullptr},  {0x2178, false, &heln_hw_stats::roc, nullptr},
    {0x213C, true, &heln_hw_stats::gorc, nullptr},  {0x2100, true, &heln_hw_stats::gotc, nullptr},
};
// The registers a clear reads, in order.
constexpr UINT32 kClearOrder[] = {0x2110, 0x2114, 0x214C, 0x2150, 0x213C, 0x2140, 0x2100, 0x2104, 0x2108, 0x210C,
                                  0x2118, 0x2138, 0x2144, 0x2148, 0x2154, 0x217C, 0x2180, 0x2184, 0x2188};

template <size_t N>
void AddCounters(VEK_ADAPTER_HANDLE Handle, const CounterRow (&Rows)[N]) {
    VEK_HELN_INTERFACE *iface = _VekHelnInterface(Handle);
    const UINT32 base = PortBase(&iface->Hw);
    for (const CounterRow &row : Rows) {
        // The register is read once and the value added to both members. A second read for the
        // total would not do, because the counters are taken to restart when read: the running
        // sums are kept in HwStats, and _VekHelnClearAdapterStatistics clears the hardware by
        // reading alone.
        const UINT64 value = row.Pair ? ReadPair(Handle, base + row.Offset) : ReadIndexed(Handle, base + row.Offset);
        iface->HwStats.*row.First += value;
        if (row.Second != nullptr) iface->HwStats.*row.Second += value;
    }
}

void PrintLinkSettings(const VEK_LINK_SETTINGS &Settings) {
    VekMaskedDebugPrint(0x1000, " AutoNegEnabled               = %d\n", Settings.AutoNegEnabled);
    VekMaskedDebugPrint(0x1000, " AutoNegAdvertisedFlowControl = 0x%X\n", Settings.AutoNegAdvertisedFlowControl);
    VekMaskedDebugPrint(0x1000, " AutoNegAdvertisedSpeedDuplex = 0x%X\n", Settings.AutoNegAdvertisedSpeedDuplex);
    VekMaskedDebugPrint(0x1000, " ForcedSpeedDuplex            = 0x%X\n", Settings.ForcedSpeedDuplex);
    VekMaskedDebugPrint(0x1000, " LoopbackMode                 = 0x%X\n", Settings.LoopbackMode);
}

}  // namespace

// Valid from the moment the bring-up attaches the block until ReleaseModuleResources frees it.
// _VekHelnHw takes an address inside the result, so it needs a non-null block.
VEK_HELN_INTERFACE *_VekHelnInterface(VEK_ADAPTER_HANDLE Handle) {
    return static_cast<VEK_HELN_INTERFACE *>(Handle->AdapterInterface);
}
heln_hw *_VekHelnHw(VEK_ADAPTER_HANDLE Handle) { return &_VekHelnInterface(Handle)->Hw; }

// A MAC type of zero means that the vendor information matched nothing, and the bring-up ends
// there, before a register is mapped.
BOOLEAN _VekHelnSetMacTypeFromPci(VEK_ADAPTER_STRUCTURE *Adapter) {
    Adapter->VekMacType = _VekHelnGetMacTypeFromVendorInfo(&Adapter->VendorInfo);
    return Adapter->VekMacType != 0 ? TRUE : FALSE;
}

// Builds the port state in order of dependence: interface block, MAC type, register mapping,
// identity, NVM probe, PHY, link defaults. A failure up to the mapping is undone through
// FailBringUp; a PHY error or a blank NVM after it is tolerated, so such a port still opens.
// Traffic is not started here; that is left to _VekHelnStartAdapter.
VEK_STATUS _VekHelnInitializeAdapter(VEK_DEVICE_LOCATION Location, void *DeviceInfo, VEK_ADAPTER_HANDLE *Handle,
                                     UINT32 InitFlags) {
    VekMaskedDebugPrint(0x10200, "Entering _VekHelnInitializeAdapter\n");
    if (Handle == nullptr || DeviceInfo == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(*Handle);
    if (adapter == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    auto *device = static_cast<VEK_DEVICE *>(DeviceInfo);

    auto *iface = static_cast<VEK_HELN_INTERFACE *>(_VekAllocateMemory(sizeof(VEK_HELN_INTERFACE), __FILE__, __LINE__));
    if (iface == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    // Zero is the start state the other methods count on: phy.type is none, so the first PHY
    // access identifies the PHY, GoodLink is down and the statistics sums begin at 0.
    std::memset(static_cast<void *>(iface), 0, sizeof(*iface));
    // Attached before the first step that ends in FailBringUp, which finds the block through the
    // adapter and frees it.
    adapter->AdapterInterface = iface;

    if (!_VekHelnSetMacTypeFromPci(adapter)) return FailBringUp(adapter, VEK_ADAPTER_INITIALIZATION_FAILED);
    if ((InitFlags & VEK_INIT_FLAG_PROGRAM_PCI_COMMAND) != 0) _VekSetUpCommandRegister(&adapter->DeviceLocation, TRUE);

    _VekHelnGetMemoryAddress(adapter, device);
    // _VekHelnGetMemoryAddress returns nothing; a null register set is its sign that BAR 0 had no
    // address or could not be mapped.
    if (adapter->RegisterSet == nullptr) {
        VekMaskedDebugPrint(0x200, "Register set address is NULL. Cannot continue init\n");
        return FailBringUp(adapter, VEK_ADAPTER_INITIALIZATION_FAILED);
    }
    VekMaskedDebugPrint(0x200, "Hardware physical address: 0x%08x'%08x\n", High(adapter->HardwarePhysicalAddress),
                        Low(adapter->HardwarePhysicalAddress));

    adapter->MsixAddress = _VekHelnGetMsixAddress(adapter);
    heln_hw &hw = iface->Hw;
    hw.hw_addr = static_cast<UINT8 *>(adapter->RegisterSet);
    hw.back = adapter;
    hw.device_id = adapter->VendorInfo.Device;
    hw.vendor_id = adapter->VendorInfo.Vendor;
    hw.subsystem_device_id = adapter->VendorInfo.SubDevice;
    hw.subsystem_vendor_id = adapter->VendorInfo.SubVendor;
    hw.revision_id = adapter->VendorInfo.Revision;
    // The PCI function number is the port number. It selects the index window, the register group,
    // the PHY page and the port's bytes in the EEPROM, so it must be set before the first indexed
    // or PHY access.
    hw.lan_id = static_cast<UINT8>(Location.Pci.Function);
    hw.mac.type = heln_mac_m801;

    _VekHelnInitAdapterFunctions(adapter, InitFlags);
    if ((InitFlags & VEK_INIT_FLAG_FLASH) != 0) _VekHelnMapAndIdFlash(adapter);
    ProbeNvm(adapter);
    // A PHY error is logged and the bring-up goes on. If the identification was what failed,
    // phy.type is still none and the next PHY access tries it again.
    if ((InitFlags & VEK_INIT_FLAG_EEPROM) != 0) {
        const VEK_STATUS status = _VekHelnInitializePhy(adapter);
        if (status != VEK_SUCCESS) VekMaskedDebugPrint(0x200, "PHY initialization failed: 0x%X\n", status);
    }
    iface->NumberOfTxQueues = 1;
    iface->NumberOfRxQueues = 1;
    VekMaskedDebugPrint(0x200, "Queue Counts: Tx = %d, Rx = %d\n", iface->NumberOfTxQueues, iface->NumberOfRxQueues);
    // Must follow the PHY step: the advertised speeds come from the link capabilities, which
    // _VekHelnGetLinkCapabilities derives from phy.type. For a PHY not identified yet they are 0.
    _VekHelnSetupDefaultLinkSettings(adapter, &adapter->LinkSettings);
    const UINT32 largest = VekGetMaximumContiguousAllocationSize();
    adapter->MaxPacketSize = largest < kMaxPacketSize ? largest : kMaxPacketSize;
    return VEK_SUCCESS;
}

// Undoes start and bring-up in reverse: stop the traffic, destroy the queues, reset the hardware,
// free the buffers. The registers are unmapped last, since the earlier steps still need the window
// and heln_hw. A handle that resolves to nothing counts as released.
VEK_STATUS _VekHelnReleaseAdapter(VEK_ADAPTER_HANDLE Handle) {
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(Handle);
    if (adapter == nullptr) return VEK_SUCCESS;
    VEK_HELN_INTERFACE *iface = _VekHelnInterface(Handle);
    if (iface != nullptr) {
        const bool started = (adapter->InitFlags & VEK_INIT_FLAG_TX_RX) != 0 && adapter->AdapterInitialized;
        if (started) VekStopAdapter(Handle);
        // Whatever exists is let go, started or not: no queue object keeps pointing into memory freed here.
        const bool objects = iface->CreatedObjects != 0;
        // CreatedObjects is sampled before this call, so that the reset below also runs for an
        // adapter that was not started but had queue objects.
        _VekHelnDestroyAllQueueAndHWContext(Handle);
        if (started || objects) {
            adapter->AdapterInitialized = FALSE;
            _VekHelnResetHw(Handle);
        }
        _VekHelnDestroyAllSwContextAndResource(Handle);
    }
    ReleaseModuleResources(adapter);
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnStartAdapter(VEK_ADAPTER_HANDLE Handle) {
    // Transmit and receive were asked for at the open, but the part is blank: nothing is started, and that is said.
    if (_VekHelnInterface(Handle)->BlankNvm) {
        VekMaskedDebugPrint(0x800, "VekHelnStartAdapter: the NVM is blank, the adapter cannot be started\n");
        return VEK_ADAPTER_INITIALIZATION_FAILED;
    }
    if ((Handle->InitFlags & VEK_INIT_FLAG_TX_RX) == 0 || Handle->AdapterInitialized) return VEK_SUCCESS;
    VEK_HELN_INTERFACE *iface = _VekHelnInterface(Handle);
    // Allocated when absent, so a start that finds the context of an earlier one reuses it. The
    // reinitialisation below runs in both cases.
    if (iface->QpSwContext == nullptr) {
        const VEK_STATUS status = _VekHelnCreateSwQueueContextAndResource(Handle, 0);
        if (status != VEK_SUCCESS) return status;
    }
    _VekHelnReinitializeSwQueueContext(Handle);
    VEK_STATUS status = _VekHelnCreateAllQueues(Handle);
    if (status != VEK_SUCCESS) {
        // A start that fails keeps nothing: the queues it made are gone, and so are its buffers.
        _VekHelnDestroyAllSwContextAndResource(Handle);
        return status;
    }
    iface->NumberOfRxQueues = iface->NumberOfTxQueues = 1;
    Handle->AdapterInitialized = TRUE;
    _VekHelnMacInitScript(Handle);
    VekMaskedDebugPrint(0x800, "Setting up tx/rx resources and programming HW descriptor ring locations\n");
    status = _VekHelnSetupTxRxResources(Handle);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x800, "VekHelnStartAdapter setup TX and RX resources failed\n");
        return status;
    }
    _VekHelnClearAllCeqe(Handle, _VekHelnHw(Handle)->lan_id);
    _VekHelnPostCompletionEntriestoHw(Handle, _VekHelnNicStartQueue(Handle), HELN_NIC_CQ_ENTRIES);
    return VEK_SUCCESS;
}

// Zeroes the two port registers that _VekHelnMacInitScriptPreQueueCreation sets to 1. Queues,
// buffers and AdapterInitialized stay as they are; taking them down is up to the reset and release
// paths.
VEK_STATUS _VekHelnStopAdapter(VEK_ADAPTER_HANDLE Handle) {
    const UINT32 base = PortBase(_VekHelnHw(Handle));
    WriteIndexed(Handle, base + 0x2000, 0);
    WriteIndexed(Handle, base + 0x200C, 0);
    return VEK_SUCCESS;
}

// Stops, tears down, resets and restarts the port. On a running adapter the PHY is reset just when
// phy.reset_disable is TRUE; whatever its name suggests, here the flag asks for the PHY reset. An
// adapter that was not running gets it in any case. Without the transmit and receive flag the call
// ends after the stop.
VEK_STATUS _VekHelnResetAdapter(VEK_ADAPTER_HANDLE Handle) {
    VekStopAdapter(Handle);
    if ((Handle->InitFlags & VEK_INIT_FLAG_TX_RX) == 0) return VEK_SUCCESS;
    heln_hw *hw = _VekHelnHw(Handle);
    bool reset_phy = true;
    if (Handle->AdapterInitialized) {
        _VekHelnDestroyAllQueueAndHWContext(Handle);
        // Must be cleared before the VekStartAdapter at the end, because a start on an initialised
        // adapter returns at once without building the queues.
        Handle->AdapterInitialized = FALSE;
        _VekHelnResetHw(Handle);
        reset_phy = hw->phy.reset_disable == TRUE;
    } else {
        _VekHelnResetHw(Handle);
    }
    if (reset_phy) {
        if (ReadIndexed(Handle, 0xA0) == 0x80) _VekHelnMacInitScriptPreQueueCreation(Handle);
        const VEK_STATUS status = _VekHelnResetPhy(Handle);
        // The request holds for one reset: it is cleared whether or not the PHY came back, so the
        // next reset of a running adapter leaves the PHY alone.
        hw->phy.reset_disable = FALSE;
        // A PHY that did not come back is reported, not started on.
        if (status != VEK_SUCCESS) return status;
    }
    ReadIndexed(Handle, 0x2800);
    ReadIndexed(Handle, 0x2A00);
    return VekStartAdapter(Handle);
}

// Uses phy.type without identifying the PHY, so the CX4 branch is taken just when an earlier step
// has filled the type in.
void _VekHelnResetHw(VEK_ADAPTER_HANDLE Handle) {
    const heln_hw *hw = _VekHelnHw(Handle);
    UINT32 control = 0;
    VekReadMacRegister32(Handle, HELN_PORT_CONTROL, &control);
    // A CX4 port gets a fixed value in place of what was read. Otherwise bit 8 decides what is
    // cleared: bits 16, 17, 20 and 21 when it is set, bits 16 and 20 when it is not. 0x00330100
    // becomes 0x00000100, and 0x00330000 becomes 0x00220000.
    if (hw->phy.type == heln_phy_type_cx4) {
        control = 0xB0EE2840;
    } else if ((control & 0x100) != 0) {
        control &= 0xFFCCFFFF;
    } else {
        control &= 0xFFEEFFFF;
    }
    VekWriteMacRegister32(Handle, HELN_PORT_CONTROL, control);
    const UINT32 pulse = PortBase(hw) + 0x2808;
    // Bit 0 is raised and dropped again while the other bits are kept. SetIndexedBits cannot
    // clear, so the second half is written out.
    SetIndexedBits(Handle, pulse, 1);
    WriteIndexed(Handle, pulse, ReadIndexed(Handle, pulse) & ~1u);
    VekReadMacRegister32(Handle, HELN_PORT_CONTROL, &control);
    // Both values set bits 0, 2 and 3; port 0 adds bit 4 and the other ports bit 5. The register
    // is read afresh just above, so the OR starts from what it holds after the pulse.
    VekWriteMacRegister32(Handle, HELN_PORT_CONTROL, control | (PortZero(hw) ? 0x1D : 0x2D));
    VekDelayMilliseconds(1);
    ReadIndexed(Handle, 0x2800);
    ReadIndexed(Handle, 0x2A00);
}

// Writes the port's own registers and then a list that is the same whichever port runs it.
// _VekHelnResetAdapter calls it after the hardware reset and before the PHY reset and the restart,
// so the queues are created on top of these settings.
void _VekHelnMacInitScriptPreQueueCreation(VEK_ADAPTER_HANDLE Handle) {
    const heln_hw *hw = _VekHelnHw(Handle);
    const UINT32 base = PortBase(hw);
    WriteIndexed(Handle, 0x5004, 0x10001);
    UINT32 control = 0;
    VekReadMacRegister32(Handle, HELN_PORT_CONTROL, &control);
    VekMaskedDebugPrint(0x100000, "Reset register val %x\n", control);
    if (hw->phy.type == heln_phy_type_cx4) {
        WriteIndexed(Handle, 0x2834, 0xFF);
        WriteIndexed(Handle, 0x2A34, 0xFF);
    }
    WriteIndexed(Handle, PortZero(hw) ? 0x2838 : 0x2A38, 0x11110000);
    struct Write {
        UINT32 Offset;
        UINT32 Value;
    };
    // These offsets include the port base, so port 1 writes 0x2200 to 0x2210, while the list below
    // uses absolute offsets.
    const Write port_writes[] = {{base + 0x2000, 1}, {base + 0x2004, 0x15}, {base + 0x2008, 0xFFFF},
                                 {base + 0x200C, 1}, {base + 0x2010, 0x3C1}};
    for (const Write &write : port_writes) WriteIndexed(Handle, write.Offset, write.Value);
    constexpr Write kGlobalWrites[] = {{0x8E8, 0x81800000}, {0x5008, 0x1F1F1F1F}, {0x5010, 0x1F1F1F1F},
                                       {0x5018, 0x1F1F1F1F}, {0x5020, 0x1F1F1F1F}, {0x1000 + 0xC8, 3},
                                       {0x60C0, 0x28E},      {0x60B8, 3},          {0x60C8, 0x20}};
    for (const Write &write : kGlobalWrites) WriteIndexed(Handle, write.Offset, write.Value);
}

// Programs the station address and sets the port's bit in registers that hold one bit per port;
// SetIndexedBits keeps the bits of the other ports. Several registers are written more than once,
// so keep both the repeats and the order when changing the sequence.
void _VekHelnMacInitScript(VEK_ADAPTER_HANDLE Handle) {
    const UINT32 bit = 1u << _VekHelnHw(Handle)->lan_id;
    WriteIndexed(Handle, 0x6000, 0x44);
    SetIndexedBits(Handle, 0x6010, bit);
    UINT8 address[6] = {};
    _VekHelnReadAdapterMacAddress(Handle, address);
    // Bytes 2 to 5 form this word and bytes 0 and 1 the next: 02 11 22 33 44 55 gives 0x22334455
    // and 0x00100211. The cast matters, because a byte promotes to a signed int and a value of
    // 0x80 or more shifted by 24 would reach the sign bit.
    WriteIndexed(Handle, 0x6200,
                 static_cast<UINT32>(address[2]) << 24 | address[3] << 16 | address[4] << 8 | address[5]);
    WriteIndexed(Handle, 0x6204, 0x100000u | address[0] << 8 | address[1]);
    SetIndexedBits(Handle, 0x6030, bit);
    WriteIndexed(Handle, 0x6000, 0x44);
    WriteIndexed(Handle, 0x6070, 0);
    WriteIndexed(Handle, 0x6078, 0);
    for (UINT32 offset : {0x6010u, 0x6020u, 0x6028u, 0x6018u}) SetIndexedBits(Handle, offset, bit);
    WriteIndexed(Handle, 0x6070, 0);
    WriteIndexed(Handle, 0x6078, 0);
    SetIndexedBits(Handle, 0x6010, bit);
}

void *_VekHelnGetRegisterSetAddress(VEK_ADAPTER_HANDLE Handle, VEK_PHYSICAL_ADDRESS *PhysicalAddress) {
    if (PhysicalAddress != nullptr) *PhysicalAddress = Handle->HardwarePhysicalAddress;
    return Handle->RegisterSet;
}

// The window is 4 KB: an access whose dword would leave it is refused like an offset past it.
VEK_STATUS _VekHelnReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value) {
    // The highest accepted offset is 4092, whose dword ends at byte 4095. The range is tested
    // before the pointer, so a bad offset is what gets reported when both are wrong.
    if (Offset > kLastRegister) return VEK_INVALID_MAC_REGISTER;
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    *Value = VekReadRegister32(static_cast<UINT8 *>(Handle->RegisterSet) + Offset);
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    if (Offset > kLastRegister) return VEK_INVALID_MAC_REGISTER;
    VekWriteRegister32(static_cast<UINT8 *>(Handle->RegisterSet) + Offset, Value);
    return VEK_SUCCESS;
}

// The MDIO command register goes through window 0 whichever port asks; other offsets use the
// window numbered like the port.
UINT32 _VekHelnGetRegIndex(VEK_ADAPTER_HANDLE Handle, UINT32 Offset) {
    return Offset == HELN_MDIO_COMMAND ? 0 : _VekHelnHw(Handle)->lan_id;
}

// An indexed access takes two steps: the offset goes into the window's address register, then the
// data register gives the content. The data register follows the offset written last, so no other
// access through the same window may come in between. The windows lie 8 bytes apart.
VEK_STATUS _VekHelnReadIndexedMacRegister32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 *Value) {
    const UINT32 window = _VekHelnGetRegIndex(Handle, Offset);
    VekWriteMacRegister32(Handle, HELN_INDEX_ADDRESS + 8 * window, Offset);
    return VekReadMacRegister32(Handle, HELN_INDEX_DATA + 8 * window, Value);
}

VEK_STATUS _VekHelnWriteIndexedMacRegister32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value) {
    const UINT32 window = _VekHelnGetRegIndex(Handle, Offset);
    VekWriteMacRegister32(Handle, HELN_INDEX_ADDRESS + 8 * window, Offset);
    return VekWriteMacRegister32(Handle, HELN_INDEX_DATA + 8 * window, Value);
}

// ---- Link ---------------------------------------------------------------------------------------------------

VEK_STATUS _VekHelnGetLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings) {
    std::memcpy(Settings, &Handle->LinkSettings, sizeof(VEK_LINK_SETTINGS));
    return VEK_SUCCESS;
}

VEK_MEDIA_TYPE _VekHelnGetMediaType(VEK_ADAPTER_HANDLE Handle) {
    return _VekHelnPhyTypeRow(_VekHelnHw(Handle)->phy.type).MediaType;
}

VEK_STATUS _VekHelnGetLinkCapabilities(VEK_ADAPTER_HANDLE Handle, VEK_SPEED_DUPLEX *Capabilities) {
    if (Handle == nullptr || Capabilities == nullptr) return VEK_INVALID_PARAMETER;
    const bool ten_gb = _VekHelnPhyTypeRow(_VekHelnHw(Handle)->phy.type).TenGigabit;
    *Capabilities = ten_gb ? VEK_SPEED_DUPLEX_10GB_FULL : static_cast<VEK_SPEED_DUPLEX>(0);
    return VEK_SUCCESS;
}

void _VekHelnSetupDefaultLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings) {
    std::memset(Settings, 0, sizeof(*Settings));
    Settings->Size = sizeof(VEK_LINK_SETTINGS);
    Settings->AutoNegAdvertisedFlowControl = VEK_FLOW_CONTROL_NONE;
    Settings->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    VEK_SPEED_DUPLEX capabilities = static_cast<VEK_SPEED_DUPLEX>(0);
    VekGetLinkCapabilities(Handle, &capabilities);
    Settings->AutoNegAdvertisedSpeedDuplex = capabilities;
    Settings->ForcedSpeedDuplex = VEK_SPEED_DUPLEX_INVALID;
    Settings->AutoNegEnabled = TRUE;
}

// PHY loopback is read from the PHY, whereas external loopback on a CX4 port exists just as the
// note in iface->LoopbackMode. A PHY read that fails is answered as no loopback.
VEK_STATUS _VekHelnGetLoopbackMode(VEK_ADAPTER_HANDLE Handle, UINT32 *Mode) {
    const heln_hw *hw = _VekHelnHw(Handle);
    *Mode = VEK_LOOPBACK_MODE_NONE;
    if (hw->phy.loopback_supported) {
        UINT16 value = 0;
        if (VekReadPhyRegister16Ex(Handle, 4, 0xC000, &value) == VEK_SUCCESS && (value & 0x4000) != 0) {
            *Mode = VEK_LOOPBACK_MODE_PHY;
        }
    } else if (hw->phy.type == heln_phy_type_cx4 &&
               _VekHelnInterface(Handle)->LoopbackMode == VEK_LOOPBACK_MODE_EXTERNAL) {
        *Mode = VEK_LOOPBACK_MODE_EXTERNAL;
    }
    return VEK_SUCCESS;
}

// Without a link the call returns with just LoopbackMode filled in; the other members keep the
// caller's values, so test the status before using them.
VEK_STATUS _VekHelnGetLinkState(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *State) {
    heln_hw *hw = _VekHelnHw(Handle);
    UINT32 loopback = 0;
    _VekHelnGetLoopbackMode(Handle, &loopback);
    State->LoopbackMode = static_cast<VEK_LOOPBACK_MODE>(loopback);
    if (!LinkUp(Handle)) return VEK_ADAPTER_HAS_NO_LINK;
    if (!hw->phy.loopback_supported) {
        State->LinkSpeedDuplex = VEK_SPEED_DUPLEX_10GB_FULL;
    } else {
        UINT16 speed = 0;
        VekReadPhyRegister16Ex(Handle, hw->lan_id * 32u + 7, 0x30, &speed);
        // Codes 0x19 and 0x09 stand for 10 Gb and 0x03 for 1 Gb. Other values yield 0, as does the
        // preset 0 when the read leaves it alone.
        State->LinkSpeedDuplex = speed == 0x19 || speed == 0x09 ? VEK_SPEED_DUPLEX_10GB_FULL
                                 : speed == 0x03                ? VEK_SPEED_DUPLEX_1000_FULL
                                                                : static_cast<VEK_SPEED_DUPLEX>(0);
        // With bit 15 set here, the query writes the port's bits to the control register again and
        // waits half a second, so it can both change the hardware and block its caller.
        if ((ReadIndexed(Handle, PortBase(hw) + 0x2010) & 0x8000) != 0) {
            UINT32 control = 0;
            VekReadMacRegister32(Handle, HELN_PORT_CONTROL, &control);
            VekWriteMacRegister32(Handle, HELN_PORT_CONTROL, control | (PortZero(hw) ? 0x1D : 0x2D));
            VekDelayMilliseconds(500);
        }
    }
    State->LinkEstablished = TRUE;
    State->MediaPresent = TRUE;
    State->MediaType = _VekHelnGetMediaType(Handle);
    return VEK_SUCCESS;
}

// Stores the new state when it differs, so a change is reported once, to whichever caller asks
// first. GoodLink begins as down, so a port whose link is up reports a change on the first call.
BOOLEAN _VekHelnHasLinkChanged(VEK_ADAPTER_HANDLE Handle) {
    VEK_HELN_INTERFACE *iface = _VekHelnInterface(Handle);
    const BOOLEAN link = LinkUp(Handle) ? TRUE : FALSE;
    if (link == iface->GoodLink) return FALSE;
    iface->GoodLink = link;
    return TRUE;
}

// Applies the mode and records the outcome in iface->LoopbackMode, which _VekHelnResetLink
// compares with the request. PHY loopback on a port that lacks it leaves the record unchanged; an
// unknown mode is turned into none in the record and in Settings. The debug mask pushed here is
// popped at the single exit, so an early return would leave it in place.
void _VekHelnSetLoopbackMode(VEK_ADAPTER_STRUCTURE *Adapter, VEK_LINK_SETTINGS *Settings) {
    VekMaskedDebugPrint(0x18, "Entering function _VekHelnSetLoopbackMode.\n");
    VekDebugPrintPushMask(0x1000);
    VEK_HELN_INTERFACE *iface = _VekHelnInterface(Adapter);
    heln_phy_info &phy = iface->Hw.phy;
    const bool kr = phy.type == heln_phy_type_spirn_key_kr;
    switch (Settings->LoopbackMode) {
        case VEK_LOOPBACK_MODE_NONE:
            VekMaskedDebugPrint(0x1000, "Ensuring loopback mode is not set.\n");
            if (phy.loopback_supported) {
                // A KR PHY takes its loopback choice from the start script as well as from the
                // bit, so a change needs a PHY reset. The 0 makes RunKrScript write 0xE00 instead
                // of 0xE03, and reset_disable makes _VekHelnResetAdapter include the PHY on a
                // running adapter. Both must be set before that call.
                if (kr && iface->LastPhyLoopback) {
                    phy.autoneg_advertised = 0;
                    phy.reset_disable = TRUE;
                    _VekHelnResetAdapter(Adapter);
                    iface->LastPhyLoopback = FALSE;
                    VekDelayMilliseconds(10);
                }
                PhyLoopbackBit(Adapter, false);
                VekDelayMilliseconds(10);
            }
            iface->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
            break;
        case VEK_LOOPBACK_MODE_PHY:
        case VEK_LOOPBACK_MODE_TRANSCEIVER:
            VekMaskedDebugPrint(0x1000, "Setting PHY loopback mode.\n");
            if (phy.loopback_supported) {
                if (kr) {
                    phy.autoneg_advertised = 1;
                    // When loopback is asked for again the adapter is not reset a second time; the
                    // PHY bit below is still checked.
                    if (!iface->LastPhyLoopback) {
                        iface->LastPhyLoopback = TRUE;
                        phy.reset_disable = TRUE;
                        _VekHelnResetAdapter(Adapter);
                        VekDelayMilliseconds(10);
                    }
                }
                // Follows the reset, because that reruns the KR script, whose opening write to
                // register 0 could undo a bit set earlier.
                PhyLoopbackBit(Adapter, true);
                VekDelayMilliseconds(10);
                iface->LoopbackMode = VEK_LOOPBACK_MODE_PHY;
            }
            break;
        default:
            // External loopback needs no register write: it is noted here and reported by
            // _VekHelnGetLoopbackMode. On a PHY other than CX4 it takes the invalid path.
            if (Settings->LoopbackMode == VEK_LOOPBACK_MODE_EXTERNAL && phy.type == heln_phy_type_cx4) {
                iface->LoopbackMode = VEK_LOOPBACK_MODE_EXTERNAL;
                break;
            }
            VekMaskedDebugPrint(0x1000, "Invalid Loopback Mode %x specified - not setting loopback.\n",
                                Settings->LoopbackMode);
            iface->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
            Settings->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
            break;
    }
    VekDebugPrintPopMask();
}

// Applies the caller's settings, or the stored ones when Settings is null. Problems are gathered
// in result instead of ending the call, so the link state is still queried and the scratch copy is
// still freed.
VEK_STATUS _VekHelnResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings, VEK_LINK_STATE *State) {
    VekMaskedDebugPrint(0x11000, "Entering VekHelnResetLink ....\n");
    // Needed just when Settings is null, so a failed allocation is an error in that case alone.
    auto *scratch = static_cast<VEK_LINK_SETTINGS *>(_VekAllocateMemory(sizeof(VEK_LINK_SETTINGS), __FILE__, __LINE__));
    VEK_STATUS result = VEK_SUCCESS;
    VEK_LINK_SETTINGS *settings = Settings;
    if (Settings != nullptr) {
        std::memcpy(&Handle->LinkSettings, Settings, sizeof(VEK_LINK_SETTINGS));
        VekMaskedDebugPrint(0x1000, "VekHelnResetLink - New specified settings:\n");
        PrintLinkSettings(*Settings);
    } else if (scratch == nullptr) {
        result = VEK_NOT_ENOUGH_SPACE;
    } else {
        VekGetLinkSettings(Handle, scratch);
        settings = scratch;
    }
    if (settings != nullptr) {
        // Kept because _VekHelnSetLoopbackMode may overwrite the member with none, and the request
        // could then no longer be compared with what was made.
        const VEK_LOOPBACK_MODE asked = settings->LoopbackMode;
        VEK_SPEED_DUPLEX capabilities = static_cast<VEK_SPEED_DUPLEX>(0);
        if (settings->LoopbackMode == VEK_LOOPBACK_MODE_NONE) {
            VekMaskedDebugPrint(0x1000, "VEK_LOOPBACK_MODE_NONE is set\n");
            VekGetLinkCapabilities(Handle, &capabilities);
        }
        if (settings->AutoNegEnabled) {
            VekMaskedDebugPrint(0x1000, "Autoneg link reset\n");
            if ((settings->AutoNegAdvertisedSpeedDuplex & ~capabilities) != 0) result = 1;
        } else if ((settings->ForcedSpeedDuplex & ~capabilities) == 0) {
            VekMaskedDebugPrint(0x1000, "Forced link reset\n");
        } else {
            VekMaskedDebugPrint(0x1000, "Forcing an unsupported speed\n");
            result = 1;
        }
        std::memcpy(&Handle->LinkSettings, settings, sizeof(VEK_LINK_SETTINGS));
        _VekHelnSetLoopbackMode(Handle, settings);
        // A loopback the port cannot make (no PHY identified, or a mode the family lacks) is not answered as made.
        const VEK_LOOPBACK_MODE made = asked == VEK_LOOPBACK_MODE_TRANSCEIVER ? VEK_LOOPBACK_MODE_PHY : asked;
        if (result == VEK_SUCCESS && _VekHelnInterface(Handle)->LoopbackMode != made) {
            VekMaskedDebugPrint(0x1000, "VekHelnResetLink - loopback mode %x could not be set\n", asked);
            result = VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
        }
    }
    if (State != nullptr) VekGetLinkState(Handle, State);
    _VekFreeMemory(scratch, __FILE__, __LINE__);
    VekDelayMilliseconds(10);
    return result;
}

// ---- Station address and statistics ----------------------------------------------------------------------------

VEK_STATUS _VekHelnReadAdapterMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *Address) {
    // The port number is added to the last byte read here: a stored 0x10 becomes 0x12 on port 2,
    // with no carry into the byte before. Address needs room for six bytes.
    VEK_STATUS status = _VekHelnReadMacAddressFromEeprom(Handle, VEK_MAC_ADDRESS_LAN, Address);
    if (status != VEK_SUCCESS) return status;
    // The ports share one stored address.
    Address[5] = static_cast<UINT8>(Address[5] + _VekHelnHw(Handle)->lan_id);
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnUpdateTxRxStatistics(VEK_ADAPTER_HANDLE Handle, BOOLEAN TxStats, BOOLEAN RxStats) {
    if (TxStats) AddCounters(Handle, kTxCounters);
    if (RxStats) AddCounters(Handle, kRxCounters);
    return VEK_SUCCESS;
}

// Brings the sums up to date and copies them out. They run from the last clear, not from the last
// call. Size may exceed the structure; the rest of Buffer is not written.
VEK_STATUS _VekHelnGetAdapterStatistics(VEK_ADAPTER_HANDLE Handle, void *Buffer, UINT32 Size) {
    if (Size < sizeof(heln_hw_stats)) return VEK_NOT_ENOUGH_SPACE;
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    _VekHelnUpdateTxRxStatistics(Handle, TRUE, TRUE);
    AddCounters(Handle, kOtherCounters);
    std::memcpy(Buffer, &_VekHelnInterface(Handle)->HwStats, sizeof(heln_hw_stats));
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnClearAdapterStatistics(VEK_ADAPTER_HANDLE Handle) {
    const UINT32 base = PortBase(_VekHelnHw(Handle));
    // The values are thrown away, as the read itself is what clears a counter. The halves of a
    // pair are listed separately, such as 0x2144 and 0x2148.
    for (UINT32 offset : kClearOrder) ReadIndexed(Handle, base + offset);
    std::memset(&_VekHelnInterface(Handle)->HwStats, 0, sizeof(heln_hw_stats));
    return VEK_SUCCESS;
}

VEK_DEVICE_FAMILY _VekHelnGetAdapterFamily(VEK_ADAPTER_HANDLE) { return kFamily; }

// BAR 0 (4 KB of registers) mapped into the register set unless it is mapped already; its physical address is
// taken in any case.
void _VekHelnGetMemoryAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device) {
    Adapter->HardwarePhysicalAddress = VekGetMemoryResource(Device, 0, VEK_IO_TYPE_MEM);
    // An existing mapping is kept, so a second call does not map the window twice. An address of 0
    // leaves nothing to map.
    if (Adapter->RegisterSet != nullptr || Adapter->HardwarePhysicalAddress == 0) return;
    UINT32 length = HELN_REGISTER_WINDOW_BYTES;
    void *mapped = nullptr;
    if (VekMmapAddress(&mapped, Adapter->HardwarePhysicalAddress, &length) == VEK_SUCCESS) {
        Adapter->RegisterSet = mapped;
    }
}

// The family has no MSI-X table.
void *_VekHelnGetMsixAddress(VEK_ADAPTER_HANDLE) { return nullptr; }

UINT32 _VekHelnCalculateMaxPacketSize(VEK_ADAPTER_HANDLE) { return kMaxPacketSize; }
VEK_STATUS _VekHelnConfirmTransmit(VEK_ADAPTER_HANDLE) { return VEK_SUCCESS; }
VEK_STATUS _VekHelnTransmitDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE) { return VEK_NOT_IMPLEMENTED; }
VEK_STATUS _VekHelnTransmitDescriptorOnQueue(VEK_ADAPTER_HANDLE) { return VEK_NOT_IMPLEMENTED; }
