// A controller's SPI engine in front of the card's flash (the "m801"): software writes a command (read,
// write, sector erase), a byte address and a byte length, fills the write-data register a dword at a time, and
// starts the transfer through the access-control register, whose bit 31 reads busy while the part works; the
// read-data register then gives the dwords read. The part's timing (page program, small-sector erase) is a row
// of sim/blocks/spi_flash.cpp's parts; the bytes are the card's, reached through `Storage`. sim/README.md
// ("m801") documents the registers and the fault switch "spi_error".
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "spi_flash.h"

namespace sim {

class Clock;
class RegisterFile;

class SpiEngine {
public:
    enum : uint32_t {
        CONTROL = 0xB7020,
        STATUS = 0xB7024,
        COMMAND = 0xB70F4,
        ADDRESS = 0xB70F8,
        LENGTH = 0xB70FC,
        WRITE_DATA = 0xB7100,
        READ_DATA = 0xB7300,
    };
    static constexpr uint32_t BUSY = 0x80000000u, ERROR = 0x80000000u, SIZE_MISMATCH = 0x40000000u;
    static constexpr uint32_t READ = 0x11000, WRITE = 0x21000, ERASE = 0x41000;
    static constexpr uint32_t SECTOR = 4096;

    // The flash behind the engine: its size and its bytes.
    struct Storage {
        std::function<uint32_t()> size;
        std::function<uint8_t(uint32_t address)> read;
        std::function<void(uint32_t address, uint8_t value)> write;
    };

    // Adds the engine's registers to `regs`; `log` receives one line per transfer and must outlive it.
    SpiEngine(Clock &clock, RegisterFile &regs, const FlashChip &timing, Storage storage, std::vector<std::string> &log);

    bool error = false;  // "spi_error": every transfer ends with the status error bit

private:
    void start(RegisterFile &regs, uint32_t control);

    Clock &clock_;
    FlashChip timing_;
    Storage storage_;
    std::vector<std::string> &log_;
    std::deque<uint32_t> write_data_, read_data_;
    uint64_t busy_until_ = 0;
};

}  // namespace sim
