// Both programs end to end on a machine of chipset LAN functions (ukb8, wdf, wdf_ytc), each with bank 1 of its
// NVM valid: each is listed with its ids, product name and the address of the valid bank, and the platform flash
// is left as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../support/process.h"
#include "../support/simrun.h"

namespace e2e_chipsetlan_listing_test {

using testsupport::TempDir;

namespace {

struct Function {
    const char *location;
    const char *device;
    const char *generation;
    const char *flash;
    const char *mac;
    const char *product;
};

const Function kFunctions[] = {
    {"0000:06:00.0", "2D53", "ukb8", "ukb8.bin", "02A1E5060000", "Velok Gigabit UKB8 LAN Connection"},
    {"0000:07:00.0", "2D56", "wdf", "wdf.bin", "02A1E5070000", "Velok Gigabit WDF LAN Connection"},
    {"0000:08:00.0", "2D59", "wdf_ytc", "ytc.bin", "02A1E5080000", "Velok Gigabit WDF-YTC LAN Connection"},
};

bool Ytc(const Function &f) { return std::string(f.generation) == "wdf_ytc"; }

// The 128 KB platform flash: bank 0 (signature 01b, another address) and bank 1 (signature 10b, the listed
// address), each sealed; the gigabit region at 4 KB (on wdf_ytc at 0).
std::string Image(const Function &f) {
    std::string bytes(0x20000, '\xFF');
    const size_t region = Ytc(f) ? 0 : 0x1000;
    const int bus = std::stoi(std::string(f.location).substr(5, 2), nullptr, 16);
    for (int bank = 0; bank < 2; ++bank) {
        std::vector<uint16_t> words(0x40, 0);
        words[0] = 0xA102;
        words[1] = static_cast<uint16_t>(0x00E5 | bus << 8);
        words[2] = static_cast<uint16_t>(bank == 1 ? 0 : 0x5555);
        words[0x13] = static_cast<uint16_t>(bank == 1 ? 0x8000 : 0x4000);
        uint16_t sum = 0;
        for (size_t i = 0; i < 0x3F; ++i) sum = static_cast<uint16_t>(sum + words[i]);
        words[0x3F] = static_cast<uint16_t>(0xBABA - sum);
        for (size_t i = 0; i < words.size(); ++i) {
            bytes[region + bank * 0x1000 + 2 * i] = static_cast<char>(words[i] & 0xFF);
            bytes[region + bank * 0x1000 + 2 * i + 1] = static_cast<char>(words[i] >> 8);
        }
    }
    return bytes;
}

TEST(ChipsetLanListing, EveryFunctionIsListedWithTheValidBanksAddress) {
    for (const char *program : {VEK_SIM_PYRMEND, VEK_SIM_PYRSWAP}) {
        SCOPED_TRACE(program);
        TempDir dir;
        std::string functions;
        for (const Function &f : kFunctions) {
            testsupport::WriteFile(dir / f.flash, Image(f));
            functions += std::string(functions.empty() ? "" : ", ") + R"({"location": ")" + f.location +
                         R"(", "vendor": "C41A", "device": ")" + f.device +
                         R"(", "model": "chipsetlan", "generation": ")" + f.generation +
                         R"(", "flash": {"chip": "family128k", "image": ")" + f.flash +
                         R"("}, "flash_region": {"base": 1, "limit": 2}, "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x1000"}]})";
        }
        const testsupport::ProcessResult run =
            testsupport::RunOnMachine(program, dir.path(), R"({"functions": [)" + functions + "]}");
        EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        int index = 1;
        for (const Function &f : kFunctions) {
            const std::string row = " " + std::to_string(index++) + " C41A " + f.device + " " + f.mac + " " + f.product;
            testsupport::ExpectListedOnce(run, row);
            EXPECT_EQ(testsupport::ReadFile(dir / f.flash), Image(f)) << f.flash;
        }
    }
}

}  // namespace

}  // namespace e2e_chipsetlan_listing_test
