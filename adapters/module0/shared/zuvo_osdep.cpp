// The OS glue of the gigabit shared code.
#include "zuvo_osdep.h"

#include "module0.h"
#include "pci_i.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekndi.h"

UINT32 _VekZUVOReadMacReg(VEK_ADAPTER_HANDLE Handle, UINT32 Offset) {
    UINT32 value = 0xFFFFFFFF;
    if (VekReadMacRegister32(Handle, Offset, &value) != VEK_SUCCESS) return 0xFFFFFFFF;
    return value;
}

void _VekZUVOWriteMacReg(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value) {
    (void)VekWriteMacRegister32(Handle, Offset, Value);
}

UINT32 _VekZUVOReadMacRegPortIo(VEK_ADAPTER_HANDLE Handle, UINT32 Offset) {
    UINT32 value = 0xFFFFFFFF;
    if (_VekBrelReadMacRegisterIo32(Handle, Offset, &value) != VEK_SUCCESS) return 0xFFFFFFFF;
    return value;
}

bool _VekZUVOWriteMacRegPortIo(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value) {
    return _VekBrelWriteMacRegisterIo32(Handle, Offset, Value) == VEK_SUCCESS;
}

// The register goes out through the I/O port pair instead of the core's ordinary register call. An
// `io_base` of 0 is refused before any port is touched, and `reg` is passed on as given, without
// the offset translation that ZUVO_WRITE_REG applies for MACs below zuvo_m109.
s32 zuvo_write_reg_io(struct zuvo_hw *hw, u32 reg, u32 value) {
    if (hw->io_base == 0 || !_VekZUVOWriteMacRegPortIo(zuvo_adapter(hw), reg, value)) {
        DEBUGOUT("%s: No I/O window for the register write\n");
        return ZUVO_STATUS_CONFIG_ERROR;
    }
    return ZUVO_STATUS_SUCCESS;
}

UINT8 _VekZUVOReadUkb8Reg8(VEK_ADAPTER_HANDLE, u8 *FlashAddress, UINT32 Offset) {
    return VekReadRegister8(FlashAddress + Offset);
}
UINT16 _VekZUVOReadUkb8Reg16(VEK_ADAPTER_HANDLE, u8 *FlashAddress, UINT32 Offset) {
    return VekReadRegister16(FlashAddress + Offset);
}
UINT32 _VekZUVOReadUkb8Reg(VEK_ADAPTER_HANDLE, u8 *FlashAddress, UINT32 Offset) {
    return VekReadRegister32(FlashAddress + Offset);
}
void _VekZUVOWriteUkb8Reg8(VEK_ADAPTER_HANDLE, u8 *FlashAddress, UINT32 Offset, UINT8 Value) {
    VekWriteRegister8(FlashAddress + Offset, Value);
}
void _VekZUVOWriteUkb8Reg16(VEK_ADAPTER_HANDLE, u8 *FlashAddress, UINT32 Offset, UINT16 Value) {
    VekWriteRegister16(FlashAddress + Offset, Value);
}
void _VekZUVOWriteUkb8Reg(VEK_ADAPTER_HANDLE, u8 *FlashAddress, UINT32 Offset, UINT32 Value) {
    VekWriteRegister32(FlashAddress + Offset, Value);
}

// ---- PCI configuration ----------------------------------------------------------------------------------

void zuvo_read_pci_cfg(struct zuvo_hw *hw, u32 reg, u16 *value) {
    // An offset beyond the 256 bytes of conventional configuration space returns with `*value`
    // untouched, so a caller needs to set it beforehand.
    if (reg > 0xFF) return;
    // Configuration space is read a dword at a time with a byte mask, and the word is picked out
    // of its half. Offset 0x06 gives dword 1, mask 0xC and the upper 16 bits; offset 0x04 gives
    // the same dword, mask 0x3 and the lower 16. A failed read comes back as 0xFFFF.
    const bool low = (reg & 3) == 0;
    UINT32 dword = 0;
    if (VekReadPciConfigVariable(zuvo_adapter(hw)->DeviceLocation, reg / 4, low ? 0x3 : 0xC, &dword) != VEK_SUCCESS)
        dword = 0xFFFFFFFF;
    *value = static_cast<u16>(low ? dword : dword >> 16);
}

void zuvo_write_pci_cfg(struct zuvo_hw *hw, u32 reg, u16 *value) {
    (void)_VekWritePciConfig16(zuvo_adapter(hw)->DeviceLocation, reg, *value);
}

namespace {
constexpr u32 PCI_COMMAND_REGISTER = 0x04;
constexpr u16 PCI_COMMAND_MWI = 0x10;
}  // namespace

void zuvo_pci_set_mwi(struct zuvo_hw *hw) {
    // An adapter opened without this init flag keeps its PCI command register as it is; both MWI
    // calls then do nothing.
    if ((zuvo_adapter(hw)->InitFlags & VEK_INIT_FLAG_PROGRAM_PCI_COMMAND) == 0) return;
    // The command word is built from the cached `pci_cmd_word`, not from the device, so that field
    // has to be filled before this runs. The cache itself is not changed, so the clear call starts
    // from the same word.
    u16 command = static_cast<u16>(hw->bus.pci_cmd_word | PCI_COMMAND_MWI);
    zuvo_write_pci_cfg(hw, PCI_COMMAND_REGISTER, &command);
}

void zuvo_pci_clear_mwi(struct zuvo_hw *hw) {
    if ((zuvo_adapter(hw)->InitFlags & VEK_INIT_FLAG_PROGRAM_PCI_COMMAND) == 0) return;
    u16 command = static_cast<u16>(hw->bus.pci_cmd_word & ~PCI_COMMAND_MWI);
    zuvo_write_pci_cfg(hw, PCI_COMMAND_REGISTER, &command);
}

// The PCI Express capability is not reachable through this glue; callers treat it as unreadable.
s32 zuvo_read_pcie_cap_reg(struct zuvo_hw *, u32, u16 *) { return 1; }

// ---- I/O ports ----------------------------------------------------------------------------------------

u32 zuvo_io_read(struct zuvo_hw *, u32 port) { return VekReadPort32(static_cast<UINT16>(port)); }
void zuvo_io_write(struct zuvo_hw *, u32 port, u32 value) { VekWritePort32(static_cast<UINT16>(port), value); }

// ---- Software flag of the chipset-integrated MACs ----------------------------------------------------------

namespace {
constexpr u32 EXTCNF_CTRL_SWFLAG = 0x20;
constexpr u32 SWFLAG_TRIES = 100;
constexpr u32 SWFLAG_CONFIRM_POLLS = 200;
}  // namespace

s32 zuvo_acquire_swflag_ukb8lan_xj(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_acquire_swflag_ukb8lan_xj");
    for (u32 tries = 0; tries < SWFLAG_TRIES; ++tries) {
        // A clear bit means the flag is free, and the first pass that sees it free claims it. With
        // the flag held throughout, the loop gives up after 100 tries of 1 ms each.
        u32 extcnf = ZUVO_READ_REG(hw, ZUVO_EXTCNF_CTRL);
        if ((extcnf & EXTCNF_CTRL_SWFLAG) == 0) {
            ZUVO_WRITE_REG(hw, ZUVO_EXTCNF_CTRL, extcnf | EXTCNF_CTRL_SWFLAG);
            // Recorded as soon as the bit is written, before the read-back confirms it, so the
            // release also clears a claim that was never seen to stick.
            hw->dev_spec.ukb8lan.swflag_set_by_us = true;
            for (u32 polls = 0; polls < SWFLAG_CONFIRM_POLLS; ++polls) {
                if (ZUVO_READ_REG(hw, ZUVO_EXTCNF_CTRL) & EXTCNF_CTRL_SWFLAG) return ZUVO_STATUS_SUCCESS;
                msec_delay(1);
            }
            DEBUGOUT("%s: Failed to acquire the semaphore. Ignoring anyway\n");
            return ZUVO_STATUS_SUCCESS;
        }
        msec_delay(1);
    }
    DEBUGOUT("%s: SW/FW/HW has locked the resource for too long, ignoring. Flag is set, leaving it set.\n");
    // Giving up reports success too, so the status cannot tell a caller whether the flag is held;
    // `swflag_set_by_us` decides what the release does.
    return ZUVO_STATUS_SUCCESS;
}

// Clears the flag only when the acquire set it: a flag the firmware held when the acquire gave up stays its own.
void zuvo_release_swflag_ukb8lan_xj(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_release_swflag_ukb8lan_xj");
    if (!hw->dev_spec.ukb8lan.swflag_set_by_us) return;
    hw->dev_spec.ukb8lan.swflag_set_by_us = false;
    ZUVO_WRITE_REG(hw, ZUVO_EXTCNF_CTRL, ZUVO_READ_REG(hw, ZUVO_EXTCNF_CTRL) & ~EXTCNF_CTRL_SWFLAG);
}
