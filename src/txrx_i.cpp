// Transmit, receive and queues: queue checks, the current-queue twins, the default completion wait, the
// packet-batch checks, the unit callbacks, the control-structure and current-queue fallbacks, the
// transmit-control accessors, and a received packet's copy to the caller.
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vektxrx.h"

namespace {

using Table = VEK_NDI_FUNCTION_TABLE;

// Most calls here put a handle check, the argument rules of the call's defaults row and often a
// queue check in front of one slot of the module's function table. Queue-addressed calls go
// through OnQueue and their queue-less forms through OnCurrentQueue, with Direction choosing
// whether the transmit or receive count and current queue apply. The handle check has to come
// first, because the later steps read the slot through the handle. The remaining calls work on
// state in the adapter structure: the transmit pool in TxControl, the event callbacks, and
// MaxPacketSize, which VekGetMaxPacketSize has the module refresh and which also bounds the
// received copy.
enum class Direction { Transmit, Receive };

// The queue count of a handle already checked: the count's slot, as its public reader would ask it.
UINT32 QueueCount(VEK_ADAPTER_HANDLE Handle, Direction Way) {
    // If the module leaves the count slot empty, the count is the EmptySlot value of the count
    // call's own row, and that value becomes the limit for the queue checks.
    return Way == Direction::Transmit
               ? _VekCallSlot<&Table::VekFuncGetTxQueueCount, UINT32>(VEK_CALL_VekGetTxQueueCount, Handle)
               : _VekCallSlot<&Table::VekFuncGetRxQueueCount, UINT32>(VEK_CALL_VekGetRxQueueCount, Handle);
}

// Nothing is cached here: the current queue is asked for on each call, so a change of queue takes
// effect with the next frame.
UINT32 CurrentQueue(VEK_ADAPTER_HANDLE Handle, Direction Way) {
    return Way == Direction::Transmit ? VekGetCurrentTxQueue(Handle) : VekGetCurrentRxQueue(Handle);
}

// A queue-addressed reader: the handle and arguments, then the queue against the direction's count (refused
// with the row's bad-handle answer), then the slot.
template <auto Member, typename... A>
VEK_STATUS OnQueue(VEK_CALL_ID Id, Direction Way, VEK_ADAPTER_HANDLE Handle, UINT32 Queue, A... Args) {
    VEK_STATUS status = VEK_SUCCESS;
    // Queue is passed ahead of the other arguments, so it is argument 1 in the row's null and zero
    // masks. For VekTransmitDataOnQueue that makes Data 2, Length 3 and Flags 4.
    if (_VekCallRefused(Id, Handle, &status, Queue, Args...)) return status;
    // Queues are numbered from 0: with a count of 4, queue 3 goes on to the slot and queue 4 is
    // refused. A count of 0 refuses every queue.
    if (Queue >= QueueCount(Handle, Way)) return _VekBadHandleResult(Id);
    return _VekCallSlot<Member, VEK_STATUS>(Id, Handle, Queue, Args...);
}

// A current-queue twin: the handle, arguments and slot, then the same slot with the current queue.
template <auto Member, typename... A>
VEK_STATUS OnCurrentQueue(VEK_CALL_ID Id, Direction Way, VEK_ADAPTER_HANDLE Handle, A... Args) {
    VEK_STATUS status = VEK_SUCCESS;
    // The arguments are numbered as the public queue-less call lists them, so Data is argument 1
    // here and not 2. The row named by Id has to follow that numbering.
    if (_VekCallRefused(Id, Handle, &status, Args...)) return status;
    const auto slot = Handle->NdiFunctions.*Member;
    // Tested before the current queue is looked up, so an empty slot gives the row's answer
    // without asking for a queue.
    if (slot == nullptr) return _VekCallResult<VEK_STATUS>(Global_VekCallDefaults[Id].EmptySlot);
    // The slot is the one the queue-addressed call uses and takes the queue right after the
    // handle, so a module fills one entry to serve both forms.
    return slot(Handle, CurrentQueue(Handle, Way), Args...);
}

// A timeout of 0 asks for the default; other values pass unchanged. Callers apply this while
// building the argument list, so the row's zero check sees the replaced value and not the caller's
// 0.
UINT32 ConfirmTimeout(UINT32 Timeout) { return Timeout == 0 ? VEK_DEFAULT_CONFIRM_TIMEOUT : Timeout; }

// Runs the callback in the caller's thread, before the unit call returns. Event indexes
// EventCallbacks directly and must stay below VEK_EVENT_CALLBACK_COUNT; the callers here pass the
// constants 2 and 3.
void RunUnitCallback(VEK_ADAPTER_HANDLE Handle, UINT32 Event) {
    const VEK_EVENT_CALLBACK_STRUCTURE &entry = Handle->EventCallbacks[Event];
    // An entry with no callback registered is normal and is passed over without a log line.
    if (entry.Callback == nullptr) return;
    VekMaskedDebugPrint(0x10800, "Calling user-registered start event callback.\n");
    entry.Callback(entry.Context);
}

}  // namespace

// ---- Units ----------------------------------------------------------------------------------------------------------

VEK_STATUS VekSetTransmitUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    const VEK_STATUS status =
        _VekDispatch<&Table::VekFuncSetTransmitUnit, VEK_STATUS>(VEK_CALL_VekSetTransmitUnit, Handle, Enable);
    // Any answer but success ends the call here, so the callback does not run for a switch that
    // was refused or failed.
    if (status != VEK_SUCCESS) return status;
    // Runs after enabling and after disabling alike. The callback receives only its registered
    // context, so it cannot tell from its argument which of the two took place.
    RunUnitCallback(Handle, 2);
    return VEK_SUCCESS;
}

VEK_STATUS VekSetReceiveUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    const VEK_STATUS status =
        _VekDispatch<&Table::VekFuncSetReceiveUnit, VEK_STATUS>(VEK_CALL_VekSetReceiveUnit, Handle, Enable);
    if (status != VEK_SUCCESS) return status;
    // The receive unit has its own entry, 3, so a user can register different callbacks for the
    // two units.
    RunUnitCallback(Handle, 3);
    return VEK_SUCCESS;
}

// ---- A receive queue's resources and enable -------------------------------------------------------------------

// A queue past the count would index the module's per-queue records beyond their end.
VEK_STATUS VekReleaseReceiveResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    return OnQueue<&Table::VekFuncReleaseReceiveResourcesPerQueue>(VEK_CALL_VekReleaseReceiveResourcesPerQueue,
                                                                    Direction::Receive, Handle, Queue);
}

// Refused with 1, as the modules answer a queue past their count.
VEK_STATUS VekDisableRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekDisableRxQueue, Handle, &status, Queue)) return status;
    // Written out instead of using OnQueue, because that helper answers a queue past the count
    // with the row's bad-handle value.
    if (Queue >= QueueCount(Handle, Direction::Receive)) return VEK_INVALID_PARAMETER;
    return _VekCallSlot<&Table::VekFuncDisableRxQueue, VEK_STATUS>(VEK_CALL_VekDisableRxQueue, Handle, Queue);
}

// The free descriptors of a transmit queue; a queue past the count has none to count and is refused.
VEK_STATUS _VekGetTransmitDescriptorCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count) {
    // Count is written by the module alone: after a refusal or an empty slot the caller's variable
    // keeps its old value.
    return OnQueue<&Table::VekFuncGetTransmitDescriptorCountOnQueue>(VEK_CALL__VekGetTransmitDescriptorCountOnQueue,
                                                                      Direction::Transmit, Handle, Queue, Count);
}

// ---- Frames on a queue --------------------------------------------------------------------------------------------

VEK_STATUS VekTransmitDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length, UINT32 *Flags) {
    return OnQueue<&Table::VekFuncTransmitDataOnQueue>(VEK_CALL_VekTransmitDataOnQueue, Direction::Transmit, Handle,
                                                        Queue, Data, Length, Flags);
}

// Uses its own row for the refusals but the VekTransmitDataOnQueue slot for the work, so the row's
// EmptySlot answer here depends on that queue-addressed slot.
VEK_STATUS VekTransmitData(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 Length, UINT32 *Flags) {
    return OnCurrentQueue<&Table::VekFuncTransmitDataOnQueue>(VEK_CALL_VekTransmitData, Direction::Transmit, Handle,
                                                               Data, Length, Flags);
}

VEK_STATUS VekTransmitDataOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                            UINT32 Timeout, UINT32 *Flags) {
    return OnQueue<&Table::VekFuncTransmitDataOnQueueAndConfirm>(VEK_CALL_VekTransmitDataOnQueueAndConfirm,
                                                                  Direction::Transmit, Handle, Queue, Data, Length,
                                                                  ConfirmTimeout(Timeout), Flags);
}

VEK_STATUS VekTransmitDataAndConfirm(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 Length, UINT32 Timeout,
                                     UINT32 *Flags) {
    return OnCurrentQueue<&Table::VekFuncTransmitDataOnQueueAndConfirm>(
        VEK_CALL_VekTransmitDataAndConfirm, Direction::Transmit, Handle, Data, Length, ConfirmTimeout(Timeout), Flags);
}

VEK_STATUS VekTransmitDataAndDescOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                                   UINT32 Timeout, UINT32 *Flags, void *Descriptor) {
    // The module receives the arguments in the order of this signature, with Descriptor last,
    // after Flags. In the row's masks Timeout is argument 4, Flags 5 and Descriptor 6.
    return OnQueue<&Table::VekFuncTransmitDataAndDescOnQueueAndConfirm>(
        VEK_CALL_VekTransmitDataAndDescOnQueueAndConfirm, Direction::Transmit, Handle, Queue, Data, Length,
        ConfirmTimeout(Timeout), Flags, Descriptor);
}

VEK_STATUS VekTransmitDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Descriptor) {
    return OnQueue<&Table::VekFuncTransmitDescriptorOnQueue>(VEK_CALL_VekTransmitDescriptorOnQueue,
                                                              Direction::Transmit, Handle, Queue, Descriptor);
}

VEK_STATUS VekTransmitDescriptor(VEK_ADAPTER_HANDLE Handle, void *Descriptor) {
    return OnCurrentQueue<&Table::VekFuncTransmitDescriptorOnQueue>(VEK_CALL_VekTransmitDescriptor,
                                                                     Direction::Transmit, Handle, Descriptor);
}

VEK_STATUS VekTransmitDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                               UINT32 *Flags, void *Descriptor) {
    return OnQueue<&Table::VekFuncTransmitDataAndDescriptorOnQueue>(VEK_CALL_VekTransmitDataAndDescriptorOnQueue,
                                                                     Direction::Transmit, Handle, Queue, Data, Length,
                                                                     Flags, Descriptor);
}

VEK_STATUS VekTransmitDataAndDescriptor(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 Length, UINT32 *Flags,
                                        void *Descriptor) {
    return OnCurrentQueue<&Table::VekFuncTransmitDataAndDescriptorOnQueue>(
        VEK_CALL_VekTransmitDataAndDescriptor, Direction::Transmit, Handle, Data, Length, Flags, Descriptor);
}

VEK_STATUS VekReceiveDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 *Length, UINT32 *Flags) {
    // Length is a pointer here, unlike in the transmit calls, so the row can refuse a null Length
    // but does not look at the number it points to.
    return OnQueue<&Table::VekFuncReceiveDataOnQueue>(VEK_CALL_VekReceiveDataOnQueue, Direction::Receive, Handle,
                                                       Queue, Data, Length, Flags);
}

VEK_STATUS VekReceiveData(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 *Length, UINT32 *Flags) {
    return OnCurrentQueue<&Table::VekFuncReceiveDataOnQueue>(VEK_CALL_VekReceiveData, Direction::Receive, Handle,
                                                              Data, Length, Flags);
}

VEK_STATUS VekReceiveDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 *Length,
                                              UINT32 *Flags, void *Descriptor) {
    return OnQueue<&Table::VekFuncReceiveDataAndDescriptorOnQueue>(VEK_CALL_VekReceiveDataAndDescriptorOnQueue,
                                                                    Direction::Receive, Handle, Queue, Data, Length,
                                                                    Flags, Descriptor);
}

VEK_STATUS VekReceiveDataAndDescriptor(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 *Length, UINT32 *Flags,
                                       void *Descriptor) {
    return OnCurrentQueue<&Table::VekFuncReceiveDataAndDescriptorOnQueue>(
        VEK_CALL_VekReceiveDataAndDescriptor, Direction::Receive, Handle, Data, Length, Flags, Descriptor);
}

VEK_STATUS VekGetTransmitResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count) {
    return OnQueue<&Table::VekFuncGetTransmitResourceCountOnQueue>(VEK_CALL_VekGetTransmitResourceCountOnQueue,
                                                                    Direction::Transmit, Handle, Queue, Count);
}

VEK_STATUS VekGetTransmitResourceCount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    // The current transmit queue supplies the queue number, so the answer changes when another
    // queue is made current.
    return OnCurrentQueue<&Table::VekFuncGetTransmitResourceCountOnQueue>(VEK_CALL_VekGetTransmitResourceCount,
                                                                           Direction::Transmit, Handle, Count);
}

VEK_STATUS VekGetReceiveResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count) {
    return OnQueue<&Table::VekFuncGetReceiveResourceCountOnQueue>(VEK_CALL_VekGetReceiveResourceCountOnQueue,
                                                                   Direction::Receive, Handle, Queue, Count);
}

VEK_STATUS VekGetReceiveResourceCount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    return OnCurrentQueue<&Table::VekFuncGetReceiveResourceCountOnQueue>(VEK_CALL_VekGetReceiveResourceCount,
                                                                          Direction::Receive, Handle, Count);
}

// ---- Control structures and current queues ------------------------------------------------------------------------

VEK_STATUS VekGetRxControlStructureForQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Control) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekGetRxControlStructureForQueue, Handle, &status, Queue, Control)) return status;
    status = _VekCallSlot<&Table::VekFuncGetRxControlStructureForQueue, VEK_STATUS>(
        VEK_CALL_VekGetRxControlStructureForQueue, Handle, Queue, Control);
    // Only a not-implemented answer leads to the fallback, whether the module gave it or it is the
    // row's value for an empty slot. Any other error goes back to the caller as it is.
    if (status != VEK_NOT_IMPLEMENTED) return status;
    // The call without a queue number can stand in for queue 0 alone. Queue 3, for example, stays
    // not implemented, so the caller is not handed queue 0's structure under another number.
    return Queue == 0 ? VekGetRxControlStructure(Handle, Control) : VEK_NOT_IMPLEMENTED;
}

VEK_STATUS VekGetTxControlStructureForQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Control) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekGetTxControlStructureForQueue, Handle, &status, Queue, Control)) return status;
    status = _VekCallSlot<&Table::VekFuncGetTxControlStructureForQueue, VEK_STATUS>(
        VEK_CALL_VekGetTxControlStructureForQueue, Handle, Queue, Control);
    if (status != VEK_NOT_IMPLEMENTED) return status;
    // The same fallback as on the receive side, with the transmit structure standing in for queue
    // 0.
    return Queue == 0 ? VekGetTxControlStructure(Handle, Control) : VEK_NOT_IMPLEMENTED;
}

// Without queue selection in the module there is queue 0 only.
VEK_STATUS VekSetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekSetCurrentTxQueue, Handle, &status, Queue)) return status;
    status = _VekCallSlot<&Table::VekFuncSetCurrentTxQueue, VEK_STATUS>(VEK_CALL_VekSetCurrentTxQueue, Handle, Queue);
    if (status != VEK_NOT_IMPLEMENTED) return status;
    // Choosing queue 0 succeeds with nothing stored, since it is already the one in use. Queue 1
    // or higher reports not implemented, so a caller does not go on as if the switch had happened.
    return Queue == 0 ? VEK_SUCCESS : VEK_NOT_IMPLEMENTED;
}

VEK_STATUS VekSetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekSetCurrentRxQueue, Handle, &status, Queue)) return status;
    status = _VekCallSlot<&Table::VekFuncSetCurrentRxQueue, VEK_STATUS>(VEK_CALL_VekSetCurrentRxQueue, Handle, Queue);
    if (status != VEK_NOT_IMPLEMENTED) return status;
    // As for transmit: queue 0 needs no switch, and other queues keep the not-implemented answer.
    return Queue == 0 ? VEK_SUCCESS : VEK_NOT_IMPLEMENTED;
}

// ---- Packet batches -----------------------------------------------------------------------------------------------

VEK_STATUS VekGetMaxPacketSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekCallRefused(VEK_CALL_VekGetMaxPacketSize, Handle, &status, Size)) return status;
    // The module stores the adapter's maximum; its answer is the same number.
    if (Handle->NdiFunctions.VekFuncCalculateMaxPacketSize != nullptr) {
        // Called for its effect on Handle->MaxPacketSize; the returned number is dropped. With an
        // empty slot the stored value is reported as it stands.
        Handle->NdiFunctions.VekFuncCalculateMaxPacketSize(Handle);
    }
    *Size = Handle->MaxPacketSize;
    return VEK_SUCCESS;
}

VEK_STATUS VekLoadPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize, UINT32 PacketSize,
                          UINT32 *PacketCount) {
    if (!_VekIsHandleValid(Handle)) return _VekBadHandleResult(VEK_CALL_VekLoadPackets);
    // Answers an invalid parameter for a queue past the count, whereas VekTransmitPackets, through
    // OnQueue, gives its row's bad-handle answer.
    if (Queue >= VekGetTxQueueCount(Handle)) return VEK_INVALID_PARAMETER;
    UINT32 maximum = 0;
    // A failed query leaves the maximum at 0. Each non-zero PacketSize is then above it and is
    // refused below, so no batch is loaded against an unknown limit.
    if (VekGetMaxPacketSize(Handle, &maximum) != VEK_SUCCESS) maximum = 0;
    // A whole number of packets, none larger than a frame, in a buffer that holds at least one.
    if (Data == nullptr || PacketCount == nullptr || BufferSize == 0 || PacketSize == 0 || BufferSize < PacketSize ||
        PacketSize > maximum || BufferSize % PacketSize != 0) {
        // The zero test on PacketSize has to stay ahead of the remainder, which would otherwise
        // divide by zero. A 4096-byte buffer with 1024-byte packets passes as 4 packets; with
        // 1000-byte packets 96 bytes are left over and the call is refused.
        return VEK_INVALID_PARAMETER;
    }
    // The checks above take the place of the row's argument masks, which this path does not
    // consult; the row is used only for the bad-handle and empty-slot answers.
    return _VekCallSlot<&Table::VekFuncLoadPackets, VEK_STATUS>(VEK_CALL_VekLoadPackets, Handle, Queue, Data,
                                                               BufferSize, PacketSize, PacketCount);
}

VEK_STATUS VekTransmitPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                              UINT32 PacketSize, UINT32 *PacketCount) {
    return OnQueue<&Table::VekFuncTransmitPackets>(VEK_CALL_VekTransmitPackets, Direction::Transmit, Handle, Queue,
                                                    Data, BufferSize, PacketSize, PacketCount);
}

// ---- Transmit control -----------------------------------------------------------------------------------------------

VEK_TX_CONTROL *VekGetGenericTxControlPointer(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return nullptr;
    // Points into the adapter structure itself, not to a copy, so changes made through it act on
    // the live pool and it must not be used after the adapter structure is gone. The pool's
    // SpinLock is not taken here.
    return &Handle->TxControl;
}

VEK_TX_BUFFER *VekGetTxBuffer(VEK_ADAPTER_HANDLE Handle, UINT32 Index) {
    if (!_VekIsHandleValid(Handle)) return nullptr;
    const VEK_TX_CONTROL &control = Handle->TxControl;
    // The usable indexes are 0 to Count - 1. A pool that was not allocated gives null, the same
    // answer as an index past its end.
    if (control.Buffers == nullptr || control.Count == 0 || Index >= control.Count) return nullptr;
    return &control.Buffers[Index];
}

VEK_RESOURCE_METHOD VekGetCurrentResourceMethod(VEK_ADAPTER_HANDLE Handle, BOOLEAN Transmit) {
    if (!_VekIsHandleValid(Handle)) return VEK_RESOURCE_DEFAULT;
    // Only the exact value TRUE selects the transmit method; any other value gives the receive
    // method.
    return Transmit == TRUE ? Handle->TxResourceMethod : Handle->RxResourceMethod;
}

// The count is asked for every frame sent: the pool keeps it as buffers are taken and given back.
UINT32 _VekGetTransmitBufferCount(VEK_ADAPTER_STRUCTURE *Adapter) {
    const VEK_TX_CONTROL &control = Adapter->TxControl;
    // Without a buffer array the answer is 0, whatever FreeCount holds. The adapter pointer is
    // used unchecked, so the caller must have validated it.
    return control.Buffers == nullptr ? 0 : control.FreeCount;
}

// Returns the whole pool to its unused state without touching the buffers' memory. Buffers still
// in use count as free afterwards, so it belongs where no pending frame still needs its buffer.
VEK_STATUS _VekResetAllTransmitBuffers(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_TX_CONTROL &control = Adapter->TxControl;
    // Done before the pool is tested, so the search position returns to the start even when the
    // call goes on to ask for a started adapter.
    control.Index = 0;
    if (control.Buffers == nullptr || control.Count == 0) return VEK_ADAPTER_START_REQUIRED;
    for (UINT32 i = 0; i < control.Count; ++i) {
        control.Buffers[i].UseCount = 0;
        // 0 means no owner. Queue 0 as owner is stored as 1, so clearing the field does not assign
        // the buffer to queue 0.
        control.Buffers[i].OwnedByQueuePlusOne = 0;
    }
    // FreeCount must equal the number of entries whose UseCount is 0, and the loop has just
    // cleared them all. In a pool of 8 with 3 in use it goes from 5 back to 8.
    control.FreeCount = control.Count;
    return VEK_SUCCESS;
}

UINT32 _VekCopyReceivedPacket(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 Room, const void *Buffer, UINT32 Length,
                              UINT32 BufferBytes) {
    // The result is the smallest of four limits: the frame's length, the caller's room, the
    // adapter's maximum and the size of the receive buffer. A length of 1500 with room for 2048, a
    // maximum of 1518 and a 1024-byte buffer copies 1024 bytes.
    UINT32 copied = Length < Room ? Length : Room;
    // Reads the stored maximum without asking the module to recalculate it. While it is still 0,
    // as after allocation, nothing is copied.
    if (copied > Handle->MaxPacketSize) copied = Handle->MaxPacketSize;
    // Keeps the read inside the receive buffer when the reported length is larger than the buffer.
    if (copied > BufferBytes) copied = BufferBytes;
    // With no buffer the caller's memory stays untouched, yet the computed count is still
    // returned; the return value alone does not show that bytes were copied.
    if (Buffer != nullptr) VekKtoUMemcpy(Data, Buffer, copied);
    return copied;
}
