// The NVR interface of a clause-45 10GBASE-T PHY (vendor device 0x1E) in front of the serial flash
// part that holds the PHY's firmware (sim/blocks/spi_flash.h). Registers added to the PHY's device 0x1E:
// 0x100 command and status (bits 7:0 the flash opcode, bit 10 keep the transfer open, bit 14 data phase to the
// flash, bit 15 execute: the command runs at once and the bit reads 0; bit 8 busy), 0x102/0x103 the flash
// address (advancing by 4 after every 4-byte group), 0x104/0x105 data (0x105 bytes 0 and 1, 0x104 bytes 2 and
// 3), 0xC001 global control 2, 0xC006 reset control, 0xC450 configuration 1, 0xC451/0xC452 provisioning 2
// and 3. Commands reach the part only after the hand-over (provisioning 3 written 3); without it a command is
// a violation and data reads 0xFFFF.
//
// Opcodes: 0x9F JEDEC (0x105 = memory type << 8 | manufacturer, 0x104 = capacity), 0x0B read a group, 0x05
// status (bit 0 busy, bit 1 write enable latch) and 0xD7 status of a page-addressed part (bit 7 ready, bit 0
// 256-byte pages), 0x06/0x04 write enable/disable, 0xC7 chip erase, 0x02/0x82 program a group (the page is
// busy after its last group), 0x0B with the data phase a byte write, 0x3D page-size configuration.
//
// Fault switches (read by the card): "nvr_stuck_busy" (bit 8 of 0x100 reads 1 for ever), "phy_keeps_flash"
// (the PHY never hands the flash over: commands do not reach it).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device_model.h"

namespace sim {

class Clause45Phy;
class SpiFlash;

std::vector<FaultSwitch> nvr_fault_switches();

class NvrFlash {
public:
    NvrFlash(Clause45Phy &phy, SpiFlash &flash, std::vector<std::string> &log);
    void gather(const FunctionConfig &function);
    uint64_t commands() const { return commands_; }
    // Called before each command reaches the flash (a card checks who may use it); unset: nothing.
    std::function<void()> before_command;

private:
    void command(uint16_t value);
    bool handed_over() const;
    void set_data(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);
    uint32_t address() const;
    void advance(uint32_t by);

    Clause45Phy &phy_;
    SpiFlash &flash_;
    std::vector<std::string> &log_;
    bool stuck_busy_ = false, keeps_flash_ = false;
    bool wel_ = false;
    uint64_t commands_ = 0;
};

}  // namespace sim
