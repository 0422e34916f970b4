// The "m144" device model: one PCI function of the quad-port gigabit adapter whose NVM the repair tool
// mends. The four functions of a card (those naming the same NVM image) share the SPI EEPROM behind the
// EEPROM/flash control register, the NVM grant, the software semaphore and the software/firmware
// synchronisation register. sim/README.md documents its registers and fault switches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "models.h"

namespace sim {

ModelDefinition m144_model();
// The m141 family's single-port functions on the same blocks (sim/README.md, "m141" and "m142"): a shadow RAM
// with the flash behind it, or the one-time-programmable memory alone.
ModelDefinition m141_model();
ModelDefinition m142_model();
// A wake-up event (bits of the wake-up status register 0x5810) reaches the function.
void m144_wake_up(const std::string &location, uint32_t events);

// The card's access log, oldest first (see sim/README.md, "m144"): SPI commands, register-driven reads,
// grants, and the lines beginning with "violation " that record an access the driver must never make.
std::vector<std::string> m144_log(const std::string &location);
void m144_clear_log(const std::string &location);
// How often a function of the card has taken the software semaphore (SWSM bit 0 read clear) since the card loaded.
uint64_t m144_semaphore_takes(const std::string &location);

class Clause22Phy;
// The PHY behind the function's MDI control register (sim/blocks/mdio_phy.h).
// On the copper profile the internal PHY, on the SGMII profiles the external one.
Clause22Phy &m144_phy(const std::string &location);
class I2cMemory;
struct SfpModule;
// The board's thermal sensor on the function's two-wire bus (bus address 0xF8) and the module in its cage.
I2cMemory &m144_thermal_sensor(const std::string &location);
SfpModule &m144_module(const std::string &location);
class LedLog;
// The states the function's four LEDs went through (LEDCTL, sim/blocks/mac_filters.h).
const LedLog &m144_leds(const std::string &location);
// ---- rings
class RingEngine;
// The function's ring engine (sim/blocks/ring_engine.h): subscribe to its frame events.
RingEngine &m144_rings(const std::string &location);
// The card's access-log lines that record something a driver must never do (those beginning "violation ").
std::vector<std::string> m144_log_problems(const std::string &location);
// ---- end of rings
// ---- PF/VF mailbox
class Mailbox;
// The function's PF/VF mailbox (sim/blocks/mailbox.h): a test plays the VF side through it.
Mailbox &m144_mailbox(const std::string &location);
class SecurityEngines;
// The function's IPsec tables and MAC-security registers (sim/blocks/security.h).
const SecurityEngines &m144_security(const std::string &location);
// ---- end of PF/VF mailbox
// ---- virtual functions
class VfFunctions;
// The function's virtual functions (sim/blocks/vf_functions.h), null without "sriov".
VfFunctions *m144_vfs(const std::string &location);
// ---- end of virtual functions

// ---- statistics, time sync, FIFOs and caches
// What moves the frames (the ring engine) tells the function about each one: its bytes as on the wire, FCS
// included in `length`; a sent frame whose descriptor asked for a time stamp. The statistics counters count it and
// the time sync latches its stamp (sim/blocks/mac_counters.h, sim/blocks/timesync.h).
void m144_frame_sent(const std::string &location, const uint8_t *frame, size_t length, bool stamp_requested);
void m144_frame_received(const std::string &location, const uint8_t *frame, size_t length);
// The ring engine fetched descriptor `index` of a queue into the descriptor cache (sim/blocks/fifo_memory.h).
void m144_descriptor_fetched(const std::string &location, bool transmit, unsigned queue, uint32_t index,
                             const uint8_t descriptor[16]);
// The function's system time now; its host interface and firmware (sim/blocks/host_interface.h); a dword of the
// card's packet-buffer memory (select 0 receive, 1 transmit; byte address).
uint64_t m144_system_time(const std::string &location);
class HostInterface;
const HostInterface &m144_host_interface(const std::string &location);
uint32_t m144_fifo_dword(const std::string &location, unsigned select, uint32_t address);
// ---- end of statistics, time sync, FIFOs and caches

}  // namespace sim
