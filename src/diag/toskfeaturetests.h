// The security, FCoE and traffic-management offload tests: IPsec with and without segmentation and MAC security
// (the association tables they install), FCoE transmit CRC and receive redirection (its modes by MAC type), the
// congestion-notification receive and transmit tests, the transmit-arbiter test and the line-loopback test. They
// share the frame of toskoffloadtests.h.
#pragma once

#include "toskoffloadtests.h"

// ---- IPsec and MAC security ---------------------------------------------------------------------------------------

inline constexpr UINT32 TOSK_IPSEC_TEST_FRAMES = 1500;
inline constexpr UINT32 TOSK_MACSEC_TEST_FRAMES = 100;
inline constexpr UINT32 TOSK_IPSEC_ICV_BYTES = 16;  // the integrity value the hardware computes

// The association table of each IPsec test: the two differ in the protocol of their entries and in the salt rule.
enum class ToskIpSecTable : UINT8 { Plain, Segmentation };
// Fills entry Index of a Count-entry table: its own key and salt, address, SPI, protocol and sequence numbers.
void _ToskFillIpSecTestAssociation(VEK_IPSEC_SA_INFO *Entry, UINT32 Index, UINT32 Count, ToskIpSecTable Table);

VEK_STATUS _ToskGenericTestIpSecOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                        VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestIpSecWithTsoOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                               VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestMacSecOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                         VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);

// ---- FCoE -------------------------------------------------------------------------------------------------------

inline constexpr UINT32 TOSK_FCOE_FRAMES_PER_KIND = 1000;
inline constexpr UINT32 TOSK_FCOE_QUEUES = 7;          // frame k goes to receive queue k mod 7
inline constexpr UINT32 TOSK_FCOE_CURRENT_QUEUES = 8;  // queues 0 to 7 are made current
inline constexpr UINT32 TOSK_FCOE_TRAILER_BYTES = 8;   // FC CRC, EOF and three reserved bytes
inline constexpr UINT32 TOSK_FCOE_EXCHANGE_CONTEXT = 0x800000;  // F_CTL: the frame comes from the responder
inline constexpr UINT16 TOSK_PACKET_CONTEXT_FCOE = 0x80;      // packet-context type: append FC CRC and trailer
inline constexpr VEK_MAC_TYPE TOSK_FCOE_MODE_SWITCH_MAC_TYPE = 0x30003;

// One receive-filtering mode the test runs on an adapter.
typedef struct _TOSK_FCOE_MODE {
    UINT32 Mode;        // 0 legacy, 1 default
    BOOLEAN SetMode;    // _VekSetLegacyRxFcoeFiltering is called (with Mode == 0)
    const CHAR *LogLine;  // NULL: none
} TOSK_FCOE_MODE;
// The modes of an adapter of MacType and Revision, in the order they run; returns how many (at most 2).
UINT32 _ToskGetFcoeModes(VEK_MAC_TYPE MacType, UINT8 Revision, TOSK_FCOE_MODE *Modes);

// The two frame kinds: exchange responder and exchange originator.
typedef struct _TOSK_FCOE_KIND {
    UINT32 HeaderType;
    BOOLEAN Responder;  // F_CTL exchange-context bit set
} TOSK_FCOE_KIND;
inline constexpr UINT32 TOSK_FCOE_KINDS = 2;
extern const TOSK_FCOE_KIND Global_ToskFcoeKinds[TOSK_FCOE_KINDS];
// Whether the queue number of a frame of Kind goes into its RX_ID (else its OX_ID) in Mode.
BOOLEAN _ToskFcoeQueueInRxId(UINT32 Kind, UINT32 Mode);

VEK_STATUS _ToskGenericTestFcoeTxRxFeatures(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                            VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);

// ---- Congestion notification, transmit arbiter, line loopback --------------------------------------------------------

inline constexpr UINT16 TOSK_BCN_ETHER_TYPE = 0x8886;
inline constexpr UINT32 TOSK_BCN_TX_FRAMES = 10;
inline constexpr UINT32 TOSK_BCN_TAG_OFFSET = 16;  // right after the VLAN tag
inline constexpr UINT32 TOSK_ETHER_TYPE_FILTER_MASK = 0x7;  // receive flags bits 20-22
inline constexpr UINT32 TOSK_DCE_ARBITER_ROUNDS = 500;
inline constexpr UINT32 TOSK_LINE_LOOPBACK_WAIT_MS = 250;

// The congestion-management tag the hardware inserts into a frame sent on transmit queue TxQueue.
void _ToskBcnExpectedTag(UINT32 TxQueue, UINT8 Tag[4]);
// The TCI of a frame of user priority Priority: the priority bits (13 to 15) replaced, the rest kept.
UINT16 _ToskDceArbiterTci(UINT16 Tci, UINT32 Priority);

VEK_STATUS _ToskGenericTestBcnRx(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 FilterNumber,
                                 UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestBcnTx(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                 VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestDceArbiters(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                       VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
// The line-loopback test, ToskTestLineLoopback, is public: tosk.h.
