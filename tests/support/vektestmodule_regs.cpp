/*
 * Replaces slots of an adapter's function table with small hardware models. AttachHardware stores
 * the test's model and hands Fill to the module; Fill then installs the slots and keeps the PHY
 * and data-path ones it wraps. FIFO and MSI-X accesses go to the mapped BAR, while PHY, EEE and
 * wake-up answers come from the HardwareModel. Sends feed the low-power idle state and receives
 * the wake-up status. Model pointer, saved slots and reflectometry state are globals shared by all
 * adapters, so AttachHardware has to come before any slot is called.
 */
#include "vektestmodule_regs.h"

#include <cstring>

#include "vekcodes.h"
#include "vekgeneric.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekos.h"

namespace vektest {
namespace {

// Not owned: the test keeps the model alive for as long as the slots can be called.
HardwareModel *g_hardware = nullptr;
// The slots these replace, called for everything the models here do not answer.
VEK_READ_PHY_REGISTER_16_EX g_read_phy = nullptr;
VEK_WRITE_PHY_REGISTER_16_EX g_write_phy = nullptr;
VEK_TRANSMIT_DATA_ON_QUEUE g_transmit = nullptr;
VEK_TRANSMIT_DATA_ON_QUEUE_AND_CONFIRM g_transmit_confirm = nullptr;
VEK_RECEIVE_DATA_ON_QUEUE g_receive = nullptr;

constexpr UINT32 kPbSize = 0x20, kWindow = 0x10000;
constexpr UINT32 kTdrDevice = 0x1E, kTdrControl = 0xC470, kTdrStatus = 0xC800, kTdrRunning = 0x10;

// The adapter's time stamps are virtual nanoseconds on the simulated machine.
UINT64 NowNs() { return VekGetTimeStamp(); }

UINT8 *Bar(VEK_ADAPTER_HANDLE Handle) { return static_cast<UINT8 *>(Handle->RegisterSet); }

// ---- Packet buffer
UINT32 FifoSize(VEK_ADAPTER_HANDLE Handle) {
    return Bar(Handle) != nullptr ? VekReadRegister32(Bar(Handle) + kPbSize) : 0;
}
VEK_STATUS ReadFifo(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 *Value) {
    if (Bar(Handle) == nullptr || Value == nullptr) return VEK_INVALID_PARAMETER;
    // Index counts 32-bit words and the size is in bytes. The product is taken in 64 bits because
    // index 0x40000000 times 4 would wrap to 0 in 32 bits and pass the check. A null BAR never
    // gets here, and a size of 0 refuses every index.
    if (static_cast<UINT64>(Index) * 4 >= FifoSize(Handle)) return VEK_INVALID_PARAMETER;
    *Value = VekReadRegister32(Bar(Handle) + kWindow + 4 * Index);
    return VEK_SUCCESS;
}
VEK_STATUS WriteFifo(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 Value) {
    if (Bar(Handle) == nullptr) return VEK_INVALID_PARAMETER;
    if (static_cast<UINT64>(Index) * 4 >= FifoSize(Handle)) return VEK_INVALID_PARAMETER;
    VekWriteRegister32(Bar(Handle) + kWindow + 4 * Index, Value);
    return VEK_SUCCESS;
}

// ---- MSI-X table
UINT32 MsixSize(VEK_ADAPTER_HANDLE) { return 8 * 16; }
// Index counts 32-bit words from the start of the table, four to an entry: index 5 is byte 0x8014
// of the BAR, the second word of entry 1.
VEK_STATUS ReadMsix(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 *Value) {
    *Value = VekReadRegister32(Bar(Handle) + kMsixTableOffset + 4 * Index);
    return VEK_SUCCESS;
}
VEK_STATUS WriteMsix(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 Value) {
    VekWriteRegister32(Bar(Handle) + kMsixTableOffset + 4 * Index, Value);
    return VEK_SUCCESS;
}
UINT32 MsixMask(VEK_ADAPTER_HANDLE) { return g_hardware->MsixVectorMask; }

// ---- The PHY's time-domain reflectometry
struct Tdr {
    // Running and Done are never both set: a start sets Running alone, and the first look after
    // the run time swaps them. Both are false until the first start.
    bool Running = false;
    bool Done = false;
    UINT64 StartNs = 0;
};
Tdr g_tdr;

// No timer ends a measurement; it ends when a PHY read calls this after TdrRunMs has passed. The
// product is taken in 64 bits because from 4295 ms on the nanoseconds no longer fit in 32.
bool TdrRunning() {
    if (!g_tdr.Running) return false;
    if (g_hardware->TdrNeverCompletes) return true;
    if (NowNs() - g_tdr.StartNs < static_cast<UINT64>(g_hardware->TdrRunMs) * 1000000) return true;
    g_tdr.Running = false;
    g_tdr.Done = true;
    return false;
}

VEK_STATUS ReadPhyEx(VEK_ADAPTER_HANDLE Handle, UINT32 Device, VEK_REGISTER Register, UINT16 *Value) {
    if (Device != kTdrDevice || Value == nullptr) return g_read_phy(Handle, Device, Register, Value);
    if (Register == kTdrControl) {
        *Value = TdrRunning() ? kTdrRunning : 0;
        return VEK_SUCCESS;
    }
    // TdrRunning has to be called before Done is read, since it is the call that sets Done. Until
    // then the result registers read 0.
    const bool results = !TdrRunning() && g_tdr.Done;
    if (Register == kTdrStatus) {
        UINT16 status = 0;
        // Four bits per pair, pair 0 lowest: status 3 on pair 2 adds 0x0300.
        for (UINT32 pair = 0; pair < 4; ++pair) status |= (g_hardware->Cable[pair].Status & 0xF) << (4 * pair);
        *Value = results ? status : 0;
        return VEK_SUCCESS;
    }
    // The odd registers hold the distances, in the high byte: 0xC805 is pair 2, and 20 metres read
    // as 0x1400. The even ones between them go to the saved slot.
    if (Register >= 0xC801 && Register <= 0xC807 && (Register & 1) == 1) {
        *Value = results ? static_cast<UINT16>((g_hardware->Cable[(Register - 0xC801) / 2].Metres & 0xFF) << 8) : 0;
        return VEK_SUCCESS;
    }
    return g_read_phy(Handle, Device, Register, Value);
}
VEK_STATUS WritePhyEx(VEK_ADAPTER_HANDLE Handle, UINT32 Device, VEK_REGISTER Register, UINT16 Value) {
    if (Device == kTdrDevice && Register == kTdrControl) {
        // A start during a run begins the time anew and drops earlier results. A write without the
        // bit succeeds but stops nothing.
        if ((Value & kTdrRunning) != 0) {
            g_tdr = {true, false, NowNs()};
            ++g_hardware->TdrRuns;
        }
        return VEK_SUCCESS;
    }
    return g_write_phy(Handle, Device, Register, Value);
}

// ---- Energy-efficient Ethernet
bool LpiEnabled() { return g_hardware->Eee[VEK_EEE_TX_LPI_EN] != 0 && g_hardware->Eee[VEK_EEE_RX_LPI_EN] != 0; }
UINT32 LpiStatus() {
    HardwareModel &h = *g_hardware;
    if (!LpiEnabled()) return 0;
    // Before the first frame the link counts as idle as soon as LPI is enabled. TrafficKeepsLpi is
    // tested first, so it wins when LpiNeverReturns is set as well.
    if (h.Frames == 0 || h.TrafficKeepsLpi) return 1;
    if (h.LpiNeverReturns) return 0;
    return NowNs() - h.LastFrameNs >= h.LpiIdleNs ? 1 : 0;
}
VEK_STATUS SetEee(VEK_ADAPTER_HANDLE, VEK_EEE_PARAMS Id, UINT32 Value) {
    if (Id >= g_hardware->Eee.size()) return VEK_INVALID_PARAMETER;
    // The status is computed on reading, so a write to it reports success and is dropped.
    if (Id != VEK_EEE_TX_LPI_STS) g_hardware->Eee[Id] = Value;
    return VEK_SUCCESS;
}
VEK_STATUS GetEee(VEK_ADAPTER_HANDLE, VEK_EEE_PARAMS Id, UINT32 *Value) {
    if (Id >= g_hardware->Eee.size() || Value == nullptr) return VEK_INVALID_PARAMETER;
    *Value = Id == VEK_EEE_TX_LPI_STS ? LpiStatus() : g_hardware->Eee[Id];
    return VEK_SUCCESS;
}
VEK_STATUS EeeDefaults(VEK_ADAPTER_HANDLE) {
    ++g_hardware->DefaultsCalls;
    g_hardware->Eee[VEK_EEE_TW_MIN_1000] = 17;
    g_hardware->Eee[VEK_EEE_TW_WAKE_MIN] = 30;
    return VEK_SUCCESS;
}
VEK_STATUS EeeSupport(VEK_ADAPTER_HANDLE, BOOLEAN Enable) {
    ++g_hardware->SupportCalls;
    const UINT32 on = Enable == TRUE ? 1 : 0;
    // Both LPI enables change together here, whereas SetEee can set one alone, which LpiEnabled
    // still takes as off.
    g_hardware->Eee[VEK_EEE_TX_LPI_EN] = g_hardware->Eee[VEK_EEE_RX_LPI_EN] = g_hardware->Eee[VEK_EEE_TX_LPI_FC] = on;
    return VEK_SUCCESS;
}
// Every frame sent takes its time on the wire and wakes the link.
void FrameSent() {
    // The delay comes before the time is noted, so that idle time counts from the end of the
    // frame. Noted before it, a default frame of 1000 us would already exceed the 80 us of
    // LpiIdleNs when the send returns.
    VekDelayMicroseconds(g_hardware->FrameUs);
    ++g_hardware->Frames;
    g_hardware->LastFrameNs = NowNs();
}
VEK_STATUS Transmit(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length, UINT32 *Flags) {
    // The frame time passes and the link wakes even if the wrapped send then fails.
    FrameSent();
    return g_transmit(Handle, Queue, Data, Length, Flags);
}
VEK_STATUS TransmitAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length, UINT32 Timeout,
                              UINT32 *Flags) {
    FrameSent();
    return g_transmit_confirm(Handle, Queue, Data, Length, Timeout, Flags);
}

// ---- Wake-up
VEK_STATUS SetWakeUp(VEK_ADAPTER_HANDLE, VEK_WAKEUP_FILTERS Filters) {
    // Replaces the whole set. Filters act when a frame is received, so status bits already
    // gathered stay.
    g_hardware->WakeFilters = Filters;
    return VEK_SUCCESS;
}
VEK_STATUS ClearWakeUp(VEK_ADAPTER_HANDLE) {
    g_hardware->WakeStatus = 0;
    return VEK_SUCCESS;
}
VEK_STATUS GetWakeUp(VEK_ADAPTER_HANDLE, VEK_WAKEUP_STATUS *Status) {
    if (Status == nullptr) return VEK_INVALID_PARAMETER;
    *Status = static_cast<VEK_WAKEUP_STATUS>(g_hardware->WakeStatus);
    return VEK_SUCCESS;
}
// The wake-up events a received frame gives.
UINT32 WakeBits(VEK_ADAPTER_HANDLE Handle, const UINT8 *Bytes, UINT32 Length) {
    // Shorter than an Ethernet header: no event, not even ExtraWake.
    if (Length < 14) return 0;
    const UINT8 *own = ModuleOf(Handle).Mac;
    static constexpr UINT8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    UINT32 bits = g_hardware->ExtraWake;
    // Broadcast is tested first because its address has the multicast bit set too.
    if (std::memcmp(Bytes, kBroadcast, 6) == 0) {
        bits |= VEK_WAKEUP_BC_BIT;
    } else if ((Bytes[0] & 1) != 0) {
        bits |= VEK_WAKEUP_MC_BIT;
    } else if (std::memcmp(Bytes, own, 6) == 0) {
        bits |= VEK_WAKEUP_EX_BIT;
    }
    // A magic packet: six 0xFF bytes and the adapter's address sixteen times.
    for (UINT32 at = 12; at + 6 + 16 * 6 <= Length; ++at) {
        // The pattern may start at any byte after the two addresses, so a frame needs at least 12
        // + 6 + 96 = 114 bytes. After a longer run of 0xFF the match comes at the run's last six
        // bytes.
        if (std::memcmp(Bytes + at, kBroadcast, 6) != 0) continue;
        bool all = true;
        for (UINT32 n = 0; n < 16 && all; ++n) all = std::memcmp(Bytes + at + 6 + 6 * n, own, 6) == 0;
        if (all) {
            bits |= VEK_WAKEUP_MAG_BIT;
            break;
        }
    }
    // The filters mask ExtraWake as well.
    return bits & g_hardware->WakeFilters;
}
VEK_STATUS Receive(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Buffer, UINT32 *Length, UINT32 *Status) {
    const VEK_STATUS status = g_receive(Handle, Queue, Buffer, Length, Status);
    if (status == VEK_SUCCESS && Buffer != nullptr && Length != nullptr) {
        // Bits add up over frames until ClearWakeUp. They appear when the frame is taken from the
        // queue, not when it arrives.
        g_hardware->WakeStatus |= WakeBits(Handle, static_cast<const UINT8 *>(Buffer), *Length);
    }
    return status;
}

// Expects a table that does not hold these functions yet: run twice on one table, it would save
// ReadPhyEx as its own fallback, which would then call itself without end.
void Fill(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_NDI_FUNCTION_TABLE &t = Adapter->NdiFunctions;
    t.VekFuncGetFifoSize = FifoSize;
    t.VekFuncReadFifo32 = ReadFifo;
    t.VekFuncWriteFifo32 = WriteFifo;
    t.VekFuncGetMsixMemorySize = MsixSize;
    t.VekFuncReadMsixMemory32 = ReadMsix;
    t.VekFuncWriteMsixMemory32 = WriteMsix;
    t.VekFuncGetAdapterMsiXInterruptMask = MsixMask;
    t.VekFuncGetMsiCapabilities = _VekGenericGetMsiCapabilities;
    t.VekFuncGetMsiXCapabilities = _VekGenericGetMsiXCapabilities;
    g_read_phy = t.VekFuncReadPhyRegister16Ex;
    g_write_phy = t.VekFuncWritePhyRegister16Ex;
    t.VekFuncReadPhyRegister16Ex = ReadPhyEx;
    t.VekFuncWritePhyRegister16Ex = WritePhyEx;
    t.VekFuncSetEeeParameter = SetEee;
    t.VekFuncGetEeeParameter = GetEee;
    t.VekFuncSetEeeParametersDefaults = EeeDefaults;
    t.VekFuncSetEeeSupport = EeeSupport;
    t.VekFuncSetWakeUpFilters = SetWakeUp;
    t.VekFuncClearWakeUpStatus = ClearWakeUp;
    t.VekFuncGetWakeUpStatus = GetWakeUp;
    // The loopback adapter's data path, when it has one, passes through the EEE and wake-up models.
    if (t.VekFuncTransmitDataOnQueue != nullptr) {
        // Saved before it is replaced; an empty slot stays empty, so Transmit never runs without a
        // target.
        g_transmit = t.VekFuncTransmitDataOnQueue;
        t.VekFuncTransmitDataOnQueue = Transmit;
    }
    if (t.VekFuncTransmitDataOnQueueAndConfirm != nullptr) {
        g_transmit_confirm = t.VekFuncTransmitDataOnQueueAndConfirm;
        t.VekFuncTransmitDataOnQueueAndConfirm = TransmitAndConfirm;
    }
    if (t.VekFuncReceiveDataOnQueue != nullptr) {
        g_receive = t.VekFuncReceiveDataOnQueue;
        t.VekFuncReceiveDataOnQueue = Receive;
    }
    // A measurement begun on an earlier adapter does not carry over; the counters in the
    // HardwareModel do.
    g_tdr = Tdr{};
}

}  // namespace

// Faults is pasted in unchecked and has to be a complete JSON value. The MSI-X offset in the text
// must match kMsixTableOffset, and the BAR size RegisterBarBytes.
std::string RegTestMachine(const std::string &Faults) {
    return R"({"functions": [{"location": "0000:01:00.0", "vendor": "0x7357", "device": "0x2468", "model": "regtest",
               "bars": [{"type": "mem32", "size": "0x20000"}], "msix": {"bar": 0, "offset": "0x8000"},
               "faults": )" +
           Faults + "}]}";
}

void AttachHardware(TestModule &Module, HardwareModel *Hardware) {
    g_hardware = Hardware;
    // Covers the FIFO window, which starts at 0x10000: word 0x3FFF of it lies at 0x1FFFC, the last
    // word of the BAR.
    Module.RegisterBarBytes = 0x20000;
    Module.Filler = Fill;
}

}  // namespace vektest
