// The recording back end: one recorder per slot, made from the slot list of the test table.
#include "vektestbackend_recording.h"

#include <cstring>
#include <type_traits>

namespace vektest {
namespace {

// Records one argument as a number; a signed value is sign-extended, so -1 in an INT32 becomes
// 0xFFFFFFFFFFFFFFFF. The copy is chosen by exact type at compile time, so a pointer to a const
// record is kept by address only.
template <typename T>
void Record(RecordedCall &Call, T Value) {
    if constexpr (std::is_pointer_v<T>) {
        Call.Args.push_back(static_cast<UINT64>(reinterpret_cast<uintptr_t>(Value)));
        if constexpr (std::is_same_v<T, TOSK_TXRX_PARAMETERS *>) {
            if (Value != nullptr && !Call.HasParams) {
                Call.Params = *Value;
                Call.HasParams = true;
            }
        } else if constexpr (std::is_same_v<T, VEK_LINK_SETTINGS *>) {
            if (Value != nullptr && !Call.HasLinkSettings) {
                Call.LinkSettings = *Value;
                Call.HasLinkSettings = true;
            }
        }
    } else {
        Call.Args.push_back(static_cast<UINT64>(Value));
    }
}

template <UINT32 Index, typename Fn>
struct Recorder;

// Splits the node off the slot's signature, so Args[0] is the first argument after it, and Call
// fits the table member without a cast.
template <UINT32 Index, typename R, typename... A>
struct Recorder<Index, R (*)(TOSK_ADAPTER_NODE *, A...)> {
    static R Call(TOSK_ADAPTER_NODE *Node, A... Arguments) {
        RecordedCall call;
        call.Slot = Index;
        call.TestStatus = Node != nullptr ? Node->CurrentTestStatus : 0;
        (Record(call, Arguments), ...);
        RecordingBackEnd &recording = Recording();
        recording.Calls.push_back(call);
        // The hook gets the local record, not the stored one: a hook that calls another slot may
        // make Calls reallocate.
        if (recording.Hooks[Index]) recording.Hooks[Index](Node, call);
        // Read after the hook, so a hook can still set the answer to its own call. With Answers at
        // 5 and 1, 2 queued, four calls answer 1, 2, 5, 5.
        UINT64 answer = recording.Answers[Index];
        if (!recording.Queued[Index].empty()) {
            answer = recording.Queued[Index].front();
            recording.Queued[Index].pop_front();
        }
        return static_cast<R>(answer);
    }
};

}  // namespace

std::vector<RecordedCall> RecordingBackEnd::Of(UINT32 Slot) const {
    std::vector<RecordedCall> calls;
    for (const RecordedCall &call : Calls) {
        if (call.Slot == Slot) calls.push_back(call);
    }
    return calls;
}

size_t RecordingBackEnd::Count(UINT32 Slot) const { return Of(Slot).size(); }

RecordingBackEnd &Recording() {
    static RecordingBackEnd recording;
    return recording;
}

// Assigns into the same object, so references taken from Recording() earlier stay valid; queued
// answers go too.
void ResetRecording() { Recording() = RecordingBackEnd{}; }

void FillRecordingBackEnd(TOSK_ADAPTER_NODE *Node) {
#define TOSK_SLOT(index, member, type, result, params, caller) \
    Node->FunctionTable.member = &Recorder<index, type>::Call;
#include "toskfunctions.def"
    // Must follow the list, or a recorder stored from it would stay in this slot.
    Node->FunctionTable.ToskFuncPollForValidLinkState = nullptr;
}

void ClearSlot(TOSK_ADAPTER_NODE *Node, UINT32 Slot) {
    if (Slot < TOSK_FIRST_SLOT || Slot >= kRecordingSlots) return;
    // Treats the table as bare pointers in slot order: with 8-byte pointers, slot TOSK_FIRST_SLOT
    // + 3 is bytes 24 to 31.
    std::memset(reinterpret_cast<UINT8 *>(&Node->FunctionTable) + (Slot - TOSK_FIRST_SLOT) * sizeof(void *), 0,
                sizeof(void *));
}

}  // namespace vektest
