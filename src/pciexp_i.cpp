// PCI Express configuration space: access to the 4 KB extended space of a function and its capability
// searches, and the store of saved configuration spaces.
#include <cstring>

#include "pci_i.h"
#include "vekcodes.h"
#include "vekdebug.h"

VEK_PCI_EXP_CONFIG_STORE_ENTRY Global_PciExpConfigStore[VEK_PCI_EXP_CONFIG_STORE_SIZE] = {};

namespace {

constexpr UINT32 kCapabilitiesPointerOffset = 0x34;
constexpr UINT32 kMaxCapabilities = 48;  // the standard configuration space holds no more
constexpr UINT8 kStatusCapabilitiesList = 0x10;  // bit 4 of the status register (byte 6)

// One byte of the live configuration space, read through its dword.
VEK_STATUS ReadConfigByte(const VEK_DEVICE_LOCATION &Location, UINT32 ByteOffset, UINT8 &Byte) {
    UINT32 dword = 0;
    const VEK_STATUS status = _VekOSReadPciExConfig32(Location, ByteOffset / 4, &dword);
    Byte = static_cast<UINT8>(dword >> (8 * (ByteOffset % 4)));
    return status;
}

}  // namespace

VEK_STATUS VekReadPciExConfigspace(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT32 ByteCount,
                                   UINT8 *Buffer) {
    if (ByteOffset >= PCI_EXPRESS_CONFIG_BYTES) return VEK_INVALID_PARAMETER;
    return _VekOsReadPciExConfigSpace(Location, ByteOffset, ByteCount, Buffer);
}

VEK_STATUS VekWritePciExConfigSpace(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT32 ByteCount,
                                    UINT8 *Buffer) {
    if (ByteOffset >= PCI_EXPRESS_CONFIG_BYTES) return VEK_INVALID_PARAMETER;
    return _VekOsWritePciExConfigSpace(Location, ByteOffset, ByteCount, Buffer);
}

VEK_STATUS VekReadPciExConfig32(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 *Value) {
    if (Value == nullptr || DwordIndex >= PCI_EXPRESS_CONFIG_DWORDS) return VEK_INVALID_PARAMETER;
    return _VekOSReadPciExConfig32(Location, DwordIndex, Value);
}

VEK_STATUS VekWritePciExConfig32(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 Value) {
    if (DwordIndex >= PCI_EXPRESS_CONFIG_DWORDS) return VEK_INVALID_PARAMETER;
    return _VekOSWritePciExConfig32(Location, DwordIndex, Value);
}

VEK_STATUS VekWritePciExConfig8(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT8 Value) {
    if (ByteOffset > PCI_EXPRESS_CONFIG_BYTES - 1) return VEK_INVALID_PARAMETER;
    return VekWritePciExConfigSpace(Location, ByteOffset, 1, &Value);
}

VEK_STATUS VekWritePciExConfig16(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT16 Value) {
    if (ByteOffset > PCI_EXPRESS_CONFIG_BYTES - 2) return VEK_INVALID_PARAMETER;
    UINT8 bytes[2];
    std::memcpy(bytes, &Value, sizeof bytes);
    return VekWritePciExConfigSpace(Location, ByteOffset, sizeof bytes, bytes);
}

VEK_STATUS VekReadPciExConfigVariable(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 ByteFlags,
                                      UINT32 *Value) {
    if (Value == nullptr || DwordIndex >= PCI_EXPRESS_CONFIG_DWORDS) return VEK_INVALID_PARAMETER;
    UINT32 dword = 0;
    const VEK_STATUS status = VekReadPciExConfig32(Location, DwordIndex, &dword);
    UINT32 keep = 0;
    for (UINT32 k = 0; k < 4; ++k) {
        if (ByteFlags & (1u << k)) keep |= 0xFFu << (8 * k);
    }
    *Value = dword & keep;
    return status;
}

VEK_STATUS VekWritePciExConfigVariable(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 ByteFlags,
                                       UINT32 Value) {
    if (DwordIndex >= PCI_EXPRESS_CONFIG_DWORDS) return VEK_INVALID_PARAMETER;
    const UINT32 flags = ByteFlags & 0xF;
    const UINT32 offset = DwordIndex * 4;
    if (flags == 0xF) return VekWritePciExConfig32(Location, DwordIndex, Value);
    if (flags == 0x3) return VekWritePciExConfig16(Location, offset, static_cast<UINT16>(Value));
    if (flags == 0xC) return VekWritePciExConfig16(Location, offset + 2, static_cast<UINT16>(Value >> 16));
    VEK_STATUS status = VEK_INVALID_PARAMETER;
    for (UINT32 k = 0; k < 4; ++k) {
        if (flags & (1u << k)) status = VekWritePciExConfig8(Location, offset + k, static_cast<UINT8>(Value >> (8 * k)));
    }
    return status;
}

VEK_STATUS VekGetPciExDeviceInformation(VEK_DEVICE_LOCATION Location, UINT32 *Dwords, UINT32 DwordCount) {
    if (Dwords == nullptr || DwordCount == 0 || DwordCount > PCI_EXPRESS_CONFIG_DWORDS) return VEK_INVALID_PARAMETER;
    std::memset(Dwords, 0, sizeof(UINT32) * DwordCount);
    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 index = 0; index < DwordCount && status == VEK_SUCCESS; ++index) {
        status = _VekOSReadPciExConfig32(Location, index, &Dwords[index]);
    }
    UINT16 substitute = 0;
    if (VekGetSubstitutedDeviceId(&Location, &substitute) == VEK_SUCCESS) {
        Dwords[0] = VEK_SUBSTITUTED_VENDOR_ID | UINT32{substitute} << 16;
    }
    return status;
}

// ---- Capabilities ----------------------------------------------------------------------------------------

UINT8 *VekFindPciExCapability(UINT8 *ConfigImage, UINT8 CapabilityId, UINT32 *Offset) {
    if (ConfigImage == nullptr || CapabilityId == 0) return nullptr;
    if ((ConfigImage[6] & kStatusCapabilitiesList) == 0) return nullptr;
    UINT32 pointer = ConfigImage[kCapabilitiesPointerOffset];
    for (UINT32 entries = 0; entries < kMaxCapabilities && pointer != 0 && pointer != 0xFF; ++entries) {
        if (ConfigImage[pointer] == CapabilityId) {
            if (Offset != nullptr) *Offset = pointer;
            return ConfigImage + pointer;
        }
        pointer = ConfigImage[pointer + 1];
    }
    return nullptr;
}

VEK_STATUS VekHasPciExCapability(const VEK_DEVICE_LOCATION *Location, UINT8 CapabilityId, UINT32 *Offset) {
    if (Location == nullptr) return VEK_INVALID_PARAMETER;
    VEK_DEVICE_LOCATION location = *Location;
    if (VekIsDeviceLocationAVekDeviceLocation(Location)) {
        location = VEK_DEVICE_LOCATION{};
        location.Pci = Location->Pci;
    }
    UINT8 pointer = 0;
    VEK_STATUS status = ReadConfigByte(location, kCapabilitiesPointerOffset, pointer);
    for (UINT32 entries = 0; entries < kMaxCapabilities; ++entries) {
        if (status != VEK_SUCCESS) return status;
        if (pointer == 0 || pointer == 0xFF) break;
        UINT8 id = 0;
        status = ReadConfigByte(location, pointer, id);
        if (status != VEK_SUCCESS) return status;
        if (id == CapabilityId) {
            if (Offset != nullptr) *Offset = pointer;
            return VEK_SUCCESS;
        }
        status = ReadConfigByte(location, pointer + 1u, pointer);
    }
    return status != VEK_SUCCESS ? status : VEK_PCI_CAPABILITY_NOT_FOUND;
}
