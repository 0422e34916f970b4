// One-time-programmable memory: the public calls with their one-way checks and traces, and the generic OTP
// operations that modules store in their 32-bit OTP slots' users.
#include <cstring>
#include <memory>

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekmemory.h"

namespace {

using Table = VEK_NDI_FUNCTION_TABLE;

// Entry traces and status texts use separate topics, so either can be switched on without the
// other.
constexpr UINT32 kEntryMask = 0x10000;
constexpr UINT32 kOtpMask = 0x40000;
constexpr UINT32 kUnitBytes = 4;  // the generic operations move 32-bit units
constexpr UINT32 kReservedTail = 16;  // bytes at the end of the OTP that are never free

// Every result other than 0 is traced with its text.
VEK_STATUS Traced(VEK_STATUS Status) {
    // Hands the status back unchanged, so callers can wrap it in a return. Public calls nest, so
    // one failure can be traced at several levels: a failed size query inside VekReadOtp is
    // printed by both calls.
    if (Status != VEK_SUCCESS) {
        const CHAR *text = VekGetStatusCodeDescription(Status);
        // A code without a description prints an empty text, since a null pointer for %s is
        // undefined.
        VekMaskedDebugPrint(kOtpMask, "%08x - %s\n", Status, text != nullptr ? text : "");
    }
    return Status;
}

// Fixes the result type and picks the function table member at compile time, so each public call
// names only its member, call id and arguments.
template <auto Member, typename... A>
VEK_STATUS Slot(VEK_CALL_ID Id, VEK_ADAPTER_HANDLE Handle, A... Args) {
    return _VekCallSlot<Member, VEK_STATUS>(Id, Handle, Args...);
}

// Availability as the calls that need an OTP ask it: the query's failure, or 0xC5DA0005 when there is none.
VEK_STATUS RequireOtp(VEK_ADAPTER_HANDLE Handle) {
    // Preset to FALSE, so a query that succeeds without writing an answer counts as no OTP. Going
    // through the public call also has the handle checked, which _VekGetOtpSize relies on.
    BOOLEAN available = FALSE;
    const VEK_STATUS status = VekIsOtpAvailable(Handle, &available);
    if (status != VEK_SUCCESS) return status;
    return available == FALSE ? VEK_FEATURE_NOT_ENABLED_IN_HW : VEK_SUCCESS;
}

// Lock blocks of the OTP that its description counts whole.
UINT32 BlockBytes(const VEK_OTP_INFORMATION &Info) {
    // The number of bytes one lock bit covers: units of 4 bytes with 64 units per bit give 256. It
    // is 0 when the description lacks either value, and users must test for that before dividing.
    return static_cast<UINT32>(Info.AccessUnitSizeInBytes) * Info.AccessUnitsPerLockBit;
}

}  // namespace

UINT32 _VekGetOtpLockBitCount(const VEK_OTP_INFORMATION *Info) {
    // Guards the division below, which rounds down: 1000 units with 64 per bit count as 15 bits,
    // and the last 40 units have none.
    if (Info == nullptr || Info->AccessUnitsPerLockBit == 0) return 0;
    return Info->SizeInAccessUnits / Info->AccessUnitsPerLockBit;
}

// ---- Public calls ---------------------------------------------------------------------------------------------------

VEK_STATUS VekInitializeOtp(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(kEntryMask, "Enter VekInitializeOtp function\n");
    // The handle is checked before the slot call, which needs it to reach the function table.
    if (!_VekIsHandleValid(Handle)) return Traced(VEK_INVALID_PARAMETER);
    return Traced(Slot<&Table::VekFuncInitializeOtp>(VEK_CALL_VekInitializeOtp, Handle));
}

VEK_STATUS VekIsOtpAvailable(VEK_ADAPTER_HANDLE Handle, BOOLEAN *Available) {
    VekMaskedDebugPrint(kEntryMask, "Enter VekIsOtpAvailable function\n");
    if (!_VekIsHandleValid(Handle) || Available == nullptr) return Traced(VEK_INVALID_PARAMETER);
    return Traced(Slot<&Table::VekFuncIsOtpAvailable>(VEK_CALL_VekIsOtpAvailable, Handle, Available));
}

// Takes the size from the module's slot without asking for availability first; the generic
// _VekGetOtpSize makes that check itself.
VEK_STATUS VekGetOtpSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    VekMaskedDebugPrint(kEntryMask, "Enter VekGetOtpSize function\n");
    if (!_VekIsHandleValid(Handle) || Size == nullptr) return Traced(VEK_INVALID_PARAMETER);
    return Traced(Slot<&Table::VekFuncGetOtpSize>(VEK_CALL_VekGetOtpSize, Handle, Size));
}

namespace {

// The checks that VekReadOtp and VekWriteOtp share, up to the size rule of each.
VEK_STATUS CheckImageCall(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *Size, BOOLEAN *LockBits,
                          UINT32 *LockBitCount, UINT32 *OtpSize) {
    if (!_VekIsHandleValid(Handle) || Buffer == nullptr || Size == nullptr) return VEK_INVALID_PARAMETER;
    // The flag array and its count come as a pair: both given, or both null when the caller does
    // not want lock bits.
    if ((LockBits == nullptr) != (LockBitCount == nullptr)) return VEK_INVALID_PARAMETER;
    const VEK_STATUS status = VekGetOtpSize(Handle, OtpSize);
    if (status != VEK_SUCCESS) return status;
    // On entry the count is the capacity of the caller's array. It must hold the flags of the
    // whole OTP, so 16 lock bits with room for 15 are refused before anything is transferred.
    if (LockBitCount != nullptr && _VekGetOtpLockBitCount(&Handle->OtpInfo) > *LockBitCount) {
        return VEK_NOT_ENOUGH_SPACE;
    }
    return VEK_SUCCESS;
}

}  // namespace

VEK_STATUS VekReadOtp(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *Size, BOOLEAN *LockBits, UINT32 *LockBitCount) {
    VekMaskedDebugPrint(kEntryMask, "Enter VekReadOtp function\n");
    UINT32 otp_size = 0;
    const VEK_STATUS status = CheckImageCall(Handle, Buffer, Size, LockBits, LockBitCount, &otp_size);
    if (status != VEK_SUCCESS) return Traced(status);
    // The buffer must hold the whole OTP; no partial read is offered here. The slot receives the
    // Size pointer itself, so it can report the number of bytes read, as _VekReadOtp does.
    if (*Size < otp_size) return Traced(VEK_NOT_ENOUGH_SPACE);
    return Traced(Slot<&Table::VekFuncReadOtp>(VEK_CALL_VekReadOtp, Handle, Buffer, Size, LockBits, LockBitCount));
}

// Programs an image and then, where the module supports it, its shadow RAM. The image must stay 8
// bytes short of the OTP: 1024 bytes accept at most 1016. The test for a size below 8 has to come
// first, because the unsigned subtraction would otherwise wrap to a huge limit.
VEK_STATUS VekWriteOtp(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *Size, BOOLEAN *LockBits,
                       UINT32 *LockBitCount) {
    VekMaskedDebugPrint(kEntryMask, "Enter VekWriteOtp function\n");
    // The refusal is asked only for a valid handle; an invalid one falls through to
    // CheckImageCall, which reports it as a bad parameter.
    if (_VekIsHandleValid(Handle) && _VekWriterRefused(VEK_CALL_VekWriteOtp, Handle)) {
        return Traced(VEK_STATUS_NVM_READ_ONLY);
    }
    UINT32 otp_size = 0;
    VEK_STATUS status = CheckImageCall(Handle, Buffer, Size, LockBits, LockBitCount, &otp_size);
    if (status != VEK_SUCCESS) return Traced(status);
    // The last 8 bytes are not the image's; an OTP smaller than that takes no image.
    if (otp_size < 8 || *Size > otp_size - 8) return Traced(VEK_NOT_ENOUGH_SPACE);
    status = Slot<&Table::VekFuncWriteOtp>(VEK_CALL_VekWriteOtp, Handle, Buffer, Size, LockBits, LockBitCount);
    if (status != VEK_SUCCESS) return Traced(status);
    // The shadow RAM step is optional and runs only after the OTP write succeeded, with *Size as
    // the slot left it. If it fails, its status is returned although the OTP is already
    // programmed.
    if (Handle->NdiFunctions.VekFuncWriteOtpToShadowRam != nullptr) {
        return Traced(Handle->NdiFunctions.VekFuncWriteOtpToShadowRam(Handle, Buffer, *Size));
    }
    return VEK_SUCCESS;
}

VEK_STATUS VekReadOtp32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 *Value) {
    VekMaskedDebugPrint(kEntryMask, "Enter VekReadOtp32 function\n");
    // Offset counts bytes and must be a multiple of 4. The argument checks come first, so a bad
    // call ends without asking the module anything.
    if (!_VekIsHandleValid(Handle) || Value == nullptr || Offset % 4 != 0) return Traced(VEK_INVALID_PARAMETER);
    VEK_STATUS status = RequireOtp(Handle);
    if (status != VEK_SUCCESS) return Traced(status);
    UINT32 size = 0;
    status = VekGetOtpSize(Handle, &size);
    if (status != VEK_SUCCESS) return Traced(status);
    // In an OTP of 1024 bytes the last valid offset is 1020.
    if (Offset >= size) return Traced(VEK_INVALID_PARAMETER);
    return Traced(Slot<&Table::VekFuncReadOtp32>(VEK_CALL_VekReadOtp32, Handle, Offset, Value));
}

VEK_STATUS VekWriteOtp32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value) {
    VekMaskedDebugPrint(kEntryMask, "Enter VekWriteOtp32 function\n");
    if (!_VekIsHandleValid(Handle) || Offset % 4 != 0) return Traced(VEK_INVALID_PARAMETER);
    if (_VekWriterRefused(VEK_CALL_VekWriteOtp32, Handle)) return Traced(VEK_STATUS_NVM_READ_ONLY);
    VEK_STATUS status = RequireOtp(Handle);
    if (status != VEK_SUCCESS) return Traced(status);
    UINT32 current = 0;
    // Reading first supplies the present value for the checks below and also brings the range
    // check on Offset, which this function does not repeat.
    status = VekReadOtp32(Handle, Offset, &current);
    if (status != VEK_SUCCESS) return Traced(status);
    // An equal value counts as done and the OTP is not touched, so repeating a finished write
    // succeeds.
    if (current == Value) return VEK_SUCCESS;
    // Finds bits that are set now but clear in the new value. With current 0x0F, a Value of 0x0E
    // leaves 0x01 and is refused, while 0x1F leaves 0 and goes ahead.
    if ((current & ~Value) != 0) return Traced(VEK_OTP_CANNOT_BE_UPDATED);  // a programmed bit cannot be cleared
    return Traced(Slot<&Table::VekFuncWriteOtp32>(VEK_CALL_VekWriteOtp32, Handle, Offset, Value));
}

VEK_STATUS VekGetOtpLockBit(VEK_ADAPTER_HANDLE Handle, UINT32 Index, BOOLEAN *Locked) {
    VekMaskedDebugPrint(kEntryMask, "Enter VekGetOtpLockBit function\n");
    if (!_VekIsHandleValid(Handle) || Locked == nullptr) return Traced(VEK_INVALID_PARAMETER);
    UINT32 size = 0;
    const VEK_STATUS status = VekGetOtpSize(Handle, &size);
    if (status != VEK_SUCCESS) return Traced(status);
    // Index is limited by the size in bytes, not by the number of lock bits. The generic
    // operations pass a byte offset inside the lock block they mean.
    if (Index >= size) return Traced(VEK_INVALID_PARAMETER);
    return Traced(Slot<&Table::VekFuncGetOtpLockBit>(VEK_CALL_VekGetOtpLockBit, Handle, Index, Locked));
}

VEK_STATUS VekSetOtpLockBit(VEK_ADAPTER_HANDLE Handle, UINT32 Index, BOOLEAN Lock) {
    VekMaskedDebugPrint(kEntryMask, "Enter VekSetOtpLockBit function\n");
    if (!_VekIsHandleValid(Handle)) return Traced(VEK_INVALID_PARAMETER);
    if (_VekWriterRefused(VEK_CALL_VekSetOtpLockBit, Handle)) return Traced(VEK_STATUS_NVM_READ_ONLY);
    BOOLEAN current = FALSE;
    // Fetches the present state and also has Index checked against the size.
    const VEK_STATUS status = VekGetOtpLockBit(Handle, Index, &current);
    if (status != VEK_SUCCESS) return Traced(status);
    if (current == Lock) return VEK_SUCCESS;
    // Equal states have returned above, so a set bit here means the caller wants it cleared, which
    // is refused.
    if (current == TRUE) return Lock == TRUE ? VEK_SUCCESS : Traced(VEK_OTP_CANNOT_BE_UPDATED);
    if (current != FALSE || Lock != TRUE) return VEK_SUCCESS;
    // Only the change from unlocked to locked gets this far. The braces make the deduced argument
    // type BOOLEAN, whatever type the constant TRUE has.
    return Traced(Slot<&Table::VekFuncSetOtpLockBit>(VEK_CALL_VekSetOtpLockBit, Handle, Index, BOOLEAN{TRUE}));
}

VEK_STATUS VekGetOtpProtectionStatus(VEK_ADAPTER_HANDLE Handle, BOOLEAN *Protected) {
    VekMaskedDebugPrint(kEntryMask, "Enter VekGetOtpProtectionStatus function\n");
    if (!_VekIsHandleValid(Handle) || Protected == nullptr) return Traced(VEK_INVALID_PARAMETER);
    const VEK_STATUS status = RequireOtp(Handle);
    if (status != VEK_SUCCESS) return Traced(status);
    return Traced(Slot<&Table::VekFuncGetOtpProtectionStatus>(VEK_CALL_VekGetOtpProtectionStatus, Handle, Protected));
}

VEK_STATUS VekGetAvailableOtpSize(VEK_ADAPTER_HANDLE Handle, UINT32 *AvailableSize) {
    VekMaskedDebugPrint(kEntryMask, "Enter VekGetAvailableOtpSize function\n");
    if (!_VekIsHandleValid(Handle) || AvailableSize == nullptr) return Traced(VEK_INVALID_PARAMETER);
    // A failed query and an absent OTP both end in the same code here, whereas
    // VekGetOtpProtectionStatus passes the query's own failure on.
    if (RequireOtp(Handle) != VEK_SUCCESS) return Traced(VEK_FEATURE_NOT_ENABLED_IN_HW);
    return Traced(Slot<&Table::VekFuncGetAvailableOtpSize>(VEK_CALL_VekGetAvailableOtpSize, Handle, AvailableSize));
}

VEK_STATUS VekGetOtpInfoStructure(VEK_ADAPTER_HANDLE Handle, VEK_OTP_INFORMATION *Info) {
    VekMaskedDebugPrint(kEntryMask, "Enter VekGetOtpInfoStructure function\n");
    if (!_VekIsHandleValid(Handle) || Info == nullptr) return Traced(VEK_INVALID_PARAMETER);
    const VEK_STATUS status = RequireOtp(Handle);
    if (status != VEK_SUCCESS) return Traced(status);
    // The description is copied out of the handle without a slot call, so later changes to the
    // caller's structure do not affect the handle.
    std::memcpy(static_cast<void *>(Info), &Handle->OtpInfo, sizeof(VEK_OTP_INFORMATION));
    return VEK_SUCCESS;
}

// ---- Generic operations ---------------------------------------------------------------------------------------------

VEK_STATUS _VekGetOtpSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    VekMaskedDebugPrint(kEntryMask, "Enter _VekGetOtpSize funtion\n");
    if (Size == nullptr) return VEK_INVALID_PARAMETER;
    // Besides availability, this has the handle checked before its description is read below. The
    // size is the product of the two fields: 256 units of 4 bytes make 1024.
    const VEK_STATUS status = RequireOtp(Handle);
    if (status != VEK_SUCCESS) return status;
    *Size = static_cast<UINT32>(Handle->OtpInfo.AccessUnitSizeInBytes) * Handle->OtpInfo.SizeInAccessUnits;
    return VEK_SUCCESS;
}

// Builds the byte image from 32-bit reads and collects the lock flags on the way. On entry *Size
// is the buffer's capacity; on return it is the number of bytes stored, also after a failure part
// way.
VEK_STATUS _VekReadOtp(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *Size, BOOLEAN *LockBits, UINT32 *LockCount) {
    VekMaskedDebugPrint(kEntryMask, "Enter _VekReadOtp funtion\n");
    if (Buffer == nullptr || Size == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 size = 0;
    // A failure does not return at once: it keeps the loop from running, so both counts are set to
    // 0 before the status goes back.
    VEK_STATUS status = VekGetOtpSize(Handle, &size);
    if (size > *Size) size = *Size;  // never past the caller's buffer
    const VEK_OTP_INFORMATION &info = Handle->OtpInfo;
    const UINT32 block = BlockBytes(info), locks = _VekGetOtpLockBitCount(&info);
    UINT32 done = 0, locks_read = 0, unit = 0;
    for (UINT32 i = 0; status == VEK_SUCCESS && i < size; ++i) {
        // Every fourth byte fetches a new unit, and the next three bytes are served from it. A
        // description with another unit size is refused, since the offsets here assume 4 bytes.
        if (i % kUnitBytes == 0) {
            if (info.AccessUnitSizeInBytes != kUnitBytes) {
                status = VEK_FEATURE_NOT_ENABLED_IN_HW;
                break;
            }
            status = VekReadOtp32(Handle, i, &unit);
            if (status != VEK_SUCCESS) break;
        }
        // The flag is read at the first byte of each block, so with 256-byte blocks at 0, 256 and
        // 512. The count test keeps a partial block at the end from writing past the flags the
        // description allows for.
        if (LockBits != nullptr && block != 0 && i % block == 0 && locks_read < locks) {
            status = VekGetOtpLockBit(Handle, i, &LockBits[locks_read]);
            if (status != VEK_SUCCESS) break;
            ++locks_read;
        }
        // The lowest byte comes first: 0x44332211 is stored as 11, 22, 33, 44.
        Buffer[i] = static_cast<UINT8>(unit >> (8 * (i % kUnitBytes)));
        done = i + 1;
    }
    *Size = done;
    if (LockCount != nullptr) *LockCount = locks_read;
    return Traced(status);
}

// Gathers bytes into 32-bit words and programs them through VekWriteOtp32, so each word passes the
// check against clearing bits. There is no rollback: units programmed before a failure stay
// programmed.
VEK_STATUS _VekWriteOtp(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *Size, BOOLEAN *LockBits, UINT32 *LockCount) {
    VekMaskedDebugPrint(kEntryMask, "Enter _VekWriteOtp funtion\n");
    if (Buffer == nullptr || Size == nullptr) return VEK_INVALID_PARAMETER;
    if (_VekNvmWriteRefused(Handle, "OTP write")) return VEK_STATUS_NVM_READ_ONLY;
    UINT32 otp_size = 0;
    VEK_STATUS status = VekGetOtpSize(Handle, &otp_size);
    // Only the bytes the buffer holds are written; a unit it covers in part keeps the OTP's other bytes.
    const UINT32 size = otp_size < *Size ? otp_size : *Size;
    const VEK_OTP_INFORMATION &info = Handle->OtpInfo;
    const UINT32 block = BlockBytes(info), locks = _VekGetOtpLockBitCount(&info);
    UINT32 done = 0, locks_set = 0, word = 0;
    for (UINT32 i = 0; status == VEK_SUCCESS && i < size; ++i) {
        if (info.AccessUnitSizeInBytes != kUnitBytes) {
            status = VEK_FEATURE_NOT_ENABLED_IN_HW;
            break;
        }
        const UINT32 shift = 8 * (i % kUnitBytes);
        // Replaces one byte of the word in the same order that _VekReadOtp uses; the third byte of
        // a unit goes to bits 16 to 23.
        word = (word & ~(0xFFu << shift)) | static_cast<UINT32>(Buffer[i]) << shift;
        const bool unit_ends = i % kUnitBytes == kUnitBytes - 1;
        // Handles an image that ends inside a unit. With 6 bytes, i is 5 and shift is 8, so kept
        // is 0xFFFF0000 and bytes 6 and 7 come from the OTP. Zeros there could look like clearing
        // programmed bits, which VekWriteOtp32 refuses. As a full unit never gets here, the shift
        // stays at 24 or less.
        if (!unit_ends && i + 1 == size) {
            UINT32 current = 0;
            status = VekReadOtp32(Handle, i - i % kUnitBytes, &current);
            if (status != VEK_SUCCESS) break;
            const UINT32 kept = ~0u << (shift + 8);
            word = (word & ~kept) | (current & kept);
        }
        if (unit_ends || i + 1 == size) {
            // Subtracting the remainder gives the start of the unit, as VekWriteOtp32 accepts only
            // multiples of 4.
            status = VekWriteOtp32(Handle, i - i % kUnitBytes, word);
            if (status != VEK_SUCCESS) break;
            word = 0;
        }
        // Waits for the last byte of a block, 255 for a 256-byte block, so that a block is locked
        // only after its data is written. A block the image covers only in part keeps its lock
        // state. A FALSE flag for a block that is already locked stops the write with an error.
        if (LockBits != nullptr && block != 0 && i % block == block - 1 && locks_set < locks) {
            status = VekSetOtpLockBit(Handle, i, LockBits[locks_set]);
            if (status != VEK_SUCCESS) break;
            ++locks_set;
        }
        done = i + 1;
    }
    *Size = done;
    if (LockCount != nullptr) *LockCount = locks_set;
    return Traced(status);
}

// Measures the first unbroken run of unlocked, all-zero units before the reserved tail. With 1024
// bytes, 4-byte units, no locks and the first 100 bytes in use, the scan ends at 1008 and the
// result is 908. Free units after a later gap are not counted.
VEK_STATUS _VekGetAvailableOtpSize(VEK_ADAPTER_HANDLE Handle, UINT32 *AvailableSize) {
    VekMaskedDebugPrint(kEntryMask, "_Enter VekGetAvailableOtpSize funtion\n");
    if (AvailableSize == nullptr) return VEK_INVALID_PARAMETER;
    *AvailableSize = 0;
    UINT32 size = 0;
    if (VekGetOtpSize(Handle, &size) != VEK_SUCCESS || size == 0) return VEK_FEATURE_NOT_ENABLED_IN_HW;
    const VEK_OTP_INFORMATION &info = Handle->OtpInfo;
    UINT32 locks = _VekGetOtpLockBitCount(&info);
    struct Free {
        // The deleter returns both buffers on every exit path, including the early returns below.
        void operator()(void *Memory) const { _VekFreeMemory(Memory, __FILE__, __LINE__); }
    };
    std::unique_ptr<UINT8, Free> image(static_cast<UINT8 *>(_VekAllocateMemory(size, __FILE__, __LINE__)));
    // Without lock bits one byte is still requested, so that a null result can only mean a failed
    // allocation.
    std::unique_ptr<BOOLEAN, Free> flags(
        static_cast<BOOLEAN *>(_VekAllocateMemory(locks == 0 ? 1 : locks * sizeof(BOOLEAN), __FILE__, __LINE__)));
    if (image == nullptr || flags == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    UINT32 read = size;
    // VekReadOtp insists on room for the whole OTP, hence the full-size image. The variable locks
    // goes in as the capacity and may come back as the number of flags read.
    const VEK_STATUS status = VekReadOtp(Handle, image.get(), &read, flags.get(), &locks);
    if (status != VEK_SUCCESS) return status;

    const UINT32 unit = info.AccessUnitSizeInBytes, block = BlockBytes(info);
    // An OTP no larger than the tail has nothing free, which is a success with 0. The test also
    // prevents the subtraction below from wrapping, and a unit of 0 would keep the loop from
    // advancing.
    if (unit == 0 || size <= kReservedTail) return VEK_SUCCESS;
    const UINT32 end = size - kReservedTail;
    UINT32 run = 0;
    bool started = false;
    // The header has no step because the paths advance differently: by a whole block past a lock,
    // by one unit otherwise.
    for (UINT32 at = 0; at + unit <= end;) {
        const UINT32 index = block != 0 ? at / block : 0;
        // Units beyond the last whole block have no flag in the array, so the index test treats
        // them as unlocked.
        if (block != 0 && index < locks && flags.get()[index] != FALSE) {
            // A locked block ends a run that has begun; before that it is skipped whole, so a
            // locked block at 256 moves the scan to 512.
            if (started) break;
            at = (index + 1) * block;
            continue;
        }
        bool used = false;
        // One nonzero byte marks the unit as used. Data programmed as all zeros cannot be told
        // from free space.
        for (UINT32 k = 0; k < unit; ++k) used = used || image.get()[at + k] != 0;
        if (used) {
            if (started) break;
        } else {
            started = true;
            run += unit;
        }
        at += unit;
    }
    *AvailableSize = run;
    return VEK_SUCCESS;
}
