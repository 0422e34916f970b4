// An external PHY that keeps its configuration in an EEPROM behind it and answers 0x03E5 in register 0: its
// 16-bit registers reached over MDIO (register number and value) or as an I2C device (a two-byte register
// number, most significant byte first, then two data bytes written or read, most significant first).
//
// Registers: 0 the id 0x03E5; 13 reload (0xDEAD makes the PHY reload its EEPROM, logged); 17 image-write
// control; 20 image complete (0xD232); 34 firmware version; 0x5005 EEPROM command (1 read, 2 write the byte of
// 0x5009 at the offset of 0x5007), 0x5006 status (bit 0 once the command completed: 100 virtual µs for a read,
// 5 virtual ms for a write), 0x5008 read data. Other registers store what is written.
//
// Fault switches (read by the card): "phy_eeprom_never_done" (status bit 0 never sets), "phy_eeprom_drop_write"
// N (the N-th EEPROM write command, counting from 1, completes and stores nothing).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "i2c.h"
#include "device_model.h"

namespace sim {

class Clock;

std::vector<FaultSwitch> eeprom_phy_fault_switches();

class EepromPhy : public I2cDevice {
public:
    static constexpr uint16_t ID = 0x03E5, VERSION = 0x0213;
    static constexpr uint64_t READ_NS = 100'000, WRITE_NS = 5'000'000;

    EepromPhy(Clock &clock, size_t eeprom_bytes, std::vector<std::string> &log);

    void gather(const FunctionConfig &function);

    // MDIO (and the I2C transactions below) reach these.
    uint16_t read_register(uint16_t reg);
    void write_register(uint16_t reg, uint16_t value);

    // I2C: two register bytes, then two data bytes written, or a repeated start and two bytes read.
    bool begin(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read() override;
    void end() override;

    std::vector<uint8_t> &eeprom() { return eeprom_; }
    uint64_t reloads() const { return reloads_; }
    uint64_t writes_of(uint16_t reg) const;

private:
    Clock &clock_;
    std::vector<std::string> &log_;
    std::vector<uint8_t> eeprom_;
    std::map<uint16_t, uint16_t> registers_;
    std::map<uint16_t, uint64_t> write_counts_;
    bool never_done_ = false;
    int64_t drop_write_ = 0;
    int64_t eeprom_writes_ = 0;
    uint64_t done_at_ = 0;
    bool pending_ = false;
    uint64_t reloads_ = 0;

    // The I2C transaction.
    std::vector<uint8_t> written_;
    unsigned read_index_ = 0;
    uint16_t pointer_ = 0;
};

}  // namespace sim
