// The 40 Gb family's part of the IEEE test modes: the serial-PHY window and the link-control register reached
// through the admin queue, and the firmware's management of the PHY. The diagnostics library's set-up and stop of
// the family's test modes reach the family only through these.
#include <array>

#include "ieee.h"
#include "module5.h"
#include "vekcodes.h"
#include "vekos.h"

namespace {

// The serial-PHY window: address and data registers, and the passes a read takes to see its address held.
constexpr VEK_REGISTER kRuvoAddress = 0xA4038, kRuvoData = 0xA403C;
constexpr UINT32 kRuvoTries = 10;

// The forced link modes: byte changes of the link-control register and the lane code.
struct ForcedMode {
    VEK_LINK_MODE Mode;
    UINT8 B0And, B0Or, B1And, B1Or, B2Or, B3Or;
    UINT32 LaneCode;
    bool LaneReset;
};
constexpr std::array<ForcedMode, 12> kForcedModes = {{
    {17, 0xF3, 0x00, 0xF8, 0x04, 0x04, 0x04, 0x00484, true},   // KR 10gb Serial No Backplane AN
    {16, 0xF3, 0x08, 0xF8, 0x04, 0x00, 0x00, 0x02484, true},   // SFI 10gb Serial No Backplane AN
    {18, 0xF3, 0x04, 0xF8, 0x04, 0x00, 0x00, 0x01484, false},  // XFI 10gb Serial No Backplane AN
    {6, 0xCF, 0x00, 0xF8, 0x03, 0x00, 0x00, 0x00248, false},   // XAUI 10gb No AN
    {12, 0xCF, 0x10, 0xF8, 0x03, 0x02, 0x02, 0x04248, false},  // KX4 10gb No AN
    {7, 0xCF, 0x20, 0xF8, 0x03, 0x00, 0x00, 0x08248, false},   // CX4 10gb No AN
    {13, 0xFF, 0x40, 0xE8, 0x02, 0x01, 0x01, 0x40020, false},  // KX 1gb
    {14, 0xBF, 0x00, 0xE8, 0x12, 0x00, 0x00, 0x00020, false},  // SFI 1gb
    {30, 0xFC, 0x01, 0xF8, 0x05, 0x00, 0x00, 0x10D90, true},   // XLPPI
    {29, 0xFC, 0x00, 0xF8, 0x05, 0x00, 0x00, 0x00D90, true},   // XLAUI
    {32, 0xFF, 0x03, 0xF8, 0x05, 0x10, 0x00, 0x20B50, false},  // CR4 40gb
    {28, 0xFC, 0x02, 0xF8, 0x05, 0x08, 0x00, 0x20910, false},  // KR4 40gb Serial No Backplane AN
}};

UINT32 FieldMask(UINT32 High, UINT32 Low) {
    const UINT32 width = High - Low + 1;
    return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1;
}

}  // namespace

VEK_STATUS _IeeeOstraSetPhyManage(VEK_ADAPTER_HANDLE Handle, BOOLEAN Manage) {
    return Manage ? _VekOstraSetPhyDebugMode(Handle, FALSE, FALSE) : _VekOstraSetPhyDebugMode(Handle, TRUE, TRUE);
}

// Up to ten passes; a pass counts when the address register still holds the address after the data read.
VEK_STATUS _IeeeOstraReadRuvo(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT32 High, UINT32 Low, UINT32 *Value) {
    const UINT32 mask = FieldMask(High, Low);
    VEK_STATUS status = VEK_TIMEOUT_ERROR;
    for (UINT32 pass = 0; pass < kRuvoTries; ++pass) {
        status = _VekOstraWriteMacRegister32Aq(Handle, kRuvoAddress, Address);
        VekDelayMilliseconds(1);
        if (status != VEK_SUCCESS) continue;
        UINT32 data = 0, back = 0;
        status = _VekOstraReadMacRegister32Aq(Handle, kRuvoData, &data);
        if (status != VEK_SUCCESS) continue;
        status = _VekOstraReadMacRegister32Aq(Handle, kRuvoAddress, &back);
        if (status == VEK_SUCCESS && back == Address) {
            *Value = (data >> Low) & mask;
            return VEK_SUCCESS;
        }
        if (status == VEK_SUCCESS) status = VEK_TIMEOUT_ERROR;
    }
    return status;
}

VEK_STATUS _IeeeOstraWriteRuvo(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT32 High, UINT32 Low, UINT32 Value) {
    const UINT32 mask = FieldMask(High, Low);
    UINT32 word = 0;
    if (mask != 0xFFFFFFFFu) {
        const VEK_STATUS read = _IeeeOstraReadRuvo(Handle, Address, 31, 0, &word);
        if (read != VEK_SUCCESS) return read;
        word &= ~(mask << Low);
    }
    word |= (Value & mask) << Low;
    const VEK_STATUS status = _VekOstraWriteMacRegister32Aq(Handle, kRuvoAddress, Address);
    if (status != VEK_SUCCESS) return status;
    return _VekOstraWriteMacRegister32Aq(Handle, kRuvoData, word);
}

VEK_STATUS _IeeeOstraForceLinkMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_MODE Mode, UINT32 Port) {
    if (Mode == 0) return VEK_SUCCESS;
    const ForcedMode *row = nullptr;
    for (const ForcedMode &entry : kForcedModes)
        if (entry.Mode == Mode) row = &entry;
    if (row == nullptr) return VEK_NOT_IMPLEMENTED;
    _IeeeOstraSetPhyManage(Handle, FALSE);
    const VEK_REGISTER reg = 0x8C260 + 4 * Port;
    UINT32 value = 0;
    VEK_STATUS status = _VekOstraReadMacRegister32Aq(Handle, reg, &value);
    if (status != VEK_SUCCESS) return status;
    UINT8 b0 = value & 0xFF, b1 = (value >> 8) & 0xFF, b2 = (value >> 16) & 0xFF, b3 = (value >> 24) & 0xFF;
    b1 &= 0xDF;
    b2 &= 0x40;
    b3 = static_cast<UINT8>((b3 & 0x18) | 0xC0);
    b0 = static_cast<UINT8>((b0 & row->B0And) | row->B0Or);
    b1 = static_cast<UINT8>((b1 & row->B1And) | row->B1Or);
    b2 |= row->B2Or;
    b3 |= row->B3Or;
    value = static_cast<UINT32>(b0) | static_cast<UINT32>(b1) << 8 | static_cast<UINT32>(b2) << 16 |
            static_cast<UINT32>(b3) << 24;
    status = _VekOstraWriteMacRegister32Aq(Handle, reg, value);
    for (UINT32 lane = 0; lane < 8; ++lane) {
        _IeeeOstraWriteRuvo(Handle, lane * 0x1000 + 0xA04, 0, 0, 1);
        if (row->LaneReset) _IeeeOstraWriteRuvo(Handle, lane < 4 ? 0xC004 : 0xC00C, lane % 4, lane % 4, 0);
        _IeeeOstraWriteRuvo(Handle, lane * 0x1000 + 0x814, 31, 0, row->LaneCode);
    }
    return status;
}
