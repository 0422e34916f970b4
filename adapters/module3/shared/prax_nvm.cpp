// The records the NVM keeps at fixed words or behind pointer words: PBA number, versions, SAN MAC address,
// WWN prefixes, FCoE boot flag, device capabilities, and the protected blocks of an image write.
#include <cstring>

#include "prax_api.h"
#include "prax_osdep.h"

// ---- PBA ------------------------------------------------------------------------------------------------------------

s32 prax_read_pba_num_generic(struct prax_hw *hw, u32 *pba_num) {
    PRAX_DEBUGFUNC("prax_read_pba_num_generic");
    u16 data = 0;
    // The number is built from two words, the first as its upper 16 bits: 0xE123 and 0x4507 give
    // 0xE1234507. The caller's number is not touched until the first word has been read and
    // accepted.
    s32 status = hw->eeprom.ops.read(hw, PRAX_PBANUM0_PTR, &data);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: NVM Read Error\n");
        return status;
    }
    // The guard value says that the second word points to a string block, so the pair is no
    // number. A caller that gets PRAX_OPERATION_ABSENT can turn to prax_read_pba_string_generic,
    // which handles both layouts.
    if (data == PRAX_PBANUM_PTR_GUARD) {
        PRAX_DEBUGOUT("%s: NVM Not supported\n");
        return PRAX_OPERATION_ABSENT;
    }
    *pba_num = static_cast<u32>(data) << 16;
    // data can be reused because the first word already sits in *pba_num. If this read fails the
    // caller holds the upper half alone, so the number counts only together with PRAX_SUCCESS.
    status = hw->eeprom.ops.read(hw, PRAX_PBANUM1_PTR, &data);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: NVM Read Error\n");
        return status;
    }
    *pba_num |= data;
    return PRAX_SUCCESS;
}

// Gives the PBA number as a NUL-terminated string from either layout. Without the guard the two
// words are printed as hex digits; with it the second word is the address of a length-prefixed
// block of characters. The buffer size is checked before the first byte is written, so a buffer
// that is too small stays as it was.
s32 prax_read_pba_string_generic(struct prax_hw *hw, u8 *pba_num, u32 pba_num_size) {
    PRAX_DEBUGFUNC("prax_read_pba_string_generic");
    if (pba_num == nullptr) {
        PRAX_DEBUGOUT("%s: PBA string buffer was null\n");
        return PRAX_FAIL_BAD_ARGUMENT;
    }
    u16 data = 0, pba_ptr = 0;
    s32 status = hw->eeprom.ops.read(hw, PRAX_PBANUM0_PTR, &data);
    // Both layouts need the second word, as the rest of the hex number or as the block's address.
    // It is read only after the first read succeeded, so status keeps the first failure.
    if (status == PRAX_SUCCESS) status = hw->eeprom.ops.read(hw, PRAX_PBANUM1_PTR, &pba_ptr);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: NVM Read Error\n");
        return status;
    }
    if (data != PRAX_PBANUM_PTR_GUARD) {
        PRAX_DEBUGOUT("%s: NVM PBA number is not stored as string\n");
        // Room for six digits, a dash, a fixed 0, two more digits and the terminator.
        if (pba_num_size < 11) {
            PRAX_DEBUGOUT("%s: PBA string buffer too small\n");
            return PRAX_FAIL_NO_ROOM;
        }
        static const char digits[] = "0123456789ABCDEF";
        // Each nibble picks its digit, highest first. The words 0xE123 and 0x4507 come out as
        // E12345-007.
        pba_num[0] = static_cast<u8>(digits[(data >> 12) & 0xF]);
        pba_num[1] = static_cast<u8>(digits[(data >> 8) & 0xF]);
        pba_num[2] = static_cast<u8>(digits[(data >> 4) & 0xF]);
        pba_num[3] = static_cast<u8>(digits[data & 0xF]);
        pba_num[4] = static_cast<u8>(digits[(pba_ptr >> 12) & 0xF]);
        pba_num[5] = static_cast<u8>(digits[(pba_ptr >> 8) & 0xF]);
        pba_num[6] = '-';
        pba_num[7] = '0';
        pba_num[8] = static_cast<u8>(digits[(pba_ptr >> 4) & 0xF]);
        pba_num[9] = static_cast<u8>(digits[pba_ptr & 0xF]);
        pba_num[10] = '\0';
        return PRAX_SUCCESS;
    }
    u16 length = 0;
    status = hw->eeprom.ops.read(hw, pba_ptr, &length);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: NVM Read Error\n");
        return status;
    }
    // The length word counts itself, so 0 cannot be valid, and 0xFFFF is what erased NVM reads as.
    // Rejecting 0 also keeps the size computation below from wrapping.
    if (length == 0 || length == 0xFFFF) {
        PRAX_DEBUGOUT("%s: NVM PBA number section invalid length\n");
        return PRAX_FAIL_BAD_PBA_SECTION;
    }
    // length - 1 words of two characters plus the terminator make 2 * length - 1 bytes: a length
    // of 6 means 5 words, 10 characters and 11 bytes.
    if (pba_num_size < static_cast<u32>(length) * 2 - 1) {
        PRAX_DEBUGOUT("%s: PBA string buffer too small\n");
        return PRAX_FAIL_NO_ROOM;
    }
    u32 at = 0;
    // Starts at 1 to skip the length word. The terminator is added after the loop, so the buffer
    // is a string only when the call succeeds.
    for (u32 offset = 1; offset < length; ++offset) {
        status = hw->eeprom.ops.read(hw, static_cast<u16>(pba_ptr + offset), &data);
        if (status != PRAX_SUCCESS) {
            PRAX_DEBUGOUT("%s: NVM Read Error\n");
            return status;
        }
        // The upper byte is the earlier character: 0x4531 adds E and then 1.
        pba_num[at++] = static_cast<u8>(data >> 8);
        pba_num[at++] = static_cast<u8>(data);
    }
    pba_num[at] = '\0';
    return PRAX_SUCCESS;
}

namespace {

// Words 0x15 and 0x16 from the image or the NVM.
s32 prax_pba_words(struct prax_hw *hw, u16 *eeprom_buf, u32 eeprom_buf_size, u16 words[2]) {
    if (eeprom_buf == nullptr) return hw->eeprom.ops.read_buffer(hw, PRAX_PBANUM0_PTR, 2, words);
    // Image sizes are counted in words, not bytes. Testing the higher of the two indexes covers
    // the lower one as well.
    if (eeprom_buf_size <= PRAX_PBANUM1_PTR) return PRAX_FAIL_BAD_PARAMETER;
    words[0] = eeprom_buf[PRAX_PBANUM0_PTR];
    words[1] = eeprom_buf[PRAX_PBANUM1_PTR];
    return PRAX_SUCCESS;
}

}  // namespace

// Works out how many words the PBA block takes, length word included, so that a caller can provide
// a large enough pba_block for prax_read_pba_raw. A number held directly in the two words has no
// block: the result is then 0 with PRAX_SUCCESS, whereas a pointed block of length 0 is an error.
s32 prax_get_pba_block_size(struct prax_hw *hw, u16 *eeprom_buf, u32 eeprom_buf_size, u16 *pba_block_size) {
    PRAX_DEBUGFUNC("prax_get_pba_block_size");
    u16 words[2];
    s32 status = prax_pba_words(hw, eeprom_buf, eeprom_buf_size, words);
    if (status != PRAX_SUCCESS) return status;
    u16 length = 0;
    if (words[0] == PRAX_PBANUM_PTR_GUARD) {
        if (eeprom_buf == nullptr) {
            status = hw->eeprom.ops.read(hw, words[1], &length);
            if (status != PRAX_SUCCESS) return status;
        } else {
            // The pointer comes from the image's own contents, so it must be checked before it
            // serves as an index.
            if (eeprom_buf_size <= words[1]) return PRAX_FAIL_BAD_PARAMETER;
            length = eeprom_buf[words[1]];
        }
        if (length == 0 || length == 0xFFFF) return PRAX_FAIL_BAD_PBA_SECTION;
    }
    if (pba_block_size != nullptr) *pba_block_size = length;
    return PRAX_SUCCESS;
}

// Copies the record as stored, without turning it into text: the two words go to pba->word and,
// behind a guard, the whole block with its length word goes to pba->pba_block. This is the shape
// prax_write_pba_raw takes. max_pba_block_size is the room in pba_block, in words.
s32 prax_read_pba_raw(struct prax_hw *hw, u16 *eeprom_buf, u32 eeprom_buf_size, u16 max_pba_block_size,
                      struct prax_pba *pba) {
    PRAX_DEBUGFUNC("prax_read_pba_raw");
    if (pba == nullptr) return PRAX_FAIL_BAD_PARAMETER;
    s32 status = prax_pba_words(hw, eeprom_buf, eeprom_buf_size, pba->word);
    if (status != PRAX_SUCCESS) return status;
    // Without the guard the two words are the complete record, so pba_block may be null and is
    // left alone.
    if (pba->word[0] != PRAX_PBANUM_PTR_GUARD) return PRAX_SUCCESS;
    if (pba->pba_block == nullptr) return PRAX_FAIL_BAD_PARAMETER;
    u16 length = 0;
    status = prax_get_pba_block_size(hw, eeprom_buf, eeprom_buf_size, &length);
    if (status != PRAX_SUCCESS) return status;
    // Tested ahead of both copies below, since the length comes from stored data and not from the
    // caller.
    if (length > max_pba_block_size) return PRAX_FAIL_BAD_PARAMETER;
    if (eeprom_buf == nullptr) return hw->eeprom.ops.read_buffer(hw, pba->word[1], length, pba->pba_block);
    // prax_get_pba_block_size only made sure that the length word lies in the image; the end of
    // the block must lie there too. The sum is kept in 32 bits, so 0xFFF0 plus 0x20 gives 0x10010
    // and does not wrap to 0x10.
    if (static_cast<u32>(pba->word[1]) + length > eeprom_buf_size) return PRAX_FAIL_BAD_PARAMETER;
    std::memcpy(pba->pba_block, &eeprom_buf[pba->word[1]], length * sizeof(u16));
    return PRAX_SUCCESS;
}

// Stores a record of the form prax_read_pba_raw returns, in the NVM or, when eeprom_buf is given,
// in the image alone. The two words go first, then the block at the address held in the second
// word.
s32 prax_write_pba_raw(struct prax_hw *hw, u16 *eeprom_buf, u32 eeprom_buf_size, struct prax_pba *pba) {
    PRAX_DEBUGFUNC("prax_write_pba_raw");
    if (pba == nullptr) return PRAX_FAIL_BAD_PARAMETER;
    if (eeprom_buf == nullptr) {
        const s32 status = hw->eeprom.ops.write_buffer(hw, PRAX_PBANUM0_PTR, 2, pba->word);
        if (status != PRAX_SUCCESS) return status;
    } else {
        if (eeprom_buf_size <= PRAX_PBANUM1_PTR) return PRAX_FAIL_BAD_PARAMETER;
        eeprom_buf[PRAX_PBANUM0_PTR] = pba->word[0];
        eeprom_buf[PRAX_PBANUM1_PTR] = pba->word[1];
    }
    if (pba->word[0] != PRAX_PBANUM_PTR_GUARD) return PRAX_SUCCESS;
    if (pba->pba_block == nullptr) return PRAX_FAIL_BAD_PARAMETER;
    // The block brings its own length in its first word. That count includes the word itself, so
    // it is also the number of words to copy.
    const u16 length = pba->pba_block[0];
    if (eeprom_buf == nullptr) return hw->eeprom.ops.write_buffer(hw, pba->word[1], length, pba->pba_block);
    if (static_cast<u32>(pba->word[1]) + length > eeprom_buf_size) return PRAX_FAIL_BAD_PARAMETER;
    std::memcpy(&eeprom_buf[pba->word[1]], pba->pba_block, length * sizeof(u16));
    return PRAX_SUCCESS;
}

// ---- Versions -------------------------------------------------------------------------------------------------------

namespace {

// A word as the version record takes it: 0xFFFF when it cannot be read.
u16 prax_version_word(struct prax_hw *hw, u16 offset) {
    u16 word = 0;
    // Turning the failure into a value lets prax_get_nvm_version go on: one unreadable word does
    // not cost the caller the rest of the record.
    if (prax_read_eeprom(hw, offset, &word) != PRAX_SUCCESS) word = 0xFFFF;
    return word;
}

}  // namespace

// Fills the version record as far as it can and reports no error. The record is cleared first, so
// the NVM and PHY firmware version fields stay 0 on a MAC type that has no such word, while an
// unreadable word shows up as all ones. The or_ fields count only when or_valid is TRUE.
void prax_get_nvm_version(struct prax_hw *hw, struct prax_nvm_version *nvm_ver) {
    PRAX_DEBUGFUNC("prax_get_nvm_version");
    *nvm_ver = prax_nvm_version{};
    u16 nvm_word = 0xFFFF, phy_word = 0xFFFF;
    bool phy = false;
    // The place of the version word depends on the MAC: 0x2A on the m401EB, 0x18 on the M403 and
    // M404 types, which also have a PHY firmware word at 0x19. Other types skip the decoding
    // below.
    switch (hw->mac.type) {
    case prax_mac_m401EB:
        nvm_word = prax_version_word(hw, 0x2A);
        break;
    case prax_mac_M403:
    case prax_mac_M404:
    case prax_mac_M404EM_x:
    case prax_mac_M404EM_a:
        nvm_word = prax_version_word(hw, 0x18);
        phy_word = prax_version_word(hw, 0x19);
        phy = true;
        break;
    default:
        break;
    }
    if (hw->mac.type == prax_mac_m401EB || phy) {
        // Top nibble, middle byte, low nibble: 0x1234 is major 1, minor 0x23 and id 4. The PHY
        // firmware word is split the same way.
        nvm_ver->nvm_major = static_cast<u8>(nvm_word >> 12);
        nvm_ver->nvm_minor = static_cast<u16>((nvm_word >> 4) & 0xFF);
        nvm_ver->nvm_id = static_cast<u8>(nvm_word & 0xF);
    }
    if (phy) {
        nvm_ver->phy_fw_maj = static_cast<u8>(phy_word >> 12);
        nvm_ver->phy_fw_min = static_cast<u16>((phy_word >> 4) & 0xFF);
        nvm_ver->phy_fw_id = static_cast<u8>(phy_word & 0xF);
    }
    u16 low = 0, high = 0;
    const bool low_read = prax_read_eeprom(hw, PRAX_ETRACK_ID_LOW, &low) == PRAX_SUCCESS;
    const bool high_read = prax_read_eeprom(hw, PRAX_ETRACK_ID_HIGH, &high) == PRAX_SUCCESS;
    if (!low_read) low = 0xFFFF;
    if (!high_read) high = 0xFFFF;
    // The halves may be stored in either order, and bit 15 of the high word tells which. High
    // 0x8000 with low 0x1234 gives 0x80001234. High 0x0001 with low 0x8000 has the bit clear,
    // counts as swapped and gives 0x80000001.
    if (!high_read || (high & 0x8000)) nvm_ver->etk_id = static_cast<u32>(high) << 16 | low;
    else nvm_ver->etk_id = static_cast<u32>(low) << 16 | high;
    const u16 devstart = prax_version_word(hw, 0x29);
    // Only the outer nibbles are kept and the middle byte is dropped: 0x2005 gives 2 and 5.
    nvm_ver->devstart_major = static_cast<u8>(devstart >> 12);
    nvm_ver->devstart_minor = static_cast<u8>(devstart & 0xF);
    nvm_ver->oem_specific = prax_version_word(hw, 0x2A);
    u16 phy_fw = 0;
    if (prax_get_phy_firmware_version(hw, &phy_fw) != PRAX_SUCCESS) phy_fw = 0xFFFF;
    nvm_ver->phy_vend_maj = static_cast<u8>(phy_fw >> 8);
    nvm_ver->phy_vend_min = static_cast<u8>(phy_fw);
    const u16 or_ptr = prax_version_word(hw, PRAX_ISCSI_FCOE_BLK_PTR);
    // With the pointer unset or unreadable, or_valid keeps the FALSE it got when the record was
    // cleared.
    if (or_ptr == 0 || or_ptr == 0xFFFF) return;
    const u16 x = prax_version_word(hw, static_cast<u16>(or_ptr + 0x83));
    const u16 y = prax_version_word(hw, static_cast<u16>(or_ptr + 0x84));
    if (x == 0 || y == 0) return;
    nvm_ver->or_valid = TRUE;
    nvm_ver->or_major = static_cast<u8>(x >> 8);
    // The build number straddles the two words: x = 0x0102 and y = 0x0304 give major 1, build
    // 0x0203 and patch 4.
    nvm_ver->or_build = static_cast<u16>((x & 0xFF) << 8 | y >> 8);
    nvm_ver->or_patch = static_cast<u8>(y);
}

// Joins the halves by the same bit 15 rule as prax_get_nvm_version, but returns a failed read as
// an error and does not fill in 0xFFFF. *etrack_id is written only when both words were read.
s32 prax_read_etrack_id(struct prax_hw *hw, u32 *etrack_id) {
    PRAX_DEBUGFUNC("prax_read_etrack_id");
    u16 low = 0, high = 0;
    s32 status = prax_read_eeprom(hw, PRAX_ETRACK_ID_LOW, &low);
    if (status == PRAX_SUCCESS) status = prax_read_eeprom(hw, PRAX_ETRACK_ID_HIGH, &high);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: ETrack id not read\n");
        return status;
    }
    *etrack_id = (high & 0x8000) ? static_cast<u32>(high) << 16 | low : static_cast<u32>(low) << 16 | high;
    return PRAX_SUCCESS;
}

s32 prax_write_etrack_id(struct prax_hw *hw, u32 etrack_id) {
    PRAX_DEBUGFUNC("prax_write_etrack_id");
    s32 status = prax_write_eeprom(hw, PRAX_ETRACK_ID_LOW, static_cast<u16>(etrack_id));
    if (status == PRAX_SUCCESS) status = prax_write_eeprom(hw, PRAX_ETRACK_ID_HIGH, static_cast<u16>(etrack_id >> 16));
    if (status != PRAX_SUCCESS) PRAX_DEBUGOUT("%s: ETrack id not written\n");
    return status;
}

// ---- SAN MAC address, WWN prefixes, FCoE boot status, capabilities ------------------------------------------------------

s32 prax_get_san_mac_addr_offset(struct prax_hw *hw, u16 *san_mac_offset) {
    PRAX_DEBUGFUNC("prax_get_san_mac_addr_offset");
    // The pointer is passed on unjudged; the getter and the setter below both take 0 and 0xFFFF to
    // mean that there is no SAN MAC area.
    const s32 status = hw->eeprom.ops.read(hw, PRAX_SAN_MAC_ADDR_PTR, san_mac_offset);
    if (status != PRAX_SUCCESS) PRAX_DEBUGOUT("%s: eeprom at offset %d failed\n", PRAX_SAN_MAC_ADDR_PTR);
    return status;
}

// Reads the SAN MAC address of this port. When there is none, or a word cannot be read, the result
// is six bytes of 0xFF, still with PRAX_SUCCESS, so callers must look for that pattern and not at
// the status.
s32 prax_get_san_mac_addr_generic(struct prax_hw *hw, u8 *san_mac_addr) {
    PRAX_DEBUGFUNC("prax_get_san_mac_addr_generic");
    u16 offset = 0;
    bool read = false;
    if (prax_get_san_mac_addr_offset(hw, &offset) == PRAX_SUCCESS && offset != 0 && offset != 0xFFFF) {
        if (hw->mac.ops.set_lan_id != nullptr) hw->mac.ops.set_lan_id(hw);
        // An address takes three words, and a non-zero function uses the second one: with a
        // pointer of 0x0100, function 0 reads 0x0100 to 0x0102 and function 1 reads 0x0103 to
        // 0x0105.
        if (hw->bus.func) offset = static_cast<u16>(offset + 3);
        read = true;
        for (u16 i = 0; i < 3; ++i) {
            u16 word = 0;
            if (hw->eeprom.ops.read(hw, static_cast<u16>(offset + i), &word) != PRAX_SUCCESS) {
                PRAX_DEBUGOUT("%s: eeprom read at offset %d failed\n", offset + i);
                read = false;
                break;
            }
            // Low byte first: 0x2211 is stored as 0x11, 0x22. prax_set_san_mac_addr_generic packs
            // the bytes the same way.
            san_mac_addr[i * 2] = static_cast<u8>(word);
            san_mac_addr[i * 2 + 1] = static_cast<u8>(word >> 8);
        }
    }
    // Also wipes the bytes a loop that failed half way has stored, so no mixed address gets out.
    if (!read) std::memset(san_mac_addr, 0xFF, 6);
    return PRAX_SUCCESS;
}

// A missing SAN MAC area is an error here, unlike in the getter, because there is nowhere to
// write. The address goes out as three single word writes, and a failure stops at that word with
// the earlier ones already changed.
s32 prax_set_san_mac_addr_generic(struct prax_hw *hw, u8 *san_mac_addr) {
    PRAX_DEBUGFUNC("prax_set_san_mac_addr_generic");
    u16 offset = 0;
    if (prax_get_san_mac_addr_offset(hw, &offset) != PRAX_SUCCESS || offset == 0 || offset == 0xFFFF)
        return PRAX_FAIL_NO_SAN_POINTER;
    if (hw->mac.ops.set_lan_id != nullptr) hw->mac.ops.set_lan_id(hw);
    if (hw->bus.func) offset = static_cast<u16>(offset + 3);
    for (u16 i = 0; i < 3; ++i) {
        const u16 word = static_cast<u16>(san_mac_addr[i * 2] | san_mac_addr[i * 2 + 1] << 8);
        const s32 status = hw->eeprom.ops.write(hw, static_cast<u16>(offset + i), word);
        if (status != PRAX_SUCCESS) {
            PRAX_DEBUGOUT("%s: eeprom write at offset %d failed\n", offset + i);
            return status;
        }
    }
    return PRAX_SUCCESS;
}

// The prefixes are optional, so each way out returns PRAX_SUCCESS, and a result still at its
// preset 0xFFFF means not available. The search goes from the pointer word to the block, then to
// its capability bit, then to words 7 and 8 of the block.
s32 prax_get_wwn_prefix_generic(struct prax_hw *hw, u16 *wwnn_prefix, u16 *wwpn_prefix) {
    PRAX_DEBUGFUNC("prax_get_wwn_prefix_generic");
    *wwnn_prefix = 0xFFFF;
    *wwpn_prefix = 0xFFFF;
    u16 block = 0, caps = 0;
    if (hw->eeprom.ops.read(hw, PRAX_ALT_SAN_MAC_ADDR_BLK_PTR, &block) != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: eeprom read at offset %d failed\n", PRAX_ALT_SAN_MAC_ADDR_BLK_PTR);
        return PRAX_SUCCESS;
    }
    if (block == 0 || block == 0xFFFF) return PRAX_SUCCESS;
    if (hw->eeprom.ops.read(hw, block, &caps) != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: eeprom read at offset %d failed\n", block);
        return PRAX_SUCCESS;
    }
    if ((caps & 0x1) == 0) return PRAX_SUCCESS;
    // The two prefixes are independent: a failed read of the first is only logged and the second
    // is still tried.
    if (hw->eeprom.ops.read(hw, static_cast<u16>(block + 7), wwnn_prefix) != PRAX_SUCCESS)
        PRAX_DEBUGOUT("%s: eeprom read at offset %d failed\n", block + 7);
    if (hw->eeprom.ops.read(hw, static_cast<u16>(block + 8), wwpn_prefix) != PRAX_SUCCESS)
        PRAX_DEBUGOUT("%s: eeprom read at offset %d failed\n", block + 8);
    return PRAX_SUCCESS;
}

// The answer needs three steps: bit 0x20 of word 0x33 set, a usable block pointer, and bit 0 of
// the word it points to. Until the last one succeeds *bs stays 0xFFFF, so a caller can tell 0 and
// 1 from unknown. The status is an error only when a read failed.
s32 prax_get_fcoe_boot_status_generic(struct prax_hw *hw, u16 *bs) {
    PRAX_DEBUGFUNC("prax_get_fcoe_boot_status_generic");
    *bs = 0xFFFF;
    u16 flags = 0, pointer = 0, word = 0;
    s32 status = hw->eeprom.ops.read(hw, 0x33, &flags);
    if (status != PRAX_SUCCESS || (flags & 0x20) == 0) return status;
    status = hw->eeprom.ops.read(hw, PRAX_ISCSI_FCOE_BLK_PTR, &pointer);
    if (status != PRAX_SUCCESS || pointer == 0 || pointer == 0xFFFF) return status;
    status = hw->eeprom.ops.read(hw, pointer, &word);
    if (status == PRAX_SUCCESS) *bs = word & 0x1;
    return status;
}

s32 prax_get_device_caps_generic(struct prax_hw *hw, u16 *device_caps) {
    PRAX_DEBUGFUNC("prax_get_device_caps_generic");
    (void)hw->eeprom.ops.read(hw, PRAX_DEVICE_CAPS, device_caps);
    return PRAX_SUCCESS;
}

// ---- Protected blocks -----------------------------------------------------------------------------------------------

namespace {

// A word of the image (index below its size) or of the NVM.
s32 prax_block_word(struct prax_hw *hw, u16 *eeprom_buffer, u32 eeprom_size, u32 index, u16 *word) {
    if (eeprom_buffer != nullptr) {
        if (index >= eeprom_size) return PRAX_FAIL_BAD_ARGUMENT;
        *word = eeprom_buffer[index];
        return PRAX_SUCCESS;
    }
    // prax_read_eeprom takes a 16-bit offset. Without this test the cast would wrap and index
    // 0x10000 would read word 0.
    if (index > 0xFFFF) return PRAX_FAIL_BAD_ARGUMENT;
    return prax_read_eeprom(hw, static_cast<u16>(index), word);
}

// The block's first word: its address, or its pointer plus the pointed offset.
s32 prax_block_start(struct prax_hw *hw, const prax_eeprom_protected_block *block, u16 *eeprom_buffer,
                     u32 eeprom_size, u32 *start, u16 *pointer) {
    *pointer = 0;
    if (!block->pointer) {
        *start = block->word_address;
        return PRAX_SUCCESS;
    }
    // The raw pointer is returned beside the start because an unset pointer cannot be recognised
    // once the offset is added: 0xFFFF plus 2 is 0x10001. The write path depends on it.
    const s32 status = prax_block_word(hw, eeprom_buffer, eeprom_size, block->word_address, pointer);
    if (status != PRAX_SUCCESS) return status;
    *start = static_cast<u32>(*pointer) + block->pointed_word_offset;
    return PRAX_SUCCESS;
}

}  // namespace

// Works out block_size, in words, for an entry that does not bring one; a size already set is
// kept. A pointer of 0xFFFF means that this NVM has no such block, so the size stays 0 and the
// call succeeds.
s32 prax_get_protected_block_size_generic(struct prax_hw *hw, prax_eeprom_protected_block *block,
                                          u16 *eeprom_buffer, u32 eeprom_size) {
    PRAX_DEBUGFUNC("prax_get_protected_block_size_generic");
    if (block == nullptr) return PRAX_FAIL_BAD_ARGUMENT;
    if (block->block_size != 0) return PRAX_SUCCESS;
    u16 pointer = 0, word = 0;
    s32 status = PRAX_SUCCESS;
    if (block->pointer) {
        status = prax_block_word(hw, eeprom_buffer, eeprom_size, block->word_address, &pointer);
        if (status != PRAX_SUCCESS) return status;
        if (pointer == 0xFFFF) {
            block->block_size = 0;
            return PRAX_SUCCESS;
        }
    }
    // The size comes from the first word of the pointed block, which each type encodes in its own
    // way. A type with no case here needs a preset size, or the call fails.
    switch (block->block_type) {
    case prax_type_lan_core_module:
        status = prax_block_word(hw, eeprom_buffer, eeprom_size, pointer, &word);
        // One more than the stored count, for the word that holds it: 0x40 gives 0x41 words.
        if (status == PRAX_SUCCESS) block->block_size = static_cast<u32>(word) + 1;
        return status;
    case prax_type_pxe_vlan:
        status = prax_block_word(hw, eeprom_buffer, eeprom_size, pointer, &word);
        if (status == PRAX_SUCCESS) block->block_size = (static_cast<u32>(word) + 1) >> 9;
        return status;
    case prax_type_iscsi_boot_cfg:
        status = prax_block_word(hw, eeprom_buffer, eeprom_size, pointer, &word);
        // Halves the stored count and rounds up: 5 and 6 both give 3 words.
        if (status == PRAX_SUCCESS) block->block_size = (static_cast<u32>(word) + 1) >> 1;
        return status;
    default:
        return PRAX_FAIL_BAD_ARGUMENT;
    }
}

// The table is the generation's constant list: sizes are worked out on the caller's copy of each entry,
// never stored back into the table, so one adapter's NVM layout does not leak into another's.
s32 prax_get_protected_blocks_from_table(struct prax_hw *hw, const prax_eeprom_protected_block *table,
                                         u16 table_entries, prax_eeprom_protected_block *blocks, u16 *blocks_size,
                                         u32 block_type_mask, u16 *eeprom_buffer, u32 eeprom_size) {
    // Can be called twice. With blocks null it only counts the matching entries and returns the
    // count in *blocks_size; with an array, *blocks_size is the capacity and is not changed. Both
    // modes skip the same entries, so the count is the capacity the second call needs.
    PRAX_DEBUGFUNC("prax_get_protected_blocks_from_table");
    u16 taken = 0;
    for (u16 i = 0; i < table_entries; ++i) {
        if ((table[i].block_type & block_type_mask) == 0) continue;
        if (table[i].pointer) {
            u16 pointer = 0;
            const s32 status = prax_block_word(hw, eeprom_buffer, eeprom_size, table[i].word_address, &pointer);
            if (status != PRAX_SUCCESS) return status;
            if (pointer == 0xFFFF) continue;
        }
        if (blocks == nullptr) {
            ++taken;
            continue;
        }
        // Tested only when a further entry really needs a slot, so an array filled exactly to its
        // capacity succeeds.
        if (taken >= *blocks_size) return PRAX_FAIL_NO_ROOM;
        prax_eeprom_protected_block entry = table[i];
        const s32 status = hw->eeprom.ops.get_protected_block_size != nullptr
                               ? hw->eeprom.ops.get_protected_block_size(hw, &entry, eeprom_buffer, eeprom_size)
                               : PRAX_OPERATION_ABSENT;
        // The copy is stored before its status is looked at, so after a size failure the entry
        // concerned is the last one in the array.
        blocks[taken++] = entry;
        if (status != PRAX_SUCCESS) return status;
    }
    if (blocks == nullptr) *blocks_size = taken;
    return PRAX_SUCCESS;
}

// Copies one block to block->buffer, which must have room for block_size words. The size has to be
// known by now, as it is after prax_get_protected_blocks_from_table. word_mask plays no part in
// reading.
s32 prax_read_eeprom_protected_block_generic(struct prax_hw *hw, prax_eeprom_protected_block *block,
                                             u16 *eeprom_buffer, u32 eeprom_size) {
    PRAX_DEBUGFUNC("prax_read_eeprom_protected_block_generic");
    if (block == nullptr || block->buffer == nullptr) return PRAX_FAIL_BAD_ARGUMENT;
    u32 start = 0;
    u16 pointer = 0;
    const s32 status = prax_block_start(hw, block, eeprom_buffer, eeprom_size, &start, &pointer);
    if (status != PRAX_SUCCESS) return status;
    if (eeprom_buffer != nullptr) {
        if (start + block->block_size > eeprom_size) return PRAX_FAIL_BAD_ARGUMENT;
        std::memcpy(block->buffer, &eeprom_buffer[start], block->block_size * sizeof(u16));
        return PRAX_SUCCESS;
    }
    // The NVM call takes a 16-bit start and count. Larger values are refused because the casts
    // would cut them: a size of 0x10000 would become 0.
    if (start > 0xFFFF || block->block_size > 0xFFFF) return PRAX_FAIL_BAD_ARGUMENT;
    return prax_read_eeprom_buffer(hw, static_cast<u16>(start), static_cast<u16>(block->block_size), block->buffer);
}

s32 prax_read_protected_blocks_generic(struct prax_hw *hw, prax_eeprom_protected_block *blocks, u16 blocks_size,
                                       u16 *eeprom_buffer, u32 eeprom_size) {
    PRAX_DEBUGFUNC("prax_read_protected_blocks_generic");
    if (blocks == nullptr) return PRAX_FAIL_BAD_ARGUMENT;
    // Looks at all buffers before the first read, so a missing one is found before any block has
    // been copied.
    for (u16 i = 0; i < blocks_size; ++i) {
        if (blocks[i].buffer == nullptr) return PRAX_FAIL_BAD_ARGUMENT;
    }
    for (u16 i = 0; i < blocks_size; ++i) {
        const s32 status = prax_read_eeprom_protected_block_generic(hw, &blocks[i], eeprom_buffer, eeprom_size);
        if (status != PRAX_SUCCESS) return status;
    }
    return PRAX_SUCCESS;
}

// Merges one block, word by word, into the NVM or the image. Bits set in word_mask come from
// block->buffer, the others from the adapter's current NVM. When an image is given the NVM is only
// read.
s32 prax_write_eeprom_protected_block_generic(struct prax_hw *hw, prax_eeprom_protected_block *block,
                                              u16 *eeprom_buffer, u32 eeprom_size) {
    PRAX_DEBUGFUNC("prax_write_eeprom_protected_block_generic");
    if (block == nullptr || block->buffer == nullptr) return PRAX_FAIL_BAD_ARGUMENT;
    u32 start = 0;
    u16 pointer = 0;
    s32 status = prax_block_start(hw, block, eeprom_buffer, eeprom_size, &start, &pointer);
    if (status != PRAX_SUCCESS) return status;
    if (block->pointer && pointer == 0xFFFF) {
        PRAX_DEBUGOUT("%s: Error. Cannot merge record %d\n", block->word_address);
        return PRAX_FAIL_NVM_ACCESS;
    }
    const u32 end = start + block->block_size;
    // The whole range is tested before the first word is stored, so an image that is too short is
    // not changed.
    if (eeprom_buffer != nullptr && end > eeprom_size) return PRAX_FAIL_BAD_ARGUMENT;
    for (u32 i = 0; i < block->block_size; ++i) {
        const u32 index = start + i;
        if (index > 0xFFFF) return PRAX_FAIL_BAD_ARGUMENT;
        u16 current = 0;
        // Read from the NVM in both modes, since the adapter's own data is what the mask
        // preserves. The image's word at this index is replaced without being looked at.
        status = prax_read_eeprom(hw, static_cast<u16>(index), &current);
        if (status != PRAX_SUCCESS) return status;
        // With a mask of 0x00FF, a current word of 0x1234 and 0xABCD in the buffer, the result is
        // 0x12CD. A mask of 0xFFFF takes the buffer's word whole, and 0 keeps the NVM's.
        const u16 merged = static_cast<u16>((current & ~block->word_mask) | (block->buffer[i] & block->word_mask));
        if (eeprom_buffer != nullptr) {
            eeprom_buffer[index] = merged;
        } else {
            status = prax_write_eeprom(hw, static_cast<u16>(index), merged);
            if (status != PRAX_SUCCESS) return status;
        }
    }
    return PRAX_SUCCESS;
}

s32 prax_write_protected_blocks_generic(struct prax_hw *hw, prax_eeprom_protected_block *blocks, u16 blocks_size,
                                        u16 *eeprom_buffer, u32 eeprom_size) {
    PRAX_DEBUGFUNC("prax_write_protected_blocks_generic");
    if (blocks == nullptr) return PRAX_FAIL_BAD_ARGUMENT;
    // A null buffer has to be found before any writing starts, because stopping between two blocks
    // would leave the target partly merged.
    for (u16 i = 0; i < blocks_size; ++i) {
        if (blocks[i].buffer == nullptr) return PRAX_FAIL_BAD_ARGUMENT;
    }
    for (u16 i = 0; i < blocks_size; ++i) {
        const s32 status = prax_write_eeprom_protected_block_generic(hw, &blocks[i], eeprom_buffer, eeprom_size);
        if (status != PRAX_SUCCESS) return status;
    }
    return PRAX_SUCCESS;
}
