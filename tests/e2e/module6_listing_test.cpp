// Both programs end to end on a switch-host-interface card: a PF that reaches the switch's flash (BAR 4, PEP 0), a
// PF that does not, and a VF. Each function is listed with the vendor, device, the table's name and its address:
// pyrswap the PEP's flash entry, else the PF's address registers or the address the PF parked for the VF; pyrmend
// the flash entry, else zeros. Nothing is written to the flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../support/process.h"
#include "../support/simrun.h"
#include "../../sim/cards/m701_image.h"
#include "module6.h"

namespace e2e_module6_listing_test {

namespace {

std::string Name(uint16_t device, uint16_t subsystem) {
    for (UINT32 i = 0; i < Global_Module6AdapterLookupTableRows; ++i) {
        const ADAPTER_NAME_LOOKUP_TABLE_ENTRY &row = Global_Module6AdapterLookupTable[i];
        if (row.Device == device && (row.SubDevice == subsystem || row.SubDevice == 0xFFFF)) return row.AdapterName;
    }
    return "";
}

std::string Machine(const std::string &flash) {
    const std::string bars = R"("bars": [{"type": "mem32", "size": "0x400000"}, {"type": "mem32", "size": "0x2000"},)"
                             R"( {"type": "mem32", "size": "0x4000000"}])";
    return std::string(R"({"functions": [)") +
           R"({"location": "0000:0b:00.0", "vendor": "C41A", "device": "F601", "subsystem_vendor": "C41A",)"
           R"( "subsystem_device": "0001", "model": "m701", "switch": "s0", "bar4": true, "pep": 0,)"
           R"( "mac": "02:00:00:00:07:01", "flash": {"image": ")" + flash + R"("}, )" + bars + "}, " +
           R"({"location": "0000:0b:00.1", "vendor": "C41A", "device": "F602", "model": "m701", "switch": "s0",)"
           R"( "pep": 1, "mac": "02:00:00:00:07:02", )" + bars + "}, " +
           R"({"location": "0000:0b:10.0", "vendor": "C41A", "device": "F60A", "model": "m701", "switch": "s0",)"
           R"( "vf": 0, "mac": "02:00:00:00:07:10", "bars": [{"type": "mem32", "size": "0x400000"}]}]})";
}

class Module6Listing : public ::testing::TestWithParam<const char *> {};

TEST_P(Module6Listing, EveryFunctionIsListedWithItsAddress) {
    const bool swap = GetParam() == std::string(VEK_SIM_PYRSWAP);
    testsupport::TempDir dir;
    const std::vector<uint8_t> image = sim::m701_flash_image(0x200000);
    testsupport::WriteFile(dir / "flash.bin", std::string(image.begin(), image.end()));
    const testsupport::ProcessResult run =
        testsupport::RunOnMachine(GetParam(), dir.path(), Machine((dir / "flash.bin").string()));
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    const std::vector<std::string> rows = {
        " 1 C41A F601 020000070100 " + Name(0xF601, 0x0001),
        std::string(" 2 C41A F602 ") + (swap ? "020000000702 " : "000000000000 ") + Name(0xF602, 0),
        std::string(" 3 C41A F60A ") + (swap ? "020000000710 " : "000000000000 ") + Name(0xF60A, 0),
    };
    for (const std::string &row : rows)
        testsupport::ExpectListedOnce(run, row);
    EXPECT_EQ(testsupport::ReadFile(dir / "flash.bin"), std::string(image.begin(), image.end()));
}

INSTANTIATE_TEST_SUITE_P(Programs, Module6Listing, ::testing::Values(VEK_SIM_PYRMEND, VEK_SIM_PYRSWAP),
                         [](const ::testing::TestParamInfo<const char *> &param) {
                             return std::string(param.param == std::string(VEK_SIM_PYRMEND) ? "pyrmend" : "pyrswap");
                         });

}  // namespace

}  // namespace e2e_module6_listing_test
