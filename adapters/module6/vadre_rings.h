// The switch-host-interface family's descriptor rings: 128 transmit and 128 receive queues, each a ring of
// descriptors in DMA memory, transmit buffers from the adapter's pool, receive buffers of the queue's own.
#pragma once

#include "vadre_i.h"

// Transmit descriptor, 16 bytes.
struct vadre_tx_desc {
    // The widest field comes first, so each field falls on its natural boundary and the compiler
    // adds no padding: bytes 0-7, then 8, 10, 12, 14 and 15. Moving a field breaks the layout even
    // where the total stays the same.
    UINT64 buffer_addr;
    UINT16 buflen;
    UINT16 vlan;
    UINT16 mss;
    UINT8 hdrlen;
    UINT8 flags;
};
// The sum is 8 + 2 + 2 + 2 + 1 + 1 = 16. The ring is an array of these, so descriptor i starts at
// byte i * 16; descriptor 5, for example, at byte 80.
static_assert(sizeof(vadre_tx_desc) == 16, "transmit descriptor as the device reads it");
// Each value is one separate bit of the 8-bit flags field, so they combine with OR: BASE | LAST is
// 0x60, and the device's DONE at 0x80 does not disturb them.
inline constexpr UINT8 VADRE_TXD_CSUM = 0x04, VADRE_TXD_TSO = 0x08, VADRE_TXD_FTAG = 0x10, VADRE_TXD_BASE = 0x20,
                       VADRE_TXD_LAST = 0x40, VADRE_TXD_DONE = 0x80;

// Receive descriptor, 32 bytes: the read form software gives the device, and the form the device writes back.
union vadre_rx_desc {
    // Both forms occupy the same 32 bytes, so the device's write-back destroys the addresses
    // software stored here. A descriptor has to be filled again in this form before it is used for
    // another packet.
    struct {
        UINT64 pkt_addr;
        UINT64 hdr_addr;
        UINT64 reserved;
        UINT64 timestamp;
    } q;
    // Ten 16-bit fields and three 32-bit ones, 20 + 12 = 32 bytes. The field status falls at byte
    // 8, on top of the low half of hdr_addr on a little-endian machine, so an address left there
    // with bit 0 set would look like a finished descriptor.
    struct {
        UINT16 pkt_info, hdr_info, rss_lower, rss_upper, status, csum_err, length, vlan, dglort, sglort;
        UINT32 reserved[3];
    } w;
};
// A union is as large as its largest member, so each form must be kept at 32 bytes by itself when
// a field is added or removed.
static_assert(sizeof(vadre_rx_desc) == 32, "receive descriptor as the device reads and writes it");
// Bits of the written-back status word. They are separate, so a descriptor can be done without
// ending its packet: 0x1 is done with more to follow, 0x3 is done and last.
inline constexpr UINT16 VADRE_RXD_DONE = 0x1, VADRE_RXD_EOP = 0x2;

// One transmit queue's state. The ring is known by two addresses, the physical one for the device
// and the virtual one for the processor, and both must describe the same memory.
struct VADRE_TX_CONTROL_STRUCT {
    VEK_PHYSICAL_ADDRESS TxDescPhysical;
    vadre_tx_desc *TxDescVirtual;
    vadre_tx_desc *TxDescStored;
    UINT32 TxDescCount;
    UINT32 TxOldestUsedDesc;
    UINT32 TxNextAvailDesc;
    // In a ring, equal oldest and next indexes can mean either empty or full. This separate count
    // tells the two cases apart, so it has to change together with the indexes.
    UINT32 TxNumDescAvail;
    UINT32 HeadOffset;
    UINT32 TailOffset;
    // Holds numbers and not addresses, since transmit buffers belong to the adapter's pool. The
    // receive record keeps the addresses of its buffers itself.
    UINT32 *BufferIndex;
    VEK_PHYSICAL_ADDRESS TxHeadPhysical;
    UINT32 *TxHeadVirtual;
};

// One receive queue's state. Its first four fields match the transmit record in kind, but from the
// fifth on the two differ, so a pointer to one must not be used as the other.
struct VADRE_RX_CONTROL_STRUCT {
    VEK_PHYSICAL_ADDRESS RxDescPhysical;
    vadre_rx_desc *RxDescVirtual;
    vadre_rx_desc *RxDescStored;
    UINT32 RxDescCount;
    UINT32 RxDescTailIndex;
    UINT32 RxDescDoneCount;
    // The write-back overwrites pkt_addr, so the descriptor cannot be asked for its buffer's
    // address afterwards. This array keeps it, in parallel with RxBuffersVirtual: the same index
    // names the same buffer in both.
    VEK_PHYSICAL_ADDRESS *RxBuffersPhysical;
    void **RxBuffersVirtual;
    UINT32 RxNumBuffers;
    UINT32 HeadOffset;
    UINT32 TailOffset;
    VEK_PHYSICAL_ADDRESS RxHeadPhysical;
    void *RxHeadVirtual;
    VEK_DESCRIPTOR_TYPE DescriptorType;
};

// Queue registers (dword indexes; queue q at + 0x40 q).
inline constexpr UINT32 VADRE_QUEUE_STRIDE = 0x40;
// Add 0x40 times the queue number: queue 3's tail is 0x4005 + 0xC0 = 0x40C5, which as a dword
// index is byte 0x10314. Queue 127 starts at 0x5FC0, so the receive block ends at 0x5FFF, below
// the transmit block. The 64-bit ring address is split over the low and high registers.
inline constexpr VEK_REGISTER VADRE_RX_BASE_LOW = 0x4000, VADRE_RX_BASE_HIGH = 0x4001, VADRE_RX_LENGTH = 0x4002,
                              VADRE_RX_HEAD = 0x4004, VADRE_RX_TAIL = 0x4005, VADRE_RX_CONTROL = 0x4006,
                              VADRE_RX_SRRCTL = 0x4009;
// The same stride applies here: queue 2's tail is 0x8005 + 0x80 = 0x8085, and queue 127 starts at
// 0x9FC0.
inline constexpr VEK_REGISTER VADRE_TX_BASE_LOW = 0x8000, VADRE_TX_BASE_HIGH = 0x8001, VADRE_TX_LENGTH = 0x8002,
                              VADRE_TX_HEAD = 0x8004, VADRE_TX_TAIL = 0x8005, VADRE_TX_CONTROL = 0x8006;
inline constexpr VEK_REGISTER VADRE_PUSH_WINDOW = 0x40000, VADRE_DMA_CONTROL = 0x20C3;
// The enable bit differs by direction: bit 14 (0x4000) for transmit and bit 0 for receive. The
// masks cannot be exchanged between the two control registers.
inline constexpr UINT32 VADRE_TX_ENABLE = 1u << 14, VADRE_TX_PUSH = 1u << 28, VADRE_RX_ENABLE = 1u << 0;
// At 16 bytes each, 256 descriptors take 4096 bytes, which is 0x400 dword indexes.
inline constexpr UINT32 VADRE_PUSH_DESCRIPTORS = 256;

// The queue records' arrays, made at bring-up and freed at release.
VEK_STATUS _VekVadreAllocateControlArrays(VEK_ADAPTER_HANDLE Handle);
// The queue records hold the only addresses of the rings and buffers declared here, so each
// queue's resources have to be freed before the arrays that lead to them.
void _VekVadreFreeControlArrays(VEK_ADAPTER_HANDLE Handle);

// This form fills a slot of the operations table, so its signature must stay that of the table's
// member. The PerQueue form has an extra argument and is called directly.
VEK_STATUS _VekVadreAllocateTransmitResources(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount, void *CustomData);
VEK_STATUS _VekVadreAllocateReceiveResources(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount, void *CustomData);
VEK_STATUS _VekVadreAllocateTransmitResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount,
                                                      void *CustomData, UINT32 Queue);
VEK_STATUS _VekVadreAllocateReceiveResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount,
                                                     void *CustomData, UINT32 Queue);
VEK_STATUS _VekVadreSetupTxRxResources(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreSetupTransmitStructures(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreSetupReceiveStructures(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreSetupTransmitStructuresPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
VEK_STATUS _VekVadreSetupReceiveStructuresPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
VEK_STATUS _VekVadreFreeTransmitResources(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreFreeReceiveResources(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreFreeTransmitResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
VEK_STATUS _VekVadreFreeReceiveResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);

// Queues count from zero, so 128 of them are numbered 0 to 127.
VEK_STATUS _VekVadreSetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber);
VEK_STATUS _VekVadreSetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber);
UINT32 _VekVadreGetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekVadreGetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekVadreGetTxQueueCount(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekVadreGetRxQueueCount(VEK_ADAPTER_HANDLE Handle);
// The flag's sense is the reverse of VEK_QUEUE_TYPE's numbers: a true value selects transmit here,
// while VADRE_QUEUE_TX is 0. Passing the queue type in place of the flag would select the other
// direction.
BOOLEAN _VekVadreIsQueueEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber, BOOLEAN Transmit);
VEK_STATUS _VekVadreDisableQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_QUEUE_TYPE Type);
VEK_STATUS _VekVadreDisableRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
VEK_STATUS _VekVadreSetTransmitUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekVadreSetReceiveUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekVadreGetTxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count);
VEK_STATUS _VekVadreGetRxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count);
// Out is untyped, so the compiler does not notice a receive argument given to the transmit getter.
// The caller has to match the two.
VEK_STATUS _VekVadreGetTxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Out);
VEK_STATUS _VekVadreGetRxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Out);
VEK_STATUS _VekVadreGetTxControlStructureForQueue(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber, void *Out);
VEK_STATUS _VekVadreGetRxControlStructureForQueue(VEK_ADAPTER_HANDLE Handle, UINT32 QueueNumber, void *Out);

VEK_TX_MODE _VekVadreGetTxMode(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreSetTxMode(VEK_ADAPTER_HANDLE Handle, VEK_TX_MODE Mode);
VEK_TX_MODE _VekVadreGetQueueTxMode(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
VEK_STATUS _VekVadreSetQueueTxMode(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_TX_MODE Mode);
VEK_STATUS _VekVadreSetTxModeInAllQueues(VEK_ADAPTER_HANDLE Handle, VEK_TX_MODE Mode);

VEK_STATUS _VekVadreTransmitDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 DataLength,
                                        UINT32 *TransmitFlags);
VEK_STATUS _VekVadreTransmitDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                     UINT32 DataLength, UINT32 *TransmitFlags, void *TxDescriptor);
VEK_STATUS _VekVadreTransmitDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *TxDescriptor);
VEK_STATUS _VekVadreTransmitDataOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                  UINT32 DataLength, UINT32 Timeout, UINT32 *TransmitFlags);
VEK_STATUS _VekVadreTransmitDataAndDescOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                         UINT32 DataLength, UINT32 Timeout, UINT32 *TransmitFlags,
                                                         void *TxDescriptor);
// Control and Queue are passed separately and must name the same queue, since nothing in the
// signature ties them together.
VEK_STATUS _VekVadreConfirmTransmit(VEK_ADAPTER_HANDLE Handle, VADRE_TX_CONTROL_STRUCT *Control, UINT32 Timeout,
                                    UINT32 Queue);
VEK_STATUS _VekVadrePushDescriptor(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 DescIndex,
                                   const vadre_tx_desc *Descriptor);
VEK_STATUS _VekVadreLoadPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                                UINT32 PacketSize, UINT32 *PacketCount);
VEK_STATUS _VekVadreTransmitPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                                    UINT32 PacketSize, UINT32 *PacketCount);

VEK_STATUS _VekVadreReceiveDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                    UINT32 *DataLength, UINT32 *ReceiveFlags, void *RxDescriptor);
VEK_STATUS _VekVadreReceiveDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 *DataLength,
                                       UINT32 *ReceiveFlags);
// An index is enough, because the queue's record holds the buffer addresses. They are needed again
// here, as the device's write-back has replaced those in the descriptor.
VEK_STATUS _VekVadreGiveRxDescToHardware(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 DescIndex);
VEK_STATUS _VekVadreCheckRssInRxDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, const vadre_rx_desc *Descriptor,
                                     UINT32 *StatusFlags);
// Takes no queue, although DescriptorType is a field of each queue's receive record.
VEK_STATUS _VekVadreSetRxDescriptorType(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_TYPE Type);
VEK_DESCRIPTOR_TYPE _VekVadreGetRxDescriptorType(VEK_ADAPTER_HANDLE Handle);

VEK_STATUS _VekVadreGetTransmitResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *ResourceCount);
VEK_STATUS _VekVadreGetReceiveResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *ResourceCount);
VEK_STATUS _VekVadreGetTransmitDescriptorCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue,
                                                      UINT32 *ResourceCount);
UINT32 _VekVadreGetSupportedResourceMethods(VEK_ADAPTER_HANDLE Handle, BOOLEAN Transmit);
VEK_STATUS _VekVadreSetResourceCalculationMethod(VEK_ADAPTER_HANDLE Handle, VEK_RESOURCE_METHOD Method,
                                                 BOOLEAN Transmit);

UINT32 _VekVadreCalculateMaxPacketSize(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreUpdateTxRxStatistics(VEK_ADAPTER_HANDLE Handle, BOOLEAN TxStats, BOOLEAN RxStats);
UINT32 _VekVadreGetHwStatFailures(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekVadreSetStoreBadPacket(VEK_ADAPTER_HANDLE Handle, BOOLEAN Store);
VEK_STATUS _VekVadreSetMacAddress(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT8 *Address);

// The casts accept any number, so the compiler gives no warning if the core's enumeration is
// renumbered. These four constants have to be kept in step with it by hand.
inline constexpr VEK_DESCRIPTOR_TYPE VADRE_DESC_LEGACY = static_cast<VEK_DESCRIPTOR_TYPE>(0);
inline constexpr VEK_DESCRIPTOR_TYPE VADRE_DESC_ADVANCED = static_cast<VEK_DESCRIPTOR_TYPE>(1);
inline constexpr VEK_QUEUE_TYPE VADRE_QUEUE_TX = static_cast<VEK_QUEUE_TYPE>(0);
inline constexpr VEK_QUEUE_TYPE VADRE_QUEUE_RX = static_cast<VEK_QUEUE_TYPE>(1);
