// Test names, the supported-test list (through the back end and driverless), the test lookup and the text of a
// status code.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pci_i.h"
#include "simapi.h"
#include "tosk.h"
#include "vekidentity.h"
#include "vekos.h"

namespace diag_tosk_testnames_test {

namespace {

// What the back end's list slot answers: the ids it lists, and the count it reports (by default the list's size).
struct ListAnswer {
    std::vector<UINT32> Ids;
    // The value 0xFFFFFFFF means "report the real size", so a test cannot ask for that count
    // itself. The tests fill this struct by position, as in ListAnswer{{4}, 1000}, so the order of
    // the fields matters.
    UINT32 ReportedCount = 0xFFFFFFFF;
    VEK_STATUS Status = VEK_SUCCESS;
    UINT32 Calls = 0;
};
// The table slot is a plain function pointer that carries no test state, so the answer and the
// call counter live in this global.
ListAnswer g_answer;

// A failing Status is returned before Count or Ids is touched, but the call is still counted.
VEK_STATUS ListSlot(TOSK_ADAPTER_NODE *, UINT32 *Count, UINT32 *Ids) {
    ++g_answer.Calls;
    if (g_answer.Status != VEK_SUCCESS) return g_answer.Status;
    const UINT32 size = static_cast<UINT32>(g_answer.Ids.size());
    // With four ids and a capacity of 2, this writes 4 to Count and copies nothing, which lets the
    // caller retry with enough room.
    if (*Count < size) {
        *Count = size;
        return VEK_NOT_ENOUGH_SPACE;
    }
    // The copy runs over the real size even when ReportedCount claims more, so entries beyond it
    // keep what the caller had in them.
    for (UINT32 i = 0; i < size; ++i) Ids[i] = g_answer.Ids[i];
    *Count = g_answer.ReportedCount != 0xFFFFFFFF ? g_answer.ReportedCount : size;
    return VEK_SUCCESS;
}

class TestNames : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears the list and the call count that the previous test left in the global.
        g_answer = ListAnswer{};
        node_ = std::make_unique<TOSK_ADAPTER_NODE>();
        node_->FunctionTable.ToskFuncGetSupportedTests = &ListSlot;
    }
    // The flag is process-wide; left TRUE, it would send later tests down the driverless path.
    void TearDown() override { Global_XjDriverLessMode = FALSE; }

    // The list for a capacity, and the status.
    std::pair<VEK_STATUS, std::vector<UINT32>> List(UINT32 Capacity) {
        // Four spare entries follow the stated capacity, and the fill pattern makes a counted but
        // unwritten entry show up as 0xAAAAAAAA in the comparison.
        std::vector<UINT32> ids(Capacity + 4, 0xAAAAAAAA);
        UINT32 count = Capacity;
        const VEK_STATUS status = ToskGetSupportedTests(node_.get(), &count, ids.data());
        // The count comes from the code under test, so it is limited to the capacity before it
        // sizes the result.
        ids.resize(count <= Capacity ? count : Capacity);
        return {status, ids};
    }

    std::unique_ptr<TOSK_ADAPTER_NODE> node_;
};

TEST_F(TestNames, NamesByIdWithTheUnknownRowLast) {
    EXPECT_STREQ(ToskGetTestNameString(1), "EEPROM");
    EXPECT_STREQ(ToskGetTestNameString(7), "Tranceiver Loopback");
    EXPECT_STREQ(ToskGetTestNameString(16), "Velok(R) GVR");
    EXPECT_STREQ(ToskGetTestNameString(31), "RX Filters");
    EXPECT_STREQ(ToskGetTestNameString(65), "PCS PHY Loopback");
    // Zero, gaps between named ids, ids just past 65 and a huge value all have to end at the
    // fallback, so an id cannot serve as an unchecked table index.
    for (UINT32 id : {0u, 9u, 10u, 49u, 54u, 62u, 63u, 66u, 67u, 0xFFFFFFFEu}) {
        EXPECT_STREQ(ToskGetTestNameString(id), "Unknown") << id;
    }
    // The fallback row sits at index TOSK_TEST_NAME_ROWS, so the array holds one row more than
    // that constant counts.
    EXPECT_EQ(ToskTestNameString[TOSK_TEST_NAME_ROWS].TestId, TOSK_UNKNOWN_TEST_ID);
    EXPECT_STREQ(ToskTestNameString[TOSK_TEST_NAME_ROWS].Name, "Unknown");
}

TEST_F(TestNames, SupportedListAppendsTheLoopbackTestWhenThereIsRoom) {
    struct Row {
        const char *Name;
        std::vector<UINT32> Listed;
        UINT32 Capacity;
        std::vector<UINT32> Expected;
    };
    std::vector<UINT32> full(67);
    // Ids 1 to 67 already include 5, 6 and 17, so the full list would qualify for the extra id but
    // has no free entry.
    for (UINT32 i = 0; i < 67; ++i) full[i] = i + 1;
    std::vector<UINT32> sixtySix(full.begin(), full.begin() + 66);
    std::vector<UINT32> sixtySixPlus = sixtySix;
    // 17 is already among ids 1 to 66, yet a second 17 is expected at index 66: the append does
    // not look for duplicates.
    sixtySixPlus.push_back(17);
    // Test 17 is added when id 5 or 6 is listed and the count is below the capacity. Three ids
    // with capacity 67 become four; the same three with capacity 3 stay as they are.
    const Row rows[] = {
        {"MAC loopback listed", {1, 2, 5}, 67, {1, 2, 5, 17}},
        {"PHY loopback listed", {6}, 67, {6, 17}},
        {"no room left", {1, 2, 5}, 3, {1, 2, 5}},
        {"no loopback test", {1, 2, 3}, 67, {1, 2, 3}},
        {"full list unchanged", full, 67, full},
        {"66 ids grow to 67", sixtySix, 67, sixtySixPlus},
        {"empty list", {}, 67, {}},
    };
    for (const Row &r : rows) {
        g_answer = ListAnswer{r.Listed};
        const auto [status, ids] = List(r.Capacity);
        EXPECT_EQ(status, VEK_SUCCESS) << r.Name;
        EXPECT_EQ(ids, r.Expected) << r.Name;
    }
}

TEST_F(TestNames, SupportedListRefusals) {
    UINT32 count = 5;
    UINT32 ids[5] = {};
    EXPECT_EQ(ToskGetSupportedTests(nullptr, &count, ids), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskGetSupportedTests(node_.get(), nullptr, ids), VEK_INVALID_PARAMETER);
    // A null id array acts as a size query: the capacity of 5 is replaced by 67, the largest list,
    // and the slot is not called.
    EXPECT_EQ(ToskGetSupportedTests(node_.get(), &count, nullptr), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 67u);
    EXPECT_EQ(g_answer.Calls, 0u);

    // A capacity the back end finds too small: its answer and the count it needs come back unchanged.
    g_answer = ListAnswer{{1, 2, 3, 4}};
    count = 2;
    EXPECT_EQ(ToskGetSupportedTests(node_.get(), &count, ids), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 4u);

    node_->FunctionTable.ToskFuncGetSupportedTests = nullptr;
    count = 5;
    EXPECT_EQ(ToskGetSupportedTests(node_.get(), &count, ids), VEK_NOT_IMPLEMENTED);
}

TEST_F(TestNames, IsTestSupportedSearchesOnlyTheList) {
    // The list is deliberately unsorted, since the index returned is the position in the list: 5
    // is found at 2, and the appended 17 at 3.
    g_answer = ListAnswer{{3, 1, 5}};
    UINT32 index = 99;
    EXPECT_EQ(ToskIsTestSupported(node_.get(), 5, &index), TRUE);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(ToskIsTestSupported(node_.get(), 17, &index), TRUE);  // appended after a loopback test
    EXPECT_EQ(index, 3u);
    // The index argument may be left out when only the yes or no matters.
    EXPECT_EQ(ToskIsTestSupported(node_.get(), 2), FALSE);
    EXPECT_EQ(ToskIsTestSupported(nullptr, 1), FALSE);

    // A back end reporting more ids than the list holds: the search stays inside the 67 entries.
    g_answer = ListAnswer{{4}, 1000};
    EXPECT_EQ(ToskIsTestSupported(node_.get(), 4), TRUE);
    EXPECT_EQ(ToskIsTestSupported(node_.get(), 99), FALSE);  // read past the list without the bound
}

TEST_F(TestNames, DriverlessListsWithoutAskingTheBackEnd) {
    Global_XjDriverLessMode = TRUE;
    g_answer = ListAnswer{{5, 6}};
    UINT32 ids[3] = {0, 0, 0};
    UINT32 count = 3;
    // The driverless path fills the array and leaves the count alone while answering
    // VEK_INVALID_PARAMETER, so the ids are checked in the array itself.
    EXPECT_EQ(ToskGetSupportedTests(node_.get(), &count, ids), VEK_INVALID_PARAMETER);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::vector<UINT32>(ids, ids + 3), (std::vector<UINT32>{1, 3, 2}));
    UINT32 two[3] = {0, 0, 0};
    count = 2;
    EXPECT_EQ(ToskGetSupportedTests(node_.get(), &count, two), VEK_INVALID_PARAMETER);
    // The third entry keeps its zero, which shows that writing stopped at the capacity of 2.
    EXPECT_EQ(std::vector<UINT32>(two, two + 3), (std::vector<UINT32>{1, 3, 0}));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(g_answer.Calls, 0u);
}

// A device of the 40 Gb family runs without the driver only the NVM tests its opening flags allow.
TEST_F(TestNames, DriverlessFortyGigabitDevicesListByTheirOpeningFlags) {
    sim::load_machine(R"({"functions": [{"location": "0000:0a:00.0", "vendor": "0xC41A", "device": "0x5C28"}]})");
    _VekClearPciTables();
    Global_XjDriverLessMode = TRUE;
    // The location has to match the one in the loaded machine, 0000:0a:00.0, for the node to refer
    // to that device.
    node_->DeviceLocation = _VekMakePciLocation(0, 0x0A, 0, 0);
    const struct {
        UINT32 InitFlags;
        std::vector<UINT32> Expected;
    } rows[] = {{0x10000000, {1, 3, 0}}, {0x60000000, {0, 0, 0}}};
    for (const auto &r : rows) {
        node_->VekInitFlags = r.InitFlags;
        UINT32 ids[3] = {0, 0, 0};
        UINT32 count = 3;
        EXPECT_EQ(ToskGetSupportedTests(node_.get(), &count, ids), VEK_INVALID_PARAMETER);
        EXPECT_EQ(std::vector<UINT32>(ids, ids + 3), r.Expected) << std::hex << r.InitFlags;
        EXPECT_EQ(count, 3u);
    }
    // The machine and the PCI tables outlive the fixture. EXPECT failures do not return early, so
    // this restoring still runs after a mismatch.
    Global_XjDriverLessMode = FALSE;
    _VekClearPciTables();
    sim::load_default_machine();
}

TEST_F(TestNames, StatusTextNeedsRoomForItsTerminator) {
    struct Row {
        UINT32 Length;
        const char *Text;
        VEK_STATUS Status;
    };
    // "Success" needs 8 bytes with its terminator. A length of 7 therefore holds six characters
    // and the terminator, and a length of 1 only the terminator.
    const Row rows[] = {
        {16, "Success", VEK_SUCCESS},
        {8, "Success", VEK_SUCCESS},
        {7, "Succes", VEK_NOT_ENOUGH_SPACE},  // the text would lose its last character
        {3, "Su", VEK_NOT_ENOUGH_SPACE},
        {1, "", VEK_NOT_ENOUGH_SPACE},
    };
    for (const Row &r : rows) {
        char buffer[32];
        // The fill character reveals any write at or beyond the stated length; the largest length,
        // 16, stays inside the 32 bytes.
        std::memset(buffer, '#', sizeof buffer);
        UINT32 length = r.Length;
        EXPECT_EQ(ToskGetStatusCodeString(VEK_SUCCESS, buffer, &length), r.Status) << r.Length;
        EXPECT_STREQ(buffer, r.Text) << r.Length;
        EXPECT_EQ(buffer[r.Length], '#') << "written past the buffer of " << r.Length;
        // The length comes back as the size needed, 8, whether the text fitted or was cut.
        EXPECT_EQ(length, 8u);
    }

    char buffer[4] = {'#', '#', '#', '#'};
    // With length 0 there is no room even for a terminator, so the buffer stays untouched and only
    // the needed size is reported.
    UINT32 length = 0;
    EXPECT_EQ(ToskGetStatusCodeString(VEK_NOT_IMPLEMENTED, buffer, &length), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(length, 16u);
    length = 0;
    EXPECT_EQ(ToskGetStatusCodeString(VEK_NOT_IMPLEMENTED, nullptr, &length), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(ToskGetStatusCodeString(VEK_SUCCESS, buffer, nullptr), VEK_INVALID_PARAMETER);
}

TEST_F(TestNames, StatusWithoutTextLeavesAnEmptyString) {
    const VEK_STATUS unknown = 0xC5DAFFF1;
    char buffer[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
    UINT32 length = 8;
    EXPECT_EQ(ToskGetStatusCodeString(unknown, buffer, &length), TOSK_STATUS_STRING_NOT_FOUND);
    EXPECT_STREQ(buffer, "");
    // The size needed for a missing text is 1, the terminator alone.
    EXPECT_EQ(length, 1u);
    // Its own code has a text once asked for.
    char text[64];
    UINT32 size = sizeof text;
    EXPECT_EQ(ToskGetStatusCodeString(TOSK_STATUS_STRING_NOT_FOUND, text, &size), VEK_SUCCESS);
    EXPECT_STREQ(text, "String was not found in string table");

    buffer[0] = '#';
    // Without room, the missing text still decides the status; it is not reported as a lack of
    // space.
    length = 0;
    EXPECT_EQ(ToskGetStatusCodeString(unknown, buffer, &length), TOSK_STATUS_STRING_NOT_FOUND);
    EXPECT_EQ(buffer[0], '#');
    length = 4;
    EXPECT_EQ(ToskGetStatusCodeString(unknown, nullptr, &length), TOSK_STATUS_STRING_NOT_FOUND);
    EXPECT_EQ(length, 1u);
}

TEST_F(TestNames, PublicLinkPollRefusesANullNode) {
    // Both pointers are null, so the refusal has to come before either is dereferenced.
    EXPECT_EQ(ToskPollForValidLinkState(nullptr, nullptr, 100), FALSE);
}

}  // namespace

}  // namespace diag_tosk_testnames_test
