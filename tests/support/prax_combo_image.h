// Combo images of the 10 Gb family's third and fourth generations (NVM update files): the shadow RAM banks at the
// start, the modules the bank's pointer words name, the fourth generation's free-area size word and the module
// trailers its image checks read.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace prax_combo {

// The layout of a generation: where the second bank starts, how large a bank is, the smallest image.
struct Layout {
    uint32_t second_bank, bank_bytes, minimum;
};
inline constexpr Layout kThird{0x1000, 0x1000, 8192};
inline constexpr Layout kFourth{0x4000, 0x4000, 0x8000};

// The fields of a module trailer (the fourth generation's image checks), at module size - 0x294 in the module, or
// at 0 for the firmware image.
struct Trailer {
    uint32_t module_size = 0;     // + 24
    uint32_t security_rev = 0;    // + 40
    uint32_t module_id = 0;       // + 60
    uint8_t key_seed = 0;         // the 0x104 bytes at + 128: key_seed + i
    uint16_t device_id = 0;       // + 0x284, little-endian
};
inline constexpr uint32_t kTrailerBytes = 0x294;

class ComboImage {
  public:
    // An erased image of `size` bytes with a valid bank `bank` (0 or 1), every other pointer word empty.
    ComboImage(const Layout &layout, uint32_t size, unsigned bank = 0) : layout_(layout), bytes_(size, 0xFF) {
        bank_ = bank == 0 ? 0 : layout.second_bank;
        for (uint32_t w = 0; w < layout.bank_bytes / 2 && bank_ + 2 * w + 1 < size; ++w) SetWord(w, 0xFFFF);
        SetWord(0, 0x0040);
        if (bank != 0 && size > 0) bytes_[0] = 0x80;  // the first bank invalid
    }

    // A word of the valid bank (little-endian).
    void SetWord(uint32_t word, uint16_t value) {
        const uint32_t at = bank_ + 2 * word;
        if (at + 1 >= bytes_.size()) return;
        bytes_[at] = static_cast<uint8_t>(value);
        bytes_[at + 1] = static_cast<uint8_t>(value >> 8);
    }
    uint16_t Word(uint32_t word) const {
        const uint32_t at = bank_ + 2 * word;
        return static_cast<uint16_t>(bytes_[at] | bytes_[at + 1] << 8);
    }

    // A module at `offset` named by pointer word `pointer`: in 4 KB pages (bit 15) when the offset is page-aligned
    // and `pages`, else the offset itself. The data is copied in (cut at the image's end).
    void Place(uint32_t pointer, uint32_t offset, const std::vector<uint8_t> &data, bool pages = true) {
        SetWord(pointer, pages ? static_cast<uint16_t>(0x8000 | offset / 0x1000) : static_cast<uint16_t>(offset));
        for (size_t i = 0; i < data.size() && offset + i < bytes_.size(); ++i) bytes_[offset + i] = data[i];
    }

    // The fourth generation's free-area size (word 0x41, in 4 KB pages).
    void SetFreeAreaPages(uint16_t pages) { SetWord(0x41, pages); }

    // A trailer written into the image at `at`.
    void WriteTrailer(uint32_t at, const Trailer &t) {
        Put32(at + 24, t.module_size);
        Put32(at + 40, t.security_rev);
        Put32(at + 60, t.module_id);
        for (uint32_t i = 0; i < 0x104; ++i) bytes_[at + 128 + i] = static_cast<uint8_t>(t.key_seed + i);
        bytes_[at + 0x284] = static_cast<uint8_t>(t.device_id);
        bytes_[at + 0x285] = static_cast<uint8_t>(t.device_id >> 8);
    }

    std::vector<uint8_t> &bytes() { return bytes_; }
    uint32_t bank() const { return bank_; }

  private:
    void Put32(uint32_t at, uint32_t value) {
        for (unsigned i = 0; i < 4; ++i) bytes_[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }

    Layout layout_;
    std::vector<uint8_t> bytes_;
    uint32_t bank_ = 0;
};

// A module's bytes: `size` bytes counting up from `seed`.
inline std::vector<uint8_t> Pattern(uint32_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
    return data;
}

}  // namespace prax_combo
