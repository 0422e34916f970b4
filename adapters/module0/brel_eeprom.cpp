// Adapter module 0: the NVM word layer (size, word reads and writes, checksums), the NVM type and size
// detection, the MAC addresses kept in the NVM and the NVM size word.
#include <cstring>

#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekeepromcrc.h"
#include "vekflash.h"
#include "zuvo_osdep.h"

namespace {

constexpr UINT32 kDebugEeprom = 0x200;
constexpr VEK_REGISTER kEecd = 0x0010;
constexpr VEK_REGISTER kEerd = 0x0014;
constexpr VEK_REGISTER kCtrlExt = 0x0018;
constexpr VEK_REGISTER kStatus = 0x0008;
constexpr UINT32 kWordPause = 100;  // microseconds after every word access
constexpr UINT16 kChecksumWord = 0x3F;
constexpr UINT16 kChecksumSum = 0xBABA;
constexpr UINT16 kSizeWord = 0x12;
constexpr UINT16 kSizeWordOld = 0x0F;  // types 30 and 31
constexpr UINT16 kAltMacPointer = 0x37;
constexpr UINT16 kInitControl = 0x21;
constexpr UINT16 kSecondBank = 0x800;

VEK_MAC_TYPE MacType(const VEK_ADAPTER_STRUCTURE *Adapter) { return Adapter->VekMacType; }
bool IsChipsetLan(VEK_MAC_TYPE Type) { return Type >= BREL_MAC_UKB8LAN && Type <= BREL_MAC_WDF_YTC; }

UINT32 ReadRegister(VEK_ADAPTER_STRUCTURE *Adapter, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Adapter, Offset, &value);
    return value;
}

// The NVM word access on these kinds first clears the EEPROM/flash control's access-error flags.
void ClearAccessErrors(VEK_ADAPTER_STRUCTURE *Adapter) {
    UINT32 eecd = 0;
    if (VekReadMacRegister32(Adapter, kEecd, &eecd) == VEK_SUCCESS) {
        (void)VekWriteMacRegister32(Adapter, kEecd, eecd | BREL_EECD_ACCESS_ERROR_CLEAR);
    }
}

// One word through the shared code, its status as the shared code gives it.
s32 SharedRead(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Word, UINT16 *Value) {
    return zuvo_read_nvm(_VekBrelHw(Adapter), Word, 1, Value);
}
s32 SharedWrite(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Word, UINT16 Value) {
    return zuvo_write_nvm(_VekBrelHw(Adapter), Word, 1, &Value);
}

// The NVM's kind is known once its detection ran, which the first NVM access of an open starts; until then the
// type reads as Microwire: neither SPI, which has a size word, nor emulated in the flash.
void SettleDetection(VEK_ADAPTER_HANDLE Handle) {
    if (Handle->EepromInfo.Detected) return;
    UINT32 size = 0;
    (void)VekGetEepromSize(Handle, &size);
}

bool ValidPointer(UINT16 Pointer) { return Pointer != 0x0000 && Pointer != 0xFFFF; }

// Whether words 0x00-0x3F hold the first section's checksum: 1 yes, 0 no, -1 a word could not be read.
int FirstSectionChecksumHolds(VEK_ADAPTER_STRUCTURE *Adapter) {
    UINT16 sum = 0;
    for (UINT16 word = 0; word < kChecksumWord; ++word) {
        UINT16 value = 0;
        if (SharedRead(Adapter, word, &value) != ZUVO_STATUS_SUCCESS) return -1;
        sum = static_cast<UINT16>(sum + value);
    }
    UINT16 stored = 0;
    if (SharedRead(Adapter, kChecksumWord, &stored) != ZUVO_STATUS_SUCCESS) return -1;
    return stored == static_cast<UINT16>(kChecksumSum - sum) ? 1 : 0;
}

}  // namespace

VEK_STATUS _VekBrelNvmStatus(s32 SharedStatus, VEK_STATUS Failure) {
    return SharedStatus == ZUVO_STATUS_SUCCESS ? VEK_SUCCESS : Failure;
}

// ---- Words and checksum ---------------------------------------------------------------------------------------

VEK_STATUS _VekBrelGetEepromSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Size == nullptr) return VEK_INVALID_PARAMETER;
    if (!(Handle->InitFlags & VEK_INIT_FLAG_EEPROM)) {
        *Size = 0;
        return VEK_SUCCESS;
    }
    if (!Handle->EepromInfo.Detected) {
        const UINT16 device = Handle->VendorInfo.Device;
        if (IsChipsetLan(MacType(Handle)) && device != BREL_DEV_ID_FPGA && device != BREL_DEV_ID_FPGA_2) {
            (void)_VekBrelMapAndIdFlash(Handle);
        }
        _VekBrelDetectAndIdEeprom(Handle, FALSE);
    }
    *Size = Handle->EepromInfo.SizeInWords;
    return _VekEepromHoldsTrialWord(Handle->EepromInfo) ? VEK_EEPROM_WRITE_FAILURE : VEK_SUCCESS;
}

VEK_STATUS _VekBrelReadEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT16 *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_MAC_TYPE type = MacType(Handle);
    UINT32 size = 0;
    VEK_STATUS status = VekGetEepromSize(Handle, &size);
    if (status == VEK_SUCCESS) {
        if (Value == nullptr) {
            status = VEK_INVALID_PARAMETER;
        } else if (Index >= size) {
            status = VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
        } else {
            // The access error bits are cleared for a word that is read, not for a refused index.
            if (type >= BREL_MAC_M144 && type <= BREL_MAC_M145) ClearAccessErrors(Handle);
            // A failed shared-code read is reported with a code of the library, not as its raw negative value.
            status = _VekBrelNvmStatus(SharedRead(Handle, static_cast<UINT16>(Index), Value), VEK_FAILED_TO_READ_EEPROM);
        }
    }
    VekDelayMicroseconds(kWordPause);
    return status;
}

VEK_STATUS _VekBrelReadEepromBuffer16(VEK_ADAPTER_HANDLE Handle, UINT32 First, UINT32 Count, UINT16 *Words) {
    if (Words == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 size = 0;
    const VEK_STATUS status = VekGetEepromSize(Handle, &size);
    if (status != VEK_SUCCESS) return status;
    // A run that reaches past the last word is refused whole: answering 0 for the words up to the end would leave
    // the rest of the caller's array unwritten as if it had been read.
    if (First >= size || UINT64{First} + Count > size) return VEK_INVALID_PARAMETER;
    for (UINT32 k = 0; k < Count; ++k) {
        const VEK_STATUS read = _VekBrelReadEeprom16(Handle, First + k, &Words[k]);
        if (read != VEK_SUCCESS) return read;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelWriteEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT16 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    UINT32 size = 0;
    (void)VekGetEepromSize(Handle, &size);
    if (Index >= size) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    if (MacType(Handle) == BREL_MAC_M144) ClearAccessErrors(Handle);
    // The shared code may force bits of the word it writes (the m111 family and the m130lan do): it changes the
    // word in place, and the word it stored is what the read-back must hold.
    UINT16 stored = Value;
    const s32 written = zuvo_write_nvm(_VekBrelHw(Handle), static_cast<UINT16>(Index), 1, &stored);
    // The word is read back and must hold what was written: a part that ignores writes (write protection, a
    // dropped command) fails here rather than passing for written.
    UINT16 back = static_cast<UINT16>(~stored);
    const s32 read = SharedRead(Handle, static_cast<UINT16>(Index), &back);
    VekDelayMicroseconds(kWordPause);
    if (written != ZUVO_STATUS_SUCCESS || read != ZUVO_STATUS_SUCCESS || back != stored) {
        VekMaskedDebugPrint(kDebugEeprom, "EEPROM word 0x%X: wrote 0x%04X, read back 0x%04X\n", Index, stored, back);
        return VEK_EEPROM_WRITE_FAILURE;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelCalculateEepromChecksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Checksum) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Checksum == nullptr) return VEK_INVALID_PARAMETER;
    *Checksum = 0;
    UINT16 sum = 0;
    for (UINT32 word = 0; word < kChecksumWord; ++word) {
        UINT16 value = 0;
        (void)VekReadEeprom16(Handle, word, &value);
        sum = static_cast<UINT16>(sum + value);
    }
    *Checksum = static_cast<UINT16>(kChecksumSum - sum);
    return VEK_SUCCESS;
}

BOOLEAN _VekBrelVerifyEepromChecksum(VEK_ADAPTER_STRUCTURE *Adapter) {
    UINT16 checksum = 0, stored = 0;
    if (_VekBrelCalculateEepromChecksum(Adapter, &checksum) != VEK_SUCCESS) return FALSE;
    if (VekReadEeprom16(Adapter, kChecksumWord, &stored) != VEK_SUCCESS) return FALSE;
    return stored == checksum;
}

// The shared code's validation, which on the chipset LAN (a missing checksum-valid flag set and a bank
// committed) and on the m111 family's flash (the checksum made again) repairs what it finds. On an adapter
// opened with the NVM read-only it only checks.
s32 _VekBrelValidateNvmChecksum(VEK_ADAPTER_STRUCTURE *Adapter) {
    zuvo_hw *hw = _VekBrelHw(Adapter);
    const bool repairs = hw->nvm.ops.validate == zuvo_validate_nvm_checksum_ukb8lan ||
                         hw->nvm.ops.validate == zuvo_validate_nvm_checksum_m111;
    if (repairs && _VekNvmIsReadOnly(Adapter)) return zuvo_validate_nvm_checksum_generic(hw);
    return zuvo_validate_nvm_checksum(hw);
}

VEK_STATUS _VekBrelValidateEepromChecksum(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    return _VekBrelNvmStatus(_VekBrelValidateNvmChecksum(Handle), VEK_FAILED_TO_READ_EEPROM);
}

VEK_STATUS _VekBrelUpdateEepromChecksum(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_MAC_TYPE type = MacType(Handle);
    if (IsChipsetLan(type)) {
        const bool newer = type >= 55;
        const UINT32 word = newer ? 0x03 : 0x19;
        const UINT16 bit = newer ? 0x0001 : 0x0040;
        UINT16 value = 0;
        (void)VekReadEeprom16(Handle, word, &value);
        (void)VekWriteEeprom16(Handle, word, static_cast<UINT16>(value | bit));
    }
    if (type == 31) SettleDetection(Handle);
    if (type == 31 && Handle->EepromInfo.Type == VEK_EEPROM_EMULATED) {
        VEK_FLASH_INFORMATION flash{};
        // Without a described part (an open without flash access) there is no opcode to put in: the NVM's stays.
        const bool described = VekGetFlashInfoStructure(Handle, &flash) == VEK_SUCCESS;
        UINT16 value = 0;
        (void)VekReadEeprom16(Handle, 0x11, &value);
        if (described && (value >> 8) != flash.FlashChipInfo.SmallSectorErase) {
            (void)VekWriteEeprom16(Handle, 0x11, static_cast<UINT16>((value & 0xFF) | flash.FlashChipInfo.SmallSectorErase << 8));
        }
        (void)VekReadEeprom16(Handle, 0x12, &value);
        UINT16 sector = value & 0x000C;
        if (flash.FlashChipInfo.SmallSectorSize == 256) sector = 0;
        if (flash.FlashChipInfo.SmallSectorSize == 4096) sector = 0x0004;
        UINT16 updated = static_cast<UINT16>((value & ~0x000C) | sector | 0x0080);
        if (updated != value) (void)VekWriteEeprom16(Handle, 0x12, updated);
        (void)VekReadEeprom16(Handle, 0x15, &value);
        if (value & 0x0080) (void)VekWriteEeprom16(Handle, 0x15, static_cast<UINT16>(value & ~0x0080));
    }
    zuvo_hw *hw = _VekBrelHw(Handle);
    VEK_STATUS status = _VekBrelNvmStatus(zuvo_update_nvm_checksum(hw), VEK_EEPROM_WRITE_FAILURE);
    // The checksum words are written like any other word, so they are checked like any other word: the
    // sections must hold after the update.
    if (status == VEK_SUCCESS) status = _VekBrelNvmStatus(zuvo_validate_nvm_checksum(hw), VEK_EEPROM_WRITE_FAILURE);
    UINT16 word0 = 0;
    (void)SharedRead(Handle, 0, &word0);
    return status;
}

VEK_STATUS _VekBrelReloadEeprom(VEK_ADAPTER_HANDLE Handle) {
    (void)VekWriteMacRegister32(Handle, kCtrlExt, ReadRegister(Handle, kCtrlExt) | 0x2000);
    VekDelayMilliseconds(100);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelEerdReadEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT16 *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 size = 0;
    (void)VekGetEepromSize(Handle, &size);
    if (Index >= size) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    (void)VekWriteMacRegister32(Handle, kEerd, (Index << 2) | 1);
    bool done = false;
    for (UINT32 poll = 0; poll < 10000 && !done; ++poll) {
        done = (ReadRegister(Handle, kEerd) & 0x2) != 0;
        if (!done) VekDelayMicroseconds(5);
    }
    *Value = static_cast<UINT16>(ReadRegister(Handle, kEerd) >> 16);
    return done ? VEK_SUCCESS : VEK_TIMEOUT_ERROR;
}

// ---- Type and size detection ---------------------------------------------------------------------------------

void _VekBrelInitNvmParams(VEK_ADAPTER_HANDLE Handle) {
    zuvo_hw *hw = _VekBrelHw(Handle);
    (void)zuvo_init_nvm_params(hw);
    hw->nvm.semaphore_delay = 0;
}

void _VekBrelCopySharedCodeEepromSettings(VEK_ADAPTER_STRUCTURE *Adapter) {
    const zuvo_nvm_info &nvm = _VekBrelHw(Adapter)->nvm;
    VEK_EEPROM_INFORMATION &info = Adapter->EepromInfo;
    info.Type = nvm.type == zuvo_nvm_eeprom_microwire ? VEK_EEPROM_MICROWIRE
                : nvm.type == zuvo_nvm_flash_hw       ? VEK_EEPROM_EMULATED
                                                      : VEK_EEPROM_SPI;
    info.AddressBits = nvm.address_bits;
    info.PageSize = nvm.page_size;
    info.SizeInWords = nvm.word_size;
}

BOOLEAN _VekBrelAreStoredSettingsWorkable(VEK_ADAPTER_STRUCTURE *Adapter) {
    const VEK_MAC_TYPE type = MacType(Adapter);
    if (type >= 20 && type != 52 && !(ReadRegister(Adapter, kEecd) & BREL_EECD_PRESENT)) return FALSE;
    _VekBrelCopySharedCodeEepromSettings(Adapter);
    if (type <= 10) return TRUE;
    const int holds = FirstSectionChecksumHolds(Adapter);
    // A word that cannot be read says nothing about the settings; probing would write test words during a mere
    // open, so the shared code's settings stand.
    if (holds != 0) {
        if (holds < 0) VekMaskedDebugPrint(kDebugEeprom, "NVM read failed during detection, keeping stored settings\n");
        return TRUE;
    }
    zuvo_nvm_info &nvm = _VekBrelHw(Adapter)->nvm;
    const u16 found_bits = nvm.address_bits, found_page = nvm.page_size;
    const UINT16 found_info_bits = Adapter->EepromInfo.AddressBits, found_info_page = Adapter->EepromInfo.PageSize;
    if (Adapter->EepromInfo.AddressBits == 8) {
        nvm.address_bits = 16;
        nvm.page_size = 32;
    } else {
        nvm.address_bits = 8;
        nvm.page_size = 8;
    }
    Adapter->EepromInfo.AddressBits = nvm.address_bits;
    Adapter->EepromInfo.PageSize = nvm.page_size;
    if (FirstSectionChecksumHolds(Adapter) != 0) return TRUE;
    // Neither width holds: the width found stays, so that a detection started from here puts back what it found.
    nvm.address_bits = found_bits;
    nvm.page_size = found_page;
    Adapter->EepromInfo.AddressBits = found_info_bits;
    Adapter->EepromInfo.PageSize = found_info_page;
    return FALSE;
}

void _VekBrelSetEepromMode(VEK_ADAPTER_STRUCTURE *Adapter, VEK_EEPROM_TYPE Type, UINT16 AddressBits) {
    zuvo_nvm_info &nvm = _VekBrelHw(Adapter)->nvm;
    VEK_EEPROM_INFORMATION &info = Adapter->EepromInfo;
    if (Type == VEK_EEPROM_MICROWIRE) {
        nvm.type = zuvo_nvm_eeprom_microwire;
        nvm.opcode_bits = 3;
        nvm.delay_usec = 50;
        nvm.address_bits = AddressBits;
        info.Type = VEK_EEPROM_MICROWIRE;
        info.AddressBits = AddressBits;
        nvm.word_size = AddressBits == 6 ? 64 : 256;
        info.SizeInWords = nvm.word_size;
        return;
    }
    nvm.delay_usec = 1;
    nvm.type = zuvo_nvm_eeprom_spi;
    nvm.address_bits = AddressBits;
    info.AddressBits = AddressBits;
    info.Type = VEK_EEPROM_SPI;
    _VekBrelUpdateEepromRegister(Adapter);
    if (AddressBits == 16) {
        nvm.page_size = 32;
        nvm.opcode_bits = 8;
        nvm.word_size = 0x4000;
    } else {
        nvm.address_bits = 8;
        nvm.page_size = 8;
        nvm.word_size = 256;
    }
}

void _VekBrelUpdateEepromRegister(VEK_ADAPTER_STRUCTURE *Adapter) {
    const VEK_MAC_TYPE type = MacType(Adapter);
    // On the m144 kinds (65 to 67) EECD bits 17:15 are the access-error flags, not the address width: left alone.
    const bool address_width = (type >= 30 && type <= 40) || (type >= 60 && !(type >= 65 && type <= 67));
    if (!address_width) return;
    const UINT32 eecd = ReadRegister(Adapter, kEecd);
    const UINT32 width = eecd & (BREL_EECD_ADDR_8 | BREL_EECD_ADDR_16);
    const UINT16 bits = Adapter->EepromInfo.AddressBits;
    if (width == BREL_EECD_ADDR_8 && bits != 8) {
        (void)VekWriteMacRegister32(Adapter, kEecd, (eecd & ~BREL_EECD_ADDR_8) | BREL_EECD_ADDR_16);
    } else if (width == BREL_EECD_ADDR_16 && bits != 16) {
        (void)VekWriteMacRegister32(Adapter, kEecd, (eecd & ~BREL_EECD_ADDR_16) | BREL_EECD_ADDR_8);
    }
}

namespace {

constexpr UINT32 kTrialWriteAttempts = 3;  // a trial word or the word put back: written at most this often

// One word written and read back, written again while it does not hold the value.
bool WriteWordChecked(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Word, UINT16 Value) {
    for (UINT32 attempt = 0; attempt < kTrialWriteAttempts; ++attempt) {
        UINT16 back = static_cast<UINT16>(~Value);
        const bool written = SharedWrite(Adapter, Word, Value) == ZUVO_STATUS_SUCCESS;
        if (written && SharedRead(Adapter, Word, &back) == ZUVO_STATUS_SUCCESS && back == Value) return true;
    }
    return false;
}

// A detection that left a trial word in the NVM: the part counts as unusable, so that nothing more is written.
void TrialWordLeft(VEK_ADAPTER_STRUCTURE *Adapter) {
    zuvo_nvm_info &nvm = _VekBrelHw(Adapter)->nvm;
    nvm.word_size = 0;
    _VekMarkEepromTrialWordLeft(Adapter->EepromInfo);
    VekMaskedDebugPrint(kDebugEeprom, "A trial word is left in the EEPROM: no access to it\n");
}

}  // namespace

BOOLEAN _VekBrelDoesEepromAccessWork(VEK_ADAPTER_STRUCTURE *Adapter, BOOLEAN *Left) {
    const UINT16 last = static_cast<UINT16>(_VekBrelHw(Adapter)->nvm.word_size - 1);
    UINT16 saved = 0;
    // Without the word in hand nothing is written: it could not be put back.
    if (SharedRead(Adapter, last, &saved) != ZUVO_STATUS_SUCCESS) return FALSE;
    const UINT16 test = saved == 0xA5A5 ? 0xA5A4 : 0xA5A5;
    // The trial write is read back and retried like any other NVM write.
    const bool works = WriteWordChecked(Adapter, last, test);
    // The saved word goes back whatever the test showed, and must read back.
    UINT16 now = static_cast<UINT16>(~saved);
    const bool intact = SharedRead(Adapter, last, &now) == ZUVO_STATUS_SUCCESS && now == saved;
    if (!intact && !WriteWordChecked(Adapter, last, saved)) {
        if (Left != nullptr) *Left = TRUE;
        return FALSE;
    }
    return works;
}

VEK_EEPROM_TYPE _VekBrelDetermineEepromType(VEK_ADAPTER_STRUCTURE *Adapter) {
    const VEK_MAC_TYPE type = MacType(Adapter);
    VEK_EEPROM_INFORMATION &info = Adapter->EepromInfo;
    info.ManuallyDetected = TRUE;
    // An NVM opened read-only gets no trial word: the settings the shared code derived stand.
    if (_VekNvmIsReadOnly(Adapter)) {
        (void)_VekBrelAreStoredSettingsWorkable(Adapter);
        return info.Type;
    }
    BOOLEAN left = FALSE;
    auto trial = [Adapter, &left](VEK_EEPROM_TYPE Type, UINT16 Bits) {
        if (left) return true;  // a trial word is left: no further mode is tried
        _VekBrelSetEepromMode(Adapter, Type, Bits);
        return _VekBrelDoesEepromAccessWork(Adapter, &left) != FALSE || left != FALSE;
    };
    auto result = [&] {
        if (left) TrialWordLeft(Adapter);
        return info.Type;
    };
    // Types 30 and 31 write through EEWR, whose word the controller addresses: 16 bits are tried first.
    if ((type == 30 || type == 31) && trial(VEK_EEPROM_SPI, 16)) return result();
    if (_VekBrelAreStoredSettingsWorkable(Adapter)) return info.Type;
    if (type < 20) {
        if (trial(VEK_EEPROM_MICROWIRE, 6) || trial(VEK_EEPROM_MICROWIRE, 8)) return result();
    }
    // SPI parts are tried with 8 address bits before 16. A write with 16 address bits reaches an 8-bit part as an
    // address byte followed by data, so the trial word would land on other words of its first half. The 8-bit
    // trial's word (the last of 256) takes the ninth address bit in the opcode, which no 16-bit part knows: it
    // reads and writes nothing there. A part that passes no trial is left as SPI with 8 address bits.
    if (!trial(VEK_EEPROM_SPI, 8) && !trial(VEK_EEPROM_SPI, 16)) _VekBrelSetEepromMode(Adapter, VEK_EEPROM_SPI, 8);
    return result();
}

void _VekBrelDetectEepromSize(VEK_ADAPTER_STRUCTURE *Adapter) {
    const VEK_MAC_TYPE type = MacType(Adapter);
    zuvo_nvm_info &nvm = _VekBrelHw(Adapter)->nvm;
    UINT16 word = 0;
    const bool read = SharedRead(Adapter, kSizeWord, &word) == ZUVO_STATUS_SUCCESS;
    const bool form = read && (word >> 14) == 1 && (word & 0xF) != 0;
    bool from_word = false;
    if (type == 20) from_word = form;
    if (type == 40 || type == 60 || type == 62 || type >= 64) from_word = form && (word & 0x10) != 0;
    if (from_word) {
        UINT32 size = 1u << (((word >> 10) & 0xF) + 6);
        Adapter->EepromInfo.SizeInWords = size > 0x8000 ? 0x8000 : size;
        return;
    }
    // No size word to go by: the part is sized by the core's wrap-around test. When that test cannot finish,
    // or the NVM is opened read-only (the test writes), the size the NVM settings give stands.
    const UINT32 settings = nvm.word_size;
    if (_VekNvmIsReadOnly(Adapter)) {
        Adapter->EepromInfo.SizeInWords = settings > 0x8000 ? 0x8000 : settings;
        return;
    }
    nvm.word_size = 0x8000;
    UINT32 size = 0;
    BOOLEAN left = FALSE;
    if (_VekGenericDetectEepromSize(Adapter, &size, &left) != VEK_SUCCESS) {
        if (left) {
            TrialWordLeft(Adapter);
            return;
        }
        nvm.word_size = static_cast<u16>(settings);
        Adapter->EepromInfo.SizeInWords = settings > 0x8000 ? 0x8000 : settings;
        return;
    }
    nvm.word_size = static_cast<u16>(size > 0x8000 ? 0x8000 : size);
    Adapter->EepromInfo.SizeInWords = size > 0x8000 ? 0x8000 : size;
}

void _VekBrelDetectAndIdEeprom(VEK_ADAPTER_STRUCTURE *Adapter, BOOLEAN Force) {
    // A part a detection left a trial word in is not probed again.
    if (_VekEepromHoldsTrialWord(Adapter->EepromInfo)) return;
    _VekBrelInitNvmParams(Adapter);
    zuvo_nvm_info &nvm = _VekBrelHw(Adapter)->nvm;
    VEK_EEPROM_INFORMATION &info = Adapter->EepromInfo;
    if (nvm.type == zuvo_nvm_flash_hw || nvm.type == zuvo_nvm_flash_sw) {
        info.Detected = TRUE;
        info.Present = TRUE;
        info.Type = VEK_EEPROM_EMULATED;
        info.SizeInWords = nvm.word_size;
        (void)_VekBrelValidateNvmChecksum(Adapter);
    } else if (nvm.type == zuvo_nvm_none) {
        info.Present = FALSE;
        info.Type = VEK_EEPROM_NONE;
        info.SizeInWords = 0;
    } else {
        // Set first, so that the word reads of the probing see a finished detection.
        info.Detected = TRUE;
        info.Present = TRUE;
        if (!Force && _VekBrelAreStoredSettingsWorkable(Adapter)) {
            nvm.semaphore_delay = 10;
        } else if (_VekBrelDetermineEepromType(Adapter) == VEK_EEPROM_SPI && !_VekEepromHoldsTrialWord(info)) {
            _VekBrelDetectEepromSize(Adapter);
        }
        // A trial word left in the NVM keeps the part unusable (not present).
        if (!_VekEepromHoldsTrialWord(info)) info.Present = TRUE;
    }
    info.Detected = TRUE;
}

VEK_STATUS _VekBrelManuallyDetectEeprom(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    _VekBrelDetectAndIdEeprom(Handle, TRUE);
    return VEK_SUCCESS;
}

// ---- MAC addresses ----------------------------------------------------------------------------------------------

namespace {

constexpr UINT16 kLanSections[] = {NVM_LAN_SECTION(0), NVM_LAN_SECTION(1), NVM_LAN_SECTION(2), NVM_LAN_SECTION(3)};

UINT32 SectionCount(VEK_MAC_TYPE Type) {
    switch (Type) {
    case 31: case 50: case 51: case 52: case 53: case 54: case 55: case 57: case 60: case 62: case 68: case 69:
        return 1;
    case 20:
        return 2;
    default:
        return 4;
    }
}

// The three words of an address, each tried. The first failure is the result: an address with a word that was
// not read (or not written) is never reported whole.
VEK_STATUS ReadAddressWords(VEK_ADAPTER_HANDLE Handle, UINT32 First, UINT8 *Address) {
    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 k = 0; k < 3; ++k) {
        UINT16 word = 0;
        const VEK_STATUS read = VekReadEeprom16(Handle, First + k, &word);
        if (status == VEK_SUCCESS) status = read;
        Address[2 * k] = static_cast<UINT8>(word);
        Address[2 * k + 1] = static_cast<UINT8>(word >> 8);
    }
    return status;
}

VEK_STATUS WriteAddressWords(VEK_ADAPTER_HANDLE Handle, UINT32 First, const UINT8 *Address) {
    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 k = 0; k < 3; ++k) {
        const VEK_STATUS written =
            VekWriteEeprom16(Handle, First + k, static_cast<UINT16>(Address[2 * k] | Address[2 * k + 1] << 8));
        if (status == VEK_SUCCESS) status = written;
    }
    return status;
}

// The first generation's BMC address words; false when the type keeps none.
bool BmcWords(VEK_ADAPTER_HANDLE Handle, UINT32 Port, UINT32 *First) {
    const VEK_MAC_TYPE type = MacType(Handle);
    if (type == 11) *First = 0x9B;
    else if (type == 20 || type == 40) *First = Port == 1 ? 0x52 : 0x42;
    else if (type == 30) *First = 0x80;
    else if (type == 62) {
        UINT16 pointer = 0;
        (void)VekReadEeprom16(Handle, Port == 1 ? 0x59 : 0x56, &pointer);
        *First = pointer + 9u;
    } else {
        return false;
    }
    return true;
}

}  // namespace

UINT32 _VekBrelGetLanPort(VEK_ADAPTER_HANDLE Handle) {
    const VEK_MAC_TYPE type = MacType(Handle);
    UINT32 port = 0;
    if (type >= BREL_MAC_M120) {
        port = (ReadRegister(Handle, kStatus) >> 2) & 0x3;
    } else if (type >= 53 && type <= 59) {
        return 0;
    } else {
        port = Handle->DeviceLocation.Pci.Function;
    }
    if (type == 20 || type >= 60) {
        UINT16 control = 0;
        (void)VekReadEeprom16(Handle, kInitControl, &control);
        if ((control & 0x1000) && type < BREL_MAC_M120) port = port == 0 ? 1 : 0;
    }
    return port;
}

VEK_STATUS _VekBrelReadMacAddressFromEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Address) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Address == nullptr) return VEK_INVALID_PARAMETER;
    const UINT32 port = _VekBrelGetLanPort(Handle);
    VEK_STATUS status = VEK_SUCCESS;
    if (Type == VEK_MAC_ADDRESS_LAN) {
        status = ReadAddressWords(Handle, 0, Address);
    } else if (Type == VEK_MAC_ADDRESS_ALT) {
        UINT16 pointer = 0;
        (void)VekReadEeprom16(Handle, kAltMacPointer, &pointer);
        status = ReadAddressWords(Handle, pointer, Address);
    } else if (Type == VEK_MAC_ADDRESS_BMC) {
        UINT32 first = 0;
        if (!BmcWords(Handle, port, &first)) return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
        return ReadAddressWords(Handle, first, Address);
    } else {
        return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    }
    if (port == 1) Address[5] ^= 1;
    return status;
}

VEK_STATUS _VekBrelWriteMacAddressToEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Address) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Address == nullptr) return VEK_INVALID_PARAMETER;
    const UINT32 port = _VekBrelGetLanPort(Handle);
    if (Type == VEK_MAC_ADDRESS_LAN) {
        if (port == 1) Address[5] ^= 1;
        return WriteAddressWords(Handle, 0, Address);
    }
    if (Type == VEK_MAC_ADDRESS_BMC) {
        UINT32 first = 0;
        if (!BmcWords(Handle, port, &first)) return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
        return WriteAddressWords(Handle, first, Address);
    }
    return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
}

VEK_STATUS _VekM120ReadMacAddressFromEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Address) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Address == nullptr) return VEK_INVALID_PARAMETER;
    const UINT32 port = _VekBrelGetLanPort(Handle);
    if (Type == VEK_MAC_ADDRESS_LAN) return ReadAddressWords(Handle, kLanSections[port & 3], Address);
    if (Type == VEK_MAC_ADDRESS_ALT) {
        UINT16 pointer = 0;
        (void)VekReadEeprom16(Handle, kAltMacPointer, &pointer);
        return ReadAddressWords(Handle, pointer + 3 * port, Address);
    }
    return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
}

VEK_STATUS _VekM120WriteMacAddressToEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Address) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Address == nullptr) return VEK_INVALID_PARAMETER;
    if (Type != VEK_MAC_ADDRESS_LAN) return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    const VEK_MAC_TYPE type = MacType(Handle);
    const UINT32 port = _VekBrelGetLanPort(Handle);
    if (type == BREL_MAC_M141 && !(ReadRegister(Handle, 0x12010) & 0x40)) {
        VEK_STATUS status = VEK_SUCCESS;
        for (UINT32 k = 0; k < VEK_MAC_ADDRESS_LENGTH; ++k) status = VekWriteFlash8(Handle, k, Address[k]);
        return status;
    }
    VEK_STATUS status = WriteAddressWords(Handle, kLanSections[port & 3], Address);
    if (type <= BREL_MAC_M120) return status;
    UINT16 pointer = 0;
    if (VekReadEeprom16(Handle, kAltMacPointer, &pointer) == VEK_SUCCESS && ValidPointer(pointer)) {
        status = WriteAddressWords(Handle, pointer + 3 * Handle->DeviceLocation.Pci.Function, Address);
    }
    return status;
}

VEK_STATUS _Vekm10xWriteMacAddressToImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageWords) {
    const VEK_MAC_TYPE type = MacType(Handle);
    const UINT32 sections = SectionCount(type);
    // The board's words are all read before the image changes: an address is never half the board's.
    constexpr UINT32 kMaxSections = sizeof kLanSections / sizeof kLanSections[0];
    UINT16 board[kMaxSections][3] = {};
    for (UINT32 s = 0; s < sections && s < kMaxSections; ++s) {
        for (UINT32 k = 0; k < 3; ++k) {
            const UINT32 word = kLanSections[s] + k;
            if (word >= ImageWords) continue;
            const VEK_STATUS status = VekReadEeprom16(Handle, word, &board[s][k]);
            if (status != VEK_SUCCESS) return status;
        }
    }
    for (UINT32 s = 0; s < sections && s < kMaxSections; ++s) {
        for (UINT32 k = 0; k < 3; ++k) {
            const UINT32 word = kLanSections[s] + k;
            if (word < ImageWords) Image[word] = board[s][k];
        }
    }
    if (type > BREL_MAC_M120 && ImageWords > kAltMacPointer && ValidPointer(Image[kAltMacPointer])) {
        for (UINT32 k = 0; k < 3 * sections; ++k) {
            const UINT32 word = Image[kAltMacPointer] + k;
            if (word < ImageWords) Image[word] = 0xFFFF;
        }
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekClearAlternateMacAddressToEeprom(VEK_ADAPTER_HANDLE Handle) {
    const VEK_MAC_TYPE type = MacType(Handle);
    if (type <= BREL_MAC_M120) return VEK_SUCCESS;
    UINT16 pointer = 0;
    VEK_STATUS status = VekReadEeprom16(Handle, kAltMacPointer, &pointer);
    if (status != VEK_SUCCESS || !ValidPointer(pointer)) return status;
    const UINT32 count = 3 * (type > 67 ? 1 : 4);
    for (UINT32 k = 0; k < count && status == VEK_SUCCESS; ++k) status = VekWriteEeprom16(Handle, pointer + k, 0xFFFF);
    return status;
}

void _VekClearAlternateMacAddressToImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageWords) {
    const VEK_MAC_TYPE type = MacType(Handle);
    if (type <= BREL_MAC_M120 || ImageWords <= kAltMacPointer) return;
    const UINT32 count = 3 * (type > 67 ? 1 : 4);
    auto clear = [&](UINT32 First) {
        for (UINT32 k = 0; k < count; ++k) {
            if (First + k < ImageWords) Image[First + k] = 0xFFFF;
        }
    };
    if (ValidPointer(Image[kAltMacPointer])) clear(Image[kAltMacPointer]);
    const UINT32 second = kSecondBank + kAltMacPointer;
    if (second < ImageWords && ValidPointer(Image[second])) clear(Image[second] + kSecondBank);
}

// ---- The size word ---------------------------------------------------------------------------------------------

namespace {

// The firmware hand-over that rewrites a locked size word on the m111 kind runs this patch at words 512-579.
constexpr UINT32 kPatchFirst = 512;
constexpr UINT32 kPatchWords = 68;
constexpr UINT16 kM111SizeWordPatch[kPatchWords] = {
    0x5A17, 0x0044, 0x8000, 0x0012, 0x3F00, 0x0200, 0x00F8, 0x0001, 0x6C21, 0x4C20, 0x0A00, 0x1040, 0x2001, 0x0010,
    0x5B50, 0x0004, 0x8F00, 0x00C0, 0x5B54, 0x0001, 0x0014, 0x0009, 0x0018, 0x2000, 0x7E11, 0x0C02, 0x0003, 0x4431,
    0x0A70, 0x1218, 0x0000, 0x3F3F, 0x0012, 0x0F00, 0xE3FF, 0x1C00, 0x0200, 0x0005, 0x0006, 0x0002, 0x0003, 0x0004,
    0x0008, 0x0010, 0x0020, 0x0040, 0x0080, 0x0100, 0x7FFF, 0x8001, 0x00FF, 0xFF00, 0x0F0F, 0xF0F0, 0x3333, 0xCCCC,
    0x5555, 0xAAAA, 0x1111, 0x2222, 0x4444, 0x8888, 0x6666, 0x9999, 0x7777, 0xBBBB, 0xDDDD, 0xEEEE,
};
constexpr UINT32 kPatchMinimumNvm = kPatchFirst + kPatchWords;  // 580 words

UINT16 SizeWordIndex(VEK_MAC_TYPE Type) { return (Type == 30 || Type == 31) ? kSizeWordOld : kSizeWord; }

}  // namespace

VEK_STATUS _VekBrelCalculateEepromSizeWord(VEK_ADAPTER_HANDLE Handle, UINT16 *SizeWord, UINT16 *Image,
                                           UINT32 ImageWords) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (SizeWord == nullptr) return VEK_INVALID_PARAMETER;
    SettleDetection(Handle);
    if (Handle->EepromInfo.Type != VEK_EEPROM_SPI) return VEK_SUCCESS;
    (void)_VekBrelManuallyDetectEeprom(Handle);
    UINT32 size = 0;
    VEK_STATUS status = VekGetEepromSize(Handle, &size);
    if (status != VEK_SUCCESS) return status;
    INT32 log2 = -1;
    for (UINT32 value = size; value != 0; value >>= 1) ++log2;
    UINT16 n = static_cast<UINT16>(size == 0 ? -6 : log2 - 6);
    const VEK_MAC_TYPE type = MacType(Handle);
    if (type < 20 && n != 0) n = static_cast<UINT16>(n - 1);
    const UINT16 index = SizeWordIndex(type);
    const UINT16 field = static_cast<UINT16>((type == 30 || type == 31) ? (n << 8) : (n << 10));
    UINT16 current = 0;
    if (Image != nullptr && index < ImageWords) {
        current = Image[index];
    } else {
        status = VekReadEeprom16(Handle, index, &current);
        if (status != VEK_SUCCESS) return status;
    }
    UINT16 word = 0;
    if (type == 30 || type == 31) {
        word = static_cast<UINT16>((current & 0xF0FF) | field);
    } else if (type < 20) {
        word = static_cast<UINT16>((current & 0xE3FF) | field);
        word = Handle->EepromInfo.AddressBits == 16 ? static_cast<UINT16>(word | 0x0200) : static_cast<UINT16>(word & ~0x0200);
    } else {
        word = static_cast<UINT16>((current & 0xC3FF) | field);
    }
    *SizeWord = word;
    return VEK_SUCCESS;
}

VEK_STATUS VekBrelCalculateEepromSizeWord(VEK_ADAPTER_HANDLE Handle, UINT16 *SizeWord) {
    return _VekBrelCalculateEepromSizeWord(Handle, SizeWord, nullptr, 0);
}

VEK_STATUS _VekBrelUpdateEepromSizeWord(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageWords,
                                        BOOLEAN *Updated) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Updated != nullptr) *Updated = FALSE;
    SettleDetection(Handle);
    if (Handle->EepromInfo.Type != VEK_EEPROM_SPI) return VEK_SUCCESS;
    UINT16 computed = 0;
    VEK_STATUS status = _VekBrelCalculateEepromSizeWord(Handle, &computed, Image, ImageWords);
    if (status != VEK_SUCCESS) return status;
    const VEK_MAC_TYPE type = MacType(Handle);
    const UINT16 index = SizeWordIndex(type);
    const bool in_image = Image != nullptr && index < ImageWords;
    UINT16 current = 0;
    if (in_image) {
        current = Image[index];
    } else {
        status = VekReadEeprom16(Handle, index, &current);
        if (status != VEK_SUCCESS) return status;
    }
    if (current == computed) return VEK_SUCCESS;
    if (in_image) {
        Image[index] = computed;
    } else if (type == BREL_MAC_M111) {
        UINT32 size = 0;
        (void)VekGetEepromSize(Handle, &size);
        status = _VekM111WriteWord12h(Handle, computed, size);
    } else {
        status = VekWriteEeprom16(Handle, index, computed);
    }
    if (Updated != nullptr) *Updated = status == VEK_SUCCESS;
    return status;
}

VEK_STATUS _VekBrelVerifyEepromSizeWord(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    UINT32 eecd = 0;
    const VEK_STATUS read = VekReadMacRegister32(Handle, kEecd, &eecd);
    if (read != VEK_SUCCESS || !(eecd & 0x2000)) return read;
    UINT16 computed = 0, stored = 0;
    const VEK_STATUS status = VekBrelCalculateEepromSizeWord(Handle, &computed);
    const VEK_STATUS stored_status = VekReadEeprom16(Handle, kSizeWord, &stored);
    if (status != VEK_SUCCESS) return status;
    if (stored_status != VEK_SUCCESS) return stored_status;
    return computed == stored ? VEK_SUCCESS : VEK_EEPROM_SIZE_IS_INCORRECT;
}

BOOLEAN _VekBrelIsEepromSizeWordReadOnly(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle) || MacType(Handle) != BREL_MAC_M111) return FALSE;
    return (ReadRegister(Handle, kEecd) & 0x100) != 0;
}

VEK_STATUS _VekBrelGenericCalculateEepromSizeWord(VEK_ADAPTER_HANDLE, UINT16 *) { return VEK_SUCCESS; }
VEK_STATUS _VekBrelGenericUpdateEepromSizeWord(VEK_ADAPTER_HANDLE, UINT16 *, UINT32, BOOLEAN *) { return VEK_SUCCESS; }
VEK_STATUS _VekBrelGenericVerifyEepromSizeWord(VEK_ADAPTER_HANDLE) { return VEK_SUCCESS; }

VEK_STATUS _VekM111WriteWord12h(VEK_ADAPTER_HANDLE Handle, UINT16 SizeWord, UINT32 NvmWords) {
    UINT16 current = 0;
    if (VekReadEeprom16(Handle, kSizeWord, &current) == VEK_SUCCESS && current == SizeWord) return VEK_SUCCESS;
    if (!(ReadRegister(Handle, kEecd) & 0x100)) return VekWriteEeprom16(Handle, kSizeWord, SizeWord);
    if (NvmWords <= kPatchMinimumNvm) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    // The words the patch and its arguments take are all read before the first write, and go back on every path.
    constexpr UINT32 kArgumentWord = 0xF8;
    UINT16 saved[kPatchWords] = {};
    UINT16 saved_argument = 0, saved_checksum = 0;
    VEK_STATUS status = VekReadEeprom16(Handle, kArgumentWord, &saved_argument);
    if (status == VEK_SUCCESS) status = VekReadEeprom16(Handle, kChecksumWord, &saved_checksum);
    for (UINT32 k = 0; k < kPatchWords && status == VEK_SUCCESS; ++k) {
        status = VekReadEeprom16(Handle, kPatchFirst + k, &saved[k]);
    }
    if (status != VEK_SUCCESS) return status;
    auto put_back = [&](bool Checksum) {
        (void)VekWriteEeprom16(Handle, kArgumentWord, saved_argument);
        if (Checksum) (void)VekWriteEeprom16(Handle, kChecksumWord, saved_checksum);
        for (UINT32 k = 0; k < kPatchWords; ++k) (void)VekWriteEeprom16(Handle, kPatchFirst + k, saved[k]);
    };
    for (UINT32 k = 0; k < kPatchWords && status == VEK_SUCCESS; ++k) {
        status = VekWriteEeprom16(Handle, kPatchFirst + k, kM111SizeWordPatch[k]);
    }
    if (status == VEK_SUCCESS) status = VekWriteEeprom16(Handle, kArgumentWord, 0x0200);
    if (status == VEK_SUCCESS) status = VekWriteEeprom16(Handle, kChecksumWord, SizeWord);
    if (status != VEK_SUCCESS) {
        put_back(true);
        return status;
    }
    (void)VekWriteMacRegister32(Handle, 0x5B50, ReadRegister(Handle, 0x5B50) | 0x4);
    (void)VekWriteMacRegister32(Handle, 0x8F00, 0xC0);
    VekDelayMicroseconds(500);
    for (UINT32 attempt = 0; attempt < 100; ++attempt) {
        VekDelayMilliseconds(20);
        if (!(ReadRegister(Handle, 0x5B54) & 0x1)) {
            put_back(false);
            return VEK_SUCCESS;
        }
    }
    // The firmware never took the request: the size word is unchanged, and so is every other word.
    put_back(true);
    return VEK_WRITING_OF_EEPROM_SIZE_FAILED;
}

VEK_STATUS _VekM111EraseEepromImage(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    UINT32 size = 0;
    (void)VekGetEepromSize(Handle, &size);
    if (size == 0) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // Every word is tried; the first failure is the result, whatever the later words do.
    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 word = 0; word < size; ++word) {
        const VEK_STATUS written =
            word == kSizeWord ? _VekM111WriteWord12h(Handle, 0xFFEF, size) : VekWriteEeprom16(Handle, word, 0xFFFF);
        if (status == VEK_SUCCESS) status = written;
    }
    (void)_VekBrelReloadEeprom(Handle);
    return status;
}
