// The gigabit back end's tests through the public test interface on the simulated cards, each with the fault
// switches that must make it fail: a loopback mode the MAC or the PHY refuses, the MSI-X test on each member of the
// m144's family (the m115 with its vector maps and its vector of the other causes, the m116 kind's others), the
// offload tests on the m141 family's whole transmit units, and the m141's shadow RAM test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "brel_d.h"
#include "m111.h"
#include "m144.h"
#include "pci.h"
#include "process.h"
#include "ring_engine.h"
#include "tosktests.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "veklink.h"
#include "vekoffload.h"
#include "vekos.h"
#include "nvm_seal.h"
#include "filebytes.h"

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

// The loopback the MAC or the PHY refuses is seen as refused: the run fails with 0xC5DB701B before a frame is sent,
// and afterwards the adapter is stopped without loopback, with the offload mode and the buffer split as found.
TEST_F(GigabitFaults, RefusedLoopbackFailsBeforeAnyFrame) {
    const struct {
        const char *Name;
        UINTN Id;  // 0: the MAC loopback of slot 21 directly
        const char *Fault;
        const char *Line;
    } cases[] = {
        {"id 5", 5, R"("loopback_refused": true)", "Asked for loopback mode 1 got 0\n"},
        {"slot 21", 0, R"("loopback_refused": true)", "Asked for loopback mode 1 got 0\n"},
        {"id 6", 6, R"("phy_loopback_refused": true)", "Asked for loopback mode 2 got 0\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        TOSK_ADAPTER_NODE *node = Open(Member("2D7F", WithFaults(c.Fault)), kTxRxFlags);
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
        EXPECT_NE(Written().find(c.Line), std::string::npos) << Written();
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

// ---- the m141 family: frames of whole transmit units, the shadow RAM ---------------------------------------------

// The m142 of revision 0 sends whole 128-byte units only: the VLAN test (its frames in bursts, each tagged by the
// adapter and stripped on receipt) and both SCTP CRC tests (their frames padded to the next unit) pass on it as on
// the m144; the checksum switches fail the SCTP tests on either with 0x45DB701A.
TEST_F(GigabitFaults, OffloadTestsOnTheM142AndTheM144) {
    const std::string kPeer = R"(, "wire": {"peer": [{"role": "echo"}, {"role": "commands"}]})";
    auto m142 = [&](const std::string &Faults) {
        return R"({"location": "0000:03:00.0", "vendor": "C41A", "device": "2D60", "model": "m142",
                   "firmware": {"fwsm": "0x8002"}, "otp": "builtin:station",
                   "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x4000"}])" +
               kPeer + WithFaults(Faults) + "}";
    };
    auto m144 = [&](const std::string &Faults) { return Member("2D7F", kPeer + WithFaults(Faults)); };
    const struct {
        const char *Card;
        UINTN Id;
        const char *Faults;
        UINT32 Status;
    } cases[] = {
        {"m142", 22, "", VEK_SUCCESS},
        {"m142", 33, "", VEK_SUCCESS},
        {"m142", 40, "", VEK_SUCCESS},
        {"m142", 33, R"("tx_no_checksum": true)", 0x45DB701Au},         // no CRC inserted
        {"m142", 40, R"("rx_no_checksum_errors": true)", 0x45DB701Au},  // the spoiled CRC not reported
        {"m144", 33, R"("tx_no_checksum": true)", 0x45DB701Au},
        {"m144", 40, R"("rx_no_checksum_errors": true)", 0x45DB701Au},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.Card) + " id " + std::to_string(c.Id) + " " + c.Faults);
        const bool whole = std::string(c.Card) == "m142";
        TOSK_ADAPTER_NODE *node = Open(whole ? m142(c.Faults) : m144(c.Faults), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(_ToskSendsWholeTransmitUnits(node->AdapterHandle), whole ? TRUE : FALSE);
        size_t frames = 0, cut = 0;
        sim::m144_rings(kM144).subscribe([&](const sim::RingEngine::FrameEvent &Event) {
            if (Event.kind != sim::RingEngine::FrameEvent::Kind::Sent) return;
            ++frames;
            // The adapter's own VLAN tag is added after the units are cut.
            if (c.Id != 22 && Event.length % 128 != 0) ++cut;
        });
        UINT32 stop = 0;
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, c.Id, &stop, nullptr, nullptr), c.Status);
        EXPECT_GT(frames, 0u);
        if (whole) {
            EXPECT_EQ(cut, 0u);
        }
        EXPECT_TRUE(sim::m144_log_problems(kM144).empty());
        TearDown();
    }
}

// The m141's flash: 2 MB, bank 0 sealed (word 0x12 bits 15:14 = 01) with the station address 02:A1:E5:07:00:00.
std::vector<uint8_t> M141Flash() {
    std::vector<uint8_t> bytes(0x200000, 0xFF);
    std::vector<uint16_t> words(2048, 0);
    words[0] = 0xA102;
    words[1] = 0x07E5;
    words[0x12] = 0x4000;
    testsupport::Seal(words, 0x3F);
    for (size_t i = 0; i < words.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(words[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    return bytes;
}

// Word 0 of the flash's valid bank (word 0x12 bits 15:14 = 01), or 0 when no bank is valid.
uint16_t ValidBankWordZero(const std::vector<uint8_t> &Flash) {
    for (size_t bank : {size_t{0}, size_t{4096}}) {
        const uint16_t signature = static_cast<uint16_t>(Flash[bank + 0x24] | Flash[bank + 0x25] << 8);
        if ((signature & 0xC000) == 0x4000) return static_cast<uint16_t>(Flash[bank] | Flash[bank + 1] << 8);
    }
    return 0;
}

// Id 49 on the m141: word 0 inverted, committed and loaded by a reset, then put back in the shadow RAM and the
// flash. A commit that never ends, or one that leaves the active bank where it was, fails with 0xC5DB8023, and
// word 0 is back all the same.
TEST_F(GigabitFaults, M141ShadowRamTestPutsWordZeroBack) {
    const struct {
        const char *Faults;
        UINT32 Status;
        uint16_t FlashWordZero;  // afterwards, in the valid bank
    } cases[] = {
        {"", VEK_SUCCESS, 0xA102},
        {R"("flash_update_stuck": true)", 0xC5DB8023u, 0xA102},  // nothing reaches the flash
        {R"("bank_stuck": true)", 0xC5DB8023u, 0xA102},          // the recovery writes the same bank again
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Faults);
        testsupport::TempDir dir;
        const std::filesystem::path flash = dir / "flash.bin";
        const std::vector<uint8_t> image = M141Flash();
        std::ofstream(flash, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
        TOSK_ADAPTER_NODE *node = Open(
            R"({"location": "0000:03:00.0", "vendor": "C41A", "device": "2D5F", "model": "m141",
                "firmware": {"fwsm": "0x8002"}, "flash": {"chip": "page2m", "image": ")" +
                flash.string() + R"("}, "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x4000"}])" +
                WithFaults(c.Faults) + "}",
            kTxRxFlags);
        ASSERT_NE(node, nullptr);
        UINT32 stop = 0;
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 49, &stop, nullptr, nullptr), c.Status);
        UINT16 word = 0;
        EXPECT_EQ(VekReadEeprom16(node->AdapterHandle, 0, &word), VEK_SUCCESS);
        EXPECT_EQ(word, 0xA102);
        const std::vector<uint8_t> after = testsupport::ReadFileAs(flash);
        ASSERT_EQ(after.size(), image.size());
        EXPECT_EQ(ValidBankWordZero(after), c.FlashWordZero);
        TearDown();
    }
}

// ---- loopback runs on a faulty data path --------------------------------------------------------------------------

// What the data path does to the loopback tests on the m144: a frame with a bad FCS or one corrupted on the plug's
// wire fails the run (0x45DB701A), frames lost on the wire fail each of the external loopback's five attempts
// (0xC5DB7014), a transmit unit that never sends passes its time-out through; the SerDes profile without a link
// takes the MAC loopback for id 6, with a partner's link the transceiver loopback. Frames with a bad FCS that the
// MAC loses reach the engine's retry, where the second such frame is beyond the threshold of CRC errors and ends the
// run; frames lost inside the MAC loopback make the engine reset until its cycles are spent and leave 0xC5DB7014,
// while a frame lost now and then costs a reset each and the run, sending only the frames still to send after
// each, passes (one loss in the first pass of 50000 frames, two in the second).
TEST_F(GigabitFaults, LoopbackRunsOnAFaultyDataPath) {
    constexpr const char *kPlug = R"(, "link_partner": "plug", "wire": {"plug": true, )";
    const struct {
        const char *Name;
        UINTN Id;
        std::string Extra;
        UINT32 Status;
        const char *Report;  // the text the external loopback leaves, or null
        const char *Line;    // a line the run logs
        size_t Attempts;     // the external loopback's attempts at 10 Mb/s (0: not counted)
        size_t Resets;       // the loopback engine's resets after a missing frame (0: not counted)
    } cases[] = {
        {"bad FCS", 5, WithFaults(R"("rx_bad_fcs": 3)"), 0x45DB701Au, nullptr,
         "Descriptor write-back shows a CRC error! Stopping the loop\n", 0, 0},
        {"transmit stalled", 5, WithFaults(R"("tx_stall": true)"), 0xC5DA2024u, nullptr,
         "Not running second pass because first pass failed 0xc5da2024 - Transmit packet timed out\n", 0, 0},
        {"corrupted on the wire", 8, std::string(kPlug) + R"("corrupt_every": 3})", 0x45DB701Au,
         "External Loopback Test failed loopback at 10Mbps.\n", "ExternalLoopback - 10Mbps loopback failed. 45DB701A\n",
         1, 0},
        {"lost on the wire", 8, std::string(kPlug) + R"("drop_every": 2})", 0xC5DB7014u,
         "External Loopback Test failed loopback at 10Mbps.\n", "ExternalLoopback - 10Mbps loopback failed. C5DB7014\n",
         5, 0},
        {"SerDes without a partner", 6, R"(, "media": "serdes")", VEK_SUCCESS, nullptr,
         "Link not found - forcing MAC loopback", 0, 0},
        {"SerDes with a partner", 6, R"(, "media": "serdes", "link_partner": {"speeds": ["1g"]})", VEK_SUCCESS, nullptr,
         "_ToskBrelTestTransceiverLoopback - ENTRY\n", 0, 0},
        {"bad FCS frames lost, ending at a retry", 5,
         WithFaults(R"("rx_bad_fcs": 3, "rx_bad_fcs_count": 2, "rx_bad_fcs_lost": true)"), 0xC5DB7014u, nullptr,
         "_ToskBrelLoopback returning error due to HW errors (CRC or Alignment errors)\n", 0, 1},
        {"MAC loopback losing frames beyond the allowance", 5, WithFaults(R"("mac_loopback_drop_every": 2)"),
         0xC5DB7014u, nullptr, "Expected packet not received", 0, 10},
        {"MAC loopback losing a frame now and then, within the allowance", 5,
         WithFaults(R"("mac_loopback_drop_every": 30000)"), VEK_SUCCESS, nullptr, "Expected packet not received", 0, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        TOSK_ADAPTER_NODE *node = Open(Member("2D7F", c.Extra), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        if (c.Extra.find(R"("speeds")") != std::string::npos) {
            // A port in service: the partner's link is up before the run.
            ASSERT_EQ(VekStartAdapter(node->AdapterHandle), VEK_SUCCESS);
            VekDelayMilliseconds(3000);
        }
        Console(0x900000 | 0x100000 | 0x10000);
        UINT32 stop = 0;
        UINT32 counts[3] = {100, 100, 100};
        CHAR report[256] = {};
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, c.Id, &stop, counts, report), c.Status);
        const std::string log = Written();
        EXPECT_NE(log.find(c.Line), std::string::npos) << log.substr(0, 2000);
        if (c.Report != nullptr) {
            EXPECT_STREQ(report, c.Report);
        }
        if (c.Attempts != 0) {
            size_t attempts = 0;
            for (size_t at = 0; (at = log.find("_ToskGenericTestTransmitAndReceiveLockStepWithMngTolerance Finish", at)) !=
                                std::string::npos;
                 ++at) {
                ++attempts;
            }
            EXPECT_EQ(attempts, c.Attempts);
        }
        if (c.Resets != 0) {
            size_t resets = 0;
            for (size_t at = 0; (at = log.find("_ToskStartAdapterForTest: Resetting adapter", at)) != std::string::npos;
                 ++at) {
                ++resets;
            }
            EXPECT_EQ(resets, c.Resets);
        }
        EXPECT_TRUE(_VekHandleToStructurePtr(node->AdapterHandle)->AdapterStopped);
        EXPECT_TRUE(sim::m144_log_problems(kM144).empty());
        TearDown();
    }
}

// Id 44 on the m114 variant of the m111 card: its five causes sent to each vector in turn through IVAR_MISC; a lost
// vector or a cause that never sets fails it with 0xC5DB8002; either way the extended control's MSI-X bit, the
// table and the capability are as before.
TEST_F(GigabitFaults, MsixTestOnTheM114) {
    testsupport::TempDir dir;
    std::vector<uint16_t> words(256, 0);
    words[0] = 0xA102;
    words[1] = 0x07E5;
    words[0x0A] = 0x4000;
    words[0x12] = 0x4000;
    testsupport::Seal(words, 0x3F);
    const std::filesystem::path nvm = dir / "m114.bin";
    std::ofstream(nvm, std::ios::binary)
        .write(reinterpret_cast<const char *>(words.data()), static_cast<std::streamsize>(2 * words.size()));
    const std::string at = "0000:07:00.0";
    const struct {
        const char *Faults;
        UINT32 Status;
        size_t Messages;
    } cases[] = {
        {"", VEK_SUCCESS, 5 * 5},
        {R"("irq_stuck_cause": 22)", kInterruptTestFailed, 2},  // vector 0's third cause never sets
        {R"("irq_no_message": true)", kInterruptTestFailed, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Faults);
        TOSK_ADAPTER_NODE *node = Open(
            R"({"location": "0000:07:00.0", "vendor": "C41A", "device": "2D50", "model": "m111", "variant": "m114",
                "nvm": ")" + nvm.string() + R"(", "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x4000"}],
                "msix": {"bar": 1, "offset": "0x0", "vectors": 5})" + WithFaults(c.Faults) + "}",
            kTxRxFlags);
        ASSERT_NE(node, nullptr);
        VEK_ADAPTER_HANDLE handle = node->AdapterHandle;
        ASSERT_EQ(VekGetMacType(handle), 31u);
        UINT32 ctrl_ext = 0, control = 0;
        ASSERT_EQ(VekReadMacRegister32(handle, 0x0018, &ctrl_ext), VEK_SUCCESS);
        VekReadPciConfig32(node->DeviceLocation, 0x70 / 4, &control);
        std::vector<uint32_t> before(20), after(20);
        for (UINT32 v = 0; v < 5; ++v) ASSERT_TRUE(sim::msix_vector(at, v, &before[4 * v]));
        const size_t logged = sim::m111_log(at).size();

        UINT32 stop = 0;
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 44, &stop, nullptr, nullptr), c.Status);

        const std::vector<std::string> log = sim::m111_log(at);
        EXPECT_EQ(CountLines(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(logged), log.end()),
                             "irq msix ", " = "),
                  c.Messages);
        UINT32 now = 0;
        ASSERT_EQ(VekReadMacRegister32(handle, 0x0018, &now), VEK_SUCCESS);
        EXPECT_EQ(now & 0x80000000u, ctrl_ext & 0x80000000u);
        for (UINT32 v = 0; v < 5; ++v) ASSERT_TRUE(sim::msix_vector(at, v, &after[4 * v]));
        EXPECT_EQ(after, before);
        VekReadPciConfig32(node->DeviceLocation, 0x70 / 4, &now);
        EXPECT_EQ(now, control);
        EXPECT_TRUE(sim::m111_log_problems(at).empty());
        TearDown();
    }
}

}  // namespace

}  // namespace diag_brel_d_faults_test
