/*
 * Models a PHY's vendor registers on top of a Clause45Phy: the constructor registers them there
 * with hooks, and a bus access to one of them ends in a method of this class. Commands read their
 * operands back from the register store with peek() and leave results there with poke(), so a
 * driver has to write address and data before the command register. The SBus, the NIMB RAM and the
 * EEPROM each have such a command register, and a copy between RAM and EEPROM is armed by one
 * register and started by another. Misuse is logged as a violation and does not stop the access.
 */
#include "ejk_phy.h"

#include <cstdio>

#include "clock.h"
#include "device_model.h"
#include "spi_eeprom.h"

namespace sim {

namespace {
constexpr unsigned PMA = Clause45Phy::PMA, PCS = Clause45Phy::PCS, PHY_XS = Clause45Phy::PHY_XS;
constexpr unsigned PROCESSOR = 0xF404, EEPROM_STATUS = 0xF428;
constexpr unsigned SBUS_COMMAND = 0xF441, SBUS_ADDRESS = 0xF442, SBUS_EXECUTE = 0xF443, SBUS_WRITE_LOW = 0xF444,
                   SBUS_WRITE_HIGH = 0xF445, SBUS_READ_LOW = 0xF448, SBUS_READ_HIGH = 0xF449;
constexpr unsigned NIMB_ADDRESS = 0xF840, NIMB_WRITE = 0xF841, NIMB_READ = 0xF842, NIMB_COMMAND = 0xF843,
                   NIMB_INCREMENT = 0xF844, NIMB_CHECKSUM = 0xF847;
constexpr unsigned EEPROM_COMMAND = 0xF848, EEPROM_ADDRESS = 0xF849, EEPROM_OPERATION = 0xF84A,
                   EEPROM_DATA = 0xF84B, COPY_STATUS = 0xF851, COPY_FIRST = 0xF860, COPY_LAST = 0xF866;
constexpr unsigned SENSOR_ENABLE = 0xF006, SENSOR_TRIGGER = 0xF705, SENSOR_CONFIG = 0xF706, SENSOR_VALUE = 0xF707;
constexpr unsigned CONTROLLER = 253, BROADCAST = 255;
constexpr uint16_t ALARM = 0x0040, PHY_ID_HIGH = 0x002B;
constexpr unsigned PCS_LOOPBACK_REGS[] = {0x1000, 0x2000, 0x2200, 0x2400, 0x2600, 0x3000, 0x3200, 0x3400, 0x3600};
constexpr unsigned FAULT_REGS[] = {0x8001, 0x8003, 0x8005, 0x9001, 0x9002, 0x9003, 0xA000, 0xA001, 0xA002,
                                   0xA200, 0xA201, 0xA202, 0xA400, 0xA401, 0xA402, 0xA600, 0xA601, 0xA602};
constexpr unsigned MISSED_REGS[] = {0xF644, 0xF645, 0xF646, 0xF684, 0xF685, 0xF603, 0xF604, 0xF605, 0xF607,
                                    0xF60A, 0xF60B};
}  // namespace

std::vector<FaultSwitch> ejk_phy_fault_switches() {
    using Kind = FaultSwitch::Kind;
    // The temperature range -75 to 180 becomes 0 to 255 once 75 is added, which just fits the byte
    // the sensor register has for it.
    return {{"sbus_stuck", Kind::Bool},          {"nimb_busy", Kind::Bool},
            {"phy_eeprom_busy", Kind::Bool},     {"ucode_crc_bad", Kind::Bool},
            {"counter_reset_stuck", Kind::Bool}, {"phy_temperature", Kind::Int, -75, 180},
            {"alarm_stuck", Kind::Bool}};
}

// The hooks capture this, so the object has to stay at its address and outlive every register
// access made through phy. The log is held by reference as well.
EjkPhy::EjkPhy(Clause45Phy &phy, std::vector<std::string> &log)
    : phy_(phy), log_(log), eeprom_(EEPROM_BYTES, 0xFF), nimb_(NIMB_WORDS, 0) {
    Clause45Phy &p = phy_;
    p.add(MMD, 0, {.reset = NIMB_VERSION, .writable = 0});
    // The retimer's identifier (PMA register 2).
    p.add(PMA, 2, {.reset = PHY_ID_HIGH, .writable = 0});
    p.add(MMD, PROCESSOR, {.writable = 0xE000 | 0x1000, .on_write = [this](uint16_t, uint16_t after) {
                               if ((after & 0xE000) == 0xE000) {
                                   ++resets_;
                                   log_.push_back("ejk reset 0xe000");
                               }
                               // Writing 0 here starts a copy armed through COPY_FIRST to
                               // COPY_LAST. run_copy() disarms it, so another 0 does not repeat
                               // the copy.
                               if (after == 0 && copy_pending_) run_copy();
                           }});
    p.add(MMD, 0xF418, {});
    p.add(MMD, EEPROM_STATUS, {.reset = 0x0002, .writable = 0});
    p.add(MMD, 0xF856, {});
    // SBus.
    for (unsigned reg : {SBUS_COMMAND, SBUS_ADDRESS, SBUS_WRITE_LOW, SBUS_WRITE_HIGH}) p.add(MMD, reg, {});
    // The command runs inside the write hook, so the busy bit already reads 0 on the next access
    // unless the fault holds it at 1. Under that fault nothing is executed.
    p.add(MMD, SBUS_EXECUTE, {.writable = 0x0003, .on_read = [this](uint16_t) { return static_cast<uint16_t>(sbus_stuck_ ? 1 : 0); },
                              .on_write = [this](uint16_t before, uint16_t after) {
                                  if (sbus_stuck_ && before != 0) log_.push_back("violation SBus execute while busy");
                                  if ((after & 1) != 0 && !sbus_stuck_) sbus_execute();
                              }});
    p.add(MMD, SBUS_READ_LOW, {.writable = 0, .on_read = [this](uint16_t) { return uint16_t(sbus_read_); }});
    p.add(MMD, SBUS_READ_HIGH, {.writable = 0, .on_read = [this](uint16_t) { return uint16_t(sbus_read_ >> 16); }});
    // NIMB RAM.
    p.add(MMD, NIMB_ADDRESS, {});
    p.add(MMD, NIMB_WRITE, {});
    p.add(MMD, NIMB_READ, {.writable = 0});
    p.add(MMD, NIMB_INCREMENT, {.writable = 0x0003});
    p.add(MMD, NIMB_COMMAND, {.writable = 0x0003,
                              .on_read = [this](uint16_t value) { return uint16_t(nimb_busy_ ? value | 2 : value & ~2u); },
                              .on_write = [this](uint16_t, uint16_t after) { nimb_command(after); }});
    // The sum over the whole RAM, modulo 0x10000, is worked out afresh on each read, so it follows
    // NIMB writes and copies without any bookkeeping.
    p.add(MMD, NIMB_CHECKSUM, {.writable = 0, .on_read = [this](uint16_t) {
                                   uint16_t sum = 0;
                                   for (uint16_t word : nimb_) sum = static_cast<uint16_t>(sum + word);
                                   return sum;
                               }});
    // EEPROM.
    p.add(MMD, EEPROM_ADDRESS, {});
    p.add(MMD, EEPROM_DATA, {.writable = 0x00FF});
    p.add(MMD, EEPROM_COMMAND, {.on_write = [this](uint16_t, uint16_t after) { eeprom_command(after); }});
    // Bit 9 means busy and bit 8 done, with the data in the low byte: a byte 0x5A reads as 0x25A
    // until the deadline and as 0x15A from then on.
    p.add(MMD, EEPROM_OPERATION, {.writable = 0, .on_read = [this](uint16_t) {
                                      const bool busy = eeprom_busy_ || phy_.clock().now_ns() < eeprom_done_at_;
                                      return static_cast<uint16_t>((busy ? 0x200 : 0x100) | eeprom_data_);
                                  }});
    p.add(MMD, COPY_STATUS, {.writable = 0});
    for (unsigned reg = COPY_FIRST; reg <= COPY_LAST; ++reg)
        p.add(MMD, reg, {.on_write = [this](uint16_t, uint16_t) {
                  // Writing any one of the copy parameters arms the copy and withdraws the last
                  // completion, so a driver polling the status cannot mistake the old result for
                  // the new one.
                  copy_pending_ = true;
                  phy_.poke(MMD, COPY_STATUS, 0);
              }});
    // Temperature.
    p.add(MMD, SENSOR_ENABLE, {});
    p.add(MMD, SENSOR_CONFIG, {});
    // The threshold (high byte, degrees + 75) written below the temperature latches the alarm, bit 6 of the
    // trigger register, which a read clears (not under "alarm_stuck").
    p.add(MMD, SENSOR_VALUE, {.reset = 0xB400, .on_write = [this](uint16_t, uint16_t after) {
                                  // A threshold byte of 0x64 means 100 - 75 = 25 degrees: a
                                  // temperature_ of 30 latches the alarm, one of 25 does not.
                                  if (static_cast<int64_t>(after >> 8) - 75 < temperature_) alarm_ = true;
                              }});
    p.add(MMD, SENSOR_TRIGGER, {.on_read = [this](uint16_t value) {
                                    // The value is built before the latch is dropped, so the read
                                    // that clears the alarm still reports it.
                                    const auto seen = static_cast<uint16_t>(alarm_ ? value | ALARM : value & ~ALARM);
                                    if (!alarm_stuck_) alarm_ = false;
                                    return seen;
                                },
                                .on_write = [this](uint16_t before, uint16_t after) {
                                    const bool measuring = (phy_.peek(MMD, SENSOR_CONFIG) >> 14) == 2 &&
                                                           (phy_.peek(MMD, SENSOR_ENABLE) & 0x8000) != 0;
                                    // Only a 0 to 1 change of bit 5 measures, so the bit has to be
                                    // written back to 0 before the next measurement.
                                    if ((after & 0x20) != 0 && (before & 0x20) == 0 && measuring) {
                                        const uint16_t value = phy_.peek(MMD, SENSOR_VALUE);
                                        // Only the low byte takes the temperature, 45 degrees
                                        // giving 120 or 0x78; the high byte keeps the threshold.
                                        phy_.poke(MMD, SENSOR_VALUE,
                                                  static_cast<uint16_t>((value & 0xFF00) | ((temperature_ + 75) & 0xFF)));
                                    }
                                }});
    for (unsigned reg : MISSED_REGS) p.add(MMD, reg, {});
    // FEC per line and side.
    for (unsigned line = 0; line <= 4; ++line)
        for (unsigned host : {0u, 0x1000u}) {
            const unsigned block = (line << 13) + host;
            p.add(PMA, block + 0xAA, {.reset = 0x0003, .writable = 0});
            p.add(PMA, block + 0xAB, {.writable = 0x0003});
            p.add(PMA, block + 0xC8, {.writable = 0x0007});
            p.add(PMA, 0xC100 + 0x200 * line + host, {.reset = 0x0001, .writable = 0x0001});
        }
    // Loopbacks (MMD 1 register 0 and MMD 3 register 0 are the base PHY's, with their loopback bits).
    for (unsigned reg : {0x2000u, 0x4000u, 0x6000u}) p.add(PMA, reg, {.writable = 0x0001});
    for (unsigned reg : PCS_LOOPBACK_REGS) p.add(PCS, reg, {.writable = 0x4000});
    p.add(PCS, 0xF010, {});
    // The auto-negotiation advertisements: IEEE (MMD 7 0x11, bits 15:5) and consortium (0x8014, bits 0x330).
    p.add(Clause45Phy::AN, 0x11, {.writable = 0xFFE0});
    p.add(Clause45Phy::AN, 0x8014, {.writable = 0x0330});
    p.add(PMA, 0x0008, {.writable = 0});
    for (unsigned reg : FAULT_REGS) p.add(PCS, reg, {.writable = 0});
    // Counters.
    add_counter_block(0x8100);
    add_counter_block(0x9010);
    for (unsigned lane = 0; lane < 4; ++lane) {
        add_counter_block(0xA010 + 0x200 * lane);
        add_counter_block(0xB010 + 0x200 * lane);
    }
}

// Adds one counter block to both MMDs: a control register at base and nine read-only registers
// from base + 17, which make three counters of three 16-bit words. For base 0x8100 these are
// 0x8111 to 0x8119.
void EjkPhy::add_counter_block(unsigned base) {
    for (unsigned mmd : {PCS, PHY_XS}) {
        phy_.add(mmd, base, {.writable = 0x0043, .on_write = [this, mmd, base](uint16_t, uint16_t after) {
                     if ((after & 0x40) == 0 || mmd != PCS) return;
                     // A reset written to the PCS side clears the counters of both MMDs; the same
                     // bit on the PHY_XS side clears nothing.
                     for (unsigned both : {PCS, PHY_XS})
                         for (unsigned reg = base + 17; reg < base + 26; ++reg) phy_.poke(both, reg, 0);
                     // The bit going back to 0 tells the driver that the reset is done. With the
                     // fault it stays set although the counters are cleared.
                     if (!reset_stuck_) phy_.poke(mmd, base, static_cast<uint16_t>(after & ~0x40u));
                 }});
        for (unsigned reg = base + 17; reg < base + 26; ++reg) phy_.add(mmd, reg, {.writable = 0});
    }
}

void EjkPhy::gather(const FunctionConfig &function) {
    // The flags are OR-ed, so a fault switched on by one call stays on when gather() runs again
    // for another function.
    sbus_stuck_ |= fault_bool(function, "sbus_stuck");
    nimb_busy_ |= fault_bool(function, "nimb_busy");
    eeprom_busy_ |= fault_bool(function, "phy_eeprom_busy");
    crc_bad_ |= fault_bool(function, "ucode_crc_bad");
    reset_stuck_ |= fault_bool(function, "counter_reset_stuck");
    drop_write_ = fault_int(function, "phy_eeprom_drop_write", drop_write_);
    temperature_ = fault_int(function, "phy_temperature", temperature_);
    alarm_stuck_ |= fault_bool(function, "alarm_stuck");
}

uint32_t EjkPhy::sbus_register(unsigned receiver, unsigned reg) const {
    const auto found = sbus_.find((receiver & 0xFF) << 8 | (reg & 0xFF));
    return found == sbus_.end() ? 0 : found->second;
}

// Shares its counter with the register reset. Registers, RAM and EEPROM keep their contents.
void EjkPhy::pin_reset() {
    ++resets_;
    log_.push_back("ejk reset pin");
}

void EjkPhy::check_access(const char *what) {
    // Without an access_allowed callback nothing is checked.
    if (access_allowed && !access_allowed())
        log_.push_back(std::string("violation PHY EEPROM or NIMB access without PHY debug mode (") + what + ")");
}

void EjkPhy::sbus_execute() {
    const uint16_t address = phy_.peek(MMD, SBUS_ADDRESS);
    const unsigned receiver = address >> 8, reg = address & 0xFF;
    // Command 0x22 reads; any other value is taken as a write. Address 0xFD14 splits into receiver
    // 0xFD and register 0x14.
    if (phy_.peek(MMD, SBUS_COMMAND) == 0x22) {
        sbus_read_ = sbus_register(receiver, reg);
        return;
    }
    sbus_write(receiver, reg, static_cast<uint32_t>(phy_.peek(MMD, SBUS_WRITE_HIGH)) << 16 |
                                  phy_.peek(MMD, SBUS_WRITE_LOW));
}

void EjkPhy::sbus_write(unsigned receiver, unsigned reg, uint32_t value) {
    // With the controller's register 1 at 0x240, words for register 0x14 are collected in order as
    // an upload and not stored as a register value. The mode lasts until register 1 is written
    // with something else.
    if (receiver == 0xFD && reg == 0x14 && sbus_register(CONTROLLER, 1) == 0x240) {
        uploads_[SBUS].push_back(value);
        return;
    }
    // The serdes upload works the same way, but is switched by register 0 of the broadcast
    // address.
    if (receiver == BROADCAST && reg == 0x0A && sbus_register(BROADCAST, 0) == 0x40000000) {
        uploads_[SERDES].push_back(value);
        return;
    }
    sbus_[receiver << 8 | reg] = value;
    // Register 2 of the controller takes a request number in its low half and leaves the answer in
    // the high half of register 8. An unknown request answers 0.
    if (receiver == CONTROLLER && reg == 2) {
        uint16_t answer = 0;
        switch (value & 0xFFFF) {
        case 0: answer = SBUS_VERSION; break;
        case 1: answer = SBUS_BUILD; break;
        case 2: answer = crc_bad_ ? 0 : 1; break;
        default: break;
        }
        sbus_[CONTROLLER << 8 | 8] = static_cast<uint32_t>(answer) << 16;
    } else if (receiver >= 1 && receiver <= 4 && reg == 3) {
        uint16_t answer = 0;
        switch (value >> 16) {
        case 0: answer = SERDES_VERSION; break;
        case 0x3F: answer = SERDES_BUILD; break;
        case 0x3C: answer = crc_bad_ ? 0x5A : 0; break;
        case 0x3D:
            kr_requests_.push_back(static_cast<uint16_t>(value));
            // The high byte is the running number of the request, so the first answers 0x013D and
            // the second 0x023D; it wraps to 0 at the 256th.
            answer = static_cast<uint16_t>(kr_requests_.size() << 8 | 0x3D);
            break;
        default: break;
        }
        sbus_[receiver << 8 | 4] = answer;
    }
}

void EjkPhy::nimb_command(uint16_t command) {
    check_access("NIMB");
    // The mask wraps the address into the RAM, which works only while NIMB_WORDS is a power of
    // two.
    const uint16_t address = phy_.peek(MMD, NIMB_ADDRESS) & (NIMB_WORDS - 1);
    const uint16_t increment = phy_.peek(MMD, NIMB_INCREMENT);
    if ((command & 3) == 2) {
        nimb_[address] = phy_.peek(MMD, NIMB_WRITE);
        // Bit 1 of the increment register steps the address after writes and bit 0 after reads.
        // The last word is followed by word 0.
        if (increment & 2) phy_.poke(MMD, NIMB_ADDRESS, static_cast<uint16_t>((address + 1) & (NIMB_WORDS - 1)));
    } else if ((command & 3) == 1) {
        phy_.poke(MMD, NIMB_READ, nimb_[address]);
        phy_.poke(MMD, NIMB_WRITE, nimb_[address]);
        if (increment & 1) phy_.poke(MMD, NIMB_ADDRESS, static_cast<uint16_t>((address + 1) & (NIMB_WORDS - 1)));
    }
}

void EjkPhy::eeprom_command(uint16_t command) {
    check_access("EEPROM");
    if (nvm_locked && !nvm_locked()) log_.push_back("violation PHY EEPROM access without the NVM lock");
    const uint16_t address = phy_.peek(MMD, EEPROM_ADDRESS);
    if (command == 0xA900) {
        eeprom_data_ = eeprom_[address];
        eeprom_done_at_ = phy_.clock().now_ns() + READ_NS;
    } else if (command == 0xA800) {
        // A dropped write keeps the old byte but still takes WRITE_NS, and the data read back on
        // the next line shows the old byte.
        if (++eeprom_writes_ != drop_write_) eeprom_[address] = static_cast<uint8_t>(phy_.peek(MMD, EEPROM_DATA));
        eeprom_data_ = eeprom_[address];
        eeprom_done_at_ = phy_.clock().now_ns() + WRITE_NS;
    }
}

// The direction comes from RAM word 0. In both directions destination indexes the EEPROM and
// source the RAM, counted in 16-bit words.
void EjkPhy::run_copy() {
    copy_pending_ = false;
    // Two registers hold one byte each, high byte first: 0x12 and 0x34 give 0x1234. Bit 0 of
    // 0xF866 adds a 17th bit to the EEPROM address.
    auto pair = [this](unsigned reg) { return (phy_.peek(MMD, reg) & 0xFF) << 8 | (phy_.peek(MMD, reg + 1) & 0xFF); };
    const unsigned size = pair(0xF860), destination = pair(0xF862) | (phy_.peek(MMD, 0xF866) & 1) << 16,
                   source = pair(0xF864);
    for (unsigned i = 0; i < size; ++i) {
        const size_t word = (destination + i) * 2, ram = (source + i) & (NIMB_WORDS - 1);
        // Both bytes of the word have to fit, so the copy stops at the end of the EEPROM, while
        // the RAM index wraps.
        if (word + 1 >= eeprom_.size()) break;
        if (nimb_[0] == COPY_TO_RAM) {
            // EEPROM words are stored low byte first: CD AB is the word 0xABCD.
            nimb_[ram] = static_cast<uint16_t>(eeprom_[word] | eeprom_[word + 1] << 8);
        } else if (nimb_[0] == COPY_TO_EEPROM) {
            eeprom_[word] = static_cast<uint8_t>(nimb_[ram]);
            eeprom_[word + 1] = static_cast<uint8_t>(nimb_[ram] >> 8);
        }
    }
    // A word 0 that names neither direction leaves the status at 0. A copy cut short or of size 0
    // still completes.
    if (nimb_[0] == COPY_TO_RAM || nimb_[0] == COPY_TO_EEPROM) phy_.poke(MMD, COPY_STATUS, 1);
    char line[80];
    std::snprintf(line, sizeof line, "ejk copy %u words %04x -> %04x", size, source, destination);
    log_.push_back(line);
}

void EjkPhy::count(bool transmit, unsigned base, uint64_t frames, uint64_t bytes) {
    const unsigned mmd = transmit ? PHY_XS : PCS;
    // Bit 0 of the block's control register enables counting, separately for each MMD.
    if ((phy_.peek(mmd, base) & 1) == 0) return;
    auto add = [&](unsigned reg, uint64_t amount) {
        // The sum is written back as three words, low word first, so a counter wraps at 48 bits:
        // 0x100020003 is stored as 0x0003, 0x0002, 0x0001.
        const uint64_t value = counter(mmd, reg) + amount;
        for (unsigned w = 0; w < 3; ++w) phy_.poke(mmd, reg + w, static_cast<uint16_t>(value >> (16 * w)));
    };
    add(base + 17, frames);
    add(base + 20, bytes);
}

uint64_t EjkPhy::counter(unsigned mmd, unsigned reg) const {
    return phy_.peek(mmd, reg) | static_cast<uint64_t>(phy_.peek(mmd, reg + 1)) << 16 |
           static_cast<uint64_t>(phy_.peek(mmd, reg + 2)) << 32;
}

}  // namespace sim
