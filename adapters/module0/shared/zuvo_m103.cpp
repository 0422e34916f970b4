// The m103 family: the oldest MAC's register map, its set-up, bus information, receive addresses, LEDs, link
// set-up with the pause frame registers, reset and initialisation around the first silicon's MWI limits.
#include "zuvo_osdep.h"

namespace {

// One register's offset as the shared code writes it, and the offset at which this MAC has the
// same register.
struct RegisterMove {
    u32 standard, m103;
};
// Matched by exact offset, so a register further inside a table is found through table_moves_m103
// instead. The last three pairs are the bases of those tables and give the same result by either
// route.
constexpr RegisterMove register_moves_m103[] = {
    {0x2160, 0x0168}, {0x2168, 0x0160}, {0x2410, 0x8000}, {0x2418, 0x8008}, {0x2800, 0x0110}, {0x2804, 0x0114},
    {0x2808, 0x0118}, {0x2810, 0x0120}, {0x2818, 0x0128}, {0x2820, 0x0108}, {0x2900, 0x0138}, {0x2904, 0x013C},
    {0x2908, 0x0140}, {0x2910, 0x0148}, {0x2918, 0x0150}, {0x3410, 0x8010}, {0x3418, 0x8018}, {0x3800, 0x0420},
    {0x3804, 0x0424}, {0x3808, 0x0428}, {0x3810, 0x0430}, {0x3818, 0x0438}, {0x3820, 0x0440}, {0x5200, 0x0200},
    {0x5400, 0x0040}, {0x5600, 0x0600},
};

// Translating twice changes nothing: no m103 offset of the table is a standard offset of it, so the shared code's
// glue and module 0's register slot may both apply it.
constexpr bool translation_idempotent() {
    // Compares the target of each pair with the source of each pair, so a pair that would chain is
    // caught: with {0x0168, x} added, 0x2160 would go to 0x0168 and, on a second pass, on to x.
    for (const RegisterMove &a : register_moves_m103) {
        for (const RegisterMove &b : register_moves_m103) {
            if (a.m103 == b.standard) return false;
        }
    }
    return true;
}
// This covers the exact pairs, not the ranges of table_moves_m103. Those stay stable because their
// targets end below 0x0800 while their sources start at 0x5200; a new range has to keep that true.
static_assert(translation_idempotent());

constexpr u32 M103_REVISION_2 = 2;
constexpr u32 CTRL_DMA_PRIORITY = 0x4, CTRL_SWDPIN0 = 0x40000, CTRL_SWDPIO0 = 0x400000;
constexpr u32 RCTL_RST = 0x1;
constexpr u32 TCTL_RESET_VALUE = 0x8;
constexpr u32 FCAL = 0x0028, FCAH = 0x002C, FCT = 0x0030, VET = 0x0038, FCTTV = 0x0170;
// The fixed destination of pause frames, 01:80:C2:00:00:01, lowest byte first: 01 80 C2 00 in the
// low register and 00 01 in the high one. 0x8808 is the Ethernet type of MAC control frames.
constexpr u32 FLOW_CONTROL_ADDRESS_LOW = 0x00C28001, FLOW_CONTROL_ADDRESS_HIGH = 0x0100, FLOW_CONTROL_TYPE = 0x8808;
constexpr u16 PCI_COMMAND_MWI = 0x10;
constexpr u32 M103_STAT_REGISTERS = 12;

bool first_silicon(const struct zuvo_hw *hw) { return hw->revision_id == M103_REVISION_2; }

}  // namespace

// The tables that moved whole: a register inside one (as a register walk reaches it, base plus index) moves with
// its table's base.
struct TableMove {
    // The end of a range is exclusive: 0x5400 with 0x080 bytes covers offsets up to 0x547F, and
    // 0x5480 is no longer part of it.
    u32 standard, m103, bytes;
};
constexpr TableMove table_moves_m103[] = {
    {0x5200, 0x0200, 0x200},  // multicast table, 128 dwords
    {0x5400, 0x0040, 0x080},  // receive addresses, 16 pairs
    {0x5600, 0x0600, 0x200},  // VLAN filter, 128 dwords
};

// Tries the exact pairs first, then the ranges, and returns an offset found in neither as it came.
// For example 0x5604 has no pair of its own but lies 4 bytes into the VLAN filter, so it becomes
// 0x0600 + 4 = 0x0604.
u32 zuvo_translate_register_m103(u32 reg) {
    for (const RegisterMove &move : register_moves_m103) {
        if (move.standard == reg) return move.m103;
    }
    for (const TableMove &table : table_moves_m103) {
        if (reg >= table.standard && reg < table.standard + table.bytes) return table.m103 + (reg - table.standard);
    }
    return reg;
}

// Sets just the three set-up entries; the family's other operations are filled in when those are
// called.
void zuvo_init_function_pointers_m103(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_function_pointers_m103");
    hw->mac.ops.init_params = zuvo_init_mac_params_m103;
    hw->nvm.ops.init_params = zuvo_init_nvm_params_m103;
    hw->phy.ops.init_params = zuvo_init_phy_params_m103;
}

s32 zuvo_init_mac_params_m103(struct zuvo_hw *hw) {
    struct zuvo_mac_operations &ops = hw->mac.ops;
    DEBUGFUNC("zuvo_init_mac_params_m103");
    hw->phy.media_type = zuvo_media_type_fiber;
    // 128 dwords are the 0x200 bytes of the multicast range above; zuvo_init_hw_m103 zeroes this
    // many entries.
    hw->mac.mta_reg_count = 128;
    // One fewer than the 16 pairs the hardware table holds, so zuvo_rar_set_m103 accepts indexes 0
    // to 14.
    hw->mac.rar_entry_count = 15;
    ops.get_bus_info = zuvo_get_bus_info_m103;
    ops.set_lan_id = zuvo_set_lan_id_multi_port_pci;
    ops.reset_hw = zuvo_reset_hw_m103;
    ops.init_hw = zuvo_init_hw_m103;
    ops.setup_link = zuvo_setup_link_m103;
    ops.setup_physical_interface = zuvo_setup_fiber_serdes_link_generic;
    ops.check_for_link = zuvo_check_for_fiber_link_generic;
    ops.update_mc_addr_list = zuvo_update_mc_addr_list_generic;
    ops.write_vfta = zuvo_write_vfta_generic;
    ops.clear_vfta = zuvo_clear_vfta_generic;
    ops.read_mac_addr = zuvo_read_mac_addr_m103;
    ops.rar_set = zuvo_rar_set_m103;
    ops.led_on = zuvo_led_on_m103;
    ops.led_off = zuvo_led_off_m103;
    ops.clear_hw_cntrs = zuvo_clear_hw_cntrs_m103;
    ops.get_link_up_info = zuvo_get_speed_and_duplex_fiber_serdes_generic;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_init_nvm_params_m103(struct zuvo_hw *hw) {
    struct zuvo_nvm_info &nvm = hw->nvm;
    DEBUGFUNC("zuvo_init_nvm_params_m103");
    nvm.type = zuvo_nvm_eeprom_microwire;
    // Word count and address width belong together: 6 address bits reach 2^6 = 64 words.
    nvm.word_size = 64;
    nvm.address_bits = 6;
    nvm.opcode_bits = 3;
    nvm.delay_usec = 50;
    nvm.ops.read = zuvo_read_nvm_microwire;
    nvm.ops.release = zuvo_stop_nvm;
    nvm.ops.write = zuvo_write_nvm_microwire;
    nvm.ops.update = zuvo_update_nvm_checksum_generic;
    nvm.ops.validate = zuvo_validate_nvm_checksum_generic;
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_init_phy_params_m103(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_phy_params_m103");
    hw->phy.type = zuvo_phy_none;
    return ZUVO_STATUS_SUCCESS;
}

// Nothing is read from the device: speed and width are reported as unknown. The PCI command word,
// on which reset and initialisation decide about MWI, is not filled in here either.
s32 zuvo_get_bus_info_m103(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_bus_info_m103");
    hw->bus.type = zuvo_bus_type_pci;
    hw->bus.speed = zuvo_bus_speed_unknown;
    hw->bus.width = zuvo_bus_width_unknown;
    return ZUVO_STATUS_SUCCESS;
}

// Takes the address from NVM words 0 to 2, two bytes to a word with the low byte first: a word 0
// of 0x1102 gives perm_addr[0] = 0x02 and perm_addr[1] = 0x11. If a later word fails, the bytes
// already stored stay in perm_addr.
s32 zuvo_read_perm_addr_words(struct zuvo_hw *hw) {
    for (u16 i = 0; i < 3; ++i) {
        u16 word = 0;
        const s32 ret = hw->nvm.ops.read(hw, i, 1, &word);
        if (ret != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: NVM Read Error\n");
            return ret;
        }
        hw->mac.perm_addr[2 * i] = static_cast<u8>(word);
        hw->mac.perm_addr[2 * i + 1] = static_cast<u8>(word >> 8);
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_read_mac_addr_m103(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_read_mac_addr_m103");
    const s32 ret = zuvo_read_perm_addr_words(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Reached only after all three words were read, so a failed read leaves the address in use as
    // it was.
    for (u32 i = 0; i < 6; ++i) hw->mac.addr[i] = hw->mac.perm_addr[i];
    return ZUVO_STATUS_SUCCESS;
}

// An index past the table would land on the registers behind it (entry 16 on the interrupt cause register):
// refused, nothing written.
s32 zuvo_rar_set_m103(struct zuvo_hw *hw, u8 *addr, u32 index) {
    DEBUGFUNC("zuvo_rar_set_m103");
    if (index >= hw->mac.rar_entry_count) {
        DEBUGOUT("%s: Receive address index %u is out of range\n", index);
        return ZUVO_STATUS_PARAM_ERROR;
    }
    // The address goes in lowest byte first: 02:11:22:33:44:55 gives low = 0x33221102 and high =
    // 0x5544. The casts keep the shifts unsigned, as a u8 would otherwise be promoted to int and
    // could overflow at << 24.
    const u32 low = addr[0] | static_cast<u32>(addr[1]) << 8 | static_cast<u32>(addr[2]) << 16 |
                    static_cast<u32>(addr[3]) << 24;
    u32 high = addr[4] | static_cast<u32>(addr[5]) << 8;
    // An all-zero address is written without the valid bit, which is how an entry is cleared.
    if ((low | high) != 0) high |= ZUVO_RAH_AV;
    // The base is translated first and the entry added afterwards; an entry takes 8 bytes, so
    // entry 2 begins 16 bytes after the base.
    const u32 base = zuvo_translate_register_m103(ZUVO_RAL0) + 8 * index;
    // The valid bit is in the high half, so an entry that was empty becomes valid only after its
    // low half is in place.
    ZUVO_WRITE_REG(hw, base, low);
    ZUVO_WRITE_REG(hw, base + 4, high);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_led_on_m103(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_led_on_m103");
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ZUVO_READ_REG(hw, ZUVO_CTRL) | CTRL_SWDPIN0 | CTRL_SWDPIO0);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_led_off_m103(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_led_off_m103");
    // The SWDPIO0 bit stays set when the LED goes off, so the pin remains an output and is driven
    // low instead of being let go.
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, (ZUVO_READ_REG(hw, ZUVO_CTRL) & ~CTRL_SWDPIN0) | CTRL_SWDPIO0);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_setup_link_m103(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_setup_link_m103");
    s32 ret = zuvo_set_default_fc_generic(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The mode is treated as a bit mask: transmit pause is removed from whatever was asked for, so
    // a request for both directions is left with receive pause. With report_tx_early set that goes
    // as well.
    u32 mode = hw->fc.requested_mode & ~static_cast<u32>(zuvo_fc_tx_pause);
    if (hw->mac.report_tx_early) mode &= ~static_cast<u32>(zuvo_fc_rx_pause);
    // The reduced mode replaces the request itself, so later readers of hw->fc do not see what was
    // originally asked for.
    hw->fc.requested_mode = static_cast<zuvo_fc_mode>(mode);
    hw->fc.current_mode = hw->fc.requested_mode;
    DEBUGOUT("%s: After fix-ups FlowControl is now = %x\n", hw->fc.current_mode);
    // An error here returns before the pause frame registers and the watermarks have been written.
    ret = hw->mac.ops.setup_physical_interface(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    DEBUGOUT("%s: Initializing Flow Control address, type and timer regs\n");
    ZUVO_WRITE_REG(hw, FCAL, FLOW_CONTROL_ADDRESS_LOW);
    ZUVO_WRITE_REG(hw, FCAH, FLOW_CONTROL_ADDRESS_HIGH);
    ZUVO_WRITE_REG(hw, FCT, FLOW_CONTROL_TYPE);
    ZUVO_WRITE_REG(hw, FCTTV, hw->fc.pause_time);
    return zuvo_set_fc_watermarks_generic(hw);
}

s32 zuvo_init_hw_m103(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_hw_m103");
    ZUVO_WRITE_REG(hw, VET, 0);
    hw->mac.ops.clear_vfta(hw);
    if (first_silicon(hw)) {
        DEBUGOUT("%s: Disabling MWI on m103 rev 2.0\n");
        // On revision 2, MWI is switched off and the receiver held in reset while the receive
        // addresses are written; the second first_silicon block undoes both. The two blocks have
        // to stay in step.
        zuvo_pci_clear_mwi(hw);
        ZUVO_WRITE_REG(hw, ZUVO_RCTL, RCTL_RST);
        // The flush pushes the posted write out to the device, so that the 5 ms are counted from
        // the reset and not from a write still under way.
        ZUVO_WRITE_FLUSH(hw);
        msec_delay(5);
    }
    zuvo_init_rx_addrs_generic(hw, hw->mac.rar_entry_count);
    if (first_silicon(hw)) {
        ZUVO_WRITE_REG(hw, ZUVO_RCTL, 0);
        ZUVO_WRITE_FLUSH(hw);
        msec_delay(1);
        // MWI comes back only if the saved PCI command word had it on.
        if (hw->bus.pci_cmd_word & PCI_COMMAND_MWI) zuvo_pci_set_mwi(hw);
    }
    DEBUGOUT("%s: Zeroing the MTA\n");
    for (u32 i = 0; i < hw->mac.mta_reg_count; ++i) ZUVO_WRITE_REG_ARRAY(hw, ZUVO_MTA, i, 0);
    if (hw->dev_spec._m103.dma_fairness)
        ZUVO_WRITE_REG(hw, ZUVO_CTRL, ZUVO_READ_REG(hw, ZUVO_CTRL) | CTRL_DMA_PRIORITY);
    // The link result is kept and returned at the end, so the counters are cleared even when link
    // set-up fails, and what they gathered during set-up is dropped.
    const s32 ret = zuvo_setup_link_m103(hw);
    zuvo_clear_hw_cntrs_m103(hw);
    return ret;
}

s32 zuvo_reset_hw_m103(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_reset_hw_m103");
    if (first_silicon(hw)) {
        DEBUGOUT("%s: Disabling MWI on m103 rev 2\n");
        zuvo_pci_clear_mwi(hw);
    }
    DEBUGOUT("%s: Masking off all interrupts\n");
    // Interrupts, receiver and transmitter are stopped before the reset, and the 10 ms after the
    // flush give transfers already started time to finish.
    ZUVO_WRITE_REG(hw, ZUVO_IMC, 0xFFFFFFFF);
    ZUVO_WRITE_REG(hw, ZUVO_RCTL, 0);
    ZUVO_WRITE_REG(hw, ZUVO_TCTL, TCTL_RESET_VALUE);
    ZUVO_WRITE_FLUSH(hw);
    msec_delay(10);
    DEBUGOUT("%s: Issuing a global reset to m103/m109 MAC\n");
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ZUVO_READ_REG(hw, ZUVO_CTRL) | ZUVO_CTRL_RST);
    // The reload entry is not set by zuvo_init_nvm_params_m103, so it must have been filled in
    // elsewhere before a reset is possible.
    hw->nvm.ops.reload(hw);
    msec_delay(2);
    // Masked again after the reset, and the read of ICR that follows clears causes that were still
    // pending.
    ZUVO_WRITE_REG(hw, ZUVO_IMC, 0xFFFFFFFF);
    (void)ZUVO_READ_REG(hw, ZUVO_ICR);
    if (first_silicon(hw) && (hw->bus.pci_cmd_word & PCI_COMMAND_MWI)) zuvo_pci_set_mwi(hw);
    return ZUVO_STATUS_SUCCESS;
}

// Statistics registers clear when read, so reading them is the way to zero them; the count passed
// on is this family's own.
void zuvo_clear_hw_cntrs_m103(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_clear_hw_cntrs_m103");
    zuvo_clear_hw_cntrs_base_generic(hw);
    zuvo_read_stat_registers(hw, M103_STAT_REGISTERS);
}
