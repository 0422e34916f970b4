// The shadow RAM through its registers: sizing, blank-NVM detection and word reads through GLNVM_SRCTL.
// Reads through the admin queue (the second generation's path) answer OSTRA_ERR_NOT_IMPLEMENTED here.
#include "ostra_adminq_cmd.h"
#include "ostra_type.h"

namespace {
constexpr UINT32 kSrctlPolls = 100000;
constexpr UINT32 kSrctlPollMicroseconds = 5;
constexpr UINT32 kNvmLockBudgetMilliseconds = 18000;

bool AdminQueuePath(const ostra_hw *hw) { return (hw->flags & OSTRA_HW_FLAG_AQ_SRCTL_ACCESS_ENABLE) != 0; }
}  // namespace

INT32 ostra_init_nvm(ostra_hw *hw) {
    ostra_nvm_info &nvm = hw->nvm;
    const UINT32 gens = rd32(hw, OSTRA_GLNVM_GENS);
    const UINT32 exponent = (gens & OSTRA_GLNVM_GENS_SR_SIZE_MASK) >> OSTRA_GLNVM_GENS_SR_SIZE_SHIFT;
    nvm.sr_size = static_cast<UINT16>(512u << exponent);
    if (rd32(hw, OSTRA_GLNVM_FLA) & OSTRA_GLNVM_FLA_LOCKED) {
        nvm.timeout = kNvmLockBudgetMilliseconds;
        nvm.blank_nvm_mode = FALSE;
        return OSTRA_SUCCESS;
    }
    nvm.blank_nvm_mode = TRUE;
    ostra_debug(hw, OSTRA_DEBUG_NVM, "NVM init error: unsupported blank mode.\n");
    return OSTRA_ERR_NVM_BLANK_MODE;
}

INT32 ostra_poll_sr_srctl_done_bit(ostra_hw *hw) {
    for (UINT32 poll = 0; poll < kSrctlPolls; ++poll) {
        if (rd32(hw, OSTRA_GLNVM_SRCTL) & OSTRA_GLNVM_SRCTL_DONE) return OSTRA_SUCCESS;
        ostra_usec_delay(kSrctlPollMicroseconds);
    }
    ostra_debug(hw, OSTRA_DEBUG_NVM, "Done bit in GLNVM_SRCTL not set");
    return OSTRA_ERR_TIMEOUT;
}

INT32 ostra_read_nvm_word_srctl(ostra_hw *hw, UINT16 offset, UINT16 *data) {
    if (offset >= hw->nvm.sr_size) {
        ostra_debug(hw, OSTRA_DEBUG_NVM, "NVM read error: Offset %d beyond Shadow RAM limit %d\n", offset,
                    hw->nvm.sr_size);
        return OSTRA_ERR_PARAM;
    }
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

INT32 __ostra_read_nvm_word(ostra_hw *hw, UINT16 offset, UINT16 *data) {
    if (AdminQueuePath(hw)) return OSTRA_ERR_NOT_IMPLEMENTED;
    return ostra_read_nvm_word_srctl(hw, offset, data);
}

INT32 ostra_read_nvm_word(ostra_hw *hw, UINT16 offset, UINT16 *data) {
    if (AdminQueuePath(hw)) return OSTRA_ERR_NOT_IMPLEMENTED;
    return ostra_read_nvm_word_srctl(hw, offset, data);
}
