// NVM images of simulated gigabit cards as the tests give them: the station address 02:A1:E5:07:00:00, sealed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "nvm_seal.h"

namespace testsupport {

// The m111 family's and the m130lan's EEPROM: 256 words, the rest of the first 64 zero, words 0x0A and 0x12 0x4000.
inline std::vector<uint16_t> M111EepromWords() {
    std::vector<uint16_t> words(256, 0xFFFF);
    std::fill(words.begin(), words.begin() + 0x40, 0);
    words[0] = 0xA102;
    words[1] = 0x07E5;
    words[0x0A] = 0x4000;
    words[0x12] = 0x4000;
    Seal(words, 0x3F);
    return words;
}

// Writes `Words` to `Path`, each least significant byte first.
inline void WriteNvmWords(const std::string &Path, const std::vector<uint16_t> &Words) {
    std::ofstream file(Path, std::ios::binary);
    for (uint16_t word : Words) {
        const char pair[2] = {static_cast<char>(word), static_cast<char>(word >> 8)};
        file.write(pair, 2);
    }
}

// The chipset LAN function's platform flash: its NVM in bank 0 (bank 0 valid, word 0x13 bits 15:14 = 10b), the
// checksum-valid flags of both kinds of generation (word 0x19 bit 6, word 0x03 bit 0); every other byte of the
// 128 KB erased.
inline std::string ChipsetLanFlashImage() {
    std::string bytes(0x20000, '\xFF');
    std::vector<uint16_t> words(2048, 0xFFFF);
    std::fill(words.begin(), words.begin() + 0x40, 0);
    words[0] = 0xA102;
    words[1] = 0x07E5;
    words[0x03] = 0x0001;
    words[0x13] = 0x8000;
    words[0x19] = 0x0040;
    Seal(words, 0x3F);
    for (size_t i = 0; i < words.size(); ++i) {
        bytes[0x1000 + 2 * i] = static_cast<char>(words[i]);
        bytes[0x1000 + 2 * i + 1] = static_cast<char>(words[i] >> 8);
    }
    return bytes;
}

}  // namespace testsupport
