// Diagnostics back end of the gigabit family: the DMA coalescing test of the m141, the thermal alarm test of the
// m144 and m145 (temperatures injected through the sensor's override, three alarm flags checked at fixed trip
// points), and the manageability circuit breaker of the m115 and chipset kinds: its packet filter test, its register
// test and the filter's set-up.
//
// Every test puts back what it changes of the adapter's own configuration: the thermal trip points (the adapter's
// protection thresholds) and every circuit-breaker register the filter or register test clears or writes (the
// manageability firmware's configuration).
#include <array>
#include <cstring>
#include <iterator>
#include <vector>

#include "brel_d.h"
#include "module0.h"
#include "tosktests.h"
#include "tosktxrx.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

static_assert(BREL_DEV_ID_CB_DIAGNOSTICS == ZUVO_DEV_ID_M115_CB);

constexpr UINT32 kDebugEntry = 0x10000;
constexpr UINT32 kDebugTest = 0x100000;
constexpr UINT32 kDebugFailure = 0x900000;

VEK_STATUS Code(VEK_STATUS Status) { return _ToskMakeCode(Status); }

UINT32 Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
void Write(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    (void)VekWriteMacRegister32(Handle, Offset, Value);
}
UINT16 DeviceIdOf(VEK_ADAPTER_HANDLE Handle) { return _VekHandleToStructurePtr(Handle)->VendorInfo.Device; }

// ---- DMA coalescing -----------------------------------------------------------------------------------------------

constexpr VEK_REGISTER kDmaCoalescing = 0x02508;  // bit 31 on; bits 0-13 the watchdog
constexpr UINT32 kDmacEnable = 0x80000000u, kDmacWatchdog = 0x3FFF;

// ---- Thermal alarms ------------------------------------------------------------------------------------------------

constexpr VEK_REGISTER kThermalReading = 0x08100, kThermalStatus = 0x08110, kThermalOverride = 0x0811C;
constexpr VEK_REGISTER kTripRegisters[] = {0x08104, 0x08108, 0x0810C};
// The trip points the test programs, in the order of kTripRegisters.
constexpr UINT32 kTripValues[] = {0x030A006E, 0x100A0073, 0x800A0078};
static_assert(std::size(kTripRegisters) == std::size(kTripValues));
constexpr UINT32 kOverrideOn = 0x80000000u;
constexpr UINT32 kTemperatureMask = 0x1FF;
constexpr UINT32 kHottestStart = 90;
constexpr UINT32 kSettleMs = 500, kStepMs = 50, kOverrideOffMs = 10;

struct ThermalState {
    UINT16 Temperature;
    UINT8 Bit30, Bit1, Bit0;
    bool operator==(const ThermalState &) const = default;
};
constexpr ThermalState OverheatingAlarmTestTrippoints[] = {
    {0, 0, 0, 0},  // row 0: the temperature measured at the start
    {111, 1, 0, 0}, {116, 1, 1, 0}, {121, 1, 1, 1}, {109, 1, 1, 0}, {104, 1, 0, 0}, {99, 0, 0, 0},
};
constexpr UINT32 kRows = std::size(OverheatingAlarmTestTrippoints);
constexpr UINT32 kLastHeatingRow = 3;

const char *Flag(UINT8 Set) { return Set != 0 ? " TRUE " : "FALSE "; }

// The adapter's hardware semaphore, held for the life of one object.
class Semaphore {
public:
    explicit Semaphore(zuvo_hw *Hw) : hw_(Hw) { held_ = hw_ != nullptr && zuvo_get_hw_semaphore_generic(hw_) == 0; }
    ~Semaphore() { Release(); }
    Semaphore(const Semaphore &) = delete;
    Semaphore &operator=(const Semaphore &) = delete;
    bool Held() const { return held_; }
    void Release() {
        if (held_) zuvo_put_hw_semaphore_generic(hw_);
        held_ = false;
    }

private:
    zuvo_hw *hw_;
    bool held_ = false;
};

zuvo_hw *HwOf(VEK_ADAPTER_HANDLE Handle) {
    if (VekGetAdapterInterface(Handle) == nullptr) return nullptr;
    return _VekBrelHw(_VekHandleToStructurePtr(Handle));
}

// ---- The circuit breaker --------------------------------------------------------------------------------------------

constexpr UINT32 kMapEntries = 20;
constexpr UINT32 kNoRegister = 0xFFFFF;
using CbMap = UINT32[kMapEntries];

const CbMap Global_PyloCBRegisterMap = {0x0A000, 0x0A010, 0x0A040, 0x0A0C0, 0x0A800, 0x0A880, 0x0A8C0,
                                        0x0A940, 0x0A9C0, 0x0AA40, 0x0AAC0, 0x0AB40, 0x0AC00, 0x0AC80,
                                        0x0ACC0, 0x0AD40, 0x0ADC0, 0x0AE40, 0x0AEC0, 0x0AF40};
const CbMap Global_UKBxCBRegisterMap = {0x01000, 0x01100, 0x01200, 0x01300, 0x02000, 0x02100, 0x02200,
                                        0x02300, 0x02400, 0x02500, 0x02600, kNoRegister, 0x03000, 0x03100,
                                        0x03200, 0x03300, 0x03400, 0x03500, 0x03600, kNoRegister};

// Each map with its stride and the two further registers of its kind.
struct CbLayout {
    const UINT32 *Map;
    UINT32 Stride;
    UINT32 Further[2];
};
constexpr CbLayout kPyloLayout = {Global_PyloCBRegisterMap, 4, {0x0AC7C, 0x0A87C}};
constexpr CbLayout kUkbxLayout = {Global_UKBxCBRegisterMap, 8, {0x030F8, 0x020F8}};

bool ChipsetKind(VEK_MAC_TYPE Type) { return Type >= 50 && Type <= 57; }
constexpr VEK_MAC_TYPE kM115 = 60;

const CbLayout *LayoutOf(VEK_MAC_TYPE Type) {
    if (ChipsetKind(Type)) return &kUkbxLayout;
    if (Type == kM115) return &kPyloLayout;
    return nullptr;
}

// The filter's two rules: the transmit rule (entries 4, 6, 7) on the destination 192.168.0.101 and the receive rule
// (entries 12, 14, 15) on 192.168.0.100; bit 2 of a rule word blocks what it matches.
constexpr UINT32 kTxRuleBlock = 0x20205, kTxRulePass = 0x20201, kRxRuleBlock = 0x10205, kRxRulePass = 0x10201;
constexpr UINT32 kTxRuleAddress = 0xC0A80065, kRxRuleAddress = 0xC0A80064, kPrefixBits = 32;

VEK_STATUS CbWrite(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value) {
    return _VekWriteCircuitBreakerReg32(Handle, Offset, Value);
}

// The filter test's frame: 100 bytes, the first 52 these.
constexpr UINT32 kFrameBytes = 100;
constexpr UINT8 CBFilterTestPktBufferInit[] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0xaa, 0x00, 0x02, 0x34, 0x12, 0x08, 0x00, 0x45, 0x00, 0x00, 0x62,
    0x00, 0x01, 0x00, 0x00, 0xff, 0x11, 0x00, 0x00, 0xc0, 0xa8, 0x00, 0x7f, 0xc0, 0xa8, 0x00, 0x65, 0x11, 0x22,
    0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xee, 0xff, 0x00, 0x11, 0x22, 0x33};
static_assert(sizeof CBFilterTestPktBufferInit == 52);
constexpr UINT32 kSourceLastByte = 29, kDestinationLastByte = 33;

// The passes: the filter's mode, the frame's two address bytes, the frames sent, and what the counters must show.
enum class Expect { NothingCounted, PassedUnmatched, PassedMatched };
struct FilterPass {
    BOOLEAN Block;
    UINT8 Source, Destination;
    UINT64 Frames;
    Expect Expectation;
};
constexpr FilterPass kFilterPasses[] = {
    {TRUE, 127, 101, 100, Expect::NothingCounted},
    {TRUE, 100, 127, 100, Expect::PassedUnmatched},
    {FALSE, 100, 101, 400, Expect::PassedMatched},
};
// The counters the passes read: frames transmitted, frames received, and receive queue 0's head, which moves only
// when a frame reaches the host's ring.
constexpr VEK_REGISTER kGoodTransmitted = 0x04080, kGoodReceived = 0x04074, kRxHead0 = 0x02810;

// The circuit-breaker registers a filter run clears (a superset of those the filter's set-up writes), in order.
std::vector<UINT32> FilterRegisters(const CbLayout &Layout, VEK_MAC_TYPE Type) {
    const UINT32 *map = Layout.Map;
    std::vector<UINT32> offsets = {map[0], map[1], map[5], map[13]};
    if (Type == kM115) offsets.insert(offsets.end(), {Layout.Further[0], Layout.Further[1], map[5] + 4, map[13] + 4});
    for (UINT32 i = 0; i < 32; ++i) offsets.push_back(map[2] + i * Layout.Stride);
    std::vector<UINT32> arrays = {3, 4, 6, 7, 8, 9, 10, 12, 14, 15, 16, 17, 18};
    if (Type == kM115) arrays.insert(arrays.end(), {11, 19});
    for (UINT32 k : arrays) {
        for (UINT32 i = 0; i < 31; ++i) offsets.push_back(map[k] + i * Layout.Stride);
    }
    return offsets;
}

// Circuit-breaker registers read before a test changes them and written back after it.
class SavedCbRegisters {
public:
    void Save(VEK_ADAPTER_HANDLE Handle, const std::vector<UINT32> &Offsets, bool Plain) {
        handle_ = Handle;
        plain_ = Plain;
        for (UINT32 offset : Offsets) {
            UINT32 value = 0;
            const VEK_STATUS status = Plain ? VekReadMacRegister32(Handle, offset, &value)
                                            : _VekReadCircuitBreakerReg32(Handle, offset, &value);
            // A register that could not be read is not written back with a value it never held.
            if (status == VEK_SUCCESS) saved_.push_back({offset, value});
        }
    }
    void Restore() {
        for (const auto &[offset, value] : saved_) {
            if (plain_) Write(handle_, offset, value);
            else (void)CbWrite(handle_, offset, value);
        }
        saved_.clear();
    }

private:
    struct Entry {
        UINT32 Offset, Value;
    };
    VEK_ADAPTER_HANDLE handle_ = nullptr;
    bool plain_ = false;
    std::vector<Entry> saved_;
};

// ---- The circuit-breaker register matrix ------------------------------------------------------------------------

struct CbMatrixRow {
    UINT32 Offset, Value, Expected, Count;
};
constexpr UINT32 kLow = 0x55555555, kHigh = 0xAAAAAAAA;
// The 18 groups, each with what it reads after the two patterns.
struct CbGroup {
    UINT32 Offset, Count, AfterLow, AfterHigh;
};
constexpr CbGroup kCbGroups[] = {
    {0x0A87C, 1, 0x00000005, 0x0000000B},  {0x0AC7C, 1, 0x00000005, 0x0000000B},
    {0x0A040, 32, 0x00001001, 0x00000002}, {0x0A0C0, 31, 0x55555555, 0xAAAAAAAA},
    {0x0A800, 31, 0x01010155, 0x0202022A}, {0x0A8C0, 31, 0x55555555, 0xAAAAAAAA},
    {0x0A940, 31, 0x00000015, 0x8000002A}, {0x0A9C0, 31, 0x55555555, 0xAAAAAAAA},
    {0x0AA40, 31, 0x00000055, 0x000000AA}, {0x0AAC0, 31, 0x00000015, 0x0000002A},
    {0x0AB40, 31, 0x00000555, 0x00000AAA}, {0x0AC00, 31, 0x01010155, 0x0202022A},
    {0x0ACC0, 31, 0x55555555, 0xAAAAAAAA}, {0x0AD40, 31, 0x00000015, 0x8000002A},
    {0x0ADC0, 31, 0x55555555, 0xAAAAAAAA}, {0x0AE40, 31, 0x00000055, 0x000000AA},
    {0x0AEC0, 31, 0x00000015, 0x0000002A}, {0x0AF40, 31, 0x00000555, 0x00000AAA},
};
constexpr UINT32 kGroups = std::size(kCbGroups);
// Rows 0-17 the low pattern, rows 18-35 the high one, over the same groups in the same order.
constexpr auto Global_PyloCBRegTestMatrix = [] {
    std::array<CbMatrixRow, 2 * kGroups> rows{};
    for (UINT32 g = 0; g < kGroups; ++g) {
        rows[g] = {kCbGroups[g].Offset, kLow, kCbGroups[g].AfterLow, kCbGroups[g].Count};
        rows[kGroups + g] = {kCbGroups[g].Offset, kHigh, kCbGroups[g].AfterHigh, kCbGroups[g].Count};
    }
    return rows;
}();
static_assert(Global_PyloCBRegTestMatrix.size() == 36 && Global_PyloCBRegTestMatrix[20].Offset == 0x0A040 &&
              Global_PyloCBRegTestMatrix[20].Expected == 0x00000002);

constexpr VEK_REGISTER kCbDiagnostics = 0x05B84;  // bit 3: circuit-breaker diagnostics enabled (m115 kind)
constexpr UINT32 kCbDiagnosticsBit = 0x8;
constexpr VEK_REGISTER kCbFirst = 0x0A000;
constexpr UINT32 kCbEnables = 0x3;

}  // namespace

// ---- DMA coalescing -----------------------------------------------------------------------------------------------

VEK_STATUS _ToskM141TestDmac(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_LINK_SETTINGS link{};
    link.Size = sizeof link;
    link.AutoNegEnabled = FALSE;
    link.AutoNegAdvertisedSpeedDuplex = VEK_SPEED_DUPLEX_1000_FULL;
    link.ForcedSpeedDuplex = VEK_SPEED_DUPLEX_1000_FULL;
    link.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
    link.WaitForAutoNegToComplete = FALSE;
    const UINT32 control = Read(handle, kDmaCoalescing);
    Write(handle, kDmaCoalescing, control | kDmacEnable);
    TOSK_TXRX_PARAMETERS params{};
    params.PacketsToSend = 100;
    params.PacketPacingMicrosecondValue = (control & kDmacWatchdog) * 64;
    params.PacketFormat = 0xFFFFFFFFFF010000ull;
    params.IgnoreLinkStatus = TRUE;
    params.DontResetAdapter = TRUE;
    params.DontStartAdapter = TRUE;
    const VEK_STATUS result = ToskTestTransmit(Node, &link, nullptr, 0, nullptr, nullptr, params);
    // The coalescing control as the test found it: left enabled, it would hold back the frames of the tests after.
    Write(handle, kDmaCoalescing, control);
    return result;
}

// ---- Thermal alarms ------------------------------------------------------------------------------------------------

VEK_STATUS _ToskBrelTestOverheatingAlarms(TOSK_ADAPTER_NODE *Node) {
    VekMaskedDebugPrint(kDebugTest, "Entering _ToskBrelTestOverheatingAlarms Test\n");
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    zuvo_hw *hw = HwOf(handle);
    VEK_STATUS status = VEK_SUCCESS;
    // The trip points as found, put back on every exit once the test has written its own.
    UINT32 savedTrips[std::size(kTripRegisters)] = {};
    bool tripsWritten = false;
    bool overrideWritten = false;  // the test has forced the reading
    {
        Semaphore semaphore(hw);
        if (!semaphore.Held()) {
            status = Code(TOSK_STATUS_HW_ALARM_TEST_FAILED);
        } else {
            const UINT32 override = Read(handle, kThermalOverride);
            if (override & kOverrideOn) {
                Write(handle, kThermalOverride, override & ~kOverrideOn);
                VekDelayMilliseconds(kOverrideOffMs);
            }
        }
        UINT32 t0 = 0;
        if (status == VEK_SUCCESS) {
            t0 = Read(handle, kThermalReading) & kTemperatureMask;
            if (t0 > kHottestStart) status = Code(TOSK_STATUS_ADAPTER_OVERHEATED);
        }
        if (status == VEK_SUCCESS) {
            ThermalState table[kRows];
            std::memcpy(table, OverheatingAlarmTestTrippoints, sizeof table);
            table[0].Temperature = static_cast<UINT16>(t0);
            ThermalState current{static_cast<UINT16>(t0), 0, 0, 0};
            ThermalState previous{static_cast<UINT16>(t0 - 1), 0, 0, 0};
            UINT32 state = 0;
            for (UINT32 i = 0; i < std::size(kTripRegisters); ++i) {
                savedTrips[i] = Read(handle, kTripRegisters[i]);
                Write(handle, kTripRegisters[i], kTripValues[i]);
            }
            tripsWritten = true;
            Write(handle, kThermalOverride, t0 | kOverrideOn);
            overrideWritten = true;
            semaphore.Release();
            VekDelayMilliseconds(kSettleMs);
            for (;;) {
                {
                    Semaphore step(hw);
                    if (!step.Held()) {
                        status = Code(TOSK_STATUS_HW_ALARM_TEST_FAILED);
                        break;
                    }
                    Write(handle, kThermalOverride, current.Temperature | kOverrideOn);
                    VekDelayMilliseconds(kStepMs);
                    const UINT32 flags = Read(handle, kThermalStatus);
                    current.Bit30 = (flags >> 30) & 1;
                    current.Bit1 = (flags >> 1) & 1;
                    current.Bit0 = flags & 1;
                }
                VekMaskedDebugPrint(kDebugTest, "Thermal state : %d\t%03d\t%s\t%s\t%s\n", state, current.Temperature,
                                    Flag(current.Bit30), Flag(current.Bit1), Flag(current.Bit0));
                if (!(current == previous)) {
                    if (!(current == table[state])) {
                        status = Code(TOSK_STATUS_HW_ALARM_TEST_FAILED);
                        break;
                    }
                    if (++state >= kRows) break;
                }
                if (state <= kLastHeatingRow) {
                    if (current.Temperature + 1u > table[state].Temperature) {
                        status = Code(TOSK_STATUS_HW_ALARM_TEST_FAILED);
                        break;
                    }
                    ++current.Temperature;
                    previous = current;
                } else {
                    if (current.Temperature == 0 || current.Temperature - 1u < table[state].Temperature) {
                        status = Code(TOSK_STATUS_HW_ALARM_TEST_FAILED);
                        break;
                    }
                    --current.Temperature;
                    previous = current;
                }
            }
        }
    }
    // Clean-up: the override off and the trip points as found, under the semaphore. When the semaphore cannot be had
    // they are written all the same once the test has changed them: a forced reading and the test's trip points left
    // behind would keep the adapter's own overheating protection from seeing its real temperature.
    Semaphore cleanup(hw);
    if (cleanup.Held() || overrideWritten || tripsWritten) {
        if (!cleanup.Held())
            VekMaskedDebugPrint(kDebugFailure, "Overheating alarm test: clean-up without the semaphore\n");
        Write(handle, kThermalOverride, Read(handle, kThermalOverride) & ~kOverrideOn);
        if (tripsWritten) {
            for (UINT32 i = 0; i < std::size(kTripRegisters); ++i) Write(handle, kTripRegisters[i], savedTrips[i]);
        }
    }
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(kDebugFailure, "Overheating alarm test failed: 0x%08x\n", status);
    return status;
}

// ---- The circuit breaker --------------------------------------------------------------------------------------------

BOOLEAN _ToskIsCBDiagnosticEnabled(VEK_ADAPTER_HANDLE Handle) {
    if (Handle == nullptr) return FALSE;
    const VEK_MAC_TYPE type = VekGetMacType(Handle);
    if (ChipsetKind(type)) {
        // A value from an access that never completed says nothing: such a breaker counts as off.
        UINT32 value = 0;
        if (CbWrite(Handle, Global_UKBxCBRegisterMap[0], 3) != VEK_SUCCESS) return FALSE;
        const VEK_STATUS read = _VekReadCircuitBreakerReg32(Handle, Global_UKBxCBRegisterMap[0], &value);
        const VEK_STATUS cleared = CbWrite(Handle, Global_UKBxCBRegisterMap[0], 0);
        if (read != VEK_SUCCESS || cleared != VEK_SUCCESS) return FALSE;
        return (value & 3) == 3 ? TRUE : FALSE;
    }
    if (type == kM115) {
        if (DeviceIdOf(Handle) == BREL_DEV_ID_CB_DIAGNOSTICS) return TRUE;
        return (Read(Handle, kCbDiagnostics) & kCbDiagnosticsBit) != 0 ? TRUE : FALSE;
    }
    return FALSE;
}

void _EnableCBFilter(VEK_ADAPTER_HANDLE Handle, const UINT32 *Map, UINT32 Stride, BOOLEAN Block) {
    if (Handle == nullptr || Map == nullptr) return;
    const struct {
        UINT32 Offset, Value;
    } writes[] = {
        {Map[0], 3},
        {Map[2], 1},
        {Map[2] + Stride, 3},
        {Map[3], 0x80000000},
        {Map[3] + Stride, 0x80000000},
        {Map[4], Block == TRUE ? kTxRuleBlock : kTxRulePass},
        {Map[12], Block == TRUE ? kRxRuleBlock : kRxRulePass},
        {Map[7], kPrefixBits},
        {Map[6], kTxRuleAddress},
        {Map[15], kPrefixBits},
        {Map[14], kRxRuleAddress},
    };
    for (const auto &w : writes) (void)CbWrite(Handle, w.Offset, w.Value);
}

void _DisableCBFilter(VEK_ADAPTER_HANDLE Handle, const UINT32 *Map, UINT32 Stride) {
    if (Handle == nullptr || Map == nullptr) return;
    const UINT32 offsets[] = {Map[0], Map[2], Map[2] + Stride, Map[3], Map[3] + Stride, Map[4],
                              Map[7], Map[6], Map[12], Map[15], Map[14]};
    for (UINT32 offset : offsets) (void)CbWrite(Handle, offset, 0);
}

VEK_STATUS _ToskM115TestCircuitBreakerFilter(TOSK_ADAPTER_NODE *Node) {
    VekMaskedDebugPrint(kDebugEntry, "Entering %s\n", "_ToskM115TestCircuitBreakerFilter");
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const VEK_MAC_TYPE type = VekGetMacType(handle);
    const CbLayout *layout = LayoutOf(type);
    if (layout == nullptr) return Code(TOSK_STATUS_TEST_NOT_SUPPORTED);
    auto *frame = static_cast<UINT8 *>(_VekAllocateMemory(kFrameBytes, __FILE__, __LINE__));
    // A frame that could not be had is a failure to allocate, not a feature the adapter lacks.
    if (frame == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    // The chipset kind's check writes entry 0: its value as found goes back at the end.
    UINT32 entry0 = 0;
    const bool entry0Read = _VekReadCircuitBreakerReg32(handle, layout->Map[0], &entry0) == VEK_SUCCESS;
    if (_ToskIsCBDiagnosticEnabled(handle) != TRUE) {
        if (entry0Read && ChipsetKind(type)) (void)CbWrite(handle, layout->Map[0], entry0);
        _VekFreeMemory(frame, __FILE__, __LINE__);
        return Code(TOSK_STATUS_TEST_NOT_SUPPORTED);
    }
    const UINT32 *map = layout->Map;
    const UINT32 stride = layout->Stride;
    std::memset(frame, 0, kFrameBytes);
    std::memcpy(frame, CBFilterTestPktBufferInit, sizeof CBFilterTestPktBufferInit);
    (void)VekResetAdapter(handle);

    // The manageability's filter configuration as found, then cleared for the test.
    const std::vector<UINT32> registers = FilterRegisters(*layout, type);
    SavedCbRegisters saved;
    saved.Save(handle, registers, false);
    for (UINT32 offset : registers) (void)CbWrite(handle, offset, 0);

    TOSK_TXRX_PARAMETERS params{};
    params.PacketCountLimit = 100;
    params.PacketsToSend = 100;
    params.PacketsToReceive = 100;
    params.PacketSize = kFrameBytes;
    params.PacketPacingMicrosecondValue = 1000;
    params.PacketFormat = 0xFFFFFFFFFF000003ull;
    params.ConfirmEveryTransmit = TRUE;
    params.DontResetAdapter = TRUE;
    params.AcceptBroadcastPackets = TRUE;
    params.CalculatePacketDataCrc = TRUE;

    VEK_LINK_SETTINGS original{};
    original.Size = sizeof original;
    (void)VekGetLinkSettings(handle, &original);
    VEK_LINK_SETTINGS link{};
    link.Size = sizeof link;
    link.AutoNegEnabled = TRUE;
    VEK_SPEED_DUPLEX capabilities{};
    (void)_VekBrelGetLinkCapabilities(handle, &capabilities);
    link.AutoNegAdvertisedSpeedDuplex = capabilities;
    link.LoopbackMode = VEK_LOOPBACK_MODE_PHY;
    (void)VekResetLink(handle, &link, nullptr);
    (void)VekSetTransmitUnit(handle, TRUE);
    (void)VekSetReceiveUnit(handle, TRUE);

    const bool slow = DeviceIdOf(handle) == BREL_DEV_ID_CB_DIAGNOSTICS;
    _EnableCBFilter(handle, map, stride, TRUE);
    if (slow) VekDelayMilliseconds(1000);

    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 pass = 0; pass < std::size(kFilterPasses); ++pass) {
        const FilterPass &p = kFilterPasses[pass];
        frame[kSourceLastByte] = p.Source;
        frame[kDestinationLastByte] = p.Destination;
        params.PacketsToSend = params.PacketsToReceive = p.Frames;
        if (pass > 0 && p.Block != kFilterPasses[pass - 1].Block) _EnableCBFilter(handle, map, stride, p.Block);
        (void)ToskClearAdapterStatistics(Node);
        const VEK_STATUS sent = _ToskTransmitAndReceive(Node, &params, nullptr, kFrameBytes, frame, nullptr);
        if (slow) VekDelayMilliseconds(1000);
        const UINT32 transmitted = Read(handle, kGoodTransmitted);
        const UINT32 received = Read(handle, kGoodReceived);
        const UINT32 placed = Read(handle, kRxHead0);
        VekMaskedDebugPrint(kDebugTest, "Circuit breaker pass %d: transmitted %d, received %d, 0x02810 = %d\n", pass,
                            transmitted, received, placed);
        bool counted = false;
        switch (p.Expectation) {
        case Expect::NothingCounted: counted = transmitted == 0 && received == 0; break;
        case Expect::PassedUnmatched: counted = transmitted != 0 && received != 0 && placed == 0; break;
        case Expect::PassedMatched:
            counted = transmitted >= p.Frames && received >= p.Frames && placed != 0;
            break;
        }
        if (!counted) {
            VekMaskedDebugPrint(kDebugFailure, "Circuit breaker pass %d: counters not as expected\n", pass);
            status = Code(TOSK_STATUS_CIRCUIT_BREAKER_TEST_FAILED);
            break;
        }
        if (p.Expectation != Expect::NothingCounted && sent != VEK_SUCCESS) {
            status = sent;
            break;
        }
    }
    (void)VekResetLink(handle, &original, nullptr);
    (void)VekStopAdapter(handle);
    _DisableCBFilter(handle, map, stride);
    saved.Restore();
    if (entry0Read) (void)CbWrite(handle, map[0], entry0);
    _VekFreeMemory(frame, __FILE__, __LINE__);
    return status;
}

VEK_STATUS _ToskM115TestCircuitBreakerRegisters(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_STATUS status = Code(TOSK_STATUS_REGISTER_TEST_FAILED);
    VekMaskedDebugPrint(kDebugTest, "Entering Gigabit m115 Circuit Breaker Register Test\n");
    UINT32 diagnostics = Read(handle, kCbDiagnostics);
    const bool ownDevice = DeviceIdOf(handle) == BREL_DEV_ID_CB_DIAGNOSTICS;
    const UINT32 first = Read(handle, kCbFirst);
    if (ownDevice) {
        Write(handle, kCbFirst, first | kCbEnables);
        diagnostics |= kCbDiagnosticsBit;
    }
    if ((Read(handle, kCbFirst) & kCbEnables) == kCbEnables && (diagnostics & kCbDiagnosticsBit)) {
        // The groups as the manageability configured them, written back after the patterns.
        std::vector<UINT32> offsets;
        for (const CbGroup &group : kCbGroups) {
            for (UINT32 i = 0; i < group.Count; ++i) offsets.push_back(group.Offset + 4 * i);
        }
        SavedCbRegisters saved;
        saved.Save(handle, offsets, true);
        status = VEK_SUCCESS;
        for (const CbMatrixRow &row : Global_PyloCBRegTestMatrix) {
            for (UINT32 i = 0; i < row.Count && status == VEK_SUCCESS; ++i) {
                const UINT32 offset = row.Offset + 4 * i;
                Write(handle, offset, row.Value);
                const UINT32 value = Read(handle, offset);
                if (value != row.Expected) {
                    VekMaskedDebugPrint(kDebugFailure,
                                        "Offset 0x%08x not expected value. Expected = 0x%08x, Register = 0x%08x\n",
                                        row.Offset, row.Expected, value);
                    status = Code(TOSK_STATUS_REGISTER_TEST_FAILED);
                }
            }
            if (status != VEK_SUCCESS) break;
        }
        saved.Restore();
    }
    // The enables as found (the device that needs them set for the test had them cleared again).
    if (ownDevice) Write(handle, kCbFirst, first);
    return status;
}
