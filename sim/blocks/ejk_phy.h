// The Ejk external PHY/retimer of some 40 Gb boards, built onto a clause-45 PHY (clause45_phy.h): its MMD 31
// registers reach an SBus controller and SerDes receivers, the NIMB processor and its program RAM, and a 64 KB
// EEPROM; MMD 1 and 3 carry its FEC, loopback, fault and counter registers; MMD 31 its temperature sensor.
//
// MMD 31: 0x0000 NIMB version (NIMB_VERSION); 0xF404 processor control (0xE000 full reset, counted in `resets`;
// writing 0 runs the processor, which acts on pending copy parameters); 0xF428 bit 1 EEPROM present; SBus:
// 0xF441 command (0x21 write, 0x22 read), 0xF442 receiver << 8 | register, 0xF443 execute (1 starts; bits 0-1
// read busy only under "sbus_stuck"), 0xF444/0xF445 write data low/high, 0xF448/0xF449 read data low/high.
// NIMB RAM (32K words): 0xF840 address, 0xF841 data written (a read command also leaves the word here),
// 0xF842 data read, 0xF843 command (1 read, 2 write; bit 1 reads busy forever under "nimb_busy"), 0xF844
// auto-increment (bit 0 reads, bit 1 writes), 0xF847 checksum (the 16-bit sum of the RAM). EEPROM: 0xF848 byte
// command (0xA900 read, 0xA800 write), 0xF849 address, 0xF84B data to write, 0xF84A status (bits 8-10: 2 busy for
// READ_NS / WRITE_NS of virtual time, then 1 done; bits 0-7 the byte read, or read back after a write), 0xF851
// copy status (bit 0 once a copy finished), 0xF856, 0xF860-0xF866 copy size, destination and source (words).
// The copy program is the NIMB RAM's content: its first word COPY_TO_RAM copies EEPROM words (destination = EEPROM
// word offset) to RAM words from the source, COPY_TO_EEPROM the other way; the copy runs when 0xF404 is written 0.
// Temperature: 0xF006 bit 15 sensor on, 0xF705 bit 5 trigger (with 0xF706 bits 14-15 = 2, measurement mode, it
// stores the key "phy_temperature" + 75 in the low byte of 0xF707), 0xF707 high byte threshold + 75; a threshold
// written below the temperature latches the alarm, 0xF705 bit 6, which a read clears (not under "alarm_stuck").
// MMD 1 register 2 (the identifier's high word) reads 0x002B.
//
// SBus receivers: 253 the controller (register 2: interrupt code | data << 16, register 7: select, register 8:
// answer << 16 | status; codes 0 version, 1 build, 2 checksum after an upload: 1 good); 1-4 the SerDes lanes
// (register 3: interrupt code | data, register 4: answer; codes 0 version, 0x3F build, 0x3C checksum: 0 good,
// 0x3D KR-training log: the n-th request answers n << 8 | 0x3D and is kept in `kr_requests`); 255 the SerDes
// broadcast. Burst writes to 0xFD/0x14 while the controller's register 1 reads 0x240 (IMEM on), and to
// 0xFF/0x0A while register 0 of 255 reads 0x40000000, are the uploaded microcode (`uploads`). Other registers
// store what is written.
//
// MMD 1: per line L 0-4, line side at L << 13, host side + 0x1000: 0xAA BASE-R FEC ability (3), 0xAB BASE-R
// control, 0xC8 RS-FEC control; 0xC100 + 0x200 L (+ 0x1000 host side) link control; registers 0, 0x2000,
// 0x4000, 0x6000 bit 0 the PMA loopback; 0x0008 faults. MMD 3: 0, 0x1000, 0x2000, 0x2200 ... 0x3600 bit 14 the
// PCS loopback; 0xF010 bits 12-15 the line loopback; MMD 7 0x11 (bits 15:5) and 0x8014 (bits 0x330) the IEEE and
// consortium advertisements; fault registers 0x8001 ... 0xA602; counter blocks at
// 0x8100, 0x9010, 0xA010 + 0x200 l, 0xB010 + 0x200 l (MMD 3 receive, MMD 4 transmit): bit 0 enable, bit 6 of
// the MMD 3 register resets both directions' counters of the block (the bit clears at once; never under
// "counter_reset_stuck"), packets at +17, bytes at +20, receive CRC errors at
// +23, three words each. MMD 31 0xF644-0xF646, 0xF684, 0xF685 missed/dropped counters.
//
// Fault switches: "sbus_stuck", "nimb_busy", "phy_eeprom_busy", "ucode_crc_bad", "counter_reset_stuck",
// "phy_eeprom_drop_write" N (the N-th EEPROM byte write stores nothing), "alarm_stuck"; key "phy_temperature"
// (-75..180).
// Access log rules: "violation PHY EEPROM or NIMB access without PHY debug mode" (an EEPROM or NIMB command
// while `access_allowed` answers false), "violation PHY EEPROM access without the NVM lock" (an EEPROM command
// while `nvm_locked` answers false) and "violation SBus execute while busy".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "clause45_phy.h"
#include "machine.h"

namespace sim {

struct FaultSwitch;
std::vector<FaultSwitch> ejk_phy_fault_switches();

class EjkPhy {
public:
    static constexpr unsigned MMD = 31;
    static constexpr size_t NIMB_WORDS = 0x8000, EEPROM_BYTES = 0x10000;
    static constexpr uint16_t NIMB_VERSION = 0x0102, SBUS_VERSION = 0x1019, SBUS_BUILD = 0x2001;
    static constexpr uint16_t SERDES_VERSION = 0x1055, SERDES_BUILD = 0x2047;
    static constexpr uint16_t COPY_TO_RAM = 0xC0D1, COPY_TO_EEPROM = 0xC0D2;
    static constexpr uint64_t READ_NS = 100'000, WRITE_NS = 4'000'000;
    static constexpr unsigned SBUS = 0, SERDES = 1;

    EjkPhy(Clause45Phy &phy, std::vector<std::string> &log);
    void gather(const FunctionConfig &function);

    // Whether the host may use the EEPROM and NIMB commands (the firmware's PHY debug mode); null: always.
    std::function<bool()> access_allowed;
    // Whether the host holds the NVM lock, which the EEPROM commands need besides debug mode; null: always.
    std::function<bool()> nvm_locked;

    std::vector<uint8_t> &eeprom() { return eeprom_; }
    std::vector<uint16_t> &nimb() { return nimb_; }
    const std::vector<uint32_t> &uploads(unsigned module) const { return uploads_[module & 1]; }
    uint32_t sbus_register(unsigned receiver, unsigned reg) const;
    const std::vector<uint16_t> &kr_requests() const { return kr_requests_; }
    unsigned resets() const { return resets_; }
    // A full reset from the GPIO pin.
    void pin_reset();
    // Frames that passed the PHY: counted in the block of `base` (MMD 4 transmit, MMD 3 receive) while enabled.
    void count(bool transmit, unsigned base, uint64_t frames, uint64_t bytes);
    uint64_t counter(unsigned mmd, unsigned reg) const;
    // A register as the PHY itself sets it (fault bits, for instance).
    void poke(unsigned mmd, unsigned reg, uint16_t value) { phy_.poke(mmd, reg, value); }
    bool pma_loopback() const { return (phy_.peek(Clause45Phy::PMA, 0) & 1) != 0; }
    bool pcs_loopback() const { return (phy_.peek(Clause45Phy::PCS, 0x2000) & 0x4000) != 0; }

private:
    void sbus_execute();
    void sbus_write(unsigned receiver, unsigned reg, uint32_t value);
    void nimb_command(uint16_t command);
    void eeprom_command(uint16_t command);
    void run_copy();
    void check_access(const char *what);
    void add_counter_block(unsigned base);

    Clause45Phy &phy_;
    std::vector<std::string> &log_;
    std::vector<uint8_t> eeprom_;
    std::vector<uint16_t> nimb_;
    std::vector<uint32_t> uploads_[2];
    std::map<uint32_t, uint32_t> sbus_;  // receiver << 8 | register
    std::vector<uint16_t> kr_requests_;
    uint32_t sbus_read_ = 0;
    uint64_t eeprom_done_at_ = 0;
    uint8_t eeprom_data_ = 0;
    unsigned resets_ = 0;
    int64_t eeprom_writes_ = 0;
    bool copy_pending_ = false;
    int64_t temperature_ = 40;
    bool alarm_ = false;        // the temperature alarm latched (trigger register bit 6)
    bool alarm_stuck_ = false;  // "alarm_stuck": a read does not clear it
    bool sbus_stuck_ = false, nimb_busy_ = false, eeprom_busy_ = false, crc_bad_ = false, reset_stuck_ = false;
    int64_t drop_write_ = 0;
};

}  // namespace sim
