// Diagnostics back end of the 10 Gb family (module 3): the test table's filler with its record of adapter
// facts, the family slots and the supported-test list with its own record of facts.
#pragma once

#include "toskbackend.h"
#include "vekadapter.h"

// ---- The filler ---------------------------------------------------------------------------------------------------

// What the table's conditions look at, read once when the node is opened.
typedef struct _PRAX_DIAG_FACTS {
    VEK_MAC_TYPE Generation;   // g = 0x30000 | generation (0x30064 any virtual function)
    BOOLEAN TxRx;              // TXRX: opened with init flag bit 31 and the MAC is no FPGA
    UINT32 PhyType;            // the shared code's PHY type, read with TXRX only
    UINT32 PhysicalLayers;     // VekGetSupportedPhysicalLayerType, asked with TXRX only; 0 when the query fails
    BOOLEAN TimeSyncGranted;   // VekIsOffloadCapable (VEK_OFFLOAD_TIMESYNC_FULL)
} PRAX_DIAG_FACTS;

inline constexpr UINT32 PRAX_HW_STATS_SIZE = 1600;

VEK_STATUS _ToskPraxInitFuncPointers(TOSK_ADAPTER_NODE *Node);
void _ToskPraxReadFacts(TOSK_ADAPTER_NODE *Node, PRAX_DIAG_FACTS *Facts);
void _ToskPraxChooseSlots(const PRAX_DIAG_FACTS *Facts, TOSK_SLOT_CHOICE Choices[TOSK_SLOT_COUNT]);
const TOSK_PENDING_SLOT *_ToskPraxPendingSlots(UINT32 *Count);

// ---- Family slots -----------------------------------------------------------------------------------------------

VEK_STATUS _ToskPraxUpdateTxStats(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params);
VEK_STATUS _ToskPraxAllocateHwStats(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskPraxGetDefaultLinkSettings(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *Settings);
VEK_STATUS _ToskPraxGetIeeeStats(TOSK_ADAPTER_NODE *Node, TOSK_IEEE_STATS *Stats);
VEK_STATUS _ToskPraxAdapterSpecificInit(TOSK_ADAPTER_NODE *Node, UINT32 InitFlags);
VEK_STATUS _ToskPraxGetTotalBytesTransmitted(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes);
VEK_STATUS _ToskPraxGetTotalBytesReceived(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes);
VEK_STATUS _ToskPraxGetSupportedTests(TOSK_ADAPTER_NODE *Node, UINT32 *Count, UINT32 *TestIds);

// ---- The supported-test list --------------------------------------------------------------------------------------

typedef struct _PRAX_LIST_FACTS {
    VEK_MAC_TYPE Generation;
    BOOLEAN PhyResetBlocked;
    BOOLEAN FlashAtNonZeroAddress;  // VekGetFlashInfoStructure succeeded with a FlashAddress other than 0
    VEK_MEDIA_TYPE MediaType;
    UINT32 PhysicalLayers;          // 0 when the query fails
    UINT16 NodeDeviceId;            // the device id of the node's device record
    BOOLEAN IsFpga;
    UINT32 PhyType;
    BOOLEAN TimeSyncGranted;        // VekIsOffloadCapable (VEK_OFFLOAD_TIMESYNC)
    UINT16 SharedDeviceId;          // the shared code's device id
} PRAX_LIST_FACTS;

inline constexpr UINT16 PRAX_DEV_ID_EXTERNAL_LOOPBACK = 0x3C81;  // lists external loopback whatever its media
inline constexpr UINT16 PRAX_DEV_ID_NO_TIME_SYNC = 0x3C82;       // never lists the time-sync test

void _ToskPraxReadListFacts(TOSK_ADAPTER_NODE *Node, PRAX_LIST_FACTS *Facts);
// The list protocol over the facts, as module 0's.
VEK_STATUS _ToskPraxListSupportedTests(const PRAX_LIST_FACTS *Facts, UINT32 *Count, UINT32 *TestIds);
