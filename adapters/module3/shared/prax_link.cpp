// The generic MAC's statistics clearing, IEEE 802.3 PAUSE flow control, LED control and the MAC link check of
// the second and later generations.
#include <initializer_list>

#include "prax_api.h"
#include "prax_osdep.h"

namespace {

// ---- Statistics counters ---------------------------------------------------------------------------------------

enum class CounterGen : u8 { All, FirstOnly, SecondOn };

// A run of `count` clear-on-read counters from `base`, `stride` bytes apart.
struct prax_counter_run {
    u32 base;
    // Byte distance between neighbours; a run of one counter carries 0 here because it is never
    // stepped. With base 0x1030, stride 0x40 and count 16 the reads go to 0x1030, 0x1070 and so on
    // up to 0x13F0.
    u32 stride;
    u32 count;
    CounterGen gen;
};

// Every statistics counter the clearing reads, once each.
constexpr prax_counter_run prax_counter_runs[] = {
    {0x4000, 4, 3, CounterGen::All},       {0x4010, 0, 1, CounterGen::All},
    {0x3FA0, 4, 8, CounterGen::All},       {0x4034, 4, 2, CounterGen::All},
    {0x4040, 0, 1, CounterGen::All},       {0x3F60, 8, 2, CounterGen::All},
    {0xCF60, 8, 2, CounterGen::FirstOnly}, {0x41A4, 4, 2, CounterGen::SecondOn},
    {0x3F00, 4, 8, CounterGen::All},       {0x3F20, 4, 8, CounterGen::All},
    {0xCF00, 4, 8, CounterGen::FirstOnly}, {0xCF20, 4, 8, CounterGen::FirstOnly},
    {0x4140, 4, 8, CounterGen::SecondOn},  {0x4160, 4, 8, CounterGen::SecondOn},
    {0x3240, 4, 8, CounterGen::SecondOn},  {0x405C, 4, 10, CounterGen::All},
    {0x4088, 4, 4, CounterGen::All},       {0x3FC0, 4, 8, CounterGen::FirstOnly},
    {0x40A4, 4, 6, CounterGen::All},       {0xCF90, 0, 1, CounterGen::All},
    {0x40C0, 4, 2, CounterGen::All},       {0x40D0, 4, 10, CounterGen::All},
    {0x1030, 0x40, 16, CounterGen::All},   {0x6030, 0x40, 16, CounterGen::All},
    {0x1034, 0x40, 16, CounterGen::All},   {0x1038, 0x40, 16, CounterGen::SecondOn},
    {0x8700, 8, 16, CounterGen::SecondOn}, {0x8704, 8, 16, CounterGen::SecondOn},
    {0x1430, 0x40, 16, CounterGen::SecondOn}, {0x6034, 0x40, 16, CounterGen::FirstOnly},
};

// Splits the MAC types in two: prax_mac_m401EB on one side and everything else on the other. A
// newly added MAC type therefore gets the SecondOn runs unless this test is changed.
bool prax_counter_run_applies(const struct prax_hw *hw, CounterGen gen) {
    switch (gen) {
    case CounterGen::All:
        return true;
    case CounterGen::FirstOnly:
        return hw->mac.type == prax_mac_m401EB;
    case CounterGen::SecondOn:
        return hw->mac.type != prax_mac_m401EB;
    }
    // Reached only by a value outside the enum; such a run is skipped rather than read.
    return false;
}

// ---- Flow control ------------------------------------------------------------------------------------------------

constexpr u32 PRAX_PCS1GANA = 0x4218;
constexpr u32 PRAX_PCS1GANLP = 0x421C;
constexpr u32 PRAX_PCS1GLSTA = 0x420C;
constexpr u32 PRAX_PCS1GLCTL = 0x4208;
constexpr u32 PRAX_PCS1GANA_SYM_PAUSE = 0x80;
constexpr u32 PRAX_PCS1GANA_ASM_PAUSE = 0x100;
constexpr u32 PRAX_PCS1GLSTA_AN_COMPLETE = 0x10000;
constexpr u32 PRAX_PCS1GLSTA_AN_TIMED_OUT = 0x40000;
constexpr u32 PRAX_PCS1GLCTL_AN_1G_TIMEOUT_EN = 0x40000;
// The local and partner words of the backplane place their pause bits differently (0x10000000 and
// 0x20000000 here, 0x400 and 0x800 in PRAX_ANLP1), which is why prax_negotiate_fc takes separate
// masks for the two sides.
constexpr u32 PRAX_AUTOC_SYM_PAUSE = 0x10000000;
constexpr u32 PRAX_AUTOC_ASM_PAUSE = 0x20000000;
constexpr u32 PRAX_AUTOC_AN_RESTART = 0x1000;
constexpr u32 PRAX_ANLP1_SYM_PAUSE = 0x400;
constexpr u32 PRAX_ANLP1_ASM_PAUSE = 0x800;
constexpr u32 PRAX_LINKS_KX_AN_COMP = 0x80000000;
constexpr u32 PRAX_LINKS2 = 0x4324;
constexpr u32 PRAX_LINKS2_AN_SUPPORTED = 0x40;
constexpr u32 PRAX_MFLCN = 0x4294;
constexpr u32 PRAX_MFLCN_RPFCE_MASK = 0xFFC;
constexpr u32 PRAX_MFLCN_RFCE = 0x8;
constexpr u32 PRAX_MFLCN_DPF = 0x2;
constexpr u32 PRAX_FCCFG = 0x3D00;
constexpr u32 PRAX_FCCFG_TFCE_MASK = 0x18;
constexpr u32 PRAX_FCCFG_TFCE_802_3X = 0x8;
constexpr u32 PRAX_FCRTL = 0x3220;
constexpr u32 PRAX_FCRTH = 0x3260;
constexpr u32 PRAX_FCRT_ENABLE = 0x80000000;
constexpr u32 PRAX_RXPBSIZE = 0x3C00;
constexpr u32 PRAX_FCTTV = 0x3200;
constexpr u32 PRAX_FCRTV = 0x32A0;
constexpr u32 PRAX_MDIO_AUTO_NEG_DEV_TYPE = 7;
constexpr u32 PRAX_TAF_SYM_PAUSE = 0x400;
constexpr u32 PRAX_TAF_ASM_PAUSE = 0x800;
constexpr u32 PRAX_MDIO_AUTO_NEG_ADVT = 0x10;
constexpr u32 PRAX_MDIO_AUTO_NEG_LP = 0x13;
constexpr u32 PRAX_TRAFFIC_CLASSES = 8;
// Room the receive buffer keeps above the high threshold when transmit pause is off.
constexpr u32 PRAX_FC_HEADROOM = 0x6000;

// Copper devices of the family whose PHY negotiates pause.
constexpr u16 prax_copper_fc_autoneg_ids[] = {PRAX_DEV_ID_M402_T3};

// The pause resolution of IEEE 802.3 Annex 28B: local and partner symmetric/asymmetric bits; -1 is either.
struct prax_fc_resolution {
    int local_sym, local_asm, partner_sym, partner_asm;
    prax_fc_mode mode;  // prax_fc_full stands for "full when full was requested, else receive pause"
};
// No two rows can match the same bits: the first needs both symmetric bits, the second needs the
// partner's clear, the third needs the local one clear. Row order therefore does not affect the
// result, but a new row that overlaps another would make it matter, since the search stops at the
// first match.
constexpr prax_fc_resolution prax_fc_resolutions[] = {
    {1, -1, 1, -1, prax_fc_full},
    {1, 1, 0, 1, prax_fc_rx_pause},
    {0, 1, 1, 1, prax_fc_tx_pause},
};

// A negative `wanted` accepts either state; otherwise 1 needs the bit set and 0 needs it clear.
bool prax_fc_bit_matches(int wanted, bool bit) { return wanted < 0 || (wanted == 1) == bit; }

bool prax_media_is_fiber(prax_media_type media) {
    return media == prax_media_type_fiber || media == prax_media_type_fiber_fixed ||
           media == prax_media_type_fiber_qsfp;
}

// ---- LEDs ---------------------------------------------------------------------------------------------------------

constexpr u32 PRAX_LEDCTL = 0x200;
constexpr u32 PRAX_LED_MODE_MASK = 0xF;
// Lies outside PRAX_LED_MODE_MASK, so clearing the mode alone leaves it set; the two blink stop
// functions pass it in their clear mask for that reason.
constexpr u32 PRAX_LED_BLINK = 0x80;
constexpr u32 PRAX_LED_ON = 0xE;
constexpr u32 PRAX_LED_OFF = 0xF;
constexpr u32 PRAX_LED_LINK_ACTIVE = 0x4;
constexpr u32 PRAX_LED_COUNT = 4;
constexpr u32 PRAX_AUTOC_FLU = 0x1;
constexpr u32 PRAX_MACC = 0x4330;
// Several bits handled as one unit: the M403 blink start sets them together and the stop clears
// them together.
constexpr u32 PRAX_MACC_FORCE_LINK = 0x70001;

// Each LED owns one byte of PRAX_LEDCTL, so LED 2 starts at bit 16.
u32 prax_led_shift(u32 index) { return 8 * index; }

// The LED byte of `index` with `clear` bits removed and `set` bits added; the register is flushed after.
void prax_led_update(struct prax_hw *hw, u32 index, u32 clear, u32 set) {
    // Read, modify, write, so the bytes of the other LEDs keep their contents. Turning LED 1 on
    // clears 0xF00 and then sets 0xE00. The clear has to come first, or it would wipe mode bits
    // that were just set.
    u32 ledctl = PRAX_READ_REG(hw, PRAX_LEDCTL);
    ledctl &= ~(clear << prax_led_shift(index));
    ledctl |= set << prax_led_shift(index);
    PRAX_WRITE_REG(hw, PRAX_LEDCTL, ledctl);
    PRAX_WRITE_FLUSH(hw);
}

// ---- Link check -----------------------------------------------------------------------------------------------------

constexpr u32 PRAX_LINKS_UP = 0x40000000;
constexpr u32 PRAX_LINKS_SPEED_MASK = 0x30000000;
constexpr u32 PRAX_LINKS_SPEED_10G = 0x30000000;
constexpr u32 PRAX_LINKS_SPEED_1G = 0x20000000;
constexpr u32 PRAX_LINKS_SPEED_100 = 0x10000000;
// A qualifier beside the two-bit speed field, not part of PRAX_LINKS_SPEED_MASK; it changes the
// meaning of the 10G and 100M codes on later MACs.
constexpr u32 PRAX_LINKS_SPEED_NON_STD = 0x08000000;
constexpr u32 PRAX_ESDP_SDP2 = 0x4;
constexpr u32 PRAX_ESDP_SDP0 = 0x1;
constexpr u32 PRAX_LINK_WAIT_MS = 100;

}  // namespace

// ---- Statistics --------------------------------------------------------------------------------------------------------

s32 prax_clear_hw_cntrs_generic(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_clear_hw_cntrs_generic");
    // The counters reset by being read, so the values are thrown away and the read itself is the
    // work. Removing these reads as unused would leave the old counts in place.
    for (const prax_counter_run &run : prax_counter_runs) {
        if (!prax_counter_run_applies(hw, run.gen)) continue;
        for (u32 i = 0; i < run.count; ++i) (void)PRAX_READ_REG(hw, run.base + run.stride * i);
    }
    // These two MAC types also have counters in the PHY, reached through the PHY's register access
    // instead of MAC registers. FPGA builds skip them.
    if ((hw->mac.type == prax_mac_M403 || hw->mac.type == prax_mac_M404) && !hw->mac.is_fpga) {
        // An id of 0 is taken as a PHY not yet identified, so identification runs before its read
        // function is looked up below.
        if (hw->phy.id == 0) (void)prax_identify_phy(hw);
        u16 value = 0;
        for (u32 reg : {0xE810u, 0xE811u, 0xE820u, 0xE821u}) {
            // The third argument is the MDIO device, here 3. A missing read function or a failed
            // read is passed over, so the function still reports success.
            if (hw->phy.ops.read_reg != nullptr) (void)hw->phy.ops.read_reg(hw, reg, 3, &value);
        }
    }
    return PRAX_SUCCESS;
}

// ---- Flow control ----------------------------------------------------------------------------------------------------

BOOLEAN prax_device_supports_autoneg_fc(struct prax_hw *hw) {
    // Decides by medium: fiber by link state and speed, backplane always, copper by a list of
    // device ids. Any other medium gets FALSE.
    PRAX_DEBUGFUNC("prax_device_supports_autoneg_fc");
    BOOLEAN supported = FALSE;
    const prax_media_type media = prax_get_media_type(hw);
    if (prax_media_is_fiber(media)) {
        // The status of the link check is ignored, so these starting values count: if the check
        // fails without writing them, the link is taken as down.
        prax_link_speed speed = 0;
        BOOLEAN link_up = FALSE;
        (void)prax_check_link(hw, &speed, &link_up, FALSE);
        // With the link down the speed is not yet known, so support is assumed; once it is up only
        // 1G full duplex qualifies. A fiber link running at 10G gives FALSE.
        supported = !link_up || speed == PRAX_SPEED_1G_FULL;
    } else if (media == prax_media_type_backplane) {
        supported = TRUE;
    } else if (media == prax_media_type_copper) {
        // Supporting another copper device means adding its id to the table; this loop needs no
        // change.
        for (u16 id : prax_copper_fc_autoneg_ids) supported = supported || hw->device_id == id;
    }
    if (!supported) PRAX_DEBUGOUT("%s: Device %x does not support flow control autoneg\n", hw->device_id);
    return supported;
}

// Shared last step of the fiber, backplane and copper paths. The caller supplies both
// advertisement words and the masks for its own register layout; the result goes into
// fc.current_mode, and fc.requested_mode is only read. On failure current_mode is left as it was,
// and prax_fc_autoneg then sets it.
s32 prax_negotiate_fc(struct prax_hw *hw, u32 adv_reg, u32 lp_reg, u32 adv_sym, u32 adv_asm, u32 lp_sym,
                      u32 lp_asm) {
    // A word of zero means there is nothing to resolve. The copper path depends on this, since its
    // words stay 0 when the PHY has no read function.
    if (adv_reg == 0 || lp_reg == 0) {
        PRAX_DEBUGOUT("%s: Local or link partner's advertised flow control settings are NULL. Local: %x, link "
                      "partner: %x\n\n",
                      adv_reg, lp_reg);
        return PRAX_FAIL_PAUSE_NOT_NEGOTIATED;
    }
    const bool ls = (adv_reg & adv_sym) != 0, la = (adv_reg & adv_asm) != 0;
    const bool ps = (lp_reg & lp_sym) != 0, pa = (lp_reg & lp_asm) != 0;
    // Stays in force when no row matches, for example when the partner advertises neither pause
    // bit. That counts as a successful negotiation with pause off, not as a failure.
    prax_fc_mode mode = prax_fc_none;
    // On fiber, a local word of 0x180 and a partner word of 0x100 give ls, la and pa set and ps
    // clear. The first row fails on ps, the second matches, and the mode becomes receive pause.
    for (const prax_fc_resolution &row : prax_fc_resolutions) {
        if (prax_fc_bit_matches(row.local_sym, ls) && prax_fc_bit_matches(row.local_asm, la) &&
            prax_fc_bit_matches(row.partner_sym, ps) && prax_fc_bit_matches(row.partner_asm, pa)) {
            mode = row.mode;
            break;
        }
    }
    switch (mode) {
    case prax_fc_full:
        // prax_setup_fc_generic advertises the same two bits for receive pause and for full, so
        // the exchanged words cannot tell them apart. The requested mode settles it here; without
        // this test a receive-only request would start sending pause frames.
        if (hw->fc.requested_mode == prax_fc_full) {
            hw->fc.current_mode = prax_fc_full;
            PRAX_DEBUGOUT("%s: Flow Control = FULL.\n");
        } else {
            hw->fc.current_mode = prax_fc_rx_pause;
            PRAX_DEBUGOUT("%s: Flow Control=RX PAUSE frames only\n");
        }
        break;
    case prax_fc_rx_pause:
        hw->fc.current_mode = prax_fc_rx_pause;
        PRAX_DEBUGOUT("%s: Flow Control = RX PAUSE frames only.\n");
        break;
    case prax_fc_tx_pause:
        hw->fc.current_mode = prax_fc_tx_pause;
        PRAX_DEBUGOUT("%s: Flow Control = TX PAUSE frames only.\n");
        break;
    default:
        hw->fc.current_mode = prax_fc_none;
        PRAX_DEBUGOUT("%s: Flow Control = NONE.\n");
        break;
    }
    return PRAX_SUCCESS;
}

s32 prax_fc_autoneg_fiber(struct prax_hw *hw) {
    const u32 linkstat = PRAX_READ_REG(hw, PRAX_PCS1GLSTA);
    // One comparison checks two conditions: complete must be set and timed out must be clear. A
    // status of 0x50000 has both bits, differs from 0x10000 and is refused.
    if ((linkstat & (PRAX_PCS1GLSTA_AN_COMPLETE | PRAX_PCS1GLSTA_AN_TIMED_OUT)) != PRAX_PCS1GLSTA_AN_COMPLETE) {
        PRAX_DEBUGOUT("%s: Auto-Negotiation did not complete or timed out\n");
        return PRAX_FAIL_PAUSE_NOT_NEGOTIATED;
    }
    return prax_negotiate_fc(hw, PRAX_READ_REG(hw, PRAX_PCS1GANA), PRAX_READ_REG(hw, PRAX_PCS1GANLP),
                             PRAX_PCS1GANA_SYM_PAUSE, PRAX_PCS1GANA_ASM_PAUSE, PRAX_PCS1GANA_SYM_PAUSE,
                             PRAX_PCS1GANA_ASM_PAUSE);
}

s32 prax_fc_autoneg_backplane(struct prax_hw *hw) {
    if ((PRAX_READ_REG(hw, PRAX_LINKS) & PRAX_LINKS_KX_AN_COMP) == 0) {
        PRAX_DEBUGOUT("%s: Auto-Negotiation did not complete\n");
        return PRAX_FAIL_PAUSE_NOT_NEGOTIATED;
    }
    // Only this MAC type gets the second check, that the partner takes part in auto-negotiation at
    // all.
    if (hw->mac.type == prax_mac_m402EB && (PRAX_READ_REG(hw, PRAX_LINKS2) & PRAX_LINKS2_AN_SUPPORTED) == 0) {
        PRAX_DEBUGOUT("%s: Link partner is not AN enabled\n");
        return PRAX_FAIL_PAUSE_NOT_NEGOTIATED;
    }
    return prax_negotiate_fc(hw, PRAX_READ_REG(hw, PRAX_AUTOC), PRAX_READ_REG(hw, PRAX_ANLP1), PRAX_AUTOC_SYM_PAUSE,
                             PRAX_AUTOC_ASM_PAUSE, PRAX_ANLP1_SYM_PAUSE, PRAX_ANLP1_ASM_PAUSE);
}

s32 prax_fc_autoneg_copper(struct prax_hw *hw) {
    // Zero starting values make a missing read function come out as "not negotiated" in
    // prax_negotiate_fc, because the statuses of the reads are not checked.
    u16 adv = 0, lp = 0;
    if (hw->phy.ops.read_reg != nullptr) {
        (void)hw->phy.ops.read_reg(hw, PRAX_MDIO_AUTO_NEG_ADVT, PRAX_MDIO_AUTO_NEG_DEV_TYPE, &adv);
        (void)hw->phy.ops.read_reg(hw, PRAX_MDIO_AUTO_NEG_LP, PRAX_MDIO_AUTO_NEG_DEV_TYPE, &lp);
    }
    return prax_negotiate_fc(hw, adv, lp, PRAX_TAF_SYM_PAUSE, PRAX_TAF_ASM_PAUSE, PRAX_TAF_SYM_PAUSE,
                             PRAX_TAF_ASM_PAUSE);
}

// Settles fc.current_mode whatever happens: to the negotiated mode on success, otherwise to the
// requested one. It returns nothing, so fc.fc_was_autonegged is how a caller learns which it was.
void prax_fc_autoneg(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_fc_autoneg");
    // Starts as a failure so that each path that never negotiates (disabled, link down,
    // unsupported medium or speed) reaches the fallback below without setting a status.
    s32 status = PRAX_FAIL_PAUSE_NOT_NEGOTIATED;
    if (hw->fc.disable_fc_autoneg) {
        PRAX_DEBUGOUT("%s: Flow control autoneg is disabled\n");
    } else {
        prax_link_speed speed = 0;
        BOOLEAN link_up = FALSE;
        (void)prax_check_link(hw, &speed, &link_up, FALSE);
        if (!link_up) {
            PRAX_DEBUGOUT("%s: The link is down\n");
        } else {
            switch (hw->phy.media_type) {
            case prax_media_type_fiber_fixed:
            case prax_media_type_fiber_qsfp:
            case prax_media_type_fiber:
                // At other fiber speeds the status stays a failure and the requested mode is used
                // as it stands.
                if (speed == PRAX_SPEED_1G_FULL) status = prax_fc_autoneg_fiber(hw);
                break;
            case prax_media_type_backplane:
                status = prax_fc_autoneg_backplane(hw);
                break;
            case prax_media_type_copper:
                if (prax_device_supports_autoneg_fc(hw)) status = prax_fc_autoneg_copper(hw);
                break;
            default:
                break;
            }
        }
    }
    // On success prax_negotiate_fc has already written current_mode, so only the flag remains to
    // be set.
    if (status == PRAX_SUCCESS) {
        hw->fc.fc_was_autonegged = TRUE;
    } else {
        hw->fc.fc_was_autonegged = FALSE;
        hw->fc.current_mode = hw->fc.requested_mode;
    }
}

// Turns the requested mode into advertised pause bits. It reads the present advertisement for the
// medium, edits the pause bits and writes the word back, so other abilities in it are kept. The
// mode in force is chosen later, by prax_fc_enable_generic.
s32 prax_setup_fc_generic(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_setup_fc_generic");
    if (hw->fc.strict_ieee && hw->fc.requested_mode == prax_fc_rx_pause) {
        PRAX_DEBUGOUT("%s: prax_fc_rx_pause not valid in strict IEEE mode\n\n");
        return PRAX_FAIL_BAD_LINK_SETTINGS;
    }
    // The replacement is stored, not just used locally, so prax_negotiate_fc later sees a request
    // for full and can grant it.
    if (hw->fc.requested_mode == prax_fc_default) hw->fc.requested_mode = prax_fc_full;

    // One working word per register layout: the 1G PCS, the backplane AUTOC and the copper PHY.
    // The mode switch edits all three alike, and the medium and MAC type decide which are written.
    u32 reg = 0, reg_bp = 0;
    u16 reg_cu = 0;
    // Filled in by prot_autoc_read and handed back to prot_autoc_write, so that the write knows
    // how the read left the lock.
    BOOLEAN locked = FALSE;
    switch (hw->phy.media_type) {
    case prax_media_type_backplane: {
        const s32 status = hw->mac.ops.prot_autoc_read(hw, &locked, &reg_bp);
        if (status != PRAX_SUCCESS) return status;
        reg = PRAX_READ_REG(hw, PRAX_PCS1GANA);
        break;
    }
    case prax_media_type_fiber_fixed:
    case prax_media_type_fiber_qsfp:
    case prax_media_type_fiber:
        reg = PRAX_READ_REG(hw, PRAX_PCS1GANA);
        break;
    case prax_media_type_copper:
        if (hw->phy.ops.read_reg != nullptr)
            (void)hw->phy.ops.read_reg(hw, PRAX_MDIO_AUTO_NEG_ADVT, PRAX_MDIO_AUTO_NEG_DEV_TYPE, &reg_cu);
        break;
    default:
        break;
    }

    switch (hw->fc.requested_mode) {
    case prax_fc_none:
        reg &= ~(PRAX_PCS1GANA_SYM_PAUSE | PRAX_PCS1GANA_ASM_PAUSE);
        reg_bp &= ~(PRAX_AUTOC_SYM_PAUSE | PRAX_AUTOC_ASM_PAUSE);
        reg_cu &= static_cast<u16>(~(PRAX_TAF_SYM_PAUSE | PRAX_TAF_ASM_PAUSE));
        break;
    case prax_fc_tx_pause:
        // Transmit pause alone is advertised as asymmetric without symmetric. A PCS word of 0x80
        // becomes 0x100.
        reg = (reg | PRAX_PCS1GANA_ASM_PAUSE) & ~PRAX_PCS1GANA_SYM_PAUSE;
        reg_bp = (reg_bp | PRAX_AUTOC_ASM_PAUSE) & ~PRAX_AUTOC_SYM_PAUSE;
        reg_cu = static_cast<u16>((reg_cu | PRAX_TAF_ASM_PAUSE) & ~PRAX_TAF_SYM_PAUSE);
        break;
    // The two pause bits have no pattern for receive-only, so it is advertised like full and
    // narrowed afterwards in prax_negotiate_fc.
    case prax_fc_rx_pause:
    case prax_fc_full:
        reg |= PRAX_PCS1GANA_SYM_PAUSE | PRAX_PCS1GANA_ASM_PAUSE;
        reg_bp |= PRAX_AUTOC_SYM_PAUSE | PRAX_AUTOC_ASM_PAUSE;
        reg_cu |= static_cast<u16>(PRAX_TAF_SYM_PAUSE | PRAX_TAF_ASM_PAUSE);
        break;
    default:
        PRAX_DEBUGOUT("%s: Flow control param set incorrectly\n\n");
        return PRAX_FAIL_BAD_CONFIG;
    }

    u32 shown = reg;
    // Relies on the order of the MAC type enumerators: types after prax_mac_m402_vf do not get the
    // 1G PCS registers written. A new type has to be placed in the enum with this in mind.
    if (hw->mac.type <= prax_mac_m402_vf) {
        PRAX_WRITE_REG(hw, PRAX_PCS1GANA, reg);
        u32 ctl = PRAX_READ_REG(hw, PRAX_PCS1GLCTL);
        // Strict mode switches off the 1G auto-negotiation timeout; otherwise the bit keeps its
        // present value.
        if (hw->fc.strict_ieee) ctl &= ~PRAX_PCS1GLCTL_AN_1G_TIMEOUT_EN;
        PRAX_WRITE_REG(hw, PRAX_PCS1GLCTL, ctl);
        PRAX_DEBUGOUT("%s: Set up FC; PCS1GLCTL = 0x%08X\n", ctl);
        shown = ctl;
    }
    if (hw->phy.media_type == prax_media_type_backplane) {
        // Restarting auto-negotiation makes the partner see the new pause bits; without it the
        // link would keep the result of the earlier exchange.
        reg_bp |= PRAX_AUTOC_AN_RESTART;
        const s32 status = hw->mac.ops.prot_autoc_write(hw, reg_bp, locked);
        if (status != PRAX_SUCCESS) return status;
    } else if (hw->phy.media_type == prax_media_type_copper && prax_device_supports_autoneg_fc(hw)) {
        if (hw->phy.ops.write_reg != nullptr)
            (void)hw->phy.ops.write_reg(hw, PRAX_MDIO_AUTO_NEG_ADVT, PRAX_MDIO_AUTO_NEG_DEV_TYPE, reg_cu);
    }
    PRAX_DEBUGOUT("%s: Set up FC; PCS1GLCTL = 0x%08X\n", shown);
    return PRAX_SUCCESS;
}

// Puts the flow control mode into the hardware. The order counts: auto-negotiation has to settle
// fc.current_mode before the enable bits and thresholds are derived from it.
s32 prax_fc_enable_generic(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_fc_enable_generic");
    if (hw->fc.pause_time == 0) return PRAX_FAIL_BAD_LINK_SETTINGS;
    // With transmit pause every class with a high mark needs a low mark below it.
    for (u32 i = 0; i < PRAX_TRAFFIC_CLASSES; ++i) {
        if ((hw->fc.current_mode & prax_fc_tx_pause) && hw->fc.high_water[i]) {
            // The low mark must be nonzero and strictly below the high one: with a high mark of
            // 128, a low mark of 64 passes while 0 and 128 are refused.
            if (hw->fc.low_water[i] == 0 || hw->fc.low_water[i] >= hw->fc.high_water[i]) {
                PRAX_DEBUGOUT("%s: Invalid water mark configuration\n");
                return PRAX_FAIL_BAD_LINK_SETTINGS;
            }
        }
    }
    // May change fc.current_mode, which everything below reads again. Without this hook the mode
    // already stored is used.
    if (hw->mac.ops.fc_autoneg != nullptr) hw->mac.ops.fc_autoneg(hw);

    // The enable bits of the previous mode are dropped first, so moving from full to none really
    // turns both directions off.
    u32 mflcn = PRAX_READ_REG(hw, PRAX_MFLCN) & ~(PRAX_MFLCN_RPFCE_MASK | PRAX_MFLCN_RFCE);
    u32 fccfg = PRAX_READ_REG(hw, PRAX_FCCFG) & ~PRAX_FCCFG_TFCE_MASK;
    switch (hw->fc.current_mode) {
    case prax_fc_none:
        break;
    case prax_fc_rx_pause:
        mflcn |= PRAX_MFLCN_RFCE;
        break;
    case prax_fc_tx_pause:
        fccfg |= PRAX_FCCFG_TFCE_802_3X;
        break;
    case prax_fc_full:
        mflcn |= PRAX_MFLCN_RFCE;
        fccfg |= PRAX_FCCFG_TFCE_802_3X;
        break;
    default:
        PRAX_DEBUGOUT("%s: Flow control param set incorrectly\n\n");
        // Leaves before the first register write, so an unknown mode keeps the previous hardware
        // setup.
        return PRAX_FAIL_BAD_CONFIG;
    }
    PRAX_WRITE_REG(hw, PRAX_MFLCN, mflcn | PRAX_MFLCN_DPF);
    PRAX_WRITE_REG(hw, PRAX_FCCFG, fccfg);

    for (u32 i = 0; i < PRAX_TRAFFIC_CLASSES; ++i) {
        if ((hw->fc.current_mode & prax_fc_tx_pause) && hw->fc.high_water[i]) {
            // The marks are stored in units of 1024 bytes and shifted to bytes here. A low mark of
            // 0x40 becomes 0x10000, and 0x80010000 with the enable bit.
            PRAX_WRITE_REG(hw, PRAX_FCRTL + 4 * i, (hw->fc.low_water[i] << 10) | PRAX_FCRT_ENABLE);
            PRAX_WRITE_REG(hw, PRAX_FCRTH + 4 * i, (hw->fc.high_water[i] << 10) | PRAX_FCRT_ENABLE);
        } else {
            PRAX_WRITE_REG(hw, PRAX_FCRTL + 4 * i, 0);
            // The buffer less its headroom; a class whose buffer has no such room gets no threshold.
            const u32 size = PRAX_READ_REG(hw, PRAX_RXPBSIZE + 4 * i);
            // Written without the enable bit. A buffer of 0x80000 gives 0x7A000; one of 0x5000
            // gives 0, where a plain unsigned subtraction would wrap to a huge threshold.
            PRAX_WRITE_REG(hw, PRAX_FCRTH + 4 * i, size >= PRAX_FC_HEADROOM ? size - PRAX_FC_HEADROOM : 0);
        }
    }
    // The multiplication copies the 16-bit time into both halves of the word: 0x0680 becomes
    // 0x06800680. The cast keeps the product unsigned, so large times do not overflow a signed
    // int.
    const u32 pause = static_cast<u32>(hw->fc.pause_time) * 0x10001;
    // Each register holds the time for two traffic classes, so eight classes take four writes.
    for (u32 i = 0; i < PRAX_TRAFFIC_CLASSES / 2; ++i) PRAX_WRITE_REG(hw, PRAX_FCTTV + 4 * i, pause);
    PRAX_WRITE_REG(hw, PRAX_FCRTV, hw->fc.pause_time / 2u);
    return PRAX_SUCCESS;
}

// ---- LEDs -------------------------------------------------------------------------------------------------------------

s32 prax_led_on_generic(struct prax_hw *hw, u32 index) {
    PRAX_DEBUGFUNC("prax_led_on_generic");
    // The register has room for four LED bytes; an index of 4 would shift a 32-bit value by 32,
    // which C++ leaves undefined.
    if (index >= PRAX_LED_COUNT) return PRAX_FAIL_BAD_PARAMETER;
    prax_led_update(hw, index, PRAX_LED_MODE_MASK, PRAX_LED_ON);
    return PRAX_SUCCESS;
}

s32 prax_led_off_generic(struct prax_hw *hw, u32 index) {
    PRAX_DEBUGFUNC("prax_led_off_generic");
    if (index >= PRAX_LED_COUNT) return PRAX_FAIL_BAD_PARAMETER;
    prax_led_update(hw, index, PRAX_LED_MODE_MASK, PRAX_LED_OFF);
    return PRAX_SUCCESS;
}

s32 prax_blink_led_start_generic(struct prax_hw *hw, u32 index) {
    PRAX_DEBUGFUNC("prax_blink_led_start_generic");
    if (index >= PRAX_LED_COUNT) return PRAX_FAIL_BAD_PARAMETER;
    prax_link_speed speed = 0;
    BOOLEAN link_up = FALSE;
    (void)prax_check_link(hw, &speed, &link_up, FALSE);
    if (!link_up) {
        // Blinking needs a link: force it up and restart auto-negotiation.
        BOOLEAN locked = FALSE;
        u32 autoc = 0;
        s32 status = hw->mac.ops.prot_autoc_read(hw, &locked, &autoc);
        if (status != PRAX_SUCCESS) return status;
        autoc |= PRAX_AUTOC_FLU | PRAX_AUTOC_AN_RESTART;
        status = hw->mac.ops.prot_autoc_write(hw, autoc, locked);
        if (status != PRAX_SUCCESS) return status;
        // Pushes the write out to the device before the delay starts, so the 10 ms are not spent
        // while it is still on its way.
        PRAX_WRITE_FLUSH(hw);
        msec_delay(10);
    }
    // Mode bits are cleared as the blink bit is set, so a mode left by the on or off call does not
    // remain.
    prax_led_update(hw, index, PRAX_LED_MODE_MASK, PRAX_LED_BLINK);
    return PRAX_SUCCESS;
}

s32 prax_blink_led_stop_generic(struct prax_hw *hw, u32 index) {
    PRAX_DEBUGFUNC("prax_blink_led_stop_generic");
    if (index >= PRAX_LED_COUNT) return PRAX_FAIL_BAD_PARAMETER;
    BOOLEAN locked = FALSE;
    u32 autoc = 0;
    s32 status = hw->mac.ops.prot_autoc_read(hw, &locked, &autoc);
    if (status != PRAX_SUCCESS) return status;
    // The forced link is removed whether or not the start call had set it, as no record of that is
    // kept. Restarting auto-negotiation lets the link come up by itself again.
    autoc = (autoc & ~PRAX_AUTOC_FLU) | PRAX_AUTOC_AN_RESTART;
    status = hw->mac.ops.prot_autoc_write(hw, autoc, locked);
    // If the write fails, the LED is left blinking and the caller gets the status.
    if (status != PRAX_SUCCESS) return status;
    prax_led_update(hw, index, PRAX_LED_MODE_MASK | PRAX_LED_BLINK, PRAX_LED_LINK_ACTIVE);
    return PRAX_SUCCESS;
}

// Does the job of the generic blink start, but forces the link through PRAX_MACC instead of AUTOC,
// so it needs no lock handling, no restart of auto-negotiation and no delay.
s32 prax_blink_led_start_M403(struct prax_hw *hw, u32 index) {
    PRAX_DEBUGFUNC("prax_blink_led_start_M403");
    if (index >= PRAX_LED_COUNT) return PRAX_FAIL_BAD_PARAMETER;
    prax_link_speed speed = 0;
    BOOLEAN link_up = FALSE;
    (void)prax_check_link(hw, &speed, &link_up, FALSE);
    if (!link_up) PRAX_WRITE_REG(hw, PRAX_MACC, PRAX_READ_REG(hw, PRAX_MACC) | PRAX_MACC_FORCE_LINK);
    prax_led_update(hw, index, PRAX_LED_MODE_MASK, PRAX_LED_BLINK);
    return PRAX_SUCCESS;
}

s32 prax_blink_led_stop_M403(struct prax_hw *hw, u32 index) {
    PRAX_DEBUGFUNC("prax_blink_led_stop_M403");
    if (index >= PRAX_LED_COUNT) return PRAX_FAIL_BAD_PARAMETER;
    prax_led_update(hw, index, PRAX_LED_MODE_MASK | PRAX_LED_BLINK, PRAX_LED_LINK_ACTIVE);
    // Clears the forced link unconditionally, including when the start call found the link already
    // up and left these bits alone.
    PRAX_WRITE_REG(hw, PRAX_MACC, PRAX_READ_REG(hw, PRAX_MACC) & ~PRAX_MACC_FORCE_LINK);
    return PRAX_SUCCESS;
}

// ---- Link check -------------------------------------------------------------------------------------------------------

s32 prax_check_mac_link_generic(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *link_up,
                                BOOLEAN link_up_wait_to_complete) {
    PRAX_DEBUGFUNC("prax_check_mac_link_generic");
    // On affected hardware an empty fiber cage can look like a link, so the module-present pin is
    // checked before the link register is believed.
    if (hw->need_crosstalk_fix) {
        const prax_media_type media = prax_get_media_type(hw);
        if (media == prax_media_type_fiber || media == prax_media_type_fiber_qsfp) {
            // Stays false for MAC types without a pin test below, which therefore report the link
            // as down.
            bool module_present = false;
            if (hw->mac.type == prax_mac_m402EB)
                module_present = (PRAX_READ_REG(hw, PRAX_ESDP) & PRAX_ESDP_SDP2) != 0;
            else if (hw->mac.type == prax_mac_M404EM_x || hw->mac.type == prax_mac_M404EM_a)
                module_present = (PRAX_READ_REG(hw, PRAX_ESDP) & PRAX_ESDP_SDP0) != 0;
            if (!module_present) {
                *link_up = FALSE;
                *speed = PRAX_SPEED_NONE;
                // A missing module is a valid answer, not an error, so callers have to look at
                // link_up and not only at the status.
                return PRAX_SUCCESS;
            }
        }
    }
    // Two reads in a row: the second one decides, and the first serves only to log a change
    // between them.
    const u32 links_orig = PRAX_READ_REG(hw, PRAX_LINKS);
    u32 links = PRAX_READ_REG(hw, PRAX_LINKS);
    if (links_orig != links) PRAX_DEBUGOUT("%s: LINKS changed from %08X to %08X\n", links_orig, links);

    // Every read counts: a link that shows up on the last re-read of the wait is up.
    bool up = (links & PRAX_LINKS_UP) != 0;
    // Polls until the link is up or the attempts run out, at 100 ms each: a max_link_up_time of 90
    // waits at most about 9 seconds. A link that is already up costs no delay.
    if (link_up_wait_to_complete) {
        for (u32 i = 0; !up && i < hw->mac.max_link_up_time; ++i) {
            msec_delay(PRAX_LINK_WAIT_MS);
            links = PRAX_READ_REG(hw, PRAX_LINKS);
            up = (links & PRAX_LINKS_UP) != 0;
        }
    }
    *link_up = up ? TRUE : FALSE;

    // Depends on enumerator order too: only MAC types after prax_mac_M403_vf give this bit a
    // meaning.
    const bool non_std = hw->mac.type > prax_mac_M403_vf && (links & PRAX_LINKS_SPEED_NON_STD) != 0;
    // The speed is decoded even when the link is down, so callers must test link_up before using
    // it. On a later MAC, 0x78000000 reads as up with the 10G code and the qualifier, giving 2.5G;
    // 0x58000000 gives 5G. Without the qualifier the same codes mean 10G and 100M.
    switch (links & PRAX_LINKS_SPEED_MASK) {
    case PRAX_LINKS_SPEED_10G:
        *speed = non_std ? PRAX_SPEED_2500M_FULL : PRAX_SPEED_10G_FULL;
        break;
    case PRAX_LINKS_SPEED_1G:
        *speed = PRAX_SPEED_1G_FULL;
        break;
    case PRAX_LINKS_SPEED_100:
        *speed = non_std ? PRAX_SPEED_5G_FULL : PRAX_SPEED_100M_FULL;
        break;
    default:
        // The SoC ids whose slowest speed is 10 Mb/s report it for the field's lowest value.
        *speed = prax_role_has(hw->device_id, PRAX_ROLE_LINK_10M) ? PRAX_SPEED_10M_FULL : PRAX_SPEED_NONE;
        break;
    }
    return PRAX_SUCCESS;
}
