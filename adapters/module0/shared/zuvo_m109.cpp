// The m109 family (m109, m105): set-up, the bit-banged PHY management of the m109 on two pins of CTRL, the PHY's
// reset line, the TBI compatibility workaround with its statistics correction, copper and fibre link, the
// polarity-reversal workaround of forced 10 Mb/s, reset, initialisation, the m105's VLAN table and the LEDs.
#include "zuvo_osdep.h"

namespace {

constexpr u32 CTRL_FD = 0x1, CTRL_DMA_PRIORITY = 0x4, CTRL_ASDE = 0x8, CTRL_ILOS = 0x80;
// The speed is a two-bit field and CTRL_SPD_CLEAR is its mask; with neither bit set it means 10
// Mb/s.
constexpr u32 CTRL_SPD_100 = 0x100, CTRL_SPD_1000 = 0x200, CTRL_SPD_CLEAR = 0x300;
constexpr u32 CTRL_SWDPIN0 = 0x40000, CTRL_SWDPIN1_NO_SIGNAL = 0x80000, CTRL_SWDPIO0 = 0x400000;
constexpr u32 CTRL_MDIO = 0x100000, CTRL_MDC = 0x200000, CTRL_MDIO_DIR = 0x1000000, CTRL_MDC_DIR = 0x2000000;
constexpr u32 CTRL_EXT_PHY_RESET_DATA = 0x10, CTRL_EXT_PHY_RESET_DIR = 0x100;
constexpr u32 STATUS_LU = 0x2;
constexpr u32 RCTL_SBP = 0x4;
constexpr u32 TCTL_RESET_VALUE = 0x8;
constexpr u32 VET = 0x0038, REG_00C8 = 0x00C8, REG_00D0 = 0x00D0, REG_00D0_VALUE = 0x9D, ICR_RXSEQ = 0x4;
// Two bits of one software word: the first says that the workaround may be used, the second that
// it is in force at the moment.
constexpr u32 TBI_COMPAT_ENABLED = 0x1, TBI_SBP_ENABLED = 0x2;
constexpr u16 NVM_INIT_CONTROL2 = 0x0F, NVM_SWDPIO_EXT_MASK = 0xF0;
constexpr u32 M88_PHY_SPEC_STATUS = 17, M88_PAGE_SELECT = 29, M88_PAGE_DATA = 30;
constexpr u16 M88_STATUS_FULL_DUPLEX = 0x2000, M88_STATUS_SPEED_MASK = 0xC000, M88_STATUS_1000 = 0x8000,
              M88_STATUS_100 = 0x4000;
constexpr u16 PHY_STATUS_JABBER_FREE = 0x0004;
constexpr u32 MDI_CLOCK_US = 10, MDI_PREAMBLE_BITS = 32;
// Fixed parts of the management frames. The write header is 16 bits: start 01, operation 01, room
// for the two addresses, then turnaround 10. The read header is 14 bits, start 01 and operation
// 10, without a turnaround because the PHY takes over the data line there.
constexpr u32 MDI_WRITE_HEADER = 0x5002, MDI_READ_HEADER = 0x1800;
constexpr u32 M109_STAT_REGISTERS = 18;
constexpr u32 VFTA_WORDS = 128;

bool m109(const struct zuvo_hw *hw) { return hw->mac.type == zuvo_m109; }
bool m105(const struct zuvo_hw *hw) { return hw->mac.type == zuvo_m105; }
bool copper(const struct zuvo_hw *hw) { return hw->phy.media_type == zuvo_media_type_copper; }
// True if either of the two lowest bits, the 10 Mb/s modes, is set.
bool forced_10(const struct zuvo_hw *hw) { return (hw->mac.forced_speed_duplex & 0x3) != 0; }

// Device IDs listed here get fibre media; an ID that is missing is set up as copper.
constexpr u16 fibre_devices[] = {ZUVO_DEV_ID_M109_FIBER, ZUVO_DEV_ID_M105_FIBER};

// The PHY's own register number and its address must each fit their five bits of the frame.
s32 check_frame_fields(struct zuvo_hw *hw, u32 offset) {
    // Checked before a bit is sent, because a larger number would spill into its neighbour:
    // register 32 in a read frame is 0x20, the lowest bit of the PHY address.
    if (offset > ZUVO_MAX_PHY_REG_ADDRESS) {
        DEBUGOUT("%s: PHY Address %d is out of range\n", offset);
        return ZUVO_STATUS_PARAM_ERROR;
    }
    if (hw->phy.addr > ZUVO_MAX_PHY_ADDR) {
        DEBUGOUT("%s: PHY Address %d is out of range\n", hw->phy.addr);
        return ZUVO_STATUS_PARAM_ERROR;
    }
    return ZUVO_STATUS_SUCCESS;
}

// The flush makes the pin change happen before the delay starts. A bit sent out takes three of
// these waits, 30 us, so a write of 32 preamble and 32 frame bits lasts at least 1.92 ms.
void flush_and_wait(struct zuvo_hw *hw) {
    ZUVO_WRITE_FLUSH(hw);
    usec_delay(MDI_CLOCK_US);
}

}  // namespace

void zuvo_init_function_pointers_m109(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_function_pointers_m109");
    hw->mac.ops.init_params = zuvo_init_mac_params_m109;
    hw->nvm.ops.init_params = zuvo_init_nvm_params_m109;
    hw->phy.ops.init_params = zuvo_init_phy_params_m109;
}

s32 zuvo_init_mac_params_m109(struct zuvo_hw *hw) {
    struct zuvo_mac_operations &ops = hw->mac.ops;
    DEBUGFUNC("zuvo_init_mac_params_m109");
    // The media type has to be settled first: the choice of link routines below and
    // zuvo_init_phy_params_m109 both depend on it.
    hw->phy.media_type = zuvo_media_type_copper;
    for (u16 device : fibre_devices) {
        if (device == hw->device_id) hw->phy.media_type = zuvo_media_type_fiber;
    }
    hw->mac.mta_reg_count = 128;
    hw->mac.rar_entry_count = 15;
    ops.get_bus_info = zuvo_get_bus_info_pci_generic;
    ops.set_lan_id = zuvo_set_lan_id_multi_port_pci;
    ops.reset_hw = zuvo_reset_hw_m109;
    ops.init_hw = zuvo_init_hw_m109;
    ops.setup_link = zuvo_setup_link_m109;
    if (copper(hw)) {
        ops.setup_physical_interface = zuvo_setup_copper_link_m109;
        ops.check_for_link = zuvo_check_for_copper_link_m109;
        ops.get_link_up_info = zuvo_get_speed_and_duplex_copper_generic;
    } else {
        ops.setup_physical_interface = zuvo_setup_fiber_link_m109;
        ops.check_for_link = zuvo_check_for_fiber_link_m109;
        ops.get_link_up_info = zuvo_get_speed_and_duplex_fiber_serdes_generic;
    }
    ops.update_mc_addr_list = zuvo_update_mc_addr_list_generic;
    ops.write_vfta = zuvo_write_vfta_m109;
    ops.clear_vfta = zuvo_clear_vfta_generic;
    ops.led_on = zuvo_led_on_m109;
    ops.led_off = zuvo_led_off_m109;
    ops.clear_hw_cntrs = zuvo_clear_hw_cntrs_m109;
    // On an m105 the call returns without changing anything, so it is the fibre m109 whose bit
    // gets cleared. On a copper m109 the bit keeps the value it had.
    if (m105(hw) || !copper(hw)) zuvo_set_tbi_compatibility_m109(hw, false);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_init_nvm_params_m109(struct zuvo_hw *hw) {
    struct zuvo_nvm_info &nvm = hw->nvm;
    DEBUGFUNC("zuvo_init_nvm_params_m109");
    nvm.type = zuvo_nvm_eeprom_microwire;
    nvm.word_size = 64;
    nvm.delay_usec = 50;
    // Goes with word_size: 6 address bits reach 2^6 = 64 words.
    nvm.address_bits = 6;
    nvm.opcode_bits = 3;
    nvm.ops.read = zuvo_read_nvm_microwire;
    // No grant to take, but a transfer still ends with chip select dropped: a Microwire part takes no new command
    // until it has been deselected, so without it the first command after a write (which ends with the disable
    // command, chip select still high) would be lost.
    nvm.ops.release = zuvo_stop_nvm;
    nvm.ops.write = zuvo_write_nvm_microwire;
    nvm.ops.update = zuvo_update_nvm_checksum_generic;
    nvm.ops.valid_led_default = zuvo_valid_led_default_generic;
    nvm.ops.validate = zuvo_validate_nvm_checksum_generic;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_init_phy_params_m109(struct zuvo_hw *hw) {
    struct zuvo_phy_info &phy = hw->phy;
    DEBUGFUNC("zuvo_init_phy_params_m109");
    // Needs the media type from zuvo_init_mac_params_m109, so that one has to run first. Without
    // copper there is no PHY to manage and the operations below stay unset.
    if (!copper(hw)) {
        phy.type = zuvo_phy_none;
        return ZUVO_STATUS_SUCCESS;
    }
    phy.addr = 1;
    phy.autoneg_mask = 0x2F;
    phy.reset_delay_us = 10000;
    phy.type = zuvo_phy_m88;
    phy.ops.power_up = zuvo_power_up_phy_copper;
    phy.ops.power_down = zuvo_power_down_phy_copper;
    phy.ops.check_polarity = zuvo_check_polarity_m88;
    phy.ops.commit = zuvo_phy_sw_reset_generic;
    phy.ops.force_speed_duplex = zuvo_phy_force_speed_duplex_m109;
    phy.ops.get_cable_length = zuvo_get_cable_length_m88;
    phy.ops.get_cfg_done = zuvo_get_cfg_done_generic;
    phy.ops.get_info = zuvo_get_phy_info_m88;
    // The m109 drives the management pins itself, while the m105 uses the shared register
    // routines. These entries must be in place before the reset and the ID read below, which go
    // through them.
    if (m109(hw)) {
        phy.ops.read_reg = zuvo_read_phy_reg_m109;
        phy.ops.write_reg = zuvo_write_phy_reg_m109;
        phy.ops.reset = zuvo_phy_hw_reset_m109;
    } else {
        phy.ops.read_reg = zuvo_read_phy_reg_m88;
        phy.ops.write_reg = zuvo_write_phy_reg_m88;
        phy.ops.reset = zuvo_phy_hw_reset_generic;
    }
    // The reset can be suppressed with zuvo_disable_init_phy_m109, which therefore has to be
    // called before this routine.
    if (!hw->dev_spec._m109.init_phy_disabled) {
        const s32 ret = phy.ops.reset(hw);
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: Resetting PHY during init failed.\n");
            return ret;
        }
        // Gives the PHY time to come out of reset before its ID is read.
        msec_delay(20);
    }
    const s32 ret = zuvo_get_phy_id(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The ID must match the MAC it sits on: an m109 that finds the m105's PHY ID falls through to
    // the error, as does an unknown ID.
    if (m109(hw) && phy.id == ZUVO_PHY_ID_M88_M109) return ZUVO_STATUS_SUCCESS;
    if (m105(hw) && phy.id == ZUVO_PHY_ID_M88_M105) return ZUVO_STATUS_SUCCESS;
    return ZUVO_STATUS_PHY_ERROR;
}

// ---- TBI compatibility ---------------------------------------------------------------------------------------

void zuvo_set_tbi_compatibility_m109(struct zuvo_hw *hw, bool state) {
    DEBUGFUNC("zuvo_set_tbi_compatibility_m109");
    if (!m109(hw)) {
        DEBUGOUT("%s: TBI compatibility workaround for m109 only.\n");
        return;
    }
    u32 &tbi = hw->dev_spec._m109.tbi_compatibility;
    // Changes the permission bit alone. A word of 0x3 with state false becomes 0x2, so the
    // in-force bit stays until zuvo_set_tbi_sbp_m109 clears it.
    tbi = state ? (tbi | TBI_COMPAT_ENABLED) : (tbi & ~TBI_COMPAT_ENABLED);
}

bool zuvo_tbi_compatibility_enabled_m109(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_tbi_compatibility_enabled_m109");
    if (!m109(hw)) {
        DEBUGOUT("%s: TBI compatibility workaround for m109 only.\n");
        return false;
    }
    return (hw->dev_spec._m109.tbi_compatibility & TBI_COMPAT_ENABLED) != 0;
}

void zuvo_set_tbi_sbp_m109(struct zuvo_hw *hw, bool state) {
    DEBUGFUNC("zuvo_set_tbi_sbp_m109");
    u32 &tbi = hw->dev_spec._m109.tbi_compatibility;
    // The condition groups as (state && enabled). Switching on needs the permission bit, and
    // without it a request to switch on clears the bit instead. With state false the check is
    // skipped, so the reset of an m105 logs no message here.
    tbi = state && zuvo_tbi_compatibility_enabled_m109(hw) ? (tbi | TBI_SBP_ENABLED) : (tbi & ~TBI_SBP_ENABLED);
}

bool zuvo_tbi_sbp_enabled_m109(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_tbi_sbp_enabled_m109");
    if (!m109(hw)) {
        DEBUGOUT("%s: TBI compatibility workaround for m109 only.\n");
        return false;
    }
    // Reports the software bit, not the receive control register; zuvo_check_for_copper_link_m109
    // changes the two together.
    return (hw->dev_spec._m109.tbi_compatibility & TBI_SBP_ENABLED) != 0;
}

// A frame accepted only because of the workaround was counted as a CRC error: count it as a good frame instead.
// Counters stop at 0, and a frame length of 0 changes nothing.
void zuvo_tbi_adjust_stats_m109(struct zuvo_hw *hw, struct zuvo_hw_stats *stats, u32 frame_len, u8 *mac_addr,
                                u32 max_frame_size) {
    // With the workaround not in force the frame was not let in by it, and the statistics stay as
    // they are.
    if ((hw->dev_spec._m109.tbi_compatibility & TBI_SBP_ENABLED) == 0 || stats == nullptr || frame_len == 0) return;
    const auto down = [](u64 &counter) {
        if (counter > 0) --counter;
    };
    // The frame is counted without its last byte, so the hardware saw it one byte longer than it
    // is booked here. The corrections below follow from that difference.
    const u32 len = frame_len - 1;
    down(stats->crcerrs);
    ++stats->gprc;
    stats->gorc += len;
    // Two leading 0xFF bytes are taken as broadcast without looking at the other four; otherwise
    // the lowest bit of the first byte marks multicast. A null address skips both counters.
    if (mac_addr != nullptr && mac_addr[0] == 0xFF && mac_addr[1] == 0xFF)
        ++stats->bprc;
    else if (mac_addr != nullptr && (mac_addr[0] & 0x01))
        ++stats->mprc;
    // At exactly the maximum size the extra byte had made the frame count as oversized.
    if (len == max_frame_size) down(stats->roc);
    // Pointers to members name the counters, so one table serves whichever statistics structure is
    // passed in.
    struct Bucket {
        u32 length;
        u64 zuvo_hw_stats::*up, zuvo_hw_stats::*down;
    };
    // Only a length at the upper edge of a bucket was put in the wrong one. A frame of 65 bytes
    // has len 64: the hardware counted it in 65 to 127, so prc64 goes up and prc127 down. With 101
    // bytes both lengths share a bucket and nothing moves. At 1522 the longer frame had no size
    // bucket, so there is none to take it from.
    static constexpr Bucket buckets[] = {
        {64, &zuvo_hw_stats::prc64, &zuvo_hw_stats::prc127},    {127, &zuvo_hw_stats::prc127, &zuvo_hw_stats::prc255},
        {255, &zuvo_hw_stats::prc255, &zuvo_hw_stats::prc511},  {511, &zuvo_hw_stats::prc511, &zuvo_hw_stats::prc1023},
        {1023, &zuvo_hw_stats::prc1023, &zuvo_hw_stats::prc1522}, {1522, &zuvo_hw_stats::prc1522, nullptr},
    };
    for (const Bucket &bucket : buckets) {
        if (bucket.length != len) continue;
        ++(stats->*bucket.up);
        if (bucket.down != nullptr) down(stats->*bucket.down);
    }
}

void zuvo_disable_init_phy_m109(struct zuvo_hw *hw, bool state) {
    DEBUGFUNC("zuvo_disable_init_phy_m109");
    // On an m105 the request is ignored, and the query below answers false.
    if (m109(hw)) hw->dev_spec._m109.init_phy_disabled = state;
}

bool zuvo_init_phy_disabled_m109(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_phy_disabled_m109");
    return m109(hw) && hw->dev_spec._m109.init_phy_disabled;
}

// ---- Bit-banged PHY management -------------------------------------------------------------------------------

void zuvo_raise_mdi_clk_m109(struct zuvo_hw *hw, u32 *ctrl) {
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, *ctrl | CTRL_MDC);
    flush_and_wait(hw);
}

void zuvo_lower_mdi_clk_m109(struct zuvo_hw *hw, u32 *ctrl) {
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, *ctrl & ~CTRL_MDC);
    flush_and_wait(hw);
}

// Sends the lowest count bits of data, highest first: with count 14 the first bit out is bit 13.
// The count may be at most 32, as a larger shift of a u32 is undefined; with 0 no bit is sent.
void zuvo_shift_out_mdi_bits_m109(struct zuvo_hw *hw, u32 data, u16 count) {
    // Both pins are made outputs here. The read that follows a header relies on the clock pin
    // still being one.
    u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL) | CTRL_MDIO_DIR | CTRL_MDC_DIR;
    for (u32 bit = count; bit-- > 0;) {
        ctrl = (data >> bit) & 1 ? (ctrl | CTRL_MDIO) : (ctrl & ~CTRL_MDIO);
        // The data is put on the pin and left to settle while the clock is low, because the PHY
        // takes it over on the rising edge.
        ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl);
        flush_and_wait(hw);
        zuvo_raise_mdi_clk_m109(hw, &ctrl);
        zuvo_lower_mdi_clk_m109(hw, &ctrl);
    }
}

u16 zuvo_shift_in_mdi_bits_m109(struct zuvo_hw *hw) {
    // The data pin becomes an input before the first clock, so that the PHY can drive it. The
    // clock direction is left as zuvo_shift_out_mdi_bits_m109 set it, which is why that has to run
    // first.
    u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL) & ~(CTRL_MDIO_DIR | CTRL_MDIO);
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl);
    ZUVO_WRITE_FLUSH(hw);
    // One clock for the turnaround between header and data; no data is taken from it.
    zuvo_raise_mdi_clk_m109(hw, &ctrl);
    zuvo_lower_mdi_clk_m109(hw, &ctrl);
    u16 data = 0;
    for (u32 i = 0; i < 16; ++i) {
        zuvo_raise_mdi_clk_m109(hw, &ctrl);
        // Sampled while the clock is high. The fresh value also replaces ctrl, clock bit included,
        // and the lowering call masks that bit out again.
        ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
        zuvo_lower_mdi_clk_m109(hw, &ctrl);
        // The highest bit arrives first, so 16 rounds move it up to bit 15.
        data = static_cast<u16>(data << 1 | ((ctrl & CTRL_MDIO) ? 1 : 0));
    }
    // A last clock closes the frame.
    zuvo_raise_mdi_clk_m109(hw, &ctrl);
    zuvo_lower_mdi_clk_m109(hw, &ctrl);
    return data;
}

s32 zuvo_read_phy_reg_m109(struct zuvo_hw *hw, u32 offset, u16 *data) {
    DEBUGFUNC("zuvo_read_phy_reg_m109");
    const s32 ret = check_frame_fields(hw, offset);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // 32 ones let the PHY find the start of the frame.
    zuvo_shift_out_mdi_bits_m109(hw, 0xFFFFFFFF, MDI_PREAMBLE_BITS);
    // PHY 1, register 17 gives 0x1800 | 0x20 | 0x11 = 0x1831. Success means that the frame was
    // clocked through; whether a PHY answered is not checked.
    zuvo_shift_out_mdi_bits_m109(hw, MDI_READ_HEADER | hw->phy.addr << 5 | offset, 14);
    *data = zuvo_shift_in_mdi_bits_m109(hw);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_write_phy_reg_m109(struct zuvo_hw *hw, u32 offset, u16 data) {
    DEBUGFUNC("zuvo_write_phy_reg_m109");
    const s32 ret = check_frame_fields(hw, offset);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    zuvo_shift_out_mdi_bits_m109(hw, 0xFFFFFFFF, MDI_PREAMBLE_BITS);
    // Header and data go out as one 32-bit word. Writing 0x0019 to register 29 of PHY 1 gives
    // 0x5002 | 0x80 | 0x74 = 0x50F6 for the upper half, so the frame is 0x50F60019.
    const u32 frame = (MDI_WRITE_HEADER | hw->phy.addr << 7 | offset << 2) << 16 | data;
    zuvo_shift_out_mdi_bits_m109(hw, frame, 32);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_phy_hw_reset_m109(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_phy_hw_reset_m109");
    const u32 ctrl_ext = ZUVO_READ_REG(hw, ZUVO_CTRL_EXT);
    // The reset line is made an output and held low for 10 ms, then driven high. Both writes start
    // from the value read at the beginning, so the other bits of the register are kept.
    ZUVO_WRITE_REG(hw, ZUVO_CTRL_EXT, (ctrl_ext | CTRL_EXT_PHY_RESET_DIR) & ~CTRL_EXT_PHY_RESET_DATA);
    ZUVO_WRITE_FLUSH(hw);
    msec_delay(10);
    ZUVO_WRITE_REG(hw, ZUVO_CTRL_EXT, ctrl_ext | CTRL_EXT_PHY_RESET_DIR | CTRL_EXT_PHY_RESET_DATA);
    ZUVO_WRITE_FLUSH(hw);
    usec_delay(150);
    // A missing get_cfg_done counts as success. zuvo_init_phy_params_m109 sets it before it calls
    // the reset.
    return hw->phy.ops.get_cfg_done != nullptr ? hw->phy.ops.get_cfg_done(hw) : ZUVO_STATUS_SUCCESS;
}

// ---- Reset, initialisation and link ---------------------------------------------------------------------------

s32 zuvo_reset_hw_m109(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_reset_hw_m109");
    DEBUGOUT("%s: Masking off all interrupts\n");
    ZUVO_WRITE_REG(hw, ZUVO_IMC, 0xFFFFFFFF);
    ZUVO_WRITE_REG(hw, ZUVO_RCTL, 0);
    ZUVO_WRITE_REG(hw, ZUVO_TCTL, TCTL_RESET_VALUE);
    ZUVO_WRITE_FLUSH(hw);
    // RCTL has just been zeroed, which also ends the storing of bad packets, so the software bit
    // must follow. Were it left set, zuvo_check_for_copper_link_m109 would take the mode as active
    // and not write RCTL_SBP again.
    zuvo_set_tbi_sbp_m109(hw, false);
    msec_delay(10);
    const u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    DEBUGOUT("%s: Issuing a global reset to m109/m105 MAC\n");
    if (m105(hw)) {
        // The m105 gets its reset through I/O space, a path that can fail; the return then comes
        // with interrupts masked and receiver stopped, before the NVM reload.
        const s32 ret = zuvo_write_reg_io(hw, ZUVO_CTRL, ctrl | ZUVO_CTRL_RST);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    } else {
        ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl | ZUVO_CTRL_RST);
    }
    hw->nvm.ops.reload(hw);
    msec_delay(2);
    // The mask is set a second time after the reset, and reading ICR then drops causes left
    // pending.
    ZUVO_WRITE_REG(hw, ZUVO_IMC, 0xFFFFFFFF);
    (void)ZUVO_READ_REG(hw, ZUVO_ICR);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_init_hw_m109(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_hw_m109");
    ZUVO_WRITE_REG(hw, VET, 0);
    hw->mac.ops.clear_vfta(hw);
    zuvo_init_rx_addrs_generic(hw, hw->mac.rar_entry_count);
    DEBUGOUT("%s: Zeroing the MTA\n");
    for (u32 i = 0; i < hw->mac.mta_reg_count; ++i) {
        ZUVO_WRITE_REG_ARRAY(hw, ZUVO_MTA, i, 0);
        // Flushed after each entry here, so the writes do not pile up as posted ones.
        ZUVO_WRITE_FLUSH(hw);
    }
    if (m109(hw) && hw->dev_spec._m109.dma_fairness)
        ZUVO_WRITE_REG(hw, ZUVO_CTRL, ZUVO_READ_REG(hw, ZUVO_CTRL) | CTRL_DMA_PRIORITY);
    zuvo_pcix_mmrbc_workaround_generic(hw);
    // The result is held back so that the counters are cleared whether or not the link set-up
    // succeeded.
    const s32 ret = hw->mac.ops.setup_link(hw);
    zuvo_clear_hw_cntrs_m109(hw);
    return ret;
}

void zuvo_clear_hw_cntrs_m109(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_clear_hw_cntrs_m109");
    zuvo_clear_hw_cntrs_base_generic(hw);
    zuvo_read_stat_registers(hw, M109_STAT_REGISTERS);
}

s32 zuvo_setup_link_m109(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_setup_link_m109");
    if (m109(hw)) {
        u16 word = 0;
        // Whatever the read returned, the caller gets ZUVO_STATUS_NVM_ERROR, and CTRL_EXT has not
        // been touched.
        if (hw->nvm.ops.read(hw, NVM_INIT_CONTROL2, 1, &word) != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: NVM Read Error\n");
            return ZUVO_STATUS_NVM_ERROR;
        }
        // Moves bits 4 to 7 of the NVM word to bits 8 to 11 of CTRL_EXT: 0x0010 becomes 0x0100,
        // which is the direction bit of the PHY reset line. The register is written whole, so its
        // other bits become 0.
        ZUVO_WRITE_REG(hw, ZUVO_CTRL_EXT, static_cast<u32>(word & NVM_SWDPIO_EXT_MASK) << 4);
    }
    return zuvo_setup_link_generic(hw);
}

s32 zuvo_setup_copper_link_m109(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_setup_copper_link_m109");
    // ctrl holds the value before the force bits are decided, so both branches below start from
    // the same state with SLU set.
    const u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL) | ZUVO_CTRL_SLU;
    s32 ret = ZUVO_STATUS_SUCCESS;
    if (m109(hw)) {
        // Speed and duplex forced on the MAC, which follows the PHY.
        ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl | ZUVO_CTRL_FRCSPD | ZUVO_CTRL_FRCDPX);
        ret = hw->phy.ops.reset(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        hw->phy.reset_disable = false;
    } else {
        // With both force bits clear the m105 is not held to a speed or duplex set by software,
        // and so zuvo_config_mac_to_phy_m109 is not needed for it.
        ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl & ~(ZUVO_CTRL_FRCSPD | ZUVO_CTRL_FRCDPX));
    }
    ret = zuvo_copper_link_setup_m88(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    if (hw->mac.autoneg) {
        ret = zuvo_copper_link_autoneg(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    } else {
        DEBUGOUT("%s: Forcing Speed and Duplex\n");
        ret = zuvo_phy_force_speed_duplex_m109(hw);
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: Error Forcing Speed and Duplex\n");
            return ret;
        }
    }
    bool link = false;
    ret = zuvo_phy_has_link_generic(hw, 10, 10, &link);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // No link yet is not an error, as the cable may be missing. The remaining steps are then done
    // by zuvo_check_for_copper_link_m109 once the link is there.
    if (!link) {
        DEBUGOUT("%s: Unable to establish link!!!\n");
        return ZUVO_STATUS_SUCCESS;
    }
    DEBUGOUT("%s: Valid link established!!!\n");
    // The MAC has to agree with the PHY on speed and duplex before flow control is worked out
    // below.
    if (m105(hw)) {
        hw->mac.ops.config_collision_dist(hw);
    } else {
        ret = zuvo_config_mac_to_phy_m109(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    return zuvo_config_fc_after_link_up_generic(hw);
}

// Copies the speed and duplex the PHY has settled on into CTRL. A failed PHY read returns before
// CTRL is written, so the old settings stay.
s32 zuvo_config_mac_to_phy_m109(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_config_mac_to_phy_m109");
    if (hw->phy.ops.read_reg == nullptr) return ZUVO_STATUS_SUCCESS;
    u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    u16 status = 0;
    const s32 ret = hw->phy.ops.read_reg(hw, M88_PHY_SPEC_STATUS, &status);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ctrl |= ZUVO_CTRL_FRCSPD | ZUVO_CTRL_FRCDPX;
    // The old speed and duplex are removed first, since the steps below just set bits. A status of
    // 0xA000 gives CTRL_SPD_1000 | CTRL_FD, and 0x4000 gives CTRL_SPD_100 at half duplex. For 10
    // Mb/s neither speed bit is set.
    ctrl &= ~(CTRL_SPD_CLEAR | CTRL_ILOS | CTRL_FD);
    if (status & M88_STATUS_FULL_DUPLEX) ctrl |= CTRL_FD;
    hw->mac.ops.config_collision_dist(hw);
    if ((status & M88_STATUS_SPEED_MASK) == M88_STATUS_1000) ctrl |= CTRL_SPD_1000;
    else if ((status & M88_STATUS_SPEED_MASK) == M88_STATUS_100) ctrl |= CTRL_SPD_100;
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_phy_force_speed_duplex_m109(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_phy_force_speed_duplex_m109");
    const s32 ret = zuvo_phy_force_speed_duplex_m88(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The workaround is added only for a forced 10 Mb/s mode, and then its result decides the
    // outcome.
    if (!hw->mac.autoneg && forced_10(hw)) return zuvo_polarity_reversal_workaround_m109(hw);
    return ret;
}

s32 zuvo_polarity_reversal_workaround_m109(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_polarity_reversal_workaround_m109");
    if (hw->phy.ops.write_reg == nullptr) return ZUVO_STATUS_SUCCESS;
    // One PHY register write and the pause after it in milliseconds; 0 means no pause.
    struct Step {
        u32 reg;
        u16 value;
        u32 wait_ms;
    };
    // Stops at the first write that fails and returns its error, leaving the later steps undone.
    const auto run = [hw](const Step *steps, u32 count) {
        for (u32 i = 0; i < count; ++i) {
            const s32 ret = hw->phy.ops.write_reg(hw, steps[i].reg, steps[i].value);
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
            if (steps[i].wait_ms != 0) msec_delay(steps[i].wait_ms);
        }
        return ZUVO_STATUS_SUCCESS;
    };
    // Register 29 selects what register 30 reaches, so the selection comes before the data and is
    // set back to 0 at the end.
    static constexpr Step disable[] = {{M88_PAGE_SELECT, 0x0019, 0}, {M88_PAGE_DATA, 0xFFFF, 0},
                                       {M88_PAGE_SELECT, 0x0000, 0}};
    // A sequence cut short after its first write gives register 0x19 its 0 back: the value written first is not
    // left in force.
    static constexpr Step undo[] = {{M88_PAGE_SELECT, 0x0019, 0}, {M88_PAGE_DATA, 0x0000, 0}, {M88_PAGE_SELECT, 0x0000, 0}};
    s32 ret = run(disable, 3);
    // At most 20 rounds with 100 ms between them, about 2 s. Running out of rounds is not an
    // error; the sequence then carries on.
    for (u32 i = 0; ret == ZUVO_STATUS_SUCCESS && i < 20; ++i) {
        u16 status = 0;
        ret = hw->phy.ops.read_reg(hw, PHY_STATUS, &status);
        // Read twice because the link bit of this register latches: the first read may still
        // return an older state, the second gives the present one.
        if (ret == ZUVO_STATUS_SUCCESS) ret = hw->phy.ops.read_reg(hw, PHY_STATUS, &status);
        if (ret != ZUVO_STATUS_SUCCESS) break;
        if ((status & ~PHY_STATUS_JABBER_FREE) == 0) break;
        msec_delay(100);
    }
    // The outcome of undo is ignored so that the caller gets the error that stopped the sequence.
    if (ret != ZUVO_STATUS_SUCCESS) {
        (void)run(undo, 3);
        return ret;
    }
    msec_delay(1000);
    // Takes the value 0xFFFF back in stages, 0xFFF0, 0xFF00 and 0, with 50 ms between them. The
    // three data writes share one selection, and the last leaves the register as undo would.
    static constexpr Step enable[] = {{M88_PAGE_SELECT, 0x0019, 50}, {M88_PAGE_DATA, 0xFFF0, 50},
                                      {M88_PAGE_DATA, 0xFF00, 50},   {M88_PAGE_DATA, 0x0000, 0},
                                      {M88_PAGE_SELECT, 0x0000, 0}};
    ret = run(enable, 5);
    if (ret != ZUVO_STATUS_SUCCESS) {
        (void)run(undo, 3);
        return ret;
    }
    // Whether the link came up is not passed on; only an error while polling is.
    bool link = false;
    return zuvo_phy_has_link_generic(hw, 20, 100000, &link);
}

s32 zuvo_check_for_copper_link_m109(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_check_for_copper_link_m109");
    // The flag is set while a link change is waiting to be looked at. Without it the PHY is not
    // read at all.
    if (!hw->mac.get_link_status) return ZUVO_STATUS_SUCCESS;
    bool link = false;
    s32 ret = zuvo_phy_has_link_generic(hw, 1, 0, &link);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The flag stays set, so the next call looks again.
    if (!link) return ZUVO_STATUS_SUCCESS;
    hw->mac.get_link_status = false;
    (void)zuvo_check_downshift_generic(hw);
    if (!hw->mac.autoneg) {
        if (forced_10(hw)) {
            // Interrupts stay masked while the workaround runs, since it disturbs the link and
            // would raise them.
            ZUVO_WRITE_REG(hw, ZUVO_IMC, 0xFFFFFFFF);
            (void)zuvo_polarity_reversal_workaround_m109(hw);
            // Reading ICR clears the causes, so the ones found are handed on through REG_00C8,
            // without ICR_RXSEQ.
            const u32 icr = ZUVO_READ_REG(hw, ZUVO_ICR);
            ZUVO_WRITE_REG(hw, REG_00C8, icr & ~ICR_RXSEQ);
            ZUVO_WRITE_REG(hw, REG_00D0, REG_00D0_VALUE);
        }
        // A forced link ends here with an error code although the link is up: there was no
        // negotiation whose result could be applied. Callers must not read this code as a missing
        // link.
        return ZUVO_STATUS_CONFIG_ERROR;
    }
    if (m105(hw)) {
        hw->mac.ops.config_collision_dist(hw);
    } else {
        ret = zuvo_config_mac_to_phy_m109(hw);
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: Error configuring MAC to PHY settings\n");
            return ret;
        }
    }
    ret = zuvo_config_fc_after_link_up_generic(hw);
    // The failure is logged and the routine goes on. With the TBI workaround disabled this error
    // is returned, otherwise ret is overwritten by the speed query.
    if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: Error configuring flow control\n");
    if (!zuvo_tbi_compatibility_enabled_m109(hw)) return ret;
    u16 speed = 0, duplex = 0;
    ret = hw->mac.ops.get_link_up_info(hw, &speed, &duplex);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: Error getting link speed and duplex\n");
        return ret;
    }
    const u32 rctl = ZUVO_READ_REG(hw, ZUVO_RCTL);
    // The workaround is in force at 1000 Mb/s and withdrawn at other speeds. The software bit is
    // tested first, so RCTL is written only when the state changes.
    if (speed == 1000) {
        if (!zuvo_tbi_sbp_enabled_m109(hw)) {
            zuvo_set_tbi_sbp_m109(hw, true);
            ZUVO_WRITE_REG(hw, ZUVO_RCTL, rctl | RCTL_SBP);
        }
    } else if (zuvo_tbi_sbp_enabled_m109(hw)) {
        zuvo_set_tbi_sbp_m109(hw, false);
        ZUVO_WRITE_REG(hw, ZUVO_RCTL, rctl & ~RCTL_SBP);
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_setup_fiber_link_m109(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_setup_fiber_link_m109");
    const u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    hw->mac.ops.config_collision_dist(hw);
    const s32 ret = zuvo_commit_fc_settings_generic(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    DEBUGOUT("%s: Auto-negotiation enabled\n");
    // Starts from the value read on entry, with CTRL_ASDE cleared.
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl & ~CTRL_ASDE);
    ZUVO_WRITE_FLUSH(hw);
    msec_delay(1);
    // CTRL is read afresh after the 1 ms wait because this pin is an input: set means that no
    // light is seen. Polling for a link would then be pointless, and success is returned.
    if (ZUVO_READ_REG(hw, ZUVO_CTRL) & CTRL_SWDPIN1_NO_SIGNAL) {
        DEBUGOUT("%s: No signal detected\n");
        return ZUVO_STATUS_SUCCESS;
    }
    return zuvo_poll_fiber_serdes_link_generic(hw);
}

s32 zuvo_check_for_fiber_link_m109(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_check_for_fiber_link_m109");
    const u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    const u32 status = ZUVO_READ_REG(hw, ZUVO_STATUS);
    const u32 rxcw = ZUVO_READ_REG(hw, ZUVO_RXCW);
    // Light is present but there is neither link nor /C/ code words, so the partner is not
    // negotiating.
    if ((ctrl & CTRL_SWDPIN1_NO_SIGNAL) == 0 && (status & STATUS_LU) == 0 && (rxcw & ZUVO_RXCW_C) == 0) {
        // The first sighting only sets the flag and gives the partner until the next call; the
        // second one forces the link.
        if (!hw->mac.autoneg_failed) {
            hw->mac.autoneg_failed = true;
            return ZUVO_STATUS_SUCCESS;
        }
        DEBUGOUT("%s: NOT RXing /C/, disable AutoNeg and force link.\n");
        // Negotiation is switched off before the link is forced at full duplex. hw->mac.txcw keeps
        // the negotiation setting, so it can be restored later.
        ZUVO_WRITE_REG(hw, ZUVO_TXCW, hw->mac.txcw & ~ZUVO_TXCW_ANE);
        ZUVO_WRITE_REG(hw, ZUVO_CTRL, ZUVO_READ_REG(hw, ZUVO_CTRL) | ZUVO_CTRL_SLU | CTRL_FD);
        const s32 ret = zuvo_config_fc_after_link_up_generic(hw);
        if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: Error configuring flow control\n");
        return ret;
    }
    // The link was being forced and the partner has now begun to negotiate: the saved TXCW goes
    // back first, then the forcing ends.
    if ((ctrl & ZUVO_CTRL_SLU) && (rxcw & ZUVO_RXCW_C)) {
        DEBUGOUT("%s: RXing /C/, enable AutoNeg and stop forcing link.\n");
        ZUVO_WRITE_REG(hw, ZUVO_TXCW, hw->mac.txcw);
        ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl & ~ZUVO_CTRL_SLU);
        hw->mac.serdes_has_link = true;
    }
    return ZUVO_STATUS_SUCCESS;
}

// ---- VLAN table, LEDs ----------------------------------------------------------------------------------------

// The m105 loses the even word when it writes an odd one: the even word is written back as it was.
void zuvo_write_vfta_m109(struct zuvo_hw *hw, u32 offset, u32 value) {
    DEBUGFUNC("zuvo_write_vfta_m109");
    // Other cases take the generic path: the m109, even words and offsets past the table. The
    // bound also keeps the direct accesses below within 128 words.
    if (!m105(hw) || (offset & 1) == 0 || offset >= VFTA_WORDS) {
        zuvo_write_vfta_generic(hw, offset, value);
        return;
    }
    // Read before the odd word is written, as its value is gone afterwards. Writing word 5 thus
    // reads word 4, writes 5 and then writes 4 back, and the flush in between keeps the two writes
    // apart.
    const u32 previous = ZUVO_READ_REG_ARRAY(hw, ZUVO_VFTA, offset - 1);
    ZUVO_WRITE_REG_ARRAY(hw, ZUVO_VFTA, offset, value);
    ZUVO_WRITE_FLUSH(hw);
    ZUVO_WRITE_REG_ARRAY(hw, ZUVO_VFTA, offset - 1, previous);
    ZUVO_WRITE_FLUSH(hw);
}

s32 zuvo_led_on_m109(struct zuvo_hw *hw) {
    const u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    DEBUGFUNC("zuvo_led_on_m109");
    // On a copper m105 the LED lights when the pin is low, elsewhere when it is high.
    // zuvo_led_off_m109 has the same test with the levels swapped, so the two have to change
    // together.
    const bool inverted = m105(hw) && copper(hw);
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, inverted ? ((ctrl & ~CTRL_SWDPIN0) | CTRL_SWDPIO0) : (ctrl | CTRL_SWDPIN0 | CTRL_SWDPIO0));
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_led_off_m109(struct zuvo_hw *hw) {
    const u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    DEBUGFUNC("zuvo_led_off_m109");
    const bool inverted = m105(hw) && copper(hw);
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, inverted ? (ctrl | CTRL_SWDPIN0 | CTRL_SWDPIO0) : ((ctrl & ~CTRL_SWDPIN0) | CTRL_SWDPIO0));
    return ZUVO_STATUS_SUCCESS;
}
