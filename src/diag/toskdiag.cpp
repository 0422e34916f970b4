// Adapter nodes: opening and releasing them, the back ends that fill their test table, the progress
// callback, the interrupt-test data and the multi-adapter transmit/receive list.
#include <bit>
#include <cstring>

#include "tosk.h"
#include "toskengine.h"
#include "toskpacket.h"
#include "toskregtests.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"

namespace {

// Turns a node into an open adapter in a fixed order: record the device identity, open the handle,
// fill the function table, then build whatever the init flags ask for. Release frees what hangs on
// the handle and nulls the pointers, so the same node can be opened again. The interrupt-test
// pages and the queue switches work on an open node, and a progress callback has to be registered
// after the open, because opening clears it. The transmit/receive list is separate process-wide
// state that borrows node pointers without owning them.
constexpr UINT32 kMessagePageSize = 4096;

// The back ends in the order they are asked.
constexpr VEK_STATUS (*kBackEnds[])(VEK_DEVICE_LOCATION *, TOSK_ADAPTER_NODE *) = {
    ToskInitFuncPointersModule0, ToskInitFuncPointersModule1, ToskInitFuncPointersModule2,
    ToskInitFuncPointersModule3, ToskInitFuncPointersModule4, ToskInitFuncPointersModule5,
    ToskInitFuncPointersModule6,
};

}  // namespace

// Entries 0 up to Global_TxRxAdapterCount - 1 are in use, packed from the front; the count is also
// the index of the next free slot.
TOSK_TXRX_LIST_ENTRY Global_AdapterTxrxList[TOSK_MAX_TXRX_ADAPTERS];
UINT32 Global_TxRxAdapterCount = 0;

// ---- The test table -------------------------------------------------------------------------------------

void _ToskInitFuncPointersToNull(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return;
    std::memset(static_cast<void *>(&Node->FunctionTable), 0, sizeof(Node->FunctionTable));
}

// The first back end that returns success claims the device and the rest are not asked, so the
// order of kBackEnds decides when two could accept the same one. The table is nulled first, which
// lets callers test each pointer before calling through it.
VEK_STATUS _ToskInitFuncPointers(VEK_DEVICE_LOCATION *Location, TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    _ToskInitFuncPointersToNull(Node);
    for (auto backend : kBackEnds) {
        if (backend(Location, Node) == VEK_SUCCESS) return VEK_SUCCESS;
    }
    return _ToskMakeCode(TOSK_STATUS_FUNCTION_TABLE_INIT_FAILURE);
}

// ---- Opening and releasing ----------------------------------------------------------------------------------

VEK_STATUS ToskInitializeAdapterNode(VEK_DEVICE_LOCATION Location, void *DeviceRecord, BOOLEAN OpenAdapter,
                                     UINT32 InitFlags, TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    Node->VekInitFlags = InitFlags;
    // A location whose Reserved field is zero leaves the stored location in place; the steps below
    // read the node's copy, not the argument.
    if (Location.Reserved != 0) Node->DeviceLocation = Location;

    BOOLEAN holds_vek_device = FALSE;
    if (DeviceRecord != nullptr) {
        // DeviceRecord can be either of two structures, and this test decides how many bytes are
        // read from it and which member receives them. In the first case DeviceInfo is derived
        // from the copied record, so it is filled either way.
        if (VekIsDeviceAVekDevice(DeviceRecord)) {
            std::memcpy(&Node->VekDevice, DeviceRecord, sizeof(Node->VekDevice));
            VekGetPciDeviceFromVekDevice(&Node->VekDevice, &Node->DeviceInfo);
            holds_vek_device = TRUE;
        } else {
            std::memcpy(&Node->DeviceInfo, DeviceRecord, sizeof(Node->DeviceInfo));
        }
    } else {
        // Without a record the node's existing VekDevice or DeviceInfo is used as it stands, and
        // the stored location tells which of the two applies.
        holds_vek_device = VekIsDeviceLocationAVekDeviceLocation(&Node->DeviceLocation);
    }
    // The comparison is with exactly 1: any other value, even a nonzero one, only records the
    // identity and flags and opens nothing.
    if (OpenAdapter != 1) return VEK_SUCCESS;

    VekMaskedDebugPrint(0x200, "TOSK Initializing adapter\n");
    if (Node->AdapterHandle != nullptr) {
        // Everything that hangs on the old handle goes with it, so that the second open leaks nothing.
        VekMaskedDebugPrint(0x200, "Adapter needs to be released first\n");
        ToskReleaseAdapter(Node);
    }
    void *record = holds_vek_device ? static_cast<void *>(&Node->VekDevice) : static_cast<void *>(&Node->DeviceInfo);
    const VEK_STATUS status = VekInitializeAdapter(Node->DeviceLocation, record, &Node->AdapterHandle, InitFlags);
    VekMaskedDebugPrint(0x200, "VekInitializeAdapter returns %x\n", status);
    if (status != VEK_SUCCESS) {
        // A null handle is what marks the node as closed, so a later open will not try to release
        // this failed one.
        Node->AdapterHandle = nullptr;
        return status;
    }

    VekSetAdapterAppContext(Node->AdapterHandle, Node);
    _ToskInitFuncPointers(&Node->DeviceLocation, Node);  // a family without a back end keeps an empty table
    // Both this optional hook and the adapter-specific one at the end depend on the table having
    // just been filled; a null pointer means the family has no such step.
    if (Node->FunctionTable.ToskFuncAllocateHwStats != nullptr) Node->FunctionTable.ToskFuncAllocateHwStats(Node);
    if ((InitFlags & (VEK_INIT_FLAG_EEPROM | VEK_INIT_FLAG_TX_RX)) != 0) {
        VekMaskedDebugPrint(0x200, "Reading MAC address\n");
        VekReadAdapterMacAddress(Node->AdapterHandle, Node->PermanentNetAddress);
    }
    // Drops any callback left from earlier use of the node. The result is ignored because having
    // none registered is normal here.
    ToskUnregisterTxRxCallback(Node);
    std::memset(static_cast<void *>(&Node->CorruptedPacket), 0, sizeof(Node->CorruptedPacket));
    if ((InitFlags & VEK_INIT_FLAG_TX_RX) != 0) {
        // The packet builder: a freshly shuffled random table and an empty header stack.
        _ToskShuffleRandomTable(Node, 1);
        _ToskInitializePacketInfo(Node);
        // The array keeps the length it was made with; every index is checked against that length.
        const UINT32 queues = VekGetRxQueueCount(Node->AdapterHandle);
        Node->RxQueueArray = static_cast<TOSK_RX_QUEUE_ENTRY *>(
            _VekAllocateMemory(queues * static_cast<UINT32>(sizeof(TOSK_RX_QUEUE_ENTRY)), __FILE__, __LINE__));
        // If the allocation fails the open still goes on, with a count of 0 that matches the
        // missing array.
        Node->RxQueueCount = Node->RxQueueArray != nullptr ? queues : 0;
    }
    std::memset(static_cast<void *>(&Node->CachedLinkState), 0, sizeof(Node->CachedLinkState));
    if (Node->FunctionTable.ToskFuncAdapterSpecificInit != nullptr) {
        // The handle is already open at this point and stays in the node whatever this returns;
        // the hook's status becomes the result of the whole open.
        return Node->FunctionTable.ToskFuncAdapterSpecificInit(Node, InitFlags);
    }
    return VEK_SUCCESS;
}

// Reopens a node from what it already holds: the null record keeps the stored device data, and an
// open handle is released on the way.
VEK_STATUS ToskInitializeAdapter(UINT32 InitFlags, TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    return ToskInitializeAdapterNode(Node->DeviceLocation, nullptr, 1, InitFlags, Node);
}

// The location, VekDevice and DeviceInfo are left untouched, which is what makes a later
// ToskInitializeAdapter on the same node possible.
VEK_STATUS ToskReleaseAdapter(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    _VekFreeMemory(Node->HardwareStats, __FILE__, __LINE__);
    Node->HardwareStats = nullptr;
    // The message pages belong to the adapter's device: they go before the adapter does.
    _ToskFreeExtendedInterruptCapabilities(Node);
    const VEK_STATUS status = VekReleaseAdapter(Node->AdapterHandle);
    // The handle is dropped even when the release call reports failure, and the remaining memory
    // is still freed. Any such failure reaches the caller as VEK_INVALID_PARAMETER, not as the
    // original code.
    Node->AdapterHandle = nullptr;
    _VekFreeMemory(Node->PacketInfo, __FILE__, __LINE__);
    Node->PacketInfo = nullptr;
    _ToskFreeRegisterScriptStructure(Node);
    _VekFreeMemory(Node->RxQueueArray, __FILE__, __LINE__);
    Node->RxQueueArray = nullptr;
    Node->RxQueueCount = 0;
    return status != VEK_SUCCESS ? VEK_INVALID_PARAMETER : VEK_SUCCESS;
}

// ---- Progress callback -------------------------------------------------------------------------------------

VEK_STATUS ToskRegisterTxRxCallback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_CALLBACK Callback, UINT32 IntervalMs,
                                    void *Context) {
    const VEK_STATUS not_registered = _ToskMakeCode(TOSK_STATUS_CALLBACK_NOT_REGISTERED);
    if (Node == nullptr || Callback == nullptr || IntervalMs == 0) return VEK_INVALID_PARAMETER;
    // A nonzero interval doubles as the registered mark, which is why an interval of 0 is refused
    // above. An existing registration is never overwritten; it has to be unregistered first.
    if (Node->TxRxCallbackInterval != 0) return not_registered;
    Node->TxRxCallbackContext = Context;
    Node->TxRxCallback = Callback;
    Node->TxRxCallbackInterval = IntervalMs;
    Node->LastCallbackTimeStamp = 0;
    return VEK_SUCCESS;
}

VEK_STATUS ToskUnregisterTxRxCallback(TOSK_ADAPTER_NODE *Node) {
    const VEK_STATUS not_registered = _ToskMakeCode(TOSK_STATUS_CALLBACK_NOT_REGISTERED);
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // Worked out before the fields are cleared, since it reports whether a callback was active on
    // entry. The clearing happens in both cases.
    const VEK_STATUS status =
        Node->TxRxCallbackInterval != 0 && Node->TxRxCallback != nullptr ? VEK_SUCCESS : not_registered;
    Node->TxRxCallbackInterval = 0;
    Node->TxRxCallback = nullptr;
    Node->LastCallbackTimeStamp = 0;
    Node->TxRxCallbackContext = nullptr;
    return status;
}

// ---- Interrupt-test data -----------------------------------------------------------------------------------

void _ToskFreeExtendedInterruptCapabilities(TOSK_ADAPTER_NODE *Node) {
    // The DMA pages are freed through AdapterHandle, so this has to run while the handle is still
    // valid. Nulling each pointer after its free keeps a second call from freeing the same block
    // again.
    if (Node == nullptr) return;
    TOSK_INTERRUPT_INFO &info = Node->InterruptInfo;
    _VekFreeMemory(info.MsixVectors, __FILE__, __LINE__);
    info.MsixVectors = nullptr;
    info.MsixVectorCount = 0;
    _VekFreeDeviceDmaMemory(Node->AdapterHandle, info.MsixMessagePage, __FILE__, __LINE__);
    info.MsixMessagePage = nullptr;
    _VekFreeDeviceDmaMemory(Node->AdapterHandle, info.MsiMessagePage, __FILE__, __LINE__);
    info.MsiMessagePage = nullptr;
    info.MsiMessagePagePhysical = 0;
}

void ToskSetExtendedInterruptCapabilities(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return;
    // A repeat call replaces what the previous one made.
    _ToskFreeExtendedInterruptCapabilities(Node);
    TOSK_INTERRUPT_INFO &info = Node->InterruptInfo;

    UINT32 mask = 0;
    BOOLEAN present = FALSE;
    if (VekGetMsiXCapabilities(Node->AdapterHandle, &mask, &info.MsixTableAddress, &info.MsixTableOffset,
                               &info.MsixCapabilityOffset, &present) == VEK_SUCCESS &&
        present == TRUE && mask != 0) {
        // One vector for each set bit: a mask of 0x15 has bits 0, 2 and 4 set and gives 3 entries.
        const UINT32 count = static_cast<UINT32>(std::popcount(mask));
        info.MsixVectors = static_cast<TOSK_MSIX_VECTOR *>(
            _VekAllocateMemory(count * static_cast<UINT32>(sizeof(TOSK_MSIX_VECTOR)), __FILE__, __LINE__));
        VEK_PHYSICAL_ADDRESS page_physical = 0;
        if (info.MsixVectors != nullptr) {
            info.MsixMessagePage = _VekAllocateDeviceDmaMemory(Node->AdapterHandle, kMessagePageSize, kMessagePageSize,
                                                               &page_physical, __FILE__, __LINE__);
            // The vector array and its message page exist together or not at all, so a nonzero
            // MsixVectorCount implies that both are present.
            if (info.MsixMessagePage == nullptr) {
                _VekFreeMemory(info.MsixVectors, __FILE__, __LINE__);
                info.MsixVectors = nullptr;
            }
        }
        if (info.MsixMessagePage != nullptr) {
            info.MsixVectorCount = count;
            UINT32 vector = 0;
            for (UINT32 bit = 0; bit < 32; ++bit) {
                // Clear bits are skipped without advancing vector, so the entries stay dense while
                // the bits may have gaps.
                if ((mask & (1u << bit)) == 0) continue;
                TOSK_MSIX_VECTOR &entry = info.MsixVectors[vector];
                entry.VectorBit = 1u << bit;
                entry.InverseMask = ~entry.VectorBit;
                // Each vector owns one 4-byte slot, given both as a CPU pointer and as a device
                // address at the same offset. With mask 0x15, bit 4 is vector 2: VectorBit 0x10,
                // InverseMask 0xFFFFFFEF, offset 8. Even 32 vectors take only 128 bytes of the
                // 4096-byte page.
                entry.MessageSlot = static_cast<UINT8 *>(info.MsixMessagePage) + 4 * vector;
                entry.MessageAddress = page_physical + 4 * vector;
                ++vector;
            }
        }
    }

    // Reset so that the MSI-X answer cannot pass for an MSI one; the two capabilities are set up
    // independently, and a device may end up with either, both or neither.
    present = FALSE;
    if (VekGetMsiCapabilities(Node->AdapterHandle, &info.MsiCapabilityOffset, &present) == VEK_SUCCESS &&
        present == TRUE) {
        info.MsiMessagePage = _VekAllocateDeviceDmaMemory(Node->AdapterHandle, kMessagePageSize, kMessagePageSize,
                                                          &info.MsiMessagePagePhysical, __FILE__, __LINE__);
    }
}

// ---- Receive queues ----------------------------------------------------------------------------------------

VEK_STATUS ToskEnableMultiQueueReceiveOnQueue(TOSK_ADAPTER_NODE *Node, UINT32 Queue) {
    // The array is made only by an open with VEK_INIT_FLAG_TX_RX, so a node opened without that
    // flag is turned away here.
    if (Node == nullptr || Node->RxQueueArray == nullptr) return VEK_INVALID_PARAMETER;
    // The two special values are matched before the range check so that they are never taken as
    // queue indexes.
    if (Queue == TOSK_ALL_QUEUES_OFF) {
        for (UINT32 i = 0; i < Node->RxQueueCount; ++i) Node->RxQueueArray[i].Enabled = FALSE;
        VekMaskedDebugPrint(0x100000, "Cleared RX all queues for multi queue rx function\n");
        return VEK_SUCCESS;
    }
    if (Queue == TOSK_ALL_QUEUES_ON) {
        for (UINT32 i = 0; i < Node->RxQueueCount; ++i) {
            Node->RxQueueArray[i].Enabled = TRUE;
            VekMaskedDebugPrint(0x100000, "Enabling RX queue %d for multi queue rx function\n", i);
        }
        return VEK_SUCCESS;
    }
    // With 4 queues, index 3 is accepted and 4 is refused.
    if (Queue >= Node->RxQueueCount) {
        VekMaskedDebugPrint(0x100000, "Cannot enable queue 0x%08x. Invalid range\n", Queue);
        return VEK_INVALID_PARAMETER;
    }
    // Enabling adds to what is already on. To receive on this queue alone, turn all queues off
    // first.
    Node->RxQueueArray[Queue].Enabled = TRUE;
    VekMaskedDebugPrint(0x100000, "Enabling RX queue %d for multi queue rx function\n", Queue);
    return VEK_SUCCESS;
}

// ---- The multi-adapter transmit/receive list --------------------------------------------------------------

VEK_STATUS ToskClearTxRxList() {
    // Only the list's references are dropped; the nodes themselves are neither released nor freed.
    // NoLink keeps its value here and is reset when the slot is next filled.
    for (TOSK_TXRX_LIST_ENTRY &entry : Global_AdapterTxrxList) {
        entry.Node = nullptr;
        std::memset(entry.DestinationAddress, 0, sizeof(entry.DestinationAddress));
        entry.IsSender = 0;
    }
    Global_TxRxAdapterCount = 0;
    return VEK_SUCCESS;
}

VEK_STATUS ToskAddAdapterToTxRxList(TOSK_ADAPTER_NODE *Node, UINT8 *DestinationAddress, UINT32 IsSender) {
    if (Node == nullptr || DestinationAddress == nullptr) return VEK_INVALID_PARAMETER;
    // Checked before the slot is touched, as the count is used directly as an array index.
    // Duplicates are not looked for: adding the same node twice takes two slots.
    if (Global_TxRxAdapterCount >= TOSK_MAX_TXRX_ADAPTERS) return _ToskMakeCode(TOSK_STATUS_TXRX_LIST_FULL);
    TOSK_TXRX_LIST_ENTRY &entry = Global_AdapterTxrxList[Global_TxRxAdapterCount];
    entry.Node = Node;
    // The address is copied, so the caller's buffer need not outlive the call, whereas the node is
    // kept by pointer and must stay valid while it is listed.
    std::memcpy(entry.DestinationAddress, DestinationAddress, sizeof(entry.DestinationAddress));
    entry.IsSender = IsSender;
    entry.NoLink = 0;
    ++Global_TxRxAdapterCount;
    return VEK_SUCCESS;
}

// Hands out the live array, not a copy, so changes made through the pointer change the list. Read
// only as many entries as ToskGetAdapterMultiTxrxListSize reports.
TOSK_TXRX_LIST_ENTRY *ToskGetAdapterMultiTxrxList() { return Global_AdapterTxrxList; }

UINT32 ToskGetAdapterMultiTxrxListSize() { return Global_TxRxAdapterCount; }
