// Diagnostics back end of the 40 Gb family: its entry point and the test table, one row per slot (member,
// function, condition on the adapter facts read when the node is opened); and the protocol-engine basic test.
//
// Rows marked pending name a function whose code is not part of this build: the slot such a row wins stays empty,
// so its wrapper answers "Not Implemented". When the function arrives, its row becomes a TOSK_STORE with the same
// condition.
#include "ostra_d.h"

#include "module5.h"
#include "ostra_devids.h"
#include "vekcodes.h"
#include "vekmodules.h"
#include "vekndi.h"

namespace {

using Facts = OSTRA_DIAG_FACTS;

constexpr VEK_STATUS kBadHandle = 0xC5DA2001u;
constexpr VEK_STATUS kCouldNotInitialize = 0xC5DB6009u;
constexpr UINT32 kMaskFailure = 0x2000200;

bool Always(const Facts &) { return true; }
// The devices whose external PHY grades the cable, and those with the retimer's temperature alarms.
bool CableAq(const Facts &f) {
    return f.DeviceId == OSTRA_DEV_ID_M502_AQ_FIRST || f.DeviceId == OSTRA_DEV_ID_M502_AQ_SECOND;
}
bool Retimer(const Facts &f) {
    return f.DeviceId == OSTRA_DEV_ID_M502_EJK_FIRST || f.DeviceId == OSTRA_DEV_ID_M502_EJK_SECOND;
}

const TOSK_SLOT_ROW<Facts> kRows[] = {
    TOSK_PENDING(Always, ToskFuncLoopback, "_ToskOstraLoopback"),
    TOSK_PENDING(Always, ToskFuncTransmitAndReceive, "_ToskGenericTransmitAndReceiveSamePacket"),
    TOSK_PENDING(Always, ToskFuncTransmitSamePacket, "_ToskGenericTransmitSamePacket"),
    TOSK_PENDING(Always, ToskFuncCustomBlastTransmit, "_ToskCustomBlastTransmit"),
    TOSK_PENDING(Always, ToskFuncUpdateTxStats, "_ToskOstraUpdateTxStats"),
    TOSK_PENDING(Always, ToskFuncAllocateHwStats, "_ToskOstraAllocateHwStats"),
    TOSK_PENDING(Always, ToskFuncGetDefaultLinkSettings, "_ToskOstraGetDefaultLinkSettings"),
    TOSK_PENDING(Always, ToskFuncReceiveAndCheckIpv4Checksum, "_ToskOstraReceiveAndCheckIpv4Checksum"),
    TOSK_PENDING(Always, ToskFuncAdapterSpecificInit, "_ToskOstraAdapterSpecificInit"),
    TOSK_PENDING(Always, ToskFuncValidateSctpTxRxOffload, "_ToskOstraCheckSctpInRxDesc"),
    TOSK_PENDING(Always, ToskFuncSetupVMDqForTest, "_ToskOstraSetupVMDqForTest"),
    TOSK_PENDING(Always, ToskFuncTestLoopback, "_ToskOstraTestLoopback"),
    TOSK_PENDING(Always, ToskFuncTestPhyLoopback, "_ToskOstraTestPhyLoopback"),
    TOSK_PENDING(Always, ToskFuncTestPcsPhyLoopback, "_ToskOstraTestPcsPhyLoopback"),
    TOSK_PENDING(Always, ToskFuncTestMacLoopback, "_ToskOstraTestMacLoopback"),
    TOSK_PENDING(Always, ToskFuncTestSwitchLoopback, "_ToskOstraTestVsiLoopback"),
    TOSK_PENDING(Always, ToskFuncTestTcvrLoopback, "_ToskOstraTestTransceiverLoopback"),
    TOSK_PENDING(Always, ToskFuncTestAdapterRegisters, "_ToskOstraTestAdapterRegisters"),
    TOSK_PENDING(Always, ToskFuncTestAdapterInterrupt, "_ToskOstraTestAdapterInterrupt"),
    TOSK_PENDING(Always, ToskFuncTestForLink, "_ToskGenericTestForLink"),
    TOSK_PENDING(Always, ToskFuncTestTransmit, "_ToskGenericTestTransmit"),
    TOSK_PENDING(Always, ToskFuncTestBlastTransmit, "_ToskGenericTestBlastTransmit"),
    TOSK_PENDING(Always, ToskFuncTestReceive, "_ToskGenericTestReceive"),
    TOSK_PENDING(Always, ToskFuncTestPerformBerTransmit, "_ToskGenericPerformBerTransmit"),
    TOSK_PENDING(Always, ToskFuncTestPerformBerReceive, "_ToskGenericPerformBerReceive"),
    TOSK_PENDING(Always, ToskFuncTestTransmitAndReceive, "_ToskGenericTestTransmitAndReceive"),
    TOSK_PENDING(Always, ToskFuncTestSender, "_ToskGenericTestSender"),
    TOSK_PENDING(Always, ToskFuncTestResponder, "_ToskGenericTestResponder"),
    TOSK_PENDING(Always, ToskFuncTestEeprom, "_ToskOstraTestEeprom"),
    TOSK_PENDING(Always, ToskFuncTestTimesyncMasterMode, "_ToskGenericTestTimesyncMasterMode"),
    TOSK_PENDING(Always, ToskFuncTestTimesyncSlaveMode, "_ToskGenericTestTimesyncSlaveMode"),
    TOSK_PENDING(Always, ToskFuncTestTransmitAndReceiveLockStep, "_ToskGenericTestTransmitAndReceiveLockStep"),
    TOSK_PENDING(Always, ToskFuncTestTransmitAndReceiveIncPayload, "_ToskGenericTestTransmitAndReceiveIncPayload"),
    TOSK_PENDING(CableAq, ToskFuncGetCableQuality, "_ToskOstraGetCableQualityAq"),
    TOSK_PENDING(Always, ToskFuncPreconfiguredLoopbackTest, "_ToskOstraPreconfiguredLoopbackTest"),
    TOSK_PENDING(Always, ToskFuncPreconfiguredExtendedLoopbackTest, "_ToskOstraPreconfiguredExtendedLoopbackTest"),
    TOSK_PENDING(Always, ToskFuncTestTxChecksumOffload, "_ToskGenericTestTxChecksumOffload"),
    TOSK_PENDING(Always, ToskFuncTestVlan, "_ToskGenericTestVlan"),
    TOSK_PENDING(Always, ToskFuncTestPortVlan, "_ToskOstraTestPortVlan"),
    TOSK_PENDING(Always, ToskFuncTestVMDqSupportInHw, "_ToskGenericTestVMDqSupportInHw"),
    TOSK_PENDING(Always, ToskFuncTestDceArbiters, "_ToskGenericTestDceArbiters"),
    TOSK_PENDING(Always, ToskFuncTestMultipleRxQueues, "_ToskOstraTestMultipleRxQueues"),
    TOSK_PENDING(Always, ToskFuncTestRxChecksumOffload, "_ToskGenericTestRxChecksumOffload"),
    TOSK_PENDING(Always, ToskFuncTestIov, "_ToskOstraTestIov"),
    TOSK_PENDING(Always, ToskFuncTestWakeUpFilters, "_ToskOstraTestWakeUpFilters"),
    TOSK_PENDING(Always, ToskFuncTestSctpTxCrcOffload, "_ToskGenericTestSctpTxCrcOffload"),
    TOSK_PENDING(Always, ToskFuncTestSctpRxCrcOffload, "_ToskGenericTestSctpRxCrcOffload"),
    TOSK_PENDING(Always, ToskFuncPreconfiguredRxFilterTest, "_ToskGenericTestRxFilters"),
    TOSK_PENDING(Always, ToskFuncTestFlashSecurity, "_ToskGenericTestFlashSecurity"),
    TOSK_PENDING(Always, ToskFuncCalculateCurrentWireSpeed, "_ToskCalculateCurrentWireSpeed"),
    TOSK_PENDING(Always, ToskFuncGetTotalBytesTransmitted, "_ToskOstraGetTotalBytesTransmitted"),
    TOSK_PENDING(Always, ToskFuncGetTotalBytesReceived, "_ToskOstraGetTotalBytesReceived"),
    TOSK_PENDING(Always, ToskFuncGetSupportedTests, "_ToskOstraGetSupportedTests"),
    TOSK_PENDING(Always, ToskFuncTestExternalLoopback, "_ToskOstraExternalLoopbackTest"),
    TOSK_PENDING(Always, ToskFuncTestRss, "_ToskGenericTestRssOffload"),
    TOSK_PENDING(Always, ToskFuncTestFcoeTxRxFeatures, "_ToskGenericTestFcoeTxRxFeatures"),
    TOSK_PENDING(Always, ToskFuncTestAdapterMsiXInterrupt, "_ToskOstraTestAdapterMsiXInterrupts"),
    TOSK_PENDING(Always, ToskFuncTestNvgreFiltering, "_ToskGenericTestNvgreFiltering"),
    TOSK_PENDING(Always, ToskFuncTestNvgreOffload, "_ToskGenericTestNvgreOffload"),
    TOSK_PENDING(Always, ToskFuncTestVxlanFiltering, "_ToskGenericTestVxlanFiltering"),
    TOSK_PENDING(Always, ToskFuncTestVxlanOffload, "_ToskGenericTestVxlanOffload"),
    TOSK_PENDING(Retimer, ToskFuncTestOverheatingAlarms, "_ToskOstraEjkTemperatureThresholdTest"),
    TOSK_STORE(Always, ToskFuncPreconfiguredPeBasicTest, _ToskOstraPreconfiguredPeBasicTest),
    TOSK_PENDING(Always, ToskFuncPreconfiguredIwarpLoopbackTest, "_ToskOstraPreconfiguredIwarpLoopbackTest"),
    TOSK_PENDING(Always, ToskFuncTestShadowRam, "_ToskOstraTestShadowRam"),
    TOSK_PENDING(Always, ToskFuncConfigureFiltersForTunneledPackets, "_ToskOstraConfigureFiltersForTunneledPackets"),
    TOSK_PENDING(Always, ToskFuncCleanUpFiltersForTunneledPackets, "_ToskOstraCleeanUpFiltersForTunneledPackets"),
};

// A failure of the basic test: its message, the engine stopped, 0xC5DB6009.
VEK_STATUS Failed(VEK_ADAPTER_HANDLE Handle, const CHAR *Message) {
    VekMaskedDebugPrint(kMaskFailure, "%s", Message);
    if (_VekOstraReleaseProtocolEngine(Handle) != VEK_SUCCESS)
        VekMaskedDebugPrint(kMaskFailure, "Failed to free PE\n");
    return kCouldNotInitialize;
}

}  // namespace

VEK_STATUS ToskInitFuncPointersModule5(VEK_DEVICE_LOCATION *Location, TOSK_ADAPTER_NODE *Node) {
    return _ToskRunBackEndEntry(Location, Node, VekIsSupportedDeviceModule5, _ToskOstraInitFuncPointers);
}

void _ToskOstraReadFacts(TOSK_ADAPTER_NODE *Node, OSTRA_DIAG_FACTS *Facts) {
    *Facts = OSTRA_DIAG_FACTS{};
    VEK_ADAPTER_HANDLE handle = Node != nullptr ? Node->AdapterHandle : nullptr;
    if (handle == nullptr) return;
    Facts->MacType = VekGetMacType(handle);
    Facts->DeviceId = handle->VendorInfo.Device;
}

void _ToskOstraChooseSlots(const OSTRA_DIAG_FACTS *Facts, TOSK_SLOT_CHOICE Choices[TOSK_SLOT_COUNT]) {
    _ToskChooseSlots(kRows, *Facts, Choices);
}

VEK_STATUS _ToskOstraInitFuncPointers(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_SUCCESS;
    OSTRA_DIAG_FACTS facts;
    _ToskOstraReadFacts(Node, &facts);
    _ToskFillTableFromRows(kRows, facts, Node);
    return VEK_SUCCESS;
}

const TOSK_PENDING_SLOT *_ToskOstraPendingSlots(UINT32 *Count) { return _ToskPendingSlotsOf(kRows, Count); }

VEK_STATUS _ToskOstraPreconfiguredPeBasicTest(TOSK_ADAPTER_NODE *Node) {
    VEK_ADAPTER_HANDLE handle = Node != nullptr ? Node->AdapterHandle : nullptr;
    if (handle == nullptr) return kBadHandle;
    if (_VekOstraInitializeProtocolEngine(handle, 0, TRUE) != VEK_SUCCESS)
        return Failed(handle, "Failed to initialize PE: Protocol Engine is disabled\n");
    // Without the node's MAC address there is no ARP entry to try: the test fails (and stops the engine).
    if (VekReadAdapterMacAddress(handle, Node->PermanentNetAddress) != VEK_SUCCESS)
        return Failed(handle, "Failed to read MAC address\n");
    if (_VekOstraManagePeArpTable(handle, Node->PermanentNetAddress, 0) != VEK_SUCCESS)
        return Failed(handle, "Failed to initialize PE: Protocol Engine is disabled\n");
    if (_VekOstraManagePeArpTable(handle, nullptr, 0) != VEK_SUCCESS)
        return Failed(handle, "Manage ARP Table failed to remove entry\n");
    if (_VekOstraReleaseProtocolEngine(handle) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kMaskFailure, "Failed to free PE\n");
        return kCouldNotInitialize;
    }
    return VEK_SUCCESS;
}
