// Cable diagnostics on the simulated cards: each PHY kind's check against the cable of the machine file (its
// register sequence, the codes and distances it reads, its time-out and invalid paths in virtual time) and the
// grades and TDR tests built on them, through the public test interface where a card's table holds them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/process.h"
#include "backend_fixture.h"
#include "brel_d_cable.h"
#include "cable_test.h"
#include "chipsetlan.h"
#include "gigabit_images.h"
#include "clause45_phy.h"
#include "m144.h"
#include "m101.h"
#include "m111.h"
#include "m202.h"
#include "m402.h"
#include "machine.h"
#include "mdio_phy.h"
#include "platform.h"
#include "vfs.h"
#include "prax_d_cable.h"
#include "simapi.h"
#include "tosk.h"
#include "toskcable.h"
#include "tosktests.h"
#include "vekcodes.h"
#include "vekndi.h"
#include "vekos.h"
#include "nvm_seal.h"

namespace diag_cable_sim_test {

using backendtest::kTxRxFlags;

constexpr VEK_STATUS kFailure = 0xC5DB6010;
constexpr uint64_t kMs = 1'000'000;

uint64_t Now() { return sim::platform().clock.now_ns(); }

class CableSim : public backendtest::BackEnd {
  protected:
    // The m144 with a link partner, the cable and the faults given ("" none).
    TOSK_ADAPTER_NODE *OpenM144(const std::string &Cable, const std::string &Faults = "") {
        std::string extra = R"(, "link_partner": {})";
        if (!Cable.empty()) extra += R"(, "cable": )" + Cable;
        if (!Faults.empty()) extra += R"(, "faults": )" + Faults;
        return Open(backendtest::M144(extra), kTxRxFlags);
    }
    static bool Writes(const sim::Clause22Phy &Phy, unsigned Reg, uint16_t Bits) {
        for (const sim::Clause22Phy::Write &write : Phy.writes()) {
            if (write.page == 0 && write.reg == Reg && (write.value & Bits) == Bits) return true;
        }
        return false;
    }
};

// ---- The m144's PHY: the first LSI kind, graded by the LSI grade, tested by the gigabit TDR test -------------------

TEST_F(CableSim, M144GoodCablePassesTheTdrTestAndGradesNine) {
    TOSK_ADAPTER_NODE *node = OpenM144("");
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(reinterpret_cast<void *>(node->FunctionTable.ToskFuncGetCableQuality),
              reinterpret_cast<void *>(&_ToskQjLsiGetCableQuality));
    UINT32 stop = 0;
    CHAR report[TOSK_TDR_REPORT_SIZE] = "left over";
    EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 13, &stop, nullptr, report), 0u);
    EXPECT_STREQ(report, "");

    TOSK_CABLE_TEST_RESULT result;
    std::memset(&result, 0xA5, sizeof result);
    UINT32 quality = 0;
    const uint64_t start = Now();
    EXPECT_EQ(ToskGetCableQuality(node, &result, &quality), 0u);
    EXPECT_EQ(quality, 9u);
    const TOSK_CABLE_TEST_RESULT zero{};
    EXPECT_EQ(std::memcmp(&result, &zero, sizeof result), 0);
    // The PHY went to standby (register 18 bit 2) and started its test (register 30 bits 15:14), which ran its time.
    const sim::Clause22Phy &phy = sim::m144_phy(backendtest::kM144);
    EXPECT_TRUE(Writes(phy, 18, 0x0004));
    EXPECT_TRUE(Writes(phy, 30, 0xC000));
    EXPECT_GE(Now() - start, sim::CABLE_TEST_NS);
}

TEST_F(CableSim, M144OpenOnPairBFailsAfterThreeTriesASecondApart) {
    TOSK_ADAPTER_NODE *node = OpenM144(R"({"B": {"fault": "open", "metres": 40}})");
    ASSERT_NE(node, nullptr);
    TOSK_CABLE_TEST_RESULT result{};
    UINT32 quality = 9;
    const uint64_t before = Now();
    EXPECT_EQ(ToskGetCableQuality(node, &result, &quality), 0u);
    const uint64_t one = Now() - before;  // one grade: the adapter's resets and the PHY's test
    EXPECT_EQ(quality, 0u);
    EXPECT_EQ(result.CableFault, TOSK_CABLE_FAULT_OPEN);
    EXPECT_EQ(result.FaultDistance, 40u);
    EXPECT_EQ(result.FaultyPairCount, 1u);
    EXPECT_EQ(result.Pair[1].PairStatus, TOSK_PAIR_STATUS_OPEN);
    EXPECT_EQ(result.Pair[0].PairStatus, TOSK_PAIR_STATUS_GOOD);

    UINT32 stop = 0;
    CHAR report[TOSK_TDR_REPORT_SIZE] = {};
    const uint64_t start = Now();
    EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 13, &stop, nullptr, report), kFailure);
    EXPECT_STREQ(report, " Cable is OPEN\n");
    // Three grades and the two seconds between them (and the test's own reset of the adapter), not a fourth.
    EXPECT_GE(one, sim::CABLE_TEST_NS);
    const uint64_t elapsed = Now() - start;
    EXPECT_GE(elapsed, 3 * one + 2000 * kMs);
    EXPECT_LT(elapsed, 4 * one + 2000 * kMs);
}

TEST_F(CableSim, M144MismatchDegradesTheGradeAndStillPasses) {
    TOSK_ADAPTER_NODE *node = OpenM144(R"({"A": {"fault": "mismatch", "metres": 7}, "D": {"fault": "mismatch", "metres": 9}})");
    ASSERT_NE(node, nullptr);
    TOSK_CABLE_TEST_RESULT result{};
    UINT32 quality = 0;
    EXPECT_EQ(ToskGetCableQuality(node, &result, &quality), 0u);
    EXPECT_EQ(quality, 5u);
    EXPECT_EQ(result.CableFault, TOSK_CABLE_FAULT_MISMATCH);
    EXPECT_EQ(result.FaultDistance, 9u);  // the last faulty pair
    EXPECT_EQ(result.FaultyPairCount, 2u);
    UINT32 stop = 0;
    EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 13, &stop, nullptr, nullptr), 0u);
}

TEST_F(CableSim, M144CheckThatNeverCompletesOrReadsInvalidFailsWithoutAGrade) {
    struct Case {
        const char *fault;
        uint64_t least_ms;  // three runs of the check
    };
    // Never done: 10000 reads 1 ms apart each run. Invalid: the test's time and the 10 s wait each run.
    const Case cases[] = {{"tdr_never_done", 3 * 10000}, {"tdr_invalid", 3 * (2000 + 10000)}};
    for (const Case &c : cases) {
        TOSK_ADAPTER_NODE *node = OpenM144(R"({"C": {"fault": "short", "metres": 3}})", std::string("{\"") + c.fault + "\": true}");
        ASSERT_NE(node, nullptr) << c.fault;
        TOSK_CABLE_TEST_RESULT result{};
        UINT32 quality = 9;
        const uint64_t start = Now();
        EXPECT_EQ(ToskGetCableQuality(node, &result, &quality), kFailure) << c.fault;
        EXPECT_GE(Now() - start, c.least_ms * kMs) << c.fault;
        // No pair was measured: the cable is not graded good.
        EXPECT_EQ(quality, 0u) << c.fault;
        EXPECT_EQ(result.CableFault, TOSK_CABLE_FAULT_TEST_ERROR) << c.fault;
        EXPECT_EQ(result.FaultyPairCount, 4u) << c.fault;
        TearDown();
    }
}

// ---- The Tirvo PHY's model against the reflection engine ------------------------------------------------------------

// The model's pulses and captures round-trip the engine's tables: a pulse fired on a pair with the engine's register
// sequence (through the PHY's register-31 paging) sends one capture frame, which the engine's post-processing
// decides as the cable of the machine file, at the tables' distance.
TEST(TirvoModel, EachPairsPulseSendsACaptureTheEngineDecodesToTheTablesDistance) {
    sim::load_machine(R"({"functions": []})");
    sim::Clause22Phy phy(sim::platform().clock, {.id = 0x03C60131, .yrd_pages = true});
    sim::FunctionConfig function;
    function.cable.pairs[1] = {sim::CablePairConfig::Fault::Open, 40};
    function.cable.pairs[2] = {sim::CablePairConfig::Fault::Short, 120};
    function.cable.pairs[3] = {sim::CablePairConfig::Fault::Mismatch, 30};
    std::vector<std::vector<uint8_t>> frames;
    sim::attach_tirvo_cable_test(phy, function, [&](std::vector<uint8_t> frame) { frames.push_back(std::move(frame)); });
    // A whole register number: its page through register 31, then its low five bits.
    auto write = [&](unsigned number, uint16_t value) {
        if (number > 15) phy.write(31, static_cast<uint16_t>(number));
        phy.write(number & 0x1F, value);
    };
    auto read = [&](unsigned number) {
        if (number > 15) phy.write(31, static_cast<uint16_t>(number));
        return phy.read(number & 0x1F);
    };
    EXPECT_EQ(read(0x1FB6) & 0x7000, 0x7000);
    auto distance = [](double metres) {
        size_t sample = 5;
        while (sample + 1 < brel_tdr::kSamples && brel_tdr::kLength[sample] < metres) ++sample;
        return static_cast<INT32>(brel_tdr::kLength[sample]);
    };
    const struct {
        UINT32 status;
        INT32 distance;
    } wanted[4] = {{TOSK_TIRVO_GOOD, 0}, {TOSK_TIRVO_OPEN, distance(40)}, {TOSK_TIRVO_SHORT, distance(120)},
                   {TOSK_TIRVO_GOOD, 0}};
    const UINT16 codes[4] = {10, 42, 74, 106};
    // A pulse's capture in two frames, the second the longer.
    auto capture = [&]() {
        std::vector<uint8_t> whole;
        for (const std::vector<uint8_t> &frame : frames) whole.insert(whole.end(), frame.begin(), frame.end());
        return whole;
    };
    for (UINT32 pair = 0; pair < 4; ++pair) {
        frames.clear();
        write(0x00B9, codes[pair]);
        EXPECT_TRUE(frames.empty()) << pair;  // the code alone fires nothing
        write(0x00B9, static_cast<UINT16>(codes[pair] | 1));
        ASSERT_EQ(frames.size(), 2u) << pair;
        EXPECT_LT(frames[0].size(), frames[1].size()) << pair;
        std::vector<uint8_t> whole = capture();
        TOSK_TIRVO_SHOT_RESULT shot{};
        ASSERT_EQ(_ToskBrelTirvoTdrPostProcessing(&shot, static_cast<UINT32>(whole.size()),
                                                  reinterpret_cast<INT8 *>(whole.data())),
                  0u)
            << pair;
        EXPECT_EQ(shot.Status, wanted[pair].status) << pair;
        EXPECT_EQ(shot.Distance, wanted[pair].distance) << pair;
    }
    // Eight such shots average to the pair's result.
    TOSK_TIRVO_SHOT_RESULT shots[8];
    for (TOSK_TIRVO_SHOT_RESULT &shot : shots) {
        frames.clear();
        write(0x00B9, 42 | 1);
        std::vector<uint8_t> whole = capture();
        ASSERT_EQ(_ToskBrelTirvoTdrPostProcessing(&shot, static_cast<UINT32>(whole.size()),
                                                  reinterpret_cast<INT8 *>(whole.data())),
                  0u);
    }
    TOSK_TIRVO_CHANNEL_RESULT channel{};
    _ToskBrelTirvoTdrGetAverageResults(shots, &channel);
    EXPECT_EQ(channel.Status, TOSK_TIRVO_OPEN);
    EXPECT_EQ(channel.Distance, static_cast<UINT32>(distance(40)));
    sim::load_default_machine();
}

TEST(TirvoModel, WithoutCapturesAPulseSendsNothing) {
    sim::load_machine(R"({"functions": []})");
    sim::Clause22Phy phy(sim::platform().clock, {.id = 0x03C60131, .yrd_pages = true});
    sim::FunctionConfig function;
    function.faults["tdr_no_capture"] = true;
    size_t frames = 0;
    sim::attach_tirvo_cable_test(phy, function, [&](std::vector<uint8_t>) { ++frames; });
    phy.write(31, 0x00B9);
    phy.write(0x00B9 & 0x1F, 10 | 1);
    EXPECT_EQ(frames, 0u);
    sim::load_default_machine();
}

// ---- The m141's PHY: the M88 kind on page 7, graded by the M88 grade ----------------------------------------------

class M141Cable : public CableSim {
  protected:
    TOSK_ADAPTER_NODE *OpenM141(const std::string &Cable, const std::string &Faults = "") {
        std::string extra = R"(, "link_partner": {})";
        if (!Cable.empty()) extra += R"(, "cable": )" + Cable;
        if (!Faults.empty()) extra += R"(, "faults": )" + Faults;
        return Open(R"({"location": "0000:03:00.0", "vendor": "C41A", "device": "2D5F", "model": "m141",
               "otp": "builtin:station", "firmware": {"fwsm": "0x8002"},
               "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x4000"}])" +
                        extra + "}",
                    kTxRxFlags);
    }
    static UINT32 TestControl(TOSK_ADAPTER_NODE *Node) {
        UINT32 value = 0;
        EXPECT_EQ(VekReadMacRegister32(Node->AdapterHandle, 0x0E14, &value), 0u);
        return value;
    }
};

TEST_F(M141Cable, GoodAndOpenCablesAndACheckThatNeverCompletes) {
    struct Case {
        const char *cable, *faults;
        VEK_STATUS status;
        UINT32 quality, fault, metres, faulty;
        uint64_t least_ms;
    };
    const Case cases[] = {
        {"", "", 0, 9, 0, 0, 0, 3000},
        {R"({"D": {"fault": "open", "metres": 60}, "B": {"fault": "short", "metres": 75}})", "", 0, 0, 2, 60, 2, 3000},
        // Nothing was read: every pair a test error, the first one the fault.
        {"", R"({"tdr_never_done": true})", kFailure, 0, 3, 0, 1, 3000 + 70 * 100},
    };
    for (const Case &c : cases) {
        TOSK_ADAPTER_NODE *node = OpenM141(c.cable, c.faults);
        ASSERT_NE(node, nullptr) << c.cable << c.faults;
        ASSERT_EQ(reinterpret_cast<void *>(node->FunctionTable.ToskFuncGetCableQuality),
                  reinterpret_cast<void *>(&_ToskBrelM88GetCableQuality));
        ASSERT_EQ(TestControl(node), 1u);
        TOSK_CABLE_TEST_RESULT result{};
        UINT32 quality = 9;
        const uint64_t start = Now();
        EXPECT_EQ(ToskGetCableQuality(node, &result, &quality), c.status) << c.cable << c.faults;
        EXPECT_GE(Now() - start, c.least_ms * kMs) << c.cable << c.faults;
        EXPECT_EQ(quality, c.quality) << c.cable << c.faults;
        EXPECT_EQ(result.CableFault, c.fault) << c.cable << c.faults;
        EXPECT_EQ(result.FaultDistance, c.metres) << c.cable << c.faults;
        EXPECT_EQ(result.FaultyPairCount, c.faulty) << c.cable << c.faults;
        // The MAC's control is back on every way out of the check.
        EXPECT_EQ(TestControl(node), 1u) << c.cable << c.faults;
        TearDown();
    }
}

// ---- The older M88 kind, on the m101: its grade and the per-pair TDR test -------------------------------------------

class M101Cable : public CableSim {
  protected:
    TOSK_ADAPTER_NODE *OpenM101(const std::string &Cable, const std::string &Faults = "") {
        const std::string nvm =
            (std::filesystem::temp_directory_path() / ("cable-m101-" + std::to_string(::getpid()) + ".bin")).string();
        // 64 words whose checksum holds.
        std::vector<uint16_t> words(64);
        for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(0x1000 + 3 * i);
        words[0] = 0xA702;
        words[1] = 0x10E5;
        words[2] = 0x0101;
        testsupport::Seal(words, words.size() - 1);
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(words.data()), static_cast<std::streamsize>(words.size() * 2));
        std::string extra = R"(, "link_partner": {})";
        if (!Cable.empty()) extra += R"(, "cable": )" + Cable;
        if (!Faults.empty()) extra += R"(, "faults": )" + Faults;
        TOSK_ADAPTER_NODE *node = Open(R"({"location": "0000:07:00.0", "vendor": "C41A", "device": "2D44",
            "model": "m101", "nvm": ")" + nvm +
                                           R"(", "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "io", "size": "0x20"}])" +
                                           extra + "}",
                                       kTxRxFlags);
        std::filesystem::remove(nvm);
        return node;
    }
};

TEST_F(M101Cable, ThePerPairTestListsBadPairsAndFailsOnlyWhenPairTwoOrThreeIsBad) {
    struct Case {
        const char *cable;
        VEK_STATUS status;
        const char *text;
    };
    const Case cases[] = {
        {"", 0, ""},
        // 100 m: 161 counts (129.1 m less 28.751).
        {R"({"A": {"fault": "short", "metres": 12}, "B": {"fault": "open", "metres": 100}})", 0,
         "TDR Test located problems on pair(s):\n   Pair 0 - Short [0x2033]\n   Pair 1 - Open [0x40A1]\n"},
        {R"({"C": {"fault": "open", "metres": 5}})", 0x45DB7003,
         "TDR Test located problems on pair(s):\n   Pair 2 - Open [0x402B]\n"
         "Connection test failed to locate valid CAT-5 cable.\n"},
    };
    for (const Case &c : cases) {
        TOSK_ADAPTER_NODE *node = OpenM101(c.cable);
        ASSERT_NE(node, nullptr) << c.cable;
        ASSERT_EQ(reinterpret_cast<void *>(node->FunctionTable.ToskFuncTestTdr),
                  reinterpret_cast<void *>(&_ToskM101TdrTest));
        UINT32 stop = 0;
        CHAR report[TOSK_TDR_REPORT_SIZE] = "x";
        const uint64_t start = Now();
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 13, &stop, nullptr, report), c.status) << c.cable;
        EXPECT_STREQ(report, c.text) << c.cable;
        // The check waits 3 s before it polls.
        EXPECT_GE(Now() - start, 3000 * kMs) << c.cable;
        // The PHY's test was started through register 28 and the PHY reset at the end.
        const sim::Clause22Phy &phy = sim::m101_phy("0000:07:00.0");
        EXPECT_TRUE(Writes(phy, 28, 0x8000)) << c.cable;
        EXPECT_TRUE(Writes(phy, 29, 0x001E)) << c.cable;
        TearDown();
    }
}

TEST_F(M101Cable, TheGradeOfATimedOutCheckIsATestErrorNotTheCallersGrade) {
    TOSK_ADAPTER_NODE *node = OpenM101("", R"({"tdr_never_done": true})");
    ASSERT_NE(node, nullptr);
    TOSK_CABLE_TEST_RESULT result{};
    UINT32 quality = 9;
    const uint64_t start = Now();
    EXPECT_EQ(ToskGetCableQuality(node, &result, &quality), kFailure);
    // 3 s, then 70 polls 100 ms apart.
    EXPECT_GE(Now() - start, 10000 * kMs);
    EXPECT_EQ(quality, 0u);
    EXPECT_EQ(result.CableFault, TOSK_CABLE_FAULT_TEST_ERROR);
    EXPECT_EQ(result.FaultyPairCount, 1u);
}

// ---- The fast-ethernet PHY's check, on the m202 -------------------------------------------------------------------

class FastEthernetCable : public CableSim {
  protected:
    TOSK_ADAPTER_NODE *OpenM202(const std::string &Cable, const std::string &Faults = "") {
        // A serial EEPROM of 64 words whose checksum holds.
        const std::string nvm = (std::filesystem::temp_directory_path() /
                                 ("cable-m202-" + std::to_string(::getpid()) + ".bin")).string();
        std::vector<uint16_t> words(64, 0);
        for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(0x3000 + 5 * i);
        words[0] = 0xA702;
        words[1] = 0x20E5;
        words[2] = 0x0105;
        testsupport::Seal(words, words.size() - 1);
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(words.data()), static_cast<std::streamsize>(words.size() * 2));
        std::string extra = R"("link_partner": {})";
        if (!Cable.empty()) extra += R"(, "cable": )" + Cable;
        if (!Faults.empty()) extra += R"(, "faults": )" + Faults;
        TOSK_ADAPTER_NODE *node =
            Open(R"({"location": "0000:05:00.0", "vendor": "C41A", "device": "F101", "subsystem_vendor": "C41A",
                "subsystem_device": "2101", "model": "m202", "nvm": ")" +
                     nvm + R"(", "bars": [{"type": "mem32", "size": "0x1000"}, {"type": "io", "size": "0x20"}], )" +
                     extra + "}",
                 kTxRxFlags);
        std::filesystem::remove(nvm);
        return node;
    }
};

TEST_F(FastEthernetCable, GoodCableTwoRunsOpenAndShortWithTheirDistances) {
    struct Case {
        const char *cable;
        UINT32 quality, fault, metres;
        const char *text;
    };
    const Case cases[] = {
        {"", 9, 0, 0, ""},
        // 261 counts x 4 / 5 = 208.8 m, truncated.
        {R"({"A": {"fault": "open", "metres": 208.8}})", 0, 2, 208, "TDR Test located problem: Open\n"},
        {R"({"A": {"fault": "short", "metres": 12}})", 0, 1, 12, "TDR Test located problem: Short\n"},
    };
    for (const Case &c : cases) {
        TOSK_ADAPTER_NODE *node = OpenM202(c.cable);
        ASSERT_NE(node, nullptr) << c.cable;
        sim::Clause22Phy &phy = sim::m202_phy("0000:05:00.0");
        const size_t before = phy.writes().size();
        TOSK_CABLE_TEST_RESULT result;
        std::memset(&result, 0xA5, sizeof result);
        UINT32 quality = 77;
        EXPECT_EQ(_ToskFEGetCableQuality(node, &result, &quality), 0u) << c.cable;
        EXPECT_EQ(quality, c.quality) << c.cable;
        EXPECT_EQ(result.CableFault, c.fault) << c.cable;
        EXPECT_EQ(result.FaultDistance, c.metres) << c.cable;
        EXPECT_EQ(result.Pair[0].PairDistance, c.metres) << c.cable;
        EXPECT_EQ(result.FaultyPairCount, c.fault != 0 ? 1u : 0u) << c.cable;
        // Register 28 at 0, then 0x0040 for the second run of a good cable; both registers put back.
        std::vector<uint16_t> mode;
        for (size_t i = before; i < phy.writes().size(); ++i) {
            if (phy.writes()[i].reg == 28) mode.push_back(phy.writes()[i].value);
        }
        ASSERT_FALSE(mode.empty());
        EXPECT_EQ(mode.front(), 0);
        EXPECT_EQ(mode.size(), c.fault == 0 ? 3u : 2u) << c.cable;
        CHAR text[TOSK_TDR_REPORT_SIZE] = "x";
        EXPECT_EQ(_ToskFETdrTest(node, text, nullptr), c.fault == 0 ? 0u : kFailure) << c.cable;
        if (c.fault != 0) {
            EXPECT_STREQ(text, c.text);
        }
        TearDown();
    }
}

TEST_F(FastEthernetCable, ReadingsThatNeverSettleAreJudgedOnTheLastOne) {
    TOSK_ADAPTER_NODE *node = OpenM202(R"({"A": {"fault": "short", "metres": 40}})", R"({"tdr_unsettled": true})");
    ASSERT_NE(node, nullptr);
    sim::Clause22Phy &phy = sim::m202_phy("0000:05:00.0");
    const size_t before = phy.writes().size();
    TOSK_CABLE_TEST_RESULT result{};
    UINT32 quality = 9;
    EXPECT_EQ(_ToskFEPerformTdrCheck(node, &quality, &result), 0u);
    size_t starts = 0;
    for (size_t i = before; i < phy.writes().size(); ++i) starts += phy.writes()[i].reg == 29 && phy.writes()[i].value == 0xA000;
    EXPECT_EQ(starts, 100u);
    EXPECT_EQ(quality, 0u);
    EXPECT_EQ(result.CableFault, TOSK_CABLE_FAULT_SHORT);
}

// ---- The 10 Gb family's own copper PHY, on the m402's copper profile -----------------------------------------------

class TenGigabitCable : public CableSim {
  protected:
    TOSK_ADAPTER_NODE *OpenCopper(const std::string &Cable, const std::string &Faults = "") {
        std::string extra = R"(, "link_partner": {})";
        if (!Cable.empty()) extra += R"(, "cable": )" + Cable;
        if (!Faults.empty()) extra += R"(, "faults": )" + Faults;
        return Open(backendtest::M402("4AA4", extra), kTxRxFlags);
    }
};

TEST_F(TenGigabitCable, CopperShortOnPairCAtTwelveAndAHalfMetres) {
    TOSK_ADAPTER_NODE *node = OpenCopper(R"({"C": {"fault": "short", "metres": 12.5}, "A": {"metres": 30}})");
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(reinterpret_cast<void *>(node->FunctionTable.ToskFuncGetCableQuality),
              reinterpret_cast<void *>(&_ToskPraxGetCableQuality));
    TOSK_CABLE_TEST_RESULT result{};
    UINT32 quality = 9;
    const uint64_t start = Now();
    EXPECT_EQ(ToskGetCableQuality(node, &result, &quality), 0u);
    EXPECT_EQ(quality, 0u);
    EXPECT_EQ(result.CableFault, TOSK_CABLE_FAULT_SHORT);
    EXPECT_EQ(result.Pair[2].PairStatus, TOSK_PAIR_STATUS_SHORT);
    EXPECT_EQ(result.Pair[2].PairDistance, 12u);
    EXPECT_EQ(result.Pair[0].PairStatus, TOSK_PAIR_STATUS_GOOD);
    EXPECT_EQ(result.Pair[0].PairDistance, 30u);
    EXPECT_EQ(result.FaultDistance, 12u);
    EXPECT_EQ(result.FaultyPairCount, 1u);
    // A bad cable is measured five times.
    EXPECT_GE(Now() - start, 5 * sim::CABLE_TEST_NS);
}

TEST_F(TenGigabitCable, CopperGoodCableAndACheckThatNeverCompletes) {
    TOSK_ADAPTER_NODE *node = OpenCopper("");
    ASSERT_NE(node, nullptr);
    TOSK_CABLE_TEST_RESULT result;
    std::memset(&result, 0xA5, sizeof result);
    UINT32 quality = 0;
    EXPECT_EQ(ToskGetCableQuality(node, &result, &quality), 0u);
    EXPECT_EQ(quality, 9u);
    const TOSK_CABLE_TEST_RESULT zero{};
    EXPECT_EQ(std::memcmp(&result, &zero, sizeof result), 0);
    TearDown();

    node = OpenCopper("", R"({"tdr_never_done": true})");
    ASSERT_NE(node, nullptr);
    const uint64_t start = Now();
    EXPECT_EQ(ToskGetCableQuality(node, &result, &quality), kFailure);
    // Five runs of 130 polls 100 ms apart.
    EXPECT_GE(Now() - start, 5 * 130 * 100 * kMs);
}

// The serial link's grade from the model's mean square error and gain: SNR = 10 log10(4 gain^2 / MSE), graded on
// the optical steps for the SFP card's SR module, on the electrical ones for a KR backplane and for direct-attach
// cables of another vendor (the maker's own OUI makes a module an optical one).
TEST_F(TenGigabitCable, SerialLinkGradesBySignalToNoiseRatioPerPhysicalLayerSet) {
    struct Case {
        const char *name, *device, *media, *extra;
        VEK_STATUS status;
        UINT32 quality, fault;
    };
    constexpr const char *kSr = R"(, "module": "sr")";
    constexpr const char *kKr = R"(, "autoc": "0xC0018000")";
    constexpr const char *kPassive = R"(, "module": "passive_cable_unknown_vendor")";
    constexpr const char *kActive = R"(, "module": "active_cable_unknown_vendor")";
    const Case cases[] = {
        // On an optical module (10GBASE-SR): 4 x 89^2 / 252 = 125.7, 20.99 dB, is not above 21 and grades 4;
        // 4 x 89^2 / 251, 21.01 dB, grades 5; 4 x 89^2 / 398, 19.01 dB, 3; 4 x 30^2 / 300 = 12, 10.8 dB, 0.
        {"at 21 dB", "4AA6", kSr, R"(, "link_partner": {}, "sensors": {"serial_mse": 252, "serial_gain": 89})", 0, 4, 5},
        {"above 21 dB", "4AA6", kSr, R"(, "link_partner": {}, "sensors": {"serial_mse": 251, "serial_gain": 89})", 0, 5, 5},
        {"at 19 dB", "4AA6", kSr, R"(, "link_partner": {}, "sensors": {"serial_mse": 398, "serial_gain": 89})", 0, 3, 5},
        {"noisy", "4AA6", kSr, R"(, "link_partner": {}, "sensors": {"serial_mse": 300, "serial_gain": 30})", 0, 0, 5},
        {"no link", "4AA6", kSr, R"(, "sensors": {"serial_mse": 399, "serial_gain": 89})", 0xC5DA2008, 77, 77},
        // 10GBASE-KR on the backplane: 4 x 89^2 / 399, 18.9994 dB, is not above 19 and grades 4; / 398, 19.004 dB,
        // 5; / 893, 15.5 dB, 2; 10.8 dB, 0.
        {"KR at 19 dB", "4A9C", kKr, R"(, "link_partner": {}, "sensors": {"serial_mse": 399, "serial_gain": 89})", 0, 4, 5},
        {"KR above 19 dB", "4A9C", kKr, R"(, "link_partner": {}, "sensors": {"serial_mse": 398, "serial_gain": 89})", 0, 5, 5},
        {"KR at 15.5 dB", "4A9C", kKr, R"(, "link_partner": {}, "sensors": {"serial_mse": 893, "serial_gain": 89})", 0, 2, 5},
        {"KR noisy", "4A9C", kKr, R"(, "link_partner": {}, "sensors": {"serial_mse": 300, "serial_gain": 30})", 0, 0, 5},
        // Direct attach, passive (SFP+ copper) and active (limiting).
        {"passive at 19 dB", "4AA6", kPassive, R"(, "link_partner": {}, "sensors": {"serial_mse": 399, "serial_gain": 89})", 0, 4, 5},
        {"passive above 19 dB", "4AA6", kPassive, R"(, "link_partner": {}, "sensors": {"serial_mse": 398, "serial_gain": 89})", 0, 5, 5},
        {"passive noisy", "4AA6", kPassive, R"(, "link_partner": {}, "sensors": {"serial_mse": 300, "serial_gain": 30})", 0, 0, 5},
        {"active at 19 dB", "4AA6", kActive, R"(, "link_partner": {}, "sensors": {"serial_mse": 399, "serial_gain": 89})", 0, 4, 5},
        {"active at 15.5 dB", "4AA6", kActive, R"(, "link_partner": {}, "sensors": {"serial_mse": 893, "serial_gain": 89})", 0, 2, 5},
    };
    for (const Case &c : cases) {
        TOSK_ADAPTER_NODE *node = Open(backendtest::M402(c.device, std::string(c.media) + c.extra), kTxRxFlags);
        ASSERT_NE(node, nullptr) << c.name;
        ASSERT_EQ(reinterpret_cast<void *>(node->FunctionTable.ToskFuncGetCableQuality),
                  reinterpret_cast<void *>(&_ToskPraxGetCableQualitySerialLink))
            << c.name;
        if (c.status == 0) {
            ASSERT_TRUE(ToskPollForValidLinkState(node, nullptr, 5000)) << c.name;
        }
        TOSK_CABLE_TEST_RESULT result{};
        result.CableFault = 77;
        UINT32 quality = 77;
        EXPECT_EQ(ToskGetCableQuality(node, &result, &quality), c.status) << c.name;
        EXPECT_EQ(quality, c.quality) << c.name;
        EXPECT_EQ(result.CableFault, c.fault) << c.name;
        TearDown();
    }
}

// ---- The 10GBASE-T PHY of the m403 ---------------------------------------------------------------------------------

TEST_F(CableSim, TenGigabitBaseTPairsAndTheirCodes) {
    struct Case {
        const char *cable, *faults;
        VEK_STATUS status;
        UINT32 quality, fault, metres, faulty;
        UINT32 pairs[4];
    };
    const Case cases[] = {
        {"", "", 0, 9, 0, 0, 0, {0, 0, 0, 0}},
        {R"({"A": {"fault": "open", "metres": 33}, "D": {"fault": "short", "metres": 20}})", "", 0, 0, 1, 20, 2,
         {2, 0, 0, 1}},
        // A short or open beyond 100 m is still the fault.
        {R"({"B": {"fault": "open", "metres": 150}})", "", 0, 0, 2, 150, 1, {0, 2, 0, 0}},
        // Every pair not determined: the first ends the grade.
        {"", R"({"tdr_invalid": true})", kFailure, 0, 3, 0, 1, {3, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        std::string extra = R"(, "link_partner": {})";
        if (*c.cable != '\0') extra += std::string(R"(, "cable": )") + c.cable;
        if (*c.faults != '\0') extra += std::string(R"(, "faults": )") + c.faults;
        TOSK_ADAPTER_NODE *node = Open(R"({"location": "0000:08:00.0", "vendor": "C41A", "device": "4AC0",
            "revision": "0x01", "model": "m403",
            "bars": [{"type": "mem64", "size": "0x80000"}, {"type": "mem64", "size": "0x4000"}])" +
                                           extra + "}",
                                       kTxRxFlags);
        ASSERT_NE(node, nullptr) << c.cable << c.faults;
        ASSERT_EQ(reinterpret_cast<void *>(node->FunctionTable.ToskFuncGetCableQuality),
                  reinterpret_cast<void *>(&_ToskPraxGetCableQualityAq));
        TOSK_CABLE_TEST_RESULT result{};
        UINT32 quality = 9;
        EXPECT_EQ(ToskGetCableQuality(node, &result, &quality), c.status) << c.cable << c.faults;
        EXPECT_EQ(quality, c.quality) << c.cable << c.faults;
        EXPECT_EQ(result.CableFault, c.fault) << c.cable << c.faults;
        EXPECT_EQ(result.FaultDistance, c.metres) << c.cable << c.faults;
        EXPECT_EQ(result.FaultyPairCount, c.faulty) << c.cable << c.faults;
        for (UINT32 pair = 0; pair < 4; ++pair) {
            EXPECT_EQ(result.Pair[pair].PairStatus, c.pairs[pair]) << c.cable << c.faults << " pair " << pair;
        }
        TearDown();
    }
}

}  // namespace diag_cable_sim_test

namespace diag_cable_sim_test {

// ---- The Tirvo PHYs on their cards: the m111's YRD 2 and, behind MDIC's destination bit, the m115's SGMII PHY ------

// The distance the engine's length table gives a reflection the model placed at `metres`.
UINT32 TableDistance(double metres) {
    size_t sample = 5;
    while (sample + 1 < brel_tdr::kSamples && brel_tdr::kLength[sample] < metres) ++sample;
    return static_cast<UINT32>(brel_tdr::kLength[sample]);
}

class TirvoCable : public CableSim {
  protected:
    void TearDown() override {
        _ToskQuindoCableDiagnosticsLogFileDisable();
        CableSim::TearDown();
    }
    // The m111 (its own PHY) or the m115 profile of the m144 (a Tirvo PHY at address 3 on the SGMII port's MDIO
    // bus), with a link partner, the cable and the faults given ("" none).
    TOSK_ADAPTER_NODE *OpenCard(bool M115, const std::string &Cable, const std::string &Faults = "") {
        std::string extra = R"(, "link_partner": {})";
        if (!Cable.empty()) extra += R"(, "cable": )" + Cable;
        if (!Faults.empty()) extra += R"(, "faults": )" + Faults;
        if (M115) {
            location_ = backendtest::kM144;
            return Open(R"({"location": "0000:03:00.0", "vendor": "C41A", "device": "2D5A", "model": "m144",
                "nvm": "builtin:m144-placeholder-serial",
                "media": {"profile": "sgmii_mdio", "phy_id": "0x03C60131", "phy_address": 3})" + extra + "}",
                        kTxRxFlags);
        }
        location_ = "0000:07:00.0";
        const std::string nvm = (dir_.path() / "m111.bin").string();
        testsupport::WriteNvmWords(nvm, testsupport::M111EepromWords());
        return Open(R"({"location": "0000:07:00.0", "vendor": "C41A", "device": "2D4D", "model": "m111", "nvm": ")" +
                        nvm + "\"" + extra + "}",
                    kTxRxFlags);
    }
    static std::string File(const std::string &Name) {
        std::string contents;
        return sim::platform().vfs.contents(Name, contents) ? contents : std::string();
    }
    testsupport::TempDir dir_;
    std::string location_;
};

// The whole measurement on the card: the PHY set up through its paged registers, eight captures per pair from the
// receive ring decoded at the tables' distance, the worst pair graded; through the grade and through test id 13.
TEST_F(TirvoCable, TheCardsCapturesDecodeToTheTablesDistance) {
    struct Case {
        bool m115;
        const char *cable;
        VEK_STATUS test;
        UINT32 quality, fault, pair, status;
        double metres;
    };
    const Case cases[] = {
        {false, "", 0, 9, TOSK_CABLE_FAULT_NONE, 0, TOSK_PAIR_STATUS_GOOD, 0},
        {false, R"({"B": {"fault": "open", "metres": 40}})", kFailure, 0, TOSK_CABLE_FAULT_OPEN, 1,
         TOSK_PAIR_STATUS_OPEN, 40},
        // The nearer of two faults is the cable's.
        {false, R"({"C": {"fault": "short", "metres": 120}, "D": {"fault": "open", "metres": 150}})", kFailure, 0,
         TOSK_CABLE_FAULT_SHORT, 2, TOSK_PAIR_STATUS_SHORT, 120},
        {true, "", 0, 9, TOSK_CABLE_FAULT_NONE, 0, TOSK_PAIR_STATUS_GOOD, 0},
        {true, R"({"D": {"fault": "open", "metres": 25}})", kFailure, 0, TOSK_CABLE_FAULT_OPEN, 3,
         TOSK_PAIR_STATUS_OPEN, 25},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.m115 ? "m115 " : "m111 ") + c.cable);
        TOSK_ADAPTER_NODE *node = OpenCard(c.m115, c.cable);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(reinterpret_cast<void *>(node->FunctionTable.ToskFuncGetCableQuality),
                  reinterpret_cast<void *>(&_ToskBrelTirvoGetCableQuality));
        TOSK_CABLE_TEST_RESULT result;
        std::memset(&result, 0xA5, sizeof result);
        UINT32 quality = 77;
        EXPECT_EQ(ToskGetCableQuality(node, &result, &quality), 0u);
        EXPECT_EQ(quality, c.quality);
        EXPECT_EQ(result.CableFault, c.fault);
        const UINT32 distance = c.metres > 0 ? TableDistance(c.metres) : 0;
        EXPECT_EQ(result.FaultDistance, distance);
        EXPECT_EQ(result.Pair[c.pair].PairStatus, c.status);
        EXPECT_EQ(result.Pair[c.pair].PairDistance, distance);
        EXPECT_EQ(result.FaultyPairCount, c.fault == TOSK_CABLE_FAULT_SHORT ? 2u : c.fault != 0 ? 1u : 0u);
        // Eight good shots of each pair, each decided as its pair's cable.
        UINT32 count = 0, status[32], metres[32], index[32], max[32], min[32], threshold[32];
        _ToskBrelTirvoTdrGetAllIndividualChannelResults(&count, status, metres, index, max, min, threshold);
        EXPECT_EQ(count, 8u);
        for (UINT32 shot = 0; shot < 8; ++shot) {
            EXPECT_EQ(status[8 * c.pair + shot], c.status == TOSK_PAIR_STATUS_GOOD    ? TOSK_TIRVO_GOOD
                                                 : c.status == TOSK_PAIR_STATUS_OPEN ? TOSK_TIRVO_OPEN
                                                                                     : TOSK_TIRVO_SHORT);
            EXPECT_EQ(metres[8 * c.pair + shot], distance);
        }
        UINT32 stop = 0;
        CHAR report[TOSK_TDR_REPORT_SIZE] = "x";
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 13, &stop, nullptr, report), c.test);
        EXPECT_STREQ(report, c.test == 0 ? "" : c.fault == TOSK_CABLE_FAULT_OPEN ? " Cable is OPEN\n" : " Cable is SHORT\n");
        if (c.m115) EXPECT_TRUE(sim::m144_log_problems(location_).empty());
        else EXPECT_TRUE(sim::m111_log_problems(location_).empty());
        TearDown();
    }
}

// Pulses that bring no capture: every pair fails its fifty shots twice and the cable is not graded good.
TEST_F(TirvoCable, PulsesWithoutCapturesFailTheMeasurement) {
    TOSK_ADAPTER_NODE *node = OpenCard(false, R"({"A": {"fault": "open", "metres": 10}})", R"({"tdr_no_capture": true})");
    ASSERT_NE(node, nullptr);
    TOSK_CABLE_TEST_RESULT result{};
    UINT32 quality = 9;
    EXPECT_EQ(ToskGetCableQuality(node, &result, &quality), kFailure);
    EXPECT_EQ(quality, 0u);
    EXPECT_EQ(result.CableFault, TOSK_CABLE_FAULT_TEST_ERROR);
    EXPECT_EQ(result.FaultyPairCount, 4u);
    for (UINT32 pair = 0; pair < 4; ++pair) EXPECT_EQ(result.Pair[pair].PairStatus, TOSK_PAIR_STATUS_NOT_DETERMINED);
}

// A PHY that never gets ready for the measurement fires no pulse: each pair's set-up fails, the pair is tried
// once more, and the cable is not graded good.
TEST_F(TirvoCable, APhyThatNeverGetsReadyFiresNoPulse) {
    TOSK_ADAPTER_NODE *node = OpenCard(false, "", R"({"tdr_never_done": true})");
    ASSERT_NE(node, nullptr);
    const sim::Clause22Phy &phy = sim::m111_phy(location_);
    const size_t before = phy.writes().size();
    TOSK_CABLE_TEST_RESULT result{};
    UINT32 quality = 9;
    const uint64_t start = Now();
    EXPECT_EQ(ToskGetCableQuality(node, &result, &quality), kFailure);
    // Eight set-ups (four pairs, two runs each), each waiting for its ready bits ten times 20 ms.
    EXPECT_GE(Now() - start, 8 * 10 * 20 * kMs);
    EXPECT_EQ(quality, 0u);
    EXPECT_EQ(result.CableFault, TOSK_CABLE_FAULT_TEST_ERROR);
    EXPECT_EQ(result.FaultyPairCount, 4u);
    size_t setups = 0, pulses = 0;
    for (size_t i = before; i < phy.writes().size(); ++i) {
        const sim::Clause22Phy::Write &w = phy.writes()[i];
        setups += w.page == (0x1F91 >> 5) && w.reg == (0x1F91 & 0x1F);
        pulses += w.page == (0x00B9 >> 5) && w.reg == (0x00B9 & 0x1F) && (w.value & 1) != 0;
    }
    EXPECT_EQ(setups, 8u);
    EXPECT_EQ(pulses, 0u);
}

// With logging on, each good shot's capture goes to "GcdRxPac.hex" as received, followed by fifteen asterisks; the
// register dump appends 28 lines to "RegDump.txt" each time. Neither file is written through a symbolic link: the
// dump then writes nothing, a capture log that cannot be opened fails the pair.
TEST_F(TirvoCable, TheDebugFilesGrowByEachShotAndEachDump) {
    TOSK_ADAPTER_NODE *node = OpenCard(false, R"({"B": {"fault": "open", "metres": 40}})");
    ASSERT_NE(node, nullptr);
    _ToskQuindoCableDiagnosticsLogFileEnable();
    EXPECT_TRUE(_ToskQuindoCableDiagnosticsLogFileStatus());
    TOSK_CABLE_TEST_RESULT result{};
    UINT32 quality = 9;
    ASSERT_EQ(ToskGetCableQuality(node, &result, &quality), 0u);
    const std::string log = File("GcdRxPac.hex");
    const std::string separator(15, '*');
    sim::CablePairConfig open{sim::CablePairConfig::Fault::Open, 40};
    const std::vector<uint8_t> frames[2] = {sim::tirvo_capture({}), sim::tirvo_capture(open)};
    size_t at = 0, shots = 0;
    for (UINT32 pair = 0; pair < 4; ++pair) {
        const std::vector<uint8_t> &capture = frames[pair == 1 ? 1 : 0];
        for (UINT32 shot = 0; shot < 8; ++shot, ++shots) {
            // The capture as the ring gave it, both its frames whole (the second, the longer, is not cut to the
            // first's length), or each without its last four bytes where the receive control strips them as the
            // check sequence; then the separator.
            const size_t next = log.find(separator, at);
            ASSERT_NE(next, std::string::npos) << "shot " << shots;
            const size_t cut = (capture.size() - (next - at)) / 2;
            ASSERT_TRUE(cut == 0 || cut == 4) << "shot " << shots << ": " << next - at << " bytes";
            std::string wanted(capture.begin(), capture.begin() + static_cast<long>(sim::TIRVO_LEAD - cut));
            wanted.append(capture.begin() + static_cast<long>(sim::TIRVO_LEAD), capture.end() - static_cast<long>(cut));
            EXPECT_EQ(log.substr(at, next - at), wanted) << "shot " << shots;
            at = next + separator.size();
        }
    }
    EXPECT_EQ(at, log.size());
    // Made for the owner only, as the core's logs are.
    ASSERT_NE(sim::platform().vfs.find("GcdRxPac.hex"), nullptr);
    EXPECT_EQ(sim::platform().vfs.find("GcdRxPac.hex")->mode & 0777, 0600u);

    VEK_ADAPTER_HANDLE handle = node->AdapterHandle;
    EXPECT_EQ(_ToskBrelTirvoPrintOutRegisters(&handle), 0u);
    EXPECT_EQ(_ToskBrelTirvoPrintOutRegisters(&handle), 0u);
    const std::string dump = File("RegDump.txt");
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 56);
    EXPECT_EQ(dump.rfind("reg 0x0000 value: 0x", 0), 0u);
    // A register the set-up wrote reads back through the PHY's pages.
    EXPECT_NE(dump.find("reg 0x1F72 value: 0xfff0\n"), std::string::npos);
    EXPECT_NE(dump.find("reg 0x4012 value: 0x"), std::string::npos);
    EXPECT_EQ(sim::platform().vfs.find("RegDump.txt")->mode & 0777, 0600u);

    sim::platform().vfs.remove("RegDump.txt");
    sim::platform().vfs.add_symlink("RegDump.txt", "/var/elsewhere");
    EXPECT_EQ(_ToskBrelTirvoPrintOutRegisters(&handle), 0u);
    EXPECT_EQ(sim::platform().vfs.find("/var/elsewhere"), nullptr);
    sim::platform().vfs.remove("GcdRxPac.hex");
    sim::platform().vfs.add_symlink("GcdRxPac.hex", "/var/captures");
    EXPECT_EQ(ToskGetCableQuality(node, &result, &quality), kFailure);
    EXPECT_EQ(result.CableFault, TOSK_CABLE_FAULT_TEST_ERROR);
    EXPECT_EQ(sim::platform().vfs.find("/var/captures"), nullptr);
}

}  // namespace diag_cable_sim_test

namespace diag_cable_sim_test {

// ---- The other kinds of their cards: the 88EC022 (m130lan), Telv (m114's xk), Atheros (chipset LAN's m118) and the
// two LSI kinds (chipset LAN's m117 and m143) --------------------------------------------------------------------------

class PhyKindCable : public CableSim {
  protected:
    enum class Card { M130lan, M114, M113, ChipsetM117, ChipsetM118, ChipsetM143, ChipsetYrd3, ChipsetXk, ChipsetUzf };
    TOSK_ADAPTER_NODE *OpenCard(Card Which, const std::string &Cable, const std::string &Faults) {
        std::string extra = R"(, "link_partner": {})";
        if (!Cable.empty()) extra += R"(, "cable": )" + Cable;
        if (!Faults.empty()) extra += R"(, "faults": )" + Faults;
        if (Which == Card::M130lan || Which == Card::M114 || Which == Card::M113) {
            const std::string nvm = (dir_.path() / "nvm.bin").string();
            testsupport::WriteNvmWords(nvm, testsupport::M111EepromWords());
            const std::string model = Which == Card::M130lan ? R"("device": "2D52", "model": "m130lan")"
                                      : Which == Card::M114    ? R"("device": "2D50", "model": "m111", "variant": "m114")"
                                                               : R"("device": "2D4F", "model": "m111", "variant": "m113")";
            return Open(R"({"location": "0000:07:00.0", "vendor": "C41A", )" + model + R"(, "nvm": ")" + nvm + "\"" +
                            extra + "}",
                        kTxRxFlags);
        }
        // The chipset LAN: its NVM in bank 0 of the platform flash, opened with the operating system's driver
        // unloaded.
        const std::string flash = (dir_.path() / "flash.bin").string();
        const std::string bytes = testsupport::ChipsetLanFlashImage();
        testsupport::WriteFile(flash, bytes);
        const std::string generation = Which == Card::ChipsetM143 ? R"("device": "2D58", "generation": "wdf_gdk")"
                                       : Which == Card::ChipsetM118 ? R"("device": "2D56", "generation": "wdf", "phy": "m118")"
                                       : Which == Card::ChipsetYrd3 ? R"("device": "2D53", "generation": "ukb8")"
                                       : Which == Card::ChipsetXk   ? R"("device": "2D53", "generation": "ukb8", "phy": "xk")"
                                       : Which == Card::ChipsetUzf  ? R"("device": "2D53", "generation": "ukb8", "phy": "uzf")"
                                                                    : R"("device": "2D56", "generation": "wdf")";
        // The PHY of the later generations is left in SMBus mode by the platform firmware; the library takes it out.
        const bool ukb8 = Which == Card::ChipsetYrd3 || Which == Card::ChipsetXk || Which == Card::ChipsetUzf;
        return Open(R"({"location": "0000:06:00.0", "vendor": "C41A", "model": "chipsetlan", )" + generation +
                        R"(, "pcie": false, "phy_in_smbus": )" + (ukb8 ? "false" : "true") + R"(, "flash": {"chip": "family128k", "image": ")" + flash +
                        R"("}, "flash_region": {"base": 1, "limit": 2},
                        "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x1000"}])" +
                        extra + "}",
                    0xF0000000);
    }
    testsupport::TempDir dir_;
};

// Each kind's check and grade on a configured cable: good, open and short at their distances (the nearest fault the
// cable's), and a check that never completes or reads invalid data, with its virtual duration.
TEST_F(PhyKindCable, GoodOpenAndShortCablesAndChecksThatFail) {
    using Grade = VEK_STATUS (*)(TOSK_ADAPTER_NODE *, TOSK_CABLE_TEST_RESULT *, UINT32 *);
    struct Case {
        const char *name;
        Card card;
        Grade grade;
        const char *cable, *faults;
        VEK_STATUS status;
        UINT32 quality, fault, metres, faulty, pair, pair_status, pair_metres;
        uint64_t least_ms;
        const char *message = nullptr;  // in the debug log
    };
    // The writes that start each kind's test: (page, register, bits set).
    struct Start {
        unsigned page, reg;
        uint16_t bits;
    };
    auto starts = [](Card Which, bool Measured) -> std::vector<Start> {
        switch (Which) {
        case Card::M130lan: return {{5, 16, 0x8000}};
        case Card::M114: return {{5, 28, 0x0080}, {5, 23, 0x8000}};
        case Card::M113: return {{0, 29, 0x001E}, {0, 28, 0x8000}};
        case Card::ChipsetM117: return {{0, 18, 0x0004}, {0, 30, 0xC000}};
        case Card::ChipsetM118:  // pair by pair; a pair that stays invalid ends the check
            if (!Measured) return {{0, 22, 0x0001}};
            return {{0, 22, 0x0001}, {0, 22, 0x0101}, {0, 22, 0x0201}, {0, 22, 0x0301}};
        case Card::ChipsetM143: return {{0, 18, 0x0004}, {0, 16, 0xBA1B}, {0, 17, 0x8400}, {0, 16, 0xBA1C}};
        case Card::ChipsetYrd3: return {{0x1F70 >> 5, 0x1F70 & 0x1F, 0x0001}, {0x00B9 >> 5, 0x00B9 & 0x1F, 0x000B}};
        case Card::ChipsetXk: return {{5, 28, 0x0080}, {5, 23, 0x8000}};
        case Card::ChipsetUzf: return {{0, 28, 0}, {0, 29, 0xA000}};
        }
        return {};
    };
    const Case cases[] = {
        // The 88EC022: adapter and PHY reset, 1 s, the test's start and 4 s before it polls, 100 ms apart.
        {"88EC022 good", Card::M130lan, _ToskBrel88EC022GetCableQuality, "", "", 0, 9, 0, 0, 0, 0, 0, 0, 5010, "Reset the adapter..\n"},
        {"88EC022 open and short", Card::M130lan, _ToskBrel88EC022GetCableQuality,
         R"({"A": {"fault": "open", "metres": 50}, "C": {"fault": "short", "metres": 12}})", "", 0, 0,
         TOSK_CABLE_FAULT_SHORT, 12, 2, 0, TOSK_PAIR_STATUS_OPEN, 50, 5010, "TDR results indicate bad CAT-5 cable\n"},
        {"88EC022 never done", Card::M130lan, _ToskBrel88EC022GetCableQuality, "", R"({"tdr_never_done": true})",
         kFailure, 0, TOSK_CABLE_FAULT_TEST_ERROR, 0, 1, 0, TOSK_PAIR_STATUS_NOT_DETERMINED, 0, 5010 + 130 * 100, "TDR function did not complete in 20 sec.\n"},
        // Telv: the same set-up; its data must be valid.
        {"Telv good", Card::M114, _ToskTelvGetCableQuality, "", "", 0, 9, 0, 0, 0, 0, 0, 0, 5000, "PHY says TDR data is valid.\n"},
        {"Telv open", Card::M114, _ToskTelvGetCableQuality, R"({"B": {"fault": "open", "metres": 33}})", "", 0, 0,
         TOSK_CABLE_FAULT_OPEN, 33, 1, 1, TOSK_PAIR_STATUS_OPEN, 33, 5000},
        {"Telv short", Card::M114, _ToskTelvGetCableQuality, R"({"D": {"fault": "short", "metres": 20}})", "", 0, 0,
         TOSK_CABLE_FAULT_SHORT, 20, 1, 3, TOSK_PAIR_STATUS_SHORT, 20, 5000},
        {"Telv invalid", Card::M114, _ToskTelvGetCableQuality, "", R"({"tdr_invalid": true})", kFailure, 0,
         TOSK_CABLE_FAULT_TEST_ERROR, 0, 1, 0, TOSK_PAIR_STATUS_NOT_DETERMINED, 0, 5000, "PHY says TDR data is not valid.\n"},
        // The older M88 kind on the m113, whose PHY pages by register 22: the pair number written there.
        {"M88 good", Card::M113, _ToskBrelM88GetCableQuality, "", "", 0, 9, 0, 0, 0, 0, 0, 0, 3000},
        {"M88 open", Card::M113, _ToskBrelM88GetCableQuality, R"({"C": {"fault": "open", "metres": 70}})", "", 0, 0,
         TOSK_CABLE_FAULT_OPEN, 70, 1, 2, TOSK_PAIR_STATUS_OPEN, 70, 3000, "TDR results indicate bad CAT-5 cable\n"},
        // Atheros: a pair at a time; a short alone only degrades the grade (7 - 1); an invalid pair is tried three
        // times, 10 s apart, and the whole check three times.
        {"Atheros good", Card::ChipsetM118, _ToskQjAthGetCableQuality, "", "", 0, 9, 0, 0, 0, 0, 0, 0, 2000},
        {"Atheros open", Card::ChipsetM118, _ToskQjAthGetCableQuality, R"({"B": {"fault": "open", "metres": 60}})", "",
         0, 0, TOSK_CABLE_FAULT_OPEN, 60, 1, 1, TOSK_PAIR_STATUS_OPEN, 0, 2000},
        {"Atheros short", Card::ChipsetM118, _ToskQjAthGetCableQuality, R"({"A": {"fault": "short", "metres": 10}})",
         "", 0, 6, TOSK_CABLE_FAULT_SHORT, 10, 1, 0, TOSK_PAIR_STATUS_SHORT, 0, 2000},
        {"Atheros invalid", Card::ChipsetM118, _ToskQjAthGetCableQuality, "", R"({"tdr_invalid": true})", kFailure, 0,
         TOSK_CABLE_FAULT_TEST_ERROR, 0, 4, 0, TOSK_PAIR_STATUS_NOT_DETERMINED, 0, 9 * 10000, "The TDR test didnot succeed for pair 0\n"},
        // The first LSI kind on the chipset LAN.
        {"LSI good", Card::ChipsetM117, _ToskQjLsiGetCableQuality, "", "", 0, 9, 0, 0, 0, 0, 0, 0, 2000, "Standby entered on attempt 1\n"},
        {"LSI open", Card::ChipsetM117, _ToskQjLsiGetCableQuality, R"({"C": {"fault": "open", "metres": 45}})", "", 0,
         0, TOSK_CABLE_FAULT_OPEN, 45, 1, 2, TOSK_PAIR_STATUS_OPEN, 0, 2000},
        // The second LSI kind, behind the PHY's indirect registers: its short is a short, its invalid pairs are not
        // determined.
        {"second LSI good", Card::ChipsetM143, _ToskQjLsiGetCableQuality, "", "", 0, 9, 0, 0, 0, 0, 0, 0, 2000},
        {"second LSI open", Card::ChipsetM143, _ToskQjLsiGetCableQuality, R"({"A": {"fault": "open", "metres": 30}})",
         "", 0, 0, TOSK_CABLE_FAULT_OPEN, 30, 1, 0, TOSK_PAIR_STATUS_OPEN, 0, 2000},
        {"second LSI short", Card::ChipsetM143, _ToskQjLsiGetCableQuality, R"({"D": {"fault": "short", "metres": 15}})",
         "", 0, 0, TOSK_CABLE_FAULT_SHORT, 15, 1, 3, TOSK_PAIR_STATUS_SHORT, 0, 2000},
        // The chipset LAN's other PHYs on ukb8: its Tirvo PHY (the reflection engine), the xk (Telv) and the
        // fast-ethernet PHY.
        {"chipset Tirvo open", Card::ChipsetYrd3, _ToskBrelTirvoGetCableQuality,
         R"({"A": {"fault": "open", "metres": 60}})", "", 0, 0, TOSK_CABLE_FAULT_OPEN, TableDistance(60), 1, 0,
         TOSK_PAIR_STATUS_OPEN, TableDistance(60), 0},
        {"chipset Telv short", Card::ChipsetXk, _ToskTelvGetCableQuality, R"({"C": {"fault": "short", "metres": 20}})",
         "", 0, 0, TOSK_CABLE_FAULT_SHORT, 20, 1, 2, TOSK_PAIR_STATUS_SHORT, 20, 5000},
        {"chipset fast ethernet open", Card::ChipsetUzf, _ToskFEGetCableQuality,
         R"({"A": {"fault": "open", "metres": 50}})", "", 0, 0, TOSK_CABLE_FAULT_OPEN, 50, 1, 0, TOSK_PAIR_STATUS_OPEN,
         50, 0},
        {"second LSI invalid", Card::ChipsetM143, _ToskQjLsiGetCableQuality, "", R"({"tdr_invalid": true})", kFailure,
         0, TOSK_CABLE_FAULT_TEST_ERROR, 0, 4, 0, TOSK_PAIR_STATUS_NOT_DETERMINED, 0, 3 * 2000, "_ToskQjLsiPerformTdrCheck did not get a valid cable status\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TOSK_ADAPTER_NODE *node = OpenCard(c.card, c.cable, c.faults);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(reinterpret_cast<void *>(node->FunctionTable.ToskFuncGetCableQuality), reinterpret_cast<void *>(c.grade));
        const bool chipset = c.card != Card::M130lan && c.card != Card::M114 && c.card != Card::M113;
        const sim::Clause22Phy &phy = chipset ? sim::chipsetlan_phy("0000:06:00.0") : sim::m111_phy("0000:07:00.0");
        const size_t before = phy.writes().size();
        Console(0x100000);
        TOSK_CABLE_TEST_RESULT result;
        std::memset(&result, 0xA5, sizeof result);
        UINT32 quality = 9;
        const uint64_t start = Now();
        EXPECT_EQ(ToskGetCableQuality(node, &result, &quality), c.status);
        EXPECT_GE(Now() - start, c.least_ms * kMs);
        // The kind's test was started by its own register sequence, in order.
        size_t at = before;
        for (const Start &w : starts(c.card, c.status == 0)) {
            while (at < phy.writes().size() && !(phy.writes()[at].page == w.page && phy.writes()[at].reg == w.reg &&
                                                 (phy.writes()[at].value & w.bits) == w.bits))
                ++at;
            EXPECT_LT(at, phy.writes().size()) << "page " << w.page << " register " << w.reg << " bits " << w.bits;
        }
        if (c.message != nullptr) {
            EXPECT_NE(Written().find(c.message), std::string::npos) << c.message;
        }
        EXPECT_EQ(quality, c.quality);
        if (c.quality == 9) {
            const TOSK_CABLE_TEST_RESULT zero{};
            EXPECT_EQ(std::memcmp(&result, &zero, sizeof result), 0);
        } else {
            EXPECT_EQ(result.CableFault, c.fault);
            EXPECT_EQ(result.FaultDistance, c.metres);
            EXPECT_EQ(result.FaultyPairCount, c.faulty);
            EXPECT_EQ(result.Pair[c.pair].PairStatus, c.pair_status);
            EXPECT_EQ(result.Pair[c.pair].PairDistance, c.pair_metres);
        }
        // The TDR test passes a good or degraded cable only (the m113's per-pair test: a bad pair 2 is no cable).
        UINT32 stop = 0;
        const VEK_STATUS failed = c.card == Card::M113 ? 0x45DB7003u : kFailure;
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 13, &stop, nullptr, nullptr),
                  c.status == 0 && c.quality != 0 ? 0u : failed);
        if (!chipset) EXPECT_TRUE(sim::m111_log_problems("0000:07:00.0").empty());
        else EXPECT_TRUE(sim::chipsetlan_log_problems("0000:06:00.0").empty());
        TearDown();
    }
}

}  // namespace diag_cable_sim_test
