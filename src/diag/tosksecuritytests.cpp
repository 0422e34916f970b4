// The security offload tests. The IPsec tests install a table of security associations, send 1500 IPsec frames
// rotating over them (with segmentation the hardware also cuts each frame into TCP segments) and check that each
// came back recognised as IPsec and intact but for the integrity value the hardware computes; the MAC-security
// test sends 100 frames with MAC security on and checks the recognition flag and the data.
#include <cstring>

#include "toskfeaturetests.h"
#include "toskpacket.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekoffload.h"

namespace {

// Checks security offloads by sending frames through the adapter, receiving them again and
// comparing them with what was sent. The two IPsec tests fill an AssociationTable, install it,
// switch the offload mode on and run a frame loop: IpSecFrames expects one frame back for each
// sent, IpSecTsoFrames builds the expected segments in software and lets ReceiveSegments match
// them in order. The MAC-security test has its own loop and needs no table. The tests share the
// adapter's offload mode, which they save before changing it and restore before they stop the
// adapter. A table must outlive the frames that use it.
constexpr UINT32 kProgressMask = 0x100000;
constexpr UINT32 kFailureMask = 0x900000;
constexpr UINT32 kIpSecSet = VEK_OFFLOAD_IPSEC;
constexpr UINT32 kIpSecTsoSet = VEK_OFFLOAD_IPSEC | VEK_OFFLOAD_TSO;
constexpr UINT32 kMacSecSet = VEK_OFFLOAD_MACSEC;
constexpr UINT32 kSegmentSizesBytes = 128;
constexpr UINT32 kAuthenticationHeader = 0;  // ProtocolType of an AH association
// The sizes buffer holds exactly one UINT32 for each possible segment: 128 / 4 = 32. Raising
// TOSK_MAX_SEGMENTS without enlarging the buffer stops the build here.
static_assert(kSegmentSizesBytes / sizeof(UINT32) == TOSK_MAX_SEGMENTS);

VEK_STATUS Failed() { return _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION); }
// Only the value 1 counts as set; another nonzero value is treated as not set.
bool IsSet(BOOLEAN Option) { return Option == 1; }

// A bijective mix of 32 bits: distinct indices give distinct keys and salts.
constexpr UINT32 Mix(UINT32 X) {
    // A right shift folded in by XOR can be undone, and so can multiplication by an odd number
    // modulo 2^32, so no two inputs share a result. Zero maps to zero, which is why the callers
    // never pass 0.
    X ^= X >> 16;
    X *= 0x7FEB352Du;
    X ^= X >> 15;
    X *= 0x846CA68Bu;
    X ^= X >> 16;
    return X;
}
// The seeds lie 0x04530000 apart, so adding a 16-bit index to each never gives the same sum, and
// the salts of the two tables differ. The enum values serve as indices and must be 0 and 1.
constexpr UINT32 kSaltSeed[] = {0x5A170000u, 0x5E6A0000u};  // by ToskIpSecTable

// The association table of a test: Count entries of 56 bytes (one zeroed entry when the adapter has none, so that
// the allocation is never of 0 bytes).
class AssociationTable {
  public:
    // Count_ keeps the true number while the memory has room for at least one entry: a count of 0
    // allocates 56 bytes, and 256 allocates 14336.
    explicit AssociationTable(UINT32 Count)
        : Count_(Count), Memory_(static_cast<UINT32>((Count == 0 ? 1 : Count) * sizeof(VEK_IPSEC_SA_INFO))) {}
    explicit operator bool() const { return static_cast<bool>(Memory_); }
    // A view into memory the table owns, valid only while the table exists and only if the
    // allocation succeeded.
    VEK_IPSEC_SA_INFO *Entries() const { return reinterpret_cast<VEK_IPSEC_SA_INFO *>(Memory_.Data()); }
    UINT32 Count() const { return Count_; }

  private:
    UINT32 Count_;
    ToskFrameBuffer Memory_;
};

// Fills the table and hands it to the adapter with the info record of both tests.
void InstallAssociations(VEK_ADAPTER_HANDLE Handle, const AssociationTable &Table, ToskIpSecTable Kind) {
    // The entries must be complete before VekSetIpSecParams below is given the pointer to them.
    for (UINT32 i = 0; i < Table.Count(); ++i) _ToskFillIpSecTestAssociation(&Table.Entries()[i], i, Table.Count(), Kind);
    VEK_IPSEC_INFO info{};
    info.SaInfo = Table.Entries();
    // The record takes the count in 16 bits, so the table has to stay below 65536 entries; 65536
    // itself would arrive as 0.
    info.NoOfSaToInit = static_cast<UINT16>(Table.Count());
    info.CurrentSa = 0;
    info.EnableTxIpSec = TRUE;
    info.EnableRxIpSec = TRUE;
    info.DeleteAll = TRUE;
    info.DescriptorOnly = FALSE;
    VekSetIpSecParams(Handle, &info);
}

// With no association there is no IPsec frame to build: the test could test nothing, and is refused as a test the
// adapter cannot run rather than passed.
bool NothingToTest(UINT32 Count) {
    // True means that the caller must stop. Both callers ask before they allocate or change the
    // adapter's mode, so they can return at once without cleaning up.
    if (Count != 0) return false;
    VekMaskedDebugPrint(kProgressMask, "IpSec offload test: the adapter holds no security association to test.\n");
    return true;
}

// Compares the received frame with the sent one byte by byte from Offset; a difference within the last 16 bytes
// of the received frame (the integrity value the hardware fills) is accepted. A frame that came back shorter than
// it was sent lost data.
bool PayloadIntact(TOSK_ADAPTER_NODE *Node, const UINT8 *Sent, UINT32 SentLength, const UINT8 *Received,
                   UINT32 ReceivedLength, UINT32 Offset) {
    // Has to come before the tolerance below, which measures from the end of the received frame
    // and would otherwise accept a cut-off tail.
    if (ReceivedLength < SentLength) return false;
    if (_ToskFastCheckPacketDataStartingAt(Node, Received, ReceivedLength, Sent, SentLength, Offset) == TRUE) return true;
    // BadOffset is left in the node by the comparison that just failed, so nothing may compare
    // another frame in between. For a received length of 100, a mismatch at 84 is accepted (84 +
    // 16 is not below 100), while one at 83 is refused.
    if (Node->CorruptedPacket.BadOffset + TOSK_IPSEC_ICV_BYTES < ReceivedLength) return false;
    VekMaskedDebugPrint(kProgressMask, "Even though the packet match failed, it was expected and is at the expected "
                                       "location of ICV field which is updated by HW and we don't compute the value "
                                       "in SW \n");
    return true;
}

// Expects an IPv4 frame in network byte order. The callers pass the received frame, whose headers
// may place layer 4 elsewhere than in the frame as sent. The code written by the lookup is
// dropped.
UINT32 Layer4Offset(const UINT8 *Frame) {
    UINT32 code = 0;
    return _ToskGetL4HeaderOffsetIpV4InNwByteOrderedPacket(Frame, &code, nullptr);
}

// ---- IPsec frames ---------------------------------------------------------------------------------------------------

VEK_STATUS IpSecFrames(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const ToskFrameBuffer &Tx,
                       const ToskFrameBuffer &Rx, UINT32 *StopFlag) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    for (UINT32 n = 0; n < TOSK_IPSEC_TEST_FRAMES; ++n) {
        UINT32 flags = 0;
        // Must come before the build and before the association is read back, so that the frame
        // and the later choice of comparison refer to the same association.
        _ToskSetIpSec(Node, Params, n);
        VEK_IPSEC_SA_INFO sa{};
        _VekGetCurrentIpSecSa(handle, &sa);
        const UINT16 length = _ToskBuildPacket(Node, Params, Node->PermanentNetAddress, 0, nullptr, Tx.Data());
        if (length == 0) {
            VekMaskedDebugPrint(kFailureMask, "IpSec offload test: no frame could be built.\n");
            return Failed();
        }
        _ToskDebugPrintPacket(Tx.Data(), length);
        _ToskSendOffloadFrame(Node, Params, Tx.Data(), length, TOSK_TX_FLAG_END_OF_FRAME);
        UINT32 received = 0;
        const VEK_STATUS status =
            _ToskReceiveOffloadFrame(Node, Params, VekGetCurrentRxQueue(handle), Rx, &received, StopFlag, &flags);
        // A missing frame becomes the general validation failure, while other errors below go to
        // the caller unchanged.
        if (status == TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED) {
            VekMaskedDebugPrint(kFailureMask, "No packet received in Ipsec offload test.\n");
            return Failed();
        }
        // Frames came back, but none of them this test's.
        if (status != VEK_SUCCESS) return status;
        _ToskDebugPrintPacket(Rx.Data(), received);
        // Tested before the data: an intact frame that the hardware did not mark as IPsec is still
        // a failure.
        if ((flags & TOSK_RX_FLAG_IPSEC) == 0) {
            VekMaskedDebugPrint(kFailureMask, "IpSec offload failure.\n");
            VekMaskedDebugPrint(kFailureMask, "Receive Flags %08X\n", flags);
            return Failed();
        }
        VekMaskedDebugPrint(kProgressMask, "IpSec Packet recognized.\n");
        const UINT32 layer4 = Layer4Offset(Rx.Data());
        // Both comparisons start at layer 4, so differences in the headers before it do not count.
        // With AH the integrity value lies in those headers, so the rest must match exactly. For
        // the other protocol types it may sit at the end of the frame, and PayloadIntact tolerates
        // a difference there.
        const bool intact =
            sa.ProtocolType == kAuthenticationHeader
                ? received >= length &&
                      _ToskFastCheckPacketDataStartingAt(Node, Rx.Data(), received, Tx.Data(), length, layer4) == TRUE
                : PayloadIntact(Node, Tx.Data(), length, Rx.Data(), received, layer4);
        if (!intact) {
            VekMaskedDebugPrint(kFailureMask, "IpSec offload failure.\n");
            VekMaskedDebugPrint(kFailureMask, "Receive Flags %d\n", flags);
            return Failed();
        }
    }
    return VEK_SUCCESS;
}

// ---- IPsec frames cut by the hardware -----------------------------------------------------------------------------------

struct SegmentBuffers {
    // The two allocations can fail separately, so the bool conversion asks for both before the
    // buffers may be used.
    SegmentBuffers() : Segments(TOSK_SEGMENT_BUFFER_SIZE), Sizes(kSegmentSizesBytes) {}
    explicit operator bool() const { return Segments && Sizes; }
    // Entry 0 doubles as the stride of Segment: with sizes 1000, 1000 and 400, segment 2 starts at
    // byte 2000. This holds only while all segments but the last have the same length.
    UINT32 *SizeOf() const { return reinterpret_cast<UINT32 *>(Sizes.Data()); }
    // Segment k: all before it are full, so each starts one full segment after the last.
    const UINT8 *Segment(UINT32 K) const { return Segments.Data() + K * SizeOf()[0]; }
    ToskFrameBuffer Segments, Sizes;
};

// Only prints; the caller still has to return the failure. The text goes through "%s", so a
// percent sign in it is not taken as a format.
void TsoFailure(UINT32 Flags, const CHAR *Line) {
    VekMaskedDebugPrint(kFailureMask, "%s", Line);
    VekMaskedDebugPrint(kFailureMask, "Receive Flags %d\n", Flags);
}

// Receives the segments of one frame: 0, or the code that ends the test.
VEK_STATUS ReceiveSegments(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const UINT8 *Sent, UINT32 SentLength,
                           const SegmentBuffers &Expected, UINT32 Count, const ToskFrameBuffer &Rx, UINT32 *StopFlag) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // Counts the segments still awaited. A Count of 0 means that the frame was not cut, and one
    // whole frame is awaited instead.
    UINT32 remaining = Count;
    // Each turn takes one frame, and the loop ends only by a return. If an awaited segment never
    // comes, the way out is an error status from the receive call.
    for (;;) {
        UINT32 received = 0, flags = 0;
        const VEK_STATUS status =
            _ToskReceiveOffloadFrame(Node, Params, VekGetCurrentRxQueue(handle), Rx, &received, StopFlag, &flags);
        if (status == TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED) {
            VekMaskedDebugPrint(kFailureMask, "No packet received in TX checksum offload test.\n");
            return Failed();
        }
        if (status != VEK_SUCCESS) return status;
        if ((flags & TOSK_RX_FLAG_IPSEC) == 0) {
            TsoFailure(flags, "IpSec offload  along with TSo failure.\n");
            return Failed();
        }
        VEK_IPSEC_SA_INFO sa{};
        _VekGetCurrentIpSecSa(handle, &sa);
        const UINT32 layer4 = Layer4Offset(Rx.Data());
        // The table for the segmentation test gives its entries type 0, so its frames are meant to
        // take this branch.
        if (sa.ProtocolType == kAuthenticationHeader) {
            // The integrity value lies in front of the layer-4 header; a frame without room for it is malformed.
            if (layer4 < TOSK_IPSEC_ICV_BYTES || layer4 > received) {
                TsoFailure(flags, "IpSec offload along with Tso failure.\n");
                return Failed();
            }
            // The integrity value was computed by the hardware, so it is blanked before a
            // comparison that includes the headers; the expected frame has to hold zeros there
            // too. With layer 4 at offset 62, bytes 46 to 61 are cleared. The check above keeps
            // this range inside the received frame.
            std::memset(Rx.Data() + layer4 - TOSK_IPSEC_ICV_BYTES, 0, TOSK_IPSEC_ICV_BYTES);
            // An uncut frame may come back longer than it was sent but not shorter, and a mismatch
            // ends the test at once. In the segment case below a mismatch only leads to the next
            // receive.
            if (Count == 0) {
                if (received < SentLength || _ToskFastCheckPacketDataWithHeader(Node, Sent, SentLength, Rx.Data(), received,
                                                                                Params->PacketVerifyPercentage) != TRUE) {
                    TsoFailure(flags, "IpSec offload along with Tso failure.\n");
                    return Failed();
                }
            } else {
                // The index rises only when a segment has matched, so segments are accepted
                // strictly in order. With Count 3, remaining runs 3, 2, 1 and k runs 0, 1, 2.
                const UINT32 k = Count - remaining;
                const UINT32 size = Expected.SizeOf()[k];
                // Another segment than the one expected: wait for the next frame.
                if (received != size || _ToskFastCheckPacketDataWithHeader(Node, Rx.Data(), received, Expected.Segment(k),
                                                                           size, Params->PacketVerifyPercentage) != TRUE) {
                    continue;
                }
            }
        } else if (!PayloadIntact(Node, Sent, SentLength, Rx.Data(), received, layer4)) {
            TsoFailure(flags, "IpSec offload along with TSo failure.\n");
            return Failed();
        }
        // Covers both endings: 1 when the last segment has just matched, and 0 when the single
        // uncut frame was accepted. Testing for 1 alone would let the unsigned counter wrap below
        // zero.
        if (remaining < 2) return VEK_SUCCESS;
        --remaining;
    }
}

// Handles one frame completely before building the next, because the expected segments of each
// frame overwrite those of the previous one in the same buffers.
VEK_STATUS IpSecTsoFrames(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, const ToskFrameBuffer &Tx,
                          const ToskFrameBuffer &Rx, const SegmentBuffers &Expected, UINT32 *StopFlag) {
    for (UINT32 n = 0; n < TOSK_IPSEC_TEST_FRAMES; ++n) {
        _ToskSetIpSec(Node, Params, n);
        const UINT16 length = _ToskBuildPacket(Node, Params, Node->PermanentNetAddress, 0, nullptr, Tx.Data());
        if (length == 0) {
            VekMaskedDebugPrint(kFailureMask, "IpSec offload test: no frame could be built.\n");
            return Failed();
        }
        UINT32 count = 0;
        // The expected segments are made from the built frame before it is sent. The frame itself
        // is then handed over whole, and the cutting is left to the hardware.
        if (_ToskBuildPacketSegments(Node, Tx.Data(), length, Expected.Segments.Data(), Expected.SizeOf(), &count) !=
            VEK_SUCCESS) {
            count = 0;  // not cut: the whole frame is expected back
        }
        _ToskSendOffloadFrame(Node, Params, Tx.Data(), length, TOSK_TX_FLAG_END_OF_FRAME);
        const VEK_STATUS status = ReceiveSegments(Node, Params, Tx.Data(), length, Expected, count, Rx, StopFlag);
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}

}  // namespace

// ---- Association tables -----------------------------------------------------------------------------------------------

void _ToskFillIpSecTestAssociation(VEK_IPSEC_SA_INFO *Entry, UINT32 Index, UINT32 Count, ToskIpSecTable Table) {
    if (Entry == nullptr) return;
    // Clearing first leaves the fields not set below at zero, among them the first three words of
    // the address.
    std::memset(static_cast<void *>(Entry), 0, sizeof(*Entry));
    // Each entry uses four inputs of its own: index 0 takes 1 to 4, index 1 takes 5 to 8. The + 1
    // keeps out input 0, which would give a key word of zero. The keys do not depend on the table
    // kind; only the salts do.
    for (UINT32 j = 0; j < 4; ++j) Entry->Key[j] = Mix(Index * 4 + j + 1);
    Entry->Salt = Mix(kSaltSeed[static_cast<UINT32>(Table)] + Index);
    // A table of 256 gets the values 1 to 256. For other sizes they repeat after 128: indices 0
    // and 128 both give 1, and such entries are told apart by their SPI.
    Entry->IpAddress[3] = Count == 256 ? Index + 1 : (Index & 0x7F) + 1;
    // Starts at 1 because SPI 0 is reserved in IPsec.
    Entry->SpiValue = Index + 1;
    // The plain table cycles through types 0, 1 and 2, so index 5 gets 2 and about a third of the
    // entries are AH. The other table is AH throughout.
    Entry->ProtocolType = Table == ToskIpSecTable::Plain ? Index % 3 : 0;
    Entry->TcpSequenceNo = Index + 1;
    Entry->SequenceNumber = Index + 1;
    Entry->Delete = 0;
    Entry->IpType = FALSE;
}

// ---- The tests ----------------------------------------------------------------------------------------------------------

VEK_STATUS _ToskGenericTestIpSecOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                        VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT32 count = VekGetIpSecMaxSecurityAssociations(handle);
    if (NothingToTest(count)) return _ToskMakeCode(TOSK_STATUS_TEST_NOT_SUPPORTED);
    // Read before the mode is cleared below; later it would only yield the test's own setting.
    const auto saved = static_cast<UINT32>(VekGetOffloadMode(handle));
    // Declared at function level because the info record given to the adapter points into this
    // memory while the frames run.
    AssociationTable table(count);
    ToskFrameBuffer tx, rx;
    // Nothing but the allocations has happened so far, so there is no offload mode to restore
    // here.
    if (!table || !tx || !rx) {
        VekStopAdapter(handle);
        return VEK_NOT_ENOUGH_SPACE;
    }
    VekSetOffloadMode(handle, VEK_OFFLOAD_NONE);
    _ToskPrepareAdapterForOffloadTest(Node, Params, LinkSettings, StopFlag, 62);
    VekMaskedDebugPrint(kProgressMask, "Starting IpSec Support in HW test\n");
    InstallAssociations(handle, table, ToskIpSecTable::Plain);
    VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(kIpSecSet));
    // The adapter and the parameters from which the frames are built must name the same offloads.
    Params->EnableOffloads = kIpSecSet;
    const VEK_STATUS result = IpSecFrames(Node, Params, tx, rx, StopFlag);
    VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(saved));
    Params->EnableOffloads = saved;
    VekStopAdapter(handle);
    return result;
}

// Follows the plain IPsec test, with buffers for the expected segments, the segmentation table and
// both offloads switched on together. If an allocation fails it also clears EnableOffloads before
// returning.
VEK_STATUS _ToskGenericTestIpSecWithTsoOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                               VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT32 count = VekGetIpSecMaxSecurityAssociations(handle);
    if (NothingToTest(count)) return _ToskMakeCode(TOSK_STATUS_TEST_NOT_SUPPORTED);
    AssociationTable table(count);
    SegmentBuffers expected;
    ToskFrameBuffer tx, rx;
    if (!table || !expected || !tx || !rx) {
        VekStopAdapter(handle);
        Params->EnableOffloads = 0;
        return VEK_NOT_ENOUGH_SPACE;
    }
    const auto saved = static_cast<UINT32>(VekGetOffloadMode(handle));
    VekSetOffloadMode(handle, VEK_OFFLOAD_NONE);
    _ToskPrepareAdapterForOffloadTest(Node, Params, LinkSettings, StopFlag, 63);
    VekMaskedDebugPrint(kProgressMask, "Starting IpSec  and TSO Support in HW test\n");
    InstallAssociations(handle, table, ToskIpSecTable::Segmentation);
    VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(kIpSecTsoSet));
    Params->EnableOffloads = kIpSecTsoSet;
    // The status is kept rather than returned, so that the mode is restored and the adapter
    // stopped after a failure as well.
    const VEK_STATUS result = IpSecTsoFrames(Node, Params, tx, rx, expected, StopFlag);
    VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(saved));
    Params->EnableOffloads = saved;
    VekStopAdapter(handle);
    return result;
}

// Sends frames until one fails or all have passed. Once the parameters are accepted there is no
// early return, so the offload mode is restored and the adapter stopped on each path.
VEK_STATUS _ToskGenericTestMacSecOffload(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                         VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // Only a DontResetAdapter of exactly 1 skips the reset; the adapter is then just started.
    if (!IsSet(Params->DontResetAdapter)) {
        VekResetAdapter(handle);
    } else {
        VekStartAdapter(handle);
    }
    _ToskPrepareAdapterForOffloadTest(Node, Params, LinkSettings, StopFlag, 61);  // descriptor types 1 and 1
    _ToskSetPreferredLoopbackMode(Node, LinkSettings);
    _ToskPollForValidLinkState(Node, StopFlag, 0, Params->IgnoreLinkStatus);
    // Must precede the frame loop, which passes this address to the packet builder.
    VekReadAdapterMacAddress(handle, Node->PermanentNetAddress);
    VekSetTransmitUnit(handle, TRUE);
    VekSetReceiveUnit(handle, TRUE);
    VEK_STATUS result = VEK_SUCCESS;
    {
        ToskFrameBuffer tx, rx;
        VekMaskedDebugPrint(kProgressMask, "Starting MacSec Support in HW test\n");
        const auto saved = static_cast<UINT32>(VekGetOffloadMode(handle));
        VekSetOffloadMode(handle, VEK_OFFLOAD_NONE);
        VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(kMacSecSet));
        // The mode has already been changed, so the failure is only recorded: the loop condition
        // keeps the missing buffers from being used, and the restore below still runs.
        if (!tx || !rx) result = VEK_NOT_ENOUGH_SPACE;
        for (UINT32 n = 0; n < TOSK_MACSEC_TEST_FRAMES && result == VEK_SUCCESS; ++n) {
            UINT32 flags = 0;
            const UINT16 length = _ToskBuildPacketForOffload(Node, Params, Node->PermanentNetAddress, 0, nullptr, tx.Data());
            VekMaskedDebugPrint(kProgressMask, "Packet to be Tx'd: \n");
            _ToskDebugPrintPacket(tx.Data(), length);
            if (length == 0) {
                VekMaskedDebugPrint(kFailureMask, "MacSec offload test: no frame could be built.\n");
                result = Failed();
                // Leaves only the loop, so the mode is still restored below.
                break;
            }
            _ToskSendOffloadFrame(Node, Params, tx.Data(), length, TOSK_TX_FLAG_END_OF_FRAME);
            UINT32 received = 0;
            const VEK_STATUS status =
                _ToskReceiveOffloadFrame(Node, Params, VekGetCurrentRxQueue(handle), rx, &received, StopFlag, &flags);
            // From here the first matching case decides: no frame, another receive error, no
            // MAC-security flag, then damaged data. The data is therefore compared only for a
            // frame the hardware has marked.
            if (status == TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED) {
                VekMaskedDebugPrint(kFailureMask, "No packet received in Halvex offload test.\n");
                result = Failed();
            } else if (status != VEK_SUCCESS) {
                result = status;
            } else if ((flags & TOSK_RX_FLAG_MACSEC) == 0) {
                if (received != 0) {
                    VekMaskedDebugPrint(kProgressMask, "Received Packet:\n");
                    _ToskDebugPrintPacket(rx.Data(), received);
                }
                VekMaskedDebugPrint(kFailureMask, "HalVex offload failure.\n");
                VekMaskedDebugPrint(kFailureMask, "Receive Flags %d\n", flags);
                result = Failed();
            } else if (received < length || _ToskFastCheckPacketDataWithHeader(Node, tx.Data(), length, rx.Data(),
                                                                                received, 100) != TRUE) {
                VekMaskedDebugPrint(kFailureMask, "Received Packet:\n");
                _ToskDebugPrintPacket(rx.Data(), received);
                VekMaskedDebugPrint(kFailureMask, "HalVex offload failure: Packet Match failed.\n");
                VekMaskedDebugPrint(kFailureMask, "Receive Flags %d\n", flags);
                result = Failed();
            }
        }
        // Has to happen before the adapter is stopped, and it is reached with or without a
        // failure.
        VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(saved));
    }
    VekStopAdapter(handle);
    return result;
}
