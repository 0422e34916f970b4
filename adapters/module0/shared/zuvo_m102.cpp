// The m102 family (m102, m102 rev 2, m108, m108 rev 2) with its integrated YRD PHY of the first revision:
// set-up and NVM geometry (Microwire or SPI), reset with the PHY script, initialisation, copper link, the DSP and
// FFE tuning that follows the link, cable length, low-power link-up, LEDs, and the m108's TTL and transmit FIFO
// workarounds.
#include "zuvo_osdep.h"

namespace {

constexpr u32 EECD_SIZE_LARGE = 0x400, EECD_TYPE_SPI = 0x2000;
constexpr u32 TCTL_EN = 0x2, TCTL_RESET_VALUE = 0x8;
constexpr u32 REG_TX_FIFO_SIZE = 0x1000;
constexpr u32 TDH = 0x3810, TDT = 0x3818, TDFH = 0x3410, TDFT = 0x3418, TDFHS = 0x3420, TDFTS = 0x3428;
constexpr u32 MANC_ARP_EN = 0x2000;
constexpr u32 LEDCTL_RESET_MASK = 0x0F00, LEDCTL_RESET_SET = 0x07000300;
constexpr u32 TXDCTL_KEEP = 0xFEC0FFFF, TXDCTL_SET = 0x01010000;
constexpr u16 NVM_SPI_SIZE_WORD = 0x12, NVM_SPI_SIZE_MASK = 0x1C00, NVM_SPI_SIZE_SHIFT = 10;

// YRD registers.
constexpr u32 YRD_CONTROL = 0, YRD_LP_ABILITY = 5, YRD_AUTONEG_EXP = 6, YRD_1000T_STATUS = 10;
constexpr u32 YRD_PORT_CONFIG = 16, YRD_POWER_CONFIG = 20;
constexpr u32 YRD_TTL = 0x1F33, YRD_FFE = 0x1F35, YRD_DSP_ACCESS = 0x2F5B;
constexpr u32 YRD_M108_FINE_COARSE = 0x20D0, YRD_M108_CORRECTION = 0x20D1, YRD_M108_TUNED = 0x20DC,
              YRD_M108_APPLY = 0x20DE;
constexpr u32 yrd_cable_length_registers[] = {0x1172, 0x1272, 0x1472, 0x1872};
constexpr u32 yrd_dsp_registers[] = {0x1171, 0x1271, 0x1471, 0x1871};
// In the standard control register, 0x0140 selects 1000 Mb/s full duplex with negotiation off.
// 0x3300 turns negotiation on and restarts it, which is how both users of these values leave the
// forced state.
constexpr u16 YRD_CONTROL_FORCED_1000 = 0x0140, YRD_CONTROL_RESTART_AN = 0x3300, YRD_DSP_ACCESS_OPEN = 0x0003;
constexpr u16 YRD_FFE_DEFAULT = 0x002A, YRD_FFE_IDLE_ERRORS = 0x0069;
constexpr u16 YRD_LP_10_FULL = 0x40, YRD_LP_100_FULL = 0x100, YRD_EXP_LP_AN_ABLE = 0x1, YRD_EXP_PAR_DET_FAULT = 0x10;
constexpr u16 YRD_SMART_SPEED = 0x80, YRD_POWER_LPLU = 0x10, YRD_POWER_LED_BIT = 0x20;
constexpr u16 YRD_DSP_A1000_MASK = 0xC000, YRD_DSP_RESTORE_KEEP = 0x3FFF, YRD_DSP_RESTORE_SET = 0x8000;
constexpr u16 YRD_CORRECTION_DONE = 0x0100;
constexpr u16 YRD_MIN_CABLE_FOR_DSP = 50, YRD_IDLE_ERROR_LIMIT = 5;
constexpr u32 FFE_POLLS_FIRST = 20, FFE_POLLS_ERRORS = 100;
constexpr u16 TTL_COUNTER_LIMIT = 10;
constexpr u32 M102_STAT_REGISTERS = 21;
// 31 is a 16-byte header plus 15 for rounding up to a multiple of 16. A 60-byte packet gives 91,
// masked down to 80, which is 76 rounded up.
constexpr u32 FIFO_HEADER = 31, FIFO_ALIGN = 0xFFF0, FIFO_WRAP_MIN_PACKET = 1024, FIFO_WRAP_SLACK = 992;

// The PHY script by MAC type: the first silicon of each MAC and the second revision differ.
struct ScriptWrite {
    u32 reg;
    u16 value;
};
// The writes are sent in table order by zuvo_phy_init_script_m102, with the DSP registers opened
// beforehand.
constexpr ScriptWrite script_first_revision[] = {
    {0x1F95, 0x0001}, {0x1F71, 0xBD21}, {0x1F79, 0x0018}, {0x1F30, 0x1600}, {0x1F31, 0x0014},
    {0x1F32, 0x161C}, {0x1F94, 0x0003}, {0x1F96, 0x003F}, {0x2010, 0x0008},
};
constexpr ScriptWrite script_second_revision[] = {{0x1F73, 0x0099}};

bool first_revision(const struct zuvo_hw *hw) { return hw->mac.type == zuvo_m102 || hw->mac.type == zuvo_m108; }
bool second_revision(const struct zuvo_hw *hw) {
    return hw->mac.type == zuvo_m102_rev_2 || hw->mac.type == zuvo_m108_rev_2;
}
bool m108_kind(const struct zuvo_hw *hw) { return hw->mac.type == zuvo_m108 || hw->mac.type == zuvo_m108_rev_2; }
bool yrd(const struct zuvo_hw *hw) { return hw->phy.type == zuvo_phy_yrd; }
// Returns a reference, so assignments through it change the state kept in hw and last from one
// call to the next.
zuvo_dev_spec_m102 &specific(struct zuvo_hw *hw) { return hw->dev_spec._m102; }

// Both wrappers go through the ops table without a null check, so zuvo_init_phy_params_m102 must
// have run first.
s32 read_phy(struct zuvo_hw *hw, u32 reg, u16 *value) { return hw->phy.ops.read_reg(hw, reg, value); }
s32 write_phy(struct zuvo_hw *hw, u32 reg, u16 value) { return hw->phy.ops.write_reg(hw, reg, value); }

// Bits 8 to 11 are replaced by 3 and bits 24 to 26 are set; the rest keeps its value. For example,
// 0x00000C00 becomes 0x07000300.
void set_reset_led_control(struct zuvo_hw *hw) {
    const u32 ledctl = ZUVO_READ_REG(hw, ZUVO_LEDCTL);
    ZUVO_WRITE_REG(hw, ZUVO_LEDCTL, (ledctl & ~LEDCTL_RESET_MASK) | LEDCTL_RESET_SET);
}

// The DSP registers opened (0x2F5B = 3, the PHY forced to 1000 full), `change` run, autonegotiation restarted and
// 0x2F5B restored. Any failed access returns its status at once.
template <typename Change>
s32 with_dsp_open(struct zuvo_hw *hw, Change change) {
    u16 saved = 0;
    s32 ret = read_phy(hw, YRD_DSP_ACCESS, &saved);
    if (ret == ZUVO_STATUS_SUCCESS) ret = write_phy(hw, YRD_DSP_ACCESS, YRD_DSP_ACCESS_OPEN);
    // Until this point the PHY has not been forced to a speed, so a failure can return without
    // restarting negotiation.
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    msec_delay(20);
    ret = write_phy(hw, YRD_CONTROL, YRD_CONTROL_FORCED_1000);
    // The change runs only when the forced mode was accepted, but the clean-up below runs either
    // way.
    if (ret == ZUVO_STATUS_SUCCESS) ret = change();
    // Once the access is open, autonegotiation is restarted and the access register gets its value back whatever
    // failed in between: a PHY left forced to 1000 Mb/s without negotiation would not link again.
    const s32 restarted = write_phy(hw, YRD_CONTROL, YRD_CONTROL_RESTART_AN);
    msec_delay(20);
    const s32 restored = write_phy(hw, YRD_DSP_ACCESS, saved);
    // The earliest failure wins: first the forced write or the change, then the restart, then the
    // restore.
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return restarted != ZUVO_STATUS_SUCCESS ? restarted : restored;
}

}  // namespace

// Metres by the YRD PHY's cable-length index: no index below 8 on a short cable, about 1.25 m an index above.
const u16 zuvo_yrd_cable_length_table[128] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 5, 6, 7, 8,  // 0-15
    10, 11, 12, 13, 15, 16, 17, 18, 20, 21, 22, 23, 25, 26, 27, 28,  // 16-31
    30, 31, 32, 33, 35, 36, 37, 38, 40, 41, 42, 43, 45, 46, 47, 48,  // 32-47
    50, 51, 52, 53, 55, 56, 57, 58, 60, 61, 62, 63, 65, 66, 67, 68,  // 48-63
    70, 71, 72, 73, 75, 76, 77, 78, 80, 81, 82, 83, 85, 86, 87, 88,  // 64-79
    90, 91, 92, 93, 95, 96, 97, 98, 100, 101, 102, 103, 105, 106, 107, 108,  // 80-95
    110, 111, 112, 113, 115, 116, 117, 118, 120, 121, 122, 123, 125, 126, 127, 128,  // 96-111
    130, 131, 132, 133, 135, 136, 137, 138, 140, 141, 142, 143, 145, 146, 147, 148,  // 112-127
};

// ---- Set-up ---------------------------------------------------------------------------------------------------

void zuvo_init_function_pointers_m102(struct zuvo_hw *hw) {
    // Only the init_params hooks are set here. The reset, link and PHY operations appear once
    // those hooks have been called.
    DEBUGFUNC("zuvo_init_function_pointers_m102");
    hw->mac.ops.init_params = zuvo_init_mac_params_m102;
    hw->nvm.ops.init_params = zuvo_init_nvm_params_m102;
    hw->phy.ops.init_params = zuvo_init_phy_params_m102;
}

s32 zuvo_init_mac_params_m102(struct zuvo_hw *hw) {
    struct zuvo_mac_operations &ops = hw->mac.ops;
    DEBUGFUNC("zuvo_init_mac_params_m102");
    hw->phy.media_type = zuvo_media_type_copper;
    hw->mac.mta_reg_count = 128;
    hw->mac.rar_entry_count = 15;
    hw->mac.asf_firmware_present = true;
    ops.get_bus_info = zuvo_get_bus_info_pci_generic;
    ops.set_lan_id = zuvo_set_lan_id_single_port;
    ops.reset_hw = zuvo_reset_hw_m102;
    ops.init_hw = zuvo_init_hw_m102;
    ops.setup_link = zuvo_setup_link_generic;
    ops.setup_physical_interface = zuvo_setup_copper_link_m102;
    // The link check and the speed query are family versions. The check drives the DSP and FFE
    // tuning, and the query corrects duplex after a downshift.
    ops.check_for_link = zuvo_check_for_link_m102;
    ops.get_link_up_info = zuvo_get_link_up_info_m102;
    ops.update_mc_addr_list = zuvo_update_mc_addr_list_generic;
    ops.write_vfta = zuvo_write_vfta_generic;
    ops.clear_vfta = zuvo_clear_vfta_generic;
    ops.id_led_init = zuvo_id_led_init_generic;
    ops.setup_led = zuvo_setup_led_m102;
    ops.cleanup_led = zuvo_cleanup_led_m102;
    ops.led_on = zuvo_led_on_generic;
    ops.led_off = zuvo_led_off_generic;
    ops.clear_hw_cntrs = zuvo_clear_hw_cntrs_m102;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_init_nvm_params_m102(struct zuvo_hw *hw) {
    struct zuvo_nvm_info &nvm = hw->nvm;
    DEBUGFUNC("zuvo_init_nvm_params_m102");
    const u32 eecd = ZUVO_READ_REG(hw, ZUVO_EECD);
    // The type and size bits in EECD are the starting point. An override in the switch below
    // replaces both of them, never just one.
    bool spi = (eecd & EECD_TYPE_SPI) != 0, large = (eecd & EECD_SIZE_LARGE) != 0;
    switch (nvm.override) {
    case zuvo_nvm_override_spi_small: spi = true, large = false; break;
    case zuvo_nvm_override_spi_large: spi = true, large = true; break;
    case zuvo_nvm_override_microwire_small: spi = false, large = false; break;
    case zuvo_nvm_override_microwire_large: spi = false, large = true; break;
    default: break;
    }
    nvm.ops.acquire = zuvo_acquire_nvm_generic;
    nvm.ops.release = zuvo_release_nvm_generic;
    nvm.ops.update = zuvo_update_nvm_checksum_generic;
    nvm.ops.valid_led_default = zuvo_valid_led_default_generic;
    nvm.ops.validate = zuvo_validate_nvm_checksum_generic;
    if (!spi) {
        nvm.type = zuvo_nvm_eeprom_microwire;
        // As with any serial part, the address width has to match the capacity: 6 bits for 64
        // words and 8 bits for 256.
        nvm.address_bits = large ? 8 : 6;
        nvm.word_size = large ? 256 : 64;
        nvm.delay_usec = 50;
        nvm.opcode_bits = 3;
        nvm.ops.read = zuvo_read_nvm_microwire;
        nvm.ops.write = zuvo_write_nvm_microwire;
        return ZUVO_STATUS_SUCCESS;
    }
    nvm.type = zuvo_nvm_eeprom_spi;
    nvm.address_bits = large ? 16 : 8;
    nvm.page_size = large ? 32 : 8;
    nvm.delay_usec = 1;
    nvm.opcode_bits = 8;
    // This is a provisional size, set before the read below because the real size is stored in the
    // part itself. Word 0x12, which is 18, lies within 64 words.
    nvm.word_size = 64;
    nvm.ops.read = zuvo_read_nvm_spi;
    nvm.ops.write = zuvo_write_nvm_spi;
    u16 size_word = 0;
    const s32 ret = zuvo_read_nvm_spi(hw, NVM_SPI_SIZE_WORD, 1, &size_word);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The three-bit field at bits 10 to 12 gives a power of two. A word of 0x0800 yields 2, hence
    // 1 << 9 = 512 words, and the largest field, 7, yields 16384, which still fits in u16. Zero
    // keeps the provisional 64.
    const u16 size = static_cast<u16>((size_word & NVM_SPI_SIZE_MASK) >> NVM_SPI_SIZE_SHIFT);
    if (size != 0) nvm.word_size = static_cast<u16>(1u << (size + 7));
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_init_phy_params_m102(struct zuvo_hw *hw) {
    struct zuvo_phy_info &phy = hw->phy;
    DEBUGFUNC("zuvo_init_phy_params_m102");
    phy.addr = 1;
    phy.autoneg_mask = 0x2F;
    phy.reset_delay_us = 10000;
    phy.type = zuvo_phy_yrd;
    phy.ops.check_polarity = zuvo_check_polarity_yrd;
    phy.ops.force_speed_duplex = zuvo_phy_force_speed_duplex_yrd;
    phy.ops.get_cable_length = zuvo_get_cable_length_yrd_m102;
    phy.ops.get_cfg_done = zuvo_get_cfg_done_generic;
    phy.ops.get_info = zuvo_get_phy_info_yrd;
    phy.ops.read_reg = zuvo_read_phy_reg_yrd;
    phy.ops.write_reg = zuvo_write_phy_reg_yrd;
    phy.ops.reset = zuvo_phy_hw_reset_m102;
    phy.ops.set_d3_lplu_state = zuvo_set_d3_lplu_state_m102;
    phy.ops.power_up = zuvo_power_up_phy_copper;
    phy.ops.power_down = zuvo_power_down_phy_copper_m102;
    const s32 ret = zuvo_get_phy_id(hw);
    // A failed ID read returns its own status. ZUVO_STATUS_PHY_ERROR is reported here only when
    // the read worked but found a different PHY.
    if (ret == ZUVO_STATUS_SUCCESS && phy.id != ZUVO_PHY_ID_YRD_1) return ZUVO_STATUS_PHY_ERROR;
    return ret;
}

// ---- Settings -----------------------------------------------------------------------------------------------

void zuvo_set_ttl_workaround_state_m102(struct zuvo_hw *hw, bool state) {
    DEBUGFUNC("zuvo_set_ttl_workaround_state_m102");
    // Second-revision parts ignore the request silently. zuvo_ttl_workaround_enabled_m102 repeats
    // the type test, so it reports false for them whatever the flag holds.
    if (first_revision(hw)) specific(hw).ttl_workaround = state;
}

bool zuvo_ttl_workaround_enabled_m102(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_ttl_workaround_enabled_m102");
    return first_revision(hw) && specific(hw).ttl_workaround;
}

// Stores the state only; no PHY register is written. zuvo_config_dsp_after_link_change_m102 acts
// on it at the next link change.
s32 zuvo_set_dsp_config_m102(struct zuvo_hw *hw, zuvo_dsp_config value) {
    DEBUGFUNC("zuvo_set_dsp_config_m102");
    if (!yrd(hw)) {
        DEBUGOUT("%s: Supported only on YRD (Rev 1) PHY.\n");
        return ZUVO_STATUS_SUCCESS;
    }
    specific(hw).dsp_config = value;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_get_dsp_config_m102(struct zuvo_hw *hw, zuvo_dsp_config *out) {
    DEBUGFUNC("zuvo_get_dsp_config_m102");
    // With another PHY the function still reports success but leaves *out untouched, so the caller
    // should give it a value beforehand.
    if (!yrd(hw)) {
        DEBUGOUT("%s: Supported only on YRD (Rev 1) PHY.\n");
        return ZUVO_STATUS_SUCCESS;
    }
    *out = static_cast<zuvo_dsp_config>(specific(hw).dsp_config);
    return ZUVO_STATUS_SUCCESS;
}

// Storing the enabled state lets the next gigabit link-up on a short cable run the idle-error
// check. Storing the active state makes the next link loss write the default FFE value.
s32 zuvo_set_ffe_config_m102(struct zuvo_hw *hw, zuvo_ffe_config value) {
    DEBUGFUNC("zuvo_set_ffe_config_m102");
    if (!yrd(hw)) {
        DEBUGOUT("%s: Supported only on YRD (Rev 1) PHY.\n");
        return ZUVO_STATUS_SUCCESS;
    }
    specific(hw).ffe_config = value;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_get_ffe_config_m102(struct zuvo_hw *hw, zuvo_ffe_config *out) {
    DEBUGFUNC("zuvo_get_ffe_config_m102");
    if (!yrd(hw)) {
        DEBUGOUT("%s: Supported only on YRD (Rev 1) PHY.\n");
        return ZUVO_STATUS_SUCCESS;
    }
    *out = static_cast<zuvo_ffe_config>(specific(hw).ffe_config);
    return ZUVO_STATUS_SUCCESS;
}

// This flag gates zuvo_phy_init_script_m102, which does nothing while it is false. It has to be
// set before the reset that should run the script.
s32 zuvo_init_script_state_m102(struct zuvo_hw *hw, bool state) {
    DEBUGFUNC("zuvo_init_script_state_m102");
    if (!yrd(hw)) {
        DEBUGOUT("%s: Initialization script not necessary.\n");
        return ZUVO_STATUS_SUCCESS;
    }
    specific(hw).phy_init_script = state;
    return ZUVO_STATUS_SUCCESS;
}

// ---- Reset and initialisation ---------------------------------------------------------------------------------

s32 zuvo_reset_hw_m102(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_reset_hw_m102");
    DEBUGOUT("%s: Masking off all interrupts\n");
    ZUVO_WRITE_REG(hw, ZUVO_IMC, 0xFFFFFFFF);
    ZUVO_WRITE_REG(hw, ZUVO_RCTL, 0);
    ZUVO_WRITE_REG(hw, ZUVO_TCTL, TCTL_RESET_VALUE);
    ZUVO_WRITE_FLUSH(hw);
    // The software copy of the FIFO head goes back to zero along with the hardware that is about
    // to be reset.
    specific(hw).tx_fifo_head = 0;
    msec_delay(10);
    // Read once, before the PHY reset bit is added. The global reset below is built from this same
    // value, so it no longer carries the PHY reset bit.
    const u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    if (first_revision(hw)) {
        ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl | ZUVO_CTRL_PHY_RST);
        ZUVO_WRITE_FLUSH(hw);
        msec_delay(5);
    }
    DEBUGOUT("%s: Issuing a global reset to m102/m108 MAC\n");
    // The m108 kinds take the reset as an ordinary register write, while the m102 kinds take it
    // through the I/O port pair. Only the latter reports a failure, and it returns before the
    // steps below.
    if (m108_kind(hw)) {
        ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl | ZUVO_CTRL_RST);
    } else {
        const s32 ret = zuvo_write_reg_io(hw, ZUVO_CTRL, ctrl | ZUVO_CTRL_RST);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    msec_delay(20);
    ZUVO_WRITE_REG(hw, ZUVO_MANC, ZUVO_READ_REG(hw, ZUVO_MANC) & ~MANC_ARP_EN);
    // The script and the LED setting come after the global reset, since a reset would undo them.
    // The script's status is dropped, so a PHY error there does not fail the MAC reset.
    if (first_revision(hw)) {
        (void)zuvo_phy_init_script_m102(hw);
        set_reset_led_control(hw);
    }
    DEBUGOUT("%s: Masking off all interrupts\n");
    ZUVO_WRITE_REG(hw, ZUVO_IMC, 0xFFFFFFFF);
    (void)ZUVO_READ_REG(hw, ZUVO_ICR);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_init_hw_m102(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_hw_m102");
    if (hw->mac.ops.id_led_init(hw) != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: Error initializing identification LED\n");
    // Keeps the PHY power register as it was, so that zuvo_cleanup_led_m102 has a value to
    // restore. A failure here stops initialisation before the address filters and the link are
    // touched.
    s32 ret = read_phy(hw, YRD_POWER_CONFIG, &specific(hw).spd_default);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    const u32 fifo = ZUVO_READ_REG(hw, REG_TX_FIFO_SIZE);
    // The upper half is scaled to bytes for comparison with packet lengths, while the lower half
    // becomes the value later written to the FIFO pointers. For example, 0x00100030 gives a size
    // of 16384 and a start of 6144.
    specific(hw).tx_fifo_size = (fifo >> 16) * 1024;
    specific(hw).tx_fifo_start = (fifo & 0xFFFF) * 128;
    DEBUGOUT("%s: Initializing the IEEE VLAN\n");
    hw->mac.ops.clear_vfta(hw);
    zuvo_init_rx_addrs_generic(hw, hw->mac.rar_entry_count);
    DEBUGOUT("%s: Zeroing the MTA\n");
    for (u32 i = 0; i < hw->mac.mta_reg_count; ++i) {
        ZUVO_WRITE_REG_ARRAY(hw, ZUVO_MTA, i, 0);
        ZUVO_WRITE_FLUSH(hw);
    }
    // The status is kept while the descriptor threshold and the counters are still set up, so a
    // link failure leaves the rest of the MAC initialised.
    ret = hw->mac.ops.setup_link(hw);
    // The keep mask clears bits 16 to 21 and bit 24. The set value then puts 1 into the six-bit
    // field and turns bit 24 on.
    ZUVO_WRITE_REG(hw, ZUVO_TXDCTL, (ZUVO_READ_REG(hw, ZUVO_TXDCTL) & TXDCTL_KEEP) | TXDCTL_SET);
    zuvo_clear_hw_cntrs_m102(hw);
    return ret;
}

void zuvo_clear_hw_cntrs_m102(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_clear_hw_cntrs_m102");
    zuvo_clear_hw_cntrs_base_generic(hw);
    zuvo_read_stat_registers(hw, M102_STAT_REGISTERS);
}

// Opens the DSP registers, forces 1000 Mb/s, sends the writes for the MAC type, then restarts
// negotiation and restores the access register. On zuvo_m108 it goes on to a tuning correction.
s32 zuvo_phy_init_script_m102(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_phy_init_script_m102");
    if (!specific(hw).phy_init_script) return ZUVO_STATUS_SUCCESS;
    msec_delay(20);
    u16 saved = 0;
    // The status of this read is the one returned at the end. The accesses after it are best
    // effort, so that the sequence always reaches the restart of negotiation.
    const s32 ret = read_phy(hw, YRD_DSP_ACCESS, &saved);
    (void)write_phy(hw, YRD_DSP_ACCESS, YRD_DSP_ACCESS_OPEN);
    msec_delay(20);
    (void)write_phy(hw, YRD_CONTROL, YRD_CONTROL_FORCED_1000);
    msec_delay(5);
    if (first_revision(hw)) {
        for (const ScriptWrite &w : script_first_revision) (void)write_phy(hw, w.reg, w.value);
    } else if (second_revision(hw)) {
        for (const ScriptWrite &w : script_second_revision) (void)write_phy(hw, w.reg, w.value);
    }
    (void)write_phy(hw, YRD_CONTROL, YRD_CONTROL_RESTART_AN);
    msec_delay(20);
    (void)write_phy(hw, YRD_DSP_ACCESS, saved);
    if (hw->mac.type == zuvo_m108) {
        u16 correction = 0;
        // Bit 0x0100 marks a correction that is already in place, and a second one is then
        // skipped. A failed read skips it as well.
        if (read_phy(hw, YRD_M108_CORRECTION, &correction) == ZUVO_STATUS_SUCCESS &&
            (correction & YRD_CORRECTION_DONE) == 0) {
            u16 value = 0;
            (void)read_phy(hw, YRD_M108_FINE_COARSE, &value);
            // Fine sits in bits 7 to 11 and coarse in bits 4 to 6. For 0x0A50, coarse 0x50 is
            // above 0x40, so it drops to 0x40 and fine goes from 0x0A00 to 0x0980, which together
            // give 0x09C0.
            u16 fine = value & 0x0F80, coarse = value & 0x0070;
            if (coarse > 0x40) {
                coarse = static_cast<u16>(coarse - 0x10);
                fine = static_cast<u16>(fine - 0x80);
            } else if (coarse == 0x40) {
                // At exactly 0x40 coarse stays and fine alone drops, so 0x0A40 ends as 0x0540. The
                // masks in the write below keep a borrow from a small fine value out of the top
                // four bits.
                fine = static_cast<u16>(fine - 0x500);
            }
            (void)write_phy(hw, YRD_M108_TUNED,
                            static_cast<u16>((value & 0xF000) | (fine & 0x0F80) | (coarse & 0x0070)));
            (void)write_phy(hw, YRD_M108_APPLY, 0x0002);
        }
    }
    return ret;
}

s32 zuvo_phy_hw_reset_m102(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_phy_hw_reset_m102");
    const s32 ret = zuvo_phy_hw_reset_generic(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    (void)zuvo_phy_init_script_m102(hw);
    if (first_revision(hw)) set_reset_led_control(hw);
    return ZUVO_STATUS_SUCCESS;
}

// ---- Link ------------------------------------------------------------------------------------------------------

s32 zuvo_setup_copper_link_m102(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_setup_copper_link_m102");
    const u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, (ctrl | ZUVO_CTRL_SLU) & ~(ZUVO_CTRL_FRCSPD | ZUVO_CTRL_FRCDPX));
    // Allows the PHY to be reset during the set-up that follows.
    hw->phy.reset_disable = false;
    // On the first revisions DSP tuning stays off, so the link-up code never activates it, and
    // mdix is fixed at 1. The second revisions begin in the enabled state, which waits for a long
    // gigabit cable.
    if (first_revision(hw)) {
        specific(hw).dsp_config = zuvo_dsp_config_disabled;
        hw->phy.mdix = 1;
    } else {
        specific(hw).dsp_config = zuvo_dsp_config_enabled;
    }
    const s32 ret = zuvo_copper_link_setup_yrd(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // An FFE adjustment left from an earlier link goes back to enabled, so that the next link is
    // measured afresh.
    if (hw->mac.autoneg && specific(hw).ffe_config == zuvo_ffe_config_active) specific(hw).ffe_config = zuvo_ffe_config_enabled;
    set_reset_led_control(hw);
    return zuvo_setup_copper_link_generic(hw);
}

s32 zuvo_check_for_link_m102(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_check_for_link_m102");
    // The flag means that a link change is waiting to be examined. While it is false the function
    // does not touch the PHY.
    if (!hw->mac.get_link_status) return ZUVO_STATUS_SUCCESS;
    bool link = false;
    s32 ret = zuvo_phy_has_link_generic(hw, 1, 0, &link);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Without a link the flag stays set, so each later call checks again. The tuning of the lost
    // link is undone on the way out.
    if (!link) return zuvo_config_dsp_after_link_change_m102(hw, false);
    hw->mac.get_link_status = false;
    (void)zuvo_check_downshift_generic(hw);
    // With a forced speed there is no negotiated result to configure flow control from. The caller
    // gets a configuration error although the link is up and the flag has already been cleared.
    if (!hw->mac.autoneg) return ZUVO_STATUS_CONFIG_ERROR;
    (void)zuvo_config_dsp_after_link_change_m102(hw, true);
    // Tuning and collision distance come first, and the flow-control status is the one returned. A
    // tuning failure does not bring down a working link.
    hw->mac.ops.config_collision_dist(hw);
    ret = zuvo_config_fc_after_link_up_generic(hw);
    if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: Error configuring flow control\n");
    return ret;
}

// Each feature moves between two states: enabled means ready to tune, and activated or active
// means that registers were changed. Link loss takes a changed feature back to enabled, and
// disabled features are left alone.
s32 zuvo_config_dsp_after_link_change_m102(struct zuvo_hw *hw, bool link_up) {
    DEBUGFUNC("zuvo_config_dsp_after_link_change_m102");
    zuvo_dev_spec_m102 &s = specific(hw);
    if (!link_up) {
        if (s.dsp_config == zuvo_dsp_config_activated) {
            const s32 ret = with_dsp_open(hw, [hw] {
                for (u32 reg : yrd_dsp_registers) {
                    // The cast of the inverted mask gives 0xC000, so bits 14 and 15 are cleared
                    // and then only bit 15 is set. The lower 14 bits keep their value.
                    const s32 r = zuvo_phy_modify_m111(hw, reg, static_cast<u16>(~YRD_DSP_RESTORE_KEEP),
                                                       YRD_DSP_RESTORE_SET);
                    if (r != ZUVO_STATUS_SUCCESS) return r;
                }
                return ZUVO_STATUS_SUCCESS;
            });
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
            // The state changes only after every register was restored, so a failure leaves it
            // activated and the next check without a link tries again.
            s.dsp_config = zuvo_dsp_config_enabled;
        }
        if (s.ffe_config == zuvo_ffe_config_active) {
            const s32 ret = with_dsp_open(hw, [hw] { return write_phy(hw, YRD_FFE, YRD_FFE_DEFAULT); });
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
            s.ffe_config = zuvo_ffe_config_enabled;
        }
        return ZUVO_STATUS_SUCCESS;
    }
    u16 speed = 0, duplex = 0;
    s32 ret = hw->mac.ops.get_link_up_info(hw, &speed, &duplex);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: Error getting link speed and duplex\n");
        return ret;
    }
    // All tuning below concerns gigabit links. At 10 or 100 Mb/s the states stay as they are.
    if (speed != 1000) return ZUVO_STATUS_SUCCESS;
    // Fills in min_cable_length, which decides between the two branches below: DSP tuning from 50
    // m upwards and the FFE check under it.
    ret = hw->phy.ops.get_cable_length(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The minimum is 10 m below the table value, so with zuvo_get_cable_length_yrd_m102 installed
    // this needs a length of at least 60 m, which the table reaches at index 56.
    if (s.dsp_config == zuvo_dsp_config_enabled && hw->phy.min_cable_length >= YRD_MIN_CABLE_FOR_DSP) {
        for (u32 reg : yrd_dsp_registers) {
            ret = zuvo_phy_modify_m111(hw, reg, YRD_DSP_A1000_MASK, 0);
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
        }
        s.dsp_config = zuvo_dsp_config_activated;
    }
    if (s.ffe_config == zuvo_ffe_config_enabled && hw->phy.min_cable_length < YRD_MIN_CABLE_FOR_DSP) {
        u16 idle = 0;
        // The idle-error count in this standard register clears when read. This first read throws
        // away errors gathered before the measurement.
        ret = read_phy(hw, YRD_1000T_STATUS, &idle);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        u32 sum = 0, limit = FFE_POLLS_FIRST;
        // A quiet link is left after 20 polls of about 1 ms. The first error stretches the loop to
        // 100 polls, and the sixth error in total switches the FFE value and ends it.
        for (u32 i = 0; i < limit; ++i) {
            usec_delay(1000);
            ret = read_phy(hw, YRD_1000T_STATUS, &idle);
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
            sum += idle & 0xFF;
            if (sum != 0) limit = FFE_POLLS_ERRORS;
            if (sum > YRD_IDLE_ERROR_LIMIT) {
                s.ffe_config = zuvo_ffe_config_active;
                return write_phy(hw, YRD_FFE, YRD_FFE_IDLE_ERRORS);
            }
        }
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_get_cable_length_yrd_m102(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_cable_length_yrd_m102");
    u32 sum = 0, minimum = 0xFFFF;
    for (u32 reg : yrd_cable_length_registers) {
        u16 value = 0;
        const s32 ret = read_phy(hw, reg, &value);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        // The upper nine bits form the index, so it could reach 511. Rejecting 0 and anything from
        // 127 up keeps the averages below inside the 128-entry table.
        const u32 index = value >> 7;
        if (index == 0 || index >= 127) return ZUVO_STATUS_PHY_ERROR;
        sum += index;
        if (index < minimum) minimum = index;
    }
    // On shorter cables, with an average index under 50, the lowest reading is dropped. Readings
    // of 10, 40, 42 and 44 sum to 136, and (136 - 10) / 3 = 42, which the table maps to 42 m.
    // Otherwise all four are averaged.
    const u32 index = sum < 200 ? (sum - minimum) / 3 : sum / 4;
    const u16 length = zuvo_yrd_cable_length_table[index];
    // The result is a band of 10 m either way, cut off at zero so that the unsigned value cannot
    // wrap. A length of 42 gives 32 to 52, while a length of 8 gives 0 to 18 and a midpoint of 9.
    hw->phy.min_cable_length = length > 10 ? static_cast<u16>(length - 10) : 0;
    hw->phy.max_cable_length = static_cast<u16>(length + 10);
    hw->phy.cable_length = static_cast<u16>((hw->phy.min_cable_length + hw->phy.max_cable_length) / 2);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_get_link_up_info_m102(struct zuvo_hw *hw, u16 *speed, u16 *duplex) {
    DEBUGFUNC("zuvo_get_link_up_info_m102");
    s32 ret = zuvo_get_speed_and_duplex_copper_generic(hw, speed, duplex);
    // The generic result stands unless the PHY fell back to a lower speed. Only then can the
    // reported duplex disagree with what the partner offered.
    if (ret != ZUVO_STATUS_SUCCESS || !hw->phy.speed_downgraded) return ret;
    u16 expansion = 0;
    ret = read_phy(hw, YRD_AUTONEG_EXP, &expansion);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // A partner that does not negotiate cannot agree to full duplex, so the link is reported as
    // half duplex, which is written as 1.
    if ((expansion & YRD_EXP_LP_AN_ABLE) == 0) {
        *duplex = 1;
        return ZUVO_STATUS_SUCCESS;
    }
    u16 partner = 0;
    ret = read_phy(hw, YRD_LP_ABILITY, &partner);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The partner must offer full duplex at the very speed in use. At 100 Mb/s without bit 0x100
    // in its abilities, duplex becomes half even if it offers full duplex at 10.
    if ((*speed == 100 && !(partner & YRD_LP_100_FULL)) || (*speed == 10 && !(partner & YRD_LP_10_FULL))) *duplex = 1;
    return ZUVO_STATUS_SUCCESS;
}

// A failed read of the power register returns before anything is written.
s32 zuvo_set_d3_lplu_state_m102(struct zuvo_hw *hw, bool active) {
    DEBUGFUNC("zuvo_set_d3_lplu_state_m102");
    // Only the second revisions keep this setting in the YRD power register; the others use the
    // generic routine.
    if (!second_revision(hw)) return zuvo_set_d3_lplu_state_generic(hw, active);
    u16 power = 0;
    s32 ret = read_phy(hw, YRD_POWER_CONFIG, &power);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    if (active) {
        const u16 advertised = hw->phy.autoneg_advertised;
        // Low-power link-up is entered only for these three advertisement sets. Any other set,
        // such as 0x20 alone, leaves the registers unchanged and still returns success.
        if (advertised != 0x2F && advertised != 0x0F && advertised != 0x03) return ZUVO_STATUS_SUCCESS;
        ret = write_phy(hw, YRD_POWER_CONFIG, static_cast<u16>(power | YRD_POWER_LPLU));
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        // Smart speed is turned off while low-power link-up is active. The path below applies the
        // configured choice when it is switched off again.
        return zuvo_phy_modify_m111(hw, YRD_PORT_CONFIG, YRD_SMART_SPEED, 0);
    }
    ret = write_phy(hw, YRD_POWER_CONFIG, static_cast<u16>(power & ~YRD_POWER_LPLU));
    // The default setting leaves the smart-speed bit as the PHY has it. Otherwise the bit is set
    // for on and cleared for any other value.
    if (ret != ZUVO_STATUS_SUCCESS || hw->phy.smart_speed == zuvo_smart_speed_default) return ret;
    const bool on = hw->phy.smart_speed == zuvo_smart_speed_on;
    return zuvo_phy_modify_m111(hw, YRD_PORT_CONFIG, on ? 0 : YRD_SMART_SPEED, on ? YRD_SMART_SPEED : 0);
}

s32 zuvo_setup_led_m102(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_setup_led_m102");
    // Takes a fresh copy of the power register before bit 0x20 is cleared, so that
    // zuvo_cleanup_led_m102 restores the state from just before LED control was taken over.
    s32 ret = read_phy(hw, YRD_POWER_CONFIG, &specific(hw).spd_default);
    if (ret == ZUVO_STATUS_SUCCESS)
        ret = write_phy(hw, YRD_POWER_CONFIG, static_cast<u16>(specific(hw).spd_default & ~YRD_POWER_LED_BIT));
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ZUVO_WRITE_REG(hw, ZUVO_LEDCTL, hw->mac.ledctl_mode1);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_cleanup_led_m102(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_cleanup_led_m102");
    // Relies on spd_default from zuvo_setup_led_m102 or, failing that, from zuvo_init_hw_m102. If
    // the PHY write fails, LEDCTL keeps its present mode.
    const s32 ret = write_phy(hw, YRD_POWER_CONFIG, specific(hw).spd_default);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ZUVO_WRITE_REG(hw, ZUVO_LEDCTL, hw->mac.ledctl_default);
    return ZUVO_STATUS_SUCCESS;
}

void zuvo_power_down_phy_copper_m102(struct zuvo_hw *hw) {
    // The PHY is left on while the SMBus bit in MANC is set, because management access may need
    // it.
    if ((ZUVO_READ_REG(hw, ZUVO_MANC) & ZUVO_MANC_SMBUS_EN) == 0) zuvo_power_down_phy_copper(hw);
}

// ---- Workarounds of the first revisions ----------------------------------------------------------------------------

s32 zuvo_yrd_ttl_workaround_m108(struct zuvo_hw *hw) {
    // Works as one step per call, with dsp_reset_counter carrying the progress. It has to be
    // called repeatedly while the link is down for the sequence to advance.
    DEBUGFUNC("zuvo_yrd_ttl_workaround_m108");
    zuvo_dev_spec_m102 &s = specific(hw);
    if (!first_revision(hw) || !s.ttl_workaround) return ZUVO_STATUS_SUCCESS;
    bool link = false;
    s32 ret = zuvo_phy_has_link_generic(hw, 1, 0, &link);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    if (link) {
        // Zero means that no sequence is running. When the link returns during one, the counter is
        // cleared and the register is put back to 0.
        if (s.dsp_reset_counter == 0) return ZUVO_STATUS_SUCCESS;
        s.dsp_reset_counter = 0;
        return write_phy(hw, YRD_TTL, 0);
    }
    if (s.dsp_reset_counter == 0) {
        u16 expansion = 0;
        ret = read_phy(hw, YRD_AUTONEG_EXP, &expansion);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        // A sequence starts only on a parallel-detection fault. An ordinary missing link, such as
        // an unplugged cable, is left alone.
        if ((expansion & YRD_EXP_PAR_DET_FAULT) == 0) return ZUVO_STATUS_SUCCESS;
        s.dsp_reset_counter = 1;
    }
    const u16 count = s.dsp_reset_counter;
    // Ends the sequence after ten steps. The next call starts at zero again and needs a new fault
    // to go on.
    if (count > TTL_COUNTER_LIMIT) {
        s.dsp_reset_counter = 0;
        return write_phy(hw, YRD_TTL, 0);
    }
    s.dsp_reset_counter = static_cast<u16>(count + 1);
    // Odd counts write 2 and even counts write 0, so counts 1 to 10 toggle the register five
    // times. The step after the tenth resets it.
    return write_phy(hw, YRD_TTL, (count & 1) ? 2 : 0);
}

void zuvo_update_tx_fifo_head_m108(struct zuvo_hw *hw, u32 length) {
    DEBUGFUNC("zuvo_update_tx_fifo_head_m108");
    if (hw->mac.type != zuvo_m108) return;
    zuvo_dev_spec_m102 &s = specific(hw);
    // Follows the space a packet takes in the FIFO: a length of 1514 gives 1545, rounded down to
    // 1536. Call it once for each packet queued, or zuvo_fifo_workaround_m108 decides on a wrong
    // position.
    s.tx_fifo_head += (length + FIFO_HEADER) & ~0xFu;
    // One subtraction is enough as long as a packet is not larger than the FIFO. A head equal to
    // the size is left as it is.
    if (s.tx_fifo_head > s.tx_fifo_size) s.tx_fifo_head -= s.tx_fifo_size;
}

s32 zuvo_fifo_workaround_m108(struct zuvo_hw *hw, u32 length) {
    DEBUGFUNC("zuvo_fifo_workaround_m108");
    if (hw->mac.type != zuvo_m108) return ZUVO_STATUS_SUCCESS;
    zuvo_dev_spec_m102 &s = specific(hw);
    const u32 packet = (length + FIFO_HEADER) & FIFO_ALIGN;
    // Short packets pass, as do those that do not run too far past the end. With a size of 16384
    // the limit is 17376, so a 1536-byte packet passes at head 15360 (16896) but not at 15872
    // (17408).
    if (packet < FIFO_WRAP_MIN_PACKET || packet + s.tx_fifo_head < s.tx_fifo_size + FIFO_WRAP_SLACK)
        return ZUVO_STATUS_SUCCESS;
    // The pointers may be moved only when the descriptor ring and both FIFO pointer pairs are
    // drained. Otherwise nothing is changed and the caller has to hold the packet and try again.
    if (ZUVO_READ_REG(hw, TDT) != ZUVO_READ_REG(hw, TDH) || ZUVO_READ_REG(hw, TDFT) != ZUVO_READ_REG(hw, TDFH) ||
        ZUVO_READ_REG(hw, TDFTS) != ZUVO_READ_REG(hw, TDFHS))
        return ZUVO_STATUS_FIFO_NOT_EMPTY;
    const u32 tctl = ZUVO_READ_REG(hw, ZUVO_TCTL);
    // The transmitter is stopped while its pointers change. Writing the saved value back
    // afterwards enables it again only if it was enabled before.
    ZUVO_WRITE_REG(hw, ZUVO_TCTL, tctl & ~TCTL_EN);
    static constexpr u32 fifo_pointers[] = {TDFT, TDFH, TDFTS, TDFHS};
    for (u32 reg : fifo_pointers) ZUVO_WRITE_REG(hw, reg, s.tx_fifo_start);
    ZUVO_WRITE_REG(hw, ZUVO_TCTL, tctl);
    ZUVO_WRITE_FLUSH(hw);
    // Matches the software head to the rewritten pointers. The packet itself is not counted here;
    // zuvo_update_tx_fifo_head_m108 does that.
    s.tx_fifo_head = 0;
    return ZUVO_STATUS_SUCCESS;
}
