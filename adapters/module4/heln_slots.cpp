// Adapter module 4: the operations-table filler as one table of rows, every row stored unconditionally. A row
// names its member and either the module's or the core's function (SET) or the name of a function whose code is
// not part of this build (PENDING): such a member stays empty, so the core answers "Not Implemented" for it.
#include <iterator>

#include "heln.h"
#include "vekflashimage.h"
#include "vekserialflash.h"
#include "vektxrx.h"

namespace {

// One common pointer type lets functions of many signatures sit in the same table. The type serves
// only for storage: a call must go through the member's real signature, which is why the pointers
// end up in the typed members of the operations table.
typedef void (*AnyFunction)();

// Slot is the member's index in the operations table counted in pointers, not its byte offset.
// Pending decides whether a row is stored: null means that Function is used, anything else makes
// the filler pass the row over.
struct SlotRow {
    UINT16 Slot;
    AnyFunction Function;
    const CHAR *Member;
    const CHAR *Pending;
};

// Only a function of exactly the member's signature converts.
template <typename Slot>
constexpr AnyFunction Erase(Slot Function) {
    // The template argument is given explicitly by SET, so the compiler checks the function
    // against the member's type before the cast drops that type. Letting the argument be deduced
    // would accept a function of any signature.
    return reinterpret_cast<AnyFunction>(Function);
}

// Divides the member's byte offset by the size of a pointer: with 8-byte pointers, offset 24
// becomes slot 3. This holds only while what comes before the member in VEK_NDI_FUNCTION_TABLE is
// made up of pointer-sized members.
#define HELN_SLOT_OF(member) static_cast<UINT16>(offsetof(VEK_NDI_FUNCTION_TABLE, member) / sizeof(void *))
#define SET(name, fn) \
    {HELN_SLOT_OF(VekFunc##name), Erase<decltype(VEK_NDI_FUNCTION_TABLE::VekFunc##name)>(fn), #name, nullptr}
// Function is null here and the name goes into Pending, the reverse of SET, so the filler leaves
// the member as it found it.
#define PENDING(name, fn) {HELN_SLOT_OF(VekFunc##name), nullptr, #name, fn}

// The order of rows does not matter for distinct members, since each row carries its own slot. If
// two rows named the same member, the later one would win, because the filler walks the map from
// top to bottom.
const SlotRow kSlotMap[] = {
    SET(InitializeAdapter, _VekHelnInitializeAdapter),
    SET(ReleaseAdapter, _VekHelnReleaseAdapter),
    SET(StartAdapter, _VekHelnStartAdapter),
    SET(StopAdapter, _VekHelnStopAdapter),
    SET(ResetAdapter, _VekHelnResetAdapter),
    SET(GetRegisterSetAddress, _VekHelnGetRegisterSetAddress),
    SET(ReadMacRegister32, _VekHelnReadMacRegister32),
    SET(WriteMacRegister32, _VekHelnWriteMacRegister32),
    SET(GetPhyAddress, _VekHelnGetPhyAddress),
    SET(GetPhyId, _VekHelnGetPhyId),
    SET(ReadPhyRegister16, _VekHelnReadPhyRegister16),
    SET(ReadPhyRegister16Ex, _VekHelnReadPhyRegister16Ex),
    SET(WritePhyRegister16, _VekHelnWritePhyRegister16),
    SET(WritePhyRegister16Ex, _VekHelnWritePhyRegister16Ex),
    SET(AllocateTransmitResources, _VekHelnAllocateTransmitResources),
    SET(AllocateReceiveResources, _VekHelnAllocateReceiveResources),
    SET(FreeTransmitResources, _VekHelnFreeTransmitResources),
    SET(FreeReceiveResources, _VekHelnFreeReceiveResources),
    SET(SetTransmitUnit, _VekHelnSetTransmitUnit),
    SET(SetReceiveUnit, _VekHelnSetReceiveUnit),
    SET(TransmitDataOnQueue, _VekHelnTransmitDataOnQueue),
    SET(TransmitDataOnQueueAndConfirm, _VekHelnTransmitDataOnQueueAndConfirm),
    SET(ReceiveDataOnQueue, _VekHelnReceiveDataOnQueue),
    SET(GetTransmitResourceCountOnQueue, _VekGetTransmitResourceCountOnQueue),
    SET(GetReceiveResourceCountOnQueue, _VekHelnGetReceiveResourceCountOnQueue),
    SET(ResetLink, _VekHelnResetLink),
    SET(GetLinkState, _VekHelnGetLinkState),
    SET(GetLinkSettings, _VekHelnGetLinkSettings),
    SET(GetLinkCapabilities, _VekHelnGetLinkCapabilities),
    SET(HasLinkChanged, _VekHelnHasLinkChanged),
    SET(ReadAdapterMacAddress, _VekHelnReadAdapterMacAddress),
    SET(GetEepromSize, _VekHelnGetEepromSize),
    SET(ReadEeprom16, _VekHelnReadEeprom16),
    SET(WriteEeprom16, _VekHelnWriteEeprom16),
    SET(UpdateEepromChecksum, _VekHelnUpdateEepromSwChecksum),
    SET(CalculateEepromChecksum, _VekHelnCalculateEepromSwChecksum),
    SET(WriteEepromImage, _VekHelnWriteEepromImage),
    SET(WriteEepromImageToBuffer, _VekHelnWriteEepromImageToBuffer),
    SET(GetFlashSize, _VekHelnGetFlashSize),
    SET(GetFlashChipId, _VekHelnGetFlashChipId),
    SET(GetFlashChipIdString, _VekHelnGetFlashChipIdString),
    SET(ReadFlash32, _VekHelnReadFlash32),
    SET(ReadFlash16, _VekHelnReadFlash16),
    SET(ReadFlash8, _VekHelnReadFlash8),
    SET(ReadFlashImage, _VekHelnReadFlashImage),
    SET(EraseFlashImage, _VekHelnEraseEntireFlashImage),
    SET(WriteFlashImage, _VekHelnWriteFlashImage),
    SET(VerifyFlash, _VekVerifyFlash),
    SET(WriteFlashStatusRegister, _VekSerialFlashWriteStatusRegister),
    SET(GetAdapterStatistics, _VekHelnGetAdapterStatistics),
    SET(ClearAdapterStatistics, _VekHelnClearAdapterStatistics),
    SET(UpdateTxRxStatistics, _VekHelnUpdateTxRxStatistics),
    SET(SetCurrentTxQueue, _VekHelnSetCurrentTxQueue),
    SET(SetCurrentRxQueue, _VekHelnSetCurrentRxQueue),
    SET(GetTxQueueCount, _VekHelnGetTxQueueCount),
    SET(GetRxQueueCount, _VekHelnGetRxQueueCount),
    SET(GetTxResourceAllocation, _VekHelnGetTxResourceAllocationAmount),
    SET(LoadPackets, _VekHelnLoadPackets),
    SET(TransmitPackets, _VekHelnTransmitPackets),
    SET(InitializeAdapterFunctions, _VekHelnInitAdapterFunctions),
    SET(GetAdapterFamily, _VekHelnGetAdapterFamily),
    SET(GetTransmitDescriptorCountOnQueue, _VekHelnGetTransmitDescriptorCountOnQueue),
    SET(WriteMacAddressToEeprom, _VekHelnWriteMacAddressToEeprom),
    SET(WriteIndexedMacRegister32, _VekHelnWriteIndexedMacRegister32),
    SET(ReadIndexedMacRegister32, _VekHelnReadIndexedMacRegister32),
    // The station address as stored, so that callers of the NVM address do not fall to the generic words 0-2
    // (the layout word here).
    SET(ReadMacAddressFromEeprom, _VekHelnReadMacAddressFromEeprom),
};

#undef SET
#undef PENDING
#undef HELN_SLOT_OF

// The static_assert below stops the build when a row is dropped or added without changing the
// expected number. It checks only the count, so a duplicate row that replaces a lost one would
// pass.
constexpr UINT32 kRowCount = sizeof kSlotMap / sizeof kSlotMap[0];
static_assert(kRowCount == 66, "the 65 slots of the family and the station-address slot");

}  // namespace

// Views the table as a plain array of pointers and writes each row at its slot. Members without a
// row are not touched, so whatever they held before the call stays. The function is itself a row
// of the map and therefore stores its own address too.
void _VekHelnInitAdapterFunctions(VEK_ADAPTER_STRUCTURE *Adapter, UINT32) {
    auto *slots = reinterpret_cast<AnyFunction *>(&Adapter->NdiFunctions);
    for (const SlotRow &row : kSlotMap) {
        if (row.Pending == nullptr) slots[row.Slot] = row.Function;
    }
}

// The array has room for the whole map, so it would suffice even if every row were pending. Both
// statics outlive the call, which keeps the returned list valid for the caller and hands the same
// storage to the helper on each call.
const HELN_PENDING_SLOT *_VekHelnPendingSlots(UINT32 *Count) {
    static VEK_PENDING_SLOT pending[std::size(kSlotMap)];
    static UINT32 count = 0;
    return _VekListPendingSlots(kSlotMap, pending, count, Count);
}
