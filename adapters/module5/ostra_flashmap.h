// Adapter module 5: the flash layout of the 40 Gb NVM (sections, modules, free areas, banks) and the byte-level
// flash access of every mode (window, serial pins, byte-program register, firmware reads), the blank NVM's
// sectors and whole-image operations, and the flash-module reads.
#pragma once

#include "module5.h"
#include "vekndi.h"

// ---- Flash modules of the family (values of the core's VEK_FLASH_MODULES) ---------------------------------------
inline constexpr VEK_FLASH_MODULES VEK_OSTRA_MODULE_PCIE_ANALOG = static_cast<VEK_FLASH_MODULES>(1);
inline constexpr VEK_FLASH_MODULES VEK_OSTRA_MODULE_PHY_ANALOG = static_cast<VEK_FLASH_MODULES>(2);
inline constexpr VEK_FLASH_MODULES VEK_OSTRA_MODULE_EMP_GLOBAL = static_cast<VEK_FLASH_MODULES>(3);
inline constexpr VEK_FLASH_MODULES VEK_OSTRA_MODULE_MNG = static_cast<VEK_FLASH_MODULES>(5);
inline constexpr VEK_FLASH_MODULES VEK_OSTRA_MODULE_EMP_SETTINGS = static_cast<VEK_FLASH_MODULES>(6);
inline constexpr VEK_FLASH_MODULES VEK_OSTRA_MODULE_OPTION_ROM = static_cast<VEK_FLASH_MODULES>(7);
inline constexpr VEK_FLASH_MODULES VEK_OSTRA_MODULE_PE_IMAGE = static_cast<VEK_FLASH_MODULES>(8);
inline constexpr VEK_FLASH_MODULES VEK_OSTRA_MODULE_PHY_FW = static_cast<VEK_FLASH_MODULES>(9);
inline constexpr VEK_FLASH_MODULES VEK_OSTRA_MODULE_PE_SETTINGS = static_cast<VEK_FLASH_MODULES>(10);
inline constexpr VEK_FLASH_MODULES VEK_OSTRA_MODULE_PHY_ACTIVITY_LIST = static_cast<VEK_FLASH_MODULES>(11);
inline constexpr VEK_FLASH_MODULES VEK_OSTRA_MODULE_CONFIGURATION_METADATA = static_cast<VEK_FLASH_MODULES>(12);
inline constexpr VEK_FLASH_MODULES VEK_OSTRA_MODULE_NVM = static_cast<VEK_FLASH_MODULES>(13);
inline constexpr VEK_FLASH_MODULES VEK_OSTRA_MODULE_EMP_IMAGE = static_cast<VEK_FLASH_MODULES>(15);
inline constexpr VEK_FLASH_MODULES VEK_OSTRA_MODULE_1ST_FREE_AREA = static_cast<VEK_FLASH_MODULES>(24);
inline constexpr VEK_FLASH_MODULES VEK_OSTRA_MODULE_2ND_FREE_AREA = static_cast<VEK_FLASH_MODULES>(25);
inline constexpr VEK_FLASH_MODULES VEK_OSTRA_MODULE_3RD_FREE_AREA = static_cast<VEK_FLASH_MODULES>(26);
inline constexpr VEK_FLASH_MODULES VEK_OSTRA_MODULE_4TH_FREE_AREA = static_cast<VEK_FLASH_MODULES>(27);

// ---- Flash sections: the shadow-RAM word holding each one's pointer -------------------------------------------
#define VEK_OSTRA_FLASH_SECTIONS(X)                                                                                   \
    X(RO_PCIR_REG_AUTO_LOAD, 0x06) X(RO_PCIE_LCB, 0x0A) X(CSR_PROTECTED_LIST, 0x0D) X(SW_ALT_MAC_ADDR, 0x37)        \
    X(PERM_SAN_MAC_ADDR, 0x28) X(ALT_SAN_MAC_ADDR, 0x27) X(PBA_BLOCK, 0x16) X(PXE_SETUP_OPTS, 0x30)                 \
    X(PXE_CONFIG_CUSTOM_OPTS, 0x31) X(VPD_MODULE, 0x2F) X(BOOT_CONFIG_BLOCK, 0x17) X(PCIR_REG_AUTO_LOAD, 0x08)      \
    X(POR_REG_AUTO_LOAD, 0x38) X(CORER_REG_AUTO_LOAD, 0x3C) X(GLOBR_REG_AUTO_LOAD, 0x3B) X(CORE_MEM_CFG, 0x4A)      \
    X(EMP_SR_SETTINGS, 0x48) X(AUTO_GEN_PTRS, 0x07) X(PCIE_ALT_AUTO_LOAD, 0x3E) X(PCIE_ANALOG, 0x03)               \
    X(PHY_ANALOG, 0x04) X(EMP_GLOBAL, 0x09) X(MNG_MODULE_HEADER, 0x0E) X(EMP_SETTINGS, 0x0F)                        \
    X(2ND_FREE_AREA, 0x46) X(OROM, 0x05) X(EMP_IMAGE, 0x0B) X(1ST_FREE_AREA, 0x40) X(4TH_FREE_AREA, 0x42)          \
    X(3RD_FREE_AREA, 0x44) X(FCOE_SCRATCH_AREA, 0x4B) X(CONFIGURATION_METADATA, 0x4D)                               \
    X(FEATURE_CONFIGURATION, 0x49) X(IMMEDIATE_FIELDS, 0x4E)

typedef enum _VEK_OSTRA_FLASH_SECTION_TYPE : UINT32 {
#define VEK_OSTRA_SECTION_ENUM(name, word) VEK_OSTRA_FLASH_SECTION_##name,
    VEK_OSTRA_FLASH_SECTIONS(VEK_OSTRA_SECTION_ENUM)
#undef VEK_OSTRA_SECTION_ENUM
    VEK_OSTRA_FLASH_SECTION_COUNT
} VEK_OSTRA_FLASH_SECTION_TYPE;
static_assert(VEK_OSTRA_FLASH_SECTION_COUNT == 34 && VEK_OSTRA_FLASH_SECTION_VPD_MODULE == 9 &&
              VEK_OSTRA_FLASH_SECTION_PCIE_ALT_AUTO_LOAD == 18 && VEK_OSTRA_FLASH_SECTION_IMMEDIATE_FIELDS == 33);

// Flash access lengths.
inline constexpr UINT32 VEK_FLASH_8BIT_ACCESS = 0, VEK_FLASH_16BIT_ACCESS = 1, VEK_FLASH_32BIT_ACCESS = 2;

// ---- The module map -----------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraGetFlashSectionPointerOffset(VEK_ADAPTER_HANDLE Handle, VEK_OSTRA_FLASH_SECTION_TYPE Section,
                                                 UINT8 *Word);
BOOLEAN _VekOstraIsFlashModuleSupported(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module);
VEK_STATUS _VekOstraGetFlashModuleSize(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Bytes);
VEK_STATUS _VekOstraGetFlashModuleSizeFromBuffer(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Image,
                                                 UINT32 Bytes, UINT32 *Size);
VEK_STATUS _VekOstraGetFlashModulePointerOffset(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Word);
VEK_STATUS _VekOstraGetFlashModuleOffset(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 *Offset);
VEK_STATUS _VekOstraGetModuleFromComboImage(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Image,
                                            UINT32 Bytes, UINT8 **ModuleStart, UINT32 *ModuleBytes);
VEK_STATUS _VekOstraGetFlashModuleFpa(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, VEK_FLASH_MODULES *Fpa);
BOOLEAN _VekOstraIsFlashModuleSigned(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module);
VEK_STATUS _VekOstraIsFlatNvmImage(VEK_ADAPTER_HANDLE Handle, BOOLEAN *Flat, UINT8 *Image, UINT32 Bytes);
VEK_STATUS _VekOstraIsAdaptiveNvmEnabled(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Bytes, BOOLEAN *InImage,
                                         BOOLEAN *InFlash);
VEK_STATUS _VekOstraBlankFlashGetSectionPointer(VEK_ADAPTER_HANDLE Handle, VEK_OSTRA_FLASH_SECTION_TYPE Section,
                                                UINT32 *Address);
VEK_STATUS _VekOstraBlankFlashIsSectionInShadowRam(VEK_ADAPTER_HANDLE Handle, UINT16 Pointer, UINT32 *Sector);

// ---- Byte access of every mode ------------------------------------------------------------------------------------

BOOLEAN _VekOstraIsFlashBusy(VEK_ADAPTER_HANDLE Handle, UINT32 TimeoutMs, UINT32 DelayMs);
VEK_STATUS _VekOstraReadFlash(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT32 *Data, UINT32 Length);
VEK_STATUS _VekOstraReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT8 *Data);
VEK_STATUS _VekOstraReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT16 *Data);
VEK_STATUS _VekOstraReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT32 *Data);
VEK_STATUS _VekOstraWriteFlash(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT32 Data, UINT32 Length);
VEK_STATUS _VekOstraWriteFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT8 Data);
VEK_STATUS _VekOstraWriteFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT16 Data);
VEK_STATUS _VekOstraWriteFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT32 Data);
VEK_STATUS _VekOstraEmpWriteFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT8 Data);

// ---- The blank NVM: sectors, banks, whole flash -------------------------------------------------------------------

VEK_STATUS _VekOstraBlankFlashReadSector(VEK_ADAPTER_HANDLE Handle, UINT32 Sector, UINT8 *Buffer, UINT32 *Length);
VEK_STATUS _VekOstraBlankFlashWriteSector(VEK_ADAPTER_HANDLE Handle, UINT32 Sector, UINT8 *Buffer, UINT32 Length);
VEK_STATUS _VekOstraBlankFlashEraseSector(VEK_ADAPTER_HANDLE Handle, UINT32 Sector);
VEK_STATUS _VekOstraEraseFlashImage(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraBlankFlashGetShadowRamPointer(VEK_ADAPTER_HANDLE Handle, UINT32 *BankStart);
VEK_STATUS _VekOstraReadFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *Size,
                                   VEK_WRITE_FLASH_CALLBACK Progress);
// Whether an image of `Size` bytes fits the flash part; TRUE when the part's size cannot be told. The image writers
// ask before they erase, so an image that cannot be written whole leaves the flash as it was.
BOOLEAN _VekOstraImageFitsFlash(VEK_ADAPTER_HANDLE Handle, UINT32 Size);
VEK_STATUS _VekOstraWriteFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, UINT32 Flags,
                                      VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekOstraWriteFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size,
                                    VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekOstraBlankFlashCalculateChecksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Checksum);
VEK_STATUS _VekOstraBlankFlashUpdateChecksum(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraBlankFlashWriteImmediateField(VEK_ADAPTER_HANDLE Handle, UINT16 Id, UINT16 Value);
VEK_STATUS _VekOstraBlankFlashWriteMacAddressByIndex(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac,
                                                     UINT32 Index);
VEK_STATUS _VekOstraCarryMacAddressesIntoFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size,
                                                   const char *NoModule);

// ---- The system-on-chip's SPI controller (blank or debug mode) -------------------------------------------------

VEK_STATUS _VekTdnReadFlash(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT8 *Buffer, UINT8 Length);
VEK_STATUS _VekTdnReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT32 *Data);
VEK_STATUS _VekTdnReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT16 *Data);
VEK_STATUS _VekTdnReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT8 *Data);
VEK_STATUS _VekTdnWriteFlash(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT8 *Data, UINT32 Length);
VEK_STATUS _VekTdnWriteFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT32 *Data);
VEK_STATUS _VekTdnEraseFlashSector(VEK_ADAPTER_HANDLE Handle, UINT32 Sector);
VEK_STATUS _VekTdnWriteFlashSector(VEK_ADAPTER_HANDLE Handle, UINT32 Sector, UINT8 *Data, UINT32 Length);
VEK_STATUS _VekTdnEraseFlashImage(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekTdnDiscoverFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);
VEK_STATUS _VekTdnGetFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);
VEK_STATUS _VekTdnWriteFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Bytes, UINT32 Mode,
                                    VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekTdnWriteFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Bytes,
                                  VEK_WRITE_FLASH_CALLBACK Progress);

// ---- Flash modules -------------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraReadFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Buffer,
                                    UINT32 Bytes);

// ---- Through the operating system's network driver (driverless) -----------------------------------------------

VEK_STATUS _VekOstraBaseDriverGetFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);
VEK_STATUS _VekOstraBaseDriverReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT8 *Data);
VEK_STATUS _VekOstraBaseDriverReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT16 *Data);
VEK_STATUS _VekOstraBaseDriverReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 Byte, UINT32 *Data);
VEK_STATUS _VekOstraBaseDriverReadFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *Size,
                                             VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekOstraBaseDriverReadFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset,
                                              UINT8 *Buffer, UINT32 Bytes);
VEK_STATUS _VekOstraBaseDriverReadEepromBuffer16(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT32 Count,
                                                 UINT16 *Buffer);
VEK_STATUS _VekOstraBaseDriverStopTransaction(VEK_ADAPTER_HANDLE Handle, UINT8 Module);
VEK_STATUS _VekOstraBaseDriverWriteSharedEepromImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words,
                                                     BOOLEAN WriteMac, BOOLEAN WritePointers, UINT16 *Current);

// ---- Shadow-RAM images written whole, and the device's MAC addresses carried into them -------------------------

BOOLEAN _VekOstraIsShadowRamWordAPointer(VEK_ADAPTER_HANDLE Handle, UINT32 Word);
BOOLEAN _VekOstraIsFlashModulePointer(VEK_ADAPTER_HANDLE Handle, UINT32 FirmwareVersion, UINT32 Word);
VEK_STATUS _VekOstraWritePointersToImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words);
VEK_STATUS _VekOstraPreserveAutogenPtrData(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words, UINT32 Field,
                                           UINT16 *Out, UINT32 OutWords);
VEK_STATUS _VekOstraBlankFlashPreserveAutogenPtrData(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words,
                                                     UINT32 Field, UINT16 *Out, UINT32 OutWords);
VEK_STATUS _VekOstraPreserve40gMacAddresses(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words);
VEK_STATUS _VekOstraWriteMacAddressToImageByIndex(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT32 Index,
                                                  UINT16 *Image, UINT32 Words);
VEK_STATUS _VekOstraWriteMacAddressToImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words);
VEK_STATUS _VekOstraWriteSharedShadowRamImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words, BOOLEAN WriteMac,
                                              BOOLEAN WritePointers, UINT16 *Current);
VEK_STATUS _VekOstraWriteShadowRamImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words, BOOLEAN WriteMac,
                                        UINT16 *Current);
VEK_STATUS _VekOstraWriteShadowRamImageToBuffer(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words,
                                                BOOLEAN WriteMac, UINT16 *Out, UINT32 OutWords);

// ---- NVM configuration: feature configurations and immediate fields --------------------------------------------

// One feature-configuration entry of an adaptive NVM: a feature and the configuration version it runs.
struct VEK_OSTRA_FCID {
    UINT8 FeatureMajor;
    UINT8 FeatureMinor;
    UINT8 ConfigurationMajor;
    UINT8 ConfigurationMinor;
};
static_assert(sizeof(VEK_OSTRA_FCID) == 4);

VEK_STATUS _VekOstraReadNvmConfiguration(VEK_ADAPTER_HANDLE Handle, UINT32 Id, UINT8 *Data, UINT16 Size,
                                         UINT16 *Count, BOOLEAN IsField);
VEK_STATUS _VekOstraWriteNvmConfiguration(VEK_ADAPTER_HANDLE Handle, UINT8 *Data, UINT16 Size, UINT16 Count,
                                          BOOLEAN IsField);
VEK_STATUS _VekOstraBaseDriverReadNvmConfig(VEK_ADAPTER_HANDLE Handle, UINT32 Id, UINT8 *Data, UINT16 Size,
                                            UINT16 *Count, BOOLEAN IsField);
VEK_STATUS _VekOstraBaseDriverWriteNvmConfig(VEK_ADAPTER_HANDLE Handle, UINT8 *Data, UINT16 Size, UINT16 Count,
                                             BOOLEAN IsField);
VEK_STATUS _VekOstraReadNvmFeatureConfig(VEK_ADAPTER_HANDLE Handle, UINT32 Id, UINT8 *Data, UINT16 Size,
                                         UINT16 *Count);
VEK_STATUS _VekOstraReadNvmImmediateFields(VEK_ADAPTER_HANDLE Handle, UINT32 Id, UINT8 *Data, UINT16 Size,
                                           UINT16 *Count);
VEK_STATUS _VekOstraWriteNvmFeatureConfig(VEK_ADAPTER_HANDLE Handle, UINT8 *Data, UINT16 Size, UINT16 Count);
VEK_STATUS _VekOstraWriteNvmImmediateFields(VEK_ADAPTER_HANDLE Handle, UINT8 *Data, UINT16 Size, UINT16 Count);
VEK_STATUS _VekOstraBaseDriverReadNvmFeatureConfig(VEK_ADAPTER_HANDLE Handle, UINT32 Id, UINT8 *Data, UINT16 Size,
                                                   UINT16 *Count);
VEK_STATUS _VekOstraBaseDriverReadNvmImmediateFields(VEK_ADAPTER_HANDLE Handle, UINT32 Id, UINT8 *Data, UINT16 Size,
                                                     UINT16 *Count);
VEK_STATUS _VekOstraBaseDriverWriteNvmFeatureConfig(VEK_ADAPTER_HANDLE Handle, UINT8 *Data, UINT16 Size,
                                                    UINT16 Count);
VEK_STATUS _VekOstraBaseDriverWriteNvmImmediateFields(VEK_ADAPTER_HANDLE Handle, UINT8 *Data, UINT16 Size,
                                                      UINT16 Count);
// The feature-configuration list of the shadow RAM (pointer word 0x49) and of an image in memory.
VEK_STATUS _VekOstraReadNvmConfig(VEK_ADAPTER_HANDLE Handle, VEK_OSTRA_FCID *Array, UINT32 *Size);
VEK_STATUS _VekOstraReadNvmConfigFromBuffer(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words,
                                            VEK_OSTRA_FCID *Array, UINT32 *Size);
VEK_STATUS _VekOstraWriteNvmConfigToBuffer(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words,
                                           VEK_OSTRA_FCID *Array, UINT32 Count);
VEK_STATUS _VekOstraWriteNvmConfig(VEK_ADAPTER_HANDLE Handle, VEK_OSTRA_FCID *Array, UINT32 Size);  // not stored
// The device's feature configuration, PF allocation and OEM fields carried into a new shadow-RAM image.
VEK_STATUS _VekOstraPreserveFeatureConfig(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words);
VEK_STATUS _VekOstraPreserveMfpConfig(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words);
// A new shadow-RAM image given the device's protected configuration blocks (boot configuration, preboot words, PXE
// blocks), and written when asked.
VEK_STATUS _VekOstraWriteShadowRamImageKeepConfig(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words,
                                                  BOOLEAN WriteToEeprom, UINT16 *Current, UINT32 Mask, void *Blocks,
                                                  UINT16 BlockCount);
// The firmware's OEM post-update flow; a firmware without one answers success.
VEK_STATUS _VekOstraRunOemPostUpdate(VEK_ADAPTER_HANDLE Handle);
// The flash compared with an image, module by module (the configuration metadata only when both have an adaptive
// NVM); the first module that differs and its offset are reported.
VEK_STATUS _VekOstraVerifyNvm(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Bytes, VEK_FLASH_MODULES *FailModule,
                              UINT32 *FailOffset, VEK_WRITE_FLASH_CALLBACK Progress);
// The free area a module's update is staged in, erased by the firmware and confirmed by its event.
VEK_STATUS _VekOstraEraseFlashModuleFpa(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module);
// The checks of an image before it is written (free-area sizes, and each signed module's header against the
// device's): 0xC5DA2010 for a mismatch.
VEK_STATUS _VekOstraValidateImageForUpdate(VEK_ADAPTER_HANDLE Handle, UINT32 Flags, UINT8 *Image, UINT32 Bytes);
// A whole module sent to the firmware in 4 KB pieces, which it stages in the module's free area and then
// swaps in; the whole NVM records the reset the firmware asks for, the EMP image brings the adapter back up.
VEK_STATUS _VekOstraWriteFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Buffer,
                                     UINT32 *Bytes);
// A flat NVM image written on a flat device: its option ROM (unless flag bit 2), then the whole NVM.
VEK_STATUS _VekOstraWriteFlatFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Bytes, UINT32 Flags,
                                        VEK_WRITE_FLASH_CALLBACK Progress);
// Bytes at an offset of a module: the rest of the module is read and kept; the free area is erased first.
VEK_STATUS _VekOstraUpdateFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset,
                                      UINT8 *Buffer, UINT32 Bytes);
// An FPGA image that cannot take an adaptive NVM in one step: its EMP image staged in the image's free area is
// written first when it carries the running firmware's version.
VEK_STATUS _VekOstraPreUpdateEmpImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Bytes);
// A whole combo image written module by module (flat images through the flat update), the device's MAC addresses,
// PF allocations and feature configuration kept unless the flags say otherwise, the global reset control held
// at 0x1F meanwhile.
VEK_STATUS _VekOstraWriteSharedFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Bytes, UINT32 Flags,
                                            VEK_WRITE_FLASH_CALLBACK Progress);
// Driverless: a module's free area erased, the module written in 4 KB pages of one write transaction, and the
// update of both through the operating system's network driver.
VEK_STATUS _VekOstraBaseDriverEraseFlashModuleFpa(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module);
VEK_STATUS _VekOstraBaseDriverWriteFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset,
                                               UINT8 *Buffer, UINT32 Bytes);
VEK_STATUS _VekOstraBaseDriverUpdateFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset,
                                                UINT8 *Buffer, UINT32 Bytes);
