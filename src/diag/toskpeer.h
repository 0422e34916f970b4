// Tests between two adapters on one network: the command packets that diagnostics hosts exchange, the
// responder and the sender with its search, the dual-adapter and peer tests, the wait for a spanning-tree
// frame, the bit-error-rate pairs and the time-sync master, slave and hardware check, with their public entry
// points.
#pragma once

#include <array>
#include <cstddef>

#include "tosk.h"
#include "toskbuffer.h"
#include "toskengine.h"
#include "vekndi.h"

// ---- Command packets -------------------------------------------------------------------------------------------

// A command packet: destination, the sender's address, the value 100 in host order, the marker, the code in
// host order and up to 70 bytes of data; built zero-filled.
inline constexpr UINT32 TOSK_COMMAND_PACKET_SIZE = 100;
inline constexpr UINT32 TOSK_COMMAND_MARKER_OFFSET = 14;
inline constexpr UINT32 TOSK_COMMAND_MARKER_SIZE = 12;
inline constexpr UINT32 TOSK_COMMAND_CODE_OFFSET = 26;
inline constexpr UINT32 TOSK_COMMAND_DATA_OFFSET = 30;
inline constexpr UINT32 TOSK_COMMAND_MAX_DATA = TOSK_COMMAND_PACKET_SIZE - TOSK_COMMAND_DATA_OFFSET;
inline constexpr UINT32 TOSK_COMMAND_SEND_TIMEOUT = 500;

// Command codes; 0 means "not a command packet".
inline constexpr UINT32 TOSK_COMMAND_NONE = 0;
inline constexpr UINT32 TOSK_COMMAND_RESET_ADAPTER = 1;
inline constexpr UINT32 TOSK_COMMAND_STOP = 3;
inline constexpr UINT32 TOSK_COMMAND_CLEAR_STATISTICS = 4;
inline constexpr UINT32 TOSK_COMMAND_START_BER = 5;
inline constexpr UINT32 TOSK_COMMAND_GET_IEEE_STATS = 6;

// The diagnostics frames of the sender and its search.
inline constexpr UINT64 TOSK_SENDER_PACKET_FORMAT = 0xFFFFFFFFFF020000ull;
inline constexpr UINT32 TOSK_SENDER_PACKET_SIZE = 1008;
// The responder's frame buffer: a frame of 16384 bytes with room for an 8-byte fabric tag in front.
inline constexpr UINT32 TOSK_FABRIC_TAG_SIZE = 8;
inline constexpr UINT32 TOSK_RESPONDER_BUFFER_SIZE = TOSK_MAX_PACKET_SIZE + TOSK_FABRIC_TAG_SIZE;
inline constexpr UINT32 TOSK_RESPONDER_DESCRIPTOR_SIZE = 32;

VEK_STATUS _ToskSendCommandPacket(TOSK_ADAPTER_NODE *Node, UINT8 *Destination, UINT32 Command, void *Data,
                                  UINT32 DataSize);
// The code of a command packet of Length bytes; 0 for a frame too short to hold the marker and code (30 bytes)
// or one without the marker. (The one-argument form in toskpacket.h reads a frame known to be whole.)
UINT32 _ToskIdentifyCommandPacket(const UINT8 *Frame, UINT32 Length);
// The frame count a start command of Length bytes carries at bytes 30-37; false when the frame is shorter.
bool _ToskReadStartCommandCount(const UINT8 *Frame, UINT32 Length, UINT64 *Count);

// ---- Responder and sender ----------------------------------------------------------------------------------------

// CurrentTestStatus values of these tests.
inline constexpr UINT32 TOSK_PHASE_LINK = 2;
inline constexpr UINT32 TOSK_PHASE_SEARCH = 3;
inline constexpr UINT32 TOSK_PHASE_FOUND = 4;
inline constexpr UINT32 TOSK_PHASE_TRANSMIT = 5;
inline constexpr UINT32 TOSK_PHASE_DUAL = 7;
inline constexpr UINT32 TOSK_PHASE_PEER_SPEED = 8;  // + the speed's index

VEK_STATUS _ToskGenericTestResponder(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                     VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS _ToskGenericActAsResponder(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                      VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS _ToskDetermineSenderResults(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskGenericTestSender(TOSK_ADAPTER_NODE *Node, UINT32 PacketsToSend, VEK_LINK_SETTINGS *LinkSettings,
                                  UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskFindResponder(TOSK_ADAPTER_NODE *Node, UINT8 *ResponderAddress, VEK_LINK_SETTINGS *LinkSettings,
                              UINT32 *StopFlag);
VEK_STATUS _ToskLocateResponder(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT8 *Destination,
                                UINT8 *ResponderAddress, UINT32 *StopFlag);
VEK_STATUS _ToskTransmitToResponder(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT8 *ResponderAddress,
                                    UINT32 Unused, UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestSenderLockStep(TOSK_ADAPTER_NODE *Node, UINT32 PacketsToSend,
                                          VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength, UINT8 *Data,
                                          UINT32 PacketFormat, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTransmitToSenderLockStep(TOSK_ADAPTER_NODE *Node, UINT32 PacketsToSend,
                                                VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength, UINT8 *Data,
                                                UINT32 PacketFormat, UINT8 *ResponderAddress, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestDualAdapterSenderResponder(TOSK_ADAPTER_NODE *SenderNode, TOSK_ADAPTER_NODE *ResponderNode,
                                                      TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                                                      UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestPeerSenderResponder(TOSK_ADAPTER_NODE *NodeA, TOSK_ADAPTER_NODE *NodeB,
                                               TOSK_TXRX_PARAMETERS *Params, UINT32 *StopFlag);
BOOLEAN _ToskGenericTestPeerSenderResponderReset(TOSK_ADAPTER_NODE *NodeA, TOSK_ADAPTER_NODE *NodeB,
                                                 VEK_LINK_SETTINGS *Settings, UINT32 *StopFlag);
VEK_STATUS _ToskTestForSpanningTree(TOSK_ADAPTER_NODE *Node, UINT32 TimeoutMs, BOOLEAN *Found, UINT32 *StopFlag);

// The speeds of the peer test, tried in this order: the advertised speed, the frames sent and the line printed
// when both adapters support it.
typedef struct _TOSK_PEER_SPEED {
    VEK_SPEED_DUPLEX Speed;
    UINT32 Packets;
    const CHAR *Message;
} TOSK_PEER_SPEED;
inline constexpr UINT32 TOSK_PEER_SPEED_COUNT = 10;
extern const std::array<TOSK_PEER_SPEED, TOSK_PEER_SPEED_COUNT> Global_ToskPeerSpeeds;

// The speeds of the multispeed network test, tried in this order (a Message of null prints nothing).
typedef struct _TOSK_NETWORK_SPEED {
    VEK_SPEED_DUPLEX Speed;
    UINT32 Packets;
    BOOLEAN ForceSpeed;  // the forced speed is set as well as the advertised one
    const CHAR *Message;
} TOSK_NETWORK_SPEED;
inline constexpr UINT32 TOSK_NETWORK_SPEED_COUNT = 10;
extern const std::array<TOSK_NETWORK_SPEED, TOSK_NETWORK_SPEED_COUNT> Global_ToskNetworkSpeeds;

// ---- Bit-error-rate tests ---------------------------------------------------------------------------------------

// The state word of the bit-error-rate tests: the caller's stop flag and the test's phase.
inline constexpr UINT32 TOSK_BER_DONE = 1;
inline constexpr UINT32 TOSK_BER_WAITING_FOR_LINK = 3;
inline constexpr UINT32 TOSK_BER_RUNNING = 4;

VEK_STATUS _ToskGenericPerformBerTransmit(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings,
                                          TOSK_TXRX_PARAMETERS *Params, UINT32 *State);
VEK_STATUS _ToskGenericPerformBerReceive(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings,
                                         TOSK_TXRX_PARAMETERS *Params, UINT32 *State);
VEK_STATUS _ToskGenericPerformSmartBerTransmit(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings,
                                               TOSK_TXRX_PARAMETERS *Params, UINT32 *State);
VEK_STATUS _ToskGenericPerformSmartBerReceive(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings,
                                              TOSK_TXRX_PARAMETERS *Params, UINT32 *State, TOSK_IEEE_STATS *Stats);

// ---- Time-sync tests --------------------------------------------------------------------------------------------

// One rate-correction sample of the slave.
typedef struct _TOSK_TIMESYNC_ADJUSTMENT {
    INT64 Adjustment;
    UINT64 T1;
} TOSK_TIMESYNC_ADJUSTMENT;
static_assert(sizeof(TOSK_TIMESYNC_ADJUSTMENT) == 16);

// The record of the master and slave tests; the public wrapper reads its first fields.
struct _TOSK_TIMESYNC_TEST_PARAMETERS {
    TOSK_TXRX_PARAMETERS TxrxParameters;
    VEK_TIMESYNC_MODE Mode;
    UINT8 Reserved1[4];
    VEK_TIMESYNC_PERIOD SystemTimerResolution;
    VEK_TIMESYNC_PERIOD SdpClockFrequency;
    BOOLEAN EnableSdpClock;
    UINT8 Reserved2[7];
    VEK_TIMESYNC_PERIOD SyncInterval;
    UINT32 AdjustmentBufferSize;  // exchanges collected before a rate correction; at least 1
    UINT8 Reserved3;              // not read
    BOOLEAN NoClockAdjustment;
    UINT8 Reserved4[2];
    UINT64 SystemTime;
    UINT64 TxTimestamp;  // 0: no time stamp latched
    UINT64 RxTimestamp;
    INT64 MeanPathDelay;
    UINT64 SyncSent;
    UINT64 FollowUpSent;
    UINT64 DelayRequestSent;
    UINT64 DelayResponseSent;
    UINT64 SyncReceived;
    UINT64 FollowUpReceived;
    UINT64 DelayRequestReceived;
    UINT64 DelayResponseReceived;
    UINT64 T1;
    UINT64 T2;
    UINT64 T3;
    UINT64 T4;
    UINT16 SequenceId;
    UINT8 Reserved5[6];
    TOSK_TIMESYNC_ADJUSTMENT *AdjustmentBuffer;  // allocated by the slave, freed by the caller
    UINT32 AdjustmentCount;
};
static_assert(offsetof(TOSK_TIMESYNC_TEST_PARAMETERS, Mode) == 176);
static_assert(offsetof(TOSK_TIMESYNC_TEST_PARAMETERS, SystemTimerResolution) == 184);
static_assert(offsetof(TOSK_TIMESYNC_TEST_PARAMETERS, SdpClockFrequency) == 200);
static_assert(offsetof(TOSK_TIMESYNC_TEST_PARAMETERS, EnableSdpClock) == 216);
static_assert(offsetof(TOSK_TIMESYNC_TEST_PARAMETERS, SyncInterval) == 224);
static_assert(offsetof(TOSK_TIMESYNC_TEST_PARAMETERS, AdjustmentBufferSize) == 240);
static_assert(offsetof(TOSK_TIMESYNC_TEST_PARAMETERS, NoClockAdjustment) == 245);
static_assert(offsetof(TOSK_TIMESYNC_TEST_PARAMETERS, SystemTime) == 248);
static_assert(offsetof(TOSK_TIMESYNC_TEST_PARAMETERS, MeanPathDelay) == 272);
static_assert(offsetof(TOSK_TIMESYNC_TEST_PARAMETERS, SyncReceived) == 312);
static_assert(offsetof(TOSK_TIMESYNC_TEST_PARAMETERS, T1) == 344);
static_assert(offsetof(TOSK_TIMESYNC_TEST_PARAMETERS, SequenceId) == 376);
static_assert(offsetof(TOSK_TIMESYNC_TEST_PARAMETERS, AdjustmentBuffer) == 384);
static_assert(offsetof(TOSK_TIMESYNC_TEST_PARAMETERS, AdjustmentCount) == 392);
static_assert(sizeof(TOSK_TIMESYNC_TEST_PARAMETERS) == 400);

// PTP message types of the tests.
inline constexpr UINT8 TOSK_PTP_SYNC = 0;
inline constexpr UINT8 TOSK_PTP_DELAY_REQ = 1;
inline constexpr UINT8 TOSK_PTP_FOLLOW_UP = 8;
inline constexpr UINT8 TOSK_PTP_DELAY_RESP = 9;
inline constexpr UINT32 TOSK_PTP_HEADER_SIZE = 34;
inline constexpr UINT32 TOSK_PTP_VALUE_SIZE = 8;
inline constexpr UINT32 TOSK_TIMESYNC_SEND_TRIES = 11;
inline constexpr UINT32 TOSK_TIMESYNC_HW_CYCLES = 256;

VEK_STATUS _ToskSendOneTimesyncPacket(TOSK_ADAPTER_NODE *Node, TOSK_TIMESYNC_TEST_PARAMETERS *Record, UINT8 MessageType,
                                      UINT16 SequenceId, UINT64 Value);
VEK_STATUS _ToskGenericTestTimesyncMasterMode(TOSK_ADAPTER_NODE *Node, TOSK_TIMESYNC_TEST_PARAMETERS *Record,
                                              UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestTimesyncSlaveMode(TOSK_ADAPTER_NODE *Node, TOSK_TIMESYNC_TEST_PARAMETERS *Record,
                                             UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestTimeSyncSupportinHw(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                               VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);

// A time-sync frame as the tests take it: its message type (the whole first byte of the PTP header), its
// sequence id and the 8-byte value after the headers. False for a frame that is not time-sync or whose header
// or value does not lie within Length.
typedef struct _TOSK_TIMESYNC_FRAME {
    UINT8 MessageType;
    UINT16 SequenceId;
    UINT64 Value;
} TOSK_TIMESYNC_FRAME;
bool _ToskParseTimesyncFrame(TOSK_ADAPTER_NODE *Node, UINT8 *Frame, UINT32 Length, TOSK_TIMESYNC_FRAME *Parsed);

// ---- Public entry points -----------------------------------------------------------------------------------------

VEK_STATUS ToskGetIeeeStats(TOSK_ADAPTER_NODE *Node, TOSK_IEEE_STATS *Stats);
VEK_STATUS ToskSendCommandPacket(TOSK_ADAPTER_NODE *Node, UINT8 *Destination, UINT32 Command, void *Data,
                                 UINT32 DataSize);
VEK_STATUS ToskTestForSpanningTree(TOSK_ADAPTER_NODE *Node, UINT32 TimeoutMs, BOOLEAN *Found, UINT32 *StopFlag);

VEK_STATUS ToskTestSender(TOSK_ADAPTER_NODE *Node, UINT32 PacketsToSend, VEK_LINK_SETTINGS *LinkSettings,
                          UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS ToskTestResponder(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag,
                             TOSK_TXRX_PARAMETERS Params);

VEK_STATUS ToskTestPerformBerTransmit(TOSK_ADAPTER_NODE *Node, UINT32 Speed, UINT64 PacketsToSend, UINT32 *StopFlag);
VEK_STATUS ToskTestPerformBerReceive(TOSK_ADAPTER_NODE *Node, UINT32 Speed, UINT64 PacketsToReceive,
                                     UINT32 *StopFlag);
VEK_STATUS ToskTestPeformSmartBerTransmit(TOSK_ADAPTER_NODE *Node, UINT32 Speed, UINT32 *StopFlag);
VEK_STATUS ToskTestPeformSmartBerReceive(TOSK_ADAPTER_NODE *Node, UINT32 Speed, UINT64 Packets, UINT32 *StopFlag,
                                         TOSK_IEEE_STATS *Result);

VEK_STATUS ToskFindResponderOnNetwork(TOSK_ADAPTER_NODE *Node, UINT8 *ResponderAddress,
                                      VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS ToskStrictNetworkTest(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 Packets,
                                 BOOLEAN Retry, UINT32 *StopFlag);
VEK_STATUS ToskMultispeedStrictNetworkTest(TOSK_ADAPTER_NODE *Node, UINT32 Packets, BOOLEAN Retry, UINT32 *StopFlag);
VEK_STATUS ToskPreconfiguredNetworkTest(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);

VEK_STATUS ToskTestDualAdapterSenderResponder(TOSK_ADAPTER_NODE *Node, TOSK_ADAPTER_NODE *SecondNode,
                                              TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                                              UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS ToskTestPeerSenderResponder(TOSK_ADAPTER_NODE *Node, VEK_DEVICE_LOCATION *Peer, UINT32 *StopFlag);
VEK_STATUS ToskTestTimesyncLoop(TOSK_ADAPTER_NODE *Node, TOSK_TIMESYNC_TEST_PARAMETERS *Test, UINT32 *StopFlag);

// The record of the peer test's recipe, filled in place.
void _ToskSetPeerSenderResponderRecipe(TOSK_TXRX_PARAMETERS *Params);

// ---- Shared by the peer, bit-error-rate and time-sync files ---------------------------------------------------------

namespace tosk_peer {

inline constexpr UINT8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A stop flag the caller did not give is a cleared one of the test's own.
class StopFlagOrLocal {
  public:
    explicit StopFlagOrLocal(UINT32 *Flag) : Flag_(Flag != nullptr ? Flag : &Local_) {}
    StopFlagOrLocal(const StopFlagOrLocal &) = delete;
    StopFlagOrLocal &operator=(const StopFlagOrLocal &) = delete;
    UINT32 *Get() const { return Flag_; }
    bool Stopped() const { return *Flag_ == 1; }

  private:
    UINT32 Local_ = 0;
    UINT32 *Flag_;
};

}  // namespace tosk_peer
