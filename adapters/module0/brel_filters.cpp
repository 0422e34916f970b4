// Module 0's receive filters: promiscuity, bad frames, the receive-address entries and their VMDq pools, the
// station addresses of the MAC-address operation and the VLAN filter.
#include "module0.h"
#include "vekcodes.h"
#include "zuvo_osdep.h"

namespace {

// The mode switches read a controller register, change only their own bits and write it back, so
// other settings survive, but two callers at once could lose a change. A receive-address entry is
// a pair of 32-bit registers found through RarLow: the shared code writes the address, the VMDq
// classification edits only the high half to attach a pool, and _VekBrelGetRarEntry decodes both
// halves. Pool counts come from a table by MAC type. VLAN filtering fills a bitmap of 128 words,
// in which _VekBrelIsVlanIdEnabled looks up a single ID.
constexpr VEK_REGISTER kCtrl = 0x0000, kRctl = 0x0100;
constexpr UINT32 kCtrlVlanMode = 0x40000000;
constexpr UINT32 kRctlVlanFilter = 0x40000, kRctlCfiEnable = 0x80000;
constexpr UINT32 kVlanWords = 128;
constexpr UINT32 kPoolShift = 18, kPoolMask = 0xFF;

VEK_MAC_TYPE MacType(VEK_ADAPTER_STRUCTURE *Adapter) { return Adapter->VekMacType & 0xFFFF; }
bool ChipsetLan(VEK_MAC_TYPE Type) { return Type >= 50 && Type <= 57; }

// The entries lie in two banks of 8-byte register pairs: entry 15 is at 0x5478, entry 16 at
// 0x54E0. The high half is 4 bytes further on.
VEK_REGISTER RarLow(UINT32 Index) { return Index < 16 ? 0x05400 + 8 * Index : 0x054E0 + 8 * (Index - 16); }

constexpr UINT32 kRctlStoreBad = 0x4, kRctlUnicastPromiscuous = 0x8, kRctlMulticastPromiscuous = 0x10,
                 kRctlBroadcastAccept = 0x8000;
constexpr UINT32 kPromiscuousUnicast = 1, kPromiscuousMulticast = 2, kPromiscuousBroadcast = 4;
constexpr VEK_REGISTER kMrqc = 0x5818, kVtCtl = 0x581C;

// VMDq pools, queues per pool and whether a pool's queues are contiguous, by MAC type code.
struct VmdqPools {
    VEK_MAC_TYPE Type;
    UINT32 Pools, QueuesPerPool;
    BOOLEAN Contiguous;
};
constexpr VmdqPools kVmdqPools[] = {
    {52, 2, 2, FALSE}, {60, 4, 1, TRUE}, {62, 8, 2, FALSE}, {64, 8, 1, TRUE}, {65, 8, 1, TRUE}, {67, 8, 1, TRUE},
};
constexpr VmdqPools kVmdqSinglePool = {0, 1, 1, TRUE};

// A type without a row is answered with one pool of one contiguous queue.
const VmdqPools &PoolsOf(VEK_MAC_TYPE Type) {
    for (const VmdqPools &row : kVmdqPools) {
        if (row.Type == Type) return row;
    }
    return kVmdqSinglePool;
}

}  // namespace

VEK_STATUS _VekBrelSetPromiscuousMode(VEK_ADAPTER_HANDLE Handle, VEK_PROMISCUOUS_MODE Mode) {
    UINT32 rctl = 0;
    (void)VekReadMacRegister32(Handle, kRctl, &rctl);
    // All three bits are cleared first, so Mode is the complete new state: 3 sets unicast and
    // multicast and turns broadcast accept off.
    rctl &= ~(kRctlUnicastPromiscuous | kRctlMulticastPromiscuous | kRctlBroadcastAccept);
    if (Mode & kPromiscuousBroadcast) rctl |= kRctlBroadcastAccept;
    if (Mode & kPromiscuousMulticast) rctl |= kRctlMulticastPromiscuous;
    if (Mode & kPromiscuousUnicast) rctl |= kRctlUnicastPromiscuous;
    (void)VekWriteMacRegister32(Handle, kRctl, rctl);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelSetStoreBadPacket(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    UINT32 rctl = 0;
    (void)VekReadMacRegister32(Handle, kRctl, &rctl);
    rctl = Enable ? rctl | kRctlStoreBad : rctl & ~kRctlStoreBad;
    (void)VekWriteMacRegister32(Handle, kRctl, rctl);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelGetNoOfVmdqPoolsSupported(VEK_ADAPTER_HANDLE Handle, UINT32 *Pools, UINT32 *QueuesPerPool,
                                             BOOLEAN *ContiguousQueuesInPool) {
    const VmdqPools &row = PoolsOf(MacType(Handle));
    if (Pools != nullptr) *Pools = row.Pools;
    if (QueuesPerPool != nullptr) *QueuesPerPool = row.QueuesPerPool;
    if (ContiguousQueuesInPool != nullptr) *ContiguousQueuesInPool = row.Contiguous;
    return VEK_SUCCESS;
}

// VMDq classification by receive address: each entry is given a pool, round the pools.
VEK_STATUS _VekBrelSetHwMacAddressPacketClassification(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    const VEK_MAC_TYPE type = MacType(Handle);
    const UINT32 mode_mask = type == 52 ? 0x3 : 0x7;
    UINT32 mrqc = 0;
    (void)VekReadMacRegister32(Handle, kMrqc, &mrqc);
    mrqc &= ~mode_mask;
    // Turning it off clears only the mode field; the pools already given to the entries stay in
    // their high halves.
    if (!Enable) {
        (void)VekWriteMacRegister32(Handle, kMrqc, mrqc);
        return VEK_SUCCESS;
    }
    if (type == 52) {
        mrqc |= 0x2;
    } else {
        mrqc |= 0x3;
        (void)VekWriteMacRegister32(Handle, kVtCtl, 0);
    }
    (void)VekWriteMacRegister32(Handle, kMrqc, mrqc);
    const UINT32 entries = VekGetNumberOfRarEntries(Handle);
    UINT32 pools = 1;
    (void)_VekBrelGetNoOfVmdqPoolsSupported(Handle, &pools, nullptr, nullptr);
    for (UINT32 i = 0; i < entries; ++i) {
        UINT32 high = 0;
        (void)VekReadMacRegister32(Handle, RarLow(i) + 4, &high);
        // Types 52 and 60 hold a pool number in the field, types above 60 one bit per pool. Entry
        // 5 is pool 1 of 4 on type 60, which sets 0x40000; on type 62 it is pool 5 of 8, which
        // sets 0x800000.
        if (type == 52 || type == 60) high |= ZUVO_RAH_AV | (i % pools) << kPoolShift;
        else if (type > 60) high |= ZUVO_RAH_AV | 1u << (kPoolShift + i % pools);
        (void)VekWriteMacRegister32(Handle, RarLow(i) + 4, high);
    }
    return VEK_SUCCESS;
}

UINT32 _VekBrelGetNumberOfRarEntries(VEK_ADAPTER_HANDLE Handle) { return _VekBrelHw(Handle)->mac.rar_entry_count; }

// An entry the controller does not have is refused before anything is written: its register pair would be
// some other register of the window.
VEK_STATUS _VekBrelSetRarEntry(VEK_ADAPTER_HANDLE Handle, UINT8 *MacAddress, UINT32 RarEntry) {
    if (RarEntry >= VekGetNumberOfRarEntries(Handle)) return 1;
    // A failure of the shared code is reported, never taken for a written entry.
    return _VekBrelNvmStatus(zuvo_rar_set(_VekBrelHw(Handle), MacAddress, RarEntry), VEK_HARDWARE_FAILURE);
}

VEK_STATUS _VekBrelGetRarEntry(VEK_ADAPTER_HANDLE Handle, UINT32 RarEntryOffset, UINT8 *MacAddress, UINT64 *Vind,
                               BOOLEAN *Av) {
    if (RarEntryOffset >= VekGetNumberOfRarEntries(Handle)) return 1;
    UINT32 low = 0, high = 0;
    (void)VekReadMacRegister32(Handle, RarLow(RarEntryOffset), &low);
    (void)VekReadMacRegister32(Handle, RarLow(RarEntryOffset) + 4, &high);
    // The address is stored lowest byte first: a low half of 0x33221100 and a high half ending in
    // 0x5544 give 00 11 22 33 44 55. MacAddress must point to six bytes, while Vind and Av may be
    // null.
    for (UINT32 i = 0; i < 4; ++i) MacAddress[i] = static_cast<UINT8>(low >> (8 * i));
    for (UINT32 i = 0; i < 2; ++i) MacAddress[4 + i] = static_cast<UINT8>(high >> (8 * i));
    const UINT32 pools = (high >> kPoolShift) & kPoolMask;
    if (Vind != nullptr) {
        if (MacType(Handle) <= 61) {
            *Vind = pools;
        } else {
            UINT64 highest = 0;
            // The bitmap is reported as its highest pool: 0x24 gives 5. An empty bitmap gives 0,
            // the same answer as pool 0 alone.
            for (UINT32 bit = 0; bit < 8; ++bit) {
                if (pools & (1u << bit)) highest = bit;
            }
            *Vind = highest;
        }
    }
    if (Av != nullptr) *Av = (high & ZUVO_RAH_AV) ? TRUE : FALSE;
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelSetMacAddress(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT8 *Address) {
    const VEK_MAC_TYPE type = MacType(Handle);
    // Two limits apply, this one by type and the controller's own entry count. Type 63 has 8 here,
    // not 24.
    const UINT32 limit = (type == 62 || type > 63) ? 24 : 8;
    // An entry past those the controller has is refused as the receive-address call refuses it: its register pair
    // would be some other register of the window.
    if (Index >= limit || Index >= VekGetNumberOfRarEntries(Handle)) return 1;
    return _VekBrelNvmStatus(zuvo_rar_set(_VekBrelHw(Handle), Address, Index), VEK_HARDWARE_FAILURE);
}

VEK_STATUS _VekBrelSetupVlanFiltering(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    zuvo_hw *hw = _VekBrelHw(Handle);
    const bool chipset = ChipsetLan(MacType(Handle));
    UINT32 ctrl = 0, rctl = 0;
    (void)VekReadMacRegister32(Handle, kCtrl, &ctrl);
    if (!chipset) (void)VekReadMacRegister32(Handle, kRctl, &rctl);
    if (Enable) {
        ctrl |= kCtrlVlanMode;
        rctl = (rctl | kRctlVlanFilter) & ~kRctlCfiEnable;
    } else {
        ctrl &= ~kCtrlVlanMode;
        rctl &= ~kRctlVlanFilter;
    }
    (void)VekWriteMacRegister32(Handle, kCtrl, ctrl);
    // Types 50 to 57 take only the CTRL bit; RCTL and the filter table are not touched for them.
    if (chipset) return VEK_SUCCESS;
    (void)VekWriteMacRegister32(Handle, kRctl, rctl);
    if (Enable) {
        // The order matters: the loop opens all 4096 IDs, then word 1 closes IDs 32 to 63 and the
        // last word leaves only the odd IDs of 4064 to 4095.
        for (UINT32 word = 0; word < kVlanWords; ++word) zuvo_write_vfta_generic(hw, word, 0xFFFFFFFF);
        zuvo_write_vfta_generic(hw, 1, 0);
        zuvo_write_vfta_generic(hw, kVlanWords - 1, 0xAAAAAAAA);
    } else {
        zuvo_clear_vfta(hw);
    }
    return VEK_SUCCESS;
}

BOOLEAN _VekBrelIsVlanIdEnabled(VEK_ADAPTER_HANDLE Handle, UINT32 VlanId) {
    if (ChipsetLan(MacType(Handle))) return TRUE;
    UINT32 base = ZUVO_VFTA;
    if (_VekBrelHw(Handle)->mac.type < zuvo_m109) base = _VekM103TranslateMacRegister(Handle, base);
    UINT32 word = 0;
    (void)VekReadMacRegister32(Handle, base + 4 * ((VlanId >> 5) & 0x7F), &word);
    // Each ID has one bit, 32 to a word: ID 100 is bit 4 of word 3, read at base + 12.
    return (word >> (VlanId & 31)) & 1 ? TRUE : FALSE;
}
