// Two-wire (I2C) bus blocks a card is assembled from.
//
// - `I2cDevice`: a device on the bus (7-bit address), driven byte by byte: a start addressed to it, bytes
//   written (each acknowledged or not), bytes read, a stop.
// - `I2cMemory`: 256 bytes behind an 8-bit address pointer, the common device: a write's first byte sets the
//   pointer, further bytes store and advance it; reads return and advance it (wrapping at 256). The pages of
//   an SFP module (A0 at 0x50, A2 at 0x51), a sensor's registers.
// - `SfpModule`: an SFP module's two pages, from a named kind, a host file of bytes, or bytes in the machine
//   file (the function key "module", sim/README.md).
// - `I2cBus`: the devices by address, and whole transactions for command engines (a MAC's I2C command
//   register): write a register, read registers, each failing where nothing acknowledges.
// - `I2cPins`: the same bus driven pin by pin by a bit-banging master, open drain: the master releases or
//   pulls the clock and data lines low; a device pulls data low to acknowledge and to send 0 bits, and may
//   hold the clock low after a byte (clock stretching) for its `stretch_ns`.
//
// Fault switches (on the bus, so every engine in front of it sees them): `no_ack` (no device answers its
// address), `nack_after` (a device stops acknowledging written bytes after N of them). The access log records
// each transaction ("i2c 0x50 w 60", "i2c 0x50 r 60 -> 03"); `I2cPins` adds what a bit-banging master does
// wrong to `problems()` (data moved while the clock is high other than a start or stop, a stop or start in
// the middle of a byte).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "block_hooks.h"

namespace sim {

class Clock;

class I2cDevice {
public:
    virtual ~I2cDevice() = default;
    // A start or repeated start addressed to this device, `read` its R/W bit. Returns the acknowledge.
    virtual bool begin(bool read) {
        (void)read;
        return true;
    }
    // A byte the master writes; returns the acknowledge.
    virtual bool write(uint8_t byte) = 0;
    // A byte the master reads.
    virtual uint8_t read() = 0;
    // The stop (or a start addressed elsewhere) that ends the device's part of the transaction.
    virtual void end() {}
    // Virtual time the device holds the clock low after each byte.
    virtual uint64_t stretch_ns() const { return 0; }
};

class I2cMemory : public I2cDevice {
public:
    I2cMemory() { bytes_.fill(0); }
    explicit I2cMemory(const std::array<uint8_t, 256> &bytes) : bytes_(bytes) {}

    bool begin(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read() override;
    void end() override { first_ = true; }

    std::array<uint8_t, 256> &bytes() { return bytes_; }
    const std::array<uint8_t, 256> &bytes() const { return bytes_; }
    // Bytes a master stored, oldest first, as (offset, value).
    const std::vector<std::pair<uint8_t, uint8_t>> &writes() const { return writes_; }
    bool read_only = false;  // writes after the pointer byte are acknowledged and dropped

private:
    std::array<uint8_t, 256> bytes_{};
    uint8_t pointer_ = 0;
    bool first_ = true;
    std::vector<std::pair<uint8_t, uint8_t>> writes_;
};

// An SFP module's identification page (A0) and diagnostics page (A2).
struct SfpModule {
    static constexpr uint8_t A0 = 0x50, A2 = 0x51;
    I2cMemory a0, a2;
};

// A device of two-byte registers reached by the "combined" protocol: a write carries the register (bits 14:8
// in bits 7:1 of the first byte, bit 0 = 0; bits 7:0 in the second), the value's two bytes and the one's
// complement of the one's-complement sum of the four; a read request carries the register (bit 0 = 1) and the
// checksum of its two bytes, and the read that follows returns the value's two bytes and their checksum. A
// request whose checksum does not match is not acknowledged.
class I2cRegister16 : public I2cDevice {
public:
    bool begin(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read() override;

    std::map<uint16_t, uint16_t> &registers() { return registers_; }
    // Writes taken, oldest first, as (register, value).
    const std::vector<std::pair<uint16_t, uint16_t>> &writes() const { return writes_; }
    unsigned checksum_errors() const { return checksum_errors_; }
    unsigned corrupt_reads = 0;  // the next N reads answer with a wrong checksum byte

protected:
    // A register's value and a taken write: the device's own registers, unless a device stands in for another
    // one's registers.
    virtual uint16_t load(uint16_t reg) { return registers_[reg]; }
    virtual void store(uint16_t reg, uint16_t value) { registers_[reg] = value; }

private:
    std::map<uint16_t, uint16_t> registers_;
    std::vector<std::pair<uint16_t, uint16_t>> writes_;
    std::vector<uint8_t> in_, out_;
    size_t out_index_ = 0;
    uint16_t register_ = 0;
    bool reading_ = false;
    unsigned checksum_errors_ = 0;
};

// sfp_kind_bytes and sfp_kinds, the named module kinds: declared in block_hooks.h.
bool module_kind_is_qsfp(const std::string &name);
// SFF-8472 checksums of a page: byte 63 over 0-62 and byte 95 over 64-94 (A0), byte 95 over 0-94 (A2).
void sfp_fix_checksums(std::array<uint8_t, 256> &a0);

class I2cBus {
public:
    struct Faults {
        bool no_ack = false;      // no device acknowledges its address
        int64_t nack_after = -1;  // a device acknowledges only this many written bytes per transaction (< 0: all)
    };

    // `device` is borrowed and must outlive the bus; a second device at an address replaces the first.
    void attach(uint8_t address, I2cDevice *device);
    I2cDevice *find(uint8_t address) const;

    // Whole transactions for command engines. The register forms write the register's offset, then (repeated
    // start) read or write. False / nullopt where a device does not acknowledge its address or a byte.
    bool write(uint8_t address, std::span<const uint8_t> bytes);
    std::optional<std::vector<uint8_t>> read(uint8_t address, size_t count);
    std::optional<std::vector<uint8_t>> read_register(uint8_t address, uint8_t offset, size_t count);
    bool write_register(uint8_t address, uint8_t offset, std::span<const uint8_t> bytes);

    // Byte-level steps, for `I2cPins` and engines that drive the bus step by step.
    bool start(uint8_t address, bool read);  // the device's acknowledge of its address
    bool write_byte(uint8_t byte);
    uint8_t read_byte();
    void stop();
    // Clock stretching of the device in the current transaction.
    uint64_t stretch_ns() const;

    Faults faults;
    // One line per transaction step, oldest first.
    std::vector<std::string> log;

private:
    std::map<uint8_t, I2cDevice *> devices_;
    I2cDevice *current_ = nullptr;
    uint8_t current_address_ = 0;
    int64_t written_ = 0;
};

class I2cPins {
public:
    I2cPins(Clock &clock, I2cBus &bus) : clock_(clock), bus_(bus) {}

    // The master's open-drain outputs: true releases the line (pulled high), false drives it low.
    void drive(bool scl, bool sda);
    // The lines as they are: low where anyone pulls them (the clock also while a device stretches it).
    bool scl() const;
    bool sda() const;

    // What the master did wrong, oldest first.
    const std::vector<std::string> &problems() const { return problems_; }

private:
    enum class State { Idle, Address, Write, Read, Ignore };
    void clock_rises();
    void clock_falls();
    void settle();

    Clock &clock_;
    I2cBus &bus_;
    bool master_scl_ = true, master_sda_ = true;
    bool device_sda_low_ = false;
    uint64_t stretch_until_ = 0;
    State state_ = State::Idle;
    unsigned bit_ = 0;         // bits of the current byte so far (0-7), 8 at the acknowledge bit
    uint8_t shift_ = 0;
    bool reading_ = false;     // the current byte travels from device to master
    bool master_acked_ = true; // the master's acknowledge of the last byte read
    bool ack_ = false;         // the device's acknowledge of the byte just written
    mutable bool rise_pending_ = false;  // the master released the clock while a device held it low
    std::vector<std::string> problems_;
};

}  // namespace sim
