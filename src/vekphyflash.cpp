// External PHY non-volatile memory: the EEPROM behind a PHY of the Cortina kind.
#include "vekphyflash.h"

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekos.h"
#include "vekphy.h"

namespace {

constexpr UINT32 kStatusReads = 501;
constexpr UINT32 kImagePause = 512;
constexpr UINT32 kProgressStep = 256;
constexpr UINT32 kMaxImage = 0x10000;

void Entering(const char *Name) { VekMaskedDebugPrint(0x10000, "Entering: %s\n", Name); }

// Found: the three EEPROM fields and the log.
VEK_STATUS Found(VEK_ADAPTER_HANDLE Handle, UINT32 Address) {
    Handle->PhyInfo.PhyAddress = Address;
    Handle->PhyInfo.EepromInfo.Size = 0xFFFF;
    Handle->PhyInfo.EepromInfo.Detected = TRUE;
    VekMaskedDebugPrint(0x200, "Detected Cortina PHY at address 0x%04X\n", Address);
    return VEK_SUCCESS;
}

// The EEPROM command's completion: up to 501 status reads 1 ms apart.
VEK_STATUS WaitForCommand(VEK_ADAPTER_HANDLE Handle, VEK_STATUS Timeout) {
    for (UINT32 i = 0; i < kStatusReads; ++i) {
        UINT16 status = 0;
        const VEK_STATUS read = VekReadPhyRegister16(Handle, VEK_CORTINA_EEPROM_STATUS, &status);
        if (read != VEK_SUCCESS) return read;
        if ((status & 1) != 0) return VEK_SUCCESS;
        VekDelayMilliseconds(1);
    }
    return Timeout;
}

// Gives PHY flash ownership up for 5 ms and takes it again.
VEK_STATUS Pause(VEK_ADAPTER_HANDLE Handle) {
    VekReleasePhyFlashOwnership(Handle);
    VekDelayMilliseconds(5);
    return VekAcquirePhyFlashOwnership(Handle);
}

}  // namespace

VEK_STATUS _VekCortinaDetectI2CPhyEeprom(VEK_ADAPTER_HANDLE Handle) {
    Entering("_VekCortinaDetectI2CPhyEeprom");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    UINT32 id = 0;
    VekGetPhyId(Handle, &id);
    UINT16 value = 0;
    if (VekReadI2CCombined(Handle, 0, &value, VEK_CORTINA_I2C_ADDRESS) == VEK_SUCCESS && value == VEK_CORTINA_PHY_ID) {
        return Found(Handle, VEK_CORTINA_I2C_ADDRESS);
    }
    for (UINT32 address = 0; address <= 254; address += 2) {
        value = 0;
        if (VekReadI2CCombined(Handle, 0, &value, static_cast<UINT8>(address)) == VEK_SUCCESS &&
            value == VEK_CORTINA_PHY_ID) {
            return Found(Handle, address);
        }
    }
    if (Handle->PhyInfo.EepromInfo.Detected) {
        VekMaskedDebugPrint(0x200, "Detected Cortina PHY at address 0x%04X\n", Handle->PhyInfo.PhyAddress);
    } else {
        VekMaskedDebugPrint(0x200, "Unable to detect Cortina PHY!\n");
    }
    return VEK_INVALID_PARAMETER;
}

VEK_STATUS _VekCortinaDetectMdioPhyEeprom(VEK_ADAPTER_HANDLE Handle) {
    Entering("_VekCortinaDetectMdioPhyEeprom");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    UINT32 id = 0;
    VekGetPhyId(Handle, &id);
    const UINT32 selected = VekGetPhyAddress(Handle);
    UINT16 value = 0;
    const VEK_STATUS first = VekReadPhyRegister16Ex(Handle, 0, 0, &value);
    if (first == VEK_SUCCESS && value == VEK_CORTINA_PHY_ID) return Found(Handle, selected);
    for (UINT32 address = 0; address < 32; ++address) {
        if (VekSetPhyAddress(Handle, address) != VEK_SUCCESS) continue;
        value = 0;
        if (VekReadPhyRegister16Ex(Handle, 0, 0, &value) == VEK_SUCCESS && value == VEK_CORTINA_PHY_ID) {
            return Found(Handle, address);
        }
    }
    // Nothing answered: the address selected before the search is selected again.
    VekSetPhyAddress(Handle, selected);
    if (Handle->PhyInfo.EepromInfo.Detected) {
        VekMaskedDebugPrint(0x200, "Detected Cortina PHY at address 0x%04X\n", Handle->PhyInfo.PhyAddress);
        return first;
    }
    VekMaskedDebugPrint(0x200, "Unable to detect Cortina PHY!\n");
    return VEK_INVALID_PARAMETER;
}

VEK_STATUS _VekCortinaReadI2CPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    return VekReadI2CCombined(Handle, static_cast<UINT16>(Register), Value,
                              static_cast<UINT8>(Handle->PhyInfo.PhyAddress));
}

VEK_STATUS _VekCortinaWriteI2CPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 Data) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    return VekWriteI2CCombined(Handle, static_cast<UINT16>(Register), Data,
                               static_cast<UINT8>(Handle->PhyInfo.PhyAddress));
}

VEK_STATUS _VekCortinaReadMdioPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_STATUS status = VekSetPhyAddress(Handle, Handle->PhyInfo.PhyAddress & 0xFF);
    if (status != VEK_SUCCESS) return status;
    return VekReadPhyRegister16Ex(Handle, 0, Register, Value);
}

VEK_STATUS _VekCortinaWriteMdioPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 Data) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_STATUS status = VekSetPhyAddress(Handle, Handle->PhyInfo.PhyAddress & 0xFF);
    if (status != VEK_SUCCESS) return status;
    return VekWritePhyRegister16Ex(Handle, 0, Register, Data);
}

UINT32 _VekCortinaGetI2CPhyAddress(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return 0;
    VEK_PHY_EEPROM_INFO info{};
    VekGetPhyEepromInfo(Handle, &info);
    return Handle->PhyInfo.PhyAddress;
}

VEK_STATUS _VekCortinaGetPhyFirmwareVersion(VEK_ADAPTER_HANDLE Handle, UINT16 *Version) {
    Entering("_VekCortinaGetPhyFirmwareVersion");
    const VEK_STATUS status = VekReadPhyRegister16(Handle, VEK_CORTINA_FIRMWARE_VERSION, Version);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(0x180, "ERROR: Can't read PHY global control 2 register.\n");
    return status;
}

VEK_STATUS _VekCortinaReadPhyEeprom8Unlocked(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Value) {
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    VEK_STATUS status = VekWritePhyRegister16(Handle, VEK_CORTINA_EEPROM_OFFSET, static_cast<UINT16>(Offset));
    if (status != VEK_SUCCESS) return status;
    if ((status = VekWritePhyRegister16(Handle, VEK_CORTINA_EEPROM_COMMAND, 1)) != VEK_SUCCESS) return status;
    if ((status = WaitForCommand(Handle, VEK_FAILED_TO_READ_EEPROM)) != VEK_SUCCESS) return status;
    UINT16 data = 0;
    if ((status = VekReadPhyRegister16(Handle, VEK_CORTINA_EEPROM_READ_DATA, &data)) != VEK_SUCCESS) return status;
    *Value = static_cast<UINT8>(data);
    return VEK_SUCCESS;
}

VEK_STATUS _VekCortinaWritePhyEeprom8Unlocked(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 Value) {
    VEK_STATUS status = VekWritePhyRegister16(Handle, VEK_CORTINA_EEPROM_OFFSET, static_cast<UINT16>(Offset));
    if (status != VEK_SUCCESS) return status;
    if ((status = VekWritePhyRegister16(Handle, VEK_CORTINA_EEPROM_WRITE_DATA, Value)) != VEK_SUCCESS) return status;
    if ((status = VekWritePhyRegister16(Handle, VEK_CORTINA_EEPROM_COMMAND, 2)) != VEK_SUCCESS) return status;
    return WaitForCommand(Handle, VEK_EEPROM_WRITE_FAILURE);
}

VEK_STATUS _VekCortinaReadPhyEeprom8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Value) {
    Entering("_VekCortinaReadPhyEeprom8");
    VEK_STATUS status = VekAcquirePhyFlashOwnership(Handle);
    if (status != VEK_SUCCESS) return status;
    status = _VekCortinaReadPhyEeprom8Unlocked(Handle, Offset, Value);
    VekReleasePhyFlashOwnership(Handle);
    return status;
}

VEK_STATUS _VekCortinaWritePhyEeprom8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 Value) {
    Entering("_VekCortinaWritePhyEeprom8");
    VEK_STATUS status = VekAcquirePhyFlashOwnership(Handle);
    if (status != VEK_SUCCESS) return status;
    status = _VekCortinaWritePhyEeprom8Unlocked(Handle, Offset, Value);
    VekReleasePhyFlashOwnership(Handle);
    return status;
}

VEK_STATUS _VekCortinaErasePhyEeprom(VEK_ADAPTER_HANDLE Handle) {
    Entering("_VekCortinaErasePhyEeprom");
    return _VekCortinaWritePhyEeprom8(Handle, 0, 0);
}

VEK_STATUS _VekCortinaReadPhyEepromImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageLength,
                                         VEK_WRITE_FLASH_CALLBACK Progress) {
    Entering("_VekCortinaReadPhyEepromImage");
    if (Image == nullptr || ImageLength > kMaxImage) return VEK_INVALID_PARAMETER;
    VEK_STATUS status = VekAcquirePhyFlashOwnership(Handle);
    if (status != VEK_SUCCESS) return status;
    for (UINT32 offset = 0; offset < ImageLength; ++offset) {
        if ((status = _VekCortinaReadPhyEeprom8Unlocked(Handle, offset, &Image[offset])) != VEK_SUCCESS) break;
        if (offset % kProgressStep == 0 && Progress != nullptr) Progress(offset * 100 / ImageLength);
        if (offset % kImagePause == 0 && (status = Pause(Handle)) != VEK_SUCCESS) break;
    }
    VekReleasePhyFlashOwnership(Handle);
    return status;
}

VEK_STATUS _VekCortinaWritePhyEepromImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageLength, BOOLEAN,
                                          VEK_WRITE_FLASH_CALLBACK Progress) {
    Entering("_VekCortinaWritePhyEepromImage");
    if (Image == nullptr || ImageLength == 0 || ImageLength > kMaxImage) return VEK_INVALID_PARAMETER;
    VEK_STATUS status = VekAcquirePhyFlashOwnership(Handle);
    if (status != VEK_SUCCESS) {
        VekReleasePhyFlashOwnership(Handle);
        return status;
    }
    auto fail = [Handle](VEK_STATUS Failure, const char *What, UINT32 Offset) {
        VekMaskedDebugPrint(0x880000, "PHY EEPROM image: %s at offset 0x%04X (0x%X); byte 0 left 0: no valid image\n",
                            What, Offset, Failure);
        VekReleasePhyFlashOwnership(Handle);
        return Failure;
    };
    if ((status = VekWritePhyRegister16(Handle, VEK_CORTINA_IMAGE_WRITE, 1)) != VEK_SUCCESS) {
        VekReleasePhyFlashOwnership(Handle);
        return status;
    }
    // Byte 0 marks a valid image: it is 0 until everything else is written and compared.
    if ((status = _VekCortinaWritePhyEeprom8Unlocked(Handle, 0, 0)) != VEK_SUCCESS) {
        return fail(status, "invalidation failed", 0);
    }
    for (UINT32 offset = 1; offset < ImageLength; ++offset) {
        if ((status = _VekCortinaWritePhyEeprom8Unlocked(Handle, offset, Image[offset])) != VEK_SUCCESS) {
            return fail(status, "write failed", offset);
        }
        if (offset % kProgressStep == 0 && Progress != nullptr) Progress(offset * 100 / ImageLength);
        if (offset % kImagePause == 0 && (status = Pause(Handle)) != VEK_SUCCESS) return fail(status, "lost the PHY", offset);
    }
    for (UINT32 offset = 1; offset < ImageLength; ++offset) {
        UINT8 back = 0;
        if ((status = _VekCortinaReadPhyEeprom8Unlocked(Handle, offset, &back)) != VEK_SUCCESS) {
            return fail(status, "read-back failed", offset);
        }
        if (back != Image[offset]) return fail(VEK_EEPROM_WRITE_FAILURE, "read-back differs", offset);
    }
    if ((status = _VekCortinaWritePhyEeprom8Unlocked(Handle, 0, Image[0])) != VEK_SUCCESS) {
        return fail(status, "write failed", 0);
    }
    if (Progress != nullptr) Progress(100);
    if ((status = VekWritePhyRegister16(Handle, VEK_CORTINA_IMAGE_WRITE, 0)) != VEK_SUCCESS) {
        VekReleasePhyFlashOwnership(Handle);
        return status;
    }
    status = VekWritePhyRegister16(Handle, VEK_CORTINA_IMAGE_COMPLETE, VEK_CORTINA_IMAGE_COMPLETE_VALUE);
    VekReleasePhyFlashOwnership(Handle);
    if (status != VEK_SUCCESS) return status;
    return _VekCortinaReloadPhyEeprom(Handle);
}

VEK_STATUS _VekCortinaReloadPhyEeprom(VEK_ADAPTER_HANDLE Handle) {
    VekDelayMilliseconds(100);
    const VEK_STATUS status = VekWritePhyRegister16(Handle, VEK_CORTINA_RELOAD, VEK_CORTINA_RELOAD_VALUE);
    if (status == VEK_SUCCESS) VekDelayMilliseconds(500);
    return status;
}
