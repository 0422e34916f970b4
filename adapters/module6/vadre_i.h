// The switch-host-interface adapter layer's private record and its register access.
#pragma once

#include "vadre_type.h"
#include "vekadapter.h"

inline constexpr UINT32 VADRE_BAR0_LENGTH = 0x400000;
inline constexpr UINT32 VADRE_BAR4_LENGTH = 0x4000000;
inline constexpr UINT32 VADRE_MSIX_LENGTH = 8192;
inline constexpr UINT32 VADRE_BAR4_REGISTER = 0x80000000u;

struct VADRE_TX_CONTROL_STRUCT;
struct VADRE_RX_CONTROL_STRUCT;

typedef struct _VEK_VADRE_INTERFACE {
    vadre_hw Shared;
    UINT64 BsmInterruptMask;
    UINT32 NumberOfTxQueues;
    UINT32 NumberOfRxQueues;
    UINT32 CurrentTxQueue;
    UINT32 CurrentRxQueue;
    UINT32 QueueBaseIndex;
    VADRE_TX_CONTROL_STRUCT *TxControl;
    VADRE_RX_CONTROL_STRUCT *RxControl;
    vadre_hw_stats HwStats;
    BOOLEAN IsBar4Enabled;
    UINT8 PepNumber;
} VEK_VADRE_INTERFACE;

// Register access by dword index; bit 31 selects the global register space (BAR 4).
VEK_STATUS _VekVadreReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 *Value);
VEK_STATUS _VekVadreWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 Value);
