// The mailbox between a physical function and its virtual functions: generic wrappers, posted send and
// receive, and the two sides' operation sets.
#include "prax_api.h"
#include "prax_osdep.h"

namespace {

constexpr u32 PRAX_VFMAILBOX = 0x2FC;
constexpr u32 PRAX_VFMBMEM = 0x200;
constexpr u32 PRAX_VFMAILBOX_REQ = 0x1;
constexpr u32 PRAX_VFMAILBOX_ACK = 0x2;
constexpr u32 PRAX_VFMAILBOX_VFU = 0x4;
constexpr u32 PRAX_VFMAILBOX_PFSTS = 0x10;
constexpr u32 PRAX_VFMAILBOX_PFACK = 0x20;
constexpr u32 PRAX_VFMAILBOX_RSTI = 0x40;
constexpr u32 PRAX_VFMAILBOX_RSTD = 0x80;
// The union of PFSTS, PFACK and RSTD, the events prax_read_v2p_mailbox remembers between reads.
// RSTI is not among them.
constexpr u32 PRAX_VFMAILBOX_R2C_BITS = 0xB0;
constexpr u32 PRAX_PFMAILBOX_STS = 0x1;
constexpr u32 PRAX_PFMAILBOX_ACK = 0x2;
constexpr u32 PRAX_PFMAILBOX_PFU = 0x8;
constexpr u16 PRAX_VFMAILBOX_SIZE = 16;

constexpr u16 PRAX_MAX_VF_MAILBOXES = 64;

u32 prax_pfmailbox(u16 vf) { return 0x4B00 + 4u * vf; }
// The stride of 0x40 bytes equals the 16 words of PRAX_VFMAILBOX_SIZE, so the message memories lie
// back to back and a longer transfer would run into the next VF's.
u32 prax_pfmbmem(u16 vf) { return 0x13000 + 0x40u * vf; }

}  // namespace

// ---- Generic -----------------------------------------------------------------------------------------------------------

s32 prax_read_mbx(struct prax_hw *hw, u32 *msg, u16 size, u16 mbx_id) {
    PRAX_DEBUGFUNC("prax_read_mbx");
    // A request that is too long is shortened, and the caller is not told; the words of msg beyond
    // the mailbox size stay as they were.
    if (size > hw->mbx.size) size = hw->mbx.size;
    if (hw->mbx.ops.read == nullptr) return PRAX_FAIL_MAILBOX;
    return hw->mbx.ops.read(hw, msg, size, mbx_id);
}

s32 prax_write_mbx(struct prax_hw *hw, u32 *msg, u16 size, u16 mbx_id) {
    PRAX_DEBUGFUNC("prax_write_mbx");
    // A write is refused rather than shortened, because the receiver would otherwise act on half a
    // message.
    if (size > hw->mbx.size) {
        PRAX_DEBUGOUT("%s: Invalid mailbox message size %d\n", size);
        return PRAX_FAIL_MAILBOX;
    }
    // Nothing can be sent without a write operation: a failure, not a message silently dropped.
    if (hw->mbx.ops.write == nullptr) return PRAX_FAIL_MAILBOX;
    return hw->mbx.ops.write(hw, msg, size, mbx_id);
}

s32 prax_check_for_msg(struct prax_hw *hw, u16 mbx_id) {
    PRAX_DEBUGFUNC("prax_check_for_msg");
    // A missing operation looks the same to the caller as no message waiting.
    return hw->mbx.ops.check_for_msg != nullptr ? hw->mbx.ops.check_for_msg(hw, mbx_id) : PRAX_FAIL_MAILBOX;
}

s32 prax_check_for_ack(struct prax_hw *hw, u16 mbx_id) {
    PRAX_DEBUGFUNC("prax_check_for_ack");
    return hw->mbx.ops.check_for_ack != nullptr ? hw->mbx.ops.check_for_ack(hw, mbx_id) : PRAX_FAIL_MAILBOX;
}

s32 prax_check_for_rst(struct prax_hw *hw, u16 mbx_id) {
    PRAX_DEBUGFUNC("prax_check_for_rst");
    return hw->mbx.ops.check_for_rst != nullptr ? hw->mbx.ops.check_for_rst(hw, mbx_id) : PRAX_FAIL_MAILBOX;
}

namespace {

s32 prax_poll(struct prax_hw *hw, u16 mbx_id, s32 (*test)(struct prax_hw *, u16), const char *name,
              const char *what) {
    // A timeout of 0 means that waiting is not allowed. Both parameter setups below leave it at 0,
    // so the posted calls fail until a nonzero timeout is stored.
    if (hw->mbx.timeout == 0) return PRAX_FAIL_MAILBOX;
    // With no test to run there is nothing to wait for, and this counts as success.
    if (test == nullptr) return PRAX_SUCCESS;
    for (u32 countdown = hw->mbx.timeout; countdown > 0; --countdown) {
        if (test(hw, mbx_id) == PRAX_SUCCESS) return PRAX_SUCCESS;
        // No delay follows the last attempt. A timeout of 3 makes three tests with two delays
        // between them.
        if (countdown > 1) usec_delay(hw->mbx.usec_delay);
    }
    VekMaskedDebugPrint(PRAX_DEBUG_MASK, "%s: Polling for VF%d mailbox %s timedout\n", name, mbx_id, what);
    return PRAX_FAIL_MAILBOX;
}

}  // namespace

s32 prax_poll_for_msg(struct prax_hw *hw, u16 mbx_id) {
    PRAX_DEBUGFUNC("prax_poll_for_msg");
    return prax_poll(hw, mbx_id, hw->mbx.ops.check_for_msg, "prax_poll_for_msg", "message");
}

s32 prax_poll_for_ack(struct prax_hw *hw, u16 mbx_id) {
    PRAX_DEBUGFUNC("prax_poll_for_ack");
    return prax_poll(hw, mbx_id, hw->mbx.ops.check_for_ack, "prax_poll_for_ack", "ack");
}

s32 prax_read_posted_mbx(struct prax_hw *hw, u32 *msg, u16 size, u16 mbx_id) {
    PRAX_DEBUGFUNC("prax_read_posted_mbx");
    if (hw->mbx.ops.read == nullptr) return PRAX_FAIL_MAILBOX;
    // The wait takes the event from the mailbox, so the read below must follow it directly; a
    // second wait would look for another message.
    const s32 status = prax_poll_for_msg(hw, mbx_id);
    if (status != PRAX_SUCCESS) return status;
    // Never more than one message memory: the words after it belong to the next VF.
    if (size > hw->mbx.size) size = hw->mbx.size;
    return hw->mbx.ops.read(hw, msg, size, mbx_id);
}

s32 prax_write_posted_mbx(struct prax_hw *hw, u32 *msg, u16 size, u16 mbx_id) {
    PRAX_DEBUGFUNC("prax_write_posted_mbx");
    // The timeout is tested before sending: with 0 the wait for the acknowledgement would fail at
    // once, after the message had already gone out.
    if (hw->mbx.ops.write == nullptr || hw->mbx.timeout == 0) return PRAX_FAIL_MAILBOX;
    const s32 status = hw->mbx.ops.write(hw, msg, size, mbx_id);
    if (status != PRAX_SUCCESS) return status;
    // A failure from here only means that no acknowledgement came in time. The message itself has
    // been sent and may still be handled, so sending it again can deliver it twice.
    return prax_poll_for_ack(hw, mbx_id);
}

// Fills in only the two posted operations. They rely on the read, write and check operations,
// which have to be installed separately.
void prax_init_mbx_ops_generic(struct prax_hw *hw) {
    hw->mbx.ops.read_posted = prax_read_posted_mbx;
    hw->mbx.ops.write_posted = prax_write_posted_mbx;
}

// ---- Virtual-function side ----------------------------------------------------------------------------------------------

u32 prax_read_v2p_mailbox(struct prax_hw *hw) {
    // Merges the register with events remembered from earlier reads and stores any new ones. An
    // event that shows up while the caller looks for a different one is thus kept for its own
    // check.
    const u32 v2p = PRAX_READ_REG(hw, PRAX_VFMAILBOX) | hw->mbx.v2p_mailbox;
    hw->mbx.v2p_mailbox |= v2p & PRAX_VFMAILBOX_R2C_BITS;
    return v2p;
}

namespace {

s32 prax_check_for_bit_vf(struct prax_hw *hw, u32 mask) {
    const u32 v2p = prax_read_v2p_mailbox(hw);
    // Uses up only the events asked for. If one read brings 0x30, the message check takes 0x10 and
    // leaves 0x20 stored, so a later acknowledgement check succeeds even if the register then
    // reads 0. The result comes from v2p, taken before the clearing.
    hw->mbx.v2p_mailbox &= ~mask;
    return (v2p & mask) ? PRAX_SUCCESS : PRAX_FAIL_MAILBOX;
}

s32 prax_obtain_mbx_lock_vf(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_obtain_mbx_lock_vf");
    // Asks for the buffer and reads back whether it was granted, in a single try. The read goes
    // through prax_read_v2p_mailbox so that events seen on the way are not lost. VFU is not a
    // remembered bit, so an old grant cannot pass for a new one.
    PRAX_WRITE_REG(hw, PRAX_VFMAILBOX, PRAX_VFMAILBOX_VFU);
    return (prax_read_v2p_mailbox(hw) & PRAX_VFMAILBOX_VFU) ? PRAX_SUCCESS : PRAX_FAIL_MAILBOX;
}

}  // namespace

s32 prax_check_for_msg_vf(struct prax_hw *hw, u16) {
    PRAX_DEBUGFUNC("prax_check_for_msg_vf");
    if (prax_check_for_bit_vf(hw, PRAX_VFMAILBOX_PFSTS) != PRAX_SUCCESS) return PRAX_FAIL_MAILBOX;
    ++hw->mbx.stats.reqs;
    return PRAX_SUCCESS;
}

s32 prax_check_for_ack_vf(struct prax_hw *hw, u16) {
    PRAX_DEBUGFUNC("prax_check_for_ack_vf");
    if (prax_check_for_bit_vf(hw, PRAX_VFMAILBOX_PFACK) != PRAX_SUCCESS) return PRAX_FAIL_MAILBOX;
    ++hw->mbx.stats.acks;
    return PRAX_SUCCESS;
}

s32 prax_check_for_rst_vf(struct prax_hw *hw, u16) {
    PRAX_DEBUGFUNC("prax_check_for_rst_vf");
    // Either reset bit is enough, and both are cleared from the remembered events together, so one
    // reset is not counted twice from the stored bits.
    if (prax_check_for_bit_vf(hw, PRAX_VFMAILBOX_RSTD | PRAX_VFMAILBOX_RSTI) != PRAX_SUCCESS) return PRAX_FAIL_MAILBOX;
    ++hw->mbx.stats.rsts;
    return PRAX_SUCCESS;
}

s32 prax_write_mbx_vf(struct prax_hw *hw, u32 *msg, u16 size, u16 mbx_id) {
    PRAX_DEBUGFUNC("prax_write_mbx_vf");
    const s32 status = prax_obtain_mbx_lock_vf(hw);
    if (status != PRAX_SUCCESS) return status;
    (void)prax_check_for_msg_vf(hw, mbx_id);
    (void)prax_check_for_ack_vf(hw, mbx_id);
    // The two checks just above drop any pending message and acknowledgement first. Otherwise an
    // old acknowledgement could be taken for the answer to this message. What they drop is still
    // counted in the statistics.
    for (u16 i = 0; i < size; ++i) PRAX_WRITE_REG(hw, PRAX_VFMBMEM + 4u * i, msg[i]);
    ++hw->mbx.stats.msgs_tx;
    // Signals the physical function only once all the words are in place. The value has no VFU
    // bit, so the same write gives up the buffer.
    PRAX_WRITE_REG(hw, PRAX_VFMAILBOX, PRAX_VFMAILBOX_REQ);
    return PRAX_SUCCESS;
}

s32 prax_read_mbx_vf(struct prax_hw *hw, u32 *msg, u16 size, u16) {
    PRAX_DEBUGFUNC("prax_read_mbx_vf");
    const s32 status = prax_obtain_mbx_lock_vf(hw);
    if (status != PRAX_SUCCESS) return status;
    for (u16 i = 0; i < size; ++i) msg[i] = PRAX_READ_REG(hw, PRAX_VFMBMEM + 4u * i);
    // Acknowledges after the copy, since the other side may reuse the buffer from then on. As in
    // the write, leaving out VFU releases the lock.
    PRAX_WRITE_REG(hw, PRAX_VFMAILBOX, PRAX_VFMAILBOX_ACK);
    ++hw->mbx.stats.msgs_rx;
    return PRAX_SUCCESS;
}

void prax_init_mbx_params_vf(struct prax_hw *hw) {
    prax_mbx_info &mbx = hw->mbx;
    // With 0 the posted operations refuse to run; usec_delay is the pause between polls once a
    // timeout is set.
    mbx.timeout = 0;
    mbx.usec_delay = 500;
    mbx.size = PRAX_VFMAILBOX_SIZE;
    mbx.stats = prax_mbx_stats{};
    mbx.ops.read = prax_read_mbx_vf;
    mbx.ops.write = prax_write_mbx_vf;
    mbx.ops.read_posted = prax_read_posted_mbx;
    mbx.ops.write_posted = prax_write_posted_mbx;
    mbx.ops.check_for_msg = prax_check_for_msg_vf;
    mbx.ops.check_for_ack = prax_check_for_ack_vf;
    mbx.ops.check_for_rst = prax_check_for_rst_vf;
}

// ---- Physical-function side -------------------------------------------------------------------------------------------------

namespace {

s32 prax_check_for_bit_pf(struct prax_hw *hw, u32 mask, u32 index) {
    // Each of these registers covers 16 VFs, with message bits in the low half and acknowledgement
    // bits in the high half.
    const u32 reg = 0x710 + 4 * index;
    if ((PRAX_READ_REG(hw, reg) & mask) == 0) return PRAX_FAIL_MAILBOX;
    // Writes back the tested bit alone, not the value read, so that events of other VFs in the
    // same register are not acknowledged by accident.
    PRAX_WRITE_REG(hw, reg, mask);
    return PRAX_SUCCESS;
}

s32 prax_obtain_mbx_lock_pf(struct prax_hw *hw, u16 vf_number) {
    PRAX_DEBUGFUNC("prax_obtain_mbx_lock_pf");
    // A mailbox id past the last VF would address registers that are no mailbox's.
    if (vf_number >= PRAX_MAX_VF_MAILBOXES) return PRAX_FAIL_MAILBOX;
    PRAX_WRITE_REG(hw, prax_pfmailbox(vf_number), PRAX_PFMAILBOX_PFU);
    // The lock is held only if the bit reads back as set. There is one try, and a caller that
    // fails has to decide for itself whether to repeat.
    if (PRAX_READ_REG(hw, prax_pfmailbox(vf_number)) & PRAX_PFMAILBOX_PFU) return PRAX_SUCCESS;
    PRAX_DEBUGOUT("%s: Failed to obtain mailbox lock for VF%d\n", vf_number);
    return PRAX_FAIL_MAILBOX;
}

}  // namespace

s32 prax_check_for_msg_pf(struct prax_hw *hw, u16 vf_number) {
    PRAX_DEBUGFUNC("prax_check_for_msg_pf");
    if (vf_number >= PRAX_MAX_VF_MAILBOXES) return PRAX_FAIL_MAILBOX;
    // VF 37 is register index 2, at 0x718, and bit 5. The acknowledgement check uses the same
    // register with bit 21.
    if (prax_check_for_bit_pf(hw, 1u << (vf_number & 15), vf_number >> 4) != PRAX_SUCCESS) return PRAX_FAIL_MAILBOX;
    ++hw->mbx.stats.reqs;
    return PRAX_SUCCESS;
}

s32 prax_check_for_ack_pf(struct prax_hw *hw, u16 vf_number) {
    PRAX_DEBUGFUNC("prax_check_for_ack_pf");
    if (vf_number >= PRAX_MAX_VF_MAILBOXES) return PRAX_FAIL_MAILBOX;
    if (prax_check_for_bit_pf(hw, 0x10000u << (vf_number & 15), vf_number >> 4) != PRAX_SUCCESS)
        return PRAX_FAIL_MAILBOX;
    ++hw->mbx.stats.acks;
    return PRAX_SUCCESS;
}

s32 prax_check_for_rst_pf(struct prax_hw *hw, u16 vf_number) {
    PRAX_DEBUGFUNC("prax_check_for_rst_pf");
    if (vf_number >= PRAX_MAX_VF_MAILBOXES) return PRAX_FAIL_MAILBOX;
    // Reset events are packed 32 VFs to a register, unlike the 16 of the message events.
    const u32 clear_reg = vf_number < 32 ? 0x700 : 0x704;
    u32 read_reg;
    switch (hw->mac.type) {
    case prax_mac_m402EB:
        // This type shows the events in one register and has them cleared in another: for VF 40
        // bit 8 is read at 0x1C0 and written to 0x704. The types below use one register for both.
        read_reg = vf_number < 32 ? 0x600 : 0x1C0;
        break;
    case prax_mac_M403:
    case prax_mac_M404:
    case prax_mac_M404EM_x:
    case prax_mac_M404EM_a:
        read_reg = clear_reg;
        break;
    default:
        return PRAX_FAIL_MAILBOX;
    }
    const u32 bit = 1u << (vf_number & 31);
    if ((PRAX_READ_REG(hw, read_reg) & bit) == 0) return PRAX_FAIL_MAILBOX;
    PRAX_WRITE_REG(hw, clear_reg, bit);
    ++hw->mbx.stats.rsts;
    return PRAX_SUCCESS;
}

s32 prax_write_mbx_pf(struct prax_hw *hw, u32 *msg, u16 size, u16 vf_number) {
    PRAX_DEBUGFUNC("prax_write_mbx_pf");
    // Also rejects a VF number past the last mailbox, before the number is used to address the
    // message memory.
    const s32 status = prax_obtain_mbx_lock_pf(hw, vf_number);
    if (status != PRAX_SUCCESS) return status;
    (void)prax_check_for_msg_pf(hw, vf_number);
    (void)prax_check_for_ack_pf(hw, vf_number);
    // As on the VF side, pending events for this VF have just been discarded, so the next
    // acknowledgement seen belongs to this message.
    for (u16 i = 0; i < size; ++i) PRAX_WRITE_REG(hw, prax_pfmbmem(vf_number) + 4u * i, msg[i]);
    // Tells the VF that the message is complete, and releases the buffer because PFU is not in the
    // value.
    PRAX_WRITE_REG(hw, prax_pfmailbox(vf_number), PRAX_PFMAILBOX_STS);
    ++hw->mbx.stats.msgs_tx;
    return PRAX_SUCCESS;
}

s32 prax_read_mbx_pf(struct prax_hw *hw, u32 *msg, u16 size, u16 vf_number) {
    PRAX_DEBUGFUNC("prax_read_mbx_pf");
    const s32 status = prax_obtain_mbx_lock_pf(hw, vf_number);
    if (status != PRAX_SUCCESS) return status;
    for (u16 i = 0; i < size; ++i) msg[i] = PRAX_READ_REG(hw, prax_pfmbmem(vf_number) + 4u * i);
    // Sent after the last word is copied, because it both frees the buffer and lets the sender's
    // wait for an acknowledgement end.
    PRAX_WRITE_REG(hw, prax_pfmailbox(vf_number), PRAX_PFMAILBOX_ACK);
    ++hw->mbx.stats.msgs_rx;
    return PRAX_SUCCESS;
}

void prax_init_mbx_params_pf(struct prax_hw *hw) {
    switch (hw->mac.type) {
    case prax_mac_m402EB:
    case prax_mac_M403:
    case prax_mac_M404:
    case prax_mac_M404EM_x:
    case prax_mac_M404EM_a:
        break;
    default:
        // Other types leave hw->mbx entirely as it was, so the generic wrappers report failure for
        // any operation that is still null.
        return;
    }
    prax_mbx_info &mbx = hw->mbx;
    mbx.timeout = 0;
    // Unlike the VF side there is no pause between polls, so both this and the timeout have to be
    // set before the posted operations can usefully wait.
    mbx.usec_delay = 0;
    mbx.size = PRAX_VFMAILBOX_SIZE;
    mbx.stats = prax_mbx_stats{};
    mbx.ops.read = prax_read_mbx_pf;
    mbx.ops.write = prax_write_mbx_pf;
    mbx.ops.read_posted = prax_read_posted_mbx;
    mbx.ops.write_posted = prax_write_posted_mbx;
    mbx.ops.check_for_msg = prax_check_for_msg_pf;
    mbx.ops.check_for_ack = prax_check_for_ack_pf;
    mbx.ops.check_for_rst = prax_check_for_rst_pf;
}
