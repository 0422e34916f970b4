// Helpers of the diagnostics library: the node accessors and the linked-list mechanics of adapter lists
// (append, walk, sort and its key).
#include <cstring>

#include "tosk.h"
#include "vekmemory.h"

namespace {

// Recovers the list element around a node by a plain cast, which holds only while the node sits at
// the very start of the element and was handed out from one. A node that stands alone has no Next
// behind it, so walking from it would read foreign memory.
TOSK_ADAPTER_LIST_ELEMENT *ElementOf(TOSK_ADAPTER_NODE *Node) {
    return reinterpret_cast<TOSK_ADAPTER_LIST_ELEMENT *>(Node);
}

void SetNext(TOSK_ADAPTER_NODE *Node, TOSK_ADAPTER_NODE *Next) { ElementOf(Node)->Next = Next; }

}  // namespace

// ---- Accessors ----------------------------------------------------------------------------------------------

VEK_ADAPTER_HANDLE ToskGetAdapterHandle(TOSK_ADAPTER_NODE *Node) {
    // A null node is tolerated here and in the accessors below: pointer results become null and
    // numeric ones 0, so a 0 alone doesn't tell an idle counter from an absent node.
    return Node != nullptr ? Node->AdapterHandle : nullptr;
}

UINT8 *ToskGetPermanentNetAddress(TOSK_ADAPTER_NODE *Node) {
    return Node != nullptr ? Node->PermanentNetAddress : nullptr;
}

TOSK_DIAGS_STATS *ToskGetDiagsStatsStruct(TOSK_ADAPTER_NODE *Node) {
    return Node != nullptr ? &Node->DiagsStats : nullptr;
}

void *ToskGetHardwareStatsStruct(TOSK_ADAPTER_NODE *Node) { return Node != nullptr ? Node->HardwareStats : nullptr; }

VEK_DEVICE_LOCATION *ToskGetDeviceLocationStruct(TOSK_ADAPTER_NODE *Node) {
    return Node != nullptr ? &Node->DeviceLocation : nullptr;
}

PCI_DEVICE *ToskGetDeviceInfoStruct(TOSK_ADAPTER_NODE *Node) { return Node != nullptr ? &Node->DeviceInfo : nullptr; }

UINT32 ToskGetVekInitFlags(TOSK_ADAPTER_NODE *Node) { return Node != nullptr ? Node->VekInitFlags : 0; }

UINT32 ToskGetCurrentTestStatus(TOSK_ADAPTER_NODE *Node) { return Node != nullptr ? Node->CurrentTestStatus : 0; }

VEK_LINK_STATE *ToskGetCachedLinkState(TOSK_ADAPTER_NODE *Node) {
    return Node != nullptr ? &Node->CachedLinkState : nullptr;
}

TOSK_CORRUPTED_PACKET_DATA *ToskGetCorruptedPacketData(TOSK_ADAPTER_NODE *Node) {
    // The record is handed out only while Valid is exactly 1, so callers need no check of their
    // own beyond null.
    if (Node == nullptr || Node->CorruptedPacket.Valid != 1) return nullptr;
    return &Node->CorruptedPacket;
}

// The queue must lie inside the array the node was opened with, whatever the module reports today.
UINT64 ToskGetPacketsCountReceivedOnQueue(TOSK_ADAPTER_NODE *Node, UINT32 Queue) {
    if (Node == nullptr || Node->RxQueueArray == nullptr || Queue >= Node->RxQueueCount) return 0;
    return Node->RxQueueArray[Queue].PacketsReceived;
}

// Linear search that returns the first match in list order; an empty list or an unknown handle
// gives null.
TOSK_ADAPTER_NODE *ToskGetAdapterNodeFromHandle(VEK_ADAPTER_HANDLE Handle, TOSK_ADAPTER_NODE *List) {
    for (TOSK_ADAPTER_NODE *node = List; node != nullptr; node = _ToskNextAdapter(node)) {
        if (node->AdapterHandle == Handle) return node;
    }
    return nullptr;
}

// ---- List mechanics ---------------------------------------------------------------------------------------

TOSK_ADAPTER_NODE *_ToskNextAdapter(TOSK_ADAPTER_NODE *Node) {
    return Node != nullptr ? ElementOf(Node)->Next : nullptr;
}

// Index counts from zero: on a list of two, 0 and 1 give the nodes and 2 gives null, because the
// walk stops as soon as it runs off the end.
TOSK_ADAPTER_NODE *ToskGetNthAdapter(TOSK_ADAPTER_NODE *List, UINT32 Index) {
    TOSK_ADAPTER_NODE *node = List;
    for (UINT32 i = 0; i < Index && node != nullptr; ++i) node = _ToskNextAdapter(node);
    return node;
}

UINT32 ToskGetNumberOfAdaptersInList(TOSK_ADAPTER_NODE *List) {
    UINT32 count = 0;
    for (TOSK_ADAPTER_NODE *node = List; node != nullptr; node = _ToskNextAdapter(node)) ++count;
    return count;
}

// Appends a copy and returns the node inside the new element, so later changes must go through the
// returned pointer and not through Node.
TOSK_ADAPTER_NODE *_ToskAddAdapterToList(TOSK_ADAPTER_NODE *Node, TOSK_ADAPTER_NODE **List) {
    if (Node == nullptr || List == nullptr) return nullptr;
    auto *element = static_cast<TOSK_ADAPTER_LIST_ELEMENT *>(
        _VekAllocateMemory(sizeof(TOSK_ADAPTER_LIST_ELEMENT), __FILE__, __LINE__));
    if (element == nullptr) return nullptr;
    // The copy is bytewise, so pointers in the node, such as RxQueueArray, are shared by both
    // nodes and not duplicated.
    std::memcpy(static_cast<void *>(&element->Node), Node, sizeof(TOSK_ADAPTER_NODE));
    element->Next = nullptr;
    if (*List == nullptr) {
        *List = &element->Node;
    } else {
        TOSK_ADAPTER_NODE *last = *List;
        while (_ToskNextAdapter(last) != nullptr) last = _ToskNextAdapter(last);
        SetNext(last, &element->Node);
    }
    return &element->Node;
}

// Returns 1 when A sorts before B, 2 when it sorts after and 0 when all four keys match; the sort
// below relies on the 1.
UINT32 _ToskComparePciSbdf(TOSK_ADAPTER_NODE *A, TOSK_ADAPTER_NODE *B) {
    const PCI_SLOT_ID &a = A->DeviceLocation.Pci;
    const PCI_SLOT_ID &b = B->DeviceLocation.Pci;
    const UINT32 keys[][2] = {
        {a.Segment, b.Segment},
        {a.Bus, b.Bus},
        {a.Device, b.Device},
        {a.Function, b.Function},
    };
    // The first differing key decides. Bus 1 device 5 against bus 3 device 0 gives 1, and the
    // device numbers are never compared.
    for (const auto &key : keys) {
        if (key[0] != key[1]) return key[0] < key[1] ? 1 : 2;
    }
    return 0;
}

// Insertion sort in place: each element moves in front of the first element of the sorted run that it sorts
// before, so elements with equal keys keep their order.
void _ToskSortAdapterList(TOSK_ADAPTER_NODE **List, TOSK_COMPARE_FUNCTION Compare) {
    if (List == nullptr || *List == nullptr || Compare == nullptr) return;
    // Everything from the head up to run_end is sorted. With keys 3, 1, 2 the list becomes 1, 3, 2
    // and then 1, 2, 3, while run_end stays on 3.
    TOSK_ADAPTER_NODE *run_end = *List;
    while (_ToskNextAdapter(run_end) != nullptr) {
        TOSK_ADAPTER_NODE *current = _ToskNextAdapter(run_end);
        TOSK_ADAPTER_NODE *before = nullptr;
        TOSK_ADAPTER_NODE *place = *List;
        while (place != current && Compare(current, place) != 1) {
            before = place;
            place = _ToskNextAdapter(place);
        }
        if (place == current) {
            run_end = current;
            continue;
        }
        // This must read current's successor before the next line overwrites it, or the unsorted
        // rest would be lost.
        SetNext(run_end, _ToskNextAdapter(current));
        SetNext(current, place);
        if (before == nullptr) {
            *List = current;
        } else {
            SetNext(before, current);
        }
    }
}
