// The shadow RAM: sizing and blank-NVM detection, the firmware's NVM lock, word reads through GLNVM_SRCTL
// (register path) or the NVM read command (admin-queue path, split at 4 KB sectors), NVM update commands, and
// the software checksum in word 0x3F.
#include <algorithm>

#include "ostra_adminq_cmd.h"
#include "ostra_type.h"

namespace {
// The delays alone come to 100000 times 5 microseconds, half a second for one wait. A word read
// over the registers waits twice, so it can take about a second to fail.
constexpr UINT32 kSrctlPolls = 100000;
constexpr UINT32 kSrctlPollMicroseconds = 5;
constexpr UINT32 kNvmLockBudgetMilliseconds = 18000;
constexpr UINT32 kLockRetryMilliseconds = 10;
// 18000 / 10 gives 1800 tries. The same budget in microseconds is 18,000,000, which fits well
// within 32 bits.
constexpr UINT32 kLockRetries = kNvmLockBudgetMilliseconds / kLockRetryMilliseconds;
constexpr UINT32 kLockBudgetMicroseconds = kNvmLockBudgetMilliseconds * 1000;
constexpr UINT32 kSectorWords = OSTRA_SR_SECTOR_SIZE_IN_WORDS;

// Chooses more than the way a word is read: in ostra_read_nvm_word and ostra_read_nvm_buffer it
// also decides whether the firmware's lock is taken, since the register path there reads without
// it.
bool AdminQueuePath(const ostra_hw *hw) { return (hw->flags & OSTRA_HW_FLAG_AQ_SRCTL_ACCESS_ENABLE) != 0; }

// The details of every NVM command: the firmware's write-back lands in the record's NVM descriptor.
ostra_asq_cmd_details NvmDetails(ostra_hw *hw) {
    // The braces zero every other member, so a command starts with no options left over. The
    // descriptor lives in hw and outlasts the call, but the next NVM command is pointed at the
    // same place, so a caller that wants to look at the write-back has to do so before sending
    // another.
    ostra_asq_cmd_details details{};
    details.wb_desc = &hw->nvm_wb_desc;
    return details;
}

// The three limits of one NVM read or update command; each refusal has its own line.
struct NvmLimitLines {
    // Each text is used as a format with the function's name as its one argument, so it has to
    // hold exactly one %s.
    const char *beyond, *too_long, *spread;
};

// A range may end exactly at sr_size. The sum is taken in 64 bits because in 32 bits offset
// 0xFFFFFFFF with one word would wrap to 0 and pass.
INT32 CheckNvmRange(ostra_hw *hw, UINT32 offset, UINT16 words, const NvmLimitLines &lines, const char *name) {
    if (static_cast<UINT64>(offset) + words > hw->nvm.sr_size) {
        ostra_debug(hw, OSTRA_DEBUG_NVM, lines.beyond, name);
        return OSTRA_ERR_NVM;
    }
    if (words > kSectorWords) {
        ostra_debug(hw, OSTRA_DEBUG_NVM, lines.too_long, name);
        return OSTRA_ERR_NVM;
    }
    // Compares the sector of the last word with that of the first. With 2048-word sectors, offset
    // 2040 and 8 words end at 2047 and pass, while 9 words reach 2048 in the next sector and are
    // refused. Zero words are let through first, because offset + 0 - 1 would name the word before
    // the range, or wrap at offset 0.
    if (words != 0 && (offset + words - 1) / kSectorWords != offset / kSectorWords) {
        ostra_debug(hw, OSTRA_DEBUG_NVM, lines.spread, name);
        return OSTRA_ERR_NVM;
    }
    return OSTRA_SUCCESS;
}

constexpr NvmLimitLines kReadLines = {"%s: NVM read error: offset beyond Shadow RAM limit.\n",
                                      "%s: NVM read fail error: cannot read more than 4KB in a single read.\n",
                                      "%s: NVM read error: cannot spread over two sectors in a single read.\n"};
constexpr NvmLimitLines kWriteLines = {"%s: NVM write error: offset beyond Shadow RAM limit.\n",
                                       "%s: NVM write fail error: cannot write more than 4KB in a single write.\n",
                                       "%s: NVM write error: cannot spread over two sectors in a single write.\n"};

// Microseconds of the device's free-running global timer.
UINT32 GlobalTimer(ostra_hw *hw) { return rd32(hw, OSTRA_GLVFGEN_TIMER); }

// Whether word `i` counts towards the checksum: not the checksum word, not inside the VPD module or the
// PCIe ALT auto-load module (each 512 words at its pointer; the ends are taken without 16-bit wrap-around).
bool Summed(UINT32 i, UINT32 vpd, UINT32 pcie_alt) {
    // This word stores the result, so counting it would make the checksum depend on itself.
    if (i == OSTRA_SR_SW_CHECKSUM_WORD) return false;
    // A pointer of 1024 leaves out words 1024 to 1535. A word inside both modules is still left
    // out just once, since the first match returns.
    if (i >= vpd && i < vpd + OSTRA_SR_MODULE_WORDS) return false;
    if (i >= pcie_alt && i < pcie_alt + OSTRA_SR_MODULE_WORDS) return false;
    return true;
}

}  // namespace

// Has to run before the other calls here: they check offsets against sr_size, and the lock calls
// look at blank_nvm_mode.
INT32 ostra_init_nvm(ostra_hw *hw) {
    ostra_nvm_info &nvm = hw->nvm;
    const UINT32 gens = rd32(hw, OSTRA_GLNVM_GENS);
    const UINT32 exponent = (gens & OSTRA_GLNVM_GENS_SR_SIZE_MASK) >> OSTRA_GLNVM_GENS_SR_SIZE_SHIFT;
    // The size is in 16-bit words, as the offsets are: an exponent of 6 gives 512 * 64 = 32768
    // words, or 64 KB. It is set in blank mode too.
    nvm.sr_size = 512u << exponent;
    if (rd32(hw, OSTRA_GLNVM_FLA) & OSTRA_GLNVM_FLA_LOCKED) {
        nvm.timeout = kNvmLockBudgetMilliseconds;
        nvm.blank_nvm_mode = FALSE;
        return OSTRA_SUCCESS;
    }
    nvm.blank_nvm_mode = TRUE;
    ostra_debug(hw, OSTRA_DEBUG_NVM, "NVM init error: unsupported blank mode.\n");
    return OSTRA_ERR_NVM_BLANK_MODE;
}

// ---- The firmware's NVM lock --------------------------------------------------------------------------------------

INT32 ostra_acquire_nvm(ostra_hw *hw, UINT32 access) {
    ostra_nvm_info &nvm = hw->nvm;
    // In blank mode success is reported with no lock taken, and ostra_release_nvm returns early on
    // the same flag, so the pair stays balanced.
    if (nvm.blank_nvm_mode) return OSTRA_SUCCESS;
    UINT64 time_left = 0;
    INT32 status = ostra_aq_request_resource(hw, OSTRA_NVM_RESOURCE_ID, access, 0, &time_left, nullptr);
    const UINT32 start = GlobalTimer(hw);
    if (status == OSTRA_SUCCESS) {
        // time_left is in milliseconds and the timer in microseconds: a timer of 5,000,000 with
        // 3000 ms left gives a deadline of 8,000,000. time_left is 64 bits wide, so the product
        // does not wrap.
        nvm.hw_semaphore_timeout = start + time_left * 1000;
        return OSTRA_SUCCESS;
    }
    ostra_debug(hw, OSTRA_DEBUG_NVM, "NVM acquire type %d failed time_left=%llu ret=%d aq_err=%d\n",
                static_cast<int>(access), static_cast<unsigned long long>(time_left), status,
                static_cast<int>(hw->aq.asq_last_status));
    // A refusal with no time left names no holder to wait for, so the error goes straight back
    // without a retry.
    if (time_left == 0) {
        nvm.hw_semaphore_timeout = 0;
        return status;
    }
    // Another party holds the lock: ask again every 10 ms for 18 s of the global timer. The time is taken
    // modulo 2^32 (the timer wraps every 71 minutes) and the tries are counted, so a stopped timer ends too.
    for (UINT32 tries = 0; tries < kLockRetries && time_left != 0; ++tries) {
        ostra_msec_delay(kLockRetryMilliseconds);
        // Read before the request, so the time the request itself takes already counts against the
        // deadline set below.
        const UINT32 now = GlobalTimer(hw);
        status = ostra_aq_request_resource(hw, OSTRA_NVM_RESOURCE_ID, access, 0, &time_left, nullptr);
        if (status == OSTRA_SUCCESS) {
            nvm.hw_semaphore_timeout = now + time_left * 1000;
            return OSTRA_SUCCESS;
        }
        // Unsigned subtraction stays right when the timer wraps: start 4,294,000,000 and now
        // 1,032,704 give 2,000,000, two seconds. The loop also ends when a refusal comes back with
        // time_left at 0, and the last status is returned.
        if (static_cast<UINT32>(now - start) >= kLockBudgetMicroseconds) break;
    }
    // Cleared here as in the early exit above, so no deadline from an earlier lock remains after a
    // failed request.
    nvm.hw_semaphore_timeout = 0;
    ostra_debug(hw, OSTRA_DEBUG_NVM, "NVM acquire timed out, wait %llu ms before trying again. status=%d aq_err=%d\n",
                static_cast<unsigned long long>(time_left), status, static_cast<int>(hw->aq.asq_last_status));
    return status;
}

// Returns nothing, so a release that fails for good is not reported to the caller. Errors other
// than a queue timeout are not retried, and the retries end after asq_cmd_timeout rounds of at
// least one millisecond.
void ostra_release_nvm(ostra_hw *hw) {
    if (hw->nvm.blank_nvm_mode) return;
    INT32 status = ostra_aq_release_resource(hw, OSTRA_NVM_RESOURCE_ID, 0, nullptr);
    // A release is asked again only while the send queue still runs: a reset the release set off (the EMP image
    // swapped in) takes the queue, and a command written to a lost queue is never answered.
    for (UINT32 retry = 0; status == OSTRA_ERR_ADMIN_QUEUE_TIMEOUT && retry < hw->aq.asq_cmd_timeout &&
                           ostra_check_asq_alive(hw);
         ++retry) {
        ostra_msec_delay(1);
        status = ostra_aq_release_resource(hw, OSTRA_NVM_RESOURCE_ID, 0, nullptr);
    }
}

// ---- Register path ----------------------------------------------------------------------------------------------

INT32 ostra_poll_sr_srctl_done_bit(ostra_hw *hw) {
    // The bit is tested before the delay, so a register that is already done costs no waiting.
    for (UINT32 poll = 0; poll < kSrctlPolls; ++poll) {
        if (rd32(hw, OSTRA_GLNVM_SRCTL) & OSTRA_GLNVM_SRCTL_DONE) return OSTRA_SUCCESS;
        ostra_usec_delay(kSrctlPollMicroseconds);
    }
    ostra_debug(hw, OSTRA_DEBUG_NVM, "Done bit in GLNVM_SRCTL not set");
    return OSTRA_ERR_TIMEOUT;
}

// Writes *data on success alone; after an error the caller's word is unchanged.
INT32 ostra_read_nvm_word_srctl(ostra_hw *hw, UINT16 offset, UINT16 *data) {
    if (offset >= hw->nvm.sr_size) {
        ostra_debug(hw, OSTRA_DEBUG_NVM, "NVM read error: Offset %d beyond Shadow RAM limit %d\n", offset,
                    static_cast<int>(hw->nvm.sr_size));
        return OSTRA_ERR_PARAM;
    }
    // GLNVM_SRCTL's address field reaches the first 32,768 words; a larger offset would spill into the write bit.
    if ((static_cast<UINT32>(offset) << OSTRA_GLNVM_SRCTL_ADDR_SHIFT) & ~OSTRA_GLNVM_SRCTL_ADDR_MASK) {
        ostra_debug(hw, OSTRA_DEBUG_NVM, "NVM read error: Offset %d beyond the register's reach\n", offset);
        return OSTRA_ERR_PARAM;
    }
    // An earlier command may still be running, so the done bit is awaited before a new address is
    // written. The second wait, after the start, keeps the data register from being read before
    // the word has arrived.
    INT32 status = ostra_poll_sr_srctl_done_bit(hw);
    if (status == OSTRA_SUCCESS) {
        wr32(hw, OSTRA_GLNVM_SRCTL,
             (static_cast<UINT32>(offset) << OSTRA_GLNVM_SRCTL_ADDR_SHIFT) | OSTRA_GLNVM_SRCTL_START);
        status = ostra_poll_sr_srctl_done_bit(hw);
        if (status == OSTRA_SUCCESS)
            *data = static_cast<UINT16>(rd32(hw, OSTRA_GLNVM_SRDATA) >> OSTRA_GLNVM_SRDATA_RDDATA_SHIFT);
    }
    if (status != OSTRA_SUCCESS)
        ostra_debug(hw, OSTRA_DEBUG_NVM, "NVM read error: Couldn't access Shadow RAM address: 0x%x\n", offset);
    return status;
}

// On return *words is the number of words actually read, so after an error the entries before that
// count are valid. The 16-bit cast of the address cannot wrap round to word 0, because the word
// read refuses 32768 and above and ends the loop first.
INT32 ostra_read_nvm_buffer_srctl(ostra_hw *hw, UINT16 offset, UINT16 *words, UINT16 *data) {
    INT32 status = OSTRA_SUCCESS;
    UINT16 word = 0;
    for (; word < *words; ++word) {
        status = ostra_read_nvm_word_srctl(hw, static_cast<UINT16>(offset + word), &data[word]);
        if (status != OSTRA_SUCCESS) break;
    }
    *words = word;
    return status;
}

// ---- Admin-queue path -------------------------------------------------------------------------------------------

INT32 ostra_read_nvm_aq(ostra_hw *hw, UINT8 module_pointer, UINT32 offset, UINT16 words, void *data,
                        BOOLEAN last_command) {
    const INT32 status = CheckNvmRange(hw, offset, words, kReadLines, "ostra_read_nvm_aq");
    if (status != OSTRA_SUCCESS) return status;
    ostra_asq_cmd_details details = NvmDetails(hw);
    // The command counts in bytes, so word offset 2048 becomes byte 4096. The range check has
    // capped words at one sector, so the doubled length is at most 4096 and fits 16 bits.
    return ostra_aq_read_nvm(hw, module_pointer, offset * 2, static_cast<UINT16>(words * 2), data, last_command,
                             &details);
}

// Reads up to the next sector boundary first and then whole sectors, so no command fails the
// spread test. Offset 2000 with 5000 words goes out as 48, 2048, 2048 and 856 words. Zero words
// send no command and return success.
INT32 ostra_read_nvm_buffer_aq(ostra_hw *hw, UINT16 offset, UINT16 *words, UINT16 *data) {
    const UINT32 requested = *words;
    UINT32 done = 0, at = offset;
    BOOLEAN last = FALSE;
    INT32 status = OSTRA_SUCCESS;
    while (done < requested) {
        // The first branch can use requested without subtracting done: an unaligned address occurs
        // just in the first round, when done is 0. That chunk either reaches a sector boundary or
        // finishes the request.
        const UINT32 chunk = at % kSectorWords != 0 ? std::min(kSectorWords - at % kSectorWords, requested)
                                                    : std::min(requested - done, kSectorWords);
        if (done + chunk >= requested) last = TRUE;
        status = ostra_read_nvm_aq(hw, 0, at, static_cast<UINT16>(chunk), data + done, last);
        // done is raised after a chunk succeeds, so a failed chunk is not counted in *words.
        if (status != OSTRA_SUCCESS) break;
        done += chunk;
        at += chunk;
    }
    *words = static_cast<UINT16>(done);
    return status;
}

INT32 ostra_read_nvm_word_aq(ostra_hw *hw, UINT16 offset, UINT16 *data) {
    return ostra_read_nvm_aq(hw, 0, offset, 1, data, TRUE);
}

// Takes no lock. A caller on the admin-queue path has to hold it already, which lets the checksum
// code make many reads under one lock.
INT32 __ostra_read_nvm_word(ostra_hw *hw, UINT16 offset, UINT16 *data) {
    return AdminQueuePath(hw) ? ostra_read_nvm_word_aq(hw, offset, data) : ostra_read_nvm_word_srctl(hw, offset, data);
}

INT32 __ostra_read_nvm_buffer(ostra_hw *hw, UINT16 offset, UINT16 *words, UINT16 *data) {
    return AdminQueuePath(hw) ? ostra_read_nvm_buffer_aq(hw, offset, words, data)
                              : ostra_read_nvm_buffer_srctl(hw, offset, words, data);
}

INT32 ostra_read_nvm_word(ostra_hw *hw, UINT16 offset, UINT16 *data) {
    if (!AdminQueuePath(hw)) return ostra_read_nvm_word_srctl(hw, offset, data);
    INT32 status = ostra_acquire_nvm(hw, OSTRA_RESOURCE_READ);
    if (status != OSTRA_SUCCESS) return status;
    status = ostra_read_nvm_word_aq(hw, offset, data);
    // Reached after a failed read as well, so each lock taken here is given back.
    ostra_release_nvm(hw);
    return status;
}

// One lock covers all chunks of the buffer. If the lock is refused, *words still holds the
// requested count although nothing was read, so the status has to be checked first.
INT32 ostra_read_nvm_buffer(ostra_hw *hw, UINT16 offset, UINT16 *words, UINT16 *data) {
    if (!AdminQueuePath(hw)) return ostra_read_nvm_buffer_srctl(hw, offset, words, data);
    INT32 status = ostra_acquire_nvm(hw, OSTRA_RESOURCE_READ);
    if (status != OSTRA_SUCCESS) return status;
    status = ostra_read_nvm_buffer_aq(hw, offset, words, data);
    ostra_release_nvm(hw);
    return status;
}

// Neither this nor the calls built on it take the lock; the caller has to hold it.
INT32 ostra_write_nvm_aq(ostra_hw *hw, UINT8 module_pointer, UINT32 offset, UINT16 words, void *data,
                         BOOLEAN last_command) {
    const INT32 status = CheckNvmRange(hw, offset, words, kWriteLines, "ostra_write_nvm_aq");
    if (status != OSTRA_SUCCESS) return status;
    ostra_asq_cmd_details details = NvmDetails(hw);
    return ostra_aq_update_nvm(hw, module_pointer, offset * 2, static_cast<UINT16>(words * 2), data, last_command,
                               &details);
}

// Unlike the buffer read, this does not split: a run that crosses a sector boundary is refused, so
// the caller cuts it up. The command is not marked as the last one, and word 0x3F is left as it
// was. ostra_update_nvm_checksum, run afterwards, brings that word up to date and sends its write
// as the last command.
INT32 __ostra_write_nvm_buffer(ostra_hw *hw, UINT8 module_pointer, UINT32 offset, UINT16 words, void *data) {
    return ostra_write_nvm_aq(hw, module_pointer, offset, words, data, FALSE);
}

INT32 __ostra_write_nvm_word(ostra_hw *hw, UINT32 offset, void *data) {
    return ostra_write_nvm_aq(hw, 0, offset, 1, data, FALSE);
}

// ---- The software checksum ----------------------------------------------------------------------------------------

INT32 ostra_calc_nvm_checksum(ostra_hw *hw, UINT16 *checksum) {
    ostra_virt_mem memory{};
    INT32 status = ostra_allocate_virt_mem(hw, &memory, kSectorWords * 2);
    if (status != OSTRA_SUCCESS) return status;
    auto *sector = static_cast<UINT16 *>(memory.va);
    UINT16 vpd = 0, pcie_alt = 0, sum = 0;
    const UINT32 size = hw->nvm.sr_size;
    // A failed read of a pointer or a sector becomes OSTRA_ERR_NVM_CHECKSUM, so its own code is
    // lost. In ostra_validate_nvm_checksum such a failure looks the same as a mismatch.
    if (__ostra_read_nvm_word(hw, OSTRA_SR_VPD_PTR, &vpd) != OSTRA_SUCCESS ||
        __ostra_read_nvm_word(hw, OSTRA_SR_PCIE_ALT_AUTO_LOAD_PTR, &pcie_alt) != OSTRA_SUCCESS) {
        status = OSTRA_ERR_NVM_CHECKSUM;
    }
    for (UINT32 i = 0; status == OSTRA_SUCCESS && i < size; ++i) {
        if (i % kSectorWords == 0) {
            // A shadow RAM smaller than a sector is read as far as it goes.
            UINT16 words = static_cast<UINT16>(std::min(kSectorWords, size - i));
            if (__ostra_read_nvm_buffer(hw, static_cast<UINT16>(i), &words, sector) != OSTRA_SUCCESS) {
                status = OSTRA_ERR_NVM_CHECKSUM;
                break;
            }
        }
        // The buffer holds the current sector, so word 2050 is entry 2. The sum is kept modulo
        // 65536.
        if (Summed(i, vpd, pcie_alt)) sum = static_cast<UINT16>(sum + sector[i % kSectorWords]);
    }
    // Chosen so that the summed words plus the checksum give OSTRA_SR_SW_CHECKSUM_BASE modulo
    // 65536. This holds even when sum is larger than the base, because the cast keeps the low 16
    // bits.
    if (status == OSTRA_SUCCESS) *checksum = static_cast<UINT16>(OSTRA_SR_SW_CHECKSUM_BASE - sum);
    ostra_free_virt_mem(hw, &memory);
    return status;
}

// Sums the shadow RAM as it stands, so it belongs after the last data write. The old checksum does
// not matter, as that word is left out of the sum.
INT32 ostra_update_nvm_checksum(ostra_hw *hw) {
    UINT16 checksum = 0;
    const INT32 status = ostra_calc_nvm_checksum(hw, &checksum);
    if (status != OSTRA_SUCCESS) return status;
    return ostra_write_nvm_aq(hw, 0, OSTRA_SR_SW_CHECKSUM_WORD, 1, &checksum, TRUE);
}

// The caller holds the NVM lock for the whole validation (the calculation and the read of word 0x3F): it is
// given back once, by the caller.
INT32 ostra_validate_nvm_checksum(ostra_hw *hw, UINT16 *checksum) {
    UINT16 computed = 0, stored = 0;
    INT32 status = ostra_calc_nvm_checksum(hw, &computed);
    if (status != OSTRA_SUCCESS) return status;
    status = __ostra_read_nvm_word(hw, OSTRA_SR_SW_CHECKSUM_WORD, &stored);
    if (status != OSTRA_SUCCESS) return status;
    // Filled in before the comparison, so the caller gets the computed value on a mismatch too,
    // but not when a read has failed.
    if (checksum != nullptr) *checksum = computed;
    return stored == computed ? OSTRA_SUCCESS : OSTRA_ERR_NVM_CHECKSUM;
}
