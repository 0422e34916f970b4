// The flash presence test and the filter and security-association set-up functions of the public interface.
#include <cstring>
#include <set>
#include <vector>

#include "recording_fixture.h"
#include "vekmemory.h"
#include "vekoffload.h"

namespace diag_tosk_flash_filters_test {

namespace {

using recordtest::kAnswer;
using recordtest::kNotImplemented;
using recordtest::kNotSupported;
using recordtest::RecordingNode;

constexpr UINT32 kFlashFailed = 0xC5DB8015u;

// The stub below is stored as a plain function pointer and cannot carry state of its own, so what
// it reports lives in these two globals. SetUp() gives both new values before each test, so one
// test's changes do not reach the next.
VEK_FLASH_INFORMATION g_flash{};
VEK_STATUS g_flash_answer = VEK_SUCCESS;
// Copies the record out before returning the status, so a failing query still delivers a plausible
// address and size. Code under test that looked at the data without checking the status would be
// caught by the failed_query cases below.
VEK_STATUS FlashInfo(VEK_ADAPTER_HANDLE, VEK_FLASH_INFORMATION *Info) {
    *Info = g_flash;
    return g_flash_answer;
}

class FlashTest : public RecordingNode {
  public:
    // The base set-up runs first because the last step writes through node_. The defaults describe
    // an identified flash behind a flash BAR, with a non-zero address and a non-zero size. Each
    // test then changes just the value it is about.
    void SetUp() override {
        RecordingNode::SetUp();
        std::memset(&g_flash, 0, sizeof(g_flash));
        g_flash.FlashAddress = 0xFE000000u;
        g_flash.ActualFlashSize = 0x80000;
        g_flash.FlashId = 0x1F45;
        g_flash_answer = VEK_SUCCESS;
        node_->AdapterHandle->NdiFunctions.VekFuncGetFlashInfoStructure = FlashInfo;
    }
};

// Slot 105 of the function table is the family's own flash test. A status it returns comes back
// unchanged, with one exception: "not implemented" counts as success, the same result as an empty
// slot. So a family without a flash test does not fail here.
TEST_F(FlashTest, AnIdentifiedFlashRunsTheFamilysTest) {
    const struct {
        const char *name;
        bool slot;
        UINT64 answer;
        VEK_STATUS expected;
    } cases[] = {
        {"passes", true, 0, VEK_SUCCESS},
        {"fails", true, kAnswer, kAnswer},
        {"family has none", true, kNotImplemented, VEK_SUCCESS},
        {"empty slot", false, 0, VEK_SUCCESS},
    };
    for (const auto &c : cases) {
        // Refilling the table starts each case afresh: the count of calls to slot 105 is expected
        // to be 1 again in every case that keeps the slot, not a running total.
        Fill();
        if (!c.slot) vektest::ClearSlot(node_, 105);
        Rec().Answers[105] = c.answer;
        EXPECT_EQ(ToskTestFlash(node_), c.expected) << c.name;
        EXPECT_EQ(Rec().Count(105), c.slot ? 1u : 0u) << c.name;
        if (c.slot) {
            // The status is recorded from inside the call, where it must read 1. The check after
            // the call expects 0 again, also in the case where the family's test failed, so the
            // running state may not be left behind on an error path.
            EXPECT_EQ(Rec().Of(105)[0].TestStatus, 1u) << c.name;
        }
        EXPECT_EQ(node_->CurrentTestStatus, 0u) << c.name;
    }
    EXPECT_EQ(ToskTestFlash(nullptr), VEK_INVALID_PARAMETER);
}

// Without a flash BAR (or without an answer about the flash) the test is not supported, unless the family has a
// test of its own and its flash, reached through registers, was identified.
TEST_F(FlashTest, WithoutAFlashBarTheTestIsNotSupported) {
    // Runs all eight combinations of slot, query result and identification. Just one of them may
    // reach the family's test: slot present, query successful, address 0 and size 0x80000. The
    // other seven must give "not supported" without a call to slot 105.
    for (bool slot : {true, false}) {
        for (bool failed_query : {false, true}) {
            for (bool identified : {false, true}) {
                Fill();
                if (!slot) vektest::ClearSlot(node_, 105);
                // The failed query keeps a valid address on purpose. With a non-zero address in
                // the record, the refusal can come only from the failed status and not from a
                // missing BAR.
                g_flash.FlashAddress = failed_query ? 0xFE000000u : 0;
                g_flash.ActualFlashSize = identified ? 0x80000 : 0;
                g_flash_answer = failed_query ? 0xC5DA200Du : VEK_SUCCESS;
                Console();
                const bool runs = slot && identified && !failed_query;
                EXPECT_EQ(ToskTestFlash(node_), runs ? VEK_SUCCESS : kNotSupported);
                EXPECT_EQ(Rec().Count(105), runs ? 1u : 0u);
                if (!runs) {
                    EXPECT_EQ(MaskOf("Flash test was not run because the flash memory BAR is not present\n"),
                              "00100000");
                }
            }
        }
    }
}

TEST_F(FlashTest, AnUnknownFlashFails) {
    // The BAR address from SetUp() stays in place, so a size of 0 alone marks the flash as
    // unknown. This is a failure rather than "not supported", and the family's test must not be
    // called. The identifier and the size are still printed, both with the same message mask as
    // the failure line.
    g_flash.ActualFlashSize = 0;
    Console();
    EXPECT_EQ(ToskTestFlash(node_), kFlashFailed);
    EXPECT_EQ(Rec().Count(105), 0u);
    EXPECT_EQ(MaskOf("Flash test failed because flash was unknown\n"), "00900000");
    EXPECT_EQ(MaskOf(" FlashID: 0x1f45\n"), "00900000");
    EXPECT_EQ(MaskOf(" Flash Size: 0x00000000\n"), "00900000");
}

// ---- 5-tuple filters ------------------------------------------------------------------------------------------------

class TupleFilters : public RecordingNode {
  public:
    // An adapter with `Filters` tuple filters of which `SetUp` were set up already.
    void Adapter(UINT32 Filters, UINT8 AlreadySetUp, UINT32 Queues = 4) {
        // Filters is the adapter's capacity and AlreadySetUp its present count. The function under
        // test compares a requested count with both: above the capacity it refuses, above the
        // present count it fills new entries, below it clears the surplus ones.
        Restart([&](vektest::TestModule &m) {
            m.FilterCounts[VEK_HW_FILTER_TYPE_TUPLE] = Filters;
            m.TupleInfo.NoOfFilterToInit = AlreadySetUp;
            m.RxQueues = Queues;
        });
    }
    // Reads the adapter's own block back through the public getter, so a test can tell what the
    // adapter took over from what merely stands in the caller's record. The block is zeroed first,
    // so no field holds stack garbage.
    VEK_5TUPLE_INFO AdapterBlock() {
        VEK_5TUPLE_INFO block;
        std::memset(static_cast<void *>(&block), 0, sizeof(block));
        VekGet5TupleParams(node_->AdapterHandle, &block);
        return block;
    }
    // Entries of a marked table: every byte 0xAB.
    std::vector<VEK_5TUPLE_FILTER_INFO> Marked(size_t Count) {
        std::vector<VEK_5TUPLE_FILTER_INFO> table(Count);
        std::memset(static_cast<void *>(table.data()), 0xAB, Count * sizeof(VEK_5TUPLE_FILTER_INFO));
        return table;
    }
    // Compares raw bytes instead of fields, so a write to a single field, or even to padding,
    // shows that the entry was touched.
    static bool IsMarked(const VEK_5TUPLE_FILTER_INFO &Entry) {
        const auto *bytes = reinterpret_cast<const UINT8 *>(&Entry);
        for (size_t i = 0; i < sizeof(Entry); ++i) {
            if (bytes[i] != 0xAB) return false;
        }
        return true;
    }
    // Asks for zero in each byte, padding included, so clearing an entry field by field could
    // leave marker bytes behind and fail here.
    static bool IsClear(const VEK_5TUPLE_FILTER_INFO &Entry) {
        const auto *bytes = reinterpret_cast<const UINT8 *>(&Entry);
        for (size_t i = 0; i < sizeof(Entry); ++i) {
            if (bytes[i] != 0) return false;
        }
        return true;
    }
};

TEST_F(TupleFilters, NewEntriesGetVaryingRandomFlows) {
    // Two of 16 filters are set up and 12 are asked for, so entries 2 to 11 are new. Entries 0 and
    // 1 belong to filters in use and 12 to 15 lie past the request; both groups must keep their
    // marker.
    Adapter(16, 2, 4);
    auto table = Marked(16);
    VEK_5TUPLE_INFO info{};
    info.FilterInfo = table.data();
    info.NoOfFilterToInit = 12;
    EXPECT_EQ(ToskInitMultiple5TupleFilters(node_, &info), VEK_SUCCESS);
    EXPECT_TRUE(IsMarked(table[0]));
    EXPECT_TRUE(IsMarked(table[1]));
    std::set<UINT32> sources;
    for (UINT32 j = 2; j < 12; ++j) {
        const VEK_5TUPLE_FILTER_INFO &e = table[j];
        // The fixed fields follow from the entry's index. Entry 9, for example, gets protocol 9 %
        // 3 = 0, queue 9 % 4 = 1, mask 9 and priority 9 % 7 + 1 = 3. The added 1 keeps the
        // priority in the range 1 to 7.
        EXPECT_EQ(e.Disable, FALSE) << j;
        EXPECT_EQ(e.ProtocolType, j % 3) << j;
        EXPECT_EQ(e.RxQueue, j % 4) << j;
        EXPECT_EQ(e.Mask, j % 31) << j;
        EXPECT_EQ(e.Priority, j % 7 + 1) << j;
        EXPECT_EQ(e.QueueEnable, TRUE) << j;
        sources.insert(e.SourceIpaddress);
    }
    // Ten random addresses may repeat by chance, so the test asks for more than five different
    // ones instead of ten. A generator that returned a constant would leave one element in the
    // set.
    EXPECT_GT(sources.size(), 5u) << "values vary between entries";
    for (UINT32 j = 12; j < 16; ++j) EXPECT_TRUE(IsMarked(table[j])) << j;
    // The adapter took the table.
    EXPECT_EQ(AdapterBlock().NoOfFilterToInit, 12);
}

TEST_F(TupleFilters, FewerThanAlreadySetUpClearsTheRest) {
    // Going from six filters down to four clears entries 4 and 5, the ones no longer wanted.
    // Entries 6 and 7 were not in use before and stay as they are.
    Adapter(8, 6);
    auto table = Marked(8);
    VEK_5TUPLE_INFO info{};
    info.FilterInfo = table.data();
    info.NoOfFilterToInit = 4;
    EXPECT_EQ(ToskInitMultiple5TupleFilters(node_, &info), VEK_SUCCESS);
    for (UINT32 j = 0; j < 4; ++j) EXPECT_TRUE(IsMarked(table[j])) << j;
    EXPECT_TRUE(IsClear(table[4]));
    EXPECT_TRUE(IsClear(table[5]));
    EXPECT_TRUE(IsMarked(table[6]));
    EXPECT_TRUE(IsMarked(table[7]));
}

TEST_F(TupleFilters, NoFiltersOnlyHandsTheRecordOn) {
    Adapter(8, 6);
    auto table = Marked(8);
    VEK_5TUPLE_INFO info{};
    info.FilterInfo = table.data();
    // A request for 0 is a case of its own. Although it is below the six filters in use, no entry
    // is cleared; the record goes to the adapter as it stands, which CurrentFilter = 3 shows.
    info.NoOfFilterToInit = 0;
    info.CurrentFilter = 3;
    EXPECT_EQ(ToskInitMultiple5TupleFilters(node_, &info), VEK_SUCCESS);
    for (const auto &e : table) EXPECT_TRUE(IsMarked(e));
    const VEK_5TUPLE_INFO block = AdapterBlock();
    EXPECT_EQ(block.NoOfFilterToInit, 0);
    EXPECT_EQ(block.CurrentFilter, 3);
}

TEST_F(TupleFilters, MoreThanTheAdapterHasIsRefusedAndNothingWritten) {
    Adapter(8, 2);
    // The table has 12 entries although the adapter has 8 filters. The request for 9 would fit the
    // table, so the refusal must come from the adapter's limit, and a stray write to entry 8 would
    // land where the marker check sees it.
    auto table = Marked(12);
    VEK_5TUPLE_INFO info{};
    info.FilterInfo = table.data();
    info.NoOfFilterToInit = 9;
    EXPECT_EQ(ToskInitMultiple5TupleFilters(node_, &info), VEK_INVALID_PARAMETER);
    for (const auto &e : table) EXPECT_TRUE(IsMarked(e));
    EXPECT_EQ(AdapterBlock().NoOfFilterToInit, 2);
    EXPECT_EQ(ToskInitMultiple5TupleFilters(nullptr, &info), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskInitMultiple5TupleFilters(node_, nullptr), VEK_INVALID_PARAMETER);
}

TEST_F(TupleFilters, AMissingTableIsMadeForEveryFilter) {
    Adapter(8, 0);
    VEK_5TUPLE_INFO info{};
    info.NoOfFilterToInit = 3;
    EXPECT_EQ(ToskInitMultiple5TupleFilters(node_, &info), VEK_SUCCESS);
    ASSERT_NE(info.FilterInfo, nullptr);
    // The table made by the call is handed to the caller through info.FilterInfo, and the caller
    // has to release it with the library's own free function.
    _VekFreeMemory(info.FilterInfo, __FILE__, __LINE__);
}

TEST_F(TupleFilters, NoQueuesCountAsOne) {
    // With no receive queues, the queue number index % queues would divide by zero. Counting none
    // as one queue gives index % 1, so each entry gets queue 0.
    Adapter(8, 0, 0);
    auto table = Marked(8);
    VEK_5TUPLE_INFO info{};
    info.FilterInfo = table.data();
    info.NoOfFilterToInit = 5;
    EXPECT_EQ(ToskInitMultiple5TupleFilters(node_, &info), VEK_SUCCESS);
    for (UINT32 j = 0; j < 5; ++j) EXPECT_EQ(table[j].RxQueue, 0) << j;
}

// ---- IPsec security associations -------------------------------------------------------------------------------------

class IpSecAssociations : public RecordingNode {
  public:
    void Adapter(UINT32 Maximum, UINT16 AlreadySetUp) {
        Restart([&](vektest::TestModule &m) {
            m.SaCount = Maximum;
            m.IpSecInfo.NoOfSaToInit = AlreadySetUp;
        });
    }
    std::vector<VEK_IPSEC_SA_INFO> Marked(size_t Count) {
        std::vector<VEK_IPSEC_SA_INFO> table(Count);
        std::memset(static_cast<void *>(table.data()), 0xAB, Count * sizeof(VEK_IPSEC_SA_INFO));
        return table;
    }
    static bool IsMarked(const VEK_IPSEC_SA_INFO &Entry) {
        const auto *bytes = reinterpret_cast<const UINT8 *>(&Entry);
        for (size_t i = 0; i < sizeof(Entry); ++i) {
            if (bytes[i] != 0xAB) return false;
        }
        return true;
    }
};

TEST_F(IpSecAssociations, NewAssociationsAreNumberedWithRandomKeys) {
    // One association exists and 40 are asked for, so entries 1 to 39 are new. Entry 0 keeps its
    // contents and entry 40 is the first one past the request.
    Adapter(64, 1);
    auto table = Marked(64);
    VEK_IPSEC_INFO info{};
    info.SaInfo = table.data();
    info.NoOfSaToInit = 40;
    EXPECT_EQ(ToskInitMultipleIpSecSa(node_, &info), VEK_SUCCESS);
    EXPECT_TRUE(IsMarked(table[0]));
    std::set<UINT32> keys;
    for (UINT32 j = 1; j < 40; ++j) {
        const VEK_IPSEC_SA_INFO &e = table[j];
        EXPECT_EQ(e.Delete, 0) << j;
        EXPECT_EQ(e.IpType, FALSE) << j;
        EXPECT_EQ(e.SequenceNumber, j);
        EXPECT_EQ(e.TcpSequenceNo, j);
        EXPECT_EQ(e.ProtocolType, j % 3);
        EXPECT_LE(e.IpAddress[3], 0x7Fu) << "seven bits on a table of 64";
        // The new entries are IPv4 (IpType is FALSE), where the address is the last of the four
        // words. The first word still shows the marker, so an entry is filled in place and not
        // cleared beforehand.
        EXPECT_EQ(e.IpAddress[0], 0xABABABABu) << "the other address words stay";
        keys.insert(e.Key[0]);
    }
    EXPECT_GT(keys.size(), 20u);
    EXPECT_TRUE(IsMarked(table[40]));
}

TEST_F(IpSecAssociations, AFullTableKeepsTheWholeAddressWord) {
    // With 256 associations the seven-bit limit seen on the table of 64 must not apply. One
    // address word above 0x7F among the 200 is enough to prove it, since the limit would keep them
    // all at or below 127.
    Adapter(256, 0);
    auto table = Marked(256);
    VEK_IPSEC_INFO info{};
    info.SaInfo = table.data();
    info.NoOfSaToInit = 200;
    EXPECT_EQ(ToskInitMultipleIpSecSa(node_, &info), VEK_SUCCESS);
    bool wide = false;
    for (UINT32 j = 0; j < 200; ++j) wide = wide || table[j].IpAddress[3] > 0x7F;
    EXPECT_TRUE(wide);
}

TEST_F(IpSecAssociations, FewerClearsAndMoreThanTheMaximumIsRefused) {
    Adapter(8, 6);
    auto table = Marked(16);
    VEK_IPSEC_INFO info{};
    info.SaInfo = table.data();
    info.NoOfSaToInit = 4;
    EXPECT_EQ(ToskInitMultipleIpSecSa(node_, &info), VEK_SUCCESS);
    for (UINT32 j = 0; j < 4; ++j) EXPECT_TRUE(IsMarked(table[j]));
    for (UINT32 j = 4; j < 6; ++j) EXPECT_EQ(table[j].SpiValue, 0u) << j;
    EXPECT_TRUE(IsMarked(table[6]));

    table = Marked(16);
    // Assigning a new vector can replace the table's storage, so the pointer in the record has to
    // be taken again. The old one may point to released memory.
    info.SaInfo = table.data();
    info.NoOfSaToInit = 9;
    EXPECT_EQ(ToskInitMultipleIpSecSa(node_, &info), VEK_INVALID_PARAMETER);
    for (const auto &e : table) EXPECT_TRUE(IsMarked(e));
    // A count of 2 is within the maximum of 8, so the missing table is the one reason left for the
    // refusal. The 5-tuple function differs here: it makes a table when none is given.
    info.SaInfo = nullptr;
    info.NoOfSaToInit = 2;
    EXPECT_EQ(ToskInitMultipleIpSecSa(node_, &info), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskInitMultipleIpSecSa(nullptr, &info), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskInitMultipleIpSecSa(node_, nullptr), VEK_INVALID_PARAMETER);
}

}  // namespace

}  // namespace diag_tosk_flash_filters_test
