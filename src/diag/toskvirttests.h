// The virtualisation and receive-filter tests of the test table: virtual functions talking to their physical
// function and to each other, VMDq pools, VLAN filtering and tag stripping, the receive-address and promiscuous
// filters; and the transmit-and-receive run on one virtual function.
#pragma once

#include "tosktxrx.h"

// ---- Virtual functions (slot 67, slot 14) ----------------------------------------------------------------------

inline constexpr UINT32 TOSK_IOV_TEST_VFS = 2;
// Frames of the two-function exchange and of the receive-filter test.
inline constexpr UINT32 TOSK_IOV_FRAME_SIZE = 1008;
inline constexpr UINT32 TOSK_IOV_RECEIVE_ATTEMPTS = 500;

VEK_STATUS _ToskGenericTestIov(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag);
// The physical function's slot 14 for the two nodes: 1 for a null one, 0xC5DA0003 for an empty slot.
VEK_STATUS _ToskTestIovMailbox(TOSK_ADAPTER_NODE *PfNode, TOSK_ADAPTER_NODE *VfNode, UINT32 *StopFlag);
// One frame from the first function to the second through the adapter's internal switch.
VEK_STATUS _ToskTestIovTwoVfTxRx(TOSK_ADAPTER_NODE *Vf1Node, TOSK_ADAPTER_NODE *Vf2Node, UINT32 *StopFlag);
// The lock-step run of the virtual-function recipe on one function, to its own address.
VEK_STATUS ToskTestIovTransmitAndReceive(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag);

// ---- VMDq (slots 17 and 54) ------------------------------------------------------------------------------------

inline constexpr UINT32 TOSK_VMDQ_TEST_FRAMES = 256;

// Slot 17's form: the contiguous-pools answer travels as a UINT32 (TRUE or FALSE).
VEK_STATUS _ToskGenericSetupVMDqForTest(TOSK_ADAPTER_NODE *Node, UINT32 *RarEntries, UINT32 *Pools,
                                        UINT32 *QueuesPerPool, UINT32 *ContiguousQueuesInPool, BOOLEAN Enable);
VEK_STATUS _ToskGenericSetMacAddressPacketClassification(TOSK_ADAPTER_NODE *Node, UINT8 *BaseAddress, UINT32 Count,
                                                         BOOLEAN Enable);
VEK_STATUS _ToskGenericTestVMDqSupportInHw(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                           VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);

// ---- VLAN (slot 52) and receive filters (slot 72) -----------------------------------------------------------

inline constexpr UINT32 TOSK_VLAN_ID_COUNT = 4096;

VEK_STATUS _ToskGenericTestVlan(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                                UINT32 *StopFlag);
VEK_STATUS _ToskClientTestVlan(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                               UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestRxFilters(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag);
