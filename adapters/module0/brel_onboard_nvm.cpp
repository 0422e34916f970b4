// Adapter module 0: the Falnu generation's NVM kept in its own serial flash. Which part is fitted, and which
// opcodes erase it, comes from the register set, from a valid NVM's configuration, or - for a part no valid NVM
// describes - from trials that commit a test NVM with candidate opcodes and look whether the flash was erased.
#include <array>
#include <memory>
#include <new>

#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekmemory.h"

namespace {

constexpr VEK_REGISTER kEec = 0x10;
constexpr VEK_REGISTER kFlop = 0x1038 + 4;
constexpr UINT32 kEecNvmValid = 0x100;
constexpr UINT32 kEecCommitShadowRam = 0x80000;
constexpr UINT32 kEecBit20 = 0x100000;
constexpr UINT32 kEecFlashNotShared = 0x02000000;
constexpr UINT32 kTrialWords = 2048;
constexpr UINT32 kTrialFlashSize = 0x100000;
constexpr UINT32 kSharedFlashSize = 0x80000;
constexpr UINT32 kErasedByte = 70, kSecondSectorByte = 4166;
constexpr UINT16 kSharedFlashId = 0xC41A;

// The test NVM: our MAC address, the configuration words of a working Falnu NVM, 0xFFFF elsewhere; the device's
// ids and the checksum word are filled in when it is used. Byte 70 (word 0x23, low byte) is 0xFF, so a flash
// byte programmed to 0 before the commit reads 0xFF after it only when the commit erased it.
constexpr UINT32 kTestImageWords = 80;
constexpr UINT16 kWordSubsystemId = 0x0B, kWordSubsystemVendor = 0x0C, kWordDeviceId = 0x0D, kWordVendorId = 0x0E;
constexpr UINT16 kWordChecksum = 0x3F;
constexpr UINT16 kNvmChecksumSum = 0xBABA;
constexpr std::array<UINT16, kTestImageWords> kTestImage = [] {
    std::array<UINT16, kTestImageWords> words{};
    words.fill(0xFFFF);
    words[0x00] = 0xA502;  // 02:A5:7E:52:00:01, locally administered
    words[0x01] = 0x527E;
    words[0x02] = 0x0100;
    words[0x0A] = 0x0C61;  // initialisation control 1
    words[0x0F] = 0x0C00;  // initialisation control 2
    words[0x10] = 0x000C;
    words[0x11] = 0x2000;  // sector-erase opcode (the trial's)
    words[0x12] = 0x7E14;  // sector size (the trial's)
    words[0x13] = 0x0000;
    words[0x14] = 0x0040;  // initialisation control 3
    words[0x23] = 0x01FF;  // byte 70 erased
    words[0x4A] = 0x6000;  // device-erase opcode (the trial's)
    return words;
}();
static_assert(kTestImage[0x23] == 0x01FF, "byte 70 of the test image must read erased");

UINT32 Register(VEK_ADAPTER_STRUCTURE *Adapter, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Adapter, Offset, &value);
    return value;
}

VEK_STATUS Populate(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Id, UINT32 Size) {
    const VEK_FLASH_CHIP_INFORMATION *chip = nullptr;
    (void)_VekGetFlashChipInformationById(&Id, &chip);
    return _VekSerialPopulateFlashInformation(Adapter, chip, Size);
}

// The test NVM for this device, padded with 0xFFFF to the 4 KB the trials write, its checksum sealed.
void BuildTrialImage(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 *Words) {
    for (UINT32 word = 0; word < kTrialWords; ++word) Words[word] = word < kTestImageWords ? kTestImage[word] : 0xFFFF;
    const zuvo_hw *hw = _VekBrelHw(Adapter);
    Words[kWordSubsystemId] = hw->subsystem_device_id;
    Words[kWordSubsystemVendor] = hw->subsystem_vendor_id;
    Words[kWordDeviceId] = hw->device_id;
    Words[kWordVendorId] = hw->vendor_id;
}

void SealChecksum(UINT16 *Words) {
    UINT16 sum = 0;
    for (UINT32 word = 0; word < kWordChecksum; ++word) sum = static_cast<UINT16>(sum + Words[word]);
    Words[kWordChecksum] = static_cast<UINT16>(kNvmChecksumSum - sum);
}

VEK_STATUS CommitShadowRam(VEK_ADAPTER_STRUCTURE *Adapter) {
    const VEK_STATUS status = VekWriteMacRegister32(Adapter, kEec, Register(Adapter, kEec) | kEecCommitShadowRam);
    VekDelayMicroseconds(200000);
    return status;
}

// A byte that reads erased; one that cannot be read counts as not erased.
bool ReadsErased(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Index) {
    UINT8 value = 0;
    return VekReadFlash8(Adapter, Index, &value) == VEK_SUCCESS && value == 0xFF;
}

struct Trial {
    UINT16 Id;
    UINT8 DeviceErase, SectorErase;
    UINT32 SectorBytes;
    BOOLEAN Burst;
};
constexpr Trial kTrials[] = {
    {0xBF86, 0x60, 0x20, 4096, FALSE},
    {0x9D86, 0xC7, 0xD7, 4096, TRUE},
    {0x2086, 0x00, 0xDB, 256, TRUE},
};

}  // namespace

BOOLEAN _VekBrelIsFalnuOnboardNvmFlash(VEK_ADAPTER_HANDLE Handle) {
    const VEK_MAC_TYPE type = Handle->VekMacType;
    return (type == 30 || type == 31) && _VekBrelHw(Handle)->nvm.type == zuvo_nvm_flash_hw ? TRUE : FALSE;
}

BOOLEAN _VekBrelIsEepromValid(VEK_ADAPTER_STRUCTURE *Adapter) {
    VekMaskedDebugPrint(0x10200, "Entering _VekBrelIsEepromValid\n");
    if (_VekBrelIsFalnuOnboardNvmFlash(Adapter)) return (Register(Adapter, kEec) & kEecNvmValid) ? TRUE : FALSE;
    VekMaskedDebugPrint(0x200, "Validating EEPROM checksum\n");
    UINT16 computed = 0, stored = 0;
    if (_VekBrelCalculateEepromChecksum(Adapter, &computed) != VEK_SUCCESS) return FALSE;
    if (VekReadEeprom16(Adapter, kWordChecksum, &stored) != VEK_SUCCESS) return FALSE;
    return computed == stored ? TRUE : FALSE;
}

VEK_STATUS _VekBrelGetConfiguredFalnuFlashIdAndSize(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 *FlashSize, UINT16 *FlashId) {
    VekDebugPrint("Entering _VekBrelGetConfiguredFalnuFlashIdAndSize - reading and setting flash ID and size from the NVM\n");
    *FlashSize = 128u << ((Register(Adapter, kEec) >> 11) & 0xF);
    switch (Register(Adapter, kFlop) & 0xFF) {
        case 0x62: *FlashId = 0x1F86; break;
        case 0x60: *FlashId = 0xBF86; break;
        case 0xC7: *FlashId = 0x9D86; break;
        case 0x00: *FlashId = 0x2086; break;
        default: *FlashId = 0; break;
    }
    return Populate(Adapter, *FlashId, *FlashSize);
}

VEK_STATUS _VekBrelSetSerialCommandsFromRegisterSet(VEK_ADAPTER_STRUCTURE *Adapter) {
    UINT16 id = 0;
    switch ((Register(Adapter, kFlop) >> 8) & 0xFF) {
        case 0x20: id = 0xBF00; break;
        case 0xD7: id = 0x9D00; break;
        case 0xDB: id = 0x2000; break;
        default: return VEK_FLASH_ID_IS_UNKNOWN;
    }
    return Populate(Adapter, id, kSharedFlashSize);
}

VEK_STATUS _VekBrelFillAndCommitShadowRam(VEK_ADAPTER_STRUCTURE *Adapter, UINT8 DeviceEraseCommand,
                                          UINT8 SectorEraseCommand, UINT32 SectorEraseByteCount,
                                          BOOLEAN AllowBurstWrite) {
    VekDebugPrint("Entering _VekBrelFillAndCommitShadowRam - Filling and committing shadow RAM with test image\n");
    const UINT32 burst = AllowBurstWrite ? 1u : 0u;
    const UINT32 flop = static_cast<UINT32>(SectorEraseCommand) << 8 | DeviceEraseCommand |
                        (SectorEraseByteCount == 4096 ? 1u : 0u) << 16 | burst << 18;
    (void)VekWriteMacRegister32(Adapter, kFlop, flop);
    const std::array<std::pair<UINT32, UINT16>, 3> words{{
        {0x11, static_cast<UINT16>(SectorEraseCommand << 8)},
        {0x12, static_cast<UINT16>(SectorEraseByteCount == 4096 ? 0x7E14 : 0x7E10)},
        {0x4A, static_cast<UINT16>(DeviceEraseCommand << 8 | burst << 5)},
    }};
    for (const auto &[word, value] : words) {
        const VEK_STATUS status = VekWriteEeprom16(Adapter, word, value);
        if (status != VEK_SUCCESS) return status;
    }
    const VEK_STATUS status = CommitShadowRam(Adapter);
    if (status != VEK_SUCCESS) return status;
    return ReadsErased(Adapter, kErasedByte) || ReadsErased(Adapter, kSecondSectorByte) ? VEK_SUCCESS
                                                                                         : VEK_FLASH_ID_IS_UNKNOWN;
}

// The trials overwrite the NVM's first 2048 words: those are read first (no trial without them) and written back
// and committed afterwards, whatever the trials found; a write that fails stops the trials.
VEK_STATUS _VekBrelGetFalnuFlashIdAndSize(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 *FlashSize, UINT16 *FlashId) {
    std::unique_ptr<UINT16[]> image(new (std::nothrow) UINT16[kTrialWords]);
    std::unique_ptr<UINT16[]> saved(new (std::nothrow) UINT16[kTrialWords]);
    VekDebugPrint("Entering _VekBrelGetFalnuFlashIdAndSize - using protected flash trial and error mechanism to detect the flash\n");
    *FlashSize = kTrialFlashSize;
    *FlashId = 0xFFFF;
    // The trials write the NVM and the flash: not on an adapter opened with the NVM read-only.
    if (_VekNvmIsReadOnly(Adapter)) return VEK_ACCESS_DENIED;
    if (image == nullptr || saved == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    for (UINT32 word = 0; word < kTrialWords; ++word) {
        const VEK_STATUS status = VekReadEeprom16(Adapter, word, &saved[word]);
        if (status != VEK_SUCCESS) return status;
    }
    const UINT32 flop = Register(Adapter, kFlop);
    BuildTrialImage(Adapter, image.get());
    SealChecksum(image.get());

    (void)VekWriteMacRegister32(Adapter, kEec, Register(Adapter, kEec) & ~kEecBit20);
    (void)_VekBrelEnableFlashWrites(Adapter);
    VEK_STATUS status = VekWriteFlash8(Adapter, kErasedByte, 0);
    VekDelayMicroseconds(100000);
    if (status == VEK_SUCCESS) status = VekWriteFlash8(Adapter, kSecondSectorByte, 0);
    (void)_VekBrelDisableFlashWrites(Adapter);
    VekDelayMicroseconds(100000);

    for (UINT32 word = 0; word < kTrialWords && status == VEK_SUCCESS; ++word) {
        status = VekWriteEeprom16(Adapter, word, image[word]);
    }
    const Trial *found = nullptr;
    for (const Trial &trial : kTrials) {
        if (status != VEK_SUCCESS) break;
        status = _VekBrelFillAndCommitShadowRam(Adapter, trial.DeviceErase, trial.SectorErase, trial.SectorBytes,
                                                trial.Burst);
        if (status == VEK_SUCCESS) {
            found = &trial;
        } else if (status == VEK_FLASH_ID_IS_UNKNOWN) {
            status = VEK_SUCCESS;  // the next opcodes
            continue;
        }
        break;
    }

    // The NVM as it was, committed with the opcodes that work (or the ones it had when none did).
    if (found == nullptr) (void)VekWriteMacRegister32(Adapter, kFlop, flop);
    VEK_STATUS restored = VEK_SUCCESS;
    for (UINT32 word = 0; word < kTrialWords && restored == VEK_SUCCESS; ++word) {
        restored = VekWriteEeprom16(Adapter, word, saved[word]);
    }
    if (restored == VEK_SUCCESS) restored = CommitShadowRam(Adapter);
    if (status != VEK_SUCCESS) return status;
    if (restored != VEK_SUCCESS) return restored;
    if (found == nullptr) return VEK_FLASH_DOES_NOT_EXIST;
    *FlashId = found->Id;
    return Populate(Adapter, *FlashId, *FlashSize);
}

void _VekBrelFalnuIdentifyFlash(VEK_ADAPTER_STRUCTURE *Adapter, VEK_STATUS SerialStatus, UINT32 *Size, UINT16 *Id) {
    if (!_VekBrelIsFalnuOnboardNvmFlash(Adapter)) return;
    VEK_FLASH_INFORMATION &flash = Adapter->FlashInfo;
    if (SerialStatus == VEK_SUCCESS) {
        if (!_VekBrelIsEepromValid(Adapter)) (void)_VekBrelSetFlashOpcodesInRegisterSet(Adapter);
        return;
    }
    if (Register(Adapter, kEec) & kEecFlashNotShared) {
        flash.FlashChipInfo.NeedsUnprotect = TRUE;
        VekUnprotectFlash(Adapter);
        UINT32 size = 0;
        UINT16 id = 0xFFFF;
        const VEK_STATUS status = _VekBrelIsEepromValid(Adapter) ? _VekBrelGetConfiguredFalnuFlashIdAndSize(Adapter, &size, &id)
                                                                 : _VekBrelGetFalnuFlashIdAndSize(Adapter, &size, &id);
        *Id = id;
        *Size = status == VEK_SUCCESS ? size : 0;
        return;
    }
    flash.UsableFlashSize = 0;
    flash.SerialFlash = FALSE;
    *Id = kSharedFlashId;
    *Size = kSharedFlashSize;
    VekDebugPrint("Shared and protected flash. Reading configuration data from register set\n");
    (void)_VekBrelSetSerialCommandsFromRegisterSet(Adapter);
    UINT32 words = 0;
    (void)VekGetEepromSize(Adapter, &words);
    VekDebugPrint("Validating and correcting EEPROM checksum\n");
    (void)_VekBrelValidateNvmChecksum(Adapter);
}
