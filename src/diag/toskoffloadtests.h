// The offload tests: the frame they share (entry form, packet-format writes, transmit and receive flags, frame
// buffers, the two ways of preparing the adapter with the descriptor types of each test, the send/receive rule,
// the clean-up, the test-status values) and the checksum, SCTP CRC, tunnel and receive-segment-coalescing tests.
#pragma once

#include <cstddef>

#include "tosk.h"
#include "toskbuffer.h"
#include "toskengine.h"
#include "veklink.h"

// ---- Transmit and receive flags ------------------------------------------------------------------------------------

inline constexpr UINT32 TOSK_TX_FLAG_END_OF_FRAME = 0x01;
inline constexpr UINT32 TOSK_TX_FLAG_CHECKSUMS_AS_BUILT = 0x10;  // no checksum insertion for this frame
inline constexpr UINT32 TOSK_RX_FLAG_L4_CHECKSUM_ERROR = 0x20;    // TCP or UDP checksum error
inline constexpr UINT32 TOSK_RX_FLAG_IPV4_CHECKSUM_ERROR = 0x40;
inline constexpr UINT32 TOSK_RX_FLAG_MACSEC = 0x1000;
inline constexpr UINT32 TOSK_RX_FLAG_IPSEC = 0x10000;
inline UINT32 ToskRxEtherTypeFilterOf(UINT32 Flags) { return Flags >> 20; }
inline UINT32 ToskRxRssTypeOf(UINT32 Flags) { return (Flags >> 23) & 0xF; }

// ---- Packet-format writes ----------------------------------------------------------------------------------------------

// The whole word with payload pattern 1: 0xFFFFFFFFFF000001 with the packet type in bits 16-23.
void _ToskWriteOffloadPacketFormat(TOSK_TXRX_PARAMETERS *Params, UINT32 PacketType);
// Bits 16-63 only, keeping the caller's payload pattern in bits 0-15.
void _ToskWriteOffloadPacketType(TOSK_TXRX_PARAMETERS *Params, UINT32 PacketType);

// ---- Test status values ------------------------------------------------------------------------------------------------

inline constexpr UINT32 TOSK_TEST_STATUS_IDLE = 0;
inline constexpr UINT32 TOSK_TEST_STATUS_RUNNING = 1;
inline constexpr UINT32 TOSK_TEST_STATUS_LINK = 2;
inline constexpr UINT32 TOSK_TEST_STATUS_TRANSMIT = 5;
inline constexpr UINT32 TOSK_TEST_STATUS_RECEIVE = 6;
inline constexpr UINT32 TOSK_TEST_STATUS_FRAMES = 7;

// ---- Preparation -------------------------------------------------------------------------------------------------------

// How a test prepares the adapter and when it sets the descriptor types.
enum class ToskPreparationForm : UINT8 {
    Direct,               // reset (unless DontResetAdapter), start, loopback, link poll, address, units on
    Prepared,             // _ToskStartAdapterForTest, loopback, link poll, address
    PreparedWithoutLink,  // _ToskStartAdapterForTest and the address only
    LinkPollOnly,
    Own,                  // the test prepares the adapter itself
};
enum class ToskDescriptorTiming : UINT8 { NotSet, BeforeReset, AfterResetBeforeStart, BeforePreparation, After };
inline constexpr INT32 TOSK_DESCRIPTOR_TYPE_UNSET = -1;

typedef struct _TOSK_OFFLOAD_PREPARATION {
    UINT32 Slot;  // the test's slot in the node's test table
    ToskPreparationForm Form;
    INT32 TxDescriptorType;  // TOSK_DESCRIPTOR_TYPE_UNSET: not set
    INT32 RxDescriptorType;
    ToskDescriptorTiming Timing;
} TOSK_OFFLOAD_PREPARATION;

// The row of a test slot; NULL for a slot that is no offload test.
const TOSK_OFFLOAD_PREPARATION *_ToskGetOffloadPreparation(UINT32 Slot);

// What the preparation found; its results are only looked at by the tests that say so.
typedef struct _TOSK_OFFLOAD_PREPARED {
    BOOLEAN OffloadFailed;       // _ToskStartAdapterForTest could not set the offload set
    VEK_STATUS LoopbackStatus;   // of _ToskSetPreferredLoopbackMode
    BOOLEAN LinkUp;              // of the link poll
} TOSK_OFFLOAD_PREPARED;

// Prepares the adapter for the test of Slot as its row says (descriptor types included).
TOSK_OFFLOAD_PREPARED _ToskPrepareAdapterForOffloadTest(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                                        VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag, UINT32 Slot);
// Sets the descriptor types of a row (the ones it sets).
void _ToskSetOffloadDescriptorTypes(TOSK_ADAPTER_NODE *Node, const TOSK_OFFLOAD_PREPARATION &Row);

// ---- Sending and receiving ----------------------------------------------------------------------------------------------

// Sends Length bytes of Frame on the current transmit queue with the given flags (a copy: the flags word the
// transmit path sees is the test's own).
VEK_STATUS _ToskSendOffloadFrame(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT8 *Frame, UINT32 Length,
                                 UINT32 TxFlags);
// Clears Buffer and its flags word, offers its whole size and waits for a frame of the test on Queue.
VEK_STATUS _ToskReceiveOffloadFrame(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 Queue,
                                    const ToskFrameBuffer &Buffer, UINT32 *Length, UINT32 *StopFlag, UINT32 *RxFlags);

// ---- Clean-up ------------------------------------------------------------------------------------------------------------

// The checksum tests' clean-up: units off, link reset with all-zero settings, offload set 0, adapter stopped.
void _ToskOffloadTestCleanUp(TOSK_ADAPTER_NODE *Node);

// ---- The transmit checksum test's rounds ----------------------------------------------------------------------------------

typedef struct _TOSK_TX_CHECKSUM_ROUND {
    const CHAR *LogLine;
    UINT32 BitAdded;
    UINT32 CtsL2Type;
    UINT32 CtsL3Type;
    UINT32 SiaType;
    UINT32 PlainType;
} TOSK_TX_CHECKSUM_ROUND;
inline constexpr UINT32 TOSK_TX_CHECKSUM_ROUNDS = 3;
extern const TOSK_TX_CHECKSUM_ROUND Global_ToskTxChecksumRounds[TOSK_TX_CHECKSUM_ROUNDS];
// The packet type of a round for the caller's EnableOffloads and the header-tag bit it adds to the offload set
// (0 for plain frames).
UINT32 _ToskTxChecksumPacketType(UINT32 Round, UINT32 EnableOffloads, UINT32 *TagBit);

// ---- The tests ----------------------------------------------------------------------------------------------------------

VEK_STATUS _ToskGenericTestRxChecksumOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                             VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestTxChecksumOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                             VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestSctpTxCrcOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                            VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestSctpRxCrcOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                            VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestVxlanOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                        VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestNvgreOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                        VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestVxlanFiltering(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                          VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestNvgreFiltering(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                          VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestRscOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                      VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);

// The tunnel-filter forwarders of the public interface (slots 106 and 107).
VEK_STATUS ToskConfigureFiltersForTunneledPackets(TOSK_ADAPTER_NODE *Node, UINT32 Queue,
                                                  TOSK_TXRX_PARAMETERS *Params);
VEK_STATUS ToskCleanUpFiltersForTunneledPackets(TOSK_ADAPTER_NODE *Node, UINT32 Queue, TOSK_TXRX_PARAMETERS *Params);
