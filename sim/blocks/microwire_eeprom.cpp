/*
 * Turns chip-select, clock and data-in levels into Microwire commands on an `Nvm` image. `pins()`
 * finds the edges and passes each rising clock bit to `rising()`, which shifts it into the opcode,
 * address or data that `phase_` is collecting. `command_complete()` takes over at the last address
 * bit and chooses what follows. WRITE and ERASE are only marked pending there or after the data;
 * `deselect()` carries them out and starts the busy time. A driver must therefore send EWEN in a
 * selection of its own first, and drop chip select after each command.
 */
#include "microwire_eeprom.h"

#include <stdexcept>
#include <utility>

#include "clock.h"
#include "nvm.h"
#include "spi_eeprom.h"

namespace sim {

namespace {

constexpr unsigned OP_GROUP = 0, OP_WRITE = 1, OP_READ = 2, OP_ERASE = 3;

}  // namespace

MicrowireEeprom::MicrowireEeprom(Clock &clock, std::shared_ptr<Nvm> nvm, std::vector<std::string> &log)
    : clock_(clock), nvm_(std::move(nvm)), log_(log) {
    words_ = nvm_ == nullptr ? 0 : nvm_->size_words();
    // An address is reduced modulo `words_` before it is used, so the part can be clocked only
    // with a non-empty image.
    address_bits_ = words_ <= 64 ? 6 : 8;
}

void MicrowireEeprom::gather(const FunctionConfig &function) {
    faults.write_protect = faults.write_protect || fault_bool(function, "write_protect");
    faults.drop_write = fault_int(function, "drop_write", faults.drop_write);
    faults.absent = faults.absent || fault_bool(function, "eeprom_absent");
    faults.never_ready = faults.never_ready || fault_bool(function, "microwire_never_ready");
}

std::vector<FaultSwitch> microwire_fault_switches() {
    return {{"write_protect", FaultSwitch::Kind::Bool},
            {"drop_write", FaultSwitch::Kind::Int, 0, INT64_MAX},
            {"eeprom_absent", FaultSwitch::Kind::Bool},
            {"microwire_never_ready", FaultSwitch::Kind::Bool}};
}

// With `never_ready` the part still works until its first write cycle: `busy_until_` stays 0 until
// `deselect()` sets it, and from then on busy never ends.
bool MicrowireEeprom::busy() const { return faults.never_ready ? busy_until_ != 0 : clock_.now_ns() < busy_until_; }

uint16_t MicrowireEeprom::word(size_t index) const { return nvm_->read(index % words_); }

bool MicrowireEeprom::data_out() const {
    // The order matters: an absent or deselected part reads high even during a write cycle, and
    // busy hides the read bit.
    if (faults.absent || !cs_) return true;
    if (busy()) return false;
    return phase_ == Phase::Read ? do_ : true;
}

void MicrowireEeprom::pins(bool cs, bool sk, bool di) {
    if (faults.absent) return;
    // A falling chip select wins over a clock edge in the same call, so that edge shifts nothing
    // in. `sk_` is still updated, or the next call would compare with an old level.
    if (cs_ && !cs) {
        cs_ = false;
        sk_ = sk;
        deselect();
        return;
    }
    // No return here: a clock that rises together with chip select already counts as the first
    // bit.
    if (!cs_ && cs) {
        cs_ = true;
        phase_ = Phase::Idle;
        bits_ = 0;
    }
    const bool rise = cs_ && sk && !sk_;
    sk_ = sk;
    if (rise) rising(di);
}

void MicrowireEeprom::deselect() {
    // Set only after all 16 data bits or a complete ERASE, so dropping chip select early stores
    // nothing.
    if (pending_write_) {
        pending_write_ = false;
        const size_t index = address_ % words_;
        ++writes_;
        // Enabled writes and erases share one count. A dropped one still starts the write cycle
        // below, so the driver sees ordinary busy timing.
        if (faults.drop_write != 0 && writes_ == faults.drop_write) {
            log_.push_back("write " + spi_hex(static_cast<uint32_t>(index), 2) + " dropped");
        } else {
            const uint16_t value = pending_erase_ ? 0xFFFF : static_cast<uint16_t>(data_);
            nvm_->write(index, value);
            // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict overlap for `" " + spi_hex(value)`.
            std::string line = pending_erase_ ? "erase " : "write ";
            line += spi_hex(static_cast<uint32_t>(index), 2);
            if (!pending_erase_) {
                line += ' ';
                line += spi_hex(value);
            }
            log_.push_back(std::move(line));
        }
        busy_until_ = clock_.now_ns() + WRITE_CYCLE_NS;
    }
    phase_ = Phase::Idle;
    bits_ = 0;
}

void MicrowireEeprom::rising(bool di) {
    switch (phase_) {
    case Phase::Ignore:
        return;
    case Phase::Idle:
        // Tested on the first clock edge of a selection, even for a leading zero. Going to Ignore
        // limits the log to one violation per selection.
        if (busy()) {
            phase_ = Phase::Ignore;
            log_.push_back("violation command during the write cycle");
            return;
        }
        if (di) {  // the start bit; leading zeros are ignored
            phase_ = Phase::Opcode;
            opcode_ = 0;
            bits_ = 0;
        }
        return;
    case Phase::Opcode:
        opcode_ = opcode_ << 1 | (di ? 1u : 0u);
        if (++bits_ == 2) {
            phase_ = Phase::Address;
            address_ = 0;
            bits_ = 0;
        }
        return;
    case Phase::Address:
        address_ = address_ << 1 | (di ? 1u : 0u);
        if (++bits_ == address_bits_) command_complete();
        return;
    case Phase::Read:
        // Most significant bit first. After bit 0 the address moves on and wraps: in a 64-word
        // part word 63 is followed by word 0.
        do_ = ((word(address_) >> out_bit_) & 1) != 0;
        if (--out_bit_ < 0) {
            out_bit_ = 15;
            address_ = static_cast<uint32_t>((address_ + 1) % words_);
        }
        return;
    case Phase::Data:
        data_ = data_ << 1 | (di ? 1u : 0u);
        if (++bits_ == 16) {
            // Further clocks are ignored, so data beyond 16 bits cannot change the word waiting
            // for deselect.
            phase_ = Phase::Ignore;
            pending_write_ = enabled_;
            pending_erase_ = false;
            if (!enabled_) {
                // Under `write_protect` an EWEN is received but does not enable, so the driver did
                // its part and the line is no violation.
                log_.push_back(std::string(ewen_received_ ? "write " : "violation WRITE without EWEN: write ") +
                               spi_hex(address_ % words_, 2) + " ignored");
            }
        }
        return;
    }
}

void MicrowireEeprom::command_complete() {
    // The two top address bits select the group command: with 6 address bits, 110000 >> 4 = 3 is
    // EWEN.
    const unsigned top = address_ >> (address_bits_ - 2);
    switch (opcode_) {
    case OP_READ:
        phase_ = Phase::Read;
        do_ = false;  // the dummy zero
        out_bit_ = 15;
        log_.push_back("read " + spi_hex(address_ % words_, 2));
        return;
    case OP_WRITE:
        phase_ = Phase::Data;
        data_ = 0;
        bits_ = 0;
        return;
    case OP_ERASE:
        phase_ = Phase::Ignore;
        pending_write_ = enabled_;
        pending_erase_ = true;
        if (!enabled_) log_.push_back("erase " + spi_hex(address_ % words_, 2) + " ignored");
        return;
    case OP_GROUP:
    default:
        phase_ = Phase::Ignore;
        if (top == 3) {
            ewen_received_ = true;
            enabled_ = !faults.write_protect;
            log_.push_back(faults.write_protect ? "ewen ignored: write protected" : "ewen");
        } else if (top == 0) {
            ewen_received_ = false;
            enabled_ = false;
            log_.push_back("ewds");
        } else {
            log_.push_back(top == 2 ? "eral ignored" : "wral ignored");
        }
        return;
    }
}

}  // namespace sim
