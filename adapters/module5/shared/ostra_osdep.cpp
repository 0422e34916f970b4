// The OS glue of the 40 Gb shared code.
#include "ostra_osdep.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ostra_type.h"
#include "vekmemory.h"
#include "vekndi.h"

namespace {
// A virtual function's record points back at its VF handle, whose memory and registers are its PF's.
VEK_ADAPTER_HANDLE Adapter(const ostra_hw *hw) {
    // For a VF `hw->back` is a VF adapter and for the others the handle itself, so `mac.type` must
    // be right before the first register or DMA call. A wrong type would cast `back` to the wrong
    // thing.
    if (hw->mac.type == OSTRA_MAC_VF) return static_cast<const VEK_VF_ADAPTER *>(hw->back)->PfHandle;
    return static_cast<VEK_ADAPTER_HANDLE>(hw->back);
}
}  // namespace

void ostra_init_spinlock_xj(ostra_spinlock *) {}
void ostra_acquire_spinlock_xj(ostra_spinlock *) {}
void ostra_release_spinlock_xj(ostra_spinlock *) {}
void ostra_destroy_spinlock_xj(ostra_spinlock *) {}

void *ostra_memset_xj(void *ptr, INT32 value, UINT32 num, UINT32 type) {
    if (ptr == nullptr) return nullptr;
    switch (type) {
        case OSTRA_NONDMA_MEM: return std::memset(ptr, value, num);
        case OSTRA_DMA_MEM: return VekKMemset(ptr, static_cast<UINT32>(value), num);
        // An unknown type touches no memory, so a null result tells the caller that nothing was
        // filled.
        default: return nullptr;
    }
}

void *ostra_memcpy_xj(void *dest, void *src, UINT32 num, UINT32 type) {
    if (dest == nullptr || src == nullptr) return nullptr;
    switch (type) {
        case OSTRA_NONDMA_MEM: return std::memcpy(dest, src, num);
        case OSTRA_NONDMA_TO_DMA: return VekUtoKMemcpy(dest, src, num);
        case OSTRA_DMA_TO_DMA: return VekKtoKMemcpy(dest, src, num);
        case OSTRA_DMA_TO_NONDMA: return VekKtoUMemcpy(dest, src, num);
        default: return nullptr;
    }
}

INT32 ostra_allocate_virt_mem(ostra_hw *hw, ostra_virt_mem *mem, UINT32 size) {
    // `hw->back` is not used for host memory, but a record without an adapter is refused here just
    // as in the DMA routines.
    if (size == 0 || hw == nullptr || hw->back == nullptr || mem == nullptr) return OSTRA_ERR_PARAM;
    mem->va = _VekAllocateMemory(size, __FILE__, __LINE__);
    if (mem->va == nullptr) return OSTRA_ERR_NO_MEMORY;
    mem->size = size;
    return OSTRA_SUCCESS;
}

INT32 ostra_free_virt_mem(ostra_hw *hw, ostra_virt_mem *mem) {
    if (mem == nullptr || hw == nullptr || hw->back == nullptr) return OSTRA_ERR_PARAM;
    _VekFreeMemory(mem->va, __FILE__, __LINE__);
    mem->va = nullptr;
    mem->size = 0;
    return OSTRA_SUCCESS;
}

INT32 ostra_allocate_dma_mem(ostra_hw *hw, ostra_dma_mem *mem, ostra_memory_type, UINT64 size, UINT32 alignment) {
    if (size == 0 || hw == nullptr || hw->back == nullptr || mem == nullptr) return OSTRA_ERR_PARAM;
    // The core's allocator takes a 32-bit size: a larger request would be cut to its low bits.
    if (size > 0xFFFFFFFFull) return OSTRA_ERR_PARAM;
    VEK_PHYSICAL_ADDRESS physical = 0;
    void *memory = _VekAllocateDeviceDmaMemory(Adapter(hw), static_cast<UINT32>(size), alignment, &physical, __FILE__,
                                               __LINE__);
    // Bus address and size go into `mem` only after success: a failed call leaves the caller's
    // record as it was.
    if (memory == nullptr) return OSTRA_ERR_NO_MEMORY;
    mem->va = memory;
    mem->pa = physical;
    mem->size = size;
    return OSTRA_SUCCESS;
}

INT32 ostra_free_dma_mem(ostra_hw *hw, ostra_dma_mem *mem) {
    if (mem == nullptr || hw == nullptr || hw->back == nullptr) return OSTRA_ERR_PARAM;
    // The adapter is worked out anew from `hw`, so `hw->back` and `mac.type` must still be those
    // of the allocation.
    _VekFreeDeviceDmaMemory(Adapter(hw), mem->va, __FILE__, __LINE__);
    // The cleared record no longer points at the released memory.
    mem->va = nullptr;
    mem->pa = 0;
    mem->size = 0;
    return OSTRA_SUCCESS;
}

void ostra_debug(ostra_hw *, UINT32, const CHAR *format, ...) {
    CHAR line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The finished text goes through "%s", so a percent sign in it is not taken for a second
    // format.
    VekMaskedDebugPrint(0x40, "%s", line);
}

UINT32 ostra_rd32(ostra_hw *hw, UINT32 reg) { return _VekReadMacReg(Adapter(hw), reg); }

// The status of the write is dropped. A caller that must know whether a value arrived reads the
// register back, as the register test does.
void ostra_wr32(ostra_hw *hw, UINT32 reg, UINT32 value) { (void)VekWriteMacRegister32(Adapter(hw), reg, value); }
