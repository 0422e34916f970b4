// Adapter module 1: the Microwire serial EEPROM, bit-banged through the EEPROM control byte of the register
// block: line operations, size detection, word read and write, checksum, image write, MAC address and the
// manageability CRC.
#include <algorithm>

#include "cosk.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekeepromcrc.h"
#include "vekos.h"

namespace {

// Drives a Microwire serial EEPROM by toggling lines in one control byte, with a delay after line
// changes. A word access lowers the clock and data lines, pulses chip select, shifts the command
// out highest bit first, shifts data in or polls for completion, and then drops chip select. The
// part's size, kept in the interface record, decides address width, command form, index range and
// where the checksum goes. Image writing builds on the verified word write and ends by sealing
// checksum and CRC. The steps of one transfer depend on the line state left by the step before, so
// other accesses to the control byte must not fall between them.
constexpr UINT16 kChecksumTarget = 0xBABA;
// 0x6 is binary 110: the start bit 1, then opcode 10. 0x5 is 101, so opcode 01.
constexpr UINT16 kOpRead = 0x6, kOpWrite = 0x5;  // start bit and opcode, 3 bits
constexpr UINT32 kOpBits = 3;
constexpr UINT32 kSmallPartWords = 64, kLargestPartWords = 256;
// A poll costs two delays of 5 microseconds, so 200000 polls give up after about 2 seconds plus
// the time of the register reads.
constexpr UINT32 kDoneWaitPolls = 200000;
constexpr UINT32 kAsf1CrcWord = 0xF7, kAsf1StartByte = 0x80;
constexpr UINT32 kFirstAsf1Generation = 5;  // chipset generations above 4 carry ASF1

UINT8 Control(VEK_ADAPTER_HANDLE Handle) {
    // A read that fails without storing leaves 0, which callers see as all lines low; a wait on DO
    // then runs to its limit.
    UINT8 value = 0;
    VekReadMacRegister8(Handle, COSK_CSR_EEPROM_CONTROL, &value);
    return value;
}
void SetControl(VEK_ADAPTER_HANDLE Handle, UINT8 Value) { VekWriteMacRegister8(Handle, COSK_CSR_EEPROM_CONTROL, Value); }

UINT16 Size(VEK_ADAPTER_HANDLE Handle) {
    const VEK_COSK_INTERFACE *iface = _VekCoskInterface(Handle);
    return iface == nullptr ? 0 : iface->EepromSize;
}
// 64 words need 6 address bits. Anything else, including size 0 for a part not yet detected, is
// addressed with 8.
UINT16 AddressBits(VEK_ADAPTER_HANDLE Handle) { return Size(Handle) == kSmallPartWords ? 6 : 8; }

// The erase/write enable and disable commands in the form of the part's address width.
UINT16 EnableCommand(VEK_ADAPTER_HANDLE Handle) { return AddressBits(Handle) == 6 ? 0x130 : 0x4C0; }
// Start bit, opcode 00, then an address field whose top two bits pick the operation. 0x10F is 1 00
// 001111 and disables, where 0x130 is 1 00 110000 and enables; the wide form 0x43C is 1 00
// 00111100.
UINT16 DisableCommand(VEK_ADAPTER_HANDLE Handle) { return AddressBits(Handle) == 6 ? 0x10F : 0x43C; }
// Three bits of start and opcode plus the address width: 3 + 6 = 9 or 3 + 8 = 11. The command
// values are right only when sent at this length.
UINT16 CommandBits(VEK_ADAPTER_HANDLE Handle) { return AddressBits(Handle) == 6 ? 9 : 11; }

// The index names a word of the part: below the detected size, or, with no size detected, one that the 8
// address bits can carry (a larger index would wrap onto another word).
bool IndexInRange(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex) {
    const UINT32 size = Size(Handle);
    // Size 0 takes the first branch, so size - 1 cannot wrap. With 64 words, index 63 passes and
    // 64 is refused.
    return size == 0 ? WordIndex < kLargestPartWords : WordIndex <= size - 1;
}

}  // namespace

// ---- Line operations -----------------------------------------------------------------------------------------

void _VekCoskSetupEeprom(VEK_ADAPTER_HANDLE Handle) {
    // Chip select keeps its state here. The clock has to be low before the part is selected, so
    // that the first rising edge belongs to the first command bit.
    SetControl(Handle, static_cast<UINT8>(Control(Handle) & ~(COSK_EEPROM_SK | COSK_EEPROM_DI | COSK_EEPROM_DO)));
    VekDelayMicroseconds(5);
}

// Dropping and raising chip select ends the command in progress and makes the part wait for a new
// start bit. After a write command the falling edge also starts the internal programming cycle.
void _VekCoskStandByEeprom(VEK_ADAPTER_HANDLE Handle) {
    UINT8 control = Control(Handle);
    control = static_cast<UINT8>(control & ~COSK_EEPROM_CS);
    SetControl(Handle, control);
    VekDelayMicroseconds(10);
    SetControl(Handle, static_cast<UINT8>(control | COSK_EEPROM_CS));
    VekDelayMicroseconds(5);
}

// The part takes DI on the rising edge, so the caller must have set DI beforehand. The clock is
// left low.
void _VekCoskClockEeprom(VEK_ADAPTER_HANDLE Handle) {
    UINT8 control = Control(Handle);
    SetControl(Handle, static_cast<UINT8>(control | COSK_EEPROM_SK));
    VekDelayMicroseconds(5);
    SetControl(Handle, static_cast<UINT8>(control & ~COSK_EEPROM_SK));
    VekDelayMicroseconds(5);
}

void _VekCoskSendToEeprom(VEK_ADAPTER_HANDLE Handle, UINT16 Data, UINT16 BitCount) {
    // Moves the first bit to send up to bit 15. The read opcode 0x6 with 3 bits becomes 0xC000 and
    // goes out as 1, 1, 0. BitCount must not exceed 16, or the shift count turns negative.
    UINT32 bits = static_cast<UINT32>(Data) << (16 - BitCount);
    UINT8 control = Control(Handle);
    for (UINT16 i = 0; i < BitCount; ++i) {
        // Changes DI alone, so chip select stays as the standby step left it. After the loop DI
        // still holds the last bit sent.
        control = static_cast<UINT8>((control & ~COSK_EEPROM_DI) | ((bits & 0x8000) != 0 ? COSK_EEPROM_DI : 0));
        SetControl(Handle, control);
        VekDelayMicroseconds(5);
        _VekCoskClockEeprom(Handle);
        bits <<= 1;
    }
}

void _VekCoskCleanupEeprom(VEK_ADAPTER_HANDLE Handle) {
    // Deselects the part first; the clock pulse that follows then reaches it with chip select low
    // and starts nothing new.
    SetControl(Handle, static_cast<UINT8>(Control(Handle) & ~(COSK_EEPROM_CS | COSK_EEPROM_DI)));
    VekDelayMicroseconds(5);
    _VekCoskClockEeprom(Handle);
}

void _VekCoskRaiseClock(VEK_ADAPTER_HANDLE Handle) {
    // Stores the clock bit by itself, so the other bits of the byte go to 0; _VekCoskClockEeprom
    // keeps them instead.
    SetControl(Handle, COSK_EEPROM_SK);
    VekDelayMicroseconds(5);
}

void _VekCoskLowerClock(VEK_ADAPTER_HANDLE Handle) {
    SetControl(Handle, 0);
    VekDelayMicroseconds(5);
}

UINT16 _VekCoskShiftInBits(VEK_ADAPTER_HANDLE Handle) {
    SetControl(Handle, static_cast<UINT8>(Control(Handle) & ~(COSK_EEPROM_DI | COSK_EEPROM_DO)));
    UINT16 value = 0;
    for (int i = 0; i < 16; ++i) {
        _VekCoskRaiseClock(Handle);
        // Samples DO while the clock is high. Shifting left before adding the new bit makes the
        // first bit received bit 15 of the result.
        value = static_cast<UINT16>(value << 1 | ((Control(Handle) & COSK_EEPROM_DO) != 0 ? 1 : 0));
        VekDelayMicroseconds(5);
        _VekCoskLowerClock(Handle);
    }
    return value;
}

BOOLEAN _VekCoskWaitForCommandDone(VEK_ADAPTER_HANDLE Handle) {
    // The part shows its ready state on DO only after chip select has gone low and high again, so
    // polling without this step would see nothing useful.
    _VekCoskStandByEeprom(Handle);
    for (UINT32 i = 0; i < kDoneWaitPolls; ++i) {
        VekDelayMicroseconds(5);
        if ((Control(Handle) & COSK_EEPROM_DO) != 0) return TRUE;
        VekDelayMicroseconds(5);
    }
    return FALSE;
}

// ---- Size, words and checksum ------------------------------------------------------------------------------

VEK_STATUS _VekCoskGetEepromSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    if (Size == nullptr) return VEK_INVALID_PARAMETER;
    // Doubles for each address bit clocked out, so after n bits it is 2 to the power n: a 64-word
    // part answers after the sixth bit.
    UINT32 size = 1;
    _VekCoskSetupEeprom(Handle);
    _VekCoskStandByEeprom(Handle);
    _VekCoskSendToEeprom(Handle, kOpRead, kOpBits);
    UINT8 control = Control(Handle);
    for (;;) {
        size *= 2;
        // DI is held at 0, so the address sent is word 0 whatever the part's width.
        control = static_cast<UINT8>((control | COSK_EEPROM_DO) & ~COSK_EEPROM_DI);
        SetControl(Handle, control);
        VekDelayMicroseconds(5);
        _VekCoskClockEeprom(Handle);
        control = Control(Handle);
        // Reached on the ninth clock, at 512, when no zero has come. The result is then held at
        // 256, so a DO line stuck high also reports 256 words.
        if (size > kLargestPartWords) {
            size = kLargestPartWords;
            break;
        }
        if ((control & COSK_EEPROM_DO) == 0) break;  // the dummy zero after the last address bit
    }
    // Clocks out the word of the read that was started; its value is dropped because only the
    // number of address bits mattered.
    _VekCoskShiftInBits(Handle);
    _VekCoskCleanupEeprom(Handle);
    *Size = size;
    VekMaskedDebugPrint(0x40000, "EEPROM size: %u words\n", size);
    return VEK_SUCCESS;
}

VEK_STATUS _VekCoskReadEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex, UINT16 *Value) {
    if (_VekCoskInterface(Handle) == nullptr || Value == nullptr) return VEK_INVALID_PARAMETER;
    if (!IndexInRange(Handle, WordIndex)) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    _VekCoskSetupEeprom(Handle);
    _VekCoskStandByEeprom(Handle);
    _VekCoskSendToEeprom(Handle, kOpRead, kOpBits);
    _VekCoskSendToEeprom(Handle, static_cast<UINT16>(WordIndex), AddressBits(Handle));
    // Taken once, with chip select high and the clock low; both clock halves below are built from
    // it, so the part stays selected for the whole word.
    const UINT8 control = Control(Handle);
    UINT16 value = 0;
    for (int i = 0; i < 16; ++i) {
        SetControl(Handle, static_cast<UINT8>(control | COSK_EEPROM_SK));
        VekDelayMicroseconds(5);
        // The dummy zero came out with the last address bit, so the first rising edge here already
        // brings bit 15.
        value = static_cast<UINT16>(value << 1 | ((Control(Handle) & COSK_EEPROM_DO) != 0 ? 1 : 0));
        VekDelayMicroseconds(5);
        SetControl(Handle, static_cast<UINT8>(control & ~COSK_EEPROM_SK));
        VekDelayMicroseconds(5);
    }
    _VekCoskCleanupEeprom(Handle);
    *Value = value;
    return VEK_SUCCESS;
}

VEK_STATUS _VekCoskWriteEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex, UINT16 Data) {
    // The refusals come before the first line change, so a refused write leaves the part
    // untouched.
    if (_VekNvmWriteRefused(Handle, "EEPROM write cycle")) return VEK_STATUS_NVM_READ_ONLY;
    if (_VekCoskInterface(Handle) == nullptr) return VEK_INVALID_PARAMETER;
    if (!IndexInRange(Handle, WordIndex)) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    _VekCoskSetupEeprom(Handle);
    _VekCoskStandByEeprom(Handle);
    // The part ignores write commands until this one has been received.
    _VekCoskSendToEeprom(Handle, EnableCommand(Handle), CommandBits(Handle));
    _VekCoskStandByEeprom(Handle);
    // Its result is not needed: if the part is not ready, the check after the write reports the
    // failure. The wait also leaves the part freshly selected for the next start bit.
    _VekCoskWaitForCommandDone(Handle);
    _VekCoskSendToEeprom(Handle, kOpWrite, kOpBits);
    _VekCoskSendToEeprom(Handle, static_cast<UINT16>(WordIndex), AddressBits(Handle));
    _VekCoskSendToEeprom(Handle, Data, 16);
    // The part raises DO once its write cycle has finished.
    const BOOLEAN done = _VekCoskWaitForCommandDone(Handle);
    _VekCoskStandByEeprom(Handle);
    // Sent after a timed-out write as well, so that writing does not stay enabled.
    _VekCoskSendToEeprom(Handle, DisableCommand(Handle), CommandBits(Handle));
    _VekCoskWaitForCommandDone(Handle);
    _VekCoskCleanupEeprom(Handle);
    // A write is done when the part holds the word.
    UINT16 stored = 0;
    // done is tested first, so after a timeout the word is not read back.
    if (!done || _VekCoskReadEeprom16(Handle, WordIndex, &stored) != VEK_SUCCESS || stored != Data) {
        VekMaskedDebugPrint(0x40000, "EEPROM word %u was not written (%s)\n", WordIndex,
                            done ? "read back differs" : "no completion");
        return VEK_EEPROM_WRITE_FAILURE;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekCoskCalculateEepromChecksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Checksum) {
    if (Checksum == nullptr) return VEK_INVALID_PARAMETER;
    const UINT32 size = Size(Handle);
    // Without a detected size there is no last word to seal.
    if (size == 0) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    UINT16 sum = 0;
    // Stops before the last word, which holds the checksum itself: with 64 words it adds 0 to 62.
    // A failed read returns at once and leaves *Checksum as it was.
    for (UINT32 i = 0; i + 1 < size; ++i) {
        UINT16 word = 0;
        const VEK_STATUS status = _VekCoskReadEeprom16(Handle, i, &word);
        if (status != VEK_SUCCESS) return status;
        // The sum wraps at 16 bits, and the checksum brings the total to the target. A sum of
        // 0x1234 gives 0xA886; a sum of 0xC000 gives 0xFABA, and the two add up to 0xBABA after
        // the wrap.
        sum = static_cast<UINT16>(sum + word);
    }
    *Checksum = static_cast<UINT16>(kChecksumTarget - sum);
    return VEK_SUCCESS;
}

VEK_STATUS _VekCoskUpdateEepromChecksum(VEK_ADAPTER_HANDLE Handle) {
    UINT16 checksum = 0;
    VEK_STATUS status = _VekCoskCalculateEepromChecksum(Handle, &checksum);
    if (status != VEK_SUCCESS) return status;
    // Size cannot be 0 here, since the calculation above would have failed, so the subtraction
    // does not wrap.
    status = _VekCoskWriteEeprom16(Handle, Size(Handle) - 1u, checksum);
    UINT16 word0 = 0;
    _VekCoskReadEeprom16(Handle, 0, &word0);
    return status;
}

VEK_STATUS _VekCoskWriteEepromImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageSize,
                                    BOOLEAN WriteMacAddress, UINT16 *Current) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Image == nullptr) return VEK_EEPROM_IMAGE_IS_BAD;
    UINT32 size = 0;
    VekGetEepromSize(Handle, &size);
    // A longer image is cut to the part, and a size left at 0 means that no word is written.
    const UINT32 end = std::min(size, ImageSize);
    VEK_STATUS first_failure = VEK_SUCCESS;
    // Words 0 to 2 hold the MAC address, so an image that must not replace it starts at word 3.
    for (UINT32 i = WriteMacAddress ? 0 : 3; i < end; ++i) {
        // Current, when given, must have at least end words. Equal words are skipped, which saves
        // write cycles.
        if (Current != nullptr && Current[i] == Image[i]) continue;
        const VEK_STATUS status = _VekCoskWriteEeprom16(Handle, i, Image[i]);
        // Later words are still tried after a failure, and the first failure is the one reported,
        // ahead of the sealing status.
        if (status != VEK_SUCCESS && first_failure == VEK_SUCCESS) first_failure = status;
    }
    // The checksum and CRC are sealed over whatever the part now holds, also after a failed word.
    const VEK_STATUS sealed = VekUpdateEepromChecksumAndCrc(Handle);
    return first_failure != VEK_SUCCESS ? first_failure : sealed;
}

VEK_STATUS _VekCoskReadAdapterMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *Address) {
    if (Address == nullptr) return VEK_INVALID_PARAMETER;
    // All three words are read before Address is touched, so a failed read leaves the caller's six
    // bytes unchanged.
    UINT16 words[3] = {};
    for (UINT32 k = 0; k < 3; ++k) {
        const VEK_STATUS status = _VekCoskReadEeprom16(Handle, k, &words[k]);
        if (status != VEK_SUCCESS) return status;
        VekMaskedDebugPrint(0x40000, "%d) offset = %d, EepromWord = %04X\n", k, k, words[k]);
    }
    for (UINT32 k = 0; k < 3; ++k) {
        // The low byte comes first: a word 0x3412 gives the bytes 12, 34.
        Address[2 * k] = static_cast<UINT8>(words[k]);
        Address[2 * k + 1] = static_cast<UINT8>(words[k] >> 8);
    }
    VekMaskedDebugPrint(0x40000, "_VekCoskReadAdapterMacAddress: MacAddress = %02X-%02X-%02X-%02X-%02X-%02X\n",
                        Address[0], Address[1], Address[2], Address[3], Address[4], Address[5]);
    return VEK_SUCCESS;
}

// ---- Manageability -----------------------------------------------------------------------------------------

VEK_ASF_SUPPORT _VekCoskGetAsfEepromSupport(VEK_ADAPTER_HANDLE Handle, UINT16 *, UINT32) {
    if (Handle == nullptr) return VEK_ASF_NOT_SUPPORTED;
    // Zeroed, so an id for which the lookup fills nothing has version 0 and falls below the limit.
    FENN_UKB_LOOKUP_TABLE_ENTRY row{};
    _VekCoskLookupDeviceIdInfo(Handle->VendorInfo.Device, &row);
    return row.UkbVersion >= kFirstAsf1Generation ? VEK_ASF1_SUPPORTED : VEK_ASF_NOT_SUPPORTED;
}

VEK_STATUS _VekCoskEvaluateManageabilityCrcs(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Size, BOOLEAN Update) {
    // An adapter without ASF1 has no CRC to evaluate, so this counts as success and the image is
    // not touched.
    if (_VekCoskGetAsfEepromSupport(Handle, Image, Size) != VEK_ASF1_SUPPORTED) return VEK_SUCCESS;
    return _VekEvaluateEepromAsf1Crc(Handle, Image, Size, kAsf1CrcWord, kAsf1StartByte, Update);
}

VEK_ASF_SUPPORT _VekCoskGetAsfEepromEnabled(VEK_ADAPTER_HANDLE Handle, UINT16 *, UINT32) {
    UINT16 control = 0;
    if (VekReadEeprom16(Handle, 13, &control) != VEK_SUCCESS) return VEK_ASF_NOT_SUPPORTED;
    // Bit 15 must be set and bit 14 clear: 0x8000 means enabled, 0xC000 does not. A failed read of
    // the word counts as not supported.
    return (control & 0x8000) != 0 && (control & 0x4000) == 0 ? VEK_ASF1_SUPPORTED : VEK_ASF_NOT_SUPPORTED;
}

VEK_STATUS _VekCoskGetEepromVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Version) {
    if (Handle == nullptr || Version == nullptr) return VEK_INVALID_PARAMETER;
    return VEK_NOT_IMPLEMENTED;
}
