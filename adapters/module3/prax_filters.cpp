// Adapter module 3: what the receiver accepts (promiscuous modes, bad packets, VLAN filtering, receive-address
// entries and their pools), transmit queue arbitration, and the traffic counters and adapter statistics.
#include <cstring>
#include <initializer_list>

#include "module3.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekos.h"

namespace {

// 0x5818 holds the pool arrangement on the later generations. The first generation switches its
// pools through 0x581C and 0x2F00 instead, so the two sets are never written on the same adapter.
constexpr VEK_REGISTER kFctrl = 0x5080, kVlnctrl = 0x5088, kVfta = 0xA000, kMrqc = 0x5818, kPoolControlG1 = 0x581C,
                       kRxctrlExt = 0x2F00, kVtCtl = 0x51B0, kVfre = 0x51E0, kVfte = 0x51E4;
constexpr UINT32 kFctrlSbp = 0x2, kFctrlMpe = 0x100, kFctrlUpe = 0x200, kFctrlBam = 0x400;
// kVlanFilter and kQueueStrip share the value 0x40000000 but belong to different registers: the
// first goes into 0x5088, the second into each receive queue's control register.
constexpr UINT32 kVlanFilter = 0x40000000, kVlanStripG1 = 0x80000000, kVlanBit29 = 0x20000000, kQueueStrip = 0x40000000;
constexpr UINT32 kVftaWords = 128;
// The receive queues' arrangement in bits 3:0 of 0x5818; the pools' own are 8 (pools alone) and 0xA and 0xB (pools
// with RSS within each).
constexpr UINT32 kMrqcArrangement = 0xF;
// Looks at bits 3:0 alone, so 0xF000B counts as a pool arrangement and 0xF0001 does not. The
// disable path relies on this to leave arrangements without pools as they are.
bool IsPoolArrangement(UINT32 Mrqc) {
    const UINT32 arrangement = Mrqc & kMrqcArrangement;
    return arrangement == 0x8 || arrangement == 0xA || arrangement == 0xB;
}

// The upper base still takes the full queue number, not the number less 64: queue 63 is at 0x1FE8
// and queue 64 at 0xC028 + 0x1000 = 0xD028. Ral and PacketSplitType index their second range the
// same way.
VEK_REGISTER RxQueueControl(UINT32 Queue) { return (Queue < 64 ? 0x1028 : 0xC028) + 0x40 * Queue; }
VEK_REGISTER Ral(UINT32 Entry) { return Entry < 16 ? 0x5400 + 8 * Entry : 0xA200 + 8 * Entry; }
VEK_REGISTER PoolSelectLow(UINT32 Entry) { return 0xA600 + 8 * Entry; }
VEK_REGISTER PacketSplitType(UINT32 Pool) { return Pool <= 15 ? 0x5480 + 4 * Pool : 0xEA00 + 4 * Pool; }

bool IsG1(const VEK_ADAPTER_STRUCTURE *Adapter) { return Adapter->VekMacType == VEK_PRAX_MAC_M401; }
// The read's status is dropped and value starts at 0, so a failed read that stores nothing counts
// as 0. A counter then gains nothing, but a read-modify-write would put back 0 for the bits it
// meant to keep.
UINT32 Reg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
void SetReg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) { (void)VekWriteMacRegister32(Handle, Offset, Value); }
UINT32 RarEntries(VEK_ADAPTER_HANDLE Handle) { return _VekPraxShared(Handle)->mac.num_rar_entries; }

// Pool geometry by generation.
struct PoolGeometry {
    // From and To are both inclusive and compared as numbers, so a row depends on the order of the
    // VEK_MAC_TYPE values.
    VEK_MAC_TYPE From, To;
    UINT32 Pools, QueuesPerPool;
    BOOLEAN Contiguous;
};
constexpr PoolGeometry kPoolGeometry[] = {
    {VEK_PRAX_MAC_M401, VEK_PRAX_MAC_M401, 16, 8, FALSE},
    {VEK_PRAX_MAC_M402, VEK_PRAX_MAC_M404EM_A, 64, 2, TRUE},
};
// Types outside the table get one pool of one queue. The count must not be 0, because pool
// assignment takes entry % pools.
constexpr PoolGeometry kOtherPools{0, 0, 1, 1, TRUE};
const PoolGeometry &PoolsOf(VEK_MAC_TYPE Type) {
    for (const PoolGeometry &row : kPoolGeometry) {
        if (Type >= row.From && Type <= row.To) return row;
    }
    return kOtherPools;
}

}  // namespace

// ---- Accept filters ----------------------------------------------------------------------------------------------

VEK_STATUS _VekPraxSetPromiscuousMode(VEK_ADAPTER_HANDLE Handle, VEK_PROMISCUOUS_MODE Mode) {
    // All three accept bits are cleared first, so Mode is the complete new setting: 5 sets 0x400
    // and 0x200 and turns 0x100 off, and 0 turns all three off. The bad-packet bit in the same
    // register is kept.
    UINT32 fctrl = Reg(Handle, kFctrl) & ~(kFctrlMpe | kFctrlUpe | kFctrlBam);
    if (Mode & 4) fctrl |= kFctrlBam;
    if (Mode & 2) fctrl |= kFctrlMpe;
    if (Mode & 1) fctrl |= kFctrlUpe;
    SetReg(Handle, kFctrl, fctrl);
    return VEK_SUCCESS;
}

// Changes bit 1 alone, which leaves the accept bits of _VekPraxSetPromiscuousMode as they were.
VEK_STATUS _VekPraxSetStoreBadPacket(VEK_ADAPTER_HANDLE Handle, BOOLEAN Store) {
    const UINT32 fctrl = Reg(Handle, kFctrl);
    SetReg(Handle, kFctrl, Store ? fctrl | kFctrlSbp : fctrl & ~kFctrlSbp);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxSetupVlanFiltering(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    const bool g1 = IsG1(Handle);
    UINT32 vlnctrl = Reg(Handle, kVlnctrl);
    if (Enable) {
        // The low half is emptied before 0x8100, the 802.1Q tag type, goes in; otherwise bits of
        // an earlier type would mix with it. Disabling leaves this half unchanged.
        vlnctrl = ((vlnctrl | kVlanFilter) & ~kVlanBit29 & 0xFFFF0000) | 0x8100;
        if (g1) vlnctrl |= kVlanStripG1;
    } else {
        vlnctrl &= ~(kVlanBit29 | kVlanFilter | (g1 ? kVlanStripG1 : 0));
    }
    SetReg(Handle, kVlnctrl, vlnctrl);
    // The first generation has a single strip bit in 0x5088, set above. The later ones have one in
    // each queue's control register, so the queues counted by VekGetRxQueueCount at this moment
    // are the ones changed.
    if (!g1) {
        const UINT32 queues = VekGetRxQueueCount(Handle);
        for (UINT32 q = 0; q < queues; ++q) {
            const UINT32 control = Reg(Handle, RxQueueControl(q));
            SetReg(Handle, RxQueueControl(q), Enable ? control | kQueueStrip : control & ~kQueueStrip);
        }
    }
    if (Enable) {
        // Sets all 128 words, 4096 ids, so the two exceptions below must be written after this
        // loop or it would overwrite them.
        for (UINT32 n = 0; n < kVftaWords; ++n) SetReg(Handle, kVfta + 4 * n, 0xFFFFFFFF);
        SetReg(Handle, kVfta + 4, 0);                // ids 32-63 off
        SetReg(Handle, kVfta + 0x1FC, 0xAAAAAAAA);  // of ids 4064-4095 only the odd ones on
    } else {
        (void)prax_clear_vfta(_VekPraxShared(Handle));
    }
    return VEK_SUCCESS;
}

BOOLEAN _VekPraxIsVlanIdEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 VlanId) {
    // Ids above 4095 have no bit: reading one would report another id's.
    if (VlanId > 4095) return FALSE;
    // Shifting by 3 and masking with 0x1FC gives the byte offset of the id's 32-bit word, and the
    // low five bits give the bit within it. Id 100 gives offset 12, the fourth word, and bit 4: 3
    // * 32 + 4 = 100.
    return (Reg(Handle, kVfta + ((VlanId >> 3) & 0x1FC)) >> (VlanId & 31)) & 1 ? TRUE : FALSE;
}

// ---- Receive-address entries and pools --------------------------------------------------------------------------

VEK_STATUS _VekPraxGetRarEntry(VEK_ADAPTER_HANDLE Handle, UINT32 Entry, UINT8 *Mac, UINT64 *Pools, BOOLEAN *Valid) {
    if (Entry >= RarEntries(Handle)) return VEK_INVALID_PARAMETER;
    const UINT32 low = Reg(Handle, Ral(Entry)), high = Reg(Handle, Ral(Entry) + 4);
    if (Mac != nullptr) {
        // The address is stored lowest byte first: low 0x33221100 and high 0x80005544 give
        // 00-11-22-33-44-55, with bit 31 of high marking the entry valid.
        for (UINT32 i = 0; i < 4; ++i) Mac[i] = static_cast<UINT8>(low >> (8 * i));
        Mac[4] = static_cast<UINT8>(high);
        Mac[5] = static_cast<UINT8>(high >> 8);
    }
    if (Valid != nullptr) *Valid = (high & 0x80000000) != 0 ? TRUE : FALSE;
    // The meaning of Pools depends on the generation: a pool number from bits 21:18 on the first,
    // a 64-bit mask with a bit per pool on the later ones. Pool 3 reads as 3 on the former and as
    // 0x8 on the latter.
    if (Pools != nullptr) {
        *Pools = IsG1(Handle) ? (high >> 18) & 0xF
                              : UINT64{Reg(Handle, PoolSelectLow(Entry) + 4)} << 32 | Reg(Handle, PoolSelectLow(Entry));
    }
    return VEK_SUCCESS;
}

// Mac comes before Entry here, while _VekPraxSetMacAddress takes the index first. Any nonzero
// status from prax_set_rar is reported as an invalid parameter.
VEK_STATUS _VekPraxSetRarEntry(VEK_ADAPTER_HANDLE Handle, UINT8 *Mac, UINT32 Entry) {
    const s32 status = prax_set_rar(_VekPraxShared(Handle), Entry, Mac, 0, 0x80000000);
    return status == 0 ? VEK_SUCCESS : VEK_INVALID_PARAMETER;
}

VEK_STATUS _VekPraxSetMacAddress(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT8 *Mac) {
    // Range and null are checked here, before a call whose status is dropped.
    if (Index >= RarEntries(Handle) || Mac == nullptr) return VEK_INVALID_PARAMETER;
    (void)prax_set_rar(_VekPraxShared(Handle), Index, Mac, 0, TRUE);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxGetNoOfVmdqPoolsSupported(VEK_ADAPTER_HANDLE Handle, UINT32 *Pools, UINT32 *QueuesPerPool,
                                             BOOLEAN *Contiguous) {
    const PoolGeometry &geometry = PoolsOf(Handle->VekMacType);
    if (Pools != nullptr) *Pools = geometry.Pools;
    if (QueuesPerPool != nullptr) *QueuesPerPool = geometry.QueuesPerPool;
    if (Contiguous != nullptr) *Contiguous = geometry.Contiguous;
    return VEK_SUCCESS;
}

// Enabling picks the pool arrangement, then spreads the receive-address entries over the pools,
// and last writes the per-pool RSS setting where one applies. Disabling only undoes the
// arrangement and the enables: the entries keep their pool selections.
VEK_STATUS _VekPraxSetHwMacAddressPacketClassification(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    const bool g1 = IsG1(Handle);
    const VEK_RSS_INFO &rss = Handle->RssInfo;
    const bool rss_pools = rss.VmdqEnabled == TRUE && rss.NoOfRssQueuesPerPool != 0;
    if (!Enable) {
        if (g1) {
            SetReg(Handle, kPoolControlG1, Reg(Handle, kPoolControlG1) & ~1u);
            SetReg(Handle, kRxctrlExt, Reg(Handle, kRxctrlExt) & ~0x20u);
        } else {
            // The pools' arrangement goes whole: clearing bit 3 alone would leave 0xA or 0xB as an arrangement of
            // traffic classes.
            const UINT32 mrqc = Reg(Handle, kMrqc);
            if (IsPoolArrangement(mrqc)) SetReg(Handle, kMrqc, mrqc & ~kMrqcArrangement);
            for (VEK_REGISTER reg : {kVtCtl, kVfre, kVfte}) SetReg(Handle, reg, 0);
        }
        return VEK_SUCCESS;
    }
    if (g1) {
        SetReg(Handle, kPoolControlG1, (Reg(Handle, kPoolControlG1) & ~3u) | 1);
        SetReg(Handle, kRxctrlExt, Reg(Handle, kRxctrlExt) | 0x20);
    } else {
        UINT32 mode = 0x8;
        // Four RSS queues per pool select 0xA and two select 0xB; any other count falls back to
        // 0x8, pools alone.
        if (rss_pools) mode = rss.NoOfRssQueuesPerPool == 4 ? 0xA : rss.NoOfRssQueuesPerPool == 2 ? 0xB : 0x8;
        SetReg(Handle, kMrqc, (Reg(Handle, kMrqc) & ~kMrqcArrangement) | mode);
        SetReg(Handle, kVtCtl, 1);
        SetReg(Handle, kVfre, 0xFFFFFFFF);
        SetReg(Handle, kVfte, 0xFFFFFFFF);
    }
    const UINT32 pools = PoolsOf(Handle->VekMacType).Pools;
    for (UINT32 entry = 0; entry < RarEntries(Handle); ++entry) {
        // Entries go round the pools in turn: with 16 pools entry 17 gets pool 1, with 64 pools
        // entry 70 gets pool 6.
        const UINT32 pool = entry % pools;
        if (g1) {
            // The pool number is ORed into bits 21:18 of the high register, which also holds the
            // last two address bytes and the valid bit, so those survive.
            SetReg(Handle, Ral(entry) + 4, Reg(Handle, Ral(entry) + 4) | pool << 18);
        } else {
            // Both halves of the 64-bit mask are written, which replaces any earlier selection.
            // Pool 40 gives 0 in the low half and bit 8 in the high one.
            SetReg(Handle, PoolSelectLow(entry), pool < 32 ? 1u << pool : 0);
            SetReg(Handle, PoolSelectLow(entry) + 4, pool < 32 ? 0 : 1u << (pool - 32));
        }
    }
    if (!g1 && rss_pools) {
        for (UINT32 pool = 0; pool < pools; ++pool)
            SetReg(Handle, PacketSplitType(pool), (rss.NoOfRssQueuesPerPool & 7) << 29);
    }
    return VEK_SUCCESS;
}

// ---- Transmit queue arbitration ------------------------------------------------------------------------------------

namespace {

// Clears bit 0 of the arbiter register given by the caller, writing only if it is set. With eight
// transmit FIFOs configured, 0xCD00 is also zeroed whole, not just bit 5, when that bit is found
// set.
VEK_STATUS RoundRobin(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Arbiter) {
    const UINT32 control = Reg(Handle, Arbiter);
    if (control & 1) SetReg(Handle, Arbiter, control & ~1u);
    if (_VekPraxInterface(Handle)->TxFifoCfg == PRAX_TX_8_FIFO && (Reg(Handle, 0xCD00) & 0x20)) SetReg(Handle, 0xCD00, 0);
    return VEK_SUCCESS;
}

}  // namespace

VEK_STATUS _VekPraxm402EnableRoundRobinTxQueue(VEK_ADAPTER_HANDLE Handle) { return RoundRobin(Handle, 0x4900); }
VEK_STATUS _VekPraxm401EnableRoundRobinTxQueue(VEK_ADAPTER_HANDLE Handle) { return RoundRobin(Handle, 0x7F40); }

// ---- Counters and statistics ---------------------------------------------------------------------------------------

UINT32 _VekPraxGetHwStatFailures(VEK_ADAPTER_HANDLE Handle) {
    // The reading is added to a running 64-bit total, so it is treated as the count since the last
    // read. The caller gets the total's low 32 bits: 0x100000005 comes back as 5.
    prax_hw_stats &stats = _VekPraxInterface(Handle)->HwStats.Named;
    stats.crcerrs += Reg(Handle, 0x4000);
    return static_cast<UINT32>(stats.crcerrs);
}

VEK_STATUS _VekPraxUpdateTxRxStatistics(VEK_ADAPTER_HANDLE Handle, BOOLEAN Transmit, BOOLEAN Receive) {
    prax_hw_stats &stats = _VekPraxInterface(Handle)->HwStats.Named;
    if (Transmit) stats.tpt += Reg(Handle, 0x40D4);
    if (Receive) stats.tpr += Reg(Handle, 0x40D0);
    return VEK_SUCCESS;
}

namespace {

// One counter of the statistics: where it is in prax_hw_stats, its register, how many of them (a run), the
// step between the registers of a run, and whether it is a pair (low register first, one 64-bit value).
struct StatRow {
    // Counter is a byte offset, which AddAll turns into an index of 64-bit counters. Step is 0 in
    // rows with a single register, where it is never multiplied by more than 0.
    size_t Counter;
    VEK_REGISTER Register;
    UINT32 Count, Step;
    bool Pair;
};
#define PRAX_STAT(member, reg) {offsetof(prax_hw_stats, member), reg, 1, 0, false}
// A run needs its members to lie next to each other in prax_hw_stats, in register order, since
// AddAll just steps to the next counter.
#define PRAX_STAT_RUN(member, reg, count, step) {offsetof(prax_hw_stats, member), reg, count, step, false}
// Pairs stay at one per row: AddAll reads the high half at Register + 4 whatever the position in a
// run.
#define PRAX_STAT_PAIR(member, reg) {offsetof(prax_hw_stats, member), reg, 1, 0, true}
// Expands exactly as PRAX_STAT does; the name only marks rows whose high register is added as
// read, without a shift.
#define PRAX_STAT_HIGH(member, reg) {offsetof(prax_hw_stats, member), reg, 1, 0, false}

// The second generation and later.
constexpr StatRow kStats[] = {
    PRAX_STAT(illerrc, 0x4004), PRAX_STAT(errbc, 0x4008), PRAX_STAT(mspdc, 0x4010),
    PRAX_STAT(mlfc, 0x4034), PRAX_STAT(mrfc, 0x4038), PRAX_STAT(rlec, 0x4040),
    PRAX_STAT(lxontxc, 0x3F60), PRAX_STAT(lxonrxc, 0x41A4), PRAX_STAT(lxofftxc, 0x3F68), PRAX_STAT(lxoffrxc, 0x41A8),
    PRAX_STAT_RUN(prc64, 0x405C, 10, 4),  // prc64 ... prc1522, gprc, bprc, mprc, gptc
    PRAX_STAT_PAIR(gorc, 0x4088), PRAX_STAT_PAIR(gotc, 0x4090), PRAX_STAT_PAIR(tor, 0x40C0),
    PRAX_STAT_RUN(ruc, 0x40A4, 6, 4),  // ruc, rfc, roc, rjc, mngprc, mngpdc
    PRAX_STAT(mngptc, 0xCF90),
    PRAX_STAT_RUN(ptc64, 0x40D8, 8, 4),  // ptc64 ... ptc1522, mptc, bptc
    PRAX_STAT(xec, 0x4120),
    PRAX_STAT_RUN(rnbc, 0x3FC0, 8, 4), PRAX_STAT_RUN(mpc, 0x3FA0, 8, 4), PRAX_STAT_RUN(pxontxc, 0x3F00, 8, 4),
    PRAX_STAT_RUN(pxonrxc, 0x4140, 8, 4), PRAX_STAT_RUN(pxofftxc, 0x3F20, 8, 4), PRAX_STAT_RUN(pxoffrxc, 0x4160, 8, 4),
    PRAX_STAT_RUN(qprc, 0x1030, 16, 64), PRAX_STAT_RUN(qbrc, 0x1034, 16, 64), PRAX_STAT_RUN(qptc, 0x6030, 16, 64),
    PRAX_STAT_RUN(qbtc, 0x8700, 16, 8),
};
// The first generation: the counters it keeps elsewhere or as high registers alone; gprc, mprc and mpc are
// read by hand (their subtractions).
constexpr StatRow kStatsG1[] = {
    PRAX_STAT(illerrc, 0x4004), PRAX_STAT(errbc, 0x4008), PRAX_STAT(mspdc, 0x4010),
    PRAX_STAT(mlfc, 0x4034), PRAX_STAT(mrfc, 0x4038), PRAX_STAT(rlec, 0x4040),
    PRAX_STAT(lxontxc, 0x3F60), PRAX_STAT(lxonrxc, 0xCF60), PRAX_STAT(lxofftxc, 0x3F68), PRAX_STAT(lxoffrxc, 0xCF68),
    PRAX_STAT_RUN(prc64, 0x405C, 6, 4), PRAX_STAT(gptc, 0x4080),
    PRAX_STAT_HIGH(gorc, 0x408C), PRAX_STAT_HIGH(gotc, 0x4094), PRAX_STAT_HIGH(tor, 0x40C4),
    PRAX_STAT_RUN(ruc, 0x40A4, 6, 4), PRAX_STAT(mngptc, 0xCF90),
    PRAX_STAT_RUN(ptc64, 0x40D8, 8, 4), PRAX_STAT(xec, 0x4120),
    PRAX_STAT_RUN(rnbc, 0x3FC0, 8, 4), PRAX_STAT_RUN(pxontxc, 0x3F00, 8, 4),
    PRAX_STAT_RUN(pxonrxc, 0xCF00, 8, 4), PRAX_STAT_RUN(pxofftxc, 0x3F20, 8, 4), PRAX_STAT_RUN(pxoffrxc, 0xCF20, 8, 4),
    PRAX_STAT_RUN(qprc, 0x1030, 16, 64), PRAX_STAT_RUN(qbrc, 0x1034, 16, 64), PRAX_STAT_RUN(qptc, 0x6030, 16, 64),
    PRAX_STAT_RUN(qbtc, 0x6034, 16, 64),
};
#undef PRAX_STAT
#undef PRAX_STAT_RUN
#undef PRAX_STAT_PAIR
#undef PRAX_STAT_HIGH

// Writes through Counters what the callers read through Named, so both must lay over the same
// storage. For example, the third qprc counter comes from 0x1030 + 64 * 2 = 0x10B0.
template <size_t N>
void AddAll(VEK_ADAPTER_HANDLE Handle, PRAX_HW_STATS &Stats, const StatRow (&Rows)[N]) {
    for (const StatRow &row : Rows) {
        for (UINT32 i = 0; i < row.Count; ++i) {
            UINT64 value = Reg(Handle, row.Register + row.Step * i);
            // A low half of 5 and a high half of 1 add 0x100000005 to the one counter.
            if (row.Pair) value |= UINT64{Reg(Handle, row.Register + 4)} << 32;
            Stats.Counters[row.Counter / sizeof(UINT64) + i] += value;
        }
    }
}

// Shared start of both statistics calls. It adds crcerrs, tpt and tpr, which is why neither table
// has a row for them; one there would read the register a second time. Size is tested before the
// handle, so a short buffer is reported first.
VEK_STATUS Begin(VEK_ADAPTER_HANDLE Handle, UINT32 Size) {
    if (Size < sizeof(PRAX_HW_STATS)) return VEK_NOT_ENOUGH_SPACE;
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    (void)_VekPraxUpdateTxRxStatistics(Handle, TRUE, TRUE);
    (void)_VekPraxGetHwStatFailures(Handle);
    return VEK_SUCCESS;
}

}  // namespace

VEK_STATUS _VekPraxGetAdapterStatistics(VEK_ADAPTER_HANDLE Handle, void *Buffer, UINT32 Size) {
    const VEK_STATUS status = Begin(Handle, Size);
    if (status != VEK_SUCCESS) return status;
    // Begin has already added its three counters by now. They stay in HwStats, so a call refused
    // here does not lose them and the next one reports them.
    if (Buffer == nullptr) return VEK_INVALID_PARAMETER;
    PRAX_HW_STATS &stats = _VekPraxInterface(Handle)->HwStats;
    AddAll(Handle, stats, kStats);
    struct prax_hw *hw = _VekPraxShared(Handle);
    // These two counters come from the PHY in 16-bit halves, on M403 hardware that is not an FPGA.
    // The first has only five bits in its high half: low 0x0010 and high 0x0003 add 0x30010.
    if (Handle->VekMacType == VEK_PRAX_MAC_M403 && !hw->mac.is_fpga) {
        u16 low = 0, high = 0;
        (void)prax_read_phy_reg(hw, 0xE810, 3, &low);
        (void)prax_read_phy_reg(hw, 0xE811, 3, &high);
        stats.Named.pcrc8ec += low + (UINT64{high & 0x1Fu} << 16);
        (void)prax_read_phy_reg(hw, 0xE820, 3, &low);
        (void)prax_read_phy_reg(hw, 0xE821, 3, &high);
        stats.Named.ldpcec += low + (UINT64{high} << 16);
    }
    // Copies the structure's own size, which Begin has checked against Size; the rest of a larger
    // buffer is left untouched.
    std::memcpy(Buffer, &stats, sizeof stats);
    return VEK_SUCCESS;
}

// The first generation's gprc includes missed packets and its mprc includes broadcasts as this
// code treats them, so both are corrected by hand before the table adds the remaining counters.
VEK_STATUS _VekPraxm401GetAdapterStatistics(VEK_ADAPTER_HANDLE Handle, void *Buffer, UINT32 Size) {
    const VEK_STATUS status = Begin(Handle, Size);
    if (status != VEK_SUCCESS) return status;
    if (Buffer == nullptr) return VEK_INVALID_PARAMETER;
    PRAX_HW_STATS &stats = _VekPraxInterface(Handle)->HwStats;
    prax_hw_stats &named = stats.Named;
    UINT64 missed = 0;
    for (UINT32 i = 0; i < 8; ++i) {
        const UINT32 value = Reg(Handle, 0x3FA0 + 4 * i);
        named.mpc[i] += value;
        missed += value;
    }
    named.mpctotal += missed;
    named.gprc += Reg(Handle, 0x4074);
    // The subtraction is from the running total: 100 held, 50 read and 8 missed leave 142. The
    // test matters because the totals are unsigned and would wrap to a huge number.
    if (named.gprc >= missed) named.gprc -= missed;  // never below zero
    const UINT32 broadcast = Reg(Handle, 0x4078);
    named.bprc += broadcast;
    // The same broadcast reading feeds bprc and the subtraction: 30 read here with 10 broadcasts
    // raises mprc by 20.
    named.mprc += Reg(Handle, 0x407C);
    if (named.mprc >= broadcast) named.mprc -= broadcast;
    AddAll(Handle, stats, kStatsG1);
    std::memcpy(Buffer, &stats, sizeof stats);
    return VEK_SUCCESS;
}

// Registers and totals are both cleared. With only the totals zeroed, counts still waiting in the
// registers would turn up in the next statistics call.
VEK_STATUS _VekPraxClearAdapterStatistics(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    (void)prax_clear_hw_cntrs(_VekPraxShared(Handle));
    std::memset(&_VekPraxInterface(Handle)->HwStats, 0, sizeof(PRAX_HW_STATS));
    return VEK_SUCCESS;
}
