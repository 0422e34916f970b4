/*
 * Gives simulated PHYs their cable-test registers, one attach function for each register layout.
 * Most of them hang a write hook that starts a timed run and a read hook that shows it busy and
 * then turns the configured pair faults and lengths into that layout's codes. The two hooks share
 * their state through a shared_ptr, which lives as long as the hooks do. Cable and fault settings
 * are copied when attaching, so later changes to the configuration have no effect, while the clock
 * and the PHY are held by reference and must outlive the hooks. Assigning extra_read or
 * extra_write replaces an earlier hook, so a PHY takes one such test.
 */
#include "cable_test.h"

#include <cmath>
#include <memory>

#include "brel_d_tdr_tables.h"
#include "clause45_phy.h"
#include "clock.h"
#include "mdio_phy.h"
#include "spi_eeprom.h"

namespace sim {

namespace {

using Fault = CablePairConfig::Fault;

// A mismatch does not count as faulty here, so the words that take their length only from faulty
// pairs show 0 for it.
bool faulty(const CablePairConfig &pair) { return pair.fault == Fault::Open || pair.fault == Fault::Short; }

// A test that runs from its start for CABLE_TEST_NS (forever under "tdr_never_done").
struct Run {
    bool started = false;
    uint64_t done_at = 0;
    // A start during a run simply moves the deadline, so the test begins again from now.
    void start(const Clock &clock, uint64_t ns = CABLE_TEST_NS) {
        started = true;
        done_at = clock.now_ns() + ns;
    }
    bool busy(const Clock &clock, const CableTestFaults &faults) const {
        // The check of started comes first so that "tdr_never_done" does not make a test look busy
        // before anyone has started it.
        return started && (faults.never_done || clock.now_ns() < done_at);
    }
};

// Counts of `unit` metres whose reading, less `offset` and truncated, gives back the whole metres of `metres`.
unsigned counts(double metres, double unit, double offset, unsigned max) {
    // For 30 m with unit 0.8018 and offset 28.751, 58.751 / 0.8018 is 73.27, so 74 counts; read
    // back, 74 * 0.8018 - 28.751 = 30.58, which truncates to 30. This works because the unit is
    // below one metre, so some count falls within each metre.
    const double whole = std::floor(metres);
    // The small slack keeps rounding noise from pushing an exact multiple up by one count; the
    // next line adds the count back if the slack went too far.
    const double wanted = std::ceil((whole + offset) / unit - 1e-9);
    const double count = wanted * unit - offset < whole ? wanted + 1 : wanted;
    // At the cap the reading stops growing: 255 counts with the M88 numbers come to 175 m, however
    // long the pair is.
    return count > max ? max : static_cast<unsigned>(count);
}

// A pair's word as the M88-class kinds give it: bits 14:13 the code (3 when the data are invalid), bits 7:0 a short's
// or open's length count.
uint16_t m88_word(const CablePairConfig &config, bool invalid) {
    // Good and mismatch share code 0. Invalid data change only the code, so a faulty pair still
    // shows its length count.
    const uint16_t code = invalid ? 0x6000 : config.fault == Fault::Open ? 0x4000 : config.fault == Fault::Short ? 0x2000 : 0;
    return static_cast<uint16_t>(code | (faulty(config) ? counts(config.metres, 0.8018, 28.751, 255) : 0));
}

uint16_t whole_metres(const CablePairConfig &config) {
    // The cap keeps the value within eight bits, so callers can OR it with code bits above them.
    return static_cast<uint16_t>(config.metres > 255 ? 255 : std::floor(config.metres));
}

// The status word of the M88 page-7 kind and the second LSI kind: a nibble a pair, pair 0 lowest: 1 good, 2 open,
// 3 short, 4 mismatch, 0 invalid data.
uint16_t pair_status_nibbles(const CableConfig &cable, bool invalid) {
    uint16_t value = 0;
    for (unsigned pair = 0; pair < 4; ++pair) {
        const Fault fault = cable.pairs[pair].fault;
        const unsigned nibble = invalid                    ? 0
                                : fault == Fault::Open     ? 2
                                : fault == Fault::Short    ? 3
                                : fault == Fault::Mismatch ? 4
                                                           : 1;
        // With pair 1 open and the others good, the word is 0x1121.
        value = static_cast<uint16_t>(value | nibble << (4 * pair));
    }
    return value;
}

}  // namespace

CableTestFaults CableTestFaults::of(const FunctionConfig &function) {
    // The values are matched to the members by position, so the order here is part of the meaning.
    return {fault_bool(function, "tdr_never_done"), fault_bool(function, "tdr_invalid"),
            fault_bool(function, "tdr_unsettled"), fault_bool(function, "tdr_no_capture")};
}

std::vector<FaultSwitch> CableTestFaults::fault_switches() {
    // These names must match the ones of() looks up, as nothing else ties the two lists together.
    return {{"tdr_never_done", FaultSwitch::Kind::Bool},
            {"tdr_invalid", FaultSwitch::Kind::Bool},
            {"tdr_unsettled", FaultSwitch::Kind::Bool},
            {"tdr_no_capture", FaultSwitch::Kind::Bool}};
}

// Results come one pair at a time through register 31: each read after the test gives the next
// pair, so reading has a side effect and the order of reads matters.
void attach_lsi_cable_test(Clause22Phy &phy, Clock &clock, const FunctionConfig &function) {
    struct State {
        Run run;
        unsigned next_pair = 0;
    };
    auto state = std::make_shared<State>();
    const CableTestFaults faults = CableTestFaults::of(function);
    const CableConfig cable = function.cable;
    phy.extra_write = [state, &clock](unsigned page, unsigned reg, uint16_t value) {
        // Both top bits are needed to start; a write with only one of them leaves a running test
        // and the pair order alone.
        if (page != 0 || reg != 30 || (value & 0xC000) != 0xC000) return;
        state->run.start(clock);
        // Starting over also rewinds the pairs, so the first result read after a new test is pair
        // 0 even if the last round was left half read.
        state->next_pair = 0;
    };
    phy.extra_read = [state, &clock, &phy, faults, cable](unsigned page, unsigned reg, uint16_t &value) {
        if (page != 0) return false;
        if (reg == 26) {  // standby while register 18 bit 2 is set
            value = static_cast<uint16_t>(phy.peek(26) | ((phy.peek(18) & 0x4) != 0 ? 0x8000 : 0));
            return true;
        }
        if (reg == 30) {
            if (!state->run.started) return false;
            // Bit 14 alone means done with valid data, both top bits mean still running, and 0
            // means the test ended without valid data.
            value = state->run.busy(clock, faults) ? 0xC000 : faults.invalid ? 0x0000 : 0x4000;
            return true;
        }
        // A read during the run is turned away before next_pair moves, so polling too early does
        // not skip a pair.
        if (reg != 31 || !state->run.started || state->run.busy(clock, faults)) return false;
        const unsigned pair = state->next_pair;
        state->next_pair = (pair + 1) & 3;
        const CablePairConfig &config = cable.pairs[pair];
        const uint16_t code = faulty(config) ? 0x8000 : config.fault == Fault::Mismatch ? 0x4000 : 0;
        const unsigned metres = config.metres > 255 ? 255 : static_cast<unsigned>(config.metres);
        // Bits 1:0 name the pair and the metres start at bit 2: pair 2 open at 30 m reads 0x8000 |
        // 120 | 2 = 0x807A. The length is given for good pairs too.
        value = static_cast<uint16_t>(code | metres << 2 | pair);
        return true;
    };
}

// One register serves as start, busy flag and result. The pair is picked by register 22 at the
// time of the read, so one run serves all four pairs.
void attach_m88_register_cable_test(Clause22Phy &phy, Clock &clock, const FunctionConfig &function) {
    auto run = std::make_shared<Run>();
    const CableTestFaults faults = CableTestFaults::of(function);
    const CableConfig cable = function.cable;
    // On a PHY that pages by register 22 (the m113's), the pair number written there is also the page.
    phy.extra_write = [run, &clock](unsigned, unsigned reg, uint16_t value) {
        if (reg == 28 && (value & 0x8000) != 0) run->start(clock);
    };
    phy.extra_read = [run, &clock, &phy, faults, cable](unsigned page, unsigned reg, uint16_t &value) {
        // Pages 0 to 3 are all accepted because selecting a pair may also have switched the page.
        if (page > 3 || reg != 28 || !run->started) return false;
        if (run->busy(clock, faults)) {
            value = 0x8000;
            return true;
        }
        value = m88_word(cable.pairs[phy.peek(22) & 3], faults.invalid);
        return true;
    };
}

// Start and busy share register 21, the pair codes sit in register 20 and the length counts in
// registers 16 to 19, all on page 7.
void attach_m88_paged_cable_test(Clause22Phy &phy, Clock &clock, const FunctionConfig &function) {
    constexpr unsigned PAGE = 7;
    auto run = std::make_shared<Run>();
    const CableTestFaults faults = CableTestFaults::of(function);
    const CableConfig cable = function.cable;
    phy.extra_write = [run, &clock](unsigned page, unsigned reg, uint16_t value) {
        // Bits 15 and 10 must both be set, so other writes to this control register do not start a
        // test.
        if (page == PAGE && reg == 21 && (value & 0x8400) == 0x8400) run->start(clock);
    };
    phy.extra_read = [run, &clock, &phy, faults, cable](unsigned page, unsigned reg, uint16_t &value) {
        if (page != PAGE || !run->started) return false;
        if (reg == 21) {
            // Only bit 11 is computed; the other bits are those that peek returns, so the host
            // sees its settings unchanged around the busy flag.
            value = static_cast<uint16_t>(run->busy(clock, faults) ? phy.peek(21, PAGE) | 0x0800
                                                                    : phy.peek(21, PAGE) & ~0x0800);
            return true;
        }
        // Status and lengths are answered only once the run is over; before that the hook has no
        // value of its own for them.
        if (run->busy(clock, faults)) return false;
        if (reg == 20) {
            value = pair_status_nibbles(cable, faults.invalid);
            return true;
        }
        if (reg >= 16 && reg <= 19) {
            const CablePairConfig &config = cable.pairs[reg - 16];
            value = static_cast<uint16_t>(faulty(config) ? counts(config.metres, 0.8018, 28.751, 255) : 0);
            return true;
        }
        return false;
    };
}

// Builds the capture of one pair: a counting lead, a marker byte, then samples that are all zero
// except one echo at the fault's distance. A good pair has no echo. The sample table must fit in
// the frame behind SAMPLES_AT.
std::vector<uint8_t> tirvo_capture(const CablePairConfig &pair) {
    constexpr size_t LEAD = TIRVO_LEAD, FRAME = 512, SAMPLES_AT = LEAD + 19;
    std::vector<uint8_t> frame(FRAME, 0);
    for (size_t i = 0; i < LEAD; ++i) frame[i] = static_cast<uint8_t>(0x10 + i);
    frame[LEAD] = 0x7F;
    if (pair.fault == Fault::Good) return frame;
    // The first sample past the near end whose distance reaches the metres.
    size_t sample = 5;
    while (sample + 1 < brel_tdr::kSamples && brel_tdr::kLength[sample] < pair.metres) ++sample;
    // The tables differ by fault, and a mismatch takes the negative one. A pair longer than the
    // table reaches uses its last sample.
    const double amplitude = pair.fault == Fault::Open    ? brel_tdr::kOpen[sample]
                             : pair.fault == Fault::Short ? brel_tdr::kShort[sample]
                                                          : brel_tdr::kNegMismatch[sample];
    // The amplitude is stored as a signed byte, so an echo of -3 becomes 0xFD.
    frame[SAMPLES_AT + sample] = static_cast<uint8_t>(static_cast<int8_t>(std::lround(amplitude)));
    return frame;
}

// There is no timed run here: the write that asks for a capture calls deliver twice before it
// returns, so deliver must be ready to be called from inside a register write.
void attach_tirvo_cable_test(Clause22Phy &phy, const FunctionConfig &function,
                             std::function<void(std::vector<uint8_t>)> deliver) {
    const CableTestFaults faults = CableTestFaults::of(function);
    const CableConfig cable = function.cable;
    // The whole register numbers: page = number >> 5, register = its low five bits.
    auto is = [](unsigned page, unsigned reg, unsigned number) { return page == number >> 5 && reg == (number & 0x1F); };
    auto pulsing = std::make_shared<bool>(false);
    phy.extra_read = [is, pulsing, faults, &phy](unsigned page, unsigned reg, uint16_t &value) {
        if (is(page, reg, 17)) {
            // While the PHY is pulsing the link bit reads down even if the link is up, and the
            // rest of register 17 comes through unchanged.
            const bool link = phy.link().up && !*pulsing;
            value = static_cast<uint16_t>(link ? phy.peek(17) | 0x0400 : phy.peek(17) & ~0x0400);
            return true;
        }
        if (!is(page, reg, 0x1FB6)) return false;
        value = faults.never_done ? 0 : 0x7000;  // never ready: the set-up fails
        return true;
    };
    phy.extra_write = [is, pulsing, faults, cable, deliver](unsigned page, unsigned reg, uint16_t value) {
        // Setting bit 15 of register 0, the PHY reset, is what ends pulsing and lets the link bit
        // show again.
        if (is(page, reg, 0) && (value & 0x8000) != 0) *pulsing = false;
        if (is(page, reg, 0x1F70) && (value & 1) != 0) *pulsing = true;
        if (!is(page, reg, 0x00B9) || (value & 1) == 0 || faults.no_capture) return;
        // Bit 0 is the request and the rest picks the pair: codes 10, 42, 74 and 106 stand for
        // pairs 0 to 3, so a write of 43 captures pair 1.
        const unsigned code = value & ~1u;
        // The test for less than 10 comes first because the subtraction is unsigned and would wrap
        // to a huge number.
        if (code < 10 || (code - 10) % 32 != 0 || (code - 10) / 32 > 3) return;
        // The capture in two frames, the second the longer: the bytes before the marker, then the rest.
        std::vector<uint8_t> capture = tirvo_capture(cable.pairs[(code - 10) / 32]);
        // The tail has to be copied before the resize below cuts it off; it begins with the marker
        // byte.
        std::vector<uint8_t> tail(capture.begin() + TIRVO_LEAD, capture.end());
        capture.resize(TIRVO_LEAD);
        deliver(std::move(capture));
        deliver(std::move(tail));
    };
}

// Register 16 is both the control and the result of pair 0, with pairs 1 to 3 in the registers
// after it.
void attach_88ec022_cable_test(Clause22Phy &phy, Clock &clock, const FunctionConfig &function) {
    constexpr unsigned PAGE = 5, CONTROL = 16;
    auto run = std::make_shared<Run>();
    const CableTestFaults faults = CableTestFaults::of(function);
    const CableConfig cable = function.cable;
    phy.extra_write = [run, &clock](unsigned page, unsigned reg, uint16_t value) {
        if (page == PAGE && reg == CONTROL && (value & 0x8000) != 0) run->start(clock);
    };
    phy.extra_read = [run, &clock, faults, cable](unsigned page, unsigned reg, uint16_t &value) {
        if (page != PAGE || reg < CONTROL || reg > CONTROL + 3 || !run->started) return false;
        if (run->busy(clock, faults)) {
            // During the run only the control register answers, with its busy bit; the other three
            // pairs have nothing to show yet.
            if (reg != CONTROL) return false;
            value = 0x8000;
            return true;
        }
        value = m88_word(cable.pairs[reg - CONTROL], faults.invalid);
        return true;
    };
}

void attach_telv_cable_test(Clause22Phy &phy, Clock &clock, const FunctionConfig &function) {
    constexpr unsigned PAGE = 5, CONTROL = 23, ENABLE = 28, WORDS = 16;
    auto run = std::make_shared<Run>();
    const CableTestFaults faults = CableTestFaults::of(function);
    const CableConfig cable = function.cable;
    phy.extra_write = [run, &clock, &phy](unsigned page, unsigned reg, uint16_t value) {
        // The enable bit must already be set in register 28 when the start is written; setting it
        // afterwards does not start the test.
        if (page == PAGE && reg == CONTROL && (value & 0x8000) != 0 && (phy.peek(ENABLE, PAGE) & 0x0080) != 0)
            run->start(clock);
    };
    phy.extra_read = [run, &clock, faults, cable](unsigned page, unsigned reg, uint16_t &value) {
        if (page != PAGE || !run->started) return false;
        if (reg == CONTROL) {
            value = run->busy(clock, faults) ? 0x8000 : faults.invalid ? 0x0000 : 0x4000;
            return true;
        }
        if (reg < WORDS || reg > WORDS + 3 || run->busy(clock, faults)) return false;
        const CablePairConfig &config = cable.pairs[reg - WORDS];
        // A zero word means neither open nor short, so a mismatch looks like a good pair here.
        if (!faulty(config)) {
            value = 0;
            return true;
        }
        unsigned count = counts(config.metres, 0.8018, 8.751, 255);
        // A count with a zero low nibble is moved up by one: 4 m needs 16 counts, becomes 17 and
        // still reads 4.88 m. The cap of 255 means the step never leaves the byte.
        if ((count & 0xF) == 0) ++count;
        // Bit 15 tells an open from a short: an open at 30 m gives 49 counts and reads 0x8031, a
        // short 0x0031.
        value = static_cast<uint16_t>((config.fault == Fault::Open ? 0x8000 : 0) | (count & 0xFF));
        return true;
    };
}

// Each start tests a single pair, so a host has to go through the pairs itself, waiting for every
// run to end before it reads the status.
void attach_atheros_cable_test(Clause22Phy &phy, Clock &clock, const FunctionConfig &function) {
    constexpr unsigned START = 22, STATUS = 28;
    struct State {
        Run run;
        unsigned pair = 0;
    };
    auto state = std::make_shared<State>();
    const CableTestFaults faults = CableTestFaults::of(function);
    const CableConfig cable = function.cable;
    phy.extra_write = [state, &clock](unsigned page, unsigned reg, uint16_t value) {
        if (page != 0 || reg != START || (value & 1) == 0) return;
        state->run.start(clock, CABLE_TEST_NS / 4);  // a pair takes a quarter of the test
        // Bits 9:8 choose the pair, so a write of 0x0201 tests pair 2. It is remembered because
        // the status register does not say which pair it describes.
        state->pair = (value >> 8) & 3;
    };
    phy.extra_read = [state, &clock, &phy, faults, cable](unsigned page, unsigned reg, uint16_t &value) {
        if (page != 0 || !state->run.started) return false;
        const bool busy = state->run.busy(clock, faults);
        if (reg == START) {
            // Bit 0 reads as 1 until the run ends and then clears by itself, whatever was last
            // written.
            value = static_cast<uint16_t>(busy ? phy.peek(START) | 1 : phy.peek(START) & ~1u);
            return true;
        }
        if (reg != STATUS || busy) return false;
        const CablePairConfig &config = cable.pairs[state->pair];
        const uint16_t code = faults.invalid ? 0x0300 : config.fault == Fault::Open ? 0x0200
                                                       : config.fault == Fault::Short ? 0x0100
                                                                                      : 0;
        // A short at 12.7 m reads 0x010C. Invalid data set both code bits but leave the length of
        // a faulty pair in place.
        value = static_cast<uint16_t>(code | (faulty(config) ? whole_metres(config) : 0));
        return true;
    };
}

// The test registers sit behind 16-bit addresses instead of PHY pages, so their handlers are
// returned for the caller to connect; only the standby bit is hooked on the PHY itself.
IndirectCableTest attach_lsi_indirect_cable_test(Clause22Phy &phy, Clock &clock, const FunctionConfig &function) {
    constexpr uint16_t CONTROL = 0xBA1B, STATUS = 0xBA1C, LENGTHS = 0xBA1D;
    auto run = std::make_shared<Run>();
    const CableTestFaults faults = CableTestFaults::of(function);
    const CableConfig cable = function.cable;
    phy.extra_read = [&phy](unsigned page, unsigned reg, uint16_t &value) {
        if (page != 0 || reg != 26) return false;  // standby while register 18 bit 2 is set
        value = static_cast<uint16_t>(phy.peek(26) | ((phy.peek(18) & 0x4) != 0 ? 0x8000 : 0));
        return true;
    };
    IndirectCableTest indirect;
    indirect.write = [run, &clock](uint16_t address, uint16_t value) {
        if (address == CONTROL && (value & 0x8400) == 0x8400) run->start(clock);
    };
    indirect.read = [run, &clock, faults, cable](uint16_t address, uint16_t &value) {
        if (!run->started) return false;
        const bool busy = run->busy(clock, faults);
        if (address == CONTROL) {
            // The value comes in holding what the register would read, and only bit 11 is changed.
            value = static_cast<uint16_t>(busy ? value | 0x0800 : value & ~0x0800);
            return true;
        }
        if (busy) return false;
        if (address == STATUS) {
            value = pair_status_nibbles(cable, faults.invalid);
            return true;
        }
        if (address >= LENGTHS && address < LENGTHS + 4) {
            const CablePairConfig &config = cable.pairs[address - LENGTHS];
            // Unlike the layouts that use faulty(), this one gives a length for a mismatch as
            // well.
            value = config.fault == Fault::Good ? 0 : whole_metres(config);
            return true;
        }
        return false;
    };
    return indirect;
}

// Tests one pair and has no run time: the result can be read right after the start, and the shared
// count of starts serves only to show that one happened and to vary the unsettled reading.
void attach_fast_ethernet_cable_test(Clause22Phy &phy, const FunctionConfig &function) {
    auto readings = std::make_shared<unsigned>(0);
    const CableTestFaults faults = CableTestFaults::of(function);
    const CablePairConfig pair = function.cable.pairs[0];
    phy.extra_write = [readings](unsigned page, unsigned reg, uint16_t value) {
        if (page == 0 && reg == 29 && value == 0xA000) ++*readings;
    };
    phy.extra_read = [readings, faults, pair](unsigned page, unsigned reg, uint16_t &value) {
        if (page != 0 || reg != 29 || *readings == 0) return false;
        unsigned count = faulty(pair) ? counts(pair.metres, 0.8, 0, 0x1FF) : 0;
        // Odd-numbered starts read one count more than even ones, so two measurements in a row
        // disagree: 20 m gives 26, then 25. The mask keeps a carry out of the flag bits.
        if (faults.unsettled) count = (count + (*readings & 1)) & 0x1FF;
        const uint16_t flags = pair.fault == Fault::Open ? 0x0200 : pair.fault == Fault::Short ? 0x0400 : 0;
        value = static_cast<uint16_t>(flags | count);
        return true;
    };
}

void attach_10g_copper_cable_test(Clause45Phy &phy, Clock &clock, const FunctionConfig &function) {
    constexpr unsigned MMD = Clause45Phy::VENDOR;
    constexpr uint16_t START = 0x1000;
    auto run = std::make_shared<Run>();
    const CableTestFaults faults = CableTestFaults::of(function);
    const CableConfig cable = function.cable;
    // Without an existing control register no test can be started, yet the result registers below
    // are still added.
    if (PhyRegister *control = phy.find(MMD, 0)) {
        // The start bit must be writable.
        control->writable = static_cast<uint16_t>(control->writable | START);
        // The handlers already on this shared control register are kept and called first, so its
        // other functions go on working.
        auto written = control->on_write;
        control->on_write = [run, &clock, written](uint16_t before, uint16_t after) {
            if (written) written(before, after);
            if ((after & START) != 0) run->start(clock);
        };
        auto read = control->on_read;
        control->on_read = [run, &clock, faults, read](uint16_t value) {
            if (read) value = read(value);
            // The bit follows the run and not the stored value, so it clears by itself when the
            // test ends.
            return static_cast<uint16_t>(run->busy(clock, faults) ? value | START : value & ~START);
        };
    }
    // The results do not look at the run: they read the same before, during and after a test. With
    // pair 0 short and pair 3 open the word is 0x2003.
    phy.add(MMD, 17, {.writable = 0, .on_read = [cable](uint16_t) {
                          uint16_t value = 0;
                          for (unsigned pair = 0; pair < 4; ++pair) {
                              const Fault fault = cable.pairs[pair].fault;
                              const unsigned nibble = fault == Fault::Short ? 0x3 : fault == Fault::Open ? 0x2 : 0x0;
                              value = static_cast<uint16_t>(value | nibble << (4 * pair));
                          }
                          return value;
                      }});
    for (unsigned pair = 0; pair < 4; ++pair) {
        const CablePairConfig config = cable.pairs[pair];
        phy.add(MMD, 18 + pair, {.writable = 0, .on_read = [config](uint16_t) {
                                     // Lengths are in tenths of a metre, rounded: 12.34 m reads
                                     // 123.
                                     return static_cast<uint16_t>(std::lround(config.metres * 10));
                                 }});
    }
}

void attach_10gbase_t_cable_test(Clause45Phy &phy, Clock &clock, const FunctionConfig &function) {
    constexpr unsigned MMD = Clause45Phy::VENDOR;
    constexpr uint16_t RUNNING = 0x10;
    auto run = std::make_shared<Run>();
    const CableTestFaults faults = CableTestFaults::of(function);
    const CableConfig cable = function.cable;
    // Bit 4 both starts the test and shows it running, and it is the only bit a host can write
    // here.
    phy.add(MMD, 0xC470, {.writable = RUNNING,
                          .on_read = [run, &clock, faults](uint16_t value) {
                              return static_cast<uint16_t>(run->busy(clock, faults) ? value | RUNNING
                                                                                    : value & ~RUNNING);
                          },
                          .on_write = [run, &clock](uint16_t, uint16_t after) {
                              if (after & RUNNING) run->start(clock);
                          }});
    phy.add(MMD, 0xC800, {.writable = 0, .on_read = [cable, faults](uint16_t) {
                              uint16_t value = 0;
                              for (unsigned pair = 0; pair < 4; ++pair) {
                                  const Fault fault = cable.pairs[pair].fault;
                                  // Invalid data put code 2 on all four pairs, whatever their
                                  // fault; a mismatch reads 0 like a good pair.
                                  const unsigned code = faults.invalid ? 2 : fault == Fault::Short ? 4
                                                                           : fault == Fault::Open  ? 7
                                                                                                   : 0;
                                  value = static_cast<uint16_t>(value | code << (4 * pair));
                              }
                              return value;
                          }});
    for (unsigned pair = 0; pair < 4; ++pair) {
        const CablePairConfig config = cable.pairs[pair];
        // The length registers are every second one: 0xC801, 0xC803, 0xC805 and 0xC807.
        phy.add(MMD, 0xC801 + 2 * pair, {.writable = 0, .on_read = [config](uint16_t) {
                                             const long metres = config.metres > 255 ? 255 : std::lround(std::floor(config.metres));
                                             // Whole metres go in the high byte, so 30.9 m reads
                                             // 0x1E00; the cap at 255 keeps the shifted value
                                             // within 16 bits.
                                             return static_cast<uint16_t>(metres << 8);
                                         }});
    }
}

}  // namespace sim
