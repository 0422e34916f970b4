// Adapter module 1: the operations-table filler, written once as data. A row names its member and one of: the
// function stored (SET), the memory and port accessors chosen by Mode bit 2 (MODE), an empty member (EMPTY), or
// the name of a function of the command unit, rings or statistics that is not part of this build (PENDING):
// such a row leaves the member as the core left it, so the core answers "Not Implemented" for it.
#include <iterator>
#include <cstddef>

#include "cosk.h"
#include "vekcodes.h"
#include "vekdevice.h"
#include "vekflashimage.h"
#include "vekgeneric.h"
#include "vekmemflash.h"
#include "vekparallelflash.h"
#include "vekserialflash.h"

namespace {

// Common storage type for functions of different signatures, so one row layout fits every member.
// Nothing here calls through it: a stored pointer has to be called through the typed member of the
// table, because calling it with the wrong signature is undefined.
typedef void (*AnyFunction)();

// One row of the map, pure data that _VekCoskInitAdapterFunctions copies into an adapter's table.
// When Pending is null, a null Memory is itself a value to store, so an empty row clears its
// member.
struct SlotRow {
    // Index counted in pointers from the start of the table, not a byte offset.
    UINT16 Slot;
    AnyFunction Memory;  // the function stored (with Mode bit 2 clear, for MODE rows)
    // Null outside MODE rows, which makes the filler fall back to Memory whatever the mode.
    AnyFunction Port;    // MODE rows: the function stored with Mode bit 2 set
    const CHAR *Member;
    // Non-null makes the filler skip the row, so it separates "leave the member alone" from "store
    // null".
    const CHAR *Pending;
};

// Only a function of exactly the member's signature converts.
template <typename Slot>
AnyFunction Erase(Slot Function) {
    // The cast drops the signature, so the type check has to happen before it, at the parameter.
    // COSK_ERASE names the template argument explicitly for that reason; a deduced one would
    // accept a function of another signature.
    return reinterpret_cast<AnyFunction>(Function);
}

// A mask for one bit: Mode 0x5 selects the port accessors, Mode 0x3 the memory ones, and the other
// bits have no influence here.
constexpr UINT32 kModePorts = 0x4;

// Turns a member's byte offset into an index. With 8-byte pointers, a member at offset 16 gets
// slot 2. This relies on the members up to that one being pointer-sized with no padding between
// them.
#define COSK_SLOT_OF(member) static_cast<UINT16>(offsetof(VEK_NDI_FUNCTION_TABLE, member) / sizeof(void *))
#define COSK_ERASE(name, fn) Erase<decltype(VEK_NDI_FUNCTION_TABLE::VekFunc##name)>(fn)

// The map in the table's member order.
#define COSK_SLOT_ROWS(SET, MODE, EMPTY, PENDING) \
    SET(InitializeAdapter, _VekCoskInitializeAdapter) \
    SET(ReleaseAdapter, _VekCoskReleaseAdapter) \
    SET(StartAdapter, _VekCoskStartAdapter) \
    SET(StopAdapter, _VekCoskStopAdapter) \
    SET(ResetAdapter, _VekCoskResetAdapter) \
    SET(SetIoMode, _VekCoskSetIoMode) \
    SET(ToggleAdapterLed, _VekCoskToggleAdapterLed) \
    SET(GetRegisterSetAddress, _VekCoskGetRegisterSetAddress) \
    MODE(ReadMacRegister32, _VekCoskReadMacRegisterIo32, _VekCoskReadMacRegister32) \
    MODE(ReadMacRegister16, _VekCoskReadMacRegisterIo16, _VekCoskReadMacRegister16) \
    MODE(ReadMacRegister8, _VekCoskReadMacRegisterIo8, _VekCoskReadMacRegister8) \
    MODE(WriteMacRegister32, _VekCoskWriteMacRegisterIo32, _VekCoskWriteMacRegister32) \
    MODE(WriteMacRegister16, _VekCoskWriteMacRegisterIo16, _VekCoskWriteMacRegister16) \
    MODE(WriteMacRegister8, _VekCoskWriteMacRegisterIo8, _VekCoskWriteMacRegister8) \
    SET(GetRegisterSetIoAddress, _VekCoskGetRegisterSetIoAddress) \
    SET(GetPhyAddress, _VekCoskGetPhyAddress) \
    SET(GetPhyId, VekCoskGetPhyId) \
    SET(ReadPhyRegister16, _VekCoskReadPhyRegister16) \
    SET(ReadPhyRegister16Ex, _VekGenericReadPhyRegister16Ex) \
    SET(WritePhyRegister16, _VekCoskWritePhyRegister16) \
    SET(WritePhyRegister16Ex, _VekGenericWritePhyRegister16Ex) \
    SET(AllocateTransmitResources, _VekCoskAllocateTransmitResources) \
    SET(AllocateReceiveResources, _VekCoskAllocateReceiveResources) \
    SET(FreeTransmitResources, _VekCoskFreeTransmitResources) \
    SET(FreeReceiveResources, _VekCoskFreeReceiveResources) \
    SET(SetTransmitUnit, _VekCoskSetTransmitUnit) \
    SET(SetReceiveUnit, _VekCoskSetReceiveUnit) \
    SET(SetInterrupts, _VekCoskSetInterrupts) \
    SET(TransmitDataOnQueue, _VekCoskTransmitDataOnQueue) \
    SET(TransmitDataOnQueueAndConfirm, _VekCoskTransmitDataOnQueueAndConfirm) \
    SET(ReceiveDataOnQueue, _VekCoskReceiveDataOnQueue) \
    SET(GetTransmitResourceCountOnQueue, _VekCoskGetTransmitResourceCountOnQueue) \
    SET(GetReceiveResourceCountOnQueue, _VekCoskGetReceiveResourceCountOnQueue) \
    SET(ResetLink, _VekCoskResetLink) \
    SET(GetLinkState, _VekCoskGetLinkState) \
    SET(GetLinkSettings, _VekCoskGetLinkSettings) \
    SET(GetFlowControlPauseTime, _VekCoskGetFlowControlPauseTime) \
    SET(SetFlowControlPauseTime, _VekCoskSetFlowControlPauseTime) \
    SET(GetLinkCapabilities, _VekCoskGetLinkCapabilities) \
    SET(HasLinkChanged, _VekCoskHasLinkChanged) \
    SET(ReadAdapterMacAddress, _VekCoskReadAdapterMacAddress) \
    SET(GetEepromSize, _VekCoskGetEepromSize) \
    SET(ReadEeprom16, _VekCoskReadEeprom16) \
    SET(WriteEeprom16, _VekCoskWriteEeprom16) \
    SET(UpdateEepromChecksum, _VekCoskUpdateEepromChecksum) \
    SET(CalculateEepromChecksum, _VekCoskCalculateEepromChecksum) \
    SET(EvaluateManageabilityCrcs, _VekCoskEvaluateManageabilityCrcs) \
    SET(GetAsfEepromSupport, _VekCoskGetAsfEepromSupport) \
    SET(WriteEepromImage, _VekCoskWriteEepromImage) \
    SET(WriteEepromImageToBuffer, _VekGenericWriteEepromImageToBuffer) \
    SET(ReadFlash32, VekMemReadFlash32) \
    SET(ReadFlash16, VekMemReadFlash16) \
    SET(ReadFlash8, VekMemReadFlash8) \
    SET(FlashWriteEnable, _VekCoskEnableFlashWrite) \
    SET(FlashWriteDisable, _VekCoskDisableFlashWrite) \
    SET(WriteFlash32, VekMemWriteFlash32) \
    SET(WriteFlash16, VekMemWriteFlash16) \
    SET(WriteFlash8, VekMemWriteFlash8) \
    SET(EraseFlashImage, VekGenericEraseFlashImage) \
    SET(WriteFlashImage, VekGenericWriteFlashImage) \
    SET(VerifyFlash, _VekVerifyFlash) \
    SET(WriteFlashStatusRegister, _VekSerialFlashWriteStatusRegister) \
    SET(GetAdapterStatistics, _VekCoskGetAdapterStatistics) \
    SET(ClearAdapterStatistics, _VekCoskClearAdapterStatistics) \
    SET(UpdateTxRxStatistics, _VekCoskUpdateTxRxStatistics) \
    SET(GetHwStatFailures, _VekCoskGetHwStatFailures) \
    SET(GetMediaType, _VekCoskGetMediaType) \
    SET(GetRxControlStructure, _VekCoskGetRxControlStructure) \
    EMPTY(GetRxControlStructureForQueue) \
    SET(GetTxControlStructure, _VekCoskGetTxControlStructure) \
    EMPTY(GetTxControlStructureForQueue) \
    SET(GetTxResourceAllocation, _VekCoskGetTxResourceAllocationAmount) \
    SET(GetRxResourceAllocation, _VekCoskGetRxResourceAllocationAmount) \
    SET(LoadPackets, _VekCoskLoadPackets) \
    SET(TransmitPackets, _VekCoskTransmitPackets) \
    SET(InitializeAdapterFunctions, _VekCoskInitAdapterFunctions) \
    SET(GetConfigurationByteMap, _VekCoskGetConfigurationByteMap) \
    SET(SetConfigurationByteMap, _VekCoskSetConfigurationByteMap) \
    SET(GetAdapterFamily, _VekCoskGetAdapterFamily) \
    SET(GetEepromVersion, _VekCoskGetEepromVersion) \
    EMPTY(GetFirmwareVersion)

// The null Port is what makes a SET row independent of Mode.
#define ROW_SET(name, fn) {COSK_SLOT_OF(VekFunc##name), COSK_ERASE(name, fn), nullptr, #name, nullptr},
// The map lists the port function first and the memory function second, while SlotRow holds them
// the other way round; the swap happens here. Both are checked against the same member type.
#define ROW_MODE(name, port, memory) \
    {COSK_SLOT_OF(VekFunc##name), COSK_ERASE(name, memory), COSK_ERASE(name, port), #name, nullptr},
// Differs from a pending row only in the null last field, so the filler does write this row and
// the member becomes null.
#define ROW_EMPTY(name) {COSK_SLOT_OF(VekFunc##name), nullptr, nullptr, #name, nullptr},
// Here fn is the name as a string, not a function, since it initialises the Pending text.
#define ROW_PENDING(name, fn) {COSK_SLOT_OF(VekFunc##name), nullptr, nullptr, #name, fn},
// Expanded from the same list as kSlots below, so row i here and entry i there describe the same
// member.
const SlotRow kSlotMap[] = {COSK_SLOT_ROWS(ROW_SET, ROW_MODE, ROW_EMPTY, ROW_PENDING)};

// Keeps the member name and swallows the remaining arguments, so one macro serves all four row
// kinds.
#define SLOT_1(name, ...) COSK_SLOT_OF(VekFunc##name),
// A second array with the slot numbers alone. The rows of kSlotMap contain reinterpret_cast, which
// is not allowed in a constant expression, so the compile-time order check needs a table without
// function pointers.
constexpr UINT16 kSlots[] = {COSK_SLOT_ROWS(SLOT_1, SLOT_1, SLOT_1, SLOT_1)};


#undef ROW_SET
#undef ROW_MODE
#undef ROW_EMPTY
#undef ROW_PENDING
#undef SLOT_1
#undef COSK_SLOT_ROWS
#undef COSK_ERASE
#undef COSK_SLOT_OF

constexpr UINT32 kRowCount = sizeof kSlots / sizeof kSlots[0];
static_assert(kRowCount == sizeof kSlotMap / sizeof kSlotMap[0]);

// The rows in the table's member order, each member once: 78 with a function, the three empty stores.
constexpr bool InSlotOrder() {
    // Starts at 1 because each entry is compared with the one before it. Strictly rising numbers
    // rule out duplicates as well as disorder: 4, 5, 5 fails at the second 5, and 4, 6, 5 fails at
    // the 5. A gap passes, so the row count is asserted separately.
    for (UINT32 i = 1; i < kRowCount; ++i) {
        if (kSlots[i] <= kSlots[i - 1]) return false;
    }
    return true;
}
static_assert(InSlotOrder());
// Adding or removing a row means changing this number too, which catches a member dropped from the
// list by accident.
static_assert(kRowCount == 81);

}  // namespace

// Writes the adapter's function table from the map. It is itself stored in the
// InitializeAdapterFunctions member, so a later call through the table with another Mode rewrites
// the register accessors.
void _VekCoskInitAdapterFunctions(_VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Mode) {
    // Views the table as a plain array of function pointers, which is what makes the indices from
    // COSK_SLOT_OF usable.
    AnyFunction *slots = reinterpret_cast<AnyFunction *>(&Adapter->NdiFunctions);
    for (const SlotRow &row : kSlotMap) {
        // Must come before the store: a pending row has a null Memory and would otherwise wipe
        // what the core put there.
        if (row.Pending != nullptr) continue;
        // The port function needs both the mode bit and a non-null Port. With Mode 0x4,
        // ReadMacRegister32 gets its port accessor, while StartAdapter, whose Port is null, still
        // gets Memory.
        slots[row.Slot] = (Mode & kModePorts) != 0 && row.Port != nullptr ? row.Port : row.Memory;
    }
}

const COSK_PENDING_SLOT *_VekCoskPendingSlots(UINT32 *Count) {
    // Sized for the whole map, so the list fits even if each row were pending. The storage is
    // static and shared by all calls: callers must not free the result.
    static VEK_PENDING_SLOT pending[std::size(kSlotMap)];
    static UINT32 count = 0;
    return _VekListPendingSlots(kSlotMap, pending, count, Count);
}
