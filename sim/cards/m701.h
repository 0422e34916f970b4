// The "m701" device model: one PCI function of a switch-host-interface card, a PF or a VF (key "vf"). The
// functions naming the same "switch" are one switch: VF n's mailbox memory is the PF's registers 0x18000 + 16n
// to + 15 and the VF's registers 0x20 to 0x2F. Registers are dword indexes of BAR 0. sim/README.md documents its
// registers, keys and fault switches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models.h"

namespace sim {

ModelDefinition m701_model();

// The function's log of mailbox-window, control and other register writes, oldest first.
std::vector<std::string> m701_log(const std::string &location);
void m701_clear_log(const std::string &location);
// Writes into the data registers of the peer's half of a mailbox window. Empty when all is well.
std::vector<std::string> m701_log_problems(const std::string &location);
// A BAR 0 register by dword index, as stored (no side effects), and the device's own store of one.
uint32_t m701_peek(const std::string &location, uint32_t index);
void m701_poke(const std::string &location, uint32_t index, uint32_t value);
// Adds one to *frames for every frame the function's rings send or receive from now on (the counter must outlive
// the function).
void m701_count_frames(const std::string &location, uint64_t *frames);
// The switch's flash log (one line per command that changed the part).
std::vector<std::string> m701_flash_log(const std::string &location);

}  // namespace sim
