// The test module's entry points and operations.
#include "vektestmodule.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "vekcodes.h"
#include "vekdevice.h"
#include "vekmemory.h"
#include "vektxrx.h"

namespace vektest {
namespace {

// The installed module, not owned. Only entry points without an open adapter and the slot filling
// read it; Initialize copies the pointer into the adapter's record, so an open adapter keeps its
// module after Uninstall or another Install. The module must therefore outlive its adapters.
TestModule *g_module = nullptr;

// Private state of one open adapter, hung on AdapterInterface. Of follows that pointer unchecked,
// so the operations below may run only between Initialize and Release.
struct Record {
    TestModule *Module;
    UINT64 RegisterBar = 0;  // flash engines: the mapped BAR 0, 0 when not mapped
    // The length as the mapping call left it, handed back when unmapping.
    UINT32 RegisterBytes = 0;
};

// ---- flash engines: MAC registers as loads and stores at the mapped BAR 0
VEK_STATUS ReadBarRegister(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value) {
    // RegisterSet is null until MapRegisters has succeeded and again after UnmapRegisters, so late
    // accesses are refused here.
    if (Handle->RegisterSet == nullptr || Value == nullptr) return VEK_INVALID_PARAMETER;
    *Value = VekReadRegister32(static_cast<UINT8 *>(Handle->RegisterSet) + Offset);
    return VEK_SUCCESS;
}
VEK_STATUS WriteBarRegister(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    if (Handle->RegisterSet == nullptr) return VEK_INVALID_PARAMETER;
    VekWriteRegister32(static_cast<UINT8 *>(Handle->RegisterSet) + Offset, Value);
    return VEK_SUCCESS;
}
// Maps BAR 0 when the module asks for register access; false when it cannot be mapped.
bool MapRegisters(VEK_ADAPTER_HANDLE Adapter, VEK_DEVICE *Device, Record *record) {
    // A module that asks for no bytes succeeds with RegisterBar left 0, which later tells
    // UnmapRegisters that there is nothing to undo.
    if (record->Module->RegisterBarBytes == 0) return true;
    // Without a device the address is 0, which the next check treats as a failure, since registers
    // were asked for.
    const UINT64 physical = Device != nullptr ? VekGetMemoryResource(Device, 0, VEK_IO_TYPE_MEM) : 0;
    UINT32 length = record->Module->RegisterBarBytes;
    void *mapped = nullptr;
    if (physical == 0 || VekMmapAddress(&mapped, physical, &length) != VEK_SUCCESS || mapped == nullptr) return false;
    // Adapter and record change only from here on, so a failed mapping leaves both as they were.
    record->RegisterBar = physical;
    record->RegisterBytes = length;
    Adapter->RegisterSet = mapped;
    Adapter->HardwarePhysicalAddress = physical;
    // The slots are replaced only with a mapping behind them. Initialize calls this after
    // FillSlots, so the table filling cannot overwrite them.
    Adapter->NdiFunctions.VekFuncReadMacRegister32 = ReadBarRegister;
    Adapter->NdiFunctions.VekFuncWriteMacRegister32 = WriteBarRegister;
    return true;
}
void UnmapRegisters(VEK_ADAPTER_HANDLE Adapter, Record *record) {
    // RegisterBar doubles as the mapped flag; it is cleared below, so a second call does nothing.
    if (record->RegisterBar == 0) return;
    VekUnmapAddress(Adapter->RegisterSet, record->RegisterBar, record->RegisterBytes);
    Adapter->RegisterSet = nullptr;
    record->RegisterBar = 0;
}
// ---- end of flash engines

TestModule &Of(VEK_ADAPTER_HANDLE Handle) { return *static_cast<Record *>(Handle->AdapterInterface)->Module; }

BOOLEAN IsActive() { return TRUE; }
UINT32 ValidityCode() { return Global_DeviceValidityTable[9]; }

BOOLEAN IsSupported(VEK_DEVICE_LOCATION *Location) {
    // With no module installed no device is supported. Initialize relies on this check and uses
    // g_module afterwards without testing it.
    if (Location == nullptr || g_module == nullptr) return FALSE;
    VEK_DEVICE device;
    // Cleared first, so that fields the query leaves alone do not hold stack contents.
    std::memset(&device, 0, sizeof(device));
    if (VekGetDeviceInformation(*Location, &device) != VEK_SUCCESS) return FALSE;
    // virtualisation: the function of an enabled VF
    if (IsEnabledVfFunction(*g_module, *Location, device.VendorId, device.DeviceId)) return TRUE;
    return device.VendorId == g_module->Vendor && device.DeviceId == g_module->Device;
}
BOOLEAN IsSupportedFromVendorInfo(VEK_ADAPTER_VENDOR_INFO *Info) {
    // Compares the ids only: without a location the virtual-function check of IsSupported cannot
    // be made here.
    return g_module != nullptr && Info->Vendor == g_module->Vendor && Info->Device == g_module->Device;
}

VEK_STATUS EepromSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    // Nvm holds one entry per 16-bit word, so its size is already the word count; the adapter's
    // own record is refreshed along with the answer.
    Handle->EepromInfo.SizeInWords = static_cast<UINT32>(Of(Handle).Nvm.size());
    *Size = Handle->EepromInfo.SizeInWords;
    return VEK_SUCCESS;
}
VEK_STATUS ReadWord(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 *Value) {
    TestModule &m = Of(Handle);
    // FailWordAt makes one valid word fail with the same status as a word past the end. The buffer
    // forms and UpdateChecksum go through the word functions and so meet it too.
    if (Word >= m.Nvm.size() || Word == m.FailWordAt) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    *Value = m.Nvm[Word];
    return VEK_SUCCESS;
}
VEK_STATUS WriteWord(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 Value) {
    TestModule &m = Of(Handle);
    if (Word >= m.Nvm.size() || Word == m.FailWordAt) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    m.Nvm[Word] = Value;
    return VEK_SUCCESS;
}
VEK_STATUS ReadBuffer(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Words, UINT16 *Buffer) {
    // Stops at the first bad word and keeps what was read before it. With Offset 10, Words 4 and
    // FailWordAt 12, Buffer[0] and Buffer[1] are filled and the call fails.
    for (UINT32 i = 0; i < Words; ++i) {
        const VEK_STATUS status = ReadWord(Handle, Offset + i, &Buffer[i]);
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}
VEK_STATUS WriteBuffer(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Words, UINT16 *Buffer) {
    // Words written before a failing one stay written; there is no rollback.
    for (UINT32 i = 0; i < Words; ++i) {
        const VEK_STATUS status = WriteWord(Handle, Offset + i, Buffer[i]);
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}
VEK_STATUS CalculateChecksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Checksum) {
    UINT16 sum = 0;
    // Sums the words before the checksum word modulo 65536; the result is what brings that sum to
    // kChecksumTarget. If the words add up to the target plus 1, the checksum wraps to 0xFFFF. The
    // words are read directly, so FailWordAt has no effect and the image must hold at least
    // kChecksumWord words.
    for (UINT32 i = 0; i < kChecksumWord; ++i) sum = static_cast<UINT16>(sum + Of(Handle).Nvm[i]);
    *Checksum = static_cast<UINT16>(kChecksumTarget - sum);
    return VEK_SUCCESS;
}
VEK_STATUS UpdateChecksum(VEK_ADAPTER_HANDLE Handle) {
    UINT16 checksum = 0;
    CalculateChecksum(Handle, &checksum);
    // Written through WriteWord, so an image too short for the checksum word, or FailWordAt on it,
    // is reported to the caller.
    return WriteWord(Handle, kChecksumWord, checksum);
}
VEK_STATUS ValidateChecksum(VEK_ADAPTER_HANDLE Handle) {
    UINT16 checksum = 0;
    CalculateChecksum(Handle, &checksum);
    // Reads the stored word without a range check, so the image must be longer than kChecksumWord.
    return Of(Handle).Nvm[kChecksumWord] == checksum ? VEK_SUCCESS : VEK_EEPROM_IMAGE_IS_BAD;
}
VEK_STATUS AdapterMac(VEK_ADAPTER_HANDLE Handle, UINT8 *Mac) {
    const TestModule::Function &function = FunctionOf(Handle);  // rings and the wire: a function's own address
    std::memcpy(Mac, function.OwnMac ? function.Mac.data() : Of(Handle).Mac, 6);
    return VEK_SUCCESS;
}
VEK_STATUS FlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    *Size = static_cast<UINT32>(Of(Handle).Flash.size());
    return VEK_SUCCESS;
}
VEK_STATUS ReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Value) {
    // Offsets count bytes here, unlike the word offsets of the EEPROM functions.
    if (Offset >= Of(Handle).Flash.size()) return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    *Value = Of(Handle).Flash[Offset];
    return VEK_SUCCESS;
}
VEK_STATUS WriteFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 Value) {
    if (Offset >= Of(Handle).Flash.size()) return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    Of(Handle).Flash[Offset] = Value;
    return VEK_SUCCESS;
}
VEK_DEVICE_FAMILY Family(VEK_ADAPTER_HANDLE) { return 9; }

// ---- PHY, link, queues and offloads ---------------------------------------------------------------------------------

constexpr std::array<bool, VEK_NDI_SLOT_COUNT> MakeFamilySlots() {
    // Built at compile time from inclusive ranges: {24, 31} marks eight slots. A slot beyond
    // VEK_NDI_SLOT_COUNT would index past the array, which constant evaluation rejects, so a bad
    // range fails the build.
    std::array<bool, VEK_NDI_SLOT_COUNT> slots{};
    constexpr std::pair<UINT32, UINT32> kRanges[] = {
        // PHY, I2C and PHY NVM
        {24, 31}, {33, 40}, {43, 45}, {199, 200}, {210, 211}, {291, 291}, {296, 296}, {321, 340}, {346, 350},
        // link, media and link modes
        {74, 79}, {81, 82}, {165, 168}, {251, 253}, {282, 287}, {289, 289},
        // transmit, receive and queues
        {46, 67}, {70, 71}, {73, 73}, {169, 186}, {189, 192}, {204, 204}, {240, 240},
        // offloads, filters and time sync
        {151, 152}, {193, 194}, {212, 212}, {215, 220}, {222, 222}, {224, 224}, {234, 236}, {250, 250},
        {254, 255}, {265, 280}};
    for (const auto &[first, last] : kRanges) {
        for (UINT32 slot = first; slot <= last; ++slot) slots[slot] = true;
    }
    return slots;
}
constexpr std::array<bool, VEK_NDI_SLOT_COUNT> kFamilySlots = MakeFamilySlots();

// Turns any argument type into a number for LastArgs: pointers by address, numbers and enums by
// value, the time-sync period by its Value. Other structures passed by value become 0, so a test
// cannot check them there.
template <typename T>
UINT64 ArgumentNumber(const T &Value) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<UINTN>(Value);
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
        return static_cast<UINT64>(Value);
    } else if constexpr (std::is_same_v<T, VEK_TIMESYNC_PERIOD>) {
        return Value.Value;
    } else {
        return 0;
    }
}

// Counts the call, keeps its arguments and tells whether the slot is to fail.
template <typename... A>
bool Enter(VEK_ADAPTER_HANDLE Handle, UINT32 Slot, const A &...Args) {
    TestModule &m = Of(Handle);
    // Counted before the failure is decided, so refused calls count too. LoadPackets derives its
    // load number from this.
    ++m.Calls[Slot];
    m.LastArgs[Slot] = {ArgumentNumber(Args)...};
    // FailSlot names one slot, so only one slot at a time is made to fail this way. The caller has
    // to act on the result; slots without a status return ignore it.
    return m.FailSlot == Slot;
}

// A slot without a behaviour of its own: recorded, 0 (or the failure) as a status, 0 as any other value.
template <UINT32 Index, typename Fn>
struct Recorder;
// Splits the handle off the slot's signature; the remaining arguments are what LastArgs holds.
template <UINT32 Index, typename R, typename... A>
struct Recorder<Index, R (*)(VEK_ADAPTER_HANDLE, A...)> {
    static R Call(VEK_ADAPTER_HANDLE Handle, A... Args) {
        const bool fail = Enter(Handle, Index, Args...);
        // Only a status can carry the failure. A slot with another return type answers its zero
        // value even when FailSlot names it, and a void slot is just counted.
        if constexpr (std::is_same_v<R, VEK_STATUS>) {
            return fail ? Of(Handle).FailStatus : VEK_SUCCESS;
        } else if constexpr (!std::is_void_v<R>) {
            return R{};
        }
    }
};

// Stores a recorder only in the family's slots and leaves other members untouched. Index is a
// template parameter, so for other slots the assignment is never instantiated and their types need
// not fit the Recorder pattern.
template <UINT32 Index, typename Fn>
void FillRecorder(Fn &Member) {
    if constexpr (kFamilySlots[Index]) Member = &Recorder<Index, Fn>::Call;
}

// Needs a parameter named Handle and returns from the function that uses it. It stands first in
// each operation, so a failure set by the test leaves outputs and module state unchanged.
#define TEST_ENTER(slot, ...)                                                       \
    do {                                                                            \
        if (Enter(Handle, slot, __VA_ARGS__)) return Of(Handle).FailStatus;         \
    } while (0)
// Separate form for slots without further arguments, where an empty argument list would leave a
// stray comma after the slot.
#define TEST_ENTER0(slot)                                                           \
    do {                                                                            \
        if (Enter(Handle, slot)) return Of(Handle).FailStatus;                      \
    } while (0)

// PHY registers and identity.
UINT32 PhyAddressOf(VEK_ADAPTER_HANDLE Handle) {
    // The result is dropped: the function returns an address and has no way to report a failure.
    Enter(Handle, 24);
    return Of(Handle).PhyAddress;
}
VEK_STATUS PhyIdOf(VEK_ADAPTER_HANDLE Handle, UINT32 *Id) {
    TEST_ENTER(25, Id);
    *Id = Of(Handle).PhyId;
    return VEK_SUCCESS;
}
VEK_STATUS ReadPhy(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT16 *Value) {
    // The plain form is page 0 of the paged form: a value written by WritePhy at offset 4 is what
    // ReadPhyEx reads at page 0, offset 4.
    TEST_ENTER(26, Offset, Value);
    *Value = Of(Handle).PhyRegisters[{0, Offset}];
    return VEK_SUCCESS;
}
VEK_STATUS ReadPhyEx(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Offset, UINT16 *Value) {
    TEST_ENTER(27, Page, Offset, Value);
    *Value = Of(Handle).PhyRegisters[{Page, Offset}];
    return VEK_SUCCESS;
}
VEK_STATUS WritePhy(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT16 Value) {
    TEST_ENTER(28, Offset, Value);
    Of(Handle).PhyRegisters[{0, Offset}] = Value;
    return VEK_SUCCESS;
}
VEK_STATUS WritePhyEx(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Offset, UINT16 Value) {
    TEST_ENTER(29, Page, Offset, Value);
    Of(Handle).PhyRegisters[{Page, Offset}] = Value;
    return VEK_SUCCESS;
}
VEK_STATUS ReadMphy(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value) {
    TEST_ENTER(30, Offset, Value);
    *Value = Of(Handle).MphyRegisters[Offset];
    return VEK_SUCCESS;
}
VEK_STATUS WriteMphy(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value, BOOLEAN Flag) {
    // Flag is only recorded; the value is stored the same way whatever it is.
    TEST_ENTER(31, Offset, Value, Flag);
    Of(Handle).MphyRegisters[Offset] = Value;
    return VEK_SUCCESS;
}

// I2C devices behind the PHY.
constexpr UINT8 kModuleEeprom = 0xA0;
// The EEPROM forms are device 0xA0 of the general ones: offset 5 here is the same byte as ReadI2c
// with Offset 5 and Device 0xA0.
VEK_STATUS ReadI2cEeprom(VEK_ADAPTER_HANDLE Handle, UINT8 Offset, UINT8 *Value) {
    TEST_ENTER(34, Offset, Value);
    *Value = Of(Handle).I2cBytes[{kModuleEeprom, Offset}];
    return VEK_SUCCESS;
}
VEK_STATUS WriteI2cEeprom(VEK_ADAPTER_HANDLE Handle, UINT8 Offset, UINT8 Value) {
    TEST_ENTER(35, Offset, Value);
    Of(Handle).I2cBytes[{kModuleEeprom, Offset}] = Value;
    return VEK_SUCCESS;
}
VEK_STATUS ReadI2c(VEK_ADAPTER_HANDLE Handle, UINT8 Offset, UINT8 Device, UINT8 *Value) {
    // The slot takes offset before device, while the map key is device before offset; keep the
    // swap the same in WriteI2c.
    TEST_ENTER(36, Offset, Device, Value);
    *Value = Of(Handle).I2cBytes[{Device, Offset}];
    return VEK_SUCCESS;
}
VEK_STATUS WriteI2c(VEK_ADAPTER_HANDLE Handle, UINT8 Offset, UINT8 Device, UINT8 Value) {
    TEST_ENTER(39, Offset, Device, Value);
    Of(Handle).I2cBytes[{Device, Offset}] = Value;
    return VEK_SUCCESS;
}

// The PHY's flash and EEPROM: detection fills PhyInfo; an empty part is not found.
VEK_STATUS DetectPhyFlash(VEK_ADAPTER_HANDLE Handle) {
    TEST_ENTER0(332);
    const TestModule &m = Of(Handle);
    // Returns before PhyInfo is touched, so an earlier detection result stays as it was.
    if (m.PhyFlash.empty()) return VEK_FLASH_DOES_NOT_EXIST;
    VEK_PHY_FLASH_INFO &info = Handle->PhyInfo.FlashInfo;
    info.Vendor = m.PhyFlashVendor;
    info.Type = 1;
    info.Size = static_cast<UINT32>(m.PhyFlash.size());
    info.Detected = TRUE;
    // NvmType holds a single kind, so when both parts are detected the later detection decides it.
    Handle->PhyInfo.NvmType = VEK_PHY_NVM_FLASH;
    return VEK_SUCCESS;
}
VEK_STATUS DetectPhyEeprom(VEK_ADAPTER_HANDLE Handle) {
    TEST_ENTER0(340);
    const TestModule &m = Of(Handle);
    if (m.PhyEeprom.empty()) return VEK_ADAPTER_HAS_NO_EEPROM;
    VEK_PHY_EEPROM_INFO &info = Handle->PhyInfo.EepromInfo;
    info.Type = 1;
    info.Size = static_cast<UINT32>(m.PhyEeprom.size());
    info.Detected = TRUE;
    Handle->PhyInfo.NvmType = VEK_PHY_NVM_EEPROM;
    return VEK_SUCCESS;
}
// Little-endian access of `Width` bytes; refused by the part itself past its end.
template <typename T>
VEK_STATUS ReadPart(const std::vector<UINT8> &Part, UINT32 Offset, T *Value) {
    // Added in 64 bits, since in 32 bits a large offset would wrap: 0xFFFFFFFF + 4 would give 3
    // and pass the check. An access must fit whole, so two bytes at offset 7 of an 8-byte part are
    // refused.
    if (static_cast<UINT64>(Offset) + sizeof(T) > Part.size()) return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    T value = 0;
    // The lowest address gives the lowest byte: 78 56 34 12 in the part reads as 0x12345678.
    for (UINT32 i = 0; i < sizeof(T); ++i) value = static_cast<T>(value | static_cast<T>(Part[Offset + i]) << (8 * i));
    *Value = value;
    return VEK_SUCCESS;
}
template <typename T>
VEK_STATUS WritePart(std::vector<UINT8> &Part, UINT32 Offset, T Value) {
    // The whole width is checked before the first store, so a refused write changes no byte.
    if (static_cast<UINT64>(Offset) + sizeof(T) > Part.size()) return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    // 0xABCD puts CD at Offset and AB at Offset + 1, the order ReadPart expects.
    for (UINT32 i = 0; i < sizeof(T); ++i) Part[Offset + i] = static_cast<UINT8>(Value >> (8 * i));
    return VEK_SUCCESS;
}
VEK_STATUS ReadPhyFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Value) {
    // The slot's own failure is decided first, so a set FailStatus wins over the range status of
    // ReadPart.
    TEST_ENTER(327, Offset, Value);
    return ReadPart(Of(Handle).PhyFlash, Offset, Value);
}
VEK_STATUS ReadPhyFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT16 *Value) {
    TEST_ENTER(328, Offset, Value);
    return ReadPart(Of(Handle).PhyFlash, Offset, Value);
}
VEK_STATUS ReadPhyFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 *Value) {
    TEST_ENTER(329, Offset, Value);
    return ReadPart(Of(Handle).PhyFlash, Offset, Value);
}
VEK_STATUS WritePhyFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 Value) {
    TEST_ENTER(323, Offset, Value);
    return WritePart(Of(Handle).PhyFlash, Offset, Value);
}
VEK_STATUS WritePhyFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT16 Value) {
    TEST_ENTER(324, Offset, Value);
    return WritePart(Of(Handle).PhyFlash, Offset, Value);
}
VEK_STATUS WritePhyFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value) {
    TEST_ENTER(325, Offset, Value);
    return WritePart(Of(Handle).PhyFlash, Offset, Value);
}
VEK_STATUS ReadPhyEeprom8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Value) {
    TEST_ENTER(337, Offset, Value);
    // Shares the helper with the flash, so an offset past the end gives the flash index status
    // here as well.
    return ReadPart(Of(Handle).PhyEeprom, Offset, Value);
}
VEK_STATUS WritePhyEeprom8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 Value) {
    TEST_ENTER(335, Offset, Value);
    return WritePart(Of(Handle).PhyEeprom, Offset, Value);
}

// Link.
VEK_STATUS ResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings, VEK_LINK_STATE *State) {
    TEST_ENTER(74, Settings, State);
    TestModule &m = Of(Handle);
    // Both pointers are optional. The settings are kept whole and come back from LinkSettingsOf,
    // but they do not affect LinkState, which stays what the test set.
    if (Settings != nullptr) m.LinkSettings = *Settings;
    if (State != nullptr) *State = m.LinkState;
    return VEK_SUCCESS;
}
VEK_STATUS LinkStateOf(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *State) {
    TEST_ENTER(75, State);
    *State = Of(Handle).LinkState;
    return VEK_SUCCESS;
}
VEK_STATUS LinkSettingsOf(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings) {
    TEST_ENTER(76, Settings);
    *Settings = Of(Handle).LinkSettings;
    return VEK_SUCCESS;
}
VEK_MEDIA_TYPE MediaOf(VEK_ADAPTER_HANDLE Handle) {
    Enter(Handle, 166);
    return Of(Handle).Media;
}
VEK_LINK_MODE LinkModeOf(VEK_ADAPTER_HANDLE Handle) {
    Enter(Handle, 251);
    return Of(Handle).LinkMode;
}
VEK_STATUS SetLinkMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_MODE Mode) {
    TEST_ENTER(252, Mode);
    // Stored without a look at SupportedModes, so a test may select a mode that is not in the
    // list.
    Of(Handle).LinkMode = Mode;
    return VEK_SUCCESS;
}
// The module fills the core's list of 128 and reports how many modes it supports.
VEK_STATUS SupportedModesOf(VEK_ADAPTER_HANDLE Handle, VEK_LINK_MODE *List, UINT32 *Count) {
    TEST_ENTER(253, List, Count);
    const std::vector<VEK_LINK_MODE> &modes = Of(Handle).SupportedModes;
    // The copy is capped to keep a longer list inside the caller's array, while Count gives the
    // full number: with 130 modes, 128 are copied and 130 reported.
    std::copy_n(modes.begin(), std::min<size_t>(modes.size(), 128), List);
    *Count = static_cast<UINT32>(modes.size());
    return VEK_SUCCESS;
}

// Queues and the transmit pool.
VEK_STATUS AllocateTransmitResources(VEK_ADAPTER_HANDLE Handle, UINT32 Count, void *Context) {
    TEST_ENTER(46, Count, Context);
    // The pool is the core's own; only the buffer size comes from the module.
    // FreeTransmitResources hands it back to the core.
    return _VekAllocateTransmitBuffers(Handle, Count, Of(Handle).TxBufferSize, 0x1000);
}
VEK_STATUS FreeTransmitResources(VEK_ADAPTER_HANDLE Handle) {
    TEST_ENTER0(49);
    return _VekFreeTransmitBuffers(Handle);
}
VEK_STATUS DescriptorCount(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count) {
    TEST_ENTER(240, Queue, Count);
    *Count = Of(Handle).FreeDescriptors;
    return VEK_SUCCESS;
}
VEK_STATUS SetCurrentTx(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    TEST_ENTER(176, Queue);
    // Queues count from 0, so with TxQueues 4 the last valid one is 3. A refused queue leaves the
    // current selection alone.
    if (Queue >= Of(Handle).TxQueues) return VEK_INVALID_PARAMETER;
    Of(Handle).CurrentTxQueue = Queue;
    return VEK_SUCCESS;
}
VEK_STATUS SetCurrentRx(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    TEST_ENTER(177, Queue);
    if (Queue >= Of(Handle).RxQueues) return VEK_INVALID_PARAMETER;
    Of(Handle).CurrentRxQueue = Queue;
    return VEK_SUCCESS;
}
UINT32 CurrentTx(VEK_ADAPTER_HANDLE Handle) {
    Enter(Handle, 179);
    return Of(Handle).CurrentTxQueue;
}
UINT32 CurrentRx(VEK_ADAPTER_HANDLE Handle) {
    Enter(Handle, 180);
    return Of(Handle).CurrentRxQueue;
}
UINT32 TxQueueCount(VEK_ADAPTER_HANDLE Handle) {
    Enter(Handle, 181);
    return Of(Handle).TxQueues;
}
UINT32 RxQueueCount(VEK_ADAPTER_HANDLE Handle) {
    Enter(Handle, 182);
    return Of(Handle).RxQueues;
}
UINT32 FilterCount(VEK_ADAPTER_HANDLE Handle, VEK_HW_FILTER_TYPE Type) {
    Enter(Handle, 183, Type);
    // The filter type is the index into FilterCounts; a type the test gave no entry for counts as
    // having no filters.
    return Type < Of(Handle).FilterCounts.size() ? Of(Handle).FilterCounts[Type] : 0;
}
BOOLEAN QueueEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, BOOLEAN Transmit) {
    Enter(Handle, 184, Queue, Transmit);
    // Only the exact value TRUE selects the transmit count; any other value is compared with the
    // receive queues.
    return Queue < (Transmit == TRUE ? Of(Handle).TxQueues : Of(Handle).RxQueues) ? TRUE : FALSE;
}
UINT32 MaxPacketSizeOf(VEK_ADAPTER_HANDLE Handle) {
    Enter(Handle, 204);
    // Also refreshes the adapter's field, so code that reads it directly sees the value returned
    // here.
    Handle->MaxPacketSize = Of(Handle).MaxPacketSize;
    return Handle->MaxPacketSize;
}

// Offloads and security associations.
VEK_STATUS InitializeOffloads(VEK_ADAPTER_HANDLE Handle) {
    TEST_ENTER0(215);
    // The supported set reaches the adapter only through this call, whereas Initialize sets the
    // enabled set.
    Handle->OffloadInfo.SupportedOffload = Of(Handle).SupportedOffload;
    return VEK_SUCCESS;
}
UINT32 SaCountOf(VEK_ADAPTER_HANDLE Handle) {
    Enter(Handle, 224);
    return Of(Handle).SaCount;
}

// ---- Frames: packet context, transmit ring loading, filter and security-association tables ----------------------

VEK_STATUS UpdatePacketContext(VEK_ADAPTER_HANDLE Handle, VEK_PACKET_CONTEXT_INFO *Context) {
    TEST_ENTER(236, Context);
    TestModule &m = Of(Handle);
    if (Context == nullptr) return VEK_INVALID_PARAMETER;
    // Kept twice: in the module for the test to inspect, and below in the adapter as its current
    // context. ContextUpdates counts only accepted updates, unlike Calls[236].
    m.LastContext = *Context;
    ++m.ContextUpdates;
    Handle->PacketContextInfo = *Context;
    return VEK_SUCCESS;
}
VEK_STATUS TxResourceAllocation(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    TEST_ENTER(185, Count);
    *Count = Of(Handle).TxResourceAllocation;
    return VEK_SUCCESS;
}
VEK_STATUS LoadPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize, UINT32 PacketSize,
                       UINT32 *Position) {
    TestModule &m = Of(Handle);
    // The macro is not used because FailLoadAt has to be checked as well as the slot failure.
    const bool fail = Enter(Handle, 189, Queue, Data, BufferSize, PacketSize, Position);
    // Enter has already counted this call, so the first load is number 0 and FailLoadAt 2 refuses
    // the third. Refused loads take a number too.
    const int load = m.Calls[189] - 1;
    if (fail || load == m.FailLoadAt) return m.FailStatus;
    const auto *bytes = static_cast<const UINT8 *>(Data);
    // Recorded before LoadRing, which gets the same Position pointer, so the entry shows where the
    // load was asked to start. Without KeepLoadedBytes the entry has no bytes but still counts as
    // a load; with it, Data must be readable for BufferSize bytes.
    m.Loaded.push_back({m.KeepLoadedBytes ? std::vector<UINT8>(bytes, bytes + BufferSize) : std::vector<UINT8>(),
                        Queue, *Position});
    LoadRing(Handle, Queue, Data, BufferSize, PacketSize, Position);  // rings: the queue's ring, the count loaded
    return VEK_SUCCESS;
}
// The tables the test set, as the adapter holds them once open: the adapter owns (and frees) its copies.
template <typename T>
T *AdapterCopy(const std::vector<T> &Table) {
    // An empty table becomes a null pointer rather than a zero-sized block. A failed allocation
    // also gives null, so the caller cannot tell the two apart.
    if (Table.empty()) return nullptr;
    auto *copy = static_cast<T *>(_VekAllocateMemory(Table.size() * sizeof(T), __FILE__, __LINE__));
    if (copy != nullptr) std::memcpy(static_cast<void *>(copy), Table.data(), Table.size() * sizeof(T));
    return copy;
}
void CopyFrameTables(const TestModule &m, VEK_ADAPTER_HANDLE Adapter) {
    // The structure copy brings along the test's own table pointer, so the next line must replace
    // it with the adapter's copy. The same pairing follows for the 5-tuple and
    // security-association tables.
    Adapter->FDInfo = m.FdInfo;
    Adapter->FDInfo.FilterInfo = AdapterCopy(m.FdFilters);
    Adapter->FiveTupleInfo = m.TupleInfo;
    Adapter->FiveTupleInfo.FilterInfo = AdapterCopy(m.TupleFilters);
    Adapter->IpSecInfo = m.IpSecInfo;
    Adapter->IpSecInfo.SaInfo = AdapterCopy(m.SaTable);
}

void FillFrameSlots(VEK_NDI_FUNCTION_TABLE *Table) {
    Table->VekFuncUpdatePacketContextInfo = UpdatePacketContext;
    Table->VekFuncGetTxResourceAllocation = TxResourceAllocation;
    Table->VekFuncLoadPackets = LoadPackets;
    FillRingSlots(Table);  // rings, blast templates and receive resources
}

// The recorders go in first and the slots with behaviour are stored over them; in the reverse
// order the recorders would wipe out the behaviour.
void FillFamilySlots(VEK_NDI_FUNCTION_TABLE *Table) {
// Expands the slot list into one FillRecorder call per entry, with the member's type deduced from
// the table.
#define VEK_NDI_SLOT(index, member, type, result, params, reader, form) FillRecorder<index>(Table->member);
#include "ndi_functions.def"
    Table->VekFuncGetPhyAddress = PhyAddressOf;
    Table->VekFuncGetPhyId = PhyIdOf;
    Table->VekFuncReadPhyRegister16 = ReadPhy;
    Table->VekFuncReadPhyRegister16Ex = ReadPhyEx;
    Table->VekFuncWritePhyRegister16 = WritePhy;
    Table->VekFuncWritePhyRegister16Ex = WritePhyEx;
    Table->VekFuncReadMphyRegister32 = ReadMphy;
    Table->VekFuncWriteMphyRegister32 = WriteMphy;
    Table->VekFuncReadI2CEeprom8 = ReadI2cEeprom;
    Table->VekFuncWriteI2CEeprom8 = WriteI2cEeprom;
    Table->VekFuncReadI2CByte = ReadI2c;
    Table->VekFuncWriteI2CByte = WriteI2c;
    Table->VekFuncDetectPhyFlash = DetectPhyFlash;
    Table->VekFuncDetectPhyEeprom = DetectPhyEeprom;
    Table->VekFuncReadPhyFlash8 = ReadPhyFlash8;
    Table->VekFuncReadPhyFlash16 = ReadPhyFlash16;
    Table->VekFuncReadPhyFlash32 = ReadPhyFlash32;
    Table->VekFuncWritePhyFlash8 = WritePhyFlash8;
    Table->VekFuncWritePhyFlash16 = WritePhyFlash16;
    Table->VekFuncWritePhyFlash32 = WritePhyFlash32;
    Table->VekFuncReadPhyEeprom8 = ReadPhyEeprom8;
    Table->VekFuncWritePhyEeprom8 = WritePhyEeprom8;
    Table->VekFuncResetLink = ResetLink;
    Table->VekFuncGetLinkState = LinkStateOf;
    Table->VekFuncGetLinkSettings = LinkSettingsOf;
    Table->VekFuncGetMediaType = MediaOf;
    Table->VekFuncGetLinkMode = LinkModeOf;
    Table->VekFuncSetLinkMode = SetLinkMode;
    Table->VekFuncGetSupportedLinkModes = SupportedModesOf;
    Table->VekFuncAllocateTransmitResources = AllocateTransmitResources;
    Table->VekFuncFreeTransmitResources = FreeTransmitResources;
    // The core's function stands here directly, so calls to it are neither counted nor made to
    // fail by FailSlot.
    Table->VekFuncGetTransmitResourceCountOnQueue = _VekGetTransmitResourceCountOnQueue;
    Table->VekFuncGetTransmitDescriptorCountOnQueue = DescriptorCount;
    // Decided when the table is filled, so QueueSelection must be set before the adapter is
    // opened. A null slot stands for a module that cannot select queues; the test for g_module
    // covers a table filled with nothing installed.
    Table->VekFuncSetCurrentTxQueue = g_module != nullptr && g_module->QueueSelection ? SetCurrentTx : nullptr;
    Table->VekFuncSetCurrentRxQueue = g_module != nullptr && g_module->QueueSelection ? SetCurrentRx : nullptr;
    Table->VekFuncGetCurrentTxQueue = CurrentTx;
    Table->VekFuncGetCurrentRxQueue = CurrentRx;
    Table->VekFuncGetTxQueueCount = TxQueueCount;
    Table->VekFuncGetRxQueueCount = RxQueueCount;
    Table->VekFuncGetFilterCount = FilterCount;
    Table->VekFuncIsQueueEnabled = QueueEnabled;
    Table->VekFuncCalculateMaxPacketSize = MaxPacketSizeOf;
    Table->VekFuncInitializeOffloadCapabilities = InitializeOffloads;
    Table->VekFuncGetIpSecMaxSaCount = SaCountOf;
    FillFrameSlots(Table);
}

VEK_STATUS CtsSiaHeaderInfo(VEK_ADAPTER_HANDLE Handle, VEK_OFFLOAD_CAPABILITIES Kind, UINT32 *Low, UINT32 *High,
                            UINT32 *SkipOffset, UINT32 *GreOffset, UINT32 *NibbleOffset) {
    // Outputs stay untouched on a set failure and on an unknown kind, because they are written
    // only after the switch.
    if (Enter(Handle, 278, Kind, Low, High, SkipOffset, GreOffset, NibbleOffset)) return Of(Handle).FailStatus;
    TestModule &m = Of(Handle);
    const TestModule::TagValues *values = nullptr;
    // Matches one kind exactly: a combination such as 0x30000000 falls to the default and is
    // refused.
    switch (static_cast<UINT32>(Kind)) {
        case 0x10000000: values = &m.CtsL2; break;
        case 0x20000000: values = &m.CtsL3; break;
        case 0x40000000: values = &m.Sia; break;
        default: return VEK_INVALID_PARAMETER;
    }
    // Each output is optional, so a caller may ask for the tag values without the offsets.
    if (Low != nullptr) *Low = values->Low;
    if (High != nullptr) *High = values->High;
    if (SkipOffset != nullptr) *SkipOffset = values->SkipOffset;
    if (GreOffset != nullptr) *GreOffset = values->GreOffset;
    if (NibbleOffset != nullptr) *NibbleOffset = values->NibbleOffset;
    return VEK_SUCCESS;
}
VEK_STATUS EnableDoubleVlanTag(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (Enter(Handle, 279, Enable)) return Of(Handle).FailStatus;
    Of(Handle).DoubleVlan = Enable;
    return VEK_SUCCESS;
}
VEK_STATUS UpdateSiaHeaderInfo(VEK_ADAPTER_HANDLE Handle, UINT32 Low, UINT32 High) {
    if (Enter(Handle, 280, Low, High)) return Of(Handle).FailStatus;
    TestModule &m = Of(Handle);
    // Only the two tag words change. The next CtsSiaHeaderInfo for kind 0x40000000 returns them
    // with the offsets the test set.
    m.Sia.Low = Low;
    m.Sia.High = High;
    ++m.SiaUpdates;
    return VEK_SUCCESS;
}

VEK_STATUS Release(VEK_ADAPTER_HANDLE Handle) {
    // Fetched first because AdapterInterface is cleared at the end. Of reaches the module through
    // this record, so it must stay valid for the steps that take the handle and is freed only
    // after them.
    auto *record = static_cast<Record *>(Handle->AdapterInterface);
    ++record->Module->Releases;
    --record->Module->LiveRecords;
    ReleaseVirtualFunctions(Handle);
    CloseFunction(Handle);  // rings and the wire
    UnmapRegisters(Handle, record);
    _VekFreeMemory(record, __FILE__, __LINE__);
    Handle->AdapterInterface = nullptr;
    return VEK_SUCCESS;
}

VEK_STATUS Initialize(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device, VEK_ADAPTER_HANDLE *Handle, UINT32) {
    if (!IsSupported(&Location)) return VEK_WRONG_MODULE_FOR_DEVICE;
    auto *record = static_cast<Record *>(_VekAllocateMemory(sizeof(Record), __FILE__, __LINE__));
    if (record == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    *record = Record{};
    record->Module = g_module;
    // Counts records in existence: Release and each failure path after this point must take one
    // off, so that a test can find a leaked adapter by a count that does not return to 0.
    ++g_module->LiveRecords;
    // Checked before anything is attached to the adapter, so the record is all there is to undo.
    if (g_module->FailInitialize) {
        // The contract of every module: a failing initialiser frees what it allocated.
        --g_module->LiveRecords;
        _VekFreeMemory(record, __FILE__, __LINE__);
        return VEK_HARDWARE_FAILURE;
    }
    // The caller provides the adapter structure in *Handle; this function fills it in and does not
    // allocate it.
    VEK_ADAPTER_HANDLE adapter = *Handle;
    // Must come before the steps below that take the adapter, since Of and ModuleOf work only once
    // the record is attached.
    adapter->AdapterInterface = record;
    // Gives 0x90001, the same value MacTypeFromPci reports; change both together.
    adapter->VekMacType = 9u << 16 | 1;
    adapter->OffloadInfo.EnabledOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(g_module->OffloadMode);
    adapter->TsoInfo.Mss = g_module->TsoMss;
    CopyFrameTables(*g_module, adapter);
    // The table is filled before the later steps, so slots they replace, such as the mapped
    // register access, are not overwritten.
    FillSlots(&adapter->NdiFunctions);
    OpenFunction(adapter);  // rings and the wire: the function's queues, before the loopback slots use them
    OpenVirtualFunctions(adapter);
    if (g_module->Loop.Enabled) AttachLoopback(adapter);
    OpenVirt(adapter);  // virtualisation: a VF's own address, the PF's receive-address table
    if (g_module->PeerTests.Enabled) AttachPeer(adapter);  // ---- peer tests
    // flash engines: registers through BAR 0, then the test's filler.
    if (!MapRegisters(adapter, Device, record)) {
        // Runs while the record is still attached, because the module is reached through it.
        CloseFunction(adapter);
        --g_module->LiveRecords;
        _VekFreeMemory(record, __FILE__, __LINE__);
        adapter->AdapterInterface = nullptr;
        return VEK_HARDWARE_FAILURE;
    }
    OpenFlashImages(*g_module, adapter);
    // Last, so the test's filler sees the finished adapter and can replace any slot or field set
    // above.
    if (g_module->Filler) g_module->Filler(adapter);
    return VEK_SUCCESS;
}

VEK_STATUS Branding(VEK_DEVICE_LOCATION *, CHAR *, UINT32 *) { return VEK_WRONG_MODULE_FOR_DEVICE; }
VEK_STATUS BrandingFromVendorInfo(VEK_ADAPTER_VENDOR_INFO *, CHAR *, UINT32 *) { return VEK_WRONG_MODULE_FOR_DEVICE; }
VEK_STATUS MacTypeFromPci(VEK_DEVICE_LOCATION *, VEK_MAC_TYPE *MacType) {
    *MacType = 9u << 16 | 1;
    return VEK_SUCCESS;
}
// Reports success without writing to the device record, which stays as the caller passed it.
VEK_STATUS DeviceInformation(VEK_DEVICE_LOCATION, VEK_DEVICE *) { return VEK_SUCCESS; }
VEK_STATUS ScanForVirtualDevices(VEK_DEVICE_LOCATION *, UINT32 *) { return VEK_SUCCESS; }
BOOLEAN Anvm() { return FALSE; }

// Filled by position, so the order must follow the structure. IsActive and Anvm have the same
// type, and swapping them would still compile.
const VEK_MODULE_STAND_IN kStandIn = {
    IsActive,       ValidityCode,   IsSupported,       IsSupportedFromVendorInfo, Initialize,           Branding,
    BrandingFromVendorInfo, MacTypeFromPci, DeviceInformation, ScanForVirtualDevices, Anvm,
};

}  // namespace

void FillSlots(VEK_NDI_FUNCTION_TABLE *Table) {
    Table->VekFuncReleaseAdapter = Release;
    Table->VekFuncGetEepromSize = EepromSize;
    Table->VekFuncReadEeprom16 = ReadWord;
    Table->VekFuncWriteEeprom16 = WriteWord;
    Table->VekFuncReadEepromBuffer16 = ReadBuffer;
    Table->VekFuncWriteEepromBuffer16 = WriteBuffer;
    Table->VekFuncCalculateEepromChecksum = CalculateChecksum;
    Table->VekFuncUpdateEepromChecksum = UpdateChecksum;
    Table->VekFuncValidateEepromChecksum = ValidateChecksum;
    Table->VekFuncReadAdapterMacAddress = AdapterMac;
    Table->VekFuncGetFlashSize = FlashSize;
    Table->VekFuncReadFlash8 = ReadFlash8;
    Table->VekFuncWriteFlash8 = WriteFlash8;
    Table->VekFuncGetAdapterFamily = Family;
    // Stores recorders over the whole family range, so whatever gives a family slot its behaviour
    // has to follow. Slots 278 to 280, set right below, lie in the range 265 to 280.
    FillFamilySlots(Table);
    Table->VekFuncGetCtsSiaHeaderInfo = CtsSiaHeaderInfo;
    Table->VekFuncEnableDoubleVlanTag = EnableDoubleVlanTag;
    Table->VekFuncUpdateSiaHeaderInfo = UpdateSiaHeaderInfo;
    FillVirtualFunctionSlots(Table);
    FillVirtSlots(Table);  // virtualisation: receive addresses, promiscuous modes, VMDq, VLAN filter switch
}

TestModule &ModuleOf(VEK_ADAPTER_HANDLE Handle) { return Of(Handle); }

// The bound is tested first, so any number may be asked about; one past the table is simply not a
// family slot.
bool FamilySlot(UINT32 Slot) { return Slot < VEK_NDI_SLOT_COUNT && kFamilySlots[Slot]; }

void Install(TestModule *Module) {
    g_module = Module;
    Global_VekModule9StandIn = &kStandIn;
}

void Uninstall() {
    // Undone in reverse order: the core loses the entry points before the module behind them goes
    // away.
    Global_VekModule9StandIn = nullptr;
    g_module = nullptr;
}

}  // namespace vektest
