// The bypass cards of the second and third generations: the controller's modes, watchdog and event log through
// the operations of function 0, over each generation's pins, against the simulated controller; the pins that
// reprogram it recorded at the open of function 1.
#include <gtest/gtest.h>

#include "prax_pair_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bypass.h"
#include "m402.h"
#include "module3.h"
#include "prax_api.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekndi.h"

namespace module3_prax_bypass_test {

namespace {

constexpr const char *kPort0 = "0000:03:00.0";

struct BypassCard {
    const char *Model;
    const char *Device;
    UINT32 PinDirections;  // clock and data-out set, data-in clear, after an exchange
    UINT32 DataInDirection;
};
const BypassCard kCards[] = {{"m402", "0x4AAB", 0x8100, 0x4000}, {"m403", "0x4AC2", 0x0500, 0x0200}};

std::string Hex(UINT32 Value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", Value);
    return text;
}

class PraxBypass : public praxtest::PraxPair, public ::testing::WithParamInterface<BypassCard> {
  protected:
    // Both functions of the card, the controller starting from `Bypass` (the function's "bypass" key).
    VEK_ADAPTER_HANDLE Load(const std::string &Bypass = "", const std::string &Faults = "") {
        std::string extra = Bypass.empty() ? "" : R"("bypass": )" + Bypass;
        if (!Faults.empty()) extra += std::string(extra.empty() ? "" : ", ") + R"("faults": )" + Faults;
        LoadPair(GetParam().Model, GetParam().Device, extra);
        return OpenFirst(0);
    }
    static sim::BypassController &Controller() { return *sim::m402_bypass(kPort0); }
    // No call of the core reads the bypass slots: their callers reach the table directly.
    static const _VEK_NDI_FUNCTION_TABLE &Ops(VEK_ADAPTER_HANDLE Handle) { return _VekHandleToStructurePtr(Handle)->NdiFunctions; }
    // The exchanges the controller saw (the commands, in order).
    static std::vector<UINT32> Commands() {
        std::vector<UINT32> commands;
        for (const std::string &line : sim::m402_log(kPort0)) {
            if (line.rfind("bypass 0x", 0) == 0) commands.push_back(static_cast<UINT32>(std::stoul(line.substr(7, 10), nullptr, 16)));
        }
        return commands;
    }
    static std::string DumpLog() {
        std::string text;
        for (const std::string &line : sim::m402_log(kPort0)) text += line + "\n";
        return text;
    }
    static std::vector<std::string> EepromWrites() {
        std::vector<std::string> writes;
        for (const std::string &line : sim::m402_log(kPort0)) {
            if (line.rfind("bypass eeprom write ", 0) == 0) writes.push_back(line.substr(20));
        }
        return writes;
    }
};

}  // namespace

// Each event's mode is written into its field of the controller's word and read back from it; NOP (and AUTO) go
// as 0, which reads back as NOP for an event and AUTO for the current mode. The exchange runs on the card's own
// pins (the answer line left an input).
TEST_P(PraxBypass, EachEventsModeIsSetAndReadThroughTheControllersWord) {
    VEK_ADAPTER_HANDLE handle = Load(R"({"word": "0x00000001"})");
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(sim::m402_bypass(kPort0), nullptr);
    constexpr UINT32 kShift[] = {0, 4, 6, 8, 10, 12};
    for (UINT32 event = VEK_CURRENT_BYPASS_MODE; event <= VEK_BYPASS_WDTIMEOUT; ++event) {
        for (UINT32 mode : {VEK_BYPASS_MODE_ISOLATE, VEK_BYPASS_MODE_BYPASS, VEK_BYPASS_MODE_NORMAL, VEK_BYPASS_MODE_NOP}) {
            SCOPED_TRACE("event " + std::to_string(event) + " mode " + std::to_string(mode));
            ASSERT_EQ(Ops(handle).VekFuncSetBypassMode(handle, static_cast<VEK_BYPASS_EVENT>(event), static_cast<VEK_BYPASS_MODE>(mode)), VEK_SUCCESS);
            EXPECT_EQ((Controller().word() >> kShift[event]) & 3, mode == VEK_BYPASS_MODE_NOP ? 0u : mode);
            VEK_BYPASS_MODE read = static_cast<VEK_BYPASS_MODE>(9);
            ASSERT_EQ(Ops(handle).VekFuncGetBypassMode(handle, static_cast<VEK_BYPASS_EVENT>(event), &read), VEK_SUCCESS);
            const UINT32 expected = mode != VEK_BYPASS_MODE_NOP ? mode
                                    : event == VEK_CURRENT_BYPASS_MODE ? VEK_BYPASS_MODE_AUTO
                                                                       : VEK_BYPASS_MODE_NOP;
            EXPECT_EQ(read, expected);
        }
    }
    EXPECT_EQ(Reg(handle, 0x20) & (GetParam().PinDirections | GetParam().DataInDirection), GetParam().PinDirections);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

// Isolate on main power off: the set word keeps every other field of the word read first and puts 0x300 under
// the mask 0x300; the controller applies it after a delay, so the first read-back finds it still pending.
TEST_P(PraxBypass, IsolateOnMainOffSendsItsFieldAndKeepsTheOthers) {
    VEK_ADAPTER_HANDLE handle = Load(R"({"word": "0x00034651"})");
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(Ops(handle).VekFuncSetBypassMode(handle, VEK_BYPASS_MAIN_OFF, VEK_BYPASS_MODE_ISOLATE), VEK_SUCCESS) << DumpLog();
    const std::vector<UINT32> commands = Commands();
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(commands[0], 0u);
    EXPECT_EQ(commands[1], 0x20000000u | ((0x00034651u | 0x4) & ~0x300u) | 0x300u);
    // Applied after a delay: the first read-back finds it pending, a later one settled.
    EXPECT_GT(commands.size(), 3u);
    EXPECT_LT(commands.size(), 8u);
    EXPECT_EQ(Controller().word(), (0x00034651u & ~0x300u) | 0x300u);
}

// The watchdog: enable and disable, and every time-out code, through bits 14 and 18:16 of the word.
TEST_P(PraxBypass, WatchdogEnableAndEveryTimeoutCode) {
    VEK_ADAPTER_HANDLE handle = Load();
    ASSERT_NE(handle, nullptr);
    BOOLEAN enabled = FALSE;
    VEK_BYPASS_WD_TIMEOUT code = VEK_BYPASS_WD_TIMEOUT_32_S;
    for (BOOLEAN enable : {TRUE, FALSE}) {
        ASSERT_EQ(Ops(handle).VekFuncEnableBypassWatchdogTimer(handle, enable), VEK_SUCCESS);
        EXPECT_EQ((Controller().word() & 0x4000) != 0, enable != FALSE);
        ASSERT_EQ(Ops(handle).VekFuncGetBypassWatchdogSettings(handle, &enabled, &code), VEK_SUCCESS);
        EXPECT_EQ(enabled, enable);
    }
    for (UINT32 timeout = VEK_BYPASS_WD_TIMEOUT_1_S; timeout <= VEK_BYPASS_WD_TIMEOUT_32_S; ++timeout) {
        ASSERT_EQ(Ops(handle).VekFuncSetBypassWatchdogTimer(handle, static_cast<VEK_BYPASS_WD_TIMEOUT>(timeout)), VEK_SUCCESS);
        EXPECT_EQ((Controller().word() >> 16) & 7, timeout);
        ASSERT_EQ(Ops(handle).VekFuncGetBypassWatchdogSettings(handle, &enabled, &code), VEK_SUCCESS);
        EXPECT_EQ(code, timeout);
        EXPECT_EQ(enabled, FALSE);
    }
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

// Arguments outside their ranges and missing outputs give 1 before any exchange: mode 5, event 6, a time-out
// code of 8 (it would spill into the word's other fields), NULL outputs.
TEST_P(PraxBypass, BadArgumentsGiveOneWithoutACommand) {
    VEK_ADAPTER_HANDLE handle = Load();
    ASSERT_NE(handle, nullptr);
    VEK_BYPASS_MODE mode{};
    BOOLEAN enabled = FALSE;
    VEK_BYPASS_WD_TIMEOUT code{};
    EXPECT_EQ(Ops(handle).VekFuncSetBypassMode(handle, VEK_BYPASS_MAIN_ON, static_cast<VEK_BYPASS_MODE>(5)), 1u);
    EXPECT_EQ(Ops(handle).VekFuncSetBypassMode(handle, static_cast<VEK_BYPASS_EVENT>(6), VEK_BYPASS_MODE_BYPASS), 1u);
    EXPECT_EQ(Ops(handle).VekFuncGetBypassMode(handle, static_cast<VEK_BYPASS_EVENT>(6), &mode), 1u);
    EXPECT_EQ(Ops(handle).VekFuncSetBypassWatchdogTimer(handle, static_cast<VEK_BYPASS_WD_TIMEOUT>(8)), 1u);
    EXPECT_EQ(Ops(handle).VekFuncGetBypassMode(handle, VEK_BYPASS_MAIN_ON, nullptr), 1u);
    EXPECT_EQ(Ops(handle).VekFuncGetBypassWatchdogSettings(handle, nullptr, &code), 1u);
    EXPECT_EQ(Ops(handle).VekFuncGetBypassWatchdogSettings(handle, &enabled, nullptr), 1u);
    EXPECT_EQ(Commands(), std::vector<UINT32>{});
}

// A controller that never answers, or never applies a set: the set reads the state back six times and gives 1.
TEST_P(PraxBypass, ASilentControllerFailsTheSetAfterSixReadBacks) {
    VEK_ADAPTER_HANDLE handle = Load("", R"({"bypass_silent": true})");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Ops(handle).VekFuncSetBypassMode(handle, VEK_BYPASS_AUX_ON, VEK_BYPASS_MODE_BYPASS), 1u);
    EXPECT_EQ(Commands(), (std::vector<UINT32>{0, 0x20000020, 0, 0, 0, 0, 0, 0}));
}

TEST_P(PraxBypass, AControllerThatIgnoresTheSetFailsItAfterSixReadBacks) {
    VEK_ADAPTER_HANDLE handle = Load("", R"({"bypass_ignores_set": true})");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Ops(handle).VekFuncSetBypassMode(handle, VEK_BYPASS_AUX_ON, VEK_BYPASS_MODE_BYPASS), 1u);
    EXPECT_EQ(Commands(), (std::vector<UINT32>{0, 0x20000024, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Controller().word(), 0u);
}

// Clearing the log: the status word names the ring (base, newest index); the walk goes backwards from the newest
// entry, past index 0 to 43, and stops at an unused entry; the entries are cleared oldest first.
TEST_P(PraxBypass, TheLogIsClearedOldestFirst) {
    // Newest 1: entries 1, 0 and 43 used, 42 not.
    std::string log;
    for (int i = 0; i < 44; ++i) {
        const char *word = i == 0 ? "0x0004000011" : i == 1 ? "0x0004000022" : i == 43 ? "0x0004000033" : "0x0000000000";
        log += std::string(i ? ", " : "") + "\"" + word + "\"";
    }
    VEK_ADAPTER_HANDLE handle = Load(R"({"newest": 1, "log": [)" + log + "]}");
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(Ops(handle).VekFuncClearBypassLog(handle), VEK_SUCCESS);
    // Entry 43 (byte 3 at 0x10 + 215 + 3), entry 0 (0x13), entry 1 (0x18); byte 3 is 0x04 in each.
    EXPECT_EQ(EepromWrites(), (std::vector<std::string>{"0xEA 0x04", "0x13 0x04", "0x18 0x04"}));
    const std::vector<UINT32> commands = Commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0], 0xA0000100u);
    EXPECT_EQ(commands[1], 0x80000100u);
    // Four entries read (1, 0, 43 and the unused 42), five bytes each, then three clearing commands.
    EXPECT_EQ(commands.size(), 2u + 4u * 5u * 2u + 3u);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

// Ring addresses wrap inside the 256-byte EEPROM: with the base at 0xF0, entry 43 lies at 0x1C7, read at 0xC7 (an
// address carried into bit 16 would turn the read into a write).
TEST_P(PraxBypass, LogAddressesWrapInsideTheEeprom) {
    VEK_ADAPTER_HANDLE handle = Load(R"({"base": "0xF0", "newest": 1, "log": ["0x0004000011", "0x0004000022"]})");
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(Ops(handle).VekFuncClearBypassLog(handle), VEK_SUCCESS);
    EXPECT_EQ(EepromWrites(), (std::vector<std::string>{"0xF3 0x04", "0xF8 0x04"}));
    const std::vector<UINT32> commands = Commands();
    EXPECT_EQ(commands.size(), 2u + 3u * 5u * 2u + 2u);
    EXPECT_NE(std::find(commands.begin(), commands.end(), 0xA000C700u), commands.end());
    for (UINT32 command : commands) EXPECT_EQ(command & 0x00FE0000, 0u) << Hex(command);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

// A newest entry that is unused: nothing to clear.
TEST_P(PraxBypass, ALogWhoseNewestEntryIsUnusedIsLeftAlone) {
    VEK_ADAPTER_HANDLE handle = Load(R"({"newest": 2, "log": ["0x0004000001", "0x0004000001", "0x0000000000"]})");
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(Ops(handle).VekFuncClearBypassLog(handle), VEK_SUCCESS);
    EXPECT_EQ(EepromWrites(), std::vector<std::string>{});
    EXPECT_EQ(Commands().size(), 2u + 2u * 5u);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

// A newest index outside the ring of 44: 0xC5DA0006, nothing read or written past the status word.
TEST_P(PraxBypass, ANewestIndexOutsideTheRingIsRefused) {
    VEK_ADAPTER_HANDLE handle = Load(R"({"newest": 44, "log": ["0x0004000001"]})");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Ops(handle).VekFuncClearBypassLog(handle), VEK_CONFIGURATION_FAILED);
    EXPECT_EQ(Commands(), (std::vector<UINT32>{0xA0000100u, 0x80000100u}));
}

// Function 0 carries the controller's operations, function 1 the in-circuit programming pins of its generation.
TEST_P(PraxBypass, FunctionOneRecordsTheProgrammingPinsFunctionZeroTheOperations) {
    VEK_ADAPTER_HANDLE first = Load();
    ASSERT_NE(first, nullptr);
    VEK_ADAPTER_HANDLE second = nullptr;
    ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 3, 0, 1), nullptr, &second, 0), VEK_SUCCESS);
    const VEK_ADAPTER_STRUCTURE *zero = _VekHandleToStructurePtr(first), *one = _VekHandleToStructurePtr(second);
    EXPECT_EQ(zero->IcspInformation.IcspCapable, FALSE);
    EXPECT_NE(zero->NdiFunctions.VekFuncSetBypassMode, nullptr);
    EXPECT_NE(zero->NdiFunctions.VekFuncClearBypassLog, nullptr);
    EXPECT_EQ(one->IcspInformation.IcspCapable, TRUE);
    EXPECT_EQ(one->NdiFunctions.VekFuncSetBypassMode, nullptr);
    const VEK_ICSP_PIN_OFFSETS &pins = one->IcspInformation.IcspOffsets;
    const bool second_generation = std::string(GetParam().Model) == "m402";
    const VEK_ICSP_PIN_OFFSETS expected = second_generation ? VEK_ICSP_PIN_OFFSETS{0x20, 0x1, 0x100, 0x20, 0x80, 0x8000, 0x20, 0x40, 0x4000}
                                                            : VEK_ICSP_PIN_OFFSETS{0x20, 0x8, 0x800, 0x20, 0x2, 0x200, 0x20, 0x1, 0x100};
    EXPECT_EQ(std::memcmp(&pins, &expected, sizeof pins), 0);
}

INSTANTIATE_TEST_SUITE_P(Cards, PraxBypass, ::testing::ValuesIn(kCards),
                         [](const ::testing::TestParamInfo<BypassCard> &param) { return std::string(param.param.Model); });

// Another device of the family is neither ICSP-capable nor given the bypass operations, whatever its function.
class PraxBypassOther : public praxtest::PraxPair {};

TEST_F(PraxBypassOther, OtherDevicesHaveNoBypassOperationsOrPins) {
    LoadPair("m402", "0x4A9C", "");
    VEK_ADAPTER_HANDLE first = OpenFirst(0), second = nullptr;
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 3, 0, 1), nullptr, &second, 0), VEK_SUCCESS);
    for (VEK_ADAPTER_HANDLE handle : {first, second}) {
        const VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(handle);
        EXPECT_EQ(adapter->IcspInformation.IcspCapable, FALSE);
        EXPECT_EQ(adapter->NdiFunctions.VekFuncGetBypassMode, nullptr);
    }
    EXPECT_EQ(sim::m402_bypass(kPort0), nullptr);
}

// The shared code's exchange: a status out-argument is required, an EEPROM byte needs somewhere to go; the compare
// command's answer echoes its payload. A generation without the pins is refused.
TEST_F(PraxBypassOther, TheExchangeRefusesMissingOutputs) {
    LoadPair("m402", "0x4AAB", "");
    VEK_ADAPTER_HANDLE handle = OpenFirst(0);
    ASSERT_NE(handle, nullptr);
    struct prax_hw *hw = _VekPraxShared(_VekHandleToStructurePtr(handle));
    EXPECT_EQ(prax_bypass_rw_generic(hw, 0, nullptr), PRAX_FAIL_BAD_PARAMETER);
    EXPECT_EQ(prax_bypass_rd_eep_generic(hw, 1, nullptr), PRAX_FAIL_BAD_ARGUMENT);
    UINT32 status = 0xFFFFFFFF;
    EXPECT_EQ(prax_bypass_rw_generic(hw, 0x40000123, &status), PRAX_SUCCESS);
    EXPECT_EQ(status, 0x40000123u);
    EXPECT_TRUE(prax_bypass_valid_rd_generic(0x40000123, status));
}

TEST_F(PraxBypassOther, AGenerationWithoutThePinsIsRefused) {
    LoadPair("m404", "0x4AD0", "");
    VEK_ADAPTER_HANDLE handle = OpenFirst(0);
    ASSERT_NE(handle, nullptr);
    UINT32 status = 0xFFFFFFFF;
    EXPECT_EQ(prax_bypass_rw_generic(_VekPraxShared(_VekHandleToStructurePtr(handle)), 0, &status), PRAX_FAIL_UNSERVED_DEVICE);
    EXPECT_EQ(status, 0u);
}

}  // namespace module3_prax_bypass_test
