// Diagnostics back end of the switch-host-interface family: its test table, the loopback engine with its switch
// and push-mode forms, the preconfigured loopback, the receive checksum check, the flash, MSI-X and register
// tests, the statistics accessors and the supported-test list.
#pragma once

#include "toskbackend.h"
#include "vekadapter.h"

// What the supported-test list looks at.
typedef struct _VADRE_LIST_FACTS {
    BOOLEAN Bar4Enabled;  // the interface's IsBar4Enabled
} VADRE_LIST_FACTS;

// The MSI-X test's marker, written as every vector's message data.
inline constexpr UINT32 VADRE_MSIX_MARKER = 0x5AD7E6C1u;

VEK_STATUS _ToskVadreInitFuncPointers(TOSK_ADAPTER_NODE *Node);
const TOSK_PENDING_SLOT *_ToskVadrePendingSlots(UINT32 *Count);
VEK_STATUS _ToskVadreListSupportedTests(const VADRE_LIST_FACTS *Facts, UINT32 *Count, UINT32 *TestIds);

VEK_STATUS _ToskVadreLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                              UINT8 *Destination, UINT16 Value, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskVadreTestLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                                  UINT16 Value, UINT8 *Data, UINT32 *StopFlag, VEK_LOOPBACK_MODE Mode);
VEK_STATUS _ToskVadreTestWpcLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                     VEK_LINK_SETTINGS *LinkSettings, UINT16 Value, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskVadrePreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 Phy, UINT32 *StopFlag);
VEK_STATUS _ToskVadrePerformPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, BOOLEAN Phy, BOOLEAN Extended,
                                                      UINT32 *StopFlag);
VEK_STATUS _ToskVadreTestPushMode(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag);
VEK_STATUS _ToskVadreReceiveAndCheckIpv4Checksum(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 *,
                                                 BOOLEAN *ChecksumGood);
VEK_STATUS _ToskVadreTestFlash(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskVadreTestMsiXInterrupts(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskVadreTestAdapterMsiXSingleInterrupt(TOSK_ADAPTER_NODE *Node, UINT32 Vector, BOOLEAN Enabled);
VEK_STATUS _ToskVadreTestAdapterRegisters(TOSK_ADAPTER_NODE *Node, UINT32 *FailedRegister, UINT32 *StopFlag);
VEK_STATUS _ToskVadreUpdateTxStats(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params);
VEK_STATUS _ToskVadreGetTotalBytesTransmitted(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes);
VEK_STATUS _ToskVadreGetTotalBytesReceived(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes);
VEK_STATUS _ToskVadreGetDefaultLinkSettings(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *Settings);
VEK_STATUS _ToskVadreAllocateHwStats(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskVadreAdapterSpecificInit(TOSK_ADAPTER_NODE *Node, UINT32 InitFlags);
VEK_STATUS _ToskVadreGetSupportedTests(TOSK_ADAPTER_NODE *Node, UINT32 *Count, UINT32 *TestIds);
