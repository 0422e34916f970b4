// The m115 family's bit-banged I2C master (I2C parameters register 0x102C) for SFP modules and board thermal
// sensors, the M144's thermal sensors, Energy Efficient Ethernet, low-power link-up and the indirect PHY
// register windows (EMI and MMD).
#include <algorithm>
#include <iterator>

#include "zuvo_osdep.h"

namespace {

// Every I2C transaction here takes and gives back this one semaphore bit, through acquire_i2c and
// release_i2c.
constexpr u16 SWFW_I2C_MASK = 0x2;
constexpr u32 I2C_READ_ATTEMPTS = 9;
constexpr u32 I2C_RETRY_WAIT_MS = 100;
constexpr u32 I2C_ACK_POLLS = 10;
// The clock level and its active-low output enable change together: clearing both drives the line
// low, and clearing both then setting CLK drives it high.
constexpr u32 I2C_CLOCK_BITS = ZUVO_I2CPARAMS_CLK | ZUVO_I2CPARAMS_CLK_OE_N;

// The I2C parameters register held as an image and rewritten whole on every step.
class I2cMaster {
public:
    // The register is read once, so bits the class never touches, such as the bit-bang enable set
    // by zuvo_set_i2c_bb, survive each whole-register write. Construct the object only after the
    // semaphore is held, otherwise the image may already be stale.
    explicit I2cMaster(struct zuvo_hw *hw) : hw_(hw), image_(ZUVO_READ_REG(hw, ZUVO_I2CPARAMS)) {}

    // Turns the data driver on and the clock driver off, waits for the line to settle, then checks
    // that the line really took the level. An error here means something else is holding the line.
    s32 data_out(bool bit) {
        image_ = bit ? image_ | ZUVO_I2CPARAMS_DATA_OUT : image_ & ~ZUVO_I2CPARAMS_DATA_OUT;
        image_ &= ~ZUVO_I2CPARAMS_DATA_OE_N;
        image_ |= ZUVO_I2CPARAMS_CLK_OE_N;
        write(3);
        // DATA_IN is the level on the wire, so it has to come from a fresh read and not from
        // image_. Sending a 1 while a device holds the line low reads back 0, and false != true
        // reports the error.
        if (((ZUVO_READ_REG(hw_, ZUVO_I2CPARAMS) & ZUVO_I2CPARAMS_DATA_IN) != 0) != bit) {
            DEBUGOUT("%s: Error - I2C data was not set to %X.\n", bit ? 1u : 0u);
            return ZUVO_STATUS_I2C_ERROR;
        }
        return ZUVO_STATUS_SUCCESS;
    }
    void clock_high() {
        image_ = (image_ & ~I2C_CLOCK_BITS) | ZUVO_I2CPARAMS_CLK;
        write(1);
    }
    void clock_low() {
        image_ &= ~I2C_CLOCK_BITS;
        write(1);
    }
    // The receiver can answer only once this side stops driving the line. Without the release,
    // get_ack and clock_in_bit would sample the master's own level.
    void release_data() {
        image_ |= ZUVO_I2CPARAMS_DATA_OE_N;
        ZUVO_WRITE_REG(hw_, ZUVO_I2CPARAMS, image_);
        ZUVO_WRITE_FLUSH(hw_);
    }

    // A start is the data line falling while the clock is high. Data is first raised so that there
    // is an edge to make, which also lets this serve as a repeated start in the middle of a read.
    // The data checks are ignored here; clock_out_bit checks the bits that follow.
    void start() {
        (void)data_out(true);
        clock_high();
        usec_delay(5);
        (void)data_out(false);
        usec_delay(4);
        clock_low();
        usec_delay(5);
    }
    // A stop is the data line rising while the clock is high. The last wait keeps the bus idle for
    // a moment before another start may follow.
    void stop() {
        (void)data_out(false);
        clock_high();
        usec_delay(4);
        (void)data_out(true);
        usec_delay(5);
    }
    // Data is set and verified before the clock rises because the receiver samples it while the
    // clock is high. Changing it during the high phase would look like a start or a stop. A failed
    // check returns before the clock pulse.
    s32 clock_out_bit(bool bit) {
        if (data_out(bit) != ZUVO_STATUS_SUCCESS) {
            DEBUGOUT("%s: I2C data was not set to %X\n", bit ? 1u : 0u);
            return ZUVO_STATUS_I2C_ERROR;
        }
        clock_high();
        usec_delay(4);
        clock_low();
        usec_delay(5);
        return ZUVO_STATUS_SUCCESS;
    }
    // Samples near the end of the high phase, when the device's bit is stable. The data line must
    // already be released, which clock_out_byte does after its last bit.
    bool clock_in_bit() {
        clock_high();
        usec_delay(4);
        const bool bit = (ZUVO_READ_REG(hw_, ZUVO_I2CPARAMS) & ZUVO_I2CPARAMS_DATA_IN) != 0;
        clock_low();
        usec_delay(5);
        return bit;
    }
    // Sends the most significant bit first: 0xA0 goes out as 1, 0, 1, 0, 0, 0, 0, 0. The line is
    // released after the eighth bit so that get_ack can see the device's answer.
    s32 clock_out_byte(u8 byte) {
        for (int i = 7; i >= 0; --i) {
            const s32 ret = clock_out_bit(((byte >> i) & 1) != 0);
            if (ret != ZUVO_STATUS_SUCCESS) return ret;
        }
        release_data();
        return ZUVO_STATUS_SUCCESS;
    }
    u8 clock_in_byte() {
        u8 byte = 0;
        // Each new bit enters at the bottom and pushes the earlier ones up, so bits 1, 0, 1 give
        // 1, then 2, then 5. The first bit received ends up as bit 7.
        for (int i = 0; i < 8; ++i) byte = static_cast<u8>((byte << 1) | (clock_in_bit() ? 1 : 0));
        return byte;
    }
    // Ninth clock of a byte: the receiver acknowledges by pulling data low. A slow device may hold
    // the clock down, so the clock line is polled up to ten times, about 1 us apart, before giving
    // up.
    s32 get_ack() {
        clock_high();
        usec_delay(4);
        u32 value = 0;
        bool clock_up = false;
        for (u32 i = 0; i < I2C_ACK_POLLS && !clock_up; ++i) {
            // The acknowledge is judged from the same register read that first saw the clock high,
            // so no second sample is needed.
            value = ZUVO_READ_REG(hw_, ZUVO_I2CPARAMS);
            clock_up = (value & ZUVO_I2CPARAMS_CLK_IN) != 0;
            if (!clock_up) usec_delay(1);
        }
        if (!clock_up) return ZUVO_STATUS_I2C_ERROR;
        if (value & ZUVO_I2CPARAMS_DATA_IN) {
            DEBUGOUT("%s: I2C ack was not received.\n");
            return ZUVO_STATUS_I2C_ERROR;
        }
        clock_low();
        usec_delay(5);
        return ZUVO_STATUS_SUCCESS;
    }
    // Recovers a bus on which a device may be stuck in the middle of a byte. Nine clocks with data
    // high cover eight data bits and the acknowledge slot, letting it finish shifting; the start
    // and stop then put every listener back to idle.
    void bus_clear() {
        start();
        (void)data_out(true);
        for (int i = 0; i < 9; ++i) {
            clock_high();
            usec_delay(4);
            clock_low();
            usec_delay(5);
        }
        start();
        stop();
    }

private:
    // The flush pushes the posted write out to the device first, so the delay counts from the
    // moment the line changes and not from when the write was queued.
    void write(u32 wait_us) {
        ZUVO_WRITE_REG(hw_, ZUVO_I2CPARAMS, image_);
        ZUVO_WRITE_FLUSH(hw_);
        usec_delay(wait_us);
    }

    struct zuvo_hw *hw_;
    u32 image_;
};

// Runs the steps of one transaction, stopping at the first failure.
template <typename... Steps>
s32 steps(Steps... step) {
    // The fold over the comma operator runs the steps strictly left to right and skips the rest
    // once ret holds an error. If the second of six fails, the last four are never called and its
    // code is returned. The ", 0" only gives both arms of the conditional the same type.
    s32 ret = ZUVO_STATUS_SUCCESS;
    ((ret == ZUVO_STATUS_SUCCESS ? (ret = step(), 0) : 0), ...);
    return ret;
}

// With no acquire hook the bus is used without a lock and this reports success. Whatever error the
// hook gives becomes ZUVO_STATUS_SWFW_SYNC, so callers see a single code for a busy semaphore.
s32 acquire_i2c(struct zuvo_hw *hw) {
    if (hw->mac.ops.acquire_swfw_sync == nullptr) return ZUVO_STATUS_SUCCESS;
    return hw->mac.ops.acquire_swfw_sync(hw, SWFW_I2C_MASK) == ZUVO_STATUS_SUCCESS ? ZUVO_STATUS_SUCCESS
                                                                                   : ZUVO_STATUS_SWFW_SYNC;
}
// Must run on each path that follows a successful acquire_i2c, after the bus has been stopped or
// cleared, so that the next holder finds it idle.
void release_i2c(struct zuvo_hw *hw) {
    if (hw->mac.ops.release_swfw_sync != nullptr) hw->mac.ops.release_swfw_sync(hw, SWFW_I2C_MASK);
}

}  // namespace

// ---- I2C master --------------------------------------------------------------------------------------------------

s32 zuvo_write_i2c_byte_generic(struct zuvo_hw *hw, u8 byte_offset, u8 dev_addr, u8 data) {
    DEBUGFUNC("zuvo_write_i2c_byte_generic");
    // Nothing has been put on the bus at this point, so there is nothing to clear or release.
    if (acquire_i2c(hw) != ZUVO_STATUS_SUCCESS) return ZUVO_STATUS_SWFW_SYNC;
    I2cMaster i2c(hw);
    i2c.start();
    // Device address, offset and data go out in turn, each needing its own acknowledge. dev_addr
    // is sent as given, so its lowest bit, the I2C read/write bit, must be 0.
    const s32 ret = steps([&] { return i2c.clock_out_byte(dev_addr); }, [&] { return i2c.get_ack(); },
                          [&] { return i2c.clock_out_byte(byte_offset); }, [&] { return i2c.get_ack(); },
                          [&] { return i2c.clock_out_byte(data); }, [&] { return i2c.get_ack(); });
    // A write gets a single attempt, unlike a read. Both outcomes leave the bus idle before the
    // semaphore goes back.
    if (ret == ZUVO_STATUS_SUCCESS) {
        i2c.stop();
    } else {
        i2c.bus_clear();
        DEBUGOUT("%s: I2C byte write error.\n");
    }
    release_i2c(hw);
    return ret;
}

// Up to nine attempts. After a failed one the bus is cleared while the semaphore is still held, then the
// semaphore is given back for the 100 ms pause.
s32 zuvo_read_i2c_byte_generic(struct zuvo_hw *hw, u8 byte_offset, u8 dev_addr, u8 *data) {
    DEBUGFUNC("zuvo_read_i2c_byte_generic");
    s32 ret = ZUVO_STATUS_SUCCESS;
    for (u32 attempt = 1; attempt <= I2C_READ_ATTEMPTS; ++attempt) {
        if (acquire_i2c(hw) != ZUVO_STATUS_SUCCESS) return ZUVO_STATUS_SWFW_SYNC;
        // Built afresh for each attempt: the semaphore was free during the pause, and another
        // holder may have changed the register since.
        I2cMaster i2c(hw);
        i2c.start();
        u8 value = 0;
        ret = steps([&] { return i2c.clock_out_byte(dev_addr); }, [&] { return i2c.get_ack(); },
                    [&] { return i2c.clock_out_byte(byte_offset); }, [&] { return i2c.get_ack(); },
                    [&] {
                        // The offset was sent as a write; a repeated start without a stop turns
                        // the transfer round while keeping that offset. The address then carries
                        // the read bit, for example 0xA0 becomes 0xA1.
                        i2c.start();
                        return i2c.clock_out_byte(static_cast<u8>(dev_addr | 1));
                    },
                    [&] { return i2c.get_ack(); },
                    [&] {
                        value = i2c.clock_in_byte();
                        // Leaving the only byte unacknowledged tells the device to send no more,
                        // which frees the data line for the stop.
                        return i2c.clock_out_bit(true);
                    });
        // The caller's byte is stored only on this path; after a failure *data keeps its earlier
        // value.
        if (ret == ZUVO_STATUS_SUCCESS) {
            i2c.stop();
            release_i2c(hw);
            *data = value;
            return ZUVO_STATUS_SUCCESS;
        }
        i2c.bus_clear();
        release_i2c(hw);
        // The pause also follows the last failed attempt, so a device that never answers costs at
        // least 9 x 100 = 900 ms before the error returns.
        msec_delay(I2C_RETRY_WAIT_MS);
        if (attempt < I2C_READ_ATTEMPTS) DEBUGOUT("%s: I2C byte read error - Retrying.\n");
    }
    DEBUGOUT("%s: I2C byte read error.\n");
    return ret;
}

s32 zuvo_set_i2c_bb(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_set_i2c_bb");
    ZUVO_WRITE_REG(hw, ZUVO_CTRL_EXT, ZUVO_READ_REG(hw, ZUVO_CTRL_EXT) | 0x02000000);
    ZUVO_WRITE_FLUSH(hw);
    // Bit-bang mode is enabled with both drivers off, so neither line is pulled until a
    // transaction starts. I2cMaster never sets the enable itself and relies on finding it in the
    // register.
    ZUVO_WRITE_REG(hw, ZUVO_I2CPARAMS, ZUVO_READ_REG(hw, ZUVO_I2CPARAMS) | ZUVO_I2CPARAMS_I2CBB_EN |
                                           ZUVO_I2CPARAMS_CLK_OE_N | ZUVO_I2CPARAMS_DATA_OE_N);
    ZUVO_WRITE_FLUSH(hw);
    return ZUVO_STATUS_SUCCESS;
}

// ---- Thermal sensors ---------------------------------------------------------------------------------------------

namespace {

// Both tables are indexed by the two-bit index field of a sensor word, so values 0 to 3 always
// fit. The same index gives the limit register here and the temperature register below.
constexpr u8 kEmcThermLimit[4] = {0x20, 0x19, 0x1A, 0x30};
constexpr u8 kEmcTempData[4] = {0x00, 0x01, 0x23, 0x2A};
// Fields of the first configuration word. 0x0142 splits into type 0, delta 0x0140 >> 6 = 5 and a
// count of 2 sensor words.
constexpr u16 ETS_TYPE_MASK = 0x0038, ETS_DELTA_MASK = 0x07C0, ETS_COUNT_MASK = 0x0007;
constexpr u32 ETS_TYPE_SHIFT = 3, ETS_DELTA_SHIFT = 6;
// Fields of a sensor word. 0x095A splits into location 0x0800 >> 10 = 2, index 0x0100 >> 8 = 1 and
// threshold 0x5A = 90.
constexpr u16 ETS_LOCATION_MASK = 0x3C00, ETS_INDEX_MASK = 0x0300, ETS_THRESH_MASK = 0x00FF;
constexpr u32 ETS_LOCATION_SHIFT = 10, ETS_INDEX_SHIFT = 8;
// Sensors past the internal one that the port's data keeps (entries 1 and 2).
constexpr u16 ETS_SENSORS_KEPT = 2;

bool thermal_applies(const struct zuvo_hw *hw) { return hw->mac.type == zuvo_m144 && hw->bus.func == 0; }

// The ETS configuration: its pointer and its first word; `present` false when the pointer is unset.
s32 read_ets(struct zuvo_hw *hw, u16 *pointer, u16 *config, bool *present) {
    *present = false;
    s32 ret = hw->nvm.ops.read(hw, NVM_ETS_CFG, 1, pointer);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Both values count as "no table", which is success and not an error: the callers then finish
    // with the internal sensor alone.
    if (*pointer == 0 || *pointer == 0xFFFF) return ZUVO_STATUS_SUCCESS;
    ret = hw->nvm.ops.read(hw, *pointer, 1, config);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Only type 0 is handled. The check comes before any sensor access, so no I2C traffic goes to
    // a device of another type.
    if (((*config & ETS_TYPE_MASK) >> ETS_TYPE_SHIFT) != 0) return ZUVO_STATUS_THERMAL_SENSOR_NOT_SUPPORTED;
    *present = true;
    return ZUVO_STATUS_SUCCESS;
}

}  // namespace

s32 zuvo_init_thermal_sensor_thresh_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_init_thermal_sensor_thresh_generic");
    if (!thermal_applies(hw)) return ZUVO_STATUS_THERMAL_SENSOR_NOT_SUPPORTED;
    auto &sensors = hw->mac.thermal_sensor_data;
    // Clearing first means an entry without a usable sensor word reads as zero and not as left
    // over from an earlier call.
    std::fill(std::begin(sensors), std::end(sensors), zuvo_thermal_diode_data{});
    sensors[0].location = 1;
    // The internal sensor's limits come from MAC registers, so entry 0 is valid even when the
    // configuration read below fails or finds nothing.
    sensors[0].caution_thresh = static_cast<u8>(ZUVO_READ_REG(hw, ZUVO_THHIGHTC) & 0xFF);
    sensors[0].max_op_thresh = static_cast<u8>(ZUVO_READ_REG(hw, ZUVO_THLOWTC) & 0xFF);

    u16 pointer = 0, config = 0;
    bool present = false;
    s32 ret = read_ets(hw, &pointer, &config, &present);
    if (ret != ZUVO_STATUS_SUCCESS || !present) return ret;
    const u16 delta = static_cast<u16>((config & ETS_DELTA_MASK) >> ETS_DELTA_SHIFT);
    const u16 count = config & ETS_COUNT_MASK;
    // Sensor words follow the first word directly, at pointer + 1 onwards. The whole count, up to
    // 7, is walked because each sensor's limit must reach the device, even if the port's data does
    // not keep that sensor.
    for (u16 i = 1; i <= count; ++i) {
        u16 word = 0;
        ret = hw->nvm.ops.read(hw, static_cast<u16>(pointer + i), 1, &word);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        const u8 location = static_cast<u8>((word & ETS_LOCATION_MASK) >> ETS_LOCATION_SHIFT);
        const u8 index = static_cast<u8>((word & ETS_INDEX_MASK) >> ETS_INDEX_SHIFT);
        const u8 threshold = static_cast<u8>(word & ETS_THRESH_MASK);
        ret = hw->phy.ops.write_i2c_byte(hw, kEmcThermLimit[index], ZUVO_I2C_THERMAL_SENSOR_ADDR, threshold);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        if (i <= ETS_SENSORS_KEPT && location != 0) {
            sensors[i].location = location;
            sensors[i].caution_thresh = threshold;
            // The lower limit stops at zero: threshold 90 with delta 5 gives 85, while threshold 3
            // with delta 5 gives 0 where the narrowed difference would wrap to 254.
            sensors[i].max_op_thresh = threshold > delta ? static_cast<u8>(threshold - delta) : 0;
        }
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_get_thermal_sensor_data_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_get_thermal_sensor_data_generic");
    if (!thermal_applies(hw)) return ZUVO_STATUS_THERMAL_SENSOR_NOT_SUPPORTED;
    auto &sensors = hw->mac.thermal_sensor_data;
    sensors[0].temp = static_cast<u8>(ZUVO_READ_REG(hw, ZUVO_THMJT) & 0xFF);

    u16 pointer = 0, config = 0;
    bool present = false;
    s32 ret = read_ets(hw, &pointer, &config, &present);
    if (ret != ZUVO_STATUS_SUCCESS || !present) return ret;
    // The same sensors the thresholds fill.
    const u16 count = std::min<u16>(config & ETS_COUNT_MASK, ETS_SENSORS_KEPT);
    for (u16 i = 1; i <= count; ++i) {
        u16 word = 0;
        ret = hw->nvm.ops.read(hw, static_cast<u16>(pointer + i), 1, &word);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        // Location 0 marks an entry that the threshold set-up did not store either, so its
        // temperature is left alone.
        if ((word & ETS_LOCATION_MASK) == 0) continue;
        const u8 index = static_cast<u8>((word & ETS_INDEX_MASK) >> ETS_INDEX_SHIFT);
        // A failed read ends the loop, so the sensors after it keep the temperatures of the
        // previous call.
        ret = hw->phy.ops.read_i2c_byte(hw, kEmcTempData[index], ZUVO_I2C_THERMAL_SENSOR_ADDR, &sensors[i].temp);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
    }
    return ZUVO_STATUS_SUCCESS;
}

// ---- Energy Efficient Ethernet ----------------------------------------------------------------------------------

namespace {

constexpr u32 IPCNFG_EEE_100M_AN = 0x4, IPCNFG_EEE_1G_AN = 0x8;
constexpr u32 EEER_LPI_BITS = 0x00070000;
constexpr u32 EEE_SU_LPI_CLK_STP = 0x00800000;
constexpr u32 M88E1543_ID = 0x01410EA0, M88E1512_ID = 0x01410DD0;
constexpr u16 MMD_EEE_ADV_ADDR = 60;
constexpr u8 MMD_AN_DEVICE = 7, MMD_PCS_DEVICE = 3;
constexpr u16 MMD_EEE_ADV_100 = 0x2, MMD_EEE_ADV_1000 = 0x4;
constexpr u16 MMD_PCS_STATUS1 = 1, MMD_PCS_LPI_SEEN = 0x0C00;

bool m145_eee_phy(const struct zuvo_hw *hw) {
    return hw->phy.media_type == zuvo_media_type_copper && (hw->phy.id == M88E1543_ID || hw->phy.id == M88E1512_ID);
}

}  // namespace

s32 zuvo_set_eee_m144(struct zuvo_hw *hw, bool adv1G, bool adv100M) {
    DEBUGFUNC("zuvo_set_eee_m144");
    // A port this does not apply to is reported as success, so callers need not check the MAC type
    // or the media first.
    if (hw->mac.type <= zuvo_m120 || hw->phy.media_type != zuvo_media_type_copper) return ZUVO_STATUS_SUCCESS;
    u32 ipcnfg = ZUVO_READ_REG(hw, ZUVO_IPCNFG);
    u32 eeer = ZUVO_READ_REG(hw, ZUVO_EEER);
    // The disable setting overrides both arguments: advertisement and the low-power idle bits are
    // cleared whatever the caller asked for.
    if (hw->dev_spec._m115.eee_disable) {
        ipcnfg &= ~(IPCNFG_EEE_100M_AN | IPCNFG_EEE_1G_AN);
        eeer &= ~EEER_LPI_BITS;
    } else {
        ipcnfg = adv100M ? ipcnfg | IPCNFG_EEE_100M_AN : ipcnfg & ~IPCNFG_EEE_100M_AN;
        ipcnfg = adv1G ? ipcnfg | IPCNFG_EEE_1G_AN : ipcnfg & ~IPCNFG_EEE_1G_AN;
        eeer |= EEER_LPI_BITS;
        if (ZUVO_READ_REG(hw, ZUVO_EEE_SU) & EEE_SU_LPI_CLK_STP) DEBUGOUT("%s: LPI Clock Stop Bit should not be set!\n");
    }
    // Reading both registers back after the writes makes sure the posted writes have reached the
    // device before returning.
    ZUVO_WRITE_REG(hw, ZUVO_IPCNFG, ipcnfg);
    ZUVO_WRITE_REG(hw, ZUVO_EEER, eeer);
    (void)ZUVO_READ_REG(hw, ZUVO_IPCNFG);
    (void)ZUVO_READ_REG(hw, ZUVO_EEER);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_set_eee_m145(struct zuvo_hw *hw, bool adv1G, bool adv100M) {
    DEBUGFUNC("zuvo_set_eee_m145");
    if (!m145_eee_phy(hw)) return ZUVO_STATUS_SUCCESS;
    u16 adv = 0;
    s32 ret = ZUVO_STATUS_SUCCESS;
    if (hw->dev_spec._m115.eee_disable) {
        // Read, change and write back, so that the other bits of the advertisement register are
        // kept.
        ret = zuvo_read_xmdio_reg(hw, MMD_EEE_ADV_ADDR, MMD_AN_DEVICE, &adv);
        if (ret != ZUVO_STATUS_SUCCESS) return ret;
        adv = static_cast<u16>(adv & ~(MMD_EEE_ADV_100 | MMD_EEE_ADV_1000));
        return zuvo_write_xmdio_reg(hw, MMD_EEE_ADV_ADDR, MMD_AN_DEVICE, adv);
    }
    u16 control = 0;
    // Page 18 has to be selected before the control access below, since PHY_CONTROL then addresses
    // that page's register. If the select fails, nothing has been changed and there is no page to
    // restore.
    ret = hw->phy.ops.write_reg(hw, PHY_PAGE_SELECT_M88, 18);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ret = steps([&] { return hw->phy.ops.read_reg(hw, PHY_CONTROL, &control); },
                [&] { return hw->phy.ops.write_reg(hw, PHY_CONTROL, static_cast<u16>(control | 1)); });
    // Page 0 again whatever happened on page 18: the port's other PHY accesses expect the PHY there.
    const s32 page_zero = hw->phy.ops.write_reg(hw, PHY_PAGE_SELECT_M88, 0);
    // The first error wins; the result of restoring the page counts only when the work on page 18
    // succeeded.
    if (ret == ZUVO_STATUS_SUCCESS) ret = page_zero;
    if (ret == ZUVO_STATUS_SUCCESS) ret = zuvo_read_xmdio_reg(hw, MMD_EEE_ADV_ADDR, MMD_AN_DEVICE, &adv);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // Each speed is set or cleared on its own. Starting from 0x0006 with adv100M true and adv1G
    // false, this line keeps 0x0006 and the next leaves 0x0002.
    adv = adv100M ? static_cast<u16>(adv | MMD_EEE_ADV_100) : static_cast<u16>(adv & ~MMD_EEE_ADV_100);
    adv = adv1G ? static_cast<u16>(adv | MMD_EEE_ADV_1000) : static_cast<u16>(adv & ~MMD_EEE_ADV_1000);
    return zuvo_write_xmdio_reg(hw, MMD_EEE_ADV_ADDR, MMD_AN_DEVICE, adv);
}

s32 zuvo_get_eee_status_m145(struct zuvo_hw *hw, bool *status) {
    DEBUGFUNC("zuvo_get_eee_status_m145");
    *status = false;
    if (!m145_eee_phy(hw)) return ZUVO_STATUS_SUCCESS;
    u16 value = 0;
    const s32 ret = zuvo_read_xmdio_reg(hw, MMD_PCS_STATUS1, MMD_PCS_DEVICE, &value);
    // Either of the two bits in the mask is enough for true. On a read error or an unsuitable PHY,
    // *status stays false.
    if (ret == ZUVO_STATUS_SUCCESS) *status = (value & MMD_PCS_LPI_SEEN) != 0;
    return ret;
}

// ---- Low-power link-up ------------------------------------------------------------------------------------------

namespace {

constexpr u32 YRD_PHY_POWER_MGMT = 25, YRD_PORT_CONFIG = 16;
constexpr u16 YRD_PM_D0_LPLU = 0x0002, YRD_PSCR_SMART_SPEED = 0x0080;
constexpr u32 PHPM_SPD_EN = 0x1, PHPM_D0A_LPLU = 0x2, PHPM_NOND0A_LPLU = 0x4;

// Any setting other than on or off returns the value unchanged, leaving the hardware's current
// choice in force.
u32 smart_speed(const struct zuvo_hw *hw, u32 value) {
    if (hw->phy.smart_speed == zuvo_smart_speed_on) return value | PHPM_SPD_EN;
    if (hw->phy.smart_speed == zuvo_smart_speed_off) return value & ~PHPM_SPD_EN;
    return value;
}

}  // namespace

s32 zuvo_set_d0_lplu_state_m115(struct zuvo_hw *hw, bool active) {
    DEBUGFUNC("zuvo_set_d0_lplu_state_m115");
    // Without a register read hook there is nothing to adjust, and that counts as success.
    if (hw->phy.ops.read_reg == nullptr) return ZUVO_STATUS_SUCCESS;
    u16 power = 0, config = 0;
    s32 ret = hw->phy.ops.read_reg(hw, YRD_PHY_POWER_MGMT, &power);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    if (active) {
        // Smart speed is switched off whenever low-power link-up is on, whatever phy.smart_speed
        // says; that setting is applied again only when low-power link-up is turned off.
        return steps([&] { return hw->phy.ops.write_reg(hw, YRD_PHY_POWER_MGMT, static_cast<u16>(power | YRD_PM_D0_LPLU)); },
                     [&] { return hw->phy.ops.read_reg(hw, YRD_PORT_CONFIG, &config); },
                     [&] {
                         return hw->phy.ops.write_reg(hw, YRD_PORT_CONFIG, static_cast<u16>(config & ~YRD_PSCR_SMART_SPEED));
                     });
    }
    ret = hw->phy.ops.write_reg(hw, YRD_PHY_POWER_MGMT, static_cast<u16>(power & ~YRD_PM_D0_LPLU));
    // Leaves early both on a write error and for the default setting, where the smart speed bit
    // must stay as it is.
    if (ret != ZUVO_STATUS_SUCCESS || hw->phy.smart_speed == zuvo_smart_speed_default) return ret;
    ret = hw->phy.ops.read_reg(hw, YRD_PORT_CONFIG, &config);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    config = hw->phy.smart_speed == zuvo_smart_speed_on ? static_cast<u16>(config | YRD_PSCR_SMART_SPEED)
                                                         : static_cast<u16>(config & ~YRD_PSCR_SMART_SPEED);
    return hw->phy.ops.write_reg(hw, YRD_PORT_CONFIG, config);
}

s32 zuvo_set_d0_lplu_state_m120(struct zuvo_hw *hw, bool active) {
    DEBUGFUNC("zuvo_set_d0_lplu_state_m120");
    // Here both controls share one register, so a single write changes them together and no
    // half-applied state can remain.
    u32 value = ZUVO_READ_REG(hw, ZUVO_PHPM);
    if (active)
        value = (value | PHPM_D0A_LPLU) & ~PHPM_SPD_EN;
    else
        value = smart_speed(hw, value & ~PHPM_D0A_LPLU);
    ZUVO_WRITE_REG(hw, ZUVO_PHPM, value);
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_set_d3_lplu_state_m120(struct zuvo_hw *hw, bool active) {
    DEBUGFUNC("zuvo_set_d3_lplu_state_m120");
    u32 value = ZUVO_READ_REG(hw, ZUVO_PHPM);
    if (active) {
        const u16 advertised = hw->phy.autoneg_advertised;
        // Only these three advertisement masks allow low-power link-up outside D0. With another
        // mask the value read is written back unchanged and the call still succeeds.
        if (advertised == 0x3 || advertised == 0xF || advertised == 0x2F)
            value = (value | PHPM_NOND0A_LPLU) & ~PHPM_SPD_EN;
    } else {
        value = smart_speed(hw, value & ~PHPM_NOND0A_LPLU);
    }
    ZUVO_WRITE_REG(hw, ZUVO_PHPM, value);
    return ZUVO_STATUS_SUCCESS;
}

// ---- Indirect PHY register windows -------------------------------------------------------------------------------

s32 __zuvo_access_emi_reg(struct zuvo_hw *hw, u16 address, u16 *data, bool read) {
    DEBUGFUNC("__zuvo_access_emi_reg");
    // Register 16 selects the address and register 17 then carries the data. The two accesses
    // belong together: another EMI access between them would send the data to the wrong address.
    const s32 ret = hw->phy.ops.write_reg(hw, 16, address);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    return read ? hw->phy.ops.read_reg(hw, 17, data) : hw->phy.ops.write_reg(hw, 17, *data);
}

s32 zuvo_read_emi_reg(struct zuvo_hw *hw, u16 address, u16 *data) {
    DEBUGFUNC("zuvo_read_emi_reg");
    return __zuvo_access_emi_reg(hw, address, data, true);
}

s32 __zuvo_access_xmdio_reg(struct zuvo_hw *hw, u16 address, u8 device, u16 *data, bool read) {
    DEBUGFUNC("__zuvo_access_xmdio_reg");
    constexpr u32 MMD_CTRL = 13, MMD_DATA = 14;
    constexpr u16 MMD_CTRL_DATA_NO_INCREMENT = 0x4000;
    // Register 13 picks the device and register 14 takes the address; setting 0x4000 in 13 then
    // makes 14 the data port. For address 60 on device 7 the order is 13 = 7, 14 = 60, 13 =
    // 0x4007, access 14, 13 = 0. A failing step skips the rest, including the final reset of
    // register 13.
    return steps([&] { return hw->phy.ops.write_reg(hw, MMD_CTRL, device); },
                 [&] { return hw->phy.ops.write_reg(hw, MMD_DATA, address); },
                 [&] { return hw->phy.ops.write_reg(hw, MMD_CTRL, static_cast<u16>(MMD_CTRL_DATA_NO_INCREMENT | device)); },
                 [&] { return read ? hw->phy.ops.read_reg(hw, MMD_DATA, data) : hw->phy.ops.write_reg(hw, MMD_DATA, *data); },
                 [&] { return hw->phy.ops.write_reg(hw, MMD_CTRL, 0); });
}

s32 zuvo_read_xmdio_reg(struct zuvo_hw *hw, u16 address, u8 device, u16 *data) {
    return __zuvo_access_xmdio_reg(hw, address, device, data, true);
}

s32 zuvo_write_xmdio_reg(struct zuvo_hw *hw, u16 address, u8 device, u16 data) {
    // The pointer refers to this function's own copy of data, which lives until the access
    // returns.
    return __zuvo_access_xmdio_reg(hw, address, device, &data, false);
}
