// Adapter module 1: the PHY behind the MDI control register, the link set-up from the adapter's link settings
// (forced, auto-negotiated, the fiber variant's fixed set-up), the loopback modes and the link state.
#include <cstring>

#include "cosk.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekos.h"

namespace {

// PHY registers and bits.
constexpr UINT32 kControl = 0, kStatus = 1, kIdHigh = 2, kIdLow = 3, kAdvertisement = 4, kPartner = 5,
                 kStatusControl = 16, kAlternateStatus = 17, kFiberConfig = 19, kAlternateLed = 25, kLedControl = 27,
                 kMdiX = 28;
// These masks belong to register 0 and are combined freely: 0x2000 | 0x0100 = 0x2100 asks for 100
// Mb full duplex, and with both bits clear the PHY runs at 10 Mb half duplex.
constexpr UINT16 kReset = 0x8000, kLoopback = 0x4000, kSpeed100 = 0x2000, kAutoNeg = 0x1000, kPowerDown = 0x0800,
                 kIsolate = 0x0400, kRestartAutoNeg = 0x0200, kFullDuplex = 0x0100;
// Each mask is tied to its own register: kLinkUp and kAutoNegComplete are tested in register 1,
// kPause is set in register 4 and kAcknowledge is looked for in register 5.
constexpr UINT16 kLinkUp = 0x0004, kAutoNegComplete = 0x0020, kPause = 0x0400, kAcknowledge = 0x4000;
// Tested in register 17 of the alternate PHY, which also carries the speed code in bits 13 and 14,
// so one read gives both.
constexpr UINT16 kAlternateLink = 0x0400;
// Together these bound a single PHY access: 100 polls of 20 microseconds, about 2 ms, before it
// counts as timed out.
constexpr UINT32 kMdiPolls = 100, kMdiPollMicroseconds = 20;
constexpr UINT32 kLinkPolls = 55, kFiberPolls = 15;
constexpr UINT32 kMaxPhyRegister = 31;
// Indexed by a two-bit code in which bit 0 is the duplex and bit 1 the speed, so code 2 is 100 Mb
// half duplex. Whoever indexes it must mask the code to two bits first, since nothing checks the
// range here.
constexpr VEK_SPEED_DUPLEX kSpeedOfCode[4] = {VEK_SPEED_DUPLEX_10_HALF, VEK_SPEED_DUPLEX_10_FULL,
                                              VEK_SPEED_DUPLEX_100_HALF, VEK_SPEED_DUPLEX_100_FULL};
constexpr UINT32 kDebugLinkCheck = 0x1000, kDebugLinkDetail = 0x100;

// The debug mask of the link's detail, pushed for the life of the object when link tracing is on.
class LinkTrace {
public:
    // The push hands back an index that the destructor gives to the pop, so the two have to come
    // in pairs around the traced work.
    LinkTrace() { (void)VekDebugPrintCheckAndPushMask(kDebugLinkCheck, kDebugLinkDetail, &index_, TRUE); }
    ~LinkTrace() { (void)VekDebugPrintCheckAndPopMask(kDebugLinkCheck, index_); }
    // A copy would hold the same index and pop it a second time.
    LinkTrace(const LinkTrace &) = delete;
    LinkTrace &operator=(const LinkTrace &) = delete;

private:
    // Preset so that the destructor passes a defined value even when the push stored nothing.
    UINT32 index_ = 0xFFFFFFFFu;
};

// A result of 0 may be the register's real content or the leftover of a failed read; only Status
// tells the two apart. A caller that means to change the value and write it back therefore asks
// for Status first wherever a failure matters.
UINT16 Read(VEK_ADAPTER_HANDLE Handle, UINT32 Register, VEK_STATUS *Status = nullptr) {
    UINT16 value = 0;
    const VEK_STATUS status = VekReadPhyRegister16(Handle, Register, &value);
    if (Status != nullptr) *Status = status;
    return value;
}
VEK_STATUS Write(VEK_ADAPTER_HANDLE Handle, UINT32 Register, UINT16 Value) {
    return VekWritePhyRegister16(Handle, Register, Value);
}

// Returns a reference into the adapter's configure map, so an assignment changes the map in place.
// The interface pointer is used without a check: the handle must already be known to be valid.
UINT8 &ConfigByte(VEK_ADAPTER_HANDLE Handle, UINT32 Byte) { return _VekCoskInterface(Handle)->ConfigByteMap[Byte]; }
// The operators promote to int, hence the cast back. With Byte 0x0F and Mask 0x03, switching off
// gives 0x0C and switching on leaves 0x0F.
void SetBits(UINT8 &Byte, UINT8 Mask, bool On) { Byte = static_cast<UINT8>(On ? Byte | Mask : Byte & ~Mask); }
// The whole loopback field is cleared before the new bits go in, so MAC and PHY loopback cannot
// end up set together; passing 0 switches both off.
void SetLoopbackBits(VEK_ADAPTER_HANDLE Handle, UINT8 Bits) {
    UINT8 &byte = ConfigByte(Handle, COSK_CONFIG_LOOPBACK_BYTE);
    byte = static_cast<UINT8>((byte & ~COSK_CONFIG_LOOPBACK_MASK) | Bits);
}
// This is the controller's side of the duplex choice. It has to agree with the duplex bit in the
// PHY's control register, which is why the forced set-up changes both in the same branch.
void SetFullDuplexForce(VEK_ADAPTER_HANDLE Handle, bool On) {
    SetBits(ConfigByte(Handle, COSK_CONFIG_FLOW_BYTE), COSK_FULL_DUPLEX_FORCE, On);
}

// An ID that cannot be read counts as the ordinary PHY. Callers that need the answer more than
// once keep it in a local, so that one operation does not mix the register layouts of the two
// PHYs.
bool IsAlternate(VEK_ADAPTER_HANDLE Handle) {
    UINT32 id = 0;
    return VekGetPhyId(Handle, &id) == VEK_SUCCESS && _VekCoskIsAlternatePhy(id);
}

// Register 1 is read twice: its link bit latches low.
UINT16 ReadStatusTwice(VEK_ADAPTER_HANDLE Handle, VEK_STATUS *Status) {
    // After a link drop the first read returns the latched 0 and the second the present state, so
    // the first value is thrown away. The second read also overwrites the status: only its own
    // failure is reported.
    Read(Handle, kStatus, Status);
    return Read(Handle, kStatus, Status);
}

// Up to 55 polls, 100 ms apart, for a bit of register 1.
VEK_STATUS WaitForStatusBit(VEK_ADAPTER_HANDLE Handle, UINT16 Bit) {
    // The bit is tested before the delay, so a bit already set returns at once. A failed read just
    // uses up one poll, which means that a PHY that does not answer ends as "no link" after about
    // 5.5 s, not as an access error.
    for (UINT32 i = 0; i < kLinkPolls; ++i) {
        VEK_STATUS status = VEK_SUCCESS;
        if ((ReadStatusTwice(Handle, &status) & Bit) != 0 && status == VEK_SUCCESS) return VEK_SUCCESS;
        VekDelayMilliseconds(100);
    }
    return VEK_ADAPTER_HAS_NO_LINK;
}

}  // namespace

// ---- PHY access ------------------------------------------------------------------------------------------------

VEK_STATUS _VekCoskMdioCtrl(VEK_ADAPTER_HANDLE Handle, UINT32 PhyAddress, FENN_MDI_CTRL Direction, UINT32 Register,
                            UINT16 Data, UINT16 *Value) {
    // A register or address wider than its five bits would spill into the command bits.
    if (Register > kMaxPhyRegister || PhyAddress > kMaxPhyRegister) return VEK_INVALID_PARAMETER;
    // The direction bits, a five-bit address at bit 21, a five-bit register at bit 16 and 16 data
    // bits make up one command. For address 1 and register 4 the middle part is 0x00200000 |
    // 0x00040000 = 0x00240000.
    const UINT32 command = static_cast<UINT32>(Direction) | PhyAddress << 21 | Register << 16 | Data;
    VEK_STATUS status = VekWriteMacRegister32(Handle, COSK_CSR_MDI, command);
    if (status != VEK_SUCCESS) return status;
    // The delay comes before each read, so even a prompt answer costs at least 20 microseconds. An
    // error on the MAC register itself ends the wait immediately instead of being polled over.
    for (UINT32 i = 0; i < kMdiPolls; ++i) {
        VekDelayMicroseconds(kMdiPollMicroseconds);
        UINT32 value = 0;
        status = VekReadMacRegister32(Handle, COSK_CSR_MDI, &value);
        if (status != VEK_SUCCESS) return status;
        if ((value & FENN_MDI_READY) != 0) {
            // The data sits in the low 16 bits; the cast drops the ready, address and register
            // bits above it. Writes pass a null Value, as they have nothing to bring back.
            if (Value != nullptr) *Value = static_cast<UINT16>(value);
            return VEK_SUCCESS;
        }
    }
    VekMaskedDebugPrint(0x40, "_VekCoskMdioCtrl: PHY operation timed out!!!\n");
    // On a timeout Value has not been stored to, so the caller keeps whatever it put there.
    return VEK_TIMEOUT_ERROR;
}

VEK_STATUS _VekCoskReadPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 *Value) {
    if (!_VekIsHandleValid(Handle) || Value == nullptr) return VEK_INVALID_PARAMETER;
    return _VekCoskMdioCtrl(Handle, _VekCoskGetPhyAddress(Handle), FENN_MDI_READ, Register, 0, Value);
}

VEK_STATUS _VekCoskWritePhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_INVALID_PARAMETER;
    return _VekCoskMdioCtrl(Handle, _VekCoskGetPhyAddress(Handle), FENN_MDI_WRITE, Register, Value, nullptr);
}

// Register 2 forms the upper half and register 3 the lower: 0x1234 and 0x5678 give 0x12345678.
// PhyId is stored only when both reads succeeded, so a caller never sees half an ID.
VEK_STATUS VekCoskGetPhyId(VEK_ADAPTER_HANDLE Handle, UINT32 *PhyId) {
    if (PhyId == nullptr) return VEK_INVALID_PARAMETER;
    VEK_STATUS status = VEK_SUCCESS;
    const UINT16 high = Read(Handle, kIdHigh, &status);
    if (status != VEK_SUCCESS) return status;
    const UINT16 low = Read(Handle, kIdLow, &status);
    if (status != VEK_SUCCESS) return status;
    *PhyId = static_cast<UINT32>(high) << 16 | low;
    return VEK_SUCCESS;
}

// The halves are the other way round from VekCoskGetPhyId: registers 2 and 3 holding 0x1234 and
// 0x5678 give 0x56781234. The two results must not be compared with each other, and a failed read
// is not reported here.
UINT32 _VekCoskGetPhyId(VEK_ADAPTER_HANDLE Handle) {
    return static_cast<UINT32>(Read(Handle, kIdLow)) << 16 | Read(Handle, kIdHigh);
}

// All 32 bits must match. An ID that differs in a single bit gets the ordinary PHY's registers for
// link state, speed and LED.
BOOLEAN _VekCoskIsAlternatePhy(UINT32 PhyId) {
    return PhyId == VEK_COSK_ALTERNATE_PHY_A || PhyId == VEK_COSK_ALTERNATE_PHY_B;
}

// ---- Link settings and state -------------------------------------------------------------------------------------

void _VekCoskInitializeLinkState(VEK_LINK_STATE *State) {
    // Every field but Size is reset, since Size is the caller's to set. The INVALID values stand
    // for "not determined" and are what a caller sees when the state query gives up early.
    State->LinkEstablished = FALSE;
    State->MediaPresent = FALSE;
    State->LinkFlowControl = VEK_FLOW_CONTROL_INVALID;
    State->LinkSpeedDuplex = VEK_SPEED_DUPLEX_INVALID;
    State->LoopbackMode = VEK_LOOPBACK_MODE_INVALID;
    State->MediaType = VEK_MEDIA_TYPE_NONE;
}

namespace {
// Both public forms share this and differ only in AutoNeg. The adapter's stored settings are
// overwritten, but the PHY is not touched until a link set-up uses them.
void LinkSettings(VEK_ADAPTER_HANDLE Handle, BOOLEAN AutoNeg) {
    VEK_LINK_SETTINGS &settings = Handle->LinkSettings;
    settings.Size = sizeof(VEK_LINK_SETTINGS);
    settings.AutoNegEnabled = AutoNeg;
    // The field is a set of flags, tested one by one in _VekCoskSetAutoNegSpeedDuplex, so one
    // number can ask for several speeds at once.
    settings.AutoNegAdvertisedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(15);
    settings.AutoNegAdvertisedFlowControl = VEK_FLOW_CONTROL_NONE;
    settings.ForcedSpeedDuplex = VEK_SPEED_DUPLEX_INVALID;
    // INVALID makes _VekCoskResetLink go straight to the link set-up, whereas NONE would first
    // make it undo a loopback.
    settings.LoopbackMode = VEK_LOOPBACK_MODE_INVALID;
    settings.WaitForAutoNegToComplete = FALSE;
}
}  // namespace

// With auto-negotiation off and the forced speed INVALID, a set-up from these defaults keeps the
// speed and duplex bits the PHY already has and clears just auto-negotiation and loopback.
void _VekCoskSetDefaultLinkSettings(VEK_ADAPTER_HANDLE Handle) { LinkSettings(Handle, FALSE); }
void _VekCoskInitializeLinkSettings(VEK_ADAPTER_HANDLE Handle) { LinkSettings(Handle, TRUE); }

VEK_STATUS _VekCoskGetLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings) {
    if (Settings == nullptr) return VEK_INVALID_PARAMETER;
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // The caller gets a snapshot: changing it has no effect until it is handed to
    // _VekCoskResetLink.
    std::memcpy(Settings, &Handle->LinkSettings, sizeof(*Settings));
    return VEK_SUCCESS;
}

VEK_STATUS _VekCoskGetLinkState(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *State) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (State == nullptr) return VEK_INVALID_PARAMETER;
    VEK_COSK_INTERFACE *iface = _VekCoskInterface(Handle);
    // Filled in before the first PHY access, so that the early returns below leave defined values
    // behind.
    _VekCoskInitializeLinkState(State);
    const bool alternate = IsAlternate(Handle);
    VEK_STATUS status = VEK_SUCCESS;
    UINT16 alternate_status = 0;
    // The alternate PHY reports link and speed in the same register, so the value is kept for the
    // speed code further down. The ordinary PHY needs register 1 for the link and register 16 for
    // the speed.
    if (alternate) {
        alternate_status = Read(Handle, kAlternateStatus, &status);
        State->LinkEstablished = (alternate_status & kAlternateLink) != 0;
    } else {
        State->LinkEstablished = (ReadStatusTwice(Handle, &status) & kLinkUp) != 0;
    }
    if (status != VEK_SUCCESS) return status;
    State->MediaPresent = State->LinkEstablished;
    State->MediaType = VekGetMediaType(Handle);
    State->LoopbackMode = iface->LoopbackMode;
    // In a loopback the function returns "no link" although LinkEstablished keeps what the PHY
    // said; speed and flow control stay INVALID. Callers that care about the link itself must look
    // at the field, not at the return value.
    if (iface->LoopbackMode != VEK_LOOPBACK_MODE_NONE && iface->LoopbackMode != VEK_LOOPBACK_MODE_INVALID) {
        VekMaskedDebugPrint(0x100, "_VekCoskGetLinkState: Unknown link status\n");
        return VEK_ADAPTER_HAS_NO_LINK;
    }
    VEK_LINK_SETTINGS &settings = Handle->LinkSettings;
    if (settings.AutoNegEnabled) {
        UINT32 code = 0;
        if (alternate) {
            // The shift binds before the mask. A register value of 0x6400 has the link bit 0x0400
            // set and gives 0x6400 >> 13 = 3, which is 100 Mb full duplex.
            code = alternate_status >> 13 & 0x3;
        } else {
            // Here the code is in the two lowest bits, in the same order as on the alternate PHY:
            // a value ending in binary 01 means 10 Mb full duplex.
            const UINT16 value = Read(Handle, kStatusControl, &status);
            if (status != VEK_SUCCESS) return status;
            code = value & 0x3;
        }
        State->LinkSpeedDuplex = kSpeedOfCode[code];
        State->LinkFlowControl = VEK_FLOW_CONTROL_INVALID;
    } else {
        // With a forced link the speed is taken from the settings and not read from the PHY. The
        // query also writes to the stored settings: the advertised set becomes the forced speed.
        State->LinkSpeedDuplex = settings.ForcedSpeedDuplex;
        settings.AutoNegAdvertisedSpeedDuplex = settings.ForcedSpeedDuplex;
    }
    VekMaskedDebugPrint(0x100, " LinkEstablished = %d\n", State->LinkEstablished);
    VekMaskedDebugPrint(0x100, " LinkSpeedDuplex = %d\n", State->LinkSpeedDuplex);
    VekMaskedDebugPrint(0x100, " LinkFlowControl = %d\n", State->LinkFlowControl);
    VekMaskedDebugPrint(0x100, " MediaPresent = %d\n", State->MediaPresent);
    VekMaskedDebugPrint(0x100, " MediaType = %d\n", State->MediaType);
    VekMaskedDebugPrint(0x100, " LoopbackMode = %d\n", State->LoopbackMode);
    VekMaskedDebugPrint(0x100, "_VekCoskGetLinkState: returning(%08X)\n", VEK_SUCCESS);
    return VEK_SUCCESS;
}

VEK_STATUS _VekCoskResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings, VEK_LINK_STATE *State) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (!_VekCoskInterface(Handle)->AdapterStarted) {
        VekMaskedDebugPrint(0x100, "_VekCoskResetLink - WARNING: Resetting link before calling VekStartAdapter!!!\nStarting adapter\n");
        _VekCoskStartAdapter(Handle);
    }
    // The copy has to come first: _VekCoskSetAutoNegFlowControl reads the adapter's stored
    // settings and not the structure passed down, so it would otherwise act on the previous flow
    // control.
    if (Settings != nullptr) std::memcpy(&Handle->LinkSettings, Settings, sizeof(*Settings));
    VEK_LINK_SETTINGS *settings = Settings != nullptr ? Settings : &Handle->LinkSettings;
    // NONE is a request to leave loopback and then bring up a normal link. Once done it is turned
    // into INVALID in both the caller's and the adapter's settings, so that the next reset with
    // them does not undo a loopback again.
    if (settings->LoopbackMode == VEK_LOOPBACK_MODE_NONE) {
        VEK_LINK_SETTINGS none = *settings;
        _VekCoskSetLoopbackMode(Handle, &none);
        settings->LoopbackMode = VEK_LOOPBACK_MODE_INVALID;
        Handle->LinkSettings.LoopbackMode = VEK_LOOPBACK_MODE_INVALID;
        _VekCoskSetupLink(Handle, settings);
    } else if (settings->LoopbackMode == VEK_LOOPBACK_MODE_INVALID) {
        _VekCoskSetupLink(Handle, settings);
    } else {
        // A real loopback mode replaces the link set-up: the loopback code programs the PHY
        // itself, and a normal set-up afterwards would clear its loopback bit.
        _VekCoskSetLoopbackMode(Handle, settings);
    }
    // Duplex, flow control and loopback live in the configure map: the controller takes them with the next
    // configure command.
    _VekCoskDebugPrintConfigByteMap(Handle);
    // No frame data goes with this block; the callback fills it from the map. It must follow the
    // branches above, since they are what changes the map.
    const VEK_STATUS configured = _VekCoskExecuteCb(Handle, nullptr, 0, _VekCoskSetupConfigureCb);
    // The link decides the result even if the caller did not ask for the state, hence the local
    // copy.
    VEK_LINK_STATE local{};
    local.Size = sizeof(local);
    VEK_LINK_STATE *state = State != nullptr ? State : &local;
    // The return value is of no use here, because it says "no link" for every active loopback;
    // LinkEstablished is what counts. A missing link takes precedence over a failed configure
    // command.
    _VekCoskGetLinkState(Handle, state);
    return state->LinkEstablished ? configured : VEK_ADAPTER_HAS_NO_LINK;
}

// ---- Link set-up ---------------------------------------------------------------------------------------------------

VEK_STATUS _VekCoskSetupLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // Lives until the return, so the detail mask covers the whole copper or fiber set-up.
    LinkTrace trace;
    return _VekCoskIsFiber(Handle) ? _VekCoskSetupFiberLink(Handle, Settings) : _VekCoskSetupCopperLink(Handle, Settings);
}

VEK_STATUS _VekCoskSetupCopperLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings) {
    VEK_LINK_SETTINGS *settings = Settings != nullptr ? Settings : &Handle->LinkSettings;
    // A forced link skips the advertisement altogether. This delay adds to the one inside
    // _VekCoskForceSpeedDuplex, so the forced path takes at least 200 ms.
    if (!settings->AutoNegEnabled) {
        const VEK_STATUS forced = _VekCoskForceSpeedDuplex(Handle, settings);
        VekDelayMilliseconds(100);
        return forced;
    }
    // Both steps change register 4 but keep each other's bits: the first replaces the speed
    // abilities, the second just the pause bit. Both run before either status is looked at, so a
    // failed speed step does not stop the flow control from being tried.
    const VEK_STATUS advertised = _VekCoskSetAutoNegSpeedDuplex(Handle, settings);
    const VEK_STATUS paused = _VekCoskSetAutoNegFlowControl(Handle);
    if (advertised != VEK_SUCCESS) return advertised;
    if (paused != VEK_SUCCESS) return paused;
    VEK_STATUS status = VEK_SUCCESS;
    const UINT16 control = Read(Handle, kControl, &status);
    if (status != VEK_SUCCESS) return status;
    // The restart bit makes the PHY negotiate anew with the abilities written above; without it a
    // link already up could keep its old result.
    status = Write(Handle, kControl, static_cast<UINT16>((control & ~kLoopback) | kAutoNeg | kRestartAutoNeg));
    if (status != VEK_SUCCESS) return status;
    // Running out of time here is not an error of the set-up: the partner may be absent, and the
    // caller learns of that from the link state.
    if (settings->WaitForAutoNegToComplete) _VekCoskWaitForAutoNegToComplete(Handle);
    return VEK_SUCCESS;
}

VEK_STATUS _VekCoskSetAutoNegSpeedDuplex(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings) {
    struct Ability {
        UINT32 Speed;
        UINT16 Bit;
    };
    // Maps each speed flag of the settings to its ability bit in register 4.
    constexpr Ability kAbilities[] = {{VEK_SPEED_DUPLEX_10_HALF, 0x0020}, {VEK_SPEED_DUPLEX_10_FULL, 0x0040},
                                      {VEK_SPEED_DUPLEX_100_HALF, 0x0080}, {VEK_SPEED_DUPLEX_100_FULL, 0x0100}};
    VEK_STATUS status = VEK_SUCCESS;
    // 0x01E0 is the sum of the four ability bits, cleared first so that abilities from an earlier
    // set-up do not linger; the pause bit and the rest stay. Asking for 10 half and 100 full then
    // adds 0x0020 | 0x0100 = 0x0120.
    UINT16 advertisement = static_cast<UINT16>(Read(Handle, kAdvertisement, &status) & ~0x01E0);
    if (status != VEK_SUCCESS) return status;
    for (const Ability &ability : kAbilities) {
        if ((Settings->AutoNegAdvertisedSpeedDuplex & ability.Speed) != 0) advertisement |= ability.Bit;
    }
    status = Write(Handle, kAdvertisement, advertisement);
    if (status != VEK_SUCCESS) return status;
    const UINT16 control = Read(Handle, kControl, &status);
    if (status != VEK_SUCCESS) return status;
    return Write(Handle, kControl, static_cast<UINT16>(control | kReset | kAutoNeg));
}

VEK_STATUS _VekCoskSetAutoNegFlowControl(VEK_ADAPTER_HANDLE Handle) {
    if (Handle == nullptr || _VekCoskInterface(Handle) == nullptr) return VEK_INVALID_PARAMETER;
    const VEK_FLOW_CONTROL flow = Handle->LinkSettings.AutoNegAdvertisedFlowControl;
    if (flow > VEK_FLOW_CONTROL_FULL) return VEK_INVALID_PARAMETER;  // an unknown value changes nothing
    VEK_STATUS status = VEK_SUCCESS;
    const UINT16 advertisement = Read(Handle, kAdvertisement, &status);
    if (status != VEK_SUCCESS) return status;
    // A reference, so the changes below land in the configure map. They are made after the PHY
    // write has succeeded, which keeps the map as it was when the advertisement could not be
    // changed.
    UINT8 &byte = ConfigByte(Handle, COSK_CONFIG_FLOW_BYTE);
    if (flow == VEK_FLOW_CONTROL_NONE) {
        VekMaskedDebugPrint(0x100, "Setting flow control to none\n");
        status = Write(Handle, kAdvertisement, static_cast<UINT16>(advertisement & ~kPause));
        if (status != VEK_SUCCESS) return status;
        SetBits(byte, COSK_FC_DISABLE, true);
        SetBits(byte, COSK_FC_RESTOP | COSK_FC_RESTART, false);
        return VEK_SUCCESS;
    }
    status = Write(Handle, kAdvertisement, static_cast<UINT16>(advertisement | kPause));
    if (status != VEK_SUCCESS) return status;
    switch (flow) {
    case VEK_FLOW_CONTROL_RX_PAUSE: SetBits(byte, COSK_FC_DISABLE | COSK_FC_RESTOP, true); break;
    case VEK_FLOW_CONTROL_TX_PAUSE: SetBits(byte, COSK_FC_DISABLE, false); break;
    default:
        SetBits(byte, COSK_FC_DISABLE, false);
        SetBits(byte, COSK_FC_RESTART | COSK_FC_RESTOP, true);
        break;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekCoskForceSpeedDuplex(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings) {
    if (!_VekIsHandleValid(Handle) || Settings == nullptr) return VEK_SUCCESS;
    VEK_STATUS status = VEK_SUCCESS;
    // Auto-negotiation must be off or the PHY would choose the speed itself. From 0x3100 this
    // leaves 0x2100; a request for 100 Mb half duplex then makes it 0x2000, and one for 10 Mb half
    // duplex 0.
    UINT16 control = static_cast<UINT16>(Read(Handle, kControl, &status) & ~(kAutoNeg | kLoopback));
    if (status != VEK_SUCCESS) return status;
    VEK_STATUS result = VEK_SUCCESS;
    switch (Settings->ForcedSpeedDuplex) {
    case VEK_SPEED_DUPLEX_10_HALF:
        control = static_cast<UINT16>(control & ~(kSpeed100 | kFullDuplex));
        SetFullDuplexForce(Handle, false);
        break;
    case VEK_SPEED_DUPLEX_10_FULL:
        control = static_cast<UINT16>((control & ~kSpeed100) | kFullDuplex);
        SetFullDuplexForce(Handle, true);
        break;
    case VEK_SPEED_DUPLEX_100_HALF:
        control = static_cast<UINT16>((control | kSpeed100) & ~kFullDuplex);
        SetFullDuplexForce(Handle, false);
        break;
    case VEK_SPEED_DUPLEX_100_FULL:
        control = static_cast<UINT16>(control | kSpeed100 | kFullDuplex);
        SetFullDuplexForce(Handle, true);
        break;
    // No speed was asked for, so the speed and duplex bits go back as read, but auto-negotiation
    // and loopback are still switched off by the write below.
    case VEK_SPEED_DUPLEX_NONE:
    case VEK_SPEED_DUPLEX_INVALID: break;
    // An unknown speed is reported, yet the write still happens with auto-negotiation and loopback
    // cleared.
    default: result = VEK_INVALID_PARAMETER; break;
    }
    status = Write(Handle, kControl, control);
    VekDelayMilliseconds(100);
    // A failed write outranks the complaint about the argument.
    return status != VEK_SUCCESS ? status : result;
}

VEK_STATUS _VekCoskSetupFiberLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings) {
    if (!_VekIsHandleValid(Handle)) return VEK_INVALID_PARAMETER;
    VekMaskedDebugPrint(0x100, "Setting up link for fiber adapter\n");
    VEK_LINK_SETTINGS *settings = Settings != nullptr ? Settings : &Handle->LinkSettings;
    // Whatever speed or negotiation was asked for is replaced, in the structure being used, by the
    // fiber's fixed 100 Mb full duplex; a caller that passes its own settings finds them changed.
    settings->AutoNegEnabled = FALSE;
    settings->ForcedSpeedDuplex = VEK_SPEED_DUPLEX_100_FULL;
    _VekCosk100mbitFiberSetup(Handle);
    _VekCoskCheckForMissingLink(Handle);
    return VEK_SUCCESS;
}

void _VekCosk100mbitFiberSetup(VEK_ADAPTER_HANDLE Handle) {
    // The writes and delays keep the PHY isolated for at least 31 x 100 microseconds, about 3.1
    // ms, before it is connected again.
    for (int i = 0; i < 31; ++i) {
        Write(Handle, kControl, kIsolate);
        VekDelayMicroseconds(100);
    }
    Write(Handle, kControl, static_cast<UINT16>(Read(Handle, kControl) & ~(kIsolate | kPowerDown | kLoopback)));
    VekDelayMicroseconds(100);
    // Replaces a two-bit field: bit 7 is set, bit 6 is cleared and the other bits are kept, so
    // 0x0040 becomes 0x0080.
    Write(Handle, kFiberConfig, static_cast<UINT16>((Read(Handle, kFiberConfig) & ~0x00C0) | 0x0080));
}

void _VekCoskCheckForMissingLink(VEK_ADAPTER_HANDLE Handle) {
    VEK_STATUS status = VEK_SUCCESS;
    const UINT16 link = ReadStatusTwice(Handle, &status);
    const UINT16 partner = Read(Handle, kPartner);
    // Both signs are needed: the local link bit and the partner's acknowledge. If either is
    // missing, the PHY is taken through the sequence below to bring the link up again.
    if ((link & kLinkUp) != 0 && (partner & kAcknowledge) != 0) return;
    Write(Handle, kControl, 0);
    for (int i = 0; i < 200; ++i) Write(Handle, kControl, kSpeed100);
    Write(Handle, kControl, kReset | kSpeed100 | kAutoNeg);
    // Waits at most about 1.5 s and leaves early once the link is up. Nothing is returned; a link
    // still missing shows in the next state query.
    for (UINT32 i = 0; i < kFiberPolls; ++i) {
        if ((ReadStatusTwice(Handle, &status) & kLinkUp) != 0) return;
        VekDelayMilliseconds(100);
    }
}

// Completion says that the negotiation has ended and is a different bit from the link, so the
// external loopback waits for this one first and for the link afterwards.
VEK_STATUS _VekCoskWaitForAutoNegToComplete(VEK_ADAPTER_HANDLE Handle) { return WaitForStatusBit(Handle, kAutoNegComplete); }

// No link after the last poll is reported as such, so that an external loopback without its plug fails.
VEK_STATUS _VekCoskWaitForLink(VEK_ADAPTER_HANDLE Handle) { return WaitForStatusBit(Handle, kLinkUp); }

// ---- Loopback --------------------------------------------------------------------------------------------------

VEK_STATUS _VekCoskSetLoopbackMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings) {
    VEK_COSK_INTERFACE *iface = _VekCoskInterface(Handle);
    if (!_VekIsHandleValid(Handle) || iface == nullptr || Settings == nullptr) return VEK_INVALID_PARAMETER;
    const VEK_LOOPBACK_MODE mode = Settings->LoopbackMode;
    if (mode != VEK_LOOPBACK_MODE_NONE && mode != VEK_LOOPBACK_MODE_MAC && mode != VEK_LOOPBACK_MODE_PHY &&
        mode != VEK_LOOPBACK_MODE_EXTERNAL) {
        // The controller has no such loopback: nothing is applied or recorded.
        return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    }
    // Recorded after the check, so it holds a supported mode. _VekCoskGetLinkState uses it to tell
    // a loopback from an ordinary link.
    iface->LoopbackMode = mode;
    LinkTrace trace;
    VEK_STATUS status = VEK_SUCCESS;
    switch (mode) {
    // The PHY is left alone. The bits take effect with the next configure command, which
    // _VekCoskResetLink sends; a direct caller has to send one itself.
    case VEK_LOOPBACK_MODE_MAC: SetLoopbackBits(Handle, COSK_CONFIG_LOOPBACK_MAC); return VEK_SUCCESS;
    case VEK_LOOPBACK_MODE_NONE: {
        const UINT16 control = Read(Handle, kControl, &status);
        if (status == VEK_SUCCESS) status = Write(Handle, kControl, static_cast<UINT16>(control & ~kLoopback));
        // The map is reset even when the PHY could not be reached, and the PHY's status is still
        // returned. The duplex force goes off too; a forced full-duplex set-up that follows turns
        // it on again.
        SetLoopbackBits(Handle, 0);
        SetFullDuplexForce(Handle, false);
        return status;
    }
    case VEK_LOOPBACK_MODE_PHY:
        // The register is written whole, not changed bit by bit: 0x4000 alone leaves
        // auto-negotiation, isolation and power-down off. The map forces full duplex because the
        // controller has to receive its own frame while sending it.
        status = Write(Handle, kControl, kLoopback);
        SetLoopbackBits(Handle, COSK_CONFIG_LOOPBACK_PHY);
        SetFullDuplexForce(Handle, true);
        return status;
    default: {  // external, through a plug at 10 or 100 Mb
        const bool alternate = IsAlternate(Handle);
        const UINT16 control = Read(Handle, kControl, &status);
        if (status != VEK_SUCCESS) return status;
        if (alternate) {
            _VekCoskForceSpeedDuplex(Handle, Settings);
            Write(Handle, kControl, control);
        } else {
            Write(Handle, kControl, static_cast<UINT16>((control & ~kLoopback) | kReset | kAutoNeg | kRestartAutoNeg));
        }
        VekDelayMilliseconds(500);
        // The alternate PHY is not restarted into negotiation above, so there is no completion to
        // wait for. On the ordinary PHY the delay and both waits can block for about 0.5 + 5.5 +
        // 5.5 = 11.5 s without a plug.
        if (!alternate) _VekCoskWaitForAutoNegToComplete(Handle);
        return _VekCoskWaitForLink(Handle);
    }
    }
}

// ---- MDI/MDI-X, link change, LED, pause time ---------------------------------------------------------------------

void _VekM202InitMdiX(VEK_ADAPTER_HANDLE Handle) {
    // Revisions up to and including 14 are left as they are.
    if (Handle->VendorInfo.Revision <= 14) return;
    UINT16 word3 = 0;
    VekReadEeprom16(Handle, 3, &word3);
    VEK_STATUS status = VEK_SUCCESS;
    UINT16 mdix = Read(Handle, kMdiX, &status);
    // Leaving here keeps a failed read from being written back as the register's new content.
    if (status != VEK_SUCCESS) return;
    // Bit 7 of EEPROM word 3 is carried over to bit 7 of the register and the other bits stay:
    // 0x0001 becomes 0x0081 when the EEPROM bit is set.
    mdix = static_cast<UINT16>((word3 & 0x80) != 0 ? mdix | 0x80 : mdix & ~0x80);
    Write(Handle, kMdiX, mdix);
}

BOOLEAN _VekCoskHasLinkChanged(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return FALSE;
    UINT32 value = 0;
    // A failed read is treated like "no change", and the register is then not written.
    if (VekReadMacRegister32(Handle, COSK_CSR_LINK_CHANGE, &value) != VEK_SUCCESS || (value & 0x80000000u) == 0) {
        return FALSE;
    }
    // The value just read is written back to the register, so this call is more than a passive
    // look; polling it from two places would make them interfere.
    VekWriteMacRegister32(Handle, COSK_CSR_LINK_CHANGE, value);
    return TRUE;
}

VEK_STATUS _VekCoskToggleAdapterLed(VEK_ADAPTER_HANDLE Handle, BOOLEAN LedOn) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // The two PHYs differ in register and in coding: on the alternate one 0 is off, while the
    // ordinary one takes 4 for on and 5 for off.
    if (IsAlternate(Handle)) return Write(Handle, kAlternateLed, LedOn ? 0x55 : 0);
    return Write(Handle, kLedControl, LedOn ? 4 : 5);
}

VEK_STATUS _VekCoskGetFlowControlPauseTime(VEK_ADAPTER_HANDLE Handle, UINT32 *PauseTime) {
    if (PauseTime == nullptr) return VEK_INVALID_PARAMETER;
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    *PauseTime = _VekCoskInterface(Handle)->FlowControlPauseTime;
    return VEK_SUCCESS;
}

VEK_STATUS _VekCoskSetFlowControlPauseTime(VEK_ADAPTER_HANDLE Handle, UINT32 PauseTime) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_COSK_INTERFACE *iface = _VekCoskInterface(Handle);
    // Stored low byte first: 0x1234 becomes 0x34 and 0x12. Bits above the lowest 16 are dropped.
    iface->PauseTimeRequest[0] = static_cast<UINT8>(PauseTime);
    iface->PauseTimeRequest[1] = static_cast<UINT8>(PauseTime >> 8);
    return VEK_SUCCESS;
}
