// Adapter control, identity and events, and register, MSI-X, FIFO and sideband access: the readers that do
// more than dispatch, the calls that read no slot, and small utilities of the library.
#include <cstring>

#include "linuxdevice_i.h"
#include "pci_i.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"

// ---- Start, stop and reset --------------------------------------------------------------------------------------

namespace {
// Calls the user's callback for one event on the caller's thread, with the context given at
// registration. An entry without a callback means nobody registered. Event is used as an index
// without a range check, so callers pass a constant: 0 after a reset, 1 after a start.
void RunEventCallback(VEK_ADAPTER_HANDLE Handle, UINT32 Event, const CHAR *Trace) {
    const VEK_EVENT_CALLBACK_STRUCTURE &entry = Handle->EventCallbacks[Event];
    if (entry.Callback == nullptr) return;
    VekMaskedDebugPrint(0x10800, "%s", Trace);
    entry.Callback(entry.Context);
}
}  // namespace

// The callback runs after the slot has answered VEK_SUCCESS, so user code sees a started adapter;
// a failed start returns its code and raises no event.
VEK_STATUS VekStartAdapter(VEK_ADAPTER_HANDLE Handle) {
    const VEK_STATUS status =
        _VekDispatch<&VEK_NDI_FUNCTION_TABLE::VekFuncStartAdapter, VEK_STATUS>(VEK_CALL_VekStartAdapter, Handle);
    if (status != VEK_SUCCESS) return status;
    RunEventCallback(Handle, 1, "Calling user-registered start event callback.\n");
    return VEK_SUCCESS;
}

// The slot is called directly, not through _VekDispatch, so that the wait and the closing trace
// line follow a failed reset as well. The handle is therefore checked here, before NdiFunctions
// and ResetDelay are read from it.
VEK_STATUS VekResetAdapter(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x10800, "Entering VekResetAdapter\n");
    if (!_VekIsHandleValid(Handle)) {
        VekMaskedDebugPrint(0x10800, "VekResetAdapter completed\n");
        return VEK_ADAPTER_HANDLE_IS_INVALID;
    }
    VEK_STATUS status = VEK_NOT_IMPLEMENTED;
    if (Handle->NdiFunctions.VekFuncResetAdapter != nullptr) {
        status = Handle->NdiFunctions.VekFuncResetAdapter(Handle);
        // The callback runs before the delay, so the hardware may still be settling when user code
        // is called. It must not release the adapter: ResetDelay is read from the handle right
        // afterwards.
        if (status == VEK_SUCCESS) RunEventCallback(Handle, 0, "Calling user-registered reset event callback.\n");
    }
    // The wait follows every reset attempt, also one the module does not provide.
    VekDelayMilliseconds(Handle->ResetDelay);
    VekMaskedDebugPrint(0x10800, "VekResetAdapter completed\n");
    return status;
}

// Unlike VekResetAdapter, a PHY reset that does not succeed returns at once, without the wait and
// the closing trace line, and no event callback runs in either case. ResetDelay is shared by both
// kinds of reset.
VEK_STATUS VekResetPhy(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x10800, "Entering VekResetPhy\n");
    const VEK_STATUS status =
        _VekDispatch<&VEK_NDI_FUNCTION_TABLE::VekFuncResetPhy, VEK_STATUS>(VEK_CALL_VekResetPhy, Handle);
    if (status != VEK_SUCCESS) return status;
    VekDelayMilliseconds(Handle->ResetDelay);
    VekMaskedDebugPrint(0x10800, "VekResetPhy completed\n");
    return VEK_SUCCESS;
}

// Sets the wait used after both kinds of reset. An adapter opens with 0, and a new value counts
// from the next reset on. A bad handle is answered with VEK_INVALID_PARAMETER here, not with
// VEK_ADAPTER_HANDLE_IS_INVALID.
VEK_STATUS VekSetResetDelay(VEK_ADAPTER_HANDLE Handle, UINT32 Milliseconds) {
    if (!_VekIsHandleValid(Handle)) return VEK_INVALID_PARAMETER;
    Handle->ResetDelay = Milliseconds;
    return VEK_SUCCESS;
}

// ---- Event callbacks ----------------------------------------------------------------------------------------------

VEK_STATUS VekRegisterEventCallback(VEK_ADAPTER_HANDLE Handle, VEK_EVENT_CALLBACK Callback, UINT32 Event,
                                    void *Context) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // A null callback is refused, since null in the table means that nothing is registered;
    // VekUnregisterEventCallback is the way to clear an entry. Event indexes the adapter's array
    // and must stay below VEK_EVENT_CALLBACK_COUNT.
    if (Callback == nullptr || Event >= VEK_EVENT_CALLBACK_COUNT) return VEK_INVALID_PARAMETER;
    // There is one entry per event, so a second registration replaces the first. Context is kept
    // as a bare pointer and handed back at the event; what it points to must live until the entry
    // is replaced or cleared, or the adapter is released.
    Handle->EventCallbacks[Event].Callback = Callback;
    Handle->EventCallbacks[Event].Context = Context;
    return VEK_SUCCESS;
}

// Clearing an event that has no callback also succeeds, so callers need not remember whether they
// registered one.
VEK_STATUS VekUnregisterEventCallback(VEK_ADAPTER_HANDLE Handle, UINT32 Event) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Event >= VEK_EVENT_CALLBACK_COUNT) return VEK_INVALID_PARAMETER;
    Handle->EventCallbacks[Event].Callback = nullptr;
    Handle->EventCallbacks[Event].Context = nullptr;
    return VEK_SUCCESS;
}

// ---- The identification LED ------------------------------------------------------------------------------------

UINT64 _VekGenericBlinkToggles(UINT32 Seconds, UINT32 IntervalMs) {
    // A zero interval would divide by zero below, and a zero duration asks for no blinking; both
    // give 0 toggles.
    if (Seconds == 0 || IntervalMs == 0) return 0;
    // Toggle k is followed by a wait; blinking stops once (k + 1) waits reach the duration. Counted in 64 bits:
    // a long blink must not wrap to a short one.
    const UINT64 total = static_cast<UINT64>(Seconds) * 1000u;
    // Rounds up, so a started interval counts in full: 1 second at 300 ms gives (1000 + 299) / 300
    // = 4 toggles, which last 1200 ms. In 32 bits a duration of 4294968 seconds would have come
    // out as 704 ms.
    const UINT64 toggles = (total + IntervalMs - 1) / IntervalMs;
    return toggles > 0 ? toggles : 1;
}

// The module's own blink is preferred; the loop is the fallback, built on VekToggleAdapterLed. Its
// waits run on the calling thread, so the call blocks for about the requested time.
VEK_STATUS VekBlinkAdapterLed(VEK_ADAPTER_HANDLE Handle, UINT32 Seconds, UINT32 IntervalMs) {
    if (!_VekIsHandleValid(Handle)) {
        return static_cast<VEK_STATUS>(Global_VekCallDefaults[VEK_CALL_VekBlinkAdapterLed].BadHandle);
    }
    if (Handle->NdiFunctions.VekFuncBlinkAdapterLed != nullptr) {
        const VEK_STATUS status = Handle->NdiFunctions.VekFuncBlinkAdapterLed(Handle, Seconds, IntervalMs);
        // VEK_NOT_IMPLEMENTED from the module counts like an empty slot and leads to the fallback.
        // Success and other errors are final, so a failed module blink is not tried a second way.
        if (status != VEK_NOT_IMPLEMENTED) return status;
    }
    // A toggle that fails ends the blinking with its code: an LED that cannot be switched has not blinked. The LED is
    // put out in every case; a failure to do so is the answer of a blink that otherwise worked.
    VEK_STATUS status = VEK_NOT_IMPLEMENTED;
    // With a zero duration or interval nothing blinks and status stays VEK_NOT_IMPLEMENTED; the
    // LED is still put out below.
    if (Seconds != 0 && IntervalMs != 0) {
        status = VEK_SUCCESS;
        const UINT64 toggles = _VekGenericBlinkToggles(Seconds, IntervalMs);
        for (UINT64 toggle = 0; toggle < toggles && status == VEK_SUCCESS; ++toggle) {
            // The low bit of the counter gives the state, starting with off: four toggles send
            // FALSE, TRUE, FALSE, TRUE, and the call after the loop puts the LED out again.
            status = VekToggleAdapterLed(Handle, static_cast<BOOLEAN>(toggle & 1));
            if (status == VEK_SUCCESS) VekDelayMilliseconds(IntervalMs);
        }
    }
    const VEK_STATUS off = VekToggleAdapterLed(Handle, FALSE);
    return status == VEK_SUCCESS ? off : status;
}

// ---- Firmware and thermal state -------------------------------------------------------------------------------

VEK_STATUS VekGetFirmwareVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Version) {
    // Version comes without a length, so the caller must provide a buffer large enough for the
    // text the module writes.
    const VEK_STATUS status = _VekDispatch<&VEK_NDI_FUNCTION_TABLE::VekFuncGetFirmwareVersion, VEK_STATUS>(
        VEK_CALL_VekGetFirmwareVersion, Handle, Version);
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(0x10000, "Firmware version read successfully\n");
    } else {
        VekMaskedDebugPrint(0x810000, "Firmware version read failed with status code %d: %s\n", static_cast<int>(status),
                            VekGetStatusCodeDescription(status));
    }
    return status;
}

VEK_STATUS VekGetFirmwareStatus(VEK_ADAPTER_HANDLE Handle, VEK_FIRMWARE_STATUS *Status) {
    const VEK_STATUS status = _VekDispatch<&VEK_NDI_FUNCTION_TABLE::VekFuncGetFirmwareStatus, VEK_STATUS>(
        VEK_CALL_VekGetFirmwareStatus, Handle, Status);
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(0x10000, "Firmware status read successfully.\n");
    } else {
        VekMaskedDebugPrint(0x810000, "Firmware status read failed with status code %d: %s\n", static_cast<int>(status),
                            VekGetStatusCodeDescription(status));
    }
    return status;
}

VEK_STATUS VekReadThermalData(VEK_ADAPTER_HANDLE Handle, VEK_THERMAL_DATA *Data) {
    // Printed before the dispatch, so the line also appears for a call that is then refused.
    VekMaskedDebugPrint(0x10000, "Enter VekReadThermalData function\n");
    return _VekDispatch<&VEK_NDI_FUNCTION_TABLE::VekFuncReadThermalData, VEK_STATUS>(VEK_CALL_VekReadThermalData,
                                                                                     Handle, Data);
}

// ---- What the core knows of an adapter ----------------------------------------------------------------------------

VEK_STATUS VekGetAdapterLocation(VEK_ADAPTER_HANDLE Handle, VEK_DEVICE_LOCATION *Location) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Location == nullptr) return VEK_INVALID_PARAMETER;
    *Location = Handle->DeviceLocation;
    return VEK_SUCCESS;
}

VEK_STATUS VekGetVendorInformation(VEK_ADAPTER_HANDLE Handle, VEK_ADAPTER_VENDOR_INFO *VendorInfo) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (VendorInfo == nullptr) return VEK_INVALID_PARAMETER;
    *VendorInfo = Handle->VendorInfo;
    return VEK_SUCCESS;
}

// 0 is the answer for a bad handle and also the value an adapter starts with before a type is set,
// so a caller who must tell the two apart has to check the handle itself.
VEK_MAC_TYPE VekGetMacType(VEK_ADAPTER_HANDLE Handle) {
    return _VekIsHandleValid(Handle) ? Handle->VekMacType : 0;
}

BOOLEAN VekIsSocDevice(VEK_ADAPTER_HANDLE Handle) { return _VekIsHandleValid(Handle) ? Handle->IsSocDevice : FALSE; }

// The record behind this pointer belongs to the module, which frees it on release; callers must
// not free it or keep it past VekReleaseAdapter.
void *VekGetAdapterInterface(VEK_ADAPTER_HANDLE Handle) {
    return _VekIsHandleValid(Handle) ? Handle->AdapterInterface : nullptr;
}

void *VekGetAdapterAppContext(VEK_ADAPTER_HANDLE Handle) {
    return _VekIsHandleValid(Handle) ? Handle->AppContext : nullptr;
}

// Just the pointer is stored; what it points to stays the application's to manage. A bad handle is
// ignored without a message.
void VekSetAdapterAppContext(VEK_ADAPTER_HANDLE Handle, void *Context) {
    if (_VekIsHandleValid(Handle)) Handle->AppContext = Context;
}

// These are the flags stored when the adapter was opened. For a virtual device the open works with
// a copy that lacks VEK_INIT_FLAG_UNLOAD_OS_DRIVER, yet that bit still shows up here if it was
// given.
VEK_STATUS VekGetVekInitFlags(VEK_ADAPTER_HANDLE Handle, UINT32 *Flags) {
    if (Flags == nullptr || !_VekIsHandleValid(Handle)) return VEK_INVALID_PARAMETER;
    *Flags = Handle->InitFlags;
    return VEK_SUCCESS;
}

void VekSetSkipFifoPartitionOnReset(VEK_ADAPTER_HANDLE Handle, BOOLEAN Skip) {
    if (_VekIsHandleValid(Handle)) Handle->SkipFifoPartitionReset = Skip;
}

// ---- Interrupts through the operating-system layer ------------------------------------------------------------------

VEK_STATUS VekInitializeInterrupts(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_INVALID_PARAMETER;
    // The record is a snapshot on the stack and is not copied back to the adapter. State that has
    // to outlast the call must therefore sit behind a pointer it carries, such as OsDeviceDetails.
    VEK_OS_ADAPTER os{};
    _VekAdapterToOsAdapter(Handle, &os);
    return _VekInitializeInterruptsOs(&os);
}

VEK_STATUS VekUninitializeInterrupts(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_INVALID_PARAMETER;
    VEK_OS_ADAPTER os{};
    _VekAdapterToOsAdapter(Handle, &os);
    return _VekUninitializeInterruptsOs(&os);
}

BOOLEAN VekHasInterruptOccurred(VEK_ADAPTER_HANDLE Handle) {
    // FALSE covers both a bad handle and no interrupt, so a polling loop needs its own limit.
    if (!_VekIsHandleValid(Handle)) return FALSE;
    VEK_OS_ADAPTER os{};
    _VekAdapterToOsAdapter(Handle, &os);
    return _VekHasInterruptOccurredOs(&os);
}

// ---- MAC registers -----------------------------------------------------------------------------------------------------

namespace {

// The dispatch of the two hottest register calls, each made in one place (and so inlined there, its row's checks
// folded and the slot reached by a jump).
[[gnu::noinline]] VEK_STATUS ReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value) {
    return _VekDispatch<&VEK_NDI_FUNCTION_TABLE::VekFuncReadMacRegister32, VEK_STATUS>(VEK_CALL_VekReadMacRegister32,
                                                                                      Handle, Offset, Value);
}
[[gnu::noinline]] VEK_STATUS WriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    return _VekDispatch<&VEK_NDI_FUNCTION_TABLE::VekFuncWriteMacRegister32, VEK_STATUS>(VEK_CALL_VekWriteMacRegister32,
                                                                                       Handle, Offset, Value);
}

// The accesses with their lines printed, apart from the common case.
[[gnu::cold]] VEK_STATUS ReadMacRegister32Printed(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value) {
    const VEK_STATUS status = ReadMacRegister32(Handle, Offset, Value);
    // *Value is read after a success only, because a failed read may have left it unwritten.
    if (status == VEK_SUCCESS) VekMaskedDebugPrint(0x2, "Read  MAC Register offset 0x%08x = 0x%08x\n", Offset, *Value);
    return status;
}
[[gnu::cold]] VEK_STATUS WriteMacRegister32Printed(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    const VEK_STATUS status = WriteMacRegister32(Handle, Offset, Value);
    if (status == VEK_SUCCESS) VekMaskedDebugPrint(0x4, "Write MAC Register offset 0x%08x = 0x%08x\n", Offset, Value);
    return status;
}

}  // namespace

// The mask is asked first: with register lines not printed an access ends in its slot.
VEK_STATUS VekReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value) {
    if (VekDebugMaskEnabled(0x2)) return ReadMacRegister32Printed(Handle, Offset, Value);
    return ReadMacRegister32(Handle, Offset, Value);
}

// For callers who want the value as the result. A failed read gives 0, which looks the same as a
// register that holds 0; VekReadMacRegister32 is the call to use where the difference matters.
UINT32 _VekReadMacReg(VEK_ADAPTER_HANDLE Handle, UINT32 Offset) {
    UINT32 value = 0;
    if (VekReadMacRegister32(Handle, Offset, &value) != VEK_SUCCESS) return 0;
    return value;
}

// The 16-bit and 8-bit accesses have no separate printing path: the print call is made after a
// success and does its own masking.
VEK_STATUS VekReadMacRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT16 *Value) {
    const VEK_STATUS status = _VekDispatch<&VEK_NDI_FUNCTION_TABLE::VekFuncReadMacRegister16, VEK_STATUS>(
        VEK_CALL_VekReadMacRegister16, Handle, Offset, Value);
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(0x2, "Read MAC Register (16-bit) offset 0x%08x = 0x%04x\n", Offset, *Value);
    }
    return status;
}

VEK_STATUS VekReadMacRegister8(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT8 *Value) {
    const VEK_STATUS status = _VekDispatch<&VEK_NDI_FUNCTION_TABLE::VekFuncReadMacRegister8, VEK_STATUS>(
        VEK_CALL_VekReadMacRegister8, Handle, Offset, Value);
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(0x2, "Read MAC Register (8-bit) offset 0x%08x = 0x%02x\n", Offset, *Value);
    }
    return status;
}

// The register is written once on either path; the printing one merely adds a line after a
// successful write.
VEK_STATUS VekWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    if (VekDebugMaskEnabled(0x4)) return WriteMacRegister32Printed(Handle, Offset, Value);
    return WriteMacRegister32(Handle, Offset, Value);
}

VEK_STATUS VekWriteMacRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT16 Value) {
    const VEK_STATUS status = _VekDispatch<&VEK_NDI_FUNCTION_TABLE::VekFuncWriteMacRegister16, VEK_STATUS>(
        VEK_CALL_VekWriteMacRegister16, Handle, Offset, Value);
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(0x4, "Write MAC Register (16-bit) offset 0x%08x = 0x%04x\n", Offset, Value);
    }
    return status;
}

VEK_STATUS VekWriteMacRegister8(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT8 Value) {
    const VEK_STATUS status = _VekDispatch<&VEK_NDI_FUNCTION_TABLE::VekFuncWriteMacRegister8, VEK_STATUS>(
        VEK_CALL_VekWriteMacRegister8, Handle, Offset, Value);
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(0x4, "Write MAC Register (8-bit) offset 0x%08x = 0x%02x\n", Offset, Value);
    }
    return status;
}

// ---- Sideband registers -------------------------------------------------------------------------------------------------

VEK_STATUS VekReadSideBandKwtpRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 DeviceType,
                                         UINT32 *Value) {
    VEK_STATUS status = 0;
    // The refusal check runs ahead of the dispatch so that a refused call returns its code in
    // silence. Without it such a call would reach the branch below and be logged as a failed
    // register read.
    if (_VekCallRefused(VEK_CALL_VekReadSideBandKwtpRegister32, Handle, &status, Offset, DeviceType, Value)) {
        return status;
    }
    status = _VekDispatch<&VEK_NDI_FUNCTION_TABLE::VekFuncReadSideBandKwtpRegister32, VEK_STATUS>(
        VEK_CALL_VekReadSideBandKwtpRegister32, Handle, Offset, DeviceType, Value);
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80, "Read SB KWTP Register offset 0x%08x = 0x%08x\n", Offset, *Value);
    } else {
        VekMaskedDebugPrint(0x80, "FAILED to read SB KWTP Register offset 0x%08x\n", Offset);
    }
    return status;
}

VEK_STATUS VekWriteSideBandKwtpRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 DeviceType,
                                          UINT32 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_STATUS status = _VekDispatch<&VEK_NDI_FUNCTION_TABLE::VekFuncWriteSideBandKwtpRegister32, VEK_STATUS>(
        VEK_CALL_VekWriteSideBandKwtpRegister32, Handle, Offset, DeviceType, Value);
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(0x100, "Written SB KWTP Register offset 0x%08x = 0x%08x\n", Offset, Value);
    } else {
        VekMaskedDebugPrint(0x100, "FAILED to write SB KWTP Register offset 0x%08x\n", Offset);
    }
    return status;
}

// ---- MSI-X table memory -----------------------------------------------------------------------------------------------

namespace {
// The size check before an MSI-X table access: 0 when the access may go on.
VEK_STATUS MsixIndexRefused(VEK_ADAPTER_HANDLE Handle, UINT32 Index) {
    const UINT32 size = VekGetMsixMemorySize(Handle);
    // A size of 0 means there is no table to access, which is answered as a missing function
    // rather than a bad index.
    if (size == 0) return VEK_NOT_IMPLEMENTED;
    // The size is in bytes while Index counts 32-bit entries, hence the factor 4. With 64 bytes,
    // index 15 lies at byte 60 and passes; index 16 gives 64 and is refused. The product is formed
    // in 64 bits, since in 32 bits index 0x40000000 would wrap to 0 and pass.
    if (static_cast<UINT64>(Index) * 4 >= size) return VEK_INVALID_PARAMETER;
    return VEK_SUCCESS;
}
}  // namespace

// The order of the checks decides the answer: a null Value on an adapter without a table gets
// VEK_NOT_IMPLEMENTED, not VEK_INVALID_PARAMETER. The handle must come first, since the later
// steps read from it.
VEK_STATUS VekReadMsixMemory32(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_STATUS refused = MsixIndexRefused(Handle, Index);
    if (refused != VEK_SUCCESS) return refused;
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    if (Handle->NdiFunctions.VekFuncReadMsixMemory32 == nullptr) return VEK_NOT_IMPLEMENTED;
    return Handle->NdiFunctions.VekFuncReadMsixMemory32(Handle, Index, Value);
}

VEK_STATUS VekWriteMsixMemory32(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_STATUS refused = MsixIndexRefused(Handle, Index);
    if (refused != VEK_SUCCESS) return refused;
    if (Handle->NdiFunctions.VekFuncWriteMsixMemory32 == nullptr) return VEK_NOT_IMPLEMENTED;
    return Handle->NdiFunctions.VekFuncWriteMsixMemory32(Handle, Index, Value);
}

// ---- Utilities ----------------------------------------------------------------------------------------------------------

// Device ids of the maker's embedded controllers, 0xF0E1 up (the core's generic product table has 0xF001 up).
const UINT16 Global_EmbeddedDeviceIds[VEK_EMBEDDED_DEVICE_COUNT] = {0xF0E1, 0xF0E2, 0xF0E3, 0xF0E4, 0xF0E5};

// Compares the device id alone. PCI device ids are unique only within a vendor, so the caller must
// already know whose device the header describes.
BOOLEAN VekIsEmbeddedDevice(PCI_DEVICE *Header) {
    if (Header == nullptr) return FALSE;
    for (UINT16 id : Global_EmbeddedDeviceIds) {
        if (Header->DeviceId == id) return TRUE;
    }
    return FALSE;
}

BOOLEAN VekIsAsfDevice() { return FALSE; }

// Overlays ids on a header, where a wildcard leaves the field as it was. With Device set to 0xF0E2
// and the other four fields wildcards, just DeviceId changes. The revision has a wildcard of its
// own.
VEK_STATUS VekModifyPciDeviceStructure(PCI_DEVICE *Header, VEK_ADAPTER_VENDOR_INFO *Ids) {
    if (Header == nullptr || Ids == nullptr) return VEK_INVALID_PARAMETER;
    if (Ids->Vendor != VEK_ANY_ID) Header->VendorId = Ids->Vendor;
    if (Ids->Device != VEK_ANY_ID) Header->DeviceId = Ids->Device;
    if (Ids->Revision != VEK_ANY_REVISION) Header->RevisionId = Ids->Revision;
    if (Ids->SubVendor != VEK_ANY_ID) Header->SubsystemVendorId = Ids->SubVendor;
    if (Ids->SubDevice != VEK_ANY_ID) Header->SubsystemId = Ids->SubDevice;
    return VEK_SUCCESS;
}

VEK_STATUS VekGetMultipleReceiveQueueConfig() { return VEK_SUCCESS; }
VEK_STATUS VekConfigureMultipleReceiveQueues() { return VEK_SUCCESS; }

// The memory belongs to the caller and goes back through _VekFreeDeviceDmaMemory before the
// adapter is released, as the freeing call builds its OS record from the handle. A null handle or
// a failed allocation gives null.
void *_VekAllocateDeviceDmaMemory(VEK_ADAPTER_HANDLE Handle, UINT32 Size, UINT32 Alignment,
                                  VEK_PHYSICAL_ADDRESS *Physical, const CHAR *File, UINT32 Line) {
    static UINT32 last_line = 0;
    if (Handle == nullptr) return nullptr;
    // Consecutive allocations from one source line print their caller once, which keeps a loop
    // that allocates many buffers from flooding the trace.
    if (Line != last_line) {
        VekMaskedDebugPrint(0x200000, "Device DMA memory allocation called from file %s line %d\n", File,
                            static_cast<int>(Line));
        last_line = Line;
    }
    VEK_PHYSICAL_ADDRESS local = 0;
    // Physical may be null; the OS layer then writes to a local, and the trace below can still
    // print the address.
    VEK_PHYSICAL_ADDRESS *physical = Physical != nullptr ? Physical : &local;
    VEK_OS_ADAPTER os{};
    _VekAdapterToOsAdapter(Handle, &os);
    void *memory = _VekAllocateMemoryNonPagedOs(&os, Size, Alignment, physical);
    if (memory != nullptr) {
        // The 64-bit address is printed as two halves: 0x123456000 appears as 0x00000001'23456000.
        VekMaskedDebugPrint(0x200000, "Physical: 0x%08x'%08x, Virtual: 0x%p, bytes: %d, Alignment: %d\n",
                            static_cast<UINT32>(*physical >> 32), static_cast<UINT32>(*physical), memory,
                            static_cast<int>(Size), static_cast<int>(Alignment));
    } else {
        VekMaskedDebugPrint(0x200000, "Allocation failed\n");
    }
    return memory;
}

// Null is accepted, so cleanup code may pass a buffer that was not allocated. No size is given, so
// the OS layer has to know the block by its address.
void _VekFreeDeviceDmaMemory(VEK_ADAPTER_HANDLE Handle, void *Virtual, const CHAR *File, UINT32 Line) {
    if (Handle == nullptr || Virtual == nullptr) return;
    VekMaskedDebugPrint(0x200000, "File %s, Line %d, Freeing virtual address %p\n", File, static_cast<int>(Line),
                        Virtual);
    VEK_OS_ADAPTER os{};
    _VekAdapterToOsAdapter(Handle, &os);
    _VekFreeMemoryNonPagedOs(&os, Virtual);
}

// Turns on memory decoding and bus mastering, and I/O decoding on request. Bits are added and none
// are taken away: EnableIo FALSE leaves an I/O bit that is already set.
VEK_STATUS _VekSetUpCommandRegister(VEK_DEVICE_LOCATION *Location, BOOLEAN EnableIo) {
    if (Location == nullptr) return VEK_INVALID_PARAMETER;
    // The upper half of this dword is the PCI status register, where writing a 1 clears an error
    // bit. Limiting the access to the command half keeps those bits as they are.
    constexpr UINT32 kCommandBytes = 0x3;  // the low two bytes of dword 1
    constexpr UINT32 kIoSpace = 0x1, kMemorySpace = 0x2, kBusMaster = 0x4;
    UINT32 command = 0;
    VekReadPciConfigVariable(*Location, 1, kCommandBytes, &command);
    // A command of 0x0001 becomes 0x0007 and is written; 0x0006 without EnableIo is unchanged, so
    // the write is left out.
    UINT32 updated = command | kMemorySpace | kBusMaster;
    if (EnableIo) updated |= kIoSpace;
    if (updated != command) {
        VekMaskedDebugPrint(0x400200, "Updating PCI command register to %04X.\n", updated);
        VekWritePciConfigVariable(*Location, 1, kCommandBytes, updated);
    }
    return VEK_SUCCESS;
}

void _VekStrUpper(CHAR *Text) {
    if (Text == nullptr) return;
    for (; *Text != '\0'; ++Text) {
        // Converts a to z in place and leaves other bytes, such as digits or non-ASCII ones,
        // alone; the locale plays no part.
        if (*Text >= 'a' && *Text <= 'z') *Text = static_cast<CHAR>(*Text - 'a' + 'A');
    }
}

VEK_GENERIC_DESCRIPTOR *_VekSwapGenericDescriptor(VEK_GENERIC_DESCRIPTOR *Descriptor) { return Descriptor; }

void _VekDebugPrintDescriptor(const VEK_GENERIC_DESCRIPTOR *Descriptor, UINT32 Kind) {
    if (Descriptor == nullptr) return;
    // Kinds 0 to 3 are 16-byte descriptors, larger kinds 32-byte ones.
    UINT32 dwords[8] = {};
    // Copying first lets the dwords be read without alignment or aliasing concerns. Kind decides
    // how much memory is read, so above 3 Descriptor must have 32 bytes behind it.
    std::memcpy(dwords, Descriptor, Kind > 3 ? 32 : 16);
    if (Kind > 3) {
        static const CHAR *const kParts[] = {"PartOne", "PartTwo", "PartThree", "PartFour"};
        for (UINT32 part = 0; part < 4; ++part) {
            // A part is a low dword followed by its high one: PartThree, index 2, prints dwords 4
            // and 5.
            VekMaskedDebugPrint(0x20, " %s.LowDword:\t%08X %s.HighDword:\t%08X\n", kParts[part], dwords[2 * part],
                                kParts[part], dwords[2 * part + 1]);
        }
    } else {
        VekMaskedDebugPrint(0x20, " LowPart.LowDword:\t%08X LowPart.HighDword:\t%08X\n", dwords[0], dwords[1]);
        VekMaskedDebugPrint(0x20, " HighPart.LowDword:\t%08X HighPart.HighDword:\t%08X\n", dwords[2], dwords[3]);
    }
}

// ---- What the modules' entry points share ---------------------------------------------------------------------

BOOLEAN _VekClaimLocation(VEK_DEVICE_LOCATION *Location, VEK_FAMILY_DEVICE_TEST Test) {
    auto *device = static_cast<VEK_DEVICE *>(_VekAllocateMemory(sizeof(VEK_DEVICE), __FILE__, __LINE__));
    auto *header = static_cast<PCI_DEVICE *>(_VekAllocateMemory(sizeof(PCI_DEVICE), __FILE__, __LINE__));
    BOOLEAN claimed = FALSE;
    if (Location != nullptr && device != nullptr && header != nullptr) {
        // A read that fails leaves the header zeroed, which no family claims.
        if (VekIsDeviceLocationAVekDeviceLocation(Location)) {
            // A library location is read as a VEK_DEVICE record and converted to a header; a plain
            // slot is read into the header directly. Test sees the same structure either way.
            if (VekGetDeviceInformation(*Location, device) == VEK_SUCCESS) VekGetPciDeviceFromVekDevice(device, header);
        } else {
            VekGetPciDeviceInformation(*Location, header, 16);
        }
        claimed = Test(header);
    }
    // Both buffers are freed at this single exit, also when one allocation failed. Test must not
    // keep the header pointer.
    _VekFreeMemory(header, __FILE__, __LINE__);
    _VekFreeMemory(device, __FILE__, __LINE__);
    return claimed;
}

// Asks the family's question without reading a device: just the ids are put into the header, so
// Test must decide by them alone. A wildcard such as VEK_ANY_ID is copied as a plain number, not
// expanded.
BOOLEAN _VekClaimVendorInfo(const VEK_ADAPTER_VENDOR_INFO *Ids, VEK_FAMILY_DEVICE_TEST Test) {
    if (Ids == nullptr) return FALSE;
    auto *header = static_cast<PCI_DEVICE *>(_VekAllocateMemory(sizeof(PCI_DEVICE), __FILE__, __LINE__));
    if (header == nullptr) return FALSE;
    header->VendorId = Ids->Vendor;
    header->DeviceId = Ids->Device;
    header->RevisionId = Ids->Revision;
    header->SubsystemVendorId = Ids->SubVendor;
    header->SubsystemId = Ids->SubDevice;
    const BOOLEAN claimed = Test(header);
    _VekFreeMemory(header, __FILE__, __LINE__);
    return claimed;
}

// FromHeader holds the family's own mapping from header to MAC type, so the modules share the
// reading and the cleanup. It is called after a successful read only; otherwise *MacType stays 0.
VEK_STATUS _VekMacTypeFromConfiguration(VEK_DEVICE_LOCATION *Location, VEK_MAC_TYPE *MacType,
                                        VEK_MAC_TYPE (*FromHeader)(PCI_DEVICE *Header)) {
    if (Location == nullptr || MacType == nullptr) return VEK_INVALID_PARAMETER;
    *MacType = 0;
    auto *header = static_cast<PCI_DEVICE *>(_VekAllocateMemory(sizeof(PCI_DEVICE), __FILE__, __LINE__));
    if (header == nullptr) return VEK_INVALID_PCI_SLOT;
    // The configuration space is read at the PCI slot of the location, in whichever form it is given.
    VEK_DEVICE_LOCATION slot{};
    // Just the PCI part goes into a zeroed location, so no other field of the caller's location
    // reaches the read.
    slot.Pci = Location->Pci;
    const VEK_STATUS status = VekGetPciDeviceInformation(slot, header, 16);
    if (status == VEK_SUCCESS) *MacType = FromHeader(header);
    _VekFreeMemory(header, __FILE__, __LINE__);
    return status;
}
