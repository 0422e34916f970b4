// Link blocks of the 10 Gb cards: the backplane link to a link partner (KX4/KX auto-negotiation with pause
// advertisement on the virtual clock) and a log of the LEDs over virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "machine.h"

namespace sim {

class Clock;
class Clause22Phy;
class RegisterFile;

// The MAC side of a backplane link to the function's link partner. The MAC's auto-negotiation control
// register (AUTOC layout: bit 0 force link up, bit 12 restart, bits 15:13 link mode, bit 30 KX, bit 31 KX4)
// drives it; the model reads the link status (LINKS layout) and the partner's advertisement from it.
class BackplaneLink {
public:
    // Virtual time from a restart in a negotiating link mode to the link coming up.
    static constexpr uint64_t NEGOTIATION_NS = 3'000'000;

    BackplaneLink(Clock &clock, const LinkPartnerConfig &partner, std::function<void()> on_change)
        : clock_(clock), partner_(partner), on_change_(std::move(on_change)) {}
    BackplaneLink(const BackplaneLink &) = delete;
    BackplaneLink &operator=(const BackplaneLink &) = delete;
    ~BackplaneLink();

    // A write of the control register: `before` and `after` its value.
    void control(uint32_t before, uint32_t after);
    // The MAC was reset: the link drops and stays down until the next restart.
    void drop();

    // LINKS: bit 31 auto-negotiation complete, bit 30 link up, bits 29:28 speed (2 = 1 Gb/s, 3 = 10 Gb/s).
    uint32_t links() const { return links_; }
    // The partner's pause advertisement in ANLP1 bits 10 (symmetric) and 11 (asymmetric), once negotiated.
    uint32_t partner_pause() const { return negotiated_ ? partner_pause_bits() : 0; }
    // The partner negotiates (LINKS2 bit 6), once the link came up through negotiation.
    bool partner_negotiates() const { return negotiated_; }

private:
    uint32_t partner_pause_bits() const;
    // The link state the control value gives once settled.
    uint32_t settle(uint32_t autoc, bool *negotiated) const;
    void set(uint32_t links, bool negotiated);
    void cancel_pending();

    Clock &clock_;
    LinkPartnerConfig partner_;
    std::function<void()> on_change_;
    uint32_t links_ = 0;
    bool negotiated_ = false;
    uint64_t pending_ = 0;  // the event that completes a negotiation, 0 when none
};

// The link of a gigabit function on the MAC's side, to the function's link partner: the copper PHY that carries it
// (copper and SGMII profiles, sim/blocks/mdio_phy.h) or the internal SerDes PCS (SerDes profile), the MAC's
// link registers and flow-control registers (install()), and the device status bits. The PCS: with
// autonegotiation enabled in PCS_LCTL (bit 16) a restart (bit 17) or the enabling starts a negotiation that
// completes `partner.autoneg_ms` later when the partner sends /C/ ordered sets (its `autoneg`), with the
// partner's pause bits in PCS_LPAB; without autonegotiation the link comes up on the partner's signal. PCS_CFG
// bit 3 powers the PCS. Loopback: RCTL bits 7:6 = 01 (MAC loopback) give a link at the speed and duplex CTRL
// forces (bits 9:8, bit 0) whatever the PHY or PCS does; PCS_CFG bit 0 (PCS loopback, SerDes profile) gives a
// 1000 full link and PCS_LSTAT bits 0, 2, 3 and 4 (synchronised). Each change of the link sets ICR bit 2 and
// logs "link port <n> up <speed> full|half" or "link port <n> down".
class GigabitLink {
public:
    GigabitLink(Clock &clock, const LinkPartnerConfig &partner, unsigned port, std::vector<std::string> &log);
    GigabitLink(const GigabitLink &) = delete;
    GigabitLink &operator=(const GigabitLink &) = delete;
    ~GigabitLink();

    // The PHY that carries the link; none: the PCS carries it.
    void attach_phy(Clause22Phy *phy);
    // A fibre port (no PHY, no PCS): the link follows the transmit configuration word (TXCW bit 31, clause-37
    // autonegotiation with the partner's /C/ ordered sets, done `partner.autoneg_ms` after it was enabled or after
    // the partner began sending them) or, with autonegotiation off, CTRL bit 6 (set link up) on a synchronised
    // signal. RXCW shows the partner's signal: bit 30 synchronised, bit 29 /C/ received, bit 27 invalid words.
    void fibre();
    // The partner's signal reaches the port (CTRL bit 19, signal detect, on a fibre port).
    bool signal() const { return partner_.present; }
    // Adds the link registers to the function's BAR; `reset_blocked`: firmware blocks PHY resets (0x5820 bit 18).
    void install(RegisterFile &regs, bool reset_blocked);
    // A write of the device control register: the PHY reset pin (bit 31).
    void control(uint32_t before, uint32_t after);
    // The device status register: link (bit 1), full duplex (bit 0) and speed (bits 7:6) while the MAC's
    // set-link-up (CTRL bit 6) is on.
    uint32_t status(uint32_t stored) const;

    struct State {
        bool up = false;
        unsigned speed = 0;
        bool full = false;
        bool operator==(const State &) const = default;
    };
    State state() const;

    // A change of the MAC's loopback (RCTL bits 7:6) or speed bits, so that the link change is seen.
    void loopback_changed() { changed(); }
    // The PCS loopback (PCS_CFG bit 0): frames sent come back into the receive path.
    bool pcs_loopback() const;

private:
    void changed();
    State mac_loopback() const;
    void pcs_control(uint32_t before, uint32_t after);
    void pcs_set(bool up, bool negotiated);
    void cancel_pending();

    Clock &clock_;
    LinkPartnerConfig partner_;
    unsigned port_;
    std::vector<std::string> &log_;
    Clause22Phy *phy_ = nullptr;
    RegisterFile *regs_ = nullptr;
    State last_;
    bool pcs_up_ = false, pcs_negotiated_ = false;
    // ---- fibre
    bool fibre_ = false, cw_negotiated_ = false;
    bool sending_cw() const;
    void txcw_written(uint32_t before, uint32_t after);
    // ---- end of fibre
    uint64_t pending_ = 0;
};

// The states the LEDs of an LED control register (one byte per LED: bits 3:0 mode, bit 7 blink) went
// through, each change with its virtual time.
class LedLog {
public:
    struct Change {
        uint64_t ns;
        unsigned led;
        std::string state;  // "on", "off", "link mode", "blinking" or "mode 0x<n>"
    };

    LedLog(Clock &clock, unsigned leds) : clock_(clock), leds_(leds) {}
    // The register's new value: a change of any LED's state is logged.
    void write(uint32_t before, uint32_t after);
    const std::vector<Change> &changes() const { return changes_; }
    static std::string state(uint32_t byte);

private:
    Clock &clock_;
    unsigned leds_;
    std::vector<Change> changes_;
};

}  // namespace sim
