// Start, stop, bus and receive-path operations, and the receive-address registers with their pools.
#include "prax_api.h"
#include "prax_osdep.h"

namespace {

constexpr u32 PRAX_CTRL_GIO_DIS = 0x4;
constexpr u32 PRAX_STATUS_GIO = 0x80000;
constexpr u32 PRAX_STATUS_LAN_ID = 0xC;
constexpr u32 PRAX_CTRL_EXT_NS_DIS = 0x10000;
constexpr u32 PRAX_EIMC = 0x888;
constexpr u32 PRAX_EICR = 0x800;
constexpr u32 PRAX_RXCTRL = 0x3000;
constexpr u32 PRAX_RXCTRL_RXEN = 0x1;
constexpr u32 PRAX_PFDTXGSWC = 0x8220;
constexpr u32 PRAX_PFDTXGSWC_VT_LBEN = 0x1;
constexpr u32 PRAX_SECRXCTRL = 0x8D00;
constexpr u32 PRAX_SECRXCTRL_RX_DIS = 0x2;
constexpr u32 PRAX_SECRXSTAT = 0x8D04;
constexpr u32 PRAX_SECRXSTAT_RDY = 0x1;
constexpr u32 PRAX_RTTDQSEL = 0x4904;
constexpr u32 PRAX_RTTBCNRC = 0x4984;
constexpr u32 PRAX_MANC = 0x5820;
constexpr u32 PRAX_MANC_RCV_TCO_EN = 0x20000;
constexpr u32 PRAX_HLREG0 = 0x4240;
constexpr u32 PRAX_HLREG0_LPBK = 0x8000;
constexpr u32 PRAX_GCR_EXT = 0x11050;
constexpr u32 PRAX_GCR_EXT_BUFFERS_CLEAR = 0x40000000;
constexpr u32 PRAX_TXDCTL_SWFLSH = 0x4000000;
constexpr u32 PRAX_RXDCTL_ENABLE = 0x2000000;
constexpr u32 PRAX_RXDCTL_SWFLSH = 0x4000000;
constexpr u32 PRAX_MPSAR_LO = 0xA600;
constexpr u32 PRAX_MPSAR_HI = 0xA604;
constexpr u32 PRAX_MCSTCTRL = 0x5090;
constexpr u32 PRAX_MTA = 0x5200;
constexpr u32 PRAX_VFTA = 0xA000;
constexpr u32 PRAX_VLVF = 0xF100;
constexpr u32 PRAX_VLVFB = 0xF200;
constexpr u32 PRAX_UTA = 0xF400;
constexpr u32 PRAX_SPOOF = 0x8200;
constexpr u32 PRAX_RAH_AV = 0x80000000;
// The offsets from here on are PCI configuration space offsets, read as 16-bit words with
// PRAX_READ_PCIE_WORD. The 32-bit constants above are device registers and their bits, which go
// through PRAX_READ_REG and PRAX_WRITE_REG, so the two groups must not be mixed.
constexpr u16 PRAX_PCI_DEVICE_STATUS = 0xAA;
constexpr u16 PRAX_PCI_DEVICE_STATUS_TRANSACTION_PENDING = 0x20;
constexpr u16 PRAX_PCI_LINK_STATUS = 0xB2;
constexpr u16 PRAX_PCI_DEVICE_CONTROL2 = 0xC8;
constexpr u16 PRAX_PCIE_MSIX_M402_CAPS = 0x72;
constexpr u16 PRAX_PCIE_MSIX_M401_CAPS = 0x62;

// Each queue's block is 0x40 bytes, so queue 3 has its transmit control at 0x6028 + 0xC0 = 0x60E8.
u32 prax_txdctl(u32 q) { return 0x6028 + 0x40 * q; }
// Receive queues from 64 on have their blocks at 0xC000 + 0x40q, where the rings and the VF windows put them.
u32 prax_rxdctl(u32 q) { return (q < 64 ? 0x1028 : 0xC028) + 0x40 * q; }
u32 prax_dca_txctrl(u32 q) { return 0x600C + 0x40 * q; }
// There are three ranges. Queues 0-15 are packed four bytes apart, so queue 15 is at 0x223C.
// Queues 16-63 sit in the 0x40-byte queue blocks, so queue 16 is at 0x140C. From 64 on the second
// bank applies, so queue 64 is at 0xD00C.
u32 prax_dca_rxctrl(u32 q) { return q < 16 ? 0x2200 + 4 * q : (q < 64 ? 0x100C : 0xC00C) + 0x40 * q; }
// The first 16 address entries and the later ones live in separate banks, and the index is not
// rebased for the second: entry 15 is at 0x5478, entry 16 at 0xA280. prax_rah splits at the same
// point, four bytes higher.
u32 prax_ral(u32 n) { return n < 16 ? 0x5400 + 8 * n : 0xA200 + 8 * n; }
u32 prax_rah(u32 n) { return n < 16 ? 0x5404 + 8 * n : 0xA204 + 8 * n; }

bool prax_second_generation_on(const struct prax_hw *hw) { return hw->mac.type != prax_mac_m401EB; }

}  // namespace

// ---- Start and stop ---------------------------------------------------------------------------------------------------

s32 prax_init_hw_generic(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_init_hw_generic");
    const s32 status = prax_reset_hw(hw);
    // A failed reset ends here, so the start sequence does not run on a device that did not reset.
    if (status != PRAX_SUCCESS) return status;
    return prax_start_hw(hw);
}

s32 prax_start_hw_generic(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_start_hw_generic");
    hw->phy.media_type = prax_get_media_type(hw);
    (void)prax_clear_vfta(hw);
    (void)prax_clear_hw_cntrs(hw);
    PRAX_WRITE_REG(hw, PRAX_CTRL_EXT, PRAX_READ_REG(hw, PRAX_CTRL_EXT) | PRAX_CTRL_EXT_NS_DIS);
    PRAX_WRITE_FLUSH(hw);
    const s32 status = prax_setup_fc(hw);
    // Leaving here skips the crosstalk choice and keeps adapter_stopped as it was, so a failed
    // flow-control setup does not mark the adapter as running.
    if (status != PRAX_SUCCESS) return status;
    switch (hw->mac.type) {
    case prax_mac_m402EB:
    case prax_mac_M404EM_x:
    case prax_mac_M404EM_a: {
        // The result of the read is ignored, so caps starts at 0. If the call leaves it untouched,
        // bit 0x80 counts as clear and need_crosstalk_fix becomes true.
        u16 caps = 0;
        (void)prax_get_device_caps(hw, &caps);
        hw->need_crosstalk_fix = (caps & 0x80) == 0;
        break;
    }
    default:
        hw->need_crosstalk_fix = FALSE;
        break;
    }
    hw->adapter_stopped = FALSE;
    return PRAX_SUCCESS;
}

s32 prax_start_hw_gen2(struct prax_hw *hw) {
    for (u32 q = 0; q < hw->mac.max_tx_queues; ++q) {
        // RTTDQSEL picks the queue that the next RTTBCNRC write applies to. The two writes must
        // stay paired and in this order, or the zero would land on another queue.
        PRAX_WRITE_REG(hw, PRAX_RTTDQSEL, q);
        PRAX_WRITE_REG(hw, PRAX_RTTBCNRC, 0);
    }
    PRAX_WRITE_FLUSH(hw);
    // Clears 0x800 in the transmit and 0xA000 in the receive DCA control of each queue, by
    // read-modify-write so that the other bits survive. prax_enable_relaxed_ordering_gen2 sets
    // exactly these bits again.
    for (u32 q = 0; q < hw->mac.max_tx_queues; ++q)
        PRAX_WRITE_REG(hw, prax_dca_txctrl(q), PRAX_READ_REG(hw, prax_dca_txctrl(q)) & ~0x800u);
    for (u32 q = 0; q < hw->mac.max_rx_queues; ++q)
        PRAX_WRITE_REG(hw, prax_dca_rxctrl(q), PRAX_READ_REG(hw, prax_dca_rxctrl(q)) & ~0xA000u);
    return PRAX_SUCCESS;
}

// Undoes the masking done at the end of prax_start_hw_gen2, so it has to run after that function;
// a later start clears the bits once more.
void prax_enable_relaxed_ordering_gen2(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_enable_relaxed_ordering_gen2");
    for (u32 q = 0; q < hw->mac.max_tx_queues; ++q)
        PRAX_WRITE_REG(hw, prax_dca_txctrl(q), PRAX_READ_REG(hw, prax_dca_txctrl(q)) | 0x800u);
    for (u32 q = 0; q < hw->mac.max_rx_queues; ++q)
        PRAX_WRITE_REG(hw, prax_dca_rxctrl(q), PRAX_READ_REG(hw, prax_dca_rxctrl(q)) | 0xA000u);
}

s32 prax_stop_adapter_generic(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_stop_adapter_generic");
    // The flag is raised before any register is touched, and prax_start_hw_generic lowers it only
    // as its last step.
    hw->adapter_stopped = TRUE;
    prax_disable_rx(hw);
    // All interrupt causes are masked before EICR is read. The value of that read is thrown away;
    // it is made only for its effect on the device.
    PRAX_WRITE_REG(hw, PRAX_EIMC, 0xFFFFFFFF);
    (void)PRAX_READ_REG(hw, PRAX_EICR);
    // The transmit control is overwritten with the flush bit alone, which drops the queue's enable
    // and its other settings. The receive loop below instead keeps everything but the enable bit.
    for (u32 q = 0; q < hw->mac.max_tx_queues; ++q) PRAX_WRITE_REG(hw, prax_txdctl(q), PRAX_TXDCTL_SWFLSH);
    for (u32 q = 0; q < hw->mac.max_rx_queues; ++q) {
        const u32 rxdctl = PRAX_READ_REG(hw, prax_rxdctl(q));
        PRAX_WRITE_REG(hw, prax_rxdctl(q), (rxdctl & ~PRAX_RXDCTL_ENABLE) | PRAX_RXDCTL_SWFLSH);
    }
    // The flush pushes out the posted queue writes so that the 2 ms wait counts from when the
    // device has them. Only then is bus mastering turned off.
    PRAX_WRITE_FLUSH(hw);
    msec_delay(2);
    // The result of the whole stop is the result of this step; a time-out here is reported even
    // though the queues have already been told to stop.
    return prax_disable_pcie_master(hw);
}

namespace {
// Polls of 100 us that cover the completion time-out range in bits 3:0 of device control 2.
constexpr u32 prax_pcie_timeout_polls[16] = {880, 880, 880, 880, 880,   880,   1430,  880,
                                             880, 5720, 22000, 880, 880, 88000, 37400, 880};
}  // namespace

u32 prax_pcie_timeout_poll(struct prax_hw *hw) {
    // The mask keeps the index within the 16 entries whatever the word holds. A low nibble of 0xA
    // gives 22000 polls of 100 us, about 2.2 s, while most values give 880 polls, or 88 ms.
    return prax_pcie_timeout_polls[PRAX_READ_PCIE_WORD(hw, PRAX_PCI_DEVICE_CONTROL2) & 0xF];
}

s32 prax_disable_pcie_master(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_disable_pcie_master");
    PRAX_WRITE_REG(hw, PRAX_CTRL, PRAX_CTRL_GIO_DIS);
    // With no bus mastering active there is nothing to wait for. Otherwise the loop below gives
    // the device up to 800 polls of 100 us, or 80 ms.
    if ((PRAX_READ_REG(hw, PRAX_STATUS) & PRAX_STATUS_GIO) == 0) return PRAX_SUCCESS;
    for (u32 i = 0; i < 800; ++i) {
        usec_delay(100);
        if ((PRAX_READ_REG(hw, PRAX_STATUS) & PRAX_STATUS_GIO) == 0) return PRAX_SUCCESS;
    }
    PRAX_DEBUGOUT("%s: GIO Master Disable bit didn't clear - requesting resets\n");
    // Records that bus mastering did not stop in time. prax_clear_tx_pending tests this same bit
    // and does its work only when it is set. The flag stays set even if the wait below then
    // succeeds.
    hw->mac.flags |= 0x1;
    // MAC types that come after prax_mac_M403_vf in the enumeration skip the pending-transaction
    // wait and report success, so for them the flag is the only sign of the time-out. The test
    // depends on the order of the enumerators.
    if (hw->mac.type > prax_mac_M403_vf) return PRAX_SUCCESS;
    // The length of this second wait follows the completion time-out configured in PCI space,
    // because an outstanding request may legitimately take that long to finish.
    const u32 polls = prax_pcie_timeout_poll(hw);
    for (u32 i = 0; i < polls; ++i) {
        usec_delay(100);
        if ((PRAX_READ_PCIE_WORD(hw, PRAX_PCI_DEVICE_STATUS) & PRAX_PCI_DEVICE_STATUS_TRANSACTION_PENDING) == 0)
            return PRAX_SUCCESS;
    }
    PRAX_DEBUGOUT("%s: PCIe transaction pending bit also did not clear.\n\n");
    return PRAX_FAIL_BUS_REQUESTS_PENDING;
}

void prax_clear_tx_pending(struct prax_hw *hw) {
    // Does nothing unless prax_disable_pcie_master timed out earlier. The flag is only read here,
    // not cleared.
    if ((hw->mac.flags & 0x1) == 0) return;
    // The original value is kept so that the last write can take the loopback bit off again
    // without disturbing the other bits.
    const u32 hlreg0 = PRAX_READ_REG(hw, PRAX_HLREG0);
    PRAX_WRITE_REG(hw, PRAX_HLREG0, hlreg0 | PRAX_HLREG0_LPBK);
    PRAX_WRITE_FLUSH(hw);
    msec_delay(3);
    const u32 polls = prax_pcie_timeout_poll(hw);
    // Running out of polls is not an error: the loop just ends and the buffers are cleared anyway.
    for (u32 i = 0; i < polls; ++i) {
        usec_delay(100);
        if ((PRAX_READ_PCIE_WORD(hw, PRAX_PCI_DEVICE_STATUS) & PRAX_PCI_DEVICE_STATUS_TRANSACTION_PENDING) == 0) break;
    }
    const u32 gcr_ext = PRAX_READ_REG(hw, PRAX_GCR_EXT);
    // The clear bit is pulsed: set, flushed to the device, held for 20 us, then removed by writing
    // back the saved value. Without the flush the delay could pass before the device saw the bit.
    PRAX_WRITE_REG(hw, PRAX_GCR_EXT, gcr_ext | PRAX_GCR_EXT_BUFFERS_CLEAR);
    PRAX_WRITE_FLUSH(hw);
    usec_delay(20);
    PRAX_WRITE_REG(hw, PRAX_GCR_EXT, gcr_ext);
    // Loopback comes off only after the buffer clear is finished. Leaving it on would keep the
    // port looped back once transmission resumes.
    PRAX_WRITE_REG(hw, PRAX_HLREG0, hlreg0);
}

// ---- Bus -------------------------------------------------------------------------------------------------------------

void prax_set_pci_config_data_generic(struct prax_hw *hw, u16 link_status) {
    // A bus type that is already known is kept; only an unset one becomes PCI Express.
    if (hw->bus.type == prax_bus_type_unknown) hw->bus.type = prax_bus_type_pci_express;
    // Bits 9:4 of the link status hold the lane count and bits 3:0 the speed code. For 0x0083 the
    // width is 8 lanes and the speed code 3, giving prax_bus_speed_8000.
    switch ((link_status >> 4) & 0x3F) {
    case 1:
    case 2:
    case 4:
    case 8:
        // The cast works only while the enumerators for 1, 2, 4 and 8 lanes have those numbers as
        // their values. Other lane counts, 16 among them, become unknown.
        hw->bus.width = static_cast<prax_bus_width>((link_status >> 4) & 0x3F);
        break;
    default:
        hw->bus.width = prax_bus_width_unknown;
        break;
    }
    switch (link_status & 0xF) {
    case 1:
        hw->bus.speed = prax_bus_speed_2500;
        break;
    case 2:
        hw->bus.speed = prax_bus_speed_5000;
        break;
    case 3:
        hw->bus.speed = prax_bus_speed_8000;
        break;
    default:
        hw->bus.speed = prax_bus_speed_unknown;
        break;
    }
    if (hw->mac.ops.set_lan_id != nullptr) hw->mac.ops.set_lan_id(hw);
}

s32 prax_get_bus_info_generic(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_get_bus_info_generic");
    prax_set_pci_config_data_generic(hw, PRAX_READ_PCIE_WORD(hw, PRAX_PCI_LINK_STATUS));
    return PRAX_SUCCESS;
}

void prax_set_lan_id_multi_port_pcie(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_set_lan_id_multi_port_pcie");
    const u32 status = PRAX_READ_REG(hw, PRAX_STATUS);
    // The two LAN_ID bits sit at 3:2, so the shift yields a port from 0 to 3.
    hw->bus.func = static_cast<u16>((status & PRAX_STATUS_LAN_ID) >> 2);
    // lan_id is taken before the possible swap below, so it keeps the physical port while func may
    // change. With port 1 and bit 0x40000000 set, lan_id stays 1 and func becomes 0.
    hw->bus.lan_id = static_cast<u8>(hw->bus.func);
    if (PRAX_READ_REG(hw, PRAX_MVAL(hw, PRAX_MVAL_FACTPS)) & 0x40000000) hw->bus.func ^= 0x1;
    // The SoC-a device whose NVM word 0x45 carries the instance id.
    if (hw->device_id == 0x4AF0) {
        // Stays 0 if there is no read operation or the read leaves it alone, which makes the
        // instance id 0. Otherwise the id is bit 4 of the word.
        u16 word = 0;
        if (hw->eeprom.ops.read != nullptr) (void)hw->eeprom.ops.read(hw, 0x45, &word);
        hw->bus.instance_id = static_cast<u16>((word >> 4) & 0x1);
    }
}

u16 prax_get_pcie_msix_count_generic(struct prax_hw *hw) {
    u16 pcie_offset;
    u16 max_msix;
    switch (hw->mac.type) {
    case prax_mac_m401EB:
        pcie_offset = PRAX_PCIE_MSIX_M401_CAPS;
        max_msix = 19;
        break;
    case prax_mac_m402EB:
    case prax_mac_M403:
    case prax_mac_M404:
    case prax_mac_M404EM_x:
    case prax_mac_M404EM_a:
        pcie_offset = PRAX_PCIE_MSIX_M402_CAPS;
        max_msix = 64;
        break;
    default:
        // Types not listed get a single vector, without touching PCI space.
        return 1;
    }
    PRAX_DEBUGFUNC("prax_get_pcie_msix_count_generic");
    // The 11-bit field holds the table size minus one, so 0x3F means 64 vectors. The cap also
    // covers a word that reads as all ones: it would give 2048 and is cut to 19 or 64.
    u16 count = static_cast<u16>((PRAX_READ_PCIE_WORD(hw, pcie_offset) & 0x7FF) + 1);
    if (count > max_msix) count = max_msix;
    return count;
}

// ---- Receive path ----------------------------------------------------------------------------------------------------

void prax_enable_rx_generic(struct prax_hw *hw) {
    PRAX_WRITE_REG(hw, PRAX_RXCTRL, PRAX_READ_REG(hw, PRAX_RXCTRL) | PRAX_RXCTRL_RXEN);
    // Puts back the VT loopback bit that prax_disable_rx_generic took away. set_lben is used up
    // here, so a second enable does not turn on loopback that was switched off in the meantime.
    if (prax_second_generation_on(hw) && hw->mac.set_lben) {
        PRAX_WRITE_REG(hw, PRAX_PFDTXGSWC, PRAX_READ_REG(hw, PRAX_PFDTXGSWC) | PRAX_PFDTXGSWC_VT_LBEN);
        hw->mac.set_lben = FALSE;
    }
}

void prax_disable_rx_generic(struct prax_hw *hw) {
    const u32 rxctrl = PRAX_READ_REG(hw, PRAX_RXCTRL);
    // Returning when receive is already off also protects set_lben. A second disable would find
    // the loopback bit clear and overwrite the note that it has to be restored.
    if ((rxctrl & PRAX_RXCTRL_RXEN) == 0) return;
    if (prax_second_generation_on(hw)) {
        const u32 pfdtxgswc = PRAX_READ_REG(hw, PRAX_PFDTXGSWC);
        // set_lben remembers whether loopback was on, for the next prax_enable_rx_generic. The
        // loopback bit is cleared before receive is switched off.
        if (pfdtxgswc & PRAX_PFDTXGSWC_VT_LBEN) {
            PRAX_WRITE_REG(hw, PRAX_PFDTXGSWC, pfdtxgswc & ~PRAX_PFDTXGSWC_VT_LBEN);
            hw->mac.set_lben = TRUE;
        } else {
            hw->mac.set_lben = FALSE;
        }
    }
    PRAX_WRITE_REG(hw, PRAX_RXCTRL, rxctrl & ~PRAX_RXCTRL_RXEN);
}

s32 prax_enable_rx_dma_generic(struct prax_hw *hw, u32 regval) {
    PRAX_DEBUGFUNC("prax_enable_rx_dma_generic");
    // Only the RXEN bit of regval matters; its other bits are not written anywhere. Going through
    // the enable and disable calls lets them look after the loopback bit as well.
    if (regval & PRAX_RXCTRL_RXEN) prax_enable_rx(hw);
    else prax_disable_rx(hw);
    return PRAX_SUCCESS;
}

s32 prax_disable_sec_rx_path_generic(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_disable_sec_rx_path_generic");
    PRAX_WRITE_REG(hw, PRAX_SECRXCTRL, PRAX_READ_REG(hw, PRAX_SECRXCTRL) | PRAX_SECRXCTRL_RX_DIS);
    // Waits for the security block to drain, polling at most 40 times at 1 ms. A time-out is only
    // logged and the function still returns success, so the caller cannot tell the two cases
    // apart.
    for (u32 i = 0; i < 40; ++i) {
        if (PRAX_READ_REG(hw, PRAX_SECRXSTAT) & PRAX_SECRXSTAT_RDY) return PRAX_SUCCESS;
        msec_delay(1);
    }
    PRAX_DEBUGOUT("%s: Rx unit being enabled before security path fully disabled.  Continuing with init.\n");
    return PRAX_SUCCESS;
}

s32 prax_enable_sec_rx_path_generic(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_enable_sec_rx_path_generic");
    PRAX_WRITE_REG(hw, PRAX_SECRXCTRL, PRAX_READ_REG(hw, PRAX_SECRXCTRL) & ~PRAX_SECRXCTRL_RX_DIS);
    // Makes sure the cleared disable bit has reached the device before the caller goes on.
    PRAX_WRITE_FLUSH(hw);
    return PRAX_SUCCESS;
}

s32 prax_get_mac_addr_generic(struct prax_hw *hw, u8 *mac_addr) {
    PRAX_DEBUGFUNC("prax_get_mac_addr_generic");
    const u32 ral = PRAX_READ_REG(hw, PRAX_RAL0);
    const u32 rah = PRAX_READ_REG(hw, PRAX_RAH0);
    // The address is stored with its first byte lowest: RAL 0x33221100 gives 00 11 22 33. Bytes 4
    // and 5 come from the low half of RAH; its upper half, with the valid bit, is left out.
    // mac_addr must have room for six bytes.
    for (u32 i = 0; i < 4; ++i) mac_addr[i] = static_cast<u8>(ral >> (8 * i));
    for (u32 i = 0; i < 2; ++i) mac_addr[4 + i] = static_cast<u8>(rah >> (8 * i));
    return PRAX_SUCCESS;
}

BOOLEAN prax_mng_present(struct prax_hw *hw) {
    if (hw->mac.type < prax_mac_m402EB) return FALSE;
    // Bits 3:1 of FWSM are a mode field, and only the value 2, seen here as 0x4 under the mask,
    // counts as present.
    return (PRAX_READ_REG(hw, PRAX_MVAL(hw, PRAX_MVAL_FWSM)) & 0xE) == 0x4;
}

BOOLEAN prax_mng_enabled(struct prax_hw *hw) {
    // Three conditions must hold: the firmware mode that prax_mng_present looks for, reception
    // enabled in MANC, and, on types up to prax_mac_M403, bit 0x20000000 of FACTPS clear. Newer
    // types are not asked about the last one.
    if ((PRAX_READ_REG(hw, PRAX_MVAL(hw, PRAX_MVAL_FWSM)) & 0xE) != 0x4) return FALSE;
    if ((PRAX_READ_REG(hw, PRAX_MANC) & PRAX_MANC_RCV_TCO_EN) == 0) return FALSE;
    if (hw->mac.type <= prax_mac_M403 && (PRAX_READ_REG(hw, PRAX_MVAL(hw, PRAX_MVAL_FACTPS)) & 0x20000000))
        return FALSE;
    return TRUE;
}

s32 prot_autoc_read_generic(struct prax_hw *hw, BOOLEAN *locked, u32 *reg_val) {
    *locked = FALSE;
    *reg_val = PRAX_READ_REG(hw, PRAX_AUTOC);
    return PRAX_SUCCESS;
}

// Counterpart of prot_autoc_read_generic, which always reports that no lock was taken. The flag
// therefore has no use here and its parameter is unnamed.
s32 prot_autoc_write_generic(struct prax_hw *hw, u32 reg_val, BOOLEAN) {
    PRAX_WRITE_REG(hw, PRAX_AUTOC, reg_val);
    return PRAX_SUCCESS;
}

// ---- Receive addresses and pools -------------------------------------------------------------------------------------

s32 prax_validate_mac_addr(u8 *mac_addr) {
    PRAX_DEBUGFUNC("prax_validate_mac_addr");
    // The lowest bit of the first byte marks a group address, so this rejects broadcast too, since
    // FF has that bit set.
    if (mac_addr[0] & 0x1) {
        VekMaskedDebugPrint(PRAX_DEBUG_MASK, "%s: MAC address is multicast\n", "prax_validate_mac_addr");
        return PRAX_FAIL_BAD_MAC_ADDRESS;
    }
    if ((mac_addr[0] | mac_addr[1] | mac_addr[2] | mac_addr[3] | mac_addr[4] | mac_addr[5]) == 0) {
        VekMaskedDebugPrint(PRAX_DEBUG_MASK, "%s: MAC address is all zeros\n", "prax_validate_mac_addr");
        return PRAX_FAIL_BAD_MAC_ADDRESS;
    }
    return PRAX_SUCCESS;
}

s32 prax_set_rar_generic(struct prax_hw *hw, u32 index, u8 *addr, u32 vmdq, u32 enable_addr) {
    PRAX_DEBUGFUNC("prax_set_rar_generic");
    // Checked before anything is written, because an index past the table would compute the
    // address of some unrelated register.
    if (index >= hw->mac.num_rar_entries) {
        PRAX_DEBUGOUT("%s: RAR index %d is out of range.\n\n", index);
        return PRAX_FAIL_BAD_ARGUMENT;
    }
    (void)prax_set_vmdq(hw, index, vmdq);
    const u32 ral = static_cast<u32>(addr[0]) | static_cast<u32>(addr[1]) << 8 | static_cast<u32>(addr[2]) << 16 |
                    static_cast<u32>(addr[3]) << 24;
    // Keeps bits 30:16 of the old value and drops the valid bit and the old address bytes. For
    // 00:11:22:33:44:55 RAL becomes 0x33221100 and the low half of RAH 0x5544, with bit 31 added
    // if enable_addr is nonzero.
    u32 rah = PRAX_READ_REG(hw, prax_rah(index)) & 0x7FFF0000;
    rah |= static_cast<u32>(addr[4]) | static_cast<u32>(addr[5]) << 8;
    if (enable_addr != 0) rah |= PRAX_RAH_AV;
    // The low part goes first, so an entry that was off does not become valid before its first
    // four bytes are in place.
    PRAX_WRITE_REG(hw, prax_ral(index), ral);
    PRAX_WRITE_REG(hw, prax_rah(index), rah);
    return PRAX_SUCCESS;
}

s32 prax_clear_rar_generic(struct prax_hw *hw, u32 index) {
    PRAX_DEBUGFUNC("prax_clear_rar_generic");
    if (index >= hw->mac.num_rar_entries) {
        PRAX_DEBUGOUT("%s: RAR index %d is out of range.\n\n", index);
        return PRAX_FAIL_BAD_ARGUMENT;
    }
    PRAX_WRITE_REG(hw, prax_ral(index), 0);
    // Drops the valid bit and the last two address bytes but keeps bits 30:16. The pool bits are
    // removed afterwards, when the entry no longer matches.
    PRAX_WRITE_REG(hw, prax_rah(index), PRAX_READ_REG(hw, prax_rah(index)) & 0x7FFF0000);
    (void)prax_clear_vmdq(hw, index, 0xFFFFFFFF);
    return PRAX_SUCCESS;
}

s32 prax_init_rx_addrs_generic(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_init_rx_addrs_generic");
    u8 *addr = hw->mac.addr;
    // Without a usable address in hw->mac.addr, the one the device already holds in entry 0 is
    // copied into it. A usable one is written to entry 0 instead.
    if (prax_validate_mac_addr(addr) != PRAX_SUCCESS) {
        (void)prax_get_mac_addr(hw, addr);
        PRAX_DEBUGOUT("%s:  Keeping Current RAR0 Addr =%.2X %.2X %.2X ", addr[0], addr[1], addr[2]);
        PRAX_DEBUGOUT("%s: %.2X %.2X %.2X\n", addr[3], addr[4], addr[5]);
    } else {
        // Setting the entry also adds it to pool 0, but the prax_clear_vmdq after this branch
        // takes all pools off entry 0 again. The address itself stays, since the generic clear
        // never disables entry 0.
        PRAX_DEBUGOUT("%s: Overriding MAC Address in RAR[0]\n");
        PRAX_DEBUGOUT("%s:  New MAC Addr =%.2X %.2X %.2X ", addr[0], addr[1], addr[2]);
        PRAX_DEBUGOUT("%s: %.2X %.2X %.2X\n", addr[3], addr[4], addr[5]);
        (void)prax_set_rar(hw, 0, addr, 0, PRAX_RAH_AV);
    }
    (void)prax_clear_vmdq(hw, 0, 0xFFFFFFFF);
    hw->addr_ctrl.overflow_promisc = 0;
    // Entry 0 holds the adapter's own address and counts as used, so the clearing loop starts at
    // 1.
    hw->addr_ctrl.rar_used_count = 1;
    PRAX_DEBUGOUT("%s: Clearing RAR[1-%d]\n", hw->mac.num_rar_entries - 1);
    for (u32 i = 1; i < hw->mac.num_rar_entries; ++i) {
        PRAX_WRITE_REG(hw, prax_ral(i), 0);
        // Here the whole of RAH is zeroed, bits 30:16 included, unlike in prax_clear_rar_generic.
        PRAX_WRITE_REG(hw, prax_rah(i), 0);
    }
    hw->addr_ctrl.mta_in_use = 0;
    // Writes the filter type alone, leaving every other bit of MCSTCTRL at 0 while the multicast
    // table is emptied.
    PRAX_WRITE_REG(hw, PRAX_MCSTCTRL, static_cast<u32>(hw->mac.mc_filter_type));
    PRAX_DEBUGOUT("%s:  Clearing MTA\n");
    for (u32 i = 0; i < hw->mac.mcft_size; ++i) PRAX_WRITE_REG(hw, PRAX_MTA + 4 * i, 0);
    (void)prax_init_uta_tables(hw);
    return PRAX_SUCCESS;
}

s32 prax_set_vmdq_generic(struct prax_hw *hw, u32 rar, u32 vmdq) {
    PRAX_DEBUGFUNC("prax_set_vmdq_generic");
    if (rar >= hw->mac.num_rar_entries) {
        PRAX_DEBUGOUT("%s: RAR index %d is out of range.\n\n", rar);
        return PRAX_FAIL_BAD_ARGUMENT;
    }
    // Each entry has two 32-bit pool masks, eight bytes apart from the next entry's. Entry 2 with
    // pool 35 sets bit 3 of the high mask at 0xA614. Pools already set are kept, so an entry can
    // serve several.
    const u32 reg = vmdq < 32 ? PRAX_MPSAR_LO + 8 * rar : PRAX_MPSAR_HI + 8 * rar;
    PRAX_WRITE_REG(hw, reg, PRAX_READ_REG(hw, reg) | 1u << (vmdq % 32));
    return PRAX_SUCCESS;
}

s32 prax_clear_vmdq_generic(struct prax_hw *hw, u32 rar, u32 vmdq) {
    PRAX_DEBUGFUNC("prax_clear_vmdq_generic");
    if (rar >= hw->mac.num_rar_entries) {
        PRAX_DEBUGOUT("%s: RAR index %d is out of range.\n\n", rar);
        return PRAX_FAIL_BAD_ARGUMENT;
    }
    u32 lo = PRAX_READ_REG(hw, PRAX_MPSAR_LO + 8 * rar);
    u32 hi = PRAX_READ_REG(hw, PRAX_MPSAR_HI + 8 * rar);
    // Besides saving writes, this ends the mutual calls with prax_clear_rar_generic: once both
    // masks are zero, the nested call returns here.
    if (lo == 0 && hi == 0) return PRAX_SUCCESS;
    // 0xFFFFFFFF stands for all pools. Any other value must be below 64, since the shifts further
    // down depend on it.
    if (vmdq == 0xFFFFFFFF) {
        if (lo) {
            PRAX_WRITE_REG(hw, PRAX_MPSAR_LO + 8 * rar, 0);
            lo = 0;
        }
        if (hi) {
            PRAX_WRITE_REG(hw, PRAX_MPSAR_HI + 8 * rar, 0);
            hi = 0;
        }
    } else if (vmdq < 32) {
        lo &= ~(1u << vmdq);
        PRAX_WRITE_REG(hw, PRAX_MPSAR_LO + 8 * rar, lo);
    } else {
        hi &= ~(1u << (vmdq - 32));
        PRAX_WRITE_REG(hw, PRAX_MPSAR_HI + 8 * rar, hi);
    }
    // An entry that has lost its last pool is disabled, except entry 0, whose address must
    // survive. lo and hi were updated along with the writes, so they show the new state without
    // reading again.
    if (lo == 0 && hi == 0 && rar != 0) (void)prax_clear_rar(hw, rar);
    return PRAX_SUCCESS;
}

s32 prax_set_vmdq_san_mac_generic(struct prax_hw *hw, u32 vmdq) {
    PRAX_DEBUGFUNC("prax_set_vmdq_san_mac_generic");
    const u32 rar = hw->mac.san_mac_rar_index;
    // Unlike prax_set_vmdq_generic this replaces both masks, so the SAN address ends up in exactly
    // one pool. Pool 40 leaves the low mask 0 and sets bit 8 of the high one.
    if (vmdq < 32) {
        PRAX_WRITE_REG(hw, PRAX_MPSAR_LO + 8 * rar, 1u << vmdq);
        PRAX_WRITE_REG(hw, PRAX_MPSAR_HI + 8 * rar, 0);
    } else {
        PRAX_WRITE_REG(hw, PRAX_MPSAR_LO + 8 * rar, 0);
        PRAX_WRITE_REG(hw, PRAX_MPSAR_HI + 8 * rar, 1u << (vmdq - 32));
    }
    return PRAX_SUCCESS;
}

s32 prax_clear_vfta_generic(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_clear_vfta_generic");
    for (u32 i = 0; i < hw->mac.vft_size; ++i) PRAX_WRITE_REG(hw, PRAX_VFTA + 4 * i, 0);
    // Each of the 64 slots has one filter word and two pool words. Slot 5 has its pool words at
    // 0xF228 and 0xF22C.
    for (u32 s = 0; s < 64; ++s) {
        PRAX_WRITE_REG(hw, PRAX_VLVF + 4 * s, 0);
        PRAX_WRITE_REG(hw, PRAX_VLVFB + 8 * s, 0);
        PRAX_WRITE_REG(hw, PRAX_VLVFB + 8 * s + 4, 0);
    }
    return PRAX_SUCCESS;
}

s32 prax_init_uta_tables_generic(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_init_uta_tables_generic");
    PRAX_DEBUGOUT("%s:  Clearing UTA\n");
    for (u32 i = 0; i < 128; ++i) PRAX_WRITE_REG(hw, PRAX_UTA + 4 * i, 0);
    return PRAX_SUCCESS;
}

void prax_set_mac_anti_spoofing(struct prax_hw *hw, BOOLEAN enable, s32 vf) {
    if (hw->mac.type == prax_mac_m401EB || vf < 0 || vf > 63) return;  // functions 0-63 only
    // One register serves eight functions, with the MAC bits in 7:0 and the VLAN bits in 15:8.
    // Function 10 uses bit 2 of the register at 0x8204. The others' bits are kept by the
    // read-modify-write.
    const u32 reg = PRAX_SPOOF + 4 * static_cast<u32>(vf / 8);
    const u32 bit = 1u << (vf % 8);
    const u32 value = PRAX_READ_REG(hw, reg);
    PRAX_WRITE_REG(hw, reg, enable ? value | bit : value & ~bit);
}

void prax_set_vlan_anti_spoofing(struct prax_hw *hw, BOOLEAN enable, s32 vf) {
    if (hw->mac.type == prax_mac_m401EB || vf < 0 || vf > 63) return;  // functions 0-63 only
    const u32 reg = PRAX_SPOOF + 4 * static_cast<u32>(vf / 8);
    // The same register as for the MAC check, eight bits higher: function 10 has its VLAN bit at
    // position 10.
    const u32 bit = 1u << (8 + vf % 8);
    const u32 value = PRAX_READ_REG(hw, reg);
    PRAX_WRITE_REG(hw, reg, enable ? value | bit : value & ~bit);
}
