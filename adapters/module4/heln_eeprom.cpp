// Adapter module 4: the SPI EEPROM behind registers 0x20/0x24, its chain of five sections, the software section's
// signature and checksum, the station address and whole images.
//
// The section chain is computed from the headers the first time a section is asked for and kept only when every
// header read succeeded and every start lies inside the part: a chain made of failed reads or 16-bit wraps (a
// blank part) would send the signature and checksum writes over other words, so the section operations refuse
// such a part with "EEPROM image is bad" and try again on their next call.
#include <cstring>

#include "heln.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekos.h"

namespace {

constexpr UINT32 kReadStart = 0x10000;   // also the busy bit of a read
constexpr UINT32 kWriteStart = 0x20000;  // also the busy bit of a write
constexpr UINT32 kPolls = 100000;
constexpr UINT32 kPollMicroseconds = 10;

struct Section {
    UINT16 heln_eeprom_info::*Start;
    UINT16 Signature;
};
// By section number - 1.
constexpr Section kSections[] = {
    {&heln_eeprom_info::fw_section_start, 0x5746}, {&heln_eeprom_info::sw_section_start, HELN_SW_SIGNATURE},
    {&heln_eeprom_info::ma_section_start, 0x414D}, {&heln_eeprom_info::ro_section_start, 0x4F52},
    {&heln_eeprom_info::fn_section_start, 0x464E},
};
constexpr UINT32 kSectionCount = sizeof kSections / sizeof kSections[0];

heln_eeprom_info &Info(VEK_ADAPTER_HANDLE Handle) { return _VekHelnHw(Handle)->eeprom; }

void SetWordSize(heln_eeprom_info &Eeprom) {
    if (Eeprom.type != heln_eeprom_uninitialized) return;
    Eeprom.type = heln_eeprom_spi;
    Eeprom.word_size = HELN_EEPROM_WORDS;
}

// The section starts that the words `Read` gives (word 0 and the section headers) describe, in 32-bit arithmetic:
// a start counts when it leaves room for its header and signature inside a part of `WordSize` words. The number
// of leading sections placed (5: the whole chain); the same chain serves the part and an image about to be
// written to it.
template <typename ReadWord>
UINT32 ChainStarts(ReadWord Read, UINT32 WordSize, UINT32 (&Starts)[kSectionCount]) {
    UINT16 word0 = 0;
    if (!Read(0, &word0)) return 0;
    const UINT32 n = word0 & 0x7F;
    Starts[0] = (word0 & 0x80) != 0 ? n * 8 + 1 : n * 4 + 1;
    UINT32 backup = 0;
    for (UINT32 k = 0;; ++k) {
        if (Starts[k] + 2 >= WordSize) return k;
        if (k + 1 == kSectionCount) return kSectionCount;
        // The header (L, H) at the section's start + 1.
        UINT16 header = 0;
        if (!Read(Starts[k] + 1, &header)) return k + 1;
        const UINT32 length = header & 0xFFu, copies = header >> 8;
        if (k + 1 < kSectionCount - 1) {
            backup += length * 4;
            Starts[k + 1] = Starts[k] + (copies + 1) * length * 4;
        } else {
            // FN follows one copy of RO and room for one copy each of FW, SW and MA.
            Starts[k + 1] = Starts[k] + length * 4 + backup;
        }
    }
}

bool ComputeChain(VEK_ADAPTER_HANDLE Handle, heln_eeprom_info &Eeprom) {
    UINT32 starts[kSectionCount] = {};
    const auto read = [Handle](UINT32 Index, UINT16 *Word) {
        return VekReadEeprom16(Handle, Index, Word) == VEK_SUCCESS;
    };
    if (ChainStarts(read, Eeprom.word_size, starts) != kSectionCount) return false;
    for (UINT32 k = 0; k < kSectionCount; ++k) Eeprom.*kSections[k].Start = static_cast<UINT16>(starts[k]);
    return true;
}

// Where the software section will start once the image is written: the chain of the image's words, and of the
// part's own words past a shorter image (an image write leaves those). FALSE when that chain places no software
// section.
bool ImageSwStart(VEK_ADAPTER_HANDLE Handle, const UINT16 *Image, UINT32 ImageWords, UINT32 WordSize,
                  UINT32 *Start) {
    UINT32 starts[kSectionCount] = {};
    const auto read = [Handle, Image, ImageWords](UINT32 Index, UINT16 *Word) {
        if (Index < ImageWords) {
            *Word = Image[Index];
            return true;
        }
        return VekReadEeprom16(Handle, Index, Word) == VEK_SUCCESS;
    };
    if (ChainStarts(read, WordSize, starts) < heln_section_sw) return false;
    *Start = starts[heln_section_sw - 1];
    return true;
}

// The section starts, computed when needed; a part whose chain cannot be trusted: 0xC5DA200B.
VEK_STATUS Sections(VEK_ADAPTER_HANDLE Handle) {
    _VekHelnInitializeEepromInfo(Handle);
    return Info(Handle).sw_section_start != 0 ? VEK_SUCCESS : VEK_EEPROM_IMAGE_IS_BAD;
}

VEK_STATUS WaitForCommand(VEK_ADAPTER_HANDLE Handle, UINT32 Busy, UINT32 Command) {
    for (UINT32 poll = 0; poll < kPolls; ++poll) {
        VekDelayMicroseconds(kPollMicroseconds);
        UINT32 value = 0;
        VekReadMacRegister32(Handle, HELN_EEPROM_COMMAND, &value);
        if ((value & Busy) == 0) return VEK_SUCCESS;
    }
    VekMaskedDebugPrint(0x40000, "Eeprom command is in progress, Read Command: 0x%x\n", Command);
    return VEK_TIMEOUT_ERROR;
}

VEK_STATUS CheckIndex(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex) {
    heln_eeprom_info &eeprom = Info(Handle);
    SetWordSize(eeprom);
    if (WordIndex < eeprom.word_size) return VEK_SUCCESS;
    VekMaskedDebugPrint(0x40000, "Invalid word offset: 0x%x\n", WordIndex);
    return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
}

UINT32 SwWord(VEK_ADAPTER_HANDLE Handle, UINT32 Offset) { return Info(Handle).sw_section_start + Offset; }

// Forgets the chain, so that the next section operation reads the headers as they are now.
void ForgetSections(VEK_ADAPTER_HANDLE Handle) {
    heln_eeprom_info &eeprom = Info(Handle);
    for (const Section &section : kSections) eeprom.*section.Start = 0;
}

}  // namespace

VEK_STATUS _VekHelnInitializeEepromInfo(VEK_ADAPTER_HANDLE Handle) {
    heln_eeprom_info &eeprom = Info(Handle);
    SetWordSize(eeprom);
    if (eeprom.sw_section_start != 0) return VEK_SUCCESS;
    if (!ComputeChain(Handle, eeprom)) {
        VekMaskedDebugPrint(0x40000, "EEPROM section chain is not valid\n");
        ForgetSections(Handle);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnGetEepromSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    VekMaskedDebugPrint(0x40000, "Entering function _VekHelnGetEepromSize ...\n");
    SetWordSize(Info(Handle));
    *Size = Info(Handle).word_size;
    return VEK_SUCCESS;
}

UINT32 _VekHelnGetEepromSectionStartOffset(VEK_ADAPTER_HANDLE Handle, UINT32 Section) {
    VekMaskedDebugPrint(0x40000, "Entering function _VekHelnGetEepromSectionStartOffset ...\n");
    if (Section < heln_section_fw || Section > heln_section_fn || Sections(Handle) != VEK_SUCCESS) return 0;
    return Info(Handle).*kSections[Section - 1].Start;
}

VEK_STATUS _VekHelnReadEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex, UINT16 *Value) {
    VekMaskedDebugPrint(0x40000, "Entering function _VekHelnReadEeprom16 ...\n");
    VEK_STATUS status = CheckIndex(Handle, WordIndex);
    if (status != VEK_SUCCESS) return status;
    const UINT32 command = WordIndex | kReadStart;
    VekWriteMacRegister32(Handle, HELN_EEPROM_COMMAND, command);
    status = WaitForCommand(Handle, kReadStart, command);
    if (status != VEK_SUCCESS) return status;
    UINT32 data = 0;
    VekReadMacRegister32(Handle, HELN_EEPROM_DATA, &data);
    *Value = static_cast<UINT16>(data);
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnWriteEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex, UINT16 Data) {
    if (_VekNvmWriteRefused(Handle, "EEPROM write cycle")) return VEK_STATUS_NVM_READ_ONLY;
    VekMaskedDebugPrint(0x40000, "Entering function _VekHelnWriteEeprom16 ...\n");
    const VEK_STATUS status = CheckIndex(Handle, WordIndex);
    if (status != VEK_SUCCESS) return status;
    const UINT32 command = WordIndex | kWriteStart;
    VekWriteMacRegister32(Handle, HELN_EEPROM_DATA, Data);
    VekWriteMacRegister32(Handle, HELN_EEPROM_COMMAND, command);
    return WaitForCommand(Handle, kWriteStart, command);
}

VEK_STATUS _VekHelnVerifyEepromSignature(VEK_ADAPTER_HANDLE Handle, UINT32 Section) {
    VekMaskedDebugPrint(0x40000, "Entering function _VekHelnVerifyEepromSignature ...\n");
    VEK_STATUS status = Sections(Handle);
    if (status != VEK_SUCCESS) return status;
    const bool known = Section >= heln_section_fw && Section <= heln_section_fn;
    const UINT16 expected = known ? kSections[Section - 1].Signature : 0;
    UINT16 word = 0;
    status = VekReadEeprom16(Handle, _VekHelnGetEepromSectionStartOffset(Handle, Section) + 2, &word);
    if (status != VEK_SUCCESS) return status;
    return word == expected ? VEK_SUCCESS : VEK_EEPROM_IMAGE_IS_BAD;
}

VEK_STATUS _VekHelnCalculateEepromSwChecksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Checksum) {
    VekMaskedDebugPrint(0x40000, "Entering function _VekHelnCalculateEepromSwChecksum ...\n");
    VEK_STATUS status = Sections(Handle);
    if (status != VEK_SUCCESS) return status;
    UINT16 sum = 0;
    for (UINT32 i = 0; i < HELN_SW_CHECKSUM_WORD; ++i) {
        UINT16 word = 0;
        status = VekReadEeprom16(Handle, SwWord(Handle, i), &word);
        if (status != VEK_SUCCESS) return status;
        sum = static_cast<UINT16>(sum + word);
    }
    if (Checksum != nullptr) *Checksum = sum;
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnVerifyEepromSwChecksum(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x40000, "Entering function _VekHelnVerifyEepromSwChecksum ...\n");
    UINT16 word = 0;
    if (VekReadEeprom16(Handle, 0, &word) != VEK_SUCCESS) return VEK_FAILED_TO_READ_EEPROM;
    UINT16 sum = 0;
    VEK_STATUS status = VekCalculateEepromChecksum(Handle, &sum);
    if (status != VEK_SUCCESS) return status;
    status = VekReadEeprom16(Handle, SwWord(Handle, HELN_SW_CHECKSUM_WORD), &word);
    if (status != VEK_SUCCESS) return VEK_FAILED_TO_READ_EEPROM;
    return word == sum ? VEK_SUCCESS : VEK_MANAGEABILITY_CRC_FAILED;
}

VEK_STATUS _VekHelnUpdateEepromSwSignature(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x40000, "Entering function _VekHelnUpdateEepromSwSignature ...\n");
    const VEK_STATUS status = Sections(Handle);
    if (status != VEK_SUCCESS) return status;
    return VekWriteEeprom16(Handle, SwWord(Handle, 2), HELN_SW_SIGNATURE);
}

VEK_STATUS _VekHelnUpdateEepromSwChecksum(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x40000, "Entering function _VekHelnUpdateEepromSwChecksum ...\n");
    VEK_STATUS status = _VekHelnUpdateEepromSwSignature(Handle);
    if (status != VEK_SUCCESS) return status;
    UINT16 word = 0;
    status = VekReadEeprom16(Handle, 0, &word);
    if (status != VEK_SUCCESS) return status;
    UINT16 sum = 0;
    status = VekCalculateEepromChecksum(Handle, &sum);
    if (status != VEK_SUCCESS) return status;
    return VekWriteEeprom16(Handle, SwWord(Handle, HELN_SW_CHECKSUM_WORD), sum);
}

VEK_STATUS _VekHelnReadMacAddressFromEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE AddressType,
                                            UINT8 *Address) {
    VekMaskedDebugPrint(0x40000, "Entering function _VekHelnReadMacAddressFromEeprom ...\n");
    if (AddressType != VEK_MAC_ADDRESS_LAN) return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    VEK_STATUS status = _VekHelnVerifyEepromSignature(Handle, heln_section_sw);
    if (status != VEK_SUCCESS) return VEK_EEPROM_IMAGE_IS_BAD;
    UINT8 address[6] = {};
    for (UINT32 i = 0; i < 3; ++i) {
        UINT16 word = 0;
        status = VekReadEeprom16(Handle, SwWord(Handle, HELN_SW_MAC_WORD + i), &word);
        if (status != VEK_SUCCESS) return status;
        address[2 * i] = static_cast<UINT8>(word >> 8);
        address[2 * i + 1] = static_cast<UINT8>(word);
    }
    std::memcpy(Address, address, sizeof address);
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnWriteMacAddressToEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE AddressType,
                                           UINT8 *Address) {
    VekMaskedDebugPrint(0x40000, "Entering function _VekHelnWriteMacAddressToEeprom ...\n");
    if (AddressType != VEK_MAC_ADDRESS_LAN) return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    VEK_STATUS status = Sections(Handle);
    for (UINT32 i = 0; i < 3 && status == VEK_SUCCESS; ++i) {
        const UINT16 word = static_cast<UINT16>(Address[2 * i] << 8 | Address[2 * i + 1]);
        status = VekWriteEeprom16(Handle, SwWord(Handle, HELN_SW_MAC_WORD + i), word);
    }
    return status;
}

// Copies the stored address words into the software section where the image places it (an image may move the
// section): the words that could be read and that the image holds. An image whose chain places no software
// section gets nothing: 0xC5DA200B.
VEK_STATUS _VekHelnWriteMacAddressToImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageWords) {
    VekMaskedDebugPrint(0x40000, "Entering function _VekHelnWriteMacAddressToImage ...\n");
    VEK_STATUS status = Sections(Handle);
    if (status != VEK_SUCCESS) return status;
    UINT32 image_sw = 0;
    if (!ImageSwStart(Handle, Image, ImageWords, Info(Handle).word_size, &image_sw)) return VEK_EEPROM_IMAGE_IS_BAD;
    for (UINT32 i = 0; i < 3; ++i) {
        UINT16 word = 0;
        const VEK_STATUS read = VekReadEeprom16(Handle, SwWord(Handle, HELN_SW_MAC_WORD + i), &word);
        if (read != VEK_SUCCESS) {
            status = read;
            continue;
        }
        const UINT32 index = image_sw + HELN_SW_MAC_WORD + i;
        if (index < ImageWords) Image[index] = word;
    }
    return status;
}

VEK_STATUS _VekHelnWriteEepromImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageWords,
                                    BOOLEAN WriteMacAddress, UINT16 *CurrentHardwareEepromData) {
    VekMaskedDebugPrint(0x40000, "Entering function _VekHelnWriteEepromImage ...\n");
    if (Image == nullptr) return VEK_EEPROM_IMAGE_IS_BAD;
    // A part without a stored address (a blank one) has nothing to keep: the image's own address is written.
    if (!WriteMacAddress) _VekHelnWriteMacAddressToImage(Handle, Image, ImageWords);
    UINT32 size = 0;
    VekGetEepromSize(Handle, &size);
    const UINT32 words = size < ImageWords ? size : ImageWords;
    for (UINT32 i = 0; i < words; ++i) {
        if (CurrentHardwareEepromData != nullptr && CurrentHardwareEepromData[i] == Image[i]) continue;
        const VEK_STATUS status = VekWriteEeprom16(Handle, i, Image[i]);
        if (status != VEK_SUCCESS) return status;
    }
    // The sections are those of the new image.
    ForgetSections(Handle);
    return VekUpdateEepromChecksum(Handle);
}

VEK_STATUS _VekHelnWriteEepromImageToBuffer(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageWords,
                                            BOOLEAN WriteMacAddress, UINT16 *Buffer, UINT32 BufferWords) {
    VekMaskedDebugPrint(0x40000, "Entering function _VekHelnWriteEepromImageToBuffer ...\n");
    if (Handle == nullptr) return VEK_INVALID_PARAMETER;
    if (Image == nullptr || Buffer == nullptr) return VEK_EEPROM_IMAGE_IS_BAD;
    if (!WriteMacAddress) _VekHelnWriteMacAddressToImage(Handle, Image, ImageWords);
    const UINT32 words = ImageWords < BufferWords ? ImageWords : BufferWords;
    std::memcpy(Buffer, Image, words * sizeof(UINT16));
    return VEK_SUCCESS;
}
