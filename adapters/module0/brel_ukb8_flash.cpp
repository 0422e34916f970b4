// The chipset LAN's flash (VEK MAC types 50 to 57): the gigabit region of the platform flash reached through the
// chipset flash controller by the shared code's hardware-sequenced cycles. Byte indexes count from the region's
// start; each access identifies the flash first and stays inside the region.
#include "module0.h"
#include "vekcodes.h"
#include "zuvo_hw.h"

namespace {

template <typename T>
VEK_STATUS Reach(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Width, const T *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Value == nullptr) return VEK_STATUS{1};
    const VEK_STATUS identified = _VekBrelMapAndIdFlash(Handle);
    if (identified != VEK_SUCCESS) return identified;
    if (UINT64{ByteIndex} + Width > Handle->FlashInfo.UsableFlashSize) return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    return VEK_SUCCESS;
}

bool Ytc(zuvo_hw *hw) { return hw->mac.type == zuvo_wdf_ytc; }

// wdf_ytc reads by dwords only: the dword that holds the byte index, cut to the bytes asked for.
s32 ReadBytes(zuvo_hw *hw, UINT32 ByteIndex, UINT32 Width, UINT32 *Value) {
    if (Ytc(hw)) {
        UINT32 low = 0, high = 0;
        const UINT32 shift = 8 * (ByteIndex & 3);
        s32 ret = zuvo_read_flash_data32_ukb8lan(hw, ByteIndex & ~3u, &low);
        if (ret == ZUVO_STATUS_SUCCESS && (ByteIndex & 3) + Width > 4)
            ret = zuvo_read_flash_data32_ukb8lan(hw, (ByteIndex & ~3u) + 4, &high);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        const UINT64 both = (UINT64{high} << 32 | low) >> shift;
        *Value = static_cast<UINT32>(Width == 4 ? both : both & ((1u << (8 * Width)) - 1));
        return ZUVO_STATUS_SUCCESS;
    }
    if (Width == 4) {
        u16 low = 0, high = 0;
        s32 ret = zuvo_read_flash_data_ukb8lan(hw, ByteIndex, 2, &low);
        if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_read_flash_data_ukb8lan(hw, ByteIndex + 2, 2, &high);
        if (ret == ZUVO_STATUS_SUCCESS) *Value = UINT32{high} << 16 | low;
        return ret;
    }
    u16 data = 0;
    const s32 ret = zuvo_read_flash_data_ukb8lan(hw, ByteIndex, static_cast<u8>(Width), &data);
    if (ret == ZUVO_STATUS_SUCCESS) *Value = data;
    return ret;
}

template <typename T>
VEK_STATUS Read(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, T *Value) {
    const VEK_STATUS reached = Reach(Handle, ByteIndex, sizeof(T), Value);
    if (reached != VEK_SUCCESS) return reached;
    UINT32 data = 0;
    if (ReadBytes(_VekBrelHw(Handle), ByteIndex, sizeof(T), &data) != ZUVO_STATUS_SUCCESS) return VEK_FLASH_READ_FAILED;
    *Value = static_cast<T>(data);
    return VEK_SUCCESS;
}

VEK_STATUS Write(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Width, UINT32 Value) {
    const VEK_STATUS reached = Reach(Handle, ByteIndex, Width, &Value);
    if (reached != VEK_SUCCESS) return reached;
    zuvo_hw *hw = _VekBrelHw(Handle);
    s32 ret = ZUVO_STATUS_SUCCESS;
    if (Width == 1) ret = zuvo_write_flash_byte_ukb8lan(hw, ByteIndex, static_cast<u8>(Value));
    else if (Width == 2) ret = zuvo_write_flash_data_ukb8lan(hw, ByteIndex, 2, static_cast<u16>(Value));
    else {
        ret = zuvo_write_flash_data_ukb8lan(hw, ByteIndex, 2, static_cast<u16>(Value));
        if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_write_flash_data_ukb8lan(hw, ByteIndex + 2, 2, static_cast<u16>(Value >> 16));
    }
    return ret == ZUVO_STATUS_SUCCESS ? VEK_SUCCESS : VEK_FLASH_WRITE_FAILED;
}

// Both NVM banks; the first failed bank erase is reported.
VEK_STATUS EraseBanks(VEK_ADAPTER_HANDLE Handle) {
    zuvo_hw *hw = _VekBrelHw(Handle);
    for (u32 bank = 0; bank < 2; ++bank) {
        if (zuvo_erase_flash_bank_ukb8lan(hw, bank) != ZUVO_STATUS_SUCCESS) return VEK_FLASH_WRITE_FAILED;
    }
    return VEK_SUCCESS;
}

}  // namespace

VEK_STATUS _VekUkb8ReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Value) { return Read(Handle, ByteIndex, Value); }
VEK_STATUS _VekUkb8ReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Value) { return Read(Handle, ByteIndex, Value); }
VEK_STATUS _VekUkb8ReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Value) { return Read(Handle, ByteIndex, Value); }
VEK_STATUS _VekUkb8WriteFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Value) { return Write(Handle, ByteIndex, 1, Value); }
VEK_STATUS _VekUkb8WriteFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 Value) { return Write(Handle, ByteIndex, 2, Value); }
VEK_STATUS _VekUkb8WriteFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Value) { return Write(Handle, ByteIndex, 4, Value); }

VEK_STATUS _VekUkb8EraseFlashImage(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_STATUS identified = _VekBrelMapAndIdFlash(Handle);
    if (identified != VEK_SUCCESS) return identified;
    return EraseBanks(Handle);
}

VEK_STATUS _VekUkb8EraseFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT32 RegionOffset, UINT32 RegionSize) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_STATUS identified = _VekBrelMapAndIdFlash(Handle);
    if (identified != VEK_SUCCESS) return identified;
    const UINT64 start = RegionOffset & ~UINT32{0xFFF};
    const UINT64 size = (UINT64{RegionSize} + 0xFFF) & ~UINT64{0xFFF};
    if (Handle->FlashInfo.UsableFlashSize < start + size) return VEK_STATUS{1};
    return EraseBanks(Handle);
}
