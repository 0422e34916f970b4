// The switch-host-interface adapter layer's operations table as one table of rows, every row stored
// unconditionally: the module's function of the slot's name, the core's generic functions where the family has
// nothing of its own, and the private slot of the original ETrack id.
#include <iterator>

#include "module6.h"
#include "vadre_flash.h"
#include "vadre_i.h"
#include "vadre_rings.h"
#include "vekflashimage.h"
#include "vekgeneric.h"

namespace {

// A common type for storing functions of different signatures. Converting a function pointer to
// another function type and back is well defined, but calling it through the wrong type is not;
// calls therefore have to go through the table's typed members and never through this type.
typedef void (*AnyFunction)();

// One assignment to the operations table, kept as data: which slot, which function, the slot's
// name as text, and whether the assignment is held back.
struct SlotRow {
    // Counts in pointers and not bytes, so it can index the table directly once that is viewed as
    // an array.
    UINT16 Slot;
    AnyFunction Function;
    const CHAR *Member;
    // Null means the row is installed. A row with text here stays in the map but is passed over by
    // the filler. SET writes null, so each row made with it is installed.
    const CHAR *Pending;
};

// Only a function of exactly the member's signature converts.
template <typename Slot>
constexpr AnyFunction Erase(Slot Function) {
    // SET names the Slot type explicitly, so it is not deduced from the argument; the function
    // must convert to the member's own type before the cast removes that type. With deduction, a
    // function of any signature would pass. A reinterpret_cast is not a constant expression, so
    // the map built through it can be const but not constexpr.
    return reinterpret_cast<AnyFunction>(Function);
}

// Turns a member's byte offset into an index. With 8-byte pointers a member at byte 24 gives 24 /
// 8 = 3. This holds as long as everything before the member takes a whole number of pointers.
#define VADRE_SLOT_OF(member) static_cast<UINT16>(offsetof(VEK_NDI_FUNCTION_TABLE, member) / sizeof(void *))
// SET(StartAdapter, f) takes both the slot index and the required signature from
// VekFuncStartAdapter, so the two cannot disagree, and records the text "StartAdapter" without the
// prefix. A misspelled name fails to compile because the table has no such member.
#define SET(name, fn) \
    {VADRE_SLOT_OF(VekFunc##name), Erase<decltype(VEK_NDI_FUNCTION_TABLE::VekFunc##name)>(fn), #name, nullptr}

// The order of rows is free, because each carries its own index. If two rows named the same slot,
// the later one would win, since the filler writes them in order. A slot without a row keeps
// whatever value it had before the filler ran.
const SlotRow kSlotMap[] = {
    // The slots that take the module function of the same name.
    SET(InitializeAdapter, _VekVadreInitializeAdapter),
    SET(ReleaseAdapter, _VekVadreReleaseAdapter),
    SET(StartAdapter, _VekVadreStartAdapter),
    SET(StopAdapter, _VekVadreStopAdapter),
    SET(ResetAdapter, _VekVadreResetAdapter),
    SET(ResetPhy, _VekVadreResetPhy),
    SET(GetRegisterSetAddress, _VekVadreGetRegisterSetAddress),
    SET(ReadMacRegister32, _VekVadreReadMacRegister32),
    SET(WriteMacRegister32, _VekVadreWriteMacRegister32),
    SET(GetMsixMemorySize, _VekVadreGetMsixMemorySize),
    SET(GetPhyId, _VekVadreGetPhyId),
    SET(AllocateTransmitResources, _VekVadreAllocateTransmitResources),
    SET(AllocateReceiveResources, _VekVadreAllocateReceiveResources),
    SET(FreeTransmitResources, _VekVadreFreeTransmitResources),
    SET(FreeReceiveResources, _VekVadreFreeReceiveResources),
    SET(DisableRxQueue, _VekVadreDisableRxQueue),
    SET(SetTransmitUnit, _VekVadreSetTransmitUnit),
    SET(SetReceiveUnit, _VekVadreSetReceiveUnit),
    SET(SetInterrupts, _VekVadreSetInterrupts),
    SET(TransmitDataOnQueue, _VekVadreTransmitDataOnQueue),
    SET(TransmitDataOnQueueAndConfirm, _VekVadreTransmitDataOnQueueAndConfirm),
    SET(TransmitDataAndDescOnQueueAndConfirm, _VekVadreTransmitDataAndDescOnQueueAndConfirm),
    SET(TransmitDescriptorOnQueue, _VekVadreTransmitDescriptorOnQueue),
    SET(ReceiveDataOnQueue, _VekVadreReceiveDataOnQueue),
    SET(ReceiveDataAndDescriptorOnQueue, _VekVadreReceiveDataAndDescriptorOnQueue),
    SET(GetTransmitResourceCountOnQueue, _VekVadreGetTransmitResourceCountOnQueue),
    SET(GetReceiveResourceCountOnQueue, _VekVadreGetReceiveResourceCountOnQueue),
    SET(TransmitDataAndDescriptorOnQueue, _VekVadreTransmitDataAndDescriptorOnQueue),
    SET(GetTxMode, _VekVadreGetTxMode),
    SET(SetTxMode, _VekVadreSetTxMode),
    SET(SetRxDescriptorType, _VekVadreSetRxDescriptorType),
    SET(GetRxDescriptorType, _VekVadreGetRxDescriptorType),
    SET(SetResourceCalculationMethod, _VekVadreSetResourceCalculationMethod),
    SET(GetSupportedResourceMethods, _VekVadreGetSupportedResourceMethods),
    SET(ResetLink, _VekVadreResetLink),
    SET(GetLinkState, _VekVadreGetLinkState),
    SET(GetLinkSettings, _VekVadreGetLinkSettings),
    SET(GetLinkCapabilities, _VekVadreGetLinkCapabilities),
    SET(HasLinkChanged, _VekVadreHasLinkChanged),
    SET(ReadAdapterMacAddress, _VekVadreReadAdapterMacAddress),
    SET(ReadETrackId, _VekVadreReadETrackId),
    SET(WriteETrackId, _VekVadreWriteETrackId),
    SET(GetFlashSize, _VekVadreGetFlashSize),
    SET(GetFlashChipId, _VekVadreGetFlashChipId),
    SET(GetFlashInfoStructure, _VekVadreGetFlashInfoStructure),
    SET(IsFlashModuleSupported, _VekVadreIsFlashModuleSupported),
    SET(GetFlashModuleSize, _VekVadreGetFlashModuleSize),
    SET(GetFlashModuleSizeFromBuffer, _VekVadreGetFlashModuleSizeFromBuffer),
    SET(GetModuleFromComboImage, _VekVadreGetModuleFromComboImage),
    SET(GetFlashModuleOffset, _VekVadreGetFlashModuleOffset),
    SET(ReadFlash32, _VekVadreReadFlash32),
    SET(ReadFlash16, _VekVadreReadFlash16),
    SET(ReadFlash8, _VekVadreReadFlash8),
    SET(ReadFlashImage, _VekVadreReadFlashImage),
    SET(ReadFlashModule, _VekVadreReadFlashModule),
    SET(FlashWriteEnable, _VekVadreFlashWriteEnable),
    SET(FlashWriteDisable, _VekVadreFlashWriteDisable),
    SET(WriteFlash32, _VekVadreWriteFlash32),
    SET(WriteFlash16, _VekVadreWriteFlash16),
    SET(WriteFlash8, _VekVadreWriteFlash8),
    SET(EraseFlashImage, _VekVadreEraseFlashImage),
    SET(EraseFlashRegion, _VekVadreEraseFlashRegion),
    SET(UpdateFlashModule, _VekVadreUpdateFlashModule),
    SET(WriteFlashImage, _VekVadreWriteFlashImage),
    SET(WriteFlashImageEx, _VekVadreWriteFlashImageEx),
    SET(WriteFlashRegion, _VekVadreWriteFlashRegion),
    SET(WriteFlashRegionEx, _VekVadreWriteFlashRegionEx),
    SET(WriteSharedFlashImageEx, _VekVadreWriteSharedFlashImageEx),
    SET(AcquireFlashOwnership, _VekVadreAcquireFlashOwnership),
    SET(ReleaseFlashOwnership, _VekVadreReleaseFlashOwnership),
    SET(VerifyNvm, _VekVadreVerifyNvm),
    SET(VerifyNvmModule, _VekVadreVerifyNvmModule),
    SET(ValidateImageForUpdate, _VekVadreValidateImageForUpdate),
    SET(GetAdapterStatistics, _VekVadreGetAdapterStatistics),
    SET(ClearAdapterStatistics, _VekVadreClearAdapterStatistics),
    SET(UpdateTxRxStatistics, _VekVadreUpdateTxRxStatistics),
    SET(GetHwStatFailures, _VekVadreGetHwStatFailures),
    SET(GetMediaType, _VekVadreGetMediaType),
    SET(GetRxControlStructure, _VekVadreGetRxControlStructure),
    SET(GetRxControlStructureForQueue, _VekVadreGetRxControlStructureForQueue),
    SET(GetTxControlStructure, _VekVadreGetTxControlStructure),
    SET(GetTxControlStructureForQueue, _VekVadreGetTxControlStructureForQueue),
    SET(SetCurrentTxQueue, _VekVadreSetCurrentTxQueue),
    SET(SetCurrentRxQueue, _VekVadreSetCurrentRxQueue),
    SET(GetCurrentTxQueue, _VekVadreGetCurrentTxQueue),
    SET(GetCurrentRxQueue, _VekVadreGetCurrentRxQueue),
    SET(GetTxQueueCount, _VekVadreGetTxQueueCount),
    SET(GetRxQueueCount, _VekVadreGetRxQueueCount),
    SET(IsQueueEnabled, _VekVadreIsQueueEnabled),
    SET(LoadPackets, _VekVadreLoadPackets),
    SET(TransmitPackets, _VekVadreTransmitPackets),
    SET(CalculateMaxPacketSize, _VekVadreCalculateMaxPacketSize),
    SET(GetPepNumber, _VekVadreGetPepNumber),
    SET(ReadPepNumber, _VekVadreReadPepNumber),
    SET(SetOffloadMode, _VekVadreSetOffloadMode),
    SET(IsVlanIdEnabled, _VekVadreIsVlanIdEnabled),
    SET(SetupVlanFiltering, _VekVadreSetupVlanFiltering),
    SET(GetAdapterMsiXInterruptMask, _VekVadreGetAdapterMsiXInterruptMask),
    SET(IsRscCapable, _VekVadreIsRscCapable),
    SET(GetAdapterFamily, _VekVadreGetAdapterFamily),
    SET(SetStoreBadPacket, _VekVadreSetStoreBadPacket),
    SET(UpdatePacketContextInfo, _VekVadreUpdatePacketContextInfo),
    SET(GetTransmitDescriptorCountOnQueue, _VekVadreGetTransmitDescriptorCountOnQueue),
    SET(SetPromiscuousMode, _VekVadreSetPromiscuousMode),
    SET(SetMacAddress, _VekVadreSetMacAddress),
    SET(GetRssHwSpecs, _VekVadreGetRssHwSpecs),
    SET(GetQueueFromRDTable, _VekVadreGetQueueFromRDTable),
    SET(GetLinkMode, _VekVadreGetLinkMode),
    SET(SetLinkMode, _VekVadreSetLinkMode),
    SET(GetEepromVersion, _VekVadreGetEepromVersion),
    // The slots served by a function of another name.
    SET(InitializeAdapterFunctions, _VekVadreInitAdapterFunctions),
    SET(GetMsiXCapabilities, _VekGenericGetMsiXCapabilities),
    SET(ReadMsixMemory32, _VekGenericReadMsixMemory32),
    SET(WriteMsixMemory32, _VekGenericWriteMsixMemory32),
    SET(GetSupportedLinkModes, _VekVadreGetSupportedLinkMode),
    SET(InitializeOffloadCapabilities, _VekVadreInitOffloadCapabilities),
    SET(GetTxResourceAllocation, _VekVadreGetTxResourceAllocationAmount),
    SET(GetRxResourceAllocation, _VekVadreGetRxResourceAllocationAmount),
    SET(GetFlashModulePointerOffset, _VekVadreGetFlashModulePointer),
    SET(UpdateEepromChecksum, _VekVadreUpdateNvmChecksums),
    SET(ValidateEepromChecksum, _VekVadreValidateNvmChecksums),
    SET(UpdateFlashModuleChecksum, _VekVadreUpdateModuleChecksum),
    SET(VerifyFlash, _VekVerifyFlash),
    SET(WriteFlashStatusRegister, _VekVadreWriteStatusRegister),
    // The NVM's LAN address: the PEP's entry of the serial-numbers module (the family has no EEPROM words).
    SET(ReadMacAddressFromEeprom, _VekVadreReadMacAddressFromEeprom),
};

#undef SET
#undef VADRE_SLOT_OF

// Compares the number of rows, so adding or removing one means changing this number on purpose. It
// does not compare names, so a row exchanged for another passes.
static_assert(std::size(kSlotMap) == 125, "the family's 124 slots and the LAN-address slot");

}  // namespace

// Writes the public table from the map and then the one private slot. It is itself the
// InitializeAdapterFunctions row, so running it also stores its own address, and its signature
// must keep the unnamed second argument that the slot requires.
void _VekVadreInitAdapterFunctions(VEK_ADAPTER_STRUCTURE *Adapter, UINT32) {
    // Views the embedded table as an array of function pointers, the same view in which
    // VADRE_SLOT_OF computed the indexes. Both depend on the table's members being pointer-sized.
    auto *slots = reinterpret_cast<AnyFunction *>(&Adapter->NdiFunctions);
    for (const SlotRow &row : kSlotMap) {
        // A held-back row writes nothing, not even null, so the slot's earlier value stays in
        // force.
        if (row.Pending == nullptr) slots[row.Slot] = row.Function;
    }
    // This slot lies in the private record's own table, outside the one that kSlotMap indexes, so
    // it is assigned by name and checked by type. Without a private record it is skipped and the
    // public table is still complete; the record must therefore be attached before this call for
    // the slot to be set.
    if (Adapter->Private != nullptr) Adapter->Private->NdiFunctions._VekFuncGetOriginalETrackIdOffset = _VekVadreGetOriginalETrackIdOffset;
}

// Hands the map to the core's lister, together with storage for the result. That storage is
// static, so it outlives the call and is shared by all callers and adapters, not made anew for
// each.
const VEK_PENDING_SLOT *_VekVadrePendingSlots(UINT32 *Count) {
    // Sized for the whole map, so there is room even if each row were held back.
    static VEK_PENDING_SLOT pending[std::size(kSlotMap)];
    static UINT32 count = 0;
    return _VekListPendingSlots(kSlotMap, pending, count, Count);
}
