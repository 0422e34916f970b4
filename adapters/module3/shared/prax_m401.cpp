// The first controller generation: its operation set, the two resets (by silicon revision), start-up, link
// capabilities, set-up and check (with an optional external PHY, among them the PHY whose SFP+ cage is read through
// its own registers), media and physical layer, flow control, the older pool and VLAN register layouts, the analog
// register window, packet buffers, the LAN-function rule and the completion time-out.
#include <initializer_list>

#include "prax_api.h"
#include "prax_osdep.h"
#include "prax_roles.h"

namespace {

constexpr u32 PRAX_CTRL_LNK_RST = 0x4000000;
constexpr u32 PRAX_ECC_CTRL_M401 = 0x110B0;
constexpr u32 PRAX_ECC_CLEAR_M401 = 0x00240240;
constexpr u32 PRAX_ANALOG_M401 = 0x4800;
constexpr u32 PRAX_ANALOG_READ = 0x10000;
constexpr u32 PRAX_RXCTRL_M401 = 0x3000;
constexpr u32 PRAX_FCTRL = 0x5080;
constexpr u32 PRAX_FCTRL_RFCE = 0x8000, PRAX_FCTRL_RPFCE = 0x4000, PRAX_FCTRL_DPF = 0x2000;
constexpr u32 PRAX_RMCS = 0x3D00, PRAX_RMCS_TFCE_802_3X = 0x8;
// Both threshold arrays step 8 bytes per traffic class, so the low marks run from 0x3220 to 0x3258
// and the high marks from 0x3260 to 0x3298. The enable bit goes into both registers of a class
// that is in use.
constexpr u32 PRAX_FCRTL_M401 = 0x3220, PRAX_FCRTH_M401 = 0x3260, PRAX_FCRT_ENABLE = 0x80000000;
constexpr u32 PRAX_FCTTV = 0x3200, PRAX_FCRTV = 0x32A0;
constexpr u32 PRAX_TRAFFIC_CLASSES = 8;
constexpr u32 PRAX_RXPBSIZE = 0x3C00, PRAX_TXPBSIZE = 0xCC00;
// The VLAN bitmap takes 128 words, 0xA000 to 0xA1FC. The pool numbers follow in four planes of
// 0x200 bytes each, starting at 0xA200.
constexpr u32 PRAX_VFTA_M401 = 0xA000, PRAX_VFTAVIND_M401 = 0xA200;
// The pool field is four bits wide (0xF << 18 is 0x3C0000), so an address register names one pool
// from 0 to 15.
constexpr u32 PRAX_RAH_VIND_MASK = 0x003C0000, PRAX_RAH_VIND_SHIFT = 18;
constexpr u32 PRAX_DCA_TXCTRL_M401 = 0x7200, PRAX_DCA_RXCTRL_M401 = 0x2200;
constexpr u32 PRAX_DCA_TXCTRL_DESC_WRO = 0x800, PRAX_DCA_RXCTRL_WRO = 0xA000;
constexpr u32 PRAX_GCR = 0x11000;
constexpr u32 PRAX_GCR_CMPL_TMOUT_MASK = 0xF000, PRAX_GCR_CMPL_TMOUT_10MS = 0x1000;
constexpr u32 PRAX_GCR_CAP_VER2 = 0x40000, PRAX_GCR_CMPL_TMOUT_RESEND = 0x10000;
constexpr u32 PRAX_PCIE_DEVICE_CONTROL2 = 0xC8, PRAX_PCIE_DEVICE_CONTROL2_16MS = 0x5;
constexpr u32 PRAX_AUTOC_AN_RESTART = 0x1000;
constexpr u32 PRAX_AUTOC_KX4_SUPP = 0x80000000, PRAX_AUTOC_KX_SUPP = 0x40000000;
constexpr u32 PRAX_AUTOC_10G_PMA_PMD = 0x180, PRAX_AUTOC_10G_CX4 = 0x100, PRAX_AUTOC_10G_KX4 = 0x80;
constexpr u32 PRAX_AUTOC_1G_KX = 0x200;
constexpr u32 PRAX_LINKS_KX_AN_COMP = 0x80000000, PRAX_LINKS_UP = 0x40000000, PRAX_LINKS_SPEED_10G = 0x20000000;
constexpr u32 PRAX_STATUS_LAN_ID_1 = 0x4;
constexpr u32 PRAX_PHY_SFP_CMD = 0xC30A, PRAX_PHY_SFP_DATA = 0xC30B, PRAX_PHY_SFP_STAT = 0xC30C;
// Busy is the value 3 and pass is the value 1, so they share bit 0. The status has to be masked
// and compared as a whole; testing a single bit would mistake busy for pass.
constexpr u16 PRAX_PHY_SFP_STAT_MASK = 0x3, PRAX_PHY_SFP_STAT_BUSY = 0x3, PRAX_PHY_SFP_STAT_PASS = 0x1;
constexpr u32 PRAX_NL_LINK_STATUS = 0xC79F, PRAX_NL_ADAPT_STATUS = 0xC00C;
constexpr u32 PRAX_MMD_PMA_PMD = 1, PRAX_MMD_AN = 7;
constexpr u32 PRAX_PMA_EXT_ABILITY = 0xB, PRAX_AN_STATUS = 1;
// Two bits, 0x20 and 0x4. Both must be set, hence the comparison with the full mask where it is
// used.
constexpr u16 PRAX_AN_LINK_AND_COMPLETE = 0x24;
constexpr u32 PRAX_LINK_WAIT_MS = 100;

// Link mode values as prax_autoc_lms returns them. A mode without a name here falls into the
// default branches below: no physical layer, and no link capabilities.
enum : u32 {
    LMS_1G_NO_AN = 0,
    LMS_10G_NO_AN = 1,
    LMS_1G_AN = 2,
    LMS_KX4_AN = 4,
    LMS_KX4_AN_1G_AN = 6,
};

// The two modes in which the KX and KX4 support bits decide the speed and in which a link start
// can wait for auto-negotiation to complete.
bool prax_lms_backplane(u32 lms) { return lms == LMS_KX4_AN || lms == LMS_KX4_AN_1G_AN; }

// When the PHY has no read operation, *data is left as it was. Callers therefore preset it to a
// value that means "not ready" or "no ability".
s32 prax_read_phy(struct prax_hw *hw, u32 reg, u32 mmd, u16 *data) {
    return hw->phy.ops.read_reg != nullptr ? hw->phy.ops.read_reg(hw, reg, mmd, data) : PRAX_OPERATION_ABSENT;
}

// One device reset: the link-reset bit, polled ten times 1 µs apart. False when it never cleared.
bool prax_device_reset_m401(struct prax_hw *hw) {
    // The read-modify-write keeps the other control bits, and the flush pushes the write out to
    // the device before the 1 µs polls begin to count.
    PRAX_WRITE_REG(hw, PRAX_CTRL, PRAX_READ_REG(hw, PRAX_CTRL) | PRAX_CTRL_LNK_RST);
    PRAX_WRITE_FLUSH(hw);
    for (u32 i = 0; i < 10; ++i) {
        usec_delay(1);
        if ((PRAX_READ_REG(hw, PRAX_CTRL) & PRAX_CTRL_LNK_RST) == 0) return true;
    }
    PRAX_DEBUGOUT("%s: Reset polling failed to complete.\n");
    return false;
}

// Steps 5 and 6 of both resets: the error-correction bits and the stored link settings.
void prax_after_reset_m401(struct prax_hw *hw) {
    PRAX_WRITE_REG(hw, PRAX_ECC_CTRL_M401, PRAX_READ_REG(hw, PRAX_ECC_CTRL_M401) & ~PRAX_ECC_CLEAR_M401);
    const u32 autoc = PRAX_READ_REG(hw, PRAX_AUTOC);
    // The first reset records AUTOC as the baseline and later resets put it back.
    // prax_get_link_capabilities_m401 also reads this baseline, so it must be taken before
    // prax_setup_mac_link_m401 narrows the advertised speeds.
    if (!hw->mac.orig_link_settings_stored) {
        hw->mac.orig_autoc = autoc;
        hw->mac.orig_link_settings_stored = TRUE;
    } else if (autoc != hw->mac.orig_autoc) {
        PRAX_WRITE_REG(hw, PRAX_AUTOC, hw->mac.orig_autoc);
    }
}

// The DCA relaxed-ordering bits of start-up and of the relaxed-ordering operation.
void prax_dca_relaxed_ordering_m401(struct prax_hw *hw, bool enable) {
    // At most 16 registers of each kind are touched. With the 32 transmit and 64 receive queues
    // set by prax_init_ops_m401, both loops stop at 16.
    const u32 tx = hw->mac.max_tx_queues < 16 ? hw->mac.max_tx_queues : 16;
    const u32 rx = hw->mac.max_rx_queues < 16 ? hw->mac.max_rx_queues : 16;
    for (u32 q = 0; q < tx; ++q) {
        const u32 v = PRAX_READ_REG(hw, PRAX_DCA_TXCTRL_M401 + 4 * q);
        PRAX_WRITE_REG(hw, PRAX_DCA_TXCTRL_M401 + 4 * q,
                       enable ? v | PRAX_DCA_TXCTRL_DESC_WRO : v & ~PRAX_DCA_TXCTRL_DESC_WRO);
    }
    for (u32 q = 0; q < rx; ++q) {
        const u32 v = PRAX_READ_REG(hw, PRAX_DCA_RXCTRL_M401 + 4 * q);
        PRAX_WRITE_REG(hw, PRAX_DCA_RXCTRL_M401 + 4 * q, enable ? v | PRAX_DCA_RXCTRL_WRO : v & ~PRAX_DCA_RXCTRL_WRO);
    }
}

}  // namespace

// ---- Set-up ---------------------------------------------------------------------------------------------------------

s32 prax_init_ops_m401(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_init_ops_m401");
    (void)prax_init_phy_ops_generic(hw);
    // The generic tables are filled first and then overridden, so the order of these steps
    // matters: running the generic set-up later could overwrite the entries below. Its status is
    // returned at the end, but it does not stop the overrides.
    const s32 ret_val = prax_init_ops_generic(hw);

    hw->phy.ops.init = prax_init_phy_ops_m401;
    hw->phy.ops.read_i2c_eeprom = prax_read_i2c_eeprom_m401;
    hw->phy.ops.read_i2c_sff8472 = prax_read_i2c_sff8472_m401;

    prax_mac_operations &mac = hw->mac.ops;
    mac.start_hw = prax_start_hw_m401;
    mac.enable_relaxed_ordering = prax_enable_relaxed_ordering_m401;
    // revision_id must be known before this call. Revision 0 gets the reset that repeats the
    // device reset ten times per pass.
    mac.reset_hw = hw->revision_id == 0 ? prax_reset_hw_rev_0_m401 : prax_reset_hw_m401;
    mac.get_media_type = prax_get_media_type_m401;
    mac.get_supported_physical_layer = prax_get_supported_physical_layer_m401;
    mac.read_analog_reg8 = prax_read_analog_reg8_m401;
    mac.write_analog_reg8 = prax_write_analog_reg8_m401;
    mac.set_lan_id = prax_set_lan_id_multi_port_pcie_m401;
    mac.enable_rx_dma = prax_enable_rx_dma_m401;
    mac.set_vmdq = prax_set_vmdq_m401;
    mac.clear_vmdq = prax_clear_vmdq_m401;
    mac.set_vfta = prax_set_vfta_m401;
    mac.clear_vfta = prax_clear_vfta_m401;
    mac.fc_enable = prax_fc_enable_m401;
    mac.check_link = prax_check_mac_link_m401;
    // This is the default for media without an external copper PHY. prax_init_phy_ops_m401
    // replaces both link entries once it finds copper.
    mac.setup_link = prax_setup_mac_link_m401;
    mac.get_link_capabilities = prax_get_link_capabilities_m401;
    mac.setup_rxpba = prax_set_rxpba_m401;
    // Assigning nullptr removes whatever the generic set-up may have placed in these four entries.
    mac.set_vlvf = nullptr;
    mac.flap_tx_laser = nullptr;
    mac.set_fw_drv_ver = nullptr;
    mac.get_rtrup2tc = nullptr;

    // These limits drive code below: vft_size is the word count cleared by prax_clear_vfta_m401
    // (128 words of 32 bits cover 4096 VLANs), and num_rar_entries bounds the index in both pool
    // operations.
    hw->mac.mcft_size = 128;
    hw->mac.vft_size = 128;
    hw->mac.num_rar_entries = 16;
    hw->mac.rx_pb_size = 512;
    hw->mac.max_rx_queues = 64;
    hw->mac.max_tx_queues = 32;
    hw->mac.max_msix_vectors = prax_get_pcie_msix_count_generic(hw);
    return ret_val;
}

// Identifies the PHY and then installs the operations that suit it. The result depends on the
// type: prax_phy_tn passes on the identify status, prax_phy_nl reports on its SFP+ module, and
// other types return success even when identification failed.
s32 prax_init_phy_ops_m401(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_init_phy_ops_m401");
    // Identification comes first because the media type and the switch below both depend on
    // phy.type.
    s32 status = hw->phy.ops.identify != nullptr ? hw->phy.ops.identify(hw) : PRAX_OPERATION_ABSENT;
    if (prax_get_media_type(hw) == prax_media_type_copper) {
        hw->mac.ops.setup_link = prax_setup_copper_link_m401;
        hw->mac.ops.get_link_capabilities = prax_get_copper_link_capabilities_generic;
    }
    switch (hw->phy.type) {
    case prax_phy_tn:
        hw->phy.ops.setup_link = prax_setup_phy_link_tnx;
        hw->phy.ops.check_link = prax_check_phy_link_tnx;
        hw->phy.ops.get_firmware_version = prax_get_phy_firmware_version_tnx;
        return status;
    case prax_phy_nl: {
        hw->phy.ops.reset = prax_reset_phy_nl;
        // For this PHY the module decides the result. A failed module identification is returned
        // as it is.
        status = hw->phy.ops.identify_sfp != nullptr ? hw->phy.ops.identify_sfp(hw) : PRAX_OPERATION_ABSENT;
        if (status != PRAX_SUCCESS) return status;
        u16 list_offset = 0, data_offset = 0;
        // The module must be of a known type and have an initialization sequence listed for it.
        // The two offsets are not used here; finding them is the test, and a miss makes the module
        // unsupported.
        if (hw->phy.sfp_type != prax_sfp_type_unknown &&
            prax_get_sfp_init_sequence_offsets(hw, &list_offset, &data_offset) == PRAX_SUCCESS)
            return PRAX_SUCCESS;
        return PRAX_FAIL_MODULE_UNSUPPORTED;
    }
    default:
        return PRAX_SUCCESS;
    }
}

// ---- Reset and start-up ---------------------------------------------------------------------------------------------

s32 prax_reset_hw_m401(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_reset_hw_m401");
    // The adapter is stopped before anything is reset. If that fails, the function leaves without
    // touching the PHY or the analog registers.
    s32 status = prax_stop_adapter(hw);
    if (status != PRAX_SUCCESS) return status;

    // Preset to 0 so that a failed read skips the block below.
    u8 analog = 0;
    (void)prax_read_analog_reg8(hw, 0x24, &analog);
    // When bit 0x10 of analog register 0x24 is set, it is cleared, and registers 0x0B to 0x0D keep
    // just their low four bits; 0xF3, for example, becomes 0x03.
    if (analog & 0x10) {
        (void)prax_write_analog_reg8(hw, 0x24, static_cast<u8>(analog & ~0x10));
        for (u32 reg : {0x0Bu, 0x0Cu, 0x0Du}) {
            (void)prax_read_analog_reg8(hw, reg, &analog);
            (void)prax_write_analog_reg8(hw, reg, static_cast<u8>(analog & 0x0F));
        }
    }
    if (!hw->phy.reset_disable) {
        // init has to precede reset because it can install the reset operation itself, as it does
        // for prax_phy_nl. Both results are dropped, so a PHY that fails here does not stop the
        // device reset.
        if (hw->phy.ops.init != nullptr) (void)hw->phy.ops.init(hw);
        if (hw->phy.ops.reset != nullptr) (void)hw->phy.ops.reset(hw);
    }
    // Bit 0 of mac.flags asks for a second reset. It is cleared before the loop repeats, so the
    // body runs at most twice. A time-out in either pass leaves PRAX_FAIL_RESET in status, even if
    // the other pass succeeds.
    for (;;) {
        if (!prax_device_reset_m401(hw)) status = PRAX_FAIL_RESET;
        msec_delay(50);
        if ((hw->mac.flags & 0x1) == 0) break;
        hw->mac.flags &= static_cast<u8>(~0x1);
    }
    prax_after_reset_m401(hw);
    (void)prax_get_mac_addr(hw, hw->mac.perm_addr);
    (void)prax_init_rx_addrs(hw);
    return status;
}

// Compared with prax_reset_hw_m401, this variant leaves the analog registers alone, does not run
// phy.ops.init and does not set up the receive addresses.
s32 prax_reset_hw_rev_0_m401(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_reset_hw_rev_0_m401");
    s32 status = prax_stop_adapter(hw);
    if (status != PRAX_SUCCESS) return status;
    if (hw->phy.ops.reset != nullptr) (void)hw->phy.ops.reset(hw);
    for (;;) {
        // Ten device resets make up one pass, and PCIe master access is disabled before each. One
        // time-out among them is enough to return PRAX_FAIL_RESET, although the remaining resets
        // still run.
        for (u32 i = 0; i < 10; ++i) {
            (void)prax_disable_pcie_master(hw);
            if (!prax_device_reset_m401(hw)) status = PRAX_FAIL_RESET;
        }
        msec_delay(50);
        if ((hw->mac.flags & 0x1) == 0) break;
        hw->mac.flags &= static_cast<u8>(~0x1);
    }
    prax_after_reset_m401(hw);
    (void)prax_get_mac_addr(hw, hw->mac.perm_addr);
    return status;
}

s32 prax_start_hw_m401(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_start_hw_m401");
    const s32 status = prax_start_hw_generic(hw);
    if (status != PRAX_SUCCESS) return status;
    // Start-up switches relaxed ordering off for the first 16 queues.
    // prax_enable_relaxed_ordering_m401 sets the same bits again when it is wanted.
    prax_dca_relaxed_ordering_m401(hw, false);
    prax_set_pcie_completion_timeout(hw);
    return PRAX_SUCCESS;
}

void prax_enable_relaxed_ordering_m401(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_enable_relaxed_ordering_m401");
    prax_dca_relaxed_ordering_m401(hw, true);
}

// Sets a completion time-out if none is configured, and clears the resend bit in either case. With
// GCR at 0x10000 the function writes 0x1000. With 0x50000 the capability bit is set, so the
// time-out goes into PCIe configuration space and GCR becomes 0x40000.
void prax_set_pcie_completion_timeout(struct prax_hw *hw) {
    u32 gcr = PRAX_READ_REG(hw, PRAX_GCR);
    if ((gcr & PRAX_GCR_CMPL_TMOUT_MASK) == 0) {
        if (gcr & PRAX_GCR_CAP_VER2) {
            const u16 control2 = PRAX_READ_PCIE_WORD(hw, PRAX_PCIE_DEVICE_CONTROL2);
            PRAX_WRITE_PCIE_WORD(hw, PRAX_PCIE_DEVICE_CONTROL2,
                                 static_cast<u16>(control2 | PRAX_PCIE_DEVICE_CONTROL2_16MS));
        } else {
            gcr |= PRAX_GCR_CMPL_TMOUT_10MS;
        }
    }
    PRAX_WRITE_REG(hw, PRAX_GCR, gcr & ~PRAX_GCR_CMPL_TMOUT_RESEND);
}

// ---- Media, layers and link capabilities ----------------------------------------------------------------------------

prax_media_type prax_get_media_type_m401(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_get_media_type_m401");
    // The detected PHY outranks the device id, so a board with an external copper PHY reports
    // copper whatever its role says.
    if (hw->phy.type == prax_phy_tn || hw->phy.type == prax_phy_cu_unknown) return prax_media_type_copper;
    switch (prax_role_of(hw->device_id).role) {
    case prax_role::g1_backplane: return prax_media_type_backplane;
    case prax_role::g1_cx4: return prax_media_type_cx4;
    case prax_role::g1_copper: return prax_media_type_copper;
    case prax_role::g1_fiber:
    case prax_role::g1_fiber_sr:
    case prax_role::g1_fiber_lr:
    case prax_role::g1_fiber_da: return prax_media_type_fiber;
    default: return prax_media_type_unknown;
    }
}

u32 prax_get_supported_physical_layer_m401(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_get_supported_physical_layer_m401");
    // Identification is repeated here because phy.type and phy.sfp_type steer the choices below.
    if (hw->phy.ops.identify != nullptr) (void)hw->phy.ops.identify(hw);
    u32 layer = 0;
    if (hw->phy.type == prax_phy_tn || hw->phy.type == prax_phy_cu_unknown) {
        // If the ability register cannot be read, prax_copper_layers receives 0.
        u16 ability = 0;
        (void)prax_read_phy(hw, PRAX_PMA_EXT_ABILITY, PRAX_MMD_PMA_PMD, &ability);
        return prax_copper_layers(ability);
    }
    const u32 autoc = PRAX_READ_REG(hw, PRAX_AUTOC);
    switch (prax_autoc_lms(autoc)) {
    case LMS_1G_NO_AN:
    case LMS_1G_AN:
        layer = (autoc & PRAX_AUTOC_1G_KX) ? 0x200 : 0x400;
        break;
    case LMS_10G_NO_AN:
        switch (autoc & PRAX_AUTOC_10G_PMA_PMD) {
        case PRAX_AUTOC_10G_CX4: layer = 0x100; break;
        case PRAX_AUTOC_10G_KX4: layer = 0x80; break;
        default: layer = 0; break;
        }
        break;
    case LMS_KX4_AN:
    case LMS_KX4_AN_1G_AN:
        // The support bits add up: with both KX and KX4 set, layer becomes 0x280.
        if (autoc & PRAX_AUTOC_KX_SUPP) layer |= 0x200;
        if (autoc & PRAX_AUTOC_KX4_SUPP) layer |= 0x80;
        break;
    default:
        layer = 0;
        break;
    }
    // Behind this PHY the module type replaces the layer derived from AUTOC. An unrecognized
    // module gives 0.
    if (hw->phy.type == prax_phy_nl) {
        switch (hw->phy.sfp_type) {
        case prax_sfp_type_da_cu: layer = 0x8; break;
        case prax_sfp_type_sr: layer = 0x40; break;
        case prax_sfp_type_lr: layer = 0x10; break;
        default: layer = 0; break;
        }
    }
    // The device role has the last word. Three fiber roles return a fixed layer and discard what
    // was worked out above.
    switch (prax_role_of(hw->device_id).role) {
    case prax_role::g1_fiber_sr: return 0x40;
    case prax_role::g1_fiber_lr: return 0x10;
    case prax_role::g1_fiber_da: return 0x8;
    default: return layer;
    }
}

s32 prax_get_link_capabilities_m401(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *autoneg) {
    PRAX_DEBUGFUNC("prax_get_link_capabilities_m401");
    // The stored baseline is preferred because AUTOC may have been narrowed. After a set-up for 1
    // Gb/s alone, the live register lacks the KX4 bit, and reading it would make 10 Gb/s look
    // unsupported from then on.
    const u32 autoc = hw->mac.orig_link_settings_stored ? hw->mac.orig_autoc : PRAX_READ_REG(hw, PRAX_AUTOC);
    switch (prax_autoc_lms(autoc)) {
    case LMS_1G_NO_AN:
        *speed = PRAX_SPEED_1G_FULL;
        *autoneg = FALSE;
        return PRAX_SUCCESS;
    case LMS_10G_NO_AN:
        *speed = PRAX_SPEED_10G_FULL;
        *autoneg = FALSE;
        return PRAX_SUCCESS;
    case LMS_1G_AN:
        *speed = PRAX_SPEED_1G_FULL;
        *autoneg = TRUE;
        return PRAX_SUCCESS;
    case LMS_KX4_AN:
    case LMS_KX4_AN_1G_AN:
        *speed = PRAX_SPEED_NONE;
        if (autoc & PRAX_AUTOC_KX4_SUPP) *speed |= PRAX_SPEED_10G_FULL;
        if (autoc & PRAX_AUTOC_KX_SUPP) *speed |= PRAX_SPEED_1G_FULL;
        *autoneg = TRUE;
        return PRAX_SUCCESS;
    // On this path *speed and *autoneg are not written, so the caller must check the status before
    // using them.
    default:
        return PRAX_FAIL_LINK_SET_UP;
    }
}

// ---- Link set-up and check ------------------------------------------------------------------------------------------

s32 prax_start_mac_link_m401(struct prax_hw *hw, BOOLEAN autoneg_wait_to_complete) {
    PRAX_DEBUGFUNC("prax_start_mac_link_m401");
    const u32 autoc = PRAX_READ_REG(hw, PRAX_AUTOC) | PRAX_AUTOC_AN_RESTART;
    PRAX_WRITE_REG(hw, PRAX_AUTOC, autoc);
    // Waiting applies to the backplane modes alone. Up to 45 polls 100 ms apart give negotiation
    // about 4.5 seconds.
    if (autoneg_wait_to_complete && prax_lms_backplane(prax_autoc_lms(autoc))) {
        bool complete = false;
        for (u32 i = 0; i < 45; ++i) {
            if (PRAX_READ_REG(hw, PRAX_LINKS) & PRAX_LINKS_KX_AN_COMP) {
                complete = true;
                break;
            }
            msec_delay(100);
        }
        if (!complete) {
            PRAX_DEBUGOUT("%s: Autonegotiation did not complete.\n");
            msec_delay(50);
            return PRAX_FAIL_AUTONEG_INCOMPLETE;
        }
    }
    // The link gets 50 ms to settle, whether or not negotiation was waited for.
    msec_delay(50);
    return PRAX_SUCCESS;
}

s32 prax_setup_mac_link_m401(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete) {
    PRAX_DEBUGFUNC("prax_setup_mac_link_m401");
    prax_link_speed capabilities = PRAX_SPEED_NONE;
    BOOLEAN autoneg = FALSE;
    s32 status = prax_get_link_capabilities(hw, &capabilities, &autoneg);
    if (status != PRAX_SUCCESS) return status;
    // The request is cut down to what the port can do. If nothing is left, the function fails
    // before it changes a register.
    speed &= capabilities;
    if (speed == PRAX_SPEED_NONE) return PRAX_FAIL_LINK_SET_UP;
    const u32 autoc = PRAX_READ_REG(hw, PRAX_AUTOC);
    if (prax_lms_backplane(prax_autoc_lms(autoc))) {
        // Both support bits are dropped and then set again from the remaining speeds. A request
        // for 1 Gb/s where both were advertised keeps KX and clears KX4.
        u32 wanted = autoc & ~(PRAX_AUTOC_KX4_SUPP | PRAX_AUTOC_KX_SUPP);
        if (speed & PRAX_SPEED_10G_FULL) wanted |= PRAX_AUTOC_KX4_SUPP;
        if (speed & PRAX_SPEED_1G_FULL) wanted |= PRAX_AUTOC_KX_SUPP;
        if (wanted != autoc) PRAX_WRITE_REG(hw, PRAX_AUTOC, wanted);
    }
    // The link is restarted even when AUTOC did not change; prax_start_mac_link_m401 does its own
    // write with the restart bit.
    return prax_start_mac_link_m401(hw, autoneg_wait_to_complete);
}

// The PHY is configured first and the MAC link restarted afterwards. The PHY's status is returned,
// and the result of the MAC restart is dropped.
s32 prax_setup_copper_link_m401(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete) {
    PRAX_DEBUGFUNC("prax_setup_copper_link_m401");
    const s32 status = hw->phy.ops.setup_link_speed != nullptr
                           ? hw->phy.ops.setup_link_speed(hw, speed, autoneg_wait_to_complete)
                           : PRAX_OPERATION_ABSENT;
    (void)prax_start_mac_link_m401(hw, autoneg_wait_to_complete);
    return status;
}

// Polls the PHY's auto-negotiation status up to 50 times at 100 ms, about 5 seconds. The value is
// reset to 0 for each poll, so a failed read counts as not ready and does not reuse an older
// result.
s32 prax_validate_link_ready(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_validate_link_ready");
    for (u32 i = 0; i < 50; ++i) {
        u16 an_status = 0;
        if (prax_read_phy(hw, PRAX_AN_STATUS, PRAX_MMD_AN, &an_status) == PRAX_SUCCESS &&
            (an_status & PRAX_AN_LINK_AND_COMPLETE) == PRAX_AN_LINK_AND_COMPLETE)
            return PRAX_SUCCESS;
        msec_delay(100);
    }
    PRAX_DEBUGOUT("%s: Link was indicated but link is down\n");
    return PRAX_FAIL_LINK_SET_UP;
}

s32 prax_check_mac_link_m401(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *link_up,
                             BOOLEAN link_up_wait_to_complete) {
    PRAX_DEBUGFUNC("prax_check_mac_link_m401");
    if (hw->phy.type == prax_phy_nl) {
        // The PHY's link is good when it reports link and has finished adapting; every read decides, the last
        // re-read of a wait too.
        auto phy_good = [hw](bool twice) {
            u16 link = 0, adapt = 0;
            (void)prax_read_phy(hw, PRAX_NL_LINK_STATUS, PRAX_MMD_PMA_PMD, &link);
            // The second read overwrites the first, so the opening check rests on the newer value.
            // The polls in the wait loop read once.
            if (twice) (void)prax_read_phy(hw, PRAX_NL_LINK_STATUS, PRAX_MMD_PMA_PMD, &link);
            (void)prax_read_phy(hw, PRAX_NL_ADAPT_STATUS, PRAX_MMD_PMA_PMD, &adapt);
            return (link & 0x1) != 0 && (adapt & 0x1) == 0;
        };
        bool good = phy_good(true);
        if (!good && link_up_wait_to_complete) {
            for (u32 i = 0; !good && i < hw->mac.max_link_up_time; ++i) {
                *link_up = FALSE;
                msec_delay(PRAX_LINK_WAIT_MS);
                good = phy_good(false);
            }
        }
        // A PHY without a good link ends the check with success and *link_up FALSE. The MAC is not
        // consulted and *speed is not written.
        if (!good) {
            *link_up = FALSE;
            return PRAX_SUCCESS;
        }
    }

    u32 links = PRAX_READ_REG(hw, PRAX_LINKS);
    bool up = (links & PRAX_LINKS_UP) != 0;
    // This wait has its own budget of max_link_up_time polls. With prax_phy_nl it comes on top of
    // the PHY wait, so a full wait can last about twice that time.
    if (link_up_wait_to_complete) {
        for (u32 i = 0; !up && i < hw->mac.max_link_up_time; ++i) {
            msec_delay(PRAX_LINK_WAIT_MS);
            links = PRAX_READ_REG(hw, PRAX_LINKS);
            up = (links & PRAX_LINKS_UP) != 0;
        }
    }
    *speed = (links & PRAX_LINKS_SPEED_10G) ? PRAX_SPEED_10G_FULL : PRAX_SPEED_1G_FULL;
    // Devices with this role must also show a ready PHY. That check does its own polling, so it
    // can take seconds even when the caller asked not to wait. *speed has already been filled in
    // from the MAC, also when the link is down.
    if (up && prax_role_has(hw->device_id, PRAX_ROLE_LINK_READY) && prax_validate_link_ready(hw) != PRAX_SUCCESS)
        up = false;
    *link_up = up ? TRUE : FALSE;
    return PRAX_SUCCESS;
}

// ---- Flow control ---------------------------------------------------------------------------------------------------

s32 prax_fc_enable_m401(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_fc_enable_m401");
    if (hw->fc.pause_time == 0) return PRAX_FAIL_BAD_LINK_SETTINGS;
    for (u32 i = 0; i < PRAX_TRAFFIC_CLASSES; ++i) {
        if ((hw->fc.current_mode & prax_fc_tx_pause) && hw->fc.high_water[i]) {
            // For a class in use, the low mark must be nonzero and below the high mark. A high
            // mark of 0 means the class is unused and is not checked.
            if (hw->fc.low_water[i] == 0 || hw->fc.low_water[i] >= hw->fc.high_water[i]) {
                PRAX_DEBUGOUT("%s: Invalid water mark configuration\n");
                return PRAX_FAIL_BAD_LINK_SETTINGS;
            }
        }
    }
    // At 1 Gb/s the part cannot honour received pause frames.
    prax_link_speed speed = PRAX_SPEED_NONE;
    BOOLEAN link_up = FALSE;
    (void)prax_check_link(hw, &speed, &link_up, FALSE);
    if (link_up && speed == PRAX_SPEED_1G_FULL) {
        // requested_mode itself is lowered, so the change outlasts this call. It has to happen
        // before prax_fc_autoneg, which settles the mode to use.
        if (hw->fc.requested_mode == prax_fc_full) hw->fc.requested_mode = prax_fc_tx_pause;
        else if (hw->fc.requested_mode == prax_fc_rx_pause) hw->fc.requested_mode = prax_fc_none;
    }
    prax_fc_autoneg(hw);

    // The enable bits are cleared in local copies first. An unknown mode returns from the switch
    // before either register has been written.
    u32 fctrl = PRAX_READ_REG(hw, PRAX_FCTRL) & ~(PRAX_FCTRL_RFCE | PRAX_FCTRL_RPFCE);
    u32 rmcs = PRAX_READ_REG(hw, PRAX_RMCS) & ~PRAX_RMCS_TFCE_802_3X;
    switch (hw->fc.current_mode) {
    case prax_fc_none:
        break;
    case prax_fc_rx_pause:
        fctrl |= PRAX_FCTRL_RFCE;
        break;
    case prax_fc_tx_pause:
        rmcs |= PRAX_RMCS_TFCE_802_3X;
        break;
    case prax_fc_full:
        fctrl |= PRAX_FCTRL_RFCE;
        rmcs |= PRAX_RMCS_TFCE_802_3X;
        break;
    default:
        PRAX_DEBUGOUT("%s: Flow control param set incorrectly\n\n");
        return PRAX_FAIL_BAD_CONFIG;
    }
    PRAX_WRITE_REG(hw, PRAX_FCTRL, fctrl | PRAX_FCTRL_DPF);
    PRAX_WRITE_REG(hw, PRAX_RMCS, rmcs);

    for (u32 i = 0; i < PRAX_TRAFFIC_CLASSES; ++i) {
        if ((hw->fc.current_mode & prax_fc_tx_pause) && hw->fc.high_water[i]) {
            // The marks are shifted left by 10 bits: a low mark of 0x20 becomes 0x8000, and
            // 0x80008000 with the enable bit. Classes without transmit pause get zeros, which
            // removes older thresholds.
            PRAX_WRITE_REG(hw, PRAX_FCRTL_M401 + 8 * i, (hw->fc.low_water[i] << 10) | PRAX_FCRT_ENABLE);
            PRAX_WRITE_REG(hw, PRAX_FCRTH_M401 + 8 * i, (hw->fc.high_water[i] << 10) | PRAX_FCRT_ENABLE);
        } else {
            PRAX_WRITE_REG(hw, PRAX_FCRTL_M401 + 8 * i, 0);
            PRAX_WRITE_REG(hw, PRAX_FCRTH_M401 + 8 * i, 0);
        }
    }
    // One register serves two classes, so multiplying by 0x10001 copies the time into both halves:
    // 0x0680 becomes 0x06800680. Four registers cover the eight classes.
    const u32 pause = static_cast<u32>(hw->fc.pause_time) * 0x10001;
    for (u32 i = 0; i < PRAX_TRAFFIC_CLASSES / 2; ++i) PRAX_WRITE_REG(hw, PRAX_FCTTV + 4 * i, pause);
    // The refresh value is half the pause time, 0x340 for 0x680, so that a pause can be renewed
    // before it expires.
    PRAX_WRITE_REG(hw, PRAX_FCRTV, hw->fc.pause_time / 2u);
    return PRAX_SUCCESS;
}

// ---- SFP module through the PHY -------------------------------------------------------------------------------------

s32 prax_read_i2c_phy_m401(struct prax_hw *hw, u8 dev_addr, u8 byte_offset, u8 *eeprom_data) {
    PRAX_DEBUGFUNC("prax_read_i2c_phy_m401");
    // The semaphore must match the port's own PHY, which the LAN id bit in STATUS selects.
    const u32 mask = (PRAX_READ_REG(hw, PRAX_STATUS) & PRAX_STATUS_LAN_ID_1) ? PRAX_GSSR_PHY1_SM : PRAX_GSSR_PHY0_SM;
    if (prax_acquire_swfw_semaphore(hw, mask) != PRAX_SUCCESS) return PRAX_FAIL_SEMAPHORE;
    // This status stands if the PHY is of another type or lacks the direct register operations.
    s32 status = PRAX_FAIL_PHY;
    // The resource is held: the PHY's registers through the accesses that do not take it again.
    if (hw->phy.type == prax_phy_nl && hw->phy.ops.write_reg_mdi != nullptr && hw->phy.ops.read_reg_mdi != nullptr) {
        // The command holds the device address with bit 0 set in the upper byte and the offset in
        // the lower: 0xA0 with offset 0x14 gives 0xA114.
        const u16 command = static_cast<u16>((dev_addr | 1u) << 8 | byte_offset);
        (void)hw->phy.ops.write_reg_mdi(hw, PRAX_PHY_SFP_CMD, PRAX_MMD_PMA_PMD, command);
        // Starting from busy means that status reads which deliver nothing lead to a time-out. The
        // 100 polls at 10 ms allow about one second, and a time-out or a failed transfer is
        // reported as an absent module.
        u16 sfp_stat = PRAX_PHY_SFP_STAT_BUSY;
        for (u32 i = 0; i < 100; ++i) {
            (void)hw->phy.ops.read_reg_mdi(hw, PRAX_PHY_SFP_STAT, PRAX_MMD_PMA_PMD, &sfp_stat);
            sfp_stat &= PRAX_PHY_SFP_STAT_MASK;
            if (sfp_stat != PRAX_PHY_SFP_STAT_BUSY) break;
            msec_delay(10);
        }
        if (sfp_stat == PRAX_PHY_SFP_STAT_PASS) {
            // The module byte arrives in the upper half of the data register, so 0x0300 yields
            // 0x03.
            u16 data = 0;
            (void)hw->phy.ops.read_reg_mdi(hw, PRAX_PHY_SFP_DATA, PRAX_MMD_PMA_PMD, &data);
            *eeprom_data = static_cast<u8>(data >> 8);
            status = PRAX_SUCCESS;
        } else {
            PRAX_DEBUGOUT("%s: EEPROM read did not pass.\n");
            status = PRAX_FAIL_MODULE_ABSENT;
        }
    }
    prax_release_swfw_semaphore(hw, mask);
    return status;
}

// Address 0xA0 is the module's identification EEPROM; the SFF-8472 diagnostics below sit at 0xA2.
s32 prax_read_i2c_eeprom_m401(struct prax_hw *hw, u8 byte_offset, u8 *eeprom_data) {
    return prax_read_i2c_phy_m401(hw, 0xA0, byte_offset, eeprom_data);
}

s32 prax_read_i2c_sff8472_m401(struct prax_hw *hw, u8 byte_offset, u8 *sff8472_data) {
    return prax_read_i2c_phy_m401(hw, 0xA2, byte_offset, sff8472_data);
}

// ---- Receive pools and VLANs ----------------------------------------------------------------------------------------

s32 prax_set_vmdq_m401(struct prax_hw *hw, u32 rar, u32 vmdq) {
    PRAX_DEBUGFUNC("prax_set_vmdq_m401");
    if (rar >= hw->mac.num_rar_entries) {
        PRAX_DEBUGOUT("%s: RAR index %d is out of range.\n", rar);
        return PRAX_FAIL_BAD_ARGUMENT;
    }
    const u32 reg = PRAX_RAH0 + 8 * rar;
    const u32 rah = (PRAX_READ_REG(hw, reg) & ~PRAX_RAH_VIND_MASK) | (vmdq & 0xF) << PRAX_RAH_VIND_SHIFT;
    PRAX_WRITE_REG(hw, reg, rah);
    return PRAX_SUCCESS;
}

// The pool argument is ignored because there is just one pool to clear. A cleared field reads the
// same as pool 0.
s32 prax_clear_vmdq_m401(struct prax_hw *hw, u32 rar, u32 vmdq) {
    PRAX_DEBUGFUNC("prax_clear_vmdq_m401");
    (void)vmdq;
    if (rar >= hw->mac.num_rar_entries) {
        PRAX_DEBUGOUT("%s: RAR index %d is out of range.\n", rar);
        return PRAX_FAIL_BAD_ARGUMENT;
    }
    const u32 reg = PRAX_RAH0 + 8 * rar;
    const u32 rah = PRAX_READ_REG(hw, reg);
    if (rah & PRAX_RAH_VIND_MASK) PRAX_WRITE_REG(hw, reg, rah & ~PRAX_RAH_VIND_MASK);
    return PRAX_SUCCESS;
}

// Each VLAN has one bit in the bitmap and a four-bit pool number in one of the planes. VLAN 107
// uses bit 11 of 0xA00C; its pool number is in plane 1, word 131, at 0xA40C, shifted by 12.
s32 prax_set_vfta_m401(struct prax_hw *hw, u32 vlan, u32 vind, BOOLEAN vlan_on, BOOLEAN vlvf_bypass) {
    PRAX_DEBUGFUNC("prax_set_vfta_m401");
    (void)vlvf_bypass;
    if (vlan > 4095) return PRAX_FAIL_BAD_PARAMETER;
    const u32 word = ((vlan >> 3) & 3) * 128 + (vlan >> 5);
    const u32 shift = (vlan & 7) * 4;
    const u32 vind_reg = PRAX_VFTAVIND_M401 + 4 * word;
    // The pool number is written before the filter bit, so a VLAN being switched on already points
    // to its pool. It is written when a VLAN is switched off, too.
    PRAX_WRITE_REG(hw, vind_reg, (PRAX_READ_REG(hw, vind_reg) & ~(0xFu << shift)) | (vind & 0xF) << shift);
    const u32 vfta_reg = PRAX_VFTA_M401 + 4 * (vlan >> 5);
    const u32 bit = 1u << (vlan & 31);
    const u32 vfta = PRAX_READ_REG(hw, vfta_reg);
    PRAX_WRITE_REG(hw, vfta_reg, vlan_on ? vfta | bit : vfta & ~bit);
    return PRAX_SUCCESS;
}

s32 prax_clear_vfta_m401(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_clear_vfta_m401");
    for (u32 i = 0; i < hw->mac.vft_size; ++i) PRAX_WRITE_REG(hw, PRAX_VFTA_M401 + 4 * i, 0);
    for (u32 plane = 0; plane < 4; ++plane)
        for (u32 i = 0; i < hw->mac.vft_size; ++i) PRAX_WRITE_REG(hw, PRAX_VFTAVIND_M401 + 0x200 * plane + 4 * i, 0);
    return PRAX_SUCCESS;
}

// ---- Analog registers, receive enable, packet buffers, LAN function -------------------------------------------------

s32 prax_read_analog_reg8_m401(struct prax_hw *hw, u32 reg, u8 *val) {
    PRAX_DEBUGFUNC("prax_read_analog_reg8_m401");
    if (reg > PRAX_ANALOG_REG_MAX) return PRAX_FAIL_BAD_PARAMETER;
    // The register number goes into the bits from 8 upwards: a read of 0x24 writes 0x12400. The
    // flush and the 10 µs delay give the analog part time to deliver before the same register is
    // read back.
    PRAX_WRITE_REG(hw, PRAX_ANALOG_M401, reg << 8 | PRAX_ANALOG_READ);
    PRAX_WRITE_FLUSH(hw);
    usec_delay(10);
    *val = static_cast<u8>(PRAX_READ_REG(hw, PRAX_ANALOG_M401));
    return PRAX_SUCCESS;
}

s32 prax_write_analog_reg8_m401(struct prax_hw *hw, u32 reg, u8 val) {
    PRAX_DEBUGFUNC("prax_write_analog_reg8_m401");
    if (reg > PRAX_ANALOG_REG_MAX) return PRAX_FAIL_BAD_PARAMETER;
    PRAX_WRITE_REG(hw, PRAX_ANALOG_M401, reg << 8 | val);
    PRAX_WRITE_FLUSH(hw);
    usec_delay(10);
    return PRAX_SUCCESS;
}

s32 prax_enable_rx_dma_m401(struct prax_hw *hw, u32 regval) {
    PRAX_DEBUGFUNC("prax_enable_rx_dma_m401");
    PRAX_WRITE_REG(hw, PRAX_RXCTRL_M401, regval);
    return PRAX_SUCCESS;
}

// Both layouts share out 512 KB: eight buffers of 0x10000, or for strategy 1 four of 0x14000 and
// four of 0xC000. num_pb is tested for zero alone; otherwise eight receive and eight transmit
// sizes are written.
void prax_set_rxpba_m401(struct prax_hw *hw, s32 num_pb, u32 headroom, s32 strategy) {
    (void)headroom;
    if (num_pb == 0) return;
    for (u32 i = 0; i < 8; ++i) {
        const u32 size = strategy == 1 ? (i < 4 ? 0x14000u : 0xC000u) : 0x10000u;
        PRAX_WRITE_REG(hw, PRAX_RXPBSIZE + 4 * i, size);
    }
    for (u32 i = 0; i < 8; ++i) PRAX_WRITE_REG(hw, PRAX_TXPBSIZE + 4 * i, 0xA000);
}

void prax_set_lan_id_multi_port_pcie_m401(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_set_lan_id_multi_port_pcie_m401");
    // The generic rule sets bus.func first. The EEPROM lookup below can then change it to 0, and
    // if a read fails or the pointer is blank (0 or 0xFFFF), the generic value stands.
    prax_set_lan_id_multi_port_pcie(hw);
    u16 pointer = 0, word = 0;
    if (hw->eeprom.ops.read == nullptr || hw->eeprom.ops.read(hw, 6, &pointer) != PRAX_SUCCESS) return;
    if (pointer == 0 || pointer == 0xFFFF) return;
    if (hw->eeprom.ops.read(hw, static_cast<u16>(pointer + 5), &word) != PRAX_SUCCESS) return;
    // Function 0 is used when the low two bits are 2 and bit 3 is clear. A word of 0x2 qualifies,
    // while 0xA does not.
    if ((word & 0x3) == 0x2 && (word & 0x8) == 0) hw->bus.func = 0;
}
