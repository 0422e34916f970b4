// The "m202" device model: one PCI function of a fast-ethernet adapter. A 32-byte register block (command and
// status, general pointer, port, flash and EEPROM control, MDI control, link change, general control and status)
// behind the first memory BAR and, port for port, behind the first I/O BAR; a Microwire EEPROM of 64 or 256 words
// (sim/blocks/microwire_eeprom.h) on the EEPROM control pins; a fast-ethernet PHY (or the alternate PHY) behind
// the MDI control register; a parallel flash part behind the second memory BAR; a writable expansion-ROM base
// (configuration dword 12). sim/README.md documents its registers, keys and fault switches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command_unit.h"
#include "mdio_phy.h"
#include "models.h"

namespace sim {

ModelDefinition m202_model();

struct M202 {
    // The register block.
    static constexpr uint32_t SCB = 0x00, POINTER = 0x04, PORT = 0x08, FLASH_CONTROL = 0x0C, EEPROM_CONTROL = 0x0E,
                              MDI = 0x10, LINK_CHANGE = 0x18, GENERAL_CONTROL = 0x1C, GENERAL_STATUS = 0x1D;
    static constexpr uint32_t BLOCK_BYTES = 0x20;
    static constexpr uint8_t SK = 0x1, CS = 0x2, DI = 0x4, DO = 0x8;
    static constexpr uint8_t ALTERNATE_PHY_RESET = 0x8;
    // General status: the security engine present, its ciphers (bits 5:4, 10 DES, 11 triple DES), idle.
    static constexpr uint8_t SECURITY = 0x08, CIPHER_DES = 0x20, CIPHER_3DES = 0x30, ENGINE_IDLE = 0x40;
    // The PHYs: the fast-ethernet PHY by default; the two alternate PHYs; the three further PHYs that mark
    // themselves in register 27 bit 15 (as the two alternate ones do).
    static constexpr uint32_t PHY_ID = 0x03C60200, ALTERNATE_PHY_A = 0x03C60210, ALTERNATE_PHY_B = 0x03C60211,
                              MARKED_PHY_C = 0x03C60220, MARKED_PHY_D = 0x03C60230, MARKED_PHY_E = 0x03C60240;
    // The fiber variant's subsystem ids: its PHY answers at MDI address 0 (else 1).
    static constexpr uint16_t FIBER_SUBSYSTEM_VENDOR = 0xC41A, FIBER_SUBSYSTEM = 0x2120;
    static constexpr uint16_t FLASH_WRITE_ENABLE = 1;  // flash control bits 1:0
};

// The function's log, oldest first (EEPROM commands and writes, MDI commands, link changes, flash bytes).
std::vector<std::string> m202_log(const std::string &location);
void m202_clear_log(const std::string &location);
// What the log shows the driver doing wrong: a WRITE without EWEN, an MDI command while one pends, a command
// during the EEPROM's write cycle, and the command unit's violations (command_unit.h). Empty when all is well.
std::vector<std::string> m202_log_problems(const std::string &location);
Clause22Phy &m202_phy(const std::string &location);
// The command and receive units (the configure map they last ran, their counters).
const CommandUnit &m202_units(const std::string &location);
// The expansion-ROM base (configuration dword 12) as it stands.
uint32_t m202_expansion_rom(const std::string &location);
// Counts into *frames every frame the units send or store from now on.
void m202_count_frames(const std::string &location, uint64_t *frames);

}  // namespace sim
