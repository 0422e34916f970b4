// Both programs end to end on a machine of four fast-ethernet cards (64 and 256 words, a chipset-integrated
// controller, the fiber variant, the alternate PHY): each is opened through module 1, listed with its address
// and product name and released again, every mapping given back, every NVM file left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "../support/process.h"
#include "../support/simrun.h"
#include "card_images.h"

namespace e2e_module1_listing_test {


namespace {

using e2e_card_images::Seal;
using e2e_card_images::ToFile;

struct Card {
    const char *bus;
    const char *device;
    const char *revision;
    const char *subsystem_vendor;
    const char *subsystem;
    size_t words;
    const char *extra;  // further keys of the function, each preceded by a comma
    const char *product;
};

const Card kCards[] = {
    {"05", "F101", "0x08", "C41A", "0001", 64, "", "Velok Fast Ethernet M201 Desktop Adapter (rev 8)"},
    {"06", "F122", "0x02", "C41A", "0002", 256, R"(, "flash": {"chip": "toggle128k"})",
     "Velok Fast Ethernet M250 Network Connection (UKB5)"},
    {"07", "F102", "0x09", "C41A", "2120", 64, R"(, "link_partner": {"abilities": "0x0F"})",
     "Velok Fast Ethernet M202 Server Adapter"},
    {"08", "F104", "0x0C", "E6B9", "0105", 256, R"(, "media": {"profile": "copper", "phy_id": "0x03C60210"})",
     "Velok Fast Ethernet M204 Desktop Adapter (OEM)"},
};

// Words 0-2 the address 02:A7:E5:20:<bus>:01; a sealed pattern after them.
std::string Image(const Card &card) {
    std::vector<uint16_t> words(card.words);
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(0x3000 + 5 * i);
    words[0] = 0xA702;
    words[1] = 0x20E5;
    words[2] = static_cast<uint16_t>(0x0100 | std::stoi(card.bus, nullptr, 16));
    Seal(words, words.size() - 1);
    return ToFile(words);
}

TEST(Module1Listing, EveryCardIsListedReleasedAndLeftAsItWas) {
    std::vector<testsupport::ListedCard> cards;
    for (const Card &card : kCards) {
        const std::string nvm = std::string("nvm") + card.bus + ".bin";
        cards.push_back({R"({"location": "0000:)" + std::string(card.bus) + R"(:00.0", "vendor": "C41A", "device": ")" +
                             card.device + R"(", "revision": ")" + card.revision + R"(", "subsystem_vendor": ")" +
                             card.subsystem_vendor + R"(", "subsystem_device": ")" + card.subsystem +
                             R"(", "model": "m202", "nvm": ")" + nvm +
                             R"(", "bars": [{"type": "mem32", "size": "0x1000"}, {"type": "io", "size": "0x20"}, )"
                             R"({"type": "mem32", "size": "0x20000"}])" +
                             card.extra + "}",
                         nvm, Image(card),
                         std::string("C41A ") + card.device + " 02A7E520" + card.bus + "01 " + card.product});
    }
    testsupport::ExpectEveryCardListedAndLeftAsItWas({VEK_SIM_PYRMEND, VEK_SIM_PYRSWAP}, cards, true);
}

}  // namespace

}  // namespace e2e_module1_listing_test
