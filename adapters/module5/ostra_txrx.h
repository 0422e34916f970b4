// Adapter module 5: the queues of the transmit and receive paths (enable, disable, enabled test).
#pragma once

#include "module5.h"
#include "vekndi.h"

// The queue kinds of the enable and disable calls.
inline constexpr VEK_QUEUE_TYPE VEK_RX_QUEUE = static_cast<VEK_QUEUE_TYPE>(0);
inline constexpr VEK_QUEUE_TYPE VEK_TX_QUEUE = static_cast<VEK_QUEUE_TYPE>(1);

// Queue registers of the function (q: the queue within the function).
inline constexpr UINT32 OSTRA_QTX_ENA = 0x100000;  // + 4q: bit 0 request, bit 2 status
inline constexpr UINT32 OSTRA_QRX_ENA = 0x120000;  // + 4q
inline constexpr UINT32 OSTRA_QENA_REQ = 0x1;
inline constexpr UINT32 OSTRA_QENA_STAT = 0x4;

// The global index of a queue of the function: QueueBaseIndex + queue.
UINT32 _VekOstraGetQueueGlobalIndex(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
VEK_STATUS _VekOstraEnableQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_QUEUE_TYPE Type);
VEK_STATUS _VekOstraDisableQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, VEK_QUEUE_TYPE Type);
VEK_STATUS _VekOstraDisableRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
BOOLEAN _VekOstraIsQueueEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, BOOLEAN Transmit);

// Queue counts, current queues, control records and the resource methods.
UINT32 _VekOstraGetTxQueueCount(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekOstraGetRxQueueCount(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekOstraGetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekOstraGetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraGetTxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count);
VEK_STATUS _VekOstraGetRxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count);
VEK_STATUS _VekOstraGetTxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Buffer);
VEK_STATUS _VekOstraGetRxControlStructure(VEK_ADAPTER_HANDLE Handle, void *Buffer);
VEK_STATUS _VekOstraGetTxControlStructureForQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Buffer);
VEK_STATUS _VekOstraGetRxControlStructureForQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Buffer);
VEK_STATUS _VekOstraSetResourceCalculationMethod(VEK_ADAPTER_HANDLE Handle, VEK_RESOURCE_METHOD Method, BOOLEAN Transmit);
UINT32 _VekOstraGetSupportedResourceMethods(VEK_ADAPTER_HANDLE Handle, BOOLEAN Transmit);
VEK_STATUS _VekOstraSetTransmitUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekOstraSetReceiveUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);

// Rings, host arrays and receive buffers of one queue (amount 0 or 0xFFFFFFFF: 64 descriptors), and their release.
// A ring the queue context cannot describe (more than 8191 descriptors) is refused before anything is allocated.
inline constexpr UINT32 OSTRA_MAX_RING_DESCRIPTORS = 8191;
VEK_STATUS _VekOstraAllocateTransmitResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Amount, void *CustomData,
                                                      UINT32 Queue);
VEK_STATUS _VekOstraAllocateReceiveResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Amount, void *CustomData,
                                                     UINT32 Queue);
VEK_STATUS _VekOstraFreeTransmitResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
VEK_STATUS _VekOstraFreeReceiveResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);

// Adapter-wide: the transmit-buffer pool and queue 0's rings; the release of every queue (an enabled queue keeps
// its resources, and then the pool too: 0xC5DA1004).
VEK_STATUS _VekOstraAllocateTransmitResources(VEK_ADAPTER_HANDLE Handle, UINT32 Amount, void *CustomData);
VEK_STATUS _VekOstraAllocateReceiveResources(VEK_ADAPTER_HANDLE Handle, UINT32 Amount, void *CustomData);
VEK_STATUS _VekOstraFreeTransmitResources(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraFreeReceiveResources(VEK_ADAPTER_HANDLE Handle);

// The PF index of the function (the shared code's pf_id).
UINT32 _VekOstraGetPhysicalFunctionIndex(VEK_ADAPTER_HANDLE Handle);

// Ring set-up through the queue contexts: the ring zeroed (transmit) or handed to the hardware (receive), the
// context cleared and written, the queue enabled. A context that cannot be written fails the set-up (0xC5DA0006)
// before the enable; an enable that fails is returned.
VEK_STATUS _VekOstraSetupTransmitStructuresPerQueue(VEK_ADAPTER_HANDLE Handle, OSTRA_TX_CONTROL_STRUCT *Control,
                                                    UINT32 Queue);
VEK_STATUS _VekOstraSetupReceiveStructuresPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
// Every transmit queue with a ring (queues without one are passed over), and receive queue 0.
VEK_STATUS _VekOstraSetupTransmitStructures(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraSetupReceiveStructures(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraSetupTxRxResources(VEK_ADAPTER_HANDLE Handle);

// The current queues (a fresh queue gets its 64-descriptor ring, its set-up and its enable), the receive
// descriptor size, and the move of one receive queue's buffers to another.
VEK_STATUS _VekOstraSetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
VEK_STATUS _VekOstraSetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
VEK_STATUS _VekOstraSetRxDescriptorType(VEK_ADAPTER_HANDLE Handle, VEK_DESCRIPTOR_TYPE Type);
VEK_DESCRIPTOR_TYPE _VekOstraGetRxDescriptorType(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraMoveAndSetupRxResourcesToQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Destination, UINT32 Source);

// The promiscuous modes of the module's VSI: bit 0 unicast, bit 1 multicast, bit 2 broadcast.
VEK_STATUS _VekOstraSetPromiscuousMode(VEK_ADAPTER_HANDLE Handle, VEK_PROMISCUOUS_MODE Mode);
// Frames with a bad FCS stored (0x256BE0 bit 31) or dropped.
VEK_STATUS _VekOstraSetStoreBadPacket(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);

// Packets on the rings: one packet into a pool buffer and a data descriptor (a context descriptor first for
// offloads or VSI loopback), the free transmit descriptors by the resource method, the wait for a transmit, one
// received packet off the receive ring and its descriptor handed back.
VEK_STATUS _VekOstraSetupChecksumOffloadInDesc(VEK_ADAPTER_HANDLE Handle, VEK_GENERIC_DESCRIPTOR *Data);
VEK_STATUS _VekOstraSetupHwOffloadInDesc(VEK_ADAPTER_HANDLE Handle, VEK_GENERIC_DESCRIPTOR *Data,
                                         VEK_GENERIC_DESCRIPTOR *Context, BOOLEAN *ContextUsed);
VEK_STATUS _VekOstraTransmitDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length, UINT32 *Flags);
VEK_STATUS _VekOstraTransmitDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                                     UINT32 *Flags, void *Descriptor);
VEK_STATUS _VekOstraTransmitDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Descriptor);
VEK_STATUS _VekOstraGetTransmitDescriptorCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count);
VEK_STATUS _VekOstraConfirmTransmit(VEK_ADAPTER_HANDLE Handle, OSTRA_TX_CONTROL_STRUCT *Tx, UINT32 Timeout, UINT32 Queue);
VEK_STATUS _VekOstraTransmitDataOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                                  UINT32 Timeout, UINT32 *Flags);
VEK_STATUS _VekOstraTransmitDataAndDescOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data,
                                                         UINT32 Length, UINT32 Timeout, UINT32 *Flags, void *Descriptor);
void _VekOstraGiveRxDescToHardware(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 Index);
VEK_STATUS _VekOstraCheckRssInRxDesc(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, const void *Descriptor, UINT32 *Flags);
VEK_STATUS _VekOstraReceiveDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 *Length,
                                                    UINT32 *Flags, void *Descriptor);
VEK_STATUS _VekOstraReceiveDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 *Length, UINT32 *Flags);
VEK_STATUS _VekOstraGetReceiveResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count);
// Load-then-transmit: packets prepared once per ring position, sent and sent again by moving the tail.
VEK_STATUS _VekOstraLoadPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize, UINT32 PacketSize,
                                UINT32 *PacketCount);
VEK_STATUS _VekOstraTransmitPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                                    UINT32 PacketSize, UINT32 *PacketCount);
// Statistics: the port's and the VSI's counters less those captured at the last clear.
void _VekOstraComputeStat(VEK_ADAPTER_HANDLE Handle, UINT32 Low, UINT32 High, UINT64 *Statistic, UINT64 Base);
VEK_STATUS _VekOstraUpdateTxRxStatistics(VEK_ADAPTER_HANDLE Handle, BOOLEAN Transmit, BOOLEAN Receive);
VEK_STATUS _VekOstraGetAdapterStatistics(VEK_ADAPTER_HANDLE Handle, void *Buffer, UINT32 Size);
VEK_STATUS _VekOstraClearAdapterStatistics(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekOstraGetHwStatFailures(VEK_ADAPTER_HANDLE Handle);
// The station address as a MAC/VLAN filter of the module's VSI; the VLAN range test; the VSI's port VLAN tag.
VEK_STATUS _VekOstraSetMacAddress(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT8 *Address);
BOOLEAN _VekOstraIsVlanIdEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 VlanId);
VEK_STATUS _VekOstraChangeVlanTag(VEK_ADAPTER_HANDLE Handle, UINT16 Tag);
// VLAN filtering of the module's VSI: a range of 127 MAC/VLAN filters (tags T .. T + 126) or one port-VLAN filter
// with tag T; the plain form is the range from tag 1.
VEK_STATUS _VekOstraSetupVlanFilteringEx(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable, BOOLEAN PortVlan, UINT16 VlanTag);
VEK_STATUS _VekOstraSetupVlanFiltering(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
// The link settings an adapter opens with: auto-negotiation of the link capabilities (1 Gb on an FPGA part).
VEK_STATUS _VekOstraSetDefaultLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings);
