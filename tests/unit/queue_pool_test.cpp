// Queue calls and the transmit buffer pool on an adapter of the test module: queue checks, current-queue
// twins, the completion wait, packet batches, unit callbacks, the pool in the simulated driver's DMA memory
// (partial and failed allocation, hand-out, ownership, release) and ring descriptor access.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pci.h"
#include "testadapter.h"
#include "vekcodes.h"
#include "vekidentity.h"
#include "vektxrx.h"

namespace unit_queue_pool_test {

namespace {

using QueuesOnTestModule = vektest::OnTestAdapter;
using PoolOnTestModule = vektest::OnTestAdapter;

// Shared by the queue tests as transmit source and receive target alike. Its bytes start at zero
// and are not checked; what counts is the arguments and call counts that the test module records.
UINT8 g_frame[64];

// ---- Queues -------------------------------------------------------------------------------------------------------

TEST_F(QueuesOnTestModule, AQueueNotBelowTheCountIsRefusedWithoutTheModule) {
    Open();  // one transmit and one receive queue
    UINT32 flags = 1;
    // With one queue the valid index is 0, so 1 is the first one past the end. Calls[57] staying
    // at 0 proves that the library refuses by itself, and the same call with queue 0 then brings
    // it to 1.
    EXPECT_EQ(VekTransmitDataOnQueue(handle_, 1, g_frame, sizeof g_frame, &flags), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(module_.Calls[57], 0);
    EXPECT_EQ(VekTransmitDataOnQueue(handle_, 0, g_frame, sizeof g_frame, &flags), VEK_SUCCESS);
    EXPECT_EQ(module_.Calls[57], 1);
    UINT32 count = 0;
    // The receive side refuses the same bad index with a different status than transmit does, so a
    // caller can't test both for one code.
    EXPECT_EQ(VekGetReceiveResourceCountOnQueue(handle_, 1, &count), VEK_INVALID_PARAMETER);
    EXPECT_EQ(module_.Calls[64], 0);
}

TEST_F(QueuesOnTestModule, CurrentQueueFormsUseTheCurrentQueueAndConfirmWaitsFiveHundredByDefault) {
    // Four queues each, set before Open, keep the queues 2 and 3 chosen below under the count. The
    // two choices differ so that a mix-up of the transmit and receive settings would show in the
    // recorded arguments.
    module_.TxQueues = 4;
    module_.RxQueues = 4;
    Open();
    ASSERT_EQ(VekSetCurrentTxQueue(handle_, 2), VEK_SUCCESS);
    ASSERT_EQ(VekSetCurrentRxQueue(handle_, 3), VEK_SUCCESS);
    UINT32 flags = 1, length = 0;
    ASSERT_EQ(VekTransmitData(handle_, g_frame, 60, &flags), VEK_SUCCESS);
    // The first recorded argument is the queue: VekTransmitData takes none, so the 2 can only come
    // from the current transmit queue.
    EXPECT_EQ(module_.LastArgs[57][0], 2u);
    ASSERT_EQ(VekTransmitDataAndConfirm(handle_, g_frame, 60, 0, &flags), VEK_SUCCESS);
    EXPECT_EQ(module_.LastArgs[58][0], 2u);
    // A timeout of 0 reaches the module as 500, while the 7 in the next call arrives unchanged.
    // That call also names its queue itself instead of using the current one.
    EXPECT_EQ(module_.LastArgs[58][3], 500u) << "timeout 0";
    ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle_, 1, g_frame, 60, 7, &flags), VEK_SUCCESS);
    EXPECT_EQ(module_.LastArgs[58][3], 7u);
    ASSERT_EQ(VekReceiveData(handle_, g_frame, &length, &flags), VEK_SUCCESS);
    EXPECT_EQ(module_.LastArgs[61][0], 3u);
    // A module that rejects the queue answers for itself.
    EXPECT_EQ(VekSetCurrentTxQueue(handle_, 9), VEK_INVALID_PARAMETER);
}

TEST_F(QueuesOnTestModule, WithoutQueueSelectionOnlyQueueZeroIsSelected) {
    // Without selection, queue 0 still succeeds because it is the queue in use anyway. Another
    // index gets VEK_NOT_IMPLEMENTED, not the VEK_INVALID_PARAMETER that a selecting module gives
    // for queue 9.
    module_.QueueSelection = false;
    Open();
    EXPECT_EQ(VekSetCurrentRxQueue(handle_, 0), VEK_SUCCESS);
    EXPECT_EQ(VekSetCurrentRxQueue(handle_, 1), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(VekSetCurrentTxQueue(handle_, 0), VEK_SUCCESS);
    EXPECT_EQ(VekSetCurrentTxQueue(handle_, 1), VEK_NOT_IMPLEMENTED);
}

TEST_F(QueuesOnTestModule, ControlStructureOfQueueZeroFallsBackOnTheQueuelessSlot) {
    Open();
    // Clearing the entry in the handle's own function table makes the adapter look like one whose
    // module lacks the per-queue call. The queueless slot 171 has no way to name a queue, so it
    // can stand in for queue 0 only, and queue 1 must fail rather than silently return queue 0's
    // data.
    handle_->NdiFunctions.VekFuncGetTxControlStructureForQueue = nullptr;
    UINT8 control[16];
    EXPECT_EQ(VekGetTxControlStructureForQueue(handle_, 0, control), VEK_SUCCESS);
    EXPECT_EQ(module_.Calls[171], 1);
    EXPECT_EQ(VekGetTxControlStructureForQueue(handle_, 1, control), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(VekGetTxControlStructureForQueue(handle_, 0, nullptr), VEK_INVALID_PARAMETER);
}

// Lives outside the test, so the test sets it to zero before registering. The callback reaches it
// through the context pointer, which shows that the registered pointer is handed back.
int g_receive_callbacks = 0;

TEST_F(QueuesOnTestModule, ASuccessfulReceiveUnitCallsItsCallbackOnce) {
    Open();
    g_receive_callbacks = 0;
    // The lambda captures nothing, so it converts to a plain function pointer, and its state has
    // to come in through Context. Number 3 ties it to the receive unit.
    ASSERT_EQ(VekRegisterEventCallback(
                  handle_, [](void *Context) { ++*static_cast<int *>(Context); }, 3, &g_receive_callbacks),
              VEK_SUCCESS);
    EXPECT_EQ(VekSetReceiveUnit(handle_, TRUE), VEK_SUCCESS);
    EXPECT_EQ(g_receive_callbacks, 1);
    EXPECT_EQ(VekSetTransmitUnit(handle_, TRUE), VEK_SUCCESS);
    EXPECT_EQ(g_receive_callbacks, 1) << "the transmit unit has callback 2";
    // With slot 55 made to fail, the module's status comes back unchanged and the counter stays at
    // 1: the callback runs after a success, not after an attempt.
    module_.FailSlot = 55;
    EXPECT_EQ(VekSetReceiveUnit(handle_, FALSE), module_.FailStatus);
    EXPECT_EQ(g_receive_callbacks, 1);
}

// A batch goes through only if the buffer is not empty, the packet size divides it without a rest
// and one packet fits in a frame. 900/300 gives three packets and passes; 1000/300 leaves 100
// bytes over, and 300/600 holds no whole packet. 3032/1516 divides evenly into two but each packet
// is too large.
TEST_F(QueuesOnTestModule, PacketBatchesAreWholeFramesOfTheBuffer) {
    Open();
    std::vector<UINT8> buffer(1000);
    UINT32 count = 0;
    struct Case {
        UINT32 Buffer, Packet;
        bool Reaches;
    };
    for (const Case &c : {Case{1000, 300, false}, Case{900, 300, true}, Case{300, 600, false}, Case{3000, 1500, true},
                          Case{3032, 1516, false} /* larger than a frame */, Case{0, 300, false}}) {
        // Cleared for each case, so that the 1 or 0 checked below belongs to this call alone.
        module_.Calls[189] = 0;
        EXPECT_EQ(VekLoadPackets(handle_, 0, buffer.data(), c.Buffer, c.Packet, &count),
                  c.Reaches ? VEK_SUCCESS : VEK_INVALID_PARAMETER)
            << c.Buffer << "/" << c.Packet;
        EXPECT_EQ(module_.Calls[189], c.Reaches ? 1 : 0);
    }
    // 900/300 passed above, so here the queue index, and in the next line the null count pointer,
    // is the sole reason for the refusal.
    EXPECT_EQ(VekLoadPackets(handle_, 1, buffer.data(), 900, 300, &count), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekTransmitPackets(handle_, 0, buffer.data(), 900, 300, nullptr), VEK_INVALID_PARAMETER);
    UINT32 maximum = 0;
    ASSERT_EQ(VekGetMaxPacketSize(handle_, &maximum), VEK_SUCCESS);
    EXPECT_EQ(maximum, module_.MaxPacketSize);
}

TEST_F(QueuesOnTestModule, ResettingAPoolWithoutBuffersNeedsAStart) {
    Open();
    // A value other than zero makes the clearing visible: the reset puts the cursor back to 0 even
    // though it reports that there are no buffers.
    handle_->TxControl.Index = 5;
    EXPECT_EQ(_VekResetAllTransmitBuffers(handle_), VEK_ADAPTER_START_REQUIRED);
    EXPECT_EQ(handle_->TxControl.Index, 0u);
    EXPECT_EQ(_VekGetTransmitBufferCount(handle_), 0u);
    EXPECT_EQ(VekGetTxBuffer(handle_, 0), nullptr);
    EXPECT_EQ(VekGetGenericTxControlPointer(handle_), &handle_->TxControl);
    EXPECT_EQ(VekGetGenericTxControlPointer(nullptr), nullptr);
}

// ---- The pool --------------------------------------------------------------------------------------------------------

TEST_F(PoolOnTestModule, TheTransmitResourceSlotBuildsThePoolInDmaMemory) {
    Open();
    // A copy, not a reference, so it keeps the figures from before the pool. Later checks count
    // blocks relative to it, because the adapter may hold DMA memory of its own.
    const sim::DmaArena before = sim::dma_arena();
    ASSERT_EQ(VekAllocateTransmitResources(handle_, 16, nullptr), VEK_SUCCESS);
    const VEK_TX_CONTROL &pool = handle_->TxControl;
    ASSERT_EQ(pool.Count, 16u);
    EXPECT_EQ(pool.Size, module_.TxBufferSize);
    // Each buffer is a DMA block of its own, so 16 buffers add 16 blocks.
    EXPECT_EQ(sim::dma_arena().blocks, before.blocks + 16);
    for (UINT32 i = 0; i < pool.Count; ++i) {
        // Looks the buffer up by the physical address, as a device would. A wrong address would
        // give null here, and the zero first byte shows that the new memory was cleared.
        const UINT8 *device = static_cast<const UINT8 *>(sim::dma_memory(pool.Buffers[i].PhysicalAddress, pool.Size));
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device[0], 0);
        EXPECT_EQ(pool.Buffers[i].UseCount, 0u);
    }
    // Index 15 is the last of 16; an index equal to the count gives null instead of an address
    // past the array.
    EXPECT_EQ(VekGetTxBuffer(handle_, 15), &pool.Buffers[15]);
    EXPECT_EQ(VekGetTxBuffer(handle_, 16), nullptr);

    // Asked again, the old buffers are freed rather than lost.
    ASSERT_EQ(VekAllocateTransmitResources(handle_, 8, nullptr), VEK_SUCCESS);
    EXPECT_EQ(handle_->TxControl.Count, 8u);
    EXPECT_EQ(sim::dma_arena().blocks, before.blocks + 8);

    // The resource count is the smaller of the free descriptors and the free buffers.
    UINT32 count = 0;
    // All 8 buffers are free, so 5 descriptors limit the result to 5. With 64 descriptors the
    // buffers become the limit and the result is 8.
    module_.FreeDescriptors = 5;
    ASSERT_EQ(VekGetTransmitResourceCountOnQueue(handle_, 0, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 5u);
    module_.FreeDescriptors = 64;
    ASSERT_EQ(VekGetTransmitResourceCount(handle_, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 8u);
    module_.FailSlot = 240;
    // A marker value: when the descriptor query fails, the caller's count must keep it, so the
    // count may be used only after a success.
    count = 0x7357;
    EXPECT_EQ(VekGetTransmitResourceCountOnQueue(handle_, 0, &count), module_.FailStatus);
    EXPECT_EQ(count, 0x7357u);

    // Releasing the adapter gives the DMA memory back: nothing of the adapter is left in the arena.
    ASSERT_EQ(VekReleaseAdapter(handle_), VEK_SUCCESS);
    // The handle is gone after the release, so the fixture must not find it here and use it again.
    handle_ = nullptr;
    EXPECT_EQ(sim::dma_arena().blocks, 0u);
}

TEST_F(PoolOnTestModule, DmaRunningOutAtTheTenthBufferKeepsNine) {
    // The tenth DMA allocation fails, leaving nine buffers. That is enough for a working pool, so
    // the call keeps them but returns a status other than VEK_SUCCESS; callers must take the size
    // from Count, not from the 32 they asked for.
    Open(R"("dma_fail_at": 10,)");
    const sim::DmaArena before = sim::dma_arena();
    EXPECT_EQ(VekAllocateTransmitResources(handle_, 32, nullptr), VEK_RESOURCE_ALLOCATION_INCOMPLETE);
    EXPECT_EQ(handle_->TxControl.Count, 9u);
    EXPECT_EQ(handle_->TxControl.Index, 0u);
    EXPECT_EQ(sim::dma_arena().blocks, before.blocks + 9);
    EXPECT_EQ(_VekGetTransmitBufferCount(handle_), 9u);
}

TEST_F(PoolOnTestModule, DmaRunningOutAtTheFifthBufferLeavesNoPool) {
    // Here only four buffers exist when the allocation fails, which is too few. The four are given
    // back, so blocks and bytes both return to the earlier figures and no half-built pool stays on
    // the handle.
    Open(R"("dma_fail_at": 5,)");
    const sim::DmaArena before = sim::dma_arena();
    EXPECT_EQ(VekAllocateTransmitResources(handle_, 32, nullptr), VEK_RESOURCE_ALLOCATION_FAILED);
    EXPECT_EQ(handle_->TxControl.Count, 0u);
    EXPECT_EQ(handle_->TxControl.Buffers, nullptr);
    EXPECT_EQ(sim::dma_arena().blocks, before.blocks);
    EXPECT_EQ(sim::dma_arena().bytes_in_use, before.bytes_in_use);
}

TEST_F(PoolOnTestModule, HandOutRoundRobinWithOwnersAndUses) {
    Open();
    ASSERT_EQ(_VekAllocateTransmitBuffers(handle_, 4, 256, 0), VEK_SUCCESS);
    VEK_TX_CONTROL &pool = handle_->TxControl;
    // The result is a buffer index. Each hand-out marks its buffer with one use and moves the
    // cursor on, so the second call gets 1.
    EXPECT_EQ(_VekGetNextAvailableTransmitBuffer(handle_, 0), 0u);
    EXPECT_EQ(_VekGetNextAvailableTransmitBuffer(handle_, 0), 1u);
    // Puts the cursor back on a busy buffer, so the next search has to step over 0 and 1.
    pool.Index = 0;
    // Buffers 0 and 1 busy: queue 2 gets buffer 2, and the search moves one past where it began.
    EXPECT_EQ(_VekGetNextAvailableTransmitBuffer(handle_, 2), 2u);
    // The owner is stored as queue plus one, so queue 2 is kept as 3 and zero is left to mean that
    // nobody owns the buffer.
    EXPECT_EQ(pool.Buffers[2].OwnedByQueuePlusOne, 3u);
    EXPECT_EQ(pool.Index, 1u);
    // The search starts at 1, passes the busy buffers 1 and 2 and takes 3, which was the last free
    // one.
    EXPECT_EQ(_VekGetNextAvailableTransmitBuffer(handle_, 1), 3u);

    // Every buffer busy: nothing handed out and nothing changed.
    const UINT32 index = pool.Index;
    // A copy of the whole records, compared byte by byte below, so a change to any field by the
    // failed search would be noticed.
    std::vector<VEK_TX_BUFFER> buffers(pool.Buffers, pool.Buffers + 4);
    EXPECT_EQ(_VekGetNextAvailableTransmitBuffer(handle_, 0), VEK_NO_TX_BUFFER);
    EXPECT_EQ(pool.Index, index);
    EXPECT_EQ(std::memcmp(buffers.data(), pool.Buffers, sizeof(VEK_TX_BUFFER) * 4), 0);

    // Only the owner adds and drops uses; the last use clears the owner.
    EXPECT_EQ(_VekIncrementTransmitBufferReferenceAt(handle_, 2, 1), VEK_INVALID_PARAMETER);
    // The hand-out counted as the first use, so this makes two, and two releases are needed before
    // buffer 2 is free.
    EXPECT_EQ(_VekIncrementTransmitBufferReferenceAt(handle_, 2, 2), VEK_SUCCESS);
    EXPECT_EQ(pool.Buffers[2].UseCount, 2u);
    // The release takes the index by pointer and overwrites it with VEK_NO_TX_BUFFER on success,
    // so that the caller can't release through it twice. A refused release leaves it alone. This
    // is why the test loads it again after each success.
    UINT32 at = 2;
    EXPECT_EQ(_VekReleaseTransmitBufferAt(handle_, &at, 0), VEK_INVALID_PARAMETER) << "not the owner";
    EXPECT_EQ(at, 2u);
    EXPECT_EQ(_VekReleaseTransmitBufferAt(handle_, &at, 2), VEK_SUCCESS);
    EXPECT_EQ(at, VEK_NO_TX_BUFFER);
    EXPECT_EQ(pool.Buffers[2].OwnedByQueuePlusOne, 3u) << "one use left";
    at = 2;
    EXPECT_EQ(_VekReleaseTransmitBufferAt(handle_, &at, 2), VEK_SUCCESS);
    EXPECT_EQ(pool.Buffers[2].OwnedByQueuePlusOne, 0u);
    EXPECT_EQ(pool.Buffers[2].UseCount, 0u);
    at = 2;
    EXPECT_EQ(_VekReleaseTransmitBufferAt(handle_, &at, 2), VEK_INVALID_PARAMETER) << "no owner any more";
    EXPECT_EQ(_VekReleaseTransmitBufferAt(handle_, nullptr, 2), VEK_INVALID_PARAMETER);
    // Four is the count, hence the first index out of range.
    at = 4;
    EXPECT_EQ(_VekReleaseTransmitBufferAt(handle_, &at, 0), VEK_INVALID_PARAMETER);
    // Buffers 0, 1 and 3 are still in use; only buffer 2 came back.
    EXPECT_EQ(_VekGetTransmitBufferCount(handle_), 1u);

    // The reset drops uses and owners whoever holds them, but keeps the buffers: all four are free
    // again.
    ASSERT_EQ(_VekResetAllTransmitBuffers(handle_), VEK_SUCCESS);
    EXPECT_EQ(_VekGetTransmitBufferCount(handle_), 4u);
    EXPECT_EQ(pool.Buffers[0].OwnedByQueuePlusOne, 0u);

    // The field needs a value first, or the null check after the free would pass without the free
    // having touched it.
    pool.BlastAllocInfo = static_cast<VEK_BLAST_INFO *>(_VekAllocateMemory(sizeof(VEK_BLAST_INFO), __FILE__, __LINE__));
    ASSERT_EQ(_VekFreeTransmitBuffers(handle_), VEK_SUCCESS);
    EXPECT_EQ(pool.Buffers, nullptr);
    EXPECT_EQ(pool.BlastAllocInfo, nullptr);
    EXPECT_EQ(pool.Count, 0u);
}

// The free-buffer count the pool keeps is the count of buffers without a use, whatever the order of hand-outs,
// added and dropped uses (by owners and others), resets, a pool made anew and a partial pool.
TEST_F(PoolOnTestModule, TheKeptFreeCountIsTheCountOfUnusedBuffersAfterEveryStep) {
    // The failure at allocation 30 lies beyond the first 13 buffers and strikes only in the
    // request for 40 at the end.
    Open(R"("dma_fail_at": 30,)");
    // Counts the free buffers afresh from their use counts, as the reference for the count the
    // pool keeps. The null test lets it answer 0 when there is no pool.
    const auto walked = [this] {
        const VEK_TX_CONTROL &pool = handle_->TxControl;
        UINT32 free = 0;
        for (UINT32 i = 0; pool.Buffers != nullptr && i < pool.Count; ++i) free += pool.Buffers[i].UseCount == 0;
        return free;
    };
    ASSERT_EQ(_VekAllocateTransmitBuffers(handle_, 13, 256, 0), VEK_SUCCESS);
    // A fixed seed gives the same steps on each run, so the step number in a failure message is
    // enough to repeat it.
    UINT32 seed = 7;
    const auto next = [&seed](UINT32 Range) {
        // The unsigned product wraps at 32 bits by design. The result is taken from the upper half
        // because the low bits of such a generator repeat after short cycles.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % Range;
    };
    for (int step = 0; step < 3000; ++step) {
        // Buffers run from 0 to 14 in a pool of 13, so 13 and 14 are out of range. Together with
        // wrong owners they mix refused calls among the good ones, and a refused call must not
        // move the count.
        const UINT32 queue = next(3), buffer = next(15);
        UINT32 at = buffer;
        const UINT32 action = next(10);
        // Of ten actions, three hand out, two add a use, four drop one, and the last resets, but
        // only on steps divisible by 7. Frequent resets would keep the pool from filling up.
        // Results are ignored because refusals are expected.
        if (action < 3) {
            (void)_VekGetNextAvailableTransmitBuffer(handle_, queue);
        } else if (action < 5) {
            (void)_VekIncrementTransmitBufferReferenceAt(handle_, buffer, queue);
        } else if (action < 9) {
            (void)_VekReleaseTransmitBufferAt(handle_, &at, queue);
        } else if (step % 7 == 0) {
            (void)_VekResetAllTransmitBuffers(handle_);
        }
        ASSERT_EQ(_VekGetTransmitBufferCount(handle_), walked()) << "step " << step;
    }
    // Replaces the old pool while some of its buffers may still be in use. The kept count has to
    // start again from the buffers really obtained, not from 40.
    ASSERT_EQ(_VekAllocateTransmitBuffers(handle_, 40, 256, 0), VEK_RESOURCE_ALLOCATION_INCOMPLETE);
    EXPECT_EQ(_VekGetTransmitBufferCount(handle_), walked());
    (void)_VekGetNextAvailableTransmitBuffer(handle_, 0);
    EXPECT_EQ(_VekGetTransmitBufferCount(handle_), walked());
    ASSERT_EQ(_VekFreeTransmitBuffers(handle_), VEK_SUCCESS);
    EXPECT_EQ(_VekGetTransmitBufferCount(handle_), 0u);
}

TEST_F(PoolOnTestModule, DescriptorsAreCopiedInRequestModeAndUsedInPlaceWhenMapped) {
    requests_ = true;  // pinned: the ring is the driver's, and the case switches to the mapped path itself below
    Open();
    VEK_PHYSICAL_ADDRESS physical = 0;
    auto *ring = static_cast<VEK_GENERIC_DESCRIPTOR *>(
        _VekAllocateDeviceDmaMemory(handle_, 0x1000, 0x1000, &physical, __FILE__, __LINE__));
    ASSERT_NE(ring, nullptr);
    // A second view of the ring, found by its physical address, so the checks don't depend on the
    // functions under test. Each byte holds its offset plus one, which makes a shifted copy
    // visible.
    auto *device = static_cast<UINT8 *>(sim::dma_memory(physical, 64));
    for (UINT32 i = 0; i < 64; ++i) device[i] = static_cast<UINT8>(i + 1);

    // Room for a 32-byte descriptor and 16 guard bytes; the 0xEE pattern shows a copy that runs
    // too far.
    UINT8 copy[48];
    std::memset(copy, 0xEE, sizeof copy);
    auto *buffer = reinterpret_cast<VEK_GENERIC_DESCRIPTOR *>(copy);
    EXPECT_EQ(_VekFetchGenericDescriptor(ring, buffer, 4, TRUE), buffer) << "not mapped: a copy";
    for (UINT32 i = 0; i < 32; ++i) ASSERT_EQ(copy[i], i + 1) << i;
    EXPECT_EQ(copy[32], 0xEE) << "exactly 32 bytes";

    std::memset(copy, 0xA5, 32);
    _VekReturnGenericDescriptor(ring, buffer, 4, TRUE);
    EXPECT_EQ(device[31], 0xA5);
    EXPECT_EQ(device[32], 33) << "exactly 32 bytes back";
    std::memset(copy, 0x5A, 16);
    // One ring element is 16 bytes, so ring + 2 is offset 32. The small form writes offsets 32 to
    // 47, and offset 48 keeps its 49.
    _VekReturnGenericDescriptor(ring + 2, buffer, 0, FALSE);
    EXPECT_EQ(device[32], 0x5A);
    EXPECT_EQ(device[48], 49) << "16 bytes for a small descriptor";

    // Mapped: the ring itself, nothing copied either way.
    Global_CanMapUserSpace = TRUE;
    Global_DevMemFilePtr = 1;
    std::memset(copy, 0xEE, sizeof copy);
    // EXPECT rather than ASSERT matters here: an early exit would leave both globals set for the
    // free below and for later tests.
    EXPECT_EQ(_VekFetchGenericDescriptor(ring, buffer, 4, TRUE), ring);
    _VekReturnGenericDescriptor(ring, buffer, 4, TRUE);
    Global_CanMapUserSpace = FALSE;
    Global_DevMemFilePtr = 0;
    EXPECT_EQ(copy[0], 0xEE);
    // Still the byte from the first return: the mapped return wrote nothing, although copy held
    // 0xEE by then.
    EXPECT_EQ(device[0], 0xA5);
    _VekFreeDeviceDmaMemory(handle_, ring, __FILE__, __LINE__);
}

// ---- A received packet's copy to the caller ------------------------------------------------------------------------

TEST_F(PoolOnTestModule, AReceivedPacketReachesTheCallerCutToRoomFrameAndRingBuffer) {
    Open();
    VEK_PHYSICAL_ADDRESS physical = 0;
    void *ring_buffer = _VekAllocateDeviceDmaMemory(handle_, 128, 16, &physical, __FILE__, __LINE__);
    ASSERT_NE(ring_buffer, nullptr);
    auto *device = static_cast<UINT8 *>(sim::dma_memory(physical, 128));
    for (UINT32 i = 0; i < 128; ++i) device[i] = static_cast<UINT8>(i + 1);
    // The expected length is the smallest of room, packet length, largest frame and ring buffer
    // size; each of the first four rows lets a different one win. In the fourth, 0xFFFF is cut to
    // 64 although the block has 128 bytes, so reading too far would show. Without a ring buffer
    // the result is still 60, so it is not proof that bytes were written.
    const struct {
        const char *name;
        UINT32 room, length, largest_frame, buffer_bytes, copied;
        bool buffer;
    } cases[] = {
        {"the caller's room", 20, 60, 1518, 128, 20, true},
        {"the packet", 100, 60, 1518, 128, 60, true},
        {"the largest frame", 100, 60, 40, 128, 40, true},
        {"a device length past the ring buffer", 100, 0xFFFF, 1518, 64, 64, true},
        {"no ring buffer: nothing copied", 100, 60, 1518, 128, 60, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        handle_->MaxPacketSize = c.largest_frame;
        UINT8 data[128];
        std::memset(data, 0xEE, sizeof data);
        EXPECT_EQ(_VekCopyReceivedPacket(handle_, data, c.room, c.buffer ? ring_buffer : nullptr, c.length,
                                         c.buffer_bytes),
                  c.copied);
        // Without a ring buffer nothing may be written, so the guard check below then looks at the
        // very first byte.
        const UINT32 written = c.buffer ? c.copied : 0;
        for (UINT32 i = 0; i < written; ++i) ASSERT_EQ(data[i], i + 1) << i;
        EXPECT_EQ(data[written], 0xEE) << "nothing past the bound";
    }
    _VekFreeDeviceDmaMemory(handle_, ring_buffer, __FILE__, __LINE__);
}

}  // namespace

}  // namespace unit_queue_pool_test
