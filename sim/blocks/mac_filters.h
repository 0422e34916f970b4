// The receive filters and LEDs of a gigabit MAC, and its bus mastering: receive control (RCTL), the receive-address
// pairs, the multicast (MTA) and unicast (UTA) hash tables, the VLAN filter table (VFTA), the multiple-receive-queue
// and virtualisation controls (MRQC, VT_CTL), the LED control register with a
// log of the LEDs' states, and the master-disable bit of the device control register with the status bit that
// reports bus-master requests still pending.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link.h"

namespace sim {

class Clock;
class RegisterFile;

class MacFilters {
public:
    static constexpr uint32_t MTA = 0x5200, VFTA = 0x5600, UTA = 0xA000, LEDCTL = 0x0E00;
    static constexpr uint32_t RCTL = 0x0100, MRQC = 0x5818, VT_CTL = 0x581C;
    static constexpr unsigned MTA_ENTRIES = 128, VFTA_ENTRIES = 128, UTA_ENTRIES = 128;
    static constexpr uint32_t CTRL_MASTER_DISABLE = 0x4;
    // Bus-master requests enabled, so some may be pending: set while CTRL bit 2 is clear (and at reset).
    static constexpr uint32_t STATUS_MASTER_ENABLED = 0x80000;

    struct Config {
        unsigned receive_addresses = 32;  // pairs: 0x5400 + 8i below 16, 0x54E0 + 8(i - 16) from 16 on
        uint32_t ledctl_reset = 0;
        bool master_pending = false;  // fault: bus-master requests never drain, STATUS bit 19 stays set
    };

    MacFilters(Clock &clock, Config config) : config_(config), leds_(clock, 4) {}

    // The registers of the block in `regs`; LED changes go to `log`.
    void add_to(RegisterFile &regs, std::vector<std::string> &log);
    // A write of the device control register: the master-disable bit (bit 2) is logged as it changes, and the
    // STATUS register at `status` follows it in bit 19.
    void ctrl_written(RegisterFile &regs, uint32_t status, uint32_t before, uint32_t after,
                      std::vector<std::string> &log) const;

    static uint32_t receive_address_low(unsigned index) {
        return index < 16 ? 0x5400 + 8 * index : 0x54E0 + 8 * (index - 16);
    }
    static uint32_t receive_address_high(unsigned index) { return receive_address_low(index) + 4; }

    const LedLog &leds() const { return leds_; }

private:
    Config config_;
    LedLog leds_;
};

}  // namespace sim
