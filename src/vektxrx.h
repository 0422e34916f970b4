// Transmit, receive and queues: the current-queue twins of the queue readers, the transmit-control accessors,
// the transmit buffer pool shared by an adapter's transmit queues, and ring descriptor access.
#pragma once

#include "vekadapter.h"
#include "vekidentity.h"

// ---- Current-queue twins: the OnQueue reader's slot with the current queue --------------------------------------

VEK_STATUS VekTransmitData(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 Length, UINT32 *Flags);
VEK_STATUS VekTransmitDataAndConfirm(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 Length, UINT32 Timeout,
                                     UINT32 *Flags);
VEK_STATUS VekTransmitDescriptor(VEK_ADAPTER_HANDLE Handle, void *Descriptor);
VEK_STATUS VekTransmitDataAndDescriptor(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 Length, UINT32 *Flags,
                                        void *Descriptor);
VEK_STATUS VekGetTransmitResourceCount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count);
VEK_STATUS VekReceiveData(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 *Length, UINT32 *Flags);
VEK_STATUS VekReceiveDataAndDescriptor(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 *Length, UINT32 *Flags,
                                       void *Descriptor);
VEK_STATUS VekGetReceiveResourceCount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count);

// The adapter's maximum frame size; slot 204 refreshes it first when the module has one.
VEK_STATUS VekGetMaxPacketSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);

// A timeout of 0 handed to the confirming transmit calls means this many.
inline constexpr UINT32 VEK_DEFAULT_CONFIRM_TIMEOUT = 500;

// ---- Transmit control ---------------------------------------------------------------------------------------------

VEK_TX_CONTROL *VekGetGenericTxControlPointer(VEK_ADAPTER_HANDLE Handle);
VEK_TX_BUFFER *VekGetTxBuffer(VEK_ADAPTER_HANDLE Handle, UINT32 Index);
VEK_RESOURCE_METHOD VekGetCurrentResourceMethod(VEK_ADAPTER_HANDLE Handle, BOOLEAN Transmit);
// Buffers of the pool with no use.
UINT32 _VekGetTransmitBufferCount(VEK_ADAPTER_STRUCTURE *Adapter);
// Every buffer free and without owner, the search back at 0; 0xC5DA2003 when the pool has no buffer.
VEK_STATUS _VekResetAllTransmitBuffers(VEK_ADAPTER_STRUCTURE *Adapter);

// ---- The transmit buffer pool ------------------------------------------------------------------------------------

inline constexpr UINT32 VEK_NO_TX_BUFFER = 0xFFFFFFFFu;
// Below this many buffers a partly made pool is given up.
inline constexpr UINT32 VEK_MINIMUM_TX_BUFFERS = 8;

// `Count` zeroed DMA buffers of `Size` bytes. An existing pool is freed first. When DMA memory runs out after 8 or
// more buffers the pool keeps them (0xC5DA202E); with fewer it is emptied (0xC5DA2013).
VEK_STATUS _VekAllocateTransmitBuffers(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Count, UINT32 Size,
                                       UINT32 Alignment);
VEK_STATUS _VekFreeTransmitBuffers(VEK_ADAPTER_STRUCTURE *Adapter);
// Round-robin hand-out to `Queue`: the buffer's index, or VEK_NO_TX_BUFFER when every buffer is in use.
UINT32 _VekGetNextAvailableTransmitBuffer(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Queue);
VEK_STATUS _VekIncrementTransmitBufferReferenceAt(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Index, UINT32 Queue);
// Drops one use of the buffer `*Index` held by `Queue`; on success `*Index` becomes VEK_NO_TX_BUFFER.
VEK_STATUS _VekReleaseTransmitBufferAt(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 *Index, UINT32 Queue);
// The smaller of the queue's free descriptors and the pool's free buffers (slot 63 of several modules).
VEK_STATUS _VekGetTransmitResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count);

// ---- Received packets -----------------------------------------------------------------------------------------------

// A received packet from its ring buffer `Buffer` into the caller's `Data`: at most the caller's `Room`, the packet's
// `Length` as the device wrote it back, the adapter's largest frame and `BufferBytes`, the ring buffer's size (a
// length the device claims never reads past the buffer). A missing ring buffer copies nothing. Returns the bytes
// the caller is told it received.
UINT32 _VekCopyReceivedPacket(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 Room, const void *Buffer, UINT32 Length,
                              UINT32 BufferBytes);

// ---- Ring descriptors ----------------------------------------------------------------------------------------------

// Access types below 4 reach 16-byte descriptors, 4 and above 32-byte ones.
typedef UINT32 VEK_GENERIC_DESC_ACCESS_TYPE;
inline constexpr VEK_GENERIC_DESC_ACCESS_TYPE VEK_GENERIC_DESC_32_BYTE = 4;
// The address to work on: the ring itself when asked in place with device memory mapped, else `Buffer` holding a
// copy of the ring descriptor.
VEK_GENERIC_DESCRIPTOR *_VekFetchGenericDescriptor(VEK_GENERIC_DESCRIPTOR *Ring, VEK_GENERIC_DESCRIPTOR *Buffer,
                                                   VEK_GENERIC_DESC_ACCESS_TYPE AccessType, BOOLEAN InPlace);
// Writes a fetched copy back into the ring; nothing to do for a descriptor worked on in place.
void _VekReturnGenericDescriptor(VEK_GENERIC_DESCRIPTOR *Ring, VEK_GENERIC_DESCRIPTOR *Descriptor,
                                 VEK_GENERIC_DESC_ACCESS_TYPE AccessType, BOOLEAN InPlace);
