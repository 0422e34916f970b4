// The "m801" device model: the 100 Gb family's device, one PCI function. Its NVM file is the whole flash image
// (sim/cards/m801_image.h): the admin-queue firmware (sim/blocks/admin_queue.h) serves NVM commands on it by
// module pointer, BAR 0 maps it as the flash window at 0x1000000, and the SPI engine (sim/blocks/spi_engine.h)
// reads, programs and erases it. Functions naming the same file are one card. sim/README.md ("m801") documents
// registers and fault switches.
#pragma once

#include <string>
#include <vector>

#include "admin_queue.h"
#include "m801_image.h"
#include "models.h"

namespace sim {

ModelDefinition m801_model();

// The card's log, oldest first: the firmware's lines (commands, the NVM lock, NVM reads, updates, erases and
// their events), the SPI engine's transfers and "violation ..." lines.
std::vector<std::string> m801_log(const std::string &location);
void m801_clear_log(const std::string &location);  // also forgets the commands received
// Whether one of the card's functions took the NVM lock and has not given it back (its lease may have run out).
bool m801_nvm_lock_kept(const std::string &location);
std::vector<AqCommand> m801_commands(const std::string &location);
// The firmware's checks of the driver (sim/README.md, "m502") and the SPI engine's violations.
std::vector<std::string> m801_log_problems(const std::string &location);

}  // namespace sim
