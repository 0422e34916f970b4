// Module 0's IEEE 1588 time sync: the system time, stepping and slewing it, the packet time stamps, the SDP
// clock driven by target time 0, and time-stamp offload on and off.
#include <cstdint>
#include <initializer_list>

#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekoffload.h"
#include "zuvo_osdep.h"

// Drives the adapter's time-sync clock through its registers. Offload set-up enables stamping,
// starts the system timer in the form the MAC type needs and programs the packet filters; the
// clock can then be set, stepped or slewed, and packet stamps read once their valid bit is set.
// The SDP clock works by moving target time 0 forward, and needs repeated update calls to keep
// going. Register values held in two halves are joined by the readers here, and most register
// failures are not passed on. The counter below is shared state: it keeps the run of stamp checks
// that lacked a transmit stamp.
UINT32 NoTimeStampCounter = 0;

namespace {

constexpr UINT32 kDebugTimesync = 0x100000;

enum : VEK_REGISTER {
    kCtrl = 0x0000,
    kSdpConfig = 0x003C,
    kEtherTypeFilter0 = 0x5CB0,
    kRxTimesyncConfig = 0x5F50,
    kSystimLow = 0xB600,
    kSystimHigh = 0xB604,
    kTimeIncrement = 0xB608,
    kAdjustLow = 0xB60C,
    kAdjustHigh = 0xB610,
    kTxControl = 0xB614,
    kTxStampLow = 0xB618,
    kTxStampHigh = 0xB61C,
    kRxControl = 0xB620,
    kRxStampLow = 0xB624,
    kRxStampHigh = 0xB628,
    kRxSequenceId = 0xB630,
    kRxMessageType = 0xB634,
    kAuxControl = 0xB640,
    kTarget0Low = 0xB644,
    kTarget0High = 0xB648,
    kSystimResidue = 0xB6F8,
};
// The same bit positions serve the transmit and the receive control register, which lets GetStamp
// handle both.
constexpr UINT32 kStampValid = 0x1, kStampEnable = 0x10;
constexpr UINT32 kAuxTarget0Enable = 0x1, kAuxStop = 0x80000000;
constexpr UINT32 kCtrlSdpLevel = 0x40000;
constexpr UINT32 kSdpClockEnable = 0x100;
// The low 16 bits are 0x88F7, the EtherType of IEEE 1588 packets.
constexpr UINT32 kPtpEtherTypeFilter = 0xC40088F7;
constexpr UINT32 kRxMaster = 0x100;
// Bit 24 lies just above the 24-bit increment, so an increment that outgrew its field would change
// the period.
constexpr UINT32 kIncrementPeriodOne = 0x01000000;
constexpr UINT32 kIncrementValue = 0x00FFFFFF;
// Negative numbers are stored as a sign bit and a magnitude, not in two's complement: -5 is
// 0x80000005.
constexpr UINT32 kSignMagnitudeSign = 0x80000000, kSignMagnitudeValue = 0x7FFFFFFF;
constexpr UINT64 kHardwareTickNs = 16;
// Below 2^30 (1,073,741,824), so a step within the limit fits the 30 magnitude bits of the m141
// register.
constexpr UINT64 kM141StepLimit = 999'999'900;
constexpr UINT32 kErratumPasses = 100;

VEK_MAC_TYPE MacType(VEK_ADAPTER_HANDLE Handle) { return Handle->VekMacType & 0xFFFF; }

// Drops the read status; the value starts at 0, so it is never indeterminate.
UINT32 Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
void Write(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    (void)VekWriteMacRegister32(Handle, Offset, Value);
}

// |Value| of a signed 64-bit number, the most negative one included.
UINT64 Magnitude(INT64 Value) { return Value < 0 ? 0 - static_cast<UINT64>(Value) : static_cast<UINT64>(Value); }

// Reads a stamp, low half before high half, only when the control register says one is valid. With
// a null Timestamp the register reads are the sole effect, which is what the two Clear functions
// use it for.
VEK_STATUS GetStamp(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Control, VEK_REGISTER Low, VEK_REGISTER High,
                    UINT64 *Timestamp) {
    if ((Read(Handle, Control) & kStampValid) == 0) {
        if (Timestamp != nullptr) *Timestamp = 0;
        return VEK_NO_TIMESTAMP_FOUND;
    }
    const UINT32 low = Read(Handle, Low);
    const UINT32 high = Read(Handle, High);
    if (Timestamp != nullptr) *Timestamp = static_cast<UINT64>(high) << 32 | low;
    return VEK_SUCCESS;
}

// Types 60, 61 and 63 are not among those accepted, although their neighbour 62 is.
bool HasTimesync(VEK_MAC_TYPE T) { return T == 31 || T == 52 || T == 62 || T > 63; }

}  // namespace

VEK_STATUS _VekBrelTimesyncGetSystemTime(VEK_ADAPTER_HANDLE Handle, UINT64 *SystemTime) {
    // The value is thrown away: the read is made for its effect on the hardware and must stay
    // ahead of the two halves.
    if (MacType(Handle) >= 64) (void)Read(Handle, kSystimResidue);
    const UINT32 low = Read(Handle, kSystimLow);
    const UINT32 high = Read(Handle, kSystimHigh);
    *SystemTime = static_cast<UINT64>(high) << 32 | low;
    return VEK_SUCCESS;
}

// Sets the stop bit while the two halves are written, so the clock does not run with a
// half-written time. The old control value is then put back, which leaves a clock that was already
// stopped still stopped.
VEK_STATUS _VekBrelTimesyncSetSystemTime(VEK_ADAPTER_HANDLE Handle, UINT64 SystemTime) {
    const UINT32 aux = Read(Handle, kAuxControl);
    Write(Handle, kAuxControl, aux | kAuxStop);
    Write(Handle, kSystimLow, static_cast<UINT32>(SystemTime));
    Write(Handle, kSystimHigh, static_cast<UINT32>(SystemTime >> 32));
    Write(Handle, kAuxControl, aux);
    return VEK_SUCCESS;
}

// Splits the step into a magnitude and a sign, with the sign in bit 31 of the high register. A
// step of -5 writes 5 to the low register and 0x80000000 to the high one.
VEK_STATUS _VekBrelTimesyncWriteTimeAdjustment(VEK_ADAPTER_HANDLE Handle, INT64 TimeAdjustment) {
    const UINT64 magnitude = Magnitude(TimeAdjustment);
    Write(Handle, kAdjustLow, static_cast<UINT32>(magnitude));
    UINT32 high = static_cast<UINT32>(magnitude >> 32) & kSignMagnitudeValue;
    if (TimeAdjustment < 0) high |= kSignMagnitudeSign;
    Write(Handle, kAdjustHigh, high);
    return VEK_SUCCESS;
}

// Small steps fit a single register with the sign in bit 31. Steps beyond kM141StepLimit are made
// by reading the time and setting it anew.
VEK_STATUS _VekM141TimesyncWriteTimeAdjustment(VEK_ADAPTER_HANDLE Handle, INT64 TimeAdjustment) {
    if (TimeAdjustment == 0) return VEK_SUCCESS;
    const UINT64 magnitude = Magnitude(TimeAdjustment);
    if (magnitude <= kM141StepLimit) {
        UINT32 value = static_cast<UINT32>(magnitude) & 0x3FFFFFFF;
        if (TimeAdjustment < 0) value |= kSignMagnitudeSign;
        Write(Handle, kAdjustLow, value);
        return VEK_SUCCESS;
    }
    UINT64 now = 0;
    (void)VekTimesyncGetSystemTime(Handle, &now);
    // The unsigned addition wraps, so a negative step subtracts: 10 with a step of -3 gives 7.
    return _VekBrelTimesyncSetSystemTime(Handle, now + static_cast<UINT64>(TimeAdjustment));
}

// The increment V becomes V + |Adjustment| x V / TimeLapsed (less for a negative adjustment), computed wide
// and held to the increment's 24-bit field, so that no product or magnitude overflows.
VEK_STATUS _VekBrelTimesyncAdjustForClockRateError(VEK_ADAPTER_HANDLE Handle, UINT64 TimeLapsed, INT64 Adjustment) {
    // Guards the division below; with no time elapsed the rate is left alone.
    if (TimeLapsed == 0) return VEK_SUCCESS;
    const UINT32 v = Read(Handle, kTimeIncrement) & kIncrementValue;
    // Multiplying before dividing keeps the precision. With v 1,000,000, an adjustment of 1000 and
    // a lapse of 1,000,000, d is 1000. A small v can round to no change: v 1 with the same numbers
    // gives 0.
    const unsigned __int128 d = static_cast<unsigned __int128>(Magnitude(Adjustment)) * v / TimeLapsed;
    __int128 n = static_cast<__int128>(v);
    if (Adjustment > 0) n += static_cast<__int128>(d);
    else n -= static_cast<__int128>(d);
    UINT32 value;
    // An increment of 0 would stop the clock, so 1 is the floor. The ceiling keeps the value out
    // of the period bit.
    if (n < 1) value = kIncrementPeriodOne | 1;
    else if (n > kIncrementValue) value = kIncrementPeriodOne | kIncrementValue;
    else value = kIncrementPeriodOne | static_cast<UINT32>(n);
    Write(Handle, kTimeIncrement, value);
    return VEK_SUCCESS;
}

// The m120 generation keeps a signed rate correction in sign-and-magnitude form; the added
// Adjustment x 2^35 / TimeLapsed is computed wide and the sum held to the 31-bit magnitude.
VEK_STATUS _VekM120TimesyncAdjustForClockRateError(VEK_ADAPTER_HANDLE Handle, UINT64 TimeLapsed, INT64 Adjustment) {
    // Unlike the increment version, this one reports a zero lapse as a failure.
    if (TimeLapsed == 0) return 1;
    const UINT32 stored = Read(Handle, kTimeIncrement);
    const INT64 v = (stored & kSignMagnitudeSign) ? -static_cast<INT64>(stored & kSignMagnitudeValue)
                                                   : static_cast<INT64>(stored & kSignMagnitudeValue);
    // The product stays within 2^98 in size, well inside 128 bits. An adjustment of 1 over a lapse
    // of 1,000,000,000 adds 34, since the division drops the fraction.
    const __int128 delta = static_cast<__int128>(Adjustment) * (static_cast<__int128>(1) << 35) /
                           static_cast<__int128>(TimeLapsed);
    __int128 sum = static_cast<__int128>(v) + delta;
    if (sum > kSignMagnitudeValue) sum = kSignMagnitudeValue;
    if (sum < -static_cast<__int128>(kSignMagnitudeValue)) sum = -static_cast<__int128>(kSignMagnitudeValue);
    // Back to sign and magnitude: a sum of -34 is written as 0x80000022.
    const UINT32 value = sum < 0 ? static_cast<UINT32>(-sum) | kSignMagnitudeSign : static_cast<UINT32>(sum);
    return VekWriteMacRegister32(Handle, kTimeIncrement, value);
}

// The increment is the number of resolution units in one 16 ns hardware tick. A resolution of 1 ns
// gives 16, and one of 1 fs gives 16,000,000, which still fits 24 bits.
VEK_STATUS _VekBrelTimesyncSetupSystemTimer(VEK_ADAPTER_HANDLE Handle, VEK_TIMESYNC_PERIOD Resolution) {
    VEK_TIMESYNC_PERIOD tick = {kHardwareTickNs, VEK_TIMESYNC_NANO_SECONDS};
    (void)_VekTimesyncConvertPeriod(&Resolution, &tick);
    // Excludes a zero divisor and a resolution coarser than the tick, which would give an
    // increment of 0.
    if (Resolution.Value != 0 && Resolution.Value <= tick.Value) {
        Write(Handle, kTimeIncrement, static_cast<UINT32>(tick.Value / Resolution.Value) | kIncrementPeriodOne);
    } else {
        // The stored resolution is replaced by the tick, so that TimesyncInfo matches an increment
        // of 1.
        Handle->TimesyncInfo.SystemTimerResolution = tick;
        Write(Handle, kTimeIncrement, kIncrementPeriodOne | 1);
    }
    return VEK_SUCCESS;
}

// Here the increment register holds a rate correction, so writing 0 means no correction. The
// resolution is fixed at one nanosecond, and a different request is overwritten in TimesyncInfo.
VEK_STATUS _VekM120TimesyncSetupSystemTimer(VEK_ADAPTER_HANDLE Handle, VEK_TIMESYNC_PERIOD Resolution) {
    VEK_TIMESYNC_PERIOD nanosecond = {1, VEK_TIMESYNC_NANO_SECONDS};
    (void)_VekTimesyncConvertPeriod(&Resolution, &nanosecond);
    if (Resolution.Value != nanosecond.Value) Handle->TimesyncInfo.SystemTimerResolution = nanosecond;
    Write(Handle, kTimeIncrement, 0);
    return VEK_SUCCESS;
}

// Clears the target time and lets the clock run, whether or not the SDP output is enabled. It does
// not arm the target; _VekBrelUpdateTargetTimeClock does that.
VEK_STATUS _VekBrelTimesyncSetupTargetTimeClock(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    Write(Handle, kSdpConfig, Enable ? kSdpClockEnable : 0);
    Write(Handle, kTarget0Low, 0);
    Write(Handle, kTarget0High, 0);
    Write(Handle, kAuxControl, Read(Handle, kAuxControl) & ~kAuxStop);
    return VEK_SUCCESS;
}

// Keeps target time 0 on the next multiple of SdpDelay. It has to be called repeatedly, and a call
// that finds a good target already armed changes nothing.
VEK_STATUS _VekBrelUpdateTargetTimeClock(VEK_ADAPTER_HANDLE Handle) {
    const UINT64 d = Handle->TimesyncInfo.SdpDelay;
    if (d == 0) return 1;
    const UINT32 aux = Read(Handle, kAuxControl);
    UINT64 s = 0;
    (void)VekTimesyncGetSystemTime(Handle, &s);
    if (aux & kAuxTarget0Enable) {
        const UINT32 low = Read(Handle, kTarget0Low);
        const UINT32 high = Read(Handle, kTarget0High);
        const UINT64 t = static_cast<UINT64>(high) << 32 | low;
        VekMaskedDebugPrint(kDebugTimesync, "SystemTime   %08X'%08X\n", static_cast<UINT32>(s >> 32), static_cast<UINT32>(s));
        VekMaskedDebugPrint(kDebugTimesync, "TargetTime   %08X'%08X\n", high, low);
        // The first test keeps the unsigned difference from wrapping. With delay 1000 and time
        // 5300, a target of 6000 stands; one of 5000 is past and is replaced.
        if (t >= s && t - s <= d) return VEK_SUCCESS;
    }
    VekMaskedDebugPrint(kDebugTimesync, "Reset\n");
    // Adding 1 puts the target strictly after the present: time 5300 and time 5000 both give
    // quotient 6 with a delay of 1000, hence target 6000.
    const UINT64 quotient = s / d + 1;
    const UINT64 next = quotient * d;
    const bool level = (Read(Handle, kCtrl) & kCtrlSdpLevel) != 0;
    // Ties the pin level to the parity of the multiple, which keeps the phase of the output.
    // Target 6000 is programmed only while the pin is low; otherwise the call returns success and
    // leaves it to a later one.
    if (level != ((quotient & 1) != 0)) return VEK_SUCCESS;
    Write(Handle, kTarget0Low, static_cast<UINT32>(next));
    Write(Handle, kTarget0High, static_cast<UINT32>(next >> 32));
    // Armed last, after both halves of the target are in place.
    Write(Handle, kAuxControl, Read(Handle, kAuxControl) | kAuxTarget0Enable);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelTimesyncGetTxPacketTimestamp(VEK_ADAPTER_HANDLE Handle, UINT64 *Timestamp) {
    return GetStamp(Handle, kTxControl, kTxStampLow, kTxStampHigh, Timestamp);
}
VEK_STATUS _VekBrelTimesyncGetRxPacketTimestamp(VEK_ADAPTER_HANDLE Handle, UINT64 *Timestamp) {
    return GetStamp(Handle, kRxControl, kRxStampLow, kRxStampHigh, Timestamp);
}
VEK_STATUS _VekBrelTimesyncClearTxPacketTimestamp(VEK_ADAPTER_HANDLE Handle) {
    return GetStamp(Handle, kTxControl, kTxStampLow, kTxStampHigh, nullptr);
}
VEK_STATUS _VekBrelTimesyncClearRxPacketTimestamp(VEK_ADAPTER_HANDLE Handle) {
    return GetStamp(Handle, kRxControl, kRxStampLow, kRxStampHigh, nullptr);
}

// The identifier is the upper half of the register: 0x12340000 gives 0x1234.
VEK_STATUS _VekBrelTimesyncGetRxSequenceId(VEK_ADAPTER_HANDLE Handle, UINT16 *SequenceId) {
    *SequenceId = static_cast<UINT16>(Read(Handle, kRxSequenceId) >> 16);
    return VEK_SUCCESS;
}

// Passes when both directions hold a valid, non-zero stamp. A missing transmit stamp is tolerated
// for a while on BREL_MAC_M116 with internal SERDES; the receive stamp gets no such allowance.
VEK_STATUS _VekBrelCheckValidTimeStamp(VEK_ADAPTER_HANDLE Handle) {
    const UINT32 rx = Read(Handle, kRxControl);
    if ((rx & kStampValid) == 0) {
        VekMaskedDebugPrint(kDebugTimesync, "Valid Bit not set for Rx 0x%X\n", rx);
        NoTimeStampCounter = 0;
        return VEK_REGISTER_TEST_FOR_SOME_VALUE_FAILED;
    }
    VekMaskedDebugPrint(kDebugTimesync, "TSYNCRXCTL set to Rx 0x%X\n", rx);
    bool erratum = false;
    const UINT32 tx = Read(Handle, kTxControl);
    if ((tx & kStampValid) == 0) {
        VekMaskedDebugPrint(kDebugTimesync, "Valid Bit not set for Tx %d\n", tx);
        if (MacType(Handle) != BREL_MAC_M116 || _VekBrelGetMediaType(Handle) != VEK_MEDIA_TYPE_INTERNAL_SERDES) {
            NoTimeStampCounter = 0;
            return VEK_REGISTER_TEST_FOR_SOME_VALUE_FAILED;
        }
        // Counts checks in a row without a transmit stamp. The ordinary exits reset it, while the
        // tolerated path leaves it standing.
        ++NoTimeStampCounter;
        erratum = true;
    }
    VEK_STATUS result = VEK_SUCCESS;
    const UINT32 rx_high = Read(Handle, kRxStampHigh);
    const UINT32 rx_low = Read(Handle, kRxStampLow);
    if (rx_high == 0 && rx_low == 0) {
        VekMaskedDebugPrint(kDebugTimesync, "Timestamp is 0 for Rx %d %d\n", 0, 0);
        result = VEK_REGISTER_TEST_FOR_SOME_VALUE_FAILED;
    } else {
        const UINT32 tx_high = Read(Handle, kTxStampHigh);
        const UINT32 tx_low = Read(Handle, kTxStampLow);
        if (tx_high == 0 && tx_low == 0) {
            VekMaskedDebugPrint(kDebugTimesync, "Timestamp is 0 for Tx %d %d\n", 0, 0);
            // A zero transmit stamp is expected when the valid bit was missing, so it fails the
            // check only outside the tolerated case.
            if (!erratum) {
                NoTimeStampCounter = 0;
                return VEK_REGISTER_TEST_FOR_SOME_VALUE_FAILED;
            }
        }
    }
    // The count was raised above, so checks 1 to 99 return the receive result and the 100th fails.
    // Later ones go on failing until another exit resets the counter.
    if (erratum) return NoTimeStampCounter < kErratumPasses ? result : VEK_REGISTER_TEST_FOR_SOME_VALUE_FAILED;
    NoTimeStampCounter = 0;
    return result;
}

VEK_STATUS _VekBrelSetupTimesyncDefaults(VEK_ADAPTER_HANDLE Handle) {
    VEK_TIMESYNC_INFO info{};
    info.Mode = VEK_TIMESYNC_MASTER;
    // Follows the two timer set-ups: types below 64 count in units as fine as 1 fs, and those from
    // 64 on in whole nanoseconds.
    info.SystemTimerResolution = MacType(Handle) < 64 ? VEK_TIMESYNC_PERIOD{1, VEK_TIMESYNC_FEMTO_SECONDS}
                                                      : VEK_TIMESYNC_PERIOD{1, VEK_TIMESYNC_NANO_SECONDS};
    info.EnableSdpClock = FALSE;
    return VekSetTimesyncParams(Handle, &info);
}

// Switches stamping on or off for the types that have it. The stored TimesyncInfo supplies mode,
// resolution and SDP choice, so UseDefault is handled before it is consulted.
VEK_STATUS _VekBrelSetupTimesyncOffload(VEK_ADAPTER_HANDLE Handle, BOOLEAN UseDefault, BOOLEAN Enable) {
    const VEK_MAC_TYPE type = MacType(Handle);
    if (!HasTimesync(type)) return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    if (UseDefault) (void)_VekBrelSetupTimesyncDefaults(Handle);
    if (!Enable) {
        // Turning off clears just the enable bit and keeps the others, whereas turning on writes
        // the whole register.
        Write(Handle, kTxControl, Read(Handle, kTxControl) & ~kStampEnable);
        Write(Handle, kRxControl, Read(Handle, kRxControl) & ~kStampEnable);
        (void)Read(Handle, kRxStampHigh);
        (void)Read(Handle, kTxStampHigh);
        return VEK_SUCCESS;
    }
    Write(Handle, kTxControl, kStampEnable);
    Write(Handle, kRxControl, kStampEnable);
    // A reference, so a resolution corrected by the timer set-up is seen here too.
    const VEK_TIMESYNC_INFO &info = Handle->TimesyncInfo;
    if (type == BREL_MAC_M116) {
        (void)_VekBrelTimesyncSetupSystemTimer(Handle, info.SystemTimerResolution);
        (void)_VekBrelTimesyncSetupTargetTimeClock(Handle, info.EnableSdpClock);
    } else if (type > 63) {
        (void)_VekM120TimesyncSetupSystemTimer(Handle, info.SystemTimerResolution);
        (void)_VekBrelTimesyncSetupTargetTimeClock(Handle, info.EnableSdpClock);
    } else {
        (void)_VekBrelTimesyncSetupSystemTimer(Handle, info.SystemTimerResolution);
    }
    const bool master = info.Mode == VEK_TIMESYNC_MASTER;
    // These types select packets with an EtherType filter and a separate configuration register.
    // The remaining ones use a single register, where the master setting differs only in bit 24.
    if (type == BREL_MAC_M116 || type > 63) {
        Write(Handle, kEtherTypeFilter0, kPtpEtherTypeFilter);
        Write(Handle, kRxTimesyncConfig, master ? kRxMaster : 0);
    } else {
        Write(Handle, kRxMessageType, master ? 0x010088F7 : 0x000088F7);
    }
    // The results are discarded; the reads are made for their effect, after all the set-up writes.
    for (VEK_REGISTER offset : {kRxStampHigh, kTxStampHigh, kRxSequenceId, kTxControl, kRxControl, kRxControl})
        (void)Read(Handle, offset);
    return VEK_SUCCESS;
}
