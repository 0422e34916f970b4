// Link and adapter preparation for tests: the link check and poll, bringing the adapter into a known state,
// the preferred loopback and default link settings, the link and time-to-link tests and the slot callers that
// set up loopback.
#include <cstring>

#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekos.h"

namespace {

// Gets an adapter and its link ready for a test and judges whether the link is usable. Link checks
// go through _ToskCheckForValidLinkState, which refreshes the state cached on the node; the poll
// and the time-to-link run repeat it with waits in between. Several functions hand over to a
// routine in the node's function table, and those that are themselves possible table entries first
// check that they would not call themselves. Time is counted by adding up the requested waits, so
// time spent inside other calls is not included.
constexpr UINT32 kLinkMask = 0x2000;
constexpr UINT32 kProgressMask = 0x100000;
constexpr VEK_MAC_TYPE kK1MacType = 54;
constexpr UINT32 kIgnoreLinkFirstWaitMs = 5000;
constexpr UINT32 kIgnoreLinkSecondWaitMs = 1000;
// Time to link: the link phase gives up past this many milliseconds, a stable link is checked this many times.
constexpr UINT32 kTimeToLinkLimitMs = 29999;
// Five checks have four waits of 600 ms between them, so a link must hold for about 2400 ms to
// count as stable.
constexpr UINT32 kFlopChecks = 5;
constexpr UINT32 kFlopCheckWaitMs = 600;
constexpr UINT32 kMaxFlops = 5;

// A stop flag the caller did not give never stops anything.
bool Stopped(const UINT32 *StopFlag) { return StopFlag != nullptr && *StopFlag == 1; }

bool IsInternalLoopback(VEK_LOOPBACK_MODE Mode) {
    switch (static_cast<UINT32>(Mode)) {
        // In these modes the state counts as valid without an established link. Mode 4 is not
        // among them and still needs one.
        case 1: case 2: case 3: case 5: case 6: case 7: return true;
        default: return false;
    }
}

}  // namespace

// Besides answering, this overwrites Node->CachedLinkState, so code that reads the cached state
// afterwards sees the result of this check.
BOOLEAN _ToskCheckForValidLinkState(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return FALSE;
    VekGetLinkState(Node->AdapterHandle, &Node->CachedLinkState);
    const VEK_LINK_STATE &state = Node->CachedLinkState;
    const bool valid = state.LinkEstablished == 1 || IsInternalLoopback(state.LoopbackMode);
    VekMaskedDebugPrint(kLinkMask, "_ToskCheckForValidLinkState - link: %s, speed: 0x%x, loopback: 0x%x, returning %s\n",
                        state.LinkEstablished == 1 ? "TRUE" : "FALSE", static_cast<UINT32>(state.LinkSpeedDuplex),
                        static_cast<UINT32>(state.LoopbackMode), valid ? "TRUE" : "FALSE");
    return valid ? TRUE : FALSE;
}

// Returns TRUE once the link is valid, FALSE on timeout or stop. StopFlag may be null here. A
// family routine in the function table takes over the whole call.
BOOLEAN _ToskPollForValidLinkState(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag, UINT32 TimeoutMs,
                                   BOOLEAN IgnoreLinkStatus) {
    if (Node == nullptr) return FALSE;
    const TOSK_POLL_FOR_VALID_LINK_STATE family = Node->FunctionTable.ToskFuncPollForValidLinkState;
    // The slot may hold this very function; without the second comparison the call would recurse
    // without end.
    if (family != nullptr && family != &_ToskPollForValidLinkState) {
        return family(Node, StopFlag, TimeoutMs, IgnoreLinkStatus);
    }
    // This path waits a fixed six seconds and reports success without looking at the link, the
    // timeout or the stop flag.
    if (IgnoreLinkStatus == 1) {
        VekDelayMilliseconds(kIgnoreLinkFirstWaitMs);
        VekDelayMilliseconds(kIgnoreLinkSecondWaitMs);
        return TRUE;
    }
    // A timeout of 0 selects the default, not an immediate return.
    const UINT32 timeout = TimeoutMs != 0 ? TimeoutMs : TOSK_LINK_TIMEOUT_MS;
    if (Stopped(StopFlag)) return FALSE;
    // The waits are counted here: the time base may not know its own rate.
    UINT32 elapsed = 0;
    for (;;) {
        // The wait comes before the check, so at least one full interval passes before success.
        // The timeout is tested after the check: if the interval were 100 ms, a timeout of 250
        // would end after the third check, at 300 ms.
        VekDelayMilliseconds(TOSK_LINK_POLL_MS);
        elapsed += TOSK_LINK_POLL_MS;
        _ToskDetermineAndRunTxRxCallback(Node);
        const BOOLEAN valid = _ToskCheckForValidLinkState(Node);
        if (valid == TRUE) {
            // A link that has just come up gets time to settle before the caller sends anything
            // over it.
            VekDelayMilliseconds(TOSK_LINK_SETTLE_MS);
            return TRUE;
        }
        if (elapsed >= timeout || Stopped(StopFlag)) return FALSE;
    }
}

// The result is inverted compared with the other functions here: TRUE means that the offload mode
// could not be set or that Node is null. Failed resets and starts are only logged, and preparation
// goes on.
BOOLEAN _ToskStartAdapterForTest(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                                 BOOLEAN EnableTxRx) {
    if (Node == nullptr) return TRUE;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    if (Params != nullptr && (Params->GenerateRandomPacketData == 1 || Params->GenerateRandomPayloadData == 1)) {
        _ToskShuffleRandomTable(Node, FALSE);
    }
    // DontStartAdapter counts only when DontResetAdapter is 1. With 0 and 1 the adapter is still
    // reset, with 1 and 0 it is only started, and with 1 and 1 it is left alone. Null Params mean
    // a reset.
    if (Params == nullptr || Params->DontResetAdapter != 1) {
        VekMaskedDebugPrint(kProgressMask, "_ToskStartAdapterForTest: Resetting adapter\n");
        if (VekResetAdapter(handle) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kProgressMask, "_ToskStartAdapterForTest: Can't reset adapter\n");
        }
    } else if (Params->DontStartAdapter == 1) {
        VekMaskedDebugPrint(kProgressMask, "_ToskStartAdapterForTest: Skipping adapter reset and start\n");
    } else {
        VekMaskedDebugPrint(kProgressMask, "_ToskStartAdapterForTest: Starting adapter\n");
        if (VekStartAdapter(handle) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kProgressMask, "_ToskStartAdapterForTest: Can't start adapter\n");
        }
    }
    if (LinkSettings != nullptr) {
        VekMaskedDebugPrint(kProgressMask, "_ToskStartAdapterForTest: Resetting link\n");
        VekResetLink(handle, LinkSettings, nullptr);
    } else {
        VekMaskedDebugPrint(kProgressMask, "_ToskStartAdapterForTest: Skipping link reset\n");
    }
    BOOLEAN offload_failed = FALSE;
    if (Params != nullptr) {
        offload_failed = VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(Params->EnableOffloads)) !=
                                 VEK_SUCCESS
                             ? TRUE
                             : FALSE;
    }
    // Clearing first keeps an earlier test's link state from surviving if the query fills in
    // nothing.
    std::memset(&Node->CachedLinkState, 0, sizeof(Node->CachedLinkState));
    VekGetLinkState(handle, &Node->CachedLinkState);
    // The units are enabled after the reset, link and offload steps, so traffic starts only on a
    // configured adapter.
    if (EnableTxRx == 1) {
        VekSetTransmitUnit(handle, TRUE);
        VekSetReceiveUnit(handle, TRUE);
    }
    if (VekGetMacType(handle) == kK1MacType && Params != nullptr && Params->DisableK1 == 1) {
        VekConfigureK1(handle, FALSE);
    }
    return offload_failed;
}

// Settings from the caller are used as they are. Without them the node's default loopback mode is
// applied, and a default of 0 means there is none to apply.
VEK_STATUS _ToskSetPreferredLoopbackMode(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VEK_STATUS status = VEK_SUCCESS;
    if (LinkSettings != nullptr) {
        status = VekResetLink(Node->AdapterHandle, LinkSettings, nullptr);
    } else {
        if (Node->DefaultLoopbackMode == 0) return VEK_NOT_IMPLEMENTED;
        VEK_LINK_SETTINGS settings;
        std::memset(&settings, 0, sizeof(settings));
        settings.ForcedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(0x8000);
        settings.LoopbackMode = static_cast<VEK_LOOPBACK_MODE>(Node->DefaultLoopbackMode);
        status = VekResetLink(Node->AdapterHandle, &settings, nullptr);
    }
    // Loopback needs no link partner, so a missing link is not an error here.
    return status == VEK_ADAPTER_HAS_NO_LINK ? VEK_SUCCESS : status;
}

VEK_STATUS _ToskGetDefaultLinkSettings(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *Settings) {
    if (Node == nullptr || Settings == nullptr) return VEK_INVALID_PARAMETER;
    // The record is cleared before the family is asked, so a caller that gets VEK_NOT_IMPLEMENTED
    // holds zeros rather than old contents.
    std::memset(Settings, 0, sizeof(*Settings));
    const TOSK_GET_DEFAULT_LINK_SETTINGS family = Node->FunctionTable.ToskFuncGetDefaultLinkSettings;
    // An entry pointing back at this function counts as no family routine, which prevents endless
    // recursion.
    if (family == nullptr || family == &_ToskGetDefaultLinkSettings) return VEK_NOT_IMPLEMENTED;
    return family(Node, Settings);
}

VEK_STATUS _ToskGenericTestForLink(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VekStartAdapter(Node->AdapterHandle);
    Node->CurrentTestStatus = 2;
    // The start's result is not checked; a failed start shows up as a link that does not become
    // valid. A stop request also ends in the failure code.
    if (_ToskPollForValidLinkState(Node, StopFlag, TOSK_LINK_TIMEOUT_MS, FALSE) == TRUE) return VEK_SUCCESS;
    return _ToskMakeCode(TOSK_STATUS_LINK_TEST_FAILED);
}

// Runs the given loopback routine once in the given mode, then takes the link out of loopback and
// stops the adapter. The returned status is that of the routine alone, not of the cleanup.
VEK_STATUS _ToskRunLoopbackInMode(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                                  UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag, VEK_LOOPBACK_MODE Mode,
                                  TOSK_BACKEND_LOOPBACK Loopback) {
    if (Node == nullptr || Node->AdapterHandle == nullptr || Loopback == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // Statistics are cleared before the run, so that counts from earlier traffic do not mix with
    // it.
    VekClearAdapterStatistics(handle);
    VekStartAdapter(handle);
    VEK_LINK_SETTINGS own;
    std::memset(&own, 0, sizeof own);
    // The size is filled in for the query below; settings given by the caller replace the whole
    // record, their own size included.
    own.Size = sizeof own;
    // The caller's settings, or the adapter's own without them, in a copy: the loopback mode is the run's, and
    // the caller's record comes back as given.
    VEK_LINK_SETTINGS *settings = &own;
    if (LinkSettings != nullptr) {
        own = *LinkSettings;
    } else {
        VekGetLinkSettings(handle, &own);
    }
    settings->LoopbackMode = Mode;
    const VEK_STATUS status = Loopback(Node, Params, settings, nullptr, DataLength, Data, StopFlag);
    // The same settings are applied again without loopback, and this happens whatever status the
    // routine returned. The adapter is stopped only after that.
    settings->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    VekResetLink(handle, settings, nullptr);
    VekStopAdapter(handle);
    return status;
}

namespace {

// The time-to-link run proper; the time is counted from the link reset in the waits made here.
UINT32 RunTimeToLink(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, VEK_LINK_SETTINGS *Buffer,
                     const UINT32 *StopFlag, bool *NoLinkMessage) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekMaskedDebugPrint(kProgressMask, "Reseting Adapter");
    VekResetAdapter(handle);
    VEK_LINK_SETTINGS *settings = LinkSettings;
    if (settings == nullptr) {
        VekGetLinkSettings(handle, Buffer);
        settings = Buffer;
    }
    // Two counters run side by side: clock_ms adds every wait and gives the result, while elapsed
    // leaves out the poll that finds the link and is held against the limit. With 100 ms polls and
    // a link on the third, clock_ms is 300 and elapsed 200.
    UINT64 clock_ms = 0;  // since the start, which is the link reset
    VekMaskedDebugPrint(kProgressMask, "Reseting Link on Adapter\n");
    VekResetLink(handle, settings, nullptr);
    VekMaskedDebugPrint(kProgressMask, "Starting main TTL Loop %d of 5 max\n", 0);
    UINT32 elapsed = 0;
    UINT32 flops = 0;
    for (;;) {
        // Link phase.
        if (Stopped(StopFlag)) return TOSK_TIME_TO_LINK_FAILED;
        for (;;) {
            VekMaskedDebugPrint(kProgressMask, "Starting Link Check Loop. %d of 30000 ms have passed\n", elapsed);
            VekDelayMilliseconds(TOSK_LINK_POLL_MS);
            clock_ms += TOSK_LINK_POLL_MS;
            _ToskDetermineAndRunTxRxCallback(Node);
            if (_ToskCheckForValidLinkState(Node) == TRUE) break;
            elapsed += TOSK_LINK_POLL_MS;
            // The run gives up before a poll that would pass the limit. With 100 ms polls, an
            // elapsed time of 29800 still allows another, but 29900 does not, as 30000 exceeds
            // 29999.
            if (elapsed + TOSK_LINK_POLL_MS > kTimeToLinkLimitMs || Stopped(StopFlag)) return TOSK_TIME_TO_LINK_FAILED;
        }
        // Stability phase.
        const UINT64 link_ms = clock_ms;
        // The answer is dropped on purpose: the change reported here can be the link coming up,
        // which must not count as a flop.
        VekHasLinkChanged(handle);
        bool flopped = false;
        for (UINT32 check = 0; check < kFlopChecks; ++check) {
            VekMaskedDebugPrint(kProgressMask, "Starting Link Flop Check loop %d of 5.\n", check);
            if (VekHasLinkChanged(handle) == TRUE) {
                VekMaskedDebugPrint(kProgressMask, "Link Flopped, restarting link check\n");
                ++flops;
                // The fifth flop ends the run. The link did come up in this case, so the caller's
                // message about no link is suppressed.
                if (flops == kMaxFlops) {
                    *NoLinkMessage = false;
                    return TOSK_TIME_TO_LINK_FAILED;
                }
                VekMaskedDebugPrint(kProgressMask, "Starting main TTL Loop %d of 5 max\n", flops);
                if (elapsed > kTimeToLinkLimitMs) return TOSK_TIME_TO_LINK_FAILED;
                flopped = true;
                break;
            }
            // No wait follows the last check, as nothing would be looked at after it.
            if (check + 1 < kFlopChecks) {
                VekDelayMilliseconds(kFlopCheckWaitMs);
                clock_ms += kFlopCheckWaitMs;
                elapsed += kFlopCheckWaitMs;
            }
        }
        // After a flop the link phase starts again with both counters running on, so repeated
        // flops use up the same time limit.
        if (flopped) continue;
        VekMaskedDebugPrint(kProgressMask, "Link didnt flop, exiting with pass\n");
        return static_cast<UINT32>(link_ms);
    }
}

}  // namespace

// Returns the milliseconds until the link that proved stable, or TOSK_TIME_TO_LINK_FAILED. A null
// node or a failed allocation gives the same failure value.
UINT32 _ToskGenericTestTimeToLink(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    // The buffer receives the adapter's own link settings when the caller gives none. It belongs
    // to this function and is released before returning.
    auto *buffer = static_cast<VEK_LINK_SETTINGS *>(_VekAllocateMemory(sizeof(VEK_LINK_SETTINGS), __FILE__, __LINE__));
    VekMaskedDebugPrint(kProgressMask, "\nBeginning Time To Link Test\n");
    UINT32 result = TOSK_TIME_TO_LINK_FAILED;
    bool no_link_message = true;
    if (Node != nullptr && buffer != nullptr) result = RunTimeToLink(Node, LinkSettings, buffer, StopFlag, &no_link_message);
    if (result == TOSK_TIME_TO_LINK_FAILED && no_link_message) {
        VekMaskedDebugPrint(kProgressMask, "No link obtained, failing test\n");
    }
    _VekFreeMemory(buffer, __FILE__, __LINE__);
    VekMaskedDebugPrint(kProgressMask, "Time To Link Test ending returning %d milliseconds\n", result);
    return result;
}

// ---- Slot callers --------------------------------------------------------------------------------------------

VEK_STATUS _ToskLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                         UINT8 *Destination, UINT32 DataLength, UINT8 *Data, UINT32 *StopFlag) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    const TOSK_LOOPBACK slot = Node->FunctionTable.ToskFuncLoopback;
    if (slot == nullptr) return VEK_NOT_IMPLEMENTED;
    // The slot takes a 16-bit length, so DataLength must not exceed 65535.
    return slot(Node, Params, LinkSettings, Destination, static_cast<UINT16>(DataLength), Data, StopFlag);
}

VEK_STATUS _ToskTransmitAndReceive(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT8 *Destination,
                                   UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    const TOSK_TRANSMIT_AND_RECEIVE slot = Node->FunctionTable.ToskFuncTransmitAndReceive;
    // An empty slot means the adapter family has no such routine, which callers can tell from a
    // failed run by this code.
    if (slot == nullptr) return VEK_NOT_IMPLEMENTED;
    return slot(Node, Params, Destination, DataLength, Data, StopFlag);
}

// The speed and parameters go to the family routine unchanged, and its status comes straight back.
VEK_STATUS _ToskSetupExternalLoopback(TOSK_ADAPTER_NODE *Node, UINT32 SpeedMbps, TOSK_TXRX_PARAMETERS *Params) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    const TOSK_SETUP_EXTERNAL_LOOPBACK slot = Node->FunctionTable.ToskFuncSetupExternalLoopback;
    if (slot == nullptr) return VEK_NOT_IMPLEMENTED;
    return slot(Node, SpeedMbps, Params);
}

// The public link poll: a missing stop flag never stops it, and the link status is never ignored.
BOOLEAN ToskPollForValidLinkState(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag, UINT32 TimeoutMs) {
    if (Node == nullptr) return FALSE;
    UINT32 localStop = 0;
    // A family routine reached through the poll thus gets a flag it can read without a null check.
    // A TimeoutMs of 0 selects the default timeout in the generic poll.
    return _ToskPollForValidLinkState(Node, StopFlag != nullptr ? StopFlag : &localStop, TimeoutMs, FALSE);
}
