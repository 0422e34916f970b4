// A bit-banged MDIO front end: the management bus of a clause-22 PHY driven by software through two pins of a
// register (data and clock, each with a direction bit). Frames are sampled on rising clock edges, most
// significant bit first: a preamble of at least 32 ones, start 01, opcode (10 read, 01 write), PHY address (5
// bits), register (5 bits), then for a write the turnaround 10 and 16 data bits; for a read the host releases
// the data line and the PHY drives it after the rising edges that follow the header: a 0 (the turnaround's second
// bit) after the first, the 16 data bits after the next sixteen, then the line floats high (pulled up).
//
// Every frame is recorded (preamble length, header bits, clocks after a read's header). A frame that breaks the
// rules (short preamble, bad start or opcode, a write without its turnaround, the host driving the line while the
// PHY does) is logged as "violation malformed management frame ..."; with `no_phy` nothing answers and the data
// line stays high.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class Clause22Phy;

class MdioBitBang {
public:
    struct Frame {
        unsigned preamble = 0;  // ones before the start bits
        uint32_t bits = 0;      // the header (14 bits, a read) or the whole frame (32 bits, a write)
        unsigned count = 0;     // bits in `bits`
        unsigned clocks = 0;    // rising edges after a read's header, until the host drives the line again
        bool read = false;
    };

    MdioBitBang(std::function<Clause22Phy *(unsigned address)> phy_at, std::vector<std::string> &log)
        : phy_at_(std::move(phy_at)), log_(log) {}

    bool no_phy = false;

    // The pin levels the host set: clock, data, and whether it drives the data line.
    void pins(bool clock, bool data, bool driving);
    // The level of the data line as the host reads it.
    bool data_in() const;
    const std::vector<Frame> &frames() const { return frames_; }

private:
    enum class Phase { Idle, Header, WriteRest, ReadData };
    void rising(bool data, bool driving);
    void malformed(const std::string &why);

    std::function<Clause22Phy *(unsigned)> phy_at_;
    std::vector<std::string> &log_;
    std::vector<Frame> frames_;
    Phase phase_ = Phase::Idle;
    bool clock_ = false, driving_ = false, host_data_ = true;
    unsigned ones_ = 0;
    Frame current_;
    uint16_t read_value_ = 0xFFFF;
    bool phy_drives_ = false, phy_level_ = true;
};

}  // namespace sim
