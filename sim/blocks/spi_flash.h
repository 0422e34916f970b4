// A serial (SPI) flash part: mode 0, most significant bit first, chip select active low. A part is data (a row
// of flash_chips(): its identification answers, size, sectors and erase opcodes, program method, power-up
// protection and busy times); the behaviour is one class for all of them.
//
// Commands: 0x9F JEDEC id (only parts that answer it), 0x90 and 0xAB (three address bytes, then the id, over
// and over), 0x15 (the id at once), 0x03 read and 0x0B fast read (one dummy byte) running on through the part,
// 0x05 status (WIP bit 0, WEL bit 1, block protection bits 2-4), 0x06 write enable, 0x04 write disable (also
// ends an SST word-program sequence), 0x50 enable status write (SST parts), 0x01 write status, the part's
// page program (0x02: up to 256 bytes stored at deselect, wrapping inside the 256-byte page of the address)
// or word program (SST, 0xAD: address and two bytes, then further pairs each with the opcode alone, until 0x04),
// its sector erases and chip erase. Programs only clear bits. Program, erase and status write need the write
// enable latch, which they clear; while the part is busy it obeys only 0x05. An address past the part's end
// reaches the address modulo its size, as on a real part; the log calls that a violation.
//
// Controllers in front of the part (a flash window, a FLSW sequencer) reach it through read(), program() and
// erase(), which apply the same protection, faults and busy times.
//
// DataFlash parts (manufacturer 0x1F, `FlashChip::dataflash_page`) have a command set of their own: 0x9F, 0xD7
// status (bit 7 ready, bits 5-2 the density 1101, bit 1 sectors protected, bit 0 pages of 512 bytes), 0x03 and 0x0B
// reads running on through the part, 0x82 program through the buffer (address and data to the buffer, wrapping
// in the page; at deselect the page is erased and the buffer written, no write enable needed), 0x81 page erase,
// 0x50 block erase (8 pages), C7 94 80 9A chip erase, and 3D 2A 80 A6 (A7) which sets pages of 512 (528) bytes
// from the next power-up on. With 528-byte pages an address is page << 10 | byte (byte < 528), with 512-byte
// pages the byte's offset; 0x06 and 0x04 are no DataFlash commands and do nothing.
//
// Fault switches (read by the card, the same meaning everywhere): "flash_write_protect" (the write-protect pin
// is held: the part comes up protected and status writes are ignored, so nothing is programmed or erased),
// "flash_stuck_busy" (after the first program or erase the part stays busy for ever), "flash_drop_program" N
// (the N-th program counting from 1, a page, an SST word or a controller's program, is accepted and stores
// nothing), "flash_stuck_byte" offset (programs never change the byte at that offset), "flash_dies_after" N (the
// part dies after its N-th program or erase, counting from 1, has run: from then on it stores nothing and answers
// nothing, every read and every serial output 0xFF).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image_file.h"
#include "device_model.h"
#include "block_hooks.h"

namespace sim {

class Clock;

// One kind of part.
struct FlashChip {
    std::string name;
    bool answers_jedec = true;
    uint8_t jedec[3] = {0xFF, 0xFF, 0xFF};  // manufacturer, memory type, capacity
    uint16_t id_90 = 0xFFFF, id_ab = 0xFFFF, id_15 = 0xFFFF;  // 0xFFFF: the line stays high
    uint32_t size = 0;
    uint32_t small_sector = 0, large_sector = 0;  // bytes; 0: no such erase
    uint8_t small_erase = 0, large_erase = 0;
    uint8_t chip_erase[2] = {0xC7, 0x60};  // 0: none
    bool sst = false;            // word program, status writes enabled by 0x50
    uint8_t program = 0x02;      // page program or word program opcode
    bool protected_at_power_up = false;
    uint64_t page_ns = 700'000, word_ns = 10'000, small_erase_ns = 40'000'000, large_erase_ns = 300'000'000,
             chip_erase_ns = 2'000'000'000, status_ns = 5'000'000;
    // A DataFlash part (the command set of its own, below): the page size it comes up with, 512 or 528 bytes
    // (`size` is then its pages times that); 0: not a DataFlash part.
    uint32_t dataflash_page = 0;
};

// The parts the machine file may name, in order; the first is the default.
const std::vector<FlashChip> &flash_chips();
const FlashChip *find_flash_chip(const std::string &name);
// serial_flash_part_names(), for the machine parser: declared in block_hooks.h.

// The fault switches of a card with a flash part, and how a card reads them from its functions.
std::vector<FaultSwitch> flash_fault_switches();

class SpiFlash {
public:
    struct Faults {
        bool write_protect = false;
        bool stuck_busy = false;
        int64_t drop_program = 0;
        int64_t stuck_byte = -1;
        int64_t dies_after = 0;
    };

    // `image` names the host file that holds the content (written through); empty: held in memory, erased.
    // An existing empty file is filled with the erased part; a file of another size than the part is refused
    // (std::runtime_error). `log` receives one line per command that changes something; it must outlive the part.
    SpiFlash(Clock &clock, const FlashChip &chip, const std::string &image, std::vector<std::string> &log);
    ~SpiFlash();
    SpiFlash(const SpiFlash &) = delete;
    SpiFlash &operator=(const SpiFlash &) = delete;

    // Faults gathered from a function's switches (a switch set on any function of the card counts).
    void gather(const FunctionConfig &function);

    const FlashChip &chip() const { return chip_; }
    uint32_t size() const { return chip_.size; }
    uint8_t status() const;
    bool busy() const;
    uint64_t status_reads() const { return status_reads_; }
    bool dead() const { return faults_.dies_after > 0 && changes_ >= faults_.dies_after; }

    // Pin levels (chip select active when `cs_selected`) and the data-out line.
    void pins(bool cs_selected, bool clock_high, bool data_in);
    bool data_out() const { return so_; }

    // A controller's access: what is stored at an address (modulo the size), a program of bytes from an
    // address (bits only cleared) and an erase of the sector of `sector_bytes` that holds an address. Each
    // returns false and changes nothing when the part is busy or protected. `timed`: the part is busy for its
    // program time afterwards.
    uint8_t read(uint32_t address) const;
    bool program(uint32_t address, const uint8_t *data, size_t count, bool timed, const char *who);
    bool erase(uint32_t address, uint32_t sector_bytes, uint64_t busy_ns, const char *who);
    // A controller that erases `count` sectors in a row, waiting for each: the part is busy for all of them.
    bool erase_sectors(uint32_t address, uint32_t sector_bytes, unsigned count, uint64_t busy_ns, const char *who);
    // How long the part stays busy from now; UINT64_MAX when it is stuck busy.
    uint64_t busy_for() const;
    // A controller's own serial commands (the software sequencing of a chipset flash controller): 0x06 sets the
    // write enable latch, 0x04 clears it, 0x50 enables a status write on SST parts; other opcodes do nothing.
    void controller_command(uint8_t opcode, const char *who);
    // A controller's status write (0x01): it needs the latch or, on SST parts, 0x50 before it, as over the pins,
    // and clears both; ignored (false, logged) without them or with the write-protect pin held.
    bool controller_write_status(uint8_t value, const char *who);
    // A controller's program or erase that the part obeys only with the write enable latch set: takes the latch,
    // false (and a violation logged) when it was not set.
    bool take_write_enable(const char *what);
    // The device firmware's own write of a region (a shadow RAM committed to its bank): the bytes replace what
    // was there, written through, whatever the part's protection; logged as `<who> write 0x<address> <count>`.
    void firmware_write(uint32_t address, const uint8_t *data, size_t count, const char *who);

private:
    enum class Phase { Idle, Opcode, Address, Dummy, Output, Data, Ignore };

    void select(bool on);
    void rising(bool si);
    void falling();
    void decode();
    void end_command();
    uint8_t next_output();
    void start_output();
    void store(uint32_t address, uint8_t value);
    void erase_range(uint32_t first, uint32_t count);
    void make_busy(uint64_t ns);
    bool writable(const char *what);
    uint32_t alias(uint32_t address, const char *what);

    Clock &clock_;
    FlashChip chip_;
    std::vector<std::string> &log_;
    std::vector<uint8_t> bytes_;
    ImageFile file_;  // after bytes_, which it fills
    Faults faults_;

    uint8_t status_bits_ = 0;  // WEL and the protection bits
    bool ewsr_ = false;
    bool aai_ = false;
    uint32_t aai_address_ = 0;
    uint64_t busy_until_ = 0;
    bool stuck_ = false;
    int64_t programs_ = 0;
    int64_t changes_ = 0;  // programs and erases run, for "flash_dies_after"
    bool changes(const char *what);
    uint64_t status_reads_ = 0;

    // DataFlash: the page size in use, the one set for the next power-up, the program buffer.
    uint32_t df_page_ = 0, df_next_page_ = 0;
    std::vector<uint8_t> df_buffer_;
    bool dataflash() const { return chip_.dataflash_page != 0; }
    uint32_t df_physical(uint32_t address, const char *what);
    uint8_t df_status() const;
    void df_decode();
    void df_end_command();

    Phase phase_ = Phase::Idle;
    bool selected_ = false, sck_ = false, so_ = true;
    uint8_t opcode_ = 0;
    uint32_t shift_ = 0;
    unsigned bits_ = 0, address_bytes_ = 0;
    uint32_t address_ = 0;
    std::vector<uint8_t> data_;
    uint8_t out_ = 0xFF;
    int out_bit_ = 7;
    bool hold_first_ = false;
    unsigned out_count_ = 0;
};

// The bit-banged flash pins of a card's functions (their FLA register): bits 0-2 clock, chip select (active low)
// and data in, bit 3 the part's data out, bit 4 the request, bit 5 the grant. The functions share the part: the
// first to request the pins holds them (grant) until it drops the request; the others' pins reach nothing.
class FlashPins {
public:
    static constexpr uint32_t SCK = 0x1, CS = 0x2, SI = 0x4, SO = 0x8, REQ = 0x10, GNT = 0x20, PINS = SCK | CS | SI;

    // The register as `function` reads it: its grant and the data out while it holds the pins.
    uint32_t read(const SpiFlash &flash, int function, uint32_t value) const;
    // A write of the register by `function`.
    void write(SpiFlash &flash, int function, uint32_t before, uint32_t after);
    int owner() const { return owner_; }

private:
    int owner_ = -1;
};

// Reads the machine file's "flash" key of a function into a part: its chip (default the first of flash_chips())
// and image. The card shares one part between its functions.
std::unique_ptr<SpiFlash> make_function_flash(Clock &clock, const FunctionConfig &function,
                                              std::vector<std::string> &log);

// What a log shows the driver doing wrong with the part: every "violation" line.
std::vector<std::string> flash_log_problems(const std::vector<std::string> &log);

std::string flash_hex(uint32_t value, int digits);

}  // namespace sim
