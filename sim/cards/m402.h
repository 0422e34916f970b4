// The "m402" device model: one PCI function of the dual-port 10 Gb adapter whose NVM the byte-order tool
// mends (a second-generation controller of the 10 Gb family). The two functions of a card (those naming the
// same NVM image) share the SPI EEPROM behind EEC, the EEPROM grant, the software semaphore, the
// software/firmware synchronisation register and a small SPI flash behind FLA. sim/README.md documents its
// registers and fault switches.
#pragma once

#include <string>
#include <vector>

#include "clause45_phy.h"
#include "eeprom_phy.h"
#include "mdio_phy.h"
#include "spi_flash.h"
#include "host_interface.h"
#include "i2c.h"
#include "ipsec_tables.h"
#include "flow_director.h"
#include "descriptor_cache_10g.h"
#include "packet_buffer.h"
#include "link.h"
#include "retimer.h"
#include "side_band.h"
#include "models.h"

namespace sim {

ModelDefinition m401_model();  // the first generation: the m402 model with the older layouts
ModelDefinition m402_model();
// The third- and fourth-generation cards built from the same registers and blocks ("m403", "m404"); the
// functions below serve their functions too (sim/README.md, "m403 and m404").
ModelDefinition m403_model();
ModelDefinition m404_model();
// The fourth generation's system-on-chip variants, SoC-x and SoC-a (sim/README.md, "m404x and m404a").
ModelDefinition m404x_model();
ModelDefinition m404a_model();
// The SoC cards' side band: the internal PHY's registers.
SideBand &m402_side_band(const std::string &location);
// The SoC-x SFP card's retimer and port expander on the two-wire bus (null on other cards).
Retimer *m402_retimer(const std::string &location);
PortExpander *m402_port_expander(const std::string &location);

// The card's access log, oldest first (see sim/README.md, "m402").
std::vector<std::string> m402_log(const std::string &location);
void m402_clear_log(const std::string &location);
// The changes of the function's LEDs over virtual time (LEDCTL, one byte per LED).
std::vector<LedLog::Change> m402_led_log(const std::string &location);
// How often the register at `offset` of the function's register BAR has been read.
uint64_t m402_read_count(const std::string &location, uint32_t offset);
// The copper profile's PHY, the function's two-wire bus, the module's A0 or A2 page (null without a module),
// and an analog register of a page.
Clause45Phy &m402_phy(const std::string &location);
// SoC-a's clause-22 PHY of the SGMII copper ids, the configuration EEPROM behind SoC-a's SFP PHY (0x4AF4) or
// behind SoC-x's retimer (0x4AE6), and the firmware flash behind the external copper PHY's NVR interface (null
// on other ids).
Clause22Phy *m402_paged_phy(const std::string &location);
EepromPhy *m402_eeprom_phy(const std::string &location);
SpiFlash *m402_phy_flash(const std::string &location);
I2cBus &m402_i2c(const std::string &location);
I2cMemory *m402_module_page(const std::string &location, bool a2);
uint8_t m402_analog(const std::string &location, unsigned page, unsigned reg);
// The writes of the serial link's set-up registers, oldest first, at virtual time: 0x42A0, 0x42B8, 0x42C4,
// 0x42C8, 0x42F0 with the value written, and the analog registers through CORECTL (0x14F00) as
// (page << 16) | (register << 8) | byte (the page select itself not among them).
struct SerialWrite {
    uint64_t ns;
    uint32_t offset, value;
    bool operator==(const SerialWrite &) const = default;
};
const std::vector<SerialWrite> &m402_serial_writes(const std::string &location);
// The function's 10 Gb host interface and function 0's thermal sensor (bus address 0xF8).
HostInterface &m402_host_interface(const std::string &location);
// The IPsec tables of the 10 Gb function at `location` (the second generation on).
const IpSecTables &m402_ipsec(const std::string &location);
const FlowDirector &m402_flow_director(const std::string &location);
// The receive or transmit packet buffer behind the line windows, and the descriptor caches.
PacketBuffer &m402_packet_buffer(const std::string &location, bool transmit);
const DescriptorCache10G &m402_descriptor_caches(const std::string &location);
I2cMemory &m402_thermal_sensor(const std::string &location);
// The offsets of the card's statistics counters.
std::vector<uint32_t> m402_counter_offsets();
// What the log shows the driver doing wrong: EEC pins changed without the grant or without SW_FW_SYNC bit 0,
// SW_FW_SYNC written without SWSM bit 1, a WRITE command without a WREN before it. Empty when all is well.
std::vector<std::string> m402_log_problems(const std::string &location);

// The function's ring engine (the data path of "The 10 Gb data path"), where a test counts its frames.
class RingEngine;
RingEngine &m402_rings(const std::string &location);

// The PF/VF mailbox of a second-, third- or fourth-generation function, where a test plays the VF side.
class Mailbox;
Mailbox &m402_mailbox(const std::string &location);
// Its VFs as the PF serves them (configuration spaces, resets, counters, the PF driver's peer); null on the first
// generation.
class PfVfs;
PfVfs *m402_vfs(const std::string &location);
// The bypass controller behind function 0 of a bypass card (null on other functions).
class BypassController;
BypassController *m402_bypass(const std::string &location);
// Test hook: `bits` of the register at `offset` keep their value whatever is written (a queue enable that never
// takes).
void m402_stick(const std::string &location, uint32_t offset, uint32_t bits);

}  // namespace sim
