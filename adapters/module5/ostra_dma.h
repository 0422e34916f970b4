// Device DMA memory of module 5's engine code: zeroed blocks the device reaches, and their release.
#pragma once

#include "vekidentity.h"
#include "vekmemory.h"

namespace ostradma {

// Zeroed DMA memory of the device, cleared once more as the engine's memory is; its physical address in
// `physical`; null when there is none.
inline void *Dma(VEK_ADAPTER_HANDLE Handle, UINT32 size, UINT32 alignment, UINT64 &physical) {
    VEK_PHYSICAL_ADDRESS pa = 0;
    void *va = _VekAllocateDeviceDmaMemory(Handle, size, alignment, &pa, __FILE__, __LINE__);
    if (va != nullptr) {
        VekKMemset(va, 0, size);
        physical = pa;
    }
    return va;
}

// Gives a block back (none: nothing) and forgets it.
template <typename T>
void FreeDma(VEK_ADAPTER_HANDLE Handle, T *&va) {
    if (va != nullptr) _VekFreeDeviceDmaMemory(Handle, static_cast<void *>(va), __FILE__, __LINE__);
    va = nullptr;
}

}  // namespace ostradma
