// Diagnostics back end of the gigabit family: its entry point and the test table, one row per slot (member,
// function, condition) evaluated on one record of adapter facts read when the node is opened.
//
// Rows marked pending name a function whose code is not part of this build (the family's own tests and core tests
// still to come): the slot such a row wins stays empty, so its wrapper answers "Not
// Implemented". When the function arrives, its row becomes a TOSK_STORE with the same condition.
#include "brel_d.h"

#include "brel_d_cable.h"

#include "module0.h"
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

using Facts = BREL_DIAG_FACTS;

// ---- Conditions -------------------------------------------------------------------------------------------------
bool Always(const Facts &) { return true; }
// Without the TX/RX init flag the media type is not detected, and the node counts as not copper.
// Such a node gets no cable test and falls under the transceiver loopback conditions instead.
bool Copper(const Facts &f) { return f.TxRx && f.MediaType == VEK_MEDIA_TYPE_COPPER; }
// Both ends belong to the range: 50 and 57 match, 49 and 58 do not.
bool Chipset(const Facts &f) { return f.MacType >= 50 && f.MacType <= 57; }
// Strictly above, so 64 is the first type that matches.
bool Above63(const Facts &f) { return f.MacType > 63; }
// Starts one type later than Above63: type 64 gets the RSS and SCTP tests but not the EEE test.
bool Above64(const Facts &f) { return f.MacType > 64; }
// Overlaps with the next condition at 65, which therefore gets both the tuple slots and the
// overheating test; 64 gets only the former and 67 only the latter.
bool M64Or65(const Facts &f) { return f.MacType == 64 || f.MacType == 65; }
bool M65Or67(const Facts &f) { return f.MacType == 65 || f.MacType == 67; }
bool M68(const Facts &f) { return f.MacType == 68; }
// Type 6 matches no row for the MAC loopback slot, which therefore stays empty.
bool NotM6(const Facts &f) { return f.MacType != 6; }
// Exact complement of Above59. The two register test rows share one slot, so together they must
// cover each type once: 59 takes the _ToskBrel test, 60 the _ToskM115 one.
bool UpTo59(const Facts &f) { return f.MacType <= 59; }
bool Above59(const Facts &f) { return f.MacType > 59; }
bool UpTo67(const Facts &f) { return f.MacType <= 67; }
// Splits the nodes that are not copper with the condition below; on copper neither holds and the
// transceiver loopback slot stays empty. Type 8 runs the PHY loopback routine in that slot.
bool TransceiverM8(const Facts &f) { return !Copper(f) && f.MacType == 8; }
bool TransceiverOther(const Facts &f) { return !Copper(f) && f.MacType != 8; }
// The EEPROM test is stored for every MAC and taken back where the NVM cannot be tested so.
bool NoEepromTest(const Facts &f) { return f.MacType == 69 || (f.MacType == 68 && f.FlashMode == 2); }
// Gates only the master and slave mode tests; the time sync offload test is stored regardless of
// this grant.
bool TimeSync(const Facts &f) { return f.TimeSyncGranted == TRUE; }
// Holds for 50 to 57 and from 60 up, which leaves out 58 and 59 in between.
bool CircuitBreaker(const Facts &f) { return f.MacType > 59 || Chipset(f); }
// The chipset range already lies above 19, so this amounts to 50 to 57.
bool ClientVlan(const Facts &f) { return f.MacType > 19 && Chipset(f); }
// Holds for 20 to 49 and from 58 up. Types up to 19 match neither VLAN condition, so their slot
// stays empty.
bool GenericVlan(const Facts &f) { return f.MacType > 19 && !Chipset(f); }
// PHY type 8 qualifies on any media, even on a node opened without the TX/RX flag, because the PHY
// type is recorded in that case too. Types 4 and 6 need detected copper.
bool PhyPowerDown(const Facts &f) { return f.PhyType == 8 || (Copper(f) && (f.PhyType == 4 || f.PhyType == 6)); }

// The cable choice for copper: the first matching row of the PHY table (0 none, 1 to 7 a row).
UINT32 CableRow(const Facts &f) {
    // The order of the tests is part of the rule, as the MAC and PHY conditions overlap and the
    // first hit decides.
    const UINT32 p = f.PhyType;
    // Comes before the MAC test: MAC type 7 with PHY type 4 yields row 1, not 2.
    if (p == 4 || p == 6) return 1;
    // Here the MAC type outranks the remaining PHY types: MAC type 8 with PHY type 5 yields 2,
    // although the next line would give 3.
    if (f.MacType == 7 || f.MacType == 8 || f.MacType == 30) return 2;
    if (p == 5) return 3;
    if (p == 8) return 4;
    if (p >= 10 && p <= 13) return 5;
    if (p == 9) return 6;
    if (p == 7) return 7;
    // No table row uses number 0, so an unlisted PHY leaves both cable slots empty unless
    // CableOverride fills them.
    return 0;
}
// Each row number becomes a function of its own, as a table row takes a condition with the facts
// as its only argument. The cable quality and TDR rows of one number share the condition, so the
// two slots are chosen together.
template <UINT32 Row>
bool Cable(const Facts &f) {
    // At most one row number holds for a given set of facts. A copper node with MAC type 68 and
    // PHY type 8 first matches row 4, then the later CableOverride rows replace both of its
    // entries.
    return Copper(f) && CableRow(f) == Row;
}
// After the choice, copper M > 66 always takes the M88 cable quality and the gigabit TDR.
bool CableOverride(const Facts &f) { return Copper(f) && f.MacType > 66; }

// ---- The table ----------------------------------------------------------------------------------------------------
const TOSK_SLOT_ROW<Facts> kRows[] = {
    TOSK_STORE(Always, ToskFuncLoopback, _ToskBrelLoopback),
    TOSK_STORE(Always, ToskFuncTransmitAndReceive, _ToskGenericTransmitAndReceiveSamePacket),
    TOSK_STORE(Always, ToskFuncTransmitSamePacket, _ToskGenericTransmitSamePacket),
    TOSK_STORE(Always, ToskFuncSetupExternalLoopback, _ToskBrelSetupExternalLoopback),
    TOSK_STORE(Always, ToskFuncUpdateTxStats, _ToskBrelUpdateTxStats),
    TOSK_STORE(Always, ToskFuncAllocateHwStats, _ToskBrelAllocateHwStats),
    TOSK_STORE(Always, ToskFuncGetDefaultLinkSettings, _ToskBrelGetDefaultLinkSettings),
    TOSK_STORE(Always, ToskFuncGetIeeeStats, _ToskBrelGetIeeeStats),
    TOSK_STORE(Always, ToskFuncReceiveAndCheckIpv4Checksum, _ToskBrelReceiveAndCheckIpv4Checksum),
    TOSK_STORE(Always, ToskFuncAdapterSpecificInit, _ToskBrelAdapterSpecificInit),
    TOSK_STORE(Always, ToskFuncTestIovMailbox, _ToskBrelTestIovMailbox),
    TOSK_STORE(Above63, ToskFuncValidateSctpTxRxOffload, _ToskBrelValidateSctpTxRxOffload),
    // The tuple slots (16 and 85) are the m120's and the quad adapter's only: the M145 lists the tuple test by its
    // 5-tuple capability, and its test answers "Not Implemented".
    TOSK_STORE(M64Or65, ToskFuncConfigureTupleFiltersForTest, _ToskBrelConfigureTupleFiltersForTest),
    TOSK_STORE(Always, ToskFuncSetupVMDqForTest, _ToskGenericSetupVMDqForTest),
    TOSK_STORE(Always, ToskFuncTestLoopback, _ToskBrelTestLoopback),
    TOSK_STORE(Always, ToskFuncTestPhyLoopback, _ToskBrelTestPhyLoopback),
    TOSK_STORE(NotM6, ToskFuncTestMacLoopback, _ToskBrelTestMacLoopback),
    TOSK_STORE(TransceiverM8, ToskFuncTestTcvrLoopback, _ToskBrelTestPhyLoopback),
    TOSK_STORE(TransceiverOther, ToskFuncTestTcvrLoopback, _ToskBrelTestTransceiverLoopback),
    TOSK_STORE(Above59, ToskFuncTestAdapterRegisters, _ToskM115TestAdapterRegisters),
    TOSK_STORE(UpTo59, ToskFuncTestAdapterRegisters, _ToskBrelTestAdapterRegisters),
    TOSK_STORE(Always, ToskFuncTestAdapterInterrupt, _ToskBrelTestAdapterInterrupt),
    TOSK_STORE(Always, ToskFuncTestFifo, _ToskGenericTestFifo),
    TOSK_STORE(Always, ToskFuncTestForLink, _ToskGenericTestForLink),
    TOSK_STORE(Always, ToskFuncTestTransmit, _ToskGenericTestTransmit),
    TOSK_STORE(Always, ToskFuncTestReceive, _ToskGenericTestReceive),
    TOSK_STORE(Always, ToskFuncTestPerformBerTransmit, _ToskGenericPerformBerTransmit),
    TOSK_STORE(Always, ToskFuncTestPerformBerReceive, _ToskGenericPerformBerReceive),
    TOSK_STORE(Always, ToskFuncTestTransmitAndReceive, _ToskGenericTestTransmitAndReceive),
    TOSK_STORE(Always, ToskFuncTestSender, _ToskGenericTestSender),
    TOSK_STORE(Always, ToskFuncTestResponder, _ToskGenericTestResponder),
    TOSK_STORE(Always, ToskFuncTestEeprom, _ToskBrelTestEeprom),
    TOSK_EMPTY(NoEepromTest, ToskFuncTestEeprom),
    TOSK_STORE(TimeSync, ToskFuncTestTimesyncMasterMode, _ToskGenericTestTimesyncMasterMode),
    TOSK_STORE(TimeSync, ToskFuncTestTimesyncSlaveMode, _ToskGenericTestTimesyncSlaveMode),
    TOSK_STORE(Always, ToskFuncTestTransmitAndReceiveLockStep, _ToskGenericTestTransmitAndReceiveLockStep),
    TOSK_STORE(Always, ToskFuncTestTransmitAndReceiveIncPayload, _ToskGenericTestTransmitAndReceiveIncPayload),
    // Slot 44: the cable choice below.
    TOSK_STORE(Always, ToskFuncTestFirmwareInterface, _ToskBrelTestFirmwareInterface),
    TOSK_STORE(Always, ToskFuncTestGvr, _ToskBrelTestGvr),
    TOSK_STORE(Always, ToskFuncGetGvrStatus, _ToskBrelGetGvrStatus),
    TOSK_STORE(Always, ToskFuncPreconfiguredLoopbackTest, _ToskBrelPreconfiguredLoopbackTest),
    TOSK_STORE(Always, ToskFuncPreconfiguredExtendedLoopbackTest, _ToskBrelPreconfiguredExtendedLoopbackTest),
    TOSK_STORE(CircuitBreaker, ToskFuncTestCircuitBreakerFilter, _ToskM115TestCircuitBreakerFilter),
    TOSK_STORE(Always, ToskFuncTestTxChecksumOffload, _ToskGenericTestTxChecksumOffload),
    TOSK_STORE(ClientVlan, ToskFuncTestVlan, _ToskClientTestVlan),
    TOSK_STORE(GenericVlan, ToskFuncTestVlan, _ToskGenericTestVlan),
    TOSK_STORE(UpTo67, ToskFuncTestVMDqSupportInHw, _ToskGenericTestVMDqSupportInHw),
    TOSK_STORE(Always, ToskFuncTestDceArbiters, _ToskGenericTestDceArbiters),
    TOSK_STORE(Always, ToskFuncTestRxChecksumOffload, _ToskGenericTestRxChecksumOffload),
    TOSK_STORE(PhyPowerDown, ToskFuncTestPhyPowerDown, _ToskBrelTestPhyPowerDown),
    TOSK_STORE(PhyPowerDown, ToskFuncTestLinkDisconnect, _ToskBrelTestLinkDisconnect),
    TOSK_STORE(Always, ToskFuncTestMacSecOffload, _ToskGenericTestMacSecOffload),
    TOSK_STORE(Always, ToskFuncTestIpSecOffload, _ToskGenericTestIpSecOffload),
    TOSK_STORE(Always, ToskFuncTestIpSecTsoOffload, _ToskGenericTestIpSecWithTsoOffload),
    TOSK_STORE(Always, ToskFuncTestBcnRx, _ToskGenericTestBcnRx),
    TOSK_STORE(Always, ToskFuncTestBcnTx, _ToskGenericTestBcnTx),
    TOSK_STORE(Always, ToskFuncTestTimeSyncOffload, _ToskGenericTestTimeSyncSupportinHw),
    TOSK_STORE(Above63, ToskFuncTestWakeUpFilters, _ToskGenericTestWakeUpFilters),
    TOSK_STORE(Above63, ToskFuncTestSctpTxCrcOffload, _ToskGenericTestSctpTxCrcOffload),
    TOSK_STORE(Above63, ToskFuncTestSctpRxCrcOffload, _ToskGenericTestSctpRxCrcOffload),
    TOSK_STORE(Always, ToskFuncPreconfiguredRxFilterTest, _ToskGenericTestRxFilters),
    TOSK_STORE(M68, ToskFuncTestFlashSecurity, _ToskGenericTestFlashSecurity),
    TOSK_STORE(Always, ToskFuncCalculateCurrentWireSpeed, _ToskCalculateCurrentWireSpeed),
    TOSK_STORE(Always, ToskFuncGetTotalBytesTransmitted, _ToskBrelGetTotalBytesTransmitted),
    TOSK_STORE(Always, ToskFuncGetTotalBytesReceived, _ToskBrelGetTotalBytesReceived),
    TOSK_STORE(Always, ToskFuncGetSupportedTests, _ToskBrelGetSupportedTests),
    TOSK_STORE(Always, ToskFuncTestExternalLoopback, _ToskBrelExternalLoopbackTest),
    // Slot 82: the cable choice below.
    TOSK_STORE(M64Or65, ToskFuncTestTupleOffload, _ToskGenericTestTupleOffload),
    TOSK_STORE(Above63, ToskFuncTestRss, _ToskGenericTestRssOffload),
    TOSK_STORE(Always, ToskFuncTestAdapterMsiXInterrupt, _ToskBrelTestAdapterMsiXInterrupts),
    TOSK_STORE(M65Or67, ToskFuncTestOverheatingAlarms, _ToskBrelTestOverheatingAlarms),
    TOSK_STORE(Above64, ToskFuncTestEee, _ToskGenericTestEee),
    TOSK_STORE(M68, ToskFuncTestShadowRam, _ToskM141TestShadowRam),
    TOSK_STORE(M68, ToskFuncTestDmac, _ToskM141TestDmac),
    TOSK_STORE(M68, ToskFuncQavTestsEngine, _ToskM141QavTestsEngine),
    // The cable choice (slots 44 and 82), copper only, in its order; then the override for M > 66.
    TOSK_STORE(Cable<1>, ToskFuncGetCableQuality, _ToskBrelTirvoGetCableQuality),
    TOSK_STORE(Cable<1>, ToskFuncTestTdr, _ToskBrelTdrTest),
    TOSK_STORE(Cable<2>, ToskFuncGetCableQuality, _ToskBrelM88GetCableQuality),
    TOSK_STORE(Cable<2>, ToskFuncTestTdr, _ToskM101TdrTest),
    TOSK_STORE(Cable<3>, ToskFuncGetCableQuality, _ToskBrel88EC022GetCableQuality),
    TOSK_STORE(Cable<3>, ToskFuncTestTdr, _ToskBrelTdrTest),
    TOSK_STORE(Cable<4>, ToskFuncGetCableQuality, _ToskTelvGetCableQuality),
    TOSK_STORE(Cable<4>, ToskFuncTestTdr, _ToskBrelTdrTest),
    TOSK_STORE(Cable<5>, ToskFuncGetCableQuality, _ToskQjLsiGetCableQuality),
    TOSK_STORE(Cable<5>, ToskFuncTestTdr, _ToskBrelTdrTest),
    TOSK_STORE(Cable<6>, ToskFuncGetCableQuality, _ToskQjAthGetCableQuality),
    TOSK_STORE(Cable<6>, ToskFuncTestTdr, _ToskBrelTdrTest),
    TOSK_STORE(Cable<7>, ToskFuncGetCableQuality, _ToskFEGetCableQuality),
    TOSK_STORE(Cable<7>, ToskFuncTestTdr, _ToskFETdrTest),
    TOSK_STORE(CableOverride, ToskFuncGetCableQuality, _ToskBrelM88GetCableQuality),
    TOSK_STORE(CableOverride, ToskFuncTestTdr, _ToskBrelTdrTest),
};


}  // namespace

// Contributes only the two family-specific pieces, the check for a supported device and the table
// filler, and leaves the sequence around them to the shared entry routine.
VEK_STATUS ToskInitFuncPointersModule0(VEK_DEVICE_LOCATION *Location, TOSK_ADAPTER_NODE *Node) {
    return _ToskRunBackEndEntry(Location, Node, VekIsSupportedDeviceModule0, _ToskBrelInitFuncPointers);
}

// Every field has a defined value before the first return, so the conditions can be evaluated even
// for a null node or one without an adapter handle. MAC type 0 then passes Always, NotM6, UpTo59,
// UpTo67 and TransceiverOther. Facts itself must not be null.
void _ToskBrelReadFacts(TOSK_ADAPTER_NODE *Node, BREL_DIAG_FACTS *Facts) {
    *Facts = BREL_DIAG_FACTS{};
    // Replaces the zero left by the initialisation, so that media nobody has detected carries a
    // marker of its own instead of the enumeration's value 0.
    Facts->MediaType = BREL_MEDIA_NONE;
    VEK_ADAPTER_HANDLE handle = Node != nullptr ? Node->AdapterHandle : nullptr;
    if (handle == nullptr) return;
    Facts->MacType = VekGetMacType(handle);
    // May be null; both uses below check for it, and the PHY type then stays 0.
    const auto *iface = static_cast<const VEK_ZUVO_INTERFACE *>(VekGetAdapterInterface(handle));
    // PHY detection is confined to nodes opened for transmit and receive. It has to run before the
    // media type is asked for, since that answer is wanted as it stands after detection.
    if ((Node->VekInitFlags & VEK_INIT_FLAG_TX_RX) != 0) {
        Facts->TxRx = TRUE;
        if (iface != nullptr) _VekBrelDetectPhy(_VekHandleToStructurePtr(handle));
        Facts->MediaType = VekGetMediaType(handle);
    }
    // Read after the branch above so that it includes the result of a detection. Without the flag
    // it is whatever the shared code already holds.
    if (iface != nullptr) Facts->PhyType = iface->Shared.phy.type;
    // The condition compares this with TRUE, so the answer is stored as returned and not reduced
    // to zero or nonzero.
    Facts->TimeSyncGranted = VekIsOffloadCapable(handle, VEK_OFFLOAD_TIMESYNC_FULL);
    // Other MAC types keep 0 here. That does not disturb NoEepromTest, which looks at the flash
    // mode only for type 68: mode 2 there empties the EEPROM slot, another mode leaves the test in
    // place.
    if (Facts->MacType == BREL_MAC_M141) Facts->FlashMode = VekGetFlashProgrammingMode(handle);
}

// Evaluates the rows for a given facts record without needing a node or an adapter. It uses the
// table that _ToskBrelInitFuncPointers fills from, so a new or moved row shows up in both.
void _ToskBrelChooseSlots(const BREL_DIAG_FACTS *Facts, TOSK_SLOT_CHOICE Choices[TOSK_SLOT_COUNT]) {
    _ToskChooseSlots(kRows, *Facts, Choices);
}

// A null node is accepted and reported as success with nothing written. A node without a handle is
// still filled, from the default facts.
VEK_STATUS _ToskBrelInitFuncPointers(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_SUCCESS;
    // The record lives only for this call. The slots reflect the adapter as it was at this moment,
    // and a later change of media or PHY has no effect until the table is filled again.
    BREL_DIAG_FACTS facts;
    _ToskBrelReadFacts(Node, &facts);
    // Row order matters here: a later matching row replaces an earlier one for the same slot.
    // NoEepromTest must therefore stay behind the EEPROM row, and CableOverride behind the seven
    // cable choices.
    _ToskFillTableFromRows(kRows, facts, Node);
    return VEK_SUCCESS;
}

// Derived from the same rows as the slots, so there is no second list to keep in step when a row
// changes its kind.
const TOSK_PENDING_SLOT *_ToskBrelPendingSlots(UINT32 *Count) { return _ToskPendingSlotsOf(kRows, Count); }
