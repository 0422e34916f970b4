// The "chipsetlan" device model: the LAN function of a platform chipset (generations ukb8, ukb9, ukb10, wdf,
// wdf2, wdf_gdk, wdf_ytc). Its NVM lives in the platform's serial flash, in two banks of the gigabit region,
// reached through the chipset flash controller (sim/blocks/chipset_flash.h): in memory BAR 1, or on wdf_ytc at
// the register BAR + 0xE000. sim/README.md documents its registers and keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models.h"

namespace sim {

ModelDefinition chipsetlan_model();

// The "chipsetbridge" model: the chipset's bridge function, whose configuration dword 60 holds the base of its
// SPI controller's registers (its first memory BAR, 0x4000 bytes; bit 0 set as the enable): VSCC at + 0x30E0,
// lower and upper VSCC at + 0x38C4 and + 0x38C8, from the function's "vscc" key. sim/README.md documents it.
ModelDefinition chipsetbridge_model();
std::vector<std::string> chipsetbridge_log_problems(const std::string &location);

// The function's access log, oldest first, and its "violation" lines.
std::vector<std::string> chipsetlan_log(const std::string &location);
std::vector<std::string> chipsetlan_log_problems(const std::string &location);
// The function's interconnect register file (behind 0x0034; K1 in register 7).
class InterconnectRegisters;
const InterconnectRegisters &chipsetlan_interconnect(const std::string &location);
// The LAN PHY ("phy" key), its ring engine, and the registers behind its EMI and wake-up windows.
class Clause22Phy;
class RingEngine;
Clause22Phy &chipsetlan_phy(const std::string &location);
RingEngine &chipsetlan_rings(const std::string &location);
uint16_t chipsetlan_emi(const std::string &location, uint16_t address);
uint16_t chipsetlan_wakeup(const std::string &location, uint16_t address);
// The packet buffer behind 0x10000 of the register BAR (sim/blocks/packet_buffer.h).
class PacketBuffer;
const PacketBuffer &chipsetlan_packet_buffer(const std::string &location);
// A port register of page 768 (the SMBus address in 26, OEM bits in 25, LED configuration in 30).
uint16_t chipsetlan_port(const std::string &location, unsigned reg);

}  // namespace sim
