// Diagnostics back end of the 10 Gb family: its entry point and the test table, one row per slot (member,
// function, condition on the generation g and the adapter facts read when the node is opened).
//
// Rows marked pending name a function whose code is not part of this build: the slot such a row wins stays empty,
// so its wrapper answers "Not Implemented". When the function arrives, its row becomes a TOSK_STORE with the same
// condition.
#include "prax_d.h"

#include "prax_d_cable.h"

#include "module3.h"
#include "toskfeaturetests.h"
#include "toskflowtests.h"
#include "toskoffloadtests.h"
#include "toskpeer.h"
#include "toskregtests.h"
#include "tosktxrx.h"
#include "tosktxrxtests.h"
#include "toskvirttests.h"
#include "vekmodules.h"
#include "vekoffload.h"

namespace {

using Facts = PRAX_DIAG_FACTS;

// Physical layers whose cable the serial-link grade measures: SFP+ copper, 10GBASE-LR, -LRM, -SR, -KR and
// active direct attach.
constexpr UINT32 kSerialLinkLayers = 0x2878;

// Consecutive generation codes, so the conditions below can compare them as plain ranges. A
// virtual function reports 0x30064, which lies above kG5: it satisfies G2Plus, G3Plus and G4Plus
// but neither G2ToG5 nor IsG5.
constexpr VEK_MAC_TYPE kG1 = 0x30001, kG2 = 0x30002, kG3 = 0x30003, kG4 = 0x30004, kG5 = 0x30005;

// For slots that every adapter of the family gets, including a node whose facts could not be read.
bool Always(const Facts &) { return true; }
// Has no lower bound, so the generation 0 of a node without an adapter handle passes too, and such
// a node gets the first-generation rows.
bool UpToG1(const Facts &f) { return f.Generation <= kG1; }
bool IsG2(const Facts &f) { return f.Generation == kG2; }
bool G2ToG3(const Facts &f) { return f.Generation >= kG2 && f.Generation <= kG3; }
// The upper bound matters for virtual functions: 0x30064 passes G2Plus but fails here, so the slot
// of such a row is not filled for them.
bool G2ToG5(const Facts &f) { return f.Generation >= kG2 && f.Generation <= kG5; }
bool G2Plus(const Facts &f) { return f.Generation >= kG2; }
bool UpToG3(const Facts &f) { return f.Generation <= kG3; }
bool G3Plus(const Facts &f) { return f.Generation >= kG3; }
bool G4Plus(const Facts &f) { return f.Generation >= kG4; }
// Equality and not a lower bound, so 0x30064 does not pass as a fifth-generation adapter.
bool IsG5(const Facts &f) { return f.Generation == kG5; }
// Compares with TRUE itself, so a capability answer that is nonzero but not TRUE counts as not
// granted.
bool TimeSync(const Facts &f) { return f.TimeSyncGranted == TRUE; }
// Accepts exactly the PHY types that CableTn and CableAq accept between them; a PHY type added to
// one of those usually has to be considered here too. The condition guards the PHY loopback test
// and the hardware alarm check.
bool PhyLoopback(const Facts &f) { return f.TxRx && (f.PhyType == 2 || f.PhyType == 3 || f.PhyType == 6); }
bool CableTn(const Facts &f) { return f.TxRx && f.PhyType == 2; }
bool CableAq(const Facts &f) { return f.TxRx && (f.PhyType == 3 || f.PhyType == 6); }
// Takes what the two copper conditions leave, so at most one of the three cable rows holds. PHY
// type 2 with layer bit 0x8 goes to CableTn although 0x8 is within the mask; PHY type 0 with the
// same bit comes here. With an empty layer set and another PHY type none of the three holds, and
// the node gets no cable-quality function.
bool CableSerialLink(const Facts &f) {
    return f.TxRx && !CableTn(f) && !CableAq(f) && (f.PhysicalLayers & kSerialLinkLayers) != 0;
}

// Where a slot has several rows, their conditions exclude each other: the register test has
// UpToG1, IsG2 and G3Plus, so generation 0x30004 matches only the G3Plus row and gets
// _ToskPraxM403TestAdapterRegisters. Keep this when adding a row, so that the choice does not hang
// on row order. The filler, the slot chooser and the pending list all work from this one table, so
// a change here reaches all three.
const TOSK_SLOT_ROW<Facts> kRows[] = {
    TOSK_STORE(Always, ToskFuncLoopback, _ToskPraxLoopback),
    TOSK_STORE(Always, ToskFuncTransmitAndReceive, _ToskGenericTransmitAndReceiveSamePacket),
    TOSK_STORE(Always, ToskFuncTransmitSamePacket, _ToskGenericTransmitSamePacket),
    TOSK_STORE(Always, ToskFuncCustomBlastTransmit, _ToskCustomBlastTransmit),
    TOSK_STORE(Always, ToskFuncUpdateTxStats, _ToskPraxUpdateTxStats),
    TOSK_STORE(Always, ToskFuncAllocateHwStats, _ToskPraxAllocateHwStats),
    TOSK_STORE(Always, ToskFuncGetDefaultLinkSettings, _ToskPraxGetDefaultLinkSettings),
    TOSK_STORE(Always, ToskFuncGetIeeeStats, _ToskPraxGetIeeeStats),
    TOSK_STORE(Always, ToskFuncReceiveAndCheckIpv4Checksum, _ToskPraxReceiveAndCheckIpv4Checksum),
    TOSK_STORE(Always, ToskFuncAdapterSpecificInit, _ToskPraxAdapterSpecificInit),
    TOSK_STORE(Always, ToskFuncTestIovMailbox, _ToskPraxTestIovMailbox),
    TOSK_STORE(Always, ToskFuncValidateSctpTxRxOffload, _ToskPraxValidateSctpTxRxOffload),
    TOSK_STORE(G2ToG3, ToskFuncConfigureTupleFiltersForTest, _ToskPraxConfigureTupleFiltersForTest),
    TOSK_STORE(Always, ToskFuncSetupVMDqForTest, _ToskGenericSetupVMDqForTest),
    TOSK_STORE(Always, ToskFuncTestLoopback, _ToskPraxTestLoopback),
    TOSK_STORE(PhyLoopback, ToskFuncTestPhyLoopback, _ToskPraxTestPhyLoopback),
    TOSK_STORE(Always, ToskFuncTestMacLoopback, _ToskPraxTestMacLoopback),
    TOSK_STORE(Always, ToskFuncTestTcvrLoopback, _ToskPraxTestTransceiverLoopback),
    TOSK_STORE(UpToG1, ToskFuncTestAdapterRegisters, _ToskPraxTestAdapterRegisters),
    TOSK_STORE(IsG2, ToskFuncTestAdapterRegisters, _ToskPraxm402TestAdapterRegisters),
    TOSK_STORE(G3Plus, ToskFuncTestAdapterRegisters, _ToskPraxM403TestAdapterRegisters),
    TOSK_STORE(Always, ToskFuncTestAdapterInterrupt, _ToskPraxTestAdapterInterrupt),
    TOSK_STORE(Always, ToskFuncTestFifo, _ToskPraxTestFifo),
    TOSK_STORE(Always, ToskFuncTestForLink, _ToskGenericTestForLink),
    TOSK_STORE(Always, ToskFuncTestTransmit, _ToskGenericTestTransmit),
    TOSK_STORE(Always, ToskFuncTestBlastTransmit, _ToskGenericTestBlastTransmit),
    TOSK_STORE(Always, ToskFuncTestReceive, _ToskGenericTestReceive),
    TOSK_STORE(Always, ToskFuncTestPerformBerTransmit, _ToskGenericPerformBerTransmit),
    TOSK_STORE(Always, ToskFuncTestPerformBerReceive, _ToskGenericPerformBerReceive),
    TOSK_STORE(Always, ToskFuncTestTransmitAndReceive, _ToskGenericTestTransmitAndReceive),
    TOSK_STORE(Always, ToskFuncTestSender, _ToskGenericTestSender),
    TOSK_STORE(Always, ToskFuncTestResponder, _ToskGenericTestResponder),
    TOSK_STORE(Always, ToskFuncTestEeprom, _ToskPraxTestEeprom),
    TOSK_STORE(TimeSync, ToskFuncTestTimesyncMasterMode, _ToskGenericTestTimesyncMasterMode),
    TOSK_STORE(TimeSync, ToskFuncTestTimesyncSlaveMode, _ToskGenericTestTimesyncSlaveMode),
    TOSK_STORE(Always, ToskFuncTestTransmitAndReceiveLockStep, _ToskGenericTestTransmitAndReceiveLockStep),
    TOSK_STORE(Always, ToskFuncTestTransmitAndReceiveIncPayload, _ToskGenericTestTransmitAndReceiveIncPayload),
    TOSK_STORE(CableTn, ToskFuncGetCableQuality, _ToskPraxGetCableQuality),
    TOSK_STORE(CableAq, ToskFuncGetCableQuality, _ToskPraxGetCableQualityAq),
    TOSK_STORE(CableSerialLink, ToskFuncGetCableQuality, _ToskPraxGetCableQualitySerialLink),
    TOSK_STORE(Always, ToskFuncPreconfiguredLoopbackTest, _ToskPraxPreconfiguredLoopbackTest),
    TOSK_STORE(Always, ToskFuncPreconfiguredExtendedLoopbackTest, _ToskPraxPreconfiguredExtendedLoopbackTest),
    TOSK_STORE(Always, ToskFuncTestTxChecksumOffload, _ToskGenericTestTxChecksumOffload),
    TOSK_STORE(Always, ToskFuncTestVlan, _ToskGenericTestVlan),
    TOSK_STORE(Always, ToskFuncTestVMDqSupportInHw, _ToskGenericTestVMDqSupportInHw),
    TOSK_STORE(UpToG1, ToskFuncTestDceArbiters, _ToskGenericTestDceArbiters),
    TOSK_STORE(G2Plus, ToskFuncTestDceArbiters, _Toskm402TestDceArbiters),
    TOSK_STORE(UpToG1, ToskFuncTestMultipleRxQueues, _ToskPraxTestMultipleRxQueues),
    TOSK_STORE(G2Plus, ToskFuncTestMultipleRxQueues, _Toskm402TestMultipleRxQueues),
    TOSK_STORE(Always, ToskFuncTestRxChecksumOffload, _ToskGenericTestRxChecksumOffload),
    TOSK_STORE(UpToG3, ToskFuncTestNfsPacketIdentification, _ToskPraxTestNfsPacketIdentification),
    TOSK_STORE(G2Plus, ToskFuncTestMacSecOffload, _ToskGenericTestMacSecOffload),
    TOSK_STORE(G2Plus, ToskFuncTestIpSecOffload, _ToskGenericTestIpSecOffload),
    TOSK_STORE(G2Plus, ToskFuncTestIpSecTsoOffload, _ToskGenericTestIpSecWithTsoOffload),
    TOSK_STORE(G2Plus, ToskFuncTestBcnRx, _ToskGenericTestBcnRx),
    TOSK_STORE(G2ToG5, ToskFuncTestBcnTx, _ToskGenericTestBcnTx),
    TOSK_STORE(G2Plus, ToskFuncTestIov, _ToskGenericTestIov),
    TOSK_STORE(G2ToG3, ToskFuncTestTimeSyncOffload, _ToskGenericTestTimeSyncSupportinHw),
    TOSK_STORE(G4Plus, ToskFuncTestTimeSyncOffload, _ToskM404TestTimeSyncSupportinHw),
    TOSK_STORE(G2Plus, ToskFuncTestWakeUpFilters, _ToskGenericTestWakeUpFilters),
    TOSK_STORE(G2Plus, ToskFuncTestSctpTxCrcOffload, _ToskGenericTestSctpTxCrcOffload),
    TOSK_STORE(G2Plus, ToskFuncTestSctpRxCrcOffload, _ToskGenericTestSctpRxCrcOffload),
    TOSK_STORE(Always, ToskFuncPreconfiguredRxFilterTest, _ToskGenericTestRxFilters),
    TOSK_STORE(G2Plus, ToskFuncTestRscOffload, _ToskGenericTestRscOffload),
    TOSK_STORE(G2Plus, ToskFuncTestFcoeTxCrcOffload, _ToskPraxTestFcoeTxCrcOffload),
    TOSK_STORE(IsG5, ToskFuncTestAutoload, _ToskM404emVerifyNvmAutoload),
    TOSK_STORE(Always, ToskFuncCalculateCurrentWireSpeed, _ToskCalculateCurrentWireSpeed),
    TOSK_STORE(Always, ToskFuncGetTotalBytesTransmitted, _ToskPraxGetTotalBytesTransmitted),
    TOSK_STORE(Always, ToskFuncGetTotalBytesReceived, _ToskPraxGetTotalBytesReceived),
    TOSK_STORE(Always, ToskFuncGetSupportedTests, _ToskPraxGetSupportedTests),
    TOSK_STORE(Always, ToskFuncTestExternalLoopback, _ToskPraxExternalLoopbackTest),
    TOSK_STORE(Always, ToskFuncTestFanFailure, _ToskPraxTestFanFailure),
    TOSK_STORE(G2ToG3, ToskFuncTestTupleOffload, _ToskGenericTestTupleOffload),
    TOSK_STORE(G2Plus, ToskFuncTestRss, _ToskGenericTestRssOffload),
    TOSK_STORE(G2Plus, ToskFuncTestFcoeTxRxFeatures, _ToskGenericTestFcoeTxRxFeatures),
    TOSK_STORE(Always, ToskFuncTestAdapterMsiXInterrupt, _ToskPraxTestMsiXInterrupts),
    TOSK_STORE(G2Plus, ToskFuncTestFlowDirectorOffload, _ToskGenericTestFlowDirectorOffload),
    TOSK_STORE(G4Plus, ToskFuncTestNvgreFiltering, _ToskGenericTestNvgreFiltering),
    TOSK_STORE(G4Plus, ToskFuncTestNvgreOffload, _ToskGenericTestNvgreOffload),
    TOSK_STORE(G4Plus, ToskFuncTestVxlanFiltering, _ToskGenericTestVxlanFiltering),
    TOSK_STORE(G4Plus, ToskFuncTestVxlanOffload, _ToskGenericTestVxlanOffload),
    TOSK_STORE(Always, ToskFuncTestMemoryShorts, _ToskPraxTestMemoryShorts),
    TOSK_STORE(G2Plus, ToskFuncTestEcc, _ToskPraxTestEcc),
    TOSK_STORE(PhyLoopback, ToskFuncCheckHwAlarm, _ToskPraxCheckHwAlarm),
    TOSK_STORE(G3Plus, ToskFuncTestShadowRam, _ToskM403TestShadowRam),
    TOSK_STORE(G4Plus, ToskFuncTestDmac, _ToskM404TestDmac),
    TOSK_STORE(G4Plus, ToskFuncConfigureFiltersForTunneledPackets, _ToskM404ConfigureFiltersForTunneledPackets),
};


}  // namespace

// Hands the shared entry code the two things that are the family's own: the test for a supported
// device and the function that fills the node's table.
VEK_STATUS ToskInitFuncPointersModule3(VEK_DEVICE_LOCATION *Location, TOSK_ADAPTER_NODE *Node) {
    return _ToskRunBackEndEntry(Location, Node, VekIsSupportedDeviceModule3, _ToskPraxInitFuncPointers);
}

// Clears the record first, so whatever cannot be read stays 0 or FALSE and the conditions that
// depend on it fail. Facts must not be null; Node may be.
void _ToskPraxReadFacts(TOSK_ADAPTER_NODE *Node, PRAX_DIAG_FACTS *Facts) {
    *Facts = PRAX_DIAG_FACTS{};
    // A node without a handle has nothing to ask. It keeps generation 0 with no granted facts,
    // which still satisfies Always, UpToG1 and UpToG3.
    VEK_ADAPTER_HANDLE handle = Node != nullptr ? Node->AdapterHandle : nullptr;
    if (handle == nullptr) return;
    Facts->Generation = VekGetMacType(handle);
    // The interface can be null. The MAC then counts as no FPGA, and the PHY type further down
    // stays 0, which matches no PHY condition.
    const auto *iface = static_cast<const VEK_PRAX_INTERFACE *>(VekGetAdapterInterface(handle));
    const bool fpga = iface != nullptr && iface->Shared.mac.is_fpga == TRUE;
    // Both parts must hold: a node opened without the flag, or any FPGA MAC, gets FALSE and with
    // it no PHY loopback, alarm or cable function.
    Facts->TxRx = (Node->VekInitFlags & VEK_INIT_FLAG_TX_RX) != 0 && !fpga ? TRUE : FALSE;
    // The PHY and layer facts are read only here, after TxRx is settled. Without it they stay 0,
    // in agreement with the conditions, which all ask for TxRx before they look at either.
    if (Facts->TxRx) {
        // The query writes to a local, so a value left behind by a failed call does not reach the
        // facts.
        VEK_PHYSICAL_LAYER_TYPE layers = static_cast<VEK_PHYSICAL_LAYER_TYPE>(0);
        // A failed query counts as an empty set.
        if (VekGetSupportedPhysicalLayerType(handle, &layers) == VEK_SUCCESS) Facts->PhysicalLayers = layers;
        if (iface != nullptr) Facts->PhyType = iface->Shared.phy.type;
    }
    // Asked whether or not TxRx holds, so the time-sync master and slave rows can be filled on a
    // node opened without the transmit and receive flag. The capability differs from the
    // VEK_OFFLOAD_TIMESYNC that PRAX_LIST_FACTS records.
    Facts->TimeSyncGranted = VekIsOffloadCapable(handle, VEK_OFFLOAD_TIMESYNC_FULL);
}

// Works from the facts alone and needs no node, so the choice for any generation or PHY can be
// worked out without an adapter. Choices must have room for TOSK_SLOT_COUNT entries.
void _ToskPraxChooseSlots(const PRAX_DIAG_FACTS *Facts, TOSK_SLOT_CHOICE Choices[TOSK_SLOT_COUNT]) {
    _ToskChooseSlots(kRows, *Facts, Choices);
}

// Reads the facts once and fills the table from them. Later changes to the adapter do not alter
// the slots unless this runs again.
VEK_STATUS _ToskPraxInitFuncPointers(TOSK_ADAPTER_NODE *Node) {
    // A null node is no error: there is no table to fill, and the caller sees success.
    if (Node == nullptr) return VEK_SUCCESS;
    PRAX_DIAG_FACTS facts;
    // Has to come before the fill, as the local record has no initial values of its own.
    _ToskPraxReadFacts(Node, &facts);
    _ToskFillTableFromRows(kRows, facts, Node);
    return VEK_SUCCESS;
}

// Draws on the same rows as the filler, so the pending list needs no upkeep of its own when a row
// changes its kind.
const TOSK_PENDING_SLOT *_ToskPraxPendingSlots(UINT32 *Count) { return _ToskPendingSlotsOf(kRows, Count); }
