// Paged PHY accessors of the XK PHY and of the chipset-integrated PHYs, with the wake-up register window
// (page 800, reached through the port-control page 769) and the debug register window (pages 1 to 767).
#include "zuvo_osdep.h"

namespace {

// At PHY address 2 the page goes in here as a plain number, while address 1 takes it shifted
// through PHY_PAGE_SELECT_YRD. xk2_access writes the same register number, but at address 1.
constexpr u32 XK_PAGE_SELECT_LOW = 22;       // page register at PHY address 2
constexpr u32 WAKEUP_ADDRESS_OPCODE = 17;    // wake-up window: register number
constexpr u32 WAKEUP_DATA_OPCODE = 18;       // wake-up window: data
constexpr u32 PORT_CTRL_REG = 17;            // page 769
constexpr u16 PORT_CTRL_WAKEUP_ENABLE = 0x0004;
// Cleared while the window is open; the saved port-control value brings them back when it closes.
constexpr u16 PORT_CTRL_ME_WAKEUP_BITS = 0x0030;
// The number of the debug address port. The data port is the register after it, so the m118 uses
// 29 and 30 and other types use 16 and 17.
constexpr u32 DEBUG_PORT_M118 = 29, DEBUG_PORT = 16;
constexpr u32 DEBUG_PHY_ADDR = 2;
// The debug accessor keeps the low six bits of an offset, so 67 reaches debug register 3 (67 &
// 0x3F = 3).
constexpr u32 M118_POWER_DOWN_DEBUG_REG = 67;
constexpr u16 M118_POWER_DOWN_DEBUG_VALUE = 0x7EFF;
constexpr u16 MII_CR_POWER_DOWN = 0x0800;

// The register number of a `_qj`-packed offset: the low five bits and whatever sits above the page field.
u32 qj_register(u32 offset) { return (offset & 0x1F) | ((offset >> 16) & ~0x1Fu); }

// Unlocked accessors bracket one access with `acquire` / `release`; `release` runs whenever `acquire` succeeded.
template <typename Access>
s32 bracketed(struct zuvo_hw *hw, bool locked, Access access) {
    // `acquire` is called here with no null test: each unlocked caller has already run no_access,
    // which returns early when it is null.
    if (!locked) {
        const s32 ret = hw->phy.ops.acquire(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    const s32 status = access();
    if (!locked && hw->phy.ops.release != nullptr) hw->phy.ops.release(hw);
    return status;
}

// `data` is the destination of a read and the source of a write, which lets the accessors above it
// keep one body for both directions.
s32 mdic(struct zuvo_hw *hw, u32 reg, u16 *data, bool read) {
    return read ? zuvo_read_phy_reg_mdic(hw, reg, data) : zuvo_write_phy_reg_mdic(hw, reg, *data);
}

// An accessor whose family gives no access (no `acquire`) succeeds with 0 read, never an untouched buffer.
bool no_access(struct zuvo_hw *hw, u16 *data, bool read) {
    if (hw->phy.ops.acquire != nullptr) return false;
    if (read) *data = 0;
    return true;
}

// Splits the packed offset into page and register, picks the PHY address from the page, selects
// the page where needed and then does the MDIC access, all under one acquire so that no other
// holder can change the page in between.
s32 xk_access(struct zuvo_hw *hw, u32 offset, u16 *data, bool read) {
    if (no_access(hw, data, read)) return ZUVO_STATUS_SUCCESS;
    return bracketed(hw, false, [&]() -> s32 {
        const u32 page = offset >> ZUVO_PHY_PAGE_SHIFT;
        // A wake-up register is not reached by a page select. `page_set` is false, so the window
        // is opened and closed again inside this acquire.
        if (page == ZUVO_WUC_PAGE) return zuvo_access_phy_wakeup_reg_xk(hw, offset, data, read, false);
        hw->phy.addr = zuvo_get_phy_addr_for_xk_page(page, offset);
        // The whole packed offset is compared, so a low register of page 0 goes out with no page
        // select. A higher offset writes its page first, page 0 included, because the page
        // register still holds what the previous access left there.
        if (offset > MAX_PHY_MULTI_PAGE_REG) {
            const s32 ret = hw->phy.addr == 1
                                ? zuvo_write_phy_reg_mdic(hw, PHY_PAGE_SELECT_YRD, static_cast<u16>(page << ZUVO_PHY_PAGE_SHIFT))
                                : zuvo_write_phy_reg_mdic(hw, XK_PAGE_SELECT_LOW, static_cast<u16>(page));
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
        }
        return mdic(hw, offset & ZUVO_MAX_PHY_REG_ADDRESS, data, read);
    });
}

// Differs from xk_access in its addressing: outside the wake-up page it uses PHY address 1
// throughout and gives the page to register 22 as a plain number.
s32 xk2_access(struct zuvo_hw *hw, u32 offset, u16 *data, bool read) {
    if (no_access(hw, data, read)) return ZUVO_STATUS_SUCCESS;
    return bracketed(hw, false, [&]() -> s32 {
        const u32 page = offset >> ZUVO_PHY_PAGE_SHIFT;
        if (page == ZUVO_WUC_PAGE) return zuvo_access_phy_wakeup_reg_xk(hw, offset, data, read, false);
        hw->phy.addr = 1;
        if (offset > MAX_PHY_MULTI_PAGE_REG) {
            const s32 ret = zuvo_write_phy_reg_mdic(hw, XK_PAGE_SELECT_LOW, static_cast<u16>(page));
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
        }
        return mdic(hw, offset & ZUVO_MAX_PHY_REG_ADDRESS, data, read);
    });
}

// `locked` means the caller already holds the acquire; `page_set` means it has also selected the
// page, or opened the wake-up window for page 800. The page alone decides the route: wake-up
// window, debug window, or plain MDIC access for page 0 and the upper pages.
s32 qj_access(struct zuvo_hw *hw, u32 offset, u16 *data, bool read, bool locked, bool page_set) {
    u16 page = static_cast<u16>(offset >> ZUVO_PHY_PAGE_SHIFT);
    const u32 phy_addr = zuvo_get_phy_addr_for_qj_page(page);
    hw->phy.addr = phy_addr;
    // Tested for unlocked calls alone, since a locked call does not go through `acquire` here.
    if (!locked && no_access(hw, data, read)) return ZUVO_STATUS_SUCCESS;
    return bracketed(hw, locked, [&]() -> s32 {
        if (page == ZUVO_WUC_PAGE) return zuvo_access_phy_wakeup_reg_xk(hw, offset, data, read, page_set);
        if (page > 0 && page < ZUVO_QJ_FIRST_UPPER_PAGE) return zuvo_access_phy_debug_regs_qj(hw, offset, data, read);
        const u32 reg = offset & ZUVO_MAX_PHY_REG_ADDRESS;
        if (!page_set) {
            // The first upper page stands for page 0 at PHY address 1. The address was worked out
            // from the original number further up; doing this replacement earlier would send the
            // access to address 2.
            if (page == ZUVO_QJ_FIRST_UPPER_PAGE) page = 0;
            // Power-down written to the control register (register 0, bit 11) of an m118 from
            // revision 1 on needs the debug register set first. If that write fails, the
            // power-down is not sent. The debug access leaves the PHY address at 2, the value this
            // branch requires anyway.
            if (!read && hw->phy.type == zuvo_phy_m118 && hw->phy.revision >= 1 && hw->phy.addr == 2 && reg == 0 &&
                (*data & MII_CR_POWER_DOWN)) {
                u16 value = M118_POWER_DOWN_DEBUG_VALUE;
                const s32 ret = zuvo_access_phy_debug_regs_qj(hw, M118_POWER_DOWN_DEBUG_REG, &value, false);
                if (ret != ZUVO_STATUS_SUCCESS) return ret;
            }
            // The full register number is compared, including the bits packed above the page, so a
            // register such as 0x45 gets its page selected although its low five bits are just 5.
            if (qj_register(offset) > MAX_PHY_MULTI_PAGE_REG) {
                const s32 ret = zuvo_set_page_yrd(hw, static_cast<u16>(page << ZUVO_PHY_PAGE_SHIFT));
                // Set again so that the access below goes to the address of its page, whatever
                // address the page select left behind. It comes before the status test, so a
                // failed select leaves the same address.
                hw->phy.addr = phy_addr;
                if (ret != ZUVO_STATUS_SUCCESS) return ret;
            }
        }
        DEBUGOUT(read ? "%s: reading PHY page %d (or 0x%x shifted) reg 0x%x\n"
                      : "%s: writing PHY page %d (or 0x%x shifted) reg 0x%x\n",
                 page, page << ZUVO_PHY_PAGE_SHIFT, reg);
        return mdic(hw, reg, data, read);
    });
}

}  // namespace

// Upper pages are at address 1, the rest at 2, with two exceptions at address 1: register 25 of
// page 0 and register 31. xk_access passes its packed offset as `reg`, so from there 31 matches
// only when the whole offset is 31.
u32 zuvo_get_phy_addr_for_xk_page(u32 page, u32 reg) {
    if (page >= ZUVO_QJ_FIRST_UPPER_PAGE || (page == 0 && reg == 25) || reg == 31) return 1;
    return 2;
}

u32 zuvo_get_phy_addr_for_qj_page(u32 page) { return page < ZUVO_QJ_FIRST_UPPER_PAGE ? 2 : 1; }

s32 zuvo_read_phy_reg_xk(struct zuvo_hw *hw, u32 offset, u16 *data) {
    DEBUGFUNC("zuvo_read_phy_reg_xk");
    return xk_access(hw, offset, data, true);
}
s32 zuvo_write_phy_reg_xk(struct zuvo_hw *hw, u32 offset, u16 data) {
    DEBUGFUNC("zuvo_write_phy_reg_xk");
    return xk_access(hw, offset, &data, false);
}
s32 zuvo_read_phy_reg_xk2(struct zuvo_hw *hw, u32 offset, u16 *data) {
    DEBUGFUNC("zuvo_read_phy_reg_xk2");
    return xk2_access(hw, offset, data, true);
}
s32 zuvo_write_phy_reg_xk2(struct zuvo_hw *hw, u32 offset, u16 data) {
    DEBUGFUNC("zuvo_write_phy_reg_xk2");
    return xk2_access(hw, offset, &data, false);
}
s32 zuvo_read_phy_reg_qj(struct zuvo_hw *hw, u32 offset, u16 *data) {
    DEBUGFUNC("zuvo_read_phy_reg_qj");
    return qj_access(hw, offset, data, true, false, false);
}
s32 zuvo_write_phy_reg_qj(struct zuvo_hw *hw, u32 offset, u16 data) {
    DEBUGFUNC("zuvo_write_phy_reg_qj");
    return qj_access(hw, offset, &data, false, false, false);
}
// The caller must hold the PHY acquire. Calling the unlocked accessor in that state would try to
// take the software flag a second time and fail after its polls.
s32 zuvo_read_phy_reg_qj_locked(struct zuvo_hw *hw, u32 offset, u16 *data) {
    DEBUGFUNC("zuvo_read_phy_reg_qj_locked");
    return qj_access(hw, offset, data, true, true, false);
}
s32 zuvo_write_phy_reg_qj_locked(struct zuvo_hw *hw, u32 offset, u16 data) {
    DEBUGFUNC("zuvo_write_phy_reg_qj_locked");
    return qj_access(hw, offset, &data, false, true, false);
}
// The caller must hold the acquire and have selected the page beforehand; for page 800 it must
// have opened the wake-up window. This spares the page select on each access of a run within one
// page.
s32 zuvo_read_phy_reg_page_qj(struct zuvo_hw *hw, u32 offset, u16 *data) {
    DEBUGFUNC("zuvo_read_phy_reg_page_qj");
    return qj_access(hw, offset, data, true, true, true);
}
s32 zuvo_write_phy_reg_page_qj(struct zuvo_hw *hw, u32 offset, u16 data) {
    DEBUGFUNC("zuvo_write_phy_reg_page_qj");
    return qj_access(hw, offset, &data, false, true, true);
}

// ---- Wake-up window ----------------------------------------------------------------------------------------------

s32 zuvo_enable_phy_wakeup_reg_access_xk(struct zuvo_hw *hw, u16 *phy_reg) {
    DEBUGFUNC("zuvo_enable_phy_wakeup_reg_access_xk");
    if (phy_reg == nullptr) return ZUVO_STATUS_PARAM_ERROR;
    hw->phy.addr = 1;
    // The enable bit is in a register of the port-control page, so that page has to be current
    // before the read and write below.
    s32 ret = zuvo_set_page_yrd(hw, static_cast<u16>(ZUVO_PORT_CTRL_PAGE << ZUVO_PHY_PAGE_SHIFT));
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: Could not set Port Control page\n");
        return ret;
    }
    ret = zuvo_read_phy_reg_mdic(hw, PORT_CTRL_REG, phy_reg);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: Could not read PHY register %d.%d\n", ZUVO_PORT_CTRL_PAGE, PORT_CTRL_REG);
        return ret;
    }
    // `*phy_reg` keeps the value as read, for the later disable, and the changed copy alone goes
    // to the PHY. For example 0x0031 is written as 0x0005: 0x0030 cleared, 0x0004 set.
    const u16 enabled = static_cast<u16>((*phy_reg & ~PORT_CTRL_ME_WAKEUP_BITS) | PORT_CTRL_WAKEUP_ENABLE);
    ret = zuvo_write_phy_reg_mdic(hw, PORT_CTRL_REG, enabled);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: Could not write PHY register %d.%d\n", ZUVO_PORT_CTRL_PAGE, PORT_CTRL_REG);
        return ret;
    }
    // Leaves page 800 selected, which the address and data opcodes of the following accesses rely
    // on.
    return zuvo_set_page_yrd(hw, static_cast<u16>(ZUVO_WUC_PAGE << ZUVO_PHY_PAGE_SHIFT));
}

// Takes the value that the enable stored. Writing it back whole restores the enable bit and the
// two cleared bits together, so the caller must not change it in between.
s32 zuvo_disable_phy_wakeup_reg_access_xk(struct zuvo_hw *hw, u16 *phy_reg) {
    DEBUGFUNC("zuvo_disable_phy_wakeup_reg_access_xk");
    if (phy_reg == nullptr) return ZUVO_STATUS_PARAM_ERROR;
    s32 ret = zuvo_set_page_yrd(hw, static_cast<u16>(ZUVO_PORT_CTRL_PAGE << ZUVO_PHY_PAGE_SHIFT));
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: Could not set Port Control page\n");
        return ret;
    }
    ret = zuvo_write_phy_reg_mdic(hw, PORT_CTRL_REG, *phy_reg);
    if (ret != ZUVO_STATUS_SUCCESS)
        DEBUGOUT("%s: Could not restore PHY register %d.%d\n", ZUVO_PORT_CTRL_PAGE, PORT_CTRL_REG);
    return ret;
}

// One wake-up register access. A window opened here is closed on every way out, also after a failed access;
// the first failure is the one returned.
s32 zuvo_access_phy_wakeup_reg_xk(struct zuvo_hw *hw, u32 offset, u16 *data, bool read, bool page_set) {
    DEBUGFUNC("zuvo_access_phy_wakeup_reg_xk");
    const u32 page = offset >> ZUVO_PHY_PAGE_SHIFT;
    const u32 reg = qj_register(offset);
    // This check just logs; the access goes ahead either way.
    if (hw->mac.type == zuvo_wdflan && (ZUVO_READ_REG(hw, ZUVO_PHY_CTRL) & 0x40) == 0)
        DEBUGOUT("%s: Attempting to access page %d while gig enabled.\n", page);

    u16 saved = 0;
    // With `page_set` the window belongs to the caller: it is neither opened here nor closed at
    // the end.
    if (!page_set) {
        const s32 ret = zuvo_enable_phy_wakeup_reg_access_xk(hw, &saved);
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: Could not enable PHY wakeup reg access\n");
            return ret;
        }
    }
    DEBUGOUT("%s: Accessing PHY page %d reg 0x%x\n", page, reg);
    // An access takes two steps: the register number goes to opcode 17, then the data moves
    // through opcode 18. The number may exceed 31, as it travels as data: offset 0x00400005 gives
    // 0x05 | 0x40 = 0x45.
    s32 status = zuvo_write_phy_reg_mdic(hw, WAKEUP_ADDRESS_OPCODE, static_cast<u16>(reg));
    if (status != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: Could not write address opcode to page %d\n", page);
    } else {
        status = mdic(hw, WAKEUP_DATA_OPCODE, data, read);
        if (status != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: Could not access PHY reg %d.%d\n", page, reg);
    }
    if (page_set) return status;
    const s32 closed = zuvo_disable_phy_wakeup_reg_access_xk(hw, &saved);
    return status != ZUVO_STATUS_SUCCESS ? status : closed;
}

// ---- Debug window ------------------------------------------------------------------------------------------------

s32 zuvo_access_phy_debug_regs_qj(struct zuvo_hw *hw, u32 offset, u16 *data, bool read) {
    DEBUGFUNC("zuvo_access_phy_debug_regs_qj");
    const u32 address_port = hw->phy.type == zuvo_phy_m118 ? DEBUG_PORT_M118 : DEBUG_PORT;
    hw->phy.addr = DEBUG_PHY_ADDR;
    // The register to reach is latched first and the data port then acts on it, so the two
    // accesses must not be separated by another debug access. The caller has to hold the PHY
    // acquire.
    s32 ret = zuvo_write_phy_reg_mdic(hw, address_port, static_cast<u16>(offset & 0x3F));
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: Could not write the Address Offset port register\n");
        return ret;
    }
    ret = mdic(hw, address_port + 1, data, read);
    if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: Could not access the Data port register\n");
    return ret;
}
