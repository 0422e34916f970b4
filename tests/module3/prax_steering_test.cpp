// Adapter module 3's offload set-ups on the simulated 10 Gb cards: receive-side scaling (redirection table, key,
// control), the 5-tuple filters with the bring-up's defaults, the time-sync registers (timer increment from the
// resolution, adjustment, clock-rate correction, latched stamps), wake-up status and the CTS/SIA header registers.
#include <gtest/gtest.h>

#include "prax_pair_fixture.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ipsec_tables.h"
#include "m402.h"
#include "module3.h"
#include "pci.h"
#include "platform.h"
#include "reftoeplitz.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekoffload.h"
#include "vekos.h"

namespace module3_prax_steering_test {

namespace {

constexpr const char *kPort0 = "0000:03:00.0";
constexpr UINT32 kFullFlags = 0xE0000000;  // rings, flash and NVM

class PraxSteering : public praxtest::PraxPair {
  protected:
    void Load(const std::string &Model = "m402", const std::string &Device = "0x4A9C", const std::string &Extra = "") {
        LoadPair(Model, Device, Extra);
    }
    VEK_ADAPTER_HANDLE Open(UINT32 Flags = kFullFlags) {
        VEK_ADAPTER_HANDLE handle = OpenFirst(Flags);
        return handle;
    }
    static void Set(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value) {
        EXPECT_EQ(VekWriteMacRegister32(Handle, Offset, Value), VEK_SUCCESS);
    }
    static std::vector<std::string> Problems() { return sim::m402_log_problems(kPort0); }
};

}  // namespace

// ---- Receive-side scaling -----------------------------------------------------------------------------------------

TEST_F(PraxSteering, RssOnWritesTableKeyAndControlAndOffClearsThem) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    Set(handle, 0x5000, 0x1);
    // RSS alone is written over the traffic-class arrangement an earlier set-up left, not ORed into it.
    Set(handle, 0x5818, 0x2);
    ASSERT_EQ(VekSetOffloadMode(handle, VEK_OFFLOAD_RSS), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x5818), 0x338001u);
    EXPECT_EQ(Reg(handle, 0x5000), 0x2001u);
    // The key is the published verification key, four bytes a register, the first byte lowest.
    for (UINT32 k = 0; k < 10; ++k) {
        const auto &key = reftoeplitz::kVerificationKey;
        const UINT32 want = key[4 * k] | key[4 * k + 1] << 8 | key[4 * k + 2] << 16 | UINT32{key[4 * k + 3]} << 24;
        EXPECT_EQ(Reg(handle, 0x5C80 + 4 * k), want) << k;
    }
    // Sixteen queues in turn over the 128 entries: register i holds 4i .. 4i + 3 modulo 16.
    for (UINT32 i = 0; i < 32; ++i) {
        const UINT32 e = 4 * i % 16;
        EXPECT_EQ(Reg(handle, 0x5C00 + 4 * i), e | (e + 1) << 8 | (e + 2) << 16 | (e + 3) << 24) << i;
    }
    EXPECT_EQ(Reg(handle, 0xEE80), 0u);  // the second generation has no upper table
    EXPECT_EQ(_VekGetQueueFromRDTable(handle, 7), 7u);
    EXPECT_EQ(_VekGetQueueFromRDTable(handle, 29), 13u);
    // The 128 entries wrap: entry 200 reads the register of entry 72.
    Set(handle, 0x5C00 + 72, 0x0A000000);
    EXPECT_EQ(_VekGetQueueFromRDTable(handle, 203), 0xAu);
    EXPECT_EQ(_VekGetQueueFromRDTable(handle, 75), 0xAu);
    ASSERT_EQ(VekSetOffloadMode(handle, VEK_OFFLOAD_NONE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x5818), 0u);
    EXPECT_EQ(Reg(handle, 0x5000), 0x1u);
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

// The fourth generation's table has 128 registers, the upper 96 from 0xEE80; each entry is read from its own
// register there (the third generation's wrap would read entry 200 from entry 72's register).
TEST_F(PraxSteering, FourthGenerationRedirectionTableIsWholeAndReadWhereItLives) {
    ASSERT_NO_FATAL_FAILURE(Load("m404", "0x4AD0"));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(_VekPraxSetupRss(handle, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x5C00 + 4 * 31), 0x0F0E0D0Cu);
    EXPECT_EQ(Reg(handle, 0xEE80), 0x03020100u);
    EXPECT_EQ(Reg(handle, 0xEE00 + 4 * 127), 0x0F0E0D0Cu);
    Set(handle, 0xEE00 + 4 * 50, 0x00000900);
    Set(handle, 0x5C00 + 4 * 18, 0x00000500);
    EXPECT_EQ(_VekGetQueueFromRDTable(handle, 201), 9u);
    EXPECT_EQ(_VekGetQueueFromRDTable(handle, 73), 5u);
}

TEST_F(PraxSteering, RssQueueCountsFollowThePoolsAndAFailedCountLeavesTheTable) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    struct Case {
        BOOLEAN Vmdq;
        UINT32 PerPool, Status, Queues;
    };
    for (const Case c : {Case{FALSE, 8, 0, 16}, Case{TRUE, 0, 0, 16}, Case{TRUE, 2, 0, 2}, Case{TRUE, 4, 0, 4},
                         Case{TRUE, 8, 1, 0}}) {
        SCOPED_TRACE(c.PerPool);
        handle->RssInfo.VmdqEnabled = c.Vmdq;
        handle->RssInfo.NoOfRssQueuesPerPool = c.PerPool;
        UINT32 queues = 99, entries = 0;
        EXPECT_EQ(_VekPraxGetRssHwSpecs(handle, &queues, &entries), c.Status);
        EXPECT_EQ(queues, c.Queues);
        EXPECT_EQ(entries, 128u);
    }
    Set(handle, 0x5C04, 0x12345678);
    ASSERT_EQ(_VekPraxSetupRssRedirectionTable(handle), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x5C04), 0x12345678u);
    handle->RssInfo.NoOfRssQueuesPerPool = 2;
    ASSERT_EQ(_VekPraxSetupRssRedirectionTable(handle), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x5C04), 0x01000100u);
}

// ---- 5-tuple filters ----------------------------------------------------------------------------------------------

TEST_F(PraxSteering, TupleFiltersProgramEnabledEntriesSkipEmptyOnesAndClearDisabledOnes) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekGetFilterCount(handle, VEK_HW_FILTER_TYPE_TUPLE), 128u);
    EXPECT_EQ(VekGetFilterCount(handle, VEK_HW_FILTER_TYPE_ETHER), 8u);
    EXPECT_EQ(VekGetFilterCount(handle, VEK_HW_FILTER_TYPE_FLOW_DIRECTION), 8191u);
    // The bring-up's defaults hand over a first filter marked disabled: enabling the offload clears filter 0.
    ASSERT_NE(handle->FiveTupleInfo.FilterInfo, nullptr);
    EXPECT_EQ(handle->FiveTupleInfo.FilterInfo[0].SourceIpaddress, 20u);
    EXPECT_EQ(handle->FiveTupleInfo.FilterInfo[0].Disable, TRUE);
    Set(handle, 0xE000, 0x11111111);
    Set(handle, 0xE800, 0xFFFFFFFF);
    ASSERT_EQ(_VekPraxSetupTupleFilters(handle, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0xE000), 0u);
    EXPECT_EQ(Reg(handle, 0xE800), 0xF01FFFFFu);

    VEK_5TUPLE_FILTER_INFO *filters = handle->FiveTupleInfo.FilterInfo;
    std::memset(filters, 0, sizeof(VEK_5TUPLE_FILTER_INFO) * 128);
    handle->FiveTupleInfo.DeleteAll = FALSE;
    filters[3] = {0x0A000001, 0x0A000002, 0x1234, 0x5678, 1, 0x45, 0x1F, 5, TRUE, FALSE};
    filters[4] = {0x0A000003, 0x0A000004, 1, 2, 2, 0x85, 0, 2, FALSE, FALSE};
    // Entry 5 has no source address: it is skipped; entry 6 is disabled: cleared.
    Set(handle, 0xE000 + 4 * 5, 0x55);
    Set(handle, 0xE600 + 4 * 6, 0x66);
    filters[6].Disable = TRUE;
    ASSERT_EQ(_VekPraxSetupTupleFilters(handle, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0xE000 + 20), 0x55u);
    EXPECT_EQ(Reg(handle, 0xE600 + 24), 0u);
    // Through the offload switch: set up on both sides of a reset.
    ASSERT_EQ(VekSetOffloadMode(handle, VEK_OFFLOAD_5TUPLE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0xE000 + 12), 0x0100000Au);
    EXPECT_EQ(Reg(handle, 0xE200 + 12), 0x0200000Au);
    EXPECT_EQ(Reg(handle, 0xE400 + 12), 0x78563412u);
    EXPECT_EQ(Reg(handle, 0xE600 + 12), 0x80000000u | 0x40000000u | 0x1Fu << 25 | 5u << 2 | 1u);
    EXPECT_EQ(Reg(handle, 0xE800 + 12), 0x45u << 21);
    EXPECT_EQ(Reg(handle, 0xE600 + 16), 0x40000000u | 2u << 2 | 2u);
    EXPECT_EQ(Reg(handle, 0xE800 + 16), 0x05u << 21);  // the queue keeps 7 bits
    // Switched off, every filter is cleared.
    Set(handle, 0xE000 + 20, 0x55);
    ASSERT_EQ(VekSetOffloadMode(handle, VEK_OFFLOAD_NONE), VEK_SUCCESS);
    for (UINT32 base : {0xE000u, 0xE200u, 0xE400u, 0xE600u, 0xE800u}) EXPECT_EQ(Reg(handle, base + 12), 0u) << base;
    EXPECT_EQ(Reg(handle, 0xE000 + 20), 0u);
    // Without a filter array the set-up fails to initialise.
    VEK_5TUPLE_FILTER_INFO *saved = handle->FiveTupleInfo.FilterInfo;
    handle->FiveTupleInfo.FilterInfo = nullptr;
    EXPECT_EQ(_VekPraxSetupTupleFilters(handle, TRUE), VEK_INITIALIZATION_FAILED);
    handle->FiveTupleInfo.FilterInfo = saved;
}

// ---- EtherType and FCoE filters, double VLAN --------------------------------------------------------------------

// An EtherType filter matches the type asked for (it used to program the BCN type for every type); BCN also
// switches the CM tag on; a filter number or queue past the count is refused (it used to wrap onto another one).
TEST_F(PraxSteering, EtherTypeFilterProgramsTheTypeAskedForAndBcnTheCmTag) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    const UINT32 queues = VekGetRxQueueCount(handle);
    const UINT32 filters = VekGetFilterCount(handle, VEK_HW_FILTER_TYPE_ETHER);
    ASSERT_GT(queues, 3u);
    ASSERT_GT(filters, 1u);
    Set(handle, 0xEC04, 0xFFFFFFFF);
    EXPECT_EQ(VekEnableEth2FilterRx(handle, static_cast<UINT8>(queues + 3), 1, 0x88F7, TRUE), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekEnableEth2FilterRx(handle, 3, static_cast<UINT8>(filters + 1), 0x88F7, TRUE), VEK_INVALID_PARAMETER);
    EXPECT_EQ(Reg(handle, 0x5128 + 4), 0u);
    EXPECT_EQ(Reg(handle, 0xEC04), 0xFFFFFFFFu);
    ASSERT_EQ(VekEnableEth2FilterRx(handle, 3, 1, 0x88F7, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x5128 + 4), 0x800088F7u);
    EXPECT_EQ(Reg(handle, 0xEC04), 0xFF83FFFFu);
    EXPECT_EQ(Reg(handle, 0x8B00), 0u);
    ASSERT_EQ(VekEnableEth2FilterRx(handle, 2, 5, 0x8886, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x5128 + 20), 0x90008886u);
    EXPECT_EQ(Reg(handle, 0xEC00 + 20), 0x80020000u);
    EXPECT_EQ(Reg(handle, 0x8B00), 0x88860000u);
    EXPECT_EQ(Reg(handle, 0x4A90) & 0xFFu, 0xFFu);
    ASSERT_EQ(VekEnableEth2FilterRx(handle, 2, 5, 0x8886, FALSE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x5128 + 20), 0u);
    EXPECT_EQ(Reg(handle, 0xEC00 + 20), 0u);  // its queue goes with it
    EXPECT_EQ(Reg(handle, 0x8B00), 0u);
    EXPECT_EQ(Reg(handle, 0x4A90), 0u);
    EXPECT_EQ(_VekPraxGetNumberOfRarEntries(handle), 128u);
    // An address is found for a queue only in an entry of that queue's pool (or after one).
    UINT8 mac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x21};
    ASSERT_EQ(VekSetRarEntry(handle, mac, 33), VEK_SUCCESS);
    // Every receive address in no pool: no queue finds it; entry 33 in every pool: queue 0 does.
    for (UINT32 e = 0; e < 128; ++e) {
        Set(handle, 0xA600 + 8 * e, 0);
        Set(handle, 0xA604 + 8 * e, 0);
    }
    EXPECT_EQ(VekCheckMacAdrForQueue(handle, mac, 0), FALSE);
    Set(handle, 0xA600 + 8 * 33, 0xFFFFFFFF);
    Set(handle, 0xA604 + 8 * 33, 0xFFFFFFFF);
    EXPECT_EQ(VekCheckMacAdrForQueue(handle, mac, 0), TRUE);
    UINT8 other[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x22};
    EXPECT_EQ(VekCheckMacAdrForQueue(handle, other, 0), FALSE);
    EXPECT_EQ(_VekPraxIsRscCapable(handle), TRUE);
}

TEST_F(PraxSteering, FcoeFilteringRedirectsByTheLowBitsLeavesTheFlowDirectorAndDisablingAnswersOne) {
    for (const char *model : {"m402", "m404"}) {
        SCOPED_TRACE(model);
        TearDown();
        const bool fourth = std::string(model) == "m404";
        ASSERT_NO_FATAL_FAILURE(Load(model, fourth ? "0x4AD0" : "0x4A9C"));
        VEK_ADAPTER_HANDLE handle = Open();
        ASSERT_NE(handle, nullptr);
        Set(handle, 0xEC08, 0xFFFFFFFF);
        // The flow director's control and cloud-mode words past the redirection registers stay as they are.
        // (Bit 3, initialisation done, comes on by itself.)
        Set(handle, 0xEE00, 0x7F11);
        Set(handle, 0xEE0C, 0x12345678);
        constexpr UINT32 fdirctrl = 0x7F11;
        ASSERT_EQ(VekEnableRxFcoeFiltering(handle, TRUE), VEK_SUCCESS);
        for (UINT32 i = 0; i < 8; ++i) EXPECT_EQ(Reg(handle, 0xED10 + 4 * i), i) << i;
        EXPECT_EQ(Reg(handle, 0xEE00) & ~0x8u, fdirctrl);
        EXPECT_EQ(Reg(handle, 0xEE0C), 0x12345678u);
        EXPECT_EQ(Reg(handle, 0x5130), 0x88008906u);
        EXPECT_EQ(Reg(handle, 0xEC08), 0x7BFFFFFFu);
        EXPECT_EQ(Reg(handle, 0xED00), 1u);
        EXPECT_EQ(_VekPraxSetLegacyRxFcoeFiltering(handle, TRUE), VEK_SUCCESS);
        EXPECT_EQ(Reg(handle, 0xED00), 3u);
        EXPECT_EQ(VekEnableRxFcoeFiltering(handle, FALSE), 1u);
        for (UINT32 i = 0; i < 8; ++i) EXPECT_EQ(Reg(handle, 0xED10 + 4 * i), 0u) << i;
        EXPECT_EQ(Reg(handle, 0xEE00) & ~0x8u, fdirctrl);
        EXPECT_EQ(Reg(handle, 0xEE0C), 0x12345678u);
        EXPECT_EQ(Reg(handle, 0x5130), 0x88008906u & 0x77FF76F9u);
        EXPECT_EQ(Reg(handle, 0xED00), 2u);
        if (fourth) {
            EXPECT_EQ(_VekConfigureVxlanUdpPort(handle, 4789), VEK_SUCCESS);
            EXPECT_EQ(Reg(handle, 0x507C), 4789u);
        }
    }
}

TEST_F(PraxSteering, DoubleVlanSetsBothBitsAndWritesNothingWhenAlreadySo) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    const UINT32 dma = Reg(handle, 0x4A80), extended = Reg(handle, 0x18);
    ASSERT_EQ(VekEnableDoubleVlanTag(handle, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x4A80), dma | 0x8u);
    EXPECT_EQ(Reg(handle, 0x18) & 0x4000000u, 0x4000000u);
    ASSERT_EQ(VekEnableDoubleVlanTag(handle, FALSE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x4A80), dma & ~0x8u);
    EXPECT_EQ(Reg(handle, 0x18) & 0x4000000u, 0u);
    (void)extended;
}

// ---- Time synchronisation -----------------------------------------------------------------------------------------

TEST_F(PraxSteering, TimeSyncOnSetsStampingTheIncrementAndThePtpFilter) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    // The bring-up's defaults: master, 1 fs, so the 16 ns timer counts 16,000,000 a tick with period 1. Filter 0's
    // queue register, left steering to queue 127 by an earlier user of the filter, is cleared of its queue.
    Set(handle, 0xEC00, 0x807F0000);
    ASSERT_EQ(VekSetOffloadMode(handle, VEK_OFFLOAD_TIMESYNC), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0xEC00), 0u);
    EXPECT_EQ(Reg(handle, 0x8C14), 0x1F42400u);
    EXPECT_EQ(Reg(handle, 0x8C00), 0x10u);
    EXPECT_EQ(Reg(handle, 0x5188), 0x10u);
    EXPECT_EQ(Reg(handle, 0x5128), 0xC00088F7u);
    EXPECT_EQ(Reg(handle, 0x5120), 0x100u);
    ASSERT_EQ(VekSetOffloadMode(handle, VEK_OFFLOAD_NONE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x8C00), 0u);
    EXPECT_EQ(Reg(handle, 0x5188), 0u);
    EXPECT_EQ(Reg(handle, 0x5128), 0u);  // the filter is free again
    // A resolution coarser than 16 ns: one a tick, and the adapter's resolution becomes 16 ns.
    handle->TimesyncInfo.SystemTimerResolution = {1, VEK_TIMESYNC_MICRO_SECONDS};
    handle->TimesyncInfo.Mode = VEK_TIMESYNC_SLAVE;
    ASSERT_EQ(_VekPraxSetupTimeSyncOffload(handle, FALSE, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x8C14), 0x1000001u);
    EXPECT_EQ(handle->TimesyncInfo.SystemTimerResolution.Value, 16u);
    EXPECT_EQ(handle->TimesyncInfo.SystemTimerResolution.Unit, VEK_TIMESYNC_NANO_SECONDS);
    EXPECT_EQ(Reg(handle, 0x5120), 0u);
    // The set-up's defaults take the slave mode back to master.
    ASSERT_EQ(_VekPraxSetupTimeSyncOffload(handle, TRUE, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x5120), 0x100u);
    EXPECT_EQ(Reg(handle, 0x8C14), 0x1F42400u);
}

TEST_F(PraxSteering, TimeSyncIsRefusedOnTheFirstGenerationAndHoldsTheFourthsTimeWhileOff) {
    ASSERT_NO_FATAL_FAILURE(Load("m401", "0x4A80"));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(_VekPraxSetupTimeSyncOffload(handle, TRUE, TRUE), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    EXPECT_EQ(VekGetFilterCount(handle, VEK_HW_FILTER_TYPE_TUPLE), 0u);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Load("m404", "0x4AD0"));
    handle = Open();
    ASSERT_NE(handle, nullptr);
    Set(handle, 0x8C20, 0x80000001);
    ASSERT_EQ(_VekPraxSetupTimeSyncOffload(handle, FALSE, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x8C20), 0x1u);
    ASSERT_EQ(_VekPraxSetupTimeSyncOffload(handle, FALSE, FALSE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x8C20), 0x80000001u);
}

struct RateCase {
    const char *Name;
    UINT32 Increment;
    UINT64 Lapsed;
    INT64 Adjustment;
    UINT32 Written;
};

// The correction is worked out without overflow and saturates at both ends; the period stays 1.
TEST_F(PraxSteering, ClockRateCorrectionIsWideAndSaturates) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    const RateCase cases[] = {
        {"faster by a quarter", 0x1000, 4, 1, 0x1001400},
        {"slower by a quarter", 0x1000, 4, -1, 0x1000C00},
        {"to zero", 0x1000, 1, -1, 0x1000001},
        {"below zero", 0x1000, 1, -5, 0x1000001},
        {"beyond 24 bits", 0xF42400, 1, 2, 0x1FFFFFF},
        // 0xF42400 x 2^62 passes 64 bits: worked out wide it is still 2^62 / 2^62 = one increment more.
        {"product past 64 bits", 0xF42400, UINT64{1} << 62, INT64{1} << 62, 0x1FFFFFF},
        {"product past 64 bits, small", 0x100, UINT64{1} << 62, INT64{1} << 61, 0x1000180},
        {"most negative adjustment", 0x100, UINT64{1} << 63, INT64_MIN, 0x1000001},
        {"most negative, just over half", 0x100, ~UINT64{0}, INT64_MIN, 0x1000080},
        // A correction taken as a signed 32-bit increment would turn negative; it saturates instead.
        {"huge correction", 0xFFFFFF, 1, 0x100, 0x1FFFFFF},
    };
    for (const RateCase &c : cases) {
        SCOPED_TRACE(c.Name);
        Set(handle, 0x8C14, 0x1000000 | c.Increment);
        EXPECT_EQ(VekTimesyncAdjustForClockRateError(handle, c.Lapsed, c.Adjustment), VEK_SUCCESS);
        EXPECT_EQ(Reg(handle, 0x8C14), c.Written);
    }
    Set(handle, 0x8C14, 0x1000123);
    EXPECT_EQ(_VekPraxTimesyncAdjustForClockRateError(handle, 0, 5), 1u);
    EXPECT_EQ(Reg(handle, 0x8C14), 0x1000123u);
}

TEST_F(PraxSteering, TimeAdjustmentTakesEachGenerationsRegisterForm) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    Set(handle, 0x8C18, 0x77);
    Set(handle, 0x8C1C, 0x77);
    EXPECT_EQ(VekTimesyncWriteTimeAdjustment(handle, 0), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x8C18), 0u);
    EXPECT_EQ(Reg(handle, 0x8C1C), 0u);
    EXPECT_EQ(VekTimesyncWriteTimeAdjustment(handle, -INT64{0x123456789}), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x8C18), 0x23456789u);
    EXPECT_EQ(Reg(handle, 0x8C1C), 0x80000001u);
    EXPECT_EQ(VekTimesyncWriteTimeAdjustment(handle, INT64_MIN), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x8C18), 0u);
    EXPECT_EQ(Reg(handle, 0x8C1C), 0x80000000u);
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Load("m404", "0x4AD0"));
    handle = Open();
    ASSERT_NE(handle, nullptr);
    Set(handle, 0x8C18, 0x77);
    Set(handle, 0x8C1C, 0x77);
    EXPECT_EQ(VekTimesyncWriteTimeAdjustment(handle, 0), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x8C18), 0x77u);
    EXPECT_EQ(VekTimesyncWriteTimeAdjustment(handle, -0x1234), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x8C18), 0x80001234u);
    EXPECT_EQ(Reg(handle, 0x8C1C), 0x77u);
    // From 0x8000000 on the whole time is read and written back moved.
    Set(handle, 0x8C20, 0x5);
    ASSERT_EQ(_VekPraxTimesyncSetSystemTime(handle, 0x100000000ull), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x8C20), 0x5u);
    EXPECT_EQ(VekTimesyncWriteTimeAdjustment(handle, -0x8000000), VEK_SUCCESS);
    UINT64 now = 0;
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &now), VEK_SUCCESS);
    EXPECT_EQ(now, 0x100000000ull - 0x8000000);
}

TEST_F(PraxSteering, NoStampIsLatchedByARegisterWriteAndWakeUpStatusClearsByOnes) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    UINT64 stamp = 99;
    EXPECT_EQ(VekTimesyncGetRxPacketTimestamp(handle, &stamp), VEK_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(stamp, 0u);
    EXPECT_EQ(VekTimesyncClearTxPacketTimestamp(handle), VEK_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(VekCheckValidTimeStamp(handle), VEK_REGISTER_TEST_FOR_SOME_VALUE_FAILED);
    // The latch bits are the card's: a write does not set them (frames latching stamps: prax_fdir_test).
    Set(handle, 0x5188, 0x11);
    Set(handle, 0x8C00, 0x11);
    EXPECT_EQ(VekTimesyncGetRxPacketTimestamp(handle, &stamp), VEK_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(VekCheckValidTimeStamp(handle), VEK_REGISTER_TEST_FOR_SOME_VALUE_FAILED);

    ASSERT_EQ(VekSetWakeUpFilters(handle, static_cast<VEK_WAKEUP_FILTERS>(0x2)), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x5808), 0x2u);
    EXPECT_EQ(_VekPraxGetWakeUpStatus(handle, nullptr), 1u);
    EXPECT_EQ(VekClearWakeUpStatus(handle), VEK_SUCCESS);
    VEK_WAKEUP_STATUS status{};
    EXPECT_EQ(VekGetWakeUpStatus(handle, &status), VEK_SUCCESS);
    EXPECT_EQ(static_cast<UINT32>(status), 0u);
}

// ---- IPsec tables -------------------------------------------------------------------------------------------------

namespace {

VEK_IPSEC_SA_INFO Sa(UINT32 Address, UINT32 Spi, UINT32 Protocol, UINT32 KeyWord) {
    VEK_IPSEC_SA_INFO sa;
    std::memset(&sa, 0, sizeof sa);
    for (UINT32 i = 0; i < 4; ++i) sa.Key[i] = KeyWord + i;
    sa.Salt = KeyWord ^ 0xFFFF;
    sa.IpAddress[3] = Address;
    sa.SpiValue = Spi;
    sa.ProtocolType = Protocol;
    return sa;
}

std::array<uint32_t, 4> Stored(UINT32 Address) { return {0, 0, 0, __builtin_bswap32(Address)}; }

}  // namespace

TEST_F(PraxSteering, IpSecTablesHoldTheSaArraySwappedAndLinkedByAddress) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekGetIpSecMaxSecurityAssociations(handle), 1024u);
    VEK_IPSEC_SA_INFO *sa = handle->IpSecInfo.SaInfo;  // the bring-up's defaults allocated the array
    ASSERT_NE(sa, nullptr);
    std::memset(static_cast<void *>(sa), 0, sizeof(VEK_IPSEC_SA_INFO) * 1024);
    constexpr UINT32 kA = 0xC0A80001, kB = 0xC0A80002;
    sa[0] = Sa(kA, 0x11223344, 2, 0x100);
    sa[1] = Sa(kA, 0x55, 1, 0x200);  // a second SA of a known address
    sa[2] = Sa(kB, 0x66, 0, 0x300);
    sa[2].IpType = TRUE;
    handle->IpSecInfo.DeleteAll = TRUE;
    handle->IpSecInfo.EnableTxIpSec = TRUE;
    handle->IpSecInfo.EnableRxIpSec = TRUE;
    handle->IpSecInfo.DescriptorOnly = FALSE;
    EXPECT_EQ(_VekPraxGetUsedSaCount(handle), 3u);
    ASSERT_EQ(VekSetOffloadMode(handle, VEK_OFFLOAD_IPSEC), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x8800), 4u);
    EXPECT_EQ(Reg(handle, 0x8808), 0x15u);
    EXPECT_EQ(Reg(handle, 0x8900) & 1u, 1u);
    EXPECT_EQ(Reg(handle, 0x8E00) & 1u, 1u);
    const sim::IpSecTables &tables = sim::m402_ipsec(kPort0);
    EXPECT_EQ(tables.ip()[0], Stored(kA));
    EXPECT_EQ(tables.ip()[1], Stored(kB));
    EXPECT_EQ(tables.ip()[2], (std::array<uint32_t, 4>{}));
    struct Want {
        UINT32 Spi, Ip, Mode;
    };
    const Want want[] = {{0x11223344, 0, 0x1 | 0x4 | 0x8}, {0x55, 0, 0x1 | 0x4}, {0x66, 1, 0x1 | 0x10}};
    for (UINT32 i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tables.spi()[i].spi, __builtin_bswap32(want[i].Spi));
        EXPECT_EQ(tables.spi()[i].ip_index, want[i].Ip);
        EXPECT_EQ(tables.keys()[i].mode, want[i].Mode);
        EXPECT_EQ(tables.keys()[i].key[1], sa[i].Key[1]);
        EXPECT_EQ(tables.keys()[i].salt, sa[i].Salt);
        EXPECT_EQ(tables.tx()[i].key[3], sa[i].Key[3]);
        EXPECT_EQ(tables.tx()[i].salt, sa[i].Salt);
    }
    EXPECT_EQ(tables.find_rx(Stored(kB), __builtin_bswap32(0x66)), 2);

    // Deleting one of two SAs of an address keeps the address; deleting the last frees it.
    UINT32 used = 2;
    VEK_IPSEC_SA_INFO first = sa[0], second = sa[1];
    ASSERT_EQ(_VekPraxIpSecDeleteRxSaTableEntry(handle, &used, &first), VEK_SUCCESS);
    EXPECT_EQ(tables.ip()[0], Stored(kA));
    EXPECT_EQ(tables.spi()[0].spi, 0u);
    EXPECT_EQ(tables.keys()[0].mode, 0u);
    EXPECT_EQ(first.SpiValue, 0u);  // the caller's record is cleared
    ASSERT_EQ(_VekPraxIpSecDeleteRxSaTableEntry(handle, &used, &second), VEK_SUCCESS);
    EXPECT_EQ(tables.ip()[0], (std::array<uint32_t, 4>{}));
    EXPECT_EQ(used, 1u);
    EXPECT_EQ(tables.ip()[1], Stored(kB));
    // A new address takes the freed entry 0, not entry `used` (1, which B holds).
    VEK_IPSEC_SA_INFO c = Sa(0xC0A80003, 0x77, 0, 0x400);
    ASSERT_EQ(_VekPraxIpSecAddRxSaTableEntry(handle, &used, &c), VEK_SUCCESS);
    EXPECT_EQ(tables.ip()[0], Stored(0xC0A80003));
    EXPECT_EQ(tables.ip()[1], Stored(kB));
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

// A full IP table refuses a new address with nothing written, instead of taking over entry 0's SPIs.
TEST_F(PraxSteering, IpSecAddWithAFullAddressTableWritesNothing) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    for (UINT32 i = 0; i < 128; ++i) {
        for (UINT32 w = 0; w < 4; ++w) Set(handle, 0x8E04 + 4 * w, w == 3 ? __builtin_bswap32(0x0A000000 + i) : 0);
        Set(handle, 0x8E00, 0x80000000 | i << 3 | 2);
        sim::advance_ns(100000);
    }
    UINT32 used = 0;
    VEK_IPSEC_SA_INFO known = Sa(0x0A000000, 0x10, 0, 0x100);
    ASSERT_EQ(_VekPraxIpSecAddRxSaTableEntry(handle, &used, &known), VEK_SUCCESS);
    const sim::IpSecTables &tables = sim::m402_ipsec(kPort0);
    ASSERT_EQ(tables.spi()[0].spi, __builtin_bswap32(0x10u));
    VEK_IPSEC_SA_INFO extra = Sa(0x0B000000, 0x20, 0, 0x200);
    EXPECT_EQ(_VekPraxIpSecAddRxSaTableEntry(handle, &used, &extra), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(tables.ip()[0], Stored(0x0A000000));
    EXPECT_EQ(tables.spi()[0].spi, __builtin_bswap32(0x10u));
    EXPECT_EQ(tables.spi()[1].spi, 0u);
    EXPECT_EQ(used, 0u);
}

// A table command that never completes makes the set-up a time-out, at its first command.
TEST_F(PraxSteering, IpSecCommandThatNeverCompletesIsATimeout) {
    ASSERT_NO_FATAL_FAILURE(Load("m402", "0x4A9C", R"("faults": {"ipsec_cmd_stuck": true})"));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    handle->IpSecInfo.DeleteAll = FALSE;
    handle->IpSecInfo.DescriptorOnly = FALSE;
    EXPECT_EQ(_VekPraxSetupIpSecOffload(handle, TRUE, TRUE), VEK_TIMEOUT_ERROR);
    EXPECT_EQ(sim::m402_ipsec(kPort0).tx()[0].salt, 0u);
    // The first generation has no tables.
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Load("m401", "0x4A80"));
    handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(_VekPraxSetupIpSecOffload(handle, TRUE, TRUE), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    EXPECT_EQ(_VekPraxSetupIpSecOffload(handle, TRUE, FALSE), VEK_SUCCESS);
    EXPECT_EQ(VekGetIpSecMaxSecurityAssociations(handle), 0u);
}

// ---- CTS/SIA headers ----------------------------------------------------------------------------------------------

TEST_F(PraxSteering, CtsSiaHeadersTakeLengthsInTheirRangesAndOffStopsThem) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(_VekPraxEnableCtsSiaHeader(handle, 0x10000000, TRUE), VEK_SUCCESS);
        const UINT32 l2 = Reg(handle, 0x5B80) >> 18;
        EXPECT_TRUE(l2 >= 2 && l2 <= 31) << l2;
        EXPECT_EQ(Reg(handle, 0x5B84), 0x80008909u);
        EXPECT_EQ(Reg(handle, 0x5B8C), 0x7FFFFFFFu);
        ASSERT_EQ(_VekPraxEnableCtsSiaHeader(handle, 0x20000000, TRUE), VEK_SUCCESS);
        const UINT32 l3 = Reg(handle, 0x5B8C);
        EXPECT_EQ(l3 & 0xFF87FFFFu, 0x80003263u);
        EXPECT_TRUE((l3 >> 19 & 0xFFF) >= 1 && (l3 >> 19 & 0xFFF) <= 15);
        EXPECT_EQ(Reg(handle, 0x5B88), 1u);
        ASSERT_EQ(_VekPraxEnableCtsSiaHeader(handle, 0x40000000, TRUE), VEK_SUCCESS);
        const UINT32 sia = Reg(handle, 0x5B00);
        EXPECT_TRUE((sia >> 18) >= 2 && (sia >> 18) <= 29) << sia;
        EXPECT_EQ(sia & 0xFFFC, 0u);
        EXPECT_EQ(Reg(handle, 0x5B04), 0x80000000u);
    }
    UINT32 low = 0, high = 0, skip = 0, gre = 0, nibble = 0;
    ASSERT_EQ(VekGetCtsSiaHeaderInfo(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(0x40000000), &low, &high, &skip,
                                     &gre, &nibble),
              VEK_SUCCESS);
    EXPECT_EQ(low, Reg(handle, 0x5B00));
    EXPECT_EQ(high, 0x80000000u);
    EXPECT_EQ(skip, 18u);
    EXPECT_EQ(gre, 16u);
    EXPECT_EQ(nibble, 17u);
    ASSERT_EQ(VekUpdateSiaHeaderInfo(handle, 0x40000, 0x80000000), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x5B00), 0x40000u);
    ASSERT_EQ(_VekPraxEnableCtsSiaHeader(handle, 0x40000000, FALSE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x5B00) >> 18 != 0, true);  // the lengths stay; only the enables are dropped
    for (UINT32 reg : {0x5B84u, 0x5B8Cu, 0x5B04u}) EXPECT_EQ(Reg(handle, reg), 0x7FFFFFFFu) << reg;
}

}  // namespace module3_prax_steering_test
