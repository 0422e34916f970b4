// Adapter module 0: the operations-table slot map. Which member receives which function, under which MAC type
// code (T) and mode (M), is one table of rows applied in order; later rows win.
//
// A row names its member, its condition and one of: the module's or the core's function (SET), an empty member
// (EMPTY), or the name of a function whose code is not part of this build (PENDING): such a row leaves the member
// as it is, so the core answers "Not Implemented" for it.
#include <iterator>
#include <cstring>

#include "module0.h"
#include "vekgeneric.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekflashimage.h"
#include "vekmemflash.h"
#include "vekos.h"
#include "vekparallelflash.h"
#include "vekserialflash.h"
#include "vektxrx.h"

namespace {

// Fills an adapter's table of function pointers from one ordered list of rows, so that support for
// a given MAC type and access mode is data rather than nested branches. Each row pairs a condition
// with a slot index and a function; the fill walks the rows top to bottom, tests each condition
// against a small context and writes the slot at once. A later match therefore replaces an earlier
// one, and a condition may even call a function that an earlier row has just installed. Changing
// the I/O mode runs the whole fill again and then puts back the flash operations that had been
// laid over the table.
struct FillContext {
    // Borrowed, not owned. Some conditions read it beyond the MAC type: the base driver's file
    // descriptor, the PCI device data and, in NoFlash, the function table that is being filled at
    // that moment.
    VEK_ADAPTER_STRUCTURE *Adapter;
    VEK_MAC_TYPE T;
    // Bits 1 and 2 (mask 6) choose the register access and bit 9 (0x200) the port-based flash
    // access; the OTP rows also test VEK_INIT_FLAG_EEPROM in it.
    UINT32 M;
    // Worked out once before the walk, because it depends on the MAC type and the PCI-X state as
    // well as on the mode bits.
    bool IoFlash;
};
// A plain function pointer, so the map can be a constant array; a condition has no state of its
// own and must take everything from the context or the adapter behind it.
typedef bool (*When)(const FillContext &);
// Common storage type for functions of differing signatures. C++ lets a function pointer be cast
// to another function pointer type and back, but the call has to go through the original type,
// which here is the type of the table member.
typedef void (*AnyFunction)();

// Function and Pending together give the row its meaning. With Pending null the slot is written,
// and a null Function clears it; with Pending set the row is skipped, so its null Function does
// not clear anything.
struct SlotRow {
    // Evaluated when the walk reaches the row, not beforehand, so it sees the effect of the rows
    // above it.
    When Condition;
    // Index into the table seen as an array of pointers, not a byte offset.
    UINT16 Slot;
    AnyFunction Function;
    // The member's name as text, without the VekFunc prefix for rows made by the macros. The fill
    // does not read it.
    const CHAR *Member;
    // Null for a row that is to be applied; otherwise the name of the function still to come,
    // which makes the fill pass over the row.
    const CHAR *Pending;
};

// Only a function of exactly the member's signature converts to Slot.
template <typename Slot>
AnyFunction Erase(Slot Function) {
    // The cast itself would accept a function of another signature. The check happens earlier,
    // when the argument converts to Slot, so Slot has to be named explicitly, as SET does with
    // decltype; letting it be deduced from the argument would lose the check.
    return reinterpret_cast<AnyFunction>(Function);
}

// Turns the member's byte offset into a pointer index: with 8-byte pointers, offset 24 becomes
// slot 3. This holds only while the members in front are pointer-sized and unpadded, so a smaller
// or larger field in the table would shift or blur the indices.
#define BREL_SLOT_OF(member) static_cast<UINT16>(offsetof(VEK_NDI_FUNCTION_TABLE, member) / sizeof(void *))
// Pastes VekFunc in front of the name to reach the member, and takes the slot type from that same
// member so that index and signature cannot disagree. A member whose name starts otherwise, such
// as _VekFuncConfigureEcc, cannot be formed this way and needs its row written out in full.
#define SET(when, name, fn) {when, BREL_SLOT_OF(VekFunc##name), Erase<decltype(VEK_NDI_FUNCTION_TABLE::VekFunc##name)>(fn), #name, nullptr}
// Writes a null pointer over whatever the slot held, including a function set by an earlier row.
// This differs from having no matching row, which leaves the old value in place.
#define EMPTY(when, name) {when, BREL_SLOT_OF(VekFunc##name), nullptr, #name, nullptr}
// Here fn is a string, not a function: it lands in Pending, so the named function need not be
// declared or linked.
#define PENDING(when, name, fn) {when, BREL_SLOT_OF(VekFunc##name), nullptr, #name, fn}

// ---- Conditions ------------------------------------------------------------------------------------------------
bool Always(const FillContext &) { return true; }
// Needs bit 1 set and bit 2 clear, with bit 0 ignored: modes 2 and 3 pass, 6 does not. Type 56 is
// left out although its neighbours 54, 55 and 57 qualify. The matching rows replace the register
// functions that section 1 has set for every type.
bool PciCsrMode(const FillContext &c) { return (c.M & 6) == 2 && (c.T > 63 || c.T == 54 || c.T == 55 || c.T == 57); }
// Needs bit 2 set and bit 1 clear, so it cannot hold together with PciCsrMode. When both bits are
// set (6) or both are clear, neither holds and the default register functions from section 1
// remain.
bool IoMode(const FillContext &c) { return (c.M & 6) == 4; }
bool IsT67(const FillContext &c) { return c.T == 67; }
// Complement of IsT67. The mPHY members are actively cleared for the other types, so nothing left
// from before the fill can stay reachable there.
bool NotT67(const FillContext &c) { return c.T != 67; }
bool T13To20(const FillContext &c) { return c.T >= 13 && c.T <= 20; }
// Defined as the negation of T13To20 so that exactly one of the two groups supplies the EEPROM
// size word functions. EraseEepromImage has a row only in the 13 to 20 group; for other types
// section 5 leaves it alone.
bool NotT13To20(const FillContext &c) { return !T13To20(c); }
// In section 5 this overrides a choice made just above it. Type 62 first gets the generic
// UpdateEepromSizeWord through NotT13To20 and then the _VekBrel one, while its calculate and
// verify functions stay generic; moving that row up would undo this.
bool Above59(const FillContext &c) { return c.T > 59; }
bool Above63(const FillContext &c) { return c.T > 63; }
// Complement of Above63: between them they give each type one WriteEepromImageToBuffer.
// WriteEepromImage works differently, as it has a default for all types that the Above63 row then
// replaces.
bool UpTo63(const FillContext &c) { return c.T <= 63; }
// For type 69 the identity rows are passed over, so those members keep what they held before. Only
// VerifyFlash is cleared for it afterwards, by the NoFlash rows.
bool NotT69(const FillContext &c) { return c.T != 69; }
bool IsT62(const FillContext &c) { return c.T == 62; }
// Together with IsT62 and Above63 this splits all types into three groups without overlap, so
// section 9 gives each type one set of FIFO functions. For types above 67 section 20 then replaces
// that set.
bool OtherUpTo63(const FillContext &c) { return c.T != 62 && c.T <= 63; }
bool Above19(const FillContext &c) { return c.T > 19; }
// Used in two distant places, for the MSI-X capabilities and for the check whether a PHY reset is
// blocked; a change to the range moves both.
bool Above59OrT31(const FillContext &c) { return c.T > 59 || c.T == 31; }
bool Above59OrT52(const FillContext &c) { return c.T > 59 || c.T == 52; }
bool Above51(const FillContext &c) { return c.T > 51; }
// The set has gaps: 31, 52 and 62 qualify singly and then everything from 64 up, so 60, 61 and 63
// get no time sync functions. The narrower TimeSync conditions below all start from this one.
bool TimeSync(const FillContext &c) { return c.T == 31 || c.T == 52 || c.T == 62 || c.T > 63; }
bool IoFlash(const FillContext &c) { return c.IoFlash; }
// Exact complement of IoFlash, so section 11 writes all six read and write slots for every
// adapter. Sections 12, 13 and 21 may replace them later.
bool MemFlash(const FillContext &c) { return !c.IoFlash; }
// Type 30 is tested before the ranges because it lies inside the serial range; the other erase
// conditions exclude it explicitly. The five kinds do not overlap, so exactly one pair of erase
// functions is installed in section 12.
bool EraseT30(const FillContext &c) { return c.T == 30; }
bool EraseAbove59(const FillContext &c) { return c.T != 30 && c.T > 59; }
// Besides the erase functions, this kind replaces all six flash read and write slots, so for types
// 50 to 57 the port or memory choice of section 11 has no effect.
bool EraseChipset(const FillContext &c) { return c.T >= 50 && c.T <= 57; }
// What remains after the other exclusions is 7, 11 to 29, 31 to 49, 58 and 59. Type 55, for
// instance, passes the first two tests but is turned away by EraseChipset.
bool EraseSerial(const FillContext &c) {
    return c.T != 30 && c.T <= 59 && !EraseChipset(c) && (c.T == 7 || c.T > 10);
}
// Changes the writes only: type 40 writes flash serially but keeps the reads chosen in section 11.
bool EraseSerialT40(const FillContext &c) { return EraseSerial(c) && c.T == 40; }
// The remainder, made by negating the other four kinds, so a type added to none of them still gets
// erase functions. With the present ranges that leaves the types up to 10 except 7.
bool EraseGeneric(const FillContext &c) { return !EraseT30(c) && !EraseAbove59(c) && !EraseChipset(c) && !EraseSerial(c); }
// Applies only when running without a driver, with no way to map memory into user space, and up to
// type 67. Its rows follow section 12 and so also replace the chipset functions of types 50 to 57
// and the serial writes of type 40; the erase functions are not touched.
bool Driverless(const FillContext &c) { return VekIsDriverlessMode() && !VekCanMapMemoryToUserSpace() && c.T <= 67; }
// A negative descriptor means that no base driver is open, which selects the serial access; zero
// counts as a valid descriptor and belongs to DriverlessMem.
bool DriverlessSerial(const FillContext &c) { return Driverless(c) && c.Adapter->BaseDriverFileDescriptor < 0; }
bool DriverlessMem(const FillContext &c) { return Driverless(c) && c.Adapter->BaseDriverFileDescriptor >= 0; }
// Type 31 also matches EraseSerial, so it receives the serial erase functions first. Section 14
// then replaces the image erase and the image write, while the region erase stays serial.
bool IsT31(const FillContext &c) { return c.T == 31; }
bool TimeSyncUpTo67(const FillContext &c) { return TimeSync(c) && c.T <= 67; }
// Splits the time adjustment at 67: type 66 gets the _VekBrel function, type 68 the _VekM141 one.
// TimesyncGetRxSequenceId has no row above 67.
bool TimeSyncAbove67(const FillContext &c) { return TimeSync(c) && c.T > 67; }
bool TimeSyncUpTo67Adjust(const FillContext &c) { return TimeSync(c) && c.T <= 67; }
// A second split, at 63 instead of 67, for the clock rate and system timer functions. Type 66 thus
// combines the _VekM120 versions of these with the _VekBrel time adjustment, so the two limits
// must not be merged.
bool TimeSyncAbove63(const FillContext &c) { return TimeSync(c) && c.T > 63; }
bool TimeSyncUpTo63(const FillContext &c) { return TimeSync(c) && c.T <= 63; }
bool T54To57(const FillContext &c) { return c.T >= 54 && c.T <= 57; }
// Open-ended, unlike T54To57: ConfigureK1 is installed for every type from 54 up, whereas the
// jumbo frame function stops at 57.
bool Above53(const FillContext &c) { return c.T > 53; }
bool Above54(const FillContext &c) { return c.T > 54; }
bool Above64(const FillContext &c) { return c.T > 64; }
// With Above64T67 this divides the types above 64. For 67 the status query is set and the three
// EEE parameter members are cleared; for the others it is the other way round.
bool Above64NotT67(const FillContext &c) { return c.T > 64 && c.T != 67; }
bool Above64T67(const FillContext &c) { return c.T == 67; }
bool T65To67(const FillContext &c) { return c.T >= 65 && c.T <= 67; }
// These rows must stay below sections 9, 16 and 18. For type 68 they replace the _Vekm120 FIFO
// functions and the _VekM144 firmware version, and they fill GetOtpVersion, which section 16 has
// emptied for every type.
bool Above67(const FillContext &c) { return c.T > 67; }
// Tests the mode handed to the fill, not the flags stored in the adapter. If the bit is absent the
// OTP rows are skipped and the members keep their earlier value; they are not cleared.
bool Above67Otp(const FillContext &c) { return c.T > 67 && (c.M & VEK_INIT_FLAG_EEPROM) != 0; }
// Types 67 and 69 count as having no flash without any query, and only type 68 is asked at run
// time. The condition guards many rows, so for type 68 the query is repeated for each of them.
bool NoFlash(const FillContext &c) {
    if (c.T == 67 || c.T == 69) return true;
    if (c.T != 68) return false;
    // Reads the slot that section 20 has just filled for types above 67, which is why section 21
    // has to come after it. If the slot is null the adapter is treated as having flash and keeps
    // its flash functions.
    const auto mode = c.Adapter->NdiFunctions.VekFuncGetFlashProgrammingMode;
    return mode != nullptr && mode(c.Adapter) == VEK_NO_FLASH_DETECTED;
}
// Type 67 keeps its GetEepromVersion although its flash functions are cleared.
bool NoFlashNotT67(const FillContext &c) { return NoFlash(c) && c.T != 67; }
// Decided by the PCI device data and not by the MAC type, so VendorInfo must be filled in before
// the table is. Its single row stands last because it replaces the ResetAdapter set at the very
// top.
bool VirtualFunction(const FillContext &c) { return _VekBrelIsVirtualFunction(c.Adapter->VendorInfo.Device); }

// ---- The map -------------------------------------------------------------------------------------------------------
const SlotRow kSlotMap[] = {
    // 1. Life cycle and register access.
    SET(Always, InitializeAdapterFunctions, _VekBrelInitAdapterFunctions),
    SET(Always, InitializeAdapter, _VekBrelInitializeAdapter),
    SET(Always, ReleaseAdapter, _VekBrelReleaseAdapter),
    SET(Always, StartAdapter, _VekBrelStartAdapter),
    SET(Always, StopAdapter, _VekBrelStopAdapter),
    SET(Always, ResetAdapter, _VekBrelResetAdapter),
    SET(Always, ResetPhy, _VekBrelResetPhy),
    SET(Always, GetMsixMemorySize, _VekBrelGetMsixMemorySize),
    SET(Always, ReadMsixMemory32, _VekGenericReadMsixMemory32),
    SET(Always, WriteMsixMemory32, _VekGenericWriteMsixMemory32),
    SET(Always, ToggleAdapterLed, _VekBrelToggleAdapterLed),
    SET(Always, BlinkAdapterLed, _VekBrelBlinkAdapterLed),
    SET(Always, GetRegisterSetAddress, _VekBrelGetRegisterSetAddress),
    SET(Always, GetRegisterSetIoAddress, _VekBrelGetRegisterSetIoAddress),
    SET(Always, SetIoMode, _VekBrelSetIoMode),
    SET(Always, CalculateMaxPacketSize, _VekBrelCalculateMaxPacketSize),
    SET(Always, GetAdapterFamily, _VekBrelGetAdapterFamily),
    SET(Always, ReadMacRegister32, _VekBrelReadMacRegister32),
    SET(Always, WriteMacRegister32, _VekBrelWriteMacRegister32),
    // 2. Register access mode.
    SET(PciCsrMode, ReadMacRegister32, _VekGenericReadMacRegister32Pci),
    SET(PciCsrMode, WriteMacRegister32, _VekGenericWriteMacRegister32Pci),
    SET(PciCsrMode, IsPciCsrSupported, _VekBrelIsPciCsrSupported),
    SET(IoMode, ReadMacRegister32, _VekBrelReadMacRegisterIo32),
    SET(IoMode, WriteMacRegister32, _VekBrelWriteMacRegisterIo32),
    // 3. Narrow registers, PHY and mPHY.
    EMPTY(Always, ReadMacRegister16),
    EMPTY(Always, ReadMacRegister8),
    EMPTY(Always, WriteMacRegister16),
    EMPTY(Always, WriteMacRegister8),
    SET(Always, GetPhyAddress, _VekBrelGetPhyAddress),
    SET(Always, GetPhyId, _VekBrelGetPhyId),
    SET(Always, ReadPhyRegister16, _VekBrelReadPhyRegister16),
    SET(Always, ReadPhyRegister16Ex, _VeKBrelReadPhyRegister16Ex),
    SET(Always, WritePhyRegister16, _VekBrelWritePhyRegister16),
    SET(Always, WritePhyRegister16Ex, _VekBrelWritePhyRegister16Ex),
    SET(Always, SetPhyAddress, _VekBrelSetPhyAddress),
    SET(Always, ExtractPhyPage, _VekBrelExtractPhyPage),
    SET(Always, ReadI2CEeprom8, _VekBrelReadI2CEeprom8),
    SET(Always, WriteI2CEeprom8, _VekBrelWriteI2CEeprom8),
    SET(IsT67, ReadMphyRegister32, _VeKBrelReadMphyRegister32),
    SET(IsT67, WriteMphyRegister32, _VekBrelWriteMphyRegister32),
    SET(IsT67, SetMphyGbeMode, _VekBrelSetMphyGbeMode),
    SET(IsT67, SetMphyHorviMode, _VekBrelSetMphyHorviMode),
    SET(IsT67, SetMphyLoopbackInHorviMode, _VekBrelSetMphyLoopbackInHorviMode),
    EMPTY(NotT67, ReadMphyRegister32),
    EMPTY(NotT67, WriteMphyRegister32),
    EMPTY(NotT67, SetMphyGbeMode),
    EMPTY(NotT67, SetMphyHorviMode),
    EMPTY(NotT67, SetMphyLoopbackInHorviMode),
    // 4. Rings, link and NVM basics.
    SET(Always, AllocateTransmitResources, _VekBrelAllocateTransmitResources),
    SET(Always, AllocateReceiveResources, _VekBrelAllocateReceiveResources),
    SET(Always, FreeTransmitResources, _VekBrelFreeTransmitResources),
    SET(Always, FreeReceiveResources, _VekBrelFreeReceiveResources),
    SET(Always, ReleaseReceiveResourcesPerQueue, _VekBrelFreeReceiveResourcesPerQueue),
    SET(Always, SetTransmitUnit, _VekBrelSetTransmitUnit),
    SET(Always, SetReceiveUnit, _VekBrelSetReceiveUnit),
    SET(Always, SetInterrupts, _VekBrelSetInterrupts),
    SET(Always, TransmitDataOnQueue, _VekBrelTransmitDataOnQueue),
    SET(Always, TransmitDataOnQueueAndConfirm, _VekBrelTransmitDataOnQueueAndConfirm),
    SET(Always, TransmitDataAndDescOnQueueAndConfirm, _VekBrelTransmitDataAndDescOnQueueAndConfirm),
    SET(Always, LoadPackets, _VekBrelLoadPackets),
    SET(Always, TransmitPackets, _VekBrelTransmitPackets),
    SET(Always, ReceiveDataOnQueue, _VekBrelReceiveDataOnQueue),
    SET(Always, SetRxDescriptorType, _VekBrelSetRxDescriptorType),
    SET(Always, GetRxDescriptorType, _VekBrelGetRxDescriptorType),
    SET(Always, SetTxDescriptorType, _VekBrelSetTxDescriptorType),
    SET(Always, GetTxDescriptorType, _VekBrelGetTxDescriptorType),
    SET(Always, GetCurrentRxHwBuffer, _VekBrelGetCurrentRxHwBuffer),
    SET(Always, GetCurrentTxHwBuffer, _VekBrelGetCurrentTxHwBuffer),
    SET(Always, GiveCurrentRxResourceBackToHw, _VekBrelGiveCurrentRxResourceBackToHw),
    SET(Always, GetTransmitResourceCountOnQueue, _VekGetTransmitResourceCountOnQueue),
    SET(Always, GetReceiveResourceCountOnQueue, _VekBrelGetReceiveResourceCountOnQueue),
    SET(Always, SetResourceCalculationMethod, _VekBrelSetResourceCalculationMethod),
    SET(Always, GetSupportedResourceMethods, _VekBrelGetSupportedResourceMethods),
    SET(Always, ResetLink, _VekBrelResetLink),
    SET(Always, GetLinkState, _VekBrelGetLinkState),
    SET(Always, GetLinkSettings, _VekBrelGetLinkSettings),
    SET(Always, GetFlowControlPauseTime, _VekBrelGetFlowControlPauseTime),
    SET(Always, SetFlowControlPauseTime, _VekBrelSetFlowControlPauseTime),
    SET(Always, GetLinkCapabilities, _VekBrelGetLinkCapabilities),
    SET(Always, ReadAdapterMacAddress, _VekBrelReadAdapterMacAddress),
    SET(Always, HasLinkChanged, _VekBrelHasLinkChanged),
    SET(Always, GetEepromSize, _VekBrelGetEepromSize),
    SET(Always, ManuallyDetectEeprom, _VekBrelManuallyDetectEeprom),
    SET(Always, SetStoreBadPacket, _VekBrelSetStoreBadPacket),
    SET(Always, ReadPartNumberString, _VekBrelReadPartNumberString),
    // 5. The EEPROM size word.
    SET(T13To20, CalculateEepromSizeWord, VekBrelCalculateEepromSizeWord),
    SET(T13To20, UpdateEepromSizeWord, _VekBrelUpdateEepromSizeWord),
    SET(T13To20, VerifyEepromSizeWord, _VekBrelVerifyEepromSizeWord),
    SET(T13To20, EraseEepromImage, _VekM111EraseEepromImage),
    SET(NotT13To20, CalculateEepromSizeWord, _VekBrelGenericCalculateEepromSizeWord),
    SET(NotT13To20, UpdateEepromSizeWord, _VekBrelGenericUpdateEepromSizeWord),
    SET(NotT13To20, VerifyEepromSizeWord, _VekBrelGenericVerifyEepromSizeWord),
    SET(Above59, UpdateEepromSizeWord, _VekBrelUpdateEepromSizeWord),
    // 6. EEPROM words, checksum and images.
    SET(Always, IsEepromSizeWordReadOnly, _VekBrelIsEepromSizeWordReadOnly),
    SET(Always, ReadEeprom16, _VekBrelReadEeprom16),
    SET(Always, ReadEepromBuffer16, _VekBrelReadEepromBuffer16),
    SET(Always, WriteEeprom16, _VekBrelWriteEeprom16),
    SET(Always, UpdateEepromChecksum, _VekBrelUpdateEepromChecksum),
    SET(Always, ValidateEepromChecksum, _VekBrelValidateEepromChecksum),
    SET(Always, WriteEepromImage, _VekBrelWriteEepromImage),
    SET(Always, WriteEepromImageKeepConfig, _VekBrelWriteEepromImageKeepConfig),
    SET(Always, CalculateEepromChecksum, _VekBrelCalculateEepromChecksum),
    SET(Above63, WriteEepromImageToBuffer, _VekBrelWriteEepromImageToBuffer),
    SET(Above63, WriteEepromImage, _VekM12xWriteEepromImage),
    SET(UpTo63, WriteEepromImageToBuffer, _VekGenericWriteEepromImageToBuffer),
    // 7. Flash identity.
    EMPTY(NotT69, GetFlashChipIdString),
    SET(NotT69, GetFlashInfoStructure, _VekBrelGetFlashInfoStructure),
    SET(NotT69, GetFlashSize, _VekBrelGetFlashSize),
    SET(NotT69, GetFlashChipId, _VekBrelGetFlashChipId),
    SET(NotT69, VerifyFlash, _VekVerifyFlash),
    SET(NotT69, GetEepromFlashSize, _VekBrelGetEepromFlashSize),
    // 8. Statistics, queues and mail.
    SET(Always, GetAdapterStatistics, _VekBrelGetAdapterStatistics),
    SET(Always, ClearAdapterStatistics, _VekBrelClearAdapterStatistics),
    SET(Always, UpdateTxRxStatistics, _VekBrelUpdateTxRxStatistics),
    SET(Always, GetHwStatFailures, _VekBrelGetHwStatFailures),
    SET(Always, GetLanPort, _VekBrelGetLanPort),
    SET(Always, GetMediaType, _VekBrelGetMediaType),
    SET(Always, GetSfpType, _VekBrelGetSfpType),
    SET(Always, GetRxControlStructure, _VekBrelGetRxControlStructure),
    SET(Always, GetRxControlStructureForQueue, _VekBrelGetRxControlStructureForQueue),
    SET(Always, GetTxControlStructure, _VekBrelGetTxControlStructure),
    SET(Always, GetTxControlStructureForQueue, _VekBrelGetTxControlStructureForQueue),
    SET(Always, TransmitDataAndDescriptorOnQueue, _VekBrelTransmitDataAndDescriptorOnQueue),
    SET(Always, TransmitDescriptorOnQueue, _VekBrelTransmitDescriptorOnQueue),
    SET(Always, ReceiveDataAndDescriptorOnQueue, _VekBrelReceiveDataAndDescriptorOnQueue),
    SET(Always, SetCurrentTxQueue, _VekBrelSetCurrentTxQueue),
    SET(Always, SetCurrentRxQueue, _VekBrelSetCurrentRxQueue),
    SET(Always, GetCurrentTxQueue, _VekBrelGetCurrentTxQueue),
    SET(Always, GetCurrentRxQueue, _VekBrelGetCurrentRxQueue),
    SET(Always, GetTxQueueCount, _VekBrelGetTxQueueCount),
    SET(Always, GetRxQueueCount, _VekBrelGetRxQueueCount),
    SET(Always, DisableRxQueue, _VekBrelDisableRxQueue),
    SET(Always, GetRxResourceAllocation, _VekBrelGetRxResourceAllocationAmount),
    SET(Always, GetTxResourceAllocation, _VekBrelGetTxResourceAllocationAmount),
    SET(Always, IsQueueEnabled, _VekBrelIsQueueEnabled),
    SET(Always, IsHalVexCapable, _VekBrelIsHalVexCapable),
    SET(Always, GetIpSecMaxSaCount, _VekBrelGetIpSecMaxSaCount),
    SET(Always, GetUsedSaCount, _VekBrelGetUsedSaCount),
    SET(Always, SendVirtualMail, _VekBrelSendPhysicalFunctionMail),
    SET(Always, RcvVirtualMail, _VekBrelRcvPhysicalFunctionMail),
    SET(Always, GetTransmitDescriptorCountOnQueue, _VekBrelGetTransmitDescriptorCountOnQueue),
    // 9. Packet-buffer FIFO.
    SET(IsT62, GetFifoSize, _VekEspiluGetFifoSize),
    SET(IsT62, ReadFifo32, _VekEspiluReadFifo32),
    SET(IsT62, WriteFifo32, _VekEspiluWriteFifo32),
    SET(IsT62, GetFifoRange, _VekEspiluGetFifoRange),
    SET(IsT62, GetFilterCount, _VekBrelGetFilterCount),
    SET(IsT62, SetHwDceArbiterConfiguration, _VekBrelSetHwDceArbiterConfiguration),
    SET(IsT62, GetVfDeviceCount, _VekBrelGetVfDeviceCount),
    SET(IsT62, GetNumOfSupportedVfs, _VekBrelGetNumOfSupportedVfs),
    SET(IsT62, EnableVirtualDevices, _VekBrelEnableVirtualDevices),
    SET(IsT62, ScanForEnabledVirtualDevices, _VekBrelScanForEnabledVirtualDevices),
    SET(OtherUpTo63, GetFifoSize, _VekBrelGetFifoSize),
    SET(OtherUpTo63, ReadFifo32, _VekBrelReadFifo32),
    SET(OtherUpTo63, WriteFifo32, _VekBrelWriteFifo32),
    SET(OtherUpTo63, GetFifoRange, _VekBrelGetFifoRange),
    SET(Above63, GetFifoSize, _Vekm120GetFifoSize),
    SET(Above63, ReadFifo32, _Vekm120ReadFifo32),
    SET(Above63, WriteFifo32, _Vekm120WriteFifo32),
    SET(Above63, GetFifoRange, _Vekm120GetFifoRange),
    SET(Above63, ReadSelectedFifo32, _Vekm120ReadSelectedFifo32),
    // 10. Interrupt and filter capabilities.
    SET(Above19, GetMsiCapabilities, _VekGenericGetMsiCapabilities),
    SET(Above59OrT31, GetMsiXCapabilities, _VekGenericGetMsiXCapabilities),
    SET(Always, GetUltData, _VekBrelGetUltData),
    SET(Always, InitializeOffloadCapabilities, _VekBrelInitializeOffloadCapabilities),
    SET(Always, SetOffloadMode, _VekBrelSetOffloadMode),
    SET(Always, SetRarEntry, _VekBrelSetRarEntry),
    SET(Always, GetRarEntry, _VekBrelGetRarEntry),
    SET(Always, GetAdapterMsiXInterruptMask, _VekBrelGetAdapterMsiXInterruptMask),
    SET(Above59OrT52, SetHwMacAddressPacketClassification, _VekBrelSetHwMacAddressPacketClassification),
    SET(Above51, GetNoOfVmdqPoolsSupported, _VekBrelGetNoOfVmdqPoolsSupported),
    SET(TimeSync, CheckValidTimeStamp, _VekBrelCheckValidTimeStamp),
    // 11. Flash access width.
    SET(IoFlash, ReadFlash32, _VekBrelReadFlashIo32),
    SET(IoFlash, ReadFlash16, _VekBrelReadFlashIo16),
    SET(IoFlash, ReadFlash8, _VekBrelReadFlashIo8),
    SET(IoFlash, WriteFlash32, _VekBrelWriteFlashIo32),
    SET(IoFlash, WriteFlash16, _VekBrelWriteFlashIo16),
    SET(IoFlash, WriteFlash8, _VekBrelWriteFlashIo8),
    SET(MemFlash, ReadFlash32, VekMemReadFlash32),
    SET(MemFlash, ReadFlash16, VekMemReadFlash16),
    SET(MemFlash, ReadFlash8, VekMemReadFlash8),
    SET(MemFlash, WriteFlash32, VekMemWriteFlash32),
    SET(MemFlash, WriteFlash16, VekMemWriteFlash16),
    SET(MemFlash, WriteFlash8, VekMemWriteFlash8),
    // 12. Flash erase, first matching kind.
    SET(EraseT30, EraseFlashImage, _VekBrelFalnuEraseFlashImage),
    SET(EraseT30, EraseFlashRegion, _VekSerialEraseFlashRegion),
    SET(EraseAbove59, EraseFlashImage, _VekBrelRegisterSetEraseFlashImage),
    SET(EraseAbove59, EraseFlashRegion, _VekSerialEraseFlashRegion),
    SET(EraseChipset, WriteFlash8, _VekUkb8WriteFlash8),
    SET(EraseChipset, WriteFlash16, _VekUkb8WriteFlash16),
    SET(EraseChipset, WriteFlash32, _VekUkb8WriteFlash32),
    SET(EraseChipset, ReadFlash8, _VekUkb8ReadFlash8),
    SET(EraseChipset, ReadFlash16, _VekUkb8ReadFlash16),
    SET(EraseChipset, ReadFlash32, _VekUkb8ReadFlash32),
    SET(EraseChipset, EraseFlashImage, _VekUkb8EraseFlashImage),
    SET(EraseChipset, EraseFlashRegion, _VekUkb8EraseFlashRegion),
    SET(EraseSerial, EraseFlashImage, _VekSerialEraseFlashImage),
    SET(EraseSerial, EraseFlashRegion, _VekSerialEraseFlashRegion),
    SET(EraseSerialT40, WriteFlash8, VekSerialWriteFlash8),
    SET(EraseSerialT40, WriteFlash16, VekSerialWriteFlash16),
    SET(EraseSerialT40, WriteFlash32, VekSerialWriteFlash32),
    SET(EraseGeneric, EraseFlashImage, VekGenericEraseFlashImage),
    SET(EraseGeneric, EraseFlashRegion, _VekGenericEraseFlashRegion),
    // 13. Driverless without mapped memory.
    SET(DriverlessSerial, ReadFlash32, VekSerialReadFlash32),
    SET(DriverlessSerial, ReadFlash16, VekSerialReadFlash16),
    SET(DriverlessSerial, ReadFlash8, VekSerialReadFlash8),
    SET(DriverlessSerial, WriteFlash32, VekSerialWriteFlash32),
    SET(DriverlessSerial, WriteFlash16, VekSerialWriteFlash16),
    SET(DriverlessSerial, WriteFlash8, VekSerialWriteFlash8),
    SET(DriverlessMem, ReadFlash32, VekMemReadFlash32),
    SET(DriverlessMem, ReadFlash16, VekMemReadFlash16),
    SET(DriverlessMem, ReadFlash8, VekMemReadFlash8),
    SET(DriverlessMem, WriteFlash32, VekMemWriteFlash32),
    SET(DriverlessMem, WriteFlash16, VekMemWriteFlash16),
    SET(DriverlessMem, WriteFlash8, VekMemWriteFlash8),
    // 14. Flash writing, filters and MAC addresses.
    EMPTY(Always, GetFlashWritePercentage),
    SET(Always, WriteFlashImage, VekGenericWriteFlashImage),
    SET(Always, FlashWriteEnable, _VekBrelEnableFlashWrites),
    SET(Always, FlashWriteDisable, _VekBrelDisableFlashWrites),
    SET(Always, GetFlashAddress, _VekBrelGetFlashAddress),
    SET(Always, GetFlashVerifyStartOffset, _VekBrelGetFlashVerifyStartOffset),
    SET(Always, WriteFlashStatusRegister, _VekSerialFlashWriteStatusRegister),
    SET(Always, GetNumberOfRarEntries, _VekBrelGetNumberOfRarEntries),
    SET(Always, IsVlanIdEnabled, _VekBrelIsVlanIdEnabled),
    SET(Always, SetupVlanFiltering, _VekBrelSetupVlanFiltering),
    SET(Always, EvaluateManageabilityCrcs, _VekBrelEvaluateManageabilityCrcs),
    SET(Always, GetAsfEepromSupport, _VekBrelGetAsfEepromSupport),
    SET(Always, SetLineLoopback, _VekBrelSetLineLoopback),
    SET(Always, EnableEth2FilterRx, _VekBrelEnableEth2FilterRx),
    SET(Always, UpdatePacketContextInfo, _VekBrelUpdatePacketContextInfo),
    SET(Always, SetPromiscuousMode, _VekBrelSetPromiscuousMode),
    SET(Always, SetMacAddress, _VekBrelSetMacAddress),
    SET(Always, ReadMacAddressFromEeprom, _VekBrelReadMacAddressFromEeprom),
    SET(Always, WriteMacAddressToEeprom, _VekBrelWriteMacAddressToEeprom),
    SET(IsT31, EraseFlashImage, _VekBrelOmbrickEraseFlashImage),
    SET(IsT31, WriteFlashImage, _VekBrelOmbrickWriteFlashImage),
    // 15. Descriptor caches, link modes, the m120 generation's MAC addresses and wake-up.
    SET(Above59, GetDescriptorCacheSize, _VekBrelGetDescriptorCacheSize),
    SET(Above59, GetDescriptorCacheRange, _VekBrelGetDescriptorCacheRange),
    SET(Above59, ReadDescriptorCache32, _VekBrelReadDescriptorCache32),
    SET(Above59, ReadETrackId, _VekBrelReadETrackId),
    SET(Above59, WriteETrackId, _VekBrelWriteETrackId),
    SET(Always, CheckMacAdrForQueue, _VekBrelCheckMacAdrForQueue),
    SET(Always, GetLinkMode, _VekBrelGetLinkMode),
    SET(Always, SetLinkMode, _VekBrelSetLinkMode),
    SET(Always, GetSupportedLinkModes, _VekBrelGetSupportedLinkMode),
    SET(Above63, GetFilterCount, _VekBrelGetFilterCount),
    SET(Above63, GetRssHwSpecs, _VekBrelGetRssHwSpecs),
    SET(Above63, GetQueueFromRDTable, _VekBrelGetQueueFromRDTable),
    SET(Above63, ReadMacAddressFromEeprom, _VekM120ReadMacAddressFromEeprom),
    SET(Above63, WriteMacAddressToEeprom, _VekM120WriteMacAddressToEeprom),
    SET(Above63, SetWakeUpFilters, _VekBrelSetWakeUpFilters),
    SET(Above63, ClearWakeUpStatus, _VekBrelClearWakeUpStatus),
    SET(Above63, GetWakeUpStatus, _VekBrelGetWakeUpStatus),
    // 16. Versions and time sync.
    EMPTY(Always, GetOtpVersion),
    SET(Always, GetEepromVersion, _VekBrelGetEepromVersion),
    SET(TimeSync, TimesyncGetSystemTime, _VekBrelTimesyncGetSystemTime),
    SET(TimeSync, TimesyncGetTxPacketTimestamp, _VekBrelTimesyncGetTxPacketTimestamp),
    SET(TimeSync, TimesyncGetRxPacketTimestamp, _VekBrelTimesyncGetRxPacketTimestamp),
    SET(TimeSync, TimesyncClearTxPacketTimestamp, _VekBrelTimesyncClearTxPacketTimestamp),
    SET(TimeSync, TimesyncClearRxPacketTimestamp, _VekBrelTimesyncClearRxPacketTimestamp),
    SET(TimeSyncUpTo67, TimesyncGetRxSequenceId, _VekBrelTimesyncGetRxSequenceId),
    SET(TimeSyncUpTo67Adjust, TimesyncWriteTimeAdjustment, _VekBrelTimesyncWriteTimeAdjustment),
    SET(TimeSyncAbove67, TimesyncWriteTimeAdjustment, _VekM141TimesyncWriteTimeAdjustment),
    SET(TimeSync, TimesyncUpdateTargetTimeClock, _VekBrelUpdateTargetTimeClock),
    SET(TimeSyncAbove63, TimesyncAdjustForClockRateError, _VekM120TimesyncAdjustForClockRateError),
    SET(TimeSyncAbove63, TimesyncSetupSystemTimer, _VekM120TimesyncSetupSystemTimer),
    SET(TimeSyncUpTo63, TimesyncAdjustForClockRateError, _VekBrelTimesyncAdjustForClockRateError),
    SET(TimeSyncUpTo63, TimesyncSetupSystemTimer, _VekBrelTimesyncSetupSystemTimer),
    // 17. Chipset LAN settings.
    SET(T54To57, ConfigureJumboFrames, _VekWdf2ConfigureJumboFrames),
    SET(Above53, ConfigureK1, _VekBrelConfigureK1),
    {Above54, BREL_SLOT_OF(_VekFuncConfigureEcc), Erase<decltype(VEK_NDI_FUNCTION_TABLE::_VekFuncConfigureEcc)>(_VekWdfConfigureEcc),
     "_VekFuncConfigureEcc", nullptr},
    // 18. LEDs, firmware and EEE of the newest kinds.
    SET(Above64, BlinkAdapterLeds, _VekM144BlinkAdapterLeds),
    SET(Above64, GetFirmwareVersion, _VekM144GetFirmwareVersion),
    SET(Above64, SetEeeSupport, _VekBrelSetEeeSupport),
    EMPTY(Above64T67, SetEeeParameter),
    EMPTY(Above64T67, GetEeeParameter),
    EMPTY(Above64T67, SetEeeParametersDefaults),
    SET(Above64T67, GetEeeStatus, _VekBrelGetEeeStatus),
    EMPTY(Above64NotT67, GetEeeStatus),
    SET(Above64NotT67, SetEeeParameter, _VekBrelSetEeeParameter),
    SET(Above64NotT67, GetEeeParameter, _VekBrelGetEeeParameter),
    SET(Above64NotT67, SetEeeParametersDefaults, _VekBrelSetEeeParametersDefaults),
    // 19. Thermal answers.
    SET(T65To67, CheckOverheating, _VekM144CheckOverheating),
    SET(T65To67, GetOverheatingMitigation, _VekM144GetOverheatingMitigation),
    SET(T65To67, ReadThermalData, _VekM144ReadThermalData),
    // 20. The m141 generation.
    SET(Above67, GetFifoSize, _VekM141GetFifoSize),
    SET(Above67, GetFifoRange, _VekM141GetFifoRange),
    SET(Above67, ReadSelectedFifo32, _VekM141ReadSelectedFifo32),
    SET(Above67, WriteFifo32, _VekM141WriteFifo32),
    SET(Above67, ReadFifo32, _VekM141ReadFifo32),
    SET(Above67, GetFlashProgrammingMode, _VekM141GetFlashProgrammingMode),
    SET(Above67, LoadFirmware, _VekM142LoadFirmware),
    SET(Above67, GetFirmwareVersion, _VekM141GetFirmwareVersion),
    SET(Above67, GetFirmwareStatus, _VekM141GetFirmwareStatus),
    SET(Above67, GetOtpVersion, _VekBrelGetOtpVersion),
    SET(Above67, GetModuleFromComboImage, _VekM141GetModuleFromComboImage),
    SET(Above67Otp, InitializeOtp, _VekM141InitializeOtp),
    SET(Above67Otp, IsOtpAvailable, _VekM141IsOtpAvailable),
    SET(Above67Otp, GetOtpSize, _VekGetOtpSize),
    SET(Above67Otp, ReadOtp32, _VekM141ReadOtp32),
    SET(Above67Otp, WriteOtp32, _VekM141WriteOtp32),
    SET(Above67Otp, ReadOtp, _VekReadOtp),
    SET(Above67Otp, WriteOtp, _VekWriteOtp),
    SET(Above67Otp, GetOtpLockBit, _VekM141GetOtpLockBit),
    SET(Above67Otp, SetOtpLockBit, _VekM141SetOtpLockBit),
    SET(Above67Otp, GetOtpProtectionStatus, _VekM141GetOtpProtectionStatus),
    SET(Above67Otp, GetAvailableOtpSize, _VekGetAvailableOtpSize),
    // 21. Adapters without flash.
    EMPTY(NoFlash, ReadFlash8),
    EMPTY(NoFlash, ReadFlash16),
    EMPTY(NoFlash, ReadFlash32),
    EMPTY(NoFlash, WriteFlash8),
    EMPTY(NoFlash, WriteFlash16),
    EMPTY(NoFlash, WriteFlash32),
    EMPTY(NoFlash, EraseFlashImage),
    EMPTY(NoFlash, EraseFlashRegion),
    EMPTY(NoFlash, WriteFlashRegion),
    EMPTY(NoFlash, FlashWriteEnable),
    EMPTY(NoFlash, FlashWriteDisable),
    EMPTY(NoFlash, IsFlashModuleSupported),
    EMPTY(NoFlash, GetFlashModuleSize),
    EMPTY(NoFlash, ReadFlashModule),
    EMPTY(NoFlash, UpdateFlashModule),
    EMPTY(NoFlash, WriteFlashImage),
    EMPTY(NoFlash, WriteSharedFlashImageEx),
    EMPTY(NoFlash, VerifyFlash),
    SET(NoFlash, WriteOtpToShadowRam, _VekM141WriteOtpToShadowRam),
    EMPTY(NoFlashNotT67, GetEepromVersion),
    // 22. PHY reset blocking.
    SET(Above59OrT31, CheckIfPhyResetIsBlocked, _VekBrelCheckIfPhyResetIsBlocked),
    // 23. Virtual functions reset their own way.
    SET(VirtualFunction, ResetAdapter, _VekBrelVfResetAdapter),
};

#undef SET
#undef EMPTY
#undef PENDING
#undef BREL_SLOT_OF


constexpr UINT32 kRowCount = sizeof kSlotMap / sizeof kSlotMap[0];

// Writes without looking at the condition or at Pending; the caller has to have checked both.
void ApplyRow(const SlotRow &Row, VEK_NDI_FUNCTION_TABLE *Table) {
    // Views the structure as a flat array of function pointers, the same layout that BREL_SLOT_OF
    // relies on when it computes the index.
    AnyFunction *slots = reinterpret_cast<AnyFunction *>(Table);
    slots[Row.Slot] = Row.Function;
}

}  // namespace

// VekMacType, the PCI-X state and the device data must be known before this runs, since the
// conditions read them. The table is not cleared first: a member without a matching row keeps its
// present value, so repeated calls build on what is already there. The function also installs
// itself, as InitializeAdapterFunctions.
void _VekBrelInitAdapterFunctions(_VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Mode) {
    // The last value becomes IoFlash. Bit 0x200 requests port access to the flash, and type 6 in
    // PCI-X mode uses it even when the bit is clear.
    FillContext context{Adapter, Adapter->VekMacType, Mode,
                        (Mode & 0x200) != 0 || (Adapter->VekMacType == 6 && Adapter->IsPciXMode == 1)};
    if (PciCsrMode(context)) {
        VekMaskedDebugPrint(0x200, "Access to the CSR via PCI I/O Configuration Space - enabled\n");
    }
    // The order is what decides between competing rows. For type 68, ReadFifo32 is first set to
    // _Vekm120ReadFifo32 by section 9 and then to _VekM141ReadFifo32 by section 20; reversing the
    // walk would leave the wrong one in place.
    for (const SlotRow &row : kSlotMap) {
        // Pending is tested first, so a skipped row does not evaluate its condition. A matching
        // row is written immediately instead of being collected, because NoFlash depends on
        // finding an earlier row's function in the table.
        if (row.Pending == nullptr && row.Condition(context)) ApplyRow(row, &Adapter->NdiFunctions);
    }
    // ---- The private table's one member (24.)
    if (Adapter->Private != nullptr) {
        // This member lives in a separate table, which the slot indices of the map cannot address,
        // hence the direct assignment. It is set for every type and mode as long as the private
        // part exists.
        Adapter->Private->NdiFunctions._VekFuncGetOriginalETrackIdOffset = _VekBrelGetOriginalETrackIdOffset;
    }
    // ---- end of the private table
}

// Rebuilds the table for the requested access modes and then restores the flash operations that
// are not part of the map. An invalid handle is refused before anything is read or changed.
VEK_STATUS _VekBrelSetIoMode(VEK_ADAPTER_HANDLE Handle, VEK_IO_MODE RegisterMode, VEK_IO_MODE FlashMode) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // Memory gives 1, port gives 4 and any other value 0. Only 4 satisfies IoMode, so 1 and 0 both
    // end with the default register functions. Bit 1 is not produced here, so PciCsrMode cannot
    // hold during this fill.
    UINT32 mode = RegisterMode == VEK_IO_MODE_MEMORY ? 1 : RegisterMode == VEK_IO_MODE_PORT ? 4 : 0;
    if (FlashMode == VEK_IO_MODE_MEMORY) mode |= 0x100;
    // Port registers with port flash give 4 | 0x200 = 0x204. The fill's flash choice looks only at
    // 0x200, so without it the memory functions are taken, except for type 6 in PCI-X mode.
    if (FlashMode == VEK_IO_MODE_PORT) mode |= 0x200;
    // A chipset flash whose descriptor is not valid is reached by software sequencing only, which its detection
    // put over this table's flash slots: the switch stays in force.
    const bool software_sequenced = Handle->NdiFunctions.VekFuncReadFlash8 == _VekUkbFlashControlSSReadData;
    // Replaces overlaid flash functions with those of the map, so both restoring steps have to
    // follow this call.
    _VekBrelInitAdapterFunctions(Handle, mode);
    // The result is dropped on purpose: a failure here does not change the status that the caller
    // receives.
    if (software_sequenced) (void)_VekUkbSetSoftwareSequencing(Handle);
    // The m141 reaches its part through its own flash operations, which the open (or the flash's identification)
    // put over this table's: they stay in force, with the protected mode's refusals.
    if (Handle->VekMacType == BREL_MAC_M141 &&
        ((Handle->InitFlags & VEK_INIT_FLAG_FLASH) || Handle->FlashInfo.UsableFlashSize != 0)) {
        // Must come after the fill, whose rows would otherwise overwrite these operations. It is
        // done only if flash was requested at initialization or a usable flash size is already
        // known.
        _VekM141InitFlashFunctions(Handle);
    }
    // Reports that the handle was valid and the table was refilled; it says nothing about the
    // outcome of the restoring steps.
    return VEK_SUCCESS;
}

// The returned list lies in static storage, so the caller must not free it, and it stays valid
// after the call. All callers share the same array.
const BREL_PENDING_SLOT *_VekBrelPendingSlots(UINT32 *Count) {
    // Sized with one entry per row of the map, which covers the extreme case of every row being
    // pending, and it grows by itself when rows are added.
    static VEK_PENDING_SLOT pending[std::size(kSlotMap)];
    // Kept between calls like the array it belongs to, and handed to the helper separately from
    // the caller's Count.
    static UINT32 count = 0;
    return _VekListPendingSlots(kSlotMap, pending, count, Count);
}
