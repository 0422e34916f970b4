// Module 0's link: media and SFP type, link capabilities, the link modes of the newer controllers, the pause
// time, the link-change indication, the PHY address and page decoding, the translation between the library's
// link settings and the shared code, the link state, link reset, and reading the loopback mode back (setting it
// is brel_loopback.cpp's).
#include <cstring>

#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "veklink.h"
#include "vekmemory.h"
#include "vekos.h"
#include "zuvo_osdep.h"

namespace {

constexpr UINT32 kDebugLink = 0x1000, kDebugLinkState = 0x2000, kDebugMedia = 0x2000;
constexpr UINT32 kDebugSharedCode = 0x40;

constexpr VEK_REGISTER kCtrl = 0x0000, kStatus = 0x0008, kEecd = 0x0010, kCtrlExt = 0x0018, kCopperFiberSwitch = 0x0034,
                       kIcr = 0x00C0, kFcttv = 0x0170, kRctl = 0x0100, kPcsLctl = 0x4208;
constexpr UINT32 kIcrLinkStatusChange = 0x4;
// Bits 23:22 of the extended control register hold one of four codes: 00 copper, 01 1000BASE-KX,
// 10 SGMII, 11 SerDes. Copper needs no constant, because clearing the mask already gives its code.
constexpr UINT32 kLinkModeMask = 0x00C00000, kLinkModeSgmii = 0x00800000, kLinkModeSerdes = 0x00C00000,
                 kLinkMode1000BaseKx = 0x00400000;
constexpr UINT32 kCtrlExtBit10 = 0x400, kCtrlExtBit6 = 0x40;
constexpr UINT32 kCopperFiberSelectSerdes = 0x4;
constexpr UINT32 kPcsLctlAnEnable = 0x10000, kPcsLctlAnTimeout = 0x40000;
constexpr UINT32 kCtrlSerdesMode = 0x80, kCtrl1000BaseKx = 0xA40;
constexpr UINT32 kEecdNvmPresent = 0x100;
// Bits 7:6 must be compared as a whole field. Transceiver loopback is 0xC0 and contains the MAC
// loopback bit 0x40, so a plain bit test would take a transceiver loopback for a MAC one.
constexpr UINT32 kRctlLoopbackMask = 0xC0, kRctlMacLoopback = 0x40, kRctlTransceiverLoopback = 0xC0;
constexpr UINT16 kMiiStatusLink = 0x0004, kMiiControlLoopback = 0x4000;
constexpr UINT16 kSfpFlags100BaseFx = 0x20;

// Link modes of the family, registered with their names.
struct LinkModeName {
    VEK_LINK_MODE Mode;
    const CHAR *Name;
};
constexpr LinkModeName kLinkModes[] = {{0, "Unknown"}, {2, "Copper"}, {3, "SGMII"}, {4, "SerDes"},
                                       {5, "1000BASE-KX"}, {26, "2500BASE-KX"}};
// These are positions in kLinkModes, not mode numbers: kModeCopper is 1 and picks the row with
// Mode 2, kMode2500BaseKx is 5 and picks Mode 26. A row added to the table needs its enumerator at
// the same position, or the ones after it name the wrong mode.
enum : UINT32 { kModeUnknown, kModeCopper, kModeSgmii, kModeSerdes, kMode1000BaseKx, kMode2500BaseKx };

VEK_LINK_MODE LinkMode(UINT32 Which) { return _VekMakeLinkMode(kLinkModes[Which].Mode, kLinkModes[Which].Name); }

// The two backplane devices of the M145 generation (MAC type 67).
constexpr UINT16 kDevice1GbBackplane = BREL_DEV_ID_M145_BACKPLANE, kDevice2500Backplane = BREL_DEV_ID_M145_BACKPLANE_2500;

// Dual-media PHY modes and the bits that say fibre.
constexpr UINT16 kPhyModeCopperFibre = 2, kPhyModeSgmiiFibre = 3;


VEK_MAC_TYPE Type(VEK_ADAPTER_HANDLE Handle) { return Handle->VekMacType; }

// The handle is checked first, since AdapterInterface is read through it and the && stops there
// for a bad one.
bool Valid(VEK_ADAPTER_HANDLE Handle) { return _VekIsHandleValid(Handle) && Handle->AdapterInterface != nullptr; }

// The device ID alone does not settle it: status bits 13:12 must also read 1. A status of 0x1000
// gives (0x1000 >> 12) & 3 = 1 and true, 0x3000 gives 3 and false. A failed read is also false, so
// _VekBrelGetLinkMode then falls back to 1000BASE-KX.
bool Is2500Backplane(VEK_ADAPTER_HANDLE Handle) {
    if (Type(Handle) != BREL_MAC_M145 || Handle->VendorInfo.Vendor != BREL_VENDOR_ID ||
        Handle->VendorInfo.Device != kDevice2500Backplane)
        return false;
    UINT32 status = 0;
    return VekReadMacRegister32(Handle, kStatus, &status) == VEK_SUCCESS && ((status >> 12) & 0x3) == 1;
}

}  // namespace

// ---- Media, SFP, capabilities ----------------------------------------------------------------------------------------

VEK_MEDIA_TYPE _VekBrelGetMediaType(VEK_ADAPTER_HANDLE Handle) {
    if (!Valid(Handle)) return VEK_MEDIA_TYPE_NONE;
    switch (_VekBrelHw(Handle)->phy.media_type) {
    case zuvo_media_type_copper: return VEK_MEDIA_TYPE_COPPER;
    case zuvo_media_type_fiber: return VEK_MEDIA_TYPE_FIBER;
    case zuvo_media_type_internal_serdes: return VEK_MEDIA_TYPE_INTERNAL_SERDES;
    default: return VEK_MEDIA_TYPE_NONE;
    }
}

// A failed PHY read leaves the media as they were and is returned.
VEK_STATUS _VekBrelSetCurrentMediaType(VEK_ADAPTER_HANDLE Handle, UINT16 PhyMode) {
    if (!Valid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // The PHY mode picks which register of page 1 tells the medium: mode 2 reads register 5 and
    // tests bit 15, mode 3 reads register 17 and tests bit 10. In mode 2 a value of 0x8140 means
    // fibre and 0x0140 copper.
    UINT32 reg = 0;
    UINT16 fibre_bit = 0;
    if (PhyMode == kPhyModeCopperFibre) {
        reg = 5;
        fibre_bit = 0x8000;
    } else if (PhyMode == kPhyModeSgmiiFibre) {
        reg = 17;
        fibre_bit = 0x0400;
    } else {
        VekMaskedDebugPrint(kDebugMedia, "Incorrect PHY mode.\n");
        return VEK_INVALID_PARAMETER;
    }
    UINT16 value = 0;
    const VEK_STATUS status = VekReadPhyRegister16Ex(Handle, 1, reg, &value);
    if (status != VEK_SUCCESS) return status;
    _VekBrelHw(Handle)->phy.media_type = (value & fibre_bit) ? zuvo_media_type_fiber : zuvo_media_type_copper;
    return VEK_SUCCESS;
}

// Only the m115 family (its m141 types included) keeps a module state in the device-specific data; on any other MAC
// the same bytes are another family's (the chipset LAN's shadow RAM), and the port has no module cage.
BOOLEAN _Vekm10xIsSfpModulePlugged(VEK_ADAPTER_HANDLE Handle) {
    if (!Valid(Handle)) return FALSE;
    const zuvo_hw *hw = _VekBrelHw(Handle);
    if (hw->mac.type < zuvo_m115 || hw->mac.type > zuvo_m142) return FALSE;
    return hw->dev_spec._m115.module_plugged ? TRUE : FALSE;
}

VEK_SFP_TYPE _VekBrelGetSfpType(VEK_ADAPTER_HANDLE Handle) {
    if (!_Vekm10xIsSfpModulePlugged(Handle)) return VEK_SFP_TYPE_NOT_PRESENT;
    switch (_VekBrelHw(Handle)->phy.media_type) {
    case zuvo_media_type_copper: return VEK_SFP_TYPE_CU;
    case zuvo_media_type_fiber:
    case zuvo_media_type_internal_serdes: return VEK_SFP_TYPE_FIBER;
    default: return VEK_SFP_TYPE_UNKNOWN;
    }
}

VEK_STATUS _VekBrelGetLinkCapabilities(VEK_ADAPTER_HANDLE Handle, VEK_SPEED_DUPLEX *Capabilities) {
    // The answer is built in layers, and later ones win: media and SGMII first, then the PHY type
    // takes a speed away, then the M145 backplane devices replace the whole value.
    if (!Valid(Handle) || Capabilities == nullptr) return VEK_INVALID_PARAMETER;
    const zuvo_hw *hw = _VekBrelHw(Handle);
    const VEK_MEDIA_TYPE media = _VekBrelGetMediaType(Handle);
    bool sgmii = false, fx_module = false;
    if (Type(Handle) >= 64) {
        sgmii = hw->dev_spec._m115.sgmii_active;
        UINT8 flags = 0;
        std::memcpy(&flags, &hw->dev_spec._m115.eth_flags, 1);
        fx_module = (flags & kSfpFlags100BaseFx) != 0;
    }
    UINT32 capabilities = 0;
    // The 100 Mb module flag counts only once the port is copper or runs SGMII. A non-copper port
    // without SGMII gets 1000 full whatever the flag says.
    if (media != VEK_MEDIA_TYPE_COPPER && !sgmii) capabilities = VEK_SPEED_DUPLEX_1000_FULL;
    else if (fx_module) capabilities = VEK_SPEED_DUPLEX_100_FULL;
    else capabilities = 0x2F;
    // Taking the bit out rather than setting a new value keeps the other speeds found above.
    // _VekBrelSetUzfPhyLoopback follows the same limit and serves a request for 1000 at 100.
    if (hw->phy.type == zuvo_phy_uzf) capabilities &= ~static_cast<UINT32>(VEK_SPEED_DUPLEX_1000_FULL);
    if (Type(Handle) == BREL_MAC_M145 && Handle->VendorInfo.Vendor == BREL_VENDOR_ID) {
        if (Handle->VendorInfo.Device == kDevice1GbBackplane) capabilities = VEK_SPEED_DUPLEX_1000_FULL;
        if (Handle->VendorInfo.Device == kDevice2500Backplane) {
            // The same test as Is2500Backplane, status bits 13:12 equal to 1. If the register
            // cannot be read, the device is reported with 1000 full instead of failing the call.
            UINT32 status = 0;
            const bool ok = VekReadMacRegister32(Handle, kStatus, &status) == VEK_SUCCESS;
            capabilities = ok && ((status >> 12) & 0x3) == 1 ? VEK_SPEED_DUPLEX_2_5GB_FULL : VEK_SPEED_DUPLEX_1000_FULL;
        }
    }
    *Capabilities = static_cast<VEK_SPEED_DUPLEX>(capabilities);
    return VEK_SUCCESS;
}

// ---- Link modes ------------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelGetSupportedLinkMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_MODE *SupportedLinkModes,
                                        UINT32 *LinkModeCount) {
    if (!Valid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Type(Handle) < BREL_MAC_M115) return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    if (SupportedLinkModes == nullptr || LinkModeCount == nullptr) return VEK_INVALID_PARAMETER;
    // The caller's array must have room for four entries. LinkModeCount is written and not read,
    // so the function cannot check the room it was given.
    UINT32 count = 0;
    SupportedLinkModes[count++] = LinkMode(kModeCopper);
    SupportedLinkModes[count++] = LinkMode(kModeSgmii);
    SupportedLinkModes[count++] = LinkMode(kModeSerdes);
    if (Type(Handle) >= BREL_MAC_M120) SupportedLinkModes[count++] = LinkMode(kMode1000BaseKx);
    *LinkModeCount = count;
    return VEK_SUCCESS;
}

// A failed read of the extended control register answers "Unknown".
VEK_LINK_MODE _VekBrelGetLinkMode(VEK_ADAPTER_HANDLE Handle) {
    if (!Valid(Handle) || Type(Handle) < BREL_MAC_M115) return LinkMode(kModeUnknown);
    UINT32 ctrl_ext = 0;
    if (VekReadMacRegister32(Handle, kCtrlExt, &ctrl_ext) != VEK_SUCCESS) return LinkMode(kModeUnknown);
    // Of the four codes only 0x00400000 is left for the default branch. 1000BASE-KX and
    // 2500BASE-KX share it, so the device and its status register decide between them.
    switch (ctrl_ext & kLinkModeMask) {
    case 0: return LinkMode(kModeCopper);
    case kLinkModeSgmii: return LinkMode(kModeSgmii);
    case kLinkModeSerdes: return LinkMode(kModeSerdes);
    default: return Is2500Backplane(Handle) ? LinkMode(kMode2500BaseKx) : LinkMode(kMode1000BaseKx);
    }
}

// Every register the new mode is built from is read first; a failed read ends the call with its status before
// anything is written.
VEK_STATUS _VekBrelSetLinkMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_MODE Mode) {
    if (!Valid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_MAC_TYPE type = Type(Handle);
    if (type < BREL_MAC_M115) return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    const bool older_sgmii = type <= BREL_MAC_M116;  // types 60 to 62
    const bool newer = type >= BREL_MAC_M120;
    UINT32 ctrl_ext = 0, switch_control = 0, lctl = 0, ctrl = 0;
    VEK_STATUS status = VekReadMacRegister32(Handle, kCtrlExt, &ctrl_ext);
    if (status == VEK_SUCCESS) status = VekReadMacRegister32(Handle, kCopperFiberSwitch, &switch_control);
    if (status == VEK_SUCCESS) status = VekReadMacRegister32(Handle, kPcsLctl, &lctl);
    if (status == VEK_SUCCESS) status = VekReadMacRegister32(Handle, kCtrl, &ctrl);
    if (status != VEK_SUCCESS) return status;
    // The NVM bit matters only to copper and SGMII on types up to BREL_MAC_M116. Elsewhere the
    // register is not read and the flag stays false, which leaves bits 10 and 6 of the extended
    // control register alone.
    bool nvm_absent = false;
    if (older_sgmii && (Mode == LinkMode(kModeCopper) || Mode == LinkMode(kModeSgmii))) {
        UINT32 eecd = 0;
        status = VekReadMacRegister32(Handle, kEecd, &eecd);
        if (status != VEK_SUCCESS) return status;
        nvm_absent = (eecd & kEecdNvmPresent) == 0;
    }
    if (Mode == LinkMode(kMode1000BaseKx) && !newer) return VEK_INVALID_PARAMETER;

    // Clearing both mode bits first lets each branch simply OR its code in. Copper is code 00, so
    // it has nothing to add.
    ctrl_ext &= ~kLinkModeMask;
    if (Mode == LinkMode(kModeCopper)) {
        if (nvm_absent) ctrl_ext &= ~kCtrlExtBit10;
    } else if (Mode == LinkMode(kModeSgmii)) {
        ctrl_ext |= kLinkModeSgmii;
        if (nvm_absent) {
            ctrl_ext |= kCtrlExtBit10;
            // This makes two steps: bit 10 goes up while bit 6 is still as it was read, and bit 6
            // is cleared by the final write. With 0x40 read, the register gets 0x00800440 and then
            // 0x00800400.
            status = VekWriteMacRegister32(Handle, kCtrlExt, ctrl_ext);
            if (status != VEK_SUCCESS) return status;
            ctrl_ext &= ~kCtrlExtBit6;
        }
        if (newer) {
            switch_control &= ~kCopperFiberSelectSerdes;
            // SGMII runs PCS autonegotiation with its timeout off, SerDes below turns both bits
            // on, and 1000BASE-KX turns both off. The copper/fibre switch follows the same split:
            // its SerDes bit is set only for SerDes.
            lctl = (lctl & ~kPcsLctlAnTimeout) | kPcsLctlAnEnable;
            (void)VekWriteMacRegister32(Handle, kCopperFiberSwitch, switch_control);
            (void)VekWriteMacRegister32(Handle, kPcsLctl, lctl);
        }
    } else if (Mode == LinkMode(kModeSerdes)) {
        if (newer) {
            ctrl_ext |= kLinkModeSerdes;
            lctl |= kPcsLctlAnEnable | kPcsLctlAnTimeout;
            switch_control |= kCopperFiberSelectSerdes;
            (void)VekWriteMacRegister32(Handle, kCtrl, ctrl | kCtrlSerdesMode);
            (void)VekWriteMacRegister32(Handle, kCopperFiberSwitch, switch_control);
            (void)VekWriteMacRegister32(Handle, kPcsLctl, lctl);
        }
    } else if (Mode == LinkMode(kMode1000BaseKx)) {
        ctrl_ext |= kLinkMode1000BaseKx;
        lctl &= ~(kPcsLctlAnEnable | kPcsLctlAnTimeout);
        switch_control &= ~kCopperFiberSelectSerdes;
        (void)VekWriteMacRegister32(Handle, kCtrl, ctrl | kCtrl1000BaseKx);
        (void)VekWriteMacRegister32(Handle, kCopperFiberSwitch, switch_control);
        (void)VekWriteMacRegister32(Handle, kPcsLctl, lctl);
    }
    // The mode code goes out last, after the control, switch and PCS registers have been prepared
    // for it. This write's status is the answer of the call.
    return VekWriteMacRegister32(Handle, kCtrlExt, ctrl_ext);
}

// ---- Pause time, link change, PHY address and pages -----------------------------------------------------------------------

VEK_STATUS _VekBrelGetFlowControlPauseTime(VEK_ADAPTER_HANDLE Handle, UINT32 *PauseTime) {
    if (!Valid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (PauseTime == nullptr) return VEK_INVALID_PARAMETER;
    // The value comes from the register, not from fc.pause_time. _VekBrelSetFlowControlPauseTime
    // changes only the latter, so a read straight after a set still shows what the hardware holds.
    UINT32 value = 0;
    const VEK_STATUS status = VekReadMacRegister32(Handle, kFcttv, &value);
    if (status != VEK_SUCCESS) return status;
    *PauseTime = value;
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelSetFlowControlPauseTime(VEK_ADAPTER_HANDLE Handle, UINT32 PauseTime) {
    if (!Valid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // Only the low 16 bits are kept: 0x10680 is stored as 0x0680. No register is written here.
    _VekBrelHw(Handle)->fc.pause_time = static_cast<u16>(PauseTime);
    return VEK_SUCCESS;
}

BOOLEAN _VekBrelHasLinkChanged(VEK_ADAPTER_HANDLE Handle) {
    if (!Valid(Handle)) return FALSE;
    UINT32 cause = 0;
    // One bit of the interrupt cause register is tested and the rest of the value is dropped. A
    // failed read counts as no change, so a caller sees FALSE both for a quiet link and for an
    // unreadable register.
    if (VekReadMacRegister32(Handle, kIcr, &cause) != VEK_SUCCESS) return FALSE;
    return (cause & kIcrLinkStatusChange) ? TRUE : FALSE;
}

VEK_STATUS _VekBrelSetPhyAddress(VEK_ADAPTER_HANDLE Handle, UINT32 PhyAddress) {
    if (!Valid(Handle) || PhyAddress > ZUVO_MAX_PHY_ADDR) return VEK_INVALID_PARAMETER;
    _VekBrelHw(Handle)->phy.addr = PhyAddress;
    return VEK_SUCCESS;
}

// PhyPage goes in as the value being written to PhyReg and comes out as the page number. TRUE
// means PhyReg is a page select register of this PHY type; on FALSE the value is left as it was.
BOOLEAN _VekBrelExtractPhyPage(VEK_ADAPTER_HANDLE Handle, UINT32 PhyReg, UINT16 *PhyPage) {
    if (!Valid(Handle) || PhyPage == nullptr) return FALSE;
    const zuvo_hw *hw = _VekBrelHw(Handle);
    if (hw->phy.type == zuvo_phy_m88) {
        // The m88 PHYs take pages through two registers of different widths: register 22 keeps 8
        // bits, 0x0106 becoming page 6, and register 29 keeps 6 bits, 0x5F becoming 0x1F.
        if (PhyReg == 22) {
            *PhyPage = static_cast<UINT16>(*PhyPage & 0xFF);
            return TRUE;
        }
        if (PhyReg == 29) {
            *PhyPage = static_cast<UINT16>(*PhyPage & 0x3F);
            return TRUE;
        }
        return FALSE;
    }
    if (hw->phy.type == zuvo_phy_m141) return PhyReg == 22 ? TRUE : FALSE;
    // The remaining PHY types select pages through register 31 with the page shifted left by 5. A
    // written 0x6020 is page 0x6020 >> 5 = 769.
    if (PhyReg != 31) return FALSE;
    *PhyPage = static_cast<UINT16>(*PhyPage >> 5);
    return TRUE;
}

VEK_DEVICE_FAMILY _VekBrelGetAdapterFamily(VEK_ADAPTER_HANDLE) { return 0; }

// ---- Link settings ----------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelGetLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *LinkSettings) {
    if (!Valid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (LinkSettings == nullptr) return VEK_INVALID_PARAMETER;
    // This is the adapter's copy, which _VekBrelResetLink stores when it is given settings. It is
    // what was asked for, not what the link settled on. The whole structure is overwritten, Size
    // included.
    std::memcpy(LinkSettings, &Handle->LinkSettings, sizeof *LinkSettings);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelGetForcedSpeedDuplexSettings(zuvo_hw *Hw, VEK_LINK_SETTINGS *LinkSettings) {
    LinkSettings->ForcedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(Hw->mac.forced_speed_duplex);
    return VEK_SUCCESS;
}

void _VekBrelSetForcedSpeedDuplexSettings(VEK_LINK_SETTINGS *LinkSettings, zuvo_hw *Hw) {
    // The field holds 8 bits, so higher ones are dropped: the 0x8000 request of the external
    // loopback is stored as 0. _VekBrelSetExternalLoopback takes the speed from the link settings
    // themselves.
    Hw->mac.forced_speed_duplex = static_cast<u8>(LinkSettings->ForcedSpeedDuplex);
}

// The caller's flow control is both the mode asked for and the mode advertised: link set-up starts from the
// requested mode, so a choice kept only as the current mode would never be advertised.
void _VekBrelMapLinkSettingsToShared(VEK_LINK_SETTINGS *LinkSettings, zuvo_hw *Hw) {
    // Comparing with FALSE turns any nonzero value into true. LoopbackMode is not carried over to
    // the shared code; _VekBrelResetLink acts on it itself.
    Hw->mac.autoneg = LinkSettings->AutoNegEnabled != FALSE;
    Hw->fc.current_mode = static_cast<zuvo_fc_mode>(LinkSettings->AutoNegAdvertisedFlowControl);
    Hw->fc.requested_mode = static_cast<zuvo_fc_mode>(LinkSettings->AutoNegAdvertisedFlowControl);
    Hw->phy.autoneg_advertised = static_cast<u16>(LinkSettings->AutoNegAdvertisedSpeedDuplex);
    _VekBrelSetForcedSpeedDuplexSettings(LinkSettings, Hw);
    Hw->phy.autoneg_wait_to_complete = LinkSettings->WaitForAutoNegToComplete != FALSE;
}

void _VekBrelMapSharedToLinkSettings(zuvo_hw *Hw, VEK_LINK_SETTINGS *LinkSettings) {
    LinkSettings->Size = sizeof *LinkSettings;
    LinkSettings->AutoNegEnabled = Hw->mac.autoneg ? TRUE : FALSE;
    LinkSettings->AutoNegAdvertisedFlowControl = static_cast<VEK_FLOW_CONTROL>(Hw->fc.current_mode);
    LinkSettings->AutoNegAdvertisedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(Hw->phy.autoneg_advertised);
    (void)_VekBrelGetForcedSpeedDuplexSettings(Hw, LinkSettings);
    LinkSettings->WaitForAutoNegToComplete = Hw->phy.autoneg_wait_to_complete ? TRUE : FALSE;
    // _VekBrelResetLink takes this value as "keep the loopback as it is", so settings made here
    // can be handed to it without switching a loopback on or off.
    LinkSettings->LoopbackMode = VEK_LOOPBACK_MODE_INVALID;
}

// ---- Loopback mode ------------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelGetLoopbackMode(VEK_ADAPTER_HANDLE Handle, VEK_LOOPBACK_MODE *Mode, VEK_MEDIA_TYPE MediaType) {
    *Mode = VEK_LOOPBACK_MODE_NONE;
    VEK_ZUVO_INTERFACE *record = _VekBrelInterface(Handle);
    const VEK_MAC_TYPE type = Type(Handle);
    // MAC loopback is receive control bits 7:6 and PHY loopback PHY register 0 bit 14 on these types: every set-up of
    // the mode leaves it there. When that register was read and does not show the mode the record names, the
    // hardware refused it, and the record of what was asked for is no answer. Every other mode (and these when the
    // read failed) is answered from the record.
    bool mac_loopback_refused = false, phy_read_back = false;
    if (type < BREL_MAC_UKB8LAN || type > BREL_MAC_WDF_YTC) {
        UINT32 rctl = 0;
        if (VekReadMacRegister32(Handle, kRctl, &rctl) == VEK_SUCCESS) {
            mac_loopback_refused = record->LoopbackMode == VEK_LOOPBACK_MODE_MAC &&
                                   (rctl & kRctlLoopbackMask) != kRctlMacLoopback;
            if ((rctl & kRctlLoopbackMask) == kRctlMacLoopback) *Mode = VEK_LOOPBACK_MODE_MAC;
            else if ((rctl & kRctlLoopbackMask) == kRctlTransceiverLoopback) *Mode = VEK_LOOPBACK_MODE_TRANSCEIVER;
        }
        if (*Mode == VEK_LOOPBACK_MODE_NONE) {
            if (MediaType != 0 && type < 8) {
                *Mode = record->LoopbackMode;
            } else {
                UINT16 control = 0;
                if (VekReadPhyRegister16(Handle, PHY_CONTROL, &control) == VEK_SUCCESS) {
                    phy_read_back = true;
                    if (control & kMiiControlLoopback) *Mode = VEK_LOOPBACK_MODE_PHY;
                }
            }
        }
    } else if (_VekBrelHw(Handle)->phy.type == zuvo_phy_uzf) {
        *Mode = record->LoopbackMode;
    } else {
        u16 diagnostic = 0;
        if (zuvo_read_dvnl_reg_generic(_VekBrelHw(Handle), 3, &diagnostic) == ZUVO_STATUS_SUCCESS) {
            // Bit 12 wins over bit 13: 0x1000 and 0x3000 both read as MAC loopback and 0x2000 as
            // PHY loopback. With both clear, or after a failed read, the record decides below.
            const u16 bits = diagnostic & 0x3000;
            if (bits == 0x1000 || bits == 0x3000) *Mode = VEK_LOOPBACK_MODE_MAC;
            else if (bits == 0x2000) *Mode = VEK_LOOPBACK_MODE_PHY;
        }
    }
    // A refusal outranks whatever else was read. With MAC loopback recorded and receive control
    // bits 7:6 at 0, the answer is none even if the PHY shows its loopback bit.
    if (mac_loopback_refused) {
        *Mode = VEK_LOOPBACK_MODE_NONE;
    } else if (*Mode == VEK_LOOPBACK_MODE_NONE || *Mode == VEK_LOOPBACK_MODE_INVALID) {
        const bool phy_loopback_refused = record->LoopbackMode == VEK_LOOPBACK_MODE_PHY && phy_read_back;
        *Mode = phy_loopback_refused ? VEK_LOOPBACK_MODE_NONE : record->LoopbackMode;
    }
    return VEK_SUCCESS;
}

// ---- Link state and link reset --------------------------------------------------------------------------------------------

// A failed PHY read is a failure of the call: a link bit never read is no answer.
VEK_STATUS _VekBrelGetLinkState(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *LinkState) {
    if (LinkState == nullptr) {
        VekMaskedDebugPrint(kDebugLinkState, "_VekBrelGetLinkState: returning(%08X)\n", VEK_INVALID_PARAMETER);
        return VEK_INVALID_PARAMETER;
    }
    if (!Valid(Handle)) {
        VekMaskedDebugPrint(kDebugLinkState, "_VekBrelGetLinkState: returning(%08X)\n", VEK_ADAPTER_HANDLE_IS_INVALID);
        return VEK_ADAPTER_HANDLE_IS_INVALID;
    }
    zuvo_hw *hw = _VekBrelHw(Handle);
    hw->mac.get_link_status = false;
    if (VekHasLinkChanged(Handle)) {
        hw->mac.get_link_status = true;
        if ((Handle->InitFlags >> 24) != 0) (void)zuvo_check_for_link(hw);
        if (Type(Handle) == 53) {
            // The PHY write and K1 both want the software flag, which is taken around them.
            VekMaskedDebugPrint(kDebugLinkState, "WDF disabling K1\n");
            // acquire is called last in the condition, so the flag is not taken unless the write
            // can follow. The locked form of the write expects the flag to be held already, and
            // the release sits inside the same branch.
            if (hw->phy.type == zuvo_phy_m118 && hw->phy.ops.write_reg_locked != nullptr &&
                hw->phy.ops.acquire != nullptr && hw->phy.ops.acquire(hw) == ZUVO_STATUS_SUCCESS) {
                (void)hw->phy.ops.write_reg_locked(hw, 0x6053, 0x100);
                if (hw->phy.ops.release != nullptr) hw->phy.ops.release(hw);
            }
            (void)_VekBrelSetK1(hw, false);
        }
    }
    VEK_LOOPBACK_MODE loopback = VEK_LOOPBACK_MODE_NONE;
    (void)_VekBrelGetLoopbackMode(Handle, &loopback, LinkState->MediaType);
    LinkState->LoopbackMode = loopback;

    switch (hw->phy.media_type) {
    case zuvo_media_type_copper: {
        UINT16 status = 0;
        VEK_STATUS read = VekReadPhyRegister16(Handle, PHY_STATUS, &status);
        // The link bit of the MII status register latches low. The first read may still show a
        // link loss from the past and clears it; the second gives the present state.
        if (read == VEK_SUCCESS) read = VekReadPhyRegister16(Handle, PHY_STATUS, &status);
        if (read != VEK_SUCCESS) {
            VekMaskedDebugPrint(kDebugLinkState, "_VekBrelGetLinkState: returning(%08X)\n", read);
            // On this return only LoopbackMode has been filled in; the other fields still hold
            // what the caller passed.
            return read;
        }
        LinkState->LinkSpeedDuplex = VEK_SPEED_DUPLEX_INVALID;
        LinkState->LinkEstablished = (status & kMiiStatusLink) ? TRUE : FALSE;
        VekMaskedDebugPrint(kDebugLinkState, "Loopback mode %d\n", static_cast<int>(loopback));
        if (LinkState->LinkEstablished || loopback != VEK_LOOPBACK_MODE_NONE) {
            u16 speed = 0, duplex = 0;
            (void)zuvo_get_speed_and_duplex(hw, &speed, &duplex);
            const UINT32 full[] = {VEK_SPEED_DUPLEX_1000_FULL, VEK_SPEED_DUPLEX_100_FULL, VEK_SPEED_DUPLEX_10_FULL};
            const UINT32 half[] = {VEK_SPEED_DUPLEX_1000_HALF, VEK_SPEED_DUPLEX_100_HALF, VEK_SPEED_DUPLEX_10_HALF};
            // The row picks the speed and the duplex code picks the table, 2 for full and 1 for
            // half: 100 with 2 gives full[1], 100 full. An unknown speed gives row -1, and the
            // field stays INVALID.
            const int row = speed == 1000 ? 0 : speed == 100 ? 1 : speed == 10 ? 2 : -1;
            if (row >= 0 && duplex == 2) LinkState->LinkSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(full[row]);
            else if (row >= 0 && duplex == 1) LinkState->LinkSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(half[row]);
        }
        break;
    }
    case zuvo_media_type_internal_serdes: {
        // Cleared before the check, whose status is ignored, so that a true left from an earlier
        // call cannot pass for a link now.
        hw->mac.serdes_has_link = false;
        (void)zuvo_check_for_link(hw);
        LinkState->LinkEstablished = hw->mac.serdes_has_link ? TRUE : FALSE;
        VEK_SPEED_DUPLEX capabilities = VEK_SPEED_DUPLEX_NONE;
        (void)_VekBrelGetLinkCapabilities(Handle, &capabilities);
        // The speed is the highest one the port is capable of, not a measured one, and it is
        // filled in even without a link. If the capabilities cannot be read, it comes out as 100
        // full.
        LinkState->LinkSpeedDuplex = (capabilities & VEK_SPEED_DUPLEX_2_5GB_FULL)  ? VEK_SPEED_DUPLEX_2_5GB_FULL
                                     : (capabilities & VEK_SPEED_DUPLEX_1000_FULL) ? VEK_SPEED_DUPLEX_1000_FULL
                                                                                   : VEK_SPEED_DUPLEX_100_FULL;
        break;
    }
    default: {
        UINT32 status = 0;
        const VEK_STATUS read = VekReadMacRegister32(Handle, kStatus, &status);
        if (read != VEK_SUCCESS) return read;
        // Fibre and unknown media are judged by status bit 1 alone, and a link there is reported
        // as 1000 full without reading the speed.
        LinkState->LinkEstablished = (status & 0x2) ? TRUE : FALSE;
        LinkState->LinkSpeedDuplex = LinkState->LinkEstablished ? VEK_SPEED_DUPLEX_1000_FULL : VEK_SPEED_DUPLEX_INVALID;
        break;
    }
    }
    LinkState->MediaPresent = LinkState->LinkEstablished;
    LinkState->LinkFlowControl = static_cast<VEK_FLOW_CONTROL>(hw->fc.current_mode);
    LinkState->MediaType = VekGetMediaType(Handle);
    VekMaskedDebugPrint(kDebugLinkState, "_VekBrelGetLinkState: returning(%08X)\n", VEK_SUCCESS);
    VekMaskedDebugPrint(kDebugLinkState, " LinkEstablished = %d\n", LinkState->LinkEstablished);
    VekMaskedDebugPrint(kDebugLinkState, " LinkSpeedDuplex = 0x%x\n", LinkState->LinkSpeedDuplex);
    VekMaskedDebugPrint(kDebugLinkState, " MediaType       = %d\n", LinkState->MediaType);
    VekMaskedDebugPrint(kDebugLinkState, " LoopbackMode    = 0x%x\n", LinkState->LoopbackMode);
    return VEK_SUCCESS;
}

// "Adapter has no link" is reported only after a set-up that worked: a failed loopback or link set-up keeps its
// own code, which loopback callers could otherwise take for success.
VEK_STATUS _VekBrelResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *LinkSettings, VEK_LINK_STATE *LinkState) {
    VekMaskedDebugPrint(0x11000, "Entering _VekBrelResetLink ....\n");
    if (!Valid(Handle)) {
        VekMaskedDebugPrint(kDebugLink, "VekBrel failed because parameters were invalid\n");
        return VEK_ADAPTER_HANDLE_IS_INVALID;
    }
    zuvo_hw *hw = _VekBrelHw(Handle);
    // Locals for a caller who passes null for the settings or the state, so the rest of the
    // function can use both pointers unchecked.
    VEK_LINK_STATE scratch_state{};
    VEK_LINK_SETTINGS settings{};
    // The loopback mode the caller gave comes back as given: 0xFFFF ("keep as it is") given again must not switch a
    // loopback off. Only the loopback set-up's own rewrites (a mode it served as another) reach the caller.
    const VEK_LOOPBACK_MODE given = LinkSettings != nullptr ? LinkSettings->LoopbackMode : VEK_LOOPBACK_MODE_INVALID;
    if (LinkSettings != nullptr) {
        _VekBrelMapLinkSettingsToShared(LinkSettings, hw);
        std::memcpy(&Handle->LinkSettings, LinkSettings, sizeof *LinkSettings);
        VekMaskedDebugPrint(kDebugLink, "_VekBrelResetLink - New specified settings:\n");
        VekMaskedDebugPrint(kDebugLink, " AutoNegEnabled               = %d\n", LinkSettings->AutoNegEnabled);
        VekMaskedDebugPrint(kDebugLink, " AutoNegAdvertisedFlowControl = 0x%X\n", LinkSettings->AutoNegAdvertisedFlowControl);
        VekMaskedDebugPrint(kDebugLink, " AutoNegAdvertisedSpeedDuplex = 0x%X\n", LinkSettings->AutoNegAdvertisedSpeedDuplex);
        VekMaskedDebugPrint(kDebugLink, " ForcedSpeedDuplex            = 0x%X\n", LinkSettings->ForcedSpeedDuplex);
        VekMaskedDebugPrint(kDebugLink, " LoopbackMode                 = 0x%X\n", LinkSettings->LoopbackMode);
    } else {
        (void)VekGetLinkSettings(Handle, &settings);
        LinkSettings = &settings;
    }

    VEK_STATUS status = VEK_SUCCESS;
    bool set_up = true;
    // Three cases follow. NONE switches the loopback off and then sets up the link, INVALID goes
    // straight to the link set-up, and a real mode sets the loopback and skips the link set-up,
    // since the loopback routines program the PHY and the MAC themselves.
    if (LinkSettings->LoopbackMode == VEK_LOOPBACK_MODE_NONE) {
        if (!_VekBrelSetLoopbackMode(Handle, LinkSettings)) status = VEK_ADAPTER_HANDLE_IS_INVALID;
        LinkSettings->LoopbackMode = VEK_LOOPBACK_MODE_INVALID;
    } else if (LinkSettings->LoopbackMode != VEK_LOOPBACK_MODE_INVALID) {
        status = _VekBrelSetLoopbackMode(Handle, LinkSettings) ? VEK_SUCCESS : VEK_ADAPTER_HANDLE_IS_INVALID;
        set_up = false;
    }
    if (set_up && status == VEK_SUCCESS) {
        UINT32 index = 0;
        (void)VekDebugPrintCheckAndPushMask(kDebugLink, kDebugSharedCode, &index, TRUE);
        const s32 ret = zuvo_setup_link(hw);
        (void)VekDebugPrintCheckAndPopMask(kDebugLink, index);
        if (ret != ZUVO_STATUS_SUCCESS) {
            VekMaskedDebugPrint(kDebugLink, "zuvo_setup_link failed\n");
            status = VEK_ADAPTER_HANDLE_IS_INVALID;
        } else {
            VekMaskedDebugPrint(kDebugLink, "zuvo_setup_link success\n");
        }
        if (Type(Handle) == 53) {
            VekMaskedDebugPrint(kDebugLink, "Reset Link: WDF disabling K1\n");
            (void)_VekBrelSetK1(hw, false);
        }
        if (Type(Handle) == BREL_MAC_M115 || Type(Handle) == BREL_MAC_M116) {
            VekMaskedDebugPrint(kDebugLink, "Reset Link: Disabling SmartSpeed functionality.\n");
            UINT16 value = 0;
            if (VekReadPhyRegister16(Handle, 16, &value) == VEK_SUCCESS)
                (void)VekWritePhyRegister16(Handle, 16, static_cast<UINT16>(value & ~0x80));
        }
    }
    // The loopback-off branch set the field to INVALID. This puts NONE back for a caller who gave
    // it; when the settings are the local ones, given is INVALID and nothing is restored.
    if (LinkSettings->LoopbackMode == VEK_LOOPBACK_MODE_INVALID && given == VEK_LOOPBACK_MODE_NONE) {
        LinkSettings->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    }

    if (LinkState == nullptr) {
        scratch_state.Size = sizeof scratch_state;
        LinkState = &scratch_state;
    }
    VekMaskedDebugPrint(kDebugLink, "Calling VekGetLinkState\n");
    // The state is read even after a failed set-up, so the caller's structure is still filled in.
    // Its status counts only if the set-up worked, and an earlier error is not overwritten.
    const VEK_STATUS state = _VekBrelGetLinkState(Handle, LinkState);
    if (status == VEK_SUCCESS) {
        if (state != VEK_SUCCESS) status = state;
        else if (!LinkState->LinkEstablished) status = VEK_ADAPTER_HAS_NO_LINK;
    }
    if (Type(Handle) == BREL_MAC_M145) VekDelayMilliseconds(100);
    return status;
}
