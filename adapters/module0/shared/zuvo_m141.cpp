// The m141 family (zuvo_m141, zuvo_m142): the m115 family's MAC and PHY with an NVM that is either a flash
// behind a shadow RAM the controller commits on command, or, without a flash, the controller's one-time
// memory (iNVM); its own semaphore, configuration-done wait and hardware initialisation with the PLL
// workaround of the flashless parts.
#include "zuvo_osdep.h"

namespace {

// Reaches the NVM of controllers with a flash behind shadow RAM or with one-time memory only, and
// supplies their locks and start-up steps. zuvo_init_nvm_params_m141 looks for a flash and
// installs the matching hooks. With a flash, data moves in bursts under the NVM lock, and written
// words stay in shadow RAM until zuvo_update_flash_m141 commits them; a checksum update ends with
// that commit. Without one, reads search the iNVM records and fall back on defaults for some
// words. Initialisation runs the PLL workaround on some flashless parts and then continues in the
// m115 code.
constexpr u32 EECD_FLASH_DETECTED = 0x00080000;
constexpr u32 EECD_FLUPD = 0x00800000;
constexpr u32 EECD_FLUDONE = 0x04000000;
constexpr u32 SRWR = 0x12018;
constexpr u32 SRWR_START = 0x1, SRWR_DONE = 0x2, SRWR_ADDR_SHIFT = 2, SRWR_DATA_SHIFT = 16;
// At 5 us a poll this allows about half a second for each word.
constexpr u32 SRWR_POLLS = 100000, SRWR_POLL_US = 5;
// About 100 ms for one wait; a flash update makes two such waits.
constexpr u32 FLUDONE_POLLS = 20000, FLUDONE_POLL_US = 5;
constexpr u16 BURST_WORDS = 512;
constexpr u32 INVM_DATA = 0x12120, INVM_SIZE = 64;
constexpr u32 AUTOLOAD_CTRL = 0x12024, AUTOLOAD_REQUEST = 0xA0, AUTOLOAD_PLL_BIT = 0x10;
constexpr u32 WUC = 0x5800;
constexpr u32 CTRL_EXT_PLL_RESET = 0x140000;
constexpr u32 MDICNFG_EXT_MDIO = 0x80000000;
constexpr u32 PCI_PMCSR = 0x44, PMCSR_STATE = 0x3, PMCSR_D3 = 0x3;
constexpr u32 PLL_TRIES = 5;
constexpr u32 PHY_PLL_FREQ = (0xFCu << 16) | 0x0E;
constexpr u16 PLL_UNCONFIGURED = 0xFF;
constexpr u32 CFG_DONE_POLLS = 100;
constexpr u32 SWSM_SMBI = 0x1, SWSM_SWESMBI = 0x2;
constexpr u32 SEMAPHORE_POLL_US = 50;
// Together these make an acquire wait for about a second before it gives up.
constexpr u32 SWFW_ATTEMPTS = 200, SWFW_WAIT_MS = 5;
constexpr u16 NVM_LED_WORD = 0x0004, LED_SERDES = 0x0118, LED_COPPER = 0x0819;
constexpr u16 NVM_CHECKSUM_WORD = 0x3F;

// iNVM records.
constexpr u32 RECORD_TYPE = 0x7;
enum : u32 { RECORD_EMPTY = 0, RECORD_WORD = 1, RECORD_REGISTER = 2, RECORD_KEY = 4 };
// Record lengths count the header dword too. The search needs them to step over a record's
// contents, which could otherwise be taken for headers.
constexpr u32 REGISTER_RECORD_DWORDS = 2, KEY_RECORD_DWORDS = 9;
constexpr u16 INVM_AUTOLOAD_WORD = 10, INVM_DEFAULT_AUTOLOAD = 0x202F;
// A word record has its type in bits 0 to 2, its address in bits 9 to 15 and its value in the
// upper half: 0x12340201 is type 1, address 1, value 0x1234.
u16 record_address(u32 record) { return static_cast<u16>((record >> 9) & 0x7F); }
u16 record_value(u32 record) { return static_cast<u16>(record >> 16); }
// The two version fields take bits 3 to 12 and 13 to 22, and the image type bits 23 to 28.
u32 version_one(u32 record) { return (record >> 3) & 0x3FF; }
u32 version_two(u32 record) { return (record >> 13) & 0x3FF; }
u32 image_type(u32 record) { return (record >> 23) & 0x3F; }

// Words the iNVM mapping answers without a record (zero: the mapping has no default for the word).
struct invm_default {
    u16 word, value;
};
constexpr invm_default INVM_DEFAULTS[] = {{15, 0x7243}, {19, 0x00C1}, {28, 0x0184}, {31, 0x200C}};

bool out_of_bounds(struct zuvo_hw *hw, u16 offset, u16 words) {
    // Comparing words with the room left avoids adding to offset. With 64 words, offset 60 allows
    // 4 but not 5. The first test has to come first, as it keeps the subtraction from going below
    // zero. Zero words count as out of bounds.
    return offset >= hw->nvm.word_size || words > hw->nvm.word_size - offset || words == 0;
}

s32 poll_flash_update_done(struct zuvo_hw *hw) { return zuvo_pool_flash_update_done_m141(hw); }

}  // namespace

// ---- Set-up -----------------------------------------------------------------------------------------------------

void zuvo_init_function_pointers_m141(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_function_pointers_m141");
    // The m115 hooks go in first, and the NVM set-up hook is then replaced; the other way round
    // the replacement could be overwritten.
    zuvo_init_function_pointers_m115(hw);
    hw->nvm.ops.init_params = zuvo_init_nvm_params_m141;
}

bool zuvo_get_flash_presence_m141(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_flash_presence_m141");
    return (ZUVO_READ_REG(hw, ZUVO_EECD) & EECD_FLASH_DETECTED) != 0;
}

s32 zuvo_init_nvm_params_m141(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_nvm_params_m141");
    // Runs first so that the hooks below override what it set. Its status is returned only at the
    // end, with the hooks installed even if it failed.
    const s32 ret = zuvo_init_nvm_params_m115(hw);
    struct zuvo_nvm_info &nvm = hw->nvm;
    nvm.ops.acquire = zuvo_acquire_nvm_m141;
    nvm.ops.release = zuvo_release_nvm_m141;
    nvm.ops.valid_led_default = zuvo_valid_led_default_m141;
    if (zuvo_get_flash_presence_m141(hw)) {
        nvm.type = zuvo_nvm_flash_hw;
        nvm.ops.read = zuvo_read_nvm_srrd_m141;
        nvm.ops.write = zuvo_write_nvm_srwr_m141;
        nvm.ops.validate = zuvo_validate_nvm_checksum_m141;
        nvm.ops.update = zuvo_update_nvm_checksum_m141;
    } else {
        nvm.type = zuvo_nvm_invm;
        nvm.ops.read = zuvo_read_invm_m141;
        nvm.ops.write = zuvo_null_write_nvm;
        nvm.ops.validate = zuvo_null_ops_generic;
        nvm.ops.update = zuvo_null_ops_generic;
    }
    return ret;
}

// ---- Shadow RAM and flash ---------------------------------------------------------------------------------------

namespace {

template <typename Burst>
s32 in_bursts(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data, Burst burst) {
    // The lock is taken anew for each burst, so others get a turn in between. 1200 words go as
    // 512, 512 and 176. Zero words succeed without taking the lock, and an error leaves the
    // earlier bursts done.
    for (u32 done = 0; done < words; done += BURST_WORDS) {
        const u16 count = static_cast<u16>(words - done < BURST_WORDS ? words - done : BURST_WORDS);
        if (hw->nvm.ops.acquire(hw) != ZUVO_STATUS_SUCCESS) return ZUVO_STATUS_SWFW_SYNC;
        const s32 ret = burst(hw, static_cast<u16>(offset + done), count, data + done);
        hw->nvm.ops.release(hw);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    return ZUVO_STATUS_SUCCESS;
}

}  // namespace

s32 zuvo_read_nvm_srrd_m141(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data) {
    DEBUGFUNC("zuvo_read_nvm_srrd_m141");
    return in_bursts(hw, offset, words, data, zuvo_read_nvm_eerd);
}

s32 zuvo_write_nvm_srwr_m141(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data) {
    DEBUGFUNC("zuvo_write_nvm_srwr_m141");
    // Refused before any lock is taken. zuvo_write_nvm_srwr asks again because the checksum update
    // calls it directly.
    if (zuvo_nvm_write_refused(hw, "zuvo_write_nvm_srwr_m141")) return ZUVO_STATUS_NVM_ERROR;
    return in_bursts(hw, offset, words, data, zuvo_write_nvm_srwr);
}

// A word whose done bit never comes ends the write with -1: the words after it are not written.
s32 zuvo_write_nvm_srwr(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data) {
    DEBUGFUNC("zuvo_write_nvm_srwr");
    if (zuvo_nvm_write_refused(hw, "zuvo_write_nvm_srwr")) return ZUVO_STATUS_NVM_ERROR;
    if (out_of_bounds(hw, offset, words)) {
        DEBUGOUT("%s: nvm parameter(s) out of bounds\n");
        return ZUVO_STATUS_NVM_ERROR;
    }
    for (u32 i = 0; i < words; ++i) {
        // Start bit, address and data share one register: word 0x3F with data 0x1234 is written as
        // 0x123400FD.
        const u32 srwr = (static_cast<u32>(offset + i) << SRWR_ADDR_SHIFT) |
                         (static_cast<u32>(data[i]) << SRWR_DATA_SHIFT) | SRWR_START;
        ZUVO_WRITE_REG(hw, SRWR, srwr);
        bool done = false;
        for (u32 poll = 0; poll < SRWR_POLLS && !done; ++poll) {
            // The next word uses the same register, so it may start only after this one is
            // reported done.
            done = (ZUVO_READ_REG(hw, SRWR) & SRWR_DONE) != 0;
            if (!done) usec_delay(SRWR_POLL_US);
        }
        if (!done) {
            DEBUGOUT("%s: Shadow RAM write EEWR timed out\n");
            return ZUVO_STATUS_NVM_ERROR;
        }
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_pool_flash_update_done_m141(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_pool_flash_update_done_m141");
    for (u32 poll = 0; poll < FLUDONE_POLLS; ++poll) {
        if (ZUVO_READ_REG(hw, ZUVO_EECD) & EECD_FLUDONE) return ZUVO_STATUS_SUCCESS;
        usec_delay(FLUDONE_POLL_US);
    }
    return ZUVO_STATUS_NVM_ERROR;
}

s32 zuvo_update_flash_m141(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_update_flash_m141");
    if (zuvo_nvm_write_refused(hw, "zuvo_update_flash_m141")) return ZUVO_STATUS_NVM_ERROR;
    // An earlier commit has to be finished before a new one is requested; the second poll then
    // waits for this one. If the first wait times out, FLUPD is not written.
    s32 ret = poll_flash_update_done(hw);
    if (ret == ZUVO_STATUS_SUCCESS) {
        ZUVO_WRITE_REG(hw, ZUVO_EECD, ZUVO_READ_REG(hw, ZUVO_EECD) | EECD_FLUPD);
        ret = poll_flash_update_done(hw);
    }
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: Flash update time out\n");
        return ZUVO_STATUS_NVM_ERROR;
    }
    DEBUGOUT("%s: Flash update complete\n");
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_update_nvm_checksum_m141(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_update_nvm_checksum_m141");
    u16 word = 0;
    // A trial read before the lock is taken: an NVM that cannot be read ends the update here, with
    // nothing to give back.
    s32 ret = zuvo_read_nvm_eerd(hw, 0, 1, &word);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: EEPROM read failed\n");
        return ret;
    }
    if (hw->nvm.ops.acquire(hw) != ZUVO_STATUS_SUCCESS) return ZUVO_STATUS_SWFW_SYNC;
    u16 sum = 0;
    for (u16 i = 0; i < NVM_CHECKSUM_WORD; ++i) {
        // Calls the EERD read directly, because the installed read hook would try to take the NVM
        // lock that is already held here.
        ret = zuvo_read_nvm_eerd(hw, i, 1, &word);
        if (ret != ZUVO_STATUS_SUCCESS) {
            hw->nvm.ops.release(hw);
            DEBUGOUT("%s: NVM Read Error while updating checksum.\n");
            return ret;
        }
        sum = static_cast<u16>(sum + word);
    }
    // Word 0x3F gets what is missing to NVM_SUM, modulo 65536: if words 0 to 0x3E add up to
    // NVM_SUM minus 5, it becomes 5.
    u16 checksum = static_cast<u16>(NVM_SUM - sum);
    ret = zuvo_write_nvm_srwr(hw, NVM_CHECKSUM_WORD, 1, &checksum);
    hw->nvm.ops.release(hw);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: NVM Write Error while updating checksum.\n");
        return ret;
    }
    // Reached only when the checksum is in shadow RAM; this call carries it and the words written
    // earlier over to the flash.
    return zuvo_update_flash_m141(hw);
}

s32 zuvo_validate_nvm_checksum_m141(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_validate_nvm_checksum_m141");
    if (hw->nvm.ops.acquire(hw) != ZUVO_STATUS_SUCCESS) return ZUVO_STATUS_SWFW_SYNC;
    auto *const read = hw->nvm.ops.read;
    // The usual read hook takes the NVM lock, which is already held here, so the check runs with
    // the plain EERD read instead. The saved hook is put back whatever the result.
    hw->nvm.ops.read = zuvo_read_nvm_eerd;
    const s32 ret = zuvo_validate_nvm_checksum_generic(hw);
    hw->nvm.ops.read = read;
    hw->nvm.ops.release(hw);
    return ret;
}

// ---- iNVM ---------------------------------------------------------------------------------------------------------

s32 zuvo_read_invm_word_m141(struct zuvo_hw *hw, u8 address, u16 *data) {
    DEBUGFUNC("zuvo_read_invm_word_m141");
    for (u32 i = 0; i < INVM_SIZE; ++i) {
        const u32 record = ZUVO_READ_REG(hw, INVM_DATA + 4 * i);
        const u32 type = record & RECORD_TYPE;
        // The first empty record ends the search, so nothing behind it is found.
        if (type == RECORD_EMPTY) break;
        if (type == RECORD_REGISTER) {
            // The loop's own increment makes the last step: a register record at 4 sets i to 5 and
            // the search goes on at 6. A key record at 4 goes on at 13.
            i += REGISTER_RECORD_DWORDS - 1;
        } else if (type == RECORD_KEY) {
            i += KEY_RECORD_DWORDS - 1;
        } else if (type == RECORD_WORD && record_address(record) == address) {
            *data = record_value(record);
            DEBUGOUT("%s: Read INVM Word 0x%02x = %x", address, *data);
            return ZUVO_STATUS_SUCCESS;
        }
    }
    DEBUGOUT("%s: Requested word 0x%02x not found in OTP\n", address);
    // Nothing has been stored in data on this path; callers with a default put it there
    // themselves.
    return ZUVO_STATUS_INVM_VALUE_NOT_FOUND;
}

// By offset; only offset 0 reads more than one word (the station address), and never more than `words`. Offsets 1
// and 2 answer the address's own words too, so that a reader taking it a word at a time finds it.
s32 zuvo_read_invm_m141(struct zuvo_hw *hw, u16 offset, u16 words, u16 *data) {
    DEBUGFUNC("zuvo_read_invm_m141");
    s32 ret = ZUVO_STATUS_SUCCESS;
    switch (offset) {
    case 0: {
        for (u16 i = 0; i < 3; ++i) {
            u16 word = 0;
            const s32 status = zuvo_read_invm_word_m141(hw, static_cast<u8>(i), &word);
            // All three words are looked up even when fewer are wanted. A missing one is stored as
            // 0 and makes the call fail, even if it lies beyond words.
            if (status != ZUVO_STATUS_SUCCESS) ret = status;
            if (i < words) data[i] = word;
        }
        if (ret != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: MAC Addr not found in iNVM\n");
        return ret;
    }
    case 1:
    case 2:
        return zuvo_read_invm_word_m141(hw, static_cast<u8>(offset), data);
    case NVM_LED_WORD:
        // A missing LED word reads as 0xFFFF with success, a value that
        // zuvo_valid_led_default_m141 replaces by its own default.
        if (zuvo_read_invm_word_m141(hw, static_cast<u8>(offset), data) != ZUVO_STATUS_SUCCESS) *data = 0xFFFF;
        return ZUVO_STATUS_SUCCESS;
    // Words 11 to 14 are answered from the IDs held in hw, without a search of the records.
    case 11: *data = hw->subsystem_device_id; return ZUVO_STATUS_SUCCESS;
    case 12: *data = hw->subsystem_vendor_id; return ZUVO_STATUS_SUCCESS;
    case 13: *data = hw->device_id; return ZUVO_STATUS_SUCCESS;
    case 14: *data = hw->vendor_id; return ZUVO_STATUS_SUCCESS;
    default:
        break;
    }
    for (const invm_default &row : INVM_DEFAULTS) {
        if (row.word != offset) continue;
        // A record wins over the table: word 15 reads as 0x7243 only when no record for it exists.
        if (zuvo_read_invm_word_m141(hw, static_cast<u8>(offset), data) != ZUVO_STATUS_SUCCESS) *data = row.value;
        return ZUVO_STATUS_SUCCESS;
    }
    // Unmapped words also succeed, so a caller can tell them only by the value 0xFFFF.
    DEBUGOUT("%s: NVM word 0x%02x is not mapped.\n", offset);
    *data = 0xFFFF;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_read_invm_version(struct zuvo_hw *hw, struct zuvo_fw_version *invm_ver) {
    DEBUGFUNC("zuvo_read_invm_version");
    u32 records[INVM_SIZE];
    for (u32 i = 0; i < INVM_SIZE; ++i) records[i] = ZUVO_READ_REG(hw, INVM_DATA + 4 * i);
    s32 status = ZUVO_STATUS_INVM_VALUE_NOT_FOUND;
    u32 version = 0;
    bool found = false;
    for (u32 i = 1; i < INVM_SIZE - 2 && !found; ++i) {
        // The search runs backwards: i = 1 looks at dword 61 and the last pass at dword 1. next is
        // the dword just above r, which the pass before had as its r.
        const u32 r = records[INVM_SIZE - 2 - i], next = records[INVM_SIZE - 1 - i];
        if (i == 1 && version_one(r) == 0) {
            version = 0;
            found = true;
        } else if (i == 1 && version_two(r) == 0) {
            version = version_one(r);
            found = true;
        } else if ((version_one(r) == 0 && (r & 0x3) == 0) || ((r & 0x3) != 0 && i > 1)) {
            // Here r marks the end of the search, and the version comes from the second field of
            // the dword above it.
            version = version_two(next);
            found = true;
        } else if (version_two(r) == 0 && (r & 0x3) == 0) {
            version = version_one(r);
            found = true;
        }
    }
    if (found) {
        // The minor number is the low four bits and the major the six above: 0x123 gives major
        // 0x12 and minor 3.
        invm_ver->invm_major = static_cast<u8>((version >> 4) & 0x3F);
        invm_ver->invm_minor = static_cast<u8>(version & 0xF);
        status = ZUVO_STATUS_SUCCESS;
    }
    // An image type of 0 in dword 61 ends the call with success, even if the version search found
    // nothing.
    if (image_type(records[INVM_SIZE - 3]) == 0) {
        invm_ver->invm_img_type = 0;
        return ZUVO_STATUS_SUCCESS;
    }
    for (u32 i = 1; i < INVM_SIZE - 2; ++i) {
        const u32 r = records[INVM_SIZE - 2 - i], next = records[INVM_SIZE - 1 - i];
        if ((image_type(r) == 0 && (r & 0x3) == 0) || ((r & 0x3) != 0 && i > 1)) {
            invm_ver->invm_img_type = static_cast<u8>(image_type(next));
            return ZUVO_STATUS_SUCCESS;
        }
    }
    // Without an image type the result is that of the version search, and invm_img_type is left as
    // it was.
    return status;
}

// ---- Semaphores ---------------------------------------------------------------------------------------------------

s32 zuvo_get_hw_semaphore_m141(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_hw_semaphore_m141");
    // The number of polls follows the NVM size: 2048 words give 2049 polls of 50 us, about 100 ms
    // for each stage. Even a size of 0 leaves one poll.
    const u32 polls = static_cast<u32>(hw->nvm.word_size) + 1;
    auto wait_free = [&] {
        for (u32 i = 0; i < polls; ++i) {
            if ((ZUVO_READ_REG(hw, ZUVO_SWSM) & SWSM_SMBI) == 0) return true;
            usec_delay(SEMAPHORE_POLL_US);
        }
        return false;
    };
    bool free = wait_free();
    if (!free && hw->dev_spec._m115.clear_semaphore_once) {
        // The forced release is allowed once. The flag is spent before it is tried, so a later
        // call that finds SMBI stuck fails after its first wait.
        hw->dev_spec._m115.clear_semaphore_once = false;
        zuvo_put_hw_semaphore_generic(hw);
        free = wait_free();
    }
    if (!free) {
        DEBUGOUT("%s: Driver can't access device - SMBI bit is set.\n");
        return ZUVO_STATUS_NVM_ERROR;
    }
    for (u32 i = 0; i < polls; ++i) {
        ZUVO_WRITE_REG(hw, ZUVO_SWSM, ZUVO_READ_REG(hw, ZUVO_SWSM) | SWSM_SWESMBI);
        // The bit counts as taken only when it reads back as set; otherwise it is written again
        // after the pause.
        if (ZUVO_READ_REG(hw, ZUVO_SWSM) & SWSM_SWESMBI) return ZUVO_STATUS_SUCCESS;
        usec_delay(SEMAPHORE_POLL_US);
    }
    // The second stage failed, so what the first one gained is given back before the error
    // returns.
    zuvo_put_hw_semaphore_generic(hw);
    DEBUGOUT("%s: Driver can't access the NVM\n");
    return ZUVO_STATUS_NVM_ERROR;
}

s32 zuvo_acquire_swfw_sync_m141(struct zuvo_hw *hw, u16 mask) {
    DEBUGFUNC("zuvo_acquire_swfw_sync_m141");
    // A claim by either side blocks the resource: for mask 0x1 both 0x00000001 and 0x00010000 must
    // be clear.
    const u32 swmask = mask, fwmask = static_cast<u32>(mask) << 16;
    for (u32 attempt = 0; attempt < SWFW_ATTEMPTS; ++attempt) {
        if (zuvo_get_hw_semaphore_m141(hw) != ZUVO_STATUS_SUCCESS) return ZUVO_STATUS_SWFW_SYNC_ERROR;
        const u32 swfw_sync = ZUVO_READ_REG(hw, ZUVO_SW_FW_SYNC);
        if ((swfw_sync & (swmask | fwmask)) == 0) {
            ZUVO_WRITE_REG(hw, ZUVO_SW_FW_SYNC, swfw_sync | swmask);
            zuvo_put_hw_semaphore_generic(hw);
            return ZUVO_STATUS_SUCCESS;
        }
        // Given back before the wait so that the owner can get in and clear its claim.
        zuvo_put_hw_semaphore_generic(hw);
        msec_delay(SWFW_WAIT_MS);
    }
    DEBUGOUT("%s: Driver can't access resource, SW_FW_SYNC timeout.\n");
    zuvo_clear_stale_swfw_sync(hw, mask, zuvo_get_hw_semaphore_m141);
    return ZUVO_STATUS_SWFW_SYNC_ERROR;
}

void zuvo_release_swfw_sync_m141(struct zuvo_hw *hw, u16 mask) {
    DEBUGFUNC("zuvo_release_swfw_sync_m141");
    // A semaphore that never comes free does not leave the resource owned for good: the bits are cleared all
    // the same.
    bool locked = false;
    for (u32 attempt = 0; attempt < SWFW_ATTEMPTS && !locked; ++attempt) {
        locked = zuvo_get_hw_semaphore_m141(hw) == ZUVO_STATUS_SUCCESS;
        if (!locked) msec_delay(SWFW_WAIT_MS);
    }
    const u32 swfw_sync = ZUVO_READ_REG(hw, ZUVO_SW_FW_SYNC);
    // Clears the bits in mask and keeps the claims on other resources.
    ZUVO_WRITE_REG(hw, ZUVO_SW_FW_SYNC, swfw_sync & ~static_cast<u32>(mask));
    if (locked) zuvo_put_hw_semaphore_generic(hw);
}

s32 zuvo_acquire_nvm_m141(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_acquire_nvm_m141");
    return zuvo_acquire_swfw_sync_m141(hw, ZUVO_SWFW_NVM_SM);
}

void zuvo_release_nvm_m141(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_release_nvm_m141");
    zuvo_release_swfw_sync_m141(hw, ZUVO_SWFW_NVM_SM);
}

// ---- LED default, configuration done, hardware initialisation ------------------------------------------------

s32 zuvo_valid_led_default_m141(struct zuvo_hw *hw, u16 *data) {
    DEBUGFUNC("zuvo_valid_led_default_m141");
    const s32 ret = hw->nvm.ops.read(hw, NVM_LED_WORD, 1, data);
    // An unreadable, all-zero or all-one word is replaced by a default for the media type, so the
    // caller gets success in every case.
    if (ret != ZUVO_STATUS_SUCCESS || *data == 0x0000 || *data == 0xFFFF) {
        *data = hw->phy.media_type == zuvo_media_type_internal_serdes ? LED_SERDES : LED_COPPER;
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_get_cfg_done_m141(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_cfg_done_m141");
    u32 poll = 0;
    for (; poll < CFG_DONE_POLLS; ++poll) {
        if (ZUVO_READ_REG(hw, ZUVO_MANC_CFG) & 0x40000) break;
        msec_delay(1);
    }
    // A timeout is only traced, and the caller continues as if the configuration had completed.
    if (poll == CFG_DONE_POLLS) DEBUGOUT("%s: MNG configuration cycle has not completed.\n");
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_pll_workaround_m141(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_pll_workaround_m141");
    const u32 wuc = ZUVO_READ_REG(hw, WUC);
    const u32 mdicnfg = ZUVO_READ_REG(hw, ZUVO_MDICNFG);
    // EXT_MDIO is off while the loop reads the PHY; the saved value goes back after the loop,
    // whether or not it succeeded.
    ZUVO_WRITE_REG(hw, ZUVO_MDICNFG, mdicnfg & ~MDICNFG_EXT_MDIO);
    u16 autoload = 0;
    if (zuvo_read_invm_word_m141(hw, INVM_AUTOLOAD_WORD, &autoload) != ZUVO_STATUS_SUCCESS)
        autoload = INVM_DEFAULT_AUTOLOAD;
    s32 ret = ZUVO_STATUS_PHY_ERROR;
    for (u32 attempt = 0; attempt < PLL_TRIES; ++attempt) {
        // A PHY that does not answer has not shown its clock configured: the workaround runs as for a clock that
        // reads unconfigured.
        u16 phy_word = PLL_UNCONFIGURED;
        // Set again after a failed read, in case that read stored something in phy_word.
        if (zuvo_read_phy_reg_m146(hw, PHY_PLL_FREQ, &phy_word) != ZUVO_STATUS_SUCCESS) phy_word = PLL_UNCONFIGURED;
        // Only the low byte counts: 0x12FF is still unconfigured, 0x1200 is configured.
        if ((phy_word & 0xFF) != PLL_UNCONFIGURED) {
            ret = ZUVO_STATUS_SUCCESS;
            break;
        }
        ZUVO_WRITE_REG(hw, ZUVO_CTRL, ZUVO_READ_REG(hw, ZUVO_CTRL) | ZUVO_CTRL_PHY_RST);
        ZUVO_WRITE_REG(hw, ZUVO_CTRL_EXT, ZUVO_READ_REG(hw, ZUVO_CTRL_EXT) | CTRL_EXT_PLL_RESET);
        ZUVO_WRITE_REG(hw, WUC, 0);
        // The autoload word goes in the upper half with the PLL bit added: 0x202F gives
        // 0x203F00A0. After the power cycle below it is written again without the addition, as
        // 0x202F00A0.
        ZUVO_WRITE_REG(hw, AUTOLOAD_CTRL,
                       (static_cast<u32>(autoload | AUTOLOAD_PLL_BIT) << 16) | AUTOLOAD_REQUEST);
        u16 pm = 0;
        zuvo_read_pci_cfg(hw, PCI_PMCSR, &pm);
        // The device goes through D3 and back to D0 by the two state bits alone: 0x2008 becomes
        // 0x200B, then 0x2008 again.
        u16 d3 = static_cast<u16>((pm & ~PMCSR_STATE) | PMCSR_D3);
        zuvo_write_pci_cfg(hw, PCI_PMCSR, &d3);
        msec_delay(1);
        u16 d0 = static_cast<u16>(pm & ~PMCSR_STATE);
        zuvo_write_pci_cfg(hw, PCI_PMCSR, &d0);
        ZUVO_WRITE_REG(hw, AUTOLOAD_CTRL, (static_cast<u32>(autoload) << 16) | AUTOLOAD_REQUEST);
        // WUC was zeroed for the power cycle and gets its saved value back in each pass.
        ZUVO_WRITE_REG(hw, WUC, wuc);
    }
    ZUVO_WRITE_REG(hw, ZUVO_MDICNFG, mdicnfg);
    return ret;
}

s32 zuvo_init_hw_m141(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_hw_m141");
    if (hw->mac.type > zuvo_m145 && !zuvo_get_flash_presence_m141(hw)) {
        const s32 ret = zuvo_pll_workaround_m141(hw);
        // A PLL that stays unconfigured ends initialisation here, before the m115 code sets up the
        // link.
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    // Installed before the call below, so a configuration wait made through the hook during that
    // call is already the m141 one.
    hw->phy.ops.get_cfg_done = zuvo_get_cfg_done_m141;
    return zuvo_init_hw_m115(hw);
}
