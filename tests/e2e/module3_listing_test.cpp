// Both programs end to end on a machine with one card of each of the 10 Gb generations: two first-generation cards
// (silicon revisions 0 and 1, SPI EEPROM), the
// second generation's repair target (SPI EEPROM), a third-generation card (shadow RAM behind EERD), a
// fourth-generation one (shadow RAM behind the firmware's host interface) and the fourth generation's two
// system-on-chip variants, two ports each. Every port is listed
// with its ids, its product name and its address; no NVM or flash word changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../support/process.h"
#include "../support/simrun.h"
#include "../support/tablerows.h"
#include "card_images.h"
#include "module3.h"

namespace e2e_module3_listing_test {

using testsupport::Lines;
using testsupport::TempDir;

namespace {

using namespace e2e_card_images;

std::string Name(UINT16 Device, UINT16 SubVendor = VEK_ANY_ID, UINT16 SubDevice = VEK_ANY_ID) {
    return testsupport::RowName(Global_Module3AdapterLookupTable, Global_Module3AdapterLookupTableRows, 0xC41A, Device,
                                SubVendor, SubDevice);
}

// Two functions of a later-generation card on bus `Bus`, their shadow RAM in the flash file `Image`.
std::string LaterCard(const char *Bus, const char *Device, const char *Model, const char *Image) {
    std::string text;
    for (int f = 0; f < 2; ++f) {
        text += std::string(", ") + R"({"location": "0000:)" + Bus + ":00." + std::to_string(f) +
                R"(", "vendor": "0xC41A", "device": ")" + Device + R"(", "revision": "0x01", "model": ")" + Model +
                R"(", "flash": {"chip": "family128k", "image": ")" + Image +
                R"("}, "bars": [{"type": "mem32", "size": "0x80000"}]})";
    }
    return text;
}

// Two functions of a later-generation card as above, each with `Keys` (more keys of its function) added.
std::string LaterCardWith(const char *Bus, const char *Device, const char *Model, const char *Image, const std::string &Keys) {
    std::string text = LaterCard(Bus, Device, Model, Image);
    for (size_t at = text.find("}]}"); at != std::string::npos; at = text.find("}]}", at + 3 + Keys.size()))
        text.insert(at + 2, Keys);
    return text;
}

// Two functions of a first-generation card of silicon revision `Revision` on bus `Bus`, its EEPROM in `Image`.
std::string FirstCard(const char *Bus, const char *Revision, const char *Image) {
    std::string text;
    for (int f = 0; f < 2; ++f) {
        text += std::string(", ") + R"({"location": "0000:)" + Bus + ":00." + std::to_string(f) +
                R"(", "vendor": "0xC41A", "device": "0x4A80", "revision": ")" + Revision +
                R"(", "model": "m401", "nvm": ")" + Image + R"("})";
    }
    return text;
}

class Module3Listing : public ::testing::TestWithParam<const char *> {};

TEST_P(Module3Listing, EveryPortOfEachGenerationIsListedAndNothingIsWritten) {
    TempDir dir;
    const Words m402 = m402::MakeNvm(m402::VpdWords());  // a VPD already in order: nothing to repair
    const Words m403 = m403::Flash(0x52), m404 = m403::Flash(0x53), m404x = m403::Flash(0x54), m404a = m403::Flash(0x55);
    testsupport::WriteFile(dir / "nvm.bin", ToFile(m402));
    testsupport::WriteFile(dir / "m403.bin", ToFile(m403));
    testsupport::WriteFile(dir / "m404.bin", ToFile(m404));
    testsupport::WriteFile(dir / "m404x.bin", ToFile(m404x));
    testsupport::WriteFile(dir / "m404a.bin", ToFile(m404a));
    testsupport::WriteFile(dir / "m401r0.bin", ToFile(m402));
    testsupport::WriteFile(dir / "m401r1.bin", ToFile(m402));
    const std::string machine = R"({"functions": [)" + m402::Function("0000:03:00.0") + ", " +
                                m402::Function("0000:03:00.1") + LaterCard("0a", "0x4AC0", "m403", "m403.bin") +
                                LaterCard("0b", "0x4AD0", "m404", "m404.bin") +
                                LaterCard("0c", "0x4AE0", "m404x", "m404x.bin") +
                                LaterCard("0d", "0x4AF0", "m404a", "m404a.bin") +
                                FirstCard("0e", "0x00", "m401r0.bin") + FirstCard("0f", "0x01", "m401r1.bin") + "]}";
    const testsupport::ProcessResult run = testsupport::RunOnMachine(GetParam(), dir.path(), machine);
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    const std::string target = Name(0x4A9C, 0xE6B9, 0xD85B);
    const std::vector<std::string> rows = {
        " 1 C41A 4A9C 021B213C4D5A " + target,        " 2 C41A 4A9C 021B213C4D5B " + target,
        " 3 C41A 4AC0 021B219E5220 " + Name(0x4AC0), " 4 C41A 4AC0 021B219E5221 " + Name(0x4AC0),
        " 5 C41A 4AD0 021B219E5320 " + Name(0x4AD0), " 6 C41A 4AD0 021B219E5321 " + Name(0x4AD0),
        " 7 C41A 4AE0 021B219E5420 " + Name(0x4AE0), " 8 C41A 4AE0 021B219E5421 " + Name(0x4AE0),
        " 9 C41A 4AF0 021B219E5520 " + Name(0x4AF0), "10 C41A 4AF0 021B219E5521 " + Name(0x4AF0),
        "11 C41A 4A80 021B213C4D5A " + Name(0x4A80), "12 C41A 4A80 021B213C4D5B " + Name(0x4A80),
        "13 C41A 4A80 021B213C4D5A " + Name(0x4A80), "14 C41A 4A80 021B213C4D5B " + Name(0x4A80),
    };
    for (const std::string &row : rows)
        testsupport::ExpectListedOnce(run, row);
    EXPECT_EQ(FromFile(testsupport::ReadFile(dir / "nvm.bin")), m402);
    EXPECT_EQ(FromFile(testsupport::ReadFile(dir / "m403.bin")), m403);
    EXPECT_EQ(FromFile(testsupport::ReadFile(dir / "m404.bin")), m404);
    EXPECT_EQ(FromFile(testsupport::ReadFile(dir / "m404x.bin")), m404x);
    EXPECT_EQ(FromFile(testsupport::ReadFile(dir / "m404a.bin")), m404a);
    EXPECT_EQ(FromFile(testsupport::ReadFile(dir / "m401r0.bin")), m402);
    EXPECT_EQ(FromFile(testsupport::ReadFile(dir / "m401r1.bin")), m402);
}

// The SoC-a ports whose PHY the open reaches under the firmware's PHY token (the external copper PHY and the
// SGMII copper PHY on clause-22 frames) are listed when the firmware answers the first token requests busy.
TEST_P(Module3Listing, SocAPortsWhosePhyTokenIsBusyAtFirstAreListed) {
    TempDir dir;
    const Words copper = m403::Flash(0x56), sgmii = m403::Flash(0x57);
    testsupport::WriteFile(dir / "copper.bin", ToFile(copper));
    testsupport::WriteFile(dir / "sgmii.bin", ToFile(sgmii));
    const std::string busy = R"(, "faults": {"phy_token_busy": 3})";
    std::string machine = R"({"functions": [)" +
                          LaterCardWith("0c", "0x4AF3", "m404a", "copper.bin", busy).substr(2) +
                          LaterCardWith("0d", "0x4AF9", "m404a", "sgmii.bin", busy) + "]}";
    const testsupport::ProcessResult run = testsupport::RunOnMachine(GetParam(), dir.path(), machine);
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    for (const std::string &row : {" 1 C41A 4AF3 021B219E5620 " + Name(0x4AF3), " 2 C41A 4AF3 021B219E5621 " + Name(0x4AF3),
                                   " 3 C41A 4AF9 021B219E5720 " + Name(0x4AF9), " 4 C41A 4AF9 021B219E5721 " + Name(0x4AF9)})
        testsupport::ExpectListedOnce(run, row);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(FromFile(testsupport::ReadFile(dir / "copper.bin")), copper);
    EXPECT_EQ(FromFile(testsupport::ReadFile(dir / "sgmii.bin")), sgmii);
}

// The bypass cards of the second and third generations: each port listed with its ids, its product name and its
// address; the bypass controller behind function 0 is left alone.
TEST_P(Module3Listing, TheBypassCardsAreListed) {
    TempDir dir;
    const Words m402 = m402::MakeNvm(m402::VpdWords()), m403 = m403::Flash(0x58);
    testsupport::WriteFile(dir / "nvm.bin", ToFile(m402));
    testsupport::WriteFile(dir / "m403.bin", ToFile(m403));
    std::string bypass402;
    for (const char *location : {"0000:03:00.0", "0000:03:00.1"}) {
        std::string function = m402::Function(location);
        function.replace(function.find("0x4A9C"), 6, "0x4AAB");
        bypass402 += std::string(bypass402.empty() ? "" : ", ") + function;
    }
    const std::string machine = R"({"functions": [)" + bypass402 + LaterCard("0a", "0x4AC2", "m403", "m403.bin") + "]}";
    const testsupport::ProcessResult run = testsupport::RunOnMachine(GetParam(), dir.path(), machine);
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    const std::string second = Name(0x4AAB), third = Name(0x4AC2);
    EXPECT_NE(second.find("Bypass"), std::string::npos);
    EXPECT_NE(third.find("Bypass"), std::string::npos);
    for (const std::string &row : {" 1 C41A 4AAB 021B213C4D5A " + second, " 2 C41A 4AAB 021B213C4D5B " + second,
                                   " 3 C41A 4AC2 021B219E5820 " + third, " 4 C41A 4AC2 021B219E5821 " + third})
        testsupport::ExpectListedOnce(run, row);
    EXPECT_EQ(FromFile(testsupport::ReadFile(dir / "nvm.bin")), m402);
    EXPECT_EQ(FromFile(testsupport::ReadFile(dir / "m403.bin")), m403);
}

INSTANTIATE_TEST_SUITE_P(Programs, Module3Listing, ::testing::Values(VEK_SIM_PYRMEND, VEK_SIM_PYRSWAP),
                         [](const ::testing::TestParamInfo<const char *> &param) {
                             return std::string(param.param == std::string(VEK_SIM_PYRMEND) ? "pyrmend" : "pyrswap");
                         });

}  // namespace

}  // namespace e2e_module3_listing_test
