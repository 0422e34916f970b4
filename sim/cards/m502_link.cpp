#include "m502_link.h"

#include <initializer_list>

#include "admin_queue.h"
#include "device.h"
#include "spi_eeprom.h"

namespace sim {

namespace {

// What the firmware reports by device id: the link status's PHY type and speed, the abilities' PHY types,
// extended types and speeds. Ids not listed keep the firmware's default (40GBASE-CR4, 40 Gb).
struct LinkProfile {
    std::initializer_list<uint16_t> ids;
    uint8_t phy_type, speed;
    uint32_t types;
    uint8_t types_ext, speeds;
};
const LinkProfile PROFILES[] = {
    {{0x5C29}, 4, 0x10, 1u << 4, 0, 0x10},                                   // 40GBASE-KR4 backplane
    {{0x5C30, 0x5C31}, 31, 0x40, 0, 0x1, 0x40},                              // 25GBASE-KR backplane
    {{0x5C32, 0x5C33, 0x5D49, 0x5C2A, 0x5C2E, 0x5D46, 0x5D47}, 19, 0x08,    // 10GBASE-T through the PHY
     1u << 17 | 1u << 18 | 1u << 19, 0, 0x0E},
    {{0x5D48}, 18, 0x04, 1u << 17 | 1u << 18, 0, 0x06},                      // 1000BASE-T
};

constexpr uint8_t LINK_UP = 0x01, MEDIA_PRESENT = 0x40;
// Per-port registers (base + 4 x port): link control, MAC configuration (bit 15 loopback), 40 Gb MAC control
// (bit 0 loopback), link status (bit 30 up, bits 29:27 speed).
constexpr uint32_t LINK_CONTROL = 0x8C260, MAC_CONFIG = 0x1E2000, MAC40_CONTROL = 0x1E3050, LINK_STATUS = 0x1E2420;
// Card-wide: the MAC loopback selectors of ports 0 and 1 and of ports 2 and 3, the line loopbacks, flow control.
constexpr uint32_t CARD_REGISTERS[] = {0x8E040, 0x8E044, 0xA4038, 0xA403C, 0x1E24E0, 0x1E3550, 0x1E4640, 0x1E2400};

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
    if (fault_bool(function, "link_down")) firmware.link_status[4] &= static_cast<uint8_t>(~LINK_UP);
}

void m502_link_loopback(AdminQueueFirmware &firmware) {
    constexpr uint8_t LOOPBACK_MAC = 4;
    firmware.link_loopback = [&firmware](int function) -> uint8_t {
        if (!firmware.read_register) return 0;
        const uint32_t port = static_cast<uint32_t>(function) & 3;
        const bool mac = (firmware.read_register(function, MAC40_CONTROL + 4 * port) & 0x1) != 0 ||
                         (firmware.read_register(function, MAC_CONFIG + 4 * port) & 0x8000) != 0;
        return mac ? LOOPBACK_MAC : 0;
    };
}

void m502_link_registers(RegisterFile &regs, uint32_t function, AdminQueueFirmware &firmware) {
    const uint32_t port = function & 3;
    for (uint32_t base : {LINK_CONTROL, MAC_CONFIG, MAC40_CONTROL})
        if (regs.find(base + 4 * port) == nullptr) regs.add({.offset = base + 4 * port, .name = "PRT_LINK", .writable = 0xFFFFFFFF});
    if (regs.find(LINK_STATUS + 4 * port) == nullptr)
        regs.add({.offset = LINK_STATUS + 4 * port, .name = "PRTMAC_LINKSTA", .writable = 0,
                  .on_read = [&firmware](RegisterFile &, uint32_t) {
                      const bool up = (firmware.link_status[4] & LINK_UP) != 0;
                      return (up ? 0x40000000u : 0u) | speed_code(firmware.link_status[3]) << 27;
                  }});
    for (uint32_t offset : CARD_REGISTERS)
        if (regs.find(offset) == nullptr) regs.add({.offset = offset, .name = "PRT_LOOPBACK", .writable = 0xFFFFFFFF});
}

}  // namespace sim
