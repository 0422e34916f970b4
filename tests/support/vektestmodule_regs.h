// The test-only module's hardware for the register, memory and interrupt tests: its register and FIFO slots
// reach the "regtest" function's model behind BAR 0 (sim/cards/regtest.h), its MSI and MSI-X slots the
// function's capabilities and MSI-X table, and its PHY, EEE and wake-up slots the small models below.
//
//     vektest::TestModule module;
//     vektest::HardwareModel hardware;
//     vektest::AttachHardware(module, &hardware);   // sets RegisterBarBytes and the module's Filler
//
// The machine's function is a "regtest" with a memory BAR of 0x20000 bytes and its MSI-X table at
// kMsixTableOffset of it (kRegTestMachine below).
#pragma once

#include <array>
#include <string>

#include "vektestmodule.h"

namespace vektest {

inline constexpr UINT32 kMsixTableOffset = 0x8000;
// One function of the "regtest" model at 0000:01:00.0 with the test module's ids; `faults` is the JSON object of
// its fault switches.
std::string RegTestMachine(const std::string &Faults = "{}");

struct HardwareModel {
    // MSI-X: the vectors the adapter reports (slot 221).
    UINT32 MsixVectorMask = 0x7;

    // The cable behind the PHY's time-domain reflectometry (clause 45, device 30): per pair (A to D) the
    // distance of the worst reflection and the pair's 4-bit status (low 3 bits 0: good).
    struct Pair {
        UINT32 Metres = 0;
        UINT16 Status = 0;
    };
    std::array<Pair, 4> Cable{};
    UINT32 TdrRunMs = 3000;          // virtual time a measurement takes
    bool TdrNeverCompletes = false;  // the measurement runs for ever
    int TdrRuns = 0;                 // measurements started

    // Energy-efficient Ethernet: parameters by id (VEK_EEE_PARAMS); the transmit LPI status (id 7) is computed:
    // with transmit and receive LPI enabled the link is in low-power idle once LpiIdleNs passed after the last
    // frame, and leaves it with every frame.
    std::array<UINT32, 16> Eee{};
    UINT64 LpiIdleNs = 80000;
    UINT32 FrameUs = 1000;         // virtual time every frame sent takes
    bool LpiNeverReturns = false;  // after the first frame the link never goes back to low-power idle
    bool TrafficKeepsLpi = false;  // frames do not wake the link: it stays in low-power idle
    int SupportCalls = 0, DefaultsCalls = 0;
    UINT64 Frames = 0;
    UINT64 LastFrameNs = 0;

    // Wake-up: the filters set and the status gathered from received frames (MAG magic packet for this
    // adapter, EX its own address, MC multicast, BC broadcast); ExtraWake is added to every frame's bits.
    UINT32 WakeFilters = 0;
    UINT32 WakeStatus = 0;
    UINT32 ExtraWake = 0;
};

// Gives the module register access through BAR 0 and, through its Filler, the slots above.
void AttachHardware(TestModule &Module, HardwareModel *Hardware);

}  // namespace vektest
