// A Microwire serial EEPROM of 16-bit words as the NVM of a simulated card: 64 words (6 address bits) or 256
// words (8 address bits), chip select active high, data latched on the rising clock edge, most significant bit
// first. A command is a start bit 1, a two-bit opcode and the address: READ 10 (after the last address bit DO
// drives the dummy zero, then each rising edge gives the next data bit, running on through the part), WRITE 01
// (16 data bits follow), ERASE 11, and the 00 group told by the two top address bits: EWEN 11, EWDS 00, ERAL
// 10, WRAL 01 (these two are logged and ignored). WRITE and ERASE need the erase/write enable latch (EWEN) and
// start their write cycle when chip select drops; during the cycle every command is ignored and, while chip
// select is high, DO reads 0 (busy); after it DO reads 1 (ready). DO reads 1 whenever nothing drives it.
//
// Device models put it behind their EEPROM control register and pass the pin levels in. The fault switches
// "write_protect", "drop_write", "eeprom_absent" and "microwire_never_ready" act here, so every model that uses
// it gives them the same meaning (sim/README.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device_model.h"

namespace sim {

class Clock;
class Nvm;

class MicrowireEeprom {
public:
    static constexpr uint64_t WRITE_CYCLE_NS = 2'000'000;

    struct Faults {
        bool write_protect = false;  // EWEN is ignored, so no write reaches the NVM
        int64_t drop_write = 0;      // the N-th WRITE command received (counting from 1) is dropped; 0: none
        bool absent = false;         // no part answers: DO stays high
        bool never_ready = false;    // a write cycle never ends: DO stays low
    };

    // The part is as large as the NVM image (64 or 256 words; the card checks). `log` receives one line per
    // event (sim/README.md) and must outlive the part.
    MicrowireEeprom(Clock &clock, std::shared_ptr<Nvm> nvm, std::vector<std::string> &log);

    Faults faults;
    // Reads the switches above from a function's "faults".
    void gather(const FunctionConfig &function);

    size_t words() const { return words_; }
    unsigned address_bits() const { return address_bits_; }
    bool busy() const;
    uint16_t word(size_t index) const;

    // Pin levels: chip select (active high), clock, data in.
    void pins(bool cs, bool sk, bool di);
    // The part's data-out level.
    bool data_out() const;

private:
    enum class Phase { Idle, Opcode, Address, Read, Data, Ignore };

    void rising(bool di);
    void command_complete();
    void deselect();

    Clock &clock_;
    std::shared_ptr<Nvm> nvm_;
    std::vector<std::string> &log_;
    size_t words_ = 0;
    unsigned address_bits_ = 8;

    Phase phase_ = Phase::Idle;
    bool cs_ = false, sk_ = false;
    bool do_ = true;  // driven level during a read
    unsigned opcode_ = 0, bits_ = 0;
    uint32_t address_ = 0, data_ = 0;
    int out_bit_ = 15;
    bool enabled_ = false;       // erase/write enable latch
    bool ewen_received_ = false;  // an EWEN arrived since the last EWDS (whether or not it took)
    bool pending_write_ = false;  // a WRITE or ERASE waits for chip select to drop
    bool pending_erase_ = false;
    uint64_t busy_until_ = 0;
    int64_t writes_ = 0;
};

// Fault switches of the block, for the cards' definitions.
std::vector<FaultSwitch> microwire_fault_switches();

}  // namespace sim
