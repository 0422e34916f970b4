// The "m111" and "m130lan" device models: one PCI function of a card of the m111 family (variants m111, m112,
// m113, m114, m121; copper, fiber or serdes per function; the NVM in an SPI EEPROM or, on the m113, m114 and m121
// with "flash", in a serial flash behind a shadow RAM) and of the two-port m130lan (SPI EEPROM, GGm125 PHY behind
// the interconnect register file). The functions that name the same NVM image are one card and share the NVM,
// the semaphores and the fault switches. sim/README.md documents their registers and keys.
#pragma once

#include <string>
#include <vector>

#include "models.h"

namespace sim {

ModelDefinition m111_model();
ModelDefinition m130lan_model();

// The card's access log, oldest first; the lines beginning "violation " are its problems.
std::vector<std::string> m111_log(const std::string &location);
std::vector<std::string> m111_log_problems(const std::string &location);

class Clause22Phy;
class InterconnectRegisters;
// The function's PHY (copper functions) and, on the m130lan, its interconnect register file.
Clause22Phy &m111_phy(const std::string &location);
const InterconnectRegisters &m130lan_interconnect(const std::string &location);
class RingEngine;
// The function's two queues (sim/blocks/ring_engine.h): subscribe to its frame events.
RingEngine &m111_rings(const std::string &location);

}  // namespace sim
