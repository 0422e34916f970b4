// Adapter module 2: the operations-table filler, written once as data. A row names its member and one of: the
// function stored (SET), the memory and port accessors chosen by Mode bit 2 (MODE), or an empty member (EMPTY).
#include <cstddef>

#include "durm.h"
#include "vekcodes.h"
#include "vekflashimage.h"
#include "vekgeneric.h"
#include "vekmemflash.h"
#include "vekparallelflash.h"
#include "vekserialflash.h"

namespace {

// One common function-pointer type lets members with different signatures sit in a single array.
// C++ allows a function pointer to be cast to another function-pointer type and back, but a call
// must go through the original type, so an AnyFunction is only stored here and never called.
typedef void (*AnyFunction)();

// Port doubles as the marker for a mode choice: it is null in SET and EMPTY rows, and the filler
// then falls back to Memory. An EMPTY row has both null, so its member ends up null.
struct SlotRow {
    // Counted in pointer-sized units from the start of the table, not in bytes.
    UINT16 Slot;
    AnyFunction Memory;  // the function stored (with Mode bit 2 clear, for MODE rows)
    AnyFunction Port;    // MODE rows: the function stored with Mode bit 2 set
    const CHAR *Member;
    const CHAR *Pending;
};

// The caller names Slot explicitly as the table member's own type, so the argument has to convert
// to that type before the cast hides it. A function whose signature differs from its member
// therefore fails to compile instead of being stored silently.
template <typename Slot>
AnyFunction Erase(Slot Function) {
    return reinterpret_cast<AnyFunction>(Function);
}

// Tested as a mask, so the other bits of Mode have no effect on the filler: 0x5 selects the port
// accessors and 0x3 the memory ones.
constexpr UINT32 kModePorts = 0x4;

// Dividing the byte offset by the pointer size gives the index; with 8-byte pointers, a member at
// offset 24 is slot 3. This relies on the table being laid out as consecutive pointer-sized
// members.
#define DURM_SLOT_OF(member) static_cast<UINT16>(offsetof(VEK_NDI_FUNCTION_TABLE, member) / sizeof(void *))
// Takes the member's declared type from the table itself, so a changed signature in the table is
// checked against each row at the next build.
#define DURM_ERASE(name, fn) Erase<decltype(VEK_NDI_FUNCTION_TABLE::VekFunc##name)>(fn)

// The map in the table's member order.
#define DURM_SLOT_ROWS(SET, MODE, EMPTY) \
    SET(InitializeAdapter, _VekDurmInitializeAdapterSlot) \
    SET(ReleaseAdapter, VekDurmReleaseAdapter) \
    SET(StartAdapter, VekDurmStartAdapter) \
    SET(StopAdapter, VekDurmStopAdapter) \
    SET(ResetAdapter, VekDurmResetAdapter) \
    SET(SetIoMode, _VekDurmSetIoMode) \
    SET(ToggleAdapterLed, VekDurmToggleAdapterLed) \
    SET(GetRegisterSetAddress, VekDurmGetRegisterSetAddress) \
    MODE(ReadMacRegister32, VekDurmReadMacRegisterIo32, VekDurmReadMacRegister32) \
    EMPTY(ReadMacRegister16) \
    EMPTY(ReadMacRegister8) \
    MODE(WriteMacRegister32, VekDurmWriteMacRegisterIo32, VekDurmWriteMacRegister32) \
    EMPTY(WriteMacRegister16) \
    EMPTY(WriteMacRegister8) \
    SET(GetRegisterSetIoAddress, VekDurmGetRegisterSetIoAddress) \
    SET(GetPhyAddress, VekDurmGetPhyAddress) \
    SET(GetPhyId, VekDurmGetPhyId) \
    SET(ReadPhyRegister16, VekDurmReadPhyRegister16) \
    SET(ReadPhyRegister16Ex, _VekGenericReadPhyRegister16Ex) \
    SET(WritePhyRegister16, VekDurmWritePhyRegister16) \
    SET(WritePhyRegister16Ex, _VekGenericWritePhyRegister16Ex) \
    SET(AllocateTransmitResources, VekDurmAllocateTransmitResources) \
    SET(AllocateReceiveResources, VekDurmAllocateReceiveResources) \
    SET(FreeTransmitResources, VekDurmFreeTransmitResources) \
    SET(FreeReceiveResources, VekDurmFreeReceiveResources) \
    SET(SetTransmitUnit, VekDurmSetTransmitUnit) \
    SET(SetReceiveUnit, VekDurmSetReceiveUnit) \
    SET(SetInterrupts, VekDurmSetInterrupts) \
    SET(TransmitDataOnQueue, _VekDurmTransmitDataOnQueue) \
    SET(TransmitDataOnQueueAndConfirm, _VekDurmTransmitDataOnQueueAndConfirm) \
    SET(TransmitDescriptorOnQueue, _VekDurmTransmitDescriptorOnQueue) \
    SET(ReceiveDataOnQueue, _VekDurmReceiveDataOnQueue) \
    SET(ReceiveDataAndDescriptorOnQueue, _VekDurmReceiveDataAndDescriptorOnQueue) \
    SET(GetTransmitResourceCountOnQueue, _VekDurmGetTransmitResourceCountOnQueue) \
    SET(GetReceiveResourceCountOnQueue, _VekDurmGetReceiveResourceCountOnQueue) \
    SET(TransmitDataAndDescriptorOnQueue, _VekDurmTransmitDataAndDescriptorOnQueue) \
    SET(ResetLink, VekDurmResetLink) \
    SET(GetLinkState, VekDurmGetLinkState) \
    SET(GetLinkSettings, VekDurmGetLinkSettings) \
    SET(GetFlowControlPauseTime, VekDurmGetFlowControlPauseTime) \
    SET(SetFlowControlPauseTime, VekDurmSetFlowControlPauseTime) \
    SET(GetLinkCapabilities, _VekDurmGetLinkCapabilities) \
    SET(HasLinkChanged, VekDurmHasLinkChanged) \
    SET(ReadAdapterMacAddress, VekDurmReadAdapterMacAddress) \
    SET(GetEepromSize, VekDurmGetEepromSize) \
    SET(ReadEeprom16, VekDurmReadEeprom16) \
    SET(WriteEeprom16, VekDurmWriteEeprom16) \
    SET(UpdateEepromChecksum, VekDurmUpdateEepromChecksum) \
    SET(CalculateEepromChecksum, VekDurmCalculateEepromChecksum) \
    SET(WriteEepromImage, VekDurmWriteEepromImage) \
    SET(WriteEepromImageToBuffer, _VekGenericWriteEepromImageToBuffer) \
    SET(GetFlashAddress, VekDurmGetFlashAddress) \
    EMPTY(GetFlashSize) \
    EMPTY(GetFlashChipId) \
    EMPTY(GetFlashChipIdString) \
    SET(ReadFlash32, VekMemReadFlash32) \
    SET(ReadFlash16, VekMemReadFlash16) \
    SET(ReadFlash8, VekMemReadFlash8) \
    SET(FlashWriteEnable, _VekDurmEnableFlashWrites) \
    SET(FlashWriteDisable, _VekDurmDisableFlashWrites) \
    SET(WriteFlash32, VekMemWriteFlash32) \
    SET(WriteFlash16, VekMemWriteFlash16) \
    SET(WriteFlash8, VekMemWriteFlash8) \
    SET(EraseFlashImage, VekGenericEraseFlashImage) \
    SET(WriteFlashImage, VekGenericWriteFlashImage) \
    EMPTY(GetFlashWritePercentage) \
    SET(VerifyFlash, _VekVerifyFlash) \
    SET(WriteFlashStatusRegister, _VekSerialFlashWriteStatusRegister) \
    SET(GetAdapterStatistics, VekDurmGetAdapterStatistics) \
    SET(ClearAdapterStatistics, VekDurmClearAdapterStatistics) \
    SET(UpdateTxRxStatistics, VekDurmUpdateTxRxStatistics) \
    SET(GetHwStatFailures, _VekDurmGetHwStatFailures) \
    SET(GetMediaType, _VekDurmGetMediaType) \
    SET(GetRxControlStructure, VekDurmGetRxControlStructure) \
    EMPTY(GetRxControlStructureForQueue) \
    SET(GetTxControlStructure, VekDurmGetTxControlStructure) \
    EMPTY(GetTxControlStructureForQueue) \
    SET(GetTxResourceAllocation, _VekDurmGetTxResourceAllocationAmount) \
    SET(GetRxResourceAllocation, _VekDurmGetRxResourceAllocationAmount) \
    SET(LoadPackets, _VekDurmLoadPackets) \
    SET(TransmitPackets, _VekDurmTransmitPackets) \
    SET(InitializeAdapterFunctions, _VekDurmInitAdapterFunctions) \
    SET(SetPhyDevice, _VekDurmSetPhyDevice) \
    SET(GetFifoSize, VekDurmGetFifoSize) \
    SET(ReadFifo32, _VekDurmReadFifo32) \
    SET(GetFifoRange, _VekDurmGetFifoRange) \
    SET(GetAdapterFamily, _VekDurmGetAdapterFamily) \
    SET(SetStoreBadPacket, _VekDurmSetStoreBadPacket)

// The initialiser as the slot's type has it (its device record untyped).
VEK_STATUS _VekDurmInitializeAdapterSlot(VEK_DEVICE_LOCATION Location, void *Device, VEK_ADAPTER_HANDLE *Handle,
                                         UINT32 InitFlags) {
    // The slot's signature carries the device as void *, which would not match the initialiser's
    // VEK_DEVICE * parameter in the row's type check. The cast restores the type, so the pointer
    // passed through the slot must really be that of a VEK_DEVICE.
    return _VekDurmInitializeAdapter(Location, static_cast<VEK_DEVICE *>(Device), Handle, InitFlags);
}

#define ROW_SET(name, fn) {DURM_SLOT_OF(VekFunc##name), DURM_ERASE(name, fn), nullptr, #name, nullptr},
// The arguments arrive port first, then memory, while SlotRow holds Memory first, so they are
// swapped here. Swapping them in a MODE row instead would still compile, as both have the member's
// type, but would invert the choice.
#define ROW_MODE(name, port, memory) \
    {DURM_SLOT_OF(VekFunc##name), DURM_ERASE(name, memory), DURM_ERASE(name, port), #name, nullptr},
#define ROW_EMPTY(name) {DURM_SLOT_OF(VekFunc##name), nullptr, nullptr, #name, nullptr},
// The helper macros are expanded here, so the functions named in the list need to be declared only
// before this point.
const SlotRow kSlotMap[] = {DURM_SLOT_ROWS(ROW_SET, ROW_MODE, ROW_EMPTY)};

#define SLOT_1(name, ...) DURM_SLOT_OF(VekFunc##name),
// A second expansion keeps just the slot numbers. The casts in kSlotMap are not allowed in a
// constant expression, whereas these plain offsets are, which lets the checks below run at compile
// time.
constexpr UINT16 kSlots[] = {DURM_SLOT_ROWS(SLOT_1, SLOT_1, SLOT_1)};
#define SLOT_0(...)
#define EMPTY_1(name) 1 +
// Each EMPTY row contributes "1 +" and the other rows nothing; the final 0 completes the last
// addition.
constexpr UINT32 kEmptied = DURM_SLOT_ROWS(SLOT_0, SLOT_0, EMPTY_1) 0;

#undef ROW_SET
#undef ROW_MODE
#undef ROW_EMPTY
#undef SLOT_1
#undef EMPTY_1
#undef SLOT_0
#undef DURM_SLOT_ROWS
#undef DURM_ERASE
#undef DURM_SLOT_OF

constexpr UINT32 kRowCount = sizeof kSlots / sizeof kSlots[0];
// Both arrays come from the same list, so a difference would mean that one of the row macros drops
// or adds an entry.
static_assert(kRowCount == sizeof kSlotMap / sizeof kSlotMap[0]);

// Each slot must be strictly greater than the one before, so 3, 3 fails as a duplicate and 4, 3 as
// out of order. A gap such as 3, 5 passes, so this check does not notice a member left out of the
// list.
constexpr bool InSlotOrder() {
    for (UINT32 i = 1; i < kRowCount; ++i) {
        if (kSlots[i] <= kSlots[i - 1]) return false;
    }
    return true;
}
// The rows in the table's member order, each member once: 78 with a function, 10 emptied.
static_assert(InSlotOrder());
// Adding or removing a row, or turning a SET into an EMPTY, means updating these numbers too.
static_assert(kRowCount == 88 && kEmptied == 10);

}  // namespace

// Views the operations table as an array of pointers and writes one entry per row, so Adapter must
// point to a valid structure. A member without a row keeps its earlier value. The function also
// has its own row, so the table can be refilled through itself with another Mode.
void _VekDurmInitAdapterFunctions(_VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Mode) {
    AnyFunction *slots = reinterpret_cast<AnyFunction *>(&Adapter->NdiFunctions);
    for (const SlotRow &row : kSlotMap) {
        // The && binds before the ?:, so Port needs both the mode bit and a non-null pointer. With
        // Mode 0x4, ReadMacRegister32 gets VekDurmReadMacRegisterIo32 while StartAdapter still
        // gets its single function; with Mode 0 both take Memory.
        slots[row.Slot] = (Mode & kModePorts) != 0 && row.Port != nullptr ? row.Port : row.Memory;
    }
}
