// Both programs end to end on a machine of the m141 family: an m141 with its flash (bank 1 the valid one), an m141
// without a flash whose station address is in its OTP records, and an m142. Each is listed with its ids, product name
// and address, and every flash part and OTP file is left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../support/process.h"
#include "../support/simrun.h"
#include "card_images.h"

namespace e2e_m141_listing_test {

namespace {

using e2e_card_images::Seal;
using e2e_card_images::ToFile;

struct Function {
    const char *location;
    const char *device;
    const char *model;
    const char *file;   // the flash part's image, or the OTP's
    bool flash;
    const char *mac;
    const char *product;
};

const Function kFunctions[] = {
    {"0000:0d:00.0", "2D5F", "m141", "m141.bin", true, "02A1E50D0000", "Velok Gigabit M141 Network Connection"},
    {"0000:0e:00.0", "2D63", "m141", "m141otp.bin", false, "02A1E50E0000",
     "Velok Gigabit M141 Flashless Network Connection"},
    {"0000:0f:00.0", "2D60", "m142", "m142otp.bin", false, "02A1E50F0000", "Velok Gigabit M142 Network Connection"},
};

uint16_t Word(const Function &f, unsigned i) {
    if (i == 0) return 0xA102;
    if (i == 1) return static_cast<uint16_t>(0x00E5 | std::stoi(std::string(f.location).substr(5, 2), nullptr, 16) << 8);
    return 0;
}

// A flash part of 2 MB: bank 0 stale, bank 1 sealed with the address and the module pointers. An OTP: the address
// in three word records.
std::string Image(const Function &f) {
    if (!f.flash) {
        std::string bytes(256, '\0');
        for (unsigned i = 0; i < 3; ++i) {
            const uint32_t record = static_cast<uint32_t>(Word(f, i)) << 16 | i << 9 | 1;
            for (unsigned b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<char>(record >> (8 * b));
        }
        return bytes;
    }
    std::vector<uint16_t> words(2048, 0);
    for (unsigned i = 0; i < 3; ++i) words[i] = Word(f, i);
    words[0x10] = 0x8010;
    words[0x12] = 0x4000;
    words[0x40] = 0x8020;
    words[0x41] = 0x0010;
    Seal(words, 0x3F);
    std::string bytes(0x200000, '\xFF');
    std::fill(bytes.begin(), bytes.begin() + 4096, '\0');
    const std::string nvm = ToFile(words);
    std::copy(nvm.begin(), nvm.end(), bytes.begin() + 4096);
    return bytes;
}

TEST(M141Listing, EveryCardIsListedWithItsAddressAndLeftAsItWas) {
    std::vector<testsupport::ListedCard> cards;
    for (const Function &f : kFunctions) {
        cards.push_back({R"({"location": ")" + std::string(f.location) + R"(", "vendor": "C41A", "device": ")" + f.device +
                             R"(", "model": ")" + f.model + R"(", "firmware": {"fwsm": "0x8002"}, )" +
                             (f.flash ? std::string(R"("flash": {"chip": "page2m", "image": ")") + f.file + "\"}"
                                      : std::string(R"("otp": ")") + f.file + "\"") +
                             "}",
                         f.file, Image(f), std::string("C41A ") + f.device + " " + f.mac + " " + f.product});
    }
    testsupport::ExpectEveryCardListedAndLeftAsItWas({VEK_SIM_PYRMEND, VEK_SIM_PYRSWAP}, cards);
}

}  // namespace

}  // namespace e2e_m141_listing_test
