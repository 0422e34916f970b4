// The "m301" device model: one function of the first 10 Gb family. A 128 KB register window behind the first
// memory BAR and, through an address/data port pair, behind the first I/O BAR; a 64-word Microwire EEPROM on
// the EEPROM/flash control pins (0x18); the parallel flash of sim/blocks/parallel_flash.h behind the second
// memory BAR; a clause-45 transceiver behind the MDIO registers 0x758/0x760; the interrupt block; one transmit
// and one receive ring on the ring engine with a MAC loopback (control 0 bit 5); clear-on-read statistics; the
// packet buffers behind their window selects. sim/README.md documents its registers, keys and fault switches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models.h"

namespace sim {

class RingEngine;

ModelDefinition m301_model();

struct M301 {
    static constexpr uint32_t CTRL0 = 0x0, CTRL1 = 0x8, STATUS = 0x10, EECTL = 0x18, MFS = 0x20, RCTL = 0x100,
                              TCTL = 0x600, XPCSS = 0x720, MDIRW = 0x758, MDIO_DATA = 0x760, MACLB = 0x4050,
                              RX_FIFO_SELECT = 0x4058, TX_FIFO_SELECT = 0x4060, RX_FIFO_WINDOW = 0x5000,
                              TX_FIFO_WINDOW = 0x6000;
    static constexpr uint32_t GLOBAL_RESET = 0x04000000, LINK_RESET = 0x8, MAC_LOOPBACK = 0x20, EE_RESET = 0x2000;
    static constexpr uint32_t RX_FIFO_BYTES = 0x40000, TX_FIFO_BYTES = 0x8000;
};

// The function's log, oldest first (resets, EEPROM commands and writes, MDIO commands, flash bytes, frames).
std::vector<std::string> m301_log(const std::string &location);
void m301_clear_log(const std::string &location);
// The lines that break a rule of the hardware (every "violation" line); empty when all is well.
std::vector<std::string> m301_log_problems(const std::string &location);
// The function's ring engine (its frames, for tests that count them).
RingEngine &m301_rings(const std::string &location);

}  // namespace sim
