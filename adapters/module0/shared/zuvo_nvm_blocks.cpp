// Protected NVM blocks: the size of a block kept in a pointed-to section, and the walk over a per-MAC table
// that counts or hands out the rows matching a type mask. Each works on the device NVM or on a caller's image.
#include "zuvo_osdep.h"

namespace {

constexpr u16 NVM_NO_SECTION = 0xFFFF;

}  // namespace

s32 zuvo_get_protected_block_size_generic(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *block, u16 *image,
                                          u32 image_words) {
    DEBUGFUNC("zuvo_get_protected_block_size_generic");
    if (block == nullptr) return ZUVO_STATUS_INVALID_ARGUMENT;
    if (block->block_size != 0) return ZUVO_STATUS_SUCCESS;

    u16 pointer = 0;
    if (block->pointer) {
        if (image != nullptr) {
            // The pointer word itself must lie inside the image.
            if (image_words <= block->word_address) return ZUVO_STATUS_INVALID_ARGUMENT;
            pointer = image[block->word_address];
        } else {
            const s32 ret = zuvo_read_nvm(hw, static_cast<u16>(block->word_address), 1, &pointer);
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
        }
        if (pointer == NVM_NO_SECTION) {
            block->block_size = 0;
            return ZUVO_STATUS_SUCCESS;
        }
    }

    u16 size_word = 0;
    if (image != nullptr) {
        if (static_cast<u32>(pointer) + 2 > image_words) return ZUVO_STATUS_INVALID_ARGUMENT;
        size_word = image[pointer + 1];
    } else {
        const s32 ret = zuvo_read_nvm(hw, static_cast<u16>(pointer + 1), 1, &size_word);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    switch (block->block_type) {
    case zuvo_block_iscsi_boot_config:
        block->block_size = size_word >> 1;  // the section's length in bytes
        return ZUVO_STATUS_SUCCESS;
    case zuvo_type_pxe_vlan:
        block->block_size = (size_word >> 8) >> 1;  // the length in bytes is the high byte
        return ZUVO_STATUS_SUCCESS;
    default:
        return ZUVO_STATUS_INVALID_ARGUMENT;
    }
}

s32 zuvo_get_protected_blocks_from_table(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *table, u16 table_rows,
                                         struct zuvo_nvm_protected_block *blocks, u16 *count, u32 type_mask,
                                         u16 *image, u32 image_words) {
    DEBUGFUNC("zuvo_get_protected_blocks_from_table");
    if (table == nullptr || count == nullptr) return ZUVO_STATUS_INVALID_ARGUMENT;
    u16 matched = 0;
    for (u16 row = 0; row < table_rows; ++row) {
        struct zuvo_nvm_protected_block &entry = table[row];
        if ((entry.block_type & type_mask) == 0) continue;
        if (entry.pointer) {
            // The section's presence is the device's, also when an image is given.
            u16 pointer = 0;
            const s32 ret = zuvo_read_nvm(hw, static_cast<u16>(entry.word_address), 1, &pointer);
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
            if (pointer == NVM_NO_SECTION) continue;
        }
        if (blocks != nullptr) {
            if (matched >= *count) return ZUVO_STATUS_NO_SPACE;
            const s32 ret = zuvo_get_protected_block_size(hw, &entry, image, image_words);
            blocks[matched] = entry;
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
        }
        ++matched;
    }
    if (blocks == nullptr) *count = matched;
    return ZUVO_STATUS_SUCCESS;
}
