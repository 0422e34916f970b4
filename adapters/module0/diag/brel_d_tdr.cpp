// The reflection engine of the Tirvo PHYs (shared-code PHY types 4 and 6). The PHY is set up for the measurement
// (link down, manual master, its pulse generator armed), then fires pulses on one pair at a time; the reflection
// comes back as raw samples in frames the MAC receives. A capture holds a marker byte 0x7F, the DC level in the
// ten bytes from marker + 5 and 251 samples from marker + 19; its peak and trough, weighed against the reference
// tables, decide good, open or short and the distance. Eight good shots of a pair are averaged into its result;
// the worst of the four pairs grades the cable.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brel_d.h"
#include "brel_d_cable.h"
#include "module0.h"
#include "tosktests.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekos.h"
#include "veksys.h"
#include "vektxrx.h"

// Grades a copper cable from pulse reflections, one pair after another.
// _ToskBrelTirvoGetCableQuality runs _ToskBrelTirvoTdr on the four pairs, with a second try on the
// diagnostic failure code, and passes the results on for grading. Each run resets the adapter,
// sets up the PHY, discards one pulse and then alternates pulsing with
// _ToskBrelTirvoTdrPostProcessing until enough shots are judged. Thresholds, the log switch and
// the per-shot arrays are shared by the whole process, so a later run of the same pair overwrites
// the earlier one's shots.
INT32 Global_QuindoTdrThresholds[6] = {200, 400, 60, 100, 75, 75};
// While this is FALSE, post-processing reloads the default thresholds at each shot, so values
// written straight into the array do not last. The setter turns it on.
BOOLEAN Global_UseQuindoThresholdSetupScreen = FALSE;
BOOLEAN Global_GcdLog = FALSE;
// The six arrays run in parallel, four pairs of eight shots: shot 3 of pair 2 is entry 2 * 8 + 3 =
// 19 in each of them.
UINT32 Global_ChannelStatus[32];
UINT32 Global_ChannelDistance[32];
UINT32 Global_ChannelSampleIndex[32];
UINT32 Global_ChannelMaxSampleValue[32];
UINT32 Global_ChannelMinSampleValue[32];
UINT32 Global_ChannelThresholdToPass[32];

namespace {

constexpr UINT32 kDebug = 0x100000;
constexpr const char kCaptureLog[] = "GcdRxPac.hex";
constexpr const char kRegisterDump[] = "RegDump.txt";
constexpr const char kShotSeparator[] = "***************";
static_assert(sizeof kShotSeparator - 1 == 15);

// Positions in the threshold array. The first entry is an absolute level, the other two are
// percentages applied to the reference tables; judging a shot uses just these three of the six.
constexpr UINT32 kNearEnd = 0, kShortPercent = 4, kOpenPercent = 5;
// Counted from the marker byte and not from the start of the capture, so bytes before the marker
// do not help a short capture pass.
constexpr UINT32 kMinimumFromMarker = TOSK_TIRVO_SAMPLE_OFFSET + brel_tdr::kSamples;  // 270
constexpr UINT32 kLastSample = brel_tdr::kSamples - 1;                                // 250

// MAC receive control: everything, bad frames included.
constexpr VEK_REGISTER kRctl = 0x0100;
constexpr UINT32 kRctlCaptureAll = 0x801C;

// The PHY registers of the measurement.
constexpr VEK_REGISTER kControl = 0x0000, kGigabitControl = 0x0009, kPhyStatus = 17;
constexpr UINT16 kLinkUp = 0x0400;
constexpr VEK_REGISTER kReady = 0x1FB6;
// All three bits have to be set together; a PHY showing only some of them is still treated as not
// ready.
constexpr UINT16 kReadyBits = 0x7000;
constexpr VEK_REGISTER kPulseControl = 0x4010, kPulsePair = 0x4012, kFire = 0x00B9;
constexpr UINT16 kPulseArm = 0x0080;
constexpr VEK_REGISTER kShotDone = 0x1F97;
constexpr UINT16 kShotDoneValue = 0x0028;

// Pair codes: what 0x00B9 takes and the bits set in 0x4012.
struct PairCode {
    UINT16 fire, select;
};
// The fire codes are 32 apart and all even, which leaves bit 0 free: the code is written first,
// and setting bit 0 afterwards, 10 becoming 11, is a separate step.
constexpr PairCode kPairCodes[4] = {{10, 0xA000}, {42, 0xA400}, {74, 0xA800}, {106, 0xAC00}};

// The register dump's registers, in order.
constexpr UINT16 kDumpRegisters[] = {0x0000, 0x2F58, 0x2F52, 0x2FB1, 0x2FB2, 0x2010, 0x2011, 0x20DD, 0x20DE, 0x28B4,
                                     0x2F70, 0x1F30, 0x1F31, 0x1F35, 0x1F3E, 0x1F54, 0x1F55, 0x1F56, 0x1F72, 0x1F76,
                                     0x1F77, 0x1F78, 0x1F79, 0x1895, 0x1796, 0x1F98, 0x187A, 0x4012};
static_assert(sizeof kDumpRegisters / sizeof kDumpRegisters[0] == 28);

VEK_STATUS Failure() { return _ToskMakeCode(TOSK_STATUS_CABLE_DIAGNOSTIC_FAILURE); }

VEK_STATUS WritePhy(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Reg, UINT16 Value) {
    return VekWritePhyRegister16(Handle, Reg, Value);
}
// Read-modify-write; a read that failed writes nothing.
VEK_STATUS ChangePhy(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Reg, UINT16 Set, UINT16 Clear) {
    UINT16 value = 0;
    const VEK_STATUS status = VekReadPhyRegister16(Handle, Reg, &value);
    if (status != VEK_SUCCESS) return status;
    // Clear is applied before Set, so a bit named in both ends up set.
    return VekWritePhyRegister16(Handle, Reg, static_cast<UINT16>((value & ~Clear) | Set));
}

// A file of the working directory for appending: created owner-only, never through a symbolic link, not passed on
// to programs this one starts. -1 when it cannot be opened.
int OpenForAppend(const char *Path) {
    return veksys::open(Path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}
bool WriteAll(int Fd, const void *Data, size_t Length) {
    const char *at = static_cast<const char *>(Data);
    while (Length > 0) {
        // A write may take fewer bytes than offered, hence the loop. Zero counts as failure as
        // well, otherwise a write that makes no progress would keep the loop running forever.
        const ssize_t written = veksys::write(Fd, at, Length);
        if (written <= 0) return false;
        at += written;
        Length -= static_cast<size_t>(written);
    }
    return true;
}

// Appends one good shot's capture and its separator to the capture log.
bool LogCapture(const UINT8 *Capture, UINT32 Length) {
    const int fd = OpenForAppend(kCaptureLog);
    if (fd < 0) return false;
    // The separator goes out without its terminating zero, 15 characters, directly after the raw
    // capture bytes and with no line break.
    const bool written = WriteAll(fd, Capture, Length) && WriteAll(fd, kShotSeparator, sizeof kShotSeparator - 1);
    // close stands first in the condition so that the descriptor is released even when writing
    // failed.
    return veksys::close(fd) == 0 && written;
}

// The distance of an extreme sample at Index (a peak when Peak, else a trough); Index moves on by one over three
// equal samples. Sample 251 is the byte after the last sample, 0 when the capture ends before it.
double ExtremeDistance(const INT8 *S, INT8 After, UINT32 &Index, bool Peak) {
    const auto &L = TOSK_TIRVO_TDR_LENGTH_TABLE;
    const UINT32 i = Index;
    // A trough may be the very first sample, which has no left neighbour to weigh. A peak is
    // searched from sample 5 on and needs no such case.
    if (!Peak && i == 0) return L[0];
    // The last sample has no right neighbour in the length table, so its own entry is used.
    if (i == kLastSample) return L[kLastSample];
    const INT32 here = S[i], next = S[i + 1];
    // After is needed for index 249 alone, where the second sample to the right would be number
    // 251.
    const INT32 second = i + 2 <= kLastSample ? S[i + 2] : After;
    // The search keeps the first of equal samples, so a flat top starts at i: equal samples at 10,
    // 11 and 12 move the index to 11, the middle.
    if (here == next && next == second) {
        Index = i + 1;
        return L[Index];
    }
    // Two equal samples put the extreme halfway between them: equal values at 10 and 11 give the
    // mean of table entries 10 and 11.
    if (here == next) return 0.5 * L[i] + 0.5 * L[i + 1];
    const INT32 before = S[i - 1];
    const bool side = Peak ? (next > 0 || before > 0) : (next < 0 || before < 0);
    // Neighbours of nearly the same height mean the true extreme lies close by, so the distance is
    // an average weighted by the sample values. With 20, 22 and 21 the neighbours differ by 1, the
    // sum is 63, and the entry at i counts for 22/63. A difference of 3 or more falls through to
    // the plain table entry.
    if (side && std::abs(before - next) < 3) {
        const INT32 sum = before + here + next;
        // A sum of the wrong sign, or 0, weighs nothing: the plain table distance.
        if (Peak ? sum <= 0 : sum >= 0) return L[i];
        const float weighted = static_cast<float>(before) * static_cast<float>(L[i - 1]) +
                               static_cast<float>(here) * static_cast<float>(L[i]) +
                               static_cast<float>(next) * static_cast<float>(L[i + 1]);
        return static_cast<double>(weighted) / static_cast<double>(sum);
    }
    return L[i];
}

}  // namespace

// ---- Thresholds, per-shot arrays and the log switch -----------------------------------------------------------

void _Toskm10xTirvoTdrSetIndividualThresholds(const INT32 *Thresholds) {
    // Null selects the defaults, yet the flag is still set, so from then on post-processing keeps
    // whatever the array holds. A non-null pointer must lead to six values.
    const INT32 *from = Thresholds != nullptr ? Thresholds : TOSK_TIRVO_DEFAULT_THRESHOLDS;
    std::memcpy(Global_QuindoTdrThresholds, from, sizeof Global_QuindoTdrThresholds);
    Global_UseQuindoThresholdSetupScreen = TRUE;
}

void _Toskm10xTirvoTdrGetIndividualThresholds(INT32 Thresholds[6]) {
    if (Thresholds != nullptr) std::memcpy(Thresholds, Global_QuindoTdrThresholds, sizeof Global_QuindoTdrThresholds);
}

void _ToskBrelTirvoTdrStoreAllIndividualChannelResults(UINT32 Pair, const TOSK_TIRVO_SHOT_RESULT Shots[8]) {
    // A pair number outside 1 to 3 lands in the first block, the same place as pair 0; pair 2
    // fills entries 16 to 23.
    const UINT32 first = Pair >= 1 && Pair <= 3 ? TOSK_TIRVO_SHOTS * Pair : 0;
    for (UINT32 i = 0; i < TOSK_TIRVO_SHOTS; ++i) {
        Global_ChannelStatus[first + i] = Shots[i].Status;
        Global_ChannelDistance[first + i] = static_cast<UINT32>(Shots[i].Distance);
        Global_ChannelSampleIndex[first + i] = Shots[i].SampleIndex;
        Global_ChannelMaxSampleValue[first + i] = static_cast<UINT32>(Shots[i].MaxSampleValue);
        // Troughs are usually negative and wrap in the unsigned array: -40 is kept as 0xFFFFFFD8,
        // and a reader has to convert it back to a signed value.
        Global_ChannelMinSampleValue[first + i] = static_cast<UINT32>(Shots[i].MinSampleValue);
        Global_ChannelThresholdToPass[first + i] = static_cast<UINT32>(Shots[i].ThresholdToPass);
    }
}

void _ToskBrelTirvoTdrGetAllIndividualChannelResults(UINT32 *Count, UINT32 Status[32], UINT32 Distance[32],
                                                     UINT32 SampleIndex[32], UINT32 MaxSample[32],
                                                     UINT32 MinSample[32], UINT32 Threshold[32]) {
    // This is the number of shots per pair, not the number of entries: each destination that is
    // not null receives 32 values and must have room for them.
    if (Count != nullptr) *Count = TOSK_TIRVO_SHOTS;
    const struct {
        UINT32 *to;
        const UINT32 *from;
    } copies[] = {{Status, Global_ChannelStatus},           {Distance, Global_ChannelDistance},
                  {SampleIndex, Global_ChannelSampleIndex}, {MaxSample, Global_ChannelMaxSampleValue},
                  {MinSample, Global_ChannelMinSampleValue}, {Threshold, Global_ChannelThresholdToPass}};
    for (const auto &copy : copies) {
        if (copy.to != nullptr) std::memcpy(copy.to, copy.from, 32 * sizeof(UINT32));
    }
}

void _ToskQuindoCableDiagnosticsLogFileEnable() { Global_GcdLog = TRUE; }
void _ToskQuindoCableDiagnosticsLogFileDisable() { Global_GcdLog = FALSE; }
BOOLEAN _ToskQuindoCableDiagnosticsLogFileStatus() { return Global_GcdLog; }

// ---- One shot --------------------------------------------------------------------------------------------------

VEK_STATUS _ToskBrelTirvoTdrPostProcessing(TOSK_TIRVO_SHOT_RESULT *Shot, UINT32 Length, INT8 *Capture) {
    // A null capture of length 0 is let through on purpose; it is never read and fails at the
    // length check below.
    if (Shot == nullptr || (Capture == nullptr && Length != 0)) return Failure();
    if (Global_UseQuindoThresholdSetupScreen == FALSE)
        std::memcpy(Global_QuindoTdrThresholds, TOSK_TIRVO_DEFAULT_THRESHOLDS, sizeof Global_QuindoTdrThresholds);
    const INT32 *thresholds = Global_QuindoTdrThresholds;

    // The marker.
    UINT32 marker = 0;
    if (Length != 0 && static_cast<UINT8>(Capture[0]) != TOSK_TIRVO_MARKER) {
        marker = 1;
        while (marker < Length && static_cast<UINT8>(Capture[marker]) != TOSK_TIRVO_MARKER) ++marker;
    }
    // The first half guards the second: with no marker found, marker equals Length or lies beyond
    // it, and the unsigned subtraction could otherwise wrap to a huge value.
    if (marker >= Length || Length - marker < kMinimumFromMarker) return Failure();

    // The DC level.
    INT32 sum = 0;
    // These are the ten bytes from marker + 5 to marker + 14, taken as signed. The division
    // truncates toward zero, so a sum of -37 gives a level of -3.
    for (UINT32 i = 5; i <= 14; ++i) sum += Capture[marker + i];
    const INT32 dc = sum / 10;
    // This is the last way to fail, and nothing has been written to Shot so far. The caller relies
    // on that when it uses the same slot for its next attempt.
    if (dc < -100 || dc > 100) return Failure();

    // Peak and trough among the samples after the fourth.
    const INT8 *s = Capture + marker + TOSK_TIRVO_SAMPLE_OFFSET;
    const INT8 after = Length - marker > kMinimumFromMarker ? Capture[marker + kMinimumFromMarker] : 0;
    // The trough starts at sample 0 although the loop begins at 5, so the first sample stays the
    // trough unless a later one is lower; samples 1 to 4 are not candidates. Strict comparisons
    // keep the earliest of equal extremes.
    UINT32 peak = 5, trough = 0;
    for (UINT32 i = 5; i <= kLastSample; ++i) {
        if (s[i] > s[peak]) peak = i;
        if (s[i] < s[trough]) trough = i;
    }
    // Both calls may move their index to the middle of a flat run. They come before the table
    // lookups so that threshold, reported index and distance belong to the same sample; its value
    // is unchanged, as the samples are equal.
    const double open = ExtremeDistance(s, after, peak, true);
    const double shortAt = ExtremeDistance(s, after, trough, false);
    // The reported extremes have the DC level removed, while the limits of -126 and 125 further
    // down are compared with the raw samples.
    Shot->MaxSampleValue = s[peak] - dc;
    Shot->MinSampleValue = s[trough] - dc;

    // A short.
    const INT32 shortThreshold =
        static_cast<INT32>(thresholds[kShortPercent] / 100.0 * TOSK_TIRVO_TDR_SHORT_TABLE[trough]);
    // A short is tested first and wins over the near-end and open checks. With a table value of
    // -40 and 75 percent the threshold is -30, so a raw trough of -33 over a level of 2 gives -35
    // and is a short. A raw value of -126 or lower, almost the end of the signed byte range,
    // counts regardless of the table.
    if (s[trough] - dc <= shortThreshold || s[trough] <= -126) {
        VekMaskedDebugPrint(kDebug, "Short at %.1f meters\n", shortAt);
        Shot->Status = TOSK_TIRVO_SHORT;
        Shot->Distance = static_cast<INT32>(shortAt);
        Shot->SampleIndex = trough;
        Shot->Amplitude = s[trough] - dc;
        Shot->ThresholdToPass = shortThreshold;
        return VEK_SUCCESS;
    }

    // The near end: the first five samples together.
    const INT32 near = s[0] + s[1] + s[2] + s[3] + s[4] - 5 * dc;
    VekMaskedDebugPrint(kDebug, "PulseNear0 substract DC Value %d", std::abs(near));
    if (std::abs(near) > thresholds[kNearEnd]) {
        UINT32 largest = 0;
        for (UINT32 i = 1; i < 5; ++i) {
            if (s[i] > s[largest]) largest = i;
        }
        VekMaskedDebugPrint(kDebug, "OpenS at %.1f meters\n", TOSK_TIRVO_TDR_LENGTH_TABLE[largest]);
        Shot->Distance = static_cast<INT32>(TOSK_TIRVO_TDR_LENGTH_TABLE[largest]);
        Shot->SampleIndex = largest;
        Shot->Amplitude = near;
        Shot->ThresholdToPass = thresholds[kNearEnd];
        Shot->Status = near <= 0 ? TOSK_TIRVO_SHORT : TOSK_TIRVO_OPEN;
        return VEK_SUCCESS;
    }

    // Good or open.
    const INT32 openThreshold =
        static_cast<INT32>(thresholds[kOpenPercent] / 100.0 * TOSK_TIRVO_TDR_OPEN_TABLE[peak]);
    Shot->Amplitude = s[peak] - dc;
    Shot->ThresholdToPass = openThreshold;
    // Both conditions are needed for a good pair: a raw peak of 126 or 127 is at the top of the
    // byte range and is taken as an open even when it stays under the threshold.
    if (s[peak] - dc < openThreshold && s[peak] <= 125) {
        VekMaskedDebugPrint(kDebug, "No problem found in channel\n");
        Shot->Status = TOSK_TIRVO_GOOD;
        // SampleIndex is left alone for a good pair, so it keeps the zero the caller put there.
        Shot->Distance = 0;
        return VEK_SUCCESS;
    }
    VekMaskedDebugPrint(kDebug, "Open at %.1f meters\n", open);
    Shot->Status = TOSK_TIRVO_OPEN;
    Shot->Distance = static_cast<INT32>(open);
    Shot->SampleIndex = peak;
    return VEK_SUCCESS;
}

void _ToskBrelTirvoTdrGetAverageResults(TOSK_TIRVO_SHOT_RESULT Shots[8], TOSK_TIRVO_CHANNEL_RESULT *Channel) {
    UINT32 total = 0;
    for (UINT32 i = 0; i < TOSK_TIRVO_SHOTS; ++i) total += static_cast<UINT32>(Shots[i].Distance);
    // Kept as a signed 64-bit value so that the difference from a shot beyond the mean comes out
    // negative and does not wrap.
    const INT64 mean = total / TOSK_TIRVO_SHOTS;
    UINT32 count[5] = {}, sum[5] = {};
    for (UINT32 i = 0; i < TOSK_TIRVO_SHOTS; ++i) {
        const INT64 off = mean - Shots[i].Distance;
        // Shots more than 14 away from the mean have no vote. Seven at 20 and one at 100 have a
        // mean of 30: the seven stay, the one goes, and the result is 140 / 7 = 20. Four good
        // shots at 0 and four opens at 40 have a mean of 20, so all eight drop out and nothing is
        // decided.
        if (off < -14 || off > 14) continue;
        const UINT32 status = Shots[i].Status;
        if (status >= TOSK_TIRVO_GOOD && status <= TOSK_TIRVO_SHORT) {
            ++count[status];
            sum[status] += static_cast<UINT32>(Shots[i].Distance);
        } else {
            VekMaskedDebugPrint(kDebug,
                                "_ToskBrelTirvoTdrGetAverageResults: Error ChannelStatus of iteration %d is undefined\n",
                                static_cast<int>(i));
        }
    }
    // Good, open and short each need at least four votes with no more than one for either of the
    // others: five opens and two shorts remain undecided.
    UINT32 decided = TOSK_TIRVO_NONE;
    if (count[TOSK_TIRVO_SHORT] > 3 && count[TOSK_TIRVO_GOOD] <= 1 && count[TOSK_TIRVO_OPEN] <= 1)
        decided = TOSK_TIRVO_SHORT;
    else if (count[TOSK_TIRVO_GOOD] > 3 && count[TOSK_TIRVO_SHORT] <= 1 && count[TOSK_TIRVO_OPEN] <= 1)
        decided = TOSK_TIRVO_GOOD;
    else if (count[TOSK_TIRVO_OPEN] > 3 && count[TOSK_TIRVO_SHORT] <= 1 && count[TOSK_TIRVO_GOOD] <= 1)
        decided = TOSK_TIRVO_OPEN;
    else if (count[TOSK_TIRVO_MISMATCH] > 3)
        decided = TOSK_TIRVO_MISMATCH;
    Channel->Status = decided;
    // A decided status has at least four shots, so the divisor is not zero. Without a decision the
    // distance stays as the caller preset it.
    if (decided != TOSK_TIRVO_NONE) Channel->Distance = sum[decided] / count[decided];
}

// ---- The measurement ---------------------------------------------------------------------------------------------

VEK_STATUS _ToskBrelPollForLink(TOSK_ADAPTER_NODE *Node, BOOLEAN WaitForUp) {
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    const UINT32 reads = WaitForUp ? 1000 : 960;
    for (UINT32 i = 0; i < reads; ++i) {
        UINT16 status = 0;
        // A read that fails matches neither wanted state and simply uses up one attempt, so a
        // silent PHY ends in failure whichever way the wait goes.
        if (VekReadPhyRegister16(handle, kPhyStatus, &status) == VEK_SUCCESS &&
            ((status & kLinkUp) != 0) == (WaitForUp != FALSE))
            return VEK_SUCCESS;
        VekDelayMicroseconds(1);
    }
    return Failure();
}

VEK_STATUS _ToskBrelTirvoTdrConfigPhy(TOSK_ADAPTER_NODE *Node) {
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    if (handle == nullptr) return Failure();
    const VEK_STATUS linkUp = _ToskMakeCode(TOSK_STATUS_PHY_CONFIG_LINK_STILL_UP);
    UINT32 rctl = 0;
    // The capture bits are merged into the current value; if that value cannot be read, nothing is
    // written, as the other control bits would be lost.
    if (VekReadMacRegister32(handle, kRctl, &rctl) == VEK_SUCCESS)
        (void)VekWriteMacRegister32(handle, kRctl, rctl | kRctlCaptureAll);
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(handle);
    VEK_ZUVO_INTERFACE *iface = adapter != nullptr ? _VekBrelInterface(adapter) : nullptr;
    // The reset must precede the register writes below, which would otherwise be undone by it, and
    // the PHY gets 100 ms before the first of them.
    if (iface != nullptr) (void)zuvo_phy_hw_reset(&iface->Shared);
    VekDelayMilliseconds(100);

    (void)WritePhy(handle, kControl, 0x4140);
    (void)WritePhy(handle, 0x1F91, 1);
    (void)WritePhy(handle, 0x1F92, 1);
    (void)WritePhy(handle, 0x1F93, 1);
    (void)WritePhy(handle, 0x1F33, 1);
    (void)WritePhy(handle, 0x1F33, 2);
    (void)WritePhy(handle, kControl, 0x0140);
    (void)ChangePhy(handle, 0x4011, 0x0002, 0);
    (void)ChangePhy(handle, 0x1F76, 0, 0xC000);

    UINT16 ready = 0;
    bool isReady = VekReadPhyRegister16(handle, kReady, &ready) == VEK_SUCCESS && (ready & kReadyBits) == kReadyBits;
    // Up to ten further reads with 20 ms after each, so a PHY that never becomes ready costs about
    // 200 ms before the setup gives up.
    for (UINT32 i = 0; !isReady && i < 10; ++i) {
        isReady = VekReadPhyRegister16(handle, kReady, &ready) == VEK_SUCCESS && (ready & kReadyBits) == kReadyBits;
        VekDelayMilliseconds(20);
    }
    if (!isReady) return linkUp;

    (void)ChangePhy(handle, kGigabitControl, 0x1800, 0);  // manual master
    (void)ChangePhy(handle, 0x00B5, 0x0007, 0);
    (void)WritePhy(handle, kFire, 10);
    (void)WritePhy(handle, 0x1F75, 0x795F);
    (void)WritePhy(handle, 0x1F72, 0xFFF0);
    (void)ChangePhy(handle, 0x2F90, 0x0006, 0);
    (void)ChangePhy(handle, 0x1F70, 0x0001, 0);
    (void)ChangePhy(handle, 0x2F5B, 0, 0);

    // The wait sits between the manual master setting and the arming of the pulse generator:
    // pulses must not be set up while the link is still up.
    if (_ToskBrelPollForLink(Node, FALSE) != VEK_SUCCESS) return linkUp;

    (void)WritePhy(handle, 0x1F34, 4);
    UINT16 pulse = 0;
    // Bits 8 to 11 are replaced by 7 and the arm bit 0x0080 is set, with the rest kept: 0x1234
    // becomes 0x1034 and then 0x17B4.
    if (VekReadPhyRegister16(handle, kPulseControl, &pulse) == VEK_SUCCESS)
        (void)WritePhy(handle, kPulseControl, static_cast<UINT16>((pulse & 0xF0FF) | 0x0780));
    (void)WritePhy(handle, 0x1F32, 0x3FFF);
    (void)WritePhy(handle, 0x00F6, 1);
    (void)WritePhy(handle, 0x00F5, 1);
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBrelReceiveCableData(TOSK_ADAPTER_NODE *Node, UINT32 *Length, UINT8 *Buffer, UINT32 *FirstLimit,
                                     BOOLEAN SkipFirst) {
    if (Node == nullptr) return VEK_SUCCESS;
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    // Length works both ways: it brings in the room in Buffer and takes back the bytes stored. A
    // caller that loops has to set it again before each call.
    const UINT32 limit = Length != nullptr ? *Length : 0;
    UINT32 count = 0;
    auto *frame = static_cast<UINT8 *>(_VekAllocateMemory(TOSK_TIRVO_FRAME_SIZE, __FILE__, __LINE__));
    // Without a frame buffer or a destination the answer is success with a length of 0; for a
    // shot, post-processing then turns the empty capture into a failure.
    if (frame == nullptr || Buffer == nullptr) {
        if (frame != nullptr) _VekFreeMemory(frame, __FILE__, __LINE__);
        if (Length != nullptr) *Length = 0;
        return VEK_SUCCESS;
    }
    (void)VekSetReceiveUnit(handle, TRUE);
    // In the first phase frames are collected under their own limit until one of exactly 64 bytes
    // arrives. That frame is dropped, the count returns to 0, and later frames overwrite what was
    // gathered before it.
    bool firstPhase = FirstLimit != nullptr && SkipFirst != FALSE;
    UINT32 phaseLimit = firstPhase ? *FirstLimit : limit;
    for (;;) {
        // Every receive is offered the whole frame buffer.
        UINT32 size = TOSK_TIRVO_FRAME_SIZE;
        UINT32 flags = 0;
        if (VekReceiveData(handle, frame, &size, &flags) != VEK_SUCCESS) break;
        if (size > TOSK_TIRVO_FRAME_SIZE) size = TOSK_TIRVO_FRAME_SIZE;
        if (firstPhase && size == 64) {
            firstPhase = false;
            count = 0;
            phaseLimit = limit;
            continue;
        }
        // A frame that does not fit is left out whole and ends the reception, so the buffer never
        // holds part of a frame.
        if (count + size > phaseLimit) break;
        std::memcpy(Buffer + count, frame, size);
        count += size;
    }
    if (Length != nullptr) *Length = count;
    _VekFreeMemory(frame, __FILE__, __LINE__);
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBrelTirvoTdrPulseAndExtractData(TOSK_ADAPTER_NODE *Node, UINT32 Pair, UINT32 *Length, UINT8 *Capture) {
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    (void)WritePhy(handle, 0x00F6, 1);
    (void)WritePhy(handle, 0x00F5, 1);
    (void)VekSetReceiveUnit(handle, TRUE);
    (void)WritePhy(handle, kPulsePair, 0);
    // The select register was just written to 0 because ChangePhy only adds bits here: 0xA400 of
    // pair 1 left in place under 0xA800 of pair 2 would read 0xAC00, the code of pair 3.
    if (Pair < 4) {
        // The order is select the pair, arm, load its code, set bit 0, disarm. The receiver is
        // already on by then, since the reflection arrives as received frames.
        const PairCode code = kPairCodes[Pair];
        (void)ChangePhy(handle, kPulsePair, code.select, 0);
        (void)ChangePhy(handle, kPulseControl, kPulseArm, 0);
        (void)WritePhy(handle, kFire, code.fire);
        (void)ChangePhy(handle, kFire, 0x0001, 0);
        (void)ChangePhy(handle, kPulseControl, 0, kPulseArm);
    } else {
        VekMaskedDebugPrint(kDebug, "_ToskBrelTirvoTdrPulseAndExtract: We shouldn't be here\n");
    }
    const VEK_STATUS status = _ToskBrelReceiveCableData(Node, Length, Capture, nullptr, FALSE);
    (void)VekSetReceiveUnit(handle, FALSE);
    return status == VEK_SUCCESS ? VEK_SUCCESS : Failure();
}

VEK_STATUS _ToskBrelTirvoTdr(TOSK_ADAPTER_NODE *Node, TOSK_TIRVO_CHANNEL_RESULT Channels[4], UINT32 Pair) {
    if (Node == nullptr || Channels == nullptr || Pair > 3) return Failure();
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    auto *shots = static_cast<TOSK_TIRVO_SHOT_RESULT *>(
        _VekAllocateMemory(TOSK_TIRVO_SHOTS * sizeof(TOSK_TIRVO_SHOT_RESULT), __FILE__, __LINE__));
    auto *capture = static_cast<UINT8 *>(_VekAllocateMemory(TOSK_TIRVO_CAPTURE_SIZE, __FILE__, __LINE__));
    (void)VekResetAdapter(handle);
    VekDelayMilliseconds(2);
    // Both buffers go back on every path, also the one that was allocated when the other was not.
    auto finish = [&](VEK_STATUS Status) {
        if (shots != nullptr) _VekFreeMemory(shots, __FILE__, __LINE__);
        if (capture != nullptr) _VekFreeMemory(capture, __FILE__, __LINE__);
        return Status;
    };
    if (shots == nullptr || capture == nullptr) {
        VekMaskedDebugPrint(kDebug, "_ToskBrelTirvoTdr : Mem Alloc failed\n");
        return finish(Failure());
    }
    // Zeroed because post-processing does not fill every field on every outcome, the sample index
    // of a good pair for one.
    std::memset(shots, 0, TOSK_TIRVO_SHOTS * sizeof(TOSK_TIRVO_SHOT_RESULT));

    // A PHY that could not be set up would measure with its link up: the pair fails (and the caller retries it).
    VEK_STATUS status = _ToskBrelTirvoTdrConfigPhy(Node);
    if (status != VEK_SUCCESS) return finish(Failure());
    UINT32 length = TOSK_TIRVO_CAPTURE_SIZE;
    status = _ToskBrelTirvoTdrPulseAndExtractData(Node, Pair, &length, capture);  // the first pulse is not judged
    if (status != VEK_SUCCESS) return finish(status);

    UINT32 good = 0;
    // A shot that fails leaves good unchanged, so the next attempt writes to the same slot and the
    // eight results stay without gaps. The attempt limit keeps a pair that yields nothing from
    // looping on.
    for (UINT32 shot = 0; shot < TOSK_TIRVO_MAX_SHOTS && good < TOSK_TIRVO_SHOTS; ++shot) {
        length = TOSK_TIRVO_CAPTURE_SIZE;
        std::memset(capture, 0, TOSK_TIRVO_CAPTURE_SIZE);
        if (_ToskBrelTirvoTdrPulseAndExtractData(Node, Pair, &length, capture) != VEK_SUCCESS) continue;
        if (_ToskBrelTirvoTdrPostProcessing(&shots[good], length, reinterpret_cast<INT8 *>(capture)) != VEK_SUCCESS)
            continue;
        // With the log switched on, a capture that cannot be written fails the whole pair, not
        // just this shot.
        if (Global_GcdLog != FALSE && !LogCapture(capture, length)) return finish(Failure());
        ++good;
        (void)WritePhy(handle, kShotDone, kShotDoneValue);
    }
    // Too few shots leave both the caller's channel entry and the global arrays untouched.
    if (good < TOSK_TIRVO_SHOTS) return finish(Failure());

    // Preset because averaging writes no distance when it reaches no decision.
    Channels[Pair] = TOSK_TIRVO_CHANNEL_RESULT{0, TOSK_TIRVO_NONE};
    _ToskBrelTirvoTdrStoreAllIndividualChannelResults(Pair, shots);
    _ToskBrelTirvoTdrGetAverageResults(shots, &Channels[Pair]);
    return finish(VEK_SUCCESS);
}

// ---- The grade ---------------------------------------------------------------------------------------------------

namespace {

// Open and short above mismatch above no decision above good; anything else lowest.
int Rank(UINT32 Status) {
    switch (Status) {
    case TOSK_TIRVO_OPEN:
    case TOSK_TIRVO_SHORT: return 3;
    case TOSK_TIRVO_MISMATCH: return 2;
    case TOSK_TIRVO_NONE: return 1;
    case TOSK_TIRVO_GOOD: return 0;
    default: return -1;
    }
}

}  // namespace

void _ToskBrelTirvoCombineChannels(const TOSK_TIRVO_CHANNEL_RESULT Channels[4], UINT32 *Status, UINT32 *Distance) {
    UINT32 status = Channels[0].Status, distance = Channels[0].Distance;
    for (UINT32 pair = 1; pair < 4; ++pair) {
        const TOSK_TIRVO_CHANNEL_RESULT &channel = Channels[pair];
        const int rank = Rank(channel.Status), current = Rank(status);
        if (rank > current) {
            status = channel.Status;
            distance = channel.Distance;
        } else if (rank == current && channel.Distance < distance) {
            // Open and short share the top rank, so the nearer fault supplies status and distance
            // together: an open at 30 and a short at 12 combine to a short at 12. Without this
            // line the distance of one would be reported under the status of the other.
            if (rank == 3) status = channel.Status;
            distance = channel.Distance;
        }
    }
    *Status = status;
    *Distance = distance;
}

VEK_STATUS _ToskM105xWhatIsTheImpedenceMismatchQuality(UINT32 MismatchedPairs, UINT32 *Quality) {
    // Zero is refused as well; one mismatched pair gives quality 6 and four give 3, so more pairs
    // mean a lower number.
    if (MismatchedPairs < 1 || MismatchedPairs > 4) return Failure();
    *Quality = 7 - MismatchedPairs;
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBrelTirvoGradeChannels(const TOSK_TIRVO_CHANNEL_RESULT Channels[4], VEK_STATUS LastStatus,
                                       TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality) {
    UINT32 worst = 0, distance = 0;
    _ToskBrelTirvoCombineChannels(Channels, &worst, &distance);
    // Faulty counts any pair that is not good, undetermined ones included, while mismatched feeds
    // just the quality of a mismatch grade.
    UINT32 faulty = 0, mismatched = 0;
    for (UINT32 pair = 0; pair < 4; ++pair) {
        const UINT32 status = Channels[pair].Status;
        UINT32 code = TOSK_PAIR_STATUS_NOT_DETERMINED;
        switch (status) {
        case TOSK_TIRVO_GOOD: code = TOSK_PAIR_STATUS_GOOD; break;
        case TOSK_TIRVO_SHORT: code = TOSK_PAIR_STATUS_SHORT; break;
        case TOSK_TIRVO_OPEN: code = TOSK_PAIR_STATUS_OPEN; break;
        case TOSK_TIRVO_MISMATCH: code = TOSK_PAIR_STATUS_MISMATCH; break;
        default: break;
        }
        Result->Pair[pair].PairStatus = code;
        Result->Pair[pair].PairDistance = Channels[pair].Distance;
        if (status != TOSK_TIRVO_GOOD) ++faulty;
        if (status == TOSK_TIRVO_MISMATCH) ++mismatched;
    }
    Result->FaultyPairCount = faulty;
    Result->FaultDistance = distance;
    // LastStatus is handed back for good, short and open. A mismatch returns the status of its
    // quality lookup, and any other outcome is a failure whatever LastStatus says.
    switch (worst) {
    case TOSK_TIRVO_GOOD:
        Result->CableFault = TOSK_CABLE_FAULT_NONE;
        *Quality = TOSK_CABLE_QUALITY_GOOD;
        return LastStatus;
    case TOSK_TIRVO_SHORT:
        Result->CableFault = TOSK_CABLE_FAULT_SHORT;
        *Quality = TOSK_CABLE_QUALITY_BAD;
        return LastStatus;
    case TOSK_TIRVO_OPEN:
        Result->CableFault = TOSK_CABLE_FAULT_OPEN;
        *Quality = TOSK_CABLE_QUALITY_BAD;
        return LastStatus;
    case TOSK_TIRVO_MISMATCH:
        Result->CableFault = TOSK_CABLE_FAULT_MISMATCH;
        return _ToskM105xWhatIsTheImpedenceMismatchQuality(mismatched, Quality);
    default:
        Result->CableFault = TOSK_CABLE_FAULT_TEST_ERROR;
        *Quality = TOSK_CABLE_QUALITY_BAD;
        return Failure();
    }
}

VEK_STATUS _ToskBrelTirvoGetCableQuality(TOSK_ADAPTER_NODE *Node, TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality) {
    if (Node == nullptr || Result == nullptr || Quality == nullptr) return 1;
    auto *channels = static_cast<TOSK_TIRVO_CHANNEL_RESULT *>(
        _VekAllocateMemory(4 * sizeof(TOSK_TIRVO_CHANNEL_RESULT), __FILE__, __LINE__));
    if (channels == nullptr) return Failure();
    // A pair that fails leaves its entry at these zeros, and grading reads all four entries
    // whether or not their runs succeeded.
    std::memset(channels, 0, 4 * sizeof(TOSK_TIRVO_CHANNEL_RESULT));
    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 pair = 0; pair < 4; ++pair) {
        status = _ToskBrelTirvoTdr(Node, channels, pair);
        if (status == TOSK_STATUS_CABLE_DIAGNOSTIC_FAILURE) status = _ToskBrelTirvoTdr(Node, channels, pair);
    }
    status = _ToskBrelTirvoGradeChannels(channels, status, Result, Quality);
    _VekFreeMemory(channels, __FILE__, __LINE__);
    return status;
}

VEK_STATUS _ToskBrelTirvoPrintOutRegisters(VEK_ADAPTER_HANDLE *Handle) {
    const int fd = OpenForAppend(kRegisterDump);
    // A dump file that cannot be opened is not treated as an error, so a caller does not fail for
    // want of the dump.
    if (fd < 0) return VEK_SUCCESS;
    VEK_ADAPTER_HANDLE handle = Handle != nullptr ? *Handle : nullptr;
    for (const UINT16 reg : kDumpRegisters) {
        // Reset for each register so that a failed read cannot repeat the value of the register
        // before it.
        UINT16 value = 0;
        (void)VekReadPhyRegister16(handle, reg, &value);
        char line[48];
        const int length = std::snprintf(line, sizeof line, "reg 0x%04X value: 0x%x\n", reg, value);
        if (length > 0) (void)WriteAll(fd, line, static_cast<size_t>(length));
    }
    // Only the close decides the result; register reads and line writes that fail go unreported.
    return veksys::close(fd) == 0 ? VEK_SUCCESS : Failure();
}
