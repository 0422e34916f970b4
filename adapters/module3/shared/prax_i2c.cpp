// The I2C layer: the bus driven by software through the MAC's I2C control register (bits and offset from the
// generation's `mvals` table), byte reads and writes of module memory, the two-byte-register "combined"
// transfers with their one's-complement checksum, SFP/QSFP module identification, the module's physical
// layers, and the soft rate select of dual-rate modules.
#include <initializer_list>

#include "prax_api.h"
#include "prax_osdep.h"

namespace {

// Bus addresses are kept in their 8-bit form, with bit 0 free for the direction. A write sends
// 0xA0 as it stands and the read phase sends 0xA0 | 1 = 0xA1.
constexpr u8 PRAX_I2C_EEPROM_DEV_ADDR = 0xA0;
// Second address of the same module. The SFF-8472 reads and the soft rate select bytes go here,
// while identification uses 0xA0.
constexpr u8 PRAX_I2C_EEPROM_DEV_ADDR2 = 0xA2;

// SFF-8472 fields.
constexpr u8 SFF_IDENTIFIER = 0x0, SFF_10GBE_COMP = 0x3, SFF_1GBE_COMP = 0x6, SFF_CABLE_TECHNOLOGY = 0x8;
// Byte offsets in the module memory, in decimal. The three bytes are read separately and packed by
// the identify code.
constexpr u8 SFF_VENDOR_OUI_BYTE0 = 37, SFF_VENDOR_OUI_BYTE1 = 38, SFF_VENDOR_OUI_BYTE2 = 39;
constexpr u8 SFF_CABLE_SPEC_COMP = 60;
constexpr u8 SFF_IDENTIFIER_SFP = 0x3, SFF_IDENTIFIER_QSFP_PLUS = 0x0D;
// The SR and LR masks serve both module families: they are tested against byte 3 of an SFP and
// byte 131 of a QSFP+. The 1 Gb SX and LX masks are shared in the same way between bytes 6 and
// 134.
constexpr u8 SFF_10GBASESR_CAPABLE = 0x10, SFF_10GBASELR_CAPABLE = 0x20, SFF_10GBASEER_CAPABLE = 0x80;
constexpr u8 SFF_1GBASESX_CAPABLE = 0x1, SFF_1GBASELX_CAPABLE = 0x2, SFF_1GBASET_CAPABLE = 0x8;
// These masks belong to SFP byte 8. Do not use them on a QSFP+ module, where 0x8 in byte 131 marks
// a passive cable instead of an active one.
constexpr u8 SFF_DA_PASSIVE_CABLE = 0x4, SFF_DA_ACTIVE_CABLE = 0x8, SFF_DA_SPEC_ACTIVE_LIMITING = 0x4;
// Bytes 110 and 118 lie behind address 0xA2. The mask picks bit 3, the one bit that the rate
// select may change in either byte.
constexpr u8 SFF_SFF_8472_OSCB = 110, SFF_SFF_8472_ESCB = 118, SFF_SOFT_RS_SELECT_MASK = 0x8;
constexpr u8 SFF_SOFT_RS_SELECT_10G = 0x8, SFF_SOFT_RS_SELECT_1G = 0x0;
// SFF-8436 fields of QSFP+ modules.
constexpr u8 SFF_QSFP_CONNECTOR = 130, SFF_QSFP_10GBE_COMP = 131, SFF_QSFP_1GBE_COMP = 134;
constexpr u8 SFF_QSFP_CABLE_LENGTH = 146, SFF_QSFP_DEVICE_TECH = 147;
constexpr u8 SFF_QSFP_VENDOR_OUI_BYTE0 = 165, SFF_QSFP_VENDOR_OUI_BYTE1 = 166, SFF_QSFP_VENDOR_OUI_BYTE2 = 167;
constexpr u8 SFF_QSFP_DA_ACTIVE_CABLE = 0x1, SFF_QSFP_DA_PASSIVE_CABLE = 0x8;
// The transmitter value is compared with the upper four bits of byte 147 after a shift, not with
// the whole byte.
constexpr u8 SFF_QSFP_CONNECTOR_NOT_SEPARABLE = 0x23, SFF_QSFP_TRANSMITTER_850NM_VCSEL = 0x0;
// Vendor OUIs, as b37 << 24 | b38 << 16 | b39 << 8.
constexpr u32 PRAX_SFF_VENDOR_OUI_VELOK = 0x00A7E500, PRAX_SFF_VENDOR_OUI_AVAGO = 0x00176A00;
constexpr u32 PRAX_SFF_VENDOR_OUI_TYCO = 0x00407600, PRAX_SFF_VENDOR_OUI_FTL = 0x00906500;
// Bit in the device capabilities word that lets modules of any vendor pass identification.
constexpr u16 PRAX_DEVICE_CAPS_ALLOW_ANY_SFP = 0x1;

// Physical-layer bits of modules.
constexpr u32 PRAX_PHYSICAL_LAYER_1000BASE_T = 0x2, PRAX_PHYSICAL_LAYER_SFP_PLUS_CU = 0x8;
// Results of prax_get_supported_phy_sfp_layer_generic(). Each is a separate bit, but that function
// returns at most one of them, or 0 when it can name no layer.
constexpr u32 PRAX_PHYSICAL_LAYER_10GBASE_LR = 0x10, PRAX_PHYSICAL_LAYER_10GBASE_SR = 0x40;
constexpr u32 PRAX_PHYSICAL_LAYER_SFP_ACTIVE_DA = 0x2000, PRAX_PHYSICAL_LAYER_1000BASE_SX = 0x4000;

#define PRAX_UNSUPPORTED_WARNING                                                                                 \
    "%s: WARNING: Velok (R) Network Connections are quality tested using Velok (R) Ethernet Optics. Using untested " \
    "modules is not supported and may cause unstable operation or damage to the module or the adapter. Velok "       \
    "Corporation is not responsible for any harm caused by using untested modules.\n"

// ---- The control register's bits ------------------------------------------------------------------------------

u32 i2c_reg(struct prax_hw *hw) { return PRAX_MVAL(hw, PRAX_MVAL_I2C_CTL); }
// Returns the mask of one control bit for this generation. A mask may be 0 where the generation
// has no such bit, so setting or clearing it then changes nothing, and callers test for 0 before a
// write that would serve no purpose.
u32 i2c_bit(struct prax_hw *hw, prax_mval_index index) { return PRAX_MVAL(hw, index); }

// Used to choose the retry count: these MAC types give a failing read three tries where the others
// give it ten.
bool prax_is_fourth_generation(const struct prax_hw *hw) {
    return hw->mac.type == prax_mac_M404 || hw->mac.type == prax_mac_M404EM_x || hw->mac.type == prax_mac_M404EM_a;
}

// The flush pushes the write out to the device before the caller starts its delay, so that the
// delay is measured from the real edge on the wire. Pass false only when another flushed write
// follows at once.
void i2c_write(struct prax_hw *hw, u32 value, bool flush = true) {
    PRAX_WRITE_REG(hw, i2c_reg(hw), value);
    if (flush) PRAX_WRITE_FLUSH(hw);
}

// The semaphore for a locked transfer; false when it could not be taken.
bool take(struct prax_hw *hw, bool lock) {
    // Without a lock request or without an acquire operation this counts as taken. An unlocked
    // caller must therefore already hold the semaphore itself, since nothing here checks it.
    return !lock || hw->mac.ops.acquire_swfw_sync == nullptr ||
           hw->mac.ops.acquire_swfw_sync(hw, hw->phy.phy_semaphore_mask) == PRAX_SUCCESS;
}
// Must mirror take() with the same lock value on each way out, or the semaphore stays held after
// the transfer.
void give(struct prax_hw *hw, bool lock) {
    if (lock && hw->mac.ops.release_swfw_sync != nullptr) hw->mac.ops.release_swfw_sync(hw, hw->phy.phy_semaphore_mask);
}

}  // namespace

// ---- Bus primitives ------------------------------------------------------------------------------------------------

void prax_lower_i2c_clk(struct prax_hw *hw, u32 *i2cctl) {
    *i2cctl &= ~(i2c_bit(hw, PRAX_MVAL_I2C_CLK_OUT) | i2c_bit(hw, PRAX_MVAL_I2C_CLK_OE_N));
    // Clearing the active-low output enable together with the output bit makes the MAC pull the
    // clock low. The caller's copy is updated too, so its next write does not undo the edge.
    i2c_write(hw, *i2cctl);
    usec_delay(1);
}

// Lets the clock go high and waits until it really reads high, because a slow device may stretch
// the clock by holding it low. It looks up to 500 times, about 1 us apart, and then returns
// without reporting that the line stayed low.
void prax_raise_i2c_clk(struct prax_hw *hw, u32 *i2cctl) {
    const u32 clk_oe_n = i2c_bit(hw, PRAX_MVAL_I2C_CLK_OE_N);
    if (clk_oe_n != 0) {
        *i2cctl |= clk_oe_n;
        // No flush is needed here, as the first pass of the loop writes the same register again
        // and flushes it.
        i2c_write(hw, *i2cctl, false);
    }
    for (u32 i = 0; i < 500; ++i) {
        *i2cctl |= i2c_bit(hw, PRAX_MVAL_I2C_CLK_OUT);
        i2c_write(hw, *i2cctl);
        usec_delay(1);
        if (PRAX_READ_REG(hw, i2c_reg(hw)) & i2c_bit(hw, PRAX_MVAL_I2C_CLK_IN)) break;
    }
}

// Puts one level on the data line. A 0 is driven and not checked, so that case cannot fail. A 1 is
// driven, then released and read back: if the line still reads low, something else is holding it
// and the result is PRAX_FAIL_I2C. After a 1 the caller's copy holds the fresh register value.
s32 prax_set_i2c_data(struct prax_hw *hw, u32 *i2cctl, BOOLEAN data) {
    const u32 data_oe_n = i2c_bit(hw, PRAX_MVAL_I2C_DATA_OE_N);
    if (data) *i2cctl |= i2c_bit(hw, PRAX_MVAL_I2C_DATA_OUT);
    else *i2cctl &= ~i2c_bit(hw, PRAX_MVAL_I2C_DATA_OUT);
    *i2cctl &= ~data_oe_n;
    // The level is driven actively first, for a 1 as well, and given 3 us to settle.
    i2c_write(hw, *i2cctl);
    usec_delay(3);
    if (!data) return PRAX_SUCCESS;
    if (data_oe_n != 0) {
        *i2cctl |= data_oe_n;
        // The driver has to let go before the read-back, otherwise the MAC would only see its own
        // level and a device holding the line low would go unnoticed.
        i2c_write(hw, *i2cctl);
    }
    *i2cctl = PRAX_READ_REG(hw, i2c_reg(hw));
    if (((*i2cctl & i2c_bit(hw, PRAX_MVAL_I2C_DATA_IN)) != 0) != (data != FALSE)) {
        PRAX_DEBUGOUT("%s: Error - I2C data was not set to %X.\n", data);
        return PRAX_FAIL_I2C;
    }
    return PRAX_SUCCESS;
}

// Releases the data line if the generation has an output enable, then takes the level from the
// caller's copy and not from the register. The caller must have read the register into i2cctl just
// before, with the line already released, or it gets an old level.
BOOLEAN prax_get_i2c_data(struct prax_hw *hw, u32 *i2cctl) {
    const u32 data_oe_n = i2c_bit(hw, PRAX_MVAL_I2C_DATA_OE_N);
    if (data_oe_n != 0) {
        *i2cctl |= data_oe_n;
        i2c_write(hw, *i2cctl);
        usec_delay(1);
    }
    return (*i2cctl & i2c_bit(hw, PRAX_MVAL_I2C_DATA_IN)) ? TRUE : FALSE;
}

// Makes a start condition: data falls while the clock is high. It is also used in the middle of a
// transfer as a repeated start, which is why data and clock are first brought high again. It
// leaves the clock low, ready for the first bit.
void prax_i2c_start(struct prax_hw *hw) {
    u32 i2cctl = PRAX_READ_REG(hw, i2c_reg(hw));
    // Hands the two lines to software. The bit stays set through the transfer because later steps
    // begin from a fresh read of the register, and prax_i2c_stop() clears it.
    i2cctl |= i2c_bit(hw, PRAX_MVAL_I2C_BB_EN);
    (void)prax_set_i2c_data(hw, &i2cctl, TRUE);
    prax_raise_i2c_clk(hw, &i2cctl);
    // The waits of 5 us before and 4 us after the falling edge cover the 4.7 us setup and 4.0 us
    // hold times of a standard-mode start.
    usec_delay(5);
    (void)prax_set_i2c_data(hw, &i2cctl, FALSE);
    usec_delay(4);
    prax_lower_i2c_clk(hw, &i2cctl);
    usec_delay(5);
}

// Makes a stop condition: data rises while the clock is high. Data must be pulled low first, or
// there would be no rising edge for the devices to see.
void prax_i2c_stop(struct prax_hw *hw) {
    u32 i2cctl = PRAX_READ_REG(hw, i2c_reg(hw));
    const u32 data_oe_n = i2c_bit(hw, PRAX_MVAL_I2C_DATA_OE_N), clk_oe_n = i2c_bit(hw, PRAX_MVAL_I2C_CLK_OE_N);
    const u32 bb_en = i2c_bit(hw, PRAX_MVAL_I2C_BB_EN);
    (void)prax_set_i2c_data(hw, &i2cctl, FALSE);
    prax_raise_i2c_clk(hw, &i2cctl);
    usec_delay(4);
    (void)prax_set_i2c_data(hw, &i2cctl, TRUE);
    usec_delay(5);
    // Gives the bus back by leaving bit-bang mode and releasing both drivers. Where all three
    // masks are 0 there is nothing to change and the write is left out.
    if (data_oe_n | clk_oe_n | bb_en) {
        i2cctl &= ~bb_en;
        i2cctl |= data_oe_n | clk_oe_n;
        i2c_write(hw, i2cctl);
    }
}

// Sends one bit. It expects the clock low on entry, because a change of data under a high clock
// would be taken as a start or stop, and it leaves the clock low for the next bit. On failure no
// clock pulse is sent.
s32 prax_clock_out_i2c_bit(struct prax_hw *hw, BOOLEAN data) {
    u32 i2cctl = PRAX_READ_REG(hw, i2c_reg(hw));
    const s32 status = prax_set_i2c_data(hw, &i2cctl, data);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: I2C data was not set to %X\n", data);
        return PRAX_FAIL_I2C;
    }
    prax_raise_i2c_clk(hw, &i2cctl);
    // High for 4 us, then low for 5 us: with the settling time of the data line this stays within
    // the standard-mode limits.
    usec_delay(4);
    prax_lower_i2c_clk(hw, &i2cctl);
    usec_delay(5);
    return PRAX_SUCCESS;
}

// Receives one bit: release the data line, raise the clock, sample while it is high, lower it
// again. It reports success in each case, so a silent device shows up only as wrong data.
s32 prax_clock_in_i2c_bit(struct prax_hw *hw, BOOLEAN *data) {
    u32 i2cctl = PRAX_READ_REG(hw, i2c_reg(hw));
    const u32 data_oe_n = i2c_bit(hw, PRAX_MVAL_I2C_DATA_OE_N), data_out = i2c_bit(hw, PRAX_MVAL_I2C_DATA_OUT);
    // The device drives the data line: release it, also on generations without an output enable, where a
    // master still pulling it low after its acknowledge would read its own 0 bits.
    if (data_oe_n != 0 || (i2cctl & data_out) == 0) {
        i2cctl |= data_oe_n | data_out;
        i2c_write(hw, i2cctl);
    }
    prax_raise_i2c_clk(hw, &i2cctl);
    usec_delay(4);
    // A fresh read is needed at this point, since prax_get_i2c_data() judges the copy it is given
    // and the earlier copy dates from before the clock edge.
    i2cctl = PRAX_READ_REG(hw, i2c_reg(hw));
    *data = prax_get_i2c_data(hw, &i2cctl);
    prax_lower_i2c_clk(hw, &i2cctl);
    usec_delay(5);
    return PRAX_SUCCESS;
}

// Sends the highest bit first, so 0xA0 goes out as 1, 0, 1, 0, 0, 0, 0, 0. It stops at the first
// bit that fails but still releases the data line, so the MAC does not keep holding the bus.
s32 prax_clock_out_i2c_byte(struct prax_hw *hw, u8 data) {
    s32 status = PRAX_SUCCESS;
    for (int i = 7; i >= 0; --i) {
        status = prax_clock_out_i2c_bit(hw, ((data >> i) & 1) ? TRUE : FALSE);
        if (status != PRAX_SUCCESS) break;
    }
    // Release the data line for the acknowledge.
    u32 i2cctl = PRAX_READ_REG(hw, i2c_reg(hw));
    i2cctl |= i2c_bit(hw, PRAX_MVAL_I2C_DATA_OUT) | i2c_bit(hw, PRAX_MVAL_I2C_DATA_OE_N);
    // Were the last bit a 0 and the line not released, the MAC would read its own low level as the
    // device's acknowledge.
    i2c_write(hw, i2cctl);
    return status;
}

// Collects eight bits, highest first, and does not acknowledge them. The caller has to send the
// ninth bit: 0 to ask for another byte, 1 to end the read.
s32 prax_clock_in_i2c_byte(struct prax_hw *hw, u8 *data) {
    *data = 0;
    for (int i = 7; i >= 0; --i) {
        BOOLEAN bit = FALSE;
        (void)prax_clock_in_i2c_bit(hw, &bit);
        *data = static_cast<u8>(*data | (bit ? 1u : 0u) << i);
    }
    return PRAX_SUCCESS;
}

// Runs the ninth clock of a sent byte. The device acknowledges by pulling data low, which is
// looked for up to ten times, about 1 us apart, while the clock is high. The clock is lowered on
// both outcomes, so the bus is in a known state for the caller.
s32 prax_get_i2c_ack(struct prax_hw *hw) {
    u32 i2cctl = PRAX_READ_REG(hw, i2c_reg(hw));
    const u32 data_oe_n = i2c_bit(hw, PRAX_MVAL_I2C_DATA_OE_N);
    if (data_oe_n != 0) {
        i2cctl |= data_oe_n | i2c_bit(hw, PRAX_MVAL_I2C_DATA_OUT);
        i2c_write(hw, i2cctl);
    }
    prax_raise_i2c_clk(hw, &i2cctl);
    usec_delay(4);
    bool acked = false;
    for (u32 i = 0; i < 10; ++i) {
        i2cctl = PRAX_READ_REG(hw, i2c_reg(hw));
        const BOOLEAN bit = prax_get_i2c_data(hw, &i2cctl);
        usec_delay(1);
        if (!bit) {
            acked = true;
            break;
        }
    }
    prax_lower_i2c_clk(hw, &i2cctl);
    usec_delay(5);
    if (!acked) {
        PRAX_DEBUGOUT("%s: I2C ack was not received.\n");
        return PRAX_FAIL_I2C;
    }
    return PRAX_SUCCESS;
}

s32 prax_out_i2c_byte_ack(struct prax_hw *hw, u8 byte) {
    const s32 status = prax_clock_out_i2c_byte(hw, byte);
    if (status != PRAX_SUCCESS) return status;
    return prax_get_i2c_ack(hw);
}

// For bytes that are followed by another one: the 0 sent after the byte is the acknowledge that
// tells the device to go on.
s32 prax_in_i2c_byte_ack(struct prax_hw *hw, u8 *byte) {
    const s32 status = prax_clock_in_i2c_byte(hw, byte);
    if (status != PRAX_SUCCESS) return status;
    return prax_clock_out_i2c_bit(hw, FALSE);
}

// Frees a bus on which a device may be stuck in the middle of a byte. Nine clocks with data
// released cover eight data bits and the acknowledge, after which the device should let go of the
// line. The start and stop that follow put the devices back to idle.
void prax_i2c_bus_clear(struct prax_hw *hw) {
    prax_i2c_start(hw);
    u32 i2cctl = PRAX_READ_REG(hw, i2c_reg(hw));
    (void)prax_set_i2c_data(hw, &i2cctl, TRUE);
    // The result of releasing data just above is ignored on purpose: a line still held low is the
    // very state these clocks are meant to end.
    for (u32 i = 0; i < 9; ++i) {
        prax_raise_i2c_clk(hw, &i2cctl);
        usec_delay(4);
        prax_lower_i2c_clk(hw, &i2cctl);
        usec_delay(5);
    }
    prax_i2c_start(hw);
    prax_i2c_stop(hw);
}

// ---- Byte access ---------------------------------------------------------------------------------------------------

BOOLEAN prax_is_sfp_probe(struct prax_hw *hw, u8 offset, u8 addr) {
    // True for the identifier read at a cage that is so far recorded as empty, the read that
    // decides whether a module is there at all.
    return addr == PRAX_I2C_EEPROM_DEV_ADDR && offset == SFF_IDENTIFIER &&
                   hw->phy.sfp_type == prax_sfp_type_not_present
               ? TRUE
               : FALSE;
}

// Reads one byte: start, device address, offset, repeated start, address with the read bit, data,
// then a 1 as the final not-acknowledge and a stop. An error in any step skips the remaining ones,
// clears the bus and starts the whole sequence again. With lock FALSE the caller must hold the
// semaphore.
s32 prax_read_i2c_byte_generic_int(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 *data, BOOLEAN lock) {
    PRAX_DEBUGFUNC("prax_read_i2c_byte_generic");
    *data = 0;
    // The probe of an empty cage gets all ten tries on each generation, so a module that is slow
    // to answer is not missed after three.
    u32 max_retry = prax_is_fourth_generation(hw) ? 3 : 10;
    if (prax_is_sfp_probe(hw, byte_offset, dev_addr)) max_retry = 10;
    for (u32 retry = 0;; ++retry) {
        // A semaphore that cannot be had ends the read at once and is not retried here.
        if (!take(hw, lock != FALSE)) return PRAX_FAIL_SEMAPHORE;
        prax_i2c_start(hw);
        s32 status = prax_out_i2c_byte_ack(hw, dev_addr);
        if (status == PRAX_SUCCESS) status = prax_out_i2c_byte_ack(hw, byte_offset);
        if (status == PRAX_SUCCESS) {
            // The first phase only sets the offset inside the module. A repeated start turns the
            // direction round without giving up the bus in between.
            prax_i2c_start(hw);
            status = prax_out_i2c_byte_ack(hw, static_cast<u8>(dev_addr | 0x1));
        }
        if (status == PRAX_SUCCESS) status = prax_clock_in_i2c_byte(hw, data);
        // The 1 in place of an acknowledge tells the device that no further byte is wanted, so it
        // frees the data line for the stop.
        if (status == PRAX_SUCCESS) status = prax_clock_out_i2c_bit(hw, TRUE);
        if (status == PRAX_SUCCESS) {
            prax_i2c_stop(hw);
            give(hw, lock != FALSE);
            return PRAX_SUCCESS;
        }
        prax_i2c_bus_clear(hw);
        // The semaphore is dropped during the wait so that other users can reach the bus between
        // tries. The wait comes after the last try too, so ten failed locked tries take more than
        // a second. Unlocked reads retry without waiting.
        if (lock) {
            give(hw, true);
            msec_delay(100);
        }
        if (retry + 1 < max_retry) {
            PRAX_DEBUGOUT("%s: I2C byte read error - Retrying.\n");
            continue;
        }
        PRAX_DEBUGOUT("%s: I2C byte read error.\n");
        return status;
    }
}

// Makes a single attempt, unlike the read. A failure clears the bus and is returned to the caller,
// who must decide whether to write again.
s32 prax_write_i2c_byte_generic_int(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 data, BOOLEAN lock) {
    PRAX_DEBUGFUNC("prax_write_i2c_byte_generic");
    if (!take(hw, lock != FALSE)) return PRAX_FAIL_SEMAPHORE;
    prax_i2c_start(hw);
    s32 status = prax_out_i2c_byte_ack(hw, dev_addr);
    if (status == PRAX_SUCCESS) status = prax_out_i2c_byte_ack(hw, byte_offset);
    if (status == PRAX_SUCCESS) status = prax_out_i2c_byte_ack(hw, data);
    if (status == PRAX_SUCCESS) {
        prax_i2c_stop(hw);
    } else {
        prax_i2c_bus_clear(hw);
        PRAX_DEBUGOUT("%s: I2C byte write error.\n");
    }
    give(hw, lock != FALSE);
    return status;
}

// The locked forms take the semaphore for each transfer. The _unlocked forms are for a caller that
// already holds it across several transfers.
s32 prax_read_i2c_byte_generic(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 *data) {
    return prax_read_i2c_byte_generic_int(hw, byte_offset, dev_addr, data, TRUE);
}
s32 prax_read_i2c_byte_generic_unlocked(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 *data) {
    return prax_read_i2c_byte_generic_int(hw, byte_offset, dev_addr, data, FALSE);
}
s32 prax_write_i2c_byte_generic(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 data) {
    return prax_write_i2c_byte_generic_int(hw, byte_offset, dev_addr, data, TRUE);
}
s32 prax_write_i2c_byte_generic_unlocked(struct prax_hw *hw, u8 byte_offset, u8 dev_addr, u8 data) {
    return prax_write_i2c_byte_generic_int(hw, byte_offset, dev_addr, data, FALSE);
}

s32 prax_read_i2c_eeprom_generic(struct prax_hw *hw, u8 byte_offset, u8 *eeprom_data) {
    PRAX_DEBUGFUNC("prax_read_i2c_eeprom_generic");
    return prax_read_i2c_byte(hw, byte_offset, PRAX_I2C_EEPROM_DEV_ADDR, eeprom_data);
}
// Reads from the second device address, so offset 110 here is a different byte from offset 110
// read through prax_read_i2c_eeprom_generic().
s32 prax_read_i2c_sff8472_generic(struct prax_hw *hw, u8 byte_offset, u8 *sff8472_data) {
    return prax_read_i2c_byte(hw, byte_offset, PRAX_I2C_EEPROM_DEV_ADDR2, sff8472_data);
}
s32 prax_write_i2c_eeprom_generic(struct prax_hw *hw, u8 byte_offset, u8 eeprom_data) {
    PRAX_DEBUGFUNC("prax_write_i2c_eeprom_generic");
    return prax_write_i2c_byte(hw, byte_offset, PRAX_I2C_EEPROM_DEV_ADDR, eeprom_data);
}

// ---- Combined (two-byte register) access ----------------------------------------------------------------------------

u8 prax_ones_comp_byte_add(u8 add1, u8 add2) {
    // The sum needs 16 bits to keep the carry. For 0xF0 + 0x20 it is 0x110, and adding the carry
    // back gives 0x11.
    const u16 sum = static_cast<u16>(add1 + add2);
    return static_cast<u8>((sum + (sum >> 8)) & 0xFF);
}

// Sends address, register and checksum, turns the bus round and reads two data bytes, high byte
// first, with their own checksum. val is written only after that checksum matches, so on failure
// the caller's variable is unchanged.
s32 prax_read_i2c_combined_generic_int(struct prax_hw *hw, u8 addr, u16 reg, u16 *val, BOOLEAN lock) {
    // The register travels in 15 bits: a larger one would silently reach another register.
    if (reg > PRAX_I2C_COMBINED_REG_MAX) return PRAX_FAIL_BAD_PARAMETER;
    // Register bits 14 to 8 move up by one and bit 0 becomes the read flag; bit 7 travels in the
    // low byte. For reg 0x1234 the bytes are 0x25 and 0x34, their sum is 0x59 and the checksum
    // sent is 0xA6.
    const u8 reg_high = static_cast<u8>((reg >> 7) | 1);
    const u8 csum = static_cast<u8>(~prax_ones_comp_byte_add(reg_high, static_cast<u8>(reg & 0xFF)));
    const u32 max_retry = prax_is_fourth_generation(hw) ? 3 : 10;
    for (u32 retry = 0;; ++retry) {
        if (!take(hw, lock != FALSE)) return PRAX_FAIL_SEMAPHORE;
        prax_i2c_start(hw);
        s32 status = prax_out_i2c_byte_ack(hw, addr);
        if (status == PRAX_SUCCESS) status = prax_out_i2c_byte_ack(hw, reg_high);
        if (status == PRAX_SUCCESS) status = prax_out_i2c_byte_ack(hw, static_cast<u8>(reg & 0xFF));
        if (status == PRAX_SUCCESS) status = prax_out_i2c_byte_ack(hw, csum);
        if (status == PRAX_SUCCESS) {
            prax_i2c_start(hw);
            status = prax_out_i2c_byte_ack(hw, static_cast<u8>(addr | 1));
        }
        // Declared inside the loop so that each try starts from zero and no byte of a failed try
        // is mixed into the next one.
        u8 high = 0, low = 0, in_csum = 0;
        if (status == PRAX_SUCCESS) status = prax_in_i2c_byte_ack(hw, &high);
        if (status == PRAX_SUCCESS) status = prax_in_i2c_byte_ack(hw, &low);
        if (status == PRAX_SUCCESS) status = prax_clock_in_i2c_byte(hw, &in_csum);
        if (status == PRAX_SUCCESS) status = prax_clock_out_i2c_bit(hw, FALSE);
        if (status == PRAX_SUCCESS) {
            prax_i2c_stop(hw);
            // The device sums the two data bytes as the write does: a mismatch is a corrupted transfer.
            if (static_cast<u8>(~prax_ones_comp_byte_add(high, low)) == in_csum) {
                give(hw, lock != FALSE);
                *val = static_cast<u16>(high << 8 | low);
                return PRAX_SUCCESS;
            }
            PRAX_DEBUGOUT("%s: I2C combined read checksum mismatch.\n");
            // A mismatch is treated like a bus error: the bus is cleared and the read is tried
            // again.
            status = PRAX_FAIL_I2C;
        }
        prax_i2c_bus_clear(hw);
        give(hw, lock != FALSE);
        if (retry + 1 < max_retry) {
            PRAX_DEBUGOUT("%s: I2C byte read combined error - Retrying.\n");
            continue;
        }
        PRAX_DEBUGOUT("%s: I2C byte read combined error.\n");
        // Whatever step failed last, the caller sees one code. A bad register number and a missing
        // semaphore are the other errors, returned earlier without a retry.
        return PRAX_FAIL_I2C;
    }
}

// Sends six bytes in one transfer, with one checksum over register and value. There is no retry
// and no read-back: success means that the device acknowledged each byte.
s32 prax_write_i2c_combined_generic_int(struct prax_hw *hw, u8 addr, u16 reg, u16 val, BOOLEAN lock) {
    if (reg > PRAX_I2C_COMBINED_REG_MAX) return PRAX_FAIL_BAD_PARAMETER;
    // The mask keeps bit 0 clear to mark a write, and so drops register bit 7, which the low byte
    // carries.
    const u8 reg_high = static_cast<u8>((reg >> 7) & 0xFE);
    u8 csum = prax_ones_comp_byte_add(reg_high, static_cast<u8>(reg & 0xFF));
    csum = prax_ones_comp_byte_add(csum, static_cast<u8>(val >> 8));
    csum = prax_ones_comp_byte_add(csum, static_cast<u8>(val & 0xFF));
    // For reg 0x1234 and val 0xABCD the running sum is 0x24 + 0x34 = 0x58, then 0x04 after 0xAB
    // with its carry folded in, then 0xD1 after 0xCD. Inverted, 0x2E goes out last.
    csum = static_cast<u8>(~csum);
    if (!take(hw, lock != FALSE)) return PRAX_FAIL_SEMAPHORE;
    prax_i2c_start(hw);
    s32 status = PRAX_SUCCESS;
    for (u8 byte : {addr, reg_high, static_cast<u8>(reg & 0xFF), static_cast<u8>(val >> 8), static_cast<u8>(val & 0xFF),
                    csum}) {
        status = prax_out_i2c_byte_ack(hw, byte);
        if (status != PRAX_SUCCESS) break;
    }
    if (status == PRAX_SUCCESS) {
        prax_i2c_stop(hw);
        give(hw, lock != FALSE);
        return PRAX_SUCCESS;
    }
    prax_i2c_bus_clear(hw);
    give(hw, lock != FALSE);
    PRAX_DEBUGOUT("%s: I2C byte write combined error.\n");
    return PRAX_FAIL_I2C;
}

s32 prax_read_i2c_combined_generic(struct prax_hw *hw, u8 addr, u16 reg, u16 *val) {
    return prax_read_i2c_combined_generic_int(hw, addr, reg, val, TRUE);
}
s32 prax_read_i2c_combined_generic_unlocked(struct prax_hw *hw, u8 addr, u16 reg, u16 *val) {
    return prax_read_i2c_combined_generic_int(hw, addr, reg, val, FALSE);
}
s32 prax_write_i2c_combined_generic(struct prax_hw *hw, u8 addr, u16 reg, u16 val) {
    return prax_write_i2c_combined_generic_int(hw, addr, reg, val, TRUE);
}
s32 prax_write_i2c_combined_generic_unlocked(struct prax_hw *hw, u8 addr, u16 reg, u16 val) {
    return prax_write_i2c_combined_generic_int(hw, addr, reg, val, FALSE);
}

// ---- Module identification ------------------------------------------------------------------------------------------

namespace {

// Module types come in pairs, one for each port of the adapter. lan_id 0 takes the first and any
// other value the second.
prax_sfp_type by_core(const struct prax_hw *hw, prax_sfp_type core0, prax_sfp_type core1) {
    return hw->bus.lan_id == 0 ? core0 : core1;
}

// A module read failed: nothing usable is in the cage.
s32 prax_module_gone(struct prax_hw *hw, bool keep_phy) {
    // Recording the cage as empty also gives the next identifier read its full number of tries,
    // through prax_is_sfp_probe().
    hw->phy.sfp_type = prax_sfp_type_not_present;
    // With keep_phy set, the PHY is a part of its own behind which the module sits, so its id and
    // type outlive the module.
    if (!keep_phy) {
        hw->phy.id = 0;
        hw->phy.type = prax_phy_unknown;
    }
    return PRAX_FAIL_MODULE_ABSENT;
}

// A failed capabilities read leaves caps at its starting 0 unless the callee stored something, so
// by default the vendor check stays in force.
bool prax_allowed_anyway(struct prax_hw *hw) {
    u16 caps = 0;
    (void)prax_get_device_caps(hw, &caps);
    return (caps & PRAX_DEVICE_CAPS_ALLOW_ANY_SFP) != 0;
}

}  // namespace

// Works out sfp_type from the compliance bytes, then phy.type from the vendor OUI, and last
// decides whether the module may be used. The order matters: the final check looks at both
// results. A failed read in any stage goes through prax_module_gone() and discards what was found
// before.
s32 prax_identify_sfp_module_generic(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_identify_sfp_module_generic");
    // Kept to compare with the new type further down, so that setup is requested only when the
    // kind of module has changed.
    const prax_sfp_type stored = hw->phy.sfp_type;
    if (prax_get_media_type(hw) != prax_media_type_fiber) {
        hw->phy.sfp_type = prax_sfp_type_not_present;
        return PRAX_FAIL_MODULE_ABSENT;
    }
    // Runs ahead of by_core(), which reads hw->bus.lan_id to choose the type for the port.
    if (hw->mac.ops.set_lan_id != nullptr) hw->mac.ops.set_lan_id(hw);
    const bool keep_phy = hw->phy.type == prax_phy_nl;
    u8 identifier = 0, comp_codes_1g = 0, comp_codes_10g = 0, cable_tech = 0, cable_spec = 0;
    if (prax_read_i2c_eeprom(hw, SFF_IDENTIFIER, &identifier) != PRAX_SUCCESS) return prax_module_gone(hw, keep_phy);
    // The offsets that follow have this meaning for SFP modules only, so any other identifier ends
    // the work here.
    if (identifier != SFF_IDENTIFIER_SFP) {
        hw->phy.type = prax_phy_sfp_unsupported;
        return PRAX_FAIL_MODULE_UNSUPPORTED;
    }
    if (prax_read_i2c_eeprom(hw, SFF_1GBE_COMP, &comp_codes_1g) != PRAX_SUCCESS ||
        prax_read_i2c_eeprom(hw, SFF_10GBE_COMP, &comp_codes_10g) != PRAX_SUCCESS ||
        prax_read_i2c_eeprom(hw, SFF_CABLE_TECHNOLOGY, &cable_tech) != PRAX_SUCCESS)
        return prax_module_gone(hw, keep_phy);

    // The tests below run from cables to 10 Gb optics to 1 Gb kinds, and the first match wins. A
    // dual-rate module with 0x10 in the 10 Gb byte and 0x01 in the 1 Gb byte is therefore typed as
    // srlr, not as 1g_sx.
    const bool passive = (cable_tech & SFF_DA_PASSIVE_CABLE) != 0, active = (cable_tech & SFF_DA_ACTIVE_CABLE) != 0;
    const bool sr = (comp_codes_10g & SFF_10GBASESR_CAPABLE) != 0, lr = (comp_codes_10g & SFF_10GBASELR_CAPABLE) != 0;
    // This MAC type uses the module types without a port suffix and knows only passive cables, SR
    // and LR.
    if (hw->mac.type == prax_mac_m401EB) {
        if (passive) hw->phy.sfp_type = prax_sfp_type_da_cu;
        else if (sr) hw->phy.sfp_type = prax_sfp_type_sr;
        else if (lr) hw->phy.sfp_type = prax_sfp_type_lr;
        else hw->phy.sfp_type = prax_sfp_type_unknown;
    } else if (passive) {
        hw->phy.sfp_type = by_core(hw, prax_sfp_type_da_cu_core0, prax_sfp_type_da_cu_core1);
    } else if (active) {
        // A failed read here is a failed module read like every other.
        if (prax_read_i2c_eeprom(hw, SFF_CABLE_SPEC_COMP, &cable_spec) != PRAX_SUCCESS)
            return prax_module_gone(hw, keep_phy);
        // Only active cables marked as limiting get a type of their own; the rest are recorded as
        // unknown.
        hw->phy.sfp_type = (cable_spec & SFF_DA_SPEC_ACTIVE_LIMITING)
                               ? by_core(hw, prax_sfp_type_da_act_lmt_core0, prax_sfp_type_da_act_lmt_core1)
                               : prax_sfp_type_unknown;
    } else if (sr || lr) {
        hw->phy.sfp_type = by_core(hw, prax_sfp_type_srlr_core0, prax_sfp_type_srlr_core1);
    } else if (comp_codes_10g & SFF_10GBASEER_CAPABLE) {
        hw->phy.sfp_type = by_core(hw, prax_sfp_type_er_core0, prax_sfp_type_er_core1);
    } else if (comp_codes_1g & SFF_1GBASET_CAPABLE) {
        hw->phy.sfp_type = by_core(hw, prax_sfp_type_1g_cu_core0, prax_sfp_type_1g_cu_core1);
    } else if (comp_codes_1g & SFF_1GBASESX_CAPABLE) {
        hw->phy.sfp_type = by_core(hw, prax_sfp_type_1g_sx_core0, prax_sfp_type_1g_sx_core1);
    } else if (comp_codes_1g & SFF_1GBASELX_CAPABLE) {
        hw->phy.sfp_type = by_core(hw, prax_sfp_type_1g_lx_core0, prax_sfp_type_1g_lx_core1);
    } else {
        hw->phy.sfp_type = prax_sfp_type_unknown;
    }
    // The flag is only ever raised here. Finding the same type again does not clear a request that
    // is still waiting.
    if (hw->phy.sfp_type != stored) hw->phy.sfp_setup_needed = TRUE;
    // Dual rate needs a matching pair: SX with SR, or LX with LR. With 0x10 and 0x01 it is TRUE,
    // while 0x10 with 0x02, SR beside LX, gives FALSE.
    hw->phy.multispeed_fiber = (((comp_codes_1g & SFF_1GBASESX_CAPABLE) && sr) ||
                                ((comp_codes_1g & SFF_1GBASELX_CAPABLE) && lr))
                                   ? TRUE
                                   : FALSE;

    // Skipped for a PHY of type prax_phy_nl, whose id and type must not be replaced by those of
    // the module.
    if (!keep_phy) {
        hw->phy.id = identifier;
        u8 oui0 = 0, oui1 = 0, oui2 = 0;
        if (prax_read_i2c_eeprom(hw, SFF_VENDOR_OUI_BYTE0, &oui0) != PRAX_SUCCESS ||
            prax_read_i2c_eeprom(hw, SFF_VENDOR_OUI_BYTE1, &oui1) != PRAX_SUCCESS ||
            prax_read_i2c_eeprom(hw, SFF_VENDOR_OUI_BYTE2, &oui2) != PRAX_SUCCESS)
            return prax_module_gone(hw, keep_phy);
        // Each byte is widened before the shift, as a byte of 0x80 or more shifted by 24 would
        // overflow a signed int. The bytes 0x00, 0x17, 0x6A give 0x00176A00.
        const u32 oui = static_cast<u32>(oui0) << 24 | static_cast<u32>(oui1) << 16 | static_cast<u32>(oui2) << 8;
        switch (oui) {
        case PRAX_SFF_VENDOR_OUI_VELOK:
            hw->phy.type = prax_phy_sfp_velok;
            break;
        case PRAX_SFF_VENDOR_OUI_AVAGO:
            hw->phy.type = prax_phy_sfp_avago;
            break;
        case PRAX_SFF_VENDOR_OUI_TYCO:
            if (passive) hw->phy.type = prax_phy_sfp_passive_tyco;
            break;
        case PRAX_SFF_VENDOR_OUI_FTL:
            hw->phy.type = active ? prax_phy_sfp_ftl_active : prax_phy_sfp_ftl;
            break;
        default:
            hw->phy.type = passive  ? prax_phy_sfp_passive_unknown
                           : active ? prax_phy_sfp_active_unknown
                                    : prax_phy_sfp_unknown;
            break;
        }
    }

    // Cables, the first generation, adapters that take any module, the 1 Gb and ER kinds and the maker's own.
    if (passive || active || hw->mac.type == prax_mac_m401EB || prax_allowed_anyway(hw)) return PRAX_SUCCESS;
    // These kinds are accepted from any vendor. The types srlr and unknown fall through to the
    // vendor test below.
    switch (hw->phy.sfp_type) {
    case prax_sfp_type_1g_cu_core0:
    case prax_sfp_type_1g_cu_core1:
    case prax_sfp_type_1g_sx_core0:
    case prax_sfp_type_1g_sx_core1:
    case prax_sfp_type_1g_lx_core0:
    case prax_sfp_type_1g_lx_core1:
    case prax_sfp_type_er_core0:
    case prax_sfp_type_er_core1:
        return PRAX_SUCCESS;
    default:
        break;
    }
    if (hw->phy.type == prax_phy_sfp_velok) return PRAX_SUCCESS;
    // With this override the module is accepted and only a warning is printed. Without it phy.type
    // is marked unsupported, though sfp_type still tells what was found.
    if (hw->allow_unsupported_sfp) {
        PRAX_DEBUGOUT(PRAX_UNSUPPORTED_WARNING);
        return PRAX_SUCCESS;
    }
    PRAX_DEBUGOUT("%s: SFP+ module not supported\n");
    hw->phy.type = prax_phy_sfp_unsupported;
    return PRAX_FAIL_MODULE_UNSUPPORTED;
}

// Follows the same plan as the SFP version with the QSFP+ offsets, but applies the vendor check to
// optical modules only. Cables are accepted as soon as their type is set.
s32 prax_identify_qsfp_module_generic(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_identify_qsfp_module_generic");
    const prax_sfp_type stored = hw->phy.sfp_type;
    if (prax_get_media_type(hw) != prax_media_type_fiber_qsfp) {
        hw->phy.sfp_type = prax_sfp_type_not_present;
        return PRAX_FAIL_MODULE_ABSENT;
    }
    if (hw->mac.ops.set_lan_id != nullptr) hw->mac.ops.set_lan_id(hw);
    u8 identifier = 0, comp_codes_10g = 0, comp_codes_1g = 0;
    if (prax_read_i2c_eeprom(hw, SFF_IDENTIFIER, &identifier) != PRAX_SUCCESS) return prax_module_gone(hw, false);
    if (identifier != SFF_IDENTIFIER_QSFP_PLUS) {
        hw->phy.type = prax_phy_sfp_unsupported;
        return PRAX_FAIL_MODULE_UNSUPPORTED;
    }
    hw->phy.id = identifier;
    if (prax_read_i2c_eeprom(hw, SFF_QSFP_10GBE_COMP, &comp_codes_10g) != PRAX_SUCCESS ||
        prax_read_i2c_eeprom(hw, SFF_QSFP_1GBE_COMP, &comp_codes_1g) != PRAX_SUCCESS)
        return prax_module_gone(hw, false);
    const bool sr = (comp_codes_10g & SFF_10GBASESR_CAPABLE) != 0, lr = (comp_codes_10g & SFF_10GBASELR_CAPABLE) != 0;
    bool active = false;
    // The passive bit wins over SR and LR, and those win over the active bit. The 1 Gb kinds have
    // no type of their own here; byte 134 only feeds the multispeed test.
    if (comp_codes_10g & SFF_QSFP_DA_PASSIVE_CABLE) {
        hw->phy.type = prax_phy_qsfp_passive_unknown;
        hw->phy.sfp_type = by_core(hw, prax_sfp_type_da_cu_core0, prax_sfp_type_da_cu_core1);
    } else if (sr || lr) {
        hw->phy.sfp_type = by_core(hw, prax_sfp_type_srlr_core0, prax_sfp_type_srlr_core1);
    } else {
        active = (comp_codes_10g & SFF_QSFP_DA_ACTIVE_CABLE) != 0;
        // Some active optical cables do not set the active bit. They are recognised by three signs
        // together: a connector that cannot be separated, a cable length above 0 and an 850 nm
        // transmitter. Connector 0x23, length 3 and technology byte 0x07 qualify, because 0x07 >>
        // 4 is 0.
        if (!active) {
            u8 connector = 0, cable_length = 0, device_tech = 0;
            if (prax_read_i2c_eeprom(hw, SFF_QSFP_CONNECTOR, &connector) != PRAX_SUCCESS ||
                prax_read_i2c_eeprom(hw, SFF_QSFP_CABLE_LENGTH, &cable_length) != PRAX_SUCCESS ||
                prax_read_i2c_eeprom(hw, SFF_QSFP_DEVICE_TECH, &device_tech) != PRAX_SUCCESS)
                return prax_module_gone(hw, false);
            active = connector == SFF_QSFP_CONNECTOR_NOT_SEPARABLE && cable_length > 0 &&
                     (device_tech >> 4) == SFF_QSFP_TRANSMITTER_850NM_VCSEL;
        }
        // Neither a cable nor SR or LR optics: the module is refused before sfp_type and the setup
        // flag are touched.
        if (!active) {
            hw->phy.type = prax_phy_sfp_unsupported;
            return PRAX_FAIL_MODULE_UNSUPPORTED;
        }
        hw->phy.type = prax_phy_qsfp_active_unknown;
        hw->phy.sfp_type = by_core(hw, prax_sfp_type_da_act_lmt_core0, prax_sfp_type_da_act_lmt_core1);
    }
    if (hw->phy.sfp_type != stored) hw->phy.sfp_setup_needed = TRUE;
    hw->phy.multispeed_fiber = (((comp_codes_1g & SFF_1GBASESX_CAPABLE) && sr) ||
                                ((comp_codes_1g & SFF_1GBASELX_CAPABLE) && lr))
                                   ? TRUE
                                   : FALSE;
    // Cables have their phy.type already. For SR and LR it is still to be set from the vendor OUI.
    if (!sr && !lr) return PRAX_SUCCESS;
    u8 oui0 = 0, oui1 = 0, oui2 = 0;
    if (prax_read_i2c_eeprom(hw, SFF_QSFP_VENDOR_OUI_BYTE0, &oui0) != PRAX_SUCCESS ||
        prax_read_i2c_eeprom(hw, SFF_QSFP_VENDOR_OUI_BYTE1, &oui1) != PRAX_SUCCESS ||
        prax_read_i2c_eeprom(hw, SFF_QSFP_VENDOR_OUI_BYTE2, &oui2) != PRAX_SUCCESS)
        return prax_module_gone(hw, false);
    const u32 oui = static_cast<u32>(oui0) << 24 | static_cast<u32>(oui1) << 16 | static_cast<u32>(oui2) << 8;
    // The type is set before the permission check, so a module let through by the capabilities or
    // the override still reports its real vendor class.
    hw->phy.type = oui == PRAX_SFF_VENDOR_OUI_VELOK ? prax_phy_qsfp_velok : prax_phy_qsfp_unknown;
    if (prax_allowed_anyway(hw) || oui == PRAX_SFF_VENDOR_OUI_VELOK) return PRAX_SUCCESS;
    if (hw->allow_unsupported_sfp) {
        PRAX_DEBUGOUT(PRAX_UNSUPPORTED_WARNING);
        return PRAX_SUCCESS;
    }
    PRAX_DEBUGOUT("%s: QSFP module not supported\n");
    hw->phy.type = prax_phy_sfp_unsupported;
    return PRAX_FAIL_MODULE_UNSUPPORTED;
}

// Chooses the routine by media type, as the two module families keep the same facts at different
// offsets. Any other medium has no cage, which is recorded as no module present.
s32 prax_identify_module_generic(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_identify_module_generic");
    switch (prax_get_media_type(hw)) {
    case prax_media_type_fiber:
        return prax_identify_sfp_module_generic(hw);
    case prax_media_type_fiber_qsfp:
        return prax_identify_qsfp_module_generic(hw);
    default:
        hw->phy.sfp_type = prax_sfp_type_not_present;
        return PRAX_FAIL_MODULE_ABSENT;
    }
}

// Identifies the module again first, so the answer fits what is plugged in now, and then maps
// phy.type to one layer bit. A type that is not listed, the unsupported one among them, gives 0.
u32 prax_get_supported_phy_sfp_layer_generic(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_get_supported_phy_sfp_layer_generic");
    // The status is dropped because the outcome can be read from the sfp_type and phy.type left
    // behind.
    if (hw->phy.ops.identify_sfp != nullptr) (void)hw->phy.ops.identify_sfp(hw);
    if (hw->phy.sfp_type == prax_sfp_type_not_present) return 0;
    switch (hw->phy.type) {
    case prax_phy_sfp_passive_tyco:
    case prax_phy_sfp_passive_unknown:
    case prax_phy_qsfp_passive_unknown:
        return PRAX_PHYSICAL_LAYER_SFP_PLUS_CU;
    case prax_phy_sfp_active_unknown:
    case prax_phy_sfp_ftl_active:
    case prax_phy_qsfp_active_unknown:
        return PRAX_PHYSICAL_LAYER_SFP_ACTIVE_DA;
    case prax_phy_qsfp_velok:
    case prax_phy_qsfp_unknown: {
        // Starts at 0 so that a read which stores nothing matches no bit and ends in layer 0.
        u8 comp = 0;
        (void)prax_read_i2c_eeprom(hw, SFF_QSFP_10GBE_COMP, &comp);
        if (comp & SFF_10GBASESR_CAPABLE) return PRAX_PHYSICAL_LAYER_10GBASE_SR;
        if (comp & SFF_10GBASELR_CAPABLE) return PRAX_PHYSICAL_LAYER_10GBASE_LR;
        return 0;
    }
    case prax_phy_sfp_avago:
    case prax_phy_sfp_ftl:
    case prax_phy_sfp_unknown:
    case prax_phy_sfp_velok: {
        u8 comp_1g = 0, comp_10g = 0;
        (void)prax_read_i2c_eeprom(hw, SFF_1GBE_COMP, &comp_1g);
        (void)prax_read_i2c_eeprom(hw, SFF_10GBE_COMP, &comp_10g);
        // The first match wins, 10 Gb before 1 Gb: a dual-rate SR and SX module reports only
        // 10GBASE_SR.
        if (comp_10g & SFF_10GBASESR_CAPABLE) return PRAX_PHYSICAL_LAYER_10GBASE_SR;
        if (comp_10g & SFF_10GBASELR_CAPABLE) return PRAX_PHYSICAL_LAYER_10GBASE_LR;
        if (comp_1g & SFF_1GBASET_CAPABLE) return PRAX_PHYSICAL_LAYER_1000BASE_T;
        if (comp_1g & SFF_1GBASESX_CAPABLE) return PRAX_PHYSICAL_LAYER_1000BASE_SX;
        return 0;
    }
    default:
        return 0;
    }
}

// ---- Soft rate select ---------------------------------------------------------------------------------------------

namespace {

// Goes through the operation table, so a PHY with its own byte access is used properly. A missing
// operation is an error code that makes the rate select stop.
s32 prax_read_rate_byte(struct prax_hw *hw, u8 offset, u8 *value) {
    return hw->phy.ops.read_i2c_byte != nullptr ? hw->phy.ops.read_i2c_byte(hw, offset, PRAX_I2C_EEPROM_DEV_ADDR2, value)
                                                : PRAX_OPERATION_ABSENT;
}
s32 prax_write_rate_byte(struct prax_hw *hw, u8 offset, u8 value) {
    return hw->phy.ops.write_i2c_byte != nullptr ? hw->phy.ops.write_i2c_byte(hw, offset, PRAX_I2C_EEPROM_DEV_ADDR2, value)
                                                 : PRAX_OPERATION_ABSENT;
}

}  // namespace

// Switches a dual-rate module between 10 Gb and 1 Gb by one bit in each of two bytes, the receive
// and then the transmit side. It returns nothing, so failures appear only in the debug output, and
// an error after the first write leaves RS0 changed and RS1 as it was.
void prax_set_soft_rate_select_speed(struct prax_hw *hw, prax_link_speed speed) {
    u8 rs = 0;
    switch (speed) {
    case PRAX_SPEED_10G_FULL:
        rs = SFF_SOFT_RS_SELECT_10G;
        break;
    case PRAX_SPEED_1G_FULL:
        rs = SFF_SOFT_RS_SELECT_1G;
        break;
    default:
        PRAX_DEBUGOUT("%s: Invalid fixed module speed\n");
        return;
    }
    // RS0 in byte 110, then RS1 in byte 118 of the diagnostics page.
    u8 value = 0;
    if (prax_read_rate_byte(hw, SFF_SFF_8472_OSCB, &value) != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: Failed to read Rx Rate Select RS0\n");
        return;
    }
    // Only bit 3 may change, hence the read before the write. A byte of 0x41 becomes 0x49 for 10
    // Gb, and 0x49 goes back to 0x41 for 1 Gb.
    if (prax_write_rate_byte(hw, SFF_SFF_8472_OSCB, static_cast<u8>((value & ~SFF_SOFT_RS_SELECT_MASK) | rs)) !=
        PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: Failed to write Rx Rate Select RS0\n");
        return;
    }
    if (prax_read_rate_byte(hw, SFF_SFF_8472_ESCB, &value) != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: Failed to read Rx Rate Select RS1\n");
        return;
    }
    if (prax_write_rate_byte(hw, SFF_SFF_8472_ESCB, static_cast<u8>((value & ~SFF_SOFT_RS_SELECT_MASK) | rs)) !=
        PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: Failed to write Rx Rate Select RS1\n");
        return;
    }
}

// ---- Multispeed fibre ---------------------------------------------------------------------------------------------

namespace {

// Fixed fibre and SFP cages have a rate to select. For QSFP nothing is done, and that is not an
// error.
void prax_select_rate(struct prax_hw *hw, prax_link_speed speed) {
    switch (prax_get_media_type(hw)) {
    case prax_media_type_fiber_fixed:
    case prax_media_type_fiber:
        prax_set_rate_select_speed(hw, speed);
        break;
    case prax_media_type_fiber_qsfp:
        break;
    default:
        PRAX_DEBUGOUT("%s: Unexpected media type.\n");
        break;
    }
}

}  // namespace

// Tries the requested speeds from the highest down and stops at the first one that gives link.
// Each try selects the module's rate, sets up the MAC, flaps the laser so that the partner notices
// the change, and then polls for link.
s32 prax_setup_mac_link_multispeed_fiber(struct prax_hw *hw, prax_link_speed speed, BOOLEAN autoneg_wait_to_complete) {
    PRAX_DEBUGFUNC("prax_setup_mac_link_multispeed_fiber");
    prax_link_speed link_speed = PRAX_SPEED_NONE, highest_speed = PRAX_SPEED_NONE;
    prax_link_speed capabilities = PRAX_SPEED_NONE;
    BOOLEAN link_up = FALSE, autoneg = FALSE;
    u32 speedcnt = 0;
    s32 status = prax_get_link_capabilities(hw, &capabilities, &autoneg);
    if (status != PRAX_SUCCESS) return status;
    // Limits the request to what the hardware can do. If nothing is left, neither block below runs
    // and the function ends with success and nothing advertised.
    speed &= capabilities;

    // Captures by reference, so it uses the masked speed and the status as they are at the moment
    // of the call. It stores all requested speeds, not just the one that gave link. The early
    // error returns skip it and leave the old advertisement.
    auto finish = [&]() {
        hw->phy.autoneg_advertised = 0;
        if (speed & PRAX_SPEED_10G_FULL) hw->phy.autoneg_advertised |= PRAX_SPEED_10G_FULL;
        if (speed & PRAX_SPEED_1G_FULL) hw->phy.autoneg_advertised |= PRAX_SPEED_1G_FULL;
        return status;
    };

    if (speed & PRAX_SPEED_10G_FULL) {
        ++speedcnt;
        highest_speed = PRAX_SPEED_10G_FULL;
        status = prax_check_link(hw, &link_speed, &link_up, FALSE);
        if (status != PRAX_SUCCESS) return status;
        // A link already up at this speed is left alone, since a new setup would drop it.
        if (link_speed == PRAX_SPEED_10G_FULL && link_up) return finish();
        prax_select_rate(hw, PRAX_SPEED_10G_FULL);
        // Gives the module 40 ms to settle at its new rate before the MAC is set up.
        msec_delay(40);
        status = prax_setup_mac_link(hw, PRAX_SPEED_10G_FULL, autoneg_wait_to_complete);
        if (status != PRAX_SUCCESS) return status;
        prax_flap_tx_laser(hw);
        // Up to five looks, 100 ms apart, give the 10 Gb link half a second before the 1 Gb try
        // begins. Link at any speed ends the wait.
        for (u32 i = 0; i < 5; ++i) {
            msec_delay(100);
            status = prax_check_link(hw, &link_speed, &link_up, FALSE);
            if (status != PRAX_SUCCESS) return status;
            if (link_up) return finish();
        }
    }
    if (speed & PRAX_SPEED_1G_FULL) {
        ++speedcnt;
        // Stays at 10 Gb if that was tried first, so it names the speed to fall back on.
        if (highest_speed == PRAX_SPEED_NONE) highest_speed = PRAX_SPEED_1G_FULL;
        status = prax_check_link(hw, &link_speed, &link_up, FALSE);
        if (status != PRAX_SUCCESS) return status;
        if (link_speed == PRAX_SPEED_1G_FULL && link_up) return finish();
        prax_select_rate(hw, PRAX_SPEED_1G_FULL);
        msec_delay(40);
        status = prax_setup_mac_link(hw, PRAX_SPEED_1G_FULL, autoneg_wait_to_complete);
        if (status != PRAX_SUCCESS) return status;
        prax_flap_tx_laser(hw);
        msec_delay(100);
        status = prax_check_link(hw, &link_speed, &link_up, FALSE);
        if (status != PRAX_SUCCESS) return status;
        if (link_up) return finish();
    }
    // With no link at either speed, the hardware is put back to the highest one. The nested call
    // gets a single speed, so its speedcnt is 1 and it goes no deeper. finish() then replaces the
    // one-speed advertisement left by that call with the full request.
    if (speedcnt > 1) status = prax_setup_mac_link_multispeed_fiber(hw, highest_speed, autoneg_wait_to_complete);
    return finish();
}

// ---- The scripted PHY reset --------------------------------------------------------------------------------------

s32 prax_reset_phy_nl(struct prax_hw *hw) {
    // Resets the PHY, waits for it to come back and then plays a script of register writes and
    // delays from the EEPROM. Any script error ends in PRAX_FAIL_PHY, with the writes made so far
    // left in place.
    PRAX_DEBUGFUNC("prax_reset_phy_nl");
    // A blocked reset counts as success: neither the reset nor the script is run.
    if (prax_check_reset_blocked(hw)) return PRAX_SUCCESS;
    constexpr u32 PHY_XS = 4;
    u16 control = 0;
    if (hw->phy.ops.read_reg != nullptr) (void)hw->phy.ops.read_reg(hw, 0, PHY_XS, &control);
    // The other control bits are kept and bit 15 is set to start the reset. The loop below waits
    // for the PHY to clear that bit itself.
    if (hw->phy.ops.write_reg != nullptr) (void)hw->phy.ops.write_reg(hw, 0, PHY_XS, static_cast<u16>(control | 0x8000));
    bool done = false;
    // At most 100 looks with 10 ms between them, so about one second. control is set to 0 before
    // each read, so without a read operation the first look already counts as done.
    for (u32 i = 0; i < 100; ++i) {
        control = 0;
        if (hw->phy.ops.read_reg != nullptr) (void)hw->phy.ops.read_reg(hw, 0, PHY_XS, &control);
        if ((control & 0x8000) == 0) {
            usec_delay(2);
            done = true;
            break;
        }
        msec_delay(10);
    }
    if (!done) {
        PRAX_DEBUGOUT("%s: PHY reset did not complete.\n");
        return PRAX_FAIL_PHY;
    }
    u16 list_offset = 0, data_offset = 0;
    s32 status = prax_get_sfp_init_sequence_offsets(hw, &list_offset, &data_offset);
    if (status != PRAX_SUCCESS) return status;
    u16 word = 0;
    // Loads the next script word into the shared variable word, which each call overwrites.
    // Anything needed later must be copied out first, as is done with phy_reg.
    auto read = [&](u16 offset) {
        if (hw->eeprom.ops.read(hw, offset, &word) == PRAX_SUCCESS) return true;
        PRAX_DEBUGOUT("%s: eeprom read at offset %d failed\n", offset);
        return false;
    };
    if (!read(data_offset)) return PRAX_FAIL_PHY;  // the checksum word, not used
    // There is no length to count down: the loop ends at the end marker, at a failed read or at a
    // word it does not know.
    for (;;) {
        if (!read(++data_offset)) return PRAX_FAIL_PHY;
        // The top four bits are the command and the lower twelve its argument. 0x1003 is command 1
        // with argument 3, and 0x0064 is command 0 with argument 100.
        const u16 control_word = static_cast<u16>(word >> 12), value = word & 0xFFF;
        switch (control_word) {
        // The argument is a delay in milliseconds, at most 4095.
        case 0x0:
            PRAX_DEBUGOUT("%s: DELAY: %d MS\n", value);
            msec_delay(value);
            break;
        // A data block: the next word is the first register, followed by as many values as the
        // argument says, written to consecutive registers. After 0x1003 and a start of 0xC000,
        // three words go to 0xC000, 0xC001 and 0xC002.
        case 0x1: {
            PRAX_DEBUGOUT("%s: DATA:\n");
            if (!read(++data_offset)) return PRAX_FAIL_PHY;
            u16 phy_reg = word;
            for (u16 i = 0; i < value; ++i) {
                if (!read(++data_offset)) return PRAX_FAIL_PHY;
                if (hw->phy.ops.write_reg != nullptr) (void)hw->phy.ops.write_reg(hw, phy_reg, 1, word);
                PRAX_DEBUGOUT("%s: Wrote %4.4x to %4.4x\n", word, phy_reg);
                ++phy_reg;
            }
            break;
        }
        // Of the control words only 0xFFFF, which ends the script, and 0xF000, which marks a start
        // and is passed over, are accepted.
        case 0xF:
            PRAX_DEBUGOUT("%s: CONTROL:\n");
            if (value == 0xFFF) {
                PRAX_DEBUGOUT("%s: EOL\n");
                return PRAX_SUCCESS;
            }
            if (value == 0) {
                PRAX_DEBUGOUT("%s: SOL\n");
                break;
            }
            PRAX_DEBUGOUT("%s: Bad control value\n");
            return PRAX_FAIL_PHY;
        default:
            PRAX_DEBUGOUT("%s: Bad control type\n");
            return PRAX_FAIL_PHY;
        }
    }
}
