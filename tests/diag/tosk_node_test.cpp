// Adapter nodes without an adapter: the test table, the accessors, the progress callback, the receive-queue
// array and the multi-adapter transmit/receive list.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "tosk.h"
#include "vekmemory.h"

namespace diag_tosk_node_test {

namespace {

// Pairs the node with the allocator it came from: memory from _VekAllocateMemory goes back through
// _VekFreeMemory, so unique_ptr's default delete must not be used here. Only the node itself is
// passed on, so whatever a test hangs on its pointers stays the test's own business.
struct NodeDeleter {
    void operator()(TOSK_ADAPTER_NODE *Node) const { _VekFreeMemory(Node, __FILE__, __LINE__); }
};
using NodePtr = std::unique_ptr<TOSK_ADAPTER_NODE, NodeDeleter>;
// No constructor runs on the block. The tests nevertheless read fields they never set, such as
// AdapterHandle and CorruptedPacket.Valid, so they rely on the allocator returning zeroed memory.
NodePtr NewNode() {
    return NodePtr(static_cast<TOSK_ADAPTER_NODE *>(_VekAllocateMemory(sizeof(TOSK_ADAPTER_NODE), __FILE__, __LINE__)));
}

// Counts its calls through Context, which must point to an int. The count shows both that the
// stored function ran and that it got the context registered with it.
void Tick(void *Context) { ++*static_cast<int *>(Context); }
void Tock(void *) {}

// Slots 2 to 107 make 107 - 2 + 1 = 106 pointers. Slot 64 has no name but still takes up its place
// in the table.
TEST(ToskTable, SlotsTwoToOneHundredSevenInTheirOrderWithSixtyFourUnnamed) {
    EXPECT_EQ(sizeof(TOSK_FUNCTION_TABLE), 106 * sizeof(void *));
    // The samples include both ends of the range and the two neighbours of the gap, 63 and 65,
    // where numbering that skipped 64 would be off by one.
    const struct {
        UINT32 slot;
        const char *name;
    } cases[] = {
        {2, "ToskFuncLoopback"},
        {8, "ToskFuncAllocateHwStats"},
        {13, "ToskFuncAdapterSpecificInit"},
        {63, "ToskFuncTestIpSecTsoOffload"},
        {65, "ToskFuncTestBcnRx"},
        {80, "ToskFuncGetSupportedTests"},
        {107, "ToskFuncCleanUpFiltersForTunneledPackets"},
    };
    for (const auto &c : cases) {
        ASSERT_NE(_ToskGetSlotName(c.slot), nullptr) << c.slot;
        EXPECT_STREQ(_ToskGetSlotName(c.slot), c.name);
    }
    // 64 lies inside the range and has no name; 1 and 108 are the first numbers outside it on
    // either side.
    EXPECT_EQ(_ToskGetSlotName(64), nullptr);
    EXPECT_EQ(_ToskGetSlotName(1), nullptr);
    EXPECT_EQ(_ToskGetSlotName(108), nullptr);
    for (UINT32 slot = 2; slot <= 107; ++slot) {
        // The name of slot 64 is null, and building a std::string from a null pointer is
        // undefined.
        if (slot == 64) continue;
        // rfind with position 0 can match only at the start, so 0 means the name begins with the
        // prefix and anything else gives npos.
        EXPECT_EQ(std::string(_ToskGetSlotName(slot)).rfind("ToskFunc", 0), 0u) << slot;
    }
    // Slot 65 sits 63 pointers in. If the unnamed slot were dropped from the struct, it would move
    // to 62 and each later slot would shift with it.
    EXPECT_EQ(offsetof(TOSK_FUNCTION_TABLE, ToskFuncTestBcnRx), (65 - 2) * sizeof(void *));
}

TEST(ToskTable, ClearingEmptiesEverySlot) {
    NodePtr node = NewNode();
    // The pattern makes every byte non-zero first, so the zeros found below can only come from the
    // clearing call and not from the allocation.
    std::memset(static_cast<void *>(&node->FunctionTable), 0xA5, sizeof(node->FunctionTable));
    _ToskInitFuncPointersToNull(node.get());
    // Going byte by byte also covers the unnamed slot 64, which a check by member name could miss.
    const auto *bytes = reinterpret_cast<const UINT8 *>(&node->FunctionTable);
    for (size_t i = 0; i < sizeof(node->FunctionTable); ++i) ASSERT_EQ(bytes[i], 0) << i;
    // The members sit at their slots: slot 8 allocates the hardware statistics, slot 13 is the adapter's own
    // initialisation (the table starts at slot 2).
    EXPECT_EQ(offsetof(TOSK_FUNCTION_TABLE, ToskFuncAllocateHwStats), (8 - 2) * sizeof(void *));
    EXPECT_EQ(offsetof(TOSK_FUNCTION_TABLE, ToskFuncAdapterSpecificInit), (13 - 2) * sizeof(void *));
    EXPECT_EQ(_ToskInitFuncPointers(nullptr, nullptr), VEK_INVALID_PARAMETER);
}

// With no node, pointer accessors give null and value accessors give 0, while the calls that act
// on a node report VEK_INVALID_PARAMETER. A 0 from a value accessor therefore does not tell a
// missing node from a field that is 0.
TEST(ToskNode, AccessorsOfANullNode) {
    EXPECT_EQ(ToskGetAdapterHandle(nullptr), nullptr);
    EXPECT_EQ(ToskGetPermanentNetAddress(nullptr), nullptr);
    EXPECT_EQ(ToskGetDiagsStatsStruct(nullptr), nullptr);
    EXPECT_EQ(ToskGetHardwareStatsStruct(nullptr), nullptr);
    EXPECT_EQ(ToskGetDeviceLocationStruct(nullptr), nullptr);
    EXPECT_EQ(ToskGetDeviceInfoStruct(nullptr), nullptr);
    EXPECT_EQ(ToskGetVekInitFlags(nullptr), 0u);
    EXPECT_EQ(ToskGetCurrentTestStatus(nullptr), 0u);
    EXPECT_EQ(ToskGetCachedLinkState(nullptr), nullptr);
    EXPECT_EQ(ToskGetCorruptedPacketData(nullptr), nullptr);
    EXPECT_EQ(ToskGetPacketsCountReceivedOnQueue(nullptr, 0), 0u);
    EXPECT_EQ(ToskInitializeAdapter(0x60000000, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskReleaseAdapter(nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskInitializeAdapterNode({}, nullptr, 1, 0, nullptr), VEK_INVALID_PARAMETER);
}

// The struct accessors return addresses inside the node, not copies, so a caller's pointer lives
// only as long as the node and sees later changes to it.
TEST(ToskNode, AccessorsHandOutTheNodesFields) {
    NodePtr node = NewNode();
    node->VekInitFlags = 0x60000000;
    node->CurrentTestStatus = 7;
    EXPECT_EQ(ToskGetPermanentNetAddress(node.get()), node->PermanentNetAddress);
    EXPECT_EQ(ToskGetDiagsStatsStruct(node.get()), &node->DiagsStats);
    EXPECT_EQ(ToskGetDeviceLocationStruct(node.get()), &node->DeviceLocation);
    EXPECT_EQ(ToskGetDeviceInfoStruct(node.get()), &node->DeviceInfo);
    EXPECT_EQ(ToskGetCachedLinkState(node.get()), &node->CachedLinkState);
    EXPECT_EQ(ToskGetVekInitFlags(node.get()), 0x60000000u);
    EXPECT_EQ(ToskGetCurrentTestStatus(node.get()), 7u);
    EXPECT_EQ(ToskGetCorruptedPacketData(node.get()), nullptr);  // only a valid record is handed out
    node->CorruptedPacket.Valid = 1;
    EXPECT_EQ(ToskGetCorruptedPacketData(node.get()), &node->CorruptedPacket);
}

// A node described without opening keeps its location, identity and init flags.
TEST(ToskNode, DescribingANodeOpensNothing) {
    NodePtr node = NewNode();
    PCI_DEVICE header{};
    header.VendorId = 0x7357;
    header.DeviceId = 0x2468;
    const VEK_DEVICE_LOCATION location = _VekMakePciLocation(1, 2, 3, 4);
    // The third argument is 0 here, and the adapter handle stays null: the node is filled from the
    // location and the header passed in.
    EXPECT_EQ(ToskInitializeAdapterNode(location, &header, 0, 0x20000000, node.get()), VEK_SUCCESS);
    EXPECT_EQ(node->AdapterHandle, nullptr);
    EXPECT_EQ(node->VekInitFlags, 0x20000000u);
    EXPECT_EQ(node->DeviceLocation.Pci.Bus, 2u);
    EXPECT_EQ(node->DeviceInfo.DeviceId, 0x2468);
    // The zero location keeps the one the node has.
    EXPECT_EQ(ToskInitializeAdapterNode({}, nullptr, 0, 0, node.get()), VEK_SUCCESS);
    EXPECT_EQ(node->DeviceLocation.Pci.Segment, 1u);
    // Unlike the location, the init flags are overwritten by each call: 0x20000000 from the first
    // one becomes 0.
    EXPECT_EQ(node->VekInitFlags, 0u);
    // Never opened: the release reports the failed hardware release and leaves the node usable.
    EXPECT_EQ(ToskReleaseAdapter(node.get()), VEK_INVALID_PARAMETER);
    // The device id has now outlasted both a call with a null header and a failed release.
    EXPECT_EQ(node->DeviceInfo.DeviceId, 0x2468);
}

TEST(ToskNode, OneProgressCallbackAtATime) {
    NodePtr node = NewNode();
    int ticks = 0;
    int other = 0;
    // Each of these three calls spoils one argument: the node, the callback, then the interval.
    // The unregister after them finds nothing registered, so none of them left a callback behind.
    EXPECT_EQ(ToskRegisterTxRxCallback(nullptr, Tick, 100, &ticks), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskRegisterTxRxCallback(node.get(), nullptr, 100, &ticks), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskRegisterTxRxCallback(node.get(), Tick, 0, &ticks), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskUnregisterTxRxCallback(node.get()), TOSK_STATUS_CALLBACK_NOT_REGISTERED);
    EXPECT_STREQ(VekGetStatusCodeDescription(0xC5DB600B), "Callback could not be registered");

    // A stale value is planted so that the 0 expected below must come from the registration, which
    // restarts the interval's clock.
    node->LastCallbackTimeStamp = 99;
    ASSERT_EQ(ToskRegisterTxRxCallback(node.get(), Tick, 100, &ticks), VEK_SUCCESS);
    EXPECT_EQ(node->LastCallbackTimeStamp, 0u);
    // The second registration differs in function, interval and context. It is refused with the
    // same status as unregistering nothing, and the first stays whole: the interval is still 100
    // and the stored callback still raises ticks.
    EXPECT_EQ(ToskRegisterTxRxCallback(node.get(), Tock, 50, &other), TOSK_STATUS_CALLBACK_NOT_REGISTERED);
    EXPECT_EQ(node->TxRxCallbackInterval, 100u);
    node->TxRxCallback(node->TxRxCallbackContext);
    EXPECT_EQ(ticks, 1);

    EXPECT_EQ(ToskUnregisterTxRxCallback(node.get()), VEK_SUCCESS);
    EXPECT_EQ(node->TxRxCallback, nullptr);
    EXPECT_EQ(node->TxRxCallbackContext, nullptr);
    EXPECT_EQ(node->TxRxCallbackInterval, 0u);
    // Once unregistered, the place is free again for the callback that was refused before.
    EXPECT_EQ(ToskRegisterTxRxCallback(node.get(), Tock, 50, &other), VEK_SUCCESS);
}

// The receive-queue array is indexed only below the length it was made with.
TEST(ToskNode, ReceiveQueuesWithinTheArraysLength) {
    NodePtr node = NewNode();
    EXPECT_EQ(ToskEnableMultiQueueReceiveOnQueue(node.get(), 0), VEK_INVALID_PARAMETER);  // no array
    EXPECT_EQ(ToskEnableMultiQueueReceiveOnQueue(nullptr, 0), VEK_INVALID_PARAMETER);

    // The first member is the packet count, so index 2 reads back 7; the second is the enable
    // flag.
    TOSK_RX_QUEUE_ENTRY queues[3] = {{5, FALSE}, {6, FALSE}, {7, FALSE}};
    node->RxQueueArray = queues;
    node->RxQueueCount = 3;
    EXPECT_EQ(ToskGetPacketsCountReceivedOnQueue(node.get(), 2), 7u);
    // Index 3 equals the length and is the first one out of range. The result is 0, the same as
    // for a queue that received nothing.
    EXPECT_EQ(ToskGetPacketsCountReceivedOnQueue(node.get(), 3), 0u);
    // The largest index catches a bounds check written as index + 1, which would wrap to 0 and
    // pass.
    EXPECT_EQ(ToskGetPacketsCountReceivedOnQueue(node.get(), 0xFFFFFFFF), 0u);

    EXPECT_EQ(ToskEnableMultiQueueReceiveOnQueue(node.get(), 1), VEK_SUCCESS);
    EXPECT_EQ(queues[1].Enabled, TRUE);
    EXPECT_EQ(queues[0].Enabled, FALSE);
    EXPECT_EQ(ToskEnableMultiQueueReceiveOnQueue(node.get(), 3), VEK_INVALID_PARAMETER);
    // The all-on and all-off values travel in the queue argument but act on the whole array, so
    // they must be told apart from an index before the range check.
    EXPECT_EQ(ToskEnableMultiQueueReceiveOnQueue(node.get(), TOSK_ALL_QUEUES_ON), VEK_SUCCESS);
    for (const auto &queue : queues) EXPECT_EQ(queue.Enabled, TRUE);
    EXPECT_EQ(ToskEnableMultiQueueReceiveOnQueue(node.get(), TOSK_ALL_QUEUES_OFF), VEK_SUCCESS);
    for (const auto &queue : queues) EXPECT_EQ(queue.Enabled, FALSE);
    // The array is on the stack and is destroyed before the node, which was declared first;
    // detaching it leaves no dangling pointer in the node.
    node->RxQueueArray = nullptr;
}

// The list is global, not part of a node, so entries outlive a test unless cleared. The same node
// fills all sixteen places: duplicates are not refused.
TEST(ToskTxRxList, SixteenAdaptersThenFullUntilCleared) {
    NodePtr node = NewNode();
    UINT8 address[6] = {0, 1, 2, 3, 4, 5};
    ASSERT_EQ(ToskClearTxRxList(), VEK_SUCCESS);
    EXPECT_EQ(ToskAddAdapterToTxRxList(nullptr, address, 1), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskAddAdapterToTxRxList(node.get(), nullptr, 1), VEK_INVALID_PARAMETER);
    for (UINT32 i = 0; i < 16; ++i) {
        address[5] = static_cast<UINT8>(i);
        // The sender value runs through 0 to 3 to show it is stored as given, not reduced to true
        // or false: entry 15 gets 15 % 4 = 3.
        ASSERT_EQ(ToskAddAdapterToTxRxList(node.get(), address, i % 4), VEK_SUCCESS) << i;
    }
    Global_AdapterTxrxList[3].NoLink = 1;
    EXPECT_EQ(ToskAddAdapterToTxRxList(node.get(), address, 1), TOSK_STATUS_TXRX_LIST_FULL);
    EXPECT_STREQ(VekGetStatusCodeDescription(0xC5DB600D), "Multi adapter tx/rx list is full");
    EXPECT_EQ(ToskGetAdapterMultiTxrxListSize(), 16u);
    // The accessor returns the global array itself, so this pointer stays usable after the clear
    // below and shows its effect.
    const TOSK_TXRX_LIST_ENTRY *list = ToskGetAdapterMultiTxrxList();
    EXPECT_EQ(list, Global_AdapterTxrxList);
    EXPECT_EQ(list[15].Node, node.get());
    EXPECT_EQ(list[15].DestinationAddress[5], 15);
    EXPECT_EQ(list[15].IsSender, 3u);

    ASSERT_EQ(ToskClearTxRxList(), VEK_SUCCESS);
    EXPECT_EQ(ToskGetAdapterMultiTxrxListSize(), 0u);
    // Clearing wipes the entries as well as the count, so no old node pointer remains past the new
    // size.
    EXPECT_EQ(list[15].Node, nullptr);
    EXPECT_EQ(ToskAddAdapterToTxRxList(node.get(), address, 2), VEK_SUCCESS);
    EXPECT_EQ(list[0].NoLink, 0u);
    // The entry just added holds a raw pointer to the node, which is freed when the test returns,
    // so the list is emptied first.
    ToskClearTxRxList();
}

}  // namespace

}  // namespace diag_tosk_node_test
