// Module 1's back end on the simulated "m202": the list and table of each controller, the self tests and their
// fault switches through ToskPerformDiagnosticTest, the loopback engine and the external loopback with a plug and
// without one, the cipher query, and the IPsec engine's test by direct call (capability, script choice, the
// configure map the card got, parsing and restore).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "cosk.h"
#include "cosk_d.h"
#include "m202.h"
#include "toskcable.h"
#include "tosktests.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "nvm_seal.h"

namespace module1_cosk_d_test {

namespace {

constexpr const char *kCard = "0000:05:00.0";
constexpr VEK_STATUS kRegisterFailed = 0xC5DB8001u, kInterruptFailed = 0xC5DB8002u, kEepromFailed = 0xC5DB8006u,
                     kIpsecFailed = 0xC5DB800Bu, kNoModem = 0xC5DB800Du, kLoopbackFailed = 0xC5DB7015u,
                     kNotReady = 0xC5DB600Cu, kTerminated = 0x45DB6004u;

struct Card {
    const char *Revision = "08";
    const char *Subsystem = "0001";  // "2120": the fiber variant
    const char *PhyId = nullptr;     // the default fast-ethernet PHY
    bool Flash = true;
    const char *Faults = "";
    const char *Partner = "";  // the link_partner value, or none
    const char *Wire = "capture";
    const char *Security = "none";
    uint16_t Word10 = 0x0001;  // the modem bit
    bool Sealed = true;
    bool HighDma = false;  // the DMA arena above 4 GB
    const char *Cable = nullptr;  // the function's cable, or a good one
};

class CoskBackEnd : public backendtest::BackEnd {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("cosk-d-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        backendtest::BackEnd::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    void Again() {
        TearDown();
        SetUp();
    }
    TOSK_ADAPTER_NODE *Open(const Card &C) {
        std::vector<uint16_t> words(64);
        for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(0x3000 + 5 * i);
        words[0] = 0xA702;
        words[1] = 0x20E5;
        words[2] = 0x0105;
        words[10] = C.Word10;
        testsupport::Seal(words, words.size() - 1);
        if (!C.Sealed) ++words.back();
        const std::string nvm = (dir_ / "nvm.bin").string();
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(words.data()), static_cast<std::streamsize>(words.size() * 2));
        std::string function = std::string(R"({"location": "0000:05:00.0", "vendor": "C41A", "device": "F101",
            "revision": ")") + C.Revision + R"(", "subsystem_vendor": "C41A", "subsystem_device": ")" + C.Subsystem +
            R"(", "model": "m202", "nvm": ")" + nvm + R"(", "security": ")" + C.Security + R"(", "wire": ")" + C.Wire +
            R"(", "bars": [{"type": "mem32", "size": "0x1000"}, {"type": "io", "size": "0x20"})" +
            (C.Flash ? R"(, {"type": "mem32", "size": "0x20000"}])" : "]");
        if (C.PhyId != nullptr) function += std::string(R"(, "media": {"profile": "copper", "phy_id": ")") + C.PhyId + "\"}";
        if (*C.Faults != '\0') function += std::string(", \"faults\": {") + C.Faults + "}";
        if (*C.Partner != '\0') function += std::string(", \"link_partner\": ") + C.Partner;
        if (C.Cable != nullptr) function += std::string(", \"cable\": ") + C.Cable;
        // Rings above 4 GB cannot be set up: such a card opens with the tools' flags.
        return BackEnd::Open(function + "}", C.HighDma ? backendtest::kToolFlags : backendtest::kTxRxFlags, false,
                             C.HighDma ? R"("dma_above_4g": true, )" : "");
    }
    static VEK_STATUS Run(TOSK_ADAPTER_NODE *Node, UINT32 Id, void *Argument = nullptr, CHAR *Report = nullptr) {
        UINT32 stop = 0;
        CHAR report[256] = {};
        return ToskPerformDiagnosticTest(Node, nullptr, 0, Id, &stop, Argument, Report != nullptr ? Report : report);
    }
    static std::vector<UINT32> List(TOSK_ADAPTER_NODE *Node) {
        UINT32 ids[16] = {};
        UINT32 count = 16;
        EXPECT_EQ(ToskGetSupportedTests(Node, &count, ids), VEK_SUCCESS);
        return std::vector<UINT32>(ids, ids + std::min<UINT32>(count, 16));
    }
    static bool Started(TOSK_ADAPTER_NODE *Node) { return _VekCoskInterface(Node->AdapterHandle)->AdapterStarted == TRUE; }
    static void ExpectNoProblems() {
        EXPECT_TRUE(sim::m202_log_problems(kCard).empty()) << ::testing::PrintToString(sim::m202_log_problems(kCard));
    }
    static std::vector<std::string> Configures() {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m202_log(kCard)) {
            if (line.rfind("configure ", 0) == 0) lines.push_back(line.substr(10));
        }
        return lines;
    }
    static std::string MapText(const UINT8 *Map) {
        std::string text;
        char byte[4];
        for (UINT32 i = 0; i < VEK_COSK_CONFIG_BYTES; ++i) {
            std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", Map[i]);
            text += byte;
        }
        return text;
    }
    // A small parameter set for the engine: few frames.
    static TOSK_TXRX_PARAMETERS Small() {
        TOSK_TXRX_PARAMETERS params;
        _ToskCoskExternalParameters(&params, 8);
        params.PacketSize = 128;
        return params;
    }

    std::filesystem::path dir_;
};

// ---- The list and the table ---------------------------------------------------------------------------------------

TEST_F(CoskBackEnd, EachControllerListsItsTestsAndFillsItsTable) {
    const std::vector<UINT32> base = {1, 3, 4, 12, 6, 5, 18, 11};
    auto with = [&](std::vector<UINT32> tail) {
        std::vector<UINT32> ids = base;
        ids.insert(ids.end(), tail.begin(), tail.end());
        return ids;
    };
    const struct {
        const char *Name;
        Card C;
        VEK_MAC_TYPE Mac;
        std::vector<UINT32> Ids;
        UINT32 DefaultMode;
    } cases[] = {
        {"copper rev 8", Card{}, 0x10008, with({63, 15, 8}), VEK_LOOPBACK_MODE_PHY},
        {"rev 7 without flash", Card{.Revision = "07", .Flash = false}, 0x10007, with({15, 8}), VEK_LOOPBACK_MODE_PHY},
        {"fiber rev 9", Card{.Revision = "09", .Subsystem = "2120"}, 0x10009, with({63, 15, 8}),
         VEK_LOOPBACK_MODE_TRANSCEIVER},
        {"alternate PHY rev 12", Card{.Revision = "0C", .PhyId = "0x03C60211"}, 0x1000E, with({63, 15, 8}),
         VEK_LOOPBACK_MODE_MAC},
        {"cable PHY", Card{.PhyId = "0x03C60230"}, 0x1000F, with({63, 15, 8, 13}), VEK_LOOPBACK_MODE_PHY},
        {"second cable PHY", Card{.PhyId = "0x03C60240"}, 0x10010, with({63, 15, 8, 13}), VEK_LOOPBACK_MODE_PHY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        TOSK_ADAPTER_NODE *node = Open(c.C);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(VekGetMacType(node->AdapterHandle), c.Mac);
        // The core adds the preconfigured loopback (17) to a list with a MAC or PHY loopback.
        std::vector<UINT32> expected = c.Ids;
        expected.push_back(17);
        EXPECT_EQ(List(node), expected);
        for (UINT32 id : {1u, 13u, 15u, 63u, 2u}) {
            UINT32 index = 0;
            const bool listed = std::find(c.Ids.begin(), c.Ids.end(), id) != c.Ids.end();
            EXPECT_EQ(ToskIsTestSupported(node, id, &index) == TRUE, listed) << id;
        }
        EXPECT_EQ(node->DefaultLoopbackMode, c.DefaultMode);
        COSK_DIAG_FACTS facts{c.Mac};
        ExpectTable(node, [&](TOSK_SLOT_CHOICE *choices) { _ToskCoskChooseSlots(&facts, choices); });
        TOSK_SLOT_CHOICE choices[TOSK_SLOT_COUNT];
        _ToskCoskChooseSlots(&facts, choices);
        const bool cable = c.Mac == 0x1000F || c.Mac == 0x10010;
        EXPECT_EQ(Choice(choices, 44), cable ? "_ToskFEGetCableQuality" : "");
        EXPECT_EQ(Choice(choices, 82), cable ? "_ToskFETdrTest" : "");
        EXPECT_EQ(node->FunctionTable.ToskFuncTestIPSecurity, nullptr);
        EXPECT_EQ(node->FunctionTable.ToskFuncGetCableQuality, cable ? &_ToskFEGetCableQuality : nullptr);
        EXPECT_EQ(node->FunctionTable.ToskFuncTestTdr, cable ? &_ToskFETdrTest : nullptr);
        Again();
    }
    // Every row stores its function: none waits for code of its own.
    UINT32 pending = 0;
    _ToskCoskPendingSlots(&pending);
    EXPECT_EQ(pending, 0u);
}

// The cable tests as a user reaches them on the controllers whose PHY has them: the public calls and test id 13
// pass on a good cable; an open or a short is graded 0 and reported by the TDR test with its distance and kind.
TEST_F(CoskBackEnd, TheCablePhysAnswerTheCableTestsThroughThePublicCalls) {
    constexpr VEK_STATUS kCableFailure = 0xC5DB6010u;
    const struct {
        const char *PhyId;
        const char *Cable;
        UINT32 Quality, Fault, Metres;
        const char *Text;
    } cases[] = {
        {"0x03C60230", nullptr, 9, 0, 0, ""},
        {"0x03C60240", nullptr, 9, 0, 0, ""},
        {"0x03C60230", R"({"A": {"fault": "open", "metres": 40}})", 0, 2, 40, "TDR Test located problem: Open\n"},
        {"0x03C60240", R"({"A": {"fault": "short", "metres": 12}})", 0, 1, 12, "TDR Test located problem: Short\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.PhyId) + " " + (c.Cable != nullptr ? c.Cable : "good"));
        TOSK_ADAPTER_NODE *node = Open(Card{.PhyId = c.PhyId, .Cable = c.Cable});
        ASSERT_NE(node, nullptr);
        TOSK_CABLE_TEST_RESULT result{};
        UINT32 quality = 77;
        EXPECT_EQ(ToskGetCableQuality(node, &result, &quality), VEK_SUCCESS);
        EXPECT_EQ(quality, c.Quality);
        EXPECT_EQ(result.CableFault, c.Fault);
        EXPECT_EQ(result.FaultDistance, c.Metres);
        CHAR text[TOSK_TDR_REPORT_SIZE] = {};
        UINT32 stop = 0;
        const VEK_STATUS expected = c.Fault == 0 ? VEK_SUCCESS : kCableFailure;
        EXPECT_EQ(ToskTestTdr(node, text, &stop), expected);
        EXPECT_STREQ(text, c.Text);
        EXPECT_EQ(Run(node, 13), expected);
        ExpectNoProblems();
        Again();
    }
}

// The list protocol of slot 80 and the family slots' argument checks.
TEST_F(CoskBackEnd, TheListReportsTheCountItNeedsAndTheSlotsRefuseNullRecords) {
    TOSK_ADAPTER_NODE *node = Open(Card{.Flash = false});
    ASSERT_NE(node, nullptr);
    UINT32 ids[4] = {};
    UINT32 count = 4;
    EXPECT_EQ(_ToskCoskGetSupportedTests(node, &count, ids), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(std::vector<UINT32>(ids, ids + 4), (std::vector<UINT32>{1, 3, 4, 12}));
    count = 16;
    EXPECT_EQ(_ToskCoskGetSupportedTests(node, &count, nullptr), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(_ToskCoskGetSupportedTests(node, nullptr, ids), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_ToskCoskGetIeeeStats(node, nullptr), VEK_INVALID_PARAMETER);
    // A second block replaces the first (the sanitizer build sees a lost one).
    EXPECT_EQ(_ToskCoskAllocateHwStats(node), VEK_SUCCESS);
    EXPECT_EQ(_ToskCoskAllocateHwStats(nullptr), VEK_INVALID_PARAMETER);
    const UINT32 before = node->DefaultLoopbackMode;
    node->DefaultLoopbackMode = 7;
    EXPECT_EQ(_ToskCoskAdapterSpecificInit(node, 0x60000000), VEK_SUCCESS);
    EXPECT_EQ(node->DefaultLoopbackMode, 7u);
    node->DefaultLoopbackMode = before;
}

// ---- Self tests ---------------------------------------------------------------------------------------------------

TEST_F(CoskBackEnd, SelfTestsPassOnAHealthyCardAndEachFaultGivesItsCode) {
    const struct {
        const char *Name;
        Card C;
        UINT32 Id;
        VEK_STATUS Expected;
    } cases[] = {
        {"registers", Card{}, 3, VEK_SUCCESS},
        {"registers, rev 7 without self-test", Card{.Revision = "07", .Faults = R"("selftest_fails": true)"}, 3,
         VEK_SUCCESS},
        {"registers, self-test fails", Card{.Faults = R"("selftest_fails": true)"}, 3, kRegisterFailed},
        {"interrupt", Card{}, 4, VEK_SUCCESS},
        {"no interrupt", Card{.Faults = R"("no_interrupt": true)"}, 4, kInterruptFailed},
        {"EEPROM", Card{}, 1, VEK_SUCCESS},
        {"EEPROM, bad checksum", Card{.Sealed = false}, 1, kEepromFailed},
        {"modem", Card{}, 15, VEK_SUCCESS},
        {"no modem", Card{.Word10 = 0x0000}, 15, kNoModem},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        TOSK_ADAPTER_NODE *node = Open(c.C);
        ASSERT_NE(node, nullptr);
        sim::m202_clear_log(kCard);
        EXPECT_EQ(Run(node, c.Id), c.Expected);
        // The modem test leaves the run state alone; the others leave the adapter stopped.
        EXPECT_EQ(Started(node), c.Id == 15);
        if (c.Id == 3) {
            const std::vector<std::string> log = sim::m202_log(kCard);
            const auto self_tests = std::count_if(log.begin(), log.end(), [](const std::string &line) {
                return line.rfind("port 0x", 0) == 0 && line.back() == '1';
            });
            const bool revision7 = std::string(c.C.Revision) == "07";
            EXPECT_EQ(self_tests, revision7 ? 0 : c.Expected == VEK_SUCCESS ? 1 : 100);
        }
        ExpectNoProblems();
        Again();
    }
}

// The port register takes 32-bit addresses: with DMA memory above 4 GB the self-test is not started.
TEST_F(CoskBackEnd, BlocksAbove4GAreNotUsed) {
    TOSK_ADAPTER_NODE *node = Open(Card{.Revision = "09", .Security = "des", .HighDma = true});
    ASSERT_NE(node, nullptr);
    sim::m202_clear_log(kCard);
    EXPECT_EQ(_ToskCoskTestAdapterRegisters(node, nullptr, nullptr), VEK_RESOURCE_ALLOCATION_FAILED);
    for (const std::string &line : sim::m202_log(kCard)) EXPECT_NE(line.back(), '1') << line;
    // Without rings the configure map cannot be carried to the card: a failed set-up is restored and reported,
    // the tests do not run.
    EXPECT_EQ(_ToskCoskTestIpSecurity(node, nullptr), VEK_RESOURCE_ALLOCATION_FAILED);
    EXPECT_FALSE(Started(node));
}

TEST_F(CoskBackEnd, TheCipherQueryFollowsTheSecurityKey) {
    const struct {
        const char *Security;
        BOOLEAN Des, TripleDes, Any;
        UINT32 Testable;
    } cases[] = {{"none", FALSE, FALSE, FALSE, COSK_IPSEC_NONE},
                 {"des", TRUE, FALSE, TRUE, COSK_IPSEC_NO_3DES},
                 {"3des", FALSE, TRUE, TRUE, COSK_IPSEC_3DES}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Security);
        TOSK_ADAPTER_NODE *node = Open(Card{.Security = c.Security});
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(_ToskCoskIsDesSupported(node, COSK_CIPHER_DES), c.Des);
        EXPECT_EQ(_ToskCoskIsDesSupported(node, COSK_CIPHER_3DES), c.TripleDes);
        EXPECT_EQ(_ToskCoskIsDesSupported(node, 2), FALSE);
        EXPECT_EQ(ToskIsDesSupported(node), c.Any);
        EXPECT_EQ(_ToskCoskIsIpSecTestable(node), c.Testable);
        Again();
    }
}

// ---- Loopbacks ----------------------------------------------------------------------------------------------------

// The external loopback: both speeds pass through a plug; without one the link never comes and the 10 Mb/s run
// fails once with its line in the report.
TEST_F(CoskBackEnd, TheExternalLoopbackPassesThroughAPlugAndReportsTheSpeedThatFailed) {
    UINT32 counts[2] = {10, 10};
    {
        TOSK_ADAPTER_NODE *node = Open(Card{.Partner = R"("plug")", .Wire = "plug"});
        ASSERT_NE(node, nullptr);
        Console(0x00F00000);
        CHAR report[256] = "old";
        EXPECT_EQ(Run(node, 8, counts, report), VEK_SUCCESS) << Written();
        EXPECT_STREQ(report, "");
        EXPECT_TRUE(Started(node));
        EXPECT_EQ(_VekCoskInterface(node->AdapterHandle)->LoopbackMode, VEK_LOOPBACK_MODE_NONE);
        ExpectNoProblems();
    }
    Again();
    {
        TOSK_ADAPTER_NODE *node = Open(Card{});
        ASSERT_NE(node, nullptr);
        Console(0x00F00000);
        CHAR report[256] = {};
        EXPECT_EQ(Run(node, 8, counts, report), VEK_INVALID_PARAMETER);
        EXPECT_STREQ(report, "External Loopback Test failed loopback at 10Mbps.\n");
        EXPECT_EQ(Count(Written(), "ExternalLoopback - 10Mbps loopback failed. 00000001"), 1u);
        ExpectNoProblems();
    }
}

// The external test's edge cases at the slot: counts that ask for nothing, a missing record, a stop flag already
// raised, a missing stop flag.
TEST_F(CoskBackEnd, TheExternalTestsEdgesAnswerWithoutARunOrAfterThreeRefusedAttempts) {
    TOSK_ADAPTER_NODE *node = Open(Card{.Partner = R"("plug")", .Wire = "plug"});
    ASSERT_NE(node, nullptr);
    Console(0x00F00000);
    CHAR text[256] = "old";
    UINT32 stop = 0;
    UINT32 none[2] = {0, 0};
    EXPECT_EQ(_ToskCoskExternalLoopbackTest(node, none, text, &stop), VEK_INVALID_PARAMETER);
    EXPECT_EQ(Count(Written(), "Incorrect number of packets set for all supported speeds"), 1u);
    EXPECT_STREQ(text, "old");
    EXPECT_EQ(_ToskCoskExternalLoopbackTest(node, nullptr, text, &stop), kLoopbackFailed);
    // Only the 100 Mb/s run; the text emptied first.
    UINT32 hundred[2] = {0, 5};
    EXPECT_EQ(_ToskCoskExternalLoopbackTest(node, hundred, text, &stop), VEK_SUCCESS);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(Count(Written(), "Mbps"), 0u);
    // A stop flag already raised: three refused attempts, then the cancellation at 10 Mb/s.
    sim::m202_clear_log(kCard);
    stop = 1;
    UINT32 both[2] = {5, 5};
    EXPECT_EQ(_ToskCoskExternalLoopbackTest(node, both, text, &stop), kTerminated);
    EXPECT_STREQ(text, "External Loopback Test cancelled by user during 10Mbps test.\n");
    EXPECT_EQ(Count(Written(), "ExternalLoopback @ 10Mbps cancelled by user."), 1u);
    EXPECT_TRUE(sim::m202_log(kCard).empty()) << "nothing reached the card";
    // Without a stop flag every attempt is refused as not ready.
    EXPECT_EQ(_ToskCoskPerformExternalLoopback(node, 100, 5, nullptr, nullptr), kNotReady);
    ExpectNoProblems();
}

// The engine and its MAC and PHY wrappers at the slots, with a few frames: each passes and leaves the loopback off
// and the adapter stopped; no settings, or a loopback the link does not take, fail as such.
TEST_F(CoskBackEnd, TheLoopbackEngineAndItsWrappers) {
    TOSK_ADAPTER_NODE *node = Open(Card{});
    ASSERT_NE(node, nullptr);
    for (const bool phy : {false, true}) {
        SCOPED_TRACE(phy ? "PHY" : "MAC");
        TOSK_TXRX_PARAMETERS params = Small();
        const VEK_STATUS status = phy ? _ToskCoskTestPhyLoopback(node, &params, nullptr, 0, nullptr, nullptr)
                                      : _ToskCoskTestMacLoopback(node, &params, nullptr, 0, nullptr, nullptr);
        EXPECT_EQ(status, VEK_SUCCESS);
        EXPECT_EQ(node->DiagsStats.PacketsTransmitted, 8u);
        EXPECT_FALSE(Started(node));
        EXPECT_EQ(_VekCoskInterface(node->AdapterHandle)->LoopbackMode, VEK_LOOPBACK_MODE_NONE);
    }
    TOSK_TXRX_PARAMETERS params = Small();
    EXPECT_EQ(_ToskCoskLoopback(node, &params, nullptr, nullptr, 0, nullptr, nullptr), VEK_INVALID_PARAMETER);
    ASSERT_EQ(VekStartAdapter(node->AdapterHandle), VEK_SUCCESS);
    VEK_LINK_SETTINGS settings{};
    settings.Size = sizeof settings;
    ASSERT_EQ(VekGetLinkSettings(node->AdapterHandle, &settings), VEK_SUCCESS);
    // The module has no switch loopback: the state shows another mode, nothing is sent.
    settings.LoopbackMode = VEK_LOOPBACK_MODE_SWITCH;
    params = Small();
    EXPECT_EQ(_ToskCoskLoopback(node, &params, &settings, nullptr, 0, nullptr, nullptr), kLoopbackFailed);
    EXPECT_EQ(node->DiagsStats.PacketsTransmitted, 0u);
    ExpectNoProblems();
}

// ---- The IPsec engine test ----------------------------------------------------------------------------------------

// One test of a script in the script's byte form.
struct ScriptTest {
    std::string Description;
    UINT16 Type;
    UINT16 DataSize;
    UINT16 EncryptedOffset = 34;
    UINT16 HeaderSize = 32;
    UINT16 RecordSize = 28;
};
void Put16(std::vector<UINT8> &Out, UINT32 Value) {
    Out.push_back(static_cast<UINT8>(Value));
    Out.push_back(static_cast<UINT8>(Value >> 8));
}
std::vector<UINT8> Script(UINT16 AdapterType, const std::vector<ScriptTest> &Tests) {
    std::vector<UINT8> out;
    Put16(out, AdapterType);
    Put16(out, static_cast<UINT32>(Tests.size()));
    for (const ScriptTest &t : Tests) {
        Put16(out, static_cast<UINT32>(t.Description.size() + 1));
        out.insert(out.end(), t.Description.begin(), t.Description.end());
        out.push_back(0);
        Put16(out, t.Type);
        Put16(out, t.DataSize);
        for (UINT32 i = 0; i < t.DataSize; ++i) out.push_back(static_cast<UINT8>(0x40 + i));
        if (t.Type <= 1) Put16(out, t.EncryptedOffset);
        Put16(out, t.HeaderSize);
        for (UINT32 i = 0; i < t.HeaderSize; ++i) out.push_back(static_cast<UINT8>(0xA0 + i));
        Put16(out, t.RecordSize);
        for (UINT32 i = 0; i < t.RecordSize; ++i) out.push_back(static_cast<UINT8>(0x10 + i));
    }
    return out;
}

TEST_F(CoskBackEnd, TheIpsecTestChoosesItsScriptByRevisionAndRestoresTheAdapter) {
    constexpr UINT8 kEngineEnable = 0x04;
    const struct {
        const char *Name;
        Card C;
        std::vector<UINT8> Caller;  // empty: the built-in script
        VEK_STATUS Expected;
        bool Configured;  // the test map reached the card
        bool Engine;      // the SelvaNorn engine was enabled
        bool Restored;    // the restore ran (its configure block the last)
    } cases[] = {
        {"no security", Card{.Revision = "09"}, {}, kIpsecFailed, false, false, false},
        {"revision 10", Card{.Revision = "0A", .Security = "des"}, {}, VEK_NOT_IMPLEMENTED, false, false, false},
        {"revision 9, SelvaNorn", Card{.Revision = "09", .Security = "des"}, {}, kIpsecFailed, true, true, true},
        {"revision 12, Yoreth", Card{.Revision = "0C", .Security = "3des"}, {}, kIpsecFailed, true, false, true},
        {"a SelvaNorn script on revision 12", Card{.Revision = "0C", .Security = "3des"},
         Script(0, {{"DES", 0, 64}}), VEK_NOT_IMPLEMENTED, false, false, true},
    };
    // The test map with the set-up's two edits: forced full duplex, and byte 10's loopback and preamble bits.
    std::array<UINT8, VEK_COSK_CONFIG_BYTES> edited = Global_TestIpsecConfigData;
    edited[19] = 0xC0;
    edited[10] = 0xEE;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        TOSK_ADAPTER_NODE *node = Open(c.C);
        ASSERT_NE(node, nullptr);
        sim::m202_clear_log(kCard);
        Console(0x00F00000);
        const COSK_IPSEC_SCRIPT caller{c.Caller.data(), static_cast<UINT32>(c.Caller.size())};
        EXPECT_EQ(_ToskCoskTestIpSecurity(node, c.Caller.empty() ? nullptr : &caller), c.Expected);
        const std::vector<std::string> configures = Configures();
        EXPECT_EQ(std::count(configures.begin(), configures.end(), MapText(edited.data())), c.Configured ? 1 : 0);
        UINT8 control = 0;
        ASSERT_EQ(VekReadMacRegister8(node->AdapterHandle, COSK_CSR_GENERAL_CONTROL, &control), VEK_SUCCESS);
        EXPECT_EQ((control & kEngineEnable) != 0, c.Engine);
        EXPECT_FALSE(Started(node));
        if (c.Restored) {
            // The restore ends with the default map on the card: no loopback, the default byte 1.
            ASSERT_FALSE(configures.empty());
            EXPECT_EQ(configures.back(), MapText(_VekCoskInterface(node->AdapterHandle)->ConfigByteMap));
            EXPECT_EQ(_VekCoskInterface(node->AdapterHandle)->ConfigByteMap[1], 0x08);
            EXPECT_EQ(_VekCoskInterface(node->AdapterHandle)->ConfigByteMap[10] & 0xC0, 0);
        } else {
            EXPECT_TRUE(configures.empty());
        }
        if (c.Configured) {
            EXPECT_EQ(Count(Written(), "Decryption probably didn't work."), 1u);
        }
        ExpectNoProblems();
        Again();
    }
}

// A malformed test ends the run with 1 after the tests before it (here a triple-DES test skipped on a DES-only
// engine, without "Test PASSED.").
TEST_F(CoskBackEnd, AMalformedTestEndsTheRunWithStatus1) {
    const ScriptTest skipped{"3DES", 1, 64};
    std::vector<UINT8> past_end = Script(1, {skipped, {"SHA", 3, 64}});
    past_end.resize(past_end.size() - 1);
    const struct {
        const char *Name;
        std::vector<UINT8> Bytes;
    } cases[] = {
        {"data size 0", Script(1, {skipped, {"MD5", 2, 0}})},
        {"data size 129", Script(1, {skipped, {"MD5", 2, 129}})},
        {"header size 33", Script(1, {skipped, {"MD5", 2, 64, 34, 33}})},
        {"record size 107", Script(1, {skipped, {"MD5", 2, 64, 34, 32, 107}})},
        {"encrypted offset at the frame's end", Script(1, {skipped, {"DES", 0, 64, 64}})},
        {"a cipher test of 1 byte", Script(1, {skipped, {"DES", 0, 1, 0}})},
        {"a record past the script's end", past_end},
    };
    TOSK_ADAPTER_NODE *node = Open(Card{.Revision = "0C", .Security = "des"});
    ASSERT_NE(node, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Console(0x00F00000);
        const COSK_IPSEC_SCRIPT script{c.Bytes.data(), static_cast<UINT32>(c.Bytes.size())};
        EXPECT_EQ(_ToskCoskTestIpSecurity(node, &script), VEK_INVALID_PARAMETER);
        const std::string log = Written();
        EXPECT_EQ(Count(log, "Test # 1"), 1u);
        EXPECT_EQ(Count(log, "Invalid data doesn't allow runnung IPSec test."), 1u);
        EXPECT_EQ(Count(log, "Test PASSED."), 0u);
        EXPECT_FALSE(Started(node));
    }
    ExpectNoProblems();
}

// Parsing into blocks of the test's own: the patched fields reach the device only within the sizes written; the
// description is kept to 81 characters.
TEST_F(CoskBackEnd, ParsingPatchesTheFieldsWithinTheSizesWritten) {
    TOSK_ADAPTER_NODE *node = Open(Card{});
    ASSERT_NE(node, nullptr);
    VEK_ADAPTER_HANDLE handle = node->AdapterHandle;
    VEK_PHYSICAL_ADDRESS ipcb_at = 0, record_at = 0;
    auto *ipcb = static_cast<UINT8 *>(_VekAllocateDeviceDmaMemory(handle, COSK_IPCB_BYTES, 4096, &ipcb_at, __FILE__, __LINE__));
    auto *record = static_cast<UINT8 *>(_VekAllocateDeviceDmaMemory(handle, COSK_SECURITY_RECORD_BYTES, 4096, &record_at, __FILE__, __LINE__));
    ASSERT_NE(ipcb, nullptr);
    ASSERT_NE(record, nullptr);
    const VEK_PHYSICAL_ADDRESS output_at = 0x12340000;
    auto word = [](const UINT8 *At) { return static_cast<UINT32>(At[0] | At[1] << 8 | At[2] << 16 | At[3] << 24); };
    const struct {
        UINT16 Header, Record;
    } cases[] = {{32, 28}, {16, 12}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Header);
        VekKMemset(ipcb, 0, COSK_IPCB_BYTES);
        VekKMemset(record, 0, COSK_SECURITY_RECORD_BYTES);
        VekKMemset(ipcb + 166, 0x5A, 1);  // the Tbds entry's Reserved word is kept
        const std::string long_text(100, 'd');
        const std::vector<UINT8> bytes = Script(0, {{long_text, 0, 40, 34, c.Header, c.Record}});
        const UINT8 *position = bytes.data() + 4;
        TOSK_IPSEC_TEST test{};
        ASSERT_EQ(_ToskCoskGetAndUpdateTestData(&test, &position, bytes.data() + bytes.size(), ipcb, record, ipcb_at,
                                                record_at, output_at, 0),
                  VEK_SUCCESS);
        EXPECT_EQ(position, bytes.data() + bytes.size());
        EXPECT_EQ(std::string(test.Description), std::string(81, 'd'));
        EXPECT_EQ(test.DataSize, 40u);
        EXPECT_EQ(test.EncryptedOffset, 34u);
        UINT8 block[COSK_IPCB_BYTES], sa[COSK_SECURITY_RECORD_BYTES];
        VekKtoUMemcpy(block, ipcb, sizeof block);
        VekKtoUMemcpy(sa, record, sizeof sa);
        EXPECT_EQ(block[32], 0x40);  // the frame in Buffer
        EXPECT_EQ(block[0], 0xA0);   // the header as written
        EXPECT_EQ(word(block + 8), static_cast<UINT32>(ipcb_at + 160));  // TbdArrayAddress
        EXPECT_EQ(block[14], 40);                                       // IpcbThreshold
        EXPECT_EQ(block[15], 1);                                        // IpcbTbdNumber
        EXPECT_EQ(word(block + 24), c.Header == 32 ? static_cast<UINT32>(record_at) : 0u);  // SecRecPtr
        EXPECT_EQ(word(block + 160), static_cast<UINT32>(ipcb_at + 32));  // Tbds: BuffAddr, BuffSize, Reserved
        EXPECT_EQ(block[164] | block[165] << 8, 40);
        EXPECT_EQ(block[166], 0x5A);
        // The same block read as a command block: its body is the IPCB, field by field where the loader put it.
        FENN_COMMAND_BLOCK command{};
        std::memcpy(&command, block, sizeof block);
        const FENN_IPSEC_CB &body = command.u.Ipcb;
        EXPECT_EQ(command.Status | static_cast<UINT32>(command.Command) << 16, word(block));
        EXPECT_EQ(body.TbdArrayAddress, static_cast<UINT32>(ipcb_at + 160));
        EXPECT_EQ(body.IpcbThreshold, 40);
        EXPECT_EQ(body.IpcbTbdNumber, 1);
        EXPECT_EQ(body.SecRecPtr, c.Header == 32 ? static_cast<UINT32>(record_at) : 0u);
        EXPECT_EQ(body.Buffer[0], 0x40);
        EXPECT_EQ(body.Tbds.BuffAddr, static_cast<UINT32>(ipcb_at + 32));
        EXPECT_EQ(body.Tbds.BuffSize, 40);
        EXPECT_EQ(word(sa + 8), static_cast<UINT32>(output_at));
        EXPECT_EQ(word(sa + 12), c.Record >= 16 ? static_cast<UINT32>(output_at + 128) : 0u);
    }
    _VekFreeDeviceDmaMemory(handle, ipcb, __FILE__, __LINE__);
    _VekFreeDeviceDmaMemory(handle, record, __FILE__, __LINE__);

    // The frame copy keeps the block's link and copies at most 1518 bytes.
    std::vector<UINT8> block(FENN_CB_BYTES, 0), frame(1600, 0x77);
    auto *cb = reinterpret_cast<FENN_COMMAND_BLOCK *>(block.data());
    cb->Link = 0x80001000u;
    EXPECT_EQ(_ToskCoskTransmitIpSecFrame(node, cb, frame.data(), 1600), VEK_PACKET_SIZE_TOO_LARGE);
    EXPECT_EQ(cb->Link, 0x80001000u);
    EXPECT_EQ(block[1517], 0x77);
    EXPECT_EQ(block[1518], 0x00);
}

}  // namespace

}  // namespace module1_cosk_d_test
