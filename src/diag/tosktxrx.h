// The test engine: sending and receiving single frames, queue selection, validation of received frames, the
// statistics block, link and adapter preparation for tests, and the lock-step transmit and receive engines.
#pragma once

#include <cstddef>

#include "tosk.h"
#include "toskengine.h"
#include "veklink.h"

// ---- Per-worker queue records -------------------------------------------------------------------------------

// One record per worker while the threaded engine runs; the node's MultiQueueStats points at the first.
typedef struct _TOSK_QUEUE_CONTEXT {
    UINT8 *TxBuffer;  // TOSK_MAX_PACKET_SIZE bytes
    UINT8 *RxBuffer;  // TOSK_MAX_PACKET_SIZE bytes
    UINT8 MacAddress[6];
    UINT8 Reserved[2];
    TOSK_PACKET_INFO *PacketInfoCopy;
    UINT64 PacketsReceived;
    UINT64 PacketsTransmitted;
} TOSK_QUEUE_CONTEXT;
static_assert(offsetof(TOSK_QUEUE_CONTEXT, MacAddress) == 16);
static_assert(offsetof(TOSK_QUEUE_CONTEXT, PacketsReceived) == 32);
static_assert(sizeof(TOSK_QUEUE_CONTEXT) == 48);

// Rounds of the queue selection: process-wide, never reset, so a rotation continues where the last test left it.
extern UINT32 Global_ToskTxQueueCounter;
extern UINT32 Global_ToskRxQueueCounter;

inline constexpr UINT32 TOSK_ALL_QUEUES = 0xFFFFFFFFu;
inline constexpr UINT64 TOSK_NO_PACKET_LIMIT = 0xFFFFFFFFull;
inline constexpr UINT32 TOSK_RECEIVE_WAIT_MS = 200;
inline constexpr UINT32 TOSK_CONFIRM_TIMEOUT = 500;
// Receive-status bits the engines read.
inline constexpr UINT32 TOSK_RX_STATUS_CRC_ERROR = 0x2;
// Transmit-flag bits the engines set.
inline constexpr UINT32 TOSK_TX_FLAG_END_OF_PACKET = 0x1;
inline constexpr UINT32 TOSK_TX_FLAG_MORE_IN_BURST = 0x2;
inline constexpr UINT32 TOSK_TX_FLAG_INSERT_VLAN = 0x4;

// ---- Statistics ------------------------------------------------------------------------------------------------

VEK_STATUS ToskClearAdapterStatistics(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskGenericClearMultiQueueStats(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskUpdateTxStats(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params);
void _ToskUpdateThreadTxrxStats(TOSK_ADAPTER_NODE *Node, UINT32 Workers);
VEK_STATUS _ToskCalculateCurrentWireSpeed(TOSK_ADAPTER_NODE *Node);

// ---- Sending, receiving and validating ---------------------------------------------------------------------

void _ToskDetermineAndRunTxRxCallback(TOSK_ADAPTER_NODE *Node);
void _ToskSetTxRxQueue(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, BOOLEAN Transmit);
// TRUE when the adapter sends frames only in whole 128-byte units (the first revision of two gigabit MAC types):
// `_ToskSendOnePacket` cuts a frame to them, so frames are built at such lengths.
BOOLEAN _ToskSendsWholeTransmitUnits(VEK_ADAPTER_HANDLE Handle);
// A frame length of whole transmit units that keeps `Minimum` bytes: Length rounded down, or the units Minimum
// needs when that is less.
UINT32 _ToskWholeTransmitUnits(UINT32 Length, UINT32 Minimum);
// The same for a frame that at most `Added` bytes join once it is assembled (a fabric tag's 8 in front, a trailer's
// 21 at most behind): the length to assemble it to, so that with them it ends within its last whole unit.
UINT32 _ToskWholeTransmitUnitsLeaving(UINT32 Length, UINT32 Minimum, UINT32 Added);
// Zeros after a frame of `Length` bytes up to the end of its last transmit unit, when that fits `Room`: the frame's
// new length (unchanged when it is whole already or the unit does not fit). What the frame's own length fields
// cover stays as it was; the zeros are padding behind it.
UINT32 _ToskFillTransmitUnit(UINT8 *Frame, UINT32 Length, UINT32 Room);
// `_ToskSendsWholeTransmitUnits` for a node's adapter; FALSE without a valid one.
BOOLEAN _ToskNodeSendsWholeTransmitUnits(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskSendOnePacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 Queue, UINT8 *Frame,
                              UINT32 Length, UINT32 *TxFlags);
UINT32 _ToskPollForPendingRxResource(TOSK_ADAPTER_NODE *Node, UINT32 Queue, UINT32 Milliseconds);
VEK_STATUS _ToskPollForAndReceivePacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 Queue,
                                        UINT8 *Buffer, UINT32 *Length, UINT32 *StopFlag, UINT32 *RxStatus);
UINT8 _ToskIsPacketMyPacketOnQueue(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, TOSK_TXRX_PARAMETERS *Params,
                                   UINT32 Queue);
UINT8 _ToskIsPacketMyPacket(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, TOSK_TXRX_PARAMETERS *Params);
BOOLEAN _ToskPacketHasDiagnosticSignature(const UINT8 *Frame);
UINT8 _ToskValidatePacketAndIncrementStats(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                           const UINT8 *Received, UINT32 ReceivedLength, const UINT8 *Sent,
                                           UINT32 SentLength);
BOOLEAN _ToskFastCheckPacketData(TOSK_ADAPTER_NODE *Node, const UINT8 *A, UINT32 LengthA, const UINT8 *B,
                                 UINT32 LengthB, UINT32 Percentage);
BOOLEAN _ToskFastCheckPacketDataWithHeader(TOSK_ADAPTER_NODE *Node, const UINT8 *A, UINT32 LengthA, const UINT8 *B,
                                           UINT32 LengthB, UINT32 Percentage);
BOOLEAN _ToskFastCheckPacketDataStartingAt(TOSK_ADAPTER_NODE *Node, const UINT8 *A, UINT32 LengthA, const UINT8 *B,
                                           UINT32 LengthB, UINT32 Offset);
BOOLEAN _ToskCheckPacketData(TOSK_ADAPTER_NODE *Node, UINT64 PacketFormat, const UINT8 *Received,
                             UINT32 ReceivedLength, const UINT8 *Sent, UINT32 SentLength);
BOOLEAN _ToskCheckPacketDataCrc(TOSK_ADAPTER_NODE *Node, UINT64 PacketFormat, const UINT8 *Data, UINT32 Length,
                                const UINT8 *Frame);
BOOLEAN _ToskCheckIfTxOffloadIsRequired(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params);
VEK_STATUS _ToskSetIpSec(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 FrameNumber);
void ToskDebugPrintTxrxParametersStructure(TOSK_TXRX_PARAMETERS *Params);

// ---- Link and adapter preparation --------------------------------------------------------------------------

inline constexpr UINT32 TOSK_LINK_POLL_MS = 100;
inline constexpr UINT32 TOSK_LINK_SETTLE_MS = 1000;
inline constexpr UINT32 TOSK_LINK_TIMEOUT_MS = 20000;
inline constexpr UINT32 TOSK_TIME_TO_LINK_FAILED = 0xFFFFFFFFu;

BOOLEAN _ToskCheckForValidLinkState(TOSK_ADAPTER_NODE *Node);
BOOLEAN _ToskPollForValidLinkState(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag, UINT32 TimeoutMs,
                                   BOOLEAN IgnoreLinkStatus);
BOOLEAN _ToskStartAdapterForTest(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                                 BOOLEAN EnableTxRx);
VEK_STATUS _ToskSetPreferredLoopbackMode(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings);
VEK_STATUS _ToskGetDefaultLinkSettings(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *Settings);
VEK_STATUS _ToskGenericTestForLink(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag);
// A back end's loopback run: the frames of `Params` sent and checked with `LinkSettings` as given.
using TOSK_BACKEND_LOOPBACK = VEK_STATUS (*)(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                             VEK_LINK_SETTINGS *LinkSettings, UINT8 *Destination, UINT16 DataLength,
                                             UINT8 *Data, UINT32 *StopFlag);
// A back end's loopback test in one mode: statistics cleared, the adapter started, `Loopback` run with the link
// settings given (or the adapter's own) set to `Mode`, the loopback taken off by a link reset, the adapter stopped.
VEK_STATUS _ToskRunLoopbackInMode(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                                  UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag, VEK_LOOPBACK_MODE Mode,
                                  TOSK_BACKEND_LOOPBACK Loopback);
UINT32 _ToskGenericTestTimeToLink(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS _ToskLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                         UINT8 *Destination, UINT32 DataLength, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskTransmitAndReceive(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT8 *Destination,
                                   UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskSetupExternalLoopback(TOSK_ADAPTER_NODE *Node, UINT32 SpeedMbps, TOSK_TXRX_PARAMETERS *Params);

// ---- Lock-step engines ----------------------------------------------------------------------------------------

VEK_STATUS _ToskGenericTestTransmitAndReceiveLockStep(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                                      UINT8 *Destination, UINT16 DataLength, UINT8 *Data,
                                                      UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestTransmitAndReceiveLockStepEx(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                                        UINT8 *Destination, UINT16 DataLength, UINT8 *Data,
                                                        UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestTransmitAndReceiveLockStepWithTxOffload(TOSK_ADAPTER_NODE *Node,
                                                                   TOSK_TXRX_PARAMETERS *Params, UINT8 *Destination,
                                                                   UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestTransmitAndReceiveLockStepWithMngTolerance(TOSK_ADAPTER_NODE *Node,
                                                                      TOSK_TXRX_PARAMETERS *Params,
                                                                      UINT8 *Destination, UINT16 DataLength,
                                                                      UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskSetVlanTxFlag(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 *TxFlags, UINT32 *VlanId);
VEK_STATUS _ToskGetVlanResult(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 TxFlags, UINT32 RxFlags,
                              UINT32 VlanId, VEK_STATUS ReceiveStatus);
