// Flash through the FLSW registers: a small sequencer in front of a serial flash. Software writes a command
// word (opcode in bits 24-27, byte address in bits 0-23) to the control register, the burst length in bytes
// to the count register, moves data 32 bits at a time through the data register and polls the control
// register until the sequencer reports completion. The register offsets come from FlashInfo.FlswFlashOffsets.
#pragma once

#include "vekadapter.h"
#include "vektypes.h"

// Control register bits.
inline constexpr UINT32 VEK_FLSW_OPCODE_READ = 0x0000000;
inline constexpr UINT32 VEK_FLSW_OPCODE_WRITE = 0x1000000;
inline constexpr UINT32 VEK_FLSW_OPCODE_ERASE = 0x2000000;  // one 4 KB sector
inline constexpr UINT32 VEK_FLSW_ACCEPTED = 0x10000000;
inline constexpr UINT32 VEK_FLSW_BUSY = 0x20000000;
inline constexpr UINT32 VEK_FLSW_DONE = 0x40000000;
inline constexpr UINT32 VEK_FLSW_READY = 0x80000000;
inline constexpr UINT32 VEK_FLSW_MAX_BURST = 4095;
inline constexpr UINT32 VEK_FLSW_SECTOR = 0x1000;

// ---- Slots -------------------------------------------------------------------------------------------------
VEK_STATUS _VekFlswFlashWriteEnable(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekFlswFlashWriteDisable(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS VekFlswReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Value);
VEK_STATUS VekFlswReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Value);
VEK_STATUS VekFlswReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Value);
VEK_STATUS VekFlswWriteFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Value);
VEK_STATUS VekFlswWriteFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 Value);
VEK_STATUS VekFlswWriteFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Value);
// Erases every 4 KB sector that holds a byte of the region, in windows of 16 KB under write ownership.
VEK_STATUS VekFlswEraseFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT32 RegionOffset, UINT32 RegionSize);
VEK_STATUS _VekFlswReadFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *DataSize,
                                  VEK_WRITE_FLASH_CALLBACK Progress);
// Erases the sectors the region touches and writes the region; the rest of partly covered sectors is kept.
// The written sectors are read back: a mismatch gives 0xC5DA2051.
VEK_STATUS _VekFlswWriteFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 RegionOffset,
                                    VEK_WRITE_FLASH_CALLBACK Progress);

// ---- Supporting functions ----------------------------------------------------------------------------------
VEK_STATUS _VekSetFlswFlashBurstCounter(VEK_ADAPTER_HANDLE Handle, UINT32 Count);
VEK_STATUS _VekWriteFlswFlashCommand(VEK_ADAPTER_HANDLE Handle, UINT32 Opcode, UINT32 Address);
// Up to 10,000,000 polls 1 microsecond apart; *Ready (when given) follows the ready bit at every read.
VEK_STATUS _VekGetFlswFlashOperationDone(VEK_ADAPTER_HANDLE Handle, BOOLEAN *Ready);
VEK_STATUS _VekFlswReadData(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Width, UINT32 *Value);
VEK_STATUS _VekFlswWriteData(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Width, UINT32 Value);
VEK_STATUS _VekFlswWriteFlashData(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Length, UINT8 *Data,
                                  VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekFlswReadFlashData(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Length, UINT8 *Data,
                                 VEK_WRITE_FLASH_CALLBACK Progress);
