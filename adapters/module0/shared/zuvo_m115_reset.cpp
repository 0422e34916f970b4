// The m115 family's controller resets, hardware initialisation, station address and receive FIFO flush.
#include "zuvo_osdep.h"

namespace {

// Resets and initialises the controller and flushes its receive FIFO. Both reset paths stop bus
// mastering and traffic, write CTRL, wait for the automatic NVM read, then mask interrupts again
// and read ICR. Failures on the way are only traced, and the result is that of the alternate
// address check. The m120 path picks its kind of reset from global_device_reset, which it
// consumes. The flush saves the registers it disturbs and writes them back at the end, apart from
// one RFCTL bit that stays set.
constexpr u32 IMC_ALL = 0xFFFFFFFF;
// The m120 SGMII board whose reset write must not be followed by a flush.
constexpr u16 DEV_ID_M120_SGMII_NO_FLUSH = 0x2D71;
constexpr u32 TCTL_PSP = 0x8;
constexpr u32 RESET_SETTLE_MS = 10;
constexpr u32 DEVICE_RESET_WAIT_MS = 5;

// The reset-time settings of an m115 without NVM: (register, byte offset, data) through the 8-bit control
// registers.
struct Init8Bit {
    u32 reg, offset;
    u8 data;
};
constexpr Init8Bit M115_RESET_SCRIPT[] = {
    {0x0024, 0x00, 0x0C}, {0x0024, 0x01, 0x78}, {0x0024, 0x1B, 0x23}, {0x0024, 0x23, 0x15}, {0x5B48, 0x14, 0x00},
    {0x5B48, 0x10, 0x00}, {0x5B44, 0x00, 0xEC}, {0x5B44, 0x61, 0xDF}, {0x5B44, 0x34, 0x05}, {0x5B44, 0x2F, 0x81},
    {0x5B4C, 0x02, 0x47}, {0x5B4C, 0x14, 0x00}, {0x5B4C, 0x10, 0x00},
};

// Receive FIFO flush registers.
constexpr u32 RFCTL = 0x5008, RFCTL_IPV6_EX_DIS = 0x10000, RFCTL_LEF = 0x40000;
constexpr u32 MANC = 0x5820, MANC_RCV_TCO_EN = 0x20000;
constexpr u32 RXDCTL0 = 0x2828, RXDCTL_STRIDE = 0x100, RXDCTL_QUEUE_ENABLE = 0x2000000;
constexpr u32 RLPML = 0x5004;
constexpr u32 RCTL_SBP = 0x4, RCTL_UPE = 0x2, RCTL_LPE = 0x20;
constexpr u32 ROC = 0x40AC, RNBC = 0x40A0, MPC = 0x4010;
constexpr u32 FLUSH_QUEUES = 4;
// Counted in polls of 1 ms, so the flush waits about 10 ms at most for the four queues together.
constexpr u32 QUEUE_DISABLE_MS = 10;

// Interrupts masked, receive off, transmit off with pad-short-packets, then a settling wait.
void quiesce(struct zuvo_hw *hw, const char *caller) {
    VekMaskedDebugPrint(ZUVO_DEBUG_MASK, "%s: Masking off all interrupts\n", caller);
    ZUVO_WRITE_REG(hw, ZUVO_IMC, IMC_ALL);
    ZUVO_WRITE_REG(hw, ZUVO_RCTL, 0);
    ZUVO_WRITE_REG(hw, ZUVO_TCTL, TCTL_PSP);
    // Pushes the writes out to the device before the settling wait starts; otherwise the wait
    // could run while they are still on their way.
    ZUVO_WRITE_FLUSH(hw);
    msec_delay(RESET_SETTLE_MS);
}

}  // namespace

s32 zuvo_reset_init_script_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_reset_init_script_m115");
    if (hw->mac.type != zuvo_m115) return ZUVO_STATUS_SUCCESS;
    DEBUGOUT("%s: Running reset init script for m115\n");
    // Rows are written in table order, and a failed write does not stop the rows after it or
    // change the result.
    for (const Init8Bit &step : M115_RESET_SCRIPT) (void)zuvo_write_8bit_ctrl_reg_generic(hw, step.reg, step.offset, step.data);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_reset_hw_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_reset_hw_m115");
    if (zuvo_disable_pcie_master_generic(hw) != ZUVO_STATUS_SUCCESS)
        DEBUGOUT("%s: PCI-E Master disable polling has failed.\n");
    (void)zuvo_set_pcie_completion_timeout(hw);
    quiesce(hw, __func__);
    // Read after quiesce, so that the reset write keeps the current CTRL bits and adds only RST.
    const u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    DEBUGOUT("%s: Issuing a global reset to MAC\n");
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, ctrl | ZUVO_CTRL_RST);
    if (zuvo_get_auto_rd_done_generic(hw) != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: Auto Read Done did not complete\n");
    // The script supplies settings that would otherwise come from NVM, so it runs after the
    // auto-read wait and only when EECD reports no NVM.
    if ((ZUVO_READ_REG(hw, ZUVO_EECD) & ZUVO_EECD_PRES) == 0) (void)zuvo_reset_init_script_m115(hw);
    ZUVO_WRITE_REG(hw, ZUVO_IMC, IMC_ALL);
    (void)ZUVO_READ_REG(hw, ZUVO_ICR);
    return zuvo_check_alt_mac_addr_generic(hw);
}

s32 zuvo_reset_hw_m120(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_reset_hw_m120");
    bool global_reset = hw->dev_spec._m115.global_device_reset;
    // The request is one-shot: it is cleared before anything can fail, so the next reset is a
    // plain one unless it is set again.
    hw->dev_spec._m115.global_device_reset = false;
    if (hw->mac.type == zuvo_m120) global_reset = false;

    const u32 ctrl = ZUVO_READ_REG(hw, ZUVO_CTRL);
    if (zuvo_disable_pcie_master_generic(hw) != ZUVO_STATUS_SUCCESS)
        DEBUGOUT("%s: PCI-E Master disable polling has failed.\n");
    quiesce(hw, __func__);

    u32 reset = ctrl | ZUVO_CTRL_RST;
    if (global_reset) {
        // Without an acquire hook, or when the lock is refused, global_reset goes back to false:
        // the plain RST is used and nothing is released at the end.
        if (hw->mac.ops.acquire_swfw_sync == nullptr ||
            hw->mac.ops.acquire_swfw_sync(hw, ZUVO_SWFW_PWRTS_SM) != ZUVO_STATUS_SUCCESS) {
            global_reset = false;
        } else if ((ZUVO_READ_REG(hw, ZUVO_STATUS) & ZUVO_STATUS_DEV_RST_SET) == 0) {
            // DEV_RST takes the place of RST here. If STATUS already shows DEV_RST_SET, the plain
            // RST stands, though the lock stays held to the end.
            reset = ctrl | ZUVO_CTRL_DEV_RST;
        }
    }
    ZUVO_WRITE_REG(hw, ZUVO_CTRL, reset);
    if (hw->device_id != DEV_ID_M120_SGMII_NO_FLUSH) ZUVO_WRITE_FLUSH(hw);
    msec_delay(DEVICE_RESET_WAIT_MS);

    if (zuvo_get_auto_rd_done_generic(hw) != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: Auto Read Done did not complete\n");
    ZUVO_WRITE_REG(hw, ZUVO_STATUS, ZUVO_STATUS_DEV_RST_SET);
    ZUVO_WRITE_REG(hw, ZUVO_IMC, IMC_ALL);
    (void)ZUVO_READ_REG(hw, ZUVO_ICR);
    if (zuvo_reset_mdicnfg_m120(hw) != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: Could not reset MDICNFG based on EEPROM\n");

    const s32 status = zuvo_check_alt_mac_addr_generic(hw);
    // global_reset is still true only when the lock was taken, which keeps acquire and release
    // paired.
    if (global_reset && hw->mac.ops.release_swfw_sync != nullptr) hw->mac.ops.release_swfw_sync(hw, ZUVO_SWFW_PWRTS_SM);
    return status;
}

s32 zuvo_init_hw_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_hw_m115");
    struct zuvo_mac_info &mac = hw->mac;
    if (zuvo_id_led_init(hw) != ZUVO_STATUS_SUCCESS) DEBUGOUT("%s: Error initializing identification LED\n");
    DEBUGOUT("%s: Initializing the IEEE VLAN\n");
    zuvo_clear_vfta(hw);
    zuvo_init_rx_addrs_generic(hw, mac.rar_entry_count);
    DEBUGOUT("%s: Zeroing the MTA\n");
    for (u32 i = 0; i < mac.mta_reg_count; ++i) ZUVO_WRITE_REG_ARRAY(hw, ZUVO_MTA, i, 0);
    DEBUGOUT("%s: Zeroing the UTA\n");
    for (u32 i = 0; i < mac.uta_reg_count; ++i) ZUVO_WRITE_REG_ARRAY(hw, ZUVO_UTA, i, 0);
    // A failed link set-up is returned only after the MTU is set and the counters are cleared.
    const s32 status = zuvo_setup_link(hw);
    hw->dev_spec._m115.mtu = 1500;
    zuvo_clear_hw_cntrs_m115(hw);
    return status;
}

s32 zuvo_read_mac_addr_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_read_mac_addr_m115");
    const s32 status = zuvo_check_alt_mac_addr_generic(hw);
    if (status != ZUVO_STATUS_SUCCESS) return status;
    return zuvo_read_mac_addr_generic(hw);
}

void zuvo_rx_fifo_flush_m115(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_rx_fifo_flush_m115");
    const u32 rfctl = ZUVO_READ_REG(hw, RFCTL) | RFCTL_IPV6_EX_DIS;
    ZUVO_WRITE_REG(hw, RFCTL, rfctl);
    if (hw->mac.type != zuvo_m115 || (ZUVO_READ_REG(hw, MANC) & MANC_RCV_TCO_EN) == 0) return;

    u32 rxdctl[FLUSH_QUEUES];
    for (u32 q = 0; q < FLUSH_QUEUES; ++q) {
        // The saved value keeps the queue's own enable bit, so a queue that was off before the
        // flush is also off after it.
        rxdctl[q] = ZUVO_READ_REG(hw, RXDCTL0 + RXDCTL_STRIDE * q);
        ZUVO_WRITE_REG(hw, RXDCTL0 + RXDCTL_STRIDE * q, rxdctl[q] & ~RXDCTL_QUEUE_ENABLE);
    }
    u32 ms = 0;
    for (; ms < QUEUE_DISABLE_MS; ++ms) {
        msec_delay(1);
        u32 enabled = 0;
        // One test covers all the queues: the enable bit of the OR is 0 only when none of them
        // still has it set.
        for (u32 q = 0; q < FLUSH_QUEUES; ++q) enabled |= ZUVO_READ_REG(hw, RXDCTL0 + RXDCTL_STRIDE * q);
        if ((enabled & RXDCTL_QUEUE_ENABLE) == 0) break;
    }
    if (ms == QUEUE_DISABLE_MS) DEBUGOUT("%s: Queue disable timed out after 10ms\n");

    ZUVO_WRITE_REG(hw, RFCTL, rfctl & ~RFCTL_LEF);
    const u32 rlpml = ZUVO_READ_REG(hw, RLPML);
    ZUVO_WRITE_REG(hw, RLPML, 0);
    const u32 rctl = ZUVO_READ_REG(hw, ZUVO_RCTL);
    // The two RCTL writes differ only in bit 0x2. With rctl 0x06 they are 0x20 and then 0x22, and
    // the restore below writes 0x06 again.
    ZUVO_WRITE_REG(hw, ZUVO_RCTL, (rctl & ~(RCTL_SBP | RCTL_UPE)) | RCTL_LPE);
    ZUVO_WRITE_REG(hw, ZUVO_RCTL, (rctl & ~(RCTL_SBP | RCTL_UPE | RCTL_LPE)) | RCTL_UPE | RCTL_LPE);
    ZUVO_WRITE_FLUSH(hw);
    msec_delay(2);

    // Restoring goes queues first, then RCTL with a flush, and the length limit and RFCTL only
    // after that.
    for (u32 q = 0; q < FLUSH_QUEUES; ++q) ZUVO_WRITE_REG(hw, RXDCTL0 + RXDCTL_STRIDE * q, rxdctl[q]);
    ZUVO_WRITE_REG(hw, ZUVO_RCTL, rctl);
    ZUVO_WRITE_FLUSH(hw);
    ZUVO_WRITE_REG(hw, RLPML, rlpml);
    ZUVO_WRITE_REG(hw, RFCTL, rfctl);
    (void)ZUVO_READ_REG(hw, ROC);
    (void)ZUVO_READ_REG(hw, RNBC);
    (void)ZUVO_READ_REG(hw, MPC);
}
