// The switch-host-interface family's flash: the SPI master in the global register space, the lock it shares with
// the switch's boot state machine, the part's identification, reads, programs and erases (serial flash and
// DataFlash), and above it the NVM: the base configuration's modules, their checksums, the bank switch and the
// image update.
#pragma once

#include "vadre_i.h"

// SPI master and lock registers (global space).
inline constexpr VEK_REGISTER VADRE_SPI_TX_DATA = 0x80000C26u, VADRE_SPI_RX_DATA = 0x80000C27u,
                              VADRE_SPI_HEADER = 0x80000C28u, VADRE_SPI_CONTROL = 0x80000C29u,
                              VADRE_FLASH_LOCK = 0x80000800u, VADRE_BSM_MASK_LOW = 0x80000442u,
                              VADRE_BSM_MASK_HIGH = 0x80000443u;
// The control values are separate single bits, so they can be joined with OR and tested apart:
// VADRE_SPI_ENABLE | VADRE_SPI_HEADER_STEP gives 0xC00. Between bit 10 and bit 21, bits 12, 19 and
// 20 have no name here.
inline constexpr UINT32 VADRE_SPI_ENABLE = 0x400, VADRE_SPI_HEADER_STEP = 0x800, VADRE_SPI_DATA_STEP = 0x2000,
                        VADRE_SPI_RELEASE = 0x4000, VADRE_SPI_HEADER_1 = 0x8000, VADRE_SPI_HEADER_2 = 0x10000,
                        VADRE_SPI_SINGLE_1 = 0x20000, VADRE_SPI_SINGLE_2 = 0x40000, VADRE_SPI_BUSY = 1u << 21;
// Counted in bytes, as the ByteIndex parameters below count, this is 1 MiB (1,048,576).
inline constexpr UINT32 VADRE_USABLE_FLASH = 0x100000;

// ---- SPI flash access -------------------------------------------------------------------------------------------------

VEK_STATUS _VekVadreGetFlashInformation(VEK_ADAPTER_STRUCTURE *Adapter);
// The lock is shared with the boot state machine, so the status has to be checked before the SPI
// registers are touched, and a success has to be paired with a release. The release takes no mode:
// a hold taken with Write TRUE ends the same way as one taken with FALSE.
VEK_STATUS _VekVadreAcquireFlashOwnership(VEK_ADAPTER_HANDLE Handle, BOOLEAN Write);
VEK_STATUS _VekVadreReleaseFlashOwnership(VEK_ADAPTER_HANDLE Handle);
void _VekVadreEnableSpiController(VEK_ADAPTER_HANDLE Handle);
void _VekVadreDisableSpiController(VEK_ADAPTER_HANDLE Handle);
// Unlike the enable and disable calls above, this one returns a status, so a sequence of header
// and data steps can stop at the step that failed.
VEK_STATUS _VekVadreSetSpiControlRegister(VEK_ADAPTER_HANDLE Handle, UINT32 Value);
VEK_STATUS _VekVadreFlashWriteEnable(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreFlashWriteDisable(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreWriteStatusRegister(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
// A caller that polls this needs its own limit on the number of polls, because a BOOLEAN carries
// no error that could end the wait.
BOOLEAN _VekVadreIsFlashBusy(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreReadFlash(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Data, UINT32 Length);
VEK_STATUS _VekVadreWriteFlash(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Data, UINT32 Length);
// The index counts bytes even though a whole 32-bit word comes back, so neighbouring words lie 4
// apart. The station address reader in vadre_i.cpp uses the same step, reading entry and then
// entry + 4.
VEK_STATUS _VekVadreReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Data);
VEK_STATUS _VekVadreReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Data);
VEK_STATUS _VekVadreReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Data);
VEK_STATUS _VekVadreWriteFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Data);
VEK_STATUS _VekVadreWriteFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 Data);
VEK_STATUS _VekVadreWriteFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Data);
// DataSize is a pointer, where the write calls take their size by value, so the caller's own
// variable can be changed by the call and should be set again before it is reused.
VEK_STATUS _VekVadreReadFlashData(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Buffer, UINT32 *DataSize,
                                  VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekVadreReadFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *DataSize,
                                   VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekVadreWriteWholeFlash(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 Offset,
                                    VEK_WRITE_FLASH_CALLBACK Progress);
// The parameters match those of _VekVadreWriteWholeFlash one for one, so code can choose between
// the two by the part it found without rearranging arguments.
VEK_STATUS _VekVadreWriteFlashAtmel(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 Offset,
                                    VEK_WRITE_FLASH_CALLBACK Progress);
// Flags is the one parameter that the plain _VekVadreWriteFlashRegion below lacks; the rest match
// in type and order.
VEK_STATUS _VekVadreWriteFlashRegionEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 RegionOffset,
                                       UINT32 Flags, VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekVadreWriteFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 RegionOffset,
                                     VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekVadreEraseFlash(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreEraseFlashAtmel(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreEraseFlashImage(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreEraseFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT32 RegionOffset, UINT32 RegionSize);
VEK_STATUS _VekVadreGetFlashInfoStructure(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_INFORMATION *Info);
VEK_STATUS _VekVadreGetFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);
VEK_STATUS _VekVadreGetFlashChipId(VEK_ADAPTER_HANDLE Handle, UINT16 *Id);

// ---- NVM --------------------------------------------------------------------------------------------------------------

BOOLEAN _VekVadreIsFlashModuleSupported(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module);
VEK_STATUS _VekVadreGetFlashModulePointer(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Pointer);
// Neither this lookup nor the next takes a handle or returns a status. A module without such a
// field can therefore be reported just through the returned number, and callers have to test it
// before using it as an offset.
UINT32 _VekVadreGetModuleSizeOffsetInBaseConf(VEK_FLASH_MODULES Module);
UINT32 _VekVadreGetModuleChecksumOffset(VEK_FLASH_MODULES Module);
// The offset counts bytes from the start of the flash. The station address reader adds 8 plus 8
// per PEP to it, so PEP 2 of the serial-numbers module lies at offset + 24. Use the offset after a
// successful status.
VEK_STATUS _VekVadreGetFlashModuleOffset(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Offset);
VEK_STATUS _VekVadreGetFlashModuleSize(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Size);
BOOLEAN _VekVadreIsBankAActive(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreGetModuleChecksumAreaSize(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Size);
// The module's bytes come from the caller's const buffer, so a checksum can be worked out for an
// image that has not been programmed yet.
VEK_STATUS _VekVadreCalculateModuleChecksumFromBuffer(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module,
                                                      const UINT8 *Buffer, UINT32 Size, UINT16 *Checksum);
VEK_STATUS _VekVadreGetModuleChecksum(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT16 *Checksum);
VEK_STATUS _VekVadreValidateNvmChecksums(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreUpdateModuleChecksum(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module);
// A stored checksum goes stale as soon as the bytes it covers change, so code that writes a module
// has to refresh it, here or for the one module above, before the checksums are validated again.
VEK_STATUS _VekVadreUpdateNvmChecksums(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreReadFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Buffer,
                                    UINT32 Size);
VEK_STATUS _VekVadreWriteFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Buffer, UINT32 Size);
// Bank is a module identifier, not a BOOLEAN, so the answer of _VekVadreIsBankAActive has to be
// turned into a module before it can be passed here.
VEK_STATUS _VekVadreSwitchActiveModules(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Bank);
// The buffer is not const, here and in the next call, so a caller that needs the image exactly as
// it was supplied has to keep its own copy.
VEK_STATUS _VekVadrePreserveModulePointers(VEK_ADAPTER_HANDLE Handle, UINT8 *BaseConfiguration);
VEK_STATUS _VekVadrePreserveMacAddresses(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size);
VEK_STATUS _VekVadreUpdateFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset,
                                      UINT8 *Buffer, UINT32 Size);
// ModuleBuffer and ModuleSize are outputs and belong together; read both after a successful
// status.
VEK_STATUS _VekVadreGetModuleFromComboImage(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Image,
                                            UINT32 Size, UINT8 **ModuleBuffer, UINT32 *ModuleSize);
VEK_STATUS _VekVadreGetFlashModuleSizeFromBuffer(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Image,
                                                 UINT32 Size, UINT32 *ModuleSize);
VEK_STATUS _VekVadreVerifyNvmFileImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size);
VEK_STATUS _VekVadreValidateImageForUpdate(VEK_ADAPTER_HANDLE Handle, UINT32 SecurityCheckFlags, UINT8 *Image,
                                           UINT32 Size);
// The caller names the module to compare here, while _VekVadreVerifyNvm below names one itself
// through FailModule.
VEK_STATUS _VekVadreVerifyNvmModule(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, VEK_FLASH_MODULES Module,
                                    UINT32 *FailOffset, VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekVadreVerifyNvm(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, VEK_FLASH_MODULES *FailModule,
                              UINT32 *FailOffset, VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekVadreWriteSharedFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, UINT32 Flags,
                                            VEK_WRITE_FLASH_CALLBACK Progress);
// This takes the same parameters as _VekVadreWriteSharedFlashImageEx, and the plain
// _VekVadreWriteFlashImage below leaves out Flags.
VEK_STATUS _VekVadreWriteFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, UINT32 Flags,
                                      VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekVadreWriteFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size,
                                    VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekVadreReadETrackId(VEK_ADAPTER_HANDLE Handle, UINT32 *ETrackId);
VEK_STATUS _VekVadreWriteETrackId(VEK_ADAPTER_HANDLE Handle, UINT32 ETrackId);
// No handle is passed, so the offset is not tied to one adapter, unlike the two calls above.
VEK_STATUS _VekVadreGetOriginalETrackIdOffset(UINT32 *Offset);
// Text comes without a length, so the caller has to supply a buffer with room for the whole string
// and its terminator.
VEK_STATUS _VekVadreGetEepromVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Text);
