// PCI Express: enumeration of segment 0, saved configurations, bridges and hot-plug slots on the simulated
// machine's slots, through the kernel driver and in driverless mode (sysfs).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pci.h"
#include "pci_i.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekdevice.h"
#include "vekos.h"

namespace unit_pciexp_test {

namespace {

constexpr const char *kDriverLog = "/var/log/oxjlinux.log";
constexpr unsigned kPcie = 0xA0;                          // the PCI Express capability of every function
constexpr unsigned kDeviceControl = kPcie + 0x08, kSlotControl = kPcie + 0x18, kSlotStatus = kPcie + 0x1A;

// Root port 00:1c.0 has slot 7 (power controller and indicator) with a two-function endpoint behind it;
// root port 00:1d.0 has a hot-plug slot without power controller or indicator, with a switch behind it
// (01:00.0 up, 02:01.0 down) and an endpoint on bus 4; root port 00:1e.0's slot is empty; 05:00.0 has no
// bridge above it.
std::string Machine(const std::string &slot7_extra = "") {
    auto bridge = [](const char *location, const char *device, int secondary, const std::string &slot) {
        return std::string(R"({"location": ")") + location + R"(", "vendor": "7357", "device": ")" + device +
               R"(", "class": "0x060400", "bars": [], "secondary_bus": )" + std::to_string(secondary) +
               (slot.empty() ? "" : R"(, "slot": )" + slot) + "}";
    };
    auto endpoint = [](const char *location, const char *device) {
        return std::string(R"({"location": ")") + location + R"(", "vendor": "7357", "device": ")" + device +
               R"(", "model": "selftest", "bars": [{"type": "mem32", "size": "0x1000"}]})";
    };
    return R"({"functions": [)" + bridge("0000:00:1c.0", "2468", 3, R"({"number": 7)" + slot7_extra + "}") + "," +
           bridge("0000:00:1d.0", "2469", 1, R"({"number": 9, "power_controller": false, "power_indicator": false})") +
           "," + bridge("0000:00:1e.0", "246B", 6, R"({"number": 11, "card_present": false})") + "," +
           bridge("0000:01:00.0", "246A", 2, "") + "," + bridge("0000:02:01.0", "246C", 4, "") + "," +
           endpoint("0000:03:00.0", "1357") + "," + endpoint("0000:03:00.1", "1357") + "," +
           endpoint("0000:04:00.0", "1358") + "," + endpoint("0000:05:00.0", "1359") + "," +
           endpoint("0000:06:00.0", "135A") + "]}";
}

VEK_DEVICE_LOCATION At(const char *text) {
    unsigned segment = 0, bus = 0, device = 0, function = 0;
    std::sscanf(text, "%x:%x:%x.%x", &segment, &bus, &device, &function);
    return _VekMakePciLocation(segment, bus, device, function);
}

// The address of a location that lives until the end of the statement.
const VEK_DEVICE_LOCATION *Ref(const VEK_DEVICE_LOCATION &location) { return &location; }

std::string Text(const VEK_DEVICE_LOCATION &location) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", location.Pci.Segment, location.Pci.Bus,
                  location.Pci.Device, location.Pci.Function);
    return text;
}

class PciExpress : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { Load(Machine()); }
    void TearDown() override {
        VekEnableDebugPrint(0);
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        _VekClearPciTables();
        sim::load_default_machine();
    }
    // Loads a machine and connects as the parameter says: TRUE driverless, FALSE through the driver.
    void Load(const std::string &machine) {
        Global_VekDeviceFileDescriptor = -1;
        Global_XjDriverLessMode = FALSE;
        _VekClearPciTables();
        sim::load_machine(machine);
        if (GetParam()) {
            Global_XjDriverLessMode = TRUE;
        } else {
            ASSERT_EQ(VekConnectToDriver(), VEK_SUCCESS);
        }
    }
    static std::string Log() { return sim::file_exists(kDriverLog) ? sim::file_contents(kDriverLog) : ""; }
    // The debug lines the library wrote that contain `text`, in order.
    static std::vector<std::string> LogLines(const std::string &text) {
        std::vector<std::string> lines;
        const std::string log = Log();
        for (size_t at = 0; at < log.size();) {
            size_t end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            std::string line = log.substr(at, end - at);
            if (line.find(text) != std::string::npos) lines.push_back(line.substr(line.find(text)));
            at = end + 1;
        }
        return lines;
    }
    // The events of a slot log ("<ms> event" lines) and the virtual milliseconds from `start_ms` to each.
    struct SlotEvents {
        std::vector<std::string> events;
        std::vector<uint64_t> at;
    };
    static SlotEvents SlotLog(const char *bridge, uint64_t start_ms) {
        SlotEvents log;
        for (const std::string &line : sim::slot_log(bridge)) {
            unsigned long long ms = 0;
            int used = 0;
            std::sscanf(line.c_str(), "%llu %n", &ms, &used);
            log.events.push_back(line.substr(static_cast<size_t>(used)));
            log.at.push_back(ms - start_ms);
        }
        return log;
    }
    // A wait of `ms` took at least that long, and not much more (driverless waits poll the clock).
    static void ExpectWait(uint64_t from, uint64_t to, uint64_t ms) {
        EXPECT_GE(to - from, ms);
        EXPECT_LT(to - from, ms + ms / 4 + 10);
    }
    static uint64_t NowMs() { return sim::now_ns() / 1'000'000; }
};

INSTANTIATE_TEST_SUITE_P(Modes, PciExpress, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &mode) { return mode.param ? "Sysfs" : "Driver"; });

// ---- Enumeration -------------------------------------------------------------------------------------------

TEST_P(PciExpress, ScanListsSegment0FunctionsAndPassesBackTheCount) {
    EXPECT_EQ(VekScanPciExBus(nullptr, nullptr), VEK_INVALID_PARAMETER);
    UINT32 count = 0;
    ASSERT_EQ(VekScanPciExBus(nullptr, &count), VEK_NOT_ENOUGH_SPACE);
    // The empty slot's function is not there.
    const std::vector<std::string> expected = {"0000:00:1c.0", "0000:00:1d.0", "0000:00:1e.0", "0000:01:00.0",
                                               "0000:02:01.0", "0000:03:00.0", "0000:03:00.1", "0000:04:00.0",
                                               "0000:05:00.0"};
    ASSERT_EQ(count, expected.size());
    std::vector<VEK_DEVICE_LOCATION> list(count + 3);
    count = static_cast<UINT32>(list.size());
    ASSERT_EQ(VekScanPciExBus(list.data(), &count), VEK_SUCCESS);
    ASSERT_EQ(count, expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(Text(list[i]), expected[i]);
    // A list with less room is filled as far as it goes.
    count = 4;
    ASSERT_EQ(VekScanPciExBus(list.data(), &count), VEK_SUCCESS);
    EXPECT_EQ(count, 4u);
}

// ---- Slot power cycle ----------------------------------------------------------------------------------------

TEST_P(PciExpress, PowerCycleRemovesAndRestoresBothFunctionsOfTheEndpoint) {
    const char *const functions[] = {"0000:03:00.0", "0000:03:00.1"};
    for (const char *function : functions) {
        ASSERT_EQ(VekWritePciExConfig16(At(function), kDeviceControl, 0x2830), VEK_SUCCESS);
    }
    struct Saved {
        uint32_t bar, command, device_control;
    } before[2];
    for (int i = 0; i < 2; ++i) {
        before[i] = {sim::config_read(functions[i], 0x10), sim::config_read(functions[i], 0x04, 2),
                     sim::config_read(functions[i], kDeviceControl, 2)};
        ASSERT_NE(before[i].bar, 0u);
        ASSERT_NE(before[i].command & 0x2, 0u);
    }
    const uint64_t start = NowMs();
    ASSERT_EQ(VekPowerOffSlot(At("0000:03:00.0"), TRUE), VEK_SUCCESS);
    for (const char *function : functions) EXPECT_EQ(sim::config_read(function, 0), 0xFFFFFFFFu) << function;
    EXPECT_EQ(Global_SavedDeviceLocationMaxIndex, 1u);
    EXPECT_EQ(sim::config_read("0000:00:1c.0", kSlotControl, 2) & 0x20, 0u);  // hot-plug interrupt disabled

    ASSERT_EQ(VekPowerOnSlot(At("0000:03:00.0"), TRUE), VEK_SUCCESS);
    EXPECT_EQ(Global_SavedDeviceLocationMaxIndex, 0u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(sim::config_read(functions[i], 0x10), before[i].bar) << functions[i];
        EXPECT_EQ(sim::config_read(functions[i], 0x04, 2), before[i].command) << functions[i];
        EXPECT_EQ(sim::config_read(functions[i], kDeviceControl, 2), before[i].device_control) << functions[i];
    }
    // The link went down and up: the event stays for the hot-plug driver, nobody cleared it on the way.
    EXPECT_NE(sim::config_read("0000:00:1c.0", kSlotStatus, 2) & 0x100, 0u);
    // Power-off after the interrupt was disabled (500 ms) and the power-on 200 ms after the check.
    const SlotEvents log = SlotLog("0000:00:1c.0", start);
    ASSERT_EQ(log.events, (std::vector<std::string>{"power off", "power on"}));
    ExpectWait(0, log.at[0], 500);
    ExpectWait(log.at[0], log.at[1], 200);
}

TEST_P(PciExpress, RestoreWritesTheLastSavedFirstWithOneSecondBetween) {
    Load(Machine());
    // The switch's bridges are saved on the way up to the hot-plug slot of 00:1d.0, which has no power
    // controller: the power-off fails after saving, and the list is emptied.
    EXPECT_EQ(VekPowerOffSlot(At("0000:04:00.0"), TRUE), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(Global_SavedDeviceLocationMaxIndex, 0u);
    EXPECT_EQ(sim::config_read("0000:00:1d.0", kSlotControl, 2) & 0x20, 0u);  // interrupt disabled first

    // Saved by hand as a walk would: the endpoint, then the two bridges above it.
    for (const char *location : {"0000:04:00.0", "0000:02:01.0", "0000:01:00.0"}) {
        ASSERT_EQ(_VekStoreConfigSpace(At(location)), VEK_SUCCESS) << location;
        Global_SavedDeviceLocations[Global_SavedDeviceLocationMaxIndex++] = At(location);
    }
    VekEnableDebugPrint(0x400000);
    const uint64_t start = sim::now_ns();
    ASSERT_EQ(VekPowerOnSlot(At("0000:04:00.0"), TRUE), VEK_SUCCESS);
    EXPECT_GE(sim::now_ns() - start, 4'000'000'000ull);  // 1 s for the power, 1 s after each of three restores
    EXPECT_EQ(Global_SavedDeviceLocationMaxIndex, 0u);
    EXPECT_EQ(LogLines("Restoring configuration space"),
              (std::vector<std::string>{"Restoring configuration space of vendor 0x7357, device 0x246A",
                                        "Restoring configuration space of vendor 0x7357, device 0x246C",
                                        "Restoring configuration space of vendor 0x7357, device 0x1358"}));
}

TEST_P(PciExpress, StuckPowerControlFailsThePowerOffAndKeepsNothingSaved) {
    Load(Machine(R"(, "power_control_stuck": true)"));
    EXPECT_EQ(VekPowerOffSlot(At("0000:03:00.0"), TRUE), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(Global_SavedDeviceLocationMaxIndex, 0u);
    EXPECT_EQ(sim::config_read("0000:03:00.0", 0), 0x13577357u);  // still powered
    EXPECT_TRUE(sim::slot_log("0000:00:1c.0").empty());
}

TEST_P(PciExpress, FlashSlotLedsBlinksThenRestoresTheIndicator) {
    const uint64_t start = NowMs();
    ASSERT_EQ(VekFlashSlotLeds(Ref(At("0000:03:00.0"))), VEK_SUCCESS);
    const SlotEvents log = SlotLog("0000:00:1c.0", start);
    ASSERT_EQ(log.events, (std::vector<std::string>{"power indicator blink", "power indicator on"}));
    ExpectWait(log.at[0], log.at[1], 10000);
    // Found off, left off.
    ASSERT_EQ(VekWritePciExConfig16(At("0000:00:1c.0"), kSlotControl,
                                    static_cast<UINT16>((sim::config_read("0000:00:1c.0", kSlotControl, 2) & ~0x300u) | 0x300)),
              VEK_SUCCESS);
    ASSERT_EQ(VekFlashSlotLeds(Ref(At("0000:03:00.0"))), VEK_SUCCESS);
    EXPECT_EQ(sim::slot_log("0000:00:1c.0").back().substr(sim::slot_log("0000:00:1c.0").back().find(' ') + 1),
              "power indicator off");
    // The bridge of bus 4 has no slot, so no indicator.
    EXPECT_EQ(VekFlashSlotLeds(Ref(At("0000:04:00.0"))), VEK_NOT_IMPLEMENTED);
}

// ---- Slot facts ----------------------------------------------------------------------------------------------------

TEST_P(PciExpress, SlotFactsFollowTheMachine) {
    EXPECT_TRUE(VekIsCardPresent(Ref(At("0000:03:00.0"))));
    const VEK_DEVICE_LOCATION empty = At("0000:06:00.0");
    EXPECT_FALSE(VekIsCardPresent(&empty));
    EXPECT_FALSE(VekIsCardPresent(nullptr));

    const VEK_DEVICE_LOCATION endpoint = At("0000:03:00.0"), lone = At("0000:05:00.0"), root = At("0000:00:1c.0");
    EXPECT_EQ(VekGetPhysicalSlotNumber(&endpoint), 7u);
    EXPECT_EQ(VekGetPhysicalSlotNumber(&empty), 11u);
    EXPECT_EQ(VekGetPhysicalSlotNumber(&lone), 0xFFFFFFFFu);

    VEK_DEVICE_LOCATION bridge{};
    EXPECT_TRUE(VekIsHotplugCapable(&endpoint, &bridge));
    EXPECT_EQ(Text(bridge), "0000:00:1c.0");
    const VEK_DEVICE_LOCATION behind_switch = At("0000:04:00.0");
    EXPECT_TRUE(VekIsHotplugCapable(&behind_switch, &bridge));  // the slot two bridges up
    EXPECT_EQ(Text(bridge), "0000:00:1d.0");
    EXPECT_FALSE(VekIsHotplugCapable(&root, nullptr));
    EXPECT_FALSE(VekIsHotplugCapable(&lone, nullptr));
}

// A bridge whose secondary bus is its own bus is its own parent: the walks up stop after 256 levels.
TEST_P(PciExpress, ABridgeThatIsItsOwnParentEndsTheWalkUp) {
    Load(R"({"functions": [{"location": "0000:08:00.0", "vendor": "7357", "device": "2468", "class": "0x060400",
             "bars": [], "secondary_bus": 8},
            {"location": "0000:08:01.0", "vendor": "7357", "device": "1357", "model": "selftest",
             "bars": [{"type": "mem32", "size": "0x1000"}]}]})");
    const VEK_DEVICE_LOCATION endpoint = At("0000:08:01.0");
    VEK_DEVICE_LOCATION parent{};
    ASSERT_EQ(VekGetPciExpParentBridge(&endpoint, &parent), VEK_SUCCESS);
    EXPECT_EQ(Text(parent), "0000:08:00.0");
    VEK_DEVICE_LOCATION bridge{};
    VEK_PCI_EXP_CAP_REG_SET set{};
    UINT32 offset = 0;
    EXPECT_EQ(FindHotPlugDevice(&endpoint, &bridge, &set, &offset, FALSE), VEK_NOT_VALID_PCI_SLOT);
    EXPECT_EQ(Global_SavedDeviceLocationMaxIndex, 0u);
    EXPECT_FALSE(VekIsHotplugCapable(&endpoint, &bridge));
    // Storing on the way up runs out of entries long before the bound, and keeps nothing.
    EXPECT_NE(FindHotPlugDevice(&endpoint, &bridge, &set, &offset, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Global_SavedDeviceLocationMaxIndex, 0u);
}

TEST_P(PciExpress, DeviceWithoutBridgeAboveHasNoParentAndNoSlot) {
    const VEK_DEVICE_LOCATION lone = At("0000:05:00.0");
    VEK_DEVICE_LOCATION parent = At("0000:00:1c.0");
    EXPECT_EQ(VekGetPciExpParentBridge(&lone, &parent), VEK_NOT_VALID_PCI_SLOT);
    EXPECT_EQ(Text(parent), "0000:00:1c.0");  // untouched
    EXPECT_EQ(VekGetPciExpParentBridge(&lone, nullptr), VEK_INVALID_PARAMETER);
    Global_SavedDeviceLocationMaxIndex = 0;
    EXPECT_EQ(VekPowerOffSlot(lone, TRUE), VEK_NOT_VALID_PCI_SLOT);
    EXPECT_EQ(Global_SavedDeviceLocationMaxIndex, 0u);
    UINT8 bridge[2] = {};
    EXPECT_EQ(VekFindVirtualBridgeAssociatedWithTheSlot(&lone, bridge), VEK_NOT_VALID_PCI_SLOT);

    const VEK_DEVICE_LOCATION endpoint = At("0000:04:00.0");
    ASSERT_EQ(VekGetPciExpParentBridge(&endpoint, &parent), VEK_SUCCESS);
    EXPECT_EQ(Text(parent), "0000:02:01.0");
    ASSERT_EQ(VekFindVirtualBridgeAssociatedWithTheSlot(&endpoint, bridge), VEK_SUCCESS);
    EXPECT_EQ(bridge[0], 2);
    EXPECT_EQ(bridge[1], 0x01);
}

TEST_P(PciExpress, PayloadAlignmentWritesOnlyTheControlWord) {
    // The root port allows 256-byte payloads, the endpoint 128; the port's status has error events pending.
    sim::config_poke("0000:00:1c.0", kDeviceControl, 0x2830, 2);
    sim::config_poke("0000:00:1c.0", kPcie + 0x0A, 0x000F, 2);
    sim::config_poke("0000:03:00.0", kDeviceControl, 0x2810, 2);
    ASSERT_EQ(_VekInitializePciExConfig(Ref(At("0000:03:00.0"))), VEK_SUCCESS);
    EXPECT_EQ(sim::config_read("0000:00:1c.0", kDeviceControl, 2), 0x2810u);
    EXPECT_EQ(sim::config_read("0000:00:1c.0", kPcie + 0x0A, 2), 0x000Fu);
    EXPECT_EQ(sim::config_read("0000:03:00.0", kDeviceControl, 2), 0x2810u);
}

// ---- Saved configurations -----------------------------------------------------------------------------------

TEST_P(PciExpress, StoreComparesTheWholeLocationAndHandlesTheSpaceAFunctionHas) {
    Load(R"({"functions": [
        {"location": "0000:07:00.0", "vendor": "7357", "device": "0001", "bars": [{"type": "mem32", "size": "0x1000"}]},
        {"location": "0001:07:00.0", "vendor": "7357", "device": "0002", "bars": [{"type": "mem32", "size": "0x1000"}]},
        {"location": "0000:08:00.0", "vendor": "7357", "device": "0003", "pcie": false,
         "bars": [{"type": "mem32", "size": "0x1000"}]}]})");
    for (const char *location : {"0000:07:00.0", "0001:07:00.0", "0000:08:00.0"}) {
        ASSERT_EQ(_VekStoreConfigSpace(At(location)), VEK_SUCCESS) << location;
    }
    BOOLEAN is_new = TRUE;
    EXPECT_EQ(_VekFindStorageForConfigSpace(At("0001:07:00.0"), &is_new), 1);
    EXPECT_FALSE(is_new);
    EXPECT_EQ(Global_PciExpConfigStoreBytes[2], 256u);
    // Change each, restore each: every function gets its own bytes back.
    for (const char *location : {"0000:07:00.0", "0001:07:00.0", "0000:08:00.0"}) {
        sim::config_write(location, 0x3C, 0x55, 1);
        ASSERT_EQ(_VekRestoreConfigSpace(At(location)), VEK_SUCCESS) << location;
        EXPECT_EQ(sim::config_read(location, 0x3C, 1), 11u) << location;
    }
    EXPECT_EQ(_VekRestoreConfigSpace(At("0000:09:00.0")), VEK_ADAPTER_HANDLE_IS_INVALID);
}

TEST_P(PciExpress, StoreRefusesA33rdEntryAndReportsTheFirstFailure) {
    // 31 entries of other devices and one of function 1: function 0 finds no room, function 1 its entry.
    for (UINT32 i = 0; i < VEK_PCI_EXP_CONFIG_STORE_SIZE - 1; ++i) {
        Global_PciExpConfigStore[i].Location = _VekMakePciLocation(0, 0x40 + i, 0, 0);
        Global_PciExpConfigStore[i].ConfigSpace[0] = 0x12347357;
    }
    Global_PciExpConfigStore[31].Location = At("0000:03:00.1");
    Global_PciExpConfigStore[31].ConfigSpace[0] = 0x13577357;
    BOOLEAN is_new = FALSE;
    EXPECT_EQ(_VekFindStorageForConfigSpace(At("0000:05:00.0"), &is_new), -1);
    EXPECT_EQ(_VekStoreConfigSpace(At("0000:05:00.0")), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(_VekStoreConfigSpace(At("0000:03:00.1")), VEK_NOT_ENOUGH_SPACE);
    // The saved-location list holds 32.
    Global_SavedDeviceLocationMaxIndex = VEK_SAVED_DEVICE_LOCATIONS_SIZE;
    std::memset(static_cast<void *>(Global_PciExpConfigStore), 0, sizeof Global_PciExpConfigStore);
    EXPECT_EQ(VekPowerOffSlot(At("0000:03:00.0"), TRUE), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(Global_SavedDeviceLocationMaxIndex, 0u);
    EXPECT_EQ(sim::config_read("0000:03:00.0", 0), 0x13577357u);  // nothing was powered off
}

}  // namespace

}  // namespace unit_pciexp_test
