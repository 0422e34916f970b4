// Protected NVM blocks read into their rows' buffers and merged back, through each row's word mask, into the
// device NVM or into a caller's image. Every block is bounded before its first word moves: by the image's
// words, or by the NVM's size (offsets are 16-bit words, so nothing past the part is ever addressed).
#include "zuvo_osdep.h"

namespace {

constexpr u16 NVM_NO_SECTION = 0xFFFF;

// The first word of `block`: its address, or for a pointer row the pointer it holds plus the row's offset.
s32 block_start(struct zuvo_hw *hw, const struct zuvo_nvm_protected_block *block, u16 *image, u32 image_words,
                u16 *pointer, u32 *start) {
    *pointer = 0;
    if (!block->pointer) {
        *start = block->word_address;
        return ZUVO_STATUS_SUCCESS;
    }
    if (image != nullptr) {
        // The pointer word itself must lie inside the image.
        if (image_words <= block->word_address) return ZUVO_STATUS_INVALID_ARGUMENT;
        *pointer = image[block->word_address];
    } else {
        if (block->word_address >= hw->nvm.word_size) return ZUVO_STATUS_INVALID_ARGUMENT;
        const s32 ret = zuvo_read_nvm(hw, static_cast<u16>(block->word_address), 1, pointer);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    *start = static_cast<u32>(*pointer) + block->pointed_word_offset;
    return ZUVO_STATUS_SUCCESS;
}

// Whether words start .. start + size - 1 exist in the image, or in the NVM.
bool block_fits(struct zuvo_hw *hw, u32 start, u32 size, u16 *image, u32 image_words) {
    const UINT64 end = static_cast<UINT64>(start) + size;
    return image != nullptr ? end <= image_words : end <= hw->nvm.word_size;
}

// Rows are checked whole before the first one is worked on.
s32 check_rows(struct zuvo_nvm_protected_block *blocks, u16 count) {
    if (blocks == nullptr) return ZUVO_STATUS_INVALID_ARGUMENT;
    for (u16 k = 0; k < count; ++k) {
        if (blocks[k].buffer == nullptr) return ZUVO_STATUS_INVALID_ARGUMENT;
    }
    return ZUVO_STATUS_SUCCESS;
}

}  // namespace

s32 zuvo_read_protected_block_generic(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *block, u16 *image,
                                      u32 image_words) {
    DEBUGFUNC("zuvo_read_protected_block_generic");
    if (block == nullptr || block->buffer == nullptr) return ZUVO_STATUS_INVALID_ARGUMENT;
    u16 pointer = 0;
    u32 start = 0;
    const s32 ret = block_start(hw, block, image, image_words, &pointer, &start);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    if (block->block_size == 0) return ZUVO_STATUS_SUCCESS;
    if (!block_fits(hw, start, block->block_size, image, image_words)) return ZUVO_STATUS_INVALID_ARGUMENT;
    if (image != nullptr) {
        for (u32 k = 0; k < block->block_size; ++k) block->buffer[k] = image[start + k];
        return ZUVO_STATUS_SUCCESS;
    }
    return zuvo_read_nvm(hw, static_cast<u16>(start), static_cast<u16>(block->block_size), block->buffer);
}

s32 zuvo_read_protected_blocks_generic(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *blocks, u16 count,
                                       u16 *image, u32 image_words) {
    DEBUGFUNC("zuvo_read_protected_blocks_generic");
    s32 ret = check_rows(blocks, count);
    for (u16 k = 0; ret == ZUVO_STATUS_SUCCESS && k < count; ++k) {
        ret = zuvo_read_protected_block_generic(hw, &blocks[k], image, image_words);
    }
    return ret;
}

s32 zuvo_write_protected_block_generic(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *block, u16 *image,
                                       u32 image_words) {
    DEBUGFUNC("zuvo_write_protected_block_generic");
    if (block == nullptr || block->buffer == nullptr) return ZUVO_STATUS_INVALID_ARGUMENT;
    u16 pointer = 0;
    u32 start = 0;
    s32 ret = block_start(hw, block, image, image_words, &pointer, &start);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    if (block->pointer && pointer == NVM_NO_SECTION) {
        DEBUGOUT("%s: Error. Cannot merge record %d", block->word_address);
        return ZUVO_STATUS_NVM_ERROR;
    }
    if (!block_fits(hw, start, block->block_size, image, image_words)) return ZUVO_STATUS_INVALID_ARGUMENT;
    for (u32 k = 0; k < block->block_size; ++k) {
        const u16 word = static_cast<u16>(start + k);
        u16 current = 0;
        if (image != nullptr) {
            current = image[start + k];
        } else {
            ret = zuvo_read_nvm(hw, word, 1, &current);
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
        }
        u16 merged = static_cast<u16>((current & ~block->word_mask) | (block->buffer[k] & block->word_mask));
        if (image != nullptr) {
            image[start + k] = merged;
        } else {
            ret = zuvo_write_nvm(hw, word, 1, &merged);
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
        }
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_write_protected_blocks_generic(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *blocks, u16 count,
                                        u16 *image, u32 image_words) {
    DEBUGFUNC("zuvo_write_protected_blocks_generic");
    s32 ret = check_rows(blocks, count);
    for (u16 k = 0; ret == ZUVO_STATUS_SUCCESS && k < count; ++k) {
        ret = zuvo_write_protected_block_generic(hw, &blocks[k], image, image_words);
    }
    return ret;
}
