// Diagnostics back end of the fast-ethernet family: the loopback tests. One engine (slot 2) applies the loopback
// through a link reset and runs the core's lock-step engine; the MAC and PHY forms and one external run wrap it;
// the preconfigured test hands its parameter set to the public MAC or PHY loopback; the external test runs the
// plug loopback at 10 and then at 100 Mb/s with retries.
#include <cstdio>
#include <cstring>

#include "cosk_d.h"
#include "toskengine.h"
#include "tosktests.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekos.h"

namespace {

// kFailureMask already contains the kDetailMask bit: 0x900000 is 0x800000 | 0x100000, so a failure
// message carries both bits.
constexpr UINT32 kEntryMask = 0x10000, kDetailMask = 0x100000, kFailureMask = 0x900000;
constexpr VEK_SPEED_DUPLEX kForcedAny = static_cast<VEK_SPEED_DUPLEX>(0x8000);
// The external test picks one of these two for its forced setting: k10Full for a speed of 10,
// k100Full for anything else.
constexpr VEK_SPEED_DUPLEX k10Full = static_cast<VEK_SPEED_DUPLEX>(2), k100Full = static_cast<VEK_SPEED_DUPLEX>(8);
constexpr UINT32 kExternalAttempts = 3;
// The longest line, the cancellation text at 100 Mb/s, takes 62 characters with its newline, so it
// fits with its terminator. A longer format would be cut at 79 characters by snprintf.
constexpr UINT32 kLineBytes = 80;

// Appends one line to the caller's text (when given).
void AppendLine(CHAR *Text, const CHAR *Format, UINT32 Speed) {
    // A null Text means the caller wants no text; the debug prints beside the calls still happen.
    if (Text == nullptr) return;
    CHAR line[kLineBytes];
    std::snprintf(line, sizeof line, Format, static_cast<int>(Speed));
    // strcat looks for the end of what is already there, so Text must be a terminated string with
    // room for the new line. _ToskCoskExternalLoopbackTest empties it before the first run for
    // this reason.
    std::strcat(Text, line);
}

// Start, the loopback mode of Mode, the engine, the loopback taken off with a link reset, stop.
VEK_STATUS WrappedLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                           UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag, VEK_LOOPBACK_MODE Mode) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekStartAdapter(handle);
    VEK_LINK_SETTINGS own;
    std::memset(&own, 0, sizeof own);
    VEK_LINK_SETTINGS *settings = LinkSettings;
    // Without settings from the caller, the adapter's current ones are read into a local copy, so
    // the run changes only the mode and, for the PHY, the forced speed.
    if (settings == nullptr) {
        own.Size = sizeof own;
        VekGetLinkSettings(handle, &own);
        settings = &own;
    }
    // This writes through to the caller's structure when one was given. On return its LoopbackMode
    // is NONE, and after a PHY run its ForcedSpeedDuplex remains kForcedAny.
    settings->LoopbackMode = Mode;
    if (Mode == VEK_LOOPBACK_MODE_PHY) settings->ForcedSpeedDuplex = kForcedAny;
    // The status is held back, not returned at once, because the loopback must come off and the
    // adapter must stop after a failed run as well.
    const VEK_STATUS status = _ToskCoskLoopback(Node, Params, settings, nullptr, DataLength, Data, StopFlag);
    settings->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    // The engine leaves the loopback mode in force. Only this second link reset, now with mode
    // NONE, takes it off, and it has to come before the adapter is stopped.
    VekResetLink(handle, settings, nullptr);
    VekStopAdapter(handle);
    return status;
}

}  // namespace

// ---- Parameter sets -------------------------------------------------------------------------------------------------

void _ToskCoskPreconfiguredParameters(TOSK_TXRX_PARAMETERS *Params) {
    // Fields not named below stay zero, PacketsToReceive among them.
    std::memset(Params, 0, sizeof *Params);
    Params->PacketsToSend = 10000;
    Params->PacketSize = 1008;
    Params->MinRandomPacketSize = 100;
    // With GenerateRandomPacketSize set below, these two values bound the packet sizes, 100 to
    // 1510; the fixed PacketSize is filled in as well.
    Params->MaxRandomPacketSize = 1510;
    Params->HwStatErrorThreshold = 1;
    Params->DiagTestMaxMissingPackets = 10;
    // This differs from the format of the external set in bit 0 only.
    Params->PacketFormat = 0xFFFFFFFFFF020001ull;
    Params->PacketVerifyPercentage = 100;
    Params->ClearStatsCounts = TRUE;
    Params->StopOnDescWbError = TRUE;
    Params->ConfirmEveryTransmit = TRUE;
    Params->ContinueOnMissingPacket = TRUE;
    Params->GenerateRandomPacketData = TRUE;
    Params->GenerateRandomPayloadData = TRUE;
    Params->GenerateRandomPacketSize = TRUE;
    Params->StopOnHwStatError = TRUE;
    Params->VerifyReceiveData = TRUE;
    Params->DontResetAdapter = FALSE;
}

// Fills the set for the plug test: as many packets expected back as are sent, at the fixed size of
// 1008. The memset leaves the random size and data options off, as well as the stop and continue
// options that the preconfigured set turns on.
void _ToskCoskExternalParameters(TOSK_TXRX_PARAMETERS *Params, UINT32 PacketCount) {
    std::memset(Params, 0, sizeof *Params);
    Params->PacketsToSend = PacketCount;
    Params->PacketsToReceive = PacketCount;
    Params->PacketSize = 1008;
    Params->PacketFormat = 0xFFFFFFFFFF020000ull;
    Params->ClearStatsCounts = TRUE;
    Params->VerifyReceiveData = TRUE;
}

// ---- The engine ----------------------------------------------------------------------------------------------------

VEK_STATUS _ToskCoskLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                             UINT8 *, UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag) {
    // The requested loopback mode comes with the settings: without them nothing runs.
    if (Node == nullptr || Node->AdapterHandle == nullptr || LinkSettings == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // The address is read from the controller into the node first, because the lock-step engine
    // below is given PermanentNetAddress as its address argument.
    _VekCoskReadAdapterMacAddress(handle, Node->PermanentNetAddress);
    VEK_LINK_STATE state;
    std::memset(&state, 0, sizeof state);
    state.Size = sizeof state;
    // This reset puts the requested loopback mode into effect and reports the resulting link in
    // state, which the comparison below relies on.
    _VekCoskResetLink(handle, LinkSettings, &state);
    // Cleared after the reset and before any traffic, so the zero-packet check at the end sees
    // this run's count and not an earlier one's.
    ToskClearAdapterStatistics(Node);
    // If the link did not come up in the requested mode, the run ends here, before the transmit
    // and receive units are enabled.
    if (state.LoopbackMode != LinkSettings->LoopbackMode) {
        VekMaskedDebugPrint(kDetailMask,
                            "_ToskCoskLoopback: Loopback Mode in LinkSettings and LinkState is different\n");
        return _ToskMakeCode(TOSK_STATUS_LOOPBACK_FAILED);
    }
    VekSetTransmitUnit(handle, TRUE);
    VekSetReceiveUnit(handle, TRUE);
    const VEK_STATUS status = _ToskGenericTestTransmitAndReceiveLockStep(Node, Params, Node->PermanentNetAddress,
                                                                         DataLength, Data, StopFlag);
    // The delay and the switching off of both units come before the status is looked at, so a
    // failed run does not leave the units enabled.
    VekDelayMilliseconds(5);
    VekSetTransmitUnit(handle, FALSE);
    VekSetReceiveUnit(handle, FALSE);
    if (status != VEK_SUCCESS) return status;
    // A successful engine status is not enough: a run that sent nothing has proved nothing and is
    // reported as a failure of its own kind.
    if (Node->DiagsStats.PacketsTransmitted == 0) {
        VekMaskedDebugPrint(kDetailMask, "_ToskCoskLoopback: Zero packets sent\n");
        return _ToskMakeCode(TOSK_STATUS_NO_PACKETS_TRANSFERRED);
    }
    return VEK_SUCCESS;
}

// Keeps the forced speed and duplex of the settings as they are; only the loopback mode is
// replaced.
VEK_STATUS _ToskCoskTestMacLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                    VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag) {
    VekMaskedDebugPrint(kEntryMask, "_ToskCoskTestMacLoopback - ENTRY\n");
    return WrappedLoopback(Node, Params, LinkSettings, DataLength, Data, StopFlag, VEK_LOOPBACK_MODE_MAC);
}

// Differs from the MAC form in that WrappedLoopback also overwrites the forced speed and duplex
// with kForcedAny.
VEK_STATUS _ToskCoskTestPhyLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                    VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag) {
    return WrappedLoopback(Node, Params, LinkSettings, DataLength, Data, StopFlag, VEK_LOOPBACK_MODE_PHY);
}

VEK_STATUS _ToskCoskTestExternalLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                         VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength, UINT8 *Data,
                                         UINT32 *StopFlag) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    ToskClearAdapterStatistics(Node);
    VekStartAdapter(handle);
    VEK_LINK_STATE state;
    std::memset(&state, 0, sizeof state);
    state.Size = sizeof state;
    VekGetLinkState(handle, &state);
    VEK_LINK_SETTINGS own;
    std::memset(&own, 0, sizeof own);
    VEK_LINK_SETTINGS *settings = LinkSettings;
    // The external mode and the forced speed are filled in only for the local copy. A caller that
    // passes settings must have set both, as _ToskCoskPerformExternalLoopback does.
    if (settings == nullptr) {
        own.Size = sizeof own;
        VekGetLinkSettings(handle, &own);
        own.LoopbackMode = VEK_LOOPBACK_MODE_EXTERNAL;
        own.ForcedSpeedDuplex = kForcedAny;
        settings = &own;
    }
    settings->WaitForAutoNegToComplete = TRUE;
    // Auto-negotiation is off for the run so that the forced speed decides the link, for example
    // k10Full in the 10 Mb/s test.
    settings->AutoNegEnabled = FALSE;
    const VEK_STATUS status = _ToskCoskLoopback(Node, Params, settings, nullptr, DataLength, Data, StopFlag);
    // The settings are not put back to what they were: auto-negotiation is set to TRUE whatever
    // the caller had, and WaitForAutoNegToComplete stays TRUE.
    settings->AutoNegEnabled = TRUE;
    settings->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    // Takes the external loopback off again, after success and failure alike. Unlike
    // WrappedLoopback, no stop follows.
    VekResetLink(handle, settings, nullptr);
    return status;
}

// ---- Preconfigured and external tests --------------------------------------------------------------------------------

VEK_STATUS _ToskCoskPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 Phy, UINT32 *StopFlag) {
    VekMaskedDebugPrint(kDetailMask, "_ToskCoskPreconfiguredLoopbackTest\n");
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    TOSK_TXRX_PARAMETERS params;
    _ToskCoskPreconfiguredParameters(&params);
    UINT32 phy = 0;
    // A PHY id that cannot be read counts as not alternate, so the choice then rests on Phy alone.
    const bool alternate = VekGetPhyId(Node->AdapterHandle, &phy) == VEK_SUCCESS && _VekCoskIsAlternatePhy(phy);
    // The PHY loopback runs only when Phy is exactly TRUE and the PHY is not an alternate one; a
    // Phy of 0 or 2 gives the MAC loopback.
    if (alternate || Phy != TRUE) return ToskTestMacLoopback(Node, nullptr, 0, nullptr, StopFlag, params);
    return ToskTestPhyLoopback(Node, nullptr, 0, nullptr, StopFlag, params);
}

VEK_STATUS _ToskCoskPerformExternalLoopback(TOSK_ADAPTER_NODE *Node, UINT32 SpeedMbps, UINT32 PacketCount,
                                            CHAR *Text, UINT32 *StopFlag) {
    VEK_STATUS status = VEK_INVALID_PARAMETER;
    // A failed attempt is repeated up to three times in all. Success, a missing link reported by
    // the run, or no valid link after the reset ends the loop early.
    for (UINT32 attempt = 0; attempt < kExternalAttempts; ++attempt) {
        // Checked anew on each attempt, so a stop raised during one run keeps the next from
        // touching the hardware. The remaining passes then only set this status again.
        if (Node == nullptr || StopFlag == nullptr || *StopFlag == 1) {
            status = _ToskMakeCode(TOSK_STATUS_ADAPTER_NOT_READY);
        } else {
            TOSK_TXRX_PARAMETERS params;
            _ToskCoskExternalParameters(&params, PacketCount);
            // When the reset fails, status keeps its value from the attempt before, or
            // VEK_INVALID_PARAMETER on the first, and the loop goes on.
            if (VekResetAdapter(Node->AdapterHandle) == VEK_SUCCESS) {
                // No link: the attempts end at once with the status as it stands.
                if (_ToskPollForValidLinkState(Node, StopFlag, 0, FALSE) != TRUE) break;
                VEK_LINK_SETTINGS settings;
                std::memset(&settings, 0, sizeof settings);
                settings.Size = 32;
                // Any speed other than 10 selects 100 Mb/s.
                settings.ForcedSpeedDuplex = SpeedMbps == 10 ? k10Full : k100Full;
                settings.LoopbackMode = VEK_LOOPBACK_MODE_EXTERNAL;
                status = _ToskCoskTestExternalLoopback(Node, &params, &settings, 0, nullptr, StopFlag);
            }
        }
        if (status == VEK_SUCCESS || status == VEK_ADAPTER_HAS_NO_LINK) break;
    }
    // Cancellation is tested before the status, so a stop flag of 1 gives OPERATOR_TERMINATION
    // even if the last attempt succeeded.
    if (StopFlag != nullptr && *StopFlag == 1) {
        AppendLine(Text, "External Loopback Test cancelled by user during %dMbps test.\n", SpeedMbps);
        VekMaskedDebugPrint(kFailureMask, "ExternalLoopback @ %dMbps cancelled by user.\n", static_cast<int>(SpeedMbps));
        return _ToskMakeCode(TOSK_STATUS_OPERATOR_TERMINATION);
    }
    if (status != VEK_SUCCESS) {
        AppendLine(Text, "External Loopback Test failed loopback at %dMbps.\n", SpeedMbps);
        VekMaskedDebugPrint(kFailureMask, "ExternalLoopback - %dMbps loopback failed. %08X\n",
                            static_cast<int>(SpeedMbps), status);
        return status;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _ToskCoskExternalLoopbackTest(TOSK_ADAPTER_NODE *Node, void *Counts, CHAR *Text, UINT32 *StopFlag) {
    if (Counts == nullptr) return _ToskMakeCode(TOSK_STATUS_LOOPBACK_FAILED);
    UINT32 counts[2];
    // Counts holds two UINT32 values, the packets for 10 Mb/s and then those for 100 Mb/s. Copying
    // them avoids any demand on the alignment of the untyped pointer.
    std::memcpy(counts, Counts, sizeof counts);
    // One zero count skips that speed: {0, 500} runs 500 packets at 100 Mb/s only. Two zeros would
    // test nothing and are refused.
    if (counts[0] == 0 && counts[1] == 0) {
        VekMaskedDebugPrint(kFailureMask, "Incorrect number of packets set for all supported speeds");
        return VEK_INVALID_PARAMETER;
    }
    if (Text != nullptr) Text[0] = 0;
    if (counts[0] != 0) {
        const VEK_STATUS status = _ToskCoskPerformExternalLoopback(Node, 10, counts[0], Text, StopFlag);
        // A failure at 10 Mb/s ends the test; the 100 Mb/s run is not tried.
        if (status != VEK_SUCCESS) return status;
    }
    if (counts[1] != 0) {
        const VEK_STATUS status = _ToskCoskPerformExternalLoopback(Node, 100, counts[1], Text, StopFlag);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFailureMask, "Extlb returns %08x\n", status);
            return status;
        }
    }
    VekMaskedDebugPrint(kDetailMask, "ExternalLoopback test - successful.\n");
    return VEK_SUCCESS;
}
