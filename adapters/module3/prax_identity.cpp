// Adapter module 3: identifying an adapter by its LED, its thermal state and sensors, the firmware version of
// the third generation, the part number, and the transmit packet context of the offload path.
#include <cstdio>
#include <cstring>

#include "module3.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekos.h"

namespace {

constexpr VEK_REGISTER kLedControl = 0x200;
constexpr VEK_REGISTER kStatus = 0x8;
constexpr UINT32 kStatusOverheated = 0x100000;
constexpr UINT32 kFirmwareThermalEnabled = 0x1;
constexpr UINT32 kBlinkMode = 0x4E;
constexpr UINT32 kPhyVendorDevice = 0x1E;
constexpr VEK_REGISTER kPhyLedProvisioning = 0xC430;
constexpr VEK_REGISTER kPhyThermalStatus = 0xCC00;
constexpr UINT16 kPhyOverheated = 0x4000;
constexpr UINT16 kFirmwareModulePointer = 0x0F;
constexpr UINT32 kNumericPbaSize = 11;

bool IsSoc(const VEK_ADAPTER_STRUCTURE *Adapter) {
    return Adapter->VekMacType == VEK_PRAX_MAC_M404EM_X || Adapter->VekMacType == VEK_PRAX_MAC_M404EM_A;
}

}  // namespace

// The SoC types use LED index 0, the others index 2. Success is returned whatever the shared code
// answers, so the status does not prove that the LED changed.
VEK_STATUS _VekPraxToggleAdapterLed(VEK_ADAPTER_HANDLE Handle, BOOLEAN On) {
    struct prax_hw *hw = _VekPraxShared(Handle);
    const u32 index = IsSoc(Handle) ? 0 : 2;
    (void)(On ? prax_led_on(hw, index) : prax_led_off(hw, index));
    return VEK_SUCCESS;
}

// Rounds up so that the waits cover the whole time asked for: 1 second at 300 ms gives (1000 +
// 299) / 300 = 4 toggles, or 1200 ms. Zero seconds or a zero interval gives no toggles, which also
// keeps the division from dividing by zero.
UINT64 _VekPraxBlinkToggles(UINT32 Seconds, UINT32 IntervalMs) {
    // In 64 bits: seconds × 1000 and the sum of the waits do not wrap.
    const UINT64 total_ms = static_cast<UINT64>(Seconds) * 1000;
    if (total_ms == 0 || IntervalMs == 0) return 0;
    return (total_ms + IntervalMs - 1) / IntervalMs;
}

// Holds the caller for the whole blinking time. The LED control register is read first and written
// back at the end, and the status returned is that of the final switch-off.
VEK_STATUS _VekPraxBlinkAdapterLed(VEK_ADAPTER_HANDLE Handle, UINT32 Seconds, UINT32 IntervalMs) {
    UINT32 saved = 0;
    (void)VekReadMacRegister32(Handle, kLedControl, &saved);
    const VEK_MAC_TYPE type = Handle->VekMacType;
    const bool aquantia = type == VEK_PRAX_MAC_M404EM_X && Handle->VendorInfo.Device == PRAX_DEV_ID_M404EM_X_AQUANTIA;
    UINT16 saved_phy = 0;
    // Each case replaces just one byte of the LED control register: M403 gets 0x4E in bits 7:0,
    // the single M402 device gets it in bits 15:8 as 0x4E00. The remaining bits keep their saved
    // values.
    if (type == VEK_PRAX_MAC_M403) {
        (void)VekWriteMacRegister32(Handle, kLedControl, (saved & ~0xFFu) | kBlinkMode);
    } else if (type == VEK_PRAX_MAC_M402 && Handle->VendorInfo.Device == PRAX_DEV_ID_M402_BLINK_LED1) {
        (void)VekWriteMacRegister32(Handle, kLedControl, (saved & ~0xFF00u) | kBlinkMode << 8);
    } else if (aquantia) {
        (void)VekReadPhyRegister16Ex(Handle, kPhyVendorDevice, kPhyLedProvisioning, &saved_phy);
        (void)VekWritePhyRegister16Ex(Handle, kPhyVendorDevice, kPhyLedProvisioning, 0);
    }
    BOOLEAN on = TRUE;
    for (UINT64 toggle = _VekPraxBlinkToggles(Seconds, IntervalMs); toggle != 0; --toggle) {
        (void)VekToggleAdapterLed(Handle, on);
        VekDelayMilliseconds(IntervalMs);
        on = on ? FALSE : TRUE;
    }
    // An odd number of toggles ends with the LED lit, so it is switched off explicitly before the
    // saved settings go back.
    const VEK_STATUS status = VekToggleAdapterLed(Handle, FALSE);
    (void)VekWriteMacRegister32(Handle, kLedControl, saved);
    // The PHY register was set to zero for the blinking and gets its earlier value back.
    if (aquantia) (void)VekWritePhyRegister16Ex(Handle, kPhyVendorDevice, kPhyLedProvisioning, saved_phy);
    return status;
}

// The firmware register is asked first, at an offset the shared code keeps in mvals. If its
// thermal bit is clear the answer is success with FALSE, so FALSE can also mean that no thermal
// state is reported. Errors leave FALSE as well, and the status must be checked.
VEK_STATUS _VekPraxCheckOverheating(VEK_ADAPTER_HANDLE Handle, BOOLEAN *Overheated) {
    VekMaskedDebugPrint(0x10000, "Entering _VekPraxCheckOverheating\n");
    *Overheated = FALSE;
    struct prax_hw *hw = _VekPraxShared(Handle);
    UINT32 firmware = 0;
    VEK_STATUS status = VekReadMacRegister32(Handle, hw->mvals[PRAX_MVAL_FWSM], &firmware);
    // A register that reads all ones is a card that is gone, not an answer.
    if (status == VEK_SUCCESS && firmware == 0xFFFFFFFF) status = VEK_HARDWARE_FAILURE;
    if (status != VEK_SUCCESS || (firmware & kFirmwareThermalEnabled) == 0) return status;
    UINT32 device_status = 0;
    status = VekReadMacRegister32(Handle, kStatus, &device_status);
    // All ones would include the overheated bit, so without this check a card that no longer
    // answers would be reported as too hot.
    if (status == VEK_SUCCESS && device_status == 0xFFFFFFFF) status = VEK_HARDWARE_FAILURE;
    if (status != VEK_SUCCESS) return status;
    if (device_status & kStatusOverheated) *Overheated = TRUE;
    return VEK_SUCCESS;
}

VEK_STATUS _VekM404EmTCheckOverheating(VEK_ADAPTER_HANDLE Handle, BOOLEAN *Overheated) {
    VekMaskedDebugPrint(0x10000, "Entering _VekM404EmTCheckOverheating\n");
    *Overheated = FALSE;
    // Starts at zero, so a read that fails without storing anything reports no overheating beside
    // its error status.
    UINT16 value = 0;
    const VEK_STATUS status = VekReadPhyRegister16Ex(Handle, kPhyVendorDevice, kPhyThermalStatus, &value);
    if (value & kPhyOverheated) *Overheated = TRUE;
    return status;
}

VEK_STATUS _VekPraxReadThermalData(VEK_ADAPTER_HANDLE Handle, VEK_THERMAL_DATA *Data) {
    VekMaskedDebugPrint(0x10000, "Entering _VekPraxReadThermalData\n");
    struct prax_hw *hw = _VekPraxShared(Handle);
    // The shared code reads the sensors into its own record, from which they are copied below. A
    // failure there and a null Data give the same answer.
    if (prax_get_thermal_sensor_data(hw) != PRAX_SUCCESS || Data == nullptr) return VEK_NOT_IMPLEMENTED;
    // The two types are declared separately and copied as raw bytes. The check stops the build
    // when their sizes differ, but it does not notice fields that change places.
    static_assert(sizeof(VEK_THERMAL_DATA) == sizeof(prax_thermal_sensor_data));
    std::memcpy(Data, &hw->mac.thermal_sensor_data, sizeof *Data);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxGetFirmwareVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Text) {
    UINT16 pointer = 0;
    VEK_STATUS status = VekReadEeprom16(Handle, kFirmwareModulePointer, &pointer);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x840000, "Error reading eeprom\n");
        return status;
    }
    // No firmware module: there is no version to format from unrelated flash words.
    if (pointer == 0 || pointer == 0xFFFF) return VEK_FAILED_TO_READ_EEPROM;
    // Bit 15 of the pointer is dropped and the rest counts units of 4096 bytes: 0x8012 gives 0x12
    // × 4096 = 0x12000.
    const UINT32 module = static_cast<UINT32>(pointer & 0x7FFF) * 4096;
    UINT16 length = 0, date = 0, year = 0, revision = 0;
    status = VekReadFlash16(Handle, module + 8, &length);
    // The length is doubled to turn 16-bit words into bytes. A length of 0x10 puts the date at
    // module + 0x2A, with the year and the revision in the two words after it.
    const UINT16 offset = static_cast<UINT16>(2 * length);
    if (status == VEK_SUCCESS) status = VekReadFlash16(Handle, module + offset + 10, &date);
    if (status == VEK_SUCCESS) status = VekReadFlash16(Handle, module + offset + 12, &year);
    if (status == VEK_SUCCESS) status = VekReadFlash16(Handle, module + offset + 14, &revision);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x880000, "Error reading flash\n");
        return status;
    }
    // Text must have room for 29 bytes: the longest result, DATE:255-255-255 REV:255.255, has 28
    // characters and a terminator. Each word is split into bytes, so a revision of 0x0203 prints
    // as 2.3.
    std::snprintf(Text, 29, "DATE:%d-%d-%d REV:%d.%d", date >> 8, date & 0xFF, year & 0xFF, revision >> 8,
                  revision & 0xFF);
    return VEK_SUCCESS;
}

// Size is the room in Text on entry. It is overwritten only when that room is too small, so that
// the caller can try again with the size given back.
VEK_STATUS _VekPraxReadPartNumberString(VEK_ADAPTER_HANDLE Handle, CHAR *Text, UINT32 *Size) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Size == nullptr) return 1;
    struct prax_hw *hw = _VekPraxShared(Handle);
    const s32 status = prax_read_pba_string(hw, reinterpret_cast<u8 *>(Text), *Size);
    if (status == PRAX_SUCCESS) return VEK_SUCCESS;
    if (status == PRAX_OPERATION_ABSENT) return VEK_NOT_IMPLEMENTED;
    if (status != PRAX_FAIL_NO_ROOM) return VEK_FAILED_TO_READ_EEPROM;
    // The size the PBA needs: a text PBA of length word L takes 2 × L − 1 bytes, a numeric one 11.
    UINT32 needed = kNumericPbaSize;
    u16 words[2] = {};
    // The guard in the first word marks a text PBA, and the second word then points at its length
    // word. The length counts itself: 6 means five words of text, ten characters, and with the
    // terminator 11 bytes. A failed read or an unusable length leaves the numeric size.
    if (prax_read_eeprom(hw, PRAX_PBANUM0_PTR, &words[0]) == PRAX_SUCCESS &&
        prax_read_eeprom(hw, PRAX_PBANUM1_PTR, &words[1]) == PRAX_SUCCESS && words[0] == PRAX_PBANUM_PTR_GUARD) {
        u16 length = 0;
        if (prax_read_eeprom(hw, words[1], &length) == PRAX_SUCCESS && length != 0 && length != 0xFFFF)
            needed = 2u * length - 1;
    }
    *Size = needed;
    return VEK_NOT_ENOUGH_SPACE;
}

VEK_STATUS _VekPraxReadPartNumber(VEK_ADAPTER_HANDLE Handle, UINT32 *Number) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Number == nullptr) return 1;
    return prax_read_pba_num(_VekPraxShared(Handle), Number) == PRAX_SUCCESS ? VEK_SUCCESS : VEK_FAILED_TO_READ_EEPROM;
}

VEK_STATUS _VekPraxUpdatePacketContextInfo(VEK_ADAPTER_HANDLE Handle, VEK_PACKET_CONTEXT_INFO *Info) {
    // Taken before the new context is stored. The three fields copied from Info are thereby made
    // equal, so the comparison below ignores them: a packet that differs only in PayLength does
    // not force a new context.
    VEK_PACKET_CONTEXT_INFO snapshot = Handle->PacketContextInfo;
    snapshot.PacketType = Info->PacketType;
    snapshot.PayLength = Info->PayLength;
    snapshot.UpdatedContext = Info->UpdatedContext;
    Handle->PacketContextInfo = *Info;
    // A difference in the remaining bytes forces UpdatedContext to TRUE in the stored copy. When
    // there is none, the flag keeps what the caller passed.
    if (std::memcmp(Info, &snapshot, sizeof snapshot) != 0) Handle->PacketContextInfo.UpdatedContext = TRUE;
    return VEK_SUCCESS;
}
