// Both programs end to end on a machine with the 100 Gb family's device: it is opened through module 7, listed
// with the table's name and released again; a device whose firmware does not answer is reported and skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../sim/cards/m801_image.h"
#include "../support/process.h"
#include "../support/simrun.h"

namespace e2e_module7_listing_test {

using testsupport::Lines;
using testsupport::TempDir;

namespace {

// Driver requests for DMA blocks (functions 38 and 55) and their release (39 and 56) are counted in the trace.
using testsupport::DriverRequests;

constexpr const char *kProduct = "Velok 100 Gigabit M801 Network Controller";

struct Listing {
    testsupport::ProcessResult process;
    std::vector<std::string> lines;
    std::vector<std::string> trace;
};

Listing RunListing(const char *program, const std::string &faults = "") {
    TempDir dir;
    const std::vector<uint8_t> image = sim::m801::flash_image();
    testsupport::WriteFile(dir / "flash.bin", std::string(image.begin(), image.end()));
    const std::string function = R"({"location": "0000:0b:00.0", "vendor": "C41A", "device": "0xF701", )"
                                 R"("model": "m801", "nvm": "flash.bin", "bars": [{"type": "mem64", "size": "0x2000000"}])" +
                                 (faults.empty() ? "" : ", \"faults\": {" + faults + "}") + "}";
    Listing listing;
    listing.process =
        testsupport::RunOnMachine(program, dir.path(), R"({"trace": "trace.log", "functions": [)" + function + "]}");
    listing.lines = Lines(listing.process.out);
    listing.trace = Lines(testsupport::ReadFile(dir / "trace.log"));
    // The image is left as it was: listing writes nothing.
    const std::string after = testsupport::ReadFile(dir / "flash.bin");
    EXPECT_TRUE(after == std::string(image.begin(), image.end())) << program << ": the flash image changed";
    return listing;
}


struct Case {
    const char *program;
    const char *address;  // pyrmend: Shadow RAM words 0-2; pyrswap: the station address, a slot this family lacks
};

class Module7Listing : public ::testing::TestWithParam<Case> {};

TEST_P(Module7Listing, TheDeviceIsListedAndEveryDmaBlockGivenBack) {
    const Listing listing = RunListing(GetParam().program);
    EXPECT_EQ(listing.process.exit_status, 0) << listing.process.out << listing.process.err;
    const std::string row = std::string(" 1 C41A F701 ") + GetParam().address + " " + kProduct;
    EXPECT_EQ(std::count(listing.lines.begin(), listing.lines.end(), row), 1) << listing.process.out;
    const size_t taken = DriverRequests(listing.trace, {"38", "55"});
    EXPECT_GT(taken, 0u);
    EXPECT_EQ(DriverRequests(listing.trace, {"39", "56"}), taken);
}

TEST_P(Module7Listing, ADeviceWhoseFirmwareIsSilentIsReportedAndSkipped) {
    const Listing listing = RunListing(GetParam().program, "\"firmware_stalled\": true");
    EXPECT_EQ(listing.process.exit_status, 1) << listing.process.out << listing.process.err;
    EXPECT_NE(listing.process.err.find("Cannot intialize adapter."), std::string::npos) << listing.process.err;
    EXPECT_EQ(std::count_if(listing.lines.begin(), listing.lines.end(),
                            [](const std::string &line) { return line.find(kProduct) != std::string::npos; }),
              0);
    EXPECT_EQ(DriverRequests(listing.trace, {"39", "56"}), DriverRequests(listing.trace, {"38", "55"}));
}

INSTANTIATE_TEST_SUITE_P(Programs, Module7Listing,
                         ::testing::Values(Case{VEK_SIM_PYRMEND, "42A7E5800100"}, Case{VEK_SIM_PYRSWAP, "000000000000"}),
                         [](const ::testing::TestParamInfo<Case> &param) {
                             return std::string(param.param.program == std::string(VEK_SIM_PYRMEND) ? "pyrmend"
                                                                                                     : "pyrswap");
                         });

}  // namespace

}  // namespace e2e_module7_listing_test
