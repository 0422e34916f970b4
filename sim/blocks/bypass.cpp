/*
 * Plays the slave end of a bit-serial exchange, moved along only by the host's register writes.
 * write() compares the old and new register values, finds start, stop and clock edges and shifts
 * bits into command_, while read() merges the answer level into the register. A stop hands the
 * command to finish(), which logs it and carries out its effects. Delays are kept as deadlines
 * against the clock, so a new configuration word takes effect when settle() first runs after its
 * time.
 */
#include "bypass.h"

#include "clock.h"
#include "spi_eeprom.h"
#include "spi_flash.h"

namespace sim {

namespace {
constexpr uint32_t COMMAND = 0xC0000000, WRITE = 0x20000000, EEPROM_WRITE = 0x10000, PAYLOAD = 0x03FFFFFF;
// CONFIG_FIELDS leaves out bits 3:2, where the status answer carries its settled mark, so a stored
// word cannot disturb that mark.
constexpr uint32_t CONFIG_FIELDS = 0x77FF3, SETTLED = 0x4;
constexpr uint8_t LOG_BASE_DEFAULT = 0x10;
}  // namespace

std::vector<FaultSwitch> BypassController::fault_switches() {
    return {{"bypass_silent", FaultSwitch::Kind::Bool}, {"bypass_ignores_set", FaultSwitch::Kind::Bool}};
}

BypassController::BypassController(Clock &clock, Pins pins, std::vector<std::string> &log)
    : clock_(clock), pins_(pins), log_(log) {
    eeprom_.fill(0xFF);
    eeprom_[1] = LOG_BASE_DEFAULT;
}

void BypassController::gather(const FunctionConfig &function) {
    silent_ = fault_bool(function, "bypass_silent");
    ignores_set_ = fault_bool(function, "bypass_ignores_set");
    const FunctionConfig::BypassConfig &config = function.bypass;
    word_ = config.word & CONFIG_FIELDS;
    eeprom_[1] = config.base;
    newest_ = config.newest;
    for (size_t i = 0; i < config.log.size(); ++i) {
        const uint64_t entry = config.log[i];
        for (unsigned k = 0; k < LOG_ENTRY_BYTES; ++k) {
            // Entries lie lowest byte first and addresses wrap at 256: with base 0x10, byte 3 of
            // entry 2 lands at 0x10 + 10 + 3 = 0x1D.
            eeprom_[(config.base + LOG_ENTRY_BYTES * i + k) % EEPROM_BYTES] = static_cast<uint8_t>(entry >> (8 * k));
        }
    }
}

void BypassController::settle() {
    if (pending_ && clock_.now_ns() >= applies_at_) {
        pending_ = false;
        // The change stops pending even when it is ignored, so the status then reads settled with
        // the old word.
        if (!ignores_set_) word_ = pending_word_;
    }
}

uint32_t BypassController::word() {
    settle();
    return word_;
}

uint32_t BypassController::read(uint32_t esdp) const {
    return level_ && !silent_ ? esdp | pins_.answer : esdp & ~pins_.answer;
}

// The answer as far as the bits received decide it: a bit of the answer never depends on a command bit below it.
uint32_t BypassController::answer_for(uint32_t command) {
    switch (command >> 30) {
        case 0: return status_;
        case 1: return command & PAYLOAD;
        default:
            if ((command & WRITE) != 0 || selected_ < 0) return static_cast<uint32_t>(newest_) << 20;
            // Readiness is judged when the answer is decided, not at the stop; until then the byte
            // reads 0xFF.
            return static_cast<uint32_t>(newest_) << 20 | static_cast<uint32_t>(selected_) << 8 |
                   (clock_.now_ns() >= ready_at_ ? eeprom_[static_cast<size_t>(selected_)] : 0xFFu);
    }
}

void BypassController::write(uint32_t before, uint32_t after) {
    const bool clock_was = (before & pins_.clock) != 0, clock_is = (after & pins_.clock) != 0;
    const bool data_was = (before & pins_.host_data) != 0, data_is = (after & pins_.host_data) != 0;
    const bool driven = (after & pins_.clock_dir) != 0 && (after & pins_.host_data_dir) != 0;
    if (!driven) return;
    if (clock_was && clock_is && data_was != data_is) {
        if (!data_is) {  // start
            if ((after & pins_.answer_dir) != 0) log_.push_back("violation bypass answer line driven by the host");
            if (receiving_) log_.push_back("violation bypass start inside an exchange");
            settle();
            receiving_ = true;
            bits_ = 0;
            command_ = 0;
            // Status is fixed at the start, so a change that comes due during the exchange shows
            // only in a later one.
            status_ = (word_ & CONFIG_FIELDS) | (pending_ ? 0u : SETTLED);
            answer_ = 0;
        } else if (receiving_) {  // stop
            receiving_ = false;
            level_ = false;
            finish();
        }
        return;
    }
    if (!receiving_) return;
    // The limit lets the clock rise once more for the stop after bit 0 without counting a 33rd
    // bit.
    if (!clock_was && clock_is && bits_ < 32) {
        if (data_is) command_ |= 1u << (31 - bits_);
        ++bits_;
    } else if (clock_was && !clock_is && bits_ > 0 && bits_ <= 32) {
        const unsigned bit = 32 - bits_;
        if (bit == 29) {  // the command and its write bit are in: the answer is decided
            answer_ = answer_for(command_);
            early_ = (command_ >> 31) != 0 && (command_ & WRITE) == 0 && clock_.now_ns() < ready_at_;
        }
        if (bit >= 30) {
            level_ = false;
        } else {
            // A compare cannot use answer_, which was decided after three bits; it echoes the bit
            // just sampled from the growing command_.
            const uint32_t answer = (command_ >> 30) == 1 ? command_ & PAYLOAD : answer_;
            level_ = ((answer >> bit) & 1) != 0;
        }
    }
}

void BypassController::finish() {
    if (bits_ != 32) {
        log_.push_back("violation bypass exchange of " + std::to_string(bits_) + " bits");
        return;
    }
    ++exchanges_;
    // The top two bits were driven low whatever answer_ holds, so the log clears them too.
    const uint32_t sent = (command_ >> 30) == 1 ? command_ & PAYLOAD : answer_ & ~COMMAND;
    log_.push_back("bypass " + flash_hex(command_, 8) + " answer " + flash_hex(silent_ ? 0 : sent, 8));
    const uint32_t command = command_;
    switch (command >> 30) {
        case 0:
            if ((command & WRITE) != 0) {
                // An earlier change already due must take force before its slot is overwritten;
                // one not yet due is replaced and the wait starts anew.
                settle();
                pending_ = true;
                pending_word_ = command & CONFIG_FIELDS;
                applies_at_ = clock_.now_ns() + SET_NS;
            }
            break;
        case 1: break;
        default: {
            const unsigned address = (command >> 8) & 0xFF;
            if ((command & WRITE) != 0 && (command & EEPROM_WRITE) != 0) {
                eeprom_[address] = static_cast<uint8_t>(command);
                log_.push_back("bypass eeprom write " + flash_hex(address, 2) + " " + flash_hex(command & 0xFF, 2));
            } else if ((command & WRITE) != 0) {
                selected_ = static_cast<int>(address);
                ready_at_ = clock_.now_ns() + EEPROM_READ_NS;
            } else if (selected_ != static_cast<int>(address)) {
                log_.push_back("violation bypass eeprom read of " + flash_hex(address, 2) + " not named before");
            } else if (early_) {
                log_.push_back("violation bypass eeprom read of " + flash_hex(address, 2) + " before it was ready");
            }
            break;
        }
    }
}

}  // namespace sim
