// What the test-only module's files share to read and write frames: big-endian fields by pointer or at an offset
// of a frame, and the module and offload set of an adapter.
#pragma once

#include <cstddef>
#include <vector>

#include "vektestmodule.h"

namespace vektest {

inline TestModule &M(VEK_ADAPTER_HANDLE Handle) { return ModuleOf(Handle); }
inline UINT32 OffloadSet(VEK_ADAPTER_HANDLE Handle) {
    return static_cast<UINT32>(Handle->OffloadInfo.EnabledOffload);
}

inline UINT32 Be16(const UINT8 *p) { return static_cast<UINT32>(p[0]) << 8 | p[1]; }
inline UINT32 Be32(const UINT8 *p) { return Be16(p) << 16 | Be16(p + 2); }
inline void PutBe16(UINT8 *p, UINT32 v) {
    p[0] = static_cast<UINT8>(v >> 8);
    p[1] = static_cast<UINT8>(v);
}
inline void PutBe32(UINT8 *p, UINT32 v) {
    PutBe16(p, v >> 16);
    PutBe16(p + 2, v);
}
inline UINT32 Be16(const std::vector<UINT8> &B, size_t At) { return Be16(B.data() + At); }
inline UINT32 Be32(const std::vector<UINT8> &B, size_t At) { return Be32(B.data() + At); }
inline void PutBe16(std::vector<UINT8> &B, size_t At, UINT32 V) { PutBe16(B.data() + At, V); }
inline void PutBe32(std::vector<UINT8> &B, size_t At, UINT32 V) { PutBe32(B.data() + At, V); }

}  // namespace vektest
