// Bit-banged serial flash: the SPI lines of a flash part driven bit by bit through two MAC registers, as the
// adapter module describes them in FlashInfo.SerialFlashOffsets. Here: the line primitives and the
// identification that flash mapping runs when an adapter is opened with flash access.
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
