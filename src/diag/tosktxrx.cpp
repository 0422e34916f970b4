// The test engine's frame primitives: queue selection, sending one frame, waiting for and receiving a frame
// addressed to the test, validation and the data compare family, the packet-data CRC, the statistics block,
// the progress callback, the wire speed, the IPsec association of a frame and the parameter print.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "toskpacket.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekidentity.h"
#include "vekoffload.h"
#include "vekos.h"

// Moves frames both ways between a test node and the Vek adapter layer and keeps the node's
// counters in step. On the way out, _ToskSendOnePacket settles the length, queues descriptor and
// data, counts the frame, advances the queue rotation and paces. On the way in,
// _ToskPollForAndReceivePacket waits, receives and lets _ToskIsPacketMyPacketOnQueue decide
// whether the frame belongs to the test; receiving does not check payload, which is the separate
// step _ToskValidatePacketAndIncrementStats. Compare and CRC results land in DiagsStats and
// CorruptedPacket. The per-queue records behind MultiQueueStats are optional, and the two rotation
// counters are globals shared by all nodes.
UINT32 Global_ToskTxQueueCounter = 0;
// Holds the queue picked last, not the next one: starting from 0 on an adapter with four queues,
// the first pick of the rotation is queue 1.
UINT32 Global_ToskRxQueueCounter = 0;

namespace {

constexpr UINT32 kErrorMask = 0x900000;
constexpr UINT32 kProgressMask = 0x100000;
// Bytes 0 to 43 are left out of the fast compare, so differences in the leading headers do not
// count as data errors there.
constexpr UINT32 kDataCompareStart = 44;
constexpr UINT32 kPacketDataCrcOffset = 44;
constexpr UINT8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Spelled out byte by byte because it begins with four zero bytes and has no terminator; it must
// be compared with memcmp over its full 22 bytes, never as a string.
constexpr UINT8 kDiagnosticSignature[22] = {0,   0,   0,   0,   'A', 'D', 'A', 'P', 'T', 'E', 'R',
                                            ' ', 'D', 'I', 'A', 'G', 'N', 'O', 'S', 'T', 'I', 'C'};
// Gigabit MAC types whose first revision sends frames in whole 128-byte units.
constexpr VEK_MAC_TYPE kRoundingMacTypes[] = {68, 69};
constexpr UINT32 kTransmitUnit = 128;
// Rejected frames one receive call looks at when the time base cannot bound the wait.
constexpr UINT32 kMaxRejectedWithoutClock = 4096;

// Only the value 1 switches an option on. Any other nonzero byte, such as 0xFF, reads as off,
// which matters when a caller fills the parameter record by hand.
bool IsSet(BOOLEAN Option) { return Option == 1; }

// The node keeps the records behind an untyped pointer and stores no count beside it here. Callers
// test MultiQueueStats for null before indexing and must keep the index inside the array.
TOSK_QUEUE_CONTEXT *QueueContexts(TOSK_ADAPTER_NODE *Node) {
    return static_cast<TOSK_QUEUE_CONTEXT *>(Node->MultiQueueStats);
}

// The vendor information is queried only for the listed MAC types, so other adapters skip that
// call. A failed query counts as "does not round", and the frame length is then left alone.
bool RoundsToTransmitUnits(VEK_ADAPTER_HANDLE Handle) {
    const VEK_MAC_TYPE mac = VekGetMacType(Handle);
    bool listed = false;
    for (VEK_MAC_TYPE type : kRoundingMacTypes) listed = listed || type == mac;
    if (!listed) return false;
    VEK_ADAPTER_VENDOR_INFO info{};
    return VekGetVendorInformation(Handle, &info) == VEK_SUCCESS && info.Revision == 0;
}

// Rounds down, except that anything below one unit is raised to 128: 300 becomes 256, 256 stays,
// 100 becomes 128. The raised case means the frame buffer must hold at least 128 readable bytes.
UINT32 RoundToTransmitUnits(UINT32 Length) {
    return Length < kTransmitUnit ? kTransmitUnit : Length / kTransmitUnit * kTransmitUnit;
}

bool AllZero(const void *Data, size_t Size) {
    const auto *bytes = static_cast<const UINT8 *>(Data);
    for (size_t i = 0; i < Size; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// The next queue of a rotation over Count queues; with no queues there is only queue 0.
UINT32 Advance(UINT32 Counter, UINT32 Count) {
    // Without this test Count - 1 would wrap to 0xFFFFFFFF and the counter would climb without
    // end. With four queues, 2 goes to 3, 3 goes to 0, and a stale 9 left from a larger adapter
    // also goes to 0.
    if (Count == 0) return 0;
    return Counter >= Count - 1 ? 0 : Counter + 1;
}

// ---- The data compare family: first offset and sampling step of each member ---------------------------------

enum class StepRule { Percentage, Every };
// One row describes one public compare function, so all of them share CompareFrames and its
// bookkeeping.
struct CompareForm {
    UINT32 FirstOffset;  // 0xFFFFFFFF: the caller's offset
    StepRule Step;
};
constexpr UINT32 kCallerOffset = 0xFFFFFFFFu;
constexpr CompareForm kFastCheck = {kDataCompareStart, StepRule::Percentage};
constexpr CompareForm kWithHeader = {0, StepRule::Percentage};
constexpr CompareForm kStartingAt = {kCallerOffset, StepRule::Every};

// Integer division makes the step: 100 gives 1, 50 gives 2, 30 gives 3, and everything from 51 up
// gives 1. Values outside 1 to 100 fall back to comparing every byte, which also keeps the
// division away from zero and the step from becoming 0.
UINT32 StepOf(StepRule Rule, UINT32 Percentage) {
    if (Rule == StepRule::Percentage && Percentage >= 1 && Percentage <= 100) return 100 / Percentage;
    return 1;
}

// The first offset from First on, Step apart, below N where A and B differ; N when there is none. Every byte
// compared (a step of 1): the frames that match, nearly all, are compared whole at once, and one that does not is
// looked through block by block for its first difference.
UINT32 FirstDifference(const UINT8 *A, const UINT8 *B, UINT32 First, UINT32 N, UINT32 Step) {
    UINT32 x = First;
    if (Step == 1 && x < N) {
        if (std::memcmp(A + x, B + x, N - x) == 0) return N;
        // Skips equal blocks so that the byte loop below starts close to the difference. With
        // First 44, N 1514 and a difference at 200, the blocks at 44 and 108 match, the one at 172
        // does not, and the loop walks from 172 to 200.
        constexpr UINT32 kBlock = 64;
        while (N - x > kBlock && std::memcmp(A + x, B + x, kBlock) == 0) x += kBlock;
    }
    // Also serves the sampled compare, where a difference between two sampled offsets goes unseen.
    // If First is already at or past N, nothing is read and N is returned.
    for (; x < N; x += Step) {
        if (A[x] != B[x]) return x;
    }
    return N;
}

// Compares two frames under one form and records the outcome in the node. Argument has two
// meanings: the first offset for kStartingAt, a percentage for the other forms. A failure adds to
// DataCompareErrors and fills CorruptedPacket; a pass adds to DataComparePasses. If either frame
// pointer is null, nothing is compared and the pass path is taken.
BOOLEAN CompareFrames(TOSK_ADAPTER_NODE *Node, const UINT8 *A, UINT32 LengthA, const UINT8 *B, UINT32 LengthB,
                      const CompareForm &Form, UINT32 Argument) {
    if (Node == nullptr) return FALSE;
    // Only the length both frames share is compared, so a difference in length alone is not an
    // error: 60 against 64 bytes compares the first 60.
    const UINT32 n = LengthA < LengthB ? LengthA : LengthB;
    const UINT32 first = Form.FirstOffset == kCallerOffset ? Argument : Form.FirstOffset;
    const UINT32 step = StepOf(Form.Step, Argument);
    TOSK_CORRUPTED_PACKET_DATA &stored = Node->CorruptedPacket;
    if (A != nullptr && B != nullptr) {
        if (const UINT32 x = FirstDifference(A, B, first, n, step); x < n) {
            VekMaskedDebugPrint(kErrorMask, "Packet fails check\n");
            ++Node->DiagsStats.DataCompareErrors;
            stored.BadOffset = x;
            // This is the compared length, not the number of bytes kept; for a frame longer than
            // TOSK_MAX_PACKET_SIZE it exceeds what the two copies hold, and BadOffset may then
            // point past them too.
            stored.CompareSize = n;
            stored.Valid = 1;
            VekMaskedDebugPrint(kErrorMask, "Corrupted packet stored. Bad offset %d\n", x);
            // Both copies are cleared in full first, so a short frame is not followed by the tail
            // of a longer one stored earlier.
            std::memset(stored.ReceivedPacket, 0, sizeof(stored.ReceivedPacket));
            std::memset(stored.SentPacket, 0, sizeof(stored.SentPacket));
            // The copies hold one receive buffer; a longer frame keeps its first bytes.
            const UINT32 kept = n < TOSK_MAX_PACKET_SIZE ? n : TOSK_MAX_PACKET_SIZE;
            std::memcpy(stored.ReceivedPacket, A, kept);
            std::memcpy(stored.SentPacket, B, kept);
            VekMaskedDebugPrint(kErrorMask, "Compare size %d\n", n);
            return FALSE;
        }
    }
    ++Node->DiagsStats.DataComparePasses;
    // A pass withdraws the stored frame by its flag alone and leaves the bytes in place. The
    // record therefore speaks for the latest compare, and a reader has to look at it before the
    // next one runs.
    stored.Valid = 0;
    return TRUE;
}

// Does neither the initial nor the final inversion. The caller starts with 0xFFFFFFFF and
// complements the last result, which lets several pieces be chained as if they were one buffer.
UINT32 Crc32Update(UINT32 Crc, const UINT8 *Data, UINT32 Length) {
    for (UINT32 i = 0; i < Length; ++i) Crc = (Crc >> 8) ^ Global_Crc32Table[(Crc ^ Data[i]) & 0xFF];
    return Crc;
}

// ---- The parameter print ------------------------------------------------------------------------------------

enum class FieldKind { U64, U32, Mac, Format, Boolean, Section };
// One line of the print: either a heading, or a field found by its byte offset in the parameter
// record.
struct PrintedField {
    const CHAR *Name;  // the section line for FieldKind::Section
    FieldKind Kind;
    size_t Offset;
};
// Label and offset both come from the one field name, so they cannot drift apart. The kind is
// given by hand and must fit the field's width, since the print reads 8 bytes for U64 and Format,
// 4 for U32, 6 for Mac and 1 for Boolean.
#define TOSK_FIELD(name, kind) {#name, FieldKind::kind, offsetof(TOSK_TXRX_PARAMETERS, name)}
#define TOSK_SECTION(text) {text, FieldKind::Section, 0}
// The order of the rows is the order of the printed lines. A new parameter shows up in the print
// only once it has a row here.
constexpr PrintedField kPrintedFields[] = {
    TOSK_SECTION("--- Packet tx/rx options ---\n"),
    TOSK_FIELD(PacketCountLimit, U64),
    TOSK_FIELD(PacketsToReceive, U64),
    TOSK_FIELD(PacketsToSend, U64),
    TOSK_FIELD(PacketSize, U32),
    TOSK_FIELD(MinRandomPacketSize, U32),
    TOSK_FIELD(MaxRandomPacketSize, U32),
    TOSK_FIELD(HwStatErrorThreshold, U32),
    TOSK_FIELD(PacketPacingMicrosecondValue, U32),
    TOSK_FIELD(TxQueueNumber, U32),
    TOSK_FIELD(RxQueueNumber, U32),
    TOSK_FIELD(TxFifoCfg, U32),
    TOSK_FIELD(RxFifoCfg, U32),
    TOSK_FIELD(ExpectedSourceAddress, Mac),
    TOSK_FIELD(NumberOfDestinationAddresses, U32),
    TOSK_FIELD(DiagTestMaxMissingPackets, U32),
    TOSK_FIELD(EnableOffloads, U32),
    TOSK_SECTION("--- Miscellaneous tx/rx options ---\n"),
    TOSK_FIELD(PacketFormat, Format),
    TOSK_FIELD(PacketVerifyPercentage, U32),
    TOSK_FIELD(BytesPerTransmit, U32),
    TOSK_FIELD(Threads, U32),
    TOSK_FIELD(TestComplexity, U32),
    TOSK_FIELD(ClearStatsCounts, Boolean),
    TOSK_FIELD(StopOnDescWbError, Boolean),
    TOSK_FIELD(IgnoreLinkStatus, Boolean),
    TOSK_FIELD(UseToskHardwareStats, Boolean),
    TOSK_FIELD(ContinueAfterVerifyError, Boolean),
    TOSK_FIELD(ConfirmEveryTransmit, Boolean),
    TOSK_FIELD(DontResetAdapter, Boolean),
    TOSK_FIELD(DontStartAdapter, Boolean),
    TOSK_FIELD(ContinueOnMissingPacket, Boolean),
    TOSK_FIELD(AcceptBroadcastPackets, Boolean),
    TOSK_FIELD(CalculatePacketDataCrc, Boolean),
    TOSK_FIELD(GenerateRandomPacketData, Boolean),
    TOSK_FIELD(GenerateRandomPacketSize, Boolean),
    TOSK_FIELD(GenerateRandomPayloadData, Boolean),
    TOSK_FIELD(GenerateRandomPayloadSize, Boolean),
    TOSK_FIELD(SmartEchoDisabled, Boolean),
    TOSK_FIELD(TxPacketPacingDisabled, Boolean),
    TOSK_FIELD(StopOnHwStatError, Boolean),
    TOSK_FIELD(VlanStrippingEnabled, Boolean),
    TOSK_FIELD(VlanFilteringEnabled, Boolean),
    TOSK_FIELD(AddFabricTag, Boolean),
    TOSK_FIELD(EnableCustomProtocolInfo, Boolean),
    TOSK_SECTION("--- Packet/data verification options ---\n"),
    TOSK_FIELD(VerifyHwGeneratedCrc, Boolean),
    TOSK_FIELD(VerifyPacketDataCrc, Boolean),
    TOSK_FIELD(VerifyReceiveData, Boolean),
    TOSK_FIELD(RestrictToExpectedSource, Boolean),
    TOSK_FIELD(EnableThreadedTxrx, Boolean),
    TOSK_FIELD(DropBadPackets, Boolean),
    TOSK_FIELD(LineLoopback, Boolean),
    TOSK_FIELD(DisableK1, Boolean),
};
#undef TOSK_FIELD
#undef TOSK_SECTION
// Labels are "TxrxParameters->" and the field name, padded with dots to this column.
constexpr size_t kLabelColumn = 47;
constexpr UINT32 kParameterPrintMask = 0x18;

}  // namespace

// ---- Statistics ----------------------------------------------------------------------------------------------

VEK_STATUS _ToskGenericClearMultiQueueStats(TOSK_ADAPTER_NODE *Node) {
    // The records' number is the set-up's own; the first, which every engine counts in, is the one known here.
    if (Node != nullptr && Node->MultiQueueStats != nullptr) {
        // Only the two counters are reset; the record also carries the queue's MAC address, which
        // receiving compares against and which must survive a clear.
        TOSK_QUEUE_CONTEXT &first = QueueContexts(Node)[0];
        first.PacketsReceived = 0;
        first.PacketsTransmitted = 0;
    }
    return VEK_SUCCESS;
}

VEK_STATUS ToskClearAdapterStatistics(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // This also zeroes the previous byte totals and time stamp used by
    // _ToskCalculateCurrentWireSpeed, so its next call measures from zero and sets the new
    // baseline.
    std::memset(&Node->DiagsStats, 0, sizeof(Node->DiagsStats));
    VekClearAdapterStatistics(Node->AdapterHandle);
    _ToskGenericClearMultiQueueStats(Node);
    return VEK_SUCCESS;
}

// Counts one sent frame. When hardware statistics are asked for, the function in the node's table
// gets the first say, and its answer is final unless it reports VEK_NOT_IMPLEMENTED, in which case
// the generic counting below takes over.
VEK_STATUS _ToskUpdateTxStats(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    const TOSK_UPDATE_TX_STATS family = Node->FunctionTable.ToskFuncUpdateTxStats;
    // The table may hold this very function; calling it through the pointer would then recurse
    // without end, hence the comparison with its own address.
    if (Params != nullptr && IsSet(Params->UseToskHardwareStats) && family != nullptr &&
        family != &_ToskUpdateTxStats) {
        const VEK_STATUS status = family(Node, Params);
        if (status != VEK_NOT_IMPLEMENTED) return status;
    }
    // Transmitted frames are booked on record 0 whichever queue carried them, and on the node's
    // total as well.
    if (Node->MultiQueueStats != nullptr) ++QueueContexts(Node)[0].PacketsTransmitted;
    ++Node->DiagsStats.PacketsTransmitted;
    return VEK_SUCCESS;
}

// Rebuilds the node's totals from the first Workers queue records rather than adding to them, so
// calling it twice gives the same result. The record array must hold at least Workers entries;
// without records both totals end at zero.
void _ToskUpdateThreadTxrxStats(TOSK_ADAPTER_NODE *Node, UINT32 Workers) {
    if (Node == nullptr) return;
    // The workers' compare errors are already in the node's count and stay there.
    Node->DiagsStats.PacketsTransmitted = 0;
    Node->DiagsStats.PacketsReceived = 0;
    if (Node->MultiQueueStats == nullptr) return;
    for (UINT32 i = 0; i < Workers; ++i) {
        const TOSK_QUEUE_CONTEXT &context = QueueContexts(Node)[i];
        Node->DiagsStats.PacketsTransmitted += context.PacketsTransmitted;
        Node->DiagsStats.PacketsReceived += context.PacketsReceived;
    }
}

// Turns the bytes moved since the last call into rates. The totals come from the optional
// functions in the node's table; where one is missing, the stored total is used as it stands. The
// call has to be repeated to be useful, because each one leaves the baseline for the next.
VEK_STATUS _ToskCalculateCurrentWireSpeed(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_SUCCESS;
    TOSK_DIAGS_STATS &stats = Node->DiagsStats;
    stats.CurrentTimeStamp = VekGetTimeStamp();
    if (Node->FunctionTable.ToskFuncGetTotalBytesTransmitted != nullptr) {
        Node->FunctionTable.ToskFuncGetTotalBytesTransmitted(Node, &stats.TotalBytesTransmitted);
    }
    if (Node->FunctionTable.ToskFuncGetTotalBytesReceived != nullptr) {
        Node->FunctionTable.ToskFuncGetTotalBytesReceived(Node, &stats.TotalBytesReceived);
    }
    stats.TotalMbitsPerSecond = 0;
    const UINT64 dt = stats.CurrentTimeStamp - stats.PreviousTimeStamp;
    // Two calls within one tick would divide by zero. The previous totals are left alone here, so
    // the bytes of this interval are counted in the next one.
    if (dt == 0) return VEK_SUCCESS;
    const float rate = static_cast<float>(VekGetTimeStampsPerMillisecond());
    // Totals that went back (statistics cleared between two calls) give no rate for that interval.
    auto bytes_per_second = [&](UINT64 Total, UINT64 Previous) -> UINT64 {
        if (Total < Previous) return 0;
        // Time stamps per millisecond times 1000 gives ticks per second. With 1000 ticks per
        // millisecond, 1,000,000 bytes in 500,000 ticks come to 2,000,000 bytes per second, hence
        // 16,000,000 bits. The float keeps about seven digits, so large counts are approximate.
        const float value = rate * static_cast<float>(Total - Previous) * 1000.0f / static_cast<float>(dt);
        return static_cast<UINT64>(value);
    };
    stats.TxBitsPerSecond = bytes_per_second(stats.TotalBytesTransmitted, stats.PreviousBytesTransmitted) * 8;
    stats.RxBitsPerSecond = bytes_per_second(stats.TotalBytesReceived, stats.PreviousBytesReceived) * 8;
    // The shift divides by 1,048,576 and drops the fraction: 16,000,000 bits per second show as
    // 15.
    stats.TxMbitsPerSecond = stats.TxBitsPerSecond >> 20;
    stats.RxMbitsPerSecond = stats.RxBitsPerSecond >> 20;
    stats.TotalMbitsPerSecond = stats.TxMbitsPerSecond + stats.RxMbitsPerSecond;
    stats.PreviousBytesTransmitted = stats.TotalBytesTransmitted;
    stats.PreviousBytesReceived = stats.TotalBytesReceived;
    stats.PreviousTimeStamp = stats.CurrentTimeStamp;
    return VEK_SUCCESS;
}

// ---- Progress callback and queue selection -------------------------------------------------------------------

void _ToskDetermineAndRunTxRxCallback(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return;
    const UINT64 rate = VekGetTimeStampsPerMillisecond();
    if (rate == 0) {
        VekMaskedDebugPrint(kErrorMask, "_ToskDetermineAndRunTxRxCallback: Vek returned 0 TimestampsPerMicrosecond\n");
        return;
    }
    // Both an interval and a function are needed; an interval of 0 turns the callback off.
    if (Node->TxRxCallbackInterval == 0 || Node->TxRxCallback == nullptr) return;
    const UINT64 now = VekGetTimeStamp();
    // Whole milliseconds are compared. At 1000 ticks per millisecond and an interval of 50, 49,999
    // ticks divide to 49 and wait, 50,000 fire.
    if ((now - Node->LastCallbackTimeStamp) / rate >= Node->TxRxCallbackInterval) {
        Node->TxRxCallback(Node->TxRxCallbackContext);
        // Stores the time taken before the callback ran, so the time spent inside it counts
        // towards the next interval.
        Node->LastCallbackTimeStamp = now;
    }
}

// Selects the adapter's current queue for one direction: a fixed queue number is applied as given,
// TOSK_ALL_QUEUES moves the matching global counter on. The receive side passes over disabled
// queues, the transmit side does not ask.
void _ToskSetTxRxQueue(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, BOOLEAN Transmit) {
    if (Node == nullptr || Params == nullptr) return;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    if (Transmit == TRUE) {
        if (Params->TxQueueNumber == TOSK_ALL_QUEUES) {
            Global_ToskTxQueueCounter = Advance(Global_ToskTxQueueCounter, VekGetTxQueueCount(handle));
            VekSetCurrentTxQueue(handle, Global_ToskTxQueueCounter);
        } else if (VekGetCurrentTxQueue(handle) != Params->TxQueueNumber) {
            VekSetCurrentTxQueue(handle, Params->TxQueueNumber);
        }
        VekMaskedDebugPrint(0x20, "Current transmit queue %d\n", VekGetCurrentTxQueue(handle));
        return;
    }
    if (Params->RxQueueNumber != TOSK_ALL_QUEUES) {
        VekSetCurrentRxQueue(handle, Params->RxQueueNumber);
        return;
    }
    const UINT32 count = VekGetRxQueueCount(handle);
    const UINT32 start = Global_ToskRxQueueCounter;
    // Ends the call when the adapter reports no receive queues or the shared counter stands beyond
    // this adapter's count; the unsigned count - start below would otherwise wrap to a huge number
    // of tries.
    if (start >= count) return;
    for (UINT32 tried = 0; tried < count - start; ++tried) {
        Global_ToskRxQueueCounter = Advance(Global_ToskRxQueueCounter, count);
        // The counter moves even past a disabled queue. If no tried queue is enabled, the current
        // receive queue stays what it was.
        if (VekIsQueueEnabled(handle, Global_ToskRxQueueCounter, FALSE) == TRUE) {
            VekSetCurrentRxQueue(handle, Global_ToskRxQueueCounter);
            VekMaskedDebugPrint(0x20, "Current receive queue %d\n", Global_ToskRxQueueCounter);
            return;
        }
    }
}

// ---- Sending ----------------------------------------------------------------------------------------------------

BOOLEAN _ToskSendsWholeTransmitUnits(VEK_ADAPTER_HANDLE Handle) { return RoundsToTransmitUnits(Handle) ? TRUE : FALSE; }

namespace {

// In 64 bits, and a result past 32 bits held at the largest length: a size near 4 GB must stay too large for any
// buffer, where 32 bits wrapped it to a small frame that fitted.
UINT32 WholeUnitsLeaving(UINT64 Length, UINT64 Minimum, UINT64 Added) {
    // The least total allowed: the caller's minimum together with the added bytes, and never under
    // one unit.
    const UINT64 least = std::max<UINT64>(Minimum + Added, kTransmitUnit);
    // Rounds the total, not the frame alone, down to whole units. For Length 1000 and Added 4 the
    // total 1004 gives 896, and the frame returned is 892, so that 892 + 4 fills seven units.
    const UINT64 down = (Length + Added) / kTransmitUnit * kTransmitUnit;
    // The floor is rounded up where the length was rounded down, so the result can be larger than
    // Length: Length 100 with Minimum 130 and nothing added gives 256. Since the floor is at least
    // Added, the subtraction cannot go below zero. The caller has to check the result against its
    // buffer.
    const UINT64 whole = std::max(down, (least + kTransmitUnit - 1) / kTransmitUnit * kTransmitUnit) - Added;
    return whole > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<UINT32>(whole);
}

}  // namespace

UINT32 _ToskWholeTransmitUnits(UINT32 Length, UINT32 Minimum) { return WholeUnitsLeaving(Length, Minimum, 0); }

// For a frame that will still grow by Added bytes: the length returned makes the sum, not the
// frame itself, a multiple of 128.
UINT32 _ToskWholeTransmitUnitsLeaving(UINT32 Length, UINT32 Minimum, UINT32 Added) {
    return WholeUnitsLeaving(Length, Minimum, Added);
}

// Pads with zeros up to the next whole unit, so that the rounding down in _ToskSendOnePacket has
// nothing to cut: 300 becomes 384 with 84 zero bytes. Room is the size of the whole buffer; if 384
// does not fit, the length comes back unchanged and nothing is written. A length of 0 becomes a
// unit of 128 zeros.
UINT32 _ToskFillTransmitUnit(UINT8 *Frame, UINT32 Length, UINT32 Room) {
    // Computed in 64 bits because adding 127 to a length near 4 GB would wrap in 32 bits and yield
    // a small size that seems to fit.
    const UINT64 whole =
        std::max<UINT64>(kTransmitUnit, (UINT64{Length} + kTransmitUnit - 1) / kTransmitUnit * kTransmitUnit);
    if (Frame == nullptr || whole == Length || whole > Room) return Length;
    std::memset(Frame + Length, 0, static_cast<size_t>(whole - Length));
    return static_cast<UINT32>(whole);
}

// Tests the handle before the MAC type is asked for; a null node, a null handle or an invalid one
// answers FALSE.
BOOLEAN _ToskNodeSendsWholeTransmitUnits(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr || !_VekIsHandleValid(Node->AdapterHandle)) return FALSE;
    return _ToskSendsWholeTransmitUnits(Node->AdapterHandle);
}

// Sends one frame on the given queue, with its descriptors if the parameters ask for them, and
// returns the first failing status. Statistics, queue rotation and pacing follow only after a
// successful transmit. TxFlags may be null, in which case an end-of-packet flag of its own is
// used.
VEK_STATUS _ToskSendOnePacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 Queue, UINT8 *Frame,
                              UINT32 Length, UINT32 *TxFlags) {
    if (Node == nullptr || Params == nullptr || Frame == nullptr) return VEK_INVALID_PARAMETER;
    // A build that produced nothing is no frame: sending it would put an empty buffer on the wire.
    if (Length == 0) {
        VekMaskedDebugPrint(kErrorMask, "_ToskSendOnePacket: no frame to send on queue %d\n", Queue);
        return _ToskMakeCode(TOSK_STATUS_TRANSMIT_FAILURE);
    }
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    UINT32 own_flags = TOSK_TX_FLAG_END_OF_PACKET;
    UINT32 *flags = TxFlags != nullptr ? TxFlags : &own_flags;
    const bool rounds = RoundsToTransmitUnits(handle);
    // Bytes past the last whole unit are not sent: 300 goes out as 256. A caller that needs all
    // 300 pads the frame with _ToskFillTransmitUnit first.
    if (rounds) Length = RoundToTransmitUnits(Length);

    VEK_STATUS status = VEK_SUCCESS;
    const bool with_descriptor = IsSet(Params->UseTxDescriptor) && Params->TxDescriptor.HighPart != 0;
    // A pre-descriptor of all zero bytes means there is none. A real one must be queued ahead of
    // the data, and if that fails the frame is not sent.
    if (IsSet(Params->UseTxDescriptor) && !AllZero(&Params->TxPreDescriptor, sizeof(Params->TxPreDescriptor))) {
        status = VekTransmitDescriptorOnQueue(handle, Queue, &Params->TxPreDescriptor);
        if (status != VEK_SUCCESS) return status;
    }
    if (with_descriptor) {
        // The low 16 bits of HighPart hold a length. When nonzero it replaces the Length argument;
        // when zero, the argument stands and the descriptor is passed on untouched.
        UINT32 described = static_cast<UINT32>(Params->TxDescriptor.HighPart & 0xFFFF);
        if (described != 0) {
            if (rounds) described = RoundToTransmitUnits(described);
            // The engine's frames live in buffers of the largest frame: a longer length would send the bytes
            // behind the buffer.
            if (described > TOSK_MAX_PACKET_SIZE) {
                VekMaskedDebugPrint(kErrorMask, "_ToskSendOnePacket: descriptor length %u exceeds the frame buffer\n",
                                    described);
                return _ToskMakeCode(TOSK_STATUS_TRANSMIT_FAILURE);
            }
            Length = described;
            // Writes the length actually used back, keeping the upper bits, so descriptor and
            // buffer length agree. This changes the caller's record: 300 on a rounding adapter
            // stays 256 for later sends.
            Params->TxDescriptor.HighPart = (Params->TxDescriptor.HighPart & ~0xFFFFull) | (described & 0xFFFF);
        }
        status = IsSet(Params->ConfirmEveryTransmit)
                     ? VekTransmitDataAndDescOnQueueAndConfirm(handle, Queue, Frame, Length, TOSK_CONFIRM_TIMEOUT,
                                                               flags, &Params->TxDescriptor)
                     : VekTransmitDataAndDescriptorOnQueue(handle, Queue, Frame, Length, flags, &Params->TxDescriptor);
    } else {
        status = IsSet(Params->ConfirmEveryTransmit)
                     ? VekTransmitDataOnQueueAndConfirm(handle, Queue, Frame, Length, TOSK_CONFIRM_TIMEOUT, flags)
                     : VekTransmitDataOnQueue(handle, Queue, Frame, Length, flags);
    }
    if (status != VEK_SUCCESS) return status;

    _ToskUpdateTxStats(Node, Params);
    // This frame already went out on Queue; the selection made here sets the adapter's current
    // transmit queue for what follows.
    if (Node->MultiQueueStats != nullptr) _ToskSetTxRxQueue(Node, Params, TRUE);
    if (!IsSet(Params->TxPacketPacingDisabled)) {
        // A pacing value of 0 does not mean no pause but the default of 2 microseconds; leaving
        // the pause out takes TxPacketPacingDisabled.
        VekDelayMicroseconds(Params->PacketPacingMicrosecondValue != 0 ? Params->PacketPacingMicrosecondValue : 2);
    }
    return VEK_SUCCESS;
}

// ---- Receiving ---------------------------------------------------------------------------------------------------

UINT32 _ToskPollForPendingRxResource(TOSK_ADAPTER_NODE *Node, UINT32 Queue, UINT32 Milliseconds) {
    if (Node == nullptr) return 0;
    // 100 ms make 20,000 polls. A wait of 0 makes none and returns 0 without looking at the queue.
    // The product is 32 bits wide, so it holds up to 4,294,967 ms.
    const UINT32 polls = Milliseconds * 1000 / 5;
    UINT32 count = 0;
    for (UINT32 poll = 0; poll < polls; ++poll) {
        count = 0;
        VekGetReceiveResourceCountOnQueue(Node->AdapterHandle, Queue, &count);
        if (count != 0) break;
        // Only the wait on queue 0 drives the progress callback; waits on other queues never run
        // it from here.
        if (Queue == 0) _ToskDetermineAndRunTxRxCallback(Node);
        VekDelayMicroseconds(5);
    }
    return count;
}

// Receives until a frame addressed to the test turns up. On entry *Length is the size of Buffer,
// on success the size of the frame. The two failure codes differ: one says that no frame came, the
// other that frames came but were all rejected. Queue must also be a valid index into the queue
// records if there are any.
VEK_STATUS _ToskPollForAndReceivePacket(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 Queue,
                                        UINT8 *Buffer, UINT32 *Length, UINT32 * /*StopFlag*/, UINT32 *RxStatus) {
    if (Node == nullptr || Params == nullptr || Buffer == nullptr || Length == nullptr) return VEK_INVALID_PARAMETER;
    const VEK_STATUS missing = _ToskMakeCode(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
    if (_ToskPollForPendingRxResource(Node, Queue, TOSK_RECEIVE_WAIT_MS) == 0) {
        VekMaskedDebugPrint(kErrorMask, "_ToskPollForAndReceivePacket on Queue %X: RxResources = 0, receive timed out\n",
                            Queue);
        return missing;
    }
    // Every receive is offered the caller's whole buffer, and frames for others are looked at only until the
    // receive wait is over.
    const UINT32 buffer_size = *Length;
    const UINT64 rate = VekGetTimeStampsPerMillisecond();
    const UINT64 deadline = VekGetTimeStamp() + rate * TOSK_RECEIVE_WAIT_MS;
    bool rejected = false;
    UINT32 rejected_count = 0;
    for (;;) {
        UINT32 pending = 0;
        VekGetReceiveResourceCountOnQueue(Node->AdapterHandle, Queue, &pending);
        // The limit applies only once a frame has been rejected, so the first pending frame is
        // looked at however late it is.
        const bool out_of_time =
            rejected && (rate != 0 ? VekGetTimeStamp() >= deadline : rejected_count >= kMaxRejectedWithoutClock);
        if (pending == 0 || out_of_time) {
            return rejected ? _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION) : missing;
        }
        // Clears the whole buffer before each receive, so a short frame is not followed by bytes
        // of the rejected one before it.
        std::memset(Buffer, 0, buffer_size);
        UINT32 size = buffer_size;
        UINT32 status_word = 0;
        const VEK_STATUS status = VekReceiveDataOnQueue(Node->AdapterHandle, Queue, Buffer, &size, &status_word);
        // Handed over before the status is tested, so the caller gets the receive status word for
        // a failed receive as well.
        if (RxStatus != nullptr) *RxStatus = status_word;
        // A failing receive is reported as a missing packet; the adapter layer's own status is not
        // passed on.
        if (status != VEK_SUCCESS) return missing;
        *Length = size;
        if (_ToskIsPacketMyPacketOnQueue(Node, Buffer, Params, Queue) == 1) {
            // With queue records the frame is counted there and not in the node's total, which
            // _ToskUpdateThreadTxrxStats later builds from the records.
            if (Node->MultiQueueStats != nullptr) {
                ++QueueContexts(Node)[Queue].PacketsReceived;
            } else {
                ++Node->DiagsStats.PacketsReceived;
            }
            return VEK_SUCCESS;
        }
        VekMaskedDebugPrint(kProgressMask, "Packet is not destined for me or header is corrupted.  Queue = %X\n", Queue);
        VekMaskedDebugPrint(kProgressMask, "Dest: %2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x\n", Buffer[0], Buffer[1],
                            Buffer[2], Buffer[3], Buffer[4], Buffer[5]);
        if (Node->MultiQueueStats != nullptr) {
            const UINT8 *mac = QueueContexts(Node)[Queue].MacAddress;
            VekMaskedDebugPrint(kProgressMask, "Expected: %2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x\n", mac[0], mac[1],
                                mac[2], mac[3], mac[4], mac[5]);
        }
        rejected = true;
        ++rejected_count;
    }
}

// Decides by the first 12 bytes, which must be readable. The destination is tried against the
// permanent address, the queue's own address, broadcast if allowed, and finally the adapter's
// filter; the source is tested only after one of them agrees. The result 1 means accepted, and
// callers compare with exactly that.
UINT8 _ToskIsPacketMyPacketOnQueue(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, TOSK_TXRX_PARAMETERS *Params,
                                   UINT32 Queue) {
    if (Node == nullptr || Frame == nullptr || Params == nullptr) return 0;
    bool addressed = std::memcmp(Frame, Node->PermanentNetAddress, 6) == 0;
    if (!addressed && Node->MultiQueueStats != nullptr) {
        addressed = std::memcmp(Frame, QueueContexts(Node)[Queue].MacAddress, 6) == 0;
    }
    if (!addressed && IsSet(Params->AcceptBroadcastPackets)) {
        addressed = std::memcmp(Frame, kBroadcast, 6) == 0;
        if (!addressed) VekMaskedDebugPrint(kProgressMask, "Allow broadcast is true, packet is not broadcast.\n");
    }
    if (!addressed) {
        // The adapter is asked last, for addresses the node itself does not know. The cast is
        // there because the call takes a pointer to non-const bytes.
        const BOOLEAN answer = VekCheckMacAdrForQueue(Node->AdapterHandle, const_cast<UINT8 *>(Frame), Queue);
        if (answer == 0) {
            VekMaskedDebugPrint(kProgressMask,
                                "Dest Address: 0x%02x-0x%02x-0x%02x-0x%02x-0x%02x-0x%02x Source Address: "
                                "0x%02x-0x%02x-0x%02x-0x%02x-0x%02x-0x%02x\n",
                                Frame[0], Frame[1], Frame[2], Frame[3], Frame[4], Frame[5], Frame[6], Frame[7],
                                Frame[8], Frame[9], Frame[10], Frame[11]);
            const UINT8 *own = Node->PermanentNetAddress;
            VekMaskedDebugPrint(kProgressMask, "Expected    Packet header: 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x\n",
                                own[0], own[1], own[2], own[3], own[4], own[5]);
            return 0;
        }
        // An answer other than 0 or 1 goes back as it is, without the source check.
        // _ToskPollForAndReceivePacket accepts only 1 and so treats it as a rejection.
        if (answer != 1) return answer;
    }
    const UINT8 *expected = Params->ExpectedSourceAddress;
    // An expected address of six zero bytes means none was given, and the restriction then has no
    // effect.
    if (IsSet(Params->RestrictToExpectedSource) && !AllZero(expected, 6) && std::memcmp(Frame + 6, expected, 6) != 0) {
        VekMaskedDebugPrint(kProgressMask, "Packet rejected because from an unknown source\n");
        VekMaskedDebugPrint(kProgressMask,
                            "Source Address: 0x%02x-0x%02x-0x%02x-0x%02x-0x%02x-0x%02x Expected Address: "
                            "0x%02x-0x%02x-0x%02x-0x%02x-0x%02x-0x%02x\n",
                            Frame[6], Frame[7], Frame[8], Frame[9], Frame[10], Frame[11], expected[0], expected[1],
                            expected[2], expected[3], expected[4], expected[5]);
        return 0;
    }
    return 1;
}

UINT8 _ToskIsPacketMyPacket(TOSK_ADAPTER_NODE *Node, const UINT8 *Frame, TOSK_TXRX_PARAMETERS *Params) {
    return _ToskIsPacketMyPacketOnQueue(Node, Frame, Params, 0);
}

// Compares bytes 14 to 35, right behind an untagged Ethernet header. No length is passed, so the
// caller must be sure that 36 bytes can be read.
BOOLEAN _ToskPacketHasDiagnosticSignature(const UINT8 *Frame) {
    if (Frame == nullptr) return FALSE;
    return std::memcmp(Frame + 14, kDiagnosticSignature, sizeof(kDiagnosticSignature)) == 0 ? TRUE : FALSE;
}

// ---- Validation --------------------------------------------------------------------------------------------------

UINT8 _ToskValidatePacketAndIncrementStats(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                           const UINT8 *Received, UINT32 ReceivedLength, const UINT8 *Sent,
                                           UINT32 SentLength) {
    if (Node == nullptr || Params == nullptr) return 0;
    ++Node->DiagsStats.PacketsReceived;
    UINT8 result = 1;
    // Without a sent frame there is nothing to compare against, so the data check is skipped
    // rather than failed.
    if (IsSet(Params->VerifyReceiveData) && Sent != nullptr) {
        result = _ToskCheckPacketData(Node, Params->PacketFormat, Received, ReceivedLength, Sent, SentLength);
    }
    if (IsSet(Params->VerifyPacketDataCrc) && result == 1) {
        // The received frame is passed twice: once as the data to sum and once as the place the
        // stored CRC is read from.
        result = _ToskCheckPacketDataCrc(Node, Params->PacketFormat, Received, ReceivedLength, Received);
    }
    if (result == 1) {
        ++Node->DiagsStats.GoodPackets;
        return 1;
    }
    ++Node->DiagsStats.BadPackets;
    return result;
}

BOOLEAN _ToskFastCheckPacketData(TOSK_ADAPTER_NODE *Node, const UINT8 *A, UINT32 LengthA, const UINT8 *B,
                                 UINT32 LengthB, UINT32 Percentage) {
    return CompareFrames(Node, A, LengthA, B, LengthB, kFastCheck, Percentage);
}

BOOLEAN _ToskFastCheckPacketDataWithHeader(TOSK_ADAPTER_NODE *Node, const UINT8 *A, UINT32 LengthA, const UINT8 *B,
                                           UINT32 LengthB, UINT32 Percentage) {
    return CompareFrames(Node, A, LengthA, B, LengthB, kWithHeader, Percentage);
}

// The last argument is a byte offset here, not a percentage; from there on every byte is compared,
// and an offset at or past the shorter length compares nothing and passes.
BOOLEAN _ToskFastCheckPacketDataStartingAt(TOSK_ADAPTER_NODE *Node, const UINT8 *A, UINT32 LengthA, const UINT8 *B,
                                           UINT32 LengthB, UINT32 Offset) {
    return CompareFrames(Node, A, LengthA, B, LengthB, kStartingAt, Offset);
}

BOOLEAN _ToskCheckPacketData(TOSK_ADAPTER_NODE *Node, UINT64 /*PacketFormat*/, const UINT8 *Received,
                             UINT32 ReceivedLength, const UINT8 *Sent, UINT32 SentLength) {
    // 100 percent gives a step of 1, so every byte from offset 44 on is compared.
    return _ToskFastCheckPacketData(Node, Received, ReceivedLength, Sent, SentLength, 100);
}

BOOLEAN _ToskCheckPacketDataCrc(TOSK_ADAPTER_NODE *Node, UINT64 PacketFormat, const UINT8 *Data, UINT32 Length,
                                const UINT8 *Frame) {
    // Formats up to this bound pass without a CRC check and without touching either CRC counter.
    // The test stands before the null check, so they pass even without a node.
    if (PacketFormat <= 0xFFFFFFFFFF01FFFFull) return TRUE;
    if (Node == nullptr) return FALSE;
    // The builder's rule: the CRC-32 of the whole frame taken while the field was zero, stored most
    // significant byte first. A frame too short to hold the field cannot carry one.
    bool good = false;
    if (Data != nullptr && Frame != nullptr && Length >= kPacketDataCrcOffset + 4) {
        static constexpr UINT8 kZero[4] = {0, 0, 0, 0};
        // Three chained pieces stand in for the frame with its field zeroed, without writing to
        // the const data. For 60 bytes these are bytes 0 to 43, four zeros, and bytes 48 to 59. At
        // the smallest length, 48, the last piece is empty.
        UINT32 crc = Crc32Update(0xFFFFFFFFu, Data, kPacketDataCrcOffset);
        crc = Crc32Update(crc, kZero, 4);
        crc = ~Crc32Update(crc, Data + kPacketDataCrcOffset + 4, Length - kPacketDataCrcOffset - 4);
        const UINT8 *field = Frame + kPacketDataCrcOffset;
        // Put together byte by byte, so the result does not depend on the host's byte order: 12 34
        // 56 78 reads as 0x12345678.
        const UINT32 stored = static_cast<UINT32>(field[0]) << 24 | static_cast<UINT32>(field[1]) << 16 |
                              static_cast<UINT32>(field[2]) << 8 | field[3];
        good = crc == stored;
    }
    if (good) {
        ++Node->DiagsStats.PacketDataCrcPasses;
        return TRUE;
    }
    ++Node->DiagsStats.PacketDataCrcErrors;
    return FALSE;
}

BOOLEAN _ToskCheckIfTxOffloadIsRequired(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params) {
    if (Node == nullptr || Params == nullptr || !IsSet(Params->VerifyReceiveData)) return FALSE;
    return (VekGetOffloadMode(Node->AdapterHandle) & 0x2005u) != 0 ? TRUE : FALSE;
}

// ---- IPsec association of a frame ---------------------------------------------------------------------------

VEK_STATUS _ToskSetIpSec(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 FrameNumber) {
    if (Node == nullptr || Params == nullptr) return VEK_SUCCESS;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    if ((VekGetOffloadMode(handle) & VEK_OFFLOAD_IPSEC) == 0) return VEK_SUCCESS;
    const UINT32 used = _VekGetUsedIpSecSaCount(handle);
    if (used != 0) {
        VekMaskedDebugPrint(kProgressMask, "UsedSaCount in _TosKsetIpSec = %d\n", used);
        // Rotates by frame number: with 3 associations, frame 7 uses index 1. The test for zero
        // above keeps the remainder defined.
        const UINT8 index = static_cast<UINT8>(FrameNumber % used);
        const VEK_STATUS status = _VekSetCurrentIpSecSa(handle, index, nullptr);
        VekMaskedDebugPrint(kProgressMask, "Set Current IpSec Sa to %d in _TosKsetIpSec = %d\n", index, status);
    }
    if ((Params->EnableOffloads & VEK_OFFLOAD_IPSEC) != 0) {
        // Keeps the low 16 bits, puts 33 above them and clears the upper 32 bits: 0x0800 becomes
        // 0xFF210800. Applying it again gives the same value, so a call per frame does no harm.
        Params->PacketFormat = (Params->PacketFormat & 0xFFFF) | (static_cast<UINT64>(33) << 16) | 0xFF000000ull;
    }
    return VEK_SUCCESS;
}

// ---- Parameter print ------------------------------------------------------------------------------------------

void ToskDebugPrintTxrxParametersStructure(TOSK_TXRX_PARAMETERS *Params) {
    if (Params == nullptr) return;
    static constexpr const CHAR *kDashes = "------------------------------------------------------\n";
    VekMaskedDebugPrint(kParameterPrintMask, "%s", kDashes);
    VekMaskedDebugPrint(kParameterPrintMask, "           TOSK_TXRX_PARAMETERS\n");
    VekMaskedDebugPrint(kParameterPrintMask, "%s", kDashes);
    const auto *record = reinterpret_cast<const UINT8 *>(Params);
    for (const PrintedField &field : kPrintedFields) {
        if (field.Kind == FieldKind::Section) {
            VekMaskedDebugPrint(kParameterPrintMask, "%s", field.Name);
            continue;
        }
        CHAR label[64];
        // The return value is the full length even if the text were cut, and it is used as an
        // index below. The prefix takes 16 characters, so a field name may have at most 47 to stay
        // inside the label. Threads makes 23 characters and gets 24 dots.
        int used = std::snprintf(label, sizeof label, "TxrxParameters->%s", field.Name);
        while (used > 0 && static_cast<size_t>(used) < kLabelColumn) label[used++] = '.';
        label[used] = '\0';
        const UINT8 *at = record + field.Offset;
        switch (field.Kind) {
            // Numbers print signed, as the record's users read them (a queue number of all ones is -1); a
            // 64-bit count prints at its own width, never cut to its low 32 bits.
            case FieldKind::U64: {
                INT64 value = 0;
                // Copied out because the field is reached through a byte pointer; memcpy avoids
                // reading it through a pointer of another type.
                std::memcpy(&value, at, sizeof value);
                VekMaskedDebugPrint(kParameterPrintMask, "%s %lld\n", label, static_cast<long long>(value));
                break;
            }
            case FieldKind::U32: {
                INT32 value = 0;
                std::memcpy(&value, at, sizeof value);
                VekMaskedDebugPrint(kParameterPrintMask, "%s %d\n", label, value);
                break;
            }
            case FieldKind::Format: {
                UINT64 value = 0;
                std::memcpy(&value, at, sizeof value);
                VekMaskedDebugPrint(kParameterPrintMask, "%s 0x%llx\n", label, static_cast<unsigned long long>(value));
                break;
            }
            case FieldKind::Mac:
                VekMaskedDebugPrint(kParameterPrintMask, "%s %02x-%02x-%02x-%02x-%02x-%02x\n", label, at[0], at[1],
                                    at[2], at[3], at[4], at[5]);
                break;
            case FieldKind::Boolean:
                // Same rule as IsSet: only 1 prints as TRUE, so the print shows what the engine
                // will act on.
                VekMaskedDebugPrint(kParameterPrintMask, "%s %s\n", label, *at == 1 ? "TRUE" : "FALSE");
                break;
            case FieldKind::Section: break;
        }
    }
}
