// For the VPD object tests: every NVM word write that reaches the test module through the operations table,
// with injected failures, and the field records both editions take.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vekadapter.h"
#include "vekcodes.h"
#include "vpdimage.h"

namespace vpdtest {

struct WriteHook {
    std::vector<UINT32> Words;
    size_t FailFrom = SIZE_MAX;   // writes FailFrom to FailFrom + FailCount - 1 fail and leave the word
    size_t FailCount = 0;
    size_t CorruptAt = SIZE_MAX;  // this write stores a value with one bit flipped and reports success
    decltype(VEK_NDI_FUNCTION_TABLE::VekFuncWriteEeprom16) Module = nullptr;
};
inline WriteHook g_hook;

inline VEK_STATUS HookedWrite(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 Value) {
    const size_t Index = g_hook.Words.size();
    g_hook.Words.push_back(Word);
    if (Index >= g_hook.FailFrom && Index - g_hook.FailFrom < g_hook.FailCount) {
        return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    }
    return g_hook.Module(Handle, Word, Index == g_hook.CorruptAt ? static_cast<UINT16>(Value ^ 0x0100) : Value);
}

// A field record of either edition.
template <typename FIELD>
FIELD MakeField(VPD_FIELD_TYPE Type, const char *Key, const std::string &Data) {
    FIELD F{};
    F.Type = Type;
    F.Key[0] = Key[0];
    F.Key[1] = Key[1];
    F.Length = static_cast<UINT16>(Data.size());
    std::memcpy(F.Data, Data.data(), std::min(Data.size(), sizeof F.Data));
    return F;
}

}  // namespace vpdtest
