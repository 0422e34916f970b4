// Adapter module 3: IEEE 1588 time stamping of the 10 Gb controllers after the first generation (latched stamps,
// system time, adjustment, clock-rate correction, timer increment and the offload set-up) and the wake-up
// registers.
#include <cstring>
#include <initializer_list>

#include "module3.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekndi.h"
#include "vekoffload.h"

namespace {

// The receive stamp's two dwords are not neighbours (low at 0x51E8, high at 0x51A4), so neither
// offset can be worked out from the other, unlike the transmit pair below.
constexpr VEK_REGISTER kRxControl = 0x5188, kRxStampLow = 0x51E8, kRxStampHigh = 0x51A4, kRxSequence = 0x51A8;
constexpr VEK_REGISTER kTxControl = 0x8C00, kTxStampLow = 0x8C04, kTxStampHigh = 0x8C08;
constexpr VEK_REGISTER kTimeLow = 0x8C0C, kTimeHigh = 0x8C10, kIncrement = 0x8C14, kAdjustLow = 0x8C18,
                       kAdjustHigh = 0x8C1C, kAuxControl = 0x8C20;
constexpr VEK_REGISTER kPtpFilter = 0x5128, kPtpFilterQueue = 0xEC00, kPtpMode = 0x5120, kWakeUpControl = 0x5808,
                       kWakeUpStatus = 0x5810;
constexpr UINT32 kPtpQueueSteering = 0x807F0000;  // the queue register's enable and queue
// kLatched and kStampingOn are bits of both stamp control registers. kTimeHeld belongs to
// kAuxControl: it is set around a write of the system time and left set when the offload is
// disabled after the third generation.
constexpr UINT32 kLatched = 0x1, kStampingOn = 0x10, kTimeHeld = 0x80000000;
// kPeriodOne is the bit just above the 24-bit increment field, so it can be ORed onto an increment
// without changing it as long as the increment stays within kIncrementMax.
constexpr UINT32 kPeriodOne = 0x1000000, kIncrementMax = 0xFFFFFF;
constexpr UINT32 kPtpFilterValue = 0xC00088F7, kMasterMode = 0x100;
constexpr UINT32 kDebugTimesync = 0x100000;

// The status is dropped: a read that fails without storing a value comes back as 0, which a caller
// cannot tell from a register holding 0.
UINT32 Reg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
// Drops the status as well. Functions here that must report a refused write call
// VekWriteMacRegister32 themselves.
void SetReg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    (void)VekWriteMacRegister32(Handle, Offset, Value);
}

// Up to the third generation the adjustment registers take a 64-bit magnitude with a sign bit.
bool UpToG3(VEK_ADAPTER_HANDLE Handle) { return Handle->VekMacType <= VEK_PRAX_MAC_M403; }

// The three registers of one direction's stamp, so that receive and transmit share ReadLatch.
struct Latch {
    VEK_REGISTER Control, Low, High;
};
constexpr Latch kRx{kRxControl, kRxStampLow, kRxStampHigh}, kTx{kTxControl, kTxStampLow, kTxStampHigh};

// Reads a latched stamp (releasing the latch by the high dword's read); none latched: 0 and "No timestamp found".
VEK_STATUS ReadLatch(VEK_ADAPTER_HANDLE Handle, const Latch &Which, UINT64 *Stamp) {
    // Tested before the stamp registers are touched, so 0 is stored only together with
    // VEK_NO_TIMESTAMP_FOUND.
    if ((Reg(Handle, Which.Control) & kLatched) == 0) {
        if (Stamp != nullptr) *Stamp = 0;
        return VEK_NO_TIMESTAMP_FOUND;
    }
    // Low must be read before high: the read of the high dword lets the hardware latch the next
    // stamp, and a low dword read after it could belong to another packet. High 0x2 and low 0x10
    // give 0x200000010.
    const UINT64 low = Reg(Handle, Which.Low);
    const UINT64 high = Reg(Handle, Which.High);
    if (Stamp != nullptr) *Stamp = high << 32 | low;
    return VEK_SUCCESS;
}

// The negation is done in unsigned arithmetic, where it is defined for the most negative value
// too: -5 gives 5, and INT64_MIN gives 2^63, which no INT64 can hold.
UINT64 Magnitude(INT64 Value) { return Value < 0 ? UINT64{0} - static_cast<UINT64>(Value) : static_cast<UINT64>(Value); }

}  // namespace

VEK_STATUS _VekPraxTimesyncGetSystemTime(VEK_ADAPTER_HANDLE Handle, UINT64 *Time) {
    const UINT64 low = Reg(Handle, kTimeLow);
    const UINT64 high = Reg(Handle, kTimeHigh);
    if (Time != nullptr) *Time = high << 32 | low;
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxTimesyncGetRxPacketTimestamp(VEK_ADAPTER_HANDLE Handle, UINT64 *Stamp) {
    return ReadLatch(Handle, kRx, Stamp);
}
VEK_STATUS _VekPraxTimesyncGetTxPacketTimestamp(VEK_ADAPTER_HANDLE Handle, UINT64 *Stamp) {
    return ReadLatch(Handle, kTx, Stamp);
}
// With a null Stamp, ReadLatch still reads both dwords, and that read is what clears the latch.
// VEK_NO_TIMESTAMP_FOUND here just means there was nothing to clear.
VEK_STATUS _VekPraxTimesyncClearRxPacketTimestamp(VEK_ADAPTER_HANDLE Handle) { return ReadLatch(Handle, kRx, nullptr); }
VEK_STATUS _VekPraxTimesyncClearTxPacketTimestamp(VEK_ADAPTER_HANDLE Handle) { return ReadLatch(Handle, kTx, nullptr); }

VEK_STATUS _VekPraxTimesyncGetRxTimestampSequenceId(VEK_ADAPTER_HANDLE Handle, UINT16 *SequenceId) {
    const UINT32 value = Reg(Handle, kRxSequence);
    // The sequence id is the upper half of the register: 0x12340000 gives 0x1234. The latch bit is
    // not consulted, so the caller has to know that a stamp is held.
    if (SequenceId != nullptr) *SequenceId = static_cast<UINT16>(value >> 16);
    return VEK_SUCCESS;
}

// Both latch bits are tested before any stamp register is read, so a missing transmit stamp leaves
// the receive latch as it was. Once both are set, the high dwords are read and the latches
// released: a stamp that is still wanted has to be fetched before this check.
VEK_STATUS _VekPraxCheckValidTimeStamp(VEK_ADAPTER_HANDLE Handle) {
    const UINT32 rx = Reg(Handle, kRxControl);
    if ((rx & kLatched) == 0) {
        VekMaskedDebugPrint(kDebugTimesync, "Valid Bit not set for Rx: %08X\n", rx);
        return VEK_REGISTER_TEST_FOR_SOME_VALUE_FAILED;
    }
    const UINT32 tx = Reg(Handle, kTxControl);
    if ((tx & kLatched) == 0) {
        VekMaskedDebugPrint(kDebugTimesync, "Valid Bit not set for Tx: %08X\n", tx);
        return VEK_REGISTER_TEST_FOR_SOME_VALUE_FAILED;
    }
    const UINT32 rx_high = Reg(Handle, kRxStampHigh), rx_low = Reg(Handle, kRxStampLow);
    // A stamp fails only when all 64 bits are zero; a high dword of 0 with a low dword of 1
    // passes.
    if (rx_high == 0 && rx_low == 0) {
        VekMaskedDebugPrint(kDebugTimesync, "Timestamp is 0 for Rx: %08X'%08X\n", rx_high, rx_low);
        return VEK_REGISTER_TEST_FOR_SOME_VALUE_FAILED;
    }
    const UINT32 tx_high = Reg(Handle, kTxStampHigh), tx_low = Reg(Handle, kTxStampLow);
    if (tx_high == 0 && tx_low == 0) {
        VekMaskedDebugPrint(kDebugTimesync, "Timestamp is 0 for Tx: %08X'%08X\n", tx_high, tx_low);
        return VEK_REGISTER_TEST_FOR_SOME_VALUE_FAILED;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxTimesyncSetSystemTime(VEK_ADAPTER_HANDLE Handle, UINT64 Time) {
    const UINT32 aux = Reg(Handle, kAuxControl);
    // The time is held while its halves are written, so the clock does not run on with one new
    // half and one old one.
    SetReg(Handle, kAuxControl, aux | kTimeHeld);
    SetReg(Handle, kTimeLow, static_cast<UINT32>(Time));
    SetReg(Handle, kTimeHigh, static_cast<UINT32>(Time >> 32));
    // The saved value goes back rather than one with the bit cleared, so a clock that was already
    // held stays held.
    SetReg(Handle, kAuxControl, aux);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxTimesyncWriteTimeAdjustment(VEK_ADAPTER_HANDLE Handle, INT64 Adjustment) {
    const UINT64 magnitude = Magnitude(Adjustment);
    if (UpToG3(Handle)) {
        SetReg(Handle, kAdjustLow, static_cast<UINT32>(magnitude));
        // Bit 31 of the high register is the sign, so the magnitude keeps 63 bits. An adjustment
        // of -5 writes low 5 and high 0x80000000.
        const UINT32 high = static_cast<UINT32>(magnitude >> 32) & 0x7FFFFFFF;
        SetReg(Handle, kAdjustHigh, Adjustment < 0 ? high | 0x80000000 : high);
        return VEK_SUCCESS;
    }
    // Later controllers take the adjustment in one dword, so a larger one is applied by setting
    // the clock itself. The unsigned sum wraps to a subtraction for a negative adjustment: now +
    // (2^64 - 2^28) is now - 2^28.
    if (magnitude > 0x7FFFFFF) {
        UINT64 now = 0;
        (void)VekTimesyncGetSystemTime(Handle, &now);
        return _VekPraxTimesyncSetSystemTime(Handle, now + static_cast<UINT64>(Adjustment));
    }
    UINT32 value = static_cast<UINT32>(magnitude & 0x3FFFFFFF);
    // Sign and magnitude again, not two's complement: -5 is written as 0x80000005.
    if (Adjustment < 0) value |= 0x80000000;
    // An adjustment of 0 needs no register write.
    if (Adjustment >= 0 && value == 0) return VEK_SUCCESS;
    SetReg(Handle, kAdjustLow, value);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxTimesyncAdjustForClockRateError(VEK_ADAPTER_HANDLE Handle, UINT64 TimeLapsed, INT64 Adjustment) {
    // Guards the division below. The failure is the bare status 1.
    if (TimeLapsed == 0) return 1;
    // The mask takes off the period bit, which the final write puts back.
    const UINT64 increment = Reg(Handle, kIncrement) & kIncrementMax;
    // Worked out wide: the product can pass 64 bits, the most negative adjustment has a magnitude, and a large
    // correction saturates at the widest increment instead of turning negative.
    const unsigned __int128 delta = static_cast<unsigned __int128>(increment) * Magnitude(Adjustment) / TimeLapsed;
    UINT32 value;
    // With an increment of 1,000,000 and 50 units of error over 1,000,000 lapsed, delta is 50: +50
    // gives 1,000,050 and -50 gives 999,950. The division rounds down, so a correction smaller
    // than one step changes nothing.
    if (Adjustment > 0) {
        const unsigned __int128 sum = increment + delta;
        value = sum > kIncrementMax ? kIncrementMax : static_cast<UINT32>(sum);
    } else {
        // An adjustment of 0 comes here too, with a delta of 0, and keeps the increment. The floor
        // is 1, because an increment of 0 would add nothing per period.
        value = delta >= increment ? 1 : static_cast<UINT32>(increment - delta);
    }
    // Reached with 0 only when the field itself read 0 and the adjustment is positive, since delta
    // is then 0 as well.
    if (value == 0) value = 1;
    return VekWriteMacRegister32(Handle, kIncrement, value | kPeriodOne);
}

VEK_STATUS _VekPraxTimesyncSetupSystemTimer(VEK_ADAPTER_HANDLE Handle, UINT64 Value, UINT32 Unit) {
    VEK_TIMESYNC_PERIOD requested{};
    requested.Value = Value;
    requested.Unit = static_cast<VEK_TIMESYNC_PERIOD_UNIT>(Unit);
    VEK_TIMESYNC_PERIOD reference{};
    reference.Value = 16;
    reference.Unit = VEK_TIMESYNC_NANO_SECONDS;
    (void)_VekTimesyncConvertPeriod(&requested, &reference);
    // Both values are compared as being in one unit after the conversion. If 16 ns comes back as
    // 16,000,000 fs and 1 fs is requested, the increment is 16,000,000 (0xF42400), which still
    // fits 24 bits. A requested value of 0 must not reach the division.
    if (reference.Value >= requested.Value && requested.Value != 0) {
        SetReg(Handle, kIncrement, static_cast<UINT32>(reference.Value / requested.Value) | kPeriodOne);
    } else {
        // The request is coarser than the reference period or is 0: the timer counts by 1, and the
        // handle records the reference as the resolution in place of the one asked for.
        Handle->TimesyncInfo.SystemTimerResolution = reference;
        SetReg(Handle, kIncrement, 1 | kPeriodOne);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxSetupTimeSyncDefaults(VEK_ADAPTER_HANDLE Handle) {
    VEK_TIMESYNC_INFO info;
    std::memset(&info, 0, sizeof info);
    // Members not named here stay zero from the memset.
    info.Mode = VEK_TIMESYNC_MASTER;
    info.SystemTimerResolution.Value = 1;
    info.SystemTimerResolution.Unit = VEK_TIMESYNC_FEMTO_SECONDS;
    info.EnableSdpClock = FALSE;
    return VekSetTimesyncParams(Handle, &info);
}

VEK_STATUS _VekPraxSetupTimeSyncOffload(VEK_ADAPTER_HANDLE Handle, BOOLEAN UseDefaults, BOOLEAN Enable) {
    if (Handle->VekMacType < VEK_PRAX_MAC_M402) return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    // The defaults go in before TimesyncInfo is read below. Both BOOLEANs are compared with TRUE,
    // so any other value, even a nonzero one, counts as false, and for Enable that means disable.
    if (UseDefaults == TRUE) (void)_VekPraxSetupTimeSyncDefaults(Handle);
    const bool later = !UpToG3(Handle);
    if (Enable == TRUE) {
        // Enabling writes the whole control registers, dropping their other bits; disabling clears
        // just the one bit.
        SetReg(Handle, kTxControl, kStampingOn);
        SetReg(Handle, kRxControl, kStampingOn);
        const VEK_TIMESYNC_PERIOD resolution = Handle->TimesyncInfo.SystemTimerResolution;
        (void)_VekPraxTimesyncSetupSystemTimer(Handle, resolution.Value, resolution.Unit);
        // Released after the increment has been written, so a held clock starts at the new rate.
        if (later) SetReg(Handle, kAuxControl, Reg(Handle, kAuxControl) & ~kTimeHeld);
        SetReg(Handle, kPtpFilter, kPtpFilterValue);
        // The filter's own queue register: its frames go where the receive arrangement sends them, not to a queue
        // an earlier user of the filter named.
        SetReg(Handle, kPtpFilterQueue, Reg(Handle, kPtpFilterQueue) & ~kPtpQueueSteering);
        SetReg(Handle, kPtpMode, Handle->TimesyncInfo.Mode == VEK_TIMESYNC_MASTER ? kMasterMode : 0);
        // Stale latches are released.
        for (int i = 0; i < 2; ++i) {
            for (VEK_REGISTER reg : {kRxStampHigh, kTxStampHigh, kTxControl, kRxControl}) (void)Reg(Handle, reg);
        }
    } else {
        // Stamping is switched off before the high dwords are read, so that no new stamp can latch
        // behind the release.
        SetReg(Handle, kTxControl, Reg(Handle, kTxControl) & ~kStampingOn);
        SetReg(Handle, kRxControl, Reg(Handle, kRxControl) & ~kStampingOn);
        (void)Reg(Handle, kRxStampHigh);
        (void)Reg(Handle, kTxStampHigh);
        if (later) SetReg(Handle, kAuxControl, Reg(Handle, kAuxControl) | kTimeHeld);
        // The filter the enable took is free again.
        if (Reg(Handle, kPtpFilter) == kPtpFilterValue) SetReg(Handle, kPtpFilter, 0);
    }
    return VEK_SUCCESS;
}

// ---- Wake-up ------------------------------------------------------------------------------------------------------

VEK_STATUS _VekPraxSetWakeUpFilters(VEK_ADAPTER_HANDLE Handle, VEK_WAKEUP_FILTERS Filters) {
    // The whole register is replaced: a filter left out of Filters is switched off.
    return VekWriteMacRegister32(Handle, kWakeUpControl, static_cast<UINT32>(Filters));
}

VEK_STATUS _VekPraxClearWakeUpStatus(VEK_ADAPTER_HANDLE Handle) {
    // Clearing is a write of ones to all 32 bits, not of zeros.
    return VekWriteMacRegister32(Handle, kWakeUpStatus, 0xFFFFFFFF);
}

VEK_STATUS _VekPraxGetWakeUpStatus(VEK_ADAPTER_HANDLE Handle, VEK_WAKEUP_STATUS *Status) {
    if (Status == nullptr) return 1;
    UINT32 value = 0;
    // Status is written even when the read fails, so the returned status has to be checked before
    // the value is used.
    const VEK_STATUS status = VekReadMacRegister32(Handle, kWakeUpStatus, &value);
    *Status = static_cast<VEK_WAKEUP_STATUS>(value);
    return status;
}
