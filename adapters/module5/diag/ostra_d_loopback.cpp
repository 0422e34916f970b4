// Diagnostics back end of the 40 Gb family: the loopback tests. One engine (slot 2) runs the core's lock-step
// engine in bursts of 5000 frames, restarting the adapter after a lost frame within a retry budget; the mode
// tests wrap it with start, loopback and stop (the switch loopback sends to the port's own address); the
// preconfigured tests run a public loopback test with a fixed parameter set; the external loopback runs over a
// plug at each speed the port can and the caller asked for.
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "module5.h"
#include "ostra_adminq_cmd.h"
#include "ostra_d.h"
#include "toskbuffer.h"
#include "toskpacket.h"
#include "toskengine.h"
#include "tosktests.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "veklink.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

constexpr UINT32 kEntryMask = 0x10000, kDetailMask = 0x100000, kFailureMask = 0x900000;
constexpr UINT32 kBurst = 5000;
// A run asking for more frames than this gets a retry budget scaled to its length, a shorter one
// the fixed default of 3.
constexpr UINT32 kManyPackets = 19999;
constexpr UINT32 kDefaultRetries = 3;
constexpr UINT32 kReportBytes = 80;
constexpr UINT32 kExternalAttempts = 5;
constexpr UINT8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The speeds the external test tries, in order: 100 Mb, 1 Gb, 10 Gb and 40 Gb full duplex.
constexpr UINT32 kSpeedBits[] = {0x8, 0x20, 0x80, 0x200};

VEK_STATUS Code(VEK_STATUS Status) { return _ToskMakeCode(Status); }

// The structure carries its own size, so it is cleared first and Size set after; a get that writes
// nothing then leaves zeros and a valid Size instead of stack contents.
void ZeroedLinkSettings(VEK_LINK_SETTINGS *Settings) {
    std::memset(Settings, 0, sizeof *Settings);
    Settings->Size = sizeof *Settings;
}

// One line appended to the caller's text, which holds at least 80 characters.
void Append(CHAR *Text, const CHAR *Format, UINT32 Speed) {
    if (Text == nullptr) return;
    const size_t used = std::strlen(Text);
    // With 79 characters in use only the terminator fits, so nothing is added; with 78, snprintf
    // gets 2 bytes and writes one character and the terminator. A longer line is cut, never
    // written past 80.
    if (used + 1 >= kReportBytes) return;
    std::snprintf(Text + used, kReportBytes - used, Format, static_cast<int>(Speed));
}

// The frames of these tests go to the broadcast address: the function's VSI takes broadcast frames for the run,
// whatever an earlier test (the receive-filter test leaves its last promiscuous mode) made of its filters. Unicast
// and multicast promiscuous modes stay as they are.
void TakeBroadcasts(VEK_ADAPTER_HANDLE Handle) {
    auto *iface = static_cast<VEK_OSTRA_INTERFACE *>(VekGetAdapterInterface(Handle));
    if (iface == nullptr) return;
    // Held to the end of the function, so that it covers the admin queue command below.
    const OstraToolsQueueHold tools(Handle);
    // A failure is only logged: the test still runs, and frames the VSI does not take then show up
    // as missing packets.
    if (ostra_aq_set_vsi_broadcast(&iface->Shared, static_cast<UINT16>(iface->VsiSeid), TRUE, nullptr) != 0) {
        VekMaskedDebugPrint(kFailureMask, "  Unable to let the VSI take broadcast frames\n");
    }
}

}  // namespace

// ---- Parameter sets ---------------------------------------------------------------------------------------------------

UINT32 _ToskOstraLoopbackRetryBudget(UINT64 PacketsToSend) {
    // One restart per 5000 frames asked for in long runs: 50000 gives 10 and 20000 gives 4, while
    // 19999 or fewer gives 3.
    return PacketsToSend > kManyPackets ? static_cast<UINT32>(PacketsToSend / kBurst) : kDefaultRetries;
}

// Clears the whole record first, so every option not set here is off or zero. The same count goes
// to both limits because over a plug each frame sent should come back. Only the cable PHY loopback
// device runs without regard to link status.
void _ToskOstraExternalParameters(UINT32 PacketCount, UINT16 DeviceId, TOSK_TXRX_PARAMETERS *Params) {
    std::memset(Params, 0, sizeof *Params);
    Params->PacketsToSend = PacketCount;
    Params->PacketsToReceive = PacketCount;
    Params->PacketSize = 1008;
    Params->PacketFormat = 0xFFFFFFFFFF020000ull;
    Params->ClearStatsCounts = TRUE;
    Params->ConfirmEveryTransmit = TRUE;
    Params->AcceptBroadcastPackets = TRUE;
    Params->VerifyReceiveData = TRUE;
    Params->IgnoreLinkStatus = DeviceId == OSTRA_DIAG_ID_CABLE_PHY_LOOPBACK ? TRUE : FALSE;
}

// Takes exactly one speed bit. A combination such as 0x28 matches no case and gives 0, as an
// unknown bit does.
UINT32 _ToskOstraSpeedMbps(UINT32 SpeedBit) {
    switch (SpeedBit) {
        case 0x200: return 40000;
        case 0x4000: return 100000;
        case 0x2000: return 50000;
        case 0x1000: return 25000;
        case 0x80: return 10000;
        case 0x20: return 1000;
        case 0x4:
        case 0x8: return 100;
        default: return 0;
    }
}

// ---- The engine -------------------------------------------------------------------------------------------------------

VEK_STATUS _ToskOstraLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                              UINT8 *, UINT16 PacketCount, UINT8 *Text, UINT32 *StopFlag) {
    if (Node == nullptr || Node->AdapterHandle == nullptr || Params == nullptr || LinkSettings == nullptr) {
        return VEK_INVALID_PARAMETER;
    }
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // Must be read before PacketsToSend is overwritten with the burst size below; taken afterwards
    // it would be 3 for any request.
    const UINT32 retry_budget = _ToskOstraLoopbackRetryBudget(Params->PacketsToSend);
    const ToskOwnParameters own_copy(Params);
    Params->AcceptBroadcastPackets = TRUE;
    // A lost frame has to end the engine call with the missing-packet status, since that status is
    // what makes the loop below restart the adapter.
    Params->ContinueOnMissingPacket = FALSE;
    Params->PacketsToSend = kBurst;
    // The destination passed by the caller is ignored (its parameter has no name): the loopback
    // mode alone decides between broadcast and the port's own address.
    UINT8 destination[6];
    std::memcpy(destination, kBroadcast, sizeof destination);
    if (LinkSettings->LoopbackMode == VEK_LOOPBACK_MODE_SWITCH) {
        // The switch delivers frames for the port's own address back to it.
        VekReadAdapterMacAddress(handle, Node->PermanentNetAddress);
        std::memcpy(destination, Node->PermanentNetAddress, sizeof destination);
        // The frames turn around inside the switch, so the state of the external link must not
        // hold up the run.
        Params->IgnoreLinkStatus = TRUE;
    }
    _ToskStartAdapterForTest(Node, Params, LinkSettings, TRUE);
    // Comes after the start, and again after each restart, so that the filter is in place on the
    // adapter as started. Switch mode needs none of this, its frames being addressed to the port
    // itself.
    if (LinkSettings->LoopbackMode != VEK_LOOPBACK_MODE_SWITCH) TakeBroadcasts(handle);
    const VEK_STATUS missing = Code(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
    VEK_STATUS result = VEK_SUCCESS;
    UINT32 retries = 0;
    // Each pass is one engine call. Only a missing packet leads to a restart and another pass;
    // success and every other error leave the loop with the engine's own status.
    for (;;) {
        const UINT64 before = Node->DiagsStats.PacketsTransmitted;
        // After a restart the sent counter stands at the frames received, so that the lost ones go again. The
        // lock-step engine counts the frames of each call (its sister engines, bursts and transmit offloads, the
        // node's whole counter): a call of that engine gets only the frames still to send, so the run ends at its
        // burst, not a whole burst more with a fresh chance to lose a frame.
        const bool per_call = Params->BytesPerTransmit == 0 && _ToskCheckIfTxOffloadIsRequired(Node, Params) != TRUE;
        // If the first call lost a frame with 1200 received, the sent counter was set to 1200, and
        // this call gets 5000 - 1200 = 3800 frames. The first call always gets 5000, whatever the
        // counter holds.
        Params->PacketsToSend = retries != 0 && per_call && before < kBurst ? kBurst - before : kBurst;
        result = _ToskGenericTestTransmitAndReceiveLockStep(Node, Params, destination, PacketCount, Text, StopFlag);
        // Puts the full burst back, so that a restart sees the same parameters as the first start
        // and the shortened count does not carry over.
        Params->PacketsToSend = kBurst;
        const UINT64 moved = Node->DiagsStats.PacketsTransmitted - before;
        // A call that moved at most one frame made no progress, so a restart would probably lose
        // the same frame again; the missing-packet status then stands as the result.
        if (result != missing || (StopFlag != nullptr && *StopFlag != 0) || moved <= 1) break;
        if (retries > retry_budget) break;
        // The comparison is strict: with a threshold of 1, one hardware error is tolerated and the
        // second ends the retries.
        if (Params->StopOnHwStatError == TRUE && VekGetHwStatFailures(handle) > Params->HwStatErrorThreshold) {
            VekMaskedDebugPrint(kFailureMask, "  Returning error due to HW errors (CRC or Alignment errors)\n");
            break;
        }
        ++retries;
        // A budget of 3 allows three restarts; the fourth loss makes retries 4 and ends the run
        // with the missing-packet status.
        if (retries > retry_budget) {
            VekMaskedDebugPrint(kFailureMask, "  Too many times a packet was expected and not received.\n");
            break;
        }
        VekMaskedDebugPrint(kDetailMask, "  Resetting and continuing. Packets Sent: %d\n",
                            static_cast<int>(Node->DiagsStats.PacketsTransmitted));
        _ToskStartAdapterForTest(Node, Params, LinkSettings, TRUE);
        if (LinkSettings->LoopbackMode != VEK_LOOPBACK_MODE_SWITCH) TakeBroadcasts(handle);
        VEK_LINK_STATE state;
        std::memset(&state, 0, sizeof state);
        state.Size = sizeof state;
        VekGetLinkState(handle, &state);
        Node->DiagsStats.PacketsTransmitted = Node->DiagsStats.PacketsReceived;
        if (Node->DiagsStats.PacketsReceived >= kBurst) break;
    }
    // Every way out of the loop passes here, so both units are off before the result is judged.
    VekSetTransmitUnit(handle, FALSE);
    VekSetReceiveUnit(handle, FALSE);
    // An engine success without a single frame on the node's sent counter proves nothing about the
    // path, so it is turned into a failure.
    if (result == VEK_SUCCESS && Node->DiagsStats.PacketsTransmitted == 0) {
        VekMaskedDebugPrint(kFailureMask, "  Zero packets sent\n");
        return Code(TOSK_STATUS_NO_PACKETS_TRANSFERRED);
    }
    return result;
}

// Passes the engine above as a callback to the core's mode runner. The five mode tests below share
// this path and differ only in the mode they give, so a change to the engine reaches all of them.
VEK_STATUS _ToskOstraTestLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                  VEK_LINK_SETTINGS *LinkSettings, UINT16 PacketCount, UINT8 *Text, UINT32 *StopFlag,
                                  VEK_LOOPBACK_MODE Mode) {
    return _ToskRunLoopbackInMode(Node, Params, LinkSettings, PacketCount, Text, StopFlag, Mode, _ToskOstraLoopback);
}

VEK_STATUS _ToskOstraTestMacLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                     VEK_LINK_SETTINGS *LinkSettings, UINT16 PacketCount, UINT8 *Text,
                                     UINT32 *StopFlag) {
    VekMaskedDebugPrint(kEntryMask, "_ToskOstraTestMacLoopback - ENTRY\n");
    return _ToskOstraTestLoopback(Node, Params, LinkSettings, PacketCount, Text, StopFlag, VEK_LOOPBACK_MODE_MAC);
}

VEK_STATUS _ToskOstraTestPhyLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                     VEK_LINK_SETTINGS *LinkSettings, UINT16 PacketCount, UINT8 *Text,
                                     UINT32 *StopFlag) {
    VekMaskedDebugPrint(kEntryMask, "_ToskOstraTestPhyLoopback - ENTRY\n");
    return _ToskOstraTestLoopback(Node, Params, LinkSettings, PacketCount, Text, StopFlag, VEK_LOOPBACK_MODE_PHY);
}

VEK_STATUS _ToskOstraTestTransceiverLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                             VEK_LINK_SETTINGS *LinkSettings, UINT16 PacketCount, UINT8 *Text,
                                             UINT32 *StopFlag) {
    VekMaskedDebugPrint(kEntryMask, "_ToskOstraTestTransceiverLoopback - ENTRY\n");
    // The family loops the transceiver in its PHY.
    return _ToskOstraTestLoopback(Node, Params, LinkSettings, PacketCount, Text, StopFlag, VEK_LOOPBACK_MODE_PHY);
}

// Switch mode is the one the engine treats apart: frames go to the port's own MAC address, link
// status is ignored and the broadcast filter is left alone.
VEK_STATUS _ToskOstraTestVsiLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                     VEK_LINK_SETTINGS *LinkSettings, UINT16 PacketCount, UINT8 *Text,
                                     UINT32 *StopFlag) {
    VekMaskedDebugPrint(kEntryMask, "_ToskOstraTestVsiLoopback - ENTRY\n");
    return _ToskOstraTestLoopback(Node, Params, LinkSettings, PacketCount, Text, StopFlag, VEK_LOOPBACK_MODE_SWITCH);
}

// The mode goes in as the bare value 7, cast to the enumeration. To the engine it is like any mode
// other than switch: broadcast frames, with the VSI set to take them.
VEK_STATUS _ToskOstraTestPcsPhyLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                        VEK_LINK_SETTINGS *LinkSettings, UINT16 PacketCount, UINT8 *Text,
                                        UINT32 *StopFlag) {
    VekMaskedDebugPrint(kEntryMask, "_ToskOstraTestPcsPhyLoopback - ENTRY\n");
    return _ToskOstraTestLoopback(Node, Params, LinkSettings, PacketCount, Text, StopFlag,
                                  static_cast<VEK_LOOPBACK_MODE>(7));
}

// ---- The preconfigured tests ---------------------------------------------------------------------------------------

VEK_STATUS _ToskOstraPerformPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, BOOLEAN Phy, BOOLEAN Extended,
                                                      UINT32 *StopFlag) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // The link settings are kept before any test changes them, because the clean-up at the end
    // resets the link from this copy.
    VEK_LINK_SETTINGS saved;
    ZeroedLinkSettings(&saved);
    VekGetLinkSettings(handle, &saved);
    TOSK_TXRX_PARAMETERS params;
    std::memset(&params, 0, sizeof params);
    // Given to this file's engine, 50000 yields a retry budget of 10; the engine itself still
    // works in bursts of 5000.
    params.PacketsToSend = 50000;
    params.PacketSize = 1008;
    params.MinRandomPacketSize = 64;
    params.MaxRandomPacketSize = 4096;
    // Works together with StopOnHwStatError below: the engine stops retrying once the hardware
    // error count exceeds this value, that is, at the second error.
    params.HwStatErrorThreshold = 1;
    params.DiagTestMaxMissingPackets = 10;
    params.PacketFormat = 0xFFFFFFFFFF020001ull;
    params.PacketVerifyPercentage = 100;
    params.ClearStatsCounts = TRUE;
    params.ConfirmEveryTransmit = TRUE;
    params.VerifyReceiveData = TRUE;
    params.StopOnDescWbError = TRUE;
    params.GenerateRandomPacketData = TRUE;
    params.GenerateRandomPayloadData = TRUE;
    params.GenerateRandomPacketSize = TRUE;
    params.StopOnHwStatError = TRUE;
    VEK_STATUS status = VEK_SUCCESS;
    // Extended is looked at first and wins over Phy. The extended test takes only the node and the
    // stop flag, so the parameter set built above applies just to the PHY and MAC tests.
    if (Extended == TRUE) {
        status = ToskPreconfiguredTsoTest(Node, StopFlag);
    } else if (Phy == TRUE) {
        status = ToskTestPhyLoopback(Node, nullptr, 0, nullptr, StopFlag, params);
    } else {
        status = ToskTestMacLoopback(Node, nullptr, 0, nullptr, StopFlag, params);
    }
    VekSetResetDelay(handle, 0);
    // Loopback is cleared in the saved copy, so that the link does not come back looped even if it
    // was so on entry. The clean-up runs whatever the test returned, and the test's status is what
    // the caller gets.
    saved.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    VekResetLink(handle, &saved, nullptr);
    VekStopAdapter(handle);
    return status;
}

// Only the value TRUE itself selects the PHY test; another nonzero number, such as 2, runs the MAC
// test.
VEK_STATUS _ToskOstraPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 Phy, UINT32 *StopFlag) {
    return _ToskOstraPerformPreconfiguredLoopbackTest(Node, Phy == TRUE ? TRUE : FALSE, FALSE, StopFlag);
}

// Extended is TRUE here, so the shared routine runs the extended test whichever value Phy has.
VEK_STATUS _ToskOstraPreconfiguredExtendedLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 Phy, UINT32 *StopFlag) {
    return _ToskOstraPerformPreconfiguredLoopbackTest(Node, Phy == TRUE ? TRUE : FALSE, TRUE, StopFlag);
}

// ---- External loopback ---------------------------------------------------------------------------------------------

VEK_STATUS _ToskOstraPerformExternalLoopback(TOSK_ADAPTER_NODE *Node, UINT32 SpeedBit, UINT32 PacketCount, CHAR *Text,
                                             UINT32 *StopFlag) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT32 rate = _ToskOstraSpeedMbps(SpeedBit);
    VekMaskedDebugPrint(kDetailMask, "Performing Ext. Loopback @ %dMbps ...\n", static_cast<int>(rate));
    UINT32 local_stop = 0;
    // Gives the engine a valid flag even when the caller has none, and lets the checks below read
    // *stop without a null test.
    UINT32 *stop = StopFlag != nullptr ? StopFlag : &local_stop;
    // The compare counters are judged after the run, so counts left from an earlier speed or test
    // must be gone first.
    ToskClearAdapterStatistics(Node);
    VEK_LINK_SETTINGS saved;
    ZeroedLinkSettings(&saved);
    VekGetLinkSettings(handle, &saved);
    TOSK_TXRX_PARAMETERS params;
    _ToskOstraExternalParameters(PacketCount, handle->VendorInfo.Device, &params);
    UINT8 destination[6];
    std::memcpy(destination, kBroadcast, sizeof destination);
    VEK_STATUS result = VEK_SUCCESS;
    // Up to five attempts, each from a full adapter reset. Only a missing packet or a missing link
    // is worth another try; any other result ends the loop at once. After the fifth attempt the
    // last status stands.
    for (UINT32 attempt = 0; attempt < kExternalAttempts; ++attempt) {
        VekResetAdapter(handle);
        VEK_LINK_SETTINGS settings;
        std::memset(&settings, 0, sizeof settings);
        settings.Size = 32;
        settings.AutoNegEnabled = TRUE;
        // Only the speed under test is advertised, so the link cannot settle on another one the
        // port also supports.
        settings.AutoNegAdvertisedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(SpeedBit);
        settings.LoopbackMode = VEK_LOOPBACK_MODE_EXTERNAL;
        VekResetLink(handle, &settings, nullptr);
        // Follows the adapter and link resets and precedes enabling the units, so the VSI already
        // takes broadcasts when the first frame arrives.
        TakeBroadcasts(handle);
        VekSetTransmitUnit(handle, TRUE);
        VekSetReceiveUnit(handle, TRUE);
        result = _ToskGenericTestTransmitAndReceiveLockStepWithMngTolerance(Node, &params, destination, 0, nullptr,
                                                                            stop);
        if (result != Code(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED) && result != VEK_ADAPTER_HAS_NO_LINK) break;
    }
    // Engine success alone is not enough: the run must not have been stopped, must have no compare
    // error, and must have at least one verified frame. Zero passes means no data was checked,
    // which counts as a failure.
    if (result == VEK_SUCCESS &&
        (*stop != 0 || Node->DiagsStats.DataCompareErrors != 0 || Node->DiagsStats.DataComparePasses == 0)) {
        result = Code(TOSK_STATUS_EXTERNAL_LOOPBACK_FAILED);
    }
    // Restores the link without loopback and stops the adapter before the outcome is sorted out,
    // so cancelled and failed runs leave the port in the same state as good ones.
    saved.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    VekResetLink(handle, &saved, nullptr);
    VekStopAdapter(handle);
    // A stop outranks any test result: even if the engine reported an error, the caller gets the
    // operator-termination code and the cancel text.
    if (*stop != 0) {
        Append(Text, "External Loopback Test cancelled by user during %dMbps test.\n", rate);
        return Code(TOSK_STATUS_OPERATOR_TERMINATION);
    }
    if (result != VEK_SUCCESS) Append(Text, "External Loopback Test failed loopback at %dMbps.\n", rate);
    return result;
}

VEK_STATUS _ToskOstraExternalLoopbackTest(TOSK_ADAPTER_NODE *Node, void *Counts, CHAR *Text, UINT32 *StopFlag) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_SPEED_DUPLEX capabilities = static_cast<VEK_SPEED_DUPLEX>(0);
    VekGetLinkCapabilities(handle, &capabilities);
    VEK_DEVICE device;
    std::memset(&device, 0, sizeof device);
    // A failed read is logged but does not end the test; the capabilities read from the link are
    // still there to choose the speeds by.
    const VEK_STATUS read = VekGetDeviceInformation(Node->DeviceLocation, &device);
    if (read != VEK_SUCCESS) VekMaskedDebugPrint(kFailureMask, "ExternalLoopback test error: %s\n", VekGetStatusCodeDescription(read));
    UINT32 caps = static_cast<UINT32>(capabilities);
    // For this device the reported capabilities are replaced, leaving 10 Gb as the sole speed to
    // run.
    if (device.DeviceId == OSTRA_DIAG_ID_CABLE_PHY_LOOPBACK) caps = 0x80;
    if (Counts == nullptr) return 1;
    // The untyped record is read as 32-bit counts up to index 5, so the caller must supply at
    // least six of them.
    const auto *counts = static_cast<const UINT32 *>(Counts);
    // The counts record: 10, 100, 1000 Mb/s, one unused, 10 Gb/s, 40 Gb/s; the 10 Mb and fourth counts are not run.
    const UINT32 used[] = {counts[1], counts[2], counts[4], counts[5]};
    if (used[0] == 0 && used[1] == 0 && used[2] == 0 && used[3] == 0) {
        VekMaskedDebugPrint(kFailureMask, "Incorrect number of packets set for all supported speeds");
        return 1;
    }
    // Append looks for the end of the text with strlen, so the buffer must hold a terminated
    // string before any speed runs.
    if (Text != nullptr) Text[0] = 0;
    VEK_STATUS result = 1;  // nothing ran
    for (UINT32 i = 0; i < std::size(kSpeedBits); ++i) {
        // kSpeedBits and used go in step by index. With caps 0xA0 and counts {0, 0, 100, 0, 200,
        // 0}, used is {0, 100, 200, 0}: 100 frames run at 1 Gb, then 200 at 10 Gb. If no speed
        // passes this test, the initial 1 is returned as an error.
        if ((caps & kSpeedBits[i]) == 0 || used[i] == 0) continue;
        result = _ToskOstraPerformExternalLoopback(Node, kSpeedBits[i], used[i], Text, StopFlag);
        // The first failing speed ends the test and gives its status; the faster ones are not
        // tried.
        if (result != VEK_SUCCESS) break;
    }
    if (result == VEK_SUCCESS) {
        VekMaskedDebugPrint(kDetailMask, "ExternalLoopback test - successful.\n");
    } else {
        VekMaskedDebugPrint(kFailureMask, "ExternalLoopback test error: %s\n", VekGetStatusCodeDescription(result));
    }
    return result;
}

// ---- Burst lock-step ------------------------------------------------------------------------------------------------

namespace {

constexpr UINT32 kBurstBufferBytes = 16384;
constexpr UINT32 kBurstAttempts = 500;
constexpr UINT32 kBurstWaitMs = 200;

bool BurstStopped(const UINT32 *StopFlag) { return StopFlag != nullptr && *StopFlag != 0; }
// A count of 0 or 0xFFFFFFFF sets no limit.
bool Limited(UINT64 Count) { return Count != 0 && Count != 0xFFFFFFFFull; }

}  // namespace

VEK_STATUS _ToskOstraTestTransmitAndReceiveLockStep(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                                    UINT8 *Destination, UINT32, CHAR *, UINT32 *StopFlag) {
    // Comes before the parameter checks, hence its own null tests. When a transmit offload is
    // needed, the whole run goes to the core's offload engine and no burst is sent here.
    if (Node != nullptr && Params != nullptr && _ToskCheckIfTxOffloadIsRequired(Node, Params) == TRUE) {
        return _ToskGenericTestTransmitAndReceiveLockStepWithTxOffload(Node, Params, Destination, 0, nullptr, StopFlag);
    }
    if (Node == nullptr || Node->AdapterHandle == nullptr || Params == nullptr) {
        VekMaskedDebugPrint(kDetailMask, "Invalid adapter node so test cannot be run\n");
        return VEK_INVALID_PARAMETER;
    }
    if (_ToskPollForValidLinkState(Node, StopFlag, 0, Params->IgnoreLinkStatus) != TRUE) {
        VekMaskedDebugPrint(kFailureMask, "Quitting because no valid link or loopback state.\n");
        return VEK_ADAPTER_HAS_NO_LINK;
    }
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    TOSK_DIAGS_STATS &stats = Node->DiagsStats;
    // Each frame of a burst has its own send and receive buffer, since all are sent before the
    // first is read back. The pointers own them, so every return below frees them.
    std::array<std::unique_ptr<ToskFrameBuffer>, OSTRA_BURST_FRAMES> sent, received;
    for (UINT32 f = 0; f < OSTRA_BURST_FRAMES; ++f) {
        sent[f] = std::make_unique<ToskFrameBuffer>(kBurstBufferBytes);
        received[f] = std::make_unique<ToskFrameBuffer>(kBurstBufferBytes);
        if (!*sent[f] || !*received[f]) return VEK_NOT_ENOUGH_SPACE;
    }
    // Without random content or offloads the frames would come out the same each time, so the
    // first burst is built once and sent again in every later round.
    const bool rebuild = Params->GenerateRandomPacketData == TRUE || Params->GenerateRandomPayloadData == TRUE ||
                         Params->GenerateRandomPacketSize == TRUE || Params->EnableOffloads != 0;
    // The node's sent counter runs on across calls; the start value lets the send limit count this
    // call's frames alone.
    const UINT64 transmitted_at_start = stats.PacketsTransmitted;
    std::array<UINT32, OSTRA_BURST_FRAMES> lengths{};
    // The status returned if the stop flag is already set before the first burst.
    VEK_STATUS result = _ToskMakeCode(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
    bool built = false;
    UINT32 frame_number = 0;
    while (!BurstStopped(StopFlag)) {
        if (!built || rebuild) {
            // frame_number is not reset between bursts, so with rebuilding on, the per-frame IPsec
            // and tuple set-up moves on through its sequence instead of repeating the first
            // burst's.
            for (UINT32 f = 0; f < OSTRA_BURST_FRAMES; ++f, ++frame_number) {
                _ToskSetIpSec(Node, Params, frame_number);
                _ToskSetTuplePacket(Node, Params, frame_number);
                lengths[f] = _ToskBuildPacket(Node, Params, Destination, 0, nullptr, sent[f]->Data());
            }
            built = true;
        }
        UINT32 tx_flags = TOSK_TX_FLAG_END_OF_PACKET, vlan_id = 0;
        _ToskSetVlanTxFlag(Node, Params, &tx_flags, &vlan_id);
        _ToskSetTxRxQueue(Node, Params, TRUE);
        // Read back after the queue was chosen for this burst: sending, polling and receiving must
        // all use the same queue for the frames to be found.
        const UINT32 queue = VekGetCurrentTxQueue(handle);
        for (UINT32 f = 0; f < OSTRA_BURST_FRAMES; ++f) {
            // A fresh copy for each frame, because the send takes the flags by pointer and a
            // change made for one frame must not reach the next.
            UINT32 flags = tx_flags;
            const VEK_STATUS status = _ToskSendOnePacket(Node, Params, queue, sent[f]->Data(), lengths[f], &flags);
            if (status != VEK_SUCCESS) {
                VekMaskedDebugPrint(kFailureMask, "VekTransmitDataAndConfirm on queue %d failed code %08x, %s\n", queue,
                                    status, VekGetStatusCodeDescription(status));
                return status;
            }
        }
        // The burst comes back on the same queue: each buffer takes the next frame that arrives.
        std::array<bool, OSTRA_BURST_FRAMES> arrived{};
        UINT32 count = 0;
        // Started afresh for each burst, so when the caller chose to continue after errors, the
        // value returned at the end tells of the last burst only.
        result = VEK_SUCCESS;
        // Each pass fills the buffers still empty, lowest first, and ends when a poll times out.
        // With 500 passes of 200 ms, a burst that stays incomplete can hold the loop for about 100
        // seconds, and the stop flag is read only between bursts.
        for (UINT32 attempt = 0; attempt < kBurstAttempts && count < OSTRA_BURST_FRAMES; ++attempt) {
            for (UINT32 b = 0; b < OSTRA_BURST_FRAMES; ++b) {
                if (arrived[b]) continue;
                if (_ToskPollForPendingRxResource(Node, queue, kBurstWaitMs) == 0) break;
                // The length goes in as the buffer's capacity and comes back as the frame's size,
                // so it is set again before each receive.
                UINT32 length = kBurstBufferBytes, rx_flags = 0;
                if (VekReceiveDataOnQueue(handle, queue, received[b]->Data(), &length, &rx_flags) != VEK_SUCCESS) break;
                arrived[b] = true;
                ++count;
                ++stats.PacketsReceived;
                // Buffers fill in index order, so the nth frame to arrive is compared with the nth
                // sent; this relies on the queue keeping the order. A mismatch marks the burst as
                // failed, but the remaining frames are still collected.
                if (Params->VerifyReceiveData == TRUE &&
                    _ToskFastCheckPacketData(Node, received[b]->Data(), length, sent[b]->Data(), lengths[b],
                                             Params->PacketVerifyPercentage) != TRUE) {
                    result = _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
                }
            }
            if (count == OSTRA_BURST_FRAMES) break;
            // Nothing at all after the first pass counts as a lost packet, not as corrupt data,
            // and it gets the status that callers may answer with a restart.
            if (attempt == 0 && count == 0) {
                VekMaskedDebugPrint(kFailureMask, "Expected packet is not received. No data corruption occurred, but "
                                                  "packet is missing\n");
                result = _ToskMakeCode(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
                break;
            }
            // Some frames came but not all: this is booked as a compare error. With
            // ContinueAfterVerifyError set, further passes go on collecting, yet the burst stays
            // failed even if the rest turns up.
            ++stats.DataCompareErrors;
            result = _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
            if (Params->ContinueAfterVerifyError != TRUE) break;
        }
        if (result == _ToskMakeCode(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED) && Params->ContinueOnMissingPacket != TRUE) break;
        if (result == _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION) && Params->ContinueAfterVerifyError != TRUE) break;
        // No receive limit counts as met, whereas no send limit counts as never met: such a run
        // goes on until it is stopped or fails. Receives are measured on the node's whole counter,
        // sends from the start of this call.
        const bool received_all = !Limited(Params->PacketsToReceive) || stats.PacketsReceived >= Params->PacketsToReceive;
        const bool sent_all = Limited(Params->PacketsToSend) &&
                              stats.PacketsTransmitted - transmitted_at_start >= Params->PacketsToSend;
        // Checked only after a whole burst, so the frames sent round up: with bursts of 8, a limit
        // of 10 would end after 16.
        if (received_all && sent_all) break;
    }
    return result;
}
