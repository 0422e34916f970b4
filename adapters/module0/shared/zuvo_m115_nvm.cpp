// NVM of the m115 family: parameters, ownership under the software/firmware semaphore, the PHY semaphores
// per PCI function, the per-port checksum sections of the m120, M144 and M145 layouts and the LED default.
#include <array>

#include "zuvo_osdep.h"

namespace {

// With SWFW_SYNC_WAIT_MS these bound the loops below: 200 tries with 5 ms between them is about
// one second of waiting before an acquire gives up or a release goes ahead without the semaphore.
constexpr u32 SWFW_SYNC_ATTEMPTS = 200;
constexpr u32 SWFW_SYNC_WAIT_MS = 5;
constexpr u16 NVM_WORD_SIZE_LARGEST = 0x8000;
// The size goes into a 16-bit word count. A shift of 15 gives 0x8000, the largest power of two
// that fits; a shift of 16 would give 0x10000, which the cast turns into 0.
constexpr u32 NVM_SIZE_LIMIT_SHIFT = 15;

constexpr u16 lan_sections[] = {NVM_LAN_SECTION(0), NVM_LAN_SECTION(1), NVM_LAN_SECTION(2), NVM_LAN_SECTION(3)};
// The sections are not evenly spaced: the step from port 0 to port 1 is 0x80, the later steps are
// 0x40. The m120 table below repeats these offsets as literals (0x0024 + 0xC0 = 0x00E4 for the
// wake-on-LAN word of port 2), so a change of the macro has to stop the build here.
static_assert(lan_sections[1] == 0x80 && lan_sections[2] == 0xC0 && lan_sections[3] == 0x100);

// The per-board blocks an NVM image write keeps: word address, type, pointer, pointed offset, size (0: from
// the section), word mask.
constexpr zuvo_nvm_protected_block block(u32 word, zuvo_nvm_block_type type, bool pointer, u32 size, u16 mask) {
    // The pointed offset starts at 0 and the last field at null, since a row in the constant table
    // describes a block before any NVM has been looked at.
    return {word, type, pointer, 0, size, mask, nullptr};
}

// The m120, M144 and M145: one MAC address and wake-on-LAN word per port section, then the shared blocks.
constexpr std::array<zuvo_nvm_protected_block, 14> protected_blocks_m120 = {
    block(0x0000, zuvo_block_mac_address, false, 3, 0xFFFF),
    block(0x0080, zuvo_block_mac_address, false, 3, 0xFFFF),
    block(0x00C0, zuvo_block_mac_address, false, 3, 0xFFFF),
    block(0x0100, zuvo_block_mac_address, false, 3, 0xFFFF),
    block(0x0024, zuvo_block_wol_config, false, 1, 0x0480),
    block(0x00A4, zuvo_block_wol_config, false, 1, 0x0480),
    block(0x00E4, zuvo_block_wol_config, false, 1, 0x0480),
    block(0x0124, zuvo_block_wol_config, false, 1, 0x0480),
    block(0x0030, zuvo_block_preboot_data, false, 7, 0xFFFF),
    block(0x0038, zuvo_block_preboot_data, false, 4, 0xFFFF),
    block(0x0037, zuvo_block_alt_mac_address, true, 12, 0xFFFF),
    block(0x003D, zuvo_block_iscsi_boot_config, true, 0, 0xFFFF),
    block(0x000F, zuvo_block_flash_config, false, 1, 0x0720),
    block(0x003C, zuvo_type_pxe_vlan, true, 0, 0xFFFF),
};

// The m116.
constexpr std::array<zuvo_nvm_protected_block, 11> protected_blocks_m116 = {
    block(0x0000, zuvo_block_mac_address, false, 3, 0xFFFF),
    block(0x0014, zuvo_block_wol_config, false, 1, 0x0480),
    block(0x0024, zuvo_block_wol_config, false, 1, 0x0480),
    block(0x0030, zuvo_block_preboot_data, false, 7, 0xFFFF),
    block(0x0038, zuvo_block_preboot_data, false, 4, 0xFFFF),
    block(0x0037, zuvo_block_alt_mac_address, true, 3, 0xFFFF),
    block(0x003D, zuvo_block_iscsi_boot_config, true, 0, 0xFFFF),
    block(0x0014, zuvo_block_flash_config, false, 1, 0x2000),
    block(0x0024, zuvo_block_flash_config, false, 1, 0x2000),
    block(0x000F, zuvo_block_flash_config, false, 1, 0x0700),
    block(0x003C, zuvo_type_pxe_vlan, true, 0, 0xFFFF),
};

// The walk sizes rows as it goes: it works on a private copy, so the constant table never changes.
template <size_t Rows>
s32 get_protected_blocks(struct zuvo_hw *hw, const std::array<zuvo_nvm_protected_block, Rows> &table,
                         struct zuvo_nvm_protected_block *blocks, u16 *count, u32 type_mask, u16 *image,
                         u32 image_words) {
    // Checked before the table is copied, so a null count costs nothing. The other arguments go on
    // to the table walk as they came.
    if (count == nullptr) return ZUVO_STATUS_INVALID_ARGUMENT;
    std::array<zuvo_nvm_protected_block, Rows> copy = table;
    return zuvo_get_protected_blocks_from_table(hw, copy.data(), static_cast<u16>(Rows), blocks, count, type_mask,
                                                image, image_words);
}

}  // namespace

// ---- Parameters ------------------------------------------------------------------------------------------

s32 zuvo_init_nvm_params_m115(struct zuvo_hw *hw) {
    struct zuvo_nvm_info &nvm = hw->nvm;
    DEBUGFUNC("zuvo_init_nvm_params_m115");
    const u32 eecd = ZUVO_READ_REG(hw, ZUVO_EECD);
    // The register field holds an exponent relative to the base shift, not a size: a sum of 14
    // means 1 << 14 = 0x4000 words.
    u32 size = ((eecd & ZUVO_EECD_SIZE_EX_MASK) >> ZUVO_EECD_SIZE_EX_SHIFT) + ZUVO_NVM_WORD_SIZE_BASE_SHIFT;
    // The clamp has to come before the shift below, as an oversized exponent would otherwise be
    // cut to a word size of 0.
    if (size > NVM_SIZE_LIMIT_SHIFT) size = NVM_SIZE_LIMIT_SHIFT;
    nvm.word_size = static_cast<u16>(1u << size);

    // This relies on the order of the type enumeration: types after zuvo_m145 are taken as flash
    // behind the hardware interface, and the SPI geometry fields keep whatever they held.
    if (hw->mac.type > zuvo_m145) {
        nvm.type = zuvo_nvm_flash_hw;
    } else {
        nvm.opcode_bits = 8;
        nvm.delay_usec = 1;
        // An override fixes page size and address width together; without one both follow the same
        // EECD bit, so the pairs are 32 bytes with 16 bits or 8 bytes with 8 bits.
        switch (nvm.override) {
        case zuvo_nvm_override_spi_small:
            nvm.page_size = 8;
            nvm.address_bits = 8;
            break;
        case zuvo_nvm_override_spi_large:
            nvm.page_size = 32;
            nvm.address_bits = 16;
            break;
        default:
            nvm.page_size = (eecd & ZUVO_EECD_ADDR_BITS) ? 32 : 8;
            nvm.address_bits = (eecd & ZUVO_EECD_ADDR_BITS) ? 16 : 8;
            break;
        }
        // This stands after the switch because it wins over an override as well: a part of 0x8000
        // words gets a page of 128 whichever case ran, while the address width stays as chosen.
        if (nvm.word_size == NVM_WORD_SIZE_LARGEST) nvm.page_size = 128;
        nvm.type = zuvo_nvm_eeprom_spi;
    }

    nvm.ops.acquire = zuvo_acquire_nvm_m115;
    nvm.ops.release = zuvo_release_nvm_m115;
    // The choice hangs on the word size computed above: 0x4000 words are read through the EERD
    // register, 0x8000 words through the SPI routine. Because of the clamp, 0x8000 is the one size
    // that takes the second path.
    nvm.ops.read = nvm.word_size < NVM_WORD_SIZE_LARGEST ? zuvo_read_nvm_eerd : zuvo_read_nvm_spi;
    nvm.ops.write = zuvo_write_nvm_spi;
    // The generic checksum pair is the default for the family. The switch below replaces it for
    // the types with port sections, so it has to run after these lines.
    nvm.ops.validate = zuvo_validate_nvm_checksum_generic;
    nvm.ops.update = zuvo_update_nvm_checksum_generic;
    nvm.ops.valid_led_default = zuvo_valid_led_default_m115;

    // The protected-block table and the checksum pair by type; the m115 and the m141 family keep neither.
    switch (hw->mac.type) {
    // The m116 gets its own block table but keeps the generic checksum pair set above.
    case zuvo_m116:
        nvm.ops.get_protected_blocks = zuvo_get_protected_blocks_m116;
        break;
    case zuvo_m120:
        nvm.ops.get_protected_blocks = zuvo_get_protected_blocks_m120;
        nvm.ops.validate = zuvo_validate_nvm_checksum_m120;
        nvm.ops.update = zuvo_update_nvm_checksum_m120;
        break;
    // These two share the block table of the m120 but not its checksum pair, as their routines
    // cover all four sections without asking the compatibility word.
    case zuvo_m144:
    case zuvo_m145:
        nvm.ops.get_protected_blocks = zuvo_get_protected_blocks_m120;
        nvm.ops.validate = zuvo_validate_nvm_checksum_m144;
        nvm.ops.update = zuvo_update_nvm_checksum_m144;
        break;
    default:
        break;
    }
    return ZUVO_STATUS_SUCCESS;
}

// ---- NVM ownership ------------------------------------------------------------------------------------

s32 zuvo_acquire_nvm_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_acquire_nvm_m115");
    // Ownership has two layers: the NVM bit of the software/firmware semaphore first, then the
    // generic request to the device. When the first fails nothing is held and nothing has to be
    // undone.
    s32 ret = hw->mac.ops.acquire_swfw_sync(hw, ZUVO_SWFW_NVM_SM);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;

    // The error flag is dealt with after the semaphore is owned and before the generic request.
    // The M144 needs a separate clear bit written, whereas the m120 below clears on writing the
    // flag itself.
    if (hw->mac.type == zuvo_m144) {
        const u32 eecd = ZUVO_READ_REG(hw, ZUVO_EECD);
        if (eecd & ZUVO_EECD_ERROR_M144) {
            ZUVO_WRITE_REG(hw, ZUVO_EECD, eecd | ZUVO_EECD_ERROR_CLR);
            DEBUGOUT("%s: Nvm bit banging access error detected and cleared.\n");
        }
    }
    if (hw->mac.type == zuvo_m120) {
        const u32 eecd = ZUVO_READ_REG(hw, ZUVO_EECD);
        if (eecd & ZUVO_EECD_ERROR_M120) {
            // Written back as read: the set error bit clears itself.
            ZUVO_WRITE_REG(hw, ZUVO_EECD, eecd);
            DEBUGOUT("%s: Nvm bit banging access error detected and cleared.\n");
        }
    }

    ret = zuvo_acquire_nvm_generic(hw);
    // A caller that gets an error does not call release, so the semaphore bit has to be given back
    // here or the NVM would stay marked as owned.
    if (ret != ZUVO_STATUS_SUCCESS) hw->mac.ops.release_swfw_sync(hw, ZUVO_SWFW_NVM_SM);
    return ret;
}

// Undoes the acquire in reverse order. The semaphore bit goes last, so that no other agent can win
// it while this port still has its request to the device standing.
void zuvo_release_nvm_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_release_nvm_m115");
    zuvo_release_nvm_generic(hw);
    hw->mac.ops.release_swfw_sync(hw, ZUVO_SWFW_NVM_SM);
}

// ---- Software/firmware semaphore ------------------------------------------------------------------------

// A software bit still set after every attempt of an acquire belongs to an agent that is gone (a run killed between
// its take and its release keeps it until power is cut: no reset clears SW_FW_SYNC). The acquire that gave up clears
// the software bits of its mask that the firmware does not hold, so that the next take succeeds; the firmware's bits
// are the firmware's.
void zuvo_clear_stale_swfw_sync(struct zuvo_hw *hw, u16 mask, s32 (*take_semaphore)(struct zuvo_hw *)) {
    DEBUGFUNC("zuvo_clear_stale_swfw_sync");
    // The caller passes in its own way of taking the hardware semaphore, which must be one that
    // zuvo_put_hw_semaphore_generic can give back. If it cannot be taken, the register is left
    // alone.
    if (take_semaphore(hw) != ZUVO_STATUS_SUCCESS) return;
    // Read afresh under the semaphore, since the bits may have changed after the last attempt of
    // the acquire.
    const u32 swfw_sync = ZUVO_READ_REG(hw, ZUVO_SW_FW_SYNC);
    // The upper half holds the firmware's bits at the same positions, 16 higher. With 0x00020003
    // in the register and mask 0x0003, firmware holds bit 1, so stale is 0x0003 & ~0x0002 = 0x0001
    // and 0x00020002 is written back.
    const u32 stale = swfw_sync & mask & ~(swfw_sync >> 16);
    if (stale != 0) {
        ZUVO_WRITE_REG(hw, ZUVO_SW_FW_SYNC, swfw_sync & ~stale);
        DEBUGOUT("%s: SW_FW_SYNC software bits 0x%x held past every attempt: cleared\n", stale);
    }
    zuvo_put_hw_semaphore_generic(hw);
}

// Claims the bits of the mask in the low half of SW_FW_SYNC. The hardware semaphore guards just
// the read and write of that register and is given back before returning; what the caller goes on
// holding is the software bit, which it must clear with zuvo_release_swfw_sync_m115.
s32 zuvo_acquire_swfw_sync_m115(struct zuvo_hw *hw, u16 mask) {
    DEBUGFUNC("zuvo_acquire_swfw_sync_m115");
    const u32 swmask = mask;
    const u32 fwmask = static_cast<u32>(mask) << 16;
    for (u32 attempt = 0; attempt < SWFW_SYNC_ATTEMPTS; ++attempt) {
        // A hardware semaphore that cannot be had ends the acquire at once. This is not retried
        // here, and the stale bits are not looked at on this path.
        if (zuvo_get_hw_semaphore_generic(hw) != ZUVO_STATUS_SUCCESS) return ZUVO_STATUS_SWFW_SYNC_ERROR;
        const u32 swfw_sync = ZUVO_READ_REG(hw, ZUVO_SW_FW_SYNC);
        // Both halves must be free: for mask 0x0002 the test is against 0x00020002. A mask of
        // several bits is taken whole or not at all.
        if ((swfw_sync & (swmask | fwmask)) == 0) {
            ZUVO_WRITE_REG(hw, ZUVO_SW_FW_SYNC, swfw_sync | swmask);
            zuvo_put_hw_semaphore_generic(hw);
            return ZUVO_STATUS_SUCCESS;
        }
        // Firmware or another port owns the resource.
        zuvo_put_hw_semaphore_generic(hw);
        // The wait comes after the semaphore is put back, because the present owner needs that
        // semaphore to clear its bit.
        msec_delay(SWFW_SYNC_WAIT_MS);
    }
    DEBUGOUT("%s: Driver can't access resource, SW_FW_SYNC timeout.\n");
    zuvo_clear_stale_swfw_sync(hw, mask, zuvo_get_hw_semaphore_generic);
    // The acquire still fails when the stale bits were cleared. The resource has not been claimed,
    // so the caller must not touch it and has to acquire again.
    return ZUVO_STATUS_SWFW_SYNC_ERROR;
}

// The hardware semaphore is retried as often as the acquire tries; when it never comes free the bits are
// cleared all the same, so that a stuck semaphore does not also leave the resource owned for good.
void zuvo_release_swfw_sync_m115(struct zuvo_hw *hw, u16 mask) {
    DEBUGFUNC("zuvo_release_swfw_sync_m115");
    bool locked = false;
    for (u32 attempt = 0; attempt < SWFW_SYNC_ATTEMPTS && !locked; ++attempt) {
        locked = zuvo_get_hw_semaphore_generic(hw) == ZUVO_STATUS_SUCCESS;
        if (!locked) msec_delay(SWFW_SYNC_WAIT_MS);
    }
    if (!locked) DEBUGOUT("%s: Driver can't access resource, SW_FW_SYNC released without the semaphore.\n");
    const u32 swfw_sync = ZUVO_READ_REG(hw, ZUVO_SW_FW_SYNC);
    // Widening the mask before inverting it keeps the upper half set, so the firmware's bits are
    // written back as they were read.
    ZUVO_WRITE_REG(hw, ZUVO_SW_FW_SYNC, swfw_sync & ~static_cast<u32>(mask));
    // Put back only if this call took it; otherwise the semaphore of another owner would be
    // dropped.
    if (locked) zuvo_put_hw_semaphore_generic(hw);
}

namespace {
// Function 0 and any number above 3 fall to the bit of PHY 0.
u16 phy_mask_of_port(u16 func) {
    switch (func) {
    case 1: return ZUVO_SWFW_PHY1_SM;
    case 2: return ZUVO_SWFW_PHY2_SM;
    case 3: return ZUVO_SWFW_PHY3_SM;
    default: return ZUVO_SWFW_PHY0_SM;
    }
}
}  // namespace

s32 zuvo_acquire_phy_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_acquire_phy_m115");
    // A MAC without the software/firmware semaphore (the older discrete families) has nothing to take.
    if (hw->mac.ops.acquire_swfw_sync == nullptr) return ZUVO_STATUS_SUCCESS;
    return hw->mac.ops.acquire_swfw_sync(hw, phy_mask_of_port(hw->bus.func));
}

void zuvo_release_phy_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_release_phy_m115");
    // Mirrors the null test of the acquire, which reports success without taking anything on such
    // a MAC.
    if (hw->mac.ops.release_swfw_sync == nullptr) return;
    hw->mac.ops.release_swfw_sync(hw, phy_mask_of_port(hw->bus.func));
}

// ---- Checksum sections ------------------------------------------------------------------------------------

s32 zuvo_validate_nvm_checksum_with_offset(struct zuvo_hw *hw, u16 offset) {
    DEBUGFUNC("zuvo_validate_nvm_checksum_with_offset");
    u16 checksum = 0;
    // The range takes in the checksum word at offset + NVM_CHECKSUM_REG, so a good section adds up
    // to exactly NVM_SUM. The bound is computed as int and does not wrap at 16 bits.
    for (u16 i = offset; i < offset + NVM_CHECKSUM_REG + 1; ++i) {
        u16 nvm_data = 0;
        const s32 ret = hw->nvm.ops.read(hw, i, 1, &nvm_data);
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: NVM Read Error\n");
            return ret;
        }
        // The sum is kept modulo 0x10000: 0xFFF0 + 0x0020 becomes 0x0010. The update below wraps
        // the same way, which is what makes the two agree.
        checksum = static_cast<u16>(checksum + nvm_data);
    }
    if (checksum != NVM_SUM) {
        DEBUGOUT("%s: NVM Checksum Invalid\n");
        return ZUVO_STATUS_NVM_ERROR;
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_update_nvm_checksum_with_offset(struct zuvo_hw *hw, u16 offset) {
    DEBUGFUNC("zuvo_update_nvm_checksum_with_offset");
    u16 checksum = 0;
    // The checksum word is read too: a word that cannot be read is not written.
    for (u16 i = offset; i <= offset + NVM_CHECKSUM_REG; ++i) {
        u16 nvm_data = 0;
        const s32 ret = hw->nvm.ops.read(hw, i, 1, &nvm_data);
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: NVM Read Error while updating checksum.\n");
            return ret;
        }
        // The old checksum is left out of the sum, since it is the word about to be replaced.
        if (i != offset + NVM_CHECKSUM_REG) checksum = static_cast<u16>(checksum + nvm_data);
    }
    // Stores what is missing to NVM_SUM. If the words add up to 0x0010 the checksum is NVM_SUM -
    // 0x0010, and validation gets NVM_SUM again; a difference below zero wraps in the cast and
    // still adds up.
    checksum = static_cast<u16>(NVM_SUM - checksum);
    const s32 ret = hw->nvm.ops.write(hw, static_cast<u16>(offset + NVM_CHECKSUM_REG), 1, &checksum);
    if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: NVM Write Error while updating checksum.\n");
    return ret;
}

// Checks the four port sections in turn and stops at the first bad one, so one damaged section
// fails the whole NVM for each port.
s32 zuvo_validate_nvm_checksum_m144(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_validate_nvm_checksum_m144");
    for (u16 section : lan_sections) {
        const s32 ret = zuvo_validate_nvm_checksum_with_offset(hw, section);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    return ZUVO_STATUS_SUCCESS;
}

// A failure part way leaves the earlier sections with new checksums and the later ones with their
// old ones. Running the update again is harmless, as each checksum is worked out from the words
// alone.
s32 zuvo_update_nvm_checksum_m144(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_update_nvm_checksum_m144");
    for (u16 section : lan_sections) {
        const s32 ret = zuvo_update_nvm_checksum_with_offset(hw, section);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_validate_nvm_checksum_m120(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_validate_nvm_checksum_m120");
    u16 compat = 0;
    s32 ret = hw->nvm.ops.read(hw, NVM_COMPAT, 1, &compat);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: NVM Read Error\n");
        return ret;
    }
    // The compatibility bit says that the port sections carry checksums of their own. Without it
    // only the section at offset 0 is checked, as the others may hold no valid sum.
    const u32 sections = (compat & NVM_COMPAT_VALID_CSUM) ? 4 : 1;
    for (u32 port = 0; port < sections; ++port) {
        ret = zuvo_validate_nvm_checksum_with_offset(hw, lan_sections[port]);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_update_nvm_checksum_m120(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_update_nvm_checksum_m120");
    u16 compat = 0;
    s32 ret = hw->nvm.ops.read(hw, NVM_COMPAT, 1, &compat);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: NVM Read Error while updating checksum compatibility bit.\n");
        return ret;
    }
    // The bit is written before the sections are summed, so that a sum taking in this word sees
    // its new value. From then on validation checks all four sections, which is why the loop below
    // writes all four. If the write fails, no checksum has been touched.
    if ((compat & NVM_COMPAT_VALID_CSUM) == 0) {
        compat |= NVM_COMPAT_VALID_CSUM;
        ret = hw->nvm.ops.write(hw, NVM_COMPAT, 1, &compat);
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: NVM Write Error while updating checksum compatibility bit.\n");
            return ret;
        }
    }
    for (u16 section : lan_sections) {
        ret = zuvo_update_nvm_checksum_with_offset(hw, section);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    return ZUVO_STATUS_SUCCESS;
}

// ---- LED default -----------------------------------------------------------------------------------------------

s32 zuvo_valid_led_default_m115(struct zuvo_hw *hw, u16 *data) {
    DEBUGFUNC("zuvo_valid_led_default_m115");
    const s32 ret = hw->nvm.ops.read(hw, NVM_ID_LED_SETTINGS, 1, data);
    if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: NVM Read Error\n");
    // The read status is tested first, so the word is not looked at after a failed read. Both
    // 0x0000 and 0xFFFF count as not programmed and are replaced by the default for the media
    // type.
    if (ret != ZUVO_STATUS_SUCCESS || *data == 0x0000 || *data == 0xFFFF) {
        *data = hw->phy.media_type == zuvo_media_type_internal_serdes ? ID_LED_DEFAULT_M115_SERDES
                                                                       : ID_LED_DEFAULT_M115;
    }
    // A failed read is still reported although the default has been filled in, while an
    // unprogrammed word counts as success. A caller may use the data in either case.
    return ret;
}

// ---- Protected blocks ----------------------------------------------------------------------------------

s32 zuvo_get_protected_blocks_m116(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *blocks, u16 *count,
                                   u32 type_mask, u16 *image, u32 image_words) {
    DEBUGFUNC("zuvo_get_protected_blocks_m116");
    // The row count is deduced from the table, so adding a row means changing just the array and
    // its size.
    return get_protected_blocks(hw, protected_blocks_m116, blocks, count, type_mask, image, image_words);
}

// Also serves the M144 and M145, which zuvo_init_nvm_params_m115 points here.
s32 zuvo_get_protected_blocks_m120(struct zuvo_hw *hw, struct zuvo_nvm_protected_block *blocks, u16 *count,
                                   u32 type_mask, u16 *image, u32 image_words) {
    DEBUGFUNC("zuvo_get_protected_blocks_m120");
    return get_protected_blocks(hw, protected_blocks_m120, blocks, count, type_mask, image, image_words);
}
