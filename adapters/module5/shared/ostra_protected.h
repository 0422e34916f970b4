// The 40 Gb shared code's protected configuration blocks of the shadow RAM: the boot and preboot settings a new
// image must not lose. Each block is a run of words at a fixed word or behind a pointer word; the table names
// them once, and the readers and writers move them between the device, an image in memory and saved buffers.
// Device words are read inside the NVM ownership the caller holds.
#pragma once

#include "ostra_type.h"

enum ostra_eeprom_block_type : UINT32 {
    ostra_type_undefined = 0,
    ostra_type_mac_address = 0x1,
    ostra_type_alt_mac_addr = 0x2,
    ostra_type_fcoe_config = 0x4,
    ostra_type_wol_config = 0x8,
    ostra_type_pointer = 0x10,
    ostra_type_general_config = 0x20,
    ostra_type_preboot_data = 0x40,
    ostra_type_iscsi_boot_cfg = 0x80,
    ostra_type_flash_config = 0x100,
    ostra_type_lan_core_module = 0x200,
    ostra_type_san_mac = 0x400,
    ostra_type_alt_san_mac = 0x800,
    ostra_type_pxe_vlan = 0x1000,
    ostra_type_user = 0x80000000,
    ostra_type_all = 0xFFFFFFFF,
};

struct ostra_eeprom_protected_block {
    UINT32 word_address;                // the block's first word, or the word holding its pointer
    ostra_eeprom_block_type block_type;
    BOOLEAN pointer;                    // the block starts at (word at word_address) + pointed_word_offset
    UINT32 pointed_word_offset;
    UINT32 block_size;                  // words; 0: computed from the block's own words
    UINT16 word_mask;                   // bits of each word taken from the saved block
    UINT16 *buffer;                     // the saved contents
};

// The blocks of `table` whose type meets `mask`, pointer blocks whose pointer word reads 0xFFFF left out. Without
// `blocks` only *count is set; with them *count is their capacity on entry (-55 when more blocks are taken) and
// the number taken on return. Words come from `buffer` (`words` long) when given, else from the device.
INT32 ostra_get_protected_blocks_from_table(ostra_hw *hw, const ostra_eeprom_protected_block *table, UINT16 rows,
                                            ostra_eeprom_protected_block *blocks, UINT16 *count, UINT32 mask,
                                            UINT16 *buffer, UINT32 words);
INT32 ostra_get_protected_blocks(ostra_hw *hw, ostra_eeprom_protected_block *blocks, UINT16 *count, UINT32 mask,
                                 UINT16 *buffer, UINT32 words);
INT32 ostra_get_protected_block_size(ostra_hw *hw, ostra_eeprom_protected_block *block, UINT16 *buffer,
                                     UINT32 words);
// Saved contents from the buffer or the device into each block's own buffer, and merged back under the word
// mask into the buffer or the device.
INT32 ostra_read_protected_block(ostra_hw *hw, ostra_eeprom_protected_block *block, UINT16 *buffer, UINT32 words);
INT32 ostra_read_protected_blocks(ostra_hw *hw, ostra_eeprom_protected_block *blocks, UINT16 count, UINT16 *buffer,
                                  UINT32 words);
INT32 ostra_write_protected_block(ostra_hw *hw, ostra_eeprom_protected_block *block, UINT16 *buffer, UINT32 words);
INT32 ostra_write_protected_blocks(ostra_hw *hw, ostra_eeprom_protected_block *blocks, UINT16 count, UINT16 *buffer,
                                   UINT32 words);
