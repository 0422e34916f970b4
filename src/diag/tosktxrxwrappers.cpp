// The transmit, receive and loopback tests of the public interface: the plain traffic tests, the six loopback
// kinds (one table), the preconfigured loopbacks with their recipe P, the TSO loopback, the link and external
// loopback tests, and the multi-adapter and multi-queue entry points.
#include <cstring>

#include "toskengine.h"
#include "tosktests.h"
#include "tosktxrx.h"
#include "tosktxrxtests.h"
#include "vekdebug.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

// Wraps the adapter family's functions in Node->FunctionTable with the checks and setup a traffic
// test needs. A typical call refuses a null node, clears the stop flag, answers a not-implemented
// code for an empty slot, prepares queues and adapter, and runs the slot while a Running object
// marks the node busy. The loopback kinds share RunLoopback and one table; the preconfigured tests
// build a parameter record from a recipe and then call a public loopback. Most entry points take
// that record by value, so what a slot changes through its pointer stays in the wrapper's copy.
// The multi-adapter and multi-queue entry points check their input and hand over to the generic
// engines.
constexpr UINT32 kEntryMask = 0x10000;
constexpr UINT32 kTransmitMask = 0x18;
constexpr UINT32 kProgressMask = 0x100000;
constexpr UINT32 kCallerData = 3;  // the payload pattern of frames that carry the caller's data
constexpr UINT32 kAdvancedDescriptors = 1;

// Callers get the code after _ToskMakeCode, while the preconfigured tests compare a family's
// answer with the plain VEK_NOT_IMPLEMENTED. Keep the two forms apart.
VEK_STATUS NotImplemented() { return _ToskMakeCode(VEK_NOT_IMPLEMENTED); }

// The flag is optional in most tests. Clearing it at the start keeps a stop request left over from
// an earlier run from ending the new one.
void ClearStop(UINT32 *StopFlag) {
    if (StopFlag != nullptr) *StopFlag = 0;
}

// The record's transmit and receive queues become the adapter's current ones.
void SetQueues(TOSK_ADAPTER_NODE *Node, const TOSK_TXRX_PARAMETERS &Params) {
    VekSetCurrentTxQueue(Node->AdapterHandle, Params.TxQueueNumber);
    VekSetCurrentRxQueue(Node->AdapterHandle, Params.RxQueueNumber);
}

// Frames of the caller's data need the data.
bool MissesCallerData(const TOSK_TXRX_PARAMETERS &Params, const void *Data, UINT32 DataLength) {
    // A null pointer or a zero length is refused for pattern 3 only; with other patterns the
    // caller may pass null and 0.
    return ToskPatternOf(Params.PacketFormat) == kCallerData && (Data == nullptr || DataLength == 0);
}

// CurrentTestStatus is 1 while the object lives.
class Running {
  public:
    // Dereferences the node at once, so the null check must come before the object is created. The
    // destructor writes 0 instead of the former value, so two objects must not overlap on one
    // node: the inner one would end the mark early.
    explicit Running(TOSK_ADAPTER_NODE *Node) : node_(Node) { node_->CurrentTestStatus = 1; }
    ~Running() { node_->CurrentTestStatus = 0; }
    // A copy would clear CurrentTestStatus when it dies, while the original still stands for a
    // running test.
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;

  private:
    TOSK_ADAPTER_NODE *node_;
};

// Format must take the status as an unsigned number first and the text second. A status without a
// description prints an empty text, because a null argument for %s is undefined.
void PrintEnd(const CHAR *Format, VEK_STATUS Status) {
    const CHAR *text = VekGetStatusCodeDescription(Status);
    VekMaskedDebugPrint(kProgressMask, Format, Status, text != nullptr ? text : "");
}

// ---- The six loopback kinds ------------------------------------------------------------------------------------------

typedef VEK_STATUS (*LoopbackSlot)(TOSK_ADAPTER_NODE *, TOSK_TXRX_PARAMETERS *, VEK_LINK_SETTINGS *, UINT16, UINT8 *,
                                   UINT32 *);

// One row of the loopback table. Slot counts in the numbering that starts at TOSK_FIRST_SLOT, not
// from 0. End is a format string for PrintEnd; the other texts are printed as they are.
struct LoopbackKind {
    UINT32 Slot;
    const CHAR *InvalidNode;  // printed at 0x10000 for a null node, or null
    const CHAR *BeforeCall;   // printed at 0x10000 before the slot call, or null
    const CHAR *Begin;        // at 0x100000, or null
    const CHAR *End;          // at 0x100000
};

// The values index kLoopbacks, so both must keep the same order: kSwitch is 4 and picks the fifth
// row, slot 22.
enum LoopbackId : UINT32 { kLoopback, kPhy, kPcsPhy, kMac, kSwitch, kTcvr };

constexpr LoopbackKind kLoopbacks[] = {
    {18, nullptr, nullptr, nullptr, "Loopback Test ending returning %08x - %s\n"},
    {19, nullptr, nullptr, "\nPHY Loopback Test Beginning\n", "PHY Loopback Test ending returning %08x - %s\n"},
    {20, nullptr, nullptr, "\nPCS PHY Loopback Test Beginning\n", "PCS PHY Loopback Test ending returning %08x - %s\n"},
    {21, nullptr, nullptr, "\nMAC Loopback Test Beginning\n", "MAC Loopback Test ending returning %08x - %s\n"},
    {22, nullptr, nullptr, "\nSwitch Loopback Test Beginning\n", "Switch Loopback Test ending returning %08x - %s\n"},
    {23, "ToskTestTcvrLoopback Adapter node is invalid\n", "Calling ToskFuncTestTcvrLoopback\n", nullptr, nullptr},
};

// Slots 19 to 23 share one shape; the table holds one function pointer per slot in slot order.
LoopbackSlot SlotAt(TOSK_ADAPTER_NODE *Node, UINT32 Slot) {
    // The copy below moves one pointer's worth of bytes, which is right only if a function pointer
    // has the size of a table entry.
    static_assert(sizeof(LoopbackSlot) == sizeof(void *));
    LoopbackSlot slot = nullptr;
    // The entry's offset is its distance from the first slot times the pointer size: with 8-byte
    // pointers, slot 20 lies 8 bytes after slot 19. This holds only while the table has
    // pointer-sized entries without gaps. Copying the bytes avoids reading the member through a
    // pointer of another type.
    std::memcpy(&slot, reinterpret_cast<const UINT8 *>(&Node->FunctionTable) + (Slot - TOSK_FIRST_SLOT) * sizeof(void *),
                sizeof(slot));
    return slot;
}

// Carries one loopback kind through a fixed order: reset, queues, statistics, slot call, data
// check. The status starts as not implemented, so an empty slot skips the middle part and still
// gets its ending line.
VEK_STATUS RunLoopback(LoopbackId Id, TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength,
                       UINT8 *Data, UINT32 *StopFlag, TOSK_TXRX_PARAMETERS &Params) {
    const LoopbackKind &kind = kLoopbacks[Id];
    ClearStop(StopFlag);
    // A null node leaves before the beginning text, so it gets no ending line either. The stop
    // flag has been cleared by then.
    if (Node == nullptr) {
        if (kind.InvalidNode != nullptr) VekMaskedDebugPrint(kEntryMask, "%s", kind.InvalidNode);
        return VEK_INVALID_PARAMETER;
    }
    if (kind.Begin != nullptr) VekMaskedDebugPrint(kProgressMask, "%s", kind.Begin);
    VEK_STATUS status = NotImplemented();
    // For slot 18 the pointer is only compared with null here. Its function takes an extra mode
    // argument that LoopbackSlot lacks, so the call below goes through the named table member.
    if (SlotAt(Node, kind.Slot) != nullptr) {
        VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
        // Only the value 1 suppresses the reset. The queues are chosen after it, on the adapter in
        // the state the slot will find.
        if (Params.DontResetAdapter != 1) VekResetAdapter(handle);
        SetQueues(Node, Params);
        {
            // The inner block ends the busy mark before the ending line is printed.
            Running running(Node);
            if (Params.ClearStatsCounts == 1) ToskClearAdapterStatistics(Node);
            if (kind.BeforeCall != nullptr) VekMaskedDebugPrint(kEntryMask, "%s", kind.BeforeCall);
            if (Id == kLoopback) {
                // The caller's link settings decide the loopback mode; without them the node's
                // default does. ToskPreconfiguredTsoTest passes null and so runs in
                // DefaultLoopbackMode.
                const VEK_LOOPBACK_MODE mode = LinkSettings != nullptr
                                                   ? LinkSettings->LoopbackMode
                                                   : static_cast<VEK_LOOPBACK_MODE>(Node->DefaultLoopbackMode);
                status = Node->FunctionTable.ToskFuncTestLoopback(Node, &Params, LinkSettings, DataLength, Data,
                                                                  StopFlag, mode);
            } else {
                status = SlotAt(Node, kind.Slot)(Node, &Params, LinkSettings, DataLength, Data, StopFlag);
            }
            // Data that failed its compare fails a run the slot passed; a failure of the slot stays as it is.
            if (status == VEK_SUCCESS && Params.VerifyReceiveData == 1 && Node->DiagsStats.DataCompareErrors != 0) {
                status = _ToskMakeCode(TOSK_STATUS_PACKET_FAILED_VALIDATION);
            }
        }
    }
    // The transceiver row has no ending text, so that kind reports its result through the return
    // value alone.
    if (kind.End != nullptr) PrintEnd(kind.End, status);
    return status;
}

// The preconfigured loopbacks refuse a null node, a missing stop flag and one already set.
bool PreconfiguredRefused(TOSK_ADAPTER_NODE *Node, const UINT32 *StopFlag) {
    // The flag has to be tested here because the public loopback called later clears it, which
    // would lose a stop that was already requested. The null tests come first so that the flag can
    // be read.
    return Node == nullptr || StopFlag == nullptr || *StopFlag == 1;
}

// The family's own preconfigured loopback (slot 48) in Mode; 0xC5DA0003 when it leaves the test to the
// generic one.
VEK_STATUS FamilyPreconfigured(TOSK_ADAPTER_NODE *Node, UINT32 Mode, UINT32 *StopFlag) {
    // Mode is 0 from the MAC test and 1 from the PHY test.
    const TOSK_PRECONFIGURED_LOOPBACK_TEST slot = Node->FunctionTable.ToskFuncPreconfiguredLoopbackTest;
    // An empty slot answers like a slot that declines, so the callers need a single comparison to
    // fall back to the generic loopback.
    if (slot == nullptr) return VEK_NOT_IMPLEMENTED;
    return slot(Node, Mode, StopFlag);
}

}  // namespace

// ---- Recipes ------------------------------------------------------------------------------------------------------

void _ToskPreconfiguredLoopbackRecipe(TOSK_TXRX_PARAMETERS *Params) {
    if (Params == nullptr) return;
    // Fields not set below stay 0. The preconfigured loopbacks therefore use transmit and receive
    // queue 0, and with DontResetAdapter at 0 RunLoopback resets the adapter first.
    std::memset(Params, 0, sizeof(*Params));
    Params->PacketsToSend = 50000;
    Params->PacketSize = 1008;
    Params->MinRandomPacketSize = 100;
    Params->MaxRandomPacketSize = 1024;
    Params->PacketVerifyPercentage = 100;
    Params->PacketFormat = 0xFFFFFFFFFF020001ull;
    Params->HwStatErrorThreshold = 1;
    Params->ClearStatsCounts = TRUE;
    Params->StopOnDescWbError = TRUE;
    Params->ConfirmEveryTransmit = TRUE;
    Params->ContinueOnMissingPacket = TRUE;
    Params->GenerateRandomPacketData = TRUE;
    Params->GenerateRandomPayloadData = TRUE;
    Params->GenerateRandomPacketSize = TRUE;
    Params->StopOnHwStatError = TRUE;
    // RunLoopback reads this field too: with it set, a nonzero DataCompareErrors turns a run the
    // slot passed into a validation failure.
    Params->VerifyReceiveData = TRUE;
}

void _ToskTsoRecipe(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params) {
    if (Params == nullptr) return;
    // The base recipe zeroes the whole record, so it must run before the overrides below. Fields
    // not named here, such as PacketsToSend with 50000, keep its values.
    _ToskPreconfiguredLoopbackRecipe(Params);
    Params->MinRandomPacketSize = 64;
    // The upper size limit depends on the node; the fixed 1024 of the base recipe is replaced.
    Params->MaxRandomPacketSize = _ToskRecipeMaximum(Node, 64);
    Params->PacketVerifyPercentage = 0;
    Params->PacketFormat = 0xFFFFFFFFFF060001ull;
    Params->EnableOffloads = VEK_OFFLOAD_TSO;
    // ToskPreconfiguredTsoTest sets the offload mode and the descriptor type before it starts the
    // loopback. Without this flag RunLoopback would reset the adapter after those settings were
    // made.
    Params->DontResetAdapter = TRUE;
}

// ---- Transmit and receive -------------------------------------------------------------------------------------------

VEK_STATUS ToskTestTransmit(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT8 *Destination,
                            UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params) {
    VekMaskedDebugPrint(kTransmitMask, "Entering ToskTestTransmit\n");
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    ClearStop(StopFlag);
    // Checked before the slot lookup, so missing data is reported as an invalid parameter even on
    // a family without a transmit test.
    if (MissesCallerData(Params, Data, DataLength)) return VEK_INVALID_PARAMETER;
    const TOSK_TEST_TRANSMIT slot = Node->FunctionTable.ToskFuncTestTransmit;
    if (slot == nullptr) return NotImplemented();
    VekMaskedDebugPrint(kTransmitMask, "Setting queues: TX Queue: %d, RX Queue: %d\n", Params.TxQueueNumber,
                        Params.RxQueueNumber);
    SetQueues(Node, Params);
    // The last argument is FALSE in the transmit and link tests and TRUE in the tests that also
    // receive.
    _ToskStartAdapterForTest(Node, &Params, LinkSettings, FALSE);
    // Created last, so the busy mark covers the slot call and not the adapter start. The
    // destructor runs after the slot has returned its status.
    Running running(Node);
    return slot(Node, &Params, LinkSettings, Destination, DataLength, Data, StopFlag);
}

// Unlike ToskTestTransmit, this selects no queues and does not start the adapter before it calls
// the slot. Data is a character string, which the generic blast test declares as a file path.
VEK_STATUS ToskTestBlastTransmit(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT8 *Destination,
                                 const CHAR *Data, UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params) {
    VekMaskedDebugPrint(kTransmitMask, "Entering ToskTestTransmit\n");
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    ClearStop(StopFlag);
    // The string comes without a length, so 1 stands in for it and only a null pointer can fail
    // the check.
    if (MissesCallerData(Params, Data, 1)) return VEK_INVALID_PARAMETER;
    const TOSK_TEST_BLAST_TRANSMIT slot = Node->FunctionTable.ToskFuncTestBlastTransmit;
    if (slot == nullptr) return NotImplemented();
    Running running(Node);
    return slot(Node, &Params, LinkSettings, Destination, Data, StopFlag);
}

// Prepares the adapter with its own reset instead of _ToskStartAdapterForTest and selects just the
// receive queue.
VEK_STATUS ToskTestReceive(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT16 Count, UINT8 *Data,
                           UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    ClearStop(StopFlag);
    const TOSK_TEST_RECEIVE slot = Node->FunctionTable.ToskFuncTestReceive;
    if (slot == nullptr) return NotImplemented();
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // With DontResetAdapter at 1 the link settings are not applied here either; they still reach
    // the slot as an argument. Null settings leave out the link reset alone.
    if (Params.DontResetAdapter != 1) {
        VekResetAdapter(handle);
        if (LinkSettings != nullptr) VekResetLink(handle, LinkSettings, nullptr);
    }
    VekSetCurrentRxQueue(handle, Params.RxQueueNumber);
    Running running(Node);
    return slot(Node, &Params, LinkSettings, Count, Data, StopFlag);
}

// Follows the order of the transmit test: queues first, then the adapter start with the caller's
// link settings, then the slot under the busy mark.
VEK_STATUS ToskTestTransmitAndReceive(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT8 *Destination,
                                      UINT16 Count, UINT8 *Data, UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params) {
    VekMaskedDebugPrint(kEntryMask, "Entering %s\n", "ToskTestTransmitAndReceive");
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    ClearStop(StopFlag);
    const TOSK_TEST_TRANSMIT_AND_RECEIVE slot = Node->FunctionTable.ToskFuncTestTransmitAndReceive;
    if (slot == nullptr) return NotImplemented();
    SetQueues(Node, Params);
    _ToskStartAdapterForTest(Node, &Params, LinkSettings, TRUE);
    Running running(Node);
    return slot(Node, &Params, LinkSettings, Destination, Count, Data, StopFlag);
}

// Does not clear the stop flag, so a flag the caller left at 1 reaches the slot as it is. The
// adapter is started without link settings.
VEK_STATUS ToskTestTransmitAndReceiveLockStep(TOSK_ADAPTER_NODE *Node, UINT8 *Destination, UINT16 Count, UINT8 *Data,
                                              UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    const TOSK_TEST_TRANSMIT_AND_RECEIVE_LOCK_STEP slot = Node->FunctionTable.ToskFuncTestTransmitAndReceiveLockStep;
    if (slot == nullptr) return NotImplemented();
    SetQueues(Node, Params);
    _ToskStartAdapterForTest(Node, &Params, nullptr, TRUE);
    Running running(Node);
    return slot(Node, &Params, Destination, Count, Data, StopFlag);
}

// Surrounds the lock-step slot with a link check and a retry loop. The stop flag is required here
// because the function itself reads it after each pass.
VEK_STATUS ToskTestTransmitAndReceiveLockStepWithLink(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings,
                                                      UINT8 *Destination, UINT16 Count, UINT8 *Data, UINT32 *StopFlag,
                                                      TOSK_TXRX_PARAMETERS Params) {
    if (Node == nullptr || StopFlag == nullptr) return VEK_INVALID_PARAMETER;
    *StopFlag = 0;
    const TOSK_TEST_TRANSMIT_AND_RECEIVE_LOCK_STEP slot = Node->FunctionTable.ToskFuncTestTransmitAndReceiveLockStep;
    if (slot == nullptr) return NotImplemented();
    _ToskStartAdapterForTest(Node, &Params, LinkSettings, TRUE);
    if (Params.ClearStatsCounts == 1) ToskClearAdapterStatistics(Node);
    // The pause lies between the adapter start and the first look at the link. It does not watch
    // the stop flag, so a stop request can wait up to 1.5 seconds at this point.
    VekDelayMilliseconds(1500);
    // Any answer but TRUE ends the test before the slot is called and before the node is marked
    // busy.
    if (_ToskPollForValidLinkState(Node, StopFlag, 0, Params.IgnoreLinkStatus) != TRUE) {
        return _ToskMakeCode(VEK_ADAPTER_HAS_NO_LINK);
    }
    // The retry compares for equality, so the slot must answer with this composed code. Any other
    // failure ends the loop at once.
    const VEK_STATUS missing = _ToskMakeCode(TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED);
    VEK_STATUS status;
    {
        Running running(Node);
        // Missing frames are retried while the caller asks to go on, until the stop flag ends the test.
        do {
            // If the slot answers "missing" twice and then succeeds, it is called three times with
            // ContinueOnMissingPacket at 1, and once with it at 0.
            status = slot(Node, &Params, Destination, Count, Data, StopFlag);
        } while (status == missing && Params.ContinueOnMissingPacket == 1 && *StopFlag != 1);
    }
    // A stop request outranks the last status: when the flag is 1 the test reports success, even
    // if the final pass was missing frames.
    return *StopFlag == 1 ? VEK_SUCCESS : status;
}

// Selects the queues but does not start the adapter before the slot. The slot gets no link
// settings and no caller data.
VEK_STATUS ToskTestTransmitAndReceiveIncPayload(TOSK_ADAPTER_NODE *Node, UINT8 *Destination, UINT32 *StopFlag,
                                                TOSK_TXRX_PARAMETERS Params) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    ClearStop(StopFlag);
    const TOSK_TEST_TRANSMIT_AND_RECEIVE_INC_PAYLOAD slot = Node->FunctionTable.ToskFuncTestTransmitAndReceiveIncPayload;
    if (slot == nullptr) return NotImplemented();
    SetQueues(Node, Params);
    Running running(Node);
    return slot(Node, &Params, Destination, StopFlag);
}

VEK_STATUS ToskTestForLink(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag) {
    VekMaskedDebugPrint(kProgressMask, "\nLink Test Beginning\n");
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    ClearStop(StopFlag);
    VEK_STATUS status = NotImplemented();
    const TOSK_TEST_FOR_LINK slot = Node->FunctionTable.ToskFuncTestForLink;
    if (slot != nullptr) {
        // Here the busy mark also covers the adapter start, unlike in the traffic tests.
        Running running(Node);
        // There is no caller's choice of link settings, so the node's defaults are used. The start
        // gets a null parameter record because this test has none.
        VEK_LINK_SETTINGS defaults;
        _ToskGetDefaultLinkSettings(Node, &defaults);
        _ToskStartAdapterForTest(Node, nullptr, &defaults, FALSE);
        status = slot(Node, StopFlag);
    }
    // Reached for an empty slot as well, so each beginning line is followed by an ending line
    // unless the node is null.
    PrintEnd("Link Test ending returning %08x - %s\n", status);
    return status;
}

VEK_STATUS ToskTestExternalLoopback(TOSK_ADAPTER_NODE *Node, void *TestArgument, CHAR *Report, UINT32 *StopFlag) {
    VekMaskedDebugPrint(kProgressMask, "\nExternal Loopback Test Beginning\n");
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // Gives the slot a valid flag when the caller passes none. Nobody outside can set this local
    // one, so the caller has no means to stop such a run.
    UINT32 local_stop = 0;
    UINT32 *stop = StopFlag != nullptr ? StopFlag : &local_stop;
    *stop = 0;
    VEK_STATUS status = NotImplemented();
    const TOSK_TEST_EXTERNAL_LOOPBACK slot = Node->FunctionTable.ToskFuncTestExternalLoopback;
    if (slot != nullptr) {
        Running running(Node);
        // Cleared on every run, as there is no parameter record with a ClearStatsCounts field to
        // ask.
        ToskClearAdapterStatistics(Node);
        status = slot(Node, TestArgument, Report, stop);
    }
    PrintEnd("External Loopback ending returning %08x - %s\n", status);
    return status;
}

// ---- Loopbacks ----------------------------------------------------------------------------------------------------------

VEK_STATUS ToskTestLoopback(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength, UINT8 *Data,
                            UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params) {
    return RunLoopback(kLoopback, Node, LinkSettings, DataLength, Data, StopFlag, Params);
}
VEK_STATUS ToskTestPhyLoopback(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength,
                               UINT8 *Data, UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params) {
    return RunLoopback(kPhy, Node, LinkSettings, DataLength, Data, StopFlag, Params);
}
VEK_STATUS ToskTestPcsPhyLoopback(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength,
                                  UINT8 *Data, UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params) {
    return RunLoopback(kPcsPhy, Node, LinkSettings, DataLength, Data, StopFlag, Params);
}
VEK_STATUS ToskTestMacLoopback(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength,
                               UINT8 *Data, UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params) {
    return RunLoopback(kMac, Node, LinkSettings, DataLength, Data, StopFlag, Params);
}
VEK_STATUS ToskTestSwitchLoopback(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength,
                                  UINT8 *Data, UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params) {
    return RunLoopback(kSwitch, Node, LinkSettings, DataLength, Data, StopFlag, Params);
}
VEK_STATUS ToskTestTcvrLoopback(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength,
                                UINT8 *Data, UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params) {
    return RunLoopback(kTcvr, Node, LinkSettings, DataLength, Data, StopFlag, Params);
}

// ---- Preconfigured loopbacks ------------------------------------------------------------------------------------------

VEK_STATUS ToskPreconfiguredMacLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag) {
    if (PreconfiguredRefused(Node, StopFlag)) return VEK_INVALID_PARAMETER;
    // Any answer other than VEK_NOT_IMPLEMENTED is final, a failure included; the generic loopback
    // does not run as a second try.
    const VEK_STATUS family = FamilyPreconfigured(Node, 0, StopFlag);
    if (family != VEK_NOT_IMPLEMENTED) return family;
    VekMaskedDebugPrint(kProgressMask, "Using generic preconfigured MAC loopback\n");
    TOSK_TXRX_PARAMETERS params;
    _ToskPreconfiguredLoopbackRecipe(&params);
    // The recipe does not ask for the caller's data, so null with length 0 goes along. Null link
    // settings leave the choice to the slot.
    return ToskTestMacLoopback(Node, nullptr, 0, nullptr, StopFlag, params);
}

VEK_STATUS ToskPreconfiguredPhyLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag) {
    if (PreconfiguredRefused(Node, StopFlag)) return VEK_INVALID_PARAMETER;
    const VEK_STATUS family = FamilyPreconfigured(Node, 1, StopFlag);
    if (family != VEK_NOT_IMPLEMENTED) return family;
    VekMaskedDebugPrint(kProgressMask, "Using generic preconfigured PHY loopback\n");
    TOSK_TXRX_PARAMETERS params;
    _ToskPreconfiguredLoopbackRecipe(&params);
    // Media other than copper loop back in the transceiver.
    if (VekGetMediaType(Node->AdapterHandle) != VEK_MEDIA_TYPE_COPPER) {
        return ToskTestTcvrLoopback(Node, nullptr, 0, nullptr, StopFlag, params);
    }
    return ToskTestPhyLoopback(Node, nullptr, 0, nullptr, StopFlag, params);
}

// Goes straight to the generic loopback; the family's slot 48 is not asked, and the same holds for
// the switch test.
VEK_STATUS ToskPreconfiguredPcsPhyLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag) {
    if (PreconfiguredRefused(Node, StopFlag)) return VEK_INVALID_PARAMETER;
    VekMaskedDebugPrint(kProgressMask, "Using generic preconfigured PHY PCS loopback\n");
    TOSK_TXRX_PARAMETERS params;
    _ToskPreconfiguredLoopbackRecipe(&params);
    return ToskTestPcsPhyLoopback(Node, nullptr, 0, nullptr, StopFlag, params);
}

VEK_STATUS ToskPreconfiguredSwitchLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag) {
    if (PreconfiguredRefused(Node, StopFlag)) return VEK_INVALID_PARAMETER;
    VekMaskedDebugPrint(kProgressMask, "Using generic preconfigured Switch loopback\n");
    TOSK_TXRX_PARAMETERS params;
    _ToskPreconfiguredLoopbackRecipe(&params);
    return ToskTestSwitchLoopback(Node, nullptr, 0, nullptr, StopFlag, params);
}

VEK_STATUS ToskPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag) {
    // Only the node is checked here; the chosen test checks the stop flag.
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    const UINT32 mode = Node->DefaultLoopbackMode;
    // Both modes lead to the PHY test, which then picks PHY or transceiver by the adapter's media
    // type and not by this mode.
    if (mode == VEK_LOOPBACK_MODE_PHY || mode == VEK_LOOPBACK_MODE_TRANSCEIVER) {
        return ToskPreconfiguredPhyLoopbackTest(Node, StopFlag);
    }
    if (mode == VEK_LOOPBACK_MODE_SWITCH) {
        VekMaskedDebugPrint(kProgressMask, "And here comes the Switch loopback test...\n");
        return ToskPreconfiguredSwitchLoopbackTest(Node, StopFlag);
    }
    // Needed as an output argument only; its value is not used.
    UINT32 index = 0;
    if (ToskIsTestSupported(Node, 5, &index) == TRUE) return ToskPreconfiguredMacLoopbackTest(Node, StopFlag);
    return NotImplemented();
}

VEK_STATUS ToskPreconfiguredTsoTest(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // The reset has to happen here, ahead of the offload and descriptor settings, because the
    // recipe tells RunLoopback not to do it.
    VekResetAdapter(handle);
    // Read after the reset, so the mode put back at the end is the one in force at this point.
    const VEK_OFFLOAD_CAPABILITIES saved = VekGetOffloadMode(handle);
    VekSetOffloadMode(handle, VEK_OFFLOAD_TSO);
    VekSetTxDescriptorType(handle, static_cast<VEK_DESCRIPTOR_TYPE>(kAdvancedDescriptors));
    TOSK_TXRX_PARAMETERS params;
    _ToskTsoRecipe(Node, &params);
    const VEK_STATUS status = ToskTestLoopback(Node, nullptr, 0, nullptr, StopFlag, params);
    // Runs whatever the loopback returned, so a failed test also leaves the saved offload mode
    // behind.
    VekSetOffloadMode(handle, saved);
    return status;
}

// ---- Multi-adapter and multi-queue tests --------------------------------------------------------------------------------

VEK_STATUS ToskTestMultipleAdapterTransmitAndReceive(TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                                                     UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag) {
    // Tested before Params, so an empty adapter list is reported even when the record is null too.
    if (Global_TxRxAdapterCount == 0) return _ToskMakeCode(TOSK_STATUS_TXRX_LIST_EMPTY);
    if (Params == nullptr) return VEK_INVALID_PARAMETER;
    // The record goes on by pointer, so the engine's changes show in the caller's record, such as
    // a PacketSize lowered to the engine's limit.
    return _ToskGenericTestMultipleAdapterTransmitAndReceive(Params, LinkSettings, DataLength, Data, StopFlag);
}

// Takes the record by value, so the engine works on a copy and the caller's record stays as it
// was.
VEK_STATUS ToskTestMultipleAdapterExternalLoopback(UINT32 SpeedMbps, UINT32 *StopFlag, TOSK_TXRX_PARAMETERS Params) {
    ClearStop(StopFlag);
    return _ToskLaunchMultipleAdapterExternalLoopback(&Params, SpeedMbps, StopFlag);
}

VEK_STATUS ToskMultiQueueReceive(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    // The stop flag is required but not cleared, so the caller must set it to 0 before the call.
    if (Node == nullptr || Node->RxQueueArray == nullptr || StopFlag == nullptr) return VEK_INVALID_PARAMETER;
    bool enabled = false;
    // One enabled queue is enough to go on; with none, the test is refused before the link or the
    // statistics are touched.
    for (UINT32 queue = 0; queue < Node->RxQueueCount; ++queue) {
        if (Node->RxQueueArray[queue].Enabled == 1) enabled = true;
    }
    if (!enabled) {
        VekMaskedDebugPrint(kProgressMask, "ToskMultiQueueReceive exiting. No queues enabled\n");
        return VEK_INVALID_PARAMETER;
    }
    if (LinkSettings != nullptr) VekResetLink(Node->AdapterHandle, LinkSettings, nullptr);
    ToskClearAdapterStatistics(Node);
    return _ToskGenericMultiQueueReceive(Node, StopFlag);
}
