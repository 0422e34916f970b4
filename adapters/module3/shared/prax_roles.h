// The fourth generation's devices by role: one row per device id of the discrete controller and of the two SoC
// variants. Every rule that depends on the device id (media, PHY, side-band path, MDIO clock, pause
// advertisement, the PHY LEDs, the expected management-interface selector, the 10 Mb/s link report) reads this
// table; the ids named elsewhere are checked against it at compile time.
#pragma once

#include "prax_type.h"

enum class prax_role : u8 {
    none,             // an id of the family's run with no role of its own
    discrete,         // the discrete controller
    fpga,             // an FPGA emulation of its MAC type
    kr,               // SoC backplane, KR
    kx4,              // SoC-x backplane, KX4
    sgmii_backplane,  // SoC-a backplane, SGMII; side band through the register pair
    sfp_mux,          // SoC-x SFP behind the retimer and the two-wire multiplexer
    sfp,              // SoC-a SFP
    sfp_mdio_phy,     // SoC-a SFP with an outside-vendor PHY on MDIO
    sfp_other,        // the other SoC-a SFP ids: no identification
    ext_copper,       // external copper PHY (the generic PHY scan)
    sgmii_copper,     // SoC-a SGMII copper with a clause-22 PHY
    // The first generation's media groups.
    g1_backplane,     // backplane
    g1_cx4,           // CX4
    g1_fiber,         // fibre with the SFP+ cage behind the PHY (the module decides the layer)
    g1_fiber_sr,      // fibre, 10GBASE-SR fixed
    g1_fiber_lr,      // fibre, 10GBASE-LR fixed
    g1_fiber_da,      // SFP+ direct attach fixed
    g1_copper,        // copper through an external PHY
    // The second and third generations' bypass adapters: a controller on the board joins or cuts off the two
    // ports when the host fails (function 0 reaches it; function 1 carries the pins that reprogram it).
    bypass,
};

// What else an id carries.
inline constexpr u8 PRAX_ROLE_PHY_LEDS = 0x1;     // the external PHY drives the port's LEDs
inline constexpr u8 PRAX_ROLE_PAUSE_AN = 0x2;     // KR ids that advertise pause (and keep the EEE operation)
inline constexpr u8 PRAX_ROLE_MDIO_CLOCK = 0x4;   // the slow MDIO clock (0x4240 bit 16 cleared)
inline constexpr u8 PRAX_ROLE_LINK_10M = 0x8;     // the link check reports 10 Mb/s for its slowest speed
inline constexpr u8 PRAX_ROLE_LINK_READY = 0x10;  // a link reported up is confirmed on the PHY (first generation)
// Roles the diagnostics back end reads (second generation).
inline constexpr u8 PRAX_ROLE_EXT_LOOPBACK = 0x20;  // lists the external loopback test whatever its media
inline constexpr u8 PRAX_ROLE_NO_TIME_SYNC = 0x40;  // never lists the time-sync test
inline constexpr u8 PRAX_ROLE_FAN = 0x80;           // copper with an onboard fan whose failure shows on SDP pin 1

struct prax_device_role {
    u16 device_id;
    prax_mac_type mac;
    prax_role role;
    u8 flags;
    u32 mng_if_sel;  // the selector value the board should carry (0: any)
};

inline constexpr prax_device_role prax_device_roles[] = {
    {0x4A80, prax_mac_m401EB, prax_role::g1_backplane, 0, 0},
    {0x4A81, prax_mac_m401EB, prax_role::g1_backplane, 0, 0},
    {0x4A82, prax_mac_m401EB, prax_role::g1_cx4, 0, 0},
    {0x4A83, prax_mac_m401EB, prax_role::g1_cx4, 0, 0},
    {0x4A84, prax_mac_m401EB, prax_role::g1_fiber_sr, 0, 0},
    {0x4A85, prax_mac_m401EB, prax_role::g1_fiber_sr, 0, 0},
    {0x4A86, prax_mac_m401EB, prax_role::g1_fiber_lr, 0, 0},
    {0x4A87, prax_mac_m401EB, prax_role::g1_fiber_da, 0, 0},
    {0x4A88, prax_mac_m401EB, prax_role::g1_fiber, 0, 0},
    {0x4A89, prax_mac_m401EB, prax_role::g1_fiber_sr, 0, 0},
    {0x4A8A, prax_mac_m401EB, prax_role::g1_copper, PRAX_ROLE_LINK_READY, 0},
    {0x4A8B, prax_mac_m401EB, prax_role::g1_copper, 0, 0},
    {0x4AD0, prax_mac_M404, prax_role::discrete, 0, 0},
    {0x4AD1, prax_mac_M404, prax_role::discrete, 0, 0},
    {0x4AD2, prax_mac_M404, prax_role::discrete, 0, 0},
    {0x4AD3, prax_mac_M404, prax_role::fpga, 0, 0},
    {0x4AE0, prax_mac_M404EM_x, prax_role::kr, PRAX_ROLE_PAUSE_AN, 0},
    {0x4AE1, prax_mac_M404EM_x, prax_role::kr, 0, 0},
    {0x4AE2, prax_mac_M404EM_x, prax_role::kx4, 0, 0},
    {0x4AE3, prax_mac_M404EM_x, prax_role::fpga, 0, 0},
    {0x4AE4, prax_mac_M404EM_x, prax_role::ext_copper, 0, 0},
    {0x4AE5, prax_mac_M404EM_x, prax_role::ext_copper, PRAX_ROLE_PHY_LEDS | PRAX_ROLE_MDIO_CLOCK, 0},
    {0x4AE6, prax_mac_M404EM_x, prax_role::sfp_mux, 0, 0},
    {0x4AF0, prax_mac_M404EM_a, prax_role::kr, PRAX_ROLE_PAUSE_AN, 0x500},
    {0x4AF1, prax_mac_M404EM_a, prax_role::kr, PRAX_ROLE_PAUSE_AN, 0x500},
    {0x4AF2, prax_mac_M404EM_a, prax_role::sgmii_backplane, PRAX_ROLE_MDIO_CLOCK, 0},
    {0x4AF3, prax_mac_M404EM_a, prax_role::ext_copper, PRAX_ROLE_PHY_LEDS | PRAX_ROLE_MDIO_CLOCK, 0},
    {0x4AF4, prax_mac_M404EM_a, prax_role::sfp_mdio_phy, PRAX_ROLE_MDIO_CLOCK, 0x290020FB},
    {0x4AF5, prax_mac_M404EM_a, prax_role::sgmii_backplane, PRAX_ROLE_MDIO_CLOCK, 0},
    {0x4AF6, prax_mac_M404EM_a, prax_role::sfp, 0, 0x20000001},
    {0x4AF7, prax_mac_M404EM_a, prax_role::sfp_other, PRAX_ROLE_MDIO_CLOCK, 0},
    {0x4AF8, prax_mac_M404EM_a, prax_role::sfp_other, 0, 0},
    {0x4AF9, prax_mac_M404EM_a, prax_role::sgmii_copper, PRAX_ROLE_MDIO_CLOCK | PRAX_ROLE_LINK_10M, 0},
    {0x4AFA, prax_mac_M404EM_a, prax_role::sgmii_copper, PRAX_ROLE_MDIO_CLOCK | PRAX_ROLE_LINK_10M, 0},
    {0x4AFB, prax_mac_M404EM_a, prax_role::fpga, 0, 0},
    {0x4AFC, prax_mac_M404EM_a, prax_role::none, 0, 0},
    {0x4AFD, prax_mac_M404EM_a, prax_role::none, 0, 0},
    // The second generation's ids the diagnostics back end knows by role (the copper one with the over-temperature
    // sensor is PRAX_DEV_ID_M402_T3).
    {0x4AA3, prax_mac_m402EB, prax_role::none, PRAX_ROLE_EXT_LOOPBACK, 0},
    {0x4AA5, prax_mac_m402EB, prax_role::none, PRAX_ROLE_FAN, 0},
    {0x4AA9, prax_mac_m402EB, prax_role::none, PRAX_ROLE_NO_TIME_SYNC, 0},
    {0x4AAB, prax_mac_m402EB, prax_role::bypass, 0, 0},
    {0x4AC2, prax_mac_M403, prax_role::bypass, 0, 0},
};

inline constexpr prax_device_role prax_no_role{0, prax_mac_unknown, prax_role::none, 0, 0};

constexpr const prax_device_role &prax_role_of(u16 device_id) {
    for (const prax_device_role &row : prax_device_roles) {
        if (row.device_id == device_id) return row;
    }
    return prax_no_role;
}
constexpr bool prax_role_is(u16 device_id, prax_role role) { return prax_role_of(device_id).role == role; }
constexpr bool prax_role_has(u16 device_id, u8 flag) { return (prax_role_of(device_id).flags & flag) != 0; }
// The one id of a MAC type with a role and a flag (0 when none or several): for the names the other tables use.
constexpr u16 prax_only_id(prax_mac_type mac, prax_role role, u8 flag = 0) {
    u16 found = 0;
    for (const prax_device_role &row : prax_device_roles) {
        if (row.mac != mac || row.role != role || (row.flags & flag) != flag) continue;
        if (found != 0) return 0;
        found = row.device_id;
    }
    return found;
}

namespace prax_roles_checks {
constexpr bool ids_once() {
    for (const prax_device_role &a : prax_device_roles) {
        int seen = 0;
        for (const prax_device_role &b : prax_device_roles) seen += a.device_id == b.device_id;
        if (seen != 1) return false;
    }
    return true;
}
constexpr int count(prax_mac_type mac, prax_role role, u8 flag = 0) {
    int n = 0;
    for (const prax_device_role &row : prax_device_roles) n += row.mac == mac && row.role == role && (row.flags & flag) == flag;
    return n;
}
constexpr int count_flag(u8 flag) {
    int n = 0;
    for (const prax_device_role &row : prax_device_roles) n += (row.flags & flag) != 0;
    return n;
}
static_assert(ids_once());
// The groups as the generation has them.
static_assert(count(prax_mac_M404EM_x, prax_role::kr) == 2 && count(prax_mac_M404EM_a, prax_role::kr) == 2);
static_assert(count(prax_mac_M404EM_x, prax_role::kx4) == 1 && count(prax_mac_M404EM_x, prax_role::sfp_mux) == 1);
static_assert(count(prax_mac_M404EM_a, prax_role::sgmii_backplane) == 2 && count(prax_mac_M404EM_a, prax_role::sfp) == 1);
static_assert(count(prax_mac_M404EM_a, prax_role::sfp_mdio_phy) == 1 && count(prax_mac_M404EM_a, prax_role::sfp_other) == 2);
static_assert(count(prax_mac_M404EM_x, prax_role::ext_copper) == 2 && count(prax_mac_M404EM_a, prax_role::ext_copper) == 1);
static_assert(count(prax_mac_M404EM_a, prax_role::sgmii_copper) == 2);
static_assert(count(prax_mac_M404, prax_role::fpga) == 1 && count(prax_mac_M404EM_x, prax_role::fpga) == 1 &&
              count(prax_mac_M404EM_a, prax_role::fpga) == 1);
static_assert(count(prax_mac_M404EM_x, prax_role::ext_copper, PRAX_ROLE_PHY_LEDS) == 1 &&
              count(prax_mac_M404EM_a, prax_role::ext_copper, PRAX_ROLE_PHY_LEDS) == 1);
static_assert(count(prax_mac_M404EM_x, prax_role::kr, PRAX_ROLE_PAUSE_AN) == 1 &&
              count(prax_mac_M404EM_a, prax_role::kr, PRAX_ROLE_PAUSE_AN) == 2);
static_assert(count(prax_mac_m402EB, prax_role::bypass) == 1 && count(prax_mac_M403, prax_role::bypass) == 1);
static_assert(count_flag(PRAX_ROLE_MDIO_CLOCK) == 8 && count_flag(PRAX_ROLE_LINK_10M) == 2);
static_assert(count_flag(PRAX_ROLE_EXT_LOOPBACK) == 1 && count_flag(PRAX_ROLE_NO_TIME_SYNC) == 1 &&
              count_flag(PRAX_ROLE_FAN) == 1);
// The first generation: two backplane, six fibre (five with a fixed layer), two copper and two CX4 ids; one copper id
// confirms its link on the PHY.
static_assert(count(prax_mac_m401EB, prax_role::g1_backplane) == 2 && count(prax_mac_m401EB, prax_role::g1_cx4) == 2);
static_assert(count(prax_mac_m401EB, prax_role::g1_fiber) + count(prax_mac_m401EB, prax_role::g1_fiber_sr) +
                      count(prax_mac_m401EB, prax_role::g1_fiber_lr) + count(prax_mac_m401EB, prax_role::g1_fiber_da) ==
                  6);
static_assert(count(prax_mac_m401EB, prax_role::g1_fiber_sr) == 3 && count(prax_mac_m401EB, prax_role::g1_fiber_lr) == 1 &&
              count(prax_mac_m401EB, prax_role::g1_fiber_da) == 1);
static_assert(count(prax_mac_m401EB, prax_role::g1_copper) == 2 &&
              count(prax_mac_m401EB, prax_role::g1_copper, PRAX_ROLE_LINK_READY) == 1);
}  // namespace prax_roles_checks
