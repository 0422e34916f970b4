// The virtualisation and receive-filter tests, in loopback: two virtual functions talking to their physical
// function and to each other, VMDq pools, VLAN filtering and tag stripping, the receive-address and
// promiscuous filters.
#include "toskvirttests.h"

#include <algorithm>
#include <cstring>

#include "toskpacket.h"
#include "tosktests.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

constexpr UINT32 kProgressMask = 0x100000;
// The same bits as kErrorMask | kProgressMask (0x800000 | 0x100000), so a failure line carries
// both.
constexpr UINT32 kFailureMask = 0x900000;
constexpr UINT32 kErrorMask = 0x800000;
constexpr UINT32 kEntryMask = 0x10000;
constexpr VEK_DESCRIPTOR_TYPE kLegacy = static_cast<VEK_DESCRIPTOR_TYPE>(0);
constexpr VEK_DESCRIPTOR_TYPE kAdvanced = static_cast<VEK_DESCRIPTOR_TYPE>(1);
constexpr UINT32 kVmdqBufferSize = TOSK_MAX_PACKET_SIZE;
constexpr UINT32 kVlanBufferSize = TOSK_MAX_PACKET_SIZE;
constexpr UINT64 kVlanPacketFormat = 0xFFFFFFFFFF190001ull;    // VLAN-tagged Ethernet II
constexpr UINT64 kClientVlanPacketFormat = 0xFFFFFFFFFF030001ull;  // plain Ethernet II
constexpr UINT64 kVlanEnabledFrames = 4096;
constexpr UINT64 kClientVlanFrames = 10;
constexpr UINT32 kRxFilterAddresses = 6;  // receive addresses programmed; one more frame goes to an address outside
// Seven is also the count a pass must find in the receive queue, though it transmits eight times:
// six frames to table addresses, one to the outside address that is dropped, and that last one
// again under promiscuous mode.
constexpr UINT32 kRxFilterFrames = kRxFilterAddresses + 1;
constexpr UINT32 kRxFilterSettleMs = 500;
constexpr UINT32 kPromiscuousNone = 0;
constexpr UINT32 kBroadcastsAccepted = 4;  // broadcasts accepted, nothing promiscuous

// Only the exact value 1 counts as set; another nonzero BOOLEAN reads as not set.
bool IsSet(BOOLEAN Value) { return Value == 1; }
const CHAR *TextOf(VEK_STATUS Status) { return VekGetStatusCodeDescription(Status); }

template <typename T>
T *Allocate(UINT32 Bytes) {
    // Bytes is a size in bytes, not a number of elements, and no constructor runs on the memory.
    // Callers test for null and hand the block back to _VekFreeMemory. The file and line recorded
    // are those of this helper, whichever test asked.
    return static_cast<T *>(_VekAllocateMemory(Bytes, __FILE__, __LINE__));
}

// The adapter's MAC address with Index added to byte 2, the address of entry or pool Index.
void AddressOfEntry(const UINT8 *Base, UINT32 Index, UINT8 *Address) { _VekComputeMacAddress(Base, Index, Address); }

}  // namespace

// ---- Virtual functions ---------------------------------------------------------------------------------------------

VEK_STATUS _ToskTestIovMailbox(TOSK_ADAPTER_NODE *PfNode, TOSK_ADAPTER_NODE *VfNode, UINT32 *StopFlag) {
    if (PfNode == nullptr || VfNode == nullptr || StopFlag == nullptr) return VEK_INVALID_PARAMETER;
    // The slot is taken from the physical function's table; the virtual function's node is only
    // passed along to it.
    const TOSK_TEST_IOV_MAILBOX slot = PfNode->FunctionTable.ToskFuncTestIovMailbox;
    if (slot == nullptr) return VEK_NOT_IMPLEMENTED;
    return slot(PfNode, VfNode, StopFlag);
}

VEK_STATUS _ToskTestIovTwoVfTxRx(TOSK_ADAPTER_NODE *Vf1Node, TOSK_ADAPTER_NODE *Vf2Node, UINT32 * /*StopFlag*/) {
    if (Vf1Node == nullptr || Vf2Node == nullptr) return VEK_INVALID_PARAMETER;
    // Both buffers are obtained before either adapter is touched, so the allocation failure below
    // can return without stopping anything.
    UINT8 *tx = Allocate<UINT8>(TOSK_IOV_FRAME_SIZE);
    UINT8 *rx = Allocate<UINT8>(TOSK_IOV_FRAME_SIZE);
    VekMaskedDebugPrint(kProgressMask, "\nEntering _ToskTestIovTwoVfTxRx to test switch packet buffer\n");
    if (tx == nullptr || rx == nullptr) {
        _VekFreeMemory(tx, __FILE__, __LINE__);
        _VekFreeMemory(rx, __FILE__, __LINE__);
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    VEK_ADAPTER_HANDLE sender = Vf1Node->AdapterHandle;
    VEK_ADAPTER_HANDLE receiver = Vf2Node->AdapterHandle;
    VekResetAdapter(sender);
    VekResetAdapter(receiver);
    // The destination is the receiver's own address, which is what leads the frame from one
    // function to the other. The length returned here is used for the send and again as the exact
    // length the received frame must have.
    const UINT16 length = _ToskBuildSimplePacket(Vf1Node, Vf2Node->PermanentNetAddress, TOSK_PACKET_TYPE_DIAGNOSTIC, 0,
                                                 TOSK_IOV_FRAME_SIZE, nullptr, 0, tx);
    // The exchange runs one way, so only the sender's transmit unit and the receiver's receive
    // unit are switched on.
    VekSetTransmitUnit(sender, TRUE);
    VekSetReceiveUnit(receiver, TRUE);
    VekMaskedDebugPrint(kProgressMask, " _ToskTestIovTwoVfTxRx: Transmitting packet from VF1 to VF2\n");

    VEK_STATUS result = VekTransmitDataAndConfirm(sender, tx, length, TOSK_CONFIRM_TIMEOUT, nullptr);
    if (result != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFailureMask, " _ToskTestIovTwoVfTxRx:Transmit failed code 0x%08x - %s\n", result,
                            TextOf(result));
    } else {
        // Failure is assumed until a matching frame arrives. Silence through every attempt and a
        // run of frames that all fail the comparison therefore end with the same code.
        result = _ToskMakeCode(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
        // At most 500 attempts with a delay of 1 ms after each unsuccessful one, so a frame that
        // never comes costs about half a second. A frame that fails validation uses up an attempt
        // as well.
        for (UINT32 attempt = 0; attempt < TOSK_IOV_RECEIVE_ATTEMPTS; ++attempt) {
            // The length goes in by pointer and can come back changed, so it is set afresh for
            // each attempt. Clearing the buffer keeps bytes of an earlier frame from helping a
            // short one to match.
            UINT32 received = length;
            std::memset(rx, 0, TOSK_IOV_FRAME_SIZE);
            if (VekReceiveData(receiver, rx, &received, nullptr) == VEK_SUCCESS) {
                VekMaskedDebugPrint(kProgressMask, " _ToskTestIovTwoVfTxRx:Packet received\n");
                // A frame cut short is not the frame sent, however well its first bytes match.
                if (received == length && std::memcmp(rx, tx, received) == 0) {
                    VekMaskedDebugPrint(kProgressMask, " _ToskTestIovTwoVfTxRx:Packet validated correctly.\n");
                    result = VEK_SUCCESS;
                    break;
                }
                VekMaskedDebugPrint(kProgressMask, " _ToskTestIovTwoVfTxRx:Packet failed validation. Will see if "
                                                   "another packet exists.\n");
            }
            VekDelayMilliseconds(1);
        }
    }
    // Reached after a failed transmit, a timeout and a match alike, so both functions are stopped
    // on every path that reset them.
    VekStopAdapter(sender);
    VekStopAdapter(receiver);
    _VekFreeMemory(tx, __FILE__, __LINE__);
    _VekFreeMemory(rx, __FILE__, __LINE__);
    return result;
}

VEK_STATUS _ToskGenericTestIov(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekMaskedDebugPrint(kProgressMask, "Entering _ToskGenericTestIov and enabling virtual functions\n");
    // Logs the code and hands it back unchanged. Every exit after the null check goes through it,
    // so the log shows how the test ended.
    auto returning = [](VEK_STATUS Result) {
        VekMaskedDebugPrint(kProgressMask, "_ToskGenericTestIov: returning code 0x%08x - %s\n", Result, TextOf(Result));
        return Result;
    };
    // Checked before the reset, so an adapter with fewer than two virtual functions is left
    // untouched.
    if (VekGetNoOfVfsSupported(handle) < TOSK_IOV_TEST_VFS) {
        VekMaskedDebugPrint(kFailureMask, " _ToskGenericTestIov: Error no supported VF's.\n");
        return returning(_ToskMakeCode(TOSK_STATUS_TEST_NOT_SUPPORTED));
    }

    VekMaskedDebugPrint(kProgressMask, " _ToskGenericTestIov: Enabling %d VFs for testing.\n", TOSK_IOV_TEST_VFS);
    VekResetAdapter(handle);
    // Loopback and link are set up on the physical function before any virtual function exists.
    // That is why the failures here and at the link check can return directly, with nothing to
    // disable.
    VEK_STATUS result = _ToskSetPreferredLoopbackMode(Node, nullptr);
    if (result != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFailureMask, " _ToskGenericTestIov: Could not setup loopback mode code 0x%08x - %s\n",
                            result, TextOf(result));
        return returning(result);
    }
    if (ToskPollForValidLinkState(Node, StopFlag, 0) != TRUE) {
        result = VEK_ADAPTER_HAS_NO_LINK;
        VekMaskedDebugPrint(kFailureMask, " _ToskGenericTestIov: Could establish link error code 0x%08x - %s\n",
                            result, TextOf(result));
        return returning(result);
    }
    result = VekEnableVirtualDevices(handle, TOSK_IOV_TEST_VFS, TRUE);
    if (result != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFailureMask, " _ToskGenericTestIov: Could not enable VFs error code 0x%08x - %s\n",
                            result, TextOf(result));
        return returning(result);
    }

    // From here on the virtual functions are enabled, and every path disables them again.
    TOSK_ADAPTER_NODE *list = ToskFindAndInitVfs(Node, TOSK_IOV_TEST_VFS);
    // Both start null so that the release loop can tell which nodes were obtained. If the run on
    // function 0 fails, the search loop ends there, entry 1 stays null and only function 0 is
    // released.
    TOSK_ADAPTER_NODE *vfs[TOSK_IOV_TEST_VFS] = {nullptr, nullptr};
    if (list == nullptr) {
        VekMaskedDebugPrint(kFailureMask, " _ToskGenericTestIov: VF adapter list not found.\n");
        result = _ToskMakeCode(TOSK_STATUS_ADAPTER_LIST_NOT_GENERATED);
    } else {
        for (UINT32 vf = 0; vf < TOSK_IOV_TEST_VFS; ++vf) {
            vfs[vf] = ToskGetNthAdapter(list, vf);
            if (vfs[vf] == nullptr) {
                VekMaskedDebugPrint(kFailureMask, " _ToskGenericTestIov: VF[%X] not found.\n", vf);
                result = _ToskMakeCode(TOSK_STATUS_TEST_NOT_SUPPORTED);
                continue;
            }
            // Each function first proves that it can send to and receive from its own address,
            // before it is used with a partner.
            result = ToskTestIovTransmitAndReceive(vfs[vf], StopFlag);
            // Leaving at the first failed run keeps its code in result, which a good run of the
            // next function would otherwise overwrite.
            if (result != VEK_SUCCESS) break;
        }
        // The mailbox and the exchange need both functions: a missing one keeps its result, and nothing runs
        // with a null node.
        if (result == VEK_SUCCESS) result = _ToskTestIovMailbox(Node, vfs[0], StopFlag);
        // The steps build on each other: own traffic, then the mailbox between physical function
        // and function 0, then a frame from function 0 to function 1. Each needs the success of
        // the one before, so result names the first step that failed.
        if (result == VEK_SUCCESS) result = _ToskTestIovTwoVfTxRx(vfs[0], vfs[1], StopFlag);
    }

    // The undoing order matters: the nodes were taken from the list, so they are released before
    // the list is freed, and the virtual functions are disabled only once no node for them is left
    // in use here.
    for (UINT32 vf = 0; vf < TOSK_IOV_TEST_VFS; ++vf) {
        if (vfs[vf] == nullptr) continue;
        VekMaskedDebugPrint(kProgressMask, " _ToskGenericTestIov: Releasing virtual adapter %d\n", vf);
        ToskReleaseAdapter(vfs[vf]);
    }
    ToskFreeAdapterList(&list);
    VekMaskedDebugPrint(kProgressMask, " _ToskGenericTestIov: Disabling virtual functions in config space\n");
    // The status of this call is not kept; the returned code speaks for the tests alone.
    VekEnableVirtualDevices(handle, TOSK_IOV_TEST_VFS, FALSE);
    return returning(result);
}

// ---- VMDq ------------------------------------------------------------------------------------------------------

VEK_STATUS _ToskGenericSetMacAddressPacketClassification(TOSK_ADAPTER_NODE *Node, UINT8 *BaseAddress, UINT32 Count,
                                                         BOOLEAN Enable) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    if (Enable == TRUE) {
        // A Count larger than the receive-address table writes no address at all, not the part
        // that would fit. Descriptor types, queue selection and classification are still set.
        if (Count <= VekGetNumberOfRarEntries(handle)) {
            UINT8 own[6] = {0, 0, 0, 0, 0, 0};
            const UINT8 *base = BaseAddress;
            if (base == nullptr) {
                VekReadAdapterMacAddress(handle, own);
                base = own;
            }
            // Starts at 1 because entry 0 is left with the address it already holds. With Count 4,
            // entries 1, 2 and 3 receive the base address with 1, 2 and 3 added.
            for (UINT32 entry = 1; entry < Count; ++entry) {
                UINT8 address[6];
                AddressOfEntry(base, entry, address);
                VekSetRarEntry(handle, address, entry);
            }
        }
        VekSetTxDescriptorType(handle, kLegacy);
        VekSetRxDescriptorType(handle, kAdvanced);
        UINT32 pools = 0, per_pool = 0;
        BOOLEAN contiguous = FALSE;
        VekGetNoOfVmdqPoolsSupported(handle, &pools, &per_pool, &contiguous);
        // There can be more addresses than pools: a Count of 16 on an adapter with 8 pools visits
        // 8 queues.
        const UINT32 selected = std::min(Count, pools);
        for (UINT32 pool = 0; pool < selected; ++pool) {
            // The same mapping as QueueOfPool. Eight contiguous pools of two queues select queues
            // 0, 2, 4 and so on to 14; otherwise the queues are 0 to 7. The last pool's queue is
            // the one left current.
            VekSetCurrentRxQueue(handle, contiguous == TRUE ? pool * per_pool : pool);
        }
    } else {
        // Switching off ignores BaseAddress and Count. It drops the receive resources and makes
        // queue 0 current in both directions, undoing the queue selection of the enabling branch.
        VekFreeReceiveResources(handle);
        VekSetCurrentTxQueue(handle, 0);
        VekSetCurrentRxQueue(handle, 0);
    }
    // Both branches end here, and this is the only status the caller sees; those of the address,
    // descriptor and queue calls above are not reported.
    return VekSetHwMacAddressPacketClassification(handle, Enable);
}

VEK_STATUS _ToskGenericSetupVMDqForTest(TOSK_ADAPTER_NODE *Node, UINT32 *RarEntries, UINT32 *Pools,
                                        UINT32 *QueuesPerPool, UINT32 *ContiguousQueuesInPool, BOOLEAN Enable) {
    if (Node == nullptr || RarEntries == nullptr) return VEK_INVALID_PARAMETER;
    // Tested before the other pointers, so a caller that only switches off may pass null for them.
    // RarEntries is still needed, as its value is read here.
    if (Enable != TRUE) return _ToskGenericSetMacAddressPacketClassification(Node, nullptr, *RarEntries, FALSE);
    if (Pools == nullptr || QueuesPerPool == nullptr || ContiguousQueuesInPool == nullptr) return VEK_INVALID_PARAMETER;
    *RarEntries = VekGetNumberOfRarEntries(Node->AdapterHandle);
    // The count passed is the size of the whole table, just read, so the range check in the callee
    // holds and every entry after 0 is given an address.
    const VEK_STATUS status = _ToskGenericSetMacAddressPacketClassification(Node, nullptr, *RarEntries, TRUE);
    if (status != VEK_SUCCESS) return status;
    BOOLEAN contiguous = FALSE;
    const VEK_STATUS geometry = VekGetNoOfVmdqPoolsSupported(Node->AdapterHandle, Pools, QueuesPerPool, &contiguous);
    *ContiguousQueuesInPool = contiguous == TRUE ? TRUE : FALSE;
    return geometry;
}

namespace {

// The receive queue of pool Pool.
UINT32 QueueOfPool(UINT32 Pool, UINT32 QueuesPerPool, bool Contiguous) {
    // Pool 3 with four queues per pool has queue 12 when the queues are contiguous, and queue 3
    // when they are not.
    return Contiguous ? Pool * QueuesPerPool : Pool;
}

// The frames of the VMDq test, one to each receive-address entry in turn; each must land on the queue of the
// entry's pool.
VEK_STATUS SendToEveryPool(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 *StopFlag, UINT8 *Tx,
                           UINT8 *Rx, UINT32 RarEntries, UINT32 Pools, UINT32 QueuesPerPool, bool Contiguous) {
    for (UINT32 frame = 0; frame < TOSK_VMDQ_TEST_FRAMES; ++frame) {
        // Divides by RarEntries, and by Pools further down; the caller has to rule out zero for
        // both.
        const UINT32 entry = frame % RarEntries;
        UINT8 address[6];
        // The destination is computed with the same helper that the generic setup uses for the
        // table, so frame and entry agree. For entry 0 it is the address with nothing added.
        AddressOfEntry(Node->PermanentNetAddress, entry, address);
        const UINT16 length = _ToskBuildPacket(Node, Params, address, 0, nullptr, Tx);
        VEK_STATUS status = _ToskSendOnePacket(Node, Params, 0, Tx, length, nullptr);
        if (status == VEK_SUCCESS) {
            std::memset(Rx, 0, kVmdqBufferSize);
            UINT32 received = kVmdqBufferSize;
            // Entries beyond the number of pools wrap round. With 16 entries and 8 contiguous
            // pools of two queues, frame 28 goes to entry 12, hence pool 4, and is expected on
            // queue 8.
            const UINT32 queue = QueueOfPool(entry % Pools, QueuesPerPool, Contiguous);
            // Only the expected queue is polled, so a frame that was steered to another queue
            // shows up as a failed receive.
            status = _ToskPollForAndReceivePacket(Node, Params, queue, Rx, &received, StopFlag, nullptr);
        }
        // A failed send and a failed receive are reported with the same code, and the first one
        // ends the test.
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFailureMask, "Packet was not received or bad packet on expected queue in VMDq test.\n");
            return _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
        }
    }
    VekMaskedDebugPrint(kProgressMask, "VMDq support test passed.\n");
    return VEK_SUCCESS;
}

}  // namespace

VEK_STATUS _ToskGenericTestVMDqSupportInHw(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                           VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekMaskedDebugPrint(kProgressMask, "Running VMDq support test\n");
    if (!IsSet(Params->DontResetAdapter)) VekResetAdapter(handle);
    UINT32 rar_entries = 0, pools = 0, per_pool = 0, contiguous = 0;
    VEK_STATUS result = _ToskSetupVMDqForTest(Node, &rar_entries, &pools, &per_pool, &contiguous, TRUE);
    if (result != VEK_SUCCESS) return result;

    VekStartAdapter(handle);
    _ToskSetPreferredLoopbackMode(Node, LinkSettings);
    _ToskPollForValidLinkState(Node, StopFlag, 0, Params->IgnoreLinkStatus);
    // Refreshes the node's copy from the adapter, because the pool addresses in the records and
    // the destinations of the frames are both derived from it.
    VekReadAdapterMacAddress(handle, Node->PermanentNetAddress);

    // One record per receive queue the pools use, each holding its pool's address, so that the receive path
    // counts a frame to any pool address as the test's. The records are indexed by queue: with contiguous pools
    // of several queues, pool p's queue is p x QueuesPerPool.
    const bool contiguous_pools = contiguous == TRUE;
    // The highest queue index in use plus one. Eight contiguous pools of two queues need 15
    // records, of which only the even-numbered ones are given an address. The test for zero pools
    // keeps pools - 1 from wrapping to a huge unsigned value.
    const UINT32 records = pools == 0 ? 0 : QueueOfPool(pools - 1, per_pool, contiguous_pools) + 1;
    auto *queues = records == 0 ? nullptr : Allocate<TOSK_QUEUE_CONTEXT>(records * sizeof(TOSK_QUEUE_CONTEXT));
    if (queues != nullptr) {
        for (UINT32 pool = 0; pool < pools; ++pool) {
            AddressOfEntry(Node->PermanentNetAddress, pool, queues[QueueOfPool(pool, per_pool, contiguous_pools)].MacAddress);
        }
    }
    // Set before the units are switched on, so the records are in place when the first frame
    // arrives. It may be null here; no frame is sent in that case.
    Node->MultiQueueStats = queues;
    VekSetTransmitUnit(handle, TRUE);
    VekSetReceiveUnit(handle, TRUE);

    UINT8 *tx = Allocate<UINT8>(kVmdqBufferSize);
    UINT8 *rx = Allocate<UINT8>(kVmdqBufferSize);
    // This comes before the null checks on purpose: zero pools also leave queues null, and that
    // should be reported as an unsupported test and not as a lack of memory.
    if (rar_entries == 0 || pools == 0 || per_pool == 0) {
        // Without entries or pools there is nothing to classify, and nothing to divide by.
        VekMaskedDebugPrint(kFailureMask, "VMDq test: the adapter reports %d receive addresses and %d pools of %d queues\n",
                            rar_entries, pools, per_pool);
        result = _ToskMakeCode(TOSK_STATUS_TEST_NOT_SUPPORTED);
    } else if (tx == nullptr || rx == nullptr || queues == nullptr) {
        result = VEK_NOT_ENOUGH_SPACE;
    } else {
        result = SendToEveryPool(Node, Params, StopFlag, tx, rx, rar_entries, pools, per_pool, contiguous_pools);
    }

    // Every exit leaves the adapter stopped, the records gone and address classification off.
    VekSetTransmitUnit(handle, FALSE);
    // Both units are off and the adapter is stopped before the records are freed, and the node's
    // pointer is cleared right after so that it does not outlive them.
    VekSetReceiveUnit(handle, FALSE);
    VekStopAdapter(handle);
    _VekFreeMemory(queues, __FILE__, __LINE__);
    Node->MultiQueueStats = nullptr;
    const VEK_STATUS undone = _ToskSetupVMDqForTest(Node, &rar_entries, &pools, &per_pool, &contiguous, FALSE);
    // A failure to undo the setup counts only if the test itself passed; otherwise the earlier
    // error is kept.
    if (result == VEK_SUCCESS) result = undone;
    _VekFreeMemory(tx, __FILE__, __LINE__);
    _VekFreeMemory(rx, __FILE__, __LINE__);
    return result;
}

// ---- VLAN ------------------------------------------------------------------------------------------------------

namespace {

// The disabled-id phase: a frame tagged with every id the adapter's filter rejects, none of which may come back.
VEK_STATUS SendOnDisabledIds(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 *StopFlag, UINT8 *Tx,
                             UINT8 *Rx) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // The frame is built once for all ids. The tag is not part of its bytes but travels in the
    // flags of each send.
    const UINT16 length = _ToskBuildPacket(Node, Params, Node->PermanentNetAddress, 0, nullptr, Tx);
    UINT32 flags = TOSK_TX_FLAG_END_OF_PACKET;
    for (UINT32 id = 0; id < TOSK_VLAN_ID_COUNT; ++id) {
        // Ids the filter lets through are skipped, since their frames would rightly come back.
        if (VekIsVlanIdEnabled(handle, id) == TRUE) continue;
        // The low 16 bits hold the flags and the high 16 bits the id, so id 5 adds 0x00050000. The
        // mask removes the id of the round before; without it, 5 followed by 6 would merge into 7.
        flags = ((flags | TOSK_TX_FLAG_INSERT_VLAN) & 0xFFFF) | (id << 16);
        _ToskSendOnePacket(Node, Params, VekGetCurrentTxQueue(handle), Tx, length, &flags);
    }
    // One poll after all the sends is enough, because a single frame of any rejected id waiting in
    // the queue already fails the phase.
    UINT32 received = kVlanBufferSize;
    const VEK_STATUS status =
        _ToskPollForAndReceivePacket(Node, Params, VekGetCurrentRxQueue(handle), Rx, &received, StopFlag, nullptr);
    // The usual meaning is turned round: a poll that finds nothing is the pass. A received frame,
    // and also any other error from the poll, is reported as failed validation.
    if (status == TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED) return VEK_SUCCESS;
    VekMaskedDebugPrint(kFailureMask, "Error in VLAN Filtering.  Packet received with a disabled VLAD ID.\n");
    return _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
}

}  // namespace

VEK_STATUS _ToskGenericTestVlan(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                                UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekMaskedDebugPrint(kEntryMask, "Entering: %s\n", "_ToskGenericTestVlan");
    if (!IsSet(Params->DontResetAdapter)) {
        VekResetAdapter(handle);
        // The parameters go on to ToskTestLoopback, and the flag asks it not to reset the adapter
        // again, after the descriptor types and the filter have been set up here.
        Params->DontResetAdapter = TRUE;
    }
    VekSetTxDescriptorType(handle, kLegacy);
    VekSetRxDescriptorType(handle, kLegacy);
    Params->PacketFormat = kVlanPacketFormat;
    VekSetupVlanFiltering(handle, TRUE);

    VekMaskedDebugPrint(kProgressMask, "Running VLAN test with enabled VIDs\n");
    Params->PacketsToSend = kVlanEnabledFrames;
    Params->VlanFilteringEnabled = TRUE;
    Params->VlanStrippingEnabled = TRUE;
    VEK_STATUS result = ToskTestLoopback(Node, nullptr, 0, nullptr, StopFlag, *Params);
    VekMaskedDebugPrint(kProgressMask, "VLAN Loopback function testing enabled VIDs returned %08x\n", result);
    // The second phase is skipped when accepted ids already fail: finding no frames there would
    // prove nothing if tagged frames do not arrive at all. The filter is switched off before
    // leaving.
    if (result != VEK_SUCCESS) {
        VekSetupVlanFiltering(handle, FALSE);
        return result;
    }

    VekMaskedDebugPrint(kProgressMask, "Running VLAN test with disabled VIDs\n");
    // The second phase starts from a fresh reset whatever DontResetAdapter says, which is why
    // loopback, link and the VLAN filter are all set up once more below.
    VekResetAdapter(handle);
    _ToskSetPreferredLoopbackMode(Node, LinkSettings);
    _ToskPollForValidLinkState(Node, StopFlag, 0, Params->IgnoreLinkStatus);
    VekSetupVlanFiltering(handle, TRUE);
    VekReadAdapterMacAddress(handle, Node->PermanentNetAddress);
    VekSetTransmitUnit(handle, TRUE);
    VekSetReceiveUnit(handle, TRUE);
    UINT8 *tx = Allocate<UINT8>(kVlanBufferSize);
    UINT8 *rx = Allocate<UINT8>(kVlanBufferSize);
    if (tx == nullptr || rx == nullptr) {
        VekMaskedDebugPrint(kErrorMask, "Can't allocade buffer for Tx or Rx packet.\n");
        result = _ToskMakeCode(TOSK_STATUS_NO_TRANSMIT_RESOURCE);
    } else {
        result = SendOnDisabledIds(Node, Params, StopFlag, tx, rx);
    }
    // Shared by the allocation failure and both outcomes of the phase, so the adapter ends up
    // stopped with its VLAN filter off in each case.
    VekSetTransmitUnit(handle, FALSE);
    VekSetReceiveUnit(handle, FALSE);
    VekStopAdapter(handle);
    VekSetupVlanFiltering(handle, FALSE);
    _VekFreeMemory(tx, __FILE__, __LINE__);
    _VekFreeMemory(rx, __FILE__, __LINE__);
    return result;
}

// The short form: just the loopback run, with 10 frames instead of 4096, the plain packet format,
// and VlanFilteringEnabled off in the parameters. It has no phase for rejected ids, so a pass says
// nothing about frames being filtered out.
VEK_STATUS _ToskClientTestVlan(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS * /*LinkSettings*/,
                               UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    if (!IsSet(Params->DontResetAdapter)) {
        VekResetAdapter(handle);
        Params->DontResetAdapter = TRUE;
    }
    VekSetupVlanFiltering(handle, TRUE);
    VekSetTxDescriptorType(handle, kLegacy);
    VekSetRxDescriptorType(handle, kLegacy);
    Params->PacketFormat = kClientVlanPacketFormat;
    Params->PacketsToSend = kClientVlanFrames;
    Params->VlanFilteringEnabled = FALSE;
    Params->VlanStrippingEnabled = TRUE;
    VekMaskedDebugPrint(kProgressMask, "Running VLAN test with enabled VIDs\n");
    const VEK_STATUS result = ToskTestLoopback(Node, nullptr, 0, nullptr, StopFlag, *Params);
    VekMaskedDebugPrint(kProgressMask, "VLAN Loopback function testing enabled VIDs returned %08x\n", result);
    // Done before the result is returned, so the filter is off after a failed run too.
    VekSetupVlanFiltering(handle, FALSE);
    return result;
}

// ---- Receive filters -------------------------------------------------------------------------------------------

namespace {

// One pass: unicast (Pass 0) or multicast (Pass 1) addresses. Six go into the receive-address table, a seventh
// stays outside it and must be dropped until the promiscuous mode of the pass lets it in.
VEK_STATUS RunRxFilterPass(TOSK_ADAPTER_NODE *Node, UINT32 Pass, UINT8 *Frame) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekMaskedDebugPrint(kProgressMask, Pass == 0 ? "_ToskGenericTestRxFilters: Starting Unicast RX Filter Test\n"
                                                 : "_ToskGenericTestRxFilters: Starting Multicast RX Filter Test\n");
    UINT8 addresses[kRxFilterFrames][6];
    for (UINT32 k = 0; k < kRxFilterFrames; ++k) {
        std::memcpy(addresses[k], Node->PermanentNetAddress, 6);
        // The lowest bit of an Ethernet address's first byte marks a group address, so 0 gives
        // unicast and 1 gives multicast. The last byte numbers the addresses: in pass 1 they run
        // from 01-…-00 to 01-…-06, and the one ending in 06 is outside the table.
        addresses[k][0] = static_cast<UINT8>(Pass);
        addresses[k][5] = static_cast<UINT8>(k);
    }
    // Overwrites entries 0 to 5, the station address among them. The caller must have saved them
    // before and puts them back after both passes.
    for (UINT32 k = 0; k < kRxFilterAddresses; ++k) VekSetMacAddress(handle, k, addresses[k]);
    VekSetTransmitUnit(handle, TRUE);
    VekSetReceiveUnit(handle, TRUE);
    // Promiscuous mode has to be off during the loop, or the seventh frame would be accepted and
    // the count would come out one too high. This also clears the mode the previous pass left on.
    VekSetPromiscuousMode(handle, static_cast<VEK_PROMISCUOUS_MODE>(kPromiscuousNone));

    for (UINT32 k = 0; k < kRxFilterFrames; ++k) {
        // The last round builds the frame for the address outside the table. It stays in Frame,
        // and the promiscuous step below sends it again as it is.
        _ToskBuildSimplePacket(Node, addresses[k], TOSK_PACKET_TYPE_8023_RAW, 0, TOSK_IOV_FRAME_SIZE, nullptr,
                                        0, Frame);
        const VEK_STATUS status = VekTransmitDataAndConfirm(handle, Frame, TOSK_IOV_FRAME_SIZE, TOSK_CONFIRM_TIMEOUT, nullptr);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFailureMask, "_ToskGenericTestRxFilters: Unable to transmit packets - %s\n",
                                TextOf(status));
            VekDelayMilliseconds(1);
            // Returns with the units on and the table changed; the caller restores the addresses
            // and the receive mode and stops the adapter.
            return status;
        }
        const UINT8 *a = addresses[k];
        VekMaskedDebugPrint(kProgressMask, "_ToskGenericTestRxFilters: Sent packet %d to %02x-%02x-%02x-%02x-%02x-%02x\n",
                            k, a[0], a[1], a[2], a[3], a[4], a[5]);
    }

    // Gives the seventh frame time to meet the closed filter. If the mode changed while it was
    // still under way, it could be let in and counted.
    VekDelayMilliseconds(1);
    VekMaskedDebugPrint(kProgressMask,
                        "_ToskGenericTestRxFilters: Checking that Promiscuous mode enabled receives all packets\n");
    // Pass 0 selects mode 1 and pass 1 selects mode 2, each matching the kind of address the pass
    // uses.
    VekSetPromiscuousMode(handle, static_cast<VEK_PROMISCUOUS_MODE>(Pass + 1));
    VekTransmitData(handle, Frame, TOSK_IOV_FRAME_SIZE, nullptr);
    // This send is not confirmed, so the frame is given half a second to come round before the
    // count is read.
    VekDelayMilliseconds(kRxFilterSettleMs);

    // Starts at 0, so a call that leaves it unwritten is judged as frames missing and not as a
    // pass.
    UINT32 count = 0;
    VekGetReceiveResourceCount(handle, &count);
    VekMaskedDebugPrint(kProgressMask, "_ToskGenericTestRxFilters: Debug: Sent %d packets received %d packets\n",
                        kRxFilterFrames, count);
    VEK_STATUS result = VEK_SUCCESS;
    // The verdict rests on the number alone: six table addresses plus the promiscuous resend make
    // 7. If the filter also lets the seventh frame through the first time, the count is 8; if
    // promiscuous mode does not admit the resend, it is 6.
    if (count == kRxFilterFrames) {
        VekMaskedDebugPrint(kProgressMask, "_ToskGenericTestRxFilters: All expected packets received\n");
        VekMaskedDebugPrint(kProgressMask, "_ToskGenericTestRxFilters: All expected dropped packets dropped.\n");
    } else if (count > kRxFilterFrames) {
        VekMaskedDebugPrint(kFailureMask,
                            "_ToskGenericTestRxFilters: Error: Received unexpected packets. Negative test failure\n");
        result = _ToskMakeCode(TOSK_STATUS_UNEXPECTED_PACKET);
    } else {
        VekMaskedDebugPrint(kFailureMask, "_ToskGenericTestRxFilters: Error: Sent %d packets but only received %d packets\n",
                            kRxFilterFrames, count);
        result = _ToskMakeCode(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
    }

    VekMaskedDebugPrint(kProgressMask, "_ToskGenericTestRxFilters: Getting packets from Rx buffers\n");
    // Empties the queue after a bad count as well. Frames left behind would add to the next pass:
    // seven from the unicast pass would turn a correct multicast count into 14. The contents are
    // not examined.
    for (UINT32 i = 0; i < count; ++i) {
        UINT32 received = TOSK_IOV_FRAME_SIZE;
        VekReceiveData(handle, Frame, &received, nullptr);
    }
    return result;
}

// The receive addresses the passes write, as the test found them: each entry's address, or an unused entry where it
// held none. An entry the adapter cannot read back is not written again.
class SavedReceiveAddresses {
  public:
    // Has to be constructed before the first pass writes the table, as it reads the entries at
    // that moment.
    explicit SavedReceiveAddresses(VEK_ADAPTER_HANDLE Handle) : handle_(Handle) {
        for (UINT32 k = 0; k < kRxFilterAddresses; ++k) {
            // The pool is read only because the call delivers it; it is not stored, and PutBack
            // restores the address alone.
            UINT64 pool = 0;
            BOOLEAN valid = FALSE;
            known_[k] = VekGetRarEntry(handle_, k, address_[k], &pool, &valid) == VEK_SUCCESS;
            // Address bytes read from an entry that is not valid are replaced by zeros, so PutBack
            // writes an all-zero address there and not leftover bytes.
            if (known_[k] && !valid) std::memset(address_[k], 0, sizeof address_[k]);
        }
    }
    // Nothing calls this when the object goes out of scope; the user must call it once the last
    // pass is over.
    void PutBack() {
        for (UINT32 k = 0; k < kRxFilterAddresses; ++k) {
            if (known_[k]) VekSetMacAddress(handle_, k, address_[k]);
        }
    }

  private:
    VEK_ADAPTER_HANDLE handle_;
    UINT8 address_[kRxFilterAddresses][6] = {};
    // False until an entry has been read successfully, which is what keeps PutBack away from
    // entries whose former content is unknown.
    bool known_[kRxFilterAddresses] = {};
};

}  // namespace

VEK_STATUS _ToskGenericTestRxFilters(TOSK_ADAPTER_NODE *Node, UINT32 * /*StopFlag*/) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekResetAdapter(handle);
    VekSetTxDescriptorType(handle, kLegacy);
    VekSetRxDescriptorType(handle, kLegacy);
    VekMaskedDebugPrint(kProgressMask, "_ToskGenericTestRxFilters: Starting RX Filter Test\n");
    _ToskSetPreferredLoopbackMode(Node, nullptr);
    Node->CurrentTestStatus = 2;
    VEK_STATUS result = VEK_SUCCESS;
    // Starts null because the path without link reaches the shared clean-up at the end without
    // having allocated anything.
    UINT8 *frame = nullptr;
    // The caller's stop flag is not used by this test, so null is passed and the wait for link
    // cannot be cut short through it.
    if (ToskPollForValidLinkState(Node, nullptr, 0) != TRUE) {
        VekMaskedDebugPrint(kFailureMask, "_ToskGenericTestRxFilters: Error, no link!\n");
        result = VEK_ADAPTER_HAS_NO_LINK;
    } else if ((frame = Allocate<UINT8>(TOSK_IOV_FRAME_SIZE)) == nullptr) {
        // Without its frame buffer the test has run nothing: that is no pass.
        result = VEK_RESOURCE_ALLOCATION_FAILED;
    } else {
        Node->CurrentTestStatus = 5;
        // The passes program receive addresses 0 to 5; entry 0 is the station address a later test sends to and
        // reads back, so every entry goes back as it was.
        SavedReceiveAddresses saved(handle);
        for (UINT32 pass = 0; pass < 2; ++pass) {
            const VEK_STATUS status = RunRxFilterPass(Node, pass, frame);
            // The multicast pass runs even if the unicast pass failed, and the first failure is
            // the one reported.
            if (result == VEK_SUCCESS) result = status;
        }
        // Runs after both passes whatever their results, while the adapter has not yet been
        // stopped.
        saved.PutBack();
    }
    _VekFreeMemory(frame, __FILE__, __LINE__);
    // The receive mode an open leaves, not the last pass's promiscuous mode: a card whose reset keeps it would go
    // on dropping the broadcasts of the tests after this one.
    VekSetPromiscuousMode(handle, static_cast<VEK_PROMISCUOUS_MODE>(kBroadcastsAccepted));
    VekStopAdapter(handle);
    return result;
}
