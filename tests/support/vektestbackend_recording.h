// A diagnostics back end that records: every test slot (but 64 and the family link poll, 83) stores its call
// with its arguments and the node's CurrentTestStatus at the time, and answers what the test set for it. The
// public wrappers are checked against it without any family behind them.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <vector>

#include "tosk.h"
#include "toskengine.h"
#include "veklink.h"

namespace vektest {

struct RecordedCall {
    UINT32 Slot = 0;
    UINT32 TestStatus = 0;      // the node's CurrentTestStatus during the call
    std::vector<UINT64> Args;   // the arguments after the node, as numbers (pointers by address)
    // Copies of what the first record and link-settings arguments held at the call (a wrapper's own records
    // are gone when it returns).
    bool HasParams = false;
    TOSK_TXRX_PARAMETERS Params{};
    bool HasLinkSettings = false;
    VEK_LINK_SETTINGS LinkSettings{};
};

inline constexpr UINT32 kRecordingSlots = TOSK_FIRST_SLOT + TOSK_SLOT_COUNT;

struct RecordingBackEnd {
    std::vector<RecordedCall> Calls;                   // in call order
    std::array<UINT64, kRecordingSlots> Answers{};     // what each slot answers (0 unless set)
    std::array<std::deque<UINT64>, kRecordingSlots> Queued;  // answers taken first, one per call
    // Run at the call, after it was recorded and before the answer is chosen.
    std::array<std::function<void(TOSK_ADAPTER_NODE *, const RecordedCall &)>, kRecordingSlots> Hooks;

    std::vector<RecordedCall> Of(UINT32 Slot) const;
    size_t Count(UINT32 Slot) const;
};

// The one recording back end of the process; ResetRecording clears calls, answers and hooks.
RecordingBackEnd &Recording();
void ResetRecording();
// Stores the recorders in every slot of the node's table but 64 and 83 (left empty: the generic link poll).
void FillRecordingBackEnd(TOSK_ADAPTER_NODE *Node);
// Empties one slot of the node's table.
void ClearSlot(TOSK_ADAPTER_NODE *Node, UINT32 Slot);

}  // namespace vektest
