// The PF/VF mailbox of the virtualised gigabit controllers: the operation table's PF and VF fillings, the
// buffer lock, the plain and the waiting (posted) transfers and their counters. A message is at most 16 words;
// word 0 is the header (id in bits 15:0, ACK 0x80000000, NACK 0x40000000, CTS 0x20000000).
#include "zuvo_osdep.h"

namespace {

// VF side: one mailbox, id 0.
constexpr u32 VFMAILBOX = 0x0C40;
// Sixteen 32-bit words starting here form the message buffer as the VF sees it. On the PF side
// each VF has a window of 0x40 bytes, which is the same sixteen words.
constexpr u32 VFMBMEM = 0x0800;
constexpr u32 VFMAILBOX_REQ = 0x01;
constexpr u32 VFMAILBOX_ACK = 0x02;
constexpr u32 VFMAILBOX_VFU = 0x04;
constexpr u32 VFMAILBOX_PFSTS = 0x10;
constexpr u32 VFMAILBOX_PFACK = 0x20;
constexpr u32 VFMAILBOX_RSTI = 0x40;
constexpr u32 VFMAILBOX_RSTD = 0x80;
// The union of PFSTS 0x10, PFACK 0x20 and RSTD 0x80. RSTI is left out because reading does not
// clear it, so it needs no software copy.
constexpr u32 VFMAILBOX_R2C_BITS = 0xB0;  // read-to-clear: PF message, PF acknowledgement, reset done

// PF side, VF number n.
constexpr u32 ZUVO_P2VMAILBOX(u32 n) { return 0x0C00 + 4 * n; }
// For VF 3 the control register is at 0x0C0C and the buffer at 0x08C0.
constexpr u32 ZUVO_VMBMEM(u32 n) { return 0x0800 + 0x40 * n; }
constexpr u32 ZUVO_MBVFICR = 0x0C80;
constexpr u32 ZUVO_VFLRE = 0x0C88;
constexpr u32 P2VMAILBOX_STS = 0x01;
constexpr u32 P2VMAILBOX_ACK = 0x02;
constexpr u32 P2VMAILBOX_PFU = 0x08;
// Bit n holds the message request of VF n and bit 16 + n its acknowledgement, so VF 3 uses bits 3
// and 19. The VF number must stay below 16 or a request mask would run into the acknowledgement
// bits.
constexpr u32 MBVFICR_VFREQ_VF1 = 0x00000001;
constexpr u32 MBVFICR_VFACK_VF1 = 0x00010000;

// Eleven attempts with a wait of 1 ms after each failed one, so a lock that stays busy costs about
// 11 ms before the error.
constexpr u32 LOCK_TRIES = 11;
constexpr u32 LOCK_WAIT_US = 1000;
constexpr u16 MBX_SIZE = 16;

void zuvo_clear_mbx_stats(struct zuvo_hw *hw) { hw->mbx.stats = zuvo_mbx_stats{}; }

}  // namespace

// ---- Wrappers -------------------------------------------------------------------------------------------------

s32 zuvo_read_mbx(struct zuvo_hw *hw, u32 *msg, u16 size, u16 mbx_id) {
    DEBUGFUNC("zuvo_read_mbx");
    // An oversized read is cut to the mailbox size, whereas zuvo_write_mbx refuses an oversized
    // write, since a shortened message would reach the other side incomplete.
    if (size > hw->mbx.size) size = hw->mbx.size;
    if (hw->mbx.ops.read == nullptr) return ZUVO_STATUS_MAILBOX_ERROR;
    return hw->mbx.ops.read(hw, msg, size, mbx_id);
}

s32 zuvo_write_mbx(struct zuvo_hw *hw, u32 *msg, u16 size, u16 mbx_id) {
    DEBUGFUNC("zuvo_write_mbx");
    if (size > hw->mbx.size) return ZUVO_STATUS_MAILBOX_ERROR;
    // A missing write routine counts as success here, unlike a missing read or check routine.
    // Success from this call therefore proves a transfer only when the table has been filled.
    if (hw->mbx.ops.write == nullptr) return ZUVO_STATUS_SUCCESS;
    return hw->mbx.ops.write(hw, msg, size, mbx_id);
}

s32 zuvo_check_for_msg(struct zuvo_hw *hw, u16 mbx_id) {
    DEBUGFUNC("zuvo_check_for_msg");
    // A missing check routine gives the same error as no message waiting, so a caller can poll
    // without testing the table.
    return hw->mbx.ops.check_for_msg != nullptr ? hw->mbx.ops.check_for_msg(hw, mbx_id) : ZUVO_STATUS_MAILBOX_ERROR;
}

s32 zuvo_check_for_ack(struct zuvo_hw *hw, u16 mbx_id) {
    DEBUGFUNC("zuvo_check_for_ack");
    return hw->mbx.ops.check_for_ack != nullptr ? hw->mbx.ops.check_for_ack(hw, mbx_id) : ZUVO_STATUS_MAILBOX_ERROR;
}

s32 zuvo_check_for_rst(struct zuvo_hw *hw, u16 mbx_id) {
    DEBUGFUNC("zuvo_check_for_rst");
    return hw->mbx.ops.check_for_rst != nullptr ? hw->mbx.ops.check_for_rst(hw, mbx_id) : ZUVO_STATUS_MAILBOX_ERROR;
}

// ---- Polls and posted transfers ---------------------------------------------------------------------------------

namespace {

// At most `timeout` checks, one wait between two of them; running out disarms every later posted transfer.
s32 zuvo_poll_for_flag(struct zuvo_hw *hw, s32 (*check)(struct zuvo_hw *, u16), u16 mbx_id) {
    u32 countdown = hw->mbx.timeout;
    // Zero means posted transfers are disarmed. Both fillings of the table start in that state, so
    // the timeout has to be set to a non-zero value after initialisation before any posted
    // transfer can work.
    if (countdown == 0) return ZUVO_STATUS_MAILBOX_ERROR;
    if (check == nullptr) return ZUVO_STATUS_SUCCESS;
    while (check(hw, mbx_id) != ZUVO_STATUS_SUCCESS) {
        // With a timeout of 3 there are three checks and two waits. The last failure returns at
        // once and zeroes the timeout, so later posted calls fail fast until the timeout is set
        // again.
        if (countdown == 1) {
            hw->mbx.timeout = 0;
            return ZUVO_STATUS_MAILBOX_ERROR;
        }
        usec_delay(hw->mbx.usec_delay);
        --countdown;
    }
    return ZUVO_STATUS_SUCCESS;
}

}  // namespace

s32 zuvo_poll_for_msg(struct zuvo_hw *hw, u16 mbx_id) {
    DEBUGFUNC("zuvo_poll_for_msg");
    return zuvo_poll_for_flag(hw, hw->mbx.ops.check_for_msg, mbx_id);
}

s32 zuvo_poll_for_ack(struct zuvo_hw *hw, u16 mbx_id) {
    DEBUGFUNC("zuvo_poll_for_ack");
    return zuvo_poll_for_flag(hw, hw->mbx.ops.check_for_ack, mbx_id);
}

s32 zuvo_read_posted_mbx(struct zuvo_hw *hw, u32 *msg, u16 size, u16 mbx_id) {
    DEBUGFUNC("zuvo_read_posted_mbx");
    if (hw->mbx.ops.read == nullptr) return ZUVO_STATUS_MAILBOX_ERROR;
    const s32 ret = zuvo_poll_for_msg(hw, mbx_id);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The size goes straight to the side's own routine without the clamp of zuvo_read_mbx, so the
    // caller must keep it within the mailbox size.
    return hw->mbx.ops.read(hw, msg, size, mbx_id);
}

s32 zuvo_write_posted_mbx(struct zuvo_hw *hw, u32 *msg, u16 size, u16 mbx_id) {
    DEBUGFUNC("zuvo_write_posted_mbx");
    // The timeout is tested before writing: with polling disarmed the acknowledgement could not be
    // awaited, so the message is not sent at all.
    if (hw->mbx.ops.write == nullptr || hw->mbx.timeout == 0) return ZUVO_STATUS_MAILBOX_ERROR;
    const s32 ret = hw->mbx.ops.write(hw, msg, size, mbx_id);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Success means the other side has acknowledged. An error from this step means the message was
    // sent but not confirmed in time, and the timeout is now 0.
    return zuvo_poll_for_ack(hw, mbx_id);
}

// ---- VF side ------------------------------------------------------------------------------------------------------

// The VF control register, with the read-to-clear bits kept until a test consumes them.
u32 zuvo_read_v2p_mailbox(struct zuvo_hw *hw) {
    // Reading the register clears some of its bits in hardware, so the fresh value is merged with
    // the bits remembered from earlier reads. Without the merge, a test for an acknowledgement
    // would lose a message bit that the same read had cleared.
    const u32 value = ZUVO_READ_REG(hw, VFMAILBOX) | hw->dev_spec.vf.v2p_mailbox;
    hw->dev_spec.vf.v2p_mailbox |= value & VFMAILBOX_R2C_BITS;
    return value;
}

s32 zuvo_check_for_bit_vf(struct zuvo_hw *hw, u32 mask) {
    const u32 value = zuvo_read_v2p_mailbox(hw);
    // The tested bits are dropped from the software copy whether or not they were set, so one
    // event is reported once. Bits outside the mask stay for the test they belong to: a message
    // seen while testing for an acknowledgement is still found later.
    hw->dev_spec.vf.v2p_mailbox &= ~mask;
    return (value & mask) != 0 ? ZUVO_STATUS_SUCCESS : ZUVO_STATUS_MAILBOX_ERROR;
}

s32 zuvo_check_for_msg_vf(struct zuvo_hw *hw, u16) {
    DEBUGFUNC("zuvo_check_for_msg_vf");
    // A positive answer consumes the event and counts it. Two calls in a row for one message give
    // success and then an error, so the caller must act on the first.
    if (zuvo_check_for_bit_vf(hw, VFMAILBOX_PFSTS) != ZUVO_STATUS_SUCCESS) return ZUVO_STATUS_MAILBOX_ERROR;
    ++hw->mbx.stats.reqs;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_check_for_ack_vf(struct zuvo_hw *hw, u16) {
    DEBUGFUNC("zuvo_check_for_ack_vf");
    if (zuvo_check_for_bit_vf(hw, VFMAILBOX_PFACK) != ZUVO_STATUS_SUCCESS) return ZUVO_STATUS_MAILBOX_ERROR;
    ++hw->mbx.stats.acks;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_check_for_rst_vf(struct zuvo_hw *hw, u16) {
    DEBUGFUNC("zuvo_check_for_rst_vf");
    // Either reset bit is enough, reset in progress or reset done, and both are consumed from the
    // software copy together.
    if (zuvo_check_for_bit_vf(hw, VFMAILBOX_RSTI | VFMAILBOX_RSTD) != ZUVO_STATUS_SUCCESS) {
        return ZUVO_STATUS_MAILBOX_ERROR;
    }
    ++hw->mbx.stats.rsts;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_obtain_mbx_lock_vf(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_obtain_mbx_lock_vf");
    for (u32 attempt = 0; attempt < LOCK_TRIES; ++attempt) {
        ZUVO_WRITE_REG(hw, VFMAILBOX, VFMAILBOX_VFU);
        // Ownership is requested by writing the bit and proved by reading it back set. The read
        // goes through zuvo_read_v2p_mailbox so that event bits cleared by it are kept for the
        // later checks.
        if ((zuvo_read_v2p_mailbox(hw) & VFMAILBOX_VFU) != 0) return ZUVO_STATUS_SUCCESS;
        usec_delay(LOCK_WAIT_US);
    }
    return ZUVO_STATUS_MAILBOX_ERROR;
}

s32 zuvo_write_mbx_vf(struct zuvo_hw *hw, u32 *msg, u16 size, u16 mbx_id) {
    DEBUGFUNC("zuvo_write_mbx_vf");
    const s32 ret = zuvo_obtain_mbx_lock_vf(hw);
    // The buffer is not touched without the lock. Past this point the two checks discard a message
    // or acknowledgement still pending from before, so that a later poll for an acknowledgement is
    // not satisfied by an old one. Events dropped this way are still counted.
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    (void)zuvo_check_for_msg_vf(hw, mbx_id);
    (void)zuvo_check_for_ack_vf(hw, mbx_id);
    for (u16 i = 0; i < size; ++i) ZUVO_WRITE_REG_ARRAY(hw, VFMBMEM, i, msg[i]);
    ++hw->mbx.stats.msgs_tx;
    // The request is raised after the last buffer word, because the PF may read the buffer as soon
    // as it is told. The value has no VFU bit, so the same write gives up the buffer.
    ZUVO_WRITE_REG(hw, VFMAILBOX, VFMAILBOX_REQ);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_read_mbx_vf(struct zuvo_hw *hw, u32 *msg, u16 size, u16) {
    DEBUGFUNC("zuvo_read_mbx_vf");
    const s32 ret = zuvo_obtain_mbx_lock_vf(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    for (u16 i = 0; i < size; ++i) msg[i] = ZUVO_READ_REG_ARRAY(hw, VFMBMEM, i);
    // Acknowledges after the copy is finished and, having no VFU bit, also releases the buffer.
    // Doing this earlier would let the PF overwrite words that have not yet been copied.
    ZUVO_WRITE_REG(hw, VFMAILBOX, VFMAILBOX_ACK);
    ++hw->mbx.stats.msgs_rx;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_init_mbx_params_vf(struct zuvo_hw *hw) {
    struct zuvo_mbx_info &mbx = hw->mbx;
    // Posted transfers start disarmed and stay so until a non-zero timeout is set. The delay of
    // 500 microseconds applies from then on: a timeout of 2000, for example, would allow about one
    // second.
    mbx.timeout = 0;
    mbx.usec_delay = 500;
    mbx.size = MBX_SIZE;
    mbx.ops.read = zuvo_read_mbx_vf;
    mbx.ops.write = zuvo_write_mbx_vf;
    mbx.ops.read_posted = zuvo_read_posted_mbx;
    mbx.ops.write_posted = zuvo_write_posted_mbx;
    mbx.ops.check_for_msg = zuvo_check_for_msg_vf;
    mbx.ops.check_for_ack = zuvo_check_for_ack_vf;
    mbx.ops.check_for_rst = zuvo_check_for_rst_vf;
    zuvo_clear_mbx_stats(hw);
    return ZUVO_STATUS_SUCCESS;
}

// ---- PF side ------------------------------------------------------------------------------------------------------

s32 zuvo_check_for_bit_pf(struct zuvo_hw *hw, u32 mask) {
    // All VFs share this register. Writing the mask back clears just the tested bit, so requests
    // from other VFs stay pending. Nothing is written when the bit was not set.
    const u32 value = ZUVO_READ_REG(hw, ZUVO_MBVFICR);
    if ((value & mask) == 0) return ZUVO_STATUS_MAILBOX_ERROR;
    ZUVO_WRITE_REG(hw, ZUVO_MBVFICR, mask);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_check_for_msg_pf(struct zuvo_hw *hw, u16 vf_number) {
    DEBUGFUNC("zuvo_check_for_msg_pf");
    if (zuvo_check_for_bit_pf(hw, MBVFICR_VFREQ_VF1 << vf_number) != ZUVO_STATUS_SUCCESS) {
        return ZUVO_STATUS_MAILBOX_ERROR;
    }
    ++hw->mbx.stats.reqs;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_check_for_ack_pf(struct zuvo_hw *hw, u16 vf_number) {
    DEBUGFUNC("zuvo_check_for_ack_pf");
    if (zuvo_check_for_bit_pf(hw, MBVFICR_VFACK_VF1 << vf_number) != ZUVO_STATUS_SUCCESS) {
        return ZUVO_STATUS_MAILBOX_ERROR;
    }
    ++hw->mbx.stats.acks;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_check_for_rst_pf(struct zuvo_hw *hw, u16 vf_number) {
    DEBUGFUNC("zuvo_check_for_rst_pf");
    const u32 vflre = ZUVO_READ_REG(hw, ZUVO_VFLRE);
    // One bit per VF tells of a function level reset, and writing that bit back clears it. The
    // other VFs' bits are written as zero and are therefore unaffected.
    if ((vflre & (1u << vf_number)) == 0) return ZUVO_STATUS_MAILBOX_ERROR;
    ZUVO_WRITE_REG(hw, ZUVO_VFLRE, 1u << vf_number);
    ++hw->mbx.stats.rsts;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_obtain_mbx_lock_pf(struct zuvo_hw *hw, u16 vf_number) {
    DEBUGFUNC("zuvo_obtain_mbx_lock_pf");
    for (u32 attempt = 0; attempt < LOCK_TRIES; ++attempt) {
        // Each VF has its own control register, so the lock covers one VF's buffer and holding it
        // does not block traffic with the others.
        ZUVO_WRITE_REG(hw, ZUVO_P2VMAILBOX(vf_number), P2VMAILBOX_PFU);
        if ((ZUVO_READ_REG(hw, ZUVO_P2VMAILBOX(vf_number)) & P2VMAILBOX_PFU) != 0) return ZUVO_STATUS_SUCCESS;
        usec_delay(LOCK_WAIT_US);
    }
    return ZUVO_STATUS_MAILBOX_ERROR;
}

s32 zuvo_write_mbx_pf(struct zuvo_hw *hw, u32 *msg, u16 size, u16 vf_number) {
    DEBUGFUNC("zuvo_write_mbx_pf");
    const s32 ret = zuvo_obtain_mbx_lock_pf(hw, vf_number);
    // As on the VF side, the lock comes first and then old events of this VF are consumed, so that
    // an acknowledgement seen later belongs to the message written below.
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    (void)zuvo_check_for_msg_pf(hw, vf_number);
    (void)zuvo_check_for_ack_pf(hw, vf_number);
    for (u16 i = 0; i < size; ++i) ZUVO_WRITE_REG_ARRAY(hw, ZUVO_VMBMEM(vf_number), i, msg[i]);
    // The VF is told after the buffer is complete. The written value lacks the PFU bit, which
    // hands the buffer back in the same step.
    ZUVO_WRITE_REG(hw, ZUVO_P2VMAILBOX(vf_number), P2VMAILBOX_STS);
    ++hw->mbx.stats.msgs_tx;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_read_mbx_pf(struct zuvo_hw *hw, u32 *msg, u16 size, u16 vf_number) {
    DEBUGFUNC("zuvo_read_mbx_pf");
    const s32 ret = zuvo_obtain_mbx_lock_pf(hw, vf_number);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    for (u16 i = 0; i < size; ++i) msg[i] = ZUVO_READ_REG_ARRAY(hw, ZUVO_VMBMEM(vf_number), i);
    // The copy must be complete before this write, since it both acknowledges the message and
    // frees the buffer for the VF's next one.
    ZUVO_WRITE_REG(hw, ZUVO_P2VMAILBOX(vf_number), P2VMAILBOX_ACK);
    ++hw->mbx.stats.msgs_rx;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_init_mbx_params_pf(struct zuvo_hw *hw) {
    // Three MAC types have the PF mailbox. For the others the routine reports success and leaves
    // the table as it was, so the wrappers then rely on their own tests for a missing entry.
    switch (hw->mac.type) {
    case zuvo_m116:
    case zuvo_m144:
    case zuvo_m145:
        break;
    default:
        return ZUVO_STATUS_SUCCESS;
    }
    struct zuvo_mbx_info &mbx = hw->mbx;
    mbx.timeout = 0;
    // No pause between polls on the PF side, so once a timeout is set it counts checks made back
    // to back, not a length of time.
    mbx.usec_delay = 0;
    mbx.size = MBX_SIZE;
    mbx.ops.read = zuvo_read_mbx_pf;
    mbx.ops.write = zuvo_write_mbx_pf;
    mbx.ops.read_posted = zuvo_read_posted_mbx;
    mbx.ops.write_posted = zuvo_write_posted_mbx;
    mbx.ops.check_for_msg = zuvo_check_for_msg_pf;
    mbx.ops.check_for_ack = zuvo_check_for_ack_pf;
    mbx.ops.check_for_rst = zuvo_check_for_rst_pf;
    zuvo_clear_mbx_stats(hw);
    return ZUVO_STATUS_SUCCESS;
}
