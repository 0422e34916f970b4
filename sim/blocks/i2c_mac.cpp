/*
 * Carries a MAC's register writes onto an `I2cBus` and puts a PHY on that bus as a device. A
 * command write runs its whole bus transaction at once but keeps the outcome aside, so reads show
 * the command as unfinished until its virtual delay has passed. The parameters register hands its
 * output bits to `I2cPins` and samples the lines afresh on each read. The PHY device counts bytes
 * in `step_`, shared by its start, write and read steps, to tell the register number from the data
 * bytes.
 */
#include "i2c_mac.h"

#include <cstdio>

#include "mdio_phy.h"

namespace sim {

namespace {

std::string hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

}  // namespace

// A write while a command is pending is logged as a violation but still runs, and its result and
// delay replace the pending ones.
void I2cCommandRegister::write(uint32_t value, uint64_t now_ns, std::vector<std::string> &log) {
    if (now_ns < ready_ns_) log.emplace_back("violation I2CCMD written while busy");
    const bool read = (value & READ) != 0;
    const unsigned address = (value >> 24) & 0x7;
    const unsigned offset = (value >> 16) & 0xFF;
    uint32_t result = value & ~(READY | ERROR);
    bool ok = false;
    std::string line;
    if (phy_access && address != 0) {
        line = "i2ccmd phy " + std::to_string(address) + " reg " + std::to_string(offset);
        if (read) {
            auto bytes = bus_.read_register(static_cast<uint8_t>(address), static_cast<uint8_t>(offset), 2);
            ok = bytes.has_value();
            // The first byte goes to the low half: bytes 0x12, 0x34 give data 0x3412, while the
            // log line shows them in bus order as 0x1234.
            if (ok) result = (result & 0xFFFF0000u) | (*bytes)[0] | static_cast<uint32_t>((*bytes)[1]) << 8;
            line += ok ? " = " + hex((*bytes)[0] << 8 | (*bytes)[1], 4) : " nack";
        } else {
            const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
            ok = bus_.write_register(static_cast<uint8_t>(address), static_cast<uint8_t>(offset), bytes);
            line += " <- " + hex(static_cast<uint32_t>(bytes[0]) << 8 | bytes[1], 4) + (ok ? "" : " nack");
        }
    } else {
        // Bit 24 is the page select here: 0x160 picks page A2, and the cast to 8 bits leaves
        // offset 0x60 within it.
        const unsigned byte = (value >> 16) & 0x1FF;
        const uint8_t device = static_cast<uint8_t>(byte < 256 ? SfpModule::A0 : SfpModule::A2);
        line = "i2ccmd sfp " + hex(byte, 3);
        if (read) {
            auto bytes = bus_.read_register(device, static_cast<uint8_t>(byte), 2);
            ok = bytes.has_value();
            if (ok) result = (result & 0xFFFF0000u) | (*bytes)[0] | static_cast<uint32_t>((*bytes)[1]) << 8;
            line += ok ? " = " + hex((*bytes)[0], 2) : " nack";
        } else {
            const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
            ok = bus_.write_register(device, static_cast<uint8_t>(byte), bytes);
            line += " <- " + hex(bytes[0], 2) + (ok ? "" : " nack");
        }
    }
    log.push_back(line);
    // Without READY in `value_`, reads report busy until read() swaps `result_` in.
    result_ = result | READY | (ok ? 0 : ERROR);
    value_ = value & ~(READY | ERROR);
    ready_ns_ = now_ns + COMMAND_NS;
}

uint32_t I2cCommandRegister::read(uint64_t now_ns) {
    // Zero in `ready_ns_` means no command is pending, so the swap happens once per command.
    if (ready_ns_ != 0 && now_ns >= ready_ns_) {
        value_ = result_;
        ready_ns_ = 0;
    }
    return value_;
}

bool I2cParamsPins::write(uint32_t value) {
    // The lines are compared as they stand, not as driven: releasing a line that a device still
    // holds low counts as no move.
    const bool scl_before = pins_.scl(), sda_before = pins_.sda();
    value_ = value;
    const bool scl = (value & CLK_OUT) != 0;
    const bool sda = (value & (DATA_OUT | DATA_OE_N)) != 0;
    pins_.drive(scl, sda);
    return pins_.scl() != scl_before || pins_.sda() != sda_before;
}

uint32_t I2cParamsPins::read() const {
    uint32_t value = value_ & ~(DATA_IN | CLK_IN);
    if (pins_.sda()) value |= DATA_IN;
    if (pins_.scl()) value |= CLK_IN;
    return value;
}

bool I2cPhy::begin(bool read) {
    // `reg_` survives a start, so a read after a repeated start uses the register the write
    // selected. The value is fetched once, so both bytes come from the same read of the PHY.
    if (!read) step_ = 0;
    if (read) {
        out_ = phy_.read(reg_);
        step_ = 0;
    }
    return true;
}

// The PHY is written only when the low byte arrives, so a lone register byte just selects. Bytes
// after that are acknowledged and dropped.
bool I2cPhy::write(uint8_t byte) {
    if (step_ == 0) {
        reg_ = byte & 0x1F;
        step_ = 1;
    } else if (step_ == 1) {
        pending_ = static_cast<uint16_t>(byte << 8);
        step_ = 2;
    } else if (step_ == 2) {
        phy_.write(reg_, static_cast<uint16_t>(pending_ | byte));
        step_ = 3;
    }
    return true;
}

uint8_t I2cPhy::read() {
    // 0x1234 reads as 0x12, then 0x34; further reads repeat 0x34.
    const uint8_t byte = static_cast<uint8_t>(step_ == 0 ? out_ >> 8 : out_);
    ++step_;
    return byte;
}

}  // namespace sim
