// Diagnostics back end of the module 4 family: the test table's filler with its record of adapter facts, the
// family's own tests (loopback engine, PHY and external loopback, preconfigured loopback, EEPROM, the fast
// transmit-and-receive path), the statistics accessors and the supported-test list with its record of facts.
#pragma once

#include "toskbackend.h"
#include "vekadapter.h"

// ---- The filler ---------------------------------------------------------------------------------------------------

// What the table's conditions look at, read once when the node is opened.
typedef struct _HELN_DIAG_FACTS {
    BOOLEAN TxRx;  // opened with init flag bit 31
} HELN_DIAG_FACTS;

inline constexpr UINT32 HELN_HW_STATS_SIZE = 152;
// The text an external loopback appends to is at least this long; an append that would not fit is cut.
inline constexpr UINT32 HELN_REPORT_BYTES = 1024;

VEK_STATUS _ToskHelnInitFuncPointers(TOSK_ADAPTER_NODE *Node);
void _ToskHelnReadFacts(TOSK_ADAPTER_NODE *Node, HELN_DIAG_FACTS *Facts);
void _ToskHelnChooseSlots(const HELN_DIAG_FACTS *Facts, TOSK_SLOT_CHOICE Choices[TOSK_SLOT_COUNT]);
const TOSK_PENDING_SLOT *_ToskHelnPendingSlots(UINT32 *Count);

// ---- Family slots and tests -------------------------------------------------------------------------------------

VEK_STATUS _ToskHelnLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                             UINT8 *Destination, UINT16 Value, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskHelnTestLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                 VEK_LINK_SETTINGS *LinkSettings, UINT16 Value, UINT8 *Data, UINT32 *StopFlag,
                                 VEK_LOOPBACK_MODE Mode);
VEK_STATUS _ToskHelnTestPhyLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                    VEK_LINK_SETTINGS *LinkSettings, UINT16 Value, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskHelnPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 Phy, UINT32 *StopFlag);
VEK_STATUS _ToskHelnPerformPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, BOOLEAN Phy, UINT32 Reserved,
                                                     UINT32 *StopFlag);
VEK_STATUS _ToskHelnExternalLoopbackTest(TOSK_ADAPTER_NODE *Node, void *Params, CHAR *Text, UINT32 *StopFlag);
VEK_STATUS _ToskHelnPerformExternalLoopback(TOSK_ADAPTER_NODE *Node, UINT32 SpeedMbps, UINT32 PacketCount, CHAR *Text,
                                            UINT32 *StopFlag);
VEK_STATUS _ToskHelnTestEeprom(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskHelnTransmitAndReceiveSamePacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                                 UINT8 *Destination, UINT16 Value, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskHelnUpdateTxStats(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params);
VEK_STATUS _ToskHelnGetTotalBytesTransmitted(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes);
VEK_STATUS _ToskHelnGetTotalBytesReceived(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes);
VEK_STATUS _ToskHelnAllocateHwStats(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskHelnAdapterSpecificInit(TOSK_ADAPTER_NODE *Node, UINT32 InitFlags);
VEK_STATUS _ToskHelnGetSupportedTests(TOSK_ADAPTER_NODE *Node, UINT32 *Count, UINT32 *TestIds);
BOOLEAN _ToskHelnPollForValidLink(VEK_ADAPTER_HANDLE *Handle);

// ---- The supported-test list --------------------------------------------------------------------------------------

typedef struct _HELN_LIST_FACTS {
    BOOLEAN LoopbackSupported;      // the PHY's loopback_supported
    UINT32 PhyType;                 // the PHY's type
    BOOLEAN FlashAtNonZeroAddress;  // VekGetFlashInfoStructure succeeded with a FlashAddress other than 0
} HELN_LIST_FACTS;

void _ToskHelnReadListFacts(TOSK_ADAPTER_NODE *Node, HELN_LIST_FACTS *Facts);
VEK_STATUS _ToskHelnListSupportedTests(const HELN_LIST_FACTS *Facts, UINT32 *Count, UINT32 *TestIds);
