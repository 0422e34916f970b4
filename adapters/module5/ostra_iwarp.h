// iWARP connection ends on a running protocol engine (ostra_iwarp.cpp): an end's ARP, local MAC/IP and port
// entries, its protection domain, completion queue and queue pair; DMA buffers registered as memory regions with
// steering tags; receive and send work requests and one poll of a completion queue. Every function that needs the
// control queue pair answers 0xC5DA1005 when the engine has none; a failed engine command gives 0xC5DA8001.
#pragma once

#include "module5.h"
#include "rimo.h"

// What the caller asks of one connection end.
typedef struct _VEK_PE_INIT_IWARP_RESOURCES_INFO {
    UINT8 *SourceMacAddress;  // 6 bytes
    UINT16 ArpTableIndex;
    UINT32 SourceIpv4Address;
    UINT32 DestinationIpv4Address;
    UINT16 SourcePort;
    UINT16 DestinationPort;
    UINT16 ProtectionDomainId;
    UINT32 QueuePairId;
    UINT32 CompletionQueueId;
    rimo_tcp_offload_info *TcpOffloadInfo;      // NULL: the defaults
    rimoarp_offload_info *IwarpOffloadInfo;     // NULL: the defaults
} VEK_PE_INIT_IWARP_RESOURCES_INFO;
static_assert(sizeof(VEK_PE_INIT_IWARP_RESOURCES_INFO) == 56);

// One connection end, owned and cleared by the caller. A field is set exactly while the device entry it stands for
// exists (the ARP entry: while the MAC bytes are set, as index 0 is an entry too); the free routine undoes those.
typedef struct _VEK_PE_IWARP_RESOURCES_INFO {
    UINT8 SourceMacAddress[6];
    UINT32 SourceIpv4Address;
    UINT32 DestinationIpv4Address;
    UINT16 SourcePort;
    UINT16 DestinationPort;
    UINT16 ArpTableIndex;
    UINT8 IpTableIndex;
    rimo_sc_pd ProtectionDomain;
    rimo_sc_qp QueuePair;
    rimo_sc_cq CompletionQueue;
} VEK_PE_IWARP_RESOURCES_INFO;

// A DMA buffer registered as a memory region: its steering tag is STagId << 8 (key 0).
typedef struct _VEK_PE_MEMORY_REGION_WITH_STAG {
    void *VirtualAddress;
    UINT64 PhysicalAddress;
    UINT32 Size;
    rimo_sc_pd *ProtectionDomain;
    UINT32 STagId;  // the steering tag's index
    UINT16 AccessRights;
    rimo_addressing_type AddressType;
} VEK_PE_MEMORY_REGION_WITH_STAG;
static_assert(sizeof(VEK_PE_MEMORY_REGION_WITH_STAG) == 48);

typedef enum _VEK_PE_IPTABLE_OPERATIONS : UINT32 {
    VEK_PE_IP_TABLE_ALLOCATE_ENTRY = 0,
    VEK_PE_IP_TABLE_ADD_ENTRY = 1,
    VEK_PE_IP_TABLE_DELETE_ENTRY = 2,
} VEK_PE_IPTABLE_OPERATIONS;

// Queue sizes of an end: 32 send and 32 receive WQEs of at most 4 fragments, a CQ of 32 entries.
inline constexpr UINT32 VEK_PE_QUEUE_DEPTH = 32, VEK_PE_MAX_FRAGMENTS = 4, VEK_PE_CQ_SIZE = 32;

// The steering tag a region is reached by: index << 8 | key (key 0).
inline constexpr UINT32 _VekOstraRegionTag(const VEK_PE_MEMORY_REGION_WITH_STAG &Region) { return Region.STagId << 8; }

VEK_STATUS _VekOstraInitializeIwarpResources(VEK_ADAPTER_HANDLE Handle, VEK_PE_INIT_IWARP_RESOURCES_INFO *InitInfo,
                                             VEK_PE_IWARP_RESOURCES_INFO *Resources);
VEK_STATUS _VekOstraFreeIwarpResources(VEK_ADAPTER_HANDLE Handle, VEK_PE_IWARP_RESOURCES_INFO *Resources);
VEK_STATUS _VekOstraRegisterPeSteeringTag(VEK_ADAPTER_HANDLE Handle, rimo_sc_pd *Pd, UINT32 STagId,
                                          UINT32 AllocationAmount, UINT16 AccessRights,
                                          VEK_PE_MEMORY_REGION_WITH_STAG *Region);
VEK_STATUS _VekOstraFreePeSteeringTag(VEK_ADAPTER_HANDLE Handle, VEK_PE_MEMORY_REGION_WITH_STAG *Region);
VEK_STATUS _VekOstraPostWorkRequestToIwarpReceiveQueue(VEK_PE_MEMORY_REGION_WITH_STAG *Region,
                                                       VEK_PE_IWARP_RESOURCES_INFO *Resources, UINT64 WorkRequestId);
VEK_STATUS _VekOstraPostWorkRequestToIwarpSendQueue(VEK_PE_MEMORY_REGION_WITH_STAG *Region,
                                                    VEK_PE_IWARP_RESOURCES_INFO *Resources, UINT64 WorkRequestId);
VEK_STATUS _VekOstraGetWorkQueueCompletion(VEK_PE_IWARP_RESOURCES_INFO *Resources, rimo_cq_poll_info *Info);
VEK_STATUS _VekOstraManagePeIpTable(VEK_ADAPTER_HANDLE Handle, UINT8 *MacAddress, UINT32 Ipv4Address,
                                    UINT64 Ipv6AddressHi, UINT64 Ipv6AddressLo, VEK_PE_IPTABLE_OPERATIONS Operation,
                                    UINT8 *EntryIndex);
VEK_STATUS _VekOstraAllocatePeIpTableEntry(VEK_ADAPTER_HANDLE Handle, UINT8 *EntryIndex);
VEK_STATUS _VekOstraManageAcceleratedPortBitVectorTable(VEK_ADAPTER_HANDLE Handle, UINT16 LocalPort, BOOLEAN AddPort);
VEK_STATUS _VekOstraManageQuadHashTable(VEK_ADAPTER_HANDLE Handle, rimo_quad_entry_type EntryType);
VEK_STATUS _VekOstraCreateProtectionDomain(VEK_ADAPTER_HANDLE Handle, UINT16 PdId, rimo_sc_pd *Pd);
VEK_STATUS _VekOstraInitializePeCompletionQueue(VEK_ADAPTER_HANDLE Handle, UINT32 CqId, rimo_sc_cq *Cq);
VEK_STATUS _VekOstraDestroyPeCompletionQueue(VEK_ADAPTER_HANDLE Handle, rimo_sc_cq *Cq);
VEK_STATUS _VekOstraInitializePeQueuePair(VEK_ADAPTER_HANDLE Handle, rimo_sc_pd *Pd, rimo_qp_host_ctx_info *Info,
                                          UINT32 QpId, rimo_sc_qp *Qp);
VEK_STATUS _VekOstraDestroyPeQueuePair(VEK_ADAPTER_HANDLE Handle, rimo_sc_qp *Qp);
// The default offload records, written whole (every field not named 0).
void _VekOstraSetDefaultIwarpOffloadInfo(rimoarp_offload_info *Info);
void _VekOstraSetDefaultIwarpTcpOffloadInfo(rimo_tcp_offload_info *Info);
