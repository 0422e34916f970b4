// The MAC side of a gigabit function's two-wire bus, as blocks a card is assembled from (the bus itself and its
// devices are sim/blocks/i2c.h):
//
// - `I2cCommandRegister`: the I2C command register (I2CCMD). A write starts a command; it completes a virtual
//   delay later with the ready bit 29, and the error bit 31 where nothing acknowledges. Bits 23:16 carry the
//   register or byte offset, bits 26:24 the PHY address, bit 27 the read opcode (0: write), bits 15:0 the data.
//   With a PHY address (1-7) and PHY access enabled, the command reads or writes one 16-bit register of the
//   device at that bus address, first byte in bits 7:0. Otherwise it reads or writes a 16-bit lane of the SFP
//   module: offsets 0-255 of page A0 (bus address 0x50), 256-511 of page A2 (0x51), the byte at the offset in
//   bits 7:0 and the next one in bits 15:8.
// - `I2cParamsPins`: the I2C parameters register (I2CPARAMS) driving an `I2cPins` bus: bit 9 the clock output
//   (set releases the clock line, clear pulls it low), bits 10 and 11 the data output and its disable (the data
//   line is pulled low only while both are clear); reads give the lines in bit 12 (data) and bit 14 (clock).
// - `I2cPhy`: a clause-22 PHY reached over the bus (an SGMII PHY): a written byte selects the register, then
//   two bytes (most significant first) are written to or read from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "i2c.h"

namespace sim {

class Clause22Phy;

class I2cCommandRegister {
public:
    static constexpr uint32_t READ = 0x08000000, READY = 0x20000000, ERROR = 0x80000000;
    static constexpr uint64_t COMMAND_NS = 250'000;  // one command on a 100 kHz bus, about 25 bits

    explicit I2cCommandRegister(I2cBus &bus) : bus_(bus) {}

    void write(uint32_t value, uint64_t now_ns, std::vector<std::string> &log);
    uint32_t read(uint64_t now_ns);

    bool phy_access = false;  // bits 26:24 address a PHY (an SGMII PHY on the bus)

private:
    I2cBus &bus_;
    uint32_t value_ = READY;
    uint32_t result_ = 0;
    uint64_t ready_ns_ = 0;
};

class I2cParamsPins {
public:
    static constexpr uint32_t CLK_OUT = 0x200, DATA_OUT = 0x400, DATA_OE_N = 0x800, DATA_IN = 0x1000,
                              CLK_IN = 0x4000;
    static constexpr uint32_t RESET = CLK_OUT | DATA_OUT;  // both lines released

    I2cParamsPins(Clock &clock, I2cBus &bus) : pins_(clock, bus) {}

    // A write of the register; returns true when it moved a line.
    bool write(uint32_t value);
    uint32_t read() const;
    const I2cPins &pins() const { return pins_; }

private:
    I2cPins pins_;
    uint32_t value_ = RESET;
};

class I2cPhy : public I2cDevice {
public:
    explicit I2cPhy(Clause22Phy &phy) : phy_(phy) {}
    bool begin(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read() override;
    void end() override { step_ = 0; }

private:
    Clause22Phy &phy_;
    unsigned reg_ = 0, step_ = 0;
    uint16_t pending_ = 0, out_ = 0;
};

}  // namespace sim
