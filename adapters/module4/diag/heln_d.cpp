// Diagnostics back end of the module 4 family: the loopback engine and its PHY, preconfigured and external forms,
// the EEPROM test, the fast transmit-and-receive path, the statistics accessors, the default loopback and the
// supported-test list, written as steps of data.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "heln.h"
#include "heln_d.h"
#include "toskengine.h"
#include "toskpacket.h"
#include "tosktests.h"
#include "tosktxrx.h"
#include "tosktxrxtests.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "veklink.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektxrx.h"

// Sends test frames through the adapter, in loopback or in fast bursts, and turns what comes back
// into a pass or a failure code. The loopback tests nest: an outer function sets the loopback mode
// and retries, an inner engine restarts the adapter after a lost packet, and the lock-step routine
// it calls moves the frames. They share the counters in Node->DiagsStats, which decide when a run
// has made progress or has ended. Link settings go in before the transmit and receive units are
// switched on. The supported-test list is worked out separately, from a small record of facts
// matched against a table.
static_assert(sizeof(heln_hw_stats) == HELN_HW_STATS_SIZE);

namespace {

constexpr UINT32 kErrorMask = 0x900000;
constexpr UINT32 kFrameBytes = 16 * 1024;
// Shared by both retry loops. The debug text in _ToskHelnPerformExternalLoopback spells out "of
// 5", so a change here has to be made there too.
constexpr UINT32 kAttempts = 5;
// Must stay equal to the first id that kSteps ties to PhyLoopback, since
// _ToskHelnAdapterSpecificInit derives the default mode from it.
constexpr UINT32 kPhyLoopbackTest = 6;
// Both lock-step tests address their frames here, which is why the parameter sets built below turn
// AcceptBroadcastPackets on.
UINT8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Folds a missing node and a node without an adapter handle into one null result, so callers need
// a single check.
VEK_HELN_INTERFACE *InterfaceOf(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return nullptr;
    return static_cast<VEK_HELN_INTERFACE *>(VekGetAdapterInterface(Node->AdapterHandle));
}

// The TOSK_STATUS values raised by the checks in this code pass through here. Statuses from called
// functions are compared and handed on as they came.
VEK_STATUS Code(VEK_STATUS Status) { return _ToskMakeCode(Status); }

// Appends to the caller's text, never beyond HELN_REPORT_BYTES.
void Append(CHAR *Text, const CHAR *Format, UINT32 Value) {
    if (Text == nullptr) return;
    // The text must already be terminated, because the append position is found with strlen.
    // _ToskHelnExternalLoopbackTest empties it first for that reason.
    const size_t used = std::strlen(Text);
    // At 1023 characters only the terminator still fits, so nothing is added. This also keeps the
    // subtraction below from reaching zero or wrapping.
    if (used + 1 >= HELN_REPORT_BYTES) return;
    // The size passed counts the terminator: with 1000 characters used, 24 bytes remain and at
    // most 23 new characters are written.
    std::snprintf(Text + used, HELN_REPORT_BYTES - used, Format, Value);
}

void Units(VEK_ADAPTER_HANDLE Handle, BOOLEAN On) {
    VekSetTransmitUnit(Handle, On);
    VekSetReceiveUnit(Handle, On);
}

// ---- The supported-test list ------------------------------------------------------------------------------------
using List = HELN_LIST_FACTS;

bool Always(const List &) { return true; }
bool PhyLoopback(const List &f) { return f.LoopbackSupported == TRUE; }
bool Cx4(const List &f) { return f.PhyType == heln_phy_type_cx4; }
bool FlashTest(const List &f) { return f.FlashAtNonZeroAddress == TRUE; }

// Each row ties a condition on the facts to the test ids it grants. With loopback supported, a PHY
// type other than cx4 and a flash address of 0, the rows that hold grant 6, 17, 1 and 12.
const TOSK_LIST_STEP<List> kSteps[] = {
    {PhyLoopback, {6, 17}, FALSE},
    {Cx4, {8}, FALSE},
    {FlashTest, {63}, FALSE},
    {Always, {1, 12}, FALSE},
};

// The burst path cannot serve random sizes, the pattern of type 1, descriptors or offloads.
bool NeedsGeneralEngine(VEK_ADAPTER_HANDLE Handle, const TOSK_TXRX_PARAMETERS *Params) {
    // One matching condition is enough to leave the burst path, since that path sends a single
    // prebuilt frame over and over.
    return Params->GenerateRandomPacketSize == TRUE || ToskPatternOf(Params->PacketFormat) == 1 ||
           VekGetTxDescriptorType(Handle) != 0 || Params->EnableOffloads != 0;
}

// Owns the frame memory of the burst path, so each return after its declaration frees what was
// allocated, including a partly failed allocation. Pointers never allocated stay null and are
// still passed to the free call. Do not copy an instance: both copies would free the same memory.
struct FrameBuffers {
    UINT8 *Frame = nullptr, *Received = nullptr, *Reference = nullptr;
    ~FrameBuffers() {
        _VekFreeMemory(Frame, __FILE__, __LINE__);
        _VekFreeMemory(Received, __FILE__, __LINE__);
        _VekFreeMemory(Reference, __FILE__, __LINE__);
    }
};

}  // namespace

// ---- Statistics ---------------------------------------------------------------------------------------------------

// A node opened again keeps one block: the old one is freed first.
VEK_STATUS _ToskHelnAllocateHwStats(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // HardwareStats must be null or a live block at this point, so a node needs that field
    // initialised before its first call here.
    _VekFreeMemory(Node->HardwareStats, __FILE__, __LINE__);
    Node->HardwareStats = _VekAllocateMemory(HELN_HW_STATS_SIZE, __FILE__, __LINE__);
    // The field is left null on failure, and _ToskHelnLoopback then skips its statistics copy.
    if (Node->HardwareStats == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    std::memset(Node->HardwareStats, 0, HELN_HW_STATS_SIZE);
    return VEK_SUCCESS;
}

// Reports the counter already held in the interface and does not refresh it, so the value is as
// old as the last statistics update. On a bad argument *Bytes stays untouched.
VEK_STATUS _ToskHelnGetTotalBytesTransmitted(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes) {
    const VEK_HELN_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr || Bytes == nullptr) return VEK_INVALID_PARAMETER;
    *Bytes = iface->HwStats.gotc;
    return VEK_SUCCESS;
}

// Works like the transmit accessor: no refresh, and *Bytes is written only on success.
VEK_STATUS _ToskHelnGetTotalBytesReceived(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes) {
    const VEK_HELN_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr || Bytes == nullptr) return VEK_INVALID_PARAMETER;
    *Bytes = iface->HwStats.gorc;
    return VEK_SUCCESS;
}

VEK_STATUS _ToskHelnUpdateTxStats(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *) {
    const VEK_HELN_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr) return VEK_INVALID_PARAMETER;
    // The refresh has to come before the read below. In the other order the node would receive the
    // count from the previous update.
    VekUpdateTxRxStatistics(Node->AdapterHandle, TRUE, FALSE);
    // The count is assigned, not added, so calling this repeatedly does not count frames twice.
    Node->DiagsStats.PacketsTransmitted = iface->HwStats.tpt;
    return VEK_SUCCESS;
}

VEK_STATUS _ToskHelnAdapterSpecificInit(TOSK_ADAPTER_NODE *Node, UINT32 InitFlags) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // Without this flag DefaultLoopbackMode keeps whatever value it had.
    if ((InitFlags & VEK_INIT_FLAG_TX_RX) != 0) {
        // PHY loopback is the default where test 6 is supported; otherwise the default is external
        // loopback.
        Node->DefaultLoopbackMode =
            ToskIsTestSupported(Node, kPhyLoopbackTest) == TRUE ? VEK_LOOPBACK_MODE_PHY : VEK_LOOPBACK_MODE_EXTERNAL;
    }
    return VEK_SUCCESS;
}

// ---- The supported-test list ------------------------------------------------------------------------------------

void _ToskHelnReadListFacts(TOSK_ADAPTER_NODE *Node, HELN_LIST_FACTS *Facts) {
    *Facts = HELN_LIST_FACTS{};
    const VEK_HELN_INTERFACE *iface = InterfaceOf(Node);
    // Without an interface the facts stay zeroed, so the loopback and flash conditions fail while
    // the unconditional ids are still listed.
    if (iface == nullptr) return;
    Facts->LoopbackSupported = iface->Hw.phy.loopback_supported == TRUE ? TRUE : FALSE;
    Facts->PhyType = iface->Hw.phy.type;
    VEK_FLASH_INFORMATION flash;
    std::memset(&flash, 0, sizeof flash);
    // The address is looked at only after the call succeeded. A failed call and an address of 0
    // both give FALSE.
    Facts->FlashAtNonZeroAddress =
        VekGetFlashInfoStructure(Node->AdapterHandle, &flash) == VEK_SUCCESS && flash.FlashAddress != 0 ? TRUE : FALSE;
}

// Depends on the facts alone and touches no adapter, so a hand-filled record is enough to exercise
// it. Count goes to both the opening and the closing call and must not be null; TestIds is passed
// on unchecked.
VEK_STATUS _ToskHelnListSupportedTests(const HELN_LIST_FACTS *Facts, UINT32 *Count, UINT32 *TestIds) {
    if (Facts == nullptr || Count == nullptr) return VEK_INVALID_PARAMETER;
    TOSK_TEST_LIST list = _ToskOpenTestList(Count, TestIds);
    _ToskRunListSteps(kSteps, *Facts, &list);
    return _ToskCloseTestList(&list, Count);
}

// A null Node is not an error here: it yields empty facts and therefore the short list.
VEK_STATUS _ToskHelnGetSupportedTests(TOSK_ADAPTER_NODE *Node, UINT32 *Count, UINT32 *TestIds) {
    HELN_LIST_FACTS facts;
    _ToskHelnReadListFacts(Node, &facts);
    return _ToskHelnListSupportedTests(&facts, Count, TestIds);
}

// ---- The loopback engine ------------------------------------------------------------------------------------------

VEK_STATUS _ToskHelnLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                             UINT8 *, UINT16 Value, UINT8 *Data, UINT32 *StopFlag) {
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 local_stop = 0;
    // Gives the engine and the checks below a valid flag to read even when the caller passes none.
    UINT32 *stop = StopFlag != nullptr ? StopFlag : &local_stop;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT32 to_send = static_cast<UINT32>(Params->PacketsToSend);
    // The allowance grows with the run: 50000 packets allow 50000 / 5000 = 10 resets, 20000 allow
    // 4, and anything below 20000 allows 3.
    const UINT32 max_resets = to_send >= 20000 ? to_send / 5000 : 3;
    if (Params->GenerateRandomPacketData == TRUE || Params->GenerateRandomPayloadData == TRUE)
        _ToskShuffleRandomTable(Node, FALSE);
    VekReadAdapterMacAddress(handle, Node->PermanentNetAddress);
    // The loopback mode travels in LinkSettings, so the link is reset with it before the units are
    // enabled.
    VekResetLink(handle, LinkSettings, nullptr);
    if (Params->ClearStatsCounts == TRUE) ToskClearAdapterStatistics(Node);
    Units(handle, TRUE);

    VEK_STATUS status = VEK_SUCCESS;
    UINT32 resets = 0;
    do {
        // Taken anew on each pass, so progress is measured per pass and not over the whole run.
        const UINT64 sent_before = Node->DiagsStats.PacketsTransmitted;
        status = _ToskGenericTestTransmitAndReceiveLockStep(Node, Params, kBroadcast, Value, Data, stop);
        // Only a missing packet is worth a restart; success, any other error or a stop request
        // ends the loop. The pass must also have sent at least two frames: starting from 100, a
        // count of 101 gives up while 102 may go on. This prevents endless restarts on a link that
        // carries nothing.
        if (status != TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED || *stop == 1 ||
            Node->DiagsStats.PacketsTransmitted <= sent_before + 1 ||
            (Params->ContinueOnMissingPacket != TRUE && resets > max_resets))
            break;
        if (Params->StopOnHwStatError == TRUE) {
            const UINT32 failures = VekGetHwStatFailures(handle);
            VekMaskedDebugPrint(kErrorMask, "Errors: %d\n", failures);
            // The threshold is the number of failures still tolerated: with 1, a second failure
            // ends the run. The status is still the missing-packet one, so _ToskHelnTestLoopback
            // will make another attempt.
            if (failures > Params->HwStatErrorThreshold) {
                VekMaskedDebugPrint(kErrorMask,
                                    "_ToskHelnLoopback returning error due to HW errors (CRC or Alignment errors)\n");
                break;
            }
        }
        VekMaskedDebugPrint(kErrorMask, "_ToskHelnLoopback resetting and continuing. Packets Sent: %d\n",
                            static_cast<UINT32>(Node->DiagsStats.PacketsTransmitted));
        _ToskStartAdapterForTest(Node, Params, LinkSettings, TRUE);
        // Drops the lost frames from the sent count so that both counters agree before the next
        // pass. With 120 sent and 119 received, both continue from 119.
        Node->DiagsStats.PacketsTransmitted = Node->DiagsStats.PacketsReceived;
        // Counts the restart just made. With an allowance of 3, the fourth restart ends the loop
        // without another pass.
        if (++resets > max_resets) {
            VekMaskedDebugPrint(kErrorMask, "_ToskHelnLoopback - too many times a packet was expected and not received.\n");
            break;
        }
    } while (Node->DiagsStats.PacketsReceived < Params->PacketsToSend);

    // Every way out of the loop arrives here, so the units are switched off and the statistics
    // copied after failures and stops as well.
    VekDelayMilliseconds(5);
    Units(handle, FALSE);
    // Without a statistics block there is nothing to copy into.
    if (Node->HardwareStats != nullptr) VekGetAdapterStatistics(handle, Node->HardwareStats, HELN_HW_STATS_SIZE);
    if (status != VEK_SUCCESS) return status;
    // A run that reports success without sending a frame has proved nothing and is turned into a
    // failure.
    if (Node->DiagsStats.PacketsTransmitted == 0) {
        VekMaskedDebugPrint(kErrorMask, "_ToskHelnLoopback: Zero packets sent\n");
        return Code(TOSK_STATUS_NO_PACKETS_TRANSFERRED);
    }
    return VEK_SUCCESS;
}

// Makes up to five attempts in the given mode and returns the status of the last one. The link
// reset and adapter stop after each attempt do not influence that status.
VEK_STATUS _ToskHelnTestLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                 VEK_LINK_SETTINGS *LinkSettings, UINT16 Value, UINT8 *Data, UINT32 *StopFlag,
                                 VEK_LOOPBACK_MODE Mode) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 attempt = 0; attempt < kAttempts; ++attempt) {
        VekClearAdapterStatistics(handle);
        VEK_LINK_SETTINGS own{};
        VEK_LINK_SETTINGS *settings = LinkSettings;
        // Without caller settings the current ones are read afresh for each attempt, because the
        // previous attempt has reset the link and the adapter.
        if (settings == nullptr) {
            VekGetLinkSettings(handle, &own);
            settings = &own;
        }
        // Writes into the caller's structure when one was given, and the mode is still set there
        // on return.
        settings->LoopbackMode = Mode;
        status = _ToskHelnLoopback(Node, Params, settings, nullptr, Value, Data, StopFlag);
        VekResetLink(handle, settings, nullptr);
        VekStopAdapter(handle);
        // Only a missing packet earns another attempt, after a full adapter reset. Other failures
        // are returned at once.
        if (status != TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED) break;
        VekResetAdapter(handle);
    }
    return status;
}

VEK_STATUS _ToskHelnTestPhyLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                    VEK_LINK_SETTINGS *LinkSettings, UINT16 Value, UINT8 *Data, UINT32 *StopFlag) {
    return _ToskHelnTestLoopback(Node, Params, LinkSettings, Value, Data, StopFlag, VEK_LOOPBACK_MODE_PHY);
}

VEK_STATUS _ToskHelnPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 Phy, UINT32 *StopFlag) {
    // Any non-zero Phy selects PHY loopback, so 1 and 2 behave alike.
    return _ToskHelnPerformPreconfiguredLoopbackTest(Node, Phy != 0 ? TRUE : FALSE, 0, StopFlag);
}

VEK_STATUS _ToskHelnPerformPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, BOOLEAN Phy, UINT32,
                                                     UINT32 *StopFlag) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_LINK_SETTINGS saved{};
    // Must be read before the test runs, because the test resets the link with settings of its
    // own.
    VekGetLinkSettings(handle, &saved);
    VekMaskedDebugPrint(0x100000, "_ToskHelnPreconfiguredLoopbackTest\n");
    TOSK_TXRX_PARAMETERS params;
    // Options not set below stay off, ContinueOnMissingPacket among them.
    std::memset(&params, 0, sizeof params);
    params.PacketsToSend = 50000;
    params.PacketSize = 1008;
    // These bounds go with GenerateRandomPacketSize, which is switched on below.
    params.MinRandomPacketSize = 64;
    params.MaxRandomPacketSize = 1024;
    params.HwStatErrorThreshold = 1;
    params.DiagTestMaxMissingPackets = 10;
    params.PacketFormat = 0xFFFFFFFFFF020001ull;
    params.PacketVerifyPercentage = 100;
    for (BOOLEAN *option : {&params.ClearStatsCounts, &params.StopOnDescWbError, &params.ConfirmEveryTransmit,
                            &params.AcceptBroadcastPackets, &params.GenerateRandomPacketData,
                            &params.GenerateRandomPayloadData, &params.GenerateRandomPacketSize,
                            &params.StopOnHwStatError, &params.VerifyReceiveData})
        *option = TRUE;
    VEK_STATUS status;
    if (Phy) {
        VekMaskedDebugPrint(0x100000, "Running PHY loopback\n");
        status = ToskTestPhyLoopback(Node, nullptr, 0, nullptr, StopFlag, params);
    } else {
        VekMaskedDebugPrint(0x100000, "Running MAC loopback\n");
        status = ToskTestMacLoopback(Node, nullptr, 0, nullptr, StopFlag, params);
    }
    VekMaskedDebugPrint(0x100000, "Loopback function returned %08x\n", status);
    // The saved settings are put back with loopback cleared, so the link does not return to
    // loopback even if it was in that mode before the test.
    saved.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    VekResetLink(handle, &saved, nullptr);
    VekStopAdapter(handle);
    // The result of the test itself is returned; the cleanup above does not change it.
    return status;
}

// ---- External loopback --------------------------------------------------------------------------------------------

// Only the low word of PacketsToSend is read: what callers hand over is often the per-speed count array (10,
// 100, 1000 Mb/s, 10 Gb/s), whose 1000 Mb/s count lies there, and nothing beyond it.
VEK_STATUS _ToskHelnExternalLoopbackTest(TOSK_ADAPTER_NODE *Node, void *Params, CHAR *Text, UINT32 *StopFlag) {
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 count = 0;
    // Exactly four bytes are copied, not the whole field. For an array holding 50 and then 70 at
    // this place, the count is 50; a 64-bit read would mix the 70 into it.
    std::memcpy(&count, static_cast<const UINT8 *>(Params) + offsetof(TOSK_TXRX_PARAMETERS, PacketsToSend), sizeof count);
    // A count of zero is refused before Text is cleared, so the caller's text survives this error.
    if (count == 0) {
        VekMaskedDebugPrint(0x810000, "Incorrect number of packets set for all supported speeds");
        return VEK_INVALID_PARAMETER;
    }
    // Append looks for the end of the text, so the buffer has to hold a valid empty string before
    // the test starts. The caller must supply HELN_REPORT_BYTES of room.
    if (Text != nullptr) Text[0] = '\0';
    VekMaskedDebugPrint(0x100000, "External loopback at 10Gig running.\n");
    const VEK_STATUS status = _ToskHelnPerformExternalLoopback(Node, 1000, count, Text, StopFlag);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(kErrorMask, "External loopback at 10Gig failed. Quitting\n");
    return status;
}

VEK_STATUS _ToskHelnPerformExternalLoopback(TOSK_ADAPTER_NODE *Node, UINT32 SpeedMbps, UINT32 PacketCount, CHAR *Text,
                                            UINT32 *StopFlag) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 local_stop = 0;
    UINT32 *stop = StopFlag != nullptr ? StopFlag : &local_stop;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekMaskedDebugPrint(0x100000, "Performing Ext. Loopback @ %dMbps ...\n", SpeedMbps);
    VEK_LINK_SETTINGS saved{};
    // Read before the first adapter reset below, so that the settings found on entry can be put
    // back.
    VekGetLinkSettings(handle, &saved);
    TOSK_TXRX_PARAMETERS params;
    std::memset(&params, 0, sizeof params);
    params.PacketsToSend = params.PacketsToReceive = PacketCount;
    params.PacketSize = 1008;
    params.PacketFormat = 0xFFFFFFFFFF020000ull;
    params.ClearStatsCounts = params.ConfirmEveryTransmit = params.AcceptBroadcastPackets = TRUE;
    params.VerifyReceiveData = TRUE;
    ToskClearAdapterStatistics(Node);

    VEK_STATUS status = VEK_SUCCESS;
    // Counted from 1 only for the debug text; the loop still makes kAttempts attempts.
    for (UINT32 attempt = 1; attempt <= kAttempts; ++attempt) {
        // The order matters: the adapter is reset first, then the link gets its external loopback
        // settings, and the units come on last. The whole sequence is repeated for each attempt.
        VekResetAdapter(handle);
        VEK_LINK_SETTINGS external{};
        external.Size = sizeof(VEK_LINK_SETTINGS);
        external.AutoNegEnabled = TRUE;
        external.ForcedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(0x8000);
        external.LoopbackMode = VEK_LOOPBACK_MODE_EXTERNAL;
        VekResetLink(handle, &external, nullptr);
        Units(handle, TRUE);
        status = _ToskGenericTestTransmitAndReceiveLockStepWithMngTolerance(Node, &params, kBroadcast, 0, nullptr, stop);
        // A missing link is retried as well as a missing packet, since the link has just been
        // reset. Any other status, success included, ends the loop.
        if (status != TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED && status != VEK_ADAPTER_HAS_NO_LINK) break;
        VekMaskedDebugPrint(0x100000, "_ToskGenericTestTransmitAndReceiveLockStep returns 0x%08x, attempt %d of 5\n",
                            status, attempt);
    }
    const TOSK_DIAGS_STATS &stats = Node->DiagsStats;
    // A successful status is not enough: at least one frame must have been compared and none may
    // have differed. With 0 errors and 0 passes the test fails.
    if (status == VEK_SUCCESS && local_stop == 0 && stats.DataCompareErrors == 0 && stats.DataComparePasses > 0) {
        VekMaskedDebugPrint(0x100000, "External Loopback success - %d data verify failure, %d data successes\n",
                            static_cast<UINT32>(stats.DataCompareErrors), static_cast<UINT32>(stats.DataComparePasses));
    } else {
        // Replaces the engine's own status, so callers see one failure code whatever the cause.
        status = Code(TOSK_STATUS_EXTERNAL_LOOPBACK_FAILED);
    }
    saved.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    VekResetLink(handle, &saved, nullptr);
    VekStopAdapter(handle);
    // Checked after the link is restored and the adapter stopped, so a cancelled test leaves the
    // same state as a finished one. Cancellation takes precedence over both success and failure.
    if (*stop == 1) {
        Append(Text, "External Loopback Test cancelled by user during %dMbps test.\n", SpeedMbps);
        VekMaskedDebugPrint(0x100000, "ExternalLoopback @ %dMbps cancelled by user.\n", SpeedMbps);
        return Code(TOSK_STATUS_OPERATOR_TERMINATION);
    }
    if (status != VEK_SUCCESS) {
        Append(Text, "External Loopback Test failed loopback at %dMbps.\n", SpeedMbps);
        VekMaskedDebugPrint(kErrorMask, "ExternalLoopback - %dMbps loopback failed. %08X\n", SpeedMbps, status);
    }
    return status;
}

// ---- EEPROM -------------------------------------------------------------------------------------------------------

VEK_STATUS _ToskHelnTestEeprom(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekMaskedDebugPrint(0x100000, "Verifying EEPROM Checksum\n");
    // The checksum is checked before the signatures, and the first failure ends the test. Both
    // failures return the same code, so the debug output is what tells them apart.
    if (_VekHelnVerifyEepromSwChecksum(handle) != VEK_SUCCESS) return Code(TOSK_STATUS_EEPROM_TEST_FAILED);
    VekMaskedDebugPrint(0x100000, "EEPROM Checksum check passed\n");
    VekMaskedDebugPrint(0x100000, "Validating EEPROM signature\n");
    // Walks the section values from first to last inclusive. A section whose value lies outside
    // this range would not be checked.
    for (UINT32 section = heln_section_fw; section <= heln_section_fn; ++section) {
        if (_VekHelnVerifyEepromSignature(handle, section) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kErrorMask, "EEPROM Signature check failed\n");
            return Code(TOSK_STATUS_EEPROM_TEST_FAILED);
        }
    }
    VekMaskedDebugPrint(0x100000, "EEPROM Signature check passed\n");
    return VEK_SUCCESS;
}

// ---- The fast transmit-and-receive path ------------------------------------------------------------------------------

VEK_STATUS _ToskHelnTransmitAndReceiveSamePacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                                 UINT8 *Destination, UINT16 Value, UINT8 *Data, UINT32 *StopFlag) {
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 local_stop = 0;
    UINT32 *stop = StopFlag != nullptr ? StopFlag : &local_stop;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekMaskedDebugPrint(0x18, "Entering _ToskHelnTransmitAndReceiveSamePacket before clearing stats\n");
    // Statistics are cleared ahead of the choice of path, so the general engine starts from zero
    // too.
    ToskClearAdapterStatistics(Node);
    VekMaskedDebugPrint(0x18, "Entering _ToskHelnTransmitAndReceiveSamePacket after clearing stats\n");
    // Has to run while PacketFormat still holds the caller's value, because the burst path
    // overwrites it below.
    if (NeedsGeneralEngine(handle, Params)) {
        VekMaskedDebugPrint(0x18, "Entering _ToskHelnTransmitAndReceive instead of bulk transmit\n");
        return _ToskGenericTransmitAndReceive(Node, Params, Destination, Value, Data, StopFlag);
    }
    for (const CHAR *line : {"Entering _ToskHelnTransmitAndReceiveSamePacket\n",
                             "This routine is used when one packet can be generated and\n",
                             "transmitted over again - data pattern and size are fixed\n",
                             "not random. The packet is built and the adapter's resources\n",
                             "are filled with this packet. Then the adapter is told to\n",
                             "keep transmitting as fast as possible (move tail to head - 1).\n"})
        VekMaskedDebugPrint(0x18, "%s", line);
    Params->TxQueueNumber = Params->RxQueueNumber = 0;
    _ToskSetTxRxQueue(Node, Params, TRUE);
    // Read back after the queue setup, so a queue chosen there is the one used for loading and
    // sending.
    const UINT32 queue = Params->TxQueueNumber;
    // Checked before any buffer is allocated, so this return has nothing to free.
    if (_ToskPollForValidLinkState(Node, stop, 0, Params->IgnoreLinkStatus) != TRUE) {
        VekMaskedDebugPrint(kErrorMask, "_ToskTransmitAndReceive: Quitting because no link.\n");
        return VEK_ADAPTER_HAS_NO_LINK;
    }
    FrameBuffers buffers;
    const bool verify = Params->VerifyReceiveData == TRUE;
    buffers.Frame = static_cast<UINT8 *>(_VekAllocateMemory(kFrameBytes, __FILE__, __LINE__));
    // Changes the caller's structure, and the new format remains there on return. It must be set
    // before _ToskBuildPacket runs.
    Params->PacketFormat = 0xFFFFFFFFFF060001ull;
    if (verify) {
        buffers.Received = static_cast<UINT8 *>(_VekAllocateMemory(kFrameBytes, __FILE__, __LINE__));
        buffers.Reference = static_cast<UINT8 *>(_VekAllocateMemory(kFrameBytes, __FILE__, __LINE__));
    }
    // The receive and reference buffers are required only when verifying; without verification
    // they are null by design.
    if (buffers.Frame == nullptr || (verify && (buffers.Received == nullptr || buffers.Reference == nullptr)))
        return VEK_NOT_ENOUGH_SPACE;
    const UINT16 length = _ToskBuildPacket(Node, Params, Destination, Value, Data, buffers.Frame);
    // What must come back is the frame that goes out, not a second frame built after it.
    const UINT16 reference_length = length;
    if (verify) std::memcpy(buffers.Reference, buffers.Frame, length);
    UINT32 amount = 0;
    VekGetTxResourceAllocationAmount(handle, &amount);
    // A small run loads exactly its own count: 100 packets with 512 resources gives 100. For 50000
    // the request becomes 0xFFFFFFFF, which sets no limit of its own.
    const UINT32 load = Params->PacketsToSend < amount ? static_cast<UINT32>(Params->PacketsToSend) : 0xFFFFFFFF;
    // A separate copy, because VekLoadPackets gets its address and the result is printed as the
    // number added. The loop below still needs the original load as its cap.
    UINT32 loaded = load;
    VekLoadPackets(handle, queue, buffers.Frame, length, length, &loaded);
    VekMaskedDebugPrint(0x18, "VekLoadPackets added %d packets\n", loaded);
    _ToskDetermineAndRunTxRxCallback(Node);
    // A stop before the first burst counts as success, although nothing was sent.
    if (*stop == 1) return VEK_SUCCESS;

    const UINT32 nic = _VekHelnNicStartQueue(handle);
    const bool unlimited = Params->PacketsToSend == 0xFFFFFFFF;
    UINT64 remaining = Params->PacketsToSend;
    VEK_STATUS last = VEK_SUCCESS;
    bool counted = true;
    UINT64 received = 0;
    while (*stop != 1) {
        // Requests the smaller of what is left and the load cap. The variable is then read back as
        // the number sent: with 50000 left and 512 sent, 49488 remain.
        UINT32 send = static_cast<UINT32>(remaining < load ? remaining : load);
        VekTransmitPackets(handle, queue, nullptr, 0, 0, &send);
        // The clamp keeps the unsigned remainder from wrapping below zero. An unlimited run never
        // lowers it and ends by the stop flag or a validation failure.
        if (!unlimited) remaining -= send < remaining ? send : remaining;
        if (Params->UseToskHardwareStats == TRUE) {
            _ToskUpdateTxStats(Node, Params);
        } else {
            Node->DiagsStats.PacketsTransmitted += send;
        }
        if (Params->PacketPacingMicrosecondValue != 0) VekDelayMicroseconds(Params->PacketPacingMicrosecondValue);
        UINT32 pending = 0;
        // Fixes the number of receive tries for this round; frames arriving later are left to the
        // next round.
        VekGetReceiveResourceCount(handle, &pending);
        for (UINT32 i = 0; i < pending; ++i) {
            _VekHelnCheckCompletionForNICWqe(handle, nic, TRUE, 0, 500);
            // Set again for each frame, since the receive call gets its address and the value is
            // then used as the received length. Without verification no buffer is passed and the
            // size is 0.
            UINT32 size = verify ? kFrameBytes : 0;
            last = VekReceiveDataOnQueue(handle, 0, verify ? buffers.Received : nullptr, &size, nullptr);
            // A failed receive does not end the round. Its status is kept in last, where a later
            // success overwrites it.
            if (last != VEK_SUCCESS) continue;
            ++received;
            if (!verify) {
                // Counted by hand only here, because with verification the validating function
                // updates the statistics.
                ++Node->DiagsStats.PacketsReceived;
                counted = true;
                continue;
            }
            // A mismatch ends the run unless ContinueAfterVerifyError is TRUE, in which case the
            // frame passes as counted.
            counted = _ToskValidatePacketAndIncrementStats(Node, Params, buffers.Received, size, buffers.Reference,
                                                           reference_length) != 0 ||
                      Params->ContinueAfterVerifyError == TRUE;
            if (!counted) break;
        }
        _ToskDetermineAndRunTxRxCallback(Node);
        // Returned only after the callback has run, so the callback also sees the round that
        // failed.
        if (!counted) return Code(TOSK_STATUS_PACKET_FAILED_VALIDATION);
        // The end is judged by frames sent, after the frames pending in this round have been
        // handled.
        if (!unlimited && Node->DiagsStats.PacketsTransmitted >= Params->PacketsToSend) break;
    }
    // Frames sent and none back is no pass.
    if (Node->DiagsStats.PacketsTransmitted > 0 && received == 0 && *stop != 1)
        return Code(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
    // An unavailable resource on the last receive is not treated as an error. A stopped run that
    // received nothing also succeeds here if last still holds its initial value.
    if (last == VEK_SUCCESS || last == VEK_RESOURCE_IS_UNAVAILABLE) return VEK_SUCCESS;
    return Code(TOSK_STATUS_PACKET_FAILED_VALIDATION);
}

// ---- Link ---------------------------------------------------------------------------------------------------------

BOOLEAN _ToskHelnPollForValidLink(VEK_ADAPTER_HANDLE *Handle) {
    if (Handle == nullptr || *Handle == nullptr) return FALSE;
    VEK_ADAPTER_HANDLE handle = *Handle;
    // Port 0 and the other port have separate registers; both reads below must use the same
    // choice.
    const bool port0 = _VekHelnHw(handle)->lan_id == 0;
    UINT32 value = 0;
    VekReadMacRegister32(handle, 0x0030, &value);
    VekReadIndexedMacRegister32(handle, port0 ? 0x280C : 0x2A0C, &value);
    // All four low bits must be set: 0xF passes, 0xE does not.
    if ((value & 0xF) != 0xF) return FALSE;
    VekReadIndexedMacRegister32(handle, port0 ? 0x2800 : 0x2A00, &value);
    // Requires bits 16 to 19 and 24 to 27 to be set and ignores the rest: 0x0F0F0001 passes,
    // 0x0F070000 does not.
    return (value & 0x0F0F0000) == 0x0F0F0000 ? TRUE : FALSE;
}
