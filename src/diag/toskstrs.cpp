// Texts of the diagnostics library: its status codes and the names of the test-table slots.
#include <iterator>

#include "tosk.h"

// Expands the two .def lists into lookup tables and searches them. The code list is expanded
// twice: as the table read at run time, and as bare codes whose count and uniqueness the compiler
// checks.
const TOSK_CODE_ENTRY Global_ToskStatusCodes[TOSK_CODE_COUNT] = {
#define TOSK_CODE(name, severity, number, text) {severity, number, name, text},
#include "toskcodes.def"
#undef TOSK_CODE
};

namespace {

constexpr VEK_STATUS kCodes[] = {
#define TOSK_CODE(name, severity, number, text) name,
#include "toskcodes.def"
#undef TOSK_CODE
};
static_assert(std::size(kCodes) == TOSK_CODE_COUNT, "the diagnostics library has 68 codes");

constexpr bool CodesAreUnique() {
    for (size_t i = 0; i < std::size(kCodes); ++i) {
        for (size_t j = i + 1; j < std::size(kCodes); ++j) {
            if (kCodes[i] == kCodes[j]) return false;
        }
    }
    return true;
}
static_assert(CodesAreUnique());

constexpr const CHAR *kSlotNames[TOSK_SLOT_COUNT] = {
#define TOSK_SLOT(index, member, type, result, params, caller) #member,
#define TOSK_SLOT_UNUSED(index) nullptr,
#include "toskfunctions.def"
};

}  // namespace

// Codes are unique, so the first match is the only one. An unlisted code comes back unchanged,
// with no text attached.
VEK_STATUS _ToskMakeCode(VEK_STATUS Code) {
    for (const TOSK_CODE_ENTRY &entry : Global_ToskStatusCodes) {
        if (entry.Code == Code) return VekMakeCode(entry.Severity, VEK_COMPONENT_TOSK, entry.Number, entry.Text);
    }
    return Code;
}

const CHAR *_ToskGetSlotName(UINT32 Slot) {
    // The index is relative to the first slot. An unused slot holds null, so null means out of
    // range or unused.
    if (Slot < TOSK_FIRST_SLOT || Slot >= TOSK_FIRST_SLOT + TOSK_SLOT_COUNT) return nullptr;
    return kSlotNames[Slot - TOSK_FIRST_SLOT];
}
