// Pieces of the test engine that the packet builder shares: the test-parameter record, the CRC-32 of the
// engine, the random table of a node and random frame lengths.
#pragma once

#include <array>
#include <cstddef>

#include "tosk.h"
#include "vekidentity.h"

// The test-parameter record of every transmit and receive test. A BOOLEAN option counts as set only when it
// holds exactly 1.
struct _TOSK_TXRX_PARAMETERS {
    UINT64 PacketCountLimit;
    UINT64 PacketsToSend;  // exactly 0xFFFFFFFF: no limit
    UINT64 PacketsToReceive;
    VEK_GENERIC_DESCRIPTOR TxDescriptor;
    VEK_GENERIC_DESCRIPTOR TxPreDescriptor;
    BOOLEAN UseTxDescriptor;
    UINT8 Reserved1[7];
    UINT32 PacketSize;
    UINT32 MinRandomPacketSize;
    UINT32 MaxRandomPacketSize;
    UINT32 HwStatErrorThreshold;
    UINT32 PacketPacingMicrosecondValue;
    UINT32 TxQueueNumber;  // 0xFFFFFFFF rotates
    UINT32 RxQueueNumber;  // 0xFFFFFFFF rotates
    UINT32 TxFifoCfg;
    UINT32 RxFifoCfg;
    UINT8 ExpectedSourceAddress[6];
    UINT8 Reserved2[2];
    UINT32 NumberOfDestinationAddresses;
    UINT32 DiagTestMaxMissingPackets;
    UINT32 EnableOffloads;
    UINT64 PacketFormat;  // bits 0-15 payload pattern, bits 16-23 packet type
    UINT32 PacketVerifyPercentage;
    UINT32 BytesPerTransmit;
    UINT32 Threads;
    UINT32 TestComplexity;
    BOOLEAN ClearStatsCounts;
    BOOLEAN StopOnDescWbError;
    BOOLEAN IgnoreLinkStatus;
    BOOLEAN UseToskHardwareStats;
    BOOLEAN ContinueAfterVerifyError;
    BOOLEAN ConfirmEveryTransmit;
    BOOLEAN DontResetAdapter;
    BOOLEAN DontStartAdapter;
    BOOLEAN ContinueOnMissingPacket;
    BOOLEAN AcceptBroadcastPackets;
    BOOLEAN CalculatePacketDataCrc;
    BOOLEAN GenerateRandomPacketData;
    BOOLEAN GenerateRandomPayloadData;
    BOOLEAN GenerateRandomPacketSize;
    BOOLEAN GenerateRandomPayloadSize;
    BOOLEAN SmartEchoDisabled;
    BOOLEAN TxPacketPacingDisabled;
    BOOLEAN StopOnHwStatError;
    BOOLEAN VlanStrippingEnabled;
    BOOLEAN VlanFilteringEnabled;
    BOOLEAN AddFabricTag;
    BOOLEAN EnableCustomProtocolInfo;
    BOOLEAN VerifyHwGeneratedCrc;
    BOOLEAN VerifyPacketDataCrc;
    BOOLEAN VerifyReceiveData;
    BOOLEAN RestrictToExpectedSource;
    BOOLEAN EnableThreadedTxrx;
    BOOLEAN DropBadPackets;
    BOOLEAN LineLoopback;
    BOOLEAN DisableK1;
    UINT8 Reserved3[2];
};
static_assert(offsetof(TOSK_TXRX_PARAMETERS, UseTxDescriptor) == 56);
static_assert(offsetof(TOSK_TXRX_PARAMETERS, PacketSize) == 64);
static_assert(offsetof(TOSK_TXRX_PARAMETERS, PacketFormat) == 120);
static_assert(offsetof(TOSK_TXRX_PARAMETERS, ClearStatsCounts) == 144);
static_assert(offsetof(TOSK_TXRX_PARAMETERS, DisableK1) == 173);
static_assert(sizeof(TOSK_TXRX_PARAMETERS) == 176);

// A test's own copy of the record its caller hands it: from here on the caller's pointer names the copy, so that
// what the test changes (its packet formats, counts, queues, offloads) stays with the test and the caller's record
// comes back as given, for the next pass, test or adapter it hands the record to. A null record stays null.
class ToskOwnParameters {
  public:
    explicit ToskOwnParameters(TOSK_TXRX_PARAMETERS *&Params) {
        if (Params == nullptr) return;
        own_ = *Params;
        Params = &own_;
    }
    ToskOwnParameters(const ToskOwnParameters &) = delete;
    ToskOwnParameters &operator=(const ToskOwnParameters &) = delete;

  private:
    TOSK_TXRX_PARAMETERS own_{};
};

// The packet type and the payload pattern of a packet format word.
inline UINT32 ToskPacketTypeOf(UINT64 PacketFormat) { return static_cast<UINT32>((PacketFormat >> 16) & 0xFF); }
inline UINT32 ToskPatternOf(UINT64 PacketFormat) { return static_cast<UINT32>(PacketFormat & 0xFFFF); }

// ---- CRC-32 of IEEE 802.3 ----------------------------------------------------------------------------------

// Reflected polynomial 0xEDB88320, start 0xFFFFFFFF, result complemented; host-order result.
UINT32 _ToskCrc32Calculate(const UINT8 *Data, UINT32 Length);
// Fills the table (already constant data; kept for callers that ask for it).
void _ToskCrc32InitTable();
// The low Bits bits of Value in reverse order.
UINT32 _ToskCrc32Reflect(UINT32 Value, UINT8 Bits);
extern const std::array<UINT32, 256> Global_Crc32Table;

// ---- Random data ------------------------------------------------------------------------------------------------

extern BOOLEAN RandomNumberGeneratorSeeded;
// Seeds the C library generator with the current time, once per process.
void _ToskSeedRandomNumberGenerator();
// With Reset 1 the node's table is first set to 0..255; then 1024 random swaps.
void _ToskShuffleRandomTable(TOSK_ADAPTER_NODE *Node, BOOLEAN Reset);
// A random frame length between the parameters' bounds (the minimum when the bounds are reversed).
UINT16 _ToskGenerateRandomPacketLength(TOSK_TXRX_PARAMETERS *Params);
// Fills Length bytes of Buffer with the payload pattern Code; returns the bytes written (0 for a NULL buffer
// or code 3 without data).
UINT32 _ToskBuildPacketData(TOSK_ADAPTER_NODE *Node, UINT32 Code, UINT8 *Buffer, UINT32 Length, const UINT8 *Data,
                            UINT32 DataLength);
