// The test slot that each id of the dispatcher reaches through its public function, for the dispatcher's tests on
// the recording back end and on the families' own tables.
#pragma once

#include "tosk.h"
#include "tosktests.h"

namespace dispatchmap {

// The test slot each id reaches (0: none, the id answers 0xC5DA0003).
inline constexpr UINT32 kSlotOfId[TOSK_HIGHEST_TEST_ID + 1] = {
    0,   36, 26, 24, 25, 48, 48, 0,  81, 0,  0,  27, 0,  82, 41, 42, 46, 48, 49, 18,  // 0-19
    51,  57, 52, 54, 58, 55, 56, 61, 62, 63, 68, 72, 85, 70, 66, 65, 65, 73, 67, 87,  // 20-39
    71,  86, 59, 60, 88, 89, 69, 84, 98, 101, 102, 103, 103, 103, 103, 75, 22, 90, 91, 92,  // 40-59
    93,  104, 99, 105, 76, 20, 53, 0,                                                 // 60-67
};

}  // namespace dispatchmap
