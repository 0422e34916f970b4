// The gigabit back end's hardware-feature tests on simulated cards, run through the public test interface: the
// thermal alarms of the m144 (id 47), the circuit breaker of the m115 profile and of the chipset LAN function, the
// DMA coalescing (id 50) and the time-aware shaping tests (ids 51-54) of the m141. Each case states what the test
// answers and what it leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "brel_d.h"
#include "chipsetlan.h"
#include "m144.h"
#include "pci.h"
#include "refusedalloc.h"
#include "ring_engine.h"
#include "simapi.h"
#include "tosk.h"
#include "tosktests.h"

namespace diag_brel_d_hw_test {

namespace {

using namespace backendtest;

VEK_STATUS RunId(TOSK_ADAPTER_NODE *Node, UINTN Id) {
    UINT32 stop = 0;
    CHAR report[512] = {};
    return ToskPerformDiagnosticTest(Node, nullptr, 0, Id, &stop, nullptr, report);
}

UINT32 Reg(const std::string &Location, UINT32 Offset) { return sim::register_peek(Location, 0, Offset); }

std::string Faults(const std::string &Body) { return R"(, "faults": {)" + Body + "}"; }

// ---- Thermal alarms -------------------------------------------------------------------------------------------------

class Thermal : public BackEnd {};

TEST_F(Thermal, AlarmsRiseAndFallAtTheirTripPointsAndTheTripsComeBack) {
    const struct {
        const char *Name;
        std::string Faults;
        VEK_STATUS Expected;
        bool TripsWritten;
    } cases[] = {
        {"healthy sensor", "", VEK_SUCCESS, true},
        {"flags a degree late", R"("thermal_late": true)", 0xC5DB8021, true},
        {"stuck semaphore", R"("semaphore_stuck": true)", 0xC5DB8021, false},
        {"start of exactly 90", R"("temperature": 90)", VEK_SUCCESS, true},
        {"start of 91", R"("temperature": 91)", 0xC5DB8019, false},
        {"reading with bit 8 set", R"("temperature": 300)", 0xC5DB8019, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        TOSK_ADAPTER_NODE *node = Open(M144(c.Faults.empty() ? "" : Faults(c.Faults)), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        const UINT32 trips[] = {Reg(kM144, 0x8104), Reg(kM144, 0x8108), Reg(kM144, 0x810C)};
        VekEnableDebugPrint(0x100004);  // the test's lines and every register write
        Console();
        EXPECT_EQ(RunId(node, 47), c.Expected);
        const std::string log = Written();
        EXPECT_EQ(log.find("Write MAC Register offset 0x00008104 = 0x030a006e") != std::string::npos, c.TripsWritten);
        if (std::string(c.Name) == "flags a degree late") {
            EXPECT_NE(log.find("Thermal state : 1\t111\tFALSE \tFALSE \tFALSE "), std::string::npos) << log;
            EXPECT_EQ(log.find("\t112\t"), std::string::npos);
        }
        EXPECT_EQ(Reg(kM144, 0x811C) & 0x80000000u, 0u);  // the override is off
        EXPECT_EQ(Reg(kM144, 0x8104), trips[0]);
        EXPECT_EQ(Reg(kM144, 0x8108), trips[1]);
        EXPECT_EQ(Reg(kM144, 0x810C), trips[2]);
        EXPECT_EQ(sim::m144_log_problems(kM144), std::vector<std::string>{});
        TearDown();
    }
}

// The semaphore refused part way: in a step the test fails, at the clean-up alone it passes. Either way the override
// goes off and the trip points come back all the same, written without the semaphore (the sensor logs those four
// writes), since a forced reading left on would hide the adapter's real temperature from its own protection.
TEST_F(Thermal, ACleanUpWithoutTheSemaphoreStillPutsTheSensorBack) {
    TOSK_ADAPTER_NODE *node = Open(M144(""), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    const uint64_t before = sim::m144_semaphore_takes(kM144);
    ASSERT_EQ(RunId(node, 47), VEK_SUCCESS);
    const uint64_t after = sim::m144_semaphore_takes(kM144);
    ASSERT_GT(after, before + 4);
    TearDown();
    const struct {
        const char *Name;
        uint64_t Takes;  // the semaphore's takes granted from the load
        VEK_STATUS Expected;
    } cases[] = {
        {"refused from the third step on", before + 3, 0xC5DB8021},
        {"refused at the clean-up only", after - 1, VEK_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        node = Open(M144(Faults(R"("semaphore_refused_after": )" + std::to_string(c.Takes))), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        const UINT32 trips[] = {Reg(kM144, 0x8104), Reg(kM144, 0x8108), Reg(kM144, 0x810C)};
        EXPECT_EQ(RunId(node, 47), c.Expected);
        EXPECT_EQ(Reg(kM144, 0x811C) & 0x80000000u, 0u);  // the override is off
        EXPECT_EQ(Reg(kM144, 0x8104), trips[0]);
        EXPECT_EQ(Reg(kM144, 0x8108), trips[1]);
        EXPECT_EQ(Reg(kM144, 0x810C), trips[2]);
        EXPECT_EQ(sim::m144_log_problems(kM144),
                  std::vector<std::string>(4, "violation thermal register written without the software semaphore"));
        TearDown();
    }
}

// ---- The circuit breaker ----------------------------------------------------------------------------------------------

std::string M115(const std::string &Device, const std::string &Extra = "") {
    return R"({"location": "0000:03:00.0", "vendor": "C41A", "device": ")" + Device +
           R"(", "model": "m144", "nvm": "builtin:m144-placeholder-serial",
               "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x4000"}])" +
           Extra + "}";
}

// Every register of the m115 kind's circuit-breaker range.
std::vector<UINT32> CbRange() {
    std::vector<UINT32> values;
    for (UINT32 offset = 0xA000; offset < 0xB000; offset += 4) values.push_back(Reg(kM144, offset));
    return values;
}

class CircuitBreaker : public BackEnd {};

TEST_F(CircuitBreaker, FilterBlocksAndPassesAndLeavesTheBreakerAsFound) {
    const struct {
        const char *Name;
        const char *Device;
        std::string Faults;
        VEK_STATUS Expected;
    } cases[] = {
        {"m115", "2D5A", "", VEK_SUCCESS},
        {"diagnostics always on", "2DB1", "", VEK_SUCCESS},
        {"filter forwarding blocked frames", "2D5A", R"("cb_forwards_blocked": true)", 0xC5DB701D},
        {"diagnostics off", "2D5A", R"("cb_diagnostics_off": true)", 0xC5DB8014},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        TOSK_ADAPTER_NODE *node = Open(M115(c.Device, c.Faults.empty() ? "" : Faults(c.Faults)), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        const std::vector<UINT32> before = CbRange();
        VEK_LINK_SETTINGS link{};
        link.Size = sizeof link;
        ASSERT_EQ(VekGetLinkSettings(node->AdapterHandle, &link), VEK_SUCCESS);
        sim::m144_clear_log(kM144);
        EXPECT_EQ(ToskTestCircuitBreakerFilter(node), c.Expected);
        const std::vector<std::string> log = sim::m144_log(kM144);
        const auto blocked = std::count(log.begin(), log.end(), std::string("cb block transmit"));
        EXPECT_EQ(blocked, c.Expected == VEK_SUCCESS ? 100 : 0);
        EXPECT_EQ(CbRange(), before);
        VEK_LINK_SETTINGS after{};
        after.Size = sizeof after;
        ASSERT_EQ(VekGetLinkSettings(node->AdapterHandle, &after), VEK_SUCCESS);
        EXPECT_EQ(after.LoopbackMode, link.LoopbackMode);
        EXPECT_EQ(after.AutoNegEnabled, link.AutoNegEnabled);
        EXPECT_EQ(sim::m144_log_problems(kM144), std::vector<std::string>{});
        TearDown();
    }
}

// A frame buffer that could not be had is an allocation failure, not a feature the adapter lacks; nothing is touched.
TEST_F(CircuitBreaker, FailedFrameAllocationIsReportedAsSuch) {
    TOSK_ADAPTER_NODE *node = Open(M115("2D5A"), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    const std::vector<UINT32> before = CbRange();
    sim::m144_clear_log(kM144);
    g_refused_size = 100;  // the filter test's frame
    const VEK_STATUS status = _ToskM115TestCircuitBreakerFilter(node);
    g_refused_size = 0;
    EXPECT_EQ(status, 0xC5DA2013u);
    EXPECT_EQ(CbRange(), before);
    EXPECT_TRUE(sim::m144_log(kM144).empty());
}

TEST_F(CircuitBreaker, OtherKindsAreNotSupported) {
    for (const char *device : {"2D5B", "2D5C"}) {  // MAC types 62 and 64
        SCOPED_TRACE(device);
        TOSK_ADAPTER_NODE *node = Open(M115(device), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        sim::m144_clear_log(kM144);
        EXPECT_EQ(ToskTestCircuitBreakerFilter(node), 0xC5DB8014u);
        EXPECT_TRUE(sim::m144_log(kM144).empty());
        TearDown();
    }
}

// A reset of an open m115 or m116 programs receive queue 0 with the queue stopped: the ring never moves under a
// running queue. The first reset sets the ring up, a second one writes it again; both leave the queue and the
// receiver running on a ring of their own.
TEST_F(CircuitBreaker, ResetOfAnOpenM115OrM116LeavesTheAccessLogClean) {
    for (const char *device : {"2D5A", "2DB1", "2D5B"}) {
        SCOPED_TRACE(device);
        TOSK_ADAPTER_NODE *node = Open(M115(device), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        for (int reset = 1; reset <= 2; ++reset) {
            SCOPED_TRACE(reset);
            sim::m144_clear_log(kM144);
            ASSERT_EQ(VekResetAdapter(node->AdapterHandle), VEK_SUCCESS);
            EXPECT_EQ(sim::m144_log_problems(kM144), std::vector<std::string>{});
            const UINT32 length = Reg(kM144, 0x2808);
            EXPECT_NE(Reg(kM144, 0x2800), 0u);
            EXPECT_NE(length, 0u);
            EXPECT_EQ(Reg(kM144, 0x2818), length / 16 - 1);   // every descriptor but one handed to the queue
            EXPECT_NE(Reg(kM144, 0x2828) & 0x02000000u, 0u);  // the queue runs
            EXPECT_NE(Reg(kM144, 0x0100) & 0x2u, 0u);         // and so does the receiver
        }
        TearDown();
    }
}

TEST_F(CircuitBreaker, RegisterTestPassesFailsOnAStuckBitAndNeedsDiagnostics) {
    const struct {
        const char *Name;
        const char *Device;
        std::string Faults;
        VEK_STATUS Expected;
        bool Writes;
    } cases[] = {
        {"m115", "2D5A", "", VEK_SUCCESS, true},
        {"diagnostics always on", "2DB1", "", VEK_SUCCESS, true},
        {"stuck bit", "2D5A", R"("stuck_bit": {"offset": 41160, "bits": 256})", 0xC5DB8001, true},
        {"without diagnostics", "2D5A", R"("cb_diagnostics_off": true)", 0xC5DB8001, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        TOSK_ADAPTER_NODE *node = Open(M115(c.Device, c.Faults.empty() ? "" : Faults(c.Faults)), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        sim::register_write(kM144, 0, 0xA0C0, 0x12345678);
        const std::vector<UINT32> before = CbRange();
        VekEnableDebugPrint(0x4);  // every register write
        Console();
        EXPECT_EQ(_ToskM115TestCircuitBreakerRegisters(node), c.Expected);
        EXPECT_EQ(Written().find("Write MAC Register offset 0x0000a87c") != std::string::npos, c.Writes);
        EXPECT_EQ(CbRange(), before);  // the manageability's configuration is back
        TearDown();
    }
}

// The chipset kind reaches its breaker through the indirect access.
TEST_F(CircuitBreaker, ChipsetDiagnosticsThroughTheIndirectAccess) {
    const struct {
        const char *Name;
        const char *Faults;
        BOOLEAN Enabled;
    } cases[] = {
        {"healthy", "", TRUE},
        {"diagnostics off", R"("cb_diagnostics_off": true)", FALSE},
        {"indirect access never done", R"("cb_indirect_never_done": true)", FALSE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string lan = R"({"location": "0000:06:00.0", "vendor": "C41A", "device": "2D53",
            "model": "chipsetlan", "generation": "ukb8", "flash": {"chip": "capacity2m"},
            "flash_region": {"base": 1, "limit": 2},
            "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x1000"}], "faults": {)" +
                                std::string(c.Faults) + "}}";
        TOSK_ADAPTER_NODE *node = Open(lan, kToolFlags);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(_ToskIsCBDiagnosticEnabled(node->AdapterHandle), c.Enabled);
        if (c.Enabled == FALSE) {
            EXPECT_EQ(ToskTestCircuitBreakerFilter(node), 0xC5DB8014u);
        }
        EXPECT_TRUE(sim::chipsetlan_log_problems("0000:06:00.0").empty());
        TearDown();
    }
}

// The whole filter test on a chipset LAN function with its data path: the transmit rule's 100 frames stopped before
// the wire, the receive rule's passed to the wire and counted but never placed, 400 passed in pass mode; a filter
// that forwards what it should block fails the first pass. Afterwards the breaker's registers (behind the indirect
// access) and the link settings are as found.
std::vector<UINT32> ChipsetCbRegisters(VEK_ADAPTER_HANDLE Handle) {
    std::vector<UINT32> values;
    for (UINT32 base : {0x01000u, 0x01100u, 0x01200u, 0x01300u, 0x02000u, 0x02100u, 0x02600u, 0x03000u, 0x03600u}) {
        for (UINT32 i = 0; i < 32; ++i) {
            UINT32 value = 0xDEADBEEF;
            EXPECT_EQ(_VekReadCircuitBreakerReg32(Handle, base + 8 * i, &value), VEK_SUCCESS);
            values.push_back(value);
        }
    }
    for (UINT32 further : {0x030F8u, 0x020F8u}) {
        UINT32 value = 0xDEADBEEF;
        EXPECT_EQ(_VekReadCircuitBreakerReg32(Handle, further, &value), VEK_SUCCESS);
        values.push_back(value);
    }
    return values;
}

TEST_F(CircuitBreaker, ChipsetFilterBlocksAndPassesOnItsDataPath) {
    const struct {
        const char *Name;
        const char *Faults;
        VEK_STATUS Expected;
        long Blocked;
    } cases[] = {
        {"healthy", "", VEK_SUCCESS, 100},
        {"filter forwarding blocked frames", R"("cb_forwards_blocked": true)", 0xC5DB701D, 0},
    };
    const std::string location = "0000:06:00.0";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string lan = R"({"location": "0000:06:00.0", "vendor": "C41A", "device": "2D53",
            "model": "chipsetlan", "generation": "ukb8", "flash": {"chip": "capacity2m"},
            "flash_region": {"base": 1, "limit": 2},
            "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x1000"}], "faults": {)" +
                                std::string(c.Faults) + "}}";
        TOSK_ADAPTER_NODE *node = Open(lan, kTxRxFlags);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(_VekWriteCircuitBreakerReg32(node->AdapterHandle, 0x01208, 0x12345678), VEK_SUCCESS);
        const std::vector<UINT32> before = ChipsetCbRegisters(node->AdapterHandle);
        VEK_LINK_SETTINGS link{};
        link.Size = sizeof link;
        ASSERT_EQ(VekGetLinkSettings(node->AdapterHandle, &link), VEK_SUCCESS);
        const size_t logged = sim::chipsetlan_log(location).size();
        EXPECT_EQ(ToskTestCircuitBreakerFilter(node), c.Expected);
        const std::vector<std::string> log = sim::chipsetlan_log(location);
        EXPECT_EQ(std::count(log.begin() + static_cast<std::ptrdiff_t>(logged), log.end(), std::string("cb block transmit")),
                  c.Blocked);
        EXPECT_EQ(std::count(log.begin() + static_cast<std::ptrdiff_t>(logged), log.end(), std::string("cb block receive")),
                  c.Blocked);
        EXPECT_EQ(ChipsetCbRegisters(node->AdapterHandle), before);
        VEK_LINK_SETTINGS after{};
        after.Size = sizeof after;
        ASSERT_EQ(VekGetLinkSettings(node->AdapterHandle, &after), VEK_SUCCESS);
        EXPECT_EQ(after.LoopbackMode, link.LoopbackMode);
        EXPECT_EQ(after.AutoNegEnabled, link.AutoNegEnabled);
        EXPECT_EQ(sim::chipsetlan_log_problems(location), std::vector<std::string>{});
        TearDown();
    }
}

// ---- The m141: DMA coalescing and time-aware shaping --------------------------------------------------------------

std::string M141(const std::string &Extra = "") {
    return R"({"location": "0000:03:00.0", "vendor": "C41A", "device": "2D5F", "model": "m141",
               "otp": "builtin:station", "firmware": {"fwsm": "0x8002"},
               "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x4000"}])" +
           Extra + "}";
}

constexpr UINT32 kShapingRegisters[] = {0x0400, 0x355C, 0x3570, 0x3404, 0x3574, 0xB640, 0x3828,
                                        0x3928, 0x3A28, 0x3B28, 0x3004, 0x3044, 0x300C, 0x304C};
std::vector<UINT32> Shaping() {
    std::vector<UINT32> values;
    for (UINT32 offset : kShapingRegisters) values.push_back(Reg(kM144, offset));
    return values;
}

class M141Shaping : public BackEnd {};

// The frames go with coalescing on (its watchdog as found), and the control is as found afterwards.
TEST_F(M141Shaping, DmaCoalescingSendsItsFramesAndPutsItsControlBack) {
    TOSK_ADAPTER_NODE *node = Open(M141(), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(VekWriteMacRegister32(node->AdapterHandle, 0x2508, 0x10), VEK_SUCCESS);  // a watchdog of its own
    size_t sent = 0, coalesced = 0;
    sim::m144_rings(kM144).subscribe([&sent, &coalesced](const sim::RingEngine::FrameEvent &e) {
        if (e.kind != sim::RingEngine::FrameEvent::Kind::Sent) return;
        ++sent;
        if (Reg(kM144, 0x2508) == (0x80000000u | 0x10)) ++coalesced;
    });
    EXPECT_EQ(RunId(node, 50), VEK_SUCCESS);
    EXPECT_EQ(Reg(kM144, 0x2508), 0x10u);
    EXPECT_GE(sent, 100u);
    EXPECT_EQ(coalesced, sent);
    EXPECT_TRUE(sim::m144_log_problems(kM144).empty());
}

TEST_F(M141Shaping, TestsPassAndFailOnEachSwitchWithTheRegistersAsBefore) {
    const struct {
        UINTN Id;
        std::string Faults;
        VEK_STATUS Expected;
    } cases[] = {
        {51, "", VEK_SUCCESS},
        {52, "", VEK_SUCCESS},
        {53, "", VEK_SUCCESS},
        {54, "", VEK_SUCCESS},
        {51, R"("shaper_ignores_idle_slope": true)", 0xC5DB8025},
        {52, R"("shaper_ignores_idle_slope": true)", 0xC5DB8026},
        {53, R"("shaper_ignores_priority": true)", 0xC5DB8027},
        {54, R"("fetch_timer_ignored": true)", 0xC5DB8028},
        {51, R"("timesync_stopped": true)", 0xC5DB8025},
        {54, R"("timesync_stopped": true)", 0xC5DB8028},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.Id) + " " + c.Faults);
        TOSK_ADAPTER_NODE *node = Open(M141(c.Faults.empty() ? "" : Faults(c.Faults)), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        // The engine in its slot, after the reset its wrapper makes: the shaping registers come back as it found them.
        ASSERT_EQ(VekResetAdapter(node->AdapterHandle), VEK_SUCCESS);
        const std::vector<UINT32> before = Shaping();
        UINT32 stop = 0;
        const VEK_STATUS status =
            node->FunctionTable.ToskFuncQavTestsEngine(node, static_cast<UINT32>(c.Id), 0, &stop);
        EXPECT_EQ(status, c.Expected == VEK_SUCCESS ? VEK_SUCCESS : _ToskMakeCode(c.Expected));
        EXPECT_EQ(Shaping(), before);
        EXPECT_EQ(sim::m144_log_problems(kM144), std::vector<std::string>{});
        TearDown();
    }
}

}  // namespace

}  // namespace diag_brel_d_hw_test
