// The switch-host-interface back end on faulty simulated cards: each fault fails the test that is there to find
// it, with that test's code, and the register test names the register. Each run is a process of its own
// (support/diag_table_row.cpp) on a machine with one F601 that reaches the switch's flash.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../../sim/cards/m701_image.h"
#include "process.h"

namespace diag_vadre_faults_test {

namespace {

struct Case {
    const char *Name;
    const char *Faults;  // the function's "faults"
    bool BadPointer;     // the flash's bank-in-use pointer names bank B while bank A is in use
    unsigned Id;
    unsigned Status;
    const char *Output;  // a line the run prints, or empty
};

std::string Function(const Case &C, const std::string &Flash) {
    return std::string(R"({"functions": [{"location": "0000:0b:00.0", "vendor": "C41A", "device": "F601",)"
                       R"( "model": "m701", "switch": "s0", "bar4": true, "mac": "02:00:00:00:07:01",)"
                       R"( "flash": {"image": ")") + Flash + R"("}, "faults": {)" + C.Faults +
           R"(}, "bars": [{"type": "mem32", "size": "0x400000"}, {"type": "mem32", "size": "0x2000"},)"
           R"( {"type": "mem32", "size": "0x4000000"}]}]})";
}

class VadreFaults : public ::testing::TestWithParam<Case> {};

TEST_P(VadreFaults, TheTestThatLooksForTheFaultFails) {
    const Case &c = GetParam();
    testsupport::TempDir dir;
    std::vector<uint8_t> flash = sim::m701_flash_image(0x200000);
    if (c.BadPointer) flash[1] = 0x02;  // bytes 1-3: 0x020000, bank B, while byte 11 names bank A
    testsupport::WriteFile(dir / "flash.bin", std::string(flash.begin(), flash.end()));
    testsupport::WriteFile(dir / "machine.json", Function(c, (dir / "flash.bin").string()));
    const testsupport::ProcessResult run =
        testsupport::Run(DIAG_TABLE_ROW, {"run", std::to_string(c.Id), "10000"},
                         {{"VEK_SIM_MACHINE", (dir / "machine.json").string()}, {"XJ_DEBUG_LOG", "0x00900000"}},
                         dir.path());
    ASSERT_EQ(run.exit_status, 0) << run.err;
    std::ostringstream expected;
    expected << "run " << c.Id << " 0x" << std::hex << std::uppercase << c.Status;
    EXPECT_NE(run.out.find(expected.str()), std::string::npos) << run.out;
    if (*c.Output != '\0') {
        EXPECT_NE((run.out + run.err).find(c.Output), std::string::npos) << run.out << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    M701, VadreFaults,
    ::testing::Values(Case{"StuckBit", R"("stuck_bit": {"offset": 131076, "bits": 1})", false, 3, 0xC5DB8001, ""},
                      Case{"NoMessage", R"("msix_no_message": 5)", false, 44, 0xC5DB8002, ""},
                      Case{"MaskedDelivers", R"("msix_masked_delivers": true)", false, 44, 0xC5DB8002, ""},
                      Case{"BankPointer", "", true, 63, 0xC5DB8015, ""},
                      Case{"RxBadChecksum", R"("rx_bad_checksum": true)", false, 21, 0x45DB701A, ""}),
    [](const ::testing::TestParamInfo<Case> &Info) { return std::string(Info.param.Name); });

}  // namespace

}  // namespace diag_vadre_faults_test
