// Adapter module 2: PHY access, link state and reset, EEPROM wrappers, LED, FIFO windows and the small
// switches of the layer.
#include <cstring>

#include "durm.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vektxrx.h"

namespace {

// The receive and transmit enable bits share the value 0x2 but belong to different registers, RCTL
// and TCTL, so each name goes with its own register.
constexpr UINT32 kRctlEnable = 0x2, kRctlStoreBad = 0x4, kTctlEnable = 0x2;
constexpr UINT32 kIcrLinkChange = 0x4;
// A FIFO is read through a 4 KB window: the select register takes the base of the page, and the
// dword is then read from the window at its offset within that page.
constexpr UINT32 kFifoRxSelect = 0x4058, kFifoTxSelect = 0x4060, kFifoRxWindow = 0x5000, kFifoTxWindow = 0x6000;
// FIFO positions are counted in dwords across both parts, receive first, so kRxFifoDwords is also
// the index of the first transmit dword.
constexpr UINT32 kFifoDwords = VEK_DURM_FIFO_BYTES / 4, kRxFifoDwords = VEK_DURM_RX_FIFO_BYTES / 4;

// The shared-code state lives inside the adapter's interface block. The handle is not checked
// here, so the exported functions validate it before they call this.
quel_hw *Hw(VEK_ADAPTER_HANDLE Handle) { return &_VekDurmInterface(Handle)->Shared; }

UINT32 Reg(VEK_ADAPTER_HANDLE Handle, UINT32 Offset) { return _VekReadMacReg(Handle, Offset); }
void SetReg(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value) { VekWriteMacRegister32(Handle, Offset, Value); }
// Read-modify-write keeps the other bits of the register as they were. The read and the write are
// two separate accesses, and nothing here locks between them.
void SetBit(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Bit, bool On) {
    const UINT32 value = Reg(Handle, Offset);
    SetReg(Handle, Offset, On ? value | Bit : value & ~Bit);
}

// Runs a shared-code call with adapter_stopped cleared and puts it back after.
template <typename Call>
auto Running(quel_hw *hw, Call call) {
    // The earlier value is saved rather than assumed, so an adapter that was already running stays
    // marked as running and a stopped one is marked stopped again afterwards.
    const BOOLEAN stopped = hw->adapter_stopped;
    hw->adapter_stopped = FALSE;
    // The result is held in a variable so the flag can be restored before returning. A callable
    // that returns void would not compile here, which is why the lambdas below end with return 0.
    auto result = call();
    hw->adapter_stopped = stopped;
    return result;
}

// A shared-code call of the link reset under the pushed debug mask.
BOOLEAN Traced(BOOLEAN (*call)(quel_hw *, quel_lbm_type), quel_hw *hw, quel_lbm_type mode) {
    // The push hands back an index through this variable and the pop takes the same index, so the
    // two calls must stay paired around the shared-code call.
    UINT32 index = 0;
    VekDebugPrintCheckAndPushMask(0x1000, 0x44, &index, FALSE);
    const BOOLEAN result = call(hw, mode);
    VekDebugPrintCheckAndPopMask(0x1000, index);
    return result;
}
// Gives quel_setup_fc the signature Traced expects; the loopback argument is ignored.
BOOLEAN SetupFc(quel_hw *hw, quel_lbm_type) { return quel_setup_fc(hw); }

}  // namespace

// An invalid handle yields all ones, because the return value carries the address itself and
// leaves no room for a status.
UINT32 VekDurmGetPhyAddress(VEK_ADAPTER_HANDLE Handle) {
    return _VekIsHandleValid(Handle) ? Hw(Handle)->phy_addr : 0xFFFFFFFF;
}

VEK_STATUS VekDurmGetPhyId(VEK_ADAPTER_HANDLE Handle, UINT32 *PhyId) {
    if (!_VekIsHandleValid(Handle) || PhyId == nullptr) return VEK_INVALID_PARAMETER;
    *PhyId = Hw(Handle)->phy_id;
    return VEK_SUCCESS;
}

// Only addresses 1, 3 and 4 are accepted; any other leaves the current one in place. The PHY
// register reads and writes below use the stored address from the next call on.
VEK_STATUS _VekDurmSetPhyDevice(VEK_ADAPTER_HANDLE Handle, UINT32 Device) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Device != 1 && Device != 3 && Device != 4) return VEK_INVALID_PARAMETER;
    Hw(Handle)->phy_addr = Device;
    return VEK_SUCCESS;
}

// A cycle that never completes is a time-out, and nothing is stored.
VEK_STATUS VekDurmReadPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // Register numbers are limited to 16 bits. The check comes before any bus cycle, so a bad
    // argument is not mistaken for a time-out.
    if (Register > 0xFFFF || Value == nullptr) return VEK_INVALID_PARAMETER;
    quel_hw *hw = Hw(Handle);
    return quel_mdio_read(hw, Register, 0, hw->phy_addr, Value) ? VEK_SUCCESS : VEK_TIMEOUT_ERROR;
}

VEK_STATUS VekDurmWritePhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Register > 0xFFFF) return VEK_INVALID_PARAMETER;
    quel_hw *hw = Hw(Handle);
    return quel_mdio_write(hw, Register, 0, hw->phy_addr, Value) ? VEK_SUCCESS : VEK_TIMEOUT_ERROR;
}

VEK_STATUS VekDurmGetFlowControlPauseTime(VEK_ADAPTER_HANDLE Handle, UINT32 *PauseTime) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (PauseTime == nullptr) return VEK_INVALID_PARAMETER;
    *PauseTime = Reg(Handle, QUEL_PAP);
    return VEK_SUCCESS;
}

// Changes only the shared-code setting, keeping the low 16 bits: 0x12345 is stored as 0x2345. The
// getter above reads the PAP register instead, so it does not show this value until something
// programs the register.
VEK_STATUS VekDurmSetFlowControlPauseTime(VEK_ADAPTER_HANDLE Handle, UINT32 PauseTime) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    Hw(Handle)->fc.pause_time = static_cast<UINT16>(PauseTime);
    return VEK_SUCCESS;
}

VEK_STATUS _VekDurmSetStoreBadPacket(VEK_ADAPTER_HANDLE Handle, BOOLEAN Store) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // Only the exact value TRUE sets the bit; any other value clears it. The receive and transmit
    // switches below differ, treating every nonzero value as on.
    SetBit(Handle, QUEL_RCTL, kRctlStoreBad, Store == TRUE);
    return VEK_SUCCESS;
}

VEK_STATUS VekDurmSetInterrupts(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // Enabling and disabling go through two registers, a mask-set and a mask-clear, so no read is
    // needed. A value that is neither TRUE nor FALSE touches neither register and still returns
    // success.
    if (Enable == TRUE) SetReg(Handle, QUEL_IMS, 0xFFFFFFFF);
    else if (Enable == FALSE) SetReg(Handle, QUEL_IMC, 0xFFFFFFFF);
    return VEK_SUCCESS;
}

VEK_STATUS VekDurmSetReceiveUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    SetBit(Handle, QUEL_RCTL, kRctlEnable, Enable != FALSE);
    return VEK_SUCCESS;
}

VEK_STATUS VekDurmSetTransmitUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    SetBit(Handle, QUEL_TCTL, kTctlEnable, Enable != FALSE);
    return VEK_SUCCESS;
}

// An invalid handle reads as no change. The test reads the interrupt cause register itself, not a
// saved copy of it.
BOOLEAN VekDurmHasLinkChanged(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return FALSE;
    return (Reg(Handle, QUEL_ICR) & kIcrLinkChange) != 0 ? TRUE : FALSE;
}

VEK_STATUS VekDurmToggleAdapterLed(VEK_ADAPTER_HANDLE Handle, BOOLEAN On) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    quel_hw *hw = Hw(Handle);
    // The LED calls run with the stopped flag cleared, so the LED can be switched on an adapter
    // that is marked stopped without changing that mark.
    Running(hw, [&] {
        if (On) quel_led_on(hw);
        else quel_led_off(hw);
        return 0;
    });
    return VEK_SUCCESS;
}

// An EEPROM whose shadow cannot be made valid gives no address, and says so.
VEK_STATUS VekDurmReadAdapterMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *Address) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Address == nullptr) return VEK_INVALID_PARAMETER;
    return quel_get_ee_mac_addr(Hw(Handle), Address) ? VEK_SUCCESS : VEK_FAILED_TO_READ_EEPROM;
}

UINT32 VekDurmGetFifoSize(VEK_ADAPTER_HANDLE) { return VEK_DURM_FIFO_BYTES; }

// The range is half open, with End one past the last dword: the receive range ends at the index
// where the transmit range starts. Type 0 selects receive and every other value transmit.
VEK_STATUS _VekDurmGetFifoRange(VEK_ADAPTER_HANDLE Handle, VEK_FIFO_TYPE Type, UINT32 *Start, UINT32 *End) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Start == nullptr || End == nullptr) return VEK_INVALID_PARAMETER;
    if (static_cast<UINT32>(Type) == 0) {
        *Start = 0;
        *End = kRxFifoDwords;
    } else {
        *Start = kRxFifoDwords;
        *End = kFifoDwords;
    }
    return VEK_SUCCESS;
}

// The dword index is checked itself: index × 4 would wrap past the size check for large indexes.
VEK_STATUS _VekDurmReadFifo32(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 *Value) {
    if (!_VekIsHandleValid(Handle) || Value == nullptr || Index >= kFifoDwords) return VEK_INVALID_PARAMETER;
    const UINT32 offset = Index * 4;
    // The low ten bits of the index pick one of the 1024 dwords in the 4 KB window. Index 0x401 is
    // byte offset 0x1004, which gives page 0x1000 and window offset 4. The same window offset
    // serves the transmit branch, which holds as long as the receive FIFO size is a multiple of 4
    // KB.
    const UINT32 window = (Index & 0x3FF) * 4;
    if (offset < VEK_DURM_RX_FIFO_BYTES) {
        // The page must be selected before the window is read. The two steps share one select
        // register, so concurrent readers of the same FIFO would need outside locking.
        SetReg(Handle, kFifoRxSelect, offset & ~0xFFFu);
        *Value = Reg(Handle, kFifoRxWindow + window);
    } else {
        SetReg(Handle, kFifoTxSelect, (offset - VEK_DURM_RX_FIFO_BYTES) & ~0xFFFu);
        *Value = Reg(Handle, kFifoTxWindow + window);
    }
    return VEK_SUCCESS;
}

VEK_STATUS VekDurmGetEepromSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Size == nullptr) return VEK_INVALID_PARAMETER;
    *Size = VEK_DURM_EEPROM_WORDS;
    return VEK_SUCCESS;
}

VEK_STATUS VekDurmReadEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT16 *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    // The range check comes before the cast to 16 bits, so a large index is refused instead of
    // being cut down to some other word.
    if (Index >= VEK_DURM_EEPROM_WORDS) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    *Value = quel_read_eeprom(Hw(Handle), static_cast<UINT16>(Index));
    return VEK_SUCCESS;
}

// A write is read back: a time-out or a word that did not take is a write failure.
VEK_STATUS VekDurmWriteEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT16 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // The read-only refusal comes before the index check, so a protected adapter answers read-only
    // even for a bad index and no write is started.
    if (_VekNvmWriteRefused(Handle, "EEPROM write")) return VEK_STATUS_NVM_READ_ONLY;
    if (Index >= VEK_DURM_EEPROM_WORDS) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    quel_hw *hw = Hw(Handle);
    const BOOLEAN ready = quel_write_eeprom(hw, static_cast<UINT16>(Index), Value);
    if (!ready || quel_read_eeprom(hw, static_cast<UINT16>(Index)) != Value) return VEK_EEPROM_WRITE_FAILURE;
    return VEK_SUCCESS;
}

// The checksum is stored through the ordinary write, so it gets the same read-only refusal and
// read-back check as any other word.
VEK_STATUS VekDurmUpdateEepromChecksum(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    UINT16 checksum = 0;
    const VEK_STATUS status = VekDurmCalculateEepromChecksum(Handle, &checksum);
    if (status != VEK_SUCCESS) return status;
    return VekDurmWriteEeprom16(Handle, QUEL_CHECKSUM_WORD, checksum);
}

VEK_STATUS VekDurmCalculateEepromChecksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Checksum) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Checksum == nullptr) return VEK_INVALID_PARAMETER;
    UINT16 sum = 0;
    // Sums the words below the checksum word, modulo 65536: 0xFFFF plus 0x0002 leaves 0x0001. The
    // result is what brings the total up to QUEL_EEPROM_SUM. A failed read stops the loop and
    // leaves Checksum unwritten.
    for (UINT32 i = 0; i < QUEL_CHECKSUM_WORD; ++i) {
        UINT16 word = 0;
        const VEK_STATUS status = VekDurmReadEeprom16(Handle, i, &word);
        if (status != VEK_SUCCESS) return status;
        sum = static_cast<UINT16>(sum + word);
    }
    *Checksum = static_cast<UINT16>(QUEL_EEPROM_SUM - sum);
    return VEK_SUCCESS;
}

// Current, when given, holds the present contents, and words that already match are not rewritten.
// Both arrays must cover every index the loop visits.
VEK_STATUS VekDurmWriteEepromImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words, BOOLEAN WriteMacAddress,
                                   UINT16 *Current) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Image == nullptr) return VEK_EEPROM_IMAGE_IS_BAD;
    UINT32 size = 0;
    VekGetEepromSize(Handle, &size);
    const UINT32 limit = size < Words ? size : Words;
    // Without WriteMacAddress the loop starts at word 3, so words 0 to 2 keep the adapter's own
    // address. The upper limit is the smaller of the EEPROM size and the words supplied.
    for (UINT32 i = WriteMacAddress ? 0 : 3; i < limit; ++i) {
        if (Current != nullptr && Current[i] == Image[i]) continue;
        const VEK_STATUS status = VekWriteEeprom16(Handle, i, Image[i]);
        if (status != VEK_SUCCESS) return status;
    }
    // The checksum is recomputed last, over what the EEPROM now holds, because skipped words can
    // make the image's own checksum word wrong. A failed write returns before this step.
    return VekUpdateEepromChecksumAndCrc(Handle);
}

// Does not check the handle; the callers in this layer do so first.
VEK_LOOPBACK_MODE _VekDurmGetLoopbackMode(VEK_ADAPTER_HANDLE Handle) {
    return (Reg(Handle, QUEL_CTRL0) & QUEL_CTRL0_MAC_LOOPBACK) != 0 ? VEK_LOOPBACK_MODE_MAC : VEK_LOOPBACK_MODE_NONE;
}

VEK_STATUS VekDurmGetLinkState(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *State) {
    if (State == nullptr) return VEK_INVALID_PARAMETER;
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    quel_hw *hw = Hw(Handle);
    // The link check runs before STATUS is read, with the stopped flag lifted for its duration.
    // Its own result is dropped, since the register bit decides whether the link is up.
    Running(hw, [&] {
        quel_check_for_link(hw);
        return 0;
    });
    const bool up = (Reg(Handle, QUEL_STATUS) & QUEL_STATUS_LINK_UP) != 0;
    State->LinkEstablished = up ? TRUE : FALSE;
    // With the link down, the speed is reported as 0xFFFF rather than as a mode that is not in
    // effect.
    State->LinkSpeedDuplex = up ? VEK_SPEED_DUPLEX_10GB_FULL : static_cast<VEK_SPEED_DUPLEX>(0xFFFF);
    State->MediaPresent = State->LinkEstablished;
    State->MediaType = VEK_MEDIA_TYPE_FIBER;
    State->LinkFlowControl = static_cast<VEK_FLOW_CONTROL>(hw->fc.type);
    State->LoopbackMode = _VekDurmGetLoopbackMode(Handle);
    return VEK_SUCCESS;
}

VEK_STATUS VekDurmGetLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings) {
    if (Settings == nullptr) return VEK_INVALID_PARAMETER;
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    _VekDurmMapSharedToLinkSettings(Handle, Settings);
    Settings->LoopbackMode = _VekDurmGetLoopbackMode(Handle);
    // The comparison with the settings stored by the last reset only feeds the debug output. It
    // runs before the two fixed fields are filled in below, so it sees the values as mapped from
    // the shared code.
    if (std::memcmp(Settings, &Handle->LinkSettings, sizeof(VEK_LINK_SETTINGS)) != 0) {
        VekMaskedDebugPrint(0x2000, "Size: %u / %u\n", Settings->Size, Handle->LinkSettings.Size);
        VekMaskedDebugPrint(0x2000, "Flow control: %u / %u\n", Settings->AutoNegAdvertisedFlowControl,
                            Handle->LinkSettings.AutoNegAdvertisedFlowControl);
        VekMaskedDebugPrint(0x2000, "Loopback: %u / %u\n", Settings->LoopbackMode, Handle->LinkSettings.LoopbackMode);
    }
    Settings->AutoNegAdvertisedSpeedDuplex = VEK_SPEED_DUPLEX_10GB_FULL;
    Settings->AutoNegEnabled = TRUE;
    return VEK_SUCCESS;
}

// A loopback mode the family has not is refused as such, and a failed set-up is reported ahead of the link.
VEK_STATUS VekDurmResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings, VEK_LINK_STATE *State) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    quel_hw *hw = Hw(Handle);
    VEK_STATUS status = VEK_SUCCESS;
    if (Settings != nullptr) {
        // SetupFc receives nothing but hw, so the requested flow control type has to be placed
        // there before the calls below.
        hw->fc.type = static_cast<quel_fc_type>(Settings->AutoNegAdvertisedFlowControl);
        std::memcpy(&Handle->LinkSettings, Settings, sizeof(VEK_LINK_SETTINGS));
        const UINT32 mode = Settings->LoopbackMode;
        BOOLEAN done = TRUE;
        // Leaving loopback sets the MAC mode first and the flow control only if that worked. Mode
        // 0xFF leaves the loopback mode alone and sets up flow control only. MAC loopback skips
        // the flow control set-up.
        if (mode == VEK_LOOPBACK_MODE_NONE) {
            done = Traced(quel_set_loopback_mode, hw, quel_lbm_none);
            if (done) done = Traced(SetupFc, hw, quel_lbm_none);
        } else if (mode == 0xFF) {
            done = Traced(SetupFc, hw, quel_lbm_none);
        } else if (mode == VEK_LOOPBACK_MODE_MAC) {
            done = Traced(quel_set_loopback_mode, hw, quel_lbm_mac);
        } else {
            return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
        }
        if (!done) status = VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    }
    // A caller that passes no State still gets the link check, because a local block takes its
    // place. The Size field is filled in only for that local block.
    VEK_LINK_STATE local{};
    local.Size = sizeof(VEK_LINK_STATE);
    VEK_LINK_STATE *state = State != nullptr ? State : &local;
    // The status can be ignored here: the handle was checked above and the state pointer is never
    // null.
    VekDurmGetLinkState(Handle, state);
    VekMaskedDebugPrint(0x1000, "Flow control %u, loopback %u\n", state->LinkFlowControl, state->LoopbackMode);
    if (status != VEK_SUCCESS) return status;
    return state->LinkEstablished ? VEK_SUCCESS : VEK_ADAPTER_HAS_NO_LINK;
}
