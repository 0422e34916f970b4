// The flow-steering tests: flow-director filters, 5-tuple filters and receive-side scaling. Each sends frames to
// itself in loopback and checks that they arrive on the queue the adapter's filters or its hash select; the RSS
// test also checks the hash and RSS type the adapter reports against a table of flows with known hashes.
#pragma once

#include "tosk.h"
#include "toskpacket.h"
#include "vekadapter.h"
#include "veklink.h"

// The filter lists the tests allocate hold records of these sizes.
static_assert(sizeof(VEK_FLOWDIRECTOR_FILTER_INFO) == 64);
static_assert(sizeof(VEK_5TUPLE_FILTER_INFO) == 20);

// The flows of the RSS test: each row's hash is the Toeplitz hash, under the RSS standard's verification key, of
// the source and destination addresses (and, for TCP rows, ports) as the frame carries them.
inline constexpr UINT32 TOSK_RSS_TEST_ROWS = 88;
extern const TOSK_RSS_TEST_ENTRY Global_VekRssTestTable[TOSK_RSS_TEST_ROWS];

// RSS types of the table and of receive flags bits 23 to 26.
inline constexpr UINT32 TOSK_RSS_TYPE_TCP_IPV4 = 1;
inline constexpr UINT32 TOSK_RSS_TYPE_IPV4 = 2;
inline constexpr UINT32 TOSK_RSS_TYPE_TCP_IPV6 = 3;
inline constexpr UINT32 TOSK_RSS_TYPE_IPV6 = 5;

// One flow-director filter per hardware filter (n = VekGetFilterCount (handle, 2)), stored with VekSetFDParams
// (handle, Info, TRUE); Info->FilterInfo has room for n records. Returns the store's status (1 for a null node
// or record).
VEK_STATUS _ToskConfigureFDFiltersForTest(TOSK_ADAPTER_NODE *Node, VEK_FLOWDIRECTOR_INFO *Info);

// The tests need the offload bit of their kind in the caller's EnableOffloads: VEK_OFFLOAD_FLOWDIRECTOR,
// VEK_OFFLOAD_TUPLE, VEK_OFFLOAD_RSS (the frames are built only while the bit is on).
VEK_STATUS _ToskGenericTestFlowDirectorOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                               VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestTupleOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                        VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestRssOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                      VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
