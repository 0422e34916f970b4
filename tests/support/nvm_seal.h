// The checksum seal of the NVM images tests build: the one word that makes a run of 16-bit words add up to 0xBABA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

inline constexpr uint16_t kNvmSealSum = 0xBABA;

// Word `at` set so that words `first` to `at` sum to 0xBABA (what word `at` held counts for nothing).
inline void Seal(std::vector<uint16_t> &words, size_t at, size_t first = 0) {
    uint16_t sum = 0;
    for (size_t k = first; k < at; ++k) sum = static_cast<uint16_t>(sum + words[k]);
    words[at] = static_cast<uint16_t>(kNvmSealSum - sum);
}

// Every 64-word section starting at one of `sections` sealed at its last word; a section the image does not hold
// whole is passed over.
template <class Sections>
void SealSections(std::vector<uint16_t> &words, const Sections &sections) {
    for (const auto section : sections) {
        if (size_t{section} + 0x40 <= words.size()) Seal(words, size_t{section} + 0x3F, section);
    }
}

// The word at `at` that makes words 0 to `at` and the sections that the pointer words `pointers` name sum to 0xBABA
// (the 10 Gb images' rule): a pointer names the words after the length word it points at; a pointer or length of 0
// or 0xFFFF, or a section that does not end below `image_words` (the words the rule reads; all by default), names
// none.
template <class Pointers>
uint16_t SealWord(const std::vector<uint16_t> &words, size_t at, const Pointers &pointers,
                  size_t image_words = SIZE_MAX) {
    const size_t end = image_words < words.size() ? image_words : words.size();
    uint16_t sum = 0;
    for (size_t k = 0; k < at; ++k) sum = static_cast<uint16_t>(sum + words[k]);
    for (const auto p : pointers) {
        const size_t pointer = words[p];
        if (pointer == 0 || pointer == 0xFFFF || pointer >= end) continue;
        const size_t length = words[pointer];
        if (length == 0 || length == 0xFFFF || pointer + length >= end) continue;
        for (size_t k = 1; k <= length; ++k) sum = static_cast<uint16_t>(sum + words[pointer + k]);
    }
    return static_cast<uint16_t>(kNvmSealSum - sum);
}

// The pointer words the 10 Gb rule covers: all of 0x03-0x0E on the m402; from the m403 on all but 0x04 and 0x05.
inline constexpr uint8_t kM402SealPointers[] = {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
inline constexpr uint8_t kM403SealPointers[] = {0x03, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};

}  // namespace testsupport
