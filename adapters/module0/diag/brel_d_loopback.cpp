// Diagnostics back end of the gigabit family: the loopback tests. One engine (slot 2) establishes the loopback
// through a link reset and runs the core's lock-step engine with resets between missing frames; slot 18 and its
// three fixed-mode forms wrap it with start, link reset and stop; the preconfigured tests (slots 48 and 49) run one
// or two passes over the public loopback wrappers with the receive buffer split changed between them and, for the
// extended form, segmentation offload in the last pass. Beside them the tests that need a plug or the PHY itself:
// the external loopback at 10, 100 and 1000 Mb/s (slots 81 and 6), the PHY power-down and link-disconnect tests
// (slots 59 and 60).
#include <cstdio>
#include <cstring>

#include "brel_d.h"
#include "module0.h"
#include "toskengine.h"
#include "tosktests.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "veklink.h"
#include "vekoffload.h"
#include "vekos.h"

namespace {

// The failure mask contains the detail bit as well: 0x900000 is 0x800000 plus 0x100000. Function
// entries use a bit of their own.
constexpr UINT32 kEntryMask = 0x10000, kDetailMask = 0x100000, kFailureMask = 0x900000;

constexpr VEK_REGISTER kReceiveControl = 0x0100, kPacketBufferAllocation = 0x1000, kDeviceControl = 0x0000;
// Used together in one read-modify-write: bits 4 and 15 go off and bit 2 goes on. A register
// holding 0x801A becomes 0x000A after the clear and 0x000E after the set.
constexpr UINT32 kReceiveControlClear = 0x8010, kReceiveControlSet = 0x4;
// The byte count passed with the node's HardwareStats pointer, so the buffer behind that pointer
// has to be at least this long.
constexpr UINT32 kStatisticsBytes = BREL_HW_STATS_SIZE;
// These three constants bound the engine's restarts. From 20000 frames on, one reset is allowed
// per 5000 frames, so 20000 gives 4 and 50000 gives 10; below 20000 the bound is a flat 3.
constexpr UINT32 kPacketsPerCycle = 5000;
constexpr UINT32 kManyPackets = 20000;
constexpr UINT32 kDefaultMaximumResets = 3;
constexpr VEK_OFFLOAD_CAPABILITIES kSegmentation = VEK_OFFLOAD_TSO;
constexpr UINT32 kPhyTypeUzf = 7, kPhyTypeXk = 8;
constexpr VEK_LINK_MODE kSgmiiLink = 3;
constexpr UINT32 kReportBytes = 80;

// Toolkit statuses pass through here before they are returned or compared, so a result from the
// lock-step engine has to be matched against the wrapped value, not the bare TOSK_STATUS constant.
// The VEK_ codes in this file are returned as they are.
VEK_STATUS Code(VEK_STATUS Status) { return _ToskMakeCode(Status); }
const CHAR *TextOf(VEK_STATUS Status) { return VekGetStatusCodeDescription(Status); }

const VEK_ZUVO_INTERFACE *InterfaceOf(VEK_ADAPTER_HANDLE Handle) {
    return Handle == nullptr ? nullptr : static_cast<const VEK_ZUVO_INTERFACE *>(VekGetAdapterInterface(Handle));
}
// Without an interface the answer is 0, which matches neither PHY type tested for here: the engine
// then skips its extra wait, and the PHY power-down and link-disconnect tests answer
// VEK_NOT_IMPLEMENTED.
UINT32 PhyTypeOf(VEK_ADAPTER_HANDLE Handle) {
    const VEK_ZUVO_INTERFACE *iface = InterfaceOf(Handle);
    return iface != nullptr ? static_cast<UINT32>(iface->Shared.phy.type) : 0;
}

// Clears and sets bits of a MAC register; a register that cannot be read is not written.
void ChangeMacRegister(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Clear, UINT32 Set) {
    UINT32 value = 0;
    if (VekReadMacRegister32(Handle, Offset, &value) != VEK_SUCCESS) return;
    // The clear comes before the set, so a bit named in both masks ends up set, and a multi-bit
    // field can be replaced by clearing all of it and setting the new value.
    VekWriteMacRegister32(Handle, Offset, (value & ~Clear) | Set);
}

// Clears and sets bits of a PHY register; a register that cannot be read is not written.
VEK_STATUS ChangePhyRegister(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT16 Clear, UINT16 Set) {
    UINT16 value = 0;
    const VEK_STATUS status = VekReadPhyRegister16(Handle, Offset, &value);
    if (status != VEK_SUCCESS) return status;
    // The complement is computed as an int, so the result has to be narrowed back to the 16 bits
    // of a PHY register.
    return VekWritePhyRegister16(Handle, Offset, static_cast<UINT16>((value & ~Clear) | Set));
}

void ZeroedLinkSettings(VEK_LINK_SETTINGS *Settings) {
    // The size is filled in after the clearing; the other order would wipe it.
    std::memset(Settings, 0, sizeof *Settings);
    Settings->Size = sizeof *Settings;
}

// The preconfigured parameter set; the FPGA build of a MAC sends a hundredth.
void PreconfiguredParameters(VEK_ADAPTER_HANDLE Handle, UINT32 MaxRandomSize, TOSK_TXRX_PARAMETERS *Params) {
    std::memset(Params, 0, sizeof *Params);
    const VEK_ZUVO_INTERFACE *iface = InterfaceOf(Handle);
    // The conjunction binds tighter than the conditional: only a known interface marked as FPGA
    // gets 500 frames, while a handle without an interface gets the full 50000.
    Params->PacketsToSend = iface != nullptr && iface->Shared.mac.is_fpga ? 500 : 50000;
    Params->PacketSize = 1008;
    Params->MinRandomPacketSize = 64;
    Params->MaxRandomPacketSize = MaxRandomSize;
    Params->PacketFormat = 0xFFFFFFFFFF020001ull;
    Params->PacketVerifyPercentage = 100;
    // The engine compares both limits with "greater than". A hardware error threshold of 1
    // therefore tolerates one counted failure and stops the restarts from the second on.
    Params->DiagTestMaxMissingPackets = 10;
    Params->HwStatErrorThreshold = 1;
    Params->ClearStatsCounts = TRUE;
    Params->StopOnDescWbError = TRUE;
    Params->ConfirmEveryTransmit = TRUE;
    Params->GenerateRandomPacketData = TRUE;
    Params->GenerateRandomPayloadData = TRUE;
    Params->GenerateRandomPacketSize = TRUE;
    Params->StopOnHwStatError = TRUE;
    Params->VerifyReceiveData = TRUE;
    Params->DontResetAdapter = FALSE;
    Params->ContinueOnMissingPacket = FALSE;
}

// What a pass with segmentation offload changes in the parameter set.
void SegmentationPass(TOSK_TXRX_PARAMETERS *Params) {
    // Only the third byte of the format changes against the plain set, from 02 to 06. The adapter
    // reset is declined because RunSegmentationPass has already reset the adapter and chosen the
    // offload mode by the time the loopback starts.
    Params->PacketFormat = 0xFFFFFFFFFF060001ull;
    Params->DontResetAdapter = TRUE;
}

using PublicLoopback = VEK_STATUS (*)(TOSK_ADAPTER_NODE *, VEK_LINK_SETTINGS *, UINT16, UINT8 *, UINT32 *,
                                      TOSK_TXRX_PARAMETERS);

// One pass with segmentation offload: the offload mode as found comes back after the run, whatever it gave.
VEK_STATUS RunSegmentationPass(TOSK_ADAPTER_NODE *Node, PublicLoopback Loopback, TOSK_TXRX_PARAMETERS Params,
                               bool DescriptorType, UINT32 *StopFlag) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // The mode is read before the reset and the switch, so that it is the caller's mode that goes
    // back at the end. Params arrives by value, which keeps the changes of SegmentationPass out of
    // the caller's set.
    const VEK_OFFLOAD_CAPABILITIES saved = VekGetOffloadMode(handle);
    VekResetAdapter(handle);
    VekSetOffloadMode(handle, kSegmentation);
    if (DescriptorType) VekSetTxDescriptorType(handle, static_cast<VEK_DESCRIPTOR_TYPE>(1));
    SegmentationPass(&Params);
    const VEK_STATUS status = Loopback(Node, nullptr, 0, nullptr, StopFlag, Params);
    VekSetOffloadMode(handle, saved);
    return status;
}

}  // namespace

// ---- The engine ----------------------------------------------------------------------------------------------------

VEK_STATUS _ToskBrelLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                             UINT8 *, UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag) {
    // The requested loopback mode comes with the settings: without them nothing runs.
    if (Node == nullptr || Node->AdapterHandle == nullptr || Params == nullptr || LinkSettings == nullptr) {
        return VEK_INVALID_PARAMETER;
    }
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // This stands ahead of the first write to Params and lives until the function returns. The
    // engine changes the queue number, sizes, random flags and frame count through that pointer
    // further down.
    const ToskOwnParameters own_copy(Params);
    const UINT32 to_send = static_cast<UINT32>(Params->PacketsToSend);
    // For 50000 frames this gives 10, for 19999 it gives 3.
    const UINT32 maximum_resets = to_send >= kManyPackets ? to_send / kPacketsPerCycle : kDefaultMaximumResets;
    if (Params->GenerateRandomPacketData == TRUE || Params->GenerateRandomPayloadData == TRUE) {
        _ToskShuffleRandomTable(Node, FALSE);
    }
    Params->TxQueueNumber = 0xFFFFFFFF;  // rotate
    const VEK_MAC_TYPE mac_type = VekGetMacType(handle);
    const VEK_ZUVO_INTERFACE *iface = InterfaceOf(handle);
    // For MAC types above 67 at revision 0 the random choices and the confirmation of each
    // transmit are dropped in favour of fixed 1024-byte frames on queue 0. The nonzero
    // BytesPerTransmit also makes per_call false in the loop below, so a call after a reset gets
    // the whole frame count rather than the remainder.
    if (mac_type > 67 && iface != nullptr && iface->Shared.revision_id == 0) {
        Params->TxQueueNumber = 0;
        Params->GenerateRandomPacketSize = FALSE;
        Params->GenerateRandomPacketData = FALSE;
        Params->GenerateRandomPayloadData = FALSE;
        Params->ConfirmEveryTransmit = FALSE;
        Params->PacketSize = 1024;
        Params->BytesPerTransmit = 2048;
    }

    // The lock-step engine is given this address on each call below, so the node's copy is
    // refreshed first.
    _VekBrelReadAdapterMacAddress(handle, Node->PermanentNetAddress);
    VEK_LINK_STATE state;
    std::memset(&state, 0, sizeof state);
    state.Size = sizeof state;
    // The return value is not what decides here. The mode reported back in the state is compared
    // with the mode asked for, and a difference ends the test before the transmit and receive
    // units are switched on.
    VekResetLink(handle, LinkSettings, &state);
    // The loop below runs on the node's sent and received counters, so a fresh run needs them
    // cleared before its first pass. Without ClearStatsCounts, frames counted earlier are taken as
    // part of this run.
    if (Params->ClearStatsCounts == TRUE) ToskClearAdapterStatistics(Node);
    if (state.LoopbackMode != LinkSettings->LoopbackMode) {
        VekMaskedDebugPrint(kFailureMask, "Failing loopbackmode because loopback state could not be established\n");
        VekMaskedDebugPrint(kFailureMask, "Asked for loopback mode %x got %x\n",
                            static_cast<UINT32>(LinkSettings->LoopbackMode), static_cast<UINT32>(state.LoopbackMode));
        return Code(TOSK_STATUS_LOOPBACK_SETUP_ERROR);
    }

    UINT32 cycles = to_send / kPacketsPerCycle;
    // At least one cycle remains for short runs: 3000 / 5000 is 0 and becomes 1. The value
    // 0xFFFFFFFF also gets a single cycle instead of 858993, so such a run ends after its first
    // reset.
    if (cycles == 0 || to_send == 0xFFFFFFFF) cycles = 1;
    // Both units stay on for the whole loop. Past this point the loop is left only by its
    // condition or by a break, never by a return, so the switch-off after it is reached on each
    // path.
    VekSetTransmitUnit(handle, TRUE);
    VekSetReceiveUnit(handle, TRUE);
    const VEK_STATUS missing = Code(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
    const bool uzf = PhyTypeOf(handle) == kPhyTypeUzf;
    VEK_STATUS result = VEK_SUCCESS;
    UINT32 resets = 0;
    // A further pass happens only after a missing frame; success and other errors leave at the
    // first check after the call. With PacketsToSend at 0 the body is never entered.
    while (Node->DiagsStats.PacketsTransmitted < Params->PacketsToSend) {
        // Repeated in each pass because the adapter is started anew between passes, and the
        // receive settings should not depend on what that start leaves in the register.
        ChangeMacRegister(handle, kReceiveControl, kReceiveControlClear, kReceiveControlSet);
        if (uzf) VekDelayMilliseconds(2000);
        if (mac_type == 53 || mac_type == 54) Params->StopOnDescWbError = FALSE;
        // After a reset the node's sent counter stands at the frames received, so that the lost ones go again. The
        // lock-step engine counts the frames of each call, where its sister engines (bursts, transmit offloads)
        // count the node's whole counter: a call of that engine gets only the frames still to send, so the run
        // sends what was asked and ends when that many have gone, not a whole count more.
        const UINT64 asked = Params->PacketsToSend;
        const bool per_call = Params->BytesPerTransmit == 0 && _ToskCheckIfTxOffloadIsRequired(Node, Params) != TRUE;
        // With 50000 asked and 12000 received before the reset, the next call gets 38000. The
        // counter has to be below the count asked, or the unsigned subtraction would wrap;
        // 0xFFFFFFFF is passed on unchanged.
        if (resets != 0 && per_call && asked != 0 && asked != 0xFFFFFFFF && Node->DiagsStats.PacketsTransmitted < asked)
            Params->PacketsToSend = asked - Node->DiagsStats.PacketsTransmitted;
        result = _ToskGenericTestTransmitAndReceiveLockStep(Node, Params, Node->PermanentNetAddress, DataLength, Data,
                                                            StopFlag);
        // The full count goes back before any check, since the loop condition and the last check
        // of the pass compare the node's running counter with it. Left at the remainder, they
        // would end the run too early.
        Params->PacketsToSend = asked;
        if (result != missing || (StopFlag != nullptr && *StopFlag != 0)) break;
        // The counter holds the resets already done, not the misses. With a limit of 2 and 50000
        // frames asked, the first three misses each lead to a reset and the fourth ends the run,
        // because resets is then 3.
        if (Params->ContinueOnMissingPacket != TRUE && resets > Params->DiagTestMaxMissingPackets) break;
        if (Params->StopOnHwStatError == TRUE && VekGetHwStatFailures(handle) > Params->HwStatErrorThreshold) {
            VekMaskedDebugPrint(kFailureMask,
                                "_ToskBrelLoopback returning error due to HW errors (CRC or Alignment errors)\n");
            break;
        }
        ++resets;
        // The restart has to come before the counter is set back, so that the next pass begins on
        // a running adapter with the sent count equal to the received one. If 12001 went out and
        // 12000 came in, the counter goes on from 12000.
        _ToskStartAdapterForTest(Node, Params, LinkSettings, TRUE);
        Node->DiagsStats.PacketsTransmitted = Node->DiagsStats.PacketsReceived;
        if (resets > maximum_resets) {
            VekMaskedDebugPrint(kFailureMask,
                                "_ToskBrelLoopback - too many times a packet was expected and not received.\n");
            break;
        }
        // Leaving here keeps the missing-frame code in result, so the run is reported as failed.
        // 50000 frames allow ten resets, 12000 allow two and 3000 just one, as cycles is the count
        // divided by 5000 and at least 1.
        if (resets == cycles || Node->DiagsStats.PacketsTransmitted >= Params->PacketsToSend) break;
    }
    VekDelayMilliseconds(5);
    VekSetTransmitUnit(handle, FALSE);
    VekSetReceiveUnit(handle, FALSE);
    // Read after both units are off, and also for a failed run, so the node's hardware counters
    // describe the run whatever its result. A node without a buffer is skipped.
    if (Node->HardwareStats != nullptr) VekGetAdapterStatistics(handle, Node->HardwareStats, kStatisticsBytes);
    if (result != VEK_SUCCESS) return result;
    // Success without a single frame counted is turned into an error. A request for 0 frames on
    // cleared counters ends here, because the loop never ran and result kept its initial success.
    if (Node->DiagsStats.PacketsTransmitted == 0) return Code(TOSK_STATUS_NO_PACKETS_TRANSFERRED);
    return VEK_SUCCESS;
}

// The engine is handed on as a function pointer, so a change to its parameter list has to be
// matched in the type _ToskRunLoopbackInMode takes. The three fixed-mode forms differ only in the
// mode they pass.
VEK_STATUS _ToskBrelTestLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                 VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag,
                                 VEK_LOOPBACK_MODE Mode) {
    return _ToskRunLoopbackInMode(Node, Params, LinkSettings, DataLength, Data, StopFlag, Mode, _ToskBrelLoopback);
}

VEK_STATUS _ToskBrelTestMacLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                    VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag) {
    VekMaskedDebugPrint(kEntryMask, "_ToskBrelTestMacLoopback - ENTRY\n");
    return _ToskBrelTestLoopback(Node, Params, LinkSettings, DataLength, Data, StopFlag, VEK_LOOPBACK_MODE_MAC);
}

VEK_STATUS _ToskBrelTestPhyLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                    VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag) {
    VekMaskedDebugPrint(kEntryMask, "_ToskBrelTestPhyLoopback - ENTRY\n");
    return _ToskBrelTestLoopback(Node, Params, LinkSettings, DataLength, Data, StopFlag, VEK_LOOPBACK_MODE_PHY);
}

VEK_STATUS _ToskBrelTestTransceiverLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                            VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength, UINT8 *Data,
                                            UINT32 *StopFlag) {
    VekMaskedDebugPrint(kEntryMask, "_ToskBrelTestTransceiverLoopback - ENTRY\n");
    return _ToskBrelTestLoopback(Node, Params, LinkSettings, DataLength, Data, StopFlag,
                                 VEK_LOOPBACK_MODE_TRANSCEIVER);
}

// ---- The preconfigured tests -----------------------------------------------------------------------------------------

void _ToskBrelSetPba(TOSK_ADAPTER_NODE *Node, BOOLEAN Maximum) {
    if (Node == nullptr) return;
    // The detail bit is added to the current debug mask for the message and the FIFO call, and the
    // pop below undoes it. The two have to stay paired, with no return between them.
    VekDebugPrintPushMask(VekGetCurrentDebugPrintMask() | kDetailMask);
    VekMaskedDebugPrint(kDetailMask, Maximum == TRUE ? "Setting PBA to max for RX\n" : "Setting PBA to min for RX\n");
    // Partition 2 goes with the maximum for receive and 1 with the minimum. A Maximum value other
    // than TRUE selects the minimum.
    _VekBrelPartitionFifo(Node->AdapterHandle, Maximum == TRUE ? 2 : 1);
    VekDebugPrintPopMask();
}

// The single-pass form, used for MAC types 53 to 57. It leaves the packet buffer split alone and
// caps random frames at 1024 bytes. Segmentation replaces the plain pass here instead of following
// it, and an extended request on an adapter without that capability falls back to the plain pass.
VEK_STATUS _ToskWdfPerformPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, BOOLEAN Phy, BOOLEAN Extended,
                                                    UINT32 *StopFlag) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    TOSK_TXRX_PARAMETERS params;
    PreconfiguredParameters(handle, 1024, &params);
    const PublicLoopback loopback = Phy == TRUE ? ToskTestPhyLoopback : ToskTestMacLoopback;
    VEK_STATUS status = VEK_SUCCESS;
    if (Extended == TRUE && (VekGetOffloadCapabilities(handle) & kSegmentation) != 0) {
        status = RunSegmentationPass(Node, loopback, params, true, StopFlag);
    } else {
        status = loopback(Node, nullptr, 0, nullptr, StopFlag, params);
    }
    VekMaskedDebugPrint(kDetailMask, "Loopback function returned %08x\n", status);
    return status;
}

// First the loopback wrapper is chosen, then the buffer split is saved, then one or two passes
// run, and the split is put back last. The parameter set is built once and handed to each pass by
// value, so no pass sees changes made for another.
VEK_STATUS _ToskBrelPerformPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, BOOLEAN Phy, BOOLEAN Extended,
                                                     UINT32 *StopFlag) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const VEK_MAC_TYPE mac_type = VekGetMacType(handle);
    if (mac_type >= 53 && mac_type <= 57) return _ToskWdfPerformPreconfiguredLoopbackTest(Node, Phy, Extended, StopFlag);
    TOSK_TXRX_PARAMETERS params;
    PreconfiguredParameters(handle, 4096, &params);

    // The loopback: MAC or PHY as asked, the transceiver for PHY loopback on other media; the later controllers
    // fall back to MAC loopback where the PHY cannot loop.
    PublicLoopback loopback = ToskTestMacLoopback;
    bool forced = false;
    // Only MAC types above 63 are checked. Two cases force MAC loopback even when PHY loopback was
    // asked for: an SGMII link on media other than copper, and internal SerDes media with no link.
    // In both, loopback keeps its initial MAC wrapper.
    if (mac_type > 63) {
        VEK_LINK_STATE state;
        std::memset(&state, 0, sizeof state);
        state.Size = sizeof state;
        VekGetLinkState(handle, &state);
        if (VekGetLinkMode(handle) == _VekMakeLinkMode(kSgmiiLink, "SGMII") &&
            state.MediaType != VEK_MEDIA_TYPE_COPPER) {
            VekMaskedDebugPrint(kDetailMask, "PHY loopback not supported - forcing MAC loopback");
            forced = true;
        } else if (state.LinkEstablished != TRUE && state.MediaType == VEK_MEDIA_TYPE_INTERNAL_SERDES) {
            VekMaskedDebugPrint(kDetailMask, "Link not found - forcing MAC loopback");
            forced = true;
        }
    }
    if (!forced && Phy == TRUE) {
        loopback = VekGetMediaType(handle) == VEK_MEDIA_TYPE_COPPER ? ToskTestPhyLoopback : ToskTestTcvrLoopback;
    }

    const bool keeps_split = mac_type <= 61;
    UINT32 saved_split = 0;
    // A failed read leaves split_read false, so the 0 in saved_split is never written back as if
    // it were a real split. MAC types above 61 are not read and so not restored here either.
    const bool split_read = keeps_split && VekReadMacRegister32(handle, kPacketBufferAllocation, &saved_split) == VEK_SUCCESS;
    // MAC types up to 10 get one pass with the split as found. The others get a pass with the
    // minimum for receive and, if it succeeds, one with the maximum.
    const bool two_passes = mac_type > 10;
    const bool segmentation = Extended == TRUE && (VekGetOffloadCapabilities(handle) & kSegmentation) != 0;

    VEK_STATUS status = VEK_SUCCESS;
    if (two_passes) {
        _ToskBrelSetPba(Node, FALSE);
        status = loopback(Node, nullptr, 0, nullptr, StopFlag, params);
        VekMaskedDebugPrint(kDetailMask, "Loopback function returned %08x\n", status);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFailureMask, "Not running second pass because first pass failed 0x%08x - %s\n",
                                status, TextOf(status));
        } else {
            _ToskBrelSetPba(Node, TRUE);
        }
    }
    // With a single pass, status still holds its initial success and this is the only run; with
    // two, a failed first pass skips it. Segmentation is used only here, and the descriptor type
    // is switched only for MAC types above 19.
    if (status == VEK_SUCCESS) {
        status = segmentation ? RunSegmentationPass(Node, loopback, params, mac_type > 19, StopFlag)
                              : loopback(Node, nullptr, 0, nullptr, StopFlag, params);
        VekMaskedDebugPrint(kDetailMask, "Loopback function returned %08x\n", status);
    }
    // The split as found, after a failed first pass too.
    if (split_read) {
        UINT32 now = 0;
        // The register is read again and written only if it differs, so an unchanged split costs
        // no write. A failed read also leaves it alone.
        if (VekReadMacRegister32(handle, kPacketBufferAllocation, &now) == VEK_SUCCESS && now != saved_split) {
            VekMaskedDebugPrint(kDetailMask, "Restoring original PBA value of 0x%08x\n", saved_split);
            VekWriteMacRegister32(handle, kPacketBufferAllocation, saved_split);
        }
    }
    return status;
}

// Phy is compared with TRUE instead of being passed through, so a value such as 2 counts as FALSE
// and selects MAC loopback.
VEK_STATUS _ToskBrelPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 Phy, UINT32 *StopFlag) {
    return _ToskBrelPerformPreconfiguredLoopbackTest(Node, Phy == TRUE ? TRUE : FALSE, FALSE, StopFlag);
}

VEK_STATUS _ToskBrelPreconfiguredExtendedLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 Phy, UINT32 *StopFlag) {
    return _ToskBrelPerformPreconfiguredLoopbackTest(Node, Phy == TRUE ? TRUE : FALSE, TRUE, StopFlag);
}

// ---- External loopback ---------------------------------------------------------------------------------------------

namespace {

// The forced setting of each speed of the plug loopback.
struct ExternalSpeed {
    UINT32 Mbps;
    VEK_SPEED_DUPLEX Forced;
    const CHAR *Name;
};
// The order is part of the contract with _ToskBrelExternalLoopbackTest, which pairs entry i with
// the caller's count i. Reordering the rows would run the counts at the wrong speeds.
constexpr ExternalSpeed kExternalSpeeds[] = {
    {10, static_cast<VEK_SPEED_DUPLEX>(2), "10mbit"},
    {100, static_cast<VEK_SPEED_DUPLEX>(8), "100mbit"},
    {1000, static_cast<VEK_SPEED_DUPLEX>(0x8000), "1000mbit"},
};
constexpr UINT32 kExternalAttempts = 5;

void ExternalParameters(VEK_MAC_TYPE MacType, UINT32 PacketCount, TOSK_TXRX_PARAMETERS *Params) {
    std::memset(Params, 0, sizeof *Params);
    Params->PacketsToSend = PacketCount;
    Params->PacketsToReceive = PacketCount;
    Params->PacketSize = 1008;
    // Unlike the preconfigured set, this one has no random sizes or data: frames are 1008 bytes.
    // Receive data is verified because the caller accepts a run only if some comparisons passed.
    Params->PacketFormat = MacType >= 53 && MacType <= 57 ? 0xFFFFFFFFFF030004ull : 0xFFFFFFFFFF020000ull;
    Params->ClearStatsCounts = TRUE;
    Params->ConfirmEveryTransmit = TRUE;
    Params->VerifyReceiveData = TRUE;
}

// One line into the caller's text, which holds at least 80 characters.
void Report(CHAR *Text, const CHAR *Format, UINT32 Speed) {
    // The output is cut to 80 bytes including the terminator. Format has to contain exactly one
    // integer conversion, as the speed is the only argument.
    if (Text != nullptr) std::snprintf(Text, kReportBytes, Format, static_cast<int>(Speed));
}

}  // namespace

VEK_STATUS _ToskBrelPerformExternalLoopback(TOSK_ADAPTER_NODE *Node, UINT32 SpeedMbps, UINT32 PacketCount,
                                            CHAR *Text, UINT32 *StopFlag) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekMaskedDebugPrint(kDetailMask, "Performing Ext. Loopback @ %dMbps ...\n", static_cast<int>(SpeedMbps));
    UINT32 local_stop = 0;
    // The local flag stands in for a missing one, so the engine gets a valid pointer and the
    // cancellation check at the end can read it without a null test.
    UINT32 *stop = StopFlag != nullptr ? StopFlag : &local_stop;
    const ExternalSpeed *speed = nullptr;
    for (const ExternalSpeed &s : kExternalSpeeds) {
        if (s.Mbps == SpeedMbps) speed = &s;
    }
    // A speed outside the table, such as 2500, ends here before the link settings are read or the
    // adapter is reset.
    if (speed == nullptr) return Code(TOSK_STATUS_EXTERNAL_LOOPBACK_FAILED);

    // The settings to put back: a speed whose settings cannot be read does not touch the link.
    VEK_LINK_SETTINGS saved;
    ZeroedLinkSettings(&saved);
    VEK_STATUS result = VekGetLinkSettings(handle, &saved);
    if (result == VEK_SUCCESS) {
        TOSK_TXRX_PARAMETERS params;
        ExternalParameters(VekGetMacType(handle), PacketCount, &params);
        ToskClearAdapterStatistics(Node);
        VEK_LINK_SETTINGS settings;
        ZeroedLinkSettings(&settings);
        settings.AutoNegEnabled = 1;
        settings.ForcedSpeedDuplex = speed->Forced;
        settings.LoopbackMode = VEK_LOOPBACK_MODE_EXTERNAL;
        const VEK_STATUS missing = Code(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
        // Each attempt starts over from an adapter reset, a link reset and both units on. Only a
        // missing frame or a missing link is worth another try; success or another error leaves at
        // once, and after five attempts the last failure stands.
        for (UINT32 attempt = 0; attempt < kExternalAttempts; ++attempt) {
            VekResetAdapter(handle);
            VekResetLink(handle, &settings, nullptr);
            VekSetTransmitUnit(handle, TRUE);
            VekSetReceiveUnit(handle, TRUE);
            result = _ToskGenericTestTransmitAndReceiveLockStepWithMngTolerance(Node, &params, Node->PermanentNetAddress,
                                                                                0, nullptr, stop);
            if (result != missing && result != VEK_ADAPTER_HAS_NO_LINK) break;
        }
        if (result == VEK_SUCCESS) {
            // A run that reports success must also have compared data: one mismatch fails it, and
            // so does a run with no comparison at all.
            if (Node->DiagsStats.DataCompareErrors != 0 || Node->DiagsStats.DataComparePasses == 0) {
                result = Code(TOSK_STATUS_EXTERNAL_LOOPBACK_FAILED);
            } else {
                VekMaskedDebugPrint(kDetailMask, "External Loopback success - %d data verify failure, %d data successes\n",
                                    static_cast<int>(Node->DiagsStats.DataCompareErrors),
                                    static_cast<int>(Node->DiagsStats.DataComparePasses));
            }
        }
        // The loopback mode is cleared in the saved settings before they go back, so the adapter
        // leaves the test out of loopback even if it came in with a mode set. The stop comes after
        // the link reset.
        saved.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
        VekResetLink(handle, &saved, nullptr);
        VekStopAdapter(handle);
    }
    // Cancellation outranks the result: with the flag at 1, even a run that passed returns the
    // operator termination code.
    if (*stop == 1) {
        Report(Text, "External Loopback Test cancelled by user during %dMbps test.\n", SpeedMbps);
        VekMaskedDebugPrint(kFailureMask, "ExternalLoopback @ %dMbps cancelled by user.\n", static_cast<int>(SpeedMbps));
        return Code(TOSK_STATUS_OPERATOR_TERMINATION);
    }
    if (result != VEK_SUCCESS) {
        Report(Text, "External Loopback Test failed loopback at %dMbps.\n", SpeedMbps);
        VekMaskedDebugPrint(kFailureMask, "ExternalLoopback - %dMbps loopback failed. %08X\n",
                            static_cast<int>(SpeedMbps), result);
    }
    return result;
}

// Counts points to three UINT32 frame counts, for 10, 100 and 1000 Mb/s in that order. The speeds
// run one after another and the first failure ends the test, so a failure at 100 means 1000 is not
// tried.
VEK_STATUS _ToskBrelExternalLoopbackTest(TOSK_ADAPTER_NODE *Node, void *Counts, CHAR *Text, UINT32 *StopFlag) {
    if (Counts == nullptr) return 1;
    // The caller's counts stay as given (it may hand them to a faster adapter next); a speed this adapter cannot
    // run is skipped in a copy.
    UINT32 counts[3];
    std::memcpy(counts, Counts, sizeof counts);
    if (counts[0] == 0 && counts[1] == 0 && counts[2] == 0) {
        VekMaskedDebugPrint(kFailureMask, "Incorrect number of packets set for all supported speeds");
        return 1;
    }
    // Emptied before the first run, so the text stays empty on success and holds a message only
    // where a speed failed or was cancelled.
    if (Text != nullptr) Text[0] = 0;
    // A null node passes by this check and is refused with VEK_INVALID_PARAMETER by the first
    // speed that has a nonzero count.
    if (Node != nullptr && Node->AdapterHandle != nullptr && VekGetMacType(Node->AdapterHandle) <= 10) {
        VekMaskedDebugPrint(kDetailMask,
                            "Adapter does not support 1gb external loopback. Setting 1gb packet count to 0\n");
        counts[2] = 0;
    }
    for (UINT32 i = 0; i < 3; ++i) {
        const ExternalSpeed &speed = kExternalSpeeds[i];
        if (counts[i] == 0) {
            VekMaskedDebugPrint(kDetailMask, "External loopback at %s requested 0 packets - skipping.\n", speed.Name);
            continue;
        }
        VekMaskedDebugPrint(kDetailMask, "External loopback at %s running.\n", speed.Name);
        const VEK_STATUS status = _ToskBrelPerformExternalLoopback(Node, speed.Mbps, counts[i], Text, StopFlag);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFailureMask, "External loopback at %s failed. Quitting\n", speed.Name);
            return status;
        }
    }
    return VEK_SUCCESS;
}

VEK_STATUS _ToskBrelSetupExternalLoopback(TOSK_ADAPTER_NODE *Node, UINT32 SpeedMbps, TOSK_TXRX_PARAMETERS *) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_LINK_SETTINGS settings;
    ZeroedLinkSettings(&settings);
    VekGetLinkSettings(handle, &settings);
    VekStartAdapter(handle);
    // PHY register 0 (reset and forced speed, then the speed alone) and the MAC forced to the same speed.
    struct Forced {
        UINT32 Mbps;
        UINT16 ResetControl, Control;
        UINT32 DeviceControlSet;
    };
    // Register 0 follows the standard PHY control layout: bit 15 reset, bit 13 for 100 Mb/s, bit 8
    // full duplex. So 0xA100 is 0x2100 with reset, and 0x8100 is 0x0100 with reset.
    static constexpr Forced kForced[] = {{100, 0xA100, 0x2100, 0x1941}, {10, 0x8100, 0x0100, 0x1841}};
    bool done = false;
    for (const Forced &f : kForced) {
        if (f.Mbps != SpeedMbps) continue;
        VekWritePhyRegister16(handle, 0, f.ResetControl);
        VekDelayMilliseconds(10);
        VekWritePhyRegister16(handle, 0, f.Control);
        VekDelayMilliseconds(10);
        // The mask 0x0300 clears the two-bit field before the new value goes in: 0x1941 leaves
        // 0x0100 there for 100 Mb/s and 0x1841 leaves 0 for 10. Without the clear, a leftover
        // 0x0200 would turn the first into 0x0300.
        ChangeMacRegister(handle, kDeviceControl, 0x0300, f.DeviceControlSet);
        done = true;
    }
    if (!done) {
        // 1000 Mb/s has no row in the table; it goes through a link reset with PHY loopback, using
        // the settings read at the top. This is the only branch that uses them.
        if (SpeedMbps != 1000) return VEK_NOT_IMPLEMENTED;
        settings.ForcedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(0x8000);
        settings.LoopbackMode = VEK_LOOPBACK_MODE_PHY;
        VekResetLink(handle, &settings, nullptr);
    }
    VekSetTransmitUnit(handle, TRUE);
    VekSetReceiveUnit(handle, TRUE);
    // Cleared as the last step, after the link changes and the unit switches, so the counters
    // start at the traffic that follows.
    ToskClearAdapterStatistics(Node);
    return VEK_SUCCESS;
}

// ---- PHY power-down and link disconnect ----------------------------------------------------------------------------

namespace {

constexpr VEK_REGISTER kPhyControl = 0, kPhyIdHigh = 2, kPhySpecificControl = 16, kPhySpecificStatus = 17;
// The status bit 0x0010 is bit 4 of register 17, which the messages below call 0x11.4. The energy
// detection field covers bits 8 and 9 of register 16.
constexpr UINT16 kPhyReset = 0x8000, kEnergyDetect = 0x0300, kEnergySleeping = 0x0010;
constexpr UINT16 kXkVendor = 0x0141;
constexpr UINT32 kPhyPowerDownBit = 0x01000000;

// The read status is dropped, so a failed read yields 0 unless the call stored something else.
// Callers that compare with 0 have to bear that in mind.
UINT16 ReadPhy(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT16 value = 0;
    VekReadPhyRegister16(Handle, Offset, &value);
    return value;
}

}  // namespace

VEK_STATUS _ToskBrelTestPhyPowerDown(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    if (PhyTypeOf(handle) != kPhyTypeXk) return VEK_NOT_IMPLEMENTED;
    VekMaskedDebugPrint(kDetailMask, "Starting Telvick PHY Powerdown Test\n");
    const VEK_STATUS failed = Code(TOSK_STATUS_PHY_REGISTER_TEST_FAILED);
    VekResetAdapter(handle);
    VekDelayMilliseconds(500);
    // The vendor ID is checked while the PHY is powered, because the later reading of 0 only means
    // something if the same register answered properly before.
    UINT16 id = ReadPhy(handle, kPhyIdHigh);
    if (id != kXkVendor) {
        VekMaskedDebugPrint(kFailureMask, "PHY ID Vendor incorrect. Read 0x%04x but expected 0x%04x\n", id, kXkVendor);
        return failed;
    }
    // Bit 24 is set and nothing is cleared. The adapter reset further down, not a second register
    // write, ends the power-down.
    ChangeMacRegister(handle, kDeviceControl, 0, kPhyPowerDownBit);
    VekDelayMilliseconds(500);
    id = ReadPhy(handle, kPhyIdHigh);
    // Powered up again on every path, as the test's last step does.
    VekResetAdapter(handle);
    VekDelayMilliseconds(500);
    // This tests the ID read during power-down; the reset in between has already brought the PHY
    // back, so a failing return leaves it powered.
    if (id != 0) {
        VekMaskedDebugPrint(kFailureMask, "PHY ID Vendor did not return 0 - returned 0x%04x. PHY did not power down\n",
                            id);
        return failed;
    }
    id = ReadPhy(handle, kPhyIdHigh);
    if (id != kXkVendor) {
        VekMaskedDebugPrint(kFailureMask, "PHY ID Vendor incorrect after power up. Read 0x%04x but expected 0x%04x\n",
                            id, kXkVendor);
        return failed;
    }
    VekMaskedDebugPrint(kDetailMask, "Vendor ID correctly returned value. Test passed!\n");
    return VEK_SUCCESS;
}

// Two calls make one test. The first, with Prepare TRUE, needs a link and switches energy
// detection off. The second expects the sleep bit clear at first, switches detection on and waits
// for the bit to appear. Seeing it clear and then set shows that detection, not a stale bit,
// reported the lost link.
VEK_STATUS _ToskBrelTestLinkDisconnect(TOSK_ADAPTER_NODE *Node, BOOLEAN Prepare, void *) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    if (PhyTypeOf(handle) != kPhyTypeXk) return VEK_NOT_IMPLEMENTED;
    const VEK_STATUS failed = Code(TOSK_STATUS_PHY_REGISTER_TEST_FAILED);
    if (Prepare == TRUE) {
        VekMaskedDebugPrint(kDetailMask, "Starting link disconnect prep. Resetting then checking for link...\n");
        VekResetAdapter(handle);
        // The preparation has to start from a working link, since a link that was never up could
        // not show a disconnect later.
        if (_ToskPollForValidLinkState(Node, nullptr, 0, FALSE) != TRUE) {
            VekMaskedDebugPrint(kFailureMask, "Couldnt link. Returning error.\n");
            return VEK_ADAPTER_HAS_NO_LINK;
        }
        // A preparation whose energy-detection switch or PHY reset did not reach the PHY prepared nothing.
        VEK_STATUS status = ChangePhyRegister(handle, kPhySpecificControl, kEnergyDetect, 0);
        // The PHY reset is written after the detection switch, and only if that write went
        // through, so a failed first write is the status reported.
        if (status == VEK_SUCCESS) status = ChangePhyRegister(handle, kPhyControl, 0, kPhyReset);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFailureMask, "The PHY could not be prepared (0x%X).\n", status);
            return status;
        }
        VekDelayMilliseconds(10000);
        return VEK_SUCCESS;
    }
    VekMaskedDebugPrint(kDetailMask, "Starting link disconnect test. Verifying register 0x11.4...\n");
    VekDelayMilliseconds(2000);
    if ((ReadPhy(handle, kPhySpecificStatus) & kEnergySleeping) != 0) {
        VekMaskedDebugPrint(kFailureMask, "0x11.4 is still set. No link disconnect verified\n");
        return failed;
    }
    ChangePhyRegister(handle, kPhySpecificControl, 0, kEnergyDetect);
    ChangePhyRegister(handle, kPhyControl, 0, kPhyReset);
    VekDelayMilliseconds(2000);
    // The first reading comes 2 seconds after the PHY reset and the others follow 500 ms apart, so
    // the thirtieth is taken after about 16.5 seconds. The first reading with the bit set ends the
    // wait.
    for (UINT32 i = 0; i < 30; ++i) {
        if ((ReadPhy(handle, kPhySpecificStatus) & kEnergySleeping) != 0) {
            VekMaskedDebugPrint(kDetailMask, "Link disconnect was validated successfully!\n");
            return VEK_SUCCESS;
        }
        VekDelayMilliseconds(500);
    }
    VekMaskedDebugPrint(kFailureMask, "0x11.4 is not set. No link disconnect verified\n");
    return failed;
}
