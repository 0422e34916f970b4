// A serial (SPI) EEPROM as the NVM of a simulated card: mode 0, most significant bit first, chip select
// active low, one command from select to deselect. RDSR 0x05, WREN 0x06, WRDI 0x04, READ 0x03 and WRITE
// 0x02 with the byte address (8 bits with address bit 8 in opcode bit 3 on parts of up to 256 words, else
// 16 bits); reads run on through the part and addresses wrap modulo its size; a write stores its bytes at
// deselect, wrapping inside its page, only while the write-enable latch is set, then clears the latch and
// keeps the part busy for 5 virtual ms, during which every command but RDSR is ignored.
//
// Device models put it behind their EEPROM control register: they pass pin levels in while their function
// holds the pins and take the data-out level back. The fault switches "write_protect", "drop_write" and
// "busy_polls" act here, so every model that uses it gives them the same meaning (sim/README.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_model.h"

namespace sim {

class Clock;
class Nvm;

class SpiEeprom {
public:
    struct Faults {
        bool write_protect = false;  // WREN is ignored, so no write reaches the NVM
        int64_t drop_write = 0;      // the N-th WRITE command received (counting from 1) is dropped; 0: none
        int64_t busy_polls = 0;      // the first N RDSR commands report busy
    };

    // `log` receives one line per event (see sim/README.md); it must outlive the part.
    SpiEeprom(Clock &clock, std::shared_ptr<Nvm> nvm, std::vector<std::string> &log);

    Faults faults;
    // A word as reads give it out; the card may change it (a model's bad-word fault). Null: the stored word.
    std::function<uint16_t(size_t word, uint16_t stored)> read_filter;

    size_t words() const { return words_; }
    unsigned address_bits() const { return address_bits_; }
    uint32_t page_bytes() const { return page_; }
    bool busy() const;
    uint64_t busy_until() const { return busy_until_; }
    uint16_t word(size_t index) const;

    // A function takes the pins at these levels (chip select active when `cs_selected`).
    void take(bool cs_selected, bool clock_high);
    // The pins are given up: any command in progress ends as at deselect.
    void give_up() { select(false); }
    // Pin levels while the pins are held.
    void pins(bool cs_selected, bool clock_high, bool data_in);
    // The part's data-out level.
    bool data_out() const { return do_bit_; }

private:
    enum class Phase { Idle, Opcode, Address, Read, Status, Write, Ignore };

    uint8_t byte(uint32_t address) const;
    void store_byte(uint32_t address, uint8_t value);
    uint8_t status() const;
    void select(bool on);
    void start_output(uint8_t value);
    void rising(bool di);
    void falling();
    void decode(uint8_t code);
    void end_frame();

    Clock &clock_;
    std::shared_ptr<Nvm> nvm_;
    std::vector<std::string> &log_;
    size_t words_ = 0;
    uint32_t bytes_ = 0;
    unsigned address_bits_ = 16;
    uint32_t page_ = 32;

    Phase phase_ = Phase::Idle;
    bool selected_ = false, sk_ = false, do_bit_ = true;
    uint32_t shift_ = 0;
    unsigned bits_ = 0;
    uint8_t opcode_ = 0;
    uint32_t address_ = 0;
    uint8_t out_ = 0;
    int out_bit_ = 7;
    bool skip_fall_ = false;
    bool wel_ = false, wren_since_write_ = false;
    uint64_t busy_until_ = 0;
    uint64_t write_commands_ = 0, rdsr_commands_ = 0;
    std::vector<uint8_t> page_data_;
};

std::string spi_hex(uint32_t value, int digits = 4);

// What every card with an SPI EEPROM takes from the machine file: a function's fault switches, the switches
// both cards understand, and the rule for the card's NVM image (a power of two of 64 to 32768 words).
bool fault_bool(const FunctionConfig &function, const char *name);
int64_t fault_int(const FunctionConfig &function, const char *name, int64_t otherwise);
std::vector<FaultSwitch> nvm_card_fault_switches(int64_t last_word);
void require_card_nvm(const FunctionConfig &function, const std::shared_ptr<Nvm> &nvm, const char *model);

// The NVM faults of a card, gathered from every function that shares it.
struct NvmCardFaults {
    bool firmware_holds_nvm = false, no_grant = false, semaphore_stuck = false, eerd_never_done = false;
    int64_t bad_word = -1;

    void gather(const FunctionConfig &function, SpiEeprom &eeprom);
};

// The EEPROM access register both cards have: pins SK 0x1, CS 0x2, DI 0x4, DO 0x8, request 0x40, grant 0x80.
// The grant belongs to one function of the card at a time (`Owner`, -1 for none).
struct EepromAccess {
    static constexpr uint32_t SK = 0x1, CS = 0x2, DI = 0x4, DO = 0x8, PINS = SK | CS | DI, REQ = 0x40, GNT = 0x80;

    // The register as function `Me` reads it: the grant and the EEPROM's data-out while it holds the grant.
    static uint32_t read(uint32_t value, int Me, int Owner, const SpiEeprom &eeprom);
    // A write by `Me`: a request takes a free grant unless `GrantRefused`, a cleared request gives it back, and
    // pin changes drive the EEPROM while granted. Pin changes without the grant are undone, logged and reported
    // in *PinsRefused; pins moved without the SW_FW_SYNC bit (`SyncHeld`) are logged. Returns the value to keep.
    static uint32_t write(uint32_t before, uint32_t after, int Me, int &Owner, bool GrantRefused, bool SyncHeld,
                          SpiEeprom &eeprom, std::vector<std::string> &log, bool *PinsRefused);
};

// The EEPROM read register both cards have: a write with the start bit (bit 0) asks for the word in bits 15:2;
// the done bit (bit 1) and the data (bits 31:16) appear 2 virtual microseconds after any write cycle has ended.
class EerdRegister {
public:
    static constexpr uint32_t START = 0x1, DONE = 0x2;
    static constexpr uint64_t READ_NS = 2'000;

    void write(uint32_t after, uint64_t now_ns, const SpiEeprom &eeprom, std::vector<std::string> &log);
    // `never_done` and a read of `bad_word` keep the done bit clear.
    uint32_t read(uint32_t value, uint64_t now_ns, const SpiEeprom &eeprom, bool never_done, int64_t bad_word);
    // A reset: no read pending, the register reading `value`.
    void reset(uint32_t value) {
        pending_ = false;
        value_ = value;
    }

private:
    uint32_t word_ = 0;
    bool pending_ = false;
    uint64_t ready_ = 0;
    uint32_t value_ = 0;
};

}  // namespace sim
