// Module 0's life cycle: start with the hardware bring-up, stop, reset, PHY reset, the hardware reset with its
// EEPROM reload, the packet-buffer split, interrupt masking, the driver-loaded bit, the IPsec engine's enable
// bits and the circuit-breaker registers of the chipset LAN.
#include <initializer_list>

#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "zuvo_osdep.h"

namespace {

constexpr UINT32 kDebugInit = 0x200;
constexpr UINT32 kDebugStart = 0x800;
// Holds the bit of kDebugStart (0x800) plus 0x10000, so entry traces carry the start topic and one
// more bit of their own.
constexpr UINT32 kDebugStartEntry = 0x10800;
constexpr UINT32 kDebugSharedCode = 0x40;

// Offset 0x5B68 has two names in this file: kEiam here, for the interrupt masking, and kCbReadData
// below, for the circuit-breaker reads. Which meaning applies depends on the MAC type, so check
// the type before using either.
constexpr VEK_REGISTER kCtrlExt = 0x0018, kSerdesControl = 0x0024, kImc = 0x00D8, kIms = 0x00D0, kPba = 0x1000,
                       kEarlyReceive = 0x2008, kEimc = 0x1528, kEiam = 0x5B68, kPcsLctl = 0x4208, kGpie = 0x1514,
                       kIvar0 = 0x1700, kIvar1 = 0x1704, kIvarMisc = 0x1740, kRxQueueTuning = 0xC028,
                       kTxQueueTuning = 0xE028, kManc = 0x5820, kSwsm = 0x5B50, kIpsecControl = 0xB430;
constexpr UINT32 kCtrlExtEepromReload = 0x2000;
constexpr UINT32 kSerdesControlNoPhy = 0x400;

constexpr UINT32 kStopWaitMs = 500;
constexpr UINT32 kBringUpWaitMs = 5;
constexpr UINT32 kEepromReloadWaitMs = 10;
constexpr UINT32 kReleaseStopWaitMs = 10;
constexpr UINT32 kChipsetPhyDetectTries = 1000;

constexpr UINT32 kPhyIdPowerUp = 0x01410DC0;
constexpr UINT32 kFifoZeroFirst = 0x10000, kFifoZeroLast = 0x17FFC;
constexpr UINT32 kOffloadDefault = 0x50;  // IPv4 and TCP receive checksum

VEK_MAC_TYPE Type(const VEK_ADAPTER_STRUCTURE *Adapter) { return Adapter->VekMacType; }
// An inclusive range test, so it relies on the numeric order of the MAC types. A type inserted
// between the two bounds becomes a chipset LAN here and takes the indirect circuit-breaker path.
bool ChipsetLan(VEK_MAC_TYPE Type) { return Type >= BREL_MAC_UKB8LAN && Type <= BREL_MAC_WDF_YTC; }
bool FullInit(const VEK_ADAPTER_STRUCTURE *Adapter) { return (Adapter->InitFlags & VEK_INIT_FLAG_TX_RX) != 0; }

UINT32 Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    // The status of the read is dropped, so a caller cannot tell a failed read from a register
    // that holds 0. Code that must know the difference calls VekReadMacRegister32 itself and tests
    // its status.
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}

// A shared-code call with the start topic narrowed to the shared code's messages.
template <typename Call>
auto Narrowed(UINT32 Topic, Call call) {
    // The push fills in this index and the pop takes it back with the same topic, so the two calls
    // must stay paired around the call.
    UINT32 index = 0;
    (void)VekDebugPrintCheckAndPushMask(Topic, kDebugSharedCode, &index, TRUE);
    // The result is held in a local so that the mask is popped before returning. The call must
    // therefore return a value; a void call would not compile here.
    auto result = call();
    (void)VekDebugPrintCheckAndPopMask(Topic, index);
    return result;
}

// The PHY script of the M130 LAN's third-generation YRD PHY, in write order.
struct PhyWrite {
    UINT16 Register, Value;
};
// The order matters and repeated registers are deliberate steps: 0x0000 is written at the start,
// in the middle and at the end, each time with another value, and 0x001F is written twice. Do not
// sort or merge the entries.
constexpr PhyWrite kYrd3InitScript[] = {
    {0x0000, 0x8000}, {0x2F5B, 0x9018}, {0x2F52, 0x0000}, {0x2FB1, 0x8B24}, {0x2FB2, 0xF8F0}, {0x2010, 0x10B0},
    {0x2011, 0x0000}, {0x20DD, 0x249A}, {0x20DE, 0x00D3}, {0x28B4, 0x04CE}, {0x2F70, 0x29E4}, {0x001F, 0x0000},
    {0x0000, 0x0140}, {0x1F30, 0x1606}, {0x1F31, 0xB814}, {0x1F35, 0x012A}, {0x1F3E, 0x0067}, {0x1F54, 0x0065},
    {0x1F55, 0x002A}, {0x1F56, 0x002A}, {0x1F72, 0x3FB0}, {0x1F76, 0xC0FF}, {0x1F78, 0xF9EF}, {0x1F79, 0x0210},
    {0x1895, 0x0003}, {0x1796, 0x0008}, {0x1F98, 0xD008}, {0x187A, 0x0800}, {0x001F, 0x0000}, {0x0000, 0x1340},
};

// The packet-buffer split of each kind for the default partitioning; `Pba` 0 writes nothing.
struct DefaultSplit {
    // Rows with fewer than four types leave the other slots zero-initialised, and SplitOf skips
    // those zeros.
    VEK_MAC_TYPE Types[4];
    // The receive share in KB, as it goes into the PBA register; 40 belongs to the row whose trace
    // says 40k Rx.
    UINT32 Pba;
    const CHAR *Trace;
};
// Each type appears in one row only, since SplitOf stops at the first match. Type 8 is not listed
// because _VekBrelPartitionFifo handles it separately, with a condition of its own.
constexpr DefaultSplit kDefaultSplits[] = {
    {{3, 6, 7, 11}, 40, "Setting PBA to 40k Rx, 24k TX.\n"},
    {{13}, 24, "Setting PBA to 24k Rx, 16k TX.\n"},
    {{20, 40, 60}, 32, "Setting PBA to 32k Rx, 16k TX.\n"},
    {{30}, 16, "Setting PBA to 16k Rx, 16k TX.\n"},
    {{31}, 20, "Setting PBA to 20k Rx, 20k TX.\n"},
    {{50}, 10, "Setting PBA to 10k Rx, 10k TX - enabling ERT @ 2k segments\n"},
    {{51, 52}, 6, "Setting PBA to 6k Rx, 18k TX - enabling ERT @ 2k segments\n"},
    {{54, 55}, 18, "Setting PBA to 18k Rx, 14k TX.\n"},
    {{57}, 19, "Setting PBA to 19k Rx, 13k TX.\n"},
};
constexpr UINT32 kEarlyReceiveThreshold = 0x100;
// Both limits are in KB: the first is the whole receive share for partitioning 1, the second is
// what partitioning 2 leaves to transmit.
constexpr UINT32 kRxMinPba = 8;
constexpr UINT32 kRxMaxTxShareKb = 8;

const DefaultSplit *SplitOf(VEK_MAC_TYPE Type) {
    for (const DefaultSplit &split : kDefaultSplits) {
        for (VEK_MAC_TYPE t : split.Types) {
            // Without the test for 0, a type of 0 would match the first row that has an unused
            // slot. The returned pointer refers to the constant table, so it stays valid and must
            // not be freed.
            if (t != 0 && t == Type) return &split;
        }
    }
    return nullptr;
}

}  // namespace

// ---- Driver-loaded bit, interrupts, IPsec enable bits --------------------------------------------------------

void _VekBrelSetDriverLoadedBit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Loaded) {
    // The default is bit 28 of the extended control register; the switch replaces register and bit
    // together for the types that keep the flag elsewhere. Types 1, 3, 6, 7 and 8 return before
    // any register access.
    VEK_REGISTER reg = kCtrlExt;
    UINT32 bit = 0x10000000;
    switch (Type(Handle)) {
    case 1: case 3: case 6: case 7: case 8: return;
    case 11: case 13: reg = kManc; bit = 0x08000000; break;
    case 30: case 31: reg = kSwsm; bit = 0x8; break;
    default: break;
    }
    UINT32 value = 0;
    // Giving up on a failed read keeps the other bits of the register from being overwritten with
    // a value built on 0.
    if (VekReadMacRegister32(Handle, reg, &value) != VEK_SUCCESS) return;
    // Only the chosen bit changes. For type 30 with Loaded false, a value of 0xA becomes 0x2.
    value = Loaded ? value | bit : value & ~bit;
    (void)VekWriteMacRegister32(Handle, reg, value);
}

VEK_STATUS _VekBrelSetInterrupts(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    const VEK_MAC_TYPE type = Type(Handle);
    // Enable is compared with TRUE and FALSE exactly, so any other BOOLEAN value writes nothing
    // and still returns success. Enabling and disabling go through separate registers in which the
    // written ones select the interrupts, so no read is needed first.
    if (Enable == TRUE) {
        (void)VekWriteMacRegister32(Handle, kIms, 0xFFFFFFFF);
    } else if (Enable == FALSE) {
        (void)VekWriteMacRegister32(Handle, kImc, type == BREL_MAC_M103 ? 0xFFFFFFF7 : 0xFFFFFFFF);
        // The branch order counts: M115 and type 31 have their own kEiam masks and are tested
        // before the open-ended range from M116 up. These extra writes belong to disabling only;
        // enabling touches just kIms.
        if (type == BREL_MAC_M115) {
            (void)VekWriteMacRegister32(Handle, kEimc, 0xFFFFFFFF);
            (void)VekWriteMacRegister32(Handle, kEiam, 0x3FF);
        } else if (type == 31) {
            (void)VekWriteMacRegister32(Handle, kEiam, 0x1F);
        } else if (type >= BREL_MAC_M116) {
            (void)VekWriteMacRegister32(Handle, kEimc, 0xFFFFFFFF);
            (void)VekWriteMacRegister32(Handle, kEiam, 0x1FFFFFF);
        }
    }
    return VEK_SUCCESS;
}

void _VekBrelIpSecSetEnableBit(VEK_ADAPTER_HANDLE Handle, BOOLEAN EnableTxIpSec, BOOLEAN EnableRxIpSec) {
    // Both directions are set in one read and one write: bit 0 is transmit, bit 1 is receive, and
    // the rest is kept. With 0x3 in the register, transmit off and receive on gives 0x2. A failed
    // read leaves the register alone.
    UINT32 control = 0;
    if (VekReadMacRegister32(Handle, kIpsecControl, &control) != VEK_SUCCESS) return;
    control = EnableTxIpSec ? control | 0x1 : control & ~0x1u;
    control = EnableRxIpSec ? control | 0x2 : control & ~0x2u;
    (void)VekWriteMacRegister32(Handle, kIpsecControl, control);
}

// ---- Circuit-breaker registers ------------------------------------------------------------------------------

namespace {

constexpr VEK_REGISTER kCbCommand = 0x5B60, kCbAddress = 0x5B64, kCbReadData = 0x5B68, kCbWriteData = 0x5B6C;
constexpr UINT32 kCbRead = 1, kCbWrite = 3, kCbDone = 0x4;
// Fifty polls of 2 microseconds bound the wait at about 100 microseconds plus the time of the
// register reads.
constexpr UINT32 kCbPolls = 50, kCbPollUs = 2;

VEK_STATUS WaitCircuitBreaker(VEK_ADAPTER_HANDLE Handle) {
    for (UINT32 poll = 0; poll < kCbPolls; ++poll) {
        UINT32 command = 0;
        // A failed read counts as not done yet and uses up one poll, so a device that stops
        // answering ends in the timeout rather than an endless loop.
        if (VekReadMacRegister32(Handle, kCbCommand, &command) == VEK_SUCCESS && (command & kCbDone)) return VEK_SUCCESS;
        VekDelayMicroseconds(kCbPollUs);
    }
    return VEK_TIMEOUT_ERROR;
}

}  // namespace

VEK_STATUS _VekWriteCircuitBreakerReg32(VEK_ADAPTER_HANDLE Handle, UINT32 RegOffset, UINT32 RegValue) {
    // Other MAC types have the register directly in their MAC space. On the chipset LAN the
    // address and data go first and the command last, because the command starts the transfer with
    // whatever the other two registers hold.
    if (!ChipsetLan(Type(Handle))) return VekWriteMacRegister32(Handle, RegOffset, RegValue);
    (void)VekWriteMacRegister32(Handle, kCbAddress, RegOffset);
    (void)VekWriteMacRegister32(Handle, kCbWriteData, RegValue);
    (void)VekWriteMacRegister32(Handle, kCbCommand, kCbWrite);
    // The caller gets the result of the wait, so success means the done bit was seen, not merely
    // that the command was issued.
    return WaitCircuitBreaker(Handle);
}

VEK_STATUS _VekReadCircuitBreakerReg32(VEK_ADAPTER_HANDLE Handle, UINT32 RegOffset, UINT32 *RetValue) {
    if (!ChipsetLan(Type(Handle))) return VekReadMacRegister32(Handle, RegOffset, RetValue);
    (void)VekWriteMacRegister32(Handle, kCbAddress, RegOffset);
    (void)VekWriteMacRegister32(Handle, kCbCommand, kCbRead);
    const VEK_STATUS status = WaitCircuitBreaker(Handle);
    // The data register is read only after the done bit, since earlier it need not hold the answer
    // to this request. On a timeout RetValue is left untouched.
    if (status != VEK_SUCCESS) return status;
    return VekReadMacRegister32(Handle, kCbReadData, RetValue);
}

// ---- Packet-buffer split --------------------------------------------------------------------------------------

VEK_STATUS _VekBrelPartitionFifo(VEK_ADAPTER_HANDLE Handle, UINT32 Partitioning) {
    const VEK_MAC_TYPE type = Type(Handle);
    // FPGA parts and types above 61 keep their current split, but the maximum packet size below is
    // still recalculated for them. Partitioning 1 asks for the smallest receive share, 2 for the
    // largest, and any other value for the default of the type.
    if (!_VekBrelHw(Handle)->mac.is_fpga && type <= 61) {
        if (Partitioning == 1) {
            VekMaskedDebugPrint(kDebugInit, "Setting PBA to 0x%08x RX Min\n", kRxMinPba);
            (void)VekWriteMacRegister32(Handle, kPba, kRxMinPba);
        } else if (Partitioning == 2) {
            const UINT32 size = VekGetFifoSize(Handle);
            VekMaskedDebugPrint(kDebugInit, "Part has a 0x%08x sized FIFO\n", size);
            // With a size of 0 the subtraction further down would wrap round to a huge unsigned
            // number, so this case must be caught before it.
            if (size == 0) {
                VekMaskedDebugPrint(kDebugInit, "ERROR: FIFO Size not set in _VekBrelGetFifoSize, not changing PBA\n");
            } else if (size / 1024 <= kRxMaxTxShareKb) {
                // A FIFO of 8 KB or less has no receive share left after the transmit minimum.
                VekMaskedDebugPrint(kDebugInit, "ERROR: FIFO of 0x%08x is too small for RX Max, not changing PBA\n", size);
            } else {
                // Bytes become KB and the transmit share comes off: a FIFO of 65536 bytes gives 64
                // - 8 = 56 for receive.
                const UINT32 value = size / 1024 - kRxMaxTxShareKb;
                VekMaskedDebugPrint(kDebugInit, "Setting PBA to 0x%08x RX Max\n", value);
                (void)VekWriteMacRegister32(Handle, kPba, value);
            }
        } else if (type == 8) {
            // Type 8 gets its split only when the adapter has an I/O address; otherwise the
            // register is left as it is, without a trace.
            if (Handle->HardwareIoAddress != 0) {
                VekMaskedDebugPrint(kDebugInit, "Setting PBA to 40k Rx, 24k TX.\n");
                (void)VekWriteMacRegister32(Handle, kPba, 40);
            }
        } else if (const DefaultSplit *split = SplitOf(type)) {
            // The trace goes through "%s", so a percent sign in a table text could not be taken
            // for a format.
            VekMaskedDebugPrint(kDebugInit, "%s", split->Trace);
            if (type == 51 || type == 52) (void)VekWriteMacRegister32(Handle, kEarlyReceive, kEarlyReceiveThreshold);
            (void)VekWriteMacRegister32(Handle, kPba, split->Pba);
        } else {
            // Type 53, for example, has no row in the table and ends up here.
            VekMaskedDebugPrint(kDebugInit, "PBA no match for mactype, leaving at default.\n");
        }
    }
    (void)_VekBrelCalculateMaxPacketSize(Handle);
    // Success is returned even when the split was left alone, so a caller cannot learn from the
    // status whether the register was written.
    return VEK_SUCCESS;
}

// ---- Hardware reset and bring-up ----------------------------------------------------------------------------------

void _VekBrelPhyInitScripts(VEK_ADAPTER_STRUCTURE *Adapter) {
    // Both conditions are needed: the script fits one PHY on one MAC type. The PHY type must
    // already be detected, which is why this runs after the hardware reset and the shared-code
    // initialisation.
    if (Type(Adapter) != BREL_MAC_M130LAN || _VekBrelHw(Adapter)->phy.type != zuvo_phy_yrd_3) return;
    for (const PhyWrite &step : kYrd3InitScript) (void)VekWritePhyRegister16(Adapter, step.Register, step.Value);
}

VEK_STATUS _VekBrelPerformHardwareReset(VEK_ADAPTER_STRUCTURE *Adapter, BOOLEAN ForceEepromReload) {
    VekMaskedDebugPrint(kDebugStartEntry, "Entering _VekBrelPerformHardwareReset\n");
    zuvo_hw *hw = _VekBrelHw(Adapter);
    const VEK_MAC_TYPE type = Type(Adapter);
    // The PHY type is settled before zuvo_reset_hw runs. This type gets one detection attempt,
    // while the types below are retried in a loop.
    if (type == BREL_MAC_M130LAN && hw->phy.type == zuvo_phy_unknown) {
        VekMaskedDebugPrint(kDebugStart, "Entering rtj2-lombisk PHY detection.\n");
        (void)_VekBrelDetectPhy(Adapter);
        VekMaskedDebugPrint(kDebugStart, "Ending rtj2-lombisk PHY detection, phy type = %d.\n", static_cast<int>(hw->phy.type));
    }
    if ((type >= 53 && type <= 55) || type == BREL_MAC_WDF_YTC) {
        // Stops at the first attempt that yields a known type. With 1000 attempts and 1 ms after
        // each, an absent PHY delays the reset by at least about a second, after which the reset
        // goes ahead anyway.
        for (UINT32 attempt = 0; attempt < kChipsetPhyDetectTries && hw->phy.type == zuvo_phy_unknown; ++attempt) {
            VekMaskedDebugPrint(kDebugStart, "WDF Phy not detected, detect try #%d\n", attempt);
            (void)_VekBrelDetectPhy(Adapter);
            VekDelayMilliseconds(1);
        }
    }
    (void)Narrowed(kDebugStart, [&] { return zuvo_reset_hw(hw); });
    (void)_VekBrelResetAllTransmitBuffers(Adapter);
    // The split is programmed after the reset so that the reset cannot undo it. A caller that
    // wants to keep its own partitioning sets SkipFifoPartitionReset beforehand.
    if (!Adapter->SkipFifoPartitionReset) (void)_VekBrelPartitionFifo(Adapter, 0);
    if (FullInit(Adapter)) _VekBrelSetDriverLoadedBit(Adapter, TRUE);
    // The first bring-up reloads even with ForceEepromReload FALSE, because AdapterInitialized is
    // still FALSE then. Release runs while the flag may be TRUE and so has to force the reload.
    // M115 skips it in both cases.
    if ((ForceEepromReload == TRUE || !Adapter->AdapterInitialized) && type != BREL_MAC_M115) {
        VekMaskedDebugPrint(kDebugStart, "Performing EEPROM reload using extended ctrl register\n");
        UINT32 ctrl_ext = 0;
        // The reload bit is added to the current contents; if they cannot be read, nothing is
        // written, though the wait still follows.
        if (VekReadMacRegister32(Adapter, kCtrlExt, &ctrl_ext) == VEK_SUCCESS)
            (void)VekWriteMacRegister32(Adapter, kCtrlExt, ctrl_ext | kCtrlExtEepromReload);
        VekDelayMilliseconds(kEepromReloadWaitMs);
    }
    VekMaskedDebugPrint(kDebugStart, "Updating the EECD register for EEPROM type after the reset\n");
    // This comes after the reload and its wait, so the register is updated from the state the
    // reset leaves behind.
    _VekBrelUpdateEepromRegister(Adapter);
    return VEK_SUCCESS;
}

BOOLEAN _VekBrelInitHardware(VEK_ADAPTER_STRUCTURE *Adapter) {
    VekMaskedDebugPrint(kDebugStartEntry, "Entering _VekBrelInitHardware\n");
    // Makes a repeated start cheap: the full bring-up runs again only after _VekBrelResetAdapter
    // or _VekBrelReleaseHardware has cleared the flag.
    if (Adapter->AdapterInitialized) {
        VekMaskedDebugPrint(kDebugStart, "Initialization skipped because NIC is already initialized.\n");
        return TRUE;
    }
    zuvo_hw *hw = _VekBrelHw(Adapter);
    const VEK_MAC_TYPE type = Type(Adapter);
    VekMaskedDebugPrint(kDebugStart, "Reading MAC Address from shared code\n");
    (void)_VekBrelReadAdapterMacAddress(Adapter, hw->mac.perm_addr);
    if (Adapter->InitFlags & VEK_INIT_FLAG_PROGRAM_PCI_COMMAND) {
        VekMaskedDebugPrint(kDebugStart, "Enabling PCI command register (PCI writes)\n");
        (void)_VekSetUpCommandRegister(&Adapter->DeviceLocation, type > 5 ? TRUE : FALSE);
    }
    (void)_VekBrelGetBusInfo(Adapter, TRUE);
    (void)_VekBrelPerformHardwareReset(Adapter, FALSE);
    VekDelayMilliseconds(kBringUpWaitMs);

    // The mask is pushed by hand instead of through Narrowed because two shared-code calls, the
    // second of them conditional, run under the same narrowing.
    UINT32 index = 0;
    (void)VekDebugPrintCheckAndPushMask(kDebugStart, kDebugSharedCode, &index, TRUE);
    // A failure is not fatal by itself. Only the M141 and M142 check below turns it into a failed
    // bring-up; other types carry on with the receive unit and the PHY script.
    const s32 initialised = zuvo_init_hw(hw);
    if (hw->phy.id == kPhyIdPowerUp) (void)zuvo_power_up_phy(hw);
    (void)VekDebugPrintCheckAndPopMask(kDebugStart, index);
    // A flashless m141 whose PHY clock never configured has no working PHY: the bring-up failed, and is tried
    // again at the next start.
    if (initialised != ZUVO_STATUS_SUCCESS && (type == BREL_MAC_M141 || type == BREL_MAC_M142) &&
        !zuvo_get_flash_presence_m141(hw)) {
        VekMaskedDebugPrint(kDebugStart, "PHY clock not configured: hardware initialization failed\n");
        // The receive unit has not been touched yet and AdapterInitialized is still FALSE, which
        // is what lets the next start run the whole bring-up again.
        return FALSE;
    }
    (void)_VekBrelSetReceiveUnit(Adapter, FALSE);
    _VekBrelPhyInitScripts(Adapter);
    if (hw->phy.media_type == zuvo_media_type_fiber && type > 7) (void)_VekBrelDetectPhy(Adapter);
    // Set last, because _VekBrelPerformHardwareReset reads the flag during the bring-up to decide
    // on the EEPROM reload.
    Adapter->AdapterInitialized = TRUE;
    return TRUE;
}

// ---- Start, stop, reset ---------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelStopAdapter(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VekMaskedDebugPrint(kDebugStart, "Stopping the transmit unit, receive unit, and masking off interrupts\n");
    (void)_VekBrelSetTransmitUnit(Handle, FALSE);
    (void)_VekBrelSetReceiveUnit(Handle, FALSE);
    (void)_VekBrelSetInterrupts(Handle, FALSE);
    // _VekBrelStartAdapter does nothing unless this flag is TRUE, so each restart has to pass
    // through a stop.
    Handle->AdapterStopped = TRUE;
    // The wait is unconditional, so every stop of a valid handle costs at least half a second,
    // even if the adapter was stopped before.
    VekDelayMilliseconds(kStopWaitMs);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelStartAdapter(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // After this check the stop runs once more although the adapter counts as stopped. It puts
    // both units and the interrupt masks into a known state before the bring-up, at the price of
    // its 500 ms wait.
    if (!Handle->AdapterStopped) {
        VekMaskedDebugPrint(kDebugStart, "Adapter is already started, exiting _VekBrelStartAdapter\n");
        return VEK_SUCCESS;
    }
    (void)_VekBrelStopAdapter(Handle);
    // The top byte of InitFlags decides on the hardware bring-up: 0, 0x80 and 0xD0 skip it. Flags
    // of 0x80000000 give 0x80 and leave the hardware uninitialised, while 0x81000000 gives 0x81
    // and brings it up.
    const UINT32 top = Handle->InitFlags >> 24;
    bool brought_up = false;
    if (top != 0 && top != 0x80 && top != 0xD0) {
        brought_up = _VekBrelInitHardware(Handle) == TRUE;
        // Both early returns leave AdapterStopped TRUE, so a later start is not mistaken for a
        // repeated one and tries again.
        if (!brought_up) return VEK_HARDWARE_FAILURE;
    }
    if (FullInit(Handle)) {
        // The ring start is told whether the bring-up ran in this call, and only adapters
        // initialised for transmit and receive get this far.
        const VEK_STATUS status = _VekBrelStartRings(Handle, brought_up ? TRUE : FALSE);
        if (status != VEK_SUCCESS) return status;
    }
    Handle->AdapterStopped = FALSE;
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelResetPhy(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    zuvo_hw *hw = _VekBrelHw(Handle);
    // An id of 0 means no PHY is known, and the caller sees the same status as for a bad handle.
    if (hw->phy.id == 0) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VekMaskedDebugPrint(kDebugStart, "Calling into shared code to reset the PHY\n");
    const s32 result = Narrowed(kDebugStart, [&] { return zuvo_phy_hw_reset(hw); });
    if (result == ZUVO_STATUS_SUCCESS) return VEK_SUCCESS;
    // A shared code without a reset for this PHY is reported apart from a reset that was tried and
    // failed.
    return result == ZUVO_STATUS_NOT_IMPLEMENTED ? VEK_NOT_IMPLEMENTED : VEK_ADAPTER_RESET_FAILED;
}

VEK_STATUS _VekBrelResetAdapter(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_ADAPTER_STRUCTURE *adapter = Handle;
    zuvo_hw *hw = _VekBrelHw(adapter);
    const VEK_MAC_TYPE type = Type(adapter);
    // Pairs with _VekBrelOffloadsAfterReset below; the two must enclose the stop, the return to
    // defaults and the start.
    _VekBrelOffloadsBeforeReset(Handle);
    (void)_VekBrelStopAdapter(Handle);
    // An adapter without a known PHY skips the PHY reset; an M111 whose media is not copper gets a
    // SerDes control write instead.
    if (hw->phy.id != 0) {
        VekMaskedDebugPrint(kDebugStart, "Calling into shared code to reset the PHY\n");
        (void)Narrowed(kDebugStart, [&] { return zuvo_phy_hw_reset(hw); });
    } else if (type == BREL_MAC_M111 && hw->phy.media_type != zuvo_media_type_copper) {
        (void)VekWriteMacRegister32(Handle, kSerdesControl, kSerdesControlNoPhy);
    }
    adapter->OffloadInfo.EnabledOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(kOffloadDefault);
    (void)VekSetCurrentTxQueue(Handle, 0);
    (void)VekSetCurrentRxQueue(Handle, 0);
    // The defaults are filled in first and then mapped into the shared code's structure, so that
    // the start below brings the link up with them rather than with the earlier settings.
    _VekBrelSetDefaultLinkSettings(adapter, &adapter->LinkSettings);
    _VekBrelMapLinkSettingsToShared(&adapter->LinkSettings, hw);
    hw->mac.get_link_status = false;
    // Must be cleared before the start: with the flag still TRUE, _VekBrelInitHardware would
    // return at once and the reset would skip the hardware reset and the EEPROM reload.
    adapter->AdapterInitialized = FALSE;
    _VekBrelInterface(adapter)->LoopbackMode = VEK_LOOPBACK_MODE_NONE;

    // The status is kept until the end, so the offload step and the type-specific settings below
    // run even after a failed start, and the caller still learns of the failure.
    const VEK_STATUS status = VekStartAdapter(Handle);
    _VekBrelOffloadsAfterReset(Handle);

    if (type == BREL_MAC_M130LAN) {
        VekMaskedDebugPrint(kDebugStart, "Zeroing RTJ-2 FIFO by writing zeroes through all of it\n");
        // The upper bound is the last register itself, hence the <=. From 0x10000 to 0x17FFC in
        // steps of 4 makes 8192 writes, or 32 KB.
        for (UINT32 offset = kFifoZeroFirst; offset <= kFifoZeroLast; offset += 4) (void)VekWriteMacRegister32(Handle, offset, 0);
    }
    // Applies only when bit 23 of the extended control register is set; then bit 16 of the link
    // control is set and bit 18 cleared in a single write.
    if (type == BREL_MAC_M120 && (Read(Handle, kCtrlExt) & 0x800000)) {
        const UINT32 lctl = Read(Handle, kPcsLctl);
        (void)VekWriteMacRegister32(Handle, kPcsLctl, (lctl | 0x10000) & ~0x40000u);
    }
    // This block and the next overlap: type 54 gets both, 53 only the K1 step, and 55 only the
    // jumbo-frame step.
    if (type == 53 || type == 54) {
        VekMaskedDebugPrint(kDebugStart, "ResetAdapter: Disabling K1\n");
        (void)_VekBrelSetK1(hw, false);
    }
    if (type == 54 || type == 55 || type == BREL_MAC_WDF_YTC) {
        VekMaskedDebugPrint(kDebugStart, "ResetAdapter: WDF2 disabling HalVex\n");
        (void)_VekWdf2ConfigureJumboFrames(Handle, TRUE);
    }
    // For revision 0 parts above M145 only. The three IVAR checks just trace a register that is
    // not 0 and change nothing.
    if (type > BREL_MAC_M145 && adapter->VendorInfo.Revision == 0) {
        (void)VekWriteMacRegister32(Handle, kGpie, Read(Handle, kGpie) | 0x10);
        if (Read(Handle, kIvar0) != 0) VekMaskedDebugPrint(kDebugStart, "[MSKD WO]  IVAR0 not set to 0\n");
        if (Read(Handle, kIvar1) != 0) VekMaskedDebugPrint(kDebugStart, "[MSKD WO]  IVAR1 not set to 0\n");
        if (Read(Handle, kIvarMisc) != 0) VekMaskedDebugPrint(kDebugStart, "[MSKD WO]  MISC IVAR_MISC not set to 0\n");
        // Replaces the five-bit field in bits 16 to 20 with 2 and keeps the other bits: 0x1F0005
        // becomes 0x20005.
        for (VEK_REGISTER reg : {kTxQueueTuning, kRxQueueTuning})
            (void)VekWriteMacRegister32(Handle, reg, (Read(Handle, reg) & ~0x1F0000u) | 0x20000);
    }
    return status;
}

// ---- Release with full initialisation ------------------------------------------------------------------------------

void _VekBrelReleaseHardware(VEK_ADAPTER_STRUCTURE *Adapter) {
    zuvo_hw *hw = _VekBrelHw(Adapter);
    VekMaskedDebugPrint(0x400, "Stopping the adapter\n");
    (void)_VekBrelStopAdapter(Adapter);
    // Comes on top of the 500 ms that the stop itself has already waited.
    VekDelayMilliseconds(kReleaseStopWaitMs);
    // As in _VekBrelResetAdapter, the PHY is reset only when its id is known, and before the MAC
    // reset that follows.
    if (hw->phy.id != 0) {
        VekMaskedDebugPrint(0x400, "Resetting the PHY\n");
        (void)zuvo_phy_hw_reset(hw);
    }
    VekMaskedDebugPrint(0x400, "Resetting the hardware\n");
    (void)_VekBrelPerformHardwareReset(Adapter, TRUE);
    Adapter->AdapterInitialized = FALSE;
    // This has to come after the hardware reset, because that function sets the bit again for an
    // adapter initialised for transmit and receive. Clearing it earlier would leave the hardware
    // marked as owned by a driver.
    _VekBrelSetDriverLoadedBit(Adapter, FALSE);
    if (Type(Adapter) == BREL_MAC_M116) zuvo_shutdown_fiber_serdes_link(hw);
}
