// Adapter lists as data: appending, walking, sorting by segment, bus, device and function, freeing, and the
// caller's filter. No device is touched.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tosk.h"

namespace diag_tosk_list_test {

namespace {

// Builds adapter lists in memory from plain location records and checks the list functions on
// them. Append turns a record into a node on the list, and Tags walks the list back into numbers,
// so a sorted order compares as a simple vector. Each list belongs to its test, which frees it at
// the end. The filter is global instead, so its test frees it both first and last.
struct Sbdf {
    UINT32 Segment, Bus, Device, Function;
    UINT32 Tag = 0;  // scan order, kept in the node's init flags
};

// The node on the stack is only a template; the returned pointer is the list's own copy. Zeroing
// it first leaves the handle and the link null.
TOSK_ADAPTER_NODE *Append(TOSK_ADAPTER_NODE **List, const Sbdf &At) {
    TOSK_ADAPTER_NODE node;
    std::memset(static_cast<void *>(&node), 0, sizeof(node));
    node.DeviceLocation = _VekMakePciLocation(At.Segment, At.Bus, At.Device, At.Function);
    node.VekInitFlags = At.Tag;
    return _ToskAddAdapterToList(&node, List);
}

// An empty list gives an empty vector.
std::vector<UINT32> Tags(TOSK_ADAPTER_NODE *List) {
    std::vector<UINT32> tags;
    for (TOSK_ADAPTER_NODE *node = List; node != nullptr; node = _ToskNextAdapter(node)) {
        tags.push_back(node->VekInitFlags);
    }
    return tags;
}

TEST(ToskList, AppendWalkCountAndFree) {
    TOSK_ADAPTER_NODE *list = nullptr;
    EXPECT_EQ(ToskGetNumberOfAdaptersInList(nullptr), 0u);
    EXPECT_EQ(ToskGetNthAdapter(nullptr, 0), nullptr);
    TOSK_ADAPTER_NODE *first = Append(&list, {0, 1, 0, 0, 10});
    TOSK_ADAPTER_NODE *second = Append(&list, {0, 2, 0, 0, 20});
    TOSK_ADAPTER_NODE *third = Append(&list, {0, 3, 0, 0, 30});
    // New nodes go to the tail, so the head stays the first one appended.
    EXPECT_EQ(list, first);
    EXPECT_EQ(ToskGetNumberOfAdaptersInList(list), 3u);
    EXPECT_EQ(ToskGetNthAdapter(list, 0), first);
    EXPECT_EQ(ToskGetNthAdapter(list, 1), second);
    EXPECT_EQ(ToskGetNthAdapter(list, 2), third);
    // Index 3 equals the count and is already past the end.
    EXPECT_EQ(ToskGetNthAdapter(list, 3), nullptr);
    EXPECT_EQ(ToskGetDeviceLocationStruct(second)->Pci.Bus, 2u);
    EXPECT_EQ(ToskGetAdapterNodeFromHandle(nullptr, list), first);  // none is open: the first null handle
    EXPECT_EQ(ToskGetAdapterNodeFromHandle(reinterpret_cast<VEK_ADAPTER_HANDLE>(0x10), list), nullptr);
    EXPECT_EQ(ToskGetAdapterNodeFromHandle(nullptr, nullptr), nullptr);
    // Appending copies the node and never its link.
    EXPECT_EQ(_ToskAddAdapterToList(nullptr, &list), nullptr);
    // The source node is linked to the second one at this point. A copied link would lead the new
    // tail back into the list, and a walk would never end.
    TOSK_ADAPTER_NODE *copy = _ToskAddAdapterToList(first, &list);
    EXPECT_EQ(_ToskNextAdapter(copy), nullptr);
    EXPECT_EQ(_ToskNextAdapter(first), second);
    EXPECT_EQ(ToskGetNumberOfAdaptersInList(list), 4u);

    ToskFreeAdapterList(&list);
    EXPECT_EQ(list, nullptr);
    // Freeing sets the caller's pointer to null, so freeing the same list twice is accepted, as is
    // a null argument.
    ToskFreeAdapterList(&list);
    ToskFreeAdapterList(nullptr);
}

TEST(ToskList, CompareBySegmentBusDeviceFunction) {
    TOSK_ADAPTER_NODE *list = nullptr;
    const struct {
        Sbdf a, b;
        // 1 when the first node sorts earlier, 2 when the second does, 0 when both locations are
        // equal.
        UINT32 answer;
    } cases[] = {
        {{0, 1, 0, 0}, {0, 3, 0, 0}, 1},
        {{0, 3, 0, 0}, {0, 1, 0, 0}, 2},
        {{0, 5, 0, 0}, {1, 0, 0, 0}, 1},     // segment before bus
        {{0, 5, 2, 0}, {0, 5, 1, 7}, 2},     // device before function
        {{0, 5, 1, 1}, {0, 5, 1, 0}, 2},
        {{0xFF, 0xFF, 31, 7}, {0xFF, 0xFF, 31, 7}, 0},
    };
    for (const auto &c : cases) {
        // The pairs pile up on one list because the comparison looks only at the two nodes given;
        // one call frees them all.
        TOSK_ADAPTER_NODE *a = Append(&list, c.a);
        TOSK_ADAPTER_NODE *b = Append(&list, c.b);
        EXPECT_EQ(_ToskComparePciSbdf(a, b), c.answer) << c.a.Bus << " " << c.b.Bus;
    }
    ToskFreeAdapterList(&list);
}

TEST(ToskList, SortIsInPlaceAndKeepsTheOrderOfEqualKeys) {
    // Numbers after the location are tags in scan order. With equal keys, bus 1 holds tags 2 and 4
    // and bus 2 holds 1 and 3, so a stable sort gives 2, 4, 1, 3.
    const struct {
        const char *name;
        std::vector<Sbdf> scan;
        std::vector<UINT32> sorted;
    } cases[] = {
        {"buses", {{0, 3, 0, 0, 1}, {0, 1, 0, 0, 2}}, {2, 1}},
        {"functions", {{0, 4, 0, 1, 1}, {0, 4, 0, 0, 2}}, {2, 1}},
        {"segments", {{1, 0, 0, 0, 1}, {0, 9, 0, 0, 2}, {1, 0, 0, 1, 3}, {0, 2, 0, 0, 4}}, {4, 2, 1, 3}},
        {"equal keys", {{0, 2, 0, 0, 1}, {0, 1, 0, 0, 2}, {0, 2, 0, 0, 3}, {0, 1, 0, 0, 4}}, {2, 4, 1, 3}},
        {"sorted", {{0, 1, 0, 0, 1}, {0, 1, 1, 0, 2}, {0, 2, 0, 0, 3}}, {1, 2, 3}},
        {"reversed", {{2, 0, 0, 0, 1}, {1, 0, 0, 0, 2}, {0, 0, 0, 0, 3}}, {3, 2, 1}},
        {"one", {{0, 1, 0, 0, 1}}, {1}},
    };
    for (const auto &c : cases) {
        TOSK_ADAPTER_NODE *list = nullptr;
        for (const Sbdf &at : c.scan) ASSERT_NE(Append(&list, at), nullptr);
        // The list goes in by address because sorting can put another node at its head.
        _ToskSortAdapterList(&list, _ToskComparePciSbdf);
        EXPECT_EQ(Tags(list), c.sorted) << c.name;
        // Relinking could drop or repeat a node; the count would show it.
        EXPECT_EQ(ToskGetNumberOfAdaptersInList(list), c.scan.size()) << c.name;
        ToskFreeAdapterList(&list);
    }
    TOSK_ADAPTER_NODE *empty = nullptr;
    _ToskSortAdapterList(&empty, _ToskComparePciSbdf);
    EXPECT_EQ(empty, nullptr);
}

// A filter is replaced only after it was freed, or by one of a different count.
TEST(ToskList, UserFilterIsSetOnceUntilFreed) {
    // The filter keeps the caller's pointer and makes no copy, so these arrays must outlive its
    // use.
    TOSK_ADAPTER_FILTER_ENTRY first[2] = {{0x7357, 0xFFFF, 0xFFFF, 0xFFFF}, {0x7E57, 0x1357, 0xFFFF, 0xFFFF}};
    TOSK_ADAPTER_FILTER_ENTRY second[2] = {{0x1234, 0x5678, 0xFFFF, 0xFFFF}, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}};
    ASSERT_EQ(ToskFreeUserAdapterFilter(), VEK_SUCCESS);
    EXPECT_EQ(ToskSetUserAdapterFilter(first, 0), VEK_INVALID_PARAMETER);  // the count already set
    EXPECT_EQ(ToskSetUserAdapterFilter(first, 2), VEK_SUCCESS);
    EXPECT_EQ(ToskSetUserAdapterFilter(second, 2), VEK_INVALID_PARAMETER);
    // A new count alone is not enough. Both the array and the count must differ from those set,
    // which is why second with a count of 1 is accepted below.
    EXPECT_EQ(ToskSetUserAdapterFilter(first, 1), VEK_INVALID_PARAMETER);
    EXPECT_EQ(Global_UserAdapterFilter, first);
    EXPECT_EQ(Global_UserAdapterFilterSize, 2u);
    EXPECT_EQ(ToskSetUserAdapterFilter(second, 1), VEK_SUCCESS);
    EXPECT_EQ(Global_UserAdapterFilter, second);
    EXPECT_EQ(ToskFreeUserAdapterFilter(), VEK_SUCCESS);
    // Freeing clears pointer and count together; a count left behind would make the next filter of
    // that size be refused.
    EXPECT_EQ(Global_UserAdapterFilter, nullptr);
    EXPECT_EQ(Global_UserAdapterFilterSize, 0u);
}

}  // namespace

}  // namespace diag_tosk_list_test
