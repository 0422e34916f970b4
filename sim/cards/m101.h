// The older discrete gigabit cards: "m101" (variants m101, m106, m106_rev3, m107, m107_rev3), "m103", "m109"
// (variants m109, m105) and "m102" (variants m102, m102_rev2, m108, m108_rev2). One PCI function each, its NVM a
// Microwire EEPROM (the m102 family's larger images an SPI EEPROM), its PHY behind MDIC, the m109's behind a
// bit-banged MDIO front end on CTRL pins; the CTRL reset of the parts that need it acts only through the I/O port
// pair. sim/README.md documents their registers and keys.
#pragma once

#include <string>
#include <vector>

#include "models.h"

namespace sim {

ModelDefinition m101_model();
ModelDefinition m103_model();
ModelDefinition m109_model();
ModelDefinition m102_model();

// The function's access log, oldest first; the lines beginning "violation " are its problems.
std::vector<std::string> m101_log(const std::string &location);
std::vector<std::string> m101_log_problems(const std::string &location);

class Clause22Phy;
class MdioBitBang;
class RingEngine;
// The function's PHY and (the m109) its bit-banged management front end.
Clause22Phy &m101_phy(const std::string &location);
const MdioBitBang &m109_mdio(const std::string &location);
// The function's ring engine (one receive and one transmit queue).
RingEngine &m101_rings(const std::string &location);

}  // namespace sim
