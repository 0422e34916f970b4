// PHY, I2C and PHY non-volatile memory: register traces, the mPHY mode entry traces, the PHY NVM
// descriptions with their range checks, PHY flash ownership and the PHY identification NVM.
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekphy.h"

namespace {

using Table = VEK_NDI_FUNCTION_TABLE;

// Register traces keep reads and writes apart: reads, failed ones included, go out under 0x80 and
// writes under 0x100.
constexpr UINT32 kPhyReadMask = 0x80;
constexpr UINT32 kPhyWriteMask = 0x100;
// This is 0x80000 | 0x100 | 0x80: the read bit, the write bit and the bit that the flash ownership
// warnings use, so a range failure carries all three whichever direction the access had.
constexpr UINT32 kRangeMask = 0x80180;

}  // namespace

// ---- Registers -------------------------------------------------------------------------------------------------

VEK_STATUS VekReadPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT16 *Value) {
    VEK_STATUS status = VEK_SUCCESS;
    // A refused call ends here with the status that the check stored. The slot is not reached and
    // neither trace below is printed.
    if (_VekCallRefused(VEK_CALL_VekReadPhyRegister16, Handle, &status, Offset, Value)) return status;
    status = _VekCallSlot<&Table::VekFuncReadPhyRegister16, VEK_STATUS>(VEK_CALL_VekReadPhyRegister16, Handle,
                                                                          Offset, Value);
    // *Value is looked at only after success, because a failed slot need not have written it; the
    // failure trace therefore names the offset alone.
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(kPhyReadMask, "Read PHY Register offset 0x%08x = 0x%04x\n", Offset, *Value);
    } else {
        VekMaskedDebugPrint(kPhyReadMask, "FAILED to read PHY Register offset 0x%08x\n", Offset);
    }
    return status;
}

// Works like VekReadPhyRegister16, with the page handed to the slot ahead of the offset and named
// in both traces, since the offset alone does not identify a paged register.
VEK_STATUS VekReadPhyRegister16Ex(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Offset, UINT16 *Value) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekReadPhyRegister16Ex, Handle, &status, Page, Offset, Value)) return status;
    status = _VekCallSlot<&Table::VekFuncReadPhyRegister16Ex, VEK_STATUS>(VEK_CALL_VekReadPhyRegister16Ex, Handle,
                                                                            Page, Offset, Value);
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(kPhyReadMask, "Read PHY Register page 0x%04x, offset 0x%08x = 0x%04x\n", Page, Offset,
                            *Value);
    } else {
        VekMaskedDebugPrint(kPhyReadMask, "FAILED to read PHY Register page 0x%04x, offset 0x%08x\n", Page, Offset);
    }
    return status;
}

// The value is 32 bits wide here. The %04x in the trace is a minimum width and cuts nothing: 0x5
// prints as 0x0005 and 0x12345678 prints in full.
VEK_STATUS VekReadMphyRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekReadMphyRegister32, Handle, &status, Offset, Value)) return status;
    status = _VekCallSlot<&Table::VekFuncReadMphyRegister32, VEK_STATUS>(VEK_CALL_VekReadMphyRegister32, Handle,
                                                                           Offset, Value);
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(kPhyReadMask, "Read mPHY Register offset 0x%08x = 0x%04x\n", Offset, *Value);
    } else {
        VekMaskedDebugPrint(kPhyReadMask, "FAILED to read mPHY Register offset 0x%08x\n", Offset);
    }
    return status;
}

// The trace shows the value that was handed to the slot. Nothing is read back, so the line proves
// that the slot reported success and not what the register now holds.
VEK_STATUS VekWritePhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT16 Value) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekWritePhyRegister16, Handle, &status, Offset, Value)) return status;
    status = _VekCallSlot<&Table::VekFuncWritePhyRegister16, VEK_STATUS>(VEK_CALL_VekWritePhyRegister16, Handle,
                                                                           Offset, Value);
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(kPhyWriteMask, "Write PHY Register offset 0x%08x = 0x%04x\n", Offset, Value);
    } else {
        VekMaskedDebugPrint(kPhyWriteMask, "FAILED to Write PHY Register offset 0x%08x\n", Offset);
    }
    return status;
}

// Paged form of VekWritePhyRegister16. Page, offset and value must keep this order in the refusal
// check and in the slot call, since the neighbouring integer arguments would convert silently if
// swapped.
VEK_STATUS VekWritePhyRegister16Ex(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Offset, UINT16 Value) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekWritePhyRegister16Ex, Handle, &status, Page, Offset, Value)) return status;
    status = _VekCallSlot<&Table::VekFuncWritePhyRegister16Ex, VEK_STATUS>(VEK_CALL_VekWritePhyRegister16Ex,
                                                                             Handle, Page, Offset, Value);
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(kPhyWriteMask, "Write PHY Register page 0x%04x, offset 0x%08x = 0x%04x\n", Page, Offset,
                            Value);
    } else {
        VekMaskedDebugPrint(kPhyWriteMask, "FAILED to Write PHY Register page 0x%04x, offset 0x%08x\n", Page, Offset);
    }
    return status;
}

// Flag goes to the refusal check and on to the slot unchanged. It does not appear in the trace, so
// two writes that differ only in Flag leave the same line.
VEK_STATUS VekWriteMphyRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value, BOOLEAN Flag) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekWriteMphyRegister32, Handle, &status, Offset, Value, Flag)) return status;
    status = _VekCallSlot<&Table::VekFuncWriteMphyRegister32, VEK_STATUS>(VEK_CALL_VekWriteMphyRegister32, Handle,
                                                                            Offset, Value, Flag);
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(kPhyWriteMask, "Write mPHY Register offset 0x%08x = 0x%04x\n", Offset, Value);
    } else {
        VekMaskedDebugPrint(kPhyWriteMask, "FAILED to Write mPHY Register offset 0x%08x\n", Offset);
    }
    return status;
}

// ---- mPHY modes ------------------------------------------------------------------------------------------------

VEK_STATUS VekSetMphyGbeMode(VEK_ADAPTER_HANDLE Handle) {
    // The entry trace comes before the handle is checked, so it appears even for a call that the
    // dispatch then refuses. The outcome is not traced here; it is seen only in the returned
    // status.
    VekMaskedDebugPrint(0x10000, "Enter VekSetMphyGbeMode function\n");
    return _VekDispatch<&Table::VekFuncSetMphyGbeMode, VEK_STATUS>(VEK_CALL_VekSetMphyGbeMode, Handle);
}

VEK_STATUS VekSetMphyHorviMode(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x10000, "Enter VekSetMphyHorviMode function\n");
    // The call id and the table member must name the same function: the member picks the slot,
    // while the id tells the dispatcher which call it is handling.
    return _VekDispatch<&Table::VekFuncSetMphyHorviMode, VEK_STATUS>(VEK_CALL_VekSetMphyHorviMode, Handle);
}

VEK_STATUS VekSetMphyLoopbackInHorviMode(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x10000, "Enter VekSetMphyLoopbackInHorviMode function\n");
    return _VekDispatch<&Table::VekFuncSetMphyLoopbackInHorviMode, VEK_STATUS>(VEK_CALL_VekSetMphyLoopbackInHorviMode,
                                                                               Handle);
}

// ---- Identity ------------------------------------------------------------------------------------------------------

VEK_STATUS VekGetPhyVendor(VEK_ADAPTER_HANDLE Handle, UINT16 *Vendor) {
    // Both arguments are checked here because the status of VekGetPhyId is dropped below and could
    // not report them. On this path *Vendor is left as it was.
    if (!_VekIsHandleValid(Handle) || Vendor == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 id = 0;
    // The vendor is the upper half of the 32-bit id: 0x12345678 gives 0x1234. Because id starts at
    // 0 and the status is ignored, a failed query still ends in VEK_SUCCESS.
    VekGetPhyId(Handle, &id);  // a family without a PHY id reports vendor 0
    *Vendor = static_cast<UINT16>(id >> 16);
    return VEK_SUCCESS;
}

// Returns the type stored in the adapter structure without touching hardware. The return type has
// no room for a status, so a bad handle is answered with VEK_PHY_NO_NVM.
VEK_PHY_NVM_TYPE VekGetPhyNvmType(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_PHY_NO_NVM;
    return Handle->PhyInfo.NvmType;
}

// ---- PHY NVM descriptions ----------------------------------------------------------------------------------------

VEK_STATUS VekGetPhyFlashInfo(VEK_ADAPTER_HANDLE Handle, VEK_PHY_FLASH_INFO *Info) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekGetPhyFlashInfo, Handle, &status, Info)) return status;
    // Detection runs only while Detected is FALSE; after that the stored description is copied and
    // status keeps its initial VEK_SUCCESS. This function does not set Detected, so detection is
    // tried again on each call until the flag changes.
    if (Handle->PhyInfo.FlashInfo.Detected == FALSE) {
        status = _VekCallSlot<&Table::VekFuncDetectPhyFlash, VEK_STATUS>(VEK_CALL_VekGetPhyFlashInfo, Handle);
    }
    *Info = Handle->PhyInfo.FlashInfo;  // also after a failed detection
    return status;
}

// EEPROM counterpart of VekGetPhyFlashInfo, with its own Detected flag, so detecting one kind of
// memory leaves the other untested. The stored description is copied whatever detection returned,
// which makes the status the only sign of failure.
VEK_STATUS VekGetPhyEepromInfo(VEK_ADAPTER_HANDLE Handle, VEK_PHY_EEPROM_INFO *Info) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekGetPhyEepromInfo, Handle, &status, Info)) return status;
    if (Handle->PhyInfo.EepromInfo.Detected == FALSE) {
        status = _VekCallSlot<&Table::VekFuncDetectPhyEeprom, VEK_STATUS>(VEK_CALL_VekGetPhyEepromInfo, Handle);
    }
    *Info = Handle->PhyInfo.EepromInfo;
    return status;
}

VEK_STATUS VekGetPhyFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    // Size needs its own test: the call below is given the address of a local, which is never
    // null, so a null Size would go unnoticed there.
    if (!_VekIsHandleValid(Handle) || Size == nullptr) return VEK_INVALID_PARAMETER;
    // Zeroing the local means that a call refused before the copy reports size 0 rather than stack
    // contents.
    VEK_PHY_FLASH_INFO info{};
    const VEK_STATUS status = VekGetPhyFlashInfo(Handle, &info);
    *Size = info.Size;
    return status;
}

// Same steps as VekGetPhyFlashSize. *Size is written even when the status is a failure, so callers
// must look at the status before relying on the number.
VEK_STATUS VekGetPhyEepromSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    if (!_VekIsHandleValid(Handle) || Size == nullptr) return VEK_INVALID_PARAMETER;
    VEK_PHY_EEPROM_INFO info{};
    const VEK_STATUS status = VekGetPhyEepromInfo(Handle, &info);
    *Size = info.Size;
    return status;
}

// ---- Range checks of the PHY NVM accessors ----------------------------------------------------------------------

namespace {

// Selects which size an access is measured against. It must agree with the slot named in the same
// accessor, or an EEPROM access would be checked against the flash size.
enum class PhyNvm { Eeprom, Flash };

// The size comes through the public getters, so the first range check on an adapter may run the
// detection slot before the access itself.
VEK_STATUS NvmSize(VEK_ADAPTER_HANDLE Handle, PhyNvm Kind, UINT32 *Size) {
    return Kind == PhyNvm::Flash ? VekGetPhyFlashSize(Handle, Size) : VekGetPhyEepromSize(Handle, Size);
}

// An access of `Width` bytes at `Offset` must lie inside the NVM; the sum is taken in 64 bits so that an offset
// near 4 GB cannot wrap into range.
VEK_STATUS CheckAccess(VEK_ADAPTER_HANDLE Handle, PhyNvm Kind, UINT32 Offset, UINT32 Width) {
    UINT32 size = 0;
    const VEK_STATUS status = NvmSize(Handle, Kind, &size);
    // A failed size query is returned as it is, so that a detection error does not turn into a
    // range error.
    if (status != VEK_SUCCESS) return status;
    // The end of the access may equal the size. With a size of 0x10000, offset 0xFFFF passes at
    // width 1 (0x10000) and is refused at width 2 (0x10001). A size of 0 refuses each accessor, as
    // their widths start at 1.
    if (static_cast<UINT64>(Offset) + Width > size) {
        VekMaskedDebugPrint(kRangeMask, Kind == PhyNvm::Flash ? "Specified offset is not in range of flash.\n"
                                                              : "Specified offset is not in range of Eeprom.\n");
        return VEK_INVALID_PARAMETER;
    }
    return VEK_SUCCESS;
}

VEK_STATUS CheckImageWrite(VEK_ADAPTER_HANDLE Handle, PhyNvm Kind, UINT32 ImageSize) {
    UINT32 size = 0;
    const VEK_STATUS status = NvmSize(Handle, Kind, &size);
    if (status != VEK_SUCCESS) return status;
    // An image may be smaller than the memory or fill it exactly; only a larger one is refused. An
    // image size of 0 passes this test and is left to the slot.
    if (ImageSize > size) {
        VekMaskedDebugPrint(kRangeMask, "Flash size is too small to fit image.\n");
        return VEK_INVALID_PARAMETER;
    }
    return VEK_SUCCESS;
}

VEK_STATUS CheckImageRead(VEK_ADAPTER_HANDLE Handle, PhyNvm Kind, UINT32 BufferSize) {
    UINT32 size = 0;
    const VEK_STATUS status = NvmSize(Handle, Kind, &size);
    if (status != VEK_SUCCESS) return status;
    // The reverse of the write test: the buffer must have room for the whole memory, because a
    // read has no shorter form. For a size of 0x8000, a buffer of 0x7FFF bytes is refused and one
    // of 0x8000 or more is accepted.
    if (BufferSize < size) {
        VekMaskedDebugPrint(kRangeMask, "Buffer is too small to fit image.\n");
        return VEK_INVALID_PARAMETER;
    }
    return VEK_SUCCESS;
}

// The dispatch rule with a range check between the argument checks and the slot.
template <auto Member, typename Check, typename... A>
VEK_STATUS Checked(VEK_CALL_ID Id, VEK_ADAPTER_HANDLE Handle, Check RangeCheck, A... Args) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(Id, Handle, &status, Args...)) return status;
    // This must follow the refusal check, since the range check uses the handle to find the size
    // and may start detection. The lambda holds the accessor's parameters by reference, which
    // works because it runs before the accessor returns.
    status = RangeCheck();
    if (status != VEK_SUCCESS) return status;
    // Reached only when both checks have passed; the slot gets the arguments in the order in which
    // the accessor listed them after the lambda.
    return _VekCallSlot<Member, VEK_STATUS>(Id, Handle, Args...);
}

}  // namespace

// ---- PHY flash ------------------------------------------------------------------------------------------------------

VEK_STATUS VekAcquirePhyFlashOwnership(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return _VekBadHandleResult(VEK_CALL_VekAcquirePhyFlashOwnership);
    // Ownership is a flag and not a count. After two acquires, the first release gives the flash
    // up and the second only prints a warning, so nested users cannot each rely on their own pair.
    if (Handle->PhyInfo.FlashInfo.FlashAcquired != FALSE) {
        VekMaskedDebugPrint(0x80000, "Warning! Trying to reacquire PHY flash ownership!\n");
        return VEK_SUCCESS;
    }
    const VEK_STATUS status = _VekCallSlot<&Table::VekFuncAcquirePhyFlashOwnership, VEK_STATUS>(
        VEK_CALL_VekAcquirePhyFlashOwnership, Handle);
    // The flag follows the slot's success, so a failed acquire leaves it FALSE and the next call
    // tries the slot again.
    if (status == VEK_SUCCESS) Handle->PhyInfo.FlashInfo.FlashAcquired = TRUE;
    return status;
}

VEK_STATUS VekReleasePhyFlashOwnership(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return _VekBadHandleResult(VEK_CALL_VekReleasePhyFlashOwnership);
    // Releasing what is not held is answered with VEK_SUCCESS and without calling the slot, so
    // cleanup code may call this without knowing whether the acquire worked.
    if (Handle->PhyInfo.FlashInfo.FlashAcquired == FALSE) {
        VekMaskedDebugPrint(0x80000, "Warning! Trying to release flash ownership that was not acquired!\n");
        return VEK_SUCCESS;
    }
    const VEK_STATUS status = _VekCallSlot<&Table::VekFuncReleasePhyFlashOwnership, VEK_STATUS>(
        VEK_CALL_VekReleasePhyFlashOwnership, Handle);
    // After a failed release the flag stays TRUE, so the adapter still counts as owner and the
    // release can be repeated.
    if (status == VEK_SUCCESS) Handle->PhyInfo.FlashInfo.FlashAcquired = FALSE;
    return status;
}

// The pattern for the flash accessors: arguments, then range, then slot. FlashAcquired is not
// consulted along this path.
VEK_STATUS VekWritePhyFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 Value) {
    return Checked<&Table::VekFuncWritePhyFlash8>(
        VEK_CALL_VekWritePhyFlash8, Handle, [&] { return CheckAccess(Handle, PhyNvm::Flash, Offset, 1); }, Offset,
        Value);
}

// Two bytes must fit, so the last offset accepted is the size minus 2: for 0x1000 bytes, 0xFFE
// passes and 0xFFF is refused. Alignment is not part of this check.
VEK_STATUS VekWritePhyFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT16 Value) {
    return Checked<&Table::VekFuncWritePhyFlash16>(
        VEK_CALL_VekWritePhyFlash16, Handle, [&] { return CheckAccess(Handle, PhyNvm::Flash, Offset, 2); }, Offset,
        Value);
}

// The literal width must match the type of Value; four bytes put the last accepted offset at the
// size minus 4.
VEK_STATUS VekWritePhyFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value) {
    return Checked<&Table::VekFuncWritePhyFlash32>(
        VEK_CALL_VekWritePhyFlash32, Handle, [&] { return CheckAccess(Handle, PhyNvm::Flash, Offset, 4); }, Offset,
        Value);
}

// The Value pointer is among the arguments given to the refusal check, which therefore sees it
// before the size is looked up. When either check fails, the read slot is never called.
VEK_STATUS VekReadPhyFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Value) {
    return Checked<&Table::VekFuncReadPhyFlash8>(
        VEK_CALL_VekReadPhyFlash8, Handle, [&] { return CheckAccess(Handle, PhyNvm::Flash, Offset, 1); }, Offset,
        Value);
}

VEK_STATUS VekReadPhyFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT16 *Value) {
    return Checked<&Table::VekFuncReadPhyFlash16>(
        VEK_CALL_VekReadPhyFlash16, Handle, [&] { return CheckAccess(Handle, PhyNvm::Flash, Offset, 2); }, Offset,
        Value);
}

VEK_STATUS VekReadPhyFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 *Value) {
    return Checked<&Table::VekFuncReadPhyFlash32>(
        VEK_CALL_VekReadPhyFlash32, Handle, [&] { return CheckAccess(Handle, PhyNvm::Flash, Offset, 4); }, Offset,
        Value);
}

// An image that is too large is refused before the slot runs, so no part of it is written. Flag
// and Callback are passed through without being looked at.
VEK_STATUS VekWritePhyFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, BOOLEAN Flag,
                                 VEK_WRITE_FLASH_CALLBACK Callback) {
    return Checked<&Table::VekFuncWritePhyFlashImage>(
        VEK_CALL_VekWritePhyFlashImage, Handle, [&] { return CheckImageWrite(Handle, PhyNvm::Flash, Size); }, Image,
        Size, Flag, Callback);
}

// Size is the capacity of Buffer and not a wished-for length: anything below the full flash size
// is refused.
VEK_STATUS VekReadPhyFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 Size,
                                VEK_WRITE_FLASH_CALLBACK Callback) {
    return Checked<&Table::VekFuncReadPhyFlashImage>(
        VEK_CALL_VekReadPhyFlashImage, Handle, [&] { return CheckImageRead(Handle, PhyNvm::Flash, Size); }, Buffer,
        Size, Callback);
}

// ---- PHY EEPROM -----------------------------------------------------------------------------------------------------

VEK_STATUS VekWritePhyEeprom8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 Value) {
    // The EEPROM accessors share the flash path and differ in the PhyNvm kind and the slot, which
    // have to be changed together.
    return Checked<&Table::VekFuncWritePhyEeprom8>(
        VEK_CALL_VekWritePhyEeprom8, Handle, [&] { return CheckAccess(Handle, PhyNvm::Eeprom, Offset, 1); }, Offset,
        Value);
}

VEK_STATUS VekReadPhyEeprom8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Value) {
    return Checked<&Table::VekFuncReadPhyEeprom8>(
        VEK_CALL_VekReadPhyEeprom8, Handle, [&] { return CheckAccess(Handle, PhyNvm::Eeprom, Offset, 1); }, Offset,
        Value);
}

// Size is held against the EEPROM size, which may trigger EEPROM detection first; a detection
// failure is then returned in place of the write's status.
VEK_STATUS VekWritePhyEepromImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, BOOLEAN Flag,
                                  VEK_WRITE_FLASH_CALLBACK Callback) {
    return Checked<&Table::VekFuncWritePhyEepromImage>(
        VEK_CALL_VekWritePhyEepromImage, Handle, [&] { return CheckImageWrite(Handle, PhyNvm::Eeprom, Size); },
        Image, Size, Flag, Callback);
}

VEK_STATUS VekReadPhyEepromImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 Size,
                                 VEK_WRITE_FLASH_CALLBACK Callback) {
    return Checked<&Table::VekFuncReadPhyEepromImage>(
        VEK_CALL_VekReadPhyEepromImage, Handle, [&] { return CheckImageRead(Handle, PhyNvm::Eeprom, Size); }, Buffer,
        Size, Callback);
}

// ---- PHY identification NVM -------------------------------------------------------------------------------------

namespace {

template <auto Member, typename... A>
VEK_STATUS PhyIdNvmCall(VEK_CALL_ID Id, VEK_ADAPTER_HANDLE Handle, A... Args) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(Id, Handle, &status, Args...)) return status;
    // Support is asked after the refusal check because the question needs a usable handle. Only
    // the exact value TRUE counts as support.
    if (VekIsPhyIdNvmSupported(Handle) != TRUE) return VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE;
    return _VekCallSlot<Member, VEK_STATUS>(Id, Handle, Args...);
}

}  // namespace

// Unlike the flash and EEPROM accessors, this group makes no range check here: Offset reaches the
// slot as given once support is confirmed.
VEK_STATUS VekWritePhyIdNvm8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 Value) {
    return PhyIdNvmCall<&Table::VekFuncWritePhyIdNvm8>(VEK_CALL_VekWritePhyIdNvm8, Handle, Offset, Value);
}

VEK_STATUS VekReadPhyIdNvm8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Value) {
    return PhyIdNvmCall<&Table::VekFuncReadPhyIdNvm8>(VEK_CALL_VekReadPhyIdNvm8, Handle, Offset, Value);
}

VEK_STATUS VekWritePhyIdNvmImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size,
                                 VEK_WRITE_FLASH_CALLBACK Callback) {
    return PhyIdNvmCall<&Table::VekFuncWritePhyIdNvmImage>(VEK_CALL_VekWritePhyIdNvmImage, Handle, Image, Size,
                                                           Callback);
}

// Size is passed on without being compared with the size of the memory, so the slot is the one
// that has to judge whether Buffer is large enough.
VEK_STATUS VekReadPhyIdNvmImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 Size,
                                VEK_WRITE_FLASH_CALLBACK Callback) {
    return PhyIdNvmCall<&Table::VekFuncReadPhyIdNvmImage>(VEK_CALL_VekReadPhyIdNvmImage, Handle, Buffer, Size,
                                                          Callback);
}
