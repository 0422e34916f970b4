// PHY information and power of the gigabit shared code: the link test, what each PHY family reports once link is
// up (polarity, crossover, receiver status, cable length from its tables), the downshift check, D3 low-power
// link-up, copper PHY power-up and power-down, the m118 link-stall workaround, and the PHY resets.
#include <array>

#include "zuvo_osdep.h"

namespace {

constexpr u16 MII_SR_LINK_STATUS = 0x0004;
constexpr u16 MII_CR_POWER_DOWN = 0x0800;
constexpr u16 MII_CR_RESET = 0x8000;
constexpr u16 MII_CR_LOOPBACK = 0x4000;
constexpr u32 PHY_1000T_STATUS = 10;
constexpr u16 SR_1000T_REMOTE_RX_STATUS = 0x1000, SR_1000T_LOCAL_RX_STATUS = 0x2000;
// Stored as the cable length when no length is known at the current speed.
constexpr u8 UNDEFINED = 255;

// M88 / XK / m118 / m141 / m130lan PHY specific status (register 17).
constexpr u32 M88_PHY_SPEC_STATUS = 17;
constexpr u16 M88_PSSR_REV_POLARITY = 0x0002, M88_PSSR_DOWNSHIFT = 0x0020, M88_PSSR_MDIX = 0x0040;
constexpr u16 M88_PSSR_SPEED = 0xC000, M88_PSSR_1000MBS = 0x8000;
constexpr u16 M88_PSSR_CABLE_LENGTH = 0x0380;
constexpr u32 M88_PSSR_CABLE_LENGTH_SHIFT = 7;
// YRD PHY.
constexpr u32 YRD_PORT_STATUS = 17, YRD_PCS_POLARITY = 0xB4, YRD_LINK_HEALTH = 19;
constexpr u16 YRD_PSSR_REV_POLARITY = 0x0002, YRD_PSSR_MDIX = 0x0800, YRD_PSSR_SPEED = 0xC000;
constexpr u16 YRD_PCS_POLARITY_MASK = 0x0078, YRD_DOWNSHIFT = 0x8000;
constexpr u32 YRD_PHY_POWER_MGMT = 25, YRD_PORT_CONFIG = 16;
constexpr u16 YRD_PM_D3_LPLU = 0x0004, YRD_PSCR_SMART_SPEED = 0x0080;
// UZF fast-ethernet PHY.
constexpr u32 UZF_PHY_CTRL_STATUS = 16, UZF_PHY_SPEC_CTRL = 17, UZF_PHY_MDIX = 28;
constexpr u16 UZF_CSR_POLARITY_REVERSED = 0x0100, UZF_SCR_AUTO_POLARITY_DISABLE = 0x0010,
              UZF_SCR_FORCE_POLARITY = 0x0020, UZF_MDIX_ACTIVE = 0x0020;
// m117 family.
constexpr u32 M117_PHY_STATUS_2 = 26, M117_PHY_DIAG_STATUS = 31;
constexpr u16 M117_PS2_REV_POLARITY = 0x0400, M117_PS2_MDIX = 0x0800, M117_PS2_SPEED = 0x0300,
              M117_PS2_SPEED_1000 = 0x0200;
constexpr u16 M117_DIAG_LENGTH = 0x03FC;
// M88 second generation.
constexpr u32 M88_GEN2_CABLE_PAGE = 7, M88_GEN2_CABLE_UNITS_REG = 21;
constexpr u16 M88_GEN2_CABLE_IN_METRES = 0x0400;
constexpr u32 M88_DUAL_MEDIA_CABLE_PAGE = 5, M88_DUAL_MEDIA_CABLE_REG = 26;
// m118 link-stall workaround.
constexpr u32 QJ_KMRN_FIFO_CTRLSTA = ZUVO_PHY_REG(776, 16);
constexpr u16 QJ_KMRN_FIFO_RESET = 0x0404, QJ_KMRN_FIFO_RUN = 0x0400;
constexpr u16 QJ_STALL_MASK = 0xCC00, QJ_STALL_LINK_1000 = 0x8C00;
constexpr u32 RESET_BLOCK_REG = 0x05820;
constexpr u32 RESET_BLOCKED = 0x00040000;

// Cable length in metres by the M88 cable-length index: index i spans table[i] to table[i + 1].
constexpr std::array<u16, 7> kM88CableLength = {0, 50, 80, 110, 140, 140, 255};
// Keeps `index + 1` inside the seven-entry table: index 5 reads entries 5 and 6.
constexpr u16 M88_CABLE_INDEX_MAX = 5;

// Cable length in metres by the YRD 2 gain index (1 to 112): rising within each run of sixteen indexes.
constexpr std::array<u16, 113> kYrd2CableLength = {
    0,   0,   0,   0,   0,   0,   0,   0,   3,   5,   8,   11,  13,  16,  18,  21,   // 0-15
    0,   0,   0,   3,   6,   10,  13,  16,  19,  23,  26,  29,  32,  35,  38,  41,   // 16-31
    6,   10,  14,  18,  22,  26,  30,  33,  37,  41,  44,  48,  51,  54,  58,  61,   // 32-47
    21,  26,  31,  35,  39,  43,  47,  51,  55,  59,  62,  66,  70,  73,  76,  79,   // 48-63
    40,  45,  50,  54,  58,  62,  66,  70,  74,  77,  80,  83,  86,  89,  92,  95,   // 64-79
    60,  65,  70,  74,  78,  82,  86,  90,  93,  96,  99,  102, 105, 108, 111, 114,  // 80-95
    83,  89,  95,  100, 105, 109, 113, 116, 119, 122, 124, 104, 109, 114, 118, 121,  // 96-111
    124,                                                                              // 112
};
constexpr u16 YRD2_GAIN_INDEX_MAX = 112;
constexpr u32 kYrd2GainRegisters[] = {0x11B1, 0x12B1, 0x14B1, 0x18B1};
constexpr u16 YRD2_CABLE_LENGTH_RANGE = 15;
// Pins three entries so that a value added to or dropped from an earlier row, which would shift
// the later ones, stops the build.
static_assert(kYrd2CableLength[32] == 6 && kYrd2CableLength[48] == 21 && kYrd2CableLength[112] == 124);

// The PHY identifiers whose second-generation cable length reads page 7 registers.
constexpr u32 kM88Gen2Page7Ids[] = {0x01410DC0, 0x01410DD0, 0x01410DF0, 0x01410EA0};
constexpr u32 M141_PHY_ID = 0x01410C00, M88_DUAL_MEDIA_ID = 0x01410C90;

// Intervals of 1000 us and more are waited in whole milliseconds with the remainder dropped: 1500
// gives 1 ms, while 999 gives 999 us.
void wait_interval(u32 usec_interval) {
    if (usec_interval >= 1000)
        msec_delay(usec_interval / 1000);
    else
        usec_delay(usec_interval);
}

}  // namespace

// Reads the status register up to `iterations` times for link. The count is as wide as `iterations`; a failed
// read reports no link.
s32 zuvo_phy_has_link_generic(struct zuvo_hw *hw, u32 iterations, u32 usec_interval, bool *success) {
    DEBUGFUNC("zuvo_phy_has_link_generic");
    *success = false;
    // Without a read hook the answer is no link with a success status, so callers have to look at
    // `*success` as well as at the status.
    if (hw->phy.ops.read_reg == nullptr) return ZUVO_STATUS_SUCCESS;
    s32 ret = ZUVO_STATUS_SUCCESS;
    u32 i = 0;
    // The loop breaks off early only when link is seen, so `i < iterations` afterwards is the link
    // answer. An `iterations` of 0 reads nothing and gives no link. A wait also follows the last
    // unsuccessful look, so three iterations without link cost three intervals.
    for (; i < iterations; ++i) {
        u16 status = 0;
        // The link bit latches low: the first read clears a past loss, the second gives the current state.
        if (hw->phy.ops.read_reg(hw, PHY_STATUS, &status) != ZUVO_STATUS_SUCCESS) wait_interval(usec_interval);
        ret = hw->phy.ops.read_reg(hw, PHY_STATUS, &status);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        if (status & MII_SR_LINK_STATUS) break;
        wait_interval(usec_interval);
    }
    *success = i < iterations;
    return ret;
}

// Power up and down change only the power-down bit of the control register; without a good read of the
// register nothing is written, so autonegotiation and speed settings are never lost.
void zuvo_power_up_phy_copper(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_power_up_phy_copper");
    u16 control = 0;
    if (hw->phy.ops.read_reg(hw, PHY_CONTROL, &control) != ZUVO_STATUS_SUCCESS) return;
    hw->phy.ops.write_reg(hw, PHY_CONTROL, static_cast<u16>(control & ~MII_CR_POWER_DOWN));
}

void zuvo_power_down_phy_copper(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_power_down_phy_copper");
    u16 control = 0;
    if (hw->phy.ops.read_reg(hw, PHY_CONTROL, &control) != ZUVO_STATUS_SUCCESS) return;
    hw->phy.ops.write_reg(hw, PHY_CONTROL, static_cast<u16>(control | MII_CR_POWER_DOWN));
    msec_delay(1);
}

// ---- PHY information -----------------------------------------------------------------------------------------

namespace {

bool has_read(const struct zuvo_hw *hw) { return hw->phy.ops.read_reg != nullptr; }

// The link test every `get_info` starts with: -3 without link.
s32 require_link(struct zuvo_hw *hw) {
    bool link = false;
    // One look with no wait. As a missing read hook also gives no link, a success here tells the
    // `get_info` code that `read_reg` can be called without testing it again.
    const s32 ret = zuvo_phy_has_link_generic(hw, 1, 0, &link);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    if (!link) {
        DEBUGOUT("%s: Phy info is only valid if link is up\n");
        return ZUVO_STATUS_CONFIG_ERROR;
    }
    return ZUVO_STATUS_SUCCESS;
}

// Receiver status and cable length are only gathered at 1000 Mb/s; at other speeds these values
// replace what an earlier gigabit link left behind.
void receiver_status_undefined(struct zuvo_hw *hw) {
    hw->phy.cable_length = UNDEFINED;
    hw->phy.local_rx = zuvo_1000t_rx_status_undefined;
    hw->phy.remote_rx = zuvo_1000t_rx_status_undefined;
}

// At 1000 Mb/s: the cable length and the receivers' status of register 10.
s32 gigabit_details(struct zuvo_hw *hw) {
    // The length hook runs first and its failure ends the call, leaving the receiver fields as
    // they were. A family without the hook skips this step and keeps its old `cable_length`.
    s32 ret = hw->phy.ops.get_cable_length != nullptr ? hw->phy.ops.get_cable_length(hw) : ZUVO_STATUS_SUCCESS;
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    u16 status = 0;
    ret = hw->phy.ops.read_reg(hw, PHY_1000T_STATUS, &status);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    hw->phy.local_rx = (status & SR_1000T_LOCAL_RX_STATUS) ? zuvo_1000t_rx_status_ok : zuvo_1000t_rx_status_not_ok;
    hw->phy.remote_rx = (status & SR_1000T_REMOTE_RX_STATUS) ? zuvo_1000t_rx_status_ok : zuvo_1000t_rx_status_not_ok;
    return ZUVO_STATUS_SUCCESS;
}

// Reads `reg` and stores whether `mask` is set as the cable polarity; nothing is stored after a failed read.
s32 polarity_from(struct zuvo_hw *hw, u32 reg, u16 mask) {
    u16 value = 0;
    const s32 ret = hw->phy.ops.read_reg(hw, reg, &value);
    if (ret == ZUVO_STATUS_SUCCESS)
        hw->phy.cable_polarity = (value & mask) ? zuvo_rev_polarity_reversed : zuvo_rev_polarity_normal;
    return ret;
}

// Common form of the M88, YRD and m117 information: polarity, crossover from `status_reg`, the gigabit
// details at 1000 Mb/s.
s32 phy_info(struct zuvo_hw *hw, s32 (*check_polarity)(struct zuvo_hw *), u32 status_reg, u16 mdix, u16 speed_mask,
             u16 speed_1000) {
    s32 ret = check_polarity(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    u16 status = 0;
    ret = hw->phy.ops.read_reg(hw, status_reg, &status);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // On an M88 PHY a status of 0x8040 gives crossover from bit 0x0040 and, as 0x8040 & 0xC000 is
    // 0x8000, goes on to the gigabit details. A failure in a later step returns at once, with the
    // fields set by the earlier steps already changed.
    hw->phy.is_mdix = (status & mdix) != 0;
    if ((status & speed_mask) == speed_1000) return gigabit_details(hw);
    receiver_status_undefined(hw);
    return ZUVO_STATUS_SUCCESS;
}

}  // namespace

s32 zuvo_get_phy_info_m88(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_phy_info_m88");
    if (hw->phy.media_type != zuvo_media_type_copper) {
        DEBUGOUT("%s: Phy info is only valid for copper media\n");
        return ZUVO_STATUS_CONFIG_ERROR;
    }
    const s32 ret = require_link(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return phy_info(hw, zuvo_check_polarity_m88, M88_PHY_SPEC_STATUS, M88_PSSR_MDIX, M88_PSSR_SPEED, M88_PSSR_1000MBS);
}

s32 zuvo_get_phy_info_yrd(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_phy_info_yrd");
    const s32 ret = require_link(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // YRD is marked as correcting polarity without asking the PHY. The speed mask is passed a
    // second time as the 1000 Mb/s value, since both speed bits are set at that speed.
    hw->phy.polarity_correction = true;
    return phy_info(hw, zuvo_check_polarity_yrd, YRD_PORT_STATUS, YRD_PSSR_MDIX, YRD_PSSR_SPEED, YRD_PSSR_SPEED);
}

s32 zuvo_get_phy_info_m117(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_phy_info_m117");
    const s32 ret = require_link(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    hw->phy.polarity_correction = true;
    return phy_info(hw, zuvo_check_polarity_m117, M117_PHY_STATUS_2, M117_PS2_MDIX, M117_PS2_SPEED, M117_PS2_SPEED_1000);
}

s32 zuvo_get_phy_info_uzf(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_phy_info_uzf");
    s32 ret = require_link(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    u16 value = 0;
    ret = hw->phy.ops.read_reg(hw, UZF_PHY_SPEC_CTRL, &value);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Bit 0x0010 turns automatic correction off, and the polarity is then the forced one: a value
    // of 0x0030 gives correction off and reversed, 0x0010 off and normal. `polarity_correction`
    // must be set before zuvo_check_polarity_uzf runs, because that call picks its register by it.
    hw->phy.polarity_correction = (value & UZF_SCR_AUTO_POLARITY_DISABLE) == 0;
    if (!hw->phy.polarity_correction) {
        hw->phy.cable_polarity = (value & UZF_SCR_FORCE_POLARITY) ? zuvo_rev_polarity_reversed : zuvo_rev_polarity_normal;
    } else {
        ret = zuvo_check_polarity_uzf(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    ret = hw->phy.ops.read_reg(hw, UZF_PHY_MDIX, &value);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    hw->phy.is_mdix = (value & UZF_MDIX_ACTIVE) != 0;
    receiver_status_undefined(hw);
    return ZUVO_STATUS_SUCCESS;
}

// ---- Polarity ----------------------------------------------------------------------------------------------------

s32 zuvo_check_polarity_m88(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_check_polarity_m88");
    return polarity_from(hw, M88_PHY_SPEC_STATUS, M88_PSSR_REV_POLARITY);
}

s32 zuvo_check_polarity_yrd(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_check_polarity_yrd");
    u16 status = 0;
    const s32 ret = hw->phy.ops.read_reg(hw, YRD_PORT_STATUS, &status);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // At 1000 Mb/s polarity comes from another register, where any one of the four bits under
    // 0x0078 is enough to report reversed; at lower speeds one bit of the port status holds it.
    if ((status & YRD_PSSR_SPEED) == YRD_PSSR_SPEED) return polarity_from(hw, YRD_PCS_POLARITY, YRD_PCS_POLARITY_MASK);
    return polarity_from(hw, YRD_PORT_STATUS, YRD_PSSR_REV_POLARITY);
}

s32 zuvo_check_polarity_uzf(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_check_polarity_uzf");
    if (hw->phy.polarity_correction) return polarity_from(hw, UZF_PHY_CTRL_STATUS, UZF_CSR_POLARITY_REVERSED);
    return polarity_from(hw, UZF_PHY_SPEC_CTRL, UZF_SCR_FORCE_POLARITY);
}

s32 zuvo_check_polarity_m117(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_check_polarity_m117");
    return polarity_from(hw, M117_PHY_STATUS_2, M117_PS2_REV_POLARITY);
}

// ---- Cable length ------------------------------------------------------------------------------------------------

namespace {

s32 m88_cable_from_index(struct zuvo_hw *hw, u16 index) {
    // The three-bit field can give 0 to 7, but 6 and 7 have no range in the table and fail with
    // the stored lengths unchanged.
    if (index > M88_CABLE_INDEX_MAX) return ZUVO_STATUS_PHY_ERROR;
    hw->phy.min_cable_length = kM88CableLength[index];
    hw->phy.max_cable_length = kM88CableLength[index + 1];
    // The middle of the range is reported: index 2 spans 80 to 110 and gives 95, index 5 spans 140
    // to 255 and gives 197.
    hw->phy.cable_length = static_cast<u16>((hw->phy.min_cable_length + hw->phy.max_cable_length) / 2);
    return ZUVO_STATUS_SUCCESS;
}

void set_cable_length(struct zuvo_hw *hw, u16 length, u16 units) {
    // With the units bit clear the length is in centimetres, so 2550 becomes 25 metres. The PHY
    // gives one figure and no range, so minimum and maximum are set to the same value.
    const u16 metres = (units & M88_GEN2_CABLE_IN_METRES) ? length : static_cast<u16>(length / 100);
    hw->phy.min_cable_length = hw->phy.max_cable_length = hw->phy.cable_length = metres;
}

// Runs `access` on `page` of an M88 PHY (page register 22) and puts the page in force before back on every way
// out; a page that cannot be read is not changed.
template <typename Access>
s32 on_m88_page(struct zuvo_hw *hw, u16 page, Access access) {
    u16 saved = 0;
    s32 ret = hw->phy.ops.read_reg(hw, PHY_PAGE_SELECT_M88, &saved);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ret = hw->phy.ops.write_reg(hw, PHY_PAGE_SELECT_M88, page);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    const s32 status = access();
    const s32 restored = hw->phy.ops.write_reg(hw, PHY_PAGE_SELECT_M88, saved);
    // An access error takes precedence and is passed on even if the page was restored; a failed
    // restore is reported when the access itself worked.
    return status != ZUVO_STATUS_SUCCESS ? status : restored;
}

}  // namespace

s32 zuvo_get_cable_length_m88(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_cable_length_m88");
    u16 status = 0;
    const s32 ret = hw->phy.ops.read_reg(hw, M88_PHY_SPEC_STATUS, &status);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return m88_cable_from_index(hw, static_cast<u16>((status & M88_PSSR_CABLE_LENGTH) >> M88_PSSR_CABLE_LENGTH_SHIFT));
}

s32 zuvo_get_cable_length_m88_gen2(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_cable_length_m88_gen2");
    // The method is picked by the exact identifier, so zuvo_get_phy_id must have filled `phy.id`,
    // without its revision bits, before this call.
    const u32 id = hw->phy.id;
    for (u32 page7 : kM88Gen2Page7Ids) {
        if (id != page7) continue;
        return on_m88_page(hw, M88_GEN2_CABLE_PAGE, [&]() -> s32 {
            u16 length = 0, units = 0;
            s32 ret = hw->phy.ops.read_reg(hw, 16 + hw->phy.addr, &length);
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
            ret = hw->phy.ops.read_reg(hw, M88_GEN2_CABLE_UNITS_REG, &units);
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
            set_cable_length(hw, length, units);
            return ZUVO_STATUS_SUCCESS;
        });
    }
    if (id == M141_PHY_ID) {
        u16 length = 0, units = 0;
        // Here the page travels in the upper half of the offset, the form that m146_access splits,
        // so no separate page write and restore are made.
        s32 ret = hw->phy.ops.read_reg(hw, (M88_GEN2_CABLE_PAGE << 16) | (16 + hw->phy.addr), &length);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        ret = hw->phy.ops.read_reg(hw, (M88_GEN2_CABLE_PAGE << 16) | M88_GEN2_CABLE_UNITS_REG, &units);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        set_cable_length(hw, length, units);
        return ZUVO_STATUS_SUCCESS;
    }
    if (id == M88_DUAL_MEDIA_ID) {
        return on_m88_page(hw, M88_DUAL_MEDIA_CABLE_PAGE, [&]() -> s32 {
            u16 value = 0;
            const s32 ret = hw->phy.ops.read_reg(hw, M88_DUAL_MEDIA_CABLE_REG, &value);
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
            return m88_cable_from_index(hw, static_cast<u16>((value & M88_PSSR_CABLE_LENGTH) >> M88_PSSR_CABLE_LENGTH_SHIFT));
        });
    }
    return ZUVO_STATUS_PHY_ERROR;
}

s32 zuvo_get_cable_length_yrd_2(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_cable_length_yrd_2");
    // The start values are the table's extremes, index 112 with 124 and index 0 with 0, so the
    // first readings replace them unless they are equally extreme, in which case the length to
    // subtract is the same anyway.
    u16 min_index = YRD2_GAIN_INDEX_MAX, max_index = 0, sum = 0;
    for (u32 reg : kYrd2GainRegisters) {
        u16 value = 0;
        const s32 ret = hw->phy.ops.read_reg(hw, reg, &value);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        // The gain index is the top seven bits, so 0x5000 gives 40. Index 0 and anything above 112
        // are refused, which also keeps the table lookup in bounds.
        const u16 index = static_cast<u16>(value >> 9);
        if (index == 0 || index > YRD2_GAIN_INDEX_MAX) return ZUVO_STATUS_PHY_ERROR;
        sum = static_cast<u16>(sum + kYrd2CableLength[index]);
        // Lengths are compared, not indexes, because the table falls back from one run to the
        // next: index 31 stands for 41 metres but index 32 for 6.
        if (kYrd2CableLength[min_index] > kYrd2CableLength[index]) min_index = index;
        if (kYrd2CableLength[index] > kYrd2CableLength[max_index]) max_index = index;
    }
    // The two extremes are dropped and the middle two averaged.
    const u16 gain = static_cast<u16>((sum - kYrd2CableLength[min_index] - kYrd2CableLength[max_index]) / 2);
    // Indexes 40 to 43 give 37, 41, 44 and 48, sum 170; less 37 and 48 that is 85, halved to 42,
    // so the range is 27 to 57 and the length 42. Near zero the lower end is held at 0: a gain of
    // 10 gives 0 to 25 and a length of 12.
    hw->phy.min_cable_length = gain > YRD2_CABLE_LENGTH_RANGE ? static_cast<u16>(gain - YRD2_CABLE_LENGTH_RANGE) : 0;
    hw->phy.max_cable_length = static_cast<u16>(gain + YRD2_CABLE_LENGTH_RANGE);
    hw->phy.cable_length = static_cast<u16>((hw->phy.min_cable_length + hw->phy.max_cable_length) / 2);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_get_cable_length_m117(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_cable_length_m117");
    u16 value = 0;
    const s32 ret = hw->phy.ops.read_reg(hw, M117_PHY_DIAG_STATUS, &value);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    const u16 length = static_cast<u16>((value & M117_DIAG_LENGTH) >> 2);
    // An all-ones field is an error and not a length of 255, the number stored elsewhere for an
    // undefined length. A register value of 0x0140 gives length 80; minimum and maximum are not
    // set here.
    if (length == 0xFF) return ZUVO_STATUS_PHY_ERROR;
    hw->phy.cable_length = length;
    return ZUVO_STATUS_SUCCESS;
}

// ---- Downshift, D3 low-power link-up, link stall ------------------------------------------------------------------

s32 zuvo_check_downshift_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_check_downshift_generic");
    u32 reg = 0;
    u16 mask = 0;
    switch (hw->phy.type) {
    case zuvo_phy_m88:
    case zuvo_phy_ggm125:
    case zuvo_phy_xk:
    case zuvo_phy_m118:
    case zuvo_phy_m141:
        reg = M88_PHY_SPEC_STATUS;
        mask = M88_PSSR_DOWNSHIFT;
        break;
    case zuvo_phy_yrd:
    case zuvo_phy_yrd_2:
    case zuvo_phy_yrd_3:
        reg = YRD_LINK_HEALTH;
        mask = YRD_DOWNSHIFT;
        break;
    default:
        // Families outside the list are reported as not downgraded without a PHY read.
        hw->phy.speed_downgraded = false;
        return ZUVO_STATUS_SUCCESS;
    }
    u16 value = 0;
    const s32 ret = hw->phy.ops.read_reg(hw, reg, &value);
    if (ret == ZUVO_STATUS_SUCCESS) hw->phy.speed_downgraded = (value & mask) != 0;
    return ret;
}

s32 zuvo_set_d3_lplu_state_generic(struct zuvo_hw *hw, bool active) {
    DEBUGFUNC("zuvo_set_d3_lplu_state_generic");
    if (!has_read(hw)) return ZUVO_STATUS_SUCCESS;
    u16 power = 0;
    s32 ret = hw->phy.ops.read_reg(hw, YRD_PHY_POWER_MGMT, &power);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    u16 config = 0;
    if (!active) {
        ret = hw->phy.ops.write_reg(hw, YRD_PHY_POWER_MGMT, static_cast<u16>(power & ~YRD_PM_D3_LPLU));
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        // Making the state active switches smart speed off, so leaving it puts the configured
        // setting back; with the default setting the port register is left as it is.
        if (hw->phy.smart_speed == zuvo_smart_speed_default) return ret;
        ret = hw->phy.ops.read_reg(hw, YRD_PORT_CONFIG, &config);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        config = hw->phy.smart_speed == zuvo_smart_speed_on ? static_cast<u16>(config | YRD_PSCR_SMART_SPEED)
                                                             : static_cast<u16>(config & ~YRD_PSCR_SMART_SPEED);
        return hw->phy.ops.write_reg(hw, YRD_PORT_CONFIG, config);
    }
    const u16 advertised = hw->phy.autoneg_advertised;
    // With any other advertised set the PHY is left unchanged and the call still reports success.
    if (advertised != 0x2F && advertised != 0x0F && advertised != 0x03) return ZUVO_STATUS_SUCCESS;
    // The low-power bit is written before smart speed is cleared, so a failure in the later steps
    // returns with the low-power state already requested.
    ret = hw->phy.ops.write_reg(hw, YRD_PHY_POWER_MGMT, static_cast<u16>(power | YRD_PM_D3_LPLU));
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ret = hw->phy.ops.read_reg(hw, YRD_PORT_CONFIG, &config);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return hw->phy.ops.write_reg(hw, YRD_PORT_CONFIG, static_cast<u16>(config & ~YRD_PSCR_SMART_SPEED));
}

s32 zuvo_link_stall_workaround_qj(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_link_stall_workaround_qj");
    if (hw->phy.type != zuvo_phy_m118) return ZUVO_STATUS_SUCCESS;
    u16 value = 0;
    // A PHY in loopback is skipped. If this read fails, the check goes on as if loopback were off.
    if (hw->phy.ops.read_reg(hw, PHY_CONTROL, &value) == ZUVO_STATUS_SUCCESS && (value & MII_CR_LOOPBACK))
        return ZUVO_STATUS_SUCCESS;
    s32 ret = hw->phy.ops.read_reg(hw, M88_PHY_SPEC_STATUS, &value);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Four bits are compared: the pair under 0xC000 must read 0x8000 and both bits of 0x0C00 must
    // be set. A status of 0xAC40 matches, since masking leaves 0x8C00; 0xCC00 does not.
    if ((value & QJ_STALL_MASK) != QJ_STALL_LINK_1000) return ZUVO_STATUS_SUCCESS;
    msec_delay(200);
    // The two writes differ only in bit 0x0004, which is raised and then dropped; in the reverse
    // order the reset value would stay in force.
    ret = hw->phy.ops.write_reg(hw, QJ_KMRN_FIFO_CTRLSTA, QJ_KMRN_FIFO_RESET);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return hw->phy.ops.write_reg(hw, QJ_KMRN_FIFO_CTRLSTA, QJ_KMRN_FIFO_RUN);
}

// ---- Resets ------------------------------------------------------------------------------------------------------

s32 zuvo_phy_sw_reset_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_phy_sw_reset_generic");
    if (!has_read(hw)) return ZUVO_STATUS_SUCCESS;
    u16 control = 0;
    s32 ret = hw->phy.ops.read_reg(hw, PHY_CONTROL, &control);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The reset bit is added to the value read, so the other control bits are written back as they
    // were. The bit is not polled afterwards, so success means the reset was requested, not that
    // it has finished.
    ret = hw->phy.ops.write_reg(hw, PHY_CONTROL, static_cast<u16>(control | MII_CR_RESET));
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    usec_delay(1);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_phy_hw_reset_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_phy_hw_reset_generic");
    // A blocked reset counts as success and nothing is pulsed, so success alone does not show that
    // the PHY was reset.
    if (hw->phy.ops.check_reset_block != nullptr && hw->phy.ops.check_reset_block(hw) != ZUVO_STATUS_SUCCESS)
        return ZUVO_STATUS_SUCCESS;
    const s32 ret = hw->phy.ops.acquire(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    const u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl | ZUVO_CTRL_PHY_RST);
    // The flush makes sure the write has reached the device before the delay starts, so the reset
    // is held for at least `reset_delay_us`.
    ZUVO_WRITE_FLUSH(hw);
    usec_delay(hw->phy.reset_delay_us);
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl);
    ZUVO_WRITE_FLUSH(hw);
    usec_delay(150);
    hw->phy.ops.release(hw);
    // Runs after the lock has been released; its status becomes the result of the whole reset.
    const s32 status = hw->phy.ops.get_cfg_done != nullptr ? hw->phy.ops.get_cfg_done(hw) : ZUVO_STATUS_SUCCESS;
    // One PHY on FPGA hardware gets this extra write after the reset; its outcome does not change
    // the returned status.
    if (hw->mac.is_fpga && hw->phy.id == 0x01410CD0) (void)hw->phy.ops.write_reg(hw, 24, 0x4104);
    return status;
}

s32 zuvo_check_reset_block_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_check_reset_block_generic");
    // A set bit means that a reset is not allowed now. When the `check_reset_block` hook returns
    // anything but success, zuvo_phy_hw_reset_generic leaves the PHY alone.
    return (ZUVO_READ_REG(hw, RESET_BLOCK_REG) & RESET_BLOCKED) ? ZUVO_STATUS_PHY_RESET_BLOCKED : ZUVO_STATUS_SUCCESS;
}
