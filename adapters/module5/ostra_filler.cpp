// Adapter module 5: the operations-table filler, written as one table of rows. Each row has a condition on the
// adapter and the slots it stores; rows are applied in order, so a later row overwrites an earlier store of the
// same slot. Every run starts from empty tables, so the last run of a bring-up decides what the adapter keeps.
// Functions whose code is not part of this build are not stored: their slots stay empty and the core answers
// for them ("Not Implemented" or the call's default).
#include <cstring>

#include "module5.h"
#include "ostra_devids.h"
#include "ostra_flashmap.h"
#include "ostra_reset.h"
#include "ostra_txrx.h"
#include "ostra_vf.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekos.h"
#include "vekflashimage.h"
#include "vekflsw.h"
#include "vekphyflash.h"
#include "vekserialflash.h"
#include "vektxrx.h"

namespace {

// Applies turns each value into yes or no from the adapter's state, the driverless mode and the
// run's flags. Several can hold at once: a first-generation adapter with the flash flag, debug
// mode on and an NVM that is not blank meets FlashAccess, FlashWritable and FlashModules together,
// and the order of the rows settles which store stays.
enum class Condition {
    // A row with this condition overwrites whatever stands before it, so its place matters as much
    // as any other's. The common PHY row, for example, has to stay above the Aquantia and Cortina
    // rows, or it would put the general ownership and register functions back over theirs.
    Always,
    // Its row must follow the first one, because it replaces the two MAC register functions stored
    // there. With the rows swapped, the memory-mapped pair would win even when the flag is set.
    ConfigSpace,     // the flags argument asks for registers through PCI configuration space
    // This can never hold together with BaseDriverOpen, since one needs driverless mode off and
    // the other needs it on. The two NVM configuration rows therefore never compete for their five
    // slots, and in driverless mode without an open descriptor both are skipped and those slots
    // stay empty.
    AdminQueue,      // InitFlags non-zero and not driverless
    // Driverless mode plays no part here, so the direct flash readers are stored there too. The
    // FlashBaseDriver row further down then replaces most of them when the operating system's
    // driver is open.
    FlashAccess,     // InitFlags has the flash flag
    // Reading slots need nothing more than this flag. The by-index address write and the checksum
    // update also depend on the state of the NVM, so they sit in rows of their own under
    // EepromWritable and EepromBlank.
    Eeprom,          // InitFlags has the EEPROM flag
    SystemOnChip,    // the second generation, inside a system-on-chip
    // The condition this adds to is the EEPROM flag, not the system-on-chip named just above. It
    // is the counterpart of EepromBlank: both rows fill the same two slots, and at most one of
    // them is expected to apply in a run. Without an adapter interface neither does.
    EepromWritable,  // and the NVM is not blank
    // This also builds on the EEPROM flag and does not ask whether the NVM is blank. Its first row
    // comes after the EepromWritable and EepromBlank rows, so the checksum update that goes
    // through the base driver replaces either of theirs, while their by-index address write stays.
    EepromBaseDriver,  // and driverless with the operating system's driver open
    // Its rows must stay below those of FlashAccess, FlashWritableSoc and FlashModules. They take
    // over slots such as the flash size, the flash reads and the module update, which would
    // otherwise keep the functions stored by those earlier rows.
    FlashBaseDriver,   // the flash flag, driverless with the operating system's driver open
    // ---- flash access modes and image writes
    EepromBlank,       // the EEPROM flag and a blank NVM
    // With debug mode on and an NVM that is not blank, FlashModules holds as well. The shared
    // image write is then stored twice: first as _VekOstraWriteFlashImageEx here, then as
    // _VekOstraWriteSharedFlashImageEx by the later module-update row, which is the one that
    // stays.
    FlashWritable,     // the flash flag, a blank NVM or debug mode, first generation
    // An adapter without an interface does not count as "not blank": its NVM state is unknown, so
    // the module slots are left empty until a run in which the interface is present.
    FlashModules,      // the flash flag and the NVM not blank
    // Its row replaces the flash size from the FlashAccess row and adds the image erase and write
    // functions. The 8, 16 and 32-bit flash writes and the region functions come from the
    // FlashWritable row, which does not apply on this MAC type, so those slots stay empty here.
    FlashWritableSoc,  // the flash flag, a blank NVM or debug mode, the system-on-chip
    // ---- end of flash access modes and image writes
    // ---- NVM configuration
    BaseDriverOpen,    // driverless with the operating system's driver open
    // ---- end of NVM configuration
    AquantiaPhy,       // the device ids of an external PHY of the Aquantia kind (with its own flash)
    // Besides filling the PHY EEPROM slots, its row swaps the PHY address, firmware version and
    // 16-bit register functions of the common PHY row for I2C ones. The Ex register functions of
    // the common row are left as they are.
    CortinaPhy,        // the device id of an external PHY of the Cortina kind (with its own EEPROM)
    // Its row stands last in the table because it replaces the line loopback stored by the link
    // row. Moved above that row, the general loopback would come back for these devices.
    EjkPhy,            // the device ids of the Ejk external PHY (with its own EEPROM)
};

using SlotStore = void (*)(VEK_ADAPTER_STRUCTURE &Adapter);
// Builds one store as a lambda without captures, which is what lets it convert to the plain
// SlotStore pointer. Member and function are fixed at compile time, so a function whose signature
// does not fit the slot is rejected by the compiler instead of failing when it is called.
#define VEK_SLOT(member, function) [](VEK_ADAPTER_STRUCTURE &a) { a.NdiFunctions.member = function; }

#define VEK_EMPTY_SLOT(member) [](VEK_ADAPTER_STRUCTURE &a) { a.NdiFunctions.member = nullptr; }
// The same for the table behind Private, which may not exist yet. The null test sits inside the
// store, so a row can mix both kinds: with Private null, the queue row still fills its public
// slots and just skips its enable and disable functions. A later run with Private present is
// needed to fill those.
#define VEK_PRIVATE_SLOT(member, function) \
    [](VEK_ADAPTER_STRUCTURE &a) {          \
        if (a.Private != nullptr) a.Private->NdiFunctions.member = function; \
    }

// The longest row, the one with the offloads and time synchronisation, uses all 24 places, and the
// virtual-function row uses 22. Adding a store to the longest row means raising this number first,
// since surplus initialisers do not compile.
constexpr UINT32 kMaxStores = 24;
// A plain aggregate, so each row can be written as nested braces. The order of the members is part
// of that notation: the condition comes first, then the list of stores.
struct FillerRow {
    Condition When;
    // Places a row does not name are null, and the filler skips them. A row with a single store,
    // such as the one for the flash programming mode, therefore carries 23 null entries. An entry
    // need not store a slot: the PHY rows begin with one that sets PhyInfo.NvmType.
    SlotStore Stores[kMaxStores];
};

// Every slot of the family's table is stored; left empty as the table has them: row 22's sending and receiving of
// VF admin commands.
const FillerRow Global_OstraFillerRows[] = {
    {Condition::Always,
     {VEK_SLOT(VekFuncInitializeAdapterFunctions, _VekOstraInitAdapterFunctions),
      VEK_SLOT(VekFuncInitializeAdapter, _VekOstraInitializeAdapter),
      VEK_SLOT(VekFuncReleaseAdapter, _VekOstraReleaseAdapter),
      VEK_SLOT(VekFuncGetRegisterSetAddress, _VekOstraGetRegisterSetAddress),
      VEK_SLOT(VekFuncReadMacRegister32, _VekOstraReadMacRegister32),
      VEK_SLOT(VekFuncWriteMacRegister32, _VekOstraWriteMacRegister32),
      VEK_SLOT(VekFuncGetAdapterFamily, _VekOstraGetAdapterFamily),
      VEK_SLOT(VekFuncGetMsixMemorySize, _VekOstraGetMsixMemorySize),
      VEK_SLOT(VekFuncReadMsixMemory32, _VekGenericReadMsixMemory32),
      VEK_SLOT(VekFuncWriteMsixMemory32, _VekGenericWriteMsixMemory32),
      VEK_SLOT(VekFuncGetQueueFromRDTable, _VekOstraGetQueueFromRDTable),
      VEK_SLOT(VekFuncGetLanPort, _VekOstraGetLanPort),
      VEK_SLOT(VekFuncWriteFlashStatusRegister, _VekSerialFlashWriteStatusRegister),
      VEK_SLOT(VekFuncGetFirmwareStatus, _VekOstraGetFirmwareStatus),
      VEK_SLOT(VekFuncGetFirmwareVersion, _VekOstraGetFirmwareVersion),
      VEK_SLOT(VekFuncToggleAdapterLed, _VekOstraToggleAdapterLed),
      VEK_SLOT(VekFuncBlinkAdapterLeds, _VekOstraBlinkAdapterLeds),
      VEK_SLOT(VekFuncBlinkAdapterLed, _VekOstraBlinkAdapterLeds)}},
    {Condition::ConfigSpace,
     {VEK_SLOT(VekFuncReadMacRegister32, _VekGenericReadMacRegister32Pci),
      VEK_SLOT(VekFuncWriteMacRegister32, _VekGenericWriteMacRegister32Pci),
      VEK_SLOT(VekFuncIsPciCsrSupported, _VekOstraIsPciCsrSupported)}},
    {Condition::AdminQueue,
     {VEK_SLOT(VekFuncVekInitializeAdminQ, _VekOstraInitializeAdminQ),
      VEK_SLOT(VekFuncVekShutdownAdminQ, _VekOstraShutdownAdminQ),
      VEK_SLOT(VekFuncVekSendAdminQCmd, _VekOstraSendAdminQCmd),
      VEK_SLOT(VekFuncVekClearSendAdminQ, _VekOstraClearSendAdminQ),
      VEK_SLOT(VekFuncVekReceiveAdminQCmd, _VekOstraReceiveAdminQCmd),
      VEK_SLOT(VekFuncAddUdpTunnel, _VekOstraAddUdpTunnel), VEK_SLOT(VekFuncDelUdpTunnel, _VekOstraDelUdpTunnel)}},
    {Condition::AdminQueue,
     {VEK_SLOT(VekFuncReadAltRam32, _VekOstraReadAltRam32), VEK_SLOT(VekFuncReadAltRam, _VekOstraReadAltRam),
      VEK_SLOT(VekFuncWriteAltRam32, _VekOstraWriteAltRam32), VEK_SLOT(VekFuncWriteAltRam, _VekOstraWriteAltRam),
      VEK_SLOT(VekFuncGetAltRamSize, _VekOstraGetAltRamSize)}},
    {Condition::Eeprom,
     {VEK_SLOT(VekFuncGetEepromSize, _VekOstraGetShadowRamSize),
      VEK_SLOT(VekFuncValidateEepromChecksum, _VekOstraVerifyShadowRamSwChecksum),
      VEK_SLOT(VekFuncGetEepromVersion, _VekOstraGetEepromVersion),
      VEK_SLOT(VekFuncReadMacAddressFromEeprom, _VekOstraReadMacAddressFromEeprom),
      VEK_SLOT(VekFuncWriteMacAddressToEeprom, _VekOstraWriteMacAddressToEeprom),
      VEK_SLOT(VekFuncReadETrackId, _VekOstraReadETrackId), VEK_SLOT(VekFuncWriteETrackId, _VekOstraWriteETrackId),
      VEK_SLOT(VekFuncWriteEeprom16, _VekOstraWriteShadowRam16), VEK_SLOT(VekFuncReadEeprom16, _VekOstraReadShadowRam16),
      VEK_SLOT(VekFuncReadEepromBuffer16, _VekOstraReadShadowRamBuffer16),
      VEK_SLOT(VekFuncCalculateEepromChecksum, _VekOstraCalculateShadowRamSwChecksum),
      VEK_SLOT(VekFuncReadMacAddressFromEepromByIndex, _VekOstraReadMacAddressByIndex),
      VEK_SLOT(VekFuncReadPartNumberString, _VekOstraReadPartNumberString)}},
    {Condition::EepromWritable,
     {VEK_SLOT(VekFuncWriteMacAddressToEepromByIndex, _VekOstraWriteMacAddressByIndex),
      VEK_SLOT(VekFuncUpdateEepromChecksum, _VekOstraUpdateShadowRamSwChecksum)}},
    {Condition::Eeprom,
     {VEK_SLOT(VekFuncIsEepromWordPointer, _VekOstraIsShadowRamWordAPointer),
      VEK_SLOT(VekFuncWriteEepromImage, _VekOstraWriteShadowRamImage),
      VEK_SLOT(VekFuncWriteEepromImageToBuffer, _VekOstraWriteShadowRamImageToBuffer),
      VEK_SLOT(VekFuncWriteSharedEepromImage, _VekOstraWriteSharedShadowRamImage)}},
    {Condition::EepromBlank,
     {VEK_SLOT(VekFuncWriteMacAddressToEepromByIndex, _VekOstraBlankFlashWriteMacAddressByIndex),
      VEK_SLOT(VekFuncUpdateEepromChecksum, _VekOstraBlankFlashUpdateChecksum)}},
    {Condition::EepromBaseDriver,
     {VEK_SLOT(VekFuncReadMacAddressFromEepromByIndex, _VekOstraReadMacAddressByIndex),
      VEK_SLOT(VekFuncValidateEepromChecksum, _VekOstraVerifyShadowRamSwChecksum),
      VEK_SLOT(VekFuncCalculateEepromChecksum, _VekOstraCalculateShadowRamSwChecksum),
      VEK_SLOT(VekFuncWriteEeprom16, _VekOstraBaseDriverWriteEeprom16),
      VEK_SLOT(VekFuncReadEeprom16, _VekOstraBaseDriverReadEeprom16),
      VEK_SLOT(VekFuncReadEepromBuffer16, _VekOstraBaseDriverReadEepromBuffer16),
      VEK_SLOT(VekFuncUpdateEepromChecksum, _VekOstraBaseDriverUpdateEepromChecksum),
      VEK_SLOT(VekFuncWriteSharedEepromImage, _VekOstraBaseDriverWriteSharedEepromImage)}},
    {Condition::Always, {VEK_SLOT(VekFuncGetFlashProgrammingMode, _VekOstraGetFlashProgrammingMode)}},
    {Condition::FlashAccess,
     {VEK_SLOT(VekFuncGetFlashSize, _VekOstraGetFlashSize), VEK_SLOT(VekFuncGetFlashChipId, _VekOstraGetFlashChipId),
      VEK_SLOT(VekFuncGetFlashInfoStructure, _VekOstraGetFlashInfoStructure),
      VEK_SLOT(VekFuncAcquireFlashOwnership, _VekOstraAcquireFlashOwnership),
      VEK_SLOT(VekFuncReleaseFlashOwnership, _VekOstraReleaseFlashOwnership)}},
    {Condition::FlashAccess,
     {VEK_SLOT(VekFuncReadFlash32, _VekOstraReadFlash32), VEK_SLOT(VekFuncReadFlash16, _VekOstraReadFlash16),
      VEK_SLOT(VekFuncReadFlash8, _VekOstraReadFlash8), VEK_SLOT(VekFuncReadFlashImage, _VekOstraReadFlashImage),
      VEK_SLOT(VekFuncFlashWriteEnable, _VekFlswFlashWriteEnable),
      VEK_SLOT(VekFuncFlashWriteDisable, _VekFlswFlashWriteDisable),
      VEK_SLOT(VekFuncVerifyFlash, _VekVerifyFlash)}},
    {Condition::FlashWritable,
     {VEK_SLOT(VekFuncEraseFlashImage, _VekOstraEraseFlashImage),
      VEK_SLOT(VekFuncWriteFlashImage, _VekOstraWriteFlashImage),
      VEK_SLOT(VekFuncWriteFlashImageEx, _VekOstraWriteFlashImageEx),
      VEK_SLOT(VekFuncWriteSharedFlashImageEx, _VekOstraWriteFlashImageEx),
      VEK_SLOT(VekFuncWriteFlash32, _VekOstraWriteFlash32), VEK_SLOT(VekFuncWriteFlash16, _VekOstraWriteFlash16),
      VEK_SLOT(VekFuncWriteFlash8, _VekOstraWriteFlash8),
      VEK_SLOT(VekFuncEraseFlashRegion, _VekSerialEraseFlashRegion),
      VEK_SLOT(VekFuncWriteFlashRegion, VekGenericWriteFlashRegion),
      VEK_SLOT(VekFuncWriteFlashRegionEx, VekGenericWriteFlashRegionEx)}},
    {Condition::FlashWritableSoc,
     {VEK_SLOT(VekFuncGetFlashSize, _VekTdnGetFlashSize), VEK_SLOT(VekFuncEraseFlashImage, _VekTdnEraseFlashImage),
      VEK_SLOT(VekFuncWriteFlashImage, _VekTdnWriteFlashImage),
      VEK_SLOT(VekFuncWriteFlashImageEx, _VekTdnWriteFlashImageEx)}},
    {Condition::FlashModules,
     {VEK_SLOT(VekFuncIsFlashModuleSupported, _VekOstraIsFlashModuleSupported),
      VEK_SLOT(VekFuncGetFlashModuleSize, _VekOstraGetFlashModuleSize),
      VEK_SLOT(VekFuncGetFlashModuleSizeFromBuffer, _VekOstraGetFlashModuleSizeFromBuffer),
      VEK_SLOT(VekFuncGetModuleFromComboImage, _VekOstraGetModuleFromComboImage),
      VEK_SLOT(VekFuncGetFlashModulePointerOffset, _VekOstraGetFlashModulePointerOffset),
      VEK_SLOT(VekFuncGetFlashModuleOffset, _VekOstraGetFlashModuleOffset),
      VEK_SLOT(VekFuncReadFlashModule, _VekOstraReadFlashModule),
      VEK_SLOT(VekFuncUpdateFlashModule, _VekOstraUpdateFlashModule)}},
    {Condition::FlashBaseDriver,
     {VEK_SLOT(VekFuncAcquireFlashOwnership, _VekOstraBaseDriverAcquireFlashOwnership),
      VEK_SLOT(VekFuncReleaseFlashOwnership, _VekOstraBaseDriverReleaseFlashOwnership),
      VEK_SLOT(VekFuncReadFlash32, _VekOstraBaseDriverReadFlash32),
      VEK_SLOT(VekFuncReadFlash16, _VekOstraBaseDriverReadFlash16),
      VEK_SLOT(VekFuncReadFlash8, _VekOstraBaseDriverReadFlash8),
      VEK_SLOT(VekFuncReadFlashImage, _VekOstraBaseDriverReadFlashImage),
      VEK_SLOT(VekFuncGetFlashSize, _VekOstraBaseDriverGetFlashSize),
      VEK_SLOT(VekFuncReadFlashModule, _VekOstraBaseDriverReadFlashModule)}},
    // ---- queues: enable and disable, counts, current queues, control records, resource methods and units
    {Condition::Always,
     {VEK_SLOT(VekFuncIsQueueEnabled, _VekOstraIsQueueEnabled), VEK_SLOT(VekFuncDisableRxQueue, _VekOstraDisableRxQueue),
      VEK_PRIVATE_SLOT(_VekFuncEnableQueue, _VekOstraEnableQueue),
      VEK_PRIVATE_SLOT(_VekFuncDisableQueue, _VekOstraDisableQueue),
      VEK_SLOT(VekFuncGetTxQueueCount, _VekOstraGetTxQueueCount), VEK_SLOT(VekFuncGetRxQueueCount, _VekOstraGetRxQueueCount),
      VEK_SLOT(VekFuncGetCurrentTxQueue, _VekOstraGetCurrentTxQueue),
      VEK_SLOT(VekFuncGetCurrentRxQueue, _VekOstraGetCurrentRxQueue),
      VEK_SLOT(VekFuncGetTxResourceAllocation, _VekOstraGetTxResourceAllocationAmount),
      VEK_SLOT(VekFuncGetRxResourceAllocation, _VekOstraGetRxResourceAllocationAmount)}},
    {Condition::Always,
     {VEK_SLOT(VekFuncGetTxControlStructure, _VekOstraGetTxControlStructure),
      VEK_SLOT(VekFuncGetRxControlStructure, _VekOstraGetRxControlStructure),
      VEK_SLOT(VekFuncGetTxControlStructureForQueue, _VekOstraGetTxControlStructureForQueue),
      VEK_SLOT(VekFuncGetRxControlStructureForQueue, _VekOstraGetRxControlStructureForQueue),
      VEK_SLOT(VekFuncSetResourceCalculationMethod, _VekOstraSetResourceCalculationMethod),
      VEK_SLOT(VekFuncGetSupportedResourceMethods, _VekOstraGetSupportedResourceMethods),
      VEK_SLOT(VekFuncSetTransmitUnit, _VekOstraSetTransmitUnit), VEK_SLOT(VekFuncSetReceiveUnit, _VekOstraSetReceiveUnit)}},
    {Condition::Always,
     {VEK_SLOT(VekFuncAllocateTransmitResources, _VekOstraAllocateTransmitResources),
      VEK_SLOT(VekFuncAllocateReceiveResources, _VekOstraAllocateReceiveResources),
      VEK_SLOT(VekFuncFreeTransmitResources, _VekOstraFreeTransmitResources),
      VEK_SLOT(VekFuncFreeReceiveResources, _VekOstraFreeReceiveResources),
      VEK_SLOT(VekFuncReleaseReceiveResourcesPerQueue, _VekOstraFreeReceiveResourcesPerQueue),
      VEK_SLOT(VekFuncSetCurrentTxQueue, _VekOstraSetCurrentTxQueue),
      VEK_SLOT(VekFuncSetCurrentRxQueue, _VekOstraSetCurrentRxQueue),
      VEK_SLOT(VekFuncSetRxDescriptorType, _VekOstraSetRxDescriptorType),
      VEK_SLOT(VekFuncGetRxDescriptorType, _VekOstraGetRxDescriptorType),
      VEK_SLOT(VekFuncMoveAndSetupRxResourcesToQueue, _VekOstraMoveAndSetupRxResourcesToQueue)}},
    {Condition::Always,
     {VEK_SLOT(VekFuncStartAdapter, _VekOstraStartAdapter), VEK_SLOT(VekFuncStopAdapter, _VekOstraStopAdapter),
      VEK_SLOT(VekFuncResetAdapter, _VekOstraResetAdapter)}},
    // Row 21's promiscuous modes of the module's VSI (start and stop with init flag 0x01000000 use them), bad packets,
    // statistics, the station address set, the VLAN range test and VLAN filtering.
    {Condition::Always,
     {VEK_SLOT(VekFuncSetPromiscuousMode, _VekOstraSetPromiscuousMode),
      VEK_SLOT(VekFuncSetStoreBadPacket, _VekOstraSetStoreBadPacket),
      VEK_SLOT(VekFuncGetAdapterStatistics, _VekOstraGetAdapterStatistics),
      VEK_SLOT(VekFuncUpdateTxRxStatistics, _VekOstraUpdateTxRxStatistics),
      VEK_SLOT(VekFuncClearAdapterStatistics, _VekOstraClearAdapterStatistics),
      VEK_SLOT(VekFuncGetHwStatFailures, _VekOstraGetHwStatFailures),
      VEK_SLOT(VekFuncSetMacAddress, _VekOstraSetMacAddress), VEK_SLOT(VekFuncIsVlanIdEnabled, _VekOstraIsVlanIdEnabled),
      VEK_SLOT(VekFuncSetupVlanFiltering, _VekOstraSetupVlanFiltering)}},
    // Row 21's offloads, RSS, packet context, FCoE filtering and small answers; row 15's alternate-NVM answer.
    {Condition::Always,
     {VEK_SLOT(VekFuncInitializeOffloadCapabilities, _VekOstraInitOffloadCapabilities),
      VEK_SLOT(VekFuncSetOffloadMode, _VekOstraSetOffloadMode), VEK_SLOT(VekFuncConfigureRssForTest, _VekOstraSetupRss),
      VEK_SLOT(VekFuncGetRssHwSpecs, _VekOstraGetRssHwSpecs),
      VEK_SLOT(VekFuncUpdatePacketContextInfo, _VekOstraUpdatePacketContextInfo),
      VEK_SLOT(VekFuncEnableRxFcoeFiltering, _VekOstraEnableRxFcoeFiltering),
      VEK_SLOT(VekFuncGetFilterCount, _VekOstraGetFilterCount), VEK_SLOT(VekFuncEnableEth2FilterRx, _VekOstraEnableEth2FilterRx),
      VEK_SLOT(VekFuncSetHwDceArbiterConfiguration, _VekOstraSetHwDcbArbiterConfiguration),
      VEK_SLOT(VekFuncGetAdapterMsiXInterruptMask, _VekOstraGetAdapterMsiXInterruptMask),
      VEK_SLOT(VekFuncIsRscCapable, _VekOstraIsRscCapable), VEK_SLOT(VekFuncCheckOverheating, _VekOstraCheckOverheating),
      VEK_SLOT(VekFuncIsAnvmSupported, _VekOstraIsAnvmSupported), VEK_SLOT(VekFuncGetWakeUpStatus, _VekOstraGetWakeUpStatus),
      VEK_SLOT(VekFuncClearWakeUpStatus, _VekOstraClearWakeUpStatus),
      VEK_SLOT(VekFuncSetWakeUpFilters, _VekOstraSetWakeUpFilters),
      VEK_SLOT(VekFuncTimesyncGetSystemTime, _VekOstraTimesyncGetSystemTime),
      VEK_SLOT(VekFuncTimesyncGetTxPacketTimestamp, _VekOstraTimesyncGetTxPacketTimestamp),
      VEK_SLOT(VekFuncTimesyncClearTxPacketTimestamp, _VekOstraTimesyncClearTxPacketTimestamp),
      VEK_SLOT(VekFuncTimesyncGetRxPacketTimestamp, _VekOstraTimesyncGetRxPacketTimestamp),
      VEK_SLOT(VekFuncTimesyncClearRxPacketTimestamp, _VekOstraTimesyncClearRxPacketTimestamp),
      VEK_SLOT(VekFuncTimesyncSetupSystemTimer, _VekOstraTimesyncSetupSystemTimer),
      VEK_SLOT(VekFuncTimesyncAdjustForClockRateError, _VekOstraTimesyncAdjustForClockRateError),
      VEK_SLOT(VekFuncTimesyncWriteTimeAdjustment, _VekOstraTimesyncWriteTimeAdjustment)}},
    // Row 21's packets on the rings: transmit, confirm, receive and the descriptor counts.
    {Condition::Always,
     {VEK_SLOT(VekFuncTransmitDataOnQueue, _VekOstraTransmitDataOnQueue),
      VEK_SLOT(VekFuncTransmitDescriptorOnQueue, _VekOstraTransmitDescriptorOnQueue),
      VEK_SLOT(VekFuncTransmitDataOnQueueAndConfirm, _VekOstraTransmitDataOnQueueAndConfirm),
      VEK_SLOT(VekFuncTransmitDataAndDescriptorOnQueue, _VekOstraTransmitDataAndDescriptorOnQueue),
      VEK_SLOT(VekFuncTransmitDataAndDescOnQueueAndConfirm, _VekOstraTransmitDataAndDescOnQueueAndConfirm),
      VEK_SLOT(VekFuncReceiveDataOnQueue, _VekOstraReceiveDataOnQueue),
      VEK_SLOT(VekFuncReceiveDataAndDescriptorOnQueue, _VekOstraReceiveDataAndDescriptorOnQueue),
      VEK_SLOT(VekFuncGetTransmitResourceCountOnQueue, _VekGetTransmitResourceCountOnQueue),
      VEK_SLOT(VekFuncGetReceiveResourceCountOnQueue, _VekOstraGetReceiveResourceCountOnQueue),
      VEK_SLOT(VekFuncGetTransmitDescriptorCountOnQueue, _VekOstraGetTransmitDescriptorCountOnQueue),
      VEK_SLOT(VekFuncLoadPackets, _VekOstraLoadPackets), VEK_SLOT(VekFuncTransmitPackets, _VekOstraTransmitPackets)}},
    // Row 21's interrupt capabilities: the MSI and MSI-X capabilities of configuration space.
    {Condition::Always,
     {VEK_SLOT(VekFuncGetMsiCapabilities, _VekGenericGetMsiCapabilities),
      VEK_SLOT(VekFuncGetMsiXCapabilities, _VekGenericGetMsiXCapabilities)}},
    // ---- end of queues
    // Row 5: the PHY's registers, identifier, addresses, SFP class and NVM ownership, then the module and combined
    // I2C; the PHY-flash slots are not in this build.
    {Condition::Always,
     {VEK_SLOT(VekFuncReadPhyRegister16, _VekOstraReadPhyRegister16),
      VEK_SLOT(VekFuncWritePhyRegister16, _VekOstraWritePhyRegister16),
      VEK_SLOT(VekFuncReadPhyRegister16Ex, _VekOstraReadPhyRegister16Ex),
      VEK_SLOT(VekFuncWritePhyRegister16Ex, _VekOstraWritePhyRegister16Ex), VEK_SLOT(VekFuncGetPhyId, _VekOstraGetPhyId),
      VEK_SLOT(VekFuncGetPhyAddress, _VekOstraGetPhyAddress), VEK_SLOT(VekFuncSetPhyAddress, _VekOstraSetPhyAddress),
      VEK_SLOT(VekFuncGetSfpType, _VekOstraGetSfpType),
      VEK_SLOT(VekFuncAcquirePhyFlashOwnership, _VekOstraAcquirePhyFlashOwnership),
      VEK_SLOT(VekFuncReleasePhyFlashOwnership, _VekOstraReleasePhyFlashOwnership),
      VEK_SLOT(VekFuncGetPhyFirmwareVersion, _VekAquantiaGetExternalPhyFirmwareVersion)}},
    // Row 6: the Aquantia kind's PHY flash, through the PHY where the flash was found.
    {Condition::AquantiaPhy,
     {[](VEK_ADAPTER_STRUCTURE &a) { a.PhyInfo.NvmType = VEK_PHY_NVM_FLASH; },
      VEK_SLOT(VekFuncWritePhyFlash8, _VekOstraWritePhyFlash8), VEK_SLOT(VekFuncWritePhyFlash16, _VekWritePhyFlash16),
      VEK_SLOT(VekFuncWritePhyFlash32, _VekWritePhyFlash32),
      VEK_SLOT(VekFuncWritePhyFlashImage, _VekOstraWritePhyFlashImage),
      VEK_SLOT(VekFuncReadPhyFlash8, _VekOstraReadPhyFlash8), VEK_SLOT(VekFuncReadPhyFlash16, _VekReadPhyFlash16),
      VEK_SLOT(VekFuncReadPhyFlash32, _VekReadPhyFlash32),
      VEK_SLOT(VekFuncReadPhyFlashImage, _VekOstraReadPhyFlashImage),
      VEK_SLOT(VekFuncErasePhyFlash, _VekOstraErasePhyFlash), VEK_SLOT(VekFuncDetectPhyFlash, _VekOstraDetectPhyFlash),
      VEK_SLOT(VekFuncAcquirePhyFlashOwnership, _VekOstraAqantiaAcquirePhyFlashOwnership),
      VEK_SLOT(VekFuncReleasePhyFlashOwnership, _VekOstraAqantiaReleasePhyFlashOwnership),
      VEK_SLOT(VekFuncBlinkAdapterLeds, _VekOstraBlinkAdapterExternalPhyLed),
      VEK_SLOT(VekFuncBlinkAdapterLed, _VekOstraBlinkAdapterExternalPhyLed),
      VEK_SLOT(VekFuncResetPhy, _VekAquantiaResetPhy)}},
    // Row 7: the Cortina kind's PHY EEPROM and registers over I2C.
    {Condition::CortinaPhy,
     {[](VEK_ADAPTER_STRUCTURE &a) { a.PhyInfo.NvmType = VEK_PHY_NVM_EEPROM; },
      VEK_SLOT(VekFuncWritePhyEeprom8, _VekCortinaWritePhyEeprom8),
      VEK_SLOT(VekFuncWritePhyEepromImage, _VekCortinaWritePhyEepromImage),
      VEK_SLOT(VekFuncReadPhyEeprom8, _VekCortinaReadPhyEeprom8),
      VEK_SLOT(VekFuncReadPhyEepromImage, _VekCortinaReadPhyEepromImage),
      VEK_SLOT(VekFuncErasePhyEeprom, _VekCortinaErasePhyEeprom),
      VEK_SLOT(VekFuncDetectPhyEeprom, _VekCortinaDetectI2CPhyEeprom),
      VEK_SLOT(VekFuncGetPhyAddress, _VekCortinaGetI2CPhyAddress),
      VEK_SLOT(VekFuncGetPhyFirmwareVersion, _VekCortinaGetPhyFirmwareVersion),
      VEK_SLOT(VekFuncReadPhyRegister16, _VekCortinaReadI2CPhyRegister16),
      VEK_SLOT(VekFuncWritePhyRegister16, _VekCortinaWriteI2CPhyRegister16)}},
    {Condition::Always,
     {VEK_SLOT(VekFuncReadI2CByte, _VekOstraReadI2CByte), VEK_SLOT(VekFuncReadI2CEeprom8, _VekOstraReadI2CEeprom8),
      VEK_SLOT(VekFuncWriteI2CByte, _VekOstraWriteI2CByte), VEK_SLOT(VekFuncWriteI2CEeprom8, _VekOstraWriteI2CEeprom8),
      VEK_SLOT(VekFuncReadI2CByteByMdioPort, _VekOstraReadI2CByteByMdioPort),
      VEK_SLOT(VekFuncReadI2CCombined, _VekOstraReadI2CCombined),
      VEK_SLOT(VekFuncWriteI2CCombined, _VekOstraWriteI2CCombined)}},
    {Condition::Always,
     {VEK_SLOT(VekFuncIsPhyIdNvmSupported, _VekOstraIsPhyIdNvmSupported),
      VEK_SLOT(VekFuncWritePhyIdNvm8, _VekOstraWritePhyIdNvm8), VEK_SLOT(VekFuncReadPhyIdNvm8, _VekOstraReadPhyIdNvm8),
      VEK_SLOT(VekFuncWritePhyIdNvmImage, _VekOstraWritePhyIdNvmImage),
      VEK_SLOT(VekFuncReadPhyIdNvmImage, _VekOstraReadPhyIdNvmImage)}},
    // Row 21: the link state, media, modes, reset, stored settings, link changes, physical layers, capabilities and
    // the line loopback.
    {Condition::Always,
     {VEK_SLOT(VekFuncGetLinkState, _VekOstraGetLinkState), VEK_SLOT(VekFuncGetMediaType, _VekOstraGetMediaType),
      VEK_SLOT(VekFuncResetLink, _VekOstraResetLink), VEK_SLOT(VekFuncSetLineLoopback, _VekOstraSetLineLoopback),
      VEK_SLOT(VekFuncGetLinkMode, _VekOstraGetLinkMode), VEK_SLOT(VekFuncSetLinkMode, _VekOstraSetLinkMode),
      VEK_SLOT(VekFuncGetSupportedLinkModes, _VekOstraGetSupportedLinkMode),
      VEK_SLOT(VekFuncGetLinkSettings, _VekOstraGetLinkSettings),
      VEK_SLOT(VekFuncHasLinkChanged, _VekOstraHasLinkChanged),
      VEK_SLOT(VekFuncGetSupportedPhysicalLayerType, _VekOstraGetSupportedPhyLayerType),
      VEK_SLOT(VekFuncGetLinkCapabilities, _VekOstraGetLinkCapabilities)}},
    {Condition::SystemOnChip,
     {VEK_SLOT(VekFuncReadSideBandKwtpRegister32, _VekOstraReadSBKwtpRegister32),
      VEK_SLOT(VekFuncWriteSideBandKwtpRegister32, _VekOstraWriteSBKwtpRegister32)}},
    // ---- NVM configuration: rows 3 and 4's feature configuration, immediate fields and OEM post-update, the private carry-over,
    // row 10's keep-configuration write
    {Condition::AdminQueue,
     {VEK_SLOT(VekFuncWriteNvmFeatureConfig, _VekOstraWriteNvmFeatureConfig),
      VEK_SLOT(VekFuncReadNvmFeatureConfig, _VekOstraReadNvmFeatureConfig),
      VEK_SLOT(VekFuncWriteNvmImmediateFields, _VekOstraWriteNvmImmediateFields),
      VEK_SLOT(VekFuncReadNvmImmediateFields, _VekOstraReadNvmImmediateFields),
      VEK_SLOT(VekFuncRunOemPostUpdate, _VekOstraRunOemPostUpdate)}},
    {Condition::BaseDriverOpen,
     {VEK_SLOT(VekFuncWriteNvmFeatureConfig, _VekOstraBaseDriverWriteNvmFeatureConfig),
      VEK_SLOT(VekFuncReadNvmFeatureConfig, _VekOstraBaseDriverReadNvmFeatureConfig),
      VEK_SLOT(VekFuncWriteNvmImmediateFields, _VekOstraBaseDriverWriteNvmImmediateFields),
      VEK_SLOT(VekFuncReadNvmImmediateFields, _VekOstraBaseDriverReadNvmImmediateFields),
      VEK_SLOT(VekFuncRunOemPostUpdate, _VekOstraRunOemPostUpdate)}},
    {Condition::Always, {VEK_PRIVATE_SLOT(_VekFuncPreserveFeatureConfig, _VekOstraPreserveFeatureConfig)}},
    {Condition::Eeprom, {VEK_SLOT(VekFuncWriteEepromImageKeepConfig, _VekOstraWriteShadowRamImageKeepConfig)}},
    // ---- end of NVM configuration
    // ---- NVM verification: rows 13, 18 and 19
    {Condition::EepromBaseDriver,
     {VEK_SLOT(VekFuncVerifyNvm, _VekOstraVerifyNvm), VEK_SLOT(VekFuncVerifyNvmModule, _VekGenericVerifyNvmModule)}},
    {Condition::FlashModules,
     {VEK_SLOT(VekFuncVerifyNvm, _VekOstraVerifyNvm), VEK_SLOT(VekFuncVerifyNvmModule, _VekGenericVerifyNvmModule)}},
    {Condition::FlashBaseDriver,
     {VEK_SLOT(VekFuncVerifyNvm, _VekOstraVerifyNvm), VEK_SLOT(VekFuncVerifyNvmModule, _VekGenericVerifyNvmModule)}},
    // ---- end of NVM verification
    // ---- module updates: row 18's whole-image write (also in debug mode), row 19's driverless module update
    {Condition::FlashModules, {VEK_SLOT(VekFuncWriteSharedFlashImageEx, _VekOstraWriteSharedFlashImageEx)}},
    {Condition::FlashBaseDriver,
     {VEK_SLOT(VekFuncUpdateFlashModule, _VekOstraBaseDriverUpdateFlashModule),
      VEK_SLOT(VekFuncWriteSharedFlashImageEx, _VekOstraWriteSharedFlashImageEx)}},
    // ---- end of module updates
    {Condition::Always, {VEK_SLOT(VekFuncValidateImageForUpdate, _VekOstraValidateImageForUpdate)}},
    {Condition::Always,
     {VEK_SLOT(VekFuncCalculateMaxPacketSize, _VekOstraCalculateMaxPacketSize),
      VEK_SLOT(VekFuncReadAdapterMacAddress, _VekOstraReadAdapterMacAddress),
      VEK_PRIVATE_SLOT(_VekFuncGetOriginalETrackIdOffset, _VekOstraGetOriginalETrackIdOffset)}},
    // Row 22's virtual-function slots (sending and receiving VF admin commands stay empty).
    {Condition::Always,
     {VEK_PRIVATE_SLOT(_VekFuncVfInitializeAdapter, _VekOstraVfInitializeAdapter),
      VEK_PRIVATE_SLOT(_VekFuncVfReleaseAdapter, _VekOstraVfReleaseAdapter),
      VEK_PRIVATE_SLOT(_VekFuncVfInitializeAdminQ, _VekOstraVfInitializeAdminQ),
      VEK_PRIVATE_SLOT(_VekFuncVfShutdownAdminQ, _VekOstraVfShutdownAdminQ),
      VEK_PRIVATE_SLOT(_VekFuncVfSendMessageToPf, _VekOstraVfSendMessageToPf),
      VEK_PRIVATE_SLOT(_VekFuncVfReceiveMessageFromVf, _VekOstraVfReceiveMessageFromVf),
      VEK_PRIVATE_SLOT(_VekFuncVfSendMessageToVf, _VekOstraVfSendMessageToVf),
      VEK_PRIVATE_SLOT(_VekFuncVfReceiveMessageFromPf, _VekOstraVfReceiveMessageFromPf),
      VEK_PRIVATE_SLOT(_VekFuncVfGetCurrentRxQueue, _VekOstraVfGetCurrentRxQueue),
      VEK_PRIVATE_SLOT(_VekFuncVfGetCurrentTxQueue, _VekOstraVfGetCurrentTxQueue),
      VEK_PRIVATE_SLOT(_VekFuncVfClearSendAdminQ, _VekOstraVfClearSendAdminQ),
      VEK_PRIVATE_SLOT(_VekFuncVfReset, _VekOstraVfReset),
      VEK_PRIVATE_SLOT(_VekFuncVfEnableQueue, _VekOstraVfEnableQueue),
      VEK_PRIVATE_SLOT(_VekFuncVfDisableQueue, _VekOstraVfDisableQueue),
      VEK_PRIVATE_SLOT(_VekFuncVfAllocateTransmitResources, _VekOstraVfAllocateTransmitResources),
      VEK_PRIVATE_SLOT(_VekFuncVfAllocateTransmitResourcesPerQueue, _VekOstraVfAllocateTransmitResourcesPerQueue),
      VEK_PRIVATE_SLOT(_VekFuncVfAllocateReceiveResources, _VekOstraVfAllocateReceiveResources),
      VEK_PRIVATE_SLOT(_VekFuncVfAllocateReceiveResourcesPerQueue, _VekOstraVfAllocateReceiveResourcesPerQueue),
      VEK_PRIVATE_SLOT(_VekFuncVfFreeTransmitResources, _VekOstraVfFreeTransmitResources),
      VEK_PRIVATE_SLOT(_VekFuncVfFreeTransmitResourcesPerQueue, _VekOstraVfFreeTransmitResourcesPerQueue),
      VEK_PRIVATE_SLOT(_VekFuncVfFreeReceiveResources, _VekOstraVfFreeReceiveResources),
      VEK_PRIVATE_SLOT(_VekFuncVfFreeReceiveResourcesPerQueue, _VekOstraVfFreeReceiveResourcesPerQueue)}},
    // Row 23: the Ejk PHY's reset, firmware upload, temperature, line loopback, FEC and EEPROM.
    {Condition::EjkPhy,
     {[](VEK_ADAPTER_STRUCTURE &a) { a.PhyInfo.NvmType = VEK_PHY_NVM_EEPROM; },
      VEK_SLOT(VekFuncResetPhy, _VekOstraEjkResetPhy),
      VEK_SLOT(VekFuncUploadPhyFirmwareModule, _VekOstraEjkUploadFirmwareModule),
      VEK_SLOT(VekFuncReadThermalData, _VekOstraEjkReadThermalData),
      VEK_SLOT(VekFuncSetLineLoopback, _VekOstraEjkSetLineLoopback),
      VEK_SLOT(VekFuncGetFecMode, _VekOstraEjkGetFecMode), VEK_SLOT(VekFuncSetFecMode, _VekOstraEjkSetFecMode),
      VEK_SLOT(VekFuncDetectPhyEeprom, _VekOstraEjkDetectPhyEeprom),
      VEK_SLOT(VekFuncReadPhyEeprom8, _VekOstraEjkReadPhyEeprom8),
      VEK_SLOT(VekFuncWritePhyEeprom8, _VekOstraEjkWritePhyEeprom8),
      VEK_SLOT(VekFuncReadPhyEepromImage, _VekOstraEjkReadPhyEepromImage),
      VEK_SLOT(VekFuncWritePhyEepromImage, _VekOstraEjkWritePhyEepromImage)}},
};

#undef VEK_SLOT
#undef VEK_EMPTY_SLOT
#undef VEK_PRIVATE_SLOT

// Shared by the three base-driver conditions so that they agree on what an open driver means. The
// mode is asked of the process as a whole, the descriptor of this one adapter, so two adapters in
// the same driverless run can get different tables.
bool BaseDriver(const VEK_ADAPTER_STRUCTURE &Adapter) {
    // Zero is a valid file descriptor, so the test is for zero or above; a negative value means
    // that no driver is open.
    return VekIsDriverlessMode() && Adapter.BaseDriverFileDescriptor >= 0;
}

// Decides whether one row is used. It stores nothing itself, but it is asked again for each row at
// that row's turn, so its later answers are given with the slots of the earlier rows already in
// place. The adapter may be only partly set up: a missing interface gives a plain no where the NVM
// state is needed.
bool Applies(Condition When, const VEK_ADAPTER_STRUCTURE &Adapter, UINT32 Flags) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a condition that was added without a case.
    switch (When) {
        case Condition::Always: return true;
        // This is the one condition that reads the argument of the run; the others look at the
        // adapter and the driverless mode. Flags of 0x3 gives 0x2 and applies the row, while 0x1
        // gives 0 and leaves the register functions of the first row.
        case Condition::ConfigSpace: return (Flags & 0x2) != 0;
        // Any flag at all is enough, not a particular bit. While InitFlags is still zero, the
        // admin queue, alternate RAM and NVM configuration rows are skipped, and a run after the
        // flags are set has to bring them in.
        case Condition::AdminQueue: return Adapter.InitFlags != 0 && !VekIsDriverlessMode();
        case Condition::FlashAccess: return (Adapter.InitFlags & VEK_INIT_FLAG_FLASH) != 0;
        case Condition::Eeprom: return (Adapter.InitFlags & VEK_INIT_FLAG_EEPROM) != 0;
        // Until the MAC type is known this is false, and the sideband register slots stay empty. A
        // run made after the type has been found is the one that stores them.
        case Condition::SystemOnChip: return Adapter.VekMacType == VEK_OSTRA_MAC_M503;
        case Condition::EepromWritable:
            // The order of the tests matters: the flag and the interface are checked before the
            // programming mode is asked for. The mode function is called directly and not through
            // its slot, because the tables were just cleared and the row that fills that slot
            // comes later. The cast only fits its non-const parameter; the adapter handed in by
            // the filler is not const.
            return (Adapter.InitFlags & VEK_INIT_FLAG_EEPROM) != 0 && Adapter.AdapterInterface != nullptr &&
                   _VekOstraGetFlashProgrammingMode(const_cast<VEK_ADAPTER_STRUCTURE *>(&Adapter)) !=
                       VEK_UNPROTECTED_FLASH_MODE;
        case Condition::EepromBaseDriver: return (Adapter.InitFlags & VEK_INIT_FLAG_EEPROM) != 0 && BaseDriver(Adapter);
        case Condition::FlashBaseDriver: return (Adapter.InitFlags & VEK_INIT_FLAG_FLASH) != 0 && BaseDriver(Adapter);
        case Condition::BaseDriverOpen: return BaseDriver(Adapter);
        // The braces give the local id a scope of its own, without which the later case labels
        // would jump past its initialisation and the switch would not compile.
        case Condition::AquantiaPhy: {
            // The device id alone decides, so VendorInfo must be filled before the run that is
            // meant to pick a PHY row. Neither the MAC type nor InitFlags is consulted for the
            // external PHYs.
            const UINT16 id = Adapter.VendorInfo.Device;
            return id == OSTRA_DEV_ID_M502_AQ_FIRST || id == OSTRA_DEV_ID_M502_AQ_SECOND ||
                   id == OSTRA_DEV_ID_M503_AQ_FIRST || id == OSTRA_DEV_ID_M503_AQ_SECOND;
        }
        // A match changes more than slots, as the row also marks the PHY's NVM as an EEPROM. The
        // Ejk row sets the same mark, while the Aquantia row marks it as flash.
        case Condition::CortinaPhy: return Adapter.VendorInfo.Device == OSTRA_DEV_ID_M503_CORTINA;
        case Condition::EjkPhy:
            return Adapter.VendorInfo.Device == OSTRA_DEV_ID_M502_EJK_FIRST ||
                   Adapter.VendorInfo.Device == OSTRA_DEV_ID_M502_EJK_SECOND;
        // These four share one block because they all rest on the same question, whether the NVM
        // is blank. The facts are worked out first, then the returns below pick the combination
        // for the condition asked about.
        case Condition::EepromBlank:
        case Condition::FlashWritable:
        case Condition::FlashWritableSoc:
        case Condition::FlashModules: {
            // The helpers called below take a non-const pointer, while this function promises its
            // caller a const adapter.
            auto *adapter = const_cast<VEK_ADAPTER_STRUCTURE *>(&Adapter);
            // Blank means the unprotected programming mode. Without an interface the mode is not
            // asked for and blank is false, which stands for "not known to be blank" and not for
            // "has contents"; the FlashModules test below has to allow for that.
            const bool blank = Adapter.AdapterInterface != nullptr &&
                               _VekOstraGetFlashProgrammingMode(adapter) == VEK_UNPROTECTED_FLASH_MODE;
            const bool flash = (Adapter.InitFlags & VEK_INIT_FLAG_FLASH) != 0;
            // The flash flag has no say here: with the EEPROM flag alone and a blank NVM, the
            // blank-flash versions of the address write and checksum update are stored.
            if (When == Condition::EepromBlank) return (Adapter.InitFlags & VEK_INIT_FLAG_EEPROM) != 0 && blank;
            // The interface is tested again because !blank is also true when there is none.
            // Without this test, an adapter that has the flash flag but no interface would get the
            // module functions.
            if (When == Condition::FlashModules) return flash && Adapter.AdapterInterface != nullptr && !blank;
            // The interface is dereferenced for the debug setting, so the null test has to come
            // first. A missing interface counts as debug mode off.
            const bool debug = Adapter.AdapterInterface != nullptr && _VekOstraInterface(adapter)->IsDebugModeOn;
            // Any MAC type other than this one counts as first generation, including one that is
            // not yet known. A run made too early can thus choose the FlashWritable row, which the
            // clearing at the start of the next run undoes.
            const bool soc = Adapter.VekMacType == VEK_OSTRA_MAC_M503;
            // The last comparison pairs the condition with the chip, so exactly one of the two
            // writable rows can pass. On the system-on-chip, FlashWritableSoc gives true == true
            // and passes, while FlashWritable gives false == true and fails; on the first
            // generation it is the other way round. A blank NVM or debug mode is enough, but the
            // flash flag is needed in both cases.
            return flash && (blank || debug) && (When == Condition::FlashWritableSoc) == soc;
        }
    }
    // Each enumerator returns inside the switch, so this is reached only by a value without a
    // case. Such a row would be left out without any message.
    return false;
}

}  // namespace

// Adapter must not be null. The first row stores this very function in the table, so a later run
// can be started through the slot, which is cleared and then filled again on the way. Calls
// through the tables belong after the return, since they are empty or half filled in between.
// PhyInfo.NvmType is not cleared: it keeps its earlier value unless a PHY row applies.
void _VekOstraInitAdapterFunctions(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Flags) {
    // An earlier run may have seen less of the adapter (no MAC type, NVM not yet sized): nothing it stored
    // survives unless this run stores it again.
    std::memset(static_cast<void *>(&Adapter->NdiFunctions), 0, sizeof Adapter->NdiFunctions);
    // The private table is cleared under the same null test that its stores use. Both tables must
    // be cleared before the loop, as clearing either one later would wipe what the rows had
    // stored.
    if (Adapter->Private != nullptr)
        std::memset(static_cast<void *>(&Adapter->Private->NdiFunctions), 0, sizeof Adapter->Private->NdiFunctions);
    // One pass from top to bottom is all that resolves overlaps; there is no priority besides
    // position. For the flash size on a system-on-chip with a blank NVM, the flash flag and an
    // open base driver, the slot goes from _VekOstraGetFlashSize to _VekTdnGetFlashSize and ends
    // as _VekOstraBaseDriverGetFlashSize.
    for (const FillerRow &row : Global_OstraFillerRows) {
        // A skipped row leaves its slots as they are, which is either empty or filled by an
        // earlier row. It never clears them.
        if (!Applies(row.When, *Adapter, Flags)) continue;
        // Goes over all 24 places of the row, used or not. Within a row the stores also run in the
        // order written, so the PHY rows set the NVM type before their slots.
        for (SlotStore store : row.Stores) {
            // The null test is needed for the unused places at the end of a row; calling one of
            // them would be a jump through a null pointer.
            if (store != nullptr) store(*Adapter);
        }
    }
}
