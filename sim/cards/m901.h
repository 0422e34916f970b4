// The "m901" device model: one PCI function (one LAN port) of a controller of the heln family, vendor 0x1678,
// devices 0x4401 and 0x4402. The functions naming the same "nvm" are one controller: they share its SPI EEPROM
// behind the EEPROM command register, its SPI flash behind the flash command register, its indexed register
// space and its one MDIO master. Each function's PHY (key "phy") sits on that MDIO bus at the function's number.
// sim/README.md documents its registers, keys and fault switches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clause45_phy.h"
#include "mdio_phy.h"
#include "m901_image.h"
#include "models.h"
#include "spi_flash.h"

namespace sim {

ModelDefinition m901_model();

// The controller's access log, oldest first (see sim/README.md, "m901").
std::vector<std::string> m901_log(const std::string &location);
void m901_clear_log(const std::string &location);
// What the log shows the driver doing wrong: commands while the EEPROM, flash or MDIO master is busy, flash
// program, erase or status writes without write enable, register 0x2084 reached through a window other than 0,
// and the queue engine's (sim/blocks/queue_engine.h), with its objects that point into freed DMA memory. Empty when
// all is well.
std::vector<std::string> m901_log_problems(const std::string &location);
// A register of the controller's indexed space as stored (no side effects).
uint32_t m901_indexed(const std::string &location, uint32_t offset);
// Stores a register of the indexed space as the controller does (a counter's value, a status bit).
void m901_set_indexed(const std::string &location, uint32_t offset, uint32_t value);
// The function's PHY: the 10 Gb PHY of a "10g" function, the 1 Gb PHY of a "1g" one; null otherwise.
Clause45Phy *m901_phy_10g(const std::string &location);
Clause22Phy *m901_phy_1g(const std::string &location);
SpiFlash &m901_flash(const std::string &location);
// The queue objects the function's engine holds now ("cqp 0", "cq 16", "ceq 0", "qp 16").
std::vector<std::string> m901_queue_objects(const std::string &location);
// Counts every frame the function's queue engine sends or receives into *frames (null: stop counting).
void m901_count_frames(const std::string &location, uint64_t *frames);

}  // namespace sim
