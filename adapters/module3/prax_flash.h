// Adapter module 3: the fourth generation's flash through the firmware's host-interface commands, the flash
// modules of the third and fourth generations, and their module and image writers.
#pragma once

#include <cstddef>

#include "module3.h"

// ---- Flash modules of the family (values of the core's VEK_FLASH_MODULES) --------------------------------------
inline constexpr VEK_FLASH_MODULES VEK_FLASH_MODULE_OPTION_ROM = static_cast<VEK_FLASH_MODULES>(7);
// These constants are values of the core's enumeration, so they fit wherever a VEK_FLASH_MODULES
// is taken. The one-byte ModuleId of an update command is a separate number, for which
// _VekM404GetModuleId is declared below.
inline constexpr VEK_FLASH_MODULES VEK_FLASH_MODULE_PHY_FW = static_cast<VEK_FLASH_MODULES>(9);
inline constexpr VEK_FLASH_MODULES VEK_FLASH_MODULE_EMP_IMAGE = static_cast<VEK_FLASH_MODULES>(15);
inline constexpr VEK_FLASH_MODULES VEK_FLASH_MODULE_PHY_CONFIG = static_cast<VEK_FLASH_MODULES>(16);
inline constexpr VEK_FLASH_MODULES VEK_FLASH_MODULE_1ST_FREE_AREA = static_cast<VEK_FLASH_MODULES>(24);

// ---- Host-interface flash command records ------------------------------------------------------------------------
// Every record starts with the header; BufferLength and the fields after the header are big-endian.
#pragma pack(push, 1)
typedef struct _PRAX_HOSTIF_HEADER {
    UINT8 Command;
    // Sits at the odd offset 1, which only the packing makes possible. Big-endian means that a
    // length of 8 is stored as the bytes 00 08, so a little-endian host has to swap it.
    UINT16 BufferLength;
    UINT8 Checksum;  // always 0xFF
} PRAX_HOSTIF_HEADER;
typedef struct _PRAX_HOSTIF_FLASH_READ {
    PRAX_HOSTIF_HEADER Header;
    // Big-endian as well: address 0x00012000 is stored as the bytes 00 01 20 00.
    UINT32 Address;
    // A full chunk of PRAX_HOSTIF_FLASH_CHUNK bytes, 1024 or 0x0400, is stored as 04 00.
    UINT16 LengthToRead;
    // Fills the record up to 12 bytes, three whole 32-bit words.
    UINT16 Pad;
} PRAX_HOSTIF_FLASH_READ;
typedef struct _PRAX_HOSTIF_FLASH_WRITE {  // the data follows in the host-interface memory from byte 12
    PRAX_HOSTIF_HEADER Header;
    UINT32 Address;
    // Counts the data bytes that follow, not the 12 bytes of the record itself.
    UINT16 LengthToWrite;
    UINT16 Reserved;
} PRAX_HOSTIF_FLASH_WRITE;
typedef struct _PRAX_HOSTIF_FLASH_MODULE_UPDATE {
    PRAX_HOSTIF_HEADER Header;
    // A single byte, so it needs no swapping; the padding after it brings the record to 8 bytes.
    UINT8 ModuleId;
    UINT8 Pad1;
    UINT16 Pad2;
} PRAX_HOSTIF_FLASH_MODULE_UPDATE;
typedef struct _PRAX_HOSTIF_FLASH_BLOCK_ERASE {
    PRAX_HOSTIF_HEADER Header;
    UINT32 Address;
    // One byte holds at most 255, so a region of more sectors than that needs several commands.
    UINT8 NumberOfSectorsToErase;
    UINT8 Pad1;
    UINT16 Pad2;
} PRAX_HOSTIF_FLASH_BLOCK_ERASE;
typedef struct _PRAX_HOSTIF_FLASH_INFO {
    PRAX_HOSTIF_HEADER Header;
    UINT32 FlashSize;
    // Test this bit (0x80) before using the manufacturer and the two id bytes that follow; without
    // it they say nothing about the part.
    UINT8 JedecIdBank;  // bit 7: the id is valid
    UINT8 JedecIdManufacturer;
    UINT8 JedecId1stByte;
    UINT8 JedecId2ndByte;
} PRAX_HOSTIF_FLASH_INFO;
// The command has no arguments, so the record is the bare 4-byte header.
typedef struct _PRAX_HOSTIF_FLASH_APPLY_UPDATE {
    PRAX_HOSTIF_HEADER Header;
} PRAX_HOSTIF_FLASH_APPLY_UPDATE;
typedef struct _PRAX_HOSTIF_GET_FLASH_UPDATE_BEHAVIOR {
    PRAX_HOSTIF_HEADER Header;
    // The only value in the record, one byte wide and so free of byte order; the rest is padding
    // to 8 bytes.
    UINT8 SystemFirmwareUpdateControl;
    UINT8 Pad1;
    UINT16 Pad2;
} PRAX_HOSTIF_GET_FLASH_UPDATE_BEHAVIOR;
#pragma pack(pop)
// These checks pin the layout shared with the firmware. Without the packing, BufferLength would
// move to offset 2 and the header would grow from 4 to 6 bytes, shifting every field after it.
static_assert(sizeof(PRAX_HOSTIF_HEADER) == 4 && offsetof(PRAX_HOSTIF_HEADER, BufferLength) == 1);
static_assert(sizeof(PRAX_HOSTIF_FLASH_READ) == 12 && offsetof(PRAX_HOSTIF_FLASH_READ, LengthToRead) == 8);
// 12 bytes is also where the data begins in the host-interface memory, so the size of this record
// and PRAX_REG_HOSTIF_FLASH_DATA (0x15800 + 12 = 0x1580C) must stay in step.
static_assert(sizeof(PRAX_HOSTIF_FLASH_WRITE) == 12 && offsetof(PRAX_HOSTIF_FLASH_WRITE, LengthToWrite) == 8);
static_assert(sizeof(PRAX_HOSTIF_FLASH_MODULE_UPDATE) == 8 && offsetof(PRAX_HOSTIF_FLASH_MODULE_UPDATE, ModuleId) == 4);
// A 4-byte header and a 4-byte address put the sector count at byte 8.
static_assert(sizeof(PRAX_HOSTIF_FLASH_BLOCK_ERASE) == 12 &&
              offsetof(PRAX_HOSTIF_FLASH_BLOCK_ERASE, NumberOfSectorsToErase) == 8);
// The four id bytes come after the header and the size, at bytes 8 to 11.
static_assert(sizeof(PRAX_HOSTIF_FLASH_INFO) == 12 && offsetof(PRAX_HOSTIF_FLASH_INFO, JedecIdBank) == 8);
static_assert(sizeof(PRAX_HOSTIF_FLASH_APPLY_UPDATE) == 4);
static_assert(sizeof(PRAX_HOSTIF_GET_FLASH_UPDATE_BEHAVIOR) == 8);

// Where a flash read leaves its data and a flash write takes it: the host-interface memory from byte 12.
inline constexpr VEK_REGISTER PRAX_REG_HOSTIF_FLASH_DATA = 0x1580C;
// The firmware's reset counter: it moves when the firmware restarts with an applied update.
inline constexpr VEK_REGISTER PRAX_REG_FW_RESET_COUNT = 0x15F40;
// Bytes of one read or write command.
inline constexpr UINT32 PRAX_HOSTIF_FLASH_CHUNK = 1024;

// ---- Host-interface flash operations ---------------------------------------------------------------------------
VEK_STATUS _VekPraxHostIfReadFlashData(VEK_ADAPTER_HANDLE Handle, UINT32 Start, UINT32 Size, UINT32 *Out,
                                       VEK_WRITE_FLASH_CALLBACK Progress);
// In this group ByteIndex counts bytes whatever the width of the value, so neighbouring 32-bit
// values are 4 apart and 16-bit values 2 apart.
VEK_STATUS _VekPraxHostIfReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Value);
VEK_STATUS _VekPraxHostIfReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Value);
VEK_STATUS _VekPraxHostIfReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Value);
VEK_STATUS _VekPraxHostIfReadFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *Size,
                                        VEK_WRITE_FLASH_CALLBACK Progress);
// Data is read byte-wise: only Size bytes of it, whatever the alignment.
VEK_STATUS _VekPraxHostIfWriteFlashData(VEK_ADAPTER_HANDLE Handle, UINT32 Start, UINT32 Size, UINT32 *Data,
                                        VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekPraxHostIfWriteFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Value);
VEK_STATUS _VekPraxHostIfWriteFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 Value);
VEK_STATUS _VekPraxHostIfWriteFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Value);
// Takes the same arguments as the register-driven _VekPraxRegisterSetEraseFlashRegion, with a byte
// offset and a byte count and not sector numbers.
VEK_STATUS _VekPraxHostIfEraseFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT32 RegionOffset, UINT32 RegionSize);
// ImageSize comes before RegionOffset, and both are UINT32: swapped arguments would compile
// without a complaint.
VEK_STATUS _VekPraxHostIfWriteFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                          UINT32 RegionOffset, VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekPraxHostIfFlashModuleUpdate(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module);
// Returns the bare byte and no status, so a caller cannot learn of a failure separately from the
// value.
UINT8 _VekM404GetModuleId(VEK_FLASH_MODULES Module);
UINT8 _VekM404GetNvmUpdateBehavior(VEK_ADAPTER_HANDLE Handle);
// Called by _VekPraxMapAndIdFlash for a fourth-generation adapter outside blank mode, just before
// the mapped window is given up.
void _VekM404InitFlashFunctions(VEK_ADAPTER_STRUCTURE *Adapter);
// Called while the provisional window is mapped, for protected flash and for the M404EM_A type.
// Any status but success makes the caller record the id 0xFFFF and report that there is no flash.
VEK_STATUS _VekM404GetSecuredFlashId(VEK_ADAPTER_STRUCTURE *Adapter);

// ---- Flash modules and combo images --------------------------------------------------------------------------------
BOOLEAN _VekM403IsFlashModuleSupported(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module);
// Answers with a BOOLEAN and not a VEK_STATUS, so the result must not be compared with
// VEK_SUCCESS.
BOOLEAN _VekM404IsFlashModuleSupported(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module);
BOOLEAN _VekM405IsFlashModuleSupported(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module);
VEK_STATUS _VekM403GetFlashModulePointer(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Pointer);
VEK_STATUS _VekM404GetFlashModulePointer(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Pointer);
VEK_STATUS _VekM403GetFlashModuleOffset(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Offset);
VEK_STATUS _VekM404GetFlashModuleOffset(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Offset);
VEK_STATUS _VekM403GetFlashModuleSize(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Size);
VEK_STATUS _VekM404GetFlashModuleSize(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Size);
VEK_STATUS _VekM403GetFlashModuleSizeFromBuffer(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Buffer,
                                                UINT32 BufferSize, UINT32 *Size);
VEK_STATUS _VekM404GetFlashModuleSizeFromBuffer(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Buffer,
                                                UINT32 BufferSize, UINT32 *Size);
VEK_STATUS _VekM403GetModuleFromComboImage(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Image,
                                           UINT32 ImageSize, UINT8 **ModuleStart, UINT32 *ModuleSize);
VEK_STATUS _VekM404GetModuleFromComboImage(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Image,
                                           UINT32 ImageSize, UINT8 **ModuleStart, UINT32 *ModuleSize);
VEK_STATUS _VekM403ReadFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Buffer,
                                   UINT32 Size);
VEK_STATUS _VekM404ReadFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Buffer,
                                   UINT32 Size);
VEK_STATUS _VekM403ReloadPhyImage(VEK_ADAPTER_HANDLE Handle);
// Text comes without a length, so the caller has to bring a buffer with room for the whole version
// text.
VEK_STATUS _VekM404GetFirmwareVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Text);

// ---- Module updates and image writes -------------------------------------------------------------------------------
VEK_STATUS _VekM403WriteFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Data, UINT32 *Size);
// Size is a pointer here, while the update functions below take it by value and add an Offset; the
// two families cannot be swapped for each other by name alone.
VEK_STATUS _VekM404WriteFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Data, UINT32 *Size);
VEK_STATUS _VekM403UpdateFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Data,
                                     UINT32 Size);
VEK_STATUS _VekM404UpdateFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Data,
                                     UINT32 Size);
VEK_STATUS _VekM403WriteProtectedFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, UINT32 Flags,
                                              VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekM404WriteProtectedFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, UINT32 Flags,
                                              VEK_WRITE_FLASH_CALLBACK Progress);
// The one image writer in this group without the Flags argument.
VEK_STATUS _VekM404WriteProtectedFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size,
                                            VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekM403WriteSharedFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, UINT32 Flags,
                                           VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekM404WriteSharedFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, UINT32 Flags,
                                           VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekM404ValidateImageForUpdate(VEK_ADAPTER_HANDLE Handle, UINT32 Checks, UINT8 *Image, UINT32 Size);
VEK_STATUS _VekM404PreserveMacAddressInFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size);
VEK_STATUS _VekM404DebugWriteFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size,
                                        VEK_WRITE_FLASH_CALLBACK Progress);
// Start is a position in the flash, while Buffer holds the expected bytes and Size their number;
// FailOffset is a separate output beside the returned status.
VEK_STATUS _VekM404DebugVerifyFlash(VEK_ADAPTER_HANDLE Handle, UINT32 Start, UINT8 *Buffer, UINT32 Size,
                                    UINT32 *FailOffset, VEK_WRITE_FLASH_CALLBACK Progress);
