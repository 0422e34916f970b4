// The EEPROM image of an "m901" controller as the tests and the built-in image make it: 1024 words, the five
// sections chained from word 0, the station address and each port's PHY type and address in the software
// section, its checksum sealed. Plain data, so that tests of the programs (which do not link the simulator) use
// it too.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

struct M901Image {
    uint8_t mac[6] = {0x02, 0x48, 0x4C, 0x4E, 0x00, 0x10};
    uint8_t phy_type[2] = {4, 2};
    uint8_t phy_address[2] = {0, 1};
};

// Where the image keeps its software section.
inline constexpr uint16_t M901_SW_START = 25;

inline std::vector<uint16_t> m901_image(const M901Image &image) {
    // Each section: start, header (length in units of 4 words, extra copies) and signature. FW starts at
    // 2 × 4 + 1; FN follows RO and room for one copy each of FW, SW and MA.
    struct Section {
        uint16_t start;
        uint8_t length, copies;
        uint16_t signature;
    };
    constexpr Section kSections[] = {
        {9, 4, 0, 0x5746}, {M901_SW_START, 16, 0, 0x5753}, {89, 4, 0, 0x414D}, {105, 4, 0, 0x4F52}, {217, 4, 0, 0x464E},
    };
    std::vector<uint16_t> words(1024, 0xFFFF);
    words[0] = 0x0002;
    for (const Section &section : kSections) {
        for (unsigned k = 0; k < section.length * 4u; ++k) words[section.start + k] = 0;
        words[section.start + 1] = static_cast<uint16_t>(section.copies << 8 | section.length);
        words[section.start + 2] = section.signature;
    }
    const uint16_t sw = M901_SW_START;
    for (unsigned k = 0; k < 3; ++k) {
        words[sw + 5 + k] = static_cast<uint16_t>(image.mac[2 * k] << 8 | image.mac[2 * k + 1]);
    }
    words[sw + 12] = static_cast<uint16_t>(image.phy_type[0] << 8 | image.phy_type[1]);
    words[sw + 56] = static_cast<uint16_t>(image.phy_address[0] << 8 | image.phy_address[1]);
    uint16_t sum = 0;
    for (unsigned k = 0; k < 63; ++k) sum = static_cast<uint16_t>(sum + words[sw + k]);
    words[sw + 63] = sum;
    return words;
}

}  // namespace sim
