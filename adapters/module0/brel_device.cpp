// Module 0's LEDs, the station address in the receive-address registers, clearing the statistics counters and
// the thermal data of the M144 generation.
#include <cstring>

#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "zuvo_osdep.h"

namespace {

constexpr VEK_REGISTER kLedControl = 0x0E00;
constexpr UINT32 kM111LedBits = 0x404040;
constexpr UINT16 kFixedIdLedWord = 0x1981;
constexpr VEK_MAC_TYPE kTypeM111 = 31;
constexpr UINT32 kDebugThermal = 0x10000;

VEK_MAC_TYPE MacType(VEK_ADAPTER_STRUCTURE *Adapter) { return Adapter->VekMacType & 0xFFFF; }
bool ChipsetLan(VEK_MAC_TYPE Type) { return Type >= 50 && Type <= 57; }
// The chipset LAN kinds whose LEDs are put back by the shared code after blinking.
bool CleanupType(VEK_MAC_TYPE Type) { return Type == 53 || Type == 54 || Type == 55 || Type == 57; }
bool BlinksByHand(VEK_ADAPTER_STRUCTURE *Adapter) {
    const VEK_MAC_TYPE type = MacType(Adapter);
    return type == kTypeM111 || type <= 19 || _VekBrelHw(Adapter)->phy.type == zuvo_phy_uzf ||
           (type >= 53 && type <= 55) || CleanupType(type);
}

// The identification images have never been computed on this adapter (all three are still zero).
bool LedImagesUnset(const zuvo_hw *hw) {
    return hw->mac.ledctl_default == 0 && hw->mac.ledctl_mode1 == 0 && hw->mac.ledctl_mode2 == 0;
}

}  // namespace

// LEDs in or out of their identification state. The images come from the NVM's ID-LED word the first time
// they are needed, so that an adapter that never blinked does not get an all-zero LED control written.
VEK_STATUS _VekBrelToggleAdapterLed(VEK_ADAPTER_HANDLE Handle, BOOLEAN On) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    zuvo_hw *hw = _VekBrelHw(Handle);
    if (MacType(Handle) == kTypeM111) {
        UINT32 ledctl = 0;
        (void)VekReadMacRegister32(Handle, kLedControl, &ledctl);
        ledctl = On ? ledctl | kM111LedBits : ledctl & ~kM111LedBits;
        (void)VekWriteMacRegister32(Handle, kLedControl, ledctl);
        return VEK_SUCCESS;
    }
    if (LedImagesUnset(hw) && zuvo_id_led_init(hw) != ZUVO_STATUS_SUCCESS) return VEK_HARDWARE_FAILURE;
    if (On) (void)zuvo_led_on(hw);
    else (void)zuvo_led_off(hw);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelBlinkAdapterLed(VEK_ADAPTER_HANDLE Handle, UINT32 Seconds, UINT32 IntervalMs) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_ADAPTER_STRUCTURE *adapter = Handle;
    zuvo_hw *hw = _VekBrelHw(adapter);
    const VEK_MAC_TYPE type = MacType(adapter);

    if (!ChipsetLan(type) && !(adapter->InitFlags & VEK_INIT_FLAG_EEPROM)) {
        _VekBrelInitNvmParams(adapter);
        adapter->InitFlags |= VEK_INIT_FLAG_EEPROM;
    }
    if (CleanupType(type) && !(adapter->InitFlags & VEK_INIT_FLAG_EEPROM)) {
        adapter->InitFlags |= VEK_INIT_FLAG_EEPROM | VEK_INIT_FLAG_FLASH;
        (void)_VekBrelMapAndIdFlash(adapter);
    }
    if (type >= 53 && type <= 57) hw->phy.ops.write_reg = zuvo_write_phy_reg_qj;
    UINT32 saved = 0;
    if (type > 5) (void)VekReadMacRegister32(adapter, kLedControl, &saved);

    if (adapter->InitFlags & VEK_INIT_FLAG_EEPROM) {
        UINT32 size = 0;
        (void)VekGetEepromSize(adapter, &size);
        (void)zuvo_id_led_init(hw);
        (void)zuvo_setup_led(hw);
    } else {
        zuvo_apply_id_led_word(kFixedIdLedWord, saved, &hw->mac.ledctl_mode1, &hw->mac.ledctl_mode2);
        hw->mac.ledctl_default = saved;
    }

    VEK_STATUS status = VEK_SUCCESS;
    if (Seconds == 0 || IntervalMs == 0) {
        status = 1;
    } else if (BlinksByHand(adapter)) {
        const UINT64 duration = static_cast<UINT64>(Seconds) * 1000;
        for (UINT64 k = 0, elapsed = 0; elapsed < duration; ++k, elapsed += IntervalMs) {
            (void)VekToggleAdapterLed(adapter, (k & 1) ? TRUE : FALSE);
            VekDelayMilliseconds(IntervalMs);
        }
    } else {
        (void)zuvo_blink_led(hw);
        for (UINT32 s = 0; s < Seconds; ++s) VekDelayMilliseconds(1000);
        (void)zuvo_cleanup_led(hw);
    }

    if (CleanupType(type)) (void)zuvo_cleanup_led(hw);
    else if (type > 5) (void)VekWriteMacRegister32(adapter, kLedControl, saved);
    return status;
}

// The station address as receive-address entry 0 holds it; an empty entry is loaded from the EEPROM first.
VEK_STATUS _VekBrelReadAdapterMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *Address) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Address == nullptr) return 1;
    UINT32 low = 0, high = 0;
    (void)VekReadMacRegister32(Handle, ZUVO_RAL0, &low);
    if (low == 0) {
        (void)VekReadMacRegister32(Handle, ZUVO_RAH0, &high);
        if ((high & 0xFFFF) == 0) {
            (void)_VekBrelReloadEeprom(Handle);
            (void)VekReadMacRegister32(Handle, ZUVO_RAL0, &low);
        }
    }
    (void)VekReadMacRegister32(Handle, ZUVO_RAH0, &high);
    for (UINT32 i = 0; i < 4; ++i) Address[i] = static_cast<UINT8>(low >> (8 * i));
    for (UINT32 i = 0; i < 2; ++i) Address[4 + i] = static_cast<UINT8>(high >> (8 * i));
    zuvo_hw *hw = _VekBrelHw(Handle);
    std::memcpy(hw->mac.addr, Address, 6);
    std::memcpy(hw->mac.perm_addr, Address, 6);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelClearAdapterStatistics(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    zuvo_clear_hw_cntrs(_VekBrelHw(Handle));
    std::memset(&_VekBrelInterface(Handle)->HwStats, 0, sizeof _VekBrelInterface(Handle)->HwStats);
    return VEK_SUCCESS;
}

VEK_STATUS _VekM144ReadThermalData(VEK_ADAPTER_HANDLE Handle, VEK_THERMAL_DATA *Data) {
    VekMaskedDebugPrint(kDebugThermal, "Entering _VekM144ReadThermalData");
    zuvo_hw *hw = _VekBrelHw(Handle);
    if (Data == nullptr || zuvo_get_thermal_sensor_data(hw) != ZUVO_STATUS_SUCCESS) return VEK_NOT_IMPLEMENTED;
    static_assert(sizeof *Data == sizeof hw->mac.thermal_sensor_data);
    std::memcpy(Data, hw->mac.thermal_sensor_data, sizeof *Data);
    return VEK_SUCCESS;
}
