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

// The shared code's answer is the caller's: a PHY that refused the advertisement is a failed configuration.
VEK_STATUS _VekBrelSetEeeSupport(VEK_ADAPTER_HANDLE Handle, BOOLEAN EeeSupportEnabled) {
    zuvo_hw *hw = _VekBrelHw(Handle);
    hw->dev_spec._m115.eee_disable = !EeeSupportEnabled;
    s32 ret = ZUVO_STATUS_SUCCESS;
    // The M145 advertises through its PHY, which is identified on first use.
    if ((Handle->VekMacType & 0xFFFF) == BREL_MAC_M145) {
        const INT32 phy = _VekBrelDetectPhy(Handle);
        ret = phy >= 0 ? zuvo_set_eee_m145(hw, true, true) : phy;
    } else {
        ret = zuvo_set_eee_m144(hw, true, true);
    }
    return ret == ZUVO_STATUS_SUCCESS ? VEK_SUCCESS : VEK_CONFIGURATION_FAILED;
}

// ---- EEE parameters ---------------------------------------------------------------------------------------------

namespace {

constexpr VEK_REGISTER kEeer = 0x0E30, kEeeSu = 0x0E34;

// Where each parameter lives: its register, the field's lowest bit and width, and whether it may be set.
struct EeeField {
    VEK_REGISTER Register;
    UINT8 Shift, Width;
    bool Settable;
};
constexpr EeeField kEeeFields[VEK_EEE_LAST_PARAM] = {
    {0, 0, 0, false},         // VEK_EEE_NO_PARAMETER
    {kEeer, 16, 1, true},     // VEK_EEE_TX_LPI_EN
    {kEeer, 17, 1, true},     // VEK_EEE_RX_LPI_EN
    {kEeer, 18, 1, true},     // VEK_EEE_TX_LPI_FC
    {kEeer, 19, 1, true},     // VEK_EEE_TX_LPI_FORCE
    {kEeer, 28, 1, true},     // VEK_EEE_AN_FORCED
    {kEeer, 29, 1, false},    // VEK_EEE_AN_STS
    {kEeer, 31, 1, false},    // VEK_EEE_TX_LPI_STS
    {kEeer, 30, 1, false},    // VEK_EEE_RX_LPI_STS
    {kEeeSu, 8, 8, true},     // VEK_EEE_TW_MIN_100
    {kEeeSu, 0, 8, true},     // VEK_EEE_TW_MIN_1000
    {kEeeSu, 16, 6, true},    // VEK_EEE_TW_WAKE_MIN
    {kEeeSu, 22, 1, true},    // VEK_EEE_XXMII_LPI_STOP
    {kEeeSu, 23, 1, true},    // VEK_EEE_LPI_CLOCK_STOP
    {kEeeSu, 24, 2, true},    // VEK_EEE_TX_LU_LPI_DLY
    {kEeeSu, 26, 6, true},    // VEK_EEE_TEEE_DLY
};
static_assert(kEeeFields[VEK_EEE_TEEE_DLY].Shift + kEeeFields[VEK_EEE_TEEE_DLY].Width == 32);

constexpr UINT32 FieldMask(const EeeField &Field) { return ((1u << Field.Width) - 1) << Field.Shift; }

// The defaults in the order they are written; the 100 Mb/s minimum wake time keeps what the controller holds.
constexpr struct {
    VEK_EEE_PARAMS Id;
    UINT32 Value;
} kEeeDefaults[] = {{VEK_EEE_TW_MIN_1000, 60}, {VEK_EEE_TW_WAKE_MIN, 0}, {VEK_EEE_XXMII_LPI_STOP, 1},
                    {VEK_EEE_LPI_CLOCK_STOP, 1}, {VEK_EEE_TX_LU_LPI_DLY, 3}, {VEK_EEE_TEEE_DLY, 2}};

bool ValidEeeId(VEK_EEE_PARAMS ParamId) { return ParamId > VEK_EEE_NO_PARAMETER && ParamId < VEK_EEE_LAST_PARAM; }

// Both registers; a failed read is the caller's answer, so nothing is written from a value never read.
VEK_STATUS ReadEeeRegisters(VEK_ADAPTER_HANDLE Handle, UINT32 *Eeer, UINT32 *EeeSu) {
    const VEK_STATUS status = VekReadMacRegister32(Handle, kEeer, Eeer);
    if (status != VEK_SUCCESS) return status;
    return VekReadMacRegister32(Handle, kEeeSu, EeeSu);
}

}  // namespace

VEK_STATUS _VekBrelGetEeeParameter(VEK_ADAPTER_HANDLE Handle, VEK_EEE_PARAMS ParamId, UINT32 *DataPtr) {
    if (!ValidEeeId(ParamId) || DataPtr == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 eeer = 0, eee_su = 0;
    const VEK_STATUS status = ReadEeeRegisters(Handle, &eeer, &eee_su);
    if (status != VEK_SUCCESS) return status;
    const EeeField &field = kEeeFields[ParamId];
    const UINT32 value = field.Register == kEeer ? eeer : eee_su;
    *DataPtr = (value & FieldMask(field)) >> field.Shift;
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelSetEeeParameter(VEK_ADAPTER_HANDLE Handle, VEK_EEE_PARAMS ParamId, UINT32 Data) {
    if (!ValidEeeId(ParamId) || !kEeeFields[ParamId].Settable) return VEK_INVALID_PARAMETER;
    UINT32 eeer = 0, eee_su = 0;
    VEK_STATUS status = ReadEeeRegisters(Handle, &eeer, &eee_su);
    if (status != VEK_SUCCESS) return status;
    const EeeField &field = kEeeFields[ParamId];
    UINT32 &value = field.Register == kEeer ? eeer : eee_su;
    value = (value & ~FieldMask(field)) | ((Data << field.Shift) & FieldMask(field));
    status = VekWriteMacRegister32(Handle, kEeeSu, eee_su);
    if (status != VEK_SUCCESS) return status;
    return VekWriteMacRegister32(Handle, kEeer, eeer);
}

VEK_STATUS _VekBrelSetEeeParametersDefaults(VEK_ADAPTER_HANDLE Handle) {
    for (const auto &setting : kEeeDefaults) {
        const VEK_STATUS status = _VekBrelSetEeeParameter(Handle, setting.Id, setting.Value);
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}

// ---- Wake-up filters and status -----------------------------------------------------------------------------

namespace {
constexpr VEK_REGISTER kWakeUpFilterControl = 0x5808, kWakeUpStatus = 0x5810;
}  // namespace

VEK_STATUS _VekBrelSetWakeUpFilters(VEK_ADAPTER_HANDLE Handle, VEK_WAKEUP_FILTERS Filters) {
    return VekWriteMacRegister32(Handle, kWakeUpFilterControl, Filters);
}

VEK_STATUS _VekBrelClearWakeUpStatus(VEK_ADAPTER_HANDLE Handle) {
    return VekWriteMacRegister32(Handle, kWakeUpStatus, 0xFFFFFFFF);
}

VEK_STATUS _VekBrelGetWakeUpStatus(VEK_ADAPTER_HANDLE Handle, VEK_WAKEUP_STATUS *WakeUpStatus) {
    if (WakeUpStatus == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 value = 0;
    const VEK_STATUS status = VekReadMacRegister32(Handle, kWakeUpStatus, &value);
    *WakeUpStatus = static_cast<VEK_WAKEUP_STATUS>(value);
    return status;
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
