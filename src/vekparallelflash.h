// Parallel (byte-wide) flash: identification, erase and image programming of the JEDEC-style parts that
// older adapters carry in their flash window. Every byte goes through VekWriteFlash8 / VekReadFlash8 and
// write enabling through VekFlashWriteEnable / VekFlashWriteDisable, so the accessors the module installed
// are used. The parts are data (vekparallelflash.def).
#pragma once

#include "vekadapter.h"
#include "vektypes.h"

enum VEK_PARALLEL_FLASH_FAMILY : UINT32 {
    VEK_PARALLEL_NO_FAMILY = 0,    // six-cycle erase; images go through the serial path
    VEK_PARALLEL_TWO_COMMAND = 1,  // two-command erase, per-byte program and verify without polling
    VEK_PARALLEL_TOGGLE_POLLED = 2,  // six-cycle erase, per-byte program with toggle polling
    VEK_PARALLEL_PAGE = 3,           // six-cycle erase, page program
};

struct VEK_PARALLEL_FLASH_PART {
    UINT16 FlashId;
    VEK_PARALLEL_FLASH_FAMILY Family;
    UINT32 PageSize;  // 0: not programmed by pages
    UINT32 Size;
};

// The command cycles.
inline constexpr UINT32 VEK_PARALLEL_COMMAND_ADDRESS = 0x5555;
inline constexpr UINT32 VEK_PARALLEL_PREFIX_ADDRESS = 0x2AAA;

// The row of a known id, or NULL.
const VEK_PARALLEL_FLASH_PART *_VekFindParallelFlashPart(UINT16 FlashId);
// The family of an id (VEK_PARALLEL_NO_FAMILY for an id the table does not know).
VEK_PARALLEL_FLASH_FAMILY _VekGetParallelFlashFamily(UINT16 FlashId);
// The part's size by id; an unknown id logs "Flash ID 0x%04x not recognized" and gives 0.
UINT32 _VekGetFlashSizeById(UINT16 FlashId);

// Issues the id command and reads the id (byte 0 << 8 | byte 1), leaves id mode and gives the size by id. A
// failing read ends with its status after leaving id mode; the outputs are then left as they were.
VEK_STATUS _VekGetFlashIdAndSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size, UINT16 *FlashId);
// TRUE when any byte of the usable flash is not 0xFF; a byte that cannot be read counts as data.
BOOLEAN _VekCheckFlashFilled(VEK_ADAPTER_HANDLE Handle);
// Up to 1000 pairs of reads of byte 0: equal bit 6 means idle (0); else 0xC5DA2051.
VEK_STATUS _VekFlashWaitBit6Toggle(VEK_ADAPTER_HANDLE Handle);

// Slot VekFuncEraseFlashImage of the parallel-flash modules: nothing when the flash is blank.
VEK_STATUS VekGenericEraseFlashImage(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekSixByteCommandErase(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekTwoByteCommandErase(VEK_ADAPTER_HANDLE Handle);

// The three programmers of a whole image from offset 0; 0xC5DA2051 for a byte or page that never verifies.
VEK_STATUS _VekNonPollingFlashWriteImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                         VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekPollingFlashWriteImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                      VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekPageFlashWriteImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                   VEK_WRITE_FLASH_CALLBACK Progress);
