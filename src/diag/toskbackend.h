// The frame every diagnostics back end follows: the entry point that claims a device and hands the node to the
// family's filler, the test table written as rows of data (slot, function, condition on the family's record of
// adapter facts), the list of rows whose functions are not part of this build, and the supported-test list of
// slot 80 written as steps of data.
#pragma once

#include <cstddef>
#include <cstring>

#include "tosk.h"

// ---- The entry point ----------------------------------------------------------------------------------------------

typedef BOOLEAN (*TOSK_CLAIM_TEST)(VEK_DEVICE_LOCATION *Location);
typedef VEK_STATUS (*TOSK_FILLER)(TOSK_ADAPTER_NODE *Node);

// Asks the module's claim test on the location; exactly TRUE (1) hands the node to the filler and returns the
// filler's status unchanged. Any other answer, or a family without a filler (whose claim test is then not
// asked), gives 0xC5DA201F with the node untouched.
VEK_STATUS _ToskRunBackEndEntry(VEK_DEVICE_LOCATION *Location, TOSK_ADAPTER_NODE *Node, TOSK_CLAIM_TEST Claim,
                                TOSK_FILLER Filler);

// ---- The test table as rows -------------------------------------------------------------------------------------

// A slot's function with its type erased; a row can only be written with a function of exactly the slot's type.
typedef void (*TOSK_ANY_FUNCTION)();
template <typename Slot>
TOSK_ANY_FUNCTION _ToskEraseSlotFunction(Slot Function) {
    return reinterpret_cast<TOSK_ANY_FUNCTION>(Function);
}

// One row: when Condition holds on the facts, the slot takes the row's function (a later row replaces an
// earlier one). A row without a name empties the slot; a pending row names a function that is not part of this
// build, so the slot it wins stays empty and its wrapper answers "Not Implemented".
template <typename Facts>
struct TOSK_SLOT_ROW {
    bool (*Condition)(const Facts &);
    UINT16 Slot;  // 2 to 107
    TOSK_ANY_FUNCTION Function;
    const CHAR *Name;
    BOOLEAN Pending;
};

// What the rows chose for one slot: nothing (Name null), a stored function, or a pending one.
typedef struct _TOSK_SLOT_CHOICE {
    TOSK_ANY_FUNCTION Function;
    const CHAR *Name;
    BOOLEAN Pending;
} TOSK_SLOT_CHOICE;

// A row whose function is not part of this build: the slot's number and member name, the function's name.
typedef struct _TOSK_PENDING_SLOT {
    UINT32 Slot;
    const CHAR *Member;
    const CHAR *Function;
} TOSK_PENDING_SLOT;

#define TOSK_SLOT_INDEX(member) \
    static_cast<UINT16>(offsetof(TOSK_FUNCTION_TABLE, member) / sizeof(void *) + TOSK_FIRST_SLOT)
#define TOSK_STORE(when, member, function)                                                          \
    {when, TOSK_SLOT_INDEX(member), _ToskEraseSlotFunction<decltype(TOSK_FUNCTION_TABLE::member)>(function), \
     #function, FALSE}
#define TOSK_PENDING(when, member, name) {when, TOSK_SLOT_INDEX(member), nullptr, name, TRUE}
#define TOSK_EMPTY(when, member) {when, TOSK_SLOT_INDEX(member), nullptr, nullptr, FALSE}

// Applies the rows in order to a cleared choice per slot (index slot - 2).
template <typename Facts, size_t N>
void _ToskChooseSlots(const TOSK_SLOT_ROW<Facts> (&Rows)[N], const Facts &Given, TOSK_SLOT_CHOICE *Choices) {
    std::memset(static_cast<void *>(Choices), 0, TOSK_SLOT_COUNT * sizeof(TOSK_SLOT_CHOICE));
    for (const TOSK_SLOT_ROW<Facts> &row : Rows) {
        if (!row.Condition(Given)) continue;
        Choices[row.Slot - TOSK_FIRST_SLOT] = {row.Function, row.Name, row.Pending};
    }
}

// Writes the whole table from the choices: every slot without a stored function is null.
void _ToskStoreSlotChoices(const TOSK_SLOT_CHOICE *Choices, TOSK_FUNCTION_TABLE *Table);

// Writes the node's table from the rows that hold on the facts.
template <typename Facts, size_t N>
void _ToskFillTableFromRows(const TOSK_SLOT_ROW<Facts> (&Rows)[N], const Facts &Given, TOSK_ADAPTER_NODE *Node) {
    TOSK_SLOT_CHOICE choices[TOSK_SLOT_COUNT];
    _ToskChooseSlots(Rows, Given, choices);
    _ToskStoreSlotChoices(choices, &Node->FunctionTable);
}

// Fills Pending (room for N rows) with the pending rows in table order; returns their number.
template <typename Facts, size_t N>
UINT32 _ToskCollectPendingSlots(const TOSK_SLOT_ROW<Facts> (&Rows)[N], TOSK_PENDING_SLOT (&Pending)[N]) {
    UINT32 count = 0;
    for (const TOSK_SLOT_ROW<Facts> &row : Rows) {
        if (row.Pending) Pending[count++] = {row.Slot, _ToskGetSlotName(row.Slot), row.Name};
    }
    return count;
}

// The pending rows of one family's table, collected once; Count (when given) gets their number.
template <typename Facts, size_t N>
const TOSK_PENDING_SLOT *_ToskPendingSlotsOf(const TOSK_SLOT_ROW<Facts> (&Rows)[N], UINT32 *Count) {
    static TOSK_PENDING_SLOT pending[N];
    static const UINT32 count = _ToskCollectPendingSlots(Rows, pending);
    if (Count != nullptr) *Count = count;
    return pending;
}

// ---- The supported-test list of slot 80 -------------------------------------------------------------------------

// One step: when Condition holds, Ids (up to the first 0) are appended in order; a step that ends the list
// stops it after its ids.
inline constexpr UINT32 TOSK_MAX_STEP_IDS = 10;
template <typename Facts>
struct TOSK_LIST_STEP {
    bool (*Condition)(const Facts &);
    UINT8 Ids[TOSK_MAX_STEP_IDS];
    BOOLEAN EndsList;
};

// The list protocol: an id is written only while its index is below the capacity, but every id counts.
typedef struct _TOSK_TEST_LIST {
    UINT32 *Ids;
    UINT32 Capacity;
    UINT32 Count;
} TOSK_TEST_LIST;

inline void _ToskAppendTestId(TOSK_TEST_LIST *List, UINT32 Id) {
    if (List->Ids != nullptr && List->Count < List->Capacity) List->Ids[List->Count] = Id;
    ++List->Count;
}

template <typename Facts, size_t N>
void _ToskRunListSteps(const TOSK_LIST_STEP<Facts> (&Steps)[N], const Facts &Given, TOSK_TEST_LIST *List) {
    for (const TOSK_LIST_STEP<Facts> &step : Steps) {
        if (!step.Condition(Given)) continue;
        for (UINT8 id : step.Ids) {
            if (id == 0) break;
            _ToskAppendTestId(List, id);
        }
        if (step.EndsList) return;
    }
}

// Opens the list on the caller's count and array: a null array counts as capacity 0.
inline TOSK_TEST_LIST _ToskOpenTestList(const UINT32 *Count, UINT32 *TestIds) {
    return {TestIds, TestIds != nullptr ? *Count : 0, 0};
}

// Closes it: Count = the number of ids the device supports; 0xC5DA0002 when that exceeds the capacity given.
VEK_STATUS _ToskCloseTestList(const TOSK_TEST_LIST *List, UINT32 *Count);
