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

namespace diag_brel_d_faults_test {
namespace {
using namespace backendtest;
TEST_F(GigabitFaults, ExploreM142) {
    const std::string m142 = R"({"location": "0000:03:00.0", "vendor": "C41A", "device": "2D60", "model": "m142", "firmware": {"fwsm": "0x8002"}, "link_partner": {"eee": true}, "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x4000"}], "otp": "builtin:station", "wire": {"peer": [{"role": "echo"}, {"role": "commands"}]}})";
    for (UINTN id : {33, 40, 1033, 1040}) {
        TOSK_ADAPTER_NODE *node = Open(id < 1000 ? m142 : Member("2D7F", R"(, "wire": {"peer": [{"role": "echo"}, {"role": "commands"}]})"), kTxRxFlags);
        if (id > 1000) id -= 1000;
        ASSERT_NE(node, nullptr);
        Console(0x900000 | 0x100000);
        int shown = 0;
        sim::m144_rings(kM144).subscribe([&shown](const sim::RingEngine::FrameEvent &e) {
            if (shown++ > 5) return;
            std::printf("event %d len %zu wire %zu q %u:", static_cast<int>(e.kind), e.length, e.wire_length, e.queue);
            for (size_t i = 0; e.data != nullptr && i < 20; ++i) std::printf(" %02X", e.data[i]);
            std::printf("\n");
        });
        UINT32 stop = 0;
        const VEK_STATUS s = ToskPerformDiagnosticTest(node, nullptr, 0, id, &stop, nullptr, nullptr);
        std::printf("id %u -> 0x%08X\n", static_cast<unsigned>(id), s);
        const std::string w = Written();
        size_t at = 0;
        shown = 0;
        while ((at = w.find('\n', at)) != std::string::npos && shown < 400) {
            ++at;
            const size_t end = w.find('\n', at);
            const std::string line = w.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (line.find("SRRCTL") == std::string::npos && line.find("Wrote") == std::string::npos) {
                if (line.find("ad offset") != std::string::npos || line.find("ompare size") != std::string::npos ||
                    line.find("ength") != std::string::npos) { std::printf("%s\n", line.c_str()); ++shown; }
            }
        }
        const TOSK_CORRUPTED_PACKET_DATA &cp = node->CorruptedPacket;
        if (cp.Valid) {
            std::printf("bad %u size %u\nsent:", cp.BadOffset, cp.CompareSize);
            for (UINT32 i = 0; i < cp.CompareSize && i < 160; ++i) std::printf(" %02X", cp.SentPacket[i]);
            std::printf("\nrecv:");
            for (UINT32 i = 0; i < cp.CompareSize && i < 160; ++i) std::printf(" %02X", cp.ReceivedPacket[i]);
            std::printf("\n");
        }
        TearDown();
    }
}
}  // namespace
}  // namespace diag_brel_d_faults_test
