// The admin queue: rings in DMA memory announced through one of three register sets, the bring-up handshake
// with the firmware, sending with polling, cleaning, and receiving firmware events.
//
// Descriptors and buffers live in DMA memory, which the process may only reach through the glue's copies
// (the kernel driver carries them out when device memory is not mapped into the process).
#include <algorithm>
#include <cstring>
#include <iterator>

#include "ostra_adminq_cmd.h"
#include "ostra_type.h"
#include "vekcodes.h"
#include "vekos.h"

namespace {

// Ring sizes and slot addresses are both computed from this size, so the layout of ostra_aq_desc
// is the layout the device sees in memory.
constexpr UINT32 kDescSize = sizeof(ostra_aq_desc);

UINT32 Lower32(UINT64 value) { return static_cast<UINT32>(value); }
// Together with Lower32 this splits a 64-bit bus address for a pair of 32-bit fields: 0x123456000
// becomes high 0x1 and low 0x23456000.
UINT32 Upper32(UINT64 value) { return static_cast<UINT32>(value >> 32); }

// The index is not checked here, so callers must keep it below the number of entries allocated.
// The result is meant for the glue's copy and fill routines, not for direct access.
void *Slot(const ostra_adminq_ring &ring, UINT32 index) {
    return static_cast<UINT8 *>(ring.desc_buf.va) + static_cast<size_t>(index) * kDescSize;
}

// Returns a snapshot. Whatever the firmware writes into the slot afterwards shows up only in a new
// read.
ostra_aq_desc ReadDesc(const ostra_adminq_ring &ring, UINT32 index) {
    ostra_aq_desc desc{};
    ostra_memcpy_xj(&desc, Slot(ring, index), kDescSize, OSTRA_DMA_TO_NONDMA);
    return desc;
}

void WriteDesc(const ostra_adminq_ring &ring, UINT32 index, ostra_aq_desc desc) {
    ostra_memcpy_xj(Slot(ring, index), &desc, kDescSize, OSTRA_NONDMA_TO_DMA);
}

// The details sit in ordinary memory beside the send ring, one per descriptor under the same
// index, so a direct pointer is fine here. Only the send ring has a cmd_buf.
ostra_asq_cmd_details *Details(const ostra_adminq_ring &ring, UINT32 index) {
    return static_cast<ostra_asq_cmd_details *>(ring.cmd_buf.va) + index;
}

// A receive slot armed for the firmware: its buffer, nothing else.
ostra_aq_desc ArmedReceiveDesc(ostra_hw *hw, const ostra_dma_mem &buffer) {
    // Starting from zero matters when a slot is reused: the flags, return value and length of the
    // previous event must not remain in it.
    ostra_aq_desc desc{};
    desc.flags = OSTRA_AQ_FLAG_BUF;
    // The flag is set only above the limit; a buffer of exactly OSTRA_AQ_LARGE_BUF bytes goes
    // without it.
    if (hw->aq.arq_buf_size > OSTRA_AQ_LARGE_BUF) desc.flags |= OSTRA_AQ_FLAG_LB;
    desc.datalen = hw->aq.arq_buf_size;
    desc.params.external.addr_high = Upper32(buffer.pa);
    desc.params.external.addr_low = Lower32(buffer.pa);
    return desc;
}

// A register set written to zero: head, tail, length, base low and high.
void ZeroRegisters(ostra_hw *hw, const ostra_adminq_ring &ring) {
    wr32(hw, ring.head, 0);
    wr32(hw, ring.tail, 0);
    wr32(hw, ring.len, 0);
    wr32(hw, ring.bal, 0);
    wr32(hw, ring.bah, 0);
}

// A register set parked: length, tail and head 0 (the firmware stops looking), bases kept.
void ParkRegisters(ostra_hw *hw, const ostra_adminq_ring &ring) {
    wr32(hw, ring.len, 0);
    wr32(hw, ring.tail, 0);
    wr32(hw, ring.head, 0);
}

bool IsPreproduction(UINT16 device_id) {
    return std::find(std::begin(OSTRA_PREPRODUCTION_DEVICE_IDS), std::end(OSTRA_PREPRODUCTION_DEVICE_IDS),
                     device_id) != std::end(OSTRA_PREPRODUCTION_DEVICE_IDS);
}

// A shadow-RAM word for the version fields: one that cannot be read counts as 0.
UINT16 VersionWord(ostra_hw *hw, UINT32 offset) {
    UINT16 word = 0;
    // The offset is 32 bits wide because callers add to a pointer word read from the image. A
    // pointer of 0xFFFF plus 1 gives 0x10000, which the cast would turn into word 0, so it is
    // rejected before the read.
    if (offset > 0xFFFF || ostra_read_nvm_word(hw, static_cast<UINT16>(offset), &word) != OSTRA_SUCCESS) return 0;
    return word;
}

}  // namespace

// ---- Register sets --------------------------------------------------------------------------------------------

void ostra_adminq_init_regs(ostra_hw *hw) {
    // A virtual function gets its own set whatever aq_dbg_ena says; the flag only chooses between
    // the tools set and the PF set on the other MAC types.
    const ostra_aq_register_set &set = (hw->mac.type == OSTRA_MAC_VF || hw->mac.type == OSTRA_MAC_M503_VF)
                                           ? OSTRA_AQ_REGS_VF
                                           : hw->aq_dbg_ena ? OSTRA_AQ_REGS_TOOLS : OSTRA_AQ_REGS_PF;
    // Only register offsets are stored and the device is not touched. All later register access
    // goes through these fields, so this has to run before either ring is configured.
    hw->aq.asq.head = set.asq_head;
    hw->aq.asq.tail = set.asq_tail;
    hw->aq.asq.len = set.asq_len;
    hw->aq.asq.bal = set.asq_bal;
    hw->aq.asq.bah = set.asq_bah;
    hw->aq.arq.head = set.arq_head;
    hw->aq.arq.tail = set.arq_tail;
    hw->aq.arq.len = set.arq_len;
    hw->aq.arq.bal = set.arq_bal;
    hw->aq.arq.bah = set.arq_bah;
}

// ---- Ring memory -------------------------------------------------------------------------------------------------

INT32 ostra_alloc_adminq_asq_ring(ostra_hw *hw) {
    // Allocates the descriptors first, then the array of command details. On failure nothing stays
    // allocated, which is why ostra_init_asq can return at once without freeing.
    INT32 status = ostra_allocate_dma_mem(hw, &hw->aq.asq.desc_buf, ostra_mem_atq_ring,
                                          static_cast<UINT64>(hw->aq.num_asq_entries) * kDescSize,
                                          OSTRA_AQ_RING_ALIGNMENT);
    if (status != OSTRA_SUCCESS) return status;
    status = ostra_allocate_virt_mem(hw, &hw->aq.asq.cmd_buf,
                                     hw->aq.num_asq_entries * static_cast<UINT32>(sizeof(ostra_asq_cmd_details)));
    if (status != OSTRA_SUCCESS) ostra_free_dma_mem(hw, &hw->aq.asq.desc_buf);
    return status;
}

// The receive ring carries no command details, so the descriptor memory is its only allocation
// here.
INT32 ostra_alloc_adminq_arq_ring(ostra_hw *hw) {
    return ostra_allocate_dma_mem(hw, &hw->aq.arq.desc_buf, ostra_mem_arq_ring,
                                  static_cast<UINT64>(hw->aq.num_arq_entries) * kDescSize, OSTRA_AQ_RING_ALIGNMENT);
}

// Call this only once the registers no longer point at the ring, since the device reads and writes
// the descriptor memory on its own.
void ostra_free_adminq_asq(ostra_hw *hw) {
    ostra_free_virt_mem(hw, &hw->aq.asq.cmd_buf);
    ostra_free_dma_mem(hw, &hw->aq.asq.desc_buf);
}

void ostra_free_adminq_arq(ostra_hw *hw) { ostra_free_dma_mem(hw, &hw->aq.arq.desc_buf); }

// On failure this releases its own buffers and table, leaving the caller only the descriptor ring
// to free. That ring must already exist, because the loop writes a descriptor into each slot.
INT32 ostra_alloc_arq_bufs(ostra_hw *hw) {
    ostra_adminq_ring &ring = hw->aq.arq;
    INT32 status = ostra_allocate_virt_mem(hw, &ring.dma_head,
                                           hw->aq.num_arq_entries * static_cast<UINT32>(sizeof(ostra_dma_mem)));
    if (status != OSTRA_SUCCESS) return status;
    // arq_bi is a typed view of the table owned by dma_head. It is never freed itself, only reset
    // to null when the table goes.
    ring.r.arq_bi = static_cast<ostra_dma_mem *>(ring.dma_head.va);
    for (UINT32 i = 0; i < hw->aq.num_arq_entries; ++i) {
        status = ostra_allocate_dma_mem(hw, &ring.r.arq_bi[i], ostra_mem_arq_buf, hw->aq.arq_buf_size,
                                        OSTRA_AQ_BUFFER_ALIGNMENT);
        // Here i names the slot that failed, and the loop steps back before it frees: a failure at
        // slot 3 frees 2, 1 and 0, a failure at slot 0 frees none.
        if (status != OSTRA_SUCCESS) {
            while (i-- > 0) ostra_free_dma_mem(hw, &ring.r.arq_bi[i]);
            ostra_free_virt_mem(hw, &ring.dma_head);
            ring.r.arq_bi = nullptr;
            return status;
        }
        // Each slot is given to the firmware as soon as its buffer exists.
        WriteDesc(ring, i, ArmedReceiveDesc(hw, ring.r.arq_bi[i]));
    }
    return OSTRA_SUCCESS;
}

// Works like the receive side, except that no descriptors are written: ostra_asq_send_command_sc
// puts the buffer address into a slot when a command needs it.
INT32 ostra_alloc_asq_bufs(ostra_hw *hw) {
    ostra_adminq_ring &ring = hw->aq.asq;
    INT32 status = ostra_allocate_virt_mem(hw, &ring.dma_head,
                                           hw->aq.num_asq_entries * static_cast<UINT32>(sizeof(ostra_dma_mem)));
    if (status != OSTRA_SUCCESS) return status;
    ring.r.asq_bi = static_cast<ostra_dma_mem *>(ring.dma_head.va);
    for (UINT32 i = 0; i < hw->aq.num_asq_entries; ++i) {
        status = ostra_allocate_dma_mem(hw, &ring.r.asq_bi[i], ostra_mem_asq_buf, hw->aq.asq_buf_size,
                                        OSTRA_AQ_BUFFER_ALIGNMENT);
        if (status != OSTRA_SUCCESS) {
            while (i-- > 0) ostra_free_dma_mem(hw, &ring.r.asq_bi[i]);
            ostra_free_virt_mem(hw, &ring.dma_head);
            ring.r.asq_bi = nullptr;
            return status;
        }
    }
    return OSTRA_SUCCESS;
}

// The loop runs over num_arq_entries, so that value must not change between allocating and freeing
// the buffers.
void ostra_free_arq_bufs(ostra_hw *hw) {
    ostra_adminq_ring &ring = hw->aq.arq;
    if (ring.r.arq_bi != nullptr) {
        for (UINT32 i = 0; i < hw->aq.num_arq_entries; ++i) ostra_free_dma_mem(hw, &ring.r.arq_bi[i]);
    }
    ostra_free_virt_mem(hw, &ring.dma_head);
    // With the pointer cleared, a repeated call skips the loop instead of reading a table that has
    // gone.
    ring.r.arq_bi = nullptr;
}

void ostra_free_asq_bufs(ostra_hw *hw) {
    ostra_adminq_ring &ring = hw->aq.asq;
    if (ring.r.asq_bi != nullptr) {
        for (UINT32 i = 0; i < hw->aq.num_asq_entries; ++i) {
            // A physical address of 0 marks an entry without a buffer, which is passed over.
            if (ring.r.asq_bi[i].pa != 0) ostra_free_dma_mem(hw, &ring.r.asq_bi[i]);
        }
    }
    ostra_free_virt_mem(hw, &ring.dma_head);
    ring.r.asq_bi = nullptr;
}

// ---- Registers of a ring ---------------------------------------------------------------------------------------

INT32 ostra_config_asq_regs(ostra_hw *hw) {
    const ostra_adminq_ring &ring = hw->aq.asq;
    wr32(hw, ring.head, 0);
    wr32(hw, ring.tail, 0);
    // The length register carries the entry count and the enable bit in one word, so writing 0 to
    // it elsewhere also switches the ring off.
    wr32(hw, ring.len, hw->aq.num_asq_entries | OSTRA_AQ_LEN_ENABLE);
    wr32(hw, ring.bal, Lower32(ring.desc_buf.pa));
    wr32(hw, ring.bah, Upper32(ring.desc_buf.pa));
    // Reading the base back shows whether the writes reached the device. A device that answers all
    // ones fails here, before any command is tried.
    if (rd32(hw, ring.bal) != Lower32(ring.desc_buf.pa)) return OSTRA_ERR_ADMIN_QUEUE_ERROR;
    return OSTRA_SUCCESS;
}

INT32 ostra_config_arq_regs(ostra_hw *hw) {
    const ostra_adminq_ring &ring = hw->aq.arq;
    wr32(hw, ring.head, 0);
    wr32(hw, ring.tail, 0);
    wr32(hw, ring.len, hw->aq.num_arq_entries | OSTRA_AQ_LEN_ENABLE);
    wr32(hw, ring.bal, Lower32(ring.desc_buf.pa));
    wr32(hw, ring.bah, Upper32(ring.desc_buf.pa));
    // Every slot goes to the firmware.
    wr32(hw, ring.tail, hw->aq.num_arq_entries - 1u);
    // The same read-back test as for the send ring; only the low half of the base is compared.
    if (rd32(hw, ring.bal) != Lower32(ring.desc_buf.pa)) return OSTRA_ERR_ADMIN_QUEUE_ERROR;
    return OSTRA_SUCCESS;
}

// ---- Ring bring-up and tear-down ---------------------------------------------------------------------------------

INT32 ostra_init_asq(ostra_hw *hw) {
    ostra_adminq_ring &ring = hw->aq.asq;
    // A count above 0 marks a live ring. A second initialisation would lose track of the memory
    // the device is using, so it is refused.
    if (ring.count > 0) return OSTRA_ERR_NOT_READY;
    if (hw->aq.num_asq_entries == 0 || hw->aq.asq_buf_size == 0) return OSTRA_ERR_CONFIG;
    // The software positions start at 0 to match the head and tail that ostra_config_asq_regs
    // writes.
    ring.next_to_use = 0;
    ring.next_to_clean = 0;
    INT32 status = ostra_alloc_adminq_asq_ring(hw);
    if (status != OSTRA_SUCCESS) return status;
    status = ostra_alloc_asq_bufs(hw);
    // The buffer routine has already undone its own part, so only the descriptor ring and the
    // details are left to free.
    if (status != OSTRA_SUCCESS) {
        ostra_free_adminq_asq(hw);
        return status;
    }
    status = ostra_config_asq_regs(hw);
    if (status != OSTRA_SUCCESS) {
        // The firmware must stop seeing the ring before its memory goes back.
        ZeroRegisters(hw, ring);
        ostra_free_asq_bufs(hw);
        ostra_free_adminq_asq(hw);
        return status;
    }
    // Set last, because sending, cleaning and shutdown all take a non-zero count to mean that the
    // memory and registers are ready.
    ring.count = hw->aq.num_asq_entries;
    return OSTRA_SUCCESS;
}

// Follows the same steps as ostra_init_asq. The receive slots are armed while the buffers are
// allocated, so they are ready before the tail write hands them over.
INT32 ostra_init_arq(ostra_hw *hw) {
    ostra_adminq_ring &ring = hw->aq.arq;
    if (ring.count > 0) return OSTRA_ERR_NOT_READY;
    if (hw->aq.num_arq_entries == 0 || hw->aq.arq_buf_size == 0) return OSTRA_ERR_CONFIG;
    ring.next_to_use = 0;
    ring.next_to_clean = 0;
    INT32 status = ostra_alloc_adminq_arq_ring(hw);
    if (status != OSTRA_SUCCESS) return status;
    status = ostra_alloc_arq_bufs(hw);
    if (status != OSTRA_SUCCESS) {
        ostra_free_adminq_arq(hw);
        return status;
    }
    status = ostra_config_arq_regs(hw);
    if (status != OSTRA_SUCCESS) {
        // As on the send side, the registers let go of the ring before its memory is freed.
        ZeroRegisters(hw, ring);
        ostra_free_arq_bufs(hw);
        ostra_free_adminq_arq(hw);
        return status;
    }
    ring.count = hw->aq.num_arq_entries;
    return OSTRA_SUCCESS;
}

// Stops the ring under the lock, so it cannot overlap a command being sent. A ring that was never
// started, or is already down, gives OSTRA_ERR_NOT_READY and is left alone.
INT32 ostra_shutdown_asq(ostra_hw *hw) {
    ostra_adminq_ring &ring = hw->aq.asq;
    ostra_acquire_spinlock_xj(&hw->aq.asq_spinlock);
    if (ring.count == 0) {
        ostra_release_spinlock_xj(&hw->aq.asq_spinlock);
        return OSTRA_ERR_NOT_READY;
    }
    // The PF set is cleared; the tools set keeps its bases but no longer points the firmware at the ring.
    if (!hw->aq_dbg_ena) ZeroRegisters(hw, ring);
    else ParkRegisters(hw, ring);
    // Cleared before the lock is released: a sender waiting for the lock then finds 0 and returns
    // OSTRA_ERR_QUEUE_EMPTY instead of touching freed memory.
    ring.count = 0;
    ostra_free_asq_bufs(hw);
    ostra_free_adminq_asq(hw);
    ostra_release_spinlock_xj(&hw->aq.asq_spinlock);
    return OSTRA_SUCCESS;
}

INT32 ostra_shutdown_arq(ostra_hw *hw) {
    ostra_adminq_ring &ring = hw->aq.arq;
    ostra_acquire_spinlock_xj(&hw->aq.arq_spinlock);
    if (ring.count == 0) {
        ostra_release_spinlock_xj(&hw->aq.arq_spinlock);
        return OSTRA_ERR_NOT_READY;
    }
    if (!hw->aq_dbg_ena) ZeroRegisters(hw, ring);
    else ParkRegisters(hw, ring);
    // A reader waiting in ostra_clean_arq_element sees the 0 once it gets the lock, and leaves
    // before it touches a slot.
    ring.count = 0;
    ostra_free_arq_bufs(hw);
    ostra_free_adminq_arq(hw);
    ostra_release_spinlock_xj(&hw->aq.arq_spinlock);
    return OSTRA_SUCCESS;
}

// ---- The queue as a whole ----------------------------------------------------------------------------------------

INT32 ostra_init_adminq(ostra_hw *hw) {
    // The caller must have set the four entry counts and buffer sizes beforehand; a zero in any of
    // them is refused before anything is created, so there is nothing to undo.
    ostra_adminq_info &aq = hw->aq;
    if (aq.num_arq_entries == 0 || aq.num_asq_entries == 0 || aq.arq_buf_size == 0 || aq.asq_buf_size == 0)
        return OSTRA_ERR_CONFIG;
    // The locks come before the rings because the shutdown calls on the error path already take
    // them.
    ostra_init_spinlock_xj(&aq.asq_spinlock);
    ostra_init_spinlock_xj(&aq.arq_spinlock);
    ostra_adminq_init_regs(hw);
    // The value counts polling rounds with a 1 ms delay each, as used in
    // ostra_asq_send_command_sc.
    aq.asq_cmd_timeout = IsPreproduction(hw->device_id) ? OSTRA_ASQ_CMD_TIMEOUT_PREPRODUCTION : OSTRA_ASQ_CMD_TIMEOUT;

    INT32 status = ostra_init_asq(hw);
    if (status != OSTRA_SUCCESS) goto destroy_locks;
    status = ostra_init_arq(hw);
    if (status != OSTRA_SUCCESS) goto shutdown_asq;

    {
        // A time-out is followed by a pause and fresh ring registers only when another attempt follows.
        for (UINT32 attempt = 1;; ++attempt) {
            // The first command over the new rings, so it also proves that the firmware answers.
            // Only a time-out is tried again; success or any other error leaves the loop at once.
            status = ostra_aq_get_firmware_version(hw, &aq.fw_maj_ver, &aq.fw_min_ver, &aq.fw_build, &aq.api_maj_ver,
                                                   &aq.api_min_ver, nullptr);
            if (status != OSTRA_ERR_ADMIN_QUEUE_TIMEOUT || attempt == OSTRA_AQ_HANDSHAKE_ATTEMPTS) break;
            ostra_msec_delay(100);
            ostra_resume_aq(hw);
        }
        if (status != OSTRA_SUCCESS) goto shutdown_arq;

        // Version words of the image; a word that cannot be read counts as 0.
        hw->nvm.version = VersionWord(hw, OSTRA_SR_NVM_DEV_STARTER_VERSION);
        // Two 16-bit words make one value: a high word of 0x8000 and a low word of 0x1234 give
        // 0x80001234.
        hw->nvm.eetrack = static_cast<UINT32>(VersionWord(hw, OSTRA_SR_NVM_EETRACK_HI)) << 16 |
                          VersionWord(hw, OSTRA_SR_NVM_EETRACK_LO);
        // This word is an offset into the image. It is kept in 32 bits so that the additions below
        // cannot wrap before VersionWord checks them.
        const UINT32 oem = VersionWord(hw, OSTRA_SR_NVM_OEM_VERSION_PTR);
        hw->nvm.oem_ver = static_cast<UINT32>(VersionWord(hw, oem + OSTRA_NVM_OEM_VER_OFF)) << 16 |
                          VersionWord(hw, oem + OSTRA_NVM_OEM_VER_OFF + 1);

        // A newer major API version stops the bring-up unless xj_force_init is set. The version
        // fields are already filled in by then, so a caller can still report them after the
        // refusal.
        if (aq.api_maj_ver > 1 && !hw->xj_force_init) {
            status = OSTRA_ERR_FIRMWARE_API_VERSION;
            goto shutdown_arq;
        }
    }

    // An earlier owner may have left the NVM lock held.
    ostra_aq_release_resource(hw, OSTRA_NVM_RESOURCE_ID, 0, nullptr);
    hw->nvm_release_on_done = FALSE;
    hw->nvmupd_state = OSTRA_NVMUPD_STATE_INIT;
    return OSTRA_SUCCESS;

// The labels fall through and undo the steps in reverse order. A failed ostra_init_arq enters at
// shutdown_asq, as its own ring is already cleaned up.
shutdown_arq:
    ostra_shutdown_arq(hw);
shutdown_asq:
    ostra_shutdown_asq(hw);
destroy_locks:
    ostra_destroy_spinlock_xj(&aq.asq_spinlock);
    ostra_destroy_spinlock_xj(&aq.arq_spinlock);
    return status;
}

INT32 ostra_shutdown_adminq(ostra_hw *hw) {
    // The firmware is told first, while the send ring still works. With the tools register set, or
    // when the queue no longer responds, the message is left out.
    if (!hw->aq_dbg_ena && ostra_check_asq_alive(hw)) ostra_aq_queue_shutdown(hw, TRUE);
    ostra_shutdown_asq(hw);
    ostra_shutdown_arq(hw);
    // Both shutdown routines take these locks, so they can only be destroyed after them.
    ostra_destroy_spinlock_xj(&hw->aq.asq_spinlock);
    ostra_destroy_spinlock_xj(&hw->aq.arq_spinlock);
    if (hw->nvm_buff.va != nullptr) ostra_free_virt_mem(hw, &hw->nvm_buff);
    return OSTRA_SUCCESS;
}

// Starts both rings again from slot 0 on the memory they already have. Buffers and counts are
// kept, and commands still outstanding on the send ring are forgotten.
void ostra_resume_aq(ostra_hw *hw) {
    hw->aq.asq.next_to_use = 0;
    hw->aq.asq.next_to_clean = 0;
    ostra_config_asq_regs(hw);
    hw->aq.arq.next_to_use = 0;
    hw->aq.arq.next_to_clean = 0;
    ostra_config_arq_regs(hw);
}

// Clears only the two length registers and with them the enable bits. Memory, counts and positions
// stay as they are, so this does not replace a shutdown.
void ostra_idle_aq(ostra_hw *hw) {
    wr32(hw, hw->aq.asq.len, 0);
    wr32(hw, hw->aq.arq.len, 0);
    ostra_msec_delay(2);
}

// ---- Sending -------------------------------------------------------------------------------------------------------

void ostra_fill_default_direct_cmd_desc(ostra_aq_desc *desc, UINT16 opcode) {
    // Clearing the whole descriptor means a caller sets only the fields its command needs; the
    // rest go out as 0.
    std::memset(desc, 0, sizeof *desc);
    desc->opcode = opcode;
    desc->flags = OSTRA_AQ_FLAG_SI;
}

// True when the firmware's head has caught up with next_to_use, meaning that everything queued so
// far is consumed, not just one particular command.
BOOLEAN ostra_asq_done(ostra_hw *hw) { return rd32(hw, hw->aq.asq.head) == hw->aq.asq.next_to_use; }

// Walks from next_to_clean up to the firmware's head, runs the callbacks of finished commands,
// wipes their slots and returns the number of free ones. ostra_asq_send_command_sc calls it with
// asq_spinlock held, so a callback must not send on this queue itself.
UINT16 ostra_clean_asq(ostra_hw *hw) {
    ostra_adminq_ring &ring = hw->aq.asq;
    UINT16 ntc = ring.next_to_clean;
    for (;;) {
        // Read anew on each round, so commands that finish during the cleaning are picked up too.
        const UINT32 head = rd32(hw, ring.head);
        // A head outside the ring (a device that answers all ones) never reaches a slot.
        if (head == ntc || head >= ring.count) break;
        ostra_debug(hw, OSTRA_DEBUG_AQ_MESSAGE, "ntc %d head %d.\n", ntc, static_cast<int>(head));
        ostra_asq_cmd_details *details = Details(ring, ntc);
        // The callback gets a copy of the descriptor as it now stands in the ring, taken before
        // the slot is wiped.
        if (details->callback != nullptr) {
            ostra_aq_desc copy = ReadDesc(ring, ntc);
            details->callback(hw, &copy);
        }
        ostra_memset_xj(Slot(ring, ntc), 0, kDescSize, OSTRA_DMA_MEM);
        // Wiping the details removes the callback pointer, so it cannot fire again when the slot
        // is reused.
        std::memset(details, 0, sizeof *details);
        if (++ntc == ring.count) ntc = 0;
    }
    ring.next_to_clean = ntc;
    // One slot always stays unused, since a full ring would otherwise look like an empty one. With
    // 32 entries, clean 5 and use 5 give 32+5-5-1 = 31 free; clean 10 and use 3 give 10-3-1 = 6;
    // clean 10 and use 9 give 0, a full ring.
    return static_cast<UINT16>((ring.next_to_clean > ring.next_to_use ? 0 : ring.count) + ring.next_to_clean -
                               ring.next_to_use - 1);
}

namespace {
// The commands that change the NVM or an external PHY's firmware: erase, update, configuration write and the PHY
// firmware upload. They are refused on an adapter opened with its NVM read-only, before the queue is touched.
bool RefusedOnReadOnlyNvm(ostra_hw *hw, const ostra_aq_desc *desc) {
    // Without a descriptor there is no opcode to judge, so nothing is refused here.
    if (desc == nullptr) return false;
    switch (desc->opcode) {
    case ostra_aqc_opc_nvm_erase:
    case ostra_aqc_opc_nvm_update:
    case ostra_aqc_opc_nvm_config_write:
    case ostra_aqc_opc_upload_ext_phy_fm:
        return _VekNvmWriteRefused(static_cast<VEK_ADAPTER_HANDLE>(hw->back), "Admin queue NVM command");
    default:
        return false;
    }
}
}  // namespace

INT32 ostra_asq_send_command(ostra_hw *hw, ostra_aq_desc *desc, void *buff, UINT16 buff_size,
                             ostra_asq_cmd_details *cmd_details) {
    // Tested before the choice of path, so the rule also covers commands carried by the operating
    // system's driver.
    if (RefusedOnReadOnlyNvm(hw, desc)) return OSTRA_ERR_NVM;
    // Driverless, the operating system's driver owns the queue and carries the command; the details have no use.
    if (Global_XjDriverLessMode) {
        UINT16 length = buff_size;
        const VEK_STATUS status = _VekOstraBaseDriverExecuteAqCommand(static_cast<VEK_ADAPTER_HANDLE>(hw->back), desc,
                                                                      static_cast<UINT8 *>(buff), &length, TRUE);
        // The firmware's answer code, as a command on the ring leaves it.
        hw->aq.asq_last_status =
            static_cast<ostra_admin_queue_err>(status == VEK_ADMIN_QUEUE_COMMAND_FAILED ? desc->retval & 0xFF : 0);
        // Every failure becomes the same error. The firmware's own code, if it gave one, is the
        // low byte in asq_last_status; for other failures that field is 0.
        return status == VEK_SUCCESS ? OSTRA_SUCCESS : OSTRA_ERR_ADMIN_QUEUE_ERROR;
    }
    return ostra_asq_send_command_sc(hw, desc, buff, buff_size, cmd_details);
}

INT32 ostra_asq_send_command_sc(ostra_hw *hw, ostra_aq_desc *desc, void *buff, UINT16 buff_size,
                                ostra_asq_cmd_details *cmd_details) {
    // Repeated here because this function can also be called directly, without
    // ostra_asq_send_command.
    if (RefusedOnReadOnlyNvm(hw, desc)) return OSTRA_ERR_NVM;
    ostra_adminq_info &aq = hw->aq;
    ostra_adminq_ring &ring = aq.asq;
    // These are declared up front because C++ does not let the jumps to unlock pass over an
    // initialisation in the same scope.
    INT32 status = OSTRA_SUCCESS;
    bool completed = false;
    ostra_aq_desc on_ring{};
    ostra_asq_cmd_details *details = nullptr;

    ostra_acquire_spinlock_xj(&aq.asq_spinlock);
    aq.asq_last_status = OSTRA_AQ_RC_OK;

    if (ring.count == 0) {
        ostra_debug(hw, OSTRA_DEBUG_AQ_MESSAGE, "AQTX: Admin queue not initialized.\n");
        status = OSTRA_ERR_QUEUE_EMPTY;
        goto unlock;
    }
    {
        const UINT32 head = rd32(hw, ring.head);
        // Catches a device that answers all ones: 0xFFFFFFFF is beyond any ring size, and the
        // command is refused before a slot is used.
        if (head >= aq.num_asq_entries) {
            ostra_debug(hw, OSTRA_DEBUG_AQ_MESSAGE, "AQTX: head overrun at %d\n", static_cast<int>(head));
            status = OSTRA_ERR_QUEUE_EMPTY;
            goto unlock;
        }
    }

    details = Details(ring, ring.next_to_use);
    if (cmd_details != nullptr) {
        *details = *cmd_details;
        // A cookie of 0 means none was given, and the cookie already in the caller's descriptor is
        // kept.
        if (details->cookie != 0) {
            desc->cookie_high = Upper32(details->cookie);
            desc->cookie_low = Lower32(details->cookie);
        }
    } else {
        std::memset(details, 0, sizeof *details);
    }
    // Flags are removed first and added second, so a bit named in both masks ends up set. The
    // caller's own descriptor is changed.
    desc->flags = static_cast<UINT16>(desc->flags & ~details->flags_dis);
    desc->flags = static_cast<UINT16>(desc->flags | details->flags_ena);

    if (buff_size > aq.asq_buf_size) {
        ostra_debug(hw, OSTRA_DEBUG_AQ_MESSAGE, "AQTX: Invalid buffer size: %d.\n", buff_size);
        status = OSTRA_ERR_INVALID_SIZE;
        goto unlock;
    }
    // A postponed command is not announced to the firmware, so waiting for its answer would only
    // run into the time-out. It therefore has to be asynchronous as well.
    if (details->postpone && !details->async) {
        ostra_debug(hw, OSTRA_DEBUG_AQ_MESSAGE, "AQTX: Async flag not set along with postpone flag");
        status = OSTRA_ERR_PARAM;
        goto unlock;
    }
    // Cleaning here makes room from commands finished earlier and runs their callbacks, so no
    // separate cleaning pass is needed between sends.
    if (ostra_clean_asq(hw) == 0) {
        ostra_debug(hw, OSTRA_DEBUG_AQ_MESSAGE, "AQTX: Error queue is full.\n");
        status = OSTRA_ERR_ADMIN_QUEUE_FULL;
        goto unlock;
    }

    // The length and buffer address go into this copy, so the caller's descriptor does not pick up
    // the ring's DMA address unless an answer is read back.
    on_ring = *desc;
    if (buff != nullptr) {
        // The device never sees the caller's memory: the data goes through the slot's own DMA
        // buffer. The size check above keeps this copy within it.
        const ostra_dma_mem &buffer = ring.r.asq_bi[ring.next_to_use];
        ostra_memcpy_xj(buffer.va, buff, buff_size, OSTRA_NONDMA_TO_DMA);
        on_ring.datalen = buff_size;
        on_ring.params.external.addr_high = Upper32(buffer.pa);
        on_ring.params.external.addr_low = Lower32(buffer.pa);
    }
    WriteDesc(ring, ring.next_to_use, on_ring);

    ostra_debug(hw, OSTRA_DEBUG_AQ_MESSAGE, "AQTX: desc and buffer:\n");
    ostra_debug_aq(hw, OSTRA_DEBUG_AQ_COMMAND, &on_ring, buff, buff_size);
    if (hw->mac.is_fpga) ostra_msec_delay(10);

    {
        // Remembered because next_to_use moves on before the answer is read from this slot.
        const UINT16 sent = ring.next_to_use;
        if (++ring.next_to_use == ring.count) ring.next_to_use = 0;
        // Writing the tail hands the command over, so it must come after the descriptor and buffer
        // are in place. A postponed command waits in its slot until a later one moves the tail
        // past both.
        if (!details->postpone) wr32(hw, ring.tail, ring.next_to_use);

        if (!details->async && !details->postpone) {
            UINT32 polls = 0;
            // The head is tested before each delay, so a quick answer costs no wait. The limit is
            // asq_cmd_timeout rounds of about 1 ms.
            do {
                if (ostra_asq_done(hw)) break;
                ostra_msec_delay(1);
                ++polls;
            } while (polls < aq.asq_cmd_timeout);
        }

        // Tested once more after the loop to catch an answer that came during the last delay. An
        // asynchronous command gets just this one look; if it is not finished, the call returns
        // success and ostra_clean_asq deals with the slot later.
        if (ostra_asq_done(hw)) {
            completed = true;
            *desc = ReadDesc(ring, sent);
            if (buff != nullptr) ostra_memcpy_xj(buff, ring.r.asq_bi[sent].va, buff_size, OSTRA_DMA_TO_NONDMA);
            const UINT16 retval = desc->retval;
            // Only the low byte is the firmware's answer code, so 0x0005 is error 5 while 0x0100
            // counts as success.
            if ((retval & 0xFF) != 0) {
                ostra_debug(hw, OSTRA_DEBUG_AQ_MESSAGE, "AQTX: Command completed with error 0x%X.\n", retval);
                status = OSTRA_ERR_ADMIN_QUEUE_ERROR;
            }
            aq.asq_last_status = static_cast<ostra_admin_queue_err>(retval & 0xFF);
        }

        ostra_debug(hw, OSTRA_DEBUG_AQ_MESSAGE, "AQTX: desc and buffer writeback:\n");
        ostra_debug_aq(hw, OSTRA_DEBUG_AQ_COMMAND, desc, buff, buff_size);

        // The caller's write-back copy holds the firmware's answer if there is one, otherwise the
        // descriptor as it was sent.
        if (details->wb_desc != nullptr) *details->wb_desc = completed ? ReadDesc(ring, sent) : on_ring;
    }

    // The slot is not taken back after a time-out, because the firmware may still be working on
    // it. next_to_use stays advanced until cleaning passes the slot or ostra_resume_aq resets the
    // ring.
    if (!completed && !details->async && !details->postpone) {
        ostra_debug(hw, OSTRA_DEBUG_AQ_MESSAGE, "AQTX: Writeback timeout.\n");
        status = OSTRA_ERR_ADMIN_QUEUE_TIMEOUT;
    }

unlock:
    ostra_release_spinlock_xj(&aq.asq_spinlock);
    return status;
}

// ---- Receiving -----------------------------------------------------------------------------------------------------

INT32 ostra_clean_arq_element(ostra_hw *hw, ostra_arq_event_info *e, UINT16 *pending) {
    ostra_adminq_info &aq = hw->aq;
    ostra_adminq_ring &ring = aq.arq;
    INT32 status = OSTRA_SUCCESS;
    UINT16 ntc = ring.next_to_clean;

    // Cleared first, so that a call that ends early does not leave the previous event's descriptor
    // with the caller.
    std::memset(&e->desc, 0, sizeof e->desc);
    ostra_acquire_spinlock_xj(&aq.arq_spinlock);

    if (ring.count == 0) {
        ostra_debug(hw, OSTRA_DEBUG_AQ_MESSAGE, "AQRX: Admin queue not initialized.\n");
        status = OSTRA_ERR_QUEUE_EMPTY;
        goto unlock;
    }
    {
        // The register may hold more than the position, so it is masked before it is compared with
        // a slot index.
        const UINT32 head = rd32(hw, ring.head) & OSTRA_ARQ_HEAD_MASK;
        if (head == ntc) {
            status = OSTRA_ERR_ADMIN_QUEUE_NO_WORK;
            if (pending != nullptr) *pending = 0;
            goto unlock;
        }
        // A head outside the ring names no slot of ours.
        if (head >= ring.count) {
            ostra_debug(hw, OSTRA_DEBUG_AQ_MESSAGE, "AQRX: head overrun at %d\n", static_cast<int>(head));
            status = OSTRA_ERR_QUEUE_EMPTY;
            goto unlock;
        }
        const UINT16 ntu = static_cast<UINT16>(head);

        const ostra_aq_desc desc = ReadDesc(ring, ntc);
        // An event marked as an error is still copied out and its slot still armed again;
        // otherwise the ring would stall at it. Only the returned status differs.
        if (desc.flags & OSTRA_AQ_FLAG_ERR) {
            aq.arq_last_status = static_cast<ostra_admin_queue_err>(desc.retval);
            ostra_debug(hw, OSTRA_DEBUG_AQ_MESSAGE, "AQRX: Event received with error 0x%X.\n", desc.retval);
            status = OSTRA_ERR_ADMIN_QUEUE_ERROR;
        }
        e->desc = desc;
        const ostra_dma_mem &buffer = ring.r.arq_bi[ntc];
        // Never more than the slot's own buffer holds, whatever the descriptor claims.
        const UINT64 room = std::min<UINT64>(buffer.size, e->buf_len);
        // The smallest of three sizes wins: a 4096-byte event in a 4096-byte slot with a caller's
        // buffer of 512 copies 512 bytes. desc.datalen keeps the full length, so a caller can tell
        // that the message was cut.
        e->msg_len = static_cast<UINT16>(std::min<UINT64>(desc.datalen, room));
        if (e->msg_buf != nullptr && e->msg_len != 0)
            ostra_memcpy_xj(e->msg_buf, buffer.va, e->msg_len, OSTRA_DMA_TO_NONDMA);

        ostra_debug(hw, OSTRA_DEBUG_AQ_MESSAGE, "AQRX: desc and buffer:\n");
        ostra_debug_aq(hw, OSTRA_DEBUG_AQ_COMMAND, &e->desc, e->msg_buf, e->buf_len);

        // Arming comes after the copy, because from the tail write on the firmware may fill this
        // buffer again.
        WriteDesc(ring, ntc, ArmedReceiveDesc(hw, buffer));
        // The tail gets the index of the slot just emptied, before ntc moves on. With 32 entries
        // it starts at 31, and the first event, from slot 0, moves it to 0.
        wr32(hw, ring.tail, ntc);
        if (++ntc == aq.num_arq_entries) ntc = 0;
        ring.next_to_clean = ntc;
        ring.next_to_use = ntu;
        // Counts the events left after this one. With 32 entries, a new ntc of 30 and a head of 2
        // give 32+2-30 = 4; equal positions give 0.
        if (pending != nullptr)
            *pending = static_cast<UINT16>((ntc > ntu ? ring.count : 0) + ntu - ntc);
    }

unlock:
    ostra_release_spinlock_xj(&aq.arq_spinlock);
    return status;
}
