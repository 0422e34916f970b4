// Offloads, filters, time sync and parameter blocks: the calls that read no slot, the time-sync arithmetic and
// the parameter blocks that the modules read when they set up descriptors and filters.
#pragma once

#include "vekadapter.h"

// ---- Offload sets ---------------------------------------------------------------------------------------------------

// TRUE when every bit of Mask is in the enabled (supported) set; Mask 0 gives TRUE.
BOOLEAN VekIsOffloadEnabled(VEK_ADAPTER_HANDLE Handle, VEK_OFFLOAD_CAPABILITIES Mask);
BOOLEAN VekIsOffloadCapable(VEK_ADAPTER_HANDLE Handle, VEK_OFFLOAD_CAPABILITIES Mask);
// VekGetOffloadMode and VekGetTsoParams are declared with the adapter structure (vekadapter.h).
VEK_OFFLOAD_CAPABILITIES VekGetOffloadCapabilities(VEK_ADAPTER_HANDLE Handle);

// ---- Receive-side scaling -----------------------------------------------------------------------------------------

// The hash key every module programs for receive-side scaling (offload_i.cpp).
extern const UINT8 VekRssRandomKey[40];

// ---- Time sync --------------------------------------------------------------------------------------------------------

VEK_STATUS VekSetTimesyncMode(VEK_ADAPTER_HANDLE Handle, VEK_TIMESYNC_MODE Mode);
VEK_STATUS VekGetTimesyncMode(VEK_ADAPTER_HANDLE Handle, VEK_TIMESYNC_MODE *Mode);
VEK_STATUS VekSetTimesyncSystemTimerResolution(VEK_ADAPTER_HANDLE Handle, VEK_TIMESYNC_PERIOD Resolution);
VEK_STATUS VekGetTimesyncSystemTimerResolution(VEK_ADAPTER_HANDLE Handle, VEK_TIMESYNC_PERIOD *Resolution);
// Sets the SDP clock up for the given frequency: period, half-period delay in timer ticks and whether it runs.
VEK_STATUS VekTimesyncSetupTargetTimeClock(VEK_ADAPTER_HANDLE Handle, VEK_TIMESYNC_PERIOD Frequency,
                                           BOOLEAN EnableSdpClock);

// The period with the coarser unit is rewritten into the other's unit. 1 for a NULL period, a unit above
// seconds, or a value that would not fit in 64 bits.
VEK_STATUS _VekTimesyncConvertPeriod(VEK_TIMESYNC_PERIOD *A, VEK_TIMESYNC_PERIOD *B);
// The period of one cycle of Frequency (in Unit); 1 for frequency 0 (value 0), a unit above seconds or a
// numerator that would not fit in 64 bits.
VEK_STATUS _VekTimesyncConvertFrequency(UINT64 Frequency, UINT32 Unit, VEK_TIMESYNC_PERIOD *Period);
// Value (in Unit) counted in resolution ticks; 0 for a resolution of 0, a unit above seconds or a value that
// would not fit in 64 bits.
UINT64 _VekTimesyncCalculateDelay(UINT64 ResolutionValue, UINT32 ResolutionUnit, UINT64 Value, UINT32 Unit);

// ---- Parameter blocks -------------------------------------------------------------------------------------------------

VEK_STATUS VekSetTsoParams(VEK_ADAPTER_HANDLE Handle, VEK_TSO_INFO *Info);
VEK_STATUS VekGetMacSecParams(VEK_ADAPTER_HANDLE Handle, VEK_MACSEC_INFO *Info);
VEK_STATUS VekSetMacSecParams(VEK_ADAPTER_HANDLE Handle, VEK_MACSEC_INFO *Info);
VEK_STATUS VekGetTimesyncParams(VEK_ADAPTER_HANDLE Handle, VEK_TIMESYNC_INFO *Info);
VEK_STATUS VekSetTimesyncParams(VEK_ADAPTER_HANDLE Handle, VEK_TIMESYNC_INFO *Info);
VEK_STATUS VekSetRssParams(VEK_ADAPTER_HANDLE Handle, VEK_RSS_INFO *Info);
// The block's SA, filter arrays are the adapter's own: a get copies them into the caller's array (when both
// exist), a set copies the caller's into the adapter's.
VEK_STATUS VekGetIpSecParams(VEK_ADAPTER_HANDLE Handle, VEK_IPSEC_INFO *Info);
VEK_STATUS VekSetIpSecParams(VEK_ADAPTER_HANDLE Handle, VEK_IPSEC_INFO *Info);
VEK_STATUS VekGetFDParams(VEK_ADAPTER_HANDLE Handle, VEK_FLOWDIRECTOR_INFO *Info);
VEK_STATUS VekGet5TupleParams(VEK_ADAPTER_HANDLE Handle, VEK_5TUPLE_INFO *Info);
// With Allocate TRUE the adapter's array is made when missing, the caller's filters are copied into it and the
// ten do-not-match filters are generated; without, only the block's other members are taken.
VEK_STATUS VekSetFDParams(VEK_ADAPTER_HANDLE Handle, VEK_FLOWDIRECTOR_INFO *Info, BOOLEAN Allocate);
VEK_STATUS VekSetTupleParams(VEK_ADAPTER_HANDLE Handle, VEK_5TUPLE_INFO *Info, BOOLEAN Allocate);
// Frees the SA and filter arrays of the parameter blocks (when the adapter is released).
void _VekFreeParameterBlocks(VEK_ADAPTER_STRUCTURE *Adapter);
