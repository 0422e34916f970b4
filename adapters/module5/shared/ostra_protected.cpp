// The 40 Gb shared code's protected configuration blocks: the table, the selection by type, the size rule, and
// the blocks read and merged back. Every place taken from an NVM word is checked against the buffer it indexes.
#include "ostra_protected.h"

#include "ostra_adminq_cmd.h"
#include "ostra_osdep.h"

namespace {

// The protected blocks of the shadow RAM, in the order they are saved and restored.
constexpr ostra_eeprom_protected_block kProtectedBlocks[] = {
    {0x17, ostra_type_iscsi_boot_cfg, TRUE, 0, 0, 0xFFFF, nullptr},  // boot configuration block pointer
    {0x30, ostra_type_preboot_data, TRUE, 0, 0, 0xFFFF, nullptr},    // PXE setup options pointer
    {0x31, ostra_type_preboot_data, TRUE, 0, 0, 0xFFFF, nullptr},    // PXE custom options pointer
    {0x33, ostra_type_preboot_data, FALSE, 0, 1, 0xFFFF, nullptr},   // one preboot word
    {0x37, ostra_type_pxe_vlan, TRUE, 0, 0, 0xFFFF, nullptr},        // alternate MAC / PXE VLAN block pointer
};
constexpr UINT16 kProtectedRows = sizeof kProtectedBlocks / sizeof kProtectedBlocks[0];
// A new or removed row stops the build here until the number is changed too.
static_assert(kProtectedRows == 5);

// Two pointer values mean that there is no block; the size routine turns both into size 0.
bool NoPointer(UINT16 pointer) { return pointer == 0xFFFF || pointer == 0x7FFF; }

// Device words are read inside the NVM lock the caller holds: the lock is not asked for again, which the firmware
// would refuse as busy while the admin-queue path reads through it.

// One word from the buffer (-5 outside it) or from the device.
INT32 Word(ostra_hw *hw, UINT16 *buffer, UINT32 words, UINT64 at, UINT16 *data) {
    // `at` is 64 bits wide, so a 16-bit pointer plus a 32-bit offset cannot wrap round and pass
    // the range test.
    if (buffer != nullptr) {
        if (at >= words) return OSTRA_ERR_PARAM;
        *data = buffer[at];
        return OSTRA_SUCCESS;
    }
    // Device addresses have 16 bits: without this test 0x10000 would be cut to 0 and word 0 read
    // instead.
    if (at > 0xFFFF) return OSTRA_ERR_PARAM;
    return __ostra_read_nvm_word(hw, static_cast<UINT16>(at), data);
}

// `count` words at `at` into `data`, from the buffer (-5 outside it) or the device.
INT32 Words(ostra_hw *hw, UINT16 *buffer, UINT32 words, UINT64 at, UINT32 count, UINT16 *data) {
    if (buffer != nullptr) {
        if (at + count > words) return OSTRA_ERR_PARAM;
        for (UINT32 i = 0; i < count; ++i) data[i] = buffer[at + i];
        return OSTRA_SUCCESS;
    }
    // An empty block ends here without a device access.
    if (count == 0) return OSTRA_SUCCESS;
    // The second test matters for 0x10000 words at address 0: the sum is in range, but the count
    // would become 0 in the 16-bit `n`.
    if (at + count > 0x10000 || count > 0xFFFF) return OSTRA_ERR_PARAM;
    UINT16 n = static_cast<UINT16>(count);
    const INT32 status = __ostra_read_nvm_buffer(hw, static_cast<UINT16>(at), &n, data);
    // `n` comes back as the number of words read; a short read is an error because the tail of
    // `data` was not filled.
    if (status == OSTRA_SUCCESS && n != count) return OSTRA_ERR_NVM;
    return status;
}

// Every buffer is checked before the first block moves, so a missing one cannot stop a write with
// some blocks already merged.
INT32 CheckBuffers(const ostra_eeprom_protected_block *blocks, UINT16 count) {
    if (blocks == nullptr && count != 0) return OSTRA_ERR_PARAM;
    for (UINT16 i = 0; i < count; ++i)
        if (blocks[i].buffer == nullptr) return OSTRA_ERR_PARAM;
    return OSTRA_SUCCESS;
}

}  // namespace

INT32 ostra_get_protected_block_size(ostra_hw *hw, ostra_eeprom_protected_block *block, UINT16 *buffer,
                                     UINT32 words) {
    if (block == nullptr) return OSTRA_ERR_PARAM;
    UINT16 pointer = 0;
    // The word is taken as a pointer whatever the block's `pointer` flag says. A block at a fixed
    // word must therefore bring its own size, as the row for 0x33 does with 1.
    INT32 status = Word(hw, buffer, words, block->word_address, &pointer);
    if (status != OSTRA_SUCCESS) return status;
    if (NoPointer(pointer)) {
        block->block_size = 0;
        return OSTRA_SUCCESS;
    }
    UINT16 word = 0;
    switch (block->block_type) {
        case ostra_type_iscsi_boot_cfg:
            if ((status = Word(hw, buffer, words, UINT64{pointer} + 1, &word)) != OSTRA_SUCCESS) return status;
            // The size is half the second word, the low bit dropped: 0x0201 gives 0x100 words.
            block->block_size = word >> 1;
            return OSTRA_SUCCESS;
        case ostra_type_preboot_data:
        case ostra_type_pxe_vlan:
            // The first word counts the words that follow it.
            if ((status = Word(hw, buffer, words, pointer, &word)) != OSTRA_SUCCESS) return status;
            // The sum is made in 32 bits: a count of 0xFFFF gives 0x10000 words and not 0.
            block->block_size = UINT32{word} + 1;
            return OSTRA_SUCCESS;
        default: return OSTRA_ERR_PARAM;
    }
}

INT32 ostra_get_protected_blocks_from_table(ostra_hw *hw, const ostra_eeprom_protected_block *table, UINT16 rows,
                                            ostra_eeprom_protected_block *blocks, UINT16 *count, UINT32 mask,
                                            UINT16 *buffer, UINT32 words) {
    if (count == nullptr || (table == nullptr && rows != 0)) return OSTRA_ERR_PARAM;
    UINT16 taken = 0;
    for (UINT16 row = 0; row < rows; ++row) {
        // The types are single bits, so one mask can select several: 0x1040 meets the three
        // preboot rows and the VLAN row, but not the boot configuration row.
        if ((table[row].block_type & mask) == 0) continue;
        if (table[row].pointer) {
            UINT16 pointer = 0;
            const INT32 status = __ostra_read_nvm_word(hw, static_cast<UINT16>(table[row].word_address), &pointer);
            if (status != OSTRA_SUCCESS) return status;
            // The row is dropped before it is counted, so a counting call without `blocks` and a
            // filling call leave out the same rows.
            if (pointer == 0xFFFF) continue;
        }
        if (blocks != nullptr) {
            // `*count` still holds the capacity here, since it is set only at the very end; on an
            // error return it is unchanged.
            if (taken >= *count) return OSTRA_ERR_BUF_TOO_SHORT;
            // The table is constant, so the size is worked out in a copy. The copy also takes the
            // row's `buffer`, which is null in the built-in table: the caller must attach buffers
            // of `block_size` words before reading or writing the blocks.
            ostra_eeprom_protected_block block = table[row];
            INT32 status = OSTRA_SUCCESS;
            if (block.block_size == 0) status = ostra_get_protected_block_size(hw, &block, buffer, words);
            // The block is stored even if its size failed, so the failing one is the last one
            // written to `blocks`.
            blocks[taken] = block;
            if (status != OSTRA_SUCCESS) return status;
        }
        ++taken;
    }
    *count = taken;
    return OSTRA_SUCCESS;
}

INT32 ostra_get_protected_blocks(ostra_hw *hw, ostra_eeprom_protected_block *blocks, UINT16 *count, UINT32 mask,
                                 UINT16 *buffer, UINT32 words) {
    if (count == nullptr) return OSTRA_ERR_PARAM;
    return ostra_get_protected_blocks_from_table(hw, kProtectedBlocks, kProtectedRows, blocks, count, mask, buffer,
                                                 words);
}

INT32 ostra_read_protected_block(ostra_hw *hw, ostra_eeprom_protected_block *block, UINT16 *buffer, UINT32 words) {
    if (block == nullptr || block->buffer == nullptr) return OSTRA_ERR_PARAM;
    UINT64 start = block->word_address;
    if (block->pointer) {
        UINT16 pointer = 0;
        const INT32 status = Word(hw, buffer, words, block->word_address, &pointer);
        if (status != OSTRA_SUCCESS) return status;
        start = UINT64{pointer} + block->pointed_word_offset;
    }
    // `block->buffer` must have room for `block_size` words; its length is not known here.
    return Words(hw, buffer, words, start, block->block_size, block->buffer);
}

INT32 ostra_read_protected_blocks(ostra_hw *hw, ostra_eeprom_protected_block *blocks, UINT16 count, UINT16 *buffer,
                                  UINT32 words) {
    INT32 status = CheckBuffers(blocks, count);
    for (UINT16 i = 0; status == OSTRA_SUCCESS && i < count; ++i)
        status = ostra_read_protected_block(hw, &blocks[i], buffer, words);
    return status;
}

INT32 ostra_write_protected_block(ostra_hw *hw, ostra_eeprom_protected_block *block, UINT16 *buffer, UINT32 words) {
    if (block == nullptr || block->buffer == nullptr) return OSTRA_ERR_PARAM;
    UINT64 start = block->word_address;
    if (block->pointer) {
        UINT16 pointer = 0;
        const INT32 status = Word(hw, buffer, words, block->word_address, &pointer);
        if (status != OSTRA_SUCCESS) return status;
        // Without a pointer the target has no place for this block, and a merge would land on
        // unrelated words.
        if (pointer == 0xFFFF) {
            ostra_debug(hw, OSTRA_DEBUG_NVM, "%s: Error. Cannot merge record %d", "ostra_write_protected_block",
                        static_cast<int>(block->word_address));
            return OSTRA_ERR_CONFIG;
        }
        start = UINT64{pointer} + block->pointed_word_offset;
    }
    // The whole run is checked before the first word is written, so a block that passes the end
    // changes nothing.
    if (buffer != nullptr && start + block->block_size > words) return OSTRA_ERR_PARAM;
    if (buffer == nullptr && start + block->block_size > 0x10000) return OSTRA_ERR_PARAM;
    for (UINT32 i = 0; i < block->block_size; ++i) {
        const UINT64 at = start + i;
        UINT16 device = 0;
        INT32 status = __ostra_read_nvm_word(hw, static_cast<UINT16>(at), &device);
        if (status != OSTRA_SUCCESS) return status;
        // Bits in the mask come from the saved word, the others from the device, even when the
        // result goes to the buffer. Device 0x1234, saved 0xABCD and mask 0x00FF give 0x12CD; the
        // built-in rows use 0xFFFF and so take the saved word whole.
        UINT16 merged = static_cast<UINT16>((device & ~block->word_mask) | (block->buffer[i] & block->word_mask));
        if (buffer != nullptr) {
            buffer[at] = merged;
        } else if ((status = __ostra_write_nvm_word(hw, static_cast<UINT32>(at), &merged)) != OSTRA_SUCCESS) {
            // Words written before the failure stay written; nothing is rolled back.
            return status;
        }
    }
    return OSTRA_SUCCESS;
}

INT32 ostra_write_protected_blocks(ostra_hw *hw, ostra_eeprom_protected_block *blocks, UINT16 count, UINT16 *buffer,
                                   UINT32 words) {
    INT32 status = CheckBuffers(blocks, count);
    // The first failure ends the loop, with the earlier blocks already merged.
    for (UINT16 i = 0; status == OSTRA_SUCCESS && i < count; ++i)
        status = ostra_write_protected_block(hw, &blocks[i], buffer, words);
    return status;
}
