// The OS glue of the gigabit shared code: the only way the shared code reaches the hardware. Registers go
// through the core's MAC register calls with the adapter handle in `hw->back`, PCI configuration words
// through the core's configuration accessors at the adapter's location, waits through the core's delays and
// traces through the masked debug print.
#pragma once

#include "vekadapter.h"
#include "vekdebug.h"
#include "zuvo_hw.h"

// Register access by adapter handle. A read that the core refuses yields all ones, as a bus with nothing
// behind it does; a refused write is dropped (the shared code takes values as read and ignores write status).
UINT32 _VekZUVOReadMacReg(VEK_ADAPTER_HANDLE Handle, UINT32 Offset);
void _VekZUVOWriteMacReg(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value);

// The chipset flash register window at `FlashAddress` + offset (the handle is not used).
UINT8 _VekZUVOReadUkb8Reg8(VEK_ADAPTER_HANDLE Handle, u8 *FlashAddress, UINT32 Offset);
UINT16 _VekZUVOReadUkb8Reg16(VEK_ADAPTER_HANDLE Handle, u8 *FlashAddress, UINT32 Offset);
UINT32 _VekZUVOReadUkb8Reg(VEK_ADAPTER_HANDLE Handle, u8 *FlashAddress, UINT32 Offset);
void _VekZUVOWriteUkb8Reg8(VEK_ADAPTER_HANDLE Handle, u8 *FlashAddress, UINT32 Offset, UINT8 Value);
void _VekZUVOWriteUkb8Reg16(VEK_ADAPTER_HANDLE Handle, u8 *FlashAddress, UINT32 Offset, UINT16 Value);
void _VekZUVOWriteUkb8Reg(VEK_ADAPTER_HANDLE Handle, u8 *FlashAddress, UINT32 Offset, UINT32 Value);

inline VEK_ADAPTER_HANDLE zuvo_adapter(struct zuvo_hw *hw) { return static_cast<VEK_ADAPTER_HANDLE>(hw->back); }
// TRUE, with a debug line, when the adapter was opened with its NVM read-only: the lowest NVM and flash writers
// (EEPROM write cycles, shadow RAM writes, flash cycles, erases and bank commits) refuse before their first write.
inline bool zuvo_nvm_write_refused(struct zuvo_hw *hw, const char *what) {
    return _VekNvmWriteRefused(zuvo_adapter(hw), what);
}

// A MAC register through the I/O port pair, with module 0's I/O-mode accessors (the write reports whether it
// reached the port pair).
UINT32 _VekZUVOReadMacRegPortIo(VEK_ADAPTER_HANDLE Handle, UINT32 Offset);
bool _VekZUVOWriteMacRegPortIo(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value);

// The oldest MAC (types below zuvo_m109) keeps many registers elsewhere: offsets pass through its table, and an
// array's base is translated before the index is added.
inline u32 zuvo_register_on_map(struct zuvo_hw *hw, u32 reg) {
    return hw->mac.type < zuvo_m109 ? zuvo_translate_register_m103(reg) : reg;
}
inline u32 ZUVO_READ_REG(struct zuvo_hw *hw, u32 reg) {
    return _VekZUVOReadMacReg(zuvo_adapter(hw), zuvo_register_on_map(hw, reg));
}
inline void ZUVO_WRITE_REG(struct zuvo_hw *hw, u32 reg, u32 value) {
    _VekZUVOWriteMacReg(zuvo_adapter(hw), zuvo_register_on_map(hw, reg), value);
}
inline u32 ZUVO_READ_REG_ARRAY(struct zuvo_hw *hw, u32 reg, u32 index) {
    return ZUVO_READ_REG(hw, zuvo_register_on_map(hw, reg) + (index << 2));
}
inline void ZUVO_WRITE_REG_ARRAY(struct zuvo_hw *hw, u32 reg, u32 index, u32 value) {
    ZUVO_WRITE_REG(hw, zuvo_register_on_map(hw, reg) + (index << 2), value);
}
// A flush is a read of the device status register whose value is dropped.
inline void ZUVO_WRITE_FLUSH(struct zuvo_hw *hw) { (void)ZUVO_READ_REG(hw, ZUVO_STATUS); }

// PCI configuration words at the adapter's location.
void zuvo_read_pci_cfg(struct zuvo_hw *hw, u32 reg, u16 *value);
void zuvo_write_pci_cfg(struct zuvo_hw *hw, u32 reg, u16 *value);
void zuvo_pci_set_mwi(struct zuvo_hw *hw);
void zuvo_pci_clear_mwi(struct zuvo_hw *hw);
s32 zuvo_read_pcie_cap_reg(struct zuvo_hw *hw, u32 reg, u16 *value);

// I/O ports (the hw argument is not used).
u32 zuvo_io_read(struct zuvo_hw *hw, u32 port);
void zuvo_io_write(struct zuvo_hw *hw, u32 port, u32 value);

// Lock hooks of the chipset-integrated MACs (PHY acquire / release on those types).
s32 zuvo_acquire_swflag_ukb8lan_xj(struct zuvo_hw *hw);
void zuvo_release_swflag_ukb8lan_xj(struct zuvo_hw *hw);

// Delays and traces.
inline void usec_delay(u32 us) { VekDelayMicroseconds(us); }
inline void msec_delay(u32 ms) { VekDelayMilliseconds(ms); }

inline constexpr UINT32 ZUVO_DEBUG_FUNC_MASK = 0x10000;
inline constexpr UINT32 ZUVO_DEBUG_MASK = 0x40;
#define DEBUGFUNC(name) VekMaskedDebugPrint(ZUVO_DEBUG_FUNC_MASK, "Entering %s\n", name)
// Messages carry the function's name as their first argument.
#define DEBUGOUT(format, ...) VekMaskedDebugPrint(ZUVO_DEBUG_MASK, format, __func__ __VA_OPT__(, ) __VA_ARGS__)
