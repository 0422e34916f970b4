// The generic PHY layer: clause-45 MDIO access through the MAC, PHY discovery, copper link set-up, PHY
// reset and power, the management veto, and the lookup of SFP initialisation sequences in the EEPROM.
#include "prax_api.h"
#include "prax_osdep.h"

namespace {

// The MMD field has the five bits from 16 to 20, directly below the PHY address.
constexpr u32 PRAX_MSCA_NP_ADDR_SHIFT = 16;  // MMD
constexpr u32 PRAX_MSCA_PHY_ADDR_SHIFT = 21;
// The three cycle values share bit 30 and differ only in bits 26 and 27, which select the
// operation.
constexpr u32 PRAX_MSCA_ADDR_CYCLE = 0x40000000;
constexpr u32 PRAX_MSCA_READ_CYCLE = 0x4C000000;
constexpr u32 PRAX_MSCA_WRITE_CYCLE = 0x44000000;
// The bit all three cycle values carry. Writing it starts the command, and prax_mdi_wait polls
// until it reads back as 0.
constexpr u32 PRAX_MSCA_MDI_COMMAND = 0x40000000;
constexpr u32 PRAX_MDIO_PMA_PMD_DEV_TYPE = 0x1;
constexpr u32 PRAX_MDIO_PHY_XS_DEV_TYPE = 0x4;
constexpr u32 PRAX_MDIO_AUTO_NEG_DEV_TYPE = 0x7;
constexpr u32 PRAX_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE = 0x1E;
constexpr u32 PRAX_MDIO_PHY_ID_HIGH = 0x2;
constexpr u32 PRAX_MDIO_PHY_ID_LOW = 0x3;
constexpr u32 PRAX_MDIO_PHY_SPEED_ABILITY = 0x4;
constexpr u32 PRAX_MDIO_PHY_EXT_ABILITY = 0xB;
constexpr u16 PRAX_MDIO_PHY_10GBASET_ABILITY = 0x4;
constexpr u16 PRAX_MDIO_PHY_1000BASET_ABILITY = 0x20;
constexpr u32 PRAX_MNG_VETO = 0x1;
constexpr u32 PRAX_TN_LASI_STATUS_REG = 0x9005;
constexpr u16 PRAX_TN_LASI_STATUS_TEMP_ALARM = 0x8;
constexpr u16 PRAX_PHY_INIT_OFFSET_NL = 0x2B;
// Its low nibble is 0, as in the table below, because prax_get_phy_id splits the revision off
// before a lookup.
constexpr u32 PRAX_M404_INTERNAL_PHY_ID = 0x03A1B440;  // the fourth generation's internal copper PHY

struct prax_phy_id_row {
    u32 id;
    prax_phy_type type;
};
// Matched exactly against an id without its revision, so the low nibble of a new row must be 0 or
// the row can never match.
constexpr prax_phy_id_row prax_phy_ids[] = {
    {0x0043A400, prax_phy_qt},          {0x00A19410, prax_phy_tn},          {0x01410DD0, prax_phy_m88},
    {0x01410EA0, prax_phy_m88},         {0x03A1B420, prax_phy_aq},          {0x03A1B440, prax_phy_aq},
    {0x03A1B450, prax_phy_aq},          {0x03A1B460, prax_phy_aq},          {0x03A1B470, prax_phy_aq},
    {0x03A1B480, prax_phy_m404em_ext_t}, {0x03A1B490, prax_phy_m404em_ext_t}, {0x03429050, prax_phy_nl},
};

// Polls up to 100 times, 10 microseconds apart, so a command has about one millisecond to finish.
// The delay comes first, which gives a command just written time to start.
s32 prax_mdi_wait(struct prax_hw *hw) {
    for (u32 i = 0; i < 100; ++i) {
        usec_delay(10);
        if ((PRAX_READ_REG(hw, PRAX_MSCA) & PRAX_MSCA_MDI_COMMAND) == 0) return PRAX_SUCCESS;
    }
    return PRAX_FAIL_PHY;
}

// Builds the command word. Register 0x9005 in MMD 1 of the PHY at address 2 gives 0x4C419005 for a
// read cycle. The fields are not masked here, so callers test them with prax_mdi_fields_fit first.
u32 prax_msca(struct prax_hw *hw, u32 reg_addr, u32 device_type, u32 cycle) {
    return reg_addr | device_type << PRAX_MSCA_NP_ADDR_SHIFT | hw->phy.addr << PRAX_MSCA_PHY_ADDR_SHIFT | cycle;
}

// The register and the MMD fit their fields of the command word: a larger one would reach the PHY address or the
// opcode (a register with bit 26 makes a read's address cycle a write).
bool prax_mdi_fields_fit(u32 reg_addr, u32 device_type) { return reg_addr <= 0xFFFF && device_type <= 0x1F; }

}  // namespace

// Fills the PHY operation table with the generic versions; it touches no hardware. Register access
// has two levels: read_reg and write_reg take the semaphore and then call the _mdi slots, which
// take none.
s32 prax_init_phy_ops_generic(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_init_phy_ops_generic");
    prax_phy_operations &phy = hw->phy.ops;
    phy.identify = prax_identify_phy_generic;
    phy.identify_sfp = prax_identify_module_generic;
    phy.reset = prax_reset_phy_generic;
    phy.read_reg = prax_read_phy_reg_generic;
    phy.write_reg = prax_write_phy_reg_generic;
    phy.read_reg_mdi = prax_read_phy_reg_mdi;
    phy.write_reg_mdi = prax_write_phy_reg_mdi;
    phy.setup_link = prax_setup_phy_link_generic;
    phy.setup_link_speed = prax_setup_phy_link_speed_generic;
    // There is no generic link check, so the slot is empty after this call and has to be tested
    // for null unless something else has filled it.
    phy.check_link = nullptr;
    phy.get_firmware_version = prax_get_phy_firmware_version_generic;
    phy.read_i2c_byte = prax_read_i2c_byte_generic;
    phy.write_i2c_byte = prax_write_i2c_byte_generic;
    phy.read_i2c_byte_unlocked = prax_read_i2c_byte_generic_unlocked;
    phy.write_i2c_byte_unlocked = prax_write_i2c_byte_generic_unlocked;
    phy.read_i2c_sff8472 = prax_read_i2c_sff8472_generic;
    phy.read_i2c_eeprom = prax_read_i2c_eeprom_generic;
    phy.write_i2c_eeprom = prax_write_i2c_eeprom_generic;
    phy.i2c_bus_clear = prax_i2c_bus_clear;
    phy.check_overtemp = prax_tn_check_overtemp;
    // As long as the type is unknown, prax_get_sfp_init_sequence_offsets refuses to look for a
    // sequence.
    hw->phy.sfp_type = prax_sfp_type_unknown;
    return PRAX_SUCCESS;
}

// ---- MDIO -------------------------------------------------------------------------------------------------------------

s32 prax_read_phy_reg_mdi(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 *phy_data) {
    // Clause 45 access takes two commands: an address cycle that selects the register, then the
    // cycle that moves the data. Nothing may use the bus between them, and since no lock is taken
    // here the caller must hold the semaphore, as prax_read_phy_reg_generic does.
    if (!prax_mdi_fields_fit(reg_addr, device_type)) return PRAX_FAIL_BAD_PARAMETER;
    PRAX_WRITE_REG(hw, PRAX_MSCA, prax_msca(hw, reg_addr, device_type, PRAX_MSCA_ADDR_CYCLE));
    if (prax_mdi_wait(hw) != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: PHY address command did not complete.\n");
        return PRAX_FAIL_PHY;
    }
    PRAX_WRITE_REG(hw, PRAX_MSCA, prax_msca(hw, reg_addr, device_type, PRAX_MSCA_READ_CYCLE));
    if (prax_mdi_wait(hw) != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: PHY read command didn't complete\n");
        return PRAX_FAIL_PHY;
    }
    *phy_data = static_cast<u16>(PRAX_READ_REG(hw, PRAX_MSRWD) >> 16);
    return PRAX_SUCCESS;
}

s32 prax_write_phy_reg_mdi(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 phy_data) {
    if (!prax_mdi_fields_fit(reg_addr, device_type)) return PRAX_FAIL_BAD_PARAMETER;
    // The data must be in place before the write cycle that sends it. It goes in the lower half of
    // the register, whereas a read finds its result in the upper half.
    PRAX_WRITE_REG(hw, PRAX_MSRWD, phy_data);
    PRAX_WRITE_REG(hw, PRAX_MSCA, prax_msca(hw, reg_addr, device_type, PRAX_MSCA_ADDR_CYCLE));
    if (prax_mdi_wait(hw) != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: PHY address cmd didn't complete\n");
        return PRAX_FAIL_PHY;
    }
    PRAX_WRITE_REG(hw, PRAX_MSCA, prax_msca(hw, reg_addr, device_type, PRAX_MSCA_WRITE_CYCLE));
    if (prax_mdi_wait(hw) != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: PHY write cmd didn't complete\n");
        return PRAX_FAIL_PHY;
    }
    return PRAX_SUCCESS;
}

// Wraps the two-command MDIO read in the PHY semaphore. Any failure to get the semaphore is
// returned as PRAX_FAIL_SEMAPHORE, and once it is held it is released whatever the read returns.
s32 prax_read_phy_reg_generic(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 *phy_data) {
    PRAX_DEBUGFUNC("prax_read_phy_reg_generic");
    // Kept in a local so that the release uses the mask that was acquired.
    // prax_identify_phy_generic chooses a mask when it is still 0.
    const u32 mask = hw->phy.phy_semaphore_mask;
    if (prax_acquire_swfw_semaphore(hw, mask) != PRAX_SUCCESS) return PRAX_FAIL_SEMAPHORE;
    const s32 status =
        hw->phy.ops.read_reg_mdi != nullptr ? hw->phy.ops.read_reg_mdi(hw, reg_addr, device_type, phy_data)
                                            : PRAX_OPERATION_ABSENT;
    prax_release_swfw_semaphore(hw, mask);
    return status;
}

s32 prax_write_phy_reg_generic(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 phy_data) {
    PRAX_DEBUGFUNC("prax_write_phy_reg_generic");
    const u32 mask = hw->phy.phy_semaphore_mask;
    if (prax_acquire_swfw_semaphore(hw, mask) != PRAX_SUCCESS) return PRAX_FAIL_SEMAPHORE;
    const s32 status = hw->phy.ops.write_reg_mdi != nullptr
                           ? hw->phy.ops.write_reg_mdi(hw, reg_addr, device_type, phy_data)
                           : PRAX_OPERATION_ABSENT;
    prax_release_swfw_semaphore(hw, mask);
    return status;
}

namespace {

// A register through the record's read slot; a failed read gives 0.
u16 prax_phy_word(struct prax_hw *hw, u32 reg_addr, u32 device_type, s32 *status = nullptr) {
    u16 word = 0;
    // A register may really hold 0, so a caller that must tell that from a failed read has to pass
    // status.
    const s32 result = hw->phy.ops.read_reg != nullptr ? hw->phy.ops.read_reg(hw, reg_addr, device_type, &word)
                                                       : PRAX_OPERATION_ABSENT;
    if (result != PRAX_SUCCESS) word = 0;
    if (status != nullptr) *status = result;
    return word;
}

// The result is dropped and an empty slot is ignored. The status that the link set-up functions
// return therefore comes from their register reads.
void prax_phy_write(struct prax_hw *hw, u32 reg_addr, u32 device_type, u16 value) {
    if (hw->phy.ops.write_reg != nullptr) (void)hw->phy.ops.write_reg(hw, reg_addr, device_type, value);
}

// Reads an auto-negotiation register, clears `clear`, sets `bit` when `on`, and writes it back. A failed read
// writes nothing (a value built on 0 would clear the register's other bits) and is returned; `*status`
// keeps the first failure.
void prax_an_update(struct prax_hw *hw, u32 reg_addr, u16 clear, u16 bit, bool on, s32 *status) {
    s32 read = PRAX_SUCCESS;
    u16 value = prax_phy_word(hw, reg_addr, PRAX_MDIO_AUTO_NEG_DEV_TYPE, &read);
    if (read != PRAX_SUCCESS) {
        // Later calls with the same status still do their work, so one unreadable register does
        // not stop the others from being updated.
        if (*status == PRAX_SUCCESS) *status = read;
        return;
    }
    value = static_cast<u16>(value & ~clear);
    if (on) value |= bit;
    prax_phy_write(hw, reg_addr, PRAX_MDIO_AUTO_NEG_DEV_TYPE, value);
}
void prax_an_bit(struct prax_hw *hw, u32 reg_addr, u16 bit, bool on, s32 *status) {
    // The same bit is both cleared and set, so with on false it ends up 0 and the rest of the
    // register is kept.
    prax_an_update(hw, reg_addr, bit, bit, on, status);
}

}  // namespace

// ---- Discovery ----------------------------------------------------------------------------------------------------------

prax_phy_type prax_get_phy_type_from_id(u32 phy_id) {
    // An id that is not in the table is no error: it gives prax_phy_unknown, and prax_probe_phy
    // then classifies the PHY by its abilities.
    prax_phy_type type = prax_phy_unknown;
    for (const prax_phy_id_row &row : prax_phy_ids) {
        if (row.id == phy_id) {
            type = row.type;
            break;
        }
    }
    VekMaskedDebugPrint(PRAX_DEBUG_MASK, "%s: phy type found is %d\n", "prax_get_phy_type_from_id", type);
    return type;
}

// Splits the two id registers into id and revision: 0x03A1 and 0xB443 give the id 0x03A1B440 and
// revision 3. Keeping the revision out lets all steppings of a PHY match one table row.
s32 prax_get_phy_id(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_get_phy_id");
    s32 status = PRAX_SUCCESS;
    const u16 high = prax_phy_word(hw, PRAX_MDIO_PHY_ID_HIGH, PRAX_MDIO_PMA_PMD_DEV_TYPE, &status);
    // Without the upper half nothing is stored, so an earlier id stays as it was.
    if (status != PRAX_SUCCESS) return status;
    hw->phy.id = static_cast<u32>(high) << 16;
    const u16 low = prax_phy_word(hw, PRAX_MDIO_PHY_ID_LOW, PRAX_MDIO_PMA_PMD_DEV_TYPE, &status);
    hw->phy.id |= low & 0xFFF0u;
    hw->phy.revision = low & 0xFu;
    return status;
}

BOOLEAN prax_validate_phy_addr(struct prax_hw *hw, u32 phy_addr) {
    // The register functions take the address from hw, so it must be set before the read. It stays
    // there afterwards, also when nothing answers.
    hw->phy.addr = phy_addr;
    const u16 id = prax_phy_word(hw, PRAX_MDIO_PHY_ID_HIGH, PRAX_MDIO_PMA_PMD_DEV_TYPE);
    // 0 covers a failed read, and 0xFFFF is what an MDIO bus reads as when no PHY drives it.
    return id != 0 && id != 0xFFFF;
}

// Tests one address and, if a PHY answers there, leaves its address, id, revision and type in
// hw->phy.
BOOLEAN prax_probe_phy(struct prax_hw *hw, u16 phy_addr) {
    if (!prax_validate_phy_addr(hw, phy_addr)) return FALSE;
    if (prax_get_phy_id(hw) != PRAX_SUCCESS) return FALSE;
    hw->phy.type = prax_get_phy_type_from_id(hw->phy.id);
    // A PHY with an unlisted id is still accepted: it counts as copper when it reports 10GBASE-T
    // or 1000BASE-T ability, and as generic otherwise. Either way the type is no longer unknown,
    // so a later identify call returns at once.
    if (hw->phy.type == prax_phy_unknown) {
        const u16 ability = prax_phy_word(hw, PRAX_MDIO_PHY_EXT_ABILITY, PRAX_MDIO_PMA_PMD_DEV_TYPE);
        hw->phy.type = (ability & (PRAX_MDIO_PHY_10GBASET_ABILITY | PRAX_MDIO_PHY_1000BASET_ABILITY))
                           ? prax_phy_cu_unknown
                           : prax_phy_generic;
    }
    return TRUE;
}

// Finds the PHY once and remembers it in hw->phy. A non-zero nw_mng_if_sel names the one address
// to try; with 0, addresses 0 to 31 are tried in turn and the first that answers is taken.
s32 prax_identify_phy_generic(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_identify_phy_generic");
    // Has to come before any probing, because the generic register read acquires the semaphore
    // with this mask.
    if (hw->phy.phy_semaphore_mask == 0) hw->phy.phy_semaphore_mask = hw->bus.lan_id ? PRAX_GSSR_PHY1_SM : PRAX_GSSR_PHY0_SM;
    if (hw->phy.type != prax_phy_unknown) return PRAX_SUCCESS;
    s32 status = PRAX_FAIL_NO_PHY_ADDRESS;
    if (hw->phy.nw_mng_if_sel) {
        // Bits 3 to 7 hold the address: 0x48 gives 9.
        if (prax_probe_phy(hw, static_cast<u16>((hw->phy.nw_mng_if_sel >> 3) & 0x1F))) status = PRAX_SUCCESS;
    } else {
        for (u16 phy_addr = 0; phy_addr < 32; ++phy_addr) {
            if (prax_probe_phy(hw, phy_addr)) {
                status = PRAX_SUCCESS;
                break;
            }
        }
    }
    // On this MAC the PHY is built in, so silence is not taken as absence: the known id is assumed
    // and the call succeeds with a type taken from the table.
    if (hw->phy.type == prax_phy_unknown && hw->mac.type == prax_mac_M404) {
        PRAX_DEBUGOUT("%s: Unable to read PHY dev ID from HW, assuming default.\n");
        hw->phy.id = PRAX_M404_INTERNAL_PHY_ID;
        hw->phy.addr = 0;
        hw->phy.type = prax_get_phy_type_from_id(hw->phy.id);
        return PRAX_SUCCESS;
    }
    // Probing leaves the last address tried in hw, which is 31 after a full scan.
    if (status != PRAX_SUCCESS) hw->phy.addr = 0;
    return status;
}

// ---- Link ---------------------------------------------------------------------------------------------------------------

s32 prax_get_copper_link_capabilities_generic(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *autoneg) {
    PRAX_DEBUGFUNC("prax_get_copper_link_capabilities_generic");
    *autoneg = TRUE;
    s32 status = PRAX_SUCCESS;
    // The speeds are worked out once and kept in hw->phy; 0 means not done yet, and later calls do
    // not touch the PHY.
    if (hw->phy.speeds_supported == 0) {
        const u16 ability = prax_phy_word(hw, PRAX_MDIO_PHY_SPEED_ABILITY, PRAX_MDIO_PMA_PMD_DEV_TYPE, &status);
        if (ability & 0x1) hw->phy.speeds_supported |= PRAX_SPEED_10G_FULL;
        if (ability & 0x10) hw->phy.speeds_supported |= PRAX_SPEED_1G_FULL;
        if (ability & 0x20) hw->phy.speeds_supported |= PRAX_SPEED_100M_FULL;
        // 2.5 and 5 Gb/s are added by MAC type and not from the ability register. An ability of
        // 0x31 on an M404 gives all five speeds from 100 Mb/s to 10 Gb/s.
        if (hw->mac.type == prax_mac_M404) hw->phy.speeds_supported |= PRAX_SPEED_2500M_FULL | PRAX_SPEED_5G_FULL;
        // Takes 100 Mb/s away again on these MACs even when the PHY reports it, so this must
        // follow the ability tests.
        if (hw->mac.type == prax_mac_M404EM_x || hw->mac.type == prax_mac_M404EM_a)
            hw->phy.speeds_supported &= ~PRAX_SPEED_100M_FULL;
    }
    *speed = hw->phy.speeds_supported;
    return status;
}

// Brings the PHY's advertisement in line with autoneg_advertised and then restarts
// auto-negotiation. Only speeds the PHY supports are touched, and for each of them the bit is set
// or cleared, so a speed no longer wanted is withdrawn. The first failed read is returned, but the
// remaining steps still run.
s32 prax_setup_phy_link_generic(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_setup_phy_link_generic");
    prax_link_speed speed = 0;
    BOOLEAN autoneg = FALSE;
    (void)prax_get_copper_link_capabilities_generic(hw, &speed, &autoneg);
    const u32 advertised = hw->phy.autoneg_advertised;
    s32 status = PRAX_SUCCESS;
    if (speed & PRAX_SPEED_10G_FULL) prax_an_bit(hw, 0x20, 0x1000, advertised & PRAX_SPEED_10G_FULL, &status);
    if (hw->mac.type == prax_mac_M404) {
        if (speed & PRAX_SPEED_5G_FULL) prax_an_bit(hw, 0xC400, 0x0800, advertised & PRAX_SPEED_5G_FULL, &status);
        if (speed & PRAX_SPEED_2500M_FULL) prax_an_bit(hw, 0xC400, 0x0400, advertised & PRAX_SPEED_2500M_FULL, &status);
    }
    if (speed & PRAX_SPEED_1G_FULL) prax_an_bit(hw, 0xC400, 0x8000, advertised & PRAX_SPEED_1G_FULL, &status);
    // Clears the half and full duplex 100 Mb/s bits together and sets only full duplex, so half
    // duplex is not offered.
    if (speed & PRAX_SPEED_100M_FULL) prax_an_update(hw, 0x10, 0x0180, 0x0100, advertised & PRAX_SPEED_100M_FULL, &status);
    // Bit 0x0200 restarts auto-negotiation. It comes last so that the partner sees the new
    // advertisement, and is left out under the management veto: the registers are then updated but
    // the link is not disturbed.
    if (!prax_check_reset_blocked(hw)) prax_an_bit(hw, 0x0, 0x0200, true, &status);
    return status;
}

// Follows the same steps as prax_setup_phy_link_generic with this PHY's registers: 1 Gb/s is bit
// 0x4000 of register 0x17, there are no 2.5 or 5 Gb/s steps, and at 100 Mb/s only the full duplex
// bit is changed.
s32 prax_setup_phy_link_tnx(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_setup_phy_link_tnx");
    prax_link_speed speed = 0;
    BOOLEAN autoneg = FALSE;
    (void)prax_get_copper_link_capabilities_generic(hw, &speed, &autoneg);
    const u32 advertised = hw->phy.autoneg_advertised;
    s32 status = PRAX_SUCCESS;
    if (speed & PRAX_SPEED_10G_FULL) prax_an_bit(hw, 0x20, 0x1000, advertised & PRAX_SPEED_10G_FULL, &status);
    if (speed & PRAX_SPEED_1G_FULL) prax_an_bit(hw, 0x17, 0x4000, advertised & PRAX_SPEED_1G_FULL, &status);
    if (speed & PRAX_SPEED_100M_FULL) prax_an_bit(hw, 0x10, 0x0100, advertised & PRAX_SPEED_100M_FULL, &status);
    if (!prax_check_reset_blocked(hw)) prax_an_bit(hw, 0x0, 0x0200, true, &status);
    return status;
}

s32 prax_setup_phy_link_speed_generic(struct prax_hw *hw, prax_link_speed speed, BOOLEAN) {
    PRAX_DEBUGFUNC("prax_setup_phy_link_speed_generic");
    // Bits outside the known speeds are dropped. The choice is stored first because the set-up
    // functions read it from hw->phy; the unnamed last parameter has no effect.
    hw->phy.autoneg_advertised = speed & (PRAX_SPEED_10G_FULL | PRAX_SPEED_5G_FULL | PRAX_SPEED_2500M_FULL |
                                          PRAX_SPEED_1G_FULL | PRAX_SPEED_100M_FULL | PRAX_SPEED_10M_FULL);
    // A PHY without a set-up of its own (none, or the SGMII backplane's) has nothing to fail; otherwise a set-up
    // that never reached the PHY is the answer.
    if (hw->phy.ops.setup_link == nullptr) return PRAX_SUCCESS;
    return prax_setup_phy_link(hw);
}

// Polls the status up to ten times, 10 microseconds apart, and stops as soon as the link is up.
// *speed is preset to 10 Gb/s and stays so while the link is down, so it counts only when *link_up
// is TRUE.
s32 prax_check_phy_link_tnx(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *link_up) {
    PRAX_DEBUGFUNC("prax_check_phy_link_tnx");
    *link_up = FALSE;
    *speed = PRAX_SPEED_10G_FULL;
    s32 status = PRAX_SUCCESS;
    for (u32 i = 0; i < 10; ++i) {
        usec_delay(10);
        const u16 value = prax_phy_word(hw, 1, PRAX_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, &status);
        if (value & 0x8) {
            *link_up = TRUE;
            if (value & 0x10) *speed = PRAX_SPEED_1G_FULL;
            break;
        }
    }
    return status;
}

// ---- Reset, power, versions, temperature ---------------------------------------------------------------------------------

BOOLEAN prax_check_reset_blocked(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_check_reset_blocked");
    // Answers without reading the veto register on this MAC.
    if (hw->mac.type == prax_mac_m401EB) return FALSE;
    if (PRAX_READ_REG(hw, PRAX_MMNGC) & PRAX_MNG_VETO) {
        PRAX_DEBUGOUT("%s: MNG_VETO bit detected.\n\n");
        return TRUE;
    }
    return FALSE;
}

// Resets the PHY and waits for the end of the reset. PRAX_SUCCESS does not prove that a reset took
// place: with no PHY, with an overheated one unless reset_if_overtemp is set, or under the
// management veto, the function returns it without doing anything.
s32 prax_reset_phy_generic(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_reset_phy_generic");
    if (hw->phy.type == prax_phy_unknown) {
        const s32 status = prax_identify_phy_generic(hw);
        if (status != PRAX_SUCCESS) return status;
    }
    if (hw->phy.type == prax_phy_none) return PRAX_SUCCESS;
    if (!hw->phy.reset_if_overtemp && hw->phy.ops.check_overtemp != nullptr &&
        hw->phy.ops.check_overtemp(hw) == PRAX_FAIL_OVER_TEMPERATURE)
        return PRAX_SUCCESS;
    if (prax_check_reset_blocked(hw)) return PRAX_SUCCESS;
    // Bit 15 of control register 0 is the reset bit of clause 45 devices, which the PHY clears
    // itself when it is done. The loop below allows 30 times 100 milliseconds, so three seconds.
    prax_phy_write(hw, 0x0, PRAX_MDIO_PHY_XS_DEV_TYPE, 0x8000);
    for (u32 i = 0; i < 30; ++i) {
        msec_delay(100);
        if ((prax_phy_word(hw, 0x0, PRAX_MDIO_PHY_XS_DEV_TYPE) & 0x8000) == 0) {
            usec_delay(2);
            return PRAX_SUCCESS;
        }
    }
    PRAX_DEBUGOUT("%s: PHY reset polling failed to complete.\n\n");
    return PRAX_FAIL_RESET;
}

// Switches the low power bit 0x0800, where set means off. Powering down is skipped with
// PRAX_SUCCESS when management firmware is present or holds the veto, as it may be using the link;
// powering up is not held back by either.
s32 prax_set_copper_phy_power(struct prax_hw *hw, BOOLEAN on) {
    if (!on && prax_mng_present(hw)) return PRAX_SUCCESS;
    u16 value = 0;
    // Calls the slot directly because the helpers hide failures: a failed read must end here, or a
    // value built on 0 would be written back over the other control bits.
    s32 status = hw->phy.ops.read_reg != nullptr
                     ? hw->phy.ops.read_reg(hw, 0x0, PRAX_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, &value)
                     : PRAX_OPERATION_ABSENT;
    if (status != PRAX_SUCCESS) return status;
    if (on) {
        value = static_cast<u16>(value & ~0x0800);
    } else {
        if (prax_check_reset_blocked(hw)) return PRAX_SUCCESS;
        value |= 0x0800;
    }
    return hw->phy.ops.write_reg != nullptr ? hw->phy.ops.write_reg(hw, 0x0, PRAX_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, value)
                                            : PRAX_OPERATION_ABSENT;
}

// On a failed read the version is 0 and the error is returned.
s32 prax_get_phy_firmware_version_generic(struct prax_hw *hw, u16 *firmware_version) {
    PRAX_DEBUGFUNC("prax_get_phy_firmware_version_generic");
    s32 status = PRAX_SUCCESS;
    *firmware_version = prax_phy_word(hw, 0x20, PRAX_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, &status);
    return status;
}

// Differs from the generic version only in the register, 0x0B where that one uses 0x20.
s32 prax_get_phy_firmware_version_tnx(struct prax_hw *hw, u16 *firmware_version) {
    PRAX_DEBUGFUNC("prax_get_phy_firmware_version_tnx");
    s32 status = PRAX_SUCCESS;
    *firmware_version = prax_phy_word(hw, 0x0B, PRAX_MDIO_VENDOR_SPECIFIC_1_DEV_TYPE, &status);
    return status;
}

s32 prax_tn_check_overtemp(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_tn_check_overtemp");
    // Only this device with this PHY has the alarm register, so all others are reported as not too
    // hot.
    if (hw->device_id != PRAX_DEV_ID_M402_T3 || hw->phy.type != prax_phy_tn) return PRAX_SUCCESS;
    const u16 value = prax_phy_word(hw, PRAX_TN_LASI_STATUS_REG, PRAX_MDIO_PMA_PMD_DEV_TYPE);
    if (value & PRAX_TN_LASI_STATUS_TEMP_ALARM) {
        PRAX_DEBUGOUT("%s: Device over temperature\n");
        return PRAX_FAIL_OVER_TEMPERATURE;
    }
    return PRAX_SUCCESS;
}

// ---- SFP initialisation sequences ------------------------------------------------------------------------------------------

s32 prax_get_sfp_init_sequence_offsets(struct prax_hw *hw, u16 *list_offset, u16 *data_offset) {
    PRAX_DEBUGFUNC("prax_get_sfp_init_sequence_offsets");
    u16 sfp_type = static_cast<u16>(hw->phy.sfp_type);
    if (hw->phy.sfp_type == prax_sfp_type_unknown) return PRAX_FAIL_MODULE_UNSUPPORTED;
    if (hw->phy.sfp_type == prax_sfp_type_not_present) return PRAX_FAIL_MODULE_ABSENT;
    // The first-generation device that takes no direct-attach copper module.
    if (hw->device_id == 0x4A88 && hw->phy.sfp_type == prax_sfp_type_da_cu) return PRAX_FAIL_MODULE_UNSUPPORTED;
    // These modules have no search id of their own here: they use the SR/LR entry of the same
    // core, so only the local copy changes and hw->phy.sfp_type keeps the real type.
    switch (hw->phy.sfp_type) {
    case prax_sfp_type_da_act_lmt_core0:
    case prax_sfp_type_1g_cu_core0:
    case prax_sfp_type_1g_sx_core0:
    case prax_sfp_type_1g_lx_core0:
    case prax_sfp_type_er_core0:
        sfp_type = prax_sfp_type_srlr_core0;
        break;
    case prax_sfp_type_da_act_lmt_core1:
    case prax_sfp_type_1g_cu_core1:
    case prax_sfp_type_1g_sx_core1:
    case prax_sfp_type_1g_lx_core1:
    case prax_sfp_type_er_core1:
        sfp_type = prax_sfp_type_srlr_core1;
        break;
    default:
        break;
    }
    if (hw->eeprom.ops.read(hw, PRAX_PHY_INIT_OFFSET_NL, list_offset) != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: eeprom read at offset %d failed\n", PRAX_PHY_INIT_OFFSET_NL);
        return PRAX_FAIL_MODULE_NO_INIT_SEQUENCE;
    }
    // Without a list there is no sequence for any module, which has its own error code; a list
    // that lacks this module gives PRAX_FAIL_MODULE_UNSUPPORTED.
    if (*list_offset == 0 || *list_offset == 0xFFFF) return PRAX_FAIL_MODULE_NO_INIT_SEQUENCE;
    ++*list_offset;  // the header word
    u16 sfp_id = 0;
    if (hw->eeprom.ops.read(hw, *list_offset, &sfp_id) != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: eeprom read at offset %d failed\n", *list_offset);
        return PRAX_FAIL_PHY;
    }
    // *list_offset is the cursor and stands on an id at the top of each round. An empty list ends
    // the loop at once.
    while (sfp_id != 0xFFFF) {
        if (sfp_id == sfp_type) {
            // Moves from the id to the address beside it. On success *list_offset is left on this
            // word and *data_offset holds the start of the sequence.
            ++*list_offset;
            if (hw->eeprom.ops.read(hw, *list_offset, data_offset) != PRAX_SUCCESS) {
                PRAX_DEBUGOUT("%s: eeprom read at offset %d failed\n", *list_offset);
                return PRAX_FAIL_PHY;
            }
            // The module is listed but has no data, which counts as not supported, the same as a
            // module that is not listed.
            if (*data_offset == 0 || *data_offset == 0xFFFF) {
                PRAX_DEBUGOUT("%s: SFP+ module not supported\n");
                return PRAX_FAIL_MODULE_UNSUPPORTED;
            }
            return PRAX_SUCCESS;
        }
        *list_offset = static_cast<u16>(*list_offset + 2);
        if (hw->eeprom.ops.read(hw, *list_offset, &sfp_id) != PRAX_SUCCESS) {
            PRAX_DEBUGOUT("%s: eeprom read at offset %d failed\n", *list_offset);
            return PRAX_FAIL_PHY;
        }
    }
    PRAX_DEBUGOUT("%s: No matching SFP+ module found\n");
    return PRAX_FAIL_MODULE_UNSUPPORTED;
}
