// Adapter module 3: what the packet paths of prax_txrx.cpp share with the revision-0 variant, the offload fields
// and the statistics: descriptor words, the queue records of a ready ring, and the common walks.
#pragma once

#include "module3.h"
#include "vektxrx.h"

namespace prax_txrx {

inline constexpr UINT32 kNoBuffer = 0xFFFFFFFF;
inline constexpr UINT32 kEop = 0x01000000;  // dword 2 bit 24
inline constexpr UINT32 kDone = 0x1;        // dword 3 bit 0 of a transmit descriptor
inline constexpr UINT32 kMaxLength = 0xFFFF;
inline constexpr VEK_GENERIC_DESC_ACCESS_TYPE kCodeData = 2, kCodeContext = 1, kCodeReceive = 0;

inline UINT32 Reg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
inline void SetReg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    (void)VekWriteMacRegister32(Handle, Offset, Value);
}
inline UINT32 Next(UINT32 Index, UINT32 Count) { return Index + 1 >= Count ? 0 : Index + 1; }
inline UINT32 Previous(UINT32 Index, UINT32 Count) { return Index == 0 ? Count - 1 : Index - 1; }

// A copy of ring descriptor `Index`.
inline VEK_GENERIC_DESCRIPTOR Fetch(VEK_GENERIC_DESCRIPTOR *Ring, UINT32 Index) {
    VEK_GENERIC_DESCRIPTOR copy{0, 0};
    return *_VekFetchGenericDescriptor(&Ring[Index], &copy, kCodeData, FALSE);
}

inline UINT32 Dword(const VEK_GENERIC_DESCRIPTOR &Descriptor, unsigned Index) {
    const UINT64 quad = Index < 2 ? Descriptor.LowPart : Descriptor.HighPart;
    return static_cast<UINT32>(quad >> (32 * (Index & 1)));
}
inline void SetDword(VEK_GENERIC_DESCRIPTOR &Descriptor, unsigned Index, UINT32 Value) {
    UINT64 &quad = Index < 2 ? Descriptor.LowPart : Descriptor.HighPart;
    const unsigned shift = 32 * (Index & 1);
    quad = (quad & ~(UINT64{0xFFFFFFFF} << shift)) | UINT64{Value} << shift;
}

// What dword 2 & 0x20F00000 says a transmit descriptor is.
enum class Kind { Legacy, Context, AdvancedData };
inline Kind Classify(const VEK_GENERIC_DESCRIPTOR &Descriptor) {
    switch (Dword(Descriptor, 2) & 0x20F00000) {
    case 0x20200000: return Kind::Context;
    case 0x20300000: return Kind::AdvancedData;
    default: return Kind::Legacy;
    }
}

// The free-descriptor count of a queue kind (the plain or the revision-0 one).
using CountFunction = VEK_STATUS (*)(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count);
// The checks and the pool buffer of one data-and-descriptor send, shared by both queue kinds: a packet the pool
// buffers cannot hold is refused, the free descriptors are counted (the resource count with data, else
// `CountDescriptors`) and must leave room; a descriptor that carries data gets a pool buffer with the packet in it,
// its address and length (and the advanced descriptor's payload length in dword 3 with `PayloadLength`). Nothing
// is taken when it answers other than success.
VEK_STATUS PlacePacket(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, PRAX_TX_CONTROL_STRUCT *Tx, void *Data, UINT32 Length,
                       VEK_GENERIC_DESCRIPTOR &Descriptor, CountFunction CountDescriptors, bool PayloadLength);

// The queue's record when its ring is ready, else null.
PRAX_TX_CONTROL_STRUCT *TxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
PRAX_RX_CONTROL_STRUCT *RxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
// The tail register; false when it lies outside the ring.
bool TailInRing(VEK_ADAPTER_HANDLE Handle, const PRAX_TX_CONTROL_STRUCT *Tx, UINT32 *Tail);
// The tail register read again while outside the ring, at most 20 reads; false when it never came back.
bool ReadTail(VEK_ADAPTER_HANDLE Handle, const PRAX_TX_CONTROL_STRUCT *Tx, UINT32 *Tail);

// A descriptor's form in memory and back (the revision-0 complement); null: stored as it is.
using Transform = void (*)(VEK_GENERIC_DESCRIPTOR &Descriptor);

// Polls up to `Timeout` times, a microsecond apart, for the last descriptor handed to the device to finish: by the
// head write-back when the queue uses it, else by the descriptor's done bit (each read passing through `Read`). The
// finished descriptor's pool buffer goes back. A timeout of 0, or a packet never seen done, is a time-out: it is not
// reported as sent.
VEK_STATUS ConfirmTransmit(VEK_ADAPTER_HANDLE Handle, PRAX_TX_CONTROL_STRUCT *Tx, UINT32 Timeout, UINT32 Queue,
                           Transform Read);

// The free transmit descriptors by the adapter's resource method; each descriptor read passes through `Read`.
// With `ReleaseFinished` the pool buffers of the finished descriptors passed go back to the pool; without it the
// count changes nothing (loaded packets about to be sent again keep their buffers).
UINT32 CountFreeDescriptors(VEK_ADAPTER_HANDLE Handle, PRAX_TX_CONTROL_STRUCT *Tx, UINT32 Queue, Transform Read,
                            bool ReleaseFinished = true);
// Packets of `Data` into pool buffers and descriptors from the device's tail on; each descriptor passes through
// `Store` before it is written.
VEK_STATUS LoadPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize, UINT32 PacketSize,
                       UINT32 *PacketCount, Transform Store, const CHAR *PartialMessage);
// Done bit, packet length and receive flags of a written-back receive descriptor; with `Offloads` the offload
// results are added to the flags.
bool ReadReceived(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, const PRAX_RX_CONTROL_STRUCT *Rx,
                  const VEK_GENERIC_DESCRIPTOR &Descriptor, UINT32 *Length, UINT32 *ReceiveFlags, bool Offloads);
// The RSS, security and packet-type results of an advanced receive descriptor (prax_offload.cpp).
void ReceiveOffloadFlags(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, const VEK_GENERIC_DESCRIPTOR &Descriptor, UINT32 *Flags);

}  // namespace prax_txrx
