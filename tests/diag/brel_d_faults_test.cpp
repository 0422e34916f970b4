// The gigabit back end's tests through the public test interface on the simulated cards, each with the fault
// switches that must make it fail: a loopback mode the MAC refuses, and the MSI-X test on each member of the
// m144's family (the m115 with its vector maps and its vector of the other causes, the m116 kind's others).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "brel_d.h"
#include "m144.h"
#include "pci.h"
#include "ring_engine.h"
#include "tosktests.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "veklink.h"
#include "vekoffload.h"

namespace diag_brel_d_faults_test {

namespace {

using namespace backendtest;

constexpr UINT32 kLoopbackSetupError = 0xC5DB701Bu;  // "Error setting up loopback mode"
constexpr UINT32 kInterruptTestFailed = 0xC5DB8002u;

// A member of the m144's family by its device id, with its MSI-X BAR.
std::string Member(const std::string &Device, const std::string &Extra = "") {
    return R"({"location": "0000:03:00.0", "vendor": "C41A", "device": ")" + Device +
           R"(", "subsystem_vendor": "E6B9", "subsystem_device": "B3E4", "model": "m144",
               "nvm": "builtin:m144-placeholder-serial",
               "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x4000"}])" +
           Extra + "}";
}
std::string WithFaults(const std::string &Faults) {
    return Faults.empty() ? "" : std::string(R"(, "faults": {)") + Faults + "}";
}

size_t CountLines(const std::vector<std::string> &Log, const std::string &Prefix, const std::string &Inside = "") {
    return static_cast<size_t>(std::count_if(Log.begin(), Log.end(), [&](const std::string &line) {
        return line.rfind(Prefix, 0) == 0 && line.find(Inside) != std::string::npos;
    }));
}

class GigabitFaults : public BackEnd {
  protected:
    void CountFrames() {
        sim::m144_rings(kM144).subscribe([this](const sim::RingEngine::FrameEvent &Event) {
            if (Event.kind == sim::RingEngine::FrameEvent::Kind::Sent) ++sent_;
        });
    }
    size_t sent_ = 0;
};

// ---- a loopback mode the MAC does not take ----------------------------------------------------------------------

// The loopback the MAC refuses is seen as refused: the run fails with 0xC5DB701B before a frame is sent, and
// afterwards the adapter is stopped without loopback, with the offload mode and the buffer split as found.
TEST_F(GigabitFaults, RefusedLoopbackFailsBeforeAnyFrame) {
    const struct {
        const char *Name;
        UINTN Id;  // 0: the MAC loopback of slot 21 directly
    } cases[] = {{"id 5", 5}, {"slot 21", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        TOSK_ADAPTER_NODE *node = Open(Member("2D7F", WithFaults(R"("loopback_refused": true)")), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        VEK_ADAPTER_HANDLE handle = node->AdapterHandle;
        UINT32 split = 0;
        ASSERT_EQ(VekReadMacRegister32(handle, 0x1000, &split), VEK_SUCCESS);
        const VEK_OFFLOAD_CAPABILITIES offloads = VekGetOffloadMode(handle);
        sent_ = 0;
        CountFrames();
        Console(0x900000);
        UINT32 stop = 0;
        if (c.Id != 0) {
            EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, c.Id, &stop, nullptr, nullptr), kLoopbackSetupError);
        } else {
            TOSK_TXRX_PARAMETERS *params = Params();
            EXPECT_EQ(_ToskBrelTestMacLoopback(node, params, nullptr, 0, nullptr, &stop), kLoopbackSetupError);
        }
        EXPECT_NE(Written().find("Asked for loopback mode 1 got 0\n"), std::string::npos) << Written();
        EXPECT_EQ(sent_, 0u);
        UINT32 now = 0;
        ASSERT_EQ(VekReadMacRegister32(handle, 0x1000, &now), VEK_SUCCESS);
        EXPECT_EQ(now, split);
        EXPECT_EQ(VekGetOffloadMode(handle) & VEK_OFFLOAD_TSO, offloads & VEK_OFFLOAD_TSO);
        EXPECT_EQ(_VekHandleToStructurePtr(handle)->AdapterStopped, TRUE);
        VEK_LINK_STATE state{};
        state.Size = sizeof state;
        ASSERT_EQ(VekGetLinkState(handle, &state), VEK_SUCCESS);
        EXPECT_EQ(state.LoopbackMode, VEK_LOOPBACK_MODE_NONE);
        EXPECT_TRUE(sim::m144_log_problems(kM144).empty());
        TearDown();
    }
}

// ---- the MSI-X test on each member of the family ----------------------------------------------------------------

// Id 44 on the m115 (its causes through vector maps, the last vector the other causes' through the legacy
// registers), the m116, the m120 and the M145: each passes, and each switch of the interrupt block fails it with
// 0xC5DB8002; the table, the capability and the interrupt configuration are as before either way.
TEST_F(GigabitFaults, MsixTestOnEachMemberOfTheFamily) {
    struct Case {
        const char *Device;
        std::string Faults;
        UINT32 Status;
        size_t Messages;  // MSI-X messages written
    };
    const Case cases[] = {
        // The m115: ten vectors, each once in the delivery pass and all but the last again in the auto-clear pass.
        {"2D5A", "", VEK_SUCCESS, 10 + 9},
        {"2D5A", R"("irq_lost_vector": 9)", kInterruptTestFailed, 9},   // the other causes' vector
        {"2D5A", R"("irq_stuck_cause": 31)", kInterruptTestFailed, 9},  // the other causes never set
        {"2D5A", R"("irq_no_auto_clear": true)", kInterruptTestFailed, 10 + 9},
        {"2D5A", R"("irq_no_message": true)", kInterruptTestFailed, 0},
        // The m116 kind: the eight vectors of the table, each masked while raised and delivered on unmask.
        {"2D5B", "", VEK_SUCCESS, 8},
        {"2D5B", R"("irq_lost_vector": 5)", kInterruptTestFailed, 5},
        {"2D5B", R"("irq_no_auto_clear": true)", kInterruptTestFailed, 8},
        {"2D5C", "", VEK_SUCCESS, 8},
        {"2D5C", R"("irq_stuck_cause": 0)", kInterruptTestFailed, 0},
        {"2D5E", "", VEK_SUCCESS, 8},
        {"2D5E", R"("irq_no_message": true)", kInterruptTestFailed, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.Device) + " " + c.Faults);
        TOSK_ADAPTER_NODE *node = Open(Member(c.Device, WithFaults(c.Faults)), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        VEK_ADAPTER_HANDLE handle = node->AdapterHandle;
        const sim::MsixCapability capability = sim::msix_capability(kM144);
        // A table of the driver's own, which the run must leave as it is.
        for (UINT32 v = 0; v < capability.vectors; ++v) {
            ASSERT_EQ(VekWriteMsixMemory32(handle, 4 * v + 0, 0xFEE00000 + 16 * v), VEK_SUCCESS);
            ASSERT_EQ(VekWriteMsixMemory32(handle, 4 * v + 2, 0x40 + v), VEK_SUCCESS);
        }
        std::vector<uint32_t> before(4 * capability.vectors), after(4 * capability.vectors);
        for (UINT32 v = 0; v < capability.vectors; ++v) ASSERT_TRUE(sim::msix_vector(kM144, v, &before[4 * v]));
        UINT32 control = 0;
        VekReadPciConfig32(node->DeviceLocation, 0x70 / 4, &control);
        sim::m144_clear_log(kM144);

        UINT32 stop = 0;
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 44, &stop, nullptr, nullptr), c.Status);

        const std::vector<std::string> log = sim::m144_log(kM144);
        EXPECT_EQ(CountLines(log, "irq msix ", " = "), c.Messages);
        for (UINT32 v = 0; v < capability.vectors; ++v) ASSERT_TRUE(sim::msix_vector(kM144, v, &after[4 * v]));
        EXPECT_EQ(after, before);
        UINT32 now = 0;
        VekReadPciConfig32(node->DeviceLocation, 0x70 / 4, &now);
        EXPECT_EQ(now, control);
        UINT32 value = 0xFFFFFFFF;
        for (UINT32 offset : {0x1514u, 0x1524u, 0x152Cu, 0x00D0u, 0x1600u, 0x1624u}) {
            EXPECT_EQ(VekReadMacRegister32(handle, offset, &value), VEK_SUCCESS);
            EXPECT_EQ(value, 0u) << std::hex << offset;
        }
        EXPECT_TRUE(_VekHandleToStructurePtr(handle)->AdapterStopped);
        // The interrupt block's own checks stay clean. (The reset at the start programs queue 0 of the m115 and
        // m116 in their generation's order, receiver and queue on before the ring's base, which the ring engine
        // logs: not this test's concern.)
        EXPECT_EQ(CountLines(log, "violation irq"), 0u);
        TearDown();
    }
}

}  // namespace

}  // namespace diag_brel_d_faults_test
