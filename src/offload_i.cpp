// Offloads, filters, time sync and parameter blocks: the offload sets, the UDP-tunnel entry traces, the
// time-sync unit's SDP clock and its arithmetic, and the parameter blocks with the do-not-match filters.
#include <array>
#include <cinttypes>
#include <cstring>
#include <limits>

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekoffload.h"

// The example key of the receive-side scaling hash published with its verification suite.
const UINT8 VekRssRandomKey[40] = {
    0x6D, 0x5A, 0x56, 0xDA, 0x25, 0x5B, 0x0E, 0xC2, 0x41, 0x67, 0x25, 0x3D, 0x43, 0xA3,
    0x8F, 0xB0, 0xD0, 0xCA, 0x2B, 0xCB, 0xAE, 0x7B, 0x30, 0xB4, 0x77, 0xCB, 0x2D, 0xA3,
    0x80, 0x30, 0xF2, 0x0C, 0x6A, 0x42, 0xB7, 0x3B, 0xBE, 0xAC, 0x01, 0xFA,
};

namespace {

using Table = VEK_NDI_FUNCTION_TABLE;

// Debug mask under which the SDP delay traces are printed.
constexpr UINT32 kTimesyncMask = 0x100000;
// Neighbouring time units differ by a factor of 1000, so converting between units is repeated
// multiplication or division by this step.
constexpr UINT32 kUnitStep = 1000;

}  // namespace

// ---- Offload sets -----------------------------------------------------------------------------------------------------

VEK_STATUS VekSetOffloadMode(VEK_ADAPTER_HANDLE Handle, VEK_OFFLOAD_CAPABILITIES Mode) {
    if (!_VekIsHandleValid(Handle)) return _VekBadHandleResult(VEK_CALL_VekSetOffloadMode);
    VEK_OFFLOAD_INFORMATION &info = Handle->OffloadInfo;
    // With nothing supported, asking for nothing succeeds without calling the module.
    if (Mode == 0 && info.SupportedOffload == 0) return VEK_SUCCESS;
    // The set is already active, so the module is not called again.
    if (Mode == info.EnabledOffload) return VEK_SUCCESS;
    // Mode must be a subset of the supported bits. With 0x5 supported, 0x4 passes, while 0x2
    // leaves 0x2 after the masking and is refused.
    if ((Mode & ~info.SupportedOffload) != 0) return VEK_INVALID_PARAMETER;
    const VEK_STATUS status =
        _VekCallSlot<&Table::VekFuncSetOffloadMode, VEK_STATUS>(VEK_CALL_VekSetOffloadMode, Handle, Mode);
    // What the module left enabled after a failure is not known: nothing counts as enabled.
    info.EnabledOffload = status == VEK_SUCCESS ? Mode : VEK_OFFLOAD_NONE;
    return status;
}

// All bits of Mask must be enabled: with 0x1 enabled, a mask of 0x3 gives FALSE. An empty mask
// gives TRUE on a valid handle.
BOOLEAN VekIsOffloadEnabled(VEK_ADAPTER_HANDLE Handle, VEK_OFFLOAD_CAPABILITIES Mask) {
    if (!_VekIsHandleValid(Handle)) return FALSE;
    return (Handle->OffloadInfo.EnabledOffload & Mask) == Mask ? TRUE : FALSE;
}

// The same all-bits test as for enabled offloads, made against what the adapter supports rather
// than what is switched on.
BOOLEAN VekIsOffloadCapable(VEK_ADAPTER_HANDLE Handle, VEK_OFFLOAD_CAPABILITIES Mask) {
    if (!_VekIsHandleValid(Handle)) return FALSE;
    return (Handle->OffloadInfo.SupportedOffload & Mask) == Mask ? TRUE : FALSE;
}

// An invalid handle also gives VEK_OFFLOAD_NONE, so the result alone does not tell it from an
// adapter with nothing enabled.
VEK_OFFLOAD_CAPABILITIES VekGetOffloadMode(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_OFFLOAD_NONE;
    return Handle->OffloadInfo.EnabledOffload;
}

VEK_OFFLOAD_CAPABILITIES VekGetOffloadCapabilities(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_OFFLOAD_NONE;
    return Handle->OffloadInfo.SupportedOffload;
}

VEK_STATUS VekSetHwDceArbiterConfiguration(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable, UINT32 *Config) {
    const VEK_STATUS status = _VekDispatch<&Table::VekFuncSetHwDceArbiterConfiguration, VEK_STATUS>(
        VEK_CALL_VekSetHwDceArbiterConfiguration, Handle, Enable, Config);
    // The offload set follows the arbiter only once the module has accepted the change. The status
    // returned is the arbiter's; that of the offload call is not passed on.
    if (status == VEK_SUCCESS) {
        VekSetOffloadMode(Handle, Enable == TRUE ? VEK_OFFLOAD_DBC : VEK_OFFLOAD_NONE);
    }
    return status;
}

VEK_STATUS VekAddUdpTunnel(VEK_ADAPTER_HANDLE Handle, UINT16 Port, UINT8 Type, UINT8 *Index) {
    // Traced before the dispatch, so the entry shows up even when the call is then refused.
    VekMaskedDebugPrint(0x10000, "Enter VekAddUdpTunnel function\n");
    return _VekDispatch<&Table::VekFuncAddUdpTunnel, VEK_STATUS>(VEK_CALL_VekAddUdpTunnel, Handle, Port, Type, Index);
}

VEK_STATUS VekDelUdpTunnel(VEK_ADAPTER_HANDLE Handle, UINT8 Index) {
    VekMaskedDebugPrint(0x10000, "Enter VekDelUdpTunnel function\n");
    return _VekDispatch<&Table::VekFuncDelUdpTunnel, VEK_STATUS>(VEK_CALL_VekDelUdpTunnel, Handle, Index);
}

// ---- Time-sync arithmetic ------------------------------------------------------------------------------------------

namespace {

// Value × 1000^Steps, FALSE when the product does not fit in 64 bits.
bool ScaleUp(UINT64 &Value, UINT32 Steps) {
    for (UINT32 step = 0; step < Steps; ++step) {
        // Tested before multiplying, since unsigned overflow would wrap silently. The largest
        // value that still passes is 18446744073709551. A failure may leave Value partly scaled,
        // so callers hand in a local copy.
        if (Value > std::numeric_limits<UINT64>::max() / kUnitStep) return false;
        Value *= kUnitStep;
    }
    return true;
}

// Relies on the units being numbered from fine to coarse with seconds as the highest.
bool ValidUnit(UINT32 Unit) { return Unit <= VEK_TIMESYNC_SECONDS; }

// Counts how many timer ticks fit into a time span: the span is brought to the unit of the
// resolution and divided by the resolution value. A span of 1 with a resolution of 4 one unit
// finer becomes 1000 / 4 = 250 ticks. Ticks is 0 whenever the result is FALSE.
bool Delay(UINT64 ResolutionValue, UINT32 ResolutionUnit, UINT64 Value, UINT32 Unit, UINT64 *Ticks) {
    *Ticks = 0;
    // Refusing a zero resolution here protects the division below.
    if (ResolutionValue == 0 || !ValidUnit(ResolutionUnit) || !ValidUnit(Unit)) return false;
    if (Unit > ResolutionUnit) {
        if (!ScaleUp(Value, Unit - ResolutionUnit)) return false;
    } else {
        // Going to a coarser unit drops the remainder: 2500 becomes 2, and 999 becomes 0, which
        // still counts as success.
        for (UINT32 step = Unit; step < ResolutionUnit; ++step) Value /= kUnitStep;
    }
    *Ticks = Value / ResolutionValue;
    return true;
}

}  // namespace

// Brings two periods to a common unit by rewriting the coarser one in the finer unit, which loses
// no precision. If A is 2 and one unit coarser than B, A becomes 2000 in B's unit and B stays as
// it is. With equal units there are no steps and both keep their values.
VEK_STATUS _VekTimesyncConvertPeriod(VEK_TIMESYNC_PERIOD *A, VEK_TIMESYNC_PERIOD *B) {
    if (A == nullptr || B == nullptr) return VEK_INVALID_PARAMETER;
    if (!ValidUnit(A->Unit) || !ValidUnit(B->Unit)) return VEK_INVALID_PARAMETER;
    VEK_TIMESYNC_PERIOD *coarse = A->Unit > B->Unit ? A : B;
    const VEK_TIMESYNC_PERIOD *fine = coarse == A ? B : A;
    const UINT32 steps = coarse->Unit - fine->Unit;
    UINT64 value = coarse->Value;
    if (!ScaleUp(value, steps)) return VEK_INVALID_PARAMETER;  // nothing changed
    coarse->Value = value;
    coarse->Unit = fine->Unit;
    return VEK_SUCCESS;
}

// Turns a frequency into a period by dividing a growing power of 1000 by it. Frequency 8 with Unit
// 1 starts at unit 2 and gives 1000 / 8 = 125 there. Frequency 16 leaves a remainder at 1000, so
// it moves to unit 1 and gives 1000000 / 16 = 62500.
VEK_STATUS _VekTimesyncConvertFrequency(UINT64 Frequency, UINT32 Unit, VEK_TIMESYNC_PERIOD *Period) {
    if (Period == nullptr) return VEK_INVALID_PARAMETER;
    // A zero frequency clears the period's value but leaves its unit alone; an invalid unit
    // further down changes neither.
    if (Frequency == 0) {
        Period->Value = 0;
        return VEK_INVALID_PARAMETER;
    }
    if (!ValidUnit(Unit)) return VEK_INVALID_PARAMETER;
    UINT32 unit = Unit + 1;
    UINT64 numerator = kUnitStep;
    // Finer units until the period is a whole number, or none is left.
    while (numerator % Frequency != 0 && unit > 0) {
        // Each further factor of 1000 is matched by one step to a finer unit, so the quotient
        // keeps describing the same length of time.
        if (!ScaleUp(numerator, 1)) return VEK_INVALID_PARAMETER;
        --unit;
    }
    Period->Unit = static_cast<VEK_TIMESYNC_PERIOD_UNIT>(unit);
    // When the finest unit is reached with a remainder left, the division truncates: frequency 3
    // with Unit 0 ends as 1000000 / 3 = 333333 in unit 0.
    Period->Value = numerator / Frequency;
    return VEK_SUCCESS;
}

// Gives only the tick count, so 0 stands for invalid input as well as for a span shorter than one
// tick.
UINT64 _VekTimesyncCalculateDelay(UINT64 ResolutionValue, UINT32 ResolutionUnit, UINT64 Value, UINT32 Unit) {
    UINT64 ticks = 0;
    Delay(ResolutionValue, ResolutionUnit, Value, Unit, &ticks);
    return ticks;
}

// ---- Time sync --------------------------------------------------------------------------------------------------------

VEK_STATUS VekSetTimesyncMode(VEK_ADAPTER_HANDLE Handle, VEK_TIMESYNC_MODE Mode) {
    // The mode is only recorded in the adapter structure; no module function is called.
    if (!_VekIsHandleValid(Handle)) return VEK_INVALID_PARAMETER;
    Handle->TimesyncInfo.Mode = Mode;
    return VEK_SUCCESS;
}

VEK_STATUS VekGetTimesyncMode(VEK_ADAPTER_HANDLE Handle, VEK_TIMESYNC_MODE *Mode) {
    if (!_VekIsHandleValid(Handle) || Mode == nullptr) return VEK_INVALID_PARAMETER;
    *Mode = Handle->TimesyncInfo.Mode;
    return VEK_SUCCESS;
}

VEK_STATUS VekSetTimesyncSystemTimerResolution(VEK_ADAPTER_HANDLE Handle, VEK_TIMESYNC_PERIOD Resolution) {
    if (!_VekIsHandleValid(Handle)) return VEK_INVALID_PARAMETER;
    // Stored unchecked. A zero value or an unknown unit is refused later, when the target time
    // clock is set up.
    Handle->TimesyncInfo.SystemTimerResolution = Resolution;
    return VEK_SUCCESS;
}

VEK_STATUS VekGetTimesyncSystemTimerResolution(VEK_ADAPTER_HANDLE Handle, VEK_TIMESYNC_PERIOD *Resolution) {
    if (!_VekIsHandleValid(Handle) || Resolution == nullptr) return VEK_INVALID_PARAMETER;
    *Resolution = Handle->TimesyncInfo.SystemTimerResolution;
    return VEK_SUCCESS;
}

// Derives the SDP period and half-period delay from a frequency and the stored timer resolution.
// For frequency 16 with Unit 1 and a resolution of 10 in unit 1, the period is 62500, which is
// 6250 ticks, so the delay becomes 3125. The resolution must have been stored beforehand; the
// results are only recorded in the adapter.
VEK_STATUS VekTimesyncSetupTargetTimeClock(VEK_ADAPTER_HANDLE Handle, VEK_TIMESYNC_PERIOD Frequency,
                                           BOOLEAN EnableSdpClock) {
    if (!_VekIsHandleValid(Handle)) {
        VekMaskedDebugPrint(kTimesyncMask, "Sdp Delay = %" PRIu64 "\n", UINT64{0});
        return VEK_INVALID_PARAMETER;
    }
    VEK_TIMESYNC_INFO &info = Handle->TimesyncInfo;
    VEK_TIMESYNC_PERIOD period{};
    // A copy, because the conversion to a common unit may rewrite it and the stored resolution
    // must stay as it was set.
    VEK_TIMESYNC_PERIOD resolution = info.SystemTimerResolution;
    UINT64 delay = 0;
    // A period that cannot be worked out (frequency 0, units out of range, values beyond 64 bits) or a timer
    // without resolution leaves the SDP clock off.
    bool valid = _VekTimesyncConvertFrequency(Frequency.Value, Frequency.Unit, &period) == VEK_SUCCESS &&
                 resolution.Value != 0 && _VekTimesyncConvertPeriod(&resolution, &period) == VEK_SUCCESS &&
                 Delay(resolution.Value, resolution.Unit, period.Value, period.Unit, &delay);
    delay >>= 1;  // half a period
    // The two values can be compared directly only because the conversion above gave them the same
    // unit. A period equal to the resolution is accepted, and its single tick halves to a delay of
    // 0.
    if (valid && period.Value >= resolution.Value) {
        // Kept in the common unit, which may be finer than the one the frequency conversion chose.
        info.SdpPeriod = period;
        info.EnableSdpClock = EnableSdpClock;
        info.SdpDelay = delay;
        VekMaskedDebugPrint(kTimesyncMask, "Sdp Delay = %" PRIu64 "\n", delay);
        return VEK_SUCCESS;
    }
    // Only the enable flag and the delay are reset; the period from an earlier successful setup
    // remains.
    info.EnableSdpClock = FALSE;
    info.SdpDelay = 0;
    VekMaskedDebugPrint(kTimesyncMask, "Sdp Delay = %" PRIu64 "\n", delay);
    return VEK_INVALID_PARAMETER;
}

// ---- Parameter blocks: plain copies ---------------------------------------------------------------------------------

namespace {

// The member pointer selects the adapter block, and its type must match that of Info, so a
// mismatched pair does not compile. The copy is byte for byte, so a block that owns an array needs
// GetBlock instead, or the caller would receive the adapter's pointer.
template <typename T>
VEK_STATUS CopyOut(VEK_ADAPTER_HANDLE Handle, T *Info, T VEK_ADAPTER_STRUCTURE::*Member) {
    if (!_VekIsHandleValid(Handle) || Info == nullptr) return VEK_INVALID_PARAMETER;
    std::memcpy(static_cast<void *>(Info), &(Handle->*Member), sizeof(T));
    return VEK_SUCCESS;
}

// The reverse copy, replacing the whole block without checking its contents. Callers who want to
// change one field should fetch the block first.
template <typename T>
VEK_STATUS CopyIn(VEK_ADAPTER_HANDLE Handle, const T *Info, T VEK_ADAPTER_STRUCTURE::*Member) {
    if (!_VekIsHandleValid(Handle) || Info == nullptr) return VEK_INVALID_PARAMETER;
    std::memcpy(static_cast<void *>(&(Handle->*Member)), Info, sizeof(T));
    return VEK_SUCCESS;
}

}  // namespace

VEK_STATUS VekGetTsoParams(VEK_ADAPTER_HANDLE Handle, VEK_TSO_INFO *Info) {
    return CopyOut(Handle, Info, &VEK_ADAPTER_STRUCTURE::TsoInfo);
}
VEK_STATUS VekSetTsoParams(VEK_ADAPTER_HANDLE Handle, VEK_TSO_INFO *Info) {
    return CopyIn(Handle, Info, &VEK_ADAPTER_STRUCTURE::TsoInfo);
}
VEK_STATUS VekGetMacSecParams(VEK_ADAPTER_HANDLE Handle, VEK_MACSEC_INFO *Info) {
    return CopyOut(Handle, Info, &VEK_ADAPTER_STRUCTURE::MacSecInfo);
}
VEK_STATUS VekSetMacSecParams(VEK_ADAPTER_HANDLE Handle, VEK_MACSEC_INFO *Info) {
    return CopyIn(Handle, Info, &VEK_ADAPTER_STRUCTURE::MacSecInfo);
}
VEK_STATUS VekGetTimesyncParams(VEK_ADAPTER_HANDLE Handle, VEK_TIMESYNC_INFO *Info) {
    return CopyOut(Handle, Info, &VEK_ADAPTER_STRUCTURE::TimesyncInfo);
}
// Replaces all of the time-sync state, including the mode, timer resolution and SDP values stored
// by the functions above.
VEK_STATUS VekSetTimesyncParams(VEK_ADAPTER_HANDLE Handle, VEK_TIMESYNC_INFO *Info) {
    return CopyIn(Handle, Info, &VEK_ADAPTER_STRUCTURE::TimesyncInfo);
}
VEK_STATUS VekSetRssParams(VEK_ADAPTER_HANDLE Handle, VEK_RSS_INFO *Info) {
    return CopyIn(Handle, Info, &VEK_ADAPTER_STRUCTURE::RssInfo);
}

// ---- Parameter blocks with an array of their own --------------------------------------------------------------------

namespace {

// A block whose array (`Array`, `Count` records) belongs to the adapter: the caller's block is taken or given
// whole, the array pointer of each side stays its own, and the records are copied between the arrays.
template <typename Block, typename Record>
void GetBlock(const Block &Adapter, Block *Info, Record *Block::*Array, UINT32 Count) {
    // Remembered first, because the block copy overwrites it with the adapter's own pointer.
    Record *const caller = Info->*Array;
    std::memcpy(static_cast<void *>(Info), &Adapter, sizeof(Block));
    Info->*Array = caller;
    // If either side has no array, only the plain fields are delivered. Otherwise the caller's
    // array must have room for Count records.
    if (caller != nullptr && Adapter.*Array != nullptr) {
        std::memcpy(static_cast<void *>(caller), Adapter.*Array, static_cast<size_t>(Count) * sizeof(Record));
    }
}

// The adapter's array of `Count` records, made (zeroed) when missing; NULL when it cannot be made. At least one
// record is made, so that a family without filters still has an array to point to.
template <typename Record>
Record *OwnArray(Record *&Array, UINT32 Count) {
    // An existing array is reused whatever Count says, so the count for an adapter must not grow
    // after its first allocation.
    if (Array == nullptr) {
        const UINT64 bytes = static_cast<UINT64>(Count == 0 ? 1 : Count) * sizeof(Record);
        // The size is worked out in 64 bits because the allocator takes 32; a larger request is
        // refused rather than cut short by the cast.
        if (bytes > 0xFFFFFFFFu) return nullptr;
        Array = static_cast<Record *>(_VekAllocateMemory(static_cast<UINT32>(bytes), __FILE__, __LINE__));
    }
    return Array;
}

// The do-not-match candidates: ports 30·a + 30 + a prime below 30, source and destination a prime apart.
constexpr std::array<UINT16, 8> kCandidatePrimes = {1, 7, 11, 13, 17, 19, 23, 29};
// The last of these, a = 1999, gives ports 60029 and 60001, so this range stays within 16 bits.
constexpr UINT32 kTupleCandidates = 2000;
constexpr UINT32 kFlowDirectorCandidates = 8000;

// One pair of numbers that serves the generated entries both as ports and as addresses.
struct Candidate {
    UINT16 Source;
    UINT16 Destination;
};

// The source takes the prime at A modulo 8 and the destination the next one, wrapping at the end
// of the table. A = 7 has base 240 and gives 269 and 241. Neighbouring primes differ, so the two
// numbers of a pair do too.
constexpr Candidate CandidateAt(UINT32 A) {
    const UINT32 base = 30 * A + 30;
    return {static_cast<UINT16>(base + kCandidatePrimes[A % 8]),
            static_cast<UINT16>(base + kCandidatePrimes[(A + 1) % 8])};
}
static_assert(CandidateAt(0).Source == 31 && CandidateAt(0).Destination == 37);

// Fills up to ten do-not-match entries with the candidates that none of the user filters touches.
template <typename Filter, typename Touches, typename Make>
void GenerateDoNotMatch(const Filter *User, UINT32 Count, UINT32 Candidates, Filter (&Out)[VEK_DO_NOT_MATCH_FILTER_COUNT],
                        Touches Touched, Make MakeEntry) {
    UINT32 accepted = 0;
    // Stops at the tenth accepted entry or when the candidates run out. In the second case the
    // remaining slots keep what they held before the call.
    for (UINT32 a = 0; a < Candidates && accepted < VEK_DO_NOT_MATCH_FILTER_COUNT; ++a) {
        const Candidate candidate = CandidateAt(a);
        bool touched = false;
        // Ends at the first filter that touches the candidate, since one is enough to reject it.
        for (UINT32 k = 0; k < Count && !touched; ++k) touched = Touched(User[k], candidate);
        if (touched) continue;
        // Cleared first, so fields that MakeEntry does not set are zero.
        std::memset(static_cast<void *>(&Out[accepted]), 0, sizeof(Filter));
        // The entry's slot number is passed, not the candidate number, so values derived from it
        // cycle evenly even when candidates were skipped.
        MakeEntry(Out[accepted], candidate, accepted);
        ++accepted;
    }
}

UINT32 FilterCount(VEK_ADAPTER_HANDLE Handle, VEK_HW_FILTER_TYPE Type) { return VekGetFilterCount(Handle, Type); }

}  // namespace

VEK_STATUS VekGetIpSecParams(VEK_ADAPTER_HANDLE Handle, VEK_IPSEC_INFO *Info) {
    const UINT32 count = VekGetIpSecMaxSecurityAssociations(Handle);
    if (!_VekIsHandleValid(Handle) || Info == nullptr) return VEK_INVALID_PARAMETER;
    // The caller sets its SaInfo before the call: null to receive the fields alone, or an array
    // with room for all the adapter's associations.
    GetBlock(Handle->IpSecInfo, Info, &VEK_IPSEC_INFO::SaInfo, count);
    return VEK_SUCCESS;
}

VEK_STATUS VekSetIpSecParams(VEK_ADAPTER_HANDLE Handle, VEK_IPSEC_INFO *Info) {
    if (!_VekIsHandleValid(Handle) || Info == nullptr) return VEK_INVALID_PARAMETER;
    const UINT32 count = VekGetIpSecMaxSecurityAssociations(Handle);
    // The array is secured before anything is copied, so a failed allocation leaves the adapter's
    // settings unchanged.
    VEK_IPSEC_SA_INFO *own = OwnArray(Handle->IpSecInfo.SaInfo, count);
    if (own == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    std::memcpy(static_cast<void *>(&Handle->IpSecInfo), Info, sizeof(VEK_IPSEC_INFO));
    // Restores the adapter's own array after the block copy replaced the pointer with the
    // caller's; otherwise the array would be lost and the caller's memory freed later in its
    // place.
    Handle->IpSecInfo.SaInfo = own;
    // Without an array from the caller, the fields are taken and the stored associations stay as
    // they are.
    if (Info->SaInfo != nullptr) {
        std::memcpy(static_cast<void *>(own), Info->SaInfo, static_cast<size_t>(count) * sizeof(VEK_IPSEC_SA_INFO));
    }
    return VEK_SUCCESS;
}

VEK_STATUS VekGetFDParams(VEK_ADAPTER_HANDLE Handle, VEK_FLOWDIRECTOR_INFO *Info) {
    const UINT32 count = FilterCount(Handle, VEK_HW_FILTER_TYPE_FLOW_DIRECTION);
    if (!_VekIsHandleValid(Handle) || Info == nullptr) return VEK_INVALID_PARAMETER;
    // FilterInfo follows the same rule as the IPsec array: the caller's pointer survives, and
    // records are copied only when both sides have an array.
    GetBlock(Handle->FDInfo, Info, &VEK_FLOWDIRECTOR_INFO::FilterInfo, count);
    return VEK_SUCCESS;
}

VEK_STATUS VekGet5TupleParams(VEK_ADAPTER_HANDLE Handle, VEK_5TUPLE_INFO *Info) {
    const UINT32 count = FilterCount(Handle, VEK_HW_FILTER_TYPE_TUPLE);
    if (!_VekIsHandleValid(Handle) || Info == nullptr) return VEK_INVALID_PARAMETER;
    GetBlock(Handle->FiveTupleInfo, Info, &VEK_5TUPLE_INFO::FilterInfo, count);
    return VEK_SUCCESS;
}

namespace {

// The set of both filter blocks: the block is taken from Info with the adapter's own array; with Allocate TRUE
// the caller's filters are copied and the do-not-match entries generated by `Generate`.
template <typename Block, typename Record, typename Generate>
VEK_STATUS SetFilterBlock(VEK_ADAPTER_HANDLE Handle, Block &Adapter, Block *Info, BOOLEAN Allocate,
                          Record *Block::*Array, UINT32 Count, Generate GenerateEntries) {
    if (Adapter.*Array == nullptr) {
        if (Allocate != TRUE) return VEK_RESOURCE_ALLOCATION_FAILED;  // nothing to keep the filters in
        if (OwnArray(Adapter.*Array, Count) == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    Record *const own = Adapter.*Array;
    // Also brings in the caller's do-not-match entries, which stand as given unless they are
    // generated below.
    std::memcpy(static_cast<void *>(&Adapter), Info, sizeof(Block));
    Adapter.*Array = own;
    // Without Allocate the filters already in the adapter's array are kept and the caller's are
    // not read.
    if (Allocate != TRUE) return VEK_SUCCESS;
    if (Info->*Array == nullptr) return VEK_INVALID_PARAMETER;
    std::memcpy(static_cast<void *>(own), Info->*Array, static_cast<size_t>(Count) * sizeof(Record));
    // Must come last: it reads the filters just copied, and the block copy would overwrite entries
    // generated earlier.
    GenerateEntries(Handle, own, Count);
    return VEK_SUCCESS;
}

}  // namespace

VEK_STATUS VekSetTupleParams(VEK_ADAPTER_HANDLE Handle, VEK_5TUPLE_INFO *Info, BOOLEAN Allocate) {
    if (!_VekIsHandleValid(Handle) || Info == nullptr) return VEK_INVALID_PARAMETER;
    const UINT32 count = FilterCount(Handle, VEK_HW_FILTER_TYPE_TUPLE);
    return SetFilterBlock(
        Handle, Handle->FiveTupleInfo, Info, Allocate, &VEK_5TUPLE_INFO::FilterInfo, count,
        [](VEK_ADAPTER_HANDLE Adapter, const VEK_5TUPLE_FILTER_INFO *User, UINT32 Count) {
            // MAC types above 63 get protocol 0 in all generated entries; the others cycle through
            // 0, 1 and 2.
            const bool no_protocol = VekGetMacType(Adapter) > 63;
            GenerateDoNotMatch(
                User, Count, kTupleCandidates, Adapter->FiveTupleInfo.DoNotMatchFilter,
                [](const VEK_5TUPLE_FILTER_INFO &Filter, Candidate C) {
                    // One equal field is enough to reject a candidate, and each side is compared
                    // only with its own number. A user filter with source port 31 rules out the
                    // first pair, 31 and 37, so the first entry becomes 67 and 71; destination
                    // port 31 would not.
                    return Filter.SourceIpaddress == C.Source || Filter.SourcePort == C.Source ||
                           Filter.DestIpaddress == C.Destination || Filter.DestPort == C.Destination;
                },
                [no_protocol](VEK_5TUPLE_FILTER_INFO &Entry, Candidate C, UINT32 I) {
                    Entry.SourceIpaddress = C.Source;
                    Entry.SourcePort = C.Source;
                    Entry.DestIpaddress = C.Destination;
                    Entry.DestPort = C.Destination;
                    Entry.ProtocolType = no_protocol ? 0 : static_cast<UINT8>(I % 3);
                });
        });
}

// Works like the tuple setter, with flow-director records, a longer candidate range and a flow
// type in place of the protocol.
VEK_STATUS VekSetFDParams(VEK_ADAPTER_HANDLE Handle, VEK_FLOWDIRECTOR_INFO *Info, BOOLEAN Allocate) {
    if (!_VekIsHandleValid(Handle) || Info == nullptr) return VEK_INVALID_PARAMETER;
    const UINT32 count = FilterCount(Handle, VEK_HW_FILTER_TYPE_FLOW_DIRECTION);
    return SetFilterBlock(
        Handle, Handle->FDInfo, Info, Allocate, &VEK_FLOWDIRECTOR_INFO::FilterInfo, count,
        [](VEK_ADAPTER_HANDLE Adapter, const VEK_FLOWDIRECTOR_FILTER_INFO *User, UINT32 Count) {
            GenerateDoNotMatch(
                User, Count, kFlowDirectorCandidates, Adapter->FDInfo.DoNotMatchFilter,
                [](const VEK_FLOWDIRECTOR_FILTER_INFO &Filter, Candidate C) {
                    // An IPv4 address lives in the last word, where the generated entries put theirs too.
                    const VEK_ATR_INPUT &flow = Filter.FlowId;
                    // Only the last address word is compared, so the first three words of a longer
                    // address do not influence the choice.
                    return flow.SourceIp[3] == C.Source || flow.SourcePort == C.Source ||
                           flow.DestIp[3] == C.Destination || flow.DestPort == C.Destination;
                },
                [](VEK_FLOWDIRECTOR_FILTER_INFO &Entry, Candidate C, UINT32 I) {
                    VEK_ATR_INPUT &flow = Entry.FlowId;
                    // The VLAN and flex bytes are the same in all generated entries; addresses,
                    // ports and flow type tell them apart.
                    flow.VlanId = 1;
                    flow.SourceIp[3] = C.Source;
                    flow.DestIp[3] = C.Destination;
                    flow.SourcePort = C.Source;
                    flow.DestPort = C.Destination;
                    flow.FlexBytes = 0x800;
                    // Slots 0 to 9 receive 0, 1, 2, 0, 1, 2, 0, 1, 2, 0.
                    flow.FlowType = static_cast<UINT8>(I % 3);
                });
        });
}

// Releases the three arrays the adapter owns. Each pointer is cleared after its release, so no
// stale address remains and a later set call allocates a fresh array. Adapter itself is used
// unchecked and must not be null.
void _VekFreeParameterBlocks(VEK_ADAPTER_STRUCTURE *Adapter) {
    _VekFreeMemory(Adapter->IpSecInfo.SaInfo, __FILE__, __LINE__);
    Adapter->IpSecInfo.SaInfo = nullptr;
    _VekFreeMemory(Adapter->FiveTupleInfo.FilterInfo, __FILE__, __LINE__);
    Adapter->FiveTupleInfo.FilterInfo = nullptr;
    _VekFreeMemory(Adapter->FDInfo.FilterInfo, __FILE__, __LINE__);
    Adapter->FDInfo.FilterInfo = nullptr;
}
