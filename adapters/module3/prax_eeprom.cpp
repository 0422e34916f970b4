// Adapter module 3: NVM word access with its lazy detection, the NVM layout words (size field, versions,
// ETrack id, LAN port) and the manageability CRCs.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "module3.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekeepromcrc.h"

namespace {

// Debug mask shared by the detection messages; some messages below pass wider literal masks that
// include this bit, such as 0x40200 and 0x840000.
constexpr UINT32 kEepromMask = 0x40000;
// Value of the trial write. DoesEepromAccessWork switches to 0xA5A4 when the word already holds
// 0xA5A5, since writing the value already there would prove nothing.
constexpr UINT32 kTrialWord = 0xA5A5;
constexpr UINT32 kTrialWriteAttempts = 3;  // a trial word or the word put back: written at most this often
// Word whose content leads _VekPraxEvaluateEepromManageabilityCrcs to the sections it checks; 0
// and 0xFFFF mean that there are none.
constexpr UINT16 kWordFirmwarePointerBlock = 0x0F;
// Word holding the address of the block in which the LAN function select is looked up, five words
// past the block's start.
constexpr UINT16 kWordPcieConfigPointer = 6;
constexpr UINT16 kChecksumWord = 0x3F;

// 0 and 0xFFFF both mean that a pointer leads nowhere; 0xFFFF is also what erased memory reads as.
bool IsValidPointer(UINT16 Word) { return Word != 0 && Word != 0xFFFF; }

// Puts one addressing mode in force in the shared code's description and in the adapter's copy
// together, because the NVM calls go by the first and callers see the second. The size is only an
// assumption that goes with the width: 16 bits give 0x8000 words, other widths 256. The
// wrap-around test may replace it later.
void SetEepromMode(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 AddressBits) {
    struct prax_hw *hw = _VekPraxShared(Adapter);
    VekMaskedDebugPrint(kEepromMask, "Setting SPI %d bit address EEPROM\n", AddressBits);
    const UINT16 size = AddressBits == 16 ? 0x8000 : 256;
    hw->eeprom.type = prax_eeprom_spi;
    hw->eeprom.address_bits = static_cast<u16>(AddressBits);
    hw->eeprom.word_size = size;
    Adapter->EepromInfo.Type = VEK_EEPROM_SPI;
    Adapter->EepromInfo.AddressBits = static_cast<UINT16>(AddressBits);
    Adapter->EepromInfo.SizeInWords = size;
}

// Tests the width now set in the shared code without writing: a checksum that holds shows that
// words are being addressed properly. The checksum value itself is dropped and the verdict alone
// is used.
bool ValidateChecksumVerbose(VEK_ADAPTER_STRUCTURE *Adapter) {
    VekMaskedDebugPrint(0x40200, "Verifying EEPROM checksum\n");
    u16 checksum = 0;
    const bool correct = prax_validate_eeprom_checksum(_VekPraxShared(Adapter), &checksum) == PRAX_SUCCESS;
    VekMaskedDebugPrint(0x40200, "Checksum is %s\n", correct ? "Correct" : "Incorrect");
    return correct;
}

// Looks for a working set-up by reading alone, so it runs before any trial write. The width in
// force is tried first, then the other one. When the second holds, it stays set in both
// descriptions on return.
BOOLEAN AreStoredSettingsWorkable(VEK_ADAPTER_STRUCTURE *Adapter) {
    _VekPraxFillEepromInfo(Adapter);
    // Emulated NVM from M404 on is accepted without a checksum test, and the swap of address
    // widths below is not tried for it.
    if (Adapter->VekMacType >= VEK_PRAX_MAC_M404 && Adapter->EepromInfo.Type == VEK_EEPROM_EMULATED) return TRUE;
    if (ValidateChecksumVerbose(Adapter)) return TRUE;
    struct prax_hw *hw = _VekPraxShared(Adapter);
    const u16 found = hw->eeprom.address_bits;
    // A found width of 8 is swapped for 16, and anything else, 0 included, for 8. The word size is
    // left alone here, so after a successful swap it still belongs to the first width.
    const u16 bits = found == 8 ? 16 : 8;
    hw->eeprom.address_bits = bits;
    Adapter->EepromInfo.AddressBits = bits;
    if (ValidateChecksumVerbose(Adapter)) return TRUE;
    // Neither width holds: the width found stays, so that a detection started from here puts back what it found.
    hw->eeprom.address_bits = found;
    Adapter->EepromInfo.AddressBits = found;
    return FALSE;
}

// One word written and read back, written again while it does not hold the value.
bool WriteWordChecked(struct prax_hw *hw, u16 Word, u16 Value) {
    // Up to three rounds of write, read back and compare. A failed write, a failed read and a
    // wrong value each use up one round, and true means the value was really seen in the NVM.
    for (UINT32 attempt = 0; attempt < kTrialWriteAttempts; ++attempt) {
        u16 back = static_cast<u16>(~Value);
        const bool written = prax_write_eeprom(hw, Word, Value) == PRAX_SUCCESS;
        if (written && prax_read_eeprom(hw, Word, &back) == PRAX_SUCCESS && back == Value) return true;
    }
    return false;
}

// A trial write on the last word of the assumed size, read back and retried like any other NVM write. The word
// found there goes back whatever the trial showed, and must read back: when it cannot be put back the NVM holds
// the trial value, *Left is set and the mode counts as not working.
BOOLEAN DoesEepromAccessWork(VEK_ADAPTER_STRUCTURE *Adapter, bool *Left) {
    struct prax_hw *hw = _VekPraxShared(Adapter);
    // The last word depends on the mode SetEepromMode has just set: 0x7FFF with 16 address bits,
    // 0xFF with 8. Called with a word size of 0, this would wrap to 0xFFFF, so the mode has to be
    // set first.
    const u16 word = static_cast<u16>(hw->eeprom.word_size - 1);
    u16 saved = 0;
    VekMaskedDebugPrint(kEepromMask, "Reading word 0x%x from EEPROM to save it off.\n", word);
    // Without the word in hand nothing is written: it could not be put back.
    if (prax_read_eeprom(hw, word, &saved) != PRAX_SUCCESS) return FALSE;
    // The trial value must differ from the saved one, otherwise a write that does nothing would
    // read back as a success. A saved 0xA5A5 gives 0xA5A4, and any other value gives 0xA5A5.
    const u16 test = saved == kTrialWord ? static_cast<u16>(kTrialWord - 1) : static_cast<u16>(kTrialWord);
    VekMaskedDebugPrint(kEepromMask, "Writing 0x%x to word 0x%x in EEPROM\n", test, word);
    const bool works = WriteWordChecked(hw, word, test);
    VekMaskedDebugPrint(kEepromMask, works ? "Current settings work. EEPROM detection succeeded\n"
                                           : "Current settings do not work. EEPROM detection not yet complete.\n");
    // The word is read again before anything is put back. If it still holds the saved value, as
    // after a trial that never reached the NVM, the restoring write is skipped. The complement as
    // start value cannot be mistaken for the saved word.
    u16 now = static_cast<u16>(~saved);
    const bool intact = prax_read_eeprom(hw, word, &now) == PRAX_SUCCESS && now == saved;
    if (!intact && !WriteWordChecked(hw, word, saved)) {
        VekMaskedDebugPrint(0x840000, "The trial word 0x%x could not be put back\n", word);
        *Left = true;
        return FALSE;
    }
    return works ? TRUE : FALSE;
}

// FALSE when a trial word could not be put back: the NVM then holds a trial value and no mode is tried further.
bool DetermineEepromType(VEK_ADAPTER_STRUCTURE *Adapter) {
    // Reading comes first and trial writes are the fallback. Success sets ManuallyDetected. A true
    // return without that flag being set here means that no mode worked but the NVM is unharmed,
    // so the caller has to look at both.
    struct prax_hw *hw = _VekPraxShared(Adapter);
    if (AreStoredSettingsWorkable(Adapter)) {
        // The checksum can hold while the type is still none. The type and size are then filled in
        // from the width that worked, since a type of none would make _VekPraxFillEepromInfo
        // report the part as absent.
        if (hw->eeprom.type == prax_eeprom_none) SetEepromMode(Adapter, hw->eeprom.address_bits);
        VekMaskedDebugPrint(0x40200, "Initial settings for EEPROM addressing works, usiing %d bit addressing.\n",
                            hw->eeprom.address_bits);
        Adapter->EepromInfo.ManuallyDetected = TRUE;
        return true;
    }
    bool left = false;
    // Each pass puts its mode in force before the trial, so on success the working mode is already
    // in place and nothing more has to be set.
    for (const UINT32 bits : {16u, 8u}) {
        SetEepromMode(Adapter, bits);
        if (DoesEepromAccessWork(Adapter, &left)) {
            VekMaskedDebugPrint(0x40200, "Manually detected working %d bit addressing mode.\n", bits);
            Adapter->EepromInfo.ManuallyDetected = TRUE;
            return true;
        }
        // With a trial value stuck in the NVM, trying the next width would write to yet another
        // word, so the loop ends here.
        if (left) break;
    }
    VekMaskedDebugPrint(0x840200,
                        "EEPROM addressing mode manual detection not succeeded. No working addressing mode.\n");
    // No addressing mode works: no guessed set-up stays in force, the NVM counts as absent.
    hw->eeprom.type = prax_eeprom_none;
    // Size 0 goes with type none: once it is copied to EepromInfo, the bounds checks of the word
    // and buffer calls refuse every index.
    hw->eeprom.word_size = 0;
    return !left;
}

// Clears *Value before the read, so that a caller which ignores the status does not go on with an
// uninitialised word.
VEK_STATUS ReadWord(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT16 *Value) {
    *Value = 0;
    return VekReadEeprom16(Handle, Index, Value);
}

// The PCI function number, from which _VekPraxGetLanPort derives the port.
UINT32 FunctionNumber(const VEK_ADAPTER_STRUCTURE *Adapter) { return Adapter->DeviceLocation.Pci.Function; }

}  // namespace

// ---- Word access and detection ---------------------------------------------------------------------------------

void _VekPraxFillEepromInfo(VEK_ADAPTER_STRUCTURE *Adapter) {
    // Copies one way, from the shared code's description to the adapter's. It has to run again
    // after each change of the shared description, or size queries keep answering with the old
    // size.
    const prax_eeprom_info &shared = _VekPraxShared(Adapter)->eeprom;
    VEK_EEPROM_INFORMATION &info = Adapter->EepromInfo;
    switch (shared.type) {
        case prax_eeprom_spi:
            info.Detected = TRUE;
            info.Present = TRUE;
            info.Type = VEK_EEPROM_SPI;
            info.SizeInWords = shared.word_size;
            info.AddressBits = shared.address_bits;
            break;
        // Emulated NVM has no SPI address width, so AddressBits keeps whatever it held before.
        case prax_flash:
            info.Detected = TRUE;
            info.Present = TRUE;
            info.Type = VEK_EEPROM_EMULATED;
            info.SizeInWords = shared.word_size;
            break;
        // Takes in the uninitialised type as well as none. Present is cleared and the size becomes
        // 0, while Detected is left as it was.
        default:
            info.Present = FALSE;
            info.Type = VEK_EEPROM_NONE;
            info.SizeInWords = 0;
            info.AddressBits = shared.address_bits;
            break;
    }
}

// Takes the shared code's settings when they pass the checksum test and goes over to manual
// detection when they are missing. Settings that fail the test lead to manual detection up to
// M402; on later types they are kept and the call still reports success.
VEK_STATUS _VekPraxDetectEeprom(VEK_ADAPTER_STRUCTURE *Adapter) {
    struct prax_hw *hw = _VekPraxShared(Adapter);
    // Checked before prax_init_eeprom_params, so that a part written off because of a leftover
    // trial word is not set up again as usable.
    if (_VekEepromHoldsTrialWord(Adapter->EepromInfo)) return VEK_EEPROM_WRITE_FAILURE;
    VekMaskedDebugPrint(kEepromMask, "Setting shared code EEPROM settings..\n");
    prax_init_eeprom_params(hw);
    hw->eeprom.semaphore_delay = 0;
    if (hw->eeprom.type == prax_eeprom_none) {
        VekMaskedDebugPrint(kEepromMask,
                            "Manually detecting EEPROM settings because EEPROM image and EEC is invalid\n");
        return _VekPraxManuallyDetectEeprom(Adapter);
    }
    VekMaskedDebugPrint(kEepromMask, "Shared code settings seem to work - bypassing manual EEPROM detection.\n");
    _VekPraxFillEepromInfo(Adapter);
    VekMaskedDebugPrint(kEepromMask, "Validating EEPROM settings work\n");
    if (AreStoredSettingsWorkable(Adapter)) {
        // The delay is 0 while the settings are being tested and becomes 10 on this path alone;
        // the other returns leave it at 0.
        hw->eeprom.semaphore_delay = 10;
        return VEK_SUCCESS;
    }
    // Manual detection probes SPI address widths with trial writes. Types after M402 are kept out
    // of that when only their checksum is wrong.
    if (Adapter->VekMacType <= VEK_PRAX_MAC_M402) {
        VekMaskedDebugPrint(kEepromMask,
                            "Manually detecting EEPROM settings because EEPROM image validation failed.\n");
        return _VekPraxManuallyDetectEeprom(Adapter);
    }
    return VEK_SUCCESS;
}

// Size query with lazy detection: the first call that finds no known type runs the detection, and
// later calls use its result. The detection's status is not passed on; a failed detection shows as
// size 0, or as a write failure when a trial word was left behind.
VEK_STATUS _VekPraxGetEepromSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    if (Size == nullptr) return VEK_INVALID_PARAMETER;
    // An adapter opened without the EEPROM flag reports 0 words and success, and the part is not
    // touched.
    if ((Handle->InitFlags & VEK_INIT_FLAG_EEPROM) == 0) {
        *Size = 0;
        return VEK_SUCCESS;
    }
    // ManuallyDetected blocks both the refill and a new detection. This matters during the
    // wrap-around test, when the shared word size is raised to 0x8000 for the time being and must
    // not be copied out as the real size.
    if (!Handle->EepromInfo.ManuallyDetected) {
        _VekPraxFillEepromInfo(Handle);
        const prax_eeprom_type type = _VekPraxShared(Handle)->eeprom.type;
        if (type == prax_eeprom_uninitialized || type == prax_eeprom_none) _VekPraxDetectEeprom(Handle);
    }
    *Size = Handle->EepromInfo.SizeInWords;
    // Reported even though *Size is already set, because a part holding a trial word must not pass
    // for one that is merely absent.
    return _VekEepromHoldsTrialWord(Handle->EepromInfo) ? VEK_EEPROM_WRITE_FAILURE : VEK_SUCCESS;
}

// With a working addressing mode, the part is sized by the core's wrap-around test; when that test cannot
// finish, the size of the addressing mode stays.
VEK_STATUS _VekPraxManuallyDetectEeprom(VEK_ADAPTER_HANDLE Handle) {
    // Guards come first, then a snapshot, the choice of addressing mode and the sizing. The first
    // three returns happen before anything is written to the NVM.
    VekMaskedDebugPrint(0x50200, "Entering _VekPraxManuallyDetectEeprom\n");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // A part a detection left a trial word in is not probed again.
    if (_VekEepromHoldsTrialWord(Handle->EepromInfo)) return VEK_EEPROM_WRITE_FAILURE;
    struct prax_hw *hw = _VekPraxShared(Handle);
    // The detection writes trial words: on an NVM opened read-only the shared code's settings stand.
    if (_VekNvmIsReadOnly(Handle)) {
        VekMaskedDebugPrint(0x40200, "NVM opened read-only: no manual EEPROM detection\n");
        _VekPraxFillEepromInfo(Handle);
        return VEK_SUCCESS;
    }
    // Both descriptions are saved as a pair, since the steps below change both and a sizing that
    // fails has to put them back in agreement.
    const prax_eeprom_info sharedBefore = hw->eeprom;
    const VEK_EEPROM_INFORMATION infoBefore = Handle->EepromInfo;
    // A trial word left in the NVM: the part counts as unusable, so that nothing more is written to it.
    auto trial_word_left = [&] {
        // Type none and size 0 turn the shared description off, while the mark in EepromInfo makes
        // later detections and size queries return a write failure instead of probing again.
        hw->eeprom.type = prax_eeprom_none;
        hw->eeprom.word_size = 0;
        _VekMarkEepromTrialWordLeft(Handle->EepromInfo);
        VekMaskedDebugPrint(0x840000, "A trial word is left in the EEPROM: no access to it\n");
        return VEK_EEPROM_WRITE_FAILURE;
    };
    // Starts from the largest size. If the stored settings turn out to work with a known type,
    // DetermineEepromType does not set a size of its own and this one stays for the sizing step.
    hw->eeprom.word_size = 0x8000;
    // False means a trial word is stuck in the NVM, not that detection merely found no mode; that
    // second case falls through to the ManuallyDetected test below.
    if (!DetermineEepromType(Handle)) return trial_word_left();
    _VekPraxFillEepromInfo(Handle);
    if (Handle->EepromInfo.ManuallyDetected) {
        // The wrap-around test reaches every address the largest part has.
        hw->eeprom.word_size = 0x8000;
        UINT32 size = 0;
        BOOLEAN left = FALSE;
        // The sizing has its own way of leaving a trial word behind, so its flag is looked at
        // before its status: a stuck word outweighs any other failure.
        const VEK_STATUS status = _VekGenericDetectEepromSize(Handle, &size, &left);
        if (left) return trial_word_left();
        if (status != VEK_SUCCESS) {
            // The NVM is described as it was found.
            hw->eeprom = sharedBefore;
            // This also puts ManuallyDetected back to its earlier value, so a part not detected
            // before may go through detection again at a later size query.
            Handle->EepromInfo = infoBefore;
            VekMaskedDebugPrint(0x840000, "EEPROM size detection failed: 0x%X; the size stays %d words\n", status,
                                Handle->EepromInfo.SizeInWords);
            return status;
        }
        // The cap comes before the narrowing to 16 bits: a size of 0x10000 would otherwise become
        // 0, and the part would look absent. The refill after it makes the final size visible to
        // callers.
        hw->eeprom.word_size = static_cast<u16>(size > 0x8000 ? 0x8000 : size);
        _VekPraxFillEepromInfo(Handle);
        return VEK_SUCCESS;
    }
    VekMaskedDebugPrint(kEepromMask, "Unable to detect EEPROM\n");
    // Reached when neither width worked; type none and size 0 are then already in both
    // descriptions.
    return VEK_EEPROM_IMAGE_IS_BAD;
}

// The size query comes first and may itself start the detection. *Value is stored on success alone
// and stays as it was on each failure.
VEK_STATUS _VekPraxReadEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex, UINT16 *Value) {
    UINT32 size = 0;
    const VEK_STATUS status = VekGetEepromSize(Handle, &size);
    if (status != VEK_SUCCESS) return status;
    // Compared in 32 bits before the cast below: index 0x10000 would otherwise shrink to 0 and
    // return the wrong word. A size of 0 refuses every index.
    if (WordIndex >= size) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    u16 value = 0;
    if (prax_read_eeprom(_VekPraxShared(Handle), static_cast<u16>(WordIndex), &value) != PRAX_SUCCESS) {
        return VEK_FAILED_TO_READ_EEPROM;
    }
    *Value = value;
    return VEK_SUCCESS;
}

// The same checks as in _VekPraxReadEeprom16. The checksum is not refreshed by this function, so a
// caller that changes words it covers has to run the checksum update afterwards.
VEK_STATUS _VekPraxWriteEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex, UINT16 Data) {
    UINT32 size = 0;
    const VEK_STATUS status = VekGetEepromSize(Handle, &size);
    if (status != VEK_SUCCESS) return status;
    if (WordIndex >= size) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    if (prax_write_eeprom(_VekPraxShared(Handle), static_cast<u16>(WordIndex), Data) != PRAX_SUCCESS) {
        return VEK_EEPROM_WRITE_FAILURE;
    }
    return VEK_SUCCESS;
}

namespace {
// True when a run of words cannot be used: no words, no buffer, or a last word outside the NVM.
// With 256 words, six words from index 250 end at 255 and pass, while seven end at 256 and are
// refused.
bool BadRun(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex, UINT32 DataLength, UINT16 *Data) {
    UINT32 size = 0;
    // A failed size query counts as an empty NVM, which makes every run bad.
    if (VekGetEepromSize(Handle, &size) != VEK_SUCCESS) size = 0;
    // The sum is made in 64 bits so that it cannot wrap: index 0xFFFFFFFF with two words ends at
    // 0x100000000 instead of 0. The length is tested for 0 first, because the minus one relies on
    // it.
    return DataLength == 0 || Data == nullptr || static_cast<UINT64>(WordIndex) + DataLength - 1 >= size;
}
}  // namespace

VEK_STATUS _VekPraxReadEepromBuffer16(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex, UINT32 DataLength, UINT16 *Data) {
    if (BadRun(Handle, WordIndex, DataLength, Data)) return VEK_INVALID_PARAMETER;
    const s32 result = prax_read_eeprom_buffer(_VekPraxShared(Handle), static_cast<u16>(WordIndex),
                                               static_cast<u16>(DataLength), Data);
    if (result == PRAX_SUCCESS) return VEK_SUCCESS;
    // An absent block operation gets its own status, so a caller can tell it from a read that
    // failed and turn to single words.
    return result == PRAX_OPERATION_ABSENT ? VEK_NOT_IMPLEMENTED : VEK_FAILED_TO_READ_EEPROM;
}

VEK_STATUS _VekPraxWriteEepromBuffer16(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex, UINT32 DataLength, UINT16 *Data) {
    if (BadRun(Handle, WordIndex, DataLength, Data)) return VEK_INVALID_PARAMETER;
    const s32 result = prax_write_eeprom_buffer(_VekPraxShared(Handle), static_cast<u16>(WordIndex),
                                                static_cast<u16>(DataLength), Data);
    // Here -37 counts as success too, which the read counterpart does not do.
    if (result == PRAX_SUCCESS || result == -37) return VEK_SUCCESS;
    return result == PRAX_OPERATION_ABSENT ? VEK_NOT_IMPLEMENTED : VEK_EEPROM_WRITE_FAILURE;
}

// The stored word is read purely as a test that the NVM answers; the shared code computes and
// writes the new checksum. A failed read and a failed update give the same status.
VEK_STATUS _VekPraxUpdateEepromChecksum(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x50000, "Entering _VekPraxUpdateEepromChecksum to update checksum in EEPROM\n");
    // A checksum word that cannot be read is not written: what it held could not be put back.
    UINT16 stored = 0;
    if (VekReadEeprom16(Handle, kChecksumWord, &stored) != VEK_SUCCESS) return VEK_EEPROM_WRITE_FAILURE;
    return prax_update_eeprom_checksum(_VekPraxShared(Handle)) == PRAX_SUCCESS ? VEK_SUCCESS
                                                                               : VEK_EEPROM_WRITE_FAILURE;
}

// One of three wrappers around the same validation, which differ in how they report: this one
// turns a failure into a read error, _VekPraxCalculateEepromChecksum into a bad image, and
// _VekPraxVerifyEepromChecksum into FALSE.
VEK_STATUS _VekPraxValidateEepromChecksum(VEK_ADAPTER_HANDLE Handle) {
    u16 checksum = 0;
    return prax_validate_eeprom_checksum(_VekPraxShared(Handle), &checksum) == PRAX_SUCCESS ? VEK_SUCCESS
                                                                                           : VEK_FAILED_TO_READ_EEPROM;
}

// The checksum comes out of the validation call, so the status says whether that validation
// succeeded and not just whether a value was computed.
VEK_STATUS _VekPraxCalculateEepromChecksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Checksum) {
    return prax_validate_eeprom_checksum(_VekPraxShared(Handle), Checksum) == PRAX_SUCCESS ? VEK_SUCCESS
                                                                                          : VEK_EEPROM_IMAGE_IS_BAD;
}

BOOLEAN _VekPraxVerifyEepromChecksum(VEK_ADAPTER_HANDLE Handle) {
    u16 checksum = 0;
    return prax_validate_eeprom_checksum(_VekPraxShared(Handle), &checksum) == PRAX_SUCCESS ? TRUE : FALSE;
}

// ---- Layout words --------------------------------------------------------------------------------------------

VEK_ASF_SUPPORT _VekPraxGetAsfEepromSupport(VEK_ADAPTER_HANDLE, UINT16 *, UINT32) { return VEK_PRAX_ASF_SUPPORT; }

VEK_STATUS _VekPraxGetOriginalETrackIdOffset(UINT32 *Offset) {
    *Offset = 0;
    return VEK_SUCCESS;
}

// Answers from the index alone and reads nothing: words 3 to 15 and 0x2B count as pointers on MAC
// types above 0x30000, and none do on the others.
BOOLEAN _VekPraxIsEepromWordPointer(VEK_ADAPTER_HANDLE Handle, UINT32 Word) {
    if (Handle->VekMacType <= 0x30000) return FALSE;
    return (Word >= 3 && Word <= 15) || Word == 0x2B ? TRUE : FALSE;
}

VEK_STATUS _VekPraxReadETrackId(VEK_ADAPTER_HANDLE Handle, UINT32 *Id) {
    // Zeroed before the call, so an id that the shared code does not fill in reads as 0.
    struct prax_nvm_version version{};
    prax_get_nvm_version(_VekPraxShared(Handle), &version);
    *Id = version.etk_id;
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxWriteETrackId(VEK_ADAPTER_HANDLE Handle, UINT32 Id) {
    // The id is split with its low half first: 0x80001234 puts 0x1234 in word 0x2D and 0x8000 in
    // word 0x2E. The high half is written only after the low half went in.
    if (VekWriteEeprom16(Handle, 0x2D, static_cast<UINT16>(Id)) == VEK_SUCCESS) {
        VekWriteEeprom16(Handle, 0x2E, static_cast<UINT16>(Id >> 16));
    }
    return VEK_SUCCESS;
}

// Writes the version as hexadecimal text without knowing the buffer's length. The longest form is
// four digits, a dot and four digits, so Text needs room for 10 characters with the terminator.
VEK_STATUS _VekPraxGetEepromVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Text) {
    if (Handle == nullptr || Text == nullptr) return VEK_INVALID_PARAMETER;
    UINT16 high = 0;
    UINT16 low = 0;
    // Words 0x29 and 0x2A are read for all types, so a failure here ends the call even where the
    // text is built from word 0x18 alone.
    VEK_STATUS status = ReadWord(Handle, 0x29, &high);
    if (status != VEK_SUCCESS) return status;
    status = ReadWord(Handle, 0x2A, &low);
    if (status != VEK_SUCCESS) return status;
    if (Handle->VekMacType <= VEK_PRAX_MAC_M402) {
        std::sprintf(Text, "%04x.%04x", high, low);
        return VEK_SUCCESS;
    }
    UINT16 version = 0;
    status = ReadWord(Handle, 0x18, &version);
    if (status != VEK_SUCCESS) return status;
    // Splits the word into 4, 8 and 4 bits: 0x1234 gives "1.23.4".
    std::sprintf(Text, "%.1x.%02x.%.1x", version >> 12, (version >> 4) & 0xFF, version & 0xF);
    return VEK_SUCCESS;
}

// Reads the bit by which _VekPraxGetLanPort decides whether the functions trade ports. After M403
// it is bit 15 of word 1; up to M403 it sits in the block that word 6 points to.
BOOLEAN _VekPraxGetLanFuncSelect(VEK_ADAPTER_HANDLE Handle) {
    UINT16 word = 0;
    if (Handle->VekMacType > VEK_PRAX_MAC_M403) {
        ReadWord(Handle, 1, &word);
        return (word & 0x8000) != 0 ? TRUE : FALSE;
    }
    UINT16 pointer = 0;
    ReadWord(Handle, kWordPcieConfigPointer, &pointer);
    // The pointer is widened before 5 is added, so the sum cannot wrap in 16 bits. A pointer of
    // 0x40 leads to word 0x45.
    ReadWord(Handle, static_cast<UINT32>(pointer) + 5, &word);
    // The same word is used on the older types, but the bit differs: bit 10 on M401, bit 3 on M402
    // and M403.
    const UINT16 bit = Handle->VekMacType == VEK_PRAX_MAC_M401 ? 0x400 : 0x8;
    return (word & bit) != 0 ? TRUE : FALSE;
}

// Maps a PCI function to its port. Normally the port has the function's own number, and a set
// select bit swaps the two. The two device ids singled out below keep the function's number when
// the bit is set.
UINT32 _VekPraxGetLanPort(VEK_ADAPTER_HANDLE Handle) {
    const UINT32 function = FunctionNumber(Handle);
    const UINT16 device = Handle->VendorInfo.Device;
    const BOOLEAN select = _VekPraxGetLanFuncSelect(Handle);
    // The adjacent pair of first-generation dual-port ids whose port follows the PCIe configuration word.
    if (device == 0x4A80 || device == 0x4A81) {
        if (select) return function;
        UINT16 pointer = 0;
        UINT16 word = 0;
        ReadWord(Handle, kWordPcieConfigPointer, &pointer);
        ReadWord(Handle, static_cast<UINT32>(pointer) + 5, &word);
        if ((word & 0x400) != 0 && function == 0) return (word & 1) ^ 1;
        return function;
    }
    // The swap is meant for two ports: function 0 gets port 1, and any other function gets port 0.
    if (select) return function == 0 ? 1 : 0;
    return function;
}

// Builds word 0 with its size field in bits 11:8 set for the detected part and its other bits
// kept. Those bits come from the image when one is given, else from the NVM; the size is the
// device's in both cases. Nothing is written here.
VEK_STATUS _VekPraxCalculateEepromSizeWordEx(VEK_ADAPTER_HANDLE Handle, UINT16 *SizeWord, UINT16 *Image,
                                             UINT32 ImageSize) {
    UINT32 size = 0;
    VEK_STATUS status = VekGetEepromSize(Handle, &size);
    if (status != VEK_SUCCESS) return status;
    // Becomes the base-2 logarithm of the size, rounded down. The limit of 31 in the loop is
    // needed because 2u shifted by 31 is 0, which would pass the comparison for any size.
    UINT32 log2 = 0;
    while (log2 < 31 && (2u << log2) <= size) ++log2;
    // The field counts doublings from 64 words: 0x8000 words have logarithm 15 and give 9, 256
    // words have 8 and give 2. With 0x8000 words, a base of 0x5A40 becomes 0x5940.
    const UINT16 field = static_cast<UINT16>((log2 - 6) & 0xF);
    UINT16 base = 0;
    if (Image != nullptr && ImageSize != 0) {
        base = Image[0];
    } else {
        status = ReadWord(Handle, 0, &base);
        if (status != VEK_SUCCESS) return status;
    }
    *SizeWord = static_cast<UINT16>((base & 0xF0FF) | field << 8);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxCalculateEepromSizeWord(VEK_ADAPTER_HANDLE Handle, UINT16 *SizeWord) {
    VekMaskedDebugPrint(0x50000, "Entering _VekPraxCalculateEepromSizeWord to calculate the EEPROM size value to be "
                                 "written to the EEPROM\n");
    // Without an image, the bits outside the size field come from word 0 of the NVM.
    return _VekPraxCalculateEepromSizeWordEx(Handle, SizeWord, nullptr, 0);
}

// Corrects the size field in one place: in the caller's image when there is one, which leaves the
// NVM alone, else in the NVM. *Updated becomes TRUE only after a real change, which tells the
// caller that a checksum over word 0 is out of date.
VEK_STATUS _VekPraxUpdateEepromSizeWord(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageSize, BOOLEAN *Updated) {
    if (Updated != nullptr) *Updated = FALSE;
    if (Handle->EepromInfo.Type != VEK_EEPROM_SPI) return VEK_SUCCESS;
    VekMaskedDebugPrint(0x50000, "Entering _VekPraxUpdateEepromSizeWord to update the EEPROM size in the EEPROM\n");
    UINT16 sizeWord = 0;
    VEK_STATUS status = _VekPraxCalculateEepromSizeWordEx(Handle, &sizeWord, Image, ImageSize);
    if (status != VEK_SUCCESS) return status;
    const bool inImage = Image != nullptr && ImageSize != 0;
    UINT16 current = 0;
    if (inImage) {
        current = Image[0];
    } else {
        status = ReadWord(Handle, 0, &current);
        if (status != VEK_SUCCESS) return status;
    }
    // An equal word is not written again, which spares the NVM a write and leaves *Updated FALSE.
    if (current == sizeWord) return VEK_SUCCESS;
    if (inImage) {
        Image[0] = sizeWord;
    } else {
        status = VekWriteEeprom16(Handle, 0, sizeWord);
        if (status != VEK_SUCCESS) return status;
    }
    if (Updated != nullptr) *Updated = TRUE;
    return VEK_SUCCESS;
}

// Parts that are not SPI pass without a test, just as _VekPraxUpdateEepromSizeWord leaves them
// alone.
VEK_STATUS _VekPraxVerifyEepromSizeWord(VEK_ADAPTER_HANDLE Handle) {
    if (Handle->EepromInfo.Type != VEK_EEPROM_SPI) return VEK_SUCCESS;
    VekMaskedDebugPrint(0x50000, "Entering _VekPraxVerifyEepromSizeWord to verify the EEPROM size is set correctly "
                                 "in the EEPROM\n");
    UINT16 computed = 0;
    UINT16 stored = 0;
    VEK_STATUS status = VekCalculateEepromSizeWord(Handle, &computed);
    if (status != VEK_SUCCESS) return status;
    status = ReadWord(Handle, 0, &stored);
    if (status != VEK_SUCCESS) return status;
    // The computed word takes its other bits from the stored one, so a difference can only lie in
    // the size field, bits 11:8.
    return computed != stored ? VEK_EEPROM_SIZE_IS_INCORRECT : VEK_SUCCESS;
}

// ---- Manageability CRCs ---------------------------------------------------------------------------------------

namespace {

// CRC-8, polynomial x^8 + x^2 + x + 1, start 0, no final XOR.
UINT8 Crc8(UINT8 Crc, UINT8 Byte) {
    // Works from the top bit down, and the result is passed in again for the next byte. From 0,
    // the byte 0x01 shifts up to 0x80 in seven steps and the eighth gives 0x07; a following 0x00
    // turns that into 0x15.
    Crc ^= Byte;
    for (int bit = 0; bit < 8; ++bit) Crc = static_cast<UINT8>((Crc & 0x80) != 0 ? (Crc << 1) ^ 0x07 : Crc << 1);
    return Crc;
}

// A word of an image when one is given (inside it), else of the NVM.
VEK_STATUS ImageOrNvmWord(VEK_ADAPTER_HANDLE Handle, const UINT16 *Image, UINT32 ImageSize, UINT32 Index,
                          UINT16 *Value) {
    // Only a null image selects the NVM. An image that is too short gives an error instead of
    // falling back to the device, so words from two sources are not mixed unnoticed.
    if (Image == nullptr) return ReadWord(Handle, Index, Value);
    if (Index >= ImageSize) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    *Value = Image[Index];
    return VEK_SUCCESS;
}

// The SMBus ASF2 CRC of the third generation: *CrcWord 0 when the section is absent (no CRC). The section's words
// come from the NVM image of NvmImageSize words when one is given (inside it), else from the NVM.
VEK_STATUS CalculateSmbusAsf2Crc(VEK_ADAPTER_HANDLE Handle, UINT16 *FlashImage, UINT32 FlashImageSize,
                                 UINT16 *NvmImage, UINT32 NvmImageSize, UINT32 Pointer, UINT8 *Crc, UINT16 *CrcWord) {
    UINT32 nvmSize = 0;
    VekGetEepromSize(Handle, &nvmSize);
    // The size query's status is ignored here: if it leaves the size at 0 and there is no flash
    // image, the length test below refuses the call.
    const UINT32 length = FlashImage != nullptr ? FlashImageSize : nvmSize;
    if (length <= 510 || Crc == nullptr || CrcWord == nullptr) return VEK_INVALID_PARAMETER;
    UINT16 section = 0;
    // Pointer is the index of the word that holds the section's address, not the section itself.
    // Inside the NVM's range that word comes from the flash image or the NVM; beyond it, from the
    // flash, at twice the index.
    if (Pointer < nvmSize) {
        if (ImageOrNvmWord(Handle, FlashImage, FlashImageSize, Pointer, &section) != VEK_SUCCESS) {
            return VEK_MANAGEABILITY_CRC_FAILED;
        }
    } else {
        UINT32 flashSize = 0;
        VekGetFlashSize(Handle, &flashSize);
        if (Pointer * 2 >= flashSize) return VEK_INVALID_PARAMETER;
        if (VekReadFlash16(Handle, Pointer * 2, &section) != VEK_SUCCESS) return VEK_MANAGEABILITY_CRC_FAILED;
        // A section address read from flash that lies outside the NVM is treated as an absent
        // section.
        if (section >= length) section = 0;
    }
    *CrcWord = section;
    // Both values end the call with success and leave *Crc unset, so the caller has to look at
    // *CrcWord before it uses the CRC.
    if (section == 0 || section == 0xFFFF) return VEK_SUCCESS;
    const UINT32 nvmImageSize = NvmImage != nullptr ? NvmImageSize : 0;
    UINT16 first = 0;
    if (ImageOrNvmWord(Handle, NvmImage, nvmImageSize, section, &first) != VEK_SUCCESS) {
        return VEK_MANAGEABILITY_CRC_FAILED;
    }
    // The section's first word holds its length in words in the low byte, counting itself, and the
    // stored CRC in the high byte. A length of 0 skips the loop and gives CRC 0.
    const UINT32 words = first & 0xFF;
    UINT8 crc = 0;
    for (UINT32 i = 0; i < words; ++i) {
        UINT16 word = first & 0x00FF;  // the stored CRC counts as 0
        if (i != 0 && ImageOrNvmWord(Handle, NvmImage, nvmImageSize, section + i, &word) != VEK_SUCCESS) {
            return VEK_MANAGEABILITY_CRC_FAILED;
        }
        // Each word goes in low byte first. A section of one word feeds 0x01 and 0x00 and yields
        // 0x15, so its complete first word is 0x1501.
        crc = Crc8(crc, static_cast<UINT8>(word));
        crc = Crc8(crc, static_cast<UINT8>(word >> 8));
    }
    *Crc = crc;
    return VEK_SUCCESS;
}

// The stored CRC is checked or written where the CRC was computed from: in the NVM image when one is given, so
// that an image's CRCs are evaluated against the image and never written into the device's NVM.
VEK_STATUS EvaluateSmbusAsf2Crc(VEK_ADAPTER_HANDLE Handle, UINT16 *FlashImage, UINT32 FlashImageSize,
                                UINT16 *NvmImage, UINT32 NvmImageSize, UINT32 Pointer, BOOLEAN Update) {
    UINT8 crc = 0;
    UINT16 section = 0;
    // Each failure of the calculation, bad parameters included, comes back as the same CRC
    // failure.
    if (CalculateSmbusAsf2Crc(Handle, FlashImage, FlashImageSize, NvmImage, NvmImageSize, Pointer, &crc, &section) !=
        VEK_SUCCESS) {
        return VEK_MANAGEABILITY_CRC_FAILED;
    }
    // An absent section has nothing to check and passes, but a pointer of 0xFFFF is an error here.
    if (section == 0) return VEK_SUCCESS;
    if (section == 0xFFFF) return VEK_FAILED_TO_READ_EEPROM;
    const UINT32 imageWords = NvmImage != nullptr ? NvmImageSize : 0;
    UINT16 first = 0;
    // The first word is read again from the same source, because both the comparison and the
    // update need its two halves.
    if (_VekReadEepromBuffer16(Handle, section, NvmImage, imageWords, &first) != VEK_SUCCESS) {
        return VEK_FAILED_TO_READ_EEPROM;
    }
    // Only the high byte is compared or replaced, and the low byte with the length is kept. For a
    // computed 0x15, a stored 0x0001 fails the check and becomes 0x1501 on update.
    if (!Update) return (first >> 8) != crc ? VEK_MANAGEABILITY_CHECKSUM_FAILED : VEK_SUCCESS;
    return _VekWriteEepromBuffer16(Handle, section, NvmImage, imageWords,
                                   static_cast<UINT16>(crc << 8 | (first & 0xFF))) == VEK_SUCCESS
               ? VEK_SUCCESS
               : VEK_EEPROM_WRITE_FAILURE;
}


}  // namespace

// Checks the CRC of each manageability section, or rewrites them when Update is set. It first
// settles where the sections are listed, then walks them by MAC type. The first failure ends the
// walk, so an update that fails midway leaves the earlier sections already rewritten.
VEK_STATUS _VekPraxEvaluateEepromManageabilityCrcs(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageSize,
                                                   BOOLEAN Update) {
    const VEK_MAC_TYPE type = Handle->VekMacType;
    UINT32 location = 0;
    UINT16 *shadow = Image;
    UINT32 shadowWords = ImageSize;  // the words of the NVM image from `shadow` on
    // A larger M403 image starts with two copies of the NVM words, 0x800 words apart. An M403
    // image of 0x800 words or fewer is handled as a plain NVM image in the other branch.
    if (Image != nullptr && type == VEK_PRAX_MAC_M403 && ImageSize > 0x800) {
        if (ImageSize < 4096) return VEK_EEPROM_IMAGE_IS_BAD;
        UINT32 copy = 0;
        // A copy counts as valid when bits 7:6 of its first word are 01: 0x5A40 passes, 0x5AC0
        // does not. The first copy wins if both are valid, and with neither the image is refused.
        // The minimum of 4096 words checked above keeps the second copy inside the image.
        if ((Image[0] & 0xC0) == 0x40) {
            copy = 0;
        } else if ((Image[0x800] & 0xC0) == 0x40) {
            copy = 0x800;
        } else {
            return VEK_EEPROM_IMAGE_IS_BAD;
        }
        shadow = Image + copy;
        shadowWords = ImageSize - copy;
        const UINT16 pointer = shadow[kWordFirmwarePointerBlock];
        // The pointer must have bit 15 set, which marks a count of 2048-word blocks, and must not
        // be the erased value.
        if (pointer < 0x8000 || pointer == 0xFFFF) return VEK_EEPROM_IMAGE_IS_BAD;
        // The remainder keeps the low five bits of the block number: 0x8003 gives 3 * 2048 =
        // 0x1800, and so does 0x8023.
        const UINT32 offset = (static_cast<UINT32>(pointer) * 2048) % 0x10000;
        const UINT32 length = ((shadow[0] >> 8) & 7) == 4 ? 0x10000 : 0x20000;
        // All sizes here are in words. With offset 0x1800 and length 0x10000, the image needs at
        // least 0x11800 words.
        if (ImageSize < offset + length) return VEK_FLASH_IMAGE_IS_BAD;
        location = 0;
    } else {
        UINT16 pointer = 0;
        const VEK_STATUS status = Image != nullptr && ImageSize > kWordFirmwarePointerBlock
                                      ? ImageOrNvmWord(Handle, Image, ImageSize, kWordFirmwarePointerBlock, &pointer)
                                      : ReadWord(Handle, kWordFirmwarePointerBlock, &pointer);
        if (status != VEK_SUCCESS) return status;
        // Without a pointer there are no manageability sections, so there is nothing to check and
        // the call succeeds.
        if (!IsValidPointer(pointer)) return VEK_SUCCESS;
        // Bit 15 selects the unit: 0x8003 means block 3 of 2048 words, so word 0x1800, while
        // 0x0100 is a word index as it stands.
        location = (pointer & 0x8000) != 0 ? (pointer & 0x7FFFu) * 2048 : pointer;
    }

    if (type > VEK_PRAX_MAC_M403) {
        // The list has one entry more on types after M404. Entry 0 is the block at the location
        // itself; the others are reached through offsets.
        const UINT32 sections = type == VEK_PRAX_MAC_M404 ? 8 : 9;
        for (UINT32 k = 0; k < sections; ++k) {
            UINT32 crcIndex = location;
            if (k != 0) {
                // The section offsets of an image given are the image's own: its layout may differ from the NVM's.
                UINT16 offset = 0;
                const VEK_STATUS status = ImageOrNvmWord(Handle, Image, ImageSize, location + k, &offset);
                if (status != VEK_SUCCESS) return status;
                // An unused entry is skipped and does not end the list, since later entries may
                // still be in use.
                if (!IsValidPointer(offset)) continue;
                // An offset counts from the word that holds it, not from the start of the list:
                // with location 0x100 and entry 3, a value of 0x20 in word 0x103 leads to 0x123.
                crcIndex = location + k + offset;
            }
            const VEK_STATUS status = _VekEvaluateEepromFwCrc(Handle, Image, ImageSize, crcIndex, Update);
            if (status != VEK_SUCCESS) return status;
        }
        return VEK_SUCCESS;
    }
    // Up to M403 the sections hang on fixed entries of the block. Entry 6 of M403 has its own
    // calculation, which takes the pointer from the full image but the section's words from the
    // copy chosen above; the other entries go through the common routine.
    for (UINT32 offset : {0u, 5u, 6u, 7u, 8u, 10u}) {
        const VEK_STATUS status =
            offset == 6 && type == VEK_PRAX_MAC_M403
                ? EvaluateSmbusAsf2Crc(Handle, Image, ImageSize, shadow, shadowWords, location + offset, Update)
                : _VekEvaluateEepromAsf2Crc(Handle, Image, ImageSize, location + offset, Update);
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}
