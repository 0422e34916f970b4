// Module 0 and the controllers' management firmware: whether its image is valid, its version text, loading
// it into the m142, resetting the management processor, whether it blocks PHY resets, and the checksum of
// host-interface commands.
#include <cstdio>

#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "zuvo_osdep.h"

namespace {

constexpr UINT32 kDebugFirmware = 0x80000;
constexpr UINT32 kDebugFirmwareNvm = 0x840000;
constexpr UINT32 kDebugFirmwareFlash = 0x880000;
constexpr UINT32 kFwsmValid = 0x8000;
constexpr UINT32 kNvmFirmwareModule = 0x10;  // m141 family: flash location of the firmware in 4 KB units
constexpr UINT32 kFirmwareRevisionOffset = 0x290;
constexpr UINT32 kNvmFirmwareBlock = 0x51;   // m144 family: pointer to the firmware block
constexpr UINT32 kMancBlockPhyReset = 0x40000;
constexpr UINT32 kInitFlagPhyResetCheck = 0x10;

// A pointer word that leads nowhere: no block behind it.
bool NoBlock(UINT16 Pointer) { return Pointer == 0 || Pointer == 0xFFFF; }

}  // namespace

VEK_STATUS _VekM141GetFirmwareStatus(VEK_ADAPTER_HANDLE Handle, VEK_FIRMWARE_STATUS *FirmwareStatus) {
    if (FirmwareStatus == nullptr) return 1;
    UINT32 fwsm = 0;
    const VEK_STATUS status = VekReadMacRegister32(Handle, ZUVO_FWSM, &fwsm);
    if (fwsm & kFwsmValid) {
        VekMaskedDebugPrint(kDebugFirmware, "Firmware is valid.\n");
        *FirmwareStatus = VEK_FIRMWARE_VALID;
    } else {
        VekMaskedDebugPrint(kDebugFirmware, "Firmware is corrupted!.\n");
        *FirmwareStatus = VEK_FIRMWARE_INVALID;
    }
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(kDebugFirmware, "Error: _VekM141GetFirmwareStatus returned %x\n", status);
    return status;
}

VEK_STATUS _VekM141GetFirmwareVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Buffer) {
    if (VekGetFlashProgrammingMode(Handle) == VEK_NO_FLASH_DETECTED) {
        VekMaskedDebugPrint(kDebugFirmwareNvm, "Flash not present");
        return VEK_FLASH_DOES_NOT_EXIST;
    }
    UINT16 location = 0;
    VEK_STATUS status = VekReadEeprom16(Handle, kNvmFirmwareModule, &location);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFirmwareNvm, "Error reading EEPROM");
        return status;
    }
    UINT16 revision = 0;
    status = VekReadFlash16(Handle, (location & 0x7FFFu) * 4096u + kFirmwareRevisionOffset, &revision);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFirmwareFlash, "Error reading FLASH");
        return status;
    }
    std::sprintf(Buffer, "REV:%d.%d", revision >> 8, revision & 0xFF);
    return VEK_SUCCESS;
}

// The version words of the firmware block that NVM word 0x51 points to. A pointer of 0 or 0xFFFF leads to no
// block: refused, no text. A failed read of the last word leaves that word 0 in the text and is reported.
VEK_STATUS _VekM144GetFirmwareVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Buffer) {
    UINT16 block = 0, start = 0, date = 0, year = 0, revision = 0;
    VEK_STATUS status = VekReadEeprom16(Handle, kNvmFirmwareBlock, &block);
    if (status == VEK_SUCCESS && NoBlock(block)) return VEK_FAILED_TO_READ_EEPROM;
    if (status == VEK_SUCCESS) status = VekReadEeprom16(Handle, block + 1u, &start);
    if (status == VEK_SUCCESS && NoBlock(start)) return VEK_FAILED_TO_READ_EEPROM;
    if (status == VEK_SUCCESS) status = VekReadEeprom16(Handle, start + 5u, &date);
    if (status == VEK_SUCCESS) status = VekReadEeprom16(Handle, start + 6u, &year);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFirmwareNvm, "Failed to read EEPROM.");
        return status;
    }
    status = VekReadEeprom16(Handle, start + 7u, &revision);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebugFirmwareNvm, "Failed to read EEPROM.");
        revision = 0;
    }
    std::sprintf(Buffer, "DATE:%u-%u-%u REV:%u.%u", static_cast<unsigned>(date >> 8), static_cast<unsigned>(date & 0xFF),
                 static_cast<unsigned>(year & 0xFF), static_cast<unsigned>(revision >> 8),
                 static_cast<unsigned>(revision & 0xFF));
    return status;
}

VEK_STATUS _VekM142LoadFirmware(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 BufferSize) {
    switch (zuvo_load_firmware(_VekBrelHw(Handle), Buffer, BufferSize)) {
    case ZUVO_STATUS_SUCCESS: return VEK_SUCCESS;
    case ZUVO_STATUS_CONFIG_ERROR: return VEK_FEATURE_NOT_ENABLED_IN_HW;
    case ZUVO_STATUS_INVALID_ARGUMENT: return 1;
    default: return VEK_HOST_INTERFACE_COMMAND_FAILURE;
    }
}

void _VekBrelResetFirmware(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekBrelHw(Handle)->mac.arc_subsystem_valid) return;
    (void)VekWriteMacRegister32(Handle, ZUVO_HICR, ZUVO_HICR_FW_RESET_ENABLE);
    VekDelayMilliseconds(2);
    (void)VekWriteMacRegister32(Handle, ZUVO_HICR, ZUVO_HICR_FW_RESET);
    VekDelayMilliseconds(2);
}

BOOLEAN _VekBrelCheckIfPhyResetIsBlocked(VEK_ADAPTER_HANDLE Handle) {
    if ((Handle->InitFlags & kInitFlagPhyResetCheck) == 0) return FALSE;
    UINT32 manc = 0;
    (void)VekReadMacRegister32(Handle, ZUVO_MANC, &manc);
    return (manc & kMancBlockPhyReset) ? TRUE : FALSE;
}

UINT8 _VekBrelUpdateHostInterfaceChecksum(UINT8 *Buffer, UINT16 Size) {
    UINT8 sum = 0;
    for (UINT16 i = 0; Buffer != nullptr && i < Size; ++i) sum = static_cast<UINT8>(sum + Buffer[i]);
    return static_cast<UINT8>(0 - sum);
}
