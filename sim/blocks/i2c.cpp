/*
 * Simulates an I2C bus with its devices, at the level of whole bytes and at the level of the two
 * wires. I2cPins follows the levels a master drives, assembles bits into bytes and calls I2cBus,
 * which passes them to the device selected by the last start and logs them. Callers that don't
 * drive wires can use the bus's transfer helpers, which take the same start, byte and stop path.
 * The devices are a byte memory with a moving pointer and a set of 16-bit registers guarded by
 * checksums. The tables of module kinds produce the identification bytes such a memory can hold.
 */
#include "i2c.h"

#include <cstdio>

#include "../os/clock.h"

namespace sim {

namespace {

std::string hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x", value & 0xFF);
    return text;
}

// The named kinds of the "module" key: the fields identification reads, written once as data.
struct SfpKind {
    const char *name;
    uint8_t identifier;     // byte 0: 3 SFP/SFP+
    uint8_t compliance_10g; // byte 3
    uint8_t ethernet;       // byte 6
    uint8_t cable;          // byte 8: 0x4 passive, 0x8 active
    uint8_t bit_rate;       // byte 12, units of 100 Mb/s
    uint8_t cable_spec;     // byte 60
    uint32_t oui;           // bytes 37-39
    const char *vendor;     // bytes 20-35
};

constexpr uint32_t OUR_OUI = 0x00A7E5;
constexpr uint32_t STRANGER_OUI = 0x5A7E11;  // a vendor no list names

// "loopback_plug" carries the same bytes as "sr", so the two can be told apart by the kind's name
// but not by reading the module. A bit rate of 103 stands for 10.3 Gb/s.
constexpr SfpKind SFP_KINDS[] = {
    {"sr", 3, 0x10, 0x00, 0x0, 103, 0, OUR_OUI, "VELOK"},
    {"lr", 3, 0x20, 0x00, 0x0, 103, 0, OUR_OUI, "VELOK"},
    {"sr_unknown_vendor", 3, 0x10, 0x00, 0x0, 103, 0, STRANGER_OUI, "STRANGER OPTICS"},
    {"dual_rate_sr", 3, 0x10, 0x01, 0x0, 103, 0, OUR_OUI, "VELOK"},
    // A loopback plug for the cage: its transmit lane wired to its receive lane, so it carries the MAC's own
    // signal at any rate and has no rate select; it identifies itself as a 10 Gb/s SR part of one rate.
    {"loopback_plug", 3, 0x10, 0x00, 0x0, 103, 0, OUR_OUI, "VELOK"},
    {"passive_cable", 3, 0x00, 0x00, 0x4, 103, 0x4, OUR_OUI, "VELOK"},
    {"active_cable", 3, 0x00, 0x00, 0x8, 103, 0x4, OUR_OUI, "VELOK"},
    {"1000base_sx", 3, 0x00, 0x01, 0x0, 13, 0, OUR_OUI, "VELOK"},
    {"1000base_lx", 3, 0x00, 0x02, 0x0, 13, 0, OUR_OUI, "VELOK"},
    {"1000base_t", 3, 0x00, 0x08, 0x0, 13, 0, OUR_OUI, "VELOK"},
    {"100base_fx", 3, 0x00, 0x20, 0x0, 1, 0, OUR_OUI, "VELOK"},
    {"passive_cable_unknown_vendor", 3, 0x00, 0x00, 0x4, 103, 0x4, STRANGER_OUI, "STRANGER CABLES"},
    {"active_cable_unknown_vendor", 3, 0x00, 0x00, 0x8, 103, 0x4, STRANGER_OUI, "STRANGER CABLES"},
};

// QSFP+ kinds (SFF-8436 map at 0x50: identifier in bytes 0 and 128, the fields identification reads above 128).
struct QsfpKind {
    const char *name;
    uint8_t compliance;  // byte 131: 0x8 passive copper, 0x10 SR, 0x20 LR, 0x1 active cable
    uint8_t ethernet_1g; // byte 134
    uint8_t connector;   // byte 130
    uint8_t length;      // byte 146, copper cable length in metres
    uint8_t technology;  // byte 147, bits 7:4 transmitter technology
    uint32_t oui;        // bytes 165-167
    const char *vendor;  // bytes 148-163
};

constexpr QsfpKind QSFP_KINDS[] = {
    {"qsfp_sr", 0x10, 0x00, 0x0C, 0, 0x00, OUR_OUI, "VELOK"},
    {"qsfp_lr", 0x20, 0x00, 0x07, 0, 0x40, OUR_OUI, "VELOK"},
    {"qsfp_sr_unknown_vendor", 0x10, 0x00, 0x0C, 0, 0x00, STRANGER_OUI, "STRANGER OPTICS"},
    {"qsfp_passive_cable", 0x08, 0x00, 0x23, 3, 0xA0, OUR_OUI, "VELOK"},
    {"qsfp_active_cable", 0x01, 0x00, 0x23, 5, 0x00, OUR_OUI, "VELOK"},
    {"qsfp_aoc", 0x00, 0x00, 0x23, 10, 0x00, OUR_OUI, "VELOK"},  // active optics found by connector and length
};

// Fills the image for a QSFP+ kind and returns true; for another name it returns false and leaves
// the array as it was, so the caller can try several tables.
bool qsfp_kind_bytes(const std::string &name, std::array<uint8_t, 256> &a0) {
    for (const QsfpKind &kind : QSFP_KINDS) {
        if (name != kind.name) continue;
        a0.fill(0);
        a0[0] = 0x0D;
        a0[128] = 0x0D;
        a0[130] = kind.connector;
        a0[131] = kind.compliance;
        a0[134] = kind.ethernet_1g;
        a0[146] = kind.length;
        a0[147] = kind.technology;
        // The vendor field is 16 bytes padded with spaces and has no terminating zero; a longer
        // name would be cut.
        for (unsigned i = 0; i < 16; ++i) a0[148 + i] = ' ';
        for (unsigned i = 0; kind.vendor[i] != 0 && i < 16; ++i) a0[148 + i] = static_cast<uint8_t>(kind.vendor[i]);
        a0[165] = static_cast<uint8_t>(kind.oui >> 16);
        a0[166] = static_cast<uint8_t>(kind.oui >> 8);
        a0[167] = static_cast<uint8_t>(kind.oui);
        // Has to come after every field in bytes 128 to 190 is set. The sum keeps its low 8 bits:
        // "qsfp_sr" adds up to 1174 (0x496), so byte 191 becomes 0x96.
        unsigned sum = 0;
        for (unsigned i = 128; i < 191; ++i) sum += a0[i];
        a0[191] = static_cast<uint8_t>(sum);  // CC_BASE
        return true;
    }
    return false;
}

}  // namespace

// Only a write start makes the next byte a new pointer. A read start leaves the pointer alone,
// which is what lets a master write an offset, start again and read from there.
bool I2cMemory::begin(bool read) {
    if (!read) first_ = true;
    return true;
}

bool I2cMemory::write(uint8_t byte) {
    if (first_) {
        pointer_ = byte;
        first_ = false;
        return true;
    }
    // A read-only memory still acknowledges the byte and moves its pointer, so the master sees no
    // refusal; the byte is neither stored nor recorded in writes_.
    if (!read_only) {
        bytes_[pointer_] = byte;
        writes_.emplace_back(pointer_, byte);
    }
    ++pointer_;
    return true;
}

uint8_t I2cMemory::read() { return bytes_[pointer_++]; }

// Needs to run again after any change to the bytes it covers. Bytes 0 to 62 are summed into 63 and
// bytes 64 to 94 into 95, each modulo 256. For "sr" the first sum is 1262 (0x4EE), stored as 0xEE,
// and the second is just byte 92, so 0x68.
void sfp_fix_checksums(std::array<uint8_t, 256> &a0) {
    unsigned sum = 0;
    for (unsigned i = 0; i < 63; ++i) sum += a0[i];
    a0[63] = static_cast<uint8_t>(sum);
    sum = 0;
    for (unsigned i = 64; i < 95; ++i) sum += a0[i];
    a0[95] = static_cast<uint8_t>(sum);
}

// Looks through the SFP kinds first and then the QSFP+ ones. An unknown name returns false with
// both arrays untouched; a QSFP+ kind gets an `a2` of zeros.
bool sfp_kind_bytes(const std::string &name, std::array<uint8_t, 256> &a0, std::array<uint8_t, 256> &a2) {
    for (const SfpKind &kind : SFP_KINDS) {
        if (name != kind.name) continue;
        a0.fill(0);
        a2.fill(0);
        a0[0] = kind.identifier;
        a0[2] = 0x07;  // LC connector
        a0[3] = kind.compliance_10g;
        a0[6] = kind.ethernet;
        a0[8] = kind.cable;
        a0[12] = kind.bit_rate;
        for (unsigned i = 0; i < 16; ++i) a0[20 + i] = ' ';
        for (unsigned i = 0; kind.vendor[i] != 0 && i < 16; ++i) a0[20 + i] = static_cast<uint8_t>(kind.vendor[i]);
        a0[37] = static_cast<uint8_t>(kind.oui >> 16);
        a0[38] = static_cast<uint8_t>(kind.oui >> 8);
        a0[39] = static_cast<uint8_t>(kind.oui);
        a0[60] = kind.cable_spec;
        a0[92] = 0x68;  // diagnostics implemented, internally calibrated, A2 present
        sfp_fix_checksums(a0);
        return true;
    }
    if (qsfp_kind_bytes(name, a0)) {
        a2.fill(0);
        return true;
    }
    return false;
}

// False means either an SFP kind or a name in neither table; sfp_kind_bytes() tells those two
// apart.
bool module_kind_is_qsfp(const std::string &name) {
    for (const QsfpKind &kind : QSFP_KINDS) {
        if (name == kind.name) return true;
    }
    return false;
}

std::vector<std::string> sfp_kinds() {
    std::vector<std::string> names;
    for (const SfpKind &kind : SFP_KINDS) names.emplace_back(kind.name);
    for (const QsfpKind &kind : QSFP_KINDS) names.emplace_back(kind.name);
    return names;
}

// ---- Two-byte registers with one's-complement checksums ------------------------------------------------------

namespace {

// One's-complement addition: the carry out of bit 7 is added back at the bottom. 0xF0 + 0x20 =
// 0x110 gives 0x11. One fold is enough, since the largest sum, 0x1FE, folds to 0xFF.
uint8_t ones_add(uint8_t a, uint8_t b) {
    const unsigned sum = a + b;
    return static_cast<uint8_t>((sum + (sum >> 8)) & 0xFF);
}

}  // namespace

// A read start loads the register chosen by an earlier read request and freezes its value, so the
// two halves sent belong together. The checksum is the inverted sum: 0x12 and 0x34 add to 0x46 and
// send 0xB9. While corrupt_reads is above zero, each read start uses one up and spoils the
// checksum, here to 0xE3.
bool I2cRegister16::begin(bool read) {
    if (read) {
        reading_ = true;
        out_index_ = 0;
        const uint16_t value = load(register_);
        const uint8_t high = static_cast<uint8_t>(value >> 8), low = static_cast<uint8_t>(value);
        uint8_t sum = static_cast<uint8_t>(~ones_add(high, low));
        if (corrupt_reads > 0) {
            --corrupt_reads;
            sum = static_cast<uint8_t>(sum ^ 0x5A);
        }
        out_ = {high, low, sum};
    } else {
        reading_ = false;
        in_.clear();
    }
    return true;
}

// Bit 0 of the first byte tells the two messages apart: set, it is a 3-byte read request; clear, a
// 5-byte register write. The other 7 bits are the register's upper part, so register 0x1234 is
// requested with 0x25, 0x34 and the checksum 0xA6. Nothing takes effect until the checksum byte
// arrives, and a wrong one is refused with the selected register and the stored values unchanged.
bool I2cRegister16::write(uint8_t byte) {
    in_.push_back(byte);
    if (in_.size() == 3 && (in_[0] & 1)) {
        // A read request: register, then the checksum over its two bytes.
        if (static_cast<uint8_t>(~ones_add(in_[0], in_[1])) != in_[2]) {
            ++checksum_errors_;
            return false;
        }
        register_ = static_cast<uint16_t>((in_[0] & 0xFE) << 7 | in_[1]);
    } else if (in_.size() == 5 && (in_[0] & 1) == 0) {
        uint8_t sum = ones_add(ones_add(ones_add(in_[0], in_[1]), in_[2]), in_[3]);
        if (static_cast<uint8_t>(~sum) != in_[4]) {
            ++checksum_errors_;
            return false;
        }
        // Bit 0 is known to be clear in this branch, so it needs no masking as in the read
        // request.
        const uint16_t reg = static_cast<uint16_t>(in_[0] << 7 | in_[1]);
        const uint16_t value = static_cast<uint16_t>(in_[2] << 8 | in_[3]);
        store(reg, value);
        writes_.emplace_back(reg, value);
    }
    // Bytes beyond the longest message are refused.
    return in_.size() <= 5;
}

// Past the two value bytes and the checksum, the master reads 0xFF, as from a released line.
uint8_t I2cRegister16::read() { return out_index_ < out_.size() ? out_[out_index_++] : 0xFF; }

// The bus stores the bare pointer, so the device must outlive its use here. Attaching a second
// device at an address replaces the first.
void I2cBus::attach(uint8_t address, I2cDevice *device) { devices_[address] = device; }

I2cDevice *I2cBus::find(uint8_t address) const {
    auto found = devices_.find(address);
    return found == devices_.end() ? nullptr : found->second;
}

// A start without a stop before it is a repeated start, so the device in use is ended first. With
// the no_ack fault the device's begin() is not called at all. After a refusal no device is
// selected, and later bytes are refused on writing and read as 0xFF.
bool I2cBus::start(uint8_t address, bool read) {
    if (current_ != nullptr) current_->end();
    current_ = find(address);
    current_address_ = address;
    written_ = 0;
    bool ack = current_ != nullptr && !faults.no_ack && current_->begin(read);
    log.push_back("i2c 0x" + hex2(address) + (read ? " r" : " w") + (ack ? "" : " nack"));
    if (!ack) current_ = nullptr;
    return ack;
}

bool I2cBus::write_byte(uint8_t byte) {
    if (current_ == nullptr) return false;
    // Counts the data bytes handed on since the last start: with nack_after 1 the first byte
    // reaches the device and the second is refused without reaching it. With 0 even a register
    // offset is refused, and a negative value turns the fault off.
    if (faults.nack_after >= 0 && written_ >= faults.nack_after) {
        log.push_back("i2c 0x" + hex2(current_address_) + " <- " + hex2(byte) + " nack");
        return false;
    }
    ++written_;
    bool ack = current_->write(byte);
    log.push_back("i2c 0x" + hex2(current_address_) + " <- " + hex2(byte) + (ack ? "" : " nack"));
    return ack;
}

uint8_t I2cBus::read_byte() {
    if (current_ == nullptr) return 0xFF;
    uint8_t byte = current_->read();
    log.push_back("i2c 0x" + hex2(current_address_) + " -> " + hex2(byte));
    return byte;
}

void I2cBus::stop() {
    if (current_ != nullptr) current_->end();
    current_ = nullptr;
}

uint64_t I2cBus::stretch_ns() const { return current_ != nullptr ? current_->stretch_ns() : 0; }

// Ends with a stop on failure too, so a refused transfer does not leave a device selected for the
// next one.
bool I2cBus::write(uint8_t address, std::span<const uint8_t> bytes) {
    bool ok = start(address, false);
    for (size_t i = 0; ok && i < bytes.size(); ++i) ok = write_byte(bytes[i]);
    stop();
    return ok;
}

std::optional<std::vector<uint8_t>> I2cBus::read(uint8_t address, size_t count) {
    if (!start(address, true)) {
        stop();
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(count);
    for (uint8_t &byte : bytes) byte = read_byte();
    stop();
    return bytes;
}

// On success there is no stop between writing the offset and reading: read() issues a repeated
// start, and the device returns data from the offset it has just been given.
std::optional<std::vector<uint8_t>> I2cBus::read_register(uint8_t address, uint8_t offset, size_t count) {
    if (!start(address, false) || !write_byte(offset)) {
        stop();
        return std::nullopt;
    }
    return read(address, count);
}

bool I2cBus::write_register(uint8_t address, uint8_t offset, std::span<const uint8_t> bytes) {
    bool ok = start(address, false) && write_byte(offset);
    for (size_t i = 0; ok && i < bytes.size(); ++i) ok = write_byte(bytes[i]);
    stop();
    return ok;
}

// Nothing wakes the pins when a clock stretch runs out. The delayed rising edge is carried out at
// the next look at or change of the wires, so scl() and drive() both call this first.
void I2cPins::settle() {
    if (rise_pending_ && clock_.now_ns() >= stretch_until_) {
        rise_pending_ = false;
        clock_rises();
    }
}

// Reads low while a device stretches the clock, even though the master has released it; a master
// polling here sees the rise once the time has passed. That poll can process the edge, hence the
// cast from a const method.
bool I2cPins::scl() const {
    const_cast<I2cPins *>(this)->settle();
    return master_scl_ && !rise_pending_;
}

// The line is high only if neither side pulls it low, as on open-drain wires.
bool I2cPins::sda() const { return master_sda_ && !device_sda_low_; }

void I2cPins::drive(bool scl_out, bool sda_out) {
    settle();
    // settle() has just run, so a rise still pending means the device's time is not over. The
    // master's early low is recorded as a problem and the pending rise is dropped.
    if (!scl_out && master_scl_ && rise_pending_) {
        problems_.push_back("clock pulled low while a device held it (stretching ignored)");
        rise_pending_ = false;
    }
    // A falling clock takes effect before a data change in the same step, a rising clock after it.
    if (!scl_out && master_scl_) {
        master_scl_ = false;
        clock_falls();
    }
    if (sda_out != master_sda_) {
        // Compares the level on the wire, not what the master drives: while a device holds the
        // line low, a change by the master is not visible and makes no start or stop.
        bool before = sda();
        master_sda_ = sda_out;
        if (master_scl_ && !rise_pending_ && sda() != before) {
            // The first clock of a byte may be a start's or stop's, and the acknowledge clock ends the byte (a master
            // may start again in it after a refused acknowledge).
            bool mid_byte = state_ != State::Idle && state_ != State::Ignore && bit_ > 1 && bit_ < 9;
            // With the clock high, a falling data line is a start and a rising one a stop. A start
            // only prepares to collect the address here; the bus hears of it once all eight bits
            // are in. A stop goes to the bus at once.
            if (!sda()) {  // start or repeated start
                if (mid_byte) problems_.push_back("start in the middle of a byte");
                state_ = State::Address;
                bit_ = 0;
                shift_ = 0;
                device_sda_low_ = false;
            } else {  // stop
                if (mid_byte) problems_.push_back("stop in the middle of a byte");
                bus_.stop();
                state_ = State::Idle;
                bit_ = 0;
                device_sda_low_ = false;
            }
        }
    }
    if (scl_out && !master_scl_) {
        master_scl_ = true;
        // The master has let go of the clock, but a device still holds it, so the edge waits for
        // settle().
        if (clock_.now_ns() < stretch_until_) {
            rise_pending_ = true;
        } else {
            clock_rises();
        }
    }
}

// Data is sampled on the rising edge, highest bit first. bit_ counts the rises within a byte: the
// first eight carry data and the ninth the acknowledge, whose level matters here just when the
// master is reading, low meaning it wants more.
void I2cPins::clock_rises() {
    switch (state_) {
    case State::Address:
    case State::Write:
        if (bit_ < 8) {
            shift_ = static_cast<uint8_t>(shift_ << 1 | (sda() ? 1 : 0));
        }
        ++bit_;
        break;
    case State::Read:
        if (bit_ == 8) master_acked_ = !sda();
        ++bit_;
        break;
    case State::Idle:
    case State::Ignore:
        break;
    }
}

// The device side changes its data on the falling edge, so the level is steady before the next
// rise samples it. The fall right after a start finds bit_ at 0 and does nothing.
void I2cPins::clock_falls() {
    switch (state_) {
    case State::Address:
    case State::Write:
        if (bit_ == 8) {
            if (state_ == State::Address) {
                // The address byte is the 7-bit address followed by the direction: 0xA1 is a read
                // from address 0x50.
                reading_ = (shift_ & 1) != 0;
                ack_ = bus_.start(static_cast<uint8_t>(shift_ >> 1), reading_);
            } else {
                ack_ = bus_.write_byte(shift_);
            }
            // Pulling the line low through the ninth clock is the acknowledge; a refusal leaves it
            // released. Stretching applies to an accepted byte and delays the ninth rise.
            device_sda_low_ = ack_;
            stretch_until_ = clock_.now_ns() + (ack_ ? bus_.stretch_ns() : 0);
        } else if (bit_ == 9) {
            device_sda_low_ = false;
            bit_ = 0;
            if (!ack_) {
                state_ = State::Ignore;
            } else if (state_ == State::Address && reading_) {
                state_ = State::Read;
                // Fetched on this fall already, because the top bit has to be on the wire before
                // the next rise. A 0 bit pulls the line low and a 1 bit releases it.
                shift_ = bus_.read_byte();
                device_sda_low_ = (shift_ & 0x80) == 0;
            } else {
                state_ = State::Write;
                shift_ = 0;
            }
        }
        break;
    case State::Read:
        if (bit_ >= 1 && bit_ < 8) {
            // bit_ rises have passed, so the next bit to show is 0x80 >> bit_: after the third
            // rise that is mask 0x10.
            device_sda_low_ = (shift_ & (0x80 >> bit_)) == 0;
        } else if (bit_ == 8) {
            device_sda_low_ = false;  // the master's acknowledge
            stretch_until_ = clock_.now_ns() + bus_.stretch_ns();
        } else if (bit_ == 9) {
            bit_ = 0;
            // A further byte is fetched only if the master acknowledged the last one, so a
            // device's read pointer does not run past what was asked for. Otherwise the line is
            // released to let the master make its stop.
            if (master_acked_) {
                shift_ = bus_.read_byte();
                device_sda_low_ = (shift_ & 0x80) == 0;
            } else {
                state_ = State::Ignore;
                device_sda_low_ = false;
            }
        }
        break;
    case State::Idle:
    case State::Ignore:
        break;
    }
}

}  // namespace sim
