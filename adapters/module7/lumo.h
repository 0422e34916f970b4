// Adapter module 7's adapter layer: the private record hung on the adapter and the operations the filler
// places in the adapter's table (initialisation and release, registers, the admin queue, the Shadow RAM and
// the flash).
#pragma once

#include "lumo_type.h"
#include "module7.h"
#include "vekadapter.h"
#include "vekflash.h"
#include "vekndi.h"

// Reaches the state of this adapter family through one private record: the functions here take the
// adapter's handle, and the two inline accessors lead from it to the record and to the shared
// lumo_hw inside. The record therefore has to be attached to the adapter before any function that
// uses it. Flash work has two routes, one under the firmware's NVM resource, taken and given back
// around the access, and one through the SPI engine for debug and blank mode. Shadow RAM is
// addressed in 16-bit words, while the flash functions count in bytes.
struct _VEK_LUMO_INTERFACE {
    lumo_hw Shared;
    BOOLEAN IsAqEnabled;
    BOOLEAN IsFwEnabled;
    BOOLEAN IsDebugModeOn;
    BOOLEAN IsDebugModeFlashSizeValid;
    // The flash ownership marks from _VekLumoTakeNvm to _VekLumoGiveNvm, inside whatever ownership the caller holds.
    VEK_FLASH_OWNERSHIP_STATE NvmOwnership;
};
using VEK_LUMO_INTERFACE = _VEK_LUMO_INTERFACE;

// The cast is unchecked, so the handle must be valid and belong to this module; another module's
// record would be read with the wrong layout. Before a record is attached the result is null.
inline VEK_LUMO_INTERFACE *_VekLumoInterface(VEK_ADAPTER_HANDLE Handle) {
    return static_cast<VEK_LUMO_INTERFACE *>(Handle->AdapterInterface);
}
// Shared is part of the record and not a separate allocation, so this pointer is good only as long
// as the record lives. It goes through the record without a test, so where the record may be
// absent, test the result of _VekLumoInterface first.
inline lumo_hw *_VekLumoShared(VEK_ADAPTER_HANDLE Handle) { return &_VekLumoInterface(Handle)->Shared; }

// 0x800000 is 8 * 1,048,576 = 8,388,608 bytes, so the last 32-bit register that fits starts at
// byte 0x7FFFFC.
inline constexpr UINT32 LUMO_REGISTER_WINDOW = 0x800000;
inline constexpr UINT32 LUMO_REG_DEBUG_MODE = 0x73254;
inline constexpr UINT32 LUMO_REG_FLASH_BAR_CTL = 0x9CE78;
// At 16 MB this lies beyond the 8 MB register window, so the mapping made for the registers does
// not reach it.
inline constexpr UINT32 LUMO_FLASH_WINDOW_OFFSET = 0x1000000;

// ---- Identity, initialisation, table, registers, admin queue (lumo_i.cpp) ----------------------------------
BOOLEAN _VekLumoSetMacTypeFromPci(VEK_ADAPTER_HANDLE Handle);
// Maps the 8 MB register window of memory resource 0 into RegisterSet (unless mapped already);
// "Adapter initialization failed" when the adapter has none mapped.
VEK_STATUS _VekLumoGetMemoryAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device);
VEK_DEVICE_FAMILY _VekLumoGetAdapterFamily(VEK_ADAPTER_HANDLE Handle);
// Has the same signature as module 6's filler, as both serve the same kind of slot.
void _VekLumoInitAdapterFunctions(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Flags);
// Handle is an output here, where the neighbouring operations take an existing handle. Device is
// untyped in the slot's signature, unlike the VEK_DEVICE pointer of _VekLumoGetMemoryAddress.
VEK_STATUS _VekLumoInitializeAdapterSlot(VEK_DEVICE_LOCATION Location, void *Device, VEK_ADAPTER_HANDLE *Handle,
                                         UINT32 InitFlags);
VEK_STATUS _VekLumoReleaseAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekLumoStartAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekLumoStopAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekLumoResetAdapter(VEK_ADAPTER_HANDLE Handle);
void *_VekLumoGetRegisterSetAddress(VEK_ADAPTER_HANDLE Handle, VEK_PHYSICAL_ADDRESS *Physical);
VEK_STATUS _VekLumoReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value);
VEK_STATUS _VekLumoWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value);
VEK_FLASH_MODE _VekLumoGetFlashProgrammingMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekLumoInitializeAdminQ(VEK_ADAPTER_HANDLE Handle, UINT32 Size);
VEK_STATUS _VekLumoShutdownAdminQ(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekLumoSendAdminQCmd(VEK_ADAPTER_HANDLE Handle, UINT8 *Descriptor, UINT32 DescriptorSize, UINT8 *Buffer,
                                 UINT32 BufferSize, BOOLEAN Postpone);
VEK_STATUS _VekLumoClearSendAdminQ(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekLumoReceiveAdminQCmd(VEK_ADAPTER_HANDLE Handle, UINT8 *Descriptor, UINT32 DescriptorSize, UINT8 *Buffer,
                                    UINT32 BufferSize, UINT32 *Pending);

// The firmware's NVM resource with the core's ownership marks, taken and given back together.
VEK_STATUS _VekLumoTakeNvm(VEK_ADAPTER_HANDLE Handle, BOOLEAN Write);
// Belongs after a _VekLumoTakeNvm that succeeded, once for each. It returns no status, so a caller
// on a failure path can keep its first error. If the firmware's resource has already gone back,
// call _VekLumoGiveNvmMarks instead, or the resource would be given back twice.
void _VekLumoGiveNvm(VEK_ADAPTER_HANDLE Handle);
// The marks alone, when the firmware's resource was already given back.
void _VekLumoGiveNvmMarks(VEK_ADAPTER_HANDLE Handle);

// ---- Shadow RAM (lumo_eeprom.cpp) ------------------------------------------------------------------------------
VEK_STATUS _VekLumoGetShadowRamSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);
// Index counts 16-bit words, whereas the flash readers below take a byte index: word 0x10 is bytes
// 0x20 and 0x21 of the Shadow RAM. Mixing the two units reads a valid but wrong place.
VEK_STATUS _VekLumoReadShadowRam16(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT16 *Value);
// First and Count are in words, so Data needs room for Count * 2 bytes. First 0x10 with Count 4
// covers words 0x10 to 0x13, which is 8 bytes.
VEK_STATUS _VekLumoReadShadowRamBuffer16(VEK_ADAPTER_HANDLE Handle, UINT32 First, UINT32 Count, UINT16 *Data);
VEK_STATUS _VekLumoWriteShadowRam16(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT16 Value);
VEK_STATUS _VekLumoCalculateShadowRamSwChecksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Checksum);
VEK_STATUS _VekLumoVerifyShadowRamSwChecksum(VEK_ADAPTER_HANDLE Handle);
// Belongs after the last change to the words the checksum covers. A word changed later leaves the
// stored sum out of step, and _VekLumoVerifyShadowRamSwChecksum compares against that sum.
VEK_STATUS _VekLumoUpdateShadowRamSwChecksum(VEK_ADAPTER_HANDLE Handle);
// Words is a count of 16-bit words and not of bytes: an image of 4096 bytes is passed as 2048.
VEK_STATUS _VekLumoWriteShadowRamImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words, BOOLEAN WriteMac,
                                       UINT16 *Current);
VEK_STATUS _VekLumoWriteSharedShadowRamImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words, BOOLEAN WriteMac,
                                             BOOLEAN WriteFwPointers, UINT16 *Current);
VEK_STATUS _VekLumoReadETrackId(VEK_ADAPTER_HANDLE Handle, UINT32 *Id);
VEK_STATUS _VekLumoWriteETrackId(VEK_ADAPTER_HANDLE Handle, UINT32 Id);
VEK_STATUS _VekLumoReadPartNumberString(VEK_ADAPTER_HANDLE Handle, CHAR *Buffer, UINT32 *Size);
// No buffer size is passed, so the caller must supply enough room for the whole text and its
// terminator.
VEK_STATUS _VekLumoGetEepromVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Text);
BOOLEAN _VekLumoIsShadowRamWordAPointer(VEK_ADAPTER_HANDLE Handle, UINT32 Index);

// ---- Flash (lumo_flash.cpp) -----------------------------------------------------------------------------------
void _VekLumoStoreFlashAddress(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekLumoMapAndIdFlash(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekLumoAcquireFlashOwnership(VEK_ADAPTER_HANDLE Handle, BOOLEAN Write);
VEK_STATUS _VekLumoReleaseFlashOwnership(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekLumoGetFlashAddress(VEK_ADAPTER_HANDLE Handle, void **Virtual, VEK_PHYSICAL_ADDRESS *Physical);
// Length is 16 bits wide, so one call describes at most 65,535 bytes and a larger value would be
// cut off on conversion. A range of 70,000 bytes has to be handled in pieces, such as 65,535 and
// 4,465.
VEK_STATUS _VekLumoWaitForNvmUpdateCompletion(VEK_ADAPTER_HANDLE Handle, UINT8 ModulePointer, UINT32 ByteOffset,
                                              UINT16 Length);
VEK_STATUS _VekLumoReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Value);
VEK_STATUS _VekLumoReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Value);
VEK_STATUS _VekLumoReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Value);
VEK_STATUS _VekLumoReadFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *Size,
                                  VEK_WRITE_FLASH_CALLBACK Progress);
BOOLEAN _VekLumoIsFlashModuleSupported(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module);
VEK_STATUS _VekLumoGetFlashModulePointerOffset(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Pointer);
VEK_STATUS _VekLumoGetFlashModuleSize(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Size);
// Works on an image in memory and needs ImageSize as its limit; _VekLumoGetFlashModuleSize takes
// no image and asks about the adapter's own flash.
VEK_STATUS _VekLumoGetFlashModuleSizeFromBuffer(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Image,
                                                UINT32 ImageSize, UINT32 *Size);
VEK_STATUS _VekLumoGetFlashModuleOffset(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Offset);
VEK_STATUS _VekLumoGetModuleFromComboImage(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Image,
                                           UINT32 ImageSize, UINT8 **Out, UINT32 *OutSize);
VEK_STATUS _VekLumoReadFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Buffer,
                                   UINT32 Size);
VEK_STATUS _VekLumoEraseFlashModuleFpa(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module);
// Size is a pointer here and there is no offset, while _VekLumoUpdateFlashModule takes an offset
// and passes the size by value. The two calls are not interchangeable.
VEK_STATUS _VekLumoWriteFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Buffer, UINT32 *Size);
VEK_STATUS _VekLumoUpdateFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset,
                                     UINT8 *Buffer, UINT32 Size);
VEK_STATUS _VekLumoVerifyNvm(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, VEK_FLASH_MODULES *FailModule,
                             UINT32 *FailOffset, VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekLumoWriteSharedFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, UINT32 Flags,
                                           VEK_WRITE_FLASH_CALLBACK Progress);
// The SPI engine of debug and blank mode.
BOOLEAN _VekLumoSpiIsFlashBusy(VEK_ADAPTER_HANDLE Handle, UINT32 TimeoutMs, UINT32 DelayMs);
// ByteIndex and Size are both in bytes, so a read covers ByteIndex up to, but not including,
// ByteIndex + Size. Reading 16 bytes from 0x100 ends at 0x10F.
VEK_STATUS _VekLumoSpiReadFlash(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Buffer, UINT32 Size);
VEK_STATUS _VekLumoSpiWriteFlash(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Buffer, UINT32 Size);
VEK_STATUS _VekLumoSpiReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Value);
VEK_STATUS _VekLumoSpiReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Value);
VEK_STATUS _VekLumoSpiReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Value);
VEK_STATUS _VekLumoSpiWriteFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Value);
VEK_STATUS _VekLumoSpiDiscoverFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);
VEK_STATUS _VekLumoSpiGetFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);
// Takes a sector number, not a byte index. Erasing sets flash bits to 1 and programming can only
// clear them, so old contents must be erased first: writing 0x0F over 0xF0 without an erase leaves
// 0x00.
VEK_STATUS _VekLumoSpiEraseFlashSector(VEK_ADAPTER_HANDLE Handle, UINT32 Sector);
VEK_STATUS _VekLumoSpiEraseFlashImage(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekLumoSpiWriteFlashSector(VEK_ADAPTER_HANDLE Handle, UINT32 Sector, UINT8 *Buffer, UINT32 Size);
// Differs from _VekLumoSpiWriteFlashImage by the Mode argument, which stands before the callback.
VEK_STATUS _VekLumoSpiWriteFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, UINT32 Mode,
                                        VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekLumoSpiWriteFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size,
                                      VEK_WRITE_FLASH_CALLBACK Progress);
