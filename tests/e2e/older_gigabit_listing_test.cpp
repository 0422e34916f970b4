// Both programs end to end on a machine of the older discrete gigabit cards: an m101 pair, an m106 rev 3 fibre
// port, an m103 of the first silicon, an m109 copper port, an m105 fibre port on PCI-X, an m102 with a Microwire
// EEPROM and an m108 with an SPI EEPROM. Each is listed with its ids, product name and the address the family
// derives (the m101 family's second function: bit 0 of the last byte flipped), and every NVM is left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../support/process.h"
#include "../support/simrun.h"
#include "card_images.h"

namespace e2e_older_gigabit_listing_test {


namespace {

using e2e_card_images::Seal;
using e2e_card_images::ToFile;

struct Function {
    const char *location;
    const char *device;
    const char *model;
    const char *nvm;
    size_t words;
    const char *extra;  // further keys, each preceded by a comma
    const char *mac;
    const char *product;
};

constexpr const char *kIo = R"(, "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "io", "size": "0x20"}])";

const Function kFunctions[] = {
    {"0000:11:00.0", "2D44", "m101", "m101.bin", 256, "", "02A1E5110000", "Velok Gigabit M101 Adapter"},
    {"0000:11:00.1", "2D44", "m101", "m101.bin", 256, "", "02A1E5110001", "Velok Gigabit M101 Adapter"},
    {"0000:12:00.0", "2DAA", "m101", "m106.bin", 64, R"(, "variant": "m106_rev3", "media": "fiber")", "02A1E5120000",
     "Velok Gigabit M106 Quad Port Fiber Server Adapter"},
    {"0000:13:00.0", "2D41", "m103", "m103.bin", 64, R"(, "revision": "0x02", "media": "fiber")", "02A1E5130000",
     "Velok Gigabit M103 Adapter"},
    {"0000:14:00.0", "2D42", "m109", "m109.bin", 64, "", "02A1E5140000", "Velok Gigabit M109 Adapter"},
    {"0000:15:00.0", "2DB2", "m109", "m105.bin", 64, R"(, "variant": "m105", "media": "fiber", "pcie": false)",
     "02A1E5150000", "Velok Gigabit M105 Fiber Adapter"},
    {"0000:16:00.0", "2D49", "m102", "m102.bin", 256, "", "02A1E5160000", "Velok Gigabit M102 Adapter"},
    {"0000:17:00.0", "2D4B", "m102", "m108.bin", 512, R"(, "variant": "m108")", "02A1E5170000",
     "Velok Gigabit M108 Adapter"},
};

// Address 02:A1:E5:<bus>:00:00, words 0x00-0x3F sealed; an SPI part's word 0x12 gives its size (bits 12:10 = 2).
std::string Image(const Function &f) {
    std::vector<uint16_t> words(f.words, 0xFFFF);
    std::fill(words.begin(), words.begin() + 0x40, 0);
    words[0] = 0xA102;
    words[1] = static_cast<uint16_t>(0x00E5 | std::stoi(std::string(f.location).substr(5, 2), nullptr, 16) << 8);
    if (f.words > 256) words[0x12] = 0x0800;
    Seal(words, 0x3F);
    return ToFile(words);
}

TEST(OlderGigabitListing, EveryCardIsListedWithItsAddressAndLeftAsItWas) {
    std::vector<testsupport::ListedCard> cards;
    for (const Function &f : kFunctions) {
        cards.push_back({R"({"location": ")" + std::string(f.location) + R"(", "vendor": "C41A", "device": ")" + f.device +
                             R"(", "model": ")" + f.model + R"(", "nvm": ")" + f.nvm + "\"" + kIo + f.extra + "}",
                         f.nvm, Image(f), std::string("C41A ") + f.device + " " + f.mac + " " + f.product});
    }
    testsupport::ExpectEveryCardListedAndLeftAsItWas({VEK_SIM_PYRMEND, VEK_SIM_PYRSWAP}, cards);
}

}  // namespace

}  // namespace e2e_older_gigabit_listing_test
