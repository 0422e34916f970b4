// Manageability CRCs and checksums of an NVM image, and the generic EEPROM size detection.
#include "vekeepromcrc.h"

#include <array>

#include "vekcodes.h"
#include "vekdebug.h"

namespace {

constexpr UINT8 kPolynomial = 0x07;

constexpr std::array<UINT8, 256> MakeCrcTable() {
    std::array<UINT8, 256> table{};
    for (UINT32 i = 0; i < 256; ++i) {
        UINT8 crc = static_cast<UINT8>(i);
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<UINT8>((crc & 0x80) != 0 ? (crc << 1) ^ kPolynomial : crc << 1);
        table[i] = crc;
    }
    return table;
}
constexpr std::array<UINT8, 256> kCrcTable = MakeCrcTable();

constexpr UINT8 Crc8Of(const char *Text) {
    UINT8 crc = 0;
    for (; *Text != '\0'; ++Text) crc = kCrcTable[crc ^ static_cast<UINT8>(*Text)];
    return crc;
}
static_assert(kCrcTable[0] == 0x00 && kCrcTable[1] == 0x07 && kCrcTable[2] == 0x0E && kCrcTable[3] == 0x09);
static_assert(Crc8Of("123456789") == 0xF4, "the published check value of this CRC-8");

constexpr UINT32 kLastWord = 0xFFFF;
constexpr UINT32 kAsf2SizeLimit = 510;   // words: at or below, no sideband or ASF2 area fits
constexpr UINT32 kAsf1MinimumSize = 256;
constexpr UINT32 kAsf1Bytes = 367;
constexpr UINT32 kAsf2ChecksumMinimum = 496;
constexpr UINT32 kAsf2ChecksumPointer = 248;
constexpr UINT32 kAsf2FixedFirst = 256, kAsf2FixedLast = 400, kAsf2BlockWords = 92;
constexpr UINT16 kTrialValue = 0xA5A5;
constexpr UINT16 kConfirmValue = 0x5A5A;
constexpr UINT32 kTrialWriteAttempts = 3;  // a test value or the word put back: written at most this often

UINT16 Swap(UINT16 Word) { return static_cast<UINT16>(Word << 8 | Word >> 8); }

// The words the functions may reach: the buffer's count, else the EEPROM's size.
UINT32 Limit(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count) {
    if (Buffer != nullptr) return Count;
    UINT32 size = 0;
    if (VekGetEepromSize(Handle, &size) != VEK_SUCCESS) return 0;
    return size;
}

// Whether words First to Last (inclusive) all exist.
bool Covered(UINT64 First, UINT64 Last, UINT32 Limit) { return First <= Last && Last < Limit && Last <= kLastWord; }

// Feeds words First to Last, low byte first; `SkipFirstHigh` feeds 0 for the first word's high byte.
VEK_STATUS CrcOfWords(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count, UINT32 First, UINT32 Last,
                      bool SkipFirstHigh, UINT8 *Crc) {
    UINT8 crc = 0;
    for (UINT32 i = First; i <= Last; ++i) {
        UINT16 word = 0;
        if (_VekReadEepromBuffer16(Handle, i, Buffer, Count, &word) != VEK_SUCCESS) return VEK_MANAGEABILITY_CRC_FAILED;
        crc = _VekCrc8(crc, static_cast<UINT8>(word));
        crc = _VekCrc8(crc, i == First && SkipFirstHigh ? 0 : static_cast<UINT8>(word >> 8));
    }
    *Crc = crc;
    return VEK_SUCCESS;
}

// The first word of the area a pointer names; a pointer past the words there are is refused.
VEK_STATUS PointedWord(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count, UINT32 Limit, UINT16 Pointer,
                       UINT16 *First) {
    if (Pointer >= Limit) return VEK_MANAGEABILITY_CRC_FAILED;
    if (_VekReadEepromBuffer16(Handle, Pointer, Buffer, Count, First) != VEK_SUCCESS) return VEK_MANAGEABILITY_CRC_FAILED;
    return VEK_SUCCESS;
}

}  // namespace

const UINT8 Global_CrcTable[256] = {
#define VEK_ROW(i) kCrcTable[i], kCrcTable[i + 1], kCrcTable[i + 2], kCrcTable[i + 3], kCrcTable[i + 4], \
                   kCrcTable[i + 5], kCrcTable[i + 6], kCrcTable[i + 7]
    VEK_ROW(0),   VEK_ROW(8),   VEK_ROW(16),  VEK_ROW(24),  VEK_ROW(32),  VEK_ROW(40),  VEK_ROW(48),  VEK_ROW(56),
    VEK_ROW(64),  VEK_ROW(72),  VEK_ROW(80),  VEK_ROW(88),  VEK_ROW(96),  VEK_ROW(104), VEK_ROW(112), VEK_ROW(120),
    VEK_ROW(128), VEK_ROW(136), VEK_ROW(144), VEK_ROW(152), VEK_ROW(160), VEK_ROW(168), VEK_ROW(176), VEK_ROW(184),
    VEK_ROW(192), VEK_ROW(200), VEK_ROW(208), VEK_ROW(216), VEK_ROW(224), VEK_ROW(232), VEK_ROW(240), VEK_ROW(248),
#undef VEK_ROW
};

UINT8 _VekCrc8(UINT8 Crc, UINT8 Byte) { return Global_CrcTable[Crc ^ Byte]; }

// ---- Word access -------------------------------------------------------------------------------------------------

VEK_STATUS _VekReadEepromBuffer16(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex, UINT16 *Buffer, UINT32 Count,
                                  UINT16 *Value) {
    if (Buffer == nullptr) return VekReadEeprom16(Handle, WordIndex, Value);
    if (WordIndex >= Count) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    *Value = Buffer[WordIndex];
    return VEK_SUCCESS;
}

VEK_STATUS _VekWriteEepromBuffer16(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex, UINT16 *Buffer, UINT32 Count,
                                   UINT16 Value) {
    if (Buffer == nullptr) return VekWriteEeprom16(Handle, WordIndex, Value);
    if (WordIndex >= Count) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    Buffer[WordIndex] = Value;
    return VEK_SUCCESS;
}

// ---- Calculators ---------------------------------------------------------------------------------------------------

VEK_STATUS _VekCalculateEepromFwCrc(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count, UINT32 Start, UINT8 *Crc,
                                    UINT16 *CrcWordIndex) {
    const UINT32 limit = Limit(Handle, Buffer, Count);
    if (limit < Start || Crc == nullptr || CrcWordIndex == nullptr) return VEK_INVALID_PARAMETER;
    UINT16 length = 0;
    const VEK_STATUS status = _VekReadEepromBuffer16(Handle, Start, Buffer, Count, &length);
    if (status != VEK_SUCCESS) return status;
    // The area and the word that holds its CRC must both exist.
    if (!Covered(Start, static_cast<UINT64>(Start) + length, limit)) return VEK_MANAGEABILITY_CRC_FAILED;
    UINT8 crc = 0;
    if (length != 0) {
        const VEK_STATUS walked = CrcOfWords(Handle, Buffer, Count, Start, Start + length - 1, false, &crc);
        if (walked != VEK_SUCCESS) return walked;
    }
    *Crc = crc;
    *CrcWordIndex = static_cast<UINT16>(Start + length);
    return VEK_SUCCESS;
}

VEK_STATUS _VekCalculateEepromSidebandCrc(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count,
                                          UINT32 PointerIndex, UINT8 *Crc, UINT16 *Pointer) {
    const UINT32 limit = Limit(Handle, Buffer, Count);
    if (limit <= kAsf2SizeLimit || Crc == nullptr || Pointer == nullptr) return VEK_INVALID_PARAMETER;
    UINT16 pointer = 0;
    if (_VekReadEepromBuffer16(Handle, PointerIndex, Buffer, Count, &pointer) != VEK_SUCCESS) {
        return VEK_MANAGEABILITY_CRC_FAILED;
    }
    *Pointer = pointer;
    if (pointer == 0 || pointer == 0xFFFF) return VEK_SUCCESS;
    UINT16 words = 0;
    if (PointedWord(Handle, Buffer, Count, limit, pointer, &words) != VEK_SUCCESS) return VEK_MANAGEABILITY_CRC_FAILED;
    // Words P + 2 to P + 1 + W, and the CRC word P + 1.
    const UINT64 last = static_cast<UINT64>(pointer) + 1 + words;
    if (!Covered(pointer, last, limit)) return VEK_MANAGEABILITY_CRC_FAILED;
    UINT8 crc = 0;
    if (words != 0) {
        if (CrcOfWords(Handle, Buffer, Count, pointer + 2u, static_cast<UINT32>(last), false, &crc) != VEK_SUCCESS) {
            return VEK_MANAGEABILITY_CRC_FAILED;
        }
    }
    *Crc = crc;
    return VEK_SUCCESS;
}

VEK_STATUS _VekCalculateEepromAsf2Crc(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count, UINT32 PointerIndex,
                                      UINT8 *Crc, UINT16 *Pointer) {
    const UINT32 limit = Limit(Handle, Buffer, Count);
    if (limit <= kAsf2SizeLimit || Crc == nullptr || Pointer == nullptr) return VEK_INVALID_PARAMETER;
    UINT16 pointer = 0;
    if (PointerIndex < limit || Buffer != nullptr) {
        if (_VekReadEepromBuffer16(Handle, PointerIndex, Buffer, Count, &pointer) != VEK_SUCCESS) {
            return VEK_MANAGEABILITY_CRC_FAILED;
        }
    } else {
        // Beyond the EEPROM the pointer lives in the flash.
        UINT32 flash = 0;
        VekGetFlashSize(Handle, &flash);
        if (PointerIndex >= flash) return VEK_INVALID_PARAMETER;
        if (VekReadFlash16(Handle, 2 * PointerIndex, &pointer) != VEK_SUCCESS) return VEK_MANAGEABILITY_CRC_FAILED;
        if (pointer >= limit) pointer = 0;
    }
    *Pointer = pointer;
    if (pointer == 0 || pointer == 0xFFFF) return VEK_SUCCESS;
    UINT16 first = 0;
    if (PointedWord(Handle, Buffer, Count, limit, pointer, &first) != VEK_SUCCESS) return VEK_MANAGEABILITY_CRC_FAILED;
    const UINT32 length = first & 0xFF;
    UINT8 crc = 0;
    if (length != 0) {
        const UINT64 last = static_cast<UINT64>(pointer) + length - 1;
        if (!Covered(pointer, last, limit)) return VEK_MANAGEABILITY_CRC_FAILED;
        if (CrcOfWords(Handle, Buffer, Count, pointer, static_cast<UINT32>(last), true, &crc) != VEK_SUCCESS) {
            return VEK_MANAGEABILITY_CRC_FAILED;
        }
    }
    *Crc = crc;
    return VEK_SUCCESS;
}

VEK_STATUS _VekCalculateEepromAsf1Crc(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count, UINT32 StartByte,
                                      UINT8 *Crc) {
    const UINT32 limit = Limit(Handle, Buffer, Count);
    if (limit < kAsf1MinimumSize || Crc == nullptr) return VEK_INVALID_PARAMETER;
    const UINT64 lastByte = static_cast<UINT64>(StartByte) + kAsf1Bytes - 1;
    if (!Covered(StartByte / 2, lastByte / 2, limit)) return VEK_MANAGEABILITY_CRC_FAILED;
    UINT8 crc = 0;
    for (UINT64 i = StartByte; i <= lastByte; i += 2) {
        UINT16 word = 0;
        if (_VekReadEepromBuffer16(Handle, static_cast<UINT32>(i / 2), Buffer, Count, &word) != VEK_SUCCESS) {
            return VEK_MANAGEABILITY_CRC_FAILED;
        }
        crc = _VekCrc8(crc, static_cast<UINT8>(word));
        if (i != lastByte) crc = _VekCrc8(crc, static_cast<UINT8>(word >> 8));
    }
    *Crc = crc;
    return VEK_SUCCESS;
}

VEK_STATUS _VekCalculateEepromAsf2Checksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count, UINT32 Start,
                                           UINT16 *Checksum) {
    const UINT32 limit = Limit(Handle, Buffer, Count);
    if (limit < kAsf2ChecksumMinimum || Checksum == nullptr) return VEK_INVALID_PARAMETER;
    const UINT64 last = static_cast<UINT64>(Start) + kAsf2BlockWords - 1;
    if (!Covered(Start, last, limit) || !Covered(kAsf2FixedFirst, kAsf2FixedLast, limit)) {
        return VEK_MANAGEABILITY_CRC_FAILED;
    }
    UINT16 sum = 0;
    auto add = [&](UINT32 First, UINT32 Last) {
        for (UINT32 i = First; i <= Last; ++i) {
            UINT16 word = 0;
            if (_VekReadEepromBuffer16(Handle, i, Buffer, Count, &word) != VEK_SUCCESS) return false;
            sum = static_cast<UINT16>(sum + Swap(word));
        }
        return true;
    };
    if (!add(kAsf2FixedFirst, kAsf2FixedLast) || !add(Start, static_cast<UINT32>(last))) {
        return VEK_MANAGEABILITY_CRC_FAILED;
    }
    *Checksum = static_cast<UINT16>(0 - sum);
    return VEK_SUCCESS;
}

// ---- Evaluators ----------------------------------------------------------------------------------------------------

VEK_STATUS _VekEvaluateEepromFwCrc(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count, UINT32 Start,
                                   BOOLEAN Update) {
    UINT8 crc = 0;
    UINT16 index = 0;
    if (_VekCalculateEepromFwCrc(Handle, Buffer, Count, Start, &crc, &index) != VEK_SUCCESS) {
        return VEK_MANAGEABILITY_CRC_FAILED;
    }
    if (index == 0) return VEK_SUCCESS;
    if (index == 0xFFFF) return VEK_FAILED_TO_READ_EEPROM;
    const UINT16 wanted = static_cast<UINT16>(crc << 8);
    if (Update) {
        return _VekWriteEepromBuffer16(Handle, index, Buffer, Count, wanted) == VEK_SUCCESS ? VEK_SUCCESS
                                                                                            : VEK_EEPROM_WRITE_FAILURE;
    }
    UINT16 stored = 0;
    if (_VekReadEepromBuffer16(Handle, index, Buffer, Count, &stored) != VEK_SUCCESS) return VEK_FAILED_TO_READ_EEPROM;
    return stored == wanted ? VEK_SUCCESS : VEK_FIRMWARE_CRC_FAILED;
}

VEK_STATUS _VekEvaluateEepromSidebandCrc(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count, UINT32 PointerIndex,
                                         BOOLEAN Update) {
    UINT8 crc = 0;
    UINT16 pointer = 0;
    if (_VekCalculateEepromSidebandCrc(Handle, Buffer, Count, PointerIndex, &crc, &pointer) != VEK_SUCCESS) {
        return VEK_MANAGEABILITY_CRC_FAILED;
    }
    if (pointer == 0) return VEK_SUCCESS;
    if (pointer == 0xFFFF) return VEK_FAILED_TO_READ_EEPROM;
    if (Update) {
        return _VekWriteEepromBuffer16(Handle, pointer + 1u, Buffer, Count, crc) == VEK_SUCCESS
                   ? VEK_SUCCESS
                   : VEK_EEPROM_WRITE_FAILURE;
    }
    UINT16 stored = 0;
    if (_VekReadEepromBuffer16(Handle, pointer + 1u, Buffer, Count, &stored) != VEK_SUCCESS) {
        return VEK_FAILED_TO_READ_EEPROM;
    }
    return stored == crc ? VEK_SUCCESS : VEK_MANAGEABILITY_CHECKSUM_FAILED;
}

VEK_STATUS _VekEvaluateEepromAsf2Crc(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count, UINT32 PointerIndex,
                                     BOOLEAN Update) {
    UINT8 crc = 0;
    UINT16 pointer = 0;
    if (_VekCalculateEepromAsf2Crc(Handle, Buffer, Count, PointerIndex, &crc, &pointer) != VEK_SUCCESS) {
        return VEK_MANAGEABILITY_CRC_FAILED;
    }
    if (pointer == 0) return VEK_SUCCESS;
    if (pointer == 0xFFFF) return VEK_FAILED_TO_READ_EEPROM;
    UINT16 stored = 0;
    if (_VekReadEepromBuffer16(Handle, pointer, Buffer, Count, &stored) != VEK_SUCCESS) return VEK_FAILED_TO_READ_EEPROM;
    if (Update) {
        const UINT16 word = static_cast<UINT16>(crc << 8 | (stored & 0xFF));
        return _VekWriteEepromBuffer16(Handle, pointer, Buffer, Count, word) == VEK_SUCCESS ? VEK_SUCCESS
                                                                                          : VEK_EEPROM_WRITE_FAILURE;
    }
    return (stored >> 8) == crc ? VEK_SUCCESS : VEK_MANAGEABILITY_CHECKSUM_FAILED;
}

VEK_STATUS _VekEvaluateEepromAsf1Crc(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count, UINT32 CrcWordIndex,
                                     UINT32 StartByte, BOOLEAN Update) {
    UINT16 stored = 0;
    VEK_STATUS status = _VekReadEepromBuffer16(Handle, CrcWordIndex, Buffer, Count, &stored);
    if (status != VEK_SUCCESS) return status;
    UINT8 crc = 0;
    status = _VekCalculateEepromAsf1Crc(Handle, Buffer, Count, StartByte, &crc);
    if (status != VEK_SUCCESS) return status;
    if (Update) {
        return _VekWriteEepromBuffer16(Handle, CrcWordIndex, Buffer, Count,
                                       static_cast<UINT16>(crc << 8 | (stored & 0xFF)));
    }
    return (stored >> 8) == crc ? VEK_SUCCESS : VEK_ASF1_CRC_VALIDATION_FAILED;
}

VEK_STATUS _VekEvaluateEepromAsf2Checksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Buffer, UINT32 Count, UINT32, UINT32,
                                          BOOLEAN Update) {
    UINT16 pointer = 0;
    if (_VekReadEepromBuffer16(Handle, kAsf2ChecksumPointer, Buffer, Count, &pointer) != VEK_SUCCESS ||
        pointer == 0xFFFF) {
        return VEK_FAILED_TO_READ_EEPROM;
    }
    if (pointer == 0) return VEK_SUCCESS;
    const UINT32 start = Swap(pointer);
    if (Limit(Handle, Buffer, Count) < start + kAsf2BlockWords) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    UINT16 checksum = 0;
    if (_VekCalculateEepromAsf2Checksum(Handle, Buffer, Count, start, &checksum) != VEK_SUCCESS) {
        return VEK_MANAGEABILITY_CRC_FAILED;
    }
    if (Update) return _VekWriteEepromBuffer16(Handle, start + kAsf2BlockWords, Buffer, Count, Swap(checksum));
    UINT16 stored = 0;
    const VEK_STATUS status = _VekReadEepromBuffer16(Handle, start + kAsf2BlockWords, Buffer, Count, &stored);
    if (status != VEK_SUCCESS) return status;
    return stored == Swap(checksum) ? VEK_SUCCESS : VEK_ASF2_CHECKSUM_VALIDATION_FAILED;
}

// ---- Size detection --------------------------------------------------------------------------------------------

namespace {

// The halving scan below trial size A: bit k set when word (A >> k) - 1 read `Value`.
VEK_STATUS ScanAliases(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Trial, UINT16 Value, UINT32 *Aliases) {
    *Aliases = 0;
    UINT32 k = 0;
    for (UINT32 n = Trial; n >= 32; n /= 2, ++k) {
        UINT16 word = 0;
        const VEK_STATUS status = VekReadEeprom16(Adapter, n - 1, &word);
        if (status != VEK_SUCCESS) return status;
        if (word == Value) *Aliases |= 1u << k;
    }
    return VEK_SUCCESS;
}

// A word written like any other NVM word: read back, and written again while it does not hold the value.
VEK_STATUS WriteWordChecked(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Word, UINT16 Value) {
    VEK_STATUS status = VEK_EEPROM_WRITE_FAILURE;
    for (UINT32 attempt = 0; attempt < kTrialWriteAttempts; ++attempt) {
        UINT16 back = static_cast<UINT16>(~Value);
        status = VekWriteEeprom16(Adapter, Word, Value);
        const VEK_STATUS read = VekReadEeprom16(Adapter, Word, &back);
        if (status == VEK_SUCCESS && read == VEK_SUCCESS && back == Value) return VEK_SUCCESS;
        if (status == VEK_SUCCESS) status = read != VEK_SUCCESS ? read : VEK_EEPROM_WRITE_FAILURE;
    }
    return status;
}

}  // namespace

VEK_STATUS _VekGenericDetectEepromSize(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 *Size, BOOLEAN *TrialWordLeft) {
    VekMaskedDebugPrint(0x50200, "Entering _VekGenericDetectEepromSize\n");
    if (TrialWordLeft != nullptr) *TrialWordLeft = FALSE;
    if (Adapter == nullptr || Size == nullptr) return VEK_INVALID_PARAMETER;
    // The test writes trial words: refused, with nothing written, on an NVM opened read-only.
    if (_VekNvmIsReadOnly(Adapter)) return VEK_ACCESS_DENIED;
    const UINT32 before = Adapter->EepromInfo.SizeInWords;
    auto give_up = [&](VEK_STATUS Status, const CHAR *What) {
        VekMaskedDebugPrint(0x840000, "EEPROM size detection stopped: %s (0x%X)\n", What, Status);
        Adapter->EepromInfo.SizeInWords = before;
        return Status;
    };
    // The saved word goes back where the test values landed; a word that cannot be put back leaves a test value
    // in the NVM: that failure is the detection's result, and the caller is told.
    auto put_back = [&](UINT32 Word, UINT16 Saved, VEK_STATUS Status, const CHAR *What) {
        UINT16 now = 0;
        if (VekReadEeprom16(Adapter, Word, &now) == VEK_SUCCESS && now == Saved) return give_up(Status, What);
        const VEK_STATUS restored = WriteWordChecked(Adapter, Word, Saved);
        if (restored == VEK_SUCCESS) return give_up(Status, What);
        if (TrialWordLeft != nullptr) *TrialWordLeft = TRUE;
        return give_up(restored, "the trial word could not be put back");
    };
    // The largest size: a smaller part answers every address at the address modulo its size.
    const UINT32 trial = 0x8000;
    VekMaskedDebugPrint(0x40000, "Testing for a %d word EEPROM\n", trial);
    Adapter->EepromInfo.SizeInWords = trial;
    UINT16 saved = 0;
    VEK_STATUS status = VekReadEeprom16(Adapter, trial - 1, &saved);
    if (status != VEK_SUCCESS) return give_up(status, "the trial word could not be read");
    // Two test values: a word that happens to hold the first one is no alias unless it follows the second.
    UINT32 aliases = 0xFFFFFFFF;
    for (UINT16 value : {kTrialValue, kConfirmValue}) {
        status = WriteWordChecked(Adapter, trial - 1, value);
        UINT32 seen = 0;
        if (status == VEK_SUCCESS) status = ScanAliases(Adapter, trial, value, &seen);
        if (status == VEK_SUCCESS && (seen & 1) == 0) status = VEK_EEPROM_WRITE_FAILURE;
        if (status != VEK_SUCCESS) return put_back(trial - 1, saved, status, "a trial write or read failed");
        aliases &= seen;
    }
    UINT32 k = 0;
    while ((aliases >> k & 1) != 0 && (trial >> k) >= 32) ++k;
    if ((trial >> k) < 32) return put_back(trial - 1, saved, VEK_EEPROM_SIZE_IS_INCORRECT, "no size showed");
    const UINT32 size = 2 * (trial >> k);
    Adapter->EepromInfo.SizeInWords = size;
    status = WriteWordChecked(Adapter, size - 1, saved);
    if (status != VEK_SUCCESS) {
        if (TrialWordLeft != nullptr) *TrialWordLeft = TRUE;
        return give_up(status, "the trial word could not be put back");
    }
    VekMaskedDebugPrint(0x40000, "Size is %d word\n", size);
    *Size = size;
    return VEK_SUCCESS;
}
