// The control queues: descriptor rings in DMA memory announced through a register set, bring-up with the
// firmware's version handshake, sending with polling, cleaning, taking events, tear-down and the descriptor
// trace. Descriptors and buffers live in DMA memory and are reached only through the glue's copies.
#include <algorithm>
#include <cstring>

#include "lumo_type.h"
#include "vekadapter.h"

namespace {

// Doubles as the stride between ring slots and the length of every descriptor copy, so
// lumo_aq_desc has to match the layout the firmware reads, with no fields of the driver's own
// added.
constexpr UINT32 kDescSize = sizeof(lumo_aq_desc);
constexpr UINT64 kTraceMask = 0x8000000;
// Counts the first attempt too, so a silent firmware is asked ten times with nine pauses in
// between.
constexpr UINT32 kVersionTries = 10;

// Registers and descriptors take a DMA address as two halves: 0x123456000 gives 0x23456000 here
// and 0x1 from Upper32.
UINT32 Lower32(UINT64 v) { return static_cast<UINT32>(v); }
UINT32 Upper32(UINT64 v) { return static_cast<UINT32>(v >> 32); }

// Does no range check, so the index must be below the entry count the ring was allocated with. The
// cast makes the offset multiply at pointer width.
void *Slot(const lumo_ctl_q_ring &ring, UINT32 index) {
    return static_cast<UINT8 *>(ring.desc_buf.va) + static_cast<size_t>(index) * kDescSize;
}
lumo_aq_desc ReadDesc(const lumo_ctl_q_ring &ring, UINT32 index) {
    lumo_aq_desc desc{};
    lumo_memcpy_xj(&desc, Slot(ring, index), kDescSize, LUMO_DMA_TO_NONDMA);
    return desc;
}
void WriteDesc(const lumo_ctl_q_ring &ring, UINT32 index, const lumo_aq_desc &desc) {
    lumo_memcpy_xj(Slot(ring, index), &desc, kDescSize, LUMO_NONDMA_TO_DMA);
}
// The details array runs parallel to the send ring, one record per descriptor index. It is
// ordinary host memory, so callers use the pointer directly instead of copying through DMA
// helpers. Only the send side allocates it.
lumo_sq_cmd_details *Details(const lumo_ctl_q_ring &ring, UINT32 index) {
    return static_cast<lumo_sq_cmd_details *>(ring.cmd_buf.va) + index;
}

// A receive slot armed for an event.
lumo_aq_desc ArmedEvent(const lumo_ctl_q_info *cq, const lumo_dma_mem &buffer) {
    // Used both when the ring is first filled and when a slot is handed back, so that every trip
    // starts from the same state: the full buffer length, the buffer's own address and no
    // leftovers of the previous event.
    lumo_aq_desc desc{};
    desc.flags = LUMO_AQ_FLAG_BUF;
    // The large-buffer flag goes on only above the limit; a size exactly equal to
    // LUMO_AQ_LARGE_BUF does not get it.
    if (cq->rq_buf_size > LUMO_AQ_LARGE_BUF) desc.flags |= LUMO_AQ_FLAG_LB;
    desc.datalen = cq->rq_buf_size;
    desc.params.generic.addr_high = Upper32(buffer.pa);
    desc.params.generic.addr_low = Lower32(buffer.pa);
    return desc;
}

// The firmware stops looking at a ring before its memory goes back: length first, then the rest.
void ParkRegisters(lumo_hw *hw, const lumo_ctl_q_ring &ring) {
    lumo_wr32(hw, ring.len, 0);
    lumo_wr32(hw, ring.head, 0);
    lumo_wr32(hw, ring.tail, 0);
    lumo_wr32(hw, ring.bal, 0);
    lumo_wr32(hw, ring.bah, 0);
}

// Frees every buffer of a ring, last first, and the buffer-record array; the records know how many they are.
void FreeBufs(lumo_hw *hw, lumo_ctl_q_ring &ring) {
    // A null record pointer means there are no buffers to walk, so a second call after the fields
    // are reset below frees nothing more.
    if (ring.r != nullptr) {
        // The decrement sits in the condition because the index is unsigned: four records are
        // visited as 3, 2, 1, 0, and the loop ends without testing for a negative value.
        for (UINT64 i = ring.dma_head.size / sizeof(lumo_dma_mem); i-- > 0;) lumo_free_dma_mem_xj(hw, &ring.r[i]);
    }
    lumo_free_host_xj(ring.dma_head.va);
    ring.dma_head.va = nullptr;
    ring.dma_head.size = 0;
    ring.r = nullptr;
}

// Frees the details array (send side) and the descriptor ring.
void FreeDescRing(lumo_hw *hw, lumo_ctl_q_ring &ring) {
    lumo_free_host_xj(ring.cmd_buf.va);
    ring.cmd_buf.va = nullptr;
    lumo_free_dma_mem_xj(hw, &ring.desc_buf);
}

// Programs one direction from a ring whose memory is already allocated. The register offsets and
// the enable mask must have been put in the ring beforehand by the init_regs functions.
INT32 ConfigRegs(lumo_hw *hw, lumo_ctl_q_ring &ring, UINT16 entries, bool receive) {
    lumo_wr32(hw, ring.head, 0);
    lumo_wr32(hw, ring.tail, 0);
    // One register carries both the entry count and the enable bits, which is why entry counts are
    // held to LUMO_CQ_LEN_MASK before this point.
    lumo_wr32(hw, ring.len, entries | ring.len_ena_mask);
    lumo_wr32(hw, ring.bal, Lower32(ring.desc_buf.pa));
    lumo_wr32(hw, ring.bah, Upper32(ring.desc_buf.pa));
    // Moving the tail hands the armed receive slots to the firmware, so it comes after length and
    // base. A ring of 32 entries gets tail 31. A send ring keeps tail 0, since nothing has been
    // queued yet.
    if (receive) lumo_wr32(hw, ring.tail, entries - 1u);
    // Reads one register back to learn whether the writes reached the device. A mismatch is
    // reported as an error, and InitRing then undoes the ring.
    return lumo_rd32(hw, ring.bal) == Lower32(ring.desc_buf.pa) ? LUMO_SUCCESS : LUMO_ERR_AQ_ERROR;
}

// The zeroed descriptor ring of a direction, in DMA memory.
INT32 AllocDescRing(lumo_hw *hw, lumo_ctl_q_ring &ring, UINT16 entries) {
    if (lumo_alloc_dma_mem_xj(hw, &ring.desc_buf, static_cast<UINT64>(entries) * kDescSize) == nullptr)
        return LUMO_ERR_NO_MEMORY;
    // Zeroing gives every slot a known state before the firmware is told where the ring is;
    // receive slots are armed later, by lumo_alloc_rq_bufs.
    lumo_memset_xj(ring.desc_buf.va, 0, entries * kDescSize, LUMO_NONDMA_TO_DMA);
    return LUMO_SUCCESS;
}

// The buffer records and one DMA buffer of Size per descriptor; on failure the buffers made are freed, last first,
// with the records.
INT32 AllocBufs(lumo_hw *hw, lumo_ctl_q_ring &ring, UINT16 entries, UINT16 size) {
    ring.dma_head.va = lumo_alloc_host_xj(static_cast<UINT32>(entries * sizeof(lumo_dma_mem)));
    if (ring.dma_head.va == nullptr) return LUMO_ERR_NO_MEMORY;
    // FreeBufs derives its number of records from this size, so it must be set before the first
    // buffer is allocated, as the failure path below depends on it.
    ring.dma_head.size = entries * sizeof(lumo_dma_mem);
    ring.r = static_cast<lumo_dma_mem *>(ring.dma_head.va);
    for (UINT16 i = 0; i < entries; ++i) {
        if (lumo_alloc_dma_mem_xj(hw, &ring.r[i], size) == nullptr) {
            FreeBufs(hw, ring);
            return LUMO_ERR_NO_MEMORY;
        }
    }
    return LUMO_SUCCESS;
}

// Allocates and programs one ring; on failure nothing of it is left, and its registers are parked.
INT32 InitRing(lumo_hw *hw, lumo_ctl_q_info *cq, bool receive) {
    lumo_ctl_q_ring &ring = receive ? cq->rq : cq->sq;
    const UINT16 entries = receive ? cq->num_rq_entries : cq->num_sq_entries;
    const UINT16 buf_size = receive ? cq->rq_buf_size : cq->sq_buf_size;
    // A nonzero count marks a live ring. Initialising it again would overwrite the pointers to
    // memory still in use, so the call is refused.
    if (ring.count != 0) return LUMO_ERR_NOT_READY;
    if (entries == 0 || entries > LUMO_CQ_LEN_MASK || buf_size == 0) return LUMO_ERR_CONFIG;
    ring.next_to_use = ring.next_to_clean = 0;
    ring.rx_buf_len = buf_size;
    // Steps run in the order descriptors, buffers, registers, because each needs the one before:
    // arming needs the buffer addresses, and the registers announce a ring that must already be
    // complete.
    INT32 status = receive ? lumo_alloc_controlq_rq_ring(hw, cq) : lumo_alloc_controlq_sq_ring(hw, cq);
    if (status != LUMO_SUCCESS) return status;
    status = receive ? lumo_alloc_rq_bufs(hw, cq) : lumo_alloc_sq_bufs(hw, cq);
    if (status != LUMO_SUCCESS) {
        // AllocBufs has already released its own buffers and records when it fails, so only the
        // descriptor ring, and on the send side the details array, is left to free.
        receive ? lumo_free_controlq_rq(hw, cq) : lumo_free_controlq_sq(hw, cq);
        return status;
    }
    status = receive ? lumo_config_rq_regs(hw, cq) : lumo_config_sq_regs(hw, cq);
    if (status != LUMO_SUCCESS) {
        // The registers may already hold the ring's address even though the read-back failed, so
        // they are cleared before that memory is released.
        ParkRegisters(hw, ring);
        receive ? lumo_free_rq_bufs(hw, cq) : lumo_free_sq_bufs(hw, cq);
        receive ? lumo_free_controlq_rq(hw, cq) : lumo_free_controlq_sq(hw, cq);
        return status;
    }
    // Set last, because sending, receiving and shutdown all take a nonzero count as proof that
    // memory and registers are in place.
    ring.count = entries;
    return LUMO_SUCCESS;
}

}  // namespace

// ---- Register sets ----------------------------------------------------------------------------------------------

namespace {
// Copies register offsets only and touches no hardware. It must run before a queue is initialised,
// since every later register access goes through these fields.
void SetRegs(lumo_ctl_q_info *cq, const lumo_ctl_q_regs &regs) {
    cq->sq.tail = regs.sq_tail;
    cq->sq.head = regs.sq_head;
    cq->sq.len = regs.sq_len;
    cq->sq.bal = regs.sq_bal;
    cq->sq.bah = regs.sq_bah;
    cq->rq.tail = regs.rq_tail;
    cq->rq.head = regs.rq_head;
    cq->rq.len = regs.rq_len;
    cq->rq.bal = regs.rq_bal;
    cq->rq.bah = regs.rq_bah;
    cq->sq.len_mask = cq->rq.len_mask = LUMO_CQ_LEN_MASK;
}
}  // namespace

void lumo_adminq_init_regs(lumo_hw *hw) {
    lumo_ctl_q_info *cq = &hw->adminq;
    cq->qtype = LUMO_CTL_Q_ADMIN;
    SetRegs(cq, LUMO_ADMINQ_REGS);
    cq->sq.len_ena_mask = cq->rq.len_ena_mask = LUMO_CQ_ENABLE;
    cq->rq.head_mask = LUMO_CQ_HEAD_MASK;
}

void lumo_mailbox_init_regs(lumo_hw *hw) {
    lumo_ctl_q_info *cq = &hw->mailboxq;
    cq->qtype = LUMO_CTL_Q_MAILBOX;
    SetRegs(cq, LUMO_MAILBOXQ_REGS);
    if (!lumo_is_vf(hw)) cq->rq.head_mask = LUMO_CQ_HEAD_MASK;
}

void lumo_sb_io_init_regs(lumo_hw *) {}

// ---- Bring-up ---------------------------------------------------------------------------------------------------

INT32 lumo_alloc_controlq_sq_ring(lumo_hw *hw, lumo_ctl_q_info *cq) {
    lumo_ctl_q_ring &ring = cq->sq;
    const INT32 status = AllocDescRing(hw, ring, cq->num_sq_entries);
    if (status != LUMO_SUCCESS) return status;
    // One record per descriptor, so that the same index finds a command's descriptor, its buffer
    // and its details.
    ring.cmd_buf.va = lumo_alloc_host_xj(static_cast<UINT32>(cq->num_sq_entries * sizeof(lumo_sq_cmd_details)));
    if (ring.cmd_buf.va == nullptr) {
        // The caller gets all or nothing: without the details array the descriptor ring goes back
        // too, and InitRing can return at once on this error.
        lumo_free_dma_mem_xj(hw, &ring.desc_buf);
        return LUMO_ERR_NO_MEMORY;
    }
    return LUMO_SUCCESS;
}

INT32 lumo_alloc_controlq_rq_ring(lumo_hw *hw, lumo_ctl_q_info *cq) {
    return AllocDescRing(hw, cq->rq, cq->num_rq_entries);
}

INT32 lumo_alloc_sq_bufs(lumo_hw *hw, lumo_ctl_q_info *cq) {
    return AllocBufs(hw, cq->sq, cq->num_sq_entries, cq->sq_buf_size);
}

INT32 lumo_alloc_rq_bufs(lumo_hw *hw, lumo_ctl_q_info *cq) {
    lumo_ctl_q_ring &ring = cq->rq;
    const INT32 status = AllocBufs(hw, ring, cq->num_rq_entries, cq->rq_buf_size);
    if (status != LUMO_SUCCESS) return status;
    // Every slot is armed with its own buffer before lumo_config_rq_regs moves the tail, so the
    // firmware never meets a posted slot without a buffer address.
    for (UINT16 i = 0; i < cq->num_rq_entries; ++i) WriteDesc(ring, i, ArmedEvent(cq, ring.r[i]));
    return LUMO_SUCCESS;
}

void lumo_free_sq_bufs(lumo_hw *hw, lumo_ctl_q_info *cq) { FreeBufs(hw, cq->sq); }
void lumo_free_rq_bufs(lumo_hw *hw, lumo_ctl_q_info *cq) { FreeBufs(hw, cq->rq); }
void lumo_free_controlq_sq(lumo_hw *hw, lumo_ctl_q_info *cq) { FreeDescRing(hw, cq->sq); }
void lumo_free_controlq_rq(lumo_hw *hw, lumo_ctl_q_info *cq) { FreeDescRing(hw, cq->rq); }

INT32 lumo_config_sq_regs(lumo_hw *hw, lumo_ctl_q_info *cq) {
    return ConfigRegs(hw, cq->sq, cq->num_sq_entries, false);
}

INT32 lumo_config_rq_regs(lumo_hw *hw, lumo_ctl_q_info *cq) {
    return ConfigRegs(hw, cq->rq, cq->num_rq_entries, true);
}


INT32 lumo_init_sq(lumo_hw *hw, lumo_ctl_q_info *cq) { return InitRing(hw, cq, false); }
INT32 lumo_init_rq(lumo_hw *hw, lumo_ctl_q_info *cq) { return InitRing(hw, cq, true); }

INT32 lumo_init_controlq(lumo_hw *hw, lumo_ctl_q_info *cq) {
    // Sizes that do not fit the length field are refused rather than cut.
    if (cq->num_rq_entries == 0 || cq->num_sq_entries == 0 || cq->rq_buf_size == 0 || cq->sq_buf_size == 0 ||
        cq->num_rq_entries > LUMO_CQ_LEN_MASK || cq->num_sq_entries > LUMO_CQ_LEN_MASK)
        return LUMO_ERR_CONFIG;
    // The locks come before the rings because undoing the send ring below goes through
    // lumo_shutdown_sq, which takes sq_lock.
    lumo_init_lock_xj(&cq->sq_lock);
    lumo_init_lock_xj(&cq->rq_lock);
    cq->sq_cmd_timeout = LUMO_SQ_CMD_TIMEOUT;
    INT32 status = lumo_init_sq(hw, cq);
    if (status == LUMO_SUCCESS) {
        status = lumo_init_rq(hw, cq);
        // InitRing cleans up after its own failure, so only the send ring, which did succeed, has
        // to be taken down here.
        if (status != LUMO_SUCCESS) lumo_shutdown_sq(hw, cq);
    }
    if (status != LUMO_SUCCESS) {
        // After an error the locks are gone as well, so the queue must not be passed to
        // lumo_shutdown_controlq, which would acquire them.
        lumo_destroy_lock_xj(&cq->sq_lock);
        lumo_destroy_lock_xj(&cq->rq_lock);
    }
    return status;
}

void lumo_resume_aq(lumo_hw *hw, lumo_ctl_q_info *cq) {
    // Restarts both rings from slot 0 with the memory they already have. The driver's indices and
    // the head and tail registers must agree, so both sides are set to zero together before use
    // resumes.
    cq->sq.next_to_use = cq->sq.next_to_clean = 0;
    cq->rq.next_to_use = cq->rq.next_to_clean = 0;
    (void)lumo_config_sq_regs(hw, cq);
    (void)lumo_config_rq_regs(hw, cq);
}

INT32 lumo_init_check_adminq(lumo_hw *hw) {
    lumo_ctl_q_info *cq = &hw->adminq;
    INT32 status = LUMO_SUCCESS;
    // Only a timeout is worth another try; success or any other error ends the loop at once.
    // Before each retry the code waits 100 ms and reprograms the rings, because the timed-out
    // command has left the indices advanced. The tenth timeout breaks out without a further wait.
    for (UINT32 attempt = 1;; ++attempt) {
        status = lumo_aq_get_fw_version(hw, nullptr);
        if (status != LUMO_ERR_AQ_TIMEOUT || attempt == kVersionTries) break;
        lumo_msec_delay(100);
        lumo_resume_aq(hw, cq);
    }
    // A firmware that answers is still refused when its API major version is not 0, unless
    // xj_force_init is set.
    if (status == LUMO_SUCCESS && !hw->xj_force_init && hw->api_maj_ver != 0) status = LUMO_ERR_FW_API_VERSION;
    if (status != LUMO_SUCCESS) {
        // Takes down everything lumo_init_controlq built, locks included and last, so a failed
        // handshake leaves the same state as a failed initialisation.
        lumo_shutdown_sq(hw, cq);
        lumo_shutdown_rq(hw, cq);
        lumo_destroy_lock_xj(&cq->sq_lock);
        lumo_destroy_lock_xj(&cq->rq_lock);
    }
    return status;
}

INT32 lumo_init_all_controlq(lumo_hw *hw) {
    // A VF reports success without touching the admin queue; lumo_shutdown_all_controlq has the
    // matching exception, and the two must stay in step.
    if (lumo_is_vf(hw)) return LUMO_SUCCESS;
    lumo_adminq_init_regs(hw);
    const INT32 status = lumo_init_controlq(hw, &hw->adminq);
    if (status != LUMO_SUCCESS) return status;
    return lumo_init_check_adminq(hw);
}

// ---- Tear-down --------------------------------------------------------------------------------------------------

namespace {
INT32 ShutdownRing(lumo_hw *hw, lumo_ctl_q_info *cq, bool receive) {
    lumo_ctl_q_ring &ring = receive ? cq->rq : cq->sq;
    lumo_lock &lock = receive ? cq->rq_lock : cq->sq_lock;
    // Senders and receivers hold the same lock for their whole operation, so the memory cannot be
    // freed in the middle of one.
    lumo_acquire_lock_xj(&lock);
    if (ring.count == 0) {
        lumo_release_lock_xj(&lock);
        return LUMO_ERR_NOT_READY;
    }
    // With dbg_ena set the registers are left untouched, here and in lumo_shutdown_controlq, which
    // then sends no shutdown command either.
    if (!hw->dbg_ena) ParkRegisters(hw, ring);
    // Cleared while the lock is held, so whoever gets the lock next finds count 0 and returns
    // before reaching the freed ring.
    ring.count = 0;
    receive ? lumo_free_rq_bufs(hw, cq) : lumo_free_sq_bufs(hw, cq);
    receive ? lumo_free_controlq_rq(hw, cq) : lumo_free_controlq_sq(hw, cq);
    lumo_release_lock_xj(&lock);
    return LUMO_SUCCESS;
}
}  // namespace

INT32 lumo_shutdown_sq(lumo_hw *hw, lumo_ctl_q_info *cq) { return ShutdownRing(hw, cq, false); }
INT32 lumo_shutdown_rq(lumo_hw *hw, lumo_ctl_q_info *cq) { return ShutdownRing(hw, cq, true); }

INT32 lumo_shutdown_controlq(lumo_hw *hw, lumo_ctl_q_info *cq) {
    // The firmware is told first, because the command itself needs a working send ring. Its result
    // is ignored: tear-down goes on either way.
    if (cq->qtype == LUMO_CTL_Q_ADMIN && !hw->dbg_ena && lumo_check_sq_alive(hw, cq)) lumo_aq_queue_shutdown(hw, TRUE);
    const INT32 sq = lumo_shutdown_sq(hw, cq);
    const INT32 rq = lumo_shutdown_rq(hw, cq);
    lumo_destroy_lock_xj(&cq->sq_lock);
    lumo_destroy_lock_xj(&cq->rq_lock);
    // Both directions are always taken down, even if the first reports an error; when both fail,
    // the send side's status is the one returned.
    return sq != LUMO_SUCCESS ? sq : rq;
}

INT32 lumo_shutdown_all_controlq(lumo_hw *hw) {
    if (lumo_is_vf(hw)) return LUMO_SUCCESS;
    return lumo_shutdown_controlq(hw, &hw->adminq);
}

BOOLEAN lumo_check_sq_alive(lumo_hw *hw, lumo_ctl_q_info *cq) {
    // A zero offset or mask means the register set was not filled in, so there is nothing
    // meaningful to read.
    if (cq->sq.len == 0 || cq->sq.len_mask == 0) return FALSE;
    return (lumo_rd32(hw, cq->sq.len) & cq->sq.len_mask) != 0 ? TRUE : FALSE;
}

BOOLEAN lumo_check_asq_alive(lumo_hw *hw) {
    if (hw->adminq.sq.len == 0) return FALSE;
    // Looks at the enable bit, whereas lumo_check_sq_alive looks at the length field; the two can
    // differ if only one part of the register is cleared.
    return (lumo_rd32(hw, hw->adminq.sq.len) & LUMO_CQ_ENABLE) != 0 ? TRUE : FALSE;
}

void lumo_idle_aq(lumo_hw *hw, lumo_ctl_q_info *cq) {
    // Stops both directions by length alone and keeps memory, indices and base addresses, so
    // lumo_resume_aq can start the rings again.
    lumo_wr32(hw, cq->sq.len, 0);
    lumo_wr32(hw, cq->rq.len, 0);
    lumo_msec_delay(2);
}

// ---- Sending ----------------------------------------------------------------------------------------------------

void lumo_fill_default_direct_cmd_desc(lumo_aq_desc *desc, UINT16 opcode) {
    // Wipes the whole descriptor, so parameters and further flags have to be set after this call,
    // not before.
    std::memset(desc, 0, sizeof *desc);
    desc->opcode = opcode;
    desc->flags = LUMO_AQ_FLAG_SI;
}

BOOLEAN lumo_sq_done(lumo_hw *hw, lumo_ctl_q_info *cq) {
    // The head catches up with next_to_use only when the firmware has consumed everything queued,
    // so this answers for the whole ring and not for one command.
    return lumo_rd32(hw, cq->sq.head) == cq->sq.next_to_use ? TRUE : FALSE;
}

// Reclaims the slots the firmware has consumed, running their callbacks, and returns how many
// slots are free. It takes no lock itself; lumo_sq_send_command calls it with sq_lock held, so a
// callback that sends on the same queue would ask for that lock again.
UINT16 lumo_clean_sq(lumo_hw *hw, lumo_ctl_q_info *cq) {
    lumo_ctl_q_ring &ring = cq->sq;
    UINT16 ntc = ring.next_to_clean;
    for (;;) {
        // Read afresh on each turn, so commands finishing during the clean-up are collected in the
        // same pass.
        const UINT32 head = lumo_rd32(hw, ring.head);
        // A head outside the ring names no slot: stop rather than chase it.
        if (head == ntc || head >= ring.count) break;
        lumo_debug(hw, 0, "ntc %d head %d.\n", ntc, static_cast<int>(head));
        lumo_sq_cmd_details *details = Details(ring, ntc);
        if (details->callback != nullptr) {
            // The callback works on a copy, and whatever it changes there does not reach the ring.
            lumo_aq_desc copy = ReadDesc(ring, ntc);
            details->callback(hw, &copy);
        }
        // Descriptor and details are both cleared before the slot counts as free, so an old
        // callback cannot run for the next command placed there.
        lumo_memset_xj(Slot(ring, ntc), 0, kDescSize, LUMO_NONDMA_TO_DMA);
        std::memset(details, 0, sizeof *details);
        if (++ntc == ring.count) ntc = 0;
    }
    ring.next_to_clean = ntc;
    // One slot always stays unused, so that equal indices mean empty. With 32 entries, clean 3 and
    // use 10 give 32 + 3 - 10 - 1 = 24 free; clean 10 and use 9 give 0, which is full.
    return static_cast<UINT16>((ring.next_to_clean > ring.next_to_use ? 0 : ring.count) + ring.next_to_clean -
                               ring.next_to_use - 1);
}

INT32 lumo_sq_send_command(lumo_hw *hw, lumo_ctl_q_info *cq, lumo_aq_desc *desc, void *buf, UINT16 buf_size,
                           lumo_sq_cmd_details *cd) {
    // The NVM erase and update commands are refused on an adapter opened with its NVM read-only, whoever sends them.
    if (desc != nullptr && (desc->opcode == lumo_aqc_opc_nvm_erase || desc->opcode == lumo_aqc_opc_nvm_update) &&
        _VekNvmWriteRefused(static_cast<VEK_ADAPTER_HANDLE>(hw->back), "Control queue NVM command")) {
        return LUMO_ERR_NVM;
    }
    lumo_ctl_q_ring &ring = cq->sq;
    INT32 status = LUMO_SUCCESS;
    // Held from here through the polling to the end, so commands on a queue run one at a time and
    // a slow one makes other senders wait.
    lumo_acquire_lock_xj(&cq->sq_lock);
    // Reset up front so that a send failing before the firmware answers does not show the previous
    // command's error.
    cq->sq_last_status = LUMO_AQ_RC_OK;
    do {
        if (ring.count == 0) {
            lumo_debug(hw, 0, "Control Send queue not initialized.\n");
            status = LUMO_ERR_AQ_EMPTY;
            break;
        }
        const UINT32 head = lumo_rd32(hw, ring.head);
        if (head >= cq->num_sq_entries) {
            lumo_debug(hw, 0, "head overrun at %d in the Control Send Queue ring\n", static_cast<int>(head));
            status = LUMO_ERR_AQ_EMPTY;
            break;
        }
        lumo_sq_cmd_details *details = Details(ring, ring.next_to_use);
        // The record is copied by value, but the wb_desc pointer inside it is still the caller's
        // and is written through after completion.
        if (cd != nullptr) *details = *cd;
        else std::memset(details, 0, sizeof *details);
        if (buf_size > cq->sq_buf_size) {
            lumo_debug(hw, 0, "Invalid buffer size for Control Send queue: %d.\n", buf_size);
            status = LUMO_ERR_INVALID_SIZE;
            break;
        }
        // Cleaning happens here, on the way into a send: a finished command keeps its slot, and
        // its callback waits, until the next send comes along.
        if (lumo_clean_sq(hw, cq) == 0) {
            lumo_debug(hw, 0, "Error: Control Send Queue is full.\n");
            status = LUMO_ERR_AQ_FULL;
            break;
        }
        // Remembered because next_to_use moves on before the result is read back from this slot.
        const UINT16 sent = ring.next_to_use;
        lumo_aq_desc on_ring = *desc;
        WriteDesc(ring, sent, on_ring);
        if (buf != nullptr) {
            const lumo_dma_mem &buffer = ring.r[sent];
            // The caller's memory is not given to the firmware. The data travels through the
            // slot's own DMA buffer, whose address replaces the one in the descriptor; the size
            // check above keeps the copy inside it.
            lumo_memcpy_xj(buffer.va, buf, buf_size, LUMO_NONDMA_TO_DMA);
            on_ring.datalen = buf_size;
            on_ring.params.generic.addr_high = Upper32(buffer.pa);
            on_ring.params.generic.addr_low = Lower32(buffer.pa);
            WriteDesc(ring, sent, on_ring);
        }
        lumo_debug(hw, 0, "Control Send queue desc and buffer:\n");
        lumo_debug_cq(hw, kTraceMask, &on_ring, buf, buf_size);
        if (hw->is_fpga) lumo_msec_delay(10);
        if (++ring.next_to_use == ring.count) ring.next_to_use = 0;
        // The tail write is what makes the firmware look, so descriptor and buffer must be
        // complete by now. It names the slot after the last one queued.
        lumo_wr32(hw, ring.tail, ring.next_to_use);

        bool done = false;
        // Checks first and sleeps after, so a quick command costs no delay; sq_cmd_timeout is
        // therefore roughly a number of milliseconds.
        for (UINT32 poll = 0; poll < cq->sq_cmd_timeout; ++poll) {
            if (lumo_sq_done(hw, cq)) {
                done = true;
                break;
            }
            lumo_msec_delay(1);
        }
        // One more look, since the command may have finished during the last sleep.
        if (!done) done = lumo_sq_done(hw, cq) != FALSE;
        if (!done) {
            lumo_debug(hw, 0, "Control Send Queue Writeback timeout.\n");
            status = LUMO_ERR_AQ_TIMEOUT;
            // The slot stays queued and next_to_use stays advanced; the caller's descriptor and
            // buffer keep what they held before the call.
            break;
        }
        *desc = ReadDesc(ring, sent);
        // The reply replaces the request in the caller's buffer, and all buf_size bytes are copied
        // whatever length the firmware reports, so buf must be writable over its full size.
        if (buf != nullptr) lumo_memcpy_xj(buf, ring.r[sent].va, buf_size, LUMO_DMA_TO_NONDMA);
        const UINT16 retval = desc->retval;
        if (retval != 0) {
            lumo_debug(hw, 0, "Control Send Queue command completed with error 0x%X.\n", retval);
            // Only the low byte decides: 0x0105 fails with last status 5, while 0x0100 is traced
            // but still returns success.
            if ((retval & 0xFF) != 0) status = LUMO_ERR_AQ_ERROR;
        }
        cq->sq_last_status = static_cast<lumo_admin_queue_err>(retval & 0xFF);
        lumo_debug(hw, 0, "AQTX: desc and buffer writeback:\n");
        lumo_debug_cq(hw, kTraceMask, desc, buf, buf_size);
        if (details->wb_desc != nullptr) *details->wb_desc = *desc;
    } while (false);
    lumo_release_lock_xj(&cq->sq_lock);
    return status;
}

// ---- Receiving --------------------------------------------------------------------------------------------------

INT32 lumo_clean_rq_element(lumo_hw *hw, lumo_ctl_q_info *cq, lumo_rq_event_info *e, UINT16 *pending) {
    lumo_ctl_q_ring &ring = cq->rq;
    INT32 status = LUMO_SUCCESS;
    // Cleared before anything can fail, so a caller never sees an old event. The message length,
    // in contrast, is written only when an event is taken.
    std::memset(&e->desc, 0, sizeof e->desc);
    lumo_acquire_lock_xj(&cq->rq_lock);
    do {
        if (ring.count == 0) {
            lumo_debug(hw, 0, "Control Receive queue not initialized.\n");
            status = LUMO_ERR_AQ_EMPTY;
            break;
        }
        // Slots from next_to_clean up to the firmware's head hold events not yet taken; each call
        // takes one.
        UINT16 ntc = ring.next_to_clean;
        const UINT32 ntu = lumo_rd32(hw, ring.head) & ring.head_mask;
        // A head outside the ring names no slot of ours: nothing is taken.
        if (ntu >= ring.count) {
            lumo_debug(hw, 0, "head overrun at %d in the Control Receive Queue ring\n", static_cast<int>(ntu));
            status = LUMO_ERR_AQ_EMPTY;
            break;
        }
        if (ntu == ntc) {
            // Not a fault but the normal end of a drain loop; pending then comes out as 0.
            status = LUMO_ERR_AQ_NO_WORK;
        } else {
            const lumo_aq_desc desc = ReadDesc(ring, ntc);
            // An event marked as an error is still copied out and its slot still rearmed, so the
            // ring keeps moving and the caller can inspect the descriptor despite the error
            // status.
            if (desc.flags & LUMO_AQ_FLAG_ERR) {
                cq->rq_last_status = static_cast<lumo_admin_queue_err>(desc.retval);
                lumo_debug(hw, 0, "Control Receieve Queue Event received with error 0x%X.\n", desc.retval);
                status = LUMO_ERR_AQ_ERROR;
            }
            e->desc = desc;
            const lumo_dma_mem &buffer = ring.r[ntc];
            // Never more than the slot's own buffer holds, whatever the descriptor claims.
            const UINT64 room = std::min<UINT64>(buffer.size, e->buf_len);
            // The smallest of the three lengths wins: an event of 600 bytes in a 4096-byte slot,
            // read with a 512-byte caller buffer, yields 512. The length is set even when msg_buf
            // is null.
            e->msg_len = static_cast<UINT16>(std::min<UINT64>(desc.datalen, room));
            if (e->msg_buf != nullptr && e->msg_len != 0)
                lumo_memcpy_xj(e->msg_buf, buffer.va, e->msg_len, LUMO_DMA_TO_NONDMA);
            lumo_debug(hw, 0, "AQRX: desc and buffer:\n");
            lumo_debug_cq(hw, kTraceMask, &e->desc, e->msg_buf, e->buf_len);
            // The message has to be copied out before this point, because the same buffer is
            // offered to the firmware again. The descriptor is rewritten before the tail moves, so
            // the slot is ready when it is handed over.
            WriteDesc(ring, ntc, ArmedEvent(cq, buffer));
            lumo_wr32(hw, ring.tail, ntc);
            ring.next_to_use = static_cast<UINT16>(ntu);
            if (++ntc == cq->num_rq_entries) ntc = 0;
            ring.next_to_clean = ntc;
        }
        // Counts the events left after this one. With 32 entries, head 2 and next_to_clean 31 give
        // 32 + 2 - 31 = 3, namely slots 31, 0 and 1. Uninitialised rings and bad heads leave
        // before this, so pending keeps its old value there.
        if (pending != nullptr)
            *pending = static_cast<UINT16>((ntu < ring.next_to_clean ? ring.count : 0) + ntu - ring.next_to_clean);
    } while (false);
    lumo_release_lock_xj(&cq->rq_lock);
    return status;
}

// ---- Trace ------------------------------------------------------------------------------------------------------

void lumo_debug_cq(lumo_hw *hw, UINT64 mask, const lumo_aq_desc *desc, const void *buf, UINT16 buf_len) {
    // Cheap to call on every command: nothing is formatted unless the mask shares a bit with the
    // adapter's debug_mask.
    if ((mask & hw->debug_mask) == 0 || desc == nullptr) return;
    lumo_debug(hw, 0, "CQ CMD: opcode 0x%04X, flags 0x%04X, datalen 0x%04X, retval 0x%04X\n", desc->opcode,
               desc->flags, desc->datalen, desc->retval);
    lumo_debug(hw, 0, "\tcookie (h,l) 0x%08X 0x%08X\n", desc->cookie_high, desc->cookie_low);
    lumo_debug(hw, 0, "\tparam (0,1)  0x%08X 0x%08X\n", desc->params.generic.param0, desc->params.generic.param1);
    lumo_debug(hw, 0, "\taddr (h,l)   0x%08X 0x%08X\n", desc->params.generic.addr_high, desc->params.generic.addr_low);
    if (buf == nullptr || desc->datalen == 0) return;
    lumo_debug(hw, 0, "CQ CMD Buffer:\n");
    // The descriptor's length may exceed the memory behind buf, so the dump stops at whichever is
    // shorter.
    const UINT32 length = std::min<UINT32>(desc->datalen, buf_len);
    const auto *bytes = static_cast<const UINT8 *>(buf);
    for (UINT32 at = 0; at < length; at += 16) {
        // The format always prints 16 bytes, so a short last row is padded with zeros instead of
        // reading past the buffer: 20 bytes give a full row and one with 4 real bytes and 12
        // zeros.
        UINT8 row[16] = {};
        std::memcpy(row, bytes + at, std::min<UINT32>(16, length - at));
        lumo_debug(hw, 0, "\t0x%04X  %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X\n",
                   at, row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7], row[8], row[9], row[10],
                   row[11], row[12], row[13], row[14], row[15]);
    }
}
