// The FCoE test: frames sent without their Fibre Channel CRC must come back with the CRC the transmit path
// appended, on the receive queue their exchange identifier selects. Exchange responder and originator frames go
// over seven queues, in each receive-filtering mode of the adapter (by its MAC type and revision).
#include <cstring>

#include "toskfeaturetests.h"
#include "toskpacket.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekidentity.h"

namespace {

constexpr UINT32 kProgressMask = 0x100000;
constexpr UINT32 kFailureMask = 0x900000;
constexpr UINT32 kDescriptorWords = 8;

// The modes by MAC type, in the order they run: below the switch type the adapter knows only the legacy mode,
// above it only the default mode; at it the legacy mode runs and, on a revision other than 0, then the default.
enum class MacRelation : UINT8 { Below, At, Above };
struct FcoeModeRow {
    MacRelation Relation;
    bool NeedsRevision;
    TOSK_FCOE_MODE Mode;
};
constexpr FcoeModeRow kModes[] = {
    {MacRelation::Below, false, {0, FALSE, nullptr}},
    {MacRelation::At, false, {0, TRUE, "Testing FCoE in LEGACY mode."}},
    {MacRelation::At, true, {1, TRUE, "Testing FCoE in default mode."}},
    {MacRelation::Above, false, {1, FALSE, nullptr}},
};

VEK_STATUS Failed() { return _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION); }

// Waits for the frame on Queue and takes the first of the test's: false when none came (or a receive failed).
bool ReceiveOnQueue(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 Queue, const ToskFrameBuffer &Rx,
                    UINT32 *Length) {
    const UINT32 pending = _ToskPollForPendingRxResource(Node, Queue, TOSK_RECEIVE_WAIT_MS);
    for (UINT32 i = 0; i < pending; ++i) {
        // Every receive is offered the whole buffer: a short frame before must not shorten the next.
        std::memset(Rx.Data(), 0, Rx.Size());
        *Length = Rx.Size();
        UINT32 flags = 0;
        UINT32 descriptor[kDescriptorWords] = {};
        if (VekReceiveDataAndDescriptorOnQueue(Node->AdapterHandle, Queue, Rx.Data(), Length, &flags, descriptor) !=
            VEK_SUCCESS) {
            return false;
        }
        if (_ToskIsPacketMyPacketOnQueue(Node, Rx.Data(), Params, Queue) == 1) return true;
    }
    return false;
}

// Takes every frame still waiting on the test's queues: a frame that a failed mode left behind (sent to the wrong
// queue) must not be taken for a frame of the next mode.
void DrainQueues(TOSK_ADAPTER_NODE *Node, const ToskFrameBuffer &Rx) {
    for (UINT32 q = 0; q < TOSK_FCOE_CURRENT_QUEUES; ++q) {
        UINT32 pending = 0;
        VekGetReceiveResourceCountOnQueue(Node->AdapterHandle, q, &pending);
        for (UINT32 i = 0; i < pending; ++i) {
            UINT32 length = Rx.Size(), flags = 0;
            if (VekReceiveDataOnQueue(Node->AdapterHandle, q, Rx.Data(), &length, &flags) != VEK_SUCCESS) break;
        }
    }
}

struct FcoeBuffers {
    ToskFrameBuffer Build, Tx, Rx;
    explicit operator bool() const { return Build && Tx && Rx; }
};

// One frame of Kind for queue Queue in Mode: 0, or the code that ends the mode.
VEK_STATUS FcoeFrame(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 Kind, UINT32 Mode, UINT32 Queue,
                     const FcoeBuffers &Buffers) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const TOSK_FCOE_KIND &kind = Global_ToskFcoeKinds[Kind];
    Params->PacketFormat = 0xFF000000ull | static_cast<UINT64>(kind.HeaderType & 0xFF) << 16 | 1;
    ToskClearProtocolInfo(Node);
    TOSK_PROTOCOL_HEADER *header = ToskAddProtocol(Node, kind.HeaderType);
    if (header != nullptr && header->HeaderType == kind.HeaderType) {
        if (kind.Responder == TRUE) {
            header->Fcoe.TypeFctl |= TOSK_FCOE_EXCHANGE_CONTEXT;
        } else {
            header->Fcoe.TypeFctl &= ~TOSK_FCOE_EXCHANGE_CONTEXT;
        }
        if (_ToskFcoeQueueInRxId(Kind, Mode) == TRUE) {
            header->Fcoe.RxId = static_cast<UINT16>(header->Fcoe.RxId | Queue);
        } else {
            header->Fcoe.OxId = static_cast<UINT16>(header->Fcoe.OxId | Queue);
        }
        header->Control.Link.AppendFcs = 0;
        header->Control.Link.AppendFrameFcs = 0;
    }
    UINT32 crc = 0;
    const UINT32 length = _ToskBuildFcoeFrame(Node, Params, &crc, Buffers.Build.Data());
    // A frame shorter than its own trailer was not built: there is nothing to send.
    if (length < TOSK_FCOE_TRAILER_BYTES) {
        VekMaskedDebugPrint(kFailureMask, "_ToskGenericTestFcoeTxRxFeatures: FCoE frame could not be built.\n");
        return Failed();
    }
    VEK_PACKET_CONTEXT_INFO context{};
    _VekGetPacketContextInfo(handle, &context);
    context.PacketType = TOSK_PACKET_CONTEXT_FCOE;
    VekUpdatePacketContextInfo(handle, &context);
    const UINT32 sent = length - TOSK_FCOE_TRAILER_BYTES;
    std::memset(Buffers.Tx.Data(), 0, Buffers.Tx.Size());
    std::memcpy(Buffers.Tx.Data(), Buffers.Build.Data(), sent);
    _ToskSendOffloadFrame(Node, Params, Buffers.Tx.Data(), sent, TOSK_TX_FLAG_END_OF_FRAME);

    UINT32 received = 0;
    if (!ReceiveOnQueue(Node, Params, Queue, Buffers.Rx, &received)) {
        VekMaskedDebugPrint(kFailureMask,
                            "_ToskGenericTestFcoeTxRxFeatures: No packet received in FCoE Rx Filter Test.\n FCoE "
                            "Redirector did not forward to correct queue, or packet went to wrong queue.\n");
        return _ToskMakeCode(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
    }
    UINT8 expected[4];
    for (UINT32 i = 0; i < 4; ++i) expected[i] = static_cast<UINT8>(crc >> (24 - 8 * i));
    const UINT8 *at = Buffers.Rx.Data() + sent;
    // A frame that ends before the CRC position does not carry it.
    if (received >= sent + 4 && std::memcmp(at, expected, 4) == 0) return VEK_SUCCESS;
    VekMaskedDebugPrint(kFailureMask, "\n_ToskGenericTestFcoeTxRxFeatures: Fcoe Crc does not match.\n");
    for (UINT32 i = 0; i < 4; ++i) {
        VekMaskedDebugPrint(kFailureMask, "FcCrcExpected[%d]=%02X, RxBuffer[%d+%d]=%02X\n", i, expected[i], sent, i,
                            at[i]);
    }
    return Failed();
}

// The frames of one mode: 0, or the code that ends it.
VEK_STATUS FcoeMode(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 Mode, const FcoeBuffers &Buffers) {
    for (UINT32 kind = 0; kind < TOSK_FCOE_KINDS; ++kind) {
        for (UINT32 k = 0; k < TOSK_FCOE_FRAMES_PER_KIND; ++k) {
            const VEK_STATUS status = FcoeFrame(Node, Params, kind, Mode, k % TOSK_FCOE_QUEUES, Buffers);
            if (status != VEK_SUCCESS) return status;
        }
    }
    return VEK_SUCCESS;
}

}  // namespace

const TOSK_FCOE_KIND Global_ToskFcoeKinds[TOSK_FCOE_KINDS] = {
    {TOSK_HEADER_FCOE_SOF13, TRUE},   // exchange responder
    {TOSK_HEADER_FCOE_SOF14, FALSE},  // exchange originator
};

BOOLEAN _ToskFcoeQueueInRxId(UINT32 Kind, UINT32 Mode) {
    return Kind < TOSK_FCOE_KINDS && Global_ToskFcoeKinds[Kind].Responder == FALSE && Mode == 0 ? TRUE : FALSE;
}

UINT32 _ToskGetFcoeModes(VEK_MAC_TYPE MacType, UINT8 Revision, TOSK_FCOE_MODE *Modes) {
    const MacRelation relation = MacType < TOSK_FCOE_MODE_SWITCH_MAC_TYPE    ? MacRelation::Below
                                 : MacType == TOSK_FCOE_MODE_SWITCH_MAC_TYPE ? MacRelation::At
                                                                             : MacRelation::Above;
    UINT32 count = 0;
    for (const FcoeModeRow &row : kModes) {
        if (row.Relation != relation || (row.NeedsRevision && Revision == 0)) continue;
        if (Modes != nullptr) Modes[count] = row.Mode;
        ++count;
    }
    return count;
}

VEK_STATUS _ToskGenericTestFcoeTxRxFeatures(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                            VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    const ToskOwnParameters own_copy(Params);
    // Without a node there is nothing to test: not a pass.
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    Node->CurrentTestStatus = TOSK_TEST_STATUS_RUNNING;
    _ToskPrepareAdapterForOffloadTest(Node, Params, LinkSettings, StopFlag, 87);
    VekMaskedDebugPrint(kProgressMask, "Starting FCoE test\n");
    for (UINT32 q = 0; q < TOSK_FCOE_CURRENT_QUEUES; ++q) VekSetCurrentRxQueue(handle, q);
    const VEK_STATUS enabled = VekEnableRxFcoeFiltering(handle, TRUE);
    VEK_STATUS result = VEK_SUCCESS;
    {
        FcoeBuffers buffers;
        VEK_ADAPTER_VENDOR_INFO info{};
        VekGetVendorInformation(handle, &info);
        TOSK_FCOE_MODE modes[2];
        const UINT32 count = _ToskGetFcoeModes(VekGetMacType(handle), info.Revision, modes);
        bool legacy_set = false;
        for (UINT32 i = 0; i < count; ++i) {
            const TOSK_FCOE_MODE &mode = modes[i];
            if (mode.SetMode == TRUE) {
                _VekSetLegacyRxFcoeFiltering(handle, mode.Mode == 0 ? TRUE : FALSE);
                legacy_set = mode.Mode == 0;
                VekMaskedDebugPrint(kProgressMask, "%s", mode.LogLine);
            }
            if (!buffers) {
                result = VEK_NOT_ENOUGH_SPACE;
            } else if (enabled != VEK_SUCCESS) {
                result = enabled;
            } else {
                Node->CurrentTestStatus = TOSK_TEST_STATUS_FRAMES;
                if (i != 0) DrainQueues(Node, buffers.Rx);
                result = FcoeMode(Node, Params, mode.Mode, buffers);
            }
        }
        // The legacy mode is the test's own choice: the adapter goes back to the default.
        if (legacy_set) _VekSetLegacyRxFcoeFiltering(handle, FALSE);
    }
    Node->CurrentTestStatus = TOSK_TEST_STATUS_IDLE;
    for (UINT32 q = 1; q < TOSK_FCOE_CURRENT_QUEUES; ++q) {
        VekReleaseReceiveResourcesPerQueue(handle, q);
        VekDisableRxQueue(handle, q);
    }
    VekEnableRxFcoeFiltering(handle, FALSE);
    return result;
}
