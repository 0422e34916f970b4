/*
 * Plays an SPI EEPROM bit by bit on top of a word-wide NVM image. Pin changes become clock edges:
 * rising edges shift in opcode, address and data, falling edges shift out the answer, and
 * deselecting the chip ends the frame and commits a write. EepromAccess decides which function may
 * move the pins, while EerdRegister reads whole words without them. The fault helpers check the
 * image size and merge the fault switches of the card's functions. Write cycles and word reads
 * take time on the simulated clock, and their end is noticed only when something asks.
 */
#include "spi_eeprom.h"

#include <algorithm>
#include <cstdio>
#include <variant>

#include "clock.h"
#include "nvm.h"
#include "simapi.h"

namespace sim {

namespace {

constexpr uint8_t SPI_WRSR = 0x01, SPI_WRITE = 0x02, SPI_READ = 0x03, SPI_WRDI = 0x04, SPI_RDSR = 0x05, SPI_WREN = 0x06;
// Parts with 8 address bits carry the ninth one in this opcode bit.
constexpr uint8_t SPI_A8 = 0x08;
constexpr uint8_t SPI_STATUS_BUSY = 0x1, SPI_STATUS_WEL = 0x2;
constexpr uint64_t WRITE_CYCLE_NS = 5'000'000;

}  // namespace

std::string spi_hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

SpiEeprom::SpiEeprom(Clock &clock, std::shared_ptr<Nvm> nvm, std::vector<std::string> &log)
    : clock_(clock), nvm_(std::move(nvm)), log_(log) {
    words_ = nvm_->size_words();
    bytes_ = static_cast<uint32_t>(words_ * 2);
    // 256 words are 512 bytes, one bit more than 8 address bits reach; the opcode supplies that
    // bit.
    address_bits_ = words_ <= 256 ? 8 : 16;
    page_ = words_ <= 256 ? 8 : words_ >= 0x8000 ? 128 : 32;
}

bool SpiEeprom::busy() const { return clock_.now_ns() < busy_until_; }

uint16_t SpiEeprom::word(size_t index) const {
    index %= words_;
    const uint16_t stored = nvm_->read(index);
    return read_filter ? read_filter(index, stored) : stored;
}

uint8_t SpiEeprom::byte(uint32_t address) const {
    const uint32_t at = address % bytes_;
    const uint16_t value = word(at / 2);
    // The even address holds the low byte: if word 3 is 0x1234, byte 6 is 0x34 and byte 7 is 0x12.
    return static_cast<uint8_t>(at & 1 ? value >> 8 : value);
}

void SpiEeprom::store_byte(uint32_t address, uint8_t value) {
    const uint32_t at = address % bytes_;
    // Read straight from the image, not through word(), so that a read filter's changes are never
    // written back.
    const uint16_t old = nvm_->read(at / 2);
    const uint16_t updated = at & 1 ? static_cast<uint16_t>((old & 0x00FF) | value << 8)
                                    : static_cast<uint16_t>((old & 0xFF00) | value);
    if (updated != old) nvm_->write(at / 2, updated);
}

// Every RDSR command counts once, however many bytes it reads.
uint8_t SpiEeprom::status() const {
    // decode() counts the command before asking for the status, so the first RDSR compares as 1
    // and a `busy_polls` of 0 adds no busy answers.
    const bool reported_busy = busy() || static_cast<int64_t>(rdsr_commands_) <= faults.busy_polls;
    return static_cast<uint8_t>((reported_busy ? SPI_STATUS_BUSY : 0) | (wel_ ? SPI_STATUS_WEL : 0));
}

void SpiEeprom::select(bool on) {
    if (on == selected_) return;
    // Must come before the resets below, because end_frame() judges the frame by its phase and bit
    // count.
    if (!on) end_frame();
    selected_ = on;
    phase_ = on ? Phase::Opcode : Phase::Idle;
    shift_ = 0;
    bits_ = 0;
    do_bit_ = true;
    skip_fall_ = false;
}

void SpiEeprom::take(bool cs_selected, bool clock_high) {
    select(false);
    // The clock level is adopted while deselected, so the level the new owner starts with is not
    // taken for an edge.
    sk_ = clock_high;
    if (cs_selected) select(true);
}

void SpiEeprom::pins(bool cs_selected, bool clock_high, bool data_in) {
    if (!cs_selected) select(false);
    if (cs_selected && !selected_) {
        select(true);
        sk_ = clock_high;  // a frame starts on the first rising edge after select
        return;
    }
    if (selected_ && clock_high != sk_) {
        sk_ = clock_high;
        if (clock_high) rising(data_in);
        else falling();
    }
    sk_ = clock_high;
}

void SpiEeprom::start_output(uint8_t value) {
    out_ = value;
    out_bit_ = 7;
    do_bit_ = (out_ >> 7) & 1;
    // The top bit goes out during the rising edge that completed the command, so the falling edge
    // of that same clock must not shift. For 0xA5 the host samples 1 first, and the next seven
    // falling edges give 0, 1, 0, 0, 1, 0, 1.
    skip_fall_ = true;
}

void SpiEeprom::rising(bool di) {
    switch (phase_) {
    case Phase::Opcode:
        shift_ = shift_ << 1 | di;
        if (++bits_ == 8) decode(static_cast<uint8_t>(shift_));
        break;
    case Phase::Address:
        shift_ = shift_ << 1 | di;
        if (++bits_ == address_bits_) {
            address_ = shift_;
            // Opcode 0x0B with address byte 0x10 reads from byte 0x110.
            if (address_bits_ == 8 && (opcode_ & SPI_A8)) address_ |= 0x100;
            shift_ = 0;
            bits_ = 0;
            if ((opcode_ & ~SPI_A8) == SPI_READ) {
                log_.push_back("spi read " + spi_hex(address_));
                phase_ = Phase::Read;
                start_output(byte(address_));
            } else {
                phase_ = Phase::Write;
                page_data_.clear();
            }
        }
        break;
    case Phase::Write:
        shift_ = shift_ << 1 | di;
        // The bit count runs on over the whole data phase, so end_frame() can tell a cut-off byte:
        // 19 bits are two bytes and three left over.
        if (++bits_ % 8 == 0) {
            page_data_.push_back(static_cast<uint8_t>(shift_));
            shift_ = 0;
        }
        break;
    default:
        break;
    }
}

void SpiEeprom::falling() {
    if (phase_ != Phase::Read && phase_ != Phase::Status) return;
    if (skip_fall_) {
        skip_fall_ = false;
        return;
    }
    if (--out_bit_ < 0) {
        if (phase_ == Phase::Read) {
            // Reading on wraps at the end of the chip, not at a page boundary.
            address_ = (address_ + 1) % bytes_;
            start_output(byte(address_));
        } else {
            start_output(status());
        }
        // This byte began on a falling edge, so the next falling edge has to shift, unlike after a
        // command.
        skip_fall_ = false;
        return;
    }
    do_bit_ = (out_ >> out_bit_) & 1;
}

void SpiEeprom::decode(uint8_t code) {
    opcode_ = code;
    shift_ = 0;
    bits_ = 0;
    if (busy() && code != SPI_RDSR) {
        log_.push_back("spi ignored " + spi_hex(code, 2) + " while busy");
        phase_ = Phase::Ignore;
        return;
    }
    const uint8_t base = address_bits_ == 8 ? static_cast<uint8_t>(code & ~SPI_A8) : code;
    switch (base) {
    case SPI_RDSR:
        ++rdsr_commands_;
        phase_ = Phase::Status;
        start_output(status());
        return;
    case SPI_WREN:
        log_.push_back("spi wren");
        // Noted even if write protection refuses the enable, so the later write is logged as
        // ignored but not as a violation by the host.
        wren_since_write_ = true;
        if (faults.write_protect) log_.push_back("spi write-enable refused (write protected)");
        else wel_ = true;
        phase_ = Phase::Ignore;
        return;
    case SPI_WRDI:
        wel_ = false;
        phase_ = Phase::Ignore;
        return;
    case SPI_READ:
        phase_ = Phase::Address;
        return;
    case SPI_WRITE:
        // Counted at the opcode, so frames that are later aborted or ignored for lack of a write
        // enable also move the number `drop_write` is compared with.
        ++write_commands_;
        phase_ = Phase::Address;
        return;
    case SPI_WRSR:
    default:
        log_.push_back("spi unknown opcode " + spi_hex(code, 2));
        phase_ = Phase::Ignore;
        return;
    }
}

void SpiEeprom::end_frame() {
    // The write phase begins only after a complete address; a frame cut short before that changes
    // nothing.
    if (phase_ != Phase::Write) return;
    const uint64_t command = write_commands_;
    const bool had_wren = wren_since_write_;
    wren_since_write_ = false;
    if (!had_wren) log_.push_back("violation spi write without a write enable");
    if (bits_ % 8 != 0) {
        log_.push_back("spi write aborted (partial byte)");
        return;
    }
    const std::string what = "spi write " + spi_hex(address_) + " " + std::to_string(page_data_.size());
    if (!wel_) {
        log_.push_back(what + " ignored (no write enable)");
        return;
    }
    // The enable is used up and the write cycle starts before the drop check, so a dropped write
    // looks normal to the host until it reads the data back.
    wel_ = false;
    busy_until_ = clock_.now_ns() + WRITE_CYCLE_NS;
    if (static_cast<int64_t>(command) == faults.drop_write) {
        log_.push_back(what + " dropped");
        return;
    }
    // Data wraps inside its page. With 32-byte pages, four bytes from 0x3E land at 0x3E, 0x3F,
    // 0x20 and 0x21; beyond a full page, later bytes replace earlier ones.
    const uint32_t page_base = address_ - address_ % page_;
    for (size_t i = 0; i < page_data_.size(); ++i)
        store_byte(page_base + static_cast<uint32_t>((address_ % page_ + i) % page_), page_data_[i]);
    log_.push_back(what);
}

void EerdRegister::write(uint32_t after, uint64_t now_ns, const SpiEeprom &eeprom, std::vector<std::string> &log) {
    if ((after & START) == 0) return;
    word_ = (after >> 2) & 0x3FFF;
    pending_ = true;
    // A read started during a write cycle waits for that cycle to end before its own time counts.
    ready_ = std::max(now_ns, eeprom.busy_until()) + READ_NS;
    log.push_back("eerd " + spi_hex(word_));
}

uint32_t EerdRegister::read(uint32_t value, uint64_t now_ns, const SpiEeprom &eeprom, bool never_done,
                            int64_t bad_word) {
    value &= 0xFFFC;
    if (!pending_) return value_;
    // While unfinished, only the address bits of the register show, without DONE or data.
    if (never_done || static_cast<int64_t>(word_) == bad_word || now_ns < ready_) return value;
    pending_ = false;
    // Word 0x10 holding 0xABCD gives 0xABCD0040 plus DONE.
    value_ = static_cast<uint32_t>(eeprom.word(word_)) << 16 | word_ << 2 | DONE;
    return value_;
}

bool fault_bool(const FunctionConfig &function, const char *name) {
    auto found = function.faults.find(name);
    // A switch that is absent counts as off; one holding another type makes std::get throw.
    return found != function.faults.end() && std::get<bool>(found->second);
}

int64_t fault_int(const FunctionConfig &function, const char *name, int64_t otherwise) {
    auto found = function.faults.find(name);
    return found == function.faults.end() ? otherwise : std::get<int64_t>(found->second);
}

std::vector<FaultSwitch> nvm_card_fault_switches(int64_t last_word) {
    using Kind = FaultSwitch::Kind;
    return {
        {"firmware_holds_nvm", Kind::Bool},
        {"no_grant", Kind::Bool},
        {"semaphore_stuck", Kind::Bool},
        {"busy_polls", Kind::Int, 0, INT64_MAX},
        {"eerd_never_done", Kind::Bool},
        {"bad_word", Kind::Int, 0, last_word},
        {"write_protect", Kind::Bool},
        {"drop_write", Kind::Int, 1, INT64_MAX},
    };
}

void require_card_nvm(const FunctionConfig & /*function*/, const std::shared_ptr<Nvm> &nvm, const char *model) {
    const std::string name = model;
    if (nvm == nullptr) throw FunctionError("nvm", "the " + name + " model needs an image");
    const size_t words = nvm->size_words();
    // A power of two shares no bit with the number below it: 64 & 63 is 0, while 96 & 95 is 64 and
    // is refused. The upper limit of 64 KiB is what 16 address bits reach.
    if (words < 64 || words > 0x8000 || (words & (words - 1)) != 0)
        throw FunctionError("nvm", nvm->host_path() + " holds " + std::to_string(words) + " words; an " + name +
                                       " NVM holds a power of two of 64 to 32768 words");
}

// Merges one function's switches into those already gathered: a flag set by one function stays
// set, and the largest number wins. The fallback values, 0 and -1, leave the merged ones unchanged
// unless those are lower.
void NvmCardFaults::gather(const FunctionConfig &function, SpiEeprom &eeprom) {
    firmware_holds_nvm |= fault_bool(function, "firmware_holds_nvm");
    no_grant |= fault_bool(function, "no_grant");
    semaphore_stuck |= fault_bool(function, "semaphore_stuck");
    eerd_never_done |= fault_bool(function, "eerd_never_done");
    eeprom.faults.write_protect |= fault_bool(function, "write_protect");
    eeprom.faults.busy_polls = std::max(eeprom.faults.busy_polls, fault_int(function, "busy_polls", 0));
    eeprom.faults.drop_write = std::max(eeprom.faults.drop_write, fault_int(function, "drop_write", 0));
    bad_word = std::max(bad_word, fault_int(function, "bad_word", -1));
}

uint32_t EepromAccess::read(uint32_t value, int Me, int Owner, const SpiEeprom &eeprom) {
    // Grant and data-out are worked out afresh for each read, so a function without the grant sees
    // both as 0.
    value &= ~(GNT | DO);
    if (Owner == Me) {
        value |= GNT;
        if (eeprom.data_out()) value |= DO;
    }
    return value;
}

uint32_t EepromAccess::write(uint32_t before, uint32_t after, int Me, int &Owner, bool GrantRefused, bool SyncHeld,
                             SpiEeprom &eeprom, std::vector<std::string> &log, bool *PinsRefused) {
    *PinsRefused = false;
    // Ownership is settled before the pins, so one write may both request and set them. A refused
    // or waiting request is not queued; the function must write REQ again once the pins are free.
    if ((after & REQ) && Owner < 0 && !GrantRefused) {
        Owner = Me;
        log.push_back("grant " + std::to_string(Me));
        eeprom.take((after & CS) == 0, (after & SK) != 0);
    } else if ((after & REQ) == 0 && Owner == Me) {
        eeprom.give_up();
        Owner = -1;
        log.push_back("release " + std::to_string(Me));
    }
    if (((before ^ after) & PINS) == 0) return after;
    if (Owner != Me) {
        *PinsRefused = true;
        log.push_back("violation pins of function " + std::to_string(Me) + " changed without the grant");
        // The old pin bits are kept in the register value while the other bits of the write take
        // effect.
        return (after & ~PINS) | (before & PINS);
    }
    if (!SyncHeld) log.push_back("violation pins of function " + std::to_string(Me) + " changed without SW_FW_SYNC");
    eeprom.pins((after & CS) == 0, (after & SK) != 0, (after & DI) != 0);
    return after;
}

}  // namespace sim
