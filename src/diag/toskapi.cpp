// Adapter lists: the PCI scan with its list types and the caller's filter, adding known locations, and
// freeing a list with the adapters it holds open.
#include <cstring>

#include "pci_i.h"
#include "tosk.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekmodules.h"

// Builds and frees linked lists of adapter nodes. A scan reads each device found on the bus,
// passes it through the list type and then the caller's filter, and fills a temporary node that
// _ToskAppendAndFreeNode puts on the list and then frees. The two add functions take the same path
// for a location the caller already has. The filter pointer and its count are shared state that a
// scan reads as it goes, so neither may change while one runs.
TOSK_ADAPTER_FILTER_ENTRY *Global_UserAdapterFilter = nullptr;
UINT32 Global_UserAdapterFilterSize = 0;

namespace {

// The network type is decided from the device record, the supported and update types from the
// location alone. An unknown type keeps nothing, so the list stays null and
// ToskGenerateAdapterList reports it as not generated.
BOOLEAN KeptByListType(TOSK_ADAPTER_LIST_TYPE ListType, VEK_DEVICE_LOCATION *Location, const VEK_DEVICE &Device) {
    switch (ListType) {
        case TOSK_LIST_ALL_DEVICES:
            return TRUE;
        case TOSK_LIST_NETWORK_DEVICES:
            return Device.Class == VEK_CLASS_NETWORK;
        case TOSK_LIST_SUPPORTED_DEVICES:
            return VekIsSupportedDeviceLocation(Location);
        case TOSK_LIST_NVM_UPDATE_DEVICES:
            return VekIsAnvmSupportedByAdapterFamily(Location);
        default:
            return FALSE;
    }
}

// 0xFFFF in a filter field is a wildcard. An entry with vendor 0x1234 and 0xFFFF in the other
// three fields keeps every device of that vendor.
bool FieldMatches(UINT16 Filter, UINT16 Value) { return Filter == 0xFFFF || Filter == Value; }

// Fields within an entry must all match, while one matching entry is enough. With no entries the
// answer is FALSE, which is why the scan asks only when a filter is set.
BOOLEAN KeptByUserFilter(const VEK_DEVICE &Device) {
    for (UINT32 i = 0; i < Global_UserAdapterFilterSize; ++i) {
        const TOSK_ADAPTER_FILTER_ENTRY &entry = Global_UserAdapterFilter[i];
        if (FieldMatches(entry.VendorId, Device.VendorId) && FieldMatches(entry.DeviceId, Device.DeviceId) &&
            FieldMatches(entry.SubVendorId, Device.SubVendorId) &&
            FieldMatches(entry.SubSystemId, Device.SubSystemId)) {
            return TRUE;
        }
    }
    return FALSE;
}

TOSK_ADAPTER_NODE *AllocateNode() {
    return static_cast<TOSK_ADAPTER_NODE *>(_VekAllocateMemory(sizeof(TOSK_ADAPTER_NODE), __FILE__, __LINE__));
}

}  // namespace

// Consumes Temporary whether or not the add succeeds, so callers must not touch it afterwards. The
// result is the element in the list, or null when it could not be added.
TOSK_ADAPTER_NODE *_ToskAppendAndFreeNode(TOSK_ADAPTER_NODE *Temporary, TOSK_ADAPTER_NODE **List) {
    TOSK_ADAPTER_NODE *element = _ToskAddAdapterToList(Temporary, List);
    if (element == nullptr) {
        // No list element took over the open handle, so it has to be released before the only node
        // holding it is freed.
        if (Temporary->AdapterHandle != nullptr) ToskReleaseAdapter(Temporary);
    } else if (element->AdapterHandle != nullptr) {
        // The context must point at the list's element, because the temporary node is gone after
        // the next step.
        VekSetAdapterAppContext(element->AdapterHandle, element);
    }
    _VekFreeMemory(Temporary, __FILE__, __LINE__);
    return element;
}

VEK_STATUS _ToskScanForAdapters(TOSK_ADAPTER_LIST_TYPE ListType, BOOLEAN OpenAdapters, TOSK_ADAPTER_NODE **List) {
    if (List == nullptr) return VEK_INVALID_PARAMETER;
    // An earlier list is released first, so *List must be null or a valid list on entry; an
    // uninitialized pointer would be walked and freed.
    if (*List != nullptr) ToskFreeAdapterList(List);

    UINT32 count = VekGetDeviceCount();
    if (count == 0) return VEK_SUCCESS;
    auto *locations = static_cast<VEK_DEVICE_LOCATION *>(
        _VekAllocateMemory(count * static_cast<UINT32>(sizeof(VEK_DEVICE_LOCATION)), __FILE__, __LINE__));
    if (locations == nullptr) {
        VekMaskedDebugPrint(0x400000, "Unable to allocate memory for scanning the bus\n");
        // Success here still leaves *List null. ToskGenerateAdapterList goes by that pointer and
        // does not look at this status.
        return VEK_SUCCESS;
    }
    if (VekScanForDevices(locations, &count) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x400000, "Unable to scan the bus\n");
        _VekFreeMemory(locations, __FILE__, __LINE__);
        return VEK_SUCCESS;
    }

    // A pointer without a count, or a count without a pointer, means no filtering, so every device
    // the list type keeps goes through.
    const BOOLEAN filtered = Global_UserAdapterFilter != nullptr && Global_UserAdapterFilterSize != 0;
    VEK_DEVICE device;
    std::memset(&device, 0, sizeof(device));
    for (UINT32 i = 0; i < count; ++i) {
        VEK_DEVICE_LOCATION &location = locations[i];
        const VEK_STATUS status = VekGetDeviceInformation(location, &device);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x400000, "VekGetDeviceInformation failed %x!\n", status);
            // One unreadable device is skipped and the scan goes on. Skipping also keeps the
            // record of the previous device, still in the shared buffer, from being taken for this
            // one.
            continue;
        }
        if (!KeptByListType(ListType, &location, device)) continue;
        if (filtered && !KeptByUserFilter(device)) continue;

        TOSK_ADAPTER_NODE *temporary = AllocateNode();
        if (temporary == nullptr) continue;
        ToskInitializeAdapterNode(location, &device, OpenAdapters, 0, temporary);
        _ToskAppendAndFreeNode(temporary, List);
    }
    _VekFreeMemory(locations, __FILE__, __LINE__);
    return VEK_SUCCESS;
}

VEK_STATUS ToskGenerateAdapterList(TOSK_ADAPTER_LIST_TYPE ListType, BOOLEAN OpenAdapters, TOSK_ADAPTER_NODE **List) {
    const VEK_STATUS not_generated = _ToskMakeCode(TOSK_STATUS_ADAPTER_LIST_NOT_GENERATED);
    if (List == nullptr) return VEK_INVALID_PARAMETER;
    _ToskScanForAdapters(ListType, OpenAdapters, List);
    // An empty result, whether nothing matched or the scan failed, is reported with the same code,
    // and sorting is skipped.
    if (*List == nullptr) return not_generated;
    _ToskSortAdapterList(List, _ToskComparePciSbdf);
    return VEK_SUCCESS;
}

void ToskFreeAdapterList(TOSK_ADAPTER_NODE **List) {
    if (List == nullptr) return;
    TOSK_ADAPTER_NODE *node = *List;
    while (node != nullptr) {
        // The link is read before the node is freed, and the handle is released while the node
        // that holds it still exists.
        TOSK_ADAPTER_NODE *next = _ToskNextAdapter(node);
        if (node->AdapterHandle != nullptr) ToskReleaseAdapter(node);
        _VekFreeMemory(node, __FILE__, __LINE__);  // the node is the start of its element
        node = next;
    }
    *List = nullptr;
}

VEK_STATUS ToskSetUserAdapterFilter(TOSK_ADAPTER_FILTER_ENTRY *Filter, UINT32 Count) {
    if (Filter == Global_UserAdapterFilter || Count == Global_UserAdapterFilterSize) return VEK_INVALID_PARAMETER;
    // Only the pointer is kept, so the caller's array must outlive every scan that may use it.
    Global_UserAdapterFilter = Filter;
    Global_UserAdapterFilterSize = Count;
    return VEK_SUCCESS;
}

VEK_STATUS ToskFreeUserAdapterFilter() {
    // No memory is freed: the array still belongs to the caller, and later scans run unfiltered.
    Global_UserAdapterFilter = nullptr;
    Global_UserAdapterFilterSize = 0;
    return VEK_SUCCESS;
}

TOSK_ADAPTER_NODE *ToskAddDeviceLocationToList(TOSK_ADAPTER_NODE **List, VEK_DEVICE_LOCATION Location,
                                               VEK_DEVICE *Device, BOOLEAN OpenAdapter, UINT32 InitFlags) {
    if (List == nullptr) return nullptr;
    TOSK_ADAPTER_NODE *temporary = AllocateNode();
    if (temporary == nullptr) return nullptr;
    VEK_DEVICE local;
    if (Device == nullptr) {
        // The status of the read is not looked at, so clearing first gives fields the read leaves
        // alone a value of zero instead of stack contents.
        std::memset(&local, 0, sizeof(local));
        VekGetDeviceInformation(Location, &local);
        Device = &local;
    }
    // A record without the signature (a device that could not be read) is no configuration header either:
    // it is 140 bytes, not 256, so the node is described from its location alone.
    ToskInitializeAdapterNode(Location, VekIsDeviceAVekDevice(Device) ? Device : nullptr, OpenAdapter, InitFlags,
                              temporary);
    // Both forms of the record are stored after initialization, also when the signature test made
    // it work from the location alone.
    VekGetPciDeviceFromVekDevice(Device, &temporary->DeviceInfo);
    std::memcpy(&temporary->VekDevice, Device, sizeof(temporary->VekDevice));
    return _ToskAppendAndFreeNode(temporary, List);
}

// Counterpart of ToskAddDeviceLocationToList for a plain PCI header. A Header given by the caller
// must hold a full PCI_DEVICE, since that much is copied into the node.
TOSK_ADAPTER_NODE *ToskAddPciLocationToList(TOSK_ADAPTER_NODE **List, VEK_DEVICE_LOCATION Location,
                                            PCI_DEVICE *Header, BOOLEAN OpenAdapter, UINT32 InitFlags) {
    if (List == nullptr) return nullptr;
    TOSK_ADAPTER_NODE *temporary = AllocateNode();
    if (temporary == nullptr) return nullptr;
    PCI_DEVICE local;
    if (Header == nullptr) {
        std::memset(&local, 0, sizeof(local));
        VekGetPciDeviceInformation(Location, &local, PCI_CONFIG_DWORDS);
        Header = &local;
    }
    ToskInitializeAdapterNode(Location, Header, OpenAdapter, InitFlags, temporary);
    std::memcpy(&temporary->DeviceInfo, Header, sizeof(temporary->DeviceInfo));
    return _ToskAppendAndFreeNode(temporary, List);
}

// Fills a node the caller owns: it joins no list, and its previous contents are wiped without
// releasing a handle, so it must not hold an open one.
VEK_STATUS ToskGenerateAdapterNode(VEK_DEVICE_LOCATION *Location, TOSK_ADAPTER_NODE *Node) {
    if (Location == nullptr || Node == nullptr) return VEK_INVALID_PARAMETER;
    std::memset(static_cast<void *>(Node), 0, sizeof(*Node));
    auto *device = static_cast<VEK_DEVICE *>(_VekAllocateMemory(sizeof(VEK_DEVICE), __FILE__, __LINE__));
    auto *header = static_cast<PCI_DEVICE *>(_VekAllocateMemory(sizeof(PCI_DEVICE), __FILE__, __LINE__));
    // This status stands when either allocation fails, and the node is then left zeroed.
    VEK_STATUS status = VEK_INVALID_PARAMETER;
    if (device != nullptr && header != nullptr) {
        void *record = nullptr;
        if (VekIsDeviceLocationAVekDeviceLocation(Location)) {
            VekGetDeviceInformation(*Location, device);
            if (VekIsDeviceAVekDevice(device)) record = device;  // an unread record is no header either
        } else {
            VekGetPciDeviceInformation(*Location, header, PCI_CONFIG_DWORDS);
            record = header;
        }
        status = ToskInitializeAdapterNode(*Location, record, 0, 0, Node);
    }
    _VekFreeMemory(device, __FILE__, __LINE__);
    _VekFreeMemory(header, __FILE__, __LINE__);
    return status;
}
