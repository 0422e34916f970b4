// The chipset-integrated LAN controllers' MAC operations: the controller reset and the hardware initialisation
// after it, the link set-up and the link check that applies the power features on a change of the link, the
// link-up information, the statistics clear, the receive addresses (mirrored into the PHY, or locked by the
// platform firmware) and multicast table of the later generations, and the identification LEDs.
#include <initializer_list>

#include "zuvo_hw.h"
#include "zuvo_osdep.h"

namespace {

constexpr u32 TCTL_RESET_VALUE = 0x00000008, TCTL_MULR = 0x10000000;
constexpr u32 CTRL_FORCE_DUPLEX = 0x1000, CTRL_MEMORY_ERROR_DETECT = 0x80000, CTRL_PHY_RESET = 0x80000000;
constexpr u32 CTRL_EXT_RO_DISABLE = 0x20000, CTRL_EXT_BIT_20 = 0x100000, CTRL_EXT_BIT_22 = 0x400000;
constexpr u32 STATUS_FULL_DUPLEX = 0x1, STATUS_LINK_UP = 0x2, STATUS_BIT_31 = 0x80000000;
constexpr u32 FEXTNVM3 = 0x003C, FEXTNVM3_COUNTER_MASK = 0x0C000000, FEXTNVM3_COUNTER_50MS = 0x08000000;
constexpr u32 FEXTNVM6 = 0x0010, FEXTNVM4 = 0x0024, FEXTNVM7 = 0x0F18, FC_TIMER = 0x0170, FC_REFRESH = 0x5F40;
constexpr u32 PBA_RX = 0x1000, PBA_TX = 0x1008, PBECCSTS = 0x100C, REG_3004 = 0x3004, RFCTL = 0x5008,
              RX_ADDRESS_CRC_BASE = 0x5F50;
constexpr u32 PBECCSTS_ENABLE = 0x10000, REG_3004_BITS = 0x50000;
constexpr u32 FEXTNVM6_K1_OFF_ENABLE = 0x80000000, FEXTNVM7_K1_OFF = 0x80000000;
constexpr u32 FWSM_FW_VALID = 0x8000, FWSM_RAR_LOCK_SHIFT = 7, FWSM_RAR_LOCK_MASK = 0x7;
constexpr u32 SHRA_WDF2 = 0x05430, SHRA_LATER = 0x05400;
constexpr u32 ADDRESS_VALID = 0x80000000;
constexpr u16 NVM_K1_CONFIG = 0x1B, NVM_K1_ENABLE = 0x1;

// The low five register bits stay in bits 4:0, the page starts at bit 5 and the register bits
// above the low five move up by 16. PhyReg(769, 17) is 0x6020 | 0x11 = 0x6031.
constexpr u32 PhyReg(u32 page, u32 reg) { return (reg & 0x1F) | (page << 5) | ((reg & ~0x1Fu) << 16); }
constexpr u32 PHY_PORT_GENERAL_CONFIG = PhyReg(769, 17), PHY_FC_PAUSE = PhyReg(769, 27),
              PHY_770_16 = PhyReg(770, 16), PHY_K1_CONFIG = PhyReg(770, 17), PHY_PLL_CLOCK = PhyReg(772, 28),
              PHY_776_20 = PhyReg(776, 20), PHY_LED_CONFIG = PhyReg(768, 30);
constexpr u32 PHY_STATS_PAGE = 778;
constexpr u32 UZF_MDIX_CONTROL = 28, UZF_LED_CONTROL = 27;
constexpr u16 HOST_WAKEUP = 0x0010;
constexpr u16 K1_PLL_STOP_DISABLE = 0x0080, K1_PLL_STOP_GIGA = 0x0100, K1_GIGA_BIT_9 = 0x0200;
constexpr u16 UZF_MDIX_AUTO = 0x0080, UZF_MDIX_FORCE = 0x0040;
constexpr u16 UZF_LEDS_ON = 0x27, UZF_LEDS_OFF = 0x26, UZF_LEDS_NORMAL = 0;
constexpr u32 DVNL_TIMEOUTS = 4, DVNL_INBAND = 9;
constexpr u16 DVNL_INBAND_BITS = 0x003F;

// LED configuration of 768:30: three fields of 5 bits (mode in bits 2:0, invert in bit 3).
constexpr u32 LED_FIELD_BITS = 5, LED_MODE_MASK = 0x7, LED_MODE_LINK_UP = 2, LED_INVERT = 0x8;

// The clear mask is applied before the set mask, so a bit named in both ends up set. Nothing is
// locked or flushed here; a caller that needs either must do it itself.
void modify(struct zuvo_hw *hw, u32 reg, u32 clear, u32 set) {
    ZUVO_WRITE_REG(hw, reg, (ZUVO_READ_REG(hw, reg) & ~clear) | set);
}
// A missing hook counts as success, so callers can go on to release(), which does nothing when its
// own hook is missing.
s32 acquire(struct zuvo_hw *hw) { return hw->phy.ops.acquire != nullptr ? hw->phy.ops.acquire(hw) : ZUVO_STATUS_SUCCESS; }
void release(struct zuvo_hw *hw) {
    if (hw->phy.ops.release != nullptr) hw->phy.ops.release(hw);
}
// Without a hook the reset counts as allowed; with one, a status other than success means the
// reset is blocked.
bool reset_blocked(struct zuvo_hw *hw) {
    return hw->phy.ops.check_reset_block != nullptr && hw->phy.ops.check_reset_block(hw) != ZUVO_STATUS_SUCCESS;
}
// Unlike acquire(), a missing accessor is an error here. In that case *data is left alone, which
// is why callers start it at 0 and look at the status before they use it.
s32 phy_read(struct zuvo_hw *hw, u32 offset, u16 *data) {
    return hw->phy.ops.read_reg != nullptr ? hw->phy.ops.read_reg(hw, offset, data) : ZUVO_STATUS_PHY_ERROR;
}
s32 phy_write(struct zuvo_hw *hw, u32 offset, u16 data) {
    return hw->phy.ops.write_reg != nullptr ? hw->phy.ops.write_reg(hw, offset, data) : ZUVO_STATUS_PHY_ERROR;
}
// The locked pair is for code between acquire() and release(), as in tune_link_up() and
// tune_ytc().
s32 phy_read_locked(struct zuvo_hw *hw, u32 offset, u16 *data) {
    return hw->phy.ops.read_reg_locked != nullptr ? hw->phy.ops.read_reg_locked(hw, offset, data)
                                                  : ZUVO_STATUS_PHY_ERROR;
}
s32 phy_write_locked(struct zuvo_hw *hw, u32 offset, u16 data) {
    return hw->phy.ops.write_reg_locked != nullptr ? hw->phy.ops.write_reg_locked(hw, offset, data)
                                                   : ZUVO_STATUS_PHY_ERROR;
}
// This matches exactly two MAC types, while other tests in this file compare with >= on the
// enumeration. A new type placed after these would pass those comparisons but not this test.
bool later(const struct zuvo_hw *hw) { return hw->mac.type == zuvo_wdf_gdk || hw->mac.type == zuvo_wdf_ytc; }
bool low_power_device(const struct zuvo_hw *hw) {
    return hw->device_id == ZUVO_DEV_ID_GDK_LP_A || hw->device_id == ZUVO_DEV_ID_GDK_LP_B ||
           hw->device_id == ZUVO_DEV_ID_YTC_LP_A || hw->device_id == ZUVO_DEV_ID_YTC_LP_B;
}
// The range test depends on the order of the PHY enumeration. Moving a type into or out of the
// range changes which PHYs get the pause time written and their statistics page read.
bool qj_kind(const struct zuvo_hw *hw) { return hw->phy.type >= zuvo_phy_m118 && hw->phy.type <= zuvo_phy_m143; }

// Receive address `a` as the low and high register words; the high word is valid unless the address is zero.
void address_words(const u8 *a, u32 *low, u32 *high) {
    *low = a[0] | static_cast<u32>(a[1]) << 8 | static_cast<u32>(a[2]) << 16 | static_cast<u32>(a[3]) << 24;
    *high = a[4] | static_cast<u32>(a[5]) << 8;
    // 00:11:22:33:44:55 gives low 0x33221100 and high 0x5544, which becomes 0x80005544 with the
    // valid bit. A zero address leaves both words 0, so writing it switches the entry off.
    if (*low != 0 || *high != 0) *high |= ADDRESS_VALID;
}

// Entry 0 is the MAC's own pair; the shared entries 1 and up sit at `shared_base` (8 bytes apart) and are written
// under the software flag, then read back.
s32 rar_set_shared(struct zuvo_hw *hw, u8 *addr, u32 index, u32 shared_base, bool allowed) {
    u32 low = 0, high = 0;
    address_words(addr, &low, &high);
    // The MAC's own entry is served before the range, lock and flag checks, so it can be set even
    // when the shared entries are locked. The low word is flushed out before the high word because
    // the high word carries the valid bit: a formerly empty entry becomes valid with its low half
    // already in place.
    if (index == 0) {
        ZUVO_WRITE_REG(hw, ZUVO_RAL0, low);
        ZUVO_WRITE_FLUSH(hw);
        ZUVO_WRITE_REG(hw, ZUVO_RAL0 + 4, high);
        ZUVO_WRITE_FLUSH(hw);
        return ZUVO_STATUS_SUCCESS;
    }
    // The tests run left to right, so an index out of range or a locked entry never takes the
    // flag. Whichever test fails, the function ends in the configuration error below.
    if (index < hw->mac.rar_entry_count && allowed && acquire(hw) == ZUVO_STATUS_SUCCESS) {
        // The index is used as it stands, so `shared_base` lies one slot before the first shared
        // entry: with SHRA_LATER, index 1 is at 0x5408.
        const u32 at = shared_base + 8 * index;
        ZUVO_WRITE_REG(hw, at, low);
        ZUVO_WRITE_FLUSH(hw);
        ZUVO_WRITE_REG(hw, at + 4, high);
        ZUVO_WRITE_FLUSH(hw);
        release(hw);
        // The read-back decides the result. A locked entry drops the write without raising an
        // error, so comparing both words is how the refusal is noticed.
        if (ZUVO_READ_REG(hw, at) == low && ZUVO_READ_REG(hw, at + 4) == high) return ZUVO_STATUS_SUCCESS;
        if (hw->mac.type == zuvo_wdf2lan)
            DEBUGOUT("%s: SHRA[%d] might be locked by JW - FWSM=0x%8.8x\n", index - 1, ZUVO_READ_REG(hw, ZUVO_FWSM));
    }
    DEBUGOUT("%s: Failed to write receive address at index %d\n", index);
    return ZUVO_STATUS_CONFIG_ERROR;
}

// The 5-bit field of LED `led` in an LED word.
u32 led_field(u32 value, u32 led) { return (value >> (led * LED_FIELD_BITS)) & 0x1F; }
// The old field is cleared before the new one goes in, so the other LEDs keep their settings. For
// LED 1 and field 0x0A the shift is 5: bits 9:5 are cleared and 0x140 is ORed in.
u32 with_led_field(u32 value, u32 led, u32 field) {
    const u32 shift = led * LED_FIELD_BITS;
    return (value & ~(0x1Fu << shift)) | (field & 0x1F) << shift;
}

// The LED word `value` into 768:30; while the link is down, the LEDs that show link up have their invert bit
// toggled so that they change.
s32 write_led_config(struct zuvo_hw *hw, u32 value, bool toggle_link_leds) {
    if (toggle_link_leds && (ZUVO_READ_REG(hw, ZUVO_STATUS) & STATUS_LINK_UP) == 0) {
        // Three fields of five bits take up bits 14:0 of the 16-bit PHY register, hence three LEDs
        // here.
        for (u32 led = 0; led < 3; ++led) {
            const u32 field = led_field(value, led);
            // The bit is flipped rather than set: 0x02 becomes 0x0A and 0x0A becomes 0x02. An LED
            // in link-up mode would otherwise look the same for on and off while there is no link.
            if ((field & LED_MODE_MASK) == LED_MODE_LINK_UP) value = with_led_field(value, led, field ^ LED_INVERT);
        }
    }
    return phy_write(hw, PHY_LED_CONFIG, static_cast<u16>(value));
}

}  // namespace

// ---- Reset and initialisation -----------------------------------------------------------------------------------

s32 zuvo_reset_hw_ukb8lan(struct zuvo_hw *hw) {
    // The device is quieted first (bus mastering, interrupts, receive, transmit), then reset, and
    // the PHY is configured again last. A failed step after the reset returns its status at once.
    DEBUGFUNC("zuvo_reset_hw_ukb8lan");
    // A master that does not stop in time is logged and the reset goes ahead all the same.
    if (zuvo_disable_pcie_master_generic(hw) != ZUVO_STATUS_SUCCESS)
        DEBUGOUT("%s: PCI-E Master disable polling has failed.\n");
    DEBUGOUT("%s: Masking off all interrupts\n");
    ZUVO_WRITE_REG(hw, ZUVO_IMC, 0xFFFFFFFF);
    ZUVO_WRITE_REG(hw, ZUVO_RCTL, 0);
    ZUVO_WRITE_REG(hw, ZUVO_TCTL, TCTL_RESET_VALUE);
    // The flush pushes the writes above out to the device, so the 10 ms count from the moment
    // receive and transmit are really told to stop.
    ZUVO_WRITE_FLUSH(hw);
    msec_delay(10);
    if (hw->mac.type == zuvo_ukb8lan) {
        ZUVO_WRITE_REG(hw, PBA_RX, 8);
        ZUVO_WRITE_REG(hw, PBA_TX, 16);
    }
    // Bit 0 of the NVM word is kept in dev_spec for later use. A failed read ends the function
    // here, with the device quieted but the reset not issued.
    if (hw->mac.type == zuvo_wdflan) {
        u16 word = 0;
        const s32 ret = hw->nvm.ops.read != nullptr ? hw->nvm.ops.read(hw, NVM_K1_CONFIG, 1, &word)
                                                    : ZUVO_STATUS_NVM_ERROR;
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        hw->dev_spec.ukb8lan.nvm_k1_enabled = (word & NVM_K1_ENABLE) != 0;
    }
    u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    // `ctrl` also serves as the record of this decision: after the reset its PHY bit tells whether
    // the PHY steps must be run.
    if (!reset_blocked(hw)) {
        ctrl |= CTRL_PHY_RESET;  // the PHY is reset with the MAC
        // Without valid firmware the hardware's automatic PHY configuration is held back during
        // the reset, so that it does not run against the software's. zuvo_post_phy_reset_ukb8lan()
        // opens the gate again under the same firmware test.
        if (hw->mac.type == zuvo_wdf2lan && (ZUVO_READ_REG(hw, ZUVO_FWSM) & FWSM_FW_VALID) == 0)
            zuvo_gate_hw_phy_config_ukb8lan(hw, true);
    }
    // The outcome is remembered but not returned, because the reset is issued whether or not the
    // flag was obtained.
    const bool flag = acquire(hw) == ZUVO_STATUS_SUCCESS;
    DEBUGOUT("%s: Issuing a global reset to ukb8lan\n");
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl | ZUVO_CTRL_RST);
    // No register is touched during these 20 ms, while the MAC comes out of reset.
    msec_delay(20);
    if (hw->mac.type == zuvo_wdf2lan) modify(hw, FEXTNVM3, FEXTNVM3_COUNTER_MASK, FEXTNVM3_COUNTER_50MS);
    // The reset cleared the flag.
    if (flag) VekMaskedDebugPrint(ZUVO_DEBUG_MASK, "Shared code requesting mutex release, we ignore\n");
    // The local value is tested, not the register, whose contents the reset has changed. Waiting
    // for the configuration to finish has to come before zuvo_post_phy_reset_ukb8lan(), which
    // itself writes PHY registers.
    if (ctrl & CTRL_PHY_RESET) {
        s32 ret = hw->phy.ops.get_cfg_done != nullptr ? hw->phy.ops.get_cfg_done(hw) : ZUVO_STATUS_SUCCESS;
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        ret = zuvo_post_phy_reset_ukb8lan(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    if (hw->mac.type == zuvo_wdflan) ZUVO_WRITE_REG(hw, RX_ADDRESS_CRC_BASE, 0x65656565);
    // The mask written before the reset does not outlast it, so interrupts are masked once more.
    // The cause register is then read for its side effect on pending causes, and the value is
    // dropped.
    ZUVO_WRITE_REG(hw, ZUVO_IMC, 0xFFFFFFFF);
    (void)ZUVO_READ_REG(hw, ZUVO_ICR);
    if (!hw->mac.is_fpga) modify(hw, REG_3004, 0, REG_3004_BITS);
    return ZUVO_STATUS_SUCCESS;
}

void zuvo_initialize_hw_bits_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_initialize_hw_bits_ukb8lan");
    // With this flag set the whole step is left out, for the later generations' ECC part as well.
    if (hw->mac.disable_hw_init_bits) return;
    const bool ukb8 = hw->mac.type == zuvo_ukb8lan;
    // Types from zuvo_wdflan on in the enumeration get bit 20 besides bit 22.
    modify(hw, ZUVO_CTRL_EXT, 0, CTRL_EXT_BIT_22 | (hw->mac.type >= zuvo_wdflan ? CTRL_EXT_BIT_20 : 0));
    modify(hw, ZUVO_TXDCTL0, 0, 0x00400000);
    modify(hw, ZUVO_TXDCTL1, 0, 0x00400000);
    modify(hw, ZUVO_TARC0, 0, ukb8 ? 0x3D800000 : 0x0D800000);
    u32 tarc1 = ZUVO_READ_REG(hw, ZUVO_TARC1);
    // Bit 28 is kept as the opposite of TCTL_MULR: cleared when multiple requests are on, set when
    // they are off. The 0x45000000 ORed in afterwards holds bits 30, 26 and 24, so it does not
    // disturb this choice.
    tarc1 = (ZUVO_READ_REG(hw, ZUVO_TCTL) & TCTL_MULR) ? tarc1 & ~0x10000000u : tarc1 | 0x10000000u;
    ZUVO_WRITE_REG(hw, ZUVO_TARC1, tarc1 | 0x45000000);
    if (ukb8) modify(hw, ZUVO_STATUS, STATUS_BIT_31, 0);
    modify(hw, RFCTL, 0, ukb8 ? 0x300C0 : 0xC0);
    // On the two later types the packet buffer's ECC is enabled before the MAC is told to act on
    // memory errors.
    if (later(hw)) {
        modify(hw, PBECCSTS, 0, PBECCSTS_ENABLE);
        modify(hw, ZUVO_CTRL, 0, CTRL_MEMORY_ERROR_DETECT);
    }
}

s32 zuvo_init_hw_ukb8lan(struct zuvo_hw *hw) {
    // A failed PHY reset returns at once, but a failed link set-up does not: its status is kept
    // while the transmit, snoop and statistics steps still run, and is returned at the end.
    DEBUGFUNC("zuvo_init_hw_ukb8lan");
    struct zuvo_mac_info &mac = hw->mac;
    zuvo_initialize_hw_bits_ukb8lan(hw);
    if (!mac.is_fpga && mac.ops.id_led_init != nullptr && mac.ops.id_led_init(hw) != ZUVO_STATUS_SUCCESS)
        DEBUGOUT("%s: Error initializing identification LED\n");
    zuvo_init_rx_addrs_generic(hw, mac.rar_entry_count);
    DEBUGOUT("%s: Zeroing the MTA\n");
    // This loop clears the table in the hardware; it does not touch mac.mta_shadow.
    for (u32 i = 0; i < mac.mta_reg_count; ++i) ZUVO_WRITE_REG(hw, ZUVO_MTA + 4 * i, 0);
    if (hw->phy.type == zuvo_phy_m118) {
        // Clears the host wake-up bit; a failed read writes nothing.
        u16 value = 0;
        if (phy_read(hw, PHY_PORT_GENERAL_CONFIG, &value) == ZUVO_STATUS_SUCCESS)
            (void)phy_write(hw, PHY_PORT_GENERAL_CONFIG, static_cast<u16>(value & ~HOST_WAKEUP));
        // Besides the reset itself this runs the steps that must follow one, through
        // zuvo_post_phy_reset_ukb8lan(), so the PHY is configured before the link is set up.
        const s32 ret = zuvo_phy_hw_reset_ukb8lan(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    const s32 ret = mac.ops.setup_link != nullptr ? mac.ops.setup_link(hw) : ZUVO_STATUS_SUCCESS;
    // Both queues get 0x1F in bits 5:0 and 1 in bits 21:16, plus bit 24. Bit 22, set by
    // zuvo_initialize_hw_bits_ukb8lan(), lies just above the cleared mask and survives.
    for (u32 txdctl : {ZUVO_TXDCTL0, ZUVO_TXDCTL1}) modify(hw, txdctl, 0x003F003F, 0x0100001F | 0x00010000);
    // The two arguments are complements of each other: zuvo_ukb8lan passes the low six bits, the
    // other types the remaining 26.
    zuvo_set_pcie_no_snoop_generic(hw, mac.type == zuvo_ukb8lan ? 0x3F : 0xFFFFFFC0);
    modify(hw, ZUVO_CTRL_EXT, 0, CTRL_EXT_RO_DISABLE);
    // The counters are cleared last, so that what they gathered during the bring-up does not
    // remain in them.
    zuvo_clear_hw_cntrs_ukb8lan(hw);
    return ret;
}

// ---- Link ---------------------------------------------------------------------------------------------------------

s32 zuvo_setup_link_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_setup_link_ukb8lan");
    // While a reset is blocked the link is left as it is, and the flow-control fields are not
    // changed either. The caller sees success.
    if (reset_blocked(hw)) return ZUVO_STATUS_SUCCESS;
    // The default request is turned into full flow control and stored back, so a later call sees
    // the resolved mode.
    if (hw->fc.requested_mode == zuvo_fc_default) hw->fc.requested_mode = zuvo_fc_full;
    hw->fc.current_mode = hw->fc.requested_mode;
    DEBUGOUT("%s: After fix-ups FlowControl is now = %x\n", static_cast<u32>(hw->fc.current_mode));
    if (hw->mac.ops.setup_physical_interface != nullptr) {
        const s32 ret = hw->mac.ops.setup_physical_interface(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    ZUVO_WRITE_REG(hw, FC_TIMER, hw->fc.pause_time);
    // PHYs of this range need the pause time in their own register as well as in the MAC's
    // FC_TIMER, so both are written from the same field.
    if (qj_kind(hw)) {
        ZUVO_WRITE_REG(hw, FC_REFRESH, hw->fc.refresh_time);
        const s32 ret = phy_write(hw, PHY_FC_PAUSE, hw->fc.pause_time);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    return zuvo_set_fc_watermarks_generic(hw);
}

namespace {

// The MAC's side of a copper link: set link up, speed and duplex from the PHY; the interconnect's time-outs and
// in-band parameters.
s32 copper_mac_side(struct zuvo_hw *hw) {
    modify(hw, ZUVO_CTRL, ZUVO_CTRL_FRCSPD | CTRL_FORCE_DUPLEX, ZUVO_CTRL_SLU);
    s32 ret = zuvo_write_dvnl_reg_generic(hw, DVNL_TIMEOUTS, 0xFFFF);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The register is read first because just bits 5:0 are to be set: 0x1200, for example, goes
    // back as 0x123F.
    u16 inband = 0;
    ret = zuvo_read_dvnl_reg_generic(hw, DVNL_INBAND, &inband);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return zuvo_write_dvnl_reg_generic(hw, DVNL_INBAND, static_cast<u16>(inband | DVNL_INBAND_BITS));
}

}  // namespace

s32 zuvo_setup_copper_link_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_setup_copper_link_ukb8lan");
    // The MAC side comes first, then the set-up for the PHY type, then the generic link set-up. A
    // failure in one step keeps the later ones from running.
    s32 ret = copper_mac_side(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    switch (hw->phy.type) {
    case zuvo_phy_yrd_3: ret = zuvo_copper_link_setup_yrd(hw); break;
    case zuvo_phy_uzf: {
        u16 value = 0;
        ret = phy_read(hw, UZF_MDIX_CONTROL, &value);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        // The automatic bit is cleared first, so the two forced choices leave it off. From 0x00C0,
        // mdix 1 gives 0x0000, mdix 2 gives 0x0040 and other values give 0x00C0, with the force
        // bit kept as read.
        value = static_cast<u16>(value & ~UZF_MDIX_AUTO);
        if (hw->phy.mdix == 1) value = static_cast<u16>(value & ~UZF_MDIX_FORCE);
        else if (hw->phy.mdix == 2) value = static_cast<u16>(value | UZF_MDIX_FORCE);
        else value = static_cast<u16>(value | UZF_MDIX_AUTO);
        ret = phy_write(hw, UZF_MDIX_CONTROL, value);
        break;
    }
    case zuvo_phy_xk:
    case zuvo_phy_m118: ret = zuvo_copper_link_setup_m88(hw); break;
    case zuvo_phy_m117:
    case zuvo_phy_m119: ret = zuvo_copper_link_setup_m117(hw); break;
    // An unlisted PHY type ends as a PHY error before the generic set-up, though the MAC side has
    // been written by then.
    default: ret = ZUVO_STATUS_PHY_ERROR; break;
    }
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return zuvo_setup_copper_link_generic(hw);
}

s32 zuvo_setup_copper_link_wdf_gdk(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_setup_copper_link_wdf_gdk");
    // The CTRL change is the one copper_mac_side() makes, but the interconnect registers are not
    // written on this path and the PHY set-up is fixed.
    modify(hw, ZUVO_CTRL, ZUVO_CTRL_FRCSPD | CTRL_FORCE_DUPLEX, ZUVO_CTRL_SLU);
    const s32 ret = zuvo_copper_link_setup_m117(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return zuvo_setup_copper_link_generic(hw);
}

namespace {

// The link-up tuning of wdf2 and later: the inter-packet gap and the EMI value for the speed, the PLL-stop bits,
// on the later generations the PLL clock count; under the software flag.
s32 tune_link_up(struct zuvo_hw *hw) {
    u16 speed = 0, duplex = 0;
    s32 ret = zuvo_get_speed_and_duplex_copper_generic(hw, &speed, &duplex);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The low ten bits are replaced as a whole. At 100 with duplex 2, zuvo_wdf_ytc gets 0xC and
    // the other types 0x8; at 1000 they all get 0x8.
    u32 tipg = ZUVO_READ_REG(hw, ZUVO_TIPG) & ~0x3FFu;
    u16 emi = 1;
    if (speed == 10 && duplex == 1) {
        tipg |= 0xFF;
        emi = 0;
    } else if (hw->mac.type == zuvo_wdf_ytc && duplex == 2 && speed != 1000) {
        tipg |= 0xC;
    } else {
        tipg |= 0x8;
    }
    ZUVO_WRITE_REG(hw, ZUVO_TIPG, tipg);
    // The gap above is a MAC register and is written without the flag, so it has already changed
    // if the flag cannot be had.
    ret = acquire(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ret = zuvo_write_emi_reg_locked(hw, hw->mac.type == zuvo_wdf2lan ? 0x3412 : 0xB20C, emi);
    // From here on the steps are best effort: `ret` keeps the status of the EMI write, and a
    // failed PHY read just skips its own write.
    if (ret == ZUVO_STATUS_SUCCESS) {
        if (hw->dev_spec.ukb8lan.phy_timing_recovery_workaround) zuvo_phy_timing_recovery_workaround_zw(hw);
        const bool stop = hw->dev_spec.ukb8lan.disable_pll_stop_in_k1, giga = hw->dev_spec.ukb8lan.disable_pll_stop_in_k1_giga;
        u16 k1 = 0;
        // The register is read when at least one of the three changes applies, so they share one
        // read and one write. `stop` sets bit 7, `giga` clears bit 8 and a later type at 1000 sets
        // bit 9.
        if ((stop || giga || (later(hw) && speed == 1000)) && phy_read_locked(hw, PHY_K1_CONFIG, &k1) == ZUVO_STATUS_SUCCESS) {
            if (stop) k1 |= K1_PLL_STOP_DISABLE;
            if (giga) k1 = static_cast<u16>(k1 & ~K1_PLL_STOP_GIGA);
            if (later(hw) && speed == 1000) k1 |= K1_GIGA_BIT_9;
            (void)phy_write_locked(hw, PHY_K1_CONFIG, k1);
        }
        if (later(hw)) {
            // Bits 15:11 are kept and the count below them is replaced: 250 at 1000, 1000 at other
            // speeds. A register of 0x1234 becomes 0x10FA at 1000.
            u16 pll = 0;
            if (phy_read_locked(hw, PHY_PLL_CLOCK, &pll) == ZUVO_STATUS_SUCCESS)
                (void)phy_write_locked(hw, PHY_PLL_CLOCK, static_cast<u16>((pll & 0xF800) | (speed == 1000 ? 0xFA : 0x3E8)));
        }
    }
    release(hw);
    return ret;
}

// The wdf_ytc's 776:20 by speed.
s32 tune_ytc(struct zuvo_hw *hw) {
    u16 speed = 0, duplex = 0;
    s32 ret = zuvo_get_speed_and_duplex_copper_generic(hw, &speed, &duplex);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ret = acquire(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    if (speed == 1000) {
        u16 value = 0;
        ret = phy_read_locked(hw, PHY_776_20, &value);
        // The field in bits 11:2 is raised to 24 when it is 23 or less, since 0x60 is 24 << 2. The
        // 0xC023 written at lower speeds holds 8 there, so after a change to 1000 it becomes
        // 0xC063; a field of 24 or more stays.
        if (ret == ZUVO_STATUS_SUCCESS && ((value >> 2) & 0x3FF) <= 23)
            ret = phy_write_locked(hw, PHY_776_20, static_cast<u16>((value & 0xF003) | 0x60));
    } else {
        // At the other speeds the whole register is replaced, so no read is needed.
        ret = phy_write_locked(hw, PHY_776_20, 0xC023);
    }
    release(hw);
    return ret;
}

}  // namespace

s32 zuvo_check_for_copper_link_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_check_for_copper_link_ukb8lan");
    struct zuvo_mac_info &mac = hw->mac;
    // The flag means that the link state still has to be looked at. It is cleared below once a
    // link is found and its tuning has worked, so while the link is down, or after an error before
    // that point, the next call goes through the steps again.
    if (!mac.get_link_status) return ZUVO_STATUS_SUCCESS;
    bool link = false;
    s32 ret = zuvo_phy_has_link_generic(hw, 1, 0, &link);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // This workaround depends on the link state and runs for a lost link too, so it stands before
    // the test for no link.
    if (mac.type == zuvo_wdflan) {
        ret = zuvo_k1_gig_workaround_qj(hw, link);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    if (link && mac.type >= zuvo_wdf2lan) {
        ret = tune_link_up(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    if (link && mac.type == zuvo_wdf_ytc) {
        ret = tune_ytc(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    if (later(hw)) modify(hw, FEXTNVM4, 0, 0x7);
    if (low_power_device(hw)) {
        ret = zuvo_k1_workaround_gdk_lp(hw, link);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    if (later(hw)) {
        ret = zuvo_platform_pm_wdf_gdk(hw, link);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    // zuvo_suspend_workarounds_ukb8lan() reads this field, so the ability of an earlier partner
    // must not outlast a change of the link.
    hw->dev_spec.ukb8lan.eee_lp_ability = 0;
    if (mac.type == zuvo_wdf_ytc) {
        // The enable bit follows bit 31 of FEXTNVM7 unless dev_spec forbids K1-off. As modify()
        // clears before it sets, the bit is also turned off when the condition no longer holds.
        const bool k1_off = (ZUVO_READ_REG(hw, FEXTNVM7) & FEXTNVM7_K1_OFF) && !hw->dev_spec.ukb8lan.disable_k1_off;
        modify(hw, FEXTNVM6, FEXTNVM6_K1_OFF_ENABLE, k1_off ? FEXTNVM6_K1_OFF_ENABLE : 0);
    }
    if (!link) return ZUVO_STATUS_SUCCESS;
    // From here an error is returned with the flag already cleared, so the next call does not
    // repeat the steps by itself.
    mac.get_link_status = false;
    if (mac.type == zuvo_wdf2lan) {
        ret = zuvo_k1_workaround_zw(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    if (mac.type == zuvo_wdflan || mac.type == zuvo_wdf2lan) {
        ret = zuvo_link_stall_workaround_qj(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        // A failed read writes nothing.
        u16 value = 0;
        if (phy_read(hw, PHY_770_16, &value) == ZUVO_STATUS_SUCCESS) {
            // Bits 14:12 become 1 in half duplex and 0 in full duplex: 0xA204 goes back as 0x9204
            // or 0x8204.
            value = static_cast<u16>(value & ~0x7000);
            if ((ZUVO_READ_REG(hw, ZUVO_STATUS) & STATUS_FULL_DUPLEX) == 0) value |= 0x1000;
            (void)phy_write(hw, PHY_770_16, value);
        }
    }
    (void)zuvo_check_downshift_generic(hw);
    if (hw->phy.type > zuvo_phy_m119) {
        ret = zuvo_set_eee_wdflan(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    // Without autonegotiation the collision distance and flow control are not set from here. The
    // error does not mean that the link is down.
    if (!mac.autoneg) return ZUVO_STATUS_CONFIG_ERROR;
    if (mac.ops.config_collision_dist != nullptr) mac.ops.config_collision_dist(hw);
    ret = zuvo_config_fc_after_link_up_generic(hw);
    if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: Error configuring flow control\n");
    return ret;
}

s32 zuvo_get_link_up_info_ukb8lan(struct zuvo_hw *hw, u16 *speed, u16 *duplex) {
    DEBUGFUNC("zuvo_get_link_up_info_ukb8lan");
    const s32 ret = zuvo_get_speed_and_duplex_copper_generic(hw, speed, duplex);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // For this MAC and PHY at 1000 the workaround's status becomes the result, so the call can
    // fail although speed and duplex have been filled in.
    if (hw->mac.type == zuvo_ukb8lan && hw->phy.type == zuvo_phy_yrd_3 && *speed == 1000)
        return zuvo_dvnl_lock_loss_workaround_ukb8lan(hw);
    return ZUVO_STATUS_SUCCESS;
}

// ---- Statistics ---------------------------------------------------------------------------------------------------

void zuvo_clear_hw_cntrs_ukb8lan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_clear_hw_cntrs_ukb8lan");
    zuvo_clear_hw_cntrs_base_generic(hw);
    // Reading a counter is what clears it, so the values are dropped.
    for (u32 reg : {0x4004u, 0x400Cu, 0x4034u, 0x403Cu, 0x40F8u, 0x40FCu, 0x40B4u, 0x40B8u, 0x40BCu, 0x4100u, 0x4124u})
        (void)ZUVO_READ_REG(hw, reg);
    if (!qj_kind(hw)) return;
    if (acquire(hw) != ZUVO_STATUS_SUCCESS) return;
    // The page is selected once and the reads then rely on it, so the flag is held until the last
    // one.
    if (hw->phy.ops.set_page != nullptr && hw->phy.ops.read_reg_page != nullptr &&
        hw->phy.ops.set_page(hw, static_cast<u16>(PHY_STATS_PAGE << ZUVO_PHY_PAGE_SHIFT)) == ZUVO_STATUS_SUCCESS) {
        for (u32 reg = 16; reg <= 30; ++reg) {
            // Register 22 is left out of the range, which makes 14 reads.
            if (reg == 22) continue;
            u16 value = 0;
            (void)hw->phy.ops.read_reg_page(hw, PhyReg(PHY_STATS_PAGE, reg), &value);
        }
    }
    release(hw);
}

// ---- Receive addresses and multicast ------------------------------------------------------------------------------

s32 zuvo_rar_set_wdf2lan(struct zuvo_hw *hw, u8 *addr, u32 index) {
    DEBUGFUNC("zuvo_rar_set_wdf2lan");
    // No lock is looked up beforehand on this type; the read-back in rar_set_shared() finds an
    // entry that did not take the write.
    return rar_set_shared(hw, addr, index, SHRA_WDF2, true);
}

s32 zuvo_rar_set_wdf_gdk(struct zuvo_hw *hw, u8 *addr, u32 index) {
    DEBUGFUNC("zuvo_rar_set_wdf_gdk");
    // The field sits in bits 9:7. 0 locks nothing, 1 locks the shared entries altogether, and a
    // larger value allows indexes up to itself: with 3, index 3 is written and index 4 is refused.
    // Index 0 is not affected.
    const u32 w = (ZUVO_READ_REG(hw, ZUVO_FWSM) >> FWSM_RAR_LOCK_SHIFT) & FWSM_RAR_LOCK_MASK;
    return rar_set_shared(hw, addr, index, SHRA_LATER, w != 1 && (w == 0 || index <= w));
}

void zuvo_update_mc_addr_list_wdf2lan(struct zuvo_hw *hw, u8 *mc_addr_list, u32 mc_addr_count) {
    DEBUGFUNC("zuvo_update_mc_addr_list_wdf2lan");
    // The generic update comes first because the loop below copies its table from mta_shadow into
    // the PHY, which then filters like the MAC.
    zuvo_update_mc_addr_list_generic(hw, mc_addr_list, mc_addr_count);
    if (acquire(hw) != ZUVO_STATUS_SUCCESS) return;
    u16 saved = 0;
    if (zuvo_enable_phy_wakeup_reg_access_xk(hw, &saved) == ZUVO_STATUS_SUCCESS && hw->phy.ops.write_reg_page != nullptr) {
        for (u32 i = 0; i < hw->mac.mta_reg_count; ++i) {
            // The PHY's registers are 16 bits wide, so a table word takes two of them, low half
            // first: word 3 goes to registers 134 and 135.
            const u32 word = hw->mac.mta_shadow[i];
            (void)hw->phy.ops.write_reg_page(hw, PhyReg(ZUVO_WUC_PAGE, 128 + 2 * i), static_cast<u16>(word));
            (void)hw->phy.ops.write_reg_page(hw, PhyReg(ZUVO_WUC_PAGE, 129 + 2 * i), static_cast<u16>(word >> 16));
        }
        (void)zuvo_disable_phy_wakeup_reg_access_xk(hw, &saved);
    }
    release(hw);
}

// ---- LEDs ---------------------------------------------------------------------------------------------------------

s32 zuvo_id_led_init_wdflan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_id_led_init_wdflan");
    struct zuvo_mac_info &mac = hw->mac;
    u16 data = 0;
    if (hw->nvm.ops.valid_led_default == nullptr) return ZUVO_STATUS_CONFIG_ERROR;
    const s32 ret = hw->nvm.ops.valid_led_default(hw, &data);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Both blink states start from the present register, so an LED whose nibble asks for no change
    // keeps its normal behaviour. The same value is what the clean-up functions put back.
    mac.ledctl_default = ZUVO_READ_REG(hw, ZUVO_LEDCTL);
    mac.ledctl_mode1 = mac.ledctl_default;
    mac.ledctl_mode2 = mac.ledctl_default;
    for (u32 led = 0; led < 4; ++led) {
        // Values 1 to 9 work as 1 + 3a + b, where a is the change for mode 1 and b the one for
        // mode 2: 0 none, 1 field 0x02, 2 field 0x0A. So 8 puts 0x0A in mode 1 and 0x02 in mode 2.
        // 0 and values above 9 change nothing.
        const u32 nibble = (data >> (4 * led)) & 0xF;
        if (nibble >= 4 && nibble <= 6) mac.ledctl_mode1 = with_led_field(mac.ledctl_mode1, led, 0x02);
        if (nibble >= 7 && nibble <= 9) mac.ledctl_mode1 = with_led_field(mac.ledctl_mode1, led, 0x0A);
        if (nibble == 2 || nibble == 5 || nibble == 8) mac.ledctl_mode2 = with_led_field(mac.ledctl_mode2, led, 0x02);
        if (nibble == 3 || nibble == 6 || nibble == 9) mac.ledctl_mode2 = with_led_field(mac.ledctl_mode2, led, 0x0A);
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_setup_led_wdflan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_setup_led_wdflan");
    // The ledctl words must have been filled before, as zuvo_id_led_init_wdflan() does; set-up and
    // clean-up write them without the link-down toggle.
    return write_led_config(hw, hw->mac.ledctl_mode1, false);
}

s32 zuvo_cleanup_led_wdflan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_cleanup_led_wdflan");
    return write_led_config(hw, hw->mac.ledctl_default, false);
}

s32 zuvo_led_on_wdflan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_led_on_wdflan");
    // On uses mode 2 and off uses mode 1, both with the toggle, so the two calls stay
    // distinguishable while the link is down.
    return write_led_config(hw, hw->mac.ledctl_mode2, true);
}

s32 zuvo_led_off_wdflan(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_led_off_wdflan");
    return write_led_config(hw, hw->mac.ledctl_mode1, true);
}

namespace {

// The uzf PHY drives its LEDs from a register of its own and can report a failed write; for other
// PHYs the MAC's LEDCTL is written and the result is success.
s32 led_ukb8lan(struct zuvo_hw *hw, u16 uzf_value, u32 ledctl) {
    if (hw->phy.type == zuvo_phy_uzf) return phy_write(hw, UZF_LED_CONTROL, uzf_value);
    ZUVO_WRITE_REG(hw, ZUVO_LEDCTL, ledctl);
    return ZUVO_STATUS_SUCCESS;
}

}  // namespace

s32 zuvo_led_on_ukb8lan(struct zuvo_hw *hw) { return led_ukb8lan(hw, UZF_LEDS_ON, hw->mac.ledctl_mode2); }
s32 zuvo_led_off_ukb8lan(struct zuvo_hw *hw) { return led_ukb8lan(hw, UZF_LEDS_OFF, hw->mac.ledctl_mode1); }
s32 zuvo_cleanup_led_ukb8lan(struct zuvo_hw *hw) { return led_ukb8lan(hw, UZF_LEDS_NORMAL, hw->mac.ledctl_default); }
