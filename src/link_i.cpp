// Link, media and link modes: the link-mode registry, link reset with its delay, the LAN port fallback, the
// link mode from the media type, and the supported-mode list with its two-step protocol.
#include <algorithm>
#include <array>
#include <cstring>

#include "vekcodes.h"
#include "vekdebug.h"
#include "veklink.h"
#include "vekmemory.h"
#include "vekos.h"

VEK_LINK_MODE_STRUCT Global_LinkModeStruct[VEK_LINK_MODE_COUNT];

namespace {
using Table = VEK_NDI_FUNCTION_TABLE;
}  // namespace

// ---- The registry -----------------------------------------------------------------------------------------------

VEK_LINK_MODE _VekMakeLinkMode(VEK_LINK_MODE Mode, const CHAR *Name) {
    VEK_LINK_MODE_STRUCT *free_entry = nullptr;
    for (VEK_LINK_MODE_STRUCT &entry : Global_LinkModeStruct) {
        if (entry.Used == 1) {
            if (entry.Mode == Mode) return Mode;
        } else if (free_entry == nullptr) {
            free_entry = &entry;
        }
    }
    if (free_entry == nullptr) return Mode;  // full: the mode stays without a name
    // At most 127 characters, always terminated, whatever the length of the name handed in.
    const CHAR *name = Name != nullptr ? Name : "";
    const size_t length = ::strnlen(name, VEK_LINK_MODE_NAME_SIZE - 1);
    std::memcpy(free_entry->Name, name, length);
    free_entry->Name[length] = '\0';
    free_entry->Mode = Mode;
    free_entry->Used = 1;
    return Mode;
}

CHAR *VekGetLinkModeString(VEK_LINK_MODE Mode) {
    for (VEK_LINK_MODE_STRUCT &entry : Global_LinkModeStruct) {
        if (entry.Used != 1) break;
        if (entry.Mode == Mode) return entry.Name;
    }
    return nullptr;
}

void _VekClearLinkModes() { std::memset(Global_LinkModeStruct, 0, sizeof(Global_LinkModeStruct)); }

// ---- Link reset -------------------------------------------------------------------------------------------------------

VEK_STATUS VekResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings, VEK_LINK_STATE *State) {
    VekMaskedDebugPrint(0x11000, "Entering VekResetLink\n");
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekResetLink, Handle, &status, Settings, State)) return status;
    status = _VekCallSlot<&Table::VekFuncResetLink, VEK_STATUS>(VEK_CALL_VekResetLink, Handle, Settings, State);
    // The delay follows every attempt, also a failed one.
    if (Handle->ResetDelay != 0) {
        VekMaskedDebugPrint(0x1000, "Delaying %d milliseconds requested by VekSetResetDelay\n",
                            static_cast<int>(Handle->ResetDelay));
        VekDelayMilliseconds(Handle->ResetDelay);
    }
    return status;
}

// ---- Port and media -----------------------------------------------------------------------------------------------------

UINT32 VekGetLanPort(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return _VekBadHandleResult<UINT32>(VEK_CALL_VekGetLanPort);
    if (Handle->NdiFunctions.VekFuncGetLanPort != nullptr) return Handle->NdiFunctions.VekFuncGetLanPort(Handle);
    return Handle->DeviceLocation.Pci.Function;
}

// ---- Link modes ---------------------------------------------------------------------------------------------------------

VEK_LINK_MODE VekGetLinkMode(VEK_ADAPTER_HANDLE Handle) {
    _VekMakeLinkMode(VEK_LINK_MODE_UNKNOWN, "Unknown");
    if (!_VekIsHandleValid(Handle)) return VEK_LINK_MODE_UNKNOWN;
    if (Handle->NdiFunctions.VekFuncGetLinkMode != nullptr) {
        const VEK_LINK_MODE mode = Handle->NdiFunctions.VekFuncGetLinkMode(Handle);
        if (mode != VEK_LINK_MODE_UNKNOWN) return mode;
    }
    switch (VekGetMediaType(Handle)) {
        case VEK_MEDIA_TYPE_COPPER:
            return _VekMakeLinkMode(VEK_LINK_MODE_COPPER, "Copper");
        case VEK_MEDIA_TYPE_FIBER:
            return _VekMakeLinkMode(VEK_LINK_MODE_FIBER, "Fiber");
        case VEK_MEDIA_TYPE_INTERNAL_SERDES:
            return _VekMakeLinkMode(VEK_LINK_MODE_SERDES, "SerDes");
        default:
            return VEK_LINK_MODE_UNKNOWN;
    }
}

VEK_STATUS VekGetSupportedLinkModes(VEK_ADAPTER_HANDLE Handle, VEK_LINK_MODE *List, UINT32 *Count) {
    if (Count == nullptr) return VEK_NOT_ENOUGH_SPACE;  // before the handle
    if (!_VekIsHandleValid(Handle)) return _VekBadHandleResult(VEK_CALL_VekGetSupportedLinkModes);
    const UINT32 capacity = *Count;
    *Count = 0;
    std::array<VEK_LINK_MODE, VEK_LINK_MODE_COUNT> local{};
    const VEK_STATUS status = _VekCallSlot<&Table::VekFuncGetSupportedLinkModes, VEK_STATUS>(
        VEK_CALL_VekGetSupportedLinkModes, Handle, local.data(), Count);
    // The local list holds 128 modes: a module that reports more is read no further.
    *Count = std::min<UINT32>(*Count, VEK_LINK_MODE_COUNT);
    if (*Count != capacity || List == nullptr) return VEK_NOT_ENOUGH_SPACE;
    std::copy_n(local.begin(), *Count, List);
    return status;
}

VEK_STATUS VekSetLinkMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_MODE Mode) {
    if (!_VekIsHandleValid(Handle)) return _VekBadHandleResult(VEK_CALL_VekSetLinkMode);
    if (VekGetLinkMode(Handle) == Mode) return VEK_SUCCESS;

    // Two steps: the count, then a list of exactly that size.
    UINT32 count = 0;
    VekGetSupportedLinkModes(Handle, nullptr, &count);
    VEK_LINK_MODE none = 0;
    VEK_LINK_MODE *list = &none;
    if (count != 0) {
        list = static_cast<VEK_LINK_MODE *>(_VekAllocateMemory(count * sizeof(VEK_LINK_MODE), __FILE__, __LINE__));
        if (list == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    VEK_STATUS status = VekGetSupportedLinkModes(Handle, list, &count);
    if (status == VEK_SUCCESS) {
        // A mode the adapter does not list is not set: that is not a success.
        status = VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
        if (std::find(list, list + count, Mode) != list + count) {
            status = _VekCallSlot<&Table::VekFuncSetLinkMode, VEK_STATUS>(VEK_CALL_VekSetLinkMode, Handle, Mode);
        }
    }
    if (list != &none) _VekFreeMemory(list, __FILE__, __LINE__);
    return status;
}
