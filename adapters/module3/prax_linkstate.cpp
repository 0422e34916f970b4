// Adapter module 3: link settings, capabilities, state and changes, media and module types, the raw link
// modes of the first two generations, the flow-control pause time, and the loopback modes.
#include <algorithm>

#include "module3.h"
#include "veklink.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekos.h"

namespace {

// Offsets (VEK_REGISTER) and masks (UINT32) come in pairs here: a mask only has meaning against
// the register named just above it. They are passed to Read, Write, SetBits and ClearBits further
// down, apart from kLinksUp and kEicrLinkChange, which are only tested.
constexpr VEK_REGISTER kEicr = 0x800;
constexpr UINT32 kEicrLinkChange = 0x100000;
constexpr VEK_REGISTER kEsdp = 0x20;
constexpr VEK_REGISTER kHlreg0 = 0x4240;
constexpr UINT32 kHlreg0MacLoopback = 0x8000;
constexpr VEK_REGISTER kMacc = 0x4330;
constexpr UINT32 kMaccForceLink = 0x1;
constexpr VEK_REGISTER kAutoc = 0x42A0;
constexpr VEK_REGISTER kLinks = 0x42A4;
constexpr UINT32 kLinksUp = 0x40000000;
constexpr VEK_REGISTER kAutoc2 = 0x42A8;
constexpr VEK_REGISTER kLineLoopback = 0x42B8;
constexpr UINT32 kLineLoopbackEnable = 0x800;
// Bits of 0x42A0, except kSerialMask, which belongs to 0x42A8. kSelectMask covers bits 15:13 and
// sits directly above kRestart at bit 12, so a literal such as 0x7000 means select 0x6000 plus a
// restart.
constexpr UINT32 kSelectMask = 0xE000, kRestart = 0x1000, kFlu = 0x1, kSerialMask = 0x30000;
// Applied to the shared code's speed bits before they are cast to VEK_SPEED_DUPLEX. The cast does
// no translation, so a bit let through here must have the same meaning in both encodings.
constexpr UINT32 kSpeedMask = 0xCAA;
constexpr VEK_REGISTER kPauseTimers = 0x3200;
// Limit for the pause-time functions. Eight classes at two per register fill the four registers
// 0x3200 to 0x320C.
constexpr UINT32 kTrafficClasses = 8;

// The tests below compare these values with > and >= as well as ==, so the code depends on the
// enumeration listing the generations in ascending order.
constexpr VEK_MAC_TYPE kG1 = VEK_PRAX_MAC_M401, kG2 = VEK_PRAX_MAC_M402, kG3 = VEK_PRAX_MAC_M403;

// Gives nullptr both for a handle that resolves to no adapter and for an adapter whose interface
// has not been attached yet. The settings, state and pause-time functions call it first and turn
// nullptr into their own answer, which differs between them.
VEK_PRAX_INTERFACE *InterfaceOf(VEK_ADAPTER_HANDLE Handle) {
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(Handle);
    if (adapter == nullptr || adapter->AdapterInterface == nullptr) return nullptr;
    return _VekPraxInterface(adapter);
}

UINT32 Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    // The status of the read is dropped, so this start value is what a caller gets when the read
    // stores nothing. Tests on single bits then see them as clear.
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
void Write(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) { (void)VekWriteMacRegister32(Handle, Offset, Value); }
// A plain read-modify-write with no lock of its own. Bits outside the argument are written back as
// they were read, and the same holds for ClearBits.
void SetBits(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Bits) { Write(Handle, Offset, Read(Handle, Offset) | Bits); }
void ClearBits(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Bits) { Write(Handle, Offset, Read(Handle, Offset) & ~Bits); }

// True for each type ordered after kG3, not just for one chip. The loopback code uses it to pick
// the PHY register that carries the system loopback.
bool IsFourth(VEK_MAC_TYPE Type) { return Type > kG3; }
// The system-on-chip variants' fibre ports link only once their internal link is set up: nothing else brings
// it up, so an external loopback through a plug in the cage sets it up as a link without loopback does.
bool ExternalLoopbackSetsUpTheLink(VEK_ADAPTER_HANDLE Handle) {
    // Both conditions are needed: a SoC port with copper or backplane media, or a fibre port on
    // another device, gets no link set-up in external loopback. _VekPraxResetLink is the user of
    // this answer.
    return Handle->IsSocDevice == TRUE && VekGetMediaType(Handle) == VEK_MEDIA_TYPE_FIBER;
}
// Gates the PHY loopback functions and the copper part of _VekPraxGetLoopbackMode. A PHY added
// here must answer at the same PHY registers those functions use.
bool IsCopperPhyType(prax_phy_type Type) {
    return Type == prax_phy_tn || Type == prax_phy_aq || Type == prax_phy_m404em_ext_t;
}

// ---- The link-mode table: one row per mode, used to decode the registers and to encode a mode into them ------

struct LinkModeRow {
    // Ids are unique within a generation but not in numeric order in the table.
    // _VekPraxSetLinkMode searches by id, _VekPraxGetLinkMode by register contents.
    VEK_LINK_MODE Id;
    const CHAR *Text;
    UINT32 Generations;  // bit 0 first generation, bit 1 second
    UINT32 Select;       // 0x42A0 bits 15:13
    // Bits outside the mask are ignored when decoding and kept when encoding. With 0x380 a row
    // decides both fields, with 0x180 or 0x200 just one, and with 0 neither.
    UINT32 PmaMask;      // the 1 Gb (bit 9) and 10 Gb (bits 8:7) PMA/PMD bits the mode decides
    UINT32 PmaValue;
    // Signed so that -1 can mean "not part of this mode", because 0 is itself a real setting: mode
    // 17 needs bits 17:16 to be 00, while modes 16 and 18 need 0x20000 and 0x10000.
    INT32 Serial;        // 0x42A8 bits 17:16, or -1 where the mode leaves them alone
};

// Single bits, so that a row can belong to both generations: kGen1 | kGen2 is 3 and matches either
// in an AND test.
constexpr UINT32 kGen1 = 1, kGen2 = 2;
// In the order the second generation lists its modes; the first generation lists its own in id order.
constexpr LinkModeRow kLinkModes[] = {
    {6, "XAUI 10gb No AN", kGen1 | kGen2, 0x2000, 0x180, 0x000, -1},
    {7, "CX4 10gb No AN", kGen1 | kGen2, 0x2000, 0x180, 0x100, -1},
    {22, "SGMII KX 100mb/1gb", kGen2, 0xA000, 0x200, 0x200, -1},
    {23, "SGMII SFI 100mb/1gb", kGen2, 0xA000, 0x200, 0x000, -1},
    {24, "KX/BX 1gb", kGen2, 0x0000, 0x200, 0x200, -1},
    {25, "KX/BX 1gb with Clause 37 AN", kGen2, 0x4000, 0x200, 0x200, -1},
    {14, "SFI 1gb", kGen2, 0x0000, 0x200, 0x000, -1},
    {15, "SFI 1gb with Clause 37 AN", kGen2, 0x4000, 0x200, 0x000, -1},
    {16, "SFI 10gb Serial No Backplane AN", kGen2, 0x6000, 0, 0, 0x20000},
    {17, "KR 10gb Serial No Backplane AN", kGen2, 0x6000, 0, 0, 0},
    {18, "XFI 10gb Serial No Backplane AN", kGen2, 0x6000, 0, 0, 0x10000},
    {19, "KR/KX4/KX 1gb/10gb No 1gb AN", kGen2, 0x8000, 0x380, 0x280, 0},
    {20, "KR/KX4/KX with Clause 37 1gb AN", kGen2, 0xC000, 0x380, 0x280, 0},
    {21, "KR/KX4/KX/SGMII 100mb/1gb/10gb", kGen2, 0xE000, 0x380, 0x280, 0},
    {12, "KX4 10gb No AN", kGen1 | kGen2, 0x2000, 0x180, 0x080, -1},
    {8, "KX/KX4 1gb/10gb", kGen1, 0x8000, 0x380, 0x280, -1},
    {9, "KX/KX4 1g/10g with Clause 37 1gb AN ", kGen1, 0xC000, 0x380, 0x280, -1},
    {10, "BX 1gb", kGen1, 0x0000, 0x200, 0x000, -1},
    {11, "BX 1gb with Clause 37 AN", kGen1, 0x4000, 0x200, 0x000, -1},
    {13, "KX 1gb", kGen1, 0x0000, 0x200, 0x200, -1},
};
// The second generation matches exactly 15 rows of the table and the first matches 8. A further
// second-generation row would be dropped from the list unless this value grows, and callers'
// arrays would have to grow with it.
constexpr UINT32 kMaxLinkModes = 15;

// Later generations give 0, which matches no row. That is how the listing comes to refuse them and
// the decoding to report an unknown mode.
UINT32 GenerationBit(VEK_MAC_TYPE Type) { return Type == kG1 ? kGen1 : Type == kG2 ? kGen2 : 0; }

// Pairs the id with its text through _VekMakeLinkMode, so that listed and decoded modes are built
// the same way.
VEK_LINK_MODE Registered(const LinkModeRow &Row) { return _VekMakeLinkMode(Row.Id, Row.Text); }

}  // namespace

// ---- Link modes ------------------------------------------------------------------------------------------------

VEK_STATUS _VekPraxGetSupportedLinkMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_MODE *Modes, UINT32 *Count) {
    // Count is purely an output: the array's size is not asked for, so Modes must have room for
    // kMaxLinkModes entries. On a later generation Modes is left untouched and Count becomes 0.
    const UINT32 generation = GenerationBit(Handle->VekMacType);
    if (generation == 0) {
        *Count = 0;
        return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    }
    UINT32 count = 0;
    for (const LinkModeRow &row : kLinkModes) {
        if ((row.Generations & generation) != 0 && count < kMaxLinkModes) Modes[count++] = Registered(row);
    }
    // Filtering the table for the first generation yields 6, 7, 12, 8, 9, 10, 11, 13. Sorting
    // moves 12 behind 11, while the second generation keeps the table's order.
    if (generation == kGen1) std::sort(Modes, Modes + count);
    *Count = count;
    return VEK_SUCCESS;
}

VEK_LINK_MODE _VekPraxGetLinkMode(VEK_ADAPTER_HANDLE Handle) {
    // This early answer is the bare constant, whereas an undecodable register setting goes through
    // _VekMakeLinkMode and gets the text "Unknown".
    if (InterfaceOf(Handle) == nullptr) return VEK_LINK_MODE_UNKNOWN;
    const UINT32 generation = GenerationBit(Handle->VekMacType);
    // Both registers are read once before the search, so each row is compared with the same
    // snapshot.
    const UINT32 autoc = Read(Handle, kAutoc), autoc2 = Read(Handle, kAutoc2);
    for (const LinkModeRow &row : kLinkModes) {
        if ((row.Generations & generation) == 0) continue;
        // A row matches when the select bits and its own PMA bits agree. For example, 0x2100 on
        // either shared generation has select 0x2000 and 0x180 bits equal to 0x100, which skips
        // mode 6 and gives mode 7; 0x2080 gives mode 12.
        if ((autoc & kSelectMask) != row.Select || (autoc & row.PmaMask) != row.PmaValue) continue;
        // The three serial modes 16, 17 and 18 share select 0x6000 and have no PMA bits, so 0x42A8
        // alone tells them apart.
        if (row.Serial >= 0 && (autoc2 & kSerialMask) != static_cast<UINT32>(row.Serial)) continue;
        return Registered(row);
    }
    return _VekMakeLinkMode(VEK_LINK_MODE_UNKNOWN, "Unknown");
}

VEK_STATUS _VekPraxSetLinkMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_MODE Mode) {
    VEK_PRAX_INTERFACE *iface = InterfaceOf(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    struct prax_hw *hw = &iface->Shared;
    // Just the second generation has its 0x42A8 value read, saved and written here; for others
    // autoc2 stays 0 and goes nowhere.
    const bool second = Handle->VekMacType == kG2;
    UINT32 autoc = 0, autoc2 = 0;
    // The saved originals are preferred to the live registers because a MAC or transceiver
    // loopback rewrites the select bits of 0x42A0. Building on the live value could carry loopback
    // settings over into the new link mode.
    if (hw->mac.orig_link_settings_stored) {
        autoc = hw->mac.orig_autoc;
        autoc2 = second ? hw->mac.orig_autoc2 : 0;
    } else {
        autoc = Read(Handle, kAutoc);
        autoc2 = second ? Read(Handle, kAutoc2) : 0;
    }
    autoc &= ~kSelectMask;
    const UINT32 generation = GenerationBit(Handle->VekMacType);
    for (const LinkModeRow &row : kLinkModes) {
        if (row.Id != Mode || (row.Generations & generation) == 0) continue;
        // The row's PMA bits are cleared before its value is merged, so nothing of the previous
        // mode remains in them. Going from 0x2080 (mode 12) to mode 7: the select bits are already
        // gone, leaving 0x0080; clearing 0x180 leaves 0, and 0x2000 | 0x100 gives 0x2100.
        autoc = (autoc & ~row.PmaMask) | row.Select | row.PmaValue;
        if (row.Serial >= 0) autoc2 = (autoc2 & ~kSerialMask) | static_cast<UINT32>(row.Serial);
        break;
    }
    if (second) {
        // The new setting becomes the saved original, so a later call with the stored flag set
        // builds on this mode and not on the one found at start-up.
        hw->mac.orig_autoc2 = autoc2;
        Write(Handle, kAutoc2, autoc2);
    }
    // Saved before kRestart is merged in, since the restart is a request for this one write. The
    // loopback reverts take their select bits from this field, so it must hold the wanted link
    // mode.
    hw->mac.orig_autoc = autoc;
    Write(Handle, kAutoc, autoc | kRestart);
    // On the second generation, writes to 0x42A0 in this code are followed by a pipeline reset; it
    // comes after both registers hold their new values.
    if (second) (void)prax_reset_pipeline_m402(hw);
    // Set last, once the saved fields are filled, because the flag is what makes the next call
    // trust them.
    hw->mac.orig_link_settings_stored = TRUE;
    return VEK_SUCCESS;
}

// ---- Settings, capabilities, media ----------------------------------------------------------------------------

VEK_STATUS _VekPraxGetLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings) {
    // The answer is the copy kept in the adapter structure, as last stored by a link reset. No
    // register is read, so it tells what was asked for and not what the link negotiated.
    if (InterfaceOf(Handle) == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Settings == nullptr) return VEK_INVALID_PARAMETER;
    *Settings = Handle->LinkSettings;
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxGetLinkCapabilities(VEK_ADAPTER_HANDLE Handle, VEK_SPEED_DUPLEX *Speeds) {
    VEK_PRAX_INTERFACE *iface = InterfaceOf(Handle);
    // A null handle and a null output share one status here, unlike in _VekPraxGetLinkSettings,
    // which tells them apart.
    if (iface == nullptr || Speeds == nullptr) return VEK_INVALID_PARAMETER;
    (void)_VekPraxDetectPhy(Handle);
    // The PHY is detected first so that the capabilities are those of the PHY now present. Neither
    // call's status is checked; these start values stand if the capability query fills in nothing,
    // and the function still reports success.
    prax_link_speed speed = PRAX_SPEED_NONE;
    BOOLEAN autoneg = FALSE;
    (void)prax_get_link_capabilities(&iface->Shared, &speed, &autoneg);
    *Speeds = static_cast<VEK_SPEED_DUPLEX>(speed & kSpeedMask);
    return VEK_SUCCESS;
}

VEK_MEDIA_TYPE _VekPraxGetMediaType(VEK_ADAPTER_HANDLE Handle) {
    VEK_PRAX_INTERFACE *iface = InterfaceOf(Handle);
    if (iface == nullptr) return VEK_MEDIA_TYPE_NONE;
    // Maps the shared code's finer media types onto the public ones. CX4 is reported as fibre, so
    // code that branches on VEK_MEDIA_TYPE_FIBER also runs for CX4 ports, while QSFP has a value
    // of its own and does not take those branches.
    switch (prax_get_media_type(&iface->Shared)) {
    case prax_media_type_fiber:
    case prax_media_type_fiber_fixed:
    case prax_media_type_fiber_lco:
    case prax_media_type_cx4:
        VekMaskedDebugPrint(0x2000, "Media type is fiber.\n");
        return VEK_MEDIA_TYPE_FIBER;
    case prax_media_type_fiber_qsfp:
        VekMaskedDebugPrint(0x2000, "Media type is QSFP.\n");
        return VEK_MEDIA_TYPE_QSFP;
    case prax_media_type_copper:
        VekMaskedDebugPrint(0x2000, "Media type is copper.\n");
        return VEK_MEDIA_TYPE_COPPER;
    case prax_media_type_backplane:
        VekMaskedDebugPrint(0x2000, "Media type is SerDes.\n");
        return VEK_MEDIA_TYPE_INTERNAL_SERDES;
    default:
        return VEK_MEDIA_TYPE_NONE;
    }
}

VEK_SFP_TYPE _VekPraxGetSfpType(VEK_ADAPTER_HANDLE Handle) {
    VEK_PRAX_INTERFACE *iface = InterfaceOf(Handle);
    if (iface == nullptr) return VEK_SFP_TYPE_UNKNOWN;
    // Reads the type already held in the shared structure and starts no detection, so the answer
    // is as fresh as the last identification. The per-core variants collapse into one public type,
    // and 1 Gb copper modules count as CU together with direct-attach cables.
    switch (iface->Shared.phy.sfp_type) {
    case prax_sfp_type_da_cu:
    case prax_sfp_type_da_cu_core0:
    case prax_sfp_type_da_cu_core1:
    case prax_sfp_type_da_act_lmt_core0:
    case prax_sfp_type_da_act_lmt_core1:
    case prax_sfp_type_1g_cu_core0:
    case prax_sfp_type_1g_cu_core1:
        return VEK_SFP_TYPE_CU;
    case prax_sfp_type_sr:
    case prax_sfp_type_lr:
    case prax_sfp_type_srlr_core0:
    case prax_sfp_type_srlr_core1:
    case prax_sfp_type_1g_sx_core0:
    case prax_sfp_type_1g_sx_core1:
    case prax_sfp_type_1g_lx_core0:
    case prax_sfp_type_1g_lx_core1:
    case prax_sfp_type_er_core0:
    case prax_sfp_type_er_core1:
        return VEK_SFP_TYPE_FIBER;
    case prax_sfp_type_not_present:
        return VEK_SFP_TYPE_NOT_PRESENT;
    default:
        return VEK_SFP_TYPE_UNKNOWN;
    }
}

VEK_STATUS _VekPraxGetSupportedPhysicalLayerType(VEK_ADAPTER_HANDLE Handle, VEK_PHYSICAL_LAYER_TYPE *Type) {
    VEK_PRAX_INTERFACE *iface = InterfaceOf(Handle);
    if (Type == nullptr || iface == nullptr) return VEK_INVALID_PARAMETER;
    *Type = static_cast<VEK_PHYSICAL_LAYER_TYPE>(0);
    // Only a module cage can be empty: the shared code marks a backplane card "not present" as well, and its
    // backplane layers must still be reported.
    struct prax_hw *hw = &iface->Shared;
    const prax_media_type media = prax_get_media_type(hw);
    // CX4 is left out although _VekPraxGetMediaType reports it as fibre, so a CX4 port keeps its
    // layers even when the module type says "not present". For an empty cage the caller gets
    // success with a type of 0.
    const bool cage = media == prax_media_type_fiber || media == prax_media_type_fiber_fixed ||
                      media == prax_media_type_fiber_qsfp || media == prax_media_type_fiber_lco;
    if (!cage || hw->phy.sfp_type != prax_sfp_type_not_present)
        *Type = static_cast<VEK_PHYSICAL_LAYER_TYPE>(prax_get_supported_physical_layer(hw));
    return VEK_SUCCESS;
}

// ---- Flow-control pause time ------------------------------------------------------------------------------------

// Two traffic classes share one register; only eight classes have one, so a larger class is refused rather
// than reaching the registers beyond the pause timers.
VEK_STATUS _VekPraxGetFlowControlPauseTime(VEK_ADAPTER_HANDLE Handle, UINT32 *PauseTime) {
    VEK_PRAX_INTERFACE *iface = InterfaceOf(Handle);
    if (PauseTime == nullptr || iface == nullptr) return VEK_INVALID_PARAMETER;
    // The selected transmit queue number serves directly as the traffic class, so the caller picks
    // the class by setting CurrentTxQueue beforehand.
    const UINT32 tc = iface->CurrentTxQueue;
    if (tc >= kTrafficClasses) return VEK_INVALID_PARAMETER;
    // The integer division pairs the classes: 4 and 5 both give 4 * 2, so 0x3208. The low bit then
    // picks the half, the even class in bits 15:0 and the odd one in bits 31:16.
    const UINT32 value = Read(Handle, kPauseTimers + 4 * (tc / 2));
    *PauseTime = (tc & 1) ? value >> 16 : value & 0xFFFF;
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxSetFlowControlPauseTime(VEK_ADAPTER_HANDLE Handle, UINT32 PauseTime) {
    VEK_PRAX_INTERFACE *iface = InterfaceOf(Handle);
    if (iface == nullptr) return VEK_INVALID_PARAMETER;
    const UINT32 tc = iface->CurrentTxQueue;
    if (tc >= kTrafficClasses) return VEK_INVALID_PARAMETER;
    const VEK_REGISTER offset = kPauseTimers + 4 * (tc / 2);
    // The register must be read first because the other half belongs to the neighbouring class,
    // whose pause time has to survive the write.
    UINT32 value = Read(Handle, offset);
    // For class 5, an old value of 0xAAAA1234 and a pause time of 0x680 give 0x06801234. A pause
    // time wider than 16 bits loses its upper part in either half: the shift pushes it out for odd
    // classes and the mask removes it for even ones.
    value = (tc & 1) ? (value & 0xFFFF) | (PauseTime << 16) : (value & 0xFFFF0000u) | (PauseTime & 0xFFFF);
    Write(Handle, offset, value);
    return VEK_SUCCESS;
}

// ---- Link state, change and reset ---------------------------------------------------------------------------------

VEK_STATUS _VekPraxGetLinkState(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *State) {
    VEK_PRAX_INTERFACE *iface = InterfaceOf(Handle);
    // With no interface or no output structure there is nothing to fill in, and the call still
    // returns success. A caller cannot tell this case from a completed query by the status alone.
    if (iface == nullptr || State == nullptr) return VEK_SUCCESS;
    struct prax_hw *hw = &iface->Shared;
    VekMaskedDebugPrint(0x2000, "Checking for loopback mode\n");
    (void)_VekPraxGetLoopbackMode(Handle, &State->LoopbackMode);
    VekMaskedDebugPrint(0x2000, "No loopback mode. reading the LINKS register 0x42A4.\n");
    (void)_VekPraxDetectPhy(Handle);
    prax_link_speed speed = PRAX_SPEED_NONE;
    BOOLEAN up = FALSE;
    (void)prax_check_link(hw, &speed, &up, FALSE);
    // A multispeed fibre port that shows no link gets a full link reset and a second check before
    // it is reported down. This makes a state query able to restart the link and take as long as a
    // reset does. Both pointers are null, so the stored settings are used again and no state is
    // requested from within this query.
    if (!up && hw->phy.multispeed_fiber) {
        (void)VekResetLink(Handle, nullptr, nullptr);
        (void)prax_check_link(hw, &speed, &up, FALSE);
        if (!up && hw->phy.type == prax_phy_m404em_ext_t) {
            (void)prax_handle_lasi(hw);
            (void)prax_check_link(hw, &speed, &up, TRUE);
        }
    } else if (!up && hw->phy.type == prax_phy_m404em_ext_t) {
        (void)prax_handle_lasi(hw);
        (void)prax_check_link(hw, &speed, &up, TRUE);
    }
    // Size is written on the way out whatever the link check found, so the caller need not set it.
    State->Size = sizeof(VEK_LINK_STATE);
    if (up) {
        VekMaskedDebugPrint(0x2000, "Links up bit Bit 30 indicates adapter has link.\n");
        State->LinkEstablished = TRUE;
        State->MediaPresent = TRUE;
        struct SpeedText {
            prax_link_speed Speed;
            const CHAR *Text;
        };
        static constexpr SpeedText speeds[] = {
            {PRAX_SPEED_10G_FULL, "10gb full link found.\n"},   {PRAX_SPEED_5G_FULL, "5gb full link found.\n"},
            {PRAX_SPEED_2500M_FULL, "2.5gb full link found.\n"}, {PRAX_SPEED_1G_FULL, "1gb full link found.\n"},
            {PRAX_SPEED_100M_FULL, "100mb full link found.\n"},  {PRAX_SPEED_10M_FULL, "10mb full link found.\n"},
        };
        for (const SpeedText &row : speeds) {
            // Table entries are compared for equality, so just one exact speed value is accepted
            // and at most one row matches. A combination of speed bits would match none.
            if (row.Speed == speed) {
                State->LinkSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(speed);
                VekMaskedDebugPrint(0x2000, "%s", row.Text);
            }
        }
    } else {
        VekMaskedDebugPrint(0x2000, "No Link according to bit 30 of LINKS register.\n");
        State->LinkSpeedDuplex = VEK_SPEED_DUPLEX_NONE;
        State->LinkEstablished = FALSE;
        State->MediaPresent = FALSE;
    }
    // This is the flow control from the stored settings, what the port advertises, not the result
    // of a negotiation.
    State->LinkFlowControl = Handle->LinkSettings.AutoNegAdvertisedFlowControl;
    State->MediaType = _VekPraxGetMediaType(Handle);
    VekMaskedDebugPrint(0x2000, "VekPraxGetLinkState: returning(%08X)\n", 0u);
    VekMaskedDebugPrint(0x2000, " LinkEstablished = %d\n", State->LinkEstablished);
    VekMaskedDebugPrint(0x2000, " LinkSpeedDuplex = 0x%x\n", static_cast<UINT32>(State->LinkSpeedDuplex));
    VekMaskedDebugPrint(0x2000, " MediaType       = %d\n", static_cast<INT32>(State->MediaType));
    VekMaskedDebugPrint(0x2000, " LoopbackMode    = 0x%x\n", static_cast<UINT32>(State->LoopbackMode));
    return VEK_SUCCESS;
}

BOOLEAN _VekPraxHasLinkChanged(VEK_ADAPTER_HANDLE Handle) {
    VEK_PRAX_INTERFACE *iface = InterfaceOf(Handle);
    if (iface == nullptr) return FALSE;
    struct prax_hw *hw = &iface->Shared;
    // The link-change cause bit settles the question for any port type; the checks after it are
    // for ports where a change may have to be found in another way.
    if (Read(Handle, kEicr) & kEicrLinkChange) return TRUE;
    if (hw->phy.multispeed_fiber) {
        const UINT32 pin = Read(Handle, kEsdp) & 0x1;
        const UINT32 links = Read(Handle, kLinks);
        // For multispeed fibre the answer is a condition, not an edge: it stays TRUE on each call
        // as long as the pin reads 0 and the link is down. These ports return here and do not get
        // to the external PHY check.
        return pin == 0 && (links & kLinksUp) == 0 ? TRUE : FALSE;
    }
    if (hw->phy.type == prax_phy_m404em_ext_t && (hw->phy.nw_mng_if_sel & 0x01000000) == 0) {
        BOOLEAN lsc = FALSE;
        // Both parts matter: lsc is only looked at when the query itself succeeded. On a change
        // the internal PHY is set up again before TRUE is returned, so that it follows the
        // external PHY's new state.
        if (prax_get_lasi_ext_t_m404em(hw, &lsc) == PRAX_SUCCESS && lsc) {
            (void)prax_setup_internal_phy(hw);
            return TRUE;
        }
    }
    return FALSE;
}

VEK_STATUS _VekPraxResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings, VEK_LINK_STATE *State) {
    VEK_PRAX_INTERFACE *iface = InterfaceOf(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    struct prax_hw *hw = &iface->Shared;
    VEK_LINK_SETTINGS wanted{};
    VEK_STATUS status = VEK_SUCCESS;
    VekMaskedDebugPrint(0x11000, "Entering VekPraxResetLink ....\n");
    if (Settings != nullptr) {
        wanted = *Settings;
        // The loopback code reads the forced speed from the handle and not from its argument, so
        // the settings have to be in the handle before _VekPraxSetLoopbackMode runs.
        Handle->LinkSettings = wanted;
        VekMaskedDebugPrint(0x1000, "VekPraxResetLink - New specified settings:\n");
        VekMaskedDebugPrint(0x1000, " AutoNegEnabled               = %d\n", wanted.AutoNegEnabled);
        VekMaskedDebugPrint(0x1000, " AutoNegAdvertisedFlowControl = 0x%X\n", static_cast<UINT32>(wanted.AutoNegAdvertisedFlowControl));
        VekMaskedDebugPrint(0x1000, " AutoNegAdvertisedSpeedDuplex = 0x%X\n", static_cast<UINT32>(wanted.AutoNegAdvertisedSpeedDuplex));
        VekMaskedDebugPrint(0x1000, " ForcedSpeedDuplex            = 0x%X\n", static_cast<UINT32>(wanted.ForcedSpeedDuplex));
        VekMaskedDebugPrint(0x1000, " LoopbackMode                 = 0x%X\n", static_cast<UINT32>(wanted.LoopbackMode));
    } else {
        (void)VekGetLinkSettings(Handle, &wanted);
    }
    bool apply = true;
    UINT32 speed = 0;
    // Speeds are checked against the capabilities only for a normal link. For a loopback mode
    // apply stays true and speed stays 0, unless the SoC fibre case below sets it.
    if (wanted.LoopbackMode == VEK_LOOPBACK_MODE_NONE) {
        VekMaskedDebugPrint(0x1000, "VEK_LOOPBACK_MODE_NONE is set\n");
        VEK_SPEED_DUPLEX capabilities = VEK_SPEED_DUPLEX_NONE;
        (void)VekGetLinkCapabilities(Handle, &capabilities);
        if (wanted.AutoNegEnabled) {
            VekMaskedDebugPrint(0x1000, "Autoneg link reset\n");
            // The AND keeps the speeds the port can do, and the comparison then demands that
            // nothing was lost. If the port can do bits 0x80 and 0x20 and the caller advertises
            // 0x80 and 0x08, speed becomes 0x80, differs from 0x88, and the whole request is
            // refused instead of being narrowed.
            speed = static_cast<UINT32>(capabilities) & static_cast<UINT32>(wanted.AutoNegAdvertisedSpeedDuplex);
            if (speed != static_cast<UINT32>(wanted.AutoNegAdvertisedSpeedDuplex)) {
                VekMaskedDebugPrint(0x1000, "Unsupported autoneg speed settings 0x%X, adapter capabilities 0x%X\n",
                                    static_cast<UINT32>(wanted.AutoNegAdvertisedSpeedDuplex),
                                    static_cast<UINT32>(capabilities));
                status = VEK_INVALID_PARAMETER;
                apply = false;
            }
        } else if ((static_cast<UINT32>(wanted.ForcedSpeedDuplex) & ~static_cast<UINT32>(capabilities)) != 0) {
            VekMaskedDebugPrint(0x1000, "Forcing an unsupported speed\n");
            status = VEK_INVALID_PARAMETER;
            apply = false;
        } else {
            VekMaskedDebugPrint(0x1000, "Forced link reset\n");
            speed = static_cast<UINT32>(wanted.ForcedSpeedDuplex);
        }
    }
    // An external loopback of a SoC fibre port links at the forced speed its port can do (none: no set-up).
    bool link_in_loopback = false;
    if (wanted.LoopbackMode == VEK_LOOPBACK_MODE_EXTERNAL && ExternalLoopbackSetsUpTheLink(Handle)) {
        VEK_SPEED_DUPLEX capabilities = VEK_SPEED_DUPLEX_NONE;
        (void)VekGetLinkCapabilities(Handle, &capabilities);
        // Here the forced speed is narrowed to the capabilities instead of refused. If nothing is
        // left the loopback is still applied, just without prax_setup_link.
        speed = static_cast<UINT32>(capabilities) & static_cast<UINT32>(wanted.ForcedSpeedDuplex);
        link_in_loopback = speed != 0;
    }
    if (apply) {
        Handle->LinkSettings = wanted;
        // The loopback change comes before the link set-up, so a mode still in force from earlier
        // is removed before the link is brought up.
        status = _VekPraxSetLoopbackMode(Handle, &wanted);
        if (wanted.LoopbackMode == VEK_LOOPBACK_MODE_NONE || link_in_loopback) {
            VekMaskedDebugPrint(0x1000, "Calling prax_setup_link\n");
            // A set-up that never reached the PHY or the MAC is no link reset: its failure is the answer (a
            // port without a set-up operation has none to fail).
            const s32 setup = prax_setup_link(hw, speed, FALSE);
            // The last condition keeps the first error: if the loopback change already failed, its
            // status is returned and a set-up failure does not replace it.
            if (setup != PRAX_SUCCESS && setup != PRAX_OPERATION_ABSENT && status == VEK_SUCCESS) {
                VekMaskedDebugPrint(0x1000, "prax_setup_link failed (%d)\n", setup);
                status = VEK_HARDWARE_FAILURE;
            }
        }
        // _VekPraxSetLoopbackMode returns without touching the registers when the transceiver
        // loopback is already in force; this reset then still takes place.
        if (Handle->VekMacType == kG2 && wanted.LoopbackMode == VEK_LOOPBACK_MODE_TRANSCEIVER)
            (void)prax_reset_pipeline_m402(hw);
    }
    // Runs for refused settings too, so the caller sees the link's present state alongside the
    // error. The first generation's 150 ms wait follows in either case, after the state has been
    // taken.
    if (State != nullptr) (void)VekGetLinkState(Handle, State);
    if (Handle->VekMacType == kG1) VekDelayMilliseconds(150);
    return status;
}

// ---- Loopback modes --------------------------------------------------------------------------------------------

namespace {

constexpr UINT32 kLoopbackTopic = 0x101000;
// Register that selects the analog page. Later accesses are relative to the page written here, so
// the selection and the accesses that depend on it have to stay under one hold of the MAC_CSR
// semaphore.
constexpr UINT32 kAnalogPage = 1;
// The second generation's analog values for external loopback and their defaults, pages in write order.
struct AnalogValue {
    // One row serves both directions: WriteAnalogTable writes External when the loopback is
    // applied and Default when it is reverted, so the two cannot get out of step on which
    // registers they cover.
    UINT8 Page, Register, External, Default;
};
// Rows of one page must stay together, or the page is selected more often than needed. The row for
// page 7, register 3 doubles as the marker _VekPraxGetLoopbackMode looks for: 0x40 means external
// loopback, against a default of 0xC0. Changing that value means changing the test there.
constexpr AnalogValue kExternalLoopbackAnalog[] = {
    {4, 0x79, 0x00, 0x34}, {4, 0x82, 0xFC, 0x18}, {7, 3, 0x40, 0xC0},  {7, 7, 0x00, 0x80},  {7, 11, 0x20, 0xA0},
    {7, 15, 0x20, 0xA0},   {7, 19, 0x20, 0xA0},   {7, 23, 0x20, 0xA0}, {7, 27, 0x00, 0x80}, {7, 31, 0x20, 0xA0},
    {7, 35, 0x20, 0xA0},   {7, 39, 0x00, 0x80},   {7, 43, 0x20, 0xA0}, {7, 47, 0x20, 0xA0}, {7, 51, 0x20, 0xA0},
    {7, 55, 0x20, 0xA0},   {7, 59, 0x20, 0xA0},   {13, 2, 0x08, 0x88}, {13, 5, 0x08, 0x88}, {13, 8, 0x08, 0x88},
    {13, 11, 0x08, 0x88},  {13, 14, 0x08, 0x88},  {13, 17, 0x08, 0x88}, {13, 20, 0x08, 0x88}, {13, 23, 0x08, 0x88},
    {13, 26, 0x08, 0x88},  {13, 29, 0x08, 0x88},  {13, 32, 0x10, 0x90}, {13, 35, 0x18, 0x98}, {13, 38, 0x18, 0x98},
    {13, 41, 0x18, 0x98},
};

// The caller must hold the MAC_CSR semaphore throughout, as both callers do, and resets the
// pipeline after releasing it.
void WriteAnalogTable(struct prax_hw *hw, bool External) {
    // 0xFF is no page in the table, so the first row forces a page selection. After that the page
    // register is written only when the page changes, which is three times for pages 4, 7 and 13.
    UINT32 page = 0xFF;
    for (const AnalogValue &value : kExternalLoopbackAnalog) {
        if (value.Page != page) {
            page = value.Page;
            (void)prax_write_analog_reg8(hw, kAnalogPage, static_cast<u8>(page));
        }
        (void)prax_write_analog_reg8(hw, value.Register, External ? value.External : value.Default);
    }
}

UINT8 AnalogRead(struct prax_hw *hw, UINT32 Register) {
    u8 value = 0;
    (void)prax_read_analog_reg8(hw, Register, &value);
    return value;
}
// Clear is applied before Set, so a bit named in both ends up set. On the second generation the
// page has to be selected beforehand; the first generation's callers use the register numbers
// directly.
void AnalogUpdate(struct prax_hw *hw, UINT32 Register, UINT8 Clear, UINT8 Set) {
    (void)prax_write_analog_reg8(hw, Register, static_cast<u8>((AnalogRead(hw, Register) & ~Clear) | Set));
}

// The device address comes before the register here, while the shared calls take the register
// first. The two are swapped inside PhyRead and PhyUpdate, so callers keep to this order.
UINT16 PhyRead(struct prax_hw *hw, UINT32 Mmd, UINT32 Register) {
    u16 value = 0;
    (void)prax_read_phy_reg(hw, Register, Mmd, &value);
    return value;
}
void PhyUpdate(struct prax_hw *hw, UINT32 Mmd, UINT32 Register, UINT16 Clear, UINT16 Set) {
    (void)prax_write_phy_reg(hw, Register, Mmd, static_cast<u16>((PhyRead(hw, Mmd, Register) & ~Clear) | Set));
}

// The side-band register block of the fourth generation's SoC ports.
UINT32 SideBandBase(const struct prax_hw *hw) { return hw->bus.lan_id == 0 ? 0x4000 : 0x8000; }
// One read-modify-write; a failed read writes nothing (a value built on it would overwrite the register's other
// bits) and is returned, as is a failed write.
s32 SideBandUpdate(struct prax_hw *hw, UINT32 Register, UINT32 Target, UINT32 Clear, UINT32 Set) {
    u32 value = 0;
    const s32 status = prax_read_kwtp_sb_reg(hw, Register, Target, &value);
    if (status != PRAX_SUCCESS) return status;
    return prax_write_kwtp_sb_reg(hw, Register, Target, (value & ~Clear) | Set);
}
struct SideBandStep {
    UINT32 Offset;  // from the port's block, or the register itself when Absolute
    UINT32 Target, Clear, Set;
    // Set for the one register that both ports address at the same place, 0x4C on target 2. Its
    // base is not added.
    bool Absolute;
};
// A run of updates, stopped by the first failure, which is returned.
template <size_t N>
s32 SideBandRun(struct prax_hw *hw, UINT32 Base, const SideBandStep (&Steps)[N]) {
    // Steps run in table order and are not undone on failure, so after an error the earlier steps
    // remain written. The array's length comes from the template argument, so a table can grow
    // without a count to maintain.
    for (const SideBandStep &step : Steps) {
        const s32 status = SideBandUpdate(hw, step.Absolute ? step.Offset : Base + step.Offset, step.Target,
                                          step.Clear, step.Set);
        if (status != PRAX_SUCCESS) return status;
    }
    return PRAX_SUCCESS;
}
// Register 0x20C appears twice: its mode bits change first, and bit 31 is set only after the other
// steps. In the first step bits 10:8 and bit 29 are cleared and 0x400 is merged, so 0x20000300
// becomes 0x400. Bit 17 at 0xE08 is the one _VekPraxGetLoopbackMode reads back to recognise this
// loopback.
constexpr SideBandStep kKrLoopbackOn[] = {
    {0x20C, 0, 0x700u | (1u << 29), 0x400, false}, {0xB00, 0, 0, 0x4, false},    {0xE08, 0, 0, 1u << 17, false},
    {0x100, 0, 0, 0x600, false},                   {0x10, 0, 0, 0x800, false},   {0xC18, 0, 0, 0x40, false},
    {0x20C, 0, 0, 1u << 31, false},
};
// 0xB00 also sets bit 11, which the clear mask leaves out; the table for switching off clears
// 0xF00 for that reason. Bit 5 at the port's base on target 1 is what the loopback query tests.
constexpr SideBandStep kKx4LoopbackOn[] = {{0x4C, 2, 0x700u | (1u << 29), 0xB00, true}, {0, 1, 0, 0x20, false}};
// Undoes kKrLoopbackOn register by register. Bits 10:8 of 0x20C go to 0 and bit 29 comes back, so
// 0x400 becomes 0x20000000, and bit 31 is again set as the last step.
constexpr SideBandStep kKrLoopbackOff[] = {
    {0x20C, 0, 0x700, 1u << 29, false}, {0xB00, 0, 0x4, 0, false},  {0xE08, 0, 1u << 17, 0, false},
    {0x100, 0, 0x600, 0, false},        {0x10, 0, 0x800, 0, false}, {0xC18, 0, 0x40, 0, false},
    {0x20C, 0, 0, 1u << 31, false},
};
constexpr SideBandStep kKx4LoopbackOff[] = {{0x4C, 2, 0xF00, 1u << 29, true}, {0, 1, 0x20, 0, false}};
// A failed read leaves value at 0, so the bit is reported as clear and the query sees no loopback.
bool SideBandBit(struct prax_hw *hw, UINT32 Register, UINT32 Target, UINT32 Bit) {
    u32 value = 0;
    (void)prax_read_kwtp_sb_reg(hw, Register, Target, &value);
    return (value & Bit) != 0;
}

// External loopback on this device rewrites analog registers. The query and the application both
// use this test, together with the serial bits being 0x20000, so they agree on when that applies.
bool IsSfiDevice(VEK_ADAPTER_HANDLE Handle) {
    return Handle->VekMacType == kG2 && Handle->VendorInfo.Device == PRAX_DEV_ID_M402_SFI;
}

// Keeps the interface's note of the mode in step with what was done. Decisions in
// _VekPraxSetLoopbackMode rest on reading the hardware, not on this note.
void Record(VEK_ADAPTER_HANDLE Handle, VEK_LOOPBACK_MODE Mode) { _VekPraxInterface(Handle)->LoopbackMode = Mode; }

}  // namespace

// Sets bit 4 of register 0x24 and the upper four bits of registers 11 to 13. Bit 4 also tells
// _Vekm401EnableTxPembra that there is something to undo.
void _Vekm401DisableTxPembra(VEK_ADAPTER_HANDLE Handle) {
    struct prax_hw *hw = _VekPraxShared(Handle);
    AnalogUpdate(hw, 0x24, 0, 0x10);
    for (UINT32 reg : {11u, 12u, 13u}) AnalogUpdate(hw, reg, 0, 0xF0);
}

void _Vekm401EnableTxPembra(VEK_ADAPTER_HANDLE Handle) {
    struct prax_hw *hw = _VekPraxShared(Handle);
    // With bit 4 clear the transmitter was not turned off by the function above, so registers 11
    // to 13 are left alone. This makes the call harmless on each loopback change.
    if ((AnalogRead(hw, 0x24) & 0x10) == 0) return;
    AnalogUpdate(hw, 0x24, 0x10, 0);
    for (UINT32 reg : {11u, 12u, 13u}) AnalogUpdate(hw, reg, 0xF0, 0);
}

VEK_STATUS _VekPraxGetLoopbackMode(VEK_ADAPTER_HANDLE Handle, VEK_LOOPBACK_MODE *Mode) {
    struct prax_hw *hw = _VekPraxShared(Handle);
    *Mode = VEK_LOOPBACK_MODE_NONE;
    // The mode is worked out from the hardware, testing the very bits the apply functions set. The
    // MAC bit is checked first because it is common to the generations, and it wins over a
    // loopback further out.
    if (Read(Handle, kHlreg0) & kHlreg0MacLoopback) {
        *Mode = VEK_LOOPBACK_MODE_MAC;
        return VEK_SUCCESS;
    }
    if (VekGetMediaType(Handle) != VEK_MEDIA_TYPE_COPPER) {
        if (hw->mac.is_fpga) return VEK_SUCCESS;
        if (Handle->VekMacType == kG1) {
            // Bit 0 of register 0x24 is one of the two bits the first generation's transceiver
            // loopback sets, and it is enough to recognise it.
            if (AnalogRead(hw, 0x24) & 0x1) *Mode = VEK_LOOPBACK_MODE_TRANSCEIVER;
            return VEK_SUCCESS;
        }
        if (hw->phy.type == prax_phy_m404em_kr) {
            if (SideBandBit(hw, SideBandBase(hw) + 0xE08, 0, 1u << 17)) *Mode = VEK_LOOPBACK_MODE_TRANSCEIVER;
            return VEK_SUCCESS;
        }
        if (hw->phy.type == prax_phy_m404em_kx4) {
            if (SideBandBit(hw, SideBandBase(hw), 1, 1u << 5)) *Mode = VEK_LOOPBACK_MODE_TRANSCEIVER;
            return VEK_SUCCESS;
        }
        // Later generations with another PHY type have no transceiver or external loopback that
        // this query can read, so they report none.
        if (Handle->VekMacType != kG2) return VEK_SUCCESS;
        // The semaphore guards the pair of page selection and read: another user changing the page
        // in between would make register 0x86 refer to something else.
        s32 status = prax_acquire_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM);
        if (status == PRAX_SUCCESS) {
            (void)prax_write_analog_reg8(hw, kAnalogPage, 4);
            if (AnalogRead(hw, 0x86) & 0x2) *Mode = VEK_LOOPBACK_MODE_TRANSCEIVER;
            prax_release_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM);
        }
        // Without the semaphore the transceiver bit went unread: the mode is not known, whatever the external
        // loopback's read below would find.
        if (status != PRAX_SUCCESS) return static_cast<VEK_STATUS>(status);
        // The external loopback is looked for only where its analog values are written, and if
        // found it replaces a transceiver result from above.
        if (IsSfiDevice(Handle) && (Read(Handle, kAutoc2) & kSerialMask) == 0x20000) {
            status = prax_acquire_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM);
            if (status != PRAX_SUCCESS) return static_cast<VEK_STATUS>(status);
            (void)prax_write_analog_reg8(hw, kAnalogPage, 7);
            if (AnalogRead(hw, 3) == 0x40) *Mode = VEK_LOOPBACK_MODE_EXTERNAL;
            prax_release_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM);
        }
        return static_cast<VEK_STATUS>(status);
    }
    if (hw->mac.is_fpga) return VEK_SUCCESS;
    if (IsCopperPhyType(hw->phy.type)) {
        // External loopback is tested before the PHY bits and returns at once, so it wins if both
        // are set. Bit 15 of 1.E400 is the bit the copper application sets.
        if (Handle->VekMacType >= kG3 && (PhyRead(hw, 1, 0xE400) & 0x8000)) {
            *Mode = VEK_LOOPBACK_MODE_EXTERNAL;
            return VEK_SUCCESS;
        }
        // One bit out of the 0x803 that the application writes is tested. The 3.0 test after it
        // runs for each generation, so either register is enough to report PHY loopback.
        if (IsFourth(Handle->VekMacType) && (PhyRead(hw, 0x1E, 0xC47A) & 0x800)) *Mode = VEK_LOOPBACK_MODE_PHY;
        if (PhyRead(hw, 3, 0) & 0x4000) *Mode = VEK_LOOPBACK_MODE_PHY;
        return VEK_SUCCESS;
    }
    if (hw->phy.type == prax_phy_m88) return VEK_SUCCESS;
    // For an unlisted copper PHY the mode cannot be told. _VekPraxSetLoopbackMode treats this as a
    // failure and stops before reverting or applying anything.
    return VEK_NOT_IMPLEMENTED;
}

void _VekPraxApplyMacLoopbackMode(VEK_ADAPTER_HANDLE Handle) {
    struct prax_hw *hw = _VekPraxShared(Handle);
    VekMaskedDebugPrint(0x1000, "Entering MAC loopback\n");
    if (Handle->VekMacType >= kG3) {
        // The link is forced up first, since a looped MAC has no partner to bring it up; the first
        // two generations reach the same end through 0x42A0.
        SetBits(Handle, kMacc, kMaccForceLink);
        SetBits(Handle, kHlreg0, kHlreg0MacLoopback);
    } else {
        // With 0x8280 in the register and a forced speed other than 1 Gb, the select bits drop out
        // (0x0280), restart and bit 0 make it 0x1281, and select 0x2000 gives 0x3281. The saved
        // original is not changed, so the revert can bring the link mode back.
        UINT32 autoc = (Read(Handle, kAutoc) & ~kSelectMask) | kRestart | kFlu;
        // Select 0x2000 is the one the table's 10 Gb modes without autonegotiation use; a forced 1
        // Gb full speed leaves the select bits at 0, as the plain 1 Gb modes have them.
        if (Handle->LinkSettings.ForcedSpeedDuplex != VEK_SPEED_DUPLEX_1000_FULL) autoc |= 0x2000;
        Write(Handle, kAutoc, autoc);
        if (Handle->VekMacType == kG2) {
            (void)prax_reset_pipeline_m402(hw);
            SetBits(Handle, kHlreg0, kHlreg0MacLoopback);
        } else {
            SetBits(Handle, kHlreg0, kHlreg0MacLoopback);
            // The transmit front end is switched off while the MAC loops. The revert does not
            // switch it on again: _VekPraxSetLoopbackMode does that before anything else.
            _Vekm401DisableTxPembra(Handle);
        }
    }
    VekMaskedDebugPrint(kLoopbackTopic, "Applied MAC loopback mode.\n");
    Record(Handle, VEK_LOOPBACK_MODE_MAC);
}

void _VekPraxRevertMacLoopbackMode(VEK_ADAPTER_HANDLE Handle) {
    struct prax_hw *hw = _VekPraxShared(Handle);
    ClearBits(Handle, kHlreg0, kHlreg0MacLoopback);
    if (Handle->VekMacType >= kG3) {
        ClearBits(Handle, kMacc, kMaccForceLink);
    } else {
        // Only the select bits come from the saved original; the rest is kept from the live
        // register. Continuing the example, 0x3281 without select and bit 0 is 0x1280, and an
        // original select of 0x8000 gives 0x9280.
        const UINT32 autoc = (Read(Handle, kAutoc) & ~(kSelectMask | kFlu)) | (hw->mac.orig_autoc & kSelectMask) | kRestart;
        Write(Handle, kAutoc, autoc);
        if (Handle->VekMacType == kG2) (void)prax_reset_pipeline_m402(hw);
    }
    VekMaskedDebugPrint(kLoopbackTopic, "Cleared MAC loopback mode.\n");
    Record(Handle, VEK_LOOPBACK_MODE_NONE);
}

VEK_STATUS _VekPraxApplyPhyLoopbackMode(VEK_ADAPTER_HANDLE Handle) {
    struct prax_hw *hw = _VekPraxShared(Handle);
    if (!IsCopperPhyType(hw->phy.type)) return VEK_NOT_IMPLEMENTED;
    if (IsFourth(Handle->VekMacType)) {
        VekMaskedDebugPrint(kLoopbackTopic, "Setting up PHY System Interface - System Loopback\n");
        // These three bits are the ones the revert clears again, and 0x800 among them is what the
        // query looks for.
        PhyUpdate(hw, 0x1E, 0xC47A, 0, 0x803);
        SetBits(Handle, kMacc, kMaccForceLink);
    } else {
        VekMaskedDebugPrint(kLoopbackTopic, "Setting up PHY 10G PCS DSQ System Loopback\n");
        PhyUpdate(hw, 3, 0, 0, 0x4000);
        // Since later generations took the branch above, this applies to the third alone. The
        // first two have no force-link step here.
        if (Handle->VekMacType >= kG3) SetBits(Handle, kMacc, kMaccForceLink);
    }
    // This PHY type gets four seconds to settle before the mode is declared applied, so the call
    // blocks that long.
    if (hw->phy.type == prax_phy_tn) VekDelayMilliseconds(4000);
    VekMaskedDebugPrint(kLoopbackTopic, "Applied PHY loopback mode.\n");
    Record(Handle, VEK_LOOPBACK_MODE_PHY);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxRevertPhyLoopbackMode(VEK_ADAPTER_HANDLE Handle) {
    struct prax_hw *hw = _VekPraxShared(Handle);
    if (!IsCopperPhyType(hw->phy.type)) return VEK_NOT_IMPLEMENTED;
    if (IsFourth(Handle->VekMacType)) {
        ClearBits(Handle, kMacc, kMaccForceLink);
        // The complement cut to 16 bits is 0x0803, exactly the bits set on application; the other
        // bits of the register stay as they are.
        PhyUpdate(hw, 0x1E, 0xC47A, static_cast<UINT16>(~0xF7FCu), 0);
    } else {
        VekMaskedDebugPrint(kLoopbackTopic, "Undo PHY 10G PCS DSQ System Loopback\n");
        if (Handle->VekMacType >= kG3) ClearBits(Handle, kMacc, kMaccForceLink);
        PhyUpdate(hw, 3, 0, 0x4000, 0);
    }
    VekMaskedDebugPrint(kLoopbackTopic, "Cleared PHY loopback mode.\n");
    Record(Handle, VEK_LOOPBACK_MODE_NONE);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxApplyTranscieverLoopbackMode(VEK_ADAPTER_HANDLE Handle) {
    struct prax_hw *hw = _VekPraxShared(Handle);
    if (Handle->VekMacType == kG1) {
        VekMaskedDebugPrint(kLoopbackTopic, "Setting up Pembra loopback\n");
        // Registers 0x24 and 7 are changed as a pair and the revert clears the same two bits. The
        // first generation uses neither a page selection nor the semaphore here.
        AnalogUpdate(hw, 0x24, 0, 0x1);
        AnalogUpdate(hw, 7, 0, 0x10);
        Record(Handle, VEK_LOOPBACK_MODE_TRANSCEIVER);
        return VEK_SUCCESS;
    }
    if (Handle->VekMacType == kG2) {
        VekMaskedDebugPrint(kLoopbackTopic, "Setting up Fadu loopback\n");
        // 0x7000 is select 0x6000, the value of the table's serial 10 Gb modes, with the restart
        // bit. The analog bits are changed only after the pipeline reset that follows.
        Write(Handle, kAutoc, (Read(Handle, kAutoc) & ~kSelectMask) | 0x7000);
        (void)prax_reset_pipeline_m402(hw);
        const s32 status = prax_acquire_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM);
        if (status == PRAX_SUCCESS) {
            (void)prax_write_analog_reg8(hw, kAnalogPage, 4);
            AnalogUpdate(hw, 0x86, 0, 0x2);
            AnalogUpdate(hw, 0, 0, 0x1);
            prax_release_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM);
        }
        VekMaskedDebugPrint(kLoopbackTopic, "Applied transceiver loopback mode.\n");
        Record(Handle, VEK_LOOPBACK_MODE_TRANSCEIVER);
        return static_cast<VEK_STATUS>(status);
    }
    const UINT32 base = SideBandBase(hw);
    s32 status = PRAX_SUCCESS;
    if (hw->phy.type == prax_phy_m404em_kr) {
        status = SideBandRun(hw, base, kKrLoopbackOn);
    } else if (hw->phy.type == prax_phy_m404em_kx4) {
        status = SideBandRun(hw, base, kKx4LoopbackOn);
    } else {
        // Returns before the mode is recorded, so the note keeps describing what is really in
        // force.
        return VEK_NOT_IMPLEMENTED;
    }
    if (status != PRAX_SUCCESS) return static_cast<VEK_STATUS>(status);
    Record(Handle, VEK_LOOPBACK_MODE_TRANSCEIVER);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxRevertTranscieverLoopbackMode(VEK_ADAPTER_HANDLE Handle) {
    struct prax_hw *hw = _VekPraxShared(Handle);
    if (Handle->VekMacType == kG1) {
        VekMaskedDebugPrint(kLoopbackTopic, "Clearing Pembra loopback\n");
        AnalogUpdate(hw, 0x24, 0x1, 0);
        AnalogUpdate(hw, 7, 0x10, 0);
        Record(Handle, VEK_LOOPBACK_MODE_NONE);
        return VEK_SUCCESS;
    }
    if (Handle->VekMacType == kG2) {
        VekMaskedDebugPrint(kLoopbackTopic, "Clearing Fadu loopback\n");
        // The order is the reverse of the application: first the analog loopback bits go, then
        // 0x42A0 gets its original select bits back, with a restart and a pipeline reset.
        const s32 status = prax_acquire_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM);
        if (status == PRAX_SUCCESS) {
            (void)prax_write_analog_reg8(hw, kAnalogPage, 4);
            AnalogUpdate(hw, 0x86, 0x2, 0);
            AnalogUpdate(hw, 0, 0x1, 0);
            prax_release_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM);
        }
        Write(Handle, kAutoc, (Read(Handle, kAutoc) & ~kSelectMask) | (hw->mac.orig_autoc & kSelectMask) | kRestart);
        (void)prax_reset_pipeline_m402(hw);
        VekMaskedDebugPrint(kLoopbackTopic, "Cleared transceiver loopback mode.\n");
        Record(Handle, VEK_LOOPBACK_MODE_NONE);
        return static_cast<VEK_STATUS>(status);
    }
    const UINT32 base = SideBandBase(hw);
    // The SoC branches do not record the mode themselves; _VekPraxRevertLoopbackMode does so after
    // they return.
    if (hw->phy.type == prax_phy_m404em_kr) return static_cast<VEK_STATUS>(SideBandRun(hw, base, kKrLoopbackOff));
    if (hw->phy.type == prax_phy_m404em_kx4) return static_cast<VEK_STATUS>(SideBandRun(hw, base, kKx4LoopbackOff));
    return VEK_NOT_IMPLEMENTED;
}

VEK_STATUS _VekPraxApplyExternalLoopbackMode(VEK_ADAPTER_HANDLE Handle) {
    struct prax_hw *hw = _VekPraxShared(Handle);
    VEK_STATUS status = VEK_SUCCESS;
    if (VekGetMediaType(Handle) == VEK_MEDIA_TYPE_FIBER) {
        VekMaskedDebugPrint(kLoopbackTopic, "Setting external loopback for fiber\n");
        if (IsSfiDevice(Handle) && (Read(Handle, kAutoc2) & kSerialMask) == 0x20000) {
            // Preset to a value that equals neither layer tested below, so that a query which
            // fills in nothing cannot trigger the analog writes.
            VEK_PHYSICAL_LAYER_TYPE layer = static_cast<VEK_PHYSICAL_LAYER_TYPE>(0xFFFFFFFFu);
            status = VekGetSupportedPhysicalLayerType(Handle, &layer);
            // These are equality tests on the whole value: a port that reports further layers in
            // addition does not match and gets no analog change.
            if (status == VEK_SUCCESS && (layer == 0x10 || layer == 0x40)) {
                const s32 taken = prax_acquire_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM);
                if (taken == PRAX_SUCCESS) {
                    VekMaskedDebugPrint(kLoopbackTopic, "Applying analog settings for external loopback\n");
                    WriteAnalogTable(hw, true);
                    // The semaphore is released before the pipeline reset, which runs outside the
                    // hold here as it does in the revert.
                    prax_release_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM);
                    (void)prax_reset_pipeline_m402(hw);
                } else {
                    status = static_cast<VEK_STATUS>(taken);
                }
            }
        }
        VekMaskedDebugPrint(kLoopbackTopic, "Applied external loopback mode.\n");
        Record(Handle, VEK_LOOPBACK_MODE_EXTERNAL);
    } else if (Handle->VekMacType == kG2 && Handle->VendorInfo.Device == PRAX_DEV_ID_M402_XAUI) {
        VekMaskedDebugPrint(kLoopbackTopic, "Setting external loopback for XAUI\n");
        VekMaskedDebugPrint(kLoopbackTopic, "Applied external loopback mode.\n");
        Record(Handle, VEK_LOOPBACK_MODE_EXTERNAL);
    } else if (Handle->VekMacType == kG3 || Handle->VekMacType == VEK_PRAX_MAC_M404) {
        VekMaskedDebugPrint(kLoopbackTopic, "Setting external loopback for copper\n");
        PhyUpdate(hw, 1, 0xE400, 0, 0x8000);
        VekMaskedDebugPrint(kLoopbackTopic, "Applied external loopback mode.\n");
        // The state field is bits 13:9, so a register value of 0x0800 gives 4. The result only
        // goes to the debug output and does not change the status.
        const bool established = ((PhyRead(hw, 7, 0xC810) >> 9) & 0x1F) == 4;
        VekMaskedDebugPrint(kLoopbackTopic, "External loopback mode %s established.\n", established ? "" : "NOT");
        Record(Handle, VEK_LOOPBACK_MODE_EXTERNAL);
    } else if (Handle->VekMacType == VEK_PRAX_MAC_M404EM_X) {
        VekMaskedDebugPrint(kLoopbackTopic, "Setting external loopback for Backplane\n");
        VekMaskedDebugPrint(kLoopbackTopic, "Applied external loopback mode.\n");
        Record(Handle, VEK_LOOPBACK_MODE_EXTERNAL);
        status = VEK_NOT_IMPLEMENTED;
    } else {
        return VEK_NOT_IMPLEMENTED;
    }
    if (Handle->VekMacType == VEK_PRAX_MAC_M404) {
        // Polls until the link is up, with at most 200 pauses of 100 microseconds, or 20 ms plus
        // the time of the queries. The PHY write after the loop takes place whether or not the
        // link came up.
        for (UINT32 i = 0; i < 200; ++i) {
            VEK_LINK_STATE state{};
            (void)VekGetLinkState(Handle, &state);
            if (state.LinkEstablished) break;
            VekDelayMicroseconds(100);
        }
        (void)prax_write_phy_reg(hw, 0xC485, 3, 0x14);
    }
    return status;
}

VEK_STATUS _VekPraxRevertExternalLoopbackMode(VEK_ADAPTER_HANDLE Handle) {
    struct prax_hw *hw = _VekPraxShared(Handle);
    // The value written at the end of the application is taken back before the loopback bit itself
    // is cleared.
    if (Handle->VekMacType == VEK_PRAX_MAC_M404) (void)prax_write_phy_reg(hw, 0xC485, 3, 0);
    if (Handle->VekMacType == kG3 || Handle->VekMacType == VEK_PRAX_MAC_M404) {
        PhyUpdate(hw, 1, 0xE400, 0x8000, 0);
        VekMaskedDebugPrint(kLoopbackTopic, "Cleared external loopback mode.\n");
        // The PHY gets two seconds to return to autonegotiation. State 2 in bits 13:9, for
        // instance 0x0400, means it did, and as on application this is only logged.
        VekDelayMilliseconds(2000);
        const bool moved = ((PhyRead(hw, 7, 0xC810) >> 9) & 0x1F) == 2;
        VekMaskedDebugPrint(kLoopbackTopic, "PHY state %s moved to autonegotiation.\n", moved ? "" : "NOT");
        Record(Handle, VEK_LOOPBACK_MODE_NONE);
        return VEK_SUCCESS;
    }
    // This branch has no device check. When reached through _VekPraxSetLoopbackMode it concerns
    // the SFI device, because on this generation the query reports an external loopback for no
    // other.
    if (Handle->VekMacType == kG2) {
        const s32 taken = prax_acquire_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM);
        if (taken == PRAX_SUCCESS) {
            VekMaskedDebugPrint(kLoopbackTopic, "Applying default analog settings\n");
            WriteAnalogTable(hw, false);
            prax_release_swfw_semaphore(hw, PRAX_GSSR_MAC_CSR_SM);
            (void)prax_reset_pipeline_m402(hw);
        }
        VekMaskedDebugPrint(kLoopbackTopic, "Cleared external loopback mode.\n");
        Record(Handle, VEK_LOOPBACK_MODE_NONE);
        return static_cast<VEK_STATUS>(taken);
    }
    return VEK_NOT_IMPLEMENTED;
}

VEK_STATUS _VekPraxApplyLoopbackMode(VEK_ADAPTER_HANDLE Handle, VEK_LOOPBACK_MODE Mode) {
    switch (Mode) {
    case VEK_LOOPBACK_MODE_NONE:
        // Nothing is switched off here. The step from a loopback mode to none is done by the
        // revert, which _VekPraxSetLoopbackMode calls first.
        Record(Handle, VEK_LOOPBACK_MODE_NONE);
        return VEK_SUCCESS;
    case VEK_LOOPBACK_MODE_MAC:
        _VekPraxApplyMacLoopbackMode(Handle);
        return VEK_SUCCESS;
    case VEK_LOOPBACK_MODE_PHY:
        return _VekPraxApplyPhyLoopbackMode(Handle);
    case VEK_LOOPBACK_MODE_TRANSCEIVER:
        return _VekPraxApplyTranscieverLoopbackMode(Handle);
    case VEK_LOOPBACK_MODE_EXTERNAL:
        return _VekPraxApplyExternalLoopbackMode(Handle);
    default:
        return VEK_NOT_IMPLEMENTED;
    }
}

VEK_STATUS _VekPraxRevertLoopbackMode(VEK_ADAPTER_HANDLE Handle, VEK_LOOPBACK_MODE Mode) {
    VEK_STATUS status = VEK_SUCCESS;
    switch (Mode) {
    case VEK_LOOPBACK_MODE_NONE:
        break;
    case VEK_LOOPBACK_MODE_MAC:
        _VekPraxRevertMacLoopbackMode(Handle);
        break;
    case VEK_LOOPBACK_MODE_PHY:
        status = _VekPraxRevertPhyLoopbackMode(Handle);
        break;
    case VEK_LOOPBACK_MODE_TRANSCEIVER:
        status = _VekPraxRevertTranscieverLoopbackMode(Handle);
        break;
    case VEK_LOOPBACK_MODE_EXTERNAL:
        status = _VekPraxRevertExternalLoopbackMode(Handle);
        break;
    default:
        // An unknown mode returns without recording, so the note is not reset for something that
        // was not reverted.
        return VEK_NOT_IMPLEMENTED;
    }
    Record(Handle, VEK_LOOPBACK_MODE_NONE);
    return status;
}

VEK_STATUS _VekPraxSetLoopbackMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings) {
    // Undoes a transmitter switch-off left by an earlier MAC loopback. It comes first so that each
    // path below starts from a working front end, whichever mode is wanted; if the transmitter was
    // on, the call does nothing.
    if (Handle->VekMacType == kG1) _Vekm401EnableTxPembra(Handle);
    VEK_LOOPBACK_MODE current = VEK_LOOPBACK_MODE_NONE;
    // The present mode comes from the registers, so a loopback is found and removed even if the
    // recorded mode does not mention it. Of Settings, only LoopbackMode is used here.
    VEK_STATUS status = _VekPraxGetLoopbackMode(Handle, &current);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kLoopbackTopic, "_VekPraxGetLoopbackMode failed!\n");
        return status;
    }
    if (current == Settings->LoopbackMode) {
        // The first generation's transmit front end was turned on above: a MAC loopback kept in force turns it off
        // again, as its application does.
        if (Handle->VekMacType == kG1 && current == VEK_LOOPBACK_MODE_MAC) _Vekm401DisableTxPembra(Handle);
        Record(Handle, current);
        return VEK_SUCCESS;
    }
    // The old mode is always taken down before the new one is put up, and a failure stops the
    // change, so two modes are not stacked. Going from MAC to PHY, for example, clears the MAC bit
    // and restores the link registers before the PHY is touched.
    status = _VekPraxRevertLoopbackMode(Handle, current);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kLoopbackTopic, "_VekPraxRevertLoopbackMode failed!\n");
        return status;
    }
    status = _VekPraxApplyLoopbackMode(Handle, Settings->LoopbackMode);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(kLoopbackTopic, "_VekPraxApplyLoopbackMode failed!\n");
    return status;
}

VEK_STATUS _VekPraxSetLineLoopback(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    struct prax_hw *hw = _VekPraxShared(Handle);
    VEK_LINK_STATE state{};
    (void)VekGetLinkState(Handle, &state);
    if (hw->phy.type == prax_phy_tn) {
        // Exactly one of the two masks is 0x4000, so bit 14 of 4.0 is either set or cleared and
        // the rest is kept. This PHY type loops in the PHY and skips the test for another active
        // loopback.
        PhyUpdate(hw, 4, 0, Enable ? 0 : 0x4000, Enable ? 0x4000 : 0);
        return VEK_SUCCESS;
    }
    if (Enable) {
        // Line loopback is refused while another loopback runs. Switching it off has no such
        // condition, so it can be cleared in any state.
        if (state.LoopbackMode != VEK_LOOPBACK_MODE_NONE) return VEK_NOT_IMPLEMENTED;
        SetBits(Handle, kLineLoopback, kLineLoopbackEnable);
    } else {
        ClearBits(Handle, kLineLoopback, kLineLoopbackEnable);
    }
    return VEK_SUCCESS;
}
