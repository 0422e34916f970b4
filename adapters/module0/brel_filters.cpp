// Module 0's receive-address entries, the station addresses of the MAC-address operation and the VLAN filter.
#include "module0.h"
#include "vekcodes.h"
#include "zuvo_osdep.h"

namespace {

constexpr VEK_REGISTER kCtrl = 0x0000, kRctl = 0x0100;
constexpr UINT32 kCtrlVlanMode = 0x40000000;
constexpr UINT32 kRctlVlanFilter = 0x40000, kRctlCfiEnable = 0x80000;
constexpr UINT32 kVlanWords = 128;
constexpr UINT32 kPoolShift = 18, kPoolMask = 0xFF;

VEK_MAC_TYPE MacType(VEK_ADAPTER_STRUCTURE *Adapter) { return Adapter->VekMacType & 0xFFFF; }
bool ChipsetLan(VEK_MAC_TYPE Type) { return Type >= 50 && Type <= 57; }

VEK_REGISTER RarLow(UINT32 Index) { return Index < 16 ? 0x05400 + 8 * Index : 0x054E0 + 8 * (Index - 16); }

}  // namespace

UINT32 _VekBrelGetNumberOfRarEntries(VEK_ADAPTER_HANDLE Handle) { return _VekBrelHw(Handle)->mac.rar_entry_count; }

// An entry the controller does not have is refused before anything is written: its register pair would be
// some other register of the window.
VEK_STATUS _VekBrelSetRarEntry(VEK_ADAPTER_HANDLE Handle, UINT8 *MacAddress, UINT32 RarEntry) {
    if (RarEntry >= VekGetNumberOfRarEntries(Handle)) return 1;
    (void)zuvo_rar_set(_VekBrelHw(Handle), MacAddress, RarEntry);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelGetRarEntry(VEK_ADAPTER_HANDLE Handle, UINT32 RarEntryOffset, UINT8 *MacAddress, UINT64 *Vind,
                               BOOLEAN *Av) {
    if (RarEntryOffset >= VekGetNumberOfRarEntries(Handle)) return 1;
    UINT32 low = 0, high = 0;
    (void)VekReadMacRegister32(Handle, RarLow(RarEntryOffset), &low);
    (void)VekReadMacRegister32(Handle, RarLow(RarEntryOffset) + 4, &high);
    for (UINT32 i = 0; i < 4; ++i) MacAddress[i] = static_cast<UINT8>(low >> (8 * i));
    for (UINT32 i = 0; i < 2; ++i) MacAddress[4 + i] = static_cast<UINT8>(high >> (8 * i));
    const UINT32 pools = (high >> kPoolShift) & kPoolMask;
    if (Vind != nullptr) {
        if (MacType(Handle) <= 61) {
            *Vind = pools;
        } else {
            UINT64 highest = 0;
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
    const UINT32 limit = (type == 62 || type > 63) ? 24 : 8;
    if (Index >= limit) return 1;
    (void)zuvo_rar_set(_VekBrelHw(Handle), Address, Index);
    return VEK_SUCCESS;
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
    if (chipset) return VEK_SUCCESS;
    (void)VekWriteMacRegister32(Handle, kRctl, rctl);
    if (Enable) {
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
    return (word >> (VlanId & 31)) & 1 ? TRUE : FALSE;
}
