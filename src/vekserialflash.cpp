// Bit-banged serial flash: line primitives and identification.
#include "vekserialflash.h"

#include <initializer_list>

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekos.h"

namespace {

constexpr UINT8 kOpReadJedecId = 0x9F;
constexpr UINT8 kOpReadManufacturerId = 0x90;
constexpr UINT8 kOpReadSignature = 0xAB;
constexpr UINT8 kOpReadProductId = 0x15;
constexpr UINT8 kOpWriteEnable = 0x06;
constexpr UINT8 kOpWriteStatus = 0x01;
constexpr UINT8 kOpEnableWriteStatus = 0x50;

// Read-modify-write of one line register; a failed read leaves the line as it was.
void SetBits(VEK_ADAPTER_STRUCTURE *Adapter, VEK_REGISTER Offset, UINT32 Mask, UINT32 Level) {
    UINT32 value = 0;
    if (VekReadMacRegister32(Adapter, Offset, &value) != VEK_SUCCESS) return;
    if (Level == 1) {
        value |= Mask;
    } else if (Level == 0) {
        value &= ~Mask;
    }
    VekWriteMacRegister32(Adapter, Offset, value);
}

void EnableHook(VEK_ADAPTER_STRUCTURE *Adapter) {
    auto hook = Adapter->FlashInfo.SerialFlashOffsets._VekEnableSerialFlashInterface;
    if (hook != nullptr) hook(Adapter);
}

void DisableHook(VEK_ADAPTER_STRUCTURE *Adapter) {
    auto hook = Adapter->FlashInfo.SerialFlashOffsets._VekDisableSerialFlashInterface;
    if (hook != nullptr) hook(Adapter);
}

// One byte by the reading rule: the first bit is on the data-out line already, seven more are clocked in.
UINT8 ReadFirstByte(VEK_ADAPTER_STRUCTURE *Adapter) {
    UINT8 byte = _VekSerialFlashGetSO(Adapter) & 1;
    for (int bit = 1; bit < 8; ++bit) byte = static_cast<UINT8>((byte << 1) | (_VekSerialFlashClockInBit(Adapter) & 1));
    return byte;
}

// A further byte of the same transfer: eight clocked bits.
UINT8 ReadNextByte(VEK_ADAPTER_STRUCTURE *Adapter) {
    UINT8 byte = 0;
    for (int bit = 0; bit < 8; ++bit) byte = static_cast<UINT8>((byte << 1) | (_VekSerialFlashClockInBit(Adapter) & 1));
    return byte;
}

// The table row of an id: TRUE when the table knows it (the id becomes 0xFDFD when it does not).
BOOLEAN Lookup(UINT16 *FlashId, const VEK_FLASH_CHIP_INFORMATION **Chip) {
    return _VekGetFlashChipInformationById(FlashId, Chip);
}

}  // namespace

void _VekSerialFlashSetCS(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Level) {
    const auto &lines = Adapter->FlashInfo.SerialFlashOffsets.FlashClockRegister;
    SetBits(Adapter, lines.RegisterOffset, lines.Cs, Level);
}

void _VekSerialFlashSetSI(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Level) {
    const auto &lines = Adapter->FlashInfo.SerialFlashOffsets.FlashDataRegister;
    SetBits(Adapter, lines.RegisterOffset, lines.Si, Level);
}

UINT8 _VekSerialFlashGetSO(VEK_ADAPTER_STRUCTURE *Adapter) {
    const auto &lines = Adapter->FlashInfo.SerialFlashOffsets.FlashDataRegister;
    UINT32 value = 0;
    VekReadMacRegister32(Adapter, lines.RegisterOffset, &value);
    return static_cast<UINT8>((value & lines.So) >> lines.SoPosition);
}

void _VekSerialFlashRaiseClock(VEK_ADAPTER_STRUCTURE *Adapter) {
    const auto &lines = Adapter->FlashInfo.SerialFlashOffsets.FlashClockRegister;
    SetBits(Adapter, lines.RegisterOffset, lines.Sck, 1);
    VekDelayMicroseconds(1);
}

void _VekSerialFlashLowerClock(VEK_ADAPTER_STRUCTURE *Adapter) {
    const auto &lines = Adapter->FlashInfo.SerialFlashOffsets.FlashClockRegister;
    SetBits(Adapter, lines.RegisterOffset, lines.Sck, 0);
    VekDelayMicroseconds(1);
}

void _VekSerialFlashClockOutBit(VEK_ADAPTER_STRUCTURE *Adapter, UINT8 Bit) {
    _VekSerialFlashSetSI(Adapter, Bit ? 1 : 0);
    _VekSerialFlashRaiseClock(Adapter);
    _VekSerialFlashLowerClock(Adapter);
}

UINT8 _VekSerialFlashClockInBit(VEK_ADAPTER_STRUCTURE *Adapter) {
    _VekSerialFlashRaiseClock(Adapter);
    _VekSerialFlashLowerClock(Adapter);
    return _VekSerialFlashGetSO(Adapter);
}

void _VekSerialFlashClockOutCommand(VEK_ADAPTER_STRUCTURE *Adapter, UINT8 Byte) {
    for (int bit = 7; bit >= 0; --bit) _VekSerialFlashClockOutBit(Adapter, static_cast<UINT8>((Byte >> bit) & 1));
}

UINT16 _VekSerialGetFlashIdGeneric(VEK_ADAPTER_STRUCTURE *Adapter) {
    const UINT8 high = ReadFirstByte(Adapter);
    const UINT8 low = ReadNextByte(Adapter);
    return static_cast<UINT16>(high << 8 | low);
}

BOOLEAN _VekSerialGetFlashIdAndSizeJedec(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 *Size, UINT16 *FlashId,
                                         const VEK_FLASH_CHIP_INFORMATION **Chip) {
    if (Adapter == nullptr || Size == nullptr || FlashId == nullptr || Chip == nullptr) return FALSE;
    EnableHook(Adapter);
    _VekSerialFlashSetCS(Adapter, 0);
    _VekSerialFlashClockOutCommand(Adapter, kOpReadJedecId);
    const UINT8 manufacturer = ReadFirstByte(Adapter);
    const UINT8 type = ReadNextByte(Adapter);
    const UINT8 capacity = ReadNextByte(Adapter);
    _VekSerialFlashSetCS(Adapter, 1);
    DisableHook(Adapter);

    *FlashId = static_cast<UINT16>(manufacturer << 8 | type);
    BOOLEAN found = Lookup(FlashId, Chip);
    if (found) {
        UINT16 refined = *FlashId;
        if (*FlashId == 0x2020) {
            if (capacity == 0x10) {
                refined = 0x20FC;
            } else if (capacity == 0x11) {
                refined = 0x20FD;
            } else if (capacity >= 0x12 && capacity <= 0x17) {
                refined = 0x20FE;
            }
        } else if (*FlashId == 0x2080 && capacity == 0x15) {
            refined = 0x20FB;
        }
        *FlashId = refined;
        found = Lookup(FlashId, Chip);
    }
    *Size = (*Chip)->FlashSize;
    if (*Size == 0) *Size = manufacturer == 0x1F ? static_cast<UINT32>(capacity) << 17 : 1u << (capacity & 31);
    return found;
}

BOOLEAN _VekSerialGetFlashIdAndSizeLegacy(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 *Size, UINT16 *FlashId,
                                          const VEK_FLASH_CHIP_INFORMATION **Chip) {
    if (Adapter == nullptr || Size == nullptr || FlashId == nullptr || Chip == nullptr) return FALSE;
    EnableHook(Adapter);
    BOOLEAN found = FALSE;
    UINT16 id = 0;
    for (UINT8 opcode : {kOpReadManufacturerId, kOpReadSignature}) {
        _VekSerialFlashSetCS(Adapter, 0);
        _VekSerialFlashClockOutCommand(Adapter, opcode);
        for (int i = 0; i < 3; ++i) _VekSerialFlashClockOutCommand(Adapter, 0);
        id = _VekSerialGetFlashIdGeneric(Adapter);
        _VekSerialFlashSetCS(Adapter, 1);
        found = Lookup(&id, Chip);
        if (found) break;
    }
    if (!found) {
        _VekSerialFlashSetCS(Adapter, 0);
        _VekSerialFlashClockOutCommand(Adapter, kOpReadProductId);
        id = _VekSerialGetFlashIdGeneric(Adapter);
        _VekSerialFlashSetCS(Adapter, 1);
        DisableHook(Adapter);
        found = Lookup(&id, Chip);
    }
    if (found) {
        *FlashId = id;
        *Size = (*Chip)->FlashSize;
    }
    DisableHook(Adapter);
    return found;
}

VEK_STATUS _VekSerialGetFlashInformation(VEK_ADAPTER_STRUCTURE *Adapter) {
    if (Adapter == nullptr) return VEK_FLASH_DOES_NOT_EXIST;
    UINT32 size = 0;
    UINT16 id = 0;
    const VEK_FLASH_CHIP_INFORMATION *chip = nullptr;
    if (_VekSerialGetFlashIdAndSizeJedec(Adapter, &size, &id, &chip)) {
        return _VekSerialPopulateFlashInformation(Adapter, chip, size);
    }
    const UINT16 jedecId = id;
    if (_VekSerialGetFlashIdAndSizeLegacy(Adapter, &size, &id, &chip)) {
        return _VekSerialPopulateFlashInformation(Adapter, chip, size);
    }
    VekMaskedDebugPrint(0x80000, "Serial flash not identified\n");
    Adapter->FlashInfo.FlashId = jedecId;
    Adapter->FlashInfo.FlashChipInfo.FlashId = jedecId;
    return VEK_FLASH_DOES_NOT_EXIST;
}

VEK_STATUS _VekSerialFlashWriteStatusRegister(VEK_ADAPTER_HANDLE Handle, BOOLEAN Unprotect) {
    VekMaskedDebugPrint(0x10200, "Entering _VekSerialFlashWriteStatusRegister - writing status register\n");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    EnableHook(Handle);
    _VekSerialFlashSetCS(Handle, 0);
    _VekSerialFlashClockOutCommand(Handle, Handle->FlashInfo.FlashChipInfo.Strategy == VEK_FLASH_SST_STRATEGY
                                               ? kOpEnableWriteStatus
                                               : kOpWriteEnable);
    _VekSerialFlashSetCS(Handle, 1);
    _VekSerialFlashSetCS(Handle, 0);
    _VekSerialFlashClockOutCommand(Handle, kOpWriteStatus);
    _VekSerialFlashClockOutCommand(Handle, Unprotect ? 0x02 : 0xBE);
    _VekSerialFlashSetCS(Handle, 1);
    DisableHook(Handle);
    return VEK_SUCCESS;
}
