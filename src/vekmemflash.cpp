// Memory-mapped flash access.
#include "vekmemflash.h"

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vekserialflash.h"

namespace {

// Reads and writes flash through the adapter's mapped window, one register access per unit, and
// reads longer ranges by joining the window's part with a bit-banged remainder. The public unit
// calls are thin shells over MemRead and MemWrite, which check the handle, let WindowAt turn the
// index into an address and then touch the card. The WithSemaphore calls wrap those plain calls in
// WithOwnership, so ownership is held around the access. The range read takes ownership once and
// pauses it after each span of this many bytes.
constexpr UINT32 kOwnershipSpan = 4096;
constexpr UINT32 kOwnershipPauseMilliseconds = 5;

// The status of VekGetFlashSize is dropped; if it stores nothing the size stays 0, and WindowAt
// then refuses every access.
UINT32 WindowSize(VEK_ADAPTER_HANDLE Handle) {
    UINT32 size = 0;
    VekGetFlashSize(Handle, &size);
    return size;
}

// The window address of an access of `Width` bytes at `ByteIndex`, or NULL when it is not wholly inside the
// flash nor wholly inside the mapping the adapter keeps at its flash address (an adapter whose flash address maps
// a flash controller's registers, not a window, has fewer mapped bytes than flash).
UINT8 *WindowAt(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Width) {
    // Handle is dereferenced here without a check, so callers must have validated it first, as
    // MemRead, MemWrite and WithOwnership do.
    const UINT32 window = WindowSize(Handle);
    auto *mapped = static_cast<UINT8 *>(Handle->FlashInfo.MappedFlashAddress);
    // The sum is made in 64 bits so that it can't wrap: index 0xFFFFFFFE with width 4 ends at
    // 0x100000002, not at 2, and is refused.
    const UINT64 end = static_cast<UINT64>(ByteIndex) + Width;
    if (mapped == nullptr || end > window || end > _VekMappedBytesFrom(mapped)) return nullptr;
    return mapped + ByteIndex;
}

// T sets both the width checked against the window and the width of the register access. *Value is
// written only after all checks passed.
template <typename T>
VEK_STATUS MemRead(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, T *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    UINT8 *at = WindowAt(Handle, ByteIndex, sizeof(T));
    if (Value == nullptr || at == nullptr) return VEK_INVALID_PARAMETER;
    if constexpr (sizeof(T) == 1) {
        *Value = VekReadRegister8(at);
    } else if constexpr (sizeof(T) == 2) {
        *Value = VekReadRegister16(at);
    } else {
        *Value = VekReadRegister32(at);
    }
    return VEK_SUCCESS;
}

// A window write is a bus cycle: a parallel part's identification cycle sends its commands through it on any open;
// everything else written through the window is refused on a read-only open.
template <typename T>
VEK_STATUS MemWrite(VEK_CALL_ID Id, VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, T Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (!_VekFlashIdCycleRunning(Handle)) {
        // Filled by _VekCoreCallRefused and handed to the caller when it answers true; the Id
        // tells it which public call is asking.
        VEK_STATUS refused = VEK_SUCCESS;
        if (_VekCoreCallRefused(Id, Handle, &refused)) return refused;
    }
    UINT8 *at = WindowAt(Handle, ByteIndex, sizeof(T));
    if (at == nullptr) return VEK_INVALID_PARAMETER;
    // The wait stands before the write, so it also separates successive writes: 1000 of them spend
    // at least 2 ms here.
    VekDelayMicroseconds(2);
    if constexpr (sizeof(T) == 1) {
        VekWriteRegister8(at, Value);
    } else if constexpr (sizeof(T) == 2) {
        VekWriteRegister16(at, Value);
    } else {
        VekWriteRegister32(at, Value);
    }
    return VEK_SUCCESS;
}

// The plain access of `Width` bytes at `ByteIndex` inside the ownership of its kind, or inside the caller's ownership
// that serves it. An access outside the window is refused before the semaphore is asked for: nothing of a refused
// access reaches the card.
template <typename Access>
VEK_STATUS WithOwnership(VEK_ADAPTER_HANDLE Handle, BOOLEAN Write, UINT32 ByteIndex, UINT32 Width, Access Plain) {
    // Plain checks the handle again, but WindowAt just below dereferences it before Plain is
    // reached.
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (WindowAt(Handle, ByteIndex, Width) == nullptr) return VEK_INVALID_PARAMETER;
    // A named object, so it lives until Plain has returned its status; a temporary would be
    // destroyed before the access began.
    VekFlashOwnershipScope ownership(Handle, Write);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    return Plain();
}

}  // namespace

// The pointer type picks T, so these three calls differ only in the width read.
VEK_STATUS VekMemReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Value) { return MemRead(Handle, ByteIndex, Value); }
VEK_STATUS VekMemReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Value) { return MemRead(Handle, ByteIndex, Value); }
VEK_STATUS VekMemReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Value) { return MemRead(Handle, ByteIndex, Value); }
// The type of Value picks T; each call passes its own id for the read-only check.
VEK_STATUS VekMemWriteFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Value) { return MemWrite(VEK_CALL_VekMemWriteFlash8, Handle, ByteIndex, Value); }
VEK_STATUS VekMemWriteFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 Value) { return MemWrite(VEK_CALL_VekMemWriteFlash16, Handle, ByteIndex, Value); }
VEK_STATUS VekMemWriteFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Value) { return MemWrite(VEK_CALL_VekMemWriteFlash32, Handle, ByteIndex, Value); }

VEK_STATUS VekMemReadFlash8WithSemaphore(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Value) {
    // A NULL Value is noticed only by the plain read, after ownership was obtained. Capturing by
    // reference works because the lambda runs before this call returns.
    return WithOwnership(Handle, FALSE, ByteIndex, sizeof(UINT8), [&] { return VekMemReadFlash8(Handle, ByteIndex, Value); });
}
VEK_STATUS VekMemReadFlash16WithSemaphore(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Value) {
    return WithOwnership(Handle, FALSE, ByteIndex, sizeof(UINT16), [&] { return VekMemReadFlash16(Handle, ByteIndex, Value); });
}
VEK_STATUS VekMemReadFlash32WithSemaphore(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Value) {
    return WithOwnership(Handle, FALSE, ByteIndex, sizeof(UINT32), [&] { return VekMemReadFlash32(Handle, ByteIndex, Value); });
}
VEK_STATUS VekMemWriteFlash8WithSemaphore(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Value) {
    VEK_STATUS refused = VEK_SUCCESS;
    // Refusing here keeps a forbidden write from asking for ownership at all. Unlike the check in
    // MemWrite, this one makes no exception for a running identification cycle.
    if (_VekCoreCallRefused(VEK_CALL_VekMemWriteFlash8WithSemaphore, Handle, &refused)) return refused;
    return WithOwnership(Handle, TRUE, ByteIndex, sizeof(UINT8), [&] { return VekMemWriteFlash8(Handle, ByteIndex, Value); });
}
VEK_STATUS VekMemWriteFlash16WithSemaphore(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 Value) {
    VEK_STATUS refused = VEK_SUCCESS;
    if (_VekCoreCallRefused(VEK_CALL_VekMemWriteFlash16WithSemaphore, Handle, &refused)) return refused;
    return WithOwnership(Handle, TRUE, ByteIndex, sizeof(UINT16), [&] { return VekMemWriteFlash16(Handle, ByteIndex, Value); });
}
VEK_STATUS VekMemWriteFlash32WithSemaphore(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Value) {
    VEK_STATUS refused = VEK_SUCCESS;
    if (_VekCoreCallRefused(VEK_CALL_VekMemWriteFlash32WithSemaphore, Handle, &refused)) return refused;
    // All four bytes must fit: in a window of 0x1000 bytes index 0xFFC is accepted, while 0xFFD
    // ends at 0x1001 and is refused.
    return WithOwnership(Handle, TRUE, ByteIndex, sizeof(UINT32), [&] { return VekMemWriteFlash32(Handle, ByteIndex, Value); });
}

VEK_STATUS VekMemReadFlashData(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Length, UINT8 *Buffer,
                               VEK_WRITE_FLASH_CALLBACK Progress) {
    VekMaskedDebugPrint(0x80000, "Entering VekMemReadFlashData\n");
    if (!_VekIsHandleValid(Handle)) {
        VekMaskedDebugPrint(0x80000, "Invalid adapter handle!");
        return VEK_ADAPTER_HANDLE_IS_INVALID;
    }
    const UINT64 end = static_cast<UINT64>(Offset) + Length;
    // The limit is the whole flash, not the window, because bytes beyond the window are still
    // reachable over the serial path.
    if (Buffer == nullptr || end > Handle->FlashInfo.ActualFlashSize) {
        VekMaskedDebugPrint(0x80000, "Trying to read beyond flash size!");
        return VEK_INVALID_PARAMETER;
    }
    UINT32 window = 0;
    VEK_STATUS status = VekGetFlashSize(Handle, &window);
    if (status != VEK_SUCCESS) return status;
    if (Handle->FlashInfo.MappedFlashAddress == nullptr) {
        VekMaskedDebugPrint(0x80000, "Flash not mapped! Using bit-banging.");
        return VekSerialReadFlashImageFromOffset(Handle, Length, Buffer, Offset, Progress, 0);
    }
    // With a window of 0x80000, Offset 0x7FF00 and Length 0x300, end is 0x80200 and mapped is
    // 0x100. A range starting at or past the window gets mapped 0, and the loop is skipped.
    const UINT64 mappedEnd = end < window ? end : window;
    const UINT32 mapped = Offset < mappedEnd ? static_cast<UINT32>(mappedEnd - Offset) : 0;
    {
        // Read ownership, or the caller's ownership, which stays the caller's.
        VekFlashOwnershipScope ownership(Handle, FALSE);
        if ((status = ownership.Status()) != VEK_SUCCESS) return status;
        for (UINT32 k = 0; k < mapped; ++k) {
            // Spans are counted from the start of the range, not from flash address 0; a read of
            // 10000 bytes pauses at k = 4096 and 8192.
            if (k != 0 && k % kOwnershipSpan == 0) {
                if (Progress != nullptr) Progress(static_cast<UINT32>(static_cast<UINT64>(k) * 100 / Length));
                // Reading goes on only if ownership came back after the pause. On failure the
                // bytes read so far stay in Buffer.
                if ((status = ownership.Pause(kOwnershipPauseMilliseconds)) != VEK_SUCCESS) {
                    VekMaskedDebugPrint(0x880000, "Lost flash access!");
                    return status;
                }
            }
            // Each byte passes the checks of MemRead again, so a mapping shorter than the window
            // ends the read with VEK_INVALID_PARAMETER.
            if ((status = VekMemReadFlash8(Handle, Offset + k, &Buffer[k])) != VEK_SUCCESS) return status;
        }
    }
    if (end <= window) return VEK_SUCCESS;
    // In the example above the rest starts at 0x80000, position is 0x100 and 0x200 bytes remain;
    // the last argument is 256 x 100 / 768 = 33, the percentage already done.
    const UINT32 restStart = Offset > window ? Offset : window;
    const UINT32 position = restStart - Offset;
    return VekSerialReadFlashImageFromOffset(Handle, static_cast<UINT32>(end - restStart), Buffer + position, restStart,
                                             Progress, static_cast<UINT32>(static_cast<UINT64>(position) * 100 / Length));
}

VEK_STATUS VekMemReadFlashImageWithSemaphore(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *DataSize,
                                             VEK_WRITE_FLASH_CALLBACK Progress) {
    VekMaskedDebugPrint(0x80000, "Entering VekMemReadFlashImageWithSemaphore\n");
    if (!_VekIsHandleValid(Handle) || Handle->FlashInfo.MappedFlashAddress == nullptr) {
        VekMaskedDebugPrint(0x80000, "Flash not mapped!");
        return VEK_INVALID_PARAMETER;
    }
    if (DataSize == nullptr) return VEK_INVALID_PARAMETER;
    const UINT32 window = WindowSize(Handle);
    // *DataSize carries the buffer's size in and, on a misfit, a usable size out. A NULL or too
    // small buffer gets the window size with VEK_NOT_ENOUGH_SPACE, so a caller can ask first and
    // allocate then.
    if (Buffer != nullptr && *DataSize >= window) {
        // The whole *DataSize is read, not just the window, so a larger buffer also receives flash
        // beyond the window. A size above the flash is cut to the flash size and reported as an
        // error, with nothing read.
        if (*DataSize <= Handle->FlashInfo.ActualFlashSize) return VekMemReadFlashData(Handle, 0, *DataSize, Buffer, Progress);
        *DataSize = Handle->FlashInfo.ActualFlashSize;
        return VEK_INVALID_PARAMETER;
    }
    *DataSize = window;
    return VEK_NOT_ENOUGH_SPACE;
}
