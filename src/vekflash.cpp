// Flash operations: the readers of the flash slots, flash ownership, the fallbacks to the adapter's flash
// description, and the table of known flash parts.
#include "vekflash.h"

#include <cstring>

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflashimage.h"
#include "vekos.h"

// ---- The flash chip table ------------------------------------------------------------------------------

const VEK_FLASH_CHIP_INFORMATION Global_FlashChipTable[VEK_FLASH_CHIP_COUNT] = {
#define VEK_FLASH_CHIP(row, id, name, size, small, large, strategy, chip, smallerase, largeerase, fastread, bulk, \
                       preop, unprotect)                                                                        \
    {id, size, small, large, name, static_cast<VEK_FLASH_WRITE_STRATEGY>(strategy), chip, smallerase, largeerase,  \
     fastread, bulk, preop, unprotect},
#include "vekflashchips.def"
};

namespace {
// The rows are numbered in the data; every number is the row's place in the table.
constexpr UINT32 kChipRowNumbers[] = {
#define VEK_FLASH_CHIP(row, ...) row,
#include "vekflashchips.def"
};
// Evaluated at compile time: each row number written in the data must equal its position. Rows
// numbered 0, 1, 3 fail at i = 2, since 3 != 2, so a row inserted or moved without renumbering
// stops the build.
constexpr bool RowsInOrder() {
    for (UINT32 i = 0; i < sizeof(kChipRowNumbers) / sizeof(kChipRowNumbers[0]); ++i) {
        if (kChipRowNumbers[i] != i) return false;
    }
    return true;
}
// A table with too many rows fails at its own declaration, but one with too few would compile and
// end in zeroed rows that a search for id 0 would match. This check catches that case.
static_assert(sizeof(kChipRowNumbers) / sizeof(kChipRowNumbers[0]) == VEK_FLASH_CHIP_COUNT);
static_assert(RowsInOrder(), "flash chip rows out of order");
}  // namespace

// Linear search from row 0. The row handed out lies in the constant table, so it stays valid for
// the whole run, is shared by all adapters and must not be freed. A caller that still needs the
// detected id after a miss must save it first, because *FlashId is overwritten.
BOOLEAN _VekGetFlashChipInformationById(UINT16 *FlashId, const VEK_FLASH_CHIP_INFORMATION **Chip) {
    VekMaskedDebugPrint(0x80000, "Trying to find FlashID: 0x%04x\n", *FlashId);
    for (const VEK_FLASH_CHIP_INFORMATION &row : Global_FlashChipTable) {
        if (row.FlashId == *FlashId) {
            *Chip = &row;
            return TRUE;
        }
    }
    VekMaskedDebugPrint(0x80000, "Flash ID not found, assuming generic flash\n");
    *FlashId = VEK_GENERIC_FLASH_ID;
    *Chip = &Global_FlashChipTable[0];
    return FALSE;
}

// Records the result of an identification. UsableFlashSize, the fallback of VekGetFlashSize, is
// not set here; only the actual size and the chip row are.
VEK_STATUS _VekSerialPopulateFlashInformation(VEK_ADAPTER_STRUCTURE *Adapter, const VEK_FLASH_CHIP_INFORMATION *Chip,
                                              UINT32 DetectedSize) {
    if (Adapter == nullptr || Chip == nullptr) return VEK_INVALID_PARAMETER;
    VEK_FLASH_INFORMATION &info = Adapter->FlashInfo;
    info.ActualFlashSize = DetectedSize;
    info.SerialFlash = TRUE;
    info.FlashId = Chip->FlashId;
    // The row is copied by value, so the size set on the next line changes this adapter's
    // description and leaves the shared table alone.
    info.FlashChipInfo = *Chip;
    info.FlashChipInfo.FlashSize = DetectedSize;
    // This must come after the copy: VekUnprotectFlash reads NeedsUnprotect from the adapter's
    // FlashChipInfo, not from Chip, and would do nothing if the row were not yet in place.
    if (Chip->NeedsUnprotect) VekUnprotectFlash(Adapter);
    return VEK_SUCCESS;
}

void VekUnprotectFlash(VEK_ADAPTER_HANDLE Handle) {
    // Identification unprotects a part while the adapter is being opened, before it is listed: a handle not
    // listed yet is let through; a read-only open leaves the part's protection as it is.
    if (Handle == nullptr || _VekNvmWriteRefused(Handle, "VekUnprotectFlash")) return;
    // Tested again here because the function can also be called directly. For a part that does not
    // need it, neither the status register nor the delay is touched.
    if (!Handle->FlashInfo.FlashChipInfo.NeedsUnprotect) return;
    if (Handle->NdiFunctions.VekFuncWriteFlashStatusRegister != nullptr) {
        Handle->NdiFunctions.VekFuncWriteFlashStatusRegister(Handle, TRUE);
    }
    VekDelayMilliseconds(10);
}

// ---- Fallbacks to the adapter's flash description ----------------------------------------------------------

namespace {

constexpr UINT32 kLastFlashModule = VEK_FLASH_MODULE_PF_ALLOCATIONS;

// The cast to unsigned lets one comparison cover both ends: a module value of -1 becomes
// 0xFFFFFFFF and is refused like 29, while 28 still passes.
bool ModuleOutOfRange(VEK_FLASH_MODULES Module) { return static_cast<UINT32>(Module) > kLastFlashModule; }

// The slot's answer when it gave one; `*Answered` FALSE when the slot is empty or not implemented.
template <typename Slot, typename... A>
VEK_STATUS TrySlot(Slot Function, bool *Answered, A... Args) {
    *Answered = false;
    // An empty slot gives the same status as a slot that declines, so a caller looks at *Answered
    // alone to decide on its fallback.
    if (Function == nullptr) return VEK_NOT_IMPLEMENTED;
    // Any status but VEK_NOT_IMPLEMENTED counts as an answer, failures included. A real device
    // error therefore reaches the caller and is not hidden behind the stored description.
    const VEK_STATUS status = Function(Args...);
    *Answered = status != VEK_NOT_IMPLEMENTED;
    return status;
}

// The flash description of the adapter through VekGetFlashInfoStructure, for the callers that must refuse
// the restricted part.
VEK_STATUS FlashDescription(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_INFORMATION *Info) {
    // Zeroed first so that a field the slot leaves alone reads as 0 and not as stack contents; the
    // callers compare FlashId right after this.
    std::memset(static_cast<void *>(Info), 0, sizeof(*Info));
    return VekGetFlashInfoStructure(Handle, Info);
}

}  // namespace

// Three stages, shared by the readers below: the common refusal check, the device's slot, and only
// when the slot gives no answer the values stored in FlashInfo.
VEK_STATUS VekGetFlashChipId(VEK_ADAPTER_HANDLE Handle, UINT16 *Id) {
    VEK_STATUS status = 0;
    if (_VekCallRefused(VEK_CALL_VekGetFlashChipId, Handle, &status, Id)) return status;
    bool answered = false;
    status = TrySlot(Handle->NdiFunctions.VekFuncGetFlashChipId, &answered, Handle, Id);
    if (answered) return status;
    *Id = Handle->FlashInfo.FlashId;
    // The stored id has already been written to *Id, so the caller gets it even when this status
    // says that no flash answered.
    return _VekLookupFlashChipIdAndStatus(Handle->FlashInfo.FlashId, nullptr);
}

VEK_STATUS VekGetFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    VEK_STATUS status = 0;
    if (_VekCallRefused(VEK_CALL_VekGetFlashSize, Handle, &status, Size)) return status;
    bool answered = false;
    status = TrySlot(Handle->NdiFunctions.VekFuncGetFlashSize, &answered, Handle, Size);
    if (answered) return status;
    *Size = Handle->FlashInfo.UsableFlashSize;
    // The stored size says nothing about whether a part is there, so the status is derived from
    // the stored id. *Size is set in both cases.
    return _VekLookupFlashChipIdAndStatus(Handle->FlashInfo.FlashId, nullptr);
}

VEK_STATUS VekGetFlashInfoStructure(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_INFORMATION *Info) {
    VEK_STATUS status = 0;
    if (_VekCallRefused(VEK_CALL_VekGetFlashInfoStructure, Handle, &status, Info)) return status;
    bool answered = false;
    status = TrySlot(Handle->NdiFunctions.VekFuncGetFlashInfoStructure, &answered, Handle, Info);
    if (answered) return status;
    status = _VekLookupFlashChipIdAndStatus(Handle->FlashInfo.FlashId, nullptr);
    // Unlike the id and size readers, this one leaves *Info untouched when the stored id means no
    // flash. Any other lookup result is dropped and the copy is reported as a success.
    if (status == VEK_FLASH_DOES_NOT_EXIST) return status;
    *Info = Handle->FlashInfo;
    return VEK_SUCCESS;
}

// Asks no slot: it gives ActualFlashSize, the detected size of the part, where the fallback of
// VekGetFlashSize gives UsableFlashSize. The two can differ.
VEK_STATUS VekGetFlashChipSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    if (!_VekIsHandleValid(Handle)) return VEK_SUCCESS;
    *Size = Handle->FlashInfo.ActualFlashSize;
    return _VekLookupFlashChipIdAndStatus(Handle->FlashInfo.FlashId, nullptr);
}

// ---- Flash modules ---------------------------------------------------------------------------------------------

BOOLEAN VekIsFlashModuleSupported(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module) {
    BOOLEAN result = FALSE;
    if (_VekCallRefused(VEK_CALL_VekIsFlashModuleSupported, Handle, &result, Module)) return result;
    // The range is tested after the common check, so a refused call keeps its own answer, and
    // before the dispatch, so a slot never sees a module number above the last one.
    if (ModuleOutOfRange(Module)) return static_cast<BOOLEAN>(Global_VekCallDefaults[VEK_CALL_VekIsFlashModuleSupported].Refused);
    return _VekDispatch<&VEK_NDI_FUNCTION_TABLE::VekFuncIsFlashModuleSupported, BOOLEAN>(
        VEK_CALL_VekIsFlashModuleSupported, Handle, Module);
}

namespace {
// The readers that refuse a module number above 28 before their slot.
template <auto Member, typename... A>
VEK_STATUS ModuleCall(VEK_CALL_ID Id, VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, A... Args) {
    // Member selects the slot and Id the row of default answers. A new caller must pass the pair
    // of the same function, or its refusals would carry another call's status.
    VEK_STATUS status = 0;
    if (_VekCallRefused(Id, Handle, &status, Module, Args...)) return status;
    // Module 29 ends here with the call's Refused value; the slot is not reached.
    if (ModuleOutOfRange(Module)) return static_cast<VEK_STATUS>(Global_VekCallDefaults[Id].Refused);
    return _VekDispatch<Member, VEK_STATUS>(Id, Handle, Module, Args...);
}
}  // namespace

VEK_STATUS VekGetFlashModuleSize(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Size) {
    return ModuleCall<&VEK_NDI_FUNCTION_TABLE::VekFuncGetFlashModuleSize>(VEK_CALL_VekGetFlashModuleSize, Handle,
                                                                          Module, Size);
}

VEK_STATUS VekGetFlashModuleSizeFromBuffer(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Buffer,
                                           UINT32 BufferSize, UINT32 *Size) {
    return ModuleCall<&VEK_NDI_FUNCTION_TABLE::VekFuncGetFlashModuleSizeFromBuffer>(
        VEK_CALL_VekGetFlashModuleSizeFromBuffer, Handle, Module, Buffer, BufferSize, Size);
}

VEK_STATUS VekGetFlashModulePointerOffset(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Offset) {
    return ModuleCall<&VEK_NDI_FUNCTION_TABLE::VekFuncGetFlashModulePointerOffset>(
        VEK_CALL_VekGetFlashModulePointerOffset, Handle, Module, Offset);
}

VEK_STATUS VekGetFlashModuleOffset(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Offset) {
    return ModuleCall<&VEK_NDI_FUNCTION_TABLE::VekFuncGetFlashModuleOffset>(VEK_CALL_VekGetFlashModuleOffset, Handle,
                                                                            Module, Offset);
}

VEK_STATUS VekReadFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Buffer,
                              UINT32 Size) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // Support is tested before the buffer, so an unsupported module with a NULL buffer gives
    // VEK_WRONG_MODULE_FOR_DEVICE and not VEK_INVALID_PARAMETER.
    if (!VekIsFlashModuleSupported(Handle, Module)) {
        VekMaskedDebugPrint(0x80000, "Error: Flash Module %d is not supported by this device.\n",
                            static_cast<int>(Module));
        return VEK_WRONG_MODULE_FOR_DEVICE;
    }
    if (Buffer == nullptr || Size == 0) return VEK_INVALID_PARAMETER;
    if (Handle->NdiFunctions.VekFuncReadFlashModule == nullptr) return VEK_NOT_IMPLEMENTED;
    return Handle->NdiFunctions.VekFuncReadFlashModule(Handle, Module, Offset, Buffer, Size);
}

VEK_STATUS VekUpdateFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Buffer,
                                UINT32 Size) {
    // The row supplies three different answers below: for a bad handle, a refused argument and an
    // empty slot.
    const VEK_CALL_DEFAULTS &defaults = Global_VekCallDefaults[VEK_CALL_VekUpdateFlashModule];
    if (!_VekIsHandleValid(Handle)) return static_cast<VEK_STATUS>(defaults.BadHandle);
    // The read-only refusal comes before the flash description is fetched, so a refused update
    // does not call the device's slots.
    if (_VekWriterRefused(VEK_CALL_VekUpdateFlashModule, Handle)) return VEK_STATUS_NVM_READ_ONLY;
    VEK_FLASH_INFORMATION info;
    const VEK_STATUS status = FlashDescription(Handle, &info);
    if (status != VEK_SUCCESS) return status;
    // The restricted part is refused before the arguments are checked, so on such a part bad
    // arguments also give VEK_FLASH_CHIP_NOT_SUPPORTED.
    if (info.FlashId == VEK_FLASH_ID_RESTRICTED) return VEK_FLASH_CHIP_NOT_SUPPORTED;
    VEK_STATUS refused = 0;
    if (_VekCallRefused(VEK_CALL_VekUpdateFlashModule, Handle, &refused, Module, Offset, Buffer, Size)) return refused;
    if (ModuleOutOfRange(Module)) return static_cast<VEK_STATUS>(defaults.Refused);
    if (Handle->NdiFunctions.VekFuncUpdateFlashModule == nullptr) return static_cast<VEK_STATUS>(defaults.EmptySlot);
    // The module updates the whole module from its start.
    return Handle->NdiFunctions.VekFuncUpdateFlashModule(Handle, Module, 0, Buffer, Size);
}

// ---- Erasing and writing images --------------------------------------------------------------------------------

VEK_STATUS VekEraseFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Size) {
    if (!_VekIsHandleValid(Handle)) {
        return static_cast<VEK_STATUS>(Global_VekCallDefaults[VEK_CALL_VekEraseFlashRegion].BadHandle);
    }
    // As in the module update, the handle must be checked before this line and the write refusal
    // must precede the description, which may call a slot.
    if (_VekWriterRefused(VEK_CALL_VekEraseFlashRegion, Handle)) return VEK_STATUS_NVM_READ_ONLY;
    VEK_FLASH_INFORMATION info;
    const VEK_STATUS status = FlashDescription(Handle, &info);
    if (status != VEK_SUCCESS) return status;
    // Only the restricted part is limited, and the end of the region counts, not its start: Offset
    // 0x1F000 with Size 0x1000 ends at 0x20000 and passes, one byte more is refused. The sum is
    // taken in 64 bits because in 32 bits 0xFFFFFFF0 + 0x20 would wrap to 0x10 and pass.
    if (info.FlashId == VEK_FLASH_ID_RESTRICTED &&
        static_cast<UINT64>(Offset) + Size > VEK_FLASH_RESTRICTED_ERASE_LIMIT) {
        return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    }
    return _VekDispatch<&VEK_NDI_FUNCTION_TABLE::VekFuncEraseFlashRegion, VEK_STATUS>(VEK_CALL_VekEraseFlashRegion,
                                                                                      Handle, Offset, Size);
}

VEK_STATUS VekWriteSharedFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, UINT32 Flags,
                                      VEK_WRITE_FLASH_CALLBACK Progress) {
    VEK_STATUS refused = VEK_SUCCESS;
    // The image is not handed to this check, since a NULL image is a case of its own further down.
    if (_VekCallRefused(VEK_CALL_VekWriteSharedFlashImageEx, Handle, &refused)) return refused;
    VEK_FLASH_INFORMATION info;
    VEK_STATUS status = FlashDescription(Handle, &info);
    if (status != VEK_SUCCESS) return status;
    if (info.FlashId == VEK_FLASH_ID_RESTRICTED) return VEK_FLASH_CHIP_NOT_SUPPORTED;
    // With a NULL image the slot is skipped: nothing is written and the call still ends with
    // progress 100 and success. An empty slot matters only when there is an image.
    if (Image != nullptr) {
        if (Handle->NdiFunctions.VekFuncWriteSharedFlashImageEx == nullptr) return VEK_NOT_IMPLEMENTED;
        status = Handle->NdiFunctions.VekFuncWriteSharedFlashImageEx(Handle, Image, Size, Flags, Progress);
        if (status != VEK_SUCCESS) return status;
    }
    // Reached only on success; a failed write has returned before this, so a caller must not wait
    // for 100 to learn that the call is over.
    if (Progress != nullptr) Progress(100);
    return VEK_SUCCESS;
}

VEK_STATUS VekWriteSharedFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size,
                                    VEK_WRITE_FLASH_CALLBACK Progress) {
    VEK_STATUS refused = VEK_SUCCESS;
    // Two checks run in turn: this call's own, then the full one of VekWriteSharedFlashImageEx
    // under its own id.
    if (_VekCoreCallRefused(VEK_CALL_VekWriteSharedFlashImage, Handle, &refused)) return refused;
    return VekWriteSharedFlashImageEx(Handle, Image, Size, 0, Progress);
}

// ---- Ownership -------------------------------------------------------------------------------------------------

VEK_STATUS VekAcquireFlashOwnership(VEK_ADAPTER_HANDLE Handle, BOOLEAN Write) {
    // The two flags in FlashInfo record what is held, and they do not count. A second acquire of
    // the same kind succeeds without reaching the slot, and one release then ends both. Code that
    // may run inside its caller's ownership should use _VekTakeFlashOwnership, which keeps track
    // of whose it is.
    VekMaskedDebugPrint(0x10000, "Entering VekAcquireFlashOwnership\n");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_FLASH_INFORMATION &info = Handle->FlashInfo;
    const bool write = Write == TRUE;
    // A reference, so that setting it at the end marks the flag of the kind chosen here. The other
    // flag is copied, as it is only tested.
    BOOLEAN &wanted = write ? info.FlashWriteOwnership : info.FlashReadOwnership;
    const BOOLEAN other = write ? info.FlashReadOwnership : info.FlashWriteOwnership;
    if (wanted) {
        VekMaskedDebugPrint(0x80000, "Warning! Trying to reacquire flash ownership!\n");
        return VEK_SUCCESS;
    }
    if (other) {
        // One kind at a time: the other kind is given back first.
        VekMaskedDebugPrint(0x80000, "Warning! Trying to reacquire flash ownership!\n");
        VekReleaseFlashOwnership(Handle);
    }
    if (Handle->NdiFunctions.VekFuncAcquireFlashOwnership == nullptr) return VEK_NOT_IMPLEMENTED;
    const VEK_STATUS status = Handle->NdiFunctions.VekFuncAcquireFlashOwnership(Handle, Write);
    if (status != VEK_SUCCESS) return status;
    // Set only after the slot succeeded. Marked earlier, a failed acquire would look held: the
    // next acquire would skip the device and a release would give back what was never taken.
    wanted = TRUE;
    return VEK_SUCCESS;
}

VEK_STATUS VekReleaseFlashOwnership(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x10000, "Entering VekReleaseFlashOwnership\n");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_FLASH_INFORMATION &info = Handle->FlashInfo;
    // Releasing what is not held is a success, so clean-up paths may call this without checking
    // first.
    if (!info.FlashReadOwnership && !info.FlashWriteOwnership) {
        VekMaskedDebugPrint(0x80000, "Warning! Trying to release flash ownership that was not acquired!\n");
        return VEK_SUCCESS;
    }
    if (Handle->NdiFunctions.VekFuncReleaseFlashOwnership == nullptr) return VEK_NOT_IMPLEMENTED;
    const VEK_STATUS status = Handle->NdiFunctions.VekFuncReleaseFlashOwnership(Handle);
    // One slot call gives back whichever kind is held, so both flags are cleared together. On a
    // failure they stay set, and a later release tries the device again.
    if (status == VEK_SUCCESS) {
        info.FlashReadOwnership = FALSE;
        info.FlashWriteOwnership = FALSE;
    }
    return status;
}

VEK_STATUS _VekTakeFlashOwnership(VEK_ADAPTER_HANDLE Handle, BOOLEAN Write, VEK_FLASH_OWNERSHIP_STATE *State) {
    *State = VEK_FLASH_OWNERSHIP_STATE{};
    const VEK_FLASH_INFORMATION &info = Handle->FlashInfo;
    const bool write = Write == TRUE;
    // The caller's ownership serves in two cases: it holds write, whatever is asked for, or it
    // holds read and read is asked for. Read held with write asked for goes on to a real acquire.
    if (info.FlashWriteOwnership || (info.FlashReadOwnership && !write)) {
        // Records the kind held, not the kind asked for. When a read is asked for under the
        // caller's write ownership this is 1, so a pause takes write again and the caller does not
        // come out with read only.
        State->Write = info.FlashWriteOwnership ? 1 : 0;
        State->Held = 1;
        // Tells the give-back to leave this ownership alone.
        State->Callers = 1;
        return VEK_SUCCESS;
    }
    // Must be noted before the acquire, whose release of the other kind clears FlashReadOwnership;
    // info refers to the live flags.
    State->RestoreRead = info.FlashReadOwnership ? 1 : 0;  // taking write ownership gives the caller's read back first
    State->Write = write ? 1 : 0;
    const VEK_STATUS status = VekAcquireFlashOwnership(Handle, write ? TRUE : FALSE);
    if (status == VEK_SUCCESS) {
        State->Held = 1;
        return VEK_SUCCESS;
    }
    (void)_VekGiveBackFlashOwnership(Handle, State);
    // Held is still 0 at this point, so the give-back above released nothing and at most took the
    // read ownership again. Its result is dropped, because the caller needs the reason why the
    // take failed.
    return status;
}

VEK_STATUS _VekPauseFlashOwnership(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_OWNERSHIP_STATE *State, UINT32 Milliseconds) {
    // Without ownership there is nothing to let go, so the wait is skipped too.
    if (!State->Held) return VEK_SUCCESS;
    VekReleaseFlashOwnership(Handle);
    VekDelayMilliseconds(Milliseconds);
    const VEK_STATUS status = VekAcquireFlashOwnership(Handle, State->Write ? TRUE : FALSE);
    // If the flash could not be taken again, Held becomes 0 and the later give-back does not
    // release ownership that is gone. RestoreRead is kept, so the caller's read ownership is still
    // tried then.
    State->Held = status == VEK_SUCCESS ? 1 : 0;
    return status;
}

VEK_STATUS _VekGiveBackFlashOwnership(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_OWNERSHIP_STATE *State) {
    // The record is copied and cleared before any work, so a second call finds nothing held and
    // returns success. This is what lets VekFlashOwnershipScope call End() early and again from
    // its destructor.
    const VEK_FLASH_OWNERSHIP_STATE state = *State;
    *State = VEK_FLASH_OWNERSHIP_STATE{};
    VEK_STATUS status = VEK_SUCCESS;
    // Only ownership taken for the operation is released. For a write taken over the caller's
    // read, this releases the write and the step below takes the read again; with Callers set,
    // neither slot is called.
    if (state.Held && !state.Callers) status = VekReleaseFlashOwnership(Handle);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x880000, "The flash ownership could not be given back\n");
        return status;
    }
    // A failure here is only logged: the operation's own ownership was given back, and that is
    // what the status reports. The caller then holds no read ownership, and FlashReadOwnership
    // says so.
    if (state.RestoreRead && VekAcquireFlashOwnership(Handle, FALSE) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x880000, "The caller's flash read ownership could not be taken again\n");
    }
    return VEK_SUCCESS;
}

// ---- Verification and sizes --------------------------------------------------------------------------------------

VEK_STATUS VekVerifyFlash(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Image, UINT32 Size, UINT32 *ErrorOffset,
                          VEK_WRITE_FLASH_CALLBACK Progress) {
    VekMaskedDebugPrint(0x10000, "Enter VekVerifyFlash function\n");
    return _VekDispatch<&VEK_NDI_FUNCTION_TABLE::VekFuncVerifyFlash, VEK_STATUS>(
        VEK_CALL_VekVerifyFlash, Handle, Offset, Image, Size, ErrorOffset, Progress);
}

VEK_STATUS VekVerifyNvm(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, VEK_FLASH_MODULES *FailedModule,
                        UINT32 *ErrorOffset, VEK_WRITE_FLASH_CALLBACK Progress) {
    VekMaskedDebugPrint(0x10000, "Enter VekVerifyNvm function\n");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Image == nullptr) {
        VekMaskedDebugPrint(0xC0000, "%s error: invalid input parameter.\n", "VekVerifyNvm");
        return VEK_INVALID_PARAMETER;
    }
    bool answered = false;
    // The device's own check is preferred because it can name the module that differs; a mismatch
    // it reports is an answer and does not lead to the fallback.
    VEK_STATUS status = TrySlot(Handle->NdiFunctions.VekFuncVerifyNvm, &answered, Handle, Image, Size, FailedModule,
                                ErrorOffset, Progress);
    if (answered) return status;
    // The whole image against the whole flash.
    status = VekVerifyFlash(Handle, 0, Image, Size, ErrorOffset, Progress);
    // A comparison of the whole flash cannot tell which module differs, so the whole image is
    // named. VEK_NOT_IMPLEMENTED means that nothing was compared, so *FailedModule is left as it
    // was, as it is on success.
    if (status != VEK_SUCCESS && status != VEK_NOT_IMPLEMENTED && FailedModule != nullptr) {
        *FailedModule = VEK_GENERIC_FLASH_IMAGE;
    }
    return status;
}

VEK_STATUS VekVerifyNvmModule(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, VEK_FLASH_MODULES Module,
                              UINT32 *ErrorOffset, VEK_WRITE_FLASH_CALLBACK Progress) {
    VEK_STATUS status = 0;
    if (_VekCallRefused(VEK_CALL_VekVerifyNvmModule, Handle, &status, Image, Size, Module, ErrorOffset, Progress)) {
        return status;
    }
    bool answered = false;
    // The generic comparison runs only when this slot is empty or answers VEK_NOT_IMPLEMENTED; by
    // then the common check has passed for the same arguments.
    status = TrySlot(Handle->NdiFunctions.VekFuncVerifyNvmModule, &answered, Handle, Image, Size, Module, ErrorOffset,
                     Progress);
    if (answered) return status;
    // The module of the image against the same module of the flash.
    return _VekGenericVerifyNvmModule(Handle, Image, Size, Module, ErrorOffset, Progress);
}

UINT32 VekGetEepromFlashSize(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x10000, "Enter VekGetEepromFlashSize function\n");
    // The result is the size itself, with no separate status beside it, which is why the dispatch
    // is made for UINT32.
    return _VekDispatch<&VEK_NDI_FUNCTION_TABLE::VekFuncGetEepromFlashSize, UINT32>(VEK_CALL_VekGetEepromFlashSize,
                                                                                   Handle);
}
