// Diagnostics back end of the first 10 Gb family: its entry point, the test table (24 rows), the register
// matrix, and the family's register, interrupt, MAC loopback and EEPROM tests.
#include <cstring>

#include "durm.h"
#include "toskbackend.h"
#include "toskpeer.h"
#include "toskregtests.h"
#include "tosktxrx.h"
#include "tosktxrxtests.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"

// Gives a diagnostics node of this family its function table and runs the hardware tests behind
// it. ToskInitFuncPointersModule2 hands the device test and the table filler to the common entry,
// and the filled table mixes tests written here with generic ones. The tests drive the adapter
// through the handle in the node and change its state: the register test stops it and ends in a
// reset, the interrupt test leaves it stopped, and the MAC loopback test starts it, runs traffic
// and stops it. The byte totals come from the node's HardwareStats block, so
// _ToskDurmAllocateHwStats has to run before them.
VEK_STATUS _ToskDurmAdapterSpecificInit(TOSK_ADAPTER_NODE *Node, UINT32);
VEK_STATUS _ToskDurmAllocateHwStats(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskDurmGetDefaultLinkSettings(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *Settings);
VEK_STATUS _ToskDurmGetIeeeStats(TOSK_ADAPTER_NODE *Node, TOSK_IEEE_STATS *Stats);
VEK_STATUS _ToskDurmUpdateTxStats(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params);
VEK_STATUS _ToskDurmGetTotalBytesTransmitted(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes);
VEK_STATUS _ToskDurmGetTotalBytesReceived(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes);
VEK_STATUS _ToskDurmGetSupportedTests(TOSK_ADAPTER_NODE *Node, UINT32 *Count, UINT32 *TestIds);
VEK_STATUS _ToskDurmTestAdapterRegisters(TOSK_ADAPTER_NODE *Node, UINT32 *FailingRegister, UINT32 *StopFlag);
void _ToskDurmClearInterruptMask(VEK_ADAPTER_HANDLE Handle);
void _ToskDurmDetermineInterruptBits(VEK_MAC_TYPE MacType, BOOLEAN *Bits);
BOOLEAN _ToskDurmTestInterruptOnAdapter(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskDurmTestAdapterInterrupt(TOSK_ADAPTER_NODE *Node);
BOOLEAN _ToskDurmTestInterruptPropagation(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskDurmLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *Settings,
                             UINT8 *Destination, UINT16 Value, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskDurmTestMacLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *Settings,
                                    UINT16 Value, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskDurmTestEeprom(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskDurmInitFuncPointers(TOSK_ADAPTER_NODE *Node);

namespace {

// Interrupt registers: a write to kIcs raises causes, kIcr shows them, kIms unmasks and kImc masks
// the bits written as 1.
constexpr UINT32 kIcr = 0x80, kIcs = 0x88, kImc = 0x98, kIms = 0x90;
constexpr VEK_MAC_TYPE kM301 = 0x20001;
constexpr UINT32 kDetail = 0x100000;

struct MatrixRow {
    UINT32 Offset, ReadMask, WriteMask, Count;
};

bool Always(const int &) { return true; }

const TOSK_SLOT_ROW<int> kRows[] = {
    TOSK_STORE(Always, ToskFuncTestMacLoopback, _ToskDurmTestMacLoopback),
    TOSK_STORE(Always, ToskFuncTestAdapterInterrupt, _ToskDurmTestAdapterInterrupt),
    TOSK_STORE(Always, ToskFuncTestAdapterRegisters, _ToskDurmTestAdapterRegisters),
    TOSK_STORE(Always, ToskFuncCalculateCurrentWireSpeed, _ToskCalculateCurrentWireSpeed),
    TOSK_STORE(Always, ToskFuncAdapterSpecificInit, _ToskDurmAdapterSpecificInit),
    TOSK_STORE(Always, ToskFuncTestEeprom, _ToskDurmTestEeprom),
    TOSK_STORE(Always, ToskFuncTestForLink, _ToskGenericTestForLink),
    TOSK_STORE(Always, ToskFuncTestSender, _ToskGenericTestSender),
    TOSK_STORE(Always, ToskFuncTestTransmit, _ToskGenericTestTransmit),
    TOSK_STORE(Always, ToskFuncTestReceive, _ToskGenericTestReceive),
    TOSK_STORE(Always, ToskFuncTestResponder, _ToskGenericTestResponder),
    TOSK_STORE(Always, ToskFuncTestTransmitAndReceive, _ToskGenericTestTransmitAndReceive),
    TOSK_STORE(Always, ToskFuncTestTransmitAndReceiveIncPayload, _ToskGenericTestTransmitAndReceiveIncPayload),
    TOSK_STORE(Always, ToskFuncTestTransmitAndReceiveLockStep, _ToskGenericTestTransmitAndReceiveLockStep),
    TOSK_STORE(Always, ToskFuncGetTotalBytesReceived, _ToskDurmGetTotalBytesReceived),
    TOSK_STORE(Always, ToskFuncGetTotalBytesTransmitted, _ToskDurmGetTotalBytesTransmitted),
    TOSK_STORE(Always, ToskFuncGetSupportedTests, _ToskDurmGetSupportedTests),
    TOSK_STORE(Always, ToskFuncLoopback, _ToskDurmLoopback),
    TOSK_STORE(Always, ToskFuncTransmitAndReceive, _ToskGenericTransmitAndReceiveSamePacket),
    TOSK_STORE(Always, ToskFuncTransmitSamePacket, _ToskGenericTransmitSamePacket),
    TOSK_STORE(Always, ToskFuncUpdateTxStats, _ToskDurmUpdateTxStats),
    TOSK_STORE(Always, ToskFuncAllocateHwStats, _ToskDurmAllocateHwStats),
    TOSK_STORE(Always, ToskFuncGetDefaultLinkSettings, _ToskDurmGetDefaultLinkSettings),
    TOSK_STORE(Always, ToskFuncGetIeeeStats, _ToskDurmGetIeeeStats),
};
static_assert(sizeof kRows / sizeof kRows[0] == 24);

struct ListFacts {
    bool Flash;
};
bool AlwaysList(const ListFacts &) { return true; }
bool WithFlash(const ListFacts &f) { return f.Flash; }
// With a usable flash both rows apply and the ids are 1, 3, 4, 12, 5, 11 and 63; without one the
// list ends at 11.
const TOSK_LIST_STEP<ListFacts> kSteps[] = {
    {AlwaysList, {1, 3, 4, 12, 5, 11}, FALSE},
    {WithFlash, {63}, FALSE},
};

const VEK_DURM_INTERFACE *InterfaceOf(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return nullptr;
    return static_cast<const VEK_DURM_INTERFACE *>(VekGetAdapterInterface(Node->AdapterHandle));
}

// One entry of the node's statistics block; 1 when slot 8 left it missing.
VEK_STATUS BlockEntry(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT64 *Out) {
    // Index is not checked against the block: it has to stay below VEK_DURM_STATISTICS (42), as
    // the two callers' constants 25 and 8 do.
    if (Node == nullptr || Out == nullptr || Node->HardwareStats == nullptr) return VEK_INVALID_PARAMETER;
    *Out = static_cast<const UINT64 *>(Node->HardwareStats)[Index];
    return VEK_SUCCESS;
}

}  // namespace

extern const MatrixRow Global_durmRegTestMatrix[17];
// The rows run from top to bottom and the first failing one is reported. Where the read mask is
// narrower than the write mask, as at 0x00120 (0x000FFF80 against 0x000FFFFF), the seven low bits
// are in the write mask alone. The rows with a count of 128 lie back to back: 0x200 + 128 * 4 =
// 0x400, where the second begins.
const MatrixRow Global_durmRegTestMatrix[17] = {
    {0x00138, 0x0000FFFF, 0xFFFFFFFF, 1},   {0x00118, 0xFFFFFFF0, 0xFFFFFFFF, 1},
    {0x0011C, 0xFFFFFFFF, 0xFFFFFFFF, 1},   {0x00120, 0x000FFF80, 0x000FFFFF, 1},
    {0x00128, 0x0000FFFF, 0x0000FFFF, 1},   {0x00130, 0x0000FFFF, 0x0000FFFF, 1},
    {0x00200, 0xFFFFFFFF, 0xFFFFFFFF, 128}, {0x00400, 0xFFFFFFFF, 0xFFFFFFFF, 128},
    {0x00110, 0x0000FFF8, 0x0000FFF8, 1},   {0x00108, 0x8000FFF8, 0x8000FFF8, 1},
    {0x00608, 0xFFFFFFF0, 0xFFFFFFFF, 1},   {0x0060C, 0xFFFFFFFF, 0xFFFFFFFF, 1},
    {0x00610, 0x000FFF80, 0x000FFFFF, 1},   {0x00618, 0x0000FFFF, 0x0000FFFF, 1},
    {0x00620, 0x0000FFFF, 0x0000FFFF, 1},   {0x00628, 0x0000FFFF, 0x0000FFFF, 1},
    {0x00640, 0x0000FFFF, 0x0000FFFF, 1},
};

VEK_STATUS _ToskDurmInitFuncPointers(TOSK_ADAPTER_NODE *Node) {
    _ToskFillTableFromRows(kRows, 0, Node);
    return VEK_SUCCESS;
}

VEK_STATUS ToskInitFuncPointersModule2(VEK_DEVICE_LOCATION *Location, TOSK_ADAPTER_NODE *Node) {
    return _ToskRunBackEndEntry(Location, Node, VekIsSupportedDeviceModule2, _ToskDurmInitFuncPointers);
}

VEK_STATUS _ToskDurmAdapterSpecificInit(TOSK_ADAPTER_NODE *Node, UINT32) {
    if (Node != nullptr) Node->DefaultLoopbackMode = VEK_LOOPBACK_MODE_MAC;
    return VEK_SUCCESS;
}

// A block left from an earlier allocation is freed first.
VEK_STATUS _ToskDurmAllocateHwStats(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    _VekFreeMemory(Node->HardwareStats, __FILE__, __LINE__);
    Node->HardwareStats = _VekAllocateMemory(VEK_DURM_STATISTICS_BYTES, __FILE__, __LINE__);
    // A failed allocation is not reported here: the pointer stays null, and the byte getters
    // answer VEK_INVALID_PARAMETER later. The zeroes make a fresh block read as no traffic.
    if (Node->HardwareStats != nullptr) std::memset(Node->HardwareStats, 0, VEK_DURM_STATISTICS_BYTES);
    return VEK_SUCCESS;
}

// Without settings there is nothing to fill: 1.
VEK_STATUS _ToskDurmGetDefaultLinkSettings(TOSK_ADAPTER_NODE *, VEK_LINK_SETTINGS *Settings) {
    if (Settings == nullptr) return VEK_INVALID_PARAMETER;
    Settings->AutoNegEnabled = TRUE;
    Settings->AutoNegAdvertisedSpeedDuplex = VEK_SPEED_DUPLEX_10GB_FULL;
    Settings->AutoNegAdvertisedFlowControl = static_cast<VEK_FLOW_CONTROL>(1);
    Settings->ForcedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(0);
    Settings->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    return VEK_SUCCESS;
}

// Reads the raw counters into a temporary buffer of 60 * 8 = 480 bytes and copies three of them
// out. The indexes are those of the raw set, where 25 is the missed packets; in the Statistics
// array 25 is the bytes sent.
VEK_STATUS _ToskDurmGetIeeeStats(TOSK_ADAPTER_NODE *Node, TOSK_IEEE_STATS *Stats) {
    if (Node == nullptr || Stats == nullptr) return VEK_INVALID_PARAMETER;
    auto *raw = static_cast<UINT64 *>(_VekAllocateMemory(VEK_DURM_RAW_STATISTICS_BYTES, __FILE__, __LINE__));
    if (raw == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    std::memset(raw, 0, VEK_DURM_RAW_STATISTICS_BYTES);
    const VEK_STATUS status = VekGetAdapterStatistics(Node->AdapterHandle, raw, VEK_DURM_RAW_STATISTICS_BYTES);
    // Copied whatever the status is, so a caller must look at the return value before using the
    // numbers.
    Stats->GoodPacketsReceived = raw[VEK_DURM_RAW_GOOD_RECEIVED];
    Stats->CrcErrors = raw[VEK_DURM_RAW_CRC_ERRORS];
    Stats->MissedPackets = raw[VEK_DURM_RAW_MISSED];
    _VekFreeMemory(raw, __FILE__, __LINE__);
    return status;
}

// Refreshes the transmit side of the adapter's statistics, then copies the sent packet count into
// the node, where _ToskDurmLoopback reads it. A node without an interface record is no error: the
// old count stays.
VEK_STATUS _ToskDurmUpdateTxStats(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *) {
    const VEK_DURM_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr) return VEK_SUCCESS;
    VekUpdateTxRxStatistics(Node->AdapterHandle, TRUE, FALSE);
    Node->DiagsStats.PacketsTransmitted = iface->Statistics[VEK_DURM_STAT_TX_PACKETS];
    return VEK_SUCCESS;
}

VEK_STATUS _ToskDurmGetTotalBytesTransmitted(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes) {
    return BlockEntry(Node, VEK_DURM_STAT_TX_BYTES, Bytes);
}
VEK_STATUS _ToskDurmGetTotalBytesReceived(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes) {
    return BlockEntry(Node, VEK_DURM_STAT_RX_BYTES, Bytes);
}

// A null count is 1; a null array is a capacity of 0.
VEK_STATUS _ToskDurmGetSupportedTests(TOSK_ADAPTER_NODE *Node, UINT32 *Count, UINT32 *TestIds) {
    if (Node == nullptr || Count == nullptr) return VEK_INVALID_PARAMETER;
    VEK_FLASH_INFORMATION flash{};
    const ListFacts facts{VekGetFlashInfoStructure(Node->AdapterHandle, &flash) == VEK_SUCCESS && flash.FlashAddress != 0};
    TOSK_TEST_LIST list = _ToskOpenTestList(Count, TestIds);
    _ToskRunListSteps(kSteps, facts, &list);
    return _ToskCloseTestList(&list, Count);
}

// Runs the matrix until a row fails, with the adapter stopped so that no traffic uses registers
// that are being overwritten. FailingRegister ends as the offset of the failing row, or 0xFFFFFFFF
// when all rows passed.
VEK_STATUS _ToskDurmTestAdapterRegisters(TOSK_ADAPTER_NODE *Node, UINT32 *FailingRegister, UINT32 *StopFlag) {
    if (Node == nullptr || FailingRegister == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekStopAdapter(handle);
    VEK_STATUS status = VEK_SUCCESS;
    *FailingRegister = 0xFFFFFFFF;
    for (UINT32 i = 0; i < sizeof Global_durmRegTestMatrix / sizeof Global_durmRegTestMatrix[0]; ++i) {
        const MatrixRow &row = Global_durmRegTestMatrix[i];
        if (_ToskPatternTest(Node, row.Offset, row.ReadMask, row.WriteMask, row.Count, StopFlag) != 0) {
            *FailingRegister = row.Offset;
            VekMaskedDebugPrint(kDetail, "Register Test Failing, Loop index: %d, Register: %08X\n", i, row.Offset);
            status = TOSK_STATUS_REGISTER_TEST_FAILED;
            break;
        }
    }
    // Reached on success and failure alike, since the break leaves only the loop: the patterns
    // must not stay behind in the registers.
    VekResetAdapter(handle);
    return status;
}

// Masks first and reads the cause register afterwards; the value is dropped because the read is
// made to clear what is pending. Without it a bit left from one pass could be taken for the result
// of the next.
void _ToskDurmClearInterruptMask(VEK_ADAPTER_HANDLE Handle) {
    VekWriteMacRegister32(Handle, kImc, 0xFFFFFFFF);
    VekDelayMilliseconds(10);
    UINT32 value = 0;
    VekReadMacRegister32(Handle, kIcr, &value);
}

// Bits needs room for 32 entries. Bits 0 to 7 without 5 make seven, and MAC type 0x20001 adds bit
// 9, so such an adapter gets eight passes.
void _ToskDurmDetermineInterruptBits(VEK_MAC_TYPE MacType, BOOLEAN *Bits) {
    for (UINT32 i = 0; i < 32; ++i) Bits[i] = i < 8 ? TRUE : FALSE;
    Bits[5] = FALSE;
    if (MacType == kM301) Bits[9] = TRUE;
}

// Raises one cause at a time while all are masked and polls for it, so no interrupt handler is
// needed. A pass waits three times 10 ms, which makes about 250 ms for eight bits with the final
// clearing. Node must not be null; the caller has checked it.
BOOLEAN _ToskDurmTestInterruptOnAdapter(TOSK_ADAPTER_NODE *Node) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    BOOLEAN bits[32];
    _ToskDurmDetermineInterruptBits(VekGetMacType(handle), bits);
    for (UINT32 i = 0; i < 32; ++i) {
        if (!bits[i]) continue;
        _ToskDurmClearInterruptMask(handle);
        VekMaskedDebugPrint(kDetail, "Pass %d, Setting ICS for bit %x\n", i, 1u << i);
        VekWriteMacRegister32(handle, kIcs, 1u << i);
        VekDelayMilliseconds(10);
        UINT32 value = 0;
        VekReadMacRegister32(handle, kIcr, &value);
        VekMaskedDebugPrint(kDetail, "Pass %d, Read ICR: %x\n", i, value);
        // Only the bit just raised is looked at: for i = 2 a value of 0x204 passes, since 0x204 &
        // 4 is not 0.
        if ((value & (1u << i)) == 0) {
            _ToskDurmClearInterruptMask(handle);
            return FALSE;
        }
        VekDelayMilliseconds(10);
    }
    _ToskDurmClearInterruptMask(handle);
    return TRUE;
}

// Resets the adapter so that the test does not depend on what ran before, and leaves it stopped:
// whoever wants traffic afterwards has to start it again.
VEK_STATUS _ToskDurmTestAdapterInterrupt(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    _ToskDurmClearInterruptMask(handle);
    VekMaskedDebugPrint(kDetail, "Resetting Adapter\n");
    VekResetAdapter(handle);
    const VEK_STATUS status =
        _ToskDurmTestInterruptOnAdapter(Node) ? VEK_STATUS{VEK_SUCCESS} : VEK_STATUS{TOSK_STATUS_INTERRUPT_TEST_FAILED};
    VekStopAdapter(handle);
    return status;
}

// Checks the whole way from the adapter to the system, unlike the polling test. One cause is
// unmasked and raised, and the answer is what VekHasInterruptOccurred reports, not the value read
// from the cause register.
BOOLEAN _ToskDurmTestInterruptPropagation(TOSK_ADAPTER_NODE *Node) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekMaskedDebugPrint(kDetail, "Initializing Interrupts\n");
    if (VekInitializeInterrupts(handle) != VEK_SUCCESS) return FALSE;
    VekMaskedDebugPrint(kDetail, "Beginning Interrupt Propogation Test\n");
    VekWriteMacRegister32(handle, kImc, 0xFFFFFFFF);
    VekMaskedDebugPrint(kDetail, "Setting 1 Interrupt\n");
    VekWriteMacRegister32(handle, kIms, 1);
    VekMaskedDebugPrint(kDetail, "Causing 1 interrupt\n");
    VekWriteMacRegister32(handle, kIcs, 1);
    VekDelayMilliseconds(10);
    UINT32 value = 0;
    VekReadMacRegister32(handle, kIcr, &value);
    const BOOLEAN result = VekHasInterruptOccurred(handle);
    VekMaskedDebugPrint(kDetail, result ? "Interrupt HAS been propagated to the system\n"
                                        : "Interrupt has not been propagated to the system\n");
    VekUninitializeInterrupts(handle);
    VekMaskedDebugPrint(kDetail, "Masking off all interrupts on the adapter\n");
    _ToskDurmClearInterruptMask(handle);
    return result;
}

// Puts the link into the mode in Settings, sends and receives in lock step, and checks that
// something was really sent. The destination argument is ignored: the packets go to the node's own
// permanent address.
VEK_STATUS _ToskDurmLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *Settings,
                             UINT8 *, UINT16 Value, UINT8 *Data, UINT32 *StopFlag) {
    if (Node == nullptr || Settings == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_LINK_STATE state{};
    state.Size = sizeof(state);
    VekResetLink(handle, Settings, &state);
    // Cleared before the traffic, so that the packet count checked at the end belongs to this run.
    ToskClearAdapterStatistics(Node);
    if (state.LoopbackMode != Settings->LoopbackMode) return TOSK_STATUS_LOOPBACK_FAILED;
    VekSetTransmitUnit(handle, TRUE);
    VekSetReceiveUnit(handle, TRUE);
    const VEK_STATUS status =
        _ToskGenericTestTransmitAndReceiveLockStep(Node, Params, Node->PermanentNetAddress, Value, Data, StopFlag);
    VekDelayMilliseconds(5);
    // The units go off before the status is looked at, so a failed run does not leave them on.
    VekSetTransmitUnit(handle, FALSE);
    VekSetReceiveUnit(handle, FALSE);
    if (status != VEK_SUCCESS) return status;
    if (Node->DiagsStats.PacketsTransmitted == 0) {
        VekMaskedDebugPrint(kDetail, "_ToskDurmLoopback: Zero packets sent\n");
        return TOSK_STATUS_NO_PACKETS_TRANSFERRED;
    }
    return VEK_SUCCESS;
}

// Runs the loopback on a started adapter and takes the link out of loopback before stopping it.
// Settings may be null, and then the adapter's current settings are used. A structure passed in is
// changed: its LoopbackMode is VEK_LOOPBACK_MODE_NONE on return, whatever it was before.
VEK_STATUS _ToskDurmTestMacLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *Settings,
                                    UINT16 Value, UINT8 *Data, UINT32 *StopFlag) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekClearAdapterStatistics(handle);
    VekStartAdapter(handle);
    VEK_LINK_SETTINGS local{};
    local.Size = sizeof(local);
    VEK_LINK_SETTINGS *settings = Settings;
    if (settings == nullptr) {
        VekGetLinkSettings(handle, &local);
        settings = &local;
    }
    settings->LoopbackMode = VEK_LOOPBACK_MODE_MAC;
    const VEK_STATUS status = _ToskDurmLoopback(Node, Params, settings, nullptr, Value, Data, StopFlag);
    settings->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    // Done on failure too; otherwise the link would stay looped back into the next test.
    VekResetLink(handle, settings, nullptr);
    VekStopAdapter(handle);
    return status;
}

VEK_STATUS _ToskDurmTestEeprom(TOSK_ADAPTER_NODE *Node) { return _ToskGenericTestEeprom(Node, QUEL_CHECKSUM_WORD); }
