// The OS glue of the 10 Gb shared code: its only way out of itself. Registers go through the core's MAC
// register calls with the adapter handle kept in `hw->back`, PCI Express configuration words through the
// core's configuration word services at the adapter's location, waits through the core's delays and messages
// through the masked debug print.
#pragma once

#include "prax_type.h"
#include "vekadapter.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekidentity.h"
#include "vekos.h"


inline VEK_ADAPTER_HANDLE prax_adapter(const struct prax_hw *hw) { return static_cast<VEK_ADAPTER_HANDLE>(hw->back); }
// TRUE, with a debug line, when the adapter was opened with its NVM read-only: the lowest NVM writers (EEPROM write
// cycles, the host interface's shadow RAM and flash commands, flash updates) refuse before their first write.
inline bool prax_nvm_write_refused(const struct prax_hw *hw, const char *what) {
    return _VekNvmWriteRefused(prax_adapter(hw), what);
}

inline u32 PRAX_READ_REG(struct prax_hw *hw, u32 reg) { return _VekReadMacReg(prax_adapter(hw), reg); }
// The shared code does not look at write statuses.
inline void PRAX_WRITE_REG(struct prax_hw *hw, u32 reg, u32 value) {
    (void)VekWriteMacRegister32(prax_adapter(hw), reg, value);
}
// A flush of posted writes is a read of the device status register.
inline void PRAX_WRITE_FLUSH(struct prax_hw *hw) { (void)PRAX_READ_REG(hw, PRAX_STATUS); }
inline u16 PRAX_READ_PCIE_WORD(struct prax_hw *hw, u32 reg) { return _VekReadPciExWord(prax_adapter(hw), reg); }
inline void PRAX_WRITE_PCIE_WORD(struct prax_hw *hw, u32 reg, u16 value) {
    (void)_VekWritePciExWord(prax_adapter(hw), reg, value);
}
// A register of the generation's offset table.
inline u32 PRAX_MVAL(const struct prax_hw *hw, prax_mval_index index) { return hw->mvals[index]; }

inline void usec_delay(u32 us) { VekDelayMicroseconds(us); }
inline void msec_delay(u32 ms) { VekDelayMilliseconds(ms); }

inline constexpr UINT32 PRAX_DEBUG_FUNC_MASK = 0x10000;
inline constexpr UINT32 PRAX_DEBUG_MASK = 0x40;
#define PRAX_DEBUGFUNC(name) VekMaskedDebugPrint(PRAX_DEBUG_FUNC_MASK, "Entering %s\n", name)
// Messages carry the function's name as their first argument.
#define PRAX_DEBUGOUT(format, ...) VekMaskedDebugPrint(PRAX_DEBUG_MASK, format, __func__ __VA_OPT__(, ) __VA_ARGS__)
