// Diagnostics back end of the gigabit family: the NVM test (checksum, size word, the signature bits of the
// controller kind, the flash-emulated NVM settings of the m114 kinds) and the write test of the chipset kinds.
#include <cstring>
#include <iterator>

#include "brel_d.h"
#include "module0.h"
#include "toskregtests.h"
#include "pci_i.h"
#include "vekdebug.h"
#include "vekdevice.h"
#include "vekflash.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekos.h"
#include "zuvo_osdep.h"

namespace {

constexpr UINT32 kDebugTest = 0x100000;    // the test's progress
// Includes the progress bit 0x100000 and adds 0x800000.
constexpr UINT32 kDebugDetail = 0x900000;  // its failures
constexpr VEK_REGISTER kEecd = 0x00010;
constexpr UINT32 kEecdPresent = 0x100;     // the hardware found a valid NVM
constexpr UINT32 kPxeWord = 0x30;
constexpr UINT16 kWriteTestValue = 0xDEAD;

// Both ends of the range count. The answer decides which signature word is read, whether the write
// test runs and whether the flash configuration is looked at.
bool ChipsetKind(VEK_MAC_TYPE Mac) { return Mac >= 50 && Mac <= 57; }

// A word of the NVM; false when it could not be read (a read that failed is never judged).
bool ReadWord(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 *Value) {
    *Value = 0;
    // Callers must test the result and not the value, since a word that holds 0 looks the same as
    // the 0 stored before the read.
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
// The ranges do not overlap, so their order is free. Types 3 to 19 and the fallback want bits
// 15:14 to read 01 (0x4000), the chipset kinds 10 (0x8000). _ToskBrelTestEeprom deals with types
// 1, 30 and 31 by other means and never asks for theirs.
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

// Judges words 0x12 and 0x11 on their own first and then against the flash part's data. A word
// that cannot be read gives the test-failed code, a word with wrong contents the unconfigured
// code, so the two cases stay apart for the caller.
VEK_STATUS _ToskM114TestEepromConfiguration(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    const VEK_STATUS failed = _ToskMakeCode(TOSK_STATUS_EEPROM_UNCONFIGURED);
    UINT16 word12 = 0;
    if (!ReadWord(handle, 0x12, &word12)) return _ToskMakeCode(TOSK_STATUS_EEPROM_TEST_FAILED);
    // The mask covers bits 14:9, which must all be set; bits 15 and 8 are not judged. 0x7E84
    // passes, 0x7C84 fails because bit 9 is clear.
    if ((word12 & 0x7E00) != 0x7E00) {
        VekMaskedDebugPrint(kDebugDetail, "EEPROM configuration check failed (word 0x12 had invalid siguature of 7E)\n");
        return failed;
    }
    const VEK_EEPROM_INFORMATION *eeprom = VekGetEepromInfo(handle);
    // The remaining checks concern flash-emulated settings and apply to type 2 only; another type,
    // or no information at all, is finished with the signature.
    if (eeprom == nullptr || eeprom->Type != 2) return VEK_SUCCESS;
    // Type 30 is exempt from the bit 7 rule but still goes through the erase opcode and sector
    // size checks below.
    if (VekGetMacType(handle) != 30 && (word12 & 0x80) == 0) {
        VekMaskedDebugPrint(kDebugDetail, "EEPROM configuration check failed (word 0x12 must be set to load FLOP from NVM "
                                          "(bit 7) for flash based EEPROMs.)\n");
        return failed;
    }
    UINT16 word11 = 0;
    if (!ReadWord(handle, 0x11, &word11)) return _ToskMakeCode(TOSK_STATUS_EEPROM_TEST_FAILED);
    VEK_FLASH_INFORMATION flash;
    // Fields the query leaves unfilled stay 0: an opcode of 0 then matches only a zero high byte
    // in word 0x11, and a sector size of 0 meets neither rule below.
    std::memset(&flash, 0, sizeof flash);
    (void)VekGetFlashInfoStructure(handle, &flash);
    const UINT32 erase = flash.FlashChipInfo.SmallSectorErase;
    // The opcode is the high byte of word 0x11: 0xD812 gives 0xD8, which must equal the part's
    // small sector erase opcode. The low byte is not looked at.
    if ((word11 >> 8) != erase) {
        VekMaskedDebugPrint(kDebugDetail, "EEPROM configuration check failed (word 0x11 has incorrect sector erase "
                                          "opcode. Part requires 0x%02x, 11h has 0x%02x)\n", erase, word11 >> 8);
        return failed;
    }
    const UINT32 sector = flash.FlashChipInfo.SmallSectorSize;
    // Bits 3:2 of word 0x12 encode the sector size. 0x7E84 gives 1, which fits 4096 bytes; 0x7E80
    // gives 0, which fits 256. A part with another sector size is not judged.
    const UINT32 code = (word12 >> 2) & 0x3;
    if ((sector == 256 && code != 0) || (sector == 4096 && code != 1)) {
        VekMaskedDebugPrint(kDebugDetail, "EEPROM configuration check failed (Sector size not match. Sector size: %d, "
                                          "word 12h: 0x%04x)\n", sector, word12);
        return failed;
    }
    return VEK_SUCCESS;
}

// Works in two halves of the same shape: write the test value, commit, wait and read back, then
// the same with the saved word. The NVM contents really change in between, so an interruption
// between the halves leaves the test value in the word.
VEK_STATUS _ToskBrelTestEepromWrite(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    const VEK_STATUS failed = _ToskMakeCode(TOSK_STATUS_EEPROM_TEST_FAILED);
    VekMaskedDebugPrint(kDebugTest, "Entering _ToskBrelTestEepromWrite to test EEPROM writes for UKB\n");
    UINT16 saved = 0;
    // A word that cannot be read is never written back.
    if (!ReadWord(handle, kPxeWord, &saved)) return failed;
    // Moves only from success to failure: a restore that works does not wipe out a failure of the
    // first half.
    VEK_STATUS status = VEK_SUCCESS;
    UINT16 back = 0;
    // A commit that failed left the word in the shadow RAM only, where it reads back: the write did not reach
    // the NVM and fails the test.
    bool committed = VekWriteEeprom16(handle, kPxeWord, kWriteTestValue) == VEK_SUCCESS &&
                     VekUpdateEepromChecksum(handle) == VEK_SUCCESS;
    VekDelayMilliseconds(100);
    // Any of three causes fails the half. When only the commit failed, the message shows equal
    // values, such as 0xDEAD written and 0xDEAD read; an unreadable word is shown as 0x0000 if the
    // read stored nothing.
    if (!ReadWord(handle, kPxeWord, &back) || back != kWriteTestValue || !committed) {
        VekMaskedDebugPrint(kDebugDetail, "Eeprom write test failed. Wrote 0x%04x and read 0x%04x\n", kWriteTestValue,
                            back);
        status = failed;
    }
    // Runs whatever the first half found, because the test value may be in the NVM even after a
    // mismatch. If the write itself fails, the && skips the commit.
    committed = VekWriteEeprom16(handle, kPxeWord, saved) == VEK_SUCCESS && VekUpdateEepromChecksum(handle) == VEK_SUCCESS;
    VekDelayMilliseconds(100);
    if (!ReadWord(handle, kPxeWord, &back) || back != saved || !committed) {
        VekMaskedDebugPrint(kDebugDetail,
                            "Eeprom write test failed. Wrote 0x%04x and read 0x%04x. Eeprom PXE word 0x%04x may be "
                            "corrupted.\n", saved, back, kPxeWord);
        status = failed;
    }
    return status;
}

namespace {
// The chipset kinds' last step: the write test's result; when it fails the flash configuration check logs what
// it finds (its status is not the test's).
VEK_STATUS WriteTestAndFlashConfiguration(TOSK_ADAPTER_NODE *Node) {
    const VEK_STATUS status = _ToskBrelTestEepromWrite(Node);
    if (status != VEK_SUCCESS) (void)_ToskValidateUkbNvmConfig(Node);
    return status;
}
}  // namespace

// Chipset kinds end with the write test, which stands for the result; a failed checksum ends the test before it,
// since the write test's checksum updates would seal a damaged image.
VEK_STATUS _ToskBrelTestEeprom(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    const VEK_MAC_TYPE mac = VekGetMacType(handle);
    const bool chipset = ChipsetKind(mac);
    // Stands for a bad checksum, a signature word that cannot be read and a missing present bit;
    // the unconfigured code below stands for a readable NVM whose size word or signature is wrong.
    const VEK_STATUS failed = _ToskMakeCode(TOSK_STATUS_EEPROM_TEST_FAILED);
    const VEK_STATUS unconfigured = _ToskMakeCode(TOSK_STATUS_EEPROM_UNCONFIGURED);
    UINT32 size = 0;
    (void)VekGetEepromSize(handle, &size);
    // Comes before everything that can write. Zero means the checksum is valid.
    if (zuvo_validate_nvm_checksum(_VekBrelHw(handle)) != 0) {
        VekMaskedDebugPrint(kDebugDetail, "EEPROM Checksum check failed\n");
        // The failure stands on chipset kinds too (the write test's commits would seal the damaged image); the
        // flash configuration check still logs what it finds.
        if (chipset) (void)_ToskValidateUkbNvmConfig(Node);
        return failed;
    }
    VekMaskedDebugPrint(kDebugTest, "EEPROM Checksum check passed\n");
    VekMaskedDebugPrint(kDebugTest, "Validating EEPROM size word and signature where applicable\n");
    const VEK_STATUS size_word = VekVerifyEepromSizeWord(handle);
    // A controller for which the size word check is not implemented passes this step and goes on
    // to the signature.
    if (size_word != VEK_SUCCESS && size_word != VEK_NOT_IMPLEMENTED) {
        VekMaskedDebugPrint(kDebugDetail, "EEPROM configuration check failed (size word failed)\n");
        // On chipset kinds the bad size word is only logged: the signature is skipped and the
        // write test gives the result.
        return chipset ? WriteTestAndFlashConfiguration(Node) : unconfigured;
    }
    // Type 1 leaves after the checksum and size word; neither a signature nor the present bit is
    // asked of it.
    if (mac == 1) {
        VekMaskedDebugPrint(kDebugTest, "EEPROM configuration check skipped on m103 adapters\n");
        return VEK_SUCCESS;
    }
    // These two types have their own configuration check in place of the signature table. When it
    // succeeds they still reach the present-bit check at the end, being neither chipset kinds nor
    // below 11.
    if (mac == 30 || mac == 31) {
        const VEK_STATUS configuration = _ToskM114TestEepromConfiguration(Node);
        if (configuration != VEK_SUCCESS) return configuration;
    } else {
        const Signature signature = SignatureOf(mac);
        UINT16 word = 0;
        // An unreadable word ends the test for chipset kinds too, before the write test could
        // change anything.
        if (!ReadWord(handle, signature.Word, &word)) return failed;
        // Only the top two bits count: with 0x4000 expected, 0x4408 passes and 0xC408 fails.
        if ((word & 0xC000) != signature.Bits) {
            VekMaskedDebugPrint(kDebugDetail, "%s", signature.Failure);
            // A chipset kind carries on after the message, and its write test decides the result.
            if (!chipset) return unconfigured;
        }
    }
    if (chipset) return WriteTestAndFlashConfiguration(Node);
    // Types up to 10 are done here; the present bit is required from type 11 on.
    if (mac <= 10) return VEK_SUCCESS;
    UINT32 eecd = 0;
    // A register that cannot be read fails the test just as a clear bit 8 does.
    if (VekReadMacRegister32(handle, kEecd, &eecd) != VEK_SUCCESS || (eecd & kEecdPresent) == 0) {
        VekMaskedDebugPrint(kDebugDetail,
                            "Hardware does not believe EEPROM is present/valid in EEC bit 8. Failing test\n");
        return failed;
    }
    return VEK_SUCCESS;
}

// ---- The chipset's flash configuration ---------------------------------------------------------------------------

namespace {

// A dword index as VekReadPciConfig32 takes it, not a byte offset: 60 * 4 is byte 240 (0xF0).
constexpr UINT32 kSpiBaseDword = 60;         // configuration dword of the LPC bridge holding the SPI base
// Must stay large enough for the highest register read through the window, the four bytes at
// 0x38C8.
constexpr UINT32 kSpiWindow = 0x4000;
constexpr UINT32 kVsccFirst = 0x30E0;        // first chipset generation
constexpr UINT32 kVsccLower = 0x38C4, kVsccUpper = 0x38C8;
// Doubles as the result for MAC types without a VSCC read. _ToskValidateUkbNvmConfig takes it as
// no verdict, unlike 0, which it takes as a failure.
constexpr UINT32 kVsccUnreadable = 0xFFFFFFFF;

// The LPC bridges of the chipsets whose SPI controller holds the VSCC registers (the maker's own ids).
constexpr UINT16 kChipsetBridgeIds[] = {0xF0B0, 0xF0B1, 0xF0B2, 0xF0B3, 0xF0B4, 0xF0B5};
// Adding or removing an id means changing this number as well.
static_assert(std::size(kChipsetBridgeIds) == 6);

bool ChipsetBridge(UINT16 DeviceId) {
    for (UINT16 id : kChipsetBridgeIds) {
        if (id == DeviceId) return true;
    }
    return false;
}

// Holds a match only after FindChipsetBridge returned true; on false it is left as the caller set
// it.
struct Bridge {
    VEK_DEVICE_LOCATION Location;
    UINT16 DeviceId;
};

// The first listed chipset bridge of the platform; false when there is none.
bool FindChipsetBridge(Bridge *Found, bool *NoMemory) {
    *NoMemory = false;
    // Sizes the array first and is then handed to the scan by address, so the loop below runs to
    // the value the scan leaves in it.
    UINT32 count = VekGetDeviceCount();
    if (count == 0) return false;
    auto *locations = static_cast<VEK_DEVICE_LOCATION *>(
        _VekAllocateMemory(count * static_cast<UINT32>(sizeof(VEK_DEVICE_LOCATION)), __FILE__, __LINE__));
    // Both this and a missing bridge return false; the separate flag lets the caller log the right
    // reason.
    if (locations == nullptr) {
        *NoMemory = true;
        return false;
    }
    bool found = false;
    if (VekScanForDevices(locations, &count) == VEK_SUCCESS) {
        for (UINT32 i = 0; i < count && !found; ++i) {
            VEK_DEVICE device;
            std::memset(&device, 0, sizeof device);
            // One device that cannot be queried is passed over and does not end the search.
            if (VekGetDeviceInformation(locations[i], &device) != VEK_SUCCESS) continue;
            const UINT16 vendor = device.VendorId, id = device.DeviceId;
            // Both ids have to match, since PCI device ids are unique only within one vendor.
            if (vendor == VEK_SUBSTITUTED_VENDOR_ID && ChipsetBridge(id)) {
                Found->Location = locations[i];
                Found->DeviceId = id;
                found = true;
            }
        }
    }
    // Reached after a failed scan as well as after a finished search, so the array has this single
    // point of release.
    _VekFreeMemory(locations, __FILE__, __LINE__);
    return found;
}

}  // namespace

// Goes from the bridge to the SPI base in its configuration space, maps the window there and picks
// the register by MAC type. Each failure returns kVsccUnreadable and not 0, because 0 tells the
// validation that the register was never programmed.
UINT32 _ToskBrelReadVsccRegister(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return kVsccUnreadable;
    Bridge bridge{};
    bool no_memory = false;
    if (!FindChipsetBridge(&bridge, &no_memory)) {
        VekMaskedDebugPrint(kDebugDetail, no_memory ? "ERROR: Memory allocation failed\n"
                                                    : "No UKB8 or UKB9 found in the system!\n");
        return kVsccUnreadable;
    }
    UINT32 base = 0;
    VekReadPciConfig32(bridge.Location, kSpiBaseDword, &base);
    // Bit 0 is not part of the address: 0xFED1C001 becomes 0xFED1C000. After this a raw value of 0
    // or 1 is 0, and the check below stops it from being mapped.
    base &= ~1u;
    if (base < 2) {
        VekMaskedDebugPrint(kDebugDetail, "UKB8 SPIBAR not found - cannot read VSCC register\n");
        return kVsccUnreadable;
    }
    VekMaskedDebugPrint(kDebugTest, "Found UKB8 - Mapping SPI BAR 0x%08X at DW offset 60 of Device 0x%04X: 0x%04X\n",
                        base, bridge.DeviceId, bridge.DeviceId);
    VekDelayMilliseconds(1);
    void *mapped = nullptr;
    // Passed by address and checked after the call: a mapping shorter than asked would not be sure
    // to reach the registers near the window's end.
    UINT32 length = kSpiWindow;
    // A window that could not be mapped is never read.
    if (VekMmapAddress(&mapped, base, &length) != VEK_SUCCESS || mapped == nullptr || length < kSpiWindow) {
        // A mapping that came back too short is refused but still has to be released.
        if (mapped != nullptr) (void)VekUnmapAddress(mapped, base, length);
        VekMaskedDebugPrint(kDebugDetail, "UKB8 SPIBAR could not be mapped - cannot read VSCC register\n");
        return kVsccUnreadable;
    }
    auto *window = static_cast<UINT8 *>(mapped);
    // Stays at this value for the cases below that read no register.
    UINT32 vscc = kVsccUnreadable;
    switch (_VekBrelHw(Node->AdapterHandle)->mac.type) {
        case zuvo_ukb8lan:
            // The shift drops the low byte and brings this register into the layout the validation
            // expects: raw 0x00D80800 becomes 0xD808, with the erase opcode 0xD8 in bits 15:8 and
            // bit 3 set.
            vscc = VekReadRegister32(window + kVsccFirst) >> 8;
            VekMaskedDebugPrint(kDebugTest, "\nUKB8 Raw VSCC Register Value: %8.8X\n", vscc);
            break;
        case zuvo_ukb9lan:
        case zuvo_ukb10lan:
            // Only the lower register is returned and judged; the upper one is read for the log
            // alone.
            vscc = VekReadRegister32(window + kVsccLower);
            VekMaskedDebugPrint(kDebugTest, "\nUKB9 Raw LVSCC Register Value: %8.8X\n", vscc);
            VekMaskedDebugPrint(kDebugTest, "\nUKB9 Raw UVSCC Register Value: %8.8X\n",
                                VekReadRegister32(window + kVsccUpper));
            break;
        // Nothing is read and nothing logged for this type, so its validation ends without a
        // verdict.
        case zuvo_wdflan:
            break;
        default:
            VekMaskedDebugPrint(kDebugDetail, "\nInvalid MAC Device Id\n");
            break;
    }
    (void)VekUnmapAddress(mapped, base, length);
    return vscc;
}

// The order of the checks matters. An unreadable VSCC succeeds before the flash is asked for
// anything, a zero one fails, then the status and write status bits are judged, and the opcodes
// come last because they need a recognized part.
VEK_STATUS _ToskValidateUkbNvmConfig(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    const VEK_STATUS failed = _ToskMakeCode(TOSK_STATUS_FLASH_CONFIGURATION_ERROR);
    zuvo_hw *hw = _VekBrelHw(handle);
    // Without the flash register block mapped the status reads as 0.
    const UINT16 flash_status =
        hw->flash_address != nullptr ? _VekZUVOReadUkb8Reg16(handle, hw->flash_address, 4) : 0;
    VekMaskedDebugPrint(kDebugTest, "Flash Status Register Value: %4.4X\n", flash_status);
    const UINT32 vscc = _ToskBrelReadVsccRegister(Node);
    if (vscc == kVsccUnreadable) {
        VekMaskedDebugPrint(kDebugTest, "VSCC register could not be read. Not doing UKB VSCC validation.\n");
        return VEK_SUCCESS;
    }
    if (vscc == 0) {
        VekMaskedDebugPrint(kDebugDetail, "VSCC register is 0 and not programmed - failing due to misconfigured BIOS.\n");
        return failed;
    }
    VEK_FLASH_INFORMATION flash;
    std::memset(&flash, 0, sizeof flash);
    (void)VekGetFlashInfoStructure(handle, &flash);
    // The part's own id, read through the controller; the opcodes it needs are its table entry's (the chipset's
    // flash information carries a pseudo id without opcodes).
    UINT16 id = 0;
    (void)_VekUkbFlashControlGetFlashId(handle, &id);
    const CHAR *name = "";
    const bool known = _VekLookupFlashChipIdAndStatus(id, &name) == VEK_SUCCESS;
    // Starts from the controller's flash information and is replaced by the table entry only when
    // the id is known and the lookup yields one.
    VEK_FLASH_CHIP_INFORMATION part = flash.FlashChipInfo;
    // The lookup takes the id by address, so it gets a copy and the id as read stays available for
    // the messages and the maker check.
    UINT16 lookup = id;
    const VEK_FLASH_CHIP_INFORMATION *entry = nullptr;
    if (known && _VekGetFlashChipInformationById(&lookup, &entry) && entry != nullptr) part = *entry;
    VekMaskedDebugPrint(kDebugTest, "Flash Id: %4.4X - %s\n", id, name != nullptr ? name : "");
    VekMaskedDebugPrint(kDebugTest, "Small Erase Opcode: %2.2X\n", part.SmallSectorErase);
    VekMaskedDebugPrint(kDebugTest, "Large Erase Opcode: %2.2X\n", part.LargeSectorErase);
    // Bit 14 must be set. A status of 0, as when the flash registers are not mapped, therefore
    // fails here, after the part's opcodes have been logged.
    if ((flash_status & 0x4000) == 0) {
        VekMaskedDebugPrint(kDebugDetail, "UKB Flash status register error.\n");
        return failed;
    }
    const UINT32 maker = id >> 8;
    // The maker is the id's high byte, so 0xBF41 gives 0xBF. Only these two makers need bit 3 of
    // the VSCC value, and they need it even when the full id is not recognized.
    if ((maker == 0xBF || maker == 0xC2) && (vscc & 0x8) == 0) {
        VekMaskedDebugPrint(kDebugDetail, "SST Valid write status bit is not set.\n");
        return failed;
    }
    if (!known) {
        VekMaskedDebugPrint(kDebugDetail,
                            "Flash ID is unrecognized. Actual Flash Id = 0x%04x. SDK FlashInfo.FlashId = 0x%04x.\n", id,
                            flash.FlashId);
        VekMaskedDebugPrint(kDebugDetail, "Unable to validate opcodes - returning success by default.\n");
        return VEK_SUCCESS;
    }
    // Bits 15:8 hold the erase opcode: 0x2005 gives 0x20. Either of the part's two erase opcodes
    // is accepted.
    const UINT32 opcode = (vscc >> 8) & 0xFF;
    if (opcode == part.SmallSectorErase || opcode == part.LargeSectorErase) {
        return VEK_SUCCESS;
    }
    VekMaskedDebugPrint(kDebugDetail, "Flash ID is recognized but erase opcodes are not correct.\n");
    return failed;
}

// ---- The m141's shadow RAM ------------------------------------------------------------------------------------------

namespace {

constexpr VEK_REGISTER kM141Eec = 0x12010;
// The active sector bit is read as a sector number, clear for 0 and set for 1; a commit is
// expected to flip it.
constexpr UINT32 kEecFlashDetected = 1u << 6, kEecUpdateBusy = 1u << 22, kEecActiveSector = 1u << 25;
constexpr VEK_REGISTER kCtrl = 0x00000, kReceiveAddressLow0 = 0x05400;
constexpr UINT32 kCtrlDeviceReset = 0x04000000;
// With 500 ms between polls the wait for a commit can last 500 * 500 ms, or 250 seconds.
constexpr UINT32 kCommitPolls = 500;

// Gives 0 when the read stores nothing, which callers see as all bits clear; at the start of the
// shadow RAM test that means no flash detected.
UINT32 ReadRegister(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}

// Sets the reset bit on top of the current control value. The wait belongs to the reset: the round
// trip reads a register straight after this returns.
void ResetDevice(VEK_ADAPTER_HANDLE Handle) {
    (void)VekWriteMacRegister32(Handle, kCtrl, ReadRegister(Handle, kCtrl) | kCtrlDeviceReset);
    VekDelayMilliseconds(500);
}

// Steps 3 to 6: word 0 inverted, committed, found in the new active sector and loaded by a device reset.
bool ShadowRamRoundTrip(VEK_ADAPTER_HANDLE Handle, UINT16 Inverted, UINT32 SectorBefore) {
    if (VekWriteEeprom16(Handle, 0, Inverted) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugDetail, "Shadow RAM can't be written\n");
        return false;
    }
    UINT16 back = 0;
    // Checked before the commit, so a word that did not arrive in the shadow RAM is not written on
    // to the flash.
    if (VekReadEeprom16(Handle, 0, &back) != VEK_SUCCESS || back != Inverted) {
        VekMaskedDebugPrint(kDebugDetail, "Shadow RAM can't be read again\n");
        return false;
    }
    if (VekUpdateEepromChecksum(Handle) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugDetail, "Committing Shadow RAM to Flash failed\n");
        return false;
    }
    UINT32 polls = 0;
    while ((ReadRegister(Handle, kM141Eec) & kEecUpdateBusy) != 0 && polls < kCommitPolls) {
        VekDelayMilliseconds(500);
        ++polls;
    }
    // A commit still running after the last poll fails the test.
    if ((ReadRegister(Handle, kM141Eec) & kEecUpdateBusy) != 0) {
        VekMaskedDebugPrint(kDebugDetail, "Shadow RAM commit timeout\n");
        return false;
    }
    const UINT32 sector = (ReadRegister(Handle, kM141Eec) & kEecActiveSector) != 0 ? 1 : 0;
    // The commit must end in the other sector: from sector 0 the bit has to read 1 afterwards,
    // otherwise the old image is still the active one.
    if (sector == SectorBefore) {
        VekMaskedDebugPrint(kDebugDetail, "Active sector didn't change after Shadow RAM commit and is: %d\n", sector);
        return false;
    }
    UINT16 flashed = 0;
    // Word 0 lies at the start of the active sector, address 0 or 4096. Reading it there, and not
    // through VekReadEeprom16, checks what reached the flash.
    if (VekReadFlash16(Handle, 4096 * sector, &flashed) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugDetail, "Flash read failed\n");
        return false;
    }
    if (flashed != Inverted) {
        VekMaskedDebugPrint(kDebugDetail, "Value written to Shadow RAM : %04X and the one read from FLASH: %04X doesn't "
                                          "match\n", Inverted, flashed);
        return false;
    }
    ResetDevice(Handle);
    // The low 16 bits of the receive address register come from word 0, so after the reset they
    // must show the inverted value.
    if ((ReadRegister(Handle, kReceiveAddressLow0) & 0xFFFF) != Inverted) {
        VekMaskedDebugPrint(kDebugDetail, "RAL0 register content doesn't match value set in Shadow RAM\n");
        return false;
    }
    return true;
}

}  // namespace

// While the round trip runs the controller carries an altered MAC address. Once word 0 is saved,
// each outcome therefore passes through the restore: write, commit, then a second reset.
VEK_STATUS _ToskM141TestShadowRam(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    const VEK_STATUS failed = _ToskMakeCode(TOSK_STATUS_SHADOW_RAM_TEST_FAILED);
    VekMaskedDebugPrint(kDebugTest, "Entering _ToskM141TestShadowRam to test Shadow RAM related operations\n");
    // Read once before anything is written: it supplies both the flash-detected bit and the sector
    // that was active before the commit.
    const UINT32 eec = ReadRegister(handle, kM141Eec);
    if ((eec & kEecFlashDetected) == 0) {
        VekMaskedDebugPrint(kDebugDetail, "Shadow RAM can't be committed because FLASH device is not detected\n");
        return failed;
    }
    UINT16 saved = 0;
    if (VekReadEeprom16(handle, 0, &saved) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugDetail, "Shadow RAM can't be read\n");
        return failed;
    }
    const VEK_STATUS status =
        ShadowRamRoundTrip(handle, static_cast<UINT16>(~saved), (eec & kEecActiveSector) != 0 ? 1 : 0) ? VEK_SUCCESS
                                                                                                       : failed;
    // Word 0 (the MAC address) back in any case; a recovery that fails fails the test whatever it found.
    if (VekWriteEeprom16(handle, 0, saved) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugDetail, "MAC address recovery failed on Shadow RAM write\n");
        return failed;
    }
    if (VekUpdateEepromChecksum(handle) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugDetail, "MAC address recovery failed on comitting Shadow RAM to Flash\n");
        return failed;
    }
    // Loads the restored word into the receive address register, which still holds the inverted
    // one if the round trip got as far as its own reset.
    ResetDevice(handle);
    return status;
}
