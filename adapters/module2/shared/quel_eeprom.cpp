// The quel shared code: the bit-banged serial EEPROM and its 64-word shadow.
#include "quel_hw.h"

#include "vekdebug.h"
#include "vekidentity.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

constexpr UINT32 kStepUs = 50;
// At kStepUs between polls, 200 polls give the part about 10 ms to finish its write cycle.
constexpr UINT32 kReadyPolls = 200;
constexpr UINT32 kTrace = 0x40;
// The top two bits of shadow word 10 must read 01: 0x4123 passes, while 0x0000 and 0xC123 fail.
constexpr UINT16 kSignatureMask = 0xC000, kSignatureValid = 0x4000;
constexpr UINT16 kOpRead = 0x6, kOpWrite = 0x5;
constexpr UINT16 kEwen = 0x13, kEwds = 0x10;  // 5 bits, then 4 zero address bits

VEK_ADAPTER_HANDLE Back(quel_hw *hw) { return static_cast<VEK_ADAPTER_HANDLE>(hw->back); }

// Every EECTL write goes through here, so each line level holds for at least 50 us before the next
// step.
void WriteControl(quel_hw *hw, UINT32 eecd) {
    quel_write_reg(hw, QUEL_EECTL, eecd);
    VekDelayMicroseconds(kStepUs);
}

// Word 10 doubles as the validity flag for the whole shadow, so zeroing that one word is enough to
// force a reload.
bool ShadowValid(const quel_hw *hw) {
    return (hw->eeprom[QUEL_EE_INIT_CTRL_1] & kSignatureMask) == kSignatureValid;
}

// Loads the shadow first when it is not valid. A failed load gives 0, which a caller cannot tell
// from a stored zero.
UINT16 ShadowWord(quel_hw *hw, UINT32 index) {
    return quel_check_and_get_eeprom_data(hw) ? hw->eeprom[index] : 0;
}

// One write cycle: write enable, the command, the wait for ready, write disable. TRUE when ready came.
BOOLEAN WriteSequence(quel_hw *hw, UINT16 offset, UINT16 data) {
    quel_setup_eeprom(hw);
    quel_shift_out_bits(hw, kEwen, 5);
    quel_shift_out_bits(hw, 0, 4);
    // Dropping and raising chip select ends the enable command, so the next bits are taken as a
    // new one.
    quel_standby_eeprom(hw);
    quel_shift_out_bits(hw, kOpWrite, 3);
    quel_shift_out_bits(hw, offset, 6);
    quel_shift_out_bits(hw, data, 16);
    quel_standby_eeprom(hw);
    BOOLEAN ready = FALSE;
    // The part signals ready by raising DO, which is sampled before each wait so that a quick
    // write returns early.
    for (UINT32 i = 0; i < kReadyPolls && !ready; ++i) {
        if ((quel_read_reg(hw, QUEL_EECTL) & QUEL_EECTL_DO) != 0) ready = TRUE;
        else VekDelayMicroseconds(kStepUs);
    }
    if (!ready) VekMaskedDebugPrint(kTrace, "%s: EEPROM write of word %u timed out\n", __func__, offset);
    quel_standby_eeprom(hw);
    // Write disable is sent after a timeout too, so the part is not left open to further writes.
    quel_shift_out_bits(hw, kEwds, 5);
    quel_shift_out_bits(hw, 0, 4);
    UINT32 eecd = quel_read_reg(hw, QUEL_EECTL);
    eecd &= ~(QUEL_EECTL_CS | QUEL_EECTL_DI);
    WriteControl(hw, eecd);
    quel_raise_clock(hw, &eecd);
    quel_lower_clock(hw, &eecd);
    // The shadow is dropped even on a timeout, since the word may have changed anyway. The next
    // checked access rereads the part.
    hw->eeprom[QUEL_EE_INIT_CTRL_1] = 0;
    return ready;
}

}  // namespace

void quel_raise_clock(quel_hw *hw, UINT32 *eecd) {
    *eecd |= QUEL_EECTL_SK;
    WriteControl(hw, *eecd);
}

void quel_lower_clock(quel_hw *hw, UINT32 *eecd) {
    *eecd &= ~QUEL_EECTL_SK;
    WriteControl(hw, *eecd);
}

void quel_setup_eeprom(quel_hw *hw) {
    UINT32 eecd = quel_read_reg(hw, QUEL_EECTL);
    eecd &= ~(QUEL_EECTL_SK | QUEL_EECTL_DI);
    WriteControl(hw, eecd);
    eecd |= QUEL_EECTL_CS;
    WriteControl(hw, eecd);
}

// Pulses chip select low with one clock edge inside, then leaves the part selected with the clock
// low, ready for a command.
void quel_standby_eeprom(quel_hw *hw) {
    UINT32 eecd = quel_read_reg(hw, QUEL_EECTL);
    eecd &= ~(QUEL_EECTL_CS | QUEL_EECTL_SK);
    WriteControl(hw, eecd);
    eecd |= QUEL_EECTL_SK;
    WriteControl(hw, eecd);
    eecd |= QUEL_EECTL_CS;
    WriteControl(hw, eecd);
    eecd &= ~QUEL_EECTL_SK;
    WriteControl(hw, eecd);
}

// Sends the low `count` bits, highest first: data 0x6 with count 3 goes out as 1, 1, 0. DI is set
// before the clock rises, because the part samples it on that edge.
void quel_shift_out_bits(quel_hw *hw, UINT16 data, UINT16 count) {
    UINT32 eecd = quel_read_reg(hw, QUEL_EECTL);
    eecd &= ~(QUEL_EECTL_DI | QUEL_EECTL_DO);
    for (int bit = count - 1; bit >= 0; --bit) {
        eecd &= ~QUEL_EECTL_DI;
        if ((data >> bit) & 1) eecd |= QUEL_EECTL_DI;
        WriteControl(hw, eecd);
        quel_raise_clock(hw, &eecd);
        quel_lower_clock(hw, &eecd);
    }
    eecd &= ~QUEL_EECTL_DI;
    WriteControl(hw, eecd);
}

UINT16 quel_read_eeprom(quel_hw *hw, UINT16 offset) {
    quel_setup_eeprom(hw);
    quel_shift_out_bits(hw, kOpRead, 3);
    // Six address bits reach words 0 to 63; higher bits of offset are not sent, so 64 would read
    // word 0.
    quel_shift_out_bits(hw, offset, 6);
    UINT32 eecd = quel_read_reg(hw, QUEL_EECTL) & ~(QUEL_EECTL_DO | QUEL_EECTL_DI);
    UINT16 data = 0;
    for (int i = 0; i < 16; ++i) {
        data = static_cast<UINT16>(data << 1);
        quel_raise_clock(hw, &eecd);
        // DO is sampled while the clock is high, and the first bit read ends up as bit 15.
        if ((quel_read_reg(hw, QUEL_EECTL) & QUEL_EECTL_DO) != 0) data |= 1;
        quel_lower_clock(hw, &eecd);
    }
    quel_standby_eeprom(hw);
    return data;
}

// A refusal returns before WriteSequence, so the shadow stays as it was; a FALSE from a timeout
// comes with the shadow cleared.
BOOLEAN quel_write_eeprom(quel_hw *hw, UINT16 offset, UINT16 data) { if (_VekNvmWriteRefused(static_cast<VEK_ADAPTER_HANDLE>(hw->back), "EEPROM write cycle")) return FALSE; return WriteSequence(hw, offset, data); }

// Rereads the whole part even when the shadow is valid. The 16-bit sum of the 64 words, carries
// dropped, must equal QUEL_EEPROM_SUM.
BOOLEAN quel_get_eeprom_data(quel_hw *hw) {
    VekMaskedDebugPrint(kTrace, "%s: quel_ee: Reading eeprom data\n", __func__);
    UINT16 sum = 0;
    for (UINT16 i = 0; i < QUEL_EEPROM_WORDS; ++i) {
        hw->eeprom[i] = quel_read_eeprom(hw, i);
        sum = static_cast<UINT16>(sum + hw->eeprom[i]);
    }
    if (sum != QUEL_EEPROM_SUM) {
        VekMaskedDebugPrint(kTrace, "%s: quel_ee: Checksum invalid.\n", __func__);
        // Word 10 may carry a good signature although the sum is bad, so it is cleared to keep
        // ShadowValid from accepting this image.
        hw->eeprom[QUEL_EE_INIT_CTRL_1] = 0;
        return FALSE;
    }
    if (!ShadowValid(hw)) {
        VekMaskedDebugPrint(kTrace, "%s: quel_ee: Signature invalid.\n", __func__);
        return FALSE;
    }
    return TRUE;
}

BOOLEAN quel_check_and_get_eeprom_data(quel_hw *hw) {
    return ShadowValid(hw) ? TRUE : quel_get_eeprom_data(hw);
}

// Sums the words straight from the part and leaves the shadow alone, so it tests what is stored
// now.
BOOLEAN quel_validate_eeprom_checksum(quel_hw *hw) {
    UINT16 sum = 0;
    for (UINT16 i = 0; i < QUEL_EEPROM_WORDS; ++i) sum = static_cast<UINT16>(sum + quel_read_eeprom(hw, i));
    return sum == QUEL_EEPROM_SUM ? TRUE : FALSE;
}

// Chooses word 63 so that the total comes out right: if words 0 to 62 sum to 0x1234, it writes
// 0xBABA - 0x1234 = 0xA886.
BOOLEAN quel_update_eeprom_checksum(quel_hw *hw) {
    UINT16 sum = 0;
    for (UINT16 i = 0; i < QUEL_CHECKSUM_WORD; ++i) sum = static_cast<UINT16>(sum + quel_read_eeprom(hw, i));
    return WriteSequence(hw, QUEL_CHECKSUM_WORD, static_cast<UINT16>(QUEL_EEPROM_SUM - sum));
}

// Unlike the quel_get_ee_ getters this does not load the shadow, so it returns 0 after a write
// until something reloads it.
UINT16 quel_get_eeprom_word(quel_hw *hw, UINT16 index) {
    if (index >= QUEL_EEPROM_WORDS || !ShadowValid(hw)) return 0;
    return hw->eeprom[index];
}

UINT16 quel_get_ee_compatibility(quel_hw *hw) { return ShadowWord(hw, QUEL_EE_COMPATIBILITY); }
UINT32 quel_get_ee_pba_number(quel_hw *hw) {
    if (!quel_check_and_get_eeprom_data(hw)) return 0;
    return static_cast<UINT32>(hw->eeprom[QUEL_EE_PBA_HIGH]) << 16 | hw->eeprom[QUEL_EE_PBA_LOW];
}
UINT16 quel_get_ee_init_ctrl_reg_1(quel_hw *hw) { return ShadowWord(hw, QUEL_EE_INIT_CTRL_1); }
UINT16 quel_get_ee_subsystem_id(quel_hw *hw) { return ShadowWord(hw, QUEL_EE_SUBSYSTEM_ID); }
UINT16 quel_get_ee_subvendor_id(quel_hw *hw) { return ShadowWord(hw, QUEL_EE_SUBVENDOR_ID); }
UINT16 quel_get_ee_device_id(quel_hw *hw) { return ShadowWord(hw, QUEL_EE_DEVICE_ID); }
UINT16 quel_get_ee_vendor_id(quel_hw *hw) { return ShadowWord(hw, QUEL_EE_VENDOR_ID); }
UINT16 quel_get_ee_init_ctrl_reg_2(quel_hw *hw) { return ShadowWord(hw, QUEL_EE_INIT_CTRL_2); }
UINT16 quel_get_ee_swdpins_reg(quel_hw *hw) { return ShadowWord(hw, QUEL_EE_SWDPINS); }
// Both power values share one word: 0x1E0A gives 0x0A for d3 here and 0x1E for d0 below.
UINT8 quel_get_ee_d3_power(quel_hw *hw) { return static_cast<UINT8>(ShadowWord(hw, QUEL_EE_POWER)); }
UINT8 quel_get_ee_d0_power(quel_hw *hw) { return static_cast<UINT8>(ShadowWord(hw, QUEL_EE_POWER) >> 8); }

BOOLEAN quel_get_ee_mac_addr(quel_hw *hw, UINT8 *mac_addr) {
    if (!quel_check_and_get_eeprom_data(hw)) return FALSE;
    for (int i = 0; i < 6; ++i) {
        // Words 0 to 2 hold the address low byte first, so a first word of 0x1100 gives bytes 00
        // and 11.
        mac_addr[i] = static_cast<UINT8>(hw->eeprom[i / 2] >> (8 * (i % 2)));
        VekMaskedDebugPrint(kTrace, "%s: mac(%d) = %.2X\n", __func__, i, mac_addr[i]);
    }
    return TRUE;
}

UINT32 quel_read_reg(quel_hw *hw, UINT32 offset) { return _VekReadMacReg(Back(hw), offset); }
void quel_write_reg(quel_hw *hw, UINT32 offset, UINT32 value) {
    (void)VekWriteMacRegister32(Back(hw), offset, value);
}
