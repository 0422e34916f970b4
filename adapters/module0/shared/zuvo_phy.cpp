// PHY access layer of the gigabit shared code: the management-bus (MDIO) transaction through the MDI control
// register, PHY and SFP access through the I2C command register, the interconnect and mPHY registers, the
// paged accessors of the PHY families and PHY identification.
#include "zuvo_osdep.h"

namespace {

constexpr u32 MDIC_POLL_US = 50;
constexpr u32 I2CCMD_POLL_US = 50;
constexpr u32 MPHY_READY_TRIES = 2;
constexpr u32 MPHY_READY_POLL_US = 20;
constexpr u32 PHY_ID_TRIES = 2;
constexpr u32 PHY_ADDRESS_TRIES = 10;
constexpr u32 PHY_ADDRESS_LAST = 7;
constexpr u32 I2C_PHY_ADDRESS_FIRST = 1, I2C_PHY_ADDRESS_LAST = 7;

// Identifier to PHY family, first hit wins. The maker's own PHYs carry our identifiers.
struct PhyIdEntry {
    u32 id;
    zuvo_phy_type type;
};
// The included list supplies the rows: the macro turns each ZUVO_PHY_ID(id, type) into one
// initializer, so the order of the list is the order of the search in zuvo_get_phy_type_from_id.
constexpr PhyIdEntry kPhyIds[] = {
#define ZUVO_PHY_ID(id, type) {id, type},
#include "zuvo_phy_ids.def"
#undef ZUVO_PHY_ID
};

// The unlocked accessors bracket an access with the PHY `acquire` and `release`; an empty `acquire` slot
// means the family gives no access.
template <typename Access>
s32 with_phy_lock(struct zuvo_hw *hw, Access access) {
    const s32 ret = hw->phy.ops.acquire(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    const s32 status = access();
    if (hw->phy.ops.release != nullptr) hw->phy.ops.release(hw);
    return status;
}

// One MDIO frame; `data` is the value to write, or receives the value read (only on success).
s32 mdic_transaction(struct zuvo_hw *hw, u32 offset, u16 *data, bool read) {
    // The register and PHY address fields are five bits wide: a larger number would spill into the next field
    // (and reach another PHY or register), so it never reaches the hardware.
    if (offset > ZUVO_MAX_PHY_REG_ADDRESS || hw->phy.addr > ZUVO_MAX_PHY_ADDR) {
        DEBUGOUT("%s: PHY register %u at address %u is out of range\n", offset, hw->phy.addr);
        return ZUVO_STATUS_PARAM_ERROR;
    }
    // A write carries its data in the low bits of the command word itself; a read sends those bits
    // as zero and finds the result there once the ready bit is set.
    u32 mdic = (hw->phy.addr << ZUVO_MDIC_PHY_SHIFT) | (offset << ZUVO_MDIC_REG_SHIFT);
    mdic |= read ? ZUVO_MDIC_OP_READ : (ZUVO_MDIC_OP_WRITE | *data);
    ZUVO_WRITE_REG(hw, ZUVO_MDIC, mdic);

    if (hw->phy.type == zuvo_phy_m117 && hw->revision_id <= 2) msec_delay(10);

    u32 i = 0;
    for (; i < ZUVO_GEN_POLL_TIMEOUT; ++i) {
        usec_delay(MDIC_POLL_US);
        mdic = ZUVO_READ_REG(hw, ZUVO_MDIC);
        if (mdic & ZUVO_MDIC_READY) break;
    }
    // The last word read decides, not the loop count, so a frame that turns ready on the final
    // poll still counts as complete.
    if ((mdic & ZUVO_MDIC_READY) == 0) {
        DEBUGOUT(read ? "%s: MDI Read did not complete\n" : "%s: MDI Write did not complete\n");
        return ZUVO_STATUS_PHY_ERROR;
    }
    if (mdic & ZUVO_MDIC_ERROR) {
        DEBUGOUT("%s: MDI Error\n");
        return ZUVO_STATUS_PHY_ERROR;
    }
    // The hardware returns the register number along with the data. A mismatch means the result
    // belongs to another register, so it is rejected before `*data` is touched.
    const u32 echoed = (mdic & ZUVO_MDIC_REG_MASK) >> ZUVO_MDIC_REG_SHIFT;
    if (echoed != offset) {
        DEBUGOUT(read ? "%s: MDI Read offset error - requested %d, returned %d\n"
                      : "%s: MDI Write offset error - requested %d, returned %d\n",
                 offset, echoed);
        return ZUVO_STATUS_PHY_ERROR;
    }
    if (read) *data = static_cast<u16>(mdic & ZUVO_MDIC_DATA_MASK);
    // This MAC type gets a 100 us gap after a successful frame before the caller can start the
    // next one; the failure returns above skip it.
    if (hw->mac.type == zuvo_wdf2lan) usec_delay(100);
    return ZUVO_STATUS_SUCCESS;
}

// One PHY register over the I2C command register; the PHY's address must be one of 1 to 7, whose field is
// three bits wide.
s32 i2c_phy_transaction(struct zuvo_hw *hw, u32 offset, u16 *data, bool read) {
    if (hw->phy.addr < I2C_PHY_ADDRESS_FIRST || hw->phy.addr > I2C_PHY_ADDRESS_LAST) {
        DEBUGOUT("%s: PHY I2C Address %d is out of range.\n", hw->phy.addr);
        return ZUVO_STATUS_CONFIG_ERROR;
    }
    u32 i2ccmd = (hw->phy.addr << ZUVO_I2CCMD_PHY_ADDR_SHIFT) | (offset << ZUVO_I2CCMD_REG_ADDR_SHIFT);
    if (read) {
        i2ccmd |= ZUVO_I2CCMD_OPCODE_READ;
    } else {
        // The command register holds the data bytes in the opposite order, so both directions swap
        // them: 0x1234 is sent as 0x3412, and a read that finds 0x3412 in the low bits stores
        // 0x1234.
        const u16 swapped = static_cast<u16>((*data >> 8) | (*data << 8));
        i2ccmd |= swapped;
    }
    ZUVO_WRITE_REG(hw, ZUVO_I2CCMD, i2ccmd);

    for (u32 i = 0; i < ZUVO_I2CCMD_PHY_TIMEOUT; ++i) {
        usec_delay(I2CCMD_POLL_US);
        i2ccmd = ZUVO_READ_REG(hw, ZUVO_I2CCMD);
        if (i2ccmd & ZUVO_I2CCMD_READY) break;
    }
    if ((i2ccmd & ZUVO_I2CCMD_READY) == 0) {
        DEBUGOUT(read ? "%s: I2CCMD Read did not complete\n" : "%s: I2CCMD Write did not complete\n");
        return ZUVO_STATUS_PHY_ERROR;
    }
    if (i2ccmd & ZUVO_I2CCMD_ERROR) {
        DEBUGOUT("%s: I2CCMD Error bit set\n");
        return ZUVO_STATUS_PHY_ERROR;
    }
    if (read) *data = static_cast<u16>(((i2ccmd >> 8) & 0x00FF) | ((i2ccmd << 8) & 0xFF00));
    return ZUVO_STATUS_SUCCESS;
}

s32 dvnl_access(struct zuvo_hw *hw, u32 offset, u16 *data, bool read, bool locked) {
    DEBUGFUNC(read ? "__zuvo_read_dvnl_reg" : "__zuvo_write_dvnl_reg");
    // The address field holds five bits: a larger number would reach another register.
    if (offset > (ZUVO_DVNL_CTRL_REG_ADDR >> ZUVO_DVNL_CTRL_REG_ADDR_SHIFT)) return ZUVO_STATUS_PARAM_ERROR;
    // `locked` means the caller already holds the PHY lock, so it is neither taken nor released
    // here. Without it, a family with no acquire hook gets a read value of 0 and success, and the
    // hardware is not touched.
    if (!locked) {
        if (hw->phy.ops.acquire == nullptr) {
            if (read) *data = 0;
            return ZUVO_STATUS_SUCCESS;
        }
        const s32 ret = hw->phy.ops.acquire(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    if (read) {
        // A read is started by writing the register number with the read-enable bit; a write
        // leaves that bit out and puts the data in the low bits.
        ZUVO_WRITE_REG(hw, ZUVO_DVNL_CTRL_STATUS,
                       ((offset << ZUVO_DVNL_CTRL_REG_ADDR_SHIFT) & ZUVO_DVNL_CTRL_REG_ADDR) | ZUVO_DVNL_CTRL_REN);
    } else {
        ZUVO_WRITE_REG(hw, ZUVO_DVNL_CTRL_STATUS, ((offset << ZUVO_DVNL_CTRL_REG_ADDR_SHIFT) & ZUVO_DVNL_CTRL_REG_ADDR) | *data);
    }
    // No ready bit is polled here: the flush pushes the command out to the device, and the fixed 2
    // us gives it time to finish before the data is read or the lock released.
    ZUVO_WRITE_FLUSH(hw);
    usec_delay(2);
    if (read) *data = static_cast<u16>(ZUVO_READ_REG(hw, ZUVO_DVNL_CTRL_STATUS));
    if (!locked && hw->phy.ops.release != nullptr) hw->phy.ops.release(hw);
    return ZUVO_STATUS_SUCCESS;
}

// The mPHY is reached indirectly: the address goes into the control register, then the data
// register is read or written. The busy bit is checked again before each of these steps, and a
// busy mPHY ends the access with a PHY error at that point.
s32 mphy_access(struct zuvo_hw *hw, u32 address, u32 *data, bool read, bool line_override) {
    if (!zuvo_is_mphy_ready(hw)) return ZUVO_STATUS_PHY_ERROR;
    u32 ctrl = ZUVO_READ_REG(hw, ZUVO_MPHY_ADDR_CTRL);
    bool locked = false;
    if (ctrl & ZUVO_MPHY_DIS_ACCESS) {
        if (!zuvo_is_mphy_ready(hw)) return ZUVO_STATUS_PHY_ERROR;
        ctrl |= ZUVO_MPHY_ENABLE_ACCESS;
        ZUVO_WRITE_REG(hw, ZUVO_MPHY_ADDR_CTRL, ctrl);
        locked = true;
    }
    if (!zuvo_is_mphy_ready(hw)) return ZUVO_STATUS_PHY_ERROR;
    // Only a write can ask for the override; a read clears the bit, so a setting left by an
    // earlier access does not carry over.
    if (!read && line_override)
        ctrl |= ZUVO_MPHY_ADDRESS_FNC_OVERRIDE;
    else
        ctrl &= ~ZUVO_MPHY_ADDRESS_FNC_OVERRIDE;
    ctrl = (ctrl & ~ZUVO_MPHY_ADDRESS_MASK) | (address & ZUVO_MPHY_ADDRESS_MASK);
    ZUVO_WRITE_REG(hw, ZUVO_MPHY_ADDR_CTRL, ctrl);
    if (!zuvo_is_mphy_ready(hw)) return ZUVO_STATUS_PHY_ERROR;
    if (read)
        *data = ZUVO_READ_REG(hw, ZUVO_MPHY_DATA);
    else
        ZUVO_WRITE_REG(hw, ZUVO_MPHY_DATA, *data);
    if (locked && !zuvo_is_mphy_ready(hw)) return ZUVO_STATUS_PHY_ERROR;
    ZUVO_WRITE_REG(hw, ZUVO_MPHY_ADDR_CTRL, ZUVO_MPHY_DIS_ACCESS);
    return ZUVO_STATUS_SUCCESS;
}

s32 yrd_access(struct zuvo_hw *hw, u32 offset, u16 *data, bool read, bool locked) {
    // Tested here because with_phy_lock calls `acquire` unconditionally. A family without the hook
    // reads as 0 with success, and its writes are dropped.
    if (!locked && hw->phy.ops.acquire == nullptr) {
        if (read) *data = 0;
        return ZUVO_STATUS_SUCCESS;
    }
    auto access = [&]() -> s32 {
        // The whole offset goes to the page-select register and its low five bits then pick the
        // register within the page: 0x11B1 selects with 0x11B1 and accesses register 0x11. Smaller
        // offsets are accessed with no page write. Page write and access run under one lock, as
        // another user could otherwise change the page between them.
        if (offset > MAX_PHY_MULTI_PAGE_REG) {
            u16 page = static_cast<u16>(offset);
            const s32 ret = zuvo_write_phy_reg_mdic(hw, PHY_PAGE_SELECT_YRD, page);
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
        }
        return mdic_transaction(hw, offset & ZUVO_MAX_PHY_REG_ADDRESS, data, read);
    };
    return locked ? access() : with_phy_lock(hw, access);
}

s32 m88_access(struct zuvo_hw *hw, u32 offset, u16 *data, bool read) {
    if (hw->phy.ops.acquire == nullptr) {
        if (read) *data = 0;
        return ZUVO_STATUS_SUCCESS;
    }
    // No page is selected here: the offset is cut to its five register bits, and the page in force
    // is whatever was last written to the page-select register.
    return with_phy_lock(hw, [&] { return mdic_transaction(hw, offset & ZUVO_MAX_PHY_REG_ADDRESS, data, read); });
}

s32 m146_access(struct zuvo_hw *hw, u32 offset, u16 *data, bool read) {
    return with_phy_lock(hw, [&]() -> s32 {
        // The offset packs the page above bit 15 and the register below it: (7 << 16) | 21 selects
        // page 7 and then accesses register 21. The page stays selected afterwards. A register
        // part above the five-bit limit is refused by mdic_transaction, after the page has been
        // written.
        const s32 ret = zuvo_write_phy_reg_mdic(hw, PHY_PAGE_SELECT_M88, static_cast<u16>(offset >> 16));
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        return mdic_transaction(hw, offset & 0xFFFF, data, read);
    });
}

}  // namespace

// ---- Transactions --------------------------------------------------------------------------------------------

s32 zuvo_read_phy_reg_mdic(struct zuvo_hw *hw, u32 offset, u16 *data) {
    DEBUGFUNC("zuvo_read_phy_reg_mdic");
    return mdic_transaction(hw, offset, data, true);
}

// The MDIO calls take no lock themselves, so the paged accessors can use them for the page write
// while they hold the PHY lock.
s32 zuvo_write_phy_reg_mdic(struct zuvo_hw *hw, u32 offset, u16 data) {
    DEBUGFUNC("zuvo_write_phy_reg_mdic");
    return mdic_transaction(hw, offset, &data, false);
}

s32 zuvo_read_phy_reg_i2c(struct zuvo_hw *hw, u32 offset, u16 *data) {
    DEBUGFUNC("zuvo_read_phy_reg_i2c");
    return i2c_phy_transaction(hw, offset, data, true);
}

s32 zuvo_write_phy_reg_i2c(struct zuvo_hw *hw, u32 offset, u16 data) {
    DEBUGFUNC("zuvo_write_phy_reg_i2c");
    return i2c_phy_transaction(hw, offset, &data, false);
}

s32 zuvo_read_sfp_data_byte(struct zuvo_hw *hw, u16 offset, u8 *data) {
    DEBUGFUNC("zuvo_read_sfp_data_byte");
    if (offset > ZUVO_I2CCMD_SFP_DATA_ADDR_MAX) {
        DEBUGOUT("%s: I2CCMD command address exceeds upper limit\n");
        return ZUVO_STATUS_PHY_ERROR;
    }
    // An SFP access leaves the PHY address field at zero and takes its byte from the low eight
    // bits, with no byte swap.
    ZUVO_WRITE_REG(hw, ZUVO_I2CCMD, (static_cast<u32>(offset) << ZUVO_I2CCMD_REG_ADDR_SHIFT) | ZUVO_I2CCMD_OPCODE_READ);
    u32 i2ccmd = 0;
    for (u32 i = 0; i < ZUVO_I2CCMD_PHY_TIMEOUT; ++i) {
        usec_delay(I2CCMD_POLL_US);
        i2ccmd = ZUVO_READ_REG(hw, ZUVO_I2CCMD);
        if (i2ccmd & ZUVO_I2CCMD_READY) break;
    }
    if ((i2ccmd & ZUVO_I2CCMD_READY) == 0) {
        DEBUGOUT("%s: I2CCMD Read did not complete\n");
        return ZUVO_STATUS_PHY_ERROR;
    }
    if (i2ccmd & ZUVO_I2CCMD_ERROR) {
        DEBUGOUT("%s: I2CCMD Error bit set\n");
        return ZUVO_STATUS_PHY_ERROR;
    }
    *data = static_cast<u8>(i2ccmd & 0xFF);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_write_sfp_data_byte(struct zuvo_hw *hw, u16 offset, u8 data) {
    DEBUGFUNC("zuvo_write_sfp_data_byte");
    if (offset > ZUVO_I2CCMD_SFP_DATA_ADDR_MAX) {
        DEBUGOUT("%s: I2CCMD command address exceeds upper limit\n");
        return ZUVO_STATUS_PHY_ERROR;
    }
    // A write is a read of the 16-bit lane that holds the byte, then a write of the lane with the byte changed.
    u32 i2ccmd = (static_cast<u32>(offset) << ZUVO_I2CCMD_REG_ADDR_SHIFT) | ZUVO_I2CCMD_OPCODE_READ;
    ZUVO_WRITE_REG(hw, ZUVO_I2CCMD, i2ccmd);
    u32 last = i2ccmd;
    for (u32 i = 0; i < ZUVO_I2CCMD_PHY_TIMEOUT; ++i) {
        usec_delay(I2CCMD_POLL_US);
        last = ZUVO_READ_REG(hw, ZUVO_I2CCMD);
        // One loop and one poll budget serve both halves, told apart by the read opcode in the
        // ready word. With it, the lane has arrived: lane 0xAB12 and data 0x34 make 0xAB34,
        // written back without the opcode. Without it, the write has finished.
        if ((last & ZUVO_I2CCMD_READY) == 0) continue;
        if (last & ZUVO_I2CCMD_OPCODE_READ) {
            if (last & ZUVO_I2CCMD_ERROR) break;
            last = (static_cast<u32>(offset) << ZUVO_I2CCMD_REG_ADDR_SHIFT) | (last & 0xFF00) | data;
            ZUVO_WRITE_REG(hw, ZUVO_I2CCMD, last);
        } else {
            break;
        }
    }
    if ((last & ZUVO_I2CCMD_READY) == 0) {
        DEBUGOUT("%s: I2CCMD Write did not complete\n");
        return ZUVO_STATUS_PHY_ERROR;
    }
    if (last & ZUVO_I2CCMD_ERROR) {
        DEBUGOUT("%s: I2CCMD Error bit set\n");
        return ZUVO_STATUS_PHY_ERROR;
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_read_dvnl_reg_generic(struct zuvo_hw *hw, u32 offset, u16 *data) {
    return dvnl_access(hw, offset, data, true, false);
}
s32 zuvo_write_dvnl_reg_generic(struct zuvo_hw *hw, u32 offset, u16 data) {
    return dvnl_access(hw, offset, &data, false, false);
}
s32 zuvo_read_dvnl_reg_locked(struct zuvo_hw *hw, u32 offset, u16 *data) {
    return dvnl_access(hw, offset, data, true, true);
}
s32 zuvo_write_dvnl_reg_locked(struct zuvo_hw *hw, u32 offset, u16 data) {
    return dvnl_access(hw, offset, &data, false, true);
}

bool zuvo_is_mphy_ready(struct zuvo_hw *hw) {
    for (u32 i = 0; i < MPHY_READY_TRIES; ++i) {
        if ((ZUVO_READ_REG(hw, ZUVO_MPHY_ADDR_CTRL) & ZUVO_MPHY_BUSY) == 0) return true;
        usec_delay(MPHY_READY_POLL_US);
    }
    DEBUGOUT("%s: ERROR READING mPHY control register, phy is busy.\n");
    return false;
}

s32 zuvo_read_phy_reg_mphy(struct zuvo_hw *hw, u32 address, u32 *data) {
    DEBUGFUNC("zuvo_read_phy_reg_mphy");
    return mphy_access(hw, address, data, true, false);
}

s32 zuvo_write_phy_reg_mphy(struct zuvo_hw *hw, u32 address, u32 data, bool line_override) {
    DEBUGFUNC("zuvo_write_phy_reg_mphy");
    return mphy_access(hw, address, &data, false, line_override);
}

// ---- Paged accessors -------------------------------------------------------------------------------------------

s32 zuvo_read_phy_reg_m88(struct zuvo_hw *hw, u32 offset, u16 *data) {
    DEBUGFUNC("zuvo_read_phy_reg_m88");
    return m88_access(hw, offset, data, true);
}
s32 zuvo_write_phy_reg_m88(struct zuvo_hw *hw, u32 offset, u16 data) {
    DEBUGFUNC("zuvo_write_phy_reg_m88");
    return m88_access(hw, offset, &data, false);
}
s32 zuvo_read_phy_reg_yrd(struct zuvo_hw *hw, u32 offset, u16 *data) {
    DEBUGFUNC("zuvo_read_phy_reg_yrd");
    return yrd_access(hw, offset, data, true, false);
}
s32 zuvo_write_phy_reg_yrd(struct zuvo_hw *hw, u32 offset, u16 data) {
    DEBUGFUNC("zuvo_write_phy_reg_yrd");
    return yrd_access(hw, offset, &data, false, false);
}
s32 zuvo_read_phy_reg_yrd_locked(struct zuvo_hw *hw, u32 offset, u16 *data) {
    DEBUGFUNC("zuvo_read_phy_reg_yrd_locked");
    return yrd_access(hw, offset, data, true, true);
}
s32 zuvo_write_phy_reg_yrd_locked(struct zuvo_hw *hw, u32 offset, u16 data) {
    DEBUGFUNC("zuvo_write_phy_reg_yrd_locked");
    return yrd_access(hw, offset, &data, false, true);
}
s32 zuvo_read_phy_reg_m146(struct zuvo_hw *hw, u32 offset, u16 *data) {
    DEBUGFUNC("zuvo_read_phy_reg_m146");
    return m146_access(hw, offset, data, true);
}
s32 zuvo_write_phy_reg_m146(struct zuvo_hw *hw, u32 offset, u16 data) {
    DEBUGFUNC("zuvo_write_phy_reg_m146");
    return m146_access(hw, offset, &data, false);
}

// Writes `page` as given and takes no lock. It also leaves the PHY address set to 1, so later
// accesses go to address 1 until the address is changed.
s32 zuvo_set_page_yrd(struct zuvo_hw *hw, u16 page) {
    DEBUGFUNC("zuvo_set_page_yrd");
    hw->phy.addr = 1;
    DEBUGOUT("%s: Setting page 0x%x\n", page);
    return zuvo_write_phy_reg_mdic(hw, PHY_PAGE_SELECT_YRD, page);
}

// ---- Identification ----------------------------------------------------------------------------------------------

s32 zuvo_get_phy_id(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_phy_id");
    if (hw->phy.ops.read_reg == nullptr) return ZUVO_STATUS_SUCCESS;
    for (u32 retry = 0; retry < PHY_ID_TRIES; ++retry) {
        u16 value = 0;
        s32 ret = hw->phy.ops.read_reg(hw, PHY_ID1, &value);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        // The identifier spans two registers: the first gives the upper 16 bits, the second the
        // rest, with its revision bits kept apart so that the id matches the table whatever the
        // revision.
        hw->phy.id = static_cast<u32>(value) << 16;
        usec_delay(20);
        ret = hw->phy.ops.read_reg(hw, PHY_ID2, &value);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        hw->phy.id |= static_cast<u32>(value) & PHY_REVISION_MASK;
        hw->phy.revision = static_cast<u32>(value) & ~PHY_REVISION_MASK;
        // Zero, or the value that two registers of all ones leave after masking, means no PHY
        // answered, which earns one more try. After the second try the call still returns success,
        // so the caller has to judge `phy.id`.
        if (hw->phy.id != 0 && hw->phy.id != PHY_REVISION_MASK) break;
    }
    return ZUVO_STATUS_SUCCESS;
}

zuvo_phy_type zuvo_get_phy_type_from_id(u32 phy_id) {
    for (const PhyIdEntry &entry : kPhyIds) {
        if (entry.id == phy_id) return entry.type;
    }
    return zuvo_phy_unknown;
}

s32 zuvo_determine_phy_address(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_determine_phy_address");
    // Cleared first so that an identifier from an earlier probe cannot pass for an answer at
    // address 0.
    hw->phy.id = 0;
    for (u32 address = 0; address <= PHY_ADDRESS_LAST; ++address) {
        hw->phy.addr = address;
        for (u32 i = 0; i < PHY_ADDRESS_TRIES; ++i) {
            // A failed read and an unknown identifier are treated alike: wait 1 ms and try again,
            // ten times at each address from 0 to 7, so a bus with no known PHY takes at least 80
            // ms. On a hit `phy.addr` and `phy.id` keep the values found.
            zuvo_get_phy_id(hw);
            if (zuvo_get_phy_type_from_id(hw->phy.id) != zuvo_phy_unknown) return ZUVO_STATUS_SUCCESS;
            msec_delay(1);
        }
    }
    return ZUVO_STATUS_PHY_TYPE_ERROR;
}
