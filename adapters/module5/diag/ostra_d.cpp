// Diagnostics back end of the 40 Gb family: its entry point and the test table, one row per slot (member,
// function, condition on the adapter facts read when the node is opened); and the protocol-engine basic test.
//
#include "ostra_d.h"

#include "ostra_d_cable.h"

#include "module5.h"
#include "ostra_devids.h"
#include "toskfeaturetests.h"
#include "toskflowtests.h"
#include "toskoffloadtests.h"
#include "toskpeer.h"
#include "toskregtests.h"
#include "tosktxrx.h"
#include "tosktxrxtests.h"
#include "toskvirttests.h"
#include "vekcodes.h"
#include "vekmodules.h"
#include "vekndi.h"

namespace {

using Facts = OSTRA_DIAG_FACTS;

// Returned by the basic test when the node or its adapter handle is null, before the engine is
// touched, so there is nothing to stop on that path.
constexpr VEK_STATUS kBadHandle = 0xC5DA2001u;
// The one code for every later failure of the basic test; only the printed message tells which
// step failed.
constexpr VEK_STATUS kCouldNotInitialize = 0xC5DB6009u;
constexpr UINT32 kMaskFailure = 0x2000200;

// The condition of rows that hold for every adapter. It ignores the facts, so such rows apply even
// when the facts are all zero.
bool Always(const Facts &) { return true; }
// The devices whose external PHY grades the cable, and those with the retimer's temperature alarms.
bool CableAq(const Facts &f) {
    return f.DeviceId == OSTRA_DIAG_ID_CABLE_NO_EXTERNAL || f.DeviceId == OSTRA_DIAG_ID_CABLE_PHY_LOOPBACK;
}
// Decides the temperature alarm row from the device id alone, whatever the MAC type is.
bool Retimer(const Facts &f) {
    return f.DeviceId == OSTRA_DIAG_ID_RETIMER_FIRST || f.DeviceId == OSTRA_DIAG_ID_RETIMER_SECOND;
}

// This one array feeds the slot choice, the filling of a node's table and the pending-slot list,
// so a row changed here changes all three together. Two rows depend on the device: cable quality
// on CableAq and the overheating alarms on Retimer; the rest use Always. A member's name need not
// match its function's: the switch loopback slot, for example, holds the VSI loopback test, and
// the RSS slot the generic RSS offload test.
const TOSK_SLOT_ROW<Facts> kRows[] = {
    TOSK_STORE(Always, ToskFuncLoopback, _ToskOstraLoopback),
    TOSK_STORE(Always, ToskFuncTransmitAndReceive, _ToskGenericTransmitAndReceiveSamePacket),
    TOSK_STORE(Always, ToskFuncTransmitSamePacket, _ToskGenericTransmitSamePacket),
    TOSK_STORE(Always, ToskFuncCustomBlastTransmit, _ToskCustomBlastTransmit),
    TOSK_STORE(Always, ToskFuncUpdateTxStats, _ToskOstraUpdateTxStats),
    TOSK_STORE(Always, ToskFuncAllocateHwStats, _ToskOstraAllocateHwStats),
    TOSK_STORE(Always, ToskFuncGetDefaultLinkSettings, _ToskOstraGetDefaultLinkSettings),
    TOSK_STORE(Always, ToskFuncReceiveAndCheckIpv4Checksum, _ToskOstraReceiveAndCheckIpv4Checksum),
    TOSK_STORE(Always, ToskFuncAdapterSpecificInit, _ToskOstraAdapterSpecificInit),
    TOSK_STORE(Always, ToskFuncValidateSctpTxRxOffload, _ToskOstraCheckSctpInRxDesc),
    TOSK_STORE(Always, ToskFuncSetupVMDqForTest, _ToskOstraSetupVMDqForTest),
    TOSK_STORE(Always, ToskFuncTestLoopback, _ToskOstraTestLoopback),
    TOSK_STORE(Always, ToskFuncTestPhyLoopback, _ToskOstraTestPhyLoopback),
    TOSK_STORE(Always, ToskFuncTestPcsPhyLoopback, _ToskOstraTestPcsPhyLoopback),
    TOSK_STORE(Always, ToskFuncTestMacLoopback, _ToskOstraTestMacLoopback),
    TOSK_STORE(Always, ToskFuncTestSwitchLoopback, _ToskOstraTestVsiLoopback),
    TOSK_STORE(Always, ToskFuncTestTcvrLoopback, _ToskOstraTestTransceiverLoopback),
    TOSK_STORE(Always, ToskFuncTestAdapterRegisters, _ToskOstraTestAdapterRegisters),
    TOSK_STORE(Always, ToskFuncTestAdapterInterrupt, _ToskOstraTestAdapterInterrupt),
    TOSK_STORE(Always, ToskFuncTestForLink, _ToskGenericTestForLink),
    TOSK_STORE(Always, ToskFuncTestTransmit, _ToskGenericTestTransmit),
    TOSK_STORE(Always, ToskFuncTestBlastTransmit, _ToskGenericTestBlastTransmit),
    TOSK_STORE(Always, ToskFuncTestReceive, _ToskGenericTestReceive),
    TOSK_STORE(Always, ToskFuncTestPerformBerTransmit, _ToskGenericPerformBerTransmit),
    TOSK_STORE(Always, ToskFuncTestPerformBerReceive, _ToskGenericPerformBerReceive),
    TOSK_STORE(Always, ToskFuncTestTransmitAndReceive, _ToskGenericTestTransmitAndReceive),
    TOSK_STORE(Always, ToskFuncTestSender, _ToskGenericTestSender),
    TOSK_STORE(Always, ToskFuncTestResponder, _ToskGenericTestResponder),
    TOSK_STORE(Always, ToskFuncTestEeprom, _ToskOstraTestEeprom),
    TOSK_STORE(Always, ToskFuncTestTimesyncMasterMode, _ToskGenericTestTimesyncMasterMode),
    TOSK_STORE(Always, ToskFuncTestTimesyncSlaveMode, _ToskGenericTestTimesyncSlaveMode),
    TOSK_STORE(Always, ToskFuncTestTransmitAndReceiveLockStep, _ToskGenericTestTransmitAndReceiveLockStep),
    TOSK_STORE(Always, ToskFuncTestTransmitAndReceiveIncPayload, _ToskGenericTestTransmitAndReceiveIncPayload),
    TOSK_STORE(CableAq, ToskFuncGetCableQuality, _ToskOstraGetCableQualityAq),
    TOSK_STORE(Always, ToskFuncPreconfiguredLoopbackTest, _ToskOstraPreconfiguredLoopbackTest),
    TOSK_STORE(Always, ToskFuncPreconfiguredExtendedLoopbackTest, _ToskOstraPreconfiguredExtendedLoopbackTest),
    TOSK_STORE(Always, ToskFuncTestTxChecksumOffload, _ToskGenericTestTxChecksumOffload),
    TOSK_STORE(Always, ToskFuncTestVlan, _ToskGenericTestVlan),
    TOSK_STORE(Always, ToskFuncTestPortVlan, _ToskOstraTestPortVlan),
    TOSK_STORE(Always, ToskFuncTestVMDqSupportInHw, _ToskGenericTestVMDqSupportInHw),
    TOSK_STORE(Always, ToskFuncTestDceArbiters, _ToskGenericTestDceArbiters),
    TOSK_STORE(Always, ToskFuncTestMultipleRxQueues, _ToskOstraTestMultipleRxQueues),
    TOSK_STORE(Always, ToskFuncTestRxChecksumOffload, _ToskGenericTestRxChecksumOffload),
    TOSK_STORE(Always, ToskFuncTestIov, _ToskOstraTestIov),
    TOSK_STORE(Always, ToskFuncTestWakeUpFilters, _ToskOstraTestWakeUpFilters),
    TOSK_STORE(Always, ToskFuncTestSctpTxCrcOffload, _ToskGenericTestSctpTxCrcOffload),
    TOSK_STORE(Always, ToskFuncTestSctpRxCrcOffload, _ToskGenericTestSctpRxCrcOffload),
    TOSK_STORE(Always, ToskFuncPreconfiguredRxFilterTest, _ToskGenericTestRxFilters),
    TOSK_STORE(Always, ToskFuncTestFlashSecurity, _ToskGenericTestFlashSecurity),
    TOSK_STORE(Always, ToskFuncCalculateCurrentWireSpeed, _ToskCalculateCurrentWireSpeed),
    TOSK_STORE(Always, ToskFuncGetTotalBytesTransmitted, _ToskOstraGetTotalBytesTransmitted),
    TOSK_STORE(Always, ToskFuncGetTotalBytesReceived, _ToskOstraGetTotalBytesReceived),
    TOSK_STORE(Always, ToskFuncGetSupportedTests, _ToskOstraGetSupportedTests),
    TOSK_STORE(Always, ToskFuncTestExternalLoopback, _ToskOstraExternalLoopbackTest),
    TOSK_STORE(Always, ToskFuncTestRss, _ToskGenericTestRssOffload),
    TOSK_STORE(Always, ToskFuncTestFcoeTxRxFeatures, _ToskGenericTestFcoeTxRxFeatures),
    TOSK_STORE(Always, ToskFuncTestAdapterMsiXInterrupt, _ToskOstraTestAdapterMsiXInterrupts),
    TOSK_STORE(Always, ToskFuncTestNvgreFiltering, _ToskGenericTestNvgreFiltering),
    TOSK_STORE(Always, ToskFuncTestNvgreOffload, _ToskGenericTestNvgreOffload),
    TOSK_STORE(Always, ToskFuncTestVxlanFiltering, _ToskGenericTestVxlanFiltering),
    TOSK_STORE(Always, ToskFuncTestVxlanOffload, _ToskGenericTestVxlanOffload),
    TOSK_STORE(Retimer, ToskFuncTestOverheatingAlarms, _ToskOstraEjkTemperatureThresholdTest),
    TOSK_STORE(Always, ToskFuncPreconfiguredPeBasicTest, _ToskOstraPreconfiguredPeBasicTest),
    TOSK_STORE(Always, ToskFuncPreconfiguredIwarpLoopbackTest, _ToskOstraPreconfiguredIwarpLoopbackTest),
    TOSK_STORE(Always, ToskFuncTestShadowRam, _ToskOstraTestShadowRam),
    TOSK_STORE(Always, ToskFuncConfigureFiltersForTunneledPackets, _ToskOstraConfigureFiltersForTunneledPackets),
    TOSK_STORE(Always, ToskFuncCleanUpFiltersForTunneledPackets, _ToskOstraCleeanUpFiltersForTunneledPackets),
};

// A failure of the basic test: its message, the engine stopped, 0xC5DB6009.
VEK_STATUS Failed(VEK_ADAPTER_HANDLE Handle, const CHAR *Message) {
    // Printed before the engine is released, so the cause comes ahead of a possible release
    // message. The text goes through "%s", so a percent sign in it would be printed as it is and
    // not read as a format.
    VekMaskedDebugPrint(kMaskFailure, "%s", Message);
    // Also runs when the initialisation itself was the step that failed. A failed release is only
    // logged: the caller gets the same code either way, because the first failure is the one being
    // reported.
    if (_VekOstraReleaseProtocolEngine(Handle) != VEK_SUCCESS)
        VekMaskedDebugPrint(kMaskFailure, "Failed to free PE\n");
    return kCouldNotInitialize;
}

}  // namespace

// Hands the shared entry routine two callbacks, the module's device test and the table filler, so
// this function holds no logic of its own. A change to how the table is filled belongs in
// _ToskOstraInitFuncPointers.
VEK_STATUS ToskInitFuncPointersModule5(VEK_DEVICE_LOCATION *Location, TOSK_ADAPTER_NODE *Node) {
    return _ToskRunBackEndEntry(Location, Node, VekIsSupportedDeviceModule5, _ToskOstraInitFuncPointers);
}

// The record is cleared before anything is checked, because callers may pass an uninitialised one,
// as _ToskOstraInitFuncPointers does. With a null node or handle it therefore returns zeros and
// not stale stack contents. Facts itself must not be null.
void _ToskOstraReadFacts(TOSK_ADAPTER_NODE *Node, OSTRA_DIAG_FACTS *Facts) {
    *Facts = OSTRA_DIAG_FACTS{};
    VEK_ADAPTER_HANDLE handle = Node != nullptr ? Node->AdapterHandle : nullptr;
    if (handle == nullptr) return;
    Facts->MacType = VekGetMacType(handle);
    // Comes from the ids kept in the open handle, not from a new read of the device. This is the
    // fact that both device-dependent rows test.
    Facts->DeviceId = handle->VendorInfo.Device;
}

// Evaluates the rows against facts the caller supplies, without needing a node, so the choice for
// a device can be worked out with no adapter open. Choices needs room for TOSK_SLOT_COUNT entries,
// and Facts must not be null because it is dereferenced here.
void _ToskOstraChooseSlots(const OSTRA_DIAG_FACTS *Facts, TOSK_SLOT_CHOICE Choices[TOSK_SLOT_COUNT]) {
    _ToskChooseSlots(kRows, *Facts, Choices);
}

VEK_STATUS _ToskOstraInitFuncPointers(TOSK_ADAPTER_NODE *Node) {
    // A null node counts as success with nothing filled. A node without an adapter handle does go
    // on: its facts are zero, and the Always rows still apply to it.
    if (Node == nullptr) return VEK_SUCCESS;
    OSTRA_DIAG_FACTS facts;
    // Has to come before the fill, since the row conditions are evaluated against this record.
    _ToskOstraReadFacts(Node, &facts);
    _ToskFillTableFromRows(kRows, facts, Node);
    return VEK_SUCCESS;
}

// Takes the list from the same rows but without any facts, so the answer does not depend on an
// adapter.
const TOSK_PENDING_SLOT *_ToskOstraPendingSlots(UINT32 *Count) { return _ToskPendingSlotsOf(kRows, Count); }

// Runs start, add, remove and stop in that order, each step relying on the one before. Every
// failure between start and stop leaves through Failed, which stops the engine; a new step placed
// there has to do the same, or the engine would be left running.
VEK_STATUS _ToskOstraPreconfiguredPeBasicTest(TOSK_ADAPTER_NODE *Node) {
    VEK_ADAPTER_HANDLE handle = Node != nullptr ? Node->AdapterHandle : nullptr;
    if (handle == nullptr) return kBadHandle;
    // From this call on the engine has to be released on every exit, and that includes a failure
    // of this call, which also goes through Failed.
    if (_VekOstraInitializeProtocolEngine(handle, 0, TRUE) != VEK_SUCCESS)
        return Failed(handle, "Failed to initialize PE: Protocol Engine is disabled\n");
    // Without the node's MAC address there is no ARP entry to try: the test fails (and stops the engine).
    if (VekReadAdapterMacAddress(handle, Node->PermanentNetAddress) != VEK_SUCCESS)
        return Failed(handle, "Failed to read MAC address\n");
    // Uses the address just read into the node's PermanentNetAddress. That field is written by the
    // test, so it holds the value read here after the test ends.
    if (_VekOstraManagePeArpTable(handle, Node->PermanentNetAddress, 0) != VEK_SUCCESS)
        return Failed(handle, "Failed to initialize PE: Protocol Engine is disabled\n");
    // The same call with a null address takes the entry out again. It comes before the release
    // because the engine must still be running to change its table.
    if (_VekOstraManagePeArpTable(handle, nullptr, 0) != VEK_SUCCESS)
        return Failed(handle, "Manage ARP Table failed to remove entry\n");
    // Handled here and not through Failed, which would try to release the engine a second time
    // after this release had already failed.
    if (_VekOstraReleaseProtocolEngine(handle) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kMaskFailure, "Failed to free PE\n");
        return kCouldNotInitialize;
    }
    // Reached only when the entry was added and removed and the engine stopped, so success also
    // means nothing of the test is left running.
    return VEK_SUCCESS;
}
