// The "flashbench" device model: a bench card that carries what no adapter model does, for the tests of the
// flash engines: the bit-banged lines of a serial flash in two registers (clock and chip select; data in and
// data out), a flash window in BAR 0 with its write enable, a FLSW sequencer and a flash semaphore, all in
// front of one serial flash part (sim/blocks/spi_flash.h); and an I2C bus and MDIO with a PHY that keeps its
// configuration in an EEPROM (sim/blocks/eeprom_phy.h). A parallel part (sim/blocks/parallel_flash.h) named as
// the function's flash chip takes the window instead of the serial part. sim/README.md documents its registers and faults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models.h"

namespace sim {

ModelDefinition flashbench_model();

// Register offsets of BAR 0.
struct FlashBench {
    static constexpr uint32_t ID = 0x00, CLOCK = 0x10, DATA = 0x14, WINDOW_ENABLE = 0x18, FLSW_CTL = 0x20,
                              FLSW_DATA = 0x24, FLSW_CNT = 0x28, SEMAPHORE = 0x30;
    static constexpr uint32_t SCK = 0x1, CS = 0x2, SI = 0x1, SO = 0x8, SO_POSITION = 3;
    static constexpr uint32_t WINDOW = 0x10000, WINDOW_BYTES = 0x10000;
    static constexpr uint32_t ID_VALUE = 0x7E57F1A5;
    // The PHY with its EEPROM (sim/blocks/eeprom_phy.h) on the card's I2C bus and MDIO.
    static constexpr uint32_t I2C_COMMAND = 0x40, I2C_DATA = 0x44, MDIO_COMMAND = 0x50, MDIO_DATA = 0x54;
    static constexpr uint32_t I2C_READ = 0x100, MDIO_WRITE = 0x200000, COMMAND_FAILED = 0x80000000;
    static constexpr uint8_t PHY_I2C_ADDRESS = 0x10;  // the 8-bit form (7-bit 0x08)
    static constexpr uint8_t PHY_MDIO_ADDRESS = 5;
    // The clause-45 PHY whose firmware flash sits behind its NVR interface (sim/blocks/nvr_flash.h).
    static constexpr uint8_t NVR_PHY_MDIO_ADDRESS = 1;
    static constexpr uint32_t MDIO_MMD_SHIFT = 22;
};

// The card's log, oldest first, and what it shows the driver doing wrong (every "violation" line).
std::vector<std::string> flashbench_log(const std::string &location);
void flashbench_clear_log(const std::string &location);
std::vector<std::string> flashbench_log_problems(const std::string &location);
// The part's content (the parallel part's when the machine file names one) and how often its status register
// was read; the bytes software wrote to the parallel part (commands and data).
std::vector<uint8_t> flashbench_content(const std::string &location);
uint64_t flashbench_status_reads(const std::string &location);
uint64_t flashbench_parallel_writes(const std::string &location);
// How often software was granted the flash semaphore, and FLSW commands accepted.
uint64_t flashbench_semaphore_grants(const std::string &location);
uint64_t flashbench_flsw_commands(const std::string &location);
class EepromPhy;
EepromPhy &flashbench_phy(const std::string &location);
// The content of the NVR PHY's firmware flash (a page-addressed "paged512k").
std::vector<uint8_t> flashbench_phy_flash(const std::string &location);

}  // namespace sim
