// Both programs end to end on machines with module 4's controllers: a dual-port card (10 Gb and 1 Gb PHY), a
// single-port one whose subsystem no row of the table names, and a port with a blank EEPROM. Each port is listed
// with the vendor, device, the table's name and its address; nothing is repaired and no NVM word changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "../support/process.h"
#include "../support/simrun.h"
#include "../../sim/cards/m901_image.h"
#include "module4.h"

namespace e2e_module4_listing_test {

using testsupport::Lines;
using testsupport::TempDir;

namespace {

std::string Bytes(const std::vector<uint16_t> &words) {
    std::string bytes(words.size() * 2, '\0');
    for (size_t i = 0; i < words.size(); ++i) {
        bytes[2 * i] = static_cast<char>(words[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(words[i] >> 8);
    }
    return bytes;
}

const char *Name(uint16_t device, uint16_t subsystem) {
    for (UINT32 i = 0; i < Global_Module4AdapterLookupTableRows; ++i) {
        const ADAPTER_NAME_LOOKUP_TABLE_ENTRY &row = Global_Module4AdapterLookupTable[i];
        if (row.Device == device && row.SubDevice == subsystem) return row.AdapterName;
    }
    return "";
}

struct Listing {
    testsupport::ProcessResult process;
    std::vector<std::string> lines;
    std::string dual, single, blank;  // the NVM files after the run
};

Listing RunOn(const char *program, bool driverless) {
    TempDir dir;
    testsupport::WriteFile(dir / "dual.bin", Bytes(sim::m901_image({})));
    sim::M901Image cx4;
    cx4.mac[5] = 0x40;
    cx4.phy_type[0] = 1;
    testsupport::WriteFile(dir / "single.bin", Bytes(sim::m901_image(cx4)));
    testsupport::WriteFile(dir / "blank.bin", Bytes(std::vector<uint16_t>(1024, 0xFFFF)));
    auto function = [](const char *location, const char *device, const char *subsystem, const char *nvm,
                       const char *phy) {
        return std::string(R"({"location": ")") + location + R"(", "vendor": "1678", "device": ")" + device +
               R"(", "subsystem_vendor": "1678", "subsystem_device": ")" + subsystem +
               R"(", "model": "m901", "nvm": ")" + nvm + R"(", "phy": ")" + phy +
               R"(", "bars": [{"type": "mem32", "size": "0x1000"}]})";
    };
    const std::string machine =
        std::string("{") + (driverless ? R"("driver": "absent", )" : "") + R"("functions": [)" +
        function("0000:05:00.0", "4402", "0012", "dual.bin", "10g") + ", " +
        function("0000:05:00.1", "4402", "0012", "dual.bin", "1g") + ", " +
        function("0000:06:00.0", "4401", "7777", "single.bin", "cx4") + ", " +
        function("0000:07:00.0", "4401", "7777", "blank.bin", "cx4") + "]}";
    Listing run;
    // Without a driver registers are reached only through device memory mapped into the process: a driverless run
    // pins that mode (with MAP_USER_MODE=0 as well the ports cannot be opened, and each says so).
    std::map<std::string, std::string> env;
    if (driverless) env["MAP_USER_MODE"] = "1";
    run.process = testsupport::RunOnMachine(program, dir.path(), machine, env);
    run.lines = Lines(run.process.out);
    run.dual = testsupport::ReadFile(dir / "dual.bin");
    run.single = testsupport::ReadFile(dir / "single.bin");
    run.blank = testsupport::ReadFile(dir / "blank.bin");
    return run;
}

struct Case {
    const char *program;
    bool driverless;
};

class Module4Listing : public ::testing::TestWithParam<Case> {};

TEST_P(Module4Listing, EveryPortIsListedAndNothingIsWritten) {
    const Case &c = GetParam();
    const Listing run = RunOn(c.program, c.driverless);
    EXPECT_EQ(run.process.exit_status, 0) << run.process.out << run.process.err;
    // pyrswap lists the station address (the stored one, last byte plus the port), pyrmend the stored one.
    const bool station = c.program == std::string(VEK_SIM_PYRSWAP);
    // The single-port card's subsystem is in no row: the table's last row names it.
    const std::string dual = Name(0x4402, 0x0012);
    const std::string single = Global_Module4AdapterLookupTable[Global_Module4AdapterLookupTableRows - 1].AdapterName;
    const std::vector<std::string> rows = {
        " 1 1678 4402 02484C4E0010 " + dual,
        std::string(" 2 1678 4402 02484C4E001") + (station ? "1 " : "0 ") + dual,
        " 3 1678 4401 02484C4E0040 " + single,
        " 4 1678 4401 000000000000 " + single,
    };
    for (const std::string &row : rows)
        EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), row), 1) << row << "\n" << run.process.out;
    EXPECT_EQ(run.dual, Bytes(sim::m901_image({})));
    sim::M901Image cx4;
    cx4.mac[5] = 0x40;
    cx4.phy_type[0] = 1;
    EXPECT_EQ(run.single, Bytes(sim::m901_image(cx4)));
    EXPECT_EQ(run.blank, Bytes(std::vector<uint16_t>(1024, 0xFFFF)));
}

INSTANTIATE_TEST_SUITE_P(Programs, Module4Listing,
                         ::testing::Values(Case{VEK_SIM_PYRMEND, false}, Case{VEK_SIM_PYRSWAP, false},
                                           Case{VEK_SIM_PYRMEND, true}, Case{VEK_SIM_PYRSWAP, true}),
                         [](const ::testing::TestParamInfo<Case> &param) {
                             return std::string(param.param.program == std::string(VEK_SIM_PYRMEND) ? "pyrmend"
                                                                                                    : "pyrswap") +
                                    (param.param.driverless ? "Driverless" : "Driver");
                         });

}  // namespace

}  // namespace e2e_module4_listing_test
