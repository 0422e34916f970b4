// Adapter module 3: the operations-table filler of a physical function, written as one table of rows. Each
// row has a condition on the adapter and the slots it stores; rows are applied in order, so a later row
// overwrites an earlier store of the same slot. Functions whose code is not part of this build are not
// stored: their slots stay empty and the core answers for them ("Not Implemented" or the call's default).
#include "module3.h"
#include "prax_flash.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflashimage.h"
#include "vekgeneric.h"
#include "vekos.h"
#include "vekflsw.h"
#include "vekmemflash.h"
#include "vekphyflash.h"
#include "vekserialflash.h"
#include "vektxrx.h"

namespace {

// Names the tests a table row can carry; Applies() holds the code for each. Several conditions can
// hold for one adapter at once, and then every matching row is applied. A first-generation adapter
// of revision 0, for example, takes the Always, UpToG2, G1 and G1Revision0 rows, and the order of
// the rows settles which store of a shared slot remains. A new enumerator needs its own case in
// Applies(), because without one its rows are never applied.
enum class Condition {
    // Always rows stand between the conditional ones, not only at the top, so they too can
    // overwrite or be overwritten. The Always row that stores the serial erase functions comes
    // before the G3 row, which replaces both of them on the third generation. Moving that Always
    // row below the G3 row would undo the replacement.
    Always,
    // The row under this condition is also the one place that stores VekFuncIsPciCsrSupported, so
    // that slot tells whether the configuration-space path was chosen when the table was applied.
    CsrG3Plus,  // registers through PCI configuration space, third generation or later
    // Unlike CsrG3Plus this has no generation limit. The two conditions test the same pair of mode
    // bits for different values, so they never hold together and the order of their two rows does
    // not matter.
    IoPorts,    // registers through I/O ports
    // This is the exact opposite of G3Plus. The two flash access rows use the pair, so each
    // adapter gets either the plain memory accessors or the ones that take the semaphore, and the
    // six read and write slots are filled in both cases.
    UpToG2,
    // Its row must stay below the UpToG2 and G3Plus flash rows, since it replaces the six read and
    // write slots those have just stored. On a third-generation adapter VekFuncReadFlashImage is
    // not among the six and keeps the semaphore version.
    BitBangedFlash,  // driverless, device memory not mappable, up to the third generation, no OS driver attached
    G3,
    // The fourth-generation SoC types are left out, so the CheckOverheating and ReloadPhyImage
    // stores of these rows do not reach them. For those types the CheckOverheating slot is filled
    // only by the AquantiaPhy row.
    G3G4,  // the third generation and the discrete fourth
    G3Plus,
    // G3 and G4Plus split the range of G3Plus between them without overlap. Slots such as
    // VekFuncGetFirmwareVersion and VekFuncGetModuleFromComboImage have one store in each row, so
    // an adapter sees just one of the two functions.
    G4Plus,
    // This is the opposite of G1. Where the two come as a pair of rows, as for the arbiter, the
    // round-robin queue and the packet buffers, the same slots are stored in both; a slot added to
    // one row of a pair normally needs its counterpart in the other.
    NotG1,
    // The row holds a single store, the reset function, and has to follow the first Always row,
    // which stores the physical function's reset in the same slot.
    VirtualFunction,  // the device id is one of the family's virtual functions
    // The rows of this condition replace VekFuncGetPhyFirmwareVersion, which an earlier Always row
    // has stored, and also set PhyInfo.NvmType to flash, so applying the table changes more than
    // function slots.
    AquantiaPhy,      // SoC variants with a copper PHY whose firmware flash sits behind its NVR interface
    // The shared row comes first and stores the I2C detection function for both ids. The
    // CortinaMdio row further down then replaces it on the SoC-a id, which is why CortinaI2c needs
    // no detection store of its own.
    CortinaPhy,       // SoC variants with a PHY that keeps its configuration in an EEPROM
    CortinaI2c,       // ... reached over I2C (the SoC-x id)
    CortinaMdio,      // ... reached over MDIO (the SoC-a id)
    // Tested on the MAC type, whereas the PHY conditions above test the device id. The side-band
    // register slots therefore go to both SoC types whatever PHY they carry.
    Soc,              // the SoC variants
    G1,
    // A narrower case of G1, so its row must follow both the Always rows for transmit and receive
    // and the G1 row. VekFuncGetAdapterStatistics shows why: the G1 row stores the m401 function,
    // and this row then puts the general one in its place.
    G1Revision0,  // the first generation of PCI revision 0 (descriptors stored complemented)
    // Only this condition looks at the device location. The other functions of the same bypass
    // device get none of the six bypass slots from the table.
    BypassController,  // function 0 of a bypass device, which reaches the bypass controller
};

// The device ids of the PHY groups: one SoC-x and one SoC-a id each.
constexpr UINT16 kAquantiaSocX = PRAX_DEV_ID_M404EM_X_AQUANTIA, kAquantiaSocA = PRAX_DEV_ID_M404EM_A_AQUANTIA;
// Both ids satisfy CortinaPhy, and each also satisfies one of the two bus conditions: the X id
// CortinaI2c, the A id CortinaMdio. An adapter with either id thus takes the shared EEPROM row and
// then the one row for its bus.
constexpr UINT16 kCortinaSocX = PRAX_DEV_ID_M404EM_X_CORTINA, kCortinaSocA = PRAX_DEV_ID_M404EM_A_CORTINA;

using SlotStore = void (*)(VEK_ADAPTER_STRUCTURE &Adapter);
// Each use becomes a lambda that captures nothing, which is what lets it convert to the plain
// function pointer SlotStore. The assignment has no cast, so a function whose signature does not
// fit the slot is rejected when the table is compiled.
#define VEK_SLOT(member, function) [](VEK_ADAPTER_STRUCTURE &a) { a.NdiFunctions.member = function; }
// Stores an explicit null, which also clears a value left from an earlier call. Writing nullptr
// straight into a row would not do this, because the filler takes a null entry as an unused place
// and skips it.
#define VEK_EMPTY_SLOT(member) [](VEK_ADAPTER_STRUCTURE &a) { a.NdiFunctions.member = nullptr; }
// Writes to the second operations table, the one behind Adapter.Private. An Always row uses it, so
// Private has to point to a valid structure before the filler runs, whatever the adapter.
#define VEK_PRIVATE_SLOT(member, function) [](VEK_ADAPTER_STRUCTURE &a) { a.Private->NdiFunctions.member = function; }

// The capacity of one row. The first transmit and receive row uses all 20 places, so one more
// store there fails to compile with too many initializers; put it in a further row with the same
// condition, as the next Always row does, or raise this number. Raising it enlarges every row of
// the table.
constexpr UINT32 kMaxStores = 20;
// One line of the table: if When holds, the message is printed and the stores run from left to
// right. The table is constant and shared by all adapters; what differs per adapter is the result
// of the conditions and the structure the stores write to.
struct FillerRow {
    // Evaluated once per row and call, just before the stores of that row. Earlier rows have
    // already changed the adapter by then, so a condition must not rest on anything a store
    // modifies; the present ones read no function slot and not PhyInfo.
    Condition When;
    // Only the configuration-space row has a text, so a debug trace without that line means the
    // row was not applied or mask 0x200 was not enabled.
    const CHAR *Message;  // printed at mask 0x200 when the row applies, or NULL
    // A row that lists fewer than kMaxStores entries has the rest set to null by aggregate
    // initialization. A row with one store therefore holds 1 pointer and 19 nulls, and the filler
    // must test each entry before it calls it.
    SlotStore Stores[kMaxStores];
};

// Not in this build, and so left empty, by row:
// virtual devices,
// offload and filter set-up (18 to 43 except the stores below).
const FillerRow Global_PraxFillerRows[] = {
    {Condition::Always,
     nullptr,
     {VEK_SLOT(VekFuncInitializeAdapterFunctions, _VekPraxInitAdapterFunctions),
      VEK_SLOT(VekFuncToggleAdapterLed, _VekPraxToggleAdapterLed),
      VEK_SLOT(VekFuncBlinkAdapterLed, _VekPraxBlinkAdapterLed),
      VEK_SLOT(VekFuncInitializeAdapter, _VekPraxInitializeAdapter),
      VEK_SLOT(VekFuncReleaseAdapter, _VekPraxReleaseAdapter), VEK_SLOT(VekFuncStartAdapter, _VekPraxStartAdapter),
      VEK_SLOT(VekFuncStopAdapter, _VekPraxStopAdapter), VEK_SLOT(VekFuncResetAdapter, _VekPraxResetAdapter),
      VEK_SLOT(VekFuncSetIoMode, _VekPraxSetIoMode),
      VEK_SLOT(VekFuncGetAdapterFamily, _VekPraxGetAdapterFamily),
      VEK_SLOT(VekFuncGetRegisterSetAddress, _VekPraxGetRegisterSetAddress),
      VEK_SLOT(VekFuncReadMacRegister32, _VekPraxReadMacRegister32),
      VEK_SLOT(VekFuncWriteMacRegister32, _VekPraxWriteMacRegister32),
      VEK_SLOT(VekFuncGetMsixMemorySize, _VekPraxGetMsixMemorySize),
      VEK_SLOT(VekFuncReadMsixMemory32, _VekGenericReadMsixMemory32),
      VEK_SLOT(VekFuncWriteMsixMemory32, _VekGenericWriteMsixMemory32),
      VEK_SLOT(VekFuncGetMsiCapabilities, _VekGenericGetMsiCapabilities),
      VEK_SLOT(VekFuncGetMsiXCapabilities, _VekGenericGetMsiXCapabilities)}},
    {Condition::CsrG3Plus,
     "Access to the CSR via PCI I/O Configuration Space - enabled\n",
     {VEK_SLOT(VekFuncReadMacRegister32, _VekGenericReadMacRegister32Pci),
      VEK_SLOT(VekFuncWriteMacRegister32, _VekGenericWriteMacRegister32Pci),
      VEK_SLOT(VekFuncIsPciCsrSupported, _VekPraxIsPciCsrSupported)}},
    {Condition::IoPorts,
     nullptr,
     {VEK_SLOT(VekFuncReadMacRegister32, _VekPraxReadMacRegisterIo32),
      VEK_SLOT(VekFuncWriteMacRegister32, _VekPraxWriteMacRegisterIo32)}},
    {Condition::Always,
     nullptr,
     {VEK_SLOT(VekFuncGetRegisterSetIoAddress, _VekPraxGetRegisterSetIoAddress),
      VEK_SLOT(VekFuncGetPhyAddress, _VekPraxGetPhyAddress), VEK_SLOT(VekFuncSetPhyAddress, _VekPraxSetPhyAddress)}},
    {Condition::Always,
     nullptr,
     {VEK_SLOT(VekFuncSetInterrupts, _VekPraxSetInterrupts),
      VEK_SLOT(VekFuncStartInterruptThrottleTimer, _VekPraxStartInterruptThrottleTimer),
      VEK_SLOT(VekFuncGetAdapterMsiXInterruptMask, _VekPraxGetAdapterMsiXInterruptMask)}},
    {Condition::NotG1, nullptr, {VEK_SLOT(VekFuncCheckIfPhyResetIsBlocked, _VekPraxCheckIfPhyResetIsBlocked)}},
    {Condition::NotG1,
     nullptr,
     {VEK_SLOT(VekFuncEnableVirtualDevices, _VekPraxEnableVirtualDevices),
      VEK_SLOT(VekFuncScanForEnabledVirtualDevices, _VekPraxScanForEnabledVirtualDevices),
      VEK_SLOT(VekFuncSendVirtualMail, _VekPraxSendPhysicalFunctionMail),
      VEK_SLOT(VekFuncRcvVirtualMail, _VekPraxRcvPhysicalFunctionMail),
      VEK_SLOT(VekFuncGetNumOfSupportedVfs, _VekPraxGetNumOfSupportedVfs)}},
    {Condition::G1, nullptr, {VEK_SLOT(VekFuncSetHwDceArbiterConfiguration, _VekPraxm401SetHwDcbArbiterConfiguration)}},
    {Condition::NotG1, nullptr, {VEK_SLOT(VekFuncSetHwDceArbiterConfiguration, _VekPraxm402SetHwDcbArbiterConfiguration)}},
    {Condition::BypassController,
     nullptr,
     {VEK_SLOT(VekFuncSetBypassMode, _VekPraxSetBypassMode),
      VEK_SLOT(VekFuncSetBypassWatchdogTimer, _VekPraxSetBypassWatchdogTimer),
      VEK_SLOT(VekFuncEnableBypassWatchdogTimer, _VekPraxEnableBypassWatchdogTimer),
      VEK_SLOT(VekFuncGetBypassMode, _VekPraxGetBypassMode),
      VEK_SLOT(VekFuncGetBypassWatchdogSettings, _VekPraxGetBypassWatchdogSettings),
      VEK_SLOT(VekFuncClearBypassLog, _VekPraxClearBypassLog)}},
    {Condition::Always, nullptr, {VEK_SLOT(VekFuncResetPhy, _VekPraxResetPhy)}},
    {Condition::Always,
     nullptr,
     {VEK_SLOT(VekFuncGetPhyId, _VekPraxGetPhyId), VEK_SLOT(VekFuncReadPhyRegister16, _VekPraxReadPhyRegister16),
      VEK_SLOT(VekFuncWritePhyRegister16, _VekPraxWritePhyRegister16),
      VEK_SLOT(VekFuncReadPhyRegister16Ex, _VekPraxReadPhyRegister16Ex),
      VEK_SLOT(VekFuncWritePhyRegister16Ex, _VekPraxWritePhyRegister16Ex),
      VEK_SLOT(VekFuncGetPhyFirmwareVersion, _VekPraxGetPhyFwVersion),
      VEK_SLOT(VekFuncReadI2CEeprom8, _VekPraxReadI2CEeprom8), VEK_SLOT(VekFuncWriteI2CEeprom8, _VekPraxWriteI2CEeprom8),
      VEK_SLOT(VekFuncReadI2CByte, _VekPraxReadI2CByte), VEK_SLOT(VekFuncReadI2CCombined, _VekPraxReadI2CCombined),
      VEK_SLOT(VekFuncWriteI2CByte, _VekPraxWriteI2CByte), VEK_SLOT(VekFuncWriteI2CCombined, _VekPraxWriteI2CCombined),
      VEK_SLOT(VekFuncReadAnalogReg8, _VekPraxReadAnalogReg8Ex),
      VEK_SLOT(VekFuncWriteAnalogReg8, _VekPraxWriteAnalogReg8Ex)}},
    {Condition::Always,
     nullptr,
     {VEK_SLOT(VekFuncResetLink, _VekPraxResetLink), VEK_SLOT(VekFuncGetLinkCapabilities, _VekPraxGetLinkCapabilities),
      VEK_SLOT(VekFuncGetLinkState, _VekPraxGetLinkState), VEK_SLOT(VekFuncGetLinkSettings, _VekPraxGetLinkSettings),
      VEK_SLOT(VekFuncHasLinkChanged, _VekPraxHasLinkChanged),
      VEK_SLOT(VekFuncGetFlowControlPauseTime, _VekPraxGetFlowControlPauseTime),
      VEK_SLOT(VekFuncSetFlowControlPauseTime, _VekPraxSetFlowControlPauseTime),
      VEK_SLOT(VekFuncGetMediaType, _VekPraxGetMediaType), VEK_SLOT(VekFuncGetSfpType, _VekPraxGetSfpType),
      VEK_SLOT(VekFuncGetSupportedPhysicalLayerType, _VekPraxGetSupportedPhysicalLayerType),
      VEK_SLOT(VekFuncGetSupportedLinkModes, _VekPraxGetSupportedLinkMode)}},
    {Condition::UpToG2,
     nullptr,
     {VEK_SLOT(VekFuncSetLineLoopback, _VekPraxSetLineLoopback), VEK_SLOT(VekFuncGetLinkMode, _VekPraxGetLinkMode),
      VEK_SLOT(VekFuncSetLinkMode, _VekPraxSetLinkMode)}},
    {Condition::Always,
     nullptr,
     {VEK_SLOT(VekFuncCalculateMaxPacketSize, _VekPraxCalculateMaxPacketSize),
      VEK_SLOT(VekFuncReadAdapterMacAddress, _VekPraxReadAdapterMacAddress)}},
    {Condition::Always,
     nullptr,
     {VEK_SLOT(VekFuncGetEepromSize, _VekPraxGetEepromSize), VEK_SLOT(VekFuncReadEeprom16, _VekPraxReadEeprom16),
      VEK_SLOT(VekFuncReadEepromBuffer16, _VekPraxReadEepromBuffer16),
      VEK_SLOT(VekFuncWriteEeprom16, _VekPraxWriteEeprom16),
      VEK_SLOT(VekFuncWriteEepromBuffer16, _VekPraxWriteEepromBuffer16),
      VEK_SLOT(VekFuncUpdateEepromChecksum, _VekPraxUpdateEepromChecksum),
      VEK_SLOT(VekFuncCalculateEepromChecksum, _VekPraxCalculateEepromChecksum),
      VEK_SLOT(VekFuncValidateEepromChecksum, _VekPraxValidateEepromChecksum),
      VEK_SLOT(VekFuncWriteEepromImage, _VekPraxWriteEepromImage),
      VEK_SLOT(VekFuncWriteSharedEepromImage, _VekPraxWriteSharedEepromImage),
      VEK_SLOT(VekFuncWriteEepromImageKeepConfig, VekPraxWriteEepromImageKeepConfig),
      VEK_SLOT(VekFuncWriteEepromImageToBuffer, _VekPraxWriteEepromImageToBuffer),
      VEK_SLOT(VekFuncVerifyNvm, VekGenericVerifyNvm), VEK_SLOT(VekFuncVerifyNvmModule, _VekGenericVerifyNvmModule),
      VEK_SLOT(VekFuncManuallyDetectEeprom, _VekPraxManuallyDetectEeprom),
      VEK_SLOT(VekFuncCalculateEepromSizeWord, _VekPraxCalculateEepromSizeWord),
      VEK_SLOT(VekFuncGetEepromFlashSize, _VekIPraxGetEepromFlashSize),
      VEK_SLOT(VekFuncReadMacAddressFromEepromByIndex, _VekIPraxReadMacAddressByIndex)}},
    {Condition::UpToG2,
     nullptr,
     {VEK_SLOT(VekFuncUpdateEepromSizeWord, _VekPraxUpdateEepromSizeWord),
      VEK_SLOT(VekFuncVerifyEepromSizeWord, _VekPraxVerifyEepromSizeWord)}},
    {Condition::Always,
     nullptr,
     {VEK_EMPTY_SLOT(VekFuncGetFlashChipIdString), VEK_SLOT(VekFuncReadPartNumber, _VekPraxReadPartNumber),
      VEK_SLOT(VekFuncReadPartNumberString, _VekPraxReadPartNumberString),
      VEK_SLOT(VekFuncReadETrackId, _VekPraxReadETrackId),
      VEK_SLOT(VekFuncWriteETrackId, _VekPraxWriteETrackId), VEK_SLOT(VekFuncGetFlashAddress, _VekPraxGetFlashAddress),
      VEK_SLOT(VekFuncGetFlashSize, _VekPraxGetFlashSize), VEK_SLOT(VekFuncGetFlashChipId, _VekPraxGetFlashChipId),
      VEK_SLOT(VekFuncFlashWriteEnable, _VekPraxEnableFlashWrites),
      VEK_SLOT(VekFuncFlashWriteDisable, _VekPraxDisableFlashWrites),
      VEK_SLOT(VekFuncWriteFlashStatusRegister, _VekSerialFlashWriteStatusRegister)}},
    {Condition::UpToG2,
     nullptr,
     {VEK_SLOT(VekFuncReadFlash32, VekMemReadFlash32), VEK_SLOT(VekFuncReadFlash16, VekMemReadFlash16),
      VEK_SLOT(VekFuncReadFlash8, VekMemReadFlash8), VEK_SLOT(VekFuncWriteFlash32, VekMemWriteFlash32),
      VEK_SLOT(VekFuncWriteFlash16, VekMemWriteFlash16), VEK_SLOT(VekFuncWriteFlash8, VekMemWriteFlash8)}},
    {Condition::G3Plus,
     nullptr,
     {VEK_SLOT(VekFuncReadFlash32, VekMemReadFlash32WithSemaphore),
      VEK_SLOT(VekFuncReadFlash16, VekMemReadFlash16WithSemaphore),
      VEK_SLOT(VekFuncReadFlash8, VekMemReadFlash8WithSemaphore),
      VEK_SLOT(VekFuncWriteFlash32, VekMemWriteFlash32WithSemaphore),
      VEK_SLOT(VekFuncWriteFlash16, VekMemWriteFlash16WithSemaphore),
      VEK_SLOT(VekFuncWriteFlash8, VekMemWriteFlash8WithSemaphore),
      VEK_SLOT(VekFuncReadFlashImage, VekMemReadFlashImageWithSemaphore)}},
    {Condition::BitBangedFlash,
     nullptr,
     {VEK_SLOT(VekFuncWriteFlash32, VekSerialWriteFlash32), VEK_SLOT(VekFuncWriteFlash16, VekSerialWriteFlash16),
      VEK_SLOT(VekFuncWriteFlash8, VekSerialWriteFlash8), VEK_SLOT(VekFuncReadFlash32, VekSerialReadFlash32),
      VEK_SLOT(VekFuncReadFlash16, VekSerialReadFlash16), VEK_SLOT(VekFuncReadFlash8, VekSerialReadFlash8)}},
    {Condition::Always,
     nullptr,
     {VEK_EMPTY_SLOT(VekFuncGetFlashWritePercentage),
      VEK_SLOT(VekFuncEraseFlashImage, _VekSerialEraseFlashImage),
      VEK_SLOT(VekFuncEraseFlashRegion, _VekSerialEraseFlashRegion),
      VEK_SLOT(VekFuncWriteFlashImageEx, VekGenericWriteFlashImageEx),
      VEK_SLOT(VekFuncWriteFlashImage, VekGenericWriteFlashImage),
      VEK_SLOT(VekFuncWriteFlashRegion, VekGenericWriteFlashRegion),
      VEK_SLOT(VekFuncGetFlashInfoStructure, _VekPraxGetFlashInfoStructure),
      VEK_SLOT(VekFuncVerifyFlash, _VekVerifyFlash)}},
    {Condition::G3,
     nullptr,
     {VEK_SLOT(VekFuncGetFirmwareStatus, _VekM404GetFirmwareStatus),
      VEK_SLOT(VekFuncGetFirmwareVersion, _VekPraxGetFirmwareVersion),
      VEK_SLOT(VekFuncGetFlashVerifyStartOffset, _VekM403GetFlashVerifyStartOffset),
      VEK_SLOT(VekFuncEraseFlashRegion, _VekPraxRegisterSetEraseFlashRegion),
      VEK_SLOT(VekFuncEraseFlashImage, _VekPraxRegisterSetEraseFlashImage),
      VEK_SLOT(VekFuncIsFlashModuleSupported, _VekM403IsFlashModuleSupported),
      VEK_SLOT(VekFuncGetFlashModuleSize, _VekM403GetFlashModuleSize),
      VEK_SLOT(VekFuncGetFlashModuleSizeFromBuffer, _VekM403GetFlashModuleSizeFromBuffer),
      VEK_SLOT(VekFuncGetModuleFromComboImage, _VekM403GetModuleFromComboImage),
      VEK_SLOT(VekFuncGetFlashModulePointerOffset, _VekM403GetFlashModulePointer),
      VEK_SLOT(VekFuncReadFlashModule, _VekM403ReadFlashModule),
      VEK_SLOT(VekFuncUpdateFlashModule, _VekM403UpdateFlashModule),
      VEK_SLOT(VekFuncWriteSharedFlashImageEx, _VekM403WriteSharedFlashImageEx)}},
    {Condition::G3Plus,
     nullptr,
     {VEK_SLOT(VekFuncAcquireFlashOwnership, _VekM403AcquireFlashOwnership),
      VEK_SLOT(VekFuncReleaseFlashOwnership, _VekM403ReleaseFlashOwnership)}},
    {Condition::Soc,
     nullptr,
     {VEK_SLOT(VekFuncReadSideBandKwtpRegister32, _VekPraxReadSBKwtpRegister32),
      VEK_SLOT(VekFuncWriteSideBandKwtpRegister32, _VekPraxWriteSBKwtpRegister32)}},
    {Condition::G4Plus,
     nullptr,
     {VEK_SLOT(VekFuncWriteSharedFlashImageEx, VekGenericWriteFlashImageEx),
      VEK_SLOT(VekFuncGetFlashProgrammingMode, _VekM404GetFlashProgrammingMode),
      VEK_SLOT(VekFuncGetFirmwareStatus, _VekM404GetFirmwareStatus),
      VEK_SLOT(VekFuncGetFirmwareVersion, _VekM404GetFirmwareVersion),
      VEK_SLOT(VekFuncGetModuleFromComboImage, _VekM404GetModuleFromComboImage)}},
    {Condition::Always,
     nullptr,
     {VEK_SLOT(VekFuncGetLanPort, _VekPraxGetLanPort),
      VEK_SLOT(VekFuncInitializeOffloadCapabilities, _VekPraxInitializeOffloadCapabilities),
      VEK_SLOT(VekFuncEvaluateManageabilityCrcs, _VekPraxEvaluateEepromManageabilityCrcs),
      VEK_SLOT(VekFuncGetAsfEepromSupport, _VekPraxGetAsfEepromSupport),
      VEK_SLOT(VekFuncReadMacAddressFromEeprom, _VekPraxReadMacAddressFromEeprom),
      VEK_SLOT(VekFuncWriteMacAddressToEeprom, _VekPraxWriteMacAddressToEeprom),
      VEK_SLOT(VekFuncGetEepromVersion, _VekPraxGetEepromVersion),
      VEK_SLOT(VekFuncIsEepromWordPointer, _VekPraxIsEepromWordPointer),
      VEK_PRIVATE_SLOT(_VekFuncGetOriginalETrackIdOffset, _VekPraxGetOriginalETrackIdOffset)}},
    // ---- LEDs, thermal state and the packet context
    {Condition::NotG1, nullptr, {VEK_SLOT(VekFuncReadThermalData, _VekPraxReadThermalData)}},
    {Condition::Always, nullptr, {VEK_SLOT(VekFuncUpdatePacketContextInfo, _VekPraxUpdatePacketContextInfo)}},
    {Condition::G3G4, nullptr, {VEK_SLOT(VekFuncCheckOverheating, _VekPraxCheckOverheating)}},
    {Condition::G3G4, nullptr, {VEK_SLOT(VekFuncReloadPhyImage, _VekM403ReloadPhyImage)}},
    {Condition::AquantiaPhy, nullptr, {VEK_SLOT(VekFuncCheckOverheating, _VekM404EmTCheckOverheating)}},
    // ---- end of LEDs, thermal state and the packet context
    {Condition::VirtualFunction, nullptr, {VEK_SLOT(VekFuncResetAdapter, _VekPraxVfResetAdapter)}},
    {Condition::AquantiaPhy,
     nullptr,
     {[](VEK_ADAPTER_STRUCTURE &a) { a.PhyInfo.NvmType = VEK_PHY_NVM_FLASH; },
      VEK_SLOT(VekFuncWritePhyFlash8, _VekAquantiaWritePhyFlash8), VEK_SLOT(VekFuncWritePhyFlash16, _VekWritePhyFlash16),
      VEK_SLOT(VekFuncWritePhyFlash32, _VekWritePhyFlash32),
      VEK_SLOT(VekFuncWritePhyFlashImage, _VekAquantiaWritePhyFlashImage),
      VEK_SLOT(VekFuncReadPhyFlash8, _VekAquantiaReadPhyFlash8), VEK_SLOT(VekFuncReadPhyFlash16, _VekReadPhyFlash16),
      VEK_SLOT(VekFuncReadPhyFlash32, _VekReadPhyFlash32),
      VEK_SLOT(VekFuncReadPhyFlashImage, _VekAquantiaReadPhyFlashImage),
      VEK_SLOT(VekFuncErasePhyFlash, _VekAquantiaErasePhyFlash),
      VEK_SLOT(VekFuncDetectPhyFlash, _VekAquantiaDetectPhyFlash),
      VEK_SLOT(VekFuncAcquirePhyFlashOwnership, _VekAquantiaPreparePhyFlash),
      VEK_SLOT(VekFuncReleasePhyFlashOwnership, _VekAquantiaReleasePhyFlash),
      VEK_SLOT(VekFuncGetPhyFirmwareVersion, _VekAquantiaGetExternalPhyFirmwareVersion)}},
    {Condition::CortinaPhy,
     nullptr,
     {[](VEK_ADAPTER_STRUCTURE &a) { a.PhyInfo.NvmType = VEK_PHY_NVM_EEPROM; },
      VEK_SLOT(VekFuncWritePhyEeprom8, _VekCortinaWritePhyEeprom8),
      VEK_SLOT(VekFuncWritePhyEepromImage, _VekCortinaWritePhyEepromImage),
      VEK_SLOT(VekFuncReadPhyEeprom8, _VekCortinaReadPhyEeprom8),
      VEK_SLOT(VekFuncReadPhyEepromImage, _VekCortinaReadPhyEepromImage),
      VEK_SLOT(VekFuncErasePhyEeprom, _VekCortinaErasePhyEeprom),
      VEK_SLOT(VekFuncDetectPhyEeprom, _VekCortinaDetectI2CPhyEeprom),
      VEK_SLOT(VekFuncGetPhyFirmwareVersion, _VekCortinaGetPhyFirmwareVersion),
      VEK_SLOT(VekFuncAcquirePhyFlashOwnership, _VekPraxAcquirePhyFlashOwnership),
      VEK_SLOT(VekFuncReleasePhyFlashOwnership, _VekPraxReleasePhyFlashOwnership)}},
    {Condition::CortinaI2c,
     nullptr,
     {VEK_SLOT(VekFuncReadPhyRegister16, _VekCortinaReadI2CPhyRegister16),
      VEK_SLOT(VekFuncWritePhyRegister16, _VekCortinaWriteI2CPhyRegister16),
      VEK_SLOT(VekFuncGetPhyAddress, _VekCortinaGetI2CPhyAddress)}},
    {Condition::CortinaMdio,
     nullptr,
     {VEK_SLOT(VekFuncReadPhyRegister16, _VekCortinaReadMdioPhyRegister16),
      VEK_SLOT(VekFuncWritePhyRegister16, _VekCortinaWriteMdioPhyRegister16),
      VEK_SLOT(VekFuncDetectPhyEeprom, _VekCortinaDetectMdioPhyEeprom)}},
    // ---- transmit and receive: the rings, packets, filters and statistics
    {Condition::Always,
     nullptr,
     {VEK_SLOT(VekFuncAllocateTransmitResources, _VekPraxAllocateTransmitResources),
      VEK_SLOT(VekFuncAllocateTxBlastResources, _VekPraxAllocateTxBlastResources),
      VEK_SLOT(VekFuncAllocateReceiveResources, _VekPraxAllocateReceiveResources),
      VEK_SLOT(VekFuncFreeTransmitResources, _VekPraxFreeTransmitResources),
      VEK_SLOT(VekFuncFreeReceiveResources, _VekPraxFreeReceiveResources),
      VEK_SLOT(VekFuncReleaseReceiveResourcesPerQueue, _VekPraxFreeReceiveResourcesPerQueue),
      VEK_SLOT(VekFuncMoveAndSetupRxResourcesToQueue, _VekPraxMoveAndSetupRxResourcesToQueue),
      VEK_SLOT(VekFuncDisableRxQueue, _VekPraxDisableRxQueue),
      VEK_SLOT(VekFuncSetTransmitUnit, _VekPraxSetTransmitUnit),
      VEK_SLOT(VekFuncSetReceiveUnit, _VekPraxSetReceiveUnit),
      VEK_SLOT(VekFuncTransmitDataOnQueue, _VekPraxTransmitDataOnQueue),
      VEK_SLOT(VekFuncTransmitDataOnQueueAndConfirm, _VekPraxTransmitDataOnQueueAndConfirm),
      VEK_SLOT(VekFuncTransmitDataAndDescOnQueueAndConfirm, _VekPraxTransmitDataAndDescOnQueueAndConfirm),
      VEK_SLOT(VekFuncReceiveDataOnQueue, _VekPraxReceiveDataOnQueue),
      VEK_SLOT(VekFuncGetCurrentTxQueue, _VekPraxGetCurrentTxQueue),
      VEK_SLOT(VekFuncGetCurrentRxQueue, _VekPraxGetCurrentRxQueue),
      VEK_SLOT(VekFuncLoadPackets, _VekPraxLoadPackets),
      VEK_SLOT(VekFuncGetTransmitResourceCountOnQueue, _VekGetTransmitResourceCountOnQueue),
      VEK_SLOT(VekFuncLoadBlastPacket, _VekPraxLoadBlastPacket),
      VEK_SLOT(VekFuncTransmitPackets, _VekPraxTransmitPackets)}},
    {Condition::Always,
     nullptr,
     {VEK_SLOT(VekFuncBlastTransmitPackets, _VekPraxBlastTransmitPackets),
      VEK_SLOT(VekFuncSetRxDescriptorType, _VekPraxSetRxDescriptorType),
      VEK_SLOT(VekFuncGetRxDescriptorType, _VekPraxGetRxDescriptorType),
      VEK_SLOT(VekFuncSetTxDescriptorType, _VekPraxSetTxDescriptorType),
      VEK_SLOT(VekFuncGetTxDescriptorType, _VekPraxGetTxDescriptorType),
      VEK_SLOT(VekFuncGetReceiveResourceCountOnQueue, _VekPraxGetReceiveResourceCountOnQueue),
      VEK_SLOT(VekFuncGetRxResourceAllocation, _VekPraxGetRxResourceAllocationAmount),
      VEK_SLOT(VekFuncGetTxResourceAllocation, _VekPraxGetTxResourceAllocationAmount),
      VEK_SLOT(VekFuncGetTransmitDescriptorCountOnQueue, _VekPraxGetTransmitDescriptorCountOnQueue),
      VEK_SLOT(VekFuncGetTxQueueCount, _VekPraxGetTxQueueCount),
      VEK_SLOT(VekFuncGetRxQueueCount, _VekPraxGetRxQueueCount),
      VEK_SLOT(VekFuncSetCurrentTxQueue, _VekPraxSetCurrentTxQueue),
      VEK_SLOT(VekFuncSetCurrentRxQueue, _VekPraxSetCurrentRxQueue),
      VEK_SLOT(VekFuncIsQueueEnabled, _VekPraxIsQueueEnabled),
      VEK_SLOT(VekFuncSetResourceCalculationMethod, _VekPraxSetResourceCalculationMethod),
      VEK_SLOT(VekFuncGetSupportedResourceMethods, _VekPraxGetSupportedResourceMethods),
      VEK_SLOT(VekFuncSetRarEntry, _VekPraxSetRarEntry), VEK_SLOT(VekFuncGetRarEntry, _VekPraxGetRarEntry),
      VEK_SLOT(VekFuncSetStoreBadPacket, _VekPraxSetStoreBadPacket)}},
    {Condition::Always,
     nullptr,
     {VEK_SLOT(VekFuncUpdateTxRxStatistics, _VekPraxUpdateTxRxStatistics),
      VEK_SLOT(VekFuncClearAdapterStatistics, _VekPraxClearAdapterStatistics),
      VEK_SLOT(VekFuncGetHwStatFailures, _VekPraxGetHwStatFailures),
      VEK_SLOT(VekFuncGetRxControlStructure, _VekPraxGetRxControlStructure),
      VEK_SLOT(VekFuncGetRxControlStructureForQueue, _VekPraxGetRxControlStructureForQueue),
      VEK_SLOT(VekFuncGetTxControlStructure, _VekPraxGetTxControlStructure),
      VEK_SLOT(VekFuncGetTxControlStructureForQueue, _VekPraxGetTxControlStructureForQueue),
      VEK_SLOT(VekFuncTransmitDataAndDescriptorOnQueue, _VekPraxTransmitDataAndDescriptorOnQueue),
      VEK_SLOT(VekFuncTransmitDescriptorOnQueue, _VekPraxTransmitDescriptorOnQueue),
      VEK_SLOT(VekFuncReceiveDataAndDescriptorOnQueue, _VekPraxReceiveDataAndDescriptorOnQueue),
      VEK_SLOT(VekFuncSetPromiscuousMode, _VekPraxSetPromiscuousMode),
      VEK_SLOT(VekFuncSetMacAddress, _VekPraxSetMacAddress),
      VEK_SLOT(VekFuncSetOffloadMode, _VekPraxSetOffloadMode),
      VEK_SLOT(VekFuncIsVlanIdEnabled, _VekPraxIsVlanIdEnabled),
      VEK_SLOT(VekFuncSetupVlanFiltering, _VekPraxSetupVlanFiltering),
      VEK_SLOT(VekFuncSetHwMacAddressPacketClassification, _VekPraxSetHwMacAddressPacketClassification),
      VEK_SLOT(VekFuncGetNoOfVmdqPoolsSupported, _VekPraxGetNoOfVmdqPoolsSupported)}},
    {Condition::G1,
     nullptr,
     {VEK_SLOT(VekFuncEnableTxRoundRobinQueue, _VekPraxm401EnableRoundRobinTxQueue),
      VEK_SLOT(VekFuncGetAdapterStatistics, _VekPraxm401GetAdapterStatistics)}},
    {Condition::NotG1,
     nullptr,
     {VEK_SLOT(VekFuncEnableTxRoundRobinQueue, _VekPraxm402EnableRoundRobinTxQueue),
      VEK_SLOT(VekFuncGetAdapterStatistics, _VekPraxGetAdapterStatistics)}},
    {Condition::G1Revision0,
     nullptr,
     {VEK_SLOT(VekFuncGetTransmitResourceCountOnQueue, _VekGetTransmitResourceCountOnQueue),
      VEK_SLOT(VekFuncTransmitDataOnQueueAndConfirm, _VekPraxm401Rev0TransmitDataOnQueueAndConfirm),
      VEK_SLOT(VekFuncLoadPackets, _VekPraxm401Rev0LoadPackets),
      VEK_SLOT(VekFuncTransmitPackets, _VekPraxm401Rev0TransmitPackets),
      VEK_SLOT(VekFuncGetReceiveResourceCountOnQueue, _VekPraxm401Rev0GetReceiveResourceCountOnQueue),
      VEK_SLOT(VekFuncTransmitDataAndDescriptorOnQueue, _VekPraxm401Rev0TransmitDataAndDescriptorOnQueue),
      VEK_SLOT(VekFuncReceiveDataAndDescriptorOnQueue, _VekPraxm401Rev0ReceiveDataAndDescriptorOnQueue),
      VEK_SLOT(VekFuncSetHwMacAddressPacketClassification, _VekPraxm401Rev0SetHwMacAddressPacketClassification),
      VEK_SLOT(VekFuncGetAdapterStatistics, _VekPraxGetAdapterStatistics),
      VEK_SLOT(VekFuncGetTransmitDescriptorCountOnQueue, _VekPraxm401Rev0GetTransmitDescriptorCountOnQueue)}},
    // ---- end of transmit and receive
    // ---- steering, IPsec and time sync
    {Condition::Always,
     nullptr,
     {VEK_SLOT(VekFuncGetRssHwSpecs, _VekPraxGetRssHwSpecs), VEK_SLOT(VekFuncConfigureRssForTest, _VekPraxSetupRss),
      VEK_SLOT(VekFuncGetQueueFromRDTable, _VekPraxGetQueueFromRDTable),
      VEK_SLOT(VekFuncGetFilterCount, _VekPraxGetFilterCount),
      VEK_SLOT(VekFuncGetNumberOfRarEntries, _VekPraxGetNumberOfRarEntries),
      VEK_SLOT(VekFuncIsRscCapable, _VekPraxIsRscCapable),
      VEK_SLOT(VekFuncEnableEth2FilterRx, _VekPraxEnableEth2FilterRx),
      VEK_SLOT(VekFuncCheckMacAdrForQueue, _VekPraxCheckMacAdrForQueue)}},
    {Condition::G4Plus, nullptr, {VEK_SLOT(VekFuncConfigureVxlanUdpPort, _VekM404ConfigureVxlanUdpPort)}},
    {Condition::NotG1,
     nullptr,
     {VEK_SLOT(VekFuncGetUsedSaCount, _VekPraxGetUsedSaCount),
      VEK_SLOT(VekFuncGetIpSecMaxSaCount, _VekPraxGetIpSecMaxSaCount),
      VEK_SLOT(VekFuncCheckValidTimeStamp, _VekPraxCheckValidTimeStamp),
      VEK_SLOT(VekFuncTimesyncGetSystemTime, _VekPraxTimesyncGetSystemTime),
      VEK_SLOT(VekFuncTimesyncGetTxPacketTimestamp, _VekPraxTimesyncGetTxPacketTimestamp),
      VEK_SLOT(VekFuncTimesyncGetRxPacketTimestamp, _VekPraxTimesyncGetRxPacketTimestamp),
      VEK_SLOT(VekFuncTimesyncClearTxPacketTimestamp, _VekPraxTimesyncClearTxPacketTimestamp),
      VEK_SLOT(VekFuncTimesyncClearRxPacketTimestamp, _VekPraxTimesyncClearRxPacketTimestamp),
      VEK_SLOT(VekFuncTimesyncGetRxSequenceId, _VekPraxTimesyncGetRxTimestampSequenceId),
      VEK_SLOT(VekFuncTimesyncWriteTimeAdjustment, _VekPraxTimesyncWriteTimeAdjustment),
      VEK_SLOT(VekFuncTimesyncAdjustForClockRateError, _VekPraxTimesyncAdjustForClockRateError),
      VEK_SLOT(VekFuncSetWakeUpFilters, _VekPraxSetWakeUpFilters),
      VEK_SLOT(VekFuncClearWakeUpStatus, _VekPraxClearWakeUpStatus),
      VEK_SLOT(VekFuncGetWakeUpStatus, _VekPraxGetWakeUpStatus),
      VEK_SLOT(VekFuncEnableRxFcoeFiltering, _VekPraxEnableRxFcoeFiltering),
      VEK_SLOT(VekFuncSetLegacyRxFcoeFiltering, _VekPraxSetLegacyRxFcoeFiltering),
      VEK_SLOT(VekFuncGetCtsSiaHeaderInfo, _VekPraxGetCtsSiaHeaderInfo),
      VEK_SLOT(VekFuncEnableDoubleVlanTag, _VekPraxEnableDoubleVlanTag),
      VEK_SLOT(VekFuncUpdateSiaHeaderInfo, _VekPraxUpdateSiaHeaderInfo)}},
    // ---- end of steering, IPsec and time sync
    // ---- packet buffers, descriptor caches and manufacturing data
    {Condition::Always,
     nullptr,
     {VEK_SLOT(VekFuncGetFifoSize, _VekPraxGetFifoSize), VEK_SLOT(VekFuncGetFifoRange, _VekPraxGetFifoRange),
      VEK_SLOT(VekFuncGetDescriptorCacheSize, _VekPraxGetDescriptorCacheSize),
      VEK_SLOT(VekFuncGetDescriptorCacheRange, _VekPraxGetDescriptorCacheRange)}},
    {Condition::G1,
     nullptr,
     {VEK_SLOT(VekFuncReadFifo32, _VekPraxm401ReadFifo32), VEK_SLOT(VekFuncWriteFifo32, _VekPraxm401WriteFifo32),
      VEK_SLOT(VekFuncGetUltData, _VekPraxGetUltData),
      VEK_SLOT(VekFuncReadDescriptorCache32, _Vekm401ReadDescriptorCache32)}},
    {Condition::NotG1,
     nullptr,
     {VEK_SLOT(VekFuncReadFifo32, _VekPraxm402ReadFifo32), VEK_SLOT(VekFuncWriteFifo32, _VekPraxm402WriteFifo32),
      VEK_SLOT(VekFuncGetUltData, _VekPraxm402GetUltData),
      VEK_SLOT(VekFuncReadDescriptorCache32, _Vekm402ReadDescriptorCache32)}},
    // ---- end of packet buffers, descriptor caches and manufacturing data
};

#undef VEK_SLOT
#undef VEK_EMPTY_SLOT
#undef VEK_PRIVATE_SLOT

// Decides whether a row counts for this adapter. It reads the MAC type, the device id, the
// revision, the location and the driver's file descriptor, so these must be filled in before the
// table is applied. Nothing is modified here, and apart from the two register access conditions
// the result does not depend on Mode.
bool Applies(Condition When, const VEK_ADAPTER_STRUCTURE &Adapter, UINT32 Mode) {
    // The tests with < and > below rely on VEK_MAC_TYPE listing the types in order of generation.
    // A new type placed out of sequence would silently move adapters into the wrong rows, while
    // the tests for equality would leave it out altogether.
    const VEK_MAC_TYPE type = Adapter.VekMacType;
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a condition added without a case.
    switch (When) {
        case Condition::Always: return true;
        // The mask 6 keeps bits 1 and 2 of Mode, and bit 0 has no influence. Mode 3 gives 3 & 6 =
        // 2 and selects configuration space on a type above M402; on M401 or M402 the same mode
        // leaves the accessors of the first row in place.
        case Condition::CsrG3Plus: return (Mode & 6) == 2 && type > VEK_PRAX_MAC_M402;
        // Bit 2 must be set and bit 1 clear: modes 4 and 5 match. With both bits set, as in mode
        // 6, neither this test nor the one for configuration space holds, and the accessors of the
        // first row remain.
        case Condition::IoPorts: return (Mode & 6) == 4;
        case Condition::UpToG2: return type <= VEK_PRAX_MAC_M402;
        case Condition::BitBangedFlash:
            // The tests run from left to right and stop at the first that fails, so the mapping
            // query is made only in driverless mode. The answer is taken at the time of the call;
            // if the environment changes later, the flash slots stay as they are until the table
            // is applied again.
            return VekIsDriverlessMode() && !VekCanMapMemoryToUserSpace() && type <= VEK_PRAX_MAC_M403 &&
                   Adapter.BaseDriverFileDescriptor < 0;
        case Condition::G3: return type == VEK_PRAX_MAC_M403;
        // M404 is compared for equality and not as a lower bound, which is what keeps the two
        // M404EM types out.
        case Condition::G3G4: return type == VEK_PRAX_MAC_M403 || type == VEK_PRAX_MAC_M404;
        // Has to remain the complement of the UpToG2 test. If the two limits drifted apart, some
        // type would get no flash accessors or would take both rows, with the later one winning.
        case Condition::G3Plus: return type > VEK_PRAX_MAC_M402;
        case Condition::G4Plus: return type > VEK_PRAX_MAC_M403;
        case Condition::NotG1: return type != VEK_PRAX_MAC_M401;
        // Only the device id counts. A virtual function still takes the rows that match its MAC
        // type and keeps the slots they store, apart from the reset.
        case Condition::VirtualFunction: return _VekPraxIsVirtualFunction(Adapter.VendorInfo.Device) != FALSE;
        case Condition::AquantiaPhy:
            // The two ids are listed one by one, so another device id with the same PHY has to be
            // added here before its adapters get the PHY flash functions.
            return Adapter.VendorInfo.Device == kAquantiaSocX || Adapter.VendorInfo.Device == kAquantiaSocA;
        case Condition::CortinaPhy:
            // Must cover every id that CortinaI2c or CortinaMdio accepts. An id known only to a
            // bus condition would get register access, but neither the EEPROM functions nor the
            // NvmType.
            return Adapter.VendorInfo.Device == kCortinaSocX || Adapter.VendorInfo.Device == kCortinaSocA;
        case Condition::CortinaI2c: return Adapter.VendorInfo.Device == kCortinaSocX;
        case Condition::CortinaMdio: return Adapter.VendorInfo.Device == kCortinaSocA;
        case Condition::Soc: return type == VEK_PRAX_MAC_M404EM_X || type == VEK_PRAX_MAC_M404EM_A;
        case Condition::G1: return type == VEK_PRAX_MAC_M401;
        // Revision 0 alone qualifies. An M401 of revision 1 keeps the packet and descriptor
        // functions of the Always rows and the statistics function of the G1 row.
        case Condition::G1Revision0: return type == VEK_PRAX_MAC_M401 && Adapter.VendorInfo.Revision == 0;
        case Condition::BypassController:
            // The device id is tested first, so the location is looked at only for bypass devices.
            return _VekPraxIsBypassDevice(Adapter.VendorInfo.Device) != FALSE && _VekLocationFunction(Adapter.DeviceLocation) == 0;
    }
    // All enumerators return from within the switch. This line is reached only for a value outside
    // the enumeration, for which the row is left out.
    return false;
}

}  // namespace

// Fills the function slots of one adapter by a single pass through the table. The adapter must not
// be null. Slots are not cleared beforehand, so one that no applicable row stores keeps its
// previous content: after a call with mode 2 on an M403 and another with mode 0, the register
// accessors are back to the memory ones, but VekFuncIsPciCsrSupported still holds the function
// from the first call.
void _VekPraxInitAdapterFunctions(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Mode) {
    // The pass must go from the first row to the last and must not stop at a match, because
    // general rows come first and special ones correct them. For an M401 of revision 0,
    // VekFuncLoadPackets is first set to _VekPraxLoadPackets and ends as
    // _VekPraxm401Rev0LoadPackets.
    for (const FillerRow &row : Global_PraxFillerRows) {
        if (!Applies(row.When, *Adapter, Mode)) continue;
        // The text goes through "%s" instead of serving as the format itself, so a percent sign in
        // a row's message would be printed as it stands.
        if (row.Message != nullptr) VekMaskedDebugPrint(0x200, "%s", row.Message);
        // Walks through all places of the row, used or not. Within a row the order matters only if
        // two stores write the same member.
        for (SlotStore store : row.Stores) {
            // Null marks an unused place; calling it would crash. The store gets the adapter by
            // reference and writes to it directly, so its effect is there for the rows that
            // follow.
            if (store != nullptr) store(*Adapter);
        }
    }
}

// Switches the register accessors of an adapter whose table is already filled, without applying
// the table again. Only the two register slots change, so other slots that depend on the access
// mode, such as VekFuncIsPciCsrSupported, keep their content. Running the filler afterwards
// replaces the choice made here with the one its Mode argument gives.
VEK_STATUS _VekPraxSetIoMode(VEK_ADAPTER_HANDLE Handle, VEK_IO_MODE RegisterSet, VEK_IO_MODE Flash) {
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(Handle);
    // A handle that yields no structure ends the call before any slot is touched. The status is
    // the same as for an unsupported flash mode, so it does not tell the two cases apart.
    if (adapter == nullptr) return VEK_NOT_IMPLEMENTED;
    // Installs the same two functions as the IoPorts row. Reading and writing are switched
    // together, so that both accessors always use the same path to the registers.
    if (RegisterSet == VEK_IO_MODE_PORT) {
        adapter->NdiFunctions.VekFuncReadMacRegister32 = _VekPraxReadMacRegisterIo32;
        adapter->NdiFunctions.VekFuncWriteMacRegister32 = _VekPraxWriteMacRegisterIo32;
    } else {
        // Every mode other than port access ends here and gets the functions of the first table
        // row. This also replaces configuration-space accessors if the filler had installed them.
        adapter->NdiFunctions.VekFuncReadMacRegister32 = _VekPraxReadMacRegister32;
        adapter->NdiFunctions.VekFuncWriteMacRegister32 = _VekPraxWriteMacRegister32;
    }
    // Flash access through I/O ports is not offered, and no flash slot is changed for any value.
    // The check comes after the switch above: with port mode asked for both, the register
    // accessors are already the port versions when VEK_NOT_IMPLEMENTED is returned.
    return Flash == VEK_IO_MODE_PORT ? VEK_NOT_IMPLEMENTED : VEK_SUCCESS;
}

// Hands out the register addresses recorded in the adapter; nothing is mapped or allocated by the
// call. The handle is used directly as a pointer to the structure, without the conversion and null
// test of _VekPraxSetIoMode, so the caller must pass a valid one.
void *_VekPraxGetRegisterSetAddress(VEK_ADAPTER_HANDLE Handle, VEK_PHYSICAL_ADDRESS *Physical) {
    // The physical address is optional: a caller that needs only the returned pointer passes null.
    if (Physical != nullptr) *Physical = Handle->HardwarePhysicalAddress;
    // This is the adapter's own pointer and not a separate mapping, so it is of use only as long
    // as the adapter keeps its register set in place.
    return Handle->RegisterSet;
}
