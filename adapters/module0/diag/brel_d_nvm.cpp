// Diagnostics back end of the gigabit family: the NVM test (checksum, size word, the signature bits of the
// controller kind, the flash-emulated NVM settings of the m114 kinds) and the write test of the chipset kinds.
#include <cstring>

#include "brel_d.h"
#include "module0.h"
#include "toskregtests.h"
#include "vekdebug.h"
#include "vekndi.h"

namespace {

constexpr UINT32 kDebugTest = 0x100000;    // the test's progress
constexpr UINT32 kDebugDetail = 0x900000;  // its failures
constexpr VEK_REGISTER kEecd = 0x00010;
constexpr UINT32 kEecdPresent = 0x100;     // the hardware found a valid NVM
constexpr UINT32 kPxeWord = 0x30;
constexpr UINT16 kWriteTestValue = 0xDEAD;

bool ChipsetKind(VEK_MAC_TYPE Mac) { return Mac >= 50 && Mac <= 57; }

// A word of the NVM; false when it could not be read (a read that failed is never judged).
bool ReadWord(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 *Value) {
    *Value = 0;
    if (VekReadEeprom16(Handle, Word, Value) == VEK_SUCCESS) return true;
    VekMaskedDebugPrint(kDebugDetail, "EEPROM word 0x%02x could not be read\n", Word);
    return false;
}

// The signature bits 15:14 of the word the controller kind keeps them in.
struct Signature {
    UINT32 Word;
    UINT16 Bits;  // bits 15:14 as they must read
    const char *Failure;
};
Signature SignatureOf(VEK_MAC_TYPE Mac) {
    if (Mac >= 3 && Mac <= 19) {
        return {0x0A, 0x4000, "EEPROM configuration check failed (word 0x0A had invalid siguature bits 15:14)\n"};
    }
    if (ChipsetKind(Mac)) {
        return {0x13, 0x8000, "EEPROM configuration check failed (word 0x13 had invalid siguature bits 15:14)\n"};
    }
    return {0x12, 0x4000, "EEPROM configuration check failed (word 0x12 had invalid siguature bits 15:14)\n"};
}

}  // namespace

VEK_STATUS _ToskM114TestEepromConfiguration(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    const VEK_STATUS failed = _ToskMakeCode(TOSK_STATUS_EEPROM_UNCONFIGURED);
    UINT16 word12 = 0;
    if (!ReadWord(handle, 0x12, &word12)) return _ToskMakeCode(TOSK_STATUS_EEPROM_TEST_FAILED);
    if ((word12 & 0x7E00) != 0x7E00) {
        VekMaskedDebugPrint(kDebugDetail, "EEPROM configuration check failed (word 0x12 had invalid siguature of 7E)\n");
        return failed;
    }
    const VEK_EEPROM_INFORMATION *eeprom = VekGetEepromInfo(handle);
    if (eeprom == nullptr || eeprom->Type != 2) return VEK_SUCCESS;
    if (VekGetMacType(handle) != 30 && (word12 & 0x80) == 0) {
        VekMaskedDebugPrint(kDebugDetail, "EEPROM configuration check failed (word 0x12 must be set to load FLOP from NVM "
                                          "(bit 7) for flash based EEPROMs.)\n");
        return failed;
    }
    UINT16 word11 = 0;
    if (!ReadWord(handle, 0x11, &word11)) return _ToskMakeCode(TOSK_STATUS_EEPROM_TEST_FAILED);
    VEK_FLASH_INFORMATION flash;
    std::memset(&flash, 0, sizeof flash);
    (void)VekGetFlashInfoStructure(handle, &flash);
    const UINT32 erase = flash.FlashChipInfo.SmallSectorErase;
    if ((word11 >> 8) != erase) {
        VekMaskedDebugPrint(kDebugDetail, "EEPROM configuration check failed (word 0x11 has incorrect sector erase "
                                          "opcode. Part requires 0x%02x, 11h has 0x%02x)\n", erase, word11 >> 8);
        return failed;
    }
    const UINT32 sector = flash.FlashChipInfo.SmallSectorSize;
    const UINT32 code = (word12 >> 2) & 0x3;
    if ((sector == 256 && code != 0) || (sector == 4096 && code != 1)) {
        VekMaskedDebugPrint(kDebugDetail, "EEPROM configuration check failed (Sector size not match. Sector size: %d, "
                                          "word 12h: 0x%04x)\n", sector, word12);
        return failed;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBrelTestEepromWrite(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    const VEK_STATUS failed = _ToskMakeCode(TOSK_STATUS_EEPROM_TEST_FAILED);
    VekMaskedDebugPrint(kDebugTest, "Entering _ToskBrelTestEepromWrite to test EEPROM writes for UKB\n");
    UINT16 saved = 0;
    // A word that cannot be read is never written back.
    if (!ReadWord(handle, kPxeWord, &saved)) return failed;
    VEK_STATUS status = VEK_SUCCESS;
    UINT16 back = 0;
    (void)VekWriteEeprom16(handle, kPxeWord, kWriteTestValue);
    (void)VekUpdateEepromChecksum(handle);
    VekDelayMilliseconds(100);
    if (!ReadWord(handle, kPxeWord, &back) || back != kWriteTestValue) {
        VekMaskedDebugPrint(kDebugDetail, "Eeprom write test failed. Wrote 0x%04x and read 0x%04x\n", kWriteTestValue,
                            back);
        status = failed;
    }
    (void)VekWriteEeprom16(handle, kPxeWord, saved);
    (void)VekUpdateEepromChecksum(handle);
    VekDelayMilliseconds(100);
    if (!ReadWord(handle, kPxeWord, &back) || back != saved) {
        VekMaskedDebugPrint(kDebugDetail,
                            "Eeprom write test failed. Wrote 0x%04x and read 0x%04x. Eeprom PXE word 0x%04x may be "
                            "corrupted.\n", saved, back, kPxeWord);
        status = failed;
    }
    return status;
}

// Chipset kinds end with the write test, which stands for the result; a failed checksum ends the test before it,
// since the write test's checksum updates would seal a damaged image.
VEK_STATUS _ToskBrelTestEeprom(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    const VEK_MAC_TYPE mac = VekGetMacType(handle);
    const bool chipset = ChipsetKind(mac);
    const VEK_STATUS failed = _ToskMakeCode(TOSK_STATUS_EEPROM_TEST_FAILED);
    const VEK_STATUS unconfigured = _ToskMakeCode(TOSK_STATUS_EEPROM_UNCONFIGURED);
    UINT32 size = 0;
    (void)VekGetEepromSize(handle, &size);
    if (zuvo_validate_nvm_checksum(_VekBrelHw(handle)) != 0) {
        VekMaskedDebugPrint(kDebugDetail, "EEPROM Checksum check failed\n");
        return failed;
    }
    VekMaskedDebugPrint(kDebugTest, "EEPROM Checksum check passed\n");
    VekMaskedDebugPrint(kDebugTest, "Validating EEPROM size word and signature where applicable\n");
    const VEK_STATUS size_word = VekVerifyEepromSizeWord(handle);
    if (size_word != VEK_SUCCESS && size_word != VEK_NOT_IMPLEMENTED) {
        VekMaskedDebugPrint(kDebugDetail, "EEPROM configuration check failed (size word failed)\n");
        return chipset ? _ToskBrelTestEepromWrite(Node) : unconfigured;
    }
    if (mac == 1) {
        VekMaskedDebugPrint(kDebugTest, "EEPROM configuration check skipped on m103 adapters\n");
        return VEK_SUCCESS;
    }
    if (mac == 30 || mac == 31) {
        const VEK_STATUS configuration = _ToskM114TestEepromConfiguration(Node);
        if (configuration != VEK_SUCCESS) return configuration;
    } else {
        const Signature signature = SignatureOf(mac);
        UINT16 word = 0;
        if (!ReadWord(handle, signature.Word, &word)) return failed;
        if ((word & 0xC000) != signature.Bits) {
            VekMaskedDebugPrint(kDebugDetail, "%s", signature.Failure);
            if (!chipset) return unconfigured;
        }
    }
    if (chipset) return _ToskBrelTestEepromWrite(Node);
    if (mac <= 10) return VEK_SUCCESS;
    UINT32 eecd = 0;
    if (VekReadMacRegister32(handle, kEecd, &eecd) != VEK_SUCCESS || (eecd & kEecdPresent) == 0) {
        VekMaskedDebugPrint(kDebugDetail,
                            "Hardware does not believe EEPROM is present/valid in EEC bit 8. Failing test\n");
        return failed;
    }
    return VEK_SUCCESS;
}
