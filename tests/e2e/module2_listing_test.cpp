// Both programs end to end on a machine of the four first 10 Gb cards (one per device id): each is opened
// through module 2, listed with the address from its EEPROM and its product name and released again, every
// mapping given back, every NVM file left as it was and the cards' access logs clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "../support/process.h"
#include "../support/simrun.h"
#include "card_images.h"

namespace e2e_module2_listing_test {


namespace {

using e2e_card_images::Seal;
using e2e_card_images::ToFile;

struct Card {
    const char *bus;
    const char *device;
    const char *subsystem;
    const char *extra;  // further keys of the function, each preceded by a comma
    const char *product;
};

const Card kCards[] = {
    {"05", "F201", "A01F", R"(, "phy": "VELOK")", "Velok 10 Gigabit M301 LR Server Adapter"},
    {"06", "F202", "7036", "", "Velok 10 Gigabit M301 SR Server Adapter"},
    {"07", "F203", "A13F", R"(, "link_partner": "plug")", "Velok 10 Gigabit M301 CX4 Server Adapter (OEM)"},
    {"08", "F204", "0001", "", "Velok 10 Gigabit M301 Dual Port Network Connection"},
};

// Words 0-2 the address 02:A7:E5:30:<bus>:01, word 10 the valid signature, word 63 the sum 0xBABA.
std::string Image(const Card &card) {
    std::vector<uint16_t> words(64);
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(0x2000 + 3 * i);
    words[0] = 0xA702;
    words[1] = 0x30E5;
    words[2] = static_cast<uint16_t>(0x0100 | std::stoi(card.bus, nullptr, 16));
    words[10] = 0x4A21;
    words[13] = static_cast<uint16_t>(std::stoi(card.device, nullptr, 16));
    Seal(words, words.size() - 1);
    return ToFile(words);
}

TEST(Module2Listing, EveryCardIsListedReleasedAndLeftAsItWas) {
    std::vector<testsupport::ListedCard> cards;
    for (const Card &card : kCards) {
        const std::string nvm = std::string("nvm") + card.bus + ".bin";
        cards.push_back({R"({"location": "0000:)" + std::string(card.bus) + R"(:00.0", "vendor": "C41A", "device": ")" +
                             card.device + R"(", "subsystem_vendor": "C41A", "subsystem_device": ")" + card.subsystem +
                             R"(", "pcie": false, "model": "m301", "nvm": ")" + nvm +
                             R"(", "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "io", "size": "0x20"}, )"
                             R"({"type": "mem32", "size": "0x80000"}])" +
                             card.extra + "}",
                         nvm, Image(card),
                         std::string("C41A ") + card.device + " 02A7E530" + card.bus + "01 " + card.product});
    }
    testsupport::ExpectEveryCardListedAndLeftAsItWas({VEK_SIM_PYRMEND, VEK_SIM_PYRSWAP}, cards, true);
}

}  // namespace

}  // namespace e2e_module2_listing_test
