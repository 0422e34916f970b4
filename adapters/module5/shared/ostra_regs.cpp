// The 40 Gb shared code's register routines, its self-tests and the partition start-up through the alternate
// RAM (see ostra_regs.h).
#include "ostra_regs.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

constexpr UINT32 kDebugTopic = 0x40;

// ---- MDIO master ----
constexpr UINT32 kMdioBusy = 0x40000000u, kMdioEnable = 0x80000000u;
// The clause 22 codes leave out the busy bit, which their callers add. The clause 45 codes below
// already contain busy and 0x80000000.
constexpr UINT32 kMdioStart22 = 0x10000000u, kMdioWrite22 = 0x04000000u, kMdioRead22 = 0x08000000u;
constexpr UINT32 kMdioAddress45 = 0xC0000000u, kMdioWrite45 = 0xC4000000u, kMdioRead45 = 0xCC000000u;
// 1000 polls of 10 microseconds make a command wait about 10 ms before it counts as failed.
constexpr UINT32 kMdioPolls = 1000, kMdioPollUs = 10;
constexpr UINT32 kMdioFieldMax = 31;  // register, page and PHY address travel in 5-bit fields

// Each port has its own 32-bit register, 4 bytes after the previous port's.
UINT32 MdioCommandRegister(const ostra_hw *hw) { return OSTRA_GLGEN_MSCA + 4 * hw->func_caps.mdio_port_num; }
UINT32 MdioDataRegister(const ostra_hw *hw) { return OSTRA_GLGEN_MSRWD + 4 * hw->func_caps.mdio_port_num; }
// The command registers of the ports end where the data registers begin: a port number the firmware's capabilities
// give past them would put a command into a data register, or further on.
constexpr UINT32 kMdioPorts = (OSTRA_GLGEN_MSRWD - OSTRA_GLGEN_MSCA) / 4;
bool MdioPortFits(const ostra_hw *hw) { return hw->func_caps.mdio_port_num < kMdioPorts; }

// Writes a command and waits for the master to clear its busy bit.
bool MdioCommand(ostra_hw *hw, UINT32 command) {
    // The command carries the busy bit itself, so the first poll cannot mistake a command not yet
    // begun for a finished one.
    wr32(hw, MdioCommandRegister(hw), command);
    for (UINT32 poll = 0; poll < kMdioPolls; ++poll) {
        if ((rd32(hw, MdioCommandRegister(hw)) & kMdioBusy) == 0) return true;
        ostra_usec_delay(kMdioPollUs);
    }
    // A timeout only stops the waiting; the command is not withdrawn from the master.
    return false;
}

// ---- LEDs ----
constexpr UINT32 kLedFirstPin = 22, kLedLastPin = 29;
constexpr UINT32 kGpioPortMask = 0x3, kGpioNotLed = 0x8, kGpioBlink = 0x800;
constexpr UINT32 kGpioModeShift = 12, kGpioModeMask = 0x1Fu << 12;
constexpr UINT32 kLedModeLinkActivity = 10, kLedModeFwControlled = 13, kLedModeLinkSpeed = 14, kLedModeOn = 12;
constexpr UINT8 kLedMmd = 30;
constexpr UINT16 kLedFirstRegister = 0xC430, kLedLastRegister = 0xC432;
constexpr UINT16 kLedSelected = 0x00F0, kLedOn = 0x0100;

// Pins in these three modes are passed over by both the reading and the setting routine, so their
// mode is neither reported nor overwritten.
bool SkippedLedMode(UINT32 mode) {
    return mode == kLedModeLinkActivity || mode == kLedModeFwControlled || mode == kLedModeLinkSpeed;
}

// True for 1.5 and later minor versions, and for any major version other than 1; 1.4 gives false.
bool ApiAtLeast15(const ostra_hw *hw) { return hw->aq.api_maj_ver != 1 || hw->aq.api_min_ver > 4; }

// ---- Receive control ----
constexpr UINT32 kRxCtlRetries = 5, kRxCtlRetryMs = 1;

// ---- The register test ----
enum class CountFrom { Table, TxQueuePairs, VectorsLessOne };
// The source of each entry's element count, entry by entry with ostra_reg_list.
constexpr CountFrom kRegCountFrom[] = {
    CountFrom::TxQueuePairs,   CountFrom::Table, CountFrom::VectorsLessOne, CountFrom::VectorsLessOne,
    CountFrom::VectorsLessOne, CountFrom::Table, CountFrom::Table,          CountFrom::Table,
    CountFrom::VectorsLessOne, CountFrom::VectorsLessOne, CountFrom::Table, CountFrom::Table,
};
// The registers each entry's block holds in the family's map, which a count from the capabilities never passes:
// the three vector blocks lie 512 registers apart, the queue blocks hold 2048 (an 11-bit queue number; the receive
// and transmit queue-cause blocks lie 2048 registers apart).
constexpr UINT32 kVectorBlock = 512, kQueueBlock = 2048;
// The entries stand in the order of ostra_reg_list. The closing 0 belongs to its end marker.
constexpr UINT32 kRegBlockSize[] = {
    kQueueBlock, 3, kVectorBlock, kVectorBlock, kVectorBlock, 1, 1, 1, kQueueBlock, kQueueBlock, 1, 0,
};
// The first two patterns are complements, and so are the last two: each tested bit has to hold
// both 0 and 1 in either pair.
constexpr UINT32 kRegPatterns[] = {0x5A5A5A5A, 0xA5A5A5A5, 0x00000000, 0xFFFFFFFF};

// Tests one register with every pattern; the register holds its own value again whatever the outcome.
INT32 TestRegister(ostra_hw *hw, UINT32 reg, UINT32 mask) {
    const UINT32 saved = rd32(hw, reg);
    INT32 status = OSTRA_SUCCESS;
    for (UINT32 pattern : kRegPatterns) {
        wr32(hw, reg, pattern & mask);
        // Only bits under the mask are compared, as the others need not take what is written.
        if ((rd32(hw, reg) & mask) != (pattern & mask)) {
            status = OSTRA_ERR_DIAG_TEST_FAILED;
            break;
        }
    }
    // A failed pattern breaks out of the loop to this line, so the old value goes back in that
    // case too.
    wr32(hw, reg, saved);
    // The restored value is compared in full, without the mask: a register whose other bits change
    // by themselves would fail here.
    if (rd32(hw, reg) != saved) status = OSTRA_ERR_DIAG_TEST_FAILED;
    return status;
}

// ---- Partition start-up ----
constexpr UINT32 kAltRamDwordsPerPf = 64, kAltRamUserPriority = 12, kAltRamOuterVlan = 13;
constexpr UINT32 kAltRamValid = 0x80000000u;
constexpr UINT32 kPfCountMask = 0x1F, kMfpSkiv10 = 0x2, kUldCoreDone = 0x8;
// 102 polls of 50 ms allow about 5.1 seconds for the reset after the first second of settling.
constexpr UINT32 kCoreResetSettleMs = 1000, kCoreResetPollMs = 50, kCoreResetPolls = 102, kResumeWaitMs = 100;

void LogAqFailure(ostra_hw *hw, const char *routine, const char *what, UINT16 opcode, INT32 status) {
    // When the firmware refused the command, its own answer in `asq_last_status` says more than
    // the general status, so that is what gets printed.
    if (status == OSTRA_ERR_ADMIN_QUEUE_ERROR)
        ostra_debug(hw, kDebugTopic, "%s: AQ command %s failed Opcode %x AQ Error: %d\n", routine, what, opcode,
                    static_cast<int>(hw->aq.asq_last_status));
    else
        ostra_debug(hw, kDebugTopic, "%s: AQ command %s failed Opcode %x Status: %d\n", routine, what, opcode,
                    static_cast<int>(status));
}

}  // namespace

// ---- Receive control, filter control ---------------------------------------------------------------------------------

UINT32 ostra_read_rx_ctl(ostra_hw *hw, UINT32 reg_addr) {
    if (ApiAtLeast15(hw)) {
        for (UINT32 retry = 0;; ++retry) {
            UINT32 value = 0;
            const INT32 status = ostra_aq_rx_ctl_read_register(hw, reg_addr, &value, nullptr);
            if (status == OSTRA_SUCCESS) return value;
            // Only a "try again" answer is repeated: up to five waits of 1 ms, thus six attempts.
            // Any other error leaves the loop at once.
            if (hw->aq.asq_last_status != OSTRA_AQ_RC_EAGAIN || retry >= kRxCtlRetries) break;
            ostra_msec_delay(kRxCtlRetryMs);
        }
    }
    // Reached with an older interface or after the firmware path failed. The routine has no way to
    // report an error, so the direct read is the last resort.
    return rd32(hw, reg_addr);
}

void ostra_write_rx_ctl(ostra_hw *hw, UINT32 reg_addr, UINT32 reg_val) {
    if (ApiAtLeast15(hw)) {
        for (UINT32 retry = 0;; ++retry) {
            // A successful command returns here, so the direct write below does not repeat it.
            if (ostra_aq_rx_ctl_write_register(hw, reg_addr, reg_val, nullptr) == OSTRA_SUCCESS) return;
            if (hw->aq.asq_last_status != OSTRA_AQ_RC_EAGAIN || retry >= kRxCtlRetries) break;
            ostra_msec_delay(kRxCtlRetryMs);
        }
    }
    wr32(hw, reg_addr, reg_val);
}

// `settings` is used without a null test; ostra_set_filter_control makes that test before it
// calls.
INT32 ostra_validate_filter_settings(ostra_hw *hw, ostra_filter_control_settings *settings) {
    // These limits must come first, because the two FCoE values serve as shift counts in the next
    // step.
    if (settings->fcoe_filt_num > OSTRA_HASH_FILTER_SIZE_32K || settings->fcoe_cntx_num > OSTRA_DMA_CNTX_SIZE_4K ||
        settings->pe_filt_num > OSTRA_HASH_FILTER_SIZE_1M || settings->pe_cntx_num > OSTRA_DMA_CNTX_SIZE_256K)
        return OSTRA_ERR_PARAM;
    // Each step of a setting doubles its share: contexts 1 and filters 2 need 0x400 + 0x1000 =
    // 0x1400, which must not exceed the low 16 bits of the limit register.
    const UINT32 needed = (0x200u << settings->fcoe_cntx_num) + (0x400u << settings->fcoe_filt_num);
    if ((rd32(hw, OSTRA_GLHMC_FCOEFMAX) & 0xFFFF) < needed) return OSTRA_ERR_INVALID_SIZE;
    return OSTRA_SUCCESS;
}

INT32 ostra_set_filter_control(ostra_hw *hw, ostra_filter_control_settings *settings) {
    if (settings == nullptr) return OSTRA_ERR_PARAM;
    if (const INT32 invalid = ostra_validate_filter_settings(hw, settings)) return invalid;
    UINT32 value = ostra_read_rx_ctl(hw, OSTRA_PFQF_CTL_0);
    // Clears bits 0 to 16, the four size fields and the hash table size, so that old values do not
    // mix with the new ones. Bits 17 to 19 are kept: the three enable settings can set their bit,
    // but a false one leaves it as it was.
    value &= ~0x1FFFFu;
    value |= settings->pe_filt_num & 0x1F;
    value |= (settings->pe_cntx_num & 0x1F) << 5;
    value |= (settings->fcoe_filt_num & 0xF) << 10;
    value |= (settings->fcoe_cntx_num & 0x3) << 14;
    if (settings->hash_lut_size == OSTRA_HASH_LUT_SIZE_512) value |= 1u << 16;
    if (settings->enable_fdir) value |= 1u << 17;
    if (settings->enable_ethtype) value |= 1u << 18;
    if (settings->enable_macvlan) value |= 1u << 19;
    ostra_write_rx_ctl(hw, OSTRA_PFQF_CTL_0, value);
    return OSTRA_SUCCESS;
}

// ---- MDIO master, PHY address table ------------------------------------------------------------------------------------

UINT8 ostra_get_phy_address(ostra_hw *hw, UINT8 dev_num) {
    const UINT32 table = rd32(hw, OSTRA_GLGEN_MDIO_I2C_SEL + 4 * hw->func_caps.mdio_port_num);
    // Five bits per device, the first at bit 5: device 2 is read from bits 15 to 19. The shift
    // must stay below 32; the LED routines pass 0 to 3, which gives shifts of 5 to 20.
    return static_cast<UINT8>((table >> (5 * dev_num + 5)) & 0x1F);
}

INT32 ostra_write_phy_register_clause22(ostra_hw *hw, UINT16 reg, UINT8 phy_addr, UINT16 value) {
    if (reg > kMdioFieldMax || phy_addr > kMdioFieldMax) return OSTRA_ERR_PARAM;
    if (!MdioPortFits(hw)) return OSTRA_ERR_PARAM;
    // The data must be in place before the command, which starts the transfer.
    wr32(hw, MdioDataRegister(hw), value);
    // Register 4 on PHY 1 gives 0x54240000: 0x40000 for the register, 0x200000 for the PHY, and
    // 0x54000000 for busy, start and write.
    const UINT32 command = static_cast<UINT32>(reg) << 16 | static_cast<UINT32>(phy_addr) << 21 | kMdioBusy |
                           kMdioStart22 | kMdioWrite22;
    return MdioCommand(hw, command) ? OSTRA_SUCCESS : OSTRA_ERR_TIMEOUT;
}

INT32 ostra_read_phy_register_clause22(ostra_hw *hw, UINT16 reg, UINT8 phy_addr, UINT16 *value) {
    if (reg > kMdioFieldMax || phy_addr > kMdioFieldMax || value == nullptr) return OSTRA_ERR_PARAM;
    if (!MdioPortFits(hw)) return OSTRA_ERR_PARAM;
    const UINT32 command = static_cast<UINT32>(reg) << 16 | static_cast<UINT32>(phy_addr) << 21 | kMdioBusy |
                           kMdioStart22 | kMdioRead22;
    // The data register holds the answer only once busy has cleared. The answer is in its upper
    // half, while data to be written goes into the lower; on a timeout `*value` is left alone.
    if (!MdioCommand(hw, command)) {
        ostra_debug(hw, kDebugTopic, "PHY: Can't write command to external PHY.\n");
        return OSTRA_ERR_TIMEOUT;
    }
    *value = static_cast<UINT16>(rd32(hw, MdioDataRegister(hw)) >> 16);
    return OSTRA_SUCCESS;
}

INT32 ostra_write_phy_register_clause45(ostra_hw *hw, UINT8 page, UINT16 reg, UINT8 phy_addr, UINT16 value) {
    // `reg` needs no limit: clause 45 sends it as a full 16-bit address in a cycle of its own.
    if (page > kMdioFieldMax || phy_addr > kMdioFieldMax) return OSTRA_ERR_PARAM;
    if (!MdioPortFits(hw)) return OSTRA_ERR_PARAM;
    const UINT32 target = static_cast<UINT32>(page) << 16 | static_cast<UINT32>(phy_addr) << 21;
    // The first of two commands tells the PHY which register is meant. Page 30, PHY 1 and register
    // 0xC430 give 0xC03EC430.
    if (!MdioCommand(hw, reg | target | kMdioAddress45)) {
        ostra_debug(hw, kDebugTopic, "PHY: Can't write command to external PHY.\n");
        return OSTRA_ERR_TIMEOUT;
    }
    // The data register is loaded between the two commands: the address cycle is over, and the
    // write cycle picks the value up.
    wr32(hw, MdioDataRegister(hw), value);
    return MdioCommand(hw, target | kMdioWrite45) ? OSTRA_SUCCESS : OSTRA_ERR_TIMEOUT;
}

INT32 ostra_read_phy_register_clause45(ostra_hw *hw, UINT8 page, UINT16 reg, UINT8 phy_addr, UINT16 *value) {
    if (page > kMdioFieldMax || phy_addr > kMdioFieldMax || value == nullptr) return OSTRA_ERR_PARAM;
    if (!MdioPortFits(hw)) return OSTRA_ERR_PARAM;
    const UINT32 target = static_cast<UINT32>(page) << 16 | static_cast<UINT32>(phy_addr) << 21;
    if (!MdioCommand(hw, reg | target | kMdioAddress45)) {
        ostra_debug(hw, kDebugTopic, "PHY: Can't write command to external PHY.\n");
        return OSTRA_ERR_TIMEOUT;
    }
    // The read command repeats only page and PHY; the register is the one set by the address
    // command before it, so no other command may come between them on this bus.
    if (!MdioCommand(hw, target | kMdioRead45)) {
        ostra_debug(hw, kDebugTopic, "PHY: Can't read register value from external PHY.\n");
        return OSTRA_ERR_TIMEOUT;
    }
    *value = static_cast<UINT16>(rd32(hw, MdioDataRegister(hw)) >> 16);
    return OSTRA_SUCCESS;
}

// ---- LEDs -----------------------------------------------------------------------------------------------------------

UINT32 ostra_led_is_mine(ostra_hw *hw, INT32 idx) {
    // The index is checked before it reaches the `led` array, which also lets a caller pass a
    // negative one.
    if (idx < 0 || idx >= static_cast<INT32>(OSTRA_HW_CAP_MAX_GPIO) || !hw->func_caps.led[idx]) return 0;
    const UINT32 value = rd32(hw, OSTRA_GLGEN_GPIO_CTL + 4 * static_cast<UINT32>(idx));
    // The low two bits name the port that owns the pin. For port 1 a control word ending in binary
    // 0001 passes; one ending in 1001 has the "not an LED" bit and is refused.
    if ((value & kGpioNotLed) != 0 || (value & kGpioPortMask) != hw->port) return 0;
    return value;
}

UINT32 ostra_led_get(ostra_hw *hw) {
    for (UINT32 pin = kLedFirstPin; pin <= kLedLastPin; ++pin) {
        const UINT32 value = ostra_led_is_mine(hw, static_cast<INT32>(pin));
        if (value == 0) continue;
        const UINT32 mode = (value & kGpioModeMask) >> kGpioModeShift;
        // The first pin with a mode of interest answers for the port. The 0 returned after the
        // loop cannot be told from a pin whose mode is 0.
        if (!SkippedLedMode(mode)) return mode;
    }
    return 0;
}

void ostra_led_set(ostra_hw *hw, UINT32 mode, BOOLEAN blink) {
    // A mode above 15 is only logged. The five-bit field below takes what fits, so 0x21 would be
    // stored as 1.
    if (mode > 15) ostra_debug(hw, kDebugTopic, "%s: invalid mode passed in %X\n", "ostra_led_set", mode);
    for (UINT32 pin = kLedFirstPin; pin <= kLedLastPin; ++pin) {
        UINT32 value = ostra_led_is_mine(hw, static_cast<INT32>(pin));
        if (value == 0 || SkippedLedMode((value & kGpioModeMask) >> kGpioModeShift)) continue;
        // Only bits 12 to 16 change: mode 4 becomes 0x4000, and the port and other control bits
        // stay.
        value = (value & ~kGpioModeMask) | ((mode << kGpioModeShift) & kGpioModeMask);
        // The steady-on mode, 12, never gets the blink bit, even if the caller asks for it.
        if (blink && mode != kLedModeOn) value |= kGpioBlink;
        else value &= ~kGpioBlink;
        wr32(hw, OSTRA_GLGEN_GPIO_CTL + 4 * pin, value);
        // Only the first suitable pin is set; this is the pin ostra_led_get would report, as both
        // search in the same order and skip the same modes.
        return;
    }
}

INT32 ostra_led_get_phy(ostra_hw *hw, UINT16 *led_addr, UINT16 *val) {
    // The low two bits of this register choose the entry in the PHY address table; `hw->port` is
    // not used for it.
    const UINT8 port = static_cast<UINT8>(rd32(hw, 0x1C0480) & 0x3);
    const UINT8 phy_addr = ostra_get_phy_address(hw, port);
    for (UINT16 reg = kLedFirstRegister; reg <= kLedLastRegister; ++reg) {
        UINT16 value = 0;
        const INT32 status = ostra_read_phy_register_clause45(hw, kLedMmd, reg, phy_addr, &value);
        if (status != OSTRA_SUCCESS) return status;
        *val = value;
        // Any of bits 4 to 7 marks the register that is in use. If none of the three has one, the
        // result is still success: `*val` holds the last value read and `*led_addr` is untouched,
        // so the caller must preset it.
        if ((value & kLedSelected) != 0) {
            *led_addr = reg;
            break;
        }
    }
    return OSTRA_SUCCESS;
}

INT32 ostra_led_set_phy(ostra_hw *hw, BOOLEAN on, UINT16 led_addr, UINT32 mode) {
    const UINT8 port = static_cast<UINT8>(rd32(hw, 0x1C0480) & 0x3);
    const UINT8 phy_addr = ostra_get_phy_address(hw, port);
    UINT16 first = 0;
    // The first value is kept so that it can be put back if a later step fails.
    INT32 status = ostra_read_phy_register_clause45(hw, kLedMmd, led_addr, phy_addr, &first);
    if (status != OSTRA_SUCCESS) return status;
    // A register with selection bits set is cleared first, before the LED is switched on or off by
    // hand.
    if ((first & kLedSelected) != 0) {
        status = ostra_write_phy_register_clause45(hw, kLedMmd, led_addr, phy_addr, 0);
        if (status != OSTRA_SUCCESS) return status;
    }
    UINT16 again = 0;
    // The value read is not used; the read only has to succeed before the next write.
    status = ostra_read_phy_register_clause45(hw, kLedMmd, led_addr, phy_addr, &again);
    if (status == OSTRA_SUCCESS)
        status = ostra_write_phy_register_clause45(hw, kLedMmd, led_addr, phy_addr, on ? kLedOn : 0);
    // The status returned here is that of the write which puts the first value back.
    if (status != OSTRA_SUCCESS) return ostra_write_phy_register_clause45(hw, kLedMmd, led_addr, phy_addr, first);
    // The top bit of `mode` says that its low half is a register value to be written last:
    // 0x80000100 writes 0x0100 over the on or off value.
    if ((mode & 0x80000000u) != 0)
        return ostra_write_phy_register_clause45(hw, kLedMmd, led_addr, phy_addr, static_cast<UINT16>(mode));
    return OSTRA_SUCCESS;
}

// Without a register that drives the link LED nothing is written: blinking and restoring a register past the
// three would act on a register that is not the LED's.
INT32 ostra_blink_phy_link_led(ostra_hw *hw, UINT32 time, UINT32 interval) {
    const UINT8 port = static_cast<UINT8>(rd32(hw, 0x1C0480) & 0x3);
    const UINT8 phy_addr = ostra_get_phy_address(hw, port);
    // Zero is the preset that ostra_led_get_phy leaves in place when it finds no register.
    UINT16 led_addr = 0, saved = 0;
    INT32 status = ostra_led_get_phy(hw, &led_addr, &saved);
    if (status != OSTRA_SUCCESS) return status;
    if (led_addr == 0) return OSTRA_ERR_PARAM;
    status = ostra_write_phy_register_clause45(hw, kLedMmd, led_addr, phy_addr, 0);
    if (status != OSTRA_SUCCESS) return status;
    // With no time or no interval the LED is not toggled: the register is cleared and then
    // restored.
    if (time != 0 && interval != 0) {
        // `time` is in seconds and `interval` in milliseconds; 64 bits keep the product from
        // overflowing.
        const UINT64 total = static_cast<UINT64>(time) * 1000;
        for (UINT64 toggles = 1;; ++toggles) {
            UINT16 value = 0;
            // An error ends the blinking but does not return, because the saved value must still
            // be written back.
            if (ostra_read_phy_register_clause45(hw, kLedMmd, led_addr, phy_addr, &value) != OSTRA_SUCCESS) break;
            const UINT16 next = (value & kLedOn) != 0 ? 0 : kLedOn;
            if (ostra_write_phy_register_clause45(hw, kLedMmd, led_addr, phy_addr, next) != OSTRA_SUCCESS) break;
            ostra_msec_delay(interval);
            // Tested after the wait, so at least one toggle is made. A time of 2 and an interval
            // of 500 end after the fourth toggle, as 4 * 500 reaches 2000.
            if (toggles * interval >= total) break;
        }
    }
    // The result is that of the restoring write; an error inside the loop shows only as a shorter
    // blink.
    return ostra_write_phy_register_clause45(hw, kLedMmd, led_addr, phy_addr, saved);
}

// ---- Set-up and small switches ----------------------------------------------------------------------------------------

void ostra_clear_pxe_mode(ostra_hw *hw) {
    // On an FPGA the bit is set directly in a register and no firmware command is sent.
    if (hw->mac.is_fpga) {
        wr32(hw, OSTRA_GLGEN_CSR_DEBUG_C, rd32(hw, OSTRA_GLGEN_CSR_DEBUG_C) | 0x1);
        return;
    }
    // The command is sent only on a live queue, and its result is ignored.
    if (ostra_check_asq_alive(hw)) ostra_aq_clear_pxe_mode(hw, nullptr);
}

void ostra_pre_tx_queue_cfg(ostra_hw *hw, UINT32 queue, BOOLEAN enable) {
    const UINT32 absolute = queue + hw->func_caps.base_queue;
    // Each register serves 128 queues. Queue 10 with a base of 200 is absolute queue 210: register
    // 1, index 82.
    const UINT32 reg = OSTRA_GLLAN_TXPRE_QDIS + 4 * (absolute >> 7);
    const UINT32 index = absolute & 0x7F;
    // The low 11 bits are replaced by the index; the rest of the register is carried over from the
    // read.
    UINT32 value = (rd32(hw, reg) & 0xFFFFF800u) | index;
    // Bit 31 asks for enabling and bit 30 for disabling; the queue is named by the index in the
    // same write.
    value |= enable ? 0x80000000u : 0x40000000u;
    wr32(hw, reg, value);
}

INT32 ostra_configure_hw(ostra_hw *hw) {
    const UINT32 pf = hw->pf_id;
    wr32(hw, 0xB8180, 8);
    // This and the next two registers exist once per function, 4 bytes apart, and are addressed by
    // the function number.
    wr32(hw, 0xC0800 + 4 * pf, pf | 0x10000);
    wr32(hw, 0xC0C00 + 4 * pf, pf);
    wr32(hw, 0xC0B00 + 4 * pf, 0x80000000u);
    // Here and in the next line the low four bits become 1, and the read keeps the others as they
    // are.
    wr32(hw, 0x442F0, (rd32(hw, 0x442F0) & ~0xFu) | 1);
    wr32(hw, 0xAE080, (rd32(hw, 0xAE080) & ~0xFu) | 1);
    // Types from this one upward in the enumeration need neither the autoload test nor the last
    // write.
    if (hw->mac.type >= OSTRA_MAC_M503) return OSTRA_SUCCESS;
    // Bits 25 and 0 must both be set; one alone counts as a failed load. The writes above have
    // been made by then and are not undone.
    if ((rd32(hw, OSTRA_GLNVM_GENS) & 0x2000001u) != 0x2000001u) {
        ostra_debug(hw, kDebugTopic, "%s: NVM Autoload failed : Error Configuring HW\n", "ostra_configure_hw");
        return OSTRA_ERR_NVM;
    }
    wr32(hw, 0x246280, 2);
    return OSTRA_SUCCESS;
}

// ---- Switch ----------------------------------------------------------------------------------------------------------

void ostra_add_filter_to_drop_tx_flow_control_frames(ostra_hw *hw, UINT16 seid) {
    constexpr UINT16 kFlowControlEthertype = 0x8808, kDropTxFlags = 0x000B;
    // 0x8808 is the Ethernet type of flow control frames. The routine returns nothing, so a failed
    // command shows only in the debug output.
    const INT32 status = ostra_aq_add_rem_control_packet_filter(hw, nullptr, kFlowControlEthertype, kDropTxFlags, seid,
                                                                0, TRUE, nullptr, nullptr);
    if (status != OSTRA_SUCCESS)
        ostra_debug(hw, kDebugTopic, "%s: Ethtype Filter Add failed: Error pruning Tx flow control frames\n",
                    "ostra_add_filter_to_drop_tx_flow_control_frames");
}

// ---- Alternate RAM and the partition start-up ---------------------------------------------------------------------------

// A failed function stops the set-up before write-done: the firmware must not apply part of the settings.
INT32 ostra_configure_alternate_structure(ostra_hw *hw, UINT32 pf_count) {
    static const char kRoutine[] = "ostra_configure_alternate_structure";
    ostra_debug(hw, kDebugTopic, "%s: Start alt ram config for %d pfs\n", kRoutine, static_cast<int>(pf_count));
    // A count of 0 is accepted: no function is written, but write-done is still sent.
    if (pf_count > OSTRA_MAX_PF_COUNT) return OSTRA_ERR_PARAM;
    for (UINT32 i = 0; i < pf_count; ++i) {
        const UINT32 base = kAltRamDwordsPerPf * i;
        // One command writes two words of a function's 64. For function 2 the base is 128: word
        // 141 gets 0x80000003, the valid bit with VLAN 3, and word 140 gets the valid bit with
        // priority 0.
        const INT32 status = ostra_aq_alternate_write(hw, base + kAltRamOuterVlan, kAltRamValid | (i + 1),
                                                      base + kAltRamUserPriority, kAltRamValid);
        if (status != OSTRA_SUCCESS) {
            LogAqFailure(hw, kRoutine, "set outer vlan tag priority", ostra_aqc_opc_alternate_write, status);
            return status;
        }
        ostra_debug(hw, kDebugTopic, "%s: AQ command sent Status : Success\n", kRoutine);
        ostra_debug(hw, kDebugTopic, "%s: PF[%d], after alternate_set_outer _vlan_user_priority , status = 0x%x\n",
                    kRoutine, static_cast<int>(i), 0);
    }
    BOOLEAN reset_needed = FALSE;
    // `reset_needed` is received but not evaluated; ostra_init_mfp_altram resets the core after
    // any successful set-up.
    const INT32 status = ostra_aq_alternate_write_done(hw, 0, &reset_needed);
    if (status == OSTRA_SUCCESS)
        ostra_debug(hw, kDebugTopic, "%s: AQ command sent Status : Success\n", kRoutine);
    else
        LogAqFailure(hw, kRoutine, "alternate_write_done", ostra_aqc_opc_alternate_write_done, status);
    ostra_debug(hw, kDebugTopic, "%s: end atr ram config , status = 0x%x\n", kRoutine, static_cast<UINT32>(status));
    return status;
}

INT32 ostra_init_mfp_altram(ostra_hw *hw, UINT32 mode) {
    static const char kRoutine[] = "ostra_init_mfp_altram";
    // Function 0 does the set-up for all functions. The others succeed at once, before the mode is
    // even looked at.
    if (hw->pf_id != 0) return OSTRA_SUCCESS;
    if (mode != 1) return OSTRA_ERR_CONFIG;
    const UINT32 functions = rd32(hw, OSTRA_GLGEN_PCIFCNCNT) & kPfCountMask;
    // A partition mode that is switched off is no error: nothing is written and no reset is made.
    if ((rd32(hw, OSTRA_PRTGEN_MFP_MODE) & kMfpSkiv10) == 0) {
        ostra_debug(hw, kDebugTopic, "%s: MFP Skiv10 mode disabled\n", kRoutine);
        return OSTRA_SUCCESS;
    }
    ostra_debug(hw, kDebugTopic, "%s: MFP Skiv10 mode enabled\n", kRoutine);
    INT32 status = ostra_configure_alternate_structure(hw, functions);
    // Leaves before the admin queue is idled, so a failed set-up needs no resume.
    if (status != OSTRA_SUCCESS) return status;
    // The queue must be at rest before the core is reset under it; each path from here on runs
    // through ostra_resume_aq below.
    ostra_idle_aq(hw);
    wr32(hw, OSTRA_GLGEN_CORE_RESET, 1);
    ostra_msec_delay(kCoreResetSettleMs);
    UINT32 uld = 0;
    for (UINT32 waits = 0;; ++waits) {
        uld = rd32(hw, OSTRA_GLNVM_ULD);
        if ((uld & kUldCoreDone) != 0) {
            ostra_debug(hw, kDebugTopic, "%s: wait for CoreR done #%d\n", kRoutine, static_cast<int>(waits));
            break;
        }
        if (waits + 1 >= kCoreResetPolls) {
            ostra_debug(hw, kDebugTopic, "%s: wait for Reset done timeout\n", kRoutine);
            // The timeout is remembered but does not return here, because the queue still has to
            // be resumed. The wait that follows completes the 102nd interval.
            status = OSTRA_ERR_TIMEOUT;
            ostra_msec_delay(kCoreResetPollMs);
            break;
        }
        ostra_msec_delay(kCoreResetPollMs);
    }
    ostra_debug(hw, kDebugTopic, "%s: OSTRA_GLNVM_ULD = 0x%x\n", kRoutine, uld);
    ostra_msec_delay(kResumeWaitMs);
    // Resumed after success and timeout alike, with a pause on both sides, so that the caller gets
    // a running queue together with the status.
    ostra_resume_aq(hw);
    ostra_msec_delay(kResumeWaitMs);
    return status;
}

// ---- Self-tests ----------------------------------------------------------------------------------------------------

const ostra_diag_reg_test_info ostra_reg_list[] = {
    {0x104000, 0x0000FFBF, 1, 4}, {0x038000, 0x00000FFF, 3, 0x80}, {0x030000, 0x00000FFF, 1, 4},
    {0x030800, 0x00000FFF, 1, 4}, {0x031000, 0x00000FFF, 1, 4},    {0x038400, 0x0000000C, 1, 0},
    {0x038500, 0x00001FFF, 1, 0}, {0x035000, 0x000007FF, 1, 4},    {0x03C000, 0x000000FF, 1, 4},
    {0x03A000, 0x000000FF, 1, 4}, {0x038800, 0xF7F20000, 1, 0},    {0, 0, 0, 0},
};
static_assert(std::size(kRegCountFrom) == std::size(ostra_reg_list));
static_assert(std::size(kRegBlockSize) == std::size(ostra_reg_list));

// Each run tests a copy of the list: the counts one adapter reports never reach the next adapter's run.
INT32 ostra_diag_reg_test(ostra_hw *hw) {
    // The entry with offset 0 ends the list, so no real entry may use that offset.
    for (size_t i = 0; ostra_reg_list[i].offset != 0; ++i) {
        ostra_diag_reg_test_info entry = ostra_reg_list[i];
        // A capability count of 0 means not known and leaves the table's own count. With 129
        // vectors the vector entries test 128 registers; with one vector they test none.
        if (kRegCountFrom[i] == CountFrom::TxQueuePairs && hw->func_caps.num_tx_qp != 0)
            entry.elements = hw->func_caps.num_tx_qp;
        else if (kRegCountFrom[i] == CountFrom::VectorsLessOne && hw->func_caps.num_msix_vectors != 0)
            entry.elements = hw->func_caps.num_msix_vectors - 1;
        // The count comes from the adapter. Without this limit a large one would write patterns
        // into the registers behind the block.
        if (entry.elements > kRegBlockSize[i]) {
            ostra_debug(hw, kDebugTopic, "ostra_diag_reg_test: %u registers at 0x%x cut to the block's %u\n",
                        static_cast<unsigned>(entry.elements), static_cast<unsigned>(entry.offset),
                        static_cast<unsigned>(kRegBlockSize[i]));
            entry.elements = kRegBlockSize[i];
        }
        // Entries with several registers are stepped by their stride: the second one covers
        // 0x038000, 0x038080 and 0x038100. The first failing register ends the whole test.
        for (UINT32 j = 0; j < entry.elements; ++j) {
            if (TestRegister(hw, entry.offset + j * entry.stride, entry.mask) != OSTRA_SUCCESS)
                return OSTRA_ERR_DIAG_TEST_FAILED;
        }
    }
    return OSTRA_SUCCESS;
}

INT32 ostra_diag_eeprom_test(ostra_hw *hw) {
    UINT16 word = 0;
    // Bits 7 and 6 of word 0 must read binary 01; an erased word, 0xFFFF, therefore fails before
    // the checksum is tried.
    if (__ostra_read_nvm_word(hw, 0, &word) != OSTRA_SUCCESS || (word & 0xC0) != 0x40)
        return OSTRA_ERR_DIAG_TEST_FAILED;
    // The checksum routine's own status is passed on, so a failure here need not be the general
    // test error.
    return ostra_validate_nvm_checksum(hw, nullptr);
}

INT32 ostra_diag_fw_alive_test(ostra_hw *) { return OSTRA_SUCCESS; }

INT32 ostra_diag_set_loopback(ostra_hw *hw, ostra_lb_mode mode) {
    // Whatever the queue command's error is, the caller sees the one self-test error.
    return ostra_aq_set_lb_modes(hw, mode, nullptr) == OSTRA_SUCCESS ? OSTRA_SUCCESS : OSTRA_ERR_DIAG_TEST_FAILED;
}

// ---- Receive packet-type decode table ----------------------------------------------------------------------------

constexpr std::array<ostra_rx_ptype_decoded, OSTRA_PTYPE_TABLE_SIZE> ostra_ptype_lookup = [] {
    std::array<ostra_rx_ptype_decoded, OSTRA_PTYPE_TABLE_SIZE> table{};
    // Each row gets its own index; the other fields stay zero from the initialisation above. The
    // lambda runs while compiling, so nothing has to fill the table at start-up.
    for (UINT32 i = 0; i < OSTRA_PTYPE_TABLE_SIZE; ++i) table[i].ptype = static_cast<UINT8>(i);
    return table;
}();

void ostra_validate_ptype_rows(ostra_hw *hw, const ostra_rx_ptype_decoded *table, UINT32 rows) {
    constexpr const CHAR *kRoutine = "ostra_internally_validate_ptype_table";
    ostra_debug(hw, kDebugTopic, "%s: internally_validate_ptype_table\n", kRoutine);
    ostra_debug(hw, kDebugTopic, "%s: Table size:  0x%x\n", kRoutine, static_cast<unsigned>(rows));
    for (UINT32 i = 0; i < rows; ++i) {
        // A row must stand at the index it names, since a lookup goes by position. A mismatch is
        // only logged, and the loop goes on to show all wrong rows in one run.
        if (table[i].ptype != i)
            ostra_debug(hw, kDebugTopic, "%s: Row 0x%X contains ptype 0x%X\n", kRoutine, static_cast<unsigned>(i),
                        static_cast<unsigned>(table[i].ptype));
    }
}

void ostra_internally_validate_ptype_table(ostra_hw *hw) {
    ostra_validate_ptype_rows(hw, ostra_ptype_lookup.data(), OSTRA_PTYPE_TABLE_SIZE);
}
