// Memory-mapped flash access: the flash window the adapter module mapped at FlashInfo.MappedFlashAddress,
// read and written in 8-, 16- and 32-bit units with and without flash ownership, and whole ranges, with the
// part of the flash beyond the window read over the bit-banged lines.
#pragma once

#include "vekadapter.h"
#include "vektypes.h"

// Slots VekFuncReadFlash8/16/32 and VekFuncWriteFlash8/16/32: an access that does not lie wholly inside the
// window (checked in 64 bits), an unmapped window or a NULL pointer: 1.
VEK_STATUS VekMemReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Value);
VEK_STATUS VekMemReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Value);
VEK_STATUS VekMemReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Value);
VEK_STATUS VekMemWriteFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Value);
VEK_STATUS VekMemWriteFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 Value);
VEK_STATUS VekMemWriteFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Value);
// The same inside read (or write) ownership, unless the caller holds it already.
VEK_STATUS VekMemReadFlash8WithSemaphore(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Value);
VEK_STATUS VekMemReadFlash16WithSemaphore(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Value);
VEK_STATUS VekMemReadFlash32WithSemaphore(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Value);
VEK_STATUS VekMemWriteFlash8WithSemaphore(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Value);
VEK_STATUS VekMemWriteFlash16WithSemaphore(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 Value);
VEK_STATUS VekMemWriteFlash32WithSemaphore(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Value);

// A range: the window's part byte by byte under read ownership (given up for 5 ms every 4 KB), the rest
// bit-banged.
VEK_STATUS VekMemReadFlashData(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Length, UINT8 *Buffer,
                               VEK_WRITE_FLASH_CALLBACK Progress);
// Slot VekFuncReadFlashImage of module 3's third generation on.
VEK_STATUS VekMemReadFlashImageWithSemaphore(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *DataSize,
                                             VEK_WRITE_FLASH_CALLBACK Progress);
