// Diagnostics back end of the switch-host-interface family: its entry point and test table, the loopback engine
// with its switch-loopback and push-mode forms, the preconfigured loopback, the receive checksum check, the flash,
// MSI-X and register tests, the statistics accessors and the supported-test list.
#include <cstring>

#include "vadre_d.h"

#include "pci_i.h"
#include "vadre_i.h"
#include "vadre_rings.h"
#include "toskengine.h"
#include "toskflowtests.h"
#include "toskoffloadtests.h"
#include "toskpeer.h"
#include "toskregtests.h"
#include "tosktests.h"
#include "tosktxrx.h"
#include "tosktxrxtests.h"
#include "toskvirttests.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekgeneric.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

// The mask joins the 0x100000 bit that the progress messages use with 0x800000, and it goes on the
// messages that report a failed check.
constexpr UINT32 kErrorMask = 0x900000;
constexpr UINT32 kRxBufferBytes = 16 * 1024;
// Counts both the per-queue register blocks, 64 registers apart, and the MSI-X vectors, so a
// change here moves the register test and the interrupt test together.
constexpr UINT32 kVectors = 256;
constexpr VEK_STATUS kNotReceived = 0xC5DB7014u, kLoopbackNotSet = 0xC5DB701Bu, kNothingSent = 0xC5DB701Cu,
                     kFailedValidation = 0x45DB701Au, kInterruptFailed = 0xC5DB8002u, kFlashFailed = 0xC5DB8015u;

// Local codes pass through here when this code returns them, so a test on another function's
// result must compare with the converted value, as the MSI-X test does.
VEK_STATUS Code(VEK_STATUS Status) { return _ToskMakeCode(Status); }

// Folds two checks into one: a null node and a node without an adapter handle both come back as
// null, so callers test only the returned pointer before reading counters.
VEK_VADRE_INTERFACE *InterfaceOf(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return nullptr;
    return static_cast<VEK_VADRE_INTERFACE *>(VekGetAdapterInterface(Node->AdapterHandle));
}

// Switches both directions together. The loopback engine turns them on once the loopback mode is
// confirmed and off again before it collects the final statistics.
void Units(VEK_ADAPTER_HANDLE Handle, BOOLEAN On) {
    VekSetTransmitUnit(Handle, On);
    VekSetReceiveUnit(Handle, On);
}

// ---- The test table ---------------------------------------------------------------------------------------------
struct TableFacts {};
// Row condition for the table below. The facts structure is empty because no slot here depends on
// the adapter.
bool Always(const TableFacts &) { return true; }

// Single source for the function table: the fill routine and the pending-slot query both read
// these rows, so a slot added or dropped here changes both results.
const TOSK_SLOT_ROW<TableFacts> kRows[] = {
    TOSK_STORE(Always, ToskFuncLoopback, _ToskVadreLoopback),
    TOSK_STORE(Always, ToskFuncTransmitAndReceive, _ToskGenericTransmitAndReceiveSamePacket),
    TOSK_STORE(Always, ToskFuncTransmitSamePacket, _ToskGenericTransmitSamePacket),
    TOSK_STORE(Always, ToskFuncCustomBlastTransmit, _ToskCustomBlastTransmit),
    TOSK_STORE(Always, ToskFuncUpdateTxStats, _ToskVadreUpdateTxStats),
    TOSK_STORE(Always, ToskFuncAllocateHwStats, _ToskVadreAllocateHwStats),
    TOSK_STORE(Always, ToskFuncGetDefaultLinkSettings, _ToskVadreGetDefaultLinkSettings),
    TOSK_STORE(Always, ToskFuncReceiveAndCheckIpv4Checksum, _ToskVadreReceiveAndCheckIpv4Checksum),
    TOSK_STORE(Always, ToskFuncAdapterSpecificInit, _ToskVadreAdapterSpecificInit),
    TOSK_STORE(Always, ToskFuncTestLoopback, _ToskVadreTestLoopback),
    TOSK_STORE(Always, ToskFuncTestSwitchLoopback, _ToskVadreTestWpcLoopback),
    TOSK_STORE(Always, ToskFuncTestAdapterRegisters, _ToskVadreTestAdapterRegisters),
    TOSK_STORE(Always, ToskFuncTestForLink, _ToskGenericTestForLink),
    TOSK_STORE(Always, ToskFuncTestTransmit, _ToskGenericTestTransmit),
    TOSK_STORE(Always, ToskFuncTestBlastTransmit, _ToskGenericTestBlastTransmit),
    TOSK_STORE(Always, ToskFuncTestReceive, _ToskGenericTestReceive),
    TOSK_STORE(Always, ToskFuncTestPerformBerTransmit, _ToskGenericPerformBerTransmit),
    TOSK_STORE(Always, ToskFuncTestPerformBerReceive, _ToskGenericPerformBerReceive),
    TOSK_STORE(Always, ToskFuncTestTransmitAndReceive, _ToskGenericTestTransmitAndReceive),
    TOSK_STORE(Always, ToskFuncTestSender, _ToskGenericTestSender),
    TOSK_STORE(Always, ToskFuncTestResponder, _ToskGenericTestResponder),
    TOSK_STORE(Always, ToskFuncTestTransmitAndReceiveLockStep, _ToskGenericTestTransmitAndReceiveLockStep),
    TOSK_STORE(Always, ToskFuncTestTransmitAndReceiveIncPayload, _ToskGenericTestTransmitAndReceiveIncPayload),
    TOSK_STORE(Always, ToskFuncPreconfiguredLoopbackTest, _ToskVadrePreconfiguredLoopbackTest),
    TOSK_STORE(Always, ToskFuncTestTxChecksumOffload, _ToskGenericTestTxChecksumOffload),
    TOSK_STORE(Always, ToskFuncTestVlan, _ToskGenericTestVlan),
    TOSK_STORE(Always, ToskFuncTestRxChecksumOffload, _ToskGenericTestRxChecksumOffload),
    TOSK_STORE(Always, ToskFuncPreconfiguredRxFilterTest, _ToskGenericTestRxFilters),
    TOSK_STORE(Always, ToskFuncCalculateCurrentWireSpeed, _ToskCalculateCurrentWireSpeed),
    TOSK_STORE(Always, ToskFuncGetTotalBytesTransmitted, _ToskVadreGetTotalBytesTransmitted),
    TOSK_STORE(Always, ToskFuncGetTotalBytesReceived, _ToskVadreGetTotalBytesReceived),
    TOSK_STORE(Always, ToskFuncGetSupportedTests, _ToskVadreGetSupportedTests),
    TOSK_STORE(Always, ToskFuncTestRss, _ToskGenericTestRssOffload),
    TOSK_STORE(Always, ToskFuncTestAdapterMsiXInterrupt, _ToskVadreTestMsiXInterrupts),
    TOSK_STORE(Always, ToskFuncTestPushMode, _ToskVadreTestPushMode),
    TOSK_STORE(Always, ToskFuncTestFlash, _ToskVadreTestFlash),
};

// ---- The supported-test list ------------------------------------------------------------------------------------
using List = VADRE_LIST_FACTS;
bool AlwaysListed(const List &) { return true; }
// Compares with TRUE itself, not with non-zero, so whoever fills the facts must store exactly TRUE
// or FALSE.
bool Bar4(const List &f) { return f.Bar4Enabled == TRUE; }

// The first two steps apply to every adapter and name eleven test ids between them. Id 63 is added
// only when the facts report BAR 4 as enabled.
const TOSK_LIST_STEP<List> kSteps[] = {
    {AlwaysListed, {3, 20, 21, 19, 17, 56, 44, 41, 22, 61}, FALSE},
    {AlwaysListed, {11}, FALSE},
    {Bar4, {63}, FALSE},
};

// The register test's pairs: register (block base added) and the bits that hold what is written.
constexpr struct {
    // The mask goes only into the read-and-compare step, while the write step uses all 32 bits.
    // With mask 0x000FFF80, pattern 0x55555555 leaves 0x00055500 to compare and 0xAAAAAAAA leaves
    // 0x000AAA80.
    UINT32 Register, Mask;
} kRegisterPairs[] = {
    {0x8001, 0xFFFFFFFF}, {0x8000, 0xFFFFFF80}, {0x8002, 0x000FFF80}, {0x4001, 0xFFFFFFFF},
    {0x4000, 0xFFFFFF80}, {0x4002, 0x000FFF80}, {0x400E, 0x0000FFFF}, {0x800D, 0x0000FFFF},
};
// The two patterns are complements, so each bit under a mask is checked once as 1 and once as 0. A
// bit stuck at either value fails one of them.
constexpr UINT32 kPatterns[] = {0xAAAAAAAA, 0x55555555};
// Operation and register-space codes for the script nodes that the register test builds. They must
// agree with what the script runner expects.
constexpr UINT32 kWrite = 3, kReadCompare = 2, kMacRegisters = 1;

// Common parameters for the preconfigured loopback and the push-mode test, which differ in the
// random size range and in the one field each sets afterwards.
TOSK_TXRX_PARAMETERS PreconfiguredRecord(UINT32 MinSize, UINT32 MaxSize) {
    TOSK_TXRX_PARAMETERS p;
    // The record starts uninitialised, so it is cleared first; the fields not assigned below would
    // otherwise hold stack contents.
    std::memset(static_cast<void *>(&p), 0, sizeof p);
    // In the loopback engine this count also sets the reset budget: 50000 / 5000 gives 10.
    p.PacketsToSend = 50000;
    p.PacketSize = 1008;
    p.MinRandomPacketSize = MinSize;
    p.MaxRandomPacketSize = MaxSize;
    // The engine tests for more than this number, so one hardware error is tolerated and two end
    // the run. It looks at the count only after a packet has gone missing.
    p.HwStatErrorThreshold = 1;
    p.PacketFormat = 0xFFFFFFFFFF020001ull;
    p.PacketVerifyPercentage = 100;
    p.ClearStatsCounts = TRUE;
    p.StopOnDescWbError = TRUE;
    p.ConfirmEveryTransmit = TRUE;
    p.GenerateRandomPacketData = TRUE;
    p.GenerateRandomPayloadData = TRUE;
    p.GenerateRandomPacketSize = TRUE;
    p.StopOnHwStatError = TRUE;
    p.VerifyReceiveData = TRUE;
    p.DontResetAdapter = FALSE;
    return p;
}

}  // namespace

// ---- Entry and table --------------------------------------------------------------------------------------------------

VEK_STATUS ToskInitFuncPointersModule6(VEK_DEVICE_LOCATION *Location, TOSK_ADAPTER_NODE *Node) {
    // Hands the shared entry routine this family's device check and table filler; the outcome of
    // both comes back through its status.
    return _ToskRunBackEndEntry(Location, Node, VekIsSupportedDeviceModule6, _ToskVadreInitFuncPointers);
}

// A null node counts as success with nothing filled in, unlike the slots below, which reject it as
// an invalid parameter.
VEK_STATUS _ToskVadreInitFuncPointers(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_SUCCESS;
    _ToskFillTableFromRows(kRows, TableFacts{}, Node);
    return VEK_SUCCESS;
}

const TOSK_PENDING_SLOT *_ToskVadrePendingSlots(UINT32 *Count) { return _ToskPendingSlotsOf(kRows, Count); }

// ---- Small slots ------------------------------------------------------------------------------------------------------

VEK_STATUS _ToskVadreAllocateHwStats(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // Releases the earlier block first, so repeated calls do not leak. HardwareStats must
    // therefore be null or come from the matching allocator.
    _VekFreeMemory(Node->HardwareStats, __FILE__, __LINE__);
    // The size must stay that of vadre_hw_stats, because the loopback engine passes the same size
    // when it has statistics copied into this block. If allocation fails, the node is left with a
    // null pointer and not the freed one.
    Node->HardwareStats = _VekAllocateMemory(sizeof(vadre_hw_stats), __FILE__, __LINE__);
    if (Node->HardwareStats == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    std::memset(Node->HardwareStats, 0, sizeof(vadre_hw_stats));
    return VEK_SUCCESS;
}

VEK_STATUS _ToskVadreAdapterSpecificInit(TOSK_ADAPTER_NODE *Node, UINT32) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    Node->DefaultLoopbackMode = VEK_LOOPBACK_MODE_SWITCH;
    return VEK_SUCCESS;
}

VEK_STATUS _ToskVadreGetDefaultLinkSettings(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *Settings) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    _VekVadreGetLinkSettings(Node->AdapterHandle, Settings);
    return VEK_SUCCESS;
}

VEK_STATUS _ToskVadreUpdateTxStats(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *) {
    const VEK_VADRE_INTERFACE *vadre = InterfaceOf(Node);
    if (vadre == nullptr) return VEK_INVALID_PARAMETER;
    // Refreshes the transmit side only, and does so before the counter is read so that the copy is
    // current.
    VekUpdateTxRxStatistics(Node->AdapterHandle, TRUE, FALSE);
    // The node's count is overwritten with the queue's hardware counter, not added to. The modulo
    // keeps the index inside the per-queue array whatever queue number is current.
    Node->DiagsStats.PacketsTransmitted = vadre->HwStats.q[VekGetCurrentTxQueue(Node->AdapterHandle) % VADRE_MAX_QUEUES_PF].tx_packets.count;
    return VEK_SUCCESS;
}

VEK_STATUS _ToskVadreGetTotalBytesTransmitted(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes) {
    const VEK_VADRE_INTERFACE *vadre = InterfaceOf(Node);
    if (vadre == nullptr || Bytes == nullptr) return VEK_INVALID_PARAMETER;
    // As in the packet count above, the refresh has to come before the read; the value is the
    // current transmit queue's own counter, not a sum over queues.
    VekUpdateTxRxStatistics(Node->AdapterHandle, TRUE, FALSE);
    *Bytes = vadre->HwStats.q[VekGetCurrentTxQueue(Node->AdapterHandle) % VADRE_MAX_QUEUES_PF].tx_bytes.count;
    return VEK_SUCCESS;
}

// The receive side of the queue pair: the counters of the receive queue of the transmit queue's number.
VEK_STATUS _ToskVadreGetTotalBytesReceived(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes) {
    const VEK_VADRE_INTERFACE *vadre = InterfaceOf(Node);
    if (vadre == nullptr || Bytes == nullptr) return VEK_INVALID_PARAMETER;
    // The flags are the reverse of the transmit accessors: only the receive side is refreshed
    // here.
    VekUpdateTxRxStatistics(Node->AdapterHandle, FALSE, TRUE);
    *Bytes = vadre->HwStats.q[VekGetCurrentTxQueue(Node->AdapterHandle) % VADRE_MAX_QUEUES_PF].rx_bytes.count;
    return VEK_SUCCESS;
}

// Works from the facts alone and touches no adapter, so the list can be produced for any
// combination of facts. Count is needed both to open and to close the list, and the close supplies
// the status.
VEK_STATUS _ToskVadreListSupportedTests(const VADRE_LIST_FACTS *Facts, UINT32 *Count, UINT32 *TestIds) {
    if (Facts == nullptr || Count == nullptr) return VEK_INVALID_PARAMETER;
    TOSK_TEST_LIST list = _ToskOpenTestList(Count, TestIds);
    _ToskRunListSteps(kSteps, *Facts, &list);
    return _ToskCloseTestList(&list, Count);
}

VEK_STATUS _ToskVadreGetSupportedTests(TOSK_ADAPTER_NODE *Node, UINT32 *Count, UINT32 *TestIds) {
    VADRE_LIST_FACTS facts{};
    const VEK_VADRE_INTERFACE *vadre = InterfaceOf(Node);
    // A null node or missing handle is not an error here: it simply reads as BAR 4 disabled, and
    // the list comes out without id 63.
    facts.Bar4Enabled = vadre != nullptr && vadre->IsBar4Enabled ? TRUE : FALSE;
    return _ToskVadreListSupportedTests(&facts, Count, TestIds);
}

// ---- Loopback engine --------------------------------------------------------------------------------------------------

VEK_STATUS _ToskVadreLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                              UINT8 *, UINT16 Value, UINT8 *Data, UINT32 *StopFlag) {
    VekMaskedDebugPrint(0x110000, "Entering %s\n", __func__);
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 local_stop = 0;
    // The packet routine and the checks below read through this pointer, so a caller without a
    // stop flag gets a local one that starts at 0.
    UINT32 *stop = StopFlag != nullptr ? StopFlag : &local_stop;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT32 to_send = static_cast<UINT32>(Params->PacketsToSend);
    // Number of adapter resets tolerated after lost packets: one per 5000 packets for long runs,
    // otherwise 3. So 19999 packets allow 3, 20000 allow 4 and 50000 allow 10.
    const UINT32 max_resets = to_send >= 20000 ? to_send / 5000 : 3;
    if (Params->GenerateRandomPacketData == TRUE || Params->GenerateRandomPayloadData == TRUE)
        _ToskShuffleRandomTable(Node, FALSE);
    // Refreshes the node's copy of the address, which the loop below hands to the packet routine
    // on each pass.
    VekReadAdapterMacAddress(handle, Node->PermanentNetAddress);
    VEK_LINK_STATE state{};
    VekResetLink(handle, LinkSettings, &state);
    if (Params->ClearStatsCounts == TRUE) ToskClearAdapterStatistics(Node);
    // The link reset reports the mode it really reached. A mismatch ends the run before the units
    // are switched on, so there is nothing to undo here. Without settings there is no requested
    // mode to compare with.
    if (LinkSettings != nullptr && state.LoopbackMode != LinkSettings->LoopbackMode) {
        VekMaskedDebugPrint(kErrorMask, "Failing loopbackmode because loopback state could not be established\n");
        return Code(kLoopbackNotSet);
    }
    Units(handle, TRUE);
    // Baseline for the progress test: after a lost packet the transmitted count is compared with
    // this value to see whether the last pass got anywhere.
    UINT64 sent = Node->DiagsStats.PacketsTransmitted;
    VEK_STATUS status = VEK_SUCCESS;
    UINT32 resets = 0;
    // Each pass runs the packet routine until it returns. Success ends the loop once the target
    // count is reached, a lost packet may be answered with an adapter restart and another pass,
    // and other failures return at once.
    for (;;) {
        status = _ToskGenericTestTransmitAndReceiveLockStep(Node, Params, Node->PermanentNetAddress, Value, Data, stop);
        if (status == VEK_SUCCESS) {
            sent = Node->DiagsStats.PacketsTransmitted;
            if (sent >= Params->PacketsToSend) break;
            continue;
        }
        // Only a missing packet can be recovered from. Anything else leaves here, after the same
        // wait, unit shutdown and statistics read as the normal exit.
        if (status != kNotReceived) {
            VekDelayMilliseconds(5);
            Units(handle, FALSE);
            VekGetAdapterStatistics(handle, Node->HardwareStats, sizeof(vadre_hw_stats));
            return status;
        }
        // A restart is pointless if a stop was requested or the pass made no real progress. With
        // 100 packets at the last sample, a failure at 101 ends the run, while one at 102 goes on
        // to the restart.
        if (*stop == 1 || Node->DiagsStats.PacketsTransmitted <= sent + 1 ||
            (Params->ContinueOnMissingPacket != TRUE && resets > max_resets))
            break;
        // Rising hardware errors mean the loss is not a one-off, so the run ends without a
        // restart. The status still holds the missing-packet code, and that is what the caller
        // gets.
        if (Params->StopOnHwStatError == TRUE) {
            const UINT32 errors = VekGetHwStatFailures(handle);
            VekMaskedDebugPrint(0x100000, "Errors: %d\n", errors);
            if (errors > Params->HwStatErrorThreshold) {
                VekMaskedDebugPrint(kErrorMask, "%s returning error due to HW errors (CRC or Alignment errors)\n",
                                    "_ToskVadreLoopback");
                break;
            }
        }
        ++resets;
        VekMaskedDebugPrint(0x100000, "%s resetting and continuing. Packets Sent: %d\n", "_ToskVadreLoopback",
                            static_cast<UINT32>(Node->DiagsStats.PacketsTransmitted));
        _ToskStartAdapterForTest(Node, Params, LinkSettings, TRUE);
        // Takes the lost packet back out of the transmitted count so that it is sent again. With
        // 105 sent and 104 received, the next pass carries on from 104.
        Node->DiagsStats.PacketsTransmitted = Node->DiagsStats.PacketsReceived;
        // Checked after the increment, so a budget of 10 lets ten resets be followed by another
        // pass and the eleventh ends the run.
        if (resets > max_resets) {
            VekMaskedDebugPrint(kErrorMask, "%s - too many times a packet was expected and not received.\n",
                                "_ToskVadreLoopback");
            break;
        }
        sent = Node->DiagsStats.PacketsTransmitted;
        if (sent >= Params->PacketsToSend) break;
    }
    // The normal exit and the breaks above meet here. The units go off before the statistics are
    // read, so the block in HardwareStats is taken after the traffic has been shut down.
    VekDelayMilliseconds(5);
    Units(handle, FALSE);
    VekGetAdapterStatistics(handle, Node->HardwareStats, sizeof(vadre_hw_stats));
    if (status != VEK_SUCCESS) return status;
    // Catches a run in which nothing failed because nothing happened. A target of 0 is met at once
    // by a count of 0, and it ends here as an error instead of a pass.
    if (Node->DiagsStats.PacketsTransmitted == 0) {
        VekMaskedDebugPrint(kErrorMask, "%s: Zero packets sent\n", "_ToskVadreLoopback");
        return Code(kNothingSent);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _ToskVadreTestLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                                  UINT16 Value, UINT8 *Data, UINT32 *StopFlag, VEK_LOOPBACK_MODE Mode) {
    VekMaskedDebugPrint(0x110000, "Entering %s\n", __func__);
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // Statistics are cleared and the adapter started before the link settings are read and the
    // engine runs; the engine itself resets the link but does not do the first start.
    VekClearAdapterStatistics(handle);
    VekStartAdapter(handle);
    VEK_LINK_SETTINGS own{};
    VEK_LINK_SETTINGS *settings = LinkSettings;
    // Without caller settings the adapter's current ones are copied into a local structure, so
    // only the loopback mode differs from how the link already runs.
    if (settings == nullptr) {
        VekGetLinkSettings(handle, &own);
        settings = &own;
    }
    // This writes into the caller's structure when one was passed, so the caller sees the change.
    settings->LoopbackMode = Mode;
    const VEK_STATUS status = _ToskVadreLoopback(Node, Params, settings, nullptr, Value, Data, StopFlag);
    // Set to none, not to the earlier value, then applied by the link reset below. It runs
    // whatever the engine returned, so a failed test also takes the link out of loopback before
    // the adapter stops.
    settings->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    VekResetLink(handle, settings, nullptr);
    VekStopAdapter(handle);
    return status;
}

VEK_STATUS _ToskVadreTestWpcLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                     VEK_LINK_SETTINGS *LinkSettings, UINT16 Value, UINT8 *Data, UINT32 *StopFlag) {
    return _ToskVadreTestLoopback(Node, Params, LinkSettings, Value, Data, StopFlag, VEK_LOOPBACK_MODE_SWITCH);
}

VEK_STATUS _ToskVadrePreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 Phy, UINT32 *StopFlag) {
    // Extended is FALSE on this path, so the packet loopback runs and not the TSO test.
    return _ToskVadrePerformPreconfiguredLoopbackTest(Node, Phy != 0 ? TRUE : FALSE, FALSE, StopFlag);
}

VEK_STATUS _ToskVadrePerformPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, BOOLEAN, BOOLEAN Extended,
                                                      UINT32 *StopFlag) {
    VekMaskedDebugPrint(0x110000, "Entering %s\n", __func__);
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_LINK_SETTINGS saved{};
    // Taken before the test changes the link, so that speed and similar settings can be put back
    // at the end.
    VekGetLinkSettings(handle, &saved);
    // Random packet sizes run from 64 to 4096 here, wider than the 100 to 1024 of the push-mode
    // test.
    TOSK_TXRX_PARAMETERS record = PreconfiguredRecord(64, 4096);
    record.DiagTestMaxMissingPackets = 10;
    VEK_STATUS status = VEK_SUCCESS;
    if (Extended) {
        status = ToskPreconfiguredTsoTest(Node, StopFlag);
        VekMaskedDebugPrint(0x100000, "TSO test function returned %08x\n", status);
    } else {
        status = ToskTestLoopback(Node, nullptr, 0, nullptr, StopFlag, record);
        VekMaskedDebugPrint(0x100000, "Loopback function returned %08x\n", status);
    }
    VekSetResetDelay(handle, 0);
    // The saved settings go back with loopback forced off, so the link ends outside loopback even
    // if it was in it when the test began.
    saved.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    VekResetLink(handle, &saved, nullptr);
    VekStopAdapter(handle);
    return status;
}

VEK_STATUS _ToskVadreTestPushMode(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag) {
    VEK_STATUS status = VEK_INVALID_PARAMETER;
    // A stop flag is required here, and a flag that is already 1 means the test does not start;
    // both cases return the invalid-parameter status set above.
    if (Node != nullptr && StopFlag != nullptr && *StopFlag != 1) {
        VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
        VekMaskedDebugPrint(0x100000, "Using generic preconfigured Switch loopback\n");
        TOSK_TXRX_PARAMETERS record = PreconfiguredRecord(100, 1024);
        record.ContinueOnMissingPacket = TRUE;
        VekMaskedDebugPrint(0x100000, "\nPush Mode Switch Loopback Test Beginning\n");
        *StopFlag = 0;
        VekResetAdapter(handle);
        // Both directions are pinned to queue 0, so the per-queue counters read through the
        // current transmit queue belong to the traffic of this test.
        VekSetCurrentTxQueue(handle, 0);
        VekSetCurrentRxQueue(handle, 0);
        // Marks the node as running a test until the matching 0 below. No return lies between the
        // two, so a failed run clears it as well.
        Node->CurrentTestStatus = 1;
        ToskClearAdapterStatistics(Node);
        VekMaskedDebugPrint(0x110000, "Entering %s\n", __func__);
        VekClearAdapterStatistics(handle);
        // The transmit mode is remembered here, switched to push before the adapter starts and put
        // back only after it stops.
        const VEK_TX_MODE saved = VekGetTxMode(handle);
        _VekVadreSetTxMode(handle, VEK_TX_MODE_PUSH);
        VekStartAdapter(handle);
        VEK_LINK_SETTINGS settings{};
        VekGetLinkSettings(handle, &settings);
        settings.LoopbackMode = VEK_LOOPBACK_MODE_SWITCH;
        // The engine is called directly and not through the loopback wrapper, because the mode
        // switch has to sit between clearing the statistics and starting the adapter.
        status = _ToskVadreLoopback(Node, &record, &settings, nullptr, 0, nullptr, StopFlag);
        settings.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
        VekResetLink(handle, &settings, nullptr);
        VekStopAdapter(handle);
        _VekVadreSetTxMode(handle, saved);
        Node->CurrentTestStatus = 0;
        // The engine can succeed although received data differed, so compare errors turn a success
        // into a validation failure. An earlier failure keeps its own code.
        if (status == VEK_SUCCESS && Node->DiagsStats.DataCompareErrors != 0) status = Code(kFailedValidation);
    }
    VekMaskedDebugPrint(0x100000, "Push Mode Switch Loopback Test ending returning %08x - %s\n", status,
                        VekGetStatusCodeDescription(status));
    return status;
}

// ---- Receive checksum check ------------------------------------------------------------------------------------------

VEK_STATUS _ToskVadreReceiveAndCheckIpv4Checksum(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 *,
                                                 BOOLEAN *ChecksumGood) {
    if (Node == nullptr || ChecksumGood == nullptr) return VEK_INVALID_PARAMETER;
    // Default result for the paths that yield no verdict: no buffer, nothing pending after the
    // poll, or a packet that is not this test's.
    VEK_STATUS status = Code(kNotReceived);
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT32 queue = VekGetCurrentRxQueue(handle);
    auto *buffer = static_cast<UINT8 *>(_VekAllocateMemory(kRxBufferBytes, __FILE__, __LINE__));
    if (buffer == nullptr) return status;
    if (_ToskPollForPendingRxResource(Node, queue, 200) != 0) {
        // The length goes in as the buffer size and is passed by address, so it must be set before
        // each receive.
        UINT32 length = kRxBufferBytes, flags = 0;
        vadre_rx_desc desc{};
        const VEK_STATUS received = VekReceiveDataAndDescriptorOnQueue(handle, queue, buffer, &length, &flags, &desc);
        // A failed receive reports its own status instead of the not-received default.
        if (received != VEK_SUCCESS) {
            status = received;
        } else if (_ToskIsPacketMyPacketOnQueue(Node, buffer, Params, queue)) {
            const UINT16 word = desc.w.status;
            // If both 0x18 bits are clear the hardware gave no checksum result, and the test fails
            // without writing ChecksumGood. Otherwise the 0xC000 bits decide: 0x0018 gives TRUE,
            // 0x4018 gives FALSE, and both return success. Callers must check the status before
            // they read the flag.
            if ((word & 0x18) == 0) {
                VekMaskedDebugPrint(kErrorMask, "IPv4 checksum test failed to set IPCS in RX descriptor.\n");
                status = Code(kFailedValidation);
            } else {
                *ChecksumGood = (word & 0xC000) != 0 ? FALSE : TRUE;
                status = VEK_SUCCESS;
            }
        }
    }
    // Reached from every path after the allocation, so the receive branches above must not return
    // early.
    _VekFreeMemory(buffer, __FILE__, __LINE__);
    return status;
}

// ---- Flash test -------------------------------------------------------------------------------------------------------

VEK_STATUS _ToskVadreTestFlash(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // Checksums come first, as comparing pointers means little in an image that is already known
    // to be damaged.
    if (VekValidateEepromChecksum(handle) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kErrorMask, "Flash test failed because checksums were incorrect\n");
        return Code(kFlashFailed);
    }
    UINT8 bank = 0;
    UINT32 p1 = 0, p21 = 0, p25 = 0;
    VekReadFlash8(handle, 11, &bank);
    VekReadFlash32(handle, 1, &p1);
    VekReadFlash32(handle, 21, &p21);
    VekReadFlash32(handle, 25, &p25);
    // Bit 0 of the byte at 11 selects which copy the pointer should match: 0x02 has it clear and
    // selects the value at 21, 0x03 selects the one at 25.
    const UINT32 expected = (bank & 1) == 0 ? p21 : p25;
    // Only the low 24 bits count. 0x01004000 matches 0xFF004000, since the top bytes are left out.
    if ((p1 & 0xFFFFFF) == (expected & 0xFFFFFF)) return VEK_SUCCESS;
    VekMaskedDebugPrint(kErrorMask, "Flash test failed because pointers were incorrect\n");
    return Code(kFlashFailed);
}

// ---- MSI-X test -------------------------------------------------------------------------------------------------------

// The MSI-X control word is put back as it was on every way out.
VEK_STATUS _ToskVadreTestMsiXInterrupts(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // Blocks are 64 registers apart, so 256 of them span 0x4000. The group from 0x4008 ends at
    // 0x7FC8, just short of the one that starts at 0x8008.
    for (UINT32 n = 0; n < kVectors; ++n) {
        VekWriteMacRegister32(handle, 0x8008 + 64 * n, 0x300);
        VekWriteMacRegister32(handle, 0x4008 + 64 * n, 0x300);
    }
    VekWriteMacRegister32(handle, 7, 0x55555555);
    VekWriteMacRegister32(handle, 0x12000, 0x400);
    UINT32 mask = 0, table = 0, offset = 0;
    VEK_PHYSICAL_ADDRESS address = 0;
    BOOLEAN present = FALSE;
    // Returns before configuration space has been changed, so nothing needs restoring on this
    // path.
    if (VekGetMsiXCapabilities(handle, &mask, &address, &table, &offset, &present) != VEK_SUCCESS || !present) {
        VekMaskedDebugPrint(0x100000, "%s: Could not find MSIx capability\n", "_ToskVadreTestMsiXInterrupts");
        return Code(kInterruptFailed);
    }
    // The capability offset is in bytes while the configuration accessors take a dword index:
    // offset 0x70 becomes index 28.
    const UINT32 dword = offset / 4;
    UINT32 saved = 0;
    VekReadPciConfig32(Node->DeviceLocation, dword, &saved);
    // The whole dword is replaced, not merged with the old value, which is why the saved copy is
    // written back even when this write reports failure.
    if (VekWritePciConfig32(Node->DeviceLocation, dword, TOSK_MSIX_ENABLE) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x100000, "%s: Failed to write to PCI config space\n", "_ToskVadreTestMsiXInterrupts");
        VekWritePciConfig32(Node->DeviceLocation, dword, saved);
        return Code(kInterruptFailed);
    }
    // Covers registers 0x12400 to 0x126FF before the first vector is tried. The single-vector test
    // later writes the same value to its own register in the first 256 of them.
    for (UINT32 i = 0; i < 768; ++i) VekWriteMacRegister32(handle, 0x12400 + i, 0x90000000);
    VEK_STATUS status = VEK_SUCCESS;
    // Each vector is tried twice, first enabled and then masked, and the first wrong outcome ends
    // the loop. Control then still passes through the restore below.
    for (UINT32 v = 0; v < kVectors && status == VEK_SUCCESS; ++v) {
        status = _ToskVadreTestAdapterMsiXSingleInterrupt(Node, v, TRUE);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kErrorMask, "%s: MSIx Interrupt Test (vector enabled): Failed. (Vector: %d)\n",
                                "_ToskVadreTestMsiXInterrupts", v);
            break;
        }
        // A masked vector must send nothing: a message it delivers fails the test.
        const VEK_STATUS blocked = _ToskVadreTestAdapterMsiXSingleInterrupt(Node, v, FALSE);
        // The failure code is the wanted answer here, since it means the marker did not arrive.
        // Success means the mask did not hold and is turned into a failure; another code is passed
        // on as it is.
        if (blocked != Code(kInterruptFailed)) {
            VekMaskedDebugPrint(kErrorMask, "%s: MSIx Interrupt Test (vector blocked): Failed. (Vector: %d)\n",
                                "_ToskVadreTestMsiXInterrupts", v);
            status = blocked == VEK_SUCCESS ? Code(kInterruptFailed) : blocked;
        }
    }
    VekWritePciConfig32(Node->DeviceLocation, dword, saved);
    return status;
}

VEK_STATUS _ToskVadreTestAdapterMsiXSingleInterrupt(TOSK_ADAPTER_NODE *Node, UINT32 Vector, BOOLEAN Enabled) {
    VEK_STATUS status = Code(kInterruptFailed);
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_PHYSICAL_ADDRESS physical = 0;
    // The vector's message is aimed at this one word of DMA memory, so its arrival can be seen by
    // polling, without an interrupt handler.
    auto *word = static_cast<UINT32 *>(_VekAllocateDeviceDmaMemory(handle, 4, 4, &physical, __FILE__, __LINE__));
    if (word == nullptr) {
        VekMaskedDebugPrint(kErrorMask, "%s: Could not allocate DMA memory to save current MSIx vector\n", __func__);
        return status;
    }
    // Each MSI-X table entry takes four 32-bit registers: address low, address high, data and
    // vector control. Vector 5 starts at 0x11014, and vector 255 ends at 0x113FF.
    const VEK_REGISTER entry = 0x11000 + 4 * Vector;
    VekWriteMacRegister32(handle, 0x12000, Vector | 0x400);
    const UINT32 zero = 0;
    // The word must be cleared before the vector fires. Memory reused from an earlier round could
    // still hold the marker and make a silent vector look as if it had delivered.
    VekUtoKMemcpy(word, &zero, 4);
    VekWriteMacRegister32(handle, entry, static_cast<UINT32>(physical));
    VekWriteMacRegister32(handle, entry + 1, static_cast<UINT32>(physical >> 32));
    VekWriteMacRegister32(handle, entry + 2, VADRE_MSIX_MARKER);
    // Bit 0 of the vector control word is the mask bit, so 0 lets the message out and 1 holds it
    // back.
    VekWriteMacRegister32(handle, entry + 3, Enabled ? 0 : 1);
    UINT32 flush = 0;
    // Register writes can be posted on the bus. The read pushes them out, so the table entry is in
    // place before the next write; the value itself is not used.
    VekReadMacRegister32(handle, 0, &flush);
    VekWriteMacRegister32(handle, 0x12400 + Vector, 0x90000000);
    // Up to eleven looks with 10 microseconds after each miss, about 110 in total. A vector that
    // delivers ends early, while a properly masked one uses the whole time.
    for (UINT32 attempt = 0; attempt < 11; ++attempt) {
        UINT32 seen = 0;
        VekKtoUMemcpy(&seen, word, 4);
        if (seen == VADRE_MSIX_MARKER) {
            status = VEK_SUCCESS;
            break;
        }
        VekDelayMicroseconds(10);
    }
    _VekFreeDeviceDmaMemory(handle, word, __FILE__, __LINE__);
    VekWriteMacRegister32(handle, entry, 0);
    VekWriteMacRegister32(handle, entry + 1, 0);
    // The vector is left masked whether it was tested enabled or not, so it stays quiet while the
    // following vectors are tried.
    VekWriteMacRegister32(handle, entry + 3, 1);
    return status;
}

// ---- Register test ----------------------------------------------------------------------------------------------------

VEK_STATUS _ToskVadreTestAdapterRegisters(TOSK_ADAPTER_NODE *Node, UINT32 *FailedRegister, UINT32 *) {
    VekMaskedDebugPrint(0x110000, "Entering %s.\n", __func__);
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // The registers under test are overwritten with patterns, so the adapter is stopped first; the
    // reset at the end replaces what the patterns left behind.
    VekStopAdapter(handle);
    // Script lines are numbered from 1. Eight registers, two patterns and two steps for 256 blocks
    // make 8192 lines when the script is built in full.
    UINT32 line = 1;
    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 n = 0; n < kVectors && status == VEK_SUCCESS; ++n) {
        for (const auto &pair : kRegisterPairs) {
            for (UINT32 pattern : kPatterns) {
                // Block 2 of register 0x400E is 0x400E + 128 = 0x408E.
                const UINT32 reg = pair.Register + 64 * n;
                // Each write is followed directly by its own read and compare, so a pattern is
                // checked before the next one overwrites it.
                status = _ToskAddRegisterScriptNode(Node, kWrite, kMacRegisters, reg, pattern, 0xFFFFFFFF, line++);
                if (status == VEK_SUCCESS)
                    status = _ToskAddRegisterScriptNode(Node, kReadCompare, kMacRegisters, reg, pattern, pair.Mask, line++);
            }
        }
    }
    // These stay 0 if the script could not be built, so a reported register of 0 can mean that the
    // hardware was not tested at all.
    UINT32 failed = 0, value = 0, failed_line = 0;
    if (status == VEK_SUCCESS) status = ToskTestRegistersFromScriptStructure(Node, &failed, &value, &failed_line);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kErrorMask, "Register 0x%X failed (read 0x%08X, script line %d)\n", failed, value,
                            failed_line);
    }
    if (FailedRegister != nullptr) *FailedRegister = failed;
    // The script hangs on the node and is freed on success and failure alike, so that the next run
    // does not add to old lines.
    _ToskFreeRegisterScriptStructure(Node);
    VekResetAdapter(handle);
    return status;
}
