// The "m502" and "m503" device models: one PCI function of a 40 Gb adapter (first and second generation, the
// same firmware). The functions of a card (those naming the same NVM image) share its admin-queue firmware,
// the firmware's NVM lock and the shadow RAM, which is the NVM file itself. Each function has its PF and tools
// admin-queue register sets and the shadow-RAM registers. sim/README.md documents registers and fault switches.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin_queue.h"
#include "host_memory_cache.h"
#include "models.h"

namespace sim {

// A shadow RAM for the 40 Gb cards as the tests and benchmarks need one (sim/README.md, "m502"): every word
// 0x4000 + its index, then the pointers, version words, MAC tables, immediate fields and part number of
// `ShadowRamLayout`, and word 0x3F sealing it under the checksum rule.
struct ShadowRamLayout {
    uint32_t words = 2048;  // 512 << e
    uint16_t nvm_version = 0x0140, map_version = 0x2020, structure_version = 0x2001;
    uint32_t etrack = 0x80001234;
    uint16_t vpd_pointer = 0x400, pcie_alt_pointer = 0x600;  // the two 512-word modules the checksum skips
    std::vector<std::array<uint8_t, 6>> lan_macs = {{{0x02, 0xA7, 0xE5, 0x40, 0x00, 0x10}},
                                                    {{0x02, 0xA7, 0xE5, 0x40, 0x00, 0x11}}};  // by PF
    std::vector<std::array<uint8_t, 6>> port_macs = {{{0x02, 0xA7, 0xE5, 0x40, 0x00, 0x20}},
                                                     {{0x02, 0xA7, 0xE5, 0x40, 0x00, 0x21}}};  // by port
    std::vector<std::pair<uint16_t, uint16_t>> immediate_fields;  // (id, value) of the module at word 0x4E
    // The feature-configuration list: (feature id, configuration id) pairs after a length word, at word 0x49's
    // place. `feature_pointer` -1: word 0x49 points at M502_FEATURE_LIST when there are pairs, else is left as it
    // is; another value is stored in word 0x49 as given (bit 15: in 2048-word units) and the list written there.
    std::vector<std::pair<uint16_t, uint16_t>> feature_configs;
    int32_t feature_pointer = -1;
    bool seal = true;  // word 0x3F the checksum (else left 0x403F)
};
// Where the layout puts things (word addresses).
inline constexpr uint32_t M502_AUTO_GEN = 0x80, M502_PORT_TABLE = 0x100, M502_PORT_HIGH = 0x110,
                          M502_EMP_SETTINGS = 0x120, M502_LAN_TABLE = 0x149, M502_SAN_TABLE = 0x180,
                          M502_PCI_SERIAL = 0x1A0, M502_IMMEDIATE = 0x1C0, M502_PBA_BLOCK = 0x1E0,
                          M502_FEATURE_LIST = 0x300, M502_PF_ALLOCATION = 0x2A0;
std::vector<uint16_t> m502_shadow_ram(const ShadowRamLayout &layout = {});
// The checksum word of `words` under the rule (word 0x3F excluded, the modules at 0x2F and 0x3E skipped).
uint16_t m502_checksum(const std::vector<uint16_t> &words);

// ---- flash access modes: a whole flash image of the 40 Gb cards (sim/README.md, "m502", key "flash")
// One module of a flash image: the shadow-RAM word that points at it, the pointer (bit 15 clear: a word address
// in the bank; set: 4 KB sectors from the start of flash), and how many bytes of content to write there
// (byte i = `seed` + i * 7).
struct FlashModule {
    uint8_t word = 0;
    uint16_t pointer = 0;
    uint32_t bytes = 0;
    uint8_t seed = 0;
};
// The signed header of a module as the firmware checks it before an update (byte offsets from the header, which
// leads the EMP image and a module staged for it and sits 0x294 bytes before the end of every other module):
// size +0x18 (the module's size on the flash map), security revision +0x28, module id +0x3C, signing key +0x80 (260
// bytes, byte i = `key_seed` + 13 i), device id +0x284 (little-endian). `version`, when not 0, is the firmware
// version at byte 968 of a module the header leads (halves swapped, as the EMP image stores it).
struct ModuleSignature {
    uint8_t word = 0;             // the module's pointer word
    uint32_t module_bytes = 0;    // its size on the flash map
    bool header_first = false;
    uint32_t module_id = 0, security_revision = 0;
    uint16_t device_id = 0;
    uint8_t key_seed = 0;
    uint32_t version = 0;
};
struct FlashLayout {
    uint32_t size = 0x400000;
    ShadowRamLayout shadow;  // the bank's shadow RAM, resealed after the pointers are set
    unsigned bank = 0;       // the valid bank (bank 0 or 1 at byte 0x10000)
    bool both_banks_valid = false;
    uint32_t emp_version = 0x00040017;  // stored at the EMP image's byte 968 with its halves swapped
    std::vector<FlashModule> modules = default_modules();
    // The EMP settings module's OEM technology word (+4) and the PF allocation table its word +5 points at (relative
    // to that word; a length word, then the words), at word M502_PF_ALLOCATION.
    uint16_t oem_technology = 0x0003;
    std::vector<uint16_t> pf_allocation = {0x0101, 0x0202, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000};
    // Word pointers for the small modules inside the bank; sector pointers for the images and the free areas,
    // whose sizes (words 0x41, 0x47, 0x45, 0x43) are 0x100, 0x10, 0x20 and 0x08 sectors.
    static std::vector<FlashModule> default_modules();
    // Headers written over the modules' contents (none by default).
    std::vector<ModuleSignature> signatures;
    // The first generation's signed modules (PCIe and PHY analog, option ROM, EMP image), all of `device_id` at
    // `security_revision`, module ids 0x10 + their pointer word.
    static std::vector<ModuleSignature> first_generation_signatures(uint16_t device_id, uint32_t security_revision);
};
std::vector<uint8_t> m502_flash_image(const FlashLayout &layout = {});
// ---- end of flash access modes

ModelDefinition m502_model();
ModelDefinition m503_model();

// The card's log, oldest first: every admin command received, the NVM lock, NVM updates, events, shadow-RAM
// reads through GLNVM_SRCTL, and "violation ..." lines (see sim/README.md, "m502").
std::vector<std::string> m502_log(const std::string &location);
void m502_clear_log(const std::string &location);  // also forgets the commands received and the switch's problems
// The status register of the card's serial flash (WEL bit 1, block protection bits 2-4).
uint8_t m502_flash_status(const std::string &location);
// Every admin command the card's firmware received (descriptor and buffer as it took them), oldest first.
// Whether one of the card's functions took the NVM lock and has not given it back (its lease may have run out).
bool m502_nvm_lock_kept(const std::string &location);
std::vector<AqCommand> m502_commands(const std::string &location);
// Sets what the card's firmware answers to get link status (parameter bytes 2-15; see AdminQueueFirmware).
void m502_set_link_status(const std::string &location, const std::array<uint8_t, 16> &params);
// Brings the card's link up or down: a change sends the link-status event (when asked for and not masked).
void m502_set_link(const std::string &location, bool up);
// What the driver did wrong: a tail written on a disabled set or past the length, a ring base not 4 KB
// aligned, a command buffer outside DMA memory or a datalen above its buffer, an event slot not armed with a
// buffer, and every enabled set whose ring memory is no longer allocated; on a function with "rdma" also the
// protocol engine's access log (sim/README.md, "The protocol engine"). Empty when all is well.
std::vector<std::string> m502_log_problems(const std::string &location);
// ---- host memory cache: queue `queue`'s context as the function's cache holds it (walked through segment, page
// descriptor and page, every field decoded by name), null with the reason in *why when a link is missing; the
// function's segments by index.
std::optional<HostMemoryCache::Context> m502_queue_context(const std::string &location, bool transmit, unsigned queue,
                                                           std::string *why = nullptr);
std::map<uint32_t, HostMemoryCache::Segment> m502_hmc_segments(const std::string &location);
class RingEngine;
// The function's ring engine (sim/blocks/ring_engine.h), on the rings its queues' contexts give.
RingEngine &m502_rings(const std::string &location);
// ---- end of host memory cache
// The firmware's switch with its tables as they stand (sim/blocks/aq_switch.h).
const AqSwitch &m502_switch(const std::string &location);
// The combined-protocol device on port 0's I2C bus (m502_port.h).
class CombinedDevice;
class EepromPhy;
CombinedDevice &m502_combined_device(const std::string &location);
// The Cortina-kind PHY with its EEPROM (sim/blocks/eeprom_phy.h), null where the card carries none.
EepromPhy *m502_eeprom_phy(const std::string &location);
// The Ejk PHY of the function's port (sim/blocks/ejk_phy.h), null where the card carries none.
class EjkPhy;
class Clause45Phy;
EjkPhy *m502_ejk_phy(const std::string &location);
// The clause-45 PHY of the function's port (the one its "phy" kind gives its identifier and registers).
Clause45Phy &m502_phy45(const std::string &location);
// The card's clause-22 PHY (at MDIO address 16; the 1000BASE-T id 0x5D48's at its port's address).
class Clause22Phy;
Clause22Phy &m502_phy22(const std::string &location);
// Every write to a GPIO pin of an LED on the card, at its virtual time (ns): pin and value written.
struct M502LedChange {
    uint64_t ns;
    uint32_t pin, value;
};
std::vector<M502LedChange> m502_led_changes(const std::string &location);
// A register of the card's sideband fabric (target 0-7) as it stands.
uint32_t m502_sideband(const std::string &location, uint32_t target, uint32_t reg);
// A word of the serial PHY's window (0xA4038/0xA403C) as it stands; a test's own value for one.
uint32_t m502_serdes(const std::string &location, uint32_t address);
void m502_set_serdes(const std::string &location, uint32_t address, uint32_t value);
// Sets a protocol-engine counter of an "rdma" function (names as in "pe_counters") as the engine counts.
void m502_set_pe_counter(const std::string &location, const std::string &name, uint64_t value);
// The segments the protocol engine of an "rdma" function holds valid (0 without an engine).
size_t m502_pe_valid_sds(const std::string &location);
// What the protocol engine of an "rdma" function holds of iWARP (all 0 without an engine): queue pairs, completion
// queues, registered or allocated steering tags, sends served and completions written since the machine loaded.
struct M502PeIwarp {
    size_t queue_pairs = 0, completion_queues = 0, regions = 0;
    uint64_t sends_served = 0, completions_written = 0;
};
M502PeIwarp m502_pe_iwarp(const std::string &location);

}  // namespace sim
