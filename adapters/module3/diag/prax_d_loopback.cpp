// Diagnostics back end of the 10 Gb family: the loopback tests. One engine (slot 2) sets the loopback up through a
// link reset and runs the core's lock-step engine, restarting the adapter after a lost frame within a retry budget;
// slot 18 and its three fixed-mode forms wrap it with start, link reset and stop; the preconfigured tests (slots 48
// and 49) run a public loopback test with a fixed parameter set, or the segmentation-offload loopback; the external
// loopback (slot 81) runs over a cable plug at each speed the port can and the caller asked for.
#include <cstdio>
#include <cstring>

#include "module3.h"
#include "prax_d.h"
#include "toskengine.h"
#include "tosktests.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "veklink.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

// The failure mask contains the detail bit as well (0x900000 is 0x800000 plus 0x100000), so a
// failure message carries both bits.
constexpr UINT32 kEntryMask = 0x10000, kDetailMask = 0x100000, kFailureMask = 0x900000;
constexpr UINT32 kPacketsPerRetry = 5000;
constexpr UINT32 kManyPackets = 20000;
constexpr UINT32 kDefaultRetries = 3;
constexpr UINT32 kPhyTypeTn = 2, kPhyTypeAq = 3;
constexpr UINT32 kPhyControlDevice = 1;
constexpr VEK_REGISTER kPhyControl = 0;
constexpr UINT16 kPhyControlBit11 = 0x0800;
// Append measures the caller's report text against this size, terminator included, so a caller
// must not pass a smaller buffer.
constexpr UINT32 kReportBytes = 80;

VEK_STATUS Code(VEK_STATUS Status) { return _ToskMakeCode(Status); }

// A null handle or an adapter without an interface gives 0, which matches neither PHY type tested
// in the engine, so the PHY register step is then skipped.
UINT32 PhyTypeOf(VEK_ADAPTER_HANDLE Handle) {
    if (Handle == nullptr) return 0;
    const auto *iface = static_cast<const VEK_PRAX_INTERFACE *>(VekGetAdapterInterface(Handle));
    return iface != nullptr ? static_cast<UINT32>(iface->Shared.phy.type) : 0;
}

// The structure carries its own size, so Size is set after the clearing, which would otherwise
// wipe it, and before the structure goes to a link call.
void ZeroedLinkSettings(VEK_LINK_SETTINGS *Settings) {
    std::memset(Settings, 0, sizeof *Settings);
    Settings->Size = sizeof *Settings;
}

}  // namespace

// ---- The parameter sets --------------------------------------------------------------------------------------------

UINT32 _ToskPraxLoopbackRetryBudget(UINT64 PacketsToSend) {
    // Long runs get one retry per 5000 frames and short ones a fixed 3. 50000 frames give 10,
    // 20000 give 4 and 19999 give 3, so the budget does not dip where the two rules meet.
    return PacketsToSend >= kManyPackets ? static_cast<UINT32>(PacketsToSend / kPacketsPerRetry) : kDefaultRetries;
}

// Every field not named below stays zero through the memset. That matters for BytesPerTransmit,
// which the engine needs at 0 to shorten a call after a restart, and for ContinueOnMissingPacket.
// The 50000 frames give the engine a retry budget of 10.
void _ToskPraxPreconfiguredParameters(TOSK_TXRX_PARAMETERS *Params) {
    std::memset(Params, 0, sizeof *Params);
    Params->PacketsToSend = 50000;
    Params->PacketSize = 1008;
    Params->MinRandomPacketSize = 64;
    Params->MaxRandomPacketSize = 4096;
    // The engine compares with "greater than": after a lost frame one hardware failure is still
    // tolerated, and the second ends the run, because StopOnHwStatError is set below.
    Params->HwStatErrorThreshold = 1;
    Params->DiagTestMaxMissingPackets = 10;
    Params->PacketFormat = 0xFFFFFFFFFF020001ull;
    Params->PacketVerifyPercentage = 100;
    Params->ClearStatsCounts = TRUE;
    Params->ConfirmEveryTransmit = TRUE;
    Params->VerifyReceiveData = TRUE;
    Params->StopOnDescWbError = TRUE;
    Params->GenerateRandomPacketData = TRUE;
    Params->GenerateRandomPayloadData = TRUE;
    Params->GenerateRandomPacketSize = TRUE;
    Params->StopOnHwStatError = TRUE;
    Params->DontResetAdapter = FALSE;
}

// Unlike the preconfigured set, this one asks for no random data or sizes and leaves the
// hardware-statistics stop off. The caller's count is both the number to send and the number to
// receive.
void _ToskPraxExternalParameters(UINT32 PacketCount, TOSK_TXRX_PARAMETERS *Params) {
    std::memset(Params, 0, sizeof *Params);
    Params->PacketsToSend = PacketCount;
    Params->PacketsToReceive = PacketCount;
    Params->PacketSize = 1008;
    Params->PacketFormat = 0xFFFFFFFFFF020000ull;
    Params->ClearStatsCounts = TRUE;
    Params->ConfirmEveryTransmit = TRUE;
    Params->VerifyReceiveData = TRUE;
}

// ---- The engine ----------------------------------------------------------------------------------------------------

VEK_STATUS _ToskPraxLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                             UINT8 *, UINT16 PacketCount, UINT8 *Text, UINT32 *StopFlag) {
    // The requested loopback mode comes with the settings: without them nothing runs.
    if (Node == nullptr || Node->AdapterHandle == nullptr || Params == nullptr || LinkSettings == nullptr) {
        return VEK_INVALID_PARAMETER;
    }
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // The budget is taken from the full count once, before the loop below temporarily lowers
    // PacketsToSend for a resumed call.
    const UINT32 retry_budget = _ToskPraxLoopbackRetryBudget(Params->PacketsToSend);
    if (Params->GenerateRandomPacketData == TRUE || Params->GenerateRandomPayloadData == TRUE) {
        _ToskShuffleRandomTable(Node, FALSE);
    }
    // The address is read into the node because the lock-step engine is given
    // Node->PermanentNetAddress on each call below.
    _VekPraxReadAdapterMacAddress(handle, Node->PermanentNetAddress);
    VEK_LINK_STATE state;
    std::memset(&state, 0, sizeof state);
    state.Size = sizeof state;
    // The status of the reset is not used. Whether the loopback stands is judged from the state it
    // fills in, which is compared with the requested mode further down.
    VekResetLink(handle, LinkSettings, &state);
    const UINT32 phy = PhyTypeOf(handle);
    if (phy == kPhyTypeTn || phy == kPhyTypeAq) {
        UINT16 control = 0;
        // The write happens only after a successful read. Otherwise the zero in control would go
        // back to the register and wipe its other bits instead of clearing bit 11 alone.
        if (VekReadPhyRegister16Ex(handle, kPhyControlDevice, kPhyControl, &control) == VEK_SUCCESS) {
            VekWritePhyRegister16Ex(handle, kPhyControlDevice, kPhyControl,
                                    static_cast<UINT16>(control & ~kPhyControlBit11));
        }
    }
    if (Params->ClearStatsCounts == TRUE) ToskClearAdapterStatistics(Node);
    // The mode reported by the link must be the one asked for, or frames would be sent without a
    // loopback to return them. This exit comes before the transmit and receive units are switched
    // on, so it has no units to switch off.
    if (state.LoopbackMode != LinkSettings->LoopbackMode) {
        VekMaskedDebugPrint(kFailureMask, "Failing loopbackmode because loopback state could not be established\n");
        return Code(TOSK_STATUS_LOOPBACK_SETUP_ERROR);
    }

    VekSetTransmitUnit(handle, TRUE);
    VekSetReceiveUnit(handle, TRUE);
    // The code is formed once in the shape the engine returns, so that results can be compared
    // with it directly.
    const VEK_STATUS missing = Code(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
    VEK_STATUS result = VEK_SUCCESS;
    UINT32 retries = 0;
    for (;;) {
        // The counter belongs to the node and runs on across calls, so its value is noted here to
        // find out how many frames this one call has sent.
        const UINT64 before = Node->DiagsStats.PacketsTransmitted;
        // After a restart the sent counter stands at the frames received, so that the lost ones go again. The
        // lock-step engine counts the frames of each call (its sister engines, bursts and transmit offloads, the
        // node's whole counter): a call of that engine gets only the frames still to send, so the run sends what
        // was asked and ends when that many have gone, not a whole count more with a fresh chance to lose one.
        const UINT64 asked = Params->PacketsToSend;
        const bool per_call = Params->BytesPerTransmit == 0 && _ToskCheckIfTxOffloadIsRequired(Node, Params) != TRUE;
        // The first call always gets the full count. Later, with 50000 asked and 12000 already
        // counted, the call gets 38000. Counts of 0 and 0xFFFFFFFF are passed on unchanged, and
        // before < asked keeps the unsigned subtraction from wrapping.
        if (retries != 0 && per_call && asked != 0 && asked != 0xFFFFFFFF && before < asked)
            Params->PacketsToSend = asked - before;
        result = _ToskGenericTestTransmitAndReceiveLockStep(Node, Params, Node->PermanentNetAddress, PacketCount, Text,
                                                            StopFlag);
        // The full count goes back at once: the restart, the check at the end of the loop and the
        // next round's subtraction all use it, and the caller's structure must leave unchanged.
        Params->PacketsToSend = asked;
        const UINT64 moved = Node->DiagsStats.PacketsTransmitted - before;
        // Only a lost frame leads to another round. Success, any other error and a stop flag of 1
        // leave here with the result as it is.
        if (result != missing || (StopFlag != nullptr && *StopFlag == 1)) break;
        // A run that sent nothing, or lost its very first frame, is no lost frame to retry.
        if (Node->DiagsStats.PacketsTransmitted <= before || moved == 1) break;
        if (Params->ContinueOnMissingPacket != TRUE && retries > retry_budget) break;
        if (Params->StopOnHwStatError == TRUE && VekGetHwStatFailures(handle) > Params->HwStatErrorThreshold) {
            VekMaskedDebugPrint(kFailureMask, "_ToskPraxLoopback returning error due to HW errors\n");
            break;
        }
        _ToskStartAdapterForTest(Node, Params, LinkSettings, TRUE);
        // If 12001 frames were sent and 12000 received, the counter goes back to 12000, and the
        // next call is given the remaining 38000 of 50000, the lost frame among them.
        Node->DiagsStats.PacketsTransmitted = Node->DiagsStats.PacketsReceived;
        ++retries;
        VekMaskedDebugPrint(kDetailMask, "_ToskPraxLoopback - retry %d of %d after a lost frame\n",
                            static_cast<int>(retries), static_cast<int>(retry_budget));
        // The restart is counted before this check, so a budget of 3 allows four engine calls: the
        // fourth loss makes retries 4 and ends the loop, with the lost-frame code still in result.
        if (retries > retry_budget) {
            VekMaskedDebugPrint(kFailureMask, "_ToskPraxLoopback - too many times a packet was expected and not received.\n");
            break;
        }
        // Without this check the next round would find before no longer below asked, skip the
        // shortening and send the whole count again.
        if (Node->DiagsStats.PacketsReceived >= Params->PacketsToSend) break;
    }
    VekDelayMilliseconds(5);
    // Every way out of the loop is a break, so both units are switched off here whatever the
    // outcome.
    VekSetTransmitUnit(handle, FALSE);
    VekSetReceiveUnit(handle, FALSE);
    // The hardware counters are read after both units are off, so that they cover the whole run. A
    // node without a statistics buffer skips this.
    if (Node->HardwareStats != nullptr) VekGetAdapterStatistics(handle, Node->HardwareStats, PRAX_HW_STATS_SIZE);
    // An engine that reports success without a single frame on the counter has tested nothing, so
    // that success becomes an error.
    if (result == VEK_SUCCESS && Node->DiagsStats.PacketsTransmitted == 0) {
        return Code(TOSK_STATUS_NO_PACKETS_TRANSFERRED);
    }
    return result;
}

// The three fixed-mode forms below end here and differ only in Mode. The engine goes along as a
// function pointer, so the shared runner does the work around it while _ToskPraxLoopback moves the
// frames.
VEK_STATUS _ToskPraxTestLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                 VEK_LINK_SETTINGS *LinkSettings, UINT16 PacketCount, UINT8 *Text, UINT32 *StopFlag,
                                 VEK_LOOPBACK_MODE Mode) {
    return _ToskRunLoopbackInMode(Node, Params, LinkSettings, PacketCount, Text, StopFlag, Mode, _ToskPraxLoopback);
}

VEK_STATUS _ToskPraxTestMacLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                    VEK_LINK_SETTINGS *LinkSettings, UINT16 PacketCount, UINT8 *Text,
                                    UINT32 *StopFlag) {
    VekMaskedDebugPrint(kEntryMask, "_ToskPraxTestMacLoopback - ENTRY\n");
    return _ToskPraxTestLoopback(Node, Params, LinkSettings, PacketCount, Text, StopFlag, VEK_LOOPBACK_MODE_MAC);
}

VEK_STATUS _ToskPraxTestPhyLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                    VEK_LINK_SETTINGS *LinkSettings, UINT16 PacketCount, UINT8 *Text,
                                    UINT32 *StopFlag) {
    VekMaskedDebugPrint(kEntryMask, "_ToskPraxTestPhyLoopback - ENTRY\n");
    return _ToskPraxTestLoopback(Node, Params, LinkSettings, PacketCount, Text, StopFlag, VEK_LOOPBACK_MODE_PHY);
}

VEK_STATUS _ToskPraxTestTransceiverLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                            VEK_LINK_SETTINGS *LinkSettings, UINT16 PacketCount, UINT8 *Text,
                                            UINT32 *StopFlag) {
    VekMaskedDebugPrint(kEntryMask, "_ToskPraxTestTransceiverLoopback - ENTRY\n");
    return _ToskPraxTestLoopback(Node, Params, LinkSettings, PacketCount, Text, StopFlag,
                                 VEK_LOOPBACK_MODE_TRANSCEIVER);
}

// ---- The preconfigured tests ---------------------------------------------------------------------------------------

VEK_STATUS _ToskPraxPerformPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, BOOLEAN Phy, BOOLEAN Extended,
                                                     UINT32 *StopFlag) {
    // The link settings are read before the test and put back after it, because the loopback tests
    // reset the link with settings of their own. The test's status is kept through the cleanup and
    // returned unchanged.
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_LINK_SETTINGS saved;
    ZeroedLinkSettings(&saved);
    VekGetLinkSettings(handle, &saved);
    TOSK_TXRX_PARAMETERS params;
    _ToskPraxPreconfiguredParameters(&params);
    VEK_STATUS status = VEK_SUCCESS;
    // Extended is looked at first, so the segmentation test runs whatever Phy says, and the
    // parameter set filled above is not used for it.
    if (Extended == TRUE) {
        status = ToskPreconfiguredTsoTest(Node, StopFlag);
    } else if (Phy != TRUE) {
        status = ToskTestMacLoopback(Node, nullptr, 0, nullptr, StopFlag, params);
    } else if (VekGetMediaType(handle) != VEK_MEDIA_TYPE_COPPER) {
        // A PHY test on a port whose medium is not copper becomes a transceiver loopback. Phy
        // therefore means the deepest loopback that suits the medium.
        status = ToskTestTcvrLoopback(Node, nullptr, 0, nullptr, StopFlag, params);
    } else {
        status = ToskTestPhyLoopback(Node, nullptr, 0, nullptr, StopFlag, params);
    }
    VekMaskedDebugPrint(kDetailMask, "Loopback function returned %08x\n", status);
    VekSetResetDelay(handle, 0);
    // The mode is overwritten even though the settings were saved: if the port was already in a
    // loopback beforehand, it still leaves the test without one.
    saved.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    VekResetLink(handle, &saved, nullptr);
    // The adapter is left stopped after every test, passed or failed, so a caller that wants
    // traffic afterwards has to start it again.
    VekStopAdapter(handle);
    return status;
}

// Only the exact value TRUE selects the PHY route. Any other number, even a nonzero one such as 2,
// runs the MAC loopback.
VEK_STATUS _ToskPraxPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 Phy, UINT32 *StopFlag) {
    return _ToskPraxPerformPreconfiguredLoopbackTest(Node, Phy == TRUE ? TRUE : FALSE, FALSE, StopFlag);
}

// Phy is passed on for the sake of the common signature but has no effect here, because the
// extended branch is taken first.
VEK_STATUS _ToskPraxPreconfiguredExtendedLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 Phy, UINT32 *StopFlag) {
    return _ToskPraxPerformPreconfiguredLoopbackTest(Node, Phy == TRUE ? TRUE : FALSE, TRUE, StopFlag);
}

// ---- External loopback ---------------------------------------------------------------------------------------------

namespace {

constexpr UINT32 kExternalAttempts = 5;

// For the three speeds used by the runs below, the value equals the capability bit tested there:
// 0x8 for 100, 0x20 for 1000 and 0x80 for 10000. Any other speed gives 0x8000.
VEK_SPEED_DUPLEX ForcedFor(UINT32 SpeedMbps) {
    switch (SpeedMbps) {
        case 100: return static_cast<VEK_SPEED_DUPLEX>(0x8);
        case 1000: return static_cast<VEK_SPEED_DUPLEX>(0x20);
        case 10000: return static_cast<VEK_SPEED_DUPLEX>(0x80);
        default: return static_cast<VEK_SPEED_DUPLEX>(0x8000);
    }
}

// One line appended to the caller's text, which holds at least 80 characters.
void Append(CHAR *Text, const CHAR *Format, UINT32 Speed) {
    if (Text == nullptr) return;
    const size_t used = std::strlen(Text);
    // With 79 characters in use only the terminator still fits, so nothing is added.
    if (used + 1 >= kReportBytes) return;
    // snprintf gets the space that is left and ends the text within it. With 60 characters in use
    // that is 20 bytes, so a longer line is cut to 19 characters.
    std::snprintf(Text + used, kReportBytes - used, Format, static_cast<int>(Speed));
}

}  // namespace

// Runs one speed over the plug: saves the link settings, tries up to five times, judges the
// counters, then restores the link and stops the adapter before any verdict is returned. Text
// gains a line only on cancellation or failure.
VEK_STATUS _ToskPraxPerformExternalLoopback(TOSK_ADAPTER_NODE *Node, UINT32 SpeedMbps, UINT32 PacketCount,
                                            CHAR *Text, UINT32 *StopFlag) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekMaskedDebugPrint(kDetailMask, "Performing Ext. Loopback @ %dMbps ...\n", static_cast<int>(SpeedMbps));
    UINT32 local_stop = 0;
    // Without a caller's flag a local zero takes its place, so the engine and the checks below can
    // read through stop without testing for null.
    UINT32 *stop = StopFlag != nullptr ? StopFlag : &local_stop;
    VEK_LINK_SETTINGS saved;
    ZeroedLinkSettings(&saved);
    VekGetLinkSettings(handle, &saved);
    TOSK_TXRX_PARAMETERS params;
    _ToskPraxExternalParameters(PacketCount, &params);
    ToskClearAdapterStatistics(Node);
    VEK_LINK_SETTINGS settings;
    ZeroedLinkSettings(&settings);
    settings.AutoNegEnabled = TRUE;
    settings.ForcedSpeedDuplex = ForcedFor(SpeedMbps);
    settings.LoopbackMode = VEK_LOOPBACK_MODE_EXTERNAL;
    const VEK_STATUS missing = Code(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
    VEK_STATUS result = VEK_SUCCESS;
    // Each attempt starts from a fresh adapter and link reset. Only a lost frame or a missing link
    // is worth another try; success or any other error ends the loop, and after the fifth attempt
    // the last result stands.
    for (UINT32 attempt = 0; attempt < kExternalAttempts; ++attempt) {
        VekResetAdapter(handle);
        VekResetLink(handle, &settings, nullptr);
        VekSetTransmitUnit(handle, TRUE);
        VekSetReceiveUnit(handle, TRUE);
        result = _ToskGenericTestTransmitAndReceiveLockStepWithMngTolerance(Node, &params, Node->PermanentNetAddress, 0,
                                                                            nullptr, stop);
        if (result != missing && result != VEK_ADAPTER_HAS_NO_LINK) break;
    }
    // Success from the engine is not enough: at least one frame must have been compared, none may
    // have differed, and no stop may have been requested. A run with zero compare passes therefore
    // fails.
    if (result == VEK_SUCCESS &&
        (*stop != 0 || Node->DiagsStats.DataCompareErrors != 0 || Node->DiagsStats.DataComparePasses == 0)) {
        result = Code(TOSK_STATUS_EXTERNAL_LOOPBACK_FAILED);
    }
    saved.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    VekResetLink(handle, &saved, nullptr);
    VekStopAdapter(handle);
    // A stop flag of 1 outranks the result and is reported as a cancellation. Another nonzero
    // value only turns a success into the failure code through the check above.
    if (*stop == 1) {
        Append(Text, "External Loopback Test cancelled by user during %dMbps test.\n", SpeedMbps);
        return Code(TOSK_STATUS_OPERATOR_TERMINATION);
    }
    if (result != VEK_SUCCESS) {
        Append(Text, "External Loopback Test failed loopback at %dMbps.\n", SpeedMbps);
        VekMaskedDebugPrint(kFailureMask, "ExternalLoopback - %dMbps loopback failed. %08X\n",
                            static_cast<int>(SpeedMbps), result);
    }
    return result;
}

// Counts points to at least five 32-bit packet counts: entries 0, 1, 2 and 4 are for 10, 100, 1000
// and 10000 Mb/s, and entry 3 is not read. A zero count skips its speed.
VEK_STATUS _ToskPraxExternalLoopbackTest(TOSK_ADAPTER_NODE *Node, void *Counts, CHAR *Text, UINT32 *StopFlag) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    if (Counts == nullptr) return 1;
    const auto *counts = static_cast<const UINT32 *>(Counts);
    const UINT32 at10 = counts[0], at100 = counts[1], at1000 = counts[2], at10g = counts[4];
    if (at10 == 0 && at100 == 0 && at1000 == 0 && at10g == 0) {
        VekMaskedDebugPrint(kFailureMask, "Incorrect number of packets set for all supported speeds");
        return 1;
    }
    // The mask starts at zero, so if the query fills in nothing, no run qualifies and the function
    // returns 1.
    VEK_SPEED_DUPLEX capabilities = static_cast<VEK_SPEED_DUPLEX>(0);
    VekGetLinkCapabilities(Node->AdapterHandle, &capabilities);
    const UINT32 caps = static_cast<UINT32>(capabilities);
    // The report is emptied first because Append looks for the end of the existing text and needs
    // a terminator there.
    if (Text != nullptr) Text[0] = 0;
    // The runs in order: capability bit, count, speed run. The 10 Mb count runs at 100 Mb/s.
    struct Run {
        UINT32 Capability, Count, SpeedMbps;
    };
    // With capabilities 0xA0 and counts of 500, 0, 1000 and 2000 for the four rows, the first row
    // is skipped for its missing bit 0x2, the second likewise, and 1000 frames run at 1000 Mb/s,
    // then 2000 at 10000.
    const Run runs[] = {{0x2, at10, 100}, {0x8, at100, 100}, {0x20, at1000, 1000}, {0x80, at10g, 10000}};
    VEK_STATUS result = 1;  // nothing ran
    for (const Run &run : runs) {
        if ((caps & run.Capability) == 0 || run.Count == 0) continue;
        result = _ToskPraxPerformExternalLoopback(Node, run.SpeedMbps, run.Count, Text, StopFlag);
        // The first failing speed ends the test, so the report holds at most one line and the
        // result belongs to that speed.
        if (result != VEK_SUCCESS) break;
    }
    if (result == VEK_SUCCESS) {
        VekMaskedDebugPrint(kDetailMask, "ExternalLoopback test - successful.\n");
    } else {
        VekMaskedDebugPrint(kFailureMask, "ExternalLoopback test - %08X %s\n", result,
                            VekGetStatusCodeDescription(result));
    }
    return result;
}
