// The OS glue of the 40 Gb shared code: its only way out of itself. Spin locks (empty: one thread), memory
// fills and copies with a direction, host and DMA memory records on the adapter kept in `hw->back`, register
// access through the core's MAC register calls, delays and a formatted debug line.
#pragma once

#include "vekadapter.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekos.h"
#include "vektypes.h"

struct ostra_hw;

// Host memory.
struct ostra_virt_mem {
    void *va;
    UINT32 size;
};

// Device DMA memory: the host's view and the bus address.
struct ostra_dma_mem {
    void *va;
    UINT64 pa;
    UINT64 size;
};

struct ostra_spinlock {
    VEK_SPIN_LOCK spinlock;
};

// Purpose tag of a DMA allocation (not used by the allocator).
enum ostra_memory_type : UINT32 {
    ostra_mem_arq_buf = 0,
    ostra_mem_asq_buf = 1,
    ostra_mem_atq_buf = 2,
    ostra_mem_arq_ring = 3,
    ostra_mem_atq_ring = 4,
    ostra_mem_pd = 5,
    ostra_mem_bp = 6,
    ostra_mem_bp_jumbo = 7,
    ostra_mem_reserved = 8,
};

// Directions of ostra_memcpy_xj and ostra_memset_xj.
inline constexpr UINT32 OSTRA_NONDMA_MEM = 0;   // plain host memory
inline constexpr UINT32 OSTRA_NONDMA_TO_DMA = 1;  // host to DMA memory (fill: DMA memory)
inline constexpr UINT32 OSTRA_DMA_TO_DMA = 2;
inline constexpr UINT32 OSTRA_DMA_TO_NONDMA = 3;
inline constexpr UINT32 OSTRA_DMA_MEM = 1;

// The system runs one thread: the shared code's lock calls only mark its critical sections.
void ostra_init_spinlock_xj(ostra_spinlock *sp);
void ostra_acquire_spinlock_xj(ostra_spinlock *sp);
void ostra_release_spinlock_xj(ostra_spinlock *sp);
void ostra_destroy_spinlock_xj(ostra_spinlock *sp);

void *ostra_memset_xj(void *ptr, INT32 value, UINT32 num, UINT32 type);
void *ostra_memcpy_xj(void *dest, void *src, UINT32 num, UINT32 type);

INT32 ostra_allocate_virt_mem(ostra_hw *hw, ostra_virt_mem *mem, UINT32 size);
INT32 ostra_free_virt_mem(ostra_hw *hw, ostra_virt_mem *mem);
// Sizes above 32 bits are refused with OSTRA_ERR_PARAM: the core's allocator takes 32 bits.
INT32 ostra_allocate_dma_mem(ostra_hw *hw, ostra_dma_mem *mem, ostra_memory_type type, UINT64 size,
                             UINT32 alignment);
INT32 ostra_free_dma_mem(ostra_hw *hw, ostra_dma_mem *mem);

// A formatted line (at most 511 characters) printed at debug topic 0x40; `mask` is not consulted.
void ostra_debug(ostra_hw *hw, UINT32 mask, const CHAR *format, ...) __attribute__((format(printf, 3, 4)));

// ---- Registers, delays, debug topics -------------------------------------------------------------------

UINT32 ostra_rd32(ostra_hw *hw, UINT32 reg);
void ostra_wr32(ostra_hw *hw, UINT32 reg, UINT32 value);
#define rd32(hw, reg) ostra_rd32((hw), (reg))
#define wr32(hw, reg, value) ostra_wr32((hw), (reg), (value))

inline void ostra_usec_delay(UINT32 us) { VekDelayMicroseconds(us); }
inline void ostra_msec_delay(UINT32 ms) { VekDelayMilliseconds(ms); }

// Debug topics of the shared code's lines (the mask argument of ostra_debug).
inline constexpr UINT32 OSTRA_DEBUG_INIT = 0x00000002;
inline constexpr UINT32 OSTRA_DEBUG_LINK = 0x00000010;
inline constexpr UINT32 OSTRA_DEBUG_NVM = 0x00000080;
inline constexpr UINT32 OSTRA_DEBUG_AQ_MESSAGE = 0x01000000;
inline constexpr UINT32 OSTRA_DEBUG_AQ_DESCRIPTOR = 0x02000000;
inline constexpr UINT32 OSTRA_DEBUG_AQ_DESC_BUFFER = 0x04000000;
inline constexpr UINT32 OSTRA_DEBUG_AQ_COMMAND = 0x06000000;
inline constexpr UINT32 OSTRA_DEBUG_ALL = 0xFFFFFFFF;

#define ostra_debug_func(name) VekMaskedDebugPrint(0x10000, "Entering %s\n", name)
