// The non-volatile memory of external PHYs: the EEPROM behind a PHY of the Cortina kind, reached over I2C or
// MDIO, byte by byte through the PHY's EEPROM access registers and as whole images.
#pragma once

#include "vekadapter.h"
#include "vekcodes.h"
#include "vekflash.h"
#include "vektypes.h"

// ---- PHY flash ownership inside the caller's ---------------------------------------------------------------
// The PHY's NVM ownership (one kind) on the same record as the adapter's flash ownership: ownership the caller holds
// is used as it is and kept; otherwise it is taken, and at the give-back given back. A failed take leaves *State
// holding nothing; the give-back's answer is the release's.
VEK_STATUS _VekTakePhyFlashOwnership(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_OWNERSHIP_STATE *State);
VEK_STATUS _VekGiveBackPhyFlashOwnership(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_OWNERSHIP_STATE *State);

class VekPhyFlashOwnershipScope {
  public:
    explicit VekPhyFlashOwnershipScope(VEK_ADAPTER_HANDLE Handle) : handle_(Handle) {
        status_ = _VekTakePhyFlashOwnership(Handle, &state_);
    }
    ~VekPhyFlashOwnershipScope() { (void)_VekGiveBackPhyFlashOwnership(handle_, &state_); }
    VekPhyFlashOwnershipScope(const VekPhyFlashOwnershipScope &) = delete;
    VekPhyFlashOwnershipScope &operator=(const VekPhyFlashOwnershipScope &) = delete;
    VEK_STATUS Status() const { return status_; }

  private:
    VEK_ADAPTER_HANDLE handle_;
    VEK_FLASH_OWNERSHIP_STATE state_{};
    VEK_STATUS status_ = VEK_SUCCESS;
};

// ---- PHY EEPROM of the Cortina kind ------------------------------------------------------------------------
inline constexpr UINT16 VEK_CORTINA_PHY_ID = 0x03E5;
inline constexpr VEK_REGISTER VEK_CORTINA_EEPROM_COMMAND = 0x5005;  // 1 read, 2 write
inline constexpr VEK_REGISTER VEK_CORTINA_EEPROM_STATUS = 0x5006;   // bit 0: the command completed
inline constexpr VEK_REGISTER VEK_CORTINA_EEPROM_OFFSET = 0x5007;
inline constexpr VEK_REGISTER VEK_CORTINA_EEPROM_READ_DATA = 0x5008;
inline constexpr VEK_REGISTER VEK_CORTINA_EEPROM_WRITE_DATA = 0x5009;
inline constexpr VEK_REGISTER VEK_CORTINA_IMAGE_WRITE = 17;     // 1 while an image is written
inline constexpr VEK_REGISTER VEK_CORTINA_IMAGE_COMPLETE = 20;  // 0xD232 once a written image is complete
inline constexpr VEK_REGISTER VEK_CORTINA_RELOAD = 13;          // 0xDEAD reloads the EEPROM
inline constexpr VEK_REGISTER VEK_CORTINA_FIRMWARE_VERSION = 34;
inline constexpr UINT16 VEK_CORTINA_IMAGE_COMPLETE_VALUE = 0xD232;
inline constexpr UINT16 VEK_CORTINA_RELOAD_VALUE = 0xDEAD;
inline constexpr UINT8 VEK_CORTINA_I2C_ADDRESS = 0xBE;

VEK_STATUS _VekCortinaDetectI2CPhyEeprom(VEK_ADAPTER_HANDLE Handle);
// A search that finds nothing selects the MDIO address that was selected before it again.
VEK_STATUS _VekCortinaDetectMdioPhyEeprom(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCortinaReadI2CPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 *Value);
VEK_STATUS _VekCortinaWriteI2CPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 Data);
VEK_STATUS _VekCortinaReadMdioPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 *Value);
VEK_STATUS _VekCortinaWriteMdioPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 Data);
UINT32 _VekCortinaGetI2CPhyAddress(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekCortinaGetPhyFirmwareVersion(VEK_ADAPTER_HANDLE Handle, UINT16 *Version);
VEK_STATUS _VekCortinaReadPhyEeprom8Unlocked(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Value);
VEK_STATUS _VekCortinaWritePhyEeprom8Unlocked(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 Value);
VEK_STATUS _VekCortinaReadPhyEeprom8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Value);
VEK_STATUS _VekCortinaWritePhyEeprom8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 Value);
VEK_STATUS _VekCortinaErasePhyEeprom(VEK_ADAPTER_HANDLE Handle);
// Lengths above 0x10000 bytes (16-bit EEPROM offsets) are refused with 1.
VEK_STATUS _VekCortinaReadPhyEepromImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageLength,
                                         VEK_WRITE_FLASH_CALLBACK Progress);
// Byte 0 is invalidated first and written last, after bytes 1 onwards were written and compared; any failure
// stops the writer with that failure, byte 0 left at 0 (no valid image), no completion value and no reload.
VEK_STATUS _VekCortinaWritePhyEepromImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageLength,
                                          BOOLEAN IsEraseRequired, VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekCortinaReloadPhyEeprom(VEK_ADAPTER_HANDLE Handle);

// ---- PHY flash through the NVR interface of the Aquantia kind -----------------------------------------------
// Registers of device 30 (0x1E); command words and transfer configurations are written once, in the source.
inline constexpr UINT32 VEK_AQ_DEVICE = 0x1E;
inline constexpr UINT32 VEK_AQ_PAGED_FLASH_TYPE = 0x2400;  // a page-addressed part with commands of its own

VEK_STATUS _VekAquantiaPreparePhyFlash(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekAquantiaReleasePhyFlash(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekAquantiaDetectPhyFlash(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekAquantiaErasePhyFlash(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekAquantiaErasePhyFlashWithoutPreparing(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekAquantiaReadPhyFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Value);
VEK_STATUS _VekAquantiaWritePhyFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 Value);
VEK_STATUS _VekReadPhyFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT16 *Value);
VEK_STATUS _VekReadPhyFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 *Value);
VEK_STATUS _VekWritePhyFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT16 Value);
VEK_STATUS _VekWritePhyFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value);
// Never stores past ImageLength.
VEK_STATUS _VekAquantiaReadPhyFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageLength,
                                         VEK_WRITE_FLASH_CALLBACK Progress);
// Stops at the first failing page; a written image is read back and compared (0xC5DA2051 on a difference).
VEK_STATUS _VekAquantiaWritePhyFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageLength,
                                          BOOLEAN IsEraseRequired, VEK_WRITE_FLASH_CALLBACK Progress);
VEK_STATUS _VekAquantiaGetExternalPhyFirmwareVersion(VEK_ADAPTER_HANDLE Handle, UINT16 *Version);
VEK_STATUS _VekAquantiaResetPhy(VEK_ADAPTER_HANDLE Handle);

BOOLEAN _VekAquantiaIsPhyNvrBusy(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekAquantiaWaitForNvr(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekAquantiaChangePhyNvrConfig(VEK_ADAPTER_HANDLE Handle, UINT16 First, UINT16 Second, UINT16 Third);
VEK_STATUS _VekAquantiaSetPhyFlashOffset(VEK_ADAPTER_HANDLE Handle, UINT32 Offset);
VEK_STATUS _VekAquantiaGetPhyFlashControl(VEK_ADAPTER_HANDLE Handle, UINT16 *Status);
BOOLEAN _VekAquantiaIsPhyFlashBusy(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekAquantiaEnablePhyFlashWrite(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekAquantiaChangePhyFlashPageSizeAt45bd041(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekAquantiaAcquirePhyFlash(VEK_ADAPTER_HANDLE Handle);
