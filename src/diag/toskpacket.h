// The packet builder: the per-node block of eight header slots, the header records of every type with their
// defaults, check-and-copy steps and converters, and the checksums and CRCs of the frames it builds.
//
// A frame is laid out from the outermost stacked header (the last used slot) down to slot 0 (the innermost,
// last before the payload). Records hold their fields in frame order, every multi-byte field in host order
// until the finished frame is converted to network order.
#pragma once

#include <cstddef>
#include <cstdio>
#include <type_traits>

#include "tosk.h"
#include "toskengine.h"

// ---- Header type codes ----------------------------------------------------------------------------------------

enum : UINT32 {
    TOSK_HEADER_NONE = 0,
    TOSK_HEADER_ETH_II = 3,
    TOSK_HEADER_ETH_8023_SNAP = 4,
    TOSK_HEADER_FCOE_LONG_SOF14 = 10,
    TOSK_HEADER_FCOE_SOF14 = 11,
    TOSK_HEADER_FCOE_LONG_SOF13 = 22,
    TOSK_HEADER_FCOE_SOF13 = 23,
    TOSK_HEADER_VLAN_ETH_II = 25,
    TOSK_HEADER_VLAN_ETH_SNAP = 26,
    TOSK_HEADER_PTPV2 = 27,
    TOSK_HEADER_ETH_8023_RAW = 29,
    TOSK_HEADER_ETH_8023_LLC = 30,
    TOSK_HEADER_IPV4 = 31,
    TOSK_HEADER_IPV6 = 32,
    TOSK_HEADER_IPSEC_AH = 33,
    TOSK_HEADER_IPSEC_ESP = 34,
    TOSK_HEADER_ICMPV4_ECHO = 35,
    TOSK_HEADER_TCP = 36,
    TOSK_HEADER_UDP = 37,
    TOSK_HEADER_SCTP = 38,
    TOSK_HEADER_NFSV4_WRITE_REQUEST = 39,
    TOSK_HEADER_NFSV4_READ_RESPONSE = 40,
    TOSK_HEADER_SIA = 41,
    TOSK_HEADER_CTS_L2 = 42,
    TOSK_HEADER_CTS_L3 = 43,
    TOSK_HEADER_GRE = 53,
    TOSK_HEADER_VXLAN = 54,
};

// Offload bits of the adapter that the builder reads.
inline constexpr UINT32 TOSK_OFFLOAD_RSC = 0x20000;
inline constexpr UINT32 TOSK_OFFLOAD_CTS_L2 = 0x10000000;
inline constexpr UINT32 TOSK_OFFLOAD_CTS_L3 = 0x20000000;
inline constexpr UINT32 TOSK_OFFLOAD_SIA = 0x40000000;

inline constexpr UINT32 TOSK_MAX_PROTOCOL_HEADERS = 8;
inline constexpr UINT32 TOSK_HEADER_AREA_SIZE = 852;
inline constexpr UINT32 TOSK_OPTION_AREA_SIZE = 40;
inline constexpr UINT32 TOSK_IPV6_EXTENSION_AREA_SIZE = 2048;
inline constexpr UINT32 TOSK_SCTP_CHUNK_AREA_SIZE = 65536;
inline constexpr UINT32 TOSK_RPC_OPAQUE_AREA_SIZE = 400;
inline constexpr UINT32 TOSK_CTS_L3_MAX_TAG_WORDS = 15;

// ---- Header records -------------------------------------------------------------------------------------------

#pragma pack(push, 1)

typedef struct _TOSK_LLC_HEADER {
    UINT8 Dsap;
    UINT8 Ssap;
    UINT8 Control;
} TOSK_LLC_HEADER;

typedef struct _TOSK_ETH_II_HEADER {
    UINT8 Destination[6];
    UINT8 Source[6];
    UINT16 EtherType;
} TOSK_ETH_II_HEADER;

typedef struct _TOSK_ETH_8023_RAW_HEADER {
    UINT8 Destination[6];
    UINT8 Source[6];
    UINT16 Length;
} TOSK_ETH_8023_RAW_HEADER;

typedef struct _TOSK_ETH_8023_LLC_HEADER {
    UINT8 Destination[6];
    UINT8 Source[6];
    UINT16 Length;
    TOSK_LLC_HEADER Llc;
} TOSK_ETH_8023_LLC_HEADER;

typedef struct _TOSK_ETH_8023_SNAP_HEADER {
    UINT8 Destination[6];
    UINT8 Source[6];
    UINT16 Length;
    TOSK_LLC_HEADER Llc;
    UINT8 Oui[3];
    UINT16 EtherType;
} TOSK_ETH_8023_SNAP_HEADER;

typedef struct _TOSK_VLAN_ETH_II_HEADER {
    UINT8 Destination[6];
    UINT8 Source[6];
    UINT16 Tpid;
    UINT16 Tci;
    UINT16 EtherType;
} TOSK_VLAN_ETH_II_HEADER;

typedef struct _TOSK_VLAN_ETH_SNAP_HEADER {
    UINT8 Destination[6];
    UINT8 Source[6];
    UINT16 Tpid;
    UINT16 Tci;
    UINT16 Length;
    TOSK_LLC_HEADER Llc;
    UINT8 Oui[3];
    UINT16 EtherType;
} TOSK_VLAN_ETH_SNAP_HEADER;

typedef struct _TOSK_PTPV2_HEADER {
    UINT8 MessageType;  // transportSpecific and messageType
    UINT8 Version;
    UINT16 MessageLength;
    UINT8 DomainNumber;
    UINT8 Reserved1;
    UINT16 FlagField;
    UINT8 CorrectionField[8];
    UINT8 Reserved2[4];
    UINT8 ClockIdentity[8];
    UINT16 PortNumber;
    UINT16 SequenceId;  // goes out least significant byte first
    UINT8 ControlField;
    INT8 LogMessageInterval;
} TOSK_PTPV2_HEADER;

// The whole FCoE frame header, from the Ethernet destination through the FC header, and the trailer.
typedef struct _TOSK_FCOE_FRAME {
    UINT8 Destination[6];
    UINT8 Source[6];
    UINT16 Tpid;
    UINT16 Tci;
    UINT16 EtherType;
    UINT16 Version;  // FCoE version and reserved bits (18-30)
    UINT16 Reserved1;
    UINT16 Reserved2;
    UINT32 Reserved3;
    UINT8 Reserved4[3];
    UINT8 Sof;
    UINT32 RctlDid;    // R_CTL in the top byte, D_ID below
    UINT32 CsctlSid;   // CS_CTL, S_ID
    UINT32 TypeFctl;   // TYPE, F_CTL
    UINT8 SeqId;
    UINT8 DfCtl;
    UINT16 SeqCnt;
    UINT16 OxId;
    UINT16 RxId;
    UINT32 Parameter;
    UINT8 DeviceHeader[64];  // codes 10 and 22 only
    UINT32 FcCrc;
    UINT8 Eof;
    UINT8 Reserved5[3];
} TOSK_FCOE_FRAME;

typedef struct _TOSK_SIA_HEADER {
    UINT8 FirstAddress[6];
    UINT8 SecondAddress[6];
    UINT16 EtherType;
    UINT32 GreWord;
    UINT16 SecondEtherType;
    UINT32 TagCount;    // parameter of the frame writer, not frame bytes
    UINT32 SkipLength;  // same
} TOSK_SIA_HEADER;

typedef struct _TOSK_CTS_L2_HEADER {
    UINT8 FirstAddress[6];
    UINT8 SecondAddress[6];
    UINT16 CmdTagEtherType;
    UINT16 NextEtherType;
    UINT32 TagCount;
    UINT32 CmdTagLength;
} TOSK_CTS_L2_HEADER;

typedef struct _TOSK_IPV4_HEADER {
    UINT16 VersionIhlTos;
    UINT16 TotalLength;
    UINT16 Identification;
    UINT16 FlagsFragmentOffset;
    UINT16 TtlProtocol;
    UINT16 Checksum;
    UINT32 Source;
    UINT32 Destination;
    UINT8 Options[TOSK_OPTION_AREA_SIZE];
} TOSK_IPV4_HEADER;

typedef struct _TOSK_IPV6_HEADER {
    UINT32 VersionClassFlow;
    UINT16 PayloadLength;
    UINT8 NextHeader;
    UINT8 HopLimit;
    UINT16 Source[8];
    UINT16 Destination[8];
} TOSK_IPV6_HEADER;

typedef struct _TOSK_IPSEC_AH_HEADER {
    UINT8 NextHeader;
    UINT8 PayloadLength;
    UINT16 Reserved;
    UINT32 Spi;
    UINT32 SequenceNumber;
    UINT64 IcvRandom;
    UINT32 IcvWords[4];
    UINT8 IcvIpv6[4];  // over IPv6 only
} TOSK_IPSEC_AH_HEADER;

typedef struct _TOSK_IPSEC_ESP_HEADER {
    UINT32 Spi;
    UINT32 SequenceNumber;
    UINT64 Random;
} TOSK_IPSEC_ESP_HEADER;

typedef struct _TOSK_CTS_L3_HEADER {
    UINT32 FirstWord;
    UINT32 Signature;  // 0x02DA5487
    UINT64 Value;      // (byte value << 56) | 0x02DA5487
    UINT32 TagWords[TOSK_CTS_L3_MAX_TAG_WORDS];
} TOSK_CTS_L3_HEADER;

typedef struct _TOSK_TCP_HEADER {
    UINT16 SourcePort;
    UINT16 DestinationPort;
    UINT32 SequenceNumber;
    UINT32 AcknowledgementNumber;
    UINT16 OffsetFlags;  // data offset in bits 12-15, flags below
    UINT16 Window;
    UINT16 Checksum;
    UINT16 UrgentPointer;
    UINT8 Options[TOSK_OPTION_AREA_SIZE];
} TOSK_TCP_HEADER;

typedef struct _TOSK_UDP_HEADER {
    UINT16 SourcePort;
    UINT16 DestinationPort;
    UINT16 Length;
    UINT16 Checksum;
} TOSK_UDP_HEADER;

typedef struct _TOSK_SCTP_HEADER {
    UINT16 SourcePort;
    UINT16 DestinationPort;
    UINT32 VerificationTag;
    UINT32 Checksum;
} TOSK_SCTP_HEADER;

typedef struct _TOSK_GRE_HEADER {
    UINT16 FlagsVersion;
    UINT16 ProtocolType;
    UINT8 Key[4];
} TOSK_GRE_HEADER;

typedef struct _TOSK_VXLAN_HEADER {
    UINT8 Flags;
    UINT8 Reserved1[3];
    UINT8 Vni[3];
    UINT8 Reserved2;
} TOSK_VXLAN_HEADER;

typedef struct _TOSK_ICMPV4_ECHO_HEADER {
    UINT8 Type;
    UINT8 Code;
    UINT16 Checksum;
    UINT16 Identifier;
    UINT16 SequenceNumber;
} TOSK_ICMPV4_ECHO_HEADER;

// NFSv4 write request in an RPC call: the RPC words, the two opaque fields (each at most its area), then the
// NFS words.
typedef struct _TOSK_NFSV4_WRITE_REQUEST {
    UINT32 MessageType;
    UINT32 RpcVersion;
    UINT32 Program;
    UINT32 ProgramVersion;
    UINT32 Operation;
    UINT32 OpaqueLength;  // L1
    UINT8 Opaque[TOSK_RPC_OPAQUE_AREA_SIZE];
    UINT32 SecondCount;  // L2
    UINT8 Second[TOSK_RPC_OPAQUE_AREA_SIZE];
    UINT64 NfsWords64[2];
    UINT32 NfsWord32;
    UINT32 DataLength;
} TOSK_NFSV4_WRITE_REQUEST;

// NFSv4 read response in an RPC reply.
typedef struct _TOSK_NFSV4_READ_RESPONSE {
    UINT32 RpcWords[3];
    UINT32 OpaqueLength;  // L1
    UINT8 Opaque[TOSK_RPC_OPAQUE_AREA_SIZE];
    UINT32 FinalWord;
    UINT32 Status;
    UINT32 EndOfFile;
    UINT32 DataLength;
} TOSK_NFSV4_READ_RESPONSE;

#pragma pack(pop)

static_assert(sizeof(TOSK_ETH_II_HEADER) == 14);
static_assert(sizeof(TOSK_ETH_8023_RAW_HEADER) == 14);
static_assert(sizeof(TOSK_ETH_8023_LLC_HEADER) == 17);
static_assert(sizeof(TOSK_ETH_8023_SNAP_HEADER) == 22);
static_assert(sizeof(TOSK_VLAN_ETH_II_HEADER) == 18);
static_assert(sizeof(TOSK_VLAN_ETH_SNAP_HEADER) == 26);
static_assert(sizeof(TOSK_PTPV2_HEADER) == 34);
static_assert(offsetof(TOSK_FCOE_FRAME, Sof) == 31 && offsetof(TOSK_FCOE_FRAME, SeqCnt) == 46);
static_assert(offsetof(TOSK_FCOE_FRAME, DeviceHeader) == 56 && offsetof(TOSK_FCOE_FRAME, FcCrc) == 120);
static_assert(sizeof(TOSK_FCOE_FRAME) == 128);
static_assert(offsetof(TOSK_SIA_HEADER, SecondEtherType) == 18 && sizeof(TOSK_SIA_HEADER) == 28);
static_assert(sizeof(TOSK_CTS_L2_HEADER) == 24);
static_assert(offsetof(TOSK_IPV4_HEADER, Options) == 20);
static_assert(sizeof(TOSK_IPV6_HEADER) == 40);
static_assert(offsetof(TOSK_IPSEC_AH_HEADER, IcvIpv6) == 36 && sizeof(TOSK_IPSEC_AH_HEADER) == 40);
static_assert(sizeof(TOSK_IPSEC_ESP_HEADER) == 16);
static_assert(sizeof(TOSK_CTS_L3_HEADER) == 16 + 4 * TOSK_CTS_L3_MAX_TAG_WORDS);
static_assert(offsetof(TOSK_TCP_HEADER, Options) == 20);
static_assert(sizeof(TOSK_UDP_HEADER) == 8 && sizeof(TOSK_SCTP_HEADER) == 12);
static_assert(sizeof(TOSK_GRE_HEADER) == 8 && sizeof(TOSK_VXLAN_HEADER) == 8);
static_assert(sizeof(TOSK_ICMPV4_ECHO_HEADER) == 8);
static_assert(offsetof(TOSK_NFSV4_WRITE_REQUEST, SecondCount) == 424);
static_assert(sizeof(TOSK_NFSV4_WRITE_REQUEST) == TOSK_HEADER_AREA_SIZE);
static_assert(offsetof(TOSK_NFSV4_READ_RESPONSE, FinalWord) == 416);

// ---- The header slot and the block ----------------------------------------------------------------------------

typedef struct _TOSK_PROTOCOL_HEADER {
    UINT32 HeaderLength;  // bytes the header occupies in the frame
    UINT32 HeaderType;    // 0 = free slot
    union {
        UINT8 Header[TOSK_HEADER_AREA_SIZE];
        TOSK_ETH_II_HEADER EthII;
        TOSK_ETH_8023_RAW_HEADER Eth8023Raw;
        TOSK_ETH_8023_LLC_HEADER Eth8023Llc;
        TOSK_ETH_8023_SNAP_HEADER Eth8023Snap;
        TOSK_VLAN_ETH_II_HEADER VlanEthII;
        TOSK_VLAN_ETH_SNAP_HEADER VlanEthSnap;
        TOSK_PTPV2_HEADER PtpV2;
        TOSK_FCOE_FRAME Fcoe;
        TOSK_SIA_HEADER Sia;
        TOSK_CTS_L2_HEADER CtsL2;
        TOSK_IPV4_HEADER IpV4;
        TOSK_IPV6_HEADER IpV6;
        TOSK_IPSEC_AH_HEADER Ah;
        TOSK_IPSEC_ESP_HEADER Esp;
        TOSK_CTS_L3_HEADER CtsL3;
        TOSK_TCP_HEADER Tcp;
        TOSK_UDP_HEADER Udp;
        TOSK_SCTP_HEADER Sctp;
        TOSK_GRE_HEADER Gre;
        TOSK_VXLAN_HEADER Vxlan;
        TOSK_ICMPV4_ECHO_HEADER IcmpV4Echo;
        TOSK_NFSV4_WRITE_REQUEST NfsV4Write;
        TOSK_NFSV4_READ_RESPONSE NfsV4Read;
    };
    // The control area of the header's type.
    union {
        struct {  // link-layer types
            UINT8 AppendFcs;
            UINT8 PadTo64;  // kept for callers; the assembly does not apply it
            UINT8 AppendFrameFcs;  // FCoE frames only
            UINT8 Spare;
            UINT8 LongHeader;  // FCoE frames only
        } Link;
        struct {  // IPv4, UDP, PTPv2, NFSv4
            UINT32 ChecksumEnable;
        } Checksum;
        struct {
            UINT32 Mss;
            UINT32 ChecksumMode;
            UINT8 AdvanceSequenceNumber;
        } Tcp;
        struct {
            UINT8 ExtensionHeaders[TOSK_IPV6_EXTENSION_AREA_SIZE];
            UINT16 ExtensionLength;
            UINT8 ExtensionCount;
            UINT8 HasExtensions;
        } IpV6;
        struct {
            UINT8 AppendFcs;
            UINT8 PadTo64;
            UINT8 Chunks[TOSK_SCTP_CHUNK_AREA_SIZE];
            UINT8 ChunkCount;
            UINT16 TotalChunkLength;
        } Sctp;
    } Control;
} TOSK_PROTOCOL_HEADER;
static_assert(offsetof(TOSK_PROTOCOL_HEADER, Header) == 8);
static_assert(offsetof(TOSK_PROTOCOL_HEADER, Control) == 8 + TOSK_HEADER_AREA_SIZE);

struct _TOSK_PACKET_INFO {
    TOSK_PROTOCOL_HEADER Headers[TOSK_MAX_PROTOCOL_HEADERS];  // slot 0 holds the innermost header
    UINT32 FabricTag[2];
    UINT32 NextTcpSequenceNumber;
    UINT32 PacketCounter;
    UINT8 UseStoredHeaderLengths;
};
// The threaded engine copies the block by value into each worker's node copy.
static_assert(std::is_trivially_copyable_v<TOSK_PACKET_INFO>);
static_assert(std::is_standard_layout_v<TOSK_PACKET_INFO>);

// ---- The block and its slots ------------------------------------------------------------------------------------

VEK_STATUS _ToskInitializePacketInfo(TOSK_ADAPTER_NODE *Node);
VEK_STATUS ToskClearProtocolInfo(TOSK_ADAPTER_NODE *Node);
UINT32 _ToskGetNumberOfProtocolHeadersAdded(const TOSK_PACKET_INFO *Info);
TOSK_PROTOCOL_HEADER *ToskAddProtocol(TOSK_ADAPTER_NODE *Node, UINT32 HeaderType);

UINT16 _ToskGetHigherProtocolValueEthII(TOSK_ADAPTER_NODE *Node, UINT32 Index);
UINT8 _ToskGetHigherProtocolValueIpV4(TOSK_ADAPTER_NODE *Node, UINT32 Index);
UINT8 _ToskGetHigherProtocolValueIpV6(TOSK_ADAPTER_NODE *Node, UINT32 Index);
UINT16 _ToskGetHigherProtocolValueCtsSia(TOSK_ADAPTER_NODE *Node, UINT32 Index);

VEK_STATUS _ToskUpdateAllHeaderLengths(TOSK_ADAPTER_NODE *Node, UINT16 *Total);
VEK_STATUS _ToskGetTotalHeaderLength(TOSK_ADAPTER_NODE *Node, UINT16 *Total);
UINT16 ToskGetHeaderSize(TOSK_ADAPTER_NODE *Node, UINT32 PacketType);
// Length of an IPv4 or TCP option list (at most the 40-byte option area) and its padding to a multiple of 4;
// returns their sum.
UINT16 _ToskGetLengthOfOptionsAndPadding(const UINT8 *Options, UINT16 *Length, UINT16 *Padding);
UINT32 _ToskGetLengthOfRpcHeader(TOSK_ADAPTER_NODE *Node, UINT32 HeaderType, const TOSK_PROTOCOL_HEADER *Slot,
                                 UINT32 Index);
UINT32 _ToskGetCtsSiaHeaderLength(TOSK_ADAPTER_NODE *Node, UINT32 Flags);
BOOLEAN _ToskIsSctpHeaderPresent(const TOSK_PACKET_INFO *Info);
BOOLEAN _ToskIsEncapsulatedFramePresent(const TOSK_PACKET_INFO *Info, UINT32 Count, UINT32 *Type);
BOOLEAN _ToskFindIpSecEspHeader(const TOSK_PROTOCOL_HEADER *Slots, UINT32 Count);

// The adapter's SIA and CTS layer-3 values (through VekGetCtsSiaHeaderInfo), and the SIA values written back:
// high = (old high AND 0xF0000000) OR (VLAN value << 16) OR EtherType, low = (old low AND 0xFFFF0000) OR the
// GRE word's low 16 bits.
VEK_STATUS _ToskGetSiaHeaderInfo(TOSK_ADAPTER_NODE *Node, UINT32 *Low, UINT32 *High, UINT32 *SkipOffset,
                                 UINT32 *GreOffset, UINT32 *NibbleOffset);
VEK_STATUS _ToskUpdateSiaHeaderInfo(TOSK_ADAPTER_NODE *Node, UINT32 VlanValue, UINT16 EtherType, UINT32 GreWord);
VEK_STATUS _ToskGetCtsL3HeaderInfo(TOSK_ADAPTER_NODE *Node, UINT32 *Low, UINT32 *High, UINT32 *SkipOffset);

// ---- Header types: defaults, steps and converters ---------------------------------------------------------------

// What a check-and-copy step works with: where the header starts in the frame, how many headers are stacked,
// whether checks are skipped, the IP version seen last (4, 6 or 0) and the frame length the assembly holds
// (set by the SCTP step). A step writes at Offset; the FCoE frame step advances Offset by the bytes it copies.
typedef struct _TOSK_BUILD_STATE {
    UINT32 Offset;
    UINT32 HeaderCount;
    UINT8 SkipChecks;
    UINT32 IpVersion;
    UINT16 FrameLength;
} TOSK_BUILD_STATE;

typedef void (*TOSK_DEFAULT_BUILDER)(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index);
typedef VEK_STATUS (*TOSK_BUILD_STEP)(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
// Converts the fields of the header of slot Index, found at Header in the frame, in place.
typedef void (*TOSK_CONVERTER)(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Header);

// How _ToskUpdateAllHeaderLengths finds a type's length.
enum class ToskLengthRule : UINT8 {
    Fixed, IpV4, IpV6, Ah, Tcp, Sctp, NfsWrite, NfsRead, Sia, CtsL2, CtsL3, NotImplemented, Invalid,
};

// One row of the header-type table.
typedef struct _TOSK_HEADER_TYPE_INFO {
    UINT32 Code;
    const CHAR *Name;
    BOOLEAN Accepted;  // ToskAddProtocol stacks it
    UINT32 FixedLength;
    ToskLengthRule LengthRule;
    TOSK_DEFAULT_BUILDER BuildDefault;
    TOSK_BUILD_STEP BuildAndValidate;
    TOSK_CONVERTER ToNetworkOrder;
    TOSK_CONVERTER ToHostOrder;
} TOSK_HEADER_TYPE_INFO;
// The row of a type code, NULL for a code the builder does not know.
const TOSK_HEADER_TYPE_INFO *_ToskGetHeaderTypeInfo(UINT32 Code);

// Link-layer defaults.
void _ToskBuildDefaultEthIIHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index);
void _ToskBuildDefaultEth8023RawHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index);
void _ToskBuildDefaultEth8023SnapHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index);
void _ToskBuildDefaultEth8023LlcHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index);
void _ToskBuildDefaultVLanTaggedEthIIHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index);
void _ToskBuildDefaultVLanTaggedEthSnapHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index);
void _ToskBuildDefaultPtpV2Header(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index);
void _ToskBuildDefaultFcoeFrame(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 HeaderType);
void _ToskBuildDefaultSiaHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index);
void _ToskBuildDefaultCtsL2Header(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index);
void _ToskBuildDefaultLlcHeader(TOSK_LLC_HEADER *Llc);
TOSK_PROTOCOL_HEADER *ToskAddFormattedPtpHeader(TOSK_ADAPTER_NODE *Node, UINT8 MessageType, UINT16 SequenceId);

// Network and transport defaults.
void _ToskBuildDefaultIpV4Header(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index);
void _ToskBuildDefaultIpV6Header(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index);
void _ToskBuildDefaultIpSecAhHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index);
void _ToskBuildDefaultIpSecEspHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index);
void _ToskBuildDefaultCtsL3Header(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index);
void _ToskBuildDefaultTcpHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index);
void _ToskBuildDefaultUdpHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index);
void _ToskBuildDefaultSctpHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index);
void _ToskBuildDefaultNfsV4WriteRequestHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index);
void _ToskBuildDefaultRpcRequestHeader(TOSK_NFSV4_WRITE_REQUEST *Record);
void _ToskBuildDefaultNfsV4ReadResponseHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index);
void _ToskBuildDefaultRpcResponseHeader(TOSK_NFSV4_READ_RESPONSE *Record);
void _ToskBuildDefaultGreHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index);
void _ToskBuildDefaultVxlanHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot, UINT32 Index);
void _ToskBuildDefaultIcmpV4EchoHeader(TOSK_ADAPTER_NODE *Node, TOSK_PROTOCOL_HEADER *Slot);

// Check-and-copy steps.
VEK_STATUS _ToskBuildAndValidateEthIIHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
VEK_STATUS _ToskBuildAndValidateEth8023RawHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
VEK_STATUS _ToskBuildAndValidateEth8023SnapHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
VEK_STATUS _ToskBuildAndValidateVLanTaggedEthIIHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
VEK_STATUS _ToskBuildAndValidateVLanTaggedEthSnapHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
VEK_STATUS _ToskBuildAndValidatePtpV2MessageHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
VEK_STATUS _ToskBuildAndValidateFcoeFrame(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
VEK_STATUS _ToskBuildAndValidateSiaHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
VEK_STATUS _ToskBuildAndValidateCtsL2Header(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
VEK_STATUS _ToskBuildAndValidateIpV4Header(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
VEK_STATUS _ToskBuildAndValidateIpV6Header(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
VEK_STATUS _ToskBuildAndValidateIpSecAhHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
VEK_STATUS _ToskBuildAndValidateIpSecEspHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
VEK_STATUS _ToskBuildAndValidateCtsL3Header(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
VEK_STATUS _ToskBuildAndValidateTcpHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
VEK_STATUS _ToskBuildAndValidateUdpHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
VEK_STATUS _ToskBuildAndValidateSctpHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
VEK_STATUS _ToskBuildAndValidateNfsV4WriteRequestHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
VEK_STATUS _ToskBuildAndValidateNfsV4ReadResponseHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
VEK_STATUS _ToskBuildAndValidateGreHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
VEK_STATUS _ToskBuildAndValidateVxlanHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
VEK_STATUS _ToskBuildAndValidateIcmpV4EchoHeader(TOSK_ADAPTER_NODE *Node, UINT32 Index, UINT8 *Frame, TOSK_BUILD_STATE *State);
// The RPC parts of the NFSv4 steps; each returns the bytes written.
UINT32 _ToskBuildRpcRequestHeader(const TOSK_NFSV4_WRITE_REQUEST *Record, UINT8 *Frame);
UINT32 _ToskBuildRpcResponseHeader(const TOSK_NFSV4_READ_RESPONSE *Record, UINT8 *Frame);

// Converters; each host-order twin performs the same swaps.
#define TOSK_CONVERTER_PAIR(name)                               \
    void _ToskArrange##name##InNetworkByteOrder(UINT8 *Header); \
    void _ToskArrange##name##InHostByteOrder(UINT8 *Header);
TOSK_CONVERTER_PAIR(EthIIHeader)
TOSK_CONVERTER_PAIR(Eth8023Header)
TOSK_CONVERTER_PAIR(Eth8023SnapHeader)
TOSK_CONVERTER_PAIR(Eth8023LlcHeader)
TOSK_CONVERTER_PAIR(VLanTaggedEthIIHeader)
TOSK_CONVERTER_PAIR(VLanTaggedEthSnapHeader)
TOSK_CONVERTER_PAIR(PtpV2MessageHeader)
TOSK_CONVERTER_PAIR(FcoeFrame)
TOSK_CONVERTER_PAIR(IpV4Header)
TOSK_CONVERTER_PAIR(IpV6Header)
TOSK_CONVERTER_PAIR(IpSecAhHeader)
TOSK_CONVERTER_PAIR(IpSecEspHeader)
TOSK_CONVERTER_PAIR(TcpHeader)
TOSK_CONVERTER_PAIR(UdpHeader)
TOSK_CONVERTER_PAIR(SctpHeader)
TOSK_CONVERTER_PAIR(GreHeader)
TOSK_CONVERTER_PAIR(VxlanHeader)
TOSK_CONVERTER_PAIR(IcmpV4EchoHeader)
#undef TOSK_CONVERTER_PAIR
// The CTS layer-3 tag converts as many tag words as the adapter's current command-tag length.
void _ToskArrangeCtsL3HeaderInNetworkByteOrder(TOSK_ADAPTER_NODE *Node, UINT8 *Header);
void _ToskArrangeCtsL3HeaderInHostByteOrder(TOSK_ADAPTER_NODE *Node, UINT8 *Header);
// One SCTP chunk of at most Available bytes, by its type; fields beyond the chunk's own length stay as they
// are. Returns the chunk's bytes including padding as read before the conversion (0: the walk cannot go on).
UINT32 _ToskArrangeSctpChunkInNwByteOrder(UINT8 *Chunk, UINT32 Available);
// The NFSv4 headers with their RPC part; TcpOutside: a record mark leads the header.
void _ToskArrangeNfsV4WriteRequestHeaderInNetworkByteOrder(UINT8 *Header, UINT32 RpcLength, BOOLEAN TcpOutside);
void _ToskArrangeNfsV4WriteRequestHeaderInHostByteOrder(UINT8 *Header, UINT32 RpcLength, BOOLEAN TcpOutside);
void _ToskArrangeNfsV4ReadResponseHeaderInNetworkByteOrder(UINT8 *Header, UINT32 RpcLength, BOOLEAN TcpOutside);
void _ToskArrangeNfsV4ReadResponseHeaderInHostByteOrder(UINT8 *Header, UINT32 RpcLength, BOOLEAN TcpOutside);
void _ToskArrangeRpcRequestHeaderInNetworkByteOrder(UINT8 *Rpc);
void _ToskArrangeRpcRequestHeaderInHostByteOrder(UINT8 *Rpc);
void _ToskArrangeRpcResponseHeaderInNetworkByteOrder(UINT8 *Rpc);
void _ToskArrangeRpcResponseHeaderInHostByteOrder(UINT8 *Rpc);

// ---- Public stack operations of the network layers ------------------------------------------------------------

// Appends one chunk to the first stacked SCTP header; a chunk that fits neither the chunk area nor a
// 16384-byte frame is refused and the stack left as it was.
void ToskAddSctpChunk(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT8 Flags, UINT32 ChunkType,
                      const UINT8 *Data, UINT16 DataLength);
UINT8 _ToskGetSctpChunkTypeValue(UINT32 ChunkType);
// Appends one extension header to an IPv6 slot; returns the bytes added, 0 when refused (nothing changed).
UINT32 ToskAddIpV6ExtensionHeader(TOSK_PROTOCOL_HEADER *Slot, UINT32 DataLength, const UINT8 *Data,
                                  UINT32 OptionType);
UINT8 _ToskGetIpv6OptionTypeValue(UINT32 OptionType);
BOOLEAN _ToskIsIpv6NextHeaderSupportedExtensionHeader(UINT8 Value);
BOOLEAN _ToskIsIpv6NextHeaderSupportedL4Header(UINT8 Value);
// The dotted text as an address, first number in the top byte; 0 for an invalid text. The text is only read.
UINT32 ToskAddIpV4Address(const CHAR *Text);

// SCTP chunk builders that no test calls; each returns the chunk's bytes.
UINT32 _ToskBuildDefaultSctpInitChunk(UINT8 *Chunk);
UINT32 _ToskBuildDefaultSctpShutdownCompleteChunk(UINT8 *Chunk);
UINT32 _ToskBuildDefaultSctpPayloadChunk(UINT8 *Chunk, UINT16 DataLength);
void _ToskAddSctpPaddingChunk(TOSK_PROTOCOL_HEADER *Slot, UINT32 Offset, UINT8 *Frame, UINT16 *FrameLength);

// ---- Checksums and CRCs ------------------------------------------------------------------------------------------

// Frames here are in host order: the fixed fields of every header read least significant byte first. Where a
// function takes no frame length, nothing past TOSK_MAX_PACKET_SIZE bytes is read.
UINT32 _ToskGetLayer3HeaderOffset(const UINT8 *Frame);
UINT32 _ToskGetLayer4HeaderOffsetIpV4(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT32 *Type);
UINT32 _ToskGetLayer4HeaderOffsetIpV6(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT32 *Type);
UINT32 _ToskGetIpv6HdrLengthWithExtensionsFromPacket(const UINT8 *Frame, UINT32 Offset, UINT8 *NextHeader);
UINT32 _ToskFindInnerFrameOffset(const UINT8 *Frame);
UINT32 _ToskFindLayer3Version(const UINT8 *Frame, BOOLEAN HostOrder);

UINT16 _ToskGetIpV4Checksum(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT16 *ChecksumOffset);
UINT16 _ToskGetUdpChecksum(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT16 *ChecksumOffset, UINT16 FrameLength,
                           BOOLEAN Partial);
UINT16 _ToskGetUdpChecksumIpV4(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT16 *ChecksumOffset,
                               UINT16 FrameLength, BOOLEAN Partial);
UINT16 _ToskGetUdpChecksumIpV6(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT16 *ChecksumOffset,
                               UINT16 FrameLength, BOOLEAN Partial);
UINT16 _ToskGetTcpChecksum(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT16 *ChecksumOffset, UINT32 Mode,
                           UINT16 FrameLength);
UINT16 _ToskGetTcpChecksumIpV4(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT16 *ChecksumOffset, UINT32 Mode,
                               UINT16 FrameLength);
UINT16 _ToskGetTcpChecksumIpV6(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT16 *ChecksumOffset, UINT32 Mode,
                               UINT16 FrameLength);
UINT32 _ToskGetSctpChecksum(TOSK_ADAPTER_NODE *Node, UINT8 *Frame, UINT16 *ChecksumOffset, UINT16 FrameLength,
                            BOOLEAN Compute);
UINT16 _ToskGetIcmpChecksum(const UINT8 *Frame, UINT16 *ChecksumOffset);
UINT16 _ToskGetIcmpV4Checksum(const UINT8 *Frame, UINT16 *ChecksumOffset);

extern const std::array<UINT32, 256> Global_SctpCrc32Table;
extern const std::array<UINT32, 256> Global_FcoeCrcTable;
UINT32 _ToskSctpCrc32Calculate(const UINT8 *Data, UINT16 Length);
UINT32 _ToskSctpBuildCrcTable(UINT32 Index);
UINT32 _ToskSctpReflect32(UINT32 Value);
UINT32 _ToskCalculateFcoeCrc(const UINT8 *Data, INT32 Count);
UINT32 _ToskFcoeUpdateCrc(UINT32 Crc, const UINT8 *Data, UINT32 Count);
UINT32 _ToskFcoeBuildCrcTable(UINT32 Index);

// ---- Frame assembly from the header stack -------------------------------------------------------------------

// Every frame the builder writes fits the buffer its callers pass: TOSK_MAX_PACKET_SIZE bytes, fabric tag,
// trailers and FCS included. A frame that would not fit is not built (length 0).

// What the assembly does with a header of each type: the length field it fills, the offload-context rule and
// the checksum it computes. One row per header type, beside the header-type table.
enum class ToskLengthField : UINT8 {
    Unsupported, None, IpV4, IpV6, Ah, Tcp, Udp, PtpV2, NfsData, EtherType, Raw8023, Snap8023,
};
enum class ToskContextRule : UINT8 {
    None, EthII, Snap, VlanOrRaw, Sctp, PtpV2, IpV4, IpV6, IpSec, Tcp, Udp, Sia, CtsL2, CtsL3, Gre, Vxlan,
};
enum class ToskChecksumRule : UINT8 { None, LinkFcs, Fcoe, IpV4, Tcp, Udp, Sctp };
typedef struct _TOSK_FRAME_RULE {
    UINT32 Code;
    ToskLengthField LengthField;
    ToskContextRule Context;
    UINT16 PacketTypeBits;  // OR-ed into the context's PacketType
    UINT8 SumFactor;        // the header's length counts this often in the context's header sum
    UINT8 OffsetFactor;     // and this often in its running offset
    ToskChecksumRule Checksum;
} TOSK_FRAME_RULE;
// The row of a header type; NULL for a type the assembly does not handle.
const TOSK_FRAME_RULE *_ToskGetFrameRule(UINT32 Code);

UINT16 ToskBuildProtocolPacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const UINT8 *Data,
                               UINT16 DataLength, UINT8 *Frame);
// The same with the room the caller's buffer has from Frame on (the forms above assume TOSK_MAX_PACKET_SIZE); for
// an adapter that sends whole transmit units, `Added` bytes at most join the frame once it is built (a fabric tag
// in front, a trailer behind), which its whole units leave room for.
UINT16 _ToskBuildProtocolPacketIn(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const UINT8 *Data,
                                  UINT16 DataLength, UINT8 *Frame, UINT32 Room, UINT32 Added = 0);
// `Before`: the bytes in front of the frame (a fabric tag) that count in its transmit units.
UINT16 _ToskBuildIpSecPacketIn(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const UINT8 *Destination,
                               UINT16 DataLength, const UINT8 *Data, UINT32 Layer4Type, UINT8 *Frame, UINT32 Room,
                               UINT32 Before = 0);
UINT16 _ToskBuildFcoeFrameIn(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 *FcCrc, UINT8 *Frame,
                             UINT32 Room);
VEK_STATUS _ToskUpdateLengthFieldValues(TOSK_ADAPTER_NODE *Node, UINT32 HeaderCount, UINT16 *RunningLength);
UINT16 _ToskBuildPacketHeaders(TOSK_ADAPTER_NODE *Node, UINT8 *Frame, UINT16 *FrameLength);
VEK_STATUS _ToskUpdateChecksumFieldValues(TOSK_ADAPTER_NODE *Node, UINT32 EndSlot, UINT32 StartSlot, UINT8 *Frame,
                                          UINT16 *FrameLength);
VEK_STATUS _ToskReorderPacketInNetworkByteOrder(TOSK_ADAPTER_NODE *Node, UINT32 HeaderCount, UINT8 *Frame);
VEK_STATUS _ToskReorderPacketInHostByteOrder(TOSK_ADAPTER_NODE *Node, UINT32 HeaderCount, UINT8 *Frame);
VEK_STATUS _ToskUpdatePacketContextInfo(TOSK_ADAPTER_NODE *Node, VEK_PACKET_CONTEXT_INFO *Context,
                                        UINT16 FrameLength, UINT32 HeaderCount);
void _ToskDebugPrintPacket(const UINT8 *Bytes, UINT32 Length);

// ---- Packet recipes, segmentation and ring loading ------------------------------------------------------------

// Packet types of PacketFormat with a meaning of their own.
inline constexpr UINT32 TOSK_PACKET_TYPE_RAW = 0;
inline constexpr UINT32 TOSK_PACKET_TYPE_8023_RAW = 1;
inline constexpr UINT32 TOSK_PACKET_TYPE_DIAGNOSTIC = 2;
inline constexpr UINT32 TOSK_PACKET_TYPE_STACKED = 55;  // the stacked headers as they are

// The lock-step offload engine's segment table and buffer bound what software segmentation writes.
inline constexpr UINT32 TOSK_MAX_SEGMENTS = 32;
inline constexpr UINT32 TOSK_SEGMENT_BUFFER_SIZE = 18252;

// One row of the flow table of the receive-side-scaling test.
typedef struct _TOSK_RSS_TEST_ENTRY {
    UINT32 SourceAddress[4];  // an IPv4 row uses the last word
    UINT32 DestinationAddress[4];
    UINT16 SourcePort;
    UINT16 DestinationPort;
    UINT32 ExpectedHash;
    UINT32 RssType;
} TOSK_RSS_TEST_ENTRY;
static_assert(sizeof(TOSK_RSS_TEST_ENTRY) == 44);

// A zeroed parameter record on the heap (NULL when memory runs out); with Defaults TRUE, ClearStatsCounts is
// set and PacketFormat is 0xFFFFFFFFFF020000. The caller frees it with _VekFreeMemory.
TOSK_TXRX_PARAMETERS *ToskAllocateTxrxParametersStructure(BOOLEAN Defaults);

UINT16 _ToskBuildPacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const UINT8 *Destination,
                        UINT16 DataLength, const UINT8 *Data, UINT8 *Frame);
// The public form: six 0xFF bytes for a missing destination, the data length capped at TOSK_MAX_PACKET_SIZE.
UINT16 ToskBuildPacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const UINT8 *Destination, UINT32 Size,
                       const UINT8 *Data, UINT8 *Frame);
TOSK_PROTOCOL_HEADER *_ToskAddCompoundHeader(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                             const UINT8 *Destination);
UINT16 _ToskBuildSimplePacket(TOSK_ADAPTER_NODE *Node, const UINT8 *Destination, UINT32 PacketType, UINT32 Pattern,
                              UINT32 Size, const UINT8 *Data, UINT16 DataLength, UINT8 *Frame);
UINT16 _ToskBuildFcoeFrame(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 *FcCrc, UINT8 *Frame);
UINT16 _ToskBuildIpSecPacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const UINT8 *Destination,
                             UINT16 DataLength, const UINT8 *Data, UINT32 Layer4Type, UINT8 *Frame);
UINT16 _ToskBuildPacketForOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const UINT8 *Destination,
                                  UINT16 DataLength, const UINT8 *Data, UINT8 *Frame);
UINT16 _ToskBuildCustomTcpIpPacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                   const TOSK_RSS_TEST_ENTRY *FlowTable, UINT32 Row, const UINT8 *Destination,
                                   UINT8 *Frame);
VEK_STATUS _ToskSetFDPacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 FilterIndex);
VEK_STATUS _ToskSetTuplePacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 FilterIndex);
VEK_STATUS _ToskBuildAndLoadPacketsRing(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                        const UINT8 *Destination);
VEK_STATUS _ToskBuildPacketSegments(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, UINT32 FrameLength,
                                    UINT8 *Segments, UINT32 *Sizes, UINT32 *SegmentCount);

// ---- Received frames (network byte order), flow-control frames and blast files -------------------------------

// Layer-2 codes of received frames.
inline constexpr UINT32 TOSK_RX_L2_8023 = 1;
inline constexpr UINT32 TOSK_RX_L2_DIAGNOSTIC = 2;
inline constexpr UINT32 TOSK_RX_L2_ETH_II = 3;
inline constexpr UINT32 TOSK_RX_L2_SNAP = 4;
inline constexpr UINT32 TOSK_RX_L2_VLAN_FCOE = 10;
inline constexpr UINT32 TOSK_RX_L2_VLAN = 25;
inline constexpr UINT32 TOSK_RX_L2_VLAN_SNAP = 26;
inline constexpr UINT32 TOSK_RX_L2_PTP = 27;
inline constexpr UINT32 TOSK_RX_L2_VLAN_PTP = 28;

UINT32 _ToskGetL3HeaderOffsetInNwByteOrderedPacket(const UINT8 *Frame, UINT32 *Layer2Code);
UINT32 _ToskGetL2HeaderOffsetInNwByteOrderedPacket(const UINT8 *Frame, UINT32 *Layer2Code);
BOOLEAN _ToskIsLayer3HeaderPresentInNwByteOrderedPacket(UINT8 *Frame, UINT16 *Layer3Offset, UINT16 *Layer4Protocol,
                                                        UINT16 *EndOfLayer3, UINT16 *Layer3Length,
                                                        UINT32 *Layer2Code, UINT32 *Layer3Code);
UINT32 _ToskGetL4HeaderOffsetIpV4InNwByteOrderedPacket(const UINT8 *Frame, UINT32 *Layer4Code, UINT64 *Key);
UINT32 _ToskGetL4HeaderOffsetIpV6InNwByteOrderedPacket(const UINT8 *Frame, UINT32 *Layer4Code, UINT64 *Key);
UINT32 _ToskGetSctpHdrLenWithChunksFromPacket(const UINT8 *Frame, UINT32 FrameLength, UINT32 SctpOffset);
UINT32 _ToskMarkEndOfNfsHeaderInNwByteOrderedPacket(const UINT8 *Frame, UINT32 Offset, UINT32 *Layer4Code,
                                                    UINT32 *NfsCode);
UINT32 _ToskFindDataOffsetInNwByteOrderedPacket(UINT8 *Frame, UINT32 FrameLength, UINT64 *Key);

inline constexpr UINT32 TOSK_FLOW_CONTROL_FRAME_SIZE = 60;
inline constexpr UINT32 TOSK_FLOW_CONTROL_PAUSE = 0;
inline constexpr UINT32 TOSK_FLOW_CONTROL_CLASS_BASED = 1;
inline constexpr UINT32 TOSK_FLOW_CONTROL_BCN = 2;

#pragma pack(push, 1)
typedef struct _TOSK_PAUSE_FRAME {
    UINT8 Destination[6];
    UINT8 Source[6];
    UINT16 EtherType;
    UINT16 Opcode;
    UINT16 PauseTime;
    UINT8 Reserved[42];
} TOSK_PAUSE_FRAME;
typedef struct _TOSK_CLASS_PAUSE_FRAME {
    UINT8 Destination[6];
    UINT8 Source[6];
    UINT16 EtherType;
    UINT16 Opcode;
    UINT16 ClassEnableVector;
    UINT16 PauseTimes[8];
    UINT8 Reserved[26];
} TOSK_CLASS_PAUSE_FRAME;
typedef struct _TOSK_BCN_FRAME {
    UINT8 Destination[6];
    UINT8 Source[6];
    UINT16 Tpid;
    UINT16 Tci;
    UINT16 EtherType;
    UINT8 Reserved1[14];
    UINT16 InnerEtherType;  // bytes 32-33
    UINT8 Reserved2[26];
} TOSK_BCN_FRAME;
#pragma pack(pop)
static_assert(sizeof(TOSK_PAUSE_FRAME) == TOSK_FLOW_CONTROL_FRAME_SIZE);
static_assert(sizeof(TOSK_CLASS_PAUSE_FRAME) == TOSK_FLOW_CONTROL_FRAME_SIZE);
static_assert(sizeof(TOSK_BCN_FRAME) == TOSK_FLOW_CONTROL_FRAME_SIZE);
static_assert(offsetof(TOSK_BCN_FRAME, InnerEtherType) == 32);

UINT32 ToskBuildFlowControlFrame(TOSK_ADAPTER_NODE *Node, const UINT8 *Destination, UINT32 Kind, const UINT16 *Values,
                                 UINT8 *Frame);
void _ToskBuildEthernetFlowControlPauseFrame(TOSK_ADAPTER_NODE *Node, const UINT8 *Destination, const UINT16 *Values,
                                             TOSK_PAUSE_FRAME *Frame);
void _ToskBuildClassBasedFlowControlPauseFrame(TOSK_ADAPTER_NODE *Node, const UINT8 *Destination,
                                               const UINT16 *Values, TOSK_CLASS_PAUSE_FRAME *Frame);
void _ToskBuildBcnFlowControlFrame(TOSK_ADAPTER_NODE *Node, const UINT8 *Destination, TOSK_BCN_FRAME *Frame);
void _ToskArrangeEthPauseFlowControlFrameInNetworkByteOrder(TOSK_PAUSE_FRAME *Frame);
void _ToskArrangeClassBasedFlowControlFrameInNetworkByteOrder(TOSK_CLASS_PAUSE_FRAME *Frame);
void _ToskArrangeEthBcnFlowControlFrameInNetworkByteOrder(TOSK_BCN_FRAME *Frame);

UINT32 _ToskReadOneBlastPacket(FILE *File, UINT8 *Buffer, UINT32 Maximum);
UINT32 _ToskIdentifyCommandPacket(const UINT8 *Frame);
VEK_STATUS _ToskSetDestinationAddress(const UINT8 *Address, UINT8 *Frame);
