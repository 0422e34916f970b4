// The link side of the "m502"/"m503" cards: the link model the firmware reports for the card's device id (the
// media of its PHY), the "link_down" switch, and the MAC registers of the loopbacks and the link status register
// the driver reads directly. sim/README.md ("m502") lists the profiles and registers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine.h"

namespace sim {

class AdminQueueFirmware;
class RegisterFile;

// Sets the firmware's link status and PHY abilities from the card's device id and the "link_down" switch.
void m502_link_profile(AdminQueueFirmware &firmware, const FunctionConfig &function);
// The firmware's link status reports the MAC loopback (4) while the asking function's port has it set in its MAC
// registers (40 Gb MAC control bit 0 or MAC configuration bit 15).
void m502_link_loopback(AdminQueueFirmware &firmware);
// Adds function `function`'s link and loopback registers to its BAR 0.
void m502_link_registers(RegisterFile &regs, uint32_t function, AdminQueueFirmware &firmware);

}  // namespace sim
