// Bit-banged serial flash: the SPI lines of a flash part driven bit by bit through two MAC registers, as the
// adapter module describes them in FlashInfo.SerialFlashOffsets: line primitives, identification, reads,
// single writes, the status register, erasing and programming images.
//
// Addresses go out as 24 bits, and a part answers an address past its end at the address modulo its size:
// every write and erase is checked against FlashInfo.ActualFlashSize (in 64 bits) before any command is sent
// and refused with 0xC5DA200F, so that nothing lands elsewhere.
#pragma once

#include "vekadapter.h"
#include "vektypes.h"

// ---- Line primitives (each reaches the registers through VekReadMacRegister32 / VekWriteMacRegister32) -----
// Level 1 sets the line, 0 clears it, any other value leaves it.
void _VekSerialFlashSetCS(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Level);
void _VekSerialFlashSetSI(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Level);
UINT8 _VekSerialFlashGetSO(VEK_ADAPTER_STRUCTURE *Adapter);
void _VekSerialFlashRaiseClock(VEK_ADAPTER_STRUCTURE *Adapter);
void _VekSerialFlashLowerClock(VEK_ADAPTER_STRUCTURE *Adapter);
void _VekSerialFlashClockOutBit(VEK_ADAPTER_STRUCTURE *Adapter, UINT8 Bit);
UINT8 _VekSerialFlashClockInBit(VEK_ADAPTER_STRUCTURE *Adapter);
void _VekSerialFlashClockOutCommand(VEK_ADAPTER_STRUCTURE *Adapter, UINT8 Byte);

// ---- Identification ------------------------------------------------------------------------------------
// A 16-bit id read as two bytes, the first into the high half.
UINT16 _VekSerialGetFlashIdGeneric(VEK_ADAPTER_STRUCTURE *Adapter);
// JEDEC (0x9F) and legacy (0x90, 0xAB, 0x15) identification: TRUE with the size, id and table row of a part
// the chip table knows. FALSE at once when any pointer is NULL.
BOOLEAN _VekSerialGetFlashIdAndSizeJedec(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 *Size, UINT16 *FlashId,
                                         const VEK_FLASH_CHIP_INFORMATION **Chip);
BOOLEAN _VekSerialGetFlashIdAndSizeLegacy(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 *Size, UINT16 *FlashId,
                                          const VEK_FLASH_CHIP_INFORMATION **Chip);
// JEDEC first, then legacy; the first that finds the part fills FlashInfo (0). Neither: FlashInfo.FlashId and
// FlashInfo.FlashChipInfo.FlashId become 0xFDFD and the result is 0xC5DA200D.
VEK_STATUS _VekSerialGetFlashInformation(VEK_ADAPTER_STRUCTURE *Adapter);

// ---- Status register (slot VekFuncWriteFlashStatusRegister) -------------------------------------------------
// TRUE clears every block protection (status 0x02), FALSE sets them (0xBE); no busy wait follows.
VEK_STATUS _VekSerialFlashWriteStatusRegister(VEK_ADAPTER_HANDLE Handle, BOOLEAN Unprotect);

// ---- Single commands ---------------------------------------------------------------------------------------
// Write enable as two chip-select cycles of 0x06; write disable 0x04; the status register (0x05).
void _VekSerialFlashWriteEnable(VEK_ADAPTER_STRUCTURE *Adapter);
void _VekSerialFlashWriteDisable(VEK_ADAPTER_STRUCTURE *Adapter);
UINT8 _VekSerialFlashReadStatusRegister(VEK_ADAPTER_STRUCTURE *Adapter);

// ---- Reading (slots VekFuncReadFlash8/16/32) ---------------------------------------------------------------
VEK_STATUS VekSerialReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Value);
VEK_STATUS VekSerialReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Value);
VEK_STATUS VekSerialReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Value);
// One continuous read of `Length` bytes from `Offset`; the callback gets base + (100 - base) * i / length at
// every positive multiple of 50. A length of 0 reads and stores nothing (0).
VEK_STATUS VekSerialReadFlashImageFromOffset(VEK_ADAPTER_HANDLE Handle, UINT32 Length, UINT8 *Buffer, UINT32 Offset,
                                             VEK_WRITE_FLASH_CALLBACK Progress, UINT32 BasePercent);
VEK_STATUS VekSerialReadFlashImage(VEK_ADAPTER_HANDLE Handle, UINT32 Length, UINT8 *Buffer);

// ---- Single writes (slots VekFuncWriteFlash8/16/32) --------------------------------------------------------
// Each byte is one bracketed program: hooks, write enable, program, and a bounded wait for the busy bit
// (0xC5DA2051 when it stays set). A byte at or past the part's end: 0xC5DA200F, nothing sent.
VEK_STATUS VekSerialWriteFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Value);
VEK_STATUS VekSerialWriteFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 Value);
VEK_STATUS VekSerialWriteFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Value);

// ---- Erasing ---------------------------------------------------------------------------------------------
// Sectors from 0 up to `Size` with `Opcode`; a sector size of 0: 0xC5DA2025, nothing sent.
VEK_STATUS _VekEraseFlashSectors(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Size, UINT8 Opcode, UINT32 SectorSize);
VEK_STATUS VekEraseFlashSectorRange(VEK_ADAPTER_HANDLE Handle, UINT32 RegionOffset, UINT32 RegionSize);
// Slot VekFuncEraseFlashRegion: VekEraseFlashSectorRange.
VEK_STATUS _VekSerialEraseFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT32 RegionOffset, UINT32 RegionSize);
VEK_STATUS VekEraseSectorsForImage(VEK_ADAPTER_HANDLE Handle, UINT32 ImageSize);
// Slot VekFuncEraseFlashImage: the chip erase (or every sector); 0xC5DA0004 when the part stays busy.
VEK_STATUS _VekSerialEraseFlashImage(VEK_ADAPTER_HANDLE Handle);

// ---- Programming an image at an offset ----------------------------------------------------------------------
// Page program split at the part's 256-byte pages.
VEK_STATUS _VekAtmelSerialFlashWriteImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Data, UINT32 Length, UINT32 Offset,
                                          VEK_WRITE_FLASH_CALLBACK Progress);
// Word program (BulkWrite); the second byte of an odd length's last word is 0xFF.
VEK_STATUS _VekSstSerialFlashWriteImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Data, UINT32 Length, UINT32 Offset,
                                        VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekAtmelSerialWriteFlashFirst8(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT8 Value);
VEK_STATUS _VekAtmelSerialWriteFlashNext8(VEK_ADAPTER_STRUCTURE *Adapter, UINT8 Value);
VEK_STATUS _VekSstSerialWriteFlashFirst8(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT8 First, UINT8 Second);
VEK_STATUS _VekSstSerialWriteFlashNext8(VEK_ADAPTER_STRUCTURE *Adapter, UINT8 First, UINT8 Second);
