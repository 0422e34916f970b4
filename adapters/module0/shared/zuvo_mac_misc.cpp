// Generic MAC LEDs, PCI and PCI-X bus information, bus-master enabling with the no-snoop setting, the 8-bit
// indirect control-register write and the adapter stop of the gigabit shared code.
#include "zuvo_osdep.h"

namespace {

// LEDCTL gives each LED one byte: the mode in the low four bits, inversion in 0x40 and blink in
// 0x80. The LED 0 masks serve the other LEDs too once they are shifted left by 8 times the LED
// number.
constexpr u32 LEDCTL_MODE_MASK = 0x0F;
constexpr u32 LEDCTL_LED0_IVRT = 0x40;
constexpr u32 LEDCTL_LED0_BLINK = 0x80;
constexpr u32 LEDCTL_LED0_MODE_SHIFT = 0;
constexpr u32 LEDCTL_MODE_LED_ON = 0x0E;
constexpr u32 LEDCTL_MODE_LED_OFF = 0x0F;
// Bits 4 and 5 of LED 0's byte, which the fiber setup carries over. The mode, inversion and blink
// bits lie outside this mask and are cleared by it.
constexpr u32 LEDCTL_FIBER_KEEP = 0x30;
constexpr u32 LEDS = 4;
constexpr u32 CTRL_SWDPIN0 = 0x00040000;
constexpr u32 CTRL_SWDPIO0 = 0x00400000;
constexpr u32 STATUS_PCI66 = 0x00000800;
constexpr u32 STATUS_BUS64 = 0x00001000;
constexpr u32 STATUS_PCIX_MODE = 0x00002000;
// A two-bit field in bits 15:14. Shifted down by 14 it gives 0 to 3, which is exactly the range of
// the speed table it indexes.
constexpr u32 STATUS_PCIX_SPEED = 0x0000C000;
constexpr u32 STATUS_PCIX_SPEED_SHIFT = 14;
constexpr u32 PCIX_COMMAND_REGISTER = 0xE6;
constexpr u32 PCIX_STATUS_REGISTER_HI = 0xEA;
// The two PCI-X registers keep the read size code at different places, bits 3:2 in the command
// word and bits 6:5 in the status word, so both are shifted down to bit 0 before they are
// compared.
constexpr u16 PCIX_COMMAND_MMRBC_MASK = 0x000C;
constexpr u16 PCIX_COMMAND_MMRBC_SHIFT = 2;
constexpr u16 PCIX_STATUS_HI_MMRBC_MASK = 0x0060;
constexpr u16 PCIX_STATUS_HI_MMRBC_SHIFT = 5;
constexpr u16 PCIX_STATUS_HI_MMRBC_4K = 3;
constexpr u16 PCIX_STATUS_HI_MMRBC_2K = 2;
constexpr u32 GCR_NO_SNOOP_ALL = 0x3F;
// 640 polls with 5 microseconds before each bound the wait at about 3.2 ms, plus the time of the
// register reads.
constexpr u32 CTRL_REG_POLLS = 640;
constexpr u32 CTRL_REG_POLL_US = 5;
constexpr u32 CTRL_REG_READY = 0x80000000;

// What an identification code asks of one LED in each mode.
enum class LedAsk { keep, on, off };
// One table row: what a four-bit code does to its LED in the mode 1 image and in the mode 2 image.
// On copper the LED operations write mode 1 for off and mode 2 for on, so a row that asks for the
// same state in both gives an LED that does not change between the two.
struct LedCode {
    LedAsk mode1, mode2;
};
// Codes 0 to 9 of the NVM's ID-LED word; codes 10 to 15 change nothing.
constexpr LedCode LED_CODES[16] = {
    {LedAsk::keep, LedAsk::keep}, {LedAsk::keep, LedAsk::keep}, {LedAsk::keep, LedAsk::on},
    {LedAsk::keep, LedAsk::off},  {LedAsk::on, LedAsk::keep},   {LedAsk::on, LedAsk::on},
    {LedAsk::on, LedAsk::off},    {LedAsk::off, LedAsk::keep},  {LedAsk::off, LedAsk::on},
    {LedAsk::off, LedAsk::off},   {LedAsk::keep, LedAsk::keep}, {LedAsk::keep, LedAsk::keep},
    {LedAsk::keep, LedAsk::keep}, {LedAsk::keep, LedAsk::keep}, {LedAsk::keep, LedAsk::keep},
    {LedAsk::keep, LedAsk::keep},
};

// Replaces the whole byte of one LED, so its inversion and blink bits go as well as its mode; the
// bytes of the other LEDs stay as they were. With keep the image comes back untouched. LED 2
// turned on clears bits 23:16 and puts 0x0E there.
u32 apply_led(u32 image, u32 led, LedAsk ask) {
    if (ask == LedAsk::keep) return image;
    const u32 shift = 8 * led;
    image &= ~(0xFFu << shift);
    return image | (ask == LedAsk::on ? LEDCTL_MODE_LED_ON : LEDCTL_MODE_LED_OFF) << shift;
}

}  // namespace

// ---- LEDs ------------------------------------------------------------------------------------------------------

void zuvo_apply_id_led_word(u16 id_led_word, u32 base, u32 *mode1, u32 *mode2) {
    *mode1 = base;
    *mode2 = base;
    // Nibble i of the word belongs to LED i, lowest nibble first. With word 0x0096 and base
    // 0x07061302, LED 0 has code 6 (on, off) and LED 1 code 9 (off, off), so mode 1 becomes
    // 0x07060F0E and mode 2 becomes 0x07060F0F. LEDs 2 and 3 have code 0 and keep their base
    // bytes.
    for (u32 i = 0; i < LEDS; ++i) {
        const LedCode &code = LED_CODES[(id_led_word >> (4 * i)) & 0xF];
        *mode1 = apply_led(*mode1, i, code.mode1);
        *mode2 = apply_led(*mode2, i, code.mode2);
    }
}

// ---- LED operations ----------------------------------------------------------------------------------------------

s32 zuvo_valid_led_default_generic(struct zuvo_hw *hw, u16 *data) {
    DEBUGFUNC("zuvo_valid_led_default_generic");
    const s32 ret = hw->nvm.ops.read(hw, NVM_ID_LED_SETTINGS, 1, data);
    if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: NVM Read Error\n");
    // A failed read, a word of all zeros and a word of all ones each end in the built-in default.
    // The caller gets success in every case, so it can use the word without testing it and learns
    // of a read failure from the debug output alone.
    if (ret != ZUVO_STATUS_SUCCESS || *data == 0x0000 || *data == 0xFFFF) *data = ID_LED_DEFAULT_M115;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_id_led_init_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_id_led_init_generic");
    struct zuvo_mac_info &mac = hw->mac;
    u16 data = 0;
    // This goes through the operation table, so a controller can supply its own check of the word.
    // With the null default of the NVM table, data stays 0, each LED gets code 0, and both mode
    // images equal the current register.
    const s32 ret = hw->nvm.ops.valid_led_default(hw, &data);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The register is read before any LED operation has changed it, because this value is both the
    // base of the two mode images and what zuvo_cleanup_led_generic writes back later.
    mac.ledctl_default = ZUVO_READ_REG(hw, ZUVO_LEDCTL);
    zuvo_apply_id_led_word(data, mac.ledctl_default, &mac.ledctl_mode1, &mac.ledctl_mode2);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_setup_led_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_setup_led_generic");
    // Guards against a direct call on a controller whose table names another setup routine:
    // nothing is written and the caller gets a configuration error.
    if (hw->mac.ops.setup_led != zuvo_setup_led_generic) return ZUVO_STATUS_CONFIG_ERROR;
    if (hw->phy.media_type == zuvo_media_type_fiber) {
        const u32 ledctl = ZUVO_READ_REG(hw, ZUVO_LEDCTL);
        // Fiber saves the register here, just before changing it, so that the cleanup restores the
        // state found at setup. Copper relies on the value saved by zuvo_id_led_init_generic.
        hw->mac.ledctl_default = ledctl;
        // LED 0 dark, neither inverted nor blinking.
        const u32 led0 = (ledctl & LEDCTL_FIBER_KEEP) | (LEDCTL_MODE_LED_OFF << LEDCTL_LED0_MODE_SHIFT);
        ZUVO_WRITE_REG(hw, ZUVO_LEDCTL, (ledctl & ~0xFFu) | led0);
    } else if (hw->phy.media_type == zuvo_media_type_copper) {
        // Copper starts identification in the off state. The image must have been built by
        // zuvo_id_led_init_generic beforehand. Media types other than fiber and copper leave the
        // register alone and still report success.
        ZUVO_WRITE_REG(hw, ZUVO_LEDCTL, hw->mac.ledctl_mode1);
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_cleanup_led_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_cleanup_led_generic");
    // Writes back the saved value whatever the media type, so one of the routines that fill
    // ledctl_default has to run first.
    ZUVO_WRITE_REG(hw, ZUVO_LEDCTL, hw->mac.ledctl_default);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_blink_led_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_blink_led_generic");
    u32 ledctl_blink = 0;
    if (hw->phy.media_type == zuvo_media_type_fiber) {
        // LED 0 lit and blinking, the others in mode 0.
        ledctl_blink = LEDCTL_LED0_BLINK | (LEDCTL_MODE_LED_ON << LEDCTL_LED0_MODE_SHIFT);
    } else {
        // Only the LEDs that are lit in the identification state blink; a lit LED reads dark when inverted.
        ledctl_blink = hw->mac.ledctl_mode2;
        for (u32 i = 0; i < LEDS; ++i) {
            const u32 shift = 8 * i;
            const u32 mode = (hw->mac.ledctl_mode2 >> shift) & LEDCTL_MODE_MASK;
            const bool inverted = ((hw->mac.ledctl_default >> shift) & LEDCTL_LED0_IVRT) != 0;
            // An LED counts as lit when its mode 2 code is 0x0E, or 0x0F if its default byte has
            // the inversion bit. The others keep their mode 2 byte and do not blink.
            if (mode != (inverted ? LEDCTL_MODE_LED_OFF : LEDCTL_MODE_LED_ON)) continue;
            // The mode is set to 0x0E even where the lit state was coded as 0x0F, and the blink
            // bit is added. A plain lit byte 0x0E thus becomes 0x8E.
            ledctl_blink &= ~(LEDCTL_MODE_MASK << shift);
            ledctl_blink |= (LEDCTL_LED0_BLINK | LEDCTL_MODE_LED_ON) << shift;
        }
    }
    ZUVO_WRITE_REG(hw, ZUVO_LEDCTL, ledctl_blink);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_led_on_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_led_on_generic");
    switch (hw->phy.media_type) {
    case zuvo_media_type_fiber: {
        u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
        // On fiber the LED hangs on software pin 0: SWDPIO0 makes the pin an output, and driving
        // it low lights the LED. zuvo_led_off_generic sets both bits and so drives it high.
        ctrl &= ~CTRL_SWDPIN0;
        ctrl |= CTRL_SWDPIO0;
        ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl);
        break;
    }
    case zuvo_media_type_copper: ZUVO_WRITE_REG(hw, ZUVO_LEDCTL, hw->mac.ledctl_mode2); break;
    default: break;
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_led_off_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_led_off_generic");
    switch (hw->phy.media_type) {
    case zuvo_media_type_fiber:
        ZUVO_WRITE_REG(hw, ZUVO_CTRL, ZUVO_READ_REG(hw, ZUVO_CTRL) | CTRL_SWDPIN0 | CTRL_SWDPIO0);
        break;
    case zuvo_media_type_copper: ZUVO_WRITE_REG(hw, ZUVO_LEDCTL, hw->mac.ledctl_mode1); break;
    default: break;
    }
    return ZUVO_STATUS_SUCCESS;
}

// ---- PCI and PCI-X bus --------------------------------------------------------------------------------------------

s32 zuvo_get_bus_info_pci_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_bus_info_pci_generic");
    struct zuvo_bus_info &bus = hw->bus;
    const u32 status = ZUVO_READ_REG(hw, ZUVO_STATUS);
    if (status & STATUS_PCIX_MODE) {
        bus.type = zuvo_bus_type_pcix;
        static constexpr zuvo_bus_speed pcix_speeds[4] = {zuvo_bus_speed_66, zuvo_bus_speed_100, zuvo_bus_speed_133,
                                                          zuvo_bus_speed_reserved};
        // Codes 0, 1 and 2 mean 66, 100 and 133 MHz, and code 3 is reported as reserved. A status
        // of 0x6000 has the PCI-X bit set and speed code 1, hence 100 MHz.
        bus.speed = pcix_speeds[(status & STATUS_PCIX_SPEED) >> STATUS_PCIX_SPEED_SHIFT];
    } else {
        bus.type = zuvo_bus_type_pci;
        bus.speed = (status & STATUS_PCI66) ? zuvo_bus_speed_66 : zuvo_bus_speed_33;
    }
    bus.width = (status & STATUS_BUS64) ? zuvo_bus_width_64 : zuvo_bus_width_32;
    // Called through the table after type, speed and width are filled in. The pointer is not
    // tested, so the MAC table must have this entry before bus information is requested.
    hw->mac.ops.set_lan_id(hw);
    return ZUVO_STATUS_SUCCESS;
}

void zuvo_pcix_mmrbc_workaround_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_pcix_mmrbc_workaround_generic");
    // The PCI-X registers are meaningful on a PCI-X bus alone, and bus.type is the value stored by
    // the bus information routine, which therefore has to run first.
    if (hw->bus.type != zuvo_bus_type_pcix) return;
    u16 pcix_cmd = 0, pcix_stat_hi = 0;
    zuvo_read_pci_cfg(hw, PCIX_COMMAND_REGISTER, &pcix_cmd);
    zuvo_read_pci_cfg(hw, PCIX_STATUS_REGISTER_HI, &pcix_stat_hi);
    const u16 cmd_mmrbc = static_cast<u16>((pcix_cmd & PCIX_COMMAND_MMRBC_MASK) >> PCIX_COMMAND_MMRBC_SHIFT);
    u16 stat_mmrbc = static_cast<u16>((pcix_stat_hi & PCIX_STATUS_HI_MMRBC_MASK) >> PCIX_STATUS_HI_MMRBC_SHIFT);
    // Code n stands for 512 bytes shifted left by n, so 2 is 2 KB and 3 is 4 KB. The limit is held
    // at 2 KB even when the status word allows 4 KB.
    if (stat_mmrbc == PCIX_STATUS_HI_MMRBC_4K) stat_mmrbc = PCIX_STATUS_HI_MMRBC_2K;
    // The setting is only ever lowered. With command code 3 and status code 3 the limit becomes 2
    // and the command field is rewritten as 2; with command code 1 nothing is written. The other
    // command bits are preserved.
    if (cmd_mmrbc > stat_mmrbc) {
        pcix_cmd = static_cast<u16>((pcix_cmd & ~PCIX_COMMAND_MMRBC_MASK) | stat_mmrbc << PCIX_COMMAND_MMRBC_SHIFT);
        zuvo_write_pci_cfg(hw, PCIX_COMMAND_REGISTER, &pcix_cmd);
    }
}

// ---- PCI Express bus mastering --------------------------------------------------------------------------------------

s32 zuvo_enable_pcie_master_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_enable_pcie_master_generic");
    // Other buses have nothing to enable here, which counts as success.
    if (hw->bus.type != zuvo_bus_type_pci_express) return ZUVO_STATUS_SUCCESS;
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ZUVO_READ_REG(hw, ZUVO_CTRL) & ~ZUVO_CTRL_GIO_MASTER_DISABLE);
    return ZUVO_STATUS_SUCCESS;
}

void zuvo_set_pcie_no_snoop_generic(struct zuvo_hw *hw, u32 no_snoop) {
    DEBUGFUNC("zuvo_set_pcie_no_snoop_generic");
    // A zero argument means leave the register as it is, so this routine cannot be used to clear
    // all the no-snoop bits.
    if (hw->bus.type != zuvo_bus_type_pci_express || no_snoop == 0) return;
    const u32 gcr = ZUVO_READ_REG(hw, ZUVO_GCR);
    // The six no-snoop bits are replaced as a group. The argument is not masked, so it must stay
    // within 0x3F or it would set other bits of the register.
    ZUVO_WRITE_REG(hw, ZUVO_GCR, (gcr & ~GCR_NO_SNOOP_ALL) | no_snoop);
}

// ---- Indirect 8-bit control registers and the adapter stop -------------------------------------------------------

s32 zuvo_write_8bit_ctrl_reg_generic(struct zuvo_hw *hw, u32 reg, u32 offset, u8 data) {
    DEBUGFUNC("zuvo_write_8bit_ctrl_reg_generic");
    // Address and data travel in one word, with the data in the low eight bits and the offset from
    // bit 8 up. Offset 0x12 with data 0x34 is written as 0x1234.
    ZUVO_WRITE_REG(hw, reg, (offset << 8) | data);
    for (u32 i = 0; i < CTRL_REG_POLLS; ++i) {
        // The delay comes before the first read, which gives the hardware time to take the command
        // before its ready bit is looked at.
        usec_delay(CTRL_REG_POLL_US);
        if (ZUVO_READ_REG(hw, reg) & CTRL_REG_READY) return ZUVO_STATUS_SUCCESS;
    }
    DEBUGOUT("%s: Reg %08x did not indicate ready\n", reg);
    return ZUVO_STATUS_PHY_ERROR;
}

void zuvo_stop_adapter(struct zuvo_hw *hw, bool *adapter_stopped) {
    DEBUGFUNC("zuvo_stop_adapter");
    if (*adapter_stopped) {
        DEBUGOUT("%s: Exiting because the adapter is already stopped!!!\n");
        return;
    }
    DEBUGOUT("%s: Masking off all interrupts\n");
    // Interrupts are masked before the reset, so none is raised while the hardware is being reset.
    // Each bit written as one masks its cause.
    ZUVO_WRITE_REG(hw, ZUVO_IMC, 0xFFFFFFFF);
    *adapter_stopped = true;
    // The flag is already set by now and the result is dropped, so the adapter counts as stopped
    // even if the reset fails or the table has no reset routine.
    if (hw->mac.ops.reset_hw != nullptr) (void)hw->mac.ops.reset_hw(hw);
}
