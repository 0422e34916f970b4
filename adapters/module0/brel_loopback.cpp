// Module 0's loopback modes for the diagnostics: MAC, PHY, transceiver (SerDes), external and mPHY loopback,
// the per-PHY loopback routines, the line loopback of the Marvell-class PHYs and the mPHY modes of the M145
// generation. A routine whose register or PHY access fails answers FALSE, and the mode recorded in the
// interface record stays none: a loopback that was never set up is not reported as one.
#include <initializer_list>

#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "veklink.h"
#include "zuvo_osdep.h"

namespace {

constexpr UINT32 kDebugLink = 0x1000;
constexpr UINT32 kDebugLinkTimed = 0x101000;
constexpr UINT32 kDebugMphy = 0x140;

constexpr VEK_REGISTER kCtrl = 0x0000, kStatus = 0x0008, kCtrlExt = 0x0018, kSerdesControl = 0x0024,
                       kCopperFiberSwitch = 0x0034, kRctl = 0x0100, kTxcw = 0x0178, kPcsCfg = 0x4200,
                       kPcsLctl = 0x4208, kPcsLstat = 0x420C;
// The speed field of device control: bits 9:8 hold 0 for 10, 1 for 100 and 2 for 1000 Mbps. The
// forced values used below differ there, as 0x1841, 0x1941 and 0x1A41 do.
constexpr UINT32 kCtrlSpeedMask = 0x300, kCtrlIlos = 0x80, kCtrlSlu = 0x40;
constexpr UINT32 kRctlLoopbackMask = 0xC0, kRctlMacLoopback = 0x40, kRctlTransceiverLoopback = 0xC0;
constexpr UINT32 kCtrlExtLinkMode = 0x00C00000;
constexpr UINT32 kSerdesControlValue = 0x400, kSerdesLoopbackValue = 0x410;
constexpr UINT16 kMiiControlLoopback = 0x4000, kMiiControlReset = 0x8000, kMiiStatusLink = 0x0004;

// Dual-media and M88-class PHY ids whose loopback leaves bits in page 6.
constexpr UINT32 kDualMediaPhyId = 0x01410C90;
// External1000 sets bit 3 of page 6 register 18 for these ids and SetLoopbackOff clears it for the
// same list. An id added for one is thereby undone by the other.
constexpr UINT32 kPage6Register18Ids[] = {0x01410DC0, 0x01410DD0, 0x01410DF0, 0x01410EA0};
constexpr UINT32 kM88ShortListIds[] = {0x01410C00, 0x01410DC0, 0x01410DD0, 0x01410DF0, 0x01410EA0};
// The device that always takes the single 1 Gb external-loopback path.
constexpr UINT16 kDeviceSingleExternal1Gb = 0x2D7C;

constexpr UINT32 kMphyGbeControl = 0x50000000;
// The interconnect's diagnostic register and its near-end (MAC) loopback bit.
constexpr UINT32 kDvnlDiagnostic = 3;
constexpr UINT16 kDvnlNearEndLoopback = 0x1000;

VEK_MAC_TYPE Type(const VEK_ADAPTER_STRUCTURE *Adapter) { return Adapter->VekMacType; }
// Both ends belong to the range. _VekBrelGetLoopbackMode in brel_link.cpp tests the same two
// limits to know where a MAC loopback is to be read back, so they must change together.
bool ChipsetLan(VEK_MAC_TYPE Type) { return Type >= BREL_MAC_UKB8LAN && Type <= BREL_MAC_WDF_YTC; }
bool Copper(VEK_ADAPTER_STRUCTURE *Adapter) { return _VekBrelHw(Adapter)->phy.media_type == zuvo_media_type_copper; }
template <size_t N>
bool OneOf(UINT32 Id, const UINT32 (&Ids)[N]) {
    for (UINT32 id : Ids) {
        if (id == Id) return true;
    }
    return false;
}

// Register and PHY accesses of one loopback set-up, remembering whether every one of them worked. A
// read-modify-write whose read failed writes nothing.
class Access {
public:
    explicit Access(VEK_ADAPTER_STRUCTURE *Adapter) : adapter_(Adapter) {}

    // A failed read gives 0 and marks the object. A caller that builds a write from this value
    // must test Ok() first, or it would write a register from 0.
    UINT32 Mac(VEK_REGISTER Offset) {
        UINT32 value = 0;
        Note(VekReadMacRegister32(adapter_, Offset, &value));
        return value;
    }
    void SetMac(VEK_REGISTER Offset, UINT32 Value) { Note(VekWriteMacRegister32(adapter_, Offset, Value)); }
    // Clear is applied before Set, so a bit in both ends up set. Device control 0x0340 with Clear
    // 0x300 and Set 0x1A41 becomes 0x1A41.
    void ChangeMac(VEK_REGISTER Offset, UINT32 Clear, UINT32 Set) {
        UINT32 value = 0;
        if (Note(VekReadMacRegister32(adapter_, Offset, &value))) SetMac(Offset, (value & ~Clear) | Set);
    }
    UINT16 Phy(UINT32 Register) {
        UINT16 value = 0;
        Note(VekReadPhyRegister16(adapter_, Register, &value));
        return value;
    }
    void SetPhy(UINT32 Register, UINT16 Value) { Note(VekWritePhyRegister16(adapter_, Register, Value)); }
    void ChangePhy(UINT32 Register, UINT16 Clear, UINT16 Set) {
        UINT16 value = 0;
        if (Note(VekReadPhyRegister16(adapter_, Register, &value)))
            SetPhy(Register, static_cast<UINT16>((value & ~Clear) | Set));
    }
    void SetPhyEx(UINT32 Page, UINT32 Register, UINT16 Value) {
        Note(VekWritePhyRegister16Ex(adapter_, Page, Register, Value));
    }
    void ChangePhyEx(UINT32 Page, UINT32 Register, UINT16 Clear, UINT16 Set) {
        UINT16 value = 0;
        if (Note(VekReadPhyRegister16Ex(adapter_, Page, Register, &value)))
            SetPhyEx(Page, Register, static_cast<UINT16>((value & ~Clear) | Set));
    }
    void SetDvnl(UINT32 Register, UINT16 Value) {
        Note(zuvo_write_dvnl_reg_generic(_VekBrelHw(adapter_), Register, Value) == ZUVO_STATUS_SUCCESS ? VEK_SUCCESS
                                                                                                  : VEK_IO_FAILURE);
    }
    // The m130lan's interconnect, shared with the firmware: reached under its SW_FW_SYNC bit.
    void SetM130lanDvnl(UINT32 Register, UINT16 Value) {
        Note(zuvo_write_dvnl_reg_m130lan(_VekBrelHw(adapter_), Register, Value) == ZUVO_STATUS_SUCCESS ? VEK_SUCCESS
                                                                                                      : VEK_IO_FAILURE);
    }
    void ChangeDvnl(UINT32 Register, UINT16 Clear, UINT16 Set) {
        u16 value = 0;
        const bool read = zuvo_read_dvnl_reg_generic(_VekBrelHw(adapter_), Register, &value) == ZUVO_STATUS_SUCCESS;
        if (Note(read ? VEK_SUCCESS : VEK_IO_FAILURE)) SetDvnl(Register, static_cast<UINT16>((value & ~Clear) | Set));
    }
    // A routine's own answer joined with the accesses.
    bool Join(bool Result) {
        // Only ok_ changes here. Status() keeps the first failed register access, so after a
        // joined failure it can still read success; Ok() is the test to use.
        if (!Result) ok_ = false;
        return Result;
    }
    bool Ok() const { return ok_; }
    VEK_STATUS Status() const { return status_; }

private:
    // The first failure's status is kept and ok_ stays false from then on. Nothing stops the
    // script: plain writes after a failure still go out, so a step that must not follow one needs
    // its own Ok() test.
    bool Note(VEK_STATUS Status) {
        if (Status == VEK_SUCCESS) return true;
        if (ok_) status_ = Status;
        ok_ = false;
        return false;
    }
    VEK_ADAPTER_STRUCTURE *adapter_;
    bool ok_ = true;
    VEK_STATUS status_ = VEK_SUCCESS;
};

// Device control with its speed bits replaced.
void ForceMacSpeed(Access &Io, UINT32 Bits) { Io.ChangeMac(kCtrl, kCtrlSpeedMask, Bits); }

// The interface record's mode after a set-up: the mode on success, none otherwise.
BOOLEAN Record(VEK_ADAPTER_STRUCTURE *Adapter, bool Success, VEK_LOOPBACK_MODE Mode) {
    // _VekBrelGetLoopbackMode falls back on this field when the registers show no loopback, so a
    // failed set-up must leave none here rather than the mode asked for.
    _VekBrelInterface(Adapter)->LoopbackMode = Success ? Mode : VEK_LOOPBACK_MODE_NONE;
    return Success ? TRUE : FALSE;
}

// The M145's mPHY back in GbE mode ahead of a loopback set-up.
bool GbeModeFirst(VEK_ADAPTER_STRUCTURE *Adapter) {
    // Other types pass without touching the hardware. On the M145 a failure here ends the MAC,
    // PHY, transceiver and external set-ups before their first access.
    return Type(Adapter) != BREL_MAC_M145 || _VekBrelSetMphyGbeMode(Adapter) == VEK_SUCCESS;
}

// VekResetLink with the autonegotiated settings of the external-loopback forms.
bool ResetLinkAdvertising(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Advertised, bool Wait) {
    VEK_LINK_SETTINGS settings{};
    settings.Size = sizeof settings;
    settings.AutoNegEnabled = TRUE;
    settings.AutoNegAdvertisedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(Advertised);
    settings.WaitForAutoNegToComplete = Wait ? TRUE : FALSE;
    const VEK_STATUS status = VekResetLink(Adapter, &settings, nullptr);
    // "No link" comes back only after the link set-up itself worked, so the advertised settings
    // are in place and the reset counts as done.
    return status == VEK_SUCCESS || status == VEK_ADAPTER_HAS_NO_LINK;
}

BOOLEAN SetLoopbackOff(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_ZUVO_INTERFACE *record = _VekBrelInterface(Adapter);
    zuvo_hw *hw = &record->Shared;
    const VEK_MAC_TYPE type = Type(Adapter);
    Access io(Adapter);
    VekMaskedDebugPrint(kDebugLink, "Ensuring loopback mode is not set.\n");
    // Cleared before the registers, so the record reads none even if a step below fails.
    record->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    io.ChangeMac(kRctl, kRctlLoopbackMask, 0);
    // The chipset LAN's MAC loopback lives in the interconnect's diagnostic register (bit 12, near-end loopback),
    // which the mode read takes before the record: it goes with the loopback, or a later PHY loopback reads back
    // as MAC loopback.
    if (ChipsetLan(type)) io.ChangeDvnl(kDvnlDiagnostic, kDvnlNearEndLoopback, 0);
    if (!Copper(Adapter)) {
        if (type == BREL_MAC_M111 || type > 59) io.SetMac(kSerdesControl, kSerdesControlValue);
        // The MAC loopback of this type clears the link-mode bits of CTRL_EXT on non-copper ports.
        // The value kept in DeviceSpecific, if there is one, is written back over the register.
        if (type == BREL_MAC_M130LAN && Adapter->DeviceSpecific != nullptr) {
            const UINT32 saved = *static_cast<UINT32 *>(Adapter->DeviceSpecific);
            VekMaskedDebugPrint(kDebugLink, "Writing 0x%08x to CTRL_EXT\n", saved);
            io.SetMac(kCtrlExt, saved);
        }
    } else {
        if (hw->phy.id == kDualMediaPhyId) io.ChangePhyEx(6, 16, 0x20, 0);
        if (OneOf(hw->phy.id, kPage6Register18Ids)) io.ChangePhyEx(6, 18, 0x8, 0);
        const UINT16 control = io.Phy(PHY_CONTROL);
        // Ok() covers the steps above too: after an earlier failure the PHY is not reset. The
        // reset is limited to a PHY that was in loopback, so switching off a loopback that is not
        // there does not drop a working link.
        if (io.Ok() && (control & kMiiControlLoopback)) {
            io.SetPhy(PHY_CONTROL, static_cast<UINT16>(control & ~kMiiControlLoopback));
            VekMaskedDebugPrint(kDebugLink, "Resetting PHY via shared code\n");
            (void)zuvo_phy_hw_reset(hw);
        }
    }
    if (type == BREL_MAC_M145) (void)_VekBrelSetMphyGbeMode(Adapter);
    record->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    return io.Ok() ? TRUE : FALSE;
}

// The PHY loopback speed that the forced speed and duplex ask for.
UINT16 PhyLoopbackSpeed(VEK_SPEED_DUPLEX Forced) {
    // Two values are recognised; the rest, half duplex and none included, mean 1000.
    if (Forced == VEK_SPEED_DUPLEX_10_FULL) {
        VekMaskedDebugPrint(kDebugLink, "Setting PHY loopback mode at 10mbit.\n");
        return 10;
    }
    if (Forced == VEK_SPEED_DUPLEX_100_FULL) {
        VekMaskedDebugPrint(kDebugLink, "Setting PHY loopback mode at 100mbit.\n");
        return 100;
    }
    VekMaskedDebugPrint(kDebugLink, "Setting PHY loopback mode at 1gb.\n");
    return 1000;
}

// Runs one loopback set-up and leaves its outcome in the interface record. LinkSettings is also an
// output: a mode served as another is written back to it, and _VekBrelResetLink passes that on to
// its caller.
BOOLEAN SetMode(VEK_ADAPTER_STRUCTURE *Adapter, VEK_LINK_SETTINGS *LinkSettings) {
    VEK_ZUVO_INTERFACE *record = _VekBrelInterface(Adapter);
    const VEK_MAC_TYPE type = Type(Adapter);
    zuvo_hw *hw = &record->Shared;
    // Every other loopback of the chipset LAN starts without the MAC loopback a set-up before it may have left in
    // the interconnect: it would turn the frames back ahead of the loopback asked for, and read back as MAC loopback.
    const UINT32 asked = LinkSettings->LoopbackMode;
    if (ChipsetLan(type) && asked != VEK_LOOPBACK_MODE_NONE && asked != VEK_LOOPBACK_MODE_MAC) {
        Access io(Adapter);
        io.ChangeDvnl(kDvnlDiagnostic, kDvnlNearEndLoopback, 0);
        if (!io.Ok()) return Record(Adapter, false, VEK_LOOPBACK_MODE_NONE);
    }
    switch (LinkSettings->LoopbackMode) {
    case VEK_LOOPBACK_MODE_NONE: return SetLoopbackOff(Adapter);
    case VEK_LOOPBACK_MODE_MAC:
        VekMaskedDebugPrint(kDebugLink, "Setting MAC loopback mode.\n");
        record->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
        if (!GbeModeFirst(Adapter)) return FALSE;
        return _VekBrelSetMacLoopback(Adapter);
    case VEK_LOOPBACK_MODE_PHY:
        record->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
        if (!GbeModeFirst(Adapter)) return FALSE;
        // These boards serve PHY loopback as external loopback. The settings are rewritten before
        // the call because the external routine takes its speed from them: 100 full on
        // BREL_DEV_ID_FPGA_2, 10 full on the others.
        if (hw->mac.is_fpga && hw->device_id != BREL_DEV_ID_FPGA) {
            LinkSettings->AutoNegEnabled = FALSE;
            LinkSettings->LoopbackMode = VEK_LOOPBACK_MODE_EXTERNAL;
            LinkSettings->ForcedSpeedDuplex =
                hw->device_id == BREL_DEV_ID_FPGA_2 ? VEK_SPEED_DUPLEX_100_FULL : VEK_SPEED_DUPLEX_10_FULL;
            return _VekBrelSetExternalLoopback(Adapter, LinkSettings);
        }
        return _VekBrelSetPhyLoopback(Adapter, PhyLoopbackSpeed(LinkSettings->ForcedSpeedDuplex));
    case VEK_LOOPBACK_MODE_TRANSCEIVER:
        VekMaskedDebugPrint(kDebugLink, "Setting transceiver loopback mode.\n");
        record->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
        if (!GbeModeFirst(Adapter)) return FALSE;
        if (type >= 6 && type <= 8) {
            LinkSettings->LoopbackMode = VEK_LOOPBACK_MODE_PHY;
            // One level of recursion: the PHY case does not come back to this one. On these types
            // PHY loopback serves in its place.
            return SetMode(Adapter, LinkSettings);
        }
        if (Copper(Adapter)) return FALSE;
        return _VekBrelSetSerdesLoopback(Adapter);
    case VEK_LOOPBACK_MODE_EXTERNAL:
        record->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
        if (!GbeModeFirst(Adapter)) return FALSE;
        return _VekBrelSetExternalLoopback(Adapter, LinkSettings);
    case VEK_LOOPBACK_MODE_MPHY: {
        VekMaskedDebugPrint(kDebugLink, "Setting mPHY loopback mode.\n");
        record->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
        Access io(Adapter);
        // This case does not ask for GbE mode first, because the mPHY is put in Horvi mode
        // instead. Device control is forced to 1000 (speed bits 0x200 within 0x1A41) before that.
        io.ChangeMac(kCtrl, kCtrlSpeedMask, 0x1A41);
        io.ChangeMac(kPcsLctl, 0x10000, 0x39);
        const bool set = io.Ok() && _VekBrelSetMphyLoopbackInHorviMode(Adapter) == VEK_SUCCESS;
        return Record(Adapter, set, VEK_LOOPBACK_MODE_MPHY);
    }
    default:
        VekMaskedDebugPrint(kDebugLink, "Invalid Loopback Mode %x specified - not setting loopback.\n",
                            static_cast<UINT32>(LinkSettings->LoopbackMode));
        (void)GbeModeFirst(Adapter);
        record->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
        // The caller's settings are changed to none, so they match the record.
        LinkSettings->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
        return FALSE;
    }
}

}  // namespace

// ---- The mode ---------------------------------------------------------------------------------------------------

BOOLEAN _VekBrelSetLoopbackMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *LinkSettings) {
    // The debug mask is widened for the whole set-up and put back here, outside SetMode, so none
    // of its many returns can skip the pop.
    UINT32 index = 0;
    (void)VekDebugPrintCheckAndPushMask(kDebugLink, 4, &index, TRUE);
    const BOOLEAN result = SetMode(Handle, LinkSettings);
    (void)VekDebugPrintCheckAndPopMask(kDebugLink, index);
    return result;
}

// MAC loopback is set in different places. The chipset LAN uses the interconnect's diagnostic
// register; the other types use receive control. Device control is forced to a fixed speed for
// both, and the new value is written only if the accesses before it worked.
BOOLEAN _VekBrelSetMacLoopback(VEK_ADAPTER_STRUCTURE *Adapter) {
    zuvo_hw *hw = _VekBrelHw(Adapter);
    const VEK_MAC_TYPE type = Type(Adapter);
    Access io(Adapter);
    VekMaskedDebugPrint(kDebugLink, "_VekBrelSetMacLoopback\n");
    if (ChipsetLan(type)) {
        VekMaskedDebugPrint(kDebugLink, "Starting Dovinel loopback script.\n");
        io.SetDvnl(2, 0x05CC);
        io.SetDvnl(kDvnlDiagnostic, kDvnlNearEndLoopback);
        if (hw->mac.is_fpga) {
            io.SetDvnl(0x1F, 0x2110);
            io.SetDvnl(0x1F, 0x2190);
        } else {
            io.SetDvnl(0x1F, 0x2590);
        }
        VekMaskedDebugPrint(kDebugLink, "Ending Dovinel loopback script.\n");
        VekDelayMilliseconds(500);
    }
    UINT32 ctrl = io.Mac(kCtrl);
    if (Copper(Adapter)) {
        (void)io.Phy(PHY_STATUS);
        // The link bit latches low, so the status is read twice and the second reading counts.
        const UINT16 status = io.Phy(PHY_STATUS);
        // A failed read leaves status at 0, which would look like a link that is down; hence Ok()
        // comes first.
        if (io.Ok() && !(status & kMiiStatusLink) && !ChipsetLan(type)) {
            VekMaskedDebugPrint(kDebugLink, "Setting I_LOS because link is down.\n");
            ctrl |= kCtrlIlos;
        }
    } else if (type == BREL_MAC_M130LAN) {
        VekMaskedDebugPrint(kDebugLink, "RTJ2 Fiber/SerDes MAC Loopback - clearing bits 22 & 23 of EXT CTRL\n");
        io.ChangeMac(kCtrlExt, kCtrlExtLinkMode, 0);
    }
    if (!ChipsetLan(type)) ctrl &= ~kCtrlSpeedMask;
    ctrl |= hw->phy.type == zuvo_phy_uzf ? 0x1941 : 0x1A41;
    // Clearing after the OR leaves the other forced bits in place: 0x1A41 becomes 0x1841, which is
    // 10 Mbps.
    if (hw->mac.is_fpga && hw->mac.type == zuvo_m144) {
        VekMaskedDebugPrint(kDebugLink, "FPGA detected, using 10mb speed\n");
        ctrl &= ~kCtrlSpeedMask;
    }
    // ctrl was built from a read that gives 0 when it fails, so it must not be written before this
    // test.
    if (!io.Ok()) return Record(Adapter, false, VEK_LOOPBACK_MODE_MAC);
    io.SetMac(kCtrl, ctrl);
    if (!ChipsetLan(type)) io.ChangeMac(kRctl, 0, kRctlMacLoopback);
    if (type == BREL_MAC_M130LAN && !Copper(Adapter)) {
        VekMaskedDebugPrint(kDebugLink, "Writing 0x1F0582 to DOV CTRL\n");
        // Register 0x1F, value 0x0582 (the word 0x1F0582 of the control register), written under the semaphore
        // the firmware shares: a bare write of the control register could cut into the firmware's access.
        io.SetM130lanDvnl(0x1F, 0x0582);
    }
    if (type == 31) {
        // The settings are written first and then once more with the PHY reset bit: 0xA140 is
        // 0x2140 with 0x8000 added.
        io.SetPhy(PHY_CONTROL, 0x2140);
        io.SetPhy(PHY_CONTROL, 0xA140);
    }
    // Bit 12 of the MII control register is autonegotiation enable; with it on, the PHY would
    // negotiate instead of keeping a forced speed.
    if (type == BREL_MAC_M116) io.ChangePhy(PHY_CONTROL, 0x1000, 0);
    if (!io.Ok()) return Record(Adapter, false, VEK_LOOPBACK_MODE_MAC);
    VekMaskedDebugPrint(kDebugLink, "MAC Loop Back Set\n");
    return Record(Adapter, true, VEK_LOOPBACK_MODE_MAC);
}

BOOLEAN _VekBrelSetPhyLoopback(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Speed) {
    zuvo_hw *hw = _VekBrelHw(Adapter);
    const VEK_MAC_TYPE type = Type(Adapter);
    // The flag is cleared for the routines below and given back on the single way out, so no
    // branch may return early.
    const BOOLEAN stopped = Adapter->AdapterStopped;
    Adapter->AdapterStopped = FALSE;
    BOOLEAN result = FALSE;
    const bool copper = Copper(Adapter);
    if ((type == 3 || type == 6) && !copper) {
        VekMaskedDebugPrint(kDebugLink, "zuvo_set_phy_loopback called on non-supported adapter.  No action.\n");
    } else if (type == 3) {
        VekMaskedDebugPrint(kDebugLink, "Enabling m109-{GC,PC} PHYloopback workaround\n");
        // Up to ten tries, ending at the first success. The routine reads its registers back, so a
        // try that did not take is seen and repeated.
        for (UINT32 attempt = 0; attempt < 10 && !result; ++attempt) result = _VekBrelSetNonIntegratedPhyLoopback(Adapter);
    } else if (type == 6 || type == 7 || type == 8 || type == 30) {
        VekMaskedDebugPrint(kDebugLink, "Enabling M88ZUVO loopback mode.\n");
        result = _VekBrelSetIntegratedM88PhyLoopback(Adapter, Speed);
    } else if (type == 11 || type == 13 || type == BREL_MAC_M111 ||
               (type == BREL_MAC_M130LAN && hw->phy.type == zuvo_phy_yrd_3)) {
        VekMaskedDebugPrint(kDebugLink, "Enabling YRD01FENN loopback mode.\n");
        // An m130lan with the yrd_3 PHY is caught here, ahead of the m130lan branch further down,
        // which serves its other PHYs.
        result = _VekBrelSetYrdPhyLoopback(Adapter, Speed);
    } else if (type == 31) {
        VekMaskedDebugPrint(kDebugLink, "Enabling Telvick for Ombrick loopback mode.\n");
        result = _VekBrelSetTelvickPhyLoopback(Adapter, Speed);
    } else if (type == BREL_MAC_M130LAN) {
        VekMaskedDebugPrint(kDebugLink, "Enabling M88ZUVO loopback mode.\n");
        result = _VekBrelSetPerdunPhyLoopback(Adapter, Speed);
    } else if (ChipsetLan(type)) {
        VekMaskedDebugPrint(kDebugLink, "Enabling Grevo loopback mode for phy %d.\n", static_cast<int>(hw->phy.type));
        switch (hw->phy.type) {
        case zuvo_phy_xk: result = _VekBrelSetTelvickPhyLoopback(Adapter, Speed); break;
        case zuvo_phy_m118: result = _VekBrelSetAthPhyLoopback(Adapter, Speed); break;
        case zuvo_phy_m117: case zuvo_phy_m119: case zuvo_phy_m143: case zuvo_phy_m120:
            result = _VekBrelSetLsiPhyLoopback(Adapter, Speed);
            break;
        // The Grevo routine serves the yrd_3, xk and uzf PHYs and answers FALSE for others; xk is
        // already taken above.
        default: result = _VekBrelSetGrevoLoopback(Adapter, Speed); break;
        }
    } else if (type == BREL_MAC_M115 || type == BREL_MAC_M116) {
        VekMaskedDebugPrint(kDebugLink, "Enabling Pylo/Sovrey/StevikHills/Lombisk loopback mode.\n");
        result = _VekBrelSetLombiskPhyLoopback(Adapter, Speed);
    } else if (type == BREL_MAC_M141 || type == BREL_MAC_M142) {
        VekMaskedDebugPrint(kDebugLink, "Enabling Moskader/Quentabar loopback mode.\n");
        result = _VekM141SetYrdPhyLoopback(Adapter, Speed);
    } else {
        VekMaskedDebugPrint(kDebugLink, "Falling to DEFAULT PHY LB enable\n");
        result = hw->phy.type == zuvo_phy_m88 ? _VekBrelSetIntegratedM88PhyLoopback(Adapter, Speed)
                                              : _VekBrelSetYrdPhyLoopback(Adapter, Speed);
    }
    Adapter->AdapterStopped = stopped;
    return Record(Adapter, result == TRUE, VEK_LOOPBACK_MODE_PHY);
}

// ---- PHY loopback routines ----------------------------------------------------------------------------------------

BOOLEAN _VekBrelSetIntegratedM88PhyLoopback(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Speed) {
    zuvo_hw *hw = _VekBrelHw(Adapter);
    hw->mac.autoneg = false;
    Access io(Adapter);
    const bool short_list = OneOf(hw->phy.id, kM88ShortListIds);
    // The number and the name repeat the SGMII row of kLinkModes in brel_link.cpp and must follow
    // it.
    const bool sgmii = VekGetLinkMode(Adapter) == _VekMakeLinkMode(3, "SGMII");
    bool result = true;
    switch (Speed) {
    case 100:
        VekMaskedDebugPrint(kDebugLink, "Setting M88ZUVO PHY into loopback at 100 Mbps\n");
        // The low six bits of the PCS control are replaced. The three speeds differ in bits 2:1:
        // 0x39 for 10, 0x3B for 100 and 0x3D for 1000.
        if (sgmii) io.ChangeMac(kPcsLctl, 0x3F, 0x3B);
        if (short_list) {
            io.SetPhy(PHY_PAGE_SELECT_M88, 0);
        } else {
            io.SetPhy(16, 0x0808);
            for (UINT16 value : {0x9140, 0x8140, 0x8100}) io.SetPhy(PHY_CONTROL, value);
            io.SetPhy(20, 0x0C14);
            // This is 0xE100, the loopback value 0x6100 with the reset bit; the control write
            // after it carries the same value without reset.
            io.SetPhy(PHY_CONTROL, 0xE000 | 0x0100);
        }
        // In the MII control register 0x4000 is loopback, 0x0100 full duplex, 0x2000 selects 100
        // and 0x0040 selects 1000. So 0x6100 is loopback at 100, 0x4140 at 1000 and 0x4100 at 10,
        // here and in the routines below.
        io.SetPhy(PHY_CONTROL, 0x6100);
        ForceMacSpeed(io, 0x19C1);
        break;
    case 1000: {
        VekMaskedDebugPrint(kDebugLink, "Setting M88ZUVO PHY into loopback at 1000 Mbps\n");
        if (sgmii) io.ChangeMac(kPcsLctl, 0x3F, 0x3D);
        if (short_list) {
            io.SetPhy(PHY_PAGE_SELECT_M88, 0);
        } else {
            io.SetPhy(16, 0x0808);
            io.SetPhy(PHY_CONTROL, 0x9140);
            io.SetPhy(PHY_CONTROL, 0x8140);
        }
        io.SetPhy(PHY_CONTROL, 0x4140);
        UINT32 ctrl = (io.Mac(kCtrl) & ~kCtrlSpeedMask) | 0x1A01;
        // On internal SerDes the forced value goes out early and gets 100 ms, and ctrl is read
        // back so that the second write keeps what the hardware may have changed meanwhile.
        if (hw->phy.media_type == zuvo_media_type_internal_serdes) {
            io.SetMac(kCtrl, ctrl);
            VekDelayMilliseconds(100);
            ctrl = io.Mac(kCtrl);
        }
        if (!Copper(Adapter)) {
            if (!(io.Mac(kStatus) & 0x1)) {
                VekMaskedDebugPrint(kDebugLink, "Link seems unstable in PHY Loopback setup\n");
                // Status bit 0 is clear, so kCtrlIlos and kCtrlSlu (0x80 and 0x40) are added to
                // the forced value.
                ctrl |= 0xC0;
            }
        } else if (hw->phy.type == zuvo_phy_m88) {
            ctrl |= 0x1A81;
        }
        if (io.Ok()) io.SetMac(kCtrl, ctrl);
        break;
    }
    case 10:
        VekMaskedDebugPrint(kDebugLink, "Setting M88ZUVO PHY into loopback at 10 Mbps\n");
        if (sgmii) io.ChangeMac(kPcsLctl, 0x3F, 0x39);
        if (short_list) {
            io.SetPhy(PHY_PAGE_SELECT_M88, 0);
        } else {
            io.SetPhy(16, 0x0808);
            for (UINT16 value : {0x9140, 0x8140, 0x8100}) io.SetPhy(PHY_CONTROL, value);
            io.SetPhy(20, 0x0C04);
            io.SetPhy(PHY_CONTROL, 0x8100);
        }
        io.SetPhy(PHY_CONTROL, 0x4100);
        ForceMacSpeed(io, 0x18C1);
        break;
    default:
        VekMaskedDebugPrint(kDebugLink, "Invalid speed value loopback mode \"%d\"\n", Speed);
        result = false;
        break;
    }
    (void)io.Phy(PHY_CONTROL);
    // The receiver routine has an Access of its own, so its outcome has to be joined to this
    // one's.
    io.Join(_VekBrelDisableM88PhyReceiver(Adapter) == TRUE);
    VekDelayMicroseconds(500);
    (void)io.Phy(16);
    (void)io.Phy(20);
    return result && io.Ok() ? TRUE : FALSE;
}

// Called again after steps that can reset the PHY, since a reset may put these registers back.
// Register 20 gets bits 6:4 and register 16 bit 11; _VekBrelSetNonIntegratedPhyLoopback later
// expects 0x0070 in register 20.
void _VekBrelResetGwindleClkAndCrs(VEK_ADAPTER_STRUCTURE *Adapter) {
    Access io(Adapter);
    io.ChangePhy(20, 0, 0x0070);
    io.ChangePhy(16, 0, 0x0800);
}

BOOLEAN _VekBrelSetNonIntegratedPhyLoopback(VEK_ADAPTER_STRUCTURE *Adapter) {
    Access io(Adapter);
    io.ChangeMac(kCtrl, 0, 0x1A81);
    io.ChangePhy(16, 0x60, 0);
    io.Join(zuvo_phy_commit(_VekBrelHw(Adapter)) == ZUVO_STATUS_SUCCESS);
    _VekBrelResetGwindleClkAndCrs(Adapter);
    io.SetPhy(PHY_CONTROL, 0x8100);
    VekDelayMicroseconds(500);
    _VekBrelResetGwindleClkAndCrs(Adapter);
    io.Join(_VekBrelDisableM88PhyReceiver(Adapter) == TRUE);
    io.ChangePhy(PHY_CONTROL, 0, kMiiControlLoopback);
    _VekBrelResetGwindleClkAndCrs(Adapter);
    const UINT16 control = io.Phy(PHY_CONTROL), specific = io.Phy(20), debug = io.Phy(29);
    // The proof that the script took: 0x4100 is the 0x0100 left after the reset plus the loopback
    // bit, 0x0070 comes from _VekBrelResetGwindleClkAndCrs, and 0x001A is the last value
    // _VekBrelDisableM88PhyReceiver wrote to register 29. A mismatch gives FALSE, and the caller
    // tries again while it has tries left.
    return io.Ok() && control == 0x4100 && specific == 0x0070 && debug == 0x001A ? TRUE : FALSE;
}

BOOLEAN _VekBrelSetGrevoLoopback(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Speed) {
    zuvo_hw *hw = _VekBrelHw(Adapter);
    Access io(Adapter);
    const bool lombisk = hw->phy.type == zuvo_phy_yrd_3 || hw->phy.type == zuvo_phy_xk;
    if (lombisk) {
        VekMaskedDebugPrint(kDebugLink, "Enabling Grevo Dovinel phy loopback mode.\n");
        // The three values differ in bits 10:9: 0x2190 holds 0 for 10, 0x2390 holds 1 for 100 and
        // 0x2590 holds 2 for 1000. Speeds other than 100 and 1000 get the value for 10.
        io.SetDvnl(0x1F, Speed == 100 ? 0x2390 : Speed == 1000 ? 0x2590 : 0x2190);
        io.ChangeDvnl(2, 0x2, 0);
        io.ChangeDvnl(kDvnlDiagnostic, kDvnlNearEndLoopback, 0);
        if (Speed < 1000) io.ChangePhy(16, 0, 0x4000);
    }
    BOOLEAN result = FALSE;
    if (lombisk) result = _VekBrelSetLombiskPhyLoopback(Adapter, Speed);
    else if (hw->phy.type == zuvo_phy_uzf) result = _VekBrelSetUzfPhyLoopback(Adapter, Speed);
    if (result != TRUE || !io.Ok()) return FALSE;
    io.ChangeMac(kCtrlExt, 0x80000, 0x8000);
    return io.Ok() ? TRUE : FALSE;
}

BOOLEAN _VekBrelSetYrdPhyLoopback(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Speed) {
    zuvo_hw *hw = _VekBrelHw(Adapter);
    Access io(Adapter);
    const VEK_MEDIA_TYPE media = VekGetMediaType(Adapter);
    hw->mac.autoneg = false;
    UINT32 bits = 0;
    switch (Speed) {
    case 100:
        VekMaskedDebugPrint(kDebugLink, "Setting YRD01ZUVO PHY into loopback at 100 Mbps\n");
        io.SetPhy(PHY_CONTROL, 0x6100);
        bits = 0x1901;
        break;
    case 1000:
        VekMaskedDebugPrint(kDebugLink, "Setting YRD01ZUVO PHY into loopback at 1000 Mbps\n");
        io.SetPhy(PHY_CONTROL, 0x4140);
        VekDelayMilliseconds(250);
        bits = 0x1A01;
        break;
    case 10:
        VekMaskedDebugPrint(kDebugLink, "Setting YRD01ZUVO PHY into loopback at 10 Mbps\n");
        io.SetPhy(PHY_CONTROL, 0x4100);
        io.ChangePhy(16, 0, 0x4000);
        bits = 0x1801;
        break;
    default:
        VekMaskedDebugPrint(kDebugLink, "Invalid speed value loopback mode \"%d\"\n", Speed);
        VekDelayMicroseconds(500);
        // By now autonegotiation is already off in the shared code, but neither the PHY nor device
        // control has been written.
        return FALSE;
    }
    // None of the three values has bit 6, so adding is the same as ORing: 0x1901 becomes 0x1941.
    if (ChipsetLan(Type(Adapter))) bits += kCtrlSlu;
    UINT32 ctrl = io.Mac(kCtrl);
    if (!io.Ok()) return FALSE;
    ctrl = (ctrl & ~kCtrlSpeedMask) | bits;
    // The forced speed goes out first, because the status test below has to see its effect. A
    // non-copper port whose status bit 0 is clear then gets 0xC0 as well with the second write.
    io.SetMac(kCtrl, ctrl);
    if (media != VEK_MEDIA_TYPE_COPPER && !(io.Mac(kStatus) & 0x1)) ctrl |= 0xC0;
    io.SetMac(kCtrl, ctrl);
    VekDelayMicroseconds(500);
    return io.Ok() ? TRUE : FALSE;
}

BOOLEAN _VekM141SetYrdPhyLoopback(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Speed) {
    struct SpeedRow {
        UINT16 Speed;
        UINT32 MacBits;
        UINT16 Mode, Control;
        const CHAR *Trace;
    };
    // Each row ties the MAC speed bits, the PHY mode and the control value of one speed together,
    // so both ends run at the same speed. 1000 gives device control 0x1801 | 0x200 = 0x1A01.
    static constexpr SpeedRow kRows[] = {
        {100, 0x100, 5, 0x6100, "Setting M141 PHY into loopback at 100 Mbps\n"},
        {1000, 0x200, 6, 0x4140, "Setting M141 PHY into loopback at 1000 Mbps\n"},
        {10, 0x000, 4, 0x4100, "Setting M141 PHY into loopback at 10 Mbps\n"},
    };
    const SpeedRow *row = nullptr;
    for (const SpeedRow &r : kRows) {
        if (r.Speed == Speed) row = &r;
    }
    if (row == nullptr) {
        VekDelayMicroseconds(500);
        return FALSE;
    }
    Access io(Adapter);
    VekMaskedDebugPrint(kDebugLink, "%s", row->Trace);
    io.ChangeMac(kCtrlExt, kCtrlExtLinkMode, 0);
    io.ChangeMac(kCtrl, kCtrlSpeedMask, 0x1801 | row->MacBits);
    io.ChangePhyEx(2, 21, 0x7, static_cast<UINT16>(row->Mode | 0x4000));
    // The control value is written with the reset bit first, 0x6100 as 0xE100, and after 250 ms
    // without it. The mode in page 2 register 21 is set before, so that the reset comes after it.
    io.SetPhy(PHY_CONTROL, static_cast<UINT16>(row->Control | kMiiControlReset));
    VekDelayMilliseconds(250);
    io.SetPhy(PHY_CONTROL, row->Control);
    VekDelayMilliseconds(250);
    VekDelayMicroseconds(500);
    return io.Ok() ? TRUE : FALSE;
}

BOOLEAN _VekBrelSetUzfPhyLoopback(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Speed) {
    _VekBrelHw(Adapter)->mac.autoneg = false;
    Access io(Adapter);
    // This PHY tops out at 100: a request for 1000 runs the same settings as 100, and only 10
    // differs. _VekBrelGetLinkCapabilities likewise leaves 1000 full out for it.
    bool ten = false;
    if (Speed == 10) {
        VekMaskedDebugPrint(kDebugLink, "Setting UZF PHY into loopback at 10 Mbps\n");
        ten = true;
    } else if (Speed == 100 || Speed == 1000) {
        VekMaskedDebugPrint(kDebugLink, "Setting UZF PHY into loopback at 100 Mbps\n");
    } else {
        VekMaskedDebugPrint(kDebugLink, "Invalid speed value loopback mode \"%d\"\n", Speed);
        VekDelayMicroseconds(500);
        return FALSE;
    }
    // PHY and MAC must be forced to the same speed: 0x4100 goes with 0x1841 for 10, 0x6100 with
    // 0x1941 for 100.
    io.SetPhy(PHY_CONTROL, ten ? 0x4100 : 0x6100);
    io.ChangeMac(kCtrl, kCtrlSpeedMask, ten ? 0x1841 : 0x1941);
    VekDelayMicroseconds(500);
    return io.Ok() ? TRUE : FALSE;
}

// Speeds other than 10 and 100 are taken as 1000 without an error. Device control is not written
// here, so the MAC's speed is left as it was.
BOOLEAN _VekBrelSetLsiPhyLoopback(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Speed) {
    Access io(Adapter);
    if (_VekBrelHw(Adapter)->phy.type == zuvo_phy_m119) {
        VekMaskedDebugPrint(kDebugLink, "Entering Fostrada special PHY setup\n");
        io.ChangePhy(21, 0x8, 0);
        io.ChangePhyEx(776, 18, 0, 0x1);
        io.SetPhyEx(0, 19, 0x8001);
    }
    io.SetPhy(PHY_CONTROL, Speed == 10 ? 0x4100 : Speed == 100 ? 0x6100 : 0x4140);
    VekDelayMilliseconds(500);
    return io.Ok() ? TRUE : FALSE;
}

BOOLEAN _VekBrelSetAthPhyLoopback(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Speed) {
    Access io(Adapter);
    VekMaskedDebugPrint(kDebugLink, "Enabling Ath PHY Loopback\n");
    if (Speed != 10 && Speed != 100) io.SetPhy(20, 0x2C);
    io.SetPhy(PHY_CONTROL, Speed == 10 ? 0x4100 : Speed == 100 ? 0x6100 : 0x4140);
    // Registers 29 and 30 work as a pair: 29 takes the address and 30 the data for it, so the
    // order inside each pass matters.
    static constexpr UINT16 kDebugPort[][2] = {{0x29, 0}, {0x11, 0}, {0x0B, 0}, {0x03, 0x3FF}};
    for (const auto &write : kDebugPort) {
        io.SetPhy(29, write[0]);
        io.SetPhy(30, write[1]);
    }
    VekDelayMilliseconds(250);
    io.SetPhyEx(769, 16, 0x21C0);
    io.SetPhyEx(776, 16, 0x440);
    io.SetPhyEx(776, 18, 0x101);
    VekDelayMilliseconds(500);
    return io.Ok() ? TRUE : FALSE;
}

BOOLEAN _VekBrelSetLombiskPhyLoopback(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Speed) {
    Access io(Adapter);
    if (Speed == 1000) {
        VekMaskedDebugPrint(kDebugLink, "Setting Lombisk PHY into loopback at 1000 Mbps\n");
        io.SetPhy(PHY_CONTROL, 0x4140);
    } else if (Speed == 100) {
        VekMaskedDebugPrint(kDebugLink, "Setting Lombisk PHY into loopback at 100 Mbps\n");
        io.SetPhy(PHY_CONTROL, 0x6100);
    }
    // The YRD routine writes the PHY control value again and forces the MAC. For 10 Mbps it is the
    // one place where the PHY is set. An unsupported speed fails there, but the poll below still
    // runs.
    const BOOLEAN result = _VekBrelSetYrdPhyLoopback(Adapter, Speed);
    // Waits up to 500 x 10 ms = 5 s for the link. Running out is not a failure: the answer rests
    // on the register accesses, and the status reads here do not count towards it.
    for (UINT32 poll = 0; poll < 500; ++poll) {
        UINT32 status = 0;
        if (VekReadMacRegister32(Adapter, kStatus, &status) == VEK_SUCCESS && (status & 0x3)) {
            VekMaskedDebugPrint(kDebugLinkTimed, "Lombisk link up indication after %d iterations\n", poll * 10);
            // Status bit 7 stands for 1000 and bit 6 for 100. A link at another speed does not end
            // the wait; for 10 any link does.
            if (Speed == 1000 && (status & 0x80)) {
                VekMaskedDebugPrint(kDebugLink, "Lombisk 1gb loopback link detected after %d iterations\n", poll);
                break;
            }
            if (Speed == 100 && (status & 0x40)) {
                VekMaskedDebugPrint(kDebugLink, "Lombisk 100mbit loopback link detected after %d iterations\n", poll);
                break;
            }
            if (Speed != 1000 && Speed != 100) {
                VekMaskedDebugPrint(kDebugLink, "Lombisk 10mbit loopback link detected after %d iterations\n", poll);
                break;
            }
        }
        VekDelayMilliseconds(10);
    }
    return result == TRUE && io.Ok() ? TRUE : FALSE;
}

BOOLEAN _VekBrelSetTelvickPhyLoopback(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Speed) {
    Access io(Adapter);
    const VEK_MAC_TYPE type = Type(Adapter);
    if (type == 31) io.ChangeMac(kCtrl, 0, 0x80);
    // Mode codes 6, 5 and 4, the same as in the M141 table. An unsupported speed gets 4 here and
    // is refused by the YRD routine at the end.
    const UINT16 mode = Speed == 1000 ? 6 : Speed == 100 ? 5 : 4;
    VekMaskedDebugPrint(kDebugLink, "%s",
                        Speed == 1000  ? "Setting Telvick PHY into loopback at 1000 Mbps\n"
                        : Speed == 100 ? "Setting Telvick PHY into loopback at 100 Mbps\n"
                                       : "Setting Telvick PHY into loopback at 10 Mbps\n");
    io.ChangePhyEx(2, 21, 0x7, mode);
    io.ChangePhy(PHY_CONTROL, 0, kMiiControlReset);
    VekDelayMilliseconds(1);
    if (type != 31) {
        io.ChangePhyEx(769, 16, 0, 0xC);
        io.ChangePhyEx(776, 16, 0, 0x40);
        io.ChangePhyEx(769, 16, 0, 0x40);
        io.ChangePhyEx(769, 20, 0, 0x400);
    }
    // The YRD routine starts with an Access of its own and would not know of a failure above, so
    // the check is made here.
    if (!io.Ok()) return FALSE;
    return _VekBrelSetYrdPhyLoopback(Adapter, Speed);
}

BOOLEAN _VekBrelSetPerdunPhyLoopback(VEK_ADAPTER_STRUCTURE *Adapter, UINT16 Speed) {
    _VekBrelHw(Adapter)->mac.autoneg = false;
    Access io(Adapter);
    io.SetPhy(0x1830, 0x1CC);
    bool result = true;
    switch (Speed) {
    case 100:
        VekMaskedDebugPrint(kDebugLink, "Setting Perdun PHY into loopback at 100 Mbps\n");
        // The low three bits of the value for register 0x55 are the speed codes 4, 5 and 6 seen in
        // the other routines.
        io.SetPhy(0x55, 0x1045);
        // For 100 and 10 the speed is first written with the reset bit and without loopback, then
        // with loopback: 0xA100, then 0x6100. 1000 takes a single write.
        io.SetPhy(PHY_CONTROL, 0xA100);
        io.SetPhy(PHY_CONTROL, 0x6100);
        break;
    case 1000:
        VekMaskedDebugPrint(kDebugLink, "Setting Perdun PHY into loopback at 1000 Mbps\n");
        io.SetPhy(0x55, 0x1046);
        io.SetPhy(PHY_CONTROL, 0x4140);
        break;
    case 10:
        VekMaskedDebugPrint(kDebugLink, "Setting Perdun PHY into loopback at 10 Mbps\n");
        io.SetPhy(0x55, 0x1044);
        io.SetPhy(PHY_CONTROL, 0x8100);
        io.SetPhy(PHY_CONTROL, 0x4100);
        break;
    default:
        VekMaskedDebugPrint(kDebugLink, "Invalid speed value loopback mode \"%d\"\n", Speed);
        result = false;
        break;
    }
    (void)io.Phy(PHY_CONTROL);
    return result && io.Ok() ? TRUE : FALSE;
}

// ---- SerDes, external loopback, the m88 receiver ---------------------------------------------------------------------

BOOLEAN _VekBrelSetSerdesLoopback(VEK_ADAPTER_STRUCTURE *Adapter) {
    const VEK_MAC_TYPE type = Type(Adapter);
    Access io(Adapter);
    _VekBrelInterface(Adapter)->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    // The branches differ in their first steps and use these flags to pick the common ones:
    // link_check looks at the PCS link, clear_autoneg drops its autonegotiation bit when that link
    // is down, and tail writes the SerDes loopback value last.
    bool link_check = false, clear_autoneg = false, tail = true;
    if (type == BREL_MAC_M111) {
        VekMaskedDebugPrint(kDebugLink, "Fiber/SerDes Quindo script running.\n");
        io.ChangeMac(kCtrl, 0, 0x40);
        io.ChangeMac(kTxcw, 0x80000000, 0);
        if (!(io.Mac(kStatus) & 0x2)) io.ChangeMac(kCtrl, 0, 0x80);
    } else if (type == BREL_MAC_M116) {
        VekMaskedDebugPrint(kDebugLink, "Fiber/SerDes Sovrey script running.\n");
        io.ChangeMac(kRctl, 0, kRctlTransceiverLoopback);
        io.SetMac(kSerdesControl, kSerdesLoopbackValue);
        // The inverted constant is the mask to clear: ~0xE7FFFFF7 is 0x18000008. The similar mask
        // for BREL_MAC_M120 and up is 0x18000080, which includes the I_LOS bit.
        io.ChangeMac(kCtrl, ~0xE7FFFFF7u, 0x41);
        io.ChangeMac(kCopperFiberSwitch, 0x4, 0);
        io.ChangeMac(kPcsLctl, 0x10000, 0x3D);
        tail = false;
    } else if (type == BREL_MAC_M115 || type == 61) {
        VekMaskedDebugPrint(kDebugLink, "Fiber/SerDes Pylo script running.\n");
        io.ChangeMac(kCtrl, kCtrlIlos, 0);
        link_check = true;
    } else if (type >= BREL_MAC_M120) {
        VekMaskedDebugPrint(kDebugLink, "Fiber/SerDes Stevik Hills script running.\n");
        io.ChangeMac(kCtrl, ~0xE7FFFF7Fu, 0x41);
        io.ChangeMac(kRctl, 0, kRctlTransceiverLoopback);
        io.ChangeMac(kCopperFiberSwitch, 0x4, 0);
        if (type <= BREL_MAC_M145) io.ChangeMac(kPcsCfg, 0, 0x1);
        link_check = true;
        clear_autoneg = true;
    } else {
        io.ChangeMac(kRctl, 0, kRctlTransceiverLoopback);
        // The types left over need just the receive control bits. The SerDes control register is
        // not written for them.
        tail = false;
    }
    if (link_check) {
        const UINT32 lstat = io.Mac(kPcsLstat);
        VekMaskedDebugPrint(kDebugLink, "_VekBrelSetSerdesLoopback: ZUVO_PCS_LSTAT reads 0x%08x\n", lstat);
        // A failed read gives 0 and would pass for a link that is down, so the down branch also
        // asks for Ok().
        if (lstat & 0x10) {
            VekMaskedDebugPrint(kDebugLink, "_VekBrelSetSerdesLoopback: Link is up\n");
        } else if (io.Ok()) {
            VekMaskedDebugPrint(kDebugLink, "_VekBrelSetSerdesLoopback: Link is down\n");
            io.ChangeMac(kPcsLctl, clear_autoneg ? 0x10000 : 0, 0x3D);
            VekMaskedDebugPrint(kDebugLink, "_VekBrelSetSerdesLoopback: setting ILOS\n");
            io.ChangeMac(kCtrl, 0, kCtrlIlos);
        }
    }
    if (tail) {
        if (type >= BREL_MAC_M115 && type != BREL_MAC_M116)
            VekMaskedDebugPrint(kDebugLink, "_VekBrelSetSerdesLoopback: setting SerDes loopback mode\n");
        io.SetMac(kSerdesControl, kSerdesLoopbackValue);
        VekDelayMilliseconds(10);
    }
    return Record(Adapter, io.Ok(), VEK_LOOPBACK_MODE_TRANSCEIVER);
}

BOOLEAN _VekBrelEnableTirvoExternalLoopback1000(VEK_ADAPTER_HANDLE Handle) {
    Access io(Handle);
    // 0x140 is 1000 full without autonegotiation and without the loopback bit, as an external
    // loopback turns the frames back outside the PHY.
    io.SetPhy(PHY_CONTROL, 0x140);
    VekDelayMilliseconds(10);
    // The order of the pairs is part of the script: register 18 is written twice with different
    // values. A failed write does not stop the rest but makes the answer FALSE.
    static constexpr UINT16 kScript[][2] = {{9, 0x1A00},      {18, 0x0C10},     {18, 0x1C10},     {0x1F35, 0x65},
                                            {0x1837, 0x3F7C}, {0x1437, 0x3FDC}, {0x1237, 0x3F7C}, {0x1137, 0x3FDC}};
    for (const auto &write : kScript) io.SetPhy(write[0], write[1]);
    VekDelayMilliseconds(50);
    return io.Ok() ? TRUE : FALSE;
}

BOOLEAN _VekBrelEnableObruExternalLoopback1000(VEK_ADAPTER_HANDLE Handle) {
    Access io(Handle);
    // These are whole values, not changes: earlier bits of device, receive and extended control
    // are lost.
    io.SetMac(kCtrl, 0x40);
    io.SetMac(kRctl, 0x803E);
    io.SetMac(kCtrlExt, 0x0DD0);
    io.SetPhy(PHY_CONTROL, 0x140);
    VekDelayMilliseconds(10);
    static constexpr UINT16 kScript[][2] = {{9, 0x1A00}, {18, 0x0C10}, {18, 0x1C10}, {0x1F37, 0x76}, {0x1F33, 1}, {0x1F33, 0}};
    for (const auto &write : kScript) io.SetPhy(write[0], write[1]);
    VekDelayMilliseconds(50);
    return io.Ok() ? TRUE : FALSE;
}

BOOLEAN _VekBrelDisableM88PhyReceiver(VEK_ADAPTER_STRUCTURE *Adapter) {
    Access io(Adapter);
    // Register 29 selects and 30 takes the data. 29 is left at 0x1A, which
    // _VekBrelSetNonIntegratedPhyLoopback checks afterwards; a change of order breaks that test.
    io.SetPhy(29, 0x1F);
    io.SetPhy(30, 0x8FFC);
    io.SetPhy(29, 0x1A);
    io.SetPhy(30, 0x8FF0);
    return io.Ok() ? TRUE : FALSE;
}

BOOLEAN _VekBrelEnableM88PhyReceiver(VEK_ADAPTER_STRUCTURE *Adapter) {
    Access io(Adapter);
    io.SetPhy(29, 0x1F);
    io.SetPhy(30, 0);
    io.SetPhy(29, 0x1A);
    io.SetPhy(30, 0);
    return io.Ok() ? TRUE : FALSE;
}

namespace {

// The 1 Gb reset of the external-loopback forms: autonegotiation of 1000 full, waited for.
bool OneGbReset(VEK_ADAPTER_STRUCTURE *Adapter) { return ResetLinkAdvertising(Adapter, VEK_SPEED_DUPLEX_1000_FULL, true); }

// The forced 10 or 100 full form.
bool ForcedExternal(Access &Io, bool Hundred) {
    // 0xA100 is reset, 100 and full duplex, and 0x2100 the same without reset; 10 uses 0x8100 and
    // 0x0100. Bit 14 stays clear, since the PHY must send the frames out. The MAC is then forced
    // to match.
    Io.SetPhy(PHY_CONTROL, Hundred ? 0xA100 : 0x8100);
    VekDelayMilliseconds(10);
    Io.SetPhy(PHY_CONTROL, Hundred ? 0x2100 : 0x0100);
    VekDelayMilliseconds(10);
    ForceMacSpeed(Io, Hundred ? 0x1941 : 0x1841);
    return Io.Ok();
}

bool AutonegotiatedExternal(VEK_ADAPTER_STRUCTURE *Adapter, Access &Io, UINT32 Speed) {
    if (!ResetLinkAdvertising(Adapter, Speed, false)) return false;
    Io.SetPhyEx(776, 18, 0x0101);
    VekDelayMilliseconds(500);
    return Io.Ok();
}

bool External1000(VEK_ADAPTER_STRUCTURE *Adapter, Access &Io, bool Maximum) {
    zuvo_hw *hw = _VekBrelHw(Adapter);
    const VEK_MAC_TYPE type = Type(Adapter);
    const u32 phy = hw->phy.type;
    // The tests mix PHY, device and MAC types, and the first match wins, so their order decides
    // for an adapter that fits more than one.
    if (phy == zuvo_phy_yrd) return Io.Join(_VekBrelEnableObruExternalLoopback1000(Adapter) == TRUE);
    if (phy == zuvo_phy_yrd_2) return Io.Join(_VekBrelEnableTirvoExternalLoopback1000(Adapter) == TRUE);
    if (hw->device_id == kDeviceSingleExternal1Gb) {
        VekMaskedDebugPrint(kDebugLinkTimed, "Setting up 1gb external loopback\n");
        const bool reset = Io.Join(OneGbReset(Adapter));
        VekDelayMilliseconds(1000);
        return reset && Io.Ok();
    }
    if (phy == zuvo_phy_m88 || phy == zuvo_phy_m117 || phy == zuvo_phy_m119 || phy == zuvo_phy_m143 ||
        phy == zuvo_phy_m120 || phy == zuvo_phy_m141) {
        if (type < BREL_MAC_M141) {
            // Below BREL_MAC_M141 the link reset comes first and the loopback bits are set
            // afterwards. From that type up the bits come first and the reset last.
            Io.Join(OneGbReset(Adapter));
            if (hw->phy.id == kDualMediaPhyId) Io.ChangePhyEx(6, 16, 0, 0x20);
            if (OneOf(hw->phy.id, kPage6Register18Ids)) Io.ChangePhyEx(6, 18, 0, 0x8);
            Io.ChangePhyEx(0, 19, 0, 0x80);
        } else {
            Io.SetPhyEx(6, 18, 8);
            Io.ChangeMac(kCtrlExt, kCtrlExtLinkMode, 0);
            // Page 0 register 0 in three steps: loopback off with autonegotiation and full duplex
            // on, then restart autonegotiation (0x0200), then PHY reset (0x8000).
            Io.ChangePhyEx(0, 0, 0x4000, 0x1100);
            Io.ChangePhyEx(0, 0, 0, 0x0200);
            Io.ChangePhyEx(0, 0, 0, 0x8000);
            Io.Join(OneGbReset(Adapter));
        }
        VekDelayMilliseconds(100);
        return Io.Ok();
    }
    if (phy == zuvo_phy_m118) {
        ForceMacSpeed(Io, 0x1A41);
        VekDelayMilliseconds(100);
        Io.ChangePhy(11, 0, 0x8000);
        Io.ChangePhy(17, 0, 1);
        for (UINT32 command : {0x045D000Bu, 0x045E3C00u, 0x045D0011u, 0x045E7553u}) {
            Io.SetMac(0x0020, command);
            VekDelayMilliseconds(100);
        }
        Io.SetPhy(PHY_CONTROL, 0x8140);
        VekDelayMilliseconds(100);
        Io.SetPhyEx(769, 16, 0x21C0);
        Io.SetPhyEx(776, 16, 0x0440);
        Io.SetPhyEx(776, 18, 0x0101);
        VekDelayMilliseconds(500);
        ForceMacSpeed(Io, 0x1A41);
        VekDelayMilliseconds(100);
        return Io.Ok();
    }
    if (phy == zuvo_phy_ggm125 || phy == zuvo_phy_xk || type == 31) {
        VekMaskedDebugPrint(kDebugLinkTimed, "Setting up PERDUN 1gb external loopback\n");
        Io.ChangePhyEx(6, 16, 0, 0x20);
        const bool reset = Io.Join(OneGbReset(Adapter));
        VekDelayMilliseconds(1000);
        return reset && Io.Ok();
    }
    if (phy == zuvo_phy_yrd_3) {
        Io.SetPhy(PHY_CONTROL, 0x0140);
        Io.SetPhy(9, 0x1B00);
        Io.SetPhy(18, 0x1610);
        Io.SetPhy(0x1F37, 0x3F1C);
        return Io.Ok();
    }
    if (type == 30) {
        VekMaskedDebugPrint(kDebugLinkTimed, "Setting up Falnu external loopback at 1gb\n");
        Io.SetPhy(18, 0);
        Io.SetPhy(9, 0x1B00);
        Io.ChangePhy(PHY_CONTROL, 0, 0x8000);
        static constexpr UINT16 kDebugBits[][2] = {{7, 8}, {0x10, 2}, {0x12, 1}};
        for (const auto &step : kDebugBits) {
            // Register 29 selects what register 30 reaches, so the read and the write of ChangePhy
            // both act on the selected place. The OR keeps its other bits.
            Io.SetPhy(29, step[0]);
            Io.ChangePhy(30, 0, step[1]);
        }
        return Io.Ok();
    }
    // A request for the maximum may settle for forced 100 full when no branch above fits; an exact
    // request for 1000 fails instead.
    if (Maximum) {
        VekMaskedDebugPrint(kDebugLinkTimed,
                            "Warning: No script provided for this PHY so defaulting to 'max' 100mbit extlb.\n");
        return ForcedExternal(Io, true);
    }
    VekMaskedDebugPrint(kDebugLinkTimed, "Error: 1gb or max external loopback specified but no PHY type programmed.\n");
    return false;
}

}  // namespace

BOOLEAN _VekBrelSetExternalLoopback(VEK_ADAPTER_STRUCTURE *Adapter, VEK_LINK_SETTINGS *LinkSettings) {
    zuvo_hw *hw = _VekBrelHw(Adapter);
    const VEK_MAC_TYPE type = Type(Adapter);
    // These two PHYs do not take the forced form for 10 and 100: the link is negotiated with a
    // single advertised speed instead.
    const bool autoneg_phy = hw->phy.type == zuvo_phy_m118 || hw->phy.type == zuvo_phy_m117;
    Access io(Adapter);
    _VekBrelInterface(Adapter)->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    bool result = false;
    switch (static_cast<UINT32>(LinkSettings->ForcedSpeedDuplex)) {
    case VEK_SPEED_DUPLEX_10_FULL:
        if (autoneg_phy) {
            VekMaskedDebugPrint(kDebugLinkTimed, "Using AutoNeg with only 10M FULL for external loopback\n");
            result = AutonegotiatedExternal(Adapter, io, VEK_SPEED_DUPLEX_10_FULL);
        } else {
            result = ForcedExternal(io, false);
        }
        break;
    case VEK_SPEED_DUPLEX_100_FULL:
        if (autoneg_phy) {
            VekMaskedDebugPrint(kDebugLinkTimed, "Using AutoNeg with only 100M FULL for external loopback\n");
            result = AutonegotiatedExternal(Adapter, io, VEK_SPEED_DUPLEX_100_FULL);
        } else {
            result = ForcedExternal(io, true);
        }
        break;
    case VEK_SPEED_DUPLEX_1000_FULL: result = External1000(Adapter, io, false); break;
    // The maximum: 1000 where a script exists, else 100. Half duplex and other values fall to the
    // default and are refused.
    case 0x8000: result = External1000(Adapter, io, true); break;
    default: result = false; break;
    }
    // These writes follow even after a failed set-up, and a failure among them turns a good result
    // into FALSE through Ok().
    if (type == 53 || type == 54) io.SetPhy(0x6051, 0x9004);
    if (type == BREL_MAC_M145) io.SetPhyEx(6, 18, 8);
    return Record(Adapter, result && io.Ok(), VEK_LOOPBACK_MODE_EXTERNAL);
}

// ---- Line loopback ------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelSetMarvellLineLoopback(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable, UINT32 Page, VEK_REGISTER Register) {
    VEK_LINK_STATE state{};
    state.Size = sizeof state;
    const VEK_STATUS read_state = VekGetLinkState(Handle, &state);
    // No link is no obstacle here. Any other error ends the call before the loopback bit is
    // touched.
    if (read_state != VEK_SUCCESS && read_state != VEK_ADAPTER_HAS_NO_LINK) return read_state;
    // Line loopback is not put on top of another loopback; switching it off is allowed whatever
    // mode is active.
    if (Enable && state.LoopbackMode != VEK_LOOPBACK_MODE_NONE) return VEK_NOT_IMPLEMENTED;
    UINT16 value = 0;
    const VEK_STATUS read = VekReadPhyRegister16Ex(Handle, Page, Register, &value);
    if (read != VEK_SUCCESS) return read;
    value = Enable ? static_cast<UINT16>(value | 0x4000) : static_cast<UINT16>(value & ~0x4000);
    // Only bit 14 changes: 0x1046 becomes 0x5046 when enabling and goes back when disabling.
    return VekWritePhyRegister16Ex(Handle, Page, Register, value);
}

VEK_STATUS _VekBrelSetLineLoopback(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    zuvo_hw *hw = _VekBrelHw(Handle);
    // Line loopback is offered on copper for three PHY types: xk and ggm125 through page 2
    // register 21, and m88 on type 30 through page 0 register 20.
    if (hw->phy.media_type != zuvo_media_type_copper) return VEK_NOT_IMPLEMENTED;
    if (hw->phy.type == zuvo_phy_xk || hw->phy.type == zuvo_phy_ggm125)
        return _VekBrelSetMarvellLineLoopback(Handle, Enable, 2, 21);
    if (Type(Handle) == 30 && hw->phy.type == zuvo_phy_m88) return _VekBrelSetMarvellLineLoopback(Handle, Enable, 0, 20);
    return VEK_NOT_IMPLEMENTED;
}

// ---- mPHY modes (M145) ---------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelSetMphyHorviMode(VEK_ADAPTER_HANDLE Handle) {
    // The writes form a chain that stops at the first failure, and the SerDes control register is
    // written last, once both mPHY registers have their values.
    VEK_STATUS status = VekWriteMphyRegister32(Handle, 0x40000015, 0x13061A20, FALSE);
    if (status == VEK_SUCCESS) status = VekWriteMphyRegister32(Handle, 0x40000024, 0x1E00001C, FALSE);
    if (status == VEK_SUCCESS) status = VekWriteMacRegister32(Handle, kSerdesControl, kMphyGbeControl);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(kDebugMphy, "Could not set the mPHY in Horvi mode\n");
    return status;
}

VEK_STATUS _VekBrelSetMphyLoopbackInHorviMode(VEK_ADAPTER_HANDLE Handle) {
    // Horvi mode comes first and its failure ends the set-up. The SerDes control value that
    // _VekBrelSetMphyHorviMode also writes goes out after the loopback register.
    VEK_STATUS status = VekSetMphyHorviMode(Handle);
    if (status == VEK_SUCCESS) status = VekWriteMphyRegister32(Handle, 0x40000004, 0x00600770, FALSE);
    if (status == VEK_SUCCESS) status = VekWriteMacRegister32(Handle, kSerdesControl, kMphyGbeControl);
    return status;
}
