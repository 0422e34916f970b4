// The OS glue of the 100 Gb shared code: empty locks (one thread), DMA memory through the core, memory fills
// and copies with a direction, register access, delays and the debug line.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lumo_type.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"

namespace {
// Every call into the core needs this handle, so `back` must be set before registers are used.
VEK_ADAPTER_HANDLE Adapter(const lumo_hw *hw) { return static_cast<VEK_ADAPTER_HANDLE>(hw->back); }
}  // namespace

// The four lock calls give no mutual exclusion; using a queue from a second thread would need real
// bodies here.
void lumo_init_lock_xj(lumo_lock *) {}
void lumo_acquire_lock_xj(lumo_lock *) {}
void lumo_release_lock_xj(lumo_lock *) {}
void lumo_destroy_lock_xj(lumo_lock *) {}

void *lumo_alloc_dma_mem_xj(lumo_hw *hw, lumo_dma_mem *mem, UINT64 size) {
    // The core's allocator takes 32 bits: a larger request is refused, not cut.
    if (size == 0 || size > 0xFFFFFFFFull || hw == nullptr || hw->back == nullptr || mem == nullptr) return nullptr;
    VEK_PHYSICAL_ADDRESS physical = 0;
    void *memory = _VekAllocateDeviceDmaMemory(Adapter(hw), static_cast<UINT32>(size), 4096, &physical, __FILE__,
                                               __LINE__);
    if (memory == nullptr) return nullptr;
    // The record is filled only on success; a failed allocation leaves *mem as it was.
    mem->va = memory;
    mem->pa = physical;
    mem->size = size;
    return memory;
}

// Clearing the record makes a second free of it harmless. Without an adapter nothing is freed and
// the record keeps its values.
void lumo_free_dma_mem_xj(lumo_hw *hw, lumo_dma_mem *mem) {
    if (mem == nullptr || hw == nullptr || hw->back == nullptr) return;
    if (mem->va != nullptr) _VekFreeDeviceDmaMemory(Adapter(hw), mem->va, __FILE__, __LINE__);
    mem->va = nullptr;
    mem->pa = 0;
    mem->size = 0;
}

void *lumo_alloc_host_xj(UINT32 bytes) {
    void *memory = _VekAllocateMemory(bytes, __FILE__, __LINE__);
    if (memory != nullptr) std::memset(memory, 0, bytes);
    return memory;
}

void lumo_free_host_xj(void *ptr) {
    if (ptr != nullptr) _VekFreeMemory(ptr, __FILE__, __LINE__);
}

// Only two of the four directions are handled; with another type the memory stays unchanged.
void lumo_memset_xj(void *ptr, INT32 value, UINT32 n, UINT32 type) {
    if (ptr == nullptr) return;
    if (type == LUMO_NONDMA_MEM) std::memset(ptr, value, n);
    else if (type == LUMO_NONDMA_TO_DMA) VekKMemset(ptr, static_cast<UINT32>(value), n);
}

// The direction picks the core's copy routine. A null pointer or an unknown direction copies
// nothing and reports nothing.
void lumo_memcpy_xj(void *dst, const void *src, UINT32 n, UINT32 type) {
    if (dst == nullptr || src == nullptr) return;
    switch (type) {
        case LUMO_NONDMA_MEM: std::memcpy(dst, src, n); return;
        case LUMO_NONDMA_TO_DMA: VekUtoKMemcpy(dst, src, n); return;
        case LUMO_DMA_TO_DMA: VekKtoKMemcpy(dst, src, n); return;
        case LUMO_DMA_TO_NONDMA: VekKtoUMemcpy(dst, src, n); return;
        default: return;
    }
}

void lumo_debug(lumo_hw *, UINT32, const CHAR *format, ...) {
    CHAR line[512];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 511 characters and still terminated.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The finished line goes in as an argument, not as the format, so a percent sign in it is not
    // interpreted again.
    VekMaskedDebugPrint(0x40, "%s", line);
}

UINT32 lumo_rd32(lumo_hw *hw, UINT32 reg) { return _VekReadMacReg(Adapter(hw), reg); }
// The core's result is dropped; a caller that must know whether a write took effect has to read
// the register back.
void lumo_wr32(lumo_hw *hw, UINT32 reg, UINT32 value) { (void)VekWriteMacRegister32(Adapter(hw), reg, value); }
void lumo_msec_delay(UINT32 ms) { VekDelayMilliseconds(ms); }
