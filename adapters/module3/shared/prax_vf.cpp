// What a virtual function of the 10 Gb family needs of the shared code: the translation of its register
// offsets into its physical function's window.
#include <array>

#include "prax_api.h"

namespace {

// A register of the VF's own map and where its physical function shows it: base + step x VF index.
struct PraxVfRegister {
    u32 vf_offset;
    u32 pf_base;
    u32 step;
};

constexpr std::array<PraxVfRegister, 21> PRAX_VF_REGISTERS = {{
    {0x0000, 0x0300, 4},  {0x0008, 0x0008, 0},  {0x0010, 0x42A4, 0},  {0x0048, 0x0048, 0},
    {0x0100, 0x0B00, 4},  {0x0104, 0x0C00, 4},  {0x0108, 0x0D00, 4},  {0x010C, 0x0E00, 4},
    {0x0110, 0x0F00, 4},  {0x0114, 0x4D00, 4},  {0x0140, 0x4E00, 4},  {0x02FC, 0x4C00, 4},
    {0x0300, 0xEA00, 4},  {0x101C, 0x101C, 0x40}, {0x1020, 0x1020, 0x40}, {0x1024, 0xD020, 0x40},
    {0x1034, 0xD01C, 0x40}, {0x201C, 0x8300, 4},  {0x2020, 0x8400, 8},  {0x2024, 0x8404, 8},
    {0x3190, 0x3190, 0},
}};

// The message memory: all 16 words are the VF's own (words 4-15 left untranslated would reach PF registers
// 0x210-0x23C).
constexpr u32 PRAX_VF_MBMEM = 0x200, PRAX_PF_MBMEM = 0x13000, PRAX_MBMEM_STRIDE = 0x40, PRAX_MBMEM_WORDS = 16;

constexpr u32 PRAX_VF_QUEUES = 4, PRAX_VF_QUEUE_STRIDE = 0x40;
constexpr std::array<u32, 8> PRAX_VF_RX_QUEUE_REGISTERS = {0x0, 0x4, 0x8, 0xC, 0x10, 0x14, 0x18, 0x28};
constexpr std::array<u32, 9> PRAX_VF_TX_QUEUE_REGISTERS = {0x0, 0x4, 0x8, 0xC, 0x10, 0x18, 0x28, 0x38, 0x3C};

constexpr bool prax_vf_queue_register(u32 offset, u32 base, const u32 *first, const u32 *last, u32 &queue,
                                      u32 &reg) {
    if (offset < base || offset >= base + PRAX_VF_QUEUES * PRAX_VF_QUEUE_STRIDE) return false;
    queue = (offset - base) / PRAX_VF_QUEUE_STRIDE;
    reg = (offset - base) % PRAX_VF_QUEUE_STRIDE;
    for (const u32 *r = first; r != last; ++r)
        if (*r == reg) return true;
    return false;
}

}  // namespace

u32 prax_virt_get_mac_register_offset(u32 offset, u32 vf) {
    for (const PraxVfRegister &r : PRAX_VF_REGISTERS)
        if (r.vf_offset == offset) return r.pf_base + r.step * vf;
    if (offset >= PRAX_VF_MBMEM && offset < PRAX_VF_MBMEM + 4 * PRAX_MBMEM_WORDS && offset % 4 == 0)
        return PRAX_PF_MBMEM + PRAX_MBMEM_STRIDE * vf + (offset - PRAX_VF_MBMEM);
    u32 queue = 0, reg = 0;
    if (prax_vf_queue_register(offset, 0x1000, PRAX_VF_RX_QUEUE_REGISTERS.begin(), PRAX_VF_RX_QUEUE_REGISTERS.end(),
                               queue, reg)) {
        const u32 pf_queue = PRAX_VF_QUEUES * vf + queue;
        return (pf_queue < 64 ? 0x1000u : 0xC000u) + PRAX_VF_QUEUE_STRIDE * pf_queue + reg;
    }
    if (prax_vf_queue_register(offset, 0x2000, PRAX_VF_TX_QUEUE_REGISTERS.begin(), PRAX_VF_TX_QUEUE_REGISTERS.end(),
                               queue, reg))
        return 0x6000 + PRAX_VF_QUEUE_STRIDE * (PRAX_VF_QUEUES * vf + queue) + reg;
    return offset;
}
