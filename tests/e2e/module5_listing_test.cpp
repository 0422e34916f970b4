// Both programs end to end on machines with a two-function 40 Gb card: each function is opened through module 5,
// listed with its product name and released again; a card whose firmware does not answer is reported and skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../support/process.h"
#include "../support/simrun.h"
#include "card_images.h"

namespace e2e_module5_listing_test {

using testsupport::Lines;
using testsupport::TempDir;

namespace {

// Driver requests for DMA blocks (functions 38 and 55) and their release (39 and 56) are counted in the trace.
using testsupport::DriverRequests;

using e2e_card_images::m502::ShadowRam;

struct Listing {
    testsupport::ProcessResult process;
    std::vector<std::string> lines;
    std::vector<std::string> trace;
};

struct Card {
    const char *model;
    const char *device;
    const char *product;
};

Listing RunListing(const char *program, const Card &card, const std::string &faults = "",
                   const std::string &top = "", const std::string &binding = "") {
    TempDir dir;
    testsupport::WriteFile(dir / "nvm.bin", ShadowRam());
    std::string functions;
    for (int f = 0; f < 2; ++f) {
        functions += std::string(f ? ", " : "") + R"({"location": "0000:0a:00.)" + std::to_string(f) +
                     R"(", "vendor": "C41A", "device": ")" + card.device + R"(", "model": ")" + card.model +
                     R"(", "nvm": "nvm.bin", "bars": [{"type": "mem32", "size": "0x800000"}, )"
                     R"({"type": "mem32", "size": "0x8000"}])" +
                     (faults.empty() ? "" : ", \"faults\": {" + faults + "}") +
                     (binding.empty() ? "" : ", " + binding + std::to_string(f) + "\"") + "}";
    }
    Listing listing;
    listing.process = testsupport::RunOnMachine(program, dir.path(),
                                                "{" + top + R"("trace": "trace.log", "functions": [)" + functions + "]}");
    listing.lines = Lines(listing.process.out);
    listing.trace = Lines(testsupport::ReadFile(dir / "trace.log"));
    return listing;
}

size_t Count(const std::vector<std::string> &lines, const std::string &line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}


struct Case {
    const char *program;
    Card card;
};

constexpr Card kFirstGeneration{"m502", "0x5C28", "Velok 40 Gigabit M502 QSFP+ Network Connection (5C28)"};
constexpr Card kSecondGeneration{"m503", "0x5D41", "Velok 40 Gigabit M503 QSFP+ Network Connection"};

class Module5Listing : public ::testing::TestWithParam<Case> {};

TEST_P(Module5Listing, EachFunctionIsListedAndEveryDmaBlockGivenBack) {
    const Case &c = GetParam();
    const Listing listing = RunListing(c.program, c.card);
    EXPECT_EQ(listing.process.exit_status, 0) << listing.process.out << listing.process.err;
    // Each function with its own LAN address from the shadow RAM (pyrswap: as the firmware reads it).
    for (int f = 0; f < 2; ++f) {
        const std::string row = " " + std::to_string(f + 1) + " C41A " + (c.card.device + 2) + " 02A7E540001" +
                                std::to_string(f) + " " + c.card.product;
        EXPECT_EQ(Count(listing.lines, row), 1u) << listing.process.out;
    }
    EXPECT_EQ(listing.process.err.find("Cannot intialize adapter."), std::string::npos);
    const size_t taken = DriverRequests(listing.trace, {"38", "55"});
    EXPECT_GT(taken, 0u);
    EXPECT_EQ(DriverRequests(listing.trace, {"39", "56"}), taken);
}

TEST_P(Module5Listing, OlderFirmwareListsTheShadowRamAddressAndAnInvalidOneIsReported) {
    const Case &c = GetParam();
    Listing listing = RunListing(c.program, c.card, "\"fw_version\": \"4.0\"");
    EXPECT_EQ(listing.process.exit_status, 0) << listing.process.out << listing.process.err;
    EXPECT_EQ(Count(listing.lines, std::string(" 1 C41A ") + (c.card.device + 2) + " 02A7E5400010 " + c.card.product),
              1u)
        << listing.process.out;
    // The firmware says the LAN address is not valid: the station-address read fails, the NVM read does not.
    listing = RunListing(c.program, c.card, "\"no_lan_mac\": true");
    EXPECT_EQ(listing.process.exit_status, 0) << listing.process.out << listing.process.err;
    const bool station = c.program == std::string(VEK_SIM_PYRSWAP);
    EXPECT_EQ(Count(listing.lines, std::string(" 1 C41A ") + (c.card.device + 2) +
                                       (station ? " 000000000000 " : " 02A7E5400010 ") + c.card.product),
              1u)
        << listing.process.out;
}

// Driverless with the operating system's driver bound: the first generation's shadow RAM is read through its
// registers, the second generation's admin-queue commands go through the driver to the firmware; both programs
// list each function's address.
TEST(Module5ListingDriverless, EachGenerationListsItsAddress) {
    for (const Card &card : {kFirstGeneration, kSecondGeneration}) {
        for (const char *program : {VEK_SIM_PYRMEND, VEK_SIM_PYRSWAP}) {
            SCOPED_TRACE(std::string(program) + " " + card.model);
            const Listing listing = RunListing(program, card, "", R"("driver": "absent", )",
                                               R"("os_driver": "ostra", "netdev": "eth)");
            EXPECT_EQ(listing.process.exit_status, 0) << listing.process.out << listing.process.err;
            for (int f = 0; f < 2; ++f) {
                const std::string row = " " + std::to_string(f + 1) + " C41A " + (card.device + 2) +
                                        " 02A7E540001" + std::to_string(f) + " " + card.product;
                EXPECT_EQ(Count(listing.lines, row), 1u) << listing.process.out;
            }
        }
    }
}

// Cards with an external PHY (the Cortina kind's PHY EEPROM on the second generation, the Aquantia kind's PHY flash on
// the first) are listed by both programs like the others.
TEST(Module5ListingExternalPhy, BothProgramsListTheCards) {
    constexpr Card kCortinaPhy{"m503", "0x5D45", "Velok 40 Gigabit M503 SFP+ Network Connection (5D45)"};
    constexpr Card kAquantiaPhy{"m502", "0x5C2A", "Velok 40 Gigabit M502 KR4 Backplane Connection (5C2A)"};
    for (const Card &card : {kCortinaPhy, kAquantiaPhy}) {
        for (const char *program : {VEK_SIM_PYRMEND, VEK_SIM_PYRSWAP}) {
            SCOPED_TRACE(std::string(program) + " " + card.device);
            const Listing listing = RunListing(program, card);
            EXPECT_EQ(listing.process.exit_status, 0) << listing.process.out << listing.process.err;
            for (int f = 0; f < 2; ++f) {
                const std::string row = " " + std::to_string(f + 1) + " C41A " + (card.device + 2) +
                                        " 02A7E540001" + std::to_string(f) + " " + card.product;
                EXPECT_EQ(Count(listing.lines, row), 1u) << listing.process.out;
            }
            EXPECT_EQ(DriverRequests(listing.trace, {"39", "56"}), DriverRequests(listing.trace, {"38", "55"}));
        }
    }
}

TEST_P(Module5Listing, ACardWhoseFirmwareIsSilentIsReportedAndSkipped) {
    const Case &c = GetParam();
    const Listing listing = RunListing(c.program, c.card, "\"firmware_stalled\": true");
    // A supported adapter that could not be opened: the run fails.
    EXPECT_EQ(listing.process.exit_status, 1) << listing.process.out << listing.process.err;
    size_t reported = 0;
    for (size_t at = listing.process.err.find("Cannot intialize adapter."); at != std::string::npos;
         at = listing.process.err.find("Cannot intialize adapter.", at + 1))
        ++reported;
    EXPECT_EQ(reported, 2u) << listing.process.err;
    EXPECT_EQ(std::count_if(listing.lines.begin(), listing.lines.end(),
                            [&](const std::string &line) { return line.find(c.card.product) != std::string::npos; }),
              0);
    EXPECT_EQ(DriverRequests(listing.trace, {"39", "56"}), DriverRequests(listing.trace, {"38", "55"}));
}


INSTANTIATE_TEST_SUITE_P(Programs, Module5Listing,
                         ::testing::Values(Case{VEK_SIM_PYRMEND, kFirstGeneration},
                                           Case{VEK_SIM_PYRSWAP, kFirstGeneration},
                                           Case{VEK_SIM_PYRMEND, kSecondGeneration},
                                           Case{VEK_SIM_PYRSWAP, kSecondGeneration}),
                         [](const ::testing::TestParamInfo<Case> &param) {
                             return std::string(param.param.program == std::string(VEK_SIM_PYRMEND) ? "pyrmend"
                                                                                                     : "pyrswap") +
                                    "_" + param.param.card.model;
                         });

}  // namespace

}  // namespace e2e_module5_listing_test
