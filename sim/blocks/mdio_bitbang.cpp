/*
 * Decodes management frames from the pin levels the host sets and answers reads on the data line.
 * Each rising clock edge found by pins() goes to rising(), whose phase runs from Idle through
 * Header to WriteRest or ReadData and back. The PHY is accessed once a read's header or a write's
 * last bit is in. data_in() reports the resulting line level.
 */
#include "mdio_bitbang.h"

#include <cstdio>

#include "mdio_phy.h"

namespace sim {

namespace {

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

constexpr unsigned PREAMBLE_BITS = 32, HEADER_BITS = 14, WRITE_BITS = 32, READ_CLOCKS = 18;

}  // namespace

void MdioBitBang::pins(bool clock, bool data, bool driving) {
    // Worked out before clock_ is overwritten, so repeated calls with the clock high count as one
    // edge.
    const bool rise = clock && !clock_;
    clock_ = clock;
    driving_ = driving;
    host_data_ = data;
    if (rise) rising(data, driving);
}

bool MdioBitBang::data_in() const {
    if (driving_) return host_data_;
    return phy_drives_ ? phy_level_ : true;
}

void MdioBitBang::malformed(const std::string &why) {
    log_.push_back("violation malformed management frame: " + why);
    // The count of ones restarts too, so a new frame needs a full preamble of its own.
    phase_ = Phase::Idle;
    ones_ = 0;
}

void MdioBitBang::rising(bool data, bool driving) {
    if (phase_ == Phase::ReadData) {
        // After 18 clocks the host may take the line back. The edge then goes on into the switch
        // as an Idle bit, so a 1 already counts towards the next preamble.
        if (driving) {
            if (current_.clocks < READ_CLOCKS) malformed("the host drove the line during a read's data");
            else phase_ = Phase::Idle;
        } else {
            ++frames_.back().clocks;
            const unsigned k = ++current_.clocks;
            // The turnaround's 0 after the first edge, data bit 15 to 0 after the next sixteen, then released.
            phy_drives_ = !no_phy && k < READ_CLOCKS;
            // Clock k carries data bit 17 - k: k = 2 gives bit 15, k = 17 gives bit 0.
            phy_level_ = k >= 2 && k < READ_CLOCKS && ((read_value_ >> (READ_CLOCKS - 1 - k)) & 1) != 0;
            return;
        }
    }
    phy_drives_ = false;
    if (!driving) return;
    switch (phase_) {
    case Phase::Idle:
        if (data) {
            ++ones_;
            return;
        }
        // The first 0: the start bits begin.
        if (ones_ < PREAMBLE_BITS) {
            malformed("a preamble of " + std::to_string(ones_) + " ones");
            return;
        }
        current_ = Frame{.preamble = ones_, .bits = 0, .count = 1};
        ones_ = 0;
        phase_ = Phase::Header;
        return;
    case Phase::Header: {
        current_.bits = current_.bits << 1 | (data ? 1u : 0u);
        if (++current_.count < HEADER_BITS) return;
        // Header 0x1822, for example, splits into start 1, opcode 2 (read), address 1 and register
        // 2.
        const unsigned start = current_.bits >> 12, opcode = (current_.bits >> 10) & 3;
        if (start != 1) return malformed("start bits " + std::to_string(start));
        if (opcode == 2) {
            current_.read = true;
            const unsigned address = (current_.bits >> 5) & 0x1F, reg = current_.bits & 0x1F;
            Clause22Phy *phy = no_phy ? nullptr : phy_at_(address);
            read_value_ = phy != nullptr ? phy->read(reg) : 0xFFFF;
            log_.push_back("mdio read " + hex(current_.bits) + " = " + hex(read_value_));
            frames_.push_back(current_);
            current_.clocks = 0;
            phase_ = Phase::ReadData;
        } else if (opcode == 1) {
            phase_ = Phase::WriteRest;
        } else {
            malformed("opcode " + std::to_string(opcode));
        }
        return;
    }
    case Phase::WriteRest: {
        current_.bits = current_.bits << 1 | (data ? 1u : 0u);
        if (++current_.count < WRITE_BITS) return;
        phase_ = Phase::Idle;
        if (((current_.bits >> 16) & 3) != 2) return malformed("write turnaround " + hex((current_.bits >> 16) & 3));
        // The 18 bits after the header have moved its fields up: the address from bit 5 to 23, the
        // register from bit 0 to 18.
        const unsigned address = (current_.bits >> 23) & 0x1F, reg = (current_.bits >> 18) & 0x1F;
        log_.push_back("mdio write " + hex(current_.bits));
        frames_.push_back(current_);
        if (Clause22Phy *phy = no_phy ? nullptr : phy_at_(address)) phy->write(reg, static_cast<uint16_t>(current_.bits));
        return;
    }
    case Phase::ReadData:
        return;
    }
}

}  // namespace sim
