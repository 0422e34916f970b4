// Generic MAC receive filters of the gigabit shared code: the receive-address entries, the alternate MAC
// address from the NVM, the multicast hash table and the VLAN filter table, with the no-op forms a MAC
// without them installs.
#include "zuvo_osdep.h"

namespace {

// Programs the receive filters: exact addresses, a hashed multicast table and a VLAN bit table.
// Address entries are written through the rar_set slot, so a device can substitute its own method,
// and entry 0 holds the port's own address, where the alternate address from the NVM also goes.
// The multicast update rebuilds a software image from the whole list and then copies it to the
// registers, while VLAN writes go straight to the hardware. Table sizes are checked in one helper
// that both the hash and the update use.
constexpr u32 RAR_LOW_BASE = 0x05400, RAR_HIGH_BASE = 0x05404;
constexpr u32 RAR_LOW_BASE_16 = 0x054E0, RAR_HIGH_BASE_16 = 0x054E4;
constexpr u32 RAR_FIRST_UPPER = 16;
constexpr u16 NVM_ALT_MAC_ADDR_PTR = 0x0037;
constexpr u16 NVM_ALT_MAC_ADDR_NONE = 0xFFFF;
constexpr u32 VFTA_ENTRIES = 128;
constexpr u32 MTA_SHADOW_ENTRIES = sizeof(zuvo_mac_info::mta_shadow) / sizeof(zuvo_mac_info::mta_shadow[0]);
static_assert(MTA_SHADOW_ENTRIES == 128);

// Entries are 8 bytes apart but lie in two separate banks. Entry 15 is at 0x5478, while entry 16
// starts the second bank at 0x54E0. The index is not checked against the number of entries the
// device has.
u32 rar_low(u32 index) { return index < RAR_FIRST_UPPER ? RAR_LOW_BASE + 8 * index : RAR_LOW_BASE_16 + 8 * (index - RAR_FIRST_UPPER); }
u32 rar_high(u32 index) {
    return index < RAR_FIRST_UPPER ? RAR_HIGH_BASE + 8 * index : RAR_HIGH_BASE_16 + 8 * (index - RAR_FIRST_UPPER);
}

// The shift that brings the hash mask of `mta_reg_count` registers down to eight bits. Only table sizes that
// are a power of two from 8 on have one; sizes beyond the software image of the table are refused as well.
bool mc_hash_base_shift(u16 mta_reg_count, u32 *shift) {
    // Zero needs its own test: the mask would wrap to 0xFFFFFFFF, and a shift of 24 would then
    // look valid.
    if (mta_reg_count == 0 || mta_reg_count > MTA_SHADOW_ENTRIES) return false;
    // Each register holds 32 hash bits. For 128 registers the mask is 4095, which reaches 0xFF
    // after a shift of 4; for 8 registers it is already 0xFF and the shift is 0.
    const u32 hash_mask = static_cast<u32>(mta_reg_count) * 32 - 1;
    for (u32 s = 0; s < 32; ++s) {
        if ((hash_mask >> s) == 0xFF) {
            *shift = s;
            return true;
        }
        // The shifted mask only shrinks, so once below 0xFF it cannot match any more. Twelve
        // registers give 383, then 191, and are refused.
        if ((hash_mask >> s) < 0xFF) break;
    }
    return false;
}

}  // namespace

// ---- No-op forms ---------------------------------------------------------------------------------------------

s32 zuvo_null_rar_set(struct zuvo_hw *, u8 *, u32) {
    DEBUGFUNC("zuvo_null_rar_set");
    return ZUVO_STATUS_SUCCESS;
}

void zuvo_null_mac_addr(struct zuvo_hw *, u8 *) { DEBUGFUNC("zuvo_null_mac_addr"); }

// ---- Receive addresses -----------------------------------------------------------------------------------------

s32 zuvo_rar_set_generic(struct zuvo_hw *hw, u8 *addr, u32 index) {
    DEBUGFUNC("zuvo_rar_set_generic");
    // The first address byte goes into the lowest bits: 02:11:22:33:44:55 becomes low 0x33221102
    // and high 0x5544, before the valid bit is added.
    const u32 low = static_cast<u32>(addr[0]) | static_cast<u32>(addr[1]) << 8 | static_cast<u32>(addr[2]) << 16 |
                    static_cast<u32>(addr[3]) << 24;
    u32 high = static_cast<u32>(addr[4]) | static_cast<u32>(addr[5]) << 8;
    // An all-zero address leaves the entry invalid.
    if (low != 0 || high != 0) high |= ZUVO_RAH_AV;
    // The low half goes first and is flushed, so that it has reached the device before the high
    // half arrives with the valid bit.
    ZUVO_WRITE_REG(hw, rar_low(index), low);
    ZUVO_WRITE_FLUSH(hw);
    ZUVO_WRITE_REG(hw, rar_high(index), high);
    ZUVO_WRITE_FLUSH(hw);
    return ZUVO_STATUS_SUCCESS;
}

void zuvo_init_rx_addrs_generic(struct zuvo_hw *hw, u16 rar_count) {
    DEBUGFUNC("zuvo_init_rx_addrs_generic");
    DEBUGOUT("%s: Programming MAC Address into RAR[0]\n");
    // Entry 0 is rewritten from hw->mac.addr, so that field must already hold the wanted address,
    // including an alternate one installed earlier.
    hw->mac.ops.rar_set(hw, hw->mac.addr, 0);
    DEBUGOUT("%s: Clearing RAR[1-%u]\n", static_cast<u32>(rar_count) - 1);
    u8 zero[6] = {};
    // Zero addresses make rar_set_generic leave the valid bit off, which disables the remaining
    // entries. A count of 0 or 1 skips the loop.
    for (u32 i = 1; i < rar_count; ++i) hw->mac.ops.rar_set(hw, zero, i);
}

// Reads back whatever entry 0 holds now, in the byte order rar_set_generic uses. Only the low 16
// bits of the high register are taken, so the valid bit does not leak into the address.
void zuvo_get_mac_addr_generic(struct zuvo_hw *hw, u8 *mac_addr) {
    DEBUGFUNC("zuvo_get_mac_addr_generic");
    const u32 low = ZUVO_READ_REG(hw, rar_low(0));
    const u32 high = ZUVO_READ_REG(hw, rar_high(0));
    for (u32 i = 0; i < 4; ++i) mac_addr[i] = static_cast<u8>(low >> (8 * i));
    for (u32 i = 0; i < 2; ++i) mac_addr[i + 4] = static_cast<u8>(high >> (8 * i));
}

s32 zuvo_check_alt_mac_addr_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_check_alt_mac_addr_generic");
    u16 word = 0;
    s32 ret = hw->nvm.ops.read(hw, NVM_COMPAT, 1, &word);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    const u32 type = hw->mac.type;
    // The range test depends on the order of the MAC type enumerators; a type inserted between
    // these two would be included.
    if (type < zuvo_m111 || type > zuvo_m116 || type == zuvo_m113) return ZUVO_STATUS_SUCCESS;

    u16 pointer = 0;
    ret = hw->nvm.ops.read(hw, NVM_ALT_MAC_ADDR_PTR, 1, &pointer);
    if (ret != ZUVO_STATUS_SUCCESS) {
        DEBUGOUT("%s: NVM Read Error\n");
        return ret;
    }
    // Both values mean that no alternate address is stored, which is a normal case and not an
    // error.
    if (pointer == 0x0000 || pointer == NVM_ALT_MAC_ADDR_NONE) return ZUVO_STATUS_SUCCESS;
    // Each port has its own block of three words. With a pointer of 0x0040, port 2 reads words
    // 0x0046 to 0x0048. This needs bus.func to be set beforehand; port 0 and numbers above 3 use
    // the first block.
    if (hw->bus.func >= 1 && hw->bus.func <= 3) pointer = static_cast<u16>(pointer + 3 * hw->bus.func);

    u8 alt_mac_addr[6] = {};
    for (u16 i = 0; i < 3; ++i) {
        ret = hw->nvm.ops.read(hw, static_cast<u16>(pointer + i), 1, &word);
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: NVM Read Error\n");
            return ret;
        }
        // Each word carries two address bytes, the low one first: 0x1102 yields 02 and then 11.
        alt_mac_addr[2 * i] = static_cast<u8>(word & 0xFF);
        alt_mac_addr[2 * i + 1] = static_cast<u8>(word >> 8);
    }
    // Bit 0 of the first byte marks a group address, which cannot be a port's own. The test also
    // rejects a block of erased words, since 0xFFFF gives a first byte of 0xFF.
    if (alt_mac_addr[0] & 0x01) {
        DEBUGOUT("%s: Ignoring Alternate Mac Address with MC bit set\n");
        return ZUVO_STATUS_SUCCESS;
    }
    (void)hw->mac.ops.rar_set(hw, alt_mac_addr, 0);
    return ZUVO_STATUS_SUCCESS;
}

// ---- Multicast table -----------------------------------------------------------------------------------------

u32 zuvo_hash_mc_addr_generic(struct zuvo_hw *hw, u8 *mc_addr) {
    DEBUGFUNC("zuvo_hash_mc_addr_generic");
    u32 bit_shift = 0;
    // The 0 returned for a refused size is also a valid hash, so callers must check the size
    // themselves, as the list update does.
    if (!mc_hash_base_shift(hw->mac.mta_reg_count, &bit_shift)) {
        DEBUGOUT("%s: No multicast hash for %u table registers\n", static_cast<u32>(hw->mac.mta_reg_count));
        return 0;
    }
    const u32 hash_mask = static_cast<u32>(hw->mac.mta_reg_count) * 32 - 1;
    // The filter type selects which bits of the last two address bytes form the hash. Unknown
    // types act like 0. The total shift is at most 4 + 4 = 8, so 8 - bit_shift below cannot go
    // negative.
    switch (hw->mac.mc_filter_type) {
    case 1: bit_shift += 1; break;
    case 2: bit_shift += 2; break;
    case 3: bit_shift += 4; break;
    default: break;
    }
    return hash_mask & ((static_cast<u32>(mc_addr[4]) >> (8 - bit_shift)) | (static_cast<u32>(mc_addr[5]) << bit_shift));
}

// A table size without a hash, or larger than the software image of the table, is refused before anything is
// touched: the image and the registers keep what they hold.
void zuvo_update_mc_addr_list_generic(struct zuvo_hw *hw, u8 *mc_addr_list, u32 mc_addr_count) {
    DEBUGFUNC("zuvo_update_mc_addr_list_generic");
    struct zuvo_mac_info &mac = hw->mac;
    u32 bit_shift = 0;
    if (!mc_hash_base_shift(mac.mta_reg_count, &bit_shift)) {
        DEBUGOUT("%s: Multicast table of %u registers refused\n", static_cast<u32>(mac.mta_reg_count));
        return;
    }
    // A null list with a count of 0 is allowed and clears the table.
    if (mc_addr_list == nullptr && mc_addr_count != 0) {
        DEBUGOUT("%s: No multicast address list\n");
        return;
    }
    for (u32 &entry : mac.mta_shadow) entry = 0;
    for (u32 i = 0; i < mc_addr_count; ++i) {
        const u32 hash_value = zuvo_hash_mc_addr_generic(hw, mc_addr_list + 6 * static_cast<size_t>(i));
        // The upper hash bits choose the register and the low five the bit. With 128 registers and
        // filter type 0, an address ending in 00:FB hashes to 0xFB0, which is register 125, bit
        // 16. Addresses with equal hashes share a bit, so the filter can let through more than the
        // list names.
        const u32 hash_reg = (hash_value >> 5) & (static_cast<u32>(mac.mta_reg_count) - 1);
        mac.mta_shadow[hash_reg] |= 1u << (hash_value & 0x1F);
    }
    // Writes every register in use, from the last down to 0, which also removes addresses no
    // longer in the list.
    for (u32 i = mac.mta_reg_count; i-- > 0;) ZUVO_WRITE_REG_ARRAY(hw, ZUVO_MTA, i, mac.mta_shadow[i]);
    ZUVO_WRITE_FLUSH(hw);
}

// ---- VLAN filter table -----------------------------------------------------------------------------------------

void zuvo_write_vfta_generic(struct zuvo_hw *hw, u32 offset, u32 value) {
    // The offset counts 32-bit registers, not VLAN numbers, and the value replaces all 32 bits, so
    // a caller changing one VLAN must supply the other 31 as well.
    DEBUGFUNC("zuvo_write_vfta_generic");
    ZUVO_WRITE_REG_ARRAY(hw, ZUVO_VFTA, offset, value);
    ZUVO_WRITE_FLUSH(hw);
}

void zuvo_clear_vfta_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_clear_vfta_generic");
    // 128 registers of 32 bits cover all 4096 VLAN numbers.
    for (u32 offset = 0; offset < VFTA_ENTRIES; ++offset) {
        ZUVO_WRITE_REG_ARRAY(hw, ZUVO_VFTA, offset, 0);
        ZUVO_WRITE_FLUSH(hw);
    }
}
