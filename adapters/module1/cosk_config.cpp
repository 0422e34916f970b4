// Adapter module 1: the configure command's byte map, its defaults, its read and its debug print. The map is
// changed by the link and loopback operations and carried to the controller by the configure command.
#include <cstring>

#include "cosk.h"
#include "vekcodes.h"
#include "vekdebug.h"

namespace {

// The defaults, byte for byte; byte 0 (the bytes the controller reads) depends on the MAC type.
constexpr UINT8 kDefaultMap[VEK_COSK_CONFIG_BYTES] = {
    0x16, 0x08, 0x00, 0x00, 0x00, 0x00, 0x32, 0x07, 0x01, 0x00, 0x2B, 0x00, 0x60, 0x00, 0xF2, 0x49,
    0x00, 0x40, 0xF2, 0x80, 0x3F, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};
constexpr UINT8 kShortByteCount = 22, kLongByteCount = 24;
constexpr VEK_MAC_TYPE kFirstLongMap = 0x10008;
constexpr UINT32 kMapDebugMask = 0x1800;

}  // namespace

void _VekCoskSetConfigDefaults(VEK_ADAPTER_HANDLE Handle) {
    VEK_COSK_INTERFACE *iface = _VekCoskInterface(Handle);
    if (iface == nullptr) return;
    std::memcpy(iface->ConfigByteMap, kDefaultMap, sizeof(kDefaultMap));
    iface->ConfigByteMap[0] = Handle->VekMacType < kFirstLongMap ? kShortByteCount : kLongByteCount;
}

VEK_STATUS _VekCoskGetConfigurationByteMap(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *BufferSizeInBytes) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (BufferSizeInBytes == nullptr) return VEK_INVALID_PARAMETER;
    if (*BufferSizeInBytes < VEK_COSK_CONFIG_BYTES) {
        *BufferSizeInBytes = VEK_COSK_CONFIG_BYTES;
        return VEK_NOT_ENOUGH_SPACE;
    }
    if (Buffer == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    std::memcpy(Buffer, _VekCoskInterface(Handle)->ConfigByteMap, VEK_COSK_CONFIG_BYTES);
    return VEK_SUCCESS;
}

void _VekCoskDebugPrintConfigByteMap(VEK_ADAPTER_HANDLE Handle) {
    const VEK_COSK_INTERFACE *iface = _VekCoskInterface(Handle);
    if (iface == nullptr || (VekGetCurrentDebugPrintMask() & kMapDebugMask) != kMapDebugMask) return;
    VekMaskedDebugPrint(kMapDebugMask, "Printing configuration byte map\n");
    for (UINT32 row = 0; row < VEK_COSK_CONFIG_BYTES; row += 8) {
        const UINT8 *b = &iface->ConfigByteMap[row];
        VekMaskedDebugPrint(kMapDebugMask, "0x%02X: %02X %02X %02X %02X %02X %02X %02X %02X \n", row, b[0], b[1], b[2],
                            b[3], b[4], b[5], b[6], b[7]);
    }
}
