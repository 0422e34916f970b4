// The link side of the "m502"/"m503" cards: the link model the firmware reports for the card's device id (the
// media of its PHY), the "link_down" switch, and the MAC registers of the loopbacks and the link status register
// the driver reads directly. sim/README.md ("m502") lists the profiles and registers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include <vector>

#include "machine.h"

namespace sim {

class AdminQueueFirmware;
class RegisterFile;

// Sets the firmware's link status and PHY abilities from the card's device id and the "link_down" switch.
void m502_link_profile(AdminQueueFirmware &firmware, const FunctionConfig &function);
// True for the device ids whose link is a 10GBASE-T link through the external PHY's own negotiation.
bool m502_link_through_phy(uint16_t device_id);

// The MAC loopback's lane selectors, one per port (0x8E040 port 0, 0x8E044 port 1: 7 loops, 1 passes; ports 2
// and 3: bits 0x6 and 0x30 of 0xA403C, written after the command 0xF0009038 in 0xA4038): -1 while never written.
struct MacLoopbackSelectors {
    std::array<int8_t, 4> state{-1, -1, -1, -1};
    // The rest of that window: the serial PHY's registers by window address (0xA4038 the address, 0xA403C the
    // data; unwritten words read 0), shared by the card; with `window_stale` (switch "serdes_window_stale") the
    // address register reads back another address, so a read never confirms its word.
    std::map<uint32_t, uint32_t> window;
    bool window_stale = false;
};
// Whether port `port` loops frames in its MAC: its MAC registers hold the loopback (40 Gb MAC control bit 0 or
// MAC configuration bit 15) and its lane selector does not pass them on.
bool m502_mac_loopback(uint32_t mac_config, uint32_t mac40_control, int8_t selector);
// Per-port MAC registers of the loopback (base + 4 x port).
inline constexpr uint32_t M502_MAC_CONFIG = 0x1E2000, M502_MAC40_CONTROL = 0x1E3050;
// The firmware's link status reports the loopback of the asking function's port: the MAC loopback (4), else what
// `phy_loop` says of the PHY's (1 system side, 2 line side, 0 none).
void m502_link_loopback(AdminQueueFirmware &firmware, const MacLoopbackSelectors &selectors,
                        std::function<uint8_t(uint32_t port)> phy_loop);
// Adds function `function`'s link and loopback registers to its BAR 0; the link status reads up while
// `phy_loops` answers true for its port.
void m502_link_registers(RegisterFile &regs, uint32_t function, AdminQueueFirmware &firmware,
                         MacLoopbackSelectors &selectors, std::function<bool(uint32_t port)> phy_loops,
                         std::vector<std::string> &log);

}  // namespace sim
