// Bypass adapters: the controller on the board that joins the two ports to each other (bypass) or cuts them off
// (isolate) when the host fails. Its state is one configuration word: the current mode, the mode taken on each
// power event and on a watchdog time-out, the watchdog's enable and time-out code. Function 0 of a bypass device
// reaches it through the shared code's serial exchange; function 1 carries the pins that reprogram it in
// circuit.
#include <array>

#include "module3.h"
#include "vekcodes.h"
#include "vekdebug.h"

namespace {

constexpr UINT32 kDebugMask = 0x40;

// Fields of the configuration word.
constexpr UINT32 kFieldBits = 0x3;
constexpr std::array<UINT32, 6> kEventShift = {0, 4, 6, 8, 10, 12};  // by VEK_BYPASS_EVENT
constexpr UINT32 kWatchdogEnable = 0x4000, kWatchdogCodeShift = 16, kWatchdogCodeMask = 0x70000;
constexpr UINT32 kWatchdogCodes = 8;
static_assert(kWatchdogCodeMask == (kWatchdogCodes - 1) << kWatchdogCodeShift);

// The event log in the controller's EEPROM: a ring of 5-byte entries, named by the status word that answers the
// log command (the ring's base address in bits 7:0, the newest entry's index in bits 27:20).
constexpr UINT32 kLogSelect = 0xA0000100, kLogStatus = 0x80000100;
constexpr UINT32 kLogEntries = 44, kLogEntryBytes = 5, kLogWalk = 43;
constexpr UINT32 kLogUsed = 1u << 26, kLogEnd = 1u << 27;
constexpr UINT32 kLogClear = 0xA0010000;
constexpr UINT32 kEepromAddressMask = PRAX_BYPASS_EEPROM_SIZE - 1;

// The mode a field value stands for, and the field value a mode is written as.
VEK_BYPASS_MODE ModeOfField(VEK_BYPASS_EVENT Event, UINT32 Field) {
    if (Field == 0) return Event == VEK_CURRENT_BYPASS_MODE ? VEK_BYPASS_MODE_AUTO : VEK_BYPASS_MODE_NOP;
    return static_cast<VEK_BYPASS_MODE>(Field);
}
UINT32 FieldOfMode(VEK_BYPASS_MODE Mode) { return Mode == VEK_BYPASS_MODE_NOP ? 0 : static_cast<UINT32>(Mode); }

struct prax_hw *Hw(VEK_ADAPTER_HANDLE Handle) {
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(Handle);
    return adapter == nullptr ? nullptr : _VekPraxShared(adapter);
}

// The controller's configuration word.
VEK_STATUS ReadConfiguration(VEK_ADAPTER_HANDLE Handle, UINT32 *Word) {
    struct prax_hw *hw = Hw(Handle);
    if (hw == nullptr || prax_bypass_rw(hw, PRAX_BYPASS_CMD_CTL, Word) != PRAX_SUCCESS) return VEK_CONFIGURATION_FAILED;
    return VEK_SUCCESS;
}

VEK_STATUS SetFields(VEK_ADAPTER_HANDLE Handle, UINT32 Mask, UINT32 Value) {
    struct prax_hw *hw = Hw(Handle);
    if (hw == nullptr || prax_bypass_set(hw, PRAX_BYPASS_CMD_CTL, Mask, Value) != PRAX_SUCCESS) return 1;
    return VEK_SUCCESS;
}

// The pins that reprogram the controller, by generation.
struct IcspPins {
    VEK_MAC_TYPE Mac;
    VEK_ICSP_PIN_OFFSETS Pins;
};
constexpr UINT32 kEsdp = PRAX_ESDP;
constexpr IcspPins kIcspPins[] = {
    {VEK_PRAX_MAC_M402, {kEsdp, 0x1, 0x100, kEsdp, 0x80, 0x8000, kEsdp, 0x40, 0x4000}},
    {VEK_PRAX_MAC_M403, {kEsdp, 0x8, 0x800, kEsdp, 0x2, 0x200, kEsdp, 0x1, 0x100}},
};

}  // namespace

BOOLEAN _VekPraxIsBypassDevice(UINT16 DeviceId) {
    return DeviceId == PRAX_DEV_ID_M402_BYPASS || DeviceId == PRAX_DEV_ID_M403_BYPASS ? TRUE : FALSE;
}

VEK_STATUS _VekPraxGetBypassMode(VEK_ADAPTER_HANDLE Handle, VEK_BYPASS_EVENT Event, VEK_BYPASS_MODE *Mode) {
    if (static_cast<UINT32>(Event) >= kEventShift.size() || Mode == nullptr) return 1;
    UINT32 word = 0;
    const VEK_STATUS status = ReadConfiguration(Handle, &word);
    if (status != VEK_SUCCESS) return status;
    *Mode = ModeOfField(Event, (word >> kEventShift[Event]) & kFieldBits);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxSetBypassMode(VEK_ADAPTER_HANDLE Handle, VEK_BYPASS_EVENT Event, VEK_BYPASS_MODE Mode) {
    if (static_cast<UINT32>(Event) >= kEventShift.size() || static_cast<UINT32>(Mode) > VEK_BYPASS_MODE_NOP) return 1;
    const UINT32 shift = kEventShift[Event];
    return SetFields(Handle, kFieldBits << shift, FieldOfMode(Mode) << shift);
}

VEK_STATUS _VekPraxGetBypassWatchdogSettings(VEK_ADAPTER_HANDLE Handle, BOOLEAN *Enabled,
                                             VEK_BYPASS_WD_TIMEOUT *TimeoutCode) {
    if (Enabled == nullptr || TimeoutCode == nullptr) return 1;
    UINT32 word = 0;
    const VEK_STATUS status = ReadConfiguration(Handle, &word);
    if (status != VEK_SUCCESS) return status;
    *Enabled = (word & kWatchdogEnable) != 0 ? TRUE : FALSE;
    *TimeoutCode = static_cast<VEK_BYPASS_WD_TIMEOUT>((word & kWatchdogCodeMask) >> kWatchdogCodeShift);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxEnableBypassWatchdogTimer(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    return SetFields(Handle, kWatchdogEnable, Enable ? kWatchdogEnable : 0);
}

VEK_STATUS _VekPraxSetBypassWatchdogTimer(VEK_ADAPTER_HANDLE Handle, VEK_BYPASS_WD_TIMEOUT Timeout) {
    // A code above 7 would spill into the command's other fields.
    if (static_cast<UINT32>(Timeout) >= kWatchdogCodes) return 1;
    return SetFields(Handle, kWatchdogCodeMask, static_cast<UINT32>(Timeout) << kWatchdogCodeShift);
}

VEK_STATUS _VekPraxClearBypassLog(VEK_ADAPTER_HANDLE Handle) {
    struct prax_hw *hw = Hw(Handle);
    UINT32 status = 0;
    if (hw == nullptr || prax_bypass_rw(hw, kLogSelect, &status) != PRAX_SUCCESS ||
        prax_bypass_rw(hw, kLogStatus, &status) != PRAX_SUCCESS) {
        VekMaskedDebugPrint(kDebugMask, "Error in _VekPraxClearBypassLog: prax_bypass_rw() failed ");
        return VEK_CONFIGURATION_FAILED;
    }
    const UINT32 base = status & 0xFF;
    UINT32 index = (status >> 20) & 0xFF;
    // An index outside the ring would walk over EEPROM bytes that are no log entries.
    if (index >= kLogEntries) return VEK_CONFIGURATION_FAILED;

    struct Entry {
        UINT32 Address;
        UINT8 Byte3;
    };
    std::array<Entry, kLogWalk> entries{};
    UINT32 count = 0;
    while (count < kLogWalk) {
        const UINT32 address = (base + kLogEntryBytes * index) & kEepromAddressMask;
        std::array<UINT8, kLogEntryBytes> bytes{};
        for (UINT32 k = 0; k < kLogEntryBytes; ++k) {
            if (prax_bypass_rd_eep(hw, (address + k) & kEepromAddressMask, &bytes[k]) != PRAX_SUCCESS) {
                VekMaskedDebugPrint(kDebugMask, "Error in _VekPraxClearBypassLog: prax_bypass_rd_eep() failed ");
                return VEK_FAILED_TO_READ_EEPROM;
            }
        }
        const UINT32 word = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<UINT32>(bytes[3]) << 24;
        if ((word & kLogEnd) != 0 || (word & kLogUsed) == 0) break;
        entries[count++] = {address, bytes[3]};
        index = index == 0 ? kLogWalk : index - 1;
    }

    while (count > 0) {  // the oldest first
        const Entry &entry = entries[--count];
        const UINT32 command = kLogClear | ((entry.Address + 3) & kEepromAddressMask) << 8 | (entry.Byte3 & ~0x8u);
        UINT32 answer = 0;
        if (prax_bypass_rw(hw, command, &answer) != PRAX_SUCCESS) {
            VekMaskedDebugPrint(kDebugMask, "Error in _VekPraxClearBypassLog: prax_bypass_rw() failed ");
            return VEK_CONFIGURATION_FAILED;
        }
    }
    return VEK_SUCCESS;
}

void _VekPraxIcspDetectRegister(VEK_ADAPTER_STRUCTURE *Adapter) {
    if (Adapter == nullptr || !_VekPraxIsBypassDevice(Adapter->VendorInfo.Device)) return;
    if (_VekLocationFunction(Adapter->DeviceLocation) != 1) return;
    VEK_ICSP_INFORMATION &icsp = Adapter->IcspInformation;
    icsp.IcspCapable = TRUE;
    for (const IcspPins &row : kIcspPins) {
        if (row.Mac == Adapter->VekMacType) icsp.IcspOffsets = row.Pins;
    }
}
