// Whole flash images, flash regions and combined NVM images: the generic writers and verifiers that adapter
// modules store in their operations tables when their flash needs no procedure of its own. Parallel parts
// are programmed by family (vekparallelflash.h); serial parts byte-wise through the mapped window with a
// read-back of every byte, and by the bit-banged page writers beyond the window. Every access goes through
// the public flash calls, so each works with the accessors the module installed.
//
// A write that cannot be finished is reported as it is: its failure comes back, the progress callback never
// hears 100 after a failure, and a line at the error mask says which ranges were erased and written and that
// no complete image is in the flash.
#pragma once

#include "vekadapter.h"
#include "vektypes.h"

// Write flags of the Ex writers.
inline constexpr UINT32 VEK_FLASH_WRITE_SKIP_ERASE = 0x1;
inline constexpr UINT32 VEK_FLASH_WRITE_IMAGE_AS_IS = 0x2;  // no MAC address preservation
inline constexpr UINT32 VEK_FLASH_WRITE_SKIP_OPTION_ROM = 0x4;

// ---- Byte-wise serial programming through the window --------------------------------------------------------
VEK_STATUS _VekSerialFlashUsingBarsWriteImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                              UINT32 FlashOffset, VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekSerialFlashUsingBarsWriteImageWithSemaphore(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                                           UINT32 FlashOffset, VEK_WRITE_FLASH_CALLBACK Progress);
// The window part byte-wise, the rest (or all, when the window path fails) by the part's page writer; then
// the whole range is read back (window, then bit-banged) and compared: a difference gives 0xC5DA2051.
VEK_STATUS _VekWriteFlashVerifiedImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 FlashOffset,
                                       VEK_WRITE_FLASH_CALLBACK Progress);

// ---- Region and image writers (slots 134 to 138) -------------------------------------------------------------
// The bytes of the last erased sector beyond the region are kept.
VEK_STATUS VekGenericWriteFlashRegionEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                        UINT32 RegionOffset, UINT32 Flags, VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS VekGenericWriteFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 RegionOffset,
                                      VEK_WRITE_FLASH_CALLBACK Progress);
// Refuses, before the flash is touched, an image it has no programmer for (0x05DA200E).
VEK_STATUS VekGenericWriteFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 Flags,
                                       VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS VekGenericWriteFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                     VEK_WRITE_FLASH_CALLBACK Progress);
// Module by module; every flash module written is read back and compared.
VEK_STATUS VekGenericWriteSharedFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 Flags,
                                             VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS VekGenericWriteSharedFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                           VEK_WRITE_FLASH_CALLBACK Progress);

// ---- Verifiers (slots 143, 146, 147) ----------------------------------------------------------------------------
// Reads slot VekFuncGetFlashVerifyStartOffset.
VEK_STATUS _VekVerifyFlash(VEK_ADAPTER_HANDLE Handle, UINT32 StartingOffset, UINT8 *Buffer, UINT32 BufferSize,
                           UINT32 *FailOffset, VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekGenericVerifyNvmModule(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 BufferSize,
                                      VEK_FLASH_MODULES Module, UINT32 *FailOffset, VEK_WRITE_FLASH_CALLBACK Progress);
// No module to compare: 0xC5DA0003, so that VekVerifyNvm compares the whole flash instead.
VEK_STATUS VekGenericVerifyNvm(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 BufferSize,
                               VEK_FLASH_MODULES *FailModule, UINT32 *FailOffset, VEK_WRITE_FLASH_CALLBACK Progress);
