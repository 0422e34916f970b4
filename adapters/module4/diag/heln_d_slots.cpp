// Diagnostics back end of the module 4 family: its entry point and the test table, one row per slot (member,
// function, condition on the adapter facts read when the node is opened).
#include "heln_d.h"

#include "toskpeer.h"
#include "tosktxrx.h"
#include "tosktxrxtests.h"
#include "vekmodules.h"

namespace {

using Facts = HELN_DIAG_FACTS;

// Has the same signature as TxRx so that a row can take either one; it ignores the facts, so its
// rows apply even to a zeroed record.
bool Always(const Facts &) { return true; }
// Compares with TRUE itself, not with "nonzero". That works because _ToskHelnReadFacts stores TRUE
// or FALSE and not the masked flag.
bool TxRx(const Facts &f) { return f.TxRx == TRUE; }

// One table serves the filler, the chooser and the pending list below, so a row added or changed
// here reaches all three. The PHY loopback row is the one that depends on a fact.
const TOSK_SLOT_ROW<Facts> kRows[] = {
    TOSK_STORE(Always, ToskFuncLoopback, _ToskHelnLoopback),
    TOSK_STORE(Always, ToskFuncTransmitAndReceive, _ToskHelnTransmitAndReceiveSamePacket),
    TOSK_STORE(Always, ToskFuncTransmitSamePacket, _ToskGenericTransmitSamePacket),
    TOSK_STORE(Always, ToskFuncUpdateTxStats, _ToskHelnUpdateTxStats),
    TOSK_STORE(Always, ToskFuncAllocateHwStats, _ToskHelnAllocateHwStats),
    TOSK_STORE(Always, ToskFuncAdapterSpecificInit, _ToskHelnAdapterSpecificInit),
    TOSK_STORE(TxRx, ToskFuncTestPhyLoopback, _ToskHelnTestPhyLoopback),
    TOSK_STORE(Always, ToskFuncTestTransmit, _ToskGenericTestTransmit),
    TOSK_STORE(Always, ToskFuncTestBlastTransmit, _ToskGenericTestBlastTransmit),
    TOSK_STORE(Always, ToskFuncTestReceive, _ToskGenericTestReceive),
    TOSK_STORE(Always, ToskFuncTestPerformBerTransmit, _ToskGenericPerformBerTransmit),
    TOSK_STORE(Always, ToskFuncTestPerformBerReceive, _ToskGenericPerformBerReceive),
    TOSK_STORE(Always, ToskFuncTestTransmitAndReceive, _ToskGenericTestTransmitAndReceive),
    TOSK_STORE(Always, ToskFuncTestSender, _ToskGenericTestSender),
    TOSK_STORE(Always, ToskFuncTestResponder, _ToskGenericTestResponder),
    TOSK_STORE(Always, ToskFuncTestEeprom, _ToskHelnTestEeprom),
    TOSK_STORE(Always, ToskFuncTestTransmitAndReceiveLockStep, _ToskGenericTestTransmitAndReceiveLockStep),
    TOSK_STORE(Always, ToskFuncTestTransmitAndReceiveIncPayload, _ToskGenericTestTransmitAndReceiveIncPayload),
    TOSK_STORE(Always, ToskFuncPreconfiguredLoopbackTest, _ToskHelnPreconfiguredLoopbackTest),
    TOSK_STORE(Always, ToskFuncCalculateCurrentWireSpeed, _ToskCalculateCurrentWireSpeed),
    TOSK_STORE(Always, ToskFuncGetTotalBytesTransmitted, _ToskHelnGetTotalBytesTransmitted),
    TOSK_STORE(Always, ToskFuncGetTotalBytesReceived, _ToskHelnGetTotalBytesReceived),
    TOSK_STORE(Always, ToskFuncGetSupportedTests, _ToskHelnGetSupportedTests),
    TOSK_STORE(Always, ToskFuncTestExternalLoopback, _ToskHelnExternalLoopbackTest),
};

}  // namespace

VEK_STATUS ToskInitFuncPointersModule4(VEK_DEVICE_LOCATION *Location, TOSK_ADAPTER_NODE *Node) {
    return _ToskRunBackEndEntry(Location, Node, VekIsSupportedDeviceModule4, _ToskHelnInitFuncPointers);
}

// The record is cleared before the node is looked at, so a null node still leaves defined facts:
// TxRx is FALSE and the PHY loopback condition does not hold.
void _ToskHelnReadFacts(TOSK_ADAPTER_NODE *Node, HELN_DIAG_FACTS *Facts) {
    *Facts = HELN_DIAG_FACTS{};
    if (Node == nullptr) return;
    // The mask leaves the flag's own bit value, which need not equal TRUE; the conditional turns
    // it into the value that TxRx compares with.
    Facts->TxRx = (Node->VekInitFlags & VEK_INIT_FLAG_TX_RX) != 0 ? TRUE : FALSE;
}

// Works from facts instead of a node, so the choice for a given set of facts can be computed
// without an adapter.
void _ToskHelnChooseSlots(const HELN_DIAG_FACTS *Facts, TOSK_SLOT_CHOICE Choices[TOSK_SLOT_COUNT]) {
    _ToskChooseSlots(kRows, *Facts, Choices);
}

// A null node counts as success and nothing is filled. The other path also returns VEK_SUCCESS, so
// the status does not tell which slots were set; _ToskHelnPendingSlots reports on the table.
VEK_STATUS _ToskHelnInitFuncPointers(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_SUCCESS;
    HELN_DIAG_FACTS facts;
    _ToskHelnReadFacts(Node, &facts);
    _ToskFillTableFromRows(kRows, facts, Node);
    return VEK_SUCCESS;
}

const TOSK_PENDING_SLOT *_ToskHelnPendingSlots(UINT32 *Count) { return _ToskPendingSlotsOf(kRows, Count); }
