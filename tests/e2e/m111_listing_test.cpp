// Both programs end to end on a machine of the m111 family's and the m130lan's cards: an m111, an m112 pair, an m113
// with an EEPROM, an m113 and an m114 with their NVM in flash, an m130lan pair and its serdes port. Each is listed
// with its ids, product name and the address of its NVM, and every NVM (EEPROM image or flash part) is left as it
// was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../support/process.h"
#include "../support/simrun.h"
#include "card_images.h"

namespace e2e_m111_listing_test {


namespace {

using e2e_card_images::Seal;
using e2e_card_images::ToFile;

struct Function {
    const char *location;
    const char *device;
    const char *model;
    const char *nvm;    // the image; a flash part's image when `extra` names the flash
    const char *extra;  // further keys, each preceded by a comma
    const char *mac;
    const char *product;
};

const Function kFunctions[] = {
    {"0000:07:00.0", "2D4D", "m111", "m111.bin", "", "02A1E5070000", "Velok Gigabit M111 Server Adapter"},
    {"0000:08:00.0", "2D4E", "m111", "m112.bin", R"(, "variant": "m112")", "02A1E5080000",
     "Velok Gigabit M112 Server Adapter"},
    {"0000:08:00.1", "2D4E", "m111", "m112.bin", R"(, "variant": "m112")", "02A1E5080001",
     "Velok Gigabit M112 Server Adapter"},
    {"0000:09:00.0", "2D4F", "m111", "m113e.bin", R"(, "variant": "m113")", "02A1E5090000",
     "Velok Gigabit M113 Network Connection"},
    {"0000:0a:00.0", "2D4F", "m111", "m113f.bin", R"(, "variant": "m113", "flash": {"chip": "legacy64k", "image": "m113f.bin"})",
     "02A1E50A0000", "Velok Gigabit M113 Network Connection"},
    {"0000:0b:00.0", "2D50", "m111", "m114f.bin", R"(, "variant": "m114", "flash": {"chip": "legacy64k", "image": "m114f.bin"})",
     "02A1E50B0000", "Velok Gigabit M114 Network Connection"},
    {"0000:0c:00.0", "2D52", "m130lan", "m130.bin", "", "02A1E50C0000", "Velok Gigabit M130 LAN Network Connection"},
    {"0000:0c:00.1", "2D52", "m130lan", "m130.bin", "", "02A1E50C0001", "Velok Gigabit M130 LAN Network Connection"},
    {"0000:0c:00.2", "2DA7", "m130lan", "m130.bin", R"(, "media": "serdes")", "02A1E50C0000",
     "Velok Gigabit M130 LAN SerDes Connection"},
};

bool Flash(const Function &f) { return std::string(f.extra).find("flash") != std::string::npos; }

// Address 02:A1:E5:<bus>:00:00, word 0x23 marked as checksum-fixed, words 0x00-0x3F sealed; a flash part's image
// is the 64 KB part with the NVM in its first 4 KB.
std::string Image(const Function &f) {
    std::vector<uint16_t> words(Flash(f) ? 2048 : 256, 0xFFFF);
    std::fill(words.begin(), words.begin() + 0x40, 0);
    words[0] = 0xA102;
    words[1] = static_cast<uint16_t>(0x00E5 | std::stoi(std::string(f.location).substr(5, 2), nullptr, 16) << 8);
    words[2] = 0;
    words[0x11] = 0x00C7;  // device erase
    words[0x23] = 0x8000;
    Seal(words, 0x3F);
    std::string bytes = ToFile(words);
    if (Flash(f)) bytes.resize(0x10000, '\xFF');
    return bytes;
}

TEST(M111Listing, EveryCardIsListedWithItsAddressAndLeftAsItWas) {
    std::vector<testsupport::ListedCard> cards;
    for (const Function &f : kFunctions) {
        cards.push_back({R"({"location": ")" + std::string(f.location) + R"(", "vendor": "C41A", "device": ")" + f.device +
                             R"(", "model": ")" + f.model + "\"" +
                             (Flash(f) ? std::string() : std::string(R"(, "nvm": ")") + f.nvm + "\"") + f.extra + "}",
                         f.nvm, Image(f), std::string("C41A ") + f.device + " " + f.mac + " " + f.product});
    }
    testsupport::ExpectEveryCardListedAndLeftAsItWas({VEK_SIM_PYRMEND, VEK_SIM_PYRSWAP}, cards);
}

}  // namespace

}  // namespace e2e_m111_listing_test
