// The virtual adapter list: the enabled virtual functions of one physical adapter, each described and opened
// as a node, for the tests that run traffic through them.
#include <algorithm>
#include <cstring>

#include "tosk.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekndi.h"

namespace {

// Builds a list of adapter nodes for the enabled virtual functions of one physical adapter and can
// open them. ToskFindAndInitVfs gets the list through ToskGenerateVirtualAdapterList, which relies
// on _ToskScanForVirtualAdapters. The scan answers success even when it finds nothing, so the
// layer above judges by the list pointer. The finished list passes to the caller.
constexpr UINT32 kScanMask = 0x400000;
constexpr UINT32 kProgressMask = 0x100000;
constexpr UINT32 kVfInitFlags = 0xFF000000u;

}  // namespace

VEK_STATUS _ToskScanForVirtualAdapters(VEK_ADAPTER_HANDLE PhysicalAdapter, TOSK_ADAPTER_NODE **List) {
    if (List == nullptr) return VEK_INVALID_PARAMETER;
    // The caller's pointer must be null or hold a list; an uninitialised one would be taken for a
    // list and freed.
    if (*List != nullptr) ToskFreeAdapterList(List);

    // The first call only learns the count: a module may answer "Not enough space" for the missing block.
    UINT32 count = 0;
    (void)VekScanForEnabledVirtualDevices(PhysicalAdapter, nullptr, &count);
    if (count == 0) return VEK_SUCCESS;
    auto *locations = static_cast<VEK_DEVICE_LOCATION *>(
        _VekAllocateMemory(count * static_cast<UINT32>(sizeof(VEK_DEVICE_LOCATION)), __FILE__, __LINE__));
    // The adapter may report fewer locations the second time, never more than the block holds.
    UINT32 found = count;
    if (locations == nullptr || VekScanForEnabledVirtualDevices(PhysicalAdapter, locations, &found) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kScanMask, "Unable to scan the bus\n");
        _VekFreeMemory(locations, __FILE__, __LINE__);
        return VEK_SUCCESS;
    }
    // Keeps the loop inside the block: with room for 4 locations and a reported 6, only 4 are
    // read.
    found = std::min(found, count);

    VEK_DEVICE device;
    for (UINT32 i = 0; i < found; ++i) {
        std::memset(&device, 0, sizeof(device));
        const VEK_STATUS status = VekGetDeviceInformation(locations[i], &device);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kScanMask, "VekGetDeviceInformation failed %x!\n", status);
            // A device that cannot be described is skipped, while a failed allocation below ends
            // the loop and keeps the nodes gathered so far.
            continue;
        }
        auto *temporary =
            static_cast<TOSK_ADAPTER_NODE *>(_VekAllocateMemory(sizeof(TOSK_ADAPTER_NODE), __FILE__, __LINE__));
        if (temporary == nullptr) break;
        ToskInitializeAdapterNode(locations[i], &device, 1, 0, temporary);
        // The node is handed over here and must not be used afterwards.
        _ToskAppendAndFreeNode(temporary, List);
    }
    _VekFreeMemory(locations, __FILE__, __LINE__);
    return VEK_SUCCESS;
}

VEK_STATUS ToskGenerateVirtualAdapterList(VEK_ADAPTER_HANDLE PhysicalAdapter, TOSK_ADAPTER_NODE **List) {
    const VEK_STATUS not_generated = _ToskMakeCode(TOSK_STATUS_ADAPTER_LIST_NOT_GENERATED);
    if (List == nullptr) return VEK_INVALID_PARAMETER;
    // The status is not used, because success also covers an empty result.
    _ToskScanForVirtualAdapters(PhysicalAdapter, List);
    return *List != nullptr ? VEK_SUCCESS : not_generated;
}

TOSK_ADAPTER_NODE *ToskFindAndInitVfs(TOSK_ADAPTER_NODE *PhysicalNode, UINT32 MaxVfs) {
    if (PhysicalNode == nullptr) return nullptr;
    TOSK_ADAPTER_NODE *list = nullptr;
    if (ToskGenerateVirtualAdapterList(PhysicalNode->AdapterHandle, &list) != VEK_SUCCESS) return nullptr;
    // With 3 nodes, a MaxVfs of 8 opens 3; a MaxVfs of 2 opens 2 and leaves the third in the list
    // unopened.
    const UINT32 count = std::min(MaxVfs, ToskGetNumberOfAdaptersInList(list));
    for (UINT32 i = 0; i < count; ++i) {
        TOSK_ADAPTER_NODE *element = ToskGetNthAdapter(list, i);
        const VEK_DEVICE_LOCATION *location = ToskGetDeviceLocationStruct(element);
        VekMaskedDebugPrint(kProgressMask, " Found VF #%d at %d/%d.%d\n", i, location->Vf.Bus, location->Vf.Device,
                            location->Vf.Function);
        // A node that fails to open is reported but stays in the list, so callers cannot take a
        // listed node for an open adapter.
        const VEK_STATUS status = ToskInitializeAdapter(kVfInitFlags, element);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kProgressMask, " Couldn't init VF adapter #%d. Failed code 0x%08x, %s", i, status,
                                VekGetStatusCodeDescription(status));
        }
    }
    return list;
}
