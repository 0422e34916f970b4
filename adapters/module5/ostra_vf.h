// Adapter module 5: the virtual-function path of the adapter layer (the PF's private operations table).
#pragma once

#include "module5.h"
#include "ostra_type.h"
#include "vekndi.h"

// A VF's private record, hung on the core's VF handle (VfAdapterInterface) and freed by its release.
typedef struct _VEK_OSTRA_VF_INTERFACE {
    ostra_hw Shared;  // back: the VF handle; its DMA memory comes from the PF's adapter
    ostra_vsi_context VsiCtx;
    UINT32 VfId;
    UINT32 FirstQueuePair;
    UINT32 NumberOfQueuePairs;
    UINT32 CurrentQueuePair;
    BOOLEAN IsAqEnabled;
    // Which halves of the queue pairs the VF holds: each free gives back its own half, and the release whatever is
    // left, in whichever order the caller freed them.
    BOOLEAN HoldsTransmit;
    BOOLEAN HoldsReceive;
} VEK_OSTRA_VF_INTERFACE;

VEK_STATUS _VekOstraVfInitializeAdapter(VEK_ADAPTER_HANDLE PfHandle, UINT32 VfId, VEK_VF_ADAPTER_HANDLE *VfHandle,
                                        UINT32 InitFlags);
VEK_STATUS _VekOstraVfReleaseAdapter(VEK_VF_ADAPTER_HANDLE Vf);
VEK_STATUS _VekOstraVfInitializeAdminQ(VEK_VF_ADAPTER_HANDLE Vf, UINT32 AqSize);
VEK_STATUS _VekOstraVfShutdownAdminQ(VEK_VF_ADAPTER_HANDLE Vf);
// One queue of the VF admin queue: 0xC5DA8001 when it already has entries or its entry count or buffer size is 0.
VEK_STATUS _VekOstraVfInitializeAdminSendQ(VEK_VF_ADAPTER_HANDLE Vf);
VEK_STATUS _VekOstraVfInitializeAdminReceiveQ(VEK_VF_ADAPTER_HANDLE Vf);
VEK_STATUS _VekOstraVfAllocateTransmitResources(VEK_VF_ADAPTER_HANDLE Vf, UINT32 QueueCount, void *CustomData);
VEK_STATUS _VekOstraVfAllocateTransmitResourcesPerQueue(VEK_VF_ADAPTER_HANDLE Vf, UINT32 Amount, void *CustomData,
                                                        UINT32 Queue);
VEK_STATUS _VekOstraVfAllocateReceiveResources(VEK_VF_ADAPTER_HANDLE Vf, UINT32 QueueCount, void *CustomData);
VEK_STATUS _VekOstraVfAllocateReceiveResourcesPerQueue(VEK_VF_ADAPTER_HANDLE Vf, UINT32 QueueCount, void *CustomData,
                                                       UINT32 Queue);
VEK_STATUS _VekOstraVfFreeTransmitResources(VEK_VF_ADAPTER_HANDLE Vf);
VEK_STATUS _VekOstraVfFreeTransmitResourcesPerQueue(VEK_VF_ADAPTER_HANDLE Vf, UINT32 Queue);
VEK_STATUS _VekOstraVfFreeReceiveResources(VEK_VF_ADAPTER_HANDLE Vf);
VEK_STATUS _VekOstraVfFreeReceiveResourcesPerQueue(VEK_VF_ADAPTER_HANDLE Vf, UINT32 Queue);
VEK_STATUS _VekOstraVfEnableQueue(VEK_VF_ADAPTER_HANDLE Vf, UINT32 Queue, VEK_QUEUE_TYPE Type);
VEK_STATUS _VekOstraVfDisableQueue(VEK_VF_ADAPTER_HANDLE Vf, UINT32 Queue, VEK_QUEUE_TYPE Type);
VEK_STATUS _VekOstraVfGetCurrentTxQueue(VEK_VF_ADAPTER_HANDLE Vf, UINT32 *Queue);
VEK_STATUS _VekOstraVfGetCurrentRxQueue(VEK_VF_ADAPTER_HANDLE Vf, UINT32 *Queue);
VEK_STATUS _VekOstraVfSendMessageToVf(VEK_ADAPTER_HANDLE PfHandle, UINT32 VfNumber, UINT8 *Message, UINT16 Length);
VEK_STATUS _VekOstraVfReceiveMessageFromVf(VEK_ADAPTER_HANDLE PfHandle, UINT8 *Message, UINT16 *MessageLength);
VEK_STATUS _VekOstraVfReceiveMessageFromPf(VEK_VF_ADAPTER_HANDLE Vf, UINT8 *Message, UINT16 *MessageLength);
VEK_STATUS _VekOstraVfSendMessageToPf(VEK_VF_ADAPTER_HANDLE Vf, UINT8 *Message, UINT16 Length);
VEK_STATUS _VekOstraVfSendAdminQCmd(VEK_VF_ADAPTER_HANDLE Vf, UINT8 *Descriptor, UINT32 DescriptorSize, UINT8 *Buffer,
                                    UINT32 BufferSize, BOOLEAN Postpone);
VEK_STATUS _VekOstraVfClearSendAdminQ(VEK_VF_ADAPTER_HANDLE Vf);
VEK_STATUS _VekOstraVfReceiveAdminQCmd(VEK_VF_ADAPTER_HANDLE Vf, UINT8 *Descriptor, UINT32 DescriptorSize, UINT8 *Buffer,
                                       UINT32 BufferSize, UINT32 *Pending);
VEK_STATUS _VekOstraVfReset(VEK_VF_ADAPTER_HANDLE Vf);
