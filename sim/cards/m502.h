// The "m502" and "m503" device models: one PCI function of a 40 Gb adapter (first and second generation, the
// same firmware). The functions of a card (those naming the same NVM image) share its admin-queue firmware,
// the firmware's NVM lock and the shadow RAM, which is the NVM file itself. Each function has its PF and tools
// admin-queue register sets and the shadow-RAM registers. sim/README.md documents registers and fault switches.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "admin_queue.h"
#include "models.h"

namespace sim {

ModelDefinition m502_model();
ModelDefinition m503_model();

// The card's log, oldest first: every admin command received, the NVM lock, NVM updates, events, shadow-RAM
// reads through GLNVM_SRCTL, and "violation ..." lines (see sim/README.md, "m502").
std::vector<std::string> m502_log(const std::string &location);
void m502_clear_log(const std::string &location);  // also forgets the commands received
// Every admin command the card's firmware received (descriptor and buffer as it took them), oldest first.
std::vector<AqCommand> m502_commands(const std::string &location);
// Sets what the card's firmware answers to get link status (parameter bytes 2-15; see AdminQueueFirmware).
void m502_set_link_status(const std::string &location, const std::array<uint8_t, 16> &params);
// What the driver did wrong: a tail written on a disabled set or past the length, a ring base not 4 KB
// aligned, a command buffer outside DMA memory or a datalen above its buffer, an event slot not armed with a
// buffer, and every enabled set whose ring memory is no longer allocated. Empty when all is well.
std::vector<std::string> m502_log_problems(const std::string &location);

}  // namespace sim
