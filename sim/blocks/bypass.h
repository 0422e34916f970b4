// The bypass controller of a 10 Gb bypass card: a small controller that joins the card's two ports to each other
// or cuts them off when the host fails. The host reaches it over three pins of the extended SDP register: a
// serial clock and a data line that the host drives, and the controller's answer line.
//
// Serial slave: a fall of the host's data line while the clock is high starts an exchange, a rise ends it. Each
// rising clock edge samples one command bit, most significant first; at the falling edge that follows the
// controller drives the matching bit of its answer. Commands (bits 31:30): 0 status and control (with bit 29 the
// new configuration word in bits 18:0, applied SET_NS after the exchange; the answer is the word in force,
// bits 3:2 reading 01b once no change is pending, 00b while one is), 1 compare (the answer echoes the 26-bit
// payload), 2 and 3 the 256-byte EEPROM: bit 29 with bit 16 clear names the address to read (ready after
// EEPROM_READ_NS), bit 29 with bit 16 writes the byte of bits 7:0 at the address of bits 15:8, bit 29 clear reads
// the named address. An EEPROM answer is the newest log index in bits 27:20, the address in bits 15:8 and its
// byte in bits 7:0; byte 1 holds the base address of the event log, a ring of 44 entries of 5 bytes. Every
// exchange is logged (`bypass 0x<command> answer 0x<answer>`), and every EEPROM write
// (`bypass eeprom write 0x<aa> 0x<dd>`); an exchange of other than 32 bits, a read of an address not named or not
// ready yet are `violation` lines.
//
// Fault switches (read by the card): "bypass_silent" (the controller never drives its answer line: every answer
// reads 0), "bypass_ignores_set" (a new configuration word is never applied; the answer shows it settled).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "device_model.h"

namespace sim {

class Clock;

class BypassController {
public:
    // The three pins and their direction bits in the extended SDP register.
    struct Pins {
        uint32_t clock, host_data, answer;
        uint32_t clock_dir, host_data_dir, answer_dir;
    };
    static constexpr Pins SECOND_GENERATION = {0x80, 0x1, 0x40, 0x8000, 0x100, 0x4000};
    static constexpr Pins THIRD_GENERATION = {0x4, 0x1, 0x2, 0x400, 0x100, 0x200};
    static constexpr uint64_t SET_NS = 150'000'000, EEPROM_READ_NS = 5'000'000;
    static constexpr unsigned LOG_ENTRIES = 44, LOG_ENTRY_BYTES = 5, EEPROM_BYTES = 256;

    static std::vector<FaultSwitch> fault_switches();

    BypassController(Clock &clock, Pins pins, std::vector<std::string> &log);
    // The function's "bypass" key and the fault switches.
    void gather(const FunctionConfig &function);

    // The register as the host reads it: the answer line at the controller's level.
    uint32_t read(uint32_t esdp) const;
    // A write of the register: the controller sees the pins change.
    void write(uint32_t before, uint32_t after);

    uint32_t word();  // the configuration word in force
    unsigned newest() const { return newest_; }
    const std::array<uint8_t, EEPROM_BYTES> &eeprom() const { return eeprom_; }
    uint64_t exchanges() const { return exchanges_; }

private:
    Clock &clock_;
    Pins pins_;
    std::vector<std::string> &log_;
    bool silent_ = false, ignores_set_ = false;

    uint32_t word_ = 0;
    bool pending_ = false;
    uint32_t pending_word_ = 0;
    uint64_t applies_at_ = 0;
    std::array<uint8_t, EEPROM_BYTES> eeprom_{};
    unsigned newest_ = 0;
    int selected_ = -1;  // the EEPROM address named for reading
    uint64_t ready_at_ = 0;

    // The exchange under way.
    bool receiving_ = false;
    unsigned bits_ = 0;
    uint32_t command_ = 0, answer_ = 0, status_ = 0;
    bool early_ = false;  // an EEPROM read whose byte was not ready
    bool level_ = false;  // the answer line
    uint64_t exchanges_ = 0;

    void settle();
    uint32_t answer_for(uint32_t command_so_far);
    void finish();
};

}  // namespace sim
