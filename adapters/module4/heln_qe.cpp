// Adapter module 4: the queue engine of a port. The software creates its queues by posting work requests to a
// control queue pair in host memory: the control completion queue, the event queue, the NIC completion queue and
// the NIC queue pair; completions of control and packet work are polled here.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "heln.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

// Every ring and context record allocated through AllocateDma starts on this boundary.
constexpr UINT32 kAlignment = 4096;
// The same top bit marks a written entry in the event ring, the control completion ring and the
// NIC completion ring. An entry with the bit clear is treated as empty.
constexpr UINT32 kValid = 0x80000000u;
constexpr UINT32 kControlCqeBytes = sizeof(heln_toe_cqe);
// The slot size of the NIC completion ring for sends and receives alike. NicCqeWord copies a
// heln_rq_cqe from slots of this size, so the two entry types have to agree in size.
constexpr UINT32 kNicCqeBytes = sizeof(heln_sq_cqe);
constexpr UINT32 kCeqRingBytes = HELN_CEQ_ENTRIES * sizeof(heln_ceq_entry);
constexpr UINT32 kWqRingBytes = HELN_WQ_ENTRIES * HELN_WQE_BYTES;
constexpr UINT32 kCqpRingBytes = HELN_CQP_ENTRIES * HELN_WQE_BYTES;
constexpr UINT32 kNicQueueOfFunction[] = {16, 18};  // function 0, every other function

// The control-queue status register of a port (indexed 0x40 + 8 q) and its acknowledgement bits.
constexpr UINT32 kStatusRegister = 0x40;
constexpr UINT32 kCqpCreated = 1u << 8, kControlCqCreated = 1u << 9, kCeqCreated = 1u << 11;
constexpr UINT32 kAckPolls = 10, kAckPollMs = 10;

// Doorbell words.
constexpr UINT32 kCqpDoorbell = 0x1800000;         // one send WQE on queue pair lan_id
constexpr UINT32 kCompletionDoorbell = 0x20000000;  // | (count << 16) | queue
// Works out to 0x20010000; with a queue number in the low bits it hands back a single entry.
constexpr UINT32 kOneCompletion = kCompletionDoorbell | 1u << 16;

// The first words of the control work the module posts: opcode in bits 0-5, a parameter shifted in where the
// work has one (the completion queue's entries, the event queue's number).
enum class Work { CreateQp, DestroyQp, CreateCq, DestroyCq, CreateCeq, DestroyCeq };
struct FirstWordRow {
    UINT32 Opcode;
    UINT32 Base;
    UINT32 ParameterShift;  // 0: none
};
// Indexed by the numeric value of Work, so the rows must stay in the order of that enumeration.
// The check below compares opcodes within a row and would not notice two rows swapped.
constexpr FirstWordRow kFirstWords[] = {
    {create_qp, 0x258000, 0}, {destroy_qp, 0x50002, 0}, {create_cq, 0x403, 16},
    {destroy_cq, 0x200405, 0}, {create_ceq, 0x4016, 8},  {destroy_ceq, 0x18, 8},
};
// Evaluated at compile time: the low six bits of each Base must equal the row's opcode, as
// 0x200405 gives 5 and 0x4016 gives 0x16. A wrong edit of Base stops the build.
constexpr bool OpcodesMatch() {
    for (const FirstWordRow &row : kFirstWords)
        if ((row.Base & 0x3F) != row.Opcode) return false;
    return true;
}
static_assert(OpcodesMatch(), "each first word carries its opcode");
// The parameter is shifted in without a mask, so it must fit its field. Creating event queue 1
// gives 0x4016 | 1 << 8 = 0x4116; a completion queue of 128 entries gives 0x403 | 128 << 16 =
// 0x800403. A parameter given for work with shift 0 is ignored.
constexpr UINT32 FirstWord(Work Which, UINT32 Parameter = 0) {
    const FirstWordRow &row = kFirstWords[static_cast<UINT32>(Which)];
    return row.Base | (row.ParameterShift != 0 ? Parameter << row.ParameterShift : 0);
}
constexpr UINT32 OpcodeOf(Work Which) { return kFirstWords[static_cast<UINT32>(Which)].Opcode; }

// The objects a port's start has created on the device.
enum : UINT32 { kCqp = 1, kControlCq = 2, kCeq = 4, kNicCq = 8, kNicQp = 16 };

// The numeric value of the pointer itself, not the physical address that AllocateDma reports.
// Control work carries it in completion_ctx_address, and ContextValue derives the tag of a
// completion queue from it.
UINT64 HostAddress(const void *Pointer) { return reinterpret_cast<uintptr_t>(Pointer); }
UINT32 LanId(VEK_ADAPTER_HANDLE Handle) { return _VekHelnHw(Handle)->lan_id; }

// On failure the physical address is set to 0, so no stale address is left beside a null pointer.
// Physical may be null for records whose physical address is not needed.
void *AllocateDma(VEK_ADAPTER_HANDLE Handle, UINT32 Size, UINT64 *Physical) {
    VEK_PHYSICAL_ADDRESS physical = 0;
    void *memory = _VekAllocateDeviceDmaMemory(Handle, Size, kAlignment, &physical, __FILE__, __LINE__);
    if (Physical != nullptr) *Physical = memory != nullptr ? physical : 0;
    return memory;
}
// Takes the pointer by reference and clears it, because the create functions allocate whatever is
// null and a repeated tear-down must not free twice. Cleanup after a partial allocation passes
// null pointers through here to the freeing routine.
template <typename Pointer>
void FreeDma(VEK_ADAPTER_HANDLE Handle, Pointer *&Memory) {
    _VekFreeDeviceDmaMemory(Handle, Memory, __FILE__, __LINE__);
    Memory = nullptr;
}
template <typename Pointer>
void FreeHost(Pointer *&Memory) {
    _VekFreeMemory(Memory, __FILE__, __LINE__);
    Memory = nullptr;
}

// A bit is set once the device has confirmed the object and cleared when its destruction is
// posted. Tear-down posts destroy work just for objects whose bit is set, but frees their memory
// either way.
UINT32 &Created(VEK_ADAPTER_HANDLE Handle) { return _VekHelnInterface(Handle)->CreatedObjects; }

// Copies the request into the slot at Cqptail, advances the index with wrap-around, and rings the
// doorbell last, since the doorbell announces a request that must already be in the ring.
void PostControlWqe(VEK_ADAPTER_HANDLE Handle, const void *Wqe) {
    VEK_HELN_INTERFACE *iface = _VekHelnInterface(Handle);
    VekUtoKMemcpy(static_cast<UINT8 *>(iface->CqpBaseVirtual) + iface->Cqptail * HELN_WQE_BYTES, Wqe, HELN_WQE_BYTES);
    iface->Cqptail = iface->Cqptail + 1 == HELN_CQP_ENTRIES ? 0 : iface->Cqptail + 1;
    VekWriteMacRegister32(Handle, HELN_WORK_DOORBELL, LanId(Handle) | kCqpDoorbell);
}

// Read, wait 10 ms, test: at most ten reads.
bool PollStatus(VEK_ADAPTER_HANDLE Handle, UINT32 Bit) {
    // The wait comes between read and test, so even an immediate success costs 10 ms, and a
    // failure about 100 ms.
    for (UINT32 poll = 0; poll < kAckPolls; ++poll) {
        UINT32 value = 0;
        // Each port has its own register, 8 apart: port 0 reads 0x40, port 1 reads 0x48. Because
        // value starts at 0, a read that delivers nothing counts as not acknowledged.
        _VekHelnReadIndexedMacRegister32(Handle, kStatusRegister + 8 * LanId(Handle), &value);
        VekDelayMilliseconds(kAckPollMs);
        if ((value & Bit) != 0) return true;
    }
    return false;
}

// Takes a copy of the entry at Tail without moving on. The caller tests the valid bit and calls
// ConsumeCeqEntry when it accepts the event; until then the same entry is read again.
heln_ceq_entry ReadCeqEntry(const HELN_SW_CEQ_CONTEXT *Ceq) {
    heln_ceq_entry entry{};
    VekKtoUMemcpy(&entry, static_cast<UINT8 *>(Ceq->BaseVirt) + Ceq->Tail * sizeof(entry), sizeof(entry));
    return entry;
}
// Hands the entry at Tail back (valid bit clear) and moves on.
void ConsumeCeqEntry(HELN_SW_CEQ_CONTEXT *Ceq, heln_ceq_entry Entry) {
    Entry.cq_context_high &= ~kValid;
    // The slot address depends on Tail, so the entry is written back before Tail moves.
    VekUtoKMemcpy(static_cast<UINT8 *>(Ceq->BaseVirt) + Ceq->Tail * sizeof(Entry), &Entry, sizeof(Entry));
    Ceq->Tail = Ceq->Tail + 1 == Ceq->Size ? 0 : Ceq->Tail + 1;
}
// Rebuilds the 63-bit tag carried by an event: high word 0x80000001 and low word 2 give
// 0x100000002. The valid bit is dropped so that the result can be compared with ContextValue.
UINT64 CeqValue(const heln_ceq_entry &Entry) {
    return static_cast<UINT64>(Entry.cq_context_high & ~kValid) << 32 | Entry.cq_context_low;
}
// The tag that ties an event to its completion queue. The shift keeps bit 63 clear, where the
// event entry has its valid bit: a record at 0xFFFF800000012000 gives 0x7FFFC00000009000. The
// records are 4096-byte aligned, so no set bit is lost and different records have different tags.
UINT64 ContextValue(const HELN_SW_CQ_CONTEXT *Cq) { return HostAddress(Cq->CompletionCtx) >> 1; }

// Sends and receives share the ring, and both kinds are read through the receive layout; the
// callers use just this one word to tell them apart.
UINT32 NicCqeWord(const HELN_SW_CQ_CONTEXT *Cq, UINT32 Index) {
    heln_rq_cqe cqe{};
    VekKtoUMemcpy(&cqe, static_cast<UINT8 *>(Cq->BaseVirt) + Index * kNicCqeBytes, sizeof(cqe));
    return cqe.validbits_err_pktlen;
}
// Worked example for this word: 0x8003003C is valid, has bit 24 clear and so is a receive, carries
// error 3 in bits 16-23 and length 60 in the low 16 bits. It is valid but not good.
bool GoodCompletion(UINT32 Word) { return (Word & kValid) != 0 && (Word & 0x00FF0000) == 0; }
bool SendCompletion(UINT32 Word) { return (Word & 0x01000000) != 0; }
UINT32 CompletionError(UINT32 Word) { return (Word >> 16) & 0xFF; }
// A completion still to be taken: every valid one, good or in error, is taken in the end and handed back.
bool Awaited(UINT32 Word) { return (Word & kValid) != 0; }

// The oldest send completion, in ring order from the CQ's tail, whether or not it carries an error: sends complete
// in the order they were posted, so a send completed in error is the one its check waits for; -1: none.
INT32 ScanNicCqForSend(const HELN_SW_CQ_CONTEXT *Cq) {
    // The whole ring is searched, since receives may lie before the send that is wanted. Nothing
    // is consumed here; the caller passes the returned index to ConsumeNicCqe. A queue of size 0
    // yields -1.
    for (UINT32 k = 0; k < Cq->Size; ++k) {
        // With 8 entries and the tail at 6 the order is 6, 7, 0, 1 and so on up to 5.
        const UINT32 index = (Cq->Tail + k) % Cq->Size;
        const UINT32 word = NicCqeWord(Cq, index);
        if ((word & kValid) != 0 && SendCompletion(word)) return static_cast<INT32>(index);
    }
    return -1;
}
// The oldest receive completion, whether or not it carries an error: receive requests complete in ring order, so
// a frame taken in error holds the receive slot before those of the frames after it; -1: none.
INT32 ScanNicCqForReceive(const HELN_SW_CQ_CONTEXT *Cq) {
    for (UINT32 k = 0; k < Cq->Size; ++k) {
        const UINT32 index = (Cq->Tail + k) % Cq->Size;
        const UINT32 word = NicCqeWord(Cq, index);
        // An empty slot does not end the search: a completion taken out of order leaves a zeroed
        // gap with valid entries behind it.
        if ((word & kValid) == 0) continue;
        if (!SendCompletion(word)) return static_cast<INT32>(index);
        if (GoodCompletion(word)) VekMaskedDebugPrint(0x8, "Transmit CQE found\n");
    }
    return -1;
}

// Zeroes the entry, hands it back, and moves the tail past the entries already taken.
void ConsumeNicCqe(VEK_ADAPTER_HANDLE Handle, HELN_SW_CQ_CONTEXT *Cq, UINT32 Index) {
    // Zeroing comes first because the loop below recognises a taken entry by its clear valid bit.
    VekKMemset(static_cast<UINT8 *>(Cq->BaseVirt) + Index * kNicCqeBytes, 0, kNicCqeBytes);
    // The tail passes over taken entries and halts at the first one still valid, or just past
    // Index. With the tail at 2, a receive waiting in 2 and a send taken from 3, the tail stays at
    // 2. Once 2 is taken it moves to 3, and taking 4 later carries it over 3 and 4 to 5.
    const UINT32 stop = (Index + 1) % Cq->Size;
    while (Cq->Tail != stop && !Awaited(NicCqeWord(Cq, Cq->Tail))) Cq->Tail = (Cq->Tail + 1) % Cq->Size;
    // One entry is handed back for each one taken, even when the tail could not move.
    VekWriteMacRegister32(Handle, HELN_COMPLETION_DOORBELL, (Cq->Id & 0x7FFF) | kOneCompletion);
}

// NotYet lets the caller look again, while Failed ends its polling at once.
enum class Look { Done, NotYet, Failed };

// A single look without waiting. Unless SkipCeqe is set, a valid event has to be present first and
// its tag has to name this completion queue; then the entry at the queue's tail is taken and
// judged.
Look LookForControlCompletion(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 Opcode, BOOLEAN SkipCeqe, UINT64 *Out) {
    HELN_SW_CQ_CONTEXT *cq = _VekHelnCq(Handle, _VekHelnGetIndexfromQueue(Handle, Queue));
    HELN_SW_CEQ_CONTEXT *ceq = _VekHelnCeq(Handle);
    if (cq == nullptr || cq->BaseVirt == nullptr || ceq == nullptr || ceq->BaseVirt == nullptr) return Look::Failed;
    heln_ceq_entry event{};
    if (!SkipCeqe) {
        // The event is just read at this point. If the completion has not arrived yet, both rings
        // are left untouched and the next look starts from the same state.
        event = ReadCeqEntry(ceq);
        if ((event.cq_context_high & kValid) == 0) return Look::NotYet;
    }
    UINT8 *at = static_cast<UINT8 *>(cq->BaseVirt) + cq->Tail * kControlCqeBytes;
    heln_toe_cqe cqe{};
    VekKtoUMemcpy(&cqe, at, sizeof(cqe));
    if ((cqe.cqevalid_opcode & kValid) == 0) return Look::NotYet;
    if (!SkipCeqe) {
        // With a foreign tag the look fails before either ring has moved.
        if (CeqValue(event) != ContextValue(cq)) return Look::Failed;
        ConsumeCeqEntry(ceq, event);
    }
    // The entry is taken whatever it says, so that a stale one is never read again after the ring wraps.
    heln_toe_cqe taken = cqe;
    taken.cqevalid_opcode &= ~kValid;
    VekUtoKMemcpy(at, &taken, sizeof(taken));
    cq->Tail = cq->Tail + 1 == HELN_CONTROL_CQ_ENTRIES ? 0 : cq->Tail + 1;
    // The entry is handed back before it is judged, so a completion that reports an error is
    // returned to the device as well.
    VekWriteMacRegister32(Handle, HELN_COMPLETION_DOORBELL, Queue | kOneCompletion);
    // Success needs a zero error code, bit 8 set and the expected opcode in the low six bits. The
    // opcode alone would not be enough: create_qp is opcode 0, which a blank word would match too.
    if (cqe.error_code != 0 || (cqe.cqevalid_opcode & 0x100) == 0 || (cqe.cqevalid_opcode & 0x3F) != Opcode)
        return Look::Failed;
    VekMaskedDebugPrint(0x100000, "QP ID in check completion for Control WQE %d\n", cqe.qp_id);
    VekMaskedDebugPrint(0x100000, "Completion context in the CQE for Create Completion NIC QP  HIGH %x  LOW %x\n",
                        static_cast<UINT32>(cqe.completion_ctx >> 32), static_cast<UINT32>(cqe.completion_ctx));
    // Written on success only; after a failure or a timeout the caller's variable keeps its old
    // value.
    if (Out != nullptr) *Out = cqe.completion_ctx;
    return Look::Done;
}

// Size, Id and Tail keep their old values, so code that uses a completion queue has to test
// BaseVirt to learn whether the ring exists.
void FreeCq(VEK_ADAPTER_HANDLE Handle, HELN_SW_CQ_CONTEXT *Cq) {
    FreeDma(Handle, Cq->BaseVirt);
    FreeDma(Handle, Cq->CompletionCtx);
    Cq->BasePhysical = 0;
}

void FreeQp(VEK_ADAPTER_HANDLE Handle, HELN_SW_QP_CONTEXT *Qp) {
    FreeDma(Handle, Qp->SQ.BaseVirtual);
    FreeDma(Handle, Qp->RQ.BaseVirtual);
    FreeDma(Handle, Qp->QpContext);
    Qp->SQ.BasePhysical = Qp->RQ.BasePhysical = Qp->QpCtxPhysicalAddress = 0;
}

// Cqptail returns to 0 together with the ring, because a newly created control queue pair is
// filled from slot 0. Destroy work is posted through this ring, so it must outlive the other
// queues.
void FreeCqp(VEK_ADAPTER_HANDLE Handle) {
    VEK_HELN_INTERFACE *iface = _VekHelnInterface(Handle);
    FreeDma(Handle, iface->CqpBaseVirtual);
    iface->Cqptail = 0;
    iface->CqpBasePhysical = 0;
    FreeDma(Handle, iface->CqpContext);
    iface->CqpContextPhysical = 0;
}

// Every ring and device record of the queues of a start, taken before anything is written to the device; on a
// failure whatever was taken is given back.
VEK_STATUS AllocateQueueMemory(VEK_ADAPTER_HANDLE Handle) {
    VEK_HELN_INTERFACE *iface = _VekHelnInterface(Handle);
    HELN_SW_CEQ_CONTEXT *ceq = _VekHelnCeq(Handle);
    HELN_SW_QP_CONTEXT *qp = _VekHelnQp(Handle);
    // The software contexts must already exist, as the pointers to the memory taken below are kept
    // in them.
    bool ok = ceq != nullptr && qp != nullptr && _VekHelnCq(Handle, 0) != nullptr;
    // Memory already held is kept, and after the first failure ok stays false, so the remaining
    // calls allocate nothing. The create functions later find their pointers set and skip their
    // own allocation.
    auto take = [&](void *&Memory, UINT32 Size, UINT64 *Physical) {
        if (ok && Memory == nullptr) Memory = AllocateDma(Handle, Size, Physical);
        ok = ok && Memory != nullptr;
    };
    take(iface->CqpContext, sizeof(heln_control_qp_context), &iface->CqpContextPhysical);
    take(iface->CqpBaseVirtual, kCqpRingBytes, &iface->CqpBasePhysical);
    // Index 0 is the control completion queue and index 1 the NIC completion queue; they differ in
    // entry size and count.
    for (UINT32 index = 0; ok && index < 2; ++index) {
        HELN_SW_CQ_CONTEXT *cq = _VekHelnCq(Handle, index);
        take(cq->BaseVirt, index == 0 ? HELN_CONTROL_CQ_ENTRIES * kControlCqeBytes : HELN_NIC_CQ_ENTRIES * kNicCqeBytes,
             &cq->BasePhysical);
        // No physical address is kept for this record, since the work requests name it by
        // HostAddress.
        take(cq->CompletionCtx, sizeof(heln_cq_context), nullptr);
    }
    if (ok) take(ceq->CeqContext, sizeof(heln_ceq_context), nullptr);
    if (ok) {
        take(qp->SQ.BaseVirtual, kWqRingBytes, &qp->SQ.BasePhysical);
        take(qp->RQ.BaseVirtual, kWqRingBytes, &qp->RQ.BasePhysical);
        take(qp->QpContext, sizeof(heln_nic_qp_context), &qp->QpCtxPhysicalAddress);
    }
    if (ok) return VEK_SUCCESS;
    // While no object is marked as created, the full tear-down posts no work and comes down to
    // freeing memory.
    _VekHelnDestroyAllQueueAndHWContext(Handle);
    return VEK_INITIALIZATION_FAILED;
}

}  // namespace

// ---- Queue numbers and contexts ------------------------------------------------------------------------------------

UINT32 _VekHelnNicStartQueue(VEK_ADAPTER_HANDLE Handle) { return kNicQueueOfFunction[LanId(Handle) == 0 ? 0 : 1]; }

// Maps a device queue number to a slot in the table of two. On function 0, where NIC queues start
// at 16, queue 0 gives 0, 16 gives 1 and 17 gives 2, which _VekHelnCq answers with null. Every
// number below the start maps to the control queue.
UINT32 _VekHelnGetIndexfromQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    const UINT32 nic = _VekHelnNicStartQueue(Handle);
    return Queue < nic ? 0 : Queue - nic + 1;
}

HELN_SW_QP_CONTEXT *_VekHelnQp(VEK_ADAPTER_HANDLE Handle) {
    return static_cast<HELN_SW_QP_CONTEXT *>(_VekHelnInterface(Handle)->QpSwContext);
}
// Gives null for an index above 1 and also while the table is not allocated, so callers test the
// result instead of checking both conditions.
HELN_SW_CQ_CONTEXT *_VekHelnCq(VEK_ADAPTER_HANDLE Handle, UINT32 Index) {
    auto *table = static_cast<HELN_SW_CQ_CONTEXT *>(_VekHelnInterface(Handle)->CqSwContext);
    return table != nullptr && Index < 2 ? table + Index : nullptr;
}
HELN_SW_CEQ_CONTEXT *_VekHelnCeq(VEK_ADAPTER_HANDLE Handle) {
    return static_cast<HELN_SW_CEQ_CONTEXT *>(_VekHelnInterface(Handle)->CeqSwContext);
}

// Sets up what outlasts a single creation of the device queues: the software contexts, the event
// ring, and the transmit and receive resources. The other rings are taken in AllocateQueueMemory
// and released when the queues are destroyed.
VEK_STATUS _VekHelnCreateSwQueueContextAndResource(VEK_ADAPTER_HANDLE Handle, UINT32) {
    VEK_HELN_INTERFACE *iface = _VekHelnInterface(Handle);
    auto *ceq = static_cast<HELN_SW_CEQ_CONTEXT *>(_VekAllocateMemory(sizeof(HELN_SW_CEQ_CONTEXT), __FILE__, __LINE__));
    if (ceq != nullptr) {
        std::memset(static_cast<void *>(ceq), 0, sizeof(*ceq));
        // The event ring belongs to the software context, not to the device object:
        // _VekHelnDestroyCEQueue leaves it in place and _VekHelnDestroyAllSwContextAndResource
        // frees it.
        ceq->BaseVirt = AllocateDma(Handle, kCeqRingBytes, &ceq->BasePhysical);
        if (ceq->BaseVirt != nullptr) VekKMemset(ceq->BaseVirt, 0, kCeqRingBytes);
        ceq->Size = HELN_CEQ_ENTRIES;
    }
    void *cqs = _VekAllocateMemory(2 * sizeof(HELN_SW_CQ_CONTEXT), __FILE__, __LINE__);
    void *qp = _VekAllocateMemory(sizeof(HELN_SW_QP_CONTEXT), __FILE__, __LINE__);
    // All allocations are checked together, and nothing has been stored in the interface yet, so a
    // failure here leaves no pointer to freed memory behind.
    if (ceq == nullptr || ceq->BaseVirt == nullptr || cqs == nullptr || qp == nullptr) {
        if (ceq != nullptr) FreeDma(Handle, ceq->BaseVirt);
        FreeHost(ceq);
        FreeHost(cqs);
        FreeHost(qp);
        return VEK_INITIALIZATION_FAILED;
    }
    std::memset(cqs, 0, 2 * sizeof(HELN_SW_CQ_CONTEXT));
    std::memset(qp, 0, sizeof(HELN_SW_QP_CONTEXT));
    // Stored before the transmit and receive resources are requested, because the cleanup after a
    // failure there finds the contexts through the interface.
    iface->CeqSwContext = ceq;
    iface->CqSwContext = cqs;
    iface->QpSwContext = qp;
    VEK_STATUS status = _VekHelnAllocateTransmitResources(Handle, 0xFFFFFFFF, nullptr);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x800, "VekHelnStartAdapter failed to allocate TX resources\n");
    } else {
        status = _VekHelnAllocateReceiveResources(Handle, 0xFFFFFFFF, nullptr);
        if (status != VEK_SUCCESS) VekMaskedDebugPrint(0x800, "VekHelnStartAdapter failed to allocate RX resources\n");
    }
    // A start that cannot have its buffers keeps nothing of them.
    if (status != VEK_SUCCESS) _VekHelnDestroyAllSwContextAndResource(Handle);
    return status;
}

// Returns the bookkeeping to its starting state without freeing DMA memory. Pointers to rings and
// records are simply overwritten, so the queues must have been destroyed first or their memory is
// lost. The event ring and its Size are kept.
void _VekHelnReinitializeSwQueueContext(VEK_ADAPTER_HANDLE Handle) {
    HELN_SW_CEQ_CONTEXT *ceq = _VekHelnCeq(Handle);
    if (ceq != nullptr) {
        VekKMemset(ceq->BaseVirt, 0, kCeqRingBytes);
        ceq->Tail = 0;
        ceq->CeqContext = nullptr;
    }
    // Slot 0 is the start of the table, so this clears both completion queue contexts.
    if (_VekHelnCq(Handle, 0) != nullptr) std::memset(static_cast<void *>(_VekHelnCq(Handle, 0)), 0, 2 * sizeof(HELN_SW_CQ_CONTEXT));
    HELN_SW_QP_CONTEXT *qp = _VekHelnQp(Handle);
    if (qp == nullptr) return;
    // The fields are cleared one by one instead of wiping the whole context, which leaves
    // TxBufferIndex in place.
    qp->HeadUnackedSqWqe = 0;
    qp->QpContext = nullptr;
    qp->QpCtxPhysicalAddress = 0;
    qp->ReceiveDataPending = FALSE;
    qp->UnackedSqWqes = 0;
    std::memset(static_cast<void *>(&qp->SQ), 0, sizeof(qp->SQ));
    std::memset(static_cast<void *>(&qp->RQ), 0, sizeof(qp->RQ));
    // The sends that were never confirmed give their buffers back with their bookkeeping.
    if (Handle->TxControl.Buffers != nullptr) _VekResetAllTransmitBuffers(Handle);
}

// Meant for after the device queues are gone: the rings of the completion queues and the queue
// pair are not freed here, and the contexts that point to them are.
void _VekHelnDestroyAllSwContextAndResource(VEK_ADAPTER_HANDLE Handle) {
    VEK_HELN_INTERFACE *iface = _VekHelnInterface(Handle);
    _VekHelnFreeTransmitResources(Handle);
    _VekHelnFreeReceiveResources(Handle);
    HELN_SW_CEQ_CONTEXT *ceq = _VekHelnCeq(Handle);
    // The ring goes before its context, which holds the pointer to it.
    if (ceq != nullptr) FreeDma(Handle, ceq->BaseVirt);
    FreeHost(iface->CeqSwContext);
    FreeHost(iface->CqSwContext);
    FreeHost(iface->QpSwContext);
}

// ---- Creation ---------------------------------------------------------------------------------------------------

VEK_STATUS _VekHelnCreateControlQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_HELN_INTERFACE *iface = _VekHelnInterface(Handle);
    if (iface->CqpContext == nullptr)
        iface->CqpContext = AllocateDma(Handle, sizeof(heln_control_qp_context), &iface->CqpContextPhysical);
    if (iface->CqpBaseVirtual == nullptr)
        iface->CqpBaseVirtual = AllocateDma(Handle, kCqpRingBytes, &iface->CqpBasePhysical);
    if (iface->CqpContext == nullptr || iface->CqpBaseVirtual == nullptr) {
        FreeCqp(Handle);
        return VEK_INITIALIZATION_FAILED;
    }
    // Clears requests left in a ring that is being reused.
    VekKMemset(iface->CqpBaseVirtual, 0, kCqpRingBytes);
    const heln_control_qp_context context = {0x400, 0, iface->CqpBasePhysical};
    VekUtoKMemcpy(iface->CqpContext, &context, sizeof(context));
    // The physical address of the context is handed over in two halves, high word first. Port 1
    // writes registers 12 and 8. No completion queue exists yet to report the result, so it is
    // read from the status register.
    _VekHelnWriteIndexedMacRegister32(Handle, 8 * Queue + 4, static_cast<UINT32>(iface->CqpContextPhysical >> 32));
    _VekHelnWriteIndexedMacRegister32(Handle, 8 * Queue, static_cast<UINT32>(iface->CqpContextPhysical));
    if (PollStatus(Handle, kCqpCreated)) {
        Created(Handle) |= kCqp;
        return VEK_SUCCESS;
    }
    FreeCqp(Handle);
    return VEK_TIMEOUT_ERROR;
}

// Serves both completion queues; the slot index picks entry size and count. Queue goes to the
// device as the queue number, and AssociatedCeq names the event queue that belongs to it.
VEK_STATUS _VekHelnCreateCompletionQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 AssociatedCeq) {
    const UINT32 index = _VekHelnGetIndexfromQueue(Handle, Queue);
    HELN_SW_CQ_CONTEXT *cq = _VekHelnCq(Handle, index);
    if (cq == nullptr) return VEK_INITIALIZATION_FAILED;
    const UINT32 entries = index == 0 ? HELN_CONTROL_CQ_ENTRIES : HELN_NIC_CQ_ENTRIES;
    const UINT32 bytes = entries * (index == 0 ? kControlCqeBytes : kNicCqeBytes);
    if (cq->BaseVirt == nullptr) cq->BaseVirt = AllocateDma(Handle, bytes, &cq->BasePhysical);
    if (cq->CompletionCtx == nullptr) cq->CompletionCtx = AllocateDma(Handle, sizeof(heln_cq_context), nullptr);
    if (cq->BaseVirt == nullptr || cq->CompletionCtx == nullptr) {
        FreeCq(Handle, cq);
        return VEK_INITIALIZATION_FAILED;
    }
    cq->Size = entries;
    cq->Ceq = _VekHelnCeq(Handle);
    cq->Id = Queue;
    cq->Head = cq->Tail = 0;
    // Clears old valid bits, which would otherwise be taken for new completions once Tail is back
    // at 0.
    VekKMemset(cq->BaseVirt, 0, bytes);
    heln_cq_context context{};
    // Queue 16 gives 0x1001 and queue 18 gives 0x1201.
    context.cq_bitmask = static_cast<UINT16>(Queue << 8 | 1);
    context.cq_size = static_cast<UINT16>(entries);
    context.cq_base = cq->BasePhysical;
    // The same tag goes into this record and into the work request below; the completion checks
    // compare it with the tag found in an event.
    context.cq_context_value = ContextValue(cq);
    VekUtoKMemcpy(cq->CompletionCtx, &context, sizeof(context));

    heln_cq_cq_operation_wqe wqe{};
    wqe.opcode_cfgbits = FirstWord(Work::CreateCq, entries);
    // Event queue in the upper half, completion queue in the lower: 1 and 18 give 0x10012.
    wqe.cq_ceq_id = AssociatedCeq << 16 | Queue;
    wqe.completion_ctx_address = HostAddress(cq->CompletionCtx);
    wqe.pbl_address = cq->BasePhysical;
    wqe.cq_context_val = ContextValue(cq);
    PostControlWqe(Handle, &wqe);
    VEK_STATUS status = VEK_SUCCESS;
    // The control completion queue cannot report its own creation, so that is confirmed by the
    // status register. The NIC completion queue is confirmed by an entry in the control completion
    // queue.
    if (Queue == LanId(Handle)) {
        if (!PollStatus(Handle, kControlCqCreated)) status = VEK_TIMEOUT_ERROR;
    } else {
        status = _VekHelnCheckCompletionForControlWqe(Handle, LanId(Handle), OpcodeOf(Work::CreateCq), FALSE, nullptr);
    }
    if (status != VEK_SUCCESS) {
        FreeCq(Handle, cq);
        return status;
    }
    Created(Handle) |= index == 0 ? kControlCq : kNicCq;
    return VEK_SUCCESS;
}

// Queue is used as the number of the event queue and, in the check below, as that of the control
// completion queue. Both therefore have to be the port's lan_id.
VEK_STATUS _VekHelnCreateCEQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    HELN_SW_CEQ_CONTEXT *ceq = _VekHelnCeq(Handle);
    HELN_SW_CQ_CONTEXT *control = _VekHelnCq(Handle, 0);
    // The control completion queue must come first: the request refers to its completion record
    // and the result arrives in its ring.
    if (ceq == nullptr || control == nullptr) return VEK_INITIALIZATION_FAILED;
    if (ceq->CeqContext == nullptr) ceq->CeqContext = AllocateDma(Handle, sizeof(heln_ceq_context), nullptr);
    if (ceq->CeqContext == nullptr) return VEK_INITIALIZATION_FAILED;
    const heln_ceq_context context = {0x80000020, 0, ceq->BasePhysical};
    VekUtoKMemcpy(ceq->CeqContext, &context, sizeof(context));
    heln_cq_ceq_operation_wqe wqe{};
    wqe.opcode_cfgbits = FirstWord(Work::CreateCeq, Queue);
    wqe.ceqe_count = HELN_CEQ_ENTRIES;
    wqe.completion_ctx_address = HostAddress(control->CompletionCtx);
    wqe.pbl_address = ceq->BasePhysical;
    PostControlWqe(Handle, &wqe);
    PollStatus(Handle, kCeqCreated);  // advisory: the completion decides
    // The creation completes in the control CQ without an event.
    const VEK_STATUS status = _VekHelnCheckCompletionForControlWqe(Handle, Queue, OpcodeOf(Work::CreateCeq), TRUE, nullptr);
    if (status != VEK_SUCCESS) {
        // Just the context record is released; the event ring stays with the software context for
        // another attempt.
        FreeDma(Handle, ceq->CeqContext);
        return status;
    }
    Created(Handle) |= kCeq;
    return VEK_SUCCESS;
}

// Needs the NIC completion queue to exist already, because the request refers to that queue's
// completion record.
VEK_STATUS _VekHelnCreateQueuePair(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    const UINT32 nic = _VekHelnNicStartQueue(Handle);
    if (Queue < nic) {
        VekMaskedDebugPrint(0x900000, "Bad QP id %d\n", Queue);
        return VEK_INITIALIZATION_FAILED;
    }
    HELN_SW_QP_CONTEXT *qp = _VekHelnQp(Handle);
    // The first NIC queue maps to slot 1. A number above it falls outside the table and gives
    // null, which is refused below.
    HELN_SW_CQ_CONTEXT *cq = _VekHelnCq(Handle, Queue - nic + 1);
    if (qp == nullptr || cq == nullptr) return VEK_INITIALIZATION_FAILED;
    if (qp->SQ.BaseVirtual == nullptr) qp->SQ.BaseVirtual = AllocateDma(Handle, kWqRingBytes, &qp->SQ.BasePhysical);
    if (qp->RQ.BaseVirtual == nullptr) qp->RQ.BaseVirtual = AllocateDma(Handle, kWqRingBytes, &qp->RQ.BasePhysical);
    if (qp->QpContext == nullptr)
        qp->QpContext = AllocateDma(Handle, sizeof(heln_nic_qp_context), &qp->QpCtxPhysicalAddress);
    if (qp->SQ.BaseVirtual == nullptr || qp->RQ.BaseVirtual == nullptr || qp->QpContext == nullptr) {
        FreeQp(Handle, qp);
        return VEK_INITIALIZATION_FAILED;
    }
    // Both halves report into the same completion queue, which is why the scans have to separate
    // sends from receives.
    for (HELN_SW_WQ_CONTEXT *wq : {&qp->SQ, &qp->RQ}) {
        wq->Size = HELN_WQ_ENTRIES;
        wq->Head = wq->Tail = 0;
        wq->CQPtr = cq;
        VekKMemset(wq->BaseVirtual, 0, kWqRingBytes);
    }
    qp->PciFunc = Handle->DeviceLocation.Pci.Function;
    qp->QpId = Queue;
    // The port number sits from bit 12 upwards: port 1 gives 0x1500.
    const heln_nic_qp_context context = {static_cast<UINT32>(LanId(Handle)) << 12 | 0x500, 0, qp->SQ.BasePhysical,
                                         qp->RQ.BasePhysical};
    VekUtoKMemcpy(qp->QpContext, &context, sizeof(context));
    heln_cq_qp_operation_wqe wqe{};
    wqe.qptype_opcode_cfgbits = FirstWord(Work::CreateQp);
    wqe.qp_id = Queue;
    wqe.completion_ctx_address = HostAddress(cq->CompletionCtx);
    wqe.qp_context_address = qp->QpCtxPhysicalAddress;
    PostControlWqe(Handle, &wqe);
    const VEK_STATUS status =
        _VekHelnCheckCompletionForControlWqe(Handle, LanId(Handle), OpcodeOf(Work::CreateQp), FALSE, nullptr);
    if (status != VEK_SUCCESS) {
        FreeQp(Handle, qp);
        return status;
    }
    Created(Handle) |= kNicQp;
    return VEK_SUCCESS;
}

// The order follows the dependencies. Control work needs the control queue pair, its results need
// the control completion queue, later results also raise events, and the queue pair needs the NIC
// completion queue. The first failure skips the remaining steps and leads to the tear-down below.
VEK_STATUS _VekHelnCreateAllQueues(VEK_ADAPTER_HANDLE Handle) {
    const UINT32 lan = LanId(Handle);
    const UINT32 nic = _VekHelnNicStartQueue(Handle);
    VEK_STATUS status = AllocateQueueMemory(Handle);
    if (status == VEK_SUCCESS) status = _VekHelnCreateControlQueue(Handle, lan);
    if (status == VEK_SUCCESS) status = _VekHelnCreateCompletionQueue(Handle, lan, lan);
    if (status == VEK_SUCCESS) {
        // The device is given the whole ring before the event queue is requested, since that
        // request is the first whose result is written there.
        _VekHelnPostCompletionEntriestoHw(Handle, lan, HELN_CONTROL_CQ_ENTRIES);
        status = _VekHelnCreateCEQueue(Handle, lan);
    }
    if (status == VEK_SUCCESS) status = _VekHelnCreateCompletionQueue(Handle, nic, lan);
    if (status == VEK_SUCCESS) status = _VekHelnCreateQueuePair(Handle, nic);
    if (status == VEK_SUCCESS) return VEK_SUCCESS;
    // Whatever this start created is taken down again, and a control queue pair the device took is let go by
    // the port's reset: nothing points into memory freed later.
    const bool cqp = (Created(Handle) & kCqp) != 0;
    // This clears the kCqp bit, so the flag that decides about the reset had to be read before it.
    _VekHelnDestroyAllQueueAndHWContext(Handle);
    if (cqp) _VekHelnResetHw(Handle);
    return status;
}

// ---- Tear-down -----------------------------------------------------------------------------------------------------

VEK_STATUS _VekHelnDestroyQueuePair(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    const UINT32 nic = _VekHelnNicStartQueue(Handle);
    // A number below the NIC range names nothing to destroy, so it is logged and reported as
    // success, unlike in creation.
    if (Queue < nic) {
        VekMaskedDebugPrint(0x900000, "Bad QP id %d\n", Queue);
        return VEK_SUCCESS;
    }
    HELN_SW_QP_CONTEXT *qp = _VekHelnQp(Handle);
    // For the first NIC queue this is slot 0, the control completion queue, where the destruction
    // is reported; creation uses slot 1 instead.
    HELN_SW_CQ_CONTEXT *control = _VekHelnCq(Handle, Queue - nic);
    if (control == nullptr || qp == nullptr) return VEK_SUCCESS;
    VEK_STATUS status = VEK_SUCCESS;
    if ((Created(Handle) & kNicQp) != 0) {
        heln_cq_qp_operation_wqe wqe{};
        wqe.qptype_opcode_cfgbits = FirstWord(Work::DestroyQp);
        wqe.qp_id = Queue;
        wqe.completion_ctx_address = HostAddress(control->CompletionCtx);
        wqe.qp_context_address = qp->QpCtxPhysicalAddress;
        PostControlWqe(Handle, &wqe);
        // Cleared before the result is known, so a second tear-down does not post the destruction
        // again even if this one fails.
        Created(Handle) &= ~kNicQp;
        status = _VekHelnCheckCompletionForControlWqe(Handle, LanId(Handle), OpcodeOf(Work::DestroyQp), FALSE, nullptr);
        if (status != VEK_SUCCESS) VekMaskedDebugPrint(0x800, "Completion for Destroy QP WQE errored out\n");
    }
    // The memory is released whatever the device answered; the status just informs the caller.
    FreeQp(Handle, qp);
    return status;
}

VEK_STATUS _VekHelnDestroyCompletionQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 AssociatedCeq) {
    const UINT32 index = _VekHelnGetIndexfromQueue(Handle, Queue);
    HELN_SW_CQ_CONTEXT *cq = _VekHelnCq(Handle, index);
    if (cq == nullptr) return VEK_SUCCESS;
    const UINT32 bit = index == 0 ? kControlCq : kNicCq;
    VEK_STATUS status = VEK_SUCCESS;
    // A queue that was allocated but never confirmed skips the device work and goes straight to
    // freeing its memory.
    if ((Created(Handle) & bit) != 0) {
        heln_cq_cq_operation_wqe wqe{};
        wqe.opcode_cfgbits = FirstWord(Work::DestroyCq);
        wqe.cq_ceq_id = AssociatedCeq << 16 | Queue;
        wqe.completion_ctx_address = HostAddress(cq->CompletionCtx);
        wqe.pbl_address = cq->BasePhysical;
        wqe.cq_context_val = ContextValue(cq);
        PostControlWqe(Handle, &wqe);
        Created(Handle) &= ~bit;
        // The control CQ cannot report its own destruction.
        if (Queue != LanId(Handle))
            status = _VekHelnCheckCompletionForControlWqe(Handle, LanId(Handle), OpcodeOf(Work::DestroyCq), FALSE,
                                                          nullptr);
    }
    FreeCq(Handle, cq);
    return status;
}

VEK_STATUS _VekHelnDestroyCEQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    HELN_SW_CEQ_CONTEXT *ceq = _VekHelnCeq(Handle);
    // No context record means that the event queue was not created or is already gone.
    if (ceq == nullptr || ceq->CeqContext == nullptr) return VEK_SUCCESS;
    if ((Created(Handle) & kCeq) != 0) {
        HELN_SW_CQ_CONTEXT *control = _VekHelnCq(Handle, 0);
        heln_cq_ceq_operation_wqe wqe{};
        wqe.opcode_cfgbits = FirstWord(Work::DestroyCeq, Queue);
        wqe.ceqe_count = HELN_CEQ_ENTRIES;
        wqe.completion_ctx_address = control != nullptr ? HostAddress(control->CompletionCtx) : 0;
        wqe.pbl_address = ceq->BasePhysical;
        PostControlWqe(Handle, &wqe);
        Created(Handle) &= ~kCeq;
        // A fixed wait stands in for a completion check, because in the full tear-down the control
        // completion queue has been destroyed by now.
        VekDelayMilliseconds(10);
    }
    FreeDma(Handle, ceq->CeqContext);
    return VEK_SUCCESS;
}

// Takes the queues down from the user to the used: the queue pair before its completion queue, and
// the NIC completion queue while the control completion queue can still report it. The control
// ring goes last, since all destroy work is posted through it. A failing step does not stop the
// rest, and a repeated call finds bits and pointers cleared.
void _VekHelnDestroyAllQueueAndHWContext(VEK_ADAPTER_HANDLE Handle) {
    const UINT32 lan = LanId(Handle);
    const UINT32 nic = _VekHelnNicStartQueue(Handle);
    _VekHelnDestroyQueuePair(Handle, nic);
    _VekHelnDestroyCompletionQueue(Handle, nic, lan);
    _VekHelnDestroyCompletionQueue(Handle, lan, lan);
    _VekHelnDestroyCEQueue(Handle, lan);
    FreeCqp(Handle);
    Created(Handle) &= ~kCqp;
}

// ---- Completions ----------------------------------------------------------------------------------------------------

// The completion is looked for 1 ms after the doorbell and then every 10 ms, ten times, as the status register.
VEK_STATUS _VekHelnCheckCompletionForControlWqe(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 Opcode,
                                                BOOLEAN SkipCeqe, UINT64 *CompletionCtx) {
    VekDelayMilliseconds(1);
    // Eleven looks in all, spread over 1 + 10 * 10 = 101 ms. A completion that is wrong ends the
    // wait early, and it gives the same status as a timeout.
    for (UINT32 look = 0; look <= kAckPolls; ++look) {
        if (look > 0) VekDelayMilliseconds(kAckPollMs);
        switch (LookForControlCompletion(Handle, Queue, Opcode, SkipCeqe, CompletionCtx)) {
            case Look::Done: return VEK_SUCCESS;
            case Look::Failed: return VEK_INITIALIZATION_FAILED;
            case Look::NotYet: break;
        }
    }
    return VEK_INITIALIZATION_FAILED;
}

VEK_STATUS _VekHelnCheckCompletionForNICWqe(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, BOOLEAN Send, UINT32, UINT32) {
    HELN_SW_CQ_CONTEXT *cq = _VekHelnCq(Handle, _VekHelnGetIndexfromQueue(Handle, Queue));
    HELN_SW_CEQ_CONTEXT *ceq = _VekHelnCeq(Handle);
    HELN_SW_QP_CONTEXT *qp = _VekHelnQp(Handle);
    if (cq == nullptr || cq->BaseVirt == nullptr || ceq == nullptr || qp == nullptr) return VEK_INITIALIZATION_FAILED;
    INT32 found = -1;
    UINT32 attempt = 0;
    // At most 10000 rounds of 10 microseconds, about a tenth of a second, plus the time for the
    // reads.
    for (; attempt < 10000 && found < 0; ++attempt) {
        VekDelayMicroseconds(10);
        // Without Send the event ring is left alone, but the search for a send completion runs all
        // the same.
        if (Send) {
            const heln_ceq_entry event = ReadCeqEntry(ceq);
            if ((event.cq_context_high & kValid) != 0) {
                // An event with another tag ends the wait and stays in the ring.
                if (CeqValue(event) != ContextValue(cq)) break;
                ConsumeCeqEntry(ceq, event);
            }
        }
        // The completion is looked for whether or not its event is still there: the receive side may have taken it.
        found = ScanNicCqForSend(cq);
    }
    // One send fewer is outstanding, found or not; a buffer is given back only for a send that was made.
    if (qp->UnackedSqWqes > 0 && qp->TxBufferIndex != nullptr) {
        // HeadUnackedSqWqe is the slot of the oldest unconfirmed send, and TxBufferIndex tells
        // which transmit buffer that send uses. Buffers thus come back in the order in which they
        // were sent.
        UINT32 index = qp->TxBufferIndex[qp->HeadUnackedSqWqe];
        _VekReleaseTransmitBufferAt(Handle, &index, 0);
        // Marks the slot as holding no buffer, so that the same buffer is not released twice.
        qp->TxBufferIndex[qp->HeadUnackedSqWqe] = VEK_NO_TX_BUFFER;
        --qp->UnackedSqWqes;
        qp->HeadUnackedSqWqe = qp->HeadUnackedSqWqe + 1 == qp->SQ.Size ? 0 : qp->HeadUnackedSqWqe + 1;
    }
    if (found < 0) {
        VekMaskedDebugPrint(0x100000, "Failed to recieve CQE after Attempt %d in check for NIC completion WQE \n",
                            attempt);
        return VEK_INITIALIZATION_FAILED;
    }
    // A send completed in error is handed back too, or its entry would hold a completion credit for good.
    const UINT32 error = CompletionError(NicCqeWord(cq, static_cast<UINT32>(found)));
    // Zeroes the entry, so the error had to be read from it beforehand.
    ConsumeNicCqe(Handle, cq, static_cast<UINT32>(found));
    if (error != 0) {
        VekMaskedDebugPrint(0x100000, "Send completed with error 0x%x\n", error);
        return VEK_INITIALIZATION_FAILED;
    }
    return VEK_SUCCESS;
}

// Success means that a receive completion was taken, not that the frame is good: the caller must
// look at Error, which has to point to valid memory. PktLength may be null.
VEK_STATUS _VekHelnCheckCompletionForReceiveWqe(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *PktLength,
                                                UINT32 *Error) {
    HELN_SW_CQ_CONTEXT *cq = _VekHelnCq(Handle, _VekHelnGetIndexfromQueue(Handle, Queue));
    HELN_SW_CEQ_CONTEXT *ceq = _VekHelnCeq(Handle);
    if (cq == nullptr || cq->BaseVirt == nullptr || ceq == nullptr) return VEK_INITIALIZATION_FAILED;
    // At most 500 rounds of 10 microseconds, so an idle queue costs about 5 ms.
    for (UINT32 attempt = 0; attempt < 500; ++attempt) {
        // Only a valid event is taken; an entry not yet written is left as it is.
        const heln_ceq_entry event = ReadCeqEntry(ceq);
        // The tag is not compared: the event is just cleared away, and the completion ring
        // decides. This can take the event of a send, which is why the send check searches the
        // ring even without one.
        if ((event.cq_context_high & kValid) != 0) ConsumeCeqEntry(ceq, event);
        const INT32 found = ScanNicCqForReceive(cq);
        if (found >= 0) {
            // Length and error both come from this copy, because ConsumeNicCqe zeroes the entry.
            const UINT32 word = NicCqeWord(cq, static_cast<UINT32>(found));
            VekMaskedDebugPrint(0x20, "receive CQE found\n");
            if (PktLength != nullptr) *PktLength = word & 0xFFFF;
            *Error = CompletionError(word);
            ConsumeNicCqe(Handle, cq, static_cast<UINT32>(found));
            return VEK_SUCCESS;
        }
        VekDelayMicroseconds(10);
    }
    return VEK_INITIALIZATION_FAILED;
}

VEK_STATUS _VekHelnClearAllCeqe(VEK_ADAPTER_HANDLE Handle, UINT32) {
    HELN_SW_CEQ_CONTEXT *ceq = _VekHelnCeq(Handle);
    if (ceq == nullptr || ceq->BaseVirt == nullptr) return VEK_SUCCESS;
    // Stops at the first empty entry, and after one full turn of the ring at the latest, so events
    // that keep arriving cannot hold it here.
    for (UINT32 taken = 0; taken < ceq->Size; ++taken) {
        VekDelayMilliseconds(1);
        const heln_ceq_entry event = ReadCeqEntry(ceq);
        if ((event.cq_context_high & kValid) == 0) break;
        ConsumeCeqEntry(ceq, event);
    }
    return VEK_SUCCESS;
}

// Queue 1 with 128 entries gives 0x20000000 | 0x800000 | 1 = 0x20800001. Count has to stay below
// 8192, where its shifted value would reach the command bit 0x20000000.
VEK_STATUS _VekHelnPostCompletionEntriestoHw(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 Count) {
    VekWriteMacRegister32(Handle, HELN_COMPLETION_DOORBELL, (Queue & 0x7FFF) | kCompletionDoorbell | Count << 16);
    return VEK_SUCCESS;
}

// Reads and clears slots of the NIC entry size, so Queue has to name a NIC completion queue.
VEK_STATUS _VekHelnReturnAllCqeToHw(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    HELN_SW_CQ_CONTEXT *cq = _VekHelnCq(Handle, _VekHelnGetIndexfromQueue(Handle, Queue));
    if (cq == nullptr || cq->Size == 0 || cq->BaseVirt == nullptr) return VEK_SUCCESS;
    for (UINT32 index = 0; index < cq->Size; ++index) {
        // Empty slots are passed over, so the device gets back exactly one entry for each valid
        // one found.
        if ((NicCqeWord(cq, index) & kValid) == 0) continue;
        VekKMemset(static_cast<UINT8 *>(cq->BaseVirt) + index * kNicCqeBytes, 0, kNicCqeBytes);
        VekWriteMacRegister32(Handle, HELN_COMPLETION_DOORBELL, Queue | kOneCompletion);
    }
    return VEK_SUCCESS;
}
