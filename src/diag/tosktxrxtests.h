// The transmit and receive tests of the test table (frame-by-frame and same-packet sending, receiving, the
// increasing-payload test) with their workers, blast transmit, multi-queue receive, the threaded lock-step
// engine and the multi-adapter transmit and receive engines.
#pragma once

#include <cstddef>

#include "tosktxrx.h"
#include "vekos.h"

// ---- Workers of the transmit and receive tests ----------------------------------------------------------------

// A transmit worker: zeroed and filled on the test's stack before the worker starts.
typedef struct _TOSK_TX_WORKER_CONTEXT {
    TOSK_ADAPTER_NODE *Node;
    TOSK_TXRX_PARAMETERS *Parameters;
    UINT64 PacketsLeft;       // frames still to send; 0xFFFFFFFF: no limit
    UINT32 PacketsPerRound;   // frames loaded per ring pass
    UINT8 *TxBuffer;
    UINT32 *StopFlag;
    UINT8 *DestinationAddress;
    UINT16 DataLength;
    UINT8 *Data;
    VEK_STATUS Status;        // written by the worker
} TOSK_TX_WORKER_CONTEXT;

// The receive worker.
typedef struct _TOSK_RX_WORKER_CONTEXT {
    TOSK_ADAPTER_NODE *Node;
    TOSK_TXRX_PARAMETERS *Parameters;
    UINT64 PacketsToSend;     // informational
    UINT8 *ExpectedPacket;    // may be null
    UINT32 ExpectedLength;
    UINT8 *RxBuffer;
    UINT32 RxLength;
    UINT32 *StopFlag;
    VEK_STATUS Status;        // written by the worker
} TOSK_RX_WORKER_CONTEXT;

// The receive worker ends when no frame arrives within this many milliseconds.
inline constexpr UINT32 TOSK_RX_WORKER_IDLE_MS = 200;

// ---- Test-table slots ---------------------------------------------------------------------------------------------

VEK_STATUS _ToskGenericTestTransmit(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                                    UINT8 *Destination, UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTransmitSamePacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT8 *Destination,
                                          UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestReceive(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                                   UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestTransmitAndReceive(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                              VEK_LINK_SETTINGS *LinkSettings, UINT8 *Destination, UINT16 DataLength,
                                              UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTransmitAndReceiveSamePacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                                    UINT8 *Destination, UINT16 DataLength, UINT8 *Data,
                                                    UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestTransmitAndReceiveIncPayload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                                        UINT8 *Destination, UINT32 *StopFlag);

// ---- Engines and workers ---------------------------------------------------------------------------------------------

VEK_STATUS _ToskTransmit(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT8 *Destination, UINT16 DataLength,
                         UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskReceive(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT16 DataLength, UINT8 *Data,
                        UINT32 *StopFlag);
VEK_STATUS _ToskGenericTransmitAndReceive(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT8 *Destination,
                                          UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag);
UINT32 _ToskGenericTransmitThread(TOSK_TX_WORKER_CONTEXT *Context);
UINT32 _ToskGenericTransmitSamePacketThread(TOSK_TX_WORKER_CONTEXT *Context);
UINT32 _ToskGenericReceiveThread(TOSK_RX_WORKER_CONTEXT *Context);

// ---- Blast transmit and multi-queue receive ---------------------------------------------------------------------------

VEK_STATUS _ToskGenericTestBlastTransmit(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                         VEK_LINK_SETTINGS *LinkSettings, UINT8 *Destination, const CHAR *FilePath,
                                         UINT32 *StopFlag);
VEK_STATUS _ToskCustomBlastTransmit(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT8 *Destination,
                                    UINT32 *StopFlag);
VEK_STATUS _ToskGenericMultiQueueReceive(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag);

// ---- The threaded lock-step engine --------------------------------------------------------------------------------------

// One worker of the threaded engine; its queue record is the Index-th of the node's MultiQueueStats.
typedef struct _TOSK_THREAD_CONTEXT {
    TOSK_ADAPTER_NODE *Node;
    TOSK_TXRX_PARAMETERS *Parameters;
    UINT8 *BaseAddress;  // 6 bytes
    UINT32 Index;        // the worker's number, also its transmit and receive queue
    UINT16 DataLength;
    UINT8 *Data;
    UINT32 Thread;       // the OS layer's thread handle
    UINT32 *StopFlag;
    VEK_STATUS Status;   // the worker's result
} TOSK_THREAD_CONTEXT;

typedef UINT32 (*TOSK_THREAD_WORKER)(TOSK_THREAD_CONTEXT *Context);

UINT32 ToskGetTxrxThreadCount(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params);
TOSK_THREAD_CONTEXT *_ToskAllocateAndInitializeThreadContexts(TOSK_ADAPTER_NODE *Node, VEK_SPIN_LOCK *Lock,
                                                              UINT32 Workers);
VEK_STATUS _ToskCreateAndWaitForThreads(TOSK_THREAD_WORKER Worker, TOSK_THREAD_CONTEXT *Contexts, UINT32 Workers);
void _ToskFreeThreadContexts(TOSK_ADAPTER_NODE *Node, TOSK_THREAD_CONTEXT *Contexts, UINT32 Workers);
UINT32 _ToskGenericTransmitReceiveThread(TOSK_THREAD_CONTEXT *Context);
// Sets up one worker per queue (ToskGetTxrxThreadCount), fills the contexts (BaseAddress null: the node's own
// address), runs the lock-step worker on each and releases everything; the first worker status that is not 0.
VEK_STATUS _ToskGenericThreadedTransmitAndReceive(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                                  UINT8 *BaseAddress, UINT16 DataLength, UINT8 *Data,
                                                  UINT32 *StopFlag);

// ---- Multi-adapter transmit and receive ---------------------------------------------------------------------------------

// The free-running engine's largest frame; a larger PacketSize is lowered to it in the caller's record.
inline constexpr UINT32 TOSK_MULTI_ADAPTER_MAX_PACKET = 12272;
// Frames go out and come in as buffers of at most this many bytes.
inline constexpr UINT32 TOSK_MULTI_ADAPTER_PIECE = 2048;

VEK_STATUS _ToskGenericTestMultipleAdapterTransmitAndReceive(TOSK_TXRX_PARAMETERS *Params,
                                                             VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength,
                                                             UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskGenericMultipleAdapterTransmitAndReceive(TOSK_TXRX_PARAMETERS *Params, UINT16 DataLength, UINT8 *Data,
                                                         UINT32 *StopFlag);
VEK_STATUS _ToskLaunchMultipleAdapterExternalLoopback(TOSK_TXRX_PARAMETERS *Params, UINT32 SpeedMbps,
                                                      UINT32 *StopFlag);
VEK_STATUS _ToskGenericMultiTransmitAndReceiveLockStep(TOSK_TXRX_PARAMETERS *Params, UINT32 *StopFlag);
