// The quel shared code: MAC reset and initialisation, receive addresses, multicast and VLAN tables, flow
// control, MDIO to the transceiver, link, LED, counters and MAC loopback.
#include <cstring>

#include "quel_hw.h"
#include "vekdebug.h"
#include "vekos.h"

namespace {

constexpr UINT32 kTrace = 0x40;
// Ten polls 10 us apart bound one MDIO cycle at roughly 100 us, plus the register reads.
constexpr UINT32 kMdioPolls = 10, kMdioWaitUs = 10;
// The address command is the busy bit itself, and the read and write commands include it. Writing
// a command therefore sets the bit that MdioWait polls until the device clears it.
constexpr UINT32 kMdioBusy = 0x40000000, kMdioAddress = 0x40000000, kMdioWrite = 0x44000000,
                 kMdioRead = 0x48000000;
constexpr UINT32 kXpakVendorFirst = 0x803A;
constexpr CHAR kXpakVendor[] = "VELOK";
constexpr UINT32 kRctlEnable = 0x2, kTctlEnable = 0x2;
constexpr UINT32 kLinkResetAttempts = 8, kLinkWaitUs = 13;
constexpr UINT32 kBadLinkFaults = 250;

// The statistics registers the counter clear reads: (first, last, step).
struct CounterRun {
    UINT32 First, Last, Step;
};
// Last is inclusive, so 0x2150 to 0x2150 is one register. The final run passes over 0x2188 and
// 0x2190, the QUEL_RFC and QUEL_LFC that quel_check_for_bad_link also reads.
constexpr CounterRun kCounterRuns[] = {
    {0x2000, 0x2048, 4}, {0x2050, 0x2080, 8}, {0x2100, 0x2148, 4}, {0x2150, 0x2150, 4}, {0x2170, 0x21D8, 8},
};

// Packs the register into bits 0 to 15, the device into 16 to 20 and the port into 21 to 25,
// leaving the bits above for the operation. Register 0x803A on device 1, port 0 gives 0x0001803A,
// and 0x4801803A once kMdioRead is added.
UINT32 MdioCommand(UINT32 reg_addr, UINT32 phy_addr, UINT32 device_type) {
    return (reg_addr & 0xFFFF) | (device_type & 0x1F) << 16 | (phy_addr & 0x1F) << 21;
}

bool MdioWait(quel_hw *hw) {
    for (UINT32 i = 0; i < kMdioPolls; ++i) {
        if ((quel_read_reg(hw, QUEL_MDIRW) & kMdioBusy) == 0) return true;
        VekDelayMicroseconds(kMdioWaitUs);
    }
    // One more look after the last delay, so a cycle that ends during that delay still counts as
    // complete.
    return (quel_read_reg(hw, QUEL_MDIRW) & kMdioBusy) == 0;
}

bool Aligned(quel_hw *hw) { return (quel_read_reg(hw, QUEL_XPCSS) & QUEL_XPCSS_ALIGNED) != 0; }
bool StatusLinkUp(quel_hw *hw) { return (quel_read_reg(hw, QUEL_STATUS) & QUEL_STATUS_LINK_UP) != 0; }

void ClearMta(quel_hw *hw) {
    for (UINT32 i = 0; i < QUEL_MTA_REGS; ++i) quel_write_reg(hw, QUEL_MTA + 4 * i, 0);
}

// An entry is two 32-bit registers, 8 bytes apart from the next: index 2 is 0x190 and 0x194.
// Zeroing the high one also removes the 0x80000000 bit that quel_rar_set puts there.
void ClearRar(quel_hw *hw, UINT32 index) {
    quel_write_reg(hw, QUEL_RAL0 + 8 * index, 0);
    quel_write_reg(hw, QUEL_RAL0 + 8 * index + 4, 0);
}

}  // namespace

// Accepts a unicast address that is not all zeros. The low bit of the first byte marks a group
// address, so broadcast fails here too.
BOOLEAN mac_addr_valid(const UINT8 *mac_addr) {
    if ((mac_addr[0] & 1) != 0) {
        VekMaskedDebugPrint(kTrace, "%s: MAC address is multicast\n", __func__);
        return FALSE;
    }
    for (int i = 0; i < 6; ++i) {
        if (mac_addr[i] != 0) return TRUE;
    }
    VekMaskedDebugPrint(kTrace, "%s: MAC address is all zeros\n", __func__);
    return FALSE;
}

// Returns CTRL0 as read 1 ms after the reset was written; the PHY steps come after that read and
// do not affect the result.
UINT32 quel_mac_reset(quel_hw *hw) {
    quel_write_reg(hw, QUEL_CTRL0, QUEL_CTRL0_GLOBAL_RESET);
    VekDelayMilliseconds(1);
    const UINT32 ctrl = quel_read_reg(hw, QUEL_CTRL0);
    // quel_init_hw resets before it identifies the PHY, so there this test sees the phy_type that
    // hw already held.
    if (hw->phy_type == quel_phy_type_s7400) {
        quel_write_phy_reg(hw, 0, 0, 1, 0x8000);
        (void)quel_read_phy_reg(hw, 0, 0, 1);
    }
    return ctrl;
}

quel_phy_type quel_identify_xpak_vendor(quel_hw *hw) {
    for (UINT32 i = 0; i < 5; ++i) {
        // Compares one letter per register, 0x803A to 0x803E, and stops at the first mismatch. An
        // MDIO timeout reads as 0xFFFF, which matches no letter, so a silent transceiver is
        // reported as R510.
        if (quel_read_phy_reg(hw, kXpakVendorFirst + i, 0, 1) != static_cast<UINT16>(kXpakVendor[i])) {
            VekMaskedDebugPrint(kTrace, "%s: Identified R510 optics\n", __func__);
            return quel_phy_type_r510;
        }
    }
    VekMaskedDebugPrint(kTrace, "%s: Identified S7300 optics\n", __func__);
    return quel_phy_type_s7300;
}

// Needs hw->device_id to be set. The XPAK role alone needs MDIO traffic to settle the type; the
// others follow from the device id.
void quel_identify_phy(quel_hw *hw) {
    switch (quel_device_role(hw->device_id)) {
        case QUEL_ROLE_XPAK: hw->phy_type = quel_identify_xpak_vendor(hw); break;
        case QUEL_ROLE_R520:
            VekMaskedDebugPrint(kTrace, "%s: Identified R520 optics\n", __func__);
            hw->phy_type = quel_phy_type_r520;
            break;
        case QUEL_ROLE_S7400:
            VekMaskedDebugPrint(kTrace, "%s: Identified S7400 optics\n", __func__);
            hw->phy_type = quel_phy_type_s7400;
            break;
        default:
            VekMaskedDebugPrint(kTrace, "%s: Unknown physical layer module\n", __func__);
            hw->phy_type = quel_phy_type_unknown;
            break;
    }
}

// Brings the MAC up from reset. It returns FALSE on a bad EEPROM image or an unusable MAC address,
// in both cases before adapter_stopped is cleared. A link that is down does not make it fail, as
// the result is the one from quel_setup_fc.
BOOLEAN quel_init_hw(quel_hw *hw) {
    VekMaskedDebugPrint(0x10000, "Entering %s\n", __func__);
    VekMaskedDebugPrint(kTrace, "%s: Issuing a global reset to MAC\n", __func__);
    quel_mac_reset(hw);
    VekMaskedDebugPrint(kTrace, "%s: Issuing an EE reset to MAC\n", __func__);
    quel_write_reg(hw, QUEL_CTRL1, QUEL_CTRL1_EE_RESET);
    VekDelayMilliseconds(10);
    // Forces a fresh read instead of trusting an older shadow; the device id and possibly the MAC
    // address below come from it.
    if (!quel_get_eeprom_data(hw)) return FALSE;
    hw->device_id = quel_get_ee_device_id(hw);
    quel_identify_phy(hw);
    quel_init_rx_addrs(hw);
    if (!mac_addr_valid(hw->curr_mac_addr)) {
        VekMaskedDebugPrint(kTrace, "%s: MAC address invalid after quel_init_rx_addrs\n", __func__);
        return FALSE;
    }
    // Must come before quel_clear_hw_cntrs, which returns without reading the counters while this
    // flag is set.
    hw->adapter_stopped = FALSE;
    const UINT32 status = quel_read_reg(hw, QUEL_STATUS);
    // For status 0xB000, bit 0x2000 selects PCI-X, 0xB000 & 0xC000 = 0x8000 gives 133, and bit
    // 0x1000 gives a 64-bit bus. On plain PCI the speed comes from bit 0x800 instead.
    if ((status & 0x2000) != 0) {
        hw->bus.type = quel_bus_type_pcix;
        switch (status & 0xC000) {
            case 0x4000: hw->bus.speed = quel_bus_speed_100; break;
            case 0x8000: hw->bus.speed = quel_bus_speed_133; break;
            case 0xC000: hw->bus.speed = quel_bus_speed_reserved; break;
            default: hw->bus.speed = quel_bus_speed_66; break;
        }
    } else {
        hw->bus.type = quel_bus_type_pci;
        hw->bus.speed = (status & 0x800) != 0 ? quel_bus_speed_66 : quel_bus_speed_33;
    }
    hw->bus.width = (status & 0x1000) != 0 ? quel_bus_width_64 : quel_bus_width_32;
    VekMaskedDebugPrint(kTrace, "%s: Zeroing the MTA\n", __func__);
    ClearMta(hw);
    quel_clear_vfta(hw);
    quel_clear_hw_cntrs(hw);
    const BOOLEAN result = quel_setup_fc(hw);
    quel_check_for_link(hw);
    return result;
}

BOOLEAN quel_adapter_stop(quel_hw *hw) {
    if (hw->adapter_stopped) {
        VekMaskedDebugPrint(kTrace, "%s: Exiting because the adapter is already stopped!!!\n", __func__);
        return FALSE;
    }
    // Set before the hardware is touched, so a second call returns early until quel_init_hw clears
    // the flag.
    hw->adapter_stopped = TRUE;
    quel_write_reg(hw, QUEL_IMC, 0xFFFFFFFF);
    quel_write_reg(hw, QUEL_RCTL, quel_read_reg(hw, QUEL_RCTL) & ~kRctlEnable);
    quel_write_reg(hw, QUEL_TCTL, quel_read_reg(hw, QUEL_TCTL) & ~kTctlEnable);
    // Gives traffic in progress 10 ms to drain after both directions are disabled, before the
    // reset cuts it off.
    VekDelayMilliseconds(10);
    quel_mac_reset(hw);
    // The mask is written again so that it does not depend on the earlier write surviving the
    // reset.
    quel_write_reg(hw, QUEL_IMC, 0xFFFFFFFF);
    (void)quel_read_reg(hw, QUEL_ICR);
    return FALSE;
}

// Packs the address low byte first: 00:11:22:33:44:55 gives low 0x33221100 and high 0x80005544,
// where the top bit marks the entry as in use. The index is not checked, so callers must keep it
// below QUEL_RAR_ENTRIES.
void quel_rar_set(quel_hw *hw, const UINT8 *addr, UINT32 index) {
    const UINT32 low = addr[0] | addr[1] << 8 | addr[2] << 16 | static_cast<UINT32>(addr[3]) << 24;
    const UINT32 high = addr[4] | addr[5] << 8 | 0x80000000u;
    quel_write_reg(hw, QUEL_RAL0 + 8 * index, low);
    quel_write_reg(hw, QUEL_RAL0 + 8 * index + 4, high);
}

// A valid curr_mac_addr overrides the EEPROM and is written to entry 0. Otherwise the EEPROM
// address is copied into curr_mac_addr and entry 0 is not written here. A failed copy shows up
// when quel_init_hw validates the address afterwards.
void quel_init_rx_addrs(quel_hw *hw) {
    if (mac_addr_valid(hw->curr_mac_addr)) {
        VekMaskedDebugPrint(kTrace, "%s: Overriding MAC Address in RAR[0]\n", __func__);
        quel_rar_set(hw, hw->curr_mac_addr, 0);
    } else {
        quel_get_ee_mac_addr(hw, hw->curr_mac_addr);
    }
    for (UINT32 i = 1; i < QUEL_RAR_ENTRIES; ++i) ClearRar(hw, i);
}

// Picks 12 bits from the last two address bytes, with mc_filter_type choosing the window. For
// bytes 0x34 and 0x12, type 0 gives 0x123, type 1 0x246, type 2 0x48D and type 3 0x234. An unknown
// type falls back to the type 0 window.
UINT32 quel_hash_mc_addr(quel_hw *hw, const UINT8 *mc_addr) {
    UINT32 hash = 0;
    switch (hw->mc_filter_type) {
        case 0: hash = (mc_addr[4] >> 4) | static_cast<UINT32>(mc_addr[5]) << 4; break;
        case 1: hash = (mc_addr[4] >> 3) | static_cast<UINT32>(mc_addr[5]) << 5; break;
        case 2: hash = (mc_addr[4] >> 2) | static_cast<UINT32>(mc_addr[5]) << 6; break;
        case 3: hash = mc_addr[4] | static_cast<UINT32>(mc_addr[5]) << 8; break;
        default:
            VekMaskedDebugPrint(kTrace, "%s: MC filter type param set incorrectly\n", __func__);
            hash = (mc_addr[4] >> 4) | static_cast<UINT32>(mc_addr[5]) << 4;
            break;
    }
    return hash & 0xFFF;
}

// Replaces the whole multicast set: the first two addresses get exact entries 1 and 2, the rest
// share the hash table. A count of 0 just clears both.
void quel_mc_addr_list_update(quel_hw *hw, const UINT8 *mc_addr_list, UINT32 mc_addr_count, UINT32 pad) {
    hw->num_mc_addrs = mc_addr_count;
    for (UINT32 i = 1; i < QUEL_RAR_ENTRIES; ++i) ClearRar(hw, i);
    ClearMta(hw);
    for (UINT32 i = 0; i < mc_addr_count; ++i) {
        // Addresses lie 6 + pad bytes apart, so pad is the gap between neighbours in the caller's
        // list.
        const UINT8 *addr = mc_addr_list + static_cast<size_t>(i) * (6 + pad);
        if (i + 1 < QUEL_RAR_ENTRIES) {
            quel_rar_set(hw, addr, i + 1);
            continue;
        }
        const UINT32 hash = quel_hash_mc_addr(hw, addr);
        // The upper 7 hash bits choose the register and the lower 5 the bit: 0x123 gives register
        // 9 at 0x224, bit 3. The OR keeps bits set by earlier addresses, which is why the table is
        // cleared first.
        const UINT32 reg = QUEL_MTA + 4 * ((hash >> 5) & 0x7F);
        quel_write_reg(hw, reg, quel_read_reg(hw, reg) | 1u << (hash & 0x1F));
    }
}

void quel_clear_vfta(quel_hw *hw) {
    for (UINT32 i = 0; i < QUEL_VFTA_REGS; ++i) quel_write_reg(hw, QUEL_VFTA + 4 * i, 0);
}

// offset counts registers, not bytes: 5 writes 0x414.
void quel_write_vfta(quel_hw *hw, UINT32 offset, UINT32 value) { quel_write_reg(hw, QUEL_VFTA + 4 * offset, value); }

BOOLEAN quel_setup_fc(quel_hw *hw) {
    UINT32 ctrl = quel_read_reg(hw, QUEL_CTRL0) & ~(QUEL_CTRL0_RX_PAUSE | QUEL_CTRL0_TX_PAUSE);
    switch (hw->fc.type) {
        case quel_fc_none: ctrl |= QUEL_CTRL0_FC_NONE; break;
        case quel_fc_rx_pause: ctrl |= QUEL_CTRL0_RX_PAUSE; break;
        case quel_fc_tx_pause: ctrl |= QUEL_CTRL0_TX_PAUSE; break;
        case quel_fc_full: ctrl |= QUEL_CTRL0_RX_PAUSE | QUEL_CTRL0_TX_PAUSE; break;
        default: VekMaskedDebugPrint(kTrace, "%s: Flow control param set incorrectly\n", __func__); break;
    }
    quel_write_reg(hw, QUEL_CTRL0, ctrl);
    // A pause_time of 0 leaves QUEL_PAP at its current value.
    if ((hw->fc.type == quel_fc_tx_pause || hw->fc.type == quel_fc_full) && hw->fc.pause_time != 0) {
        quel_write_reg(hw, QUEL_PAP, hw->fc.pause_time);
    }
    // Tests a bit of the type, so tx_pause (2) and full (3) program the water marks, while none
    // (0) and rx_pause (1) zero them.
    if ((hw->fc.type & quel_fc_tx_pause) != 0) {
        quel_write_reg(hw, QUEL_FCRTL, hw->fc.send_xon ? (hw->fc.low_water | 0x80000000u) : hw->fc.low_water);
        quel_write_reg(hw, QUEL_FCRTH, hw->fc.high_water);
    } else {
        quel_write_reg(hw, QUEL_FCRTL, 0);
        quel_write_reg(hw, QUEL_FCRTH, 0);
    }
    return TRUE;
}

// Link counts as up when both the alignment bit and the status bit are set. Otherwise this call
// goes on to reset the link, so it can block for as long as quel_link_reset does.
void quel_check_for_link(quel_hw *hw) {
    const bool aligned = Aligned(hw);
    const bool up = StatusLinkUp(hw);
    if (aligned && up) {
        hw->link_up = TRUE;
        return;
    }
    if (up) VekMaskedDebugPrint(kTrace, "%s: XPCSS Not Aligned while Status:LU is set.\n", __func__);
    hw->link_up = quel_link_reset(hw);
}

BOOLEAN quel_link_reset(quel_hw *hw) {
    UINT8 wait = 8;  // not reloaded between attempts: it wraps to 256 tests after the first
    // The tests add up to 8 + 7 * 256 = 1800, so at 13 us each a dead link costs about 23 ms plus
    // register access.
    for (UINT32 attempt = 0; attempt < kLinkResetAttempts; ++attempt) {
        quel_write_reg(hw, QUEL_CTRL0, quel_read_reg(hw, QUEL_CTRL0) | QUEL_CTRL0_LINK_RESET);
        do {
            VekDelayMicroseconds(kLinkWaitUs);
            if (StatusLinkUp(hw) && Aligned(hw)) return TRUE;
        } while (--wait != 0);
    }
    return FALSE;
}

BOOLEAN quel_check_for_bad_link(quel_hw *hw) {
    if (hw->phy_type != quel_phy_type_s7400) return FALSE;
    const UINT32 lfc = quel_read_reg(hw, QUEL_LFC);
    const UINT32 rfc = quel_read_reg(hw, QUEL_RFC);
    BOOLEAN bad = FALSE;
    // Compares with the readings stored by the previous call: after a stored 100, a reading of 350
    // passes and 351 is bad. Both baselines move on even when the link is judged bad.
    if (lfc > hw->lastLFC + kBadLinkFaults || rfc > hw->lastRFC + kBadLinkFaults) {
        VekMaskedDebugPrint(kTrace, "%s: BAD LINK! too many LFC/RFC since last check\n", __func__);
        bad = TRUE;
    }
    hw->lastLFC = lfc;
    hw->lastRFC = rfc;
    return bad;
}

// One write takes two bus cycles, address then data, and a timeout in the first means the second
// is not issued. The data register is loaded first so the value is in place when the write command
// starts.
BOOLEAN quel_mdio_write(quel_hw *hw, UINT32 reg_addr, UINT32 phy_addr, UINT32 device_type, UINT16 data) {
    const UINT32 command = MdioCommand(reg_addr, phy_addr, device_type);
    quel_write_reg(hw, QUEL_MDIO_DATA, data);
    quel_write_reg(hw, QUEL_MDIRW, command | kMdioAddress);
    if (!MdioWait(hw)) return FALSE;
    quel_write_reg(hw, QUEL_MDIRW, command | kMdioWrite);
    return MdioWait(hw) ? TRUE : FALSE;
}

BOOLEAN quel_mdio_read(quel_hw *hw, UINT32 reg_addr, UINT32 phy_addr, UINT32 device_type, UINT16 *data) {
    const UINT32 command = MdioCommand(reg_addr, phy_addr, device_type);
    quel_write_reg(hw, QUEL_MDIRW, command | kMdioAddress);
    if (!MdioWait(hw)) return FALSE;
    quel_write_reg(hw, QUEL_MDIRW, command | kMdioRead);
    if (!MdioWait(hw)) return FALSE;
    *data = static_cast<UINT16>(quel_read_reg(hw, QUEL_MDIO_DATA) >> 16);
    return TRUE;
}

void quel_write_phy_reg(quel_hw *hw, UINT32 reg_addr, UINT32 phy_addr, UINT32 device_type, UINT16 data) {
    (void)quel_mdio_write(hw, reg_addr, phy_addr, device_type, data);
}

// A cycle that never completes reads as all ones, never as the data of an earlier cycle.
UINT16 quel_read_phy_reg(quel_hw *hw, UINT32 reg_addr, UINT32 phy_addr, UINT32 device_type) {
    UINT16 data = 0xFFFF;
    (void)quel_mdio_read(hw, reg_addr, phy_addr, device_type, &data);
    return data;
}

void quel_led_on(quel_hw *hw) { quel_write_reg(hw, QUEL_CTRL0, quel_read_reg(hw, QUEL_CTRL0) & ~QUEL_CTRL0_LED_OFF); }
void quel_led_off(quel_hw *hw) { quel_write_reg(hw, QUEL_CTRL0, quel_read_reg(hw, QUEL_CTRL0) | QUEL_CTRL0_LED_OFF); }

void quel_read_all_cntrs(quel_hw *hw) {
    for (const CounterRun &run : kCounterRuns) {
        for (UINT32 reg = run.First; reg <= run.Last; reg += run.Step) (void)quel_read_reg(hw, reg);
    }
}

void quel_clear_hw_cntrs(quel_hw *hw) {
    if (hw->adapter_stopped) {
        VekMaskedDebugPrint(kTrace, "%s: Exiting because the adapter is stopped!!!\n", __func__);
        return;
    }
    quel_read_all_cntrs(hw);
}

BOOLEAN quel_set_mac_loopback(quel_hw *hw) {
    quel_write_reg(hw, QUEL_MACLB, quel_read_reg(hw, QUEL_MACLB) | 0x400);
    quel_write_reg(hw, QUEL_CTRL0, quel_read_reg(hw, QUEL_CTRL0) | QUEL_CTRL0_MAC_LOOPBACK);
    return TRUE;
}

BOOLEAN quel_set_loopback_mode(quel_hw *hw, quel_lbm_type mode) {
    switch (mode) {
        case quel_lbm_none:
            VekMaskedDebugPrint(kTrace, "%s: Removing loopback mode.\n", __func__);
            quel_write_reg(hw, QUEL_CTRL0, quel_read_reg(hw, QUEL_CTRL0) & ~QUEL_CTRL0_MAC_LOOPBACK);
            return TRUE;
        case quel_lbm_mac:
            VekMaskedDebugPrint(kTrace, "%s: Setting mac loopback mode.\n", __func__);
            return quel_set_mac_loopback(hw);
        case quel_lbm_invalid:
            VekMaskedDebugPrint(kTrace, "%s: Loopback mode \"quel_lbm_invalid\" specified - not setting loopback.\n",
                                __func__);
            return FALSE;
        default:
            VekMaskedDebugPrint(kTrace, "%s: Invalid loopback mode 0x%x specified.\n", __func__, mode);
            return FALSE;
    }
}
