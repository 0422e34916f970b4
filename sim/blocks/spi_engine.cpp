/*
 * Runs flash transfers for a register block: software fills the command, address, length and
 * write-data registers, then a control write with BUSY set makes start() carry out the whole
 * transfer on Storage at once. The time it takes is kept apart from that, in busy_until_, which a
 * read of the control register turns into the busy bit. Two queues carry dwords between the data
 * registers and the transfers, and an accepted start empties both before it runs.
 */
#include "spi_engine.h"

#include "clock.h"
#include "device.h"

namespace sim {

SpiEngine::SpiEngine(Clock &clock, RegisterFile &regs, const FlashChip &timing, Storage storage,
                     std::vector<std::string> &log)
    : clock_(clock), timing_(timing), storage_(std::move(storage)), log_(log) {
    regs.add({.offset = CONTROL, .name = "SPI control", .writable = 0xFFFFFFFF,
              .on_read = [this](RegisterFile &, uint32_t value) {
                  return clock_.now_ns() < busy_until_ ? value | BUSY : value & ~BUSY;
              },
              .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) { start(file, after); }});
    regs.add({.offset = STATUS, .name = "SPI status"});
    regs.add({.offset = COMMAND, .name = "SPI command", .writable = 0xFFFFFFFF});
    regs.add({.offset = ADDRESS, .name = "SPI address", .writable = 0xFFFFFFFF});
    regs.add({.offset = LENGTH, .name = "SPI length", .writable = 0xFFFFFFFF});
    regs.add({.offset = WRITE_DATA, .name = "SPI write data", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { write_data_.push_back(after); }});
    regs.add({.offset = READ_DATA, .name = "SPI read data", .on_read = [this](RegisterFile &, uint32_t) {
                  // A read takes one dword off the queue, so a value can be read only once; with
                  // the queue empty the register gives all ones.
                  if (read_data_.empty()) return 0xFFFFFFFFu;
                  const uint32_t value = read_data_.front();
                  read_data_.pop_front();
                  return value;
              }});
}

void SpiEngine::start(RegisterFile &regs, uint32_t control) {
    if ((control & BUSY) == 0) return;
    // This test comes before anything is consumed, so a start refused while busy leaves the queues
    // and the status register as they were.
    if (clock_.now_ns() < busy_until_) {
        log_.push_back("violation spi start while busy");
        return;
    }
    const uint32_t command = regs.peek(COMMAND), address = regs.peek(ADDRESS), length = regs.peek(LENGTH);
    const uint32_t size = storage_.size();
    uint32_t status = 0;
    uint64_t busy_ns = 2'000;
    std::vector<uint32_t> data(write_data_.begin(), write_data_.end());
    write_data_.clear();
    read_data_.clear();
    const std::string where = flash_hex(address, 6) + " " + std::to_string(length);
    if (error) {
        status = ERROR;
        log_.push_back("spi error " + where);
    } else if (command == READ) {
        // The sum is taken in 64 bits: in 32 bits, address 0xFFFFFFFF plus length 2 would wrap to
        // 1 and pass.
        if (uint64_t{address} + length > size) {
            status = ERROR;
        } else {
            for (uint32_t at = 0; at < length; at += 4) {
                // Bytes go in lowest first over a dword of ones: with length 6 the second dword
                // holds bytes 4 and 5 below an upper half of 0xFFFF.
                uint32_t value = 0xFFFFFFFF;
                for (uint32_t b = 0; b < 4 && at + b < length; ++b) {
                    value &= ~(0xFFu << (8 * b));
                    value |= uint32_t{storage_.read(address + at + b)} << (8 * b);
                }
                read_data_.push_back(value);
            }
        }
    } else if (command == WRITE) {
        // The queued dwords must match the length rounded up: 5 bytes need (5 + 3) / 4 = 2 dwords.
        if (data.size() != (length + 3) / 4) {
            status = SIZE_MISMATCH;
        } else if (uint64_t{address} + length > size) {
            status = ERROR;
            log_.push_back("violation spi write " + where + " past the flash");
        } else {
            // A program only clears bits.
            for (uint32_t at = 0; at < length; ++at) {
                const uint8_t value = static_cast<uint8_t>(data[at / 4] >> (8 * (at % 4)));
                storage_.write(address + at, storage_.read(address + at) & value);
            }
            busy_ns = timing_.page_ns;
            log_.push_back("spi write " + where);
        }
    } else if (command == ERASE) {
        const uint32_t first = address - address % SECTOR;
        if (uint64_t{first} + SECTOR > size) {
            status = ERROR;
        } else {
            for (uint32_t at = 0; at < SECTOR; ++at) storage_.write(first + at, 0xFF);
            busy_ns = timing_.small_erase_ns;
            log_.push_back("spi erase " + flash_hex(first, 6));
        }
    } else {
        status = ERROR;
        log_.push_back("violation spi command " + flash_hex(command, 5));
    }
    regs.poke(STATUS, status);
    busy_until_ = clock_.now_ns() + busy_ns;
}

}  // namespace sim
