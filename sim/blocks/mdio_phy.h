// A PHY on the MDIO management bus and the MAC's MDI control register (MDIC) in front of it, as blocks a card
// is assembled from.
//
// The PHY is a clause-22 register set: identifier in registers 2 and 3, control register 0 with the reset bit 15
// (clearing by itself a virtual delay after it is written) and the power-down bit 11; an M88-class PHY pages
// registers 0-21 and 23-28 by the page in register 22. The MDIC register takes a command (read opcode
// 0x08000000 or write opcode 0x04000000, register in bits 20:16, PHY address in bits 25:21) and answers one
// MDIO frame later: ready bit 0x10000000, register echoed, data in bits 15:0 (0xFFFF where no PHY answers).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "machine.h"

namespace sim {

class Clock;

class Clause22Phy {
public:
    // The register set: a gigabit PHY, or a fast-ethernet one (10/100 Mb only; register 0 resets to 0x3100,
    // register 9 to 0; speed and duplex in register 16 bits 1:0, 0 10 half, 1 10 full, 2 100 half, 3 100 full),
    // or the alternate fast-ethernet PHY (the same, but link in register 17 bit 10 and the speed and duplex
    // code in its bits 14:13). Registers 16 and 17 of the fast-ethernet profiles are read-only.
    enum class Profile { Gigabit, FastEthernet, Alternate };
    struct Config {
        uint32_t id = 0;           // (register 2 << 16) | register 3, revision nibble included
        bool m88_pages = false;    // registers other than 22, 29-31 are paged by register 22
        bool low_unpaged = false;  // with `m88_pages`: registers 0-15 are the same on every page (the xk's)
        uint64_t reset_ns = 500'000;
        Profile profile = Profile::Gigabit;
        uint16_t led_control = 0;  // register 27 at reset (fast-ethernet profiles)
        // ---- GGm125 paging: registers 30 and 31 paged by register 29 (with `m88_pages`); the page-select
        // registers ignoring writes (a fault); registers of other pages at reset, as {page, register, value}.
        bool pages_30_31_by_29 = false;
        bool page_select_ignored = false;
        std::vector<std::array<uint16_t, 3>> presets{};
        // ---- end of GGm125 paging
        // ---- the first YRD PHY (the m102 family's): registers 16-30 paged by the whole register number last
        // written to 31 (page = that number >> 5, register = its low five bits); register 10's low byte counts
        // `idle_errors` idle errors on every read while linked at 1000 Mb/s; register 6 shows bit 0x10 (a
        // parallel-detection fault) while a partner that does not negotiate is connected
        bool yrd_pages = false;
        uint16_t idle_errors = 0;
        // ---- end of the first YRD PHY
        // ---- MMD access through registers 13 and 14 (of page 0): register 13 holds the function (bits
        // 15:14, 0 address, 1 data) and the device (bits 4:0); register 14 takes the device's register address
        // (function 0) or reads and writes that register (function 1); registers of no value read 0
        bool mmd = false;
        // ---- a fault: the PHY does not take loopback; register 0 bit 14 is stored clear whatever is written
        bool loopback_refused = false;
    };
    // The maker's register behaviour, by the identifier's upper half: Marvell (0x0141) keeps every register it was
    // given through a software reset (register 0 bit 15) and reaches register 30 of page N after 29 = N; Atheros
    // (0x004D) keeps its debug register N at register 30 after 29 = N; LSI (0x0154) keeps its indirect register A
    // at register 17 after 16 = A. Other identifiers: none of these.
    enum class Maker { Other, Marvell, Atheros, Lsi };
    static Maker maker_of(uint32_t id);
    Maker maker() const { return maker_of(config_.id); }
    // Atheros: debug register N; Marvell: register 30 of page N (as stored).
    uint16_t debug(unsigned n) const { return peek(30, DEBUG_PAGE | n); }
    // LSI: indirect register A (as stored).
    uint16_t indirect(unsigned address) const;
    static constexpr unsigned DEBUG_PAGE = 0x10000;  // the pages of register 30 behind 29, apart from 22's
    Clause22Phy(Clock &clock, Config config);
    ~Clause22Phy();
    Clause22Phy(const Clause22Phy &) = delete;
    Clause22Phy &operator=(const Clause22Phy &) = delete;

    // The copper link to a link partner. Enabling or restarting autonegotiation in register 0 (or the end of a
    // reset with autonegotiation enabled) starts a negotiation that completes `partner.autoneg_ms` later with the
    // highest ability both sides advertise (registers 4 and 9 against the partner's); a forced mode (register 0
    // without autonegotiation) links at once when the partner has that speed. Power-down, a reset or the MAC's
    // PHY reset pin drop the link. Register 1 shows the link bit latched low and autonegotiation complete,
    // 5 and 10 the partner's abilities, the PHY-specific status register (17 on M88-class PHYs, 26 otherwise)
    // speed and duplex. Loopback (register 0 bit 14, without autonegotiation) links at the forced speed with nothing
    // connected; a plug partner (`partner.plug`) answers with our own advertisement. `on_change` is called after
    // every change of the link.
    struct Link {
        bool up = false;
        unsigned speed = 0;  // 10, 100 or 1000
        bool full = false;
        bool operator==(const Link &) const = default;
    };
    void connect(const LinkPartnerConfig &partner, std::function<void()> on_change);
    const Link &link() const { return link_; }
    // The operator pulls the cable out of the port (false) or plugs it back in (true): the partner is there only
    // while the cable is in. Either way the link follows as after a change of register 0 (a negotiation, or the
    // forced mode). `energy` tells whether a partner's signal reaches the PHY.
    void set_cable(bool in);
    bool cable_in() const { return cable_in_; }
    bool energy() const { return partner_.present && cable_in_; }
    // The MAC's PHY reset pin: held, the PHY is in reset; released, it starts as after a reset.
    void hold(bool held);

    uint16_t read(unsigned reg);
    void write(unsigned reg, uint16_t value);
    // A register of `page` as stored, without side effects.
    uint16_t peek(unsigned reg, unsigned page = 0) const;
    const Config &config() const { return config_; }
    // Every register write, oldest first, as (page, register, value).
    struct Write {
        unsigned page, reg;
        uint16_t value;
        bool operator==(const Write &) const = default;
    };
    const std::vector<Write> &writes() const { return writes_; }
    // A register of an MMD device (config.mmd), as stored, and the value a test gives it.
    uint16_t mmd(unsigned device, unsigned address) const;
    void set_mmd(unsigned device, unsigned address, uint16_t value) { mmd_[{device & 0x1F, address}] = value; }
    // What a read from the bus sees of (page, register, stored value); null: the stored value. A card's faults
    // (a register reading wrong a number of times) act here.
    std::function<uint16_t(unsigned page, unsigned reg, uint16_t value)> read_filter;
    // A write from the bus to (page, register) that a card's own registers behind the PHY take (an indirect
    // window, a mode bit): true when it took it, so nothing is stored. Null: every write is stored.
    std::function<bool(unsigned page, unsigned reg, uint16_t value)> write_filter;
    // ---- cable diagnostics: the PHY kind's own behaviour beyond this register set (its cable test): each write
    // is shown to `extra_write` after it is stored; `extra_read` answers the reads it claims (returning true)
    // instead of the stored value. `poke` stores a register without side effects.
    std::function<void(unsigned page, unsigned reg, uint16_t value)> extra_write;
    std::function<bool(unsigned page, unsigned reg, uint16_t &value)> extra_read;
    void poke(unsigned reg, uint16_t value, unsigned page = 0) { regs_[{page, reg}] = value; }
    // ---- end of cable diagnostics

private:
    unsigned page_of(unsigned reg) const;
    uint16_t read_stored(unsigned reg, unsigned page);
    void store(unsigned page, unsigned reg, uint16_t value);
    void settle();
    void defaults();
    void control_written(uint16_t before, uint16_t after);
    void negotiate();
    void complete_negotiation();
    void force();
    uint16_t partner_abilities() const;
    void set_link(Link link);
    void cancel_pending();

    Clock &clock_;
    Config config_;
    std::map<std::pair<unsigned, unsigned>, uint16_t> regs_;  // (page, register)
    uint64_t reset_until_ = 0;
    std::vector<Write> writes_;
    std::map<std::pair<unsigned, unsigned>, uint16_t> mmd_;  // (device, register)
    std::map<unsigned, uint16_t> indirect_;                  // LSI: address, value
    uint16_t mmd_control_ = 0, mmd_address_ = 0;
    LinkPartnerConfig partner_;
    std::function<void()> on_change_;
    Link link_;
    bool latched_low_ = false;
    bool held_ = false;
    bool cable_in_ = true;
    uint64_t pending_ = 0;  // the event that completes a negotiation or a reset, 0 when none
};

// The MDI control register of a function.
class MdicRegister {
public:
    static constexpr uint32_t OP_WRITE = 0x04000000, OP_READ = 0x08000000, READY = 0x10000000,
                              ERROR = 0x40000000;
    static constexpr uint64_t FRAME_NS = 25'600;  // 64 bits at 2.5 MHz

    struct Faults {
        int64_t error = -1;  // commands answered with the error bit: 0 every one, N the N-th (counted from 1)
        bool stuck = false;  // the ready bit never comes
    };

    // `phy_at` gives the PHY at an address, or null where none answers.
    explicit MdicRegister(std::function<Clause22Phy *(unsigned address)> phy_at) : phy_at_(std::move(phy_at)) {}

    // A write of the register by the driver; `semaphore_held`: the port's PHY bit in SW_FW_SYNC.
    void write(uint32_t value, uint64_t now_ns, bool semaphore_held, std::vector<std::string> &log);
    uint32_t read(uint64_t now_ns);
    // The destination bit 31 (the PHY on the external MDIO bus of an SGMII port) and the PHY's address in bits
    // 25:21, as the port's configuration sets them at reset: the address reads until the first command, the
    // destination always (a command does not change it).
    void configure_destination(uint32_t value) {
        destination_ = value & DESTINATION;
        value_ = (value_ & ~0x03E00000u) | (value & 0x03E00000u);
    }
    static constexpr uint32_t DESTINATION = 0x80000000;

    Faults faults;

private:
    std::function<Clause22Phy *(unsigned)> phy_at_;
    uint32_t value_ = READY;
    uint32_t destination_ = 0;
    uint32_t result_ = 0;
    uint64_t ready_ns_ = 0;
    bool pending_ = false;
    int64_t commands_ = 0;
};

}  // namespace sim
