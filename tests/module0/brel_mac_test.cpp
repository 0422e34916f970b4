// Module 0's LEDs, station address, receive-address entries, VLAN filter, counters, thermal data, EEE and the
// M145's mPHY script, through the core's public calls on the simulated quad-port card ("m144").
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link.h"
#include "m144.h"
#include "module0.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"
#include "simcard.h"

namespace module0_brel_mac_test {

namespace {

constexpr UINT32 kToolFlags = 0x60000000;
// The NVM counts 16-bit words, so the file that Open writes is 2048 bytes long. Word offsets used
// by a test, such as a script at 0x300, must stay below 1024.
constexpr UINT32 kNvmWords = 1024;
constexpr const char *kPort0 = "0000:06:00.0";
constexpr UINT32 kLedctl = 0x0E00;

// Starts with every word 0xFFFF, then clears words 0 to 0x3F and sets a few of them again. Words 0
// to 2 hold the station address, low byte first: 0x1B02, 0x8A21, 0x403C give 02 1B 21 8A 3C 40,
// which the station address test expects.
std::vector<UINT16> Image() {
    std::vector<UINT16> image(kNvmWords, 0xFFFF);
    std::fill(image.begin(), image.begin() + 0x40, 0);
    image[0] = 0x1B02;
    image[1] = 0x8A21;
    image[2] = 0x403C;
    image[0x27] = 0xFFFF;  // no mPHY script
    image[0x3E] = 0xFFFF;  // no external thermal sensors
    return image;
}

// Each test calls Open to build a one-function machine, works on the returned handle, and checks
// the result through Reg (register contents) and Log (what the simulated card recorded). The log
// also holds what the open itself caused, so a test that wants only its own lines clears it first.
class Module0Mac : public ::testing::Test {
  protected:
    // Some tests call this themselves between two machines, and gtest calls it once more at the
    // end. The release therefore has to tolerate a second run with nothing opened in between.
    void TearDown() override {
        ReleaseAdaptersAndMachine(dir_);
    }

    // One function of the card at 06:00.0 with `image` as its NVM; `extra` more keys of the function.
    VEK_ADAPTER_HANDLE Open(std::vector<UINT16> image = Image(), const std::string &device = "2D7F",
                            const std::string &extra = "") {
        // The process id keeps test processes that run at the same time out of each other's
        // directory. Within one process each Open uses the same directory and overwrites nvm.bin.
        dir_ = (std::filesystem::temp_directory_path() / ("brel-mac-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        const std::string nvm = dir_ + "/nvm.bin";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before load_machine is given its path.
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
        // `extra` is pasted straight after the closing quote of the NVM path, so a non-empty value
        // must begin with a comma to keep the JSON valid.
        sim::load_machine(std::string(R"({"functions": [{"location": ")") + kPort0 + R"(", "vendor": "C41A", "device": ")" +
                          device + R"(", "model": "m144", "nvm": ")" + nvm + "\"" + extra + "}]}");
        ConnectFresh();
        VEK_ADAPTER_HANDLE handle = nullptr;
        // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a
        // value. A failed open is recorded and the handle is still returned, possibly null, which
        // is why several tests check it. The location must match kPort0.
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 6, 0, 0), nullptr, &handle, kToolFlags), VEK_SUCCESS);
        return handle;
    }

    // A failed read gives 0 but also fails the test, so an expected value of 0 can't pass by
    // accident.
    static UINT32 Reg(VEK_ADAPTER_HANDLE handle, UINT32 offset) {
        UINT32 value = 0;
        EXPECT_EQ(VekReadMacRegister32(handle, offset, &value), VEK_SUCCESS);
        return value;
    }
    // Returns the whole lines that start with `prefix`, in log order. The rfind from position 0
    // matches at the start of the line only, so "led 3" leaves out "led 2 off".
    static std::vector<std::string> Log(const std::string &prefix) {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m144_log(kPort0)) {
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        }
        return lines;
    }

    std::string dir_;
};

TEST_F(Module0Mac, TheOperationsAreStoredAndNoLongerPending) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    const VEK_NDI_FUNCTION_TABLE &table = handle->NdiFunctions;
    EXPECT_EQ(table.VekFuncToggleAdapterLed, _VekBrelToggleAdapterLed);
    EXPECT_EQ(table.VekFuncBlinkAdapterLed, _VekBrelBlinkAdapterLed);
    EXPECT_EQ(table.VekFuncReadAdapterMacAddress, _VekBrelReadAdapterMacAddress);
    EXPECT_EQ(table.VekFuncClearAdapterStatistics, _VekBrelClearAdapterStatistics);
    EXPECT_EQ(table.VekFuncSetRarEntry, _VekBrelSetRarEntry);
    EXPECT_EQ(table.VekFuncGetRarEntry, _VekBrelGetRarEntry);
    EXPECT_EQ(table.VekFuncGetNumberOfRarEntries, _VekBrelGetNumberOfRarEntries);
    EXPECT_EQ(table.VekFuncSetMacAddress, _VekBrelSetMacAddress);
    EXPECT_EQ(table.VekFuncIsVlanIdEnabled, _VekBrelIsVlanIdEnabled);
    EXPECT_EQ(table.VekFuncSetupVlanFiltering, _VekBrelSetupVlanFiltering);
    EXPECT_EQ(table.VekFuncSetEeeSupport, _VekBrelSetEeeSupport);
    EXPECT_EQ(table.VekFuncReadThermalData, _VekM144ReadThermalData);
    EXPECT_EQ(table.VekFuncGetEeeStatus, nullptr);  // type 67 only
    EXPECT_EQ(table.VekFuncSetMphyGbeMode, nullptr);

    UINT32 count = 0;
    // The pending list isn't tied to a handle, so the names below include operations whose slot is
    // null on this device, such as _VekBrelGetEeeStatus.
    const BREL_PENDING_SLOT *pending = _VekBrelPendingSlots(&count);
    for (const char *function :
         {"_VekBrelToggleAdapterLed", "_VekBrelBlinkAdapterLed", "_VekBrelReadAdapterMacAddress",
          "_VekBrelClearAdapterStatistics", "_VekBrelSetRarEntry", "_VekBrelGetRarEntry",
          "_VekBrelGetNumberOfRarEntries", "_VekBrelSetMacAddress", "_VekBrelIsVlanIdEnabled",
          "_VekBrelSetupVlanFiltering", "_VekBrelSetEeeSupport", "_VekBrelGetEeeStatus", "_VekM144ReadThermalData",
          "_VekBrelWriteMphyRegister32", "_VekBrelSetMphyGbeMode", "_VekBrelSetPromiscuousMode",
          "_VekBrelSetStoreBadPacket", "_VekBrelGetNoOfVmdqPoolsSupported",
          "_VekBrelSetHwMacAddressPacketClassification"}) {
        // Names are compared as text. A misspelled name in the list above would pass unnoticed, so
        // a renamed function must be renamed there too.
        EXPECT_TRUE(std::none_of(pending, pending + count,
                                 [&](const BREL_PENDING_SLOT &slot) { return std::string(slot.Function) == function; }))
            << function;
    }
}

// An adapter that never blinked has no identification images yet: the first toggle computes them from the NVM.
TEST_F(Module0Mac, LedToggleUsesTheIdentificationImagesOfTheNvmWord) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_EQ(VekToggleAdapterLed(handle, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, kLedctl), 0x0E0F8302u);  // word 4 = 0xFFFF: the images of 0x8911
    ASSERT_EQ(VekToggleAdapterLed(handle, FALSE), VEK_SUCCESS);
    // Only the top byte changes between the two toggles, 0x0E for on and 0x0F for off. It belongs
    // to LED 3. The byte below it, LED 2's, stays 0x0F, so the second toggle logs nothing for LED
    // 2.
    EXPECT_EQ(Reg(handle, kLedctl), 0x0F0F8302u);
    EXPECT_EQ(Log("led"), (std::vector<std::string>{"led 2 off", "led 3 on", "led 3 off"}));
}

TEST_F(Module0Mac, LedBlinksForTheGivenTimeAndIsPutBack) {
    VEK_ADAPTER_HANDLE handle = Open();
    const uint64_t started = sim::now_ns();
    ASSERT_EQ(VekBlinkAdapterLed(handle, 2, 250), VEK_SUCCESS);
    // The duration is in seconds: 2 must take at least 2,000,000,000 ns on the simulator's clock.
    EXPECT_GE(sim::now_ns() - started, 2'000'000'000u);
    // The top byte is back at 0x07, which the log shows as "led 3 mode 0x7". The blink must
    // restore the whole register, not just switch the LED off.
    EXPECT_EQ(Reg(handle, kLedctl), 0x07068302u);
    EXPECT_EQ(Log("led 3"), (std::vector<std::string>{"led 3 off", "led 3 blinking", "led 3 mode 0x7"}));

    // No blinking without a duration or an interval, and the register as it was.
    sim::m144_clear_log(kPort0);
    // The log was cleared first because the successful blink above left a "led 3 blinking" line
    // that would break the last check.
    EXPECT_EQ(VekBlinkAdapterLed(handle, 1, 0), 1u);
    EXPECT_EQ(Reg(handle, kLedctl), 0x07068302u);
    EXPECT_EQ(Log("led 3 blinking"), std::vector<std::string>{});
}

TEST_F(Module0Mac, StationAddressFromReceiveAddressZero) {
    VEK_ADAPTER_HANDLE handle = Open();
    UINT8 address[6] = {};
    ASSERT_EQ(VekReadAdapterMacAddress(handle, address), VEK_SUCCESS);
    const UINT8 expected[6] = {0x02, 0x1B, 0x21, 0x8A, 0x3C, 0x40};
    EXPECT_TRUE(std::equal(std::begin(address), std::end(address), std::begin(expected)));
    const zuvo_hw *hw = _VekBrelHw(handle);
    // Reading the address also fills the shared hardware structure, both the current and the
    // permanent address.
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), hw->mac.addr));
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), hw->mac.perm_addr));
}

TEST_F(Module0Mac, ReceiveAddressEntriesWithinTheCountOnly) {
    VEK_ADAPTER_HANDLE handle = Open();
    EXPECT_EQ(VekGetNumberOfRarEntries(handle), 32u);
    UINT8 address[6] = {0x02, 0x7E, 0x57, 0x24, 0x68, 0x14};
    ASSERT_EQ(VekSetRarEntry(handle, address, 20), VEK_SUCCESS);
    // Entries from 16 on lie at 0x54E0 + 8 * (index - 16), so entry 20 is at 0x5500. The low
    // register takes the first four bytes, lowest first: 02 7E 57 24 becomes 0x24577E02. The high
    // register takes 68 14 as 0x1468 plus the valid bit 31.
    EXPECT_EQ(Reg(handle, 0x5500), 0x24577E02u);
    EXPECT_EQ(Reg(handle, 0x5504), 0x80001468u);
    UINT8 read[6] = {};
    // Starts at a value the call must overwrite, so the 0 checked below really comes from the
    // entry.
    UINT64 pool = 7;
    BOOLEAN valid = FALSE;
    ASSERT_EQ(VekGetRarEntry(handle, 20, read, &pool, &valid), VEK_SUCCESS);
    EXPECT_TRUE(std::equal(std::begin(read), std::end(read), std::begin(address)));
    EXPECT_EQ(pool, 0u);
    EXPECT_TRUE(valid);

    // Entry 52 would be the register pair of VLAN filter words 0 and 1: refused, nothing written.
    EXPECT_EQ(VekSetRarEntry(handle, address, 52), 1u);
    EXPECT_EQ(Reg(handle, 0x5600), 0u);
    EXPECT_EQ(Reg(handle, 0x5604), 0u);
    // 32 is the first index past the end, since the valid ones run from 0 to 31.
    EXPECT_EQ(VekGetRarEntry(handle, 32, read, nullptr, nullptr), 1u);

    // This call has a lower limit than VekSetRarEntry: 23 is accepted and 24 refused, although the
    // card has 32 entries. Entry 23 is at 0x54E0 + 8 * 7.
    EXPECT_EQ(VekSetMacAddress(handle, 24, address), 1u);
    ASSERT_EQ(VekSetMacAddress(handle, 23, address), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x54E0 + 8 * 7), 0x24577E02u);
}

TEST_F(Module0Mac, VlanFilterPassesAllButTwoRanges) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_EQ(VekSetupVlanFiltering(handle, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x0000) & 0x40000000, 0x40000000u);
    // The ids test the borders of 32-bit filter words. 31/32 and 63/64 enclose word 1, which is
    // off at both ends. 4064 to 4095 belong to word 127, where 4064 (bit 0) and 4094 (bit 30) are
    // off while 4065 and 4095 are on.
    const struct {
        UINT32 id;
        BOOLEAN enabled;
    } cases[] = {{0, TRUE}, {31, TRUE}, {32, FALSE}, {63, FALSE}, {64, TRUE}, {100, TRUE},
                 {4064, FALSE}, {4065, TRUE}, {4094, FALSE}, {4095, TRUE}};
    for (const auto &c : cases) EXPECT_EQ(VekIsVlanIdEnabled(handle, c.id), c.enabled) << c.id;
    ASSERT_EQ(VekSetupVlanFiltering(handle, FALSE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x0000) & 0x40000000, 0u);
    // With filtering off, the query answers FALSE for the ids that passed before as well.
    for (const auto &c : cases) EXPECT_FALSE(VekIsVlanIdEnabled(handle, c.id)) << c.id;
}

TEST_F(Module0Mac, PromiscuityAndBadFramesInReceiveControl) {
    VEK_ADAPTER_HANDLE handle = Open();
    // The mode is a bit set: 1 gives 0x0008, 2 gives 0x0010, 4 gives 0x8000, and 7 their sum
    // 0x8018. Starting with 7 proves that later modes clear the bits they don't ask for. Ending
    // with 0 leaves the register empty for the bad-packet checks, which compare all of it.
    const struct {
        UINT32 mode, rctl;
    } cases[] = {{7, 0x8018}, {1, 0x0008}, {2, 0x0010}, {4, 0x8000}, {0, 0x0000}};
    for (const auto &c : cases) {
        ASSERT_EQ(VekSetPromiscuousMode(handle, static_cast<VEK_PROMISCUOUS_MODE>(c.mode)), VEK_SUCCESS);
        EXPECT_EQ(Reg(handle, 0x0100), c.rctl) << c.mode;
    }
    ASSERT_EQ(VekSetStoreBadPacket(handle, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x0100), 0x4u);
    ASSERT_EQ(VekSetStoreBadPacket(handle, FALSE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x0100), 0u);
}

// Eight pools on the M144: entry i gets pool bit i mod 8 and the valid bit.
TEST_F(Module0Mac, VmdqClassificationGivesEachEntryItsPool) {
    VEK_ADAPTER_HANDLE handle = Open();
    UINT32 pools = 0, queues = 0;
    BOOLEAN contiguous = FALSE;
    ASSERT_EQ(VekGetNoOfVmdqPoolsSupported(handle, &pools, &queues, &contiguous), VEK_SUCCESS);
    EXPECT_EQ(pools, 8u);
    EXPECT_EQ(queues, 1u);
    EXPECT_TRUE(contiguous);
    ASSERT_EQ(VekSetHwMacAddressPacketClassification(handle, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x5818) & 7, 3u);
    // The pool bits start at bit 18 of the high register. Entry 9 gets pool 9 mod 8 = 1, so bit
    // 19. Entry 31, the last, is number 15 of the second block and gets pool 7, so bit 25.
    EXPECT_EQ(Reg(handle, 0x5400 + 8 * 9 + 4), 0x80000000u | 1u << 19);
    EXPECT_EQ(Reg(handle, 0x54E0 + 8 * 15 + 4), 0x80000000u | 1u << 25);
    UINT8 address[6] = {};
    UINT64 pool = 0;
    ASSERT_EQ(VekGetRarEntry(handle, 9, address, &pool, nullptr), VEK_SUCCESS);
    // The pool comes back as a number, not as a mask: pool 1 reads 1, where a mask would be 2.
    EXPECT_EQ(pool, 1u);
    ASSERT_EQ(VekSetHwMacAddressPacketClassification(handle, FALSE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x5818) & 7, 0u);
}

TEST_F(Module0Mac, ClearingTheStatisticsZeroesTheModuleCounters) {
    VEK_ADAPTER_HANDLE handle = Open();
    VEK_ZUVO_INTERFACE *record = _VekBrelInterface(handle);
    // The structure is treated as a flat array of 64-bit counters, which holds only while all its
    // fields are UINT64. Filling it with 7 first makes sure the zeros come from the call.
    UINT64 *counters = reinterpret_cast<UINT64 *>(&record->HwStats);
    constexpr size_t kCounters = sizeof record->HwStats / sizeof(UINT64);
    std::fill(counters, counters + kCounters, 7);
    ASSERT_EQ(VekClearAdapterStatistics(handle), VEK_SUCCESS);
    EXPECT_TRUE(std::all_of(counters, counters + kCounters, [](UINT64 counter) { return counter == 0; }));
}

TEST_F(Module0Mac, ThermalDataOfTheInternalSensor) {
    VEK_ADAPTER_HANDLE handle = Open();
    VEK_THERMAL_DATA data{};
    ASSERT_EQ(VekReadThermalData(handle, &data), VEK_SUCCESS);
    EXPECT_EQ(data.Sensor[0].Temp, 48);
    EXPECT_EQ(VekReadThermalData(handle, nullptr), 1u);
}

TEST_F(Module0Mac, EeeSupportSwitchesTheAdvertisementAndLowPowerIdle) {
    VEK_ADAPTER_HANDLE handle = Open();
    // Off comes first and on second, so both directions have to change the bits. Note that
    // eee_disable is the inverse of the argument.
    ASSERT_EQ(VekSetEeeSupport(handle, FALSE), VEK_SUCCESS);
    EXPECT_TRUE(_VekBrelHw(handle)->dev_spec._m115.eee_disable);
    EXPECT_EQ(Reg(handle, 0x0E38) & 0xC, 0u);
    EXPECT_EQ(Reg(handle, 0x0E30) & 0x70000, 0u);
    ASSERT_EQ(VekSetEeeSupport(handle, TRUE), VEK_SUCCESS);
    EXPECT_FALSE(_VekBrelHw(handle)->dev_spec._m115.eee_disable);
    EXPECT_EQ(Reg(handle, 0x0E38) & 0xC, 0xCu);
    EXPECT_EQ(Reg(handle, 0x0E30) & 0x70000, 0x70000u);
    BOOLEAN status = FALSE;
    // The slot for this operation is null on the default device, as the first test checks, and the
    // call reports that instead of failing.
    EXPECT_EQ(VekGetEeeStatus(handle, &status), VEK_NOT_IMPLEMENTED);  // the M145's operation
}

// The M145's EEE status is the PHY's MMD register 0x3C of device 7; a failed PHY access answers 1.
TEST_F(Module0Mac, EeeStatusOfTheM145ComesFromThePhy) {
    VEK_ADAPTER_HANDLE handle = Open(Image(), "2D5E");
    ASSERT_EQ(handle->NdiFunctions.VekFuncGetEeeStatus, _VekBrelGetEeeStatus);
    sim::m144_clear_log(kPort0);
    BOOLEAN status = FALSE;
    ASSERT_EQ(VekGetEeeStatus(handle, &status), VEK_SUCCESS);
    // This is the indirect access through PHY registers 13 and 14: select device 7, write the
    // register number 0x3C, switch to data mode with 0x4007, then put register 13 back to 0. The
    // data itself is read, so it doesn't show among the writes.
    EXPECT_EQ(Log("mdic write"), (std::vector<std::string>{"mdic write phy 1 reg 13 0x0007", "mdic write phy 1 reg 14 0x003C",
                                                          "mdic write phy 1 reg 13 0x4007", "mdic write phy 1 reg 13 0x0000"}));
    EXPECT_EQ(Log("violation"), std::vector<std::string>{});
    TearDown();

    // The open must succeed despite the fault, because Open checks it. Only the status query is
    // expected to fail.
    handle = Open(Image(), "2D5E", R"(, "faults": {"mdic_error": 0})");
    EXPECT_EQ(VekGetEeeStatus(handle, &status), 1u);
}

// The M145's external PHY is reached on its page 0. The open reads the dual-media PHY's mode on page 2; the PHY
// script of the open and the EEE set-up each select page 18 for a moment. Afterwards, also when the access on that
// page failed, the PHY is back on page 0, where every later access of the port expects it.
TEST_F(Module0Mac, TheM145PhyIsBackOnPageZeroAfterAnotherPage) {
    auto media = [](const char *phy_id) {
        return std::string(R"(, "media": {"profile": "sgmii_mdio", "phy_id": ")") + phy_id + "\"}";
    };
    // The MDI commands of a port without the fault, in order: the page 18 selects are those of the script (the
    // first) and of the EEE set-up (the last).
    VEK_ADAPTER_HANDLE handle = Open(Image(), "2D5E", media("0x01410DD0"));
    ASSERT_EQ(VekSetEeeSupport(handle, TRUE), VEK_SUCCESS);
    const std::vector<std::string> commands = Log("mdic ");
    const std::string select = "mdic write phy 1 reg 22 0x0012";
    const auto script = std::find(commands.begin(), commands.end(), select);
    // Searches from the end. For a reverse iterator, base() points one past the element found, so
    // eee.base() - 1 is the select itself. The check against `script` proves that there are two
    // separate selects.
    const auto eee = std::find(commands.rbegin(), commands.rend(), select);
    ASSERT_NE(script, commands.end());
    ASSERT_NE(eee.base() - 1, script);
    TearDown();

    struct Case {
        const char *Name, *PhyId;
        size_t FailingCommand;  // counted from 1: the one after the page select; 0 none
        VEK_STATUS Eee;
    };
    // The failing commands are computed from the fault-free run, so they hold only while both runs
    // issue the same commands up to that point. A select at index 4 is command 5, and the one to
    // fail is 6: index + 2 for `script`, and base() (index 5) + 1 for `eee`.
    const Case cases[] = {
        {"dual-media mode", "0x01410C90", 0, VEK_SUCCESS},
        {"PHY script of the open", "0x01410DD0", static_cast<size_t>(script - commands.begin()) + 2,
         VEK_CONFIGURATION_FAILED},
        {"EEE set-up", "0x01410DD0", static_cast<size_t>(eee.base() - commands.begin()) + 1, VEK_CONFIGURATION_FAILED},
    };
    for (const Case &c : cases) {
        const std::string fault =
            c.FailingCommand != 0 ? R"(, "faults": {"mdic_error": )" + std::to_string(c.FailingCommand) + "}" : "";
        handle = Open(Image(), "2D5E", media(c.PhyId) + fault);
        ASSERT_NE(handle, nullptr) << c.Name;
        // The port identifies its PHY on the first call that needs it.
        EXPECT_EQ(VekSetEeeSupport(handle, TRUE), c.Eee) << c.Name;
        // Register 22 is the page select. The start value 0xFFFF can't be mistaken for page 0.
        UINT16 page = 0xFFFF, id = 0;
        ASSERT_EQ(VekReadPhyRegister16(handle, 22, &page), VEK_SUCCESS) << c.Name;
        EXPECT_EQ(page, 0u) << c.Name;
        // Register 2 holds the upper half of the PHY id, 0x0141 for both ids used here, so one
        // expected value serves all the cases.
        ASSERT_EQ(VekReadPhyRegister16(handle, 2, &id), VEK_SUCCESS) << c.Name;
        EXPECT_EQ(id, 0x0141u) << c.Name;
        TearDown();
    }
}

// Opening an M145 runs the NVM's mPHY script: address records (type 9) each followed by their data (type 900).
TEST_F(Module0Mac, TheM145RunsItsMphyScriptWhenOpened) {
    std::vector<UINT16> image = Image();
    const UINT16 p = 0x300;
    image[0x27] = p;
    // Each record is a type and two words. Data has its low word first, so 0x0001, 0xCAFE is
    // written as 0xCAFE0001. The address 0xC010 is followed by a record of type 5 instead of data
    // and must cause no write. The 0x5000 beside the last address must not show in the address
    // written, which is 0x0000.
    const UINT16 records[][3] = {{9, 0x0123, 0x0000}, {900, 0x0001, 0xCAFE}, {9, 0xC010, 0x0000},
                                 {5, 0x1111, 0x1111}, {9, 0x0000, 0x5000}, {900, 0x0002, 0x0000}};
    // The first word of the script is its length in words, 3 for each of 6 records, so 18. The
    // records start two words after `p`, and the word between keeps its 0xFFFF.
    image[p] = 3 * 6;
    for (UINT16 r = 0; r < 6; ++r)
        for (UINT16 w = 0; w < 3; ++w) image[p + 2 + 3 * r + w] = records[r][w];
    VEK_ADAPTER_HANDLE handle = Open(image, "2D5E");
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(handle->IsSocDevice);
    const std::vector<std::string> expected{"mphy write 0x0123 0xCAFE0001", "mphy write 0x0000 0x00000002"};
    EXPECT_EQ(Log("mphy"), expected);
    EXPECT_EQ(Log("violation"), std::vector<std::string>{});

    sim::m144_clear_log(kPort0);
    // Setting GbE mode runs the same script again, so it must produce exactly the writes of the
    // open.
    ASSERT_EQ(VekSetMphyGbeMode(handle), VEK_SUCCESS);
    EXPECT_EQ(Log("mphy"), expected);
    ASSERT_EQ(VekWriteMphyRegister32(handle, 0x0042, 0x7357, FALSE), VEK_SUCCESS);
    EXPECT_EQ(Log("mphy").back(), "mphy write 0x0042 0x00007357");

    // Taking the adapter out of loopback puts its mPHY back in GbE mode.
    sim::m144_clear_log(kPort0);
    VEK_LINK_SETTINGS settings{};
    // The current settings are read first so that the reset changes nothing but the loopback mode.
    // The result of the reset is ignored, as only the mPHY writes matter here.
    ASSERT_EQ(VekGetLinkSettings(handle, &settings), VEK_SUCCESS);
    settings.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    (void)VekResetLink(handle, &settings, nullptr);
    EXPECT_EQ(Log("mphy"), expected);
}

}  // namespace

}  // namespace module0_brel_mac_test
