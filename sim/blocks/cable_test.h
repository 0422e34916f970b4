// The cable tests of the PHYs: each PHY kind runs its test in virtual time and reports the function's cable (the
// machine file's "cable" key: per pair good, open, short or mismatch and the metres to it) in its own registers
// and units. A card attaches the kind of its PHY; the kinds share the cable, the faults and the timing.
//
// Faults (the function's "faults"): "tdr_never_done" (the test's busy bit never clears), "tdr_invalid" (the LSI
// kind reports its data invalid, the m141 kind and the 10GBASE-T PHYs every pair not determined),
// "tdr_unsettled" (the fast-ethernet readings change with every reading, so no three agree).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "device_model.h"
#include "machine.h"

namespace sim {

class Clock;
class Clause22Phy;
class Clause45Phy;

struct CableTestFaults {
    bool never_done = false;
    bool invalid = false;
    bool unsettled = false;
    bool no_capture = false;
    static CableTestFaults of(const FunctionConfig &function);
    // The switches, for the definition of a model whose PHY has a cable test.
    static std::vector<FaultSwitch> fault_switches();
};

// How long a PHY's own test runs.
inline constexpr uint64_t CABLE_TEST_NS = 2'000'000'000;

// The maker's gigabit PHYs of the first LSI kind (clause 22): register 18 bit 2 enters standby (register 26 bit
// 15); register 30 bits 15:14 start the test, bit 15 reads 1 while it runs and bit 14 tells valid data; register
// 31 gives one pair per read (bits 1:0 the pair, 9:2 the metres, 15:14 10 open or short, 01 mismatch, 00 good).
void attach_lsi_cable_test(Clause22Phy &phy, Clock &clock, const FunctionConfig &function);

// The M88-class PHYs of the older discrete families (clause 22, plain registers): register 28 = 0x8000 starts
// the test and bit 15 reads 1 while it runs; then, with register 22 naming a pair (0-3), register 28 reads that
// pair's word: bits 14:13 the code (1 short, 2 open, 0 good or mismatch; 3 every pair under "tdr_invalid"), bits
// 7:0 a short's or open's length count (0.8018 m each, less 28.751 m).
void attach_m88_register_cable_test(Clause22Phy &phy, Clock &clock, const FunctionConfig &function);

// The M88-class PHYs of the m141 family (clause 22, page 7): register 7.21 bits 15 and 10 start the test, bit 11
// reads 1 while it runs; 7.20 holds a status nibble per pair (1 good, 2 open, 3 short, 4 mismatch read as short,
// 0 invalid); 7.16-7.19 the pairs' length counts (0.8018 m each, less 28.751 m).
void attach_m88_paged_cable_test(Clause22Phy &phy, Clock &clock, const FunctionConfig &function);

// The Tirvo PHYs (the YRD kind, clause 22 with registers beyond 31 paged by the whole number written to register
// 31): ready bits 14:12 in 0x1FB6 (never under "tdr_never_done"); register 17 bit 10 the link, which reads down once
// 0x1F70 bit 0 has put the PHY into its pulse mode (until a reset, register 0 bit 15); a pulse fired on a pair
// (0x00B9 written with the pair's code 10, 42, 74 or 106 and then bit 0 set) sends its capture to `deliver`, the
// MAC's receive path, in two frames: the TIRVO_LEAD bytes before the marker 0x7F, then the longer rest from the
// marker: the DC level 0 in the ten bytes from marker + 5, and the 251 samples from marker + 19: the pair's
// reflection, placed at the first sample whose distance in the engine's length table reaches the metres and sized
// from its short or open table (an open at the table's amplitude, a short at it, a mismatch at the negative
// mismatch table's, which stays below the short threshold; a good pair flat).
void attach_tirvo_cable_test(Clause22Phy &phy, const FunctionConfig &function,
                             std::function<void(std::vector<uint8_t>)> deliver);
// The capture of one pulse on a pair as the Tirvo kind sends it, whole (the tests and the benchmark build captures
// with it); the first frame its first TIRVO_LEAD bytes.
inline constexpr size_t TIRVO_LEAD = 40;
std::vector<uint8_t> tirvo_capture(const CablePairConfig &pair);

// The 88EC022 (the m130lan's PHY; clause 22, registers paged by register 22): 5.16 written with bit 15 starts the
// test and reads bit 15 while it runs; then 5.16-5.19 (the whole numbers 0xB0-0xB3) hold the pairs' words as the
// older M88 kind's: bits 14:13 1 short, 2 open (3 every pair under "tdr_invalid"), bits 7:0 a short's or open's
// length count (0.8018 m each, less 28.751 m).
void attach_88ec022_cable_test(Clause22Phy &phy, Clock &clock, const FunctionConfig &function);

// The Telv kind (the xk PHYs; clause 22, paged by register 22): with 5.28 bit 7 set, 5.23 written with bit 15
// starts the test; 5.23 reads bit 15 while it runs, then bit 14 when its data are valid (clear under
// "tdr_invalid"); 5.16-5.19 a word per pair: 0 for a good or mismatched pair, else bit 15 set for an open (clear
// for a short) and bits 7:0 the length count (0.8018 m each, less 8.751 m), whose low four bits, which also flag
// the fault, are never all 0 (the count is one more where they would be).
void attach_telv_cable_test(Clause22Phy &phy, Clock &clock, const FunctionConfig &function);

// The Atheros kind (the m118; clause 22): register 22 written with bit 0 set measures the pair in bits 9:8 for a
// quarter of the test time, bit 0 reading 1 meanwhile; register 28 then reads that pair's status: bits 9:8 10 open,
// 01 short, 11 invalid (every pair under "tdr_invalid"), 00 good or mismatch; bits 7:0 the whole metres (at most
// 255).
void attach_atheros_cable_test(Clause22Phy &phy, Clock &clock, const FunctionConfig &function);

// The second LSI kind (the m143): standby as the first kind (register 18 bit 2, register 26 bit 15); the test runs
// behind the PHY's indirect registers, which the card's indirect window hands to the kind first: 0xBA1B written
// with bits 15 and 10 starts it and reads bit 11 while it runs; 0xBA1C holds a nibble per pair (pair k in bits
// 4k+3:4k: 1 good, 2 open, 3 short, 4 mismatch, 0 invalid for every pair under "tdr_invalid"); 0xBA1D + k pair k's
// whole metres (at most 255, 0 for a good pair).
struct IndirectCableTest {
    std::function<bool(uint16_t address, uint16_t &value)> read;  // true: the kind answered the read
    std::function<void(uint16_t address, uint16_t value)> write;  // every write, after the window stored it
};
IndirectCableTest attach_lsi_indirect_cable_test(Clause22Phy &phy, Clock &clock, const FunctionConfig &function);

// The fast-ethernet PHY: register 29 takes 0xA000 to take a reading of pair A (bits 8:0 the distance in 0.8 m
// counts; bit 9 set for an open, bit 10 for a short; both clear for a good cable or a mismatch).
void attach_fast_ethernet_cable_test(Clause22Phy &phy, const FunctionConfig &function);

// The 10 Gb family's own copper PHY (MMD 30): 30.0 bit 12 starts the test and reads 1 while it runs; 30.17 a
// nibble per pair (bit 1 fault, bit 0 short); 30.18-30.21 the lengths in tenths of a metre.
void attach_10g_copper_cable_test(Clause45Phy &phy, Clock &clock, const FunctionConfig &function);

// The 10GBASE-T PHYs (MMD 30): 30.0xC470 bit 4 starts the test and reads 1 while it runs; 30.0xC800 a code per
// pair in 4 bits (4 short, 7 open, 2 not determined, 0 good); the metres in the high bytes of 0xC801 (pair A),
// 0xC803, 0xC805 and 0xC807.
void attach_10gbase_t_cable_test(Clause45Phy &phy, Clock &clock, const FunctionConfig &function);

}  // namespace sim
