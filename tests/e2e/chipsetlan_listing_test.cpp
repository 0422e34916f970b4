// Both programs end to end on a machine of chipset LAN functions (ukb8, wdf, wdf_ytc), each with bank 1 of its
// NVM valid: each is listed with its ids, product name and the address of the valid bank, and the platform flash
// is left as it was. A function whose NVM lacks the checksum-valid flag is left so too: the programs repair no
// adapter but their target, so reading its NVM neither sets the flag nor commits a bank.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../support/process.h"
#include "../support/simrun.h"
#include "card_images.h"

namespace e2e_chipsetlan_listing_test {

using testsupport::TempDir;

namespace {

using e2e_card_images::Seal;

constexpr size_t kFlashBytes = 0x20000;  // "family128k"
constexpr size_t kBankBytes = 0x1000;    // 2048 words

struct Function {
    const char *location;
    const char *device;
    const char *generation;
    const char *flash;
    const char *mac;
    const char *product;
    bool flagged;  // the checksum-valid flag set in the image
};

const Function kFunctions[] = {
    {"0000:06:00.0", "2D53", "ukb8", "ukb8.bin", "02A1E5060000", "Velok Gigabit UKB8 LAN Connection", true},
    {"0000:07:00.0", "2D56", "wdf", "wdf.bin", "02A1E5070000", "Velok Gigabit WDF LAN Connection", true},
    {"0000:08:00.0", "2D59", "wdf_ytc", "ytc.bin", "02A1E5080000", "Velok Gigabit WDF-YTC LAN Connection", true},
    {"0000:09:00.0", "2D56", "wdf", "bare.bin", "02A1E5090000", "Velok Gigabit WDF LAN Connection", false},
    {"0000:0a:00.0", "2D90", "ukb8", "ukb8m.bin", "02A1E50A0000", "Velok Gigabit UKB8-M LAN Connection", true},
    {"0000:0b:00.0", "2D94", "wdf_ytc", "ytclp.bin", "02A1E50B0000", "Velok Gigabit WDF-YTC-LP LAN Connection", true},
    {"0000:0c:00.0", "2D96", "wdf", "tuning.bin", "02A1E50C0000", "Velok Gigabit WDF LAN Development Connection", true},
};

bool Ytc(const Function &f) { return std::string(f.generation) == "wdf_ytc"; }
size_t Region(const Function &f) { return Ytc(f) ? 0 : 0x1000; }

// The first 0x40 words of a bank (the rest erased): the address 02 A1 E5 <bus> and, in bank 0, 55 55 / in bank 1
// 00 00; signature `signature` in word 0x13; the checksum-valid flag (word 0x19 bit 6, on wdf_ytc word 3 bit 0)
// when `flagged`; checksum sealed.
std::vector<uint16_t> Words(const Function &f, int bank, uint16_t signature, bool flagged) {
    const int bus = std::stoi(std::string(f.location).substr(5, 2), nullptr, 16);
    std::vector<uint16_t> words(0x40, 0);
    words[0] = 0xA102;
    words[1] = static_cast<uint16_t>(0x00E5 | bus << 8);
    words[2] = static_cast<uint16_t>(bank == 1 ? 0 : 0x5555);
    words[0x13] = static_cast<uint16_t>(signature << 14);
    if (flagged) {
        if (Ytc(f)) words[0x03] |= 0x0001;
        else words[0x19] |= 0x0040;
    }
    Seal(words, 0x3F);
    return words;
}

void Put(std::string &bytes, size_t at, const std::vector<uint16_t> &words) {
    for (size_t i = 0; i < words.size(); ++i) {
        bytes[at + 2 * i] = static_cast<char>(words[i] & 0xFF);
        bytes[at + 2 * i + 1] = static_cast<char>(words[i] >> 8);
    }
}

// The 128 KB platform flash: bank 0 (signature 01b, another address) and bank 1 (signature 10b, the listed
// address), each sealed; the gigabit region at 4 KB (on wdf_ytc at 0).
std::string Image(const Function &f) {
    std::string bytes(kFlashBytes, '\xFF');
    Put(bytes, Region(f), Words(f, 0, 1, f.flagged));
    Put(bytes, Region(f) + kBankBytes, Words(f, 1, 2, f.flagged));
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
        const bool mend = std::string(program) == VEK_SIM_PYRMEND;
        EXPECT_NE(run.out.find(mend ? "No Quorlan devices found!" : "No Ostrand Vale devices found!"), std::string::npos)
            << run.out;
        int index = 1;
        for (const Function &f : kFunctions) {
            SCOPED_TRACE(f.flash);
            const std::string row = " " + std::to_string(index++) + " C41A " + f.device + " " + f.mac + " " + f.product;
            testsupport::ExpectListedOnce(run, row);
            // pyrswap reads the address from the receive-address registers and never reaches the NVM layer;
            // pyrmend reads it from the NVM, whose first use checks the flag and repairs nothing.
            EXPECT_TRUE(testsupport::ReadFile(dir / f.flash) == Image(f)) << "the flash was changed";
        }
    }
}

}  // namespace

}  // namespace e2e_chipsetlan_listing_test
