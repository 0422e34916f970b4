// Module 0's Energy Efficient Ethernet support and status, and the mPHY of the M145 generation: its register
// writes and the GbE-mode script the NVM carries.
#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "zuvo_osdep.h"

namespace {

constexpr UINT16 kEeeStatusRegister = 0x3C;
constexpr UINT8 kEeeStatusDevice = 7;
constexpr UINT16 kEeeStatusActive = 0x6;  // bits 1 and 2
constexpr UINT32 kDebugMphy = 0x140;
constexpr UINT32 kNvmMphyScriptPointer = 0x27;
constexpr UINT16 kRecordAddress = 9, kRecordData = 900;
constexpr UINT32 kRecordWords = 3;
constexpr UINT32 kMphyLineOverrideOff = 0xC000;
constexpr UINT32 kMphyGbeAddress = 0x50000000;
constexpr VEK_REGISTER kMphyAddressControl = 0x0024;

}  // namespace

VEK_STATUS _VekBrelSetEeeSupport(VEK_ADAPTER_HANDLE Handle, BOOLEAN EeeSupportEnabled) {
    zuvo_hw *hw = _VekBrelHw(Handle);
    hw->dev_spec._m115.eee_disable = !EeeSupportEnabled;
    // The M145 advertises through its PHY, which is identified on first use.
    if ((Handle->VekMacType & 0xFFFF) == BREL_MAC_M145) {
        if (_VekBrelDetectPhy(Handle) >= 0) (void)zuvo_set_eee_m145(hw, true, true);
    } else (void)zuvo_set_eee_m144(hw, true, true);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelGetEeeStatus(VEK_ADAPTER_HANDLE Handle, BOOLEAN *EeeStatus) {
    UINT16 value = 0;
    if (_VekBrelDetectPhy(Handle) < 0) return 1;
    if (zuvo_read_xmdio_reg(_VekBrelHw(Handle), kEeeStatusRegister, kEeeStatusDevice, &value) != ZUVO_STATUS_SUCCESS)
        return 1;
    *EeeStatus = (value & kEeeStatusActive) ? TRUE : FALSE;
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelWriteMphyRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 Value,
                                       BOOLEAN LineOverride) {
    if (zuvo_write_phy_reg_mphy(_VekBrelHw(Handle), Register, Value, LineOverride != FALSE) != ZUVO_STATUS_SUCCESS) {
        VekMaskedDebugPrint(kDebugMphy, "Could not write mPHY data\n");
        return VEK_MPHY_WRITING_FAILED;
    }
    return VEK_SUCCESS;
}

// The NVM's mPHY script: records of three words (type, low half, high half); an address record (type 9) is
// followed by its data record (type 900), anything else after an address is skipped.
VEK_STATUS _VekBrelSetMphyGbeMode(VEK_ADAPTER_HANDLE Handle) {
    UINT16 pointer = 0;
    VEK_STATUS status = VekReadEeprom16(Handle, kNvmMphyScriptPointer, &pointer);
    if (status != VEK_SUCCESS) return status;
    if (pointer == 0 || pointer == 0xFFFF) return VEK_SUCCESS;
    UINT16 length = 0;
    status = VekReadEeprom16(Handle, pointer, &length);
    if (status != VEK_SUCCESS) return status;

    // The walk stays inside the NVM whatever the pointer and length claim: a record that would reach past
    // the last word is not read.
    UINT32 size = 0;
    status = VekGetEepromSize(Handle, &size);
    if (status != VEK_SUCCESS) return status;
    const UINT32 end = static_cast<UINT32>(pointer) + length + 2;
    auto fits = [&](UINT32 index) { return index < end && index + kRecordWords <= size; };
    auto read_record = [&](UINT32 index, UINT16 words[kRecordWords]) -> VEK_STATUS {
        for (UINT32 w = 0; w < kRecordWords; ++w) {
            const VEK_STATUS read = VekReadEeprom16(Handle, index + w, &words[w]);
            if (read != VEK_SUCCESS) return read;
        }
        return VEK_SUCCESS;
    };
    for (UINT32 index = static_cast<UINT32>(pointer) + 2; fits(index); index += kRecordWords) {
        UINT16 record[kRecordWords] = {};
        if ((status = read_record(index, record)) != VEK_SUCCESS) return status;
        if (record[0] != kRecordAddress) continue;
        UINT32 address = static_cast<UINT32>(record[2]) << 16 | record[1];
        BOOLEAN line_override = TRUE;
        if ((address & kMphyLineOverrideOff) == kMphyLineOverrideOff) {
            address &= ~kMphyLineOverrideOff;
            line_override = FALSE;
        }
        if (address == kMphyGbeAddress) (void)VekWriteMacRegister32(Handle, kMphyAddressControl, kMphyGbeAddress);
        index += kRecordWords;
        if (!fits(index)) break;
        if ((status = read_record(index, record)) != VEK_SUCCESS) return status;
        if (record[0] != kRecordData) continue;
        const UINT32 value = static_cast<UINT32>(record[2]) << 16 | record[1];
        if ((status = VekWriteMphyRegister32(Handle, address, value, line_override)) != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}
