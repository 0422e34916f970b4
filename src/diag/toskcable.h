// Cable diagnostics: the result record every cable function fills (test slots 44 and 82), its fault and pair
// codes, the quality grade beside it, and the cable test of the fast-ethernet PHY that the gigabit and
// fast-ethernet back ends both store.
#pragma once

#include <cstddef>

#include "tosk.h"

// The record the caller owns: the worst (or nearest) fault, then one status and distance per pair (A to D).
struct _TOSK_CABLE_TEST_RESULT {
    UINT32 CableFault;       // a TOSK_CABLE_FAULT code
    UINT32 FaultDistance;    // metres to that fault, 0 when none
    UINT32 FaultyPairCount;  // pairs whose PairStatus is not good
    struct {
        UINT32 PairStatus;    // a TOSK_PAIR_STATUS code
        UINT32 PairDistance;  // metres, as the PHY reported them
    } Pair[4];
};
static_assert(sizeof(TOSK_CABLE_TEST_RESULT) == 11 * sizeof(UINT32));
static_assert(offsetof(TOSK_CABLE_TEST_RESULT, Pair) == 3 * sizeof(UINT32));

// TOSK_CABLE_FAULT
inline constexpr UINT32 TOSK_CABLE_FAULT_NONE = 0;
inline constexpr UINT32 TOSK_CABLE_FAULT_SHORT = 1;
inline constexpr UINT32 TOSK_CABLE_FAULT_OPEN = 2;
inline constexpr UINT32 TOSK_CABLE_FAULT_TEST_ERROR = 3;   // the measurement gave no usable result
inline constexpr UINT32 TOSK_CABLE_FAULT_MISMATCH = 4;     // impedance mismatch
inline constexpr UINT32 TOSK_CABLE_FAULT_SERIAL_GRADE = 5; // a serial link graded by its signal-to-noise ratio

// TOSK_PAIR_STATUS
inline constexpr UINT32 TOSK_PAIR_STATUS_GOOD = 0;
inline constexpr UINT32 TOSK_PAIR_STATUS_SHORT = 1;
inline constexpr UINT32 TOSK_PAIR_STATUS_OPEN = 2;
inline constexpr UINT32 TOSK_PAIR_STATUS_NOT_DETERMINED = 3;  // invalid, busy or failed measurement
inline constexpr UINT32 TOSK_PAIR_STATUS_MISMATCH = 4;

// The quality grade: 9 good; 0 a short, an open or no result; 3 to 6 degraded; 0 to 5 a serial link's grade. A
// test passes when its slot returns 0 and the grade is not 0.
inline constexpr UINT32 TOSK_CABLE_QUALITY_GOOD = 9;
inline constexpr UINT32 TOSK_CABLE_QUALITY_BAD = 0;

// Room the TDR tests' reports (test slot 82's text) may fill, the terminating zero included: a caller hands a
// buffer of at least this size, and no writer goes past it.
inline constexpr UINT32 TOSK_TDR_REPORT_SIZE = 512;

// ---- The external 10GBASE-T PHY's pairs ------------------------------------------------------------------------

// The grade of a measurement of _ToskAquantiaPerformTdrCheck that found a bad cable: the pair codes of register
// 30.0xC800 (4 short, 7 open, 1-3 not determined, others good) with the pairs' metres (Distances as the check
// leaves them, pair A last). The nearest short or open is the fault; a pair not determined before any short or
// open ends the grade with CableFault 3 and the cable failure; without a short or open the cable grades 9.
// Result->FaultDistance holds the distance below which a fault is reported first (the caller's start value).
VEK_STATUS _ToskGradeAquantiaPairs(TOSK_ADAPTER_NODE *Node, const UINT32 Distances[4], TOSK_CABLE_TEST_RESULT *Result,
                                   UINT32 *Quality);

// ---- The fast-ethernet PHY's cable test (register 29) ------------------------------------------------------------

// Quality 9 and a cleared Result (when given), then the readings; a fault sets Quality 0 and, with a Result, pair
// 0 and the fault. Always 0.
VEK_STATUS _ToskFEPerformTdrCheck(TOSK_ADAPTER_NODE *Node, UINT32 *Quality, TOSK_CABLE_TEST_RESULT *Result);
// Slot 44: 100 Mb/s full duplex forced around the check, register 28 at 0 then 0x0040; 1 for a null node or Quality.
VEK_STATUS _ToskFEGetCableQuality(TOSK_ADAPTER_NODE *Node, TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality);
// Slot 82: 0 for a good cable, else the cable failure with "TDR Test located problem: ..." in Text; 1 for a null node.
VEK_STATUS _ToskFETdrTest(TOSK_ADAPTER_NODE *Node, CHAR *Text, UINT32 *Abort);
