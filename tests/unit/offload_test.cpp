// Offload sets, the time-sync arithmetic and SDP clock, and the parameter blocks with their do-not-match
// filters, on an adapter of the test module.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testadapter.h"
#include "vekcodes.h"
#include "vekoffload.h"

namespace unit_offload_test {

namespace {

using OffloadsOnTestModule = vektest::OnTestAdapter;
using TimesyncOnTestModule = vektest::OnTestAdapter;
using ParametersOnTestModule = vektest::OnTestAdapter;

// Two bits requested together. Tests that allow only these two still have a supported set with
// more than one bit, so a change from one bit to both is a real change of the enabled set.
constexpr VEK_OFFLOAD_CAPABILITIES kChecksums =
    static_cast<VEK_OFFLOAD_CAPABILITIES>(VEK_OFFLOAD_IPV4_TX_CHECKSUM | VEK_OFFLOAD_TCP_TX_CHECKSUM);

// ---- Offloads -----------------------------------------------------------------------------------------------------

TEST_F(OffloadsOnTestModule, OnlySupportedOffloadsAreEnabled) {
    // The module's set is filled in before VekInitializeOffloadCapabilities, after which the
    // adapter reports the same set. VEK_OFFLOAD_TSO is left out on purpose, so that a request for
    // it can be refused further down.
    module_.SupportedOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(kChecksums | VEK_OFFLOAD_DBC);
    Open();
    ASSERT_EQ(VekInitializeOffloadCapabilities(handle_), VEK_SUCCESS);
    EXPECT_EQ(VekGetOffloadCapabilities(handle_), module_.SupportedOffload);
    ASSERT_EQ(VekSetOffloadMode(handle_, kChecksums), VEK_SUCCESS);
    // Slot 216 is where a mode change reaches the module; its first argument is the requested set,
    // unaltered.
    EXPECT_EQ(module_.LastArgs[216][0], kChecksums);
    EXPECT_EQ(VekGetOffloadMode(handle_), kChecksums);
    EXPECT_TRUE(VekIsOffloadEnabled(handle_, VEK_OFFLOAD_TCP_TX_CHECKSUM));
    EXPECT_FALSE(VekIsOffloadEnabled(handle_, VEK_OFFLOAD_DBC));
    EXPECT_TRUE(VekIsOffloadCapable(handle_, VEK_OFFLOAD_DBC));
    // VEK_OFFLOAD_NONE asks for no bit at all, so it counts as enabled whatever the current set
    // is.
    EXPECT_TRUE(VekIsOffloadEnabled(handle_, VEK_OFFLOAD_NONE));

    // An unsupported request is refused before the module is called: the count for slot 216 stays
    // at 1 and the earlier set survives. This differs from a failure inside the module, which
    // empties the set.
    EXPECT_EQ(VekSetOffloadMode(handle_, VEK_OFFLOAD_TSO), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekGetOffloadMode(handle_), kChecksums) << "unchanged";
    EXPECT_EQ(module_.Calls[216], 1);
    // Asking for the set that is already enabled succeeds without a second module call, so the
    // count is still 1.
    EXPECT_EQ(VekSetOffloadMode(handle_, kChecksums), VEK_SUCCESS) << "already enabled";
    EXPECT_EQ(module_.Calls[216], 1);

    // The arbiter set-up enables or disables its offload after the module succeeded.
    UINT32 config = 0;
    ASSERT_EQ(VekSetHwDceArbiterConfiguration(handle_, TRUE, &config), VEK_SUCCESS);
    // The arbiter's offload replaces the enabled set instead of being added to it: the checksums
    // are gone and only VEK_OFFLOAD_DBC is left.
    EXPECT_EQ(VekGetOffloadMode(handle_), VEK_OFFLOAD_DBC);

    // The enabled set is now VEK_OFFLOAD_DBC, so kChecksums is a real change and gets past the
    // already-enabled shortcut to the slot that fails.
    module_.FailSlot = 216;
    EXPECT_EQ(VekSetOffloadMode(handle_, kChecksums), module_.FailStatus);
    EXPECT_EQ(VekGetOffloadMode(handle_), VEK_OFFLOAD_NONE) << "a failed change leaves nothing enabled";
}

// Starts with one checksum enabled and then asks for both. The request is supported and differs
// from the current set, so neither the capability check nor the shortcut can answer it, and the
// missing function pointer decides the result. The pointer is cleared only after the first change,
// which needs it.
TEST_F(OffloadsOnTestModule, AFamilyWithoutTheOperationClearsTheEnabledSet) {
    module_.SupportedOffload = kChecksums;
    Open();
    ASSERT_EQ(VekInitializeOffloadCapabilities(handle_), VEK_SUCCESS);
    ASSERT_EQ(VekSetOffloadMode(handle_, VEK_OFFLOAD_TCP_TX_CHECKSUM), VEK_SUCCESS);
    handle_->NdiFunctions.VekFuncSetOffloadMode = nullptr;
    EXPECT_EQ(VekSetOffloadMode(handle_, kChecksums), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(VekGetOffloadMode(handle_), VEK_OFFLOAD_NONE);
    // A null adapter gives FALSE even for VEK_OFFLOAD_NONE, which an open adapter reports as
    // enabled.
    EXPECT_FALSE(VekIsOffloadEnabled(nullptr, VEK_OFFLOAD_NONE));
}

// ---- Time-sync arithmetic ------------------------------------------------------------------------------------------

TEST(TimesyncArithmetic, FrequenciesBecomePeriods) {
    VEK_TIMESYNC_PERIOD period{};
    // The period is first tried one unit above the frequency's: 1000 / 8 = 125 with no remainder,
    // so the search stops at unit 3.
    ASSERT_EQ(_VekTimesyncConvertFrequency(8, 2, &period), VEK_SUCCESS);
    EXPECT_EQ(period.Value, 125u);
    EXPECT_EQ(period.Unit, 3u);
    // 1000 / 3 leaves a remainder, so the numerator grows by 1000 for each finer unit: 10^6 in
    // unit 2, 10^9 in unit 1, 10^12 in unit 0. There the quotient is taken rounded down,
    // 333333333333.
    ASSERT_EQ(_VekTimesyncConvertFrequency(3, 2, &period), VEK_SUCCESS);
    EXPECT_EQ(period.Unit, 0u) << "the search runs to the finest unit";
    EXPECT_EQ(period.Value, 1000000000000ull / 3);
    // The previous call left unit 0. A different unit is stored first, so that the check below can
    // tell an untouched unit from one reset to zero.
    period.Unit = VEK_TIMESYNC_MICRO_SECONDS;
    EXPECT_EQ(_VekTimesyncConvertFrequency(0, 2, &period), VEK_INVALID_PARAMETER);
    EXPECT_EQ(period.Value, 0u);
    EXPECT_EQ(period.Unit, VEK_TIMESYNC_MICRO_SECONDS) << "unit unchanged";
    EXPECT_EQ(_VekTimesyncConvertFrequency(8, 2, nullptr), VEK_INVALID_PARAMETER);
    // A frequency in seconds that divides no power of 1000 drives the numerator past 64 bits: refused.
    EXPECT_EQ(_VekTimesyncConvertFrequency(3, 5, &period), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekTimesyncConvertFrequency(8, 6, &period), VEK_INVALID_PARAMETER) << "no unit above seconds";
}

// Both periods are passed by pointer and rewritten in place. The coarser one is scaled by 1000 for
// each unit step, here 3 * 1000 * 1000 from micro to pico, while the finer one keeps its value.
TEST(TimesyncArithmetic, PeriodsMeetInTheFinerUnitWithoutOverflow) {
    VEK_TIMESYNC_PERIOD a{3, VEK_TIMESYNC_MICRO_SECONDS}, b{7, VEK_TIMESYNC_PICO_SECONDS};
    ASSERT_EQ(_VekTimesyncConvertPeriod(&a, &b), VEK_SUCCESS);
    EXPECT_EQ(a.Value, 3000000u);
    EXPECT_EQ(a.Unit, VEK_TIMESYNC_PICO_SECONDS);
    EXPECT_EQ(b.Value, 7u);
    // Seconds to femtoseconds is a factor of 10^15, so 20000 becomes 2 * 10^19, above the 64-bit
    // limit of about 1.8 * 10^19. The call has to find this out before it writes either period.
    VEK_TIMESYNC_PERIOD big{20000, VEK_TIMESYNC_SECONDS}, fine{1, VEK_TIMESYNC_FEMTO_SECONDS};
    EXPECT_EQ(_VekTimesyncConvertPeriod(&big, &fine), VEK_INVALID_PARAMETER);
    EXPECT_EQ(big.Value, 20000u) << "nothing changed";
    EXPECT_EQ(big.Unit, VEK_TIMESYNC_SECONDS);
    // Unit 6 is one past seconds, the coarsest unit.
    VEK_TIMESYNC_PERIOD odd{1, static_cast<VEK_TIMESYNC_PERIOD_UNIT>(6)};
    EXPECT_EQ(_VekTimesyncConvertPeriod(&odd, &fine), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekTimesyncConvertPeriod(nullptr, &fine), VEK_INVALID_PARAMETER);

    // The arguments are the resolution with its unit, then the period with its unit; the result is
    // how many resolution steps fit in the period. One unit 3 is 1000 of unit 2, and 1000 / 8 =
    // 125.
    EXPECT_EQ(_VekTimesyncCalculateDelay(8, 2, 1, 3), 125u);
    // Here the resolution has the coarser unit: 8 in unit 3 is 8000 in unit 2, and 16000 / 8000 =
    // 2.
    EXPECT_EQ(_VekTimesyncCalculateDelay(8, 3, 16000, 2), 2u);
    // A zero resolution yields 0 instead of a division by zero, so a caller has to treat 0 as no
    // usable delay.
    EXPECT_EQ(_VekTimesyncCalculateDelay(0, 3, 16000, 2), 0u);
    EXPECT_EQ(_VekTimesyncCalculateDelay(1, 0, 20000, 5), 0u) << "beyond 64 bits";
}

// ---- SDP clock --------------------------------------------------------------------------------------------------------

TEST_F(TimesyncOnTestModule, APeriodShorterThanTheResolutionLeavesTheSdpClockOff) {
    Open();
    // Tracing is set up before the first clock set-up, because the log searched at the end must
    // hold the delays of both successful calls.
    Trace(0x100000);
    ASSERT_EQ(VekSetTimesyncSystemTimerResolution(handle_, {8, VEK_TIMESYNC_NANO_SECONDS}), VEK_SUCCESS);
    // Frequency 1 in unit 2: a period of 1000 in unit 3, 1 ms; half of it is 62500 ticks of 8 ns.
    ASSERT_EQ(VekTimesyncSetupTargetTimeClock(handle_, {1, VEK_TIMESYNC_NANO_SECONDS}, TRUE), VEK_SUCCESS);
    VEK_TIMESYNC_INFO info{};
    ASSERT_EQ(VekGetTimesyncParams(handle_, &info), VEK_SUCCESS);
    EXPECT_EQ(info.EnableSdpClock, TRUE);
    EXPECT_EQ(info.SdpDelay, 62500u);

    // Frequency 1 in unit 0: a period of 1000 in unit 1, 1 ns, shorter than the 8 ns resolution.
    EXPECT_EQ(VekTimesyncSetupTargetTimeClock(handle_, {1, VEK_TIMESYNC_FEMTO_SECONDS}, TRUE), VEK_INVALID_PARAMETER);
    ASSERT_EQ(VekGetTimesyncParams(handle_, &info), VEK_SUCCESS);
    // The refused call also undoes the earlier success: the flag and the delay of 62500 are both
    // cleared, so no stale delay remains.
    EXPECT_EQ(info.EnableSdpClock, FALSE);
    EXPECT_EQ(info.SdpDelay, 0u);

    // No resolution, or a frequency that gives no period: refused, clock off.
    info.EnableSdpClock = TRUE;
    // The last refusal left the clock off. It is switched on again so that the next refusal can be
    // seen to turn it off.
    ASSERT_EQ(VekSetTimesyncParams(handle_, &info), VEK_SUCCESS);
    EXPECT_EQ(VekTimesyncSetupTargetTimeClock(handle_, {0, VEK_TIMESYNC_MICRO_SECONDS}, TRUE), VEK_INVALID_PARAMETER);
    EXPECT_EQ(handle_->TimesyncInfo.EnableSdpClock, FALSE);
    handle_->TimesyncInfo.EnableSdpClock = TRUE;
    // A zero resolution is accepted here and refused only when the clock is set up.
    ASSERT_EQ(VekSetTimesyncSystemTimerResolution(handle_, {0, VEK_TIMESYNC_NANO_SECONDS}), VEK_SUCCESS);
    EXPECT_EQ(VekTimesyncSetupTargetTimeClock(handle_, {1, VEK_TIMESYNC_MICRO_SECONDS}, TRUE), VEK_INVALID_PARAMETER);
    EXPECT_EQ(handle_->TimesyncInfo.EnableSdpClock, FALSE);

    // A delay beyond 32 bits is traced whole: a period of 1000 ms counted in femtosecond ticks.
    ASSERT_EQ(VekSetTimesyncSystemTimerResolution(handle_, {1, VEK_TIMESYNC_FEMTO_SECONDS}), VEK_SUCCESS);
    ASSERT_EQ(VekTimesyncSetupTargetTimeClock(handle_, {1, VEK_TIMESYNC_MICRO_SECONDS}, TRUE), VEK_SUCCESS);
    // Half of 1000 ms is 0.5 s, or 5 * 10^14 femtoseconds. Cut to 32 bits it would read
    // 1382236160.
    EXPECT_EQ(handle_->TimesyncInfo.SdpDelay, 500000000000000u);
    const std::string log = Log();
    // The newline is part of the search text, so a longer number that starts with 62500 does not
    // match.
    EXPECT_NE(log.find("Sdp Delay = 62500\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Sdp Delay = 500000000000000\n"), std::string::npos) << log;
    EXPECT_EQ(VekTimesyncSetupTargetTimeClock(nullptr, {1, VEK_TIMESYNC_MICRO_SECONDS}, TRUE), VEK_INVALID_PARAMETER);
}

TEST_F(TimesyncOnTestModule, ModeAndResolutionNeedAPlaceToGo) {
    Open();
    ASSERT_EQ(VekSetTimesyncMode(handle_, VEK_TIMESYNC_SLAVE), VEK_SUCCESS);
    // Starts as the other mode, so the check passes only if the call writes its output.
    VEK_TIMESYNC_MODE mode = VEK_TIMESYNC_MASTER;
    ASSERT_EQ(VekGetTimesyncMode(handle_, &mode), VEK_SUCCESS);
    EXPECT_EQ(mode, VEK_TIMESYNC_SLAVE);
    EXPECT_EQ(VekGetTimesyncMode(handle_, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekGetTimesyncSystemTimerResolution(handle_, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekGetTimesyncMode(nullptr, &mode), VEK_INVALID_PARAMETER);
}

// ---- Parameter blocks ------------------------------------------------------------------------------------------------

TEST_F(ParametersOnTestModule, IpSecParametersRoundTripEverySecurityAssociation) {
    // Matches the length of both arrays below and the count in NoOfSaToInit.
    module_.SaCount = 4;
    Open();
    std::vector<VEK_IPSEC_SA_INFO> sas(4);
    for (UINT32 i = 0; i < 4; ++i) {
        // The values depend on the index, so entries that were swapped or copied twice would fail
        // the comparison.
        sas[i].Key[0] = 0x1000 + i;
        sas[i].SpiValue = 10 + i;
        sas[i].IpAddress[3] = 0xC0A80000 + i;
        sas[i].IpType = static_cast<BOOLEAN>(i & 1);
    }
    VEK_IPSEC_INFO set{};
    set.SaInfo = sas.data();
    set.NoOfSaToInit = 4;
    set.CurrentSa = 2;
    set.EnableTxIpSec = TRUE;
    ASSERT_EQ(VekSetIpSecParams(handle_, &set), VEK_SUCCESS);
    EXPECT_NE(handle_->IpSecInfo.SaInfo, sas.data()) << "the adapter keeps its own array";

    std::vector<VEK_IPSEC_SA_INFO> back(4);
    VEK_IPSEC_INFO get{};
    // The caller supplies the array for reading back. The get call fills it and leaves the pointer
    // in place, so the adapter's own array is not handed out.
    get.SaInfo = back.data();
    ASSERT_EQ(VekGetIpSecParams(handle_, &get), VEK_SUCCESS);
    EXPECT_EQ(get.SaInfo, back.data());
    EXPECT_EQ(get.NoOfSaToInit, 4);
    EXPECT_EQ(get.CurrentSa, 2);
    EXPECT_EQ(get.EnableTxIpSec, TRUE);
    for (UINT32 i = 0; i < 4; ++i) {
        EXPECT_EQ(std::memcmp(&back[i], &sas[i], sizeof(VEK_IPSEC_SA_INFO)), 0) << "SA " << i;
    }
    EXPECT_EQ(VekSetIpSecParams(handle_, nullptr), VEK_INVALID_PARAMETER);
}

TEST_F(ParametersOnTestModule, FlowDirectorWithoutAnArrayAndWithoutAllocationCopiesNothing) {
    Open();
    VEK_FLOWDIRECTOR_INFO info{};
    info.DropQueue = 7;
    // Refused as a whole: even DropQueue, which needs no array, is not taken.
    EXPECT_EQ(VekSetFDParams(handle_, &info, FALSE), VEK_RESOURCE_ALLOCATION_FAILED);
    EXPECT_EQ(handle_->FDInfo.DropQueue, 0u);
    EXPECT_EQ(handle_->FDInfo.FilterInfo, nullptr);

    // With allocation the caller's filters are kept and ten do-not-match filters avoid them: the addresses are
    // compared where an IPv4 address lives, the last word.
    std::vector<VEK_FLOWDIRECTOR_FILTER_INFO> filters(module_.FilterCounts[2]);
    filters[0].FlowId.SourceIp[0] = 31;  // the first candidate's source in the wrong word
    filters[0].FlowId.SourceIp[3] = 31;  // and in the address word
    // This is 373 + 30 = 403. Were word 0 compared, candidate 11 would be rejected and the last
    // filter would be a later one.
    filters[1].FlowId.SourceIp[0] = 30 * 11 + 30 + 13;  // candidate 11's source, in a word not compared
    filters[1].FlowId.DestIp[3] = 30 * 10 + 30 + 13;  // candidate 10's destination
    info.FilterInfo = filters.data();
    // Candidate 0 (source 31) falls to filters[0] and candidate 10 (destination 343) to
    // filters[1]. The ten places are therefore filled by candidates 1 to 9 and 11.
    ASSERT_EQ(VekSetFDParams(handle_, &info, TRUE), VEK_SUCCESS);
    EXPECT_EQ(handle_->FDInfo.DropQueue, 7u);
    const VEK_FLOWDIRECTOR_FILTER_INFO &first = handle_->FDInfo.DoNotMatchFilter[0];
    EXPECT_EQ(first.FlowId.SourcePort, 67) << "candidate 1: 60 + 7";
    EXPECT_EQ(first.FlowId.DestPort, 71);
    EXPECT_EQ(first.FlowId.SourceIp[3], 67u);
    EXPECT_EQ(first.FlowId.VlanId, 1);
    EXPECT_EQ(first.FlowId.FlexBytes, 0x800);
    EXPECT_EQ(first.FlowId.FlowType, 0);
    EXPECT_EQ(handle_->FDInfo.DoNotMatchFilter[1].FlowId.FlowType, 1);
    // Place 8 holds candidate 9, one further on because candidate 0 was skipped: 270 + 30 + 7 =
    // 307.
    EXPECT_EQ(handle_->FDInfo.DoNotMatchFilter[8].FlowId.SourcePort, 30 * 9 + 30 + 7);
    EXPECT_EQ(handle_->FDInfo.DoNotMatchFilter[9].FlowId.SourcePort, 30 * 11 + 30 + 13) << "candidate 10 skipped";
    info.FilterInfo = nullptr;
    EXPECT_EQ(VekSetFDParams(handle_, &info, TRUE), VEK_INVALID_PARAMETER);

    VEK_FLOWDIRECTOR_INFO back{};
    std::vector<VEK_FLOWDIRECTOR_FILTER_INFO> copied(module_.FilterCounts[2]);
    back.FilterInfo = copied.data();
    ASSERT_EQ(VekGetFDParams(handle_, &back), VEK_SUCCESS);
    // The stored filters outlive the refused call with a null array just above, and they come back
    // with word 0 as the caller set it.
    EXPECT_EQ(copied[0].FlowId.SourceIp[0], 31u);
}

TEST_F(ParametersOnTestModule, FiveTupleWithoutUserFiltersTakesTheFirstTenCandidates) {
    // With no user filters there is nothing to avoid, so no candidate is skipped and place n holds
    // candidate n. In the flow director test candidate 0 was rejected, and place 0 held 67 instead
    // of 31.
    module_.FilterCounts[1] = 0;
    Open();
    VEK_5TUPLE_INFO info{};
    VEK_5TUPLE_FILTER_INFO none{};
    info.FilterInfo = &none;
    ASSERT_EQ(VekSetTupleParams(handle_, &info, TRUE), VEK_SUCCESS);
    const VEK_5TUPLE_INFO &stored = handle_->FiveTupleInfo;
    EXPECT_EQ(stored.DoNotMatchFilter[0].SourcePort, 31);
    EXPECT_EQ(stored.DoNotMatchFilter[0].DestPort, 37);
    EXPECT_EQ(stored.DoNotMatchFilter[0].SourceIpaddress, 31u);
    EXPECT_EQ(stored.DoNotMatchFilter[0].DestIpaddress, 37u);
    EXPECT_EQ(stored.DoNotMatchFilter[1].SourcePort, 67);
    EXPECT_EQ(stored.DoNotMatchFilter[9].SourcePort, 30 * 9 + 30 + 7);
    // The test module's MAC type is above 63: no protocol.
    EXPECT_EQ(stored.DoNotMatchFilter[1].ProtocolType, 0);
    // Without allocation only the block's other members are taken.
    info.CurrentFilter = 3;
    // Succeeds without allocation because the call above already made the array; the flow director
    // test shows the refusal when there is none.
    ASSERT_EQ(VekSetTupleParams(handle_, &info, FALSE), VEK_SUCCESS);
    EXPECT_EQ(stored.CurrentFilter, 3);
}

TEST_F(ParametersOnTestModule, PlainBlocksAreCopiedWhole) {
    Open();
    VEK_TSO_INFO tso{1460};
    ASSERT_EQ(VekSetTsoParams(handle_, &tso), VEK_SUCCESS);
    VEK_TSO_INFO tso_back{};
    ASSERT_EQ(VekGetTsoParams(handle_, &tso_back), VEK_SUCCESS);
    EXPECT_EQ(tso_back.Mss, 1460u);
    VEK_MACSEC_INFO macsec{};
    // Non-zero members keep the comparison below from passing on two blocks that are both still
    // zero.
    macsec.RxKey7[3] = 0x7357;
    macsec.DescriptorOnly = TRUE;
    ASSERT_EQ(VekSetMacSecParams(handle_, &macsec), VEK_SUCCESS);
    VEK_MACSEC_INFO macsec_back{};
    ASSERT_EQ(VekGetMacSecParams(handle_, &macsec_back), VEK_SUCCESS);
    EXPECT_EQ(std::memcmp(&macsec, &macsec_back, sizeof macsec), 0);
    VEK_RSS_INFO rss{TRUE, 4, 2};
    ASSERT_EQ(VekSetRssParams(handle_, &rss), VEK_SUCCESS);
    EXPECT_EQ(handle_->RssInfo.NoOfRssQueuesPerPool, 4u);
    EXPECT_EQ(VekGetTsoParams(handle_, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekSetRssParams(nullptr, &rss), VEK_INVALID_PARAMETER);
}

}  // namespace

}  // namespace unit_offload_test
