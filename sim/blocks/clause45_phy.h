// A clause-45 PHY and the MAC's MDIO command and data registers (MSCA/MSRWD layout) in front of it, as blocks
// the 10 Gb and 40 Gb cards are assembled from.
//
// `Clause45Phy` is a set of MMD register files (device type, 16-bit register) with per-register reset value,
// writable and self-clearing bits and read/write hooks, so a PHY variant adds its own registers and behaviours
// with `add`. Built in are the registers the 10 Gb family's PHY layer uses:
// - MMD 1 (PMA/PMD): 0 control (bit 15 reset, bit 11 low power), 2/3 identifier, 4 speed ability, 0x0B
//   extended ability, 0x9005 alarm (bit 3 over-temperature, from the `overtemp` fault).
// - MMD 3 (PCS): 0 control (bit 15 reset, bit 14 PCS loopback).
// - MMD 4 (PHY XS): 0 control (bit 15 reset).
// - MMD 7 (auto-negotiation): 0 control (bit 9 restart, self-clearing), 1 status (bit 2 link, bit 5 complete),
//   0x10 advertisement (bit 8 100 Mb/s, bits 10/11 pause), 0x13 the partner's base page (pause bits 10/11,
//   bit 8 100 Mb/s), 0x20 10GBASE-T control (bit 12 10 Gb/s), 0x21 10GBASE-T status (bit 11 partner 10 Gb/s),
//   and the 1 Gb/s advertisement bit `Config::advertise_1g` names (0xC400 bit 15 on the generic PHY).
// - MMD 0x1E (vendor): 0 control (bit 11 low power), 1 status (bit 3 link up, bit 4 1 Gb/s), 0x0B and 0x20
//   firmware words.
// - The test-mode registers of the IEEE conformance tests, storage: 1.0x0084 (10GBASE-T test modes), 0x1D.0xC501
//   and 0x1E.0x013B (vendor test controls).
// A reset (bit 15 of register 0 of MMD 1, 3, 4 or 7) takes `reset_ns` of virtual time: the bit reads 1 until
// then (forever under the `reset_stuck` fault), then every register returns to its reset value.
// Negotiation: a restart (MMD 7 register 0 bit 9) with a partner connected brings the link up `negotiation_ns`
// later at the best speed both advertise; the partner's pause bits appear in MMD 7 register 0x13. Low power
// or a reset drops the link.
//
// `MdioBus` is the MAC side: MSCA bits 15:0 register address, 20:16 MMD, 25:21 PHY address, 27:26 opcode (0
// address, 1 write, 3 read, 2 read and increment), bit 30 start/busy; MSRWD bits 15:0 write data, 31:16 read
// data. A command stays busy for `CYCLE_NS` of virtual time (forever under `stuck`); where no PHY answers a
// read gives 0xFFFF. Access log lines: "mdio address phy <a> mmd <d> reg 0x<r>", "mdio read phy <a> mmd <d>
// reg 0x<r> = 0x<v>", "mdio write phy <a> mmd <d> reg 0x<r> 0x<v>"; and the rule: a command is given only
// while the port's PHY semaphore bit is held ("violation MDIO command without the PHY semaphore") and never
// while the previous one is busy ("violation MDIO command while busy").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "machine.h"

namespace sim {

class Clock;
class Clause22Phy;

struct PhyRegister {
    uint16_t reset = 0;
    uint16_t writable = 0xFFFF;       // bits a write stores
    uint16_t self_clearing = 0;       // writable bits that clear by themselves right after the write's effect
    // The value a read sees (and keeps); null: the stored value.
    std::function<uint16_t(uint16_t value)> on_read = nullptr;
    // After a write has been stored.
    std::function<void(uint16_t before, uint16_t after)> on_write = nullptr;
};

class Clause45Phy {
public:
    static constexpr unsigned PMA = 1, PCS = 3, PHY_XS = 4, AN = 7, VENDOR = 0x1E;

    enum class Speed { None, M100, G1, G10 };

    struct Config {
        uint32_t id = 0;                   // (MMD 1 register 2 << 16) | register 3
        uint16_t speed_ability = 0x0011;   // MMD 1 register 4: 10 Gb/s and 1 Gb/s
        uint16_t extended_ability = 0x0024;  // MMD 1 register 0x0B: 10GBASE-T and 1000BASE-T
        uint16_t firmware_0b = 0, firmware_20 = 0;  // MMD 0x1E registers 0x0B and 0x20
        // Where the PHY takes its 1 Gb/s advertisement: MMD 7 register and bit.
        uint16_t advertise_1g_reg = 0xC400, advertise_1g_bit = 0x8000;
        uint64_t reset_ns = 150'000'000;
        uint64_t negotiation_ns = 3'000'000;
    };

    struct Faults {
        bool reset_stuck = false;  // a reset never ends
        bool overtemp = false;     // the alarm register reports over-temperature
    };

    Clause45Phy(Clock &clock, Config config, LinkPartnerConfig partner = {},
                std::function<void()> on_link_change = nullptr);
    Clause45Phy(const Clause45Phy &) = delete;
    Clause45Phy &operator=(const Clause45Phy &) = delete;
    ~Clause45Phy();

    // Connects the link partner after construction (a card that learns it later); `on_link_change` as in the
    // constructor. Nothing negotiates until the next restart.
    void connect(LinkPartnerConfig partner, std::function<void()> on_link_change) {
        partner_ = partner;
        on_link_change_ = std::move(on_link_change);
    }
    // Advertises 10 Gb/s and 1 Gb/s as `speed_10g`/`speed_1g` say and restarts the negotiation (the PHY's own
    // management, as a firmware drives it).
    void negotiate(bool speed_10g, bool speed_1g);

    // Adds or replaces a register (a variant's own registers and behaviours); returns it.
    PhyRegister &add(unsigned mmd, unsigned reg, PhyRegister definition);
    // A register's definition, to extend a built-in one with a variant's behaviour; null when there is none.
    PhyRegister *find(unsigned mmd, unsigned reg) {
        auto found = regs_.find({mmd, reg});
        return found == regs_.end() ? nullptr : &found->second.definition;
    }

    // Accesses from the MDIO bus: behaviours apply. Registers that do not exist read 0 and drop writes.
    uint16_t read(unsigned mmd, unsigned reg);
    void write(unsigned mmd, unsigned reg, uint16_t value);
    // The stored value without side effects; the device's own store.
    uint16_t peek(unsigned mmd, unsigned reg) const;
    void poke(unsigned mmd, unsigned reg, uint16_t value);
    bool exists(unsigned mmd, unsigned reg) const { return regs_.count({mmd, reg}) != 0; }

    // Every register back to its reset value; the link drops.
    void reset_registers();
    bool in_reset() const { return resetting_; }

    bool link_up() const { return speed_ != Speed::None; }
    Speed speed() const { return speed_; }
    bool low_power() const;
    // The PCS loopback bit (MMD 3 register 0 bit 14).
    bool pcs_loopback() const { return (peek(PCS, 0) & 0x4000) != 0; }

    const Config &config() const { return config_; }
    Clock &clock() { return clock_; }

    struct Write {
        unsigned mmd, reg;
        uint16_t value;
        bool operator==(const Write &) const = default;
    };
    // Every register write from the bus, oldest first.
    const std::vector<Write> &writes() const { return writes_; }
    // Number of resets started from the bus.
    unsigned resets() const { return resets_; }

    Faults faults;

private:
    struct Entry {
        PhyRegister definition;
        uint16_t value = 0;
    };
    void build();
    void start_reset();
    void restart_negotiation();
    void set_link(Speed speed);
    void cancel(uint64_t &event);

    Clock &clock_;
    Config config_;
    LinkPartnerConfig partner_;
    std::function<void()> on_link_change_;
    std::map<std::pair<unsigned, unsigned>, Entry> regs_;  // (MMD, register)
    std::vector<Write> writes_;
    bool resetting_ = false;
    unsigned resets_ = 0;
    uint64_t reset_event_ = 0, negotiation_event_ = 0;
    Speed speed_ = Speed::None;
};

// The MAC's MDIO command (MSCA) and data (MSRWD) registers.
class MdioBus {
public:
    static constexpr uint32_t BUSY = 0x40000000;
    static constexpr uint64_t CYCLE_NS = 20'000;  // one frame of the management clock, with margin

    struct Faults {
        bool stuck = false;  // the busy bit never clears
    };

    // `phy_at` gives the PHY at an address, or null where none answers.
    explicit MdioBus(std::function<Clause45Phy *(unsigned address)> phy_at) : phy_at_(std::move(phy_at)) {}

    // A write of MSCA by the driver; `semaphore_held`: the port's PHY bit of the software/firmware semaphore.
    void write_command(uint32_t value, uint64_t now_ns, bool semaphore_held, std::vector<std::string> &log);
    uint32_t read_command(uint64_t now_ns) const;
    void write_data(uint32_t value) { write_data_ = static_cast<uint16_t>(value); }
    uint32_t read_data() const { return static_cast<uint32_t>(read_data_) << 16 | write_data_; }

    Faults faults;
    // Clause-22 frames (start code 01 in bits 29:28; register in bits 20:16, opcode 1 write, 2 read) go to the
    // PHY this gives (null where none answers; no function: the bus carries clause-45 frames only). Log lines
    // "mdio22 read phy <a> reg <r> = 0x<v>", "mdio22 write phy <a> reg <r> 0x<v>".
    std::function<Clause22Phy *(unsigned address)> clause22_at;

private:
    std::function<Clause45Phy *(unsigned)> phy_at_;
    uint32_t command_ = 0;
    uint64_t ready_ns_ = 0;
    uint16_t write_data_ = 0, read_data_ = 0;
    std::map<std::pair<unsigned, unsigned>, uint16_t> address_;  // (PHY address, MMD) -> latched register
};

}  // namespace sim
