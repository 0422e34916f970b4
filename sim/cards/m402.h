// The "m402" device model: one PCI function of the dual-port 10 Gb adapter whose NVM the byte-order tool
// mends (a second-generation controller of the 10 Gb family). The two functions of a card (those naming the
// same NVM image) share the SPI EEPROM behind EEC, the EEPROM grant, the software semaphore, the
// software/firmware synchronisation register and a small SPI flash behind FLA. sim/README.md documents its
// registers and fault switches.
#pragma once

#include <string>
#include <vector>

#include "models.h"

namespace sim {

ModelDefinition m402_model();

// The card's access log, oldest first (see sim/README.md, "m402").
std::vector<std::string> m402_log(const std::string &location);
void m402_clear_log(const std::string &location);
// What the log shows the driver doing wrong: EEC pins changed without the grant or without SW_FW_SYNC bit 0,
// SW_FW_SYNC written without SWSM bit 1, a WRITE command without a WREN before it. Empty when all is well.
std::vector<std::string> m402_log_problems(const std::string &location);

}  // namespace sim
