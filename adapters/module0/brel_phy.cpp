// Module 0's PHY, mPHY and SFP access: detection of the PHY on first use, the plain and paged PHY register
// accessors, the mPHY read and the bytes of an SFP module, each mapping the shared code's status at its edge.
#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekdevice.h"
#include "zuvo_osdep.h"

namespace {

constexpr VEK_REGISTER kCtrlExt = 0x0018;
constexpr UINT32 kCtrlExtPhyBits = 0xF10;
constexpr UINT32 kDebugPhyFailure = 0xC0;
constexpr UINT32 kM88PageRegister = 22;
constexpr UINT32 kM88HighPageRegister = 29;
constexpr UINT32 kM141PhyId = 0x01410C00;
constexpr UINT32 kM88PagedIds[] = {0x01410C90, 0x01410CC0, 0x01410DC0, 0x01410DD0, 0x01410DF0, 0x01410EA0};

// Both the type and the exact id must match; an M88 PHY with another id takes the later branches
// of the paged accessors.
bool M88Paged(const zuvo_hw *hw) {
    if (hw->phy.type != zuvo_phy_m88) return false;
    for (UINT32 id : kM88PagedIds) {
        if (hw->phy.id == id) return true;
    }
    return false;
}

// The PHY is known, or its detection has just succeeded.
bool PhyDetected(VEK_ADAPTER_STRUCTURE *Adapter) { return _VekBrelDetectPhy(Adapter) >= 0; }

// The M88 PHYs page registers 29 to 31 by register 29 (six bits) and the others by register 22. The page in
// force before the access is put back on every way out.
template <typename Access>
VEK_STATUS M88PagedAccess(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Register, Access access) {
    if (Register > 31) return VEK_INVALID_PARAMETER;
    // The page register depends on the target register. For page 0x45, register 16 is reached by
    // writing 0x45 to register 22, while register 30 is reached by writing 0x05 to register 29,
    // since only six bits are kept there.
    const UINT32 page_register = Register >= 29 ? kM88HighPageRegister : kM88PageRegister;
    const UINT16 page = static_cast<UINT16>(Register >= 29 ? (Page & 0x3F) : Page);
    UINT16 saved = 0;
    VEK_STATUS status = _VekBrelReadPhyRegister16(Handle, page_register, &saved);
    if (status != VEK_SUCCESS) return status;
    status = _VekBrelWritePhyRegister16(Handle, page_register, page);
    if (status != VEK_SUCCESS) return status;
    // The result is held back until the old page is written again. If both steps fail, the caller
    // gets the access failure, as the restore failure matters only when the access itself worked.
    const VEK_STATUS access_status = access();
    const VEK_STATUS restore_status = _VekBrelWritePhyRegister16(Handle, page_register, saved);
    return access_status != VEK_SUCCESS ? access_status : restore_status;
}

constexpr UINT32 kWakeupPage = 800, kWakeupMngPage = 801;
constexpr UINT32 kPortControlPage = 769;
// Register 17 appears twice on purpose of the paging: on page 769 it is the port control, on pages
// 800 and 801 it takes the wake-up address. Which one a write hits depends on the page selected
// last.
constexpr UINT32 kPageSelectRegister = 31, kPortControlRegister = 17, kWakeupAddressRegister = 17,
                 kWakeupDataRegister = 18;
constexpr UINT32 kDebugWakeup = 0x1C0;
constexpr UINT32 kDebugPhyPages = 0x80;

bool XkWakeupPage(const zuvo_hw *hw, UINT32 Page) {
    return hw->phy.type == zuvo_phy_xk && (Page == kWakeupPage || Page == kWakeupMngPage);
}

// The paged access of the wake-up pages with its trace.
VEK_STATUS WakeupPageAccess(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Register, UINT16 *Value, bool read) {
    // Value is an input for a write and an output for a read; the trace prints it only after
    // success, when it is meaningful in both directions.
    const VEK_STATUS status =
        _VekBrelAccessPhyWakeupRegMemory(Handle, Register, Value, read ? TRUE : FALSE, Page == kWakeupMngPage ? TRUE : FALSE);
    if (status == VEK_SUCCESS)
        VekMaskedDebugPrint(kDebugPhyPages, read ? "Read PHY Register Page %d, offset 0x%08x = 0x%04x\n"
                                                 : "Write PHY Register Page %d, offset 0x%08x = 0x%04x\n",
                            Page, Register, *Value);
    else
        VekMaskedDebugPrint(kDebugPhyPages, read ? "FAILED to read PHY Register Page %d, offset 0x%08x\n"
                                                 : "FAILED to write PHY Register Page %d, offset 0x%08x\n",
                            Page, Register);
    return status;
}

}  // namespace

// The port-control register of page 769 opens the wake-up pages; it is put back on every way out once it was
// read, also after a failed access, and the first failure is the status returned.
VEK_STATUS _VekBrelAccessPhyWakeupRegMemory(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT16 *Data, BOOLEAN Read,
                                            BOOLEAN UseMng) {
    // Works in a fixed order under the PHY lock: select page 769 and save its port control, open
    // the wake-up pages, select 800 or 801, write the address, move the data, then restore. Each
    // step runs only if the ones before it succeeded, apart from the restore. A failure status
    // from the shared code is passed on as its number, without translation to a VEK code.
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Data == nullptr) return VEK_INVALID_PARAMETER;
    zuvo_hw *hw = _VekBrelHw(Handle);
    s32 ret = zuvo_acquire_phy(hw);
    if (ret != ZUVO_STATUS_SUCCESS) {
        VekMaskedDebugPrint(kDebugWakeup, "Couldnt acquire PHY\n");
        return static_cast<VEK_STATUS>(ret);
    }
    // Set only once the lock is held, and not put back afterwards: the address in hw stays 1 when
    // this call returns.
    hw->phy.addr = 1;
    const u16 port_control_page = static_cast<u16>(kPortControlPage << ZUVO_PHY_PAGE_SHIFT);
    u16 saved = 0;
    ret = zuvo_write_phy_reg_mdic(hw, kPageSelectRegister, port_control_page);
    if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_read_phy_reg_mdic(hw, kPortControlRegister, &saved);
    // Nothing but the page selection has been attempted so far, so there is no port-control value
    // to restore and only the lock has to be given back.
    if (ret != ZUVO_STATUS_SUCCESS) {
        VekMaskedDebugPrint(kDebugWakeup, "Couldnt read PHY page 769\n");
        zuvo_release_phy(hw);
        return static_cast<VEK_STATUS>(ret);
    }
    // Clears bits 4 and 5; the second write then adds bit 2. A saved value of 0x0070 is written as
    // 0x0040 and then as 0x0044.
    const u16 cleared = static_cast<u16>(saved & 0xFFCF);
    ret = zuvo_write_phy_reg_mdic(hw, kPortControlRegister, cleared);
    if (ret != ZUVO_STATUS_SUCCESS) VekMaskedDebugPrint(kDebugWakeup, "Couldnt clear PHY page 769 bit 4\n");
    if (ret == ZUVO_STATUS_SUCCESS) {
        ret = zuvo_write_phy_reg_mdic(hw, kPortControlRegister, static_cast<u16>(cleared | 0x4));
        if (ret != ZUVO_STATUS_SUCCESS) VekMaskedDebugPrint(kDebugWakeup, "Couldnt write PHY page 769 bit 2\n");
    }
    if (ret == ZUVO_STATUS_SUCCESS) {
        const UINT32 page = UseMng ? kWakeupMngPage : kWakeupPage;
        ret = zuvo_write_phy_reg_mdic(hw, kPageSelectRegister, static_cast<u16>(page << ZUVO_PHY_PAGE_SHIFT));
        if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_write_phy_reg_mdic(hw, kWakeupAddressRegister, static_cast<u16>(Offset));
        if (ret != ZUVO_STATUS_SUCCESS) VekMaskedDebugPrint(kDebugWakeup, "Couldnt write address opcode to page 800\n");
    }
    if (ret == ZUVO_STATUS_SUCCESS) {
        ret = Read ? zuvo_read_phy_reg_mdic(hw, kWakeupDataRegister, Data)
                   : zuvo_write_phy_reg_mdic(hw, kWakeupDataRegister, *Data);
        if (ret != ZUVO_STATUS_SUCCESS) VekMaskedDebugPrint(kDebugWakeup, "Couldnt read data value from page 800\n");
    }
    // Page 769 must be selected again first. With a wake-up page still in force, the saved port
    // control would land in the wake-up address register, which has the same number. The restore
    // is therefore skipped if this selection fails.
    s32 restored = zuvo_write_phy_reg_mdic(hw, kPageSelectRegister, port_control_page);
    if (restored == ZUVO_STATUS_SUCCESS) restored = zuvo_write_phy_reg_mdic(hw, kPortControlRegister, saved);
    if (restored != ZUVO_STATUS_SUCCESS) VekMaskedDebugPrint(kDebugWakeup, "Couldnt clear PHY page 769 bit 2\n");
    zuvo_release_phy(hw);
    return static_cast<VEK_STATUS>(ret != ZUVO_STATUS_SUCCESS ? ret : restored);
}

INT32 _VekBrelDetectPhy(VEK_ADAPTER_STRUCTURE *Adapter) {
    zuvo_hw *hw = _VekBrelHw(Adapter);
    // Detection is repeated on later calls for as long as the id or the type is still 0. A known
    // PHY returns its type, a fresh detection returns the shared code's status, so callers may
    // test only for a negative value.
    if (hw->phy.id != 0 && hw->phy.type != 0) return static_cast<INT32>(hw->phy.type);
    const INT32 result = zuvo_init_phy_params(hw);
    // The chipset LAN's PHY set-up installs the shared code's flag operations again: module 0's lock hooks, which
    // the open put in their place, stay.
    if (Adapter->VekMacType >= BREL_MAC_UKB8LAN && Adapter->VekMacType <= BREL_MAC_WDF_YTC) {
        // Has to follow zuvo_init_phy_params, which would overwrite the hooks. It runs whether or
        // not the detection succeeded, so a failed attempt leaves module 0's lock in place too.
        hw->phy.ops.acquire = zuvo_acquire_swflag_ukb8lan_xj;
        hw->phy.ops.release = zuvo_release_swflag_ukb8lan_xj;
    }
    return result;
}

VEK_STATUS _VekBrelReadPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    *Value = 0;
    // MAC types below 6 get these control bits set before the PHY is touched, detection included.
    // The other bits are kept by the OR, and if the register cannot be read it is left alone and
    // the access goes on.
    if (Handle->VekMacType < 6) {
        UINT32 ctrl_ext = 0;
        if (VekReadMacRegister32(Handle, kCtrlExt, &ctrl_ext) == VEK_SUCCESS)
            (void)VekWriteMacRegister32(Handle, kCtrlExt, ctrl_ext | kCtrlExtPhyBits);
    }
    if (!PhyDetected(Handle)) return VEK_HARDWARE_FAILURE;
    u16 data = 0;
    // The shared code's error numbers stop here: whatever it reports, the caller sees
    // VEK_HARDWARE_FAILURE and a Value of 0.
    if (zuvo_read_phy_reg(_VekBrelHw(Handle), Register, &data) != ZUVO_STATUS_SUCCESS) return VEK_HARDWARE_FAILURE;
    *Value = data;
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelWritePhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Handle->VekMacType < 6) {
        UINT32 ctrl_ext = 0;
        if (VekReadMacRegister32(Handle, kCtrlExt, &ctrl_ext) == VEK_SUCCESS)
            (void)VekWriteMacRegister32(Handle, kCtrlExt, ctrl_ext | kCtrlExtPhyBits);
    }
    if (!PhyDetected(Handle)) return VEK_HARDWARE_FAILURE;
    if (zuvo_write_phy_reg(_VekBrelHw(Handle), Register, Value) != ZUVO_STATUS_SUCCESS) return VEK_HARDWARE_FAILURE;
    return VEK_SUCCESS;
}

// Picks the way to a paged register by PHY: wake-up pages of the xk type, then the listed M88 ids,
// then the m141 id, and the generic accessor for the rest. The write counterpart tests in the same
// order, so a change to one belongs in both.
VEK_STATUS _VeKBrelReadPhyRegister16Ex(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Register, UINT16 *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    *Value = 0;
    zuvo_hw *hw = _VekBrelHw(Handle);
    // Comes before the tests below because they look at hw->phy.type and hw->phy.id, which
    // detection fills in.
    if (!PhyDetected(Handle)) return VEK_HARDWARE_FAILURE;
    if (XkWakeupPage(hw, Page)) return WakeupPageAccess(Handle, Page, Register, Value, true);
    if (M88Paged(hw)) {
        // The word goes through a local, so Value stays 0 when the read worked but the page could
        // not be put back.
        UINT16 data = 0;
        const VEK_STATUS status =
            M88PagedAccess(Handle, Page, Register, [&] { return _VekBrelReadPhyRegister16(Handle, Register, &data); });
        if (status == VEK_SUCCESS) *Value = data;
        return status;
    }
    // This PHY takes the page in the upper half of the register number: page 2, register 5 becomes
    // 0x20005. No page register is written, so there is nothing to restore.
    if (hw->phy.type == zuvo_phy_m141 && hw->phy.id == kM141PhyId)
        return _VekBrelReadPhyRegister16(Handle, (Page << 16) | Register, Value);
    return _VekGenericReadPhyRegister16Ex(Handle, Page, Register, Value);
}

VEK_STATUS _VekBrelWritePhyRegister16Ex(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Register, UINT16 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    zuvo_hw *hw = _VekBrelHw(Handle);
    if (!PhyDetected(Handle)) return VEK_HARDWARE_FAILURE;
    // Passes the address of the by-value parameter, since the wake-up access takes a pointer in
    // both directions; the caller's variable is not involved.
    if (XkWakeupPage(hw, Page)) return WakeupPageAccess(Handle, Page, Register, &Value, false);
    if (M88Paged(hw))
        return M88PagedAccess(Handle, Page, Register, [&] { return _VekBrelWritePhyRegister16(Handle, Register, Value); });
    if (hw->phy.type == zuvo_phy_m141 && hw->phy.id == kM141PhyId)
        return _VekBrelWritePhyRegister16(Handle, (Page << 16) | Register, Value);
    return _VekGenericWritePhyRegister16Ex(Handle, Page, Register, Value);
}

// Unlike the plain PHY accessors, this neither detects the PHY nor checks that one is known; it
// goes straight to the shared code and reports a failure with its own status and a Value of 0.
VEK_STATUS _VeKBrelReadMphyRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    *Value = 0;
    u32 data = 0;
    if (zuvo_read_phy_reg_mphy(_VekBrelHw(Handle), Register, &data) != ZUVO_STATUS_SUCCESS) {
        VekMaskedDebugPrint(kDebugPhyFailure, "Could not read mPHY data\n");
        return VEK_MPHY_READING_FAILED;
    }
    *Value = data;
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelReadI2CEeprom8(VEK_ADAPTER_HANDLE Handle, UINT8 Offset, UINT8 *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    *Value = 0;
    u8 data = 0;
    if (zuvo_read_sfp_data_byte(_VekBrelHw(Handle), Offset, &data) != ZUVO_STATUS_SUCCESS)
        return VEK_SFP_EEPROM_ACCESS_FAILED;
    *Value = data;
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelWriteI2CEeprom8(VEK_ADAPTER_HANDLE Handle, UINT8 Offset, UINT8 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (zuvo_write_sfp_data_byte(_VekBrelHw(Handle), Offset, Value) != ZUVO_STATUS_SUCCESS)
        return VEK_SFP_EEPROM_ACCESS_FAILED;
    return VEK_SUCCESS;
}

// The detection result is ignored: success here means only that the arguments were valid, and the
// id is whatever hw holds, possibly 0. A bad handle gives VEK_INVALID_PARAMETER, not the handle
// error the other accessors use.
VEK_STATUS _VekBrelGetPhyId(VEK_ADAPTER_HANDLE Handle, UINT32 *PhyId) {
    if (!_VekIsHandleValid(Handle) || PhyId == nullptr) return VEK_INVALID_PARAMETER;
    (void)_VekBrelDetectPhy(Handle);
    *PhyId = _VekBrelHw(Handle)->phy.id;
    return VEK_SUCCESS;
}

// There is no status to return, so 0xFFFFFFFF stands for an invalid handle, a failed detection and
// a PHY id of 0 alike; callers must test for it before using the address.
UINT32 _VekBrelGetPhyAddress(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return 0xFFFFFFFF;
    // A PHY whose detection failed has no address to report.
    if (!PhyDetected(Handle)) return 0xFFFFFFFF;
    const zuvo_hw *hw = _VekBrelHw(Handle);
    return hw->phy.id != 0 ? hw->phy.addr : 0xFFFFFFFF;
}
