// The board part number (PBA) in the NVM: two numeric words 8 and 9, or word 8 = 0xFAFA and word 9 the pointer
// to a string section whose first word is its length in words. Read as a number, as a text and its length, and
// moved raw between the NVM (or a caller's image) and a `zuvo_pba`.
#include "zuvo_osdep.h"

namespace {

// Both values count as no length at all: section_length_invalid refuses them before a length is
// used in arithmetic or as a copy count.
constexpr u16 PBA_SECTION_INVALID_SHORT = 0x0000;
constexpr u16 PBA_SECTION_INVALID_LONG = 0xFFFF;
constexpr u32 PBA_WORDS = 2;
constexpr u32 PBA_IMAGE_MINIMUM = 10;  // an image must hold words 8 and 9

// Refusing 0 also protects the callers that compute 2 * length - 1 in unsigned arithmetic, where a
// length of 0 would wrap to 0xFFFFFFFF.
bool section_length_invalid(u16 length) {
    return length == PBA_SECTION_INVALID_SHORT || length == PBA_SECTION_INVALID_LONG;
}

// Only the low four bits count, so callers pass a word shifted right without masking it first.
// Digits above 9 come out in upper case: 0xB gives 'A' + 11 - 10 = 'B'.
char hex_digit(u32 value) {
    value &= 0xF;
    return static_cast<char>(value < 10 ? '0' + value : 'A' + value - 10);
}

// Words 8 and 9 from the image (which must hold them) or from the NVM.
s32 read_pba_words(struct zuvo_hw *hw, u16 *image, u32 image_words, u16 *words) {
    // The size check has to come before the two array reads, since word 9 is the tenth word of the
    // image. The device path needs no such check here and hands back the status of the NVM read.
    if (image != nullptr) {
        if (image_words < PBA_IMAGE_MINIMUM) return ZUVO_STATUS_PARAM_ERROR;
        words[0] = image[NVM_PBA_OFFSET_0];
        words[1] = image[NVM_PBA_OFFSET_1];
        return ZUVO_STATUS_SUCCESS;
    }
    return zuvo_read_nvm(hw, NVM_PBA_OFFSET_0, PBA_WORDS, words);
}

}  // namespace

// ---- Number, length and text ---------------------------------------------------------------------------------

s32 zuvo_read_pba_num_generic(struct zuvo_hw *hw, u32 *pba_num) {
    // The result is word 8 in the upper half and word 9 in the lower: 0x1234 and 0x5678 give
    // 0x12345678. `*pba_num` is stored only after both reads succeed, so a caller's value survives
    // every error.
    DEBUGFUNC("zuvo_read_pba_num_generic");
    if (pba_num == nullptr) return ZUVO_STATUS_INVALID_ARGUMENT;
    u16 word0 = 0, word1 = 0;
    s32 ret = zuvo_read_nvm(hw, NVM_PBA_OFFSET_0, 1, &word0);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: NVM Read Error\n");
        return ret;
    }
    // With the guard in word 8, word 9 is a section pointer and not part of a number, so there is
    // no numeric value to return.
    if (word0 == NVM_PBA_PTR_GUARD) {
        DEBUGOUT("%s: NVM Not Supported\n");
        return ZUVO_STATUS_NOT_IMPLEMENTED;
    }
    ret = zuvo_read_nvm(hw, NVM_PBA_OFFSET_1, 1, &word1);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: NVM Read Error\n");
        return ret;
    }
    *pba_num = static_cast<u32>(word0) << 16 | word1;
    return ZUVO_STATUS_SUCCESS;
}

// The size is in bytes with the NUL included, the same minimum that zuvo_read_pba_string_generic
// demands of its buffer, so a caller can ask here first and then allocate.
s32 zuvo_read_pba_length_generic(struct zuvo_hw *hw, u32 *pba_num_size) {
    DEBUGFUNC("zuvo_read_pba_length_generic");
    if (pba_num_size == nullptr) {
        DEBUGOUT("%s: PBA buffer size was null\n");
        return ZUVO_STATUS_INVALID_ARGUMENT;
    }
    u16 words[PBA_WORDS] = {};
    s32 ret = zuvo_read_nvm(hw, NVM_PBA_OFFSET_0, PBA_WORDS, words);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: NVM Read Error\n");
        return ret;
    }
    if (words[0] != NVM_PBA_PTR_GUARD) {
        *pba_num_size = PBA_STRING_WORDS_NUMERIC;
        return ZUVO_STATUS_SUCCESS;
    }
    u16 length = 0;
    ret = zuvo_read_nvm(hw, words[1], 1, &length);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: NVM Read Error\n");
        return ret;
    }
    // A length of 6 words, one for the length itself and five of text, yields 2 * 6 - 1 = 11
    // bytes: ten characters and the NUL.
    if (section_length_invalid(length)) {
        DEBUGOUT("%s: NVM PBA number section invalid length\n");
        return ZUVO_STATUS_PBA_SECTION_ERROR;
    }
    // Two characters per word after the length word, and the NUL.
    *pba_num_size = 2u * length - 1;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_read_pba_string_generic(struct zuvo_hw *hw, u8 *pba_num, u32 pba_num_size) {
    DEBUGFUNC("zuvo_read_pba_string_generic");
    // MAC types ordered after zuvo_m145 need flash for a part number string. This test precedes
    // the buffer check, so a flashless device answers the section error even when the buffer is
    // null.
    if (hw->mac.type > zuvo_m145 && !zuvo_get_flash_presence_m141(hw)) {
        DEBUGOUT("%s: Flashless no PBA string\n");
        return ZUVO_STATUS_PBA_SECTION_ERROR;
    }
    if (pba_num == nullptr) {
        DEBUGOUT("%s: PBA string buffer was null\n");
        return ZUVO_STATUS_INVALID_ARGUMENT;
    }
    u16 words[PBA_WORDS] = {};
    s32 ret = zuvo_read_nvm(hw, NVM_PBA_OFFSET_0, PBA_WORDS, words);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: NVM Read Error\n");
        return ret;
    }

    // Without the guard the two words are themselves the number and no further NVM read is needed.
    // The size test comes first because this form writes 11 bytes, indexes 0 to 10.
    if (words[0] != NVM_PBA_PTR_GUARD) {
        DEBUGOUT("%s: NVM PBA number is not stored as string\n");
        if (pba_num_size < PBA_STRING_WORDS_NUMERIC) {
            DEBUGOUT("%s: PBA string buffer too small\n");
            return -ZUVO_STATUS_NO_SPACE;  // the numeric form answers the positive value
        }
        // Four digits of word 8, the upper two of word 9, "-0", the lower two of word 9: 123456-078.
        pba_num[0] = hex_digit(words[0] >> 12);
        pba_num[1] = hex_digit(words[0] >> 8);
        pba_num[2] = hex_digit(words[0] >> 4);
        pba_num[3] = hex_digit(words[0]);
        pba_num[4] = hex_digit(words[1] >> 12);
        pba_num[5] = hex_digit(words[1] >> 8);
        // For word 9 = 0x5678 the digits 5 and 6 are already in place; the fixed "-0" goes between
        // them and the 7 and 8.
        pba_num[6] = '-';
        pba_num[7] = '0';
        pba_num[8] = hex_digit(words[1] >> 4);
        pba_num[9] = hex_digit(words[1]);
        pba_num[10] = '\0';
        return ZUVO_STATUS_SUCCESS;
    }

    u16 length = 0;
    ret = zuvo_read_nvm(hw, words[1], 1, &length);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: NVM Read Error\n");
        return ret;
    }
    if (section_length_invalid(length)) {
        DEBUGOUT("%s: NVM PBA number section invalid length\n");
        return ZUVO_STATUS_PBA_SECTION_ERROR;
    }
    // The whole text is measured before the first character is stored, so a short buffer is left
    // untouched.
    if (pba_num_size < 2u * length - 1) {
        DEBUGOUT("%s: PBA string buffer too small\n");
        return ZUVO_STATUS_NO_SPACE;
    }
    // Word 0 of the section is its length, so the text starts at k = 1. Each word holds two
    // characters, high byte first: 0x4142 at k = 1 puts 'A' at index 0 and 'B' at index 1. A
    // failed read returns at once, leaving the earlier characters without a terminator.
    for (u32 k = 1; k < length; ++k) {
        u16 word = 0;
        ret = zuvo_read_nvm(hw, static_cast<u16>(words[1] + k), 1, &word);
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: NVM Read Error\n");
            return ret;
        }
        pba_num[2 * (k - 1)] = static_cast<u8>(word >> 8);
        pba_num[2 * (k - 1) + 1] = static_cast<u8>(word & 0xFF);
    }
    // For a length of 6 the NUL lands at index 10. A length of 1 skips the loop and gives an empty
    // string.
    pba_num[2 * (length - 1u)] = '\0';
    return ZUVO_STATUS_SUCCESS;
}

// ---- Raw transfer ----------------------------------------------------------------------------------------------

s32 zuvo_get_pba_block_size(struct zuvo_hw *hw, u16 *image, u32 image_words, u16 *pba_block_size) {
    DEBUGFUNC("zuvo_get_pba_block_size");
    if (pba_block_size == nullptr) return ZUVO_STATUS_PARAM_ERROR;
    u16 words[PBA_WORDS] = {};
    s32 ret = read_pba_words(hw, image, image_words, words);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The numeric form has no section, so 0 is a valid answer here and not an error.
    if (words[0] != NVM_PBA_PTR_GUARD) {
        *pba_block_size = 0;
        return ZUVO_STATUS_SUCCESS;
    }
    u16 length = 0;
    if (image != nullptr) {
        // This bounds only the length word. The result counts words, the length word included, and
        // whether the whole section lies in the image is left to the caller, as zuvo_read_pba_raw
        // does.
        if (words[1] >= image_words) return ZUVO_STATUS_PARAM_ERROR;
        length = image[words[1]];
    } else {
        ret = zuvo_read_nvm(hw, words[1], 1, &length);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    if (section_length_invalid(length)) return ZUVO_STATUS_PBA_SECTION_ERROR;
    *pba_block_size = length;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_read_pba_raw(struct zuvo_hw *hw, u16 *image, u32 image_words, u16 max_pba_block_size, struct zuvo_pba *pba) {
    DEBUGFUNC("zuvo_read_pba_raw");
    if (pba == nullptr) return ZUVO_STATUS_PARAM_ERROR;
    // The two words go straight into `pba`, so they are already filled in when a later check
    // fails.
    s32 ret = read_pba_words(hw, image, image_words, pba->word);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // `pba_block` is needed only for the string form; with a numeric part number it may be null
    // and is not touched.
    if (pba->word[0] != NVM_PBA_PTR_GUARD) return ZUVO_STATUS_SUCCESS;
    if (pba->pba_block == nullptr) return ZUVO_STATUS_PARAM_ERROR;
    u16 size = 0;
    ret = zuvo_get_pba_block_size(hw, image, image_words, &size);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Both sizes are in words, and the section must fit the caller's buffer before any of it is
    // copied.
    if (size > max_pba_block_size) return ZUVO_STATUS_PARAM_ERROR;
    const u32 pointer = pba->word[1];
    if (image != nullptr) {
        if (pointer + size >= image_words) return ZUVO_STATUS_PARAM_ERROR;
        // The copy includes the length word, so `pba_block[0]` holds the count that
        // zuvo_write_pba_raw expects when the same structure is written back.
        for (u32 k = 0; k < size; ++k) pba->pba_block[k] = image[pointer + k];
        return ZUVO_STATUS_SUCCESS;
    }
    return zuvo_read_nvm(hw, static_cast<u16>(pointer), size, pba->pba_block);
}

// The section is checked whole before anything is stored: a length of 0 or 0xFFFF, or one that runs past the
// image or the NVM, is refused and neither the words 8 and 9 nor the section are written.
s32 zuvo_write_pba_raw(struct zuvo_hw *hw, u16 *image, u32 image_words, struct zuvo_pba *pba) {
    DEBUGFUNC("zuvo_write_pba_raw");
    if (pba == nullptr) return ZUVO_STATUS_PARAM_ERROR;
    if (image != nullptr && image_words < PBA_IMAGE_MINIMUM) return ZUVO_STATUS_PARAM_ERROR;
    const bool string_form = pba->word[0] == NVM_PBA_PTR_GUARD;
    // Held in 32 bits so that the sum with the count cannot wrap: 0xFFF0 + 0x20 stays 0x10010 and
    // is refused, where 16 bits would give 0x0010.
    const u32 pointer = pba->word[1];
    u32 count = 0;
    if (string_form) {
        if (pba->pba_block == nullptr) return ZUVO_STATUS_PARAM_ERROR;
        // The count comes from the block itself, as no buffer size is passed: the caller must
        // supply at least that many words in `pba_block`.
        count = pba->pba_block[0];
        if (section_length_invalid(static_cast<u16>(count))) {
            DEBUGOUT("%s: NVM PBA number section invalid length\n");
            return ZUVO_STATUS_PBA_SECTION_ERROR;
        }
        const bool fits = image != nullptr ? pointer + count < image_words : pointer + count <= hw->nvm.word_size;
        if (!fits) return ZUVO_STATUS_PARAM_ERROR;
    }

    if (image != nullptr) {
        image[NVM_PBA_OFFSET_0] = pba->word[0];
        image[NVM_PBA_OFFSET_1] = pba->word[1];
    } else {
        const s32 ret = zuvo_write_nvm(hw, NVM_PBA_OFFSET_0, PBA_WORDS, pba->word);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    if (!string_form) return ZUVO_STATUS_SUCCESS;
    if (image != nullptr) {
        for (u32 k = 0; k < count; ++k) image[pointer + k] = pba->pba_block[k];
        return ZUVO_STATUS_SUCCESS;
    }
    // Both casts are lossless, since the pointer and the count were each taken from a 16-bit word.
    return zuvo_write_nvm(hw, static_cast<u16>(pointer), static_cast<u16>(count), pba->pba_block);
}

// Plain forwards of the frame.
s32 zuvo_read_pba_num(struct zuvo_hw *hw, u32 *pba_num) { return zuvo_read_pba_num_generic(hw, pba_num); }
s32 zuvo_read_pba_length(struct zuvo_hw *hw, u32 *pba_num_size) { return zuvo_read_pba_length_generic(hw, pba_num_size); }
s32 zuvo_read_pba_string(struct zuvo_hw *hw, u8 *pba_num, u32 pba_num_size) {
    return zuvo_read_pba_string_generic(hw, pba_num, pba_num_size);
}
