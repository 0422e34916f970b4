/*
 * Derives a card's link from its device id and models the registers through which a driver sees
 * that link and loops it back. m502_link_profile fills the firmware's link status, which the link
 * status register decodes afresh at each read. MAC loopback has two halves: bits in the MAC
 * registers and a lane selector per port, kept in the shared MacLoopbackSelectors that the
 * register callbacks write. m502_link_loopback joins both halves when the firmware is asked. The
 * callbacks hold references to the firmware, selectors and log, so these must outlive them.
 */
#include "m502_link.h"

#include <cstdio>
#include <initializer_list>
#include <utility>

#include "admin_queue.h"
#include "device.h"
#include "spi_eeprom.h"

namespace sim {

namespace {

// What the firmware reports by device id: the link status's PHY type and speed, the abilities' PHY types,
// extended types and speeds. Ids not listed keep the firmware's default (40GBASE-CR4, 40 Gb).
struct LinkProfile {
    // An initializer_list does not own its elements; the ids stay valid because the table is
    // static, so don't build profiles from temporary lists.
    std::initializer_list<uint16_t> ids;
    uint8_t phy_type, speed;
    uint32_t types;
    uint8_t types_ext, speeds;
};
// Each id stands in one row only. The lookup does not stop at a match, so with a repeated id the
// later row would win.
const LinkProfile PROFILES[] = {
    {{0x5C29}, 4, 0x10, 1u << 4, 0, 0x10},                                   // 40GBASE-KR4 backplane
    {{0x5C30, 0x5C31}, 31, 0x40, 0, 0x1, 0x40},                              // 25GBASE-KR backplane
    {{0x5C24}, 32, 0x40, 0, 0x2, 0x40},                                       // 25GBASE-CR behind the Ejk retimer
    {{0x5C32, 0x5C33, 0x5D49, 0x5C2A, 0x5C2E, 0x5D46, 0x5D47}, 19, 0x08,    // 10GBASE-T through the PHY
     1u << 17 | 1u << 18 | 1u << 19, 0, 0x0E},
    {{0x5D48}, 18, 0x04, 1u << 17 | 1u << 18, 0, 0x06},                      // 1000BASE-T
};

// The same seven ids as the 10GBASE-T row of PROFILES; a change to one list belongs in the other
// too.
constexpr uint16_t THROUGH_PHY_IDS[] = {0x5C32, 0x5C33, 0x5D49, 0x5C2A, 0x5C2E, 0x5D46, 0x5D47};
// Bits of link_status[4].
constexpr uint8_t LINK_UP = 0x01, MEDIA_PRESENT = 0x40;
// Per-port registers (base + 4 x port): link control, MAC configuration (bit 15 loopback), 40 Gb MAC control
// (bit 0 loopback), link status (bit 30 up, bits 29:27 speed).
constexpr uint32_t LINK_CONTROL = 0x8C260, MAC_CONFIG = M502_MAC_CONFIG, MAC40_CONTROL = M502_MAC40_CONTROL,
                   LINK_STATUS = 0x1E2420;
// Card-wide: the line loopbacks, flow control; the MAC loopback selectors below.
constexpr uint32_t CARD_REGISTERS[] = {0x1E24E0, 0x1E3550, 0x1E4640, 0x1E2400};
constexpr uint32_t SELECTOR_PORT0 = 0x8E040, SELECTOR_PORT1 = 0x8E044, SELECTOR_COMMAND = 0xA4038,
                   SELECTOR_HIGH_PORTS = 0xA403C;
constexpr uint32_t SELECTOR_LOOP = 7, SELECTOR_PASS = 1, SELECTOR_COMMAND_VALUE = 0xF0009038;
// Indexed by port; ports 0 and 1 have no bits here because each has a selector register of its
// own.
constexpr uint32_t SELECTOR_BITS[4] = {0, 0, 0x6, 0x30};

// Turns the firmware's one-bit speed into the 3-bit field of the link status register. Speeds
// without a code, such as the 0x40 of the 25 Gb profiles, give 7.
uint32_t speed_code(uint8_t speed) {
    switch (speed) {
    case 0x02: return 0;
    case 0x04: return 1;
    case 0x08: return 2;
    case 0x10: return 3;
    case 0x20: return 4;
    default: return 7;
    }
}

}  // namespace

// An id without a profile leaves type, speed and abilities untouched; the media and link bits
// below are handled for every id.
void m502_link_profile(AdminQueueFirmware &firmware, const FunctionConfig &function) {
    for (const LinkProfile &profile : PROFILES) {
        for (uint16_t id : profile.ids) {
            if (id != function.device_id) continue;
            firmware.link_status[2] = profile.phy_type;
            firmware.link_status[3] = profile.speed;
            firmware.phy_types = profile.types;
            firmware.phy_types_ext = profile.types_ext;
            firmware.phy_speeds = profile.speeds;
        }
    }
    firmware.link_status[4] |= MEDIA_PRESENT;
    // Clears only the link bit, so media still reads as present. Nothing here sets the bit:
    // without the switch it keeps the value the firmware had.
    if (fault_bool(function, "link_down")) firmware.link_status[4] &= static_cast<uint8_t>(~LINK_UP);
}

bool m502_link_through_phy(uint16_t device_id) {
    for (uint16_t id : THROUGH_PHY_IDS)
        if (id == device_id) return true;
    return false;
}

// A selector never written (-1) counts as looping; only an explicit pass (0) stops a loopback that
// the MAC registers ask for.
bool m502_mac_loopback(uint32_t mac_config, uint32_t mac40_control, int8_t selector) {
    return ((mac40_control & 0x1) != 0 || (mac_config & 0x8000) != 0) && selector != 0;
}

void m502_link_loopback(AdminQueueFirmware &firmware, const MacLoopbackSelectors &selectors,
                        std::function<uint8_t(uint32_t port)> phy_loop) {
    constexpr uint8_t LOOPBACK_MAC = 4;
    firmware.link_loopback = [&firmware, &selectors, phy_loop = std::move(phy_loop)](int function) -> uint8_t {
        if (!firmware.read_register) return 0;
        const uint32_t port = static_cast<uint32_t>(function) & 3;
        // The MAC loopback takes precedence: the PHY is asked only when the MAC does not loop.
        if (m502_mac_loopback(firmware.read_register(function, MAC_CONFIG + 4 * port),
                              firmware.read_register(function, MAC40_CONTROL + 4 * port), selectors.state[port]))
            return LOOPBACK_MAC;
        return phy_loop ? phy_loop(port) : 0;
    };
}

void m502_link_registers(RegisterFile &regs, uint32_t function, AdminQueueFirmware &firmware,
                         MacLoopbackSelectors &selectors, std::function<bool(uint32_t port)> phy_loops,
                         std::vector<std::string> &log) {
    const uint32_t port = function & 3;
    // Plain storage: m502_link_loopback reads the two MAC registers back when the firmware reports
    // link status. Registers already in the file are kept.
    for (uint32_t base : {LINK_CONTROL, MAC_CONFIG, MAC40_CONTROL})
        if (regs.find(base + 4 * port) == nullptr) regs.add({.offset = base + 4 * port, .name = "PRT_LINK", .writable = 0xFFFFFFFF});
    if (regs.find(LINK_STATUS + 4 * port) == nullptr)
        regs.add({.offset = LINK_STATUS + 4 * port, .name = "PRTMAC_LINKSTA", .writable = 0,
                  .on_read = [&firmware, port, phy_loops](RegisterFile &, uint32_t) {
                      // A PHY looping frames back gives the MAC a link of its own: up, at the firmware's speed
                      // or else 10 Gb.
                      const bool looped = phy_loops && phy_loops(port);
                      const bool up = looped || (firmware.link_status[4] & LINK_UP) != 0;
                      // Example: speed 0x08 gives code 2, so a link that is up reads 0x40000000 |
                      // 2 << 27 = 0x50000000.
                      uint32_t speed = speed_code(firmware.link_status[3]);
                      if (looped && speed == 7) speed = 2;
                      return (up ? 0x40000000u : 0u) | speed << 27;
                  }});
    for (uint32_t offset : CARD_REGISTERS)
        if (regs.find(offset) == nullptr) regs.add({.offset = offset, .name = "PRT_LOOPBACK", .writable = 0xFFFFFFFF});
    // The lane selectors: a function sets its own port's only; ports 2 and 3 take theirs after the command.
    const std::string who = "violation pf" + std::to_string(function) + " ";
    for (uint32_t selector_port : {0u, 1u}) {
        const uint32_t offset = selector_port == 0 ? SELECTOR_PORT0 : SELECTOR_PORT1;
        if (regs.find(offset) != nullptr) continue;
        regs.add({.offset = offset, .name = "PRT_MAC_LOOPBACK_SEL", .reset = SELECTOR_PASS, .writable = 0xFFFFFFFF,
                  .on_write = [&selectors, &log, who, port, selector_port](RegisterFile &, uint32_t, uint32_t after) {
                      if (selector_port != port) {
                          log.push_back(who + "MAC loopback selector of port " + std::to_string(selector_port) + " written");
                          return;
                      }
                      // Values other than 7 and 1 leave the port's state as it was.
                      if (after == SELECTOR_LOOP) selectors.state[port] = 1;
                      if (after == SELECTOR_PASS) selectors.state[port] = 0;
                  }});
    }
    // The command and data registers are added as a pair, so finding the first means both are
    // there.
    if (regs.find(SELECTOR_COMMAND) != nullptr) return;
    regs.add({.offset = SELECTOR_COMMAND, .name = "PRT_MAC_LOOPBACK_CMD", .writable = 0xFFFFFFFF,
              .on_read = [&selectors](RegisterFile &, uint32_t value) {
                  return selectors.window_stale ? value ^ 0x1 : value;
              }});
    // 0xA403C: the word of the window address in 0xA4038; at the command's address the selectors of ports 2-3.
    regs.add({.offset = SELECTOR_HIGH_PORTS, .name = "PRT_MAC_LOOPBACK_SEL", .writable = 0xFFFFFFFF,
              .on_read = [&selectors](RegisterFile &file, uint32_t value) {
                  const uint32_t address = file.peek(SELECTOR_COMMAND);
                  // Address 0, before any command, is treated like the selector word, not as a
                  // window address.
                  if (address == SELECTOR_COMMAND_VALUE || address == 0) return value;
                  const auto found = selectors.window.find(address);
                  return found == selectors.window.end() ? 0u : found->second;
              },
              .on_write = [&selectors, &log, who, function, port](RegisterFile &file, uint32_t before, uint32_t after) {
                  const uint32_t address = file.peek(SELECTOR_COMMAND);
                  if (address != SELECTOR_COMMAND_VALUE && address != 0) {
                      selectors.window[address] = after;
                      char line[64];
                      std::snprintf(line, sizeof line, "pf%u serdes write 0x%05X 0x%08X", function, address, after);
                      log.push_back(line);
                      return;
                  }
                  // Only address 0 gets here without the command; the write is logged but still
                  // takes effect below.
                  if (address != SELECTOR_COMMAND_VALUE)
                      log.push_back(who + "MAC loopback selector of ports 2-3 written without its command");
                  // Only changed bits count, so a function may write back another port's bits
                  // unchanged without a violation.
                  for (uint32_t p : {2u, 3u}) {
                      if (((before ^ after) & SELECTOR_BITS[p]) == 0) continue;
                      if (p != port) log.push_back(who + "MAC loopback selector of port " + std::to_string(p) + " written");
                  }
                  // Both bits of the port must be set to loop: for port 3, 0x36 gives 1, while
                  // 0x10 or 0x06 gives 0. Functions on ports 0 and 1 change no state here.
                  if (port >= 2) selectors.state[port] = (after & SELECTOR_BITS[port]) == SELECTOR_BITS[port] ? 1 : 0;
              }});
}

}  // namespace sim
