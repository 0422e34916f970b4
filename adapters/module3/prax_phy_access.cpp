// Adapter module 3: the operations-table functions that reach the PHY (through the shared code's MDIO
// access), the I2C devices behind the MAC (module EEPROMs and two-byte-register link devices), and the analog
// registers, plain and paged.
#include "module3.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekos.h"

namespace {

// The PHY calls that name no device use this one; it travels in the Page argument of the Ex calls.
constexpr UINT32 kPmaPmdDeviceType = 1;
constexpr UINT32 kAnalogPageRegister = 1;
// Valid pages are 0 to 14; PagedAnalog refuses 15 and up.
constexpr UINT32 kAnalogPages = 15;
constexpr UINT32 kResetPhyTopic = 0x800;
constexpr UINT32 kSharedCodeTopic = 0x40;

// Returns null both for a handle that does not resolve and for an adapter that has no interface
// yet. Each caller picks its own error for that null: the PHY register, firmware version and reset
// calls answer VEK_ADAPTER_HANDLE_IS_INVALID, the I2C and analog calls VEK_INVALID_PARAMETER.
struct prax_hw *SharedOf(VEK_ADAPTER_HANDLE Handle) {
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(Handle);
    if (adapter == nullptr || adapter->AdapterInterface == nullptr) return nullptr;
    return _VekPraxShared(adapter);
}

// The shared code's negative status passes through the adapter layer as it is.
VEK_STATUS Passed(s32 Status) { return static_cast<VEK_STATUS>(Status); }

}  // namespace

// ---- PHY -------------------------------------------------------------------------------------------------------

VEK_STATUS _VekPraxGetPhyId(VEK_ADAPTER_HANDLE Handle, UINT32 *Id) {
    struct prax_hw *hw = SharedOf(Handle);
    if (hw == nullptr || Id == nullptr) return VEK_INVALID_PARAMETER;
    // Identification runs only while the cached id is 0, and its status is dropped. If the id is
    // still 0 afterwards, the caller gets 0 with VEK_SUCCESS and the next call tries again.
    if (hw->phy.id == 0) (void)prax_identify_phy(hw);
    *Id = hw->phy.id;
    return VEK_SUCCESS;
}

// Page is handed on as the MDIO device type, and the shared code takes it after the register, the
// reverse of the order here. Both are integers, so swapping them would still compile and address
// the wrong register.
VEK_STATUS _VekPraxReadPhyRegister16Ex(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Register, UINT16 *Value) {
    struct prax_hw *hw = SharedOf(Handle);
    if (hw == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    return prax_read_phy_reg(hw, Register, Page, Value) == PRAX_SUCCESS ? VEK_SUCCESS : VEK_HARDWARE_FAILURE;
}

VEK_STATUS _VekPraxReadPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 *Value) {
    return _VekPraxReadPhyRegister16Ex(Handle, kPmaPmdDeviceType, Register, Value);
}

VEK_STATUS _VekPraxWritePhyRegister16Ex(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Register, UINT16 Value) {
    struct prax_hw *hw = SharedOf(Handle);
    if (hw == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // Unlike the I2C and analog calls, the register pair folds each shared code failure into
    // VEK_HARDWARE_FAILURE, so the caller cannot tell the causes apart.
    return prax_write_phy_reg(hw, Register, Page, Value) == PRAX_SUCCESS ? VEK_SUCCESS : VEK_HARDWARE_FAILURE;
}

VEK_STATUS _VekPraxWritePhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 Value) {
    return _VekPraxWritePhyRegister16Ex(Handle, kPmaPmdDeviceType, Register, Value);
}

VEK_STATUS _VekPraxGetPhyFwVersion(VEK_ADAPTER_HANDLE Handle, UINT16 *Version) {
    struct prax_hw *hw = SharedOf(Handle);
    if (hw == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // Only these two PHY types are asked for a version; for others the call ends here without
    // reaching the PHY.
    if (hw->phy.type != prax_phy_tn && hw->phy.type != prax_phy_aq) return VEK_FEATURE_NOT_ENABLED_IN_HW;
    return Passed(prax_get_phy_firmware_version(hw, Version));
}

// Sets up two pieces of temporary state around the shared code's reset, the over-temperature flag
// and a pushed debug mask, and undoes both before it looks at the status. A new early return
// between them would leave the flag raised for later resets.
VEK_STATUS _VekPraxResetPhy(VEK_ADAPTER_HANDLE Handle) {
    struct prax_hw *hw = SharedOf(Handle);
    if (hw == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VekMaskedDebugPrint(kResetPhyTopic, "Calling into shared code to reset the PHY\n");
    // The push fills in this index and the pop hands it back, so the two calls must stay paired.
    UINT32 index = 0;
    (void)VekDebugPrintCheckAndPushMask(kResetPhyTopic, kSharedCodeTopic, &index, TRUE);
    hw->phy.reset_if_overtemp = TRUE;
    const s32 status = prax_reset_phy(hw);
    hw->phy.reset_if_overtemp = FALSE;
    (void)VekDebugPrintCheckAndPopMask(kResetPhyTopic, index);
    if (status == PRAX_SUCCESS) return VEK_SUCCESS;
    // A PHY without a reset operation is told apart from one whose reset failed.
    if (status == PRAX_OPERATION_ABSENT) return VEK_NOT_IMPLEMENTED;
    return VEK_ADAPTER_RESET_FAILED;
}

// ---- I2C --------------------------------------------------------------------------------------------------------

VEK_STATUS _VekPraxReadI2CEeprom8(VEK_ADAPTER_HANDLE Handle, UINT8 Offset, UINT8 *Value) {
    struct prax_hw *hw = SharedOf(Handle);
    if (hw == nullptr) return VEK_INVALID_PARAMETER;
    return Passed(prax_read_i2c_eeprom(hw, Offset, Value));
}

VEK_STATUS _VekPraxWriteI2CEeprom8(VEK_ADAPTER_HANDLE Handle, UINT8 Offset, UINT8 Value) {
    struct prax_hw *hw = SharedOf(Handle);
    if (hw == nullptr) return VEK_INVALID_PARAMETER;
    return Passed(prax_write_i2c_eeprom(hw, Offset, Value));
}

// The byte and combined calls check their handle as the EEPROM byte pair does.
VEK_STATUS _VekPraxReadI2CByte(VEK_ADAPTER_HANDLE Handle, UINT8 Offset, UINT8 Address, UINT8 *Value) {
    struct prax_hw *hw = SharedOf(Handle);
    if (hw == nullptr || Value == nullptr) return VEK_INVALID_PARAMETER;
    return Passed(prax_read_i2c_byte(hw, Offset, Address, Value));
}

VEK_STATUS _VekPraxWriteI2CByte(VEK_ADAPTER_HANDLE Handle, UINT8 Offset, UINT8 Address, UINT8 Value) {
    struct prax_hw *hw = SharedOf(Handle);
    if (hw == nullptr) return VEK_INVALID_PARAMETER;
    return Passed(prax_write_i2c_byte(hw, Offset, Address, Value));
}

// Register comes first and Address last here, while prax_read_link takes the address before the
// register. Keep the exchange when editing: integer arguments convert silently.
VEK_STATUS _VekPraxReadI2CCombined(VEK_ADAPTER_HANDLE Handle, UINT16 Register, UINT16 *Value, UINT8 Address) {
    struct prax_hw *hw = SharedOf(Handle);
    if (hw == nullptr || Value == nullptr) return VEK_INVALID_PARAMETER;
    // The transfer carries 15 register bits: a larger register would reach another one.
    if (Register > PRAX_I2C_COMBINED_REG_MAX) return Passed(PRAX_FAIL_BAD_PARAMETER);
    return Passed(prax_read_link(hw, Address, Register, Value));
}

VEK_STATUS _VekPraxWriteI2CCombined(VEK_ADAPTER_HANDLE Handle, UINT16 Register, UINT16 Value, UINT8 Address) {
    struct prax_hw *hw = SharedOf(Handle);
    if (hw == nullptr) return VEK_INVALID_PARAMETER;
    // The same limit as for reads, checked before the transfer starts. The answer is the shared
    // code's bad-parameter status, so a caller can tell it from the VEK_INVALID_PARAMETER of a bad
    // handle.
    if (Register > PRAX_I2C_COMBINED_REG_MAX) return Passed(PRAX_FAIL_BAD_PARAMETER);
    return Passed(prax_write_link(hw, Address, Register, Value));
}

// ---- Analog registers -----------------------------------------------------------------------------------------------

VEK_STATUS _VekPraxReadAnalogReg8(VEK_ADAPTER_HANDLE Handle, UINT32 Register, UINT8 *Value) {
    struct prax_hw *hw = SharedOf(Handle);
    if (hw == nullptr || Value == nullptr) return VEK_INVALID_PARAMETER;
    return Passed(prax_read_analog_reg8(hw, Register, Value));
}

// Selects no page and takes no semaphore. PagedAnalog writes its page number through the same
// accessor to register 1, so on MACs with pages a plain write to that register changes the page.
VEK_STATUS _VekPraxWriteAnalogReg8(VEK_ADAPTER_HANDLE Handle, UINT32 Register, UINT8 Value) {
    struct prax_hw *hw = SharedOf(Handle);
    if (hw == nullptr) return VEK_INVALID_PARAMETER;
    return Passed(prax_write_analog_reg8(hw, Register, Value));
}

namespace {

// Selects the page and runs `Access` under semaphore bit 0x8, so that the firmware does not move the page.
template <typename Access>
VEK_STATUS PagedAnalog(struct prax_hw *hw, UINT32 Page, Access access) {
    // Checked before the semaphore is taken, so this return has nothing to release. It also keeps
    // the cast to u8 below lossless.
    if (Page >= kAnalogPages) return VEK_INVALID_PARAMETER;
    const s32 taken = prax_acquire_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM);
    if (taken != PRAX_SUCCESS) return Passed(taken);
    s32 status = prax_write_analog_reg8(hw, kAnalogPageRegister, static_cast<u8>(Page));
    // Skipped when the page could not be selected, as the access would then reach the same
    // register number on whichever page was current.
    if (status == PRAX_SUCCESS) status = access();
    // Reached whether the page write or the access failed, so the semaphore is given back on each
    // path that took it. The selected page stays selected; the former one is not restored.
    prax_release_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM);
    return Passed(status);
}

}  // namespace

VEK_STATUS _VekPraxReadAnalogReg8Ex(VEK_ADAPTER_HANDLE Handle, UINT32 Page, UINT32 Register, UINT8 *Value) {
    struct prax_hw *hw = SharedOf(Handle);
    // A register past the 8-bit field is refused before the page is selected (the accessors refuse it as well).
    if (hw == nullptr || Value == nullptr || Register > PRAX_ANALOG_REG_MAX) return VEK_INVALID_PARAMETER;
    // This MAC type goes to the plain accessor: Page is ignored, not even checked against the
    // limit, and no semaphore is taken here.
    if (Handle->VekMacType == VEK_PRAX_MAC_M401) return _VekPraxReadAnalogReg8(Handle, Register, Value);
    // The lambda captures by reference, which holds because PagedAnalog runs it before returning
    // and does not keep it.
    return PagedAnalog(hw, Page, [&] { return prax_read_analog_reg8(hw, Register, Value); });
}

VEK_STATUS _VekPraxWriteAnalogReg8Ex(VEK_ADAPTER_HANDLE Handle, UINT32 Page, UINT32 Register, UINT8 Value) {
    struct prax_hw *hw = SharedOf(Handle);
    if (hw == nullptr || Register > PRAX_ANALOG_REG_MAX) return VEK_INVALID_PARAMETER;
    if (Handle->VekMacType == VEK_PRAX_MAC_M401) return _VekPraxWriteAnalogReg8(Handle, Register, Value);
    return PagedAnalog(hw, Page, [&] { return prax_write_analog_reg8(hw, Register, Value); });
}

// ---- The SoC side band --------------------------------------------------------------------------------------

namespace {

// Targets 0 to 7 are accepted, and registers up to and including 0xFFFF.
constexpr UINT32 kSideBandLastTarget = 7;
constexpr VEK_REGISTER kSideBandLastRegister = 0xFFFF;
constexpr UINT32 kSideBandTopic = 0x80;
// The one answer for a null handle, a null result pointer, or a target or register out of range;
// VEK_KWTP_ACCESS_FAILED is kept for accesses that were tried and failed.
constexpr VEK_STATUS kSideBandRefused = 1;

}  // namespace

VEK_STATUS _VekPraxReadSBKwtpRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 Target, UINT32 *Value) {
    struct prax_hw *hw = SharedOf(Handle);
    if (hw == nullptr || Value == nullptr || Target > kSideBandLastTarget || Register > kSideBandLastRegister)
        return kSideBandRefused;
    if (prax_read_kwtp_sb_reg(hw, Register, Target, Value) != PRAX_SUCCESS) {
        VekMaskedDebugPrint(kSideBandTopic, "Error reading from SB KWTP");
        return VEK_KWTP_ACCESS_FAILED;
    }
    return VEK_SUCCESS;
}

// Takes the same limits as the read, but reports a failed access by its status alone, without a
// debug message.
VEK_STATUS _VekPraxWriteSBKwtpRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 Target, UINT32 Value) {
    struct prax_hw *hw = SharedOf(Handle);
    if (hw == nullptr || Target > kSideBandLastTarget || Register > kSideBandLastRegister) return kSideBandRefused;
    return prax_write_kwtp_sb_reg(hw, Register, Target, Value) == PRAX_SUCCESS ? VEK_SUCCESS : VEK_KWTP_ACCESS_FAILED;
}
