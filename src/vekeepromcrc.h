// Manageability protection words of an NVM image: the CRC-8 of the firmware, sideband and ASF areas and the
// ASF2 checksum, computed, checked and rewritten on the device's EEPROM or on an image in a caller's word
// buffer; and the generic EEPROM size detection by address wrap-around.
//
// Every area is walked only inside the words there are: a covered range that reaches past the buffer's count,
// the EEPROM's size or word 0xFFFF, or a word that cannot be read, is refused with 0xC5DA202A before anything
// is written, so that no CRC of words that do not exist is ever stored.
#pragma once

#include "vekadapter.h"
#include "vektypes.h"

// The CRC-8 of polynomial 0x07 (initial 0, no reflection, no final XOR), generated from the polynomial.
extern const UINT8 Global_CrcTable[256];
UINT8 _VekCrc8(UINT8 Crc, UINT8 Byte);

// ---- Word access: the buffer when one is given (an index at or past the count: 0xC5DA200A), else the EEPROM.
VEK_STATUS _VekReadEepromBuffer16(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex, UINT16 *Buffer, UINT32 Count,
                                  UINT16 *Value);
VEK_STATUS _VekWriteEepromBuffer16(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex, UINT16 *Buffer, UINT32 Count,
                                   UINT16 Value);

// ---- Calculators (1 for bad arguments)
VEK_STATUS _VekCalculateEepromFwCrc(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count, UINT32 Start, UINT8 *Crc,
                                    UINT16 *CrcWordIndex);
VEK_STATUS _VekCalculateEepromSidebandCrc(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count,
                                          UINT32 PointerIndex, UINT8 *Crc, UINT16 *Pointer);
VEK_STATUS _VekCalculateEepromAsf2Crc(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count, UINT32 PointerIndex,
                                      UINT8 *Crc, UINT16 *Pointer);
VEK_STATUS _VekCalculateEepromAsf1Crc(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count, UINT32 StartByte,
                                      UINT8 *Crc);
VEK_STATUS _VekCalculateEepromAsf2Checksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count, UINT32 Start,
                                           UINT16 *Checksum);

// ---- Evaluators: Update FALSE checks, TRUE rewrites
VEK_STATUS _VekEvaluateEepromFwCrc(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count, UINT32 Start,
                                   BOOLEAN Update);
VEK_STATUS _VekEvaluateEepromSidebandCrc(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count, UINT32 PointerIndex,
                                         BOOLEAN Update);
VEK_STATUS _VekEvaluateEepromAsf2Crc(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count, UINT32 PointerIndex,
                                     BOOLEAN Update);
VEK_STATUS _VekEvaluateEepromAsf1Crc(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count, UINT32 CrcWordIndex,
                                     UINT32 StartByte, BOOLEAN Update);
VEK_STATUS _VekEvaluateEepromAsf2Checksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count, UINT32 Unused1,
                                          UINT32 Unused2, BOOLEAN Update);

// ---- Size detection
// Sizes the EEPROM by address wrap-around with the public word calls; *Size and EepromInfo.SizeInWords get the
// size. Every test value and the word put back are read back and written again (up to three times) while they
// do not hold. A failed trial read or write, an alias not confirmed by a second test value, or no size found:
// the failure, with SizeInWords as it was and the trial word put back. A trial word that cannot be put back:
// its failure, and *TrialWordLeft (when given) set, since the NVM then holds a test value.
VEK_STATUS _VekGenericDetectEepromSize(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 *Size, BOOLEAN *TrialWordLeft = nullptr);

// An NVM in which a detection left a trial word it could not put back: no size, no word access, and the size
// query answers VEK_EEPROM_WRITE_FAILURE, so no repair runs on it. Told by a detection that ran (manually
// detected) and found no part present, which no other detection outcome gives.
inline void _VekMarkEepromTrialWordLeft(VEK_EEPROM_INFORMATION &Info) {
    Info.Detected = TRUE;
    Info.ManuallyDetected = TRUE;
    Info.Present = FALSE;
    Info.Type = VEK_EEPROM_NONE;
    Info.SizeInWords = 0;
}
inline bool _VekEepromHoldsTrialWord(const VEK_EEPROM_INFORMATION &Info) {
    return Info.Detected && Info.ManuallyDetected && !Info.Present;
}
