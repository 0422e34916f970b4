// Operations common to the PF and the VF: bus information, MSI-X vector count, queue disable, start and stop,
// host state and the statistics counters.
#include "vadre_api.h"
#include "vekdebug.h"

namespace {
// Lanes are a plain number in bits 4 to 9, in the capability and the status word alike, so one
// decoder serves both. The word 0x0083 gives 8 lanes here and code 3 in Speed. Sixteen lanes have
// no case and come back as unknown.
vadre_bus_width Width(UINT16 link) {
    switch ((link >> 4) & 0x3F) {
        case 1: return vadre_bus_width_pcie_x1;
        case 2: return vadre_bus_width_pcie_x2;
        case 4: return vadre_bus_width_pcie_x4;
        case 8: return vadre_bus_width_pcie_x8;
        default: return vadre_bus_width_unknown;
    }
}
vadre_bus_speed Speed(UINT16 link) {
    switch (link & 0xF) {
        case 1: return vadre_bus_speed_2500;
        case 2: return vadre_bus_speed_5000;
        case 3: return vadre_bus_speed_8000;
        default: return vadre_bus_speed_unknown;
    }
}
vadre_bus_payload Payload(UINT32 code) {
    switch (code) {
        case 0: return vadre_bus_payload_128;
        case 1: return vadre_bus_payload_256;
        case 2: return vadre_bus_payload_512;
        default: return vadre_bus_payload_unknown;
    }
}
// Reads give all ones once a PCI device stops answering, and its enable bit would then look set,
// so callers test for this value first.
constexpr UINT32 kMissing = 0xFFFFFFFF;
}  // namespace

INT32 vadre_get_bus_info_generic(vadre_hw *hw) {
    VADRE_ENTER();
    const UINT16 link_caps = vadre_read_pci_cfg_word(hw, 0x7C);
    hw->bus_caps.width = Width(link_caps);
    hw->bus_caps.speed = Speed(link_caps);
    hw->bus_caps.payload = Payload(vadre_read_pci_cfg_word(hw, 0x74) & 0x7);
    const UINT16 link_status = vadre_read_pci_cfg_word(hw, 0x82);
    hw->bus.width = Width(link_status);
    hw->bus.speed = Speed(link_status);
    // The setting in force starts at bit 5, while the capability above is in the lowest three
    // bits; both use the same code. The word 0x0020 gives code 1, 256 bytes.
    hw->bus.payload = Payload((vadre_read_pci_cfg_word(hw, 0x78) >> 5) & 0x7);
    return 0;
}

UINT16 vadre_get_pcie_msix_count_generic(vadre_hw *hw) {
    // The field stores the table size minus one: 0 means one vector, and 0x7FF means 2048, which
    // the next line cuts to 256.
    const UINT16 count = static_cast<UINT16>((vadre_read_pci_cfg_word(hw, 0xB2) & 0x7FF) + 1);
    return count > 256 ? 256 : count;
}

INT32 vadre_start_hw_generic(vadre_hw *hw) {
    hw->mac.tx_ready = TRUE;
    return 0;
}

INT32 vadre_disable_queues_generic(vadre_hw *hw, UINT16 q_cnt) {
    VADRE_ENTER();
    // Cleared before the queues go down, so that vadre_get_host_state_generic does not take a
    // disabled queue for a lost one and ask for a reset.
    hw->mac.tx_ready = FALSE;
    if (hw->hw_addr == nullptr) return 0;
    for (UINT32 i = 0; i < q_cnt; ++i) {
        vadre_write_reg(hw, VADRE_QREG(VADRE_TXDCTL, i),
                        vadre_read_reg(hw, VADRE_QREG(VADRE_TXDCTL, i)) & ~VADRE_TXDCTL_ENABLE);
        vadre_write_reg(hw, VADRE_QREG(VADRE_RXCTL, i),
                        vadre_read_reg(hw, VADRE_QREG(VADRE_RXCTL, i)) & ~VADRE_RXCTL_ENABLE);
    }
    vadre_write_flush(hw);
    vadre_usec_delay(1);
    // One budget covers the whole set of queues. Stopped queues cost nothing; the 1000th poll that
    // finds a queue running gives up and leaves the queues behind it unchecked.
    UINT32 budget = 1000;
    for (UINT32 i = 0; i < q_cnt;) {
        const UINT32 tx = vadre_read_reg(hw, VADRE_QREG(VADRE_TXDCTL, i));
        const UINT32 rx = vadre_read_reg(hw, VADRE_QREG(VADRE_RXCTL, i));
        const bool tx_on = tx != kMissing && (tx & VADRE_TXDCTL_ENABLE) != 0;
        const bool rx_on = rx != kMissing && (rx & VADRE_RXCTL_ENABLE) != 0;
        if (!tx_on && !rx_on) {
            ++i;
            continue;
        }
        if (--budget == 0) return VADRE_ERR_REQUESTS_PENDING;
        vadre_usec_delay(1);
    }
    return 0;
}

INT32 vadre_stop_hw_generic(vadre_hw *hw) { return vadre_disable_queues_generic(hw, hw->mac.max_queues); }

// get_host_state means the question is still open; host_ready is its inverse on return. The flag
// clears once the mailbox has room and a port map is known. Until then a result of 0 with
// host_ready FALSE means ask again later.
INT32 vadre_get_host_state_generic(vadre_hw *hw, BOOLEAN *host_ready) {
    VADRE_ENTER();
    vadre_mbx_info *mbx = &hw->mbx;
    const UINT32 txdctl = vadre_read_reg(hw, VADRE_TXDCTL);
    if (mbx->ops.process != nullptr) mbx->ops.process(hw, mbx);
    INT32 result = 0;
    if (txdctl == kMissing) {
        hw->mac.get_host_state = TRUE;
    } else if ((txdctl & VADRE_TXDCTL_ENABLE) != 0 && !hw->mac.get_host_state) {
        result = 0;
    } else {
        if ((txdctl & VADRE_TXDCTL_ENABLE) == 0) hw->mac.get_host_state = TRUE;
        result = VADRE_ERR_RESET_REQUESTED;
        // A reset is requested when the mailbox has used up its timeout, or when tx_ready is set
        // although the enable bit is clear.
        if (mbx->timeout != 0 && (!hw->mac.tx_ready || (txdctl & VADRE_TXDCTL_ENABLE) != 0)) {
            if (mbx->ops.tx_ready == nullptr || !mbx->ops.tx_ready(mbx, 7)) {
                result = 0;
            } else if (hw->mac.dglort_map == VADRE_DGLORTMAP_NONE) {
                result = hw->mac.ops.request_lport_map != nullptr ? hw->mac.ops.request_lport_map(hw) : 0;
            } else {
                hw->mac.get_host_state = FALSE;
                result = 0;
            }
        }
    }
    *host_ready = hw->mac.get_host_state ? FALSE : TRUE;
    return result;
}

// ---- Statistics ---------------------------------------------------------------------------------------------

UINT32 vadre_read_hw_stats_32b(vadre_hw *hw, UINT32 addr, vadre_hw_stat *stat) {
    // Unsigned subtraction survives a counter wrap: base 0xFFFFFFF0 and reading 0x10 give 0x20.
    // The base stays put, because the caller may read again before it settles on a value.
    const UINT32 delta = vadre_read_reg(hw, addr) - stat->base_l;
    // Zero in base_h forgets the stored owner, so the caller's comparison fails and a delta from
    // an unmapped device is not counted.
    if (hw->hw_addr == nullptr) stat->base_h = 0;
    return delta;
}

UINT64 vadre_read_hw_stats_48b(vadre_hw *hw, UINT32 addr, vadre_hw_stat *stat) {
    UINT32 high = vadre_read_reg(hw, addr + 1), low = 0;
    for (UINT32 pass = 0; pass < VADRE_STABLE_READ_PASSES; ++pass) {
        // Equal high halves before and after this read show that no carry fell in between;
        // otherwise the low half is read again, up to the pass limit.
        low = vadre_read_reg(hw, addr);
        const UINT32 again = vadre_read_reg(hw, addr + 1);
        const bool stable = again == high;
        high = again;
        if (stable) break;
    }
    // The mask takes care of a 48-bit wrap. Base 1:0xFFFFFFFF and reading 2:5 give 6, and
    // vadre_update_hw_base_48b turns that base plus 6 into 2:5.
    const UINT64 delta = (static_cast<UINT64>(high - stat->base_h) << 32) + low - stat->base_l;
    return delta & 0xFFFFFFFFFFFFull;
}

void vadre_update_hw_base_48b(vadre_hw_stat *stat, UINT64 delta) {
    if (delta == 0) return;
    const UINT64 sum = static_cast<UINT64>(stat->base_l) + delta;
    stat->base_l = static_cast<UINT32>(sum);
    stat->base_h = static_cast<UINT32>(stat->base_h + (sum >> 32));
}

namespace {
// Adds a delta to a count when the stored owner matches; the base always advances.
void Advance32(vadre_hw_stat *stat, UINT32 delta, bool counts) {
    if (counts) stat->count += delta;
    stat->base_l += delta;
}
void Advance48(vadre_hw_stat *stat, UINT64 delta, bool counts) {
    if (counts) stat->count += delta;
    vadre_update_hw_base_48b(stat, delta);
}
}  // namespace

// The loop rereads the counters while the owner id changes, so that a delta belongs to one owner.
// tx_packets.base_h stores that owner, as a 32-bit counter has no high half; in tx_bytes it is a
// real high half. After a change of owner the first call moves the bases without counting.
void vadre_update_hw_stats_tx_q(vadre_hw *hw, vadre_hw_stats_q *q, UINT32 idx) {
    const UINT32 id_reg = VADRE_QREG(VADRE_TXQCTL, idx);
    UINT32 id = vadre_read_reg(hw, id_reg), packets = 0;
    UINT64 bytes = 0;
    for (UINT32 pass = 0; pass < VADRE_STABLE_READ_PASSES; ++pass) {
        packets = vadre_read_hw_stats_32b(hw, VADRE_QREG(VADRE_QPTC, idx), &q->tx_packets);
        bytes = packets != 0 ? vadre_read_hw_stats_48b(hw, VADRE_QREG(VADRE_QBTC_L, idx), &q->tx_bytes) : 0;
        const UINT32 again = vadre_read_reg(hw, id_reg);
        const bool stable = (again & 0x7F) == (id & 0x7F);
        id = again;
        if (stable) break;
    }
    // Bit 31 keeps owner 0 apart from the zero that vadre_unbind_hw_stats_q writes.
    const UINT32 owner = (id & 0x7F) | 0x80000000u;
    const bool counts = q->tx_packets.base_h == owner;
    Advance32(&q->tx_packets, packets, counts);
    Advance48(&q->tx_bytes, bytes, counts);
    q->tx_packets.base_h = owner;
}

void vadre_update_hw_stats_rx_q(vadre_hw *hw, vadre_hw_stats_q *q, UINT32 idx) {
    const UINT32 id_reg = VADRE_QREG(VADRE_RXCTL, idx);
    UINT32 id = vadre_read_reg(hw, id_reg), packets = 0, drops = 0;
    UINT64 bytes = 0;
    for (UINT32 pass = 0; pass < VADRE_STABLE_READ_PASSES; ++pass) {
        drops = vadre_read_hw_stats_32b(hw, VADRE_QREG(VADRE_QPRDC, idx), &q->rx_drops);
        packets = vadre_read_hw_stats_32b(hw, VADRE_QREG(VADRE_QPRC, idx), &q->rx_packets);
        bytes = packets != 0 ? vadre_read_hw_stats_48b(hw, VADRE_QREG(VADRE_QBRC_L, idx), &q->rx_bytes) : 0;
        const UINT32 again = vadre_read_reg(hw, id_reg);
        // The owner id lies in bits 2 to 8 of this register and is kept unshifted. Drops go by the
        // owner stored with the packets.
        const bool stable = (again & 0x1FC) == (id & 0x1FC);
        id = again;
        if (stable) break;
    }
    const UINT32 owner = (id & 0x1FC) | 0x80000000u;
    const bool counts = q->rx_packets.base_h == owner;
    Advance32(&q->rx_drops, drops, counts);
    Advance32(&q->rx_packets, packets, counts);
    Advance48(&q->rx_bytes, bytes, counts);
    q->rx_packets.base_h = owner;
}

void vadre_update_hw_stats_q(vadre_hw *hw, vadre_hw_stats_q *q, UINT32 idx, UINT32 count) {
    for (UINT32 i = 0; i < count; ++i) {
        vadre_update_hw_stats_tx_q(hw, &q[i], idx + i);
        vadre_update_hw_stats_rx_q(hw, &q[i], idx + i);
    }
}

// Counts and bases are kept. A stored owner has bit 31 set, so zero matches none and the next
// update just takes new bases.
void vadre_unbind_hw_stats_q(vadre_hw_stats_q *q, UINT32, UINT32 count) {
    for (UINT32 i = 0; i < count; ++i) q[i].tx_packets.base_h = q[i].rx_packets.base_h = 0;
}
