// The NVM layer: the firmware's NVM resource (taken and given back around each operation), Shadow RAM reads
// and writes through the admin queue's NVM commands with their size and sector rules, and the software
// checksum in word 0x3F.
#include <algorithm>

#include "lumo_type.h"

namespace {

// One pause between two requests; together with the budget below it also fixes the number of
// tries.
constexpr UINT32 kRetryMilliseconds = 10;
constexpr UINT32 kAcquireBudgetMicroseconds = 18'000'000;
// 18,000,000 / 1000 is 18,000 ms, and one try per 10 ms makes 1800 tries.
constexpr UINT32 kAcquireRetries = kAcquireBudgetMicroseconds / 1000 / kRetryMilliseconds;

UINT32 Timer(lumo_hw *hw) { return lumo_rd32(hw, LUMO_GLGEN_TIMER); }

// The expiry of a lease granted at timer value `now` for `ms` milliseconds, in the timer's 32-bit units:
// the timer wraps, so the expiry is kept modulo 2^32 and compared by difference.
UINT64 Expiry(UINT32 now, UINT64 ms) { return static_cast<UINT32>(now + ms * 1000); }

struct LimitLines {
    const char *beyond, *too_long, *spread;
};

// Offset and words count 16-bit words, and a refusal comes before any command is sent. The limit
// test must stay first: it bounds offset + words, so the 32-bit sum in the sector test cannot
// wrap.
INT32 CheckRange(lumo_hw *hw, UINT32 offset, UINT32 words, bool write) {
    const UINT32 size = hw->nvm.sr_size;
    // The sum is taken in 64 bits: offset 0xFFFFFFFF with 1 word would wrap to 0 in 32 bits and
    // pass.
    if (static_cast<UINT64>(offset) + words > size) {
        if (write) lumo_debug(hw, 0, "%s: NVM write error: offset beyond Shadow RAM limit.\n", "lumo_write_nvm_aq");
        else lumo_debug(hw, 0, "NVM write error: offset %d beyond Shadow RAM limit %d\n", offset + words, size);
        return LUMO_ERR_NVM;
    }
    if (words > LUMO_SR_SECTOR_WORDS) {
        if (write)
            lumo_debug(hw, 0, "%s: NVM write fail error: cannot write more than 4KB in a single write.\n",
                       "lumo_write_nvm_aq");
        else lumo_debug(hw, 0, "NVM write fail error: tried to write %d words, limit is %d.\n", words, LUMO_SR_SECTOR_WORDS);
        return LUMO_ERR_NVM;
    }
    // Compares the sectors of the first and last word. Offset 2047 with 2 words ends at word 2048,
    // sector 1 against 0, and is refused; offset 2048 with 2048 words stays in sector 1. Zero
    // words are let through first because the - 1 would wrap at offset 0.
    if (words != 0 && (offset + words - 1) / LUMO_SR_SECTOR_WORDS != offset / LUMO_SR_SECTOR_WORDS) {
        if (write)
            lumo_debug(hw, 0, "%s: NVM write error: cannot spread over two sectors in a single write.\n",
                       "lumo_write_nvm_aq");
        else
            lumo_debug(hw, 0, "NVM write error: cannot spread over two sectors in a single write offset=%d words=%d\n",
                       offset, words);
        return LUMO_ERR_NVM;
    }
    return LUMO_SUCCESS;
}

// The checksum word cannot count itself, and each pointer excludes 512 words from where it points:
// 0x1000 leaves out 0x1000 to 0x11FF. The bounds are 32-bit, so a pointer near 0xFFFF does not
// wrap to the start.
bool Summed(UINT32 i, UINT32 p1, UINT32 p2) {
    if (i == LUMO_SR_SW_CHECKSUM_WORD) return false;
    if (i >= p1 && i < p1 + LUMO_SR_EXCLUDED_WORDS) return false;
    return !(i >= p2 && i < p2 + LUMO_SR_EXCLUDED_WORDS);
}

}  // namespace

INT32 lumo_init_nvm(lumo_hw *hw) {
    // A 3-bit field gives the size in words, from 512 (field 0) to 65536 (field 7); field 6 gives
    // 32768.
    hw->nvm.sr_size = 512u << ((lumo_rd32(hw, LUMO_GLNVM_GENS) >> 5) & 7);
    if (lumo_rd32(hw, LUMO_GLNVM_FLA) & 0x40) {
        hw->nvm.timeout = 18000;
        hw->nvm.blank_nvm_mode = FALSE;
        return LUMO_SUCCESS;
    }
    // From here on lumo_acquire_nvm and lumo_release_nvm succeed without sending a command.
    hw->nvm.blank_nvm_mode = TRUE;
    lumo_debug(hw, 0, "NVM init error: unsupported blank mode.\n");
    return LUMO_ERR_NVM_BLANK_MODE;
}

// ---- The NVM resource -----------------------------------------------------------------------------------------

INT32 lumo_acquire_nvm(lumo_hw *hw, UINT16 access) {
    lumo_nvm_info &nvm = hw->nvm;
    if (nvm.blank_nvm_mode) return LUMO_SUCCESS;
    // Starts at 0 so that a failure which reports no remaining time is taken as final below.
    UINT64 time_left = 0;
    INT32 status = lumo_aq_request_resource(hw, LUMO_NVM_RESOURCE_ID, access, 0, &time_left, nullptr);
    const UINT32 start = Timer(hw);
    if (status == LUMO_SUCCESS) {
        // The lease is counted from the timer: start 0xFFFFFF00 plus 1 ms (1000) is kept as 0x2E8.
        nvm.hw_semaphore_timeout = Expiry(start, time_left);
        return LUMO_SUCCESS;
    }
    lumo_debug(hw, 0, "NVM acquire type %d failed time_left=%llu ret=%d aq_err=%d\n", access,
               static_cast<unsigned long long>(time_left), status, hw->adminq.sq_last_status);
    if (time_left == 0) return status;
    // Another party holds it: ask again every 10 ms for at most 18 s. The elapsed time is taken modulo 2^32
    // (the timer wraps) and the tries are counted, so a stopped timer ends the wait too.
    for (UINT32 tries = 0; tries < kAcquireRetries && time_left != 0; ++tries) {
        lumo_msec_delay(kRetryMilliseconds);
        // Read before the request, so the time the request itself takes can only make the recorded
        // expiry earlier, not later.
        const UINT32 now = Timer(hw);
        status = lumo_aq_request_resource(hw, LUMO_NVM_RESOURCE_ID, access, 0, &time_left, nullptr);
        if (status == LUMO_SUCCESS) {
            nvm.hw_semaphore_timeout = Expiry(now, time_left);
            return LUMO_SUCCESS;
        }
        // Unsigned subtraction survives the wrap: start 0xFFFFF000 and now 0x1000 give 0x2000,
        // which is 8192 microseconds.
        if (static_cast<UINT32>(now - start) >= kAcquireBudgetMicroseconds) break;
    }
    nvm.hw_semaphore_timeout = 0;
    lumo_debug(hw, 0, "NVM acquire timed out, wait %llu ms before trying again. status=%d aq_err=%d\n",
               static_cast<unsigned long long>(time_left), status, hw->adminq.sq_last_status);
    return status;
}

// Only a queue timeout is retried, 1 ms apart and at most sq_cmd_timeout times; another error is
// returned at once.
INT32 lumo_release_nvm(lumo_hw *hw) {
    if (hw->nvm.blank_nvm_mode) return LUMO_SUCCESS;
    INT32 status = lumo_aq_release_resource(hw, LUMO_NVM_RESOURCE_ID, 0, nullptr);
    for (UINT32 retry = 0; status == LUMO_ERR_AQ_TIMEOUT && retry < hw->adminq.sq_cmd_timeout; ++retry) {
        lumo_msec_delay(1);
        status = lumo_aq_release_resource(hw, LUMO_NVM_RESOURCE_ID, 0, nullptr);
    }
    return status;
}

// ---- Reads and writes -----------------------------------------------------------------------------------------

INT32 lumo_read_nvm_aq(lumo_hw *hw, UINT8 module, UINT32 offset, UINT32 words, void *data, BOOLEAN last) {
    const INT32 status = CheckRange(hw, offset, words, false);
    if (status != LUMO_SUCCESS) return status;
    // The admin command counts bytes: word 0x3F becomes byte 0x7E. The 2048-word limit makes the
    // length at most 4096, so the 16-bit cast loses nothing.
    return lumo_aq_read_nvm(hw, module, offset * 2, static_cast<UINT16>(words * 2), data, last, nullptr);
}

INT32 lumo_write_nvm_aq(lumo_hw *hw, UINT8 module, UINT32 offset, UINT32 words, void *data, BOOLEAN last) {
    const INT32 status = CheckRange(hw, offset, words, true);
    if (status != LUMO_SUCCESS) return status;
    return lumo_aq_update_nvm(hw, module, offset * 2, static_cast<UINT16>(words * 2), data, last, nullptr);
}

INT32 lumo_read_nvm_word_aq(lumo_hw *hw, UINT16 offset, UINT16 *data) {
    return lumo_read_nvm_aq(hw, 0, offset, 1, data, TRUE);
}
// Does not take the NVM resource; the caller holds it. lumo_read_nvm_word is the variant that
// takes it itself.
INT32 __lumo_read_nvm_word(lumo_hw *hw, UINT16 offset, UINT16 *data) { return lumo_read_nvm_word_aq(hw, offset, data); }

// Splits the request at sector boundaries, since a single read may not cross one. On return *words
// holds the words actually read, also after a failure; zero words succeed without a command.
INT32 lumo_read_nvm_buffer_aq(lumo_hw *hw, UINT16 offset, UINT16 *words, UINT16 *data) {
    const UINT32 requested = *words;
    UINT32 done = 0, at = offset;
    INT32 status = LUMO_SUCCESS;
    while (done < requested) {
        // Only the first piece can start inside a sector; it runs to the sector's end and the rest
        // are aligned. Offset 2000 with 3000 words is read as 48, 2048 and 904.
        const UINT32 piece = at % LUMO_SR_SECTOR_WORDS != 0
                                 ? std::min(requested, LUMO_SR_SECTOR_WORDS - at % LUMO_SR_SECTOR_WORDS)
                                 : std::min(requested - done, LUMO_SR_SECTOR_WORDS);
        const UINT32 count = std::min(piece, requested - done);
        // `last` is TRUE only for the piece that completes the request.
        status = lumo_read_nvm_aq(hw, 0, at, count, data + done, done + count >= requested ? TRUE : FALSE);
        if (status != LUMO_SUCCESS) break;
        done += count;
        at += count;
    }
    *words = static_cast<UINT16>(done);
    return status;
}
INT32 __lumo_read_nvm_buffer(lumo_hw *hw, UINT16 offset, UINT16 *words, UINT16 *data) {
    return lumo_read_nvm_buffer_aq(hw, offset, words, data);
}

// Takes and releases the resource around one word. The caller gets the read's status; the result
// of the release is dropped.
INT32 lumo_read_nvm_word(lumo_hw *hw, UINT16 offset, UINT16 *data) {
    INT32 status = lumo_acquire_nvm(hw, LUMO_RESOURCE_READ);
    if (status != LUMO_SUCCESS) return status;
    status = lumo_read_nvm_word_aq(hw, offset, data);
    lumo_release_nvm(hw);
    return status;
}

// When the resource is not obtained, *words still holds the requested count, so check the status
// before using it.
INT32 lumo_read_nvm_buffer(lumo_hw *hw, UINT16 offset, UINT16 *words, UINT16 *data) {
    INT32 status = lumo_acquire_nvm(hw, LUMO_RESOURCE_READ);
    if (status != LUMO_SUCCESS) return status;
    status = lumo_read_nvm_buffer_aq(hw, offset, words, data);
    lumo_release_nvm(hw);
    return status;
}

INT32 __lumo_write_nvm_word(lumo_hw *hw, UINT32 offset, UINT16 *data) {
    return lumo_write_nvm_aq(hw, 0, offset, 1, data, FALSE);
}

// Unlike the buffer read this does not split: more than 2048 words, or a range across two sectors,
// is refused.
INT32 __lumo_write_nvm_buffer(lumo_hw *hw, UINT8 module, UINT32 offset, UINT16 words, void *data) {
    return lumo_write_nvm_aq(hw, module, offset, words, data, FALSE);
}

// ---- Checksum ---------------------------------------------------------------------------------------------------

INT32 lumo_calc_nvm_checksum(lumo_hw *hw, UINT16 *checksum) {
    auto *sector = static_cast<UINT16 *>(lumo_alloc_host_xj(LUMO_SR_SECTOR_WORDS * 2));
    // Without its work buffer nothing is computed, and the caller must not take a checksum as computed.
    if (sector == nullptr) return LUMO_ERR_NO_MEMORY;
    INT32 status = LUMO_SUCCESS;
    UINT16 p1 = 0, p2 = 0, sum = 0;
    const UINT32 size = hw->nvm.sr_size;
    // The pointers are read first because they decide which words are summed. A failure here skips
    // the loop but still reaches the free below.
    if (__lumo_read_nvm_word(hw, LUMO_SR_EXCLUDED_PTR_1, &p1) != LUMO_SUCCESS ||
        __lumo_read_nvm_word(hw, LUMO_SR_EXCLUDED_PTR_2, &p2) != LUMO_SUCCESS)
        status = LUMO_ERR_NVM_CHECKSUM;
    for (UINT32 i = 0; status == LUMO_SUCCESS && i < size; ++i) {
        // Reloads the one buffer at each sector start, so word 2050 is found at sector[2].
        if (i % LUMO_SR_SECTOR_WORDS == 0) {
            // A Shadow RAM smaller than a sector is read as far as it goes.
            const UINT32 words = std::min(LUMO_SR_SECTOR_WORDS, size - i);
            if (lumo_read_nvm_aq(hw, 0, i, words, sector, TRUE) != LUMO_SUCCESS) {
                status = LUMO_ERR_NVM_CHECKSUM;
                break;
            }
        }
        if (Summed(i, p1, p2)) sum = static_cast<UINT16>(sum + sector[i % LUMO_SR_SECTOR_WORDS]);
    }
    // Chosen so that the summed words plus the checksum give the base modulo 2^16: a sum of 0x1234
    // yields 0xA886. *checksum is not written on failure.
    if (status == LUMO_SUCCESS) *checksum = static_cast<UINT16>(LUMO_SR_SW_CHECKSUM_BASE - sum);
    lumo_free_host_xj(sector);
    return status;
}

// Takes no resource, so the caller must hold it across both the reads and the write. Storing word
// 0x3F does not change the result, as that word is not summed.
INT32 lumo_update_nvm_checksum(lumo_hw *hw) {
    UINT16 checksum = 0;
    const INT32 status = lumo_calc_nvm_checksum(hw, &checksum);
    if (status != LUMO_SUCCESS) return status;
    return lumo_write_nvm_aq(hw, 0, LUMO_SR_SW_CHECKSUM_WORD, 1, &checksum, TRUE);
}

INT32 lumo_validate_nvm_checksum(lumo_hw *hw, UINT16 *checksum) {
    UINT16 computed = 0, stored = 0;
    INT32 status = lumo_acquire_nvm(hw, LUMO_RESOURCE_READ);
    if (status != LUMO_SUCCESS) return status;
    status = lumo_calc_nvm_checksum(hw, &computed);
    // Released before the stored word is read, because lumo_read_nvm_word acquires the resource
    // for itself.
    lumo_release_nvm(hw);
    if (status != LUMO_SUCCESS) return status;
    status = lumo_read_nvm_word(hw, LUMO_SR_SW_CHECKSUM_WORD, &stored);
    if (status != LUMO_SUCCESS) return status;
    // Handed out before the comparison, so the caller has the computed value on a mismatch too.
    if (checksum != nullptr) *checksum = computed;
    return stored == computed ? LUMO_SUCCESS : LUMO_ERR_NVM_CHECKSUM;
}
