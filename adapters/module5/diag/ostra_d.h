// Diagnostics back end of the 40 Gb family (module 5): the test table's filler with its record of adapter facts,
// the rows whose functions are not part of this build, and the family's protocol-engine test.
#pragma once

#include "toskbackend.h"
#include "vekadapter.h"

// What the table's conditions look at, read once when the node is opened.
typedef struct _OSTRA_DIAG_FACTS {
    VEK_MAC_TYPE MacType;  // 0x50001, 0x50003 (the part with the RDMA engine), 0x50064 (virtual function)
    UINT16 DeviceId;       // the PCI device id of the adapter
} OSTRA_DIAG_FACTS;

VEK_STATUS _ToskOstraInitFuncPointers(TOSK_ADAPTER_NODE *Node);
void _ToskOstraReadFacts(TOSK_ADAPTER_NODE *Node, OSTRA_DIAG_FACTS *Facts);
void _ToskOstraChooseSlots(const OSTRA_DIAG_FACTS *Facts, TOSK_SLOT_CHOICE Choices[TOSK_SLOT_COUNT]);
const TOSK_PENDING_SLOT *_ToskOstraPendingSlots(UINT32 *Count);

// Slot 99: the protocol engine started on VSI 0, an ARP entry added with the node's MAC address and deleted, the
// engine stopped; 0, or 0xC5DB6009 with the engine stopped on every path.
VEK_STATUS _ToskOstraPreconfiguredPeBasicTest(TOSK_ADAPTER_NODE *Node);
