// The protocol engine's statistics block: the counters of one function read from their registers and
// accumulated in host memory across wraps, and the flow-control register set-up.
#include <iterator>

#include "rimo.h"
#include "rimo_internal.h"

namespace {

// Keeps 64-bit running totals of one function's hardware counters, and separately programs a fixed
// set of registers. rimo_hw_stat_init picks the PF or VF base of a counter from the two tables,
// adds the function's share of the offset and stores a first reading, so it has to run before a
// counter is read. A later read adds the difference from last_read_hw_stats to hw_stats and then
// moves that baseline up to the new reading. rimo_set_fc shares none of this state and needs just
// the device's register access.
struct CounterBase {
    UINT32 pf;
    UINT32 vf;
};
// The 64-bit macro expands to nothing here, so the 32-bit entries close up in list order and entry
// i belongs to enumerator i of rimo_hw_stat_index_32b.
constexpr CounterBase kCounters32[] = {
#define RIMO_COUNTER_32(name, pf, vf) {pf, vf},
#define RIMO_COUNTER_64(name, pf, vf)
#include "rimo_counters.def"
#undef RIMO_COUNTER_32
#undef RIMO_COUNTER_64
};
constexpr CounterBase kCounters64[] = {
#define RIMO_COUNTER_32(name, pf, vf)
#define RIMO_COUNTER_64(name, pf, vf) {pf, vf},
#include "rimo_counters.def"
#undef RIMO_COUNTER_32
#undef RIMO_COUNTER_64
};
static_assert(std::size(kCounters32) == RIMO_HW_STAT_INDEX_MAX_32 && std::size(kCounters64) == RIMO_HW_STAT_INDEX_MAX_64);

// Counters are read through the adapter's register calls: the mapping is absent when the adapter was opened
// for configuration-space register access. A counter without a register (offset 0) reads 0.
UINT64 Read32(rimo_hw *hw, UINT32 offset) { return offset == 0 ? 0 : rimo_rd32(hw, offset & ~3u); }
UINT64 Read64(rimo_hw *hw, UINT32 offset) {
    if (offset == 0) return 0;
    const UINT32 at = offset & ~7u;
    const UINT64 low = rimo_rd32(hw, at);
    return low | static_cast<UINT64>(rimo_rd32(hw, at + 4)) << 32;
}

}  // namespace

rimo_status_code rimo_device_init_pestat(rimo_dev_pestat *pestat) {
    pestat->signature = RIMO_SC_DEV_SIGNATURE;
    pestat->ops = &iw_device_pestat_ops_table;
    return RIMO_SUCCESS;
}

void rimo_hw_stat_init(rimo_dev_pestat *pestat, UINT8 fcn_idx, rimo_hw *hw, BOOLEAN is_pf) {
    pestat->hw = hw;
    rimo_dev_hw_stat_offsets &offsets = pestat->hw_stat_offsets;
    for (UINT32 i = 0; i < RIMO_HW_STAT_INDEX_MAX_32; ++i) {
        const UINT32 base = is_pf ? kCounters32[i].pf : kCounters32[i].vf;
        // The registers of neighbouring functions lie 4 bytes apart, so function 3 adds 12. A base
        // of 0 has to stay 0, or the absent register would turn into offset 12 and be read.
        offsets.stat_offset_32[i] = base == 0 ? 0 : base + 4u * fcn_idx;
    }
    for (UINT32 i = 0; i < RIMO_HW_STAT_INDEX_MAX_64; ++i) {
        const UINT32 base = is_pf ? kCounters64[i].pf : kCounters64[i].vf;
        offsets.stat_offset_64[i] = base == 0 ? 0 : base + 8u * fcn_idx;
    }
    for (UINT32 i = 0; i < RIMO_HW_STAT_INDEX_MAX_64; ++i)
        pestat->last_read_hw_stats.stat_value_64[i] = Read64(hw, offsets.stat_offset_64[i]);
    for (UINT32 i = 0; i < RIMO_HW_STAT_INDEX_MAX_32; ++i)
        pestat->last_read_hw_stats.stat_value_32[i] = Read32(hw, offsets.stat_offset_32[i]);
}

// A wrapped counter adds what it counted up to the wrap as well as what it counted since.
void rimo_hw_stat_read_32(rimo_dev_pestat *pestat, rimo_hw_stat_index_32b index, UINT64 *value) {
    const UINT64 now = Read32(pestat->hw, pestat->hw_stat_offsets.stat_offset_32[index]);
    UINT64 &last = pestat->last_read_hw_stats.stat_value_32[index];
    // The cast takes the difference modulo 2^32: with last 0xFFFFFFF0 and now 0x10 it adds 0x20.
    // That covers one wrap between two reads, so reads must come often enough.
    pestat->hw_stats.stat_value_32[index] += static_cast<UINT32>(now - last);
    last = now;
    *value = pestat->hw_stats.stat_value_32[index];
}

void rimo_hw_stat_read_64(rimo_dev_pestat *pestat, rimo_hw_stat_index_64b index, UINT64 *value) {
    const UINT64 now = Read64(pestat->hw, pestat->hw_stat_offsets.stat_offset_64[index]);
    UINT64 &last = pestat->last_read_hw_stats.stat_value_64[index];
    pestat->hw_stats.stat_value_64[index] += now - last;
    last = now;
    *value = pestat->hw_stats.stat_value_64[index];
}

void rimo_hw_stat_read_all(rimo_dev_pestat *pestat, rimo_dev_hw_stats *stats) {
    for (UINT32 i = 0; i < RIMO_HW_STAT_INDEX_MAX_32; ++i)
        rimo_hw_stat_read_32(pestat, static_cast<rimo_hw_stat_index_32b>(i), &stats->stat_value_32[i]);
    for (UINT32 i = 0; i < RIMO_HW_STAT_INDEX_MAX_64; ++i)
        rimo_hw_stat_read_64(pestat, static_cast<rimo_hw_stat_index_64b>(i), &stats->stat_value_64[i]);
}

void rimo_hw_stat_refresh_all(rimo_dev_pestat *pestat) {
    // The copy is dropped because the call is made for its side effect: totals and baselines move
    // forward.
    rimo_dev_hw_stats discarded{};
    rimo_hw_stat_read_all(pestat, &discarded);
}

void rimo_set_fc(rimo_sc_dev *dev) {
    struct Change {
        UINT32 reg;
        UINT32 clear;
        UINT32 set;
    };
    static constexpr Change kChanges[] = {
        {0x1E4640, 0, 0x8},          {0x1E2400, 0xFFE, 0xA},      {0x1E4580, 0xFFFF, 0xFFFF},
        {0x1E4600, 0xFFFF, 0x7FFF},  {0xAC580, 0xFFFFF, 0x800},   {0xAC480, 0xFFFFF, 0x800},
        {0xAC830, 0xFFFFF, 0x800},   {0xAC6A0, 0xFFFFF, 0x200},   {0xAC5A0, 0xFFFFF, 0x200},
        {0xAC834, 0xFFFFF, 0x200},   {0x1C0980, 0xFF, 0xFF},
    };
    for (const Change &change : kChanges) {
        const UINT32 value = rimo_rd32(dev->hw, change.reg);
        // Bits outside clear and set keep their value: for 0x1E2400, bits 11 to 1 become 0xA and
        // bit 0 survives.
        rimo_wr32(dev->hw, change.reg, (value & ~change.clear) | change.set);
    }
}
